/*
 * Runs an owner-drawn window that shows and edits curves of timed points. Initialisation registers
 * the class and prepares one off-screen glyph bitmap shared by the windows; creation then gives
 * each window a state block, kept in its extra bytes, which the window procedure fetches for later
 * messages. Host messages change points, range or look, and what the procedure does not handle
 * itself goes to HandleInput. Painting maps the full time length onto the client area and stores
 * that plot and view in the core, where the pixel conversions read them. Curve values are computed
 * by two functions, one clamped to the curve's range and one with an optional end limit.
 */
#include "ui/editors/qkenvcurve.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/qkresource.h"
#include "image/filters/qkhsl.h"
#include "ui/editors/qkenvcurve_internal.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace qk::ecvwin {

using namespace qk::ecv;

constexpr int kCurveGridColour = 112;
constexpr LONGLONG kDefaultTimeLength = 100000;
constexpr int kGlyphSize = 208;
constexpr int kGlyphColumn = 8;  // x of the marker pictures in the glyph bitmap

// The process-wide off-screen picture of the point markers, and the module for the child windows.
HDC g_glyphDc = nullptr;
HBITMAP g_glyphBitmap = nullptr;
// The bitmap the DC came with; it is selected back before the glyph bitmap is deleted, because GDI
// does not delete a bitmap that is still selected.
HGDIOBJ g_glyphOld = nullptr;
// Handed to CreateTooltip; OnCreate falls back to the instance in the creation record while this
// is null.
HINSTANCE g_instance = nullptr;

tQKENVCURVESTATE* CurveState(HWND hwnd) { return qk::GetEnvCurveState(hwnd); }

// ---- curves ------------------------------------------------------------------------------------------

tQKENVCURVE* NewCurve(EnvCurveCore* core) {
  // GPTR zero-fills the block, so the colour starts as black and maxPoints as 0. The defaults must
  // be set before ResetCurve runs, since it builds the curve's single starting point from them.
  // Returns null with nothing left allocated if either allocation fails.
  tQKENVCURVE* c = static_cast<tQKENVCURVE*>(GlobalAlloc(GPTR, sizeof(tQKENVCURVE)));
  if (!c) return nullptr;
  c->core = core;
  c->valueMin = -100.0f;
  c->valueMax = 100.0f;
  c->defaultValue = 0.0f;
  c->defaultShape = QKCURVESHAPE_LINEAR;
  if (FAILED(QkList_CreateExZ(&c->points, sizeof(tQKENVCURVEPOINT), 1024, 1024, QKLIST_ITEMS))) {
    GlobalFree(c);
    return nullptr;
  }
  ResetCurve(c);
  return c;
}

// Accepts null, which OnCreate relies on when it cleans up after a curve that was never made.
void FreeCurve(tQKENVCURVE* c) {
  if (!c) return;
  QkList_Destroy(c->points);
  GlobalFree(c);
}

float ClampF(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// ---- drawing ------------------------------------------------------------------------------------------

COLORREF HslColour(const QKHSL& hsl) {
  QKRGBA rgba;
  QKHSL_To_QKRGBA(&rgba, &hsl);
  return RGB(rgba.r, rgba.g, rgba.b);
}

// Fills a rectangle given relative to the glyph column. An opaque ExtTextOutW with no text paints
// the background colour, so no brush has to be created and deleted for each rectangle.
void GlyphRect(HDC dc, COLORREF colour, int l, int t, int r, int b) {
  const RECT rc = {kGlyphColumn + l, t, kGlyphColumn + r, b};
  SetBkColor(dc, colour);
  ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &rc, nullptr, 0, nullptr);
}

