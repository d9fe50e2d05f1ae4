// Calendar time from the system's real-time clock, file-time and broken-down-time
// conversions, the local time zone (the host's zone data, TZ included) and MS-DOS times.
#include <time.h>

#include <cstring>
#include <mutex>

#include "platform/text/wincalendar.h"

#include "platform/core/qkplat_internal.h"
#include "platform/core/winsys.h"

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kEpochOffset = 11644473600;  // seconds from 1601-01-01 to 1970-01-01
// 2^63 - 1, so that an accepted file time also fits the signed 64-bit tick counts used by the
// conversions.
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

// Taken only inside OffsetAt. It is not recursive, so code that holds it must not call OffsetAt.
std::mutex g_tzLock;  // the C library's zone state is shared

inline uint64_t ToU64(const FILETIME& ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
inline FILETIME ToFileTime(uint64_t v) { return FILETIME{DWORD(v), DWORD(v >> 32)}; }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int64_t y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day falls at the end of its year.
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted first to get the floor; yoe then
  // stays within 0 to 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Days before a month counted from March: (153 * 1 + 2) / 5 = 31 for April, (153 * 2 + 2) / 5 =
  // 61 for May.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. That date gives era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // The leap days are taken out before dividing by 365. On the last day of an era, doe 146096,
  // this gives (146096 - 100 + 4 - 1) / 365 = 399; a plain division would give 400, one year too
  // many.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}
// The remainder of a negative day count is negative, hence the + 7 before the last step: day -1
// gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
int WeekdayOfDays(int64_t days1970) { return int(((days1970 % 7) + 7 + 4) % 7); }  // 1970-01-01: Thursday

bool ValidSystemTime(const SYSTEMTIME& st) {
  // The month is checked before DaysInMonth, which uses it as an array index. A leap second
  // (second 60) is refused.
  return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
         st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 &&
         st.wMilliseconds < 1000;
}

// Ticks since 1601 of a valid broken-down time.
int64_t TicksOf(const SYSTEMTIME& st) {
  // The epoch offset is a whole number of days (134774), so the division loses nothing.
  int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kEpochOffset / kSecondsPerDay;
  int64_t secs = days * kSecondsPerDay + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  return secs * kTicksPerSecond + int64_t(st.wMilliseconds) * 10000;
}

// The inverse of TicksOf, except that whatever is finer than a millisecond is cut off. The day of
// the week is worked out from the date.
SYSTEMTIME FromTicks(uint64_t ticks) {
  SYSTEMTIME st{};
  uint64_t secs = ticks / kTicksPerSecond;
  st.wMilliseconds = WORD((ticks % kTicksPerSecond) / 10000);
  // Signed, because dates before 1970 give negative day numbers: tick 0 gives -134774, which is
  // 1601-01-01.
  int64_t days1970 = int64_t(secs / kSecondsPerDay) - kEpochOffset / kSecondsPerDay;
  uint64_t rem = secs % kSecondsPerDay;
  int64_t y;
  int m, d;
  CivilFromDays(days1970, y, m, d);
  st.wYear = WORD(y);
  st.wMonth = WORD(m);
  st.wDay = WORD(d);
  st.wDayOfWeek = WORD(WeekdayOfDays(days1970));
  st.wHour = WORD(rem / 3600);
  st.wMinute = WORD(rem / 60 % 60);
  st.wSecond = WORD(rem % 60);
  return st;
}

inline int64_t UnixOfTicks(int64_t ticks) {
  // Rounds down for negative ticks too: -1 belongs to the second before 1601, not to its first
  // second.
  return (ticks >= 0 ? ticks / kTicksPerSecond : (ticks - kTicksPerSecond + 1) / kTicksPerSecond) - kEpochOffset;
}

// The local zone's offset from UTC in seconds at a moment (seconds since 1970), and whether
// daylight saving time is in force then.
long OffsetAt(time_t t, bool* dst = nullptr, std::string* name = nullptr) {
  std::lock_guard<std::mutex> g(g_tzLock);
  // localtime_r need not look at TZ itself, so the zone is set up on each call and a changed TZ
  // takes effect.
  tzset();
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  if (dst) *dst = tm.tm_isdst > 0;
  // Copied while the lock is held, since tm_zone points to storage of the C library.
  if (name && tm.tm_zone) *name = tm.tm_zone;
  return tm.tm_gmtoff;
}

time_t Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// ---- transition rules of a zone record -------------------------------------------------------
bool ValidRule(const SYSTEMTIME& r) {
  // A month of 0 marks a record without transitions, so the other fields are not looked at.
  if (r.wMonth == 0) return true;  // no transition
  if (r.wMonth > 12 || r.wHour > 23 || r.wMinute > 59 || r.wSecond > 59 || r.wMilliseconds > 999) return false;
  if (r.wYear) return r.wDay >= 1 && r.wDay <= DaysInMonth(r.wYear, r.wMonth);
  return r.wDay >= 1 && r.wDay <= 5 && r.wDayOfWeek <= 6;
}

// The local date and time of a rule in a year, as ticks; false when the rule is a fixed date
// of another year.
bool RuleTicks(const SYSTEMTIME& r, int year, int64_t& ticks) {
  SYSTEMTIME st{};
  st.wYear = WORD(year);
  st.wMonth = r.wMonth;
  st.wHour = r.wHour;
  st.wMinute = r.wMinute;
  st.wSecond = r.wSecond;
  st.wMilliseconds = r.wMilliseconds;
  if (r.wYear) {
    if (r.wYear != year) return false;
    st.wDay = r.wDay;
  } else {
    int first = WeekdayOfDays(DaysFromCivil(year, r.wMonth, 1));
    // The first such weekday of the month, then wDay - 1 weeks on. For the second Sunday of March
    // 2025 (the 1st is a Saturday, 6) this is 1 + (0 - 6 + 7) % 7 + 7 = 9. A wDay of 5 can run
    // past the month's end and is brought back by whole weeks: the last Sunday of October 2025
    // gives 33, then 26.
    int day = 1 + (int(r.wDayOfWeek) - first + 7) % 7 + (r.wDay - 1) * 7;
    while (day > DaysInMonth(year, r.wMonth)) day -= 7;
    st.wDay = WORD(day);
  }
  ticks = TicksOf(st);
  return true;
}

// Whether daylight saving time is in force at a UTC moment under a zone record.
bool InDaylight(const TIME_ZONE_INFORMATION& tz, int64_t utcTicks) {
  if (tz.DaylightDate.wMonth == 0 || tz.StandardDate.wMonth == 0) return false;
  // A bias is what is added to local time to get UTC, in minutes, so it is positive west of
  // Greenwich. OffsetAt counts the other way round, and in seconds.
  int64_t stdOffset = int64_t(tz.Bias + tz.StandardBias) * 60 * kTicksPerSecond;
  int64_t dstOffset = int64_t(tz.Bias + tz.DaylightBias) * 60 * kTicksPerSecond;
  // Rules are per local year, so the year is taken from the moment's local standard time, not from
  // UTC.
  int year = FromTicks(uint64_t(utcTicks - stdOffset)).wYear;
  int64_t start, end;
  if (!RuleTicks(tz.DaylightDate, year, start) || !RuleTicks(tz.StandardDate, year, end)) return false;
  start += stdOffset;  // the start is given in standard time, the end in daylight time
  end += dstOffset;
  if (start < end) return utcTicks >= start && utcTicks < end;
  // Daylight time spans the new year here, so it is in force except between its end and its next
  // start.
  return !(utcTicks >= end && utcTicks < start);  // southern hemisphere
}

// The rule form (n-th weekday of the month) of a transition at a local time.
SYSTEMTIME RuleOf(const SYSTEMTIME& local) {
  SYSTEMTIME r{};
  r.wMonth = local.wMonth;
  r.wDayOfWeek = local.wDayOfWeek;
  // A weekday with no further one in the month is written as 5 (last), even when it is also the
  // fourth. 30 March gives 5, since 37 > 31; 9 March gives 8 / 7 + 1 = 2. The year stays 0, which
  // makes the rule a recurring one.
  r.wDay = WORD(local.wDay + 7 > DaysInMonth(local.wYear, local.wMonth) ? 5 : (local.wDay - 1) / 7 + 1);
  r.wHour = local.wHour;
  r.wMinute = local.wMinute;
  r.wSecond = local.wSecond;
  return r;
}

void CopyName(WCHAR* dst, const std::string& name) {
  std::u16string n = qkplat::Utf8ToUtf16(name);
  // The name fields hold 32 units; cutting at 31 leaves one of the zeros written below as the
  // terminator.
  if (n.size() > 31) n.resize(31);
  std::memset(dst, 0, 32 * sizeof(WCHAR));
  n.copy(dst, n.size());
}

}  // namespace

