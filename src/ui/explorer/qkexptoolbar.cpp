// The explorer's command toolbar (pane 1): the buttons of the control's mode and of the storage's
// answers, adjusted by the host, with the enabled states of the folder commands.
#include <cstdlib>

#include "base/qklang.h"
#include "base/qkwndutil.h"
#include "ui/explorer/qkexpwnd.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

// Creates the explorer control's toolbar, places it, keeps its folder buttons in step with the
// selection and replaces its window on request. ToolbarBuild chooses the buttons, lets the host
// change them through EXPN_TOOLBARSETUP, and keeps the image lists, button count and measured size
// in a calloc'ed record attached to the window's GWLP_USERDATA. Sizing and QkExpToolbar_Rebuild
// work from that record later. state->panes[EXPPANE_TOOLBAR] links the entry points: while it is
// null there is no toolbar, and WM_CREATE builds one.
constexpr DWORD kToolbarStyle = WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | TBSTYLE_FLAT | TBSTYLE_TOOLTIPS |
                                CCS_NODIVIDER | CCS_NOPARENTALIGN | CCS_NORESIZE | CCS_NOMOVEY;
constexpr INT kToolbarCapacity = 21;

// The toolbar's record (its GWLP_USERDATA).
struct ToolbarRecord {
  // Measured in ToolbarBuild once buttons and images are in; WM_SIZE and QkExpToolbar_Rebuild
  // reuse the numbers without measuring again.
  DWORD cx;
  DWORD cy;
  // Buttons added after the host's turn, 0 to 21; QkExpToolbar_Rebuild reads this many back from
  // the old window.
  DWORD count;
  // The three lists come from the host's setup notification and may be null. The code here
  // detaches them from the toolbar but does not destroy them.
  HIMAGELIST hot;
  HIMAGELIST normal;
  HIMAGELIST disabled;
  HWND tooltip;
};

struct ToolbarEntry {
  INT bitmap;
  INT command;
  BYTE style;
};
// Command 0 is the separator entry, so Append(0) and a 0 inside a group both add a separator.
const ToolbarEntry kToolbarTable[] = {
    {0, 0, BTNS_SEP},          {0, EXPCMD_UP, BTNS_BUTTON},           {1, EXPCMD_REFRESH, BTNS_BUTTON},
    {2, EXPCMD_NEWFOLDER, BTNS_BUTTON}, {3, EXPCMD_DELETE, BTNS_BUTTON}, {4, EXPCMD_ADDFAVORITE, BTNS_BUTTON},
    {5, EXPCMD_PREVIEW, BTNS_BUTTON},   {6, EXPCMD_PREVIEWSTOP, BTNS_BUTTON}, {7, EXPCMD_AUTOPREVIEW, BTNS_CHECK},
    {8, EXPCMD_VIEWCYCLE, BTNS_DROPDOWN}, {9, EXPCMD_47, BTNS_BUTTON},   {10, EXPCMD_CDLOOKUP, BTNS_BUTTON},
    {11, EXPCMD_CDLOOKUPFORCED, BTNS_BUTTON},
};
// The closing 0 ends the group with a separator. kGroupFolder has none, so the favourites button
// can follow Delete directly.
const INT kGroupNavigation[] = {EXPCMD_UP, EXPCMD_REFRESH, 0};
const INT kGroupFolder[] = {EXPCMD_NEWFOLDER, EXPCMD_DELETE};
const INT kGroupPreview[] = {EXPCMD_PREVIEW, EXPCMD_PREVIEWSTOP, EXPCMD_AUTOPREVIEW, 0};
const INT kGroupCd[] = {EXPCMD_CDLOOKUP, EXPCMD_CDLOOKUPFORCED};

ToolbarRecord* ToolbarRecordOf(HWND toolbar) {
  return toolbar ? reinterpret_cast<ToolbarRecord*>(GetWindowLongPtrW(toolbar, GWLP_USERDATA)) : nullptr;
}

struct ToolbarButtons {
  TBBUTTON items[kToolbarCapacity];
  INT count = 0;

