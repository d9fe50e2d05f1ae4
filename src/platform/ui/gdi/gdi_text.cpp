// Text: metrics, extents, character widths and ExtTextOutW / TextOutW with alignment, opaque
// and clipping rectangles, spacing arrays, underline, strike-out and rotation.
#include <algorithm>
#include <cmath>

#include "platform/core/winsys.h"
#include "platform/text/wintext.h"
#include "platform/ui/backend/backend.h"
#include "platform/ui/gdi/gdi_font.h"
#include "platform/ui/gdi/gdi_shapes.h"

namespace qkui {

// The character extra is added after every character, the last included. The sum runs in 64 bits
// and is clamped only at the end, so a long string cannot wrap round.
int TextWidth(DcObj& dc, FontInstance& f, const WCHAR* s, size_t n) {
  int64_t w = 0;
  for (size_t i = 0; i < n; ++i) w += f.Advance(s[i]) + dc.st.charExtra;
  return int(std::clamp<int64_t>(w, INT32_MIN, INT32_MAX));
}

namespace {

// A computed position as a device unit.
LONG Px(double v) { return DeviceUnit(std::llround(std::clamp(v, -1e18, 1e18))); }

// Coverage blended in the text colour: at 16 bits and more by weight, at 8 bits and less the
// pixels more than half covered.
void BlendGlyph(Raster& r, const Glyph& g, int ox, int oy, COLORREF color, const Rgn& clip) {
  if (g.width == 0) return;
  // The glyph's top is measured upwards from the baseline while y grows downwards: with oy 20, top
  // 12 and height 15, it covers rows 8 up to but not including 23.
  const RECT gb = {ox + g.left, oy - g.top, ox + g.left + g.width, oy - g.top + g.height};
  const uint32_t solid = r.s->ToPixel(color & 0xFFFFFF);
  const bool paletted = r.s->bpp <= 8;
  const int cr = GetRValue(color), cg = GetGValue(color), cb = GetBValue(color);
  int n = 0;
  // Blending a pixel twice would darken or lighten it again, so this loop relies on the clip's
  // rectangles not overlapping.
  const pixman_box32_t* b = clip.Rects(&n);
  for (int k = 0; k < n; ++k) {
    const int x0 = std::max<int>(gb.left, b[k].x1), x1 = std::min<int>(gb.right, b[k].x2);
    const int y0 = std::max<int>(gb.top, b[k].y1), y1 = std::min<int>(gb.bottom, b[k].y2);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const uint32_t a = g.coverage[size_t(y - gb.top) * g.width + (x - gb.left)];
        if (a == 0) continue;
        if (a == 255 || paletted) {
          // A palette has no shades to blend into, so coverage of 127 is dropped and 128 is drawn
          // solid.
          if (a >= 128) r.s->Put(x, y, solid);
          continue;
        }
        const COLORREF d = r.s->ToColor(r.s->Get(x, y));
        // Adding 127 before the division rounds to the nearest value: background 200, text 0 and
        // weight 100 give (31000 + 127) / 255 = 122.
        auto mix = [&](int dv, int cv) { return (dv * int(255 - a) + cv * int(a) + 127) / 255; };
        r.s->Put(x, y, r.s->ToPixel(RGB(mix(GetRValue(d), cr), mix(GetGValue(d), cg), mix(GetBValue(d), cb))));
      }
  }
}

}  // namespace

