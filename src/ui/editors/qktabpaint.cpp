// Painting of the tab control: the main painter (slanted tabs, segmented buttons, button tabs) with
// anti-aliased shapes, and the themed painter (themed push buttons joined by the transition
// images) for button tabs under visual styles.
#include <algorithm>
#include <cstring>

#include "ui/editors/qktabctrl_internal.h"
#include "ui/toolkit/qkuidraw.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace qktab {

namespace {

constexpr int kTabColours = 14;

// Slots are addressed by number. Among them, 0 and 1 fill the selected and the other slanted tabs,
// 2 lies behind them, 4 is text, 6 the slanted outline and base line, 9 the inside of a check box
// and 11 disabled text.
struct TabScheme {
  COLORREF c[kTabColours];
  bool ui;
};

// The weights must add up to 4 to keep each channel in range. Mixing 240 and 160 as 3 to 1 gives
// (720 + 160) / 4 = 220.
COLORREF TabBlend4(COLORREF a, int wa, COLORREF b, int wb) {
  return RGB((GetRValue(a) * wa + GetRValue(b) * wb) / 4, (GetGValue(a) * wa + GetGValue(b) * wb) / 4,
             (GetBValue(a) * wa + GetBValue(b) * wb) / 4);
}

TabScheme MakeTabScheme(const tQKTABCTRLSTATE* s) {
  TabScheme k = {};
  k.ui = (s->flags & kUiColors) != 0;
  if (k.ui) {
    // Entry i names the UI colour that goes into slot i, so the order here must follow the slots
    // that the painters read.
    static const int kUiIndex[kTabColours] = {6, 0, 12, 15, 18, 20, 16, 15, 6, 5, 18, 17, 1, 2};
    for (int i = 0; i < kTabColours; ++i) k.c[i] = QkGetUIColor(kUiIndex[i]);
    return k;
  }
  const bool seg = (s->flags & kSegmented) != 0;
  const COLORREF face = GetSysColor(COLOR_BTNFACE), shadow = GetSysColor(COLOR_BTNSHADOW);
  k.c[0] = face;
  k.c[1] = TabBlend4(face, 3, shadow, 1);
  k.c[2] = TabBlend4(face, 1, shadow, 3);
  k.c[3] = seg ? RGB(0xC5, 0xC5, 0xC5) : face;
  k.c[4] = GetSysColor(COLOR_BTNTEXT);
  k.c[5] = seg ? (COLORREF)0xEFCDB3 : GetSysColor(COLOR_BTNHIGHLIGHT);
  k.c[6] = shadow;
  k.c[7] = face;
  k.c[8] = GetSysColor(COLOR_WINDOWFRAME);
  k.c[9] = GetSysColor(COLOR_WINDOW);
  k.c[10] = GetSysColor(COLOR_BTNTEXT);
  k.c[11] = GetSysColor(COLOR_GRAYTEXT);
  k.c[12] = GetSysColor(COLOR_BACKGROUND);
  k.c[13] = GetSysColor(COLOR_ACTIVECAPTION);
  return k;
}

// COLORREF holds red in its lowest byte while GDI+ wants it above green and blue, so the channels
// are swapped: 0xEFCDB3 becomes 0xFFB3CDEF.
Gdiplus::ARGB TabArgb(COLORREF c, DWORD alpha = 0xFF) {
  return (alpha << 24) | ((DWORD)GetRValue(c) << 16) | ((DWORD)GetGValue(c) << 8) | GetBValue(c);
}

// One graphics object per element, as the shapes are drawn one by one.
class TabGfx {
 public:
  TabGfx(HDC dc, bool antiAlias) {
    // A failed creation leaves a null pointer, so users test get() before drawing.
    if (GdipCreateFromHDC(dc, &g_) != Gdiplus::Ok) g_ = nullptr;
    if (g_) GdipSetSmoothingMode(g_, antiAlias ? Gdiplus::SmoothingModeAntiAlias : Gdiplus::SmoothingModeNone);
  }
  ~TabGfx() {
    if (g_) GdipDeleteGraphics(g_);
  }
  // Copying is barred because two owners would delete the same graphics object twice.
  TabGfx(const TabGfx&) = delete;
  TabGfx& operator=(const TabGfx&) = delete;
  GpGraphics* get() const { return g_; }

