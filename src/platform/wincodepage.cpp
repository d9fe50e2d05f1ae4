// Code-page conversions. (First cut: Windows-1252 and UTF-8.)
#include <string>

#include "platform/qkplat_internal.h"
#include "platform/winsys.h"
#include "platform/wintext.h"

namespace {
// Shared ending of the conversions to UTF-16: a size of 0 asks only for the count, a buffer that
// is too small gets nothing and yields 0, and otherwise just the converted units are written. No
// NUL is added; one stands in the output only if the input carried it.
int Emit16(const std::u16string& s, LPWSTR out, int cch) {
  if (cch == 0) return (int)s.size();
  if ((int)s.size() > cch) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  s.copy(out, s.size());
  return (int)s.size();
}
int Emit8(const std::string& s, LPSTR out, int cb) {
  if (cb == 0) return (int)s.size();
  if ((int)s.size() > cb) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  s.copy(out, s.size());
  return (int)s.size();
}
}  // namespace

QKPLAT_API UINT GetACP(void) { return 1252; }
QKPLAT_API UINT GetOEMCP(void) { return 437; }

QKPLAT_API int MultiByteToWideChar(UINT CodePage, DWORD, LPCSTR src, int cb, LPWSTR dst, int cch) {
  if (!src || cb == 0 || cch < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative length takes the text up to and including its NUL, so "ab" converts to three units
  // and the result is terminated. An explicit length converts just that many bytes.
  std::string_view in = cb < 0 ? std::string_view(src, std::char_traits<char>::length(src) + 1)
                               : std::string_view(src, (size_t)cb);
  std::u16string out;
  if (CodePage == CP_UTF8) {
    out = qkplat::Utf8ToUtf16(in);
  } else {
    for (unsigned char b : in) out += qkplat::Cp1252ToUtf16(b);
  }
  return Emit16(out, dst, cch);
}

QKPLAT_API int WideCharToMultiByte(UINT CodePage, DWORD, LPCWSTR src, int cch, LPSTR dst, int cb, LPCSTR defChar,
                                   LPBOOL usedDef) {
  if (!src || cch == 0 || cb < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string_view in = cch < 0 ? std::u16string_view(src, std::char_traits<char16_t>::length(src) + 1)
                                   : std::u16string_view(src, (size_t)cch);
  if (usedDef) *usedDef = FALSE;
  std::string out;
  if (CodePage == CP_UTF8) {
    out = qkplat::Utf16ToUtf8(in);
  } else {
    for (char16_t c : in) {
      int found = -1;
      // The reverse of the 1252 table is found by trying the 256 byte values from the lowest up. A
      // character that no byte maps to becomes the first byte of defChar, or '?', and is reported
      // through usedDef.
      for (int b = 0; b < 256 && found < 0; ++b)
        if (qkplat::Cp1252ToUtf16((unsigned char)b) == c) found = b;
      if (found < 0) {
        out += defChar ? *defChar : '?';
        if (usedDef) *usedDef = TRUE;
      } else {
        out += char(found);
      }
    }
  }
  return Emit8(out, dst, cb);
}
