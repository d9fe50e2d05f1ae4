/*
 * Draws and drives a slider that holds an integer position within a range, either as a window of
 * its own or as a windowless instance inside an owner's window. Messages enter through
 * TrackbarProc or TrackbarInst_Message and meet in TbCommon. Line, page and end steps are merely
 * reported as scroll codes; the owner answers with a DefScrollProc function, which computes the
 * value in TbStep and stores it with QKPCM_SETPOS. Drags, digit keys and the game controller store
 * the value first and report afterwards. Drawing and hit testing rely on the rectangles and flags
 * made by TbLayout, and controller state is shared by the trackbars. A report may free the
 * trackbar, so its result decides whether the record may still be touched.
 */
#include "ui/controls/qktrackbar.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "ui/toolkit/qkuidraw.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

// State bits of the record's flags. TbLayout rebuilds the four kTbNo bits for ticks, channel,
// thumb and buttons from the style and size, so setting them elsewhere does not last. kTbNoThumb
// also switches input off: hit tests, keys and the wheel give up on it. First pressed stands for
// the button that raises the value (top or right), second pressed for the one that lowers it.
constexpr DWORD kTbDisabled = 0x1, kTbFocus = 0x2, kTbWindowless = 0x4, kTbVert = 0x8, kTbNoTicks = 0x10,
                kTbNoChannel = 0x20, kTbNoThumb = 0x40, kTbFillHidden = 0x80, kTbBipolar = 0x200,
                kTbNoButtons = 0x400, kTbCustomDraw = 0x800, kTbFirstPressed = 0x1000, kTbSecondPressed = 0x2000,
                kTbHighColour = 0x4000, kTbFlat = 0x8000, kTbTaper = 0x10000, kTbLogTable = 0x20000,
                kTbFine = 0x80000, kTbWarping = 0x200000, kTbCommands = 0x400000, kTbNoInvalidate = 0x800000,
                kTbJoyAxes = 0x1000000;

// One controller state for all trackbars here: the held button and its map entry stay set between
// messages, whichever trackbar receives them.
qk::JoyShared g_tbJoy;
DWORD g_tbStrength = 10000;  // the last force-feedback strength

// Null until WM_CREATE has stored the record and again once WM_DESTROY has cleared the slot;
// TrackbarProc and TbGone both depend on that.
tQKTRACKBAR* TrackbarOf(HWND hwnd) { return reinterpret_cast<tQKTRACKBAR*>(GetWindowLongPtrW(hwnd, 0)); }

// Truncates toward zero and saturates at the int limits, since converting an out-of-range double
// to int is undefined: 2.9 gives 2, -2.9 gives -2, 1e12 gives INT32_MAX.
int TbTrunc(double v) {
  v = std::trunc(v);
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : (int)v;
}
bool TbVert(const tQKTRACKBAR* t) { return (t->flags & kTbVert) != 0; }
bool TbHasLists(const tQKTRACKBAR* t) { return t->lists[0] || t->lists[1] || t->lists[2]; }
int TbClamp(const tQKTRACKBAR* t, int v) { return v < t->minimum ? t->minimum : (v < t->maximum ? v : t->maximum); }
bool TbWindow(const tQKTRACKBAR* t) { return !(t->flags & kTbWindowless); }
const qk::TaperTable& Table(const tQKTRACKBAR* t) { return (t->flags & kTbLogTable) ? qk::kTaperB : qk::kTaperA; }

COLORREF TbColour(const tQKTRACKBAR* t, int index) {
  return (t->style & QKTBS_UICOLORS) ? QkGetSysColor(index) : GetSysColor(index);
}
// The brush stays the property of the system or the UI colour service, so callers select it but
// must not delete it.
HBRUSH TbBrush(const tQKTRACKBAR* t, int index) {
  return (t->style & QKTBS_UICOLORS) ? QkGetUIBrush(index) : GetSysColorBrush(index);
}
COLORREF TbMean(COLORREF a, COLORREF b) {
  return RGB((GetRValue(a) + GetRValue(b)) / 2, (GetGValue(a) + GetGValue(b)) / 2, (GetBValue(a) + GetBValue(b)) / 2);
}
// start + (end - start) x f per component, in single precision, truncated.
COLORREF TbLerp(COLORREF start, COLORREF end, float f) {
  // The difference is scaled, not the sum, so f = 0 gives start exactly. From 100 to 255 at f =
  // 0.5 the result is 177.5, cut to 177.
  auto c = [f](int s, int e) { return (int)((float)s + (float)(e - s) * f); };
  return RGB(c(GetRValue(start), GetRValue(end)), c(GetGValue(start), GetGValue(end)),
             c(GetBValue(start), GetBValue(end)));
}

// A 1-pixel line or bar in a colour index: PatBlt with the colour's brush.
void Bar(const tQKTRACKBAR* t, HDC dc, int x, int y, int w, int h, int index) {
  // Callers pass lengths such as h - 4, which fall to zero or below on tiny parts; those draw
  // nothing.
  if (w <= 0 || h <= 0) return;
  HGDIOBJ old = SelectObject(dc, TbBrush(t, index));
  PatBlt(dc, x, y, w, h, PATCOPY);
  SelectObject(dc, old);
}
void BarColour(HDC dc, int x, int y, int w, int h, COLORREF c) {
  if (w <= 0 || h <= 0) return;
  HBRUSH b = CreateSolidBrush(c);
  // The old brush has to go back into the DC before the new one is deleted, as GDI does not delete
  // a brush that is still selected.
  HGDIOBJ old = SelectObject(dc, b);
  PatBlt(dc, x, y, w, h, PATCOPY);
  SelectObject(dc, old);
  DeleteObject(b);
}

// ---- value model -------------------------------------------------------------------------------
int Range(const tQKTRACKBAR* t) { return t->maximum - t->minimum; }

// Prepares the linear scale that the tapered track is drawn on: Taper(v) * range / taperSpan +
// taperOffset, chosen so that minimum and maximum land on themselves, up to truncation. If the
// table gave 20 at 0 and 220 at 100, the span would be 200 and the offset 100 - 100 * 220 / 200 =
// -10, so 0 maps to 10 - 10 = 0 and 100 to 110 - 10 = 100. It depends on the range and must be
// redone whenever that changes.
void TbTaperConstants(tQKTRACKBAR* t) {
  const qk::TaperTable& table = Table(t);
  const long long span = (long long)qk::Taper(table, t->maximum) - qk::Taper(table, t->minimum);
  // At least 1, because the span is a divisor here and in each conversion that follows.
  t->taperSpan = span < 1 ? 1 : (span > INT32_MAX ? INT32_MAX : (int)span);
  t->taperOffset = TbTrunc((double)t->maximum - ((double)t->maximum - t->minimum) *
                                                    (double)qk::Taper(table, t->maximum) / t->taperSpan);
}

// Gives the client coordinate of the thumb's centre for a value. Horizontally with range 0..100,
// channel.left 5, marginX 1 and trackLength 188, the value 25 gives 25 * 188 / 100 = 47 and so 5 +
// 1 + 47 = 53. Vertically the distance is counted up from the bottom, so larger values lie higher.
int TbValueToPixel(const tQKTRACKBAR* t, int v) {
  double u = v;
  const double range = (double)t->maximum - t->minimum;
  if (t->flags & kTbTaper) u = std::trunc((double)qk::Taper(Table(t), v) * range / t->taperSpan) + t->taperOffset;
  // An empty range would divide by zero; its one value sits at the start of the track.
  const int p = range == 0 ? 0 : TbTrunc((u - t->minimum) * t->trackLength / range);
  return TbVert(t) ? t->channel.bottom - t->marginY - p : t->channel.left + t->marginX + p;
}

// The reverse of TbValueToPixel, with points beyond either end of the track giving the limit on
// that side. Truncation makes it coarse when the range exceeds the track: with 0..1000 over 200
// pixels, one pixel is worth 5, so a plain drag cannot reach the values between.
int TbPixelToValue(const tQKTRACKBAR* t, int c) {
  if (t->trackLength < 2) return t->minimum;
  int off;
  if (TbVert(t)) {
    if (c < t->channel.top + t->marginY) return t->maximum;
    if (c > t->channel.bottom - t->marginY) return t->minimum;
    // trackLength equals the channel height less both margins, so this distance is 0 at the bottom
    // end and trackLength at the top.
    off = t->channel.top + t->marginY + t->trackLength - c;
  } else {
    if (c < t->channel.left + t->marginX) return t->minimum;
    if (c > t->channel.right - t->marginX) return t->maximum;
    off = c - t->channel.left - t->marginX;
  }
  const double range = (double)t->maximum - t->minimum;
  int v = TbTrunc(range * off / t->trackLength) + t->minimum;
  // v is still on the linear scale here. The formula of TbTaperConstants is solved for the table
  // value, which TaperInverse turns back into a position; an empty range would divide by zero and
  // keeps the minimum.
  if ((t->flags & kTbTaper) && range != 0)
    v = qk::TaperInverse(Table(t), TbTrunc(((double)v - t->taperOffset) * t->taperSpan / range));
  return v;
}

// Computes where a scroll code leads from v, without storing anything. The line and page "up"
// codes raise a vertical trackbar but lower a horizontal one, where they mean left. Codes without
// a case, such as SB_THUMBTRACK, return v clamped, which is right for a drag because its value was
// stored before the report. The sum is made in 64 bits so that a step near the int limits cannot
// wrap before it is clamped.
int TbStep(int code, int v, int minimum, int maximum, int line, int page, bool vertical) {
  if (!page) {
    // A page of 0 means a tenth of the range, rounded and at least 1: 0..100 gives 105 / 10 = 10,
    // while 0..4 gives 9 / 10 = 0 and becomes 1.
    page = (int)(((long long)maximum - minimum + 5) / 10);
    if (page < 1) page = 1;
  }
  // Ctrl enlarges page steps and leaves line steps alone: with the page of 10 above, 50 + 100 is
  // clamped to 100, so one step reaches the end.
  if (GetKeyState(VK_CONTROL) < 0) page *= 10;
  const int smaller = minimum < maximum ? minimum : maximum;
  long long r = v;
  switch (code) {
    case SB_LINEUP: r = vertical ? r + line : r - line; break;
    case SB_LINEDOWN: r = vertical ? r - line : r + line; break;
    case SB_PAGEUP: r = vertical ? r + page : r - page; break;
    case SB_PAGEDOWN: r = vertical ? r - page : r + page; break;
    case SB_TOP:
      if (!vertical) return smaller;
      r = maximum;
      break;
    case SB_BOTTOM:
      if (vertical) return smaller;
      r = maximum;
      break;
    default: break;
  }
  if (r < minimum) return minimum;
  return (int)(r < maximum ? r : maximum);
}

