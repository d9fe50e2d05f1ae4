// The locale record and the number texts in English, German and Swedish (whose minus sign is
// not "-").
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "base/qklocale.h"
#include "test_text.h"

namespace {

std::string LocU8(const std::u16string& s) { return qktest::Utf16ToUtf8(s); }

// Runs each TEST_P once per locale in the instantiation list. The locale is in force before a test
// body starts, so bodies may format text at once, even inside table initialisers.
class LocaleTest : public ::testing::TestWithParam<LCID> {
 protected:
  void SetUp() override { UseLocale(GetParam()); }
  void TearDown() override { UseLocale(0); }  // the record is cached: fill it again
  // The order matters: the fill takes its values from the user locale set just before it. Without
  // the second call the formatters would go on using the separators of the earlier locale.
  static void UseLocale(LCID lcid) {
    QkPlat_SetUserLocale(lcid);
    qk::FillInternationals();
  }
  // Any LCID but 1031 counts as English here, so a third locale in the instantiation would be
  // compared with the English column.
  bool German() const { return GetParam() == 1031; }
};

// In each case the text for English, then for German.
struct TextCase {
  // Holds the finished text, not a call: the formatter has already run when the table is built,
  // under the locale that SetUp chose.
  std::u16string got;
  const char* english;
  const char* german;
};

// A mismatch doesn't stop the loop, so one run reports each wrong row by its index in the table.
void Check(const TextCase* cases, size_t n, bool german) {
  for (size_t i = 0; i < n; ++i)
    EXPECT_EQ(LocU8(cases[i].got), german ? cases[i].german : cases[i].english) << "case " << i;
}

// Gives f a buffer of 64 characters and no size, so f must stay within it and end its text with a
// zero. The longest text expected in these tables, the saturated double, takes 37 characters plus
// the zero.
template <class F>
std::u16string LocText(F f) {
  WCHAR buf[64];
  // Every character becomes 0xCCCC, which is not zero, so the returned text ends only where f
  // itself wrote a terminator. A zeroed buffer would hide a missing one.
  std::memset(buf, 0xCC, sizeof buf);
  f(buf);
  return buf;
}

}  // namespace

TEST_P(LocaleTest, RecordHoldsLocaleAndFixedSeparators) {
  const tQKINTERNATIONALS& r = qk::Internationals();
  EXPECT_EQ(r.cbSize, 796u);
  // 1031 is hexadecimal 0407 and 1033 is 0409; those digits are then read in base ten, giving 407
  // and 409 rather than the LCID.
  EXPECT_EQ(r.langId, German() ? 407 : 409);  // "0407" read as a decimal number
  EXPECT_EQ(LocU8(r.szMinus), "-");
  EXPECT_EQ(r.grouping, 3);
  EXPECT_EQ(LocU8(r.szLang3), "");
  EXPECT_EQ(r.reserved, 0u);
  // Grouped numbers could not be read back if both separators were the same, so the two must
  // differ in each locale.
  EXPECT_NE(qkwcscmp(r.szDecimal, r.szThousand), 0);

  struct Item {
    UINT item;
    const char* english;
    const char* german;
  } texts[] = {
      {QKINAT_DECIMAL, ".", ","},        {QKINAT_TIME, ":", ":"},           {QKINAT_TIMECODE_WHOLE, ":", ":"},
      {QKINAT_TIMECODE_NONDROP, ".", "."}, {QKINAT_TIMECODE_DROP, ",", ","}, {QKINAT_MEASUREBEAT, ".", "."},
      {QKINAT_BEATTICK, ".", "."},       {QKINAT_ENGLISHLANGUAGE, "English", "German"},
  };
  // Of these items only the decimal separator and the language name follow the locale; the time,
  // timecode and beat separators stay fixed. For a text item the return value is its length
  // without the terminator.
  for (const Item& t : texts) {
    WCHAR buf[64];
    DWORD n = QkGetInat(t.item, buf);
    EXPECT_EQ(LocU8(buf), German() ? t.german : t.english) << t.item;
    EXPECT_EQ(n, qkwcslen(buf)) << t.item;
  }
  // Numeric items come back as the return value itself, and no buffer is needed for them.
  EXPECT_EQ(QkGetInat(QKINAT_SYSTEMLCID), GetSystemDefaultLCID());
  EXPECT_EQ(QkGetInat(QKINAT_LANGID), German() ? 407u : 409u);
  EXPECT_EQ(QkGetInat(QKINAT_COUNTRY), German() ? 49u : 1u);
}

