// The tab control: one row of tabs above a display area. A click or an arrow key on another tab
// asks the parent first (TCN_SELCHANGING, TRUE refuses), then selects it and reports it
// (TCN_SELCHANGE); TCM_SETCURSEL selects without asking or reporting.
//
// Layout: tabs from x 2 in a row from y 2, each as high as the font's line plus 6 and as wide as
// its text plus 12 (plus the image and 3 with an image); the selected tab stands out by 2 pixels
// on each side. The display area is the client rectangle below the row, inset by 4.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/ui/comctl/cc_internal.h"

namespace qkui {
namespace {

// Keeps the tabs, their rectangles and the selection in one heap record per window and works
// entirely through TabProc. Layout computes the rectangles that painting, hit testing and
// TCM_GETITEMRECT read, so it has to run after every change to the items, font or images. A
// changed selection only needs a repaint, as the enlarged selected tab is derived on the fly. User
// input goes through Select, which calls out to the parent, so the record may be gone when it
// returns.
constexpr int kPadX = 6, kRowTop = 2, kInset = 4, kLift = 2;

struct TabItem {
  std::u16string text;
  int image = -1;
  LPARAM param = 0;
  DWORD state = 0;
};

struct Tabs {
  HWND self = nullptr;
  std::vector<TabItem> items;
  // Parallel to items and without the selected tab's enlargement; only Layout writes it.
  std::vector<RECT> rects;
  // -1 when no tab is selected, which also happens when the selected one is deleted.
  int cur = -1;
  HFONT font = nullptr;
  // Borrowed like the font: the control destroys neither.
  HIMAGELIST images = nullptr;
  int rowHeight = 0;
  bool focused = false;
};

HFONT FontOf(const Tabs* t) { return t->font ? t->font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)); }

void Layout(Tabs* t) {
  HDC dc = GetDC(t->self);
  HGDIOBJ old = SelectObject(dc, FontOf(t));
  TEXTMETRICW tm = {};
  GetTextMetricsW(dc, &tm);
  int icx = 0, icy = 0;
  if (t->images) ImageList_GetIconSize(t->images, &icx, &icy);
  // The taller of font and image sets the height for the whole row, even if only some tabs have an
  // image.
  t->rowHeight = std::max(int(tm.tmHeight), icy) + 6;
  t->rects.assign(t->items.size(), RECT{0, 0, 0, 0});
  int x = kInset / 2;
  for (size_t i = 0; i < t->items.size(); ++i) {
    SIZE sz = {0, 0};
    const std::u16string& s = t->items[i].text;
    GetTextExtentPoint32W(dc, s.c_str(), int(s.size()), &sz);
    // A text 40 wide gives a tab of 52; with a 16 pixel image it is 71. Paint places image and
    // text with the same paddings.
    int w = sz.cx + 2 * kPadX;
    if (t->images && t->items[i].image >= 0) w += icx + 3;
    t->rects[i] = RECT{x, kRowTop, x + w, kRowTop + t->rowHeight};
    x += w;
  }
  SelectObject(dc, old);
  ReleaseDC(t->self, dc);
  InvalidateRect(t->self, nullptr, TRUE);
}

// The rectangle of a tab as it shows (the selected one larger).
RECT TabRect(const Tabs* t, int i) {
  RECT r = t->rects[size_t(i)];
  // Grows by 2 on the left, top and right but only 1 at the bottom: {2, 2, 52, 22} becomes {0, 0,
  // 54, 23}, just over the panel's top edge.
  if (i == t->cur) InflateRect(&r, kLift, kLift), r.bottom -= kLift - 1;
  return r;
}

int TabAt(const Tabs* t, POINT p) {
  // The selected tab overlaps its neighbours by 2 pixels and is painted over them, so it is tested
  // first.
  if (t->cur >= 0) {
    const RECT r = TabRect(t, t->cur);
    if (PtInRect(&r, p)) return t->cur;
  }
  for (size_t i = 0; i < t->rects.size(); ++i)
    if (PtInRect(&t->rects[i], p)) return int(i);
  return -1;
}

int RowBottom(const Tabs* t) { return kRowTop + t->rowHeight; }

// A selection by the user: asked and reported. False when the parent refused.
bool Select(Tabs* t, int i) {
  // Also ends arrow keys at the first and last tab, and keeps a click on the selected tab from
  // notifying the parent.
  if (i < 0 || i >= int(t->items.size()) || i == t->cur) return false;
  const HWND self = t->self;
  const UINT_PTR id = UINT_PTR(GetDlgCtrlID(self));
  const HWND parent = GetParent(self);
  NMHDR hdr = {};
  if (SendNotify(parent, self, TCN_SELCHANGING, &hdr, id)) return false;
  // The parent's handler may have destroyed the control or removed tabs, so both are checked again
  // before t is used.
  if (StateOf<Tabs>(self) != t || i >= int(t->items.size())) return false;
  t->cur = i;
  InvalidateRect(self, nullptr, TRUE);
  // Nothing touches t after this call, because the handler may destroy the window.
  SendNotify(parent, self, TCN_SELCHANGE, &hdr, id);
  return true;
}

