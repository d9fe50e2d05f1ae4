// The dialogs of an effect chain (see qkgraphdlg.h).
#include "shared/graph/qkgraphdlg.h"

#include "shared/graph/qkgraph.h"

namespace {

// Ends a modal dialog as soon as it is made; a modeless chain dialog stays until its owner
// destroys it.
INT_PTR CloseAtOnce(HWND dialog, UINT message, LPARAM lParam, bool chainDialog) {
  if (message != WM_INITDIALOG) return FALSE;
  auto* context = chainDialog ? reinterpret_cast<tQKGRAPHDLGCONTEXT*>(lParam) : nullptr;
  if (!context || !context->modeless) EndDialog(dialog, IDCANCEL);
  return TRUE;
}

}  // namespace

// Minimal bodies until the dialogs are built: each closes as soon as it is made.
QK_API INT_PTR CALLBACK QkGraph_ChainDlgProc(HWND dialog, UINT message, WPARAM, LPARAM lParam) {
  return CloseAtOnce(dialog, message, lParam, true);
}

QK_API INT_PTR CALLBACK QkGraph_ChainEditDlgProc(HWND dialog, UINT message, WPARAM, LPARAM lParam) {
  return CloseAtOnce(dialog, message, lParam, false);
}

QK_API INT_PTR CALLBACK QkGraph_SingleFilterDlgProc(HWND dialog, UINT message, WPARAM, LPARAM lParam) {
  return CloseAtOnce(dialog, message, lParam, false);
}

QK_API INT_PTR CALLBACK QkGraph_ChainPresetDlgProc(HWND dialog, UINT message, WPARAM, LPARAM lParam) {
  return CloseAtOnce(dialog, message, lParam, false);
}
