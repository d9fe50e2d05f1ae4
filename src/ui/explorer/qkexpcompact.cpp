// The compact combo (pane 7): the files of the selected folder in compact mode.
#include "ui/explorer/qkexpwnd.h"

// Creates the combo window; the full form fills it from the folder and opens the chosen file.
QK_API LRESULT QkExpCompactCombo_PaneProc(_expwndstate* state, HWND, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_CREATE:
      QkExplorerEx_CreatePaneWindow(state, EXPPANE_COMPACTCOMBO, u"ComboBox",
                                    CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, TRUE, 0);
      return 0;
    case WM_DESTROY:
      QkExplorerEx_DestroyPaneWindow(state, EXPPANE_COMPACTCOMBO);
      return 0;
  }
  return 0;
}

// Nothing yet; the full form lists the folder's files in the combo.
QK_API void QkExpCompactCombo_Fill(_expwndstate*, tQKLIST*) {}
