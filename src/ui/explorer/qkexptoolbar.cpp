// The explorer's command toolbar (pane 1).
#include "ui/explorer/qkexpwnd.h"

// Creates the toolbar window; the full form asks the host for the buttons (EXPN_TOOLBARSETUP),
// places it in the band and paints its background.
QK_API LRESULT QkExpToolbar_PaneProc(_expwndstate* state, HWND, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_CREATE:
      QkExplorerEx_CreatePaneWindow(state, EXPPANE_TOOLBAR, TOOLBARCLASSNAMEW,
                                    CCS_NORESIZE | CCS_NODIVIDER | TBSTYLE_FLAT | TBSTYLE_TOOLTIPS,
                                    (state->flags & EXPF_NAVBAND) != 0, 0);
      return 0;
    case WM_DESTROY:
      QkExplorerEx_DestroyPaneWindow(state, EXPPANE_TOOLBAR);
      return 0;
  }
  return 0;
}

// Nothing yet; the full form enables and checks the buttons for the focus and the selection.
QK_API void QkExplorerEx_UpdateToolbarStates(_expwndstate*) {}

// Nothing yet; the full form removes the buttons and asks the host for them again.
QK_API void QkExpToolbar_Rebuild(_expwndstate*) {}
