// Transition images of the tab strip, the transition ramp and the tab control's flash.
#include <cmath>

#include "ui/editors/qktabctrl_internal.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

// ---- the ramp ----------------------------------------------------------------------------------------

QK_API void QkTransition_Init(tQKTRANSITION* ramp) {
  // Leaves the ramp finished at value 1: position and duration are both 0, so QkTransition_IsDone
  // answers TRUE in either direction.
  if (!ramp) return;
  ramp->value = 1.0f;
  ramp->duration = 0.0f;
  ramp->invDuration = 0.0f;
  ramp->position = 0.0f;
}

// Goes back to the start and caches 1 / seconds for QkTransition_Advance. A zero, negative or NaN
// time gives duration and inverse 0, which avoids the division.
QK_API void QkTransition_SetDuration(tQKTRANSITION* ramp, float seconds) {
  if (!ramp) return;
  ramp->position = 0.0f;
  if (seconds > 0.0f) {
    ramp->duration = seconds;
    ramp->invDuration = 1.0f / seconds;
  } else {
    ramp->duration = 0.0f;
    ramp->invDuration = 0.0f;
  }
}

// Moves the position by one step and derives value from it. With a duration of 0.25 s, 0.016 s
// from the start gives value 0.064.
QK_API void QkTransition_Advance(tQKTRANSITION* ramp, float seconds) {
  if (!ramp) return;
  float p = ramp->reverse ? ramp->position - seconds : ramp->position + seconds;
  if (!(p > 0.0f)) p = 0.0f;  // also a NaN step
  // The clamps land exactly on 0 or on duration, which QkTransition_IsDone needs, as it compares
  // for equality.
  if (p > ramp->duration) p = ramp->duration;
  ramp->position = p;
  float v = p * ramp->invDuration;
  if (v < 0.0f) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  ramp->value = v;
}

QK_API void QkTransition_Rewind(tQKTRANSITION* ramp) {
  if (!ramp) return;
  ramp->position = 0.0f;
  ramp->value = 0.0f;
}

QK_API void QkTransition_SetToEnd(tQKTRANSITION* ramp) {
  if (!ramp) return;
  ramp->position = ramp->duration;
  ramp->value = 1.0f;
}

QK_API void QkTransition_ToggleDirection(tQKTRANSITION* ramp) {
  if (ramp) ramp->reverse = !ramp->reverse;
}

QK_API BOOL QkTransition_GetDirection(const tQKTRANSITION* ramp) { return ramp ? ramp->reverse : FALSE; }

QK_API void QkTransition_SetDirection(tQKTRANSITION* ramp, BOOL reverse) {
  if (ramp) ramp->reverse = reverse;
}

// A reversed ramp is done at position 0, a forward one at duration. Toggling at an end makes a
// ramp with a nonzero duration unfinished again, which the flash relies on.
QK_API BOOL QkTransition_IsDone(const tQKTRANSITION* ramp) {
  if (!ramp) return TRUE;
  return ramp->reverse ? ramp->position == 0.0f : ramp->position == ramp->duration;
}

// The angle is formed in single precision, sine and cosine are taken in double precision and
// rounded to single, and the easing finished in single precision, so that both ends are exact
// (the flash counts a pulse when the curve is back at 0).
QK_API float QkTransition_GetCurve(const tQKTRANSITION* ramp, int kind) {
  if (!ramp) return 0.0f;
  const float v = ramp->value;
  switch (kind) {
    case QKTRANSITION_EASEIN:
    case QKTRANSITION_EASEOUT: {
      const float angle = v * 1.570796f;
      // Reversing swaps the two forms so that an ease-in starts slowly both ways: going down from
      // value 1 it needs the curve that is flat there, the sine. At value 0.5 the sine form gives
      // about 0.707, the other about 0.293.
      const bool sine = (kind == QKTRANSITION_EASEOUT) != (ramp->reverse != 0);
      if (sine) return (float)std::sin((double)angle);
      return 1.0f - (float)std::cos((double)angle);
    }
    case QKTRANSITION_EASEINOUT: {
      const float angle = v * 3.141593f - 1.570796f;
      return (float)std::sin((double)angle) * 0.5f + 0.5f;
    }
    default: return v;
  }
}

