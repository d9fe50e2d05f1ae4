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
  HICON icon = nullptr;
  ModalScript script;
  script.OnWindow(u"#32770", u"Question", [&](HWND box) {
    ownerDisabled = !IsWindowEnabled(owner);
    text = WindowText(GetDlgItem(box, 0xFFFF));
    icon = reinterpret_cast<HICON>(SendDlgItemMessageW(box, 20, STM_GETICON, 0, 0));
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
  EXPECT_EQ(icon, LoadIconW(nullptr, IDI_QUESTION));  // the system's question icon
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

// MB_TASKMODAL without an owner disables the thread's top-level windows while the box is up.
TEST_F(MessageBoxTest, TaskModalDisablesTheThreadsWindows) {
  HWND a = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100);
  HWND b = Make(WS_OVERLAPPEDWINDOW, 50, 50, 200, 100);
  std::vector<BOOL> during;
  ModalScript script;
  script.OnWindow(u"#32770", u"Task", [&](HWND box) {
    during = {IsWindowEnabled(a), IsWindowEnabled(b), IsWindowEnabled(box)};
    return QkUi_ClickItem(box, IDOK) != FALSE;
  });
  EXPECT_EQ(MessageBoxW(nullptr, u"Wait", u"Task", MB_OK | MB_TASKMODAL), IDOK);
  EXPECT_EQ(during, (std::vector<BOOL>{FALSE, FALSE, TRUE}));
  EXPECT_TRUE(IsWindowEnabled(a));
  EXPECT_TRUE(IsWindowEnabled(b));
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

// A path far wider than the monitor is broken where it meets the text's width (5/8 of the work
// area): the box stays on the monitor and every line of the text is drawn, the path's end too.
TEST_F(MessageBoxTest, LongPathBreaksInsideTheMonitor) {
  std::u16string path = u"C:\\";
  for (int i = 0; i < 40; ++i) path += u"recordings\\";
  path += u"take.wav";
  const std::u16string text = u"Cannot open\n" + path;
  RECT box = {}, textRc = {};
  int lineH = 0;
  std::vector<int> inkPerLine;
  ModalScript script;
  script.OnWindow(u"#32770", u"Path", [&](HWND dlg) {
    HWND t = GetDlgItem(dlg, 0xFFFF);
    GetWindowRect(dlg, &box);
    GetWindowRect(t, &textRc);
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(t, WM_GETFONT, 0, 0)));
    TEXTMETRICW tm = {};
    GetTextMetricsW(dc, &tm);
    DeleteDC(dc);
    lineH = tm.tmHeight;
    HBITMAP shot = QkUi_Snapshot(dlg);
    const int w = textRc.right - textRc.left;
    for (int y = 0; y + lineH <= textRc.bottom - textRc.top; y += lineH) {
      std::vector<DWORD> px(size_t(w) * lineH);
      EXPECT_TRUE(QkUi_ReadPixels(shot, textRc.left - box.left, textRc.top - box.top + y, w, lineH, px.data()));
      inkPerLine.push_back(int(std::count_if(px.begin(), px.end(), [](DWORD c) { return (c & 0xFF) < 0x80; })));
    }
    DeleteObject(shot);
    return QkUi_ClickItem(dlg, IDOK) != FALSE;
  });
  EXPECT_EQ(MessageBoxW(nullptr, text.c_str(), u"Path", MB_OK), IDOK);
  EXPECT_GE(box.left, 0);
  EXPECT_LE(box.right, 1920);
  EXPECT_LE(textRc.right - textRc.left, 1920 * 5 / 8);
  ASSERT_GT(lineH, 0);
  // "Cannot open" and the path's lines: as many as its width needs, each with ink.
  ASSERT_GE(inkPerLine.size(), 4u);
  for (size_t i = 0; i < inkPerLine.size(); ++i) EXPECT_GT(inkPerLine[i], 20) << "line " << i;
}

}  // namespace
