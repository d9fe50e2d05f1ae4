// Where the colour picker's elements lie and how they are drawn: layout arithmetic, the
// prerendered colour field, the two button icons, sliders, alpha checkerboard, gamut warning,
// focus rectangle and markers.
#include <algorithm>
#include <cstring>
#include <vector>

#include "image/core/bitmap/qkdib.h"
#include "ui/editors/qkcolorpick_internal.h"
#include "ui/toolkit/qkuidraw.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace qkcp {

namespace {

// The extent of a text measured with DrawTextW (calculate, single line, centred) in a UI font.
SIZE CpMeasureLabel(HDC dc, int fontId, LPCWSTR text) {
  // DT_CALCRECT is part of 0x425, so nothing is drawn: DrawTextW only grows the empty rectangle to
  // the size of the text.
  HGDIOBJ old = SelectObject(dc, QkGetUIFont(fontId));
  RECT r = {0, 0, 0, 0};
  DrawTextW(dc, text, -1, &r, 0x425);
  SelectObject(dc, old);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

COLORREF CpPixelColour(const QKDIBPIXEL& c) {
  auto byte = [](float v) {
    const double x = (double)v * 255.0;
    return (BYTE)(x <= 0.0 ? 0 : x >= 255.0 ? 255 : (int)x);
  };
  return RGB(byte(c.r), byte(c.g), byte(c.b));
}

// The disabled look of a colour: the plain mean of the three channels, without luminance weights.
// Pure red gives 85 in each byte.
COLORREF CpGrey(const QKDIBPIXEL& c) {
  QKDIBPIXEL g = c;
  g.r = g.g = g.b = (c.r + c.g + c.b) / 3.0f;
  return CpPixelColour(g);
}

// An opaque ExtTextOutW without text fills the rectangle with the background colour, so no brush
// has to be created or freed. That matters because the sliders and the checkerboard call this for
// each column or tile.
void CpFill(HDC dc, const RECT& r, COLORREF colour) {
  const COLORREF old = SetBkColor(dc, colour);
  ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &r, nullptr, 0, nullptr);
  SetBkColor(dc, old);
}

void CpFillXY(HDC dc, int x, int y, int w, int h, COLORREF colour) { CpFill(dc, RECT{x, y, x + w, y + h}, colour); }

// Works on a copy, so the element's stored rectangle keeps its layout position.
RECT CpGrown(const RECT& r, int by) {
  RECT g = r;
  InflateRect(&g, by, by);
  return g;
}

// The sunken edge around an element: themed with visual styles, else in the kernel's colours.
void CpSunkenEdge(HDC dc, const tQKCOLORPICKSTATE* s, const RECT& element, UINT edge) {
  // The edge goes one pixel outside the element, so it frames the content instead of covering its
  // outermost pixels.
  RECT r = CpGrown(element, 1);
  tXPTHEME* theme = Themed(s) ? XPTheme_GetDefault() : nullptr;
  if (theme && theme->DrawThemeEdge)
    theme->DrawThemeEdge(theme->hTheme[QKXPTHEME_BUTTON], dc, BP_PUSHBUTTON, PBS_NORMAL, &r, edge, BF_RECT, nullptr);
  else
    QkDrawEdge(dc, &r, edge, BF_RECT);
}

// Outline and fill come from the pen and brush selected in the DC, so callers select DC_PEN and
// DC_BRUSH and set their colours first.
void CpTriangle(HDC dc, POINT a, POINT b, POINT c) {
  const POINT p[3] = {a, b, c};
  Polygon(dc, p, 3);
}

// Centres a 14 by 14 icon on a button. In the themed branch the background colour is the
// transparency key, so it must equal the face colour DrawSpaceIcon and DrawPickIcon filled the
// icon with; otherwise a square of the old face colour shows on the button.
void CpPutIcon(HDC dc, const tQKCOLORPICKSTATE* s, const RECT& button, const PickBitmap& icon, COLORREF background) {
  RECT r = CpGrown(button, 1);
  tXPTHEME* theme = Themed(s) ? XPTheme_GetDefault() : nullptr;
  if (theme && theme->DrawThemeBackground) {
    theme->DrawThemeBackground(theme->hTheme[QKXPTHEME_BUTTON], dc, BP_PUSHBUTTON, PBS_NORMAL, &r, nullptr);
    if (icon.dc)
      TransparentBlt(dc, (r.left + r.right - 14) / 2, (r.top + r.bottom - 14) / 2, 14, 14, icon.dc, 0, 0, 14, 14,
                     background);
  } else {
    QkDrawEdge(dc, &r, BDR_RAISEDINNER, BF_RECT | BF_ADJUST);
    if (icon.dc) BitBlt(dc, (r.left + r.right - 14) / 2, (r.top + r.bottom - 14) / 2, 14, 14, icon.dc, 0, 0, SRCCOPY);
  }
}

// The colour of a slider column: the current colour with that slider's channel set to v.
QKDIBPIXEL CpSliderColour(const tQKCOLORPICKSTATE* s, int slider, double v) {
  // Starts from the current colour and replaces one channel, so each bar previews what moving its
  // own thumb would give. In HSL mode the other two values come from ColourHsl, which keeps the
  // remembered hue and saturation in play for colours that have none of their own.
  QKDIBPIXEL c = s->color;
  if (s->colorSpace == 0) {
    float* channel = slider == 0 ? &c.r : slider == 1 ? &c.g : &c.b;
    *channel = (float)v;
    return c;
  }
  QKHSL hsl = ColourHsl(s);
  if (slider == 0)
    hsl.hue = v;
  else if (slider == 1)
    hsl.saturation = v;
  else
    hsl.lightness = v;
  QKHSL_To_QKDIBPIXEL(&c, &hsl);
  return c;
}

void CpPaintSliders(HDC dc, const tQKCOLORPICKSTATE* s, bool enabled) {
  for (int k = 0; k < 3; ++k) {
    const RECT& r = s->slider[k];
    const int w = r.right - r.left;
    // One fill per pixel column. The value runs from 0 at the left edge to just under 1 at the
    // right: in a bar 100 pixels wide the last column shows 0.99.
    for (int x = r.left; x < r.right; ++x) {
      const QKDIBPIXEL c = CpSliderColour(s, k, w > 0 ? (double)(x - r.left) / w : 0.0);
      CpFillXY(dc, x, r.top, 1, r.bottom - r.top, enabled ? CpPixelColour(c) : CpGrey(c));
    }
    CpSunkenEdge(dc, s, r, BDR_SUNKENOUTER);
  }
}

// Without the alpha flag the column is a plain swatch of the current colour. With it, the colour
// fades from opaque at the top into a checkerboard of mid grey and white at the bottom, which
// matches AlphaThumbY, where alpha 1 is at the top.
void CpPaintAlpha(HDC dc, const tQKCOLORPICKSTATE* s, bool enabled) {
  const RECT& r = s->alpha;
  if (!(s->flags & kAlpha)) {
    CpFill(dc, r, enabled ? CpPixelColour(s->color) : CpGrey(s->color));
  } else {
    const int h = r.bottom - r.top;
    for (int y = r.top; y < r.bottom; ++y) {
      double t = h > 0 ? (double)(y - r.top) / h : 0.0;
      t = std::clamp(t, 0.0, 1.0);
      QKDIBPIXEL dark = s->color, light = s->color;
      // Blends towards 0.5 for the dark tiles and, on the next line, towards 1.0 for the light
      // ones. Halfway down, a channel of 0.2 becomes 0.35 and 0.6.
      for (float* ch : {&dark.b, &dark.g, &dark.r}) *ch = (float)(*ch * (1.0 - t) + 0.5 * t);
      for (float* ch : {&light.b, &light.g, &light.r}) *ch = (float)(*ch * (1.0 - t) + 1.0 * t);
      const COLORREF colours[2] = {enabled ? CpPixelColour(dark) : CpGrey(dark),
                                   enabled ? CpPixelColour(light) : CpGrey(light)};
      // Tiles are 5 by 5 pixels. The row band picks the first tile's shade and the flip in the
      // inner loop alternates from there; rows 5 to 9 start dark, rows 10 to 14 light.
      int which = ((y / 5) % 2 == 0) ? 1 : 0;
      for (int x = r.left; x < r.right; x += 5) {
        CpFillXY(dc, x, y, std::min(5, (int)r.right - x), 1, colours[which]);
        which ^= 1;
      }
    }
  }
  CpSunkenEdge(dc, s, r, BDR_SUNKENOUTER);
}

// Draws the warning triangle with a sign for the violated standard, then the nearest legal colour
// beside it. Disabling greys only the swatch; the triangle keeps its colours. CpPaintAll calls
// this only with a nonzero gamutState.
void CpPaintWarning(HDC dc, const tQKCOLORPICKSTATE* s, bool enabled) {
  const RECT& w = s->warningSign;
  const int width = w.right - w.left, height = w.bottom - w.top;
  if (width > 0 && height > 0) {
    // COLORREF holds blue, green, red from the high byte down, so this is yellow and the pen below
    // a dark yellow.
    SetDCBrushColor(dc, 0x00FFFF);
    SetDCPenColor(dc, 0x004040);
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(DC_BRUSH));
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(DC_PEN));
    CpTriangle(dc, POINT{w.left, w.bottom}, POINT{(w.left + w.right) / 2, w.top}, POINT{w.right, w.bottom});
    SetDCPenColor(dc, 0);
    const int cx = (w.left + w.right) / 2;
    const int xl = w.left + 3 * width / 8, xr = w.left + 5 * width / 8;
    const int half = w.top + height / 2, bottom = w.bottom - 2;
    // State 3, outside both standards, gets an exclamation mark: a stem and a two-pixel dot. State
    // 2 gets a polyline shaped like an N for NTSC, and the remaining state 1 a P for PAL.
    if (s->gamutState == 3) {
      CpFillXY(dc, cx, w.top + 2 * height / 5, 1, (w.bottom - 4) - (w.top + 2 * height / 5), 0);
      CpFillXY(dc, cx, w.bottom - 3, 1, 2, 0);
    } else if (s->gamutState == 2) {
      const POINT n[4] = {{xl, bottom}, {xl, half}, {xr, bottom}, {xr, half}};
      Polyline(dc, n, 4);
    } else {
      const POINT p[5] = {
          {xl, bottom}, {xl, half}, {xr, half}, {xr, w.top + 3 * height / 4}, {xl, w.top + 3 * height / 4}};
      Polyline(dc, p, 5);
    }
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
  }
  CpFill(dc, s->legalSwatch, enabled ? CpPixelColour(s->legalColor) : CpGrey(s->legalColor));
  CpSunkenEdge(dc, s, s->legalSwatch, BDR_SUNKENINNER);
}

