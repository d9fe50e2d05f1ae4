/*
 * Checks the calendar side of the Windows API declared in platform/qkwin.h: conversions between
 * broken-down times, 64-bit tick counts and packed DOS words, time-zone shifts, and date and time
 * text. The small helpers at the top build inputs and turn results into numbers or strings, so
 * that a failed comparison prints something readable. The conversion tests run tables of known
 * values, while the text tests also ask the date command for the expected string. The zone tests
 * depend on the process-wide TZ variable, which their fixture saves before a test and restores
 * after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/qkwin.h"

namespace {

// Joins the two halves into one count of 100-nanosecond ticks since 1601: high 1 with low 0 gives
// 0x100000000.
uint64_t U64(const FILETIME& ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
// Inverse of U64: the cast to DWORD keeps the low 32 bits and the shift supplies the high ones.
FILETIME Ft(uint64_t v) { return FILETIME{DWORD(v), DWORD(v >> 32)}; }
// The third member of SYSTEMTIME is the day of the week, which stays 0 here whatever the date.
// Tests that care about the weekday must therefore compare or set it themselves.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return SYSTEMTIME{WORD(y), WORD(mo), 0, WORD(d), WORD(h), WORD(mi), WORD(s), WORD(ms)};
}
// Leaves the weekday out, so two times with equal text may still differ in wDayOfWeek.
std::string TimeText(const SYSTEMTIME& st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, st.wMilliseconds);
  return buf;
}

TEST(Calendar, SystemTimeFileTimeRoundTrip) {
  struct Case {
    SYSTEMTIME st;
    uint64_t ticks;
    // Held apart from st because St stores 0 there; 0 is Sunday, so the 1 for 1601-01-01 means
    // Monday.
    WORD dayOfWeek;
  } cases[] = {
      {St(1601, 1, 1), 0, 1},
      {St(1970, 1, 1), 116444736000000000ull, 4},
      {St(1900, 2, 28, 23, 59, 59, 999), 94405823999990000ull, 3},  // 1900 has no leap day
      {St(1900, 3, 1), 94405824000000000ull, 4},
      {St(2000, 2, 29, 12, 34, 56, 789), 125963012967890000ull, 2},  // 2000 has one
      {St(2024, 2, 29, 6, 7, 8, 9), 133536604280090000ull, 4},
      {St(2100, 2, 28), 157519296000000000ull, 0},
      {St(2100, 3, 1), 157520160000000000ull, 1},
      {St(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ull, 5},
  };
  // Goes to ticks and back, so an error that cancels out over the two conversions is still caught
  // by the tick value in the table.
  for (const Case& c : cases) {
    SCOPED_TRACE(TimeText(c.st));
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
    EXPECT_EQ(U64(ft), c.ticks);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(TimeText(back), TimeText(c.st));
    EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek);
  }
  // Sub-millisecond ticks are dropped.
  FILETIME ft = Ft(116444736000000000ull + 12345);
  // 12345 ticks are 1.2345 ms, of which only the whole millisecond survives.
  SYSTEMTIME st{};
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(st.wMilliseconds, 1);
  // With the top bit set the count is negative as a signed 64-bit value, and it must be refused.
  // The last table row lies just below this limit.
  ft = Ft(0x8000000000000000ull);
  EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Calendar, InvalidSystemTimesAreRefused) {
  // Each entry has one field out of range for its date, so a single missing check shows up by
  // itself. The last two lie one day outside the accepted span, which runs from 1601 to the end of
  // 30827.
  SYSTEMTIME cases[] = {St(1900, 2, 29), St(2023, 2, 29), St(2024, 4, 31), St(2024, 13, 1), St(2024, 0, 1),
                        St(2024, 1, 0),  St(2024, 1, 1, 24), St(2024, 1, 1, 0, 60), St(2024, 1, 1, 0, 0, 60),
                        St(2024, 1, 1, 0, 0, 0, 1000), St(1600, 12, 31), St(30828, 1, 1)};
  for (const SYSTEMTIME& st : cases) {
    FILETIME ft{};
    // Clears the error so that the value read below can't be left over from the previous case.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << TimeText(st);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

// The date word packs the year since 1980 in the top 7 bits, then 4 bits of month and 5 of day.
// The time word packs 5 bits of hour, 6 of minute and 5 of seconds divided by two. For example
// 0x585D is 44, 2, 29, or 2024-02-29, and 0x6DAF is 13, 45, 15, or 13:45:30.
TEST(Calendar, DosDateAndTime) {
  struct Case {
    SYSTEMTIME st;
    WORD date, time;
    // The time expected after the return trip, which differs from st where an odd second or
    // milliseconds were lost.
    SYSTEMTIME back;
  } cases[] = {
      {St(1980, 1, 1), 0x0021, 0x0000, St(1980, 1, 1)},
      {St(2107, 12, 31, 23, 59, 58), 0xFF9F, 0xBF7D, St(2107, 12, 31, 23, 59, 58)},
      {St(2024, 2, 29, 13, 45, 31, 900), 0x585D, 0x6DAF, St(2024, 2, 29, 13, 45, 30)},  // odd seconds round down
      {St(2000, 2, 29, 0, 0, 1), 0x285D, 0x0000, St(2000, 2, 29)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TimeText(c.st));
    FILETIME ft{}, back{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
    WORD date = 0, time = 0;
    ASSERT_TRUE(FileTimeToDosDateTime(&ft, &date, &time));
    EXPECT_EQ(date, c.date);
    EXPECT_EQ(time, c.time);
    ASSERT_TRUE(DosDateTimeToFileTime(date, time, &back));
    SYSTEMTIME st{};
    FileTimeToSystemTime(&back, &st);
    EXPECT_EQ(TimeText(st), TimeText(c.back));
  }
  // Seven bits of year reach from 1980 to 1980 + 127 = 2107, so these times, just before and just
  // after that span, have no packed form.
  for (SYSTEMTIME outside : {St(1979, 12, 31, 23, 59, 59), St(2108, 1, 1)}) {
    FILETIME ft{};
    SystemTimeToFileTime(&outside, &ft);
    WORD date = 1, time = 1;
    EXPECT_FALSE(FileTimeToDosDateTime(&ft, &date, &time)) << TimeText(outside);
  }
  // The bit fields can hold more than a calendar allows, so unpacking has to check the values. In
  // 0x01A1 the month bits read 13, and in 0x001E the seconds bits read 30, which doubles to 60.
  struct Bad {
    WORD date, time;
  } bad[] = {{0x0000, 0x0000},    // month 0, day 0
             {0x01A1, 0x0000},    // month 13
             {0x005E, 0x0000},    // 30 February
             {0x0021, 0xC000},    // hour 24
             {0x0021, 0x0780},    // minute 60
             {0x0021, 0x001E}};   // 60 seconds
  for (const Bad& b : bad) {
    FILETIME ft{};
    EXPECT_FALSE(DosDateTimeToFileTime(b.date, b.time, &ft)) << std::hex << b.date << " " << b.time;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(Calendar, CompareFileTime) {
  // big and low are neighbouring values with opposite halves: low has the larger low part but a
  // high part of 0. A comparison that started with the low parts would get them the wrong way
  // round.
  FILETIME a = Ft(5), b = Ft(6), big = Ft(0x100000000ull), low = Ft(0xFFFFFFFFull);
  EXPECT_EQ(CompareFileTime(&a, &b), -1);
  EXPECT_EQ(CompareFileTime(&b, &a), 1);
  EXPECT_EQ(CompareFileTime(&a, &a), 0);
  EXPECT_EQ(CompareFileTime(&big, &low), 1);  // the high part decides
}

// Time-zone tests run under POSIX zone rules, which need no zone files.
class TimeZone : public testing::Test {
 protected:
  // Copies the value into a string because the pointer from getenv may not survive the setenv
  // calls in Use. The flag tells an unset variable from one that is set but empty.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
  }
  // Puts TZ back as it was, removing it if it was unset, and calls tzset so that later tests don't
  // inherit the zone.
  void TearDown() override {
    if (hadTz_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // tzset makes the C library read the new rules; changing the variable alone need not affect
  // conversions already set up.
  static void Use(const char* rules) {
    setenv("TZ", rules, 1);
    tzset();
  }
  // POSIX offsets count westward, so CET-1 is one hour ahead of UTC. M3.5.0 means month 3, week 5
  // (the last), day 0 (Sunday), at 2:00 unless a time such as /3 follows.
  static constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
  // The southern order: daylight time starts in October and ends in April, so it runs across the
  // new year.
  static constexpr const char* kEastAustralia = "AEST-10AEDT,M10.1.0,M4.1.0/3";
  std::string saved_;
  bool hadTz_ = false;
};

TEST_F(TimeZone, InformationOfTheLocalZone) {
  Use(kCentralEurope);
  TIME_ZONE_INFORMATION tz{};
  // Which of the two ids comes back depends on the day the test runs, so both are accepted.
  DWORD id = GetTimeZoneInformation(&tz);
  EXPECT_TRUE(id == TIME_ZONE_ID_STANDARD || id == TIME_ZONE_ID_DAYLIGHT);
  // Bias is in minutes and is added to local time to get UTC, hence the negative sign for a zone
  // east of Greenwich. In summer -60 and -60 add up to the two hours of CEST.
  EXPECT_EQ(tz.Bias, -60);
  EXPECT_EQ(tz.StandardBias, 0);
  EXPECT_EQ(tz.DaylightBias, -60);
  EXPECT_EQ(std::u16string(tz.StandardName), u"CET");
  EXPECT_EQ(std::u16string(tz.DaylightName), u"CEST");
  // Daylight time starts on the last Sunday of March at 2:00 standard time and ends on the
  // last Sunday of October at 3:00 daylight time.
  EXPECT_EQ(TimeText(tz.DaylightDate), "0000-03-05 02:00:00.000");
  // Year 0 marks a yearly rule, in which wDay is a week number and not a day of the month. So
  // 03-05 with weekday 0 reads as the last Sunday of March.
  EXPECT_EQ(tz.DaylightDate.wDayOfWeek, 0);
  EXPECT_EQ(TimeText(tz.StandardDate), "0000-10-05 03:00:00.000");

  Use(kEastAustralia);
  GetTimeZoneInformation(&tz);
  EXPECT_EQ(tz.Bias, -600);
  EXPECT_EQ(tz.DaylightBias, -60);
  EXPECT_EQ(TimeText(tz.DaylightDate), "0000-10-01 02:00:00.000");
  EXPECT_EQ(TimeText(tz.StandardDate), "0000-04-01 03:00:00.000");

  Use("JST-9");
  // tz still holds the Australian rules at this point, so the month of 0 checked below also shows
  // that the call overwrites them when a zone has no daylight time.
  EXPECT_EQ(GetTimeZoneInformation(&tz), TIME_ZONE_ID_UNKNOWN);
  EXPECT_EQ(tz.Bias, -540);
  EXPECT_EQ(tz.DaylightDate.wMonth, 0);
}

TEST_F(TimeZone, UniversalAndLocalTimes) {
  struct Case {
    const char* zone;
    SYSTEMTIME utc, local;
    // False where the local time occurs twice as the clocks go back. Such a time names two UTC
    // moments, so the way back has no single answer to check.
    bool reversible;
  } cases[] = {
      {kCentralEurope, St(2024, 7, 1, 12), St(2024, 7, 1, 14), true},
      {kCentralEurope, St(2024, 1, 15, 12), St(2024, 1, 15, 13), true},
      {kCentralEurope, St(2023, 12, 31, 23, 30), St(2024, 1, 1, 0, 30), true},
      {kCentralEurope, St(2024, 3, 31, 0, 59, 59), St(2024, 3, 31, 1, 59, 59), true},
      {kCentralEurope, St(2024, 3, 31, 1), St(2024, 3, 31, 3), true},
      {kCentralEurope, St(2024, 10, 27, 0, 59, 59), St(2024, 10, 27, 2, 59, 59), false},  // 2:59:59 twice
      {kCentralEurope, St(2024, 10, 27, 1), St(2024, 10, 27, 2), false},
      {kEastAustralia, St(2024, 1, 15), St(2024, 1, 15, 11), true},
      {kEastAustralia, St(2024, 7, 1), St(2024, 7, 1, 10), true},
      {kEastAustralia, St(2024, 4, 6, 15, 59, 59), St(2024, 4, 7, 2, 59, 59), false},
      {kEastAustralia, St(2024, 4, 6, 16), St(2024, 4, 7, 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + TimeText(c.utc));
    Use(c.zone);
    // Filled from the zone just selected, so the null pointer and the record describe the same
    // rules and must give the same results.
    TIME_ZONE_INFORMATION tz{};
    GetTimeZoneInformation(&tz);
    // Once with the host's zone data, once with the zone record and its rules.
    for (const TIME_ZONE_INFORMATION* zone : {static_cast<const TIME_ZONE_INFORMATION*>(nullptr),
                                              static_cast<const TIME_ZONE_INFORMATION*>(&tz)}) {
      SYSTEMTIME local{}, utc{};
      ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(zone, &c.utc, &local));
      EXPECT_EQ(TimeText(local), TimeText(c.local)) << (zone ? "record" : "host");
      if (c.reversible) {
        ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(zone, &c.local, &utc));
        EXPECT_EQ(TimeText(utc), TimeText(c.utc)) << (zone ? "record" : "host");
      }
    }
  }
  SYSTEMTIME bad = St(2024, 2, 30), out{};
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(nullptr, &bad, &out));
  // The months are set because a rule with month 0 means no daylight time, and the bad week might
  // then go unnoticed. The standard rule is valid, which leaves the week of 6 as the only flaw.
  TIME_ZONE_INFORMATION badRule{};
  badRule.DaylightDate.wMonth = 3;
  badRule.DaylightDate.wDay = 6;  // there is no sixth week
  badRule.StandardDate.wMonth = 10;
  badRule.StandardDate.wDay = 5;
  SYSTEMTIME utc = St(2024, 1, 1);
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&badRule, &utc, &out));
}

TEST_F(TimeZone, LocalFileTimesUseTheCurrentBias) {
  Use("EST5");
  FILETIME utc = Ft(133536604280090000ull), local{}, back{};
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  // Five hours are 5 * 3600 seconds of 10000000 ticks each. EST5 names no daylight time, so the
  // shift is the same on any date.
  EXPECT_EQ(U64(local), U64(utc) - 5ull * 3600 * 10000000);
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
  EXPECT_EQ(U64(back), U64(utc));
  // Ten ticks less five hours would be negative, which a file time can't express.
  FILETIME early = Ft(10), out{};
  EXPECT_FALSE(FileTimeToLocalFileTime(&early, &out));  // before 1601

  // The clocks: local time is universal time shifted by the zone.
  SYSTEMTIME sysNow{}, localNow{};
  GetSystemTime(&sysNow);
  GetLocalTime(&localNow);
  FILETIME a{}, b{}, c{};
  SystemTimeToFileTime(&sysNow, &a);
  SystemTimeToFileTime(&localNow, &b);
  // Taking off the five hours leaves only the time that passed between the two clock readings.
  int64_t diff = int64_t(U64(a)) - int64_t(U64(b)) - 5ll * 3600 * 10000000;
  EXPECT_LT(diff < 0 ? -diff : diff, 20000000);  // taken within two seconds of each other
  GetSystemTimeAsFileTime(&c);
  // 11644473600 is the number of seconds from 1601 to 1970, the start of Unix time.
  int64_t unixSeconds = int64_t(U64(c) / 10000000) - 11644473600ll;
  EXPECT_LE(std::llabs(unixSeconds - int64_t(std::time(nullptr))), 2);

  EXPECT_FALSE(SetLocalTime(&localNow));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
}

// Short dates and times of the system's pictures; the 1033 texts are those that date(1) gives
// for the same moment with the matching format.
std::string DateTool(const char* format, int y, int mo, int d, int h, int mi) {
  char cmd[160];
  std::snprintf(cmd, sizeof cmd, "LC_ALL=C date -u -d '%04d-%02d-%02d %02d:%02d:00' '+%s'", y, mo, d, h, mi, format);
  std::string out;
  if (FILE* f = popen(cmd, "r")) {
    char buf[128];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Turns non-ASCII characters into '?' instead of dropping them, so an unexpected one, such as a
// special space, makes the comparison fail.
std::string Narrow(const WCHAR* s) {
  std::string out;
  for (; *s; ++s) out += char(*s < 0x80 ? *s : '?');
  return out;
}

TEST(DateText, PicturesOfTheLocale) {
  // The times include 0:05 and 12:00, which a 12-hour clock must show as 12:05 AM and 12:00 PM,
  // and the dates have one-digit and two-digit days and months.
  struct Case {
    int y, mo, d, h, mi;
  } cases[] = {{2024, 3, 7, 0, 5}, {1999, 12, 31, 12, 0}, {2031, 10, 1, 23, 59}, {2008, 1, 19, 9, 30}};
  WCHAR buf[64];
  for (const auto& c : cases) {
    // The 42 seconds must not appear in the text, since the calls below ask for none.
    SYSTEMTIME st = St(c.y, c.mo, c.d, c.h, c.mi, 42);
    ASSERT_GT(GetDateFormatW(1033, DATE_SHORTDATE, &st, nullptr, buf, 64), 0);
    EXPECT_EQ(Narrow(buf), DateTool("%-m/%-d/%Y", c.y, c.mo, c.d, c.h, c.mi));
    ASSERT_GT(GetTimeFormatW(1033, TIME_NOSECONDS, &st, nullptr, buf, 64), 0);
    EXPECT_EQ(Narrow(buf), DateTool("%-I:%M %p", c.y, c.mo, c.d, c.h, c.mi));
    ASSERT_GT(GetTimeFormatW(1031, TIME_NOSECONDS, &st, nullptr, buf, 64), 0);
    EXPECT_EQ(Narrow(buf), DateTool("%H:%M", c.y, c.mo, c.d, c.h, c.mi));
    ASSERT_GT(GetDateFormatW(1031, DATE_SHORTDATE, &st, nullptr, buf, 64), 0);
    EXPECT_EQ(Narrow(buf), DateTool("%d.%m.%Y", c.y, c.mo, c.d, c.h, c.mi));
  }
  SYSTEMTIME st = St(2024, 3, 7, 15, 4, 9);
  ASSERT_GT(GetTimeFormatW(1033, 0, &st, nullptr, buf, 64), 0);
  EXPECT_EQ(Narrow(buf), "3:04:09 PM");
  ASSERT_GT(GetTimeFormatW(1033, TIME_NOTIMEMARKER | TIME_NOMINUTESORSECONDS, &st, nullptr, buf, 64), 0);
  EXPECT_EQ(Narrow(buf), "3");
  // Quotes enclose literal text, here a comma and a space, while a doubled quote gives one
  // apostrophe.
  ASSERT_GT(GetDateFormatW(1033, 0, &st, u"dddd', 'MMM d''yy", buf, 64), 0);
  EXPECT_EQ(Narrow(buf), "Sunday, Mar 7'24");  // the day name follows wDayOfWeek (0 here)
  // A size of 0 asks for the length: "3/7/2024" has 8 characters and the terminator makes 9. The
  // next call offers 8 and so falls short by one.
  EXPECT_EQ(GetDateFormatW(1033, DATE_SHORTDATE, &st, nullptr, nullptr, 0), 9);
  EXPECT_EQ(GetDateFormatW(1033, DATE_SHORTDATE, &st, nullptr, buf, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GT(GetDateFormatW(1033, DATE_LONGDATE, &st, nullptr, buf, 64), 0);
  EXPECT_EQ(Narrow(buf), "Thursday, March 7, 2024");  // the long date works out its weekday
  st.wMonth = 13;
  EXPECT_EQ(GetDateFormatW(1033, DATE_SHORTDATE, &st, nullptr, buf, 64), 0);
}

}  // namespace
