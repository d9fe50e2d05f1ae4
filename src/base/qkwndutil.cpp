/*
 * Keeps windows on the desktop, saves and restores their placements, centres them, measures and
 * moves dialog controls and toolbars, and turns packed DIBs into bitmaps. A restored placement is
 * read from a metric, has its caption tested against the monitors, and is shifted only if too
 * little of it shows. Centring works out a screen position, sends it through the same shift and
 * converts it to relative coordinates last. The control helpers convert screen rectangles to the
 * client coordinates of the dialog before they move a child. Nothing is remembered between calls.
 */
#include "base/qkwndutil.h"

#include <cstring>

namespace {

constexpr DWORD kPlacementSize = sizeof(WINDOWPLACEMENT);
// Placements are stored as raw bytes, so this size is part of the saved format;
// QkLoadWindowPlacement treats a value of another length as not read.
static_assert(kPlacementSize == 44);

RECT WorkAreaOf(const RECT& rc) {
  MONITORINFO mi = {};
  mi.cbSize = sizeof mi;
  // A rectangle that lies on no monitor goes to the nearest one.
  if (GetMonitorInfoW(MonitorFromRect(&rc, MONITOR_DEFAULTTONEAREST), &mi)) return mi.rcWork;
  // Without monitor information the clip box of the screen's device context serves as the work
  // area; without that context either, the result is an empty rectangle.
  RECT clip = {};
  HDC screen = GetDC(nullptr);
  if (screen) {
    GetClipBox(screen, &clip);
    ReleaseDC(nullptr, screen);
  }
  return clip;
}

RECT PrimaryWorkArea() {
  RECT work = {};
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0))
    work = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  return work;
}

// Leaves a margin of one sixteenth of the work area on each side: an area of 1920 by 1040 at 0,0
// gives 120,65 to 1800,975. The maximised position of -1,-1 also passes the test that mode 2 of
// QkLoadWindowPlacement makes, so a saved default is accepted again.
void DefaultPlacement(WINDOWPLACEMENT* wp) {
  const RECT work = PrimaryWorkArea();
  const LONG dx = (work.right - work.left) / 16, dy = (work.bottom - work.top) / 16;
  std::memset(wp, 0, sizeof *wp);
  wp->length = kPlacementSize;
  wp->showCmd = SW_SHOWNORMAL;
  wp->ptMinPosition = POINT{-1, -1};
  wp->ptMaxPosition = POINT{-1, -1};
  wp->rcNormalPosition = RECT{work.left + dx, work.top + dy, work.right - dx, work.bottom - dy};
}

// Carries the question into the monitor enumeration and the answer out: visible turns TRUE once
// one monitor shows at least need pixels of the caption in both directions.
struct CaptionTest {
  RECT caption;
  LONG need;
  BOOL visible;
};

// Each monitor is judged alone, so a caption split between two monitors counts as visible only if
// one of the pieces is large enough.
BOOL CALLBACK CaptionOnMonitor(HMONITOR, HDC, LPRECT monitor, LPARAM data) {
  CaptionTest* t = reinterpret_cast<CaptionTest*>(data);
  RECT overlap;
  if (IntersectRect(&overlap, &t->caption, monitor) && overlap.right - overlap.left >= t->need &&
      overlap.bottom - overlap.top >= t->need) {
    t->visible = TRUE;
    // Stopping early makes EnumDisplayMonitors itself return FALSE, which is why the caller reads
    // visible and not that result.
    return FALSE;
  }
  return TRUE;
}

RECT ReferenceRect(HWND reference, UINT flags) {
  // The primary screen is the answer for a null reference and for a window that no longer exists.
  RECT rc = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (reference && IsWindow(reference)) {
    if (flags & QKWC_CLIENT) {
      GetClientRect(reference, &rc);
      MapWindowPoints(reference, nullptr, reinterpret_cast<POINT*>(&rc), 2);
    } else {
      GetWindowRect(reference, &rc);
    }
  }
  return rc;
}

// The control's rectangle in the dialog's client coordinates.
bool ControlRect(HWND dialog, HWND control, RECT* rc) {
  if (!control || !GetWindowRect(control, rc)) return false;
  // Passing both corners as two points lets the call treat them as a rectangle, which keeps left
  // below right in a mirrored dialog.
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(rc), 2);
  return true;
}

}  // namespace

