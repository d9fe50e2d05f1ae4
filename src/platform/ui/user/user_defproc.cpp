// DefWindowProcW: what a window does with the messages its own procedure leaves alone.
#include <algorithm>
#include <cstring>

#include "platform/core/winsys.h"
#include "platform/ui/user/user_wnd.h"

namespace qkui {
namespace {

// Internal flags of WM_WINDOWPOSCHANGED (see SetWindowPos).
constexpr UINT kNoClientSize = 0x0800;
// Either bit in WINDOWPOS::flags holds back one message in the WM_WINDOWPOSCHANGED case: this one
// WM_MOVE, the one above WM_SIZE.
constexpr UINT kNoClientMove = 0x1000;

// Null for a window that is not a child. The lock covers just the lookup, so the caller can send
// to the result without holding it.
WndPtr ParentOf(const WndPtr& w) {
  UiGuard g;
  return IsChildWnd(w.get()) ? WndOf(w->parent->hwnd) : nullptr;
}

// Without a parent the answer is 0, which is where a message handed upwards ends its way.
LRESULT SendToParent(const WndPtr& w, UINT msg, WPARAM wp, LPARAM lp) {
  WndPtr p = ParentOf(w);
  return p ? SendToWnd(p, msg, wp, lp) : 0;
}

void PaintFrameNow(const WndPtr& w, HRGN clip) {
  // DCX_WINDOW puts the origin at the window's corner instead of the client area's; the frame lies
  // outside the client area and could not be reached otherwise.
  HDC dc = GetDCEx(w->hwnd, clip, DCX_WINDOW | DCX_INTERSECTRGN);
  if (!dc) return;
  DrawFrame(w.get(), dc);
  ReleaseDC(w->hwnd, dc);
}

// Expects the DC's origin at the window's top-left corner. Paints from back to front: frame,
// background, client area, then children, each step only if its flag asks for it.
void Print(const WndPtr& w, HDC dc, LPARAM flags) {
  if ((flags & PRF_CHECKVISIBLE) && !IsWindowVisible(w->hwnd)) return;
  RECT wr, cr;
  GetWindowRect(w->hwnd, &wr);
  POINT c = {0, 0};
  ClientToScreen(w->hwnd, &c);
  GetClientRect(w->hwnd, &cr);
  if (flags & PRF_NONCLIENT) DrawFrame(w.get(), dc);
  const int saved = SaveDC(dc);
  // Moves the origin from the window corner to the client corner: a window at (100, 100) with its
  // client area at (104, 123) shifts by (4, 23).
  OffsetViewportOrgEx(dc, c.x - wr.left, c.y - wr.top, nullptr);
  // Comes after the shift because the rectangle is in client coordinates. It keeps the background,
  // the contents and the children off the frame.
  IntersectClipRect(dc, 0, 0, cr.right, cr.bottom);
  if (flags & PRF_ERASEBKGND) SendToWnd(w, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  if (flags & PRF_CLIENT) SendToWnd(w, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), flags);
  if (flags & PRF_CHILDREN) {
    std::vector<WndPtr> kids;
    {
      UiGuard g;
      // Copied under the lock, since the sends below run without it and a window procedure may
      // change the list meanwhile.
      kids = w->children;
    }
    // Runs backwards so that the first child of the list is painted last and ends up above its
    // siblings.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      const WndPtr& k = *it;
      // A child can die while an earlier sibling handles its message; the copied list still holds
      // it.
      if (k->dead || !(k->style & WS_VISIBLE)) continue;
      RECT kr;
      GetWindowRect(k->hwnd, &kr);
      const int inner = SaveDC(dc);
      // Puts the origin at the child's own window corner, which is what Print expects when the
      // child gets WM_PRINT. RestoreDC undoes it before the next sibling.
      OffsetViewportOrgEx(dc, kr.left - c.x, kr.top - c.y, nullptr);
      // Visibility was tested just above, so that flag is dropped. PRF_NONCLIENT is added so that
      // a child shows its frame even when only the parent's client area was asked for.
      SendToWnd(k, WM_PRINT, reinterpret_cast<WPARAM>(dc), (flags & ~PRF_CHECKVISIBLE) | PRF_NONCLIENT);
      RestoreDC(dc, inner);
    }
  }
  RestoreDC(dc, saved);
}

}  // namespace
}  // namespace qkui

using namespace qkui;

