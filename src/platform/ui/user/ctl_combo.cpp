// The combo box: simple (an edit over a list), drop-down (an edit and a button; the list is a
// pop-up "ComboLBox" window) and drop-down list (a selection field and a button).
#include <algorithm>

#include "platform/ui/theme/theme_internal.h"
#include "platform/ui/user/ctl_listbox.h"
#include "platform/ui/user/dlg_internal.h"

namespace qkui {
namespace {

// Control id of the child edit. ComboEditKey and ComboEditDlgCode check it before they treat an
// edit's parent as a combo box.
constexpr int kEditId = 1001;
constexpr int kListId = 1000;

// Per-window state, made in WM_NCCREATE and freed in WM_NCDESTROY. A parent may destroy the box
// inside a notification, so a reference to this can dangle after Notify; Close compares StateOf
// with the old address to find out.
struct Combo {
  // Null for the drop-down list kind; much of the code tests this rather than the style to tell
  // whether text is typed or picked.
  HWND edit = nullptr;
  // A child window in the simple kind, otherwise a pop-up owned by the box. WM_DESTROY sets it to
  // null before it destroys the pop-up.
  HWND list = nullptr;
  // Height of the selection field with its border: font height plus 6, until CB_SETITEMHEIGHT with
  // index -1 replaces it.
  int fieldHeight = 0;
  // Upper limit for the open list, not its actual height: Drop shrinks the list to its items.
  int droppedHeight = 0;
  // Minimum width of the open list; 0 leaves it as wide as the box.
  int droppedWidth = 0;
  bool dropped = false;
  // Selection when the list opened, which Close puts back on cancel; -1 means nothing was
  // selected.
  int selAtDrop = -1;
  bool quiet = false;  // the combo box sets its edit's text: no CBN_EDIT* for it
  bool focus = false;
  bool extendedUi = false;
};

// The low two style bits hold the kind as a number from 1 to 3, not as flags, so the result must
// be compared for equality: CBS_DROPDOWNLIST (3) contains the bits of both other kinds.
UINT ComboKind(HWND h) { return UINT(GetWindowLongW(h, GWL_STYLE)) & 3u; }

void Notify(HWND h, int code) { NotifyParent(h, code); }

int FontHeight(HWND h) { return FontHeightOf(h); }

int ButtonWidth() { return GetSystemMetrics(SM_CXVSCROLL); }

RECT ButtonRect(HWND h, const Combo& c) {
  RECT rc;
  GetClientRect(h, &rc);
  return RECT{rc.right - ButtonWidth() - 2, 2, rc.right - 2, c.fieldHeight - 2};
}

// Forwards to the list, or yields CB_ERR (-1) when there is none, as during destruction. LB_ERR is
// also -1, so callers test for a negative result in both cases.
LRESULT ToList(const Combo& c, UINT msg, WPARAM wp, LPARAM lp) { return c.list ? SendMessageW(c.list, msg, wp, lp) : CB_ERR; }

int CurSel(const Combo& c) { return int(ToList(c, LB_GETCURSEL, 0, 0)); }

// Owner-drawn combo boxes without CBS_HASSTRINGS hold no texts: their edit shows what the owner sets.
bool HoldsTexts(HWND h) {
  const UINT style = UINT(GetWindowLongW(h, GWL_STYLE));
  return !(style & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE)) || (style & CBS_HASSTRINGS);
}

// Yields an empty string for a bad index as well as for a box without texts. The buffer has one
// character more than the length because LB_GETTEXT writes a terminator, which the last resize
// cuts off again.
std::u16string ItemText(HWND h, const Combo& c, int i) {
  if (!HoldsTexts(h)) return u"";
  const int n = int(ToList(c, LB_GETTEXTLEN, WPARAM(i), 0));
  if (n < 0) return u"";
  std::u16string s(size_t(n) + 1, u'\0');
  ToList(c, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(s.data()));
  s.resize(size_t(n));
  return s;
}

// The edit (or the field) shows the selected item.
void ShowSelection(HWND h, Combo& c) {
  const int i = CurSel(c);
  if (c.edit) {
    // SetWindowTextW makes the edit send EN_UPDATE and EN_CHANGE before it returns; WM_COMMAND
    // sees this flag and keeps them from the parent. It must be cleared only after the call.
    c.quiet = true;
    const std::u16string s = i >= 0 ? ItemText(h, c, i) : u"";
    SetWindowTextW(c.edit, s.c_str());
    if (c.focus) SendMessageW(c.edit, EM_SETSEL, 0, -1);
    c.quiet = false;
  }
  InvalidateRect(h, nullptr, TRUE);
}

void Layout(HWND h, Combo& c) {
  RECT rc;
  GetClientRect(h, &rc);
  const int w = rc.right;
  if (c.edit) {
    // Leaves room for the button. With a width of 200 and a 17 pixel button, right is 179, so the
    // edit covers 3 to 179 and the button 181 to 198.
    const int right = ComboKind(h) == CBS_SIMPLE ? w - 2 : w - ButtonWidth() - 4;
    MoveWindow(c.edit, 3, 3, std::max(0, right - 3), std::max(0, c.fieldHeight - 6), TRUE);
  }
  if (ComboKind(h) == CBS_SIMPLE && c.list) MoveWindow(c.list, 0, c.fieldHeight, w, std::max(0, int(rc.bottom) - c.fieldHeight), TRUE);
}

// False when the parent destroyed the box while it handled a notification: its state is freed
// then and the caller stops at once.
bool Close(HWND h, Combo& c, bool ok) {
  if (!c.dropped) return true;
  // Cleared before anything below can send a message, so a nested Close, for instance from a focus
  // change in a handler, returns at the top instead of notifying twice.
  c.dropped = false;
  if (GetCapture() == c.list) ReleaseCapture();
  // Cancelling restores the selection silently: no CBN_SELCHANGE goes out, and the parent learns
  // of it from CBN_SELENDCANCEL. A stored -1 clears the selection.
  if (!ok && CurSel(c) != c.selAtDrop) {
    ToList(c, LB_SETCURSEL, WPARAM(c.selAtDrop), 0);
    ShowSelection(h, c);
  }
  Notify(h, ok ? CBN_SELENDOK : CBN_SELENDCANCEL);
  // Compares addresses without touching c, which may already be freed here. The list is hidden
  // only after this check.
  if (StateOf<Combo>(h) != &c) return false;
  ShowWindow(c.list, SW_HIDE);
  InvalidateRect(h, nullptr, TRUE);
  Notify(h, CBN_CLOSEUP);
  return StateOf<Combo>(h) == &c;
}

// Opens the list below or above the field. Does nothing when it is already open or for the simple
// kind, whose list is part of the box.
void Drop(HWND h, Combo& c) {
  if (c.dropped || ComboKind(h) == CBS_SIMPLE || !c.list) return;
  // Sent before the items are counted, so a parent that fills the list in its handler gets a
  // window sized for the new items. The handler may also destroy the box, hence the check that
  // follows.
  Notify(h, CBN_DROPDOWN);
  if (!IsWindow(h)) return;
  if (GetFocus() != h && GetFocus() != c.edit) SetFocus(c.edit ? c.edit : h);
  RECT wr;
  GetWindowRect(h, &wr);
  const int width = std::max(int(wr.right - wr.left), c.droppedWidth);
  const int count = int(ToList(c, LB_GETCOUNT, 0, 0));
  const int item = std::max(1, int(ToList(c, LB_GETITEMHEIGHT, 0, 0)));
  // Fits the items plus a 2 pixel border, up to droppedHeight. Three items of 16 give 50; an empty
  // list counts as one item and gives 18. The next line keeps at least one item visible even if
  // droppedHeight is smaller.
  int height = std::min(c.droppedHeight, std::max(1, count) * item + 2);
  height = std::max(height, item + 2);
  MONITORINFO mi = {};
  mi.cbSize = sizeof(mi);
  GetMonitorInfoW(MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST), &mi);
  int y = wr.bottom;
  // Flips above the field only if the list overflows the work area below and fits above. For a
  // work area of 0 to 1040, a field at 1000 to 1022 and a height of 50, the bottom would be 1072,
  // so y becomes 950. If neither side fits, it stays below.
  if (y + height > mi.rcWork.bottom && wr.top - height >= mi.rcWork.top) y = wr.top - height;
  c.selAtDrop = CurSel(c);
  c.dropped = true;
  SetWindowPos(c.list, HWND_TOPMOST, wr.left, y, width, height, SWP_NOACTIVATE | SWP_SHOWWINDOW);
  if (c.selAtDrop >= 0) ToList(c, LB_SETTOPINDEX, WPARAM(c.selAtDrop), 0);
  // Gives the list the mouse outside its own window too, while SWP_NOACTIVATE above leaves
  // activation where it was. Closing must release this capture.
  SetCapture(c.list);
  InvalidateRect(h, nullptr, TRUE);
}

