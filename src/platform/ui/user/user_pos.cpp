// Placement: SetWindowPos and its relatives, showing and hiding, enabling, rectangles and point
// mapping, placement records, window shapes and finding windows by point.
#include <algorithm>
#include <cstring>

#include "platform/core/winsys.h"
#include "platform/ui/user/user_wnd.h"

namespace qkui {
namespace {

// Internal flags of WM_WINDOWPOSCHANGED: the client area kept its size / its place.
constexpr UINT kPosNoClientSize = 0x0800;
// ApplyWindowPos sets this pair after it has the new client rectangle, so a receiver of
// WM_WINDOWPOSCHANGED can tell a pure move from a resize without comparing rectangles itself.
constexpr UINT kPosNoClientMove = 0x1000;

int PosWidth(const RECT& r) { return r.right - r.left; }
int PosHeight(const RECT& r) { return r.bottom - r.top; }

// Climbs the parent links from h until it meets root, so a window counts as part of its own
// subtree. A handle that WndOf cannot resolve gives false. The links are read without locking
// here, so the caller holds UiGuard.
bool InSubtree(HWND h, const Wnd* root) {
  WndPtr w = WndOf(h);
  for (Wnd* c = w.get(); c; c = c->parent)
    if (c == root) return true;
  return false;
}

// Moves a window in the z-order of its siblings (after: HWND_TOP, HWND_BOTTOM, HWND_TOPMOST,
// HWND_NOTOPMOST or a sibling). False when nothing changed.
bool Restack(Wnd* w, HWND after) {
  // Without a parent there is no sibling list to reorder.
  if (!w->parent) return false;
  auto& v = w->parent->children;
  auto self = std::find_if(v.begin(), v.end(), [&](const WndPtr& s) { return s.get() == w; });
  if (self == v.end()) return false;
  // A second reference is taken before the erase, because the list may hold the last one and w is
  // a raw pointer. The same reference goes back in at the new place.
  WndPtr keep = *self;
  // The old index is compared with an index taken after the erase, and the two agree when nothing
  // moves. In [A, B, C], putting B after A gives old 1 and, in [A, C], new 1, so the answer is
  // false; putting A at the bottom gives 0 and 2.
  const size_t oldIndex = size_t(self - v.begin());
  const bool top = IsRoot(w->parent);
  // The style bit changes before the position is worked out, because the band helpers below read
  // it to decide which band the window belongs to.
  if (top && after == HWND_TOPMOST) w->exStyle |= WS_EX_TOPMOST;
  if (top && after == HWND_NOTOPMOST) w->exStyle &= ~WS_EX_TOPMOST;
  v.erase(self);
  // The list runs from top to bottom with topmost windows first. With siblings [T1, T2, N1], where
  // T is topmost, a topmost window starts at index 0 and a normal one at index 2. Children of
  // other windows have a single band.
  auto bandStart = [&]() {
    if (!top || (w->exStyle & WS_EX_TOPMOST)) return v.begin();
    return std::find_if(v.begin(), v.end(), [](const WndPtr& s) { return !(s->exStyle & WS_EX_TOPMOST); });
  };
  // The exclusive end of the same band: the first non-topmost sibling for a topmost window, the
  // end of the list otherwise.
  auto bandEnd = [&]() {
    if (!top || !(w->exStyle & WS_EX_TOPMOST)) return v.end();
    return std::find_if(v.begin(), v.end(), [](const WndPtr& s) { return !(s->exStyle & WS_EX_TOPMOST); });
  };
  std::vector<WndPtr>::iterator at;
  if (after == HWND_TOP || after == HWND_TOPMOST || after == HWND_NOTOPMOST) {
    // HWND_TOPMOST and HWND_NOTOPMOST need no case of their own, since the changed style bit has
    // already selected the band whose top is used.
    at = bandStart();
  } else if (after == HWND_BOTTOM) {
    at = bandEnd();
  } else {
    auto s = std::find_if(v.begin(), v.end(), [&](const WndPtr& x) { return x->hwnd == after; });
    // The window goes directly below the named sibling. A handle that is not among the siblings
    // falls back to the top of the band.
    at = s == v.end() ? bandStart() : s + 1;
    // A sibling from the other band must not pull the window across the border. With [T1, N1, N2],
    // a topmost window asked to go after N2 gets index 3, which is clamped to 1, just below T1.
    if (top) at = std::clamp(at, bandStart(), bandEnd());
  }
  // Taken before the insert, which invalidates the iterator.
  const size_t newIndex = size_t(at - v.begin());
  v.insert(at, keep);
  return newIndex != oldIndex;
}

// The window to activate when the active one goes: the next visible, enabled top-level window of
// the thread, owners first.
WndPtr NextToActivate(Wnd* leaving) {
  // The owner needs to be visible and enabled, but unlike the windows in the loop below it may be
  // minimized or carry WS_EX_NOACTIVATE. The caller holds UiGuard.
  if (WndPtr o = WndOf(leaving->owner))
    if (VisibleWnd(o.get()) && !(o->style & WS_DISABLED)) return o;
  for (auto& t : Desktop()->children)
    if (t.get() != leaving && t->tid == leaving->tid && VisibleWnd(t.get()) && !(t->style & WS_DISABLED) &&
        !(t->style & WS_MINIMIZE) && !(t->exStyle & WS_EX_NOACTIVATE))
      return t;
  return nullptr;
}

}  // namespace

// The definition further down uses a qualified name outside the namespace, which the language
// allows only after a declaration inside it.
bool ApplyWindowPos(const WndPtr& w, WINDOWPOS wp);

}  // namespace qkui