// ---- placements and the desktop -----------------------------------------------------------------

QK_API BOOL QkIsWindowCaptionVisible(const RECT* rect) {
  if (!rect) return FALSE;
  const LONG h = GetSystemMetrics(SM_CYSMCAPTION);
  // The strip tested is the top of the rectangle, as high as a small caption. Half that height
  // must show, but at least 3 pixels: a height of 20 asks for an overlap of 10 by 10, a height of
  // 5 for 3 by 3.
  CaptionTest t = {{rect->left, rect->top, rect->right, rect->top + h}, h / 2 > 3 ? h / 2 : 3, FALSE};
  EnumDisplayMonitors(nullptr, nullptr, CaptionOnMonitor, (LPARAM)&t);
  return t.visible;
}

// Moves the rectangle and never resizes it, with at most one shift on each axis. With a work area
// from 0 to 1920 and no margin, a rectangle from 1800 to 2100 gets dx = 1920 - 2100 = -180 and
// ends at 1620 to 1920.
QK_API void QkForceRectOntoDesktop(RECT* rect, int xMargin, int yMargin) {
  if (!rect) return;
  const RECT work = WorkAreaOf(*rect);
  LONG dx = 0, dy = 0;
  if (rect->left < work.left + xMargin)
    dx = work.left + xMargin - rect->left;
  else if (rect->right > work.right - xMargin)
    dx = work.right - xMargin - rect->right;
  if (rect->top < work.top + yMargin)
    dy = work.top + yMargin - rect->top;
  else if (rect->bottom > work.bottom - yMargin)
    dy = work.bottom - yMargin - rect->bottom;
  OffsetRect(rect, dx, dy);
}

// Only the popup's size is used; its old position is dropped. It opens away from the nearer edges,
// touching a corner of the anchor. In a work area of 1920 by 1040, an anchor at 100,100 to 200,120
// has its centre in the upper left quarter, so a popup of 300 by 200 goes to the right and below,
// at 200,120 to 500,320.
QK_API void QkForcePopupRectOntoDesktop(RECT* popup, const RECT* anchor, int xMargin, int yMargin) {
  if (!popup || !anchor) return;
  const RECT work = WorkAreaOf(*anchor);
  const LONG w = popup->right - popup->left, h = popup->bottom - popup->top;
  const LONG cx = (anchor->left + anchor->right) / 2, cy = (anchor->top + anchor->bottom) / 2;
  const LONG left = cx <= (work.left + work.right) / 2 ? anchor->right : anchor->left - w;
  const LONG top = cy <= (work.top + work.bottom) / 2 ? anchor->bottom : anchor->top - h;
  *popup = RECT{left, top, left + w, top + h};
  if (popup->left < work.left + xMargin || popup->right > work.right - xMargin || popup->top < work.top + yMargin ||
      popup->bottom > work.bottom - yMargin)
    QkForceRectOntoDesktop(popup, xMargin, yMargin);
}

QK_API void QkFixWindowPlacement(WINDOWPLACEMENT* wp) {
  if (!wp) return;
  // A window saved while minimised comes back in its normal state; a maximised one stays
  // maximised.
  if (wp->showCmd == SW_SHOWMINIMIZED) wp->showCmd = SW_SHOWNORMAL;
  // A window that hangs partly off the desktop keeps its place as long as enough of its caption
  // shows to drag it by.
  if (!QkIsWindowCaptionVisible(&wp->rcNormalPosition)) QkForceRectOntoDesktop(&wp->rcNormalPosition, 0, 0);
}

// Returns 0 when the stored placement is used and 1 otherwise. If nothing was read and the mode is
// not 2, the caller's record is left as it was.
QK_API int QkLoadWindowPlacement(HQKMETRIC metric, int valueId, int mode, WINDOWPLACEMENT* wp) {
  if (!wp) return 1;
  WINDOWPLACEMENT stored = {};
  const bool read = QkGetMetricBinary(metric, valueId, &stored, kPlacementSize) == kPlacementSize;
  if (read) *wp = stored;
  // Mode 2 accepts a stored placement only if both coordinates of its maximised position are
  // negative: -1,-1 is kept, while 0,0 is replaced by the default even though it was read.
  if (mode == 2 && (!read || !(stored.ptMaxPosition.x < 0 && stored.ptMaxPosition.y < 0))) {
    DefaultPlacement(wp);
    return 1;
  }
  return read ? 0 : 1;
}

