/*
 * Keeps one process-wide record of the user's Windows locale conventions and turns integers and
 * doubles into text. A number first becomes plain digits with '.' as its decimal point; if
 * grouping is asked for, that text goes through FormatLocaleNumber, which hands it to
 * GetNumberFormatW with the record's separators. The record is filled on first use behind a once
 * flag, and a refill rewrites it in place, so references handed out earlier show the new values.
 */
#include "base/qklocale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/qkformat.h"

namespace {

tQKINTERNATIONALS g_inat;
std::once_flag g_inatOnce;

template <size_t N>
void SetText(WCHAR (&field)[N], INT& length, const char16_t* text) {
  size_t n = std::min(qkwcslen(text), N - 1);
  std::memcpy(field, text, n * sizeof(WCHAR));
  field[n] = 0;
  length = (INT)n;
}

// A text item of the user's locale. A text that does not fit its field (or an item the locale
// lacks) leaves the field empty with length 0.
template <size_t N>
void ReadText(LCTYPE type, WCHAR (&field)[N], INT& length) {
  int n = GetLocaleInfoW(LOCALE_USER_DEFAULT, type, field, (int)N);
  if (n <= 0) {
    field[0] = 0;
    length = 0;
    return;
  }
  length = n - 1;
}

// _wtoi stops at the first character that is no digit, which reduces a grouping list to its first
// group. A failed read gives 0, just as a real 0 does.
INT ReadNumber(LCTYPE type) {
  WCHAR buf[16] = {};
  if (GetLocaleInfoW(LOCALE_USER_DEFAULT, type, buf, 16) <= 0) return 0;
  return _wtoi(buf);
}

void Fill(tQKINTERNATIONALS& r) {
  // Clearing first means that a refill also empties szLang3, which is not set again here.
  std::memset(&r, 0, sizeof r);
  r.lcidSystem = GetSystemDefaultLCID();
  r.langId = ReadNumber(LOCALE_ILANGUAGE);
  ReadText(LOCALE_SLANGUAGE, r.szLanguage, r.cchLanguage);
  ReadText(LOCALE_SENGLANGUAGE, r.szEnglishLanguage, r.cchEnglishLanguage);
  r.country = ReadNumber(LOCALE_ICOUNTRY);
  ReadText(LOCALE_SCOUNTRY, r.szCountry, r.cchCountry);
  ReadText(LOCALE_SENGCOUNTRY, r.szEnglishCountry, r.cchEnglishCountry);
  ReadText(LOCALE_SNEGATIVESIGN, r.szNegativeSign, r.cchNegativeSign);
  ReadText(LOCALE_STHOUSAND, r.szThousand, r.cchThousand);
  ReadText(LOCALE_SDECIMAL, r.szDecimal, r.cchDecimal);
  r.grouping = ReadNumber(LOCALE_SGROUPING);
  r.digits = ReadNumber(LOCALE_IDIGITS);
  r.leadingZero = ReadNumber(LOCALE_ILZERO);
  ReadText(LOCALE_STIME, r.szTime, r.cchTime);
  ReadText(LOCALE_SLIST, r.szList, r.cchList);
  r.measure = ReadNumber(LOCALE_IMEASURE);
  // The decimal separator must differ from the thousands separator. (An empty thousands
  // separator never collides.)
  if (r.cchThousand > 0 && qkwcsncmp(r.szDecimal, r.szThousand, (size_t)r.cchThousand) == 0)
    SetText(r.szDecimal, r.cchDecimal, r.szThousand[0] == u'.' ? u"," : u".");
  SetText(r.szMinus, r.cchMinus, u"-");
  SetText(r.szTimeCodeWhole, r.cchTimeCodeWhole, u":");
  SetText(r.szTimeCodeNonDrop, r.cchTimeCodeNonDrop, u".");
  SetText(r.szTimeCodeDrop, r.cchTimeCodeDrop, u",");
  SetText(r.szMeasureBeat, r.cchMeasureBeat, u".");
  SetText(r.szBeatTick, r.cchBeatTick, u".");
  r.cbSize = sizeof r;
}

// Decimal digits of a magnitude, with "-" in front when asked; returns the length.
int Digits(ULONGLONG v, bool negative, WCHAR* out) {
  // A 64-bit value has at most 20 digits. They come out lowest first and are reversed below; the
  // do loop gives 0 one digit.
  WCHAR tmp[24];
  int n = 0;
  do {
    tmp[n++] = (WCHAR)(u'0' + v % 10);
    v /= 10;
  } while (v);
  int k = 0;
  if (negative) out[k++] = u'-';
  while (n) out[k++] = tmp[--n];
  out[k] = 0;
  return k;
}

// Copies a text cut to the size (terminator included); true when all of it fitted.
bool LocaleCopyCut(LPWSTR dest, int size, const WCHAR* text, int length, int* written) {
  // The size must be at least 1, or the terminator would land before the buffer. "12345" with size
  // 4 leaves "123", sets written to 3 and returns false.
  int n = std::min(length, size - 1);
  std::memcpy(dest, text, (size_t)n * sizeof(WCHAR));
  dest[n] = 0;
  *written = n;
  return n == length;
}

// The plain forms (buffer of 64 characters).
int PlainText(ULONGLONG mag, bool negative, LPWSTR dest, BOOL group) {
  if (!dest) return 0;
  WCHAR text[32];
  int n = Digits(mag, negative, text);
  if (group) return QkFormatNumber(text, dest, 64);
  std::memcpy(dest, text, (size_t)(n + 1) * sizeof(WCHAR));
  return n;
}

// The N forms: size below 2 writes nothing and gives 0; cut digits give 0 (or, with
// lengthWhenCut, the cut length) and the cut text stays.
int BoundedText(ULONGLONG mag, bool negative, LPWSTR dest, int size, BOOL group, bool lengthWhenCut) {
  if (!dest || size < 2) {
    if (dest && size == 1 && lengthWhenCut) dest[0] = 0;
    return 0;
  }
  WCHAR text[32];
  int n = Digits(mag, negative, text);
  if (group) {
    int r = QkFormatNumber(text, dest, size);
    // The formatter gives 0 for a cut number but leaves the cut text, so that is measured. With
    // ',' as separator, 1234567 in size 6 leaves "1,234" and gives 5, or 0 without lengthWhenCut.
    return r || !lengthWhenCut ? r : (int)qkwcslen(dest);
  }
  int written = 0;
  if (LocaleCopyCut(dest, size, text, n, &written)) return n;
  return lengthWhenCut ? written : 0;
}

// Subtracting as unsigned covers the lowest LONGLONG: its magnitude 2^63 has no signed form, so -v
// would overflow.
ULONGLONG Magnitude(LONGLONG v) { return v < 0 ? 0 - (ULONGLONG)v : (ULONGLONG)v; }

// Half of 10^-d as single-precision constants, as the rounding of the double texts uses them.
const float kStep[10] = {1.0f, 0.1f, 0.01f, 0.001f, 0.0001f, 1e-5f, 1e-6f, 1e-7f, 1e-8f, 1e-9f};
const double kLocalePow10[10] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

// The digit text of a double with d decimals (at most 9); returns its length.
int DoubleDigits(double value, UINT decimals, WCHAR* out, UINT* usedDecimals) {
  // Both tables end at index 9. The clamped count goes back to the caller, so that the grouped
  // forms ask the formatter for just the decimals present in the text.
  UINT d = std::min(decimals, 9u);
  *usedDecimals = d;
  // Adding about half a unit of the last decimal to the magnitude makes the truncation below
  // round: 2.5 without decimals becomes 3.0 and gives 3, and -2.5 gives -3.
  double a = std::fabs(value) + 0.5 * (double)kStep[d];
  // Magnitudes beyond the 64-bit range (and infinities) saturate; NaN counts as 0.
  ULONGLONG i;
  if (std::isnan(a)) {
    i = 0;
    a = 0;
  } else if (a >= 18446744073709551616.0) {
    i = ~0ull;
    a = 0;
  } else {
    i = (ULONGLONG)a;
  }
  // 3.14159 with 2 decimals arrives as about 3.14659: i is 3, the rest times 100 is about 14.659,
  // and f becomes 14.
  double fracPart = a == 0 ? 0 : (a - (double)i) * kLocalePow10[d];
  ULONGLONG f = (ULONGLONG)fracPart;
  // The product can round up to the full power of ten, which would need one digit more than d.
  if (f >= (ULONGLONG)kLocalePow10[d]) f = (ULONGLONG)kLocalePow10[d] - 1;
  // The sign is decided on the rounded digits, so -0.001 with 2 decimals gives "0.00" and not
  // "-0.00".
  bool negative = value < 0 && (i != 0 || f != 0);
  int n = Digits(i, negative, out);
  if (d > 0) {
    WCHAR frac[16];
    // Adding the power of ten puts a 1 in front that keeps leading zeros: f of 5 with 2 decimals
    // gives "105", and the point then replaces the 1 to make ".05".
    Digits((ULONGLONG)kLocalePow10[d] + f, false, frac);
    frac[0] = u'.';
    std::memcpy(out + n, frac, (d + 2) * sizeof(WCHAR));
    n += (int)d + 1;
  }
  return n;
}

// A '0' starts a number only before a '.', so other leading zeros, and the text "0" itself, count
// as leading text and are copied unchanged. A '-' starts one whatever follows it.
bool IsNumberStart(const WCHAR* s) {
  WCHAR c = *s;
  return c == u'-' || c == u'.' || (c == u'0' && s[1] == u'.') || (c >= u'1' && c <= u'9');
}

}  // namespace

