// The path combo of the explorer (pane 2): a ComboBoxEx over the tree's path with typed-path
// navigation.
#include "ui/explorer/qkexpwnd.h"

// Creates the combo window; the full form fills the chain of the current path, handles typed
// paths and the caption.
QK_API LRESULT QkExpCombo_PaneProc(_expwndstate* state, HWND, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_CREATE:
      QkExplorerEx_CreatePaneWindow(state, EXPPANE_PATHCOMBO, WC_COMBOBOXEXW, CBS_DROPDOWN | WS_VSCROLL,
                                    (state->flags & EXPF_NAVBAND) != 0, 0);
      return 0;
    case WM_DESTROY:
      QkExplorerEx_DestroyPaneWindow(state, EXPPANE_PATHCOMBO);
      return 0;
  }
  return 0;
}

// Selects nothing yet; the full form appends the filter suffix to the item and selects it.
QK_API void QkExpCombo_SetSel(_expwndstate*, INT) {}

// Resolves the path as a display path of the tree; the full form adds file-system, network and
// relative forms.
QK_API HTREEITEM QkExpCombo_ResolvePath(_expwndstate* state, LPCWSTR path) {
  WCHAR copy[EXPPATHLEN];
  lstrcpynW(copy, path, EXPPATHLEN);
  INT n = lstrlenW(copy);
  if (n > 0 && copy[n - 1] == u'\\') copy[n - 1] = 0;
  return QkExpTree_FindItemByPath(state->panes[EXPPANE_TREE], TVI_ROOT, copy);
}
