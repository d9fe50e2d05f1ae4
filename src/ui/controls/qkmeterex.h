// The extended level meter ("QkKrn_MeterEx_Class", and windowless instances): one to six channels
// of float values in the host's own units, mapped to pixels through a table of value-to-position
// points; the bars are bevelled colour zones in a sunken frame, hold their peak for a delay and then
// fall at a set rate; a channel may show a span between a low and a high value. Peak boxes show the
// values themselves. There is no context menu.
#pragma once
#include "ui/controls/qkmeter.h"

// Styles (the low word of the window style).
#define MXS_VERTICAL 0x0001u
#define MXS_PEAKBOX 0x0002u      // peak boxes with their text; a click on one resets the clip
#define MXS_WIDEBOX 0x0004u
#define MXS_CLIP 0x0008u         // a peak beyond the top (below the bottom when inverted) is a clip
#define MXS_CLIPTEXT 0x0010u     // a clip shows "Clip" instead of the value
#define MXS_ONEBOX 0x0020u
#define MXS_LABELS 0x0040u       // the scale from the label table
#define MXS_SHAREDSTRIP 0x0080u
#define MXS_SCALE 0x0100u
#define MXS_HOLDVALLEYS 0x0200u  // the peak-hold marker when inverted
#define MXS_HOLDPEAKS 0x0400u    // the valley-hold marker when inverted
#define MXS_AUTOORIENT 0x0800u
#define MXS_INVERTED 0x1000u     // the peak tracks the minimum
#define MXS_BOXATSTART 0x2000u   // peak boxes at the bars' start (bottom or left)
#define MXS_UICOLORS 0x4000u
#define MXS_SPAN 0x8000u         // each channel shows the span between a low and a high value

// State bits.
#define MXSTATE_VERTICAL 0x01u
#define MXSTATE_TRIM 0x02u
#define MXSTATE_WINDOWLESS 0x04u
#define MXSTATE_HOSTBACK 0x08u
#define MXSTATE_ONEBOX 0x10u
#define MXSTATE_BOTHEDGES 0x20u
#define MXSTATE_INACTIVE 0x40u

// Private messages; all values are floats. "Update now" is the low word of wParam.
#define MXM_GETLEVEL 0x060A       // wParam high word n; lParam float[]
#define MXM_SETLEVEL 0x060B       // wParam high word n; lParam float[] (pairs under MXS_SPAN)
#define MXM_SETSCALE 0x060C       // wParam high word count; lParam QKMETEREXSCALE[]
#define MXM_SETZONES 0x060D       // wParam high word count; lParam QKMETEREXZONE[]
#define MXM_SETLABELS 0x060E      // wParam low word decimals, high word count; lParam QKMETEREXLABEL[]
#define MXM_GETSTYLE 0x060F
#define MXM_SETSTYLE 0x0610
#define MXM_GETCHANNELS 0x0611
#define MXM_SETCHANNELS 0x0612
#define MXM_GETFORMAT 0x0613
#define MXM_SETFORMAT 0x0614
#define MXM_GETTHICKNESS 0x0617   // lParam non-zero: measured for the style in wParam
#define MXM_GETRECT 0x0618
#define MXM_SETINACTIVE 0x0619
#define MXM_RESET 0x061A          // lParam: 0x01 level, 0x02 peak, 0x04 hold-max, 0x08 hold-min, 0x10 marker
#define MXM_SETFALLDELAY 0x061B   // lParam: milliseconds
#define MXM_SETFALLRATE 0x061C    // lParam: float* (units per millisecond)
#define MXM_SETRESETVALUE 0x061D  // lParam: float*
#define MXM_SETSCALECOLORS 0x061E
#define MXM_GETPEAK 0x061F
#define MXM_SETPEAK 0x0620        // no repaint

// A point of the scale: position is the fraction of the bar from the full-scale end; curve 0 is
// linear inside the segment that starts here, else eased by a cube. Ordered from the highest value.
struct QKMETEREXSCALE {
  float value;
  int curve;
  float position;
};
// A colour zone from this entry's value to the next one's.
struct QKMETEREXZONE {
  float value;
  int shaded;  // shade to the next entry's colour
  COLORREF colour;
  COLORREF dim;
};
// A labelled value; rank 0 is the most important, a negative rank never gets a number.
struct QKMETEREXLABEL {
  float value;
  int rank;
};
static_assert(sizeof(QKMETEREXSCALE) == 12 && sizeof(QKMETEREXZONE) == 16 && sizeof(QKMETEREXLABEL) == 8);

struct QKMETEREXCHANNEL {
  float level;  // the displayed level (raised while the bar holds or falls)
  float holdMax;
  float holdMin;
  float peak;
  float fallReference;
  DWORD holdMaxTime;
  DWORD holdMinTime;
  DWORD fallStart;
  int levelPixel;
  int holdMaxPixel;
  int holdMinPixel;
  float low;  // span mode
  int lowPixel;
};

struct tQKMETEREX {
  DWORD style;
  DWORD state;
  HWND window;
  UINT id;
  HWND notify;
  HFONT font;
  RECT rect;
  SIZE size;
  SIZE strip;
  SIZE scaleStrip;
  SIZE box;
  SIZE scaleLabel;
  SIZE digit;
  POINT imageOffset;
  HBITMAP barStrip;  // the lit and the dim image
  HBITMAP scaleBitmap;
  HBITMAP boxImage;
  COLORREF face;
  COLORREF scaleColour1;
  COLORREF scaleColour2;
  int barLength;
  float bottom;
  float top;
  float resetValue;
  WCHAR format[16];
  WCHAR scaleFormat[16];
  UINT channels;
  UINT maxChannels;
  const QKMETEREXSCALE* scale;
  UINT scaleCount;
  const QKMETEREXZONE* zones;
  UINT zoneCount;
  const QKMETEREXLABEL* labels;
  UINT labelCount;
  int boxInset;
  int firstOffset;
  int pitch;
  DWORD fallDelay;
  float fallRate;
  QKMETEREXCHANNEL channel[6];
};
static_assert(sizeof(tQKMETEREX) == 616);

QK_API BOOL MeterExInitialize(HINSTANCE instance, HQKLANG language, LPCWSTR className);
QK_API BOOL MeterExTerminate(HINSTANCE instance, LPCWSTR className);
QK_API int MeterExInst_GetSize();
QK_API BOOL MeterExInst_Init(tQKMETEREX* meter, UINT style, const RECT* rect, HWND owner, UINT id);
QK_API void MeterExInst_Deinit(tQKMETEREX* meter);
QK_API void MeterExInst_SetOwnerHwnd(tQKMETEREX* meter, HWND owner);
QK_API void MeterExInst_Move(tQKMETEREX* meter, const RECT* rect);
QK_API void MeterExInst_Draw(tQKMETEREX* meter, HDC dc, QKMETERBKPROC background, LPARAM context);
QK_API LRESULT MeterExInst_Message(tQKMETEREX* meter, UINT msg, WPARAM wParam, LPARAM lParam);

namespace qk {
// The pixel of a value on the meter's scale (from the zero end), and a peak box's text; for tests.
int MeterExPixel(const tQKMETEREX* meter, float value);
bool MeterExPeakBoxText(const tQKMETEREX* meter, float peak, WCHAR (&text)[11]);
}  // namespace qk
