/*
 * Turns wheel input and a middle-button auto-scroll run into scroll messages or callbacks for a
 * target window. A run lives in a caller-owned record: QkWheel_AutoScrollInit completes it,
 * creates a small topmost icon window at the origin, gives it the capture and starts its timer.
 * Each timer tick then scrolls by the pointer's distance from the origin square, until a click,
 * key, wheel turn or loss of capture ends the run and zeroes the record. Separately, wheel
 * messages can be handed to the window under the pointer, and the host program can be entered in
 * the mouse driver's exception list in the registry.
 */
#include "ui/controls/qkwheel.h"

#include <cstring>
#include <vector>

#include "base/qkpath.h"
#include "base/qkresource.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

constexpr LPCWSTR kOriginIconClass = u"QK.OriginIcon";
constexpr LPCWSTR kExceptionsKey = u"Control Panel\\Microsoft Input Devices\\Mouse\\Exceptions";
// Must not be black: CreateRegionFromBitmap rejects colour 0. Cursor pixels of exactly this colour
// would become holes in the icon's shape.
constexpr COLORREF kMagenta = RGB(255, 0, 255);

// Module state: the hover-forwarding switch, its nesting guard, the wheel-lines setting and the
// window it was read for, and the horizontal tick counter that all records share.
BOOL g_hoverSwitch = TRUE;
bool g_hoverBusy = false;
HWND g_linesWindow = nullptr;
UINT g_lines = 3;
UINT g_horzTicks = 0;

// The style bit alone is not enough: a bar whose range is a single point, such as 0 to 0, has
// nowhere to scroll and counts as absent.
bool Scrollable(HWND hwnd, int bar) {
  const LONG style = GetWindowLongW(hwnd, GWL_STYLE);
  if (!(style & (bar == SB_VERT ? WS_VSCROLL : WS_HSCROLL))) return false;
  int minimum = 0, maximum = 0;
  GetScrollRange(hwnd, bar, &minimum, &maximum);
  return minimum != maximum;
}

// Null while the icon is being created, because the pointer is stored only afterwards, and null
// again once teardown has cleared it. The window procedure falls back to default handling in both
// phases.
tQKAUTOSCROLL* RecordOf(HWND icon) { return reinterpret_cast<tQKAUTOSCROLL*>(GetWindowLongPtrW(icon, GWLP_USERDATA)); }

POINT PointerInTarget(const tQKAUTOSCROLL* a) {
  POINT p;
  GetCursorPos(&p);
  ScreenToClient(a->hwndTarget, &p);
  return p;
}

// One axis of a tick: the direction and the lines for the pointer's distance beyond the square.
void AxisLines(int at, int low, int high, UINT perLine, UINT& direction, UINT& lines) {
  // Guards the divisions below against a caller's zero.
  if (!perLine) perLine = 1;
  direction = 2;
  lines = 0;
  if (at < low) {
    direction = 1;
    // With low 84, a pointer at 30 and 25 pixels per line, (84 - 30) / 25 gives 2 lines. At 80 the
    // quotient is 0, which is raised to 1 so that leaving the square has an effect at once.
    lines = (UINT)(low - at) / perLine;
    if (!lines) lines = 1;
  } else if (at > high) {
    lines = (UINT)(at - high) / perLine;
    if (!lines) lines = 1;
  }
}

