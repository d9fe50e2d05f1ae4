// Small text utilities: in-place string clean-up, lenient number readers that report where they
// stopped, colours to and from text, four-character codes, level texts in decibels and the two
// channel names of a stereo pair.
#pragma once
#include "base/qkapi.h"

// Both work in place and return the text's length, or 0 for null.
QK_API int QkStringReplaceChars(LPWSTR text, WCHAR find, WCHAR replacement);
QK_API int QkStringReplaceCharsW(LPWSTR text, WCHAR find, WCHAR replacement);
QK_API int QkStripWhiteSpace(LPWSTR text);
QK_API LPWSTR QkPrepareName(LPCWSTR source, LPWSTR dest, int cchDest);
// cchDest counts the terminator and has to allow for the doubled ampersands; the result is cut to
// fit.
QK_API int QkFixNameForMenu(LPWSTR dest, LPCWSTR source, int cchDest);

// Copies one number out of the text into dest (64 characters) in C form; returns the position
// of the character that ended it.
QK_API LPCWSTR QkReadNumberToken(LPWSTR dest, LPCWSTR text, int cchDest, BOOL localized);

// In this group a null text reads as an empty one and gives 0. When end is given, it receives a
// pointer into the caller's text, so it is valid only as long as that text.
QK_API DWORD QkTextToDWordToken(LPCWSTR text, LPWSTR* end);
QK_API ULONGLONG QkTextToDWordLongToken(LPCWSTR text, LPWSTR* end);
QK_API LONG QkTextToLongToken(LPCWSTR text, LPWSTR* end);
QK_API LONGLONG QkTextToLongLongToken(LPCWSTR text, LPWSTR* end);
QK_API DWORD QkHexToDWordToken(LPCWSTR text, LPWSTR* end);
QK_API ULONGLONG QkHexToDWordLongToken(LPCWSTR text, LPWSTR* end);
QK_API double QkTextToDoubleToken(LPCWSTR text, LPWSTR* end, BOOL localized);
// The Ex readers keep the result within minimum and maximum, the default included.
QK_API DWORD QkTextToDWordTokenEx(LPCWSTR text, DWORD def, DWORD minimum, DWORD maximum, LPWSTR* end);
QK_API ULONGLONG QkTextToDWordLongTokenEx(LPCWSTR text, ULONGLONG def, ULONGLONG minimum, ULONGLONG maximum,
                                          LPWSTR* end);
QK_API LONG QkTextToLongTokenEx(LPCWSTR text, LONG def, LONG minimum, LONG maximum, LPWSTR* end);
QK_API LONGLONG QkTextToLongLongTokenEx(LPCWSTR text, LONGLONG def, LONGLONG minimum, LONGLONG maximum,
                                        LPWSTR* end);
QK_API DWORD QkHexToDWordTokenEx(LPCWSTR text, DWORD def, DWORD minimum, DWORD maximum, LPWSTR* end);
QK_API ULONGLONG QkHexToDWordLongTokenEx(LPCWSTR text, ULONGLONG def, ULONGLONG minimum, ULONGLONG maximum,
                                         LPWSTR* end);
QK_API double QkTextToDoubleTokenEx(LPCWSTR text, double def, double minimum, double maximum, LPWSTR* end,
                                    BOOL localized);

// Doubles as the "no colour" answer, so a text that really names RGB(240,0,240) cannot be told
// apart from a failure.
#define QK_COLOR_NONE 0xF000F0u
QK_API LPCWSTR QkReadColorToken(LPWSTR dest, LPCWSTR text, int cchDest);
QK_API COLORREF QkTextToColorrefToken(LPCWSTR text, LPWSTR* end);
QK_API COLORREF QkTextToColorrefTokenEx(LPCWSTR text, COLORREF def, LPWSTR* end);
QK_API COLORREF QkTextToColorref(LPCWSTR text);
// Form 0 is RGB(r,g,b), form 1 is #rrggbb, and other values give hexadecimal.
QK_API HRESULT QkColorrefToTextEx(LPWSTR dest, UINT cchDest, UINT* pcchLength, COLORREF color, int form);
QK_API int QkColorrefToText(LPWSTR dest, UINT cchDest, COLORREF color, int form);

// dest needs room for five characters: four for the code and the terminator.
QK_API void QkFourCCToString(DWORD code, LPWSTR dest);
// The threshold is in the same unit as value, and label may be null.
QK_API LPCWSTR QkGetLabeledStringFixed(LONG value, int decimals, LONG threshold, LPCWSTR label);
QK_API LPCWSTR QkGetLabeledStringFloat(float value, int decimals, float threshold, LPCWSTR label);
QK_API LPCWSTR QkGetdBStringFixed(LONG value, int decimals, LONG threshold, BOOL withUnit);
QK_API LPCWSTR QkGetdBStringFloat(float value, int decimals, float threshold, BOOL withUnit);
// Returns 1 when the name could be split or extended, otherwise 0 with both buffers untouched.
// Either buffer may be null if that side is not wanted.
QK_API int QkChannelizeStereoName(LPCWSTR name, LPWSTR left, int cchLeft, LPWSTR right, int cchRight);
