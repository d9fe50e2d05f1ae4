/*
 * Draws edges, outlines and small glyphs for the toolkit's controls into a caller's device
 * context. Edges and square outlines are plain GDI fills; rounded outlines go through GDI+, which
 * is started at the first request. Glyphs are blitted from one monochrome strip that is built on
 * first use and kept in a global until it is released. The low-level fill and blit helpers take
 * their colours from the state of the DC, so the drawing functions above them set brush, text or
 * background colour first and put the old values back before they return.
 */
#include "ui/toolkit/qkuidraw.h"

#include <atomic>
#include <mutex>

#include "ui/toolkit/qkuitoolkit.h"

namespace {

// ---- edges ----------------------------------------------------------------------------------------

constexpr int kEdgeHighlight = 12, kEdgeShadow = 12, kEdgeLight = 0, kEdgeDarkShadow = 12, kEdgeMiddle = 6;

// A topLeft of -1 means that this edge is absent; QkDrawEdge tests only that field before it
// recolours or draws an edge.
struct EdgeColours {
  int topLeft, bottomRight;  // UI colour indices
};

// Fills with the DC brush, so the caller must have selected DC_BRUSH into the DC and must restore
// its colour afterwards, as QkDrawEdge does.
void EdgeLine(HDC dc, int x, int y, int cx, int cy, int index) {
  SetDCBrushColor(dc, QkGetUIColor(index));
  PatBlt(dc, x, y, cx, cy, PATCOPY);
}

// The four sides of one edge, `inset` pixels in from the rectangle's border, each over the
// rectangle's full length; every side drawn moves the working rectangle's side in by one.
void EdgeSides(HDC dc, const RECT& r, int inset, UINT flags, EdgeColours c, RECT* work) {
  const int w = r.right - r.left, h = r.bottom - r.top;
  // The sides overlap at the corners and the later one wins: the top right and bottom left pixels
  // end up in the bottomRight colour because right and bottom are drawn after left and top.
  if (flags & BF_LEFT) {
    EdgeLine(dc, r.left + inset, r.top, 1, h, c.topLeft);
    ++work->left;
  }
  if (flags & BF_TOP) {
    EdgeLine(dc, r.left, r.top + inset, w, 1, c.topLeft);
    ++work->top;
  }
  if (flags & BF_RIGHT) {
    EdgeLine(dc, r.right - 1 - inset, r.top, 1, h, c.bottomRight);
    --work->right;
  }
  if (flags & BF_BOTTOM) {
    EdgeLine(dc, r.left, r.bottom - 1 - inset, w, 1, c.bottomRight);
    --work->bottom;
  }
}

// ---- outlines -------------------------------------------------------------------------------------

struct TintRow {
  // UI colour index that is looked up; column[0] is the normal tint, column[1] the one for
  // QKOUTLINE_TINT_SECOND.
  int index;
  COLORREF column[2];
};
const TintRow kTint[12] = {{20, {0x007BBDFF, 0x00BE7DFF}}, {16, {0x00006BD7, 0x006500CA}},
                           {22, {0x000078F0, 0x007700EE}}, {21, {0x0000478E, 0x00480091}},
                           {15, {0x000080FF, 0x008000FF}}, {4, {0x00AED7FF, 0x00DCB9FF}},
                           {7, {0x00004182, 0x0036006C}},  {17, {0x00006CD9, 0x005900B3}},
                           {14, {0x009BCDFF, 0x00D7AEFF}}, {28, {0x0053A9FF, 0x00A74FFF}},
                           {5, {0x00878416, 0x00FF0080}},  {8, {0x00EAE77B, 0x00FFB5DA}}};

// Resolves one outline colour. An explicit COLORREF is used as it is, or with its three colour
// bytes inverted when tinting, so 0x00FF0000 becomes 0x0000FFFF. An index gives the UI colour, or
// its kTint entry when tinting.
COLORREF OutlineColour(const tQKOUTLINE& o, bool fromColorref, DWORD colorref, DWORD index) {
  const bool tint = (o.edges & QKOUTLINE_TINT) != 0;
  if (fromColorref) return tint ? (~colorref & 0x00FFFFFFu) : colorref;
  if (!tint) return QkGetUIColor((int)index);
  const int column = (o.edges & QKOUTLINE_TINT_SECOND) ? 1 : 0;
  for (const TintRow& row : kTint)
    if ((DWORD)row.index == index) return row.column[column];
  // An index without a row in kTint still gets a visible tint: green for the first column, yellow
  // for the second (COLORREF keeps red in the low byte).
  return column ? 0x0000FFFF : 0x0000FF00;
}

// COLORREF has red in the low byte and ARGB has blue there, so the channels are swapped and alpha
// is set to full: 0x00BE7DFF becomes 0xFFFF7DBE.
Gdiplus::ARGB Opaque(COLORREF c) {
  return 0xFF000000u | (DWORD)GetRValue(c) << 16 | (DWORD)GetGValue(c) << 8 | GetBValue(c);
}

// Strokes only the sides and corners that o.edges asks for and fills nothing; QkDrawOutline has
// painted the interior before. If GDI+ or the pen is not available, nothing is stroked.
void RoundedOutline(HDC dc, const RECT& r, const tQKOUTLINE& o, int width, int radius, COLORREF line) {
  GpGraphics* g = nullptr;
  if (!qk::StartGdiplus() || GdipCreateFromHDC(dc, &g) != Gdiplus::Ok) return;
  if (!(o.options & QKOUTLINE_NO_ANTIALIAS)) GdipSetSmoothingMode(g, Gdiplus::SmoothingModeAntiAlias);
  GpPen* pen = nullptr;
  if (GdipCreatePen1(Opaque(line), (Gdiplus::REAL)width, Gdiplus::UnitWorld, &pen) == Gdiplus::Ok) {
    GdipSetPenMode(pen, Gdiplus::PenAlignmentInset);
    // RECT's right and bottom are exclusive, hence the -1. The stroke is centred on its path, so
    // the path moves in by half the width: with a left side at 0 and width 3, h is 1 and the line
    // covers columns 0 to 2.
    const int d = 2 * radius, h = width / 2, right = r.right - 1, bottom = r.bottom - 1;
    const bool left = o.edges & BF_LEFT, top = o.edges & BF_TOP, rightSide = o.edges & BF_RIGHT,
               bottomSide = o.edges & BF_BOTTOM;
    auto line2 = [&](int x1, int y1, int x2, int y2) {
      GdipDrawLine(g, pen, (Gdiplus::REAL)x1, (Gdiplus::REAL)y1, (Gdiplus::REAL)x2, (Gdiplus::REAL)y2);
    };
    if (top) line2(r.left + radius, r.top + h, right - radius, r.top + h);
    if (bottomSide) line2(r.left + radius, bottom - h, right - radius, bottom - h);
    if (left) line2(r.left + h, r.top + radius, r.left + h, bottom - radius);
    if (rightSide) line2(right - h, r.top + radius, right - h, bottom - radius);
    // Each corner: its box, the start of its quarter, its two sides and the halves that each side
    // draws alone.
    struct Corner {
      // Top left of the arc's box, and its start angle in degrees; GDI+ counts clockwise from the
      // positive x axis, so 180 is the left end and 270 the top.
      int x, y, start;
      // Whether the side at the start of the quarter, and the one at its end, is drawn.
      bool first, second;
      int firstHalf, secondHalf;
    };
    const Corner corners[4] = {
        {r.left + h, r.top + h, 180, left, top, 180, 225},
        {right - h - d, r.top + h, 270, top, rightSide, 270, 315},
        {r.left + h, bottom - h - d, 90, bottomSide, left, 90, 135},
        {right - h - d, bottom - h - d, 0, rightSide, bottomSide, 0, 45},
    };
    for (const Corner& c : corners) {
      // A corner between two drawn sides gets its full quarter. With only one of them it stays
      // open, unless QKOUTLINE_HALF_CORNERS asks for the 45 degrees next to that side: a left side
      // without a top draws 180 to 225 of the top left corner.
      if (c.first && c.second) {
        GdipDrawArcI(g, pen, c.x, c.y, d, d, (Gdiplus::REAL)c.start, 90);
      } else if (o.options & QKOUTLINE_HALF_CORNERS) {
        if (c.first) GdipDrawArcI(g, pen, c.x, c.y, d, d, (Gdiplus::REAL)c.firstHalf, 45);
        if (c.second) GdipDrawArcI(g, pen, c.x, c.y, d, d, (Gdiplus::REAL)c.secondHalf, 45);
      }
    }
    GdipDeletePen(pen);
  }
  GdipDeleteGraphics(g);
}

// ---- glyphs ---------------------------------------------------------------------------------------

constexpr int kStripWidth = 240, kStripHeight = 10, kStripStride = 30;

// The glyph pixels, row by row from the top, the highest of 12 bits (7 for glyph 3) leftmost.
const WORD kGlyphRows[15][10] = {
    {0x000, 0x000, 0x060, 0x060, 0x1F8, 0x1F8, 0x060, 0x060, 0x000, 0x000},  // plus
    {0x000, 0x000, 0x000, 0x000, 0x1F8, 0x1F8, 0x000, 0x000, 0x000, 0x000},  // minus
    {0x000, 0x30C, 0x198, 0x0F0, 0x060, 0x0F0, 0x198, 0x30C, 0x000, 0x000},  // cross
    {0x00, 0x3E, 0x1C, 0x08, 0x00, 0x00},                                    // small down triangle
    {0x000, 0x010, 0x030, 0x070, 0x0F0, 0x070, 0x030, 0x010, 0x000, 0x000},  // left triangle
    {0x000, 0x080, 0x0C0, 0x0E0, 0x0F0, 0x0E0, 0x0C0, 0x080, 0x000, 0x000},  // right triangle
    {0x010, 0x038, 0x070, 0x0E0, 0x1C0, 0x0E0, 0x070, 0x038, 0x010, 0x000},  // left chevron
    {0x080, 0x1C0, 0x0E0, 0x070, 0x038, 0x070, 0x0E0, 0x1C0, 0x080, 0x000},  // right chevron
    {0x000, 0x000, 0x000, 0x040, 0x0E0, 0x1F0, 0x3F8, 0x000, 0x000, 0x000},  // up triangle
    {0x000, 0x000, 0x000, 0x3F8, 0x1F0, 0x0E0, 0x040, 0x000, 0x000, 0x000},  // down triangle
    {0x000, 0x000, 0x040, 0x0E0, 0x1F0, 0x3B8, 0x71C, 0x208, 0x000, 0x000},  // up chevron
    {0x000, 0x000, 0x208, 0x71C, 0x3B8, 0x1F0, 0x0E0, 0x040, 0x000, 0x000},  // down chevron
    {0x000, 0x090, 0x198, 0x39C, 0x79E, 0x39C, 0x198, 0x090, 0x000, 0x000},  // left and right triangles
    {0x006, 0x006, 0x000, 0x000, 0x066, 0x066, 0x000, 0x000, 0x666, 0x666},  // size grip
    {0x000, 0x004, 0x00C, 0x01C, 0x238, 0x370, 0x3E0, 0x1C0, 0x080, 0x000},  // check mark
};

struct GlyphStrip {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
};
// A non-null dc marks the strip as complete, because MakeStrip clears the whole structure when a
// step fails.
GlyphStrip g_strip;

// Builds the strip once: 15 cells of 16 pixels make the 240 pixels of width, with glyph n starting
// at x = 16 * n. After a failure the next call tries again.
bool MakeStrip() {
  if (g_strip.dc) return true;
  BYTE bits[kStripStride * kStripHeight];
  for (BYTE& b : bits) b = 0xFF;  // a set bit is background
  for (int n = 0; n < 15; ++n) {
    const int width = n == 3 ? 7 : 12, rows = n == 3 ? 6 : 10;
    for (int y = 0; y < rows; ++y)
      for (int i = 0; i < width; ++i)
        if (kGlyphRows[n][y] & (1u << (width - 1 - i))) {
          const int x = 16 * n + i;
          // The highest bit of a byte is its leftmost pixel. The leftmost pixel of the minus sign
          // (n = 1, i = 3) is x = 19, so bit 0x10 of byte 2 in its row is cleared. In a blit to a
          // colour DC, cleared bits take the text colour and set bits the background colour.
          bits[y * kStripStride + x / 8] &= (BYTE)~(0x80 >> (x & 7));
        }
  }
  BITMAP bm = {0, kStripWidth, kStripHeight, kStripStride, 1, 1, bits};
  HDC screen = GetDC(nullptr);
  g_strip.dc = CreateCompatibleDC(screen);
  if (screen) ReleaseDC(nullptr, screen);
  g_strip.bitmap = g_strip.dc ? CreateBitmapIndirect(&bm) : nullptr;
  if (!g_strip.bitmap) {
    qk::ReleaseGlyphStrip();
    return false;
  }
  g_strip.old = SelectObject(g_strip.dc, g_strip.bitmap);
  return true;
}

}  // namespace