void Tick(tQKAUTOSCROLL* a) {
  const POINT p = PointerInTarget(a);
  if (PtInRect(&a->rcOrigin, p)) return;
  UINT direction, lines;
  if (a->fHorz) {
    AxisLines(p.x, a->rcOrigin.left, a->rcOrigin.right, a->nPixelsPerLine, direction, lines);
    if (a->pfnScroll) {
      // The callback takes axis 1 for horizontal and 2 for vertical, and direction 1 for left or
      // up and 2 for right or down, the same codes QkWheel_ScrollWindow uses.
      a->pfnScroll(a->hwndTarget, 1, direction, lines);
    } else if (++g_horzTicks >= a->nHorzTicks) {
      // Reached only on every nHorzTicks-th tick that gets this far. With the defaults of 75 ms
      // and 3 ticks, horizontal messages go out about every 225 ms. Unlike the vertical path, the
      // number of lines is not capped here.
      for (UINT i = 0; i < lines; ++i) {
        if (a->fInvalidate) InvalidateRect(a->hwndTarget, &a->rcOrigin, TRUE);
        SendMessageW(a->hwndTarget, WM_HSCROLL, direction == 1 ? SB_LINELEFT : SB_LINERIGHT, 0);
      }
      g_horzTicks = 0;
    }
  }
  if (a->fVert) {
    AxisLines(p.y, a->rcOrigin.top, a->rcOrigin.bottom, a->nPixelsPerLine, direction, lines);
    if (a->pfnScroll)
      a->pfnScroll(a->hwndTarget, 2, direction, lines);
    else
      QkWheel_ScrollWindow(a->hwndTarget, 2, direction, (int)lines);
  }
  // Paints what the horizontal messages invalidated now, rather than when the queue next runs
  // empty.
  if (a->fHorz && !a->pfnScroll && a->fInvalidate) UpdateWindow(a->hwndTarget);
}

// The record comes from the window's user data, and QkWheel_AutoScrollTerminate zeroes it. No case
// may therefore read the record after that call, which is why each one returns straight away.
LRESULT CALLBACK OriginIconWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  tQKAUTOSCROLL* a = RecordOf(hwnd);
  if (!a) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (dc && a->hdcMem) BitBlt(dc, 0, 0, 32, 32, a->hdcMem, 0, 0, SRCCOPY);
      EndPaint(hwnd, &ps);
      return 0;
    }
    // TRUE stops further processing, so the class's arrow cursor does not replace the zone cursor.
    case WM_SETCURSOR: QkWheel_AutoScrollSetCursor(a); return TRUE;
    case WM_TIMER: Tick(a); return 0;
    case WM_KEYDOWN:
    case WM_MOUSEWHEEL:
      // These messages go to the focus window, so they arrive because CreateOriginIcon moved the
      // focus to the icon for an interactive run.
      if (a->fInteractive && GetCapture() == hwnd) QkWheel_AutoScrollTerminate(a);
      return 0;
    case WM_CAPTURECHANGED:
      if (a->fInteractive) QkWheel_AutoScrollTerminate(a);
      return 0;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP: {
      POINT p = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      // The origin square is kept in the target's client coordinates, while the message carries
      // the icon's. With the origin at (100, 100), the icon's point (16, 16) maps to (100, 100).
      MapWindowPoints(hwnd, a->hwndTarget, &p, 1);
      if (a->fInteractive && GetCapture() == hwnd) {
        if (msg == WM_MOUSEMOVE) {
          // Windows sends no WM_SETCURSOR while the mouse is captured, so the cursor has to follow
          // the pointer from here.
          QkWheel_AutoScrollSetCursor(a);
          return 0;
        }
        // A middle click on the spot starts a run that lasts until the next click.
        if (msg == WM_MBUTTONUP && PtInRect(&a->rcOrigin, p)) return 0;
        QkWheel_AutoScrollTerminate(a);
        return 0;
      }
      if (a->fInteractive && msg == WM_MOUSEMOVE) {
        QkWheel_AutoScrollSetCursor(a);
        return 0;
      }
      // Without an interactive run's capture, the icon passes the mouse message on to the window
      // it covers, with the point already converted.
      PostMessageW(a->hwndTarget, msg, wp, MAKELPARAM(p.x, p.y));
      return 0;
    }
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The image's region, the bitmap lent for the call by the record's memory DC.
HRGN IconRegion(tQKAUTOSCROLL* a) {
  // A bitmap can be selected into only one DC at a time, and CreateRegionFromBitmap selects it
  // into its own. It is taken out of the memory DC first and put back afterwards for WM_PAINT to
  // copy from.
  SelectObject(a->hdcMem, a->hbmOld);
  HRGN region = qk::CreateRegionFromBitmap(a->hbmIcon, kMagenta);
  SelectObject(a->hdcMem, a->hbmIcon);
  return region;
}

