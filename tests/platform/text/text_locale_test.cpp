// Locale data, number formatting, the user's locale and collation by locale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/core/qkplat_internal.h"
#include "platform/qkwin.h"

namespace {

// Reads one locale item as UTF-8. "<error>" stands for a failed call, so tables can compare plain
// strings and LocaleItems can test for failure with EXPECT_NE.
std::string Info(LCID lcid, LCTYPE type) {
  char16_t buf[128];
  int n = GetLocaleInfoW(lcid, type, buf, 128);
  if (n <= 0) return "<error>";
  // The result counts the terminator: "en-US" must return 6, not 5.
  EXPECT_EQ((size_t)n, std::char_traits<char16_t>::length(buf) + 1);
  return qkplat::Utf16ToUtf8(buf);
}

// Formats a number given as text. A null fmt takes separators, digits and grouping from the
// locale; otherwise fmt replaces them.
std::string Number(LCID lcid, const char16_t* value, const NUMBERFMTW* fmt = nullptr) {
  char16_t buf[64];
  int n = GetNumberFormatW(lcid, 0, value, fmt, buf, 64);
  if (n <= 0) return "<error>";
  return qkplat::Utf16ToUtf8(buf);
}

// Restores the environment's user locale when a test ends.
struct UserLocale {
  // The override is process-wide state, not a setting of this object, so two of these must not
  // overlap: the one that ends first would drop the other's locale too.
  explicit UserLocale(LCID lcid) { QkPlat_SetUserLocale(lcid); }
  // Passing 0 removes the override instead of bringing back an earlier one.
  ~UserLocale() { QkPlat_SetUserLocale(0); }
};

// The languages that LocaleItems checks one by one for completeness; a newly supported language
// belongs here too.
constexpr LCID kLanguages[] = {1033, 1041, 1031, 1034, 1036, 2052, 1028, 1030, 1035,
                               1040, 1042, 1043, 1044, 1046, 2070, 1049, 1053, 1045};

}  // namespace

TEST(TextLocale, NumberFormatOfTheLocale) {
  EXPECT_EQ(Number(1033, u"1234567.5"), "1,234,567.50");
  EXPECT_EQ(Number(1031, u"1234567.5"), "1.234.567,50");
  EXPECT_EQ(Number(1033, u"-0.125"), "-0.13");  // rounds half away from zero
  // The half carries through both nines into a new integer digit. Rounding has to work on the
  // decimal text: as a double, 9.995 lies just below the half and would give 9.99.
  EXPECT_EQ(Number(1033, u"9.995"), "10.00");
  // The value rounds to zero at two digits, and the minus sign goes with it.
  EXPECT_EQ(Number(1033, u"-0.001"), "0.00");
  EXPECT_EQ(Number(1033, u".5"), "0.50");
  EXPECT_EQ(Number(1033, u"12."), "12.00");
  // A locale whose minus sign is not "-" uses its own sign.
  EXPECT_EQ(Number(1053, u"-1234"), "\xE2\x88\x92" "1\xC2\xA0" "234,00");
  // From here LOCALE_USER_DEFAULT resolves to German, whatever the environment says.
  UserLocale de(1031);
  EXPECT_EQ(Number(LOCALE_USER_DEFAULT, u"1234567.5"), "1.234.567,50");
}