// ---- game controller -------------------------------------------------------------------------------
void TbFeedBack(tQKTRACKBAR* t) {
  // Feedback is computed from the thumb's place on the linear scale, not from the raw value, so on
  // a tapered track it corresponds to what is seen.
  double u = t->position;
  if (t->flags & kTbTaper)
    u = std::trunc((double)qk::Taper(Table(t), t->position) * ((double)t->maximum - t->minimum) / t->taperSpan) +
        t->taperOffset;
  const int value = u < INT32_MIN ? INT32_MIN : u > INT32_MAX ? INT32_MAX : (int)u;
  qk::JoyFeedback(g_tbJoy, t, (t->flags & kTbJoyAxes) != 0, TbVert(t),
                  qk::JoyFeedbackOffset(value, t->minimum, t->maximum), g_tbStrength);
}

// ---- position ------------------------------------------------------------------------------------------
void PlaceThumb(tQKTRACKBAR* t) {
  // Centres the thumb on the value's pixel and moves just the two edges along the track; the edges
  // across it come from TbLayout. A thumb of 12 pixels centred on 53 covers 47 to 59.
  const int start = TbValueToPixel(t, t->position) - (t->thumbLength + 1) / 2;
  if (TbVert(t)) {
    t->thumb.top = start;
    t->thumb.bottom = start + t->thumbLength;
  } else {
    t->thumb.left = start;
    t->thumb.right = start + t->thumbLength;
  }
}

void Invalidate(tQKTRACKBAR* t) {
  // With this flag the owner has to repaint after each change. Otherwise a window paints at once,
  // so the thumb keeps up with the mouse, while an instance waits for its host's next paint.
  if (t->flags & kTbNoInvalidate) return;
  InvalidateRect(t->hwnd, &t->rect, FALSE);
  if (TbWindow(t)) UpdateWindow(t->hwnd);
}

// Every change of the value passes through here (strength -1: the last one).
void SetPosition(tQKTRACKBAR* t, int value, bool repaint, long strength) {
  // Clamps, moves the thumb, then gives feedback, which reads both the new position and the
  // strength and so has to come after them. Nothing is reported to the owner from here; callers do
  // that themselves where it is wanted, so an owner can set the position inside its scroll handler
  // without starting a loop.
  t->position = TbClamp(t, value);
  PlaceThumb(t);
  if (strength != -1) g_tbStrength = (DWORD)strength;
  TbFeedBack(t);
  if (repaint) Invalidate(t);
}

// Derives thumb, channel, buttons, margins and track length from the rectangle, the style and the
// thumb pictures; run it after any of these changes. The inset lets the thumb touch both ends of
// the control. A flat horizontal control of 200 x 30 without buttons has a thumb of 12, margin 1
// and inset 13 / 2 - 1 = 5, so the channel spans 5 to 195 and trackLength is 188. The minimum is
// centred on 6 (thumb 0 to 12), the maximum on 194 (thumb 188 to 200).
void TbLayout(tQKTRACKBAR* t) {
  RECT r = t->rect;
  const bool vert = TbVert(t), lists = TbHasLists(t), flat = (t->flags & kTbFlat) != 0;
  // Image list thumbs get a band as wide as the picture, centred across the control: a picture 20
  // wide in a control of 40 uses 10 to 30.
  if (lists) {
    if (vert) {
      const int size = t->listSizes[0].cx;
      r.left = (r.left - size + r.right) / 2;
      r.right = r.left + size;
    } else {
      const int size = t->listSizes[1].cy;
      r.top = (r.top - size + r.bottom) / 2;
      r.bottom = r.top + size;
    }
  }
  t->caretInsetX = t->caretInsetY = 2;
  // A bitmap or image list has already set its own length in its setter, which must not be
  // overwritten here.
  if (!t->thumbBitmap && !lists) t->thumbLength = flat ? 12 : 10;
  if (flat) {
    t->marginX = t->marginY = 1;
    t->thickness = 3;
  } else {
    t->marginX = t->marginY = 2;
    t->thickness = 8;
  }
  const int T = t->thumbLength;
  const int inset = (T + 1) / 2 - t->marginX;
  const int along = vert ? r.bottom - r.top : r.right - r.left, across = vert ? r.right - r.left : r.bottom - r.top;
  // Too small to work, for the flat look less than 12 + 2 * 5 = 22 pixels along the track or 3
  // across. All parts and the input are switched off, and the rectangles keep their earlier values
  // until a layout succeeds.
  if (along < T + 2 * inset || across < t->thickness) {
    t->flags |= kTbNoTicks | kTbNoChannel | kTbNoThumb | kTbNoButtons;
    return;
  }
  const bool buttons = (t->style & QKTBS_TYPEMASK) == QKTBS_BUTTONS;
  t->flags &= ~(kTbNoTicks | kTbNoChannel | kTbNoThumb | kTbNoButtons);
  if (!buttons) t->flags |= kTbNoButtons;
  if (!(t->style & QKTBS_TICKS)) t->flags |= kTbNoTicks;
  if (t->style & QKTBS_NOCHANNEL) t->flags |= kTbNoChannel;
  if (!buttons) SetRectEmpty(&t->buttons);
  t->thumb = r;
  // The flat thumb is held to 18 pixels across and centred: in a height of 30 it takes 6 to 24.
  if (flat && !lists && across > 18) {
    if (vert) {
      t->thumb.left = (r.left - 18 + r.right) / 2;
      t->thumb.right = t->thumb.left + 18;
    } else {
      t->thumb.top = (r.top - 18 + r.bottom) / 2;
      t->thumb.bottom = t->thumb.top + 18;
    }
  }
  int base, margin;
  if (!vert) {
    // The size test above guarantees that this difference is not negative. An odd remainder goes
    // to the channel: (30 - 3) / 2 = 13 leaves a channel of 4 rows, 13 to 17.
    t->tickLength = (int)((unsigned)(r.bottom - r.top - t->thickness) / 2);
    t->channel = RECT{r.left + inset, r.top + t->tickLength, r.right - inset, r.bottom - t->tickLength};
    if (buttons) {
      const int b = flat ? 20 : 19;
      t->buttons = t->channel;
      // The channel gives up the buttons' width but keeps its inset, so the thumb at the maximum
      // just meets them: in the 200 pixel example the channel ends at 175, the last centre is 174
      // and the thumb ends at 180, where the buttons begin.
      t->channel.right -= b;
      t->buttons.left = r.right - b;
      t->buttons.right = r.right;
      int height = flat ? 12 : 11;
      if (height > r.bottom - r.top) height = r.bottom - r.top;
      t->buttons.top = (r.bottom + 1 + r.top - height) / 2;
      t->buttons.bottom = t->buttons.top + height;
    }
    base = t->channel.right - t->channel.left;
    margin = t->marginX;
  } else {
    t->tickLength = (int)((unsigned)(r.right - r.left - t->thickness) / 2);
    t->channel = RECT{r.left + t->tickLength, r.top + inset, r.right - t->tickLength, r.bottom - inset};
    if (buttons) {
      t->buttons = RECT{t->channel.left - 1, r.bottom - 19, t->channel.right + 1, r.bottom};
      t->channel.bottom -= 19;
    }
    base = t->channel.bottom - t->channel.top;
    margin = t->marginY;
  }
  t->trackLength = base - 2 * margin;
  // The range may have changed while the control was too small to lay out, so the position is
  // clamped again before the thumb is placed.
  t->position = TbClamp(t, t->position);
  PlaceThumb(t);
  g_tbStrength = 10000;
  TbFeedBack(t);
}

// Picks a new default for a changed range: 0 if the range crosses zero (-50..50), the minimum if
// it ends at zero (-60..0 gives -60), else the midpoint (10..20 gives 15). An earlier
// QKPCM_SETDEFAULT is lost, so a default has to be sent after the range. The position is clamped
// into the new range as well.
void TbRangeUpdate(tQKTRACKBAR* t, WPARAM redraw) {
  if (t->minimum < 0 && t->maximum > 0)
    t->defaultPos = 0;
  else if (t->minimum < 0 && t->maximum == 0)
    t->defaultPos = t->minimum;
  else
    t->defaultPos = (int)(((long long)t->minimum + t->maximum) / 2);
  // Must precede SetPosition, whose pixel and feedback conversions use these constants.
  if (t->flags & (kTbTaper | kTbLogTable)) TbTaperConstants(t);
  SetPosition(t, t->position, redraw != 0, -1);
}

// ---- notifications -------------------------------------------------------------------------------------------
HWND TbTarget(const tQKTRACKBAR* t) { return qk::NotifyTarget(t->hwnd, t->owner); }

// The parent may destroy a trackbar window while it handles a report, command or notification:
// the trackbar's state is freed then and the caller stops at once. (An instance lives in its
// host's memory.)
bool TbGone(HWND hwnd, const tQKTRACKBAR* t, bool window) {
  // t is compared as an address and not read, since it may already be freed. For the same reason
  // callers copy hwnd and the window test before they send anything. The second comparison catches
  // a window whose WM_DESTROY has cleared the slot, or a handle that now belongs to another
  // window.
  return window && (!IsWindow(hwnd) || TrackbarOf(hwnd) != t);
}

// Each returns false when the trackbar window was destroyed meanwhile.
bool TbReport(tQKTRACKBAR* t, int code, int position) {
  const HWND hwnd = t->hwnd;
  const bool window = TbWindow(t);
  // A trackbar without a scroll procedure is valid; its reports are dropped and count as survived.
  if (t->proc) t->proc(t, t->id, t->context, code, position);
  return !TbGone(hwnd, t, window);
}