namespace qk {

const tQKINTERNATIONALS& Internationals() {
  std::call_once(g_inatOnce, [] {
    if (!g_inat.cbSize) Fill(g_inat);
  });
  return g_inat;
}

tQKINTERNATIONALS& InternationalsForUpdate() {
  // Filling first matters: a first fill after the caller's change would clear it again.
  Internationals();
  return g_inat;
}

void FillInternationals() {
  // Uses up the flag, or waits for a first fill that is running, so that a later Internationals()
  // does not count as first use. Fill stands outside it to run on every call.
  std::call_once(g_inatOnce, [] {});
  Fill(g_inat);
}

void RefillInternationals() {
  FillInternationals();
  QkPrintF_RegisterLocaleTokens();
}

// The text before the number is copied, and the formatted number is appended: with ',' as
// separator and groups of three, "Total: 1234" becomes "Total: 1,234" and 12 is returned.
int FormatLocaleNumber(NumberStyle style, LPCWSTR source, LPWSTR dest, int size, UINT decimals,
                       NumberFormatResult* result) {
  NumberFormatResult dummy;
  NumberFormatResult& res = result ? *result : dummy;
  res = NumberFormatResult::DidNotFit;
  if (!dest || size < 1) return 0;
  if (!source) {
    dest[0] = 0;
    res = NumberFormatResult::NotANumber;
    return 0;
  }
  // Leading text, copied as long as there is room.
  const WCHAR* p = source;
  while (*p && !IsNumberStart(p)) ++p;
  const int lead = (int)(p - source);
  int copied = std::min(lead, size - 1);
  std::memcpy(dest, source, (size_t)copied * sizeof(WCHAR));
  dest[copied] = 0;
  if (!*p) {
    res = copied == lead ? NumberFormatResult::Ok : NumberFormatResult::DidNotFit;
    return copied;
  }
  if (copied < lead) return 0;

  const tQKINTERNATIONALS& inat = Internationals();
  UINT digits = 0;
  if (style != NumberStyle::Group) {
    // Counts the characters after the last '.', so "1234.50" keeps 2 decimals; the two highest
    // values ask for the same in the GroupDecimal style.
    if (style == NumberStyle::Decimal || decimals == 0xFFFFFFFFu || decimals == 0xFFFFFFFEu) {
      const WCHAR* dot = qkwcsrchr(p, u'.');
      digits = dot ? (UINT)qkwcslen(dot + 1) : 0;
    } else {
      digits = decimals;
    }
  }
  WCHAR noDecimal[1] = {0};
  WCHAR decimalSep[8], thousandSep[8];
  qkwcscpy(decimalSep, inat.szDecimal);
  qkwcscpy(thousandSep, inat.szThousand);
  NUMBERFMTW fmt;
  fmt.NumDigits = digits;
  fmt.LeadingZero = (UINT)inat.leadingZero;
  fmt.Grouping = style == NumberStyle::Decimal ? 0 : (UINT)inat.grouping;
  fmt.lpDecimalSep = style == NumberStyle::Group ? noDecimal : decimalSep;
  fmt.lpThousandSep = thousandSep;
  // Order 1 puts the sign directly before the digits, where the sign replacement below looks for
  // it.
  fmt.NegativeOrder = 1;

  WCHAR local[128];
  std::vector<WCHAR> heap;
  WCHAR* text = local;
  int n = GetNumberFormatW(LOCALE_USER_DEFAULT, 0, p, &fmt, local, 128);
  if (n <= 0) {
    // A failure can mean a short buffer or a refused text. Asking for the needed size tells them
    // apart: a refused text gives 0 again.
    int need = GetNumberFormatW(LOCALE_USER_DEFAULT, 0, p, &fmt, nullptr, 0);
    if (need > 0) {
      heap.resize((size_t)need);
      text = heap.data();
      n = GetNumberFormatW(LOCALE_USER_DEFAULT, 0, p, &fmt, text, need);
    }
  }
  if (n <= 0) {
    // No plain number (or one the system refuses): the text stays as it is.
    int written = 0;
    LocaleCopyCut(dest + copied, size - copied, p, (int)qkwcslen(p), &written);
    res = NumberFormatResult::NotANumber;
    return 0;
  }
  int len = n - 1;
  // Negative numbers show the program's own "-".
  const int signLen = inat.cchNegativeSign;
  if (signLen > 0 && len >= signLen && std::memcmp(text, inat.szNegativeSign, (size_t)signLen * sizeof(WCHAR)) == 0 &&
      !(signLen == 1 && text[0] == u'-')) {
    // One '-' takes the place of the whole locale sign. With a two-character sign and a len of 6,
    // four characters and the terminator move down to index 1, and len becomes 5.
    text[0] = u'-';
    std::memmove(text + 1, text + signLen, (size_t)(len - signLen + 1) * sizeof(WCHAR));
    len -= signLen - 1;
  }
  int written = 0;
  if (!LocaleCopyCut(dest + copied, size - copied, text, len, &written)) return 0;
  res = NumberFormatResult::Ok;
  return copied + len;
}

}  // namespace qk

