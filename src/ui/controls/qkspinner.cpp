/*
 * Runs a two-button spinner with an optional drag zone between the buttons, either as a window of
 * its own or as a record drawn inside a host's window. SpinnerProc and SpinnerInst_Message feed
 * both kinds into SpinHandle, which works on one tQKSPINNER holding range, layout and press state.
 * A press opens with scroll code 9, repeats a button's code on a timer or reports a drag with
 * codes 5 and 4, and closes with code 8. Button, arrow and wheel codes leave the position to the
 * owner, who can use the default scroll procedures. A callback may destroy the window, so many
 * helpers return whether the record still exists.
 */
#include "ui/controls/qkspinner.h"

#include <cmath>
#include <cstring>

#include "base/qkosinfo.h"
#include "base/qkwndutil.h"
#include "ui/controls/qkcontrols.h"
#include "ui/toolkit/qkuidraw.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace {

// Held in lastX and lastY while nothing is pressed; SpinHitTest recognises a press by comparing
// lastX with it.
constexpr int kSpinNoPoint = -9999;
constexpr LPCWSTR kSpinRecordProp = u"SpinMeRound";
constexpr LPCWSTR kSpinProcProp = u"SpinMeLo";

// ---- the taper curve ------------------------------------------------------------------------------

constexpr int kSpinTaperX[8] = {0, 30, 60, 120, 250, 400, 700, 1000};
// Both rows rise strictly. SpinCurve searches either one and divides by the difference of two
// neighbours, so an equal pair would divide by zero.
constexpr int kSpinTaperY[8] = {0, 250, 400, 500, 600, 800, 950, 1000};

// Piecewise linear and odd through the table; the identity beyond +-1000.
int SpinCurve(const int (&from)[8], const int (&to)[8], int x) {
  // Widened before the negation, so that the most negative int has a magnitude as well.
  const long long a = x < 0 ? -(long long)x : x;
  if (a > 1000) return x;
  int k = 1;
  while (k < 7 && from[k] < a) ++k;
  // Interpolates between entries k - 1 and k. Tapering 45 stops at k = 2 (30 to 60) and gives 250
  // + 15 * 150 / 30 = 325; the inverse takes 325 back to 30 + 75 * 30 / 150 = 45. Starting k at 1
  // keeps k - 1 inside the table, also for 0.
  const long long y = to[k - 1] + (a - from[k - 1]) * (to[k] - to[k - 1]) / (from[k] - from[k - 1]);
  return (int)(x < 0 ? -y : y);
}
int SpinTaper(int x) { return SpinCurve(kSpinTaperX, kSpinTaperY, x); }
int SpinTaperInverse(int y) { return SpinCurve(kSpinTaperY, kSpinTaperX, y); }

// ---- record helpers ---------------------------------------------------------------------------------

tQKSPINNER* SpinOf(HWND hwnd) { return reinterpret_cast<tQKSPINNER*>(GetWindowLongPtrW(hwnd, 0)); }

// Takes a long long so that callers can pass sums that would overflow an int. If the minimum lies
// above the maximum, the answer is one of the two ends.
int SpinClamp(const tQKSPINNER* s, long long v) {
  if (v < s->minimum) return s->minimum;
  return (int)(v < s->maximum ? v : s->maximum);
}

// Asked afresh at each use. The UI colours rule out a theme, and the drawing code relies on a true
// answer for a record and a scroll bar theme handle that are not null.
bool SpinThemed(const tQKSPINNER* s) {
  if (s->style & QKSPS_UICOLORS) return false;
  const tXPTHEME* xp = XPTheme_GetDefault();
  return xp && xp->active && xp->hTheme[QKXPTHEME_SCROLLBAR];
}

COLORREF SpinColour(const tQKSPINNER* s, int index) {
  return (s->style & QKSPS_UICOLORS) ? QkGetSysColor(index) : GetSysColor(index);
}

HWND SpinTarget(const tQKSPINNER* s) { return s->notifyTarget ? s->notifyTarget : GetParent(s->window); }

// The parent may destroy a spinner window while it handles a scroll code, command or notification:
// the spinner's state is freed then and the caller stops at once. (An instance lives in its host's
// memory.)
bool SpinGone(HWND window, const tQKSPINNER* s, bool windowless) {
  // WM_DESTROY clears the window's slot before it frees the record, so a window still being torn
  // down fails the second test although its handle is valid. The pointer s is compared here and
  // not dereferenced, as it may already be stale.
  return !windowless && (!IsWindow(window) || SpinOf(window) != s);
}

// Each returns false when the spinner window was destroyed meanwhile.
bool SpinScroll(tQKSPINNER* s, int code, int position) {
  // Both values are copied first, because the record may be freed by the time the callback
  // returns.
  const HWND window = s->window;
  const bool windowless = s->windowless != 0;
  if (s->scrollProc) s->scrollProc(s, s->id, s->context, code, position);
  return !SpinGone(window, s, windowless);
}

// Codes in use: 1 focus gained, 2 focus lost (windowless), 3 before a press, 4 after a release or
// cancel. Without QKSPS_NOTIFY nothing is sent and the answer is true for a living spinner.
bool SpinCommand(const tQKSPINNER* s, int code) {
  const HWND window = s->window;
  const bool windowless = s->windowless != 0;
  if (s->commands) SendMessageW(SpinTarget(s), WM_COMMAND, MAKEWPARAM(s->id, code), (LPARAM)window);
  return !SpinGone(window, s, windowless);
}

// Gives the focus to a window; false when the spinner window was destroyed meanwhile.
bool SpinFocusTo(const tQKSPINNER* s, HWND to) {
  const HWND window = s->window;
  const bool windowless = s->windowless != 0;
  SetFocus(to);
  return !SpinGone(window, s, windowless);
}

// UpdateWindow paints at once, so a changed button is on screen before the next scroll code goes
// out. A windowless spinner invalidates its own rectangle and leaves the rest of the host's window
// alone.
void SpinInvalidate(const tQKSPINNER* s) {
  InvalidateRect(s->window, s->windowless ? &s->rect : nullptr, TRUE);
  UpdateWindow(s->window);
}

// The scroll procedure of a spinner window: the codes go to the target as scroll messages.
int SpinWindowScroll(tQKSPINNER* s, UINT, LPARAM, int code, int position) {
  // Everything needed after the send is read now, since the target may destroy the spinner while
  // it handles the message. The focus test is also made beforehand, so it reflects the state at
  // the press and not what the handler did.
  const HWND window = s->window, target = SpinTarget(s), buddy = s->buddy;
  const bool moveToBuddy = code == 9 && buddy && (s->style & QKSPS_NOFOCUS) && GetFocus() != buddy;
  // The position travels in the upper 16 bits of wParam: 70000 would arrive as 4464. QKSPM_GETPOS
  // returns the full value.
  SendMessageW(target, s->vertical ? WM_VSCROLL : WM_HSCROLL,
               MAKEWPARAM(code, (code == 4 || code == 5) ? position : 0), (LPARAM)window);
  // TRUE says that wParam is a window handle. Going through the dialog's own focus message lets
  // the dialog keep its default button in step.
  if (moveToBuddy) SendMessageW(GetParent(buddy), WM_NEXTDLGCTL, (WPARAM)buddy, TRUE);
  return 0;
}

// Prepares the scale that stretches the taper curve over the range, so that the maximum maps to
// itself. For 0..100 the curve gives 0 and 466, so the span is 466 and the offset 100 - 100 * 466
// / 466 = 0. SpinPixel and SpinValueAt depend on both numbers matching the current range.
void SpinComputeTaper(tQKSPINNER* s) {
  int span = SpinTaper(s->maximum) - SpinTaper(s->minimum);
  if (span < 1) span = 1;  // an empty range would divide by zero
  s->taperSpan = span;
  s->taperOffset =
      (int)(s->maximum - (long long)std::trunc(((double)s->maximum - s->minimum) * SpinTaper(s->maximum) / span));
}

// The step rule of the default scroll procedures: the position a scroll code leads to.
int SpinStep(int code, int position, int minimum, int maximum, int line, int page, bool vertical) {
  // A page of 0 means a tenth of the range, rounded to the nearest and at least 1: 0..100 gives
  // 105 / 10 = 10, and 0..4 gives 9 / 10 = 0, raised to 1.
  if (page == 0) {
    page = (int)(((long long)maximum - minimum + 5) / 10);
    if (page < 1) page = 1;
  }
  const bool ctrl = GetKeyState(VK_CONTROL) < 0;
  if (ctrl) page *= 10;
  long long v = position;
  const int lowest = minimum < maximum ? minimum : maximum;
  // Code 0 belongs to the top or left button. The top button raises the value and the left one
  // lowers it, so the two orientations use opposite signs.
  if (vertical) {
    switch (code) {
      case 0: v += line; break;
      case 1: v -= line; break;
      case 2: v += page; break;
      case 3: v -= page; break;
      // Home on a vertical spinner stops at 0 when the range spans it, and Ctrl goes to the
      // maximum: with -50..50 Home leads to 0 and Ctrl+Home to 50.
      case 6: v = (!ctrl && maximum >= 1 && minimum < 0) ? 0 : maximum; break;
      case 7: return lowest;
      default: break;
    }
  } else {
    switch (code) {
      case 0: v -= line; break;
      case 1: v += line; break;
      case 2: v -= page; break;
      case 3: v += page; break;
      case 6: return lowest;
      case 7: v = maximum; break;
      default: break;
    }
  }
  // Codes without a case, such as 4, 5, 8 and 9, come here with the position unchanged, apart from
  // this clamping.
  if (v < minimum) return minimum;
  return (int)(v < maximum ? v : maximum);
}

