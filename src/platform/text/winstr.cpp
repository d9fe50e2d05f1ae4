// UTF-16 string functions: lstr*, Char*, the shell's Str* helpers and the C library's
// Windows-named wide-string functions.
#include <unicode/uchar.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>

#include "platform/core/qkplat_internal.h"
#include "platform/core/winsys.h"
#include "platform/text/wintext.h"

namespace {

// Gives wide-string functions their Windows behaviour on top of a few shared helpers. Three kinds
// of comparison live side by side: collation through CompareRoot, plain comparison of lower-cased
// code units, and a logical one that weighs digit runs by value. Case changes go through ICU's
// simple one-to-one mappings, so a string keeps its length and can be changed in place. Number
// reading goes through one parser that returns a 64-bit magnitude and a sign, which each typed
// reader then fits to its own range. The exported C names at the end are thin forwards to the
// qkplat versions.
constexpr int kNlsCmpError = 0x7FFFFFFF;

// Null, empty and unconvertible input all give an empty string, so callers that must tell null
// apart have to test for it first.
std::u16string FromAcp(LPCSTR s) {
  std::u16string out;
  if (!s || !*s) return out;
  // A length of -1 makes the count include the terminator. The string is sized for it, filled,
  // then cut by one so that the terminator is not part of its length.
  int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  if (n <= 0) return out;
  out.resize((size_t)n);
  MultiByteToWideChar(CP_ACP, 0, s, -1, out.data(), n);
  out.resize((size_t)n - 1);
  return out;
}

// Maps a UTF-16 run in place with the simple case mapping of each code point.
void MapCase(char16_t* s, size_t n, bool upper) {
  for (size_t i = 0; i < n; ++i) {
    char16_t c = s[i];
    // A high surrogate counts as half of a pair only if a low one follows within n. A lone
    // surrogate falls through to the single-unit mapping, which returns it unchanged.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // For example, D801 DC28 gives 0x10000 + (1 << 10) + 0x28 = U+10428; its upper case U+10400
      // is written back as D801 DC00.
      UChar32 cp = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      UChar32 m = upper ? u_toupper(cp) : u_tolower(cp);
      // Only a result that again needs two units is stored; otherwise the pair stays as it is,
      // which keeps the length fixed.
      if (m >= 0x10000) {
        m -= 0x10000;
        s[i] = char16_t(0xD800 + (m >> 10));
        s[i + 1] = char16_t(0xDC00 + (m & 0x3FF));
      }
      ++i;
      continue;
    }
    s[i] = upper ? qkplat::ToUpper(c) : qkplat::ToLower(c);
  }
}

int CompareRoot(std::u16string_view a, std::u16string_view b, DWORD flags) { return qkplat::Collate("", flags, a, b); }

int CompareNullable(LPCWSTR a, LPCWSTR b, DWORD flags) {
  // Null sorts before any string and equals another null. The test must come first because
  // building a string view from a null pointer is undefined.
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return CompareRoot(a, b, flags);
}

int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  // Larger than any digit of the highest base, 36, so every digit loop stops here, also at the
  // terminator.
  return 99;
}