QK_API DWORD QkGetInat(UINT item, LPWSTR buffer) {
  const tQKINTERNATIONALS& r = qk::Internationals();
  if (buffer) buffer[0] = 0;
  const WCHAR* text = nullptr;
  INT len = 0;
  switch (item) {
    case QKINAT_SYSTEMLCID: return r.lcidSystem;
    case QKINAT_LANGID: return (DWORD)r.langId;
    case QKINAT_COUNTRY: return (DWORD)r.country;
    case QKINAT_LANGUAGE: text = r.szLanguage, len = r.cchLanguage; break;
    case QKINAT_ENGLISHLANGUAGE: text = r.szEnglishLanguage, len = r.cchEnglishLanguage; break;
    case QKINAT_DECIMAL: text = r.szDecimal, len = r.cchDecimal; break;
    case QKINAT_LIST: text = r.szList, len = r.cchList; break;
    case QKINAT_TIME: text = r.szTime, len = r.cchTime; break;
    case QKINAT_TIMECODE_WHOLE: text = r.szTimeCodeWhole, len = r.cchTimeCodeWhole; break;
    case QKINAT_TIMECODE_NONDROP: text = r.szTimeCodeNonDrop, len = r.cchTimeCodeNonDrop; break;
    case QKINAT_TIMECODE_DROP: text = r.szTimeCodeDrop, len = r.cchTimeCodeDrop; break;
    case QKINAT_MEASUREBEAT: text = r.szMeasureBeat, len = r.cchMeasureBeat; break;
    case QKINAT_BEATTICK: text = r.szBeatTick, len = r.cchBeatTick; break;
    default: return 0;
  }
  if (buffer) {
    std::memcpy(buffer, text, (size_t)len * sizeof(WCHAR));
    buffer[len] = 0;
  }
  return (DWORD)len;
}