// The marker pictures of a curve colour, in the glyph column: four 8-row cells (small, large,
// small selected, large selected) with a highlight and a shadow derived from the colour.
void BuildMarkerGlyphs(COLORREF colour) {
  HDC dc = g_glyphDc;
  if (!dc) return;
  const QKRGBA in = {GetBValue(colour), GetGValue(colour), GetRValue(colour), 255};
  QKHSL hsl;
  QKRGBA_To_QKHSL(&hsl, &in);
  // Clamping leaves room for the shading below: lightness starts in 0.3 to 0.7, so adding or
  // subtracting at most 0.2 keeps it within 0.1 to 0.9, and near-black or near-white curves still
  // get visible edges.
  hsl.saturation = std::clamp(hsl.saturation, 0.2, 0.8);
  hsl.lightness = std::clamp(hsl.lightness, 0.3, 0.7);
  GlyphRect(dc, HslColour(hsl), 0, 0, 8, kGlyphSize);
  QKHSL light = hsl;
  // True unless the saturation was clamped down to, or already at, 0.8. Such strong colours get
  // the larger lightness step and lose 0.2 of saturation for the highlight.
  if (hsl.saturation < 0.8) {
    light.lightness += 0.06;
  } else {
    light.saturation -= 0.2;
    light.lightness += 0.2;
  }
  const COLORREF hi = HslColour(light);
  // Small cells (rows 0 to 7 and 16 to 23) get highlight and shadow edges two pixels thick, large
  // cells one pixel. DrawMarker copies a small marker from one pixel inside its cell, so just the
  // inner pixel of each thick edge shows. Changing either side means changing the other.
  static const RECT kLight[] = {{0, 0, 1, 208}, {0, 0, 2, 8},   {0, 16, 2, 24}, {0, 0, 8, 2},
                                {0, 8, 8, 9},   {0, 16, 8, 18}, {0, 24, 8, 25}};
  for (const RECT& r : kLight) GlyphRect(dc, hi, r.left, r.top, r.right, r.bottom);
  QKHSL dark = hsl;
  dark.lightness -= hsl.saturation < 0.8 ? 0.1 : 0.2;
  const COLORREF lo = HslColour(dark);
  static const RECT kDark[] = {{7, 0, 8, 208}, {6, 1, 7, 8},   {6, 17, 7, 24}, {1, 6, 8, 8},  {1, 22, 8, 24},
                               {0, 7, 8, 8},   {0, 15, 8, 16}, {0, 23, 8, 24}, {0, 31, 8, 32}};
  for (const RECT& r : kDark) GlyphRect(dc, lo, r.left, r.top, r.right, r.bottom);
  // The selected cells get a filled centre, yellow for the small marker and white for the large
  // one. It is painted last so that the shading cannot cover it.
  GlyphRect(dc, RGB(255, 255, 0), 2, 18, 6, 22);
  GlyphRect(dc, RGB(255, 255, 255), 2, 26, 6, 30);
}

// The selection is the half-open index range from selStart, with -1 meaning none: selStart 2 and
// selCount 3 select points 2, 3 and 4.
bool SelectedPoint(const EnvCurveCore* core, int i) {
  return core->selStart >= 0 && i >= core->selStart && i < core->selStart + (int)core->selCount;
}

// Draws from the DC's current position, so the caller must have moved to a first. The fast and
// slow control points turn the parabola used by ValueOnSegment into an exact cubic: from (0,90) to
// (30,0), fast uses (10,30) and (20,0), which gives y 22.5 halfway.
void DrawSegment(HDC dc, int shape, POINT a, POINT b) {
  const int x0 = a.x, y0 = a.y, x1 = b.x, y1 = b.y;
  POINT bez[3] = {{0, 0}, {0, 0}, {x1, y1}};
  switch (shape) {
    // Draws just the level part; the jump to the next point's value is left open, since DrawCurve
    // moves to that point before the next segment.
    case QKCURVESHAPE_HOLD: LineTo(dc, x1, y0); return;
    case QKCURVESHAPE_LINEAR: LineTo(dc, x1, y1); return;
    case QKCURVESHAPE_FAST:
      bez[0] = {(2 * x0 + x1) / 3, (y0 + 2 * y1) / 3};
      bez[1] = {(x0 + 2 * x1) / 3, y1};
      break;
    case QKCURVESHAPE_SLOW:
      bez[0] = {(2 * x0 + x1) / 3, y0};
      bez[1] = {(x0 + 2 * x1) / 3, (2 * y0 + y1) / 3};
      break;
    case QKCURVESHAPE_SMOOTH:
      bez[0] = {x0 + (x1 - x0) / 3, y0};
      bez[1] = {x1 + (x0 - x1) / 3, y1};
      break;
    case QKCURVESHAPE_SHARP:
      bez[0] = {x0 + (LONG)std::trunc((x1 - x0) * 0.316227766), y0 + (LONG)std::trunc((y1 - y0) * 0.9486832980000001)};
      bez[1] = {x1 - (LONG)std::trunc((x1 - x0) * 0.316227766), y1 - (LONG)std::trunc((y1 - y0) * 0.9486832980000001)};
      break;
    default: {
      // An unknown shape is a straight line in black instead of the curve's colour. The curve's
      // pen is put back so that later segments keep it.
      HGDIOBJ old = SelectObject(dc, GetStockObject(BLACK_PEN));
      LineTo(dc, x1, y1);
      SelectObject(dc, old);
      return;
    }
  }
  PolyBezierTo(dc, bez, 3);
}

