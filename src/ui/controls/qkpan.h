// The pan control ("QkKrn_Pan_Class", and windowless instances): places a sound source at (X, Y) in
// [-1, 1]^2 (X left to right, Y rear to front, the front at the top) inside a frame of up to eight
// speaker buttons, and turns the position into one level per visible speaker from its distance to
// each. The thumb is dragged (at half speed with the right button or Ctrl), stepped with keys and the
// wheel, pinned to edges and corners by zones, constrained by an axis lock and modifier keys, and
// kept inside a circle in the circle style; speakers are switched off and on by clicks. Every change
// of the levels goes to the owner through a change procedure (for a window, WM_NOTIFY -104).
#pragma once
#include "base/qkapi.h"

// Window styles (low word).
#define QKPS_ALTLAYOUT 0x0001u    // side speakers on the inner rectangle; zones 1-4 and 5-8 swap masks
#define QKPS_TABSPEAKERS 0x0002u  // Tab, Shift+Tab and Space move between and switch speakers
#define QKPS_NOFOCUS 0x0004u      // a press takes no focus; a double-click on the field does not move
#define QKPS_NOTOOLTIP 0x0008u    // no tracking tooltip while dragging
#define QKPS_THICKFRAME 0x0010u
#define QKPS_ZONESOFF 0x0020u     // zones switch the speakers off the pinned edge or corner
#define QKPS_CUSTOMDRAW 0x0040u   // the owner may draw on the field (WM_NOTIFY -106)
#define QKPS_CIRCLE 0x0080u
#define QKPS_ALTTHUMB 0x0400u     // a skin's second thumb images
#define QKPS_NOSPEAKERS 0x0800u   // the speaker buttons cannot be pressed
#define QKPS_UICOLORS 0x1000u

// State flags.
#define QKPF_DISABLED 0x0001u
#define QKPF_FOCUS 0x0002u
#define QKPF_WINDOWLESS 0x0004u
#define QKPF_THICK 0x0010u
#define QKPF_SKIN 0x0020u
#define QKPF_SKINFRAME 0x0040u
#define QKPF_SKINCACHE 0x0080u
#define QKPF_FINEWANTED 0x0200u
#define QKPF_FINE 0x0400u
#define QKPF_MOVINGCURSOR 0x0800u
#define QKPF_RIGHTDURINGLEFT 0x1000u
#define QKPF_CARETDIRTY 0x2000u
#define QKPF_INACTIVE 0x4000u

// Private messages.
#define QKPM_GETLEVELS 0x0600      // wParam high word: channel 1-8 (its level), or 0 (lParam: int[] of all)
#define QKPM_GETSTATE 0x0601       // lParam: tQKPANSTATE*
#define QKPM_SETSTATE 0x0602       // wParam: lay out again; lParam: tQKPANSTATE*
#define QKPM_GETOFFMASK 0x0603
#define QKPM_SETOFFMASK 0x0604
#define QKPM_GETVISIBLEMASK 0x0605
#define QKPM_SETVISIBLEMASK 0x0606
#define QKPM_GETTEXT 0x0607        // wParam: capacity in characters; lParam: buffer
#define QKPM_GETOVERRIDEMASK 0x0608
#define QKPM_SETOVERRIDEMASK 0x0609
#define QKPM_GETPOS 0x060A         // lParam: tQKPANPOS*
#define QKPM_SETPOS 0x060B         // lParam: tQKPANPOS*
#define QKPM_SETSKIN 0x060C        // lParam: tQKPANSKIN* or null
#define QKPM_GETAXISLOCK 0x060D
#define QKPM_SETAXISLOCK 0x060E
#define QKPM_SETCIRCLE 0x060F      // lParam: 0 or QKPS_CIRCLE
#define QKPM_SETALTTHUMB 0x0610    // lParam: 0 or QKPS_ALTTHUMB
#define QKPM_SETACTIVE 0x0611      // lParam: active
#define QKPM_SETUICOLORS 0x0612    // wParam: UI colours; lParam: background colour as for SETBKCOLOR
#define QKPM_SETBKCOLOR 0x0613     // lParam: COLORREF, or 0xFFFFFFFF for the computed colour

// Reasons of the change procedure.
#define QKPR_THUMBPOSITION 4
#define QKPR_THUMBTRACK 5
#define QKPR_END 8
#define QKPR_BEGIN 9
#define QKPR_XMINUS 10  // 10 to 17: a key moved the position
#define QKPR_YPLUS 11
#define QKPR_XPLUS 12
#define QKPR_YMINUS 13
#define QKPR_YPAGEPLUS 14
#define QKPR_YPAGEMINUS 15
#define QKPR_XPAGEMINUS 16
#define QKPR_XPAGEPLUS 17

// Notification codes besides NM_KILLFOCUS.
#define QKPN_KEYDOWN (-102)
#define QKPN_CHANGE (-104)
#define QKPN_CUSTOMDRAW (-106)
#define QKPN_AXISLOCK (-107)
#define QKPN_JOYSTICK (-108)

#pragma pack(push, 4)
// The state of messages 0x601 and 0x602.
struct tQKPANSTATE {
  double x;
  double y;
  int zone;
  DWORD offMask;
  DWORD visibleMask;
  DWORD overrideMask;
  DWORD axisLock;
};
#pragma pack(pop)
static_assert(sizeof(tQKPANSTATE) == 36);

