/*
 * Checks the readers that turn text into numbers and colours, and the writers that turn colours,
 * levels, four-character codes and names back into text. Most tests walk a table of inputs and
 * expected results, printing the failing input as UTF-8. Number parsing depends on process-wide
 * separators, so the shared fixture sets a locale before each test and resets it afterwards.
 * Buffer tests also pin down returned lengths and where a short buffer cuts the text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/qkconvert.h"
#include "base/qkformat.h"
#include "base/qklocale.h"
#include "test_text.h"

namespace {

// A null pointer becomes "(null)", so a missing result shows up as a failed comparison instead of
// building a string from null.
std::string U8(LPCWSTR s) { return s ? qktest::Utf16ToUtf8(std::u16string(s)) : std::string("(null)"); }

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The locale has to be set before FillInternationals; a test that changes it must call both
    // again in this order.
    QkPlat_SetUserLocale(1033);
    qk::FillInternationals();
  }
  void TearDown() override {
    QkPlat_SetUserLocale(0);
    qk::FillInternationals();
  }
};

TEST_F(ConvertTest, NumberReaders) {
  LPWSTR end = nullptr;
  LPCWSTR text = u" 1,234 kHz";
  EXPECT_EQ(QkTextToDWordToken(text, &end), 1234u);
  // One leading space plus the five characters of "1,234" are consumed, so the end pointer stops
  // at the space before the unit.
  EXPECT_EQ(end, text + 6);
  EXPECT_EQ(QkTextToDWordToken(u"-12", nullptr), 0u);
  EXPECT_EQ(QkTextToDWordToken(u".5", nullptr), 0u);
  EXPECT_EQ(QkTextToDWordToken(u"4294967297", nullptr), 1u);  // wraps
  EXPECT_EQ(QkTextToLongToken(u"-1,000x", &end), -1000);
  EXPECT_EQ(*end, u'x');
  EXPECT_EQ(QkTextToLongToken(u"99999999999", nullptr), 2147483647);  // saturates
  EXPECT_EQ(QkTextToLongLongToken(u"-9,000,000,000", nullptr), -9000000000LL);
  EXPECT_EQ(QkTextToDWordLongToken(u"12345678901", nullptr), 12345678901ULL);
  EXPECT_DOUBLE_EQ(QkTextToDoubleToken(u"1,234.5", nullptr, TRUE), 1234.5);
  EXPECT_DOUBLE_EQ(QkTextToDoubleToken(u"-0.25s", &end, FALSE), -0.25);
  EXPECT_EQ(*end, u's');

  // Prefix case and a leading space don't matter. Nine digits overflow 32 bits, and the low eight
  // remain: 0x123456789 becomes 0x23456789.
  const struct {
    const char16_t* text;
    DWORD value;
    WCHAR stop;
  } hex[] = {{u"0XfF", 255, 0}, {u" 0x1g", 1, u'g'}, {u"DEADbeef", 0xDEADBEEF, 0}, {u"123456789", 0x23456789, 0}};
  for (const auto& c : hex) {
    EXPECT_EQ(QkHexToDWordToken(c.text, &end), c.value) << U8(c.text);
    EXPECT_EQ(*end, c.stop);
  }
  EXPECT_EQ(QkHexToDWordLongToken(u"123456789", nullptr), 0x123456789ULL);

  // The arguments after the text are default 7, minimum 0 and maximum 10. Text without a number
  // gives the default, and so does a zero with letters behind it, but an empty text gives 0.
  // Numbers outside the range are clamped: 25 becomes 10.
  const struct {
    const char16_t* text;
    LONG value;
  } ex[] = {{u"abc", 7}, {u"0abc", 7}, {u"0 ", 0}, {u"25", 10}, {u"-3", 0}, {u"", 0}, {u"4x", 4}};
  for (const auto& c : ex) EXPECT_EQ(QkTextToLongTokenEx(c.text, 7, 0, 10, nullptr), c.value) << U8(c.text);
  EXPECT_EQ(QkTextToDWordTokenEx(u"9", 1, 10, 20, nullptr), 10u);
  EXPECT_EQ(QkHexToDWordTokenEx(u"zz", 5, 0, 100, nullptr), 5u);
  EXPECT_DOUBLE_EQ(QkTextToDoubleTokenEx(u"x", 1.5, 0, 2, nullptr, TRUE), 1.5);
  EXPECT_EQ(QkTextToLongLongTokenEx(u"-50", 0, -10, 10, nullptr), -10);
}

TEST_F(ConvertTest, GermanSeparators) {
  QkPlat_SetUserLocale(1031);
  qk::FillInternationals();
  EXPECT_EQ(QkTextToDWordToken(u"1.234,5", nullptr), 1234u);
  EXPECT_DOUBLE_EQ(QkTextToDoubleToken(u"1.234,5", nullptr, TRUE), 1234.5);
  // FALSE reads comma as grouping and point as decimal even under the German locale; TRUE follows
  // the locale.
  EXPECT_DOUBLE_EQ(QkTextToDoubleToken(u"1,234.5", nullptr, FALSE), 1234.5);
}

TEST_F(ConvertTest, Colours) {
  // A COLORREF keeps red in the lowest byte, so #102030 turns into 0x302010, while a 0x number is
  // taken as it stands. Unrecognised words give 0, not QK_COLOR_NONE.
  const struct {
    const char16_t* text;
    COLORREF color;
  } in[] = {{u"RGB( 255, 0 ,16 )", 0x1000FF}, {u"#102030", 0x302010}, {u"RGB(256,0,0)", QK_COLOR_NONE},
            {u"0x00FF00", 0x00FF00},          {u"rgb(1,2", QK_COLOR_NONE}, {u"#", QK_COLOR_NONE},
            {u"#1000000", QK_COLOR_NONE},     {u"255", 255},          {u"nothing", 0}};
  for (const auto& c : in) EXPECT_EQ(QkTextToColorref(c.text), c.color) << U8(c.text);
  LPWSTR end = nullptr;
  LPCWSTR t = u"RGB(1,2,3) rest";
  EXPECT_EQ(QkTextToColorrefToken(t, &end), 0x030201u);
  EXPECT_EQ(end, t + 10);

  // Form 0 falls back to hexadecimal when the top byte is set, because RGB() has no place for it.
  const struct {
    COLORREF color;
    int form;
    const char* text;
  } out[] = {{0x1000FF, 1, "#ff0010"}, {0x1000FF, 0, "RGB(255,0,16)"}, {0x01000000, 0, "0x01000000"},
             {0x1000FF, 2, "0x001000ff"}, {0, 2, "0x00000000"}, {0, 7, "0x00000000"}};
  for (const auto& c : out) {
    WCHAR buf[32];
    EXPECT_EQ(QkColorrefToText(buf, 32, c.color, c.form), (int)strlen(c.text));
    EXPECT_EQ(U8(buf), c.text);
  }
  WCHAR small[5];
  UINT n = 99;
  EXPECT_EQ(QkColorrefToTextEx(small, 5, &n, 0, 2), QK_E_BUFFERTOOSMALL);
  // The full text needs ten characters; the count reports the four that fit beside the terminator.
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(QkColorrefToTextEx(nullptr, 5, &n, 0, 2), QK_E_BUFFERTOOSMALL);
}

TEST_F(ConvertTest, TextsAndCleanUp) {
  WCHAR buf[300];
  QkFourCCToString(0x46464952, buf);
  EXPECT_EQ(U8(buf), "RIFF");
  // From the lowest byte up these are 0x41, 0x01, 0x20 and 0x00: unprintable bytes become dots,
  // the space stays.
  QkFourCCToString(0x00200141, buf);
  EXPECT_EQ(U8(buf), "A. .");

  EXPECT_EQ(U8(QkGetdBStringFixed(-125, 1, -960, TRUE)), "-12.5 dB");
  // A level at the floor of -960 prints as "-Inf.".
  EXPECT_EQ(U8(QkGetdBStringFixed(-960, 1, -960, TRUE)), "-Inf.");
  EXPECT_EQ(U8(QkGetdBStringFixed(-125, 0, 0, FALSE)), "-125");
  EXPECT_EQ(U8(QkGetdBStringFloat(-3.25f, 2, -96.0f, TRUE)), "-3.25 dB");
  // Without decimals the level is truncated to a 32-bit number: levels beyond it end at its ends.
  EXPECT_EQ(U8(QkGetdBStringFloat(-3.75f, 0, 0.0f, FALSE)), "-3");
  EXPECT_EQ(U8(QkGetdBStringFloat(INFINITY, 0, 0.0f, FALSE)), "2,147,483,647");
  EXPECT_EQ(U8(QkGetdBStringFloat(3e9f, 0, 0.0f, FALSE)), "2,147,483,647");
  EXPECT_EQ(U8(QkGetdBStringFloat(-INFINITY, 0, 0.0f, FALSE)), "-2,147,483,648");
  EXPECT_EQ(U8(QkGetdBStringFloat(NAN, 0, 0.0f, FALSE)), "0");
  // Twenty decimals are requested, but nine are used.
  EXPECT_EQ(U8(QkGetLabeledStringFixed(12345678, 20, 0, u" a long label text")), "0.012345678 a long labe");  // 23 characters and the terminator

  EXPECT_EQ(QkFixNameForMenu(buf, u"Rock & Roll", 300), 12);
  EXPECT_EQ(U8(buf), "Rock && Roll");
  EXPECT_EQ(QkFixNameForMenu(buf, u"A&B", 3), 2);
  EXPECT_EQ(U8(buf), "A&");
  EXPECT_EQ(QkPrepareName(u"   ", buf, 300), nullptr);
  EXPECT_EQ(QkPrepareName(nullptr, buf, 300), nullptr);
  EXPECT_EQ(QkPrepareName(u"  name  ", buf, 300), buf);
  EXPECT_EQ(U8(buf), "name");
  qkwcscpy(buf, u" \t trim me \n");
  EXPECT_EQ(QkStripWhiteSpace(buf), 7);
  EXPECT_EQ(U8(buf), "trim me");
  // The result is the text's length, not the number of replacements, which would be 1.
  EXPECT_EQ(QkStringReplaceChars(buf, u' ', u'_'), 7);
  EXPECT_EQ(U8(buf), "trim_me");
}

TEST_F(ConvertTest, StereoNames) {
  // A number or L/R pair is split with the text around it kept on both sides. Other slashes, as in
  // "S/PDIF", get " - Left" and " - Right" appended. A name with no slash or pair returns 0.
  const struct {
    const char16_t* name;
    int result;
    const char* left;
    const char* right;
  } cases[] = {
      {u"Input 1/2", 1, "Input 1", "Input 2"},
      {u"Ch 3-4", 1, "Ch 3", "Ch 4"},
      {u"Out 3/4 Main", 1, "Out 3 Main", "Out 4 Main"},
      {u"1/2/3/4", 1, "1", "2"},
      {u"S/PDIF", 1, "S/PDIF - Left", "S/PDIF - Right"},
      {u"S/PDIF L/R", 1, "S/PDIF L", "S/PDIF R"},
      {u"Out L/R Main", 1, "Out L Main", "Out R Main"},
      {u"Mic L/Mic R", 1, "Mic L", "Mic R"},
      {u"Main Left", 0, "", ""},
      {u"A/B/C", 1, "A/B/C - Left", "A/B/C - Right"},
  };
  for (const auto& c : cases) {
    WCHAR l[64] = u"", r[64] = u"";
    EXPECT_EQ(QkChannelizeStereoName(c.name, l, 64, r, 64), c.result) << U8(c.name);
    EXPECT_EQ(U8(l), c.left) << U8(c.name);
    EXPECT_EQ(U8(r), c.right) << U8(c.name);
  }
  WCHAR r[6];
  // One side may be left out with a null buffer; the other is still written, cut here to five
  // characters.
  EXPECT_EQ(QkChannelizeStereoName(u"Input 1/2", nullptr, 0, r, 6), 1);
  EXPECT_EQ(U8(r), "Input");
}

}  // namespace
