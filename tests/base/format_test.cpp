// The $-formatter: C conversions after "%" and "$", tokens, literal numbers, separators, the
// bounded form's statuses, and the work-buffer limits; in English and German.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

#include "base/qkformat.h"
#include "base/qklocale.h"
#include "test_text.h"

namespace {

std::string FmtU8(const std::u16string& s) { return qktest::Utf16ToUtf8(s); }

struct Bounded {
  HRESULT hr;
  std::string text;
  UINT length;
};

// The bounded form into a heap buffer of exactly the given size, so that a write past it shows.
Bounded VB(UINT size, const char16_t* fmt, va_list ap) {
  std::vector<WCHAR> buf(size ? size : 1, u'#');
  UINT len = 12345;
  HRESULT hr = QkNVPrintF(buf.data(), size, &len, fmt, ap);
  return {hr, FmtU8(buf.data()), len};
}

Bounded B(UINT size, const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Bounded r = VB(size, fmt, ap);
  va_end(ap);
  return r;
}

// Both forms with ample room: they must agree; the unbounded form's text is returned.
std::string F(const char16_t* fmt, ...) {
  std::vector<WCHAR> buf(4096, u'#');
  va_list ap, ap2;
  va_start(ap, fmt);
  va_copy(ap2, ap);
  int n = QkVPrintF(buf.data(), fmt, ap);
  Bounded b = VB(4096, fmt, ap2);
  va_end(ap2);
  va_end(ap);
  std::string text = FmtU8(buf.data());
  EXPECT_EQ((size_t)n, qkwcslen(buf.data())) << text;
  EXPECT_EQ(b.text, text);
  EXPECT_EQ(b.length, (UINT)n) << text;
  EXPECT_EQ(b.hr, S_OK) << text;
  return text;
}

class FormatTest : public ::testing::TestWithParam<LCID> {
 protected:
  void SetUp() override {
    QkPlat_SetUserLocale(GetParam());
    ASSERT_EQ(QkPrintF_InitTokens(), S_OK);
    qk::RefillInternationals();
  }
  void TearDown() override {
    QkPrintF_FreeTokens();
    QkPlat_SetUserLocale(0);
  }
  const char* L(const char* english, const char* german) const { return GetParam() == 1031 ? german : english; }
};

}  // namespace

TEST_P(FormatTest, LiteralsAndEscapes) {
  EXPECT_EQ(F(u"100$%"), "100%");
  EXPECT_EQ(F(u"cost: $$5"), "cost: $5");
  EXPECT_EQ(F(u"50%% off"), "50% off");
  EXPECT_EQ(F(u"ends in $"), "ends in %");
  EXPECT_EQ(F(u"ends in %"), "ends in %");
  EXPECT_EQ(F(u""), "");
  // An unterminated conversion is written as it stands, introduced by "%".
  EXPECT_EQ(F(u"a $5.2 b"), "a %5.2 b");
}

TEST_P(FormatTest, TokensAndLiteralNumbers) {
  EXPECT_EQ(F(u"$(AppName)"), "$(AppName)");
  ASSERT_TRUE(QkPrintF_AddToken(u"AppName", u"Studio"));
  EXPECT_EQ(F(u"[$(appname)] [$(APPNAME)]"), "[Studio] [Studio]");
  EXPECT_EQ(F(u"$(Name"), "$(Name");
  EXPECT_EQ(F(u"$()"), "$()");
  EXPECT_EQ(F(u"$(1234567)"), L("1,234,567", "1.234.567"));
  EXPECT_EQ(F(u"$(-1234.50)"), L("-1,234.50", "-1.234,50"));
  EXPECT_EQ(F(u"$(.5)"), L("0.5", "0,5"));
  EXPECT_EQ(F(u"$(12x"), "$(12x");
  // A number the locale formatter refuses is written without its brackets.
  EXPECT_EQ(F(u"$(1,234)"), "1,234");

  EXPECT_EQ(F(u"$(SMPTE.Whole)$(SMPTE.NonDrop)$(SMPTE.Drop)$(m.b)$(b.t)"), ":.,..");
  EXPECT_EQ(F(u"$(SMPTE.Label.NonDrop) $(SMPTE.Label.Drop)"), "hr:mn:sc.fr hr:mn:sc,fr");
  EXPECT_EQ(F(u"$(SMPTE.Label.NonDrop.Full)"), "hours:minutes:seconds.frames");
  EXPECT_EQ(F(u"$(SMPTE.Label.Drop.Full)"), "hours:minutes:seconds,frames");
  EXPECT_EQ(F(u"$(MusicTime.Label) $(MusicTime.Label.Full)"), "ms.bt.tk measures.beats.ticks");
}

