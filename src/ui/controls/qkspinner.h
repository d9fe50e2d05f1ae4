// The spinner ("QkKrn_Spinner_Class", and windowless instances): two step buttons, optionally
// with a drag zone between them, that change an integer position within a range. It shows no value:
// every change goes to its owner through a scroll procedure (for a window, WM_VSCROLL or
// WM_HSCROLL). The buttons step once on press and then every 250 ms while held; the drag zone maps
// the mouse along a virtual track linearly or through a taper curve, at half speed with the right
// button or Ctrl; keys, the wheel and the digit keys work too, and an attached edit (the buddy)
// passes its arrow and page keys on.
#pragma once
#include "base/qkapi.h"

// Window styles (low word).
#define QKSPS_VERTICAL 0x0001u    // the first button on top, larger values upward; else the first on the right
#define QKSPS_DLGADJUST 0x0002u   // at creation, the dialog item is moved up 1 and made 2 taller
#define QKSPS_MIDDLE 0x0010u      // a drag zone between the buttons (either bit)
#define QKSPS_MIDDLE2 0x0020u
#define QKSPS_TAPER 0x0080u       // nonlinear drag track
#define QKSPS_PLUSMINUS 0x0400u   // glyph buttons with minus and plus
#define QKSPS_NOTIFY 0x1000u      // WM_COMMAND notifications (focus, press, release)
#define QKSPS_UICOLORS 0x2000u    // colours from the UI colour service, always the classic look
#define QKSPS_NOFOCUS 0x4000u     // never takes the keyboard focus (set when a buddy is attached)
#define QKSPS_MAGNIFIER 0x8000u   // glyph buttons with magnifiers (plus/minus wins)

// Private messages; 0x60A to 0x611 are those of every position control.
#define QKSPM_GETPOS 0x060A
#define QKSPM_GETMIN 0x060B
#define QKSPM_GETMAX 0x060C
#define QKSPM_SETRANGE 0x060D       // lParam: minimum in the low word, maximum in the high word (signed)
#define QKSPM_SETMIN 0x060E
#define QKSPM_SETMAX 0x060F
#define QKSPM_SETPOS 0x0610         // clamped; the position now held
#define QKSPM_SETDEFAULT 0x0611     // clamped; the default now held
#define QKSPM_GETDRAGLENGTH 0x061E
#define QKSPM_SETDRAGLENGTH 0x061F
#define QKSPM_GETNOTIFY 0x0620
#define QKSPM_SETNOTIFY 0x0621      // wParam: the window for scroll messages and notifications (null: the parent)
#define QKSPM_SETSTYLE 0x0622       // wParam: the new low word of the style; lParam low word: repaint
#define QKSPM_GETBUDDY 0x0623
#define QKSPM_SETBUDDY 0x0624       // wParam: an edit or null; lParam low word: its text limit
#define QKSPM_SETUICOLORS 0x0625    // wParam: colours from the UI colour service

// The repeat timer of a held button, on the spinner's window.
#define QKSP_TIMER_ID 42

struct tQKSPINNER;
// Told every change: (spinner, id, context, scroll code 0..9, position). The position means something
// with codes 4 (final) and 5 (while dragging); 9 opens an interaction and 8 closes it. The result is
// not used by the spinner.
typedef int (*QKSPINNERPROC)(tQKSPINNER* spinner, UINT id, LPARAM context, int code, int position);