// ---- the look ---------------------------------------------------------------------------------------------
void Paint(Tabs* t, HDC dc) {
  RECT client;
  GetClientRect(t->self, &client);
  RECT panel = client;
  panel.top = RowBottom(t);
  DrawEdge(dc, &panel, EDGE_RAISED, BF_RECT | BF_SOFT);
  HGDIOBJ oldFont = SelectObject(dc, FontOf(t));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  int icx = 0, icy = 0;
  if (t->images) ImageList_GetIconSize(t->images, &icx, &icy);
  // The others first, the selected tab last, over the panel's top edge.
  std::vector<int> order;
  for (int i = 0; i < int(t->items.size()); ++i)
    if (i != t->cur) order.push_back(i);
  if (t->cur >= 0) order.push_back(t->cur);
  for (int i : order) {
    RECT r = TabRect(t, i);
    if (i == t->cur) {
      RECT fill = r;
      // Paints over the panel's top edge, so the selected tab and the panel look like one surface.
      fill.bottom += 1;
      FillRect(dc, &fill, GetSysColorBrush(COLOR_BTNFACE));
    }
    // No bottom edge: the tab is open towards the panel.
    DrawEdge(dc, &r, EDGE_RAISED, BF_LEFT | BF_TOP | BF_RIGHT | BF_SOFT);
    RECT text = r;
    text.left += kPadX;
    text.right -= kPadX;
    const TabItem& it = t->items[size_t(i)];
    if (t->images && it.image >= 0) {
      ImageList_Draw(t->images, it.image, dc, text.left, (r.top + r.bottom - icy) / 2, ILD_TRANSPARENT);
      text.left += icx + 3;
    }
    DrawTextW(dc, it.text.c_str(), int(it.text.size()), &text, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    if (i == t->cur && t->focused) {
      RECT f = r;
      InflateRect(&f, -3, -3);
      DrawFocusRect(dc, &f);
    }
  }
  SelectObject(dc, oldFont);
}

// ---- items ---------------------------------------------------------------------------------------------
void TakeItem(TabItem* it, const TCITEMW& src) {
  if (src.mask & TCIF_TEXT) it->text = src.pszText ? std::u16string(src.pszText, size_t(lstrlenW(src.pszText))) : u"";
  if (src.mask & TCIF_IMAGE) it->image = src.iImage;
  if (src.mask & TCIF_PARAM) it->param = src.lParam;
  // Only bits in dwStateMask change: state 0101 with mask 0011 and new bits 0010 gives 0110.
  if (src.mask & TCIF_STATE) it->state = (it->state & ~src.dwStateMask) | (src.dwState & src.dwStateMask);
}

void GiveItem(const TabItem& it, TCITEMW* dst) {
  if ((dst->mask & TCIF_TEXT) && dst->pszText && dst->cchTextMax > 0) {
    // cchTextMax counts the terminator: with 5, "General" comes back as "Gene".
    const size_t n = std::min(it.text.size(), size_t(dst->cchTextMax - 1));
    std::copy_n(it.text.data(), n, dst->pszText);
    dst->pszText[n] = 0;
  }
  if (dst->mask & TCIF_IMAGE) dst->iImage = it.image;
  if (dst->mask & TCIF_PARAM) dst->lParam = it.param;
  if (dst->mask & TCIF_STATE) dst->dwState = it.state & dst->dwStateMask;
}

}  // namespace

