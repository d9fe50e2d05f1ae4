// Drag and drop and the splitters of the explorer.
#include "ui/explorer/qkexpwnd.h"

// Default handling only; the full form moves the splitters and runs drags and their feedback.
QK_API LRESULT QkExpDrag_MouseProc(_expwndstate* state, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(state->hwnd, message, wParam, lParam);
}

// Ends the drag state; the full form also removes the highlights, the image and the capture.
QK_API void QkExpDrag_Cancel(_expwndstate* state) {
  state->mouseMode = EXPMOUSE_NONE;
  if (state->dragItems) QkList_DeleteList(state->dragItems, 0, state->dragItems->itemCount, TRUE);
}

// Nothing yet; the full form refreshes the drop feedback at the point.
QK_API void QkExpDrag_RefreshAtPoint(_expwndstate*, POINT) {}
// Refuses; the full form gives the host the drop effect over the tree or the list.
QK_API LRESULT QkExpDrag_HostDragOver(_expwndstate*, tQKLIST*, POINT) { return 0; }
// Nothing yet; the full form removes the highlights.
QK_API LRESULT QkExpDrag_HostDragLeave(_expwndstate*) { return 0; }
// Refuses; the full form copies or moves the host's files into the target folder.
QK_API LRESULT QkExpDrag_HostDrop(_expwndstate*, tQKLIST*, POINT, BOOL) { return 0; }
// Nothing yet; the full form collects the selected rows and starts the internal drag.
QK_API LRESULT QkExpDrag_BeginInternal(_expwndstate*, NMHDR*, BOOL) { return 0; }
