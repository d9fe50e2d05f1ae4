/*
 * Converts text between UTF-8, UTF-16 and Windows-1252, and maps drive-letter paths to host paths
 * and back. The string conversions go one code point at a time: a decoded value passes to the
 * append helper of the other encoding, and bad input becomes U+FFFD instead of stopping the work.
 * Both path mappings ask DriveRoot for a drive's folder; it looks first in the map that
 * QkPlat_SetDriveRoot edits under g_driveLock, then in the environment, then falls back to a
 * default.
 */
#include "platform/core/qkplat_internal.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace qkplat QKPLAT_EXPORT {

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

void AppendUtf16(std::u16string& out, uint32_t c) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out += char16_t(0xD800 + (c >> 10));
    out += char16_t(0xDC00 + (c & 0x3FF));
  } else {
    out += char16_t(c);
  }
}

int32_t DecodeUtf8(std::string_view s, size_t* i) {
  const size_t at = *i;
  if (at >= s.size()) return -1;
  const unsigned char b = (unsigned char)s[at];
  uint32_t c;
  size_t n;
  if (b < 0x80) {
    *i = at + 1;
    return b;
  } else if ((b & 0xE0) == 0xC0) {
    c = b & 0x1F;
    n = 1;
  } else if ((b & 0xF0) == 0xE0) {
    c = b & 0x0F;
    n = 2;
  } else if ((b & 0xF8) == 0xF0) {
    c = b & 0x07;
    n = 3;
  } else {
    return -1;
  }
  // n counts continuation bytes, so the last one sits at at + n and must exist before the loop
  // reads it.
  if (at + n >= s.size()) return -1;
  for (size_t k = 1; k <= n; ++k) {
    const unsigned char t = (unsigned char)s[at + k];
    if ((t & 0xC0) != 0x80) return -1;
    c = (c << 6) | (t & 0x3F);
  }
  static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
  // The minimum for each length rejects overlong forms: C0 80 decodes to 0, below 0x80, and gives
  // -1.
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
  *i = at + n + 1;
  return int32_t(c);
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    int32_t c = DecodeUtf8(s, &i);
    if (c < 0) {
      out += u'\uFFFD';
      // DecodeUtf8 leaves i in place on failure, so this step keeps the loop moving; one bad byte
      // costs one U+FFFD.
      ++i;
    } else {
      AppendUtf16(out, uint32_t(c));
    }
  }
  return out;
}

char16_t Cp1252ToUtf16(unsigned char b) {
  static const char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  return (b >= 0x80 && b < 0xA0) ? kHigh[b - 0x80] : char16_t(b);
}

namespace {
std::mutex g_driveLock;
std::map<char16_t, std::string>& DriveRoots() {
  static auto* roots = new std::map<char16_t, std::string>;  // never destroyed: paths are used at exit
  return *roots;
}
std::string DriveRoot(char16_t letter) {
  letter = (letter >= u'a' && letter <= u'z') ? char16_t(letter - 32) : letter;
  {
    // The lock covers just the lookup, and the folder is returned by value, so a later change of
    // the map cannot touch the caller's string.
    std::lock_guard<std::mutex> lock(g_driveLock);
    auto it = DriveRoots().find(letter);
    if (it != DriveRoots().end()) return it->second;
  }
  std::string var = "QK_DRIVE_";
  var += char(letter);
  if (const char* env = std::getenv(var.c_str()); env && *env) return env;
  if (letter == u'C') return "/";
  std::string def = "/mnt/";
  def += char(letter + 32);
  return def;
}
bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
}  // namespace

std::string ToNativePath(std::u16string_view path) {
  std::string out;
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == u':') {
    out = DriveRoot(path[0]);
    // With default roots, "C:\a" and "C:a" both give "/a", "D:\x" gives "/mnt/d/x", and a bare
    // "C:" gives "/". The next two steps leave one separator at the join.
    path.remove_prefix(2);
    while (!out.empty() && out.back() == '/' && !path.empty() && (path[0] == u'\\' || path[0] == u'/')) out.pop_back();
    if (!out.empty() && out.back() != '/' && !path.empty() && path[0] != u'\\' && path[0] != u'/') out += '/';
  }
  std::string rest = Utf16ToUtf8(path);
  for (char& c : rest)
    if (c == '\\') c = '/';
  out += rest;
  return out;
}

std::u16string FromNativePath(std::string_view native) {
  std::u16string p = Utf8ToUtf16(native);
  std::string root = DriveRoot(u'C');
  std::u16string root16 = Utf8ToUtf16(root);
  // The default root "/" becomes empty here, so each path starting with '/' counts as under C:.
  if (!root16.empty() && root16.back() == u'/') root16.pop_back();
  std::u16string out;
  // The root must end at a separator or at the end of the path: with root "/srv/c", "/srv/cd" is
  // not under it.
  if (!p.empty() && p[0] == u'/' && (root16.empty() || p.compare(0, root16.size(), root16) == 0) &&
      (root16.empty() || p.size() == root16.size() || p[root16.size()] == u'/')) {
    out = u"C:";
    out += p.substr(root16.size());
    if (out.size() == 2) out += u'\\';
  } else {
    out = p;
  }
  for (char16_t& c : out)
    if (c == u'/') c = u'\\';
  return out;
}

}  // namespace qkplat

QKPLAT_API void QkPlat_SetDriveRoot(WCHAR letter, LPCWSTR folder) {
  // Keys are stored in upper case because DriveRoot looks them up that way.
  letter = (letter >= u'a' && letter <= u'z') ? WCHAR(letter - 32) : letter;
  std::lock_guard<std::mutex> lock(qkplat::g_driveLock);
  if (!folder || !*folder)
    qkplat::DriveRoots().erase(letter);
  else
    qkplat::DriveRoots()[letter] = qkplat::Utf16ToUtf8(folder);
}