// ---- layout, hit test and the drag track ---------------------------------------------------------------

void SpinLayout(tQKSPINNER* s) {
  s->borderInset = 2;
  // Derived from the style again on each layout, because the size test below may have switched the
  // drag zone off; a spinner that grows gets it back.
  s->noMiddle = (s->style & (QKSPS_MIDDLE | QKSPS_MIDDLE2)) ? FALSE : TRUE;
  s->noFocus = (s->noMiddle || (s->style & QKSPS_NOFOCUS)) ? TRUE : FALSE;
  const bool themed = SpinThemed(s);
  const int w = s->rect.right - s->rect.left, h = s->rect.bottom - s->rect.top;
  int across = 6, along = themed ? (s->noMiddle ? 18 : 20) : (s->noMiddle ? 6 : 12);
  if (s->border) {
    across += 4;
    along += 4;
  }
  // Too small for two buttons and a drag zone: the zone is dropped, and the focus with it. A
  // classic spinner with a border and a drag zone needs 10 pixels across and 16 along the axis.
  if (w < (s->vertical ? across : along) || h < (s->vertical ? along : across)) s->noMiddle = s->noFocus = TRUE;
  int t = s->noMiddle ? 0 : (themed ? 4 : 6);
  const int length = s->vertical ? h : w;
  // Gives the zone the parity of the length so that both buttons come out equal: a length of 21
  // with a zone of 5 leaves 8 and 8.
  if (t && (length & 1)) --t;
  // Without a drag zone this becomes an empty rectangle at the centre. The hit test and
  // SpinButtons still use it as the line between the buttons.
  s->middle = s->rect;
  if (s->vertical) {
    s->middle.top = (s->rect.top + s->rect.bottom - t) / 2;
    s->middle.bottom = s->middle.top + t;
  } else {
    s->middle.left = (s->rect.left + s->rect.right - t) / 2;
    s->middle.right = s->middle.left + t;
  }
  s->position = SpinClamp(s, s->position);
}

void SpinApplyStyle(tQKSPINNER* s, DWORD style) {
  // Stored first, because SpinThemed and SpinLayout, called further down, read the style from the
  // record.
  s->style = style;
  s->vertical = (style & QKSPS_VERTICAL) ? TRUE : FALSE;
  s->noMiddle = (style & (QKSPS_MIDDLE | QKSPS_MIDDLE2)) ? FALSE : TRUE;
  s->noFocus = (s->noMiddle || (style & QKSPS_NOFOCUS)) ? TRUE : FALSE;
  s->glyphs = (style & (QKSPS_PLUSMINUS | QKSPS_MAGNIFIER)) ? TRUE : FALSE;
  s->plusMinus = (style & QKSPS_PLUSMINUS) ? TRUE : FALSE;
  s->commands = (style & QKSPS_NOTIFY) ? TRUE : FALSE;
  s->dragCursor = QkGetUICursor(s->vertical ? 12 : 11);
  s->border = (!s->glyphs && !SpinThemed(s)) ? TRUE : FALSE;
  // A window redoes its layout on the WM_SIZE this posts; a windowless spinner lays itself out at
  // once rather than post a WM_SIZE of its own size to the window that embeds it.
  if (s->windowless) {
    SpinLayout(s);
  } else {
    const int w = s->rect.right - s->rect.left, h = s->rect.bottom - s->rect.top;
    // The handler of WM_SIZE reads the client rectangle itself, so the message matters as a
    // trigger and not for the size packed into it.
    PostMessageW(s->window, WM_SIZE, 0, MAKELPARAM(w, h));
  }
}

// Must follow each change of the range. It replaces the default position, also one set with
// QKSPM_SETDEFAULT, so that message belongs after the range messages. Examples: 0..100 gives 50,
// -100..0 gives -100, and -20..80 gives 0.
void SpinRangeUpdate(tQKSPINNER* s) {
  if (s->minimum < 0 && s->maximum > 0)
    s->defaultPosition = 0;
  else if (s->minimum < 0 && s->maximum == 0)
    s->defaultPosition = s->minimum;
  else
    s->defaultPosition = (int)(((long long)s->maximum - s->minimum) / 2 + s->minimum);
  if (s->style & QKSPS_TAPER) SpinComputeTaper(s);
  s->position = SpinClamp(s, s->position);
}

// Answers 0 for the top or left button, 1 for the bottom or right one, 5 for the drag zone and -1
// for none, which includes a disabled window. The same numbers serve as pressedZone, and 0 and 1
// also as scroll codes.
int SpinHitTest(const tQKSPINNER* s, int x, int y) {
  if (!IsWindowEnabled(s->window)) return -1;
  const POINT pt = {x, y};
  const bool pressing = s->lastX != kSpinNoPoint;
  // Without a drag zone a press can turn into a drag, so the pointer may leave the rectangle while
  // the button is held.
  if (!PtInRect(&s->rect, pt) && !(s->noMiddle && pressing)) return -1;
  if (!s->noMiddle) {
    if (PtInRect(&s->middle, pt)) return 5;
  } else if (pressing) {
    // More than 3 pixels along the axis from the last point count as a drag; movement across the
    // axis does not matter.
    const int d = s->vertical ? y - s->lastY : x - s->lastX;
    if (d > 3 || d < -3) return 5;
  }
  const int c = s->vertical ? y : x;
  // When the middle is empty both tests hold at the centre coordinate, and this order gives it to
  // zone 1.
  if (c >= (s->vertical ? s->middle.bottom : s->middle.right)) return 1;
  if (c <= (s->vertical ? s->middle.top : s->middle.left)) return 0;
  return -1;
}

// The pixel of a value on the drag track (from the far end for a vertical spinner).
int SpinPixel(const tQKSPINNER* s, int value) {
  // Subtracted as doubles, because the width of the range can exceed an int.
  const double range = (double)s->maximum - s->minimum;
  if (range == 0) return 0;
  double v = value;
  // The taper moves a value along the track: in 0..100, 50 has the curve value 350 and lands at
  // 350 * 100 / 466 = 75, three quarters of the way.
  if (s->style & QKSPS_TAPER) v = std::trunc(SpinTaper(value) * range / s->taperSpan) + s->taperOffset;
  const int p = (int)std::trunc((v - s->minimum) * s->dragLength / range);
  // The vertical track has its maximum at the top. With a track of 200 and a range of 0..100, 25
  // is at pixel 50 horizontally and 150 vertically.
  return s->vertical ? s->dragLength - p : p;
}

// The value at coordinate c along the axis, with the value at press at the control's centre.
int SpinValueAt(const tQKSPINNER* s, int c) {
  const int length = s->dragLength;
  if (length < 2) return s->minimum;
  const double range = (double)s->maximum - s->minimum;
  if (range == 0) return s->minimum;
  const int a = s->vertical ? s->rect.top : s->rect.left, b = s->vertical ? s->rect.bottom : s->rect.right;
  // Places the start of the track so that the control's centre stands for the value at press. In a
  // window 40 wide with a track of 200 and a range of 0..100, a press at 50 gives 20 - 100 = -80;
  // coordinate 40 is then 120 along the track, value 60. Windowless coordinates are the host's,
  // hence the added origin.
  const int base = (b - a) / 2 + (s->windowless ? a : 0) - SpinPixel(s, s->valueAtPress);
  int off;
  if (!s->vertical) {
    if (c < base) return s->minimum;
    if (c > base + length) return s->maximum;
    off = c - base;
  } else {
    if (c < base) return s->maximum;
    if (c > base + length) return s->minimum;
    off = base + length - c;
  }
  const int value = (int)std::trunc(off * range / length) + s->minimum;
  if (!(s->style & QKSPS_TAPER)) return value;
  // Undoes the taper in reverse order, scale first and curve second. In 0..100, 75 on the track
  // becomes 349 on the curve and then 49, truncated at each step.
  return SpinTaperInverse((int)std::trunc(((double)value - s->taperOffset) * s->taperSpan / range));
}

// The buttons drawn pressed follow the hit test: only the zone being pressed shows pressed.
void SpinUpdatePressed(tQKSPINNER* s, int hit, bool force) {
  // The first button is the one that increases, at the top or right, and the second is at the
  // bottom or left. Zone 0 is therefore the first button vertically but the second horizontally.
  BOOL first = FALSE, second = FALSE;
  if (hit != -1 && hit == s->pressedZone) {
    if (hit == 0)
      (s->vertical ? first : second) = TRUE;
    else if (hit == 1)
      (s->vertical ? second : first) = TRUE;
    else if (hit == 5 && s->noMiddle)
      first = second = TRUE;
  }
  // Unchanged flags need no repaint. A press on a visible drag zone sets neither flag, so
  // SpinPressAt forces the repaint that shows the zone pressed.
  if (first == s->firstPressed && second == s->secondPressed && !force) return;
  s->firstPressed = first;
  s->secondPressed = second;
  SpinInvalidate(s);
}

// ---- pressing, tracking and releasing ---------------------------------------------------------------