QK_API DWORD QkGetInatN(UINT item, LPWSTR buffer, UINT size) {
  if (item > QKINAT_BEATTICK) {
    if (buffer && size) buffer[0] = 0;
    return 0;
  }
  WCHAR full[64];
  DWORD len = QkGetInat(item, full);
  switch (item) {
    case QKINAT_SYSTEMLCID:
    case QKINAT_LANGID:
    case QKINAT_COUNTRY:
      if (buffer && size) buffer[0] = 0;
      return len;
    default: break;
  }
  // Unlike QkGetInat, a text item without a buffer gives 0 and not its length.
  if (!buffer || !size) return 0;
  DWORD n = std::min<DWORD>(len, size - 1);
  std::memcpy(buffer, full, n * sizeof(WCHAR));
  buffer[n] = 0;
  return n;
}

QK_API int QkDWordToText(DWORD value, LPWSTR dest, BOOL group) { return PlainText(value, false, dest, group); }
QK_API int QkDWordToTextN(DWORD value, LPWSTR dest, int size, BOOL group) {
  return BoundedText(value, false, dest, size, group, false);
}
QK_API int QkDWordLongToText(ULONGLONG value, LPWSTR dest, BOOL group) { return PlainText(value, false, dest, group); }
// Of the integer N forms, this one alone returns the cut length: 12345 in size 4 leaves "123" and
// gives 3, where the others give 0.
QK_API int QkDWordLongToTextN(ULONGLONG value, LPWSTR dest, int size, BOOL group) {
  return BoundedText(value, false, dest, size, group, true);
}
QK_API int QkLongToText(LONG value, LPWSTR dest, BOOL group) {
  return PlainText(Magnitude(value), value < 0, dest, group);
}
QK_API int QkLongToTextN(LONG value, LPWSTR dest, int size, BOOL group) {
  return BoundedText(Magnitude(value), value < 0, dest, size, group, false);
}
QK_API int QkLongLongToText(LONGLONG value, LPWSTR dest, BOOL group) {
  return PlainText(Magnitude(value), value < 0, dest, group);
}
QK_API int QkLongLongToTextN(LONGLONG value, LPWSTR dest, int size, BOOL group) {
  return BoundedText(Magnitude(value), value < 0, dest, size, group, false);
}