namespace qk {
namespace {
// Serialises startup and shutdown, so that two threads cannot both start GDI+ or stop it while it
// is being started.
std::mutex g_gdipLock;
// Zero means not started. It is stored only after GdiplusStartup has succeeded.
std::atomic<ULONG_PTR> g_gdipToken{0};
}  // namespace

bool StartGdiplus() {
  // Fast path without the lock; the acquire load pairs with the release store below. The token is
  // tested again under the lock because another thread may have started GDI+ in the meantime.
  if (g_gdipToken.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(g_gdipLock);
  if (g_gdipToken.load(std::memory_order_relaxed)) return true;
  // Version 1 with the background thread left enabled, which is what permits the null output
  // argument of GdiplusStartup.
  const Gdiplus::GdiplusStartupInput input = {1, nullptr, FALSE, FALSE};
  ULONG_PTR token = 0;
  if (GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok || !token) return false;
  g_gdipToken.store(token, std::memory_order_release);
  return true;
}

void StopGdiplus() {
  std::lock_guard<std::mutex> lock(g_gdipLock);
  // The exchange makes a second call do nothing and lets StartGdiplus start afresh later. GDI+
  // objects must be deleted before this point; RoundedOutline deletes its own before it returns.
  if (const ULONG_PTR token = g_gdipToken.exchange(0)) GdiplusShutdown(token);
}

void ReleaseGlyphStrip() {
  // GDI does not delete a bitmap that is still selected into a DC, so the old one goes back first.
  // Each handle is tested because MakeStrip also calls this with a half-built strip.
  if (g_strip.dc && g_strip.old) SelectObject(g_strip.dc, g_strip.old);
  if (g_strip.dc) DeleteDC(g_strip.dc);
  if (g_strip.bitmap) DeleteObject(g_strip.bitmap);
  g_strip = GlyphStrip();
}
}  // namespace qk

// An opaque text call with no characters fills the rectangle with the DC's background colour,
// without any brush. The caller sets that colour beforehand.
QK_API void QkDraw_FillSolidRect(HDC dc, int x, int y, int cx, int cy) {
  const RECT r = {x, y, x + cx, y + cy};
  ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &r, nullptr, 0, nullptr);
}

