// Text services of the platform layer: code pages, UTF-16 string functions, the printf engine
// with the Windows C library's rules, message formatting and locale information.
//
// All text is UTF-16 (WCHAR = char16_t). The C library's wchar_t functions are never used.
//
// Naming of the C-library-style string functions:
//  - Names that the host C library does not declare (the underscore names such as `_wcsicmp`,
//    `_wtol`, `_i64tow`, `_snwprintf`, and the bounds-checked `*_s` names such as `wcsncpy_s`,
//    `swprintf_s`) are exported here under exactly those names, with WCHAR in place of wchar_t.
//  - Names that the host C library declares for wchar_t (`wcslen`, `wcscpy`, `wcstol`, `towupper`,
//    `iswspace` ...) would clash, so they are provided as C++ inline functions with the prefix
//    `qk`: `qkwcslen`, `qkwcscpy`, `qkwcstol`, `qktowupper`, `qkiswspace` ... They keep the
//    Windows meaning: `long` is 32 bits, so `qkwcstol` returns a 32-bit value.
//
// Case mapping is Unicode simple case mapping (ICU), independent of any locale. The lstr* and
// Str* comparisons (StrCmpNW and StrCmpNIW on the first n characters) use the root collation
// of ICU, independent of the user's locale, so that sorted data stays sorted when the locale
// changes; they return -1, 0 or 1, and a null string sorts before any other. CompareStringW
// uses the collation of the locale it is given. The C library comparisons (_wcsicmp,
// _wcsnicmp, qkwcscmp ...) compare code units, after simple lower-case mapping where they
// ignore case.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "platform/core/wintypes.h"

// ---- code pages -----------------------------------------------------------------------------
#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_MACCP 2u
#define CP_THREAD_ACP 3u
#define CP_UTF7 65000u
#define CP_UTF8 65001u
#define MB_PRECOMPOSED 0x00000001u
#define MB_COMPOSITE 0x00000002u
#define MB_USEGLYPHCHARS 0x00000004u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_COMPOSITECHECK 0x00000200u
#define WC_DISCARDNS 0x00000010u
#define WC_SEPCHARS 0x00000020u
#define WC_DEFAULTCHAR 0x00000040u
#define WC_NO_BEST_FIT_CHARS 0x00000400u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define MAX_LEADBYTES 12
#define MAX_DEFAULTCHAR 2

struct CPINFO {
  UINT MaxCharSize;
  BYTE DefaultChar[MAX_DEFAULTCHAR];
  BYTE LeadByte[MAX_LEADBYTES];
};
typedef CPINFO* LPCPINFO;
static_assert(sizeof(CPINFO) == 20 && offsetof(CPINFO, LeadByte) == 6);

QKPLAT_API UINT GetACP(void);
QKPLAT_API UINT GetOEMCP(void);
QKPLAT_API BOOL IsValidCodePage(UINT CodePage);
QKPLAT_API BOOL GetCPInfo(UINT CodePage, LPCPINFO lpCPInfo);
QKPLAT_API BOOL IsDBCSLeadByteEx(UINT CodePage, BYTE TestChar);
QKPLAT_API BOOL IsDBCSLeadByte(BYTE TestChar);
// Code page 1252 maps the five bytes it leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) to the
// code points of the same value, both ways, as the system does; they count as valid characters.
// Single-byte and DBCS code pages other than 1252 convert through ICU's converter for
// "windows-<n>" (else "cp<n>", "ibm-<n>"); characters without a mapping become the default
// character ('?' or the caller's), with best-fit (ICU fallback) mappings unless
// WC_NO_BEST_FIT_CHARS is given. UTF-8: ill-formed bytes become U+FFFD, or fail with
// ERROR_NO_UNICODE_TRANSLATION under MB_ERR_INVALID_CHARS; a lone surrogate is written as
// U+FFFD, or fails under WC_ERR_INVALID_CHARS. A buffer too small fails with
// ERROR_INSUFFICIENT_BUFFER; a size of 0 asks for the size needed.
QKPLAT_API int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                   LPWSTR lpWideCharStr, int cchWideChar);
QKPLAT_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                   LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                   LPBOOL lpUsedDefaultChar);
// Test control: sets the ANSI code page (CP_ACP; the OEM code page follows it). 0 restores
// the default 1252. FALSE (nothing changed) for a code page that cannot be converted.
QKPLAT_API BOOL QkPlat_SetAnsiCodePage(UINT codePage);