// The position of messages 0x60A and 0x60B.
struct tQKPANPOS {
  double x;
  double y;
  int zone;
  DWORD onMask;  // the speakers that sound
};
static_assert(sizeof(tQKPANPOS) == 24);

// A skin (message 0x60C): its images and background belong to the host.
struct tQKPANSKIN {
  BITMAPINFO* pictureHeader;
  void* pictureBits;
  HIMAGELIST normal;
  HIMAGELIST pressed;
  HIMAGELIST disabled;
  int edgeMargin;
  int cornerMargin;
  int thumbWidth;
  int thumbHeight;
  DWORD cache;  // bit 0: draw the picture once into the background bitmap
  DWORD frame;  // bit 0: draw the frame over the picture (and cache it)
};
static_assert(sizeof(tQKPANSKIN) == 64);

struct tQKPAN;
// Told every change: (pan, id, user data, reason, levels, mask of the channels concerned, flag).
typedef int (*QKPANPROC)(tQKPAN* pan, UINT id, LPARAM userData, UINT reason, const int* levels, UINT mask,
                         UINT flag);

// WM_NOTIFY -104 of a pan window's built-in change procedure.
struct QKPANNOTIFY {
  NMHDR hdr;
  LPARAM userData;
  UINT channels;
  UINT mask;
  UINT reason;
  const int* levels;
  UINT flag;
};
// WM_NOTIFY -106: the owner may draw on the field, after the background and before the speakers.
struct QKPANCUSTOMDRAW {
  NMHDR hdr;
  LPARAM userData;
  HDC dc;
  RECT field;
  RECT positionField;
};
// WM_NOTIFY -107 and -102.
struct QKPANAXISLOCK {
  NMHDR hdr;
  UINT axisLock;
};
struct QKPANKEY {
  NMHDR hdr;
  UINT key;
  UINT repeat;
  UINT flags;
};

struct QKPANSPEAKER {
  int width;
  int height;
  RECT button;
  UINT onImage;
  UINT offImage;
};
struct QKPANSNAP {
  double x;
  double y;
  double r2;
};

// The pan record: a window's (in its extra bytes at index 0) or a windowless instance's, in memory
// the embedding window allocates zero-filled (PanInst_GetSize bytes).
struct tQKPAN {
  DWORD style;
  DWORD flags;
  DWORD channels;  // visible speakers: the number of levels
  int levels[8];
  int edgeRange[2];    // lowest and highest level of the edge speakers 1, 3, 5, 7
  int cornerRange[2];  // of the corner speakers 0, 2, 4, 6
  HWND window;
  UINT id;
  HWND owner;
  RECT field;  // inside the frame
  RECT outer;
  POINT dragOffset;
  POINT lastPoint;
  double pressX;
  double pressY;
  int pressZone;
  DWORD lastTime;
  int dragState;  // -1 idle, 5 thumb, -3 speaker
  DWORD pressedSpeaker;
  DWORD visibleMask;
  DWORD offMask;
  const DWORD* zoneB;  // the speakers of each zone's edge or corner
  const DWORD* zoneA;  // the others
  RECT margin;         // field less the outer speaker margins
  RECT inner;          // field less the inner speaker margins
  RECT thumbCentres;   // where the thumb's centre may go
  RECT positionField;  // -1..1 maps onto it
  RECT innerSpeakers;  // halfway between inner and field
  HBITMAP background;
  COLORREF backgroundColour;  // 0xFFFFFFFF: computed
  HIMAGELIST images[3];       // normal, pressed, disabled
  BITMAPINFO* skinHeader;
  void* skinBits;
  int skinEdgeMargin;
  int skinCornerMargin;
  SIZE thumbSize;
  RECT thumb;
  SIZE thumbHitSize;
  RECT thumbHit;
  double x;
  double y;
  int zone;
  UINT thumbImage;
  UINT thumbMaskImage;
  HWND tooltip;
  TOOLINFOW tool;
  DWORD axisLock;  // 0 none, 1 only X moves, 2 only Y moves
  int focusedSpeaker;
  DWORD overrideMask;
  QKPANSPEAKER speakers[8];
  QKPANSNAP snaps[8];
  HBITMAP caret;
  LPARAM userData;
  QKPANPROC changeProc;
};
static_assert(sizeof(tQKPAN) == 984);

QK_API BOOL PanInitialize(HINSTANCE instance, LPCWSTR className);
QK_API BOOL PanTerminate(HINSTANCE instance, LPCWSTR className);

QK_API int PanInst_GetSize();
// 1 x 1.
QK_API void PanInst_GetMinSize(tQKPAN* pan, SIZE* size);
// A windowless pan drawn into and driven by owner; the host places it with PanInst_Move. TRUE.
QK_API BOOL PanInst_Init(tQKPAN* pan, DWORD style, const RECT* rect, HWND owner, UINT id, QKPANPROC changeProc,
                         LPARAM userData);
// Releases the background, the pan's own images and the caret picture.
QK_API void PanInst_Deinit(tQKPAN* pan);
QK_API void PanInst_SetId(tQKPAN* pan, UINT id);
// A windowless pan draws into and notifies this window from now on.
QK_API void PanInst_SetOwnerHwnd(tQKPAN* pan, HWND owner);
// Paints the pan at its rectangle into dc, without a back buffer.
QK_API void PanInst_Draw(tQKPAN* pan, HDC dc);
QK_API void PanInst_Move(tQKPAN* pan, const RECT* rect);
QK_API LRESULT PanInst_Message(tQKPAN* pan, UINT msg, WPARAM wParam, LPARAM lParam);
