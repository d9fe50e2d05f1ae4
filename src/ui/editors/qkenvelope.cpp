/*
 * Implements a window class for editing an envelope: a list of time/value points shown as square
 * handles joined by lines, which the mouse and keyboard can add, move, select and delete.
 * EnvelopeProc receives the messages and hands them to the handlers above it, which share one
 * EnvelopeState per window; OnCreate allocates it and OnDestroy frees it. A drag starts in
 * OnLButtonDown, which takes the mouse capture and sets a flag or a grabbed index, goes on in
 * OnMouseMove, and ends in OnLButtonUp, OnEscape or CancelDragQuietly. Locks, limits and the
 * selection refer to points by index, so code that inserts or removes a point has to renumber
 * them. Points are drawn in NOT-XOR on top of the finished background, so a change on screen is an
 * erase with the old state followed by a draw with the new one.
 */
#include "ui/editors/qkenvelope.h"

#include <cmath>
#include <cstring>

#include "base/qkresource.h"
#include "ui/toolkit/qkuitoolkit.h"

using qk::EnvelopeState;

namespace qk::envimpl {

constexpr int kSelectionColour = 113;  // UI colour of selected points and the end-marker line
constexpr int kGridColour = 112;
constexpr UINT kCursorPoint = 4;    // UI cursor over a point
constexpr UINT kCursorSegment = 5;  // UI cursor over a segment
// Largest capacity that SetCapacity accepts.
constexpr DWORD kMaxCapacity = 4095;

// ---- global-heap blocks: moveable, zero-filled, locked for their whole life ---------------------

void* EnvAlloc(SIZE_T bytes) {
  // A request for zero bytes still gets a one-byte block, so a null result means failure and
  // nothing else.
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes ? bytes : 1);
  if (!h) return nullptr;
  void* p = GlobalLock(h);
  if (!p) GlobalFree(h);
  return p;
}

void EnvFree(void* p) {
  if (!p) return;
  // The handle is not stored anywhere; it is recovered from the address, so p must be exactly the
  // pointer that EnvAlloc returned.
  HGLOBAL h = GlobalHandle(p);
  GlobalUnlock(h);
  GlobalFree(h);
}

// Grows an array block of `count` items of `size` bytes by `step` items; null when it cannot.
template <typename T>
bool EnvGrow(T*& items, DWORD& capacity, DWORD count, DWORD step) {
  // On failure the old block and its capacity stay as they were, so the caller's list is still
  // usable. A null list with capacity 0 is a valid start: with a step of 5 it becomes a
  // zero-filled block of 5 items.
  T* grown = static_cast<T*>(EnvAlloc((SIZE_T)(capacity + step) * sizeof(T)));
  if (!grown) return false;
  if (items && count) std::memcpy(grown, items, (size_t)count * sizeof(T));
  EnvFree(items);
  items = grown;
  capacity += step;
  return true;
}

void Beep() { MessageBeep(0); }

EnvelopeState* State(HWND hwnd) { return qk::GetEnvelopeState(hwnd); }

// No selection is stored as -1/-1, but a range whose last index is below its first also counts as
// empty. DeletePoint produces one when it removes the only selected point: 3..3 becomes 3..2.
bool HasSelection(const EnvelopeState* s) { return s->selFirst >= 0 && s->selLast >= s->selFirst; }
bool Selected(const EnvelopeState* s, int i) { return HasSelection(s) && i >= s->selFirst && i <= s->selLast; }
void ClearSelection(EnvelopeState* s) { s->selFirst = s->selLast = -1; }

// ---- coordinate mapping ------------------------------------------------------------------------------

int Width(const EnvelopeState* s) { return s->client.right - s->client.left; }
int Height(const EnvelopeState* s) { return s->client.bottom - s->client.top; }

// Maps linearly, with the value axis turned upside down because pixel rows grow downwards. With
// both ranges 0..100 in a 200 by 100 client area, the point {25, 75} gives x = 25 * 200 / 100 = 50
// and y = 100 - 75 = 25. An empty range or client area leaves that coordinate at 0 instead of
// dividing by zero.
POINT PointToPixel(const EnvelopeState* s, const tQKENVPOINT& p) {
  const int W = Width(s), H = Height(s);
  POINT px = {0, 0};
  // The cast comes before the subtraction, so a range wider than a LONG can hold does not
  // overflow.
  const double tr = (double)s->timeMax - s->timeMin, vr = (double)s->valueMax - s->valueMin;
  if (tr != 0 && W > 0) px.x = (LONG)std::trunc(((double)p.time - s->timeMin) * W / tr);
  if (vr != 0 && H > 0) px.y = (LONG)std::trunc(H - ((double)p.value - s->valueMin) * H / vr);
  return px;
}

POINT PixelOf(const EnvelopeState* s, int i) { return PointToPixel(s, s->points[i]); }

// Inverse of PointToPixel, without clamping: a pixel outside the client area gives a time or value
// outside the range, so callers clamp where it matters. Both directions truncate, so a round trip
// can lose a pixel: with range 0..100 and width 300, x = 100 gives time 33, which maps back to x =
// 99.
tQKENVPOINT PixelToPoint(const EnvelopeState* s, int x, int y) {
  const int W = Width(s), H = Height(s);
  tQKENVPOINT p = {s->timeMin, s->valueMin};
  if (W > 0) p.time = s->timeMin + (LONG)std::trunc(((double)s->timeMax - s->timeMin) * (x - s->client.left) / W);
  if (H > 0) p.value = s->valueMin + (LONG)std::trunc(((double)s->valueMax - s->valueMin) * (s->client.bottom - y) / H);
  return p;
}

int EndMarkerX(const EnvelopeState* s) {
  // Scaled to the width less one, so that an end time equal to timeMax lands on the last visible
  // column: 199 in a client area 200 wide.
  const int W1 = Width(s) - 1;
  const double tr = (double)s->timeMax - s->timeMin;
  if (tr == 0 || W1 <= 0) return s->client.right;
  return (int)std::trunc(((double)s->endTime - s->timeMin) * W1 / tr);
}

// ---- locks and limits ----------------------------------------------------------------------------------

int FindLocked(const EnvelopeState* s, DWORD index) {
  // The result is the position in the lock list, not a point index. The list is in the order the
  // locks were set, hence the linear search.
  for (DWORD i = 0; i < s->lockedCount; ++i)
    if (s->locked[i] == index) return (int)i;
  return -1;
}
// The sign test comes first because -1, the "no point" index, would turn into a huge DWORD in the
// cast.
bool IsLocked(const EnvelopeState* s, int index) { return index >= 0 && FindLocked(s, (DWORD)index) >= 0; }

// The result points into the limits array. It goes stale as soon as the array grows or a record is
// removed, so use it at once and do not keep it.
tQKENVLIMITS* FindLimits(const EnvelopeState* s, DWORD index) {
  for (DWORD i = 0; i < s->limitsCount; ++i)
    if (s->limits[i].index == index) return &s->limits[i];
  return nullptr;
}

bool RemoveLimits(EnvelopeState* s, DWORD index) {
  for (DWORD i = 0; i < s->limitsCount; ++i)
    if (s->limits[i].index == index) {
      // Closes the gap and keeps the order of the remaining records; for the last record the
      // length is 0 and nothing moves.
      std::memmove(&s->limits[i], &s->limits[i + 1], (size_t)(s->limitsCount - i - 1) * sizeof(tQKENVLIMITS));
      --s->limitsCount;
      return true;
    }
  return false;
}

// The first locked entry and the first limits record that refer to `from` now refer to `to`.
void MoveIndex(EnvelopeState* s, DWORD from, DWORD to) {
  // The index `to` must already be free, or two entries end up naming the same point. Callers that
  // shift a whole run therefore choose their direction: AddPoint goes from the top down,
  // RemovePoint from the bottom up.
  const int l = FindLocked(s, from);
  if (l >= 0) s->locked[l] = to;
  if (tQKENVLIMITS* r = FindLimits(s, from)) r->index = to;
}

void FreeLocksAndLimits(EnvelopeState* s) {
  EnvFree(s->locked);
  EnvFree(s->limits);
  s->locked = nullptr;
  s->limits = nullptr;
  // With the counts and capacities back at 0, the next lock or limit allocates a new block through
  // EnvGrow.
  s->lockedCount = s->lockedCapacity = s->limitsCount = s->limitsCapacity = 0;
}

// ---- drawing ------------------------------------------------------------------------------------------

