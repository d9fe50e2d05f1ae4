// Menus and accelerators: items by command and position, templates (and malformed ones), compiled
// resources, accelerator translation from real key input, and pop-up menus tracked in the modal loop
// with the owner's messages.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "modal_script.h"
#include "window_fixture.h"

namespace {

// Exercises menus and accelerators through the Win32-style calls, checking return values,
// last-error codes and the messages that a window logs. Hand-built byte templates feed the
// loaders, first whole and then damaged, while a resource script compiled at run time covers
// loading from a module. Accelerator cases send real key input and drain the thread's queue.
// Pop-up tests must queue their input script before tracking starts, because the tracking call
// returns only once the menu has closed. Afterwards they compare the returned command with the
// messages the owner recorded.
struct MenuBytes {
  std::vector<uint8_t> v;
  // Appends the low byte first, so 0x0102 is stored as 02 01. Returning the object lets a whole
  // template item be written as one chain.
  MenuBytes& u16(unsigned x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
    return *this;
  }
  // The low half goes first, which keeps the full DWORD little-endian: 70000 (0x00011170) becomes
  // 70 11 01 00.
  MenuBytes& u32(uint32_t x) { return u16(x).u16(x >> 16); }
  // Writes each UTF-16 unit and then a zero unit. An empty string therefore still takes two bytes,
  // which separators rely on.
  MenuBytes& str(const char16_t* s) {
    for (; *s; ++s) u16(*s);
    return u16(0);
  }
  // Padding is counted from the start of the buffer, header included. Nothing is added when the
  // size is already a multiple of four.
  MenuBytes& align4() {
    while (v.size() % 4) v.push_back(0);
    return *this;
  }
};

// Returns a visible marker when the lookup fails, so a missing item cannot be mistaken for one
// with empty text. Text longer than 63 units would not fit the buffer.
std::u16string Text(HMENU m, UINT item, BOOL byPos) {
  WCHAR buf[64] = {};
  MENUITEMINFOW mii = {};
  mii.cbSize = sizeof mii;
  mii.fMask = MIIM_STRING;
  mii.dwTypeData = buf;
  mii.cch = 64;
  return GetMenuItemInfoW(m, item, byPos, &mii) ? std::u16string(buf) : u"<none>";
}

// A classic template: File (Open 101, separator, Recent > (One 111 checked, Two 112 grayed)), Exit 102.
std::vector<uint8_t> ClassicTemplate() {
  // A popup entry has no id word: its option is followed directly by its text, and its children
  // come next. MF_END marks the last entry of a level, so Recent ends File, Two ends Recent, and
  // Exit falls back to the top level.
  MenuBytes b;
  b.u16(0).u16(0);
  b.u16(MF_POPUP).str(u"&File");
  b.u16(0).u16(101).str(u"&Open\tCtrl+O");
  b.u16(0).u16(0).str(u"");
  b.u16(MF_POPUP | MF_END).str(u"&Recent");
  b.u16(MF_CHECKED).u16(111).str(u"One");
  b.u16(MF_GRAYED | MF_END).u16(112).str(u"Two");
  b.u16(MF_END).u16(102).str(u"E&xit");
  return b.v;
}

}  // namespace

class MenuTest : public WindowTest {};