// Maps a zone to the rectangle that receives the focus frame. The edit zones and kZoneNone yield
// null, so CpPaintAll draws no frame for them. The slider case relies on the three slider zones
// having consecutive numbers.
const RECT* CpZoneElement(const tQKCOLORPICKSTATE* s, DWORD zone) {
  switch (zone) {
    case kZoneSpace: return &s->spaceButton;
    case kZonePick: return &s->pickButton;
    case kZoneSlider1:
    case kZoneSlider2:
    case kZoneSlider3: return &s->slider[zone - kZoneSlider1];
    case kZoneAlpha: return &s->alpha;
    case kZoneLegal: return &s->legalSwatch;
    case kZoneField: return &s->field;
    default: return nullptr;
  }
}

void CpDrawLabel(HDC dc, const RECT& r, LPCWSTR text, HFONT font, UINT format) {
  HGDIOBJ old = SelectObject(dc, font);
  RECT t = r;
  DrawTextW(dc, text, -1, &t, format);
  SelectObject(dc, old);
}

// Draws what lies on top of the finished elements: labels, slider thumbs, the alpha thumb and the
// field marker. Positions come from ThumbX, AlphaThumbY and FieldMarker.
void CpPaintMarkers(HDC dc, const tQKCOLORPICKSTATE* s) {
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, SysColour(s, COLOR_WINDOWTEXT));
  if (s->labelFont)
    for (int k = 0; k < 3; ++k)
      CpDrawLabel(dc, s->sliderLabel[k], ChannelLabel(s, k), QkGetUIFont(110), DT_CENTER | DT_SINGLELINE);
  if (s->flags & kEdits) {
    const int n = (s->flags & kAlpha) ? 4 : 3;
    for (int k = 0; k < n; ++k)
      CpDrawLabel(dc, s->editLabel[k], ChannelLabel(s, k), QkGetUIFont((int)s->editFont),
                  DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  }
  SetDCBrushColor(dc, SysColour(s, COLOR_WINDOW));
  SetDCPenColor(dc, SysColour(s, COLOR_WINDOWTEXT));
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(DC_BRUSH));
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(DC_PEN));
  for (int k = 0; k < 3; ++k) {
    const int x = ThumbX(s, k), b = s->slider[k].bottom;
    // The tip touches the bar's lower edge and the body hangs five pixels below it, in the gap
    // LayOut leaves between the bars.
    CpTriangle(dc, POINT{x, b}, POINT{x + 5, b + 5}, POINT{x - 5, b + 5});
  }
  if (s->flags & kAlpha) {
    const RECT& a = s->alpha;
    const int y = AlphaThumbY(s);
    // Inverting the pixels keeps the line visible over both light and dark tiles.
    PatBlt(dc, a.left, y, a.right - a.left, 1, DSTINVERT);
    CpTriangle(dc, POINT{a.right - 1, y}, POINT{a.right + 4, y + 5}, POINT{a.right + 4, y - 5});
  }
  bool hasHue = false;
  const POINT m = FieldMarker(s, &hasHue);
  const RECT& f = s->field;
  // A colour without hue has no horizontal place in the field, so its marker is a line across the
  // whole width at its lightness, with a thumb at the right edge. Otherwise four small triangles
  // surround the point and leave its centre uncovered.
  if (!hasHue) {
    PatBlt(dc, f.left, m.y, f.right - f.left, 1, DSTINVERT);
    CpTriangle(dc, POINT{f.right - 1, m.y}, POINT{f.right + 4, m.y + 5}, POINT{f.right + 4, m.y - 5});
  } else {
    const int x = m.x, y = m.y;
    CpTriangle(dc, POINT{x + 2, y + 2}, POINT{x + 2, y + 6}, POINT{x + 6, y + 2});
    CpTriangle(dc, POINT{x + 2, y - 2}, POINT{x + 6, y - 2}, POINT{x + 2, y - 6});
    CpTriangle(dc, POINT{x - 2, y - 2}, POINT{x - 2, y - 6}, POINT{x - 6, y - 2});
    CpTriangle(dc, POINT{x - 2, y + 2}, POINT{x - 6, y + 2}, POINT{x - 2, y + 6});
  }
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
}

