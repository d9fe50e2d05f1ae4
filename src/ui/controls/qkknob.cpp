/*
 * Runs a rotary control with one float position, either as its own window or inside a host's
 * window. KnobProc and Knob_HandleMessage pass input to KnInput, whose handlers work out a new
 * LogPos, store and repaint it, then report it through Notify or KnCommand. Reports run the
 * parent's code, which may destroy the window and free the record, so after a false result k must
 * not be touched. A drag lives in dragState, the mouse capture and pressPoint, from KnPress
 * through DragStep to EndDrag. Knob_Paint draws through KnDraw, directly or by way of a bitmap.
 */
#include "ui/controls/qkknob.h"

#include <cmath>
#include <cstdlib>

#include "base/qkformat.h"
#include "base/qklang.h"
#include "base/qkresource.h"
#include "ui/controls/qkposctl.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

// Bits of the flags field, not of style: 0x10 means read-only here but the tracking tooltip in
// style, so KnStyleFlags translates bit by bit.
constexpr DWORD kKnDisabled = 0x1, kKnFocus = 0x2, kKnWindowless = 0x4, kKnReadOnly = QKKF_READONLY,
                kKnTrackTip = 0x20, kKnFine = 0x80, kKnWarping = 0x100, kKnNotify = 0x200, kKnOwnerPaint = 0x400;
constexpr UINT_PTR kKnTipTool = 100;