// Fails only when the window cannot be created. If a step of the image fails, the icon still
// exists, just without a picture. The class is registered once per instance, and the popup is
// owned by the target, so its position is in screen coordinates.
bool CreateOriginIcon(tQKAUTOSCROLL* a) {
  WNDCLASSW wc = {};
  if (!GetClassInfoW(a->hInstance, kOriginIconClass, &wc)) {
    wc = WNDCLASSW{};
    wc.lpfnWndProc = OriginIconWndProc;
    wc.hInstance = a->hInstance;
    wc.hbrBackground = (HBRUSH)GetStockObject(NULL_BRUSH);
    wc.hCursor = QkLoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = kOriginIconClass;
    RegisterClassW(&wc);
  }
  POINT at = a->ptOrigin;
  ClientToScreen(a->hwndTarget, &at);
  HWND icon = CreateWindowExW(WS_EX_WINDOWEDGE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOPARENTNOTIFY,
                              kOriginIconClass, nullptr, WS_POPUP, at.x - 16, at.y - 16, 32, 32, a->hwndTarget, nullptr,
                              a->hInstance, nullptr);
  if (!icon) return false;
  a->hwndIcon = icon;
  SetWindowLongPtrW(icon, GWLP_USERDATA, (LONG_PTR)a);
  a->hcurOrigin = QkGetUICursor(a->fHorz && a->fVert ? 52 : a->fHorz ? 51 : 50);
  // The image: the cursor over magenta.
  a->hdcTarget = GetDC(a->hwndTarget);
  a->hbmIcon = a->hdcTarget ? CreateCompatibleBitmap(a->hdcTarget, 32, 32) : nullptr;
  // Each handle is made only if the one before it succeeded, so a non-null hdcMem also vouches for
  // hbmIcon and hdcTarget. The code that paints and cleans up relies on that.
  a->hdcMem = a->hbmIcon ? CreateCompatibleDC(a->hdcTarget) : nullptr;
  HRGN region = nullptr;
  if (a->hdcMem) {
    a->hbmOld = SelectObject(a->hdcMem, a->hbmIcon);
    // CreateRegionFromBitmap reads its size from these dimensions, which are zero on a new bitmap
    // and would make it return null.
    SetBitmapDimensionEx(a->hbmIcon, 32, 32, nullptr);
    HBRUSH magenta = CreateSolidBrush(kMagenta);
    const RECT all = {0, 0, 32, 32};
    FillRect(a->hdcMem, &all, magenta);
    DeleteObject(magenta);
    DrawIconEx(a->hdcMem, 0, 0, (HICON)a->hcurOrigin, 32, 32, 0, nullptr, DI_NORMAL);
    region = IconRegion(a);
    if (!region) {
      // No shape in the image: a white disc with a black outline under the cursor.
      HGDIOBJ oldBrush = SelectObject(a->hdcMem, GetStockObject(WHITE_BRUSH));
      HGDIOBJ oldPen = SelectObject(a->hdcMem, GetStockObject(BLACK_PEN));
      Ellipse(a->hdcMem, 0, 0, 31, 31);
      SelectObject(a->hdcMem, oldPen);
      SelectObject(a->hdcMem, oldBrush);
      DrawIconEx(a->hdcMem, 0, 0, (HICON)a->hcurOrigin, 32, 32, 0, nullptr, DI_NORMAL);
      region = CreateEllipticRgn(0, 0, 32, 32);
    }
  }
  // After a successful SetWindowRgn the system owns the region and it must not be deleted. Only a
  // refused one is still ours.
  if (region && !SetWindowRgn(icon, region, FALSE)) DeleteObject(region);
  ShowWindow(icon, SW_SHOWNOACTIVATE);
  UpdateWindow(icon);
  if (a->fInteractive) {
    // Remembered so that DestroyOriginIcon can give the focus back. The icon needs it for a key
    // press or wheel turn to end the run.
    a->hwndPrevFocus = GetFocus();
    SetFocus(icon);
  }
  return true;
}