void DrawMarker(HDC dc, const EnvCurveCore* core, POINT p, int width, bool selected) {
  if (!g_glyphDc) return;
  const RECT& plot = core->plot;
  const int h = width > 1 ? 4 : 3;
  // The marker is cut off at the plot edges, and the source offset below moves by the same amount.
  // With plot.left 0, p.x 1 and a half-size of 4, l is 0 instead of -3, so copying starts three
  // columns into the picture and is five pixels wide.
  const int l = std::max<int>(p.x - h, plot.left), t = std::max<int>(p.y - h, plot.top);
  const int r = std::min<int>(p.x + h, plot.right), b = std::min<int>(p.y + h, plot.bottom);
  if (r <= l || b <= t) return;
  const int sx = kGlyphColumn + (width > 1 ? 0 : 1) + (l - (p.x - h));
  // Picks the cell: row 1 for small, 8 for large, and 16 further down when selected, so a large
  // selected marker is read from row 24.
  const int sy = (width > 1 ? 8 : 1) + (selected ? 16 : 0) + (t - (p.y - h));
  BitBlt(dc, l, t, r - l, b - t, g_glyphDc, sx, sy, SRCCOPY);
}

void DrawCurve(HDC dc, const EnvCurveCore* core, const tQKENVCURVE* curve, int width, const RECT& clip) {
  const int n = Count(curve);
  if (n == 0) return;
  // The glyph column is shared by all curves and windows, so it is repainted in this curve's
  // colour before its markers are copied.
  BuildMarkerGlyphs(curve->colour);
  HPEN pen = CreatePen(PS_SOLID, width, curve->colour);
  HGDIOBJ oldPen = pen ? SelectObject(dc, pen) : nullptr;
  const tQKENVCURVEPOINT* pts = Points(curve);
  const LONGLONG viewEnd = core->viewStart + core->viewLength;
  POINT p0 = PointToPixel(core, curve, 0);
  for (int i = 0; i < n; ++i) {
    // Relies on points in time order: once one lies right of the clip area, the later ones do too.
    if (p0.x > clip.right) break;
    POINT p1 = p0;
    if (i + 1 < n) {
      p1 = PointToPixel(core, curve, i + 1);
      // A segment that ends left of the clip area is skipped, yet p1 still carries over as the
      // next start, so each point is converted once.
      if (p1.x >= clip.left) {
        MoveToEx(dc, p0.x, p0.y, nullptr);
        DrawSegment(dc, pts[i].shape, p0, p1);
      }
    } else if (p0.x < clip.right) {
      // After the last point the curve holds its value, drawn as a level line to the right edge.
      MoveToEx(dc, p0.x, p0.y, nullptr);
      LineTo(dc, clip.right, p0.y);
    }
    // Drawn after the segment leaving this point, and the incoming one came a pass earlier, so the
    // marker covers both line ends. The 4 is the larger marker's half-size.
    if (p0.x + 4 >= clip.left) DrawMarker(dc, core, p0, width, SelectedPoint(core, i));
    if (pts[i].time >= viewEnd) break;
    p0 = p1;
  }
  if (oldPen) SelectObject(dc, oldPen);
  if (pen) DeleteObject(pen);
}

void DrawGridLines(const tQKENVCURVESTATE* s, HDC dc, DWORD style) {
  const RECT& c = s->client;
  const int W = c.right - c.left, H = c.bottom - c.top;
  HPEN pen = CreatePen(PS_SOLID, 1, s->gridColour);
  HGDIOBJ old = pen ? SelectObject(dc, pen) : nullptr;
  // Style bits 0x7000 choose the grid: 0x2000 draws the middle lines without the quarter lines,
  // and 0x1000 makes Paint skip the grid altogether. The quarter lines matter only while the
  // division counts are below 1.
  const bool quarters = (style & 0x7000u) != 0x2000u;
  auto hline = [&](int y) {
    MoveToEx(dc, c.left, y, nullptr);
    LineTo(dc, c.right, y);
  };
  auto vline = [&](int x) {
    MoveToEx(dc, x, c.top, nullptr);
    LineTo(dc, x, c.bottom);
  };
  if (s->valueDivisions < 1) {
    hline(c.top + H / 2);
    if (quarters) {
      hline(c.top + H / 4);
      hline(c.top + 3 * H / 4);
    }
  } else {
    for (int k = 0; k <= s->valueDivisions; ++k)
      hline((int)std::trunc(c.top + (double)k * H / s->valueDivisions + 0.5));
  }
  if (s->timeDivisions < 1) {
    vline(c.left + W / 2);
    if (quarters) {
      vline(c.left + W / 4);
      vline(c.left + 3 * W / 4);
    }
  } else {
    for (int k = 0; k <= s->timeDivisions; ++k) vline((int)std::trunc(c.left + (double)k * W / s->timeDivisions + 0.5));
  }
  if (old) SelectObject(dc, old);
  if (pen) DeleteObject(pen);
}

