// The level meter ("QkKrn_Meter_Class", and windowless instances): one to six audio channels as
// bars on a decibel (or linear) scale, with peak-hold and valley-hold markers that age on the clock
// of the draws, a peak box per channel (a number, a lamp, or "Clip" after an overload), an optional
// scale between the channels and a context menu for the displayed range, labels and holds. The host
// pushes levels through private messages; a draw copies cached images of the bars, the scale and the
// boxes.
#pragma once
#include "base/qkapi.h"
#include "base/qklang.h"

// Styles (the low word of the window style).
#define MTS_VERTICAL 0x0001u     // bars grow upward, channels side by side; else rightward, stacked
#define MTS_INVERTED 0x0002u     // reduction meter: lit from the level up to full scale
#define MTS_MENU 0x0004u         // takes the mouse and has a context menu
#define MTS_PEAKTEXT 0x0008u     // peak boxes show the value; else a lamp
#define MTS_PEAKBOX 0x0010u      // peak boxes; a click on one resets the clip
#define MTS_SHAREDSTRIP 0x0020u  // all channels share one strip image of one channel's thickness
#define MTS_EDGETICKS 0x0040u    // ticks at one edge of the scale, each with its number where it fits
#define MTS_SCALE 0x0080u        // a scale strip between the channels, in the system colours
#define MTS_HOLDVALLEYS 0x0100u
#define MTS_HOLDPEAKS 0x0200u
#define MTS_LABELS 0x0400u       // the scale's numbers
#define MTS_AUTOORIENT 0x0800u   // vertical when narrower than high
#define MTS_UICOLORS 0x1000u     // system colours through the UI colour service
#define MTS_WIDEBOX 0x2000u      // a peak box may be as wide as the bar
#define MTS_ONEBOX 0x4000u       // one peak box for all channels
#define MTS_LINEAR 0x8000u       // linear scale

// State bits.
#define MTSTATE_VERTICAL 0x001u
#define MTSTATE_TRIM 0x002u       // a peak number that does not fit loses its last two characters
#define MTSTATE_FLOAT 0x004u
#define MTSTATE_WINDOWLESS 0x008u
#define MTSTATE_HOSTBACK 0x020u   // the background is the host's
#define MTSTATE_WIDEBOX 0x040u
#define MTSTATE_ONEBOX 0x080u
#define MTSTATE_BOTHEDGES 0x100u  // scale ticks at both edges of the strip
#define MTSTATE_INACTIVE 0x200u
#define MTSTATE_CLIPWORD 0x400u   // a clip shows "Clip" in float mode too

// Private messages. "Update now" is the low word of wParam where a message takes it.
#define MTM_GETLEVEL 0x060A       // wParam high word n: n = 0 channel 0's level; else copies n to lParam
#define MTM_GETRANGE 0x060B       // wParam UINT* (float flag), lParam out: range or floor
#define MTM_SETLEVEL 0x060C       // wParam high word n: 0 lParam is channel 0's level, else an int array
#define MTM_SETRANGE 0x060D       // wParam high word bit 0: float mode
#define MTM_GETZOOM 0x060E
#define MTM_SETZOOM 0x060F        // the display range: 0, or above 1 and below the range
#define MTM_GETSTYLE 0x0610
#define MTM_SETSTYLE 0x0611       // wParam low word: bits; lParam: set (non-zero) or clear
#define MTM_GETCHANNELS 0x0612
#define MTM_SETCHANNELS 0x0613
#define MTM_GETFORMAT 0x0614      // wParam: buffer size in characters
#define MTM_SETFORMAT 0x0615      // wParam high word bit 0: allow trimming
#define MTM_GETPEAK 0x0616
#define MTM_SETPEAK 0x0617
#define MTM_RESETCLIP 0x0618
#define MTM_RESETHOLD 0x0619
#define MTM_GETTHICKNESS 0x061A
#define MTM_SETTABLE 0x061B       // wParam: low word selector (0 spare, else colours), high word count
#define MTM_GETRECT 0x061C        // wParam: low word part (2: a channel's bar), high word channel
#define MTM_SETINACTIVE 0x061D
#define MTM_SHOWOVERAMOUNT 0x061E
#define MTM_SETSCALECOLORS 0x061F  // 0xFFFFFFFF leaves a colour as it is
#define MTM_SETCLIPCOLORS 0x0620
#define MTM_SETLAMPCOLOR 0x0621

// Notifications: menu help (WM_NOTIFY -103) and a change of the display range from the menu
// (WM_NOTIFY 0x66E, a plain NMHDR).
#define MTN_MENUHELP (-103)
#define MTN_DISPLAYRANGE 0x066E

// Commands of the context menu (menu 162 of the kernel's resources).
#define QKMETER_MENU 162
#define QKMETER_CMD_RANGE1 40001  // 40001 to 40008: -12, -24, -42, -60, -78, -90, -120, -138 dB
#define QKMETER_CMD_FULLRANGE 40009
#define QKMETER_CMD_LABELS 40010
#define QKMETER_CMD_RESETCLIP 40011
#define QKMETER_CMD_HOLDPEAKS 40012
#define QKMETER_CMD_HOLDVALLEYS 40013