// Undoes CreateOriginIcon and copes with a partly built icon, since each handle is tested. The
// focus goes back while the icon still exists, and only if its former holder is still a window.
void DestroyOriginIcon(tQKAUTOSCROLL* a) {
  if (a->fInteractive && a->hwndPrevFocus && IsWindow(a->hwndPrevFocus)) SetFocus(a->hwndPrevFocus);
  if (a->hwndIcon) {
    // Messages of the icon's last moments no longer reach the record.
    SetWindowLongPtrW(a->hwndIcon, GWLP_USERDATA, 0);
    DestroyWindow(a->hwndIcon);
  }
  // A bitmap cannot be deleted while selected into a DC, so the old one goes back in before
  // hbmIcon is deleted.
  if (a->hdcMem) SelectObject(a->hdcMem, a->hbmOld);
  if (a->hbmIcon) DeleteObject(a->hbmIcon);
  if (a->hdcMem) DeleteDC(a->hdcMem);
  if (a->hdcTarget) ReleaseDC(a->hwndTarget, a->hdcTarget);
  a->hwndIcon = nullptr;
  a->hcurOrigin = nullptr;
  a->hbmIcon = nullptr;
  a->hdcTarget = nullptr;
  a->hdcMem = nullptr;
  a->hbmOld = nullptr;
}

// A sub-key's name read as a decimal number (0 when it is none).
long KeyNumber(const WCHAR* name) {
  long n = 0;
  int i = 0;
  while (name[i] == u' ' || name[i] == u'\t') ++i;
  bool negative = false;
  if (name[i] == u'-' || name[i] == u'+') negative = name[i++] == u'-';
  // Stopping once n reaches 100000000 keeps the result at or below 999999999, which fits a 32-bit
  // long. Trailing text is ignored, so "1001x" reads as 1001.
  for (; name[i] >= u'0' && name[i] <= u'9' && n < 100000000; ++i) n = n * 10 + (name[i] - u'0');
  return negative ? -n : n;
}

// Digits come out lowest first and are then reversed: 1003 is collected as 3, 0, 0, 1. Expects a
// number that is not negative, and stops at 15 digits to leave room for the terminator.
void DecimalName(long n, WCHAR (&out)[16]) {
  WCHAR digits[16];
  int k = 0;
  do {
    digits[k++] = (WCHAR)(u'0' + n % 10);
    n /= 10;
  } while (n && k < 15);
  int j = 0;
  while (k) out[j++] = digits[--k];
  out[j] = 0;
}

}  // namespace

