// Helpers of the fuzz targets: reading a fuzzer's bytes as numbers and texts, and a private
// folder for targets that need files.
#pragma once
#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qkfuzz {

// Takes values from the front of the input; an exhausted input gives zeros and empty texts.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}

  size_t left() const { return left_; }
  uint8_t Byte() {
    if (!left_) return 0;
    --left_;
    return *p_++;
  }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(Byte()) << (8 * i);
    return v;
  }
  uint64_t U64() { return U32() | uint64_t(U32()) << 32; }
  // A UTF-16 text of code units up to (not including) the unit 0 or the end of the input.
  std::u16string Text16() {
    std::u16string s;
    while (left_ >= 2) {
      char16_t c = char16_t(p_[0] | p_[1] << 8);
      p_ += 2;
      left_ -= 2;
      if (!c) break;
      s.push_back(c);
    }
    if (left_ == 1) Byte();
    return s;
  }
  // A text of 8-bit characters up to the byte 0 or the end of the input.
  std::string Text8() {
    std::string s;
    while (left_) {
      char c = char(Byte());
      if (!c) break;
      s.push_back(c);
    }
    return s;
  }
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> v(p_, p_ + left_);
    p_ += left_;
    left_ = 0;
    return v;
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

// A folder of its own for the process, made on first use and removed (with what is in it) at
// exit. A fuzzer's exit runs no exit handlers, so the folder is named after the process
// ("qkfuzz.<pid>.XXXXXX"), and the folders of processes that are gone are removed at first use.
inline const std::string& TempDir() {
  static std::string dir;
  if (dir.empty()) {
    // Memory-backed where there is such a folder: writers flush every file they replace.
    const char* base = getenv("TMPDIR");
    if (!base || !*base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    auto removeAll = [](const std::string& path) {
      nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
    };
    if (DIR* d = opendir(base)) {
      while (dirent* e = readdir(d)) {
        unsigned long pid = 0;
        int end = 0;
        if (sscanf(e->d_name, "qkfuzz.%lu.%n", &pid, &end) == 1 && end > 0 && pid > 0 &&
            kill(pid_t(pid), 0) != 0 && errno == ESRCH)
          removeAll(std::string(base) + "/" + e->d_name);
      }
      closedir(d);
    }
    std::string templ = std::string(base) + "/qkfuzz." + std::to_string(getpid()) + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) abort();
    dir = buf.data();
    static void (*cleanup)(const std::string&) = removeAll;
    atexit([] { cleanup(dir); });
  }
  return dir;
}

// A folder of its own for one input, removed with what is in it when the input is done (a
// fuzzer's exit runs no exit handlers, so nothing may wait for the process's end).
class InputDir {
 public:
  InputDir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/qkfuzzin.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~InputDir() {
    if (!path_.empty())
      nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  InputDir(const InputDir&) = delete;
  InputDir& operator=(const InputDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes bytes to a file; true when all were written.
inline bool WriteFile(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = size == 0 || fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

}  // namespace qkfuzz
