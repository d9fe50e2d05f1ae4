// Mouse-wheel support and auto-scroll: one way for the library's windows and the host to turn
// wheel steps into scroll messages, middle-button auto-scroll with an origin icon under the
// pointer (the farther the pointer from the origin, the faster the scrolling), hover forwarding
// of wheel messages to the window under the pointer, the control under the pointer of a wheel
// message that a child passed up, and the host's entry in the wheel software's exception list.
#pragma once
#include "base/qkapi.h"

// Default request in the tuning fields and the axis and lines arguments; also the auto-scroll
// timer's id.
#define QKWHEEL_DEFAULT 9191
// Flags in the wParam of a wheel message: already handed to a hovered window; passed up by a
// child control (its point still names the control).
#define QKWHEEL_PASSEDTOHOVER 0x1000u
#define QKWHEEL_FROMCHILD 0x2000u

// Axis 1 horizontal, 2 vertical; direction 1 up or left, 2 down or right; lines 0 while the
// pointer lies within the origin square's band on that axis.
typedef LRESULT(CALLBACK* QKAUTOSCROLLPROC)(HWND target, UINT axis, UINT direction, UINT lines);

// The caller's record of an auto-scroll run; it stays at one address for the whole run.
struct tQKAUTOSCROLL {
  HWND hwndTarget;
  HINSTANCE hInstance;  // registers the origin icon's class; must not be null
  POINT ptOrigin;       // target client coordinates
  BOOL fHorz;
  BOOL fVert;
  BOOL fInteractive;  // detect the scroll bars; run with icon, capture, focus and timer
  int nOriginHalf;    // QKWHEEL_DEFAULT: 16
  UINT nTimerMs;      // QKWHEEL_DEFAULT: 75
  UINT nPixelsPerLine;  // QKWHEEL_DEFAULT: 25
  UINT nHorzTicks;      // QKWHEEL_DEFAULT: 3
  BOOL fInvalidate;
  QKAUTOSCROLLPROC pfnScroll;  // null: built-in scrolling
  RECT rcOrigin;
  HBITMAP hbmIcon;
  HDC hdcTarget;
  HDC hdcMem;
  HGDIOBJ hbmOld;
  HCURSOR hcurOrigin;
  HWND hwndIcon;
  HWND hwndPrevFocus;
};
static_assert(sizeof(tQKAUTOSCROLL) == 136);

QK_API LONG QkWheel_Initialize(HINSTANCE instance, BOOL enable);
QK_API void QkWheel_Terminate(HINSTANCE instance);
QK_API void QkWheel_UpdatePrefs(BOOL enable);
QK_API BOOL QkWheel_CreateQkGlobalSubclasses();
QK_API void QkWheel_DeleteQkGlobalSubclasses();
QK_API BOOL QkWheel_PassToHover(HWND hwnd, WPARAM wParam, LPARAM lParam);
QK_API HWND QkWheel_GetControlWindow(WPARAM wParam, LPARAM lParam, int* controlId);
QK_API void QkWheel_ScrollWindow(HWND hwnd, UINT axis, UINT direction, int lines);
QK_API BOOL QkWheel_AutoScrollInit(tQKAUTOSCROLL* as);
QK_API void QkWheel_AutoScrollTerminate(tQKAUTOSCROLL* as);
QK_API BOOL QkWheel_AutoScrollInProgress(const tQKAUTOSCROLL* as);
QK_API BOOL QkWheel_AutoScrollPtInOrigin(const tQKAUTOSCROLL* as, POINT pt);
QK_API BOOL QkWheel_AutoScrollOriginIcon(tQKAUTOSCROLL* as, UINT operation);
QK_API void QkWheel_AutoScrollSetCursor(tQKAUTOSCROLL* as);
QK_API LONG QkWheel_ExcludeIntelliPointScrolling();

namespace qk {
// A region of the pixels of a bitmap that are not of the transparent colour; null when either is
// zero, the bitmap's stored dimension is not positive or no pixel has that colour.
HRGN CreateRegionFromBitmap(HBITMAP bitmap, COLORREF transparent);
}  // namespace qk
