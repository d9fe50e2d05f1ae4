// Editing of the envelope-curve editor: hit tests and cursors, point, segment and selection drags,
// rubber bands, double-clicks, keys, the two context menus and their commands, the in-place value
// entry, and the tracking tooltip of the dragged value.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/qkformat.h"
#include "base/qkresource.h"
#include "base/qkstrings.h"
#include "qkkernel_strings.h"
#include "ui/editors/qkenvcurve_internal.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace qk::ecvedit {

using namespace qk::ecv;

// Ids handed to QkGetUICursor. OnSetCursor shows the point cursor over a selected point too;
// OnLButtonDown then switches to the selection cursor once the drag of the block begins.
constexpr UINT kCursorPointDrag = 4;
constexpr UINT kCursorSegment = 6;
constexpr UINT kCursorSelection = 8;
constexpr UINT kArrow = 32512;
// Differs from the id 1 of the tool that CreateTooltip registers, so adding and deleting the
// tracking tool leaves that one in place.
constexpr UINT_PTR kTrackTool = 2;
// Room offered to the host for its text; ShowTip keeps just the part that fits g_tipText.
constexpr int kTipChars = 256;

// The last left-button press, process-wide: its tick count and whether the pointer moved since.
DWORD g_pressTick = 0;
bool g_moved = false;
// The text of the tracking tooltip (at most 79 characters), process-wide.
WCHAR g_tipText[80] = {};

// One row of a context menu. The text is a pointer to the string id, null for separators, and
// BuildMenu resolves it when the menu opens.
struct MenuRow {
  UINT id;  // 0: separator
  QKLANGSTRINGID* text;
};
const MenuRow kPointMenu[] = {
    {QKECVC_SETMAX, &QKLS_ECV_SETMAX},
    {QKECVC_SETDEFAULT, &QKLS_ECV_SETDEFAULT},
    {QKECVC_SETMIN, &QKLS_ECV_SETMIN},
    {0, nullptr},
    {QKECVC_SETTO, &QKLS_ECV_SETTO},
    {0, nullptr},
    {QKECVC_DELETE, &QKLS_ECV_DELETE},
    {0, nullptr},
    {QKECVC_LINEAR, &QKLS_ECV_LINEAR},
    {QKECVC_FAST, &QKLS_ECV_FAST},
    {QKECVC_SLOW, &QKLS_ECV_SLOW},
    {QKECVC_SMOOTH, &QKLS_ECV_SMOOTH},
    {QKECVC_SHARP, &QKLS_ECV_SHARP},
    {QKECVC_HOLD, &QKLS_ECV_HOLD},
    {0, nullptr},
    {QKECVC_FLIP, &QKLS_ECV_FLIP},
    {QKECVC_SELECTALL, &QKLS_ECV_SELECTALL},
    {QKECVC_RESETALL, &QKLS_ECV_RESETALL},
    {0, nullptr},
    {QKECVC_PROPERTIES, &QKLS_ECV_PROPERTIES},
};
// Must hold QKECVC_ADDPOINT, which ContextMenu grays or makes the default for a segment. The value
// commands are absent, because ContextMenu relabels them just for a point.
const MenuRow kSegmentMenu[] = {
    {QKECVC_ADDPOINT, &QKLS_ECV_ADDPOINT},
    {0, nullptr},
    {QKECVC_LINEAR, &QKLS_ECV_LINEAR},
    {QKECVC_FAST, &QKLS_ECV_FAST},
    {QKECVC_SLOW, &QKLS_ECV_SLOW},
    {QKECVC_SMOOTH, &QKLS_ECV_SMOOTH},
    {QKECVC_SHARP, &QKLS_ECV_SHARP},
    {QKECVC_HOLD, &QKLS_ECV_HOLD},
    {0, nullptr},
    {QKECVC_FLIP, &QKLS_ECV_FLIP},
    {QKECVC_SELECTALL, &QKLS_ECV_SELECTALL},
    {QKECVC_RESETALL, &QKLS_ECV_RESETALL},
};

struct ShapeCommand {
  UINT id;
  INT shape;
};
// Read in both directions: DoCommand turns a command into a shape, and ContextMenu checks the
// entry that matches the clicked point's shape. A new shape needs a row here as well as in the
// menus.
const ShapeCommand kShapes[] = {{QKECVC_LINEAR, QKCURVESHAPE_LINEAR}, {QKECVC_FAST, QKCURVESHAPE_FAST},
                                {QKECVC_SLOW, QKCURVESHAPE_SLOW},     {QKECVC_SMOOTH, QKCURVESHAPE_SMOOTH},
                                {QKECVC_SHARP, QKCURVESHAPE_SHARP},   {QKECVC_HOLD, QKCURVESHAPE_HOLD}};

bool ShiftDown() { return (GetKeyState(VK_SHIFT) & 0x8000) != 0; }
bool CtrlDown() { return (GetKeyState(VK_CONTROL) & 0x8000) != 0; }

// Tests the half-open range [selStart, selStart + selCount). Both fields count: several paths set
// selCount to 0 and leave selStart at its old index, so selStart alone doesn't tell whether
// something is selected.
bool Selected(const EnvCurveCore& core, int i) {
  return core.selCount > 0 && core.selStart >= 0 && i >= core.selStart && i < core.selStart + (int)core.selCount;
}
void ClearSel(EnvCurveCore& core) {
  core.selStart = -1;
  core.selCount = 0;
}

// ---- hit tests ---------------------------------------------------------------------------------------

int HitPoint(const tQKENVCURVESTATE* s, int x, int y, POINT* offset) {
  const tQKENVCURVE* c = First(s);
  for (int i = 0; i < Count(c); ++i) {
    const POINT p = PointToPixel(&s->core, c, i);
    // Half-open box: with x = 100 it accepts p.x from 95 to 104.
    if (x - 5 <= p.x && p.x < x + 5 && y - 5 <= p.y && p.y < y + 5) {
      if (offset) *offset = POINT{p.x - x, p.y - y};
      return i;
    }
  }
  return -1;
}