tQKKNOB* KnobOf(HWND hwnd) { return reinterpret_cast<tQKKNOB*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

bool KnWindowless(const tQKKNOB* k) { return (k->flags & kKnWindowless) != 0; }
bool Locked(const tQKKNOB* k) { return (k->flags & (kKnDisabled | kKnReadOnly)) != 0; }
HWND KnTarget(const tQKKNOB* k) { return qk::NotifyTarget(k->hwnd, k->owner); }

float KnClamp(const tQKKNOB* k, float v) { return k->LogMin > v ? k->LogMin : (k->LogMax < v ? k->LogMax : v); }

// Where LogPos lies between LogMin and LogMax (0 for an empty range).
float Fraction(const tQKKNOB* k) {
  const float span = k->LogMax - k->LogMin;
  return span == 0.0f ? 0.0f : (k->LogPos - k->LogMin) / span;
}

// An owner-painted knob only marks its rectangle and waits for the owner's next WM_PAINT. A knob
// window is painted at once by UpdateWindow, so a drag shows each step without waiting for the
// queue.
void KnRepaint(tQKKNOB* k) {
  if (k->flags & kKnOwnerPaint) {
    InvalidateRect(KnTarget(k), &k->rect, FALSE);
    return;
  }
  InvalidateRect(k->hwnd, &k->rect, FALSE);
  if (!KnWindowless(k)) UpdateWindow(k->hwnd);
}

void SetAndRepaint(tQKKNOB* k, float v) {
  k->LogPos = KnClamp(k, v);
  KnRepaint(k);
}

// The parent may destroy a knob window while it handles a notification or command: the knob's
// state is freed then and the caller stops at once. (A windowless knob lives in its host's memory.)
bool KnGone(HWND hwnd, const tQKKNOB* k, bool windowless) {
  // IsWindow alone is not enough: WM_DESTROY clears the window's pointer before the handle dies,
  // and a handle can be reused. Only the value of k is compared; its memory is not read.
  return !windowless && (!IsWindow(hwnd) || KnobOf(hwnd) != k);
}

// Each returns false when the knob window was destroyed meanwhile.
bool Notify(tQKKNOB* k, UINT reason) {
  // A windowless knob reports through its callback whether or not kKnNotify is set; the flag
  // governs the WM_NOTIFY record of a knob window.
  if (KnWindowless(k)) {
    if (k->notify) k->notify(k, k->id, k->userData, reason, k->LogPos);
    return true;
  }
  if (!(k->flags & kKnNotify)) return true;
  // Copied before the send, because k may be freed by the time KnGone needs the handle.
  const HWND hwnd = k->hwnd;
  QKNMKNOB nm = {};
  nm.hdr.hwndFrom = k->hwnd;
  nm.hdr.idFrom = k->id;
  nm.hdr.code = (UINT)QKKN_CHANGE;
  nm.userData = k->userData;
  nm.reason = reason;
  nm.logPos = k->LogPos;
  SendMessageW(KnTarget(k), WM_NOTIFY, k->id, (LPARAM)&nm);
  return !KnGone(hwnd, k, false);
}

bool KnCommand(tQKKNOB* k, UINT code) {
  if (!(k->flags & kKnNotify)) return true;
  const HWND hwnd = k->hwnd;
  const bool windowless = KnWindowless(k);
  SendMessageW(KnTarget(k), WM_COMMAND, MAKEWPARAM(LOWORD(k->id), code), (LPARAM)hwnd);
  return !KnGone(hwnd, k, windowless);
}

// The tip text: the host's, cut at 79 units, or the position with two decimals.
void TipText(tQKKNOB* k, WCHAR (&out)[80]) {
  out[0] = 0;
  // With a callback set, a null result leaves the text empty; the number is not used as a
  // fallback.
  if (k->tip) {
    if (LPCWSTR text = k->tip(k->id, k->LogPos)) {
      int n = 0;
      for (; n < 79 && text[n]; ++n) out[n] = text[n];
      out[n] = 0;
    }
    return;
  }
  QkCchPrintF(out, 80, nullptr, u"$.2f", (double)k->LogPos);
}

void FillToolInfo(tQKKNOB* k, TTTOOLINFOW& ti) {
  ti = TTTOOLINFOW{};
  ti.cbSize = sizeof ti;
  ti.hwnd = k->hwnd;
  ti.uId = kKnTipTool;
  ti.hinst = QkLang_InstFromLang(qk::PeekKernelLang());
}

// Adds the tool on the first call of a drag and only renews its text on later ones. The query for
// the tool serves as the test of whether it exists.
void UpdateTrackingTip(tQKKNOB* k) {
  if (!(k->flags & kKnTrackTip) || !k->hwndTip || !IsWindow(k->hwndTip)) return;
  POINT p = k->pressPoint;
  ClientToScreen(k->hwnd, &p);
  TipText(k, k->tipText);
  TTTOOLINFOW ti;
  FillToolInfo(k, ti);
  if (!SendMessageW(k->hwndTip, TTM_GETTOOLINFOW, 0, (LPARAM)&ti)) {
    // The structure is rebuilt after the query, which may have written to it; the same is done in
    // the other branch.
    FillToolInfo(k, ti);
    ti.uFlags = TTF_TRACK | TTF_ABSOLUTE | TTF_TRANSPARENT;
    GetClientRect(k->hwnd, &ti.rect);
    ti.lpszText = k->tipText;
    SendMessageW(k->hwndTip, TTM_ADDTOOLW, 0, (LPARAM)&ti);
    // Position first, activation last, so that the tip appears in its place.
    SendMessageW(k->hwndTip, TTM_TRACKPOSITION, 0, MAKELPARAM(p.x, p.y));
    SendMessageW(k->hwndTip, TTM_ACTIVATE, TRUE, 0);
    SendMessageW(k->hwndTip, TTM_TRACKACTIVATE, TRUE, (LPARAM)&ti);
  } else {
    FillToolInfo(k, ti);
    ti.lpszText = k->tipText;
    SendMessageW(k->hwndTip, TTM_UPDATETIPTEXTW, 0, (LPARAM)&ti);
  }
  // Kept on the virtual screen.
  SIZE size = {};
  QkGetTextExtent(QkGetUIFont(100), k->tipText, -1, &size);
  const int w = size.cx + 16, h = size.cy;
  const int left = GetSystemMetrics(SM_XVIRTUALSCREEN), top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int right = left + GetSystemMetrics(SM_CXVIRTUALSCREEN), bottom = top + GetSystemMetrics(SM_CYVIRTUALSCREEN);
  int x = p.x, y = p.y;
  // Right and bottom are corrected before left and top, so a tip larger than the screen keeps its
  // start visible. With right 1920, w 60 and x 1900, the tip moves to 1860.
  if (x + w > right) x = right - w;
  if (x < left) x = left;
  if (y + h > bottom) y = bottom - h;
  if (y < top) y = top;
  SendMessageW(k->hwndTip, TTM_TRACKPOSITION, 0, MAKELPARAM(x, y));
}

// Deletes the tool as well as hiding it, so the next drag adds it again with the client rectangle
// of that time.
void RemoveTrackingTip(tQKKNOB* k) {
  if (!k->hwndTip || !IsWindow(k->hwndTip)) return;
  TTTOOLINFOW ti;
  FillToolInfo(k, ti);
  if (!SendMessageW(k->hwndTip, TTM_GETTOOLINFOW, 0, (LPARAM)&ti)) return;
  FillToolInfo(k, ti);
  SendMessageW(k->hwndTip, TTM_TRACKACTIVATE, FALSE, (LPARAM)&ti);
  SendMessageW(k->hwndTip, TTM_DELTOOLW, 0, (LPARAM)&ti);
}

// ---- input ------------------------------------------------------------------------------------------
bool DragStep(tQKKNOB* k, int x, int y) {
  const int dy = y - k->pressPoint.y;
  float v = k->LogPos;
  if (dy != 0) v = KnClamp(k, k->LogPos - (float)dy * ((k->flags & kKnFine) ? k->SmallStepLog : k->BigStepLog));
  if (x != k->pressPoint.x || y != k->pressPoint.y) {
    POINT p = k->pressPoint;
    ClientToScreen(k->hwnd, &p);
    // Keeps WM_MOUSEMOVE from starting another step if it is handled while SetCursorPos runs.
    k->flags |= kKnWarping;
    SetCursorPos(p.x, p.y);
    k->flags &= ~kKnWarping;
  }
  // Skips the repaint when the value stays the same, as at the end of the range; the drag step is
  // still reported below.
  if (v != k->lastTracked) {
    k->lastTracked = v;
    SetAndRepaint(k, v);
  }
  if (k->flags & kKnTrackTip) UpdateTrackingTip(k);
  return Notify(k, QKKN_DRAGSTEP);
}

void EndDrag(tQKKNOB* k) {
  // Without the capture there is no drag to finish, as after a double click, and only the
  // button-up command is sent.
  if (GetCapture() == k->hwnd) {
    ReleaseCapture();
    // dragState is still 8 while these two reports run, and a false result means the record is
    // gone, so nothing after them may touch k.
    if (k->dragState == 8 && !Notify(k, QKKN_SET)) return;
    if (!Notify(k, QKKN_ENDCHANGE)) return;
    // Balances the HideCaret in KnPress; hide calls add up, so a missed one would leave the focus
    // caret invisible.
    ShowCaret(k->hwnd);
    k->dragState = -1;
    if (k->flags & kKnTrackTip) RemoveTrackingTip(k);
  }
  KnCommand(k, QKCN_BUTTONUP);
}

// A double click sets the neutral position, clamped to the range, without starting a drag. A
// locked knob takes the other branch, where it can still receive the focus but does not move.
void KnPress(tQKKNOB* k, int x, int y, bool doubleClick) {
  if (doubleClick && !Locked(k)) {
    SetAndRepaint(k, k->NeutralLogPos);
    if (!Notify(k, QKKN_SET)) return;
  } else {
    if (!(k->style & QKKS_NOFOCUS)) {
      const HWND hwnd = k->hwnd;
      const bool windowless = KnWindowless(k);
      // SetFocus sends WM_SETFOCUS before it returns, and the parent's handling of the resulting
      // command may destroy the knob.
      SetFocus(hwnd);
      if (KnGone(hwnd, k, windowless)) return;
    }
    if (!Locked(k)) {
      // Kept so that Escape can undo the whole drag.
      k->positionAtPress = k->LogPos;
      k->pressPoint = POINT{x, y};
      HideCaret(k->hwnd);
      SetCapture(k->hwnd);
      k->lastTracked = k->LogPos;
      k->dragState = 8;
      // DragStep runs here with no distance, so the value stays, but the tip appears and a first
      // drag step is reported. The press point and lastTracked must be set before it.
      if (!Notify(k, QKKN_BEGINDRAG) || !DragStep(k, x, y)) return;
    }
  }
  KnCommand(k, QKCN_BUTTONDOWN);
}

void KnWheel(tQKKNOB* k, WPARAM wp) {
  if (Locked(k)) return;
  const int delta = (short)HIWORD(wp);
  // Whole notches count, and any smaller turn counts as one: 240 gives 2, -180 gives -1 and 30
  // gives 1. No remainder is carried over.
  const int n = std::abs(delta) >= 120 ? delta / 120 : (delta > 0 ? 1 : delta < 0 ? -1 : 0);
  const float step = (LOWORD(wp) & MK_CONTROL) ? k->SmallStepLog : k->BigStepLog;
  const float v = KnClamp(k, k->LogPos + (float)n * step);
  if (v != k->LogPos) SetAndRepaint(k, v);
  // Sent even when the position was already at its limit and did not change.
  Notify(k, QKKN_SET);
}

// The keys whose release ends a change. The list must match the step keys in KnKeyDown, or a key
// would move the knob without a closing QKKN_ENDCHANGE.
bool KnStepKey(WPARAM vk) {
  switch (vk) {
    case VK_PRIOR:
    case VK_NEXT:
    case VK_END:
    case VK_HOME:
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN:
    case VK_F3:
    case VK_F9: return true;
    default: return false;
  }
}

void KnKeyDown(tQKKNOB* k, WPARAM vk, LPARAM lp) {
  if (Locked(k)) return;
  // During a drag only Escape acts. The old position goes back first, so the reports made by
  // EndDrag carry the restored value.
  if (GetCapture() == k->hwnd) {
    if (vk != VK_ESCAPE) return;
    k->LogPos = k->positionAtPress;
    KnRepaint(k);
    EndDrag(k);
    return;
  }
  float v;
  UINT reason;
  switch (vk) {
    case VK_PRIOR: v = std::fmax(k->LogPos - k->BigStepLog, k->LogMin), reason = QKKN_BIGDOWN; break;
    case VK_NEXT: v = std::fmin(k->LogPos + k->BigStepLog, k->LogMax), reason = QKKN_BIGUP; break;
    case VK_END: v = k->LogMax, reason = QKKN_END; break;
    case VK_HOME: v = k->LogMin, reason = QKKN_HOME; break;
    case VK_LEFT:
    case VK_UP:
    case VK_F3: v = std::fmax(k->LogPos - k->SmallStepLog, k->LogMin), reason = QKKN_SMALLDOWN; break;
    case VK_RIGHT:
    case VK_DOWN:
    case VK_F9: v = std::fmin(k->LogPos + k->SmallStepLog, k->LogMax), reason = QKKN_SMALLUP; break;
    default:
      if (vk >= '0' && vk <= '9') {
        // EndDrag gives up the capture before it resets dragState, so a digit that arrives during
        // its reports gets past the capture test and is dropped here.
        if (k->dragState != -1) return;
        // The digit's tenth of the range, from its start.
        v = k->LogMin + (k->LogMax - k->LogMin) * (float)(vk - '0') / 10.0f;
        reason = QKKN_SET;
        break;
      }
      if (vk == VK_CLEAR || (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9)) return;
      {
        // Other keys are offered to the target as a notification, with no test of kKnNotify.
        QKNMKEY nm = {};
        nm.hdr.hwndFrom = k->hwnd;
        nm.hdr.idFrom = k->id;
        nm.hdr.code = (UINT)QKN_KEYDOWN;
        nm.vkey = (UINT)vk;
        nm.repeat = (UINT)(int)(short)LOWORD(lp);
        nm.flags = HIWORD(lp);
        SendMessageW(KnTarget(k), WM_NOTIFY, k->id, (LPARAM)&nm);
      }
      return;
  }
  SetAndRepaint(k, v);
  Notify(k, reason);
}

void KnFocus(tQKKNOB* k, bool gained) {
  if (gained) {
    k->flags |= kKnFocus;
    if (!KnCommand(k, QKCN_SETFOCUS)) return;
    // The bitmap value 1 asks Windows for a grey caret; at the size of the knob it serves as the
    // focus mark.
    CreateCaret(k->hwnd, (HBITMAP)1, k->rect.right - k->rect.left, k->rect.bottom - k->rect.top);
    SetCaretPos(k->rect.left, k->rect.top);
    ShowCaret(k->hwnd);
    return;
  }
  k->flags &= ~kKnFocus;
  // The loss of focus goes out as NM_KILLFOCUS for a window and as a command for a windowless
  // knob. The command needs kKnNotify, the notification does not.
  if (!KnWindowless(k)) {
    NMHDR nm = {k->hwnd, k->id, NM_KILLFOCUS};
    SendMessageW(KnTarget(k), WM_NOTIFY, k->id, (LPARAM)&nm);
  } else {
    KnCommand(k, QKCN_KILLFOCUS);
  }
  // Does not use k, so it is valid even if the handler above destroyed the knob.
  DestroyCaret();
}

// The rows that a window and a windowless knob share; handled tells whether msg was one of them.
LRESULT KnInput(tQKKNOB* k, UINT msg, WPARAM wp, LPARAM lp, bool& handled) {
  handled = true;
  const int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
  switch (msg) {
    case WM_SETFOCUS: KnFocus(k, true); return 0;
    case WM_KILLFOCUS: KnFocus(k, false); return 0;
    case WM_ENABLE:
      k->flags = wp ? (k->flags & ~kKnDisabled) : (k->flags | kKnDisabled);
      KnRepaint(k);
      return 0;
    case WM_CANCELMODE: EndDrag(k); return 0;
    case WM_KEYDOWN: KnKeyDown(k, wp, lp); return 0;
    case WM_KEYUP:
      // A held key repeats its change reports; this closes the series once, on release.
      if (!Locked(k) && GetCapture() != k->hwnd && KnStepKey(wp)) Notify(k, QKKN_ENDCHANGE);
      return 0;
    case WM_MOUSEMOVE:
      if (k->dragState == 8 && !(k->flags & kKnWarping)) {
        // The right button or Ctrl selects fine steps, read anew on each move, so the user can
        // switch during a drag.
        k->flags = (wp & (MK_RBUTTON | MK_CONTROL)) ? (k->flags | kKnFine) : (k->flags & ~kKnFine);
        DragStep(k, x, y);
      }
      return 0;
    case WM_LBUTTONDOWN: KnPress(k, x, y, false); return 0;
    case WM_LBUTTONDBLCLK: KnPress(k, x, y, true); return 0;
    case WM_LBUTTONUP: EndDrag(k); return 0;
    case WM_MOUSEWHEEL: KnWheel(k, wp); return 105;
    default: handled = false; return 0;
  }
}

// Also clears the image list, the tip callback and the tooltip window, so a host must set these
// after Knob_Init, not before.
void KnDefaults(tQKKNOB* k) {
  k->StartAngle = 0.0f;
  k->NeutralLogPos = 0.0f;
  k->VisRange = 360.0f;
  k->LogMin = 0.0f;
  k->LogMax = 1.0f;
  k->LogPos = 0.0f;
  k->SmallStepLog = 0.1f;
  k->BigStepLog = 0.5f;
  k->imageList = nullptr;
  k->dragState = -1;
  k->tip = nullptr;
  k->hwndTip = nullptr;
}

void KnStyleFlags(tQKKNOB* k) {
  // Only these four bits follow the style; read-only, focus and windowless keep their values.
  k->flags &= ~(kKnDisabled | kKnTrackTip | kKnNotify | kKnOwnerPaint);
  if (k->style & WS_DISABLED) k->flags |= kKnDisabled;
  if (k->style & QKKS_TRACKTIP) k->flags |= kKnTrackTip;
  if (k->style & QKKS_NOTIFY) k->flags |= kKnNotify;
  if (k->style & QKKS_OWNERPAINT) k->flags |= kKnOwnerPaint;
}

// A disabled knob drawn from images: half of the button face laid over the frame.
void KnDim(HDC dc, const RECT& r) {
  HDC face = CreateCompatibleDC(dc);
  HBITMAP one = face ? CreateCompatibleBitmap(dc, 1, 1) : nullptr;
  if (one) {
    HGDIOBJ old = SelectObject(face, one);
    SetPixelV(face, 0, 0, GetSysColor(COLOR_BTNFACE));
    // 128 of 255 is about half: a black pixel under a face value of 240 becomes about 120. The
    // single pixel is stretched over the whole rectangle.
    const BLENDFUNCTION half = {AC_SRC_OVER, 0, 128, 0};
    AlphaBlend(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, face, 0, 0, 1, 1, half);
    SelectObject(face, old);
    DeleteObject(one);
  }
  if (face) DeleteDC(face);
}

void KnDraw(tQKKNOB* k, HDC dc) {
  const RECT& r = k->rect;
  if (k->imageList) {
    const int n = ImageList_GetImageCount(k->imageList);
    if (n <= 0) return;
    // The last image is the overlay for the neutral position, the others are the frames. With 12
    // images the frames are 0 to 10, and a fraction of 0.25 gives 2.5, rounded to frame 3.
    const int last = n >= 2 ? n - 2 : 0;
    long frame = std::lround((double)(Fraction(k) * (float)(n - 2)) + 1.5e-8);
    // A position outside the range shows the nearest end frame, never the overlay.
    if (frame < 0) frame = 0;
    if (frame > last) frame = last;
    ImageList_Draw(k->imageList, (int)frame, dc, r.left, r.top, ILD_TRANSPARENT);
    if (k->LogPos == k->NeutralLogPos) ImageList_Draw(k->imageList, n - 1, dc, r.left, r.top, ILD_TRANSPARENT);
    if (k->flags & kKnDisabled) KnDim(dc, r);
    return;
  }
  // The target window is asked for the background, as for a static control, so the knob can blend
  // in with it.
  HBRUSH brush = (HBRUSH)SendMessageW(KnTarget(k), WM_CTLCOLORSTATIC, (WPARAM)dc, (LPARAM)k->hwnd);
  if (!brush) brush = GetSysColorBrush(COLOR_BTNFACE);
  FillRect(dc, &r, brush);
  SetBkColor(dc, GetSysColor(COLOR_WINDOW));
  // A disabled knob draws its pointer and arc in the grey of disabled text.
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject((k->flags & kKnDisabled) ? DC_PEN : BLACK_PEN));
  // Affects only DC_PEN, so the black pen of an enabled knob is unchanged.
  const COLORREF oldPenColour = SetDCPenColor(dc, GetSysColor(COLOR_GRAYTEXT));
  const int w = r.right - r.left, h = r.bottom - r.top;
  const int cx = r.left + w / 2, cy = r.top + h / 2;
  // Keeps the arc inside the width: 40 gives centre 20 and radius 19, 41 gives centre 20 and
  // radius 20. The height plays no part.
  const int radius = (w % 2) ? w / 2 : w / 2 - 1;
  const float angle = Fraction(k) * k->VisRange + k->StartAngle;
  MoveToEx(dc, cx, cy, nullptr);
  // AngleArc counts anticlockwise from three o'clock, so 450 - angle puts zero at the top and runs
  // clockwise. It first draws a line from the centre, the pointer, then the arc back to
  // StartAngle. With the defaults and LogPos 0.25 the pointer is at three o'clock and the arc
  // spans 90 degrees.
  if (radius > 0) AngleArc(dc, cx, cy, (DWORD)radius, 450.0f - angle, angle - k->StartAngle);
  SetDCPenColor(dc, oldPenColour);
  SelectObject(dc, oldPen);
}

