// The dialog manager: dialog units and placement from memory and compiled templates, modal runs
// driven by scripts, keyboard navigation, and templates that are malformed.
#include "dialog_fixture.h"
#include "platform/ui/user/dlg_template.h"

namespace {

constexpr DWORD kDialogStyle = DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;

RECT ChildRect(HWND dlg, int id) {
  RECT r;
  GetWindowRect(GetDlgItem(dlg, id), &r);
  MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// The same dialog from a memory template (both forms) and from the compiled resources: "MS Shell
// Dlg" 8 gives base units 7 x 14, so 107 x 55 units make a 187 x 96 client area.
TEST_F(DialogTest, DialogUnitsPlaceControlsAndSizeTheWindow) {
  auto check = [](HWND dlg, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(dlg);
    RECT cr;
    GetClientRect(dlg, &cr);
    EXPECT_EQ(cr.right, 187);
    EXPECT_EQ(cr.bottom, 96);
    RECT wr, expect = {0, 0, 187, 96};
    GetWindowRect(dlg, &wr);
    AdjustWindowRectEx(&expect, DWORD(GetWindowLongW(dlg, GWL_STYLE)), FALSE, DWORD(GetWindowLongW(dlg, GWL_EXSTYLE)));
    EXPECT_EQ(wr.right - wr.left, expect.right - expect.left);
    EXPECT_EQ(wr.bottom - wr.top, expect.bottom - expect.top);
    EXPECT_TRUE(GetWindowLongW(dlg, GWL_EXSTYLE) & WS_EX_DLGMODALFRAME);
    struct {
      int id, x, y, cx, cy;
    } items[] = {{1000, 7, 7, 93, 12}, {IDOK, 7, 34, 50, 14}, {IDCANCEL, 50, 34, 50, 14}};
    for (auto& it : items) {
      const RECT r = ChildRect(dlg, it.id);
      EXPECT_EQ(r.left, MulDiv(it.x, 7, 4)) << it.id;
      EXPECT_EQ(r.top, MulDiv(it.y, 14, 8)) << it.id;
      EXPECT_EQ(r.right - r.left, MulDiv(it.cx, 7, 4)) << it.id;
      EXPECT_EQ(r.bottom - r.top, MulDiv(it.cy, 14, 8)) << it.id;
    }
    RECT du = {4, 8, 107, 55};
    EXPECT_TRUE(MapDialogRect(dlg, &du));
    EXPECT_EQ(du.left, 7);
    EXPECT_EQ(du.top, 14);
    EXPECT_EQ(du.right, 187);
    EXPECT_EQ(du.bottom, 96);
    EXPECT_EQ(SendMessageW(dlg, DM_GETDEFID, 0, 0), MAKELONG(IDOK, DC_HASDEFID));
    EXPECT_EQ(GetFocus(), GetDlgItem(dlg, 1000));  // the first tab stop after WM_INITDIALOG
    // Every control got the dialog's font.
    const LRESULT font = SendMessageW(dlg, WM_GETFONT, 0, 0);
    EXPECT_NE(font, 0);
    EXPECT_EQ(SendMessageW(GetDlgItem(dlg, IDOK), WM_GETFONT, 0, 0), font);
  };
  for (bool ex : {true, false}) {
    DlgBuilder b(ex, kDialogStyle | WS_VISIBLE, 0, 0, 107, 55, u"Units");
    b.Item(kEdit, u"", WS_BORDER | WS_TABSTOP, 7, 7, 93, 12, 1000)
        .Item(kButton, u"OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 7, 34, 50, 14, IDOK)
        .Item(kButton, u"Cancel", BS_PUSHBUTTON | WS_TABSTOP, 50, 34, 50, 14, IDCANCEL);
    HWND dlg = Modeless(b);
    check(dlg, ex ? "extended template" : "plain template");
    DestroyWindow(dlg);
  }
  HWND dlg = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101), nullptr, DlgProc, 0);
  ShowWindow(dlg, SW_SHOWNORMAL);  // made hidden: its focus comes with the activation
  check(dlg, "compiled resource");
  DestroyWindow(dlg);
  EXPECT_EQ(CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(999), nullptr, DlgProc, 0), nullptr);

  // A template that names a menu gets it as its bar, above a client area of the same size.
  dlg = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(102), nullptr, DlgProc, 0);
  ASSERT_TRUE(dlg);
  HMENU bar = GetMenu(dlg);
  ASSERT_TRUE(bar);
  EXPECT_EQ(GetMenuItemID(GetSubMenu(bar, 0), 0), 100u);
  RECT rc;
  GetClientRect(dlg, &rc);
  EXPECT_EQ(rc.right, 187);
  EXPECT_EQ(rc.bottom, 96);
  DestroyWindow(dlg);
  DestroyMenu(bar);  // a dialog's menu bar is the caller's to free, as for any window here
}