TEST(TextLocale, NumberFormatExplicit) {
  // NUMBERFMTW holds pointers to non-const characters, so the separators are arrays; string
  // literals would not convert.
  char16_t dot[] = u".", comma[] = u",", none[] = u"";
  // The fmt fields run: decimal digits, leading zero, grouping, decimal separator, thousands
  // separator, negative order. Grouping 3 repeats threes, 32 takes one group of three and then
  // twos (123456789 gives 12,34,56,789), and 0 turns grouping off. The negative orders 0 to 4 give
  // (1), -1, - 1, 1- and 1 -. Rounding comes before grouping, so 999.999 becomes 1,000.00.
  struct Case {
    NUMBERFMTW fmt;
    const char16_t* value;
    const char* want;
  } cases[] = {
      {{0, 1, 3, none, comma, 1}, u"1234567", "1,234,567"},
      {{1, 1, 3, dot, comma, 1}, u"-1234.55", "-1,234.6"},
      {{1, 1, 3, dot, comma, 0}, u"-1234.5", "(1,234.5)"},
      {{1, 1, 3, dot, comma, 2}, u"-1234.5", "- 1,234.5"},
      {{1, 1, 3, dot, comma, 3}, u"-1234.5", "1,234.5-"},
      {{1, 1, 3, dot, comma, 4}, u"-1234.5", "1,234.5 -"},
      {{2, 0, 3, dot, comma, 1}, u"0.5", ".50"},
      {{0, 1, 32, dot, comma, 1}, u"123456789", "12,34,56,789"},
      {{0, 1, 0, dot, comma, 1}, u"123456789", "123456789"},
      {{3, 1, 2, comma, dot, 1}, u"12345", "1.23.45,000"},
      {{2, 1, 3, dot, comma, 1}, u"999.999", "1,000.00"},
  };
  // The locale stays 1033 for all rows, so the row with swapped separators shows that fmt wins
  // over the locale's own.
  for (const Case& c : cases) EXPECT_EQ(Number(1033, c.value, &c.fmt), c.want) << qkplat::Utf16ToUtf8(c.value);
}

TEST(TextLocale, NumberFormatErrors) {
  char16_t dot[] = u".", comma[] = u",";
  // Valid by itself, so the row that pairs it with LOCALE_NOUSEROVERRIDE fails for the flag alone.
  // Each of the next three formats departs from it in one field.
  NUMBERFMTW good{2, 1, 3, dot, comma, 1};
  NUMBERFMTW tooManyDigits{10, 1, 3, dot, comma, 1};
  NUMBERFMTW badOrder{2, 1, 3, dot, comma, 5};
  NUMBERFMTW noSep{2, 1, 3, nullptr, comma, 1};
  char16_t buf[16];
  struct Case {
    LCID lcid;
    DWORD flags;
    const char16_t* value;
    const NUMBERFMTW* fmt;
    int size;
    DWORD error;
  } cases[] = {
      {1033, 0, u"12a", nullptr, 16, ERROR_INVALID_PARAMETER},
      {1033, 0, u"", nullptr, 16, ERROR_INVALID_PARAMETER},
      {1033, 0, u"-", nullptr, 16, ERROR_INVALID_PARAMETER},
      {1033, 0, u"1,234", nullptr, 16, ERROR_INVALID_PARAMETER},
      {1033, 0, u" 12", nullptr, 16, ERROR_INVALID_PARAMETER},
      {1033, 0, nullptr, nullptr, 16, ERROR_INVALID_PARAMETER},
      {0x1234, 0, u"1", nullptr, 16, ERROR_INVALID_PARAMETER},
      {1033, LOCALE_NOUSEROVERRIDE, u"1", &good, 16, ERROR_INVALID_FLAGS},
      {1033, 0x10, u"1", nullptr, 16, ERROR_INVALID_FLAGS},
      {1033, 0, u"1", &tooManyDigits, 16, ERROR_INVALID_PARAMETER},
      {1033, 0, u"1", &badOrder, 16, ERROR_INVALID_PARAMETER},
      {1033, 0, u"1", &noSep, 16, ERROR_INVALID_PARAMETER},
      {1033, 0, u"1234567", nullptr, 12, ERROR_INSUFFICIENT_BUFFER},  // needs 13 with the terminator
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Clears the code so that one left by the previous row cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(GetNumberFormatW(c.lcid, c.flags, c.value, c.fmt, buf, c.size), 0) << i;
    EXPECT_EQ(GetLastError(), c.error) << i;
  }
  // The size query for the text of the last row: "1,234,567.00" is 12 characters, 13 with the
  // terminator. That is why a buffer of 12 is refused above.
  EXPECT_EQ(GetNumberFormatW(1033, 0, u"1234567", nullptr, nullptr, 0), 13);
}

