// The compact combo (pane 7): in compact mode, the files of the folder selected in the tree, with
// their icons, in a ComboBoxEx along the top.
#include "ui/explorer/qkexpwnd.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

// Row lists are read from index 1: index 0 is refused along with anything at or past itemCount, so
// a list with itemCount 3 yields rows 1 and 2.
_exprow* CompactRowAt(tQKLIST* list, INT index) {
  if (!list || index < 1 || index >= list->itemCount) return nullptr;
  return reinterpret_cast<_exprow**>(list->items)[index];
}

}  // namespace

QK_API LRESULT QkExpCompactCombo_PaneProc(_expwndstate* state, HWND, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND combo = state->panes[EXPPANE_COMPACTCOMBO];
  switch (message) {
    case WM_CREATE:
      QkExpCombo_Make(state, EXPPANE_COMPACTCOMBO);
      return 0;
    case WM_DESTROY:
      // The comparison has to come before comboEdit is cleared on the next line, otherwise
      // focusPane could keep the handle of an edit that goes away with the combo.
      if (state->comboEdit && state->focusPane == state->comboEdit) state->focusPane = nullptr;
      state->comboEdit = nullptr;
      QkExplorerEx_DestroyPaneWindow(state, EXPPANE_COMPACTCOMBO);
      return 0;
    case WM_SIZE: {
      // Here wParam points to four INTs that receive x, y, width and height. The result is 1 when
      // the combo still has to be moved to that place, and 0 when it is already there or does not
      // exist.
      auto* slot = reinterpret_cast<INT*>(wParam);
      INT x = state->toolbarCx;  // the toolbar's right edge
      tQKUIFONTSIZE* font = QkGetUIFontSize(100);
      INT least = 25 * (font ? font->cx : 0);
      INT width = INT(LOWORD(lParam)) - x;
      // The width never falls below 25 font widths: with cx 7, a remaining width of 100 becomes
      // 175, even if that reaches past the width in lParam.
      if (width < least) width = least;
      slot[0] = x;
      slot[1] = 0;
      slot[2] = width;
      slot[3] = state->bandHeight;
      if (!combo) return 0;
      RECT rc{};
      GetWindowRect(combo, &rc);
      // GetWindowRect answers in screen coordinates, so both corners are mapped into the client
      // area of state->hwnd before they are compared with the slot.
      MapWindowPoints(nullptr, state->hwnd, reinterpret_cast<POINT*>(&rc), 2);
      return (rc.left == x && rc.top == 0 && rc.right - rc.left == width && rc.bottom - rc.top == state->bandHeight)
                 ? 0
                 : 1;
    }
    case WM_NOTIFY: {
      auto* nm = reinterpret_cast<NMHDR*>(lParam);
      if (nm->code == CBEN_ENDEDITW) return 0;
      if (nm->code == CBEN_BEGINEDIT) {
        _expnotify n{};
        QkExplorerEx_Notify(state, EXPN_SETFOCUS, &n);
        QkExplorerEx_UpdateToolbarStates(state);
        return 0;
      }
      return DefWindowProcW(state->hwnd, WM_NOTIFY, wParam, lParam);
    }
  }
  return 0;
}

// Appends the non-container rows that pass the filter. Each item carries its row's index in
// lParam, because positions and indices drift apart: with a folder at 1 and files at 2 and 3,
// combo positions 0 and 1 carry 2 and 3.
QK_API void QkExpCompactCombo_AddRows(_expwndstate* state, tQKLIST* childList) {
  HWND combo = state->panes[EXPPANE_COMPACTCOMBO], tree = state->panes[EXPPANE_TREE];
  if (!combo || !childList) return;
  WCHAR folder[EXPPATHLEN] = {};
  if (tree)
    QkExpTree_GetItemPath(tree, reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)),
                          folder);
  INT added = 0;
  for (INT i = 1; i < childList->itemCount; ++i) {
    _exprow* row = CompactRowAt(childList, i);
    if (!row) break;
    if (row->flags & EXPROW_CONTAINER) continue;
    WCHAR name[EXPPATHLEN];
    INT n = 0;
    for (LPCWSTR p = ExpRow_Name(row); *p && *p != u'\t' && n < EXPPATHLEN - 1; ++p) name[n++] = *p;
    name[n] = 0;
    if (state->filterProc &&
        !state->filterProc(state->filterPatterns, state->filterContext, BYTE(state->flags & EXPF_SHOWALL), name))
      continue;
    if (row->icon == -1 || row->openIcon == -1) {
      WCHAR full[EXPPATHLEN];
      INT len = lstrlenW(folder);
      lstrcpynW(full, folder, EXPPATHLEN);
      // The backslash overwrites the terminator and the name is copied behind it, which terminates
      // the string again. An empty folder gets no backslash, so the path is then just the name.
      if (len > 0 && len < EXPPATHLEN - 1) full[len++] = u'\\';
      lstrcpynW(full + len, name, EXPPATHLEN - len);
      _EXPMSG r{};
      r.code = EXPS_FETCHICON;
      r.rows = childList;
      r.index = i;
      r.first = full;
      QkExplorerEx_Storage(state, &r);
      row = CompactRowAt(childList, i);  // the storage may have replaced the row
      if (!row) break;
    }
    COMBOBOXEXITEMW item{};
    item.mask = CBEIF_TEXT | CBEIF_IMAGE | CBEIF_SELECTEDIMAGE | CBEIF_LPARAM | CBEIF_DI_SETITEM;
    item.iItem = added;
    item.pszText = name;
    item.iImage = row->icon;
    item.iSelectedImage = row->openIcon;
    item.lParam = i;
    // Counting successful inserts alone keeps iItem at the next free position after a failure.
    if (SendMessageW(combo, CBEM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)) >= 0) ++added;
  }
}

QK_API void QkExpCompactCombo_Fill(_expwndstate* state, tQKLIST* childList, BOOL notify) {
  HWND combo = state->panes[EXPPANE_COMPACTCOMBO];
  if (!combo) return;
  ExpRedrawOff quiet(combo);
  if (notify) {
    _expnotify n{};
    QkExplorerEx_Notify(state, EXPN_SELCOUNT, &n);
  }
  // AddRows numbers its items from 0, so old items must be gone first or the new ones would be
  // inserted ahead of them.
  SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  QkExpCompactCombo_AddRows(state, childList);
}