// Mode 0 saves, mode 1 restores only what was stored, and mode 2 falls back to the default
// placement. A result of 1 is a success code (S_FALSE), so a FAILED test does not notice that
// nothing stored was used.
QK_API HRESULT QkWindowPlacement(HWND window, HQKMETRIC metric, int valueId, int mode) {
  if (!IsWindow(window)) return E_FAIL;
  WINDOWPLACEMENT wp = {};
  wp.length = kPlacementSize;
  if (mode == 0) {
    if (!GetWindowPlacement(window, &wp)) return E_FAIL;
    return QkSetMetricBinary(metric, valueId, &wp, kPlacementSize);
  }
  if (mode != 1 && mode != 2) return E_FAIL;
  const int loaded = QkLoadWindowPlacement(metric, valueId, mode, &wp);
  // With nothing stored, mode 1 leaves the window where it is.
  if (loaded != 0 && mode == 1) return 1;
  // The stored bytes have overwritten the length, and SetWindowPlacement depends on it being
  // right.
  wp.length = kPlacementSize;
  QkFixWindowPlacement(&wp);
  if (!SetWindowPlacement(window, &wp)) return E_FAIL;
  return loaded;
}

// ---- centring ------------------------------------------------------------------------------------

QK_API void QkComputeWndCenter(int width, int height, HWND reference, POINT pt, UINT flags, POINT* position) {
  if (!position) return;
  const RECT ref = ReferenceRect(reference, flags);
  const LONG rw = ref.right - ref.left, rh = ref.bottom - ref.top;
  POINT at = {ref.left + (rw - width) / 2, ref.top + (rh - height) / 2};
  // The low four bits hold one position value, not separate flags. A value without a case keeps
  // the plain centring worked out above.
  switch (flags & 0xF) {
    // Puts the point one third down the window on the line one third down the reference: 900 and
    // 300 pixels of height give an offset of 300 - 100 = 200, where plain centring gives 300.
    case QKWC_UPPERTHIRD: at.y = ref.top + rh / 3 - height / 3; break;
    case QKWC_CURSOR: {
      POINT cursor = {};
      GetCursorPos(&cursor);
      at = POINT{cursor.x - width / 2, cursor.y - height / 2};
      break;
    }
    case QKWC_POINT: at = POINT{pt.x - width / 2, pt.y - height / 2}; break;
    default: break;
  }
  RECT rc = {at.x, at.y, at.x + width, at.y + height};
  QkForceRectOntoDesktop(&rc, 0, 0);
  *position = POINT{rc.left, rc.top};
  // Kept on the desktop in screen coordinates, then made relative when asked.
  if (flags & QKWC_RELATIVE) {
    position->x -= ref.left;
    position->y -= ref.top;
  }
}

QK_API void QkWndCenterAndResize(HWND window, HWND reference, const SIZE* size, POINT pt, UINT flags) {
  if (!IsWindow(window)) return;
  // This flag overrides the reference passed in. A minimised parent has no useful rectangle, so
  // the null reference makes ReferenceRect use the screen.
  if (flags & QKWC_PARENT) {
    HWND parent = GetParent(window);
    reference = (parent && !IsIconic(parent)) ? parent : nullptr;
    // A child is placed in its parent's client coordinates: relative to the client area.
    if (reference && (GetWindowLongW(window, GWL_STYLE) & WS_CHILD)) flags |= QKWC_RELATIVE | QKWC_CLIENT;
  }
  RECT rc;
  GetWindowRect(window, &rc);
  // Without a size the current one is still needed for the centring, but SWP_NOSIZE below keeps
  // the window from being resized.
  const SIZE s = size ? *size : SIZE{rc.right - rc.left, rc.bottom - rc.top};
  POINT at = {};
  QkComputeWndCenter(s.cx, s.cy, reference, pt, flags, &at);
  SetWindowPos(window, nullptr, at.x, at.y, s.cx, s.cy, SWP_NOZORDER | SWP_NOACTIVATE | (size ? 0 : SWP_NOSIZE));
}

