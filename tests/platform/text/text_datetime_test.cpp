// Dates and times of a SYSTEMTIME in the locale's long and short forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/core/qkplat_internal.h"
#include "platform/qkwin.h"

namespace {

// Gives the date as UTF-8, or "<error>" when GetDateFormatW returns 0, so a failed call shows up
// as a readable mismatch. The null format leaves the form to flags.
std::string Date(LCID lcid, DWORD flags, const SYSTEMTIME& st) {
  char16_t buf[128];
  const int n = GetDateFormatW(lcid, flags, &st, nullptr, buf, 128);
  return n > 0 ? qkplat::Utf16ToUtf8(buf) : "<error>";
}
std::string Time(LCID lcid, DWORD flags, const SYSTEMTIME& st) {
  char16_t buf[128];
  const int n = GetTimeFormatW(lcid, flags, &st, nullptr, buf, 128);
  return n > 0 ? qkplat::Utf16ToUtf8(buf) : "<error>";
}
// Expected texts come from the date command: LC_ALL=C fixes English names, -u keeps the machine's
// time zone out, and the moment equals st in FormsOfTheLocale. If popen fails, the result is empty
// and the comparison fails.
std::string DtDateTool(const char* format) {
  std::string out;
  FILE* p = popen((std::string("LC_ALL=C date -u -d '2025-03-03 15:04:05' '") + format + "'").c_str(), "r");
  char buf[128];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST(TextDateTime, FormsOfTheLocale) {
  // The third field is the day of the week: 1 is Monday, and the 3 after it is the day of the
  // month.
  const SYSTEMTIME st = {2025, 3, 1, 3, 15, 4, 5, 678};
  EXPECT_EQ(Date(1033, DATE_LONGDATE, st), DtDateTool("+%A, %B %-d, %Y"));
  EXPECT_EQ(Time(1033, 0, st), DtDateTool("+%-I:%M:%S %p"));
  EXPECT_EQ(Time(1033, TIME_NOSECONDS, st), DtDateTool("+%-I:%M %p"));
  EXPECT_EQ(Date(1033, DATE_SHORTDATE, st), "3/3/2025");
  EXPECT_EQ(Date(1031, DATE_LONGDATE, st), "Montag, 3. M\xC3\xA4rz 2025");
  EXPECT_EQ(Time(1031, 0, st), "15:04:05");
  EXPECT_EQ(Date(LOCALE_USER_DEFAULT, DATE_LONGDATE, st).empty(), false);
}

TEST(TextDateTime, Errors) {
  const SYSTEMTIME st = {2025, 3, 1, 3, 15, 4, 5, 0};
  char16_t buf[64];
  // A null buffer of size 0 asks for the room needed: 21 characters plus the terminator, so 22.
  const int need = GetDateFormatW(1033, DATE_LONGDATE, &st, nullptr, nullptr, 0);
  EXPECT_EQ(need, int(std::char_traits<char16_t>::length(u"Monday, March 3, 2025")) + 1);
  SetLastError(0);
  EXPECT_EQ(GetDateFormatW(1033, DATE_LONGDATE, &st, nullptr, buf, 5), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A format of the caller's own excludes the DATE_ flags, just as the long and short flags
  // exclude each other below.
  EXPECT_EQ(GetDateFormatW(1033, DATE_LONGDATE, &st, u"yyyy", buf, 64), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FLAGS));
  EXPECT_EQ(GetDateFormatW(1033, DATE_LONGDATE | DATE_SHORTDATE, &st, nullptr, buf, 64), 0);
  SYSTEMTIME bad = st;
  bad.wMonth = 13;
  EXPECT_EQ(GetDateFormatW(1033, 0, &bad, nullptr, buf, 64), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_GT(GetTimeFormatW(1033, 0, nullptr, nullptr, buf, 64), 0);  // no time: now
}
