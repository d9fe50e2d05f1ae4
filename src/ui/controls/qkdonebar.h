// The done bar ("QkKrn_DoneBar_Class"): the library's progress bar. A sunken box that fills from
// left to right with position / range and shows a centred text (the window text, the percentage
// after it), in the visual style's progress look when styles are on and in a two-tone classic look
// otherwise; in marquee mode a block runs along the bar on a timer. Clicks pass through it.
#pragma once
#include "base/qkapi.h"

// Window styles (low word).
#define QKDBS_CLASSIC 0x1000u        // classic look with the UI colour scheme
#define QKDBS_ALWAYSPERCENT 0x8000u  // the percentage follows the text even when there is text

// Modes.
#define QKDB_PROGRESS 1
#define QKDB_MARQUEE 2

// Private messages. SETPOS and SETRANGE (wParam: redraw) work in progress mode only and answer the
// value now held; SETSTYLE takes the timer interval in wParam and the mode in lParam; SETCLASSIC
// (wParam: redraw) the classic flag in lParam.
#define QKDBM_GETPOS 0x060A
#define QKDBM_GETRANGE 0x060B
#define QKDBM_SETPOS 0x060C
#define QKDBM_SETRANGE 0x060D
#define QKDBM_SETSTYLE 0x060E
#define QKDBM_GETSTYLE 0x060F
#define QKDBM_SETCLASSIC 0x0610

// The marquee's animation timer on the bar's window.
#define QKDB_TIMER_ID 0x4F120F

// Sent with NM_CUSTOMDRAW (wParam 0) before the bar draws; an answer of CDRF_SKIPDEFAULT leaves the
// drawing to the parent.
struct QKDONEBARCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;  // dwDrawStage 3, rc the client rectangle
  DWORD flags;        // 0x1 always-percent, 0x2 classic
  int range;
  int position;
  RECT client;
  UINT mode;
};

QK_API BOOL DoneBarInitialize(HINSTANCE instance, LPCWSTR className);
QK_API BOOL DoneBarTerminate(HINSTANCE instance, LPCWSTR className);

// Sets the mode (interval 0: 100 ms for the marquee). 1.
QK_API LRESULT QkDoneBar_SetStyle(HWND bar, int mode, UINT interval);
QK_API int QkDoneBar_GetStyle(HWND bar);
// Draws a done bar into rect, which is changed on the way (callers pass a copy). text may be null;
// themed asks for the visual-style look, classic forces the classic look in the UI colour scheme.
QK_API BOOL QkDoneBar_Draw(HDC dc, RECT* rect, UINT mode, int range, int position, LPCWSTR text, BOOL alwaysPercent,
                           BOOL disabled, BOOL themed, BOOL classic);
