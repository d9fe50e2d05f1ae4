// Owner-drawn menus: conversion on open and restoration on close, column spacers, measuring,
// the colours of the drawing, fonts and flags.
#include "ui/toolkit/qkmenuman.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/qkresult.h"
#include "platform/ui/uitest.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

// Test manager with fixed answers to the manager's questions: id 102 has image 0, id 101 has the
// shortcut Ctrl+O, and other ids have neither. The tests choose their item ids to hit these cases.
class TestMenuManager : public CQkMenuManager {
 public:
  int initStates = 0;
  HIMAGELIST images = nullptr;
  using CQkMenuManager::AddButtons;
  using CQkMenuManager::FreeButtons;

 protected:
  // -1 means no image; a checked item with that answer gets the system check mark instead.
  int MenuMan_GetImageIndex(UINT id) override { return id == 102 ? 0 : -1; }
  // Counted so that the tests can tell one call per opening, window menus included.
  void MenuMan_InitMenuState(HWND, HMENU) override { ++initStates; }
  // Returning 0 leaves *shortcut unwritten; with 1 the manager appends the key name, so "Open"
  // becomes "Open\bCtrl+O".
  int MenuMan_GetAcceleratorInfo(UINT id, _qkhotkey* shortcut) override {
    if (id != 101) return 0;
    *shortcut = _qkhotkey{'O', 0, QKHK_CTRL, 0};
    return 1;
  }
};

// Lets the free window procedure reach the fixture's manager. Null while the host window is
// created and destroyed, so those messages go straight to DefWindowProcW.
TestMenuManager* g_menuManager = nullptr;
int g_menuDraws = 0;

// Offers each message to the manager first and falls back to DefWindowProcW when it declines.
// Draws are counted only when the manager consumed them.
LRESULT CALLBACK MenuHostProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  LRESULT result = 0;
  if (g_menuManager && g_menuManager->MenuMan_HandleMessage(h, m, w, l, &result)) {
    if (m == WM_DRAWITEM) ++g_menuDraws;
    return result;
  }
  return DefWindowProcW(h, m, w, l);
}

// Inserts at position GetMenuItemCount, which is one past the last item and so appends. The cast
// is needed because dwTypeData is shared with the reading calls; inserting does not write through
// it.
void AppendItem(HMENU menu, UINT id, const char16_t* text, UINT type = MFT_STRING, UINT state = 0) {
  MENUITEMINFOW mii = {};
  mii.cbSize = sizeof mii;
  mii.fMask = MIIM_ID | MIIM_TYPE | MIIM_STATE;
  mii.fType = type;
  mii.fState = state;
  mii.wID = id;
  mii.dwTypeData = const_cast<LPWSTR>(text);
  InsertMenuItemW(menu, (UINT)GetMenuItemCount(menu), TRUE, &mii);
}

// The zeroed buffer makes an item without text, such as a separator, come back as an empty string.
std::u16string ItemText(HMENU menu, int pos) {
  WCHAR text[260] = {};
  GetMenuStringW(menu, (UINT)pos, text, 260, MF_BYPOSITION);
  return text;
}

UINT ItemType(HMENU menu, int pos) {
  MENUITEMINFOW mii = {};
  mii.cbSize = sizeof mii;
  mii.fMask = MIIM_FTYPE;
  GetMenuItemInfoW(menu, (UINT)pos, TRUE, &mii);
  return mii.fType;
}

// While the pop-up is open this is the manager's own record for the item; after closing it is the
// host's value again.
ULONG_PTR ItemData(HMENU menu, int pos) {
  MENUITEMINFOW mii = {};
  mii.cbSize = sizeof mii;
  mii.fMask = MIIM_DATA;
  GetMenuItemInfoW(menu, (UINT)pos, TRUE, &mii);
  return mii.dwItemData;
}

