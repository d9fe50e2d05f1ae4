// The toolbar: one row of buttons and separators with images from up to three image lists
// (normal, hot, disabled), check and check-group buttons, drop-down buttons (TBN_DROPDOWN), and a
// tooltip whose text requests go to the toolbar's parent.
//
// Layout: buttons from the left edge, at the top (2 pixels lower when the toolbar draws its
// divider); a button is the image size plus 8 by 7 pixels (24 x 22 by default), a drop-down
// button with TBSTYLE_EX_DRAWDDARROWS or BTNS_WHOLEDROPDOWN 14 pixels wider for its arrow; a
// separator is as wide as its iBitmap, 8 pixels when that is 0. Hidden buttons take no room.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/ui/comctl/cc_internal.h"

namespace qkui {
namespace {

constexpr int kArrowWidth = 14;
constexpr int kSeparatorWidth = 8;
constexpr int kDivider = 2;
constexpr UINT_PTR kHotTimer = 1;  // watches whether the mouse left a hot button
constexpr UINT kHotPollMs = 100;

struct Toolbar {
  HWND self = nullptr;
  HWND notify = nullptr;  // the parent, or TB_SETPARENT's window
  std::vector<TBBUTTON> buttons;
  std::vector<RECT> rects;  // by index, client coordinates
  HIMAGELIST lists[3] = {nullptr, nullptr, nullptr};  // normal, hot, disabled
  DWORD exStyle = 0;
  UINT structSize = sizeof(TBBUTTON);
  SIZE button = {24, 22};
  SIZE bitmap = {16, 15};
  bool buttonSizeSet = false;
  HWND tooltip = nullptr;
  std::vector<UINT_PTR> tools;  // the ids of the tooltip's tools for the buttons
  int hot = -1;
  int pressed = -1;  // the button the left button went down on
};

enum { kNormal = 0, kHot = 1, kDisabled = 2 };

DWORD Style(const Toolbar* tb) { return DWORD(GetWindowLongW(tb->self, GWL_STYLE)); }

SIZE ButtonSize(const Toolbar* tb) {
  if (tb->buttonSizeSet) return tb->button;
  int cx = tb->bitmap.cx, cy = tb->bitmap.cy;
  if (tb->lists[kNormal]) ImageList_GetIconSize(tb->lists[kNormal], &cx, &cy);
  return SIZE{cx + 8, cy + 7};
}

bool HasArrow(const Toolbar* tb, const TBBUTTON& b) {
  return (b.fsStyle & BTNS_WHOLEDROPDOWN) || ((b.fsStyle & BTNS_DROPDOWN) && (tb->exStyle & TBSTYLE_EX_DRAWDDARROWS));
}

void SyncTools(Toolbar* tb);

void Layout(Toolbar* tb) {
  const SIZE bs = ButtonSize(tb);
  const int top = (Style(tb) & CCS_NODIVIDER) ? 0 : kDivider;
  int x = 0;
  tb->rects.assign(tb->buttons.size(), RECT{0, 0, 0, 0});
  for (size_t i = 0; i < tb->buttons.size(); ++i) {
    const TBBUTTON& b = tb->buttons[i];
    if (b.fsState & TBSTATE_HIDDEN) continue;
    int w = bs.cx;
    if (b.fsStyle & BTNS_SEP)
      w = b.iBitmap > 0 ? b.iBitmap : kSeparatorWidth;
    else if (HasArrow(tb, b))
      w += kArrowWidth;
    tb->rects[i] = RECT{x, top, x + w, top + bs.cy};
    x += w;
  }
  SyncTools(tb);
  InvalidateRect(tb->self, nullptr, TRUE);
}

int IndexOf(const Toolbar* tb, WPARAM command) {
  for (size_t i = 0; i < tb->buttons.size(); ++i)
    if (tb->buttons[i].idCommand == int(command)) return int(i);
  return -1;
}

bool Visible(const Toolbar* tb, int i) { return !(tb->buttons[size_t(i)].fsState & TBSTATE_HIDDEN); }

bool Enabled(const TBBUTTON& b) { return (b.fsState & TBSTATE_ENABLED) && !(b.fsState & TBSTATE_INDETERMINATE); }

// The button (not a separator) under a client point, or -1.
int ButtonAt(const Toolbar* tb, POINT p) {
  for (size_t i = 0; i < tb->buttons.size(); ++i)
    if (Visible(tb, int(i)) && !(tb->buttons[i].fsStyle & BTNS_SEP) && PtInRect(&tb->rects[i], p)) return int(i);
  return -1;
}

// TB_HITTEST: the index of the button under the point; a separator's index negated (-1 for the
// first); elsewhere the negated index of the nearest button by x, -1 when there is none.
int HitTest(const Toolbar* tb, POINT p) {
  int nearest = -1, best = 0;
  for (size_t i = 0; i < tb->buttons.size(); ++i) {
    if (!Visible(tb, int(i))) continue;
    const RECT& r = tb->rects[i];
    const bool sep = (tb->buttons[i].fsStyle & BTNS_SEP) != 0;
    if (PtInRect(&r, p)) return sep ? (i ? -int(i) : -1) : int(i);
    if (sep) continue;
    const int d = p.x < r.left ? r.left - p.x : p.x >= r.right ? p.x - r.right + 1 : 0;
    if (nearest < 0 || d < best) nearest = int(i), best = d;
  }
  return nearest > 0 ? -nearest : -1;
}

void SetState(Toolbar* tb, int i, BYTE state) {
  TBBUTTON& b = tb->buttons[size_t(i)];
  const BYTE was = b.fsState;
  b.fsState = state;
  if ((was ^ state) & (TBSTATE_HIDDEN | TBSTATE_WRAP))
    Layout(tb);
  else if (was != state)
    InvalidateRect(tb->self, &tb->rects[size_t(i)], TRUE);
}

// Checks or clears a button; checking one of a group clears the others of its group (the
// adjacent BTNS_GROUP buttons).
void Check(Toolbar* tb, int i, bool on) {
  const TBBUTTON& b = tb->buttons[size_t(i)];
  if (on && (b.fsStyle & BTNS_GROUP)) {
    int lo = i, hi = i;
    while (lo > 0 && (tb->buttons[size_t(lo - 1)].fsStyle & BTNS_GROUP) && !(tb->buttons[size_t(lo - 1)].fsStyle & BTNS_SEP)) --lo;
    while (hi + 1 < int(tb->buttons.size()) && (tb->buttons[size_t(hi + 1)].fsStyle & BTNS_GROUP) &&
           !(tb->buttons[size_t(hi + 1)].fsStyle & BTNS_SEP))
      ++hi;
    for (int k = lo; k <= hi; ++k)
      if (k != i) SetState(tb, k, BYTE(tb->buttons[size_t(k)].fsState & ~TBSTATE_CHECKED));
  }
  SetState(tb, i, BYTE(on ? (b.fsState | TBSTATE_CHECKED) : (b.fsState & ~TBSTATE_CHECKED)));
}

// The tooltip's tools follow the buttons: one per visible button, its text asked of the parent.
void SyncTools(Toolbar* tb) {
  if (!tb->tooltip || !IsWindow(tb->tooltip)) return;
  TTTOOLINFOW ti = {};
  ti.cbSize = sizeof ti;
  ti.hwnd = tb->self;
  for (UINT_PTR id : tb->tools) {
    ti.uId = id;
    SendMessageW(tb->tooltip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
  }
  tb->tools.clear();
  ti.lpszText = LPSTR_TEXTCALLBACKW;
  for (size_t i = 0; i < tb->buttons.size(); ++i) {
    const TBBUTTON& b = tb->buttons[i];
    if ((b.fsStyle & BTNS_SEP) || (b.fsState & TBSTATE_HIDDEN)) continue;
    ti.uId = UINT_PTR(UINT(b.idCommand));
    ti.rect = tb->rects[i];
    if (SendMessageW(tb->tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti))) tb->tools.push_back(ti.uId);
  }
}

// TBN_DROPDOWN for a button; its answer.
LRESULT DropDown(Toolbar* tb, int i) {
  NMTOOLBARW nm = {};
  nm.iItem = tb->buttons[size_t(i)].idCommand;
  nm.tbButton = tb->buttons[size_t(i)];
  nm.rcButton = tb->rects[size_t(i)];
  SetState(tb, i, BYTE(tb->buttons[size_t(i)].fsState | TBSTATE_PRESSED));
  UpdateWindow(tb->self);
  const HWND self = tb->self;
  const LRESULT r = SendNotify(tb->notify, self, TBN_DROPDOWN, &nm.hdr, UINT_PTR(GetDlgCtrlID(self)));
  if (StateOf<Toolbar>(self) == tb && i < int(tb->buttons.size()))
    SetState(tb, i, BYTE(tb->buttons[size_t(i)].fsState & ~TBSTATE_PRESSED));
  return r;
}

void Press(Toolbar* tb, POINT p) {
  const int i = ButtonAt(tb, p);
  if (i < 0 || !Enabled(tb->buttons[size_t(i)])) return;
  const TBBUTTON& b = tb->buttons[size_t(i)];
  const bool drop = (b.fsStyle & BTNS_WHOLEDROPDOWN) ||
                    ((b.fsStyle & BTNS_DROPDOWN) &&
                     (!(tb->exStyle & TBSTYLE_EX_DRAWDDARROWS) || p.x >= tb->rects[size_t(i)].right - kArrowWidth));
  if (drop && DropDown(tb, i) != TBDDRET_TREATPRESSED) return;
  if (StateOf<Toolbar>(tb->self) != tb || i >= int(tb->buttons.size())) return;
  tb->pressed = i;
  SetCapture(tb->self);
  SetState(tb, i, BYTE(tb->buttons[size_t(i)].fsState | TBSTATE_PRESSED));
}

void Release(Toolbar* tb, POINT p, bool cancel) {
  const int i = tb->pressed;
  if (i < 0) return;
  tb->pressed = -1;
  if (GetCapture() == tb->self) ReleaseCapture();
  if (i >= int(tb->buttons.size())) return;
  SetState(tb, i, BYTE(tb->buttons[size_t(i)].fsState & ~TBSTATE_PRESSED));
  if (cancel || ButtonAt(tb, p) != i) return;
  const TBBUTTON b = tb->buttons[size_t(i)];
  if (b.fsStyle & BTNS_CHECK) Check(tb, i, (b.fsStyle & BTNS_GROUP) ? true : !(b.fsState & TBSTATE_CHECKED));
  if (tb->notify)
    SendMessageW(tb->notify, WM_COMMAND, MAKEWPARAM(WORD(b.idCommand), BN_CLICKED), reinterpret_cast<LPARAM>(tb->self));
}

// ---- the look ---------------------------------------------------------------------------------------------
void DrawArrow(HDC dc, const RECT& r, COLORREF c) {
  const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2 - 1;
  HBRUSH br = CreateSolidBrush(c);
  for (int k = 0; k < 3; ++k) {
    RECT line = {cx - 2 + k, cy + k, cx + 3 - k, cy + k + 1};
    FillRect(dc, &line, br);
  }
  DeleteObject(br);
}

void DrawImage(Toolbar* tb, HDC dc, const TBBUTTON& b, const RECT& part, bool hot, bool down) {
  HIMAGELIST list = tb->lists[kNormal];
  const bool enabled = Enabled(b);
  if (!enabled && tb->lists[kDisabled]) list = tb->lists[kDisabled];
  else if (enabled && hot && tb->lists[kHot]) list = tb->lists[kHot];
  if (!list || b.iBitmap < 0) return;
  int cx = 0, cy = 0;
  ImageList_GetIconSize(list, &cx, &cy);
  const int x = part.left + (part.right - part.left - cx) / 2 + (down ? 1 : 0);
  const int y = part.top + (part.bottom - part.top - cy) / 2 + (down ? 1 : 0);
  if (enabled || list == tb->lists[kDisabled]) {
    ImageList_Draw(list, b.iBitmap, dc, x, y, ILD_TRANSPARENT);
    return;
  }
  // Embossed from the normal image: its shape in the highlight colour one pixel down and right,
  // then in the shadow colour.
  const COLORREF text = SetTextColor(dc, RGB(0, 0, 0)), back = SetBkColor(dc, RGB(255, 255, 255));
  IMAGELISTDRAWPARAMS p = {};
  p.cbSize = sizeof p;
  p.himl = list;
  p.i = b.iBitmap;
  p.hdcDst = dc;
  p.fStyle = ILD_MASK | ILD_ROP;
  p.dwRop = 0xB8074A;
  HGDIOBJ old = SelectObject(dc, GetSysColorBrush(COLOR_BTNHIGHLIGHT));
  p.x = x + 1, p.y = y + 1;
  ImageList_DrawIndirect(&p);
  SelectObject(dc, GetSysColorBrush(COLOR_BTNSHADOW));
  p.x = x, p.y = y;
  ImageList_DrawIndirect(&p);
  SelectObject(dc, old);
  SetTextColor(dc, text);
  SetBkColor(dc, back);
}

void Paint(Toolbar* tb, HDC dc) {
  const bool flat = (Style(tb) & TBSTYLE_FLAT) != 0;
  RECT client;
  GetClientRect(tb->self, &client);
  if (!(Style(tb) & CCS_NODIVIDER)) {
    RECT d = client;
    DrawEdge(dc, &d, EDGE_ETCHED, BF_TOP);
  }
  for (size_t i = 0; i < tb->buttons.size(); ++i) {
    const TBBUTTON& b = tb->buttons[i];
    RECT r = tb->rects[i];
    if ((b.fsState & TBSTATE_HIDDEN) || IsRectEmpty(&r)) continue;
    if (b.fsStyle & BTNS_SEP) {
      if (flat) {
        RECT line = {(r.left + r.right) / 2 - 1, r.top, (r.left + r.right) / 2 + 1, r.bottom};
        DrawEdge(dc, &line, EDGE_ETCHED, BF_LEFT);
      }
      continue;
    }
    const bool enabled = Enabled(b);
    const bool down = (b.fsState & (TBSTATE_PRESSED | TBSTATE_CHECKED)) != 0;
    const bool hot = enabled && int(i) == tb->hot;
    const bool arrow = HasArrow(tb, b);
    RECT part = r;
    RECT arrowPart = r;
    if (arrow && !(b.fsStyle & BTNS_WHOLEDROPDOWN)) part.right -= kArrowWidth;
    arrowPart.left = r.right - kArrowWidth;
    if ((b.fsState & TBSTATE_CHECKED) && !(b.fsState & TBSTATE_PRESSED)) {
      RECT in = part;
      InflateRect(&in, -1, -1);
      FillRect(dc, &in, GetSysColorBrush(COLOR_3DLIGHT));
    }
    if (down)
      DrawEdge(dc, &part, flat ? BDR_SUNKENOUTER : EDGE_SUNKEN, BF_RECT);
    else if (!flat || hot)
      DrawEdge(dc, &part, flat ? BDR_RAISEDINNER : EDGE_RAISED, BF_RECT);
    if (arrow && !(b.fsStyle & BTNS_WHOLEDROPDOWN) && (!flat || hot || down))
      DrawEdge(dc, &arrowPart, flat ? BDR_RAISEDINNER : EDGE_RAISED, BF_RECT);
    DrawImage(tb, dc, b, part, hot, down);
    if (arrow) DrawArrow(dc, arrowPart, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
  }
}

// ---- messages ---------------------------------------------------------------------------------------------
void Insert(Toolbar* tb, int at, const BYTE* recs, int count) {
  const UINT stride = tb->structSize;
  std::vector<TBBUTTON> add(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) {
    TBBUTTON b = {};
    std::memcpy(&b, recs + size_t(k) * stride, std::min<size_t>(stride, sizeof b));
    add[size_t(k)] = b;
  }
  at = std::clamp(at, 0, int(tb->buttons.size()));
  tb->buttons.insert(tb->buttons.begin() + at, add.begin(), add.end());
  tb->pressed = tb->hot = -1;
  Layout(tb);
}

LRESULT SetList(Toolbar* tb, int which, LPARAM lp) {
  HIMAGELIST old = tb->lists[which];
  tb->lists[which] = reinterpret_cast<HIMAGELIST>(lp);
  if (which == kNormal) Layout(tb);
  InvalidateRect(tb->self, nullptr, TRUE);
  return reinterpret_cast<LRESULT>(old);
}

void AutoSize(Toolbar* tb) {
  const DWORD style = Style(tb);
  if (style & CCS_NORESIZE) return;
  const HWND parent = GetParent(tb->self);
  RECT pr = {0, 0, 0, 0};
  if (parent) GetClientRect(parent, &pr);
  const int h = ButtonSize(tb).cy + ((style & CCS_NODIVIDER) ? 0 : kDivider);
  RECT wr;
  GetWindowRect(tb->self, &wr);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&wr), 2);
  int x = 0, y = 0;
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  if (style & CCS_NOPARENTALIGN) {
    x = wr.left, y = wr.top;
  } else if ((style & CCS_BOTTOM) == CCS_BOTTOM) {
    y = pr.bottom - h;
  } else if (style & CCS_NOMOVEY) {
    y = wr.top;
  }
  SetWindowPos(tb->self, nullptr, x, y, pr.right - pr.left, h, flags);
}

}  // namespace