QKPLAT_API void GetSystemTimeAsFileTime(LPFILETIME ft) {
  if (!ft) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t v = uint64_t(ts.tv_sec + kEpochOffset) * kTicksPerSecond + uint64_t(ts.tv_nsec / 100);
  *ft = ToFileTime(v);
}

QKPLAT_API void GetSystemTime(LPSYSTEMTIME st) {
  if (!st) return;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  *st = FromTicks(ToU64(ft));
}

QKPLAT_API void GetLocalTime(LPSYSTEMTIME st) {
  if (!st) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The clock is read once and the offset looked up for that same second, so time and offset
  // belong together even at a change.
  long offset = OffsetAt(ts.tv_sec);
  uint64_t v = uint64_t(ts.tv_sec + offset + kEpochOffset) * kTicksPerSecond + uint64_t(ts.tv_nsec / 100);
  *st = FromTicks(v);
}

QKPLAT_API BOOL SetLocalTime(const SYSTEMTIME*) { return Fail(ERROR_PRIVILEGE_NOT_HELD); }

QKPLAT_API BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  if (!lpFileTime || !lpSystemTime || ToU64(*lpFileTime) > kMaxFileTime) return Fail(ERROR_INVALID_PARAMETER);
  *lpSystemTime = FromTicks(ToU64(*lpFileTime));
  return TRUE;
}