 private:
  GpGraphics* g_ = nullptr;
};

// Fills first so that the outline stays on top. A null brush draws the outline alone, as
// TabSlantedBody does; path and brush remain the caller's.
void TabFillAndOutline(HDC dc, GpPath* path, GpBrush* brush, Gdiplus::ARGB outline, bool antiAlias) {
  TabGfx g(dc, antiAlias);
  if (!g.get()) return;
  if (brush) GdipFillPath(g.get(), brush, path);
  GpPen* pen = nullptr;
  if (GdipCreatePen1(outline, 1.0f, Gdiplus::UnitPixel, &pen) == Gdiplus::Ok) {
    GdipDrawPath(g.get(), pen, path);
    GdipDeletePen(pen);
  }
}

// A closed rounded rectangle (x, y, w, h) of corner radius r: quarter arcs joined by edges.
GpPath* TabRoundedPath(float x, float y, float w, float h, float r) {
  GpPath* path = nullptr;
  if (GdipCreatePath(Gdiplus::FillModeAlternate, &path) != Gdiplus::Ok) return nullptr;
  // Each arc is given by the square around its full circle, hence the diameter. With radius 4 the
  // right-hand arcs start at x + w - 8. The caller deletes the returned path, which is null if
  // creation failed.
  const float d = 2 * r;
  GdipAddPathArc(path, x, y, d, d, 180.0f, 90.0f);
  GdipAddPathArc(path, x + w - d, y, d, d, 270.0f, 90.0f);
  GdipAddPathArc(path, x + w - d, y + h - d, d, d, 0.0f, 90.0f);
  GdipAddPathArc(path, x, y + h - d, d, d, 90.0f, 90.0f);
  GdipClosePathFigure(path);
  return path;
}

GpBrush* TabSolidBrush(Gdiplus::ARGB colour) {
  GpSolidFill* b = nullptr;
  return GdipCreateSolidFill(colour, &b) == Gdiplus::Ok ? b : nullptr;
}

// A vertical gradient over the rectangle (the bodies use it with one colour).
GpBrush* TabVerticalBrush(const RECT& r, Gdiplus::ARGB top, Gdiplus::ARGB bottom) {
  // A gradient needs a rectangle with some area, so the height is raised to at least 1 and an
  // empty width yields no brush. Callers therefore test for null.
  const Gdiplus::Rect rect = {r.left, r.top, r.right - r.left, std::max<int>(1, r.bottom - r.top)};
  if (rect.Width <= 0) return nullptr;
  GpLineGradient* b = nullptr;
  return GdipCreateLineBrushFromRectI(&rect, top, bottom, Gdiplus::LinearGradientModeVertical, Gdiplus::WrapModeTile,
                                      &b) == Gdiplus::Ok
             ? b
             : nullptr;
}

void TabDeleteBrush(GpBrush* b) {
  if (b) GdipDeleteBrush(b);
}

// The slanted quadrilateral of a rectangle (a rectangle with square tabs); outline: the three edges
// off the base line.
struct TabQuad {
  POINT p[4];
};

// Points run from one end of the base line round the free edge to the other end. A top strip tab
// of 82 by 20 at the origin gives (0,0), (10,19), (72,19), (82,0); with kBottom the wide side lies
// at the bottom instead.
TabQuad TabSlantedQuad(const tQKTABCTRLSTATE* s, const RECT& r) {
  const int h = r.bottom - r.top;
  int ya = r.top, yb = r.bottom - 1;
  if (s->flags & kBottom) {
    ya = r.bottom;
    yb = r.top;
  }
  const int inset = (s->flags & kSquareTabs) ? 0 : h / 2;
  return TabQuad{{{r.left, ya}, {r.left + inset, yb}, {r.right - inset, yb}, {r.right, ya}}};
}

GpPath* TabQuadPath(const TabQuad& q, bool closed) {
  GpPath* path = nullptr;
  if (GdipCreatePath(Gdiplus::FillModeAlternate, &path) != Gdiplus::Ok) return nullptr;
  // Three segments link the four points and leave the base side open. Closing the figure adds that
  // side, which a fill needs and the outline must not have.
  for (int i = 0; i < 3; ++i) GdipAddPathLineI(path, q.p[i].x, q.p[i].y, q.p[i + 1].x, q.p[i + 1].y);
  if (closed) GdipClosePathFigure(path);
  return path;
}

// The base side gets no outline here, because TabMainPainter draws the base line last and leaves
// it open under the selected tab.
void TabSlantedBody(HDC dc, const tQKTABCTRLSTATE* s, const RECT& r, COLORREF fill, COLORREF outline) {
  const TabQuad q = TabSlantedQuad(s, r);
  GpPath* area = TabQuadPath(q, true);
  GpPath* edges = TabQuadPath(q, false);
  GpBrush* brush = TabVerticalBrush(r, TabArgb(fill), TabArgb(fill));
  {
    TabGfx g(dc, false);
    if (g.get() && area && brush) GdipFillPath(g.get(), brush, area);
  }
  if (edges) TabFillAndOutline(dc, edges, nullptr, TabArgb(outline), false);
  TabDeleteBrush(brush);
  if (area) GdipDeletePath(area);
  if (edges) GdipDeletePath(edges);
}

void TabRoundedBody(HDC dc, float x, float y, float w, float h, float radius, Gdiplus::ARGB fill,
                    Gdiplus::ARGB outline) {
  GpPath* path = TabRoundedPath(x, y, w, h, radius);
  if (!path) return;
  GpBrush* brush = TabSolidBrush(fill);
  TabFillAndOutline(dc, path, brush, outline, true);
  TabDeleteBrush(brush);
  GdipDeletePath(path);
}

// The style flags are tested in a fixed order: segmented wins over button tabs, and anything else
// is slanted. The rounded shapes are one pixel smaller each way because their outline also covers
// the far edge.
void TabBody(HDC dc, const tQKTABCTRLSTATE* s, const TabScheme& k, const RECT& r, bool selected) {
  const float w = (float)(r.right - r.left), h = (float)(r.bottom - r.top);
  if (s->flags & kSegmented)
    TabRoundedBody(dc, (float)r.left, (float)r.top, w - 1, h - 1, 4.0f, selected ? TabArgb(k.c[5]) : 0xFFD0D0D0u,
                   TabArgb(k.c[8]));
  else if (s->flags & kButtonTabs)
    TabRoundedBody(dc, (float)r.left, (float)r.top, w - 1, h - 1, 1.0f, TabArgb(selected ? k.c[13] : k.c[5]),
                   TabArgb(selected ? k.c[13] : k.c[12]));
  else
    TabSlantedBody(dc, s, r, selected ? k.c[0] : k.c[1], k.c[6]);
}

void TabLine(HDC dc, Gdiplus::ARGB colour, float width, float x1, float y1, float x2, float y2, bool antiAlias,
             Gdiplus::LineCap start = Gdiplus::LineCapFlat, Gdiplus::LineCap end = Gdiplus::LineCapFlat) {
  TabGfx g(dc, antiAlias);
  GpPen* pen = nullptr;
  // The graphics object is tested before the pen is created, so this early return leaves no pen
  // behind.
  if (!g.get() || GdipCreatePen1(colour, width, Gdiplus::UnitPixel, &pen) != Gdiplus::Ok) return;
  GdipSetPenStartCap(pen, start);
  GdipSetPenEndCap(pen, end);
  GdipDrawLine(g.get(), pen, x1, y1, x2, y2);
  GdipDeletePen(pen);
}

void TabCloseCross(HDC dc, const tQKTABCTRLSTATE* s, const TabScheme& k, const RECT& r) {
  int x, y, size;
  CloseBox(r, &x, &y, &size);
  // The same half-open test as InCloseBox, so the cross turns red exactly where a hit on the close
  // box is reported.
  const bool over =
      s->lastMouse.x >= x && s->lastMouse.x < x + size && s->lastMouse.y >= y && s->lastMouse.y < y + size;
  const Gdiplus::ARGB colour = over ? 0xC4FF0000u : TabArgb(k.c[4]);
  const float w = 2.0f * Scale(s);
  TabLine(dc, colour, w, (float)(x + 1), (float)(y + 1), (float)(x + size - 1), (float)(y + size - 1), true,
          Gdiplus::LineCapTriangle, Gdiplus::LineCapTriangle);
  TabLine(dc, colour, w, (float)(x + 1), (float)(y + size - 1), (float)(x + size - 1), (float)(y + 1), true,
          Gdiplus::LineCapTriangle, Gdiplus::LineCapTriangle);
}

void TabToggleGlyph(HDC dc, const tQKTABCTRLSTATE* s, const TabScheme& k, const RECT& r) {
  int x, y, size;
  ToggleBox(r, &x, &y, &size);
  const float sc = Scale(s);
  const float wide = 2.0f * sc;
  // The thick top edge ends in a square cap that reaches beyond its end point. At scales above 1
  // it stops one pixel early to stay in line with the thin side.
  const int early = sc > 1.0f ? 1 : 0;
  const Gdiplus::ARGB c = TabArgb(k.c[4]);
  auto edge = [&](float width, int x1, int y1, int x2, int y2) {
    TabLine(dc, c, width, (float)x1, (float)y1, (float)x2, (float)y2, false, Gdiplus::LineCapFlat,
            Gdiplus::LineCapSquare);
  };
  const int s1 = size - 1;
  // With toggleState clear the glyph is a single window: a thick title edge and three thin sides.
  if (!s->toggleState) {
    edge(wide, x, y + 1, x + s1 - early, y + 1);
    edge(sc, x + s1, y + 1, x + s1, y + s1);
    edge(sc, x + s1, y + s1, x, y + s1);
    edge(sc, x, y + s1, x, y + 1);
    return;
  }
  // Two overlapping windows. For size 11, a is 3 and b is 6: the front one spans x to x + 8 and y
  // + 5 to y + 11, the back one starts at x + 3, y + 1 and reaches x + 10, y + 8. Only the visible
  // parts of the back window are drawn.
  const int a = (size - 2) / 3, b = 2 * (size - 2) / 3;
  edge(wide, x + a, y + 1, x + s1 - early, y + 1);
  edge(sc, x + s1, y + 1, x + s1, y + 2 + b);
  edge(wide, x, y + 2 + a, x + 2 + b - early, y + 2 + a);
  edge(sc, x + 2 + b, y + 2 + a, x + 2 + b, y + size);
  edge(sc, x + 2 + b, y + size, x, y + size);
  edge(sc, x, y + size, x, y + 2 + a);
  edge(sc, x + a, y + 2 + a, x + a, y + 1);
  edge(sc, x + 2 + b, y + 2 + b, x + s1, y + 2 + b);
}

void TabFlashOverlay(HDC dc, const tQKTABCTRLSTATE* s, const RECT& r) {
  const double level = s->flashLevel;
  // flashColor holds red in bits 16 to 23, the reverse of a COLORREF, so it is taken apart by hand
  // and not through TabArgb.
  const DWORD red = (s->flashColor >> 16) & 0xFF, green = (s->flashColor >> 8) & 0xFF, blue = s->flashColor & 0xFF;
  // Brightens a channel by a tenth and caps it at 255, so that it cannot spill into the next
  // channel: 200 becomes 220, while 240 would give 264 and becomes 255.
  auto up = [](DWORD v) { return std::min<DWORD>(255, (DWORD)(1.1 * v)); };
  const Gdiplus::ARGB c1 = ((DWORD)(32.0 * level) << 24) | (red << 16) | (green << 8) | blue;
  // The flash level scales the opacity. At level 0.5 the alpha runs from 16 at the base line to 64
  // at the free edge.
  const Gdiplus::ARGB c2 = ((DWORD)(128.0 * level) << 24) | (up(red) << 16) | (up(green) << 8) | up(blue);
  const RECT area = {r.left + 1, r.top, r.right - 1, r.bottom - 1};
  if (area.right <= area.left || area.bottom <= area.top) return;
  const bool bottom = (s->flags & kBottom) != 0;
  // The colours swap for a bottom strip so that the stronger end remains on the side away from the
  // base line.
  GpBrush* brush = TabVerticalBrush(area, bottom ? c2 : c1, bottom ? c1 : c2);
  GpPath* path = TabQuadPath(TabSlantedQuad(s, area), true);
  {
    TabGfx g(dc, false);
    if (g.get() && brush && path) GdipFillPath(g.get(), brush, path);
  }
  TabDeleteBrush(brush);
  if (path) GdipDeletePath(path);
}

// The height of a digit stands for the line height, so the vertical position does not depend on
// what a tab's text contains.
int TabZeroHeight(HFONT font) {
  SIZE z = {};
  QkGetTextExtent(font, u"0", 1, &z);
  return z.cy;
}

// The font of an enabled tab's text.
HFONT TabTextFont(const tQKTABCTRLSTATE* s, const tQKTABCTRLTAB& tab, bool selected) {
  // Bold is used only for the selected tab, and only if the font exists and kNoBold is clear.
  // Otherwise an italic tab falls back to plain italic, then to the regular font.
  if (selected && !(s->flags & kNoBold) && s->fontBold)
    return (tab.italic && s->fontBoldItalic && s->fontItalic) ? s->fontBoldItalic : s->fontBold;
  if (tab.italic && s->fontItalic) return s->fontItalic;
  return s->fontRegular;
}

void TabText(HDC dc, const tQKTABCTRLSTATE* s, const TabScheme& k, int i, bool enabled, int stripTop) {
  const tQKTABCTRLTAB& tab = s->tabs[i];
  const RECT& r = tab.rect;
  const RECT inner = {r.left + 2, r.top + 2, r.right - 2, r.bottom - 2};
  const int innerH = inner.bottom - inner.top;
  // Centres the line in the inner height. For an unslanted tab 22 high and a digit 16 high this is
  // 9 - 8 + 1 = 2 below the strip's top.
  const int y = stripTop + innerH / 2 - TabZeroHeight(s->fontRegular) / 2 + (Slanted(s) ? 0 : 1);
  const bool selected = i == s->selected;
  WCHAR text[300];
  int length;
  // A shownChars of 0 falls through to the full text, without a suffix.
  if ((s->flags & kFitWidth) && tab.shownChars) {
    // FitTexts writes the suffix with a limit of 32 including the terminator, so 255 + 31
    // characters and the final zero fit into the 300 of the buffer.
    length = (int)std::min<DWORD>(tab.shownChars, 255);
    std::memcpy(text, tab.text, sizeof(WCHAR) * (size_t)length);
    const int suffix = lstrlenW(tab.suffix);
    std::memcpy(text + length, tab.suffix, sizeof(WCHAR) * (size_t)suffix);
    length += suffix;
  } else {
    length = lstrlenW(tab.text);
    std::memcpy(text, tab.text, sizeof(WCHAR) * (size_t)length);
  }
  text[length] = 0;
  SetTextColor(dc, k.c[4]);
  // Disabled text relies on the regular font and the centred alignment that TabMainPainter has
  // set. It returns before the check box is drawn.
  if (!enabled) {
    SetTextColor(dc, k.c[11]);
    ExtTextOutW(dc, (inner.left + inner.right) / 2, y, ETO_CLIPPED, &inner, text, (UINT)length, nullptr);
    return;
  }
  SelectObject(dc, TabTextFont(s, tab, selected));
  // The plain selected colour takes precedence over the marked colour; a marked tab shows its own
  // colour otherwise.
  if (selected && (s->flags & kPlainSelected))
    SetTextColor(dc, k.c[10]);
  else if (tab.marked)
    SetTextColor(dc, s->markedTextColor);
  int x;
  UINT align = TA_CENTER;
  if (!s->checkBoxes) {
    // Text starts at the left when there are boxes at the right end, which Layout has widened the
    // tab for.
    if (s->closeButtons || s->toggleButton) {
      x = inner.left + innerH / 2;
      align = TA_LEFT;
    } else {
      x = (inner.left + 1 + inner.right) / 2;
    }
  } else {
    RECT box;
    if (s->flags & kSegmented) {
      box = RECT{inner.left + 2, inner.top + 2, inner.left + innerH - 2, inner.bottom - 2};
      const COLORREF old = SetBkColor(dc, 0xF0BBA5);
      ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &box, nullptr, 0, nullptr);
      SetBkColor(dc, old);
      if (!tab.unchecked) QkDrawStandardUIGlyph(dc, nullptr, &box, 14, 0x80008000u, k.c[4], 0);
    } else {
      // A slanted tab's box starts after the part it shares with its left neighbour. Its inside
      // is the window colour with the check in the text colour: a filled box looked the same
      // checked and unchecked.
      const int shift = CheckBoxShift(s);
      // The selected tab's box has the same size but sits one pixel further right and down.
      // CheckBoxShift is the offset InCheckBox uses too, so drawing and hit testing move together.
      box = selected ? RECT{inner.left + 2 + shift, inner.top + 2, inner.left + innerH + shift, inner.bottom}
                     : RECT{inner.left + 1 + shift, inner.top + 1, inner.left + innerH - 1 + shift, inner.bottom - 1};
      // BF_ADJUST asks for the box to be shrunk to the inside of the edge, so the fill and the
      // check that follow leave the edge visible.
      QkDrawEdge(dc, &box, EDGE_SUNKEN, BF_RECT | BF_ADJUST | 0x10000000u);
      const COLORREF old = SetBkColor(dc, k.c[9]);
      ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &box, nullptr, 0, nullptr);
      SetBkColor(dc, old);
      if (!tab.unchecked) QkDrawStandardUIGlyph(dc, nullptr, &box, 14, 0x80008000u, k.c[4], 0);
    }
    if (Slanted(s)) {
      // Centres the text in what remains right of the box. With inner edges 2 and 80 and an inner
      // height of 16, the middle is (80 + 2 + 16 + 2) / 2 = 50.
      x = (inner.right + inner.left + innerH + 2) / 2;
    } else {
      x = inner.left + innerH + 1;
      align = TA_LEFT;
    }
  }
  const UINT oldAlign = SetTextAlign(dc, align);
  ExtTextOutW(dc, x, y, ETO_CLIPPED, &inner, text, (UINT)length, nullptr);
  // Alignment and font go back to what the painter set, because the next tab's text starts from
  // them.
  SetTextAlign(dc, oldAlign);
  SelectObject(dc, s->fontRegular);
}