// Sends a notification code if the style asked for commands. The result speaks of the trackbar's
// survival, not of whether anything was sent.
bool TbCommand(tQKTRACKBAR* t, UINT code) {
  const HWND hwnd = t->hwnd;
  const bool window = TbWindow(t);
  if (t->flags & kTbCommands) qk::SendCommandCode(TbTarget(t), hwnd, t->id, code);
  return !TbGone(hwnd, t, window);
}

// The scroll procedure of trackbar windows: passes a report on as WM_NOTIFY with a QKNMSCROLL, or
// else as WM_VSCROLL or WM_HSCROLL. The latter carry 16 bits of the position, so 70000 arrives as
// 4464; owners of wide ranges should ask with QKPCM_GETPOS.
LRESULT CALLBACK TrackbarWindowScroll(tQKTRACKBAR* t, UINT id, LONG_PTR context, int code, int position) {
  if (t->style & QKTBS_NOTIFY) {
    int value = position;
    QKNMSCROLL nm = {};
    nm.hdr.hwndFrom = t->hwnd;
    nm.hdr.idFrom = id;
    nm.hdr.code = (UINT)QKN_SCROLL;
    nm.context = context;
    nm.channels = 1;
    nm.mask = 1;
    nm.code = code;
    // Points at a local, so the receiver may use it during the call but must not keep it.
    nm.positions = &value;
    SendMessageW(TbTarget(t), WM_NOTIFY, id, (LPARAM)&nm);
  } else {
    SendMessageW(TbTarget(t), TbVert(t) ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(code, (WORD)position), (LPARAM)t->hwnd);
  }
  return 0;
}

// ---- drawing --------------------------------------------------------------------------------------------------
void DrawTbTicks(tQKTRACKBAR* t, HDC dc) {
  if (t->flags & kTbNoTicks) return;
  const bool vert = TbVert(t);
  const int start = vert ? t->channel.top + t->marginY : t->channel.left + t->marginX;
  const int end = vert ? t->channel.bottom - t->marginY : t->channel.right - t->marginX;
  int middle = vert ? t->channel.top + (t->channel.bottom - t->channel.top) / 2
                    : t->channel.left + (t->channel.right - t->channel.left) / 2;
  // In a range that crosses zero the middle tick marks the value 0 instead of the centre of the
  // channel.
  if (t->minimum < 0 && t->maximum >= 1) middle = TbValueToPixel(t, 0) + 1;
  const int len = t->tickLength;
  if (!vert) {
    // Each tick is a dark line beside a light one, which looks engraved, and is drawn on both
    // sides of the channel.
    for (int y : {(int)t->channel.top - len - 1, (int)t->channel.bottom})
      for (int x : {start, middle, end}) {
        Bar(t, dc, x - 1, y, 1, len, COLOR_WINDOWFRAME);
        Bar(t, dc, x, y, 1, len, COLOR_BTNHIGHLIGHT);
      }
  } else {
    for (int x : {(int)t->channel.left - len - 1, (int)t->channel.right}) {
      for (int y : {start - 1, middle, end - 1}) Bar(t, dc, x, y, len, 1, COLOR_WINDOWFRAME);
      for (int y : {start, middle + 1, end}) Bar(t, dc, x, y, len, 1, COLOR_BTNHIGHLIGHT);
    }
  }
}

// Draws one of three channels: flat with a fill up to the thumb, classic with a gradient on
// high-colour displays, or classic in the scroll bar colour.
void DrawTbChannel(tQKTRACKBAR* t, HDC dc) {
  if (t->flags & kTbNoChannel) return;
  const RECT& ch = t->channel;
  const RECT inner = {ch.left + t->marginX, ch.top + t->marginY, ch.right - t->marginX, ch.bottom - t->marginY};
  const bool vert = TbVert(t);
  const int w = ch.right - ch.left, h = ch.bottom - ch.top;
  if (t->flags & kTbFlat) {
    BarColour(dc, inner.left, inner.top, inner.right - inner.left, inner.bottom - inner.top,
              TbColour(t, COLOR_BTNFACE));
    if (!(t->flags & kTbFillHidden)) {
      const int centre = TbValueToPixel(t, t->position);
      RECT fill = inner;
      // The fill runs from the low end to the thumb's centre. A horizontal bipolar trackbar
      // instead fills between the default and the position, whichever side the thumb is on, so the
      // two edges are put in order first.
      if (vert) {
        fill.top = centre;
      } else if (t->flags & kTbBipolar) {
        const int d = TbValueToPixel(t, t->defaultPos);
        fill.left = d < centre ? d : centre;
        fill.right = d < centre ? centre : d;
      } else {
        fill.right = centre;
      }
      IntersectRect(&fill, &fill, &inner);
      if (!IsRectEmpty(&fill)) {
        const COLORREF old = SetBkColor(dc, TbMean(TbColour(t, COLOR_BTNTEXT), TbColour(t, COLOR_BTNFACE)));
        // With ETO_OPAQUE and no text this paints the rectangle in the background colour, which
        // saves creating a brush.
        ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &fill, nullptr, 0, nullptr);
        SetBkColor(dc, old);
      }
    }
    Bar(t, dc, ch.right - 1, ch.top, 1, h, COLOR_BTNHIGHLIGHT);
    Bar(t, dc, ch.left, ch.bottom - 1, w, 1, COLOR_BTNHIGHLIGHT);
    Bar(t, dc, ch.left, ch.top, 1, h - 1, COLOR_BTNSHADOW);
    Bar(t, dc, ch.left, ch.top, w - 1, 1, COLOR_BTNSHADOW);
    return;
  }
  if (t->flags & kTbHighColour) {
    const COLORREF face = TbColour(t, COLOR_BTNFACE), mean = TbMean(face, TbColour(t, COLOR_BTNSHADOW));
    const int n = vert ? inner.bottom - inner.top : inner.right - inner.left;
    // One bar per pixel, with the lighter face colour toward the larger values in both
    // orientations: at the top vertically, at the right horizontally.
    for (int i = 0; i < n; ++i) {
      const float f = (float)i / (float)n;
      if (vert)
        BarColour(dc, inner.left, inner.top + i, inner.right - inner.left, 1, TbLerp(face, mean, f));
      else
        BarColour(dc, inner.left + i, inner.top, 1, inner.bottom - inner.top, TbLerp(mean, face, f));
    }
  } else {
    FillRect(dc, &inner, TbBrush(t, COLOR_SCROLLBAR));
  }
  Bar(t, dc, ch.left, ch.top, w, 1, COLOR_WINDOWFRAME);
  Bar(t, dc, ch.left, ch.top, 1, h, COLOR_WINDOWFRAME);
  Bar(t, dc, ch.left, ch.bottom - 2, w - 1, 1, COLOR_WINDOWFRAME);
  Bar(t, dc, ch.right - 2, ch.top, 1, h - 1, COLOR_WINDOWFRAME);
  Bar(t, dc, ch.right - 1, ch.top, 1, h, COLOR_BTNHIGHLIGHT);
  Bar(t, dc, ch.left, ch.bottom - 1, w, 1, COLOR_BTNHIGHLIGHT);
  Bar(t, dc, ch.left + 1, ch.top + 2, 1, h - 4, COLOR_BTNSHADOW);
  Bar(t, dc, ch.left + 2, ch.top + 1, w - 4, 1, COLOR_BTNSHADOW);
}

// Draws the thumb from the first source present: image lists, then a bitmap, then its own shape. A
// disabled trackbar without pictures shows no thumb.
void DrawTbThumb(tQKTRACKBAR* t, HDC dc) {
  if (t->flags & kTbNoThumb) return;
  const RECT& th = t->thumb;
  const bool disabled = (t->flags & kTbDisabled) != 0;
  if (TbHasLists(t)) {
    // The lists hold the normal, pressed and disabled looks, and in each list image 0 is the
    // vertical thumb and image 1 the horizontal one.
    HIMAGELIST list = disabled ? t->lists[2] : (t->pressedZone != -1 ? t->lists[1] : t->lists[0]);
    if (list) ImageList_Draw(list, TbVert(t) ? 0 : 1, dc, th.left, th.top, ILD_TRANSPARENT);
    return;
  }
  if (t->thumbBitmap) {
    HDC mem = CreateCompatibleDC(dc);
    if (!mem) return;
    const int w = th.right - th.left, h = th.bottom - th.top;
    if (t->thumbMask) {
      // A monochrome mask is blitted with 0 bits in the text colour and 1 bits in the background
      // colour. Black and white therefore make SRCAND clear the thumb's shape and keep the
      // surroundings; SRCINVERT then adds the picture, which has to be black outside the shape to
      // leave them unchanged.
      const COLORREF oldText = SetTextColor(dc, RGB(0, 0, 0)), oldBk = SetBkColor(dc, RGB(255, 255, 255));
      HGDIOBJ old = SelectObject(mem, t->thumbMask);
      BitBlt(dc, th.left, th.top, w, h, mem, 0, 0, SRCAND);
      SelectObject(mem, t->thumbBitmap);
      BitBlt(dc, th.left, th.top, w, h, mem, 0, 0, SRCINVERT);
      SelectObject(mem, old);
      SetTextColor(dc, oldText);
      SetBkColor(dc, oldBk);
    } else {
      HGDIOBJ old = SelectObject(mem, t->thumbBitmap);
      BitBlt(dc, th.left, th.top, w, h, mem, 0, 0, SRCCOPY);
      SelectObject(mem, old);
    }
    DeleteDC(mem);
    return;
  }
  if (disabled) return;
  const RECT b = {th.left + t->caretInsetX, th.top + t->caretInsetY, th.right - t->caretInsetX,
                  th.bottom - t->caretInsetY};
  const int w = b.right - b.left, h = b.bottom - b.top;
  if (w < 3 || h < 3) return;
  Bar(t, dc, b.left, b.top, w, h, COLOR_BTNFACE);
  Bar(t, dc, b.left + 1, b.top, w - 2, 1, COLOR_WINDOWFRAME);
  Bar(t, dc, b.left + 1, b.bottom - 1, w - 2, 1, COLOR_WINDOWFRAME);
  Bar(t, dc, b.left, b.top + 1, 1, h - 2, COLOR_WINDOWFRAME);
  Bar(t, dc, b.right - 1, b.top + 1, 1, h - 2, COLOR_WINDOWFRAME);
  if (t->flags & kTbHighColour) {
    const COLORREF F = TbColour(t, COLOR_BTNFACE), S = TbColour(t, COLOR_BTNSHADOW), Lc = TbColour(t, COLOR_BTNHIGHLIGHT);
    const COLORREF S2 = RGB(GetRValue(S) / 2, GetGValue(S) / 2, GetBValue(S) / 2);
    const COLORREF L = TbMean(Lc, RGB(255, 255, 255));
    for (int i = 0; i <= h - 3; ++i) {
      // f falls from 1 in the top row to 1 / (h - 2) in the last, so with h = 10 from 1 to 0.125,
      // and the shading darkens downward. The size test above keeps h - 2 at 1 or more.
      const float f = 1.0f - (float)i / (float)(h - 2);
      BarColour(dc, b.left + 1, b.top + 1 + i, w - 2, 1, TbLerp(S2, F, f));
      if (i > 0 && i < h - 3) BarColour(dc, b.left + 2, b.top + 1 + i, w - 4, 1, TbLerp(S, L, f));
    }
    Bar(t, dc, b.left + 1, b.top + 1, 1, h - 3, COLOR_BTNHIGHLIGHT);
    Bar(t, dc, b.left + 1, b.top + 1, w - 3, 1, COLOR_BTNHIGHLIGHT);
  } else {
    Bar(t, dc, b.right - 2, b.top + 1, 1, h - 2, COLOR_BTNSHADOW);
    Bar(t, dc, b.left + 1, b.bottom - 2, w - 2, 1, COLOR_BTNSHADOW);
    Bar(t, dc, b.left + 1, b.top + 1, 1, h - 3, COLOR_BTNHIGHLIGHT);
    Bar(t, dc, b.left + 1, b.top + 1, w - 3, 1, COLOR_BTNHIGHLIGHT);
  }
}