// Returns the index of the segment's start point, or -1. The curve runs flat to the right of its
// last point, and that stretch counts as segment n - 1. Otherwise one segment is examined: the one
// ending at the first point, not before the view's start, whose pixel lies right of x. Its height
// at x is computed and compared with y, 5 pixels either way.
int HitSegment(const tQKENVCURVESTATE* s, int x, int y, POINT* offset) {
  const tQKENVCURVE* c = First(s);
  const int n = Count(c);
  if (n < 1) return -1;
  const POINT last = PointToPixel(&s->core, c, n - 1);
  if (x >= last.x && last.y - 5 <= y && y <= last.y + 5) {
    if (offset) *offset = POINT{0, last.y - y};
    return n - 1;
  }
  const tQKENVCURVEPOINT* pts = Points(c);
  for (int i = 1; i < n; ++i) {
    if (pts[i].time < s->core.viewStart) continue;
    const POINT p1 = PointToPixel(&s->core, c, i);
    if (p1.x <= x) continue;
    const POINT p0 = PointToPixel(&s->core, c, i - 1);
    // The pointer must be at least 5 pixels right of the segment's start. This also rejects
    // positions left of the first point.
    if (p0.x > x - 5) return -1;
    if (p0.x == p1.x) {
      if (std::min(p0.y, p1.y) - 5 <= y && y <= std::max(p0.y, p1.y) + 5) {
        if (offset) *offset = POINT{0, 0};
        return i - 1;
      }
      return -1;
    }
    // u is the share of the segment's width already covered and dy its signed height in pixels,
    // with y growing downwards.
    const double u = (double)(x - p0.x) / (p1.x - p0.x), dy = (double)p1.y - p0.y;
    int ly;
    // Pixel height for each shape. Take p0.y = 100, p1.y = 0 and u = 0.5: FAST gives 0 + 25 = 25,
    // already three quarters of the way up, SLOW gives 100 - 25 = 75, and SMOOTH, SHARP and the
    // straight line all give 50. At u = 0.25, SMOOTH has covered about 16 % of the height and
    // SHARP about 44 %.
    switch (pts[i - 1].shape) {
      case QKCURVESHAPE_HOLD: ly = p0.y; break;
      case QKCURVESHAPE_SMOOTH: ly = p0.y + (int)std::trunc((3 * u * u - 2 * u * u * u) * dy); break;
      case QKCURVESHAPE_FAST: ly = p1.y - (int)std::trunc(dy * (u - 1) * (u - 1)); break;
      case QKCURVESHAPE_SLOW: ly = p0.y + (int)std::trunc(dy * u * u); break;
      case QKCURVESHAPE_SHARP: ly = p0.y + (int)std::trunc((4 * u * u * u - 6 * u * u + 3 * u) * dy); break;
      default: ly = p0.y + (int)std::trunc((x - p0.x) * (dy / (p1.x - p0.x))); break;
    }
    if (ly - 5 <= y && y <= ly + 5) {
      if (offset) *offset = POINT{0, ly - y};
      return i - 1;
    }
    return -1;
  }
  return -1;
}

// ---- points ------------------------------------------------------------------------------------------

// Inserts a point on the curve at the pixel's time; its index, or -1.
int InsertPoint(tQKENVCURVESTATE* s, int x, int y) {
  tQKENVCURVE* c = First(s);
  const int n = Count(c);
  if (!c || (DWORD)n >= c->maxPoints) return -1;
  LONGLONG t = 0;
  PixelToPoint(&s->core, c, x, y, &t, nullptr);
  const tQKENVCURVEPOINT* pts = Points(c);
  int index = n;
  // Finds the first later point, whose place the new one takes; with none, it goes to the end.
  // Equal times are refused, which keeps the times strictly ascending.
  for (int i = 0; i < n; ++i) {
    if (pts[i].time == t) return -1;
    if (pts[i].time > t) {
      index = i;
      break;
    }
  }
  // Nothing may come before the first point; an empty curve ends here too, so index - 1 below is
  // valid.
  if (index == 0) return -1;
  tQKENVCURVEPOINT p = {};
  p.time = t;
  p.value = EnvelopeCurve_GetValueAt(c, t, -1);
  // The shape belongs to the segment that starts at a point, so both halves of the split segment
  // keep the shape it had.
  p.shape = pts[index - 1].shape;
  if (FAILED(QkList_InsertList(c->points, index, &p, 1))) return -1;
  EnvCurveCore& core = s->core;
  // Keeps the selection on the same points. With points 2 to 4 selected, an insert at 2 shifts the
  // block to 3, an insert at 4 widens it to four points, and an insert at 5 leaves it alone.
  if (core.selCount > 0 && core.selStart >= 0) {
    if (index <= core.selStart)
      ++core.selStart;
    else if (index < core.selStart + (int)core.selCount)
      ++core.selCount;
  }
  return index;
}

// Removes one point, but never the first, which anchors the start of the curve. The selection is
// adjusted to go on naming the same points: with 2 to 4 selected, deleting 1 moves its start to 1
// and deleting 3 leaves a count of 2.
bool DeletePoint(tQKENVCURVESTATE* s, int k) {
  tQKENVCURVE* c = First(s);
  if (k <= 0 || k >= Count(c)) return false;
  EnvCurveCore& core = s->core;
  if (core.selCount > 0 && core.selStart >= 0) {
    if (k < core.selStart)
      --core.selStart;
    else if (k < core.selStart + (int)core.selCount)
      --core.selCount;
  }
  QkList_DeleteList(c->points, k, 1, FALSE);
  return true;
}

void DeleteSelection(tQKENVCURVESTATE* s) {
  EnvCurveCore& core = s->core;
  tQKENVCURVE* c = First(s);
  if (core.selCount == 0 || core.selStart < 0) return;
  // With every point selected the curve can't become empty, so it goes back to its single default
  // point.
  if (core.selStart == 0 && (int)core.selCount >= Count(c)) {
    ResetCurve(c);
    core.selCount = 0;
    return;
  }
  // Each deletion moves the next selected point to selStart, so the index stays put while the
  // count runs down. A selection that starts at point 0 without covering the whole curve deletes
  // nothing.
  while (core.selStart != 0 && core.selCount > 0 && core.selStart < Count(c)) {
    QkList_DeleteList(c->points, core.selStart, 1, FALSE);
    --core.selCount;
  }
}