QK_API void QkWndCenter(HWND window, HWND reference, POINT pt, UINT flags) {
  QkWndCenterAndResize(window, reference, nullptr, pt, flags);
}

// ---- application instances -----------------------------------------------------------------------

namespace {
struct ClassCount {
  LPCWSTR cls;
  int count;
};
BOOL CALLBACK CountClass(HWND hwnd, LPARAM data) {
  ClassCount* c = reinterpret_cast<ClassCount*>(data);
  WCHAR name[129];
  if (GetClassNameW(hwnd, name, 129) && lstrcmpW(name, c->cls) == 0) ++c->count;
  return TRUE;
}
}  // namespace

QK_API HWND QkActivatePrevAppInstance(LPCWSTR windowClass) {
  if (!windowClass) return nullptr;
  HWND found = FindWindowW(windowClass, nullptr);
  if (!found) return nullptr;
  // If the other instance has a modal dialog open, its main window is disabled, so the last active
  // popup is the one to bring forward. The main window is still what the caller gets back.
  HWND popup = GetLastActivePopup(found);
  if (!popup) popup = found;
  if (IsIconic(popup)) {
    ShowWindow(popup, SW_RESTORE);
  } else {
    BringWindowToTop(found);
    SetForegroundWindow(popup);
  }
  return found;
}

// Counts top-level windows and not processes: an instance with two windows of the class adds 2,
// and the caller's own window counts once it exists.
QK_API int QkGetAppInstanceCount(LPCWSTR windowClass) {
  if (!windowClass) return 0;
  ClassCount c = {windowClass, 0};
  EnumWindows(CountClass, (LPARAM)&c);
  return c.count;
}

// ---- dialog controls -------------------------------------------------------------------------------

QK_API BOOL QkDlgGetControlRect(HWND dialog, HWND control, int id, RECT* rect) {
  if (!rect) return FALSE;
  // The id matters only when no control handle is given.
  if (!control && dialog) control = GetDlgItem(dialog, id);
  if (!ControlRect(dialog, control, rect)) {
    // On failure the caller's rectangle is empty rather than left unset.
    SetRectEmpty(rect);
    return FALSE;
  }
  return TRUE;
}