LRESULT CALLBACK ToolbarProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Toolbar* tb = StateOf<Toolbar>(h);
  if (!tb) {
    if (msg != WM_NCCREATE) return DefWindowProcW(h, msg, wp, lp);
    tb = new Toolbar;
    tb->self = h;
    tb->notify = reinterpret_cast<const CREATESTRUCTW*>(lp)->hwndParent;
    SetWindowLongPtrW(h, 0, reinterpret_cast<LONG_PTR>(tb));
    return DefWindowProcW(h, msg, wp, lp);
  }
  if (tb->tooltip && msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) {
    MSG m = {};
    m.hwnd = h, m.message = msg, m.wParam = wp, m.lParam = lp;
    SendMessageW(tb->tooltip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
  }
  switch (msg) {
    case WM_CREATE:
      if (GetWindowLongW(h, GWL_STYLE) & TBSTYLE_TOOLTIPS)
        tb->tooltip = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                      CW_USEDEFAULT, h, nullptr, reinterpret_cast<const CREATESTRUCTW*>(lp)->hInstance,
                                      nullptr);
      Layout(tb);
      return 0;
    case WM_DESTROY:
      if (tb->tooltip && IsWindow(tb->tooltip)) DestroyWindow(tb->tooltip);
      tb->tooltip = nullptr;
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(h, 0, 0);
      delete tb;
      return DefWindowProcW(h, msg, wp, lp);
    case WM_STYLECHANGED: Layout(tb); return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = wp ? reinterpret_cast<HDC>(wp) : BeginPaint(h, &ps);
      Paint(tb, dc);
      if (!wp) EndPaint(h, &ps);
      return 0;
    }
    case WM_NOTIFY: {
      // The tooltip's text requests go to the parent as they are.
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      if (hdr && hdr->hwndFrom == tb->tooltip && tb->notify) return SendMessageW(tb->notify, WM_NOTIFY, wp, lp);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: Press(tb, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}); return 0;
    case WM_LBUTTONUP: Release(tb, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, false); return 0;
    case WM_CAPTURECHANGED:
      if (tb->pressed >= 0 && reinterpret_cast<HWND>(lp) != h) Release(tb, POINT{-1, -1}, true);
      return 0;
    case WM_MOUSEMOVE: {
      const POINT p = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      const int over = ButtonAt(tb, p);
      if (tb->pressed >= 0) {
        const int i = tb->pressed;
        const BYTE s = tb->buttons[size_t(i)].fsState;
        SetState(tb, i, BYTE(over == i ? (s | TBSTATE_PRESSED) : (s & ~TBSTATE_PRESSED)));
      } else if (over != tb->hot && (GetWindowLongW(h, GWL_STYLE) & TBSTYLE_FLAT)) {
        if (tb->hot >= 0) InvalidateRect(h, &tb->rects[size_t(tb->hot)], TRUE);
        tb->hot = over;
        if (over >= 0) {
          InvalidateRect(h, &tb->rects[size_t(over)], TRUE);
          SetTimer(h, kHotTimer, kHotPollMs, nullptr);
        }
      }
      return 0;
    }
    case WM_TIMER: {
      if (wp != kHotTimer) return 0;
      POINT p = {0, 0};
      GetCursorPos(&p);
      if (tb->hot >= 0 && WindowFromPoint(p) == h) return 0;
      KillTimer(h, kHotTimer);
      [[fallthrough]];
    }
    case WM_MOUSELEAVE:
      if (tb->hot >= 0) InvalidateRect(h, &tb->rects[size_t(tb->hot)], TRUE);
      tb->hot = -1;
      return 0;
    case WM_ERASEBKGND:
      // Flat and transparent toolbars show their parent's background.
      if ((GetWindowLongW(h, GWL_STYLE) & (TBSTYLE_FLAT | TBSTYLE_TRANSPARENT)) && GetParent(h))
        if (LRESULT r = SendMessageW(GetParent(h), WM_ERASEBKGND, wp, 0)) return r;
      return DefWindowProcW(h, msg, wp, lp);

    case TB_BUTTONSTRUCTSIZE:
      if (wp >= 20 && wp <= 4096) tb->structSize = UINT(wp);
      return 0;
    case TB_ADDBUTTONSW:
    case TB_INSERTBUTTONW: {
      const int count = msg == TB_ADDBUTTONSW ? int(wp) : 1;
      if (!lp || count <= 0 || count > 0x10000) return FALSE;
      Insert(tb, msg == TB_ADDBUTTONSW ? int(tb->buttons.size()) : int(wp), reinterpret_cast<const BYTE*>(lp), count);
      return TRUE;
    }
    case TB_DELETEBUTTON:
      if (wp >= tb->buttons.size()) return FALSE;
      tb->buttons.erase(tb->buttons.begin() + ptrdiff_t(wp));
      tb->pressed = tb->hot = -1;
      if (GetCapture() == h) ReleaseCapture();
      Layout(tb);
      return TRUE;
    case TB_BUTTONCOUNT: return LRESULT(tb->buttons.size());
    case TB_GETBUTTON:
      if (wp >= tb->buttons.size() || !lp) return FALSE;
      *reinterpret_cast<TBBUTTON*>(lp) = tb->buttons[wp];
      return TRUE;
    case TB_COMMANDTOINDEX: return IndexOf(tb, wp);
    case TB_GETITEMRECT:
    case TB_GETRECT: {
      const int i = msg == TB_GETRECT ? IndexOf(tb, wp) : (wp < tb->buttons.size() ? int(wp) : -1);
      auto* rc = reinterpret_cast<RECT*>(lp);
      if (i < 0 || !rc || !Visible(tb, i)) {
        if (rc) SetRectEmpty(rc);
        return FALSE;
      }
      *rc = tb->rects[size_t(i)];
      return TRUE;
    }
    case TB_HITTEST: return lp ? HitTest(tb, *reinterpret_cast<const POINT*>(lp)) : -1;
    case TB_CHECKBUTTON:
    case TB_ENABLEBUTTON:
    case TB_PRESSBUTTON:
    case TB_HIDEBUTTON:
    case TB_INDETERMINATE: {
      const int i = IndexOf(tb, wp);
      if (i < 0) return FALSE;
      const bool on = LOWORD(lp) != 0;
      if (msg == TB_CHECKBUTTON) {
        Check(tb, i, on);
        return TRUE;
      }
      const BYTE bit = msg == TB_ENABLEBUTTON ? TBSTATE_ENABLED
                       : msg == TB_PRESSBUTTON ? TBSTATE_PRESSED
                       : msg == TB_HIDEBUTTON  ? TBSTATE_HIDDEN
                                               : TBSTATE_INDETERMINATE;
      const BYTE s = tb->buttons[size_t(i)].fsState;
      SetState(tb, i, BYTE(on ? (s | bit) : (s & ~bit)));
      return TRUE;
    }
    case TB_ISBUTTONENABLED:
    case TB_ISBUTTONCHECKED:
    case TB_ISBUTTONPRESSED:
    case TB_ISBUTTONHIDDEN:
    case TB_ISBUTTONINDETERMINATE: {
      const int i = IndexOf(tb, wp);
      if (i < 0) return -1;
      const BYTE bit = msg == TB_ISBUTTONENABLED   ? TBSTATE_ENABLED
                       : msg == TB_ISBUTTONCHECKED ? TBSTATE_CHECKED
                       : msg == TB_ISBUTTONPRESSED ? TBSTATE_PRESSED
                       : msg == TB_ISBUTTONHIDDEN  ? TBSTATE_HIDDEN
                                                   : TBSTATE_INDETERMINATE;
      return tb->buttons[size_t(i)].fsState & bit;
    }
    case TB_SETSTATE: {
      const int i = IndexOf(tb, wp);
      if (i < 0) return FALSE;
      SetState(tb, i, BYTE(LOWORD(lp)));
      return TRUE;
    }
    case TB_GETSTATE: {
      const int i = IndexOf(tb, wp);
      return i < 0 ? -1 : tb->buttons[size_t(i)].fsState;
    }
    case TB_SETBUTTONSIZE:
      if (LOWORD(lp) == 0 || HIWORD(lp) == 0) return FALSE;
      tb->button = SIZE{LOWORD(lp), HIWORD(lp)};
      tb->buttonSizeSet = true;
      Layout(tb);
      return TRUE;
    case TB_GETBUTTONSIZE: {
      const SIZE s = ButtonSize(tb);
      return MAKELONG(s.cx, s.cy);
    }
    case TB_SETBITMAPSIZE:
      if (LOWORD(lp) == 0 || HIWORD(lp) == 0) return FALSE;
      tb->bitmap = SIZE{LOWORD(lp), HIWORD(lp)};
      Layout(tb);
      return TRUE;
    case TB_AUTOSIZE: AutoSize(tb); return 0;
    case TB_GETTOOLTIPS: return reinterpret_cast<LRESULT>(tb->tooltip);
    case TB_SETTOOLTIPS:
      tb->tooltip = reinterpret_cast<HWND>(wp);
      SyncTools(tb);
      return 0;
    case TB_SETPARENT: {
      const HWND old = tb->notify;
      tb->notify = reinterpret_cast<HWND>(wp);
      return reinterpret_cast<LRESULT>(old);
    }
    case TB_SETIMAGELIST: return SetList(tb, kNormal, lp);
    case TB_SETHOTIMAGELIST: return SetList(tb, kHot, lp);
    case TB_SETDISABLEDIMAGELIST: return SetList(tb, kDisabled, lp);
    case TB_GETIMAGELIST: return reinterpret_cast<LRESULT>(tb->lists[kNormal]);
    case TB_GETHOTIMAGELIST: return reinterpret_cast<LRESULT>(tb->lists[kHot]);
    case TB_GETDISABLEDIMAGELIST: return reinterpret_cast<LRESULT>(tb->lists[kDisabled]);
    case TB_SETEXTENDEDSTYLE: {
      const DWORD old = tb->exStyle;
      tb->exStyle = DWORD(lp);
      Layout(tb);
      return old;
    }
    case TB_GETEXTENDEDSTYLE: return tb->exStyle;
    case TB_GETHOTITEM: return tb->hot;
    case TB_SETHOTITEM: {
      const int old = tb->hot;
      tb->hot = int(wp) >= 0 && wp < tb->buttons.size() ? int(wp) : -1;
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    default: return DefWindowProcW(h, msg, wp, lp);
  }
}

}  // namespace qkui