  // False means that the array is full, which makes Group stop. An unknown command still answers
  // true, so the rest of its group goes on.
  bool Append(INT command) {
    if (count >= kToolbarCapacity) return false;
    for (const ToolbarEntry& e : kToolbarTable)
      if (e.command == command) {
        TBBUTTON& b = items[count++];
        b = TBBUTTON{};
        b.iBitmap = e.bitmap;
        b.idCommand = e.command;
        b.fsState = TBSTATE_ENABLED;
        b.fsStyle = e.style;
        return true;
      }
    return true;  // a command the table does not have adds nothing
  }
  template <size_t N>
  void Group(const INT (&commands)[N]) {
    for (INT c : commands)
      if (!Append(c)) return;
  }
  bool EndsWithSeparator() const { return count > 0 && (items[count - 1].fsStyle & BTNS_SEP); }
};

// The buttons of the control's mode and of the storage's answers (steps before the host's turn).
void ToolbarChooseButtons(_expwndstate* state, ToolbarButtons* b) {
  if (state->flags & EXPF_COMPACT) {
    b->Append(EXPCMD_TREE);  // the table has no such entry: compact mode starts empty
    return;
  }
  const bool media = (state->flags & EXPF_MEDIA) != 0;
  b->Group(kGroupNavigation);
  if (!(state->flags & EXPF_REDUCEDTOOLBAR)) b->Group(kGroupFolder);
  if (media && !((state->flags & EXPF_ROOTLIST) && QkExplorerEx_QueryStorageInt(state, EXPS_QUERY40F, 0)))
    b->Append(EXPCMD_ADDFAVORITE);
  // A reduced toolbar without the favourites button already ends with the navigation group's
  // separator; the test keeps a second one from following it.
  if (b->count > 0 && !b->EndsWithSeparator()) b->Append(0);
  if (media && QkExplorerEx_QueryStorageInt(state, EXPS_QUERY41F, 0) == 0) b->Group(kGroupPreview);
  if (QkExplorerEx_QueryStorageInt(state, EXPS_HASCDLOOKUP, 0)) b->Group(kGroupCd);
  if (media && !(state->flags & (EXPF_REDUCEDTOOLBAR | EXPF_NOBUTTON40047))) b->Append(EXPCMD_47);
  // Asks for two free places, one for the separator and one for the view button behind it.
  if (b->count > 0 && b->count + 2 <= kToolbarCapacity && !b->EndsWithSeparator()) b->Append(0);
  b->Append(EXPCMD_VIEWCYCLE);
  if (b->EndsWithSeparator()) --b->count;
}

// Shared by ToolbarBuild and QkExpToolbar_Rebuild. When it answers null the record is still the
// caller's to free, since no window refers to it.
HWND ToolbarMakeWindow(_expwndstate* state, DWORD style, UINT id, ToolbarRecord* record) {
  HWND toolbar = QkCreateToolbarEmpty(qk::KernelLang(), state->hwnd, style, id, 0);
  if (!toolbar) return nullptr;
  SetWindowLongPtrW(toolbar, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(record));
  // With this style a BTNS_DROPDOWN button gets a separate arrow, whose click arrives as
  // TBN_DROPDOWN.
  SendMessageW(toolbar, TB_SETEXTENDEDSTYLE, 0, TBSTYLE_EX_DRAWDDARROWS);
  record->tooltip = reinterpret_cast<HWND>(SendMessageW(toolbar, TB_GETTOOLTIPS, 0, 0));
  if (record->tooltip)
    SetWindowLongW(record->tooltip, GWL_STYLE, GetWindowLongW(record->tooltip, GWL_STYLE) | TTS_ALWAYSTIP);
  return toolbar;
}

void ToolbarSetImages(HWND toolbar, const ToolbarRecord* record) {
  SendMessageW(toolbar, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(record->normal));
  SendMessageW(toolbar, TB_SETHOTIMAGELIST, 0, reinterpret_cast<LPARAM>(record->hot));
  SendMessageW(toolbar, TB_SETDISABLEDIMAGELIST, 0, reinterpret_cast<LPARAM>(record->disabled));
}

void ToolbarMeasure(HWND toolbar, ToolbarRecord* record) {
  SIZE size{};
  QkGetToolbarSize(toolbar, &size, 0);
  record->cx = DWORD(size.cx);
  record->cy = DWORD(size.cy);
}

