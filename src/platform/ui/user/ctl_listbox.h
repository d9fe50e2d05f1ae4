// Between a combo box and its list: the list tells the combo box of its notifications and of a
// click on an item (kListNotify, with the code in wParam and the list in lParam).
#pragma once
#include "platform/ui/user/windlg.h"

namespace qkui {

constexpr UINT kListNotify = WM_USER + 0x7F0;
constexpr WPARAM kListClicked = 0x7F00;  // beside the LBN_ codes
constexpr WPARAM kListCancel = 0x7F01;   // a click outside, or the capture lost

// The list of a combo box sends its notifications to the combo box.
void AttachListToCombo(HWND list, HWND combo);

LRESULT CALLBACK ListBoxProc(HWND, UINT, WPARAM, LPARAM);

// The edit of a combo box hands the combo box the keys of its list (true when it took one), and
// asks it whether a key is wanted while the list is down.
bool ComboEditKey(HWND edit, UINT msg, WPARAM wp);
UINT ComboEditDlgCode(HWND edit, const MSG* m);

}  // namespace qkui