TEST_F(MenuTest, ItemsByCommandAndPosition) {
  HMENU sub = CreatePopupMenu(), menu = CreatePopupMenu();
  ASSERT_TRUE(sub && menu);
  ASSERT_TRUE(AppendMenuW(sub, MF_STRING, 201, u"Inner"));
  ASSERT_TRUE(AppendMenuW(menu, MF_STRING, 101, u"&Open"));
  ASSERT_TRUE(AppendMenuW(menu, MF_SEPARATOR, 0, nullptr));
  ASSERT_TRUE(AppendMenuW(menu, MF_POPUP, UINT_PTR(sub), u"More"));
  ASSERT_TRUE(AppendMenuW(menu, MF_STRING | MF_GRAYED, 103, u"Close"));
  // InsertMenuItemW before a command (found in the submenu) and at a position.
  MENUITEMINFOW mii = {};
  mii.cbSize = sizeof mii;
  mii.fMask = MIIM_ID | MIIM_STRING | MIIM_DATA;
  mii.wID = 200;
  mii.dwTypeData = const_cast<LPWSTR>(u"First inner");
  mii.dwItemData = 77;
  // The lookup by command descends into submenus, and the new item lands beside the one found. 200
  // therefore goes into sub ahead of 201, and the outer menu's count does not change.
  ASSERT_TRUE(InsertMenuItemW(menu, 201, FALSE, &mii));
  mii.wID = 100;
  mii.dwTypeData = const_cast<LPWSTR>(u"Top");
  // Position 0 pushes everything down by one: Top 0, Open 1, separator 2, More 3, Close 4. The
  // position-based checks below depend on this layout.
  ASSERT_TRUE(InsertMenuItemW(menu, 0, TRUE, &mii));
  EXPECT_EQ(GetMenuItemCount(menu), 5);
  EXPECT_EQ(GetMenuItemCount(sub), 2);
  EXPECT_EQ(Text(sub, 0, TRUE), u"First inner");
  EXPECT_EQ(Text(menu, 200, FALSE), u"First inner");  // by command, through the submenu
  EXPECT_EQ(GetSubMenu(menu, 3), sub);
  // A popup entry has no command of its own, so asking for its id gives the same -1 as a failure
  // would.
  EXPECT_EQ(GetMenuItemID(menu, 3), UINT(-1));
  EXPECT_EQ(GetMenuItemID(menu, 1), 101u);

  // GetMenuState: the flags, and for a submenu its count in the high byte.
  struct State {
    // For the submenu at position 3 the expected value is 0x0210: two items in the high byte and
    // MF_POPUP (0x10) in the low one.
    UINT item, flags, want;
  } states[] = {{101, MF_BYCOMMAND, MF_ENABLED},      {103, MF_BYCOMMAND, MF_GRAYED},
                {2, MF_BYPOSITION, MF_SEPARATOR},     {3, MF_BYPOSITION, (2u << 8) | MF_POPUP},
                {999, MF_BYCOMMAND, UINT(-1)},        {9, MF_BYPOSITION, UINT(-1)}};
  for (const State& s : states) EXPECT_EQ(GetMenuState(menu, s.item, s.flags), s.want) << s.item;

  // The previous state comes back; a missing item gives -1.
  EXPECT_EQ(EnableMenuItem(menu, 101, MF_GRAYED), MF_ENABLED);
  // Besides checking the returned state, this leaves 101 enabled again for the steps that follow.
  EXPECT_EQ(EnableMenuItem(menu, 101, MF_ENABLED), MF_GRAYED);
  EXPECT_EQ(EnableMenuItem(menu, 999, MF_GRAYED), -1);
  // The command lives in the submenu but is addressed through the outer menu. Reading it back
  // through sub shows that the nested item itself was changed.
  EXPECT_EQ(CheckMenuItem(menu, 201, MF_CHECKED), DWORD(MF_UNCHECKED));
  EXPECT_EQ(CheckMenuItem(menu, 1, MF_BYPOSITION | MF_UNCHECKED), DWORD(MF_UNCHECKED));
  EXPECT_EQ(GetMenuState(sub, 201, MF_BYCOMMAND), MF_CHECKED);
  EXPECT_EQ(CheckMenuItem(menu, 999, MF_CHECKED), DWORD(-1));

  // ModifyMenuW by command renames; the text read with the length protocol.
  ASSERT_TRUE(ModifyMenuW(menu, 101, MF_BYCOMMAND | MF_STRING, 101, u"Open &again"));
  // Clearing the structure leaves dwTypeData null, so the first query copies no text and only
  // reports its length. "Open &again" counts 11 units, with the ampersand and without the
  // terminator.
  mii = {};
  mii.cbSize = sizeof mii;
  mii.fMask = MIIM_TYPE | MIIM_ID;
  ASSERT_TRUE(GetMenuItemInfoW(menu, 1, TRUE, &mii));
  EXPECT_EQ(mii.cch, 11u);
  EXPECT_EQ(mii.fType, MFT_STRING);
  // Five units hold four characters and the terminator, so the text is cut to "Open" and cch comes
  // back as 4, the number copied rather than the full length.
  WCHAR small[5];
  mii.dwTypeData = small;
  mii.cch = 5;
  ASSERT_TRUE(GetMenuItemInfoW(menu, 1, TRUE, &mii));
  EXPECT_EQ(std::u16string(small), u"Open");
  EXPECT_EQ(mii.cch, 4u);

  // Turning an item owner-drawn and back, as a drawing helper does while a menu is open.
  mii = {};
  mii.cbSize = sizeof mii;
  // The mask leaves out the state, so Close must stay grayed while its type and data change. The
  // combined flags checked next show that it does.
  mii.fMask = MIIM_TYPE | MIIM_DATA;
  mii.fType = MFT_STRING | MFT_OWNERDRAW;
  mii.dwItemData = 0x1234;
  mii.dwTypeData = const_cast<LPWSTR>(u"ignored");
  ASSERT_TRUE(SetMenuItemInfoW(menu, 4, TRUE, &mii));
  EXPECT_EQ(GetMenuState(menu, 4, MF_BYPOSITION), UINT(MF_OWNERDRAW | MF_GRAYED));
  mii.fType = MFT_STRING;
  mii.dwItemData = 0;
  mii.dwTypeData = const_cast<LPWSTR>(u"Close\tCtrl+W");
  ASSERT_TRUE(SetMenuItemInfoW(menu, 4, TRUE, &mii));
  EXPECT_EQ(Text(menu, 103, FALSE), u"Close\tCtrl+W");
  mii.fMask = MIIM_SUBMENU;
  mii.hSubMenu = reinterpret_cast<HMENU>(0x12345678);
  // Last error is reset first so that a value left by an earlier call cannot satisfy the check.
  SetLastError(0);
  EXPECT_FALSE(SetMenuItemInfoW(menu, 4, TRUE, &mii));  // not a menu
  EXPECT_EQ(GetLastError(), ERROR_INVALID_MENU_HANDLE);
  mii.cbSize = 12;
  EXPECT_FALSE(GetMenuItemInfoW(menu, 4, TRUE, &mii));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // RemoveMenu keeps the submenu, DeleteMenu destroys it; DestroyMenu takes the rest.
  ASSERT_TRUE(RemoveMenu(menu, 3, MF_BYPOSITION));
  // The detached submenu must stay valid, because it is attached again next. Only then can
  // DeleteMenu show that it destroys what RemoveMenu spared.
  EXPECT_TRUE(IsMenu(sub));
  ASSERT_TRUE(InsertMenuW(menu, 0, MF_BYPOSITION | MF_POPUP, UINT_PTR(sub), u"Back"));
  ASSERT_TRUE(DeleteMenu(menu, 0, MF_BYPOSITION));
  EXPECT_FALSE(IsMenu(sub));
  EXPECT_FALSE(DeleteMenu(menu, 999, MF_BYCOMMAND));
  EXPECT_EQ(GetLastError(), ERROR_MENU_ITEM_NOT_FOUND);
  ASSERT_TRUE(DestroyMenu(menu));
  // The handle is stale from here on: a second destroy fails and the item count is -1 instead of
  // 0.
  EXPECT_FALSE(DestroyMenu(menu));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_MENU_HANDLE);
  EXPECT_EQ(GetMenuItemCount(menu), -1);
}