// ---- UTF-16 string functions ----------------------------------------------------------------
QKPLAT_API int lstrlenW(LPCWSTR lpString);
QKPLAT_API int lstrlenA(LPCSTR lpString);
QKPLAT_API LPWSTR lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2);
QKPLAT_API LPWSTR lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
QKPLAT_API LPSTR lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength);
QKPLAT_API LPWSTR lstrcatW(LPWSTR lpString1, LPCWSTR lpString2);
QKPLAT_API int lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
QKPLAT_API int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
QKPLAT_API int lstrcmpA(LPCSTR lpString1, LPCSTR lpString2);
QKPLAT_API int lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2);

// CharUpperW/CharLowerW: a pointer whose high bits are zero is a single character in the low
// word, and the converted character is returned the same way; otherwise the string is
// converted in place and returned.
QKPLAT_API LPWSTR CharUpperW(LPWSTR lpsz);
QKPLAT_API LPWSTR CharLowerW(LPWSTR lpsz);
QKPLAT_API DWORD CharUpperBuffW(LPWSTR lpsz, DWORD cchLength);
QKPLAT_API DWORD CharLowerBuffW(LPWSTR lpsz, DWORD cchLength);
QKPLAT_API LPWSTR CharNextW(LPCWSTR lpsz);
QKPLAT_API LPWSTR CharPrevW(LPCWSTR lpszStart, LPCWSTR lpszCurrent);
QKPLAT_API LPSTR CharNextA(LPCSTR lpsz);
QKPLAT_API LPSTR CharPrevA(LPCSTR lpszStart, LPCSTR lpszCurrent);
QKPLAT_API BOOL IsCharAlphaW(WCHAR ch);
QKPLAT_API BOOL IsCharAlphaNumericW(WCHAR ch);
QKPLAT_API BOOL IsCharUpperW(WCHAR ch);
QKPLAT_API BOOL IsCharLowerW(WCHAR ch);

// Shell light-weight string helpers.
QKPLAT_API int StrCmpW(LPCWSTR psz1, LPCWSTR psz2);
QKPLAT_API int StrCmpIW(LPCWSTR psz1, LPCWSTR psz2);
QKPLAT_API int StrCmpNW(LPCWSTR psz1, LPCWSTR psz2, int nChar);
QKPLAT_API int StrCmpNIW(LPCWSTR psz1, LPCWSTR psz2, int nChar);
QKPLAT_API int StrCmpLogicalW(LPCWSTR psz1, LPCWSTR psz2);
QKPLAT_API LPWSTR StrChrW(LPCWSTR pszStart, WCHAR wMatch);
QKPLAT_API LPWSTR StrChrIW(LPCWSTR pszStart, WCHAR wMatch);
QKPLAT_API LPWSTR StrRChrW(LPCWSTR pszStart, LPCWSTR pszEnd, WCHAR wMatch);
QKPLAT_API LPWSTR StrStrW(LPCWSTR pszFirst, LPCWSTR pszSrch);
QKPLAT_API LPWSTR StrStrIW(LPCWSTR pszFirst, LPCWSTR pszSrch);
QKPLAT_API int StrToIntW(LPCWSTR pszSrc);

