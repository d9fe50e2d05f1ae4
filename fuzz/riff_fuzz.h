// Helpers of the chunk-layer fuzz targets: the input as a file that the platform's handles open,
// and the check that a chunk delete removed one stretch of bytes and kept the rest.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/qkwin.h"

namespace riff_fuzz {

// One file per process, in memory-backed storage where there is some (the deletes flush at
// every step), else in the process's fuzz folder. Each input removes it again (Remove), as a
// fuzzer's exit does not run exit handlers.
inline const std::string& FilePath() {
  static const std::string path =
      (access("/dev/shm", W_OK) == 0 ? "/dev/shm/qk_riff_fuzz_" + std::to_string(getpid()) : qkfuzz::TempDir() + "/riff");
  return path;
}

inline void Remove() { unlink(FilePath().c_str()); }

inline std::u16string SystemPath() {
  std::u16string out(QkPlat_FromNativePath(FilePath().c_str(), nullptr, 0), u'\0');
  if (!out.empty()) out.resize(QkPlat_FromNativePath(FilePath().c_str(), out.data(), DWORD(out.size())));
  return out;
}

inline bool Store(const std::vector<uint8_t>& bytes) { return qkfuzz::WriteFile(FilePath(), bytes.data(), bytes.size()); }

inline std::vector<uint8_t> Load() {
  std::vector<uint8_t> out;
  if (FILE* f = fopen(FilePath().c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
  }
  return out;
}

inline HANDLE Open() {
  return CreateFileW(reinterpret_cast<LPCWSTR>(SystemPath().c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// After a delete that reports `removed` bytes: the file is the old one without one stretch of
// that length, apart from the size field at [sizeAt, sizeAt + sizeBytes). A turned-filler chunk
// (removed 0) keeps the length.
inline void CheckDelete(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, uint64_t removed,
                        size_t sizeAt, size_t sizeBytes) {
  if (after.size() + removed != before.size()) __builtin_trap();
  if (removed == 0) return;
  size_t i = 0;
  while (i < after.size() && (after[i] == before[i] || (i >= sizeAt && i < sizeAt + sizeBytes))) ++i;
  for (size_t j = i; j < after.size(); ++j)
    if (after[j] != before[j + removed]) __builtin_trap();
}

// Stores the input, walks it, deletes with `cut` (which answers the removed bytes, or a
// negative value on failure) and, after a delete, checks the file and walks it again. The file
// stays for the caller, who removes it.
template <class Walk, class Cut>
void WalkAndDelete(const uint8_t* data, size_t size, Walk walk, Cut cut, size_t sizeAt, size_t sizeBytes) {
  const std::vector<uint8_t> before(data, data + size);
  if (!Store(before)) return;
  HANDLE h = Open();
  if (h == INVALID_HANDLE_VALUE) return;
  walk(h);
  const long long removed = cut(h);
  CloseHandle(h);
  if (removed >= 0) {
    CheckDelete(before, Load(), uint64_t(removed), sizeAt, sizeBytes);
    h = Open();
    if (h != INVALID_HANDLE_VALUE) {
      walk(h);
      CloseHandle(h);
    }
  }
}

}  // namespace riff_fuzz