using namespace qkui;

// Normalizes the request under the lock, offers it to the window through WM_WINDOWPOSCHANGING with
// the lock released, and passes the possibly edited copy to ApplyWindowPos, which does the work.
QKPLAT_API BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
  CheckUnlocked("SetWindowPos");
  WndPtr w;
  WINDOWPOS wp = {hWnd, hWndInsertAfter, X, Y, std::max(cx, 0), std::max(cy, 0), uFlags & 0x77FF};
  {
    UiGuard g;
    w = GetWnd(hWnd);
    if (!w) return FALSE;
    if (IsRoot(w.get())) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // Showing a visible window or hiding a hidden one is dropped, judged by the window's own style
    // bit, so the window is not told of a change that does not happen.
    if ((wp.flags & SWP_SHOWWINDOW) && (w->style & WS_VISIBLE)) wp.flags &= ~SWP_SHOWWINDOW;
    if ((wp.flags & SWP_HIDEWINDOW) && !(w->style & WS_VISIBLE)) wp.flags &= ~SWP_HIDEWINDOW;
    // The unused fields are filled with the current values, since ApplyWindowPos reads them
    // without testing SWP_NOMOVE or SWP_NOSIZE. BringWindowToTop passes four zeros and would
    // otherwise shrink the window to nothing at (0, 0).
    if (wp.flags & SWP_NOMOVE) {
      wp.x = w->wr.left;
      wp.y = w->wr.top;
    }
    if (wp.flags & SWP_NOSIZE) {
      wp.cx = PosWidth(w->wr);
      wp.cy = PosHeight(w->wr);
    }
    // Restack takes the window out before it looks for the sibling, so a window placed after
    // itself would not be found and would jump to the top of its band.
    if (!(wp.flags & SWP_NOZORDER) && hWndInsertAfter == hWnd) wp.flags |= SWP_NOZORDER;
  }
  if (!(wp.flags & SWP_NOSENDCHANGING)) {
    // The handler may rewrite wp or destroy the window. The WndPtr keeps the object valid, and the
    // dead flag tells whether to go on.
    SendToWnd(w, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&wp));
    if (w->dead) return FALSE;
  }
  return ApplyWindowPos(w, wp) ? TRUE : FALSE;
}