// Paints back to front, since later steps overlap earlier ones: the edges, focus frame and thumbs
// all reach outside their elements. The DC may be the window's own or a memory DC; PaintPicker
// decides.
void CpPaintAll(HWND hwnd, HDC dc, tQKCOLORPICKSTATE* s) {
  const bool enabled = !(s->flags & kDisabled);
  const COLORREF face = SysColour(s, COLOR_BTNFACE);
  // 1. Background.
  tXPTHEME* theme = Themed(s) ? XPTheme_GetDefault() : nullptr;
  // A partly transparent themed button lets the parent show through, so the parent paints the
  // background; in the other case a flat face colour fills the client area.
  if (theme && theme->IsThemeBackgroundPartiallyTransparent && theme->DrawThemeParentBackground &&
      theme->IsThemeBackgroundPartiallyTransparent(theme->hTheme[QKXPTHEME_BUTTON], BP_PUSHBUTTON, PBS_NORMAL))
    theme->DrawThemeParentBackground(hwnd, dc, &s->client);
  else
    CpFill(dc, s->client, face);
  // 2. Buttons.
  if (s->spaceAllowed) CpPutIcon(dc, s, s->spaceButton, s->spaceIcon, face);
  CpPutIcon(dc, s, s->pickButton, s->pickIcon, face);
  // 3. Sliders.
  CpPaintSliders(dc, s, enabled);
  // 4. Field.
  // Disabled, the field is grey like the sliders, so that the whole picker looks disabled.
  const RECT& f = s->field;
  const PickBitmap& fb = s->fieldBitmap;
  // The prerendered field is used only when its size equals the current rectangle. After a resize
  // without a new bitmap, the slower per-pixel branch below still gives a picture of the right
  // size.
  if (fb.dc && fb.width == f.right - f.left && fb.height == f.bottom - f.top) {
    if (enabled) {
      BitBlt(dc, f.left, f.top, f.right - f.left, f.bottom - f.top, fb.dc, 0, 0, SRCCOPY);
    } else {
      // GDI may batch drawing into a DIB section, so it is flushed before the bits are read
      // directly.
      GdiFlush();
      std::vector<DWORD> grey((size_t)fb.width * fb.height);
      const bool bottomUp = fb.info.header.biHeight > 0;
      for (int y = 0; y < fb.height; ++y) {
        // A positive biHeight means the bottom row comes first in memory, so the row index is
        // mirrored to walk the picture from the top.
        const BYTE* row = fb.bits + (size_t)(bottomUp ? fb.height - 1 - y : y) * fb.width * 4;
        for (int x = 0; x < fb.width; ++x) {
          const DWORD v = ((DWORD)row[4 * x] + row[4 * x + 1] + row[4 * x + 2]) / 3;
          grey[(size_t)y * fb.width + x] = v << 16 | v << 8 | v;
        }
      }
      BITMAPINFO bi = {};
      // The negative height declares the grey buffer top-down, which is the order the loop above
      // filled it in.
      bi.bmiHeader = {sizeof(BITMAPINFOHEADER), fb.width, -fb.height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
      SetDIBitsToDevice(dc, f.left, f.top, (DWORD)fb.width, (DWORD)fb.height, 0, 0, 0, (UINT)fb.height, grey.data(),
                        &bi, DIB_RGB_COLORS);
    }
  } else {
    const float alpha = (s->flags & kKeepAlpha) ? s->color.a : 1.0f;
    const int w = f.right - f.left, h = f.bottom - f.top;
    for (int y = f.top; y < f.bottom; ++y)
      for (int x = f.left; x < f.right; ++x) {
        // Width and height cannot be zero here, because the loops do not run for an empty field.
        const QKDIBPIXEL c = FieldColour((double)(x - f.left) / w, (double)(y - f.top) / h, alpha);
        SetPixelV(dc, x, y, enabled ? CpPixelColour(c) : CpGrey(c));
      }
  }
  CpSunkenEdge(dc, s, f, BDR_SUNKENOUTER);
  // 5. Alpha.
  CpPaintAlpha(dc, s, enabled);
  // 6. Gamut warning.
  if ((s->flags & kGamut) && s->gamutState) CpPaintWarning(dc, s, enabled);
  // A disabled picker ends here, so it shows no focus frame, labels, thumbs or field marker.
  if (!enabled) return;
  // 7. Focus rectangle.
  if (const RECT* e = CpZoneElement(s, s->focusZone)) {
    const RECT r = CpGrown(*e, 2);
    DrawFocusRect(dc, &r);
  }
  // 8. Markers.
  CpPaintMarkers(dc, s);
}

}  // namespace

