// Drawing services of the window manager: rectangle helpers, focus rectangles, DrawEdge,
// DrawFrameControl with our own glyphs, and icons (the system colours and the brush fills are the
// drawing layer's: gdi_syscolor.cpp).
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/core/winsys.h"
#include "platform/ui/gdi/gdi_dib.h"
#include "platform/ui/gdi/gdi_shapes.h"
#include "platform/ui/user/user_icon.h"

namespace qkui {
namespace {

// Diagonal edges and frame controls are drawn pixel by pixel: larger ones are refused.
constexpr int64_t kMaxControl = 0x400;

// A side of such a rectangle, from its two edges: -1 when too long to draw, 0 when empty. The
// difference of two far edges does not fit an int.
int ControlSide(LONG from, LONG to) {
  const int64_t d = int64_t(to) - from;
  // A side of exactly 1024 is still drawn: edges 10 and 1034 give 1024, 10 and 1035 give -1, 10
  // and 5 give 0. Callers turn -1 into FALSE and 0 into success with nothing drawn.
  return d > kMaxControl ? -1 : d <= 0 ? 0 : int(d);
}

}  // namespace

// Fills an area (logical units) of a DC with a colour, whatever the DC's modes.
void PaintArea(DcObj& dc, const Rgn& logical, COLORREF c) {
  Raster r;
  if (!MakeRaster(dc, &r)) return;
  Rgn a = logical;
  // Only the origin goes through the DC's transform and the region is then shifted by it, so
  // shapes move with the DC but are not scaled: one unit stays one pixel.
  POINT o = ToDevice(dc.st, 0, 0);
  a.Translate(r.X(o.x), r.Y(o.y));
  // The clip is in raster coordinates, so the region has to be translated before the two are
  // intersected.
  a.Intersect(r.clip);
  Pattern p = SolidPattern(*r.s, c);
  int n = 0;
  const pixman_box32_t* b = a.Rects(&n);
  for (int i = 0; i < n; ++i) FillRect(r, RECT{b[i].x1, b[i].y1, b[i].x2, b[i].y2}, p, 0xF0);
}

// An empty or inverted rectangle paints nothing. DrawEdge relies on this when its borders have
// used up a small rectangle before the middle is filled.
void PaintRect(DcObj& dc, int l, int t, int r, int b, COLORREF c) {
  if (r > l && b > t) PaintArea(dc, Rgn(RECT{l, t, r, b}), c);
}

}  // namespace qkui

using namespace qkui;

// ---- rectangles ---------------------------------------------------------------------------------
QKPLAT_API BOOL SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom) {
  if (!lprc) return FALSE;
  *lprc = RECT{xLeft, yTop, xRight, yBottom};
  return TRUE;
}

QKPLAT_API BOOL SetRectEmpty(LPRECT lprc) { return SetRect(lprc, 0, 0, 0, 0); }

QKPLAT_API BOOL CopyRect(LPRECT lprcDst, const RECT* lprcSrc) {
  if (!lprcDst || !lprcSrc) return FALSE;
  *lprcDst = *lprcSrc;
  return TRUE;
}

// Coordinates wrap around at the ends of the 32-bit range.
static LONG Wrap(LONG a, int64_t d) { return LONG(uint32_t(a) + uint32_t(d)); }

// A negative amount shrinks, and the edges may cross: 10 to 20 with dx -6 becomes 16 to 14, which
// IsRectEmpty reports as empty. Nothing puts them back in order.
QKPLAT_API BOOL InflateRect(LPRECT lprc, int dx, int dy) {
  if (!lprc) return FALSE;
  // Negated in 64 bits, since the opposite of the smallest int does not fit an int.
  lprc->left = Wrap(lprc->left, -int64_t(dx)), lprc->right = Wrap(lprc->right, dx);
  lprc->top = Wrap(lprc->top, -int64_t(dy)), lprc->bottom = Wrap(lprc->bottom, dy);
  return TRUE;
}

QKPLAT_API BOOL OffsetRect(LPRECT lprc, int dx, int dy) {
  if (!lprc) return FALSE;
  // Both edges take the same step modulo 2^32: an edge at 2147483647 moved by 1 lands on
  // -2147483648.
  lprc->left = Wrap(lprc->left, dx), lprc->right = Wrap(lprc->right, dx);
  lprc->top = Wrap(lprc->top, dy), lprc->bottom = Wrap(lprc->bottom, dy);
  return TRUE;
}

QKPLAT_API BOOL IsRectEmpty(const RECT* lprc) {
  // A null pointer counts as empty, and so does a rectangle whose edges are in the wrong order.
  return !lprc || lprc->right <= lprc->left || lprc->bottom <= lprc->top;
}