// Works in stages: ask for the client rectangle without the lock, commit geometry, order and style
// under it, then move focus and activation and report the result without it. False means that the
// window died on the way.
bool qkui::ApplyWindowPos(const WndPtr& w, WINDOWPOS wp) {
  // Clamped again, because a WM_WINDOWPOSCHANGING handler can have written negative sizes.
  wp.cx = std::max(wp.cx, 0);
  wp.cy = std::max(wp.cy, 0);
  RECT oldWr, oldCr;
  // The far edges are summed in 64 bits and capped. With x = 2147483600 and a width of 100 the sum
  // 2147483700 becomes 2147483647 instead of wrapping to a negative edge.
  RECT newWr = {wp.x, wp.y, LONG(std::min<int64_t>(int64_t(wp.x) + wp.cx, INT32_MAX)),
                LONG(std::min<int64_t>(int64_t(wp.y) + wp.cy, INT32_MAX))};
  {
    UiGuard g;
    oldWr = w->wr;
    oldCr = w->cr;
  }
  RECT newCr;
  const bool sized = PosWidth(newWr) != PosWidth(oldWr) || PosHeight(newWr) != PosHeight(oldWr);
  // The window is asked for its client area when the size or the frame may have changed. A pure
  // move takes the other branch and sends no WM_NCCALCSIZE.
  if (sized || (wp.flags & SWP_FRAMECHANGED)) {
    NCCALCSIZE_PARAMS p = {};
    // The first rectangle goes in as the new window rectangle and comes back as the new client
    // rectangle; the other two tell the handler the old layout.
    p.rgrc[0] = newWr;
    p.rgrc[1] = oldWr;
    p.rgrc[2] = oldCr;
    p.lppos = &wp;
    SendToWnd(w, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&p));
    if (w->dead) return false;
    newCr = p.rgrc[0];
    // An inverted answer collapses to an empty client area, so the width and height used below are
    // not negative.
    newCr.right = std::max(newCr.left, newCr.right);
    newCr.bottom = std::max(newCr.top, newCr.bottom);
  } else {
    // The client area travels with the window: a move from (10, 10) to (30, 5) gives dx = 20 and
    // dy = -5, added to its four edges.
    const int dx = newWr.left - oldWr.left, dy = newWr.top - oldWr.top;
    newCr = RECT{oldCr.left + dx, oldCr.top + dy, oldCr.right + dx, oldCr.bottom + dy};
  }
  bool hidden = false, shown = false, activate = false;
  {
    UiGuard g;
    // The lock was free since the message, so the window may have died in between.
    if (w->dead) return false;
    // Taken before the style bits change, to be compared with the state afterwards.
    const bool wasVisible = VisibleWnd(w.get());
    const bool child = IsChildWnd(w.get());
    Wnd* parent = w->parent;
    bool restacked = false;
    if (!(wp.flags & SWP_NOZORDER)) restacked = Restack(w.get(), wp.hwndInsertAfter);
    w->wr = newWr;
    w->cr = newCr;
    // The restore rectangle follows the window only in its normal state. ShowWindow relies on this
    // by setting the minimize or maximize bit before it moves the window.
    if (!(w->style & (WS_MINIMIZE | WS_MAXIMIZE))) w->normal = newWr;
    if (wp.flags & SWP_SHOWWINDOW) w->style |= WS_VISIBLE;
    if (wp.flags & SWP_HIDEWINDOW) w->style &= ~WS_VISIBLE;
    // Windows under the message root stay hidden even when SWP_SHOWWINDOW was asked for.
    if (parent == MessageRoot()) w->style &= ~WS_VISIBLE;
    const bool nowVisible = VisibleWnd(w.get());
    // Both come from VisibleWnd before and after, so a flag that leaves its answer unchanged moves
    // no focus and forces no full repaint.
    hidden = wasVisible && !nowVisible;
    shown = !wasVisible && nowVisible;
    const bool redraw = !(wp.flags & SWP_NOREDRAW);
    if (PosWidth(newCr) == PosWidth(oldCr) && PosHeight(newCr) == PosHeight(oldCr)) wp.flags |= kPosNoClientSize;
    if (newCr.left == oldCr.left && newCr.top == oldCr.top) wp.flags |= kPosNoClientMove;
    // A window that has just appeared is repainted in full even with SWP_NOREDRAW, because this
    // test comes before the one for redraw.
    if (shown) {
      RedrawLocked(w.get(), nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
    } else if (nowVisible && redraw) {
      const bool moved = newWr.left != oldWr.left || newWr.top != oldWr.top;
      const UINT cs = w->cls->style;
      // These cases repaint everything. A top-level window that merely moves is not among them, so
      // its contents are not invalidated here.
      if ((wp.flags & SWP_FRAMECHANGED) || (child && (moved || restacked)) ||
          ((cs & CS_HREDRAW) && PosWidth(newCr) != PosWidth(oldCr)) || ((cs & CS_VREDRAW) && PosHeight(newCr) != PosHeight(oldCr))) {
        RedrawLocked(w.get(), nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
      } else if (sized) {
        // What the larger client adds, and the frame.
        Rgn add(RECT{0, 0, PosWidth(newCr), PosHeight(newCr)});
        // Growing a client from 200 x 100 to 250 x 100 leaves the strip from x = 200 to 250 to be
        // painted. Shrinking leaves an empty region.
        add.Subtract(Rgn(RECT{0, 0, PosWidth(oldCr), PosHeight(oldCr)}));
        RedrawLocked(w.get(), &add, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
        // The frame is marked directly, since the partial redraw above does not ask for RDW_FRAME.
        w->frame = true;
      }
    }
    // A child uncovers part of its parent.
    if (child && redraw && (hidden || (wasVisible && (sized || newWr.left != oldWr.left || newWr.top != oldWr.top)))) {
      // A child's rectangle is in its parent's client coordinates, so it can serve as the parent's
      // update region. A child 100 wide that moves right by 30 exposes its leftmost 30 columns; a
      // hidden one exposes its whole old area.
      Rgn old(oldWr);
      if (!hidden) old.Subtract(Rgn(newWr));
      RedrawLocked(parent, &old, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
    }
    if (!child && restacked) LiftOwned(w.get());
    NoteScreenChange();
    // Decided here under the lock, carried out after its release. A window that was already
    // visible is activated too unless the caller passes SWP_NOACTIVATE.
    activate = !child && !(wp.flags & (SWP_NOACTIVATE | SWP_HIDEWINDOW)) && nowVisible &&
               !(w->exStyle & WS_EX_NOACTIVATE) && w->parent == Desktop();
    RefreshPaintBit(w->tid);
  }
  if (hidden) {
    // The focus and the activation leave a hidden window.
    HWND focus = GetFocus();
    bool focusInside, wasActive;
    WndPtr next;
    {
      UiGuard g;
      // The parent chain is read under the lock, while the focus and activation calls that follow
      // run without it because they can send messages.
      focusInside = focus && InSubtree(focus, w.get());
      wasActive = GetActiveWindow() == w->hwnd;
      if (wasActive) next = NextToActivate(w.get());
    }
    // A hidden child hands the focus to its parent; a hidden top-level window leaves it with no
    // window.
    if (focusInside) SetFocus(IsChildWnd(w.get()) ? w->parent->hwnd : nullptr);
    if (wasActive) {
      if (next)
        Activate(next, WA_ACTIVE);
      else
        Activate(nullptr, WA_INACTIVE);
    }
    UiGuard g;
    ForgetWindow(w.get());
  }
  // The focus and activation changes above can run handlers that destroy the window, hence the
  // checks here and on the next line.
  if (activate && !w->dead) Activate(w, WA_ACTIVE);
  if (w->dead) return false;
  // Sent last, when rectangles, styles and activation are already in their new state, so a handler
  // that queries the window sees the result.
  SendToWnd(w, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&wp));
  return !w->dead;
}

// The null insert-after handle has no effect because of SWP_NOZORDER. Activation stays where it
// is.
QKPLAT_API BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint) {
  return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE | (bRepaint ? 0 : SWP_NOREDRAW));
}

