// The printf engine against outputs of the Windows C library, and the bounded entry points.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <limits>
#include <string>

#include "platform/core/qkplat_internal.h"
#include "platform/qkwin.h"

namespace {

std::string PrintfU8(const std::u16string& s) { return qkplat::Utf16ToUtf8(s); }

// Runs the wide engine on real variadic arguments, so promotions and argument order are those of
// an ordinary caller.
std::u16string PrintfW(const char16_t* fmt, ...) {
  char16_t buf[512];
  va_list ap;
  va_start(ap, fmt);
  // The count is one below the buffer size because _vsnwprintf writes no terminator when the text
  // fills the count exactly; buf[n] then still lies inside. Longer text gives -1 and so "<error>".
  int n = _vsnwprintf(buf, 511, fmt, ap);
  va_end(ap);
  if (n < 0) return u"<error>";
  buf[n] = 0;
  return buf;
}

// The narrow twin of PrintfW; its result is in ANSI bytes, not UTF-8.
std::string A(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = _vsnprintf(buf, 511, fmt, ap);
  va_end(ap);
  if (n < 0) return "<error>";
  buf[n] = 0;
  return buf;
}

}  // namespace

TEST(TextPrintf, WideFunctionMatchesWindowsLibrary) {
  // A quiet NaN with the sign bit set and no other payload, which prints as -nan(ind). The
  // positive quiet_NaN() in the table prints as plain nan.
  const double indefinite = std::bit_cast<double>(0xFFF8000000000000ull);
  // A negative * width pads on the right, so -4 with 7 gives "[7   ]". A precision switches off
  // zero padding of integers: %08.3d of 42 is five spaces and 042. Exact halves go to the even
  // digit, so %.0f makes 0.5 into 0 and 2.5 into 2. Infinity is padded with spaces even under the
  // 0 flag. %hd keeps 16 bits, so 65535 prints as -1.
  struct Case {
    std::u16string got;
    const char* want;
  } cases[] = {
      {PrintfW(u"%s|%hs|%S|%ls|%ws", u"wide", "narrow", "upperS", u"ls", u"ws"), "wide|narrow|upperS|ls|ws"},
      {PrintfW(u"%c%hc%C%lc%wc", u'A', 'b', 'c', u'D', u'E'), "AbcDE"},
      {PrintfW(u"%I64d %I64u", INT64_MIN, UINT64_MAX), "-9223372036854775808 18446744073709551615"},
      {PrintfW(u"%lld %llx %I32d %zu", -5LL, 0xABCDEF0123ULL, -7, (size_t)42), "-5 abcdef0123 -7 42"},
      {PrintfW(u"%ld %lu %hd %hu %hhd", (LONG)-1, 0xFFFFFFFFu, 65535, 65537, 255), "-1 4294967295 -1 1 -1"},
      {PrintfW(u"%d %i %u", INT_MIN, 17, 3000000000u), "-2147483648 17 3000000000"},
      {PrintfW(u"[%*d] [%-*d] [%*d]", 5, 42, 5, 42, -4, 7), "[   42] [42   ] [7   ]"},
      {PrintfW(u"%-5s|%5s|%.2s|%-6.3s|", u"ab", u"ab", u"abcdef", u"abcdef"), "ab   |   ab|ab|abc   |"},
      {PrintfW(u"%#x %#X %#x %#o %o %x %X", 255, 255, 0, 8, 8, 0xDEADBEEFu, 0xDEADBEEFu),
       "0xff 0XFF 0 010 10 deadbeef DEADBEEF"},
      {PrintfW(u"%05d|%+d|% d|%-5d|%.5d|%.0d|%08.3d", -42, 5, 5, -3, 42, 0, 42), "-0042|+5| 5|-3   |00042||     042"},
      {PrintfW(u"%#08x|%08X", 255, 0xBEEF), "0x0000ff|0000BEEF"},
      {PrintfW(u"%.3f|%f|%10.4f|%-10.2f|%08.3f", 3.14159, 1.0, 3.14159265, 2.5, -3.14159),
       "3.142|1.000000|    3.1416|2.50      |-003.142"},
      {PrintfW(u"%.0f %.0f %.0f %.0f %#.0f", 0.5, 1.5, 2.5, 3.5, 3.0), "0 2 2 4 3."},
      {PrintfW(u"%e|%E|%.3e|%e|%.2e", 1.0, 12345.678, 1e300, 0.0, -1234.5), "1.000000e+00|1.234568E+04|1.000e+300|0.000000e+00|-1.23e+03"},
      {PrintfW(u"%g|%g|%g|%g|%G|%g|%g", 0.0001, 100000.0, 1e6, 1.5e-5, 1e-10, 123456789.0, 0.0), "0.0001|100000|1e+06|1.5e-05|1E-10|1.23457e+08|0"},
      {PrintfW(u"%#g|%.3g|%.10g|%g", 1.0, 3.14159, 1.0 / 3, 100.0), "1.00000|3.14|0.3333333333|100"},
      {PrintfW(u"%a|%A|%.2a|%a", 1.0, -2.5, 1.0 / 3, 0.0), "0x1.0000000000000p+0|-0X1.4000000000000P+1|0x1.55p-2|0x0.0000000000000p+0"},
      {PrintfW(u"%f|%f|%F|%5.1f|%e", HUGE_VAL, -HUGE_VAL, HUGE_VAL, -0.04, std::numeric_limits<double>::quiet_NaN()),
       "inf|-inf|INF| -0.0|nan"},
      {PrintfW(u"%f|%E|%08f", indefinite, indefinite, HUGE_VAL), "-nan(ind)|-NAN(IND)|     inf"},
      {PrintfW(u"%p|%p", (void*)0x1234, (void*)nullptr), "0000000000001234|0000000000000000"},
      {PrintfW(u"%s|%hs", (const char16_t*)nullptr, (const char*)nullptr), "(null)|(null)"},
      {PrintfW(u"100%% %5%"), "100% %"},
      {PrintfW(u"%hs|%C", "\xE9t\xE9", '\x80'), "\xC3\xA9t\xC3\xA9|\xE2\x82\xAC"},  // ANSI 1252: é, €
  };
  for (const Case& c : cases) EXPECT_EQ(PrintfU8(c.got), c.want);
}