LRESULT CALLBACK TabProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Tabs* t = StateOf<Tabs>(h);
  if (!t) {
    // Messages before WM_NCCREATE have no record yet and get the default handling.
    if (msg != WM_NCCREATE) return DefWindowProcW(h, msg, wp, lp);
    t = new Tabs;
    t->self = h;
    SetWindowLongPtrW(h, 0, reinterpret_cast<LONG_PTR>(t));
    return DefWindowProcW(h, msg, wp, lp);
  }
  switch (msg) {
    case WM_CREATE: Layout(t); return 0;
    case WM_NCDESTROY:
      // Cleared before the delete, so a message that still arrives finds no record.
      SetWindowLongPtrW(h, 0, 0);
      delete t;
      return DefWindowProcW(h, msg, wp, lp);
    case WM_SETFONT:
      t->font = reinterpret_cast<HFONT>(wp);
      Layout(t);
      return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(t->font);
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // A caller may pass its own device context in wParam; BeginPaint and EndPaint are then both
      // left out.
      HDC dc = wp ? reinterpret_cast<HDC>(wp) : BeginPaint(h, &ps);
      Paint(t, dc);
      if (!wp) EndPaint(h, &ps);
      return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      t->focused = msg == WM_SETFOCUS;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    // Without this a dialog would use the arrow keys to move the focus between its controls.
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_LBUTTONDOWN: {
      const int i = TabAt(t, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
      if (i >= 0 && !(GetWindowLongW(h, GWL_STYLE) & TCS_FOCUSNEVER)) SetFocus(h);
      if (i >= 0) Select(t, i);
      return 0;
    }
    case WM_KEYDOWN: {
      if (wp != VK_LEFT && wp != VK_RIGHT) return DefWindowProcW(h, msg, wp, lp);
      struct {
        NMHDR hdr;
        WORD wVKey;
        UINT flags;
      } kd = {};
      kd.wVKey = WORD(wp);
      kd.flags = UINT(lp);
      SendNotify(GetParent(h), h, TCN_KEYDOWN, &kd.hdr, UINT_PTR(GetDlgCtrlID(h)));
      // Fetched again, because the parent may have destroyed the control while handling
      // TCN_KEYDOWN.
      if ((t = StateOf<Tabs>(h)) != nullptr) Select(t, t->cur + (wp == VK_LEFT ? -1 : 1));
      return 0;
    }

    case TCM_GETITEMCOUNT: return LRESULT(t->items.size());
    case TCM_INSERTITEMW: {
      const auto* src = reinterpret_cast<const TCITEMW*>(lp);
      if (!src || int(wp) < 0) return -1;
      // An index past the end appends: 10 with three tabs becomes 3.
      const int at = std::min(int(wp), int(t->items.size()));
      TabItem it;
      TakeItem(&it, *src);
      t->items.insert(t->items.begin() + at, std::move(it));
      // Keeps the same tab selected: with tab 1 selected, an insertion at 0 or 1 moves it to 2.
      if (t->cur >= at) ++t->cur;
      if (t->cur < 0) t->cur = 0;  // the first tab is selected
      Layout(t);
      return at;
    }
    case TCM_SETITEMW: {
      const auto* src = reinterpret_cast<const TCITEMW*>(lp);
      if (!src || wp >= t->items.size()) return FALSE;
      TakeItem(&t->items[wp], *src);
      Layout(t);
      return TRUE;
    }
    case TCM_GETITEMW: {
      auto* dst = reinterpret_cast<TCITEMW*>(lp);
      if (!dst || wp >= t->items.size()) return FALSE;
      GiveItem(t->items[wp], dst);
      return TRUE;
    }
    case TCM_DELETEITEM:
      if (wp >= t->items.size()) return FALSE;
      t->items.erase(t->items.begin() + ptrdiff_t(wp));
      // Deleting the selected tab leaves none selected and tells the parent nothing; deleting one
      // before it moves the index down by one.
      if (t->cur == int(wp))
        t->cur = -1;
      else if (t->cur > int(wp))
        --t->cur;
      Layout(t);
      return TRUE;
    case TCM_DELETEALLITEMS:
      t->items.clear();
      t->cur = -1;
      Layout(t);
      return TRUE;
    case TCM_GETCURSEL: return t->cur;
    case TCM_SETCURSEL: {
      const int old = t->cur;
      // An index out of range changes nothing. The result -1 can also mean that no tab was
      // selected before.
      if (wp >= t->items.size()) return -1;
      t->cur = int(wp);
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    case TCM_GETCURFOCUS: return t->cur;
    // Unlike TCM_SETCURSEL this takes the user's path, so the parent is asked and may refuse.
    case TCM_SETCURFOCUS: Select(t, int(wp)); return 0;
    case TCM_GETITEMRECT: {
      auto* rc = reinterpret_cast<RECT*>(lp);
      if (!rc || wp >= t->items.size()) return FALSE;
      *rc = t->rects[wp];
      return TRUE;
    }
    case TCM_HITTEST: {
      auto* hi = reinterpret_cast<TCHITTESTINFO*>(lp);
      if (!hi) return -1;
      const int i = TabAt(t, hi->pt);
      hi->flags = i < 0 ? TCHT_NOWHERE : TCHT_ONITEMLABEL;
      return i;
    }
    // The two directions are exact inverses. With a font line of 13 the row is 19 high and ends at
    // 21, so a window of {0, 0, 200, 150} has the display area {4, 25, 196, 146}.
    case TCM_ADJUSTRECT: {
      auto* rc = reinterpret_cast<RECT*>(lp);
      if (!rc) return 0;
      if (wp) {  // display area -> window rectangle
        rc->left -= kInset, rc->right += kInset, rc->bottom += kInset;
        rc->top -= RowBottom(t) + kInset;
      } else {
        rc->left += kInset, rc->right -= kInset, rc->bottom -= kInset;
        rc->top += RowBottom(t) + kInset;
      }
      return 0;
    }
    case TCM_SETIMAGELIST: {
      HIMAGELIST old = t->images;
      t->images = reinterpret_cast<HIMAGELIST>(lp);
      Layout(t);
      // The old list goes back to the caller, who remains responsible for destroying it.
      return reinterpret_cast<LRESULT>(old);
    }
    case TCM_GETIMAGELIST: return reinterpret_cast<LRESULT>(t->images);
    default: return DefWindowProcW(h, msg, wp, lp);
  }
}

}  // namespace qkui