// One step button with its arrow pointing away from the other (dir: 0 up, 1 down, 2 left, 3 right).
void DrawTbButton(tQKTRACKBAR* t, HDC dc, RECT r, bool pressed, int dir) {
  const bool flat = (t->flags & kTbFlat) != 0;
  if (flat) {
    RECT e = r;
    QkDrawEdge(dc, &e, pressed ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT | BF_MIDDLE);
  } else {
    HPEN pen = CreatePen(PS_SOLID, 1, TbColour(t, COLOR_WINDOWFRAME));
    HGDIOBJ oldPen = SelectObject(dc, pen);
    HGDIOBJ oldBrush = SelectObject(dc, TbBrush(t, COLOR_BTNFACE));
    Rectangle(dc, r.left, r.top, r.right, r.bottom);
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
    DeleteObject(pen);
    const int w = r.right - r.left - 2, h = r.bottom - r.top - 2;
    if (pressed) {
      Bar(t, dc, r.left + 1, r.top + 1, 1, h, COLOR_BTNSHADOW);
      Bar(t, dc, r.left + 1, r.top + 1, w, 1, COLOR_BTNSHADOW);
    } else {
      Bar(t, dc, r.left + 1, r.bottom - 2, w, 1, COLOR_BTNSHADOW);
      Bar(t, dc, r.right - 2, r.top + 1, 1, h, COLOR_BTNSHADOW);
      Bar(t, dc, r.left + 1, r.top + 1, 1, h - 1, COLOR_BTNHIGHLIGHT);
      Bar(t, dc, r.left + 1, r.top + 1, w - 1, 1, COLOR_BTNHIGHLIGHT);
    }
  }
  RECT a = {r.left, r.top, r.right - (flat ? 2 : 1), r.bottom - 1};
  // The arrow moves one pixel right and down with the pressed button, which makes it look pushed
  // in.
  if (pressed) OffsetRect(&a, 1, 1);
  POINT p[3];
  // The tip comes first, then the two base corners. A classic up button of 19 x 10 leaves a = (0,
  // 0, 18, 9), so the tip is at (9, 2) and the base runs from (2, 6) to (16, 6).
  switch (dir) {
    case 0: p[0] = {(a.left + a.right) / 2, a.top + 2}, p[1] = {a.left + 2, a.bottom - 3}, p[2] = {a.right - 2, a.bottom - 3}; break;
    case 1: p[0] = {(a.left + a.right) / 2, a.bottom - 2}, p[1] = {a.left + 2, a.top + 3}, p[2] = {a.right - 2, a.top + 3}; break;
    case 2: p[0] = {a.left + 2, (a.top + a.bottom) / 2}, p[1] = {a.right - 3, a.top + 2}, p[2] = {a.right - 3, a.bottom - 2}; break;
    default: p[0] = {a.right - 2, (a.top + a.bottom) / 2}, p[1] = {a.left + 3, a.top + 2}, p[2] = {a.left + 3, a.bottom - 2}; break;
  }
  if (!(t->flags & kTbDisabled)) {
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(BLACK_BRUSH));
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(BLACK_PEN));
    Polygon(dc, p, 3);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    return;
  }
  // Disabled: the outline, upper-left edges in the shadow colour, lower-right ones highlighted.
  HPEN shadow = CreatePen(PS_SOLID, 1, TbColour(t, COLOR_BTNSHADOW));
  HPEN light = CreatePen(PS_SOLID, 1, TbColour(t, COLOR_BTNHIGHLIGHT));
  HGDIOBJ oldPen = SelectObject(dc, shadow);
  for (int i = 0; i < 3; ++i) {
    const POINT& s = p[i];
    const POINT& e = p[(i + 1) % 3];
    // An edge faces the lower right when its outward normal points right or down.
    const long nx = e.y - s.y, ny = -(e.x - s.x);
    SelectObject(dc, (nx + ny > 0) ? light : shadow);
    MoveToEx(dc, s.x, s.y, nullptr);
    LineTo(dc, e.x, e.y);
  }
  SelectObject(dc, oldPen);
  DeleteObject(shadow);
  DeleteObject(light);
}

// Splits the button area at its middle. In the classic look the two buttons overlap by one pixel
// so that they share a frame line: for 0 to 19, mid is 9, the first button covers 0 to 10 and the
// second 9 to 19.
void DrawTbButtons(tQKTRACKBAR* t, HDC dc) {
  if (t->flags & kTbNoButtons) return;
  const RECT& b = t->buttons;
  const bool classic = !(t->flags & kTbFlat);
  if (TbVert(t)) {
    const int mid = (b.top + b.bottom) / 2;
    DrawTbButton(t, dc, RECT{b.left, b.top, b.right, mid + (classic ? 1 : 0)}, (t->flags & kTbFirstPressed) != 0, 0);
    DrawTbButton(t, dc, RECT{b.left, mid, b.right, b.bottom}, (t->flags & kTbSecondPressed) != 0, 1);
  } else {
    const int mid = (b.left + b.right) / 2;
    DrawTbButton(t, dc, RECT{b.left, b.top, mid + (classic ? 1 : 0), b.bottom}, (t->flags & kTbSecondPressed) != 0, 2);
    DrawTbButton(t, dc, RECT{mid, b.top, b.right, b.bottom}, (t->flags & kTbFirstPressed) != 0, 3);
  }
}

// The order matters where parts overlap: the thumb has to come after the channel. The background
// is left to the caller.
void DrawTbParts(tQKTRACKBAR* t, HDC dc) {
  DrawTbTicks(t, dc);
  DrawTbChannel(t, dc);
  DrawTbThumb(t, dc);
  DrawTbButtons(t, dc);
}

// Offers the drawing to the parent and returns true if nothing more may be drawn, because the
// parent did it or the trackbar is gone. Any other answer clears the flag, so the parent is not
// asked again until it sends QKPCM_SETCUSTOMDRAW.
bool TbCustomDraw(tQKTRACKBAR* t, HDC dc) {
  if (!(t->flags & kTbCustomDraw)) return false;
  QKSLIDERCUSTOMDRAW cd = {};
  cd.nmcd.hdr.hwndFrom = t->hwnd;
  cd.nmcd.hdr.idFrom = t->id;
  cd.nmcd.hdr.code = NM_CUSTOMDRAW;
  cd.nmcd.dwDrawStage = CDDS_PREERASE;
  cd.nmcd.hdc = dc;
  cd.nmcd.rc = t->rect;
  // Bits are 1 for focus, 2 for pressed and 4 for disabled. They are not the CDIS_ values
  // (CDIS_FOCUS is 0x10), so the parent must test these numbers.
  cd.nmcd.uItemState = ((t->flags & kTbFocus) ? 1u : 0u) | (t->pressedZone != -1 ? 2u : 0u) |
                       ((t->flags & kTbDisabled) ? 4u : 0u);
  const bool vert = TbVert(t);
  cd.flags = (vert ? 0x1u : 0u) | ((t->flags & kTbNoTicks) ? 0x2u : 0u) | ((t->flags & kTbNoChannel) ? 0x4u : 0u) |
             ((t->flags & kTbFillHidden) ? 0x8u : 0u) | ((t->flags & kTbNoThumb) ? 0x10u : 0u);
  cd.defaultPixel = TbValueToPixel(t, t->defaultPos);
  cd.thumbCentre = TbValueToPixel(t, t->position);
  cd.control = cd.channel = cd.fill = cd.thumb = t->rect;
  const int a = cd.defaultPixel < cd.thumbCentre ? cd.defaultPixel : cd.thumbCentre;
  const int b = cd.defaultPixel < cd.thumbCentre ? cd.thumbCentre : cd.defaultPixel;
  if (vert) {
    cd.channel.top = t->channel.top;
    cd.channel.bottom = t->channel.bottom;
    cd.fill.top = a;
    cd.fill.bottom = b;
    // The inset from TbLayout: with 5, the reported thumb reaches from 5 pixels before the centre
    // to 5 after it.
    const int half = t->channel.top - t->rect.top;
    cd.thumb.top = cd.thumbCentre - half;
    cd.thumb.bottom = cd.thumbCentre + half;
  } else {
    cd.channel.left = t->channel.left;
    cd.channel.right = t->channel.right;
    cd.fill.left = a;
    cd.fill.right = b;
    const int half = t->channel.left - t->rect.left;
    cd.thumb.left = cd.thumbCentre - half;
    cd.thumb.right = cd.thumbCentre + half;
  }
  const HWND hwnd = t->hwnd;
  const bool window = TbWindow(t);
  if (SendMessageW(GetParent(hwnd), WM_NOTIFY, 0, (LPARAM)&cd) == CDRF_SKIPDEFAULT) return true;
  if (TbGone(hwnd, t, window)) return true;  // destroyed by the parent: nothing more to draw
  t->flags &= ~kTbCustomDraw;
  return false;
}

