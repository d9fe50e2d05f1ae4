// Resources through a language handle: the language module first, the owner module for what it
// lacks; dialog units and sizes; menus loaded, culled, cleaned and searched; accelerators; raw
// resources; images from the owner module only.
#include "base/qkresource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/qkformat.h"
#include "base/qklang_internal.h"
#include "data/uiowner_ids.h"
#include "fake_ui_services.h"
#include "test_text.h"
#include "platform/ui/uitest.h"

namespace {

class LangResources : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = LoadLibraryW(qktest::Utf8ToUtf16(QK_UIOWNER_PATH).c_str());
    ASSERT_NE(owner_, nullptr);
    ASSERT_EQ(QkLang_Open(&h_, owner_, 1033, 0), S_OK);
    ASSERT_NE(h_->langModule, h_->owner) << "the German module beside the owner";
  }
  void TearDown() override {
    QkLang_Close(h_);
    FreeLibrary(owner_);
    QkUi_PumpIdle();
    QkUi_ResetState();
  }
  // The handle as a language change to German leaves it.
  void German() {
    h_->lcid = 1031;
    h_->useLangModule = TRUE;
  }
  static std::u16string Caption(HWND w) {
    WCHAR text[64] = {};
    GetWindowTextW(w, text, 64);
    return text;
  }
  HMODULE owner_ = nullptr;
  HQKLANG h_ = nullptr;
};

TEST_F(LangResources, DialogsFromTheLanguageModuleWhenItHasThem) {
  const struct {
    bool german;
    WORD id;
    const char16_t* caption;
  } cases[] = {{false, IDD_BOTH, u"Owner both"},
               {false, IDD_OWNERONLY, u"Owner only"},
               {true, IDD_BOTH, u"Sprache beide"},
               {true, IDD_OWNERONLY, u"Owner only"}};
  for (const auto& c : cases) {
    if (c.german) German();
    HWND dlg = QkCreateDialogParam(h_, MAKEINTRESOURCEW(c.id), nullptr, nullptr, 0);
    ASSERT_NE(dlg, nullptr) << c.id;
    EXPECT_EQ(Caption(dlg), c.caption);
    DestroyWindow(dlg);
  }
  // The language module's template is cut short: refused, and the owner's serves.
  HWND fallback = QkCreateDialogParam(h_, MAKEINTRESOURCEW(IDD_BROKEN), nullptr, nullptr, 0);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(Caption(fallback), u"Owner fallback");
  DestroyWindow(fallback);
  EXPECT_EQ(QkCreateDialogParam(h_, MAKEINTRESOURCEW(999), nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(QkDialogBoxParam(h_, MAKEINTRESOURCEW(999), nullptr, nullptr, 0), -1);
  EXPECT_EQ(QkCreateDialogParam(nullptr, MAKEINTRESOURCEW(IDD_BOTH), nullptr, nullptr, 0), nullptr);
}

TEST_F(LangResources, RawResourcesFollowTheSameRule) {
  German();
  DWORD size = 0;
  HGLOBAL g = QkLoadResourceCustom(h_, u"Blob", RT_RCDATA, &size);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(LockResource(g)), size), "sprache");
  g = QkLoadResourceCustom(h_, u"OwnerBlob", RT_RCDATA, &size);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(LockResource(g)), size), "only");
  size = 77;
  EXPECT_EQ(QkLoadResourceCustom(h_, u"Nothing", RT_RCDATA, &size), nullptr);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(QkFindResInstance(h_, u"Blob", RT_RCDATA), h_->langModule);
  EXPECT_EQ(QkFindResInstance(h_, u"OwnerBlob", RT_RCDATA), owner_);
  EXPECT_EQ(QkFindResInstance(h_, u"Nothing", RT_RCDATA), owner_);
  // The type list: each type in the language module first, then each in the owner module.
  const LPCWSTR types[] = {RT_MENU, RT_RCDATA};
  UINT index = 9;
  EXPECT_NE(QkFindResourceMulti(h_, u"OwnerBlob", types, 2, &index), nullptr);
  EXPECT_EQ(index, 1u);
  index = 9;
  EXPECT_EQ(QkFindResourceMulti(h_, u"Nothing", types, 2, &index), nullptr);
  EXPECT_EQ(index, 9u);
  HRSRC r = QkFindResource(h_, u"Blob", RT_RCDATA);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(QkSizeofResource(h_, r), 7u);
  EXPECT_NE(QkLoadResource(h_, r), nullptr);
}

TEST_F(LangResources, AcceleratorsOfTheLanguageModuleAreCopiedWhole) {
  HACCEL english = QkLoadAccelerators(h_, MAKEINTRESOURCEW(IDA_MAIN));
  ASSERT_NE(english, nullptr);
  EXPECT_EQ(CopyAcceleratorTableW(english, nullptr, 0), 1);
  German();
  HACCEL german = QkLoadAccelerators(h_, MAKEINTRESOURCEW(IDA_MAIN));
  ASSERT_NE(german, nullptr);
  ACCEL entries[4] = {};
  ASSERT_EQ(CopyAcceleratorTableW(german, entries, 4), 2);
  EXPECT_EQ(entries[1].cmd, 42);
  EXPECT_EQ(entries[1].fVirt & 0x80, 0);
  DestroyAcceleratorTable(german);
}