// Fixture with a host window, an initialised manager and an empty pop-up. Tests either send menu
// messages straight to the manager through Send, or run a real pop-up whose messages arrive
// through MenuHostProc.
class MenuManager : public ::testing::Test {
 protected:
  void SetUp() override {
    QkUIColors_Init(TRUE);
    inst_ = GetModuleHandleW(nullptr);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = MenuHostProc;
    wc.hInstance = inst_;
    wc.lpszClassName = u"QkMenuHost";
    RegisterClassW(&wc);
    host_ = CreateWindowExW(0, u"QkMenuHost", u"", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400, 300, nullptr,
                            nullptr, inst_, nullptr);
    ASSERT_EQ(mm_.MenuMan_Init(), S_OK);
    _qkmenuman_info info = {};
    info.ownerDraw = 1;
    mm_.MenuMan_SetInfo(&info);
    g_menuManager = &mm_;
    g_menuDraws = 0;
    popup_ = CreatePopupMenu();
  }
  void TearDown() override {
    // Must come before DestroyMenu and MenuMan_DeInit, which would leave the records without a
    // menu or manager to release them. Tests that closed the pop-up already get here too, so a
    // repeated close has to be consumed as well.
    Close();  // the item records of a pop-up left open
    // Cleared before DestroyWindow, whose messages would otherwise reach a manager that is already
    // released.
    g_menuManager = nullptr;
    DestroyMenu(popup_);
    mm_.MenuMan_DeInit();
    DestroyWindow(host_);
    UnregisterClassW(u"QkMenuHost", inst_);
    QkUi_ResetState();
  }
  BOOL Send(UINT message, WPARAM wp, LPARAM lp) {
    // Starts at -1 so that a consumed message passes only if the manager really wrote 0.
    LRESULT result = -1;
    const BOOL consumed = mm_.MenuMan_HandleMessage(host_, message, wp, lp, &result);
    if (consumed) { EXPECT_EQ(result, 0); }
    return consumed;
  }
  // The high word of lp tells a window menu from an ordinary pop-up; the default 0 means ordinary.
  void Open(LPARAM lp = 0) { EXPECT_TRUE(Send(WM_INITMENUPOPUP, (WPARAM)popup_, lp)); }
  void Close() { EXPECT_TRUE(Send(WM_UNINITMENUPOPUP, (WPARAM)popup_, 0)); }
  // The height the manager gives an open item, or -1 when it does not measure it.
  int Height(int pos) {
    MEASUREITEMSTRUCT mis = {};
    mis.CtlType = ODT_MENU;
    // Valid only between Open and Close, since opening is what stores the record that measuring
    // looks up.
    mis.itemData = ItemData(popup_, pos);
    return Send(WM_MEASUREITEM, 0, (LPARAM)&mis) ? (int)mis.itemHeight : -1;
  }
  HINSTANCE inst_ = nullptr;
  HWND host_ = nullptr;
  HMENU popup_ = nullptr;
  TestMenuManager mm_;
};

TEST_F(MenuManager, ThreeColumnsGetSpacersPaddedToTheTallestColumn) {
  // Set before Open, because the spacers are inserted during the conversion on opening.
  mm_.MenuMan_SetFlags(QKMENUMAN_UICOLORS);
  AppendItem(popup_, 1, u"One");
  AppendItem(popup_, 2, u"Two");
  AppendItem(popup_, 3, u"Three");
  AppendItem(popup_, 4, u"Four", MFT_MENUBREAK);
  AppendItem(popup_, 0, nullptr, MFT_SEPARATOR);
  AppendItem(popup_, 6, u"Six", MFT_MENUBARBREAK);
  AppendItem(popup_, 7, u"Seven");
  Open();
  ASSERT_EQ(GetMenuItemCount(popup_), 10);
  // One, Two, Three, spacer | Four, separator, spacer | Six, Seven, spacer.
  const int spacers[3] = {3, 6, 9};
  for (int pos : spacers) EXPECT_EQ(ItemText(popup_, pos), QKMENU_SPACER_TEXT) << pos;
  for (int pos = 0; pos < 10; ++pos) EXPECT_TRUE(ItemType(popup_, pos) & MFT_OWNERDRAW) << pos;
  // Position 5 is the separator: the spacer at 3 has moved Four to 4 and the separator to 5.
  const int h = Height(0), sep = Height(5);
  EXPECT_EQ(sep, GetSystemMetrics(SM_CYMENU) / 2);
  EXPECT_EQ(h, Height(8));
  EXPECT_EQ(Height(3), 0);
  // A spacer fills its column up to the tallest one, 3h here. The columns hold 3h, h + sep and 2h,
  // so the spacers are 0, 2h - sep and h.
  EXPECT_EQ(Height(6), 3 * h - (h + sep));
  EXPECT_EQ(Height(9), h);
  Close();
  ASSERT_EQ(GetMenuItemCount(popup_), 7);
  EXPECT_EQ(ItemText(popup_, 3), u"Four");
  // Compared as a whole, not by bit, so a leftover MFT_OWNERDRAW would fail too.
  EXPECT_EQ(ItemType(popup_, 3), (UINT)MFT_MENUBREAK);
  EXPECT_EQ(ItemType(popup_, 4), (UINT)MFT_SEPARATOR);
  EXPECT_EQ(ItemData(popup_, 0), 0u);

  // Without the UI-colour flag: no spacers, even with column breaks.
  mm_.MenuMan_SetFlags(0);
  Open();
  EXPECT_EQ(GetMenuItemCount(popup_), 7);
  Close();
}