namespace qk {

// Builds the region of the pixels that do not have the transparent colour. Returns null for a
// black key colour, for a bitmap without dimensions set by SetBitmapDimensionEx, when a step
// fails, and when no pixel is transparent. The caller owns the result, and the bitmap must not be
// selected into any DC during the call.
HRGN CreateRegionFromBitmap(HBITMAP bitmap, COLORREF transparent) {
  SIZE dim = {};
  if (!bitmap || !transparent || !GetBitmapDimensionEx(bitmap, &dim) || dim.cx <= 0 || dim.cy <= 0) return nullptr;
  BITMAP bm = {};
  if (!GetObjectW(bitmap, sizeof bm, &bm)) return nullptr;
  const int w = dim.cx < bm.bmWidth ? dim.cx : bm.bmWidth, h = dim.cy < bm.bmHeight ? dim.cy : bm.bmHeight;
  if (w <= 0 || h <= 0) return nullptr;
  HDC src = CreateCompatibleDC(nullptr);
  HDC dst = src ? CreateCompatibleDC(nullptr) : nullptr;
  HBITMAP mono = dst ? CreateBitmap(w, h, 1, 1, nullptr) : nullptr;
  HRGN region = nullptr;
  bool any = false;
  if (mono) {
    HGDIOBJ oldSrc = SelectObject(src, bitmap);
    HGDIOBJ oldDst = SelectObject(dst, mono);
    // A copy from colour to monochrome compares each pixel with the source DC's background colour,
    // so this must come before the BitBlt.
    SetBkColor(src, transparent);
    BitBlt(dst, 0, 0, w, h, src, 0, 0, SRCCOPY);  // pixels of the transparent colour become 1
    // GetDIBits requires that the bitmap is not selected into a DC.
    SelectObject(dst, oldDst);
    SelectObject(src, oldSrc);
    // Rows of a DIB are padded to 4 bytes: 32 pixels take 4 bytes and 33 take 8.
    const int stride = ((w + 31) / 32) * 4;
    std::vector<BYTE> rows((size_t)stride * h);
    struct {
      BITMAPINFOHEADER header;
      // A 1-bit DIB has two palette entries and GetDIBits fills both, while a plain BITMAPINFO has
      // room for only one.
      RGBQUAD colours[2];
    } info = {};
    info.header.biSize = sizeof(BITMAPINFOHEADER);
    info.header.biWidth = w;
    info.header.biHeight = -h;  // top-down
    info.header.biPlanes = 1;
    info.header.biBitCount = 1;
    if (GetDIBits(src, mono, 0, (UINT)h, rows.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS) == h) {
      region = CreateRectRgn(0, 0, 0, 0);
      for (int y = 0; region && y < h; ++y) {
        const BYTE* row = rows.data() + (size_t)y * stride;
        // The leftmost pixel is the highest bit of a byte: x = 10 is byte 1, shifted right by 5.
        auto bit = [row](int x) { return (row[x / 8] >> (7 - x % 8)) & 1; };
        for (int x = 0; x < w;) {
          if (!bit(x)) {
            ++x;
            continue;
          }
          const int start = x;
          while (x < w && bit(x)) ++x;
          HRGN run = CreateRectRgn(start, y, x, y + 1);
          CombineRgn(region, region, run, RGN_OR);
          DeleteObject(run);
          any = true;
        }
      }
      if (region) {
        HRGN whole = CreateRectRgn(0, 0, w, h);
        // Up to here the region holds the transparent runs. All of them lie inside the full
        // rectangle, so XOR leaves the rest: a 32-pixel row that is transparent at 0 to 4 and 20
        // to 31 keeps 5 to 19.
        CombineRgn(region, region, whole, RGN_XOR);
        DeleteObject(whole);
      }
    }
  }
  if (region && !any) {
    DeleteObject(region);
    region = nullptr;
  }
  if (mono) DeleteObject(mono);
  if (dst) DeleteDC(dst);
  if (src) DeleteDC(src);
  return region;
}

}  // namespace qk

// The result is that of the registry entry: 0 on success or when the host is already listed,
// otherwise the error from creating the key.
QK_API LONG QkWheel_Initialize(HINSTANCE, BOOL enable) {
  g_hoverSwitch = enable;
  return QkWheel_ExcludeIntelliPointScrolling();
}

QK_API void QkWheel_Terminate(HINSTANCE) {}

QK_API void QkWheel_UpdatePrefs(BOOL enable) { g_hoverSwitch = enable; }

QK_API BOOL QkWheel_CreateQkGlobalSubclasses() { return 0; }

QK_API void QkWheel_DeleteQkGlobalSubclasses() {}

// Offers a wheel message that reached the focus window to the window under the pointer. TRUE tells
// the caller that the message is dealt with. Only windows of this process qualify, and a held
// capture keeps the message where it is.
QK_API BOOL QkWheel_PassToHover(HWND hwnd, WPARAM wParam, LPARAM lParam) {
  if (!g_hoverSwitch || GetCapture() || (wParam & QKWHEEL_PASSEDTOHOVER) || hwnd != GetFocus()) return FALSE;
  if (g_hoverBusy) return FALSE;
  // SendMessage below can lead back into this function before it returns. The guard, together with
  // the flag added to wParam, keeps a message from being handed round in circles.
  g_hoverBusy = true;
  BOOL result = FALSE;
  const POINT p = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  HWND under = WindowFromPoint(p);
  DWORD pid = 0;
  if (under && under != hwnd && GetWindowThreadProcessId(under, &pid) && pid == GetCurrentProcessId()) {
    // A disabled window gets no message, yet the result is still TRUE, so the focus window does
    // not scroll in its place.
    if (IsWindowEnabled(under)) SendMessageW(under, WM_MOUSEWHEEL, wParam | QKWHEEL_PASSEDTOHOVER, lParam);
    result = TRUE;
  }
  g_hoverBusy = false;
  return result;
}