QKPLAT_API BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
  if (!lpSystemTime || !lpFileTime || !ValidSystemTime(*lpSystemTime)) return Fail(ERROR_INVALID_PARAMETER);
  *lpFileTime = ToFileTime(uint64_t(TicksOf(*lpSystemTime)));
  return TRUE;
}

QKPLAT_API LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  // A null pointer counts as file time 0, so it equals a zero file time and sorts before the
  // others.
  uint64_t x = a ? ToU64(*a) : 0, y = b ? ToU64(*b) : 0;
  return x < y ? -1 : x > y ? 1 : 0;
}

namespace {
BOOL ShiftFileTime(const FILETIME* in, LPFILETIME out, int64_t seconds) {
  if (!in || !out) return Fail(ERROR_INVALID_PARAMETER);
  uint64_t v = ToU64(*in);
  int64_t delta = seconds * kTicksPerSecond;
  // The range is checked before adding. Neither v nor delta exceeds 2^63 - 1, so the sum cannot
  // wrap as an unsigned value. A negative delta is later added by unsigned wraparound, which is
  // exact because v is at least -delta. The input was copied to v, so in and out may be the same.
  if (v > kMaxFileTime || (delta < 0 && v < uint64_t(-delta)) || (delta > 0 && v + uint64_t(delta) > kMaxFileTime))
    return Fail(ERROR_INVALID_PARAMETER);
  *out = ToFileTime(v + uint64_t(delta));
  return TRUE;
}
}  // namespace

QKPLAT_API BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
  // The offset is the one at the moment of the call: a July file time converted in January gets
  // January's offset.
  return ShiftFileTime(lpFileTime, lpLocalFileTime, OffsetAt(Now()));
}

QKPLAT_API BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
  return ShiftFileTime(lpLocalFileTime, lpFileTime, -int64_t(OffsetAt(Now())));
}