TEST_P(LocaleTest, InatItemsOutsideTheListAndCutCopies) {
  WCHAR buf[64] = u"xyz";
  // These numbers lie outside the known items, some of them in gaps between valid ones. The first
  // character is set to x before each call, so finding zero there proves that the call wrote an
  // empty text and did not just return 0.
  for (UINT item : {5u, 23u, 25u, 99u, 103u, 119u, 122u, 1000u}) {
    buf[0] = u'x';
    EXPECT_EQ(QkGetInat(item, buf), 0u) << item;
    EXPECT_EQ(buf[0], 0) << item;
    buf[0] = u'x';
    EXPECT_EQ(QkGetInatN(item, buf, 64), 0u) << item;
    EXPECT_EQ(buf[0], 0) << item;
  }
  // Filled to the last element without a terminator, so the checks below pass only if the bounded
  // copy writes its own zero within the four characters.
  WCHAR small[4] = {u'a', u'b', u'c', u'd'};
  // A cut copy is no failure here: three characters and the zero fit, and the result is the 3
  // copied. The bounded number texts mostly return 0 when cut.
  EXPECT_EQ(QkGetInatN(QKINAT_ENGLISHLANGUAGE, small, 4), 3u);
  EXPECT_EQ(LocU8(small), German() ? "Ger" : "Eng");
  EXPECT_EQ(QkGetInatN(QKINAT_ENGLISHLANGUAGE, small, 0), 0u);
  // The size limits only texts; a numeric item still returns its full value.
  EXPECT_EQ(QkGetInatN(QKINAT_LANGID, small, 4), German() ? 407u : 409u);
  EXPECT_EQ(QkGetInatN(QKINAT_TIMECODE_DROP, small, 4), 1u);
  EXPECT_EQ(LocU8(small), ",");
}

TEST_P(LocaleTest, IntegerTexts) {
  // The extreme values guard the sign handling: the magnitude of INT_MIN, 2147483648, does not fit
  // in an int, so plain negation would overflow. INT64_MIN has the same problem in 64 bits.
  const TextCase cases[] = {
      {LocText([](LPWSTR b) { QkLongToText(INT_MIN, b, FALSE); }), "-2147483648", "-2147483648"},
      {LocText([](LPWSTR b) { QkLongToText(INT_MIN, b, TRUE); }), "-2,147,483,648", "-2.147.483.648"},
      {LocText([](LPWSTR b) { QkLongToText(0, b, TRUE); }), "0", "0"},
      {LocText([](LPWSTR b) { QkLongToText(999, b, TRUE); }), "999", "999"},
      {LocText([](LPWSTR b) { QkDWordToText(4294967295u, b, TRUE); }), "4,294,967,295", "4.294.967.295"},
      {LocText([](LPWSTR b) { QkDWordLongToText(UINT64_MAX, b, TRUE); }), "18,446,744,073,709,551,615",
       "18.446.744.073.709.551.615"},
      {LocText([](LPWSTR b) { QkLongLongToText(INT64_MIN, b, FALSE); }), "-9223372036854775808",
       "-9223372036854775808"},
      {LocText([](LPWSTR b) { QkLongLongToText(-1234567, b, TRUE); }), "-1,234,567", "-1.234.567"},
  };
  Check(cases, std::size(cases), German());
  WCHAR buf[64];
  // Ten digits, three separators and the sign make 14; the terminator is not counted.
  EXPECT_EQ(QkLongToText(INT_MIN, buf, TRUE), 14);
  EXPECT_EQ(QkLongToText(0, buf, FALSE), 1);
}