// Returns null and leaves controlId untouched unless the message carries the from-child flag.
QK_API HWND QkWheel_GetControlWindow(WPARAM wParam, LPARAM lParam, int* controlId) {
  if (!(wParam & QKWHEEL_FROMCHILD)) return nullptr;
  const POINT p = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  HWND under = WindowFromPoint(p);
  if (under && controlId) *controlId = GetDlgCtrlID(under);
  return under;
}

// Scrolls by sending line messages. With the default axis, vertical wins unless Shift is down and
// both bars can scroll; with neither bar scrollable nothing is sent. An explicit line count is
// capped at 5, so 12 lines become 5 messages.
QK_API void QkWheel_ScrollWindow(HWND hwnd, UINT axis, UINT direction, int lines) {
  if (lines == 0) return;
  if (axis == QKWHEEL_DEFAULT) {
    const bool vert = Scrollable(hwnd, SB_VERT), horz = Scrollable(hwnd, SB_HORZ);
    if (vert && !(horz && GetKeyState(VK_SHIFT) < 0))
      axis = 2;
    else if (horz)
      axis = 1;
    else
      return;
  }
  UINT count;
  if (lines == QKWHEEL_DEFAULT) {
    // The user's setting is cached for the last window scrolled, so a change to it is noticed only
    // when a different window comes along.
    if (hwnd != g_linesWindow) {
      UINT setting = 3;
      SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &setting, 0);
      g_lines = setting ? setting : 3;
      g_linesWindow = hwnd;
    }
    count = axis == 1 ? 1 : g_lines;
  } else {
    count = (UINT)lines > 5 ? 5 : (UINT)lines;
  }
  // The page setting is the largest UINT, not a real count. It has to be caught before the loop,
  // which would otherwise send some four billion messages.
  if (axis == 2 && lines == QKWHEEL_DEFAULT && count == WHEEL_PAGESCROLL) {
    SendMessageW(hwnd, WM_VSCROLL, direction == 1 ? SB_PAGEUP : SB_PAGEDOWN, 0);
    return;
  }
  const UINT msg = axis == 1 ? WM_HSCROLL : WM_VSCROLL;
  // The up and down codes have the same values as left and right, so one pair serves both axes.
  const WPARAM code = direction == 1 ? SB_LINEUP : SB_LINEDOWN;
  for (UINT i = 0; i < count; ++i) SendMessageW(hwnd, msg, code, 0);
}

// Before the call the caller sets the target, instance, origin and options. Defaults and the
// square are filled in even when the result is FALSE. The image handles are overwritten without
// being released, so a running record must be terminated first. A record that is not interactive
// gets no icon, capture or timer here.
QK_API BOOL QkWheel_AutoScrollInit(tQKAUTOSCROLL* a) {
  if (!a) return FALSE;
  BOOL ok = IsWindow(a->hwndTarget) && a->hInstance;
  if (ok && a->fInteractive) {
    if (Scrollable(a->hwndTarget, SB_VERT)) a->fVert = TRUE;
    if (Scrollable(a->hwndTarget, SB_HORZ)) a->fHorz = TRUE;
    // When both bars can scroll, holding Shift at the start limits the run to the horizontal axis.
    if (a->fHorz && a->fVert && GetKeyState(VK_SHIFT) < 0) a->fVert = FALSE;
  }
  if (!a->fHorz && !a->fVert) ok = FALSE;
  if (a->nOriginHalf == QKWHEEL_DEFAULT) a->nOriginHalf = 16;
  if (a->nTimerMs == QKWHEEL_DEFAULT) a->nTimerMs = 75;
  if (a->nPixelsPerLine == QKWHEEL_DEFAULT) a->nPixelsPerLine = 25;
  if (a->nHorzTicks == QKWHEEL_DEFAULT) a->nHorzTicks = 3;
  // With the origin at (100, 100) and a half size of 16, the square runs from 84 to 116, matching
  // the 32-pixel icon centred on the same point.
  a->rcOrigin = RECT{a->ptOrigin.x - a->nOriginHalf, a->ptOrigin.y - a->nOriginHalf, a->ptOrigin.x + a->nOriginHalf,
                     a->ptOrigin.y + a->nOriginHalf};
  a->hbmIcon = nullptr;
  a->hdcTarget = nullptr;
  a->hdcMem = nullptr;
  a->hbmOld = nullptr;
  a->hcurOrigin = nullptr;
  if (ok && a->fInteractive) {
    // The icon must exist first, because both the capture and the timer belong to its window.
    if (!QkWheel_AutoScrollOriginIcon(a, 1)) return FALSE;
    QkWheel_AutoScrollSetCursor(a);
    SetCapture(a->hwndIcon);
    SetTimer(a->hwndIcon, QKWHEEL_DEFAULT, a->nTimerMs, nullptr);
  }
  return ok;
}