// Moves the selected points by dT and dV, narrowed to the ranges; absorbs the points the block
// passes. 1 when something moved.
int MoveSelection(tQKENVCURVESTATE* s, LONGLONG dT, double dV, bool timeAllowed) {
  EnvCurveCore& core = s->core;
  tQKENVCURVE* c = First(s);
  ClampSelection(s);
  if (core.selCount == 0) return 0;
  // The first point keeps its time, so a block containing it moves in value only. During a segment
  // drag, callers that pass timeAllowed as false also get a value-only move.
  if (core.selStart == 0 || ((core.view->flags & QKECV_DRAGSEGMENT) && !timeAllowed)) dT = 0;
  tQKENVCURVEPOINT* p = Points(c);
  const int first = core.selStart, last = core.selStart + (int)core.selCount - 1;
  // One shared dT and dV are narrowed point by point, so the block keeps its form. With valueMax
  // 100, values 90 and 95 and dV = 10, the second point cuts dV to 5 and they end at 95 and 100.
  // With timeLength 1000, a point at 990 and dT = 20, dT becomes 9 and the point stops at 999. The
  // lower limit of 1 keeps the block behind a first point at time 0.
  for (int i = first; i <= last; ++i) {
    const double v = p[i].value;
    if (v + dV >= c->valueMax)
      dV = c->valueMax - v;
    else if (v + dV < c->valueMin)
      dV = c->valueMin - v;
    // Times are narrowed only when they move: a value-only move leaves the first point at 0.
    if (dT != 0 && p[i].time + dT >= core.timeLength)
      dT = core.timeLength - p[i].time - 1;
    else if (dT != 0 && p[i].time + dT < 1)
      dT = 1 - p[i].time;
  }
  if (dT == 0 && dV == 0) return 0;
  for (int i = first; i <= last; ++i) {
    p[i].time += dT;
    // The sum is rounded to float, so it is clamped once more after dV has been narrowed.
    p[i].value = Clamp<float>(p[i].value + (float)dV, c->valueMin, c->valueMax);
  }
  // Moving left may carry the block onto or past earlier points. Those at or after the block's new
  // first time are deleted, which restores ascending times. The scan starts at 1 to spare the
  // first point, and selStart drops with each deletion, since the block slides down one place.
  if (dT < 0) {
    for (int j = 1; j < core.selStart;) {
      if (Points(c)[j].time >= Points(c)[core.selStart].time) {
        QkList_DeleteList(c->points, j, 1, FALSE);
        --core.selStart;
      } else {
        ++j;
      }
    }
  } else {
    // Moving right removes the followers at or before the block's new last time. The block's own
    // indices don't change, so end stays valid, and j advances only when nothing was deleted.
    const int end = core.selStart + (int)core.selCount;
    for (int j = end; j < Count(c);) {
      if (Points(c)[j].time <= Points(c)[end - 1].time)
        QkList_DeleteList(c->points, j, 1, FALSE);
      else
        ++j;
    }
  }
  return 1;
}

// ---- the value tooltip ------------------------------------------------------------------------------------

void HideTip(tQKENVCURVESTATE* s) {
  tQKENVCURVEVIEW* v = s->core.view;
  if (!v->tooltip || !v->tracking) return;
  TOOLINFOW ti = {};
  ti.cbSize = sizeof ti;
  ti.hwnd = s->window;
  ti.uId = kTrackTool;
  SendMessageW(v->tooltip, TTM_TRACKACTIVATE, FALSE, (LPARAM)&ti);
  SendMessageW(v->tooltip, TTM_DELTOOLW, 0, (LPARAM)&ti);
  v->tracking = 0;
}

void ShowTip(tQKENVCURVESTATE* s, int x, int y, LPCWSTR text) {
  tQKENVCURVEVIEW* v = s->core.view;
  if (!v->tooltip) return;
  POINT pt = {x, y};
  ClientToScreen(s->window, &pt);
  // Compared before the copy overwrites the old text. Only the first 79 characters count, because
  // that is all lstrcpynW keeps; a difference beyond them needs no update.
  const bool changed = std::u16string_view(g_tipText) != std::u16string_view(text).substr(0, 79);
  lstrcpynW(g_tipText, text, 80);
  TOOLINFOW ti = {};
  ti.cbSize = sizeof ti;
  ti.hwnd = s->window;
  ti.uId = kTrackTool;
  ti.lpszText = g_tipText;
  // The first call of a drag adds and activates the tool. Later calls send the text only when it
  // changed, while the position below is sent each time.
  if (!v->tracking) {
    ti.uFlags = TTF_TRACK | TTF_ABSOLUTE | TTF_TRANSPARENT;
    ti.rect = s->core.plot;
    SendMessageW(v->tooltip, TTM_ADDTOOLW, 0, (LPARAM)&ti);
    SendMessageW(v->tooltip, TTM_ACTIVATE, TRUE, 0);
    SendMessageW(v->tooltip, TTM_TRACKACTIVATE, TRUE, (LPARAM)&ti);
    v->tracking = 1;
  } else if (changed) {
    SendMessageW(v->tooltip, TTM_UPDATETIPTEXTW, 0, (LPARAM)&ti);
  }
  // Kept on the virtual screen.
  SIZE extent = {};
  QkGetTextExtent(QkGetUIFont(100), g_tipText, -1, &extent);
  const int vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int vr = vx + GetSystemMetrics(SM_CXVIRTUALSCREEN), vb = vy + GetSystemMetrics(SM_CYVIRTUALSCREEN);
  // Right and bottom are limited first, left and top last, so an oversized tip keeps its beginning
  // visible. With the right edge at 1920 and a text 60 wide, a tip asked for at 1900 moves to 1920
  // - 76 = 1844.
  if (pt.x + extent.cx + 16 > vr) pt.x = vr - (extent.cx + 16);
  if (pt.y + extent.cy > vb) pt.y = vb - extent.cy;
  if (pt.x < vx) pt.x = vx;
  if (pt.y < vy) pt.y = vy;
  SendMessageW(v->tooltip, TTM_TRACKPOSITION, 0, MAKELPARAM(pt.x, pt.y));
}

// Asks the host for the text of the shown point and shows it below the adjusted position.
void UpdateTip(tQKENVCURVESTATE* s, const tQKENVCURVEPOINT& shown, int adjustedY, bool blockDrag) {
  const EnvCurveCore& core = s->core;
  const int W = core.plot.right - core.plot.left;
  // Time to pixel, rounded by adding half the view length before dividing. For a view from 0 to
  // 1000, a width of 200 and time 503: (100600 + 500) / 1000 = 101.1, so 101 pixels from the left
  // edge. An empty view uses the left edge instead of dividing by zero.
  const int x = core.viewLength == 0
                    ? core.plot.left
                    : core.plot.left +
                          (int)std::trunc(((double)(shown.time - core.viewStart) * W + (double)(core.viewLength / 2)) /
                                          (double)core.viewLength);
  const int y = adjustedY + (blockDrag ? 26 : 18);
  WCHAR text[kTipChars];
  text[0] = 0;
  if (HWND host = core.view->textWindow) {
    tQKENVCURVETIPREQ req = {text, kTipChars, 0, &shown};
    SendMessageW(host, QKECVN_GETTIPTEXT, 0, (LPARAM)&req);
    // Forces an end on the host's text, whatever it wrote into the buffer.
    text[kTipChars - 1] = 0;
  }
  if (text[0])
    ShowTip(s, x, y, text);
  else
    HideTip(s);  // nothing to say: no tip
  // OnMouseMove has no repaint of its own for point, segment and selection drags; it relies on
  // this one, which runs even without a tip.
  InvalidatePlot(s);
}

// ---- mouse ---------------------------------------------------------------------------------------------

void SetCursorIfOther(HCURSOR c) {
  if (GetCursor() != c) SetCursor(c);
}

