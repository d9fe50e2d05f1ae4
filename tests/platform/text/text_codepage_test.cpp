// Code-page conversions: Windows-1252 against the C library's iconv, UTF-8 strictness, DBCS.
#include <gtest/gtest.h>
#include <iconv.h>

#include <functional>
#include <iterator>
#include <string>

#include "platform/core/qkplat_internal.h"
#include "platform/qkwin.h"

namespace {

// Calls twice, first for the size and then for the text, and expects both counts to agree. The
// length is passed explicitly, so the result holds no terminator. A failed conversion gives an
// empty string, as does empty input.
std::u16string ToWide(UINT cp, const std::string& s, DWORD flags = 0) {
  int n = MultiByteToWideChar(cp, flags, s.data(), (int)s.size(), nullptr, 0);
  std::u16string w((size_t)(n > 0 ? n : 0), u'\0');
  if (n > 0) {
    EXPECT_EQ(MultiByteToWideChar(cp, flags, s.data(), (int)s.size(), w.data(), n), n);
  }
  return w;
}

// Works like ToWide in the other direction. The last two arguments stay null because CP_UTF8
// refuses a default character, as a case further down checks.
std::string ToBytes(UINT cp, const std::u16string& w, DWORD flags = 0) {
  int n = WideCharToMultiByte(cp, flags, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
  std::string s((size_t)(n > 0 ? n : 0), '\0');
  if (n > 0) {
    EXPECT_EQ(WideCharToMultiByte(cp, flags, w.data(), (int)w.size(), s.data(), n, nullptr, nullptr), n);
  }
  return s;
}

}  // namespace

// iconv refuses the five bytes that Windows-1252 leaves undefined; the system (and we) map
// them to the code points of the same value.
TEST(TextCodePage, Windows1252MatchesIconv) {
  // The byte order is named so that iconv writes no byte-order mark and the low byte comes first.
  iconv_t cd = iconv_open("UTF-16LE", "CP1252");
  ASSERT_NE(cd, (iconv_t)-1);
  std::string undefined;
  for (int b = 0; b < 256; ++b) {
    char in = (char)b;
    // A value no byte of this page maps to, so a call that reports success but writes nothing is
    // noticed.
    char16_t ours = 0xFFFF;
    ASSERT_EQ(MultiByteToWideChar(1252, 0, &in, 1, &ours, 1), 1) << b;

    char* ip = &in;
    size_t il = 1;
    unsigned char out[4] = {};
    char* op = (char*)out;
    size_t ol = sizeof out;
    // Resets the converter, so a byte refused in the previous round can't affect this one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == (size_t)-1) {
      undefined += (char)b;
      EXPECT_EQ(ours, (char16_t)b) << b;
    } else {
      ASSERT_EQ(sizeof out - ol, 2u) << b;
      EXPECT_EQ(ours, (char16_t)(out[0] | out[1] << 8)) << b;
    }
    char back = 0;
    // Starts as TRUE so that the check below proves the call cleared it.
    BOOL usedDefault = TRUE;
    EXPECT_EQ(WideCharToMultiByte(1252, 0, &ours, 1, &back, 1, nullptr, &usedDefault), 1);
    EXPECT_EQ(back, in) << b;
    EXPECT_FALSE(usedDefault);
  }
  iconv_close(cd);
  // Compares the whole list, so a byte that iconv newly refused or accepted would show up here.
  EXPECT_EQ(undefined, std::string("\x81\x8D\x8F\x90\x9D"));
  EXPECT_EQ(GetACP(), 1252u);
  // CP_ACP stands for the current ANSI page, 1252 here, where 0x80 is the euro sign.
  EXPECT_EQ(ToWide(CP_ACP, "\x80\x9F"), u"\u20AC\u0178");
}