TEST_F(MenuManager, ShortcutsJoinTheTextAndStayAfterClosing) {
  AppendItem(popup_, 101, u"Open");
  AppendItem(popup_, 0, nullptr, MFT_SEPARATOR);
  AppendItem(popup_, 103, u"Quit");
  // Through a real pop-up: the host's window procedure forwards to the manager.
  struct Step {
    HMENU popup;
    UINT type;
  } step = {popup_, 0};
  // TrackPopupMenu does not return until the menu closes, so the look at the open menu has to be
  // scripted beforehand. The lambda captures nothing and gets its state through the pointer to
  // step.
  QkUi_AddScriptStep(
      nullptr,
      [](void* c) -> BOOL {
        auto* s = static_cast<Step*>(c);
        // Read before EndMenu, because closing restores the original type.
        s->type = ItemType(s->popup, 0);
        return EndMenu();
      },
      &step, nullptr);
  TrackPopupMenu(popup_, TPM_RETURNCMD, 10, 10, 0, host_, nullptr);
  EXPECT_TRUE(step.type & MFT_OWNERDRAW);
  // At least one draw for each of the three items; repaints may add more.
  EXPECT_GE(g_menuDraws, 3);
  EXPECT_EQ(mm_.initStates, 1);
  EXPECT_EQ(ItemText(popup_, 0), u"Open\bCtrl+O");
  EXPECT_EQ(ItemText(popup_, 2), u"Quit");
  EXPECT_FALSE(ItemType(popup_, 0) & MFT_OWNERDRAW);
  // A second opening keeps a single shortcut.
  Open();
  Close();
  // The text already carries the shortcut at the second opening, so appending blindly would give
  // "Open\bCtrl+O\bCtrl+O".
  EXPECT_EQ(ItemText(popup_, 0), u"Open\bCtrl+O");
}

TEST_F(MenuManager, WindowMenusAndForeignItemsAreLeftAlone) {
  AppendItem(popup_, 1, u"Restore");
  // High word 1 marks the window menu: the state callback still runs, but no item is converted.
  Open(MAKELPARAM(0, 1));
  EXPECT_EQ(mm_.initStates, 1);
  EXPECT_FALSE(ItemType(popup_, 0) & MFT_OWNERDRAW);
  // Item data the manager did not make is neither measured nor drawn.
  MEASUREITEMSTRUCT mis = {};
  mis.CtlType = ODT_MENU;
  // A readable address that holds no item record, whereas the 12345 below is not an address of
  // anything; both must be declined.
  mis.itemData = (ULONG_PTR)&mis;
  EXPECT_FALSE(Send(WM_MEASUREITEM, 0, (LPARAM)&mis));
  DRAWITEMSTRUCT dis = {};
  dis.CtlType = ODT_MENU;
  dis.itemData = 12345;
  EXPECT_FALSE(Send(WM_DRAWITEM, 0, (LPARAM)&dis));
  // An item the host drew itself gets its own data back and stays the host's.
  MENUITEMINFOW own = {};
  own.cbSize = sizeof own;
  own.fMask = MIIM_ID | MIIM_TYPE | MIIM_DATA;
  own.fType = MFT_OWNERDRAW;
  own.wID = 9;
  own.dwItemData = 0xABCD;
  InsertMenuItemW(popup_, 1, TRUE, &own);
  Open();
  MEASUREITEMSTRUCT hostItem = {};
  hostItem.CtlType = ODT_MENU;
  hostItem.itemData = ItemData(popup_, 1);
  // While open, the manager's record stands in for the host's value.
  EXPECT_NE(hostItem.itemData, 0xABCDu);
  EXPECT_FALSE(Send(WM_MEASUREITEM, 0, (LPARAM)&hostItem));
  // Although it declines the message, the manager has put the host's value back into the
  // structure, so the host's own handler sees the data it expects.
  EXPECT_EQ(hostItem.itemData, 0xABCDu);
  Close();
  EXPECT_EQ(ItemData(popup_, 1), 0xABCDu);
  EXPECT_TRUE(ItemType(popup_, 1) & MFT_OWNERDRAW);
}