// Uses the first and last tab, so there must be at least one. Layout leaves one slant at each end:
// with slant 12 and height 22 the left dot is 7 wide from 0 to 7, and a line joins it to the tab
// at 12.
void TabEndDot(HDC dc, const tQKTABCTRLSTATE* s, const TabScheme& k, bool left) {
  const bool seg = (s->flags & kSegmented) != 0;
  const int d = seg ? s->tabHeight / 5 : s->tabHeight / 3;
  const RECT& first = s->tabs[0].rect;
  const RECT& last = s->tabs[s->count - 1].rect;
  const int x = left ? first.left - s->slant + (seg ? 4 : 0) : last.right + s->slant - d;
  const int y = s->tabHeight / 2 - d / 2;
  const Gdiplus::ARGB fill = TabArgb(seg ? k.c[2] : k.c[5]);
  const Gdiplus::ARGB outline = seg ? 0xFF000000u : TabArgb(k.c[4]);
  {
    TabGfx g(dc, true);
    GpBrush* brush = TabSolidBrush(fill);
    GpPen* pen = nullptr;
    if (g.get() && brush) GdipFillEllipseI(g.get(), brush, x, y, d, d);
    if (g.get() && GdipCreatePen1(outline, 1.0f, Gdiplus::UnitPixel, &pen) == Gdiplus::Ok) {
      GdipDrawEllipseI(g.get(), pen, x, y, d, d);
      GdipDeletePen(pen);
    }
    TabDeleteBrush(brush);
  }
  if (left)
    TabLine(dc, outline, 1.0f, (float)(x + d), (float)(s->tabHeight / 2), (float)first.left,
            (float)((first.top + first.bottom) / 2), true);
  else
    TabLine(dc, outline, 1.0f, (float)last.right, (float)((last.top + last.bottom) / 2), (float)x,
            (float)(s->tabHeight / 2), true);
}