TEST_P(FormatTest, SeparatorConversionsTakeNoArgument) {
  EXPECT_EQ(F(u"$:|$,|$*|%:|%,|%*", 7), L(":|,|.|:|,|.", ":|;|,|:|;|,"));
  EXPECT_EQ(F(u"$!:|$!.|$!,|%!:|$&:|$&.|%&.", 7), ":|.|,|:|.|.|.");
  EXPECT_EQ(F(u"$!x|$&,|%&", 7), "x|,|");
  // "*" ends a conversion, so it never takes a width from the arguments.
  EXPECT_EQ(F(u"%*d %d", 5), L(".d 5", ",d 5"));
  EXPECT_EQ(F(u"%5:%d", 3), ":3");
}

TEST_P(FormatTest, NumbersThroughTheLocale) {
  EXPECT_EQ(F(u"$d", -1234567), L("-1,234,567", "-1.234.567"));
  EXPECT_EQ(F(u"%d", -1234567), "-1234567");
  EXPECT_EQ(F(u"$5d", 1234), L(" 1,234", " 1.234"));
  EXPECT_EQ(F(u"$i|$u", INT_MIN, 3000000000u), L("-2,147,483,648|3,000,000,000", "-2.147.483.648|3.000.000.000"));
  EXPECT_EQ(F(u"$.2f", 1234.5), L("1,234.50", "1.234,50"));
  EXPECT_EQ(F(u"%.2f", 1234.5), "1234.50");
  EXPECT_EQ(F(u"$f", -0.5), L("-0.500000", "-0,500000"));
  EXPECT_EQ(F(u"$g|$G", 1234567.0, 0.25), L("1.23457e+06|0.25", "1.23457e+06|0,25"));
  EXPECT_EQ(F(u"$g", 1e20), "1e+20");
  EXPECT_EQ(F(u"$g", 1234.5), L("1234.5", "1234,5"));
  EXPECT_EQ(F(u"$e", 1234.5), "1.234500e+03");
  EXPECT_EQ(F(u"$x|$X|$o", 0xABCDEF, 0xABCDEF, 8), "abcdef|ABCDEF|10");
  EXPECT_EQ(F(u"$.2z", 1234), L("12.34", "12,34"));
  EXPECT_EQ(F(u"%.2z", 1234), L("12.34", "12,34"));
  EXPECT_EQ(F(u"$.1z", -125), L("-12.5", "-12,5"));
  EXPECT_EQ(F(u"$z", 12345), L("12,345", "12.345"));
  EXPECT_EQ(F(u"%z|%5z|%.0z", 12345, 7, 12345), "12345|    7|12345");
  EXPECT_EQ(F(u"$.3z", 1234567), L("1,234.567", "1.234,567"));
  EXPECT_EQ(F(u"$I64d|$I64u", (LONGLONG)-12345678901LL, (ULONGLONG)12345678901ULL),
            L("-12,345,678,901|12,345,678,901", "-12.345.678.901|12.345.678.901"));
}