TEST_F(MenuTest, TemplatesAndTheirFaults) {
  const std::vector<uint8_t> classic = ClassicTemplate();
  HMENU m = LoadMenuIndirectW(classic.data());
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(GetMenuItemCount(m), 2);
  HMENU file = GetSubMenu(m, 0);
  EXPECT_EQ(GetMenuItemCount(file), 3);
  EXPECT_EQ(GetMenuState(file, 1, MF_BYPOSITION), UINT(MF_SEPARATOR));
  // File has three direct entries, so the value is 0x0310. The two items inside Recent are not
  // counted.
  EXPECT_EQ(GetMenuState(m, 0, MF_BYPOSITION), (3u << 8) | MF_POPUP);
  EXPECT_EQ(GetMenuState(m, 111, MF_BYCOMMAND), UINT(MF_CHECKED));
  EXPECT_EQ(GetMenuState(m, 112, MF_BYCOMMAND), UINT(MF_GRAYED));
  EXPECT_EQ(Text(m, 101, FALSE), u"&Open\tCtrl+O");
  EXPECT_EQ(GetMenuItemID(m, 1), 102u);
  DestroyMenu(m);

  // The extended form: type, state and id as DWORDs, DWORD-aligned items, help ids of popups.
  MenuBytes ex;
  // Version 1 selects the extended layout. The offset of 4 steps over the help id DWORD that
  // follows it.
  ex.u16(1).u16(4).u32(0);
  // Here 0x01 marks a popup. A popup's text is padded and followed by its own help id, and plain
  // items have no such field.
  ex.align4().u32(MFT_STRING).u32(0).u32(0).u16(0x01).str(u"&View").align4().u32(55);
  // The id 70000 is above 65535, so it survives only if ids are kept at full DWORD width.
  ex.align4().u32(MFT_RADIOCHECK).u32(MFS_CHECKED).u32(70000).u16(0).str(u"Big");
  ex.align4().u32(MFT_SEPARATOR).u32(0).u32(0).u16(0).str(u"");
  // The 0x80 end mark closes the View level, so Drawn, the next item, belongs to the top level and
  // brings its count to two.
  ex.align4().u32(MFT_MENUBREAK).u32(MFS_DEFAULT).u32(301).u16(0x80).str(u"Small");
  ex.align4().u32(MFT_OWNERDRAW).u32(MFS_GRAYED).u32(302).u16(0x80).str(u"Drawn");
  m = QkUi_LoadMenuTemplate(ex.v.data(), DWORD(ex.v.size()));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetMenuItemCount(m), 2);
  EXPECT_EQ(GetMenuState(m, 70000, MF_BYCOMMAND), UINT(MFT_RADIOCHECK | MF_CHECKED));
  EXPECT_EQ(GetMenuState(m, 301, MF_BYCOMMAND), UINT(MF_MENUBREAK | MF_DEFAULT));
  EXPECT_EQ(GetMenuState(m, 302, MF_BYCOMMAND), UINT(MF_OWNERDRAW | MFS_GRAYED));
  EXPECT_EQ(GetMenuDefaultItem(GetSubMenu(m, 0), FALSE, 0), 301u);
  DestroyMenu(m);

  // Every prefix of both templates is cut short: each fails and builds nothing (the bytes are
  // copied to a buffer of exactly that size, so a read beyond it shows under the sanitizer).
  for (const std::vector<uint8_t>* t : {&classic, const_cast<const std::vector<uint8_t>*>(&ex.v)})
    for (size_t n = 0; n < t->size(); ++n) {
      // The longest cut lacks just the final byte, which is half of the last text's terminator.
      // The shortest is empty and is passed as a null pointer with size 0.
      std::vector<uint8_t> cut(t->begin(), t->begin() + long(n));
      SetLastError(0);
      EXPECT_EQ(QkUi_LoadMenuTemplate(cut.empty() ? nullptr : cut.data(), DWORD(n)), nullptr) << n;
      EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << n;
    }
  // Other faults: an unknown version, items past a level's end, nesting without end.
  std::vector<uint8_t> version = classic;
  // The version word is little-endian, so changing its first byte turns version 0 into 2 and
  // leaves the rest of the template valid.
  version[0] = 2;
  std::vector<uint8_t> noEnd = classic;
  // The last entry takes 2 + 2 + 12 = 16 bytes, which puts its option word at size - 16. MF_END
  // (0x80) sits in the low byte, so clearing it there is enough.
  noEnd[noEnd.size() - 16] &= uint8_t(~MF_END);  // Exit (option, id, 6 characters) loses its end mark
  MenuBytes deep;
  deep.u16(0).u16(0);
  // Each entry opens a popup inside the previous one, and no plain item ever ends the innermost
  // level, so the data stops with 40 levels still open.
  for (int i = 0; i < 40; ++i) deep.u16(MF_POPUP | MF_END).str(u"x");
  for (const std::vector<uint8_t>* bad : {&version, &noEnd, &deep.v}) {
    SetLastError(0);
    EXPECT_EQ(QkUi_LoadMenuTemplate(bad->data(), DWORD(bad->size())), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  }
}