// Position and size are ignored through the flags. SWP_NOACTIVATE is absent, so a visible
// top-level window is activated as well.
QKPLAT_API BOOL BringWindowToTop(HWND hWnd) { return SetWindowPos(hWnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE); }

// Translates the command into a target state, flags and perhaps a rectangle, sets the style bits
// and leaves the placement to SetWindowPos. The result is the earlier visibility, not success.
QKPLAT_API BOOL ShowWindow(HWND hWnd, int nCmdShow) {
  CheckUnlocked("ShowWindow");
  WndPtr w;
  bool wasVisible, minimized, maximized;
  RECT normal;
  {
    UiGuard g;
    w = GetWnd(hWnd);
    if (!w) return FALSE;
    if (IsRoot(w.get())) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    wasVisible = (w->style & WS_VISIBLE) != 0;
    minimized = (w->style & WS_MINIMIZE) != 0;
    maximized = (w->style & WS_MAXIMIZE) != 0;
    normal = w->normal;
  }
  // The z-order is kept for every command, so the HWND_TOP passed to SetWindowPos below does not
  // restack the window.
  UINT flags = SWP_NOZORDER;
  bool show = true;
  enum { Keep, Restore, Minimize, Maximize } state = Keep;
  switch (nCmdShow) {
    case SW_HIDE:
      // Hiding a hidden window ends here, before a message is sent.
      if (!wasVisible) return FALSE;
      show = false;
      flags |= SWP_NOACTIVATE;
      break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
    case SW_SHOWDEFAULT:
      state = (minimized || maximized) ? Restore : Keep;
      break;
    case SW_SHOW: break;
    case SW_SHOWNA:
    case SW_SHOWNOACTIVATE: flags |= SWP_NOACTIVATE; break;
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE:
    case SW_FORCEMINIMIZE:
      state = minimized ? Keep : Minimize;
      flags |= SWP_NOACTIVATE;
      break;
    case SW_SHOWMINIMIZED: state = minimized ? Keep : Minimize; break;
    case SW_SHOWMAXIMIZED: state = maximized ? Keep : Maximize; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
  RECT target = {0, 0, 0, 0};
  bool move = false;
  if (state == Minimize) {
    // A minimized window is parked far outside the screen. With the metrics 160 x 28 it covers
    // (-32000, -32000) to (-31840, -31972).
    target = RECT{-32000, -32000, -32000 + Metric(SM_CXMINIMIZED), -32000 + Metric(SM_CYMINIMIZED)};
    move = true;
  } else if (state == Maximize) {
    // For a minimized window this looks at the normal rectangle, so it maximizes on the monitor it
    // came from and not on the one nearest to the parking place.
    HMONITOR mon = MonitorFromWindow(hWnd, MONITOR_DEFAULTTONEAREST);
    MONITORINFO mi = {};
    mi.cbSize = sizeof(mi);
    GetMonitorInfoW(mon, &mi);
    RECT border = {0, 0, 0, 0};
    {
      UiGuard g;
      // The border lies outside the work area (the caption stays inside).
      const LONG b = FrameInsets(w->style, w->exStyle & ~WS_EX_CLIENTEDGE, false).left;
      border = RECT{b, b, b, b};
    }
    MINMAXINFO mmi = {};
    // The frame hangs over the edges of the work area. With a border of 4 and a work area of 1920
    // x 1040 at (0, 0), the window gets 1928 x 1048 at (-4, -4).
    mmi.ptMaxSize = POINT{PosWidth(mi.rcWork) + border.left + border.right, PosHeight(mi.rcWork) + border.top + border.bottom};
    mmi.ptMaxPosition = POINT{mi.rcWork.left - border.left, mi.rcWork.top - border.top};
    mmi.ptMinTrackSize = POINT{Metric(SM_CXMINTRACK), Metric(SM_CYMINTRACK)};
    mmi.ptMaxTrackSize = POINT{Metric(SM_CXMAXTRACK), Metric(SM_CYMAXTRACK)};
    // The handler may change the maximized size and position, which are read back below. The track
    // sizes are for its information and are not applied here.
    SendToWnd(w, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
    if (w->dead) return wasVisible;
    target = RECT{mmi.ptMaxPosition.x, mmi.ptMaxPosition.y, mmi.ptMaxPosition.x + mmi.ptMaxSize.x,
                  mmi.ptMaxPosition.y + mmi.ptMaxSize.y};
    move = true;
  } else if (state == Restore) {
    target = normal;
    move = true;
  }
  // WM_SHOWWINDOW goes out before the style changes, and only when the visibility is about to
  // change.
  if (show != wasVisible) {
    SendToWnd(w, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    if (w->dead) return wasVisible;
  }
  {
    UiGuard g;
    if (w->dead) return wasVisible;
    if (state == Minimize) {
      // The current rectangle is saved only from the normal state. Minimizing a maximized window
      // would otherwise replace the restore rectangle with the maximized one.
      if (!(w->style & (WS_MINIMIZE | WS_MAXIMIZE))) w->normal = w->wr;
      w->style = (w->style | WS_MINIMIZE) & ~WS_MAXIMIZE;
      w->minPos = POINT{target.left, target.top};
    } else if (state == Maximize) {
      if (!(w->style & (WS_MINIMIZE | WS_MAXIMIZE))) w->normal = w->wr;
      w->style = (w->style | WS_MAXIMIZE) & ~WS_MINIMIZE;
      w->maxPos = POINT{target.left, target.top};
    } else if (state == Restore) {
      // With both bits cleared before the move, ApplyWindowPos records the restored rectangle as
      // the normal one.
      w->style &= ~(WS_MINIMIZE | WS_MAXIMIZE);
    }
  }
  flags |= show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW;
  // Without a move the target is all zeros and must be ignored.
  if (!move) flags |= SWP_NOMOVE | SWP_NOSIZE;
  // The new state can alter the frame even at an equal size, so WM_NCCALCSIZE is forced.
  if (move) flags |= SWP_FRAMECHANGED;
  SetWindowPos(hWnd, HWND_TOP, target.left, target.top, PosWidth(target), PosHeight(target), flags);
  if (state == Minimize && (nCmdShow == SW_MINIMIZE || nCmdShow == SW_SHOWMINNOACTIVE)) {
    // The activation goes elsewhere.
    WndPtr next;
    bool active;
    {
      UiGuard g;
      active = GetActiveWindow() == hWnd;
      // NextToActivate may find nothing; the null pointer then goes to Activate with WA_INACTIVE.
      if (active && !w->dead) next = NextToActivate(w.get());
    }
    if (active) Activate(next, next ? WA_ACTIVE : WA_INACTIVE);
  }
  return wasVisible;
}

QKPLAT_API BOOL IsWindowVisible(HWND hWnd) {
  UiGuard g;
  WndPtr w = WndOf(hWnd);
  return w && VisibleWnd(w.get());
}

// Looks at the window's own bit; a disabled parent does not count.
QKPLAT_API BOOL IsWindowEnabled(HWND hWnd) {
  UiGuard g;
  WndPtr w = WndOf(hWnd);
  return w && !(w->style & WS_DISABLED);
}

QKPLAT_API BOOL IsIconic(HWND hWnd) {
  UiGuard g;
  WndPtr w = WndOf(hWnd);
  return w && (w->style & WS_MINIMIZE);
}

QKPLAT_API BOOL IsZoomed(HWND hWnd) {
  UiGuard g;
  WndPtr w = WndOf(hWnd);
  return w && (w->style & WS_MAXIMIZE);
}

// Returns whether the window was disabled before, not success. A call that changes nothing sends
// no message.
QKPLAT_API BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
  CheckUnlocked("EnableWindow");
  WndPtr w;
  bool wasDisabled;
  {
    UiGuard g;
    w = GetWnd(hWnd);
    if (!w) return FALSE;
    wasDisabled = (w->style & WS_DISABLED) != 0;
  }
  if (bEnable && wasDisabled) {
    {
      UiGuard g;
      w->style &= ~WS_DISABLED;
      RedrawLocked(w.get(), nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_NOCHILDREN);
    }
    SendToWnd(w, WM_ENABLE, TRUE, 0);
  } else if (!bEnable && !wasDisabled) {
    // Sent while the window is still enabled, so that it can leave a modal state first. The
    // handler may destroy it.
    SendToWnd(w, WM_CANCELMODE, 0, 0);
    if (w->dead) return wasDisabled;
    {
      UiGuard g;
      w->style |= WS_DISABLED;
      RedrawLocked(w.get(), nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_NOCHILDREN);
    }
    HWND focus = GetFocus();
    bool inside;
    {
      UiGuard g;
      inside = focus && InSubtree(focus, w.get());
    }
    // A disabled window must not keep the focus, whether it holds it itself or through a
    // descendant.
    if (inside) SetFocus(nullptr);
    SendToWnd(w, WM_ENABLE, FALSE, 0);
  }
  return wasDisabled;
}

// ---- deferred placement ------------------------------------------------------------------------------------
namespace {

// Collects requests by handle and holds no window references, so each window is looked up again
// when the batch is carried out.
struct DeferObj : Object {
  DeferObj() : Object(Kind::DeferPos) {}
  std::vector<WINDOWPOS> list;
};

}  // namespace

QKPLAT_API HDWP BeginDeferWindowPos(int nNumWindows) {
  if (nNumWindows < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto d = std::make_shared<DeferObj>();
  // The count is a hint: the reservation is capped at 1024, and a longer batch still grows.
  d->list.reserve(size_t(std::min(nNumWindows, 1024)));
  UiGuard g;
  HDWP h = static_cast<HDWP>(AddHandle(d));
  if (!h) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

QKPLAT_API HDWP DeferWindowPos(HDWP hWinPosInfo, HWND hWnd, HWND hWndInsertAfter, int x, int y, int cx, int cy,
                               UINT uFlags) {
  UiGuard g;
  auto d = Lookup<DeferObj>(hWinPosInfo, Kind::DeferPos);
  if (!d) {
    SetLastError(ERROR_INVALID_DWP_HANDLE);
    return nullptr;
  }
  if (!GetWnd(hWnd)) {
    RemoveHandle(hWinPosInfo);  // the whole deferral is abandoned, as documented
    return nullptr;
  }
  for (auto& e : d->list)
    if (e.hwnd == hWnd) {  // a second entry for a window replaces the first
      e = WINDOWPOS{hWnd, hWndInsertAfter, x, y, cx, cy, uFlags};
      return hWinPosInfo;
    }
  d->list.push_back(WINDOWPOS{hWnd, hWndInsertAfter, x, y, cx, cy, uFlags});
  return hWinPosInfo;
}

QKPLAT_API BOOL EndDeferWindowPos(HDWP hWinPosInfo) {
  std::vector<WINDOWPOS> list;
  {
    UiGuard g;
    auto d = Lookup<DeferObj>(hWinPosInfo, Kind::DeferPos);
    if (!d) {
      SetLastError(ERROR_INVALID_DWP_HANDLE);
      return FALSE;
    }
    // The list is copied and the handle removed under the lock. The placing then runs unlocked, as
    // SetWindowPos requires, and a second call with the same handle fails.
    list = d->list;
    RemoveHandle(hWinPosInfo);
  }
  BOOL ok = TRUE;
  // Entries are applied one by one in order. A failure does not stop the rest but turns the result
  // into FALSE.
  for (auto& e : list)
    if (!SetWindowPos(e.hwnd, e.hwndInsertAfter, e.x, e.y, e.cx, e.cy, e.flags)) ok = FALSE;
  return ok;
}

// ---- rectangles and points ---------------------------------------------------------------------------------
QKPLAT_API BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
  UiGuard g;
  WndPtr w = GetWnd(hWnd);
  if (!w || !lpRect) return FALSE;
  *lpRect = ScreenWindowRect(w.get());
  return TRUE;
}

QKPLAT_API BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
  UiGuard g;
  WndPtr w = GetWnd(hWnd);
  if (!w || !lpRect) return FALSE;
  *lpRect = RECT{0, 0, PosWidth(w->cr), PosHeight(w->cr)};
  return TRUE;
}

QKPLAT_API BOOL ClientToScreen(HWND hWnd, LPPOINT lpPoint) {
  UiGuard g;
  WndPtr w = GetWnd(hWnd);
  if (!w || !lpPoint) return FALSE;
  // A root window has its client origin at (0, 0), so its client coordinates are screen
  // coordinates.
  POINT o = IsRoot(w.get()) ? POINT{0, 0} : ClientOrigin(w.get());
  lpPoint->x += o.x;
  lpPoint->y += o.y;
  return TRUE;
}

QKPLAT_API BOOL ScreenToClient(HWND hWnd, LPPOINT lpPoint) {
  UiGuard g;
  WndPtr w = GetWnd(hWnd);
  if (!w || !lpPoint) return FALSE;
  POINT o = IsRoot(w.get()) ? POINT{0, 0} : ClientOrigin(w.get());
  lpPoint->x -= o.x;
  lpPoint->y -= o.y;
  return TRUE;
}

// A null handle stands for the screen. From an origin of (100, 50) to one of (30, 20) the offset
// is (70, 30): the point (5, 5) becomes (75, 35), and the result packs 70 in the low word and 30
// in the high one.
QKPLAT_API int MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints) {
  UiGuard g;
  POINT from = {0, 0}, to = {0, 0};
  if (hWndFrom) {
    WndPtr w = GetWnd(hWndFrom);
    if (!w) return 0;
    if (!IsRoot(w.get())) from = ClientOrigin(w.get());
  }
  if (hWndTo) {
    WndPtr w = GetWnd(hWndTo);
    if (!w) return 0;
    if (!IsRoot(w.get())) to = ClientOrigin(w.get());
  }
  const LONG dx = from.x - to.x, dy = from.y - to.y;
  if (cPoints && !lpPoints) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (UINT i = 0; i < cPoints; ++i) {
    lpPoints[i].x += dx;
    lpPoints[i].y += dy;
  }
  // Zero is also a valid result when both origins coincide.
  return MAKELONG(WORD(dx), WORD(dy));
}

QKPLAT_API BOOL AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL bMenu, DWORD dwExStyle) {
  if (!lpRect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The insets are distances, so they are subtracted at the left and top and added at the right
  // and bottom: a left inset of 4 turns a left edge of 0 into -4.
  const RECT in = FrameInsets(dwStyle, dwExStyle, bMenu != 0);
  lpRect->left -= in.left;
  lpRect->top -= in.top;
  lpRect->right += in.right;
  lpRect->bottom += in.bottom;
  return TRUE;
}

QKPLAT_API BOOL AdjustWindowRect(LPRECT lpRect, DWORD dwStyle, BOOL bMenu) {
  return AdjustWindowRectEx(lpRect, dwStyle, bMenu, 0);
}

// ---- placement records ------------------------------------------------------------------------------------
namespace {

// Top-level windows keep their placement in work-area coordinates.
POINT WorkspaceShift(const Wnd* w) {
  // Children and tool windows are not shifted. For the others, with a work area starting at (0,
  // 40), a window at y = 100 is recorded at 60; GetWindowPlacement subtracts the shift and
  // SetWindowPlacement adds it.
  if (IsChildWnd(w) || (w->exStyle & WS_EX_TOOLWINDOW)) return POINT{0, 0};
  RECT work = PrimaryWorkArea();
  return POINT{work.left, work.top};
}

}  // namespace

QKPLAT_API BOOL GetWindowPlacement(HWND hWnd, WINDOWPLACEMENT* lpwndpl) {
  UiGuard g;
  WndPtr w = GetWnd(hWnd);
  if (!w) return FALSE;
  if (!lpwndpl) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const POINT s = WorkspaceShift(w.get());
  lpwndpl->length = sizeof(WINDOWPLACEMENT);
  lpwndpl->flags = w->placementFlags;
  lpwndpl->showCmd = (w->style & WS_MINIMIZE) ? SW_SHOWMINIMIZED : (w->style & WS_MAXIMIZE) ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
  lpwndpl->ptMinPosition = w->minPos;
  lpwndpl->ptMaxPosition = w->maxPos;
  // In the normal state the live rectangle is reported, otherwise the one saved for restoring.
  const RECT n = (w->style & (WS_MINIMIZE | WS_MAXIMIZE)) ? w->normal : w->wr;
  lpwndpl->rcNormalPosition = RECT{n.left - s.x, n.top - s.y, n.right - s.x, n.bottom - s.y};
  return TRUE;
}

QKPLAT_API BOOL SetWindowPlacement(HWND hWnd, const WINDOWPLACEMENT* lpwndpl) {
  CheckUnlocked("SetWindowPlacement");
  if (!lpwndpl) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WINDOWPLACEMENT p = *lpwndpl;
  RECT normal;
  bool iconicOrZoomed;
  {
    UiGuard g;
    WndPtr w = GetWnd(hWnd);
    if (!w) return FALSE;
    const POINT s = WorkspaceShift(w.get());
    const RECT& r = p.rcNormalPosition;
    // An inverted rectangle becomes an empty one: left 50 and right 10 give a right edge of 50
    // before the shift.
    normal = RECT{r.left + s.x, r.top + s.y, std::max(r.left, r.right) + s.x, std::max(r.top, r.bottom) + s.y};
    w->normal = normal;
    w->placementFlags = p.flags & (WPF_SETMINPOSITION | WPF_RESTORETOMAXIMIZED);
    // The minimized position is taken over only on request, the maximized position on each call.
    if (p.flags & WPF_SETMINPOSITION) w->minPos = p.ptMinPosition;
    w->maxPos = p.ptMaxPosition;
    iconicOrZoomed = (w->style & (WS_MINIMIZE | WS_MAXIMIZE)) != 0;
  }
  const UINT cmd = p.showCmd;
  if (cmd == SW_SHOWMINIMIZED || cmd == SW_MINIMIZE || cmd == SW_SHOWMINNOACTIVE || cmd == SW_SHOWMAXIMIZED ||
      cmd == SW_HIDE) {
    // A normal window is moved first, so that ShowWindow saves the wanted rectangle as the one to
    // restore. A minimized or maximized window keeps its place, since its restore rectangle was
    // already set above.
    if (!iconicOrZoomed)
      SetWindowPos(hWnd, nullptr, normal.left, normal.top, PosWidth(normal), PosHeight(normal), SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(hWnd, int(cmd));
  } else {
    // Leaving the minimized or maximized state comes first, and ShowWindow restores to the
    // rectangle stored above.
    if (iconicOrZoomed) ShowWindow(hWnd, SW_RESTORE);
    SetWindowPos(hWnd, nullptr, normal.left, normal.top, PosWidth(normal), PosHeight(normal), SWP_NOZORDER | SWP_NOACTIVATE);
    if (cmd <= SW_SHOWDEFAULT && cmd != SW_SHOWNORMAL && cmd != SW_RESTORE) ShowWindow(hWnd, int(cmd));
    else if (cmd == SW_SHOWNORMAL || cmd == SW_RESTORE) ShowWindow(hWnd, SW_SHOWNORMAL);
  }
  // The messages sent on the way may have destroyed the window.
  return IsWindow(hWnd);
}

// ---- shapes -------------------------------------------------------------------------------------------------------
QKPLAT_API int SetWindowRgn(HWND hWnd, HRGN hRgn, BOOL bRedraw) {
  CheckUnlocked("SetWindowRgn");
  {
    UiGuard g;
    WndPtr w = GetWnd(hWnd);
    // On this and the other failure the region is not deleted and stays with the caller.
    if (!w) return 0;
    std::shared_ptr<Rgn> shape;
    if (hRgn) {
      auto r = RegionOf(hRgn);
      if (!r) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
      }
      // The window keeps its own copy, so the caller's handle can be deleted below. A null handle
      // removes the shape.
      shape = std::make_shared<Rgn>(r->rgn);
    }
    const RECT old = w->wr;
    w->shape = shape;
    NoteScreenChange();
    if (bRedraw && VisibleWnd(w.get())) {
      RedrawLocked(w.get(), nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
      if (IsChildWnd(w.get())) {
        Rgn area(old);
        // A new shape may uncover parts of the parent inside the child's rectangle, so that area
        // is repainted too.
        RedrawLocked(w->parent, &area, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
      }
    }
  }
  if (hRgn) DeleteObject(hRgn);  // the system owns the region now
  return 1;
}

QKPLAT_API int GetWindowRgn(HWND hWnd, HRGN hRgn) {
  UiGuard g;
  WndPtr w = GetWnd(hWnd);
  auto r = RegionOf(hRgn);
  if (!w || !r) {
    if (w) SetLastError(ERROR_INVALID_HANDLE);
    return ERROR;
  }
  // A window without a shape reports ERROR and leaves the caller's region as it was.
  if (!w->shape) return ERROR;
  r->rgn = *w->shape;
  return r->rgn.Type();
}

// ---- windows at a point ---------------------------------------------------------------------------------------
namespace qkui {

bool ContainsScreenPoint(const Wnd* w, POINT p) {
  const RECT r = ScreenWindowRect(w);
  if (p.x < r.left || p.x >= r.right || p.y < r.top || p.y >= r.bottom) return false;
  // Right and bottom edges are exclusive, and the shape is measured from the window's top-left
  // corner, not from the client area.
  return !w->shape || w->shape->Contains(p.x - r.left, p.y - r.top);
}

// The window under a screen point and its hit-test code: top-level windows in z-order, then
// children down to the deepest. Hidden windows and HTTRANSPARENT answers are passed over; a
// disabled child gives its parent; a disabled top-level window answers HTERROR when
// `disabledTop` (the input router beeps at it), else it is passed over.
WndPtr HitWindow(POINT p, bool disabledTop, LRESULT* code) {
  CheckUnlocked("hit testing");
  std::vector<WndPtr> tops;
  {
    UiGuard g;
    // The list is copied because hit-test handlers run unlocked and may create, destroy or reorder
    // windows. The shared pointers keep the entries valid during the walk.
    tops = Desktop()->children;
  }
  for (auto& t : tops) {
    bool skip;
    {
      UiGuard g;
      skip = t->dead || !(t->style & WS_VISIBLE) || (t->style & WS_MINIMIZE) || !ContainsScreenPoint(t.get(), p) ||
             ((t->style & WS_DISABLED) && !disabledTop);
    }
    if (skip) continue;
    bool disabled;
    {
      UiGuard g;
      disabled = (t->style & WS_DISABLED) != 0;
    }
    if (disabled) {
      *code = HTERROR;
      return t;
    }
    LRESULT ht = SendToWnd(t, WM_NCHITTEST, 0, MAKELPARAM(WORD(p.x), WORD(p.y)));
    if (t->dead || ht == HTTRANSPARENT) continue;
    WndPtr cur = t;
    LRESULT curCode = ht;
    // The search goes deeper only through client areas. A hit on a caption or border ends it with
    // that window.
    while (curCode == HTCLIENT) {
      std::vector<WndPtr> kids;
      {
        UiGuard g;
        kids = cur->children;
      }
      WndPtr next;
      LRESULT nextCode = 0;
      bool stop = false;
      for (auto& k : kids) {
        bool hit, disabled;
        {
          UiGuard g;
          hit = !k->dead && (k->style & WS_VISIBLE) && ContainsScreenPoint(k.get(), p);
          disabled = (k->style & WS_DISABLED) != 0;
        }
        if (!hit) continue;
        if (disabled) {
          stop = true;  // the parent takes it
          break;
        }
        LRESULT kc = SendToWnd(k, WM_NCHITTEST, 0, MAKELPARAM(WORD(p.x), WORD(p.y)));
        // The next sibling below gets its chance.
        if (k->dead || kc == HTTRANSPARENT) continue;
        next = k;
        nextCode = kc;
        break;
      }
      // With no child to take the point, the current window stays the answer and its code stays
      // HTCLIENT.
      if (stop || !next) break;
      cur = next;
      curCode = nextCode;
    }
    *code = curCode;
    return cur;
  }
  *code = HTNOWHERE;
  return nullptr;
}

}  // namespace qkui

QKPLAT_API HWND WindowFromPoint(POINT Point) {
  LRESULT code;
  WndPtr w = HitWindow(Point, false, &code);
  return w ? w->hwnd : nullptr;
}

// The point is in the client coordinates of hwnd. Only direct children are tested, by geometry and
// style, and no hit-test message is sent.
QKPLAT_API HWND ChildWindowFromPointEx(HWND hwnd, POINT pt, UINT flags) {
  CheckUnlocked("ChildWindowFromPointEx");
  std::vector<WndPtr> kids;
  RECT client;
  {
    UiGuard g;
    WndPtr w = GetWnd(hwnd);
    if (!w) return nullptr;
    kids = w->children;
    client = RECT{0, 0, PosWidth(w->cr), PosHeight(w->cr)};
  }
  if (pt.x < client.left || pt.x >= client.right || pt.y < client.top || pt.y >= client.bottom) return nullptr;
  for (auto& k : kids) {
    {
      UiGuard g;
      if (k->dead) continue;
      if ((flags & CWP_SKIPINVISIBLE) && !(k->style & WS_VISIBLE)) continue;
      if ((flags & CWP_SKIPDISABLED) && (k->style & WS_DISABLED)) continue;
      if ((flags & CWP_SKIPTRANSPARENT) && (k->exStyle & WS_EX_TRANSPARENT)) continue;
      const RECT& r = k->wr;
      if (pt.x < r.left || pt.x >= r.right || pt.y < r.top || pt.y >= r.bottom) continue;
      if (k->shape && !k->shape->Contains(pt.x - r.left, pt.y - r.top)) continue;
    }
    return k->hwnd;
  }
  // Inside the client area but on no accepted child, the parent itself is the answer.
  return hwnd;
}

QKPLAT_API HWND ChildWindowFromPoint(HWND hWndParent, POINT Point) {
  return ChildWindowFromPointEx(hWndParent, Point, CWP_ALL);
}