// Returns false when the spinner window was destroyed meanwhile.
bool SpinTrack(tQKSPINNER* s, int x, int y) {
  // On a button each call is one step: SpinPressAt makes the first and the timer the repeats,
  // while plain mouse moves update just the look. Sliding off the button pauses the steps without
  // ending the press.
  if (s->pressedZone == 0 || s->pressedZone == 1) {
    const int hit = SpinHitTest(s, x, y);
    SpinUpdatePressed(s, hit, false);
    if (hit == s->pressedZone) return SpinScroll(s, s->pressedZone, 0);
    return true;
  }
  if (s->pressedZone != 5) return true;
  const int d = s->vertical ? y - s->lastY : x - s->lastX;
  int value = s->position;
  bool replaced = false;
  if (d != 0) {
    if (s->fineDrag) {
      // Half the distance, rounded away from zero so that a single pixel still counts: 1 gives 1,
      // 3 gives 2 and -3 gives -2. The result is added to the position in units of the value, not
      // of the track.
      const int step = d > 0 ? (d + 1) / 2 : (d - 1) / 2;
      value = SpinClamp(s, s->vertical ? (long long)s->position - step : (long long)s->position + step);
      if (value != s->position) {
        // Puts the pointer back where the new value lies on the track, with the offset taken at
        // the press, so that fine and normal dragging agree on the place.
        const int p = SpinPixel(s, value);
        if (s->vertical)
          y = p - s->anchorY;
        else
          x = p - s->anchorX;
        replaced = true;
      }
    } else {
      value = SpinValueAt(s, s->vertical ? y : x);
    }
  }
  // Stores the replaced coordinates, so the next distance is measured from where the pointer is
  // about to be put.
  s->lastX = x;
  s->lastY = y;
  if (replaced) {
    // While this is set SpinMouseMove returns at once, so a move handled during SetCursorPos does
    // not start another tracking step.
    s->movingCursor = TRUE;
    POINT pt = {x, y};
    ClientToScreen(s->window, &pt);
    SetCursorPos(pt.x, pt.y);
    s->movingCursor = FALSE;
  }
  if (value == s->lastDragValue) return true;
  s->lastDragValue = value;
  // The position is up to date before the owner hears of it. The scroll call comes last because
  // the record may be gone afterwards.
  s->position = SpinClamp(s, value);
  return SpinScroll(s, 5, value);
}

// Steps 3 to 7 of a press: everything after the focus and the double-click.
// Returns false when the spinner window was destroyed meanwhile.
bool SpinPressAt(tQKSPINNER* s, int x, int y) {
  const int zone = SpinHitTest(s, x, y);
  if (zone == -1) return true;
  if (!s->noFocus) HideCaret(s->window);
  // Code 9 precedes capture, focus and timer, so a spinner destroyed by its handler leaves none of
  // them behind.
  if (!SpinScroll(s, 9, 0)) return false;
  SetCapture(s->window);
  // A spinner that normally refuses the focus borrows it for the length of the press, so that
  // Escape reaches SpinKey. SpinRelease hands it back.
  if (s->noFocus) {
    s->focusToRestore = GetFocus();
    if (!SpinFocusTo(s, s->window)) return false;
  }
  s->pressedZone = zone;
  s->lastDragValue = -1;
  SpinUpdatePressed(s, zone, true);
  // Read after code 9, whose handler may have set the position. Drag values are measured from this
  // one, and Escape returns to it.
  s->valueAtPress = s->position;
  if (zone == 5) {
    // The distance from the pointer to the value's pixel on the track, which SpinTrack uses to
    // reposition the pointer in a fine drag.
    const int p = SpinPixel(s, s->position);
    s->anchorX = p - x;
    s->anchorY = p - y;
  }
  s->lastX = x;
  s->lastY = y;
  // Buttons alone repeat, every 250 milliseconds until SpinRelease stops the timer; a drag is
  // driven by mouse moves.
  if (zone == 0 || zone == 1) s->repeatTimer = SetTimer(s->window, QKSP_TIMER_ID, 250, nullptr);
  // Gives the first button step at once, or a code 5 with the current position when the drag zone
  // was pressed.
  return SpinTrack(s, x, y);
}

void SpinPress(tQKSPINNER* s, int x, int y, bool doubleClick) {
  // Without a drag zone the hit test yields 5 just during a press, so there a double-click counts
  // as another ordinary press. On the zone it jumps to the default position and sends code 4
  // alone.
  if (doubleClick && SpinHitTest(s, x, y) == 5) {
    s->position = SpinClamp(s, s->defaultPosition);
    SpinScroll(s, 4, s->position);
    return;
  }
  if (!s->noFocus && !SpinFocusTo(s, s->window)) return;
  if (!SpinCommand(s, 3)) return;
  SpinPressAt(s, x, y);
}

// Returns false when the spinner window was destroyed meanwhile.
bool SpinRelease(tQKSPINNER* s) {
  // Without the capture there is no press to end. The answer is still true, so the caller goes on
  // to its command 4.
  if (GetCapture() != s->window) return true;
  // Cleared, and the capture released, before any callback runs: if a handler brings this function
  // in again, the capture test above ends it.
  s->lastX = s->lastY = kSpinNoPoint;
  ReleaseCapture();
  if (s->noFocus && s->focusToRestore) {
    const HWND restore = s->focusToRestore;
    s->focusToRestore = nullptr;
    // The remembered window may have been destroyed during the press.
    if (IsWindow(restore) && !SpinFocusTo(s, restore)) return false;
  }
  // The final drag value goes out before the closing code 8; pressedZone keeps its value until
  // both handlers have returned.
  if (s->pressedZone == 5 && !SpinScroll(s, 4, s->lastDragValue)) return false;
  if (s->repeatTimer) {
    KillTimer(s->window, QKSP_TIMER_ID);
    s->repeatTimer = 0;
  }
  if (!SpinScroll(s, 8, 0)) return false;
  if (!s->noFocus) ShowCaret(s->window);
  s->pressedZone = -1;
  s->firstPressed = s->secondPressed = FALSE;
  SpinInvalidate(s);
  s->position = SpinClamp(s, s->position);
  return true;
}

void SpinMouseMove(tQKSPINNER* s, WPARAM keys, int x, int y) {
  if (s->movingCursor || s->pressedZone == -1) return;
  int hit = SpinHitTest(s, x, y);
  if (s->pressedZone == 5) {
    // Holding the right button or Ctrl selects the fine drag, and this can change from one move to
    // the next.
    s->fineDrag = (keys & (MK_RBUTTON | MK_CONTROL)) ? TRUE : FALSE;
    if (!SpinTrack(s, x, y)) return;
  } else if (s->noMiddle && hit == 5) {
    // Far enough along the axis from the press: the held button becomes a drag.
    const int lastX = s->lastX, lastY = s->lastY;
    // The button press is closed with its own code 8 before the drag opens with code 9.
    // SpinRelease wipes the last point, so it is put back: the hit test in SpinPressAt needs it to
    // find the drag distance and answer 5 again.
    if (!SpinRelease(s)) return;
    s->lastX = lastX;
    s->lastY = lastY;
    if (!SpinPressAt(s, x, y)) return;
    // Windows sends no WM_SETCURSOR while the mouse is captured, so the drag cursor is set
    // directly.
    if (GetCursor() != s->dragCursor) SetCursor(s->dragCursor);
  }
  SpinUpdatePressed(s, hit, false);
}

// ---- keyboard, wheel, focus -------------------------------------------------------------------------

int SpinKeyCode(WPARAM vk) {
  // The results are the scroll codes of SpinStep. Left and Up share code 0, so under the default
  // step rule Up lowers a horizontal spinner.
  switch (vk) {
    case VK_PRIOR: return 2;
    case VK_NEXT: return 3;
    case VK_END: return 7;
    case VK_HOME: return 6;
    case VK_LEFT:
    case VK_UP: return 0;
    case VK_RIGHT:
    case VK_DOWN: return 1;
    default: return -1;
  }
}

void SpinKey(tQKSPINNER* s, bool down, WPARAM vk, LPARAM data) {
  // During a press the keyboard is ignored except for Escape, which restores the value at press.
  // lastDragValue is set along with it, so the code 4 from SpinRelease reports the restored value
  // too.
  if (GetCapture() == s->window) {
    if (down && vk == VK_ESCAPE) {
      s->position = s->lastDragValue = s->valueAtPress;
      if (SpinScroll(s, 5, s->valueAtPress)) SpinRelease(s);
    }
    return;
  }
  const int code = SpinKeyCode(vk);
  if (code >= 0) {
    if (down) {
      // Bit 30 is set when the key was already down. A held key thus sends one code 9, a step for
      // each repeat, and code 8 when it comes up.
      if (!(data & (1 << 30)) && !SpinScroll(s, 9, 0)) return;
      SpinScroll(s, code, 0);
    } else {
      SpinScroll(s, 8, 0);
    }
    return;
  }
  if (down && vk >= '0' && vk <= '9' && s->pressedZone == -1) {
    const int digit = (int)(vk - '0');
    // A digit selects that many tenths of the range: 3 gives 30 in 0..100 and -20 in -50..50, and
    // 0 gives the minimum.
    s->position = SpinClamp(
        s, (long long)s->minimum + (long long)std::trunc(((double)s->maximum - s->minimum) * digit / 10));
    SpinScroll(s, 4, s->position);
  }
}

void SpinWheel(tQKSPINNER* s, WPARAM wp) {
  const int delta = GET_WHEEL_DELTA_WPARAM(wp);
  const int magnitude = delta < 0 ? -delta : delta;
  // Whole notches count, and a smaller turn counts as one: 240 gives 2 steps, 30 gives 1.
  const int steps = magnitude >= WHEEL_DELTA ? magnitude / WHEEL_DELTA : (delta ? 1 : 0);
  // Turning forward picks code 2 and backward code 3; with Ctrl the line codes 0 and 1 take their
  // place.
  const int code = (delta < 0 ? 1 : 0) + ((LOWORD(wp) & MK_CONTROL) ? 0 : 2);
  if (!SpinScroll(s, 9, 0)) return;
  for (int i = 0; i < steps; ++i)
    if (!SpinScroll(s, code, 0)) return;
  SpinScroll(s, 8, 0);
}

