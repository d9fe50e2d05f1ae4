// Inside the window manager: menus behind HMENU handles, shared by the menu data, the pop-up
// tracking and the menu bar.
#pragma once
#include <string>
#include <vector>

#include "platform/ui/user/user_wnd.h"
#include "platform/ui/user/winmenu.h"

namespace qkui {

struct MenuItem {
  UINT type = MFT_STRING;  // MFT_ bits
  UINT state = 0;          // MFS_ bits
  UINT id = 0;
  HMENU sub = nullptr;
  HBITMAP checked = nullptr, unchecked = nullptr;  // MIIM_CHECKMARKS
  HBITMAP bitmap = nullptr;                        // MIIM_BITMAP, or the picture of an MFT_BITMAP item
  ULONG_PTR data = 0;                              // MIIM_DATA
  ULONG_PTR ownerValue = 0;  // dwTypeData of an owner-drawn item set with MIIM_TYPE (never read as text)
  std::u16string text;
  bool hasText = false;
  RECT rc = {0, 0, 0, 0};  // where the item lies in its open pop-up or the menu bar (client coordinates)
};

struct MenuObj : Object {
  MenuObj() : Object(Kind::Menu) {}
  bool popup = false;
  std::vector<MenuItem> items;
  HWND window = nullptr;  // the pop-up window showing it while it is open
  SIZE size = {0, 0};     // of the open pop-up's client area
};
using MenuPtr = std::shared_ptr<MenuObj>;

// With the lock held: the menu of a handle (ERROR_INVALID_MENU_HANDLE when stale).
MenuPtr GetMenuObj(HMENU h);
// An item by command (depth first through the submenus) or by position; null when there is none.
MenuItem* FindItem(HMENU h, UINT item, bool byPosition, MenuPtr* owner = nullptr, int* pos = nullptr);
// The item's text without its mnemonic marks, and its mnemonic letter (upper case, 0: none).
std::u16string ItemLabel(const MenuItem& it, WCHAR* mnemonic);

// The pop-up tracking of the calling thread (none: null): what the menu bar and EndMenu look at.
bool MenuTracking();

}  // namespace qkui
