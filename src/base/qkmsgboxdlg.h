// The kernel's own message box: the dialog run from its memory template and laid out when it
// starts (icon, text, hyperlink, check box, button row, collapsible details pane).
#pragma once
#include "base/qkapi.h"

namespace qk {

// The box's request, handed to the dialog as its init parameter; lives on the caller's stack.
struct MsgBoxRequest {
  UINT flags = 0;
  LPCWSTR text = nullptr;
  LPCWSTR details = nullptr;
  int detailsExpanded = 0;
  int detailsHeightChange = 0;
  int noCancel = 0;
  LPCWSTR checkText = nullptr;
  int* checkState = nullptr;  // in and out
  LPCWSTR caption = nullptr;
  LPCWSTR linkAddress = nullptr;
  LPCWSTR linkText = nullptr;
};

// Button ids of a button set (flags & 0xF) of the kernel's box; a set not in the table is the
// one-button OK set. Returns the count (at most 5).
int MsgBoxButtonsOfSet(UINT set, int ids[5]);

// Runs the dialog modally over the owner (may be null); the id of the button that ended it, or -1
// when it could not be created.
INT_PTR RunMsgBoxDialog(HINSTANCE instance, HWND owner, MsgBoxRequest& request);

}  // namespace qk