// Composes the picture off-screen and copies just the invalid rectangle. If the memory DC or
// bitmap cannot be created, the same steps draw straight into the window's DC.
void Paint(HWND hwnd, tQKENVCURVESTATE* s) {
  PAINTSTRUCT ps;
  HDC pdc = BeginPaint(hwnd, &ps);
  if (!pdc) return;
  const RECT& c = s->client;
  HDC mem = CreateCompatibleDC(pdc);
  HBITMAP bits = mem ? CreateCompatibleBitmap(pdc, c.right, c.bottom) : nullptr;
  HGDIOBJ oldBits = bits ? SelectObject(mem, bits) : nullptr;
  HDC dc = bits ? mem : pdc;
  if (s->background) {
    BITMAP bm = {};
    GetObjectW(s->background, sizeof bm, &bm);
    if (HDC src = CreateCompatibleDC(dc)) {
      HGDIOBJ old = SelectObject(src, s->background);
      StretchBlt(dc, c.left, c.top, c.right - c.left, c.bottom - c.top, src, 0, 0, bm.bmWidth, bm.bmHeight, SRCCOPY);
      SelectObject(src, old);
      DeleteDC(src);
    }
  } else {
    // Always filled: a repaint without erasing would otherwise show the empty off-screen bitmap.
    DefWindowProcW(hwnd, WM_ERASEBKGND, (WPARAM)dc, 0);
  }
  const DWORD style = (DWORD)GetWindowLongW(hwnd, GWL_STYLE);
  if ((style & 0x7000u) != 0x1000u) DrawGridLines(s, dc, style);
  // Drawn by XOR, and repeated by the focus messages, where a second call at the same rectangle
  // removes it. Both places must therefore use the same client rectangle.
  if (GetFocus() == hwnd) DrawFocusRect(dc, &c);
  EnvCurveCore& core = s->core;
  const int n = core.curves ? core.curves->itemCount : 0;
  if (n > 0) {
    // The view is reset on each paint, before any curve is drawn, because PointToPixel reads it.
    // PixelToPoint calls made between paints use the values stored here.
    core.plot = c;
    core.viewStart = 0;
    core.viewLength = core.timeLength;
    // Index order, except that the current curve and the last one swap places: the current one
    // comes last, on top, with the wider pen.
    for (int k = 0; k < n; ++k) {
      int i = k;
      if (k == n - 1)
        i = core.current;
      else if (k == core.current)
        i = n - 1;
      DrawCurve(dc, &core, Curve(&core, i), i == core.current ? 2 : 1, c);
    }
  }
  if (bits) {
    BitBlt(pdc, ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right - ps.rcPaint.left, ps.rcPaint.bottom - ps.rcPaint.top,
           mem, ps.rcPaint.left, ps.rcPaint.top, SRCCOPY);
    SelectObject(mem, oldBits);
    DeleteObject(bits);
  }
  if (mem) DeleteDC(mem);
  EndPaint(hwnd, &ps);
}

// ---- messages -------------------------------------------------------------------------------------------

void FreeState(tQKENVCURVESTATE* s) {
  EnvCurveCore& core = s->core;
  if (core.curves) {
    for (int i = 0; i < core.curves->itemCount; ++i) FreeCurve(Curve(&core, i));
    QkList_Destroy(core.curves);
  }
  if (core.view) GlobalFree(core.view);
  if (s->background) DeleteObject(s->background);
  LocalFree(s);
}