// The C library's conversions as the Windows library writes them, after "%" and after "$".
TEST_P(FormatTest, WindowsLibraryConversions) {
  EXPECT_EQ(F(u"%s|%hs|%ls|%ws|$s", u"wide", "narrow", u"ls", u"ws", u"dollar"), "wide|narrow|ls|ws|dollar");
  EXPECT_EQ(F(u"%c%hc%lc$c", u'W', 'n', u'L', u'$'), "WnL$");
  EXPECT_EQ(F(u"[%-6s][%6s][%.2s]", u"ab", u"ab", u"abcdef"), "[ab    ][    ab][ab]");
  EXPECT_EQ(F(u"%I64d %I64u %I64x", INT64_MIN, UINT64_MAX, 0xABCDEF0123ULL),
            "-9223372036854775808 18446744073709551615 abcdef0123");
  EXPECT_EQ(F(u"%lld %ld %hd %I32d", -5LL, (LONG)-1, 65535, -7), "-5 -1 -1 -7");
  EXPECT_EQ(F(u"%08X|%#x|%o|%+d|%-4d|%05d", 0xBEEFu, 255, 8, 5, -3, -42), "0000BEEF|0xff|10|+5|-3  |-0042");
  EXPECT_EQ(F(u"%5.1f|%e|%E|%g|%G", 3.14159, 12345.678, 0.000123, 0.0001, 1e-10),
            "  3.1|1.234568e+04|1.230000E-04|0.0001|1E-10");
  // The locale formatter drops the library's zero padding.
  EXPECT_EQ(F(u"$5.1f|$e|$08.2f", 1234.56, 12345.678, -3.14159),
            L("1,234.6|1.234568e+04|-3.14", "1.234,6|1.234568e+04|-3,14"));
  // Arguments of every class in one call keep their places.
  EXPECT_EQ(F(u"%d %f %s %I64d $.1f %c %u", -1, 0.5, u"x", (LONGLONG)1 << 40, 2.26, u'!', 7u),
            L("-1 0.500000 x 1099511627776 2.3 ! 7", "-1 0.500000 x 1099511627776 2,3 ! 7"));
  EXPECT_EQ(F(u"%s", (const WCHAR*)nullptr), "(null)");
}

TEST_P(FormatTest, BoundedStatusesOfThePart) {
  Bounded b = B(6, u"%s", u"abcdefgh");
  EXPECT_EQ(b.text, "abcde");
  EXPECT_EQ(b.hr, STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(b.length, 5u);
  b = B(6, u"%d", 1234567);
  EXPECT_EQ(b.text, "12345");
  EXPECT_EQ(b.hr, QK_E_BUFFERTOOSMALL);
  b = B(6, u"abcdefgh");
  EXPECT_EQ(b.text, "abcde");
  EXPECT_EQ(b.hr, S_OK);
  EXPECT_EQ(b.length, 5u);
}

TEST_P(FormatTest, BoundedPiecesThatDoNotFit) {
  ASSERT_TRUE(QkPrintF_AddToken(u"AppName", u"Studio"));
  struct Case {
    Bounded got;
    const char* text;
    HRESULT hr;
  } cases[] = {
      // Token values and separators are cut; the status stays.
      {B(4, u"$(AppName)"), "Stu", S_OK},
      {B(5, u"a$(SMPTE.Label.NonDrop)"), "ahr:", S_OK},
      // The kernel's number texts are cut (grouped, here) and the room is used up.
      {B(6, u"$d", 1234567), L("1,234", "1.234"), QK_E_BUFFERTOOSMALL},
      {B(4, u"%u|x", 98765u), "987", QK_E_BUFFERTOOSMALL},
      // A C-library text that the locale formatter cannot fit: the unformatted text, cut.
      {B(8, u"$5d", 1234567), "1234567", QK_E_BUFFERTOOSMALL},
      {B(6, u"$.2f", 1234.5), "1234.", QK_E_BUFFERTOOSMALL},
      {B(8, u"$(1234567)"), "1234567", QK_E_BUFFERTOOSMALL},
      // Unchanged C-library texts are cut with the library's status.
      {B(4, u"%x", 0xABCDEF), "abc", S_OK},
      {B(5, u"%hs", "narrow"), "narr", STRSAFE_E_INSUFFICIENT_BUFFER},
      // Unknown tokens and unclosed texts are written whole or not at all.
      {B(6, u"$(Zzz)"), "", QK_E_BUFFERTOOSMALL},
      {B(7, u"$(Zz)"), "", QK_E_BUFFERTOOSMALL},
      {B(8, u"$(Zz)"), "$(Zz)", S_OK},
      {B(7, u"$(abc"), "", QK_E_BUFFERTOOSMALL},
      {B(8, u"$(abc"), "$(abc", S_OK},
      // The room shrinks by the unknown token, a later library conversion resets the status.
      {B(9, u"ab$(Zz)%x", 5), "ab5", S_OK},
      {B(9, u"ab$(Zz)cd", 5), "abc", QK_E_BUFFERTOOSMALL},
      {B(1, u"abc"), "", S_OK},
      {B(4, u"ab%5"), "ab%", QK_E_BUFFERTOOSMALL},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got.text, cases[i].text) << "case " << i;
    EXPECT_EQ(cases[i].got.hr, cases[i].hr) << "case " << i;
    EXPECT_EQ(cases[i].got.length, (UINT)std::string(cases[i].text).size()) << "case " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(EnglishAndGerman, FormatTest, ::testing::Values(1033u, 1031u),
                         [](const auto& info) { return info.param == 1033u ? "English" : "German"; });

class FormatLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    QkPlat_SetUserLocale(1033);
    qk::FillInternationals();
  }
  void TearDown() override { QkPlat_SetUserLocale(0); }
};

