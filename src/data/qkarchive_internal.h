// File helpers shared by the parts of the archive class (qkarchive*.cpp).
#pragma once
#include <algorithm>

#include "base/qkapi.h"

namespace qkarc {

constexpr DWORD kEndSearch = 32768;
constexpr DWORD kCopyChunk = 262144;
constexpr DWORD kCommentMax = 1023;
constexpr DWORD kTextMax = 259;
constexpr LONGLONG kKiB = 1024;

inline bool SeekFile(HANDLE file, LONGLONG position) {
  LARGE_INTEGER to;
  to.QuadPart = position;
  return position >= 0 && SetFilePointerEx(file, to, nullptr, FILE_BEGIN);
}

inline bool ReadAll(HANDLE file, void* buffer, DWORD count) {
  DWORD got = 0;
  return count == 0 || (ReadFile(file, buffer, count, &got, nullptr) && got == count);
}

inline bool WriteAll(HANDLE file, const void* buffer, DWORD count) {
  DWORD put = 0;
  return count == 0 || (WriteFile(file, buffer, count, &put, nullptr) && put == count);
}

inline bool ReadAllAt(HANDLE file, LONGLONG position, void* buffer, DWORD count) {
  return SeekFile(file, position) && ReadAll(file, buffer, count);
}

inline bool WriteAllAt(HANDLE file, LONGLONG position, const void* buffer, DWORD count) {
  return SeekFile(file, position) && WriteAll(file, buffer, count);
}

inline LONGLONG FileSize(HANDLE file) {
  LARGE_INTEGER size;
  return GetFileSizeEx(file, &size) ? size.QuadPart : -1;
}

// The part of a name after its last '\' or ':'.
inline LPCWSTR NamePart(LPCWSTR name) {
  LPCWSTR part = name;
  for (LPCWSTR p = name; *p; ++p)
    if (*p == u'\\' || *p == u':') part = p + 1;
  return part;
}

inline HANDLE OpenForReading(LPCWSTR path, DWORD share = FILE_SHARE_READ) {
  return CreateFileW(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Texts bounded by their buffers: false when the result was cut.
bool Concat(LPWSTR dest, int cchDest, LPCWSTR a, LPCWSTR b = nullptr, LPCWSTR c = nullptr);

// Volume k of a multi-volume archive in the folder (given with its final '\'): the folder, the
// volume name's title, k, and the volume name's extension. False when it does not fit.
bool VolumeFile(LPCWSTR folder, LPCWSTR volumeName, int k, LPWSTR path);

}  // namespace qkarc
