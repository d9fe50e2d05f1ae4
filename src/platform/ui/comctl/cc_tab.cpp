#include "platform/ui/comctl/cc_internal.h"

namespace qkui {

LRESULT CALLBACK TabProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

}  // namespace qkui