// The C library's integer reading: white space, sign, base prefix, digits. Returns the
// magnitude (saturated to UINT64_MAX on overflow), the sign, and where reading stopped.
struct ParsedInt {
  uint64_t magnitude = 0;
  bool negative = false;
  // Kept apart from magnitude because UINT64_MAX is also a value that can be read exactly.
  bool overflow = false;
  // Set once a digit has been read; without one, the end pointer goes back to the start of the
  // input.
  bool any = false;
};
ParsedInt ParseInt(const char16_t* s, char16_t** end, int base) {
  ParsedInt r;
  const char16_t* p = s;
  // A null string or an unsupported base yields 0 with errno set to EINVAL, and end is set to s.
  if (!s || base < 0 || base == 1 || base > 36) {
    if (end) *end = const_cast<char16_t*>(s);
    errno = EINVAL;
    return r;
  }
  while (qkplat::IsSpace(*p)) ++p;
  if (*p == u'-' || *p == u'+') r.negative = *p++ == u'-';
  // The prefix is taken only if a hex digit follows. "0xg" is therefore read as 0, with the end
  // pointer at the 'x'.
  if ((base == 0 || base == 16) && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && DigitValue(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    // In base 0 a leading zero means octal: "010" is 8. The zero itself is not skipped, so a plain
    // "0" still counts as a digit read.
    base = p[0] == u'0' ? 8 : 10;
  }
  for (int d; (d = DigitValue(*p)) < base; ++p) {
    r.any = true;
    // Tests before multiplying, so the magnitude never wraps. In base 10, 18446744073709551615
    // still fits, while the same digits ending in 6 overflow. The loop goes on after an overflow
    // so that the end pointer passes the whole number.
    if (r.magnitude > (UINT64_MAX - (uint64_t)d) / (uint64_t)base) r.overflow = true;
    if (!r.overflow) r.magnitude = r.magnitude * (uint64_t)base + (uint64_t)d;
  }
  if (r.overflow) r.magnitude = UINT64_MAX;
  // Without digits the end is s itself, in front of any white space or sign already skipped.
  if (end) *end = const_cast<char16_t*>(r.any ? p : s);
  return r;
}

template <class U>
LPWSTR UnsignedToText(U v, bool negative, LPWSTR buffer, int radix) {
  // No size is passed, so the caller's buffer must hold the longest result: in radix 2 that is 32
  // or 64 digits plus the terminator.
  if (!buffer) return nullptr;
  if (radix < 2 || radix > 36) {
    errno = EINVAL;
    buffer[0] = 0;
    return buffer;
  }
  // Digits come out lowest first and are collected here, then copied in reverse. A 64-bit value in
  // radix 2 needs 64 places.
  char16_t tmp[72];
  int n = 0;
  // Runs at least once, so that 0 gives "0".
  do {
    int d = (int)(v % (U)radix);
    tmp[n++] = char16_t(d < 10 ? u'0' + d : u'a' + d - 10);
    v /= (U)radix;
  } while (v);
  int o = 0;
  if (negative) buffer[o++] = u'-';
  while (n) buffer[o++] = tmp[--n];
  buffer[o] = 0;
  return buffer;
}

locale_t CLocale() {
  // Created on first use and kept for the life of the process. Number reading through it expects
  // '.' as the decimal point, whatever locale the program has set.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  return loc;
}

}  // namespace

// ---- qkplat character classes and conversions --------------------------------------------
namespace qkplat QKPLAT_EXPORT {

// ASCII is handled without ICU. Surrogate halves and characters whose mapping does not fit in one
// unit come back unchanged.
char16_t ToUpper(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  UChar32 m = u_toupper(c);
  return m <= 0xFFFF ? char16_t(m) : c;
}
char16_t ToLower(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  UChar32 m = u_tolower(c);
  return m <= 0xFFFF ? char16_t(m) : c;
}
bool IsSpace(char16_t c) { return c == u' ' || (c >= 9 && c <= 13) || (c >= 0x80 && u_isspace(c)); }
// Accepts ASCII digits only, whereas IsAlnum goes by Unicode classes and also accepts digits of
// other scripts.
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsAlpha(char16_t c) { return u_isalpha(c); }
bool IsAlnum(char16_t c) { return u_isalnum(c); }

int32_t WcsToL(const char16_t* s, char16_t** end, int base) {
  ParsedInt r = ParseInt(s, end, base);
  if (r.negative) {
    // The negative side reaches one further: 2147483648 is allowed here and gives INT32_MIN by
    // unsigned negation. An overflowed parse holds UINT64_MAX, so it fails this test without a
    // separate check.
    if (r.magnitude > 0x80000000ull) {
      errno = ERANGE;
      return INT32_MIN;
    }
    return (int32_t)(0 - (uint32_t)r.magnitude);
  }
  if (r.magnitude > 0x7FFFFFFFull) {
    errno = ERANGE;
    return INT32_MAX;
  }
  return (int32_t)r.magnitude;
}
uint32_t WcsToUL(const char16_t* s, char16_t** end, int base) {
  ParsedInt r = ParseInt(s, end, base);
  if (r.magnitude > 0xFFFFFFFFull) {
    errno = ERANGE;
    return UINT32_MAX;
  }
  // A minus sign negates modulo 2^32, so "-1" gives 4294967295. The range test above looks at the
  // magnitude alone.
  return r.negative ? 0u - (uint32_t)r.magnitude : (uint32_t)r.magnitude;
}
int64_t WcsToI64(const char16_t* s, char16_t** end, int base) {
  ParsedInt r = ParseInt(s, end, base);
  if (r.negative) {
    // Same asymmetry as in the 32-bit reader: a magnitude of 2^63 is valid with a minus sign and
    // yields INT64_MIN.
    if (r.magnitude > 0x8000000000000000ull) {
      errno = ERANGE;
      return INT64_MIN;
    }
    return (int64_t)(0 - r.magnitude);
  }
  if (r.magnitude > (uint64_t)INT64_MAX) {
    errno = ERANGE;
    return INT64_MAX;
  }
  return (int64_t)r.magnitude;
}
uint64_t WcsToUI64(const char16_t* s, char16_t** end, int base) {
  ParsedInt r = ParseInt(s, end, base);
  // Needs the flag rather than a comparison, since a magnitude of UINT64_MAX may be an exact
  // result.
  if (r.overflow) {
    errno = ERANGE;
    return UINT64_MAX;
  }
  return r.negative ? 0 - r.magnitude : r.magnitude;
}
double WcsToD(const char16_t* s, char16_t** end) {
  if (!s) {
    if (end) *end = nullptr;
    errno = EINVAL;
    return 0.0;
  }
  // Only ASCII can belong to a number: convert the leading ASCII run and read it in the C locale.
  std::string ascii;
  size_t i = 0;
  for (; s[i] && s[i] < 0x80; ++i) ascii += (char)s[i];
  char* e = nullptr;
  double v = strtod_l(ascii.c_str(), &e, CLocale());
  // Each narrow character came from one UTF-16 unit, so the offset is the same in both strings: 3
  // for "1.5" followed by a non-ASCII character. If nothing was read, the offset is 0 and end is
  // s.
  if (end) *end = const_cast<char16_t*>(s + (e - ascii.c_str()));
  return v;
}

}  // namespace qkplat