// Decides what a press begins. A point wins over a segment, and a miss starts the rubber band. A
// selected point or segment drags the whole selection, Shift on a segment inserts a point and
// drags it, and otherwise the single point or segment is dragged. The choice is stored as a flag
// in the view, with the mouse captured, and OnMouseMove and OnLButtonUp act on it.
void OnLButtonDown(tQKENVCURVESTATE* s, int x, int y, bool shift) {
  EnvCurveCore& core = s->core;
  tQKENVCURVEVIEW* v = core.view;
  SetFocus(s->window);
  if (core.current != 0) {
    core.current = 0;
    InvalidatePlot(s);
  }
  if (x < core.plot.left || x >= core.plot.right) return;
  v->grabX = v->grabY = 0;
  POINT off = {0, 0};
  int k = HitPoint(s, x, y, &off);
  const int seg = k < 0 ? HitSegment(s, x, y, &off) : -1;
  if (k < 0 && seg < 0) {
    if (core.selCount > 0) {
      ClearSel(core);
      InvalidatePlot(s);
      UpdateWindow(s->window);  // before the band is drawn over it
    }
    ClearSel(core);
    v->flags |= QKECV_RUBBERBAND;
    v->anchorX = x;
    v->anchorY = y;
    // -1 means that no band is on the screen yet, so the first move has nothing to erase.
    v->cornerX = -1;
    SetCapture(s->window);
    return;
  }
  // The offset from pointer to point or curve is added to later positions, so the grabbed thing
  // follows without a jump. The anchor is stored with the offset already applied.
  v->grabX = off.x;
  v->grabY = off.y;
  const int ax = x + off.x, ay = y + off.y;
  UINT cursor;
  if (k >= 0) {
    if (Selected(core, k)) {
      v->flags |= QKECV_DRAGSELECTION;
      cursor = kCursorSelection;
    } else {
      v->flags |= QKECV_DRAGPOINT;
      cursor = kCursorPointDrag;
    }
  } else if (shift) {
    k = InsertPoint(s, ax, ay);
    // No flag is set and no capture taken yet, so a refused insert leaves no drag behind.
    if (k < 0) return;
    InvalidatePlot(s);
    v->flags |= QKECV_DRAGPOINT;
    cursor = kCursorPointDrag;
  } else {
    k = seg;
    if (Selected(core, seg)) {
      v->flags |= QKECV_DRAGSELECTION;
      cursor = kCursorSelection;
    } else {
      v->flags |= QKECV_DRAGSEGMENT;
      cursor = kCursorSegment;
      // A segment drag borrows the selection: its two end points, or just the last point for the
      // flat stretch behind it. MoveSelection can then move them, and OnLButtonUp clears the
      // selection again.
      core.selStart = seg;
      core.selCount = seg == Count(First(s)) - 1 ? 1 : 2;
      InvalidatePlot(s);
    }
  }
  v->grabbed = k;
  v->anchorX = ax;
  v->anchorY = ay;
  g_pressTick = GetTickCount();
  g_moved = false;
  SetCapture(s->window);
  SetCursorIfOther(QkGetUICursor(cursor));
  HideTip(s);
}

// On a point, Shift deletes it and a plain double-click restores the default value. The first
// point can't be deleted, so Shift there restores its value as well.
void OnLButtonDblClk(tQKENVCURVESTATE* s, int x, int y) {
  EnvCurveCore& core = s->core;
  if (x < core.plot.left || x >= core.plot.right) return;
  tQKENVCURVE* c = First(s);
  const int k = HitPoint(s, x, y, nullptr);
  if (k >= 0) {
    if (ShiftDown() && k > 0)
      DeletePoint(s, k);
    else
      Points(c)[k].value = c->defaultValue;
    InvalidatePlot(s);
    return;
  }
  // Takes the Shift path of a press: a point is inserted under the pointer, and it can be dragged
  // until the button is released.
  if (HitSegment(s, x, y, nullptr) >= 0) OnLButtonDown(s, x, y, true);
}

// The rubber band from the anchor to the corner, inside the plot, in NOT-XOR with the DC's pen.
void XorBand(const tQKENVCURVESTATE* s) {
  const tQKENVCURVEVIEW* v = s->core.view;
  const RECT& pr = s->core.plot;
  HDC dc = GetDC(s->window);
  if (!dc) return;
  const int cx = Clamp<int>(v->cornerX, pr.left, pr.right - 1), cy = Clamp<int>(v->cornerY, pr.top, pr.bottom - 1);
  const int ax = v->anchorX, ay = v->anchorY;
  const int rop = SetROP2(dc, R2_NOTXORPEN);
  // LineTo leaves out its end pixel, so each corner of the closed outline is inverted once, not
  // twice.
  MoveToEx(dc, cx, ay, nullptr);
  LineTo(dc, ax, ay);
  LineTo(dc, ax, cy);
  LineTo(dc, cx, cy);
  LineTo(dc, cx, ay);
  SetROP2(dc, rop);
  ReleaseDC(s->window, dc);
}