TEST_F(MenuManager, FlagsFontsAndCopies) {
  EXPECT_EQ(mm_.MenuMan_SetFlags(0xFFFFFFFFu), 0u);
  // SetFlags returns the previous flags, which shows that only two bits of 0xFFFFFFFF were kept.
  EXPECT_EQ(mm_.MenuMan_SetFlags(0), 0x30000000u);
  EXPECT_EQ(mm_.MenuMan_Init(), QK_E_INITFAILED);

  // A colour change rebuilds the fonts and keeps the host's flags and item states.
  HMENU bar = CreateMenu();
  HMENU sub = CreatePopupMenu();
  AppendItem(sub, 11, u"Checked", MFT_STRING, MFS_CHECKED | MFS_GRAYED);
  AppendMenuW(bar, MF_POPUP, (UINT_PTR)sub, u"File");
  // A menu attached to a window is destroyed with it, so bar and its submenu need no release of
  // their own.
  SetMenu(host_, bar);
  mm_.MenuMan_SetFlags(QKMENUMAN_TINT);
  // Declined on purpose although the manager acts on it, so the host can still handle the colour
  // change.
  EXPECT_FALSE(Send(WM_SYSCOLORCHANGE, 0, 0));
  EXPECT_EQ(mm_.MenuMan_SetFlags(0), QKMENUMAN_TINT);
  EXPECT_EQ(GetMenuState(sub, 11, MF_BYCOMMAND) & (MF_CHECKED | MF_GRAYED), MF_CHECKED | MF_GRAYED);
  EXPECT_EQ(ItemText(sub, 0), u"Checked");

  // A copy has fonts of its own: both can be released.
  const size_t before = QkUi_LiveHandles();
  {
    TestMenuManager copy(mm_);
    EXPECT_EQ(QkUi_LiveHandles(), before + 2);
    mm_.MenuMan_DeInit();
    EXPECT_EQ(copy.MenuMan_Init(), QK_E_INITFAILED);  // its fonts are there
    copy.MenuMan_DeInit();
  }
  EXPECT_EQ(QkUi_LiveHandles(), before - 2);
}

// Adds a 32-bit memory bitmap to the fixture, so that a single item can be drawn without showing a
// menu and its pixels compared with the expected colours.
class MenuDrawing : public MenuManager {
 protected:
  void SetUp() override {
    MenuManager::SetUp();
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ = CreateBitmap(kW, kH, 1, 32, nullptr);
    old_ = SelectObject(dc_, bitmap_);
  }
  void TearDown() override {
    // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
    if (images_) ImageList_Destroy(images_);
    MenuManager::TearDown();
  }
  // Draws the open item at pos into the whole bitmap; the pixels as 0x00RRGGBB.
  std::vector<DWORD> Draw(int pos, UINT state) {
    const RECT all = {0, 0, kW, kH};
    // Each draw starts from black, so nothing of an earlier draw can satisfy a check.
    FillRect(dc_, &all, (HBRUSH)GetStockObject(BLACK_BRUSH));
    DRAWITEMSTRUCT dis = {};
    dis.CtlType = ODT_MENU;
    dis.itemID = GetMenuItemID(popup_, pos);
    dis.itemAction = ODA_DRAWENTIRE;
    dis.itemState = state;
    dis.hwndItem = (HWND)popup_;
    dis.hDC = dc_;
    dis.rcItem = all;
    dis.itemData = ItemData(popup_, pos);
    EXPECT_TRUE(Send(WM_DRAWITEM, 0, (LPARAM)&dis));
    std::vector<DWORD> px(kW * kH);
    QkUi_ReadPixels(dc_, 0, 0, kW, kH, px.data());
    return px;
  }
  // COLORREF keeps red in the low byte, the pixels keep it in the third: 0x000080FF becomes
  // 0xFF8000.
  static DWORD Rgb(COLORREF c) { return (DWORD)GetRValue(c) << 16 | (DWORD)GetGValue(c) << 8 | GetBValue(c); }
  static constexpr int kW = 200, kH = 26;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  HIMAGELIST images_ = nullptr;
};

TEST_F(MenuDrawing, TextLeftShortcutRightInTheMenuColours) {
  AppendItem(popup_, 101, u"Open");
  Open();
  const std::vector<DWORD> px = Draw(0, 0);
  const DWORD back = Rgb(GetSysColor(COLOR_MENU)), gutter = Rgb(GetSysColor(COLOR_BTNFACE));
  // Row 13, column 2: pixels are stored row by row, so the index is y * kW + x.
  EXPECT_EQ(px[kH / 2 * kW + 2], gutter);
  // Columns with ink: the item text after the gutter, the key name at the right end, and a gap.
  auto inked = [&](int x0, int x1) {
    for (int y = 0; y < kH; ++y)
      for (int x = x0; x < x1; ++x)
        if (px[y * kW + x] != back) return true;
    return false;
  };
  // With 21 the ranges below are columns 24 to 50 for the text, 61 to 128 for the gap, 139 to 178
  // for the key name and 180 to 199 for the empty right margin.
  const int cell = 21;
  EXPECT_TRUE(inked(cell + 3, cell + 30));
  EXPECT_FALSE(inked(cell + 40, kW - cell - 50));
  EXPECT_TRUE(inked(kW - cell - 40, kW - cell));
  EXPECT_FALSE(inked(kW - cell + 1, kW));
}

