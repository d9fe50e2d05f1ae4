/*
 * Answers the private messages from a small record kept for each window. WM_CREATE allocates the
 * record, later messages reach it through GWLP_USERDATA, and WM_DESTROY frees it; a message
 * outside that span finds a null pointer and goes to DefWindowProcW. The stored values have no
 * effect on the picture, which is one solid fill whatever they hold.
 */
#include "ui/controls/qkscrollbar.h"

#include "base/qkresource.h"

namespace {

struct ScrollBarRecord {
  HWND hwnd;
  HFONT font;  // not owned
  int range;   // at least 1
  int position;  // never negative; not limited by the range
};

ScrollBarRecord* ScrollBarOf(HWND hwnd) {
  return reinterpret_cast<ScrollBarRecord*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// UpdateWindow paints before it returns, so a set message with the redraw flag answers after the
// repaint.
void ScrollBarRedraw(HWND hwnd, WPARAM redraw) {
  if (!redraw) return;
  InvalidateRect(hwnd, nullptr, TRUE);
  UpdateWindow(hwnd);
}

LRESULT CALLBACK ScrollBarProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CREATE) {
    auto* r = static_cast<ScrollBarRecord*>(LocalAlloc(LPTR, sizeof(ScrollBarRecord)));
    // -1 makes the window's creation fail, so no window lives on without its record.
    if (!r) return -1;
    r->hwnd = hwnd;
    r->range = 100;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, (LONG_PTR)r);
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
    SetWindowTextW(hwnd, cs ? cs->lpszName : nullptr);
    return 0;
  }
  ScrollBarRecord* r = ScrollBarOf(hwnd);
  if (!r) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      // The slot is cleared before the record is freed, so messages that follow WM_DESTROY, such
      // as WM_NCDESTROY, take the path without a record.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      LocalFree(r);
      break;
    case WM_SETTEXT: InvalidateRect(hwnd, nullptr, TRUE); break;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (dc) {
        RECT rc;
        GetClientRect(hwnd, &rc);
        PatBlt(dc, 0, 0, rc.right, rc.bottom, BLACKNESS);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND: return 0;
    case WM_SETFONT: r->font = (HFONT)wp; break;
    case WM_GETFONT: return (LRESULT)r->font;
    case WM_NCHITTEST: return HTTRANSPARENT;
    case WM_GETDLGCODE: return DLGC_STATIC;
    case QKSBM_GETPOS: return r->position;
    case QKSBM_GETRANGE: return r->range;
    case QKSBM_SETPOS:
      r->position = (int)lp < 0 ? 0 : (int)lp;
      ScrollBarRedraw(hwnd, wp);
      return r->position;
    case QKSBM_SETRANGE:
      r->range = (int)lp < 1 ? 1 : (int)lp;
      ScrollBarRedraw(hwnd, wp);
      return r->range;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

QK_API BOOL ScrollBarInitialize(HINSTANCE instance, LPCWSTR className) {
  WNDCLASSW wc = {};
  wc.style = CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = ScrollBarProc;
  wc.hInstance = instance;
  wc.hCursor = QkLoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
  wc.lpszClassName = className;
  return RegisterClassW(&wc) != 0;
}

QK_API BOOL ScrollBarTerminate(HINSTANCE instance, LPCWSTR className) { return UnregisterClassW(className, instance); }