QK_API int QkDoubleToText(LPWSTR dest, double value, UINT decimals, BOOL group) {
  if (!dest) return 0;
  // Room for a sign, 20 digits, the point, 9 decimals and the terminator, 32 characters in all.
  WCHAR text[48];
  UINT d = 0;
  int n = DoubleDigits(value, decimals, text, &d);
  if (group) return QkFormatGroupDecimalNumber(text, dest, 64, d);
  std::memcpy(dest, text, (size_t)(n + 1) * sizeof(WCHAR));
  return n;
}

QK_API int QkDoubleToTextN(LPWSTR dest, int size, double value, UINT decimals, BOOL group) {
  if (!dest || size < 1) return 0;
  WCHAR text[48];
  UINT d = 0;
  int n = DoubleDigits(value, decimals, text, &d);
  if (group) {
    int r = QkFormatGroupDecimalNumber(text, dest, size, d);
    // 0 means the grouped text was cut, so the length left in dest is returned, as in the
    // ungrouped branch.
    return r ? r : (int)qkwcslen(dest);
  }
  int written = 0;
  LocaleCopyCut(dest, size, text, n, &written);
  return written;
}

QK_API int QkFormatNumber(LPCWSTR source, LPWSTR dest, int size) {
  return qk::FormatLocaleNumber(qk::NumberStyle::Group, source, dest, size, 0, nullptr);
}
QK_API int QkFormatDecimalNumber(LPCWSTR source, LPWSTR dest, int size) {
  return qk::FormatLocaleNumber(qk::NumberStyle::Decimal, source, dest, size, 0, nullptr);
}
QK_API int QkFormatGroupDecimalNumber(LPCWSTR source, LPWSTR dest, int size, UINT decimals) {
  return qk::FormatLocaleNumber(qk::NumberStyle::GroupDecimal, source, dest, size, decimals, nullptr);
}