// A selection moved by the keyboard in a closed or open combo box.
void ComboStep(HWND h, Combo& c, int delta, bool toEnd) {
  // Counted afresh at each step; an empty list has nothing to select and ends here without a
  // notification.
  const int n = int(ToList(c, LB_GETCOUNT, 0, 0));
  if (!n) return;
  int i = CurSel(c);
  // For a jump to an end, only the sign of delta matters. Otherwise the step is clamped: from item
  // 8 of 10, a delta of 5 gives 9. With no selection, either direction starts at item 0.
  if (toEnd) i = delta < 0 ? 0 : n - 1;
  else i = i < 0 ? 0 : std::clamp(i + delta, 0, n - 1);
  // At the ends of the list nothing changes, so the parent gets no CBN_SELCHANGE.
  if (i == CurSel(c)) return;
  ToList(c, LB_SETCURSEL, WPARAM(i), 0);
  ShowSelection(h, c);
  Notify(h, CBN_SELCHANGE);
}

// Returns true when the key is used up; false lets the caller hand it to default handling. Called
// for the box itself and, through ComboEditKey, for keys pressed in its edit.
bool KeyDown(HWND h, Combo& c, UINT vk, bool alt) {
  if ((vk == VK_DOWN || vk == VK_UP) && alt) {
    if (c.dropped) Close(h, c, true);
    else Drop(h, c);
    return true;
  }
  switch (vk) {
    case VK_F4:
      if (c.dropped) Close(h, c, true);
      else Drop(h, c);
      return true;
    case VK_UP: ComboStep(h, c, -1, false); return true;
    case VK_DOWN:
      // With the extended interface, a plain Down opens a closed list instead of moving the
      // selection.
      if (c.extendedUi && !c.dropped && ComboKind(h) != CBS_SIMPLE) {
        Drop(h, c);
        return true;
      }
      ComboStep(h, c, 1, false);
      return true;
    // A page is the dropped height divided by the field height, at least one item: 120 / 22 moves
    // five items. The inner max guards the division against a zero field height.
    case VK_PRIOR: ComboStep(h, c, -std::max(1, c.droppedHeight / std::max(1, c.fieldHeight)), false); return true;
    case VK_NEXT: ComboStep(h, c, std::max(1, c.droppedHeight / std::max(1, c.fieldHeight)), false); return true;
    case VK_HOME:
    case VK_END:
      if (c.edit) return false;  // the edit moves its caret
      ComboStep(h, c, vk == VK_HOME ? -1 : 1, true);
      return true;
    // Enter accepts and Escape cancels only while the list is open. When it is closed they are
    // left unhandled, so they can still serve the surrounding dialog.
    case VK_RETURN:
      if (c.dropped) {
        Close(h, c, true);
        return true;
      }
      return false;
    case VK_ESCAPE:
      if (c.dropped) {
        Close(h, c, false);
        return true;
      }
      return false;
    default: return false;
  }
}