TEST(TextPrintf, NarrowFunctionTakesTheOppositeWidths) {
  EXPECT_EQ(A("%s|%hs|%ls|%S|%ws", "plain", "h", u"wide", u"S", u"w"), "plain|h|wide|S|w");
  EXPECT_EQ(A("%c%hc%lc%C", 'a', 'b', u'c', u'd'), "abcd");
  EXPECT_EQ(A("%ls|%ls", u"\u00E9", u"\u0100"), "\xE9|?");  // to ANSI 1252; no mapping gives '?'
  // 0.125 is exact in binary, a true tie, and goes to the even digit: 0.12.
  EXPECT_EQ(A("%I64d|%.2f|%5s|", -1LL, 0.125, "x"), "-1|0.12|    x|");
}

TEST(TextPrintf, InvalidFormatsFail) {
  char16_t buf[32] = u"unchanged";
  int n = 0;
  EXPECT_EQ(_snwprintf(buf, 32, u"abc%n", &n), -1);  // %n is refused
  // n must stay 0: the refused %n may not write through its pointer.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(_snwprintf(buf, 32, u"%k"), -1);
  EXPECT_EQ(_snwprintf(buf, 32, u"abc%"), -1);
  EXPECT_EQ(_scwprintf(u"%y"), -1);
  EXPECT_EQ(StringCchPrintfW(buf, 32, u"x%n", &n), STRSAFE_E_INVALID_PARAMETER);
  // After a refused format the caller must find an empty string, not part of one.
  EXPECT_EQ(buf[0], 0);
  std::u16string out = u"keep";
  // A failed call may not append what it produced before the error, so out keeps its old text.
  EXPECT_EQ(qkplat::FormatWArray(out, u"%n", nullptr, 0), -1);
  EXPECT_EQ(PrintfU8(out), "keep");
}

