// The dialog manager, the standard controls (buttons, statics, edits, list boxes, combo boxes)
// and the message box.
#pragma once
#include "platform/ui/user/winuser.h"

// Where a modal loop runs (WM_ENTERIDLE's wParam).
#define MSGF_DIALOGBOX 0
#define MSGF_MESSAGEBOX 1
#define MSGF_MENU 2