TEST_F(LangResources, MenusLoseTheMarkerInsideSubmenusOnly) {
  HMENU menu = QkLoadMenu(h_, MAKEINTRESOURCEW(IDM_MAIN));
  ASSERT_NE(menu, nullptr);
  WCHAR text[64];
  GetMenuStringW(menu, 0, text, 64, MF_BYPOSITION);
  EXPECT_EQ(std::u16string(text), u"^*File");  // top-level items are not touched
  GetMenuStringW(menu, 10, text, 64, MF_BYCOMMAND);
  EXPECT_EQ(std::u16string(text), u"Open");
  GetMenuStringW(menu, 15, text, 64, MF_BYCOMMAND);
  EXPECT_EQ(std::u16string(text), u"Deep");
  DestroyMenu(menu);
  German();
  menu = QkLoadMenu(h_, MAKEINTRESOURCEW(IDM_MAIN));
  GetMenuStringW(menu, 10, text, 64, MF_BYCOMMAND);
  EXPECT_EQ(std::u16string(text), u"Offnen");
  DestroyMenu(menu);
}

// The file submenu of the owner's menu: Open Save | Cut Copy | Exit More>(Deep).
std::u16string Shape(HMENU menu) {
  std::u16string s;
  const int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    if (HMENU sub = GetSubMenu(menu, i)) {
      s += u"(" + Shape(sub) + u")";
    } else if (GetMenuState(menu, (UINT)i, MF_BYPOSITION) & MF_SEPARATOR) {
      s += u"|";
    } else {
      WCHAR text[32];
      GetMenuStringW(menu, (UINT)i, text, 32, MF_BYPOSITION);
      s += text[0];
    }
  }
  return s;
}

TEST_F(LangResources, CullingAndCleaningMenus) {
  const struct {
    std::vector<UINT> ids;
    int count;
    BOOL clean;
    const char16_t* shape;
  } cases[] = {
      {{}, 0, FALSE, u"(OS|CC|E(D))H"},
      {{12, 13}, 2, TRUE, u"(OS|E(D))H"},          // a run of separators shrinks to one
      {{12, 13}, 2, FALSE, u"(OS||E(D))H"},        // without clean they stay
      {{14, 15, 0}, -1, TRUE, u"(OS|CC)H"},          // the emptied submenu goes, with the separator ending
      {{10, 11, 0, 12}, 4, TRUE, u"(CC|E(D))H"},   // the list ends at its first 0
      {{10, 11, 12, 13, 14, 15}, 6, TRUE, u"H"},   // an emptied submenu leaves its parent
      {{10, 11, 12, 13, 14, 15, 16}, 7, TRUE, u""},  // the emptied top menu itself stays
      {{12, 13, 14}, 1, TRUE, u"(OS|C|E(D))H"},    // only count ids are used
  };
  for (const auto& c : cases) {
    HMENU menu = QkLoadCulledMenu(h_, MAKEINTRESOURCEW(IDM_MAIN), c.ids.data(), c.count, c.clean);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(Shape(menu), c.shape) << c.ids.size() << " ids, count " << c.count;
    EXPECT_TRUE(IsMenu(menu));
    DestroyMenu(menu);
  }
}

TEST_F(LangResources, FindingCommandsInMenus) {
  HMENU menu = QkLoadMenu(h_, MAKEINTRESOURCEW(IDM_MAIN));
  HMENU file = GetSubMenu(menu, 0), more = GetSubMenu(file, 7);
  HMENU found = nullptr;
  UINT pos = 99;
  ASSERT_TRUE(QkFindSubMenu(menu, 15, &found, &pos));
  EXPECT_EQ(found, more);
  EXPECT_EQ(pos, 0u);
  pos = 99;
  ASSERT_TRUE(QkFindSubMenu(menu, 16, &found, &pos));
  EXPECT_EQ(found, menu);
  EXPECT_EQ(pos, 99u);  // not written for a command of the menu itself
  EXPECT_FALSE(QkFindSubMenu(menu, 77, &found, &pos));
  EXPECT_EQ(QkGetSubmenuByID(menu, 11, &pos), file);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(QkGetSubmenuByID(menu, 15, &pos), more);
  EXPECT_EQ(QkGetSubmenuByID(menu, 16, &pos), menu);
  EXPECT_EQ(pos, (UINT)-1);
  EXPECT_EQ(QkGetSubmenuByID(menu, 77, &pos), nullptr);
  EXPECT_EQ(pos, (UINT)-1);
  // Graying.
  const UINT gray[] = {10, 0, 11};
  QkGrayMenu(menu, gray, -1);
  EXPECT_TRUE(GetMenuState(menu, 10, MF_BYCOMMAND) & MF_GRAYED);
  EXPECT_FALSE(GetMenuState(menu, 11, MF_BYCOMMAND) & MF_GRAYED);
  QkGrayAllMenuItems(file);
  EXPECT_TRUE(GetMenuState(menu, 13, MF_BYCOMMAND) & MF_GRAYED);
  QkEnableAllMenuItems(file);
  EXPECT_FALSE(GetMenuState(menu, 10, MF_BYCOMMAND) & MF_GRAYED);
  DestroyMenu(menu);
}