QK_API BOOL QkDrawEdge(HDC dc, RECT* rect, UINT edge, UINT flags) {
  if (!rect) return FALSE;
  // Raised and sunken outer edge together are refused before anything is drawn. The same conflict
  // in the inner edge is milder: that edge and the middle are dropped, the outer edge is still
  // drawn, and the result is FALSE.
  if ((edge & BDR_OUTER) == BDR_OUTER) return FALSE;
  BOOL result = TRUE;
  if ((edge & BDR_INNER) == BDR_INNER) {
    edge &= ~(UINT)BDR_INNER;
    flags &= ~(UINT)BF_MIDDLE;
    result = FALSE;
  }
  edge &= BDR_OUTER | BDR_INNER;
  // Without an edge there is work only if the middle is to be filled or the rectangle written
  // back; with an edge, at least one side or the middle must be asked for.
  if (!edge) {
    if (!(flags & (BF_MIDDLE | BF_ADJUST))) return result;
  } else if (!(flags & (BF_RECT | BF_MIDDLE))) {
    return FALSE;
  }
  const bool soft = flags & BF_SOFT;
  EdgeColours outer = {-1, -1}, inner = {-1, -1};
  if (edge & BDR_RAISEDOUTER) outer = {soft ? kEdgeHighlight : kEdgeLight, kEdgeDarkShadow};
  if (edge & BDR_SUNKENOUTER) outer = {soft ? kEdgeDarkShadow : kEdgeShadow, kEdgeHighlight};
  if (edge & BDR_RAISEDINNER) inner = {soft ? kEdgeLight : kEdgeHighlight, kEdgeShadow};
  if (edge & BDR_SUNKENINNER) inner = {soft ? kEdgeShadow : kEdgeDarkShadow, kEdgeLight};
  // BF_MONO takes precedence over BF_FLAT. Both give an edge one colour on all sides and leave
  // absent edges at -1.
  if (flags & BF_MONO) {
    if (outer.topLeft >= 0) outer = {kEdgeDarkShadow, kEdgeDarkShadow};
    if (inner.topLeft >= 0) inner = {kEdgeHighlight, kEdgeHighlight};
  } else if (flags & BF_FLAT) {
    if (outer.topLeft >= 0) outer = {kEdgeShadow, kEdgeShadow};
    if (inner.topLeft >= 0) inner = {kEdgeLight, kEdgeLight};
  }
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(DC_BRUSH));
  const COLORREF oldColour = GetDCBrushColor(dc);
  const RECT r = *rect;
  RECT work = r;
  if (outer.topLeft >= 0 && inner.topLeft >= 0) {
    // The inner edge goes first because its lines run the full length of the rectangle; the outer
    // edge then paints over their ends. A raised edge on all sides of a 10 x 10 rectangle at the
    // origin leaves (2, 2, 8, 8) in work.
    EdgeSides(dc, r, 1, flags, inner, &work);
    EdgeSides(dc, r, 0, flags, outer, &work);
  } else if (outer.topLeft >= 0 || inner.topLeft >= 0) {
    EdgeSides(dc, r, 0, flags, outer.topLeft >= 0 ? outer : inner, &work);
  }
  if ((flags & BF_MIDDLE) && work.right > work.left && work.bottom > work.top)
    EdgeLine(dc, work.left, work.top, work.right - work.left, work.bottom - work.top, kEdgeMiddle);
  if (flags & BF_ADJUST) *rect = work;
  SetDCBrushColor(dc, oldColour);
  if (oldBrush) SelectObject(dc, oldBrush);
  return result;
}