TEST_F(MenuTest, WindowMenuAndMenuBar) {
  HWND w = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 200);
  HMENU sys = GetSystemMenu(w, FALSE);
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(GetSystemMenu(w, FALSE), sys);
  EXPECT_EQ(GetMenuState(sys, SC_CLOSE, MF_BYCOMMAND), UINT(MF_DEFAULT));
  EXPECT_NE(GetMenuState(sys, SC_MINIMIZE, MF_BYCOMMAND), UINT(-1));
  // Passing TRUE drops the window's own copy and returns null, so the handle fetched earlier must
  // no longer name a menu.
  EXPECT_EQ(GetSystemMenu(w, TRUE), nullptr);
  EXPECT_FALSE(IsMenu(sys));

  RECT before, after;
  // The client area has to be measured before the bar is attached, since the difference between
  // the two measurements is what gets checked.
  GetClientRect(w, &before);
  HMENU bar = CreateMenu(), file = CreatePopupMenu();
  AppendMenuW(file, MF_STRING, 1, u"Open");
  AppendMenuW(bar, MF_POPUP, UINT_PTR(file), u"&File");
  AppendMenuW(bar, MF_STRING, 2, u"&Help");
  ASSERT_TRUE(SetMenu(w, bar));
  EXPECT_EQ(GetMenu(w), bar);
  GetClientRect(w, &after);
  EXPECT_EQ(before.bottom - after.bottom, GetSystemMetrics(SM_CYMENU));  // the bar takes its height
  EXPECT_TRUE(DrawMenuBar(w));
  QkUi_PumpIdle();
  RECT item;
  ASSERT_TRUE(GetMenuItemRect(w, bar, 1, &item));
  RECT wr;
  // Item rectangles are in screen coordinates, so they are compared with the window's rectangle on
  // the screen and not with its client area.
  GetWindowRect(w, &wr);
  EXPECT_GT(item.left, wr.left);
  EXPECT_GT(item.top, wr.top);
  // Detaching does not destroy the bar, so the test still owns it and must destroy it itself. That
  // also takes the File popup attached to it.
  ASSERT_TRUE(SetMenu(w, nullptr));
  EXPECT_EQ(GetMenu(w), nullptr);
  DestroyMenu(bar);
}

