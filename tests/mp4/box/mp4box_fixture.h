// Shared helpers of the box library tests: a private temporary folder, files written and read
// whole, UTF-16 paths and the process's I/O counters.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mp4box_test {

using Bytes = std::vector<char>;

class TempFolder {
 public:
  // The process id keeps test processes running at once apart, and the counter keeps folders
  // within one process apart.
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("qk_mp4box_" + std::to_string(getpid()) + "_" + std::to_string(counter_++));
    // Process ids get reused, so a killed run may have left a folder of this name; clearing it
    // guarantees an empty start.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

inline std::u16string Wide(const std::filesystem::path& p) { return p.u16string(); }

inline void WriteWhole(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A missing file gives the same empty result as an empty one.
inline Bytes ReadWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits on whitespace and parses each group in base 16, so "41 00 7a" gives 0x41, 0x00, 0x7A; a
// non-hex group throws.
inline Bytes Hex(const std::string& text) {  // "41 00 7a"
  Bytes b;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) b.push_back(char(std::stoul(byte, nullptr, 16)));
  return b;
}

// A field of /proc/self/io ("rchar", "syscw", ...).
inline uint64_t ProcessIo(const std::string& field) {
  std::ifstream in("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  // The kernel writes "rchar: 123", so the name read includes the colon.
  while (in >> name >> value)
    if (name == field + ":") return value;
  return 0;
}

// Returns the wait status, not the exit code: exit 1 comes back as 256, and 0 means success.
inline int Shell(const std::string& command, std::string* output = nullptr) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buffer[4096];
  size_t n;
  // Drains the pipe even without a receiver, so the command cannot block on a full one.
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
    if (output) output->append(buffer, n);
  return pclose(p);
}

}  // namespace mp4box_test