// Creates a 32-bit DIB section and a DC with it selected. On success the caller owns both and
// releases them with FreeBitmap. The record is cleared first, so one that still holds a bitmap
// must be freed before the call or its handles are lost. On failure no handle is left in it.
bool MakeBitmap(PickBitmap* b, HDC reference, int width, int height) {
  std::memset(b, 0, sizeof *b);
  if (width <= 0 || height <= 0) return false;
  if (FAILED(QkVideo_InitBitmapInfo(&b->info.header, 28, width, height, nullptr, 0, nullptr))) return false;
  void* bits = nullptr;
  b->dib =
      CreateDIBSection(reference, reinterpret_cast<const BITMAPINFO*>(&b->info), DIB_RGB_COLORS, &bits, nullptr, 0);
  b->dc = b->dib ? CreateCompatibleDC(reference) : nullptr;
  if (!b->dc) {
    if (b->dib) DeleteObject(b->dib);
    std::memset(b, 0, sizeof *b);
    return false;
  }
  b->bits = static_cast<BYTE*>(bits);
  // The DC's original bitmap is kept because FreeBitmap has to select it back.
  b->old = SelectObject(b->dc, b->dib);
  b->width = width;
  b->height = height;
  return true;
}

// The DIB is deselected before deletion, since GDI does not delete a bitmap that is selected into
// a DC. The final clearing makes a second call do nothing.
void FreeBitmap(PickBitmap* b) {
  if (b->dc) {
    SelectObject(b->dc, b->old);
    DeleteDC(b->dc);
  }
  if (b->dib) DeleteObject(b->dib);
  std::memset(b, 0, sizeof *b);
}