// NOT-XOR drawing of the points first ... last and the lines between them: drawing the same range
// twice restores the picture.
void DrawPoints(const EnvelopeState* s, HDC dc, int first, int last) {
  if (!s->points || s->count == 0) return;
  const int n = (int)s->count;
  // Callers pass neighbours such as k - 1 and k + 1 without checking them, so the range is cut to
  // the array here: for k = 0, -1..1 becomes 0..1.
  if (first < 0) first = 0;
  if (last > n - 1) last = n - 1;
  if (last < first) last = first;
  if (first > n - 1) return;
  const int oldRop = SetROP2(dc, R2_NOTXORPEN);
  HPEN black = (HPEN)GetStockObject(BLACK_PEN);
  HPEN selected = QkGetUIPen(kSelectionColour);
  // The pen the DC came with draws the joining lines and is also the one to put back at the end.
  HGDIOBJ own = GetCurrentObject(dc, OBJ_PEN);
  POINT prev = {};
  for (int i = first; i <= last; ++i) {
    const POINT p = PixelOf(s, i);
    if (i > first) {
      // The joining line, with the DC's own pen; the line to the envelope's last point ends one
      // pixel further right, so that its end pixel is drawn as well.
      SelectObject(dc, own);
      MoveToEx(dc, prev.x, prev.y, nullptr);
      LineTo(dc, i == n - 1 ? p.x + 1 : p.x, p.y);
    }
    // The pen depends on the current selection, so the selection must not change between drawing a
    // point and erasing it, or the old handle would not cancel out.
    SelectObject(dc, Selected(s, i) ? (HGDIOBJ)selected : (HGDIOBJ)black);
    // LineTo leaves out its end pixel, so these four chained lines touch each pixel of the square
    // just once. In NOT-XOR a pixel drawn twice would vanish.
    MoveToEx(dc, p.x + 5, p.y - 5, nullptr);
    LineTo(dc, p.x - 5, p.y - 5);
    LineTo(dc, p.x - 5, p.y + 5);
    LineTo(dc, p.x + 5, p.y + 5);
    LineTo(dc, p.x + 5, p.y - 5);
    prev = p;
  }
  SelectObject(dc, own);
  SetROP2(dc, oldRop);
}

// Incremental drawing on the window; only while the points are shown.
void DrawPointsNow(const EnvelopeState* s, int first, int last) {
  // Paint leaves the points out while the window is disabled, so an "erase" here would draw them
  // instead.
  if (!s->enabled) return;
  HDC dc = GetDC(s->window);
  if (!dc) return;
  DrawPoints(s, dc, first, last);
  ReleaseDC(s->window, dc);
}
// Used in pairs around a change to the points or the selection: the first call erases the old
// picture, the second draws the new one. Both must see a consistent state, so the change has to
// sit entirely between them.
void DrawAllNow(const EnvelopeState* s) { DrawPointsNow(s, 0, (int)s->count - 1); }

// The resting marker, drawn in the DC's current mode as part of the background; XorEndMarkerLine
// handles the moving one.
void DrawEndMarkerLine(const EnvelopeState* s, HDC dc, int x) {
  HPEN pen = CreatePen(PS_SOLID, 2, QkGetUIColor(kSelectionColour));
  if (!pen) return;
  HGDIOBJ old = SelectObject(dc, pen);
  MoveToEx(dc, x, s->client.bottom, nullptr);
  LineTo(dc, x, s->client.top);
  // A pen cannot be deleted properly while it is selected, so the old one goes back first.
  SelectObject(dc, old);
  DeleteObject(pen);
}

// The end-marker line while it is dragged, in NOT-XOR (top to bottom).
void XorEndMarkerLine(const EnvelopeState* s, int x) {
  HDC dc = GetDC(s->window);
  if (!dc) return;
  // Drawing at the same x a second time removes the line. OnMouseMove keeps the last x in trackX
  // for that purpose.
  const int oldRop = SetROP2(dc, R2_NOTXORPEN);
  HPEN pen = CreatePen(PS_SOLID, 2, QkGetUIColor(kSelectionColour));
  if (pen) {
    HGDIOBJ old = SelectObject(dc, pen);
    MoveToEx(dc, x, s->client.top, nullptr);
    LineTo(dc, x, s->client.bottom);
    SelectObject(dc, old);
    DeleteObject(pen);
  }
  SetROP2(dc, oldRop);
  ReleaseDC(s->window, dc);
}

// The rubber band from the anchor to the tracking corner (kept inside the client area), dotted, in
// NOT-XOR.
void XorRubberBand(const EnvelopeState* s) {
  HDC dc = GetDC(s->window);
  if (!dc) return;
  // Only the right and bottom need a limit here, as OnMouseMove already keeps the tracking corner
  // from going below 0. The corner may lie left of or above the anchor; the four lines are drawn
  // just the same.
  const int right = s->trackX < Width(s) - 1 ? s->trackX : Width(s) - 1;
  const int bottom = s->trackY < Height(s) - 1 ? s->trackY : Height(s) - 1;
  const int left = s->anchorX, top = s->anchorY;
  const int oldRop = SetROP2(dc, R2_NOTXORPEN);
  HPEN pen = CreatePen(PS_DOT, 1, RGB(0, 0, 0));
  if (pen) {
    HGDIOBJ old = SelectObject(dc, pen);
    MoveToEx(dc, right, top, nullptr);
    LineTo(dc, left, top);
    LineTo(dc, left, bottom);
    LineTo(dc, right, bottom);
    LineTo(dc, right, top);
    SelectObject(dc, old);
    DeleteObject(pen);
  }
  SetROP2(dc, oldRop);
  ReleaseDC(s->window, dc);
}

// Paints before it returns, whereas Repaint only marks the window and leaves the painting to a
// later WM_PAINT, so that several requests in a row merge into one.
void Redraw(HWND hwnd) {
  InvalidateRect(hwnd, nullptr, TRUE);
  UpdateWindow(hwnd);
}
void Repaint(HWND hwnd) { InvalidateRect(hwnd, nullptr, FALSE); }

