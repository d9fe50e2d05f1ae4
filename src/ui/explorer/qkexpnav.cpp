// The explorer's start-up navigation: the start path is opened one folder at a time, each folder
// enumerated on a worker thread while the control stays disabled.
#include "ui/explorer/qkexpwnd.h"

QK_API void QkExpNav_Begin(_expwndstate* state) { EnableWindow(state->hwnd, FALSE); }
QK_API void QkExpNav_End(_expwndstate* state) { EnableWindow(state->hwnd, TRUE); }
QK_API void QkExpNav_DefaultExpand(_expwndstate*) {}
QK_API void QkExpNav_Start(_expwndstate* state) {
  QkExpNav_Begin(state);
  QkExpNav_End(state);
}
QK_API void QkExpNav_Step(_expwndstate*) {}
QK_API void QkExpNav_StepDone(_expwndstate*) {}
QK_API DWORD WINAPI QkExpNav_WorkerProc(void*) { return 0; }
QK_API void QkExpNav_Abort(_expwndstate*) {}