void ComboPaint(HWND h, Combo& c, HDC dc) {
  RECT rc;
  GetClientRect(h, &rc);
  const bool enabled = IsWindowEnabled(h) != FALSE;
  RECT field = {0, 0, rc.right, c.fieldHeight};
  // The drop-down list kind asks the parent for list box colours, the others for edit colours, and
  // a disabled box asks as a static control.
  const UINT ctl = ComboKind(h) == CBS_DROPDOWNLIST ? WM_CTLCOLORLISTBOX : WM_CTLCOLOREDIT;
  // Comes before the text colours are set below, because the parent may set colours in the DC
  // while it answers; the highlight and disabled colours then override them.
  HBRUSH br = ControlBrush(h, dc, enabled ? ctl : WM_CTLCOLORSTATIC);
  FillRect(dc, &field, br);
  const bool themed = theme::Themed(h);
  if (themed)
    theme::DrawEditPart(dc, EP_EDITTEXT, enabled ? ETS_NORMAL : ETS_DISABLED, field);
  else
    DrawEdge(dc, &field, EDGE_SUNKEN, BF_RECT);
  if (ComboKind(h) != CBS_SIMPLE) {
    RECT b = ButtonRect(h, c);
    if (themed)
      theme::DrawComboBoxPart(dc, CP_DROPDOWNBUTTON, !enabled ? CBXS_DISABLED : c.dropped ? CBXS_PRESSED : CBXS_NORMAL, b);
    else
      DrawFrameControl(dc, &b, DFC_SCROLL, DFCS_SCROLLCOMBOBOX | (c.dropped ? DFCS_PUSHED : 0u) | (enabled ? 0u : DFCS_INACTIVE));
  }
  if (ComboKind(h) == CBS_DROPDOWNLIST) {
    RECT t = {3, 3, ButtonRect(h, c).left - 1, c.fieldHeight - 3};
    const int i = CurSel(c);
    HGDIOBJ old = SelectObject(dc, ControlFont(h));
    SetBkMode(dc, TRANSPARENT);
    // The field shows the highlight only while the list is closed.
    const bool hot = c.focus && !c.dropped;
    if (hot) {
      FillRect(dc, &t, GetSysColorBrush(COLOR_HIGHLIGHT));
      SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
    } else if (!enabled) {
      SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
    }
    const UINT style = UINT(GetWindowLongW(h, GWL_STYLE));
    if (style & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE)) {
      // ODS_COMBOBOXEDIT tells the owner that it draws the selection field and not a row of the
      // list.
      UINT state = ODS_COMBOBOXEDIT | (hot ? ODS_SELECTED | ODS_FOCUS : 0u) | (enabled ? 0u : ODS_DISABLED);
      // With no selection the owner still gets the call, with -1 converted to UINT as the item id
      // and 0 as the data, so it can draw an empty field.
      DrawItem(h, ODT_COMBOBOX, UINT(i), ODA_DRAWENTIRE, state, dc, t,
               i >= 0 ? ULONG_PTR(ToList(c, LB_GETITEMDATA, WPARAM(i), 0)) : 0);
    } else if (i >= 0) {
      std::u16string s = ItemText(h, c, i);
      RECT tt = t;
      tt.left += 1;
      DrawTextW(dc, s.c_str(), int(s.size()), &tt, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    }
    if (hot) DrawFocusRect(dc, &t);
    // The control's font must not stay selected in a DC that belongs to the caller.
    SelectObject(dc, old);
  }
}

}  // namespace