void TabScrollArrows(HWND hwnd, HDC dc, const tQKTABCTRLSTATE* s, const TabScheme& k) {
  const bool enabled = IsWindowEnabled(hwnd) != FALSE;
  for (int side = 0; side < 2; ++side) {
    // Works on a copy, since drawing the edge may shrink the rectangle and the stored one still
    // serves as the arrow's position.
    RECT r = side ? s->rightArrowRect : s->leftArrowRect;
    UINT state = 0;
    // An arrow looks inactive when the window is disabled or when nothing is hidden on its side,
    // as recorded by TabSetArrowEnables.
    if (!enabled || !(s->scrollFlags & (side ? kRightEnabled : kLeftEnabled))) state |= DFCS_INACTIVE;
    const bool pressed = (s->scrollFlags & (side ? kRightPressed : kLeftPressed)) != 0;
    if (pressed) state |= DFCS_PUSHED;
    if (k.ui) {
      QkDrawEdge(dc, &r, pressed ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT | BF_ADJUST | 0x10000000u);
      const COLORREF old = SetBkColor(dc, k.c[1]);
      ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &r, nullptr, 0, nullptr);
      SetBkColor(dc, old);
      QkDrawStandardUIGlyph(dc, nullptr, &r, side ? -3 : -4, state | 0x80008000u, k.c[4], 0);
    } else {
      DrawFrameControl(dc, &r, DFC_SCROLL, (side ? DFCS_SCROLLRIGHT : DFCS_SCROLLLEFT) | state);
    }
  }
}

