// Window helpers that the host, the dialogs and the controls share: placements saved in the
// settings store and restored onto the monitors that exist, keeping windows and popups on the
// desktop, centring, finding a previous instance of the application, dialog-control chores,
// toolbar sizing and window-class registration.
#pragma once
#include "base/qkapi.h"
#include "base/qklang.h"
#include "base/qkmetric.h"

// ---- placements and the desktop ----
// Mode 0 saves the window's placement, 1 restores a stored one (1 without touching the window
// when none is stored), 2 restores one or the default; E_FAIL for another mode or when the
// placement cannot be set, else the load's result (0 stored, 1 default).
QK_API HRESULT QkWindowPlacement(HWND window, HQKMETRIC metric, int valueId, int mode);
// 0 when a stored placement was read, 1 otherwise (in mode 2 with the default placement).
QK_API int QkLoadWindowPlacement(HQKMETRIC metric, int valueId, int mode, WINDOWPLACEMENT* placement);
QK_API void QkFixWindowPlacement(WINDOWPLACEMENT* placement);
QK_API BOOL QkIsWindowCaptionVisible(const RECT* rect);
QK_API void QkForceRectOntoDesktop(RECT* rect, int xMargin, int yMargin);
QK_API void QkForcePopupRectOntoDesktop(RECT* popup, const RECT* anchor, int xMargin, int yMargin);

// ---- centring ----
#define QKWC_CENTER 0x0000u
#define QKWC_UPPERTHIRD 0x0001u
#define QKWC_CURSOR 0x0002u
#define QKWC_POINT 0x0003u
#define QKWC_RELATIVE 0x0100u
#define QKWC_CLIENT 0x1000u
#define QKWC_PARENT 0x8000u
QK_API void QkComputeWndCenter(int width, int height, HWND reference, POINT pt, UINT flags, POINT* position);
QK_API void QkWndCenterAndResize(HWND window, HWND reference, const SIZE* size, POINT pt, UINT flags);
QK_API void QkWndCenter(HWND window, HWND reference, POINT pt, UINT flags);

// ---- application instances ----
QK_API HWND QkActivatePrevAppInstance(LPCWSTR windowClass);
QK_API int QkGetAppInstanceCount(LPCWSTR windowClass);

// ---- dialog controls ----
QK_API BOOL QkDlgGetControlRect(HWND dialog, HWND control, int id, RECT* rect);
QK_API void QkDlgDeltaControlSize(HWND dialog, int id, int dx, int dy);
QK_API void QkDlgDeltaControlMove(HWND dialog, int id, int dx, int dy);
QK_API int QkDlgWhichRadioButton(HWND dialog, int firstId, int lastId, int defaultId);
QK_API BOOL QkDlgUndropComboBox();
QK_API void QkDlgEnableControls(HWND dialog, const int* ids, int count, BOOL enable);
QK_API void QkDlgShowControls(HWND dialog, const int* ids, int count, BOOL show);
QK_API BOOL QkIsMouseInControl(HWND dialog, int id, int x, int y, BOOL clientCoordinates);
QK_API void QkSetHorizHookControlPos(HWND hook, HWND main, int hookId, int mainId);
QK_API BOOL QkLineupHookWithMainDialog(HWND hook, HWND main);
QK_API void Edit_CursorToEnd(HWND edit, BOOL newLine);

// ---- toolbars ----
// An empty "ToolbarWindow32" child at (0, 90), width 0 and the height (30 when 0), made with the
// language handle's module.
QK_API HWND QkCreateToolbarEmpty(HQKLANG hLang, HWND parent, DWORD style, UINT id, int height);
// The sum of the visible buttons' widths and the largest button height (at least the minimum,
// 30 when 0).
QK_API void QkGetToolbarSize(HWND toolbar, SIZE* size, int minHeight);

// ---- other helpers ----
QK_API void QkGetRealClientRect(HWND window, RECT* rect);
// A new moveable block with a copy; both blocks are left locked once.
QK_API HGLOBAL QkCopyHandle(HGLOBAL block);
QK_API ATOM QkRegisterClass(const WNDCLASSW* wc);
QK_API BOOL QkUnregisterClass(LPCWSTR className, HINSTANCE instance);

namespace qk {
// Puts an edit control's caret at the end of its text (an empty selection there).
void EditCaretToEnd(HWND edit);
// A device-dependent bitmap for the screen from a packed DIB of `size` bytes; null when the DIB
// does not fit its size.
HBITMAP BitmapFromPackedDib(const void* dib, size_t size);
}  // namespace qk