// Locale-aware comparison.
#define NORM_IGNORECASE 0x00000001u
#define NORM_IGNORENONSPACE 0x00000002u
#define NORM_IGNORESYMBOLS 0x00000004u
#define SORT_DIGITSASNUMBERS 0x00000008u
#define LINGUISTIC_IGNORECASE 0x00000010u
#define LINGUISTIC_IGNOREDIACRITIC 0x00000020u
#define SORT_STRINGSORT 0x00001000u
#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3
QKPLAT_API int CompareStringW(LCID Locale, DWORD dwCmpFlags, LPCWSTR lpString1, int cchCount1, LPCWSTR lpString2,
                              int cchCount2);

// ---- C library string functions (Windows C library names) -----------------------------------
typedef int errno_t;
#ifndef _TRUNCATE
#define _TRUNCATE ((size_t)-1)
#endif
#ifndef STRUNCATE
#define STRUNCATE 80
#endif
QKPLAT_API int _wcsicmp(LPCWSTR string1, LPCWSTR string2);
QKPLAT_API int _wcsnicmp(LPCWSTR string1, LPCWSTR string2, size_t count);
QKPLAT_API LPWSTR _wcslwr(LPWSTR str);
QKPLAT_API LPWSTR _wcsupr(LPWSTR str);
QKPLAT_API errno_t _wcslwr_s(LPWSTR str, size_t numberOfElements);
QKPLAT_API errno_t _wcsupr_s(LPWSTR str, size_t numberOfElements);
QKPLAT_API errno_t wcscpy_s(LPWSTR dest, size_t destSize, LPCWSTR src);
QKPLAT_API errno_t wcsncpy_s(LPWSTR dest, size_t destSize, LPCWSTR src, size_t count);
QKPLAT_API errno_t wcscat_s(LPWSTR dest, size_t destSize, LPCWSTR src);
// Text to number: white space skipped, optional sign, decimal digits; out-of-range values
// saturate (_wtoi/_wtol at the 32-bit limits, _wtoi64 at the 64-bit limits).
QKPLAT_API int _wtoi(LPCWSTR str);
QKPLAT_API LONG _wtol(LPCWSTR str);
QKPLAT_API LONGLONG _wtoi64(LPCWSTR str);
QKPLAT_API double _wtof(LPCWSTR str);
// Number to text; the buffer must hold the digits (at most 65 characters for radix 2).
QKPLAT_API LPWSTR _itow(int value, LPWSTR buffer, int radix);
QKPLAT_API LPWSTR _ltow(LONG value, LPWSTR buffer, int radix);
QKPLAT_API LPWSTR _ultow(ULONG value, LPWSTR buffer, int radix);
QKPLAT_API LPWSTR _i64tow(LONGLONG value, LPWSTR buffer, int radix);
QKPLAT_API LPWSTR _ui64tow(ULONGLONG value, LPWSTR buffer, int radix);

namespace qkplat QKPLAT_EXPORT {
// Simple (one-to-one) Unicode case mapping of a UTF-16 code unit; surrogates map to themselves.
char16_t ToUpper(char16_t c);
char16_t ToLower(char16_t c);
// The wide white-space class of the Windows C library: 0x09-0x0D, 0x20 and the Unicode spaces.
bool IsSpace(char16_t c);
bool IsDigit(char16_t c);  // '0'-'9'
bool IsAlpha(char16_t c);
bool IsAlnum(char16_t c);
// The C library conversions with Windows sizes: long is 32 bits. Ranges saturate and set
// errno to ERANGE, like the C library. Bases 0 and 2-36; base 16 accepts "0x".
int32_t WcsToL(const char16_t* s, char16_t** end, int base);
uint32_t WcsToUL(const char16_t* s, char16_t** end, int base);
int64_t WcsToI64(const char16_t* s, char16_t** end, int base);
uint64_t WcsToUI64(const char16_t* s, char16_t** end, int base);
double WcsToD(const char16_t* s, char16_t** end);
}  // namespace qkplat