namespace qktab {

namespace {

// Background of each image cell. ImageList_AddMasked makes pixels of this colour transparent and
// the flood fill in TrTornEnd spreads over it, so no picture should draw with it.
constexpr COLORREF kTrMaskColour = RGB(255, 0, 255);

bool TrDotDrawing(DWORD flags) {
  if (!(flags & (QKTRF_SEGMENTED | QKTRF_BUTTONTABS)) || (flags & QKTRF_UICOLORS)) return false;
  const tXPTHEME* rec = XPTheme_GetDefault();
  return rec && rec->active && rec->hTheme[QKXPTHEME_BUTTON];
}

COLORREF TrColour(DWORD flags, int sysIndex, int uiIndex) {
  return (flags & QKTRF_UICOLORS) ? QkGetUIColor(uiIndex) : GetSysColor(sysIndex);
}

// The weights must add up to 4. With 3 and 1, channels 240 and 160 give (720 + 160) / 4 = 220.
COLORREF TrMix(COLORREF a, int wa, COLORREF b, int wb) {
  return RGB((GetRValue(a) * wa + GetRValue(b) * wb) / 4, (GetGValue(a) * wa + GetGValue(b) * wb) / 4,
             (GetBValue(a) * wa + GetBValue(b) * wb) / 4);
}

void TrFillCell(HDC dc, int x, int w, int h, COLORREF colour) {
  SetBkColor(dc, colour);
  QkDraw_FillSolidRect(dc, x, 0, w, h);
}

// ---- slanted family ----

struct TrSlantColours {
  COLORREF outline, unselected, selected;
};

// Fills the quad without a border, then draws the outline over it, so the fill cannot cover the
// line. The stock DC pen and brush need no deleting; the old objects are put back.
void TrSlantPiece(HDC dc, const POINT (&quad)[4], const POINT (&line)[4], COLORREF fill, COLORREF outline) {
  SetDCBrushColor(dc, fill);
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(DC_BRUSH));
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
  Polygon(dc, quad, 4);
  SetDCPenColor(dc, outline);
  SelectObject(dc, GetStockObject(DC_PEN));
  Polyline(dc, line, 4);
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
}

// The edge falls from the cell's top left to hh pixels right at the bottom; the outline follows it
// and then the last row. For h = 20 and w = 13 the slant takes 10 columns and leaves 3 flat ones.
void TrSlantLeftEdge(HDC dc, int x, int w, int h, bool mirrored, COLORREF fill, COLORREF outline) {
  const int hh = h / 2;
  if (!mirrored) {
    const POINT quad[4] = {{x, 0}, {x + hh, h}, {x + w, h}, {x + w, 0}};
    const POINT line[4] = {{x, 0}, {x + hh, h}, {x + hh, h - 1}, {x + w, h - 1}};
    TrSlantPiece(dc, quad, line, fill, outline);
  } else {
    const POINT quad[4] = {{x, h}, {x + hh, 0}, {x + w, 0}, {x + w, h}};
    const POINT line[4] = {{x, h - 1}, {x + 1, h - 1}, {x + hh, 0}, {x + w, 0}};
    TrSlantPiece(dc, quad, line, fill, outline);
  }
}

// Polyline leaves out its last point, so the unmirrored line ends at x - 1 to have column x drawn.
void TrSlantRightEdge(HDC dc, int x, int w, int h, bool mirrored, COLORREF fill, COLORREF outline) {
  const int hh = h / 2;
  if (!mirrored) {
    const POINT quad[4] = {{x, 0}, {x, h}, {x + w - hh, h}, {x + w, 0}};
    const POINT line[4] = {{x + w, 0}, {x + w - hh, h}, {x + w - hh, h - 1}, {x - 1, h - 1}};
    TrSlantPiece(dc, quad, line, fill, outline);
  } else {
    const POINT quad[4] = {{x, 0}, {x + w - hh, 0}, {x + w, h}, {x, h}};
    const POINT line[4] = {{x, 0}, {x + w - hh, 0}, {x + w - 1, h - 1}, {x + w, h - 1}};
    TrSlantPiece(dc, quad, line, fill, outline);
  }
}

void TrSlantImage(HDC dc, int index, int x, int w, int h, DWORD flags, const TrSlantColours& c) {
  const bool m = (flags & QKTRF_BOTTOM) != 0;
  // In the joints 4 and 5 the selected tab's edge is drawn second, because the two quads overlap
  // and the later one lies on top.
  switch (index) {
    case 0: TrSlantLeftEdge(dc, x, w, h, m, c.unselected, c.outline); break;
    case 1: TrSlantRightEdge(dc, x, w, h, m, c.unselected, c.outline); break;
    case 2: TrSlantLeftEdge(dc, x, w, h, m, c.selected, c.outline); break;
    case 3: TrSlantRightEdge(dc, x, w, h, m, c.selected, c.outline); break;
    case 4:
      TrSlantRightEdge(dc, x, w, h, m, c.unselected, c.outline);
      TrSlantLeftEdge(dc, x, w, h, m, c.selected, c.outline);
      break;
    case 5:
      TrSlantLeftEdge(dc, x, w, h, m, c.unselected, c.outline);
      TrSlantRightEdge(dc, x, w, h, m, c.selected, c.outline);
      break;
    case 6:
      TrSlantLeftEdge(dc, x, w, h, m, c.unselected, c.outline);
      TrSlantRightEdge(dc, x, w, h, m, c.unselected, c.outline);
      break;
    default: break;  // 7-10: the mask colour only
  }
}

// ---- rounded family ----

void TrHLine(HDC dc, int x0, int x1, int y) {
  MoveToEx(dc, x0, y, nullptr);
  LineTo(dc, x1, y);
}

// The end dot (at the cell's left or right) and the centre line, in the current pen and brush.
void TrDotAndLine(HDC dc, int index, int x, int w, int h) {
  // d is made odd so that the dot is centred on row h / 2. For h = 20, d = 7, q = 6 and top = 7:
  // the dot takes rows 7 to 13, and the line of a left dot starts at column 6, the dot's last.
  const int d = (h / 3) | 1, q = h / 3, top = h / 2 - d / 2;
  switch (index) {
    case 0:
    case 2:
      Ellipse(dc, x, top, x + d, top + d);
      TrHLine(dc, x + q, x + w, h / 2);
      break;
    case 1:
    case 3:
      Ellipse(dc, x + w - d, top, x + w, top + d);
      TrHLine(dc, x, x + w - q, h / 2);
      break;
    default: TrHLine(dc, x, x + w, h / 2); break;
  }
}

struct TrRoundColours {
  COLORREF window, frame, face, highlight, shadow;
};

void TrStroke(HDC dc, int x, int y0, int y1, COLORREF colour) {
  if (y1 <= y0) return;
  SetBkColor(dc, colour);
  QkDraw_FillSolidRect(dc, x, y0, 1, y1 - y0);
}

// The rounded end of a button tab in three one-pixel columns starting at x0: its left end (the tab
// lies to the right) or its right end (mirrored).
void TrRoundedEnd(HDC dc, int x0, int h, bool leftEnd, const TrRoundColours& c) {
  const int col[3] = {leftEnd ? x0 : x0 + 2, x0 + 1, leftEnd ? x0 + 2 : x0};  // outermost first
  // For h = 20 the frame takes rows 2 to 17 of the outer column, 1 and 18 of the middle one and 0
  // and 19 of the inner one, which rounds the corners. The highlight ends at row 9.
  TrStroke(dc, col[0], 2, h - 2, c.frame);
  TrStroke(dc, col[1], 1, 2, c.frame);
  TrStroke(dc, col[1], h - 2, h - 1, c.frame);
  TrStroke(dc, col[1], 2, h / 2, c.highlight);
  TrStroke(dc, col[1], h / 2, h - 2, c.shadow);
  TrStroke(dc, col[2], 0, 1, c.frame);
  TrStroke(dc, col[2], h - 1, h, c.frame);
  TrStroke(dc, col[2], 1, h / 2, c.highlight);
  TrStroke(dc, col[2], h / 2, h - 2, c.face);
  TrStroke(dc, col[2], h - 2, h - 1, c.shadow);
}

void TrTornEnd(HDC dc, int index, int x, int w, int h, const TrRoundColours& c) {
  const bool leftEnd = index == 7 || index == 9;  // the tab lies right of the tear
  const int mid = x + w / 2;
  const int ys[5] = {0, h / 5, 2 * h / 5, 2 * h / 3, h - 2};
  POINT zig[5];
  for (int i = 0; i < 5; ++i) {
    const int off = (i & 1) ? 4 : 2;
    zig[i] = POINT{leftEnd ? mid - off : mid + off, ys[i]};
  }
  const int edge = leftEnd ? x + w : x;
  SetDCPenColor(dc, c.highlight);
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(DC_PEN));
  TrHLine(dc, zig[0].x, edge, 0);
  SetDCPenColor(dc, c.shadow);
  TrHLine(dc, zig[4].x, edge, h - 2);
  SetDCPenColor(dc, c.frame);
  Polyline(dc, zig, 5);
  TrHLine(dc, zig[4].x, edge, h - 1);
  SelectObject(dc, oldPen);
  // The tab's side of the tear in the pattern.
  const int saved = SaveDC(dc);
  // Keeps the fill inside this cell and off the top line and the two bottom lines. RestoreDC takes
  // the clip back.
  IntersectClipRect(dc, x, 1, leftEnd ? x + w : x + w - 2, h - 2);
  HGDIOBJ oldBrush = SelectObject(dc, QkGetUIBrush(index <= 8 ? 10003 : 10001));
  SetTextColor(dc, c.face);
  SetBkColor(dc, c.highlight);
  // Starts on the tab's side and spreads over connected mask-coloured pixels, so the zigzag must
  // already be drawn to stop it. A monochrome pattern brush paints with the text and background
  // colours set above.
  ExtFloodFill(dc, leftEnd ? x + w - 3 : x + 3, 3, kTrMaskColour, FLOODFILLSURFACE);
  SelectObject(dc, oldBrush);
  RestoreDC(dc, saved);
}