TEST_P(LocaleTest, DoubleTexts) {
  // Rounding here is not that of printf: -1.25 to one place gives -1.3, where half-to-even would
  // give -1.2, yet 0.125 gives 0.12. 2.675 gives 2.67 because the nearest double lies just below
  // it. A value that rounds to zero loses its sign, and a request for 12 decimals yields nine.
  // Without grouping the decimal point stays "." even in German.
  const TextCase cases[] = {
      {LocText([](LPWSTR b) { QkDoubleToText(b, -0.004, 2, FALSE); }), "0.00", "0.00"},
      {LocText([](LPWSTR b) { QkDoubleToText(b, 2.675, 2, FALSE); }), "2.67", "2.67"},
      {LocText([](LPWSTR b) { QkDoubleToText(b, 0.125, 2, FALSE); }), "0.12", "0.12"},
      {LocText([](LPWSTR b) { QkDoubleToText(b, 1.5, 0, FALSE); }), "2", "2"},
      {LocText([](LPWSTR b) { QkDoubleToText(b, -1.25, 1, FALSE); }), "-1.3", "-1.3"},
      {LocText([](LPWSTR b) { QkDoubleToText(b, 0.05, 2, FALSE); }), "0.05", "0.05"},
      {LocText([](LPWSTR b) { QkDoubleToText(b, 1.0 / 3, 12, FALSE); }), "0.333333333", "0.333333333"},
      {LocText([](LPWSTR b) { QkDoubleToText(b, -1234567.891, 2, TRUE); }), "-1,234,567.89", "-1.234.567,89"},
      {LocText([](LPWSTR b) { QkDoubleToText(b, 9.99e18, 0, FALSE); }), "9990000000000000000", "9990000000000000000"},
      // Beyond the 64-bit range the magnitude saturates, so the 64-character buffer holds it.
      {LocText([](LPWSTR b) { QkDoubleToText(b, -1e300, 9, TRUE); }), "-18,446,744,073,709,551,615.000000000",
       "-18.446.744.073.709.551.615,000000000"},
  };
  Check(cases, std::size(cases), German());
}

TEST_P(LocaleTest, BoundedNumberTextsCutAsSpecified) {
  WCHAR buf[16];
  struct Case {
    int result;
    std::u16string text;
    int wantResult;
    const char* want;
  };
  // Fills the shared buffer with # and a final zero, so a call that writes nothing shows up as
  // fifteen # characters. The text is copied into the Case before the next run overwrites the
  // buffer.
  auto run = [&](auto f) {
    std::fill(std::begin(buf), std::end(buf), u'#');
    buf[15] = 0;
    int r = f();
    return Case{r, buf, 0, nullptr};
  };
  Case cases[] = {
      run([&] { return QkLongToTextN(-12345, buf, 7, FALSE); }),
      run([&] { return QkLongToTextN(-12345, buf, 6, FALSE); }),
      run([&] { return QkLongToTextN(5, buf, 1, FALSE); }),
      run([&] { return QkDWordToTextN(123456, buf, 4, FALSE); }),
      run([&] { return QkDWordLongToTextN(123456, buf, 4, FALSE); }),
      run([&] { return QkDWordLongToTextN(5, buf, 1, FALSE); }),
      run([&] { return QkLongLongToTextN(-1234567, buf, 11, TRUE); }),
      run([&] { return QkLongLongToTextN(-1234567, buf, 6, TRUE); }),
      run([&] { return QkDoubleToTextN(buf, 5, 3.14159, 3, FALSE); }),
  };
  // Paired with cases by index, so both lists must keep the same order and length. The size
  // includes the terminator: "-12345" needs 7, and with 6 it is cut to "-1234" and returns 0. The
  // functions differ on purpose of the table: at size 1 the long version leaves the buffer alone
  // while the 64-bit unsigned one writes an empty text, and the latter returns 3, not 0, for the
  // cut "123".
  const std::pair<int, const char*> want[] = {
      {6, "-12345"}, {0, "-1234"}, {0, "###############"}, {0, "123"}, {3, "123"}, {0, ""},
      {10, German() ? "-1.234.567" : "-1,234,567"}, {0, German() ? "-1.23" : "-1,23"}, {4, "3.14"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].result, want[i].first) << "case " << i;
    EXPECT_EQ(LocU8(cases[i].text), want[i].second) << "case " << i;
  }
}

