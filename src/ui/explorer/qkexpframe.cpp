// The explorer control's private messages (EXPM_*) and its settings record.
#include "ui/explorer/qkexpwnd.h"

QK_API BOOL QkExplorerEx_ApplySettings(_expwndstate* state, _expsettings* settings) {
  if (!settings || !settings->storage) return FALSE;
  state->storage = settings->storage;
  state->storage->AddRef();
  return TRUE;
}

QK_API LRESULT QkExplorerEx_FrameProc(_expwndstate* state, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(state->hwnd, message, wParam, lParam);
}
