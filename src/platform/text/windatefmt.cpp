// Dates and times as text by the system's pictures.
#include <string>

#include "platform/core/winsys.h"
#include "platform/text/wincalendar.h"
#include "platform/text/wintext.h"

namespace {

// One row per language. An empty am or pm means that the language writes no time marker.
struct DatePictures {
  LANGID lang;
  const char16_t* shortDate;
  const char16_t* time;
  const char16_t* am;
  const char16_t* pm;
};

// The default pictures of the library's languages; the first is the fallback.
const DatePictures kPictures[] = {
    {1033, u"M/d/yyyy", u"h:mm:ss tt", u"AM", u"PM"},
    {1041, u"yyyy/MM/dd", u"H:mm:ss", u"午前", u"午後"},
    {1031, u"dd.MM.yyyy", u"HH:mm:ss", u"", u""},
    {1034, u"dd/MM/yyyy", u"H:mm:ss", u"", u""},
    {1036, u"dd/MM/yyyy", u"HH:mm:ss", u"", u""},
    {2052, u"yyyy/M/d", u"H:mm:ss", u"上午", u"下午"},
    {1028, u"yyyy/M/d", u"tt hh:mm:ss", u"上午", u"下午"},
    {1030, u"dd-MM-yyyy", u"HH:mm:ss", u"", u""},
    {1035, u"d.M.yyyy", u"H:mm:ss", u"", u""},
    {1040, u"dd/MM/yyyy", u"HH:mm:ss", u"", u""},
    {1042, u"yyyy-MM-dd", u"tt h:mm:ss", u"오전", u"오후"},
    {1043, u"d-M-yyyy", u"HH:mm:ss", u"", u""},
    {1044, u"dd.MM.yyyy", u"HH:mm:ss", u"", u""},
    {1046, u"dd/MM/yyyy", u"HH:mm:ss", u"", u""},
    {2070, u"dd/MM/yyyy", u"HH:mm:ss", u"", u""},
    {1049, u"dd.MM.yyyy", u"H:mm:ss", u"", u""},
    {1053, u"yyyy-MM-dd", u"HH:mm:ss", u"", u""},
    {1045, u"dd.MM.yyyy", u"HH:mm:ss", u"", u""},
};

const DatePictures& PicturesOf(DWORD locale) {
  // ResolveLcid gives 0 for a locale without data, which matches no row and so ends at the
  // fallback. Matching is on the full language id, so 2057 does not share a row with 1033 by
  // language but also takes the fallback.
  LANGID lang = LANGIDFROMLCID(qkplat::ResolveLcid(locale));
  for (const auto& p : kPictures)
    if (p.lang == lang) return p;
  return kPictures[0];
}

// Indexed by wDayOfWeek, where 0 is Sunday. These names and the month names serve the pictures
// with three or more letters, whatever the locale.
const char16_t* const kDayNames[] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                     u"Thursday", u"Friday", u"Saturday"};
const char16_t* const kMonthNames[] = {u"January", u"February", u"March",     u"April",   u"May",      u"June",
                                       u"July",    u"August",   u"September", u"October", u"November", u"December"};

// digits is a minimum and never cuts: 7 with two digits gives "07", 2024 with one gives "2024".
// The loop body runs before its test so that 0 still yields a digit.
void DateNumber(std::u16string& out, unsigned value, int digits) {
  std::u16string s;
  do {
    s.insert(s.begin(), char16_t(u'0' + value % 10));
    value /= 10;
  } while (value);
  while (int(s.size()) < digits) s.insert(s.begin(), u'0');
  out += s;
}

// Length of the run of character c at p.
int PictureRun(const char16_t* p, char16_t c) {
  // c must not be 0, since the terminator is what stops the run at the end of the picture.
  int n = 0;
  while (p[n] == c) ++n;
  return n;
}

// Shared ending of the date and time calls. Sizes include the terminator, and size 0 asks for the
// space needed without touching out. A buffer that is too small is left unwritten.
int DeliverDateText(const std::u16string& text, LPWSTR out, int size) {
  int need = int(text.size()) + 1;
  if (size == 0) return need;
  if (!out || size < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  text.copy(out, text.size());
  out[text.size()] = 0;
  return need;
}

// Copies a quoted literal starting at p (the opening quote); returns the position after it.
const char16_t* PictureLiteral(const char16_t* p, std::u16string& out) {
  // Example: 'o''clock' yields o'clock. An unclosed literal runs to the end of the picture, and
  // the returned pointer then rests on the terminator, which ends the caller's loop.
  if (p[1] == u'\'') {  // two quotes outside a literal stand for one
    out += u'\'';
    return p + 2;
  }
  ++p;
  while (*p) {
    if (*p == u'\'') {
      if (p[1] != u'\'') return p + 1;
      ++p;  // a doubled quote stands for one
    }
    out += *p++;
  }
  return p;
}

}  // namespace

