// The explorer's file list (pane 4).
#include "ui/explorer/qkexpwnd.h"

// Creates the list window; the full form sets its view, columns, colours and handles its
// notifications, keys and selection.
QK_API LRESULT QkExpList_PaneProc(_expwndstate* state, HWND, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_CREATE: {
      DWORD view = (state->flags & EXPF_DETAILS) ? LVS_REPORT : (state->flags & EXPF_ICONVIEW) ? LVS_ICON : LVS_LIST;
      QkExplorerEx_CreatePaneWindow(state, EXPPANE_FILELIST, WC_LISTVIEWW, view | WS_TABSTOP, TRUE, 0);
      return 0;
    }
    case WM_DESTROY:
      QkExplorerEx_DestroyPaneWindow(state, EXPPANE_FILELIST);
      return 0;
  }
  return 0;
}

// No selection yet; the full form appends one _expfileitem per selected row.
QK_API INT QkExpList_GetSelectedFiles(_expwndstate*, tQKLIST*, BOOL) { return 0; }
// No rows yet; the full form appends one _expfileitem per row.
QK_API INT QkExpList_GetAllFiles(_expwndstate*, tQKLIST*) { return 0; }
// Nothing yet; the full form selects every row and reports the counts.
QK_API void QkExpList_SelectAll(_expwndstate* state) { state->selectAll = 0; }
// No anchor yet; the full form gives the row that keyboard selection starts from.
QK_API INT QkExpList_GetAnchorRow(_expwndstate*) { return 0; }
// The item's row index as the list keeps it; the full form maps it through the item's lParam.
QK_API INT QkExpList_GetItemParam(_expwndstate*, INT index) { return index + 1; }