// Fills rect (in dc's coordinates) with the host's background behind a meter; flags is 1.
typedef BOOL (*QKMETERBKPROC)(void* meter, HDC dc, RECT* rect, UINT flags, LPARAM context);
struct tQKMETER;
// Told before the context menu is adjusted and shown; may change or replace the popup. A non-zero
// answer has the meter destroy the popup after tracking.
typedef BOOL (*QKMETERMENUPROC)(tQKMETER* meter, HMENU* popup, LPARAM context);

// An entry of the colour table, ordered from the top of the scale down.
struct QKMETERCOLOR {
  float amplitude;  // 0.0 to 1.0
  COLORREF colour;
  COLORREF second;  // not read by the level meter
};

// The menu-help notification.
struct QKMETERMENUHELP {
  NMHDR hdr;
  HMENU menu;
  UINT item;
  UINT flags;
  LPCWSTR text;
  WCHAR buffer[256];
};

struct QKMETERCHANNEL {
  int level;
  int holdMax;
  int holdMin;
  int peak;
  DWORD holdMaxTime;
  DWORD holdMinTime;
  int levelPixel;
  int holdMaxPixel;
  int holdMinPixel;
};

// The meter's record: a window's (in its user data) or a windowless instance's, in memory the host
// allocates zero-filled (MeterInst_GetSize bytes). Levels are integers from 0 to range - 1, or in
// float mode the bit patterns of floats from 0.0 to 1.0.
struct tQKMETER {
  DWORD style;
  DWORD state;
  HWND window;
  UINT id;
  HWND notify;  // null: the parent of the window
  HFONT font;
  RECT rect;
  SIZE size;
  SIZE strip;
  SIZE scaleStrip;
  SIZE box;
  SIZE digit;  // width of "0", ascent less internal leading
  POINT imageOffset;
  HBITMAP barStrip;  // the lit (shaded) and the unlit image
  HBITMAP scaleBitmap;
  HBITMAP boxImage;
  HBITMAP probe;
  COLORREF probeColour;
  COLORREF face;
  COLORREF scaleColour1;
  COLORREF scaleColour2;
  COLORREF clipColour;
  COLORREF clipTextColour;
  COLORREF lampColour;
  BITMAPINFO* skinDib;
  POINT skinOrigin;
  int barLength;
  int range;
  int displayRange;
  int max;
  double floor;
  double logFloor;
  WCHAR format[16];
  UINT channels;
  UINT maxChannels;
  const void* spareTable;
  UINT spareCount;
  const QKMETERCOLOR* colours;
  UINT colourCount;
  int boxInset;
  int firstOffset;
  int pitch;
  QKMETERCHANNEL channel[6];
  BYTE reserved[8];  // the record's stated size
};
static_assert(sizeof(tQKMETER) == 520);

// The language handle serves the menu and its help texts.
QK_API BOOL MeterInitialize(HINSTANCE instance, HQKLANG language, LPCWSTR className);
QK_API BOOL MeterTerminate(HINSTANCE instance, LPCWSTR className);

QK_API int MeterInst_GetSize();
// A windowless meter drawing into owner; the host places it with MeterInst_Move. 1.
QK_API BOOL MeterInst_Init(tQKMETER* meter, UINT style, const RECT* rect, HWND owner, UINT id);
// Deletes the cached pictures (null is allowed); the host frees the memory.
QK_API void MeterInst_Deinit(tQKMETER* meter);
QK_API void MeterInst_SetOwnerHwnd(tQKMETER* meter, HWND owner);
QK_API void MeterInst_Move(tQKMETER* meter, const RECT* rect);
// Draws at the meter's rectangle; background (may be null) fills what lies behind the meter.
QK_API void MeterInst_Draw(tQKMETER* meter, HDC dc, QKMETERBKPROC background, LPARAM context);
QK_API LRESULT MeterInst_Message(tQKMETER* meter, UINT msg, WPARAM wParam, LPARAM lParam);
// The context menu at a point of the owner's client area inside the meter; the command id when the
// meter did not handle the chosen command, else 0.
QK_API LRESULT MeterInst_ContextMenu(tQKMETER* meter, HWND window, LPARAM point, QKMETERMENUPROC callback,
                                     LPARAM context);
// Records the host's background picture and its origin (neither null: forgets the picture).
QK_API void MeterInst_SetSkinDib(tQKMETER* meter, BITMAPINFO* dib, POINT* origin);

namespace qk {
// A peak-box number format: exactly one floating conversion, else "$.1f". Shared with the
// extended meter.
void MeterSafeFormat(LPCWSTR format, WCHAR (&out)[16]);
// The text of a peak box for the peak (the caches must have been built: it depends on the box and
// digit sizes); true when the box shows a clip.
bool MeterPeakBoxText(const tQKMETER* meter, int peak, WCHAR (&text)[11]);
}  // namespace qk