// Turns the reference point into the left end of the baseline, then paints background, glyphs and
// bars in that order, so each lies over the one before. ExtTextOutW holds the GDI lock around the
// call. Without a raster or a font it returns false before changing the DC's position or drawing.
bool DrawTextRun(DcObj& dc, int x, int y, UINT options, const RECT* lprect, const WCHAR* s, UINT n, const INT* dx) {
  Raster r;
  FontInstance* f = DcFont(dc);
  if (!MakeRaster(dc, &r) || !f) return false;
  const UINT align = dc.st.align;
  // With TA_UPDATECP the run starts at the DC's current position and the x and y passed in are
  // ignored.
  if (align & TA_UPDATECP) {
    x = dc.st.pos.x;
    y = dc.st.pos.y;
  }
  // Advances: the spacing array, else the font's, plus the character extra.
  std::vector<int> adv(n);
  int64_t total = 0;
  for (UINT i = 0; i < n; ++i) {
    // With ETO_PDY the array holds x and y pairs, so character i reads entry 2 * i. A spacing
    // array replaces both the font's advance and the character extra.
    adv[i] = dx ? dx[(options & ETO_PDY) ? 2 * i : i] : f->Advance(s[i]) + dc.st.charExtra;
    total += adv[i];
  }
  const int width = int(std::clamp<int64_t>(total, -(1 << 28), 1 << 28));
  const double ca = std::cos(f->angle), sa = std::sin(f->angle);
  // The reference point moves to the left end of the baseline.
  POINT p = ToDevice(dc.st, x, y);
  double bx = r.X(p.x), by = r.Y(p.y);
  // TA_CENTER contains the TA_RIGHT bit, so the masked value is compared as a whole; testing the
  // bit alone would take centred text for right-aligned.
  const UINT h = align & TA_CENTER;
  const double shift = h == TA_CENTER ? width / 2.0 : h == TA_RIGHT ? width : 0;
  // Steps back along the text direction. At angle 0, centred text 100 wide starts 50 to the left;
  // at a quarter turn it starts 50 lower and runs upwards.
  bx -= shift * ca, by += shift * sa;
  const UINT v = align & TA_BASELINE;
  // Distance from the reference point down to the baseline: with y 20, ascent 12 and descent 3,
  // top alignment puts the baseline at 32 and bottom alignment at 17.
  const double down = v == TA_BASELINE ? 0 : v == TA_BOTTOM ? -f->descent : f->ascent;
  bx += down * sa, by += down * ca;
  if (align & TA_UPDATECP) {
    // Right-aligned text moves the position left by its width, centred text leaves it alone, and
    // left-aligned text moves it right.
    const int dxCp = h == TA_RIGHT ? -width : h == TA_CENTER ? 0 : width;
    dc.st.pos.x = LONG(std::clamp<int64_t>(int64_t(dc.st.pos.x) + dxCp, INT32_MIN, INT32_MAX));
  }
  Rgn clip = r.clip;
  RECT rc = {0, 0, 0, 0};
  if (lprect) {
    rc = ToDeviceRect(dc.st, *lprect);
    rc = RECT{r.X(rc.left), r.Y(rc.top), r.X(rc.right), r.Y(rc.bottom)};
  }
  const COLORREF bk = dc.st.bk & 0xFFFFFF;
  // This does not depend on n, so a call with an empty string still fills the rectangle.
  if ((options & ETO_OPAQUE) && lprect) FillRect(r, rc, SolidPattern(*r.s, bk), 0xF0);
  if ((options & ETO_CLIPPED) && lprect) clip.IntersectRect(rc);
  // Without an opaque rectangle an opaque background mode fills the text's own box.
  if (!(options & ETO_OPAQUE) && dc.st.bkMode == OPAQUE && n > 0) {
    // Maps a point given along and below the baseline to the raster, turned by the font's angle.
    // At angle 0, (10, -12) is 10 right of the start and 12 above it.
    auto corner = [&](double ax, double ay) {
      return POINT{Px(bx + ax * ca + ay * sa), Px(by - ax * sa + ay * ca)};
    };
    if (f->angle == 0) {
      const int left = Px(bx), top = Px(by) - f->ascent;
      Rgn box(RECT{left, top, left + width, top + f->height});
      // ETO_CLIPPED narrows the local clip, so the box is cut to it here and filled piece by
      // piece.
      box.Intersect(clip);
      int nb = 0;
      const pixman_box32_t* bb = box.Rects(&nb);
      for (int k = 0; k < nb; ++k) FillRect(r, RECT{bb[k].x1, bb[k].y1, bb[k].x2, bb[k].y2}, SolidPattern(*r.s, bk), 0xF0);
    } else {
      const RECT cb = clip.Box();
      Rgn box = PolygonRgn({{corner(0, -f->ascent), corner(width, -f->ascent), corner(width, f->descent),
                             corner(0, f->descent)}},
                           false, cb.top, cb.bottom);
      box.Intersect(clip);
      int nb = 0;
      const pixman_box32_t* bb = box.Rects(&nb);
      for (int k = 0; k < nb; ++k) FillRect(r, RECT{bb[k].x1, bb[k].y1, bb[k].x2, bb[k].y2}, SolidPattern(*r.s, bk), 0xF0);
    }
  }
  const COLORREF color = dc.st.text & 0xFFFFFF;
  double pen = 0;
  for (UINT i = 0; i < n; ++i) {
    const Glyph& g = f->Render(s[i]);
    // Each position is rounded from the exact start plus the whole pen distance, so errors do not
    // add up. At 30 degrees with advances of 10, x offsets of 8.66, 17.32 and 25.98 become 9, 17
    // and 26; summing rounded steps would reach 27.
    const int gx = Px(bx + pen * ca), gy = Px(by - pen * sa);
    BlendGlyph(r, g, gx, gy, color, clip);
    pen += adv[i];
  }
  // Underline and strike-out: bars along the baseline.
  auto bar = [&](int offset, int thickness) {
    // The offset counts downwards from the baseline and the bar spans the run's full width,
    // spacing included.
    if (f->angle == 0) {
      const int left = Px(bx), top = Px(by) + offset;
      Rgn line(RECT{left, top, left + width, top + thickness});
      line.Intersect(clip);
      int nb = 0;
      const pixman_box32_t* bb = line.Rects(&nb);
      for (int k = 0; k < nb; ++k)
        FillRect(r, RECT{bb[k].x1, bb[k].y1, bb[k].x2, bb[k].y2}, SolidPattern(*r.s, color), 0xF0);
      return;
    }
    auto corner = [&](double ax, double ay) {
      return POINT{Px(bx + ax * ca + ay * sa), Px(by - ax * sa + ay * ca)};
    };
    const RECT cb = clip.Box();
    Rgn line = PolygonRgn({{corner(0, offset), corner(width, offset), corner(width, offset + thickness),
                            corner(0, offset + thickness)}},
                          false, cb.top, cb.bottom);
    line.Intersect(clip);
    int nb = 0;
    const pixman_box32_t* bb = line.Rects(&nb);
    for (int k = 0; k < nb; ++k)
      FillRect(r, RECT{bb[k].x1, bb[k].y1, bb[k].x2, bb[k].y2}, SolidPattern(*r.s, color), 0xF0);
  };
  if (f->underline && n > 0) bar(f->underlinePos, f->underlineThickness);
  // The strike position is a height above the baseline, hence the minus sign; the bar borrows the
  // underline's thickness.
  if (f->strikeOut && n > 0) bar(-f->strikePos, f->underlineThickness);
  return true;
}

}  // namespace qkui