inline size_t qkwcslen(const char16_t* s) { return std::char_traits<char16_t>::length(s); }
inline size_t qkwcsnlen(const char16_t* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}
inline char16_t* qkwcscpy(char16_t* d, const char16_t* s) {
  char16_t* r = d;
  while ((*d++ = *s++) != 0) {
  }
  return r;
}
// As the C library: pads with zeros up to n and does not terminate a cut copy.
inline char16_t* qkwcsncpy(char16_t* d, const char16_t* s, size_t n) {
  size_t i = 0;
  for (; i < n && s[i]; ++i) d[i] = s[i];
  for (; i < n; ++i) d[i] = 0;
  return d;
}
inline char16_t* qkwcscat(char16_t* d, const char16_t* s) {
  qkwcscpy(d + qkwcslen(d), s);
  return d;
}
inline int qkwcscmp(const char16_t* a, const char16_t* b) {
  while (*a && *a == *b) ++a, ++b;
  return (int)*a - (int)*b;
}
inline int qkwcsncmp(const char16_t* a, const char16_t* b, size_t n) {
  for (; n; --n, ++a, ++b) {
    if (*a != *b) return (int)*a - (int)*b;
    if (!*a) return 0;
  }
  return 0;
}
inline char16_t* qkwcschr(const char16_t* s, char16_t c) {
  for (;; ++s) {
    if (*s == c) return const_cast<char16_t*>(s);
    if (!*s) return nullptr;
  }
}
inline char16_t* qkwcsrchr(const char16_t* s, char16_t c) {
  const char16_t* r = nullptr;
  for (;; ++s) {
    if (*s == c) r = s;
    if (!*s) return const_cast<char16_t*>(r);
  }
}
inline char16_t* qkwcsstr(const char16_t* s, const char16_t* f) {
  std::u16string_view v(s);
  size_t p = v.find(f);
  return p == std::u16string_view::npos ? nullptr : const_cast<char16_t*>(s + p);
}
// Numbers and character classes of wide text (C names, for the kernel and plug-ins alike).
QKPLAT_API int32_t qkwcstol(const char16_t* s, char16_t** end, int base);
QKPLAT_API uint32_t qkwcstoul(const char16_t* s, char16_t** end, int base);
QKPLAT_API int64_t qkwcstoll(const char16_t* s, char16_t** end, int base);
QKPLAT_API uint64_t qkwcstoull(const char16_t* s, char16_t** end, int base);
QKPLAT_API double qkwcstod(const char16_t* s, char16_t** end);
QKPLAT_API char16_t qktowupper(char16_t c);
QKPLAT_API char16_t qktowlower(char16_t c);
QKPLAT_API bool qkiswspace(char16_t c);
QKPLAT_API bool qkiswdigit(char16_t c);
QKPLAT_API bool qkiswalpha(char16_t c);
QKPLAT_API bool qkiswalnum(char16_t c);

