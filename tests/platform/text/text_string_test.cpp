// UTF-16 string functions: comparisons, case mapping, conversions, bounded copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/qkwin.h"

namespace {
// Converts to UTF-8 so that EXPECT_EQ compares contents and prints readable text on failure. Two
// char16_t pointers would be compared by address.
std::string StrU8(const char16_t* s) { return qkplat::Utf16ToUtf8(s); }
}  // namespace

TEST(TextString, CollatingComparisons) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int cmp;   // lstrcmpW
    int cmpi;  // lstrcmpiW
  } cases[] = {
      {u"RunDLL32.exe", u"rundll32.EXE", 1, 0},
      {u"a", u"A", -1, 0},  // lower case sorts first
      {u"abc", u"abd", -1, -1},
      {u"abc", u"ab", 1, 1},
      {u"\u00C4rger", u"\u00E4RGER", 1, 0},
      {u"\u00E4", u"b", -1, -1},  // an umlaut sorts with its base letter in the root order
      {u"\u041F\u0420\u0418", u"\u043F\u0440\u0438", 1, 0},
      {u"", u"", 0, 0},
  };
  // The swapped call expects exactly -c.cmp, so a result must be -1, 0 or 1 and not just have the
  // right sign.
  for (const Case& c : cases) {
    EXPECT_EQ(lstrcmpW(c.a, c.b), c.cmp) << StrU8(c.a) << " " << StrU8(c.b);
    EXPECT_EQ(lstrcmpiW(c.a, c.b), c.cmpi) << StrU8(c.a) << " " << StrU8(c.b);
    EXPECT_EQ(StrCmpIW(c.a, c.b), c.cmpi);
    EXPECT_EQ(lstrcmpW(c.b, c.a), -c.cmp);
  }
  // A null string sorts before a non-null one, and two nulls are equal.
  EXPECT_LT(lstrcmpW(nullptr, u"a"), 0);
  EXPECT_GT(lstrcmpiW(u"a", nullptr), 0);
  EXPECT_EQ(lstrcmpW(nullptr, nullptr), 0);
  EXPECT_EQ(lstrcmpiA("\xC4rger", "\xE4RGER"), 0);  // ANSI 1252
  EXPECT_LT(lstrcmpA("abc", "abd"), 0);
  // The first five characters differ in case alone, so the count ends the comparison before
  // "World" meets "There". With a count of 0 nothing is compared and the strings are equal.
  EXPECT_EQ(StrCmpNIW(u"HelloWorld", u"helloThere", 5), 0);
  EXPECT_NE(StrCmpNW(u"HelloWorld", u"helloThere", 5), 0);
  EXPECT_EQ(StrCmpNIW(u"abc", u"xyz", 0), 0);
}

TEST(TextString, LogicalOrder) {
  std::vector<std::u16string> names = {u"a10", u"a2", u"A1", u"file10.txt", u"file9.txt", u"b", u"a02x", u"a2b"};
  // Runs of digits compare by value and letters without case, so file9 comes before file10 and A1
  // before a2. No two of these names compare equal, which matters because std::sort does not keep
  // the order of equal elements.
  std::sort(names.begin(), names.end(),
            [](const std::u16string& x, const std::u16string& y) { return StrCmpLogicalW(x.c_str(), y.c_str()) < 0; });
  std::vector<std::string> got;
  for (auto& n : names) got.push_back(qkplat::Utf16ToUtf8(n));
  EXPECT_EQ(got, (std::vector<std::string>{"A1", "a2", "a2b", "a02x", "a10", "b", "file9.txt", "file10.txt"}));
  EXPECT_LT(StrCmpLogicalW(u"a2", u"a10"), 0);
  EXPECT_GT(StrCmpLogicalW(u"a10", u"a2"), 0);
  EXPECT_EQ(StrCmpLogicalW(u"Track 7", u"track 7"), 0);
  // Both numbers are too large for 64 bits, so a comparison that converted the digits to an
  // integer would overflow.
  EXPECT_LT(StrCmpLogicalW(u"x99999999999999999999", u"x100000000000000000000"), 0);
}