// Bridges the gap that Layout leaves between unslanted neighbours, at mid height. It reads tab i +
// 1, so the last tab must not be passed.
void TabConnector(HDC dc, const tQKTABCTRLSTATE* s, const TabScheme& k, int i) {
  const RECT& a = s->tabs[i].rect;
  const RECT& b = s->tabs[i + 1].rect;
  const Gdiplus::ARGB colour = (s->flags & kSegmented) ? 0xFF000000u : TabArgb(k.c[4]);
  TabLine(dc, colour, 1.0f, (float)a.right, (float)((a.top + a.bottom) / 2), (float)(b.left - 1),
          (float)((b.top + b.bottom) / 2), true);
}

// Paints in layers from back to front: background, arrows, unselected tabs, selected tab, fades,
// base line. Slanted neighbours overlap, so the selected one has to come after the others to show
// its whole outline.
void TabMainPainter(HWND hwnd, HDC dc, tQKTABCTRLSTATE* s, const RECT& c) {
  qk::StartGdiplus();  // the shapes are GDI+ paths, whether or not the host started it
  const TabScheme k = MakeTabScheme(s);
  const bool slanted = Slanted(s);
  const bool enabled = IsWindowEnabled(hwnd) != FALSE;
  const int stripTop = (s->flags & kBottom) ? c.bottom - s->tabHeight : c.top;
  // 1-2. Background, the segmented container.
  COLORREF oldBk = SetBkColor(dc, slanted ? k.c[2] : k.c[0]);
  // An opaque text call with no characters fills the rectangle with the background colour, which
  // is why that colour is set before and restored after.
  ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &c, nullptr, 0, nullptr);
  SetBkColor(dc, oldBk);
  if (s->flags & kSegmented)
    TabRoundedBody(dc, (float)(c.left + 2), (float)c.top, (float)(c.right - c.left - 2), (float)(c.bottom - c.top - 1),
                   4.0f, TabArgb(k.c[2]), TabArgb(k.c[8]));
  // 3. Arrows.
  const bool arrows = (s->scrollFlags & kArrowsShown) != 0;
  int clipRight = c.right;
  if (arrows) {
    // The arrows are drawn before the clip region is set, as that region ends at the left arrow
    // and would cut them off.
    TabScrollArrows(hwnd, dc, s, k);
    clipRight = s->leftArrowRect.left;
  }
  // 4. Clip, text modes, font.
  HRGN clip = CreateRectRgn(c.left, c.top, clipRight, c.bottom);
  SelectClipRgn(dc, clip);
  SetBkMode(dc, TRANSPARENT);
  SetTextAlign(dc, TA_CENTER);
  HGDIOBJ oldFont = SelectObject(dc, s->fontRegular);
  const int n = (int)s->count;
  // 5. Left end dot.
  if (!slanted && n > 0 && s->tabs[0].rect.left > 0) TabEndDot(dc, s, k, true);
  // 6. The tabs but the selected one.
  for (int i = 0; i < n; ++i) {
    const tQKTABCTRLTAB& tab = s->tabs[i];
    if (tab.rect.left > clipRight || tab.rect.right < c.left) continue;
    // Drawn before the selected tab is skipped, so the line to the right of the selected tab
    // appears too.
    if (!slanted && i < n - 1) TabConnector(dc, s, k, i);
    if (i == s->selected) continue;
    TabBody(dc, s, k, tab.rect, false);
    // The flash lies over the body but under the text, which stays readable.
    if (i == s->flashIndex) TabFlashOverlay(dc, s, tab.rect);
    TabText(dc, s, k, i, enabled, stripTop);
    // Unselected tabs show their boxes only while hot; the selected tab shows them all the time.
    if (tab.hot) {
      if (s->closeButtons) TabCloseCross(dc, s, k, tab.rect);
      if (s->toggleButton) TabToggleGlyph(dc, s, k, tab.rect);
    }
  }
  // 7. Right end dot.
  if (!slanted && n > 0 && s->tabs[n - 1].rect.left < clipRight) TabEndDot(dc, s, k, false);
  // 8. The selected tab on top.
  if (ValidTab(s, s->selected)) {
    const RECT& r = s->tabs[s->selected].rect;
    TabBody(dc, s, k, r, true);
    if (s->closeButtons) TabCloseCross(dc, s, k, r);
    if (s->toggleButton) TabToggleGlyph(dc, s, k, r);
    if (s->selected == s->flashIndex) TabFlashOverlay(dc, s, r);
    TabText(dc, s, k, s->selected, enabled, stripTop);
  }
  // 9. Fades at cut-off ends.
  if (n > 0) {
    // A fade appears only once an end tab has left its resting place. Button tabs rest one slant
    // in from the left, so with slant 12 a first tab at 12 gets no fade and one at 11 does.
    const int d = (s->flags & kButtonTabs) ? s->slant : (s->flags & kSegmented) ? s->slant / 2 : 0;
    const COLORREF fade = (s->flags & kButtonTabs) ? k.c[0] : k.c[2];
    if (s->tabs[0].rect.left < c.left + d) Fade(dc, RECT{0, c.top, s->tabHeight, c.top + s->tabHeight}, fade, true);
    if (s->tabs[n - 1].rect.right > clipRight - d)
      Fade(dc, RECT{clipRight - s->tabHeight, c.top, clipRight, c.top + s->tabHeight}, fade, false);
  }
  // 10. Font back, region gone.
  SelectObject(dc, oldFont);
  // Selecting a clip region copies it, so the clipping outlives this handle and still keeps the
  // base line off the arrows until it is reset at the end.
  DeleteObject(clip);
  // 11. The base line, open under the selected tab.
  if (slanted) {
    const int y = (s->flags & kBottom) ? c.bottom - 1 : c.top;
    // The fill calls below carry no colour of their own, so the line colour is set as the
    // background colour first.
    SetBkColor(dc, k.c[6]);
    if (ValidTab(s, s->selected)) {
      const RECT& r = s->tabs[s->selected].rect;
      // Two pieces leave a gap the width of the selected tab: in a client area 400 wide with that
      // tab at 69 to 151, the line covers 0 to 69 and 151 to 400.
      QkDraw_FillSolidRect(dc, c.left, y, r.left - c.left, 1);
      QkDraw_FillSolidRect(dc, r.right, y, c.right - r.right, 1);
    } else {
      QkDraw_FillSolidRect(dc, c.left, y, c.right - c.left, 1);
    }
  }
  // 12.
  SelectClipRgn(dc, nullptr);
}