TEST(TextPrintf, LegacyBoundedReturns) {
  char16_t buf[8];
  // Filling with # shows which characters a call wrote and where it stopped.
  auto reset = [&] {
    for (char16_t& c : buf) c = u'#';
  };
  reset();
  EXPECT_EQ(_snwprintf(buf, 5, u"%s", u"abcdefgh"), -1);  // cut: count characters, no terminator
  // Reads six characters by length, since there is no terminator: five written, then the untouched
  // #.
  EXPECT_EQ(PrintfU8(std::u16string(buf, 6)), "abcde#");
  reset();
  EXPECT_EQ(_snwprintf(buf, 5, u"abcde"), 5);  // exactly count: no terminator
  EXPECT_EQ(buf[5], u'#');
  reset();
  EXPECT_EQ(_snwprintf(buf, 5, u"%d", 123), 3);
  EXPECT_EQ(PrintfU8(buf), "123");
  // A null buffer with count 0 only measures: "key=12345" is 9. With a count above 0, as below, a
  // null buffer is an error.
  EXPECT_EQ(_snwprintf(nullptr, 0, u"%s=%d", u"key", 12345), 9);
  EXPECT_EQ(_scwprintf(u"%s=%d", u"key", 12345), 9);
  EXPECT_EQ(_snwprintf(nullptr, 4, u"abc"), -1);

  char nbuf[4];
  EXPECT_EQ(_snprintf(nbuf, 4, "%s", "abcdef"), -1);
  // The length is explicit because the cut text fills nbuf and has no terminator.
  EXPECT_EQ(std::string(nbuf, 4), "abcd");
  EXPECT_EQ(_scprintf("%05.1f", 2.25), 5);
}

TEST(TextPrintf, SecureFormsAlwaysTerminate) {
  char16_t buf[8];
  // _TRUNCATE keeps what fits beside the terminator, three of four characters here, and reports
  // the cut with -1.
  EXPECT_EQ(_snwprintf_s(buf, 4, _TRUNCATE, u"abcdef"), -1);
  EXPECT_EQ(PrintfU8(buf), "abc");
  EXPECT_EQ(_snwprintf_s(buf, 8, _TRUNCATE, u"abc"), 3);
  EXPECT_EQ(_snwprintf_s(buf, 8, 2, u"abcdef"), -1);  // count cuts, room is there
  EXPECT_EQ(PrintfU8(buf), "ab");
  EXPECT_EQ(_snwprintf_s(buf, 4, 6, u"abcdef"), -1);  // neither fits: emptied
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(swprintf_s(buf, 8, u"%d-%d", 12, 34), 5);
  EXPECT_EQ(PrintfU8(buf), "12-34");
  // swprintf_s has no truncating mode, so text that does not fit leaves an empty string.
  EXPECT_EQ(swprintf_s(buf, 4, u"abcdef"), -1);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(swprintf_s(nullptr, 4, u"x"), -1);
}