LRESULT OnCreate(HWND hwnd, const CREATESTRUCTW* cs) {
  tQKENVCURVESTATE* s = static_cast<tQKENVCURVESTATE*>(LocalAlloc(LPTR, sizeof(tQKENVCURVESTATE)));
  if (!s) return -1;
  s->window = hwnd;
  s->gridColour = QkGetUIColor(kCurveGridColour);
  s->timeDivisions = s->valueDivisions = -1;
  s->enabled = 1;
  GetClientRect(hwnd, &s->client);
  EnvCurveCore& core = s->core;
  core.timeLength = kDefaultTimeLength;
  core.viewLength = kDefaultTimeLength;
  core.plot = s->client;
  core.selStart = -1;
  tQKENVCURVE* curve = nullptr;
  if (SUCCEEDED(QkList_CreateExZ(&core.curves, sizeof(void*), 64, 64, QKLIST_ANYTHREAD))) curve = NewCurve(&core);
  core.view = static_cast<tQKENVCURVEVIEW*>(GlobalAlloc(GPTR, sizeof(tQKENVCURVEVIEW)));
  // Insertion is tested last, so on any failure here the curve is not yet in the list: FreeCurve
  // releases it and FreeState does not free it a second time. Returning -1 makes window creation
  // fail, and as the window slot is still zero, the later WM_DESTROY finds no state.
  if (!curve || !core.view || FAILED(QkList_InsertList(core.curves, -1, &curve, 1))) {
    FreeCurve(curve);
    FreeState(s);
    return -1;
  }
  core.view->window = hwnd;
  // The zero-filled record would otherwise say that point 0 is grabbed and a rubber band is drawn
  // at x 0.
  core.view->grabbed = -1;
  core.view->cornerX = -1;
  SetWindowLongPtrW(hwnd, 0, (LONG_PTR)s);
  if (cs && cs->lpszName) SetWindowTextW(hwnd, cs->lpszName);
  CreateTooltip(s, g_instance ? g_instance : cs ? cs->hInstance : nullptr);  // may fail; the editor works without
  return 0;
}

LRESULT OnSetRange(tQKENVCURVESTATE* s, const tQKENVCURVERANGE* range) {
  if (!range) return 0;
  EnvCurveCore& core = s->core;
  core.timeLength = range->timeLength;
  for (int k = 0; k < core.curves->itemCount; ++k) {
    tQKENVCURVE* c = Curve(&core, k);
    c->valueMin = range->valueMin;
    c->valueMax = range->valueMax;
    c->defaultValue = range->defaultValue;
    tQKENVCURVEPOINT* p = Points(c);
    for (int i = 0; i < Count(c); ++i) {
      // Points outside the new range are moved to its edge, not deleted: with a time length of
      // 100000, a point at 120000 goes to 100000. A negative length counts as 0 here, which keeps
      // the upper bound from falling below the lower.
      p[i].time = Clamp<LONGLONG>(p[i].time, 0, std::max<LONGLONG>(core.timeLength, 0));
      p[i].value = ClampF(p[i].value, c->valueMin, c->valueMax);
    }
  }
  return 0;
}

template <typename T>
void ChangeAndRepaint(tQKENVCURVESTATE* s, T& field, T value) {
  if (field == value) return;
  field = value;
  InvalidateRect(s->window, nullptr, FALSE);
}

