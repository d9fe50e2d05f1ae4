// The folder listing: which records of the selected folder the file list shows, its columns and
// the filter.
#include "base/qkpath.h"
#include "ui/explorer/qkexpwnd.h"

namespace {

// Both names and titles are cut to this many characters; the buffers add one more for the
// terminator.
constexpr INT kListingNameLen = 260;

// Item 0 of a child list is its header record, so row indexes run from 1 to itemCount - 1. A list
// with itemCount 1 has no rows.
_exprow* ListingRecord(tQKLIST* list, INT index) {
  if (!list || index < 1 || index >= list->itemCount) return nullptr;
  return reinterpret_cast<_exprow**>(list->items)[index];
}

// Hands the tree window back as well, because a null result alone cannot tell a missing tree from
// a tree with no selection.
HTREEITEM ListingTreeSel(_expwndstate* s, HWND* tree) {
  *tree = s->panes[EXPPANE_TREE];
  return *tree ? reinterpret_cast<HTREEITEM>(SendMessageW(*tree, TVM_GETNEXTITEM, TVGN_CARET, 0)) : nullptr;
}

// The record's name up to its first tab.
void ListingName(const _exprow* row, LPWSTR out, INT cch) {
  INT n = 0;
  // Stopping at cch - 1 keeps room for the terminator. A text of "a.txt<tab>12" comes out as
  // "a.txt".
  for (LPCWSTR p = ExpRow_Name(row); *p && *p != u'\t' && n < cch - 1; ++p) out[n++] = *p;
  out[n] = 0;
}

}  // namespace

// A missing or empty pattern list matches nothing, so switching the filter on without patterns
// hides the rows that are not containers.
QK_API BOOL QkExpList_MatchFilter(tQKLIST* patterns, LPCWSTR name) {
  if (!patterns || patterns->itemCount < 1 || !name) return FALSE;
  WCHAR lower[kListingNameLen + 1];
  // The copy is lowered so the caller's string stays untouched. Patterns are passed on as stored.
  lstrcpynW(lower, name, kListingNameLen + 1);
  CharLowerW(lower);
  for (INT i = 0; i < patterns->itemCount; ++i) {
    auto pattern = reinterpret_cast<LPCWSTR*>(patterns->items)[i];
    if (pattern && QkIsMatchWildCard(pattern, lower)) return TRUE;
  }
  return FALSE;
}

// Containers skip both tests. For other rows the patterns decide first, and the host's filterProc
// is asked only about rows still shown, so it can hide a row but not bring one back.
QK_API BOOL QkExpList_IsShown(_expwndstate* state, const _exprow* row) {
  if (!row) return FALSE;
  if (row->flags & EXPROW_CONTAINER) return TRUE;
  LPCWSTR text = ExpRow_Name(row);
  BOOL shown = TRUE;
  if (state->flags & EXPF_FILTER) shown = QkExpList_MatchFilter(state->filterPatterns, text);
  if (shown && state->filterProc)
    shown = state->filterProc(state->filterPatterns, state->filterContext, BYTE(state->flags & EXPF_SHOWALL), text)
                ? TRUE
                : FALSE;
  return shown;
}

// With a tree present the answer follows its caret item, so it is null without a selection even if
// currentListing is set.
QK_API tQKLIST* QkExpList_CurrentRows(_expwndstate* state) {
  HWND tree;
  HTREEITEM sel = ListingTreeSel(state, &tree);
  if (tree) return sel ? QkExpTree_GetChildList(tree, sel) : nullptr;
  // Without a tree (a host that drives the listing itself) the listing shown is the one filled.
  return state->currentListing;
}

// The buffer must hold EXPPATHLEN characters, since the last one is written unconditionally.
// Returns 0 and an empty string without a tree or selection.
QK_API INT QkExpList_FolderPath(_expwndstate* state, LPWSTR path) {
  path[0] = 0;
  HWND tree;
  HTREEITEM sel = ListingTreeSel(state, &tree);
  if (tree && sel) QkExpTree_GetItemPath(tree, sel, path);
  path[EXPPATHLEN - 1] = 0;
  return lstrlenW(path);
}

QK_API void QkExpList_Clear(_expwndstate* state, BOOL notify) {
  if (notify) {
    _expnotify n{};
    QkExplorerEx_Notify(state, EXPN_SELCOUNT, &n);
  }
  if (HWND list = state->panes[EXPPANE_FILELIST]) SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
  if (state->flags & EXPF_MEDIA) {
    if (HWND region = state->panes[EXPPANE_REGIONLIST]) QkExpRegion_Clear(region);
    if (HWND info = state->panes[EXPPANE_INFOLINE]) SetWindowTextW(info, nullptr);
  }
}

