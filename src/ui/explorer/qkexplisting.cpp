// The folder listing: which records of the selected folder the file list shows, its columns and
// the filter.
#include "ui/explorer/qkexpwnd.h"

// Only remembers the listing; the full form filters the records, sets the columns of the kind
// and inserts the rows.
QK_API void QkExpList_Fill(_expwndstate* state, tQKLIST* childList, BOOL) { state->currentListing = childList; }

// Empties the file list; the full form also clears the region list in media mode.
QK_API void QkExpList_Clear(_expwndstate* state, BOOL notify) {
  if (notify) {
    _expnotify n{};
    QkExplorerEx_Notify(state, EXPN_SELCOUNT, &n);
  }
  if (HWND list = state->panes[EXPPANE_FILELIST]) SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
}

// Fills the list for the tree's selection again.
QK_API void QkExpList_Refill(_expwndstate* state) {
  HWND tree = state->panes[EXPPANE_TREE];
  if (!tree) return;
  auto item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
  if (item) QkExpTree_Populate(state, item, TRUE);
}