TEST(TextString, OrdinalCaseInsensitive) {
  EXPECT_EQ(_wcsicmp(u"ABC", u"abc"), 0);
  EXPECT_LT(_wcsicmp(u"ABC", u"abd"), 0);
  EXPECT_EQ(_wcsicmp(u"\u041F\u0420\u0418", u"\u043F\u0440\u0438"), 0);
  EXPECT_EQ(_wcsnicmp(u"ABCx", u"abcy", 3), 0);
  EXPECT_NE(_wcsnicmp(u"ABCx", u"abcy", 4), 0);
  // A null argument gives the runtime's error value, which is not an ordering.
  EXPECT_EQ(_wcsicmp(nullptr, u"a"), 0x7FFFFFFF);
  const char16_t* hay = u"Hello World";
  EXPECT_EQ(StrStrIW(hay, u"wORLD"), hay + 6);
  EXPECT_EQ(StrStrW(hay, u"World"), hay + 6);
  EXPECT_EQ(StrStrW(hay, u"world"), nullptr);
  EXPECT_EQ(StrChrW(hay, u'o'), hay + 4);
  EXPECT_EQ(StrChrIW(hay, u'W'), hay + 6);
  // A null end searches the whole string and finds the o of "World" at 7. An end of hay + 5 limits
  // the search to "Hello", where the last o is at 4.
  EXPECT_EQ(StrRChrW(hay, nullptr, u'o'), hay + 7);
  EXPECT_EQ(StrRChrW(hay, hay + 5, u'o'), hay + 4);
  EXPECT_EQ(StrChrW(hay, u'z'), nullptr);
}

TEST(TextString, CaseMapping) {
  char16_t s[] = u"stra\u00DFe \u00FF \u0456 abc";
  EXPECT_EQ(CharUpperW(s), s);
  EXPECT_EQ(StrU8(s), StrU8(u"STRA\u00DFE \u0178 \u0406 ABC"));  // simple mapping: ß stays
  // The count covers S, T, R and A. The ß at index 4 and the E after it keep their form.
  EXPECT_EQ(CharLowerBuffW(s, 4), 4u);
  EXPECT_EQ(StrU8(s), StrU8(u"stra\u00DFE \u0178 \u0406 ABC"));
  // A pointer value with nothing above its low 16 bits is taken as a single character, and the
  // mapped character comes back in the same low bits.
  EXPECT_EQ((WCHAR)(uintptr_t)CharUpperW((LPWSTR)(uintptr_t)u'\u00E9'), u'\u00C9');
  EXPECT_EQ((WCHAR)(uintptr_t)CharLowerW((LPWSTR)(uintptr_t)u'Q'), u'q');
  // The two halves have no case of their own, so the pair must be mapped as one code point: D801
  // DC00 becomes D801 DC28.
  char16_t d[] = u"\U00010400x";  // Deseret capital letter: a surrogate pair
  CharLowerW(d);
  EXPECT_EQ(StrU8(d), StrU8(u"\U00010428x"));
  char16_t w[] = u"MiXeD";
  EXPECT_EQ(_wcslwr(w), w);
  EXPECT_EQ(StrU8(w), "mixed");
  // The size counts the terminator: five letters need 6.
  EXPECT_EQ(_wcsupr_s(w, 6), 0);
  EXPECT_EQ(StrU8(w), "MIXED");
  EXPECT_EQ(_wcslwr_s(w, 5), EINVAL);  // not terminated within 5
  EXPECT_EQ(qktowupper(u'\u00E0'), u'\u00C0');
  EXPECT_EQ(qktowlower(u'\u0130'), u'i');

  EXPECT_TRUE(IsCharAlphaW(u'\u00E9'));
  EXPECT_FALSE(IsCharAlphaW(u'1'));
  EXPECT_TRUE(IsCharAlphaNumericW(u'1'));
  EXPECT_TRUE(IsCharUpperW(u'A'));
  EXPECT_TRUE(IsCharLowerW(u'\u00E9'));
  for (char16_t c : {u' ', u'\t', u'\n', u'\r', u'\v', u'\f', u'\u00A0', u'\u3000', u'\u2003'})
    EXPECT_TRUE(qkiswspace(c)) << (int)c;
  for (char16_t c : {u'a', u'0', u'_', u'\u00E9'}) EXPECT_FALSE(qkiswspace(c)) << (int)c;
}