TEST_P(LocaleTest, LocaleFormattersKeepLeadingText) {
  // Only the digits at the end are grouped; text, blanks and sign before them stay, and so do
  // leading zeros. The decimal version swaps the separator without grouping and puts a 0 before
  // ".5". A decimal count of 3 pads 1234.5 to three places.
  const TextCase cases[] = {
      {LocText([](LPWSTR b) { QkFormatNumber(u"0", b, 64); }), "0", "0"},
      {LocText([](LPWSTR b) { QkFormatNumber(u"007", b, 64); }), "007", "007"},
      {LocText([](LPWSTR b) { QkFormatNumber(u"abc1234", b, 64); }), "abc1,234", "abc1.234"},
      {LocText([](LPWSTR b) { QkFormatNumber(u"  -1234567", b, 64); }), "  -1,234,567", "  -1.234.567"},
      {LocText([](LPWSTR b) { QkFormatDecimalNumber(u"1234567.125", b, 64); }), "1234567.125", "1234567,125"},
      {LocText([](LPWSTR b) { QkFormatDecimalNumber(u".5", b, 64); }), "0.5", "0,5"},
      {LocText([](LPWSTR b) { QkFormatGroupDecimalNumber(u"1234.5", b, 64, QK_DECIMALS_AS_GIVEN); }), "1,234.5",
       "1.234,5"},
      {LocText([](LPWSTR b) { QkFormatGroupDecimalNumber(u"1234", b, 64, 0xFFFFFFFEu); }), "1,234", "1.234"},
      {LocText([](LPWSTR b) { QkFormatGroupDecimalNumber(u"1234.5", b, 64, 3); }), "1,234.500", "1.234,500"},
      {LocText([](LPWSTR b) { QkFormatGroupDecimalNumber(u"-0.004", b, 64, 2); }), "0.00", "0,00"},
  };
  Check(cases, std::size(cases), German());
  WCHAR buf[64];
  EXPECT_EQ(QkFormatNumber(u"abc1234", buf, 64), 8);
  EXPECT_EQ(QkFormatNumber(u"007", buf, 64), 3);
  EXPECT_EQ(QkFormatNumber(u"0", buf, 64), 1);
}

TEST_P(LocaleTest, LocaleFormattersReportFailureWithZero) {
  WCHAR buf[8];
  // The number does not fit: cut, 0.
  EXPECT_EQ(QkFormatNumber(u"x1234567", buf, 8), 0);
  // "x1,234,567" needs ten characters and the buffer holds seven plus the zero, so the cut may end
  // on a separator.
  EXPECT_EQ(LocU8(buf), German() ? "x1.234." : "x1,234,");
  // No plain number: copied as it stands, 0.
  EXPECT_EQ(QkFormatNumber(u"1,234", buf, 8), 0);
  EXPECT_EQ(LocU8(buf), "1,234");
  // Letters after the digits make it no number, unlike letters before them; the copy is still cut
  // to the size and terminated.
  EXPECT_EQ(QkFormatNumber(u"12abc", buf, 4), 0);
  EXPECT_EQ(LocU8(buf), "12a");
  // Leading text alone is copied as far as it fits.
  EXPECT_EQ(QkFormatNumber(u"abcdefghij", buf, 8), 7);
  EXPECT_EQ(LocU8(buf), "abcdefg");
  // A null source still leaves an empty text in the buffer.
  EXPECT_EQ(QkFormatNumber(nullptr, buf, 8), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(QkFormatNumber(u"1", buf, 0), 0);
  EXPECT_EQ(QkFormatNumber(u"1", nullptr, 8), 0);
}

// The name function calls everything but 1033 "German", and test names must be unique, so a
// further locale needs its own name here.
INSTANTIATE_TEST_SUITE_P(EnglishAndGerman, LocaleTest, ::testing::Values(1033u, 1031u),
                         [](const auto& info) { return info.param == 1033u ? "English" : "German"; });

// Swedish writes negative numbers with U+2212; the library's texts still begin with "-".
// Leaves the user locale and the cached record as it found them, even when a check fails.
class LocaleSign : public ::testing::Test {
 protected:
  void TearDown() override {
    QkPlat_SetUserLocale(0);
    qk::FillInternationals();
  }
};

TEST_F(LocaleSign, NegativeNumbersBeginWithHyphenMinus) {
  QkPlat_SetUserLocale(1053);
  qk::FillInternationals();
  const tQKINTERNATIONALS& r = qk::Internationals();
  // Stops the test if the record lacks U+2212, since the checks below would then prove nothing
  // about the sign.
  ASSERT_EQ(LocU8(r.szNegativeSign), "\u2212");
  WCHAR buf[64];
  QkLongToText(-1234567, buf, TRUE);
  // Swedish groups digits with a no-break space, U+00A0.
  EXPECT_EQ(LocU8(buf), "-1\u00a0234\u00a0567");
  QkDoubleToText(buf, -1234.5, 2, TRUE);
  EXPECT_EQ(LocU8(buf), "-1\u00a0234,50");
  EXPECT_EQ(QkFormatNumber(u"ab-12", buf, 64), 5);
  EXPECT_EQ(LocU8(buf), "ab-12");
}