void TrRoundedImage(HDC dc, int index, int x, int w, int h, DWORD flags) {
  const TrRoundColours c = {TrColour(flags, COLOR_WINDOW, 5), TrColour(flags, COLOR_WINDOWFRAME, 6),
                            TrColour(flags, COLOR_BTNFACE, 15), TrColour(flags, COLOR_BTNHIGHLIGHT, 20),
                            TrColour(flags, COLOR_BTNSHADOW, 16)};
  // Images 7 to 10 end here, so index >= 4 further down means the joints 4 to 6, which look alike
  // in this family.
  if (index >= 7) {
    TrTornEnd(dc, index, x, w, h, c);
    return;
  }
  SetDCPenColor(dc, c.frame);
  SetDCBrushColor(dc, c.window);
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(DC_PEN));
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(DC_BRUSH));
  TrDotAndLine(dc, index, x, w, h);
  SelectObject(dc, oldBrush);
  SelectObject(dc, oldPen);
  // Two ends of three columns each need six.
  if (w < 6) return;
  // The ends of the neighbouring tabs: the first tab's left end right of a left dot, the last
  // tab's right end left of a right dot, both ends at a joint.
  if (index == 0 || index == 2 || index >= 4) TrRoundedEnd(dc, x + w - 3, h, true, c);
  if (index == 1 || index == 3 || index >= 4) TrRoundedEnd(dc, x, h, false, c);
}

}  // namespace

