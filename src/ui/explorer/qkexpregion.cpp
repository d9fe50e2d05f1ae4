// The region list (pane 6) and the information line (pane 5) of the explorer in media mode.
#include "ui/explorer/qkexpwnd.h"

// Creates the region list in media mode; the full form fills it with the selected file's regions.
QK_API LRESULT QkExpRegion_PaneProc(_expwndstate* state, HWND, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_CREATE:
      if (state->flags & EXPF_MEDIA)
        QkExplorerEx_CreatePaneWindow(state, EXPPANE_REGIONLIST, WC_LISTVIEWW, LVS_REPORT | WS_TABSTOP,
                                      (state->split[1].bits & EXPSPLIT_SHOWN) != 0, 0);
      return 0;
    case WM_DESTROY:
      QkExplorerEx_DestroyPaneWindow(state, EXPPANE_REGIONLIST);
      return 0;
  }
  return 0;
}

// Creates the information line in media mode; the full form shows the selection's details.
QK_API LRESULT QkExpInfoLine_PaneProc(_expwndstate* state, HWND, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_CREATE:
      if (state->flags & EXPF_MEDIA)
        QkExplorerEx_CreatePaneWindow(state, EXPPANE_INFOLINE, u"Static", SS_LEFTNOWORDWRAP | SS_NOPREFIX,
                                      (state->flags & EXPF_INFOLINE) != 0, 0);
      return 0;
    case WM_DESTROY:
      QkExplorerEx_DestroyPaneWindow(state, EXPPANE_INFOLINE);
      return 0;
  }
  return 0;
}

// Nothing yet; the full form reports the region list's sort and column widths.
QK_API void QkExpRegion_GetSettings(_expwndstate*, _expsettings*) {}
