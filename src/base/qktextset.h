// Window and dialog-item texts set through the $-formatter, optionally from localized strings;
// lines appended to multi-line edit controls; the library's dialog font given to every control.
#pragma once
#include "base/qkapi.h"
#include "base/qklang.h"

// Each returns the length of the text set, 0 when setting failed. A format without '$' or '%' is
// set as it is; a formatted text is cut at 2047 characters.
QK_API int QkSetWindowTextF(HWND window, LPCWSTR format, ...);
QK_API int QkSetWindowTextNoF(HWND window, LPCWSTR text);
QK_API int QkSetDlgItemTextF(HWND dialog, int itemId, LPCWSTR format, ...);
QK_API int QkSetDlgItemTextNoF(HWND dialog, int itemId, LPCWSTR text);
// As QkSetDlgItemTextF, but an item that already shows the text is left alone (no repaint).
QK_API int QkSetDlgItemTextNoFlashF(HWND dialog, int itemId, LPCWSTR format, ...);
QK_API int QkSetDlgItemTextNoFlashNoF(HWND dialog, int itemId, LPCWSTR text);
// The format is the localized string of the id.
QK_API int QkSetWindowTextId(HQKLANG hLang, HWND window, DWORD stringId, ...);
QK_API int QkSetDlgItemTextId(HQKLANG hLang, HWND dialog, int itemId, DWORD stringId, ...);
// Appends the formatted text and a line break (none when the format begins with '~') to a
// multi-line edit control; a null format empties it. The formatted length.
QK_API int QkMEditPrintF(HWND edit, LPCWSTR format, ...);
// WM_SETFONT with the font (null: UI font 17) to every child of the dialog; 1. Nothing (0) when
// the system's ANSI code page is 1252.
QK_API BOOL QkDlgInitFont(HWND dialog, HFONT font);