// ---- printf engine -------------------------------------------------------------------------
// The Windows C library's rules: in wide functions %s and %c take a wide argument, %hs/%hc a
// narrow one, %ls/%ws/%lc/%wc a wide one and %S/%C the opposite of the function's own width
// (narrow text converts through the ANSI code page). Flags "-+ #0", width and precision with
// "*", size prefixes hh h l (32-bit) ll L I I32 I64 z j t w; conversions d i u o x X c C s S
// e E f F g G a A p and %%. %n is refused: the call fails as for an invalid format. %p prints
// 16 upper-case hexadecimal digits; exponents have at least two digits; infinities and NaNs
// print as "inf", "nan", "-nan(ind)" (upper case for E F G A).
//
// The wsprintf family follows the same rules without floating-point conversions and without
// %n: such a conversion character is written as it stands and takes no argument. Its output
// is limited to 1024 characters including the terminator.
QKPLAT_API int wsprintfW(LPWSTR buffer, LPCWSTR format, ...);
QKPLAT_API int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list arglist);
QKPLAT_API int wsprintfA(LPSTR buffer, LPCSTR format, ...);
QKPLAT_API int wvsprintfA(LPSTR buffer, LPCSTR format, va_list arglist);
// Legacy bounded forms: with len characters of output, len < count stores the text and a
// terminator and returns len; len == count stores the text without terminator and returns len;
// len > count stores count characters, no terminator, and returns -1. A null buffer with a
// count of 0 returns len. An invalid format returns -1.
QKPLAT_API int _snwprintf(LPWSTR buffer, size_t count, LPCWSTR format, ...);
QKPLAT_API int _vsnwprintf(LPWSTR buffer, size_t count, LPCWSTR format, va_list argptr);
QKPLAT_API int _snprintf(LPSTR buffer, size_t count, LPCSTR format, ...);
QKPLAT_API int _vsnprintf(LPSTR buffer, size_t count, LPCSTR format, va_list argptr);
// Secure forms: the output is always terminated. Where the system calls the invalid-parameter
// handler (null arguments, output too long without _TRUNCATE) these return -1 with the buffer
// emptied and errno set (EINVAL, ERANGE). With _TRUNCATE a cut output returns -1.
QKPLAT_API int _snwprintf_s(LPWSTR buffer, size_t sizeOfBuffer, size_t count, LPCWSTR format, ...);
QKPLAT_API int _vsnwprintf_s(LPWSTR buffer, size_t sizeOfBuffer, size_t count, LPCWSTR format, va_list argptr);
QKPLAT_API int swprintf_s(LPWSTR buffer, size_t sizeOfBuffer, LPCWSTR format, ...);
QKPLAT_API int vswprintf_s(LPWSTR buffer, size_t sizeOfBuffer, LPCWSTR format, va_list argptr);
// Counting forms: the length the text would have, or -1 for an invalid format.
QKPLAT_API int _scwprintf(LPCWSTR format, ...);
QKPLAT_API int _vscwprintf(LPCWSTR format, va_list argptr);
QKPLAT_API int _scprintf(LPCSTR format, ...);

// Safe string functions: always terminate (when the size is at least 1); a cut result returns
// STRSAFE_E_INSUFFICIENT_BUFFER (0x8007007A), a size of 0 or above STRSAFE_MAX_CCH, a null
// destination or format STRSAFE_E_INVALID_PARAMETER.
#define STRSAFE_MAX_CCH 2147483647
QKPLAT_API HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...);
QKPLAT_API HRESULT StringCchVPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, va_list argList);
QKPLAT_API HRESULT StringCbPrintfW(LPWSTR pszDest, size_t cbDest, LPCWSTR pszFormat, ...);
QKPLAT_API HRESULT StringCbVPrintfW(LPWSTR pszDest, size_t cbDest, LPCWSTR pszFormat, va_list argList);
QKPLAT_API HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc);
QKPLAT_API HRESULT StringCchCatW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc);
QKPLAT_API HRESULT StringCchLengthW(LPCWSTR psz, size_t cchMax, size_t* pcchLength);

namespace qkplat QKPLAT_EXPORT {
// The printf engine for the kernel's own formatters: appends the formatted text to out, at
// most maxAppend characters of it, and returns the length of the whole formatted text (more
// than was appended when it was cut), or -1 (out unchanged) for an invalid format or a text
// longer than INT_MAX characters.
constexpr size_t kFormatDefaultLimit = size_t(1) << 24;
int FormatW(std::u16string& out, const char16_t* format, va_list args, size_t maxAppend = kFormatDefaultLimit);
int FormatA(std::string& out, const char* format, va_list args, size_t maxAppend = kFormatDefaultLimit);
// The same, taking every argument from an array of 64-bit slots (integers in the low bits,
// pointers whole, doubles by their bits), as the message formatter's argument arrays do;
// slots beyond count read as 0.
int FormatWArray(std::u16string& out, const char16_t* format, const uint64_t* args, size_t count,
                 size_t maxAppend = kFormatDefaultLimit);
// The same into a caller's buffer: at most cap characters of the text (without a terminator),
// with no allocation for the conversions of numbers and of texts of the engine's own width.
// Returns the length of the whole formatted text, or -1 for an invalid format.
int FormatWArrayTo(char16_t* buffer, size_t cap, const char16_t* format, const uint64_t* args, size_t count);
}  // namespace qkplat