QK_API BOOL QkDrawOutline(HDC dc, RECT* rect, const tQKOUTLINE* outline) {
  if (!rect || !outline) return FALSE;
  const tQKOUTLINE& o = *outline;
  // These DrawEdge flags have no meaning for an outline, so the call is refused before the DC is
  // touched.
  if (o.edges & (BF_DIAGONAL | BF_SOFT | BF_FLAT | BF_MONO)) return FALSE;
  const RECT r = *rect;
  const int cx = r.right - r.left, cy = r.bottom - r.top;
  if (cx <= 0 || cy <= 0) return FALSE;
  const int width = o.width ? (int)(o.width > 0x7FFF ? 0x7FFF : o.width) : 1;
  int radius = (int)o.radius;
  // A radius that does not fit is dropped, not reduced: in a 10 x 20 rectangle 5 still rounds,
  // while 6 gives square corners. The wider type keeps the doubling from overflowing.
  if (radius < 0 || 2 * (long long)radius > cx || 2 * (long long)radius > cy) radius = 0;
  // At least one side is required; BF_MIDDLE or BF_ADJUST alone neither paints nor changes the
  // rectangle.
  const bool sides = o.edges & BF_RECT;
  if (!sides) return TRUE;  // nothing to draw, the rectangle stays
  const COLORREF line = OutlineColour(o, o.options & QKOUTLINE_LINE_COLORREF, o.lineColour, o.lineIndex);
  COLORREF fill = 0;
  if (o.edges & BF_MIDDLE) {
    // The fill of a rounded outline covers the whole rectangle, including the areas outside the
    // arcs, so this option lets the corner colour replace the fill colour there.
    fill = (radius > 0 && (o.options & QKOUTLINE_CORNER_BACKGROUND))
               ? OutlineColour(o, o.options & QKOUTLINE_CORNER_COLORREF, o.cornerColour, o.cornerIndex)
               : OutlineColour(o, o.options & QKOUTLINE_FILL_COLORREF, o.fillColour, o.fillIndex);
  }
  const COLORREF oldBk = SetBkColor(dc, line);
  RECT work = r;
  if (radius <= 0) {
    // Each side is cut from what the previous ones left, so no pixel is painted twice: left takes
    // the full height, top starts beside it, and the middle gets the remainder.
    if (o.edges & BF_LEFT) {
      QkDraw_FillSolidRect(dc, work.left, work.top, width, work.bottom - work.top);
      work.left += width;
    }
    if (o.edges & BF_TOP) {
      QkDraw_FillSolidRect(dc, work.left, work.top, work.right - work.left, width);
      work.top += width;
    }
    if (o.edges & BF_RIGHT) {
      QkDraw_FillSolidRect(dc, work.right - width, work.top, width, work.bottom - work.top);
      work.right -= width;
    }
    if (o.edges & BF_BOTTOM) {
      QkDraw_FillSolidRect(dc, work.left, work.bottom - width, work.right - work.left, width);
      work.bottom -= width;
    }
    if ((o.edges & BF_MIDDLE) && work.right > work.left && work.bottom > work.top) {
      SetBkColor(dc, fill);
      QkDraw_FillSolidRect(dc, work.left, work.top, work.right - work.left, work.bottom - work.top);
    }
  } else {
    // The fill must precede the outline, since it would otherwise cover the strokes.
    if (o.edges & BF_MIDDLE) {
      SetBkColor(dc, fill);
      QkDraw_FillSolidRect(dc, r.left, r.top, cx, cy);
      SetBkColor(dc, line);
    }
    RoundedOutline(dc, r, o, width, radius, line);
    // With round corners the rectangle shrinks on all four sides, whichever of them were drawn.
    work.left += width;
    work.top += width;
    work.right -= width;
    work.bottom -= width;
  }
  if (o.edges & BF_ADJUST) *rect = work;
  SetBkColor(dc, oldBk);
  return TRUE;
}