TEST(TextString, TextToNumber) {
  struct Case {
    const char16_t* text;
    LONG l;
    LONGLONG ll;
  } cases[] = {
      {u"  -12abc", -12, -12},
      {u"+7", 7, 7},
      {u"abc", 0, 0},
      {u"99999999999", INT32_MAX, 99999999999LL},
      {u"-99999999999", INT32_MIN, -99999999999LL},
      {u"99999999999999999999", INT32_MAX, INT64_MAX},
      {u"-99999999999999999999", INT32_MIN, INT64_MIN},
      {u"\u3000 42", 42, 42},
  };
  // LONG and int are both 32 bits wide, so _wtol and _wtoi share a column. Out-of-range text stops
  // at the nearest limit: 99999999999 becomes INT32_MAX but still fits the 64-bit result.
  for (const Case& c : cases) {
    EXPECT_EQ(_wtol(c.text), c.l) << StrU8(c.text);
    EXPECT_EQ(_wtoi(c.text), c.l) << StrU8(c.text);
    EXPECT_EQ(_wtoi64(c.text), c.ll) << StrU8(c.text);
  }
  char16_t* end = nullptr;
  const char16_t* hex = u"ffz";
  EXPECT_EQ(qkwcstol(hex, &end, 16), 255);
  EXPECT_EQ(end, hex + 2);
  // Base 0 takes the base from the prefix: 0x1A is 16 + 10 = 26, and 017 is octal, 8 + 7 = 15.
  EXPECT_EQ(qkwcstol(u"0x1A", nullptr, 0), 26);
  EXPECT_EQ(qkwcstol(u"0x1A", nullptr, 16), 26);
  EXPECT_EQ(qkwcstol(u"017", nullptr, 0), 15);
  // Without a hex digit after it, 0x is no prefix. The 0 alone is the number, and the end points
  // at the x.
  const char16_t* zx = u"0xg";
  EXPECT_EQ(qkwcstol(zx, &end, 16), 0);
  EXPECT_EQ(end, zx + 1);
  // Without digits nothing is consumed, so the end returns to the start, before the blanks and the
  // sign.
  const char16_t* none = u"  -";
  EXPECT_EQ(qkwcstol(none, &end, 10), 0);
  EXPECT_EQ(end, none);
  EXPECT_EQ(qkwcstoul(u"-1", nullptr, 10), 0xFFFFFFFFu);
  // A successful call leaves errno alone, so it is cleared first. The -1 above wraps to the same
  // value that 4294967296 is limited to, and errno is what marks the overflow.
  errno = 0;
  EXPECT_EQ(qkwcstoul(u"4294967296", nullptr, 10), 0xFFFFFFFFu);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(qkwcstoull(u"18446744073709551615", nullptr, 10), UINT64_MAX);

  EXPECT_DOUBLE_EQ(_wtof(u"1.5e3"), 1500.0);
  const char16_t* num = u" -0.25x";
  EXPECT_DOUBLE_EQ(qkwcstod(num, &end), -0.25);
  EXPECT_EQ(end, num + 6);
  EXPECT_DOUBLE_EQ(_wtof(u"0x10"), 16.0);
  EXPECT_EQ(_wtof(u"junk"), 0.0);

  EXPECT_EQ(StrToIntW(u"-42abc"), -42);
  EXPECT_EQ(StrToIntW(u" 17"), 17);
  EXPECT_EQ(StrToIntW(u"x1"), 0);
}