// A modal run: the owner is disabled while it lasts and hears WM_ENTERIDLE; a scripted click
// ends it with that button's id; the owner is enabled again and the dialog is gone.
TEST_F(DialogTest, ModalRunReturnsTheScriptedClick) {
  HWND owner = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 400, 300);
  ASSERT_TRUE(owner);
  DlgBuilder b(true, kDialogStyle, 0, 0, 107, 55, u"Pick");
  b.Item(kButton, u"OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 7, 34, 50, 14, IDOK)
      .Item(kButton, u"&Retry", BS_PUSHBUTTON | WS_TABSTOP, 50, 34, 50, 14, IDRETRY);
  dlgHandler = [](HWND dlg, UINT msg, WPARAM wp, LPARAM) -> std::optional<INT_PTR> {
    if (msg == WM_COMMAND) {
      EndDialog(dlg, LOWORD(wp));
      return TRUE;
    }
    return std::nullopt;
  };
  bool disabledDuring = false;
  HWND seenDlg = nullptr;
  ModalScript script;
  script.OnWindow(u"#32770", u"Pick", [&](HWND dlg) {
    seenDlg = dlg;
    disabledDuring = !IsWindowEnabled(owner);
    return QkUi_ClickItem(dlg, IDRETRY) != FALSE;
  });
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, b.Get(), owner, DlgProc, 0), IDRETRY);
  EXPECT_TRUE(disabledDuring);
  EXPECT_TRUE(IsWindowEnabled(owner));
  EXPECT_FALSE(IsWindow(seenDlg));
  auto idle = Got(WM_ENTERIDLE);
  ASSERT_FALSE(idle.empty());
  EXPECT_EQ(idle[0].hwnd, owner);
  EXPECT_EQ(idle[0].wp, WPARAM(MSGF_DIALOGBOX));
  EXPECT_EQ(reinterpret_cast<HWND>(idle[0].lp), seenDlg);
}

// Nobody ends the dialog: after the time-out the run fails with the window tree, returns -1, and
// leaves the owner enabled and no dialog behind.
TEST_F(DialogTest, ModalRunWithoutAStepFails) {
  HWND owner = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 400, 300);
  DlgBuilder b(false, kDialogStyle, 0, 0, 80, 40, u"Stuck");
  b.Item(kButton, u"OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 7, 20, 50, 14, IDOK);
  ModalScript script(true);
  QkUi_SetModalTimeout(50);
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, b.Get(), owner, DlgProc, 0), -1);
  EXPECT_NE(script.Failures().find("modal loop: no script step for 50 ms"), std::string::npos) << script.Failures();
  EXPECT_NE(script.Failures().find("\"#32770\" \"Stuck\""), std::string::npos) << script.Failures();
  EXPECT_NE(script.Failures().find("\"Button\" \"OK\""), std::string::npos) << script.Failures();
  EXPECT_TRUE(IsWindowEnabled(owner));
  EXPECT_EQ(FindWindowW(u"#32770", u"Stuck"), nullptr);
}