TEST_F(MenuDrawing, TintPaletteColumnsFollowTheFlags) {
  AppendItem(popup_, 1, u"Item");
  Open();
  const struct {
    UINT flags;
    COLORREF gutter, back;
  } cases[] = {
      {0, GetSysColor(COLOR_BTNFACE), GetSysColor(COLOR_MENU)},
      {QKMENUMAN_TINT, 0x000080FF, 0x00AED7FF},
      {QKMENUMAN_TINT | QKMENUMAN_UICOLORS, 0x008000FF, 0x00DCB9FF},
  };
  for (const auto& c : cases) {
    // Changed while the menu stays open: the colours are chosen at each draw, not at opening.
    mm_.MenuMan_SetFlags(c.flags);
    const std::vector<DWORD> px = Draw(0, 0);
    // Row 0 lies above the text, so columns 2 and 198 show plain background.
    EXPECT_EQ(px[2], Rgb(c.gutter)) << c.flags;
    EXPECT_EQ(px[kW - 2], Rgb(c.back)) << c.flags;
  }
}

TEST_F(MenuDrawing, CheckedImagesArePressedAndPlainChecksUseTheSystemMark) {
  images_ = ImageList_Create(16, 16, ILC_COLOR32, 1, 0);
  HDC screen = GetDC(nullptr);
  // Made from the screen DC, because a new memory DC holds a monochrome bitmap and would give a
  // monochrome one.
  HBITMAP red = CreateCompatibleBitmap(screen, 16, 16);
  ReleaseDC(nullptr, screen);
  HDC mem = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(mem, red);
  HBRUSH brush = CreateSolidBrush(RGB(255, 0, 0));
  const RECT cell = {0, 0, 16, 16};
  FillRect(mem, &cell, brush);
  DeleteObject(brush);
  // The bitmap has to leave the DC before ImageList_Add may use it. The list keeps its own copy,
  // so red can be deleted afterwards.
  SelectObject(mem, old);
  DeleteDC(mem);
  ImageList_Add(images_, red, nullptr);
  DeleteObject(red);
  _qkmenuman_info info = {};
  info.ownerDraw = 1;
  info.images = images_;
  mm_.MenuMan_SetInfo(&info);
  AppendItem(popup_, 102, u"With image");
  AppendItem(popup_, 1, u"Plain");
  Open();
  // One column of 17 x 26: the frame (UI colour 12) inset by 1, the face inset by 2, the image
  // (16 x 16) in the middle.
  std::vector<DWORD> px = Draw(0, ODS_CHECKED);
  EXPECT_EQ(px[1 * kW + 8], Rgb(QkGetUIColor(12)));
  EXPECT_EQ(px[2 * kW + 8], Rgb(QkGetUIColor(COLOR_BTNFACE)));
  // The image is centred in 26 rows, (26 - 16) / 2 = 5, and covers rows 5 to 20; row 13 is inside
  // it.
  EXPECT_EQ(px[(kH / 2) * kW + 8], 0xFF0000u);
  EXPECT_EQ(px[0 * kW + 8], Rgb(GetSysColor(COLOR_BTNFACE)));  // the gutter
  // Selected: the face too is colour 12.
  px = Draw(0, ODS_CHECKED | ODS_SELECTED);
  EXPECT_EQ(px[2 * kW + 8], Rgb(QkGetUIColor(12)));
  // Unchecked: no frame.
  px = Draw(0, 0);
  EXPECT_EQ(px[1 * kW + 8], Rgb(GetSysColor(COLOR_BTNFACE)));
  // A checked item without an image shows the system check on COLOR_3DLIGHT.
  px = Draw(1, ODS_CHECKED);
  // The shape of the system mark is not fixed, so the whole 17-pixel column is searched for both
  // colours instead of testing single pixels.
  bool ink = false, light = false;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < 17; ++x) {
      ink |= px[y * kW + x] == Rgb(GetSysColor(COLOR_MENUTEXT));
      light |= px[y * kW + x] == Rgb(GetSysColor(COLOR_3DLIGHT));
    }
  EXPECT_TRUE(ink);
  EXPECT_TRUE(light);
}

}  // namespace