// Fills the field bitmap by writing its memory, sampling FieldColour once per pixel. Nothing of
// the current colour enters, so a colour change needs only a repaint, while a newly created bitmap
// needs this call before it is shown.
void RenderField(tQKCOLORPICKSTATE* s) {
  PickBitmap& b = s->fieldBitmap;
  if (!b.dc) return;
  GdiFlush();
  const int w = b.width, h = b.height;
  const int stride = w * 4;
  const bool bottomUp = b.info.header.biHeight > 0;
  for (int y = 0; y < h; ++y) {
    BYTE* row = b.bits + (size_t)(bottomUp ? h - 1 - y : y) * stride;
    for (int x = 0; x < w; ++x) {
      const COLORREF c = CpPixelColour(FieldColour((double)x / w, (double)y / h, 1.0f));
      // Memory order in the DIB is blue, green, red, unused, the reverse of a COLORREF's low
      // bytes.
      row[4 * x] = GetBValue(c);
      row[4 * x + 1] = GetGValue(c);
      row[4 * x + 2] = GetRValue(c);
      row[4 * x + 3] = 0;
    }
  }
}

// Draws a hue-like strip of twelve one-pixel rows on the left and red, green and blue blocks on
// the right. The margin is face-coloured because CpPutIcon treats that colour as transparent.
void DrawSpaceIcon(tQKCOLORPICKSTATE* s) {
  HDC dc = s->spaceIcon.dc;
  if (!dc) return;
  CpFillXY(dc, 0, 0, 14, 14, SysColour(s, COLOR_BTNFACE));
  static const COLORREF kStrips[12] = {0x0035FD, 0x00FFFD, 0x00FFD1, 0x00FF97, 0x24F603, 0xCFC64A,
                                       0xC9B154, 0xBE975F, 0xB37371, 0xA37D94, 0x9D84A0, 0x9D8A9F};
  for (int i = 0; i < 12; ++i) CpFillXY(dc, 1, 1 + i, 5, 1, kStrips[i]);
  CpFillXY(dc, 8, 1, 5, 4, 0x0000FF);
  CpFillXY(dc, 8, 5, 5, 4, 0x00FF00);
  CpFillXY(dc, 8, 9, 5, 4, 0xFF0000);
}