void PaintKnobWindow(HWND hwnd, tQKKNOB* k) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (!dc) return;
  Knob_Paint(k, dc, TRUE);
  if (k->flags & kKnFocus) SetCaretPos(k->rect.left, k->rect.top);
  EndPaint(hwnd, &ps);
}

void TipRequest(tQKKNOB* k, NMTTDISPINFOW* di) {
  di->lpszText = nullptr;
  di->hinst = nullptr;
  // szText holds 80 units, the exact array size TipText takes.
  TipText(k, di->szText);
}

LRESULT CALLBACK KnobProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  tQKKNOB* k = KnobOf(hwnd);
  if (msg == WM_CREATE) {
    if (k) return 0;
    k = static_cast<tQKKNOB*>(LocalAlloc(LPTR, sizeof(tQKKNOB)));
    // -1 makes the window's creation fail.
    if (!k) return -1;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, (LONG_PTR)k);
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
    k->hwnd = hwnd;
    k->style = (DWORD)cs->style;
    k->id = (UINT)(UINT_PTR)cs->hMenu;
    k->userData = (ULONGLONG)(UINT_PTR)cs->lpCreateParams;
    // Kept only if it differs from what GetParent finds; null stands for the parent.
    k->owner = GetParent(hwnd) != cs->hwndParent ? cs->hwndParent : nullptr;
    KnStyleFlags(k);
    KnDefaults(k);
    k->notify = nullptr;
    // In the parent's coordinates for now; WM_SIZE replaces it with the client rectangle.
    k->rect = RECT{cs->x, cs->y, cs->x + cs->cx, cs->y + cs->cy};
    return 0;
  }
  if (!k) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      // The pointer is cleared before the record is freed, so messages that follow, such as
      // WM_NCDESTROY, find no record and go to DefWindowProcW. The image list and tooltip are left
      // to the host.
      if (GetCapture() == hwnd) ReleaseCapture();
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      LocalFree(k);
      return DefWindowProcW(hwnd, msg, wp, lp);
    case WM_SIZE: GetClientRect(hwnd, &k->rect); break;
    case WM_PAINT: PaintKnobWindow(hwnd, k); break;
    case WM_ERASEBKGND: return 0;
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lp);
      if (hdr && hdr->code == TTN_GETDISPINFOW) TipRequest(k, reinterpret_cast<NMTTDISPINFOW*>(lp));
      break;
    }
    case WM_CONTEXTMENU:
      // The right button selects fine steps during a drag, so its release must not open a menu.
      if (k->dragState != -1) return 0;
      break;
    // All keys are claimed during a drag, so that in a dialog Escape cancels the drag and does not
    // close the dialog.
    case WM_GETDLGCODE: return GetCapture() == hwnd ? DLGC_WANTALLKEYS : (DLGC_WANTARROWS | DLGC_WANTCHARS);
    default: {
      bool handled;
      const LRESULT r = KnInput(k, msg, wp, lp, handled);
      // DefWindowProcW would pass the wheel on to the parent, which could then scroll as well. The
      // record may be gone by now, so k is not used again.
      if (handled && (msg == WM_MOUSEWHEEL || msg == WM_CANCELMODE)) return r;
      break;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

QK_API BOOL KnobInitialize(HINSTANCE instance, LPCWSTR className) {
  WNDCLASSW wc = {};
  // CS_DBLCLKS is needed for WM_LBUTTONDBLCLK, the reset to neutral. The redraw styles repaint the
  // whole knob on a new size, since centre and radius depend on it.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = KnobProc;
  wc.cbWndExtra = 8;
  wc.hInstance = instance;
  wc.hCursor = QkLoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
  wc.lpszClassName = className;
  return RegisterClassW(&wc) != 0;
}

// Windows refuses this while a window of the class still exists.
QK_API BOOL KnobTerminate(HINSTANCE instance, LPCWSTR className) { return UnregisterClassW(className, instance); }

// The host should hand over this many bytes zero-filled: Knob_Init adds to flags and leaves fields
// such as pressPoint as they are.
QK_API UINT Knob_GetSizeInBytes() { return sizeof(tQKKNOB); }

QK_API BOOL Knob_Init(tQKKNOB* k, DWORD style, const RECT* rect, HWND owner, UINT id, ULONGLONG userData,
                      QKKNOBNOTIFYPROC notify) {
  if (!k || !rect) return FALSE;
  k->style = style;
  k->id = id;
  k->userData = userData;
  k->notify = notify;
  k->hwnd = owner;
  k->owner = owner;
  k->flags |= kKnWindowless;
  KnStyleFlags(k);
  KnDefaults(k);
  // Only the size is taken, with the origin at 0,0; Knob_Move sets the place in the host window.
  k->rect = RECT{0, 0, rect->right - rect->left, rect->bottom - rect->top};
  return TRUE;
}

QK_API void Knob_Paint(tQKKNOB* k, HDC dc, BOOL buffered) {
  if (!k || !dc) return;
  const RECT& r = k->rect;
  HDC mem = buffered ? CreateCompatibleDC(dc) : nullptr;
  // Sized to the right and bottom edges, not to width and height, so KnDraw can use the same
  // coordinates in both contexts. A knob at 100,50 to 140,90 gets a 140 by 90 bitmap.
  HBITMAP bits = mem && r.right > 0 && r.bottom > 0 ? CreateCompatibleBitmap(dc, r.right, r.bottom) : nullptr;
  if (!mem || !bits) {
    if (mem) DeleteDC(mem);
    // Drawn straight to the target when no buffer was asked for or none could be made.
    KnDraw(k, dc);
    return;
  }
  HGDIOBJ old = SelectObject(mem, bits);
  // Image frames draw transparently: over what the target shows there.
  if (k->imageList) BitBlt(mem, r.left, r.top, r.right - r.left, r.bottom - r.top, dc, r.left, r.top, SRCCOPY);
  KnDraw(k, mem);
  BitBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, mem, r.left, r.top, SRCCOPY);
  SelectObject(mem, old);
  DeleteObject(bits);
  DeleteDC(mem);
}

