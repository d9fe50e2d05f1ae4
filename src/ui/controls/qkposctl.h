// What the position controls (fader, trackbar) share: the position messages, the notification
// codes and records they send, the taper tables of their nonlinear response, and the game
// controller: the host's joystick record, its mapping entries and the messages that let a
// joystick drive a control, with force feedback through the host's effect object.
#pragma once
#include "base/qkapi.h"

// ---- messages ---------------------------------------------------------------------------------
// The position messages (wParam of the setters: redraw in the fader and the trackbar).
#define QKPCM_GETPOS 0x060A
#define QKPCM_GETMIN 0x060B
#define QKPCM_GETMAX 0x060C
#define QKPCM_SETRANGE 0x060D  // lParam: minimum in the low word, maximum in the high word (signed)
#define QKPCM_SETMIN 0x060E
#define QKPCM_SETMAX 0x060F
#define QKPCM_SETPOS 0x0610
#define QKPCM_SETDEFAULT 0x0611
#define QKPCM_SETCUSTOMDRAW 0x0627  // lParam: on; the previous state
#define QKPCM_SETCONTEXT 0x0629
#define QKPCM_GETCONTEXT 0x062A

// The game-controller messages that a host sends to drive a control by joystick.
#define QKJOY_SETHOST 0x7F0A   // lParam: the host's QKJOYHOST (accepted from the control's own thread only)
#define QKJOY_AXIS 0x7F0B      // wParam: the axis that moved
#define QKJOY_POV 0x7F0C
#define QKJOY_BUTTON 0x7F0D    // wParam: the button, lParam bit 7: now down
#define QKJOY_REFRESH 0x7F0E

// Scroll codes beyond the system's SB_ codes 0-8: the start of a mouse drag or joystick hold.
#define QKSB_BEGINTRACK 9

// WM_COMMAND codes of the controls (high word of wParam).
#define QKCN_SETFOCUS 1
#define QKCN_KILLFOCUS 2
#define QKCN_BUTTONDOWN 3
#define QKCN_BUTTONUP 4

// WM_NOTIFY codes of the controls.
#define QKN_KEYDOWN (-102)
#define QKN_SCROLL (-104)
#define QKN_JOYSTICK (-108)

// -102: a key the control did not use.
struct QKNMKEY {
  NMHDR hdr;
  UINT vkey;
  UINT repeat;  // low word of the key message's lParam
  UINT flags;   // its high word
};
static_assert(sizeof(QKNMKEY) == 40);

// -104: a scroll report in notify mode.
struct QKNMSCROLL {
  NMHDR hdr;
  LONG_PTR context;
  UINT channels;
  DWORD mask;
  int code;
  int* positions;  // valid during the call
};
static_assert(sizeof(QKNMSCROLL) == 56);
QK_CHECK_OFFSET(QKNMSCROLL, positions, 48);

// -108: a game-controller message that the control passed on.
struct QKNMJOYSTICK {
  NMHDR hdr;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};
static_assert(sizeof(QKNMJOYSTICK) == 48);
QK_CHECK_OFFSET(QKNMJOYSTICK, wParam, 32);

// Custom drawing of the fader and the trackbar (NM_CUSTOMDRAW, stage 3, to the parent): an answer
// of CDRF_SKIPDEFAULT leaves the drawing to the parent, any other turns custom drawing off.
struct QKSLIDERCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;  // uItemState: 1 focus, 2 tracking, 4 disabled
  DWORD flags;        // bit 0 vertical, 1 no scale, 2 no channel, 3 fill (see each control), 4 no thumb
  int defaultPixel;
  int thumbCentre;
  RECT control;
  RECT channel;  // stretched across the whole control
  RECT fill;     // from the default pixel to the thumb centre, across the whole control
  RECT thumb;    // the thumb's slot, across the whole control
};
static_assert(sizeof(QKSLIDERCUSTOMDRAW) == 160);