TEST(TextPrintf, StringCchStatuses) {
  char16_t buf[16];
  // The size includes the terminator: 6 leaves room for five characters, and the cut text is still
  // stored along with the error.
  EXPECT_EQ(StringCchPrintfW(buf, 6, u"%s", u"abcdefgh"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(PrintfU8(buf), "abcde");
  EXPECT_EQ(StringCchPrintfW(buf, 6, u"%d", 12345), S_OK);
  EXPECT_EQ(PrintfU8(buf), "12345");
  EXPECT_EQ(StringCchPrintfW(buf, 0, u"x"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(StringCchPrintfW(nullptr, 6, u"x"), STRSAFE_E_INVALID_PARAMETER);
  // The cast comes first because STRSAFE_MAX_CCH is INT_MAX and adding 1 as an int would overflow.
  EXPECT_EQ(StringCchPrintfW(buf, (size_t)STRSAFE_MAX_CCH + 1, u"x"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(StringCbPrintfW(buf, 8, u"%s", u"abcdef"), STRSAFE_E_INSUFFICIENT_BUFFER);  // 4 characters
  EXPECT_EQ(PrintfU8(buf), "abc");

  EXPECT_EQ(StringCchCopyW(buf, 4, u"abcdef"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(PrintfU8(buf), "abc");
  EXPECT_EQ(StringCchCopyW(buf, 16, u"abc"), S_OK);
  // The limit is that of the whole buffer, not of the added part: "abc" has room for two more
  // characters beside the terminator.
  EXPECT_EQ(StringCchCatW(buf, 6, u"defg"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(PrintfU8(buf), "abcde");
  EXPECT_EQ(StringCchCatW(buf, 16, u"fg"), S_OK);
  EXPECT_EQ(PrintfU8(buf), "abcdefg");
  EXPECT_EQ(StringCchCatW(buf, 3, u"x"), STRSAFE_E_INVALID_PARAMETER);  // not terminated within 3
  EXPECT_EQ(PrintfU8(buf), "abcdefg");

  // 99 is no possible result here, so both the success and the later reset to 0 must be real
  // writes.
  size_t len = 99;
  EXPECT_EQ(StringCchLengthW(buf, 16, &len), S_OK);
  EXPECT_EQ(len, 7u);
  // Seven characters need a limit of 8, as the terminator has to lie within it.
  EXPECT_EQ(StringCchLengthW(buf, 7, &len), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(StringCchLengthW(nullptr, 7, &len), STRSAFE_E_INVALID_PARAMETER);
}

TEST(TextPrintf, WsprintfHasNoFloatsAndA1024Limit) {
  char16_t buf[1100];
  EXPECT_EQ(wsprintfW(buf, u"%s|%d|%f|%hs|%x", u"w", 7, "n", 255), 10);
  EXPECT_EQ(PrintfU8(buf), "w|7|f|n|ff");  // %f is written as it stands and takes no argument
  std::u16string longText(2000, u'x');
  // The 1024 characters include the terminator, so 1023 remain. The buffer is larger, which shows
  // that the limit is wsprintfW's own.
  EXPECT_EQ(wsprintfW(buf, u"%s", longText.c_str()), 1023);
  EXPECT_EQ(buf[1023], 0);
  char nbuf[64];
  EXPECT_EQ(wsprintfA(nbuf, "%s=%ls", "a", u"b"), 3);
  EXPECT_EQ(std::string(nbuf), "a=b");
}

TEST(TextPrintf, EngineAppendsAndHandlesHugeOutput) {
  std::u16string out = u">";
  // Each argument takes one 64-bit slot, and a double travels as its bit pattern.
  uint64_t args[] = {u'x', 3, std::bit_cast<uint64_t>(1.5)};
  // The result counts only the new text: "x3 1.5" is 6, although out now holds 7 characters.
  EXPECT_EQ(qkplat::FormatWArray(out, u"%c%d %.1f", args, 3), 6);
  EXPECT_EQ(PrintfU8(out), ">x3 1.5");
  // Missing array slots read as zero.
  EXPECT_EQ(qkplat::FormatWArray(out, u"%d", args, 0), 1);
  // Widths and precisions beyond the buffer are counted, not stored.
  std::u16string cut;
  uint64_t wide[] = {1000000, 5};
  // The last argument caps what is stored. The result is still the full length, from the width
  // 1000000 in the first slot.
  EXPECT_EQ(qkplat::FormatWArray(cut, u"%*d", wide, 2, 10), 1000000);
  EXPECT_EQ(cut.size(), 10u);
  char16_t buf[4];
  EXPECT_EQ(_snwprintf(buf, 4, u"%100000d", 1), -1);
  // One digit, the point and 2000 decimals.
  EXPECT_EQ(_scwprintf(u"%.2000f", 1.0), 2002);
  // The first field alone reaches INT_MAX, so one more digit makes the length impossible to return
  // as an int.
  EXPECT_EQ(_scwprintf(u"%2147483647d%d", 1, 2), -1);  // more than INT_MAX characters
}
