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
// brush and pen is deleted. TRUE.
QK_API BOOL QkUIColors_Init(BOOL init);
// Deletes every cached brush, pen and font. TRUE.
QK_API BOOL QkUIColors_Terminate();
// Cached solid brush of a colour index (0-30, 100-152) or pattern brush 10001-10016; the stock
// black brush for anything else. Callers never delete it.
QK_API HBRUSH QkGetUIBrush(int index);
// Cached one-pixel pen of a colour index in style 0 (solid), 1 (dotted) or 2 (solid, lightened).
QK_API HPEN QkGetUIPenWithStyle(int index, int style);
QK_API HPEN QkGetUIPen(int index);

// ---- fonts and text ----
// The font of a UI font id (10-17: a new copy of the stock font each call, for the caller to
// delete; 100 and up: cached, owned by the kernel). Never null.
QK_API HFONT QkGetUIFont(int id);
// The size record of a UI font id, measured on first use; null for an id without one.
QK_API tQKUIFONTSIZE* QkGetUIFontSize(int id);
QK_API void QkGetFontSize(HFONT font, SIZE* size);
// The extent of text in a font on the screen; a length below 1 measures up to the terminator.
QK_API void QkGetTextExtent(HFONT font, LPCWSTR text, int length, SIZE* size);

// ---- cursors ----
// 1-58 the kernel's own cursors (larger at 144 dpi and above), the host's cursors from the first
// application cursor id on (300 of them), the standard cursors from 32512; the arrow otherwise.
// Cached; never null.
QK_API HCURSOR QkGetUICursor(UINT id);
// Sets the arrow and destroys the cached kernel and host cursors. TRUE.
QK_API BOOL QkUICursors_Terminate();

namespace qk {
// Start-up settings: the UI-colour mode (bit 2: ask the host's colour functions first) and the
// host's cursors (the first id and the module they are loaded from).
void SetUIColorMode(DWORD mode);
DWORD UIColorMode();
void SetAppCursors(UINT firstId, HMODULE module);
// Hands the toolkit's services to the foundation (qk::SetUiServices); the library's entry calls it
// before start-up, and test programs that need the foundation to reach the toolkit.
void RegisterUiToolkit();
}  // namespace qk
