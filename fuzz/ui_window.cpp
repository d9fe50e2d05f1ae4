// Fuzz target: sequences of window calls with arbitrary arguments — creation and destruction
// (also inside the windows' own handlers), placement, showing, styles and data, parents, painting
// and invalidation, scrolling, scroll bars, shapes, focus, capture and activation, timers, input
// events through the router, carets, texts, the clipboard with arbitrary bytes, monitors. Nothing
// may crash, hang, leak or touch memory it does not own; every input ends with no window left.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/qkwin.h"
#include "platform/ui/uitest.h"

namespace {

// Runs the input as a small program: each step takes an opcode byte and then its arguments from a
// reader that gives zeros once the bytes run out. Created windows go into a shared list from which
// later steps pick, and destroyed ones stay listed, so stale handles are passed too. The window
// procedure shares a self-destruct message and a send depth with the steps, which lets windows
// vanish or recurse in the middle of a call. After at most 96 steps the clean-up drains messages,
// gives back what the steps acquired and resets the platform state for the next input.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t U8() { return n ? (--n, *p++) : 0; }
  int16_t I16() { return int16_t(U8() | U8() << 8); }
  uint32_t U32() { return uint32_t(uint16_t(I16())) | uint32_t(uint16_t(I16())) << 16; }
  // Mostly small coordinates and sizes, sometimes far or negative ones.
  int Coord() {
    const uint8_t k = U8();
    // Bytes below 220 give -100 to 776 in steps of 4, so 25 means 0; the others read two more
    // bytes for a value between -1999 and 1999.
    return k < 220 ? int(k) * 4 - 100 : int(I16()) % 2000;
  }
};

// Handles are added only by the create step and stay after destruction, until the next input
// clears the list.
std::vector<HWND> g_windows;
// Ids of timers made without a window. No window's destruction ends them, so the clean-up must
// kill each one.
std::vector<UINT_PTR> g_threadTimers;
uint32_t g_destroyOn = 0;  // a message after which a window destroys itself
int g_sendDepth = 0;

LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (g_destroyOn && m == g_destroyOn) {
    // Disarmed before the call, because destruction sends further messages to this same procedure.
    // One arming destroys one window.
    g_destroyOn = 0;
    DestroyWindow(h);
    return 0;
  }
  if (m == WM_USER + 7 && g_sendDepth < 50) {  // recursion through sends
    ++g_sendDepth;
    // wParam names the target and is replaced by this window's handle, so two windows send back
    // and forth until the depth reaches 50; then the message falls through to the default handler.
    SendMessageW(reinterpret_cast<HWND>(w), WM_USER + 7, WPARAM(h), l);
    --g_sendDepth;
    return 1;
  }
  if (m == WM_PAINT && (l & 1) == 0) {
    PAINTSTRUCT ps;
    // BeginPaint validates the update region. Without it the system would keep producing WM_PAINT
    // and the queue would not run dry.
    HDC dc = BeginPaint(h, &ps);
    if (dc) {
      PatBlt(dc, ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right - ps.rcPaint.left, ps.rcPaint.bottom - ps.rcPaint.top,
             PATINVERT);
      TextOutW(dc, 0, 0, u"text", 4);
    }
    EndPaint(h, &ps);
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

HWND Pick(Reader& in) {
  // With no windows yet, no byte is consumed, so the bytes after it are decoded differently than
  // when a window exists.
  if (g_windows.empty()) return nullptr;
  const uint8_t k = in.U8();
  if (k == 255) return reinterpret_cast<HWND>(uintptr_t(in.U32()));  // any value
  // With three windows listed, byte 7 picks index 1.
  return g_windows[k % g_windows.size()];
}

// Messages whose parameters carry no pointers (or carry ones made here).
const UINT kMessages[] = {WM_NULL,        WM_USER,      WM_USER + 7,    WM_CLOSE,      WM_SETREDRAW,
                          WM_CANCELMODE,  WM_ENABLE,    WM_SETFONT,     WM_GETFONT,    WM_GETTEXTLENGTH,
                          WM_ACTIVATE,    WM_SETFOCUS,  WM_KILLFOCUS,   WM_LBUTTONDOWN, WM_RBUTTONUP,
                          WM_MOUSEWHEEL,  WM_KEYDOWN,   WM_KEYUP,       WM_SYSKEYDOWN, WM_CHAR,
                          WM_NCHITTEST,   WM_NCLBUTTONDOWN, WM_NCLBUTTONUP, WM_NCLBUTTONDBLCLK, WM_SYSCOMMAND,
                          WM_NCACTIVATE,  WM_MOUSEACTIVATE, WM_SETCURSOR, WM_VSCROLL,    WM_TIMER,
                          WM_PAINT,       WM_ERASEBKGND, WM_NCPAINT,    WM_CONTEXTMENU, WM_SHOWWINDOW};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A window class can be registered only once per process under a name, so this runs on the first
  // input alone and its result is kept.
  static bool registered = [] {
    WNDCLASSW wc = {};
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = Proc;
    wc.cbWndExtra = 16;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = u"QkFuzzWindow";
    return RegisterClassW(&wc) != 0;
  }();
  if (!registered) return 0;
  Reader in{data, size};
  // An earlier input may have left handles behind or a self-destruct message still armed.
  g_windows.clear();
  g_destroyOn = 0;
  HDC screen = nullptr;
  bool clipboardOpen = false;
  for (int step = 0; step < 96 && in.n; ++step) {
    switch (in.U8() % 24) {
      case 0: {  // create
        static const DWORD styles[] = {WS_OVERLAPPEDWINDOW, WS_POPUP, WS_CHILD, WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                       WS_CHILD | WS_BORDER, WS_POPUP | WS_THICKFRAME};
        // The mask lets through only these bits of the random value; the base style comes from the
        // table.
        DWORD style = styles[in.U8() % 6] | (in.U32() & (WS_VISIBLE | WS_DISABLED | WS_CLIPCHILDREN | WS_CLIPSIBLINGS |
                                                          WS_VSCROLL | WS_HSCROLL | WS_MINIMIZE | WS_MAXIMIZE));
        DWORD ex = in.U32() & (WS_EX_CLIENTEDGE | WS_EX_STATICEDGE | WS_EX_DLGMODALFRAME | WS_EX_TOOLWINDOW |
                               WS_EX_TOPMOST | WS_EX_LAYERED | WS_EX_NOPARENTNOTIFY | WS_EX_TRANSPARENT);
        HWND parent = (in.U8() & 1) ? Pick(in) : (in.U8() % 8 == 0 ? HWND_MESSAGE : nullptr);
        // Counts destroyed windows too, so after 24 successful creations an input makes no more.
        if (g_windows.size() < 24) {
          HWND h = CreateWindowExW(ex, u"QkFuzzWindow", u"w", style, in.Coord(), in.Coord(), in.Coord(), in.Coord(),
                                   parent, reinterpret_cast<HMENU>(uintptr_t(in.U8())), nullptr, nullptr);
          if (h) g_windows.push_back(h);
        }
        break;
      }
      case 1: DestroyWindow(Pick(in)); break;
      case 2: {
        static const HWND afters[] = {HWND_TOP, HWND_BOTTOM, HWND_TOPMOST, HWND_NOTOPMOST};
        HWND w = Pick(in);
        HWND after = (in.U8() & 1) ? afters[in.U8() % 4] : Pick(in);
        SetWindowPos(w, after, in.Coord(), in.Coord(), in.Coord(), in.Coord(), in.U32() & 0x77FF);
        break;
      }
      case 3: ShowWindow(Pick(in), in.U8() % 13); break;
      case 4: {
        RECT r = {in.Coord(), in.Coord(), in.Coord(), in.Coord()};
        RedrawWindow(Pick(in), (in.U8() & 1) ? &r : nullptr, nullptr, in.U32() & 0xFFF);
        break;
      }
      case 5: QkUi_PumpIdle(); break;
      case 6: {
        HWND w = Pick(in);
        const UINT m = kMessages[in.U8() % (sizeof(kMessages) / sizeof(kMessages[0]))];
        // The window procedure uses this message's wParam as a window to send to, so it is picked
        // like any other handle.
        WPARAM wp = m == WM_USER + 7 ? reinterpret_cast<WPARAM>(Pick(in)) : WPARAM(in.U32());
        if (m == WM_TIMER) wp = in.U8();
        // The lParam of WM_TIMER is a callback address that message dispatch would call, so it
        // must be zero and not a random number.
        LPARAM lp = (m == WM_TIMER || m == WM_PAINT) ? 0 : LPARAM(in.U32());
        if (in.U8() & 1)
          SendMessageW(w, m, wp, lp);
        else
          PostMessageW(w, m, wp, lp);
        break;
      }
      case 7: {
        switch (in.U8() % 5) {
          case 0: QkUi_MouseMove(in.Coord(), in.Coord()); break;
          case 1: QkUi_Button(1 + in.U8() % 6, in.U8() & 1); break;
          case 2: QkUi_Wheel(in.I16(), in.U8() & 1); break;
          case 3: QkUi_Key(in.U8(), in.U8() & 1); break;
          default: {
            WCHAR text[4] = {WCHAR(in.I16()), WCHAR(in.U8()), WCHAR(in.U8()), 0};
            QkUi_Type(text);
          }
        }
        break;
      }
      case 8: {
        // A negative coordinate cast to UINT becomes a huge page size: -100 turns into 4294967196.
        SCROLLINFO si = {sizeof(si), UINT(in.U8() & 0x1F), in.Coord(), in.Coord(), UINT(in.Coord()), in.Coord(), 0};
        SetScrollInfo(Pick(in), in.U8() % 4, &si, in.U8() & 1);
        break;
      }
      case 9: {
        RECT a = {in.Coord(), in.Coord(), in.Coord(), in.Coord()}, b = {in.Coord(), in.Coord(), in.Coord(), in.Coord()};
        RECT upd;
        // ScrollWindowEx fills an existing region and does not take it over, so it is made here
        // and deleted after the call.
        HRGN rgn = CreateRectRgn(0, 0, 0, 0);
        ScrollWindowEx(Pick(in), in.Coord(), in.Coord(), (in.U8() & 1) ? &a : nullptr, (in.U8() & 1) ? &b : nullptr, rgn,
                       &upd, in.U8() & 7);
        DeleteObject(rgn);
        break;
      }
      case 10: {
        // With 16 extra bytes per window, 8-byte values fit at offsets 0 and 8, but one at 12
        // would end at 20; -100 is no valid index.
        static const int idx[] = {GWL_STYLE, GWL_EXSTYLE, GWLP_USERDATA, GWLP_ID, GWLP_HWNDPARENT, 0, 8, 12, -100};
        const int i = idx[in.U8() % 9];
        LONG_PTR v = i == GWLP_HWNDPARENT ? reinterpret_cast<LONG_PTR>(Pick(in)) : LONG_PTR(in.U32());
        SetWindowLongPtrW(Pick(in), i, v);
        break;
      }
      case 11: SetParent(Pick(in), (in.U8() & 3) ? Pick(in) : nullptr); break;
      case 12:
        switch (in.U8() % 6) {
          case 0: SetFocus(Pick(in)); break;
          case 1: SetCapture(Pick(in)); break;
          case 2: ReleaseCapture(); break;
          case 3: SetActiveWindow(Pick(in)); break;
          case 4: EnableWindow(Pick(in), in.U8() & 1); break;
          default: SetForegroundWindow(Pick(in));
        }
        break;
      case 13: {
        HWND w = Pick(in);
        HDC dc = (in.U8() & 1) ? GetDC(w) : GetDCEx(w, nullptr, in.U32() & 0x2003FF);
        if (dc) {
          Rectangle(dc, in.Coord(), in.Coord(), in.Coord(), in.Coord());
          ReleaseDC(w, dc);
        }
        break;
      }
      case 14: {
        HWND w = Pick(in);
        const UINT_PTR id = in.U8();
        if (in.U8() & 1) {
          const UINT_PTR made = SetTimer(w, id, in.U8(), nullptr);
          // SetTimer picks the id itself when there is no window, so the returned value is what
          // has to be recorded.
          if (!w && made) g_threadTimers.push_back(made);
        } else {
          KillTimer(w, id);
        }
        break;
      }
      case 15: {
        HRGN r = (in.U8() & 1) ? CreateEllipticRgn(in.Coord(), in.Coord(), in.Coord(), in.Coord()) : nullptr;
        // On success the system owns the region; only after a failure must it be deleted here.
        if (!SetWindowRgn(Pick(in), r, in.U8() & 1) && r) DeleteObject(r);
        break;
      }
      case 16: {
        const uint8_t op = in.U8() % 5;
        if (op == 0 && !clipboardOpen) clipboardOpen = OpenClipboard(Pick(in));
        if (op == 1) EmptyClipboard();
        if (op == 2) {  // arbitrary bytes, terminated or not
          const size_t n = in.U8();
          // A size of 0 gives a handle without memory, so the lock returns null, and the fill loop
          // then writes nothing.
          HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, n);
          if (h) {
            uint8_t* p = static_cast<uint8_t*>(GlobalLock(h));
            for (size_t i = 0; i < n; ++i) p[i] = in.U8();
            GlobalUnlock(h);
            // The clipboard owns the block once it accepts it. When it refuses, for instance
            // because it is not open, the block is freed here.
            if (!SetClipboardData((in.U8() & 1) ? CF_TEXT : CF_UNICODETEXT, h)) GlobalFree(h);
          }
        }
        if (op == 3) {
          // The handle still belongs to the clipboard, so it is unlocked but not freed.
          HANDLE h = GetClipboardData((in.U8() & 1) ? CF_TEXT : CF_UNICODETEXT);
          if (h) {
            const char* p = static_cast<const char*>(GlobalLock(h));
            // Within the block: one the input set itself need not be terminated.
            volatile size_t k = p ? strnlen(p, GlobalSize(h)) : 0;
            (void)k;
            GlobalUnlock(h);
          }
        }
        if (op == 4 && CloseClipboard()) clipboardOpen = false;
        break;
      }
      case 17: {
        // The first monitor starts at the origin and measures 100 to 2140 each way; the second may
        // lie anywhere and even be inverted.
        RECT mons[2] = {{0, 0, 100 + in.U8() * 8, 100 + in.U8() * 8}, {in.Coord(), in.Coord(), in.Coord(), in.Coord()}};
        QkUi_SetMonitors(1 + in.U8() % 2, mons, nullptr);
        break;
      }
      case 18:
        switch (in.U8() % 4) {
          case 0: CreateCaret(Pick(in), nullptr, in.U8() % 40, in.U8() % 40); break;
          case 1: ShowCaret(Pick(in)); break;
          case 2: SetCaretPos(in.Coord(), in.Coord()); break;
          default: HideCaret(nullptr);
        }
        break;
      case 19: {
        std::u16string t(size_t(in.U8() % 40), u'x');
        for (auto& c : t) c = char16_t(in.I16());
        SetWindowTextW(Pick(in), t.c_str());
        WCHAR buf[8];
        // The count passed is 0 to 8, within buf.
        GetWindowTextW(Pick(in), buf, int(in.U8() % 9));
        break;
      }
      case 20: {
        // Fetched once, on first use, and kept for later steps until the clean-up releases it.
        if (!screen) screen = GetDC(nullptr);
        if (in.U8() & 1)
          SetPixel(screen, in.Coord(), in.Coord(), in.U32());
        else
          GetPixel(screen, in.Coord(), in.Coord());
        break;
      }
      // Index 0 is WM_NULL, whose value 0 means disarmed, so this step can also switch the
      // self-destruct off.
      case 21: g_destroyOn = kMessages[in.U8() % (sizeof(kMessages) / sizeof(kMessages[0]))]; break;
      case 22: {
        POINT p = {in.Coord(), in.Coord()};
        WindowFromPoint(p);
        ChildWindowFromPointEx(Pick(in), p, in.U8() & 7);
        MapWindowPoints(Pick(in), Pick(in), &p, 1);
        break;
      }
      default: {
        WINDOWPLACEMENT wp = {sizeof(wp), in.U8() & 3u, UINT(in.U8() % 12), {in.Coord(), in.Coord()},
                              {in.Coord(), in.Coord()}, {in.Coord(), in.Coord(), in.Coord(), in.Coord()}};
        SetWindowPlacement(Pick(in), &wp);
        GetWindowPlacement(Pick(in), &wp);
      }
    }
  }
  // Delivers posted messages while their windows still exist.
  QkUi_PumpIdle();
  if (screen) ReleaseDC(nullptr, screen);
  DestroyCaret();
  if (clipboardOpen) {
    // Emptied while still open, so that these bytes do not reach the next input.
    EmptyClipboard();
    CloseClipboard();
  }
  // Newest first, with a check because a handle may be long dead or have gone down with its
  // parent.
  for (auto it = g_windows.rbegin(); it != g_windows.rend(); ++it)
    if (IsWindow(*it)) DestroyWindow(*it);
  for (UINT_PTR t : g_threadTimers) KillTimer(nullptr, t);
  g_threadTimers.clear();
  // Drains whatever the destruction itself queued before the state is reset.
  QkUi_PumpIdle();
  QkUi_ResetState();
  return 0;
}