// ---- lstr* ----------------------------------------------------------------------------------
QKPLAT_API int lstrlenW(LPCWSTR s) { return s ? (int)qkwcslen(s) : 0; }
QKPLAT_API int lstrlenA(LPCSTR s) { return s ? (int)std::strlen(s) : 0; }

// Copies without a limit: d must have room for s and its terminator.
QKPLAT_API LPWSTR lstrcpyW(LPWSTR d, LPCWSTR s) {
  if (!d || !s) return nullptr;
  return qkwcscpy(d, s);
}

QKPLAT_API LPWSTR lstrcpynW(LPWSTR d, LPCWSTR s, int n) {
  if (!d || !s) return nullptr;
  // With no room even for a terminator, d is returned unwritten.
  if (n <= 0) return d;
  // n includes the terminator: with n = 4, "hello" is cut to "hel".
  int i = 0;
  for (; i < n - 1 && s[i]; ++i) d[i] = s[i];
  d[i] = 0;
  return d;
}

QKPLAT_API LPSTR lstrcpynA(LPSTR d, LPCSTR s, int n) {
  if (!d || !s) return nullptr;
  if (n <= 0) return d;
  // Same rule as the wide version, but n counts bytes.
  int i = 0;
  for (; i < n - 1 && s[i]; ++i) d[i] = s[i];
  d[i] = 0;
  return d;
}

QKPLAT_API LPWSTR lstrcatW(LPWSTR d, LPCWSTR s) {
  if (!d || !s) return nullptr;
  return qkwcscat(d, s);
}

QKPLAT_API int lstrcmpW(LPCWSTR a, LPCWSTR b) { return CompareNullable(a, b, 0); }
QKPLAT_API int lstrcmpiW(LPCWSTR a, LPCWSTR b) { return CompareNullable(a, b, NORM_IGNORECASE); }

QKPLAT_API int lstrcmpA(LPCSTR a, LPCSTR b) {
  // Tested before the conversion, which would turn null into an empty string and make the two
  // compare equal.
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return CompareRoot(FromAcp(a), FromAcp(b), 0);
}
QKPLAT_API int lstrcmpiA(LPCSTR a, LPCSTR b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return CompareRoot(FromAcp(a), FromAcp(b), NORM_IGNORECASE);
}