TEST(TextCodePage, DefaultCharacterAndSizes) {
  const char16_t text[] = u"a\u20AC\u0100\U0001F600";
  BOOL used = FALSE;
  char out[16] = {};
  // The count of 5 is one byte each for the letter, the euro sign, the letter 1252 lacks, the
  // surrogate pair and the terminator.
  EXPECT_EQ(WideCharToMultiByte(1252, 0, text, -1, out, 16, nullptr, &used), 5);
  EXPECT_STREQ(out, "a\x80??");  // one default character for the surrogate pair
  EXPECT_TRUE(used);
  EXPECT_EQ(WideCharToMultiByte(1252, 0, text, -1, out, 16, "*", &used), 5);
  EXPECT_STREQ(out, "a\x80**");

  // Sizes: -1 counts the terminator; 0 asks for the size; too small fails.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, "abc", -1, nullptr, 0), 4);
  // Two units are too few for "abc" and its terminator, which need four.
  char16_t small[2];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", 3, out, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  struct Bad {
    // Wrapped in a function so that the call runs inside the loop, after the error is cleared, and
    // not while the table is built.
    std::function<int()> call;
    DWORD error;
  } bad[] = {
      {[&] { return MultiByteToWideChar(CP_ACP, 0, "abc", 0, small, 2); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(CP_ACP, 0, nullptr, 3, small, 2); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 2); }, ERROR_INVALID_PARAMETER},
      {[&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "abc", 3, small, 2); }, ERROR_INVALID_FLAGS},
      {[&] { return MultiByteToWideChar(12345, 0, "abc", 3, small, 2); }, ERROR_INVALID_PARAMETER},
      {[&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, 4, "?", nullptr); }, ERROR_INVALID_PARAMETER},
      {[&] { return WideCharToMultiByte(CP_ACP, 0x1, u"a", 1, out, 4, nullptr, nullptr); }, ERROR_INVALID_FLAGS},
      {[&] { return WideCharToMultiByte(CP_ACP, 0, u"a", -2, out, 4, nullptr, nullptr); }, ERROR_INVALID_PARAMETER},
  };
  for (size_t i = 0; i < std::size(bad); ++i) {
    SetLastError(0);
    EXPECT_EQ(bad[i].call(), 0) << i;
    EXPECT_EQ(GetLastError(), bad[i].error) << i;
  }
}

TEST(TextCodePage, Utf8Strictness) {
  EXPECT_EQ(ToWide(CP_UTF8, "\xC3\xA9\xF0\x9F\x98\x80"), u"\u00E9\U0001F600");
  // In order: a lead byte followed by a plain character, an overlong form of '/', an encoded
  // surrogate, a value of 0x110000, just past the last code point, and a sequence cut short.
  const char* invalid[] = {"\xC3\x28", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"};
  for (const char* s : invalid) {
    char16_t buf[8];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, (int)strlen(s), buf, 8), 0) << s;
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // Without the strict flag the same bytes convert, with U+FFFD for what is invalid. Only its
    // presence is checked, not how many there are.
    std::u16string lenient = ToWide(CP_UTF8, s);
    EXPECT_NE(lenient.find(u'\uFFFD'), std::u16string::npos) << s;
  }
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  char out[16];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, out, 16, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  // The literal is split because a hex escape would otherwise take the following b as another
  // digit.
  EXPECT_EQ(ToBytes(CP_UTF8, std::u16string(lone, 3)), "a\xEF\xBF\xBD" "b");
}