void DrawTransitionDots(HDC dc, int index, int x, int w, int h) {
  SetDCPenColor(dc, GetSysColor(COLOR_WINDOWFRAME));
  SetDCBrushColor(dc, GetSysColor(COLOR_WINDOW));
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(DC_PEN));
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(DC_BRUSH));
  TrDotAndLine(dc, index, x, w, h);
  SelectObject(dc, oldBrush);
  SelectObject(dc, oldPen);
}

DWORD TransitionFlags(const tQKTABCTRLSTATE* s) {
  DWORD f = 0;
  if (s->flags & kBottom) f |= QKTRF_BOTTOM;
  if (s->flags & kSegmented) f |= QKTRF_SEGMENTED;
  if (s->flags & kButtonTabs) f |= QKTRF_BUTTONTABS;
  if (s->flags & kUiColors) f |= QKTRF_UICOLORS;
  if (s->flags & kSquareTabs) f |= QKTRF_SQUARETABS;
  if (s->flags & kFitWidth) f |= QKTRF_FITWIDTH;
  return f;
}

// A failed build keeps the strip's metrics (the export reports (0, 0) then, which would leave the
// control without a strip).
void RebuildTransitions(HWND, tQKTABCTRLSTATE* s) {
  const DWORD flags = TransitionFlags(s);
  if (s->transitions) ImageList_Destroy(s->transitions);
  // Cleared before the early returns below, so the state does not keep a pointer to the destroyed
  // list.
  s->transitions = nullptr;
  if (!(s->flags & (kSegmented | kButtonTabs)) || !ActiveTheme(s)) return;
  SIZE size = {s->slant, s->tabHeight};
  HIMAGELIST list = TabControl_GenerateTransitions(&size, flags);
  if (!list) return;
  s->transitions = list;
  // The strip takes over the images' cell size. size is a local copy, so the zeros of a failed
  // call do not reach the state.
  s->slant = size.cx;
  s->tabHeight = size.cy;
}

void StartFlash(HWND hwnd, tQKTABCTRLSTATE* s, int index, COLORREF colour) {
  s->flashIndex = index;
  // COLORREF has red in its low byte; this makes 0xAARRGGBB with full alpha. RGB(255, 128, 0)
  // becomes 0xFFFF8000.
  s->flashColor = 0xFF000000u + GetRValue(colour) * 0x10000u + GetGValue(colour) * 0x100u + GetBValue(colour);
  s->flashPulses = 0;
  SetTimer(hwnd, kFlashTimer, 16, nullptr);
}