// ---- Char* ------------------------------------------------------------------------------------
QKPLAT_API LPWSTR CharUpperW(LPWSTR s) {
  // A value that fits in 16 bits is a single character passed in place of a pointer: 0x61 returns
  // 0x41. Null takes this path as well and comes back as null.
  if (((uintptr_t)s >> 16) == 0) return (LPWSTR)(uintptr_t)qkplat::ToUpper((char16_t)(uintptr_t)s);
  MapCase(s, qkwcslen(s), true);
  return s;
}
QKPLAT_API LPWSTR CharLowerW(LPWSTR s) {
  if (((uintptr_t)s >> 16) == 0) return (LPWSTR)(uintptr_t)qkplat::ToLower((char16_t)(uintptr_t)s);
  MapCase(s, qkwcslen(s), false);
  return s;
}
// The count alone sets the extent. A null character inside the buffer does not stop the mapping,
// so all n units must be valid memory.
QKPLAT_API DWORD CharUpperBuffW(LPWSTR s, DWORD n) {
  if (!s) return 0;
  MapCase(s, n, true);
  return n;
}
QKPLAT_API DWORD CharLowerBuffW(LPWSTR s, DWORD n) {
  if (!s) return 0;
  MapCase(s, n, false);
  return n;
}
QKPLAT_API LPWSTR CharNextW(LPCWSTR s) {
  if (!s) return nullptr;
  // Steps by one UTF-16 unit and stays put at the terminator.
  return const_cast<LPWSTR>(*s ? s + 1 : s);
}
QKPLAT_API LPWSTR CharPrevW(LPCWSTR start, LPCWSTR cur) {
  if (!start || !cur) return nullptr;
  return const_cast<LPWSTR>(cur > start ? cur - 1 : start);
}
QKPLAT_API LPSTR CharNextA(LPCSTR s) {
  if (!s) return nullptr;
  if (!*s) return const_cast<LPSTR>(s);
  // A lead byte takes its trail byte along. If the terminator follows directly, the step is one
  // byte, so the pointer does not jump past the end.
  if (IsDBCSLeadByte((BYTE)*s) && s[1]) return const_cast<LPSTR>(s + 2);
  return const_cast<LPSTR>(s + 1);
}
QKPLAT_API LPSTR CharPrevA(LPCSTR start, LPCSTR cur) {
  if (!start || !cur) return nullptr;
  if (cur <= start) return const_cast<LPSTR>(start);
  // In a double-byte code page a byte's role cannot be told by looking backwards, so the walk
  // starts at the beginning and remembers the last character start before cur.
  LPCSTR p = start, prev = start;
  while (p < cur && *p) {
    prev = p;
    p = CharNextA(p);
  }
  // p is still below cur only if the terminator came first; then the step is a plain byte. If cur
  // lies inside a character, prev is the start of that character.
  return const_cast<LPSTR>(p < cur ? cur - 1 : prev);
}
QKPLAT_API BOOL IsCharAlphaW(WCHAR c) { return u_isalpha(c) ? TRUE : FALSE; }
QKPLAT_API BOOL IsCharAlphaNumericW(WCHAR c) { return u_isalnum(c) ? TRUE : FALSE; }
QKPLAT_API BOOL IsCharUpperW(WCHAR c) { return u_isupper(c) ? TRUE : FALSE; }
QKPLAT_API BOOL IsCharLowerW(WCHAR c) { return u_islower(c) ? TRUE : FALSE; }

// ---- Str* -------------------------------------------------------------------------------------
QKPLAT_API int StrCmpW(LPCWSTR a, LPCWSTR b) { return CompareNullable(a, b, 0); }
QKPLAT_API int StrCmpIW(LPCWSTR a, LPCWSTR b) { return CompareNullable(a, b, NORM_IGNORECASE); }
QKPLAT_API int StrCmpNW(LPCWSTR a, LPCWSTR b, int n) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  if (n <= 0) return 0;
  // The bounded length stops at n or at the terminator, whichever comes first, so shorter strings
  // are compared whole.
  return CompareRoot({a, qkwcsnlen(a, (size_t)n)}, {b, qkwcsnlen(b, (size_t)n)}, 0);
}
QKPLAT_API int StrCmpNIW(LPCWSTR a, LPCWSTR b, int n) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  if (n <= 0) return 0;
  return CompareRoot({a, qkwcsnlen(a, (size_t)n)}, {b, qkwcsnlen(b, (size_t)n)}, NORM_IGNORECASE);
}