// Blits one glyph at its natural size, centred on the point or, without one, in the rectangle;
// centre wins if both are given. Colours come from the DC: text and background colour for a plain
// blit, the selected brush with QKGLYPH_BRUSH, which also needs black text and a white background.
QK_API BOOL QkBltStandardUIGlyph(HDC dc, const POINT* centre, const RECT* rect, int glyph, UINT flags) {
  static const int kArrows[4] = {4, 5, 8, 9};  // -4..-1: left, right, up, down
  if (glyph < -4 || glyph > 14) return FALSE;
  if (glyph < 0) glyph = kArrows[glyph + 4];
  if (!centre && !rect) return FALSE;
  if (!MakeStrip()) return FALSE;
  const bool small = glyph == 3;
  int w = small ? 7 : 12, h = small ? 6 : 10;
  int x, y;
  if (centre) {
    x = centre->x - (small ? 3 : 6);
    y = centre->y - (small ? 3 : 5);
  } else {
    x = (rect->left + rect->right - w) / 2;
    y = (rect->top + rect->bottom - h) / 2;
  }
  if (flags & QKGLYPH_SHIFT) {
    ++x;
    ++y;
  }
  // In a rectangle that is too small, the glyph is cut instead of spilling over: at a width of 8,
  // the 12 pixel glyph would start 2 pixels too far left, so it starts at the left border and
  // shows its first 8 columns.
  if (!centre) {
    if (x < rect->left) {
      x = rect->left;
      w = rect->right - rect->left;
    }
    if (y < rect->top) {
      y = rect->top;
      h = rect->bottom - rect->top;
    }
  }
  const int sx = 16 * glyph;
  // The key is the DC's background colour, which stands for the strip's set bits, so text and
  // background colour must differ for the glyph to show. This flag is tested before QKGLYPH_BRUSH.
  if (flags & QKGLYPH_TRANSPARENT)
    return TransparentBlt(dc, x, y, w, h, g_strip.dc, sx, 0, w, h, GetBkColor(dc));
  return BitBlt(dc, x, y, w, h, g_strip.dc, sx, 0, (flags & QKGLYPH_BRUSH) ? 0x00B8074A : SRCCOPY);
}