QKPLAT_API int GetDateFormatW(DWORD Locale, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCWSTR lpFormat,
                              LPWSTR lpDateStr, int cchDate) {
  // The flags choose a built-in picture, so they exclude each other and cannot be combined with a
  // picture of the caller's own.
  if ((dwFlags & (DATE_LONGDATE | DATE_SHORTDATE)) == (DATE_LONGDATE | DATE_SHORTDATE) ||
      (lpFormat && (dwFlags & (DATE_LONGDATE | DATE_SHORTDATE)))) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  SYSTEMTIME now{};
  if (!lpDate) {
    GetLocalTime(&now);
    lpDate = &now;
  }
  // The month range also protects the index wMonth - 1 into kMonthNames further down.
  if (lpDate->wMonth < 1 || lpDate->wMonth > 12 || lpDate->wDay < 1 || lpDate->wDay > 31) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The long form comes from ICU through LongDateText, which signals any failure with an empty
  // string. Only the short form and custom pictures go through the loop below.
  if (dwFlags & DATE_LONGDATE) {
    const std::u16string text = qkplat::LongDateText(Locale, lpDate->wYear, lpDate->wMonth, lpDate->wDay);
    if (text.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    return DeliverDateText(text, lpDateStr, cchDate);
  }
  const char16_t* p = lpFormat ? lpFormat : PicturesOf(Locale).shortDate;
  std::u16string out;
  while (*p) {
    char16_t c = *p;
    if (c == u'\'') {
      p = PictureLiteral(p, out);
      continue;
    }
    // The length of the run selects the form: for d and M, one or two letters give a number, three
    // the short name, and more the full name. A count of 0 marks a character that is copied as it
    // stands.
    int n = (c == u'd' || c == u'M' || c == u'y') ? PictureRun(p, c) : 0;
    if (!n) {
      out += c;
      ++p;
      continue;
    }
    p += n;
    if (c == u'd') {
      if (n <= 2) DateNumber(out, lpDate->wDay, n);
      else {
        // The weekday is taken from the caller's structure, not worked out from the date. The
        // remainder keeps the index inside the table.
        std::u16string name = kDayNames[lpDate->wDayOfWeek % 7];
        out += n == 3 ? name.substr(0, 3) : name;
      }
    } else if (c == u'M') {
      if (n <= 2) DateNumber(out, lpDate->wMonth, n);
      else {
        std::u16string name = kMonthNames[lpDate->wMonth - 1];
        out += n == 3 ? name.substr(0, 3) : name;
      }
    } else if (n <= 2) {
      // For 2005, "y" gives 5 and "yy" gives 05; three or more letters give 2005.
      DateNumber(out, lpDate->wYear % 100, n == 1 ? 1 : 2);
    } else {
      DateNumber(out, lpDate->wYear, 4);
    }
  }
  return DeliverDateText(out, lpDateStr, cchDate);
}

QKPLAT_API int GetTimeFormatW(DWORD Locale, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCWSTR lpFormat,
                              LPWSTR lpTimeStr, int cchTime) {
  SYSTEMTIME now{};
  if (!lpTime) {
    GetLocalTime(&now);
    lpTime = &now;
  }
  // Only the time fields are checked, because the date fields play no part here.
  if (lpTime->wHour > 23 || lpTime->wMinute > 59 || lpTime->wSecond > 59) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const DatePictures& pics = PicturesOf(Locale);
  const char16_t* p = lpFormat ? lpFormat : pics.time;
  std::u16string out;
  // Text between fields waits until the next field: a dropped field takes the text before it.
  std::u16string pending;
  while (*p) {
    char16_t c = *p;
    if (c == u'\'') {
      // Literals go to pending like other text, so they vanish together with a dropped field.
      p = PictureLiteral(p, pending);
      continue;
    }
    bool field = c == u'h' || c == u'H' || c == u'm' || c == u's' || c == u't';
    if (!field) {
      pending += c;
      ++p;
      continue;
    }
    int n = PictureRun(p, c);
    p += n;
    // Example: "h:mm:ss tt" at 15:04:05 with TIME_NOSECONDS. "3:04" is out when ss is dropped
    // together with its colon; the space before tt is then collected and the result is "3:04 PM".
    bool drop = (c == u'm' && (dwFlags & TIME_NOMINUTESORSECONDS)) ||
                (c == u's' && (dwFlags & (TIME_NOSECONDS | TIME_NOMINUTESORSECONDS))) ||
                (c == u't' && (dwFlags & (TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT)));
    if (drop) {
      // A field dropped at the front takes the text after it instead.
      if (out.empty()) {
        while (*p && *p != u'h' && *p != u'H' && *p != u'm' && *p != u's' && *p != u't' && *p != u'\'') ++p;
      }
      pending.clear();
      continue;
    }
    out += pending;
    pending.clear();
    unsigned hour = lpTime->wHour;
    switch (c) {
      // On the 12-hour clock 0 and 12 both show as 12, and 13 shows as 1. TIME_FORCE24HOURFORMAT
      // makes h behave like H.
      case u'h':
        if (dwFlags & TIME_FORCE24HOURFORMAT) DateNumber(out, hour, n > 1 ? 2 : 1);
        else DateNumber(out, hour % 12 ? hour % 12 : 12, n > 1 ? 2 : 1);
        break;
      case u'H': DateNumber(out, hour, n > 1 ? 2 : 1); break;
      case u'm': DateNumber(out, lpTime->wMinute, n > 1 ? 2 : 1); break;
      case u's': DateNumber(out, lpTime->wSecond, n > 1 ? 2 : 1); break;
      default: {
        // The marker comes from the locale's row even when the caller supplies the picture.
        std::u16string mark = hour < 12 ? pics.am : pics.pm;
        out += n == 1 ? mark.substr(0, 1) : mark;
        break;
      }
    }
  }
  // An empty marker leaves the space that was written before it, so spaces at the end are removed
  // afterwards: "h tt" for 1031 gives "3", not "3 ".
  out += pending;
  while (!out.empty() && out.back() == u' ') out.pop_back();
  return DeliverDateText(out, lpTimeStr, cchTime);
}