void OnFlashTimer(HWND hwnd, tQKTABCTRLSTATE* s) {
  QkTransition_Advance(&s->flashRamp, 0.016f);
  s->flashLevel = QkTransition_GetCurve(&s->flashRamp, QKTRANSITION_EASEINOUT);
  // At the top the ramp turns round with the level at 1. Back at 0 a pulse is counted and it turns
  // again, so after the second pulse the timer stops at level 0 with the ramp set to run forward.
  if (QkTransition_IsDone(&s->flashRamp)) {
    if (s->flashLevel <= 0.0) ++s->flashPulses;
    QkTransition_ToggleDirection(&s->flashRamp);
    if (s->flashPulses >= 2) KillTimer(hwnd, kFlashTimer);
  }
  InvalidateAndUpdate(hwnd);
}

// Resets position, value and direction so that the next StartFlash rises from 0. Nothing is
// redrawn here.
void StopFlash(HWND hwnd, tQKTABCTRLSTATE* s) {
  KillTimer(hwnd, kFlashTimer);
  QkTransition_Rewind(&s->flashRamp);
  QkTransition_SetDirection(&s->flashRamp, FALSE);
  s->flashLevel = 0.0;
}

}  // namespace qktab

QK_API SIZE TabControl_TransitionsSize(DWORD flags, HDC dc) {
  HDC own = nullptr;
  if (!dc) {
    own = CreateCompatibleDC(nullptr);
    if (!own) return SIZE{0, 0};
  }
  SIZE zero = {};
  QkGetTextExtent(QkGetUIFont(104), u"0", 1, &zero);
  int h = zero.cy + ((flags & (QKTRF_SEGMENTED | QKTRF_BUTTONTABS)) ? 6 : 4);
  // An even height makes the slant of h / 2 exact. A text height of 13 gives 13 + 6 = 19, rounded
  // to 20, and a cell 13 wide.
  if (h & 1) ++h;
  if (own) DeleteDC(own);
  return SIZE{h / 2 + 3, h};
}

QK_API HIMAGELIST TabControl_GenerateTransitions(SIZE* size, DWORD flags) {
  using namespace qktab;
  const bool rounded = (flags & (QKTRF_SEGMENTED | QKTRF_BUTTONTABS)) != 0;
  const bool dots = TrDotDrawing(flags);
  // Zeroed first, so each failing return leaves (0, 0); the real size is written once the list is
  // complete.
  if (size) *size = SIZE{0, 0};
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  if (!mem) {
    ReleaseDC(nullptr, screen);
    return nullptr;
  }
  const SIZE cell = TabControl_TransitionsSize(flags, mem);
  // Made from the screen DC, since a new memory DC holds a monochrome bitmap and would give a
  // monochrome strip.
  HBITMAP strip = CreateCompatibleBitmap(screen, QKTR_IMAGES * cell.cx, cell.cy);
  if (!strip) {
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return nullptr;
  }
  HGDIOBJ old = SelectObject(mem, strip);
  PatBlt(mem, 0, 0, QKTR_IMAGES * cell.cx, cell.cy, BLACKNESS);
  SetPolyFillMode(mem, ALTERNATE);
  const COLORREF face = TrColour(flags, COLOR_BTNFACE, 6);
  const COLORREF shadow = TrColour(flags, COLOR_BTNSHADOW, 16);
  const TrSlantColours slant = {shadow, (flags & QKTRF_UICOLORS) ? QkGetUIColor(0) : TrMix(face, 3, shadow, 1), face};
  for (int i = 0; i < QKTR_IMAGES; ++i) {
    const int x = i * cell.cx;
    TrFillCell(mem, x, cell.cx, cell.cy, kTrMaskColour);
    if (!rounded)
      TrSlantImage(mem, i, x, cell.cx, cell.cy, flags, slant);
    else if (dots)
      DrawTransitionDots(mem, i, x, cell.cx, cell.cy);
    else
      TrRoundedImage(mem, i, x, cell.cx, cell.cy, flags);
  }
  GdiFlush();
  HIMAGELIST list = ImageList_Create(cell.cx, cell.cy, ILC_COLORDDB | ILC_MASK, QKTR_IMAGES, 1);
  // The strip must be out of the DC before the image list reads it. ImageList_AddMasked cuts it
  // into images by the cell width and copies them, so it can be deleted afterwards. The caller
  // owns the list.
  SelectObject(mem, old);
  if (list && ImageList_AddMasked(list, strip, kTrMaskColour) < 0) {
    ImageList_Destroy(list);
    list = nullptr;
  }
  DeleteObject(strip);
  if (list && size) *size = cell;
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return list;
}
