// The icons of message boxes: the system's icons (shared, never freed).
#include "platform/ui/user/msgbox_icon.h"

#include "platform/ui/user/winimage.h"

namespace qkui {

HICON MessageBoxIcon(UINT iconType) {
  switch (iconType & MB_ICONMASK) {
    case MB_ICONHAND: return LoadIconW(nullptr, IDI_HAND);
    case MB_ICONQUESTION: return LoadIconW(nullptr, IDI_QUESTION);
    case MB_ICONEXCLAMATION: return LoadIconW(nullptr, IDI_EXCLAMATION);
    case MB_ICONASTERISK: return LoadIconW(nullptr, IDI_ASTERISK);
    default: return nullptr;
  }
}

void ReleaseMessageBoxIcon(HICON) {}

}  // namespace qkui
