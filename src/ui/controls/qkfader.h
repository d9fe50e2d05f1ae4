// The fader ("QkKrn_Fader_Class"): the library's level slider. A thumb travels along a channel,
// vertical or horizontal, mono or stereo (two positions that move together or apart), with an
// optional taper, a scale or ticks, keyboard, wheel and fine-drag control and joystick control
// with force feedback. It runs as a window or as a windowless instance that another window
// embeds, draws and drives (FaderInst_*), both through the same record.
#pragma once
#include "base/qkapi.h"
#include "ui/controls/qkposctl.h"

// Styles (the low word of the window style; WS_DISABLED from the high word).
#define QKFS_VERT 0x0001u
#define QKFS_NOFOCUS 0x0008u      // a press does not take the keyboard focus
#define QKFS_TYPEMASK 0x00F0u
#define QKFS_CENTREFILL 0x0030u   // the channel fills from the default position
#define QKFS_STEREO 0x0040u
#define QKFS_TAPER 0x0080u
#define QKFS_STEREOTAPER 0x00C0u
#define QKFS_SCALE 0x0100u
#define QKFS_NOCHANNEL 0x0400u
#define QKFS_UICOLORS 0x0800u
#define QKFS_OLDSCALE 0x1000u     // read as QKFS_SCALE; with QKFS_NOCHANNEL also the centre fill
#define QKFS_NOTIFY 0x2000u       // moves itself on steps and reports by WM_NOTIFY -104 (always for stereo)
#define QKFS_COMMANDS 0x8000u     // WM_COMMAND codes 1-4

// Private messages beyond the shared position messages of qkposctl.h. 0x610 sets the first
// position as given (no clamping).
#define QKFM_SETALL 0x062D          // lParam: QKFADERSETTINGS*
#define QKFM_SETCHANNELMASK 0x062E  // lParam: mask
#define QKFM_SETCHANNELPOS 0x062F   // wParam: MAKEWPARAM(redraw, channel 1-based or 0), lParam: value or int*
#define QKFM_GETCHANNELPOS 0x0630   // wParam: MAKEWPARAM(0, channel or 0), lParam: int* for all
#define QKFM_SETPRESSALL 0x0631     // lParam bit 0: a press moves all channels unless Shift is held
#define QKFM_GETPRESSALL 0x0632
#define QKFM_SETNEVERBOTH 0x0633    // lParam bit 0: a press on a stereo thumb never grabs both
#define QKFM_GETNEVERBOTH 0x0634
#define QKFM_SETIMAGELISTS 0x0635   // wParam: HIMAGELIST[3], lParam: SIZE[2]
#define QKFM_GETSTYLE 0x0636
#define QKFM_SETSTYLEBITS 0x0637    // wParam: bits, lParam: non-zero set, 0 clear
#define QKFM_SETTICKS 0x0638        // wParam: count, lParam: int* (null: the built-in table)
#define QKFM_GETTICKS 0x0639        // lParam: UINT* count or null
#define QKFM_CHANGESTYLE 0x063A     // wParam: bits to set, lParam: bits to clear
#define QKFM_SETSTEREO 0x063B       // lParam: stereo

// The fader's timer while a zone repeats.
#define QKFADER_TIMER 42

struct tQKFADER;
// Reports a change: code 0-8 as SB_ codes, 9 the start of a press or joystick hold; positions
// holds one value per channel, mask the channels concerned. The result is not used.
typedef LRESULT(CALLBACK* QKFADERSCROLLPROC)(tQKFADER* fader, UINT id, LONG_PTR context, int code, int* positions,
                                             DWORD mask);

struct QKFADERTHUMB {
  RECT rect;
  int centre;  // across the travel axis: divides the thumb's inner and outer halves
  RECT image;  // the thumb's image in the cached background
};

// The fader record. Hosts of windowless faders allocate FaderInst_GetSize() zero-filled bytes.
struct tQKFADER {
  DWORD style;
  DWORD flags;
  int minimum, maximum, defaultPos;
  int pos[2];
  int channels;
  int taperOffset, taperSpan;
  HWND hwnd;  // the fader's window, or the embedding window
  UINT id;
  HWND owner;  // notifications (null: the parent of hwnd)
  RECT control, paint, channel;
  int crossMargin;
  int channelWidth, trackLength, insetX, insetY, thumbLength, faceInsetX, faceInsetY;
  int dragOffsetX, dragOffsetY, lastX, lastY;
  DWORD lastTime;
  int lineStep, pageStep;
  int saved[2];
  int tracking;  // -1 idle, 0-3 a zone repeating, 5 the thumb dragged
  UINT_PTR timer;
  QKFADERTHUMB thumb[2];
  DWORD mask;
  int grabbed;
  HBITMAP caretBitmap, cache;
  HBITMAP thumbBitmap, thumbMask;  // the caller's
  HIMAGELIST lists[3];             // normal, pressed, disabled; the caller's
  SIZE listSizes[2];               // vertical and horizontal thumb images
  LONG_PTR context;
  QKFADERSCROLLPROC proc;
  const int* ticks;
  int tickCount;
  float scale;
  BOOL moved;  // the current drag has reported
};

// Settings of QKFM_SETALL.
struct QKFADERSETTINGS {
  int minimum, maximum, defaultPos, lineStep, pageStep;
  DWORD styleValue, styleMask;
  const int* positions;  // one per channel of the new style
};

QK_API BOOL FaderInitialize(HINSTANCE instance, LPCWSTR className);
QK_API BOOL FaderTerminate(HINSTANCE instance, LPCWSTR className);

QK_API UINT FaderInst_GetSize();
QK_API void FaderInst_GetMinSize(tQKFADER* fader, SIZE* size);
QK_API BOOL FaderInst_Init(tQKFADER* fader, DWORD style, const RECT* rect, HWND owner, UINT id, QKFADERSCROLLPROC proc,
                           LONG_PTR context, float scale);
QK_API void FaderInst_Deinit(tQKFADER* fader);
QK_API void FaderInst_SetId(tQKFADER* fader, UINT id);
QK_API void FaderInst_SetScrollProc(tQKFADER* fader, QKFADERSCROLLPROC proc, LONG_PTR context);
QK_API void FaderInst_SetOwnerHwnd(tQKFADER* fader, HWND owner);
QK_API void FaderInst_Move(tQKFADER* fader, const RECT* rect);
QK_API void FaderInst_Draw(tQKFADER* fader, HDC dc);
QK_API void FaderInst_DrawThumb(tQKFADER* fader, HDC dc);
QK_API HBITMAP FaderInst_SetThumbBitmap(tQKFADER* fader, HBITMAP bitmap, HBITMAP mask);
QK_API BOOL FaderInst_SetThumbImageList(tQKFADER* fader, const HIMAGELIST lists[3], const SIZE sizes[2]);
QK_API BOOL FaderInst_IsStereo(tQKFADER* fader);
QK_API LRESULT FaderInst_Message(tQKFADER* fader, UINT msg, WPARAM wParam, LPARAM lParam);
// Applies a scroll code to the first channel (0x610, redraw) and returns the position held.
QK_API LRESULT FaderInst_DefScrollProc(tQKFADER* fader, UINT code, LONG_PTR unused, int lineStep, int pageStep);
// For an owner's WM_HSCROLL or WM_VSCROLL: the message, its wParam and the fader window.
QK_API LRESULT Fader_DefScrollProc(UINT message, WPARAM wParam, HWND fader, int lineStep, int pageStep);