TEST(TextCodePage, DbcsRoundTrips) {
  struct Case {
    UINT cp;
    const char16_t* text;
    const char* bytes;
  } cases[] = {
      {932, u"\u65E5\u672C\u8A9E \uFF76\uFF85abc", "\x93\xFA\x96\x7B\x8C\xEA \xB6\xC5" "abc"},
      {936, u"\u4E2D\u6587 ok", "\xD6\xD0\xCE\xC4 ok"},
      {949, u"\uD55C\uAD6D\uC5B4", "\xC7\xD1\xB1\xB9\xBE\xEE"},
      {950, u"\u4E2D\u6587", "\xA4\xA4\xA4\xE5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToBytes(c.cp, c.text), c.bytes) << c.cp;
    EXPECT_EQ(ToWide(c.cp, c.bytes), c.text) << c.cp;
  }
  // A lead byte without its trail byte is invalid.
  char16_t buf[4];
  // 0x93 opens a two-byte character, but the input ends there.
  EXPECT_EQ(MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, "a\x93", 2, buf, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  // A character that 932 lacks becomes the default character.
  BOOL used = FALSE;
  char out[8];
  EXPECT_EQ(WideCharToMultiByte(932, 0, u"\u0100", 1, out, 8, nullptr, &used), 1);
  EXPECT_EQ(out[0], '?');
  EXPECT_TRUE(used);

  CPINFO info;
  ASSERT_TRUE(GetCPInfo(932, &info));
  EXPECT_EQ(info.MaxCharSize, 2u);
  // Lead bytes are listed as pairs of first and last value, ended by a pair of zeros. 0xB6 lies
  // between 0x81-0x9F and 0xE0-0xFC, so it is a character by itself, as checked below.
  const BYTE lead932[] = {0x81, 0x9F, 0xE0, 0xFC, 0, 0};
  EXPECT_EQ(0, memcmp(info.LeadByte, lead932, sizeof lead932));
  ASSERT_TRUE(GetCPInfo(CP_ACP, &info));
  EXPECT_EQ(info.MaxCharSize, 1u);
  EXPECT_EQ(info.DefaultChar[0], '?');
  // A zero in the first place means an empty list: 1252 has no lead bytes.
  EXPECT_EQ(info.LeadByte[0], 0);
  EXPECT_FALSE(GetCPInfo(12345, &info));
  EXPECT_TRUE(IsDBCSLeadByteEx(932, 0x93));
  EXPECT_FALSE(IsDBCSLeadByteEx(932, 0xB6));
  EXPECT_FALSE(IsDBCSLeadByteEx(932, 'A'));
  EXPECT_TRUE(IsDBCSLeadByteEx(936, 0xD6));
  EXPECT_FALSE(IsDBCSLeadByte(0x93));  // ANSI is 1252
  EXPECT_TRUE(IsValidCodePage(950));
  EXPECT_FALSE(IsValidCodePage(12345));
  // ISO-8859-1: every byte is its own code point; what it lacks becomes '?'.
  EXPECT_TRUE(IsValidCodePage(28591));
  // Here 0x80 stays U+0080, whereas 1252 makes it the euro sign.
  EXPECT_EQ(ToWide(28591, "Caf\xE9\x80"), u"Caf\u00E9\u0080");
  char latin[8] = {};
  EXPECT_EQ(WideCharToMultiByte(28591, 0, u"\u00E9\u20AC", 2, latin, 8, nullptr, nullptr), 2);
  EXPECT_EQ(std::string(latin), "\xE9?");
}

TEST(TextCodePage, SettableAnsiCodePage) {
  // An unknown page is refused and leaves the current setting as it was.
  EXPECT_FALSE(QkPlat_SetAnsiCodePage(12345));
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(GetOEMCP(), 437u);
  ASSERT_TRUE(QkPlat_SetAnsiCodePage(932));
  EXPECT_EQ(GetACP(), 932u);
  // The OEM page follows the ANSI page to 932, though the defaults are two different pages.
  EXPECT_EQ(GetOEMCP(), 932u);
  EXPECT_EQ(ToWide(CP_ACP, "\x93\xFA" "a"), u"\u65E5a");
  EXPECT_TRUE(IsDBCSLeadByte(0x93));
  const char text[] = "\x93\xFA" "a";
  // Under 932 one step passes both bytes of the character.
  EXPECT_EQ(CharNextA(text), text + 2);
  EXPECT_EQ(CharNextA(text + 2), text + 3);
  // Needs the start of the text: 0xFA is a trail byte here but also lies in the lead-byte range,
  // so the byte alone doesn't show where the character begins.
  EXPECT_EQ(CharPrevA(text, text + 2), text);
  EXPECT_EQ(lstrcmpA("\x93\xFA", "\x93\xFA"), 0);
  // Zero brings back the default page. The setting applies to the whole process, and the other
  // tests expect 1252, so this must come before the test ends.
  ASSERT_TRUE(QkPlat_SetAnsiCodePage(0));
  EXPECT_EQ(GetACP(), 1252u);
  // With 1252 in force again, the same two bytes count as two characters.
  EXPECT_EQ(CharNextA(text), text + 1);
}
