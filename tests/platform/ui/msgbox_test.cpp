// The message box: our own "#32770" dialog (a hook sees it made), its button sets, the default
// button, Esc, the icon, and the answer of a scripted click.
#include "dialog_fixture.h"

namespace {

class MessageBoxTest : public DialogTest {
 protected:
  static std::vector<std::pair<std::u16string, std::u16string>>& Created() {
    static std::vector<std::pair<std::u16string, std::u16string>> v;
    return v;
  }
  static LRESULT CALLBACK Hook(int code, WPARAM wp, LPARAM lp) {
    auto* cwp = reinterpret_cast<CWPSTRUCT*>(lp);
    if (code == HC_ACTION && cwp->message == WM_CREATE) {
      WCHAR cls[32] = {};
      GetClassNameW(cwp->hwnd, cls, 32);
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(cwp->lParam);
      Created().emplace_back(cls, cs->lpszName ? cs->lpszName : u"");
    }
    return CallNextHookEx(nullptr, code, wp, lp);
  }
};

TEST_F(MessageBoxTest, HookSeesTheDialogAndTheClickAnswers) {
  HWND owner = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 500, 400);
  Created().clear();
  HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, Hook, nullptr, GetCurrentThreadId());
  ASSERT_TRUE(hook);
  bool ownerDisabled = false;
  std::u16string text;
  bool hasIcon = false;
  ModalScript script;
  script.OnWindow(u"#32770", u"Question", [&](HWND box) {
    ownerDisabled = !IsWindowEnabled(owner);
    text = WindowText(GetDlgItem(box, 0xFFFF));
    hasIcon = SendDlgItemMessageW(box, 20, STM_GETICON, 0, 0) != 0;
    return QkUi_ClickItem(box, IDNO) != FALSE;
  });
  QkUi_TakeBeeps(nullptr);
  EXPECT_EQ(MessageBoxW(owner, u"Save the changes?", u"Question", MB_YESNO | MB_ICONQUESTION), IDNO);
  UnhookWindowsHookEx(hook);
  EXPECT_NE(std::find(Created().begin(), Created().end(), std::make_pair(std::u16string(u"#32770"), std::u16string(u"Question"))),
            Created().end());
  EXPECT_TRUE(ownerDisabled);
  EXPECT_TRUE(IsWindowEnabled(owner));
  EXPECT_EQ(text, u"Save the changes?");
  EXPECT_TRUE(hasIcon);
  UINT beep = 0;
  EXPECT_EQ(QkUi_TakeBeeps(&beep), 1);
  EXPECT_EQ(beep, UINT(MB_ICONQUESTION));
}

// Keys on each set: Enter takes the default button, Esc takes Cancel (or OK when it is alone) and
// does nothing where there is neither.
TEST_F(MessageBoxTest, ButtonSetsAndKeys) {
  struct Case {
    UINT type;
    std::vector<int> buttons;
    UINT key;
    int answer;  // 0: the key did nothing; the box is then answered with the first button
  } cases[] = {
      {MB_OK, {IDOK}, VK_ESCAPE, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, {IDOK, IDCANCEL}, VK_RETURN, IDCANCEL},
      {MB_OKCANCEL, {IDOK, IDCANCEL}, VK_ESCAPE, IDCANCEL},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, {IDYES, IDNO, IDCANCEL}, VK_RETURN, IDCANCEL},
      {MB_YESNO, {IDYES, IDNO}, VK_ESCAPE, 0},
      {MB_YESNO | MB_DEFBUTTON2, {IDYES, IDNO}, VK_RETURN, IDNO},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, {IDABORT, IDRETRY, IDIGNORE}, VK_RETURN, IDRETRY},
      {MB_RETRYCANCEL, {IDRETRY, IDCANCEL}, VK_RETURN, IDRETRY},
      {MB_CANCELTRYCONTINUE, {IDCANCEL, IDTRYAGAIN, IDCONTINUE}, VK_ESCAPE, IDCANCEL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<int> present;
    ModalScript script;
    script.OnWindow(u"#32770", u"Box", [&](HWND box) {
      for (int id = 1; id <= 11; ++id)
        if (GetDlgItem(box, id)) present.push_back(id);
      QkUi_Key(c.key, TRUE);
      QkUi_Key(c.key, FALSE);
      return true;
    });
    if (!c.answer) {
      script.Do([&] {
        HWND box = FindWindowW(u"#32770", u"Box");
        return box && QkUi_ClickItem(box, c.buttons[0]);
      });
    }
    EXPECT_EQ(MessageBoxW(nullptr, u"Text", u"Box", c.type), c.answer ? c.answer : c.buttons[0]);
    std::vector<int> want = c.buttons;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(present, want);
    QkUi_ResetInput();
  }
}

// A message box inside a modal dialog: the inner loop runs the steps after the one that opened it.
TEST_F(MessageBoxTest, NestedInADialog) {
  DlgBuilder b(false, DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION, 0, 0, 100, 40, u"Outer");
  b.Item(kButton, u"Ask", BS_PUSHBUTTON | WS_TABSTOP, 5, 5, 40, 14, 50);
  int inner = 0;
  dlgHandler = [&](HWND dlg, UINT msg, WPARAM wp, LPARAM) -> std::optional<INT_PTR> {
    if (msg == WM_COMMAND && LOWORD(wp) == 50) {
      inner = MessageBoxW(dlg, u"Sure?", u"Inner", MB_OKCANCEL);
      EndDialog(dlg, 7);
      return TRUE;
    }
    return std::nullopt;
  };
  ModalScript script;
  script.OnWindow(u"#32770", u"Outer", [](HWND dlg) { return QkUi_ClickItem(dlg, 50) != FALSE; })
      .OnWindow(u"#32770", u"Inner", [](HWND box) { return QkUi_ClickItem(box, IDCANCEL) != FALSE; });
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, b.Get(), nullptr, DlgProc, 0), 7);
  EXPECT_EQ(inner, IDCANCEL);
}

}  // namespace