// Ends a run and zeroes the whole record, options included, so the caller has to fill it in again
// before another Init. Calling it on a zeroed record does no harm.
QK_API void QkWheel_AutoScrollTerminate(tQKAUTOSCROLL* a) {
  if (!a) return;
  if (a->fInteractive && a->hwndIcon) {
    HWND icon = a->hwndIcon;
    SetWindowLongPtrW(icon, GWLP_USERDATA, 0);  // the capture's loss below must not end the run twice
    KillTimer(icon, QKWHEEL_DEFAULT);
    const bool captured = GetCapture() == icon;
    QkWheel_AutoScrollOriginIcon(a, 2);
    if (captured && GetCapture() == icon) ReleaseCapture();
  }
  std::memset(a, 0, sizeof *a);
}

// Holding the capture is part of the test: an icon that merely exists does not count as a run.
QK_API BOOL QkWheel_AutoScrollInProgress(const tQKAUTOSCROLL* a) {
  return a && a->fInteractive && a->hwndIcon && GetCapture() == a->hwndIcon;
}

QK_API BOOL QkWheel_AutoScrollPtInOrigin(const tQKAUTOSCROLL* a, POINT pt) { return a && PtInRect(&a->rcOrigin, pt); }

// Operation 1 creates the icon, 2 destroys it, 3 hides it and 4 shows it again without activating
// it.
QK_API BOOL QkWheel_AutoScrollOriginIcon(tQKAUTOSCROLL* a, UINT operation) {
  if (!a) return FALSE;
  switch (operation) {
    case 1: return CreateOriginIcon(a) ? TRUE : FALSE;
    case 2: DestroyOriginIcon(a); return TRUE;
    case 3:
    case 4:
      if (!a->hwndIcon) return FALSE;
      ShowWindow(a->hwndIcon, operation == 3 ? SW_HIDE : SW_SHOWNOACTIVATE);
      UpdateWindow(a->hwndIcon);
      return TRUE;
    default: return FALSE;
  }
}

QK_API void QkWheel_AutoScrollSetCursor(tQKAUTOSCROLL* a) {
  if (!a || !a->hwndTarget) return;
  static const UINT kZones[3][3][3] = {
      {{45, 39, 43}, {42, 49, 40}, {46, 41, 44}},  // both axes, or none
      {{42, 48, 40}, {42, 48, 40}, {42, 48, 40}},  // horizontal only
      {{39, 39, 39}, {47, 47, 47}, {41, 41, 41}},  // vertical only
  };
  const POINT p = PointerInTarget(a);
  // The right and bottom edges count as outside, as they do for PtInRect in Tick. With a square
  // from 84 to 116 and both axes on, a pointer at (120, 90) gives column 2 and row 1, hence cursor
  // 40.
  const int column = p.x < a->rcOrigin.left ? 0 : p.x >= a->rcOrigin.right ? 2 : 1;
  const int row = p.y < a->rcOrigin.top ? 0 : p.y >= a->rcOrigin.bottom ? 2 : 1;
  const int axes = (a->fHorz && !a->fVert) ? 1 : (a->fVert && !a->fHorz) ? 2 : 0;
  SetCursor(QkGetUICursor(kZones[axes][row][column]));
}