using namespace qkui;

QKPLAT_API BOOL GetTextMetricsW(HDC hdc, LPTEXTMETRICW lptm) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "GetTextMetricsW");
  FontInstance* f = dc ? DcFont(*dc) : nullptr;
  if (!f || !lptm) return FALSE;
  // Filled locally and copied out at the end, so the caller's structure is untouched on failure
  // and fields not set here read as zero.
  TEXTMETRICW tm = {};
  tm.tmHeight = f->height;
  tm.tmAscent = f->ascent;
  tm.tmDescent = f->descent;
  tm.tmInternalLeading = f->internalLeading;
  tm.tmExternalLeading = 0;
  tm.tmAveCharWidth = f->aveCharWidth;
  tm.tmMaxCharWidth = f->maxCharWidth;
  tm.tmWeight = f->weight;
  tm.tmOverhang = 0;
  tm.tmDigitizedAspectX = tm.tmDigitizedAspectY = TheBackend().Dpi();
  tm.tmFirstChar = 0x20;
  tm.tmLastChar = 0xFFFC;
  tm.tmDefaultChar = 0x1F;
  tm.tmBreakChar = 0x20;
  tm.tmItalic = f->italic ? 255 : 0;
  tm.tmUnderlined = f->underline ? 255 : 0;
  tm.tmStruckOut = f->strikeOut ? 255 : 0;
  // TMPF_FIXED_PITCH set means a variable pitch.
  tm.tmPitchAndFamily = BYTE(TMPF_VECTOR | TMPF_TRUETYPE | (f->mono ? 0 : TMPF_FIXED_PITCH) | (f->mono ? FF_MODERN : FF_SWISS));
  // Must resolve DEFAULT_CHARSET the same way as GetTextCharset, or the two would disagree about
  // one font.
  tm.tmCharSet = f->lf.lfCharSet == DEFAULT_CHARSET ? ANSI_CHARSET : f->lf.lfCharSet;
  *lptm = tm;
  return TRUE;
}

// The character set of the DC's font, as its metrics report it (DEFAULT_CHARSET resolves to
// ANSI_CHARSET); DEFAULT_CHARSET when the DC is not valid.
QKPLAT_API int GetTextCharset(HDC hdc) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "GetTextCharset");
  FontInstance* f = dc ? DcFont(*dc) : nullptr;
  if (!f) return DEFAULT_CHARSET;
  return f->lf.lfCharSet == DEFAULT_CHARSET ? ANSI_CHARSET : f->lf.lfCharSet;
}