void DrawPickIcon(tQKCOLORPICKSTATE* s) {
  HDC dc = s->pickIcon.dc;
  if (!dc) return;
  const COLORREF face = SysColour(s, COLOR_BTNFACE), text = SysColour(s, COLOR_BTNTEXT);
  CpFillXY(dc, 0, 0, 14, 14, face);
  static const RECT kDropper[11] = {{10, 2, 2, 1}, {11, 3, 2, 2}, {10, 4, 1, 1}, {9, 3, 1, 6},
                                    {6, 4, 6, 1},  {7, 5, 2, 2},  {6, 6, 2, 2},  {5, 7, 2, 2},
                                    {4, 8, 2, 2},  {3, 9, 2, 2},  {2, 10, 2, 2}};  // x, y, width, height
  // The last two RECT members are passed as width and height, not as right and bottom.
  for (const RECT& r : kDropper) CpFillXY(dc, r.left, r.top, r.right, r.bottom, text);
  static const POINT kHoles[5] = {{7, 6}, {6, 7}, {5, 8}, {4, 9}, {3, 10}};
  // The holes come after the dropper, because each punches a face-coloured pixel into a block
  // already drawn, leaving the tube hollow.
  for (const POINT& p : kHoles) CpFillXY(dc, p.x, p.y, 1, 1, face);
}