// Runs of digits compare by their numeric value, the text between them without case.
QKPLAT_API int StrCmpLogicalW(LPCWSTR a, LPCWSTR b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  const char16_t *p = a, *q = b;
  auto digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  while (*p && *q) {
    // Leading zeros are skipped, so "007" and "7" are equal at this point and the comparison moves
    // on.
    if (digit(*p) && digit(*q)) {
      while (*p == u'0') ++p;
      while (*q == u'0') ++q;
      const char16_t *ps = p, *qs = q;
      while (digit(*p)) ++p;
      while (digit(*q)) ++q;
      // Without leading zeros the longer run is the larger number: "file2" sorts before "file10"
      // because 1 digit is fewer than 2. No integer is built, so runs of any length work.
      if (p - ps != q - qs) return (p - ps) < (q - qs) ? -1 : 1;
      for (; ps < p; ++ps, ++qs)
        if (*ps != *qs) return *ps < *qs ? -1 : 1;
      continue;
    }
    // A digit faces a non-digit here, so just these two characters are compared; if the collation
    // calls them equal, the digit goes first.
    if (digit(*p) || digit(*q)) {
      int r = CompareRoot({p, 1}, {q, 1}, NORM_IGNORECASE);
      if (r) return r;
      return digit(*p) ? -1 : 1;
    }
    // Neither side is at a digit, so both text runs have at least one character and the loop
    // always advances.
    const char16_t *pe = p, *qe = q;
    while (*pe && !digit(*pe)) ++pe;
    while (*qe && !digit(*qe)) ++qe;
    int r = CompareRoot({p, (size_t)(pe - p)}, {q, (size_t)(qe - q)}, NORM_IGNORECASE);
    if (r) return r;
    p = pe;
    q = qe;
  }
  // One string ran out first; the one with text left is the greater.
  if (*p || *q) return *p ? 1 : -1;
  // The parts were all equal, but the strings may still differ in leading zeros, as "a01" and "a1"
  // do, so the whole strings decide.
  return CompareRoot(a, b, NORM_IGNORECASE);
}

QKPLAT_API LPWSTR StrChrW(LPCWSTR s, WCHAR c) {
  if (!s) return nullptr;
  // The loop ends at the terminator without comparing it, so a search for character 0 finds
  // nothing.
  for (; *s; ++s)
    if (*s == c) return const_cast<LPWSTR>(s);
  return nullptr;
}
QKPLAT_API LPWSTR StrChrIW(LPCWSTR s, WCHAR c) {
  if (!s) return nullptr;
  char16_t lc = qkplat::ToLower(c);
  for (; *s; ++s)
    if (qkplat::ToLower(*s) == lc) return const_cast<LPWSTR>(s);
  return nullptr;
}
QKPLAT_API LPWSTR StrRChrW(LPCWSTR start, LPCWSTR end, WCHAR c) {
  if (!start) return nullptr;
  // end is exclusive, and null stands for the end of the string. The scan also stops at a
  // terminator found before end.
  if (!end) end = start + qkwcslen(start);
  LPCWSTR found = nullptr;
  for (LPCWSTR p = start; p < end && *p; ++p)
    if (*p == c) found = p;
  return const_cast<LPWSTR>(found);
}
QKPLAT_API LPWSTR StrStrW(LPCWSTR s, LPCWSTR f) {
  if (!s || !f) return nullptr;
  return qkwcsstr(s, f);
}
QKPLAT_API LPWSTR StrStrIW(LPCWSTR s, LPCWSTR f) {
  if (!s || !f) return nullptr;
  size_t fl = qkwcslen(f);
  for (; *s; ++s) {
    size_t i = 0;
    while (i < fl && s[i] && qkplat::ToLower(s[i]) == qkplat::ToLower(f[i])) ++i;
    if (i == fl) return const_cast<LPWSTR>(s);
  }
  // An empty f matches at the first position. The loop covers that for a non-empty s; this line
  // covers an empty one.
  return fl == 0 ? const_cast<LPWSTR>(s) : nullptr;
}
QKPLAT_API int StrToIntW(LPCWSTR s) {
  if (!s) return 0;
  while (*s == u' ' || *s == u'\t') ++s;
  bool neg = false;
  if (*s == u'-' || *s == u'+') neg = *s++ == u'-';
  // Unsigned arithmetic wraps on overflow instead of saturating as _wtoi does: "4294967297" gives
  // 1. Reading stops at the first non-digit, and text without digits gives 0.
  uint32_t v = 0;
  for (; *s >= u'0' && *s <= u'9'; ++s) v = v * 10u + (uint32_t)(*s - u'0');
  return (int)(neg ? 0u - v : v);
}

