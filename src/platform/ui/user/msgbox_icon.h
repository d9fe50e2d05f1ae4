// The icon of a message box for its MB_ICON value (null for none), and its release.
#pragma once
#include "platform/ui/user/windlg.h"

namespace qkui {

HICON MessageBoxIcon(UINT iconType);
void ReleaseMessageBoxIcon(HICON icon);

}  // namespace qkui
