// Inside the common controls: the window procedures of their classes and what they share.
#pragma once
#include "platform/modules/winmodule.h"
#include "platform/text/wintext.h"
#include "platform/ui/comctl/commctrl.h"
#include "platform/ui/user/windlg.h"

namespace qkui {

LRESULT CALLBACK ToolbarProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK TooltipProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK TabProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK TrackbarProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK HeaderProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ListViewProc(HWND, UINT, WPARAM, LPARAM);
// The tree view and the ComboBoxEx.
LRESULT CALLBACK TreeViewProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ComboBoxExProc(HWND, UINT, WPARAM, LPARAM);

// Registers the classes once (InitCommonControlsEx).
void RegisterCommonControlClasses();

// Sends WM_NOTIFY with the header filled in (hwndFrom = from, idFrom = its control id unless
// given) to a window; the answer.
LRESULT SendNotify(HWND to, HWND from, UINT code, NMHDR* hdr, UINT_PTR idFrom);

// The state record of a control, kept in its window's extra bytes.
template <class T>
T* StateOf(HWND h) {
  return reinterpret_cast<T*>(GetWindowLongPtrW(h, 0));
}

}  // namespace qkui