QK_API void Knob_Move(tQKKNOB* k, const RECT* rect) {
  if (k && rect) k->rect = *rect;
}

QK_API void Knob_SetId(tQKKNOB* k, UINT id) {
  if (k) k->id = id;
}

QK_API LRESULT Knob_HandleMessage(tQKKNOB* k, UINT msg, WPARAM wp, LPARAM lp) {
  if (!k) return 0;
  bool handled;
  const LRESULT r = KnInput(k, msg, wp, lp, handled);
  // Only the wheel returns a value, so 0 does not tell a host whether the message was used.
  return handled && msg == WM_MOUSEWHEEL ? r : 0;
}

QK_API void Knob_SetTipCallback(tQKKNOB* k, QKKNOBTIPPROC tip) {
  if (k) k->tip = tip;
}

// The setters store the value as given, with no clamping and no report. After a change of the
// range, LogPos may lie outside it until the next user input clamps it.
#define QK_KNOB_SETTER(name, field)                            \
  QK_API void Knob_Set##name(tQKKNOB* k, float value, BOOL repaint) { \
    if (!k) return;                                            \
    k->field = value;                                          \
    if (repaint) KnRepaint(k);                                 \
  }
QK_KNOB_SETTER(StartAngle, StartAngle)
QK_KNOB_SETTER(VisRange, VisRange)
QK_KNOB_SETTER(LogMin, LogMin)
QK_KNOB_SETTER(LogMax, LogMax)
QK_KNOB_SETTER(LogPos, LogPos)
#undef QK_KNOB_SETTER