QKPLAT_API DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION tzi) {
  if (!tzi) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  std::memset(tzi, 0, sizeof *tzi);
  time_t now = Now();
  bool nowDst = false;
  std::string nowName;
  long nowOffset = OffsetAt(now, &nowDst, &nowName);
  // Find this year's changes of daylight saving time: day by day, then to the second.
  SYSTEMTIME today = FromTicks(uint64_t(now + kEpochOffset) * kTicksPerSecond);
  time_t from = time_t(DaysFromCivil(today.wYear, 1, 1) * kSecondsPerDay);
  time_t to = time_t(DaysFromCivil(today.wYear + 1, 1, 1) * kSecondsPerDay);
  long stdOffset = nowOffset, dstOffset = nowOffset;
  std::string stdName = nowName, dstName;
  time_t toDst = 0, toStd = 0;
  bool prevDst;
  std::string name;
  // The state at the start of the year (in UTC) fills one of the two sides; the scan below fills
  // the other at the first change.
  long prevOffset = OffsetAt(from, &prevDst, &name);
  if (prevDst) {
    dstOffset = prevOffset;
    dstName = name;
  } else {
    stdOffset = prevOffset;
    stdName = name;
  }
  // The end is included, so a change on the last day of the year is seen as well. The scan stops
  // once one change in each direction is known.
  for (time_t t = from + kSecondsPerDay; t <= to && (!toDst || !toStd); t += kSecondsPerDay) {
    bool dst;
    OffsetAt(t, &dst);
    if (dst != prevDst) {
      time_t lo = t - kSecondsPerDay, hi = t;  // lo has the old state, hi the new one
      // Halves the day until lo and hi are one second apart; hi is then the first second of the
      // new state. A day takes about 17 steps.
      while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        bool d;
        OffsetAt(mid, &d);
        (d == prevDst ? lo : hi) = mid;
      }
      long offset = OffsetAt(hi, nullptr, &name);
      if (dst) {
        toDst = hi;
        dstOffset = offset;
        dstName = name;
      } else {
        toStd = hi;
        stdOffset = offset;
        stdName = name;
      }
      prevDst = dst;
    }
  }
  // The sign turns and seconds become minutes: an offset of 3600 (one hour east) gives a bias of
  // -60.
  tzi->Bias = LONG(-stdOffset / 60);
  CopyName(tzi->StandardName, stdName);
  // Only a year with both changes gets transition rules. Otherwise both dates keep month 0 from
  // the memset, which InDaylight reads as no daylight saving time.
  if (toDst && toStd) {
    CopyName(tzi->DaylightName, dstName);
    tzi->DaylightBias = LONG(-(dstOffset - stdOffset) / 60);
    // Each change is written in the local time in force just before it, as InDaylight expects.
    // With offsets 3600 and 7200 and both changes at 01:00 UTC, the start reads 02:00 and the end
    // 03:00.
    tzi->DaylightDate = RuleOf(FromTicks(uint64_t(toDst + stdOffset + kEpochOffset) * kTicksPerSecond));
    tzi->StandardDate = RuleOf(FromTicks(uint64_t(toStd + dstOffset + kEpochOffset) * kTicksPerSecond));
    return nowDst ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
  }
  CopyName(tzi->DaylightName, stdName);
  return TIME_ZONE_ID_UNKNOWN;
}

QKPLAT_API BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* utc,
                                                LPSYSTEMTIME local) {
  if (!utc || !local || !ValidSystemTime(*utc)) return Fail(ERROR_INVALID_PARAMETER);
  if (tz && (!ValidRule(tz->StandardDate) || !ValidRule(tz->DaylightDate))) return Fail(ERROR_INVALID_PARAMETER);
  int64_t ticks = TicksOf(*utc);
  int64_t shift;
  if (!tz) {
    shift = int64_t(OffsetAt(time_t(UnixOfTicks(ticks)))) * kTicksPerSecond;
  } else {
    LONG bias = tz->Bias + (InDaylight(*tz, ticks) ? tz->DaylightBias : tz->StandardBias);
    shift = -int64_t(bias) * 60 * kTicksPerSecond;
  }
  int64_t v = ticks + shift;
  // The shift can leave the range at its ends: 1601-01-01 00:00 UTC with a bias of 300 would fall
  // before tick 0.
  if (v < 0 || uint64_t(v) > kMaxFileTime) return Fail(ERROR_INVALID_PARAMETER);
  *local = FromTicks(uint64_t(v));
  return TRUE;
}