// Sets up the DC for QkBltStandardUIGlyph and restores it afterwards. QKGLYPH_DISABLED overrides
// the other modes and ignores both colour arguments; a brush blit ignores background.
QK_API void QkDrawStandardUIGlyph(HDC dc, const POINT* centre, const RECT* rect, int glyph, UINT flags,
                                  COLORREF foreground, COLORREF background) {
  const COLORREF oldText = GetTextColor(dc), oldBk = GetBkColor(dc), oldBrushColour = GetDCBrushColor(dc);
  HGDIOBJ oldBrush = nullptr;
  if ((flags & QKGLYPH_DISABLED) || ((flags & QKGLYPH_BRUSH) && !(flags & QKGLYPH_TRANSPARENT))) {
    // Brush blits: the glyph bits (black) take the brush, the background (white) keeps the target.
    oldBrush = SelectObject(dc, GetStockObject(DC_BRUSH));
    SetTextColor(dc, RGB(0, 0, 0));
    SetBkColor(dc, RGB(255, 255, 255));
    if (flags & QKGLYPH_DISABLED) {
      const bool ui = flags & QKGLYPH_UICOLORS;
      SetDCBrushColor(dc, ui ? QkGetUIColor(COLOR_BTNHIGHLIGHT) : GetSysColor(COLOR_BTNHIGHLIGHT));
      // The embossed look takes two passes: the highlight one pixel right and down, then the grey
      // glyph at its normal place. The order matters, as the grey must cover the highlight where
      // they overlap.
      QkBltStandardUIGlyph(dc, centre, rect, glyph, (flags | QKGLYPH_BRUSH | QKGLYPH_SHIFT) & ~QKGLYPH_TRANSPARENT);
      SetDCBrushColor(dc, ui ? QkGetUIColor(COLOR_GRAYTEXT) : GetSysColor(COLOR_GRAYTEXT));
      QkBltStandardUIGlyph(dc, centre, rect, glyph,
                           (flags | QKGLYPH_BRUSH) & ~(QKGLYPH_TRANSPARENT | QKGLYPH_SHIFT));
    } else {
      SetDCBrushColor(dc, foreground);
      QkBltStandardUIGlyph(dc, centre, rect, glyph, flags);
    }
  } else {
    SetTextColor(dc, foreground);
    SetBkColor(dc, background);
    QkBltStandardUIGlyph(dc, centre, rect, glyph, flags);
  }
  SetTextColor(dc, oldText);
  SetBkColor(dc, oldBk);
  SetDCBrushColor(dc, oldBrushColour);
  if (oldBrush) SelectObject(dc, oldBrush);
}

namespace qk {
// Looks up a tint directly; any non-zero column means the second. Unlike OutlineColour, it reports
// an index without a row as CLR_INVALID instead of substituting a colour.
COLORREF TintPaletteColour(int index, int column) {
  for (const TintRow& row : kTint)
    if (row.index == index) return row.column[column ? 1 : 0];
  return CLR_INVALID;
}
}  // namespace qk