TEST_F(MenuTest, AcceleratorsFromKeys) {
  HWND w = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 200);
  // Key input goes to the focused window, so without activation and focus the presses below would
  // not reach the one under test.
  SetForegroundWindow(w);
  SetFocus(w);
  // Entries with FVIRTKEY match key codes together with an exact set of modifiers. The entry with
  // no flags matches the character 'a' instead, which exists only after TranslateMessage has
  // produced a WM_CHAR.
  ACCEL table[] = {{FVIRTKEY | FCONTROL, 'S', 101},
                   {FVIRTKEY | FCONTROL | FSHIFT, 'S', 102},
                   {FVIRTKEY, VK_F5, 103},
                   {FVIRTKEY | FALT, 'X', 104},
                   {0, 'a', 105},
                   {FVIRTKEY | FCONTROL, 'G', 106}};
  HACCEL acc = CreateAcceleratorTableW(table, 6);
  ASSERT_NE(acc, nullptr);
  // With no destination buffer, the call returns the number of entries instead of copying them.
  EXPECT_EQ(CopyAcceleratorTableW(acc, nullptr, 0), 6);
  ACCEL copy[6];
  EXPECT_EQ(CopyAcceleratorTableW(acc, copy, 6), 6);
  EXPECT_EQ(copy[3].cmd, 104);
  // Command 106 sits disabled in the window's menu: it is blocked, after the menus were updated.
  HMENU bar = CreateMenu(), edit = CreatePopupMenu();
  AppendMenuW(edit, MF_STRING | MF_GRAYED, 106, u"&Go");
  AppendMenuW(bar, MF_POPUP, UINT_PTR(edit), u"&Edit");
  SetMenu(w, bar);

  // Keys go through the input router; the thread's loop translates them.
  auto press = [&](std::initializer_list<UINT> keys) {
    // Each press starts with an empty log, so the commands returned belong to this key combination
    // alone.
    Clear();
    for (UINT k : keys) QkUi_Key(k, TRUE);
    // Keys are released in reverse order, which keeps the modifiers down for as long as the letter
    // is down.
    for (auto k = std::rbegin(keys); k != std::rend(keys); ++k) QkUi_Key(*k, FALSE);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      // A translated message is used up and must not be dispatched as well. For a plain A, the key
      // message passes through, TranslateMessage queues the character, and a later turn of this
      // loop matches it.
      if (TranslateAcceleratorW(w, acc, &m)) continue;
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    std::vector<WPARAM> cmds;
    for (const Seen& s : Got(WM_COMMAND)) cmds.push_back(s.wp);
    // The high bit tags system commands. One raised unexpectedly, for example by the Alt key,
    // would show up as a mismatch instead of looking like an ordinary command.
    for (const Seen& s : Got(WM_SYSCOMMAND)) cmds.push_back(s.wp | 0x80000000u);
    return cmds;
  };
  struct Case {
    std::initializer_list<UINT> keys;
    // The high word 1 marks a command as coming from an accelerator, so 101 is expected as
    // 0x10065. An empty list means the keys must produce no command.
    std::vector<WPARAM> commands;
  };
  const Case cases[] = {
      {{VK_CONTROL, 'S'}, {MAKEWPARAM(101, 1)}},
      {{VK_SHIFT, VK_CONTROL, 'S'}, {MAKEWPARAM(102, 1)}},
      {{'S'}, {}},
      {{VK_F5}, {MAKEWPARAM(103, 1)}},
      {{VK_MENU, 'X'}, {MAKEWPARAM(104, 1)}},
      {{'A'}, {MAKEWPARAM(105, 1)}},  // a character entry matches WM_CHAR 'a'
      {{VK_SHIFT, 'A'}, {}},          // 'A' is another character
      {{VK_CONTROL, 'G'}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(press(c.keys), c.commands) << *c.keys.begin() << " " << c.keys.size();
  // The log still holds only the last case, Ctrl+G, because each press clears it. Keep that case
  // last: it shows the menu being initialised although the disabled command is withheld.
  EXPECT_EQ(Msgs(w, {WM_INITMENU, WM_INITMENUPOPUP}), (std::vector<UINT>{WM_INITMENU, WM_INITMENUPOPUP}));
  EnableMenuItem(bar, 106, MF_ENABLED);
  EXPECT_EQ(press({VK_CONTROL, 'G'}), (std::vector<WPARAM>{MAKEWPARAM(106, 1)}));
  MSG none = {};
  EXPECT_FALSE(TranslateAcceleratorW(w, acc, &none));
  EXPECT_FALSE(TranslateAcceleratorW(w, reinterpret_cast<HACCEL>(0x7FFF0001), &none));
  SetMenu(w, nullptr);
  DestroyMenu(bar);
  ASSERT_TRUE(DestroyAcceleratorTable(acc));
  EXPECT_FALSE(DestroyAcceleratorTable(acc));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ACCEL_HANDLE);
  ACCEL* nothing = nullptr;
  EXPECT_EQ(CreateAcceleratorTableW(nothing, 1), nullptr);
}