// Computes the rectangles from the bottom up: the edits take their row first, the buttons stand
// above it, and the sliders and alpha column get what remains over the field. Fonts are measured
// with the first channel's label, so the colour space must be set before.
void LayOut(HWND hwnd, tQKCOLORPICKSTATE* s) {
  RECT c;
  GetClientRect(hwnd, &c);
  s->client = c;
  const int L = c.left, T = c.top, R = c.right, B0 = c.bottom;
  HDC dc = GetDC(hwnd);
  LPCWSTR r = ChannelLabel(s, 0);
  const SIZE m110 = CpMeasureLabel(dc, 110, r), m100 = CpMeasureLabel(dc, 100, r), m130 = CpMeasureLabel(dc, 130, r);
  const int pad = Themed(s) ? 2 : 0;
  const bool alpha = (s->flags & kAlpha) != 0;
  // Emptied first because only the rectangles in use are filled below; without alpha the fourth
  // edit and label stay empty.
  for (RECT& e : s->edit) SetRectEmpty(&e);
  for (RECT& e : s->editLabel) SetRectEmpty(&e);
  int B = B0;
  if (s->flags & kEdits) {
    // Each channel takes three units, one for the label and two for the edit, hence 12 units with
    // alpha and 9 without. A width of 240 with alpha gives units of 20: the first label spans 0 to
    // 20 and its edit 18 to 60.
    const int unit = (R - L) / (alpha ? 12 : 9);
    int editH = m110.cy + 14;
    const int clientH = B0 - T;
    // The edits need a client area over four times their height and room for three label-wide
    // characters plus 4 pixels. With a text height of 16 an edit is 30 high, so the client must
    // exceed 120. Font 100 replaces 110 if it passes its own, stricter height test.
    if (4 * editH < clientH && 2 * unit >= 3 * m110.cx + 4) {
      s->editFont = 110;
      if (16 * m100.cy < clientH && 2 * unit >= 3 * m100.cx + 4) {
        s->editFont = 100;
        editH = m100.cy + 14;
      }
      const int top = B0 - 5 - editH, bottom = B0 - 5;
      const int n = alpha ? 4 : 3;
      for (int k = 0; k < n; ++k) {
        s->editLabel[k] = RECT{L + 3 * k * unit, top, L + (3 * k + 1) * unit, bottom};
        s->edit[k] = RECT{L + (3 * k + 1) * unit - 2, top, L + (3 * k + 3) * unit, bottom};
      }
      B = top;
    } else {
      // Clearing the flag also stops CpPaintMarkers from drawing edit labels. LayOut does not set
      // it again when the window grows.
      s->flags &= ~kEdits;
    }
  }
  const int third = (B - T) / 3;
  const int a = std::max((third - 28) / 2, 0);
  const int b = std::max(((R - L) / 9 - 14) / 2, 0);
  // The button padding is the smaller of what height and width allow. With a height of 200 and a
  // width of 180, unthemed and without edits, a is 19 and b is 3, so p is 3, rest is 16 and the
  // buttons are 17 by 17.
  const int p = std::min(a, b), rest = a - p;
  const int colRight = p + 16 + pad;
  s->pickButton.left = s->spaceButton.left = 2;
  s->pickButton.right = s->spaceButton.right = colRight;
  s->pickButton.bottom = B - rest - 5;
  s->pickButton.top = s->pickButton.bottom - pad - p - 14;
  s->spaceButton.bottom = s->pickButton.top - 2;
  s->spaceButton.top = s->spaceButton.bottom - pad - p - 14;
  // The dividing line between sliders and field. In the same example the pick button spans 162 to
  // 179, the space button 143 to 160, and upper is 127.
  const int upper = s->spaceButton.top - rest;
  s->alpha = RECT{2, 5, colRight, upper - 10};
  s->labelFont = 0;
  s->labelWidth = 0;
  SIZE chosen = {};
  // The last font that fits wins: 130 over 100 over 110. The other two are tried only once 110
  // fits, and if it does not, the sliders have no labels.
  if (6 * m110.cy <= upper - 13) {
    s->labelFont = 1;
    s->labelWidth = m110.cx + 2;
    chosen = m110;
    if (6 * m100.cy <= upper - 15) {
      s->labelFont = 2;
      s->labelWidth = m100.cx + 3;
      chosen = m100;
    }
    if (6 * m130.cy <= upper - 15) {
      s->labelFont = 3;
      s->labelWidth = m130.cx + 4;
      chosen = m130;
    }
  }
  // The 35 pixels are 5 above the first bar, 10 below the last and 10 for each of the two gaps. An
  // upper of 127 gives bars of 30, at 5, 46 and 87. Very small windows still get bars of 2.
  int barH = upper - 35 > 0 ? (upper - 35) / 3 : 0;
  if (barH < 2) barH = 2;
  int g = 0;
  SetRectEmpty(&s->legalSwatch);
  SetRectEmpty(&s->warningSign);
  // The gamut check adds a second column beside the buttons, with the swatch next to the pick
  // button and the warning sign next to the space button. The field moves right by g to make room.
  if (s->flags & kGamut) {
    g = colRight - 2;
    s->legalSwatch = RECT{colRight + 5, s->pickButton.top, 2 * colRight + 3, s->pickButton.bottom};
    RECT w = {colRight + 6, s->spaceButton.top + 1, 2 * colRight + 2, s->spaceButton.bottom - 1};
    // Limits the sign to about 16 pixels in width: a 26-pixel rectangle shrinks by 5 on each side.
    const int shrink = (w.right - w.left - 16) / 2;
    if (shrink > 0) InflateRect(&w, -shrink, -shrink);
    s->warningSign = w;
    if (s->labelFont) s->labelWidth = std::max(s->labelWidth, g);
  }
  s->field = RECT{colRight + 10 + g, upper, R - 5, B - 5};
  // With the gamut column the sliders start level with the field, and their labels fit in the
  // space above that column. Without it only the sliders are indented, by the label width.
  const int sliderLeft = (s->flags & kGamut) ? s->field.left : colRight + 10 + s->labelWidth;
  s->slider[0] = RECT{sliderLeft, 5, R - 5, barH + 5};
  const int top2 = ((upper - 15) / 2 - barH / 2) + 5;
  s->slider[1] = RECT{sliderLeft, top2, R - 5, top2 + barH};
  s->slider[2] = RECT{sliderLeft, upper - 10 - barH, R - 5, upper - 10};
  for (RECT& l : s->sliderLabel) SetRectEmpty(&l);
  if (s->labelFont) {
    const int right = sliderLeft - 5, left = right - chosen.cx - 2;
    // Centres the text on the bar; the offset turns negative when the text is taller than the bar,
    // so the label then starts above it.
    const int cy = (barH - chosen.cy) / 2;
    s->sliderLabel[0] = RECT{left, cy + 3, right, barH + 10};
    s->sliderLabel[1] = RECT{left, s->slider[1].top - 2 + cy, right, s->slider[1].bottom + 5};
    s->sliderLabel[2] = RECT{left, s->slider[2].top - 2 + cy, right, upper - 5};
  }
  ReleaseDC(hwnd, dc);
}