QKPLAT_API BOOL IntersectRect(LPRECT lprcDst, const RECT* a, const RECT* b) {
  if (!lprcDst) return FALSE;
  // Rectangles that only touch do not intersect, because right and bottom lie outside: 0 to 10 and
  // 10 to 20 share nothing. A missing source is treated like an empty one and clears the
  // destination.
  if (!a || !b || IsRectEmpty(a) || IsRectEmpty(b) || a->left >= b->right || b->left >= a->right ||
      a->top >= b->bottom || b->top >= a->bottom) {
    SetRectEmpty(lprcDst);
    return FALSE;
  }
  *lprcDst = RECT{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
                  std::min(a->bottom, b->bottom)};
  return TRUE;
}

QKPLAT_API BOOL UnionRect(LPRECT lprcDst, const RECT* a, const RECT* b) {
  if (!lprcDst || !a || !b) return FALSE;
  // An empty rectangle takes no part, so its position cannot stretch the result: {0, 0, 0, 0}
  // joined with {50, 50, 60, 60} is just the latter.
  const bool ea = IsRectEmpty(a), eb = IsRectEmpty(b);
  if (ea && eb) {
    SetRectEmpty(lprcDst);
    return FALSE;
  }
  if (ea) *lprcDst = *b;
  else if (eb) *lprcDst = *a;
  else
    *lprcDst = RECT{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                    std::max(a->bottom, b->bottom)};
  return TRUE;
}

QKPLAT_API BOOL SubtractRect(LPRECT lprcDst, const RECT* a, const RECT* b) {
  if (!lprcDst || !a || !b) return FALSE;
  // Worked out in locals and stored at the end, so the destination may be one of the sources.
  RECT r = *a, x;
  if (IntersectRect(&x, a, b)) {
    // Only a cut across a whole side leaves a rectangle.
    if (x.top == r.top && x.bottom == r.bottom) {
      // Cutting {6, 0, 20, 10} out of {0, 0, 10, 10} leaves {0, 0, 6, 10}. A hole in the middle or
      // a bite from a corner matches none of the branches, and the first rectangle comes back
      // whole.
      if (x.left == r.left) r.left = x.right;
      else if (x.right == r.right) r.right = x.left;
    } else if (x.left == r.left && x.right == r.right) {
      if (x.top == r.top) r.top = x.bottom;
      else if (x.bottom == r.bottom) r.bottom = x.top;
    }
  }
  // Also reached when the second rectangle covers the first: the cut then moves left up to right
  // and nothing is left.
  if (IsRectEmpty(&r)) {
    SetRectEmpty(lprcDst);
    return FALSE;
  }
  *lprcDst = r;
  return TRUE;
}

QKPLAT_API BOOL PtInRect(const RECT* lprc, POINT pt) {
  // Left and top belong to the rectangle, right and bottom do not, so rectangles side by side
  // never both claim a point.
  return lprc && pt.x >= lprc->left && pt.x < lprc->right && pt.y >= lprc->top && pt.y < lprc->bottom;
}

QKPLAT_API BOOL EqualRect(const RECT* a, const RECT* b) {
  // Compares coordinates, not areas: two empty rectangles in different places are not equal.
  return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

// ---- filling and framing --------------------------------------------------------------------------
QKPLAT_API BOOL DrawFocusRect(HDC hDC, const RECT* lprc) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hDC, "DrawFocusRect");
  Raster r;
  if (!dc || !lprc || !MakeRaster(*dc, &r)) return FALSE;
  // Converted to device pixels first, so that the dots are single pixels whatever the DC's
  // mapping.
  RECT d = ToDeviceRect(dc->st, *lprc);
  d = RECT{r.X(d.left), r.Y(d.top), r.X(d.right), r.Y(d.bottom)};
  if (d.right <= d.left || d.bottom <= d.top) return TRUE;
  // Every other pixel of the border, counted from the corner, is inverted (only where the clip
  // lets anything show).
  const RECT cb = r.clip.Box();
  Rgn dots;
  std::vector<pixman_box32_t> boxes;
  auto dot = [&](int x, int y) {
    // The parity is counted from the rectangle's corner and not from the clip, so drawing the same
    // rectangle a second time inverts the same pixels and removes it.
    if (((int64_t(x) - d.left) + (int64_t(y) - d.top)) % 2 == 0) boxes.push_back(pixman_box32_t{x, y, x + 1, y + 1});
  };
  // Limiting the loops to the clip box keeps a huge rectangle from costing more than its visible
  // part.
  const int x0 = std::max(d.left, cb.left), x1 = std::min(d.right, cb.right);
  // The corner rows are left to the horizontal pass, so the sides start one pixel below the top
  // and stop one above the bottom.
  const int y0 = std::max(d.top + 1, cb.top), y1 = std::min(d.bottom - 1, cb.bottom);
  for (int x = x0; x < x1; ++x) {
    dot(x, d.top);
    // In a rectangle one pixel high the top and bottom rows are the same and must be listed just
    // once.
    if (d.bottom - 1 > d.top) dot(x, d.bottom - 1);
  }
  for (int y = y0; y < y1; ++y) {
    dot(d.left, y);
    if (d.right - 1 > d.left) dot(d.right - 1, y);
  }
  if (!boxes.empty()) {
    // The Rgn already holds an initialised region, and init_rects overwrites it without freeing
    // anything, so it has to be finished first. With no boxes the region simply stays as
    // constructed.
    pixman_region32_fini(&dots.r);
    pixman_region32_init_rects(&dots.r, boxes.data(), int(boxes.size()));
  }
  int n = 0;
  const pixman_box32_t* b = dots.Rects(&n);
  for (int i = 0; i < n; ++i) FillRect(r, RECT{b[i].x1, b[i].y1, b[i].x2, b[i].y2}, Pattern(), 0x55);
  return TRUE;
}