// Keyboard navigation through IsDialogMessageW, each case on a fresh dialog.
TEST_F(DialogTest, NavigationTable) {
  enum { kLabel = 10, kName = 11, kRed = 20, kGreen = 21, kBlue = 22, kCheck = 30, kNotes = 40 };
  struct Case {
    const char* what;
    int from;
    UINT vk, modifier;
    int focus;    // afterwards
    int command;  // the command the dialog got (0: none)
    int checked;  // a control that must be checked afterwards (0: none)
  } cases[] = {
      {"Tab to the group's tab stop", kName, VK_TAB, 0, kRed, 0, 0},
      {"Shift+Tab back", kCheck, VK_TAB, VK_SHIFT, kRed, 0, 0},
      {"Tab wraps past the label", IDCANCEL, VK_TAB, 0, kName, 0, 0},
      {"Tab into a push button", IDOK, VK_TAB, 0, IDCANCEL, 0, 0},
      {"Down in a group checks", kRed, VK_DOWN, 0, kGreen, 0, kGreen},
      {"Down wraps in the group", kBlue, VK_DOWN, 0, kRed, 0, kRed},
      {"Up in the group", kGreen, VK_UP, 0, kRed, 0, kRed},
      {"Enter: the default button", kName, VK_RETURN, 0, kName, IDOK, 0},
      {"Enter on a push button", IDCANCEL, VK_RETURN, 0, IDCANCEL, IDCANCEL, 0},
      {"Esc", kName, VK_ESCAPE, 0, kName, IDCANCEL, 0},
      {"Alt+mnemonic of a label", kCheck, 'N', VK_MENU, kName, 0, 0},
      {"mnemonic typed on a button", IDOK, 'C', 0, kCheck, 0, kCheck},
      {"letters stay in an edit", kName, 'C', 0, kName, 0, 0},
      {"Enter stays in a multi-line edit", kNotes, VK_RETURN, 0, kNotes, 0, 0},
      {"Tab leaves a multi-line edit", kNotes, VK_TAB, 0, IDOK, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DlgBuilder b(true, kDialogStyle | WS_VISIBLE, 0, 0, 200, 150, u"Keys");
    b.Item(kStatic, u"&Name:", SS_LEFT, 7, 7, 40, 8, kLabel)
        .Item(kEdit, u"", WS_BORDER | WS_TABSTOP, 50, 7, 100, 12, kName)
        .Item(kButton, u"Red", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 7, 25, 50, 10, kRed)
        .Item(kButton, u"Green", BS_AUTORADIOBUTTON, 7, 37, 50, 10, kGreen)
        .Item(kButton, u"Blue", BS_AUTORADIOBUTTON, 7, 49, 50, 10, kBlue)
        .Item(kButton, u"&Check", BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP, 7, 65, 60, 10, kCheck)
        .Item(kEdit, u"", ES_MULTILINE | ES_WANTRETURN | WS_BORDER | WS_TABSTOP, 7, 80, 150, 30, kNotes)
        .Item(kButton, u"OK", BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 80, 120, 50, 14, IDOK)
        .Item(kButton, u"Cancel", BS_PUSHBUTTON | WS_TABSTOP, 140, 120, 50, 14, IDCANCEL);
    HWND dlg = Modeless(b);
    ASSERT_TRUE(dlg);
    SendMessageW(dlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dlg, c.from)), TRUE);
    PumpDialog(dlg);
    ASSERT_EQ(GetFocus(), GetDlgItem(dlg, c.from));
    commands.clear();
    Press(dlg, c.vk, c.modifier);
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), c.focus);
    std::vector<int> got;
    for (auto& cmd : commands)
      if (cmd.code == BN_CLICKED && (cmd.id == IDOK || cmd.id == IDCANCEL)) got.push_back(cmd.id);
    EXPECT_EQ(got, c.command ? std::vector<int>{c.command} : std::vector<int>{});
    if (c.checked) {
      EXPECT_EQ(IsDlgButtonChecked(dlg, c.checked), UINT(BST_CHECKED));
    }
    for (int radio : {kRed, kGreen, kBlue}) {
      if (radio != c.checked) {
        EXPECT_EQ(IsDlgButtonChecked(dlg, radio), UINT(BST_UNCHECKED)) << radio;
      }
    }
    if (c.from == kName && c.vk == 'C') {
      EXPECT_EQ(WindowText(GetDlgItem(dlg, kName)), u"c");
    }
    if (c.from == kNotes && c.vk == VK_RETURN) {
      EXPECT_EQ(WindowText(GetDlgItem(dlg, kNotes)), u"\r\n");
    }
    if (c.focus == IDCANCEL && c.vk == VK_TAB) {  // the default look follows the focused push button
      EXPECT_EQ(GetWindowLongW(GetDlgItem(dlg, IDCANCEL), GWL_STYLE) & BS_TYPEMASK, LONG(BS_DEFPUSHBUTTON));
      EXPECT_EQ(GetWindowLongW(GetDlgItem(dlg, IDOK), GWL_STYLE) & BS_TYPEMASK, LONG(BS_PUSHBUTTON));
    }
    QkUi_ResetInput();
  }
}