// No conversion writes past the formatter's work buffers: texts beyond them are cut.
TEST_F(FormatLimits, LongConversionsAreCutAtTheWorkBuffers) {
  std::vector<WCHAR> buf(4096, u'#');
  EXPECT_EQ(QkPrintF(buf.data(), u"%900d|", 5), 784);
  EXPECT_EQ(std::u16string(buf.data()), std::u16string(783, u' ') + u"|");
  EXPECT_EQ(QkPrintF(buf.data(), u"$900.1f|", 5.0), 784);
  std::u16string longText(3000, u'x');
  EXPECT_EQ(QkPrintF(buf.data(), u"%s|", longText.c_str()), 1024);

  Bounded b = B(400, u"%300d|", 5);
  EXPECT_EQ(b.text, std::string(259, ' ') + "|");
  EXPECT_EQ(b.hr, STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(b.length, 260u);
  b = B(400, u"$300d", 5);
  EXPECT_EQ(b.hr, STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(b.length, 259u);
}

TEST_F(FormatLimits, LongLiteralNumbersAndNamesStayAsTheyStand) {
  std::vector<WCHAR> buf(4096, u'#');
  std::u16string digits(300, u'7');
  std::u16string fmt = u"$(" + digits + u")";
  EXPECT_EQ(QkPrintF(buf.data(), fmt.c_str()), 303);
  EXPECT_EQ(std::u16string(buf.data()), fmt);
  Bounded b = B(400, fmt.c_str());
  EXPECT_EQ(b.hr, S_OK);
  EXPECT_EQ(b.length, 303u);
  b = B(100, fmt.c_str());
  EXPECT_EQ(b.hr, QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(b.length, 99u);
  // 259 digits are still formatted.
  std::u16string fmt259 = u"$(" + std::u16string(259, u'1') + u")";
  EXPECT_EQ(QkPrintF(buf.data(), fmt259.c_str()), 259 + 86);
  // A name of more than 260 characters is an unclosed "$(" text.
  std::u16string longName = u"$(" + std::u16string(300, u'n') + u")";
  EXPECT_EQ(QkPrintF(buf.data(), longName.c_str()), 303);
  EXPECT_EQ(std::u16string(buf.data()), longName);
  // A conversion that finds no terminator within 260 characters is text.
  std::u16string longConv = u"%" + std::u16string(300, u'1') + u"d";
  EXPECT_EQ(QkPrintF(buf.data(), longConv.c_str(), 5), 302);
  EXPECT_EQ(std::u16string(buf.data()), longConv);
}

TEST_F(FormatLimits, BadArgumentsAndRefusedConversions) {
  WCHAR buf[16] = u"xyz";
  UINT len = 99;
  EXPECT_EQ(QkCchPrintF(buf, 0, &len, u"abc"), E_INVALIDARG);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(QkCchPrintF(nullptr, 16, &len, u"abc"), E_INVALIDARG);
  EXPECT_EQ(QkCchPrintF(buf, 16, &len, nullptr), E_INVALIDARG);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(QkPrintF(nullptr, u"abc"), 0);
  EXPECT_EQ(QkPrintF(buf, nullptr), 0);
  // %n is refused by the C library; the formatter writes nothing for it.
  EXPECT_EQ(QkCchPrintF(buf, 16, &len, u"a%nd|b", 5), E_INVALIDARG);
  EXPECT_EQ(FmtU8(buf), "a|b");
  // A text conversion whose first conversion takes another class of argument reads none.
  EXPECT_EQ(QkPrintF(buf, u"%S.%d", 5), 8);
  EXPECT_EQ(FmtU8(buf), "(null).0");
}

TEST(FormatTokens, AddReplaceDeleteWithoutCase) {
  ASSERT_EQ(QkPrintF_InitTokens(), S_OK);
  WCHAR buf[64];
  EXPECT_TRUE(QkPrintF_AddToken(u"Zeta", u"1"));
  EXPECT_TRUE(QkPrintF_AddToken(u"alpha", u"2"));
  EXPECT_TRUE(QkPrintF_AddToken(u"Mid", u"3"));
  EXPECT_TRUE(QkPrintF_AddToken(u"ALPHA", u"two"));
  QkPrintF(buf, u"$(zeta)$(Alpha)$(mid)");
  EXPECT_EQ(FmtU8(buf), "1two3");
  EXPECT_TRUE(QkPrintF_DeleteToken(u"aLpHa"));
  EXPECT_FALSE(QkPrintF_DeleteToken(u"alpha"));
  EXPECT_FALSE(QkPrintF_AddToken(nullptr, u"x"));
  EXPECT_FALSE(QkPrintF_AddToken(u"x", nullptr));
  QkPrintF(buf, u"$(alpha)$(ZETA)");
  EXPECT_EQ(FmtU8(buf), "$(alpha)1");
  EXPECT_TRUE(QkPrintF_AddToken(u"Empty", u""));
  QkPrintF(buf, u"[$(empty)]");
  EXPECT_EQ(FmtU8(buf), "[]");
  QkPrintF_FreeTokens();
  // Without the list, nothing is registered and names stay as they are.
  EXPECT_FALSE(QkPrintF_AddToken(u"Zeta", u"1"));
  EXPECT_FALSE(QkPrintF_DeleteToken(u"Zeta"));
  QkPrintF(buf, u"$(Zeta)");
  EXPECT_EQ(FmtU8(buf), "$(Zeta)");
}

TEST(FormatTokens, ChangesWhileOtherThreadsFormat) {
  ASSERT_EQ(QkPrintF_InitTokens(), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      WCHAR name[16], value[16], buf[64];
      QkPrintF(name, u"Tok%d", t);
      for (int i = 0; i < 2000; ++i) {
        QkPrintF(value, u"%d", i);
        EXPECT_TRUE(QkPrintF_AddToken(name, value));
        QkPrintF(buf, u"$(Tok0)|$(Tok1)|$(Tok2)|$(Tok3)");
        if (i % 3 == 0) QkPrintF_DeleteToken(name);
      }
    });
  }
  for (auto& th : threads) th.join();
  WCHAR buf[64];
  QkPrintF(buf, u"$(Tok0)");
  EXPECT_EQ(FmtU8(buf), "1999");
  QkPrintF_FreeTokens();
}

TEST(FormatCompose, InsertsWithoutDollarProcessing) {
  WCHAR buf[32];
  EXPECT_EQ(QkComposeStr(buf, 32, u"%2 before %1", u"a", u"b"), 10);
  EXPECT_EQ(FmtU8(buf), "b before a");
  EXPECT_EQ(QkComposeStr(buf, 32, u"$d $(AppName) %1!d!", 42), 16);
  EXPECT_EQ(FmtU8(buf), "$d $(AppName) 42");
  EXPECT_EQ(QkComposeStr(buf, 4, u"%1", u"too long"), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(QkComposeStr(buf, 32, nullptr), 0);
  EXPECT_EQ(buf[0], 0);
}

// No sound device here: the request is made and its failure returned.
TEST(FormatBeep, PlaysTheNamedSystemSounds) {
  const std::pair<UINT, const char*> cases[] = {{0, "SystemDefault"},  {1, "SystemExclamation"},
                                                {2, "SystemAsterisk"}, {3, "SystemQuestion"},
                                                {4, "Dravel_DoneProcessing"}, {7, "SystemDefault"}};
  for (auto [kind, name] : cases) {
    EXPECT_FALSE(QkBeep(kind));
    WCHAR got[64] = {};
    UINT flags = 0;
    ASSERT_TRUE(QkPlat_GetLastSoundRequest(got, 64, &flags));
    EXPECT_EQ(FmtU8(got), name) << kind;
    EXPECT_EQ(flags, SND_ASYNC);
  }
}
