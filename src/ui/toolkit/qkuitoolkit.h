// The user-interface look that the kernel's windows share: UI colours (the system colours with
// the host's overrides, and the kernel's own colour table), cached brushes, pens and fonts by id,
// cached cursors by id and text measurement on the screen. The foundation reaches the fonts,
// cursors and tables through base/qkuiservices.h, which RegisterUiToolkit fills in; resource pools
// are the foundation's (base/qkrespool.h).
#pragma once
#include "base/qkapi.h"
#include "base/qkrespool.h"
#include "base/qkuiservices.h"

// ---- colours, brushes and pens ----
// Index 0-30: system colour (with the host's override), 31-99: 0x00F000F0, 100-152: the kernel's
// own colours, 0x04AABBCC: colour CC blended over BB with opacity AA; a negative index asks for
// the factory value (the true system colour, the default own colour). Anything else: CLR_INVALID.
QK_API COLORREF QkGetUIColor(int index);
QK_API COLORREF QkGetSysColor(int index);
QK_API COLORREF QkGetUIColorAbsolute(UINT index);
QK_API COLORREF QkSysColorsAlphaBlend(DWORD code);
// With init: the default own colours are loaded and the overrides cleared. Without: every cached
// brush and pen is deleted, and the glyph strip released. TRUE.
QK_API BOOL QkUIColors_Init(BOOL init);
// Deletes every cached brush, pen and font. TRUE.
QK_API BOOL QkUIColors_Terminate();
// Cached solid brush of a colour index (0-30, 100-152), pattern brush 10000 (the kernel's bitmap
// 101) or 10001-10016; the stock black brush for anything else. Callers never delete it.
QK_API HBRUSH QkGetUIBrush(int index);
// Cached one-pixel pen of a colour index in style 0 (solid), 1 (dotted) or 2 (solid, lightened).
QK_API HPEN QkGetUIPenWithStyle(int index, int style);
QK_API HPEN QkGetUIPen(int index);
// Stores a colour for a system index 0-30 (the host's override; values with bit 26 set are
// refused) or an own index 100-152 (a COLORREF, a blend code or an adjusted system colour). A
// changed colour drops the index's cached brush and pens first. FALSE for any other index.
QK_API BOOL QkSetUIColor(int index, COLORREF value);
// Deletes the cached brush and pens of a colour index 0-30 or 100-152. TRUE.
QK_API BOOL QkFreeUIColoredObjects(int index);
// Conversions between COLORREF and HSL packed as hue | saturation << 8 | lightness << 16 (0-240).
QK_API COLORREF QkHSLtoRGB(DWORD hsl);
QK_API DWORD QkRGBtoHSL(COLORREF rgb);
// TRUE when the screen shows more than 256 colours.
QK_API BOOL QkIsHighColorDisplay();

// ---- colours and values in INI files ----
// Sets the overrides of the 30 system colours that a colour file names from the section (null or
// empty: "colors"); a key that is missing takes the system colour of the moment. QK_E_FILEOPEN when
// the file does not exist.
QK_API HRESULT QkLoadUIColors(LPCWSTR iniPath, LPCWSTR section);
// Writes the 30 effective system colours in the text form (0 "RGB(r,g,b)", 1 "#rrggbb", else
// "0x00bbggrr"). QK_E_FILEWRITE when the file exists and cannot be written; E_FAIL when a key
// could not be written (the others still are).
QK_API HRESULT QkSaveUIColors(LPCWSTR iniPath, LPCWSTR section, UINT textForm);
// The colour under the key, the default when the key is missing or empty.
QK_API COLORREF QkGetPrivateProfileColorref(LPCWSTR section, LPCWSTR key, COLORREF defaultColour, LPCWSTR iniPath);
QK_API BOOL QkWritePrivateProfileColorref(LPCWSTR section, LPCWSTR key, COLORREF colour, LPCWSTR iniPath,
                                          UINT textForm);
// "$d" (the user's locale) with the flag, else "%d".
QK_API BOOL QkWritePrivateProfileInt(LPCWSTR section, LPCWSTR key, int value, LPCWSTR iniPath, BOOL localeFormat);
// "0x%08x".
QK_API BOOL QkWritePrivateProfileDWord(LPCWSTR section, LPCWSTR key, DWORD value, LPCWSTR iniPath);
// The format (exactly one conversion of a double, "%" or "$" for the user's locale; FALSE for any
// other format), or "$.6f" / "%.6f" by the flag when it is null.
QK_API BOOL QkWritePrivateProfileDouble(LPCWSTR section, LPCWSTR key, double value, LPCWSTR iniPath,
                                        BOOL localeFormat, LPCWSTR format);

// ---- fonts and text ----
// The font of a UI font id (10-17: a new copy of the stock font each call, for the caller to
// delete; 100 and up: cached, owned by the kernel). Never null.
QK_API HFONT QkGetUIFont(int id);
// The size record of a UI font id, measured on first use; null for an id without one.
QK_API tQKUIFONTSIZE* QkGetUIFontSize(int id);
QK_API void QkGetFontSize(HFONT font, SIZE* size);
// The extent of text in a font on the screen; a length below 1 measures up to the terminator.
QK_API void QkGetTextExtent(HFONT font, LPCWSTR text, int length, SIZE* size);
// The character set of the screen DC's font.
QK_API int QkGetUIFontCharset();

// ---- cursors ----
// 1-58 the kernel's own cursors (larger at 144 dpi and above), the host's cursors from the first
// application cursor id on (300 of them), the standard cursors from 32512; the arrow otherwise.
// Cached; never null.
QK_API HCURSOR QkGetUICursor(UINT id);
// Sets the arrow, destroys the cached kernel and host cursors and frees the kernel's cursor images. TRUE.
QK_API BOOL QkUICursors_Terminate();

namespace qk {
// Start-up settings: the UI-colour mode (bit 2: ask the host's colour functions first) and the
// host's cursors (the first id and the module they are loaded from).
void SetUIColorMode(DWORD mode);
DWORD UIColorMode();
void SetAppCursors(UINT firstId, HMODULE module);
// Releases the standard glyph strip (its DC and bitmap); QkUIColors_Init(FALSE) calls it.
void ReleaseGlyphStrip();
// GDI+ for the kernel's own drawing (rounded outlines, the tab control's shapes): started at the
// first drawing that needs it, whether or not the host started GDI+ itself, and stopped when the
// library unloads (the library's entry calls StopGdiplus). False when it cannot start.
bool StartGdiplus();
void StopGdiplus();
// Hands the toolkit's services to the foundation (qk::SetUiServices); the library's entry calls it
// before start-up, and test programs that need the foundation to reach the toolkit.
void RegisterUiToolkit();
}  // namespace qk