// Carries out the drag chosen by OnLButtonDown. Pixels are turned into time and value first, then
// a block goes through MoveSelection while a single point is set directly. Each of these drags
// ends in UpdateTip.
void OnMouseMove(tQKENVCURVESTATE* s, int x, int y) {
  EnvCurveCore& core = s->core;
  tQKENVCURVEVIEW* v = core.view;
  if (!(v->flags & (QKECV_DRAGSELECTION | QKECV_DRAGPOINT | QKECV_DRAGSEGMENT | QKECV_RUBBERBAND))) return;
  // A short, small movement after the press is ignored, so a click or the first half of a
  // double-click doesn't shift anything. At a double-click time of 500 ms this lasts 333 ms, or
  // until the pointer reaches the system's drag distance. The unsigned subtraction stays right
  // when the tick count wraps.
  if (!g_moved) {
    const DWORD since = GetTickCount() - g_pressTick;
    const int drag = GetSystemMetrics(SM_CXDRAG);
    if (since < GetDoubleClickTime() * 2 / 3 && std::abs(x - v->anchorX) < drag && std::abs(y - v->anchorY) < drag)
      return;
    g_moved = true;
  }
  if (v->flags & QKECV_RUBBERBAND) {
    if (v->cornerX != -1) XorBand(s);
    // While captured, the mouse can report negative positions; raising them to 0 keeps a real
    // corner from being taken for the mark -1.
    v->cornerX = std::max(x, 0);
    v->cornerY = std::max(y, 0);
    XorBand(s);
    return;
  }
  tQKENVCURVE* c = First(s);
  const int n = Count(c);
  // The points may have changed since the press, so the grabbed index is checked before it is
  // used.
  if (v->grabbed < 0 || v->grabbed >= n) return;
  // Outside the plot the drag goes on along the nearest edge; right and bottom are exclusive,
  // hence the - 1.
  const int ax = Clamp<int>(x + v->grabX, core.plot.left, core.plot.right - 1);
  const int ay = Clamp<int>(y + v->grabY, core.plot.top, core.plot.bottom - 1);
  LONGLONG t = 0;
  float val = 0;
  PixelToPoint(&core, c, ax, ay, &t, &val);
  // A hold segment has one level, that of its start point. Its drag therefore skips the block move
  // and goes the way of a point drag, with the time left alone.
  const bool holdLevel = (v->flags & QKECV_DRAGSEGMENT) && Points(c)[v->grabbed].shape == QKCURVESHAPE_HOLD;
  tQKENVCURVEPOINT shown = {};
  if (v->flags & QKECV_DRAGSELECTION) {
    LONGLONG at = 0;
    float av = 0;
    // The step is the difference between the old anchor and the new position, so the anchor must
    // be converted before it is overwritten. An anchor at time 400 and a pointer at 430 give a dT
    // of 30.
    PixelToPoint(&core, c, v->anchorX, v->anchorY, &at, &av);
    v->anchorX = ax;
    v->anchorY = ay;
    MoveSelection(s, t - at, (double)val - av, true);
    // MoveSelection may have deleted points before the block, which shifts its indices.
    if (core.selStart >= 0) v->grabbed = core.selStart;
    shown.time = t;
    shown.value = ValueOnSegment(c, v->grabbed, t);
    UpdateTip(s, shown, ay, true);
    return;
  }
  if ((v->flags & QKECV_DRAGSEGMENT) && !holdLevel) {
    LONGLONG at = 0;
    float av = 0;
    PixelToPoint(&core, c, v->anchorX, v->anchorY, &at, &av);
    // Only the vertical anchor follows. The horizontal one stays, so the tip keeps showing the
    // value at the time where the segment was grabbed.
    v->anchorY = ay;
    ClampSelection(s);
    // With a single point the step is measured from its present value, so it lands on the
    // pointer's value: 0.40 now and 0.55 under the pointer give a dV of 0.15. With two points the
    // level at the previous anchor is the reference.
    const double ref = core.selCount == 1 && core.selStart >= 0 ? (double)Points(c)[core.selStart].value : (double)av;
    MoveSelection(s, 0, (double)val - ref, false);
    if (core.selStart >= 0) v->grabbed = core.selStart;
    shown.time = at;
    shown.value = core.selCount > 1 ? ValueOnSegment(c, v->grabbed, at) : val;
    UpdateTip(s, shown, ay, true);
    return;
  }
  tQKENVCURVEPOINT* p = Points(c);
  const int g = v->grabbed;
  p[g].value = Clamp<float>(val, c->valueMin, c->valueMax);
  // The first point keeps its time. An inner point stays at least 1 away from both neighbours, so
  // between 100 and 200 it can reach 101 to 199 and never absorbs them. The last point has just
  // timeLength as its upper limit.
  if (!holdLevel && g > 0) {
    LONGLONG nt = t;
    if (g < n - 1) {
      if (nt < p[g - 1].time + 1)
        nt = p[g - 1].time + 1;
      else if (nt > p[g + 1].time - 1)
        nt = p[g + 1].time - 1;
    } else {
      if (nt < p[g - 1].time + 1)
        nt = p[g - 1].time + 1;
      else if (nt > core.timeLength)
        nt = core.timeLength;
    }
    p[g].time = nt;
  }
  shown = p[g];
  UpdateTip(s, shown, ay, false);
}

void OnLButtonUp(tQKENVCURVESTATE* s, int x, int y) {
  // Without the capture no drag of this window is running, for instance when the press missed the
  // plot.
  if (GetCapture() != s->window) return;
  EnvCurveCore& core = s->core;
  tQKENVCURVEVIEW* v = core.view;
  ReleaseCapture();
  if (v->flags & QKECV_RUBBERBAND) {
    const int l = std::min(v->anchorX, x), r = std::max(v->anchorX, x);
    const int t = std::min(v->anchorY, y), b = std::max(v->anchorY, y);
    const tQKENVCURVE* c = First(s);
    ClearSel(core);
    for (int i = 0; i < Count(c); ++i) {
      const POINT p = PointToPixel(&core, c, i);
      // The right and bottom edges are exclusive, so a click without movement spans nothing and
      // just leaves the selection empty.
      if (l <= p.x && p.x < r && t <= p.y && p.y < b) {
        if (core.selStart < 0) {
          core.selStart = i;
          core.selCount = 1;
        } else {
          // A selection is one unbroken run of indices. If points 1 and 3 lie in the band and 2
          // above it, the count becomes 3 - 1 + 1 = 3 and point 2 is selected too.
          core.selCount = (DWORD)(i - core.selStart + 1);
        }
      }
    }
    // The repaint also removes the band, which isn't erased by a second XorBand here.
    InvalidatePlot(s);
    v->flags &= ~QKECV_RUBBERBAND;
    v->cornerX = -1;
  } else if (v->flags & QKECV_DRAGSEGMENT) {
    // Drops the end points that OnLButtonDown had selected just for this drag.
    ClearSel(core);
    InvalidatePlot(s);
  }
  v->flags &= ~(QKECV_DRAGSELECTION | QKECV_DRAGPOINT | QKECV_DRAGSEGMENT | 0x10u);
  // No point is held any more; OnKeyDown reads this to tell whether the arrow keys should move the
  // pointer.
  v->grabbed = -1;
  HideTip(s);
}

// ---- keys ------------------------------------------------------------------------------------------------

void MovePointer(tQKENVCURVESTATE* s, int dx, int dy) {
  POINT pt;
  GetCursorPos(&pt);
  POINT client = pt;
  ScreenToClient(s->window, &client);
  const RECT& pr = s->core.plot;
  client.x += dx;
  client.y += dy;
  if (dx && (client.x < pr.left || client.x >= pr.right)) return;
  if (dy && (client.y < pr.top || client.y >= pr.bottom)) return;
  SetCursorPos(pt.x + dx, pt.y + dy);
}

