// The colour picker ("QkKrn_ColorPick_Class"): edits one colour with alpha in one window, with a
// hue-lightness field, three channel sliders (red, green, blue or hue, saturation, lightness), an
// alpha slider, numeric edits, a colour-space switch, a pick from anywhere on the screen and an
// optional broadcast-legal check that offers the nearest NTSC/PAL-legal colour. The host talks to it
// with private messages and hears of changes through WM_COMMAND.
#pragma once
#include "base/qkapi.h"

#define QKCOLORPICK_CLASS u"QkKrn_ColorPick_Class"

// Window styles (low word, read at creation).
#define QKCPS_GAMUTCHECK 0x0002u    // NTSC/PAL check with warning and corrected colour
#define QKCPS_EDITS 0x0004u         // numeric edits below the sliders (dropped when they do not fit)
#define QKCPS_ALPHA 0x0100u         // alpha slider and alpha edit
#define QKCPS_NOCOLORSPACE 0x0400u  // the colour space stays RGB
#define QKCPS_NOTIFY 0x1000u        // focus and drag notifications
#define QKCPS_KEEPALPHA 0x2000u     // field and screen picks keep the current alpha
#define QKCPS_UICOLORS 0x4000u      // the library's UI colours, no visual styles

// Private messages (all return 0). Colours are four floats blue, green, red, alpha; HSL four
// doubles hue, saturation, lightness, alpha.
#define QKCPM_GETCOLOR 0x702
#define QKCPM_SETCOLOR 0x703
#define QKCPM_GETHSL 0x704
#define QKCPM_SETHSL 0x705
#define QKCPM_GETCOLORSPACE 0x706  // lParam: DWORD* receiving 0 RGB, 1 HSL
#define QKCPM_SETCOLORSPACE 0x707  // lParam: 0 or 1
#define QKCPM_ALLOWCOLORSPACE 0x708
#define QKCPM_SETALPHA 0x709
#define QKCPM_SETUICOLORS 0x70A
#define QKCPM_SETGAMUTCHECK 0x70B

// Notification codes (high word of WM_COMMAND's wParam).
#define QKCPN_SETFOCUS 1
#define QKCPN_KILLFOCUS 2
#define QKCPN_BEGINDRAG 3
#define QKCPN_ENDDRAG 4
#define QKCPN_COLORCHANGED 0x700

// Ids of the edits (the channels 1000-1002, alpha 1003).
#define QKCP_EDIT_FIRST 1000

QK_API BOOL QkColorPickInitialize(HINSTANCE instance, LPCWSTR className);
QK_API BOOL QkColorPickTerminate(HINSTANCE instance, LPCWSTR className);
// The selection rectangle of a running screen pick (the point in the overlay's client
// coordinates), and its removal.
QK_API void PaintRubberbandRect(HWND overlay, POINT& point);
QK_API void ResetRubberbandRect(HWND overlay);