void PaintBody(tQKTRACKBAR* t, HDC dc, const RECT& r) {
  if (TbCustomDraw(t, dc)) return;
  SetBkColor(dc, TbColour(t, COLOR_WINDOW));
  // The parent chooses the background as it does for a static control; its brush remains its own
  // and is not deleted here.
  HBRUSH brush = (HBRUSH)SendMessageW(TbTarget(t), WM_CTLCOLORSTATIC, (WPARAM)dc, (LPARAM)t->hwnd);
  if (!brush) brush = TbBrush(t, COLOR_BTNFACE);
  FillRect(dc, &r, brush);
  DrawTbParts(t, dc);
}

void PlaceTbCaret(tQKTRACKBAR* t) {
  if ((t->flags & kTbFocus) && !(t->flags & kTbCustomDraw))
    SetCaretPos(t->thumb.left + t->caretInsetX, t->thumb.top + t->caretInsetY);
}

// Paints into a bitmap and copies it over in one go, which avoids flicker as WM_ERASEBKGND does
// nothing. If the memory DC or bitmap cannot be had, it draws straight to the screen. The bitmap
// is made from the window's DC, because a fresh memory DC is monochrome.
void PaintTbWindow(HWND hwnd, tQKTRACKBAR* t) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (!dc) return;
  RECT client;
  GetClientRect(hwnd, &client);
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bits = mem && client.right > 0 && client.bottom > 0 ? CreateCompatibleBitmap(dc, client.right, client.bottom)
                                                              : nullptr;
  if (mem && bits) {
    HGDIOBJ old = SelectObject(mem, bits);
    PaintBody(t, mem, client);
    BitBlt(dc, 0, 0, client.right, client.bottom, mem, 0, 0, SRCCOPY);
    SelectObject(mem, old);
  } else {
    PaintBody(t, dc, client);
  }
  if (bits) DeleteObject(bits);
  if (mem) DeleteDC(mem);
  // The parent is called during the drawing and may have destroyed the trackbar; the clean-up
  // around this line needs nothing from the record.
  if (!TbGone(hwnd, t, true)) PlaceTbCaret(t);
  EndPaint(hwnd, &ps);
}