// ---- pop-up menus ------------------------------------------------------------------------------------------
namespace {

// Clicks (or right-clicks) the item at a position of an open pop-up menu.
bool ClickItem(HMENU menu, UINT pos, UINT button = VK_LBUTTON) {
  RECT rc;
  if (!GetMenuItemRect(nullptr, menu, pos, &rc)) return false;
  QkUi_MouseMove((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
  QkUi_Button(button, TRUE);
  QkUi_Button(button, FALSE);
  return true;
}

// Looks for a window of the system's pop-up menu class. It does not tell which menu is shown, so
// tests that need a particular submenu query an item's rectangle instead.
bool MenuOpen() {
  HWND h = FindWindowW(u"#32768", nullptr);
  return h && IsWindowVisible(h);
}

}  // namespace

class PopupTest : public MenuTest {
 protected:
  // Builds the positions the tests use: Cut 0, the owner-drawn item 1, separator 2, More 3 and the
  // grayed Gone 4. The base setup comes first because the window is made through it.
  void SetUp() override {
    MenuTest::SetUp();
    owner_ = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 400, 300);
    menu_ = CreatePopupMenu();
    sub_ = CreatePopupMenu();
    AppendMenuW(sub_, MF_STRING, 31, u"&Deep");
    AppendMenuW(menu_, MF_STRING, 11, u"&Cut\tCtrl+X");
    // For an owner-drawn item the text argument carries item data, which should come back
    // unchanged in the measure and draw messages.
    AppendMenuW(menu_, MF_OWNERDRAW, 12, reinterpret_cast<LPCWSTR>(0xABC));
    AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu_, MF_POPUP, UINT_PTR(sub_), u"&More");
    AppendMenuW(menu_, MF_STRING | MF_GRAYED, 14, u"&Gone");
    handler = [this](HWND h, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
      if (h != owner_) return std::nullopt;
      if (m == WM_MEASUREITEM) {
        auto* mis = reinterpret_cast<MEASUREITEMSTRUCT*>(lp);
        // The request is copied before the size is filled in, so the tests see what the menu
        // supplied and not the answer.
        measured_.push_back(*mis);
        mis->itemWidth = 80;
        mis->itemHeight = 24;
        return TRUE;
      }
      if (m == WM_DRAWITEM) {
        auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
        // Stored by value because the structure belongs to the sender and may be gone once the
        // message returns.
        drawn_.push_back(*dis);
        FillRect(dis->hDC, &dis->rcItem, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        return TRUE;
      }
      return std::nullopt;
    };
  }
  void TearDown() override {
    // Destroying the outer menu also destroys the attached submenu, so sub_ needs no call of its
    // own.
    DestroyMenu(menu_);
    MenuTest::TearDown();
  }
  // The menu messages the owner saw, in order, with repeats of one message folded.
  std::vector<UINT> MenuMsgs() {
    // Folding keeps the expected sequences independent of how often the menu repaints or idles:
    // draw, draw, idle becomes draw, idle. Only neighbours in the filtered list are merged, so a
    // later draw still appears.
    std::vector<UINT> out;
    for (UINT m : Msgs(owner_, {WM_ENTERMENULOOP, WM_INITMENUPOPUP, WM_MEASUREITEM, WM_DRAWITEM, WM_MENUSELECT,
                                WM_ENTERIDLE, WM_UNINITMENUPOPUP, WM_EXITMENULOOP, WM_COMMAND}))
      if (out.empty() || out.back() != m) out.push_back(m);
    return out;
  }
  HWND owner_ = nullptr;
  HMENU menu_ = nullptr, sub_ = nullptr;
  std::vector<MEASUREITEMSTRUCT> measured_;
  std::vector<DRAWITEMSTRUCT> drawn_;
};

TEST_F(PopupTest, ReturnCmdGivesTheClickedCommandAfterTheOwnerDrawSequence) {
  // The pointer rests on the owner-drawn item (it is drawn selected), then clicks it.
  ModalScript script;
  script.Step(MenuOpen, [this] {
    RECT rc;
    if (!GetMenuItemRect(nullptr, menu_, 1, &rc)) return false;
    QkUi_MouseMove(rc.left + 2, rc.top + 2);
    return true;
  });
  script.Do([this] { return ClickItem(menu_, 1); });
  // Drops what the log gathered while the owner window was being created, so the sequence starts
  // with the menu loop.
  Clear();
  EXPECT_EQ(TrackPopupMenu(menu_, TPM_RETURNCMD, 100, 100, 0, owner_, nullptr), 12);
  EXPECT_EQ(MenuMsgs(), (std::vector<UINT>{WM_ENTERMENULOOP, WM_INITMENUPOPUP, WM_MEASUREITEM, WM_DRAWITEM,
                                           WM_ENTERIDLE, WM_MENUSELECT, WM_DRAWITEM, WM_ENTERIDLE, WM_MENUSELECT,
                                           WM_UNINITMENUPOPUP, WM_EXITMENULOOP}));
  ASSERT_EQ(measured_.size(), 1u);
  EXPECT_EQ(measured_[0].CtlType, UINT(ODT_MENU));
  EXPECT_EQ(measured_[0].itemID, 12u);
  EXPECT_EQ(measured_[0].itemData, 0xABCu);
  ASSERT_GE(drawn_.size(), 2u);
  EXPECT_EQ(drawn_[0].hwndItem, reinterpret_cast<HWND>(menu_));
  // The first drawing precedes the pointer's arrival and must be unselected. The last one follows
  // the hover and must be selected.
  EXPECT_EQ(drawn_[0].itemState & ODS_SELECTED, 0u);
  EXPECT_EQ(drawn_.back().itemState & ODS_SELECTED, UINT(ODS_SELECTED));
  // The height of 24 is the one the owner's measure reply asked for.
  EXPECT_EQ(drawn_[0].rcItem.bottom - drawn_[0].rcItem.top, 24);
  // The selection message named the item; the last one closed the menu.
  const std::vector<Seen> sel = Got(WM_MENUSELECT);
  ASSERT_GE(sel.size(), 2u);
  EXPECT_EQ(LOWORD(sel[0].wp), 12u);
  EXPECT_EQ(HIWORD(sel[0].wp) & (MF_OWNERDRAW | MF_HILITE | MF_MOUSESELECT), UINT(MF_OWNERDRAW | MF_HILITE | MF_MOUSESELECT));
  // Flags of 0xFFFF with a null menu handle are the form WM_MENUSELECT takes when the menu closes.
  EXPECT_EQ(HIWORD(sel.back().wp), 0xFFFFu);
  EXPECT_EQ(sel.back().lp, 0);
  const std::vector<Seen> idle = Got(WM_ENTERIDLE);
  EXPECT_EQ(idle[0].wp, WPARAM(MSGF_MENU));
  // A posted command would become visible only after pumping, so the emptiness check would prove
  // little without this.
  QkUi_PumpIdle();
  EXPECT_TRUE(Got(WM_COMMAND).empty());
  // Stricter than MenuOpen, which would also be false for a hidden window: here no menu window may
  // exist at all.
  EXPECT_FALSE(IsWindow(FindWindowW(u"#32768", nullptr)));
}

TEST_F(PopupTest, WithoutReturnCmdTheCommandIsPosted) {
  ModalScript script;
  script.Step(MenuOpen, [this] { return ClickItem(menu_, 0); });
  Clear();
  EXPECT_EQ(TrackPopupMenu(menu_, TPM_LEFTALIGN, 100, 100, 0, owner_, nullptr), TRUE);
  EXPECT_TRUE(Got(WM_COMMAND).empty());  // posted, not sent
  QkUi_PumpIdle();
  const std::vector<Seen> cmd = Got(WM_COMMAND);
  ASSERT_EQ(cmd.size(), 1u);
  // The high word is 0 for a menu choice, where an accelerator would give 1.
  EXPECT_EQ(cmd[0].wp, MAKEWPARAM(11, 0));
  EXPECT_EQ(MenuMsgs().back(), WM_COMMAND);
}

TEST_F(PopupTest, NoNotifyAndTheRightButton) {
  // TPM_NONOTIFY: only the owner-draw messages reach the owner; TPM_RIGHTBUTTON chooses on a
  // right click.
  ModalScript script;
  script.Step(MenuOpen, [this] { return ClickItem(menu_, 0, VK_RBUTTON); });
  Clear();
  EXPECT_EQ(TrackPopupMenu(menu_, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, 100, 100, 0, owner_, nullptr), 11);
  EXPECT_EQ(MenuMsgs(), (std::vector<UINT>{WM_MEASUREITEM, WM_DRAWITEM}));
  // Without TPM_RIGHTBUTTON a right click does not choose; Esc then dismisses the menu.
  script.Step(MenuOpen, [this] { return ClickItem(menu_, 0, VK_RBUTTON); }).Do([] {
    QkUi_Key(VK_ESCAPE, TRUE);
    QkUi_Key(VK_ESCAPE, FALSE);
    return true;
  });
  // A result of 0 means that nothing was chosen. Had the right click counted, this would be 11.
  EXPECT_EQ(TrackPopupMenu(menu_, TPM_RETURNCMD, 100, 100, 0, owner_, nullptr), 0);
  EXPECT_FALSE(MenuOpen());
}

TEST_F(PopupTest, KeyboardMnemonicsSubmenusAndDismissal) {
  struct Case {
    const char* what;
    std::vector<UINT> keys;  // pressed one after another
    // The command that tracking must return, or 0 when the menu is dismissed without a choice.
    int result;
  };
  // Arrow keys skip the separator but do stop on the grayed item. Three ups therefore go through
  // Gone, More and item 12, while three downs go through Cut, item 12 and More.
  const Case cases[] = {
      {"mnemonic", {'C'}, 11},
      {"down past the separator into the submenu", {VK_DOWN, VK_DOWN, VK_DOWN, VK_RIGHT, VK_RETURN}, 31},
      {"submenu by its mnemonic, then its item's", {'M', 'D'}, 31},
      {"grayed item is not chosen", {'G', VK_ESCAPE}, 0},
      {"up wraps from the end, past the separator", {VK_UP, VK_UP, VK_UP, VK_RETURN}, 12},
      {"left closes the submenu", {'M', VK_LEFT, VK_UP, VK_RETURN}, 12},
      {"escape closes level by level", {'M', VK_ESCAPE, VK_ESCAPE}, 0},
  };
  for (const Case& c : cases) {
    ModalScript script;
    for (UINT k : c.keys)
      script.Step(MenuOpen, [k] {
        QkUi_Key(k, TRUE);
        QkUi_Key(k, FALSE);
        return true;
      });
    if (c.result == 0 && c.keys.back() != VK_ESCAPE)
      script.Step(MenuOpen, [] {
        QkUi_Key(VK_ESCAPE, TRUE);
        QkUi_Key(VK_ESCAPE, FALSE);
        return true;
      });
    EXPECT_EQ(TrackPopupMenu(menu_, TPM_RETURNCMD, 100, 100, 0, owner_, nullptr), c.result) << c.what;
    EXPECT_FALSE(MenuOpen()) << c.what;
    // Catches a menu that closed too early: the result could still match while some of the keys
    // were never sent.
    EXPECT_EQ(QkUi_ScriptStepsLeft(), 0) << c.what;
  }
}

TEST_F(PopupTest, PointerOpensASubmenuAndChoosesInIt) {
  ModalScript script;
  // The dy argument shifts the second move by one pixel, which makes it a real movement that still
  // stays within the same item.
  auto hover = [](HMENU m, UINT pos, int dy) {
    RECT rc;
    if (!GetMenuItemRect(nullptr, m, pos, &rc)) return false;
    QkUi_MouseMove(rc.left + 3, rc.top + 3 + dy);
    return true;
  };
  script.Step(MenuOpen, [this, hover] { return hover(menu_, 3, 0); });
  script.Do([this, hover] { return hover(menu_, 3, 1); });  // moving over the same item keeps the submenu
  // Waiting for any open menu would not do here, because the parent is already showing. The
  // submenu's item has a rectangle only once the submenu itself is displayed.
  script.Step([this] {
    RECT rc;
    return GetMenuItemRect(nullptr, sub_, 0, &rc) != FALSE;  // the submenu is open
  }, [this] { return ClickItem(sub_, 0); });
  Clear();
  EXPECT_EQ(TrackPopupMenu(menu_, TPM_RETURNCMD, 100, 100, 0, owner_, nullptr), 31);
  const std::vector<Seen> init = Got(WM_INITMENUPOPUP);
  ASSERT_EQ(init.size(), 2u);
  EXPECT_EQ(init[1].wp, WPARAM(sub_));
  EXPECT_EQ(LOWORD(init[1].lp), 3u);  // its place in the parent
  EXPECT_EQ(Got(WM_UNINITMENUPOPUP).size(), 2u);
}

TEST_F(PopupTest, ClickOutsideDismissesAndErrors) {
  ModalScript script;
  script.Step(MenuOpen, [] {
    // The point lies inside the owner, whose corner is at 50,50, and well away from the menu
    // tracked at 300,300.
    QkUi_MouseMove(60, 60);
    QkUi_Button(VK_LBUTTON, TRUE);
    QkUi_Button(VK_LBUTTON, FALSE);
    return true;
  });
  Clear();
  EXPECT_EQ(TrackPopupMenu(menu_, TPM_RETURNCMD, 300, 300, 0, owner_, nullptr), 0);
  EXPECT_EQ(MenuMsgs().back(), WM_EXITMENULOOP);
  SetLastError(0);
  EXPECT_FALSE(TrackPopupMenu(reinterpret_cast<HMENU>(0x7FFF0001), 0, 0, 0, 0, owner_, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_MENU_HANDLE);
  EXPECT_FALSE(TrackPopupMenu(menu_, 0, 0, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // A size field of 4 is too small for the structure, so the call must fail before any menu is
  // shown.
  TPMPARAMS bad = {4, {0, 0, 0, 0}};
  EXPECT_FALSE(TrackPopupMenuEx(menu_, 0, 0, 0, owner_, &bad));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- compiled resources ----------------------------------------------------------------------------------
namespace {

struct MenuTempDir {
  MenuTempDir() {
    // mkdtemp overwrites the X characters in place, so the name is built in a modifiable string.
    // On failure the path is left empty.
    std::string t = "/tmp/qkmenu_" + std::to_string(::getpid()) + "_XXXXXX";
    path = ::mkdtemp(t.data()) ? t : std::string();
  }
  ~MenuTempDir() {
    // The error_code overload reports failures without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& n) const { return path + "/" + n; }
  std::string path;
};

}  // namespace

TEST_F(MenuTest, MenusAndAcceleratorsOfACompiledModule) {
  MenuTempDir dir;
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before the compiler is started on it.
  std::ofstream(dir / "m.rc") << "#include <windows.h>\n"
                                 "1 MENU BEGIN POPUP \"&File\" BEGIN MENUITEM \"&Save\\tCtrl+S\", 101\n"
                                 "MENUITEM SEPARATOR\n MENUITEM \"E&xit\", 102, GRAYED END\n"
                                 "MENUITEM \"&Help\", 103 END\n"
                                 "2 MENUEX BEGIN POPUP \"&Tools\", 200, MFT_STRING, MFS_ENABLED, 9 BEGIN\n"
                                 "MENUITEM \"&Big\", 201, MFT_RADIOCHECK, MFS_CHECKED END END\n"
                                 "KEYS ACCELERATORS BEGIN \"S\", 101, VIRTKEY, CONTROL\n VK_F1, 103, VIRTKEY\n"
                                 "\"^Q\", 102 END\n";
  const std::string cmd = std::string("'") + QKRC_PATH + "' --lng -o '" + (dir / "m.LNG") + "' '" + (dir / "m.rc") + "'";
  const int rc = std::system(cmd.c_str());
  // system returns a wait status and not a plain exit code, so normal termination is checked
  // before the code is extracted.
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0);
  std::u16string path;
  // Widening one char at a time is correct only for ASCII, which holds for this path of fixed
  // text, digits and mkdtemp's characters.
  for (char ch : dir / "m.LNG") path += char16_t(ch);
  HMODULE mod = LoadLibraryW(path.c_str());
  ASSERT_NE(mod, nullptr);
  HMENU m = LoadMenuW(mod, MAKEINTRESOURCEW(1));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetMenuItemCount(m), 2);
  EXPECT_EQ(GetMenuState(m, 0, MF_BYPOSITION), (3u << 8) | MF_POPUP);
  EXPECT_EQ(GetMenuState(m, 102, MF_BYCOMMAND), UINT(MF_GRAYED));
  EXPECT_EQ(Text(m, 101, FALSE), u"&Save\tCtrl+S");
  DestroyMenu(m);
  m = LoadMenuW(mod, MAKEINTRESOURCEW(2));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetMenuState(m, 201, MF_BYCOMMAND), UINT(MFT_RADIOCHECK | MF_CHECKED));
  DestroyMenu(m);
  // The script names the table KEYS, so finding it as "keys" shows that resource names are matched
  // without regard to case.
  HACCEL acc = LoadAcceleratorsW(mod, u"keys");
  ASSERT_NE(acc, nullptr);
  ACCEL e[3];
  ASSERT_EQ(CopyAcceleratorTableW(acc, e, 3), 3);
  EXPECT_EQ(e[0].fVirt, FVIRTKEY | FCONTROL);
  EXPECT_EQ(e[0].key, 'S');
  EXPECT_EQ(e[1].key, VK_F1);
  EXPECT_EQ(e[2].fVirt, 0);
  // The caret form stores a control character: 'Q' (81) minus '@' (64) gives 17. The entry has no
  // FVIRTKEY flag, since it matches a character and not a key.
  EXPECT_EQ(e[2].key, 'Q' - '@');
  DestroyAcceleratorTable(acc);
  SetLastError(0);
  EXPECT_EQ(LoadMenuW(mod, MAKEINTRESOURCEW(9)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  FreeLibrary(mod);
}
