// The list box: strings (sorted or not), item data, single and multiple selection, owner drawing,
// a vertical scroll bar, the mouse and the keyboard. It also serves as the list of a combo box
// (LBS_COMBOBOX), as a child of simple combo boxes and as the pop-up "ComboLBox".
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/ui/user/ctl_listbox.h"
#include "platform/ui/user/dlg_internal.h"

namespace qkui {
namespace {

// One entry of the list. Which fields matter depends on the styles: a list without strings leaves
// text empty and keeps the caller's value in data.
struct Item {
  std::u16string text;
  ULONG_PTR data = 0;
  // Used with multiple selection only; a single-selection list goes by ListBox::cur.
  bool selected = false;
  // 0 means not set, and HeightOf then uses the common height.
  int height = 0;  // LBS_OWNERDRAWVARIABLE
};

// The state of one list box window, reached through StateOf. cur, caret and top are indexes into
// items, so Insert and Delete have to adjust them along with the vector.
struct ListBox {
  std::vector<Item> items;
  // -1 when nothing is selected.
  int cur = -1;      // single selection: the selected item
  // With multiple selection this is also the answer to LB_GETCURSEL. It is 0 for an empty list, so
  // it need not name an existing item.
  int caret = 0;     // the item with the focus rectangle
  int anchor = 0;
  // The index of the first item shown; scrolling goes by whole items.
  int top = 0;
  int itemHeight = 0;
  bool focus = false;
  bool tracking = false;
  bool vscroll = false;   // made with WS_VSCROLL: the bar shows while the items overflow
  HWND notify = nullptr;  // where notifications go (the combo box for its list)
};

DWORD ListboxStyleOf(HWND h) { return DWORD(GetWindowLongW(h, GWL_STYLE)); }
bool MultiSel(HWND h) { return (ListboxStyleOf(h) & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0; }
bool OwnerDraw(HWND h) { return (ListboxStyleOf(h) & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) != 0; }
// Lists that draw themselves hold strings; owner-drawn ones only when LBS_HASSTRINGS asks for it.
bool HasStrings(HWND h) { return !OwnerDraw(h) || (ListboxStyleOf(h) & LBS_HASSTRINGS); }

// A combo box attached to the list takes the place of the parent, for drawing and measuring
// messages too.
HWND Target(HWND h, const ListBox& lb) { return lb.notify ? lb.notify : GetParent(h); }

// False when the box was destroyed while its parent handled the notification: its state is freed
// then and the caller stops at once.
bool ListboxNotify(HWND h, const ListBox& lb, int code) {
  // Without LBS_NOTIFY a plain list stays silent, but an attached combo box is told regardless.
  // Nothing sent means nothing destroyed, hence true.
  if (!(ListboxStyleOf(h) & LBS_NOTIFY) && !lb.notify) return true;
  HWND to = Target(h, lb);
  if (!to) return true;
  if (lb.notify)
    SendMessageW(to, kListNotify, WPARAM(code), reinterpret_cast<LPARAM>(h));
  else
    SendMessageW(to, WM_COMMAND, MAKEWPARAM(WORD(GetDlgCtrlID(h)), WORD(code)), reinterpret_cast<LPARAM>(h));
  // Only the address of lb is compared, since the object itself may be freed by now.
  return StateOf<ListBox>(h) == &lb;
}

int ListboxFontHeight(HWND h) { return FontHeightOf(h); }

int HeightOf(HWND h, const ListBox& lb, int i) {
  // Falls back to the common height for an index outside the list or an item whose own height is
  // 0.
  if ((ListboxStyleOf(h) & LBS_OWNERDRAWVARIABLE) && i >= 0 && size_t(i) < lb.items.size() && lb.items[size_t(i)].height)
    return lb.items[size_t(i)].height;
  return lb.itemHeight;
}

int Count(const ListBox& lb) { return int(lb.items.size()); }

// Items that fit whole into the client area.
int FullyVisible(HWND h, const ListBox& lb) {
  RECT rc;
  GetClientRect(h, &rc);
  // Counted with the common height: 100 pixels with items of 16 give 6. At least 1, so that paging
  // and scrolling still move in a very low window.
  return std::max(1, int(rc.bottom) / std::max(1, lb.itemHeight));
}

// The bar comes and goes with the items; hiding it takes WS_VSCROLL off the window, so whether
// the list has a bar at all is what it was made with.
void UpdateScroll(HWND h, ListBox& lb) {
  if (!lb.vscroll) return;
  SCROLLINFO si = {};
  si.cbSize = sizeof(si);
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | ((ListboxStyleOf(h) & LBS_DISABLENOSCROLL) ? SIF_DISABLENOSCROLL : 0u);
  si.nMin = 0;
  // The bar's last position is nMax - nPage + 1. With 10 items and 4 visible that is 9 - 4 + 1 =
  // 6, the same as the greatest top that SetTop allows.
  si.nMax = std::max(0, Count(lb) - 1);
  si.nPage = UINT(FullyVisible(h, lb));
  si.nPos = lb.top;
  SetScrollInfo(h, SB_VERT, &si, TRUE);
}

void SetTop(HWND h, ListBox& lb, int top) {
  // The last page stays full: 10 items with 4 visible allow a top of 6 at most, and a list that
  // fits stays at 0. Callers can therefore pass values out of range.
  const int maxTop = std::max(0, Count(lb) - FullyVisible(h, lb));
  top = std::clamp(top, 0, maxTop);
  if (top == lb.top) return;
  lb.top = top;
  UpdateScroll(h, lb);
  InvalidateRect(h, nullptr, TRUE);
}

// Scrolls by the least that shows the item. With top 0 and 4 visible, item 7 needs top 4. -1, for
// no item, is ignored.
void EnsureVisible(HWND h, ListBox& lb, int i) {
  if (i < 0) return;
  if (i < lb.top) SetTop(h, lb, i);
  else if (i >= lb.top + FullyVisible(h, lb)) SetTop(h, lb, i - FullyVisible(h, lb) + 1);
}

// The item's rectangle in client coordinates, which may lie outside the visible area. False, with
// r untouched, when there is no such item.
bool RectOf(HWND h, const ListBox& lb, int i, RECT* r) {
  if (i < 0 || i >= Count(lb)) return false;
  RECT rc;
  GetClientRect(h, &rc);
  int y = 0;
  // Heights are added up from the top item because each may differ. Items above it get a negative
  // y: with top 2 and heights of 16, item 0 is at -32.
  if (i >= lb.top) {
    for (int k = lb.top; k < i; ++k) y += HeightOf(h, lb, k);
  } else {
    for (int k = i; k < lb.top; ++k) y -= HeightOf(h, lb, k);
  }
  *r = RECT{0, y, rc.right, y + HeightOf(h, lb, i)};
  return true;
}

// Gives an item even for a point outside, with the flag telling so: the top item for a point
// above, the last one for a point below. An empty list gives -1.
int ItemAt(HWND h, const ListBox& lb, POINT p, bool* outside) {
  RECT rc;
  GetClientRect(h, &rc);
  *outside = !PtInRect(&rc, p);
  int y = 0;
  for (int i = lb.top; i < Count(lb); ++i) {
    const int hh = HeightOf(h, lb, i);
    if (p.y < y + hh) return std::max(i, lb.top);
    y += hh;
  }
  *outside = true;
  return Count(lb) - 1;
}

void Invalidate(HWND h, const ListBox& lb, int i) {
  RECT r;
  if (RectOf(h, lb, i, &r)) InvalidateRect(h, &r, TRUE);
}

// The position a new string takes in a sorted list (after equal ones).
int SortedPos(HWND h, const ListBox& lb, const std::u16string& s) {
  // An unsorted list, or one with no strings to compare, takes new items at its end.
  if (!(ListboxStyleOf(h) & LBS_SORT) || !HasStrings(h)) return Count(lb);
  // Passes all items not greater than s, ignoring case. Adding "B" to "a", "b", "b", "c" gives
  // position 3, after the equal ones. This relies on the items being in order already.
  int i = 0;
  while (i < Count(lb) && lstrcmpiW(lb.items[size_t(i)].text.c_str(), s.c_str()) <= 0) ++i;
  return i;
}

// Asks the owner for the height of one item, which must already be in the list because its data
// goes along.
void ListboxMeasure(HWND h, ListBox& lb, int i) {
  if (!(ListboxStyleOf(h) & LBS_OWNERDRAWVARIABLE)) return;
  MEASUREITEMSTRUCT mis = {};
  mis.CtlType = ODT_LISTBOX;
  mis.CtlID = UINT(GetDlgCtrlID(h));
  mis.itemID = UINT(i);
  // Preset with the common height, so an owner that leaves the field alone gets that.
  mis.itemHeight = UINT(lb.itemHeight);
  mis.itemData = lb.items[size_t(i)].data;
  SendMessageW(Target(h, lb), WM_MEASUREITEM, mis.CtlID, reinterpret_cast<LPARAM>(&mis));
  lb.items[size_t(i)].height = int(mis.itemHeight);
}

LRESULT Insert(HWND h, ListBox& lb, int at, LPARAM lp) {
  Item it;
  // The same parameter is a string or a bare value, depending on the styles.
  if (HasStrings(h)) it.text = lp ? reinterpret_cast<LPCWSTR>(lp) : u"";
  else it.data = ULONG_PTR(lp);
  // A position outside the list, -1 among them, means the end.
  if (at < 0 || at > Count(lb)) at = Count(lb);
  lb.items.insert(lb.items.begin() + at, std::move(it));
  // Keeps the selection on the same item: with item 2 selected, an insert at 1 makes it 3. No
  // selection, -1, is below any position and stays.
  if (lb.cur >= at) ++lb.cur;
  // The first item of an empty list leaves the caret at 0, where that new item now is.
  if (lb.caret >= at && Count(lb) > 1) ++lb.caret;
  ListboxMeasure(h, lb, at);
  UpdateScroll(h, lb);
  InvalidateRect(h, nullptr, TRUE);
  return at;
}

void Delete(HWND h, ListBox& lb, int i) {
  // The owner is told before the item goes, while its index and data are still right, so that it
  // can free what the data refers to.
  if (OwnerDraw(h)) {
    DELETEITEMSTRUCT dis = {};
    dis.CtlType = ODT_LISTBOX;
    dis.CtlID = UINT(GetDlgCtrlID(h));
    dis.itemID = UINT(i);
    dis.hwndItem = h;
    dis.itemData = lb.items[size_t(i)].data;
    SendMessageW(Target(h, lb), WM_DELETEITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
  }
  lb.items.erase(lb.items.begin() + i);
  // Deleting the selected item leaves no selection; deleting one before it moves the index down,
  // so 3 becomes 2. The caller updates the scroll bar and repaints.
  if (lb.cur == i) lb.cur = -1;
  else if (lb.cur > i) --lb.cur;
  if (lb.caret >= Count(lb)) lb.caret = std::max(0, Count(lb) - 1);
  if (lb.top >= Count(lb)) lb.top = std::max(0, Count(lb) - 1);
}

// Moves the single selection without telling the parent, which suits changes asked for by a
// message; UserSelect adds the notification. Passing -1 clears the selection and leaves the caret
// where it is.
void SetCur(HWND h, ListBox& lb, int i) {
  if (lb.cur == i) return;
  // The old item is marked for repainting while cur still names it.
  Invalidate(h, lb, lb.cur);
  lb.cur = i;
  if (i >= 0) {
    lb.caret = i;
    Invalidate(h, lb, i);
    EnsureVisible(h, lb, i);
  }
}

int Find(HWND h, const ListBox& lb, int after, LPCWSTR s, bool exact) {
  const int n = Count(lb);
  if (!n || !s) return LB_ERR;
  const size_t len = size_t(lstrlenW(s));
  // An index outside the list, or -1, starts the search at the first item.
  const int start = (after < -1 || after >= n) ? -1 : after;
  // Goes once around the list and comes to the starting item last. With 5 items and after 3 the
  // order is 4, 0, 1, 2, 3, so a single match is found again even from itself.
  for (int k = 1; k <= n; ++k) {
    const int i = (start + k) % n;
    const Item& it = lb.items[size_t(i)];
    if (!HasStrings(h)) {
      if (it.data == ULONG_PTR(reinterpret_cast<LPARAM>(s))) return i;
      continue;
    }
    // Both forms ignore case. The exact one compares whole strings; the other only as many letters
    // as s has, so "ab" finds "Abc". The size test keeps the comparison inside the item's text.
    if (exact) {
      if (lstrcmpiW(it.text.c_str(), s) == 0) return i;
    } else if (it.text.size() >= len && CompareStringW(0x0409, NORM_IGNORECASE, it.text.c_str(), int(len), s, int(len)) == CSTR_EQUAL) {
      return i;
    }
  }
  return LB_ERR;
}

// A user's choice of an item (mouse or keyboard): the selection moves, LBN_SELCHANGE follows.
// False when the box was destroyed meanwhile.
bool UserSelect(HWND h, ListBox& lb, int i, bool toggle) {
  // Nothing to do is not a failure: true only says that the box still exists.
  if (i < 0 || i >= Count(lb)) return true;
  if (ListboxStyleOf(h) & LBS_NOSEL) return true;
  if (MultiSel(h)) {
    // The old caret item is repainted to take away its focus rectangle, before the caret moves.
    Invalidate(h, lb, lb.caret);
    lb.caret = i;
    if (toggle) lb.items[size_t(i)].selected = !lb.items[size_t(i)].selected;
    Invalidate(h, lb, i);
    EnsureVisible(h, lb, i);
    return ListboxNotify(h, lb, LBN_SELCHANGE);
  }
  // Read before SetCur overwrites it. Choosing the item that is already selected sends no
  // LBN_SELCHANGE, so a drag within one item stays quiet.
  const bool changed = lb.cur != i;
  SetCur(h, lb, i);
  return !changed || ListboxNotify(h, lb, LBN_SELCHANGE);
}

void ListboxPaint(HWND h, ListBox& lb, HDC dc) {
  RECT rc;
  GetClientRect(h, &rc);
  HBRUSH br = ControlBrush(h, dc, WM_CTLCOLORLISTBOX);
  FillRect(dc, &rc, br);
  HGDIOBJ oldFont = SelectObject(dc, ControlFont(h));
  const bool enabled = IsWindowEnabled(h) != FALSE;
  // Kept because the colour is set anew for each item; an item neither selected nor disabled goes
  // back to this one.
  const COLORREF normal = GetTextColor(dc);
  for (int i = lb.top; i < Count(lb); ++i) {
    RECT r;
    RectOf(h, lb, i, &r);
    // Items are laid out downwards, so the first one below the client area ends the drawing.
    if (r.top >= rc.bottom) break;
    const Item& it = lb.items[size_t(i)];
    // The two kinds of selection are stored in different places: a flag on each item, or the one
    // index.
    const bool sel = MultiSel(h) ? it.selected : lb.cur == i;
    if (OwnerDraw(h)) {
      UINT state = 0;
      if (sel) state |= ODS_SELECTED;
      if (lb.focus && lb.caret == i) state |= ODS_FOCUS;
      if (!enabled) state |= ODS_DISABLED;
      // The owner draws everything for the item, the selection and focus marks included, so none
      // of the drawing below applies.
      DrawItem(h, lb.notify ? ODT_COMBOBOX : ODT_LISTBOX, UINT(i), ODA_DRAWENTIRE, state, dc, r, it.data, Target(h, lb));
      continue;
    }
    if (sel) FillRect(dc, &r, GetSysColorBrush(COLOR_HIGHLIGHT));
    SetBkMode(dc, TRANSPARENT);
    // A disabled list is grey even where an item is selected.
    SetTextColor(dc, !enabled ? GetSysColor(COLOR_GRAYTEXT) : sel ? GetSysColor(COLOR_HIGHLIGHTTEXT) : normal);
    RECT tr = r;
    tr.left += 2;
    const UINT tabs = (ListboxStyleOf(h) & LBS_USETABSTOPS) ? DT_EXPANDTABS : 0u;
    DrawTextW(dc, it.text.c_str(), int(it.text.size()), &tr, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | tabs);
    if (lb.focus && lb.caret == i) DrawFocusRect(dc, &r);
  }
  SelectObject(dc, oldFont);
}

void ListboxKeyDown(HWND h, ListBox& lb, UINT vk) {
  const int n = Count(lb);
  if (!n) return;
  // A single selection moves from the selected item, or from the caret when nothing is selected;
  // multiple selection moves from the caret.
  const int from = MultiSel(h) ? lb.caret : (lb.cur < 0 ? lb.caret : lb.cur);
  int to = from;
  // One item less than fits, so a page move keeps one item in view: 6 visible items give steps of
  // 5.
  const int page = std::max(1, FullyVisible(h, lb) - 1);
  switch (vk) {
    case VK_UP: to = from - 1; break;
    // With nothing selected in a single-selection list, Down picks the first item and does not
    // skip over it.
    case VK_DOWN: to = lb.cur < 0 && !MultiSel(h) ? 0 : from + 1; break;
    case VK_PRIOR: to = from - page; break;
    case VK_NEXT: to = from + page; break;
    case VK_HOME: to = 0; break;
    case VK_END: to = n - 1; break;
    case VK_SPACE:
      if (MultiSel(h)) UserSelect(h, lb, lb.caret, true);
      return;
    default: return;
  }
  // Moves past either end stop at the first or last item.
  to = std::clamp(to, 0, n - 1);
  if (MultiSel(h)) {
    Invalidate(h, lb, lb.caret);
    lb.caret = to;
    Invalidate(h, lb, to);
    EnsureVisible(h, lb, to);
    // With LBS_EXTENDEDSEL the selection follows the caret and holds just the new item. With
    // LBS_MULTIPLESEL alone only the focus rectangle moves, and Space does the selecting.
    if (ListboxStyleOf(h) & LBS_EXTENDEDSEL) {
      for (auto& it : lb.items) it.selected = false;
      lb.items[size_t(to)].selected = true;
      InvalidateRect(h, nullptr, TRUE);
      ListboxNotify(h, lb, LBN_SELCHANGE);
    }
    return;
  }
  UserSelect(h, lb, to, false);
}

}  // namespace

// From here on the combo box receives the list's notifications and owner-draw messages, and the
// mouse follows the rules of a dropped list. Does nothing when the window has no list state.
void AttachListToCombo(HWND list, HWND combo) {
  if (ListBox* lb = StateOf<ListBox>(list)) lb->notify = combo;
}

LRESULT CALLBACK ListBoxProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  ListBox* lb = StateOf<ListBox>(h);
  // There is no state before WM_NCCREATE or after WM_NCDESTROY, so such messages get the default
  // handling.
  if (!lb && msg != WM_NCCREATE) return DefWindowProcW(h, msg, wp, lp);
  switch (msg) {
    case WM_NCCREATE: {
      ListBox* s = MakeState<ListBox>(h);
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      // The two owner-draw styles exclude each other; when both are given, variable heights win.
      if (cs && (cs->style & LBS_OWNERDRAWVARIABLE) && (cs->style & LBS_OWNERDRAWFIXED))
        SetWindowLongW(h, GWL_STYLE, LONG(cs->style & ~LBS_OWNERDRAWFIXED));
      s->itemHeight = 0;
      // Recorded at creation because the style bit itself goes away while the bar is hidden.
      s->vscroll = cs && (cs->style & WS_VSCROLL);
      return DefWindowProcW(h, msg, wp, lp);
    }
    case WM_CREATE: {
      lb->itemHeight = ListboxFontHeight(h);
      // The list of a combo box is measured by the combo box, as the combo box's own.
      if ((ListboxStyleOf(h) & LBS_OWNERDRAWFIXED) && !(ListboxStyleOf(h) & LBS_COMBOBOX)) {
        MEASUREITEMSTRUCT mis = {};
        mis.CtlType = ODT_LISTBOX;
        mis.CtlID = UINT(GetDlgCtrlID(h));
        // Preset with the font's height; that stays if the owner leaves it alone or answers 0.
        mis.itemHeight = UINT(lb->itemHeight);
        SendMessageW(GetParent(h), WM_MEASUREITEM, mis.CtlID, reinterpret_cast<LPARAM>(&mis));
        if (mis.itemHeight) lb->itemHeight = int(mis.itemHeight);
      }
      UpdateScroll(h, *lb);
      return 0;
    }
    case WM_NCDESTROY:
      while (Count(*lb)) Delete(h, *lb, Count(*lb) - 1);
      // Comes after the items are deleted one by one, as an owner-drawn list sends WM_DELETEITEM
      // for each and needs its state to do so.
      FreeState<ListBox>(h);
      return DefWindowProcW(h, msg, wp, lp);
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFONT: {
      LRESULT r = DefWindowProcW(h, msg, wp, lp);
      // The height of owner-drawn items is the owner's choice and does not follow the font.
      if (!OwnerDraw(h)) lb->itemHeight = ListboxFontHeight(h);
      UpdateScroll(h, *lb);
      if (LOWORD(lp)) InvalidateRect(h, nullptr, TRUE);
      return r;
    }
    case WM_SIZE: UpdateScroll(h, *lb); return DefWindowProcW(h, msg, wp, lp);
    // ListboxPaint fills the whole client area, so nothing is erased beforehand.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT:
    case WM_PRINTCLIENT:
      return PaintClient(h, msg, wp, [&](HDC dc) { ListboxPaint(h, *lb, dc); });
    case WM_SETFOCUS:
      lb->focus = true;
      // Repainted before the notification, since the parent may destroy the box there.
      Invalidate(h, *lb, lb->caret);
      ListboxNotify(h, *lb, LBN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      lb->focus = false;
      Invalidate(h, *lb, lb->caret);
      ListboxNotify(h, *lb, LBN_KILLFOCUS);
      return 0;
    case WM_ENABLE: InvalidateRect(h, nullptr, TRUE); return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      bool outside;
      const int i = ItemAt(h, *lb, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, &outside);
      // A list of a combo box takes no focus and sets no capture of its own here.
      if (lb->notify) {
        // The list of a combo box holds the capture while it is dropped: a click outside cancels.
        if (outside) SendMessageW(lb->notify, kListNotify, kListCancel, reinterpret_cast<LPARAM>(h));
        else UserSelect(h, *lb, i, false);
        return 0;
      }
      if (GetFocus() != h) {
        SetFocus(h);
        if (StateOf<ListBox>(h) != lb) return 0;  // destroyed by its parent on LBN_SETFOCUS
      }
      // Empty space below the last item selects nothing; i is -1 for an empty list.
      if (outside || i < 0) return 0;
      if (msg == WM_LBUTTONDBLCLK && !MultiSel(h)) {
        // LBN_SELCHANGE goes out before LBN_DBLCLK, and the second only if the box outlived the
        // first.
        if (UserSelect(h, *lb, i, false)) ListboxNotify(h, *lb, LBN_DBLCLK);
        return 0;
      }
      // With LBS_MULTIPLESEL each click flips the item; with LBS_EXTENDEDSEL it does so only while
      // Ctrl is held.
      if (!UserSelect(h, *lb, i, (ListboxStyleOf(h) & LBS_MULTIPLESEL) || ((ListboxStyleOf(h) & LBS_EXTENDEDSEL) && (wp & MK_CONTROL))))
        return 0;
      if (msg == WM_LBUTTONDBLCLK && !ListboxNotify(h, *lb, LBN_DBLCLK)) return 0;
      if (!MultiSel(h)) {
        // Lets a single-selection drag go on being followed outside the window. Reached only when
        // the notifications above left the box alive.
        SetCapture(h);
        lb->tracking = true;
      }
      return 0;
    }
    case WM_MOUSEMOVE:
      // A combo box's list has no tracking flag set, so it goes by the state of the button.
      if (lb->tracking || (lb->notify && (wp & MK_LBUTTON))) {
        bool outside;
        const int i = ItemAt(h, *lb, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, &outside);
        // Points outside leave the selection on the last item touched.
        if (!outside) UserSelect(h, *lb, i, false);
      }
      return 0;
    case WM_LBUTTONUP:
      if (lb->notify) {
        bool outside;
        ItemAt(h, *lb, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, &outside);
        // Letting go over the list is what confirms the choice to the combo box; letting go
        // outside does nothing.
        if (!outside) SendMessageW(lb->notify, kListNotify, kListClicked, reinterpret_cast<LPARAM>(h));
        return 0;
      }
      if (lb->tracking) {
        // Cleared first, as ReleaseCapture sends WM_CAPTURECHANGED back to this procedure.
        lb->tracking = false;
        ReleaseCapture();
      }
      return 0;
    case WM_CAPTURECHANGED:
      lb->tracking = false;
      // lp is the window that gains the capture. If that is another one, the dropped list can no
      // longer see outside clicks, so it is cancelled.
      if (lb->notify && reinterpret_cast<HWND>(lp) != h)
        SendMessageW(lb->notify, kListNotify, kListCancel, reinterpret_cast<LPARAM>(h));
      return 0;
    case WM_KEYDOWN: ListboxKeyDown(h, *lb, UINT(wp)); return 0;
    case WM_CHAR: {
      if (!HasStrings(h) || wp < 0x20) return 0;
      const WCHAR s[2] = {WCHAR(wp), 0};
      // The search starts after the current item, so pressing a letter again steps through its
      // items. With "apple", "avocado" and "bean", "a" goes from "apple" to "avocado" and then
      // back round.
      const int i = Find(h, *lb, MultiSel(h) ? lb->caret : lb->cur, s, false);
      if (i != LB_ERR) UserSelect(h, *lb, i, false);
      return 0;
    }
    case WM_VSCROLL: {
      int top = lb->top;
      switch (LOWORD(wp)) {
        case SB_LINEUP: --top; break;
        case SB_LINEDOWN: ++top; break;
        case SB_PAGEUP: top -= FullyVisible(h, *lb); break;
        case SB_PAGEDOWN: top += FullyVisible(h, *lb); break;
        case SB_TOP: top = 0; break;
        // Beyond the last allowed top; SetTop cuts it back, as it does for the other moves.
        case SB_BOTTOM: top = Count(*lb); break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: top = int(HIWORD(wp)); break;
        default: break;
      }
      SetTop(h, *lb, top);
      return 0;
    }
    // One notch is WHEEL_DELTA and moves 3 items, upwards when positive: top 5 becomes 2. The
    // multiplication comes first so that part notches count where they amount to a whole item.
    case WM_MOUSEWHEEL: SetTop(h, *lb, lb->top - 3 * GET_WHEEL_DELTA_WPARAM(wp) / WHEEL_DELTA); return 0;

    case LB_ADDSTRING: {
      std::u16string s = HasStrings(h) && lp ? reinterpret_cast<LPCWSTR>(lp) : u"";
      // SortedPos must see the list before the new item is in it. The index returned is where the
      // item really went.
      return Insert(h, *lb, SortedPos(h, *lb, s), lp);
    }
    // Goes where it is told even in a sorted list; -1 appends.
    case LB_INSERTSTRING: return Insert(h, *lb, int(wp), lp);
    case LB_DELETESTRING: {
      const int i = int(wp);
      if (i < 0 || i >= Count(*lb)) return LB_ERR;
      Delete(h, *lb, i);
      UpdateScroll(h, *lb);
      InvalidateRect(h, nullptr, TRUE);
      return Count(*lb);
    }
    case LB_RESETCONTENT:
      while (Count(*lb)) Delete(h, *lb, Count(*lb) - 1);
      // Deleting the items has already brought these near zero; this settles them for the empty
      // list before the scroll bar is updated.
      lb->cur = -1;
      lb->caret = lb->anchor = lb->top = 0;
      UpdateScroll(h, *lb);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case LB_GETCOUNT: return Count(*lb);
    case LB_GETTEXT: {
      const int i = int(wp);
      if (i < 0 || i >= Count(*lb) || !lp) return LB_ERR;
      const Item& it = lb->items[size_t(i)];
      if (!HasStrings(h)) {
        // Without strings the caller's buffer receives the stored value itself, and the length
        // returned is its size in bytes.
        std::memcpy(reinterpret_cast<void*>(lp), &it.data, sizeof(ULONG_PTR));
        return sizeof(ULONG_PTR);
      }
      // The terminator is copied too, so the buffer needs one unit more than LB_GETTEXTLEN
      // reports.
      std::memcpy(reinterpret_cast<WCHAR*>(lp), it.text.c_str(), (it.text.size() + 1) * sizeof(WCHAR));
      return LRESULT(it.text.size());
    }
    case LB_GETTEXTLEN: {
      const int i = int(wp);
      if (i < 0 || i >= Count(*lb)) return LB_ERR;
      return HasStrings(h) ? LRESULT(lb->items[size_t(i)].text.size()) : LRESULT(sizeof(ULONG_PTR));
    }
    case LB_GETITEMDATA: {
      const int i = int(wp);
      if (i < 0 || i >= Count(*lb)) return LB_ERR;
      return LRESULT(lb->items[size_t(i)].data);
    }
    case LB_SETITEMDATA: {
      const int i = int(wp);
      if (i < 0 || i >= Count(*lb)) return LB_ERR;
      lb->items[size_t(i)].data = ULONG_PTR(lp);
      return TRUE;
    }
    case LB_SETCURSEL: {
      if (MultiSel(h)) return LB_ERR;
      const int i = int(wp);
      if (i < -1 || i >= Count(*lb)) return LB_ERR;
      SetCur(h, *lb, i);
      // Clearing the selection with -1 returns LB_ERR although it succeeded; that is how the
      // message is defined.
      return i == -1 ? LB_ERR : i;
    }
    case LB_GETCURSEL:
      // With multiple selection there is no single selected item, so the one with the focus
      // rectangle is given.
      if (MultiSel(h)) return Count(*lb) ? lb->caret : LB_ERR;
      return lb->cur;
    case LB_SETSEL: {
      if (!MultiSel(h)) return LB_ERR;
      // The item is in lp and the new state in wp; item -1 means the whole list and leaves the
      // caret alone.
      const int i = int(lp);
      if (i < -1 || i >= Count(*lb)) return LB_ERR;
      if (i == -1) {
        for (auto& it : lb->items) it.selected = wp != 0;
      } else {
        lb->items[size_t(i)].selected = wp != 0;
        lb->caret = i;
      }
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case LB_GETSEL: {
      const int i = int(wp);
      if (i < 0 || i >= Count(*lb)) return LB_ERR;
      return MultiSel(h) ? (lb->items[size_t(i)].selected ? 1 : 0) : (lb->cur == i ? 1 : 0);
    }
    case LB_GETSELCOUNT: {
      if (!MultiSel(h)) return LB_ERR;
      return std::count_if(lb->items.begin(), lb->items.end(), [](const Item& it) { return it.selected; });
    }
    case LB_GETSELITEMS: {
      if (!MultiSel(h)) return LB_ERR;
      int n = 0;
      auto* out = reinterpret_cast<INT*>(lp);
      // Stops when wp entries are filled, so the caller's array is not overrun. The return value
      // is the number found up to then.
      for (int i = 0; i < Count(*lb) && n < int(wp); ++i)
        if (lb->items[size_t(i)].selected) {
          if (out) out[n] = i;
          ++n;
        }
      return n;
    }
    case LB_SELITEMRANGE:
    case LB_SELITEMRANGEEX: {
      if (!MultiSel(h)) return LB_ERR;
      int a, b;
      bool on;
      if (msg == LB_SELITEMRANGE) {
        // This form packs both indexes into 16 bits each; the EX form below takes full values.
        a = LOWORD(lp);
        b = HIWORD(lp);
        on = wp != 0;
      } else {
        a = int(wp);
        b = int(lp);
        // The order of the ends tells what to do: 2 and 5 select items 2 to 5, while 5 and 2
        // deselect the same items. The swap then puts them in rising order for the loop.
        on = a <= b;
        if (!on) std::swap(a, b);
      }
      // Both ends are cut to the list, so a range reaching beyond it covers just the items that
      // exist.
      for (int i = std::max(0, a); i <= std::min(b, Count(*lb) - 1); ++i) lb->items[size_t(i)].selected = on;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case LB_FINDSTRING: return Find(h, *lb, int(wp), reinterpret_cast<LPCWSTR>(lp), false);
    case LB_FINDSTRINGEXACT: return Find(h, *lb, int(wp), reinterpret_cast<LPCWSTR>(lp), true);
    case LB_SELECTSTRING: {
      if (MultiSel(h)) return LB_ERR;
      const int i = Find(h, *lb, int(wp), reinterpret_cast<LPCWSTR>(lp), false);
      // Uses SetCur and not UserSelect: a selection made by a message sends no LBN_SELCHANGE.
      if (i != LB_ERR) SetCur(h, *lb, i);
      return i;
    }
    case LB_GETTOPINDEX: return lb->top;
    case LB_SETTOPINDEX:
      // Index 0 is accepted for an empty list as well.
      if (int(wp) < 0 || int(wp) >= std::max(1, Count(*lb))) return LB_ERR;
      SetTop(h, *lb, int(wp));
      return 0;
    case LB_GETITEMHEIGHT: return HeightOf(h, *lb, int(wp));
    case LB_SETITEMHEIGHT: {
      const int hh = LOWORD(lp);
      if (hh <= 0 || hh > 255) return LB_ERR;
      // With variable heights the value belongs to the one item; in the other cases it becomes the
      // common height for the list.
      if ((ListboxStyleOf(h) & LBS_OWNERDRAWVARIABLE) && int(wp) >= 0 && int(wp) < Count(*lb)) lb->items[size_t(wp)].height = hh;
      else lb->itemHeight = hh;
      UpdateScroll(h, *lb);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case LB_GETITEMRECT: {
      RECT r;
      if (!lp || !RectOf(h, *lb, int(wp), &r)) return LB_ERR;
      *reinterpret_cast<RECT*>(lp) = r;
      return 1;
    }
    case LB_ITEMFROMPOINT: {
      bool outside;
      const int i = ItemAt(h, *lb, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, &outside);
      // The high word tells that the point was outside. An empty list gives index 0 with that flag
      // set, as -1 would not fit the packed form.
      return MAKELONG(WORD(std::max(i, 0)), outside ? 1 : 0);
    }
    case LB_GETCARETINDEX: return lb->caret;
    case LB_SETCARETINDEX:
      if (int(wp) < 0 || int(wp) >= Count(*lb)) return LB_ERR;
      // The item is repainted both before and after the move, to remove the old focus rectangle
      // and draw the new one.
      Invalidate(h, *lb, lb->caret);
      lb->caret = int(wp);
      Invalidate(h, *lb, lb->caret);
      EnsureVisible(h, *lb, lb->caret);
      return 0;
    default: return DefWindowProcW(h, msg, wp, lp);
  }
}

}  // namespace qkui
