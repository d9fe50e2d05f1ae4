// Fuzz target: menu templates from outside (RT_MENU resources, both forms) through LoadMenuW's
// reader, given exactly the input's size so that a read beyond it is a fault; a menu that loads
// is walked through every item and submenu, then destroyed.
#include <cstdint>
#include <vector>

#include "platform/qkwin.h"
#include "platform/ui/uitest.h"

namespace {

void Walk(HMENU m, int depth) {
  const int n = GetMenuItemCount(m);
  for (int i = 0; i < n; ++i) {
    WCHAR text[16];
    MENUITEMINFOW mii = {};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_STRING | MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU;
    mii.dwTypeData = text;
    mii.cch = 16;
    GetMenuItemInfoW(m, UINT(i), TRUE, &mii);
    GetMenuState(m, UINT(i), MF_BYPOSITION);
    if (mii.hSubMenu && depth < 40) Walk(mii.hSubMenu, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  HMENU m = QkUi_LoadMenuTemplate(bytes.empty() ? nullptr : bytes.data(), DWORD(bytes.size()));
  if (!m) return 0;
  Walk(m, 0);
  GetMenuState(m, 1, MF_BYCOMMAND);
  DestroyMenu(m);
  return 0;
}
