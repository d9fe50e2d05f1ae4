// Placing windows and rectangles with respect to the monitors of the desktop: centring on a
// monitor, clipping into one, a monitor's rectangle, and whether a window, rectangle or point is
// visible. The monitor of a window, point or rectangle is the nearest one.
#pragma once
#include "base/qkapi.h"

QK_API BOOL QkMonitor_CenterWindow(HWND window);
QK_API BOOL QkMonitor_GetMonitorRect(HWND window, RECT* rect, BOOL workArea);
QK_API BOOL QkMonitor_GetMonitorRectFromPt(POINT pt, RECT* rect, BOOL workArea);
// Both return the rectangle's new bottom.
QK_API LONG QkMonitor_ClipRectToMonitor(HWND window, RECT* rect, BOOL workArea);
QK_API LONG QkMonitor_CenterRectToMonitor(HWND window, RECT* rect, BOOL workArea);
QK_API BOOL QkMonitor_CenterWindowToMonitor(HWND reference, HWND window, BOOL workArea);
QK_API BOOL QkMonitor_ClipWindowToMonitor(HWND reference, HWND window, BOOL workArea);
QK_API BOOL QkMonitor_IsWindowOnScreen(HWND window);
QK_API BOOL QkMonitor_IsRectOnScreen(RECT rect);
QK_API BOOL QkMonitor_IsPointOnScreen(POINT pt);
QK_API BOOL QkMonitor_MakeSureWindowIsVisible(HWND window);