void ToolbarBuild(_expwndstate* state) {
  auto* record = static_cast<ToolbarRecord*>(std::calloc(1, sizeof(ToolbarRecord)));
  if (!record) return;
  DWORD style = kToolbarStyle | ((state->flags & EXPF_NAVBAND) ? WS_VISIBLE : 0);
  HWND toolbar = ToolbarMakeWindow(state, style, EXPPANE_TOOLBAR, record);
  if (!toolbar) {
    std::free(record);
    return;
  }
  // Entered before the host is notified, so code that runs during EXPN_TOOLBARSETUP already finds
  // the toolbar here.
  state->panes[EXPPANE_TOOLBAR] = toolbar;
  ToolbarButtons b;
  ToolbarChooseButtons(state, &b);
  _expnotify n{};
  n.storage = state->storage;
  // The host edits b.items in place and reports its count; another pointer left in n.buttons would
  // not be read.
  n.buttons = b.items;
  n.buttonCount = DWORD(b.count);
  n.buttonCapacity = kToolbarCapacity;
  QkExplorerEx_Notify(state, EXPN_TOOLBARSETUP, &n);
  // The comparison is unsigned, so a count of 30 and a negative number stored in the DWORD both
  // become 21, the size of b.items.
  INT count = n.buttonCount > DWORD(kToolbarCapacity) ? kToolbarCapacity : INT(n.buttonCount);
  if (count > 0) SendMessageW(toolbar, TB_ADDBUTTONSW, WPARAM(count), reinterpret_cast<LPARAM>(b.items));
  SendMessageW(toolbar, TB_CHECKBUTTON, EXPCMD_AUTOPREVIEW, (state->flags & EXPF_AUTOPREVIEW) ? TRUE : FALSE);
  record->normal = n.images[0];
  record->hot = n.images[1];
  record->disabled = n.images[2];
  ToolbarSetImages(toolbar, record);
  SendMessageW(toolbar, TB_AUTOSIZE, 0, 0);
  record->count = DWORD(count);
  ToolbarMeasure(toolbar, record);
}

// Whether the storage lets the record become a favourite.
bool ToolbarCanBeFavorite(_expwndstate* state, const _exprow* row) {
  _EXPMSG r{};
  r.code = EXPS_CANBEFAVORITEEX;
  // The row's flags travel in index and the row itself in fourth, without a list; a failed request
  // counts as no.
  r.index = INT(row->flags);
  r.fourth = reinterpret_cast<ULONG_PTR>(row);
  return QkExplorerEx_Storage(state, &r) >= 0 && (r.answer & 0xFFFFFFFFu) != 0;
}

bool ToolbarFocusIn(HWND focus, HWND pane) { return pane && focus && (focus == pane || IsChild(pane, focus)); }

}  // namespace