// ---- the host's joystick record ------------------------------------------------------------------
// One button's mapping: its kind (1 absolute, 2 relative to the default position, 3 back to the
// default position) and per orientation the axis (0-7: X, Y, Z, Rx, Ry, Rz, the two sliders), the
// scale in ten-thousandths and the base.
struct QKJOYMAP {
  DWORD kind;
  DWORD hAxis;
  LONG hScale;
  LONG hBase;
  DWORD vAxis;
  LONG vScale;
  LONG vBase;
  DWORD reserved;
};
static_assert(sizeof(QKJOYMAP) == 32);

// The record the host owns and keeps up to date. The mapping holds 32 entries per bank, one per
// button: bank 0 the trackbars', 1 the faders', 2 the pan controls'.
struct QKJOYHOST {
  BYTE reserved0[16];
  IDirectInputEffect* effect;  // a condition effect, or null
  void* claimed;               // the control that feeds the effect back
  BYTE reserved1[8];
  DIJOYSTATE state;
  DWORD banks;
  DWORD reserved2;
  const QKJOYMAP* map;
};
QK_CHECK_OFFSET(QKJOYHOST, effect, 16);
QK_CHECK_OFFSET(QKJOYHOST, claimed, 24);
QK_CHECK_OFFSET(QKJOYHOST, state, 40);
QK_CHECK_OFFSET(QKJOYHOST, banks, 120);
QK_CHECK_OFFSET(QKJOYHOST, map, 128);

namespace qk {

// ---- taper tables ------------------------------------------------------------------------------
// A piecewise-linear odd function through (x, y) points, the identity beyond the last point;
// interpolation in double precision, truncated toward zero.
struct TaperTable {
  const int (*points)[2];
  int count;
};
extern const TaperTable kTaperA;  // (0,0) (30,250) (60,400) (120,500) (250,600) (400,800) (700,950) (1000,1000)
extern const TaperTable kTaperB;  // (0,0), then (20 x 2^k, 1000 x (k + 1)) for k = 0..13
int Taper(const TaperTable& t, int v);
int TaperInverse(const TaperTable& t, int v);

// ---- notifications ---------------------------------------------------------------------------------
// The owner when one is set, else the parent of the window.
HWND NotifyTarget(HWND window, HWND owner);
void SendCommandCode(HWND target, HWND window, UINT id, UINT code);
void SendKeyNotify(HWND target, HWND window, UINT id, WPARAM vkey, LPARAM keyData);

// ---- game controller ---------------------------------------------------------------------------------
// The state that all controls of one kind share.
struct JoyShared {
  QKJOYHOST* host = nullptr;
  BOOL held = FALSE;
  BOOL previousHeld = FALSE;
  UINT button = 0;
  QKJOYMAP entry = {};
  BOOL relative = FALSE;
  LONG hScale = 0;
  LONG vScale = 0;
};
// Sends the -108 record for a message passed on; the control then answers 0.
void JoyPassOn(HWND target, HWND window, UINT id, UINT msg, WPARAM wp, LPARAM lp);
// The mapping entry of a button in a bank, or null when the record has no such entry.
const QKJOYMAP* JoyEntry(const QKJOYHOST* host, UINT bank, WPARAM button);
// The axis value of the entry's axis for the orientation, mapped through base and scale and
// clamped to 0..65535.
int JoyAxisFraction(const QKJOYHOST* host, const QKJOYMAP& entry, bool vertical);
// The value for an axis fraction p between the minimum and top.
int JoyPosition(int minimum, int top, int p);
// Sets the spring's offset: u from -10000 (minimum) to 10000 (maximum) on the control's axis, at
// the strength; only when the record, its effect, the claim and both scales allow it.
void JoyFeedback(const JoyShared& joy, const void* self, bool claimFlag, bool vertical, int u, DWORD strength);
// u of the feedback for a value in a range (the value taken through the taper scale before).
int JoyFeedbackOffset(int value, int minimum, int maximum);

}  // namespace qk