TEST(TextLocale, LocaleItems) {
  // Numeric items are text here as well. LOCALE_ILANGUAGE gives four hexadecimal digits, so 1033,
  // which is 0x409, reads "0409". In "3;0" the trailing 0 repeats the group of three.
  struct Case {
    LCID lcid;
    LCTYPE type;
    const char* want;
  } cases[] = {
      {1033, LOCALE_SDECIMAL, "."},          {1033, LOCALE_STHOUSAND, ","},
      {1033, LOCALE_SGROUPING, "3;0"},       {1033, LOCALE_SLIST, ","},
      {1033, LOCALE_STIME, ":"},             {1033, LOCALE_ILZERO, "1"},
      {1033, LOCALE_IDIGITS, "2"},           {1033, LOCALE_INEGNUMBER, "1"},
      {1033, LOCALE_SNEGATIVESIGN, "-"},     {1033, LOCALE_ILANGUAGE, "0409"},
      {1033, LOCALE_SABBREVLANGNAME, "ENU"}, {1033, LOCALE_SENGLANGUAGE, "English"},
      {1033, LOCALE_SENGCOUNTRY, "United States"}, {1033, LOCALE_ICOUNTRY, "1"},
      {1033, LOCALE_IMEASURE, "1"},          {1033, LOCALE_IDEFAULTANSICODEPAGE, "1252"},
      {1033, LOCALE_IDEFAULTCODEPAGE, "437"}, {1033, LOCALE_SISO639LANGNAME, "en"},
      {1033, LOCALE_SISO3166CTRYNAME, "US"}, {1033, LOCALE_SNAME, "en-US"},
      {1033, LOCALE_SISO639LANGNAME2, "eng"}, {1033, LOCALE_SABBREVCTRYNAME, "USA"},
      {1031, LOCALE_SDECIMAL, ","},          {1031, LOCALE_STHOUSAND, "."},
      {1031, LOCALE_SLIST, ";"},             {1031, LOCALE_SABBREVLANGNAME, "DEU"},
      {1031, LOCALE_SENGLANGUAGE, "German"}, {1031, LOCALE_SNATIVELANGNAME, "Deutsch"},
      {1031, LOCALE_ICOUNTRY, "49"},         {1031, LOCALE_IMEASURE, "0"},
      {1031, LOCALE_ILANGUAGE, "0407"},      {1041, LOCALE_IDEFAULTANSICODEPAGE, "932"},
      {1049, LOCALE_IDEFAULTANSICODEPAGE, "1251"}, {1045, LOCALE_IDEFAULTANSICODEPAGE, "1250"},
      {2052, LOCALE_SABBREVLANGNAME, "CHS"}, {1028, LOCALE_SABBREVLANGNAME, "CHT"},
      {2070, LOCALE_SABBREVLANGNAME, "PTG"}, {1046, LOCALE_ICOUNTRY, "55"},
      {1035, LOCALE_STIME, "."},             {1036, LOCALE_SENGLANGUAGE, "French"},
      {0x10407, LOCALE_SDECIMAL, ","},  // the sort id is ignored
  };
  for (const Case& c : cases) EXPECT_EQ(Info(c.lcid, c.type), c.want) << c.lcid << " " << c.type;

  // The table above checks single values; this loop checks that each language has a usable set of
  // data.
  for (LCID lcid : kLanguages) {
    EXPECT_TRUE(IsValidLocale(lcid, LCID_SUPPORTED)) << lcid;
    EXPECT_EQ(Info(lcid, LOCALE_SABBREVLANGNAME).size(), 3u) << lcid;
    EXPECT_NE(Info(lcid, LOCALE_SENGLANGUAGE), "<error>") << lcid;
    // With equal separators a reader could not tell 1.234 the fraction from 1.234 the thousand.
    EXPECT_NE(Info(lcid, LOCALE_SDECIMAL), Info(lcid, LOCALE_STHOUSAND)) << lcid;
    DWORD id = 0;
    // LOCALE_RETURN_NUMBER stores a DWORD in the buffer instead of text. Size and result still
    // count char16_t units, so the DWORD takes 2. The check is an ASSERT because id means nothing
    // after a failure.
    ASSERT_EQ(GetLocaleInfoW(lcid, LOCALE_ILANGUAGE | LOCALE_RETURN_NUMBER, (LPWSTR)&id, 2), 2);
    EXPECT_EQ(id, lcid);
  }
}

