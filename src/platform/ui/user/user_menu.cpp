// Menus: building, loading from templates, items by command or position, the window menu, menu
// bars; accelerator tables and TranslateAcceleratorW.
#include <cstring>
#include <map>

#include "platform/core/winsys.h"
#include "platform/modules/winmodule.h"
#include "platform/ui/user/user_menu.h"

namespace qkui {

// Keeps menus and accelerator tables as objects behind handles and turns key presses into
// commands. Menus come from the creation calls, from binary templates that are parsed into a tree
// before a menu object is made, or from the stock window menu built on first request. FindItem,
// which many item calls use, yields a pointer straight into a menu's item vector, so the GDI lock
// has to stay held from the lookup to the last use of that pointer. TranslateAcceleratorW drops
// the lock before it sends messages and then looks its item up again.
MenuPtr GetMenuObj(HMENU h) {
  MenuPtr m = Lookup<MenuObj>(h, Kind::Menu);
  if (!m) SetLastError(ERROR_INVALID_MENU_HANDLE);
  return m;
}

namespace {

// Depth-first search: an item's submenu is searched before the item itself is compared, so with id
// 5 both inside the submenu of item 0 and on item 1, the one in the submenu wins. On a hit, owner
// and pos name the menu that really holds the item, which may be a nested one.
MenuItem* FindByCommand(const MenuPtr& m, UINT id, MenuPtr* owner, int* pos, int depth) {
  if (depth > 64) return nullptr;  // a menu that holds itself
  for (size_t i = 0; i < m->items.size(); ++i) {
    MenuItem& it = m->items[i];
    if (it.sub) {
      // A submenu handle can outlive its menu, so a stale one is passed over and the search goes
      // on with the next item.
      MenuPtr sub = Lookup<MenuObj>(it.sub, Kind::Menu);
      if (sub)
        if (MenuItem* found = FindByCommand(sub, id, owner, pos, depth + 1)) return found;
    }
    // An item that opens a submenu and has id 0 was given no command, so a search for command 0
    // must not stop at it.
    if (it.id == id && (!it.sub || it.id != 0)) {
      if (owner) *owner = m;
      if (pos) *pos = int(i);
      return &it;
    }
  }
  return nullptr;
}

}  // namespace

// The pointer refers to an element of the menu's vector: inserting or erasing items invalidates
// it. The two out-parameters are written on success and otherwise keep what the caller put there.
MenuItem* FindItem(HMENU h, UINT item, bool byPosition, MenuPtr* owner, int* pos) {
  MenuPtr m = GetMenuObj(h);
  if (!m) return nullptr;
  MenuItem* it = nullptr;
  if (byPosition) {
    // Position is unsigned, so this one comparison also rejects a negative value that was cast to
    // UINT.
    if (item < m->items.size()) {
      it = &m->items[item];
      if (owner) *owner = m;
      if (pos) *pos = int(item);
    }
  } else {
    it = FindByCommand(m, item, owner, pos, 0);
  }
  if (!it) SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
  return it;
}

// A single & is dropped and the character after it becomes the mnemonic; && yields one plain &.
// "Save && E&xit" gives "Save & Exit" with mnemonic X. When several letters are marked, the first
// one counts.
std::u16string ItemLabel(const MenuItem& it, WCHAR* mnemonic) {
  std::u16string out;
  if (mnemonic) *mnemonic = 0;
  for (size_t i = 0; i < it.text.size(); ++i) {
    WCHAR c = it.text[i];
    // An & at the very end has nothing to mark, so it fails this test and is kept as text.
    if (c == u'&' && i + 1 < it.text.size()) {
      c = it.text[++i];
      // Subtracting 32 raises a to z only; other characters are stored as they are. OnKey in the
      // tracking code raises typed letters the same way, and the two must stay in step for
      // mnemonics to match.
      if (c != u'&' && mnemonic && !*mnemonic) *mnemonic = (c >= u'a' && c <= u'z') ? WCHAR(c - 32) : c;
    }
    out += c;
  }
  return out;
}

namespace {

// Expects the caller to hold the lock. The handle table keeps the object alive after the local
// pointer goes.
HMENU NewMenu(bool popup) {
  auto m = std::make_shared<MenuObj>();
  m->popup = popup;
  HMENU h = static_cast<HMENU>(AddHandle(m));
  if (!h) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

// Frees a menu and the submenus it holds (each once, even when a menu holds itself).
void FreeMenu(HMENU h, int depth) {
  MenuPtr m = Lookup<MenuObj>(h, Kind::Menu);
  if (!m || depth > 64) return;
  // The handle goes before the submenus are visited. A menu reached again through a cycle then
  // fails the lookup above and the recursion stops; the local pointer m keeps the items alive for
  // the loop.
  RemoveHandle(h);
  for (const MenuItem& it : m->items)
    if (it.sub) FreeMenu(it.sub, depth + 1);
}

// Two structure sizes are accepted: the full one and the shorter one that ends just before
// hbmpItem. Code that touches hbmpItem must therefore check cbSize again, as ApplyInfo and
// GetMenuItemInfoW do.
bool ValidInfo(LPCMENUITEMINFOW mii) {
  if (!mii || (mii->cbSize != sizeof(MENUITEMINFOW) && mii->cbSize != offsetof(MENUITEMINFOW, hbmpItem))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// Applies the fields of a MENUITEMINFOW that fMask names.
bool ApplyInfo(MenuItem& it, LPCMENUITEMINFOW mii) {
  const UINT mask = mii->fMask;
  // The submenu check comes first because it is the only step that can fail: when it does, no
  // field of the item has been changed yet. A null handle is valid and detaches the submenu.
  if (mask & MIIM_SUBMENU) {
    if (mii->hSubMenu && !Lookup<MenuObj>(mii->hSubMenu, Kind::Menu)) {
      SetLastError(ERROR_INVALID_MENU_HANDLE);
      return false;
    }
    it.sub = mii->hSubMenu;
  }
  // MIIM_TYPE is the combined form, where the meaning of dwTypeData depends on fType: a bitmap
  // handle, the owner's value or a string. Treating a handle or an owner's value as text would
  // read through a pointer that is none.
  if (mask & MIIM_TYPE) {
    it.type = mii->fType;
    if (it.type & MFT_BITMAP) {
      it.bitmap = reinterpret_cast<HBITMAP>(mii->dwTypeData);
    } else if (it.type & MFT_SEPARATOR) {
      it.text.clear(), it.hasText = false;
    } else if (it.type & MFT_OWNERDRAW) {
      it.ownerValue = reinterpret_cast<ULONG_PTR>(mii->dwTypeData);
    } else {
      it.hasText = mii->dwTypeData != nullptr;
      it.text = it.hasText ? std::u16string(mii->dwTypeData) : std::u16string();
    }
  }
  // The separate masks are applied after MIIM_TYPE, so when both are given, MIIM_FTYPE and
  // MIIM_STRING have the last word.
  if (mask & MIIM_FTYPE) it.type = mii->fType;
  if (mask & MIIM_STRING) {
    it.hasText = mii->dwTypeData != nullptr;
    // The string is read up to its terminating zero; cch is not consulted when setting.
    it.text = it.hasText ? std::u16string(mii->dwTypeData) : std::u16string();
  }
  if (mask & MIIM_STATE) it.state = mii->fState;
  if (mask & MIIM_ID) it.id = mii->wID;
  if (mask & MIIM_CHECKMARKS) it.checked = mii->hbmpChecked, it.unchecked = mii->hbmpUnchecked;
  if (mask & MIIM_DATA) it.data = mii->dwItemData;
  // In the shorter structure hbmpItem lies beyond the caller's memory, so the mask bit alone is
  // not enough to read it.
  if ((mask & MIIM_BITMAP) && mii->cbSize == sizeof(MENUITEMINFOW)) it.bitmap = mii->hbmpItem;
  return true;
}

// The item of the older calls: flags MF_*, an id or a submenu, and text, bitmap or item data.
bool ItemOfFlags(UINT flags, UINT_PTR idOrMenu, LPCWSTR content, MenuItem* it) {
  // The item is built in a local and moved out at the end, so the caller's item stays as it was
  // when the submenu handle is bad.
  MenuItem m;
  m.state = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_HILITE | MF_DEFAULT);
  m.type = flags & (MF_MENUBARBREAK | MF_MENUBREAK | MF_RIGHTJUSTIFY);
  if (flags & MF_POPUP) {
    // With MF_POPUP the argument is a menu handle rather than a number, and the item's id stays 0.
    // FindByCommand relies on that to skip such items in a search for command 0.
    m.sub = reinterpret_cast<HMENU>(idOrMenu);
    if (!Lookup<MenuObj>(m.sub, Kind::Menu)) {
      SetLastError(ERROR_INVALID_MENU_HANDLE);
      return false;
    }
  } else {
    m.id = UINT(idOrMenu);
  }
  // The kinds are tested in a fixed order, separator, then bitmap, then owner-drawn, then text,
  // and content is read according to the first that matches.
  if (flags & MF_SEPARATOR) {
    m.type |= MFT_SEPARATOR;
  } else if (flags & MF_BITMAP) {
    m.type |= MFT_BITMAP;
    m.bitmap = reinterpret_cast<HBITMAP>(const_cast<LPWSTR>(content));
  } else if (flags & MF_OWNERDRAW) {
    m.type |= MFT_OWNERDRAW;
    // Here the owner's value goes into data, which WM_MEASUREITEM and WM_DRAWITEM hand back as
    // itemData; ApplyInfo puts the dwTypeData of its MIIM_TYPE form into ownerValue instead.
    m.data = reinterpret_cast<ULONG_PTR>(content);
  } else {
    m.hasText = content != nullptr;
    if (content) m.text = content;
  }
  *it = std::move(m);
  return true;
}

// ---- menu templates ----------------------------------------------------------------------------
// A template is read into this tree first and turned into menus only when all of it is sound.
struct TItem {
  UINT type = 0, state = 0, id = 0;
  // Set from the template's own flag. It decides whether Build makes a submenu, even if children
  // is empty.
  bool popup = false;
  std::u16string text;
  std::vector<TItem> children;
};

// A forward cursor over bytes it does not own. Each read checks the remaining length first, so
// pos_ never passes n_ and the subtraction n_ - pos_ cannot wrap. A false result from any step
// ends the whole read.
class TemplateReader {
 public:
  TemplateReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Read(std::vector<TItem>* items) {
    uint16_t version, offset;
    if (!U16(&version) || !U16(&offset)) return false;
    // In the classic form, offset counts extra header bytes after the two leading words: with
    // offset 0 the items start at byte 4.
    if (version == 0) return Skip(offset) && Level(items, false, 0);
    if (version != 1) return false;
    // The items start `offset` bytes after the offset field (a help id comes first).
    return offset >= 4 && Skip(offset) && Level(items, true, 0);
  }

 private:
  // Written as a subtraction because pos_ + k could overflow for a large k.
  bool Skip(size_t k) {
    if (n_ - pos_ < k) return false;
    pos_ += k;
    return true;
  }
  // Puts the value together from single bytes, low byte first, so neither the alignment of the
  // data nor the byte order of the machine matters.
  bool U16(uint16_t* v) {
    if (n_ - pos_ < 2) return false;
    *v = uint16_t(p_[pos_] | p_[pos_ + 1] << 8);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t* v) {
    uint16_t lo, hi;
    if (!U16(&lo) || !U16(&hi)) return false;
    *v = uint32_t(lo) | uint32_t(hi) << 16;
    return true;
  }
  // Padding is counted from the start of the template, not from the memory address. At position 10
  // it skips (4 - 2) % 4 = 2 bytes; at 12 the outer modulo turns 4 into 0.
  bool Align4() { return Skip((4 - pos_ % 4) % 4); }
  // Appends code units up to a zero, which is consumed but not stored. Data that ends without a
  // zero makes the read fail.
  bool Text(std::u16string* s) {
    for (;;) {
      uint16_t c;
      if (!U16(&c)) return false;
      if (!c) return true;
      *s += char16_t(c);
    }
  }
  // One level of items, up to the item marked last.
  bool Level(std::vector<TItem>* items, bool ex, int depth) {
    // Nesting comes from the data, so a limit keeps a deeply nested template from exhausting the
    // stack.
    if (depth > 32) return false;
    for (;;) {
      TItem t;
      bool last;
      if (ex) {
        uint32_t type, state, id, help;
        uint16_t flags;
        // Extended items start on a 4-byte boundary and have a fixed order: type, state, id,
        // flags, text. The checks run left to right and stop at the first failure, so the values
        // are used only when all were read.
        if (!Align4() || !U32(&type) || !U32(&state) || !U32(&id) || !U16(&flags) || !Text(&t.text)) return false;
        t.type = type, t.state = state, t.id = id;
        t.popup = flags & 0x01;
        last = flags & MF_END;
        // An extended popup has a help id between its text and its children. It must be read to
        // reach the children, although its value is not kept.
        if (t.popup && (!Align4() || !U32(&help) || !Level(&t.children, true, depth + 1))) return false;
      } else {
        uint16_t option, id = 0;
        // In the classic form a popup has no id word at all. Reading one would take the first
        // character of its text for the id and shift everything after it.
        if (!U16(&option) || (!(option & MF_POPUP) && !U16(&id)) || !Text(&t.text)) return false;
        t.popup = option & MF_POPUP;
        t.id = id;
        last = option & MF_END;
        // MF_END has the same bit as MF_HILITE, so the option word is masked and the end mark does
        // not turn into a highlighted state.
        t.state = option & (MF_GRAYED | MF_DISABLED | MF_CHECKED);
        t.type = option & (MF_MENUBARBREAK | MF_MENUBREAK | MF_RIGHTJUSTIFY | MF_OWNERDRAW | MF_BITMAP);
        // The classic form has no separator flag in this reader's mask; a separator is written as
        // an item with zero option, zero id and empty text.
        if (!t.popup && option == 0 && id == 0 && t.text.empty()) t.type |= MFT_SEPARATOR;
        if (t.popup && !Level(&t.children, false, depth + 1)) return false;
      }
      items->push_back(std::move(t));
      // The end mark belongs to one level. After a nested level returns, the loop of its parent
      // goes on until the parent's own last item.
      if (last) return true;
    }
  }

  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Recurses once per popup and needs the lock held. Each level is stored in its parent as soon as
// it is complete, so the tree can be freed from its root at any point.
HMENU Build(const std::vector<TItem>& items, bool popup) {
  HMENU h = NewMenu(popup);
  if (!h) return nullptr;
  MenuPtr m = Lookup<MenuObj>(h, Kind::Menu);
  for (const TItem& t : items) {
    MenuItem it;
    it.type = t.type;
    it.state = t.state;
    it.id = t.id;
    it.text = t.text;
    it.hasText = !(t.type & (MFT_SEPARATOR | MFT_BITMAP));
    if (t.popup) {
      it.sub = Build(t.children, true);
      if (!it.sub) {
        // Submenus built for earlier items already hang on h, so freeing h from the top releases
        // the whole partial level.
        FreeMenu(h, 0);
        return nullptr;
      }
    }
    m->items.push_back(std::move(it));
  }
  return h;
}

HMENU MenuLoadTemplate(const uint8_t* p, size_t n) {
  std::vector<TItem> items;
  // Parsing runs without the lock and creates no handles, so unsound data leaves nothing to undo.
  // The lock is taken just for the building step.
  if (!TemplateReader(p, n).Read(&items)) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  GdiGuard g(GdiLock());
  return Build(items, false);
}

// ---- the window menu -----------------------------------------------------------------------------
std::map<HWND, HMENU>& SystemMenus() {
  // Allocated once and not deleted, so the map is still there for calls made while the process
  // shuts down. It must be used with the lock held.
  static auto* m = new std::map<HWND, HMENU>();
  return *m;
}

HMENU MakeSystemMenu() {
  HMENU h = NewMenu(true);
  // NewMenu may have failed; a null handle then finds no object and the next line returns null,
  // with the error NewMenu set.
  MenuPtr m = Lookup<MenuObj>(h, Kind::Menu);
  if (!m) return nullptr;
  struct {
    // The entry with id 0 and no text stands for the separator before Close. In the Close entry
    // the tab parts the label from the shortcut text, which the drawing code puts at the right
    // edge.
    UINT id;
    const char16_t* text;
  } const kItems[] = {{SC_RESTORE, u"&Restore"}, {SC_MOVE, u"&Move"},      {SC_SIZE, u"&Size"},
                      {SC_MINIMIZE, u"Mi&nimize"}, {SC_MAXIMIZE, u"Ma&ximize"}, {0, nullptr},
                      {SC_CLOSE, u"&Close\tAlt+F4"}};
  for (const auto& k : kItems) {
    MenuItem it;
    it.id = k.id;
    if (k.text) {
      it.text = k.text, it.hasText = true;
    } else {
      it.type = MFT_SEPARATOR;
    }
    if (k.id == SC_CLOSE) it.state = MFS_DEFAULT;
    m->items.push_back(std::move(it));
  }
  m->stock = true;  // freed with its window, not by the caller
  return h;
}

// ---- accelerators ------------------------------------------------------------------------------------
struct AccelObj : Object {
  AccelObj() : Object(Kind::Accel) {}
  std::vector<ACCEL> entries;
};

// Takes the lock itself, unlike NewMenu. The vector is moved into the object, and the handle table
// owns it from then on.
HACCEL NewAccel(std::vector<ACCEL> entries) {
  auto a = std::make_shared<AccelObj>();
  a->entries = std::move(entries);
  GdiGuard g(GdiLock());
  HACCEL h = static_cast<HACCEL>(AddHandle(a));
  if (!h) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

}  // namespace
}  // namespace qkui

using namespace qkui;

QKPLAT_API HMENU CreateMenu(void) {
  GdiGuard g(GdiLock());
  return NewMenu(false);
}

QKPLAT_API HMENU CreatePopupMenu(void) {
  GdiGuard g(GdiLock());
  return NewMenu(true);
}

QKPLAT_API BOOL DestroyMenu(HMENU hMenu) {
  GdiGuard g(GdiLock());
  MenuPtr m = GetMenuObj(hMenu);
  if (!m) return FALSE;
  // If the menu is some window's system menu, its map entry goes too. The next GetSystemMenu for
  // that window then builds a new one.
  for (auto it = SystemMenus().begin(); it != SystemMenus().end(); ++it)
    if (it->second == hMenu) {
      SystemMenus().erase(it);
      break;
    }
  FreeMenu(hMenu, 0);
  return TRUE;
}

QKPLAT_API BOOL IsMenu(HMENU hMenu) {
  GdiGuard g(GdiLock());
  return Lookup<MenuObj>(hMenu, Kind::Menu) ? TRUE : FALSE;
}

QKPLAT_API HMENU LoadMenuW(HINSTANCE hInstance, LPCWSTR lpMenuName) {
  // A null name skips the search and ends in the same error as a name that is not found.
  HRSRC r = lpMenuName ? FindResourceW(hInstance, lpMenuName, RT_MENU) : nullptr;
  if (!r) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  const auto* p = static_cast<const uint8_t*>(LockResource(LoadResource(hInstance, r)));
  if (!p) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  return MenuLoadTemplate(p, SizeofResource(hInstance, r));
}

QKPLAT_API HMENU LoadMenuIndirectW(const MENUTEMPLATEW* lpMenuTemplate) {
  if (!lpMenuTemplate) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return MenuLoadTemplate(static_cast<const uint8_t*>(lpMenuTemplate), SIZE_MAX);
}

QKPLAT_API int GetMenuItemCount(HMENU hMenu) {
  GdiGuard g(GdiLock());
  MenuPtr m = GetMenuObj(hMenu);
  return m ? int(m->items.size()) : -1;
}

QKPLAT_API UINT GetMenuItemID(HMENU hMenu, int nPos) {
  GdiGuard g(GdiLock());
  MenuItem* it = nPos >= 0 ? FindItem(hMenu, UINT(nPos), true) : nullptr;
  // -1 covers a bad handle, a position outside the menu and an item that opens a submenu, so
  // callers cannot tell these apart by the result alone.
  return it && !it->sub ? it->id : UINT(-1);
}

QKPLAT_API HMENU GetSubMenu(HMENU hMenu, int nPos) {
  GdiGuard g(GdiLock());
  MenuItem* it = nPos >= 0 ? FindItem(hMenu, UINT(nPos), true) : nullptr;
  return it ? it->sub : nullptr;
}

QKPLAT_API UINT GetMenuState(HMENU hMenu, UINT uId, UINT uFlags) {
  GdiGuard g(GdiLock());
  MenuItem* it = FindItem(hMenu, uId, uFlags & MF_BYPOSITION);
  if (!it) return UINT(-1);
  const UINT bits = (it->state & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_HILITE | MF_DEFAULT)) |
                    (it->type & (MF_SEPARATOR | MF_BITMAP | MF_OWNERDRAW | MF_MENUBREAK | MF_MENUBARBREAK |
                                 MFT_RADIOCHECK | MF_RIGHTJUSTIFY));
  // The result has two layouts. For a submenu the low byte holds the flags and the next byte the
  // item count, capped at 255: a grayed item with 3 subitems gives (3 << 8) | 0x11 = 0x0311. Flags
  // above the low byte are cut off there, as they would mix with the count.
  if (!it->sub) return bits;
  MenuPtr sub = Lookup<MenuObj>(it->sub, Kind::Menu);
  const UINT count = sub ? UINT(sub->items.size()) : 0;
  return (std::min(count, 255u) << 8) | ((bits | MF_POPUP) & 0xFF);
}

QKPLAT_API int GetMenuStringW(HMENU hMenu, UINT uIDItem, LPWSTR lpString, int cchMax, UINT flags) {
  GdiGuard g(GdiLock());
  MenuItem* it = FindItem(hMenu, uIDItem, flags & MF_BYPOSITION);
  if (!it) return 0;
  const std::u16string& t = it->text;
  // Without a usable buffer the result is the full length, without the terminating zero, so a
  // caller can size its buffer first.
  if (!lpString || cchMax <= 0) return int(t.size());
  // One place is kept for the zero: "Close" with cchMax 4 copies "Clo" and returns 3. The text is
  // the raw one, with its & marks and tab.
  const size_t n = std::min(t.size(), size_t(cchMax - 1));
  std::memcpy(lpString, t.data(), n * sizeof(WCHAR));
  lpString[n] = 0;
  return int(n);
}

QKPLAT_API BOOL GetMenuItemInfoW(HMENU hmenu, UINT item, BOOL fByPosition, LPMENUITEMINFOW lpmii) {
  if (!ValidInfo(lpmii)) return FALSE;
  GdiGuard g(GdiLock());
  MenuItem* it = FindItem(hmenu, item, fByPosition);
  if (!it) return FALSE;
  const UINT mask = lpmii->fMask;
  if (mask & (MIIM_TYPE | MIIM_FTYPE)) lpmii->fType = it->type;
  if (mask & MIIM_STATE) lpmii->fState = it->state;
  if (mask & MIIM_ID) lpmii->wID = it->id;
  if (mask & MIIM_SUBMENU) lpmii->hSubMenu = it->sub;
  if (mask & MIIM_CHECKMARKS) lpmii->hbmpChecked = it->checked, lpmii->hbmpUnchecked = it->unchecked;
  if (mask & MIIM_DATA) lpmii->dwItemData = it->data;
  if ((mask & MIIM_BITMAP) && lpmii->cbSize == sizeof(MENUITEMINFOW)) lpmii->hbmpItem = it->bitmap;
  // MIIM_TYPE delivers text just for items that are neither bitmap, separator nor owner-drawn; the
  // branches below give a bitmap handle or owner value in the same field.
  const bool typeText = (mask & MIIM_TYPE) && !(it->type & (MFT_BITMAP | MFT_SEPARATOR | MFT_OWNERDRAW));
  if ((mask & MIIM_TYPE) && (it->type & MFT_BITMAP)) {
    lpmii->dwTypeData = reinterpret_cast<LPWSTR>(it->bitmap);
    lpmii->cch = 0;
  } else if ((mask & MIIM_TYPE) && (it->type & MFT_OWNERDRAW) && !(mask & MIIM_STRING)) {
    lpmii->dwTypeData = reinterpret_cast<LPWSTR>(it->ownerValue);
    lpmii->cch = 0;
  } else if (typeText || (mask & MIIM_STRING)) {
    const std::u16string& t = it->text;
    // cch goes in as the buffer's capacity and comes out as a length: the full length when there
    // is no buffer, otherwise the number of characters copied.
    if (!lpmii->dwTypeData || lpmii->cch == 0) {
      lpmii->cch = UINT(t.size());
    } else {
      const size_t n = std::min(t.size(), size_t(lpmii->cch - 1));
      std::memcpy(lpmii->dwTypeData, t.data(), n * sizeof(WCHAR));
      lpmii->dwTypeData[n] = 0;
      lpmii->cch = UINT(n);
    }
  }
  return TRUE;
}

QKPLAT_API BOOL SetMenuItemInfoW(HMENU hmenu, UINT item, BOOL fByPositon, LPCMENUITEMINFOW lpmii) {
  if (!ValidInfo(lpmii)) return FALSE;
  GdiGuard g(GdiLock());
  MenuItem* it = FindItem(hmenu, item, fByPositon);
  if (!it) return FALSE;
  // The changes are made on a copy and moved back on success, so a rejected submenu handle leaves
  // the real item untouched.
  MenuItem copy = *it;
  if (!ApplyInfo(copy, lpmii)) return FALSE;
  *it = std::move(copy);
  return TRUE;
}

QKPLAT_API BOOL InsertMenuItemW(HMENU hmenu, UINT item, BOOL fByPosition, LPCMENUITEMINFOW lpmi) {
  if (!ValidInfo(lpmi)) return FALSE;
  GdiGuard g(GdiLock());
  MenuPtr m = GetMenuObj(hmenu);
  if (!m) return FALSE;
  MenuPtr owner = m;
  // The end is the default place. By position, an index at or past the count therefore appends; by
  // command, FindItem replaces both owner and pos, and the new item goes in front of the one
  // found, in whichever submenu holds it.
  int pos = int(m->items.size());
  if (!fByPosition) {
    if (!FindItem(hmenu, item, false, &owner, &pos)) return FALSE;
  } else if (item < m->items.size()) {
    pos = int(item);
  }
  MenuItem it;
  if (!ApplyInfo(it, lpmi)) return FALSE;
  // Inserting may move the vector's storage, so pointers obtained from FindItem before this line
  // are dead after it.
  owner->items.insert(owner->items.begin() + pos, std::move(it));
  return TRUE;
}

QKPLAT_API BOOL InsertMenuW(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem) {
  GdiGuard g(GdiLock());
  MenuPtr m = GetMenuObj(hMenu);
  if (!m) return FALSE;
  MenuPtr owner = m;
  int pos = int(m->items.size());
  if (!(uFlags & MF_BYPOSITION)) {
    if (!FindItem(hMenu, uPosition, false, &owner, &pos)) return FALSE;
  } else if (uPosition < m->items.size()) {
    pos = int(uPosition);
  }
  MenuItem it;
  if (!ItemOfFlags(uFlags, uIDNewItem, lpNewItem, &it)) return FALSE;
  owner->items.insert(owner->items.begin() + pos, std::move(it));
  return TRUE;
}

QKPLAT_API BOOL AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem) {
  // Position 0xFFFFFFFF with MF_BYPOSITION lies past the item count, which InsertMenuW takes as
  // the end of the menu.
  return InsertMenuW(hMenu, UINT(-1), (uFlags & ~MF_BYPOSITION) | MF_BYPOSITION, uIDNewItem, lpNewItem);
}

QKPLAT_API BOOL ModifyMenuW(HMENU hMnu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem) {
  GdiGuard g(GdiLock());
  MenuItem* it = FindItem(hMnu, uPosition, uFlags & MF_BYPOSITION);
  if (!it) return FALSE;
  MenuItem m;
  if (!ItemOfFlags(uFlags, uIDNewItem, lpNewItem, &m)) return FALSE;
  // The item keeps what the older calls do not describe.
  m.checked = it->checked, m.unchecked = it->unchecked;
  // For an owner-drawn item ItemOfFlags has just filled data from the new content; for the others
  // the old value carries over.
  if (!(uFlags & MF_OWNERDRAW)) m.data = it->data;
  // A submenu that is replaced is destroyed, as nothing else here would free it. Passing the same
  // handle again keeps it.
  if (it->sub && it->sub != m.sub) FreeMenu(it->sub, 0);
  *it = std::move(m);
  return TRUE;
}

QKPLAT_API BOOL DeleteMenu(HMENU hMenu, UINT uPosition, UINT uFlags) {
  GdiGuard g(GdiLock());
  MenuPtr owner;
  int pos = 0;
  MenuItem* it = FindItem(hMenu, uPosition, uFlags & MF_BYPOSITION, &owner, &pos);
  if (!it) return FALSE;
  // Read before the erase, which destroys the item that it points to.
  HMENU sub = it->sub;
  owner->items.erase(owner->items.begin() + pos);
  if (sub) FreeMenu(sub, 0);
  return TRUE;
}

// Takes the item out but leaves its submenu alive, so the caller can use that handle elsewhere.
// DeleteMenu destroys it.
QKPLAT_API BOOL RemoveMenu(HMENU hMenu, UINT uPosition, UINT uFlags) {
  GdiGuard g(GdiLock());
  MenuPtr owner;
  int pos = 0;
  if (!FindItem(hMenu, uPosition, uFlags & MF_BYPOSITION, &owner, &pos)) return FALSE;
  owner->items.erase(owner->items.begin() + pos);
  return TRUE;
}

QKPLAT_API BOOL EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable) {
  GdiGuard g(GdiLock());
  MenuItem* it = FindItem(hMenu, uIDEnableItem, uEnable & MF_BYPOSITION);
  if (!it) return -1;
  const UINT before = it->state & (MF_GRAYED | MF_DISABLED);
  // MF_ENABLED is 0, so a call that carries neither bit clears both and enables the item. The
  // return value is the old pair of bits, or -1 when there is no such item.
  it->state = (it->state & ~(MF_GRAYED | MF_DISABLED)) | (uEnable & (MF_GRAYED | MF_DISABLED));
  return BOOL(before);
}

QKPLAT_API DWORD CheckMenuItem(HMENU hMenu, UINT uIDCheckItem, UINT uCheck) {
  GdiGuard g(GdiLock());
  MenuItem* it = FindItem(hMenu, uIDCheckItem, uCheck & MF_BYPOSITION);
  if (!it) return DWORD(-1);
  // The previous mark is returned as MF_CHECKED or 0, which differs from the -1 for a missing
  // item.
  const DWORD before = it->state & MF_CHECKED;
  it->state = (it->state & ~MF_CHECKED) | (uCheck & MF_CHECKED);
  return before;
}

QKPLAT_API BOOL CheckMenuRadioItem(HMENU hmenu, UINT first, UINT last, UINT check, UINT flags) {
  GdiGuard g(GdiLock());
  MenuPtr a, b;
  int pa = 0, pb = 0;
  const bool byPos = flags & MF_BYPOSITION;
  // Both ends have to lie in the same menu, since the loop walks positions of one item vector.
  // They may come in either order.
  if (!FindItem(hmenu, first, byPos, &a, &pa) || !FindItem(hmenu, last, byPos, &b, &pb) || a != b) return FALSE;
  bool found = false;
  for (int i = std::min(pa, pb); i <= std::max(pa, pb); ++i) {
    MenuItem& it = a->items[size_t(i)];
    // By position, check is an index into the whole menu and not into the range: with 2 to 4 and
    // check 3, item 3 gets the mark and items 2 and 4 lose theirs.
    const bool on = byPos ? UINT(i) == check : it.id == check;
    found |= on;
    it.state = on ? (it.state | MFS_CHECKED) : (it.state & ~MFS_CHECKED);
    if (on) it.type |= MFT_RADIOCHECK;
  }
  // When check lies outside the range the others have still been unmarked, and the result is
  // FALSE.
  return found ? TRUE : FALSE;
}

QKPLAT_API BOOL SetMenuDefaultItem(HMENU hMenu, UINT uItem, UINT fByPos) {
  GdiGuard g(GdiLock());
  MenuPtr m = GetMenuObj(hMenu);
  if (!m) return FALSE;
  MenuItem* target = nullptr;
  // UINT(-1) means no default item: target stays null and the loop below clears the old one.
  if (uItem != UINT(-1)) {
    for (size_t i = 0; i < m->items.size() && !target; ++i)
      if (fByPos ? i == uItem : m->items[i].id == uItem) target = &m->items[i];
    // The target is looked for before any state changes, so a failed call keeps the present
    // default. Submenus are not searched.
    if (!target) {
      SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
      return FALSE;
    }
  }
  for (MenuItem& it : m->items) it.state &= ~MFS_DEFAULT;
  if (target) target->state |= MFS_DEFAULT;
  return TRUE;
}

QKPLAT_API UINT GetMenuDefaultItem(HMENU hMenu, UINT fByPos, UINT) {
  GdiGuard g(GdiLock());
  MenuPtr m = GetMenuObj(hMenu);
  if (!m) return UINT(-1);
  for (size_t i = 0; i < m->items.size(); ++i)
    if (m->items[i].state & MFS_DEFAULT) return fByPos ? UINT(i) : m->items[i].id;
  return UINT(-1);
}

QKPLAT_API HMENU GetSystemMenu(HWND hWnd, BOOL bRevert) {
  GdiGuard g(GdiLock());
  if (!GetWnd(hWnd)) return nullptr;
  auto& menus = SystemMenus();
  // No callback tells the map that a window has gone, so each call first sweeps out entries whose
  // window no longer exists. Their menus are freed here too.
  for (auto it = menus.begin(); it != menus.end();) {  // menus of windows that went
    if (!WndOf(it->first)) {
      FreeMenu(it->second, 0);
      it = menus.erase(it);
    } else {
      ++it;
    }
  }
  auto found = menus.find(hWnd);
  // The menu may have been freed by another route, such as DestroyMenu on a menu that holds it. A
  // dead handle is dropped so that a new menu is built.
  if (found != menus.end() && !Lookup<MenuObj>(found->second, Kind::Menu)) {
    menus.erase(found);
    found = menus.end();
  }
  // Reverting throws the customised menu away and returns null; the stock one is made again at the
  // next request.
  if (bRevert) {
    if (found != menus.end()) {
      FreeMenu(found->second, 0);
      menus.erase(found);
    }
    return nullptr;
  }
  if (found != menus.end()) return found->second;
  HMENU h = MakeSystemMenu();
  if (h) menus[hWnd] = h;
  return h;
}

QKPLAT_API HMENU GetMenu(HWND hWnd) {
  GdiGuard g(GdiLock());
  WndPtr w = GetWnd(hWnd);
  if (!w || IsChildWnd(w.get())) return nullptr;
  // For a window that is not a child, the id field holds its menu handle. A child window uses the
  // same field for its control id, so it must be turned away first.
  return reinterpret_cast<HMENU>(w->id);
}

QKPLAT_API BOOL SetMenu(HWND hWnd, HMENU hMenu) {
  {
    GdiGuard g(GdiLock());
    WndPtr w = GetWnd(hWnd);
    if (!w) return FALSE;
    if (IsChildWnd(w.get()) || (hMenu && !GetMenuObj(hMenu))) {
      // GetMenuObj has already set its own error for a bad menu handle; only the child window case
      // needs one here.
      if (IsChildWnd(w.get())) SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    w->id = reinterpret_cast<LONG_PTR>(hMenu);
  }
  // The frame grows or shrinks by the bar; the client area follows.
  SetWindowPos(hWnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  return TRUE;
}

QKPLAT_API BOOL DrawMenuBar(HWND hWnd) {
  {
    GdiGuard g(GdiLock());
    WndPtr w = GetWnd(hWnd);
    if (!w) return FALSE;
    if (!HasMenuBar(w.get())) return TRUE;
  }
  return RedrawWindow(hWnd, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE);
}

// ---- accelerators -----------------------------------------------------------------------------------------
QKPLAT_API HACCEL CreateAcceleratorTableW(LPACCEL paccel, int cAccel) {
  if (!paccel || cAccel <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<ACCEL> e(paccel, paccel + cAccel);
  // Bit 0x80 marks the last entry in a resource table, as LoadAcceleratorsW shows. It says nothing
  // about the key, so it is removed here.
  for (ACCEL& a : e) a.fVirt &= 0x7F;
  return NewAccel(std::move(e));
}

QKPLAT_API BOOL DestroyAcceleratorTable(HACCEL hAccel) {
  GdiGuard g(GdiLock());
  if (!Lookup<AccelObj>(hAccel, Kind::Accel)) {
    SetLastError(ERROR_INVALID_ACCEL_HANDLE);
    return FALSE;
  }
  return RemoveHandle(hAccel) ? TRUE : FALSE;
}

QKPLAT_API HACCEL LoadAcceleratorsW(HINSTANCE hInstance, LPCWSTR lpTableName) {
  HRSRC r = lpTableName ? FindResourceW(hInstance, lpTableName, RT_ACCELERATOR) : nullptr;
  if (!r) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  const auto* p = static_cast<const uint8_t*>(LockResource(LoadResource(hInstance, r)));
  // A resource that cannot be locked counts as 0 bytes, so the length check in the loop fails
  // before p is used.
  const size_t n = p ? SizeofResource(hInstance, r) : 0;
  std::vector<ACCEL> e;
  for (size_t at = 0;; at += sizeof(ACCELTABLEENTRY)) {
    // The table has no count; it ends at the entry marked 0x80. With 8-byte entries and n = 16,
    // two entries fit, and if the second has no mark, at = 16 leaves 0 bytes and the load fails.
    if (at > n || n - at < sizeof(ACCELTABLEENTRY)) {  // ends before its last entry
      SetLastError(ERROR_INVALID_DATA);
      return nullptr;
    }
    ACCELTABLEENTRY t;
    // Copied byte by byte into a local, so the entry need not be aligned in the resource.
    std::memcpy(&t, p + at, sizeof t);
    e.push_back(ACCEL{BYTE(t.fFlags & 0x7F), t.wAnsi, t.wId});
    if (t.fFlags & 0x80) break;
  }
  return NewAccel(std::move(e));
}

QKPLAT_API int CopyAcceleratorTableW(HACCEL hAccelSrc, LPACCEL lpAccelDst, int cAccelEntries) {
  GdiGuard g(GdiLock());
  auto a = Lookup<AccelObj>(hAccelSrc, Kind::Accel);
  if (!a) {
    SetLastError(ERROR_INVALID_ACCEL_HANDLE);
    return 0;
  }
  if (!lpAccelDst) return int(a->entries.size());
  const int n = std::min(cAccelEntries, int(a->entries.size()));
  for (int i = 0; i < n; ++i) lpAccelDst[i] = a->entries[size_t(i)];
  // A negative capacity copies nothing, and the result is raised to 0.
  return std::max(n, 0);
}

QKPLAT_API int TranslateAcceleratorW(HWND hWnd, HACCEL hAccTable, LPMSG lpMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const UINT msg = lpMsg->message;
  // Virtual-key entries answer key-down messages and character entries answer character messages,
  // so other messages leave at once.
  const bool key = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN, chr = msg == WM_CHAR || msg == WM_SYSCHAR;
  if (!key && !chr) return FALSE;
  std::vector<ACCEL> entries;
  HMENU bar = nullptr;
  {
    GdiGuard g(GdiLock());
    auto a = Lookup<AccelObj>(hAccTable, Kind::Accel);
    if (!a) {
      SetLastError(ERROR_INVALID_ACCEL_HANDLE);
      return FALSE;
    }
    WndPtr w = GetWnd(hWnd);
    if (!w) return FALSE;
    // The table is copied so that matching and the messages below run without the lock. hit points
    // into this copy, which lives until the function returns, even if a handler destroys the
    // table.
    entries = a->entries;
    if (!IsChildWnd(w.get())) bar = reinterpret_cast<HMENU>(w->id);
  }
  const bool shift = GetKeyState(VK_SHIFT) < 0, ctrl = GetKeyState(VK_CONTROL) < 0, alt = GetKeyState(VK_MENU) < 0;
  const ACCEL* hit = nullptr;
  for (const ACCEL& e : entries) {
    // Alt has to agree for both kinds of entry. Shift and Ctrl are compared just for virtual keys,
    // since a character code already reflects them: Ctrl+S with FVIRTKEY | FCONTROL matches S
    // down, Ctrl held, Shift and Alt up.
    if (e.key != (lpMsg->wParam & 0xFFFF) || bool(e.fVirt & FALT) != alt) continue;
    if (e.fVirt & FVIRTKEY) {
      if (key && bool(e.fVirt & FSHIFT) == shift && bool(e.fVirt & FCONTROL) == ctrl) hit = &e;
    } else if (chr) {
      hit = &e;
    }
    if (hit) break;
  }
  if (!hit) return FALSE;
  const UINT cmd = hit->cmd;
  // A command of the window's menu bar: the menus are brought up to date first, and a disabled
  // item blocks its command.
  HMENU sysMenu = nullptr, popup = nullptr;
  int pos = 0;
  {
    GdiGuard g(GdiLock());
    auto sys = SystemMenus().find(hWnd);
    MenuPtr owner;
    // The window menu is tried first, and a hit there decides that the command goes out as
    // WM_SYSCOMMAND.
    if (sys != SystemMenus().end() && FindItem(sys->second, cmd, false, &owner, &pos)) sysMenu = sys->second;
    // bar stays set only if the command is in the menu bar and not in the window menu. popup is
    // the submenu that holds the item, or null when the item lies directly in the bar.
    if (!sysMenu && bar && Lookup<MenuObj>(bar, Kind::Menu) && FindItem(bar, cmd, false, &owner, &pos))
      popup = owner && owner->handle != bar ? static_cast<HMENU>(owner->handle) : nullptr;
    else
      bar = nullptr;
  }
  // The update messages are skipped while the window is minimised or the mouse is captured; the
  // command itself still goes out.
  if (bar && !IsIconic(hWnd) && !GetCapture()) {
    SendMessageW(hWnd, WM_INITMENU, WPARAM(bar), 0);
    if (popup) SendMessageW(hWnd, WM_INITMENUPOPUP, WPARAM(popup), MAKELPARAM(0, FALSE));
  }
  if (bar || sysMenu) {
    GdiGuard g(GdiLock());
    // Looked up afresh, because the handlers just called may have changed or rebuilt the menu,
    // leaving older pointers dead.
    MenuItem* it = FindItem(sysMenu ? sysMenu : bar, cmd, false);
    // TRUE although no command is sent: the key was a shortcut, so the caller must not pass it on
    // as ordinary input.
    if (it && (it->state & (MF_GRAYED | MF_DISABLED))) return TRUE;
  }
  // The high word 1 tells the receiver that the command came from an accelerator; Track posts 0
  // there for a menu choice. A command found in no menu is sent as WM_COMMAND too.
  SendMessageW(hWnd, sysMenu ? WM_SYSCOMMAND : WM_COMMAND, MAKEWPARAM(cmd, 1), 0);
  return TRUE;
}

// ---- test hooks ---------------------------------------------------------------------------------------------
QKPLAT_API HMENU QkUi_LoadMenuTemplate(const void* bytes, DWORD size) {
  // A null pointer with size 0 passes on to the reader, which fails on its first word with
  // ERROR_INVALID_DATA.
  if (!bytes && size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return MenuLoadTemplate(static_cast<const uint8_t*>(bytes), size);
}