// ---- input ------------------------------------------------------------------------------------------------------
bool TbIn(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// Zones 0 to 3 equal SB_LINEUP, SB_LINEDOWN, SB_PAGEUP and SB_PAGEDOWN, so TbTrack can report a
// zone directly as its code; 5 is the thumb and -1 nothing. The thumb is tested first because it
// lies over the channel.
int TbHitTest(const tQKTRACKBAR* t, int x, int y) {
  if (t->flags & (kTbDisabled | kTbNoThumb)) return -1;
  if (TbIn(t->thumb, x, y)) return 5;
  if (!(t->flags & kTbNoButtons) && TbIn(t->buttons, x, y)) {
    if (TbVert(t)) return y >= (t->buttons.top + t->buttons.bottom) / 2 ? 1 : 0;
    return x >= (t->buttons.left + t->buttons.right) / 2 ? 1 : 0;
  }
  if (!TbIn(t->channel, x, y)) return -1;
  return (TbVert(t) ? y < t->thumb.top : x < t->thumb.left) ? 2 : 3;
}

// Records which button looks pressed, any zone but 0 and 1 meaning neither, and repaints if that
// changed or force is set. Zones count from the top or left while the flags go by raising and
// lowering, hence the swap for horizontal trackbars.
void PressedState(tQKTRACKBAR* t, int zone, bool force) {
  const DWORD before = t->flags & (kTbFirstPressed | kTbSecondPressed);
  DWORD now = 0;
  if (zone == 0) now = TbVert(t) ? kTbFirstPressed : kTbSecondPressed;
  if (zone == 1) now = TbVert(t) ? kTbSecondPressed : kTbFirstPressed;
  t->flags = (t->flags & ~(kTbFirstPressed | kTbSecondPressed)) | now;
  if ((now != before || force) && !(t->flags & (kTbNoInvalidate | kTbNoButtons))) {
    InvalidateRect(t->hwnd, &t->rect, FALSE);
    if (TbWindow(t)) UpdateWindow(t->hwnd);
  }
}

void TbTrack(tQKTRACKBAR* t, int x, int y) {
  const int zone = t->pressedZone;
  if (zone >= 0 && zone <= 3) {
    // A held step repeats just while the mouse is still over the zone that was pressed. Paging
    // therefore stops by itself once the owner's answers have brought the thumb under the mouse.
    const int hit = TbHitTest(t, x, y);
    PressedState(t, hit == zone ? zone : -1, false);
    if (hit == zone) TbReport(t, zone, 0);
    return;
  }
  if (zone != 5) return;
  const bool vert = TbVert(t);
  const int d = vert ? y - t->lastY : x - t->lastX;
  int value = t->position;
  bool warp = false;
  POINT pt = {x, y};
  if (d != 0) {
    if (t->flags & kTbFine) {
      // Fine dragging counts values, not track pixels: half the mouse distance, rounded away from
      // zero, so moves of 1, 2 and 3 pixels give 1, 1 and 2. Every value can be reached this way,
      // however wide the range.
      const int step = d > 0 ? (d + 1) / 2 : (d - 1) / 2;
      value = TbClamp(t, (int)(vert ? (long long)t->position - step : (long long)t->position + step));
      if (value != t->position) {
        // The thumb moves a different distance from the mouse here, so the cursor is put back to
        // where it held the thumb, and kept within the thumb's edges across the track.
        const int along = TbValueToPixel(t, value) - (vert ? t->anchorY : t->anchorX);
        if (vert) {
          pt.y = along;
          pt.x = x < t->thumb.left ? t->thumb.left : x >= t->thumb.right ? t->thumb.right - 1 : x;
        } else {
          pt.x = along;
          pt.y = y < t->thumb.top ? t->thumb.top : y >= t->thumb.bottom ? t->thumb.bottom - 1 : y;
        }
        warp = true;
      }
    } else {
      // Adding the anchor keeps the thumb from jumping when it is gripped off centre: with the
      // centre at 53 and the press at 56, the anchor is -3 and a move to 66 is read as 63.
      value = TbPixelToValue(t, vert ? y + t->anchorY : x + t->anchorX);
    }
  }
  t->lastX = pt.x;
  t->lastY = pt.y;
  if (warp) {
    // Mouse moves handled during SetCursorPos are ignored. One that arrives later finds lastX and
    // lastY already at the new point, so its distance is 0 and it changes nothing.
    t->flags |= kTbWarping;
    POINT screen = pt;
    ClientToScreen(t->hwnd, &screen);
    SetCursorPos(screen.x, screen.y);
    t->flags &= ~kTbWarping;
  }
  // Drops moves that do not change the value. TbPress sets lastDragValue to -1, so gripping the
  // thumb reports the current position at once, unless that is itself -1.
  if (value == t->lastDragValue) return;
  t->lastDragValue = value;
  SetPosition(t, value, true, 10000);
  TbReport(t, SB_THUMBTRACK, value);
}

// Returns false when the trackbar window was destroyed meanwhile.
bool TbRelease(tQKTRACKBAR* t) {
  // Ends an interaction: final position for a drag, then SB_ENDSCROLL, then the pressed look is
  // removed. Without the capture there is nothing to end and it returns true. After either report
  // a destroyed trackbar must be left at once; its timer has then been stopped by WM_DESTROY.
  if (GetCapture() != t->hwnd) return true;
  const int zone = t->pressedZone;
  ReleaseCapture();
  if (zone == 5 && !TbReport(t, SB_THUMBPOSITION, t->lastDragValue)) return false;
  if (t->timer) KillTimer(t->hwnd, QKTRACKBAR_TIMER);
  t->timer = 0;
  if (!TbReport(t, SB_ENDSCROLL, 0)) return false;
  // Balances the HideCaret of TbPress; Windows counts these calls, and a missing one would leave
  // the caret hidden.
  ShowCaret(t->hwnd);
  t->pressedZone = -1;
  PressedState(t, -1, true);
  SetPosition(t, t->position, true, 10000);
  return true;
}

// Starts an interaction, or resets the value on a double click on the thumb. Elsewhere a double
// click is an ordinary press, so fast clicking on a button still steps each time.
void TbPress(tQKTRACKBAR* t, int x, int y, bool doubleClick) {
  if (doubleClick && TbHitTest(t, x, y) == 5) {
    // -10000 means that no double-click value was set; any other value also replaces the default
    // position.
    if (t->doubleClickValue != -10000) t->defaultPos = t->doubleClickValue;
    SetPosition(t, t->defaultPos, true, 10000);
    TbReport(t, SB_THUMBPOSITION, t->position);
    return;
  }
  if (!(t->style & QKTBS_NOFOCUS)) {
    const HWND hwnd = t->hwnd;
    const bool window = TbWindow(t);
    // Changing the focus runs handlers in other windows, which may destroy this one. The hit test
    // comes later, so it uses whatever state those handlers left.
    SetFocus(hwnd);
    if (TbGone(hwnd, t, window)) return;
  }
  if (!TbCommand(t, QKCN_BUTTONDOWN)) return;
  if (t->flags & kTbNoThumb) return;
  const int z = TbHitTest(t, x, y);
  if (z < 0) return;
  t->valueAtPress = t->position;
  if (z == 5) {
    const int px = TbValueToPixel(t, t->position);
    t->anchorX = px - x;
    t->anchorY = px - y;
  }
  t->lastX = x;
  t->lastY = y;
  HideCaret(t->hwnd);
  SetCapture(t->hwnd);
  t->pressedZone = z;
  t->lastDragValue = -1;
  if (!TbReport(t, QKSB_BEGINTRACK, 0)) return;
  PressedState(t, z, true);
  // The thumb needs no repeat. The timer has to be stored before TbTrack, whose report may free
  // the record, so nothing may follow that call.
  if (z != 5) t->timer = SetTimer(t->hwnd, QKTRACKBAR_TIMER, 250, nullptr);
  TbTrack(t, x, y);
}

// The keys that TbKeyDown turns into scroll codes; letting go of one sends SB_ENDSCROLL. Both
// lists must be kept alike.
bool TbStepKey(WPARAM vk) {
  switch (vk) {
    case VK_PRIOR:
    case VK_NEXT:
    case VK_END:
    case VK_HOME:
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN:
    case VK_F3:
    case VK_F9: return true;
    default: return false;
  }
}

void TbKeyDown(tQKTRACKBAR* t, WPARAM vk, LPARAM lp) {
  if (t->flags & (kTbDisabled | kTbNoThumb)) return;
  if (GetCapture() == t->hwnd) {
    if (vk != VK_ESCAPE) return;
    // Escape brings back the value from the press. TbRelease then redraws it, and after a drag
    // also reports it as the final position.
    t->position = t->lastDragValue = t->valueAtPress;
    if (TbRelease(t)) TbCommand(t, QKCN_BUTTONUP);
    return;
  }
  const bool vert = TbVert(t);
  int code = -1;
  // Codes are picked by what TbStep makes of them, so Up and Page Up raise the value in both
  // orientations. Left and F3 stay SB_LINEUP, which lowers a horizontal trackbar and raises a
  // vertical one.
  switch (vk) {
    case VK_PRIOR: code = vert ? SB_PAGEUP : SB_PAGEDOWN; break;
    case VK_NEXT: code = vert ? SB_PAGEDOWN : SB_PAGEUP; break;
    case VK_END: code = SB_BOTTOM; break;
    case VK_HOME: code = SB_TOP; break;
    case VK_LEFT:
    case VK_F3: code = SB_LINEUP; break;
    case VK_RIGHT:
    case VK_F9: code = SB_LINEDOWN; break;
    case VK_UP: code = vert ? SB_LINEUP : SB_LINEDOWN; break;
    case VK_DOWN: code = vert ? SB_LINEDOWN : SB_LINEUP; break;
    default: break;
  }
  if (code >= 0) {
    TbReport(t, code, 0);
    return;
  }
  if (vk >= '0' && vk <= '9') {
    if (t->pressedZone != -1) return;
    // A digit goes to that many tenths of the range: in -50..50 the key 2 gives -50 + 100 * 2 / 10
    // = -30. The key 9 stops a tenth short of the maximum.
    SetPosition(t, (int)(t->minimum + (long long)Range(t) * (int)(vk - '0') / 10), true, 10000);
    TbReport(t, SB_THUMBPOSITION, t->position);
    return;
  }
  if (vk == VK_CLEAR || (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9)) return;
  qk::SendKeyNotify(TbTarget(t), t->hwnd, t->id, vk, lp);
}

void TbWheel(tQKTRACKBAR* t, WPARAM wp) {
  if (t->flags & (kTbDisabled | kTbNoThumb)) return;
  const int delta = (short)HIWORD(wp);
  if (!delta) return;
  // One step per full notch of 120, but at least one, so that devices sending small amounts still
  // move it: 240 gives 2 steps, 30 gives 1.
  const int steps = std::abs(delta) >= 120 ? std::abs(delta) / 120 : 1;
  const bool vert = TbVert(t);
  int code = delta > 0 ? (vert ? SB_LINEUP : SB_LINEDOWN) : (vert ? SB_LINEDOWN : SB_LINEUP);
  // Adding 2 turns a line code into the page code of the same direction; holding Ctrl gives the
  // smaller line steps.
  if (!(LOWORD(wp) & MK_CONTROL)) code += 2;
  for (int i = 0; i < steps; ++i)
    if (!TbReport(t, code, 0)) return;
  TbReport(t, SB_ENDSCROLL, 0);
}

// Follows the focus with the flag, a notification to the owner, and a caret that covers the inside
// of the thumb. In custom draw mode there is no caret, and a repaint lets the parent show the
// focus instead.
void TbFocus(tQKTRACKBAR* t, bool gained) {
  if (gained) {
    t->flags |= kTbFocus;
    if (!TbCommand(t, QKCN_SETFOCUS)) return;
    if (g_tbJoy.host && g_tbJoy.host->claimed != t && (t->flags & kTbJoyAxes)) {
      g_tbJoy.host->claimed = t;
      SetPosition(t, t->position, false, 5000);
    }
    if (t->flags & kTbCustomDraw) {
      InvalidateRect(t->hwnd, &t->rect, FALSE);
      return;
    }
    // The bitmap value 1 asks Windows for a grey caret.
    CreateCaret(t->hwnd, (HBITMAP)1, t->thumb.right - t->thumb.left - 2 * t->caretInsetX,
                t->thumb.bottom - t->thumb.top - 2 * t->caretInsetY);
    SetCaretPos(t->thumb.left + t->caretInsetX, t->thumb.top + t->caretInsetY);
    ShowCaret(t->hwnd);
    return;
  }
  t->flags &= ~kTbFocus;
  if (TbWindow(t)) {
    const HWND hwnd = t->hwnd;
    NMHDR nm = {hwnd, t->id, NM_KILLFOCUS};
    SendMessageW(TbTarget(t), WM_NOTIFY, t->id, (LPARAM)&nm);
    if (TbGone(hwnd, t, true)) return;
  } else if (!TbCommand(t, QKCN_KILLFOCUS)) {
    return;
  }
  if (t->flags & kTbCustomDraw)
    InvalidateRect(t->hwnd, &t->rect, FALSE);
  else
    DestroyCaret();
}

// ---- game controller -------------------------------------------------------------------------------------
LRESULT TbJoyReport(tQKTRACKBAR* t) {
  // Turns changes of the held button into the same reports that a mouse drag makes: SB_THUMBTRACK
  // preceded by QKSB_BEGINTRACK on the press, SB_THUMBPOSITION followed by SB_ENDSCROLL on the
  // release. A change without a held button gives SB_THUMBPOSITION alone. The earlier state is
  // saved before the first report, as the trackbar may not outlive it.
  const bool held = g_tbJoy.held, previous = g_tbJoy.previousHeld;
  g_tbJoy.previousHeld = held;
  if (held && !previous && !TbReport(t, QKSB_BEGINTRACK, t->position)) return 1;
  if (!TbReport(t, held ? SB_THUMBTRACK : SB_THUMBPOSITION, t->position)) return 1;
  if (!held && previous) TbReport(t, SB_ENDSCROLL, 0);
  return 1;
}

void TbJoyApply(tQKTRACKBAR* t, int position, long strength) {
  if ((t->flags & kTbJoyAxes) && g_tbJoy.host) g_tbJoy.host->claimed = t;
  SetPosition(t, position, true, strength);
}

int TbJoyAxisPosition(tQKTRACKBAR* t) {
  const int p = qk::JoyAxisFraction(g_tbJoy.host, g_tbJoy.entry, TbVert(t));
  int top = t->maximum;
  if (g_tbJoy.relative)
    top = TbTrunc((double)qk::Taper(Table(t), t->defaultPos) * ((double)t->maximum - t->minimum) / t->taperSpan) +
          t->taperOffset;
  int v = qk::JoyPosition(t->minimum, top, p);
  // The result is on the linear scale and is taken back through the curve. The maximum is exempt,
  // so truncation cannot keep the trackbar from reaching it.
  if ((t->flags & kTbTaper) && v != t->maximum && Range(t) != 0)
    v = qk::TaperInverse(Table(t), TbTrunc(((double)v - t->taperOffset) * t->taperSpan / ((double)Range(t))));
  return v;
}

LRESULT TbJoystick(tQKTRACKBAR* t, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case QKJOY_SETHOST:
      // The record is a pointer into the host's memory: taken only from this thread.
      if (!InSendMessage()) g_tbJoy.host = reinterpret_cast<QKJOYHOST*>(lp);
      break;
    case QKJOY_AXIS:
      if (!g_tbJoy.held || !g_tbJoy.host) break;
      // The button may have come up without a QKJOY_BUTTON message; the hold is then ended here as
      // if one had arrived. The mask keeps the index within 0 to 31.
      if (!(g_tbJoy.host->state.rgbButtons[g_tbJoy.button & 31] & 0x80)) {
        g_tbJoy.held = FALSE;
        TbJoyApply(t, t->position, 10000);
        return TbJoyReport(t);
      }
      if (wp == (TbVert(t) ? g_tbJoy.entry.vAxis : g_tbJoy.entry.hAxis)) {
        TbJoyApply(t, TbJoyAxisPosition(t), 0);
        return TbJoyReport(t);
      }
      break;
    case QKJOY_BUTTON: {
      const QKJOYMAP* e = qk::JoyEntry(g_tbJoy.host, 0, wp);
      if (!e) break;
      // Kinds 1 and 2 make the trackbar follow the axis while the button is held, 2 in relative
      // mode; kind 3 below returns it to its default. Any other entry goes on to the owner.
      if (e->kind == 1 || e->kind == 2) {
        g_tbJoy.entry = *e;
        g_tbJoy.button = (UINT)wp;
        g_tbJoy.held = (lp & 0x80) != 0;
        if ((TbVert(t) ? e->vAxis : e->hAxis) < 2)
          t->flags |= kTbJoyAxes;
        else
          t->flags &= ~kTbJoyAxes;
        if (g_tbJoy.held) {
          g_tbJoy.relative = e->kind == 2;
          if (e->hAxis == 0 && e->vAxis == 1) {
            g_tbJoy.hScale = e->hScale;
            g_tbJoy.vScale = e->vScale;
          }
          TbJoyApply(t, TbJoyAxisPosition(t), 0);
        } else {
          TbJoyApply(t, t->position, 10000);
        }
        return TbJoyReport(t);
      }
      if (e->kind == 3) {
        TbJoyApply(t, t->defaultPos, 5000);
        return TbJoyReport(t);
      }
      break;
    }
    case QKJOY_REFRESH:
      TbJoyApply(t, t->position, 5000);
      return TbJoyReport(t);
    default: break;
  }
  // Reached by whatever was not used above, including axis moves without a held button or along
  // the other direction.
  qk::JoyPassOn(TbTarget(t), t->hwnd, t->id, msg, wp, lp);
  return 0;
}