QK_API LRESULT QkExpToolbar_PaneProc(_expwndstate* state, HWND, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND toolbar = state->panes[EXPPANE_TOOLBAR];
  switch (message) {
    case WM_CREATE:
      if (!toolbar) {
        ToolbarBuild(state);
        return 0;
      }
      // With a toolbar already there, the check mark and the visibility follow the current flags
      // while the buttons stay as they are.
      SendMessageW(toolbar, TB_CHECKBUTTON, EXPCMD_AUTOPREVIEW, (state->flags & EXPF_AUTOPREVIEW) ? TRUE : FALSE);
      ShowWindow(toolbar, (state->flags & EXPF_NAVBAND) ? SW_SHOWNA : SW_HIDE);
      return 0;
    case WM_DESTROY:
      if (toolbar) {
        SendMessageW(toolbar, TB_SETIMAGELIST, 0, 0);
        SendMessageW(toolbar, TB_SETHOTIMAGELIST, 0, 0);
        SendMessageW(toolbar, TB_SETDISABLEDIMAGELIST, 0, 0);
        std::free(ToolbarRecordOf(toolbar));
        // The window itself is not destroyed here, so its pointer to the freed record is cleared
        // and ToolbarRecordOf answers null from now on.
        SetWindowLongPtrW(toolbar, GWLP_USERDATA, 0);
      }
      if (state->focusPane && state->focusPane == toolbar) state->focusPane = nullptr;
      state->panes[EXPPANE_TOOLBAR] = nullptr;
      return 0;
    // wParam points to four INTs that receive x, y, width and height. The answer is 1 when the
    // window is not at that place yet. Without a record the four stay unwritten.
    case WM_SIZE: {
      auto* slot = reinterpret_cast<INT*>(wParam);
      ToolbarRecord* record = ToolbarRecordOf(toolbar);
      if (!record) return 0;
      INT cx = INT(record->cx), cy = INT(record->cy);
      INT x = 0, y = 0;
      if (!(state->flags & EXPF_COMPACT)) {
        INT w = LOWORD(lParam);
        tQKUIFONTSIZE* font = QkGetUIFontSize(100);
        INT least = 25 * (font ? font->cx : 0);
        // Right-aligned, but not further left than 25 times font->cx. With cx 300 and font->cx 6,
        // a width of 800 gives x = 500, while a width of 400 gives 150 instead of 100.
        x = w - cx > least ? w - cx : least;
        y = (state->bandHeight - INT(state->topMargin) - cy) / 2;
      }
      // The placement is kept as the toolbar's rectangle in the control.
      state->toolbarX = x;
      state->toolbarY = y;
      // Despite their names these two hold the right and bottom edges, not the extents.
      state->toolbarCx = x + cx;
      state->toolbarCy = y + cy;
      slot[0] = x;
      slot[1] = y;
      slot[2] = cx;
      slot[3] = cy;
      RECT rc{};
      GetWindowRect(toolbar, &rc);
      MapWindowPoints(nullptr, state->hwnd, reinterpret_cast<POINT*>(&rc), 2);
      return (rc.left == x && rc.top == y && rc.right == x + cx && rc.bottom == y + cy) ? 0 : 1;
    }
    case WM_ERASEBKGND: {
      if (!state->toolbarPaint || !toolbar) return 0;
      RECT rc{};
      GetClientRect(toolbar, &rc);
      state->toolbarPaint(toolbar, reinterpret_cast<HDC>(wParam), &rc, 1, 0);
      return 1;
    }
    case WM_NOTIFY: {
      auto* nm = reinterpret_cast<NMHDR*>(lParam);
      if (nm->code == TBN_DROPDOWN && toolbar) {
        auto* tb = reinterpret_cast<NMTOOLBARW*>(lParam);
        TPMPARAMS tpm{};
        tpm.cbSize = sizeof tpm;
        SendMessageW(toolbar, TB_GETRECT, WPARAM(tb->iItem), reinterpret_cast<LPARAM>(&tpm.rcExclude));
        MapWindowPoints(toolbar, nullptr, reinterpret_cast<POINT*>(&tpm.rcExclude), 2);
        _expnotify n{};
        // The menu point is the button's bottom left corner in screen coordinates. tpm lives on
        // the stack, so the pointer in n.data is good during the notification only.
        n.x = tpm.rcExclude.left;
        n.y = tpm.rcExclude.bottom;
        n.data = reinterpret_cast<ULONG_PTR>(&tpm);
        n.value = ULONG_PTR(tb->iItem);
        QkExplorerEx_Notify(state, EXPN_TOOLBARDROPDOWN, &n);
        return 0;
      }
      return DefWindowProcW(state->hwnd, WM_NOTIFY, wParam, lParam);
    }
  }
  return 0;
}

