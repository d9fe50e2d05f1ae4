// The trackbar: a thumb on a horizontal channel over an integer range. Input moves the thumb
// and then reports the move to the parent with WM_HSCROLL (commctrl.h).
//
// Layout: the thumb is 11 pixels wide and up to 20 high from y 2; its centre travels from
// x 2 + 5 to the client width - 2 - 6, the position mapped linearly onto that span. The channel is
// 4 pixels high across the thumb's middle, 3 pixels wider than the travel on each side. Ticks (unless
// TBS_NOTICKS) stand 3 pixels long below the thumb at the range's ends, and with TBS_AUTOTICKS at
// every tick-frequency step between. The focus rectangle frames the client area.
#include <algorithm>

#include "platform/ui/comctl/cc_internal.h"
#include "platform/ui/theme/theme_internal.h"

namespace qkui {
namespace {

// Turns mouse and keyboard input into a position within the range, and paints the control from
// that position. GeometryOf works out the layout afresh from the client size, and PixelOf and
// ValueAt convert between values and pixels on it. User input changes the position through
// SetPosition and then calls Report, while the TBM_ messages change it without a report. The
// parent's handler may destroy the control during a report, so the state must be fetched again
// with StateOf before it is used after one.
constexpr int kThumbW = 11, kThumbMaxH = 20, kTop = 2, kSide = 2, kTick = 3, kChannelOut = 3;

struct Trackbar {
  HWND self = nullptr;
  LONG minimum = 0, maximum = 100, position = 0;
  LONG line = 1, page = 20, ticFreq = 1;
  bool focused = false;
  bool dragging = false;
  // Subtracted from the mouse x while dragging, so the thumb doesn't jump to centre itself under
  // the pointer.
  int dragOffset = 0;  // press x minus the thumb's centre
};

struct TrackGeometry {
  int x0, x1;  // travel of the thumb's centre
  int thumbH;
  RECT channel;
};

// A client area of 200 by 24 gives a travel from 7 to 192, a thumb 16 high and a channel from 4 to
// 196, right edge excluded. In a very narrow window x1 is held at x0, giving a travel of zero.
TrackGeometry GeometryOf(const Trackbar* t) {
  RECT c;
  GetClientRect(t->self, &c);
  TrackGeometry g;
  g.x0 = kSide + kThumbW / 2;
  g.x1 = std::max(g.x0, int(c.right) - kSide - kThumbW / 2 - 1);
  g.thumbH = std::clamp(int(c.bottom) - 2 * kTop - kTick - 1, 6, kThumbMaxH);
  const int mid = kTop + g.thumbH / 2;
  g.channel = RECT{g.x0 - kChannelOut, mid - 2, g.x1 + kChannelOut + 1, mid + 2};
  return g;
}

// Rounds down: with 0 to 100 on a travel from 7 to 192, value 50 lands on 7 + 92 = 99. An empty or
// reversed range maps to x0, which also avoids dividing by zero.
int PixelOf(const Trackbar* t, const TrackGeometry& g, LONG value) {
  const LONGLONG span = LONGLONG(t->maximum) - t->minimum;
  if (span <= 0) return g.x0;
  return g.x0 + int((LONGLONG(value) - t->minimum) * (g.x1 - g.x0) / span);
}

// The reverse of PixelOf, with x outside the travel held to its ends. On the same travel, x 99
// gives (92 * 100 * 2 + 185) / 370 = 50.
LONG ValueAt(const Trackbar* t, const TrackGeometry& g, int x) {
  if (g.x1 <= g.x0) return t->minimum;
  const LONGLONG span = LONGLONG(t->maximum) - t->minimum;
  const LONGLONG along = std::clamp(x - g.x0, 0, g.x1 - g.x0);
  // Rounded to the nearest value.
  return LONG(t->minimum + (along * span * 2 + (g.x1 - g.x0)) / (2LL * (g.x1 - g.x0)));
}

RECT ThumbRect(const Trackbar* t, const TrackGeometry& g) {
  const int cx = PixelOf(t, g, t->position);
  return RECT{cx - kThumbW / 2, kTop, cx + kThumbW / 2 + 1, kTop + g.thumbH};
}

// Takes 64 bits so that callers can add a step near the limits of LONG without overflow. A maximum
// below the minimum yields the minimum, which also keeps std::clamp's bounds in order.
LONG Clamp(const Trackbar* t, LONGLONG v) {
  return LONG(std::clamp<LONGLONG>(v, t->minimum, std::max(t->minimum, t->maximum)));
}

void SetPosition(Trackbar* t, LONGLONG v, bool redraw) {
  const LONG now = Clamp(t, v);
  if (now == t->position) return;
  t->position = now;
  if (redraw) InvalidateRect(t->self, nullptr, TRUE);
}

// The message has room for the low 16 bits of the position, and just for the two thumb codes:
// 70000 arrives as 4464. TBM_GETPOS returns the full value.
void Report(Trackbar* t, int code) {
  const HWND self = t->self;
  const WPARAM wp = code == TB_THUMBTRACK || code == TB_THUMBPOSITION ? MAKEWPARAM(code, WORD(t->position))
                                                                     : MAKEWPARAM(code, 0);
  SendMessageW(GetParent(self), WM_HSCROLL, wp, reinterpret_cast<LPARAM>(self));
}

// A step of the user: moved, reported, and the move ended.
void Step(Trackbar* t, int code, LONGLONG target) {
  const HWND self = t->self;
  SetPosition(t, target, true);
  Report(t, code);
  // The first report may have destroyed the control, so t is fetched again through the saved
  // handle.
  if ((t = StateOf<Trackbar>(self)) != nullptr) Report(t, TB_ENDTRACK);
}

void TrackbarPaint(Trackbar* t, HDC dc) {
  const bool themed = theme::Themed(t->self);
  const bool enabled = IsWindowEnabled(t->self) != FALSE;
  const DWORD style = DWORD(GetWindowLongW(t->self, GWL_STYLE));
  const TrackGeometry g = GeometryOf(t);
  const RECT thumb = ThumbRect(t, g);
  if (!(style & TBS_NOTICKS)) {
    HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNTEXT));
    HGDIOBJ old = SelectObject(dc, pen);
    auto tickAt = [&](int x) {
      const RECT r{x, int(thumb.bottom) + 1, x + 1, int(thumb.bottom) + 1 + kTick};
      if (themed) {
        theme::DrawTrackbarPart(dc, TKP_TICS, 1, r);
      } else {
        MoveToEx(dc, x, r.top, nullptr);
        LineTo(dc, x, r.bottom);
      }
    };
    auto tick = [&](LONG value) { tickAt(PixelOf(t, g, value)); };
    tick(t->minimum);
    // The test for a positive frequency guards the division and the loop below: a step of 0 would
    // never reach the maximum.
    if ((style & TBS_AUTOTICKS) && t->ticFreq > 0) {
      // Steps closer than a pixel put a tick on every pixel of the travel: drawn per pixel, so that
      // a range of billions paints as quickly as a short one.
      if ((LONGLONG(t->maximum) - t->minimum) / t->ticFreq > g.x1 - g.x0) {
        // The two end pixels are left out, as the ticks of the minimum and maximum cover them.
        for (int x = g.x0 + 1; x < g.x1; ++x) tickAt(x);
      } else {
        // A 64-bit counter can step past a maximum near the top of LONG without wrapping.
        for (LONGLONG v = LONGLONG(t->minimum) + t->ticFreq; v < t->maximum; v += t->ticFreq) tick(LONG(v));
      }
    }
    if (t->maximum > t->minimum) tick(t->maximum);
    // The pen has to be out of the dc before it can be deleted.
    SelectObject(dc, old);
    DeleteObject(pen);
  }
  RECT channel = g.channel;
  if (themed) {
    theme::DrawTrackbarPart(dc, TKP_TRACK, TRS_NORMAL, channel);
    const int state = !enabled ? TUS_DISABLED : t->dragging ? TUS_PRESSED : t->focused ? TUS_FOCUSED : TUS_NORMAL;
    theme::DrawTrackbarPart(dc, TKP_THUMBBOTTOM, state, thumb);
  } else {
    DrawEdge(dc, &channel, EDGE_SUNKEN, BF_RECT);
    RECT r = thumb;
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    DrawEdge(dc, &r, EDGE_RAISED, BF_RECT | BF_SOFT);
    if (!enabled) {
      InflateRect(&r, -3, -3);
      FillRect(dc, &r, GetSysColorBrush(COLOR_BTNSHADOW));
    }
  }
  if (t->focused) {
    RECT f;
    GetClientRect(t->self, &f);
    // DrawFocusRect inverts pixels, so drawing it twice without an erase between would remove it.
    DrawFocusRect(dc, &f);
  }
}

}  // namespace