QKPLAT_API BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* local,
                                                LPSYSTEMTIME utc) {
  if (!local || !utc || !ValidSystemTime(*local)) return Fail(ERROR_INVALID_PARAMETER);
  if (tz && (!ValidRule(tz->StandardDate) || !ValidRule(tz->DaylightDate))) return Fail(ERROR_INVALID_PARAMETER);
  int64_t ticks = TicksOf(*local);
  int64_t v;
  if (!tz) {
    // Read as standard time first; where that moment has another offset, use that one.
    time_t guess = time_t(UnixOfTicks(ticks));
    // This lookup takes the local reading as if it were UTC; the next one uses the moment
    // corrected by it, and its offset counts. In a zone going from 3600 to 7200 at 01:00 UTC,
    // local 01:30 that day first finds 7200, then at 23:30 UTC the right 3600.
    long offset = OffsetAt(guess);
    long second = OffsetAt(guess - offset);
    v = ticks - int64_t(second) * kTicksPerSecond;
  } else {
    // The time is tried as standard time, and the rules decide at that moment. In the hour that
    // occurs twice when daylight time ends, this picks the second pass, in standard time.
    int64_t asStandard = ticks + int64_t(tz->Bias + tz->StandardBias) * 60 * kTicksPerSecond;
    v = InDaylight(*tz, asStandard) ? ticks + int64_t(tz->Bias + tz->DaylightBias) * 60 * kTicksPerSecond
                                    : asStandard;
  }
  if (v < 0 || uint64_t(v) > kMaxFileTime) return Fail(ERROR_INVALID_PARAMETER);
  *utc = FromTicks(uint64_t(v));
  return TRUE;
}

QKPLAT_API BOOL FileTimeToDosDateTime(const FILETIME* lpFileTime, LPWORD lpFatDate, LPWORD lpFatTime) {
  if (!lpFileTime || !lpFatDate || !lpFatTime || ToU64(*lpFileTime) > kMaxFileTime)
    return Fail(ERROR_INVALID_PARAMETER);
  SYSTEMTIME st = FromTicks(ToU64(*lpFileTime));
  // The year has seven bits, so 1980 + 127 = 2107 is the last; the lower bound keeps the
  // subtraction below from going negative.
  if (st.wYear < 1980 || st.wYear > 2107) return Fail(ERROR_INVALID_PARAMETER);
  *lpFatDate = WORD(((st.wYear - 1980) << 9) | (st.wMonth << 5) | st.wDay);
  *lpFatTime = WORD((st.wHour << 11) | (st.wMinute << 5) | (st.wSecond / 2));
  return TRUE;
}

QKPLAT_API BOOL DosDateTimeToFileTime(WORD wFatDate, WORD wFatTime, LPFILETIME lpFileTime) {
  if (!lpFileTime) return Fail(ERROR_INVALID_PARAMETER);
  SYSTEMTIME st{};
  st.wYear = WORD(1980 + (wFatDate >> 9));
  st.wMonth = WORD((wFatDate >> 5) & 0xF);
  st.wDay = WORD(wFatDate & 0x1F);
  st.wHour = WORD(wFatTime >> 11);
  st.wMinute = WORD((wFatTime >> 5) & 0x3F);
  st.wSecond = WORD((wFatTime & 0x1F) * 2);
  // The bit fields can hold impossible values, such as month 0 or 15, day 0 or second 62. They are
  // refused here, with the error code set by the callee; a date word of 0 therefore fails.
  return SystemTimeToFileTime(&st, lpFileTime);
}