// ---- edges -----------------------------------------------------------------------------------------
QKPLAT_API BOOL DrawEdge(HDC hdc, LPRECT qrc, UINT edge, UINT grfFlags) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "DrawEdge");
  if (!dc || !qrc) return FALSE;
  // The work is done on a copy; the caller's rectangle changes only with BF_ADJUST.
  RECT rc = BoundedRect(*qrc);
  const bool soft = grfFlags & BF_SOFT, flat = grfFlags & BF_FLAT, mono = grfFlags & BF_MONO;
  struct Pair {
    COLORREF tl, br;
    bool on;
  };
  // The outer and the inner border: top-left and bottom-right colours.
  Pair outer{0, 0, (edge & BDR_OUTER) != 0}, inner{0, 0, (edge & BDR_INNER) != 0};
  // BF_MONO wins over BF_FLAT, and BF_SOFT matters only when neither is set.
  if (mono) {
    outer.tl = outer.br = SysColor(COLOR_WINDOWFRAME);
    inner.tl = inner.br = SysColor(COLOR_WINDOW);
  } else if (flat) {
    outer.tl = outer.br = SysColor(COLOR_BTNSHADOW);
    inner.tl = inner.br = SysColor(COLOR_BTNFACE);
  } else {
    if (edge & BDR_RAISEDOUTER)
      outer.tl = SysColor(soft ? COLOR_BTNHIGHLIGHT : COLOR_3DLIGHT), outer.br = SysColor(COLOR_3DDKSHADOW);
    else
      outer.tl = SysColor(soft ? COLOR_3DDKSHADOW : COLOR_BTNSHADOW), outer.br = SysColor(COLOR_BTNHIGHLIGHT);
    if (edge & BDR_RAISEDINNER)
      inner.tl = SysColor(soft ? COLOR_3DLIGHT : COLOR_BTNHIGHLIGHT), inner.br = SysColor(COLOR_BTNSHADOW);
    else
      inner.tl = SysColor(soft ? COLOR_BTNSHADOW : COLOR_3DDKSHADOW), inner.br = SysColor(COLOR_3DLIGHT);
  }
  const COLORREF middle = mono ? SysColor(COLOR_WINDOW) : SysColor(COLOR_BTNFACE);
  if (grfFlags & BF_DIAGONAL) {
    // A diagonal border from one corner to the opposite one, the inner one a pixel further in.
    const int w = ControlSide(rc.left, rc.right), h = ControlSide(rc.top, rc.bottom);
    if (w < 0 || h < 0) return FALSE;
    if (w == 0 || h == 0) return TRUE;
    // The line runs at 45 degrees and stops when the shorter side is used up: a 20 by 10 rectangle
    // gets 10 pixels.
    const int n = std::min(w, h);
    const bool endTop = grfFlags & BF_TOP, endRight = grfFlags & BF_RIGHT;
    auto line = [&](int inset, COLORREF c) {
      std::vector<pixman_box32_t> boxes;
      for (int i = 0; i < n - inset; ++i) {
        // From the start corner towards the end corner.
        const int x = endRight ? rc.left + i : rc.right - 1 - i;
        // With BF_TOP and BF_RIGHT in a 10 by 10 square at the origin, the outer line goes from
        // (0, 9) to (9, 0). The inner one starts at (0, 8) and ends at (8, 0), a pixel shorter so
        // that it stays inside.
        const int y = endTop ? rc.bottom - 1 - i - inset : rc.top + i + inset;
        boxes.push_back(pixman_box32_t{x, y, x + 1, y + 1});
      }
      Rgn a;
      if (!boxes.empty()) {
        pixman_region32_fini(&a.r);
        pixman_region32_init_rects(&a.r, boxes.data(), int(boxes.size()));
      }
      PaintArea(*dc, a, c);
    };
    // Comes out equal to endRight: a line ending at the right takes the top-left colour, one
    // ending at the left the bottom-right colour.
    const bool useTl = endTop == endRight ? endTop : !endTop;
    if (grfFlags & BF_MIDDLE) {
      std::vector<POINT> tri;
      if (endTop && endRight) tri = {{rc.left, rc.bottom}, {rc.right, rc.top}, {rc.right, rc.bottom}};
      else if (endTop) tri = {{rc.right, rc.bottom}, {rc.left, rc.top}, {rc.left, rc.bottom}};
      else if (endRight) tri = {{rc.left, rc.top}, {rc.right, rc.bottom}, {rc.right, rc.top}};
      else tri = {{rc.right, rc.top}, {rc.left, rc.bottom}, {rc.left, rc.top}};
      // Filled before the two lines, which would otherwise be painted over.
      PaintArea(*dc, PolygonRgn({tri}, false), middle);
    }
    if (outer.on) line(0, useTl ? outer.tl : outer.br);
    if (inner.on) line(1, useTl ? inner.tl : inner.br);
    // Diagonal lines do not shrink rc, so the caller gets back the bounded rectangle itself.
    if (grfFlags & BF_ADJUST) *qrc = rc;
    return TRUE;
  }
  // Draws one ring a pixel wide and then moves rc inwards on the sides drawn, so the second call
  // lands inside the first. A border that is off takes up no room.
  auto border = [&](const Pair& p) {
    if (!p.on) return;
    // Left and top stop one pixel short while right and bottom run the full length, so the
    // bottom-left and top-right corner pixels get the bottom-right colour.
    if (grfFlags & BF_LEFT) PaintRect(*dc, rc.left, rc.top, rc.left + 1, rc.bottom - 1, p.tl);
    if (grfFlags & BF_TOP) PaintRect(*dc, rc.left, rc.top, rc.right - 1, rc.top + 1, p.tl);
    if (grfFlags & BF_RIGHT) PaintRect(*dc, rc.right - 1, rc.top, rc.right, rc.bottom, p.br);
    if (grfFlags & BF_BOTTOM) PaintRect(*dc, rc.left, rc.bottom - 1, rc.right, rc.bottom, p.br);
    if (grfFlags & BF_LEFT) ++rc.left;
    if (grfFlags & BF_TOP) ++rc.top;
    if (grfFlags & BF_RIGHT) --rc.right;
    if (grfFlags & BF_BOTTOM) --rc.bottom;
  };
  border(outer);
  border(inner);
  if (grfFlags & BF_MIDDLE) PaintRect(*dc, rc.left, rc.top, rc.right, rc.bottom, middle);
  // After two borders on all four sides {0, 0, 20, 20} comes back as {2, 2, 18, 18}.
  if (grfFlags & BF_ADJUST) *qrc = rc;
  return TRUE;
}