// A null buffer asks for the size with the terminator, whereas a copy returns the characters
// written without it. For a five-letter name that is 6 for null, and 3 with c = 4.
QKPLAT_API int GetTextFaceW(HDC hdc, int c, LPWSTR lpName) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  FontInstance* f = dc ? DcFont(*dc) : nullptr;
  if (!f) return 0;
  const int len = int(f->faceName.size());
  if (!lpName) return len + 1;
  if (c <= 0) return 0;
  lstrcpynW(lpName, f->faceName.c_str(), c);
  return std::min(len, c - 1);
}

QKPLAT_API BOOL GetTextExtentExPointW(HDC hdc, LPCWSTR lpszString, int cchString, int nMaxExtent, LPINT lpnFit,
                                      LPINT lpnDx, LPSIZE lpSize) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "GetTextExtentExPointW");
  FontInstance* f = dc ? DcFont(*dc) : nullptr;
  if (!f || !lpSize || cchString < 0 || (cchString > 0 && !lpszString)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t w = 0;
  int fit = 0;
  for (int i = 0; i < cchString; ++i) {
    // Uses the same sum as TextWidth, and as DrawTextRun without a spacing array, so measured and
    // drawn widths agree.
    w += f->Advance(lpszString[i]) + dc->st.charExtra;
    if (lpnDx) lpnDx[i] = int(std::min<int64_t>(w, INT32_MAX));
    // The loop goes on past the limit because the size covers the whole string. With steps of 8
    // and a limit of 20, the totals 8, 16 and 24 give a fit of 2; a negative limit lets everything
    // fit.
    if (nMaxExtent < 0 || w <= nMaxExtent) fit = i + 1;
  }
  if (lpnFit) *lpnFit = fit;
  lpSize->cx = LONG(std::min<int64_t>(w, INT32_MAX));
  // An empty string still reports the font's height, with a width of 0.
  lpSize->cy = f->height;
  return TRUE;
}

QKPLAT_API BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, LPSIZE psizl) {
  return GetTextExtentExPointW(hdc, lpString, c, -1, nullptr, nullptr, psizl);
}

QKPLAT_API BOOL GetCharWidth32W(HDC hdc, UINT iFirst, UINT iLast, LPINT lpBuffer) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  FontInstance* f = dc ? DcFont(*dc) : nullptr;
  // The order test comes first because the unsigned difference would wrap for a reversed range.
  // The range is inclusive, so the buffer needs iLast - iFirst + 1 entries.
  if (!f || !lpBuffer || iLast < iFirst || iLast - iFirst > 0x10FFFF) return FALSE;
  for (UINT c = iFirst; c <= iLast; ++c) lpBuffer[c - iFirst] = f->Advance(c);
  return TRUE;
}

QKPLAT_API BOOL GetCharABCWidthsW(HDC hdc, UINT wFirst, UINT wLast, ABC* lpABC) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, nullptr);
  FontInstance* f = dc ? DcFont(*dc) : nullptr;
  if (!f || !lpABC || wLast < wFirst || wLast - wFirst > 0x10FFFF) return FALSE;
  for (UINT c = wFirst; c <= wLast; ++c) {
    const int adv = f->Advance(c);
    const Glyph& gl = f->Render(c);
    ABC& abc = lpABC[c - wFirst];
    // A glyph with no pixels puts its whole advance into abcC. Otherwise the three parts add up to
    // the advance: advance 10, left 1 and width 8 leave 1, and a glyph reaching past its advance
    // makes abcC negative.
    abc.abcA = gl.width ? gl.left : 0;
    abc.abcB = UINT(gl.width);
    abc.abcC = adv - abc.abcA - int(abc.abcB);
  }
  return TRUE;
}

QKPLAT_API BOOL ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* lprect, LPCWSTR lpString, UINT c,
                            const INT* lpDx) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "ExtTextOutW");
  // A null string is accepted when the count is 0, which allows a call that only fills the
  // rectangle. The upper limit bounds the advance array that DrawTextRun allocates.
  if (!dc || (c > 0 && !lpString) || c > 0x1000000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return DrawTextRun(*dc, x, y, options, lprect, lpString, c, lpDx) ? TRUE : FALSE;
}

QKPLAT_API BOOL TextOutW(HDC hdc, int x, int y, LPCWSTR lpString, int c) {
  // Rejected before the cast, which would turn -1 into 4294967295.
  if (c < 0) return FALSE;
  return ExtTextOutW(hdc, x, y, 0, nullptr, lpString, UINT(c), nullptr);
}