// Keyboard editing. Ctrl with an arrow moves the selection, a plain arrow steers a running drag,
// and Shift with Left, Right, Home or End resizes the selection. Cases that end in break repaint
// when changed is set; those that return take care of it themselves.
void OnKeyDown(tQKENVCURVESTATE* s, WPARAM key, LPARAM lp) {
  EnvCurveCore& core = s->core;
  tQKENVCURVEVIEW* v = core.view;
  tQKENVCURVE* c = First(s);
  const int n = Count(c);
  const bool shift = ShiftDown(), ctrl = CtrlDown();
  // The cases below use the selection as indices, so it must fit the present points first.
  ClampSelection(s);
  const bool any = core.selCount > 0;
  bool changed = false;
  switch (key) {
    case VK_TAB:
      PostMessageW(GetParent(s->window), WM_NEXTDLGCTL, (GetAsyncKeyState(VK_SHIFT) & 0x8000) ? 1 : 0, 0);
      return;
    case VK_ESCAPE:
      // While the mouse is captured, Escape is swallowed; otherwise the parent gets it, so that a
      // dialog can close.
      if (GetCapture() != s->window) PostMessageW(GetParent(s->window), WM_KEYDOWN, key, lp);
      return;
    case VK_END:
      if (shift && any) {
        core.selCount = (DWORD)(n - core.selStart);
        changed = true;
      }
      break;
    case VK_HOME:
      if (shift && any) {
        // Extends the block back to the first point: start 3 and count 2 become start 0 and count
        // 5.
        core.selCount += (DWORD)core.selStart;
        core.selStart = 0;
        changed = true;
      }
      break;
    case VK_LEFT:
    case VK_RIGHT:
      if (ctrl && any) {
        changed = MoveSelection(s, key == VK_LEFT ? -1 : 1, 0, true) != 0;
      } else if (!ctrl && v->grabbed >= 0) {
        MovePointer(s, key == VK_LEFT ? -1 : 1, 0);
      } else if (shift) {
        changed = true;
        if (key == VK_LEFT) {
          if (!any) {
            core.selStart = n - 1;
            core.selCount = 1;
          } else {
            // QKECV_EXTENDBACK records which end of the selection moves. With one point selected,
            // the arrow chooses the end: from point 4, Shift+Left selects 3 and 4, and a following
            // Shift+Right drops 3 again. With more points selected the flag stays, so the opposite
            // arrow shrinks the block from the same end.
            if (core.selCount == 1) v->flags |= QKECV_EXTENDBACK;
            if (!(v->flags & QKECV_EXTENDBACK)) {
              --core.selCount;
            } else if (core.selStart != 0) {
              --core.selStart;
              ++core.selCount;
            }
          }
        } else {
          // With nothing selected, Right begins at the first point and Left at the last.
          if (!any) {
            core.selStart = 0;
            core.selCount = 1;
          } else {
            if (core.selCount == 1) v->flags &= ~QKECV_EXTENDBACK;
            if (!(v->flags & QKECV_EXTENDBACK)) {
              if (core.selStart + (int)core.selCount < n) ++core.selCount;
            } else {
              ++core.selStart;
              --core.selCount;
            }
          }
        }
      }
      break;
    case VK_UP:
    case VK_DOWN:
      if (ctrl && any)
        changed = MoveSelection(s, 0, key == VK_UP ? 1.0 : -1.0, true) != 0;
      else if (!ctrl && v->grabbed >= 0)
        MovePointer(s, 0, key == VK_UP ? -1 : 1);
      break;
    case VK_INSERT:
      if (any) {
        const int last = core.selStart + (int)core.selCount - 1;
        if (last >= 0 && last < n) {
          const POINT p = PointToPixel(&core, c, last);
          // Adds a point 10 pixels right of the last selected one; the height passed in doesn't
          // matter, since InsertPoint reads the curve. InsertPoint doesn't widen the selection for
          // a point placed right behind it, so the count is raised here to take it in.
          if (InsertPoint(s, p.x + 10, p.y - 1) >= 0) ++core.selCount;
        }
      }
      InvalidatePlot(s);
      return;
    case VK_DELETE:
      DeleteSelection(s);
      InvalidatePlot(s);
      return;
    case 'A':
      if (ctrl) {
        // Ctrl+A is a toggle: with something selected it clears the selection.
        if (!any) {
          core.selStart = 0;
          core.selCount = (DWORD)n;
        } else {
          ClearSel(core);
        }
        changed = true;
      }
      break;
    default: break;
  }
  if (changed) InvalidatePlot(s);
}

// ---- context menus, commands and the value entry ----------------------------------------------------------

HMENU BuildMenu(const MenuRow* rows, size_t count) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    MENUITEMINFOW mi = {};
    mi.cbSize = sizeof mi;
    if (!rows[i].id) {
      mi.fMask = MIIM_FTYPE;
      mi.fType = MFT_SEPARATOR;
    } else {
      mi.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING;
      mi.fType = MFT_STRING;
      mi.wID = rows[i].id;
      // The cast is only for the structure's type: an insert reads the string and doesn't write to
      // it.
      mi.dwTypeData = const_cast<LPWSTR>(qk::KernelString(*rows[i].text));
    }
    InsertMenuItemW(menu, (UINT)i, TRUE, &mi);
  }
  return menu;
}

// The id is passed a second time as the new id, so the item can still be found by it.
void Relabel(HMENU menu, UINT id, LPCWSTR text) { ModifyMenuW(menu, id, MF_BYCOMMAND | MF_STRING, id, text); }