// Needs a non-null theme, which TabPaintInto checks. Each theme function and handle is tested
// before use, so a missing one just omits that part.
void TabThemedPainter(HWND hwnd, HDC dc, tQKTABCTRLSTATE* s, const RECT& c, tXPTHEME* theme) {
  const bool enabled = IsWindowEnabled(hwnd) != FALSE;
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  COLORREF oldBk = SetBkColor(dc, face);
  ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &c, nullptr, 0, nullptr);
  SetBkColor(dc, oldBk);
  const bool arrows = (s->scrollFlags & kArrowsShown) != 0;
  int clipRight = c.right;
  HRGN clip = nullptr;
  if (arrows) {
    HTHEME sb = theme->hTheme[QKXPTHEME_SCROLLBAR];
    for (int side = 0; side < 2; ++side) {
      RECT r = side ? s->rightArrowRect : s->leftArrowRect;
      --r.right;
      --r.bottom;
      const bool on = enabled && (s->scrollFlags & (side ? kRightEnabled : kLeftEnabled));
      const bool pressed = (s->scrollFlags & (side ? kRightPressed : kLeftPressed)) != 0;
      // States of the scroll bar's arrow button: normal, pressed and disabled are 9, 11 and 12 for
      // left, 13, 15 and 16 for right. Disabled wins over pressed.
      const int state = side ? (!on ? 16 : pressed ? 15 : 13) : (!on ? 12 : pressed ? 11 : 9);
      if (sb && theme->DrawThemeBackground) theme->DrawThemeBackground(sb, dc, SBP_ARROWBTN, state, &r, nullptr);
    }
    // The tabs stop half a tab height short of the left arrow. Without arrows no region is made,
    // and clip stays null for the test at the end.
    clipRight = s->leftArrowRect.left - s->tabHeight / 2;
    clip = CreateRectRgn(c.left, c.top, clipRight, c.bottom);
    SelectClipRgn(dc, clip);
  }
  SetBkMode(dc, TRANSPARENT);
  SetTextAlign(dc, TA_CENTER);
  HGDIOBJ oldFont = SelectObject(dc, s->fontRegular);
  HTHEME button = theme->hTheme[QKXPTHEME_BUTTON];
  const int n = (int)s->count;
  bool rightFaded = false;
  for (int i = 0; i < n; ++i) {
    const tQKTABCTRLTAB& tab = s->tabs[i];
    const RECT& r = tab.rect;
    const bool selected = i == s->selected;
    SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
    // Each tab draws the joint on its left. The image depends on which neighbour is selected: 0 or
    // 2 opens the row, 4 leads into the selected tab, 5 follows it, and 6 lies between two
    // unselected ones.
    int image = 6;
    if (i == 0)
      image = selected ? 2 : 0;
    else if (selected)
      image = 4;
    else if (i - 1 == s->selected)
      image = 5;
    if (s->transitions)
      ImageList_Draw(s->transitions, image, dc, r.left - s->slant, r.top, ILD_TRANSPARENT);
    else
      DrawTransitionDots(dc, image, r.left - s->slant, s->slant, s->tabHeight);
    // Starts as the whole tab, so the text still has a valid area if the theme cannot give a
    // content rectangle.
    RECT q = r;
    if (button && theme->DrawThemeBackground)
      theme->DrawThemeBackground(button, dc, BP_PUSHBUTTON, selected ? PBS_HOT : PBS_NORMAL, &r, nullptr);
    if (button && theme->GetThemeBackgroundContentRect)
      theme->GetThemeBackgroundContentRect(button, dc, BP_PUSHBUTTON, selected ? PBS_HOT : PBS_NORMAL, &r, &q);
    const int length = lstrlenW(tab.text);
    const int mid = (r.left + r.right) / 2;
    if (!enabled) {
      SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
      ExtTextOutW(dc, mid, q.top, ETO_CLIPPED, &q, tab.text, (UINT)length, nullptr);
    } else {
      SelectObject(dc, TabTextFont(s, tab, selected));
      if (selected && (s->flags & kPlainSelected))
        SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
      else if (tab.marked)
        SetTextColor(dc, s->markedTextColor);
      if (s->checkBoxes) {
        const int qh = q.bottom - q.top;
        // The box is a square taken from the content height, one pixel in on each side: a content
        // 16 high gives a box 14 wide. The text then starts 2 pixels after it.
        const RECT box = {q.left + 1, q.top + 1, q.left + qh - 1, q.bottom - 1};
        if (button && theme->DrawThemeBackground)
          theme->DrawThemeBackground(button, dc, BP_CHECKBOX, tab.unchecked ? CBS_UNCHECKEDNORMAL : CBS_CHECKEDNORMAL,
                                     &box, nullptr);
        const UINT oldAlign = SetTextAlign(dc, TA_LEFT);
        ExtTextOutW(dc, box.right + 2, q.top, ETO_CLIPPED, &q, tab.text, (UINT)length, nullptr);
        SetTextAlign(dc, oldAlign);
      } else {
        ExtTextOutW(dc, mid, q.top, ETO_CLIPPED, &q, tab.text, (UINT)length, nullptr);
      }
      // The next tab may be measured or drawn in the regular font, so it is put back after each
      // enabled tab.
      SelectObject(dc, s->fontRegular);
    }
    // The last tab has no right neighbour to draw the joint after it, so it closes the row itself,
    // with image 3 if selected and 1 if not.
    if (i == n - 1) {
      const int closing = selected ? 3 : 1;
      if (s->transitions)
        ImageList_Draw(s->transitions, closing, dc, r.right, r.top, ILD_TRANSPARENT);
      else
        DrawTransitionDots(dc, closing, r.right, s->slant, s->tabHeight);
    }
    const int half = s->tabHeight / 2;
    // Fades the left end when a tab edge lies within half a height of it. At height 22 and scale 1
    // the limit is 11 while an unscrolled first tab starts at 12, so a row at rest is not faded.
    if (r.left <= half && r.left >= -half) Fade(dc, RECT{0, r.top, s->tabHeight, r.top + s->tabHeight}, face, true);
    const int reach = r.right + (selected ? s->slant : 0);
    // The flag allows one right fade per paint, as two neighbouring edges can both lie within half
    // a height of the clip edge and would darken the same spot twice.
    if (!rightFaded && reach >= clipRight - half && reach <= clipRight + half) {
      rightFaded = true;
      // The fade is cut to the part of the tab left of the clip edge. If nothing remains, the
      // width is not positive and Fade returns at once.
      const int w = std::min(s->tabHeight, clipRight - r.left);
      Fade(dc, RECT{clipRight - w, r.top, clipRight, r.top + s->tabHeight}, face, false);
    }
  }
  SelectObject(dc, oldFont);
  if (clip) {
    SelectClipRgn(dc, nullptr);
    DeleteObject(clip);
  }
}