// ---- message formatting -------------------------------------------------------------------
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu
#ifndef ERROR_MR_MID_NOT_FOUND
#define ERROR_MR_MID_NOT_FOUND 317u
#endif
// FROM_STRING: inserts %1..%99 with an optional printf format "%1!d!" (default !s!; "*" in
// it takes the width/precision from the following inserts), escapes %0 %n %r %t %% %. %! and
// "% ". Arguments come from the va_list or, with ARGUMENT_ARRAY, from an array of DWORD_PTR;
// floating-point inserts are not supported. FROM_SYSTEM: the English texts of the Win32 error
// codes (and of Win32-facility HRESULTs), each ending in "\r\n". ALLOCATE_BUFFER: lpBuffer
// receives a LocalAlloc block (free it with LocalFree) of at least nSize characters. A message
// holds at most 32767 characters (64K bytes with the terminator); a longer one fails with
// ERROR_MORE_DATA.
// FROM_HMODULE alone finds no message table here (ERROR_RESOURCE_TYPE_NOT_FOUND).
QKPLAT_API DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                LPWSTR lpBuffer, DWORD nSize, va_list* Arguments);

// ---- locale -----------------------------------------------------------------------------------
#ifndef LANG_NEUTRAL
#define LANG_NEUTRAL 0x00
#define LANG_INVARIANT 0x7f
#define LANG_ENGLISH 0x09
#endif
#ifndef SUBLANG_DEFAULT
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#endif
#ifndef SORT_DEFAULT
#define SORT_DEFAULT 0x0
#endif
#define LOCALE_NEUTRAL 0x0000u
#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_CUSTOM_DEFAULT 0x0C00u
#define LOCALE_CUSTOM_UNSPECIFIED 0x1000u
#define LOCALE_CUSTOM_UI_DEFAULT 0x1400u
#define LCID_INSTALLED 0x00000001u
#define LCID_SUPPORTED 0x00000002u

#define LOCALE_NOUSEROVERRIDE 0x80000000u
#define LOCALE_USE_CP_ACP 0x40000000u
#define LOCALE_RETURN_NUMBER 0x20000000u
#define LOCALE_ILANGUAGE 0x00000001u
#define LOCALE_SLANGUAGE 0x00000002u
#define LOCALE_SLOCALIZEDDISPLAYNAME 0x00000002u
#define LOCALE_SABBREVLANGNAME 0x00000003u
#define LOCALE_SNATIVELANGNAME 0x00000004u
#define LOCALE_SNATIVELANGUAGENAME 0x00000004u
#define LOCALE_ICOUNTRY 0x00000005u
#define LOCALE_SCOUNTRY 0x00000006u
#define LOCALE_SLOCALIZEDCOUNTRYNAME 0x00000006u
#define LOCALE_SABBREVCTRYNAME 0x00000007u
#define LOCALE_SNATIVECTRYNAME 0x00000008u
#define LOCALE_SNATIVECOUNTRYNAME 0x00000008u
#define LOCALE_IDEFAULTLANGUAGE 0x00000009u
#define LOCALE_IDEFAULTCOUNTRY 0x0000000Au
#define LOCALE_IDEFAULTCODEPAGE 0x0000000Bu
#define LOCALE_SLIST 0x0000000Cu
#define LOCALE_IMEASURE 0x0000000Du
#define LOCALE_SDECIMAL 0x0000000Eu
#define LOCALE_STHOUSAND 0x0000000Fu
#define LOCALE_SGROUPING 0x00000010u
#define LOCALE_IDIGITS 0x00000011u
#define LOCALE_ILZERO 0x00000012u
#define LOCALE_SNATIVEDIGITS 0x00000013u
#define LOCALE_STIME 0x0000001Eu
#define LOCALE_SPOSITIVESIGN 0x00000050u
#define LOCALE_SNEGATIVESIGN 0x00000051u
#define LOCALE_SISO639LANGNAME 0x00000059u
#define LOCALE_SISO3166CTRYNAME 0x0000005Au
#define LOCALE_SNAME 0x0000005Cu
#define LOCALE_SISO639LANGNAME2 0x00000067u
#define LOCALE_SISO3166CTRYNAME2 0x00000068u
#define LOCALE_SENGLANGUAGE 0x00001001u
#define LOCALE_SENGLISHLANGUAGENAME 0x00001001u
#define LOCALE_SENGCOUNTRY 0x00001002u
#define LOCALE_SENGLISHCOUNTRYNAME 0x00001002u
#define LOCALE_IDEFAULTANSICODEPAGE 0x00001004u
#define LOCALE_INEGNUMBER 0x00001010u
#define LOCALE_IDEFAULTMACCODEPAGE 0x00001011u