// The in-place edit: a single-line "Edit" over the rectangle, run in a local loop while it has the
// focus. True when the text was accepted (it is then in text).
bool EditText(tQKENVCURVESTATE* s, const RECT& box, LPWSTR text, int capacity) {
  const tQKUIFONTSIZE* size = QkGetUIFontSize(100);
  const int cy = size ? size->cy : 13;
  const int h = cy + 4, top = box.top + ((box.bottom - box.top) - h) / 2;
  HINSTANCE inst = (HINSTANCE)GetWindowLongPtrW(s->window, GWLP_HINSTANCE);
  HWND edit = CreateWindowExW(WS_EX_NOPARENTNOTIFY, u"Edit", text, WS_CHILD | WS_BORDER | ES_AUTOHSCROLL, box.left, top,
                              box.right - box.left, h, s->window, nullptr, inst, nullptr);
  if (!edit) return false;  // E_OUTOFMEMORY: as a cancel
  SendMessageW(edit, WM_SETFONT, (WPARAM)QkGetUIFont(100), 0);
  SendMessageW(edit, EM_LIMITTEXT, 80, 0);
  SendMessageW(edit, EM_SETSEL, 0, -1);
  ShowWindow(edit, SW_SHOW);
  SetFocus(edit);
  bool accepted = false, held = false;
  MSG m;
  // A message ends the entry (true, and it is left for the caller's loop) or is handled here.
  auto ends = [&](const MSG& msg, bool* cancel) {
    *cancel = false;
    // Presses outside the edit, the wheel and system keys end the entry and accept the text;
    // Alt+Backspace stays with the edit, as its undo key. Escape cancels, Enter and Tab accept.
    switch (msg.message) {
      case WM_LBUTTONDOWN:
      case WM_RBUTTONDOWN:
      case WM_NCLBUTTONDOWN:
      case WM_NCRBUTTONDOWN: return msg.hwnd != edit;
      case WM_MOUSEWHEEL:
      case WM_MBUTTONDOWN:
      case WM_QUIT:
      case WM_CANCELMODE: return true;
      case WM_SYSKEYDOWN: return msg.wParam != VK_BACK;
      case WM_KEYDOWN:
        if (msg.hwnd != edit) return false;
        if (msg.wParam == VK_ESCAPE) {
          *cancel = true;
          return true;
        }
        return msg.wParam == VK_RETURN || msg.wParam == VK_TAB;
      default: return false;
    }
  };
  while (GetFocus() == edit) {
    bool cancel = false;
    // Looks without removing, so that a press outside the edit stays queued and still reaches its
    // window after the entry.
    if (PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE)) {
      if (ends(m, &cancel)) {
        // The ending key is taken out of the queue; left there, it would act a second time on
        // whatever window has the focus next.
        if (cancel || m.message == WM_KEYDOWN) PeekMessageW(&m, nullptr, m.message, m.message, PM_REMOVE);
        accepted = !cancel;
        break;
      }
      PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
    } else {
      // Nothing queued: wait in GetMessageW (its idle runs the thread's scripted input in tests).
      const BOOL got = GetMessageW(&m, nullptr, 0, 0);
      if (got <= 0 || ends(m, &cancel)) {
        // GetMessageW has already removed the message, so it is posted again once the edit is
        // gone. An ending key is dropped, as above.
        if (!cancel && got > 0 && m.message != WM_KEYDOWN) held = true;  // put back below
        // The quit request was consumed here; it is posted again with its exit code so that the
        // outer loop ends too.
        if (got == 0) PostQuitMessage((int)m.wParam);
        accepted = !cancel;
        break;
      }
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  // Must come before DestroyWindow, which takes the text with it.
  if (accepted) GetWindowTextW(edit, text, capacity);
  DestroyWindow(edit);
  SetCursor(QkGetUICursor(kArrow));
  if (held) PostMessageW(m.hwnd, m.message, m.wParam, m.lParam);
  return accepted;
}

// The host turns the value into text and back, so this code knows nothing of units. Without a
// host, or after a cancelled or empty entry, the value stays as it was.
void EnterValue(tQKENVCURVESTATE* s, int i) {
  EnvCurveCore& core = s->core;
  tQKENVCURVE* c = First(s);
  HWND host = core.view->textWindow;
  tQKENVCURVEVALUETEXT rec = {};
  rec.value = Points(c)[i].value;
  if (host) SendMessageW(host, QKECVN_FORMATVALUE, 0, (LPARAM)&rec);
  WCHAR text[81] = {};
  std::memcpy(text, rec.text, sizeof rec.text);
  const POINT p = PointToPixel(&core, c, i);
  const tQKUIFONTSIZE* size = QkGetUIFontSize(100);
  const int cx = size ? size->cx : 7, cy = size ? size->cy : 13;
  const int chars = std::max(lstrlenW(text) + 1, 10);
  const RECT& pr = core.plot;
  // The box goes to the upper right of the point, at least 10 characters wide. With cx = 7 and p.x
  // = 100 it spans 101 to 171; if the plot ends at 160 it flips to 30 to 100.
  int left = std::max<int>(p.x + 1, pr.left + 2), bottom = std::min<int>(p.y, pr.bottom - 2);
  int right = left + cx * chars, top = bottom - (cy + 3);
  if (right >= pr.right - 2) {
    right = std::min<int>(p.x, pr.right - 2);
    left = right - cx * chars;
  }
  // Too close to the top it moves below the point. With cy = 13, p.y = 50 and the plot's top at
  // 40, the box would be 34 to 50 and becomes 50 to 66.
  if (top <= pr.top + 2) {
    top = std::max<int>(pr.top + 2, p.y);
    bottom = top + cy + 3;
  }
  const RECT box = {left - 2, top - 1, right, bottom};
  if (!EditText(s, box, text, 81) || !text[0] || !host) return;
  rec = tQKENVCURVEVALUETEXT{};
  std::memcpy(rec.text, text, sizeof rec.text);
  SendMessageW(host, QKECVN_PARSEVALUE, 0, (LPARAM)&rec);
  // The entry loop and the host's handler ran other code, so curve and count are read again before
  // the write.
  c = First(s);
  if (i < Count(c)) Points(c)[i].value = Clamp<float>((float)rec.value, c->valueMin, c->valueMax);
}

// Applies one command to point i; ContextMenu decides for which points it is called. An index
// outside the curve is ignored.
void DoCommand(tQKENVCURVESTATE* s, UINT cmd, int i, POINT click) {
  EnvCurveCore& core = s->core;
  tQKENVCURVE* c = First(s);
  if (i < 0 || i >= Count(c)) return;
  // The reference points into the list's storage, so the branches that insert, delete or run the
  // value entry return without using it again.
  tQKENVCURVEPOINT& p = Points(c)[i];
  switch (cmd) {
    case QKECVC_SETMAX: p.value = c->valueMax; return;
    case QKECVC_SETDEFAULT: p.value = c->defaultValue; return;
    case QKECVC_SETMIN: p.value = c->valueMin; return;
    case QKECVC_SETTO: EnterValue(s, i); return;
    case QKECVC_ADDPOINT: InsertPoint(s, click.x, click.y); return;
    case QKECVC_DELETE:
      if (Selected(core, i))
        DeleteSelection(s);
      else
        DeletePoint(s, i);
      return;
    // Mirrors the value within the range: with 2 to 10, a 3 becomes 10 - (3 - 2) = 9, while the
    // middle value 6 stays.
    case QKECVC_FLIP: p.value = c->valueMax - (p.value - c->valueMin); return;
    case QKECVC_SELECTALL:
      if (core.selCount == 0) {
        core.selStart = 0;
        core.selCount = (DWORD)Count(c);
      } else {
        core.selCount = 0;
      }
      return;
    case QKECVC_RESETALL:
      ClearSel(core);
      ResetCurve(c);
      return;
    default:
      for (const ShapeCommand& sc : kShapes)
        if (sc.id == cmd) p.shape = sc.shape;
      return;
  }
}

// Builds the menu for the point or segment under the pointer, adapts it, waits for the choice and
// carries it out. A click on neither opens nothing.
void ContextMenu(tQKENVCURVESTATE* s, int x, int y) {
  EnvCurveCore& core = s->core;
  core.current = 0;
  tQKENVCURVE* c = First(s);
  const int k = HitPoint(s, x, y, nullptr);
  const int seg = k < 0 ? HitSegment(s, x, y, nullptr) : -1;
  if (k < 0 && seg < 0) return;
  const int index = k >= 0 ? k : seg;
  HMENU menu = k >= 0 ? BuildMenu(kPointMenu, std::size(kPointMenu)) : BuildMenu(kSegmentMenu, std::size(kSegmentMenu));
  if (!menu) return;
  if (k >= 0) {
    // DeletePoint refuses the first point, so its entry is grayed.
    if (k == 0) EnableMenuItem(menu, QKECVC_DELETE, MF_BYCOMMAND | MF_GRAYED);
    // The three value entries get a caption made from a common format and a word. Minimum or
    // maximum is removed when it equals the default, as it would repeat that entry's effect.
    const struct {
      UINT id;
      QKLANGSTRINGID* word;
      bool remove;
    } values[] = {{QKECVC_SETMIN, &QKLS_ECV_MIN, c->valueMin == c->defaultValue},
                  {QKECVC_SETMAX, &QKLS_ECV_MAX, c->valueMax == c->defaultValue},
                  {QKECVC_SETDEFAULT, &QKLS_ECV_DEFAULT, false}};
    for (const auto& item : values) {
      if (item.remove) {
        DeleteMenu(menu, item.id, MF_BYCOMMAND);
        continue;
      }
      WCHAR label[128];
      QkCchPrintF(label, 128, nullptr, qk::KernelString(QKLS_ECV_SETTOVALUE), qk::KernelString(*item.word));
      Relabel(menu, item.id, label);
    }
    // Matches a double-click on a point, which also sets the default value.
    SetMenuDefaultItem(menu, QKECVC_SETDEFAULT, FALSE);
  } else {
    LONGLONG t = 0;
    PixelToPoint(&core, c, x, y, &t, nullptr);
    // Tests beforehand two of the conditions under which InsertPoint refuses: a time before the
    // first point and a time already taken.
    bool refused = Count(c) == 0 || t < Points(c)[0].time;
    for (int i = 0; i < Count(c) && !refused; ++i)
      if (Points(c)[i].time == t) refused = true;
    if (refused)
      EnableMenuItem(menu, QKECVC_ADDPOINT, MF_BYCOMMAND | MF_GRAYED);
    else
      SetMenuDefaultItem(menu, QKECVC_ADDPOINT, FALSE);
  }
  const INT shape = Points(c)[index].shape;
  for (const ShapeCommand& sc : kShapes)
    CheckMenuItem(menu, sc.id, MF_BYCOMMAND | (sc.shape == shape ? MF_CHECKED : MF_UNCHECKED));
  static const UINT kCull[] = {QKECVC_PROPERTIES};
  QkCullMenu(menu, kCull, 1, TRUE);
  ClampSelection(s);
  // The captions follow what the commands will do: with a selection, Select All clears it; without
  // one, Flip works on every point.
  if (core.selCount > 0)
    Relabel(menu, QKECVC_SELECTALL, qk::KernelString(QKLS_ECV_SELECTNONE));
  else
    Relabel(menu, QKECVC_FLIP, qk::KernelString(QKLS_ECV_FLIPALL));
  POINT screen = {x, y};
  ClientToScreen(s->window, &screen);
  // TPM_RETURNCMD returns the chosen id, or 0 when the menu is dismissed, and TPM_NONOTIFY keeps
  // the window from getting a command message as well.
  const UINT cmd = (UINT)TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, screen.x, screen.y, 0,
                                        s->window, nullptr);
  DestroyMenu(menu);
  const POINT click = {x, y};
  // Flip works on the selection even when the clicked point lies outside it, and on the whole
  // curve when nothing is selected.
  if (cmd == QKECVC_FLIP) {
    if (core.selCount > 0) {
      for (int i = core.selStart; i < core.selStart + (int)core.selCount; ++i) DoCommand(s, cmd, i, click);
    } else {
      for (int i = 0; i < Count(c); ++i) DoCommand(s, cmd, i, click);
    }
  } else if (cmd == QKECVC_SETTO || cmd == QKECVC_DELETE || cmd == QKECVC_ADDPOINT || cmd == QKECVC_SELECTALL ||
             cmd == QKECVC_RESETALL) {
    // Run once, for the clicked item. Delete already handles the whole selection by itself, and a
    // loop would go on over indices that have shifted.
    DoCommand(s, cmd, index, click);
  } else if (cmd != 0) {
    // Values and shapes go to the whole selection if the clicked point belongs to it, otherwise to
    // that point alone.
    if (Selected(core, index)) {
      for (int i = core.selStart; i < core.selStart + (int)core.selCount; ++i) DoCommand(s, cmd, i, click);
    } else {
      DoCommand(s, cmd, index, click);
    }
  }
  InvalidatePlot(s);
}