// Saves the old set's order and widths, removes the columns, then builds new ones from the
// tab-separated titles. A set number outside 0 to EXPCOLSETS - 1 means nothing is saved or
// restored for that side.
QK_API void QkExpList_SetColumns(_expwndstate* state, INT oldSet, INT newSet, HWND list, LPCWSTR titles) {
  if (!list) return;
  bool oldReal = oldSet >= 0 && oldSet < EXPCOLSETS;
  bool newReal = newSet >= 0 && newSet < EXPCOLSETS;
  bool orders = (state->flags & EXPF_HEADERDRAG) != 0;
  // The old set keeps what the user made of its columns: their order and widths.
  INT existing = 0;
  for (;; ++existing) {
    LVCOLUMNW probe{};
    probe.mask = LVCF_WIDTH;
    if (!SendMessageW(list, LVM_GETCOLUMNW, WPARAM(existing), reinterpret_cast<LPARAM>(&probe))) break;
  }
  // The order has to be read before the loop below deletes the columns.
  if (orders && oldReal && existing > 0)
    SendMessageW(list, LVM_GETCOLUMNORDERARRAY, WPARAM(existing < EXPCOLUMNS ? existing : EXPCOLUMNS),
                 reinterpret_cast<LPARAM>(state->columnOrders[oldSet]));
  // Column 0 is deleted on each pass and the rest move down, so the message index stays 0 while
  // position counts the original columns.
  for (INT position = 0;; ++position) {
    LVCOLUMNW col{};
    col.mask = LVCF_WIDTH;
    if (!SendMessageW(list, LVM_GETCOLUMNW, 0, reinterpret_cast<LPARAM>(&col))) break;
    if (oldReal && position < EXPCOLUMNS) state->columnSets[oldSet].widths[position] = WORD(col.cx);
    if (!SendMessageW(list, LVM_DELETECOLUMN, 0, 0)) break;
  }

  WCHAR text[kListingNameLen + 1] = {};
  if (titles) lstrcpynW(text, titles, kListingNameLen + 1);
  INT inserted = 0;
  LPWSTR piece = text;
  // Titles are split in place in the local copy. "\rName<tab>Size" gives a left-aligned "Name" and
  // a right-aligned "Size"; null titles still give one column with no text.
  for (;;) {
    LPWSTR end = piece;
    while (*end && *end != u'\t') ++end;
    bool last = *end == 0;
    *end = 0;
    LVCOLUMNW col{};
    col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
    col.fmt = LVCFMT_RIGHT;
    LPWSTR title = piece;
    if (*title == u'\r') {
      col.fmt = LVCFMT_LEFT;
      ++title;
    }
    col.pszText = title;
    col.cx = newReal ? state->columnSets[newSet].widths[inserted] : 100;
    if (SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(inserted), reinterpret_cast<LPARAM>(&col)) >= 0) ++inserted;
    if (last || inserted >= EXPCOLUMNS) break;
    piece = end + 1;
  }
  if (orders && newReal && inserted > 0)
    SendMessageW(list, LVM_SETCOLUMNORDERARRAY, WPARAM(inserted), reinterpret_cast<LPARAM>(state->columnOrders[newSet]));
}

// Shows the rows of childList, which may be null for an empty listing. Redrawing is off while
// filling, so both ways out must switch it on again.
QK_API void QkExpList_Fill(_expwndstate* state, tQKLIST* childList, BOOL newListing) {
  HWND list = state->panes[EXPPANE_FILELIST];
  // Recorded before the window check, because QkExpList_CurrentRows falls back on it when there is
  // no tree.
  state->currentListing = childList;
  if (!list) return;
  SendMessageW(list, WM_SETREDRAW, FALSE, 0);
  QkExpList_Clear(state, newListing);
  // The header is not a row: itemCount 6 gives 5. The count is only a size hint, and filtered rows
  // may leave fewer.
  INT count = childList ? childList->itemCount - 1 : 0;
  SendMessageW(list, LVM_SETITEMCOUNT, WPARAM(count > 0 ? count : 0), 0);
  if (!(state->flags & EXPF_DETAILS)) {
    for (INT i = 1; childList && i < childList->itemCount; ++i) {
      _exprow* row = ListingRecord(childList, i);
      if (!row) break;
      if (!QkExpList_IsShown(state, row)) continue;
      WCHAR name[EXPPATHLEN];
      ListingName(row, name, EXPPATHLEN);
      // The record index goes along with the position, as hidden and sorted rows make the two
      // differ.
      QkExpList_InsertRow(list, i - 1, i, name, row->icon);
    }
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    return;
  }
  if (_expchildhdr* header = QkExpList_ChildHeader(childList)) {
    WCHAR folder[EXPPATHLEN];
    QkExpList_FolderPath(state, folder);
    _EXPMSG r{};
    r.code = EXPS_GETCOLUMNHEADERS;
    r.index = INT(header->kind);
    r.first = folder;
    QkExplorerEx_Storage(state, &r);
    // A kind without a stored set becomes -1, so QkExpList_SetColumns uses its default width of
    // 100 and later saves nothing for it.
    INT kind = header->kind < EXPCOLSETS ? INT(header->kind) : -1;
    QkExpList_SetColumns(state, state->currentColumnSet, kind, list, static_cast<LPCWSTR>(r.second));
    state->currentColumnSet = kind;
  }
  for (INT i = 1; childList && i < childList->itemCount; ++i) {
    _exprow* row = ListingRecord(childList, i);
    if (!row) break;
    if (QkExpList_IsShown(state, row)) QkExpList_InsertRowColumns(list, i - 1, i, row);
  }
  // Sorting waits until the last row is in and still happens before redrawing resumes.
  QkExpList_SortRows(list, state);
  SendMessageW(list, WM_SETREDRAW, TRUE, 0);
}

QK_API void QkExpList_Refill(_expwndstate* state) {
  HWND tree = state->panes[EXPPANE_TREE];
  if (!tree) return;
  auto item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
  if (item) QkExpTree_Populate(state, item, TRUE);
}
