// The kernel's formatter: the C conversions after "%" and the same after "$", where "$"
// formats numbers in the user's locale; "$(Name)" tokens registered at run time and "$(1234.5)"
// literals; one-character conversions for the locale's and the program's own separators.
// Also the "%1"-style composer and the system sounds.
#pragma once
#include <cstdarg>

#include "base/qkapi.h"
#include "base/qkresult.h"

// Registers a token (replacing one of the same name, compared without case); 1 on success.
QK_API BOOL QkPrintF_AddToken(LPCWSTR name, LPCWSTR value);
// Removes a token; 1 when one of that name was found.
QK_API BOOL QkPrintF_DeleteToken(LPCWSTR name);

// Unbounded: the caller guarantees room for the whole text. Returns its length.
QK_API int QkVPrintF(LPWSTR dest, LPCWSTR format, va_list args);
QK_API int QkPrintF(LPWSTR dest, LPCWSTR format, ...);
// Bounded to cchDest characters (terminator included); the text is always terminated.
// S_OK; QK_E_BUFFERTOOSMALL or STRSAFE_E_INSUFFICIENT_BUFFER when a piece was cut;
// E_INVALIDARG for a null destination or format, a size of 0, or a conversion the C library
// refuses. The length out (optional) receives the length of the text written.
QK_API HRESULT QkNVPrintF(LPWSTR dest, UINT cchDest, UINT* pcchLength, LPCWSTR format, va_list args);
QK_API HRESULT QkCchPrintF(LPWSTR dest, UINT cchDest, UINT* pcchLength, LPCWSTR format, ...);

// "%1"-style inserts (FormatMessageW from a string, no "$" processing); the number of
// characters written (0 and an empty text when the message does not fit or is refused).
QK_API int QkComposeStr(LPWSTR dest, UINT cchDest, LPCWSTR message, ...);

// Plays a named system sound asynchronously: 0 "SystemDefault", 1 "SystemExclamation",
// 2 "SystemAsterisk", 3 "SystemQuestion", 4 "Dravel_DoneProcessing", others "SystemDefault".
QK_API BOOL QkBeep(UINT kind);

// Start-up and shut-down of the token list.
HRESULT QkPrintF_InitTokens();
void QkPrintF_FreeTokens();
// Registers the time-code and music-time tokens from the locale record.
void QkPrintF_RegisterLocaleTokens();