// The pane with the focus decides what counts: the selected folder's record for the tree, the
// selected rows for the file list. With the focus elsewhere all three flags stay false and the
// buttons set below are greyed.
QK_API void QkExplorerEx_UpdateToolbarStates(_expwndstate* state) {
  HWND toolbar = state->panes[EXPPANE_TOOLBAR];
  if (!toolbar || (state->flags & EXPF_COMPACT)) return;
  bool canNew = false, canDelete = false, canFavorite = false;
  HWND tree = state->panes[EXPPANE_TREE], list = state->panes[EXPPANE_FILELIST];
  HWND focus = GetFocus();
  auto sel = tree ? reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)) : nullptr;
  tQKLIST* parentList = nullptr;
  INT index = sel ? QkExpTree_GetItemRecord(tree, sel, &parentList) : 0;
  _exprow* selRow =
      (parentList && index >= 1 && index < parentList->itemCount) ? reinterpret_cast<_exprow**>(parentList->items)[index]
                                                                  : nullptr;
  if (ToolbarFocusIn(focus, tree) && selRow) {
    canNew = !(selRow->flags & EXPROW_NONEWFOLDER);
    canDelete = !(selRow->flags & EXPROW_NODELETE);
    canFavorite = ToolbarCanBeFavorite(state, selRow);
  } else if (ToolbarFocusIn(focus, list) && sel) {
    tQKLIST* rows = QkExpTree_GetChildList(tree, sel);
    INT selected = INT(SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0));
    for (INT item = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); item >= 0 && selected > 0;
         item = INT(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(item), LVNI_SELECTED))) {
      INT r = QkExpList_GetItemParam(state, item);
      if (!rows || r < 1 || r >= rows->itemCount) return;  // out of range: no button changes
      auto* row = reinterpret_cast<_exprow**>(rows->items)[r];
      // One deletable row among the selected ones is enough to enable the button.
      if (!(row->flags & EXPROW_NODELETE)) canDelete = true;
      if (!canFavorite && ToolbarCanBeFavorite(state, row)) canFavorite = true;
      if (selected == 1) break;
    }
    // A new folder goes into the folder shown, so its record decides and not the selected rows.
    canNew = selRow && !(selRow->flags & EXPROW_NONEWFOLDER);
  }
  // Without TBSTATE_ENABLED the button takes no clicks; the indeterminate bit gives it the greyed
  // look.
  auto stateOf = [](bool on) { return LPARAM(MAKELONG(on ? TBSTATE_ENABLED : TBSTATE_INDETERMINATE, 0)); };
  if (!(state->flags & EXPF_REDUCEDTOOLBAR)) {
    SendMessageW(toolbar, TB_SETSTATE, EXPCMD_DELETE, stateOf(canDelete));
    SendMessageW(toolbar, TB_SETSTATE, EXPCMD_NEWFOLDER, stateOf(canNew));
  }
  SendMessageW(toolbar, TB_SETSTATE, EXPCMD_ADDFAVORITE, stateOf(canFavorite));
}

// Replaces the window but keeps its id, record, horizontal position, buttons and images. The
// buttons are read back with their current states, so enabled and checked ones stay that way.
QK_API void QkExpToolbar_Rebuild(_expwndstate* state) {
  HWND old = state->panes[EXPPANE_TOOLBAR];
  ToolbarRecord* record = ToolbarRecordOf(old);
  if (!old || !record) return;
  TBBUTTON saved[kToolbarCapacity] = {};
  INT count = INT(record->count) > kToolbarCapacity ? kToolbarCapacity : INT(record->count);
  for (INT i = 0; i < count; ++i) SendMessageW(old, TB_GETBUTTON, WPARAM(i), reinterpret_cast<LPARAM>(&saved[i]));
  SendMessageW(old, TB_SETDISABLEDIMAGELIST, 0, 0);
  SendMessageW(old, TB_SETIMAGELIST, 0, 0);
  SendMessageW(old, TB_SETHOTIMAGELIST, 0, 0);
  UINT id = UINT(GetDlgCtrlID(old));
  RECT rc{};
  GetWindowRect(old, &rc);
  MapWindowPoints(nullptr, state->hwnd, reinterpret_cast<POINT*>(&rc), 2);
  // The record has to outlive the old window: with the pointer cleared, nothing that runs during
  // DestroyWindow can reach it through the toolbar.
  SetWindowLongPtrW(old, GWLP_USERDATA, 0);
  if (state->focusPane == old) state->focusPane = nullptr;
  DestroyWindow(old);
  state->panes[EXPPANE_TOOLBAR] = nullptr;
  HWND toolbar = ToolbarMakeWindow(state, kToolbarStyle | WS_VISIBLE, id, record);
  if (!toolbar) {
    std::free(record);
    return;
  }
  state->panes[EXPPANE_TOOLBAR] = toolbar;
  if (count > 0) SendMessageW(toolbar, TB_ADDBUTTONSW, WPARAM(count), reinterpret_cast<LPARAM>(saved));
  ToolbarSetImages(toolbar, record);
  SetWindowPos(toolbar, nullptr, rc.left, 0, INT(record->cx), state->bandHeight,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW);
}