TEST_F(LangResources, MenuTokensAreReplacedInPlace) {
  QkPrintF_InitTokens();
  ASSERT_TRUE(QkPrintF_AddToken(u"AppName", u"Cutter"));
  HMENU menu = CreateMenu(), sub = CreatePopupMenu();
  AppendMenuW(sub, MF_STRING, 5, u"About $(AppName)...");
  AppendMenuW(sub, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_POPUP, (UINT_PTR)sub, u"$(AppName)");
  QkMenuReplaceTokens(menu);
  EXPECT_EQ(Shape(menu), u"(A|)");
  WCHAR text[64];
  GetMenuStringW(menu, 5, text, 64, MF_BYCOMMAND);
  EXPECT_EQ(std::u16string(text), u"About Cutter...");
  GetMenuStringW(menu, 0, text, 64, MF_BYPOSITION);
  EXPECT_EQ(std::u16string(text), u"Cutter");
  EXPECT_EQ(GetSubMenu(menu, 0), sub);
  DestroyMenu(menu);
  QkPrintF_DeleteToken(u"AppName");
}

TEST_F(LangResources, ImagesComeFromTheOwnerOrTheSystem) {
  EXPECT_EQ(QkLoadCursor(nullptr, IDC_ARROW), LoadCursorW(nullptr, IDC_ARROW));
  EXPECT_EQ(QkLoadCursor(nullptr, IDC_WAIT), LoadCursorW(nullptr, IDC_WAIT));
  EXPECT_EQ(QkLoadIcon(nullptr, IDI_WARNING), LoadIconW(nullptr, IDI_WARNING));
  HBITMAP check = QkLoadBitmap(nullptr, MAKEINTRESOURCEW(OBM_CHECK));
  EXPECT_NE(check, nullptr);
  DeleteObject(check);
  German();
  EXPECT_EQ(QkLoadBitmap(h_, MAKEINTRESOURCEW(OBM_CHECK)), nullptr);  // the owner has no such bitmap
}

TEST_F(LangResources, DialogSizes) {
  SIZE units = {};
  ASSERT_TRUE(QkGetDialogUnitsForFont(u"MS Shell Dlg", 8, 400, DEFAULT_CHARSET, 0, &units));
  EXPECT_GT(units.cx, 3);
  EXPECT_GT(units.cy, 10);
  // A template with its own font is measured in that font's units.
  DWORD bytes = 0;
  const void* sized = LockResource(QkLoadResourceCustom(h_, MAKEINTRESOURCEW(IDD_SIZED), RT_DIALOG, &bytes));
  ASSERT_NE(sized, nullptr);
  const DWORD sizedBytes = bytes;
  SIZE arial = {};
  ASSERT_TRUE(QkGetDialogUnitsForFont(u"Arial", 10, 400, DEFAULT_CHARSET, 0, &arial));
  SIZE size = {};
  EXPECT_EQ(QkGetDialogSizeIndirect(h_, sized, &size), 1);
  EXPECT_EQ(size.cx, MulDiv(200, arial.cx, 4));
  EXPECT_EQ(size.cy, MulDiv(100, arial.cy, 8));
  // Without DS_SETFONT: the UI font's character size.
  const void* noFont = LockResource(QkLoadResourceCustom(h_, MAKEINTRESOURCEW(IDD_NOFONT), RT_DIALOG, &bytes));
  qktest::FakeUiServices fake;
  const tQKUIFONTSIZE* ui = qk::UiFontSize(100);
  EXPECT_EQ(QkGetDialogSizeIndirect(h_, noFont, &size), 1);
  EXPECT_EQ(size.cx, MulDiv(80, ui->cx, 4));
  EXPECT_EQ(size.cy, MulDiv(40, ui->cy, 8));
  // By id: the same measure on an English system at 96 dpi.
  SIZE byId = {};
  ASSERT_TRUE(QkGetDialogSize(h_, IDD_SIZED, nullptr, 0, &byId));
  EXPECT_EQ(byId.cx, MulDiv(200, arial.cx, 4));
  EXPECT_FALSE(QkGetDialogSize(h_, 999, nullptr, 0, &byId));
  // A header cut short is not read past its end.
  EXPECT_FALSE(qk::DialogSizeFromTemplate(sized, 20, &size));
  EXPECT_TRUE(qk::DialogSizeFromTemplate(sized, sizedBytes, &size));
}

}  // namespace