void DrawGrid(const EnvelopeState* s, HDC dc, DWORD style) {
  const RECT& c = s->client;
  const int W = Width(s), H = Height(s);
  HPEN pen = CreatePen(PS_SOLID, 1, s->gridColour);
  HGDIOBJ old = pen ? SelectObject(dc, pen) : nullptr;
  const bool quarters = (style & QKENVS_GRIDMASK) != QKENVS_NOQUARTERS;
  auto hline = [&](int y) {
    MoveToEx(dc, c.left, y, nullptr);
    LineTo(dc, c.right, y);
  };
  auto vline = [&](int x) {
    MoveToEx(dc, x, c.top, nullptr);
    LineTo(dc, x, c.bottom);
  };
  // A division count below 1, such as the initial -1, selects the standard grid: a centre line
  // plus, unless the style turns them off, lines at the quarters.
  if (s->valueDivisions < 1) {
    hline(c.top + H / 2);
    if (quarters) {
      hline(c.top + H / 4);
      hline(c.top + 3 * H / 4);
    }
  } else {
    // N divisions give N + 1 lines, both edges included, each rounded to the nearest pixel. For a
    // height of 100 and 3 divisions they fall at 0, 33, 67 and 100.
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

// Picks the first background available: the bitmap stretched over the client area, then the
// window's own brush, then the class brush through DefWindowProcW.
void PaintBackground(HWND hwnd, const EnvelopeState* s, HDC dc) {
  const RECT& c = s->client;
  if (s->background) {
    BITMAP bm = {};
    GetObjectW(s->background, sizeof bm, &bm);
    HDC src = CreateCompatibleDC(dc);
    if (src) {
      HGDIOBJ old = SelectObject(src, s->background);
      StretchBlt(dc, c.left, c.top, Width(s), Height(s), src, 0, 0, bm.bmWidth, bm.bmHeight, SRCCOPY);
      // A bitmap can be selected into only one DC at a time, so it is taken out again for the next
      // paint.
      SelectObject(src, old);
      DeleteDC(src);
    }
  } else if (s->backgroundBrush) {
    FillRect(dc, &c, s->backgroundBrush);
  } else {
    // Always filled, also for a repaint that did not ask for erasing: the off-screen bitmap starts
    // empty and would otherwise show through.
    DefWindowProcW(hwnd, WM_ERASEBKGND, (WPARAM)dc, 0);
  }
}

// Background, grid, marker line and focus rectangle are composed off screen and copied in one
// step, which avoids flicker. The points are added afterwards, straight on the window's DC.
void Paint(HWND hwnd, EnvelopeState* s) {
  PAINTSTRUCT ps;
  HDC pdc = BeginPaint(hwnd, &ps);
  if (!pdc) return;
  const RECT& c = s->client;
  HDC mem = CreateCompatibleDC(pdc);
  HBITMAP bits = mem ? CreateCompatibleBitmap(pdc, c.right, c.bottom) : nullptr;
  HGDIOBJ oldBits = bits ? SelectObject(mem, bits) : nullptr;
  // If the memory DC or its bitmap cannot be created, everything is drawn directly on the window,
  // and the copy below is skipped.
  HDC dc = bits ? mem : pdc;
  PaintBackground(hwnd, s, dc);
  const DWORD style = (DWORD)GetWindowLongW(hwnd, GWL_STYLE);
  // The no-grid style leaves out the diagonal and the end-marker line as well as the grid.
  if ((style & QKENVS_GRIDMASK) != QKENVS_NOGRID) {
    DrawGrid(s, dc, style);
    if (s->diagonal) {
      HPEN dot = CreatePen(PS_DOT, 1, s->gridColour);
      if (dot) {
        HGDIOBJ old = SelectObject(dc, dot);
        // The gaps of a dotted pen are filled with the background colour, so it is set for the
        // diagonal and put back after it.
        const COLORREF oldBk = SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        MoveToEx(dc, c.left, c.bottom, nullptr);
        LineTo(dc, c.right, c.top);
        SetBkColor(dc, oldBk);
        SelectObject(dc, old);
        DeleteObject(dot);
      }
    }
    if (s->enabled && s->endMarkerShown) DrawEndMarkerLine(s, dc, EndMarkerX(s));
  }
  // DrawFocusRect is an XOR operation. Drawing it here while focused matches the WM_SETFOCUS and
  // WM_KILLFOCUS handlers, which flip the same rectangle on and off.
  if (GetFocus() == hwnd) DrawFocusRect(dc, &c);
  if (bits) {
    BitBlt(pdc, ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right - ps.rcPaint.left, ps.rcPaint.bottom - ps.rcPaint.top,
           mem, ps.rcPaint.left, ps.rcPaint.top, SRCCOPY);
    SelectObject(mem, oldBits);
  }
  if (bits) DeleteObject(bits);
  if (mem) DeleteDC(mem);
  // The DC from BeginPaint clips to the area being repainted, so drawing all the points inverts
  // only pixels whose background was just renewed; handles outside that area are left alone.
  if (s->enabled) DrawPoints(s, pdc, 0, (int)s->count - 1);
  EndPaint(hwnd, &ps);
}

// ---- the point array ---------------------------------------------------------------------------------

LRESULT Reset(EnvelopeState* s, BOOL redraw) {
  // Produces the shortest envelope: two points, both at the top value, at the start and at the end
  // time or timeMax. SetCapacity admits no capacity below 2, so both slots exist.
  if (!s->points) return 0;
  std::memset(s->points, 0, (size_t)s->capacity * sizeof(tQKENVPOINT));
  s->points[0] = {s->timeMin, s->valueMax};
  s->points[1] = {s->endMarkerShown ? s->endTime : s->timeMax, s->valueMax};
  s->count = 2;
  // Locks, limits and the selection go by index and would otherwise stick to unrelated new points.
  FreeLocksAndLimits(s);
  ClearSelection(s);
  if (redraw) Redraw(s->window);
  return 1;
}

// An accepted call discards the current points and resets the envelope, even when the capacity
// stays the same. Returns the capacity, or 0 when the request is refused and nothing has changed.
LRESULT SetCapacity(EnvelopeState* s, BOOL redraw, LPARAM capacity) {
  if (capacity < 2 || capacity > (LPARAM)kMaxCapacity) return 0;
  if ((DWORD)capacity != s->capacity) {
    // The new block is obtained before the old one is freed, so a failed allocation leaves the
    // envelope intact.
    tQKENVPOINT* points = static_cast<tQKENVPOINT*>(EnvAlloc((SIZE_T)capacity * sizeof(tQKENVPOINT)));
    if (!points) return 0;
    EnvFree(s->points);
    s->points = points;
    s->capacity = (DWORD)capacity;
  }
  Reset(s, redraw);
  return s->capacity;
}

// The last kept point takes the end time and the old last value; points after the end time go,
// except one that moves onto it.
void ApplyEndTime(EnvelopeState* s) {
  if (!s->points || s->count < 2) return;
  const LONG lastValue = s->points[s->count - 1].value;
  // With times 0, 30, 60, 100 and an end time of 50, the loop keeps 0 and 30; since 30 is before
  // 50, one more slot is kept and becomes {50, value of the old last point}. With an end time of
  // 30 only two points remain, and the second takes the old last value. The first two points
  // always count, so the result never has fewer than two.
  DWORD keep = 0;
  for (DWORD i = 0; i < s->count; ++i)
    if (i < 2 || s->points[i].time <= s->endTime) ++keep;
  if (keep < s->count && s->points[keep - 1].time < s->endTime) ++keep;
  s->count = keep;
  s->points[keep - 1] = {s->endTime, lastValue};
}

void ClampCount(EnvelopeState* s) {
  if (s->count > s->capacity) s->count = s->capacity;
  if (s->count < s->minPoints) s->count = s->minPoints;
  // A minimum above the capacity (the capacity shrank after the minimum was set) never takes the
  // count past the array.
  if (s->count > s->capacity) s->count = s->capacity;
}

// Needs at least one point, since it writes to points[count - 1]; Normalize calls ClampCount
// first.
void PinEnds(EnvelopeState* s) {
  s->points[0].time = s->timeMin;
  s->points[s->count - 1].time = s->timeMax;
}

LONG ClampL(LONG v, LONG lo, LONG hi) { return v < lo ? lo : (v > hi ? hi : v); }

void RemovePointRaw(EnvelopeState* s, DWORD j) {
  std::memmove(&s->points[j], &s->points[j + 1], (size_t)(s->count - j - 1) * sizeof(tQKENVPOINT));
  --s->count;
  // The freed slot is zeroed, so that ClampCount takes in a zero point if it later raises the
  // count over it.
  s->points[s->count] = {0, 0};
}

// Makes the times strictly increasing by removing points, not by sorting: a point goes when an
// earlier one has the same or a later time. With range 0..100, the times 0, 50, 40, 100 become 0,
// 50, 100.
LRESULT Normalize(EnvelopeState* s) {
  if (!s->points) return 0;
  ClampCount(s);
  PinEnds(s);
  for (DWORD i = 0; i + 1 < s->count; ++i) {
    s->points[i].time = ClampL(s->points[i].time, s->timeMin, s->timeMax);
    // After a removal the next point has moved into slot j, so j advances only when nothing was
    // removed.
    for (DWORD j = i + 1; j < s->count;) {
      if (s->points[j].time <= s->points[i].time)
        RemovePointRaw(s, j);
      else
        ++j;
    }
  }
  s->points[s->count - 1].time = ClampL(s->points[s->count - 1].time, s->timeMin, s->timeMax);
  // Removals may have taken the count below the minimum or dropped the last point. With range
  // 0..100, the times 0, 120, 100 become 0, 100: the middle point is clamped to 100 and replaces
  // the last. Count and end times are therefore settled again.
  ClampCount(s);
  PinEnds(s);
  return 1;
}

// ---- editing ----------------------------------------------------------------------------------------

int HitPoint(const EnvelopeState* s, int x, int y) {
  for (DWORD i = 0; i < s->count; ++i) {
    const POINT p = PixelOf(s, (int)i);
    // The box matches the handle that DrawPoints draws, less its right and bottom edges. Where
    // handles overlap, the lowest index wins.
    if (p.x - 5 <= x && x < p.x + 5 && p.y - 5 <= y && y < p.y + 5) return (int)i;
  }
  return -1;
}

// The start index of the segment under (x, y), or -1.
int HitSegment(const EnvelopeState* s, int x, int y) {
  if (s->count < 2) return -1;
  for (DWORD i = 1; i < s->count; ++i) {
    const POINT p1 = PixelOf(s, (int)i);
    // The first point to the right of x ends the only segment that can lie under it, so the
    // function decides on that one and looks no further.
    if (p1.x <= x) continue;
    const POINT p0 = PixelOf(s, (int)i - 1);
    const double dy = (double)p1.y - p0.y;
    // Vertical offset of the line at x, measured from the segment's start. From (0, 100) to (200,
    // 0) at x = 50 it is -25, so the line is at y = 75 and rows 70 to 80 count as a hit. The first
    // branch avoids dividing by zero.
    const int offset = (int)std::trunc(p1.x == p0.x ? (double)(x - p0.x) * dy : (x - p0.x) * (dy / (p1.x - p0.x)));
    return (p0.y - 5 + offset <= y && y <= p0.y + 5 + offset) ? (int)i - 1 : -1;
  }
  return -1;
}

bool HitEndMarker(const EnvelopeState* s, int x, int y) {
  if (!s->endMarkerShown) return false;
  const int mx = EndMarkerX(s);
  // A strip four pixels wide around the line, over the full height of the client area.
  return mx - 2 <= x && x < mx + 2 && s->client.top <= y && y < s->client.bottom;
}

// Adds a point at the pixel; the new index or -1 (with a beep).
int AddPoint(EnvelopeState* s, int x, int y) {
  // The caller sends any notification; this only changes the points and the picture.
  if (!s->points || s->count >= s->capacity) {
    Beep();
    return -1;
  }
  int index = -1;
  for (DWORD i = 0; i < s->count; ++i) {
    const POINT p = PixelOf(s, (int)i);
    // A point already in this pixel column leaves index at -1, so the request is refused below.
    if (p.x == x) break;
    if (p.x > x) {
      index = (int)i;
      break;
    }
  }
  // Nothing goes before the first point or after the last.
  if (index < 1) {
    Beep();
    return -1;
  }
  tQKENVPOINT point = PixelToPoint(s, x, y);
  // Times stay strictly increasing: a pixel narrower than a time unit must not give the new point
  // its neighbour's time.
  const LONG lo = s->points[index - 1].time + 1, hi = s->points[index].time - 1;
  // Neighbours at times 10 and 11 leave no room (lo = 11, hi = 10) and the point is refused;
  // neighbours at 10 and 12 leave exactly 11.
  if (lo > hi) {
    Beep();
    return -1;
  }
  point.time = ClampL(point.time, lo, hi);
  point.value = ClampL(point.value, s->valueMin, s->valueMax);
  // Erases with the old array; from here until the second DrawAllNow the screen shows no points.
  DrawAllNow(s);
  std::memmove(&s->points[index + 1], &s->points[index], (size_t)(s->count - index) * sizeof(tQKENVPOINT));
  // From the top down, so that each target index is already free. Going upwards, an entry moved
  // from 2 to 3 would be picked up again as 3.
  for (int j = (int)s->count - 1; j >= index; --j) MoveIndex(s, (DWORD)j, (DWORD)j + 1);
  if (HasSelection(s)) {
    // A point inserted inside the selection widens it: for 2..4 and index 3 only the last index
    // moves, giving 2..5.
    if (s->selFirst >= index) ++s->selFirst;
    if (s->selLast >= index) ++s->selLast;
  }
  s->points[index] = point;
  ++s->count;
  DrawAllNow(s);
  return index;
}

// Deletes point k with its limits; locks and limits of later points move down with them.
void RemovePoint(EnvelopeState* s, int k) {
  // The point must not be locked, as its entry in the lock list is not removed here. DeletePoint
  // refuses locked points, and MoveSelection stops a block before it passes one. Adjusting the
  // selection is also left to the caller.
  RemoveLimits(s, (DWORD)k);
  std::memmove(&s->points[k], &s->points[k + 1], (size_t)(s->count - k - 1) * sizeof(tQKENVPOINT));
  // From the bottom up, so that each index moves into the one just freed: 3 to 2, then 4 to 3. The
  // count still has its old value here, so the last point is covered.
  for (DWORD j = (DWORD)k + 1; j < s->count; ++j) MoveIndex(s, j, j - 1);
  --s->count;
  s->points[s->count] = {0, 0};
}

// Refuses, with a beep, the first and last points, locked points, and any removal that would go
// below the minimum count.
BOOL DeletePoint(EnvelopeState* s, int k) {
  if (k <= 0 || k >= (int)s->count - 1 || s->count <= s->minPoints || IsLocked(s, k)) {
    Beep();
    return FALSE;
  }
  DrawAllNow(s);
  RemovePoint(s, k);
  // Keeps the selection on the same points: for 2..4, deleting 1 gives 1..3 and deleting 3 gives
  // 2..3.
  if (s->selFirst >= 0) {
    if (k < s->selFirst) --s->selFirst;
    if (k <= s->selLast) --s->selLast;
  }
  DrawAllNow(s);
  return TRUE;
}

void Post(HWND to, UINT msg, LPARAM lp) {
  // A null target means that nobody asked for this notification.
  if (to) PostMessageW(to, msg, 0, lp);
}

// The lParam of a drag notification: first index in the low word, last in the high word. With no
// selection, or one starting at point 0, the grabbed index fills both.
LPARAM DragForm(const EnvelopeState* s) {
  if (s->selFirst < 1) return MAKELONG(s->grabbed, s->grabbed);
  return MAKELONG(s->selFirst, s->selLast);
}

void FreeDragCopy(EnvelopeState* s) {
  EnvFree(s->dragCopy);
  s->dragCopy = nullptr;
  s->dragCopyCount = 0;
}

// Keeps the points as they were before the drag, for OnEscape to put back. Any earlier copy is
// freed first, so there is one at most.
void MakeDragCopy(EnvelopeState* s, int first, int n) {
  FreeDragCopy(s);
  s->dragCopy = static_cast<tQKENVPOINT*>(EnvAlloc((SIZE_T)n * sizeof(tQKENVPOINT)));
  if (!s->dragCopy) return;  // the drag runs without a copy: Escape restores nothing
  std::memcpy(s->dragCopy, &s->points[first], (size_t)n * sizeof(tQKENVPOINT));
  s->dragCopyCount = n;
}

// GetKeyState reports the key as of the message being handled; its high bit is set while the key
// is down.
bool CtrlDown() { return (GetKeyState(VK_CONTROL) & 0x8000) != 0; }
bool ShiftDown() { return (GetKeyState(VK_SHIFT) & 0x8000) != 0; }

// Moves the selected points by the difference of two point values; 1 when something moved. The
// stored anchor pixel follows the cursor on each axis that moved.
int MoveSelection(EnvelopeState* s, tQKENVPOINT current, tQKENVPOINT anchor, POINT cursor, POINT* anchorPixel) {
  if (!HasSelection(s) || s->selLast >= (int)s->count) return 0;
  const int first = s->selFirst, last = s->selLast, n = (int)s->count;
  // The selection moves as a rigid block, so one locked point in it holds all of it.
  for (int i = first; i <= last; ++i)
    if (IsLocked(s, i)) return 0;
  // 64-bit differences cannot overflow, even between the extremes of a LONG.
  LONGLONG dV = (LONGLONG)current.value - anchor.value;
  LONGLONG dT = (LONGLONG)current.time - anchor.time;
  // The first and last points keep their times, so a block containing either can only move in
  // value.
  if (first == 0 || last == n - 1) dT = 0;
  if (s->timeMoveNeedsCtrl && !(GetAsyncKeyState(VK_CONTROL) & 0x8000)) dT = 0;
  // Barriers: the times of the locked points and, at the minimum count, of the selection's
  // neighbours; a block stops one time unit before the nearest one in its way.
  const LONG t0 = s->points[first].time, t1 = s->points[last].time;
  bool haveLow = false, haveHigh = false;
  LONG low = 0, high = 0;
  // Keeps the nearest time on each side of the block: the highest one below its first point and
  // the lowest one above its last. Times within the block are ignored.
  auto barrier = [&](LONG t) {
    if (t < t0 && (!haveLow || t > low)) {
      low = t;
      haveLow = true;
    }
    if (t > t1 && (!haveHigh || t < high)) {
      high = t;
      haveHigh = true;
    }
  };
  // A lock may name an index at or beyond the count, which has no point to take a time from.
  for (DWORD i = 0; i < s->lockedCount; ++i)
    if (s->locked[i] < s->count) barrier(s->points[s->locked[i]].time);
  // Passing a neighbour removes it, which is not allowed at the minimum count, so the neighbours
  // become walls as well.
  if (s->count == s->minPoints) {
    if (first > 0) barrier(s->points[first - 1].time);
    if (last + 1 < n) barrier(s->points[last + 1].time);
  }
  const LONGLONG limit = s->endMarkerShown ? s->endTime : s->timeMax;
  // Each point may shorten the common dV and dT, so the tightest one decides for the block and its
  // shape is kept. With a top value of 100 and points at 90 and 70, a rise of 20 is cut to 10 by
  // the first point, and both move by 10.
  for (int i = first; i <= last; ++i) {
    const LONGLONG v = s->points[i].value, t = s->points[i].time;
    if (dV != 0) {
      if (v + dV >= s->valueMax)
        dV = s->valueMax - v;
      else if (v + dV < s->valueMin)
        dV = s->valueMin - v;
    }
    if (dT != 0) {
      // Moved points stay strictly between the two end times: with a limit of 100, a point at 95
      // asked to move by 10 moves by 4, to 99.
      if (t + dT >= limit)
        dT = limit - t - 1;
      else if (t + dT <= s->timeMin)
        dT = s->timeMin - t + 1;
    }
    if (const tQKENVLIMITS* r = FindLimits(s, (DWORD)i)) {
      // Unlike the range above, a point's own limits do not shorten the move; a step that would
      // break them drops that axis for the whole block.
      if (r->valueLimited && (v + dV < r->valueMin || v + dV > r->valueMax)) dV = 0;
      if (r->timeLimited && (t + dT < r->timeMin || t + dT > r->timeMax)) dT = 0;
    }
  }
  // For a wall at 40 and a block starting at 50, a move of -15 becomes 41 - 50 = -9, so the block
  // starts at 41.
  if (dT < 0 && haveLow && t0 + dT <= low) dT = (LONGLONG)low + 1 - t0;
  if (dT > 0 && haveHigh && t1 + dT >= high) dT = (LONGLONG)high - 1 - t1;
  if (dT == 0 && dV == 0) return 0;
  for (int i = first; i <= last; ++i) {
    s->points[i].time = (LONG)(s->points[i].time + dT);
    s->points[i].value = (LONG)(s->points[i].value + dV);
  }
  if (anchorPixel) {
    // An axis that did not move keeps its old anchor, so small steps add up. With range 0..100
    // over 1000 pixels, going from 500 to 503 changes no time unit, but reaching 510 gives 1,
    // because it is still measured from 500.
    if (dT != 0) anchorPixel->x = cursor.x;
    if (dV != 0) anchorPixel->y = cursor.y;
  }
  // Absorb the points the block passed.
  if (dT < 0) {
    // Starts at 1 so the first point is never absorbed. With times 0, 10, 20 and a selected point
    // moved from 30 to 15, the point at 20 goes and the selection drops from index 3 to 2.
    for (int j = 1; j < s->selFirst;) {
      if (s->points[j].time >= s->points[s->selFirst].time) {
        RemovePoint(s, j);
        --s->selFirst;
        --s->selLast;
      } else {
        ++j;
      }
    }
  } else {
    // Stops short of the last point, which always stays. Removals above the selection do not
    // change its indices.
    for (int j = s->selLast + 1; j < (int)s->count - 1;) {
      if (s->points[j].time <= s->points[s->selLast].time)
        RemovePoint(s, j);
      else
        ++j;
    }
  }
  return 1;
}

// ---- mouse -------------------------------------------------------------------------------------------

void OnLButtonDown(EnvelopeState* s, int x, int y, bool dbl) {
  if (s->readOnly) {
    Beep();
    return;
  }
  SetFocus(s->window);
  int k = HitPoint(s, x, y);
  if (k >= 0 && dbl) {
    DeletePoint(s, k);
    // Posted whether or not the point could be deleted.
    Post(s->notifyWindow, QKENVN_CHANGED, MAKELONG(k, 0));
    return;
  }
  if (k < 0) {
    if (dbl) return;
    if (HitEndMarker(s, x, y)) {
      s->endMarkerDrag = 1;
      s->grabbed = (int)s->count - 1;
      // -1 means that no tracking line is on screen yet, so the first mouse move has nothing to
      // erase.
      s->trackX = -1;
      SetCapture(s->window);
      SetCursor(QkGetUICursor(32644));
      return;
    }
    const int seg = HitSegment(s, x, y);
    if (seg < 0) {
      // The erase-and-draw pair is needed only when there are highlighted handles to change back.
      if (HasSelection(s)) {
        DrawAllNow(s);
        ClearSelection(s);
        DrawAllNow(s);
      } else {
        ClearSelection(s);
      }
      s->anchorX = x;
      s->anchorY = y;
      s->trackX = -1;
      s->rubberBand = 1;
      SetCapture(s->window);
      return;
    }
    if (s->minPoints == s->capacity) {
      // No point can be added: the segment's two end points are dragged together.
      DrawAllNow(s);
      s->selFirst = seg;
      s->selLast = seg + 1;
      DrawAllNow(s);
      // Marks the selection as temporary; EndSegmentPair drops it when the drag ends.
      s->segmentPair = 1;
      // Point seg is now selected, so control goes on into the selection drag below.
      k = seg;
    } else {
      // The new point becomes the hit point, so the same press goes on to drag it.
      k = AddPoint(s, x, y);
      if (k < 0) return;
    }
  }
  // A locked point is not refused here, because MoveSelection checks the whole block on every
  // step.
  if (Selected(s, k)) {
    s->anchorX = x;
    s->anchorY = y;
    s->selectionDrag = 1;
    s->grabbed = k;
    MakeDragCopy(s, s->selFirst, s->selLast - s->selFirst + 1);
    SetCapture(s->window);
    SetCursor(QkGetUICursor(32646));
    return;
  }
  if (IsLocked(s, k)) {
    Beep();
    return;
  }
  s->grabbed = k;
  MakeDragCopy(s, k, 1);
  SetCapture(s->window);
  SetCursor(QkGetUICursor(kCursorPoint));
}

void OnMouseMove(EnvelopeState* s, int x, int y) {
  const bool captured = GetCapture() == s->window;
  if (s->positionWindow) {
    tQKENVPOINT p;
    // During a point drag the grabbed point's position is reported instead of the cursor's. It is
    // read before this move is applied further down.
    if (!s->endMarkerDrag && captured && s->grabbed >= 0 && s->grabbed < (int)s->count) {
      p = s->points[s->grabbed];
      if (s->notifyWindow && !s->quietDrag) Post(s->notifyWindow, QKENVN_CHANGED, DragForm(s));
    } else {
      p = PixelToPoint(s, x, y);
    }
    p.time = ClampL(p.time, s->timeMin, s->timeMax);
    p.value = ClampL(p.value, s->valueMin, s->valueMax);
    Post(s->positionWindow, QKENVN_POSITION, MAKELONG(p.time, p.value));
  }
  if (!captured) return;
  if (s->selectionDrag) {
    // A copy of the anchor goes in and the result is written back, as MoveSelection advances each
    // axis separately.
    POINT anchor = {s->anchorX, s->anchorY};
    if (MoveSelection(s, PixelToPoint(s, x, y), PixelToPoint(s, s->anchorX, s->anchorY), POINT{x, y}, &anchor)) {
      Repaint(s->window);
    }
    s->anchorX = anchor.x;
    s->anchorY = anchor.y;
    return;
  }
  if (s->endMarkerDrag) {
    // Erase at the old place first, then draw at the new one and remember it for the next move.
    if (s->trackX != -1) XorEndMarkerLine(s, s->trackX);
    XorEndMarkerLine(s, x);
    s->trackX = x;
    s->trackY = y;
    return;
  }
  if (s->rubberBand) {
    if (s->trackX != -1) XorRubberBand(s);
    // Also keeps the corner from becoming -1, which would read as "nothing drawn yet".
    s->trackX = x > 0 ? x : 0;
    s->trackY = y > 0 ? y : 0;
    XorRubberBand(s);
    return;
  }
  const int k = s->grabbed;
  if (k < 0 || k >= (int)s->count) return;
  // Both neighbours are included because the two lines that meet at k change with it. The same
  // range is drawn again once the point has moved.
  DrawPointsNow(s, k - 1, k + 1);
  const int cx = ClampL(x, s->client.left, s->client.right), cy = ClampL(y, s->client.top, s->client.bottom);
  tQKENVPOINT p = PixelToPoint(s, cx, cy);
  // The point's own limits are applied first; the neighbour checks below come last and so take
  // precedence for the time.
  if (const tQKENVLIMITS* r = FindLimits(s, (DWORD)k)) {
    if (r->valueLimited) p.value = ClampL(p.value, r->valueMin, r->valueMax);
    if (r->timeLimited) p.time = ClampL(p.time, r->timeMin, r->timeMax);
  }
  const LONG oldTime = s->points[k].time;
  s->points[k] = p;
  // End points move in value only. The others stay at least one time unit from their neighbours:
  // between 20 and 30 the time is held within 21..29. Unlike a selection drag, this never absorbs
  // a point.
  if (k == 0 || k == (int)s->count - 1) {
    s->points[k].time = oldTime;
  } else if (s->points[k].time < s->points[k - 1].time + 1) {
    s->points[k].time = s->points[k - 1].time + 1;
  } else if (s->points[k].time > s->points[k + 1].time - 1) {
    s->points[k].time = s->points[k + 1].time - 1;
  }
  DrawPointsNow(s, k - 1, k + 1);
}

void EndSegmentPair(EnvelopeState* s) {
  // Only the selection that OnLButtonDown made for a segment is dropped; one the user made
  // survives the drag.
  if (!s->segmentPair) return;
  DrawAllNow(s);
  ClearSelection(s);
  DrawAllNow(s);
  s->segmentPair = 0;
}

void OnLButtonUp(EnvelopeState* s, int x, int y) {
  // Also reached from the release of the Escape key: OnEscape clears the drag flags but keeps the
  // capture, which is then released here.
  if (GetCapture() != s->window) return;
  // The button came up, so the new positions stand and nothing is left to restore.
  FreeDragCopy(s);
  if (s->readOnly) {
    Beep();
    return;
  }
  if (s->endMarkerDrag) {
    s->endTime = ClampL(PixelToPoint(s, x, y).time, s->timeMin, s->timeMax);
    ApplyEndTime(s);
    s->endMarkerDrag = 0;
    s->trackX = -1;
    // The drag's grab ends with it (the arrow keys would otherwise keep moving the pointer).
    s->grabbed = -1;
    InvalidateRect(s->window, nullptr, TRUE);
    ReleaseCapture();
    Post(s->endMarkerWindow, QKENVN_ENDMOVED, (LPARAM)(LONG)s->endTime);
    return;
  }
  if (s->rubberBand) {
    // The band may have been pulled in any direction, so its corners are put in order before the
    // test.
    const int left = s->anchorX < x ? s->anchorX : x, right = s->anchorX < x ? x : s->anchorX;
    const int top = s->anchorY < y ? s->anchorY : y, bottom = s->anchorY < y ? y : s->anchorY;
    ClearSelection(s);
    for (DWORD i = 0; i < s->count; ++i) {
      const POINT p = PixelOf(s, (int)i);
      if (s->selFirst < 0) {
        if (left <= p.x && p.x <= right && top <= p.y && p.y <= bottom) s->selFirst = s->selLast = (int)i;
      } else {
        // The selection is one unbroken index range. A point inside the band's columns but above
        // or below it is therefore included when it lies between two hits: with 1 and 3 inside and
        // 2 above, the result is 1..3. Stopping at the right edge relies on the points being in
        // time order.
        if (p.x > right) break;
        if (top <= p.y && p.y <= bottom) s->selLast = (int)i;
      }
    }
    InvalidateRect(s->window, nullptr, TRUE);
    s->rubberBand = 0;
    s->trackX = -1;
  } else {
    Post(s->notifyWindow, QKENVN_CHANGED, DragForm(s));
  }
  ReleaseCapture();
  // Comes after the notification, because DragForm reads the pair's indices from the selection.
  EndSegmentPair(s);
  s->grabbed = -1;
  s->selectionDrag = 0;
}

// A right-button press while a drag runs ends it where it stands, quietly.
void CancelDragQuietly(EnvelopeState* s) {
  // The tracking shapes are erased by drawing them once more, which must happen before trackX and
  // the flags are reset.
  if (s->rubberBand && s->trackX != -1) XorRubberBand(s);
  if (s->endMarkerDrag && s->trackX != -1) XorEndMarkerLine(s, s->trackX);
  s->rubberBand = s->selectionDrag = s->endMarkerDrag = 0;
  s->trackX = -1;
  s->grabbed = -1;
  FreeDragCopy(s);
  EndSegmentPair(s);
  ReleaseCapture();
}

void OnRButtonDown(EnvelopeState* s, int x, int y, bool dbl) {
  if (s->readOnly) {
    Beep();
    return;
  }
  // During a drag the right button only cancels; it does not delete a point as well.
  if (GetCapture() == s->window) {
    CancelDragQuietly(s);
    return;
  }
  const int k = HitPoint(s, x, y);
  if (k < 0) {
    Beep();
    return;
  }
  if (dbl) return;
  DeletePoint(s, k);
  // Here the low word is the start of the selection and the high word the point that was clicked;
  // the double-click form in OnLButtonDown has the point in the low word.
  Post(s->notifyWindow, QKENVN_CHANGED, MAKELONG(s->selFirst, k));
}

// ---- keys --------------------------------------------------------------------------------------------

void MovePointer(EnvelopeState* s, int dx, int dy) {
  POINT pt;
  GetCursorPos(&pt);
  RECT wr;
  GetWindowRect(s->window, &wr);
  const POINT next = {pt.x + dx, pt.y + dy};
  // The arrow keys move the mouse pointer, not the point; the resulting WM_MOUSEMOVE carries the
  // drag on. A step that would leave the window is ignored.
  if (next.x >= wr.left && next.x < wr.right && next.y >= wr.top && next.y < wr.bottom) SetCursorPos(next.x, next.y);
}

void ShiftLeft(EnvelopeState* s) {
  if (!HasSelection(s)) {
    s->selFirst = s->selLast = (int)s->count - 1;
    return;
  }
  // extendBackwards records which end of the selection the keys move. From a single point 4, left
  // gives 3..4 and moves the first index from then on; a selection 2..4 that was grown to the
  // right shrinks to 2..3 instead.
  if (s->selFirst == s->selLast) s->extendBackwards = 1;
  if (!s->extendBackwards)
    --s->selLast;
  else if (s->selFirst > 0)
    --s->selFirst;
}

void ShiftRight(EnvelopeState* s) {
  if (!HasSelection(s)) {
    s->selFirst = s->selLast = 0;
    return;
  }
  // The mirror of ShiftLeft: 3..4 grown backwards shrinks to 4..4, while a single point or a
  // forward selection grows at its last index until the final point.
  if (!s->extendBackwards || s->selFirst == s->selLast) {
    if (s->selLast + 1 < (int)s->count) ++s->selLast;
    s->extendBackwards = 0;
  } else {
    ++s->selFirst;
  }
}

void MoveSelectionByKey(EnvelopeState* s, LONG dt, LONG dv) {
  POINT anchor = {s->anchorX, s->anchorY};
  // MoveSelection takes the difference of two points, so a signed step is split between them: dt =
  // -1 becomes current 0 and from 1.
  const tQKENVPOINT current = {dt > 0 ? dt : 0, dv > 0 ? dv : 0};
  const tQKENVPOINT from = {dt < 0 ? -dt : 0, dv < 0 ? -dv : 0};
  if (MoveSelection(s, current, from, anchor, nullptr)) {
    Repaint(s->window);
    Post(s->notifyWindow, QKENVN_CHANGED, MAKELONG(s->selFirst, s->selLast));
  }
}

void OnEscape(EnvelopeState* s, WPARAM wp, LPARAM lp) {
  // Without a drag, Escape belongs to the parent, for instance to close a dialog.
  if (GetCapture() != s->window) {
    PostMessageW(GetParent(s->window), WM_KEYDOWN, wp, lp);
    return;
  }
  if (s->rubberBand && s->trackX != -1) XorRubberBand(s);
  if (s->endMarkerDrag) InvalidateRect(s->window, nullptr, TRUE);
  // Saved before the reset, because it decides below how the copy is put back.
  const int grabbed = s->grabbed;
  s->rubberBand = s->selectionDrag = s->endMarkerDrag = 0;
  s->trackX = -1;
  s->grabbed = -1;
  if (s->dragCopy) {
    // A grabbed point outside the selection was dragged alone, so the copy holds just that one;
    // otherwise the copy starts at selFirst.
    if (grabbed >= 0 && !Selected(s, grabbed)) {
      if (grabbed < (int)s->count) s->points[grabbed] = s->dragCopy[0];
    } else if (s->selFirst >= 0) {
      for (int i = 0; i < s->dragCopyCount && s->selFirst + i < (int)s->count; ++i)
        s->points[s->selFirst + i] = s->dragCopy[i];
    }
    FreeDragCopy(s);
    Repaint(s->window);
    // -1 instead of a pair of indices tells the receiver that the drag was undone.
    Post(s->notifyWindow, QKENVN_CHANGED, (LPARAM)-1);
  }
}

void OnKeyDown(EnvelopeState* s, WPARAM wp, LPARAM lp) {
  if (s->readOnly) {
    Beep();
    return;
  }
  const bool ctrl = CtrlDown(), shift = ShiftDown();
  const int n = (int)s->count;
  switch (wp) {
    case VK_TAB:
      // The window claims the Tab key in WM_GETDLGCODE, so it has to pass the focus on to the next
      // or previous dialog control itself.
      if (!ctrl) {
        PostMessageW(GetParent(s->window), WM_NEXTDLGCTL, shift ? 1 : 0, 0);
        return;
      }
      s->extendBackwards = 0;
      // Ctrl+Tab steps a single selected point through the envelope and wraps round: with 3
      // points, 2 is followed by 0, and with Shift 0 is followed by 2.
      if (!shift)
        s->selFirst = HasSelection(s) ? (s->selFirst + 1 >= n ? 0 : s->selFirst + 1) : 0;
      else
        s->selFirst = HasSelection(s) ? (s->selFirst - 1 < 0 ? n - 1 : s->selFirst - 1) : n - 1;
      s->selLast = s->selFirst;
      Repaint(s->window);
      return;
    case VK_ESCAPE: OnEscape(s, wp, lp); return;
    case VK_END:
      if (shift && HasSelection(s)) {
        s->selLast = n - 1;
        Repaint(s->window);
      }
      return;
    case VK_HOME:
      if (shift && HasSelection(s)) {
        s->selFirst = 0;
        Repaint(s->window);
      }
      return;
    case VK_LEFT:
    case VK_RIGHT:
      // Ctrl takes precedence and moves the selection by one time unit; otherwise a running point
      // drag gets the pointer step, and only after that does Shift extend the selection.
      if (ctrl && HasSelection(s)) {
        MoveSelectionByKey(s, wp == VK_LEFT ? -1 : 1, 0);
      } else if (!ctrl && s->grabbed >= 0) {
        MovePointer(s, wp == VK_LEFT ? -1 : 1, 0);
      } else if (shift) {
        if (wp == VK_LEFT)
          ShiftLeft(s);
        else
          ShiftRight(s);
        Repaint(s->window);
      }
      return;
    case VK_UP:
    case VK_DOWN:
      if (ctrl && HasSelection(s))
        MoveSelectionByKey(s, 0, wp == VK_UP ? 1 : -1);
      else if (!ctrl && s->grabbed >= 0)
        MovePointer(s, 0, wp == VK_UP ? -1 : 1);
      return;
    case VK_INSERT:
      if (HasSelection(s) && s->selLast < n) {
        const POINT p = PixelOf(s, s->selLast);
        // Works like a click 10 pixels to the right of the last selected point and one above it.
        // AddPoint does not widen the selection for a point that follows it, so that is done here.
        if (AddPoint(s, p.x + 10, p.y - 1) > 0) {
          ++s->selLast;
          InvalidateRect(s->window, nullptr, TRUE);
        }
        Post(s->notifyWindow, QKENVN_CHANGED, MAKELONG(s->selFirst, s->selLast));
      }
      return;
    case VK_DELETE:
      if (!HasSelection(s)) return;
      // Checked for the whole selection first, so that it does not stop halfway at the minimum:
      // with 5 points, 1..3 selected and a minimum of 2, exactly 2 remain and the deletion goes
      // ahead.
      if (n - (s->selLast - s->selFirst + 1) >= (int)s->minPoints && s->selFirst != 0 && s->selLast != n - 1) {
        const int first = s->selFirst;
        // From the last to the first, so the indices still to come stay valid. A locked point ends
        // the loop, and the points already deleted stay deleted.
        for (int i = s->selLast; i >= first; --i)
          if (!DeletePoint(s, i)) break;
        Post(s->notifyWindow, QKENVN_CHANGED, MAKELONG(s->selFirst, s->selLast));
      } else {
        Beep();
      }
      return;
    case 'A':
      if (!ctrl) return;
      if (shift)
        ClearSelection(s);
      else {
        s->selFirst = 0;
        s->selLast = n - 1;
      }
      Repaint(s->window);
      return;
    default: return;
  }
}

void OnSetCursor(EnvelopeState* s) {
  POINT pt;
  GetCursorPos(&pt);
  ScreenToClient(s->window, &pt);
  UINT id = 32512;
  const int k = HitPoint(s, pt.x, pt.y);
  if (k >= 0)
    id = IsLocked(s, k) ? 32512 : kCursorPoint;
  else if (HitSegment(s, pt.x, pt.y) >= 0)
    id = kCursorSegment;
  else if (HitEndMarker(s, pt.x, pt.y))
    id = 32644;
  SetCursor(QkGetUICursor(id));
}

// ---- messages -----------------------------------------------------------------------------------------

LRESULT OnCreate(HWND hwnd, const CREATESTRUCTW* cs) {
  // LPTR zero-fills the block, so the handles, lists, flags and counts not set below start as null
  // or 0.
  EnvelopeState* s = static_cast<EnvelopeState*>(LocalAlloc(LPTR, sizeof(EnvelopeState)));
  if (!s) return -1;
  s->window = hwnd;
  s->gridColour = QkGetUIColor(kGridColour);
  s->timeDivisions = s->valueDivisions = -1;
  s->grabbed = -1;
  s->enabled = 1;
  s->selFirst = s->selLast = -1;
  s->trackX = s->trackY = -1;
  s->valueMin = 0;
  s->valueMax = 100;
  s->timeMin = 0;
  s->timeMax = 100;
  GetClientRect(hwnd, &s->client);
  SetWindowLongPtrW(hwnd, 0, (LONG_PTR)s);
  // The ranges have to be set before this, because SetCapacity builds the first two points from
  // them through Reset.
  if (!SetCapacity(s, FALSE, 2)) {
    // Messages still arrive after a failed creation and must not find the freed state.
    SetWindowLongPtrW(hwnd, 0, 0);
    LocalFree(s);
    return -1;
  }
  s->minPoints = 2;
  if (cs && cs->lpszName) SetWindowTextW(hwnd, cs->lpszName);
  return 0;
}

void OnDestroy(HWND hwnd, EnvelopeState* s) {
  EnvFree(s->points);
  FreeLocksAndLimits(s);
  FreeDragCopy(s);
  // The editor owns the bitmap and brush it was given or made, so they are deleted with it.
  if (s->background) DeleteObject(s->background);
  if (s->backgroundBrush) DeleteObject(s->backgroundBrush);
  // WM_NCDESTROY is still to come; with the slot cleared, it goes to DefWindowProcW and does not
  // touch freed memory.
  SetWindowLongPtrW(hwnd, 0, 0);
  LocalFree(s);
}

LRESULT OnLockPoint(EnvelopeState* s, WPARAM lock, LPARAM index) {
  if (index < 0 || (DWORD)index > s->count) return 0;
  const int at = FindLocked(s, (DWORD)index);
  if (lock) {
    // Locking twice adds no second entry, so a single unlock is enough. Unlocking a point that is
    // not locked also succeeds.
    if (at >= 0) return 1;
    if (s->lockedCount == s->lockedCapacity && !EnvGrow(s->locked, s->lockedCapacity, s->lockedCount, 5)) return 0;
    s->locked[s->lockedCount++] = (DWORD)index;
    return 1;
  }
  if (at >= 0) {
    std::memmove(&s->locked[at], &s->locked[at + 1], (size_t)(s->lockedCount - at - 1) * sizeof(DWORD));
    --s->lockedCount;
  }
  return 1;
}

LRESULT OnPointLimit(EnvelopeState* s, UINT msg, WPARAM index, LPARAM bound) {
  if (index > s->count) return 0;
  tQKENVLIMITS* r = FindLimits(s, (DWORD)index);
  if (!r) {
    if (s->limitsCount == s->limitsCapacity && !EnvGrow(s->limits, s->limitsCapacity, s->limitsCount, 5)) return 0;
    // One record holds all the bounds of a point and starts with them at 0. Setting one bound
    // switches on the check for both ends of that axis, so a value maximum of 80 alone limits the
    // point to 0..80.
    r = &s->limits[s->limitsCount++];
    *r = tQKENVLIMITS{(DWORD)index, 0, 0, 0, 0, 0, 0};
  }
  switch (msg) {
    case QKENVM_SETPOINTVALUEMIN:
      r->valueLimited = 1;
      r->valueMin = (LONG)bound;
      break;
    case QKENVM_SETPOINTVALUEMAX:
      r->valueLimited = 1;
      r->valueMax = (LONG)bound;
      break;
    case QKENVM_SETPOINTTIMEMIN:
      r->timeLimited = 1;
      r->timeMin = (LONG)bound;
      break;
    default:
      r->timeLimited = 1;
      r->timeMax = (LONG)bound;
      break;
  }
  return 1;
}

LRESULT SetRangeValue(EnvelopeState* s, INT& field, WPARAM redraw, LPARAM value) {
  // Only the range changes. The stored points keep their times and values, and are merely mapped
  // to different pixels at the next drawing.
  field = (INT)value;
  if (redraw) Redraw(s->window);
  return value;
}

template <typename T>
void SetAndRepaint(EnvelopeState* s, T& field, T value) {
  // Setting the same value again causes no repaint.
  if (field == value) return;
  field = value;
  Repaint(s->window);
}

LRESULT CALLBACK EnvelopeProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Handled before the lookup because the state does not exist until OnCreate has stored it.
  // Messages that come earlier still, such as WM_NCCREATE, go to DefWindowProcW through the null
  // test.
  if (msg == WM_CREATE) return OnCreate(hwnd, reinterpret_cast<const CREATESTRUCTW*>(lp));
  EnvelopeState* s = State(hwnd);
  if (!s) return DefWindowProcW(hwnd, msg, wp, lp);
  // The signed macros matter: during a capture the cursor may be left of or above the window,
  // giving negative coordinates.
  const int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
  switch (msg) {
    case WM_DESTROY: OnDestroy(hwnd, s); return 0;
    // Only the cached rectangle is updated; the repaint comes from the class's redraw-on-resize
    // styles.
    case WM_SIZE: GetClientRect(hwnd, &s->client); return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
      HDC dc = GetDC(hwnd);
      if (dc) {
        DrawFocusRect(dc, &s->client);
        ReleaseDC(hwnd, dc);
      }
      return 0;
    }
    case WM_ENABLE:
      s->enabled = wp ? 1 : 0;
      Redraw(hwnd);
      return 0;
    case WM_PAINT: Paint(hwnd, s); return 0;
    // Paint fills the whole background itself, so a separate erase would only add flicker.
    case WM_ERASEBKGND: return 0;
    case WM_SETFONT: s->font = (HFONT)wp; return 0;
    case WM_GETFONT: return (LRESULT)s->font;
    case WM_GETDLGCODE: return GetFocus() == hwnd ? (DLGC_WANTARROWS | DLGC_WANTTAB | DLGC_WANTALLKEYS) : DLGC_WANTTAB;
    case WM_SETCURSOR:
      if (LOWORD(lp) != HTCLIENT) break;
      OnSetCursor(s);
      return 1;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: OnLButtonDown(s, x, y, msg == WM_LBUTTONDBLCLK); break;
    case WM_MOUSEMOVE: OnMouseMove(s, x, y); return 0;
    case WM_LBUTTONUP: OnLButtonUp(s, x, y); break;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK: OnRButtonDown(s, x, y, msg == WM_RBUTTONDBLCLK); break;
    case WM_RBUTTONUP: return 1;
    case WM_KEYDOWN: OnKeyDown(s, wp, lp); return 0;
    case WM_KEYUP:
      if (s->readOnly)
        Beep();
      else if (wp == VK_ESCAPE)
        OnLButtonUp(s, 0, 0);
      return 0;

    case QKENVM_RESET: return Reset(s, (BOOL)wp);
    case QKENVM_SETCAPACITY: return SetCapacity(s, (BOOL)wp, lp);
    case QKENVM_GETCAPACITY: return s->capacity;
    case QKENVM_GETPOINTS: {
      if (!s->points || !lp) return 0;
      // The buffer must have room for wp points; fewer are copied when the envelope is shorter,
      // and the result is the number copied.
      const DWORD n = wp < s->count ? (DWORD)wp : s->count;
      std::memcpy(reinterpret_cast<tQKENVPOINT*>(lp), s->points, (size_t)n * sizeof(tQKENVPOINT));
      return n;
    }
    case QKENVM_SETPOINTS: {
      // Points beyond the capacity are dropped, and fewer than two are refused. The times in
      // between are taken as given; putting them in order is the separate QKENVM_NORMALIZE
      // message.
      const DWORD n = wp < s->capacity ? (DWORD)wp : s->capacity;
      if (n < 2 || !lp || !s->points) return 0;
      std::memcpy(s->points, reinterpret_cast<const tQKENVPOINT*>(lp), (size_t)n * sizeof(tQKENVPOINT));
      s->count = n;
      s->points[0].time = s->timeMin;
      if (s->endMarkerShown)
        ApplyEndTime(s);
      else
        s->points[n - 1].time = s->timeMax;
      ClearSelection(s);
      Redraw(hwnd);
      // Can be less than the number copied, because ApplyEndTime removes points after the end
      // time.
      return s->count;
    }
    case QKENVM_GETVALUEMIN: return s->valueMin;
    case QKENVM_SETVALUEMIN: return SetRangeValue(s, s->valueMin, wp, lp);
    case QKENVM_GETVALUEMAX: return s->valueMax;
    case QKENVM_SETVALUEMAX: return SetRangeValue(s, s->valueMax, wp, lp);
    case QKENVM_GETTIMEMIN: return s->timeMin;
    case QKENVM_SETTIMEMIN: return SetRangeValue(s, s->timeMin, wp, lp);
    case QKENVM_GETTIMEMAX: return s->timeMax;
    case QKENVM_SETTIMEMAX: return SetRangeValue(s, s->timeMax, wp, lp);
    case QKENVM_SETBITMAP:
      // The editor takes over the bitmap and deletes the previous one, except when the same handle
      // is set again.
      if (s->background && s->background != (HBITMAP)lp) DeleteObject(s->background);
      s->background = (HBITMAP)lp;
      Repaint(hwnd);
      return 0;
    case QKENVM_SETMINPOINTS:
      if (lp < 2 || (DWORD)lp > s->capacity) return 0;
      s->minPoints = (DWORD)lp;
      if (wp) Redraw(hwnd);
      return s->minPoints;
    case QKENVM_GETMINPOINTS: return s->minPoints;
    case QKENVM_LOCKPOINT: return OnLockPoint(s, wp, lp);
    case QKENVM_SETNOTIFYWND:
      s->quietDrag = wp ? 1 : 0;
      s->notifyWindow = (HWND)lp;
      return 1;
    case QKENVM_SETPOINTVALUEMIN:
    case QKENVM_SETPOINTVALUEMAX:
    case QKENVM_SETPOINTTIMEMIN:
    case QKENVM_SETPOINTTIMEMAX: return OnPointLimit(s, msg, wp, lp);
    case QKENVM_CLEARPOINTLIMITS: return RemoveLimits(s, (DWORD)wp) ? 1 : 0;
    case QKENVM_SETPOSITIONWND: s->positionWindow = (HWND)lp; return 1;
    case QKENVM_SETDIAGONAL: SetAndRepaint(s, s->diagonal, (DWORD)(wp ? 1 : 0)); return 0;
    case QKENVM_SETGRIDCOLOR: SetAndRepaint(s, s->gridColour, (COLORREF)lp); return 0;
    case QKENVM_SETBKCOLOR: {
      // The colour is this window's own: other editors of the class keep theirs.
      if (HBRUSH brush = CreateSolidBrush((COLORREF)lp)) {
        // The old brush is deleted only once the new one exists, so a failed creation keeps the
        // current colour.
        if (s->backgroundBrush) DeleteObject(s->backgroundBrush);
        s->backgroundBrush = brush;
      }
      Repaint(hwnd);
      return 0;
    }
    case QKENVM_SETTIMEDIVISIONS: SetAndRepaint(s, s->timeDivisions, (INT)lp); return 0;
    case QKENVM_SETVALUEDIVISIONS: SetAndRepaint(s, s->valueDivisions, (INT)lp); return 0;
    case QKENVM_SETTIMEMOVECTRL: SetAndRepaint(s, s->timeMoveNeedsCtrl, (DWORD)(wp ? 1 : 0)); return 0;
    case QKENVM_SETREADONLY: s->readOnly = wp ? 1 : 0; return 1;
    case QKENVM_NORMALIZE: return Normalize(s);
    case QKENVM_SHOWENDMARKER: {
      const DWORD shown = wp ? 1 : 0;
      if (shown != s->endMarkerShown) {
        // Both showing and hiding the marker put the end time back to timeMax; QKENVM_SETENDTIME
        // has to follow, not precede, QKENVM_SHOWENDMARKER.
        s->endTime = s->timeMax;
        s->endMarkerShown = shown;
        Repaint(hwnd);
      }
      return 0;
    }
    case QKENVM_SETENDTIME:
      // Remembered even while the marker is hidden, but then the points are left alone.
      s->endTime = (INT)lp;
      if (s->endMarkerShown) {
        ApplyEndTime(s);
        Repaint(hwnd);
      }
      return 0;
    case QKENVM_SETENDMARKERWND: s->endMarkerWindow = (HWND)lp; return 1;
    case QKENVM_GETENDTIME:
      if (lp) *reinterpret_cast<DWORD*>(lp) = (DWORD)s->endTime;
      return 0;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace qk::envimpl

QK_API BOOL EnvelopeInitialize(HINSTANCE instance, LPCWSTR className) {
  WNDCLASSW wc = {};
  // Without CS_DBLCLKS no double-click messages would arrive, and the redraw styles matter because
  // the picture is scaled to the client size. CS_GLOBALCLASS lets other modules in the process
  // create the window too.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = qk::envimpl::EnvelopeProc;
  // Room for the pointer to the window's state, which OnCreate stores at offset 0; 8 bytes also
  // hold a 64-bit pointer.
  wc.cbWndExtra = 8;
  wc.hInstance = instance;
  wc.hCursor = QkLoadCursor(nullptr, MAKEINTRESOURCEW(32512));
  wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
  wc.lpszClassName = className ? className : QKENVELOPE_CLASS;
  return RegisterClassW(&wc) != 0;
}

QK_API BOOL EnvelopeTerminate(HINSTANCE instance, LPCWSTR className) {
  // Needs the same name as EnvelopeInitialize, with null again meaning the default. Windows
  // refuses while a window of the class still exists.
  return UnregisterClassW(className ? className : QKENVELOPE_CLASS, instance);
}
