// Calendar time: the real clock of the system (never the process's virtual clock), file times
// (100-nanosecond units since 1601-01-01 UTC), broken-down times, the local time zone and
// MS-DOS dates and times.
#pragma once
#include "platform/core/winrecords.h"
#include "platform/core/wintypes.h"

#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu

QKPLAT_API void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
QKPLAT_API void GetSystemTime(LPSYSTEMTIME lpSystemTime);
QKPLAT_API void GetLocalTime(LPSYSTEMTIME lpSystemTime);
// Setting the clock is not ours to do: FALSE with ERROR_PRIVILEGE_NOT_HELD.
QKPLAT_API BOOL SetLocalTime(const SYSTEMTIME* lpSystemTime);

// Years 1601 to 30827; file times from 2^63 on are refused. SystemTimeToFileTime checks every
// field (the day of the week is ignored) and refuses invalid ones with ERROR_INVALID_PARAMETER.
QKPLAT_API BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
QKPLAT_API BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
QKPLAT_API LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);

// The local zone's current bias (daylight saving time included when it is in force now) is
// applied, whatever the date of the file time, so that the two functions undo each other.
QKPLAT_API BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
QKPLAT_API BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);

// The local zone (from the host's zone data) as bias and transition rules of the current year.
QKPLAT_API DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation);
// With a null zone the host's zone data for that very moment is used; with a zone record its
// bias and transition rules (a rule with wYear 0 is the wDay-th (5: last) wDayOfWeek of the
// month; otherwise a fixed date of that year).
QKPLAT_API BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                                const SYSTEMTIME* lpUniversalTime, LPSYSTEMTIME lpLocalTime);
QKPLAT_API BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                                const SYSTEMTIME* lpLocalTime, LPSYSTEMTIME lpUniversalTime);

// MS-DOS date: years since 1980 in bits 9-15, month 5-8, day 0-4; time: hours 11-15,
// minutes 5-10, seconds / 2 in 0-4. Only 1980-01-01 to 2107-12-31 can be expressed; odd
// seconds are rounded down. No time-zone conversion takes place.
QKPLAT_API BOOL FileTimeToDosDateTime(const FILETIME* lpFileTime, LPWORD lpFatDate, LPWORD lpFatTime);
QKPLAT_API BOOL DosDateTimeToFileTime(WORD wFatDate, WORD wFatTime, LPFILETIME lpFileTime);

// ---- dates and times as text ----------------------------------------------------------------
#define DATE_SHORTDATE 0x00000001u
#define DATE_LONGDATE 0x00000002u
#define TIME_NOMINUTESORSECONDS 0x00000001u
#define TIME_NOSECONDS 0x00000002u
#define TIME_NOTIMEMARKER 0x00000004u
#define TIME_FORCE24HOURFORMAT 0x00000008u
// Formats a date (null: today) by a picture (null: the locale's short date; DATE_LONGDATE: the
// locale's long date, "Monday, March 3, 2025", its weekday worked out from the date; a picture
// with either flag gives ERROR_INVALID_FLAGS). Pictures: d dd (day), ddd dddd (English day names),
// M MM (month), MMM MMMM (English month names), y yy yyyy (year), 'quoted text'; every other
// character is copied. The locale's pictures are the system's defaults of the library's 18
// languages; any other locale formats as 1033. The result counts units with the terminator; a
// size of 0 asks for the size; a buffer too small fails with ERROR_INSUFFICIENT_BUFFER.
QKPLAT_API int GetDateFormatW(DWORD Locale, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCWSTR lpFormat,
                              LPWSTR lpDateStr, int cchDate);
// The same for times (null: now): h hh (12-hour), H HH (24-hour), m mm, s ss, t tt (the locale's
// AM/PM mark, first letter or whole). TIME_NOSECONDS and TIME_NOMINUTESORSECONDS drop those fields
// with the separator before them; TIME_NOTIMEMARKER drops the mark, TIME_FORCE24HOURFORMAT uses
// 24 hours.
QKPLAT_API int GetTimeFormatW(DWORD Locale, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCWSTR lpFormat,
                              LPWSTR lpTimeStr, int cchTime);