TEST(TextString, NumberToText) {
  // The longest possible text is 64 binary digits and a terminator, 65 characters.
  char16_t buf[72];
  EXPECT_EQ(StrU8(_i64tow(INT64_MIN, buf, 10)), "-9223372036854775808");
  EXPECT_EQ(StrU8(_ui64tow(UINT64_MAX, buf, 16)), "ffffffffffffffff");
  EXPECT_EQ(StrU8(_ui64tow(255, buf, 2)), "11111111");
  EXPECT_EQ(StrU8(_itow(-1, buf, 16)), "ffffffff");  // only radix 10 writes a sign
  EXPECT_EQ(StrU8(_itow(-255, buf, 10)), "-255");
  EXPECT_EQ(StrU8(_ltow(35, buf, 36)), "z");
  EXPECT_EQ(StrU8(_ultow(0, buf, 10)), "0");
  // A radix outside 2 to 36 gives an empty string.
  EXPECT_EQ(StrU8(_itow(5, buf, 1)), "");
}

TEST(TextString, BoundedCopies) {
  char16_t buf[6];
  // The count includes the terminator, so 4 leaves room for three characters.
  EXPECT_EQ(StrU8(lstrcpynW(buf, u"abcdefgh", 4)), "abc");
  EXPECT_EQ(lstrcpynW(buf, u"x", 0), buf);
  char nbuf[4];
  EXPECT_STREQ(lstrcpynA(nbuf, "abcdef", 4), "abc");
  EXPECT_EQ(lstrlenW(u"abc"), 3);
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenA("abcd"), 4);
  EXPECT_EQ(StrU8(lstrcatW(lstrcpyW(buf, u"ab"), u"cd")), "abcd");

  // _TRUNCATE keeps what fits, five characters and the terminator, and reports the cut through its
  // result.
  EXPECT_EQ(wcsncpy_s(buf, 6, u"abcdefgh", _TRUNCATE), STRUNCATE);
  EXPECT_EQ(StrU8(buf), "abcde");
  EXPECT_EQ(wcsncpy_s(buf, 6, u"abcdefgh", 3), 0);
  EXPECT_EQ(StrU8(buf), "abc");
  // Six characters and a terminator need 7 places. Without _TRUNCATE that is an error, and the
  // destination is left empty rather than cut.
  EXPECT_EQ(wcsncpy_s(buf, 6, u"abcdefgh", 6), ERANGE);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(wcscpy_s(buf, 6, u"abcdef"), ERANGE);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(wcscpy_s(buf, 6, u"abc"), 0);
  // "abc" and "de" with the terminator fill the 6 places exactly, so the next append fails and
  // empties the buffer.
  EXPECT_EQ(wcscat_s(buf, 6, u"de"), 0);
  EXPECT_EQ(StrU8(buf), "abcde");
  EXPECT_EQ(wcscat_s(buf, 6, u"f"), ERANGE);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(wcscpy_s(nullptr, 6, u"a"), EINVAL);

  EXPECT_EQ(qkwcslen(u"abc"), 3u);
  EXPECT_EQ(qkwcscmp(u"abc", u"abd"), -1);
  EXPECT_EQ(qkwcsncmp(u"abc", u"abd", 2), 0);
  const char16_t* s = u"a/b/c";
  EXPECT_EQ(qkwcschr(s, u'/'), s + 1);
  EXPECT_EQ(qkwcsrchr(s, u'/'), s + 3);
  EXPECT_EQ(qkwcsstr(s, u"b/"), s + 2);
  EXPECT_EQ(CharNextW(s), s + 1);
  // At the terminator CharNextW stays where it is, as CharPrevW does at the start.
  EXPECT_EQ(CharNextW(s + 5), s + 5);
  EXPECT_EQ(CharPrevW(s, s), s);
}
