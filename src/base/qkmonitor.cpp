/*
 * Centres or clips rectangles and windows within one monitor's area, and tells whether something
 * is visible on the desktop. The placing functions pick a monitor, from a window when one is given
 * and else from the rectangle, read its whole or work area and compute a new position with the
 * size unchanged. The arithmetic is in screen coordinates; a child window's position is converted
 * just before the move. Nothing is remembered between calls.
 */
#include "base/qkmonitor.h"

namespace {

constexpr UINT kMoveOnly = SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE;

// The area (whole or work) of a monitor; false when its information can't be read.
bool MonitorArea(HMONITOR monitor, BOOL workArea, RECT* area) {
  MONITORINFO mi = {};
  // GetMonitorInfoW fails unless the structure's size is filled in first.
  mi.cbSize = sizeof mi;
  if (!monitor || !GetMonitorInfoW(monitor, &mi)) return false;
  *area = workArea ? mi.rcWork : mi.rcMonitor;
  return true;
}

// The monitor of a window, or of the rectangle when there is no window.
HMONITOR MonitorOf(HWND window, const RECT* rect) {
  if (window) return MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
  return MonitorFromRect(rect, MONITOR_DEFAULTTONEAREST);
}

// Pulls the rectangle back from the right and bottom edges first and from the left and top last,
// so one larger than the area keeps its top left corner inside. In an area from 0 to 1920, a 300
// wide rectangle at 1800 moves to 1620; a 2000 wide one gets -80 and then 0.
LONG Clip(RECT* rect, const RECT& area) {
  const LONG w = rect->right - rect->left, h = rect->bottom - rect->top;
  LONG left = rect->left < area.right - w ? rect->left : area.right - w;
  LONG top = rect->top < area.bottom - h ? rect->top : area.bottom - h;
  if (left < area.left) left = area.left;
  if (top < area.top) top = area.top;
  *rect = RECT{left, top, left + w, top + h};
  return rect->bottom;
}

// A rectangle wider than the area hangs over both sides equally: 2000 in an area from 0 to 1920
// starts at -40.
LONG Centre(RECT* rect, const RECT& area) {
  const LONG w = rect->right - rect->left, h = rect->bottom - rect->top;
  const LONG left = area.left + (area.right - area.left - w) / 2;
  const LONG top = area.top + (area.bottom - area.top - h) / 2;
  *rect = RECT{left, top, left + w, top + h};
  return rect->bottom;
}

// The window's rectangle in its parent's client coordinates (a child) or on the screen.
BOOL MoveTo(HWND window, const RECT& screenRect) {
  POINT pt = {screenRect.left, screenRect.top};
  // SetWindowPos takes a child's position relative to its parent's client area, so the screen
  // position has to be converted for it.
  if (HWND parent = (GetWindowLongW(window, GWL_STYLE) & WS_CHILD) ? GetParent(window) : nullptr)
    ScreenToClient(parent, &pt);
  return SetWindowPos(window, nullptr, pt.x, pt.y, 0, 0, kMoveOnly);
}

}  // namespace

QK_API BOOL QkMonitor_CenterWindow(HWND window) {
  RECT rc, area;
  if (!GetWindowRect(window, &rc) || !MonitorArea(MonitorOf(window, &rc), FALSE, &area)) return FALSE;
  Centre(&rc, area);
  return MoveTo(window, rc);
}

QK_API BOOL QkMonitor_GetMonitorRect(HWND window, RECT* rect, BOOL workArea) {
  if (!rect || !IsWindow(window)) return FALSE;
  return MonitorArea(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), workArea, rect);
}

QK_API BOOL QkMonitor_GetMonitorRectFromPt(POINT pt, RECT* rect, BOOL workArea) {
  if (!rect) return FALSE;
  return MonitorArea(MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST), workArea, rect);
}

QK_API LONG QkMonitor_ClipRectToMonitor(HWND window, RECT* rect, BOOL workArea) {
  if (!rect) return 0;
  RECT area;
  // Without a readable monitor the rectangle stays as it was and its old bottom is returned.
  if (!MonitorArea(MonitorOf(window, rect), workArea, &area)) return rect->bottom;
  return Clip(rect, area);
}

QK_API LONG QkMonitor_CenterRectToMonitor(HWND window, RECT* rect, BOOL workArea) {
  if (!rect) return 0;
  RECT area;
  if (!MonitorArea(MonitorOf(window, rect), workArea, &area)) return rect->bottom;
  return Centre(rect, area);
}

QK_API BOOL QkMonitor_CenterWindowToMonitor(HWND reference, HWND window, BOOL workArea) {
  RECT rc, area;
  // With a null reference the monitor is the one nearest to the window's own rectangle.
  if (!GetWindowRect(window, &rc) || !MonitorArea(MonitorOf(reference, &rc), workArea, &area)) return FALSE;
  Centre(&rc, area);
  return MoveTo(window, rc);
}

QK_API BOOL QkMonitor_ClipWindowToMonitor(HWND reference, HWND window, BOOL workArea) {
  RECT rc, area;
  if (!GetWindowRect(window, &rc) || !MonitorArea(MonitorOf(reference, &rc), workArea, &area)) return FALSE;
  Clip(&rc, area);
  return MoveTo(window, rc);
}

QK_API BOOL QkMonitor_IsRectOnScreen(RECT rect) {
  HDC screen = GetDC(nullptr);
  if (!screen) return FALSE;
  const BOOL visible = RectVisible(screen, &rect);
  ReleaseDC(nullptr, screen);
  return visible ? TRUE : FALSE;
}

QK_API BOOL QkMonitor_IsWindowOnScreen(HWND window) {
  RECT rc;
  if (!GetWindowRect(window, &rc)) return FALSE;
  return QkMonitor_IsRectOnScreen(rc);
}

QK_API BOOL QkMonitor_IsPointOnScreen(POINT pt) {
  // Unlike the other lookups this one may find no monitor, which marks a point outside all of
  // them.
  HMONITOR monitor = MonitorFromPoint(pt, MONITOR_DEFAULTTONULL);
  if (!monitor) return FALSE;
  RECT work;
  if (!MonitorArea(monitor, TRUE, &work)) {
    HDC screen = GetDC(nullptr);
    if (!screen) return FALSE;
    const BOOL visible = PtVisible(screen, pt.x, pt.y);
    ReleaseDC(nullptr, screen);
    return visible ? TRUE : FALSE;
  }
  // The work area decides, so a point over the taskbar counts as off screen, as do points on the
  // right and bottom edges.
  return pt.x >= work.left && pt.x < work.right && pt.y >= work.top && pt.y < work.bottom;
}

QK_API BOOL QkMonitor_MakeSureWindowIsVisible(HWND window) {
  if (!IsWindow(window)) return FALSE;
  // RectVisible is satisfied by any visible part, so a window that is partly on screen is not
  // moved.
  if (QkMonitor_IsWindowOnScreen(window)) return TRUE;
  return QkMonitor_ClipWindowToMonitor(nullptr, window, TRUE);
}