QK_API void Knob_SetImageList(tQKKNOB* k, HIMAGELIST list, BOOL repaint) {
  if (!k) return;
  // Only the handle is kept; the host must keep the list alive while the knob can paint.
  k->imageList = list;
  if (repaint) KnRepaint(k);
}

QK_API void Knob_SetNeutralLogPos(tQKKNOB* k, float value) {
  if (k) k->NeutralLogPos = value;
}
QK_API void Knob_SetSmallStepLog(tQKKNOB* k, float value) {
  if (k) k->SmallStepLog = value;
}
QK_API void Knob_SetBigStepLog(tQKKNOB* k, float value) {
  if (k) k->BigStepLog = value;
}

// A null knob reads as 0, which cannot be told from a real value of 0.
#define QK_KNOB_GETTER(name)                                              \
  QK_API float Knob_Get##name(tQKKNOB* k) { return k ? k->name : 0.0f; }
QK_KNOB_GETTER(StartAngle)
QK_KNOB_GETTER(NeutralLogPos)
QK_KNOB_GETTER(VisRange)
QK_KNOB_GETTER(LogMin)
QK_KNOB_GETTER(LogMax)
QK_KNOB_GETTER(LogPos)
QK_KNOB_GETTER(SmallStepLog)
QK_KNOB_GETTER(BigStepLog)
#undef QK_KNOB_GETTER

QK_API void Knob_SmallStep() {}
QK_API void Knob_BigStep() {}
