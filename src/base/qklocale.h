// The process-wide locale record and the number texts built on it: integers and doubles to
// text, and the three locale formatters that group digits and set the decimal separator.
// Negative numbers always begin with the program's own "-", whatever the locale's sign.
#pragma once
#include "base/qkapi.h"

// The user's locale conventions, read once at start-up (and again on a refill). Text fields
// are followed by their length in characters. 796 bytes, laid out as the host sees it.
struct tQKINTERNATIONALS {
  DWORD cbSize;  // 796 (in a copy: the number of bytes copied)
  LCID lcidSystem;
  INT langId;  // LOCALE_ILANGUAGE read as a decimal number: "0409" gives 409
  WCHAR szLanguage[64];
  INT cchLanguage;
  WCHAR szEnglishLanguage[64];
  INT cchEnglishLanguage;
  INT country;
  WCHAR szCountry[64];
  INT cchCountry;
  WCHAR szEnglishCountry[64];
  INT cchEnglishCountry;
  WCHAR szNegativeSign[8];
  INT cchNegativeSign;
  WCHAR szMinus[8];  // always "-"
  INT cchMinus;
  WCHAR szThousand[8];
  INT cchThousand;
  WCHAR szDecimal[8];
  INT cchDecimal;
  INT grouping;  // the first group size: "3;0" and "3;2;0" give 3
  INT digits;
  INT leadingZero;
  WCHAR szTime[8];
  INT cchTime;
  WCHAR szList[8];
  INT cchList;
  INT measure;
  WCHAR szTimeCodeWhole[8];  // ":"
  INT cchTimeCodeWhole;
  WCHAR szTimeCodeNonDrop[8];  // "."
  INT cchTimeCodeNonDrop;
  WCHAR szTimeCodeDrop[8];  // ","
  INT cchTimeCodeDrop;
  WCHAR szLang3[4];  // three-letter language text, empty until set
  INT cchLang3;
  DWORD reserved;
  WCHAR szMeasureBeat[8];  // "."
  INT cchMeasureBeat;
  WCHAR szBeatTick[8];  // "."
  INT cchBeatTick;
};
static_assert(sizeof(tQKINTERNATIONALS) == 796);
static_assert(offsetof(tQKINTERNATIONALS, szLanguage) == 12 && offsetof(tQKINTERNATIONALS, country) == 276);
static_assert(offsetof(tQKINTERNATIONALS, szNegativeSign) == 544 && offsetof(tQKINTERNATIONALS, grouping) == 624);
static_assert(offsetof(tQKINTERNATIONALS, measure) == 676 && offsetof(tQKINTERNATIONALS, szLang3) == 740);
static_assert(offsetof(tQKINTERNATIONALS, reserved) == 752 && offsetof(tQKINTERNATIONALS, cchBeatTick) == 792);

// Items of QkGetInat and QkGetInatN.
#define QKINAT_SYSTEMLCID 0
#define QKINAT_LANGID 1
#define QKINAT_LANGUAGE 2
#define QKINAT_ENGLISHLANGUAGE 3
#define QKINAT_COUNTRY 4
#define QKINAT_DECIMAL 24
#define QKINAT_LIST 40
#define QKINAT_TIME 60
#define QKINAT_TIMECODE_WHOLE 100
#define QKINAT_TIMECODE_NONDROP 101
#define QKINAT_TIMECODE_DROP 102
#define QKINAT_MEASUREBEAT 120
#define QKINAT_BEATTICK 121

// A number item's value; a text item's length, its text copied into the buffer (which must hold
// the field: 64 characters for the names, 8 for the separators). Unknown items give 0 and "".
QK_API DWORD QkGetInat(UINT item, LPWSTR buffer = nullptr);
// As QkGetInat, the text cut to the size (terminator included); returns the copied length.
QK_API DWORD QkGetInatN(UINT item, LPWSTR buffer, UINT cchBuffer);

// Numbers to text. The plain forms write into a buffer of at least 64 characters; the N forms
// take the buffer's size in characters. With the group flag the digits are grouped.
QK_API int QkDWordToText(DWORD value, LPWSTR dest, BOOL group);
QK_API int QkDWordToTextN(DWORD value, LPWSTR dest, int cchDest, BOOL group);
QK_API int QkDWordLongToText(ULONGLONG value, LPWSTR dest, BOOL group);
QK_API int QkDWordLongToTextN(ULONGLONG value, LPWSTR dest, int cchDest, BOOL group);
QK_API int QkLongToText(LONG value, LPWSTR dest, BOOL group);
QK_API int QkLongToTextN(LONG value, LPWSTR dest, int cchDest, BOOL group);
QK_API int QkLongLongToText(LONGLONG value, LPWSTR dest, BOOL group);
QK_API int QkLongLongToTextN(LONGLONG value, LPWSTR dest, int cchDest, BOOL group);
QK_API int QkDoubleToText(LPWSTR dest, double value, UINT decimals, BOOL group);
QK_API int QkDoubleToTextN(LPWSTR dest, int cchDest, double value, UINT decimals, BOOL group);

// The locale formatters: leading text that is not the number is kept; the number is grouped
// and/or given the locale's decimal separator. They return the length written, or 0 when the
// number does not fit (the text is then cut) or is no plain number (the text is then copied
// as it stands, cut to the size).
#define QK_DECIMALS_AS_GIVEN 0xFFFFFFFFu
QK_API int QkFormatNumber(LPCWSTR source, LPWSTR dest, int cchDest);
QK_API int QkFormatDecimalNumber(LPCWSTR source, LPWSTR dest, int cchDest);
QK_API int QkFormatGroupDecimalNumber(LPCWSTR source, LPWSTR dest, int cchDest, UINT decimals);

namespace qk {

// The process-wide record, filled from the user's locale on first use.
const tQKINTERNATIONALS& Internationals();
// Writable access for the language services (the three-letter language text).
tQKINTERNATIONALS& InternationalsForUpdate();
// Clears the record and reads it again from the user's locale, with the fixed separators.
void FillInternationals();
// FillInternationals, then registers the formatter tokens that derive from the record.
void RefillInternationals();

// How a locale formatter ended, for callers that must tell a short buffer from a text that is
// no plain number.
enum class NumberFormatResult { Ok, DidNotFit, NotANumber };
enum class NumberStyle { Group, Decimal, GroupDecimal };
int FormatLocaleNumber(NumberStyle style, LPCWSTR source, LPWSTR dest, int cchDest, UINT decimals,
                       NumberFormatResult* result);

}  // namespace qk
