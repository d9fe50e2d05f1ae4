// Text and path conversions for tests, through the platform's exported names only
// (C names, which either form of the layer has: see README, Layout).
#pragma once
#include <string>
#include <string_view>

#include "platform/qkwin.h"

namespace qktest {

// The converter runs twice: with no buffer to learn the byte count, then into a string of that
// size. The length is given, so no terminator is counted. An empty view returns early because the
// call treats a length of 0 as an error.
inline std::string Utf16ToUtf8(std::u16string_view s) {
  if (s.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}
inline std::string Utf16ToUtf8(LPCWSTR s) { return s ? Utf16ToUtf8(std::u16string_view(s)) : std::string(); }

inline std::u16string Utf8ToUtf16(std::string_view s) {
  if (s.empty()) return std::u16string();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::u16string out(size_t(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

// The count from the first call includes the terminator, so the string is made one shorter and the
// second call writes its terminator onto the string's own. A null path or a count of 0 gives an
// empty string.
inline std::string ToNativePath(LPCWSTR path) {
  const DWORD needed = path ? QkPlat_ToNativePath(path, nullptr, 0) : 0;
  if (!needed) return std::string();
  std::string out(needed - 1, '\0');
  QkPlat_ToNativePath(path, out.data(), needed);
  return out;
}
inline std::string ToNativePath(const std::u16string& path) { return ToNativePath(path.c_str()); }

// Sized as in ToNativePath: a count of 6 makes a string of 5 characters.
inline std::u16string FromNativePath(const std::string& native) {
  const DWORD needed = QkPlat_FromNativePath(native.c_str(), nullptr, 0);
  if (!needed) return std::u16string();
  std::u16string out(needed - 1, u'\0');
  QkPlat_FromNativePath(native.c_str(), out.data(), needed);
  return out;
}

}  // namespace qktest