LRESULT CALLBACK EnvelopeCurveProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CREATE) return OnCreate(hwnd, reinterpret_cast<const CREATESTRUCTW*>(lp));
  tQKENVCURVESTATE* s = CurveState(hwnd);
  // Covers messages that arrive before WM_CREATE has stored the state and after WM_DESTROY has
  // cleared it, so the code below can use s freely.
  if (!s) return DefWindowProcW(hwnd, msg, wp, lp);
  EnvCurveCore& core = s->core;
  tQKENVCURVE* first = First(s);
  switch (msg) {
    case WM_DESTROY:
      DestroyTooltip(s);
      // Cleared before the state is freed, so that messages still to come, such as WM_NCDESTROY,
      // do not reach freed memory.
      SetWindowLongPtrW(hwnd, 0, 0);
      FreeState(s);
      return 0;
    case WM_SIZE: GetClientRect(hwnd, &s->client); return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      if (HDC dc = GetDC(hwnd)) {
        DrawFocusRect(dc, &s->client);
        ReleaseDC(hwnd, dc);
      }
      return 0;
    case WM_ENABLE:
      s->enabled = wp ? 1 : 0;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_PAINT: Paint(hwnd, s); return 0;
    // Nothing is erased here because Paint fills the whole background itself; erasing on screen
    // first would flicker.
    case WM_ERASEBKGND: return 0;
    case WM_SETFONT: s->font = (HFONT)wp; return 0;
    case WM_GETFONT: return (LRESULT)s->font;
    case WM_GETDLGCODE: return GetFocus() == hwnd ? (DLGC_WANTARROWS | DLGC_WANTTAB) : DLGC_WANTTAB;

    case QKECVM_RESET:
      core.selStart = -1;
      core.selCount = 0;
      ResetCurve(first);
      if (wp) InvalidatePlot(s);
      return 0;
    case QKECVM_SETMAXPOINTS:
      for (int k = 0; k < core.curves->itemCount; ++k) {
        tQKENVCURVE* c = Curve(&core, k);
        c->maxPoints = (DWORD)lp;
        // At least one point is kept, even for a limit of 0: a limit of 5 on eight points leaves
        // points 0 to 4, a limit of 0 leaves point 0.
        const int keep = std::max(1, (int)std::min<DWORD>((DWORD)lp, 0x7FFFFFFF));
        if (Count(c) > keep) QkList_DeleteList(c->points, keep, -1, FALSE);
      }
      ClampSelection(s);
      if (wp) InvalidatePlot(s);
      return 0;
    case QKECVM_GETPOINTS: {
      if (!lp) return 0;
      // Going through INT_PTR makes a negative buffer size count as 0 instead of a huge number;
      // the reply is the number of points copied.
      const int n = (int)std::clamp<LONGLONG>((LONGLONG)(INT_PTR)wp, 0, Count(first));
      std::memcpy(reinterpret_cast<tQKENVCURVEPOINT*>(lp), Points(first), (size_t)n * sizeof(tQKENVCURVEPOINT));
      return n;
    }
    case QKECVM_SETPOINTS: {
      // Refused before anything is deleted, so a bad request leaves the curve as it was. A count
      // of 0 is valid and empties the curve, which then evaluates to its default value.
      if (wp > 0x7FFFFFFF || (wp && !lp)) return 0;
      QkList_DeleteList(first->points, 0, -1, FALSE);
      if (wp) QkList_InsertList(first->points, -1, reinterpret_cast<const void*>(lp), (INT)wp);
      ClampSelection(s);
      InvalidatePlot(s);
      return (LRESULT)wp;
    }
    case QKECVM_SETRANGE: return OnSetRange(s, reinterpret_cast<const tQKENVCURVERANGE*>(wp));
    case QKECVM_GETRANGE:
      if (wp) reinterpret_cast<tQKENVCURVERANGE*>(wp)->timeLength = core.timeLength;
      return 0;
    case QKECVM_SETTEXTWND: core.view->textWindow = (HWND)lp; return 1;
    case QKECVM_SETBITMAP:
      // The window owns the bitmap and deletes the one it replaces, except when the host sends the
      // same handle again, which must stay alive.
      if (s->background && s->background != (HBITMAP)lp) DeleteObject(s->background);
      s->background = (HBITMAP)lp;
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case QKECVM_SETCOLOR: {
      bool changed = false;
      for (int k = 0; k < core.curves->itemCount; ++k) {
        tQKENVCURVE* c = Curve(&core, k);
        if (c->colour != (COLORREF)lp) changed = true;
        c->colour = (COLORREF)lp;
      }
      if (changed) InvalidatePlot(s);
      return 0;
    }
    case QKECVM_SETTIMEDIVISIONS: ChangeAndRepaint(s, s->timeDivisions, (INT)lp); return 0;
    case QKECVM_SETVALUEDIVISIONS: ChangeAndRepaint(s, s->valueDivisions, (INT)lp); return 0;
    default: {
      LRESULT result = 0;
      if (HandleInput(s, msg, wp, lp, &result)) return result;
      break;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace qk::ecvwin

namespace qk::ecv {

void ResetCurve(tQKENVCURVE* curve) {
  if (!curve || !curve->points) return;
  QkList_DeleteList(curve->points, 0, -1, FALSE);
  tQKENVCURVEPOINT p = {};
  p.value = curve->defaultValue;
  p.shape = curve->defaultShape;
  QkList_InsertList(curve->points, -1, &p, 1);
}

// Value at time t on the segment from point i to the next, used to draw and clamped to the curve's
// range. From 0 to 100, halfway, fast gives 75, slow 25, and linear, smooth and sharp 50; at a
// quarter, smooth gives 15.625 and sharp 43.75.
float ValueOnSegment(const tQKENVCURVE* curve, int i, LONGLONG t) {
  const int n = Count(curve);
  if (n == 0) return curve ? curve->defaultValue : 0.0f;
  const tQKENVCURVEPOINT* p = Points(curve);
  if (i >= n - 1) return p[n - 1].value;
  if (i < 0) i = 0;
  const float A = p[i].value, B = p[i + 1].value;
  const double D = (double)(p[i + 1].time - p[i].time), x = (double)(t - p[i].time);
  double r;
  switch (p[i].shape) {
    case QKCURVESHAPE_HOLD: r = A; break;
    // The divisor is kept at 1 or more so that two points at the same time do not divide by zero;
    // the smooth and sharp cases test D instead.
    case QKCURVESHAPE_FAST: r = (double)(A - B) / std::max(1.0, D * D) * ((D - x) * (D - x)) + B; break;
    case QKCURVESHAPE_SLOW: r = (double)(B - A) / std::max(1.0, D * D) * (x * x) + A; break;
    case QKCURVESHAPE_SMOOTH:
    case QKCURVESHAPE_SHARP: {
      if (D == 0) {
        r = A;
        break;
      }
      const double u = x / D;
      double sh;
      if (p[i].shape == QKCURVESHAPE_SMOOTH) {
        sh = u * u * 3 - (u * u + u * u) * u;
      } else {
        const double P = u * u * 3, Q = (u * u + u * u) * u;
        sh = ((Q - P) + u) * 3 + (P - Q);
      }
      r = sh * (double)(B - A) + A;
      break;
    }
    default: r = (double)(B - A) / std::max(1.0, D) * x + A; break;
  }
  return Clamp<float>((float)r, curve->valueMin, curve->valueMax);
}

POINT PointToPixel(const EnvCurveCore* core, const tQKENVCURVE* curve, int i) {
  const RECT& pr = core->plot;
  const int W = pr.right - pr.left, H = pr.bottom - pr.top, Wp = std::max(W, 1);
  const LONGLONG S = core->viewStart, L = core->viewLength;
  const tQKENVCURVEPOINT& p = Points(curve)[i];
  LONGLONG t = p.time;
  float v = p.value;
  // Times that would land far outside the plot, beyond about x -8192 or 8191, are replaced by the
  // time at that limit, which keeps the coordinates small.
  const LONGLONG tLo = S + (LONGLONG)std::trunc(((-8192.0 - pr.left) * (double)L + (Wp - 1)) / Wp);
  const LONGLONG tHi = S + (LONGLONG)std::trunc(((8191.0 - pr.left) * (double)L) / Wp);
  if (t < tLo) {
    // The value is taken from the curve at the limit, so the visible part keeps its course: a
    // point too far left uses the segment after it, one too far right the segment before it.
    v = ValueOnSegment(curve, i, tLo);
    t = tLo;
  } else if (t > tHi && i > 0) {
    v = ValueOnSegment(curve, i - 1, tHi);
    t = tHi;
  }
  POINT px;
  // Adding half the view length rounds to the nearest pixel: with width 200 and length 100000,
  // time 50000 gives 100.5, cut to 100.
  px.x = L == 0 ? pr.left : pr.left + (LONG)std::trunc(((double)(t - S) * Wp + (double)(L / 2)) / (double)L);
  const double range = (double)curve->valueMax - curve->valueMin;
  if (H - 2 <= 0 || range == 0)
    px.y = pr.top;
  else
    px.y = pr.bottom - (LONG)std::trunc((H - 2) / range * ((double)v - curve->valueMin) + 0.5) - 1;
  return px;
}

// The inverse of PointToPixel. For a plot from 0 to 102 and values -100 to 100, y 51 gives 50 rows
// times 2 minus 100, so 0. The value is clamped to the curve's range but the time is not; either
// output pointer may be null.
void PixelToPoint(const EnvCurveCore* core, const tQKENVCURVE* curve, int x, int y, LONGLONG* time, float* value) {
  const RECT& pr = core->plot;
  const int W = pr.right - pr.left, H = pr.bottom - pr.top;
  const float scale = H - 2 > 0 ? (curve->valueMax - curve->valueMin) / (float)(H - 2) : 0.0f;
  const float v = (float)(pr.bottom - y - 1) * scale + curve->valueMin;
  if (value) *value = Clamp<float>(v, curve->valueMin, curve->valueMax);
  if (time)
    *time =
        W > 0 ? core->viewStart + (LONGLONG)std::trunc(((double)(x - pr.left) * (double)core->viewLength + (W / 2)) / W)
              : core->viewStart;
}

void InvalidatePlot(const tQKENVCURVESTATE* s) { InvalidateRect(s->window, &s->core.plot, FALSE); }

// Needed after points are removed. A start past the end clears the selection, and a run that is
// too long is cut: start 3 and count 4 with five points left becomes count 2.
void ClampSelection(tQKENVCURVESTATE* s) {
  EnvCurveCore& core = s->core;
  const int n = Count(First(s));
  if (core.selStart < 0 || core.selStart >= n) {
    core.selStart = -1;
    core.selCount = 0;
  } else if (core.selStart + (int)core.selCount > n) {
    core.selCount = (DWORD)(n - core.selStart);
  }
}

}  // namespace qk::ecv

// Uses the last point at or before the time, so of several points at one time the last wins. With
// a limit, the segment reaches its end value at the limit: linear from 0 at time 0 to 100 at time
// 100, limit 50, gives 50 at time 25. The result is not clamped to the curve's value range.
QK_API float EnvelopeCurve_GetValueAt(const tQKENVCURVE* curve, LONGLONG time, LONGLONG limit) {
  const int n = qk::ecv::Count(curve);
  if (n == 0) return curve ? curve->defaultValue : 0.0f;
  const tQKENVCURVEPOINT* p = qk::ecv::Points(curve);
  int i = 0;
  while (i + 1 < n && p[i + 1].time <= time) ++i;
  if (i == n - 1 || p[i + 1].time == p[i].time) return p[i].value;
  const float A = p[i].value, B = p[i + 1].value;
  const LONGLONG T0 = p[i].time, T1 = p[i + 1].time;
  const LONGLONG end = limit >= 0 ? std::min(T1, limit) : T1;
  const double D = (double)(end - T0), x = (double)(time - T0);
  // A limit at or before the segment's start leaves no length to interpolate over: the segment
  // holds its start value.
  if (limit >= 0 && D <= 0) return A;
  // With points in time order D is above zero here, as equal times and limits at or before the
  // start have already returned; that is why the divisions need no guard.
  double r;
  switch (p[i].shape) {
    case QKCURVESHAPE_HOLD: r = A; break;
    case QKCURVESHAPE_FAST: r = (double)(A - B) / (D * D) * ((D - x) * (D - x)) + B; break;
    case QKCURVESHAPE_SLOW: r = (double)(B - A) / (D * D) * (x * x) + A; break;
    case QKCURVESHAPE_SMOOTH: {
      const double u = x / D;
      r = (u * u * 3 - (u * u + u * u) * u) * (double)(B - A) + A;
      break;
    }
    case QKCURVESHAPE_SHARP: {
      const double u = x / D, P = u * u * 3, Q = (u * u + u * u) * u;
      r = (((Q - P) + u) * 3 + (P - Q)) * (double)(B - A) + A;
      break;
    }
    default: r = (double)(B - A) / D * x + A; break;
  }
  return (float)r;
}

QK_API BOOL EnvelopeCurveInitialize(HINSTANCE instance, LPCWSTR className) {
  using namespace qk::ecvwin;
  g_instance = instance;
  if (!g_glyphDc) {
    HDC screen = GetDC(nullptr);
    HDC dc = screen ? CreateCompatibleDC(screen) : nullptr;
    // Made from the screen DC, because a fresh memory DC holds a monochrome bitmap and one
    // compatible with it would have no colours.
    HBITMAP bitmap = dc ? CreateCompatibleBitmap(screen, kGlyphSize, kGlyphSize) : nullptr;
    if (screen) ReleaseDC(nullptr, screen);
    if (bitmap) {
      g_glyphDc = dc;
      g_glyphBitmap = bitmap;
      g_glyphOld = SelectObject(dc, bitmap);
      const RECT all = {0, 0, kGlyphSize, kGlyphSize}, black = {0, 0, kGlyphSize, 16}, white = {0, 16, kGlyphSize, 32};
      FillRect(dc, &all, GetSysColorBrush(COLOR_3DFACE));
      FillRect(dc, &black, (HBRUSH)GetStockObject(BLACK_BRUSH));
      FillRect(dc, &white, (HBRUSH)GetStockObject(WHITE_BRUSH));
    } else if (dc) {
      DeleteDC(dc);  // no markers, the class still registers
    }
  }
  WNDCLASSW wc = {};
  // The redraw styles invalidate the whole client area on resizing, so WM_SIZE has only to store
  // the new rectangle.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = qk::ecvwin::EnvelopeCurveProc;
  // Room for the state pointer, which OnCreate stores at offset 0.
  wc.cbWndExtra = 8;
  wc.hInstance = instance;
  wc.hCursor = QkLoadCursor(nullptr, MAKEINTRESOURCEW(32512));
  // Paint uses this brush through DefWindowProcW when no background bitmap is set.
  wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
  wc.lpszClassName = className ? className : QKENVELOPECURVE_CLASS;
  return RegisterClassW(&wc) != 0;
}

QK_API BOOL EnvelopeCurveTerminate(HINSTANCE instance, LPCWSTR className) {
  using namespace qk::ecvwin;
  if (g_glyphDc) {
    // The original bitmap goes back in first, then the bitmap and the DC are deleted. Clearing the
    // handles lets a later initialisation build them again. The windows must be gone by now, since
    // UnregisterClassW fails while one of the class exists.
    SelectObject(g_glyphDc, g_glyphOld);
    DeleteObject(g_glyphBitmap);
    DeleteDC(g_glyphDc);
    g_glyphDc = nullptr;
    g_glyphBitmap = nullptr;
    g_glyphOld = nullptr;
  }
  return UnregisterClassW(className ? className : QKENVELOPECURVE_CLASS, instance);
}

namespace qk::ecv {
// The glyph DC, for the tests of the marker pictures.
HDC GlyphDcForTests() { return qk::ecvwin::g_glyphDc; }
}  // namespace qk::ecv