// ---- frame controls -------------------------------------------------------------------------------
namespace {

// Glyphs as rows of '#', drawn centred in a rectangle.
void GlyphRows(DcObj& dc, const RECT& rc, const std::vector<const char*>& rows, COLORREF c, int dx = 0, int dy = 0) {
  // The first row sets the width, so there must be at least one row and none may be shorter than
  // it.
  const int h = int(rows.size()), w = int(std::strlen(rows[0]));
  // An odd remainder goes to the right and bottom: 7 columns in a width of 10 leave 1 pixel at the
  // left and 2 at the right. dx and dy then shift the result, as for a pressed button.
  const int x0 = rc.left + (rc.right - rc.left - w) / 2 + dx, y0 = rc.top + (rc.bottom - rc.top - h) / 2 + dy;
  std::vector<pixman_box32_t> boxes;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (rows[size_t(y)][x] == '#') boxes.push_back(pixman_box32_t{x0 + x, y0 + y, x0 + x + 1, y0 + y + 1});
  Rgn a;
  if (!boxes.empty()) {
    pixman_region32_fini(&a.r);
    pixman_region32_init_rects(&a.r, boxes.data(), int(boxes.size()));
  }
  // Only the DC's clip cuts the glyph; one larger than rc sticks out over its edges.
  PaintArea(dc, a, c);
}

// Never destroyed, as every static of the layer (a window may be drawn at exit).
const std::vector<const char*>& kCheck =
    *new std::vector<const char*>{"......#", ".....##", "#...###", "##.###.", "#####..", ".###...", "..#...."};

// A triangle pointing up, down, left or right, n rows deep.
void Arrow(DcObj& dc, const RECT& rc, int dir, int n, COLORREF c, int off) {
  // Built pointing up, each row two wider than the last: n = 3 gives "..#..", ".###." and "#####".
  // The other directions are made from this one.
  const int w = 2 * n - 1;
  std::vector<std::string> rows;
  for (int k = 0; k < n; ++k) {
    std::string row(size_t(w), '.');
    for (int x = n - 1 - k; x <= n - 1 + k; ++x) row[size_t(x)] = '#';
    rows.push_back(row);
  }
  // dir is 0 for up, 1 for down, 2 for left and 3 for right.
  if (dir == 1) std::reverse(rows.begin(), rows.end());
  if (dir >= 2) {
    // Left or right: transpose.
    std::vector<std::string> t(size_t(w), std::string(size_t(n), '.'));
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < w; ++x) t[size_t(x)][size_t(y)] = rows[size_t(y)][size_t(x)];
    // Transposing puts the tip in the first column, an arrow to the left; reversing each row
    // mirrors it to the right.
    if (dir == 3)
      for (auto& s : t) std::reverse(s.begin(), s.end());
    rows = t;
  }
  std::vector<const char*> ptrs;
  // The pointers refer to the strings in rows, which must stay untouched until GlyphRows has
  // returned.
  for (auto& s : rows) ptrs.push_back(s.c_str());
  GlyphRows(dc, rc, ptrs, c, off, off);
}