// Where the caret stands: the drag zone (its themed content) less 2 on each side.
RECT SpinCaretRect(const tQKSPINNER* s) {
  RECT r = s->middle;
  if (SpinThemed(s)) {
    const tXPTHEME* xp = XPTheme_GetDefault();
    // The theme function is optional. Without it, or when it fails, the plain zone is used.
    if (xp->GetThemeBackgroundContentRect) {
      RECT content;
      if (SUCCEEDED(xp->GetThemeBackgroundContentRect(xp->hTheme[QKXPTHEME_SCROLLBAR], nullptr, s->vertical ? 3 : 2,
                                                      1, &s->middle, &content)))
        r = content;
    }
  }
  InflateRect(&r, -2, -2);
  // A zone under 4 pixels turns inside out when shrunk: 3 wide becomes -1, which this raises to 0.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

void SpinSetFocus(tQKSPINNER* s) {
  // Such a spinner holds the focus just for the length of a press and shows no caret meanwhile.
  if (s->noFocus) return;
  if (!SpinCommand(s, 1)) return;
  const RECT r = SpinCaretRect(s);
  // The bitmap value 1 asks Windows for a grey caret.
  CreateCaret(s->window, (HBITMAP)1, r.right - r.left, r.bottom - r.top);
  SetCaretPos(r.left, r.top);
  ShowCaret(s->window);
}

void SpinKillFocus(tQKSPINNER* s) {
  if (s->noFocus) return;
  if (s->windowless) {
    SpinCommand(s, 2);
  } else {
    NMHDR nm = {s->window, s->id, (UINT)NM_KILLFOCUS};
    SendMessageW(SpinTarget(s), WM_NOTIFY, s->id, (LPARAM)&nm);
  }
  // Uses nothing from the record, so it may run even after the target has destroyed the spinner.
  DestroyCaret();
}

void SpinMoveCaret(const tQKSPINNER* s) {
  if (s->noFocus || GetFocus() != s->window) return;
  const RECT r = SpinCaretRect(s);
  SetCaretPos(r.left, r.top);
}

// ---- the buddy edit ---------------------------------------------------------------------------------

void SpinReleaseBuddy(tQKSPINNER* s) {
  if (!s->buddy) return;
  RemovePropW(s->buddy, kSpinRecordProp);
  RemovePropW(s->buddy, kSpinProcProp);
  // The edit gets back the procedure that SpinAttachBuddy found, and from then on no longer refers
  // to this record.
  if (s->buddyProc) SetWindowLongPtrW(s->buddy, GWLP_WNDPROC, (LONG_PTR)s->buddyProc);
  s->buddy = nullptr;
  s->buddyProc = nullptr;
}

// The keys an edit hands to its spinner: page and arrow keys up and down, and End and Home with Ctrl.
bool SpinBuddyKey(WPARAM key) {
  if (key == VK_PRIOR || key == VK_NEXT || key == VK_UP || key == VK_DOWN) return true;
  return (key == VK_END || key == VK_HOME) && GetKeyState(VK_CONTROL) < 0;
}

LRESULT CALLBACK SpinBuddyProc(HWND edit, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = static_cast<tQKSPINNER*>(GetPropW(edit, kSpinRecordProp));
  // Fetched before any scroll code goes out: a handler may destroy the spinner, which removes both
  // properties, and the message still has to reach the edit's own procedure.
  auto previous = reinterpret_cast<WNDPROC>(GetPropW(edit, kSpinProcProp));
  if (!previous) return DefWindowProcW(edit, msg, wp, lp);
  switch (msg) {
    case WM_SETFOCUS:
      // Gaining and losing the focus send codes 9 and 8, so the owner sees editing bracketed like
      // a press.
      if (s) SpinScroll(s, 9, 0);
      break;
    case WM_KILLFOCUS:
      if (s) SpinScroll(s, 8, 0);
      break;
    case WM_KEYDOWN:
    case WM_KEYUP:
      if (s && SpinBuddyKey(wp)) {
        SpinKey(s, msg == WM_KEYDOWN, wp, lp);
        return 0;
      }
      break;
    case WM_CHAR:
      if (SpinBuddyKey(wp)) return 0;
      break;
    default: break;
  }
  const LRESULT result = CallWindowProcW(previous, edit, msg, wp, lp);
  if (msg == WM_NCDESTROY) {
    RemovePropW(edit, kSpinRecordProp);
    RemovePropW(edit, kSpinProcProp);
  } else if (msg == WM_SETTEXT) {
    // Selects the whole text after it is set, so that typing replaces the number.
    SendMessageW(edit, EM_SETSEL, 0, -1);
  }
  return result;
}

// Subclasses the edit and docks the spinner to it. An earlier edit is released first, so a null
// edit simply detaches. The answer is null when nothing is attached.
HWND SpinAttachBuddy(tQKSPINNER* s, HWND edit, int limit) {
  SpinReleaseBuddy(s);
  s->buddy = edit;
  if (!edit) return nullptr;
  const LONG_PTR previous = SetWindowLongPtrW(edit, GWLP_WNDPROC, (LONG_PTR)SpinBuddyProc);
  // Zero means that the procedure could not be replaced, so the record must not claim the edit.
  if (!previous) {
    s->buddy = nullptr;
    return nullptr;
  }
  s->buddyProc = reinterpret_cast<WNDPROC>(previous);
  SetPropW(edit, kSpinRecordProp, s);
  SetPropW(edit, kSpinProcProp, (HANDLE)previous);
  SendMessageW(edit, EM_LIMITTEXT, (WPARAM)limit, 0);
  if (s->windowless) {
    SpinApplyStyle(s, s->style | QKSPS_NOFOCUS);
  } else {
    // The edit keeps the keyboard focus: the spinner leaves the Tab order and refuses the focus
    // from now on.
    const LONG_PTR style = (GetWindowLongPtrW(s->window, GWL_STYLE) & ~(LONG_PTR)WS_TABSTOP) | QKSPS_NOFOCUS;
    SetWindowLongPtrW(s->window, GWL_STYLE, style);
    SpinApplyStyle(s, (DWORD)style);
    RECT r;
    GetWindowRect(edit, &r);
    // SetWindowPos expects coordinates of the spinner's parent. The spinner goes against the
    // edit's right side, 13 pixels wide and equally high.
    MapWindowPoints(nullptr, GetParent(s->window), reinterpret_cast<POINT*>(&r), 2);
    SetWindowPos(s->window, nullptr, r.right, r.top, 13, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  return edit;
}

// ---- the glyph pictures ----------------------------------------------------------------------------------

struct SpinRun {
  unsigned char value, count;
};
// Run-length coded pixels, from left to right. A row with fewer runs ends in entries of count 0,
// which add nothing.
struct SpinRow {
  SpinRun runs[12];
};
// The magnifier picture, 22 x 20 in cells of 11 x 10: enabled on the left, disabled on the right;
// the increase button's small magnifier on top, the decrease button's large one below. Values are
// 0 button text, 7 face, 8 shadow, 15 highlight.
constexpr SpinRow kSpinMagnifier[20] = {
    {{{7, 22}}},
    {{{7, 3}, {0, 3}, {7, 8}, {8, 3}, {7, 5}}},
    {{{7, 2}, {0, 1}, {7, 3}, {0, 1}, {7, 6}, {8, 1}, {7, 3}, {15, 1}, {7, 4}}},
    {{{7, 1}, {0, 1}, {7, 5}, {0, 1}, {7, 4}, {8, 1}, {7, 5}, {15, 1}, {7, 3}}},
    {{{7, 1}, {0, 1}, {7, 5}, {0, 1}, {7, 4}, {8, 1}, {7, 5}, {15, 1}, {7, 3}}},
    {{{7, 1}, {0, 1}, {7, 5}, {0, 1}, {7, 4}, {8, 1}, {7, 5}, {15, 1}, {7, 3}}},
    {{{7, 2}, {0, 1}, {7, 3}, {0, 2}, {7, 5}, {8, 1}, {7, 3}, {15, 2}, {7, 3}}},
    {{{7, 3}, {0, 6}, {7, 5}, {15, 3}, {8, 2}, {15, 1}, {7, 2}}},
    {{{7, 7}, {0, 2}, {7, 9}, {8, 1}, {15, 1}, {7, 2}}},
    {{{7, 22}}},
    {{{7, 2}, {0, 5}, {7, 6}, {8, 5}, {7, 4}}},
    {{{7, 1}, {0, 1}, {8, 1}, {7, 3}, {8, 1}, {0, 1}, {7, 4}, {8, 2}, {7, 4}, {8, 1}, {7, 3}}},
    {{{0, 1}, {8, 1}, {7, 1}, {15, 2}, {7, 2}, {8, 1}, {0, 1}, {7, 2}, {8, 2}, {7, 6}, {8, 1}, {7, 2}}},
    {{{0, 1}, {7, 1}, {15, 2}, {7, 4}, {0, 1}, {7, 2}, {8, 1}, {7, 7}, {15, 1}, {7, 2}}},
    {{{0, 1}, {7, 1}, {15, 1}, {7, 5}, {0, 1}, {7, 2}, {8, 1}, {7, 7}, {15, 1}, {7, 2}}},
    {{{0, 1}, {7, 6}, {15, 1}, {0, 1}, {7, 2}, {8, 1}, {7, 7}, {15, 1}, {7, 2}}},
    {{{0, 1}, {8, 1}, {7, 4}, {15, 1}, {8, 1}, {0, 1}, {7, 2}, {8, 1}, {7, 7}, {15, 1}, {7, 2}}},
    {{{7, 1}, {0, 1}, {8, 1}, {7, 3}, {8, 1}, {0, 3}, {7, 2}, {8, 1}, {7, 4}, {15, 4}, {7, 1}}},
    {{{7, 2}, {0, 6}, {7, 2}, {0, 1}, {7, 2}, {8, 1}, {15, 4}, {8, 1}, {7, 2}, {15, 1}}},
    {{{7, 8}, {0, 1}, {7, 10}, {8, 1}, {7, 2}}},
};
// Checked at compile time because SpinBuildGlyph writes the runs one after another without a
// bound: a row that is too long would spill into the next.
constexpr bool SpinRowsAreWhole() {
  for (const SpinRow& row : kSpinMagnifier) {
    int n = 0;
    for (const SpinRun& run : row.runs) n += run.count;
    if (n != 22) return false;
  }
  return true;
}
static_assert(SpinRowsAreWhole(), "every row of the magnifier picture is 22 pixels wide");

// Pixel value v of the minus (left cell) and plus (right cell) picture, 24 x 12.
int SpinPlusMinusValue(int x, int y) {
  // Both signs take columns 2 to 7 of their 12-pixel cell; for the plus these are 14 to 19 of the
  // picture.
  if ((y == 5 || y == 6) && ((x >= 2 && x <= 7) || (x >= 14 && x <= 19))) return 0;
  if ((x == 16 || x == 17) && y >= 3 && y <= 8) return 0;
  return 7;
}

// The four shared pictures: magnifier and plus/minus, in the system colours and in the UI colours.
HBITMAP g_spinGlyphs[2][2] = {};  // [ui colours][plus/minus]

DWORD SpinPixelOf(int value, bool ui) {
  const int index = value == 0 ? COLOR_BTNTEXT : value == 8 ? COLOR_BTNSHADOW : value == 15 ? COLOR_BTNHIGHLIGHT
                                                                                          : COLOR_BTNFACE;
  const COLORREF c = ui ? QkGetSysColor(index) : GetSysColor(index);
  // A COLORREF keeps red in its lowest byte, whereas a 32-bit bitmap keeps blue there: pure red
  // 0x0000FF becomes 0xFF0000.
  return (DWORD)GetRValue(c) << 16 | (DWORD)GetGValue(c) << 8 | GetBValue(c);
}

// Renders a picture with the colours of the moment fixed into its pixels, which is why a colour
// change calls for SpinRebuildGlyphs. The caller owns the bitmap; null means it could not be
// created.
HBITMAP SpinBuildGlyph(bool ui, bool plusMinus) {
  const int w = plusMinus ? 24 : 22, h = plusMinus ? 12 : 20;
  DWORD pixels[22 * 20 > 24 * 12 ? 22 * 20 : 24 * 12];
  for (int y = 0; y < h; ++y) {
    if (plusMinus) {
      for (int x = 0; x < w; ++x) pixels[y * w + x] = SpinPixelOf(SpinPlusMinusValue(x, y), ui);
      continue;
    }
    int x = 0;
    for (const SpinRun& run : kSpinMagnifier[y].runs)
      for (int k = 0; k < run.count; ++k) pixels[y * w + x++] = SpinPixelOf(run.value, ui);
  }
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = w;
  // A negative height declares the rows top-down, the order in which the loop filled them.
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  HDC screen = GetDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
  if (bitmap) SetDIBits(screen, bitmap, 0, h, pixels, &bi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  return bitmap;
}

void SpinDeleteGlyphs() {
  for (auto& pair : g_spinGlyphs)
    for (HBITMAP& b : pair) {
      if (b) DeleteObject(b);
      // Cleared so that SpinGlyph builds the picture again if it is needed later.
      b = nullptr;
    }
}

void SpinRebuildGlyphs() {
  SpinDeleteGlyphs();
  for (int ui = 0; ui < 2; ++ui)
    for (int pm = 0; pm < 2; ++pm) g_spinGlyphs[ui][pm] = SpinBuildGlyph(ui != 0, pm != 0);
}

// Builds a picture on first use and keeps it in the shared table, so callers must not delete it.
// After a failure the entry stays null and the next call tries again.
HBITMAP SpinGlyph(bool ui, bool plusMinus) {
  if (!g_spinGlyphs[ui][plusMinus]) g_spinGlyphs[ui][plusMinus] = SpinBuildGlyph(ui, plusMinus);
  return g_spinGlyphs[ui][plusMinus];
}

// A button's glyph, placed in its content rectangle and clipped to the button less 2 on each side.
void SpinDrawGlyph(const tQKSPINNER* s, HDC dc, const RECT& button, const RECT& content, bool first, bool themed,
                   bool disabled) {
  const bool ui = (s->style & QKSPS_UICOLORS) != 0;
  HBITMAP picture = SpinGlyph(ui, s->plusMinus != 0);
  if (!picture) return;
  const int saved = SaveDC(dc);
  IntersectClipRect(dc, button.left + 2, button.top + 2, button.right - 2, button.bottom - 2);
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, picture);
  const int cw = content.right - content.left, ch = content.bottom - content.top;
  if (s->plusMinus) {
    const int x = content.left + (cw - 11) / 2, y = content.top + (ch - 11) / 2;
    const COLORREF face = themed ? GetSysColor(COLOR_BTNFACE) : QkGetUIColor(COLOR_BTNFACE);
    // The plus for the first button is in the right cell, the minus in the left. Pixels of the
    // face colour are left out, so the button shows through.
    TransparentBlt(dc, x, y, 12, 12, mem, first ? 12 : 0, 0, 12, 12, face);
  } else {
    const int x = content.left + (cw - 11 + 1) / 2, y = content.top + (ch - 10 + 1) / 2;
    // Disabled pictures start at column 11, and the second button's at row 10.
    const int sx = disabled ? 11 : 0, sy = first ? 0 : 10;
    if (themed) {
      // A themed spinner does not use the UI colours, so its picture was built with GetSysColor
      // and its face pixels match this key colour.
      TransparentBlt(dc, x, y, 11, 10, mem, sx, sy, 11, 10, GetSysColor(COLOR_BTNFACE));
    } else {
      SetStretchBltMode(dc, COLORONCOLOR);
      StretchBlt(dc, x, y, 11, 10, mem, sx, sy, 11, 10, SRCCOPY);
    }
  }
  SelectObject(mem, old);
  DeleteDC(mem);
  RestoreDC(dc, saved);
}

// ---- classic and themed looks -------------------------------------------------------------------------

// The rectangles of the two buttons inside r; `reach` pixels into the drag zone.
void SpinButtons(const tQKSPINNER* s, const RECT& r, int reach, RECT* first, RECT* second) {
  *first = *second = r;
  if (s->vertical) {
    first->bottom = s->middle.top + reach;
    second->top = s->middle.bottom - reach;
  } else {
    first->left = s->middle.right - reach;
    second->right = s->middle.left + reach;
  }
}

// Passes the colour through the DC's background colour and puts the old one back. Empty or
// negative sizes are ignored, so callers can subtract from a size without checking it.
void SpinFill(HDC dc, int x, int y, int w, int h, COLORREF colour) {
  if (w <= 0 || h <= 0) return;
  const COLORREF old = SetBkColor(dc, colour);
  QkDraw_FillSolidRect(dc, x, y, w, h);
  SetBkColor(dc, old);
}

// A button face; returns the rectangle left for the content.
RECT SpinFace(const tQKSPINNER* s, HDC dc, RECT r, bool pressed) {
  // Inside a border the face fills the whole rectangle. Without one the button draws its own
  // one-pixel frame, and what is left for the content shrinks accordingly.
  if (s->border) {
    SpinFill(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, SpinColour(s, COLOR_BTNFACE));
  } else {
    HPEN pen = CreatePen(PS_SOLID, 1, SpinColour(s, COLOR_WINDOWFRAME));
    HBRUSH brush = CreateSolidBrush(SpinColour(s, COLOR_BTNFACE));
    HGDIOBJ oldPen = SelectObject(dc, pen), oldBrush = SelectObject(dc, brush);
    Rectangle(dc, r.left, r.top, r.right, r.bottom);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(pen);
    DeleteObject(brush);
    InflateRect(&r, -1, -1);
  }
  const int w = r.right - r.left, h = r.bottom - r.top;
  const COLORREF shadow = SpinColour(s, COLOR_BTNSHADOW);
  if (pressed) {
    SpinFill(dc, r.left, r.top, 1, h, shadow);
    SpinFill(dc, r.left, r.top, w, 1, shadow);
  } else {
    const COLORREF light = SpinColour(s, COLOR_BTNHIGHLIGHT);
    SpinFill(dc, r.left, r.bottom - 1, w, 1, shadow);
    SpinFill(dc, r.right - 1, r.top, 1, h, shadow);
    // The light lines end one pixel early, so the shadow keeps the corners where the two meet.
    SpinFill(dc, r.left, r.top, 1, h - 1, light);
    SpinFill(dc, r.left, r.top, w - 1, 1, light);
  }
  return r;
}

// Direction of a button's arrow: 0 up, 1 down, 2 right, 3 left.
int SpinArrowDirection(const tQKSPINNER* s, bool first) {
  if (s->vertical) return first ? 0 : 1;
  return first ? 2 : 3;
}

void SpinClassicArrow(const tQKSPINNER* s, HDC dc, RECT a, int direction, bool disabled) {
  // a: the content less 3 across the axis and 2 along it (3 towards the drag zone without a border).
  const int toMiddle = s->border ? 2 : 3;
  switch (direction) {
    case 0: a.left += 3, a.right -= 3, a.top += 2, a.bottom -= toMiddle; break;
    case 1: a.left += 3, a.right -= 3, a.top += toMiddle, a.bottom -= 2; break;
    case 2: a.top += 3, a.bottom -= 3, a.left += toMiddle, a.right -= 2; break;
    default: a.top += 3, a.bottom -= 3, a.left += 2, a.right -= toMiddle; break;
  }
  if (a.right - a.left < 1 || a.bottom - a.top < 1) return;
  // Base along the side facing the drag zone, apex in the middle of the opposite side; the base's
  // second end mirrors the first about that middle.
  POINT p[3];
  if (direction < 2) {
    // The apex is rounded down and the second base end mirrored about it, which keeps the arrow
    // symmetric at an even width: from 3 to 9 the centre is 5 and the base runs from 3 to 7.
    const int cx = a.left + (a.right - a.left - 1) / 2;
    const int apexY = direction == 0 ? a.top : a.bottom - 1, baseY = direction == 0 ? a.bottom - 1 : a.top;
    p[0] = {a.left, baseY};
    p[1] = {cx, apexY};
    p[2] = {2 * cx - a.left, baseY};
  } else {
    const int cy = a.top + (a.bottom - a.top - 1) / 2;
    const int apexX = direction == 2 ? a.right - 1 : a.left, baseX = direction == 2 ? a.left : a.right - 1;
    p[0] = {baseX, a.top};
    p[1] = {apexX, cy};
    p[2] = {baseX, 2 * cy - a.top};
  }
  if (!disabled) {
    const COLORREF text = SpinColour(s, COLOR_BTNTEXT);
    HPEN pen = CreatePen(PS_SOLID, 1, text);
    HBRUSH brush = CreateSolidBrush(text);
    HGDIOBJ oldPen = SelectObject(dc, pen), oldBrush = SelectObject(dc, brush);
    Polygon(dc, p, 3);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(pen);
    DeleteObject(brush);
    return;
  }
  // Engraved: the edges facing up or left in the shadow colour, those facing down or right in the
  // highlight colour one pixel further right and down. Edge i runs from p[i] to p[i + 1]; the
  // second slope always faces down or right, the base (edge 2) does for the up and left arrows.
  const bool light[3] = {false, true, direction == 0 || direction == 3};
  // Selecting a pen here captures the previous one for the end. The highlight pass runs first, so
  // the shadow lines lie on top. The pens come from QkGetUIPen and are not deleted here.
  HGDIOBJ oldPen = SelectObject(dc, QkGetUIPen(COLOR_BTNHIGHLIGHT));
  for (int pass = 0; pass < 2; ++pass) {
    const bool drawLight = pass == 0;
    const int index = drawLight ? COLOR_BTNHIGHLIGHT : COLOR_BTNSHADOW;
    SelectObject(dc, QkGetUIPen(index));
    const int o = drawLight ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
      if (light[i] != drawLight) continue;
      const POINT& from = p[i];
      const POINT& to = p[(i + 1) % 3];
      MoveToEx(dc, from.x + o, from.y + o, nullptr);
      LineTo(dc, to.x + o, to.y + o);
      // LineTo leaves out its last pixel, so the end point is set separately.
      SetPixel(dc, to.x + o, to.y + o, QkGetUIColor(index));
    }
  }
  SelectObject(dc, oldPen);
}

void SpinDrawClassic(const tQKSPINNER* s, HDC dc) {
  const int saved = SaveDC(dc);
  const bool disabled = !IsWindowEnabled(s->window);
  RECT r = s->rect;
  if (s->border) {
    RECT edge = r;
    QkDrawEdge(dc, &edge, EDGE_SUNKEN, BF_RECT);
    InflateRect(&r, -1, -1);
  }
  RECT first, second;
  SpinButtons(s, r, s->noMiddle ? 0 : 1, &first, &second);
  const RECT* buttons[2] = {&first, &second};
  const BOOL pressed[2] = {s->firstPressed, s->secondPressed};
  for (int i = 0; i < 2; ++i) {
    RECT content = SpinFace(s, dc, *buttons[i], pressed[i] != 0);
    // Moves the content one pixel right and down when pressed: of 0..10 a pressed button uses
    // 1..10 and a raised one 0..9.
    if (pressed[i]) {
      ++content.left;
      ++content.top;
    } else {
      --content.right;
      --content.bottom;
    }
    if (s->glyphs)
      SpinDrawGlyph(s, dc, *buttons[i], content, i == 0, false, disabled);
    else
      SpinClassicArrow(s, dc, content, SpinArrowDirection(s, i == 0), disabled);
  }
  if (!s->noMiddle) {
    RECT m = s->middle;
    // The buttons reach one pixel into the zone. With a border the zone gives up that pixel and
    // meets them; without one it is drawn over them, so that the frames share a line.
    if (s->border) InflateRect(&m, -1, -1);
    SpinFace(s, dc, m, s->pressedZone == 5);
  }
  RestoreDC(dc, saved);
}

// Stacks three bars of 5, 3 and 1 pixels around the centre of the button, the shortest at the tip.
void SpinSmallArrow(HDC dc, const RECT& b, int direction, COLORREF colour) {
  const int cx = b.left + (b.right - b.left) / 2, cy = b.top + (b.bottom - b.top) / 2;
  switch (direction) {
    case 0:
      SpinFill(dc, cx - 2, cy + 1, 5, 1, colour);
      SpinFill(dc, cx - 1, cy, 3, 1, colour);
      SpinFill(dc, cx, cy - 1, 1, 1, colour);
      break;
    case 1:
      SpinFill(dc, cx, cy + 1, 1, 1, colour);
      SpinFill(dc, cx - 1, cy, 3, 1, colour);
      SpinFill(dc, cx - 2, cy - 1, 5, 1, colour);
      break;
    case 2:
      SpinFill(dc, cx + 1, cy, 1, 1, colour);
      SpinFill(dc, cx, cy - 1, 1, 3, colour);
      SpinFill(dc, cx - 1, cy - 2, 1, 5, colour);
      break;
    default:
      SpinFill(dc, cx + 1, cy - 2, 1, 5, colour);
      SpinFill(dc, cx, cy - 1, 1, 3, colour);
      SpinFill(dc, cx - 1, cy, 1, 1, colour);
      break;
  }
}

// Requires that SpinThemed has answered true, as neither the theme record nor the scroll bar
// handle is checked here.
void SpinDrawThemed(const tQKSPINNER* s, HDC dc) {
  const tXPTHEME* xp = XPTheme_GetDefault();
  HTHEME bar = xp->hTheme[QKXPTHEME_SCROLLBAR];
  const bool disabled = !IsWindowEnabled(s->window);
  RECT r = s->rect;
  if (s->border) {
    xp->DrawThemeBackground(xp->hTheme[QKXPTHEME_EDIT], dc, 1, disabled ? 4 : 1, &r, nullptr);
    InflateRect(&r, -1, -1);
  }
  // The parent's background has to go in first, since it shows through the transparent places of
  // the theme's buttons.
  if (xp->IsThemeBackgroundPartiallyTransparent && xp->IsThemeBackgroundPartiallyTransparent(bar, 3, 1) &&
      xp->DrawThemeParentBackground)
    xp->DrawThemeParentBackground(s->window, dc, &r);
  const BOOL pressed[2] = {s->firstPressed, s->secondPressed};
  const int thumbPart = s->vertical ? 3 : 2;
  if (s->glyphs) {
    RECT buttons[2];
    SpinButtons(s, r, 0, &buttons[0], &buttons[1]);
    for (int i = 0; i < 2; ++i) {
      xp->DrawThemeBackground(bar, dc, thumbPart, disabled ? 4 : pressed[i] ? 3 : 1, &buttons[i], nullptr);
      SpinDrawGlyph(s, dc, buttons[i], buttons[i], i == 0, true, disabled);
    }
  } else if (QkOSVersionOK(7)) {
    RECT buttons[2];
    SpinButtons(s, r, s->noMiddle ? 0 : 1, &buttons[0], &buttons[1]);
    for (int i = 0; i < 2; ++i) {
      xp->DrawThemeBackground(bar, dc, thumbPart, disabled ? 4 : pressed[i] ? 3 : 1, &buttons[i], nullptr);
      SpinSmallArrow(dc, buttons[i], SpinArrowDirection(s, i == 0),
                     GetSysColor(disabled ? COLOR_BTNSHADOW : COLOR_BTNTEXT));
    }
  } else {
    // The scroll bar's arrow buttons: normal, pressed and disabled states per direction.
    static const int kStates[4] = {1, 5, 13, 9};
    RECT buttons[2];
    SpinButtons(s, r, 0, &buttons[0], &buttons[1]);
    for (int i = 0; i < 2; ++i) {
      const int base = kStates[SpinArrowDirection(s, i == 0)];
      // Each direction owns four consecutive states, with pressed at +2 and disabled at +3: a
      // pressed right arrow is 13 + 2 = 15.
      xp->DrawThemeBackground(bar, dc, 1, base + (disabled ? 3 : pressed[i] ? 2 : 0), &buttons[i], nullptr);
    }
  }
  if (!s->noMiddle)
    xp->DrawThemeBackground(bar, dc, thumbPart, disabled ? 4 : s->pressedZone == 5 ? 3 : 1, &s->middle, nullptr);
}

void SpinDraw(const tQKSPINNER* s, HDC dc) {
  if (SpinThemed(s))
    SpinDrawThemed(s, dc);
  else
    SpinDrawClassic(s, dc);
}

// Paints through a back buffer of the window's client size: custom drawing, the look, the copy of the
// spinner's rectangle to dc, the caret.
void SpinPaint(const tQKSPINNER* s, HDC dc) {
  RECT client;
  GetClientRect(s->window, &client);
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bits = mem ? CreateCompatibleBitmap(dc, client.right, client.bottom) : nullptr;
  // If the buffer cannot be created, the drawing goes straight to dc. The buffer has the size of
  // the client area, so the rectangles apply to it unshifted, also for a windowless spinner.
  HDC target = dc;
  HGDIOBJ oldBits = nullptr;
  if (mem && bits) {
    target = mem;
    oldBits = SelectObject(mem, bits);
  }
  QKSPINNERCUSTOMDRAW cd = {};
  cd.nmcd.hdr.hwndFrom = s->window;
  cd.nmcd.hdr.idFrom = s->id;
  cd.nmcd.hdr.code = (UINT)NM_CUSTOMDRAW;
  cd.nmcd.dwDrawStage = CDDS_PREERASE;
  cd.nmcd.hdc = target;
  cd.nmcd.rc = s->rect;
  // Bits: 1 vertical, 2 no drag zone, 4 first button pressed, 8 second button pressed, 16
  // dragging. A vertical spinner with a drag zone and its first button pressed reports 1 + 4 = 5.
  cd.flags = (s->vertical ? 0x1u : 0u) | (s->noMiddle ? 0x2u : 0u) | (s->firstPressed ? 0x4u : 0u) |
             (s->secondPressed ? 0x8u : 0u) | (s->pressedZone == 5 ? 0x10u : 0u);
  cd.control = s->rect;
  SpinButtons(s, s->rect, 0, &cd.first, &cd.second);
  cd.middle = s->middle;
  const HWND window = s->window;
  const bool windowless = s->windowless != 0;
  // Goes to the window's parent even when a separate notification target is set.
  const LRESULT answer = SendMessageW(GetParent(window), WM_NOTIFY, 0, (LPARAM)&cd);
  if (SpinGone(window, s, windowless)) {  // destroyed by the parent: nothing more to draw
    if (oldBits) SelectObject(mem, oldBits);
    if (bits) DeleteObject(bits);
    if (mem) DeleteDC(mem);
    return;
  }
  // With CDRF_SKIPDEFAULT the copy below shows what the parent drew into the DC it was given.
  if (answer != CDRF_SKIPDEFAULT) SpinDraw(s, target);
  if (target == mem)
    BitBlt(dc, s->rect.left, s->rect.top, s->rect.right - s->rect.left, s->rect.bottom - s->rect.top, mem,
           s->rect.left, s->rect.top, SRCCOPY);
  if (oldBits) SelectObject(mem, oldBits);
  if (bits) DeleteObject(bits);
  if (mem) DeleteDC(mem);
  SpinMoveCaret(s);
}

void SpinCreate(tQKSPINNER* s, HWND window, const CREATESTRUCTW* cs, QKSPINNERPROC proc) {
  s->window = window;
  // SpinnerInst_Init passes the host as both window and parent; a real child window differs from
  // its parent.
  s->windowless = window == cs->hwndParent ? TRUE : FALSE;
  s->notifyTarget = nullptr;
  s->pressedZone = -1;
  s->minimum = 0;
  s->maximum = 100;
  s->position = s->defaultPosition = 50;
  // The drag track is a quarter of the screen height: 270 pixels on a screen 1080 high.
  s->dragLength = GetSystemMetrics(SM_CYSCREEN) / 4;
  s->lastX = s->lastY = kSpinNoPoint;
  // Set before the style, because SpinApplyStyle lays a windowless spinner out at once.
  if (s->windowless) s->rect = RECT{0, 0, cs->cx, cs->cy};
  SpinApplyStyle(s, (DWORD)cs->style);
  // Done whatever the style, so the span is not zero if QKSPS_TAPER is switched on later.
  SpinComputeTaper(s);
  if (cs->style & QKSPS_DLGADJUST) {
    const int id = (int)(INT_PTR)cs->hMenu;
    QkDlgDeltaControlMove(cs->hwndParent, id, 0, -1);
    // Makes the control 2 pixels higher, after the move up by 1, and turns the even width of a
    // vertical spinner into an odd one.
    QkDlgDeltaControlSize(cs->hwndParent, id, ((cs->style & QKSPS_VERTICAL) && !(cs->cx & 1)) ? 1 : 0, 2);
  }
  s->id = (UINT)(UINT_PTR)cs->hMenu;
  s->context = (LPARAM)cs->lpCreateParams;
  s->scrollProc = proc;
  // For a window these are still coordinates of the parent; the posted WM_SIZE replaces them with
  // the client rectangle.
  s->rect = s->windowless ? RECT{0, 0, cs->cx, cs->cy} : RECT{cs->x, cs->y, cs->x + cs->cx, cs->y + cs->cy};
  SpinLayout(s);
}

// The private messages, for a window and an instance alike.
LRESULT SpinPrivate(tQKSPINNER* s, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case QKSPM_GETPOS: return s->position;
    case QKSPM_GETMIN: return s->minimum;
    case QKSPM_GETMAX: return s->maximum;
    case QKSPM_SETRANGE:
      // Each half is a signed 16-bit number, so 0xFFCE is read as -50. The separate minimum and
      // maximum messages take a full int.
      s->minimum = (short)LOWORD(lp);
      s->maximum = (short)HIWORD(lp);
      SpinRangeUpdate(s);
      return 0;
    case QKSPM_SETMIN:
      s->minimum = (int)lp;
      SpinRangeUpdate(s);
      return 0;
    case QKSPM_SETMAX:
      s->maximum = (int)lp;
      SpinRangeUpdate(s);
      return 0;
    // Answers the clamped position and neither sends a scroll code nor repaints.
    case QKSPM_SETPOS: return s->position = SpinClamp(s, (int)lp);
    case QKSPM_SETDEFAULT: return s->defaultPosition = SpinClamp(s, (int)lp);
    case QKSPM_GETDRAGLENGTH: return s->dragLength;
    case QKSPM_SETDRAGLENGTH:
      s->dragLength = (int)lp;
      SpinRangeUpdate(s);
      return 0;
    case QKSPM_GETNOTIFY: return (LRESULT)s->notifyTarget;
    case QKSPM_SETNOTIFY: s->notifyTarget = (HWND)wp; return (LRESULT)wp;
    case QKSPM_SETSTYLE: {
      // Replaces the lower 16 bits, which hold the control's own styles, and keeps the general
      // window styles above them.
      const LONG_PTR style = (GetWindowLongPtrW(s->window, GWL_STYLE) & ~(LONG_PTR)0xFFFF) | (LONG_PTR)(wp & 0xFFFF);
      SetWindowLongPtrW(s->window, GWL_STYLE, style);
      SpinApplyStyle(s, (DWORD)style);
      if (LOWORD(lp)) InvalidateRect(s->window, nullptr, TRUE);
      return 0;
    }
    case QKSPM_GETBUDDY: return (LRESULT)s->buddy;
    case QKSPM_SETBUDDY: return (LRESULT)SpinAttachBuddy(s, (HWND)wp, LOWORD(lp));
    case QKSPM_SETUICOLORS: {
      const bool ui = wp != 0;
      if (ui != ((s->style & QKSPS_UICOLORS) != 0)) {
        SpinApplyStyle(s, ui ? (s->style | QKSPS_UICOLORS) : (s->style & ~QKSPS_UICOLORS));
        InvalidateRect(s->window, nullptr, TRUE);
      }
      return 0;
    }
    default: return 0;
  }
}

// Handling shared by the window and the instance; *handled tells the window whether to answer with
// the result or to go on to DefWindowProcW.
LRESULT SpinHandle(tQKSPINNER* s, UINT msg, WPARAM wp, LPARAM lp, bool* passOn) {
  *passOn = false;
  const int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
  switch (msg) {
    case WM_SETFOCUS: SpinSetFocus(s); break;
    case WM_KILLFOCUS: SpinKillFocus(s); break;
    case WM_ENABLE: SpinInvalidate(s); break;
    case WM_CANCELMODE:
      // The command follows just when the release reports the spinner alive; otherwise the record
      // has been freed.
      if (SpinRelease(s)) SpinCommand(s, 4);
      return 0;
    case WM_SETCURSOR: {
      POINT pt;
      GetCursorPos(&pt);
      ScreenToClient(s->window, &pt);
      if (SpinHitTest(s, pt.x, pt.y) == 5) {
        if (GetCursor() != s->dragCursor) SetCursor(s->dragCursor);
        return 1;
      }
      break;
    }
    case WM_CONTEXTMENU:
      // The right button selects the fine drag during a press, so the menu it would open is
      // suppressed.
      if (s->pressedZone != -1) return 0;
      break;
    case WM_GETDLGCODE:
      if (s->noFocus) return DLGC_WANTALLKEYS;
      return GetFocus() == s->window ? DLGC_WANTALLKEYS : (DLGC_WANTCHARS | DLGC_WANTARROWS);
    case WM_KEYDOWN:
    case WM_KEYUP: SpinKey(s, msg == WM_KEYDOWN, wp, lp); break;
    case WM_TIMER:
      if (wp == QKSP_TIMER_ID && s->pressedZone != -1) {
        // A timer message carries no coordinates, so the pointer's place is taken from the message
        // itself. The signed macros matter on screens left of or above the primary one, where
        // coordinates are negative.
        const DWORD pos = GetMessagePos();
        POINT pt = {GET_X_LPARAM(pos), GET_Y_LPARAM(pos)};
        ScreenToClient(s->window, &pt);
        SpinTrack(s, pt.x, pt.y);
      }
      return 0;
    case WM_MOUSEMOVE: SpinMouseMove(s, wp, x, y); break;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: SpinPress(s, x, y, msg == WM_LBUTTONDBLCLK); break;
    case WM_LBUTTONUP:
      if (SpinRelease(s)) SpinCommand(s, 4);
      break;
    case WM_MOUSEWHEEL: SpinWheel(s, wp); return 105;
    default:
      if (msg >= WM_USER && msg <= 0x7FFF) return SpinPrivate(s, msg, wp, lp);
      break;
  }
  *passOn = true;
  return 0;
}

LRESULT CALLBACK SpinnerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  tQKSPINNER* s = SpinOf(hwnd);
  if (msg == WM_CREATE) {
    if (s) return 0;
    s = static_cast<tQKSPINNER*>(LocalAlloc(LPTR, sizeof(tQKSPINNER)));
    if (!s) return -1;
    // The slot is filled before SpinCreate runs, so messages sent to the window during the set-up
    // already find the zeroed record.
    SetWindowLongPtrW(hwnd, 0, (LONG_PTR)s);
    if (!XPTheme_GetDefault()) XPTheme_Initialize(qk::XPThemeDefaultRecord(), hwnd, 1);
    SpinCreate(s, hwnd, reinterpret_cast<const CREATESTRUCTW*>(lp), SpinWindowScroll);
    const tXPTHEME* xp = XPTheme_GetDefault();
    // The theme record no longer matches the system's state. The change is posted, so it is
    // handled after the window has been created.
    if (xp && xp->options && xp->IsThemeActive && (xp->IsThemeActive() != 0) != (xp->active != 0))
      PostMessageW(hwnd, WM_THEMECHANGED, 0, 0);
    return 0;
  }
  if (!s) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      // The edit's subclass refers to this record, so it goes first. Clearing the slot before the
      // free is what SpinGone relies on.
      SpinReleaseBuddy(s);
      SetWindowLongPtrW(hwnd, 0, 0);
      LocalFree(s);
      return 0;
    // Falls through to the layout because the sizes of the drag zone depend on the theme.
    case WM_THEMECHANGED: XPTheme_Handle_WM_THEMECHANGED(nullptr, hwnd); [[fallthrough]];
    case WM_SIZE:
      GetClientRect(hwnd, &s->rect);
      SpinLayout(s);
      break;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      if (HDC dc = BeginPaint(hwnd, &ps)) {
        SpinPaint(s, dc);
        EndPaint(hwnd, &ps);
      }
      return 0;
    }
    // Nothing is erased, as SpinPaint covers the whole rectangle from its buffer.
    case WM_ERASEBKGND: return 0;
    default: {
      bool passOn;
      const LRESULT result = SpinHandle(s, msg, wp, lp, &passOn);
      if (!passOn) return result;
      break;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

QK_API BOOL SpinnerInitialize(HINSTANCE instance, LPCWSTR className) {
  qk::AddControlColourRebuild(SpinRebuildGlyphs);
  WNDCLASSW wc = {};
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = SpinnerProc;
  // Room for the pointer that SpinOf reads at offset 0.
  wc.cbWndExtra = 8;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
  wc.lpszClassName = className;
  return RegisterClassW(&wc) != 0;
}

QK_API BOOL SpinnerTerminate(HINSTANCE instance, LPCWSTR className) {
  // Needs the spinner windows gone: Windows does not unregister a class that still has windows,
  // and a later draw would build the pictures again.
  SpinDeleteGlyphs();
  qk::RemoveControlColourRebuild(SpinRebuildGlyphs);
  return UnregisterClassW(className, instance);
}

// The host allocates the instance itself and needs this size for it.
QK_API int SpinnerInst_GetSize() { return (int)sizeof(tQKSPINNER); }

QK_API BOOL SpinnerInst_Init(tQKSPINNER* spinner, DWORD style, const RECT* rect, HWND owner, UINT id,
                             QKSPINNERPROC scrollProc, LPARAM context) {
  if (!spinner) return FALSE;
  // Wipes the record without looking at it, so an instance with an attached edit has to go through
  // SpinnerInst_Deinit before it is initialised again.
  std::memset(spinner, 0, sizeof *spinner);
  // Filled in by hand so that an instance passes through the same SpinCreate as a window. A null
  // rectangle leaves it empty until SpinnerInst_Move.
  CREATESTRUCTW cs = {};
  cs.lpCreateParams = (LPVOID)context;
  cs.hMenu = (HMENU)(UINT_PTR)id;
  cs.hwndParent = owner;
  if (rect) {
    cs.x = rect->left;
    cs.y = rect->top;
    cs.cx = rect->right - rect->left;
    cs.cy = rect->bottom - rect->top;
  }
  cs.style = (LONG)style;
  SpinCreate(spinner, owner, &cs, scrollProc);
  return TRUE;
}

QK_API void SpinnerInst_Deinit(tQKSPINNER* spinner) {
  // The record holds no objects; an attached edit is let go so that it never reaches a freed record.
  if (spinner) SpinReleaseBuddy(spinner);
}

QK_API void SpinnerInst_SetId(tQKSPINNER* spinner, UINT id) {
  if (spinner) spinner->id = id;
}

// A null procedure is allowed; SpinScroll then sends nothing.
QK_API void SpinnerInst_SetScrollProc(tQKSPINNER* spinner, QKSPINNERPROC scrollProc, LPARAM context) {
  if (!spinner) return;
  spinner->scrollProc = scrollProc;
  spinner->context = context;
}

// A spinner with a window of its own keeps its handle, because its record is tied to that window.
QK_API void SpinnerInst_SetOwnerHwnd(tQKSPINNER* spinner, HWND owner) {
  if (spinner && spinner->windowless) spinner->window = owner;
}

// Lays the spinner out again but does not repaint; invalidating the old and new places is left to
// the host.
QK_API void SpinnerInst_Move(tQKSPINNER* spinner, const RECT* rect) {
  if (!spinner || !rect) return;
  spinner->rect = *rect;
  SpinLayout(spinner);
}

// Draws directly into dc, without the back buffer and without asking the parent for custom
// drawing.
QK_API void SpinnerInst_Draw(tQKSPINNER* spinner, HDC dc) {
  if (spinner && dc) SpinDraw(spinner, dc);
}

QK_API LRESULT SpinnerInst_Message(tQKSPINNER* spinner, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!spinner) return 0;
  switch (msg) {
    case WM_CREATE:
    case WM_DESTROY:
    case WM_SIZE:
    case WM_THEMECHANGED:
    case WM_PAINT: return 0;
    case WM_ERASEBKGND:
      // The host's way to paint an instance: wParam carries the DC, and the painting includes the
      // custom draw notification.
      if (wParam) SpinPaint(spinner, (HDC)wParam);
      return 0;
    case WM_SETCURSOR: {
      bool passOn;
      // Answers 1 when the pointer is over the drag zone and the cursor has been set, so the host
      // can fall back to its own cursor on 0.
      return SpinHandle(spinner, msg, wParam, lParam, &passOn) == 1 && !passOn ? 1 : 0;
    }
    case WM_GETDLGCODE: return 0;
    default: {
      bool passOn;
      const LRESULT result = SpinHandle(spinner, msg, wParam, lParam, &passOn);
      return passOn ? 0 : result;
    }
  }
}