// The spinner's record: a window's (in its extra bytes at index 0) or a windowless instance's, in
// memory that the embedding window allocates zero-filled (SpinnerInst_GetSize bytes).
struct tQKSPINNER {
  DWORD style;
  HWND notifyTarget;  // null: the parent of the window
  HWND buddy;
  WNDPROC buddyProc;  // the buddy's own procedure, restored when it is let go
  BOOL firstPressed;  // top or right button drawn pressed
  BOOL secondPressed;
  BOOL windowless;
  BOOL vertical;
  BOOL noMiddle;
  BOOL noFocus;
  BOOL glyphs;
  BOOL plusMinus;
  BOOL commands;
  BOOL border;  // a sunken border around the classic look
  HCURSOR dragCursor;
  HWND window;  // the spinner's own window, or the embedding window
  UINT id;
  int minimum;
  int maximum;
  int position;
  int defaultPosition;
  int taperOffset;
  int taperSpan;
  int valueAtPress;
  int anchorX;
  int anchorY;
  int lastX;  // -9999 when no press is in progress
  int lastY;
  BOOL movingCursor;
  BOOL fineDrag;
  int lastDragValue;
  UINT_PTR repeatTimer;
  int pressedZone;  // -1 none, 0 top or left button, 1 bottom or right button, 5 drag
  HWND focusToRestore;
  RECT rect;        // in the client coordinates of the window
  int dragLength;   // pixels of the virtual drag track
  int borderInset;
  RECT middle;      // the drag zone (no thickness without one)
  LPARAM context;
  QKSPINNERPROC scrollProc;
  BYTE reserved[24];
};
static_assert(sizeof(tQKSPINNER) == 256);

// Sent with NM_CUSTOMDRAW (wParam 0) to the parent before a spinner window draws; an answer of
// CDRF_SKIPDEFAULT leaves the drawing into the buffer to the parent.
struct QKSPINNERCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;  // dwDrawStage 3, hdc the back buffer, rc the control
  DWORD flags;        // 0x1 vertical, 0x2 no drag zone, 0x4 first pressed, 0x8 second pressed, 0x10 dragging
  RECT control;
  RECT first;
  RECT second;
  RECT middle;
};
static_assert(sizeof(QKSPINNERCUSTOMDRAW) == 152);

QK_API BOOL SpinnerInitialize(HINSTANCE instance, LPCWSTR className);
// Deletes the shared glyph pictures, then unregisters the class.
QK_API BOOL SpinnerTerminate(HINSTANCE instance, LPCWSTR className);

QK_API int SpinnerInst_GetSize();
// A windowless spinner drawn into and driven by owner; its rectangle is (0, 0, width, height) until
// SpinnerInst_Move. 1.
QK_API BOOL SpinnerInst_Init(tQKSPINNER* spinner, DWORD style, const RECT* rect, HWND owner, UINT id,
                             QKSPINNERPROC scrollProc, LPARAM context);
// Nothing to release.
QK_API void SpinnerInst_Deinit(tQKSPINNER* spinner);
QK_API void SpinnerInst_SetId(tQKSPINNER* spinner, UINT id);
QK_API void SpinnerInst_SetScrollProc(tQKSPINNER* spinner, QKSPINNERPROC scrollProc, LPARAM context);
// A windowless spinner draws into, captures and notifies through this window from now on.
QK_API void SpinnerInst_SetOwnerHwnd(tQKSPINNER* spinner, HWND owner);
QK_API void SpinnerInst_Move(tQKSPINNER* spinner, const RECT* rect);
// Draws the spinner at its rectangle (themed or classic), without custom drawing or caret.
QK_API void SpinnerInst_Draw(tQKSPINNER* spinner, HDC dc);
QK_API LRESULT SpinnerInst_Message(tQKSPINNER* spinner, UINT msg, WPARAM wParam, LPARAM lParam);
// The step rule applied to the record: stores and returns the new position (position is not used).
QK_API int SpinnerInst_DefScrollProc(tQKSPINNER* spinner, int code, int position, int lineStep, int pageStep);
// For an owner's WM_VSCROLL / WM_HSCROLL from a spinner window: applies the code (codes 8 and 9 set
// the sixth argument) and returns the position the spinner now holds.
QK_API LRESULT Spinner_DefScrollProc(UINT message, WPARAM wParam, HWND spinner, int lineStep, int pageStep,
                                     int position);