TEST(TextLocale, LocaleInfoErrorsAndNumbers) {
  DWORD v = 0;
  EXPECT_EQ(GetLocaleInfoW(1033, LOCALE_IDIGITS | LOCALE_RETURN_NUMBER, (LPWSTR)&v, 2), 2);
  EXPECT_EQ(v, 2u);
  // The size query for a number gives 2 as well, the units of one DWORD.
  EXPECT_EQ(GetLocaleInfoW(1033, LOCALE_RETURN_NUMBER | LOCALE_ICOUNTRY, nullptr, 0), 2);
  // Four characters hold "." and its terminator but not "English", so only the LOCALE_SENGLANGUAGE
  // row fails for lack of room.
  char16_t buf[4];
  struct Case {
    LCID lcid;
    LCTYPE type;
    int size;
    DWORD error;
  } cases[] = {
      {1033, LOCALE_SDECIMAL | LOCALE_RETURN_NUMBER, 4, ERROR_INVALID_FLAGS},
      {1033, 0x9999, 4, ERROR_INVALID_FLAGS},
      {0x1234, LOCALE_SDECIMAL, 4, ERROR_INVALID_PARAMETER},
      {1033, LOCALE_SENGLANGUAGE, 4, ERROR_INSUFFICIENT_BUFFER},
      {1033, LOCALE_SDECIMAL, -1, ERROR_INVALID_PARAMETER},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SetLastError(0);
    EXPECT_EQ(GetLocaleInfoW(cases[i].lcid, cases[i].type, buf, cases[i].size), 0) << i;
    EXPECT_EQ(GetLastError(), cases[i].error) << i;
  }
  // "English" has 7 characters, and the terminator makes 8.
  EXPECT_EQ(GetLocaleInfoW(1033, LOCALE_SENGLANGUAGE, nullptr, 0), 8);
  EXPECT_FALSE(IsValidLocale(0x1234, LCID_SUPPORTED));
}

TEST(TextLocale, UserLocaleOverrideAndUiLanguage) {
  {
    // The inner block ends this override before the English one starts.
    UserLocale de(1031);
    EXPECT_EQ(GetUserDefaultUILanguage(), 1031);
    EXPECT_EQ(GetUserDefaultLCID(), 1031u);
    EXPECT_EQ(GetUserDefaultLangID(), 1031);
    EXPECT_EQ(Info(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL), ",");
    // Localized names are in the user's UI language.
    EXPECT_EQ(Info(1031, LOCALE_SLANGUAGE), "Deutsch (Deutschland)");
    EXPECT_EQ(Info(1036, LOCALE_SCOUNTRY), "Frankreich");
  }
  {
    UserLocale en(1033);
    // The same item as in the German block with only the override changed, so a name kept from the
    // earlier call would fail here.
    EXPECT_EQ(Info(1031, LOCALE_SLANGUAGE), "German (Germany)");
    EXPECT_EQ(Info(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL), ".");
  }
  // Without an override the user's locale is the environment's.
  const char* env = nullptr;
  // The first variable that is set and not empty wins, in the order LC_ALL, LC_MESSAGES, LANG.
  // With none of them, env stays null, which EnvironmentNames expects to mean 1033.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* v = std::getenv(var); v && *v && !env) env = v;
  // The expected value passes through LangIdFromPosixLocale too, so these lines test which
  // variable is chosen; EnvironmentNames tests the mapping itself.
  EXPECT_EQ(GetUserDefaultUILanguage(), qkplat::LangIdFromPosixLocale(env));
  EXPECT_EQ(GetSystemDefaultLCID(), (LCID)qkplat::LangIdFromPosixLocale(env));
}