LRESULT CALLBACK TrackbarProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Trackbar* t = StateOf<Trackbar>(h);
  if (!t) {
    if (msg != WM_NCCREATE) return DefWindowProcW(h, msg, wp, lp);
    t = new Trackbar;
    t->self = h;
    SetWindowLongPtrW(h, 0, reinterpret_cast<LONG_PTR>(t));
    return DefWindowProcW(h, msg, wp, lp);
  }
  switch (msg) {
    case WM_NCDESTROY:
      SetWindowLongPtrW(h, 0, 0);
      delete t;
      return DefWindowProcW(h, msg, wp, lp);
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // A caller may pass its own dc in wParam; BeginPaint and EndPaint are then both skipped.
      HDC dc = wp ? reinterpret_cast<HDC>(wp) : BeginPaint(h, &ps);
      TrackbarPaint(t, dc);
      if (!wp) EndPaint(h, &ps);
      return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      t->focused = msg == WM_SETFOCUS;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    // Makes a dialog pass the arrow keys on to the trackbar instead of moving the focus with them.
    case WM_GETDLGCODE: return DLGC_WANTARROWS;
    case WM_ENABLE:
    case WM_SIZE:
    case WM_THEMECHANGED: InvalidateRect(h, nullptr, TRUE); return 0;
    case WM_KEYDOWN:
      switch (wp) {
        case VK_LEFT:
        case VK_UP: Step(t, TB_LINEUP, LONGLONG(t->position) - t->line); return 0;
        case VK_RIGHT:
        case VK_DOWN: Step(t, TB_LINEDOWN, LONGLONG(t->position) + t->line); return 0;
        case VK_PRIOR: Step(t, TB_PAGEUP, LONGLONG(t->position) - t->page); return 0;
        case VK_NEXT: Step(t, TB_PAGEDOWN, LONGLONG(t->position) + t->page); return 0;
        case VK_HOME: Step(t, TB_TOP, t->minimum); return 0;
        case VK_END: Step(t, TB_BOTTOM, t->maximum); return 0;
        default: return DefWindowProcW(h, msg, wp, lp);
      }
    case WM_LBUTTONDOWN: {
      SetFocus(h);
      // SetFocus sends messages to both windows involved, and their handlers may destroy this one.
      if ((t = StateOf<Trackbar>(h)) == nullptr) return 0;
      const TrackGeometry g = GeometryOf(t);
      const POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      const RECT thumb = ThumbRect(t, g);
      if (PtInRect(&thumb, p)) {
        t->dragging = true;
        // With the centre at 99, a press at 102 stores 3; moving to 112 then evaluates x 109,
        // value 55 on a range of 0 to 100.
        t->dragOffset = p.x - PixelOf(t, g, t->position);
        SetCapture(h);
        InvalidateRect(h, nullptr, TRUE);
      } else if (p.x < thumb.left) {
        Step(t, TB_PAGEUP, LONGLONG(t->position) - t->page);
      } else if (p.x >= thumb.right) {
        Step(t, TB_PAGEDOWN, LONGLONG(t->position) + t->page);
      }
      return 0;
    }
    case WM_MOUSEMOVE:
      if (t->dragging) {
        const LONG v = ValueAt(t, GeometryOf(t), GET_X_LPARAM(lp) - t->dragOffset);
        // Mouse moves that stay on the same value send no report.
        if (v != t->position) {
          SetPosition(t, v, true);
          Report(t, TB_THUMBTRACK);
        }
      }
      return 0;
    case WM_LBUTTONUP:
    case WM_CAPTURECHANGED:
      if (t->dragging) {
        // Cleared before ReleaseCapture, which sends WM_CAPTURECHANGED straight back to this
        // procedure; otherwise the end of the drag would be reported twice. Losing the capture to
        // another window ends the drag too and keeps the position reached.
        t->dragging = false;
        if (msg == WM_LBUTTONUP) ReleaseCapture();
        if ((t = StateOf<Trackbar>(h)) == nullptr) return 0;
        InvalidateRect(h, nullptr, TRUE);
        Report(t, TB_THUMBPOSITION);
        if ((t = StateOf<Trackbar>(h)) != nullptr) Report(t, TB_ENDTRACK);
      }
      return 0;

    case TBM_GETPOS: return t->position;
    case TBM_GETRANGEMIN: return t->minimum;
    case TBM_GETRANGEMAX: return t->maximum;
    case TBM_SETPOS: SetPosition(t, LONG(lp), wp != 0); return 0;
    case TBM_SETRANGE:
    case TBM_SETRANGEMIN:
    case TBM_SETRANGEMAX:
      if (msg == TBM_SETRANGE) {
        // Both ends are signed 16-bit values here; a wider range needs TBM_SETRANGEMIN and
        // TBM_SETRANGEMAX.
        t->minimum = short(LOWORD(lp));
        t->maximum = short(HIWORD(lp));
      } else if (msg == TBM_SETRANGEMIN) {
        t->minimum = LONG(lp);
      } else {
        t->maximum = LONG(lp);
      }
      // Keeps the position inside the new range, even when wp asks for no redraw. The parent gets
      // no report of the change.
      t->position = Clamp(t, t->position);
      if (wp) InvalidateRect(h, nullptr, TRUE);
      return 0;
    case TBM_SETTICFREQ:
      t->ticFreq = LONG(wp);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case TBM_SETPAGESIZE: {
      const LONG old = t->page;
      t->page = LONG(lp);
      return old;
    }
    case TBM_GETPAGESIZE: return t->page;
    case TBM_SETLINESIZE: {
      const LONG old = t->line;
      t->line = LONG(lp);
      return old;
    }
    case TBM_GETLINESIZE: return t->line;
    default: return DefWindowProcW(h, msg, wp, lp);
  }
}

}  // namespace qkui