struct NUMBERFMTW {
  UINT NumDigits;
  UINT LeadingZero;
  UINT Grouping;
  LPWSTR lpDecimalSep;
  LPWSTR lpThousandSep;
  UINT NegativeOrder;
};
static_assert(sizeof(NUMBERFMTW) == 40 && offsetof(NUMBERFMTW, lpDecimalSep) == 16 &&
              offsetof(NUMBERFMTW, NegativeOrder) == 32);

// Locale data comes from ICU. Supported: the 18 languages of the library (1033, 1041, 1031,
// 1034, 1036, 2052, 1028, 1030, 1035, 1040, 1042, 1043, 1044, 1046, 2070, 1049, 1053, 1045) and
// any other language id that ICU knows; the sort-id bits of an LCID are ignored.
QKPLAT_API int GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData);
QKPLAT_API int GetNumberFormatW(LCID Locale, DWORD dwFlags, LPCWSTR lpValue, const NUMBERFMTW* lpFormat,
                                LPWSTR lpNumberStr, int cchNumber);
QKPLAT_API BOOL IsValidLocale(LCID Locale, DWORD dwFlags);
// The user's locale comes from the environment (LC_ALL, else LC_MESSAGES, else LANG; e.g.
// "de_DE.UTF-8" gives 1031) and is one of the 18 languages; an unknown one, "C" and "POSIX"
// give 1033. The system locale is read from the environment in the same way.
QKPLAT_API LANGID GetUserDefaultUILanguage(void);
QKPLAT_API LANGID GetSystemDefaultUILanguage(void);
QKPLAT_API LCID GetUserDefaultLCID(void);
QKPLAT_API LCID GetSystemDefaultLCID(void);
QKPLAT_API LANGID GetUserDefaultLangID(void);
QKPLAT_API LANGID GetSystemDefaultLangID(void);
QKPLAT_API LCID GetThreadLocale(void);
QKPLAT_API BOOL SetThreadLocale(LCID Locale);
// Test control: overrides the user's locale and UI language (0 returns to the environment).
QKPLAT_API void QkPlat_SetUserLocale(LCID lcid);

namespace qkplat QKPLAT_EXPORT {
// The LCID a call names: the default-locale constants resolve to the user's or the system's
// locale and the sort-id bits are dropped. 0 when it is no locale we know.
LCID ResolveLcid(LCID lcid);
// The ICU locale name of a resolved LCID ("de_DE"), empty when unknown.
std::string IcuLocaleOf(LCID lcid);
// The language id that an environment locale name ("de_DE.UTF-8") stands for (one of 18).
LANGID LangIdFromPosixLocale(const char* name);
// Collation compare of two UTF-16 strings (negative, 0, positive); icuLocale "" is the root
// collation; flags as CompareStringW's.
int Collate(const std::string& icuLocale, DWORD flags, std::u16string_view a, std::u16string_view b);
// The locale's long date of a calendar date ("Monday, March 3, 2025", "Montag, 3. März 2025"),
// the weekday worked out from the date; empty when the locale or the date is not known.
std::u16string LongDateText(LCID lcid, WORD year, WORD month, WORD day);
}  // namespace qkplat