// ---- messages ---------------------------------------------------------------------------------------------------------
LRESULT TbPrivate(tQKTRACKBAR* t, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case QKPCM_GETPOS: return t->position;
    case QKPCM_GETMIN: return t->minimum;
    case QKPCM_GETMAX: return t->maximum;
    case QKPCM_SETRANGE:
      // Both limits are signed 16-bit words here. Wider ranges need QKPCM_SETMIN and QKPCM_SETMAX,
      // each of which clamps the position and resets the default at once, so send those two after
      // both limits.
      t->minimum = (short)LOWORD(lp);
      t->maximum = (short)HIWORD(lp);
      TbRangeUpdate(t, wp);
      return 0;
    case QKPCM_SETMIN:
      t->minimum = (int)lp;
      TbRangeUpdate(t, wp);
      return 0;
    case QKPCM_SETMAX:
      t->maximum = (int)lp;
      TbRangeUpdate(t, wp);
      return 0;
    case QKPCM_SETPOS: {
      const int v = TbClamp(t, (int)lp);
      if (!wp) {
        SetPosition(t, v, false, -1);
      } else if (TbValueToPixel(t, v) == TbValueToPixel(t, t->position)) {
        t->position = v;
      } else {
        SetPosition(t, v, true, -1);
      }
      return t->position;
    }
    case QKPCM_SETDEFAULT: t->defaultPos = TbClamp(t, (int)lp); return t->defaultPos;
    case QKTBM_SETDBLCLKVALUE: t->doubleClickValue = (int)lp; return lp;
    // Track length in the low word, left edge of the channel in the high word; the DWORD cast
    // stops a set top bit from being sign-extended.
    case QKTBM_GETTRACK: return (LRESULT)(DWORD)MAKELONG((WORD)t->trackLength, (WORD)t->channel.left);
    case QKTBM_SETBIPOLAR:
      t->flags = (lp & 1) ? (t->flags | kTbBipolar) : (t->flags & ~kTbBipolar);
      if (wp) InvalidateRect(t->hwnd, nullptr, TRUE);
      return (t->flags & kTbBipolar) ? 1 : 0;
    case QKTBM_SHOWFILL:
      t->flags = lp ? (t->flags & ~kTbFillHidden) : (t->flags | kTbFillHidden);
      if (wp) InvalidateRect(t->hwnd, nullptr, TRUE);
      return (t->flags & kTbFillHidden) ? 0 : 1;
    case QKPCM_SETCUSTOMDRAW: {
      const LRESULT was = (t->flags & kTbCustomDraw) ? 1 : 0;
      t->flags = lp ? (t->flags | kTbCustomDraw) : (t->flags & ~kTbCustomDraw);
      return was;
    }
    case QKPCM_SETCONTEXT: t->context = (LONG_PTR)lp; return 0;
    case QKPCM_GETCONTEXT: return (LRESULT)t->context;
    case QKTBM_SETIMAGELISTS:
      TrackbarInst_SetThumbImageList(t, reinterpret_cast<const HIMAGELIST*>(wp), reinterpret_cast<const SIZE*>(lp));
      return 1;
    case QKTBM_SETUICOLORBIT:
    case QKTBM_SETUICOLORS: {
      const bool on = msg == QKTBM_SETUICOLORS ? wp != 0 : (wp & QKTBS_UICOLORS) != 0;
      const DWORD style = on ? (t->style | QKTBS_UICOLORS) : (t->style & ~QKTBS_UICOLORS);
      if (style != t->style) {
        t->style = style;
        InvalidateRect(t->hwnd, nullptr, TRUE);
      }
      return 0;
    }
    default: return 0;
  }
}

// What a window and an instance handle alike.
LRESULT TbCommon(tQKTRACKBAR* t, UINT msg, WPARAM wp, LPARAM lp, bool& handled) {
  // x and y mean something for the mouse messages alone. After any case that reports, the record
  // may be gone, so callers may use just the result and handled.
  handled = true;
  const int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
  switch (msg) {
    case WM_SETFOCUS: TbFocus(t, true); return 0;
    case WM_KILLFOCUS: TbFocus(t, false); return 0;
    case WM_ENABLE:
      t->flags = wp ? (t->flags & ~kTbDisabled) : (t->flags | kTbDisabled);
      TbLayout(t);
      Invalidate(t);
      return 0;
    case WM_CANCELMODE:
      if (TbRelease(t)) TbCommand(t, QKCN_BUTTONUP);
      return 0;
    case WM_KEYDOWN: TbKeyDown(t, wp, lp); return 0;
    case WM_KEYUP:
      if (!(t->flags & (kTbDisabled | kTbNoThumb)) && TbStepKey(wp)) TbReport(t, SB_ENDSCROLL, 0);
      return 0;
    case WM_MOUSEMOVE:
      if (t->flags & kTbWarping) return 0;
      if (GetCapture() == t->hwnd && t->pressedZone == 5) {
        // Read again on each move, so fine dragging can be switched on and off in the middle of a
        // drag.
        t->flags = (wp & (MK_RBUTTON | MK_CONTROL)) ? (t->flags | kTbFine) : (t->flags & ~kTbFine);
        TbTrack(t, x, y);
      } else if (GetCapture() == t->hwnd && t->pressedZone >= 0) {
        // For the step zones a move changes just the pressed look; the steps come from the press
        // and the timer.
        const int hit = TbHitTest(t, x, y);
        PressedState(t, hit == t->pressedZone ? hit : -1, false);
      }
      return 0;
    case WM_LBUTTONDOWN: TbPress(t, x, y, false); return 0;
    case WM_LBUTTONDBLCLK: TbPress(t, x, y, true); return 0;
    case WM_LBUTTONUP:
      if (TbRelease(t)) TbCommand(t, QKCN_BUTTONUP);
      return 0;
    case WM_MOUSEWHEEL: TbWheel(t, wp); return 105;
    default: break;
  }
  if (msg >= QKJOY_SETHOST && msg <= QKJOY_REFRESH) return TbJoystick(t, msg, wp, lp);
  if (msg >= WM_USER && msg <= 0x7FFF) return TbPrivate(t, msg, wp, lp);
  handled = false;
  return 0;
}

void TbTimer(tQKTRACKBAR* t) {
  if (t->pressedZone < 0 || t->pressedZone > 3) return;
  // WM_TIMER carries no mouse position, so the one of the message is fetched in screen coordinates
  // and converted.
  const DWORD pos = GetMessagePos();
  POINT pt = {GET_X_LPARAM(pos), GET_Y_LPARAM(pos)};
  ScreenToClient(t->hwnd, &pt);
  TbTrack(t, pt.x, pt.y);
}

// Fills the record for both kinds; an instance is recognised by being given its owner as its
// window. The thumb pictures, their sizes and the timer are not set here although TbLayout reads
// some of them, so the record must be zero-filled beforehand.
void TbCreate(tQKTRACKBAR* t, HWND window, const CREATESTRUCTW* cs, QKTRACKBARSCROLLPROC proc) {
  t->hwnd = window;
  t->style = (DWORD)cs->style;
  t->id = (UINT)(UINT_PTR)cs->hMenu;
  const bool windowless = window == cs->hwndParent;
  t->flags = windowless ? (t->flags | kTbWindowless) : (t->flags & ~kTbWindowless);
  t->context = (LONG_PTR)cs->lpCreateParams;
  t->proc = proc;
  // Remembers the creating parent only when GetParent does not return it; TbTarget uses this to
  // find the receiver.
  t->owner = GetParent(window) != cs->hwndParent ? cs->hwndParent : nullptr;
  t->pressedZone = -1;
  t->minimum = 0;
  t->maximum = 100;
  t->defaultPos = 50;
  t->position = 50;
  t->doubleClickValue = -10000;
  {
    const long long span = (long long)qk::Taper(qk::kTaperA, 100) - qk::Taper(qk::kTaperA, 0);
    t->taperSpan = span < 1 ? 1 : (int)span;
    t->taperOffset = TbTrunc(100.0 - std::trunc(qk::Taper(qk::kTaperA, 100) * 100.0 / t->taperSpan));
  }
  t->flags &= ~(kTbDisabled | kTbVert | 0x100000u | kTbCommands | kTbNoInvalidate);
  if (t->style & QKTBS_NOINVALIDATE) t->flags |= kTbNoInvalidate;
  if (t->style & QKTBS_COMMANDS) t->flags |= kTbCommands;
  if (t->style & QKTBS_VERT) t->flags |= kTbVert;
  if (t->style & WS_DISABLED) t->flags |= kTbDisabled;
  t->flags &= ~(kTbFillHidden | 0x100u | kTbBipolar | kTbCustomDraw | kTbHighColour | kTbTaper | kTbLogTable);
  t->flags |= kTbFlat;
  if (QkIsHighColorDisplay()) t->flags |= kTbHighColour;
  switch (t->style & QKTBS_TYPEMASK) {
    case QKTBS_LOGTABLE: t->flags |= kTbLogTable; break;
    case QKTBS_BUTTONS: t->flags &= ~kTbNoButtons; break;
    case QKTBS_BIPOLAR: t->flags |= kTbBipolar; break;
    case QKTBS_TAPER: t->flags |= kTbTaper; break;
    default: break;
  }
  // A window's rectangle is replaced by its client area at the WM_SIZE that follows creation. An
  // instance stays at the origin until TrackbarInst_Move.
  t->rect = windowless ? RECT{0, 0, cs->cx, cs->cy} : RECT{cs->x, cs->y, cs->x + cs->cx, cs->y + cs->cy};
  TbLayout(t);
}

