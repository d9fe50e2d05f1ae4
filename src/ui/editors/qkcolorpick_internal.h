// The colour picker's state record and what its behaviour (qkcolorpick.cpp) and its layout and
// painting (qkcolorpickdraw.cpp) share.
#pragma once
#include "image/filters/qkhsl.h"
#include "ui/editors/qkcolorpick.h"

namespace qkcp {

// Flag bits of the state.
constexpr DWORD kDisabled = 0x001;
constexpr DWORD kAlpha = 0x002;
constexpr DWORD kNotify = 0x010;
constexpr DWORD kEdits = 0x020;
constexpr DWORD kGamut = 0x040;
constexpr DWORD kKeepAlpha = 0x080;
constexpr DWORD kUiColors = 0x100;

// Zones.
enum : DWORD {
  kZoneNone = 0,
  kZoneSpace = 1,
  kZonePick = 2,
  kZoneSlider1 = 3,
  kZoneSlider2 = 4,
  kZoneSlider3 = 5,
  kZoneAlpha = 6,
  kZoneLegal = 7,
  kZoneField = 8,
  kZoneEdit1 = 9,
  kZoneEdit4 = 12
};

// A memory DC with a 32-bit DIB section selected.
struct PickBitmap {
  HDC dc;
  HBITMAP dib;
  struct {
    BITMAPINFOHEADER header;
    DWORD masks[4];
  } info;
  BYTE* bits;
  HGDIOBJ old;
  int width, height;
};

struct tQKCOLORPICKSTATE {
  DWORD style;
  DWORD flags;
  HWND window, parent;
  HWND tooltip;
  WCHAR tipText[260];
  BOOL tipShown;
  POINT lastPoint;
  DWORD tipZone;
  BOOL greyDrag;
  BOOL leftEdge;
  BOOL spaceAllowed;
  DWORD colorSpace;  // 0 RGB, 1 HSL
  DWORD dragZone;
  DWORD focusZone;
  double rememberedHue, rememberedSat;
  QKDIBPIXEL color;
  QKDIBPIXEL savedColor;
  RECT client, slider[3], field, alpha, spaceButton, pickButton, legalSwatch, warningSign, sliderLabel[3], edit[4],
      editLabel[4];
  DWORD gamutState;  // bit 0 outside PAL, bit 1 outside NTSC
  QKDIBPIXEL legalColor;
  HWND edits[4];
  HWND overlay;
  POINT dragOffset;
  DWORD labelFont;  // 0 none, 1, 2, 3 (UI fonts 110, 100, 130)
  DWORD editFont;   // UI font id of the edits
  PickBitmap fieldBitmap, spaceIcon, pickIcon;
  DWORD controlId;
  int labelWidth;
};

tQKCOLORPICKSTATE* PickState(HWND hwnd);

// Hue (0..1, pure red 1.0; -1 for a colour without hue) and lightness of a colour.
void HueAndLightness(const QKDIBPIXEL& c, double* hue, double* lightness);
// The four channel values as the user sees them (RGB or HSL mode with the remembered hue and
// saturation), and the HSL of the colour with those rules.
void ChannelValues(const tQKCOLORPICKSTATE* s, double out[4]);
QKHSL ColourHsl(const tQKCOLORPICKSTATE* s);
// The colour of a field position (x -1 for the grey axis), with the alpha given.
QKDIBPIXEL FieldColour(double x, double y, float alpha);
// 0..255 as the edits show a value.
unsigned EditValue(double v);
COLORREF SysColour(const tQKCOLORPICKSTATE* s, int index);
// The visual-style record when the picker draws themed (never with the UI colours).
bool Themed(const tQKCOLORPICKSTATE* s);
// A channel's label text ("R" ... "L", "A").
LPCWSTR ChannelLabel(const tQKCOLORPICKSTATE* s, int channel);

// ---- layout and painting ----
void LayOut(HWND hwnd, tQKCOLORPICKSTATE* s);
bool MakeBitmap(PickBitmap* b, HDC reference, int width, int height);
void FreeBitmap(PickBitmap* b);
void RenderField(tQKCOLORPICKSTATE* s);
void DrawSpaceIcon(tQKCOLORPICKSTATE* s);
void DrawPickIcon(tQKCOLORPICKSTATE* s);
void PaintPicker(HWND hwnd, tQKCOLORPICKSTATE* s);
// Slider thumb x, alpha thumb y and the field marker (x, y) as painted.
int ThumbX(const tQKCOLORPICKSTATE* s, int slider);
int AlphaThumbY(const tQKCOLORPICKSTATE* s);
POINT FieldMarker(const tQKCOLORPICKSTATE* s, bool* hasHue);

}  // namespace qkcp