QKPLAT_API LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // The cases take UiGuard just for reading or changing window state and let go of it before they
  // send a message, because the receiver may call back into the window manager.
  CheckUnlocked("DefWindowProcW");
  WndPtr w;
  {
    UiGuard g;
    w = GetWnd(hWnd);
  }
  if (!w) return 0;
  switch (Msg) {
    case WM_NCCREATE: {
      UiGuard g;
      for (int bar : {SB_HORZ, SB_VERT})
        if (w->style & (bar == SB_VERT ? WS_VSCROLL : WS_HSCROLL)) {
          w->bars[bar].max = 100;
          w->bars[bar].used = true;
        }
      // FALSE here would make the creation of the window fail.
      return TRUE;
    }
    case WM_NCCALCSIZE: {
      if (!lParam) return 0;
      UiGuard g;
      // With wParam set, lParam points to an NCCALCSIZE_PARAMS whose first rectangle is the
      // proposed window; otherwise it is a plain RECT. Either way the rectangle is turned into the
      // client area in place.
      RECT* r = wParam ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0] : reinterpret_cast<RECT*>(lParam);
      *r = DefClientRect(w.get(), *r);
      return 0;
    }
    case WM_NCHITTEST: return DefHitTest(w.get(), POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
    case WM_NCPAINT: PaintFrameNow(w, reinterpret_cast<HRGN>(wParam)); return 0;
    case WM_NCACTIVATE: {
      {
        UiGuard g;
        // Recorded for a hidden window too; only the repaint depends on visibility.
        w->ncActive = wParam != 0;
      }
      if (IsWindowVisible(hWnd)) PaintFrameNow(w, nullptr);
      return TRUE;
    }
    case WM_ERASEBKGND: {
      HBRUSH brush;
      RECT rc;
      {
        UiGuard g;
        brush = w->cls->background;
        // Rebased to (0, 0), where the client area starts in the DC being erased.
        rc = RECT{0, 0, w->cr.right - w->cr.left, w->cr.bottom - w->cr.top};
      }
      // 0 tells the sender that the background has not been erased.
      if (!brush || !wParam) return 0;
      FillRect(reinterpret_cast<HDC>(wParam), &rc, brush);
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // The empty pair validates the update region; without it WM_PAINT would keep coming.
      if (BeginPaint(hWnd, &ps)) EndPaint(hWnd, &ps);
      return 0;
    }
    case WM_PRINT:
      if (wParam) Print(w, reinterpret_cast<HDC>(wParam), lParam);
      return 0;
    case WM_PRINTCLIENT: return 0;
    case WM_SETTEXT: {
      bool caption;
      {
        UiGuard g;
        w->text = lParam ? reinterpret_cast<LPCWSTR>(lParam) : u"";
        // WS_CAPTION consists of two bits, one of them WS_BORDER, so a plain non-zero test would
        // also take a window with just a border for a captioned one.
        caption = (w->style & WS_CAPTION) == WS_CAPTION;
      }
      if (caption && IsWindowVisible(hWnd)) PaintFrameNow(w, nullptr);
      return TRUE;
    }
    case WM_GETTEXT: {
      if (!wParam || !lParam) return 0;
      UiGuard g;
      // wParam counts the terminator: a buffer of 4 for "Hello" receives 3 characters and a zero,
      // and 3 is returned. The test for 0 above keeps the subtraction from wrapping.
      const size_t n = std::min<size_t>(w->text.size(), size_t(wParam) - 1);
      std::memcpy(reinterpret_cast<WCHAR*>(lParam), w->text.data(), n * sizeof(WCHAR));
      reinterpret_cast<WCHAR*>(lParam)[n] = 0;
      return LRESULT(n);
    }
    case WM_GETTEXTLENGTH: {
      UiGuard g;
      return LRESULT(w->text.size());
    }
    case WM_SETFONT: {
      {
        UiGuard g;
        w->font = reinterpret_cast<HFONT>(wParam);
      }
      if (LOWORD(lParam)) InvalidateRect(hWnd, nullptr, TRUE);
      return 0;
    }
    case WM_GETFONT: {
      UiGuard g;
      return reinterpret_cast<LRESULT>(w->font);
    }
    case WM_SETICON: {
      UiGuard g;
      HICON& slot = wParam ? w->iconBig : w->iconSmall;
      HICON old = slot;
      // The replaced icon is not destroyed; its handle goes back to the sender.
      slot = reinterpret_cast<HICON>(lParam);
      return reinterpret_cast<LRESULT>(old);
    }
    case WM_GETICON: {
      UiGuard g;
      return reinterpret_cast<LRESULT>(wParam == 1 ? w->iconBig : w->iconSmall);
    }
    case WM_SETREDRAW: {
      // Redrawing is switched off by taking WS_VISIBLE away, so Print, for one, passes over such a
      // child until the bit returns.
      UiGuard g;
      if (wParam) {
        w->style |= WS_VISIBLE;
      } else {
        w->style &= ~WS_VISIBLE;
      }
      RefreshPaintBit(w->tid);
      return 0;
    }
    case WM_CLOSE: DestroyWindow(hWnd); return 0;
    case WM_QUERYENDSESSION: return TRUE;
    case WM_SYSCOMMAND:
      // The low four bits are the system's own and must not take part in the comparison: 0xF063
      // still means SC_CLOSE, 0xF060.
      switch (wParam & 0xFFF0) {
        // Goes through WM_CLOSE and not straight to DestroyWindow, so the window's procedure can
        // ask the user or refuse.
        case SC_CLOSE: SendToWnd(w, WM_CLOSE, 0, 0); return 0;
        case SC_MINIMIZE: ShowWindow(hWnd, SW_MINIMIZE); return 0;
        case SC_MAXIMIZE: ShowWindow(hWnd, SW_MAXIMIZE); return 0;
        case SC_RESTORE: ShowWindow(hWnd, SW_RESTORE); return 0;
        case SC_CONTEXTHELP: {
          UiGuard g;
          CurrentUi().helpMode = true;  // the next click asks for help on what it hits
          return 0;
        }
        default: return 0;
      }
    case WM_WINDOWPOSCHANGING: {
      auto* wp = reinterpret_cast<WINDOWPOS*>(lParam);
      DWORD style;
      {
        UiGuard g;
        style = w->style;
      }
      // The limits apply to windows with a sizing border and to overlapped ones, but not while
      // minimized or maximized, when the size is not the user's choice.
      if (wp && !(wp->flags & SWP_NOSIZE) && ((style & WS_THICKFRAME) || !(style & (WS_POPUP | WS_CHILD))) &&
          !(style & (WS_MINIMIZE | WS_MAXIMIZE))) {
        MINMAXINFO mmi = {};
        RECT work = PrimaryWorkArea();
        mmi.ptMaxSize = POINT{work.right - work.left, work.bottom - work.top};
        mmi.ptMinTrackSize = POINT{Metric(SM_CXMINTRACK), Metric(SM_CYMINTRACK)};
        mmi.ptMaxTrackSize = POINT{Metric(SM_CXMAXTRACK), Metric(SM_CYMAXTRACK)};
        SendToWnd(w, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
        // The window may have answered with a minimum above its maximum, and std::clamp needs
        // ordered bounds: 300 and 200 become the range 200 to 300.
        const LONG lo = std::min(mmi.ptMinTrackSize.x, mmi.ptMaxTrackSize.x), hi = std::max(mmi.ptMinTrackSize.x, mmi.ptMaxTrackSize.x);
        const LONG loy = std::min(mmi.ptMinTrackSize.y, mmi.ptMaxTrackSize.y), hiy = std::max(mmi.ptMinTrackSize.y, mmi.ptMaxTrackSize.y);
        wp->cx = std::clamp<LONG>(wp->cx, lo, hi);
        wp->cy = std::clamp<LONG>(wp->cy, loy, hiy);
      }
      return 0;
    }
    case WM_WINDOWPOSCHANGED: {
      auto* wp = reinterpret_cast<const WINDOWPOS*>(lParam);
      if (!wp) return 0;
      RECT cr;
      DWORD style;
      {
        UiGuard g;
        cr = w->cr;
        style = w->style;
        w->sizeSent = true;
      }
      // Each coordinate keeps its low 16 bits, so -5 travels as 0xFFFB and GET_X_LPARAM turns it
      // back into -5.
      if (!(wp->flags & kNoClientMove)) SendToWnd(w, WM_MOVE, 0, MAKELPARAM(WORD(cr.left), WORD(cr.top)));
      // The WM_MOVE handler may have destroyed the window, hence the second test.
      if (!(wp->flags & kNoClientSize) && !w->dead) {
        const WPARAM how = (style & WS_MINIMIZE) ? SIZE_MINIMIZED : (style & WS_MAXIMIZE) ? SIZE_MAXIMIZED : SIZE_RESTORED;
        SendToWnd(w, WM_SIZE, how, MAKELPARAM(WORD(cr.right - cr.left), WORD(cr.bottom - cr.top)));
      }
      return 0;
    }
    case WM_ACTIVATE:
      if (LOWORD(wParam) != WA_INACTIVE && !IsIconic(hWnd)) SetFocus(hWnd);
      return 0;
    case WM_MOUSEACTIVATE: {
      // The parent is asked first and a non-zero answer is final; 0, also the result without a
      // parent, falls through to activation.
      if (LRESULT r = SendToParent(w, WM_MOUSEACTIVATE, wParam, lParam)) return r;
      return MA_ACTIVATE;
    }
    case WM_SETCURSOR: return DefSetCursor(w, wParam, lParam);
    case WM_CANCELMODE: {
      if (GetCapture() == hWnd) ReleaseCapture();
      ScrollBarCancel();
      return 0;
    }
    case WM_NCLBUTTONDOWN: {
      const int ht = int(wParam & 0xFFFF);
      if (ht == HTVSCROLL || ht == HTHSCROLL) {
        ScrollBarPress(w, ht == HTVSCROLL ? SB_VERT : SB_HORZ, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
      } else if (ht == HTCLOSE || ht == HTMINBUTTON || ht == HTMAXBUTTON || ht == HTHELP) {
        UiGuard g;
        w->ncPressed = ht;  // the command comes with the release over the same button
      }
      return 0;
    }
    case WM_NCLBUTTONUP: {
      int pressed;
      {
        UiGuard g;
        // Read and cleared in one go, so any release over the frame ends the press, even one over
        // another button.
        pressed = w->ncPressed;
        w->ncPressed = 0;
      }
      if (!pressed || int(wParam) != pressed) return 0;
      UINT cmd = 0;
      switch (pressed) {
        case HTCLOSE: cmd = SC_CLOSE; break;
        case HTMINBUTTON: cmd = SC_MINIMIZE; break;
        case HTMAXBUTTON: cmd = IsZoomed(hWnd) ? SC_RESTORE : SC_MAXIMIZE; break;
        case HTHELP: cmd = SC_CONTEXTHELP; break;
        default: break;
      }
      if (cmd) SendToWnd(w, WM_SYSCOMMAND, cmd, lParam);
      return 0;
    }
    case WM_NCLBUTTONDBLCLK: {
      DWORD style;
      {
        UiGuard g;
        style = w->style;
      }
      if (wParam == HTCAPTION && (style & WS_MAXIMIZEBOX))
        SendToWnd(w, WM_SYSCOMMAND, (style & WS_MAXIMIZE) ? SC_RESTORE : SC_MAXIMIZE, lParam);
      return 0;
    }
    case WM_RBUTTONUP: {
      POINT p = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      // WM_RBUTTONUP carries client coordinates and WM_CONTEXTMENU screen ones. WM_NCRBUTTONUP
      // below is in screen coordinates already and passes lParam on as it is.
      ClientToScreen(hWnd, &p);
      SendToWnd(w, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hWnd), MAKELPARAM(WORD(p.x), WORD(p.y)));
      return 0;
    }
    case WM_NCRBUTTONUP:
      SendToWnd(w, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hWnd), lParam);
      return 0;
    case WM_CONTEXTMENU: return SendToParent(w, WM_CONTEXTMENU, wParam, lParam);
    case WM_KEYUP:
      // -1 in place of a position says that the menu was asked for from the keyboard.
      if (wParam == VK_APPS) SendToWnd(w, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hWnd), LPARAM(-1));
      return 0;
    case WM_KEYDOWN:
      if (wParam == VK_F1) {
        HELPINFO hi = {};
        hi.cbSize = sizeof(hi);
        hi.iContextType = HELPINFO_WINDOW;
        hi.iCtrlId = GetDlgCtrlID(hWnd);
        hi.hItemHandle = hWnd;
        GetCursorPos(&hi.MousePos);
        // The structure lives on this stack, so it is valid only until the send returns.
        SendToWnd(w, WM_HELP, 0, reinterpret_cast<LPARAM>(&hi));
      }
      return 0;
    case WM_SYSKEYDOWN:
      if (wParam == VK_F10 && (GetKeyState(VK_SHIFT) & 0x8000)) {
        SendToWnd(w, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hWnd), LPARAM(-1));
      } else if (wParam == VK_F4 && (lParam & (1 << 29))) {
        WndPtr top;
        {
          UiGuard g;
          top = WndOf(TopOf(w.get())->hwnd);
        }
        if (top) SendToWnd(top, WM_SYSCOMMAND, SC_CLOSE, 0);
      }
      return 0;
    case WM_HELP: return SendToParent(w, WM_HELP, wParam, lParam);
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL: return SendToParent(w, Msg, wParam, lParam);
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      // Edit fields and list boxes get the window colour, the other controls the face colour. The
      // brush returned belongs to the system and must not be deleted.
      const int bk = (Msg == WM_CTLCOLOREDIT || Msg == WM_CTLCOLORLISTBOX) ? COLOR_WINDOW : COLOR_3DFACE;
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      SetBkColor(dc, GetSysColor(bk));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(bk));
    }
    default: return 0;
  }
}