// Adds the host executable to the exception list under a numbered sub-key, unless an entry
// numbered above 1000 already names it. Returns 0 when the entry exists or its key was created,
// otherwise the error from creating the key.
QK_API LONG QkWheel_ExcludeIntelliPointScrolling() {
  // The host's file name: the name and extension of the executable.
  WCHAR path[MAX_PATH] = {};
  QkGetModuleFileName(nullptr, path, MAX_PATH);
  WCHAR host[514] = {};
  {
    LPCWSTR name = QkGetFileNamePtrW(path);
    LPCWSTR dot = nullptr;
    for (LPCWSTR q = name; q && *q; ++q)
      if (*q == u'.') dot = q;
    int n = 0;
    for (LPCWSTR q = name; q && *q && q != dot && n < 256; ++q) host[n++] = *q;
    // The extension starts at the last dot. Without one this loop does nothing, and the loop above
    // has copied the whole name.
    for (LPCWSTR q = dot; q && *q && n < 512 && q - dot < 256; ++q) host[n++] = *q;
    host[n] = 0;
  }
  long highest = 1000;
  std::vector<long> taken;
  HKEY exceptions = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kExceptionsKey, 0, KEY_READ, &exceptions) == ERROR_SUCCESS) {
    for (DWORD index = 0;; ++index) {
      WCHAR name[256];
      // RegEnumKeyExW overwrites the length with that of the name it found, so it is set afresh
      // for each key.
      DWORD length = 256;
      if (RegEnumKeyExW(exceptions, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      const long number = KeyNumber(name);
      taken.push_back(number);
      // Entries at 2000 and above are looked at too, so that none is written twice.
      if (number > 1000) {
        HKEY sub = nullptr;
        if (RegOpenKeyExW(exceptions, name, 0, KEY_QUERY_VALUE, &sub) == ERROR_SUCCESS) {
          WCHAR file[257] = {};
          // The size is in bytes and covers 256 of the 257 characters. The last one stays zero, so
          // the text is terminated even if the stored value is not.
          DWORD type = 0, size = 512;
          const bool match = RegQueryValueExW(sub, u"Filename", nullptr, &type, reinterpret_cast<BYTE*>(file),
                                              &size) == ERROR_SUCCESS &&
                             type == REG_SZ && lstrcmpiW(file, host) == 0;
          RegCloseKey(sub);
          if (match) {
            RegCloseKey(exceptions);
            return 0;
          }
        }
      }
      // Numbers from 2000 up do not raise the starting point: 1001, 1002 and 2005 give 1002, and
      // the new entry becomes 1003.
      if (number < 2000 && number > highest) highest = number;
    }
    RegCloseKey(exceptions);
  }
  // The next number that no sub-key holds yet (another program's entry is never overwritten).
  long next = highest + 1;
  // Matters once the range below 2000 is used up: with 1999 and 2000 both taken, the search moves
  // on to 2001.
  for (bool clash = true; clash;) {
    clash = false;
    for (long t : taken)
      if (t == next) clash = true;
    if (clash) ++next;
  }
  WCHAR number[16];
  DecimalName(next, number);
  WCHAR subPath[128];
  {
    int n = 0;
    for (LPCWSTR q = kExceptionsKey; *q; ++q) subPath[n++] = *q;
    subPath[n++] = u'\\';
    for (LPCWSTR q = number; *q; ++q) subPath[n++] = *q;
    subPath[n] = 0;
  }
  HKEY key = nullptr;
  const LONG created =
      RegCreateKeyExW(HKEY_CURRENT_USER, subPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (created != ERROR_SUCCESS) return created;
  const DWORD version = 0xFFFFFFFF;
  static const WCHAR kDescription[] = u"Quenlo Application";
  // The length counts the terminator, as REG_SZ expects. Each value is written only if the one
  // before it succeeded.
  if (RegSetValueExW(key, u"Filename", 0, REG_SZ, reinterpret_cast<const BYTE*>(host),
                     (DWORD)((lstrlenW(host) + 1) * sizeof(WCHAR))) == ERROR_SUCCESS &&
      RegSetValueExW(key, u"Description", 0, REG_SZ, reinterpret_cast<const BYTE*>(kDescription),
                     (DWORD)sizeof kDescription) == ERROR_SUCCESS)
    RegSetValueExW(key, u"Version", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version), sizeof version);
  RegCloseKey(key);
  return 0;
}