// WM_NEXTDLGCTL by direction and by handle; an edit reached so gets its text selected.
TEST_F(DialogTest, NextDlgCtl) {
  DlgBuilder b(false, kDialogStyle | WS_VISIBLE, 0, 0, 150, 60, u"Next");
  b.Item(kEdit, u"abc", WS_BORDER | WS_TABSTOP, 7, 7, 60, 12, 1)
      .Item(kButton, u"B", BS_PUSHBUTTON | WS_TABSTOP, 7, 25, 40, 14, 2)
      .Item(kEdit, u"xyz", WS_BORDER | WS_TABSTOP | WS_DISABLED, 70, 7, 60, 12, 3)
      .Item(kButton, u"C", BS_PUSHBUTTON | WS_TABSTOP, 50, 25, 40, 14, 4);
  HWND dlg = Modeless(b);
  ASSERT_TRUE(dlg);
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 1);
  SendMessageW(dlg, WM_NEXTDLGCTL, 0, FALSE);
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 2);
  SendMessageW(dlg, WM_NEXTDLGCTL, 0, FALSE);  // the disabled edit is passed over
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 4);
  SendMessageW(dlg, WM_NEXTDLGCTL, 1, FALSE);
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 2);
  SendMessageW(dlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dlg, 1)), TRUE);
  DWORD a = 0, z = 0;
  SendDlgItemMessageW(dlg, 1, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&z));
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(z, 3u);
  EXPECT_EQ(GetNextDlgTabItem(dlg, GetDlgItem(dlg, 4), FALSE), GetDlgItem(dlg, 1));
  EXPECT_EQ(GetNextDlgTabItem(dlg, nullptr, TRUE), GetDlgItem(dlg, 4));
}

// Malformed templates: every truncation of a good one, a count past the end, an unknown class
// ordinal, an extended form of another version. None makes a window.
TEST_F(DialogTest, MalformedTemplatesFail) {
  DlgBuilder good(true, kDialogStyle, 0, 0, 100, 50, u"T");
  good.Item(kButton, u"OK", BS_PUSHBUTTON, 1, 2, 3, 4, 1).Item(kStatic, u"s", SS_LEFT, 1, 2, 3, 4, 2);
  qkui::DlgTemplate t;
  const std::vector<uint8_t> bytes = good.Bytes();
  ASSERT_TRUE(qkui::ParseDialogTemplate(bytes.data(), bytes.size(), &t));
  EXPECT_EQ(t.items.size(), 2u);
  EXPECT_EQ(t.items[1].cls, u"Static");
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + ptrdiff_t(n));  // exactly n bytes
    EXPECT_FALSE(qkui::ParseDialogTemplate(cut.data(), cut.size(), &t)) << n;
  }
  struct {
    const char* what;
    size_t at;
    std::vector<uint8_t> patch;
  } bad[] = {
      {"count past the end", 16, {0xFF, 0x00}},
      {"unknown class ordinal", 0, {}},
      {"extended form of version 2", 0, {0x02, 0x00}},
  };
  for (auto& c : bad) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> v = bytes;
    if (c.patch.empty()) {
      // The first item's class ordinal: 0x80 becomes 0x86.
      for (size_t i = 0; i + 3 < v.size(); ++i)
        if (v[i] == 0xFF && v[i + 1] == 0xFF && v[i + 2] == 0x80 && v[i + 3] == 0x00) {
          v[i + 2] = 0x86;
          break;
        }
    } else {
      std::copy(c.patch.begin(), c.patch.end(), v.begin() + ptrdiff_t(c.at));
    }
    EXPECT_FALSE(qkui::ParseDialogTemplate(v.data(), v.size(), &t));
    SetLastError(0);
    if (c.at != 16) {  // within the buffer: the memory form fails the same way
      EXPECT_EQ(CreateDialogIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(v.data()), nullptr, DlgProc, 0),
                nullptr);
      EXPECT_NE(GetLastError(), 0u);
    }
  }
  // A class nobody registered fails the creation, unless DS_NOFAILCREATE.
  for (DWORD extra : {0u, DWORD(DS_NOFAILCREATE)}) {
    DlgBuilder b(false, kDialogStyle | extra, 0, 0, 100, 50, u"Missing");
    b.Item(kButton, u"OK", BS_PUSHBUTTON, 1, 2, 30, 14, 1);
    std::vector<uint8_t>& v = b.Bytes();
    b.Align4().U32(WS_CHILD | WS_VISIBLE).U32(0).U16(1).U16(1).U16(5).U16(5).U16(2).Str(u"NoSuchClass").U16(0).U16(0);
    v[8] = 2;  // two items
    HWND dlg = CreateDialogIndirectParamW(nullptr, b.Get(), nullptr, DlgProc, 0);
    if (extra) {
      ASSERT_TRUE(dlg);
      EXPECT_TRUE(GetDlgItem(dlg, 1));
      DestroyWindow(dlg);
    } else {
      EXPECT_EQ(dlg, nullptr);
      EXPECT_EQ(FindWindowW(u"#32770", u"Missing"), nullptr);
    }
  }
}

}  // namespace