// ---- C library names ---------------------------------------------------------------------
QKPLAT_API int _wcsicmp(LPCWSTR a, LPCWSTR b) {
  if (!a || !b) {
    errno = EINVAL;
    return kNlsCmpError;
  }
  for (;; ++a, ++b) {
    char16_t x = qkplat::ToLower(*a), y = qkplat::ToLower(*b);
    // Returns the difference of the first unequal lower-cased units. Equal units that are both
    // zero end the loop with 0.
    if (x != y || !x) return (int)x - (int)y;
  }
}
QKPLAT_API int _wcsnicmp(LPCWSTR a, LPCWSTR b, size_t n) {
  // A zero count returns 0 even for null pointers, so this must precede the null check.
  if (!n) return 0;
  if (!a || !b) {
    errno = EINVAL;
    return kNlsCmpError;
  }
  for (; n; --n, ++a, ++b) {
    char16_t x = qkplat::ToLower(*a), y = qkplat::ToLower(*b);
    if (x != y || !x) return (int)x - (int)y;
  }
  return 0;
}
QKPLAT_API LPWSTR _wcslwr(LPWSTR s) {
  if (!s) {
    errno = EINVAL;
    return nullptr;
  }
  MapCase(s, qkwcslen(s), false);
  return s;
}
QKPLAT_API LPWSTR _wcsupr(LPWSTR s) {
  if (!s) {
    errno = EINVAL;
    return nullptr;
  }
  MapCase(s, qkwcslen(s), true);
  return s;
}
static errno_t CaseS(LPWSTR s, size_t size, bool upper) {
  if (!s) return errno = EINVAL;
  size_t n = size ? qkwcsnlen(s, size) : 0;
  // No terminator within size is an error, and the string is emptied. A size of 0 lands here too,
  // and then s is not written.
  if (n >= size) {
    if (size) s[0] = 0;
    return errno = EINVAL;
  }
  MapCase(s, n, upper);
  return 0;
}
QKPLAT_API errno_t _wcslwr_s(LPWSTR s, size_t size) { return CaseS(s, size, false); }
QKPLAT_API errno_t _wcsupr_s(LPWSTR s, size_t size) { return CaseS(s, size, true); }

QKPLAT_API errno_t wcscpy_s(LPWSTR d, size_t size, LPCWSTR s) {
  if (!d || !size) return errno = EINVAL;
  if (!s) {
    d[0] = 0;
    return errno = EINVAL;
  }
  size_t n = qkwcsnlen(s, size);
  // The terminator needs a place as well: "hello" with size 5 is refused with ERANGE and leaves d
  // empty, not cut short.
  if (n >= size) {
    d[0] = 0;
    return errno = ERANGE;
  }
  std::memmove(d, s, n * sizeof(WCHAR));
  d[n] = 0;
  return 0;
}
QKPLAT_API errno_t wcsncpy_s(LPWSTR d, size_t size, LPCWSTR s, size_t count) {
  if (!d || !size) return errno = EINVAL;
  if (!s) {
    d[0] = 0;
    // Copying zero characters from null succeeds and leaves an empty string.
    if (count == 0) return 0;
    return errno = EINVAL;
  }
  // Here a source that is too long is cut instead of refused: with size 4, "hello" becomes "hel".
  // STRUNCATE reports the cut, and errno is not changed.
  if (count == _TRUNCATE) {
    size_t n = qkwcsnlen(s, size);
    if (n >= size) {
      std::memmove(d, s, (size - 1) * sizeof(WCHAR));
      d[size - 1] = 0;
      return STRUNCATE;
    }
    std::memmove(d, s, n * sizeof(WCHAR));
    d[n] = 0;
    return 0;
  }
  size_t n = qkwcsnlen(s, count);
  // What must fit is the shorter of count and the source length, plus the terminator. With count
  // 3, "hello" fits in size 4 but fails in size 3.
  if (n >= size) {
    d[0] = 0;
    return errno = ERANGE;
  }
  std::memmove(d, s, n * sizeof(WCHAR));
  d[n] = 0;
  return 0;
}
QKPLAT_API errno_t wcscat_s(LPWSTR d, size_t size, LPCWSTR s) {
  if (!d || !size) return errno = EINVAL;
  size_t dl = qkwcsnlen(d, size);
  // d must already be terminated within size; otherwise there is no end to append to.
  if (dl >= size || !s) {
    d[0] = 0;
    return errno = EINVAL;
  }
  // The source is measured only as far as the room left. With size 6 and "abc" in d, "de" fits,
  // while "def" reaches 3 + 3 = 6 and gives ERANGE.
  size_t sl = qkwcsnlen(s, size - dl);
  if (dl + sl >= size) {
    d[0] = 0;
    return errno = ERANGE;
  }
  std::memmove(d + dl, s, sl * sizeof(WCHAR));
  d[dl + sl] = 0;
  return 0;
}