// A push-button face.
void ButtonFace(HDC hdc, RECT rc, UINT state) {
  // A checked button looks pressed in, just like a pushed one.
  UINT edge = (state & (DFCS_PUSHED | DFCS_CHECKED)) ? EDGE_SUNKEN : EDGE_RAISED;
  UINT flags = BF_RECT | BF_MIDDLE | BF_SOFT;
  if (state & DFCS_FLAT) flags |= BF_FLAT;
  if (state & DFCS_MONO) flags |= BF_MONO;
  if ((state & DFCS_FLAT) && (state & DFCS_PUSHED)) flags &= ~BF_SOFT;
  DrawEdge(hdc, &rc, edge, flags);
}

}  // namespace

QKPLAT_API BOOL DrawFrameControl(HDC hdc, LPRECT lprc, UINT uType, UINT uState) {
  // Held across the calls to DrawEdge, which takes the same lock again, so the lock has to allow
  // re-entry by its own thread.
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "DrawFrameControl");
  if (!dc || !lprc) return FALSE;
  const RECT rc = *lprc;
  const int w = ControlSide(rc.left, rc.right), h = ControlSide(rc.top, rc.bottom);
  if (w < 0 || h < 0) return FALSE;
  if (w == 0 || h == 0) return TRUE;  // nothing to draw in
  // The low byte says which control to draw; the bits above it are the state.
  const UINT kind = uState & 0xFF;
  const bool inactive = uState & DFCS_INACTIVE, pushed = uState & DFCS_PUSHED, checked = uState & DFCS_CHECKED;
  const COLORREF glyph = SysColor(inactive ? COLOR_GRAYTEXT : COLOR_BTNTEXT);
  switch (uType) {
    case DFC_BUTTON: {
      if (kind & DFCS_BUTTONPUSH) {
        ButtonFace(hdc, rc, uState);
        if (uState & DFCS_HOT) FrameRect(hdc, &rc, GetSysColorBrush(COLOR_HOTLIGHT));
        // Two pixels a side is the width of the two borders drawn, so the caller is left with the
        // inside of the button.
        if (uState & DFCS_ADJUSTRECT) InflateRect(lprc, -2, -2);
        return TRUE;
      }
      // Check boxes and radio buttons: a square of the smaller side at the left, centred.
      const int s = std::min(w, h);
      // In a rectangle 13 wide and 21 high the side is 13 and the box starts (21 - 13) / 2 = 4
      // pixels down; spare width stays free at the right for a label.
      RECT box = {rc.left, rc.top + (h - s) / 2, rc.left + s, rc.top + (h - s) / 2 + s};
      const COLORREF face = SysColor((pushed || inactive) ? COLOR_BTNFACE : COLOR_WINDOW);
      if (kind & (DFCS_BUTTONRADIO | DFCS_BUTTONRADIOIMAGE | DFCS_BUTTONRADIOMASK)) {
        Rgn disc = EllipseRgn(box, s, s);
        // The mask is a black disc on white and ignores the state bits.
        if (kind & DFCS_BUTTONRADIOMASK) {
          PaintRect(*dc, box.left, box.top, box.right, box.bottom, RGB(255, 255, 255));
          PaintArea(*dc, disc, 0);
          return TRUE;
        }
        // The disc is peeled twice: ring1 is its outline, ring2 the outline of what remains, and
        // in2 the core that is filled with the face colour.
        Rgn ring1 = Outline(disc), in1 = disc;
        in1.Subtract(ring1);
        Rgn ring2 = Outline(in1), in2 = in1;
        in2.Subtract(ring2);
        // Each ring in two colours: its upper-left half and its lower-right half.
        const Rgn upper = PolygonRgn({{{box.left, box.top}, {box.right, box.top}, {box.left, box.bottom}}}, false);
        // The cut runs from the top-right to the bottom-left corner. The second half is whatever
        // the first leaves over, so no pixel of the ring is missed or painted twice.
        auto halves = [&](const Rgn& ring, COLORREF tl, COLORREF br) {
          Rgn a = ring;
          a.Intersect(upper);
          Rgn b = ring;
          b.Subtract(upper);
          PaintArea(*dc, a, tl);
          PaintArea(*dc, b, br);
        };
        if (uState & (DFCS_FLAT | DFCS_MONO)) {
          PaintArea(*dc, ring1, SysColor((uState & DFCS_MONO) ? COLOR_WINDOWFRAME : COLOR_BTNSHADOW));
          // In the plain styles the second ring takes the face colour, which leaves a single line
          // around the disc.
          PaintArea(*dc, ring2, face);
        } else {
          halves(ring1, SysColor(COLOR_BTNSHADOW), SysColor(COLOR_BTNHIGHLIGHT));
          halves(ring2, SysColor(COLOR_3DDKSHADOW), SysColor(COLOR_3DLIGHT));
        }
        PaintArea(*dc, in2, face);
        if (checked) {
          // A third of the box but at least 2 pixels: a side of 13 gives a dot of 4, placed at
          // offset (13 - 4) / 2 = 4.
          const int d = std::max(s / 3, 2);
          RECT dot = {box.left + (s - d) / 2, box.top + (s - d) / 2, box.left + (s - d) / 2 + d, box.top + (s - d) / 2 + d};
          PaintArea(*dc, EllipseRgn(dot, d, d), glyph);
        }
        return TRUE;
      }
      // Both branches below shrink it to the inside of the frame, by one pixel for the plain
      // styles and by two for the sunken edge.
      RECT inner = box;
      if (uState & (DFCS_FLAT | DFCS_MONO)) {
        const COLORREF frame = SysColor((uState & DFCS_MONO) ? COLOR_WINDOWFRAME : COLOR_BTNSHADOW);
        // Painted solid; the face drawn over the inner part leaves a frame one pixel wide.
        PaintRect(*dc, box.left, box.top, box.right, box.bottom, frame);
        InflateRect(&inner, -1, -1);
      } else {
        DrawEdge(hdc, &inner, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
      }
      PaintRect(*dc, inner.left, inner.top, inner.right, inner.bottom, face);
      if (checked) {
        const bool third = kind & DFCS_BUTTON3STATE;
        // The third state shows the same mark as a checked box, only in the shadow colour.
        GlyphRows(*dc, inner, kCheck, third || inactive ? SysColor(COLOR_BTNSHADOW) : SysColor(COLOR_WINDOWTEXT));
      }
      if (uState & DFCS_HOT) FrameRect(hdc, &box, GetSysColorBrush(COLOR_HOTLIGHT));
      return TRUE;
    }
    case DFC_SCROLL: {
      if (kind == DFCS_SCROLLSIZEGRIP || kind == DFCS_SCROLLSIZEGRIPRIGHT) {
        PaintRect(*dc, rc.left, rc.top, rc.right, rc.bottom, SysColor(COLOR_BTNFACE));
        // Three diagonal grooves in the lower-right corner.
        for (int k = 0; k < 3; ++k)
          for (int i = 0; i < 4 * k + 4 && i < std::min(w, h); ++i) {
            // Groove k is 4k + 4 pixels long, that is 4, 8 and 12. It starts at the right edge
            // that far above the bottom and runs down to the left until it meets the bottom row.
            const int x = rc.right - 1 - i, y = rc.bottom - (4 * k + 4) + i;
            if (y >= rc.top) {
              PaintRect(*dc, x, y, x + 1, y + 1, SysColor(COLOR_BTNHIGHLIGHT));
              // The shadow lies one pixel to the left of the highlight and is left out where it
              // would cross the left edge.
              if (x - 1 >= rc.left) PaintRect(*dc, x - 1, y, x, y + 1, SysColor(COLOR_BTNSHADOW));
            }
          }
        return TRUE;
      }
      // The checked bit is masked out because ButtonFace would draw a sunken face for it; a scroll
      // button sinks only when pushed.
      ButtonFace(hdc, rc, uState & ~DFCS_CHECKED);
      // A 16 by 16 button gives (16 + 1) / 4 = 4 rows, an arrow 7 pixels wide; very small ones
      // still get 2 rows.
      const int n = std::max(2, (std::min(w, h) + 1) / 4);
      // The low two bits of the scroll kinds match the directions of Arrow; the combo box button
      // points down.
      const int dir = kind == DFCS_SCROLLCOMBOBOX ? 1 : int(kind & 3);
      const int off = pushed ? 1 : 0;
      // The highlight copy, one pixel further down and right, must come first: the grey arrow
      // drawn over it then looks engraved.
      if (inactive) Arrow(*dc, rc, dir, n, SysColor(COLOR_BTNHIGHLIGHT), off + 1);
      Arrow(*dc, rc, dir, n, inactive ? SysColor(COLOR_BTNSHADOW) : SysColor(COLOR_BTNTEXT), off);
      return TRUE;
    }
    case DFC_MENU: {
      // Black on white, so that the picture serves as a mask.
      PaintRect(*dc, rc.left, rc.top, rc.right, rc.bottom, RGB(255, 255, 255));
      if (kind == DFCS_MENUCHECK) {
        GlyphRows(*dc, rc, kCheck, 0);
      } else if (kind == DFCS_MENUBULLET) {
        const int d = std::max(std::min(w, h) / 3, 2);
        RECT dot = {rc.left + (w - d) / 2, rc.top + (h - d) / 2, rc.left + (w - d) / 2 + d, rc.top + (h - d) / 2 + d};
        PaintArea(*dc, EllipseRgn(dot, d, d), 0);
      } else {
        // DFCS_MENUARROWRIGHT belongs to right-to-left menus and so points left; the remaining
        // kinds point right.
        Arrow(*dc, rc, kind == DFCS_MENUARROWRIGHT ? 2 : 3, std::max(2, std::min(w, h) / 4 + 1), 0, 0);
      }
      return TRUE;
    }
    case DFC_CAPTION: {
      ButtonFace(hdc, rc, uState);
      // The glyph moves down and right by a pixel along with the pressed face.
      const int off = pushed ? 1 : 0;
      switch (kind) {
        case DFCS_CAPTIONCLOSE:
          GlyphRows(*dc, rc, {"##....##", ".##..##.", "..####..", "...##...", "..####..", ".##..##.", "##....##"}, glyph,
                off, off);
          break;
        // The empty rows count when the block is centred, which is what pushes the bar into the
        // lower part of the button.
        case DFCS_CAPTIONMIN: GlyphRows(*dc, rc, {"......", "......", "......", "......", "######", "######"}, glyph, off, off); break;
        case DFCS_CAPTIONMAX:
          GlyphRows(*dc, rc, {"#########", "#########", "#.......#", "#.......#", "#.......#", "#.......#", "#########"}, glyph,
                off, off);
          break;
        case DFCS_CAPTIONRESTORE:
          GlyphRows(*dc, rc, {"..######", "..######", "..#....#", "######.#", "######.#", "#....###", "#....#..", "######.."},
                glyph, off, off);
          break;
        case DFCS_CAPTIONHELP:
          GlyphRows(*dc, rc, {".####.", "##..##", "....##", "...##.", "..##..", "......", "..##.."}, glyph, off, off);
          break;
        default: return FALSE;
      }
      return TRUE;
    }
    default: return FALSE;
  }
}