// Meant to be called with the code a scroll procedure receives. It stores the new position
// directly and sends nothing, so it does not call the scroll procedure again.
QK_API int SpinnerInst_DefScrollProc(tQKSPINNER* spinner, int code, int, int lineStep, int pageStep) {
  if (!spinner) return 0;
  spinner->position = SpinStep(code, spinner->position, spinner->minimum, spinner->maximum, lineStep, pageStep,
                               spinner->vertical != 0);
  return spinner->position;
}

QK_API LRESULT Spinner_DefScrollProc(UINT, WPARAM wParam, HWND spinner, int lineStep, int pageStep, int position) {
  const int current = (int)SendMessageW(spinner, QKSPM_GETPOS, 0, 0);
  const int minimum = (int)SendMessageW(spinner, QKSPM_GETMIN, 0, 0);
  const int maximum = (int)SendMessageW(spinner, QKSPM_GETMAX, 0, 0);
  const int code = LOWORD(wParam);
  const bool vertical = (GetWindowLongW(spinner, GWL_STYLE) & QKSPS_VERTICAL) != 0;
  // Codes 8 and 9 load the caller's own value into the spinner, which brings the two into line as
  // an action starts and ends; other codes step from the spinner's current position.
  const int value =
      (code == 8 || code == 9) ? position : SpinStep(code, current, minimum, maximum, lineStep, pageStep, vertical);
  return SendMessageW(spinner, QKSPM_SETPOS, 1, value);
}