// These readers inherit the limits of the parser: null gives 0 with EINVAL, and values out of
// range are clamped with ERANGE.
QKPLAT_API int _wtoi(LPCWSTR s) { return qkplat::WcsToL(s, nullptr, 10); }
QKPLAT_API LONG _wtol(LPCWSTR s) { return qkplat::WcsToL(s, nullptr, 10); }
QKPLAT_API LONGLONG _wtoi64(LPCWSTR s) { return qkplat::WcsToI64(s, nullptr, 10); }
QKPLAT_API double _wtof(LPCWSTR s) { return qkplat::WcsToD(s, nullptr); }

QKPLAT_API LPWSTR _itow(int v, LPWSTR b, int radix) {
  // Only radix 10 shows a sign; in others the bit pattern is printed, so -1 in radix 16 is
  // "ffffffff". Negating as unsigned also handles the lowest int, whose positive value does not
  // fit in an int.
  bool neg = radix == 10 && v < 0;
  return UnsignedToText<uint32_t>(neg ? 0u - (uint32_t)v : (uint32_t)v, neg, b, radix);
}
QKPLAT_API LPWSTR _ltow(LONG v, LPWSTR b, int radix) { return _itow(v, b, radix); }
QKPLAT_API LPWSTR _ultow(ULONG v, LPWSTR b, int radix) { return UnsignedToText<uint32_t>(v, false, b, radix); }
QKPLAT_API LPWSTR _i64tow(LONGLONG v, LPWSTR b, int radix) {
  bool neg = radix == 10 && v < 0;
  return UnsignedToText<uint64_t>(neg ? 0ull - (uint64_t)v : (uint64_t)v, neg, b, radix);
}
QKPLAT_API LPWSTR _ui64tow(ULONGLONG v, LPWSTR b, int radix) { return UnsignedToText<uint64_t>(v, false, b, radix); }

QKPLAT_API int32_t qkwcstol(const char16_t* s, char16_t** end, int base) { return qkplat::WcsToL(s, end, base); }
QKPLAT_API uint32_t qkwcstoul(const char16_t* s, char16_t** end, int base) { return qkplat::WcsToUL(s, end, base); }
QKPLAT_API int64_t qkwcstoll(const char16_t* s, char16_t** end, int base) { return qkplat::WcsToI64(s, end, base); }
QKPLAT_API uint64_t qkwcstoull(const char16_t* s, char16_t** end, int base) { return qkplat::WcsToUI64(s, end, base); }
QKPLAT_API double qkwcstod(const char16_t* s, char16_t** end) { return qkplat::WcsToD(s, end); }
QKPLAT_API char16_t qktowupper(char16_t c) { return qkplat::ToUpper(c); }
QKPLAT_API char16_t qktowlower(char16_t c) { return qkplat::ToLower(c); }
QKPLAT_API bool qkiswspace(char16_t c) { return qkplat::IsSpace(c); }
QKPLAT_API bool qkiswdigit(char16_t c) { return qkplat::IsDigit(c); }
QKPLAT_API bool qkiswalpha(char16_t c) { return qkplat::IsAlpha(c); }
QKPLAT_API bool qkiswalnum(char16_t c) { return qkplat::IsAlnum(c); }