QK_API void QkDlgDeltaControlSize(HWND dialog, int id, int dx, int dy) {
  HWND control = GetDlgItem(dialog, id);
  RECT rc;
  if (!control || !GetClientRect(control, &rc)) return;
  RECT wr;
  GetWindowRect(control, &wr);
  // The window size follows the client size plus the frame the control has.
  const LONG frameW = (wr.right - wr.left) - rc.right, frameH = (wr.bottom - wr.top) - rc.bottom;
  // A client rectangle starts at 0,0, so its right and bottom are its width and height. A control
  // 104 wide with a client width of 100 has a frame of 4; with dx = 10 the new width is 100 + 10 +
  // 4 = 114.
  SetWindowPos(control, nullptr, 0, 0, rc.right + dx + frameW, rc.bottom + dy + frameH,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

QK_API void QkDlgDeltaControlMove(HWND dialog, int id, int dx, int dy) {
  HWND control = GetDlgItem(dialog, id);
  RECT rc;
  // SetWindowPos takes a child's position in its parent's client coordinates, which is the form
  // ControlRect delivers.
  if (!ControlRect(dialog, control, &rc)) return;
  SetWindowPos(control, nullptr, rc.left + dx, rc.top + dy, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The ids must be consecutive, with lastId included. The lowest checked button wins, and an empty
// range gives defaultId.
QK_API int QkDlgWhichRadioButton(HWND dialog, int firstId, int lastId, int defaultId) {
  for (int id = firstId; id <= lastId; ++id)
    if (IsDlgButtonChecked(dialog, id) == BST_CHECKED) return id;
  return defaultId;
}

// TRUE means that an open list was closed, so a caller can tell whether the request has been used
// up here.
QK_API BOOL QkDlgUndropComboBox() {
  HWND focus = GetFocus();
  if (!focus) return FALSE;
  // Ten characters are enough to decide: a longer name such as ComboBoxEx32 is cut to ComboBoxEx
  // and still equals neither name below.
  WCHAR name[11];
  GetClassNameW(focus, name, 11);
  if (lstrcmpiW(name, u"ComboBox") == 0) {
    if (!SendMessageW(focus, CB_GETDROPPEDSTATE, 0, 0)) return FALSE;
    SendMessageW(focus, CB_SHOWDROPDOWN, FALSE, 0);
    return TRUE;
  }
  // With both parameters 0, the message asks the parent to move the focus to the next control. The
  // result stays FALSE because no list was closed.
  if (lstrcmpiW(name, u"Edit") == 0) SendMessageW(GetParent(focus), WM_NEXTDLGCTL, 0, 0);
  return FALSE;
}

// A null list does nothing, and ids without a control are skipped, so one list can serve several
// variants of a dialog.
QK_API void QkDlgEnableControls(HWND dialog, const int* ids, int count, BOOL enable) {
  for (int i = 0; ids && i < count; ++i)
    if (HWND c = GetDlgItem(dialog, ids[i])) EnableWindow(c, enable);
}

// SW_SHOWNA makes a control visible without activating it, so the active window does not change.
QK_API void QkDlgShowControls(HWND dialog, const int* ids, int count, BOOL show) {
  for (int i = 0; ids && i < count; ++i)
    if (HWND c = GetDlgItem(dialog, ids[i])) ShowWindow(c, show ? SW_SHOWNA : SW_HIDE);
}

QK_API BOOL QkIsMouseInControl(HWND dialog, int id, int x, int y, BOOL clientCoordinates) {
  HWND control = GetDlgItem(dialog, id);
  RECT rc;
  if (!control) return FALSE;
  if (clientCoordinates) {
    if (!ControlRect(dialog, control, &rc)) return FALSE;
  } else if (!GetWindowRect(control, &rc)) {
    return FALSE;
  }
  // The right and bottom edges lie outside, so a point on the border of two adjoining controls
  // belongs to only one of them.
  return x >= rc.left && x < rc.right && y >= rc.top && y < rc.bottom;
}

QK_API void QkSetHorizHookControlPos(HWND hook, HWND main, int hookId, int mainId) {
  if (!main) main = GetParent(hook);
  HWND hookCtl = GetDlgItem(hook, hookId), mainCtl = GetDlgItem(main, mainId);
  RECT h, m;
  if (!ControlRect(hook, hookCtl, &h) || !GetWindowRect(mainCtl, &m)) return;
  // Both rectangles must be in the hook dialog's client coordinates before they are combined: left
  // and width come from the main control, top and height stay the hook control's own.
  MapWindowPoints(nullptr, hook, reinterpret_cast<POINT*>(&m), 2);
  SetWindowPos(hookCtl, nullptr, m.left, h.top, m.right - m.left, h.bottom - h.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

// TRUE means the hook dialog already reached the main dialog's right edge. FALSE follows both a
// widening and a failed measurement, so it does not tell these apart.
QK_API BOOL QkLineupHookWithMainDialog(HWND hook, HWND main) {
  if (!main) main = GetParent(hook);
  RECT h, m;
  if (!GetWindowRect(hook, &h) || !GetWindowRect(main, &m)) return FALSE;
  if (h.right >= m.right) return TRUE;
  SetWindowPos(hook, nullptr, 0, 0, m.right - h.left, h.bottom - h.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  return FALSE;
}

QK_API void Edit_CursorToEnd(HWND edit, BOOL newLine) {
  qk::EditCaretToEnd(edit);
  if (!newLine) return;
  DWORD start = 0;
  // The position is fetched through the pointer because the message's return value has only 16
  // bits for it.
  SendMessageW(edit, EM_GETSEL, (WPARAM)&start, 0);
  const LRESULT line = SendMessageW(edit, EM_LINEFROMCHAR, start, 0);
  // A caret that is not at the start of its line has text before it, so a line break is added. An
  // empty control or a text that already ends in a break has the caret at a line start and stays
  // unchanged.
  if ((LRESULT)start != SendMessageW(edit, EM_LINEINDEX, line, 0))
    SendMessageW(edit, EM_REPLACESEL, FALSE, (LPARAM)u"\r\n");
}

// ---- toolbars ------------------------------------------------------------------------------------

QK_API HWND QkCreateToolbarEmpty(HQKLANG hLang, HWND parent, DWORD style, UINT id, int height) {
  HWND toolbar = CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr, style, 0, 90, 0, height ? height : 30, parent,
                                 (HMENU)(UINT_PTR)id, QkLang_InstFromLang(hLang), nullptr);
  // The toolbar must know the size of the button structure before any buttons are added to it.
  if (toolbar) SendMessageW(toolbar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  return toolbar;
}

// Adds up the widths of the visible buttons and takes the largest height, starting from minHeight,
// or 30 if that is 0. A null toolbar gives a width of 0 and that starting height.
QK_API void QkGetToolbarSize(HWND toolbar, SIZE* size, int minHeight) {
  if (!size) return;
  LONG width = 0, height = minHeight ? minHeight : 30;
  const int count = toolbar ? (int)SendMessageW(toolbar, TB_BUTTONCOUNT, 0, 0) : 0;
  for (int i = 0; i < count; ++i) {
    TBBUTTON button = {};
    if (!SendMessageW(toolbar, TB_GETBUTTON, (WPARAM)i, (LPARAM)&button) || (button.fsState & TBSTATE_HIDDEN))
      continue;
    RECT rc = {};
    // This message looks a button up by its command id and not by its index, so the id has to be
    // fetched first.
    if (!SendMessageW(toolbar, TB_GETRECT, (WPARAM)button.idCommand, (LPARAM)&rc)) continue;
    width += rc.right - rc.left;
    if (rc.bottom - rc.top > height) height = rc.bottom - rc.top;
  }
  *size = SIZE{width, height};
}

// ---- other helpers -------------------------------------------------------------------------------

QK_API void QkGetRealClientRect(HWND window, RECT* rect) {
  if (!rect) return;
  if (!GetClientRect(window, rect)) {
    SetRectEmpty(rect);
    return;
  }
  // GetClientRect leaves out the scroll bars on show. Adding them back gives the area the window
  // would have without them: 283 plus a bar of 17 is 300.
  const LONG style = GetWindowLongW(window, GWL_STYLE);
  if (style & WS_VSCROLL) rect->right += GetSystemMetrics(SM_CXVSCROLL);
  if (style & WS_HSCROLL) rect->bottom += GetSystemMetrics(SM_CYHSCROLL);
}

QK_API HGLOBAL QkCopyHandle(HGLOBAL block) {
  if (!block) return nullptr;
  const SIZE_T size = GlobalSize(block);
  // The copy is a new block that the caller must free; the original stays with its owner.
  HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!copy) return nullptr;
  void* from = GlobalLock(block);
  void* to = GlobalLock(copy);
  if (!from || !to) {
    if (from) GlobalUnlock(block);
    if (to) GlobalUnlock(copy);
    GlobalFree(copy);
    return nullptr;
  }
  std::memcpy(to, from, size);
  return copy;
}

QK_API ATOM QkRegisterClass(const WNDCLASSW* wc) { return wc ? RegisterClassW(wc) : 0; }

QK_API BOOL QkUnregisterClass(LPCWSTR className, HINSTANCE instance) {
  WNDCLASSW wc;
  if (!className || !GetClassInfoW(instance, className, &wc)) return 0;
  return UnregisterClassW(className, instance);
}

namespace qk {

// EM_SETSEL with -1 only drops the selection; the caret goes to the end by the text's length.
void EditCaretToEnd(HWND edit) {
  const int length = GetWindowTextLengthW(edit);
  SendMessageW(edit, EM_SETSEL, (WPARAM)length, length);
}

// Every read is preceded by a check against size, and data that does not fit or has an unsupported
// layout gives null. Either header form is turned into one 40-byte header with 4-byte colours. The
// caller owns the bitmap and releases it with DeleteObject.
HBITMAP BitmapFromPackedDib(const void* dib, size_t size) {
  if (!dib || size < 12) return nullptr;
  const BYTE* p = static_cast<const BYTE*>(dib);
  DWORD headerSize;
  // The data may start at any address, so fields are copied out instead of being read through a
  // typed pointer.
  std::memcpy(&headerSize, p, 4);
  // The header, colour table and masks in the 40-byte form that the bitmap call reads.
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colours[256 + 3];
  } info = {};
  BITMAPINFOHEADER& bih = info.header;
  size_t colours = 0, tableBytes = 0;
  if (headerSize == 12) {
    WORD w, h, planes, bits;
    std::memcpy(&w, p + 4, 2), std::memcpy(&h, p + 6, 2), std::memcpy(&planes, p + 8, 2);
    std::memcpy(&bits, p + 10, 2);
    bih.biWidth = w, bih.biHeight = h, bih.biPlanes = planes, bih.biBitCount = bits;
    // The 12-byte header has no colour count, so the table always has its full length, with 3
    // bytes for each colour. For 8 bits that is 256 * 3 = 768 bytes, and the pixels begin at
    // offset 780.
    colours = bits <= 8 ? (size_t)1 << bits : 0;
    tableBytes = colours * 3;
    if (12 + tableBytes > size) return nullptr;
    for (size_t i = 0; i < colours; ++i)
      info.colours[i] = RGBQUAD{p[12 + i * 3], p[12 + i * 3 + 1], p[12 + i * 3 + 2], 0};
  } else {
    if (headerSize < 40 || headerSize > size) return nullptr;
    std::memcpy(&bih, p, sizeof bih);
    // Run-length compressed data is refused, because the size check further down holds only for
    // rows of fixed length.
    if (bih.biCompression != BI_RGB && !(bih.biCompression == BI_BITFIELDS && bih.biBitCount >= 16)) return nullptr;
    // A count of 0 means the full table for the bit depth: 16 colours at 4 bits, none above 8
    // bits.
    colours = bih.biClrUsed ? bih.biClrUsed : (bih.biBitCount <= 8 ? (size_t)1 << bih.biBitCount : 0);
    // This bound also keeps the copy below within info.colours.
    if (colours > 256) return nullptr;
    tableBytes = colours * 4;
    if (bih.biCompression == BI_BITFIELDS) {
      // The three masks follow a 40-byte header (before any colour table), or lie inside a larger
      // one; they go first in the table the bitmap call reads, and 16 and 32 bits use no colours.
      if (headerSize == 40) tableBytes += 12;
      if (headerSize + tableBytes > size || (headerSize != 40 && headerSize < 52)) return nullptr;
      // Offset 40 serves both layouts: the masks come right after a 40-byte header, and a larger
      // header keeps them in its fields at the same place, which is why it must have at least 52
      // bytes.
      std::memcpy(info.colours, p + 40, 12);
    } else {
      if (headerSize + tableBytes > size) return nullptr;
      std::memcpy(info.colours, p + headerSize, tableBytes);
    }
  }
  // The colours in info follow a 40-byte header, so a larger size copied from the data would make
  // the bitmap call look for them in the wrong place.
  bih.biSize = 40;
  const WORD bpp = bih.biBitCount;
  if (bih.biWidth <= 0 || bih.biHeight == 0 || bih.biWidth > 32768 || bih.biHeight > 32768 ||
      bih.biHeight < -32768 || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32))
    return nullptr;
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4 units, so 16
  // bytes. The sum needs 64 bits, since the largest image allowed, 32768 by 32768 at 32 bits,
  // takes exactly 2^32 bytes.
  const unsigned long long stride = (((unsigned long long)bih.biWidth * bpp + 31) / 32) * 4;
  // A negative height marks an image stored from the top row down; its magnitude is the number of
  // rows.
  const unsigned long long rows = bih.biHeight < 0 ? -(long long)bih.biHeight : bih.biHeight;
  const size_t bitsAt = headerSize + tableBytes;
  // The checks on the header and table have made sure that bitsAt is not above size, so this
  // subtraction can't wrap.
  if (stride * rows > size - bitsAt) return nullptr;
  // The screen's context gives the new bitmap the colour format of the display, whatever the depth
  // of the data.
  HDC screen = GetDC(nullptr);
  if (!screen) return nullptr;
  HBITMAP bitmap = CreateDIBitmap(screen, &bih, CBM_INIT, p + bitsAt, reinterpret_cast<const BITMAPINFO*>(&info),
                                  DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  return bitmap;
}

}  // namespace qk