void OnSetCursor(tQKENVCURVESTATE* s) {
  // WM_SETCURSOR carries no position, so the pointer is asked for and converted.
  POINT pt;
  GetCursorPos(&pt);
  ScreenToClient(s->window, &pt);
  UINT id = kArrow;
  if (HitPoint(s, pt.x, pt.y, nullptr) >= 0) {
    id = kCursorPointDrag;
  } else {
    const int seg = HitSegment(s, pt.x, pt.y, nullptr);
    if (seg >= 0) id = Selected(s->core, seg) ? kCursorSelection : kCursorSegment;
  }
  SetCursor(QkGetUICursor(id));
}

}  // namespace qk::ecvedit

namespace qk::ecv {

using namespace qk::ecvedit;

// Creates the tooltip window that ShowTip and HideTip use. False when it couldn't be created.
bool CreateTooltip(tQKENVCURVESTATE* s, HINSTANCE instance) {
  tQKENVCURVEVIEW* v = s->core.view;
  v->tooltip = CreateWindowExW(WS_EX_NOPARENTNOTIFY, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, s->window, nullptr, instance, nullptr);
  if (!v->tooltip) return false;
  SendMessageW(v->tooltip, TTM_SETDELAYTIME, TTDT_AUTOPOP, 60000);
  SendMessageW(v->tooltip, WM_SETFONT, (WPARAM)GetStockObject(DEFAULT_GUI_FONT), 0);
  v->tool.cbSize = sizeof v->tool;
  v->tool.hwnd = s->window;
  v->tool.uId = 1;
  // Points into the view's own buffer, so the view has to outlive the tooltip.
  v->tool.lpszText = v->toolText;
  GetClientRect(s->window, &v->tool.rect);
  SendMessageW(v->tooltip, TTM_ADDTOOLW, 0, (LPARAM)&v->tool);  // never shown: its text stays empty
  return true;
}

// May be called repeatedly and without a view. The tracking tool goes with the window, so the flag
// is reset with it.
void DestroyTooltip(tQKENVCURVESTATE* s) {
  tQKENVCURVEVIEW* v = s->core.view;
  if (v && v->tooltip) {
    DestroyWindow(v->tooltip);
    v->tooltip = nullptr;
    v->tracking = 0;
  }
}

bool HandleInput(tQKENVCURVESTATE* s, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
  // The macros keep the sign, which captured drags left of or above the window need. For keys
  // these two values mean nothing and aren't used.
  const int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
  *result = 0;
  switch (msg) {
    case WM_SETCURSOR:
      // Borders and other non-client parts are left to the default handling. For the client area
      // the result 1 stops further processing, so the cursor set here stays.
      if (LOWORD(lp) != HTCLIENT) return false;
      OnSetCursor(s);
      *result = 1;
      return true;
    case WM_LBUTTONDOWN: OnLButtonDown(s, x, y, ShiftDown()); return true;
    case WM_LBUTTONDBLCLK: OnLButtonDblClk(s, x, y); return true;
    case WM_MOUSEMOVE: OnMouseMove(s, x, y); return true;
    case WM_LBUTTONUP: OnLButtonUp(s, x, y); return true;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
      // With the left button held a drag may be running, and no menu opens in the middle of it.
      if (!(wp & MK_LBUTTON)) ContextMenu(s, x, y);
      return true;
    // Reported as handled, because DefWindowProc would turn it into WM_CONTEXTMENU, while the menu
    // here already opens on the press.
    case WM_RBUTTONUP: *result = 1; return true;
    case WM_KEYDOWN: OnKeyDown(s, wp, lp); return true;
    case WM_KEYUP: return true;
    default: return false;
  }
}

}  // namespace qk::ecv