// ---- icons -------------------------------------------------------------------------------------
namespace qkui {

// Gives a copy with pixels, palette and colour masks of its own, or null when no surface could be
// made. The icon functions use it so that icons and callers' bitmaps never share pixels.
SurfacePtr CopyOfSurface(const Surface& s) {
  SurfacePtr c = NewSurface(s.width, s.height, s.bpp, true, s.dib);
  if (!c) return nullptr;
  c->palette = s.palette;
  c->SetMasks(s.mask[0], s.mask[1], s.mask[2]);
  // One 32-bit value per pixel, whatever the depth of the surface.
  std::vector<uint32_t> row(static_cast<size_t>(s.width));
  for (int y = 0; y < s.height; ++y) {
    s.ReadRow(0, y, s.width, row.data());
    c->WriteRow(0, y, s.width, row.data());
  }
  return c;
}

}  // namespace qkui

QKPLAT_API HICON CreateIconIndirect(PICONINFO piconinfo) {
  GdiGuard g(GdiLock());
  if (!piconinfo) return nullptr;
  auto mask = BitmapOf(piconinfo->hbmMask);
  auto color = piconinfo->hbmColor ? BitmapOf(piconinfo->hbmColor) : nullptr;
  // The mask is required and the colour bitmap optional, but a colour handle that is given and
  // cannot be resolved is an error, not a monochrome icon.
  if (!mask || (piconinfo->hbmColor && !color)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto ico = std::make_shared<IconObj>();
  ico->fIcon = piconinfo->fIcon;
  ico->hotX = piconinfo->xHotspot;
  ico->hotY = piconinfo->yHotspot;
  // The pixels are copied, so the caller keeps both bitmaps and may delete them right away.
  ico->mask = CopyOfSurface(*mask->surf);
  if (color) ico->color = CopyOfSurface(*color->surf);
  // No handle has been given out yet, so a failed copy only drops the half-built object.
  if (!ico->mask || (color && !ico->color)) return nullptr;
  return static_cast<HICON>(AddHandle(ico));
}

QKPLAT_API BOOL GetIconInfo(HICON hIcon, PICONINFO piconinfo) {
  GdiGuard g(GdiLock());
  auto ico = Lookup<IconObj>(hIcon, Kind::Icon);
  if (!ico || !piconinfo) return FALSE;
  piconinfo->fIcon = ico->fIcon;
  // An icon reports its centre, whatever hot spot it was created with; only a cursor gives back
  // the stored one.
  piconinfo->xHotspot = ico->fIcon ? DWORD(ico->mask->width / 2) : ico->hotX;
  // Without a colour bitmap the mask holds two pictures, AND above XOR, so a 32 by 64 mask is an
  // icon 32 high with its centre at 16.
  piconinfo->yHotspot = ico->fIcon ? DWORD((ico->color ? ico->mask->height : ico->mask->height / 2) / 2) : ico->hotY;
  // Each call makes new bitmaps, which the caller has to delete.
  piconinfo->hbmMask = NewBitmap(CopyOfSurface(*ico->mask));
  piconinfo->hbmColor = ico->color ? NewBitmap(CopyOfSurface(*ico->color)) : nullptr;
  return piconinfo->hbmMask != nullptr;
}

QKPLAT_API BOOL DestroyIcon(HICON hIcon) {
  GdiGuard g(GdiLock());
  auto ico = Lookup<IconObj>(hIcon, Kind::Icon);
  if (!ico) {
    SetLastError(ERROR_INVALID_CURSOR_HANDLE);
    return FALSE;
  }
  if (ico->stock) return TRUE;  // a shared image lives as long as the process
  return RemoveHandle(hIcon) ? TRUE : FALSE;
}

// Cursors and icons are the same kind of object, told apart only by fIcon.
QKPLAT_API BOOL DestroyCursor(HCURSOR hCursor) { return DestroyIcon(hCursor); }

QKPLAT_API BOOL DrawIconEx(HDC hdc, int xLeft, int yTop, HICON hIcon, int cxWidth, int cyWidth, UINT, HBRUSH hbr,
                           UINT diFlags) {
  GdiGuard g(GdiLock());
  DcPtr dc = GetDc(hdc, "DrawIconEx");
  auto ico = Lookup<IconObj>(hIcon, Kind::Icon);
  // DI_NORMAL is the mask and image bits together, so this refuses a call that asks for neither.
  if (!dc || !ico || (diFlags & DI_NORMAL) == 0) return FALSE;
  const Surface& m = *ico->mask;
  const int iw = m.width, ih = ico->color ? m.height : m.height / 2;
  int cx = cxWidth, cy = cyWidth;
  // A size of 0 means 32 pixels with DI_DEFAULTSIZE and the picture's own size without it; each
  // direction is decided separately.
  if (cx == 0) cx = (diFlags & DI_DEFAULTSIZE) ? 32 : iw;
  if (cy == 0) cy = (diFlags & DI_DEFAULTSIZE) ? 32 : ih;
  if (cx < 0 || cy < 0 || ih <= 0) return FALSE;
  if (hbr) {
    RECT rc = {xLeft, yTop, ClampInt(int64_t(xLeft) + cx), ClampInt(int64_t(yTop) + cy)};
    FillRect(hdc, &rc, hbr);
  }
  Raster r;
  if (!MakeRaster(*dc, &r)) return FALSE;
  // Only the corner goes through the DC's transform; cx and cy are used as pixels.
  POINT o = ToDevice(dc->st, xLeft, yTop);
  const int dx = r.X(o.x), dy = r.Y(o.y);
  const Surface* c = ico->color.get();
  // Colour pictures with an alpha channel blend by it; others go through the AND and XOR masks.
  bool alpha = false;
  // One pixel with a non-zero top byte is enough. If all are zero the picture counts as having no
  // alpha; blending by it would make the icon invisible.
  if (c && c->bpp == 32)
    for (int y = 0; y < c->height && !alpha; ++y)
      for (int x = 0; x < c->width && !alpha; ++x) alpha = (c->Get(x, y) >> 24) != 0;
  const uint32_t white = r.s->ToPixel(RGB(255, 255, 255));
  ForEachClipped(r, RECT{dx, dy, ClampInt(int64_t(dx) + cx), ClampInt(int64_t(dy) + cy)}, [&](int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y) {
      // Picks the nearest source row by proportion: 16 rows drawn 32 high use each row twice, and
      // the last, 31, reads row 15. The product is taken in 64 bits so that large sizes cannot
      // overflow.
      const int sy = int(int64_t(y - dy) * ih / cy);
      for (int x = x0; x < x1; ++x) {
        const int sx = int(int64_t(x - dx) * iw / cx);
        uint32_t d = r.s->Get(x, y);
        if (alpha && (diFlags & DI_IMAGE)) {
          const uint32_t s = c->Get(sx, sy), a = s >> 24;
          const COLORREF dcol = r.s->ToColor(d);
          // Adding 127 rounds to the nearest value: 200 over 100 at alpha 128 is (25600 + 12700 +
          // 127) / 255 = 150. The source colour is multiplied by alpha here, so it must not be
          // premultiplied.
          auto mix = [&](uint32_t sv, uint32_t dv) { return (sv * a + dv * (255 - a) + 127) / 255; };
          d = r.s->ToPixel(RGB(mix((s >> 16) & 255, GetRValue(dcol)), mix((s >> 8) & 255, GetGValue(dcol)),
                               mix(s & 255, GetBValue(dcol))));
        } else {
          // A set mask bit keeps the background and a clear one blackens it. The order matters:
          // the XOR below puts the picture's own colour only onto pixels that are zero by then.
          if (diFlags & DI_MASK) d &= m.Get(sx, sy) ? r.s->pixelMask : 0;
          if (diFlags & DI_IMAGE) {
            if (c)
              d ^= r.s->ToPixel(c->ToColor(c->Get(sx, sy)));
            else if (m.Get(sx, sy + ih))
              d ^= white;
          }
        }
        r.s->Put(x, y, d);
      }
    }
  });
  return TRUE;
}

QKPLAT_API BOOL DrawIcon(HDC hDC, int X, int Y, HICON hIcon) {
  // Zero sizes together with DI_DEFAULTSIZE draw the icon at 32 by 32, whatever its own size.
  return DrawIconEx(hDC, X, Y, hIcon, 0, 0, 0, nullptr, DI_NORMAL | DI_DEFAULTSIZE);
}
