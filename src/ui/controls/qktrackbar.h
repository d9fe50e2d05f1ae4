// The trackbar ("QkKrn_Trackbar_Class"): the library's general slider. A thumb moves along a
// channel over an integer range, with optional ticks, step buttons at the end of the channel, a
// value fill (from the minimum or the default position) and a nonlinear response; the thumb is
// drawn, or taken from a bitmap or image lists. Mouse, keys, wheel and joystick drive it; it
// reports through its scroll procedure. A window, or a windowless instance (TrackbarInst_*).
#pragma once
#include "base/qkapi.h"
#include "ui/controls/qkposctl.h"

// Styles (the low word of the window style; WS_DISABLED starts it disabled).
#define QKTBS_VERT 0x0001u
#define QKTBS_NOFOCUS 0x0008u
#define QKTBS_TYPEMASK 0x00F0u
#define QKTBS_LOGTABLE 0x0010u    // the logarithmic table for the taper constants and relative joystick
#define QKTBS_BUTTONS 0x0020u     // step buttons at the end of the channel
#define QKTBS_BIPOLAR 0x0030u     // the value fill runs from the default position
#define QKTBS_TAPER 0x0080u       // nonlinear response
#define QKTBS_TICKS 0x0100u
#define QKTBS_NOCHANNEL 0x0400u
#define QKTBS_UICOLORS 0x0800u
#define QKTBS_NOTIFY 0x2000u      // a window's built-in procedure reports by WM_NOTIFY -104
#define QKTBS_NOINVALIDATE 0x4000u
#define QKTBS_COMMANDS 0x8000u

// Private messages beyond the shared position messages (qkposctl.h). 0x610 clamps.
#define QKTBM_SETDBLCLKVALUE 0x0612
#define QKTBM_GETTRACK 0x061E       // MAKELONG(track length, channel left)
#define QKTBM_SETBIPOLAR 0x061F     // wParam: repaint, lParam bit 0
#define QKTBM_SHOWFILL 0x0620       // wParam: repaint, lParam: show
#define QKTBM_SETIMAGELISTS 0x062B  // wParam: HIMAGELIST[3], lParam: SIZE[2]
#define QKTBM_SETUICOLORBIT 0x062C  // wParam: the bit 0x800 of the style
#define QKTBM_SETUICOLORS 0x062D    // wParam: on

#define QKTRACKBAR_TIMER 42

struct tQKTRACKBAR;
typedef LRESULT(CALLBACK* QKTRACKBARSCROLLPROC)(tQKTRACKBAR* trackbar, UINT id, LONG_PTR context, int code,
                                                int position);

// The trackbar record (TrackbarInst_GetSize() bytes).
struct tQKTRACKBAR {
  DWORD style;
  DWORD flags;
  int minimum, maximum, defaultPos, position;
  int taperOffset, taperSpan;
  HWND hwnd;
  UINT id;
  HWND owner;
  RECT rect;
  int tickLength;
  RECT channel;
  int thickness;
  int trackLength;
  int marginX, marginY;
  RECT thumb;
  int thumbLength;
  int caretInsetX, caretInsetY;
  HBITMAP thumbBitmap, thumbMask;  // the caller's
  HIMAGELIST lists[3];             // normal, pressed, disabled; the caller's
  SIZE listSizes[2];
  RECT buttons;
  int anchorX, anchorY;
  int lastX, lastY;
  int valueAtPress;
  int lastDragValue;
  UINT_PTR timer;
  int pressedZone;  // -1 none, 0 and 1 the step buttons, 2 and 3 the channel, 5 the thumb
  LONG_PTR context;
  QKTRACKBARSCROLLPROC proc;
  int doubleClickValue;  // -10000: none
  BYTE reserved[16];
};
static_assert(sizeof(tQKTRACKBAR) == 288);

QK_API BOOL TrackbarInitialize(HINSTANCE instance, LPCWSTR className);
QK_API BOOL TrackbarTerminate(HINSTANCE instance, LPCWSTR className);

QK_API UINT TrackbarInst_GetSize();
QK_API void TrackbarInst_GetMinSize(tQKTRACKBAR* trackbar, SIZE* size);
QK_API BOOL TrackbarInst_Init(tQKTRACKBAR* trackbar, DWORD style, const RECT* rect, HWND owner, UINT id,
                              QKTRACKBARSCROLLPROC proc, LONG_PTR context);
QK_API void TrackbarInst_SetId(tQKTRACKBAR* trackbar, UINT id);
QK_API void TrackbarInst_SetOwnerHwnd(tQKTRACKBAR* trackbar, HWND owner);
QK_API void TrackbarInst_Move(tQKTRACKBAR* trackbar, const RECT* rect);
QK_API void TrackbarInst_Draw(tQKTRACKBAR* trackbar, HDC dc);
QK_API void TrackbarInst_DrawThumb(tQKTRACKBAR* trackbar, HDC dc);
QK_API RECT TrackbarInst_GetThumbRect(tQKTRACKBAR* trackbar);
QK_API HBITMAP TrackbarInst_SetThumbBitmap(tQKTRACKBAR* trackbar, HBITMAP bitmap, HBITMAP mask);
QK_API BOOL TrackbarInst_SetThumbImageList(tQKTRACKBAR* trackbar, const HIMAGELIST lists[3], const SIZE sizes[2]);
QK_API LRESULT TrackbarInst_Message(tQKTRACKBAR* trackbar, UINT msg, WPARAM wParam, LPARAM lParam);
// Applies a scroll code (0x610, redraw) and returns the position held; position is not used.
QK_API LRESULT TrackbarInst_DefScrollProc(tQKTRACKBAR* trackbar, int code, int position, int lineStep, int pageStep);
// For an owner's WM_HSCROLL or WM_VSCROLL: the message, its wParam and the trackbar window.
QK_API LRESULT Trackbar_DefScrollProc(UINT message, WPARAM wParam, HWND trackbar, int lineStep, int pageStep);
