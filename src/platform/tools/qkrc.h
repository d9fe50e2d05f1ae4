// qkrc, the resource compiler: resource scripts in, a resource container out (see
// platform/modules/winres_format.h). Internal declarations shared by its source files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qkrc {

// A compile error at a place in a script.
struct Error : std::runtime_error {
  Error(std::string file, int line, const std::string& what)
      : std::runtime_error(what), file(std::move(file)), line(line) {}
  std::string file;
  int line;
};

// A resource type or name: an id 1..0xFFFF or an upper-case text.
struct ResName {
  bool text = false;
  uint16_t id = 0;
  std::u16string s;
  static ResName Id(uint16_t v) {
    ResName n;
    n.id = v;
    return n;
  }
  bool operator<(const ResName& o) const {
    if (text != o.text) return !text;
    return text ? s < o.s : id < o.id;
  }
  bool operator==(const ResName& o) const { return text == o.text && (text ? s == o.s : id == o.id); }
};

struct Resource {
  ResName type, name;
  uint16_t language = 0;
  std::vector<uint8_t> data;
  std::string file;  // where it was defined, for messages
  int line = 0;
};

// Little-endian byte writer with alignment relative to its start.
class Writer {
 public:
  std::vector<uint8_t> bytes;
  void U8(uint32_t v) { bytes.push_back(uint8_t(v)); }
  void U16(uint32_t v) {
    U8(v);
    U8(v >> 8);
  }
  void U32(uint32_t v) {
    U16(v);
    U16(v >> 16);
  }
  void Str(const std::u16string& s) {  // with its terminator
    for (char16_t c : s) U16(c);
    U16(0);
  }
  void Raw(const std::vector<uint8_t>& b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
  void Align(size_t a) {
    while (bytes.size() % a) U8(0);
  }
  void Put16(size_t at, uint32_t v) {
    bytes[at] = uint8_t(v);
    bytes[at + 1] = uint8_t(v >> 8);
  }
  void Put32(size_t at, uint32_t v) {
    Put16(at, v);
    Put16(at + 2, v >> 16);
  }
  size_t Size() const { return bytes.size(); }
};

struct Options {
  std::vector<std::string> includeDirs;
  std::vector<std::pair<std::string, std::string>> defines;
  uint16_t defaultLanguage = 0x0409;
};

// Compiles scripts one after the other into one set of resources.
class Compiler {
 public:
  explicit Compiler(const Options& options);
  ~Compiler();
  void AddScript(const std::string& path);  // throws Error
  // All resources, string tables included; throws Error on a duplicate.
  std::vector<Resource> Finish();
  // Every file read so far (scripts, headers, data files).
  const std::set<std::string>& Dependencies() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The container bytes of a set of resources (sorted by type, name and language).
std::vector<uint8_t> BuildContainer(std::vector<Resource> resources);

// UTF-8 text to UTF-16 (invalid bytes become U+FFFD).
std::u16string Widen(const std::string& s);
std::string Narrow(const std::u16string& s);

}  // namespace qkrc