LRESULT CALLBACK TrackbarProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  tQKTRACKBAR* t = TrackbarOf(hwnd);
  if (msg == WM_CREATE) {
    if (t) return 0;
    t = static_cast<tQKTRACKBAR*>(LocalAlloc(LPTR, sizeof(tQKTRACKBAR)));
    if (!t) return -1;
    SetWindowLongPtrW(hwnd, 0, (LONG_PTR)t);
    TbCreate(t, hwnd, reinterpret_cast<const CREATESTRUCTW*>(lp), TrackbarWindowScroll);
    return 0;
  }
  // Messages before WM_CREATE and after WM_DESTROY have no record to work on.
  if (!t) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      if (t->timer) KillTimer(hwnd, QKTRACKBAR_TIMER);
      // The claim is a pointer to this record in the host's memory and would dangle after the
      // free. The slot is cleared before the free too, so that TbGone can tell callers still on
      // the stack.
      if (g_tbJoy.host && g_tbJoy.host->claimed == t) g_tbJoy.host->claimed = nullptr;
      SetWindowLongPtrW(hwnd, 0, 0);
      LocalFree(t);
      return DefWindowProcW(hwnd, msg, wp, lp);
    case WM_SIZE:
      GetClientRect(hwnd, &t->rect);
      TbLayout(t);
      return DefWindowProcW(hwnd, msg, wp, lp);
    case WM_PAINT: PaintTbWindow(hwnd, t); return 0;
    case WM_ERASEBKGND: return 0;
    case WM_GETDLGCODE: return GetFocus() == hwnd ? DLGC_WANTALLKEYS : (DLGC_WANTARROWS | DLGC_WANTCHARS);
    case WM_CONTEXTMENU:
      // The right button selects fine dragging, so it must not open a menu during a press.
      if (t->pressedZone != -1) return 0;
      return DefWindowProcW(hwnd, msg, wp, lp);
    case WM_TIMER:
      if (wp == QKTRACKBAR_TIMER) TbTimer(t);
      return 0;
    default: break;
  }
  bool handled;
  const LRESULT r = TbCommon(t, msg, wp, lp, handled);
  // From here on t may already be freed and must not be used.
  if (!handled) return DefWindowProcW(hwnd, msg, wp, lp);
  // Focus, input and enabling are also passed on to the default procedure.
  switch (msg) {
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_LBUTTONUP: return DefWindowProcW(hwnd, msg, wp, lp);
    default: return r;
  }
}

}  // namespace

QK_API BOOL TrackbarInitialize(HINSTANCE instance, LPCWSTR className) {
  WNDCLASSW wc = {};
  // CS_DBLCLKS is needed to receive WM_LBUTTONDBLCLK at all; the redraw styles repaint the whole
  // control on resizing, because the layout moves every part.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = TrackbarProc;
  // Room for the pointer to the record at index 0.
  wc.cbWndExtra = 8;
  wc.hInstance = instance;
  wc.hCursor = QkLoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
  wc.lpszClassName = className;
  return RegisterClassW(&wc) != 0;
}

// Fails while windows of the class still exist.
QK_API BOOL TrackbarTerminate(HINSTANCE instance, LPCWSTR className) { return UnregisterClassW(className, instance); }

QK_API UINT TrackbarInst_GetSize() { return sizeof(tQKTRACKBAR); }

QK_API void TrackbarInst_GetMinSize(tQKTRACKBAR*, SIZE* size) {
  if (size) *size = SIZE{50, 19};
}

// Wraps the arguments in a CREATESTRUCT to share TbCreate with windows. Just the width and height
// of rect take effect. The caller owns the memory of TrackbarInst_GetSize bytes, and proc may be
// null.
QK_API BOOL TrackbarInst_Init(tQKTRACKBAR* t, DWORD style, const RECT* rect, HWND owner, UINT id,
                              QKTRACKBARSCROLLPROC proc, LONG_PTR context) {
  if (!t || !rect) return FALSE;
  CREATESTRUCTW cs = {};
  cs.lpCreateParams = (LPVOID)context;
  cs.hMenu = (HMENU)(UINT_PTR)id;
  cs.hwndParent = owner;
  cs.x = rect->left;
  cs.y = rect->top;
  cs.cx = rect->right - rect->left;
  cs.cy = rect->bottom - rect->top;
  cs.style = (LONG)style;
  TbCreate(t, owner, &cs, proc);
  return TRUE;
}

QK_API void TrackbarInst_SetId(tQKTRACKBAR* t, UINT id) {
  if (t) t->id = id;
}

QK_API void TrackbarInst_SetOwnerHwnd(tQKTRACKBAR* t, HWND owner) {
  if (!t || !(t->flags & kTbWindowless)) return;
  t->hwnd = owner;
  t->owner = owner;
}

// Lays out again but does not repaint; the host has to redraw both the old and the new place.
QK_API void TrackbarInst_Move(tQKTRACKBAR* t, const RECT* rect) {
  if (!t || !rect) return;
  t->rect = *rect;
  TbLayout(t);
}

QK_API void TrackbarInst_Draw(tQKTRACKBAR* t, HDC dc) {
  if (t && dc) DrawTbParts(t, dc);
}

QK_API void TrackbarInst_DrawThumb(tQKTRACKBAR* t, HDC dc) {
  if (t && dc) DrawTbThumb(t, dc);
}

QK_API RECT TrackbarInst_GetThumbRect(tQKTRACKBAR* t) { return t ? t->thumb : RECT{0, 0, 0, 0}; }

// Keeps the handles without copying them, so both must live as long as they are in use; the
// previous bitmap is returned, the previous mask is not. A valid bitmap sets the thumb's length
// along the track and ends the flat look; margins and channel follow at the next TbLayout.
QK_API HBITMAP TrackbarInst_SetThumbBitmap(tQKTRACKBAR* t, HBITMAP bitmap, HBITMAP mask) {
  if (!t) return nullptr;
  HBITMAP previous = t->thumbBitmap;
  t->thumbBitmap = bitmap;
  t->thumbMask = mask;
  BITMAP bm = {};
  if (bitmap && GetObjectW(bitmap, sizeof bm, &bm)) {
    t->thumbLength = TbVert(t) ? bm.bmHeight : bm.bmWidth;
    t->flags &= ~kTbFlat;
  } else {
    t->thumbLength = (t->flags & kTbFlat) ? 12 : 10;
  }
  return previous;
}

QK_API BOOL TrackbarInst_SetThumbImageList(tQKTRACKBAR* t, const HIMAGELIST lists[3], const SIZE sizes[2]) {
  if (!t || !lists || !sizes) return FALSE;
  // With the same three handles, new sizes are ignored as well.
  if (lists[0] == t->lists[0] && lists[1] == t->lists[1] && lists[2] == t->lists[2]) return 1;
  for (int i = 0; i < 3; ++i) t->lists[i] = lists[i];
  t->listSizes[0] = sizes[0];
  t->listSizes[1] = sizes[1];
  t->thumbLength = TbVert(t) ? sizes[0].cy : sizes[1].cx;
  t->flags |= kTbFlat;
  if (!(t->flags & kTbNoInvalidate)) InvalidateRect(t->hwnd, &t->rect, FALSE);
  return 1;
}

QK_API LRESULT TrackbarInst_Message(tQKTRACKBAR* t, UINT msg, WPARAM wp, LPARAM lp) {
  if (!t) return 0;
  switch (msg) {
    case WM_ERASEBKGND:
      // The instance's own rectangle: its window's other content stays.
      if (HDC dc = (HDC)wp) PaintBody(t, dc, t->rect);
      return 0;
    case WM_TIMER:
      // Instances in one window share the timer number. The capture test and the pressed zone
      // checked in TbTimer pick out the one being held.
      if (wp == QKTRACKBAR_TIMER && GetCapture() == t->hwnd) TbTimer(t);
      return 0;
    case WM_CREATE:
    case WM_DESTROY:
    case WM_SIZE:
    case WM_PAINT:
    case WM_GETDLGCODE:
    case WM_CONTEXTMENU: return 0;
    default: break;
  }
  bool handled;
  const LRESULT r = TbCommon(t, msg, wp, lp, handled);
  if (!handled) return 0;
  return (msg == WM_MOUSEWHEEL || msg == WM_CANCELMODE || (msg >= WM_USER && msg <= 0x7FFF)) ? r : 0;
}

// For use in an instance's scroll procedure: works out the step and stores it with a repaint. The
// position argument is ignored because a drag has already stored its value.
QK_API LRESULT TrackbarInst_DefScrollProc(tQKTRACKBAR* t, int code, int, int lineStep, int pageStep) {
  if (!t) return 0;
  const int v = TbStep(code, t->position, t->minimum, t->maximum, lineStep, pageStep, TbVert(t));
  return TrackbarInst_Message(t, QKPCM_SETPOS, 1, v);
}

// The same for a trackbar window, called from its owner's scroll message. The position is asked
// from the trackbar instead of being taken from wParam, whose 16 bits could cut it; the result is
// the position now held.
QK_API LRESULT Trackbar_DefScrollProc(UINT, WPARAM wParam, HWND trackbar, int lineStep, int pageStep) {
  const int minimum = (int)SendMessageW(trackbar, QKPCM_GETMIN, 0, 0);
  const int maximum = (int)SendMessageW(trackbar, QKPCM_GETMAX, 0, 0);
  const int position = (int)SendMessageW(trackbar, QKPCM_GETPOS, 0, 0);
  // The orientation is the window's vertical style bit, from which the trackbar took it.
  const bool vertical = (GetWindowLongW(trackbar, GWL_STYLE) & QKTBS_VERT) != 0;
  const int v = TbStep(LOWORD(wParam), position, minimum, maximum, lineStep, pageStep, vertical);
  return SendMessageW(trackbar, QKPCM_SETPOS, 1, v);
}