int ThumbX(const tQKCOLORPICKSTATE* s, int slider) {
  double v[4];
  ChannelValues(s, v);
  const RECT& r = s->slider[slider];
  // A value of 1.0 would land on r.right, just past the bar, so the result is held to the last
  // column: for a bar from 10 to 110, 0.5 gives 60 and 1.0 gives 109.
  const int x = r.left + (int)((r.right - r.left) * v[slider]);
  return std::min(x, (int)r.right - 1);
}

int AlphaThumbY(const tQKCOLORPICKSTATE* s) {
  const RECT& r = s->alpha;
  // Inverted, so opaque sits at the top; alpha 0 is held to the last row.
  const int y = r.top + (int)((r.bottom - r.top) * (1.0 - (double)s->color.a));
  return std::min(y, (int)r.bottom - 1);
}

POINT FieldMarker(const tQKCOLORPICKSTATE* s, bool* hasHue) {
  double hue = 0, light = 0;
  HueAndLightness(s->color, &hue, &light);
  const RECT& f = s->field;
  *hasHue = hue >= 0.0;
  const int y = f.top + (int)((f.bottom - f.top) * (1.0 - light));
  if (hue < 0.0) return POINT{f.left, y};
  // Red lies at both ends of the field and HueAndLightness reports it as 1.0, so leftEdge decides
  // which end the marker takes.
  if (hue >= 1.0 && s->leftEdge) hue = 0.0;
  return POINT{f.left + (int)((f.right - f.left) * hue), y};
}

// Composes the picture in a memory bitmap and copies it in one step to avoid flicker; if either
// GDI object cannot be created, it paints straight to the window. LayOut must have run, as the
// size comes from s->client. GetDC does not validate the update region, so that is left to the
// caller.
void PaintPicker(HWND hwnd, tQKCOLORPICKSTATE* s) {
  HDC dc = GetDC(hwnd);
  if (!dc) return;
  const RECT& c = s->client;
  HDC mem = CreateCompatibleDC(dc);
  // Made compatible with the window's DC, because a new memory DC holds a monochrome bitmap and
  // would yield a monochrome one.
  HBITMAP bits = mem ? CreateCompatibleBitmap(dc, c.right, c.bottom) : nullptr;
  if (mem && bits) {
    HGDIOBJ old = SelectObject(mem, bits);
    CpPaintAll(hwnd, mem, s);
    BitBlt(dc, 0, 0, c.right, c.bottom, mem, 0, 0, SRCCOPY);
    SelectObject(mem, old);
  } else {
    CpPaintAll(hwnd, dc, s);
  }
  if (bits) DeleteObject(bits);
  if (mem) DeleteDC(mem);
  ReleaseDC(hwnd, dc);
}

}  // namespace qkcp