void TabPaintInto(HWND hwnd, HDC dc, tQKTABCTRLSTATE* s, const RECT& c) {
  tXPTHEME* theme = ActiveTheme(s);
  // The themed painter handles only button tabs; the other styles go to the main painter even when
  // a theme is active.
  if (theme && (s->flags & kButtonTabs))
    TabThemedPainter(hwnd, dc, s, c, theme);
  else
    TabMainPainter(hwnd, dc, s, c);
}

}  // namespace

// A fade over f in the colour, opaque on the left or on the right side.
void Fade(HDC dc, const RECT& f, COLORREF colour, bool leftOpaque) {
  const int w = f.right - f.left, h = f.bottom - f.top;
  if (w <= 0 || h <= 0) return;
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = w;
  // One row of pixels is enough, because the colour changes only from left to right and AlphaBlend
  // stretches the row to the full height.
  bi.bmiHeader.biHeight = 1;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!dib) return;
  HDC mem = CreateCompatibleDC(dc);
  if (!mem) {
    DeleteObject(dib);
    return;
  }
  DWORD* px = static_cast<DWORD*>(bits);
  for (int j = 0; j < w; ++j) {
    // For a width of 4 the alpha runs 255, 191, 127, 63 when the left side is opaque, and 0, 63,
    // 127, 191 when the right side is.
    const DWORD a = leftOpaque ? 255u * (DWORD)(w - j) / (DWORD)w : 255u * (DWORD)j / (DWORD)w;
    // AC_SRC_ALPHA expects colours already multiplied by their alpha. A channel of 200 at alpha
    // 127 is stored as 99.
    px[j] = (a << 24) | ((GetRValue(colour) * a / 255) << 16) | ((GetGValue(colour) * a / 255) << 8) |
            (GetBValue(colour) * a / 255);
  }
  HGDIOBJ old = SelectObject(mem, dib);
  const BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  AlphaBlend(dc, f.left, f.top, w, h, mem, 0, 0, w, 1, blend);
  // The bitmap must be out of the memory DC before it can be deleted.
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(dib);
}

// Draws through a memory bitmap if kDoubleBuffer is set. If the DC or the bitmap cannot be
// created, it paints straight to the window, so the control still appears.
void Paint(HWND hwnd, tQKTABCTRLSTATE* s) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (!dc) return;
  RECT c;
  GetClientRect(hwnd, &c);
  HDC mem = nullptr;
  HBITMAP bits = nullptr;
  if (s->flags & kDoubleBuffer) {
    mem = CreateCompatibleDC(dc);
    bits = mem ? CreateCompatibleBitmap(dc, c.right, c.bottom) : nullptr;
  }
  if (mem && bits) {
    HGDIOBJ old = SelectObject(mem, bits);
    TabPaintInto(hwnd, mem, s, c);
    BitBlt(dc, 0, 0, c.right, c.bottom, mem, 0, 0, SRCCOPY);
    SelectObject(mem, old);
  } else {
    TabPaintInto(hwnd, dc, s, c);
  }
  if (bits) DeleteObject(bits);
  if (mem) DeleteDC(mem);
  // The focus goes onto the window DC after the copy, since the copy would overwrite it, and
  // before EndPaint releases that DC.
  DrawFocus(hwnd, s, dc);
  EndPaint(hwnd, &ps);
}

}  // namespace qktab
