// Helpers of the module and resource tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/modules/data/testmod_ids.h"
#include "platform/core/qkplat_internal.h"
#include "platform/qkwin.h"

namespace qktest {

inline std::u16string W(const std::string& s) { return qkplat::Utf8ToUtf16(s); }

// A path that can't be resolved comes back unchanged, so a comparison with it fails visibly
// instead of using an empty name.
inline std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}
inline void WriteText(const std::string& path, const std::string& text) {
  WriteAll(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A temporary folder of this process, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable string. On failure the path
    // stays empty, which tests check before they use the folder.
    std::string t = "/tmp/qkmod_" + std::to_string(::getpid()) + "_XXXXXX";
    path_ = ::mkdtemp(t.data()) ? t : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    // An empty path means there is nothing to remove. The overload with an error code does not
    // throw for file system errors, which would end the program in a destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The bytes of a resource, or empty when it is not there.
inline std::vector<uint8_t> ResourceBytes(HMODULE h, LPCWSTR type, LPCWSTR name, WORD lang = 0) {
  // The size comes from the resource handle and the data from the loaded one, so both calls need
  // the same r.
  HRSRC r = FindResourceExW(h, type, name, lang);
  if (!r) return {};
  const uint8_t* p = static_cast<const uint8_t*>(LockResource(LoadResource(h, r)));
  DWORD n = SizeofResource(h, r);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

// Expected bytes, written the way the formats define them.
struct Bytes {
  std::vector<uint8_t> v;
  // Keeps the low 8 bits and returns the object for chaining; u16 and u32 build on it and put the
  // low byte first: u16(0x1234) adds 34 12.
  Bytes& u8(unsigned x) {
    v.push_back(uint8_t(x));
    return *this;
  }
  Bytes& u16(unsigned x) { return u8(x).u8(x >> 8); }
  Bytes& u32(uint32_t x) { return u16(x).u16(x >> 16); }
  // The terminator is written too, so an empty string adds two zero bytes.
  Bytes& str(const char16_t* s) {
    for (; *s; ++s) u16(*s);
    return u16(0);
  }
  // Alignment counts from the start of v, so 6 bytes grow to 8 and 8 stay as they are. Start v at
  // an aligned place of the format.
  Bytes& align4() {
    while (v.size() % 4) u8(0);
    return *this;
  }
};

inline const char* TestModPath() { return QK_TESTMOD_PATH; }
inline const char* TestModLng() { return QK_TESTMOD_LNG; }

}  // namespace qktest