TEST(TextLocale, EnvironmentNames) {
  // The country matters for Portuguese and Chinese: pt_PT is 2070 but pt alone is 1046, and zh_TW
  // and zh_HK are 1028 but zh alone is 2052. In the other rows country, encoding and modifier drop
  // out, so fr_CA@euro is plain French, 1036. A language without data here, such as he, falls back
  // to 1033.
  struct Case {
    const char* name;
    LANGID id;
  } cases[] = {
      {"de_DE.UTF-8", 1031}, {"C", 1033},          {"POSIX", 1033},        {nullptr, 1033},
      {"", 1033},            {"pt_PT.UTF-8", 2070}, {"pt_BR", 1046},        {"pt", 1046},
      {"zh_TW.Big5", 1028},  {"zh_HK", 1028},      {"zh_CN.GB18030", 2052}, {"zh", 2052},
      {"nb_NO", 1044},       {"no_NO", 1044},      {"nn", 1044},           {"sv_FI", 1053},
      {"he_IL.UTF-8", 1033}, {"ja_JP.eucJP", 1041}, {"fr_CA@euro", 1036},  {"en_GB", 1033},
      {"ko_KR", 1042},       {"pl_PL", 1045},      {"ru_RU.KOI8-R", 1049}, {"es_MX", 1034},
      {"it_IT", 1040},       {"nl_BE", 1043},      {"fi_FI", 1035},        {"da_DK", 1030},
  };
  // Streaming a null const char* is undefined, hence the substitute text for the null row.
  for (const Case& c : cases) EXPECT_EQ(qkplat::LangIdFromPosixLocale(c.name), c.id) << (c.name ? c.name : "null");
}

TEST(TextLocale, ThreadLocaleIsPerThread) {
  // New threads start from the user's locale, so it is pinned to 1033 to make the values below
  // independent of the environment.
  UserLocale en(1033);
  // On a thread of its own: the locale set here must not stay with the test's thread.
  std::thread([] {
    EXPECT_EQ(GetThreadLocale(), 1033u);
    EXPECT_TRUE(SetThreadLocale(1041));
    EXPECT_EQ(GetThreadLocale(), 1041u);
    LCID other = 0;
    // A thread started by one that has set 1041 still begins with the user's 1033. The join comes
    // before other is read, so there is no race.
    std::thread([&] { other = GetThreadLocale(); }).join();
    EXPECT_EQ(other, 1033u);
    SetLastError(0);
    EXPECT_FALSE(SetThreadLocale(0x1234));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The refused id must leave the earlier setting in place.
    EXPECT_EQ(GetThreadLocale(), 1041u);
  }).join();
  EXPECT_EQ(GetThreadLocale(), 1033u);
}

TEST(TextLocale, CompareStringByLocale) {
  EXPECT_EQ(CompareStringW(1053, 0, u"\u00F6", -1, u"z", -1), CSTR_GREATER_THAN);  // Swedish: ö after z
  EXPECT_EQ(CompareStringW(1031, 0, u"\u00F6", -1, u"z", -1), CSTR_LESS_THAN);
  EXPECT_EQ(CompareStringW(1033, NORM_IGNORECASE, u"ABC", -1, u"abc", -1), CSTR_EQUAL);
  // Without NORM_IGNORECASE case breaks the tie, and capitals sort after small letters. A
  // comparison by code unit would say the opposite, as A is 0x41 and a is 0x61.
  EXPECT_EQ(CompareStringW(1033, 0, u"ABC", -1, u"abc", -1), CSTR_GREATER_THAN);
  EXPECT_EQ(CompareStringW(1033, NORM_IGNORENONSPACE, u"r\u00E9sum\u00E9", -1, u"resume", -1), CSTR_EQUAL);
  // As numbers 2 comes before 10; compared digit by digit, "a2" would come after "a10".
  EXPECT_EQ(CompareStringW(1033, SORT_DIGITSASNUMBERS, u"a2", -1, u"a10", -1), CSTR_LESS_THAN);
  // A length of -1 means up to the terminator. With a length of 3 the differing fourth characters
  // are not looked at.
  EXPECT_EQ(CompareStringW(1033, 0, u"abcX", 3, u"abcY", 3), CSTR_EQUAL);
  SetLastError(0);
  // 0 can only mean failure, because the three CSTR_ results are 1, 2 and 3.
  EXPECT_EQ(CompareStringW(1033, 0x40000000, u"a", -1, u"b", -1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  EXPECT_EQ(CompareStringW(1033, 0, nullptr, -1, u"b", -1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