LRESULT CALLBACK ComboListProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // A click in the open list must not activate the pop-up, or the window holding the box would
  // lose activation.
  if (msg == WM_MOUSEACTIVATE) return MA_NOACTIVATE;
  return ListBoxProc(h, msg, wp, lp);
}

LRESULT CALLBACK ComboBoxProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Combo* c = StateOf<Combo>(h);
  // Before WM_NCCREATE and after WM_NCDESTROY there is no state, so messages in those phases get
  // default handling; the cases below can rely on c, apart from WM_NCCREATE itself.
  if (!c && msg != WM_NCCREATE) return DefWindowProcW(h, msg, wp, lp);
  switch (msg) {
    case WM_NCCREATE:
      MakeState<Combo>(h);
      // The scroll bar styles are the list's (which always has its vertical bar): the field
      // itself never draws one.
      SetWindowLongW(h, GWL_STYLE, GetWindowLongW(h, GWL_STYLE) & ~LONG(WS_VSCROLL | WS_HSCROLL));
      return DefWindowProcW(h, msg, wp, lp);
    case WM_CREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      const DWORD style = DWORD(cs->style);
      HINSTANCE inst = cs->hInstance;
      // The 6 is 3 pixels above and below the text, matching the offsets in Layout. With a font
      // height of 16 and a created height of 120, the field is 22 and the dropped height 98.
      c->fieldHeight = FontHeight(h) + 6;
      c->droppedHeight = std::max(int(cs->cy) - c->fieldHeight, c->fieldHeight);
      // Sorting, string storage and owner drawing are done by the list, so the matching CBS_
      // styles are translated to LBS_ ones.
      DWORD ls = WS_BORDER | WS_VSCROLL | LBS_COMBOBOX | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT;
      if (style & CBS_SORT) ls |= LBS_SORT;
      if (style & CBS_HASSTRINGS) ls |= LBS_HASSTRINGS;
      if (style & CBS_OWNERDRAWFIXED) ls |= LBS_OWNERDRAWFIXED;
      if (style & CBS_OWNERDRAWVARIABLE) ls |= LBS_OWNERDRAWVARIABLE;
      if (style & CBS_DISABLENOSCROLL) ls |= LBS_DISABLENOSCROLL;
      const UINT kind = style & 3u;
      if (kind == CBS_SIMPLE) {
        c->list = CreateWindowExW(0, u"ListBox", u"", WS_CHILD | WS_VISIBLE | ls, 0, c->fieldHeight, cs->cx,
                                  std::max(0, int(cs->cy) - c->fieldHeight), h,
                                  reinterpret_cast<HMENU>(UINT_PTR(kListId)), inst, nullptr);
      } else {
        c->list = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, u"ComboLBox", u"", WS_POPUP | ls, 0, 0, cs->cx,
                                  c->droppedHeight, h, nullptr, inst, nullptr);
      }
      // Returning -1 from WM_CREATE makes the creation of the box fail.
      if (!c->list) return -1;
      AttachListToCombo(c->list, h);
      // Fixed-height items are measured once, with the list's own item height as the starting
      // value. A parent that leaves the structure alone changes nothing, and a height of 0 is
      // ignored.
      if (style & CBS_OWNERDRAWFIXED) {
        MEASUREITEMSTRUCT mis = {};
        mis.CtlType = ODT_COMBOBOX;
        mis.CtlID = UINT(GetDlgCtrlID(h));
        mis.itemHeight = UINT(ToList(*c, LB_GETITEMHEIGHT, 0, 0));
        if (HWND parent = GetParent(h)) SendMessageW(parent, WM_MEASUREITEM, mis.CtlID, reinterpret_cast<LPARAM>(&mis));
        if (mis.itemHeight) ToList(*c, LB_SETITEMHEIGHT, 0, LPARAM(mis.itemHeight));
      }
      if (kind != CBS_DROPDOWNLIST) {
        DWORD es = WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL | ES_NOHIDESEL;
        if (style & CBS_UPPERCASE) es |= ES_UPPERCASE;
        if (style & CBS_LOWERCASE) es |= ES_LOWERCASE;
        // The window name may be a resource ordinal instead of a pointer, which must not be read
        // as text. The 10 by 10 size is provisional; Layout sets the real one.
        c->edit = CreateWindowExW(0, u"Edit", cs->lpszName && !IS_INTRESOURCE(cs->lpszName) ? cs->lpszName : u"", es, 0,
                                  0, 10, 10, h, reinterpret_cast<HMENU>(UINT_PTR(kEditId)), inst, nullptr);
        if (!c->edit) return -1;
      }
      // The window is the selection field; the height of the template was the dropped height.
      if (kind != CBS_SIMPLE) SetWindowPos(h, nullptr, 0, 0, cs->cx, c->fieldHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      // Still needed after the resize above: a simple box is not resized there, and its edit would
      // keep the provisional size.
      Layout(h, *c);
      return 0;
    }
    case WM_DESTROY:
      // The pop-up is owned, not a child, so it is destroyed here. The pointer is cleared first,
      // so messages that arrive meanwhile find no list. A simple box's list goes with its parent.
      if (c->list && ComboKind(h) != CBS_SIMPLE) {
        HWND list = c->list;
        c->list = nullptr;
        c->dropped = false;
        DestroyWindow(list);
      }
      return 0;
    case WM_NCDESTROY:
      FreeState<Combo>(h);
      return DefWindowProcW(h, msg, wp, lp);
    case WM_SIZE: Layout(h, *c); return 0;
    case WM_SETFONT: {
      // The box and both inner windows get the font first, because FontHeight below asks the box
      // for it through WM_GETFONT. This also replaces a field height set by CB_SETITEMHEIGHT.
      DefWindowProcW(h, msg, wp, lp);
      if (c->edit) SendMessageW(c->edit, WM_SETFONT, wp, lp);
      if (c->list) SendMessageW(c->list, WM_SETFONT, wp, lp);
      c->fieldHeight = FontHeight(h) + 6;
      if (ComboKind(h) != CBS_SIMPLE) {
        RECT wr;
        GetWindowRect(h, &wr);
        SetWindowPos(h, nullptr, 0, 0, wr.right - wr.left, c->fieldHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
      Layout(h, *c);
      if (LOWORD(lp)) InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case WM_GETDLGCODE: {
      UINT code = DLGC_WANTARROWS | DLGC_WANTCHARS;
      const MSG* m = reinterpret_cast<const MSG*>(lp);
      // Claims Enter and Escape from the dialog only while the list is open; otherwise they would
      // press its default or cancel button instead of closing the list.
      if (c->dropped && m && m->message == WM_KEYDOWN && (m->wParam == VK_RETURN || m->wParam == VK_ESCAPE))
        code |= DLGC_WANTMESSAGE;
      return code;
    }
    // Reports the background as erased; ComboPaint fills the field itself.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT:
    case WM_PRINTCLIENT:
      return PaintClient(h, msg, wp, [&](HDC dc) { ComboPaint(h, *c, dc); });
    // The list's owner-draw requests go to the combo box's parent as the combo box's own.
    case WM_MEASUREITEM:
    case WM_DRAWITEM:
    case WM_DELETEITEM: {
      // The structure is rewritten in place and passed on by the same pointer, so a height the
      // parent stores for WM_MEASUREITEM gets back to the list. Handlers see the box's id, never
      // the list's.
      const UINT id = UINT(GetDlgCtrlID(h));
      if (msg == WM_MEASUREITEM) {
        auto* mis = reinterpret_cast<MEASUREITEMSTRUCT*>(lp);
        if (!mis) return FALSE;
        mis->CtlType = ODT_COMBOBOX;
        mis->CtlID = id;
      } else if (msg == WM_DRAWITEM) {
        auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
        if (!dis) return FALSE;
        dis->CtlType = ODT_COMBOBOX;
        dis->CtlID = id;
        dis->hwndItem = h;
      } else {
        auto* dis = reinterpret_cast<DELETEITEMSTRUCT*>(lp);
        if (!dis) return FALSE;
        dis->CtlType = ODT_COMBOBOX;
        dis->CtlID = id;
        dis->hwndItem = h;
      }
      HWND parent = GetParent(h);
      return parent ? SendMessageW(parent, msg, WPARAM(id), lp) : FALSE;
    }
    case WM_SETFOCUS:
      // With an edit, the focus moves on and CBN_SETFOCUS is sent from its EN_SETFOCUS instead, so
      // the parent is told once.
      if (c->edit) {
        SetFocus(c->edit);
        return 0;
      }
      c->focus = true;
      InvalidateRect(h, nullptr, TRUE);
      Notify(h, CBN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS: {
      HWND to = reinterpret_cast<HWND>(wp);
      if (to == c->edit || to == c->list) return 0;
      // Leaving the box cancels an open list. False means that the box is gone, so c must not be
      // used any more.
      if (!Close(h, *c, false)) return 0;
      c->focus = false;
      InvalidateRect(h, nullptr, TRUE);
      Notify(h, CBN_KILLFOCUS);
      return 0;
    }
    case WM_ENABLE:
      if (c->edit) EnableWindow(c->edit, BOOL(wp));
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_COMMAND: {
      HWND from = reinterpret_cast<HWND>(lp);
      if (from != c->edit) return 0;
      switch (HIWORD(wp)) {
        case EN_SETFOCUS:
          c->focus = true;
          SendMessageW(c->edit, EM_SETSEL, 0, -1);
          Notify(h, CBN_SETFOCUS);
          break;
        case EN_KILLFOCUS: {
          // EN_KILLFOCUS does not say where the focus went, so it is looked up; a move to the box
          // or its list does not count as leaving.
          HWND f = GetFocus();
          if (f == h || f == c->list) break;
          if (!Close(h, *c, false)) return 0;
          c->focus = false;
          Notify(h, CBN_KILLFOCUS);
          break;
        }
        case EN_UPDATE:
          if (!c->quiet) Notify(h, CBN_EDITUPDATE);
          break;
        case EN_CHANGE:
          if (!c->quiet) {
            // What is typed selects the item it begins, without a notification of its own.
            Notify(h, CBN_EDITCHANGE);
          }
          break;
        default: break;
      }
      return 0;
    }
    case kListNotify: {
      switch (wp) {
        case LBN_SELCHANGE:
          // The field is updated before the parent hears of the change, so a handler that reads
          // the text gets the new item.
          ShowSelection(h, *c);
          Notify(h, CBN_SELCHANGE);
          break;
        case LBN_DBLCLK:
          if (ComboKind(h) == CBS_SIMPLE) Notify(h, CBN_DBLCLK);
          break;
        case kListClicked:
          // A simple box has nothing to close and just reports the choice; otherwise Close sends
          // CBN_SELENDOK followed by CBN_CLOSEUP.
          if (ComboKind(h) == CBS_SIMPLE) Notify(h, CBN_SELENDOK);
          else Close(h, *c, true);
          break;
        case kListCancel: Close(h, *c, false); break;
        default: break;
      }
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      const POINT p = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      RECT b = ButtonRect(h, *c);
      if (c->edit && GetFocus() != c->edit) SetFocus(c->edit);
      if (!c->edit && GetFocus() != h) SetFocus(h);
      // A drop-down list toggles on a click anywhere in the box, a drop-down box only on its
      // button.
      if (ComboKind(h) == CBS_DROPDOWNLIST || (ComboKind(h) == CBS_DROPDOWN && PtInRect(&b, p))) {
        if (c->dropped) Close(h, *c, true);
        else Drop(h, *c);
      }
      return 0;
    }
    case WM_KEYDOWN:
      if (KeyDown(h, *c, UINT(wp), false)) return 0;
      return DefWindowProcW(h, msg, wp, lp);
    case WM_SYSKEYDOWN:
      // Only Alt with an arrow goes to KeyDown. Alt+F4 has to reach default handling, since
      // KeyDown would take F4 as the key that toggles the list.
      if ((wp == VK_DOWN || wp == VK_UP) && KeyDown(h, *c, UINT(wp), true)) return 0;
      return DefWindowProcW(h, msg, wp, lp);
    case WM_CHAR:
      if (!c->edit && wp >= 0x20) {
        const WCHAR s[2] = {WCHAR(wp), 0};
        // The search starts after the current item and wraps around, so repeating a letter cycles
        // through its matches: in Bern, Bonn, Cork with Bern selected, B picks Bonn and the next B
        // picks Bern.
        const int i = int(ToList(*c, LB_FINDSTRING, WPARAM(CurSel(*c)), reinterpret_cast<LPARAM>(s)));
        if (i >= 0 && i != CurSel(*c)) {
          ToList(*c, LB_SETCURSEL, WPARAM(i), 0);
          ShowSelection(h, *c);
          Notify(h, CBN_SELCHANGE);
        }
        return 0;
      }
      return 0;
    case WM_SETTEXT: {
      if (c->edit) return SendMessageW(c->edit, WM_SETTEXT, wp, lp);
      // Without an edit, setting the text means selecting the item with exactly that text; if
      // there is none, the selection stays and CB_ERR is returned.
      const int i = int(ToList(*c, LB_FINDSTRINGEXACT, WPARAM(-1), lp));
      if (i < 0) return CB_ERR;
      ToList(*c, LB_SETCURSEL, WPARAM(i), 0);
      ShowSelection(h, *c);
      DefWindowProcW(h, msg, wp, lp);
      return TRUE;
    }
    case WM_GETTEXT: {
      if (c->edit) return SendMessageW(c->edit, WM_GETTEXT, wp, lp);
      if (!lp || !wp) return 0;
      const int i = CurSel(*c);
      std::u16string s = i >= 0 ? ItemText(h, *c, i) : u"";
      // wp counts the terminator. A buffer of 4 for "Berlin" gets "Ber" and a zero, and 3 is
      // returned.
      const size_t n = std::min(s.size(), size_t(wp) - 1);
      std::copy(s.begin(), s.begin() + ptrdiff_t(n), reinterpret_cast<WCHAR*>(lp));
      reinterpret_cast<WCHAR*>(lp)[n] = 0;
      return LRESULT(n);
    }
    case WM_GETTEXTLENGTH: {
      if (c->edit) return SendMessageW(c->edit, WM_GETTEXTLENGTH, 0, 0);
      const int i = CurSel(*c);
      return i >= 0 ? LRESULT(ItemText(h, *c, i).size()) : 0;
    }
    case WM_CUT:
    case WM_COPY:
    case WM_PASTE:
    case WM_CLEAR:
    case WM_UNDO: return c->edit ? SendMessageW(c->edit, msg, wp, lp) : 0;

    case CB_ADDSTRING: return ToList(*c, LB_ADDSTRING, wp, lp);
    case CB_INSERTSTRING: return ToList(*c, LB_INSERTSTRING, wp, lp);
    case CB_DELETESTRING: {
      const LRESULT r = ToList(*c, LB_DELETESTRING, wp, lp);
      // The deleted item may be the one the field shows, so it is repainted. An edit keeps its
      // text.
      if (r != CB_ERR && !c->edit) InvalidateRect(h, nullptr, TRUE);
      return r;
    }
    case CB_RESETCONTENT:
      ToList(*c, LB_RESETCONTENT, 0, 0);
      if (!c->edit) InvalidateRect(h, nullptr, TRUE);
      return CB_OKAY;
    case CB_GETCOUNT: return ToList(*c, LB_GETCOUNT, 0, 0);
    case CB_GETCURSEL: return CurSel(*c);
    case CB_SETCURSEL: {
      const LRESULT r = ToList(*c, LB_SETCURSEL, wp, 0);
      // Runs even when the list returns CB_ERR, because that is also the result of clearing the
      // selection with -1, and the field must then become empty. No CBN_SELCHANGE is sent for a
      // change made by message.
      ShowSelection(h, *c);
      return r;
    }
    case CB_GETLBTEXT: return ToList(*c, LB_GETTEXT, wp, lp);
    case CB_GETLBTEXTLEN: return ToList(*c, LB_GETTEXTLEN, wp, lp);
    case CB_FINDSTRING: return ToList(*c, LB_FINDSTRING, wp, lp);
    case CB_FINDSTRINGEXACT: return ToList(*c, LB_FINDSTRINGEXACT, wp, lp);
    case CB_SELECTSTRING: {
      const LRESULT r = ToList(*c, LB_SELECTSTRING, wp, lp);
      if (r != CB_ERR) ShowSelection(h, *c);
      return r;
    }
    case CB_GETITEMDATA: return ToList(*c, LB_GETITEMDATA, wp, lp);
    case CB_SETITEMDATA: return ToList(*c, LB_SETITEMDATA, wp, lp);
    case CB_SHOWDROPDOWN:
      if (wp) Drop(h, *c);
      else if (c->dropped) {
        // Closing by message keeps the current selection and sends CBN_CLOSEUP alone, without the
        // CBN_SELENDOK or CBN_SELENDCANCEL of Close.
        c->dropped = false;
        if (GetCapture() == c->list) ReleaseCapture();
        ShowWindow(c->list, SW_HIDE);
        InvalidateRect(h, nullptr, TRUE);
        Notify(h, CBN_CLOSEUP);
      }
      return TRUE;
    case CB_GETDROPPEDSTATE: return c->dropped;
    case CB_GETDROPPEDCONTROLRECT: {
      if (!lp) return CB_ERR;
      RECT wr;
      GetWindowRect(h, &wr);
      wr.right = wr.left + std::max(int(wr.right - wr.left), c->droppedWidth);
      // Reports the full dropped height below the field, not the shrunken or flipped window Drop
      // may show: a top of 100, a field of 22 and a dropped height of 98 give 220.
      wr.bottom = wr.top + c->fieldHeight + c->droppedHeight;
      *reinterpret_cast<RECT*>(lp) = wr;
      return CB_OKAY;
    }
    case CB_SETDROPPEDWIDTH: {
      RECT wr;
      GetWindowRect(h, &wr);
      c->droppedWidth = std::max(int(wp), 0);
      // Returns the width in effect: with a box 200 wide, setting 150 still yields 200.
      return std::max(c->droppedWidth, int(wr.right - wr.left));
    }
    case CB_GETDROPPEDWIDTH: {
      RECT wr;
      GetWindowRect(h, &wr);
      return std::max(c->droppedWidth, int(wr.right - wr.left));
    }
    case CB_GETITEMHEIGHT:
      if (int(wp) == -1) return c->fieldHeight;
      return ToList(*c, LB_GETITEMHEIGHT, wp, 0);
    case CB_SETITEMHEIGHT:
      // Index -1 means the selection field and not an item. The window of a drop-down kind is
      // exactly the field, so it is resized too.
      if (int(wp) == -1) {
        if (int(lp) <= 0) return CB_ERR;
        c->fieldHeight = int(lp);
        if (ComboKind(h) != CBS_SIMPLE) {
          RECT wr;
          GetWindowRect(h, &wr);
          SetWindowPos(h, nullptr, 0, 0, wr.right - wr.left, c->fieldHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        Layout(h, *c);
        return CB_OKAY;
      }
      return ToList(*c, LB_SETITEMHEIGHT, wp, lp);
    case CB_LIMITTEXT: return c->edit ? (SendMessageW(c->edit, EM_LIMITTEXT, wp, 0), TRUE) : CB_ERR;
    case CB_GETEDITSEL: return c->edit ? SendMessageW(c->edit, EM_GETSEL, wp, lp) : CB_ERR;
    case CB_SETEDITSEL:
      if (!c->edit) return CB_ERR;
      // The two ends are packed as 16-bit values and need sign extension: 0xFFFF must arrive as
      // -1, meaning the end of the text, and not as 65535.
      SendMessageW(c->edit, EM_SETSEL, WPARAM(int(short(LOWORD(lp)))), LPARAM(int(short(HIWORD(lp)))));
      return TRUE;
    case CB_SETEXTENDEDUI: c->extendedUi = wp != 0; return CB_OKAY;
    case CB_GETEXTENDEDUI: return c->extendedUi;
    default: return DefWindowProcW(h, msg, wp, lp);
  }
}

// The edit of a combo box passes the keys of the list to it.
bool ComboEditKey(HWND edit, UINT msg, WPARAM wp) {
  HWND combo = GetParent(edit);
  if (!combo || GetDlgCtrlID(edit) != kEditId) return false;
  WCHAR cls[16];
  // The class is checked before StateOf, since another kind of parent would keep something other
  // than a Combo in its window data.
  if (!GetClassNameW(combo, cls, 16) || lstrcmpiW(cls, u"ComboBox") != 0) return false;
  Combo* c = StateOf<Combo>(combo);
  if (!c || c->edit != edit) return false;
  // With Alt held, only the arrows are passed on, so the edit's Alt+F4 does not toggle the list.
  if (msg == WM_SYSKEYDOWN) return (wp == VK_DOWN || wp == VK_UP) && KeyDown(combo, *c, UINT(wp), true);
  switch (wp) {
    case VK_UP:
    case VK_DOWN:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_F4: return KeyDown(combo, *c, UINT(wp), false);
    case VK_RETURN:
    // While the list is closed, Enter and Escape stay with the edit.
    case VK_ESCAPE: return c->dropped && KeyDown(combo, *c, UINT(wp), false);
    default: return false;
  }
}

// Asks the combo box whether it wants this message and returns just the DLGC_WANTMESSAGE bit, so
// its arrow and character flags do not mix with the edit's own. Yields 0 for an edit outside a
// combo box.
UINT ComboEditDlgCode(HWND edit, const MSG* m) {
  HWND combo = GetParent(edit);
  if (!combo || GetDlgCtrlID(edit) != kEditId) return 0;
  WCHAR cls[16];
  if (!GetClassNameW(combo, cls, 16) || lstrcmpiW(cls, u"ComboBox") != 0) return 0;
  Combo* c = StateOf<Combo>(combo);
  if (!c || c->edit != edit) return 0;
  return UINT(SendMessageW(combo, WM_GETDLGCODE, m ? m->wParam : 0, reinterpret_cast<LPARAM>(m))) & DLGC_WANTMESSAGE;
}

}  // namespace qkui
