// The standard controls in a dialog: tables of message -> result and of the notifications their
// parent gets, for buttons, statics, edits, list boxes and the three kinds of combo box.
#include "dialog_fixture.h"

namespace {

constexpr DWORD kHost = DS_SETFONT | WS_POPUP | WS_CAPTION | WS_VISIBLE;

class ControlTest : public DialogTest {
 protected:
  // A visible dialog holding one control (id 100) of the class, style and size (dialog units).
  HWND Host(WORD cls, DWORD style, const std::u16string& text = u"", int cx = 80, int cy = 14) {
    // Host replaces dlg_, so a test that calls it again destroys the earlier dialog first. The
    // second button, 101, gives the focus somewhere else to go.
    DlgBuilder b(true, kHost, 10, 10, 200, 120, u"Host");
    b.Item(cls, text, style, 10, 10, cx, cy, 100).Item(kButton, u"Other", BS_PUSHBUTTON | WS_TABSTOP, 10, 100, 40, 14, 101);
    dlg_ = Modeless(b);
    EXPECT_TRUE(dlg_);
    PumpDialog(dlg_);
    // Cleared after the pump, so notifications from creation and the first focus don't count as
    // the test's own.
    commands.clear();
    return GetDlgItem(dlg_, 100);
  }
  // The notification codes control 100 sent since the last call (focus codes left out when asked).
  std::vector<int> Codes(std::vector<int> skip = {}) {
    // Pending input has to be handled before the codes are read. The clearing below drops the
    // commands of other controls too, so a test that wants those must look before calling this.
    PumpDialog(dlg_);
    std::vector<int> out;
    for (auto& c : commands)
      if (c.id == 100 && std::find(skip.begin(), skip.end(), c.code) == skip.end()) out.push_back(c.code);
    commands.clear();
    return out;
  }
  LRESULT Send(UINT msg, WPARAM wp = 0, LPARAM lp = 0) { return SendDlgItemMessageW(dlg_, 100, msg, wp, lp); }
  HWND dlg_ = nullptr;
};

// The length of checks sets the number of clicks, and the index picks the way of clicking. For the
// auto check box {1, 0, 1} the mouse checks it, BM_CLICK clears it and the space bar checks it
// again. The manual styles stay at 0 because they leave the check to their parent, which does
// nothing here.
TEST_F(ControlTest, ButtonClicksAndChecks) {
  struct Case {
    const char* what;
    DWORD style;
    std::vector<UINT> checks;  // BM_GETCHECK after each of the clicks
    UINT code;                 // WM_GETDLGCODE
  } cases[] = {
      {"push", BS_PUSHBUTTON, {0, 0}, DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON},
      {"default push", BS_DEFPUSHBUTTON, {0}, DLGC_BUTTON | DLGC_DEFPUSHBUTTON},
      {"check box (manual)", BS_CHECKBOX, {0, 0}, DLGC_BUTTON},
      {"auto check box", BS_AUTOCHECKBOX, {1, 0, 1}, DLGC_BUTTON},
      {"auto 3-state", BS_AUTO3STATE, {1, 2, 0}, DLGC_BUTTON},
      {"auto radio", BS_AUTORADIOBUTTON, {1, 1}, DLGC_BUTTON | DLGC_RADIOBUTTON},
      {"radio (manual)", BS_RADIOBUTTON, {0}, DLGC_BUTTON | DLGC_RADIOBUTTON},
  };
  HWND parent = Make(WS_OVERLAPPEDWINDOW, 0, 0, 200, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The code of the style itself (in a dialog a focused push button takes the default look).
    HWND plain = CreateWindowExW(0, u"Button", u"B", WS_CHILD | c.style, 0, 0, 50, 20, parent, nullptr, nullptr, nullptr);
    EXPECT_EQ(SendMessageW(plain, WM_GETDLGCODE, 0, 0), LRESULT(c.code));
    DestroyWindow(plain);
    HWND b = Host(kButton, c.style | WS_TABSTOP, u"Btn");
    for (size_t i = 0; i < c.checks.size(); ++i) {
      // Mouse, then BM_CLICK, then the space bar, in turn.
      if (i % 3 == 0) {
        QkUi_ClickItem(dlg_, 100);
      } else if (i % 3 == 1) {
        Send(BM_CLICK);
      } else {
        SetFocus(b);
        Press(dlg_, VK_SPACE);
      }
      EXPECT_EQ(Send(BM_GETCHECK), LRESULT(c.checks[i])) << i;
      // Focus codes are left out because a click may also move the focus into the button; each
      // click has to give one BN_CLICKED whatever its way.
      EXPECT_EQ(Codes({BN_SETFOCUS, BN_KILLFOCUS}), std::vector<int>{BN_CLICKED}) << i;
    }
    DestroyWindow(dlg_);
  }
}

// The table sets a state with BM_SETCHECK and reads it back: a two-state check box turns the
// indeterminate state into checked, and push buttons and group boxes keep no check.
TEST_F(ControlTest, ButtonStates) {
  struct Case {
    DWORD style;
    UINT set;
    UINT got;
  } cases[] = {{BS_CHECKBOX, BST_INDETERMINATE, BST_CHECKED},
               {BS_3STATE, BST_INDETERMINATE, BST_INDETERMINATE},
               {BS_AUTORADIOBUTTON, BST_CHECKED, BST_CHECKED},
               {BS_PUSHBUTTON, BST_CHECKED, BST_UNCHECKED},
               {BS_GROUPBOX, BST_CHECKED, BST_UNCHECKED}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.style);
    Host(kButton, c.style, u"S");
    Send(BM_SETCHECK, c.set);
    EXPECT_EQ(Send(BM_GETCHECK), LRESULT(c.got));
    EXPECT_TRUE(Codes().empty());  // BM_SETCHECK tells nobody
    DestroyWindow(dlg_);
  }
  // Pushed while the mouse is down on it; a disabled button does nothing; a group box takes no click.
  HWND b = Host(kButton, BS_PUSHBUTTON | WS_TABSTOP, u"P");
  RECT r;
  GetWindowRect(b, &r);
  // Press and release are given separately, at the button's centre in screen coordinates, so that
  // the state in between can be read.
  QkUi_MouseMove((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  QkUi_Button(VK_LBUTTON, TRUE);
  PumpDialog(dlg_);
  EXPECT_EQ(Send(BM_GETSTATE) & (BST_PUSHED | BST_FOCUS), LRESULT(BST_PUSHED | BST_FOCUS));
  QkUi_Button(VK_LBUTTON, FALSE);
  PumpDialog(dlg_);
  EXPECT_EQ(Send(BM_GETSTATE) & BST_PUSHED, 0);
  EXPECT_EQ(Codes(), std::vector<int>{BN_CLICKED});
  EnableWindow(b, FALSE);
  QkUi_ClickItem(dlg_, 100);
  Send(BM_CLICK);
  EXPECT_TRUE(Codes().empty());
  DestroyWindow(dlg_);
  Host(kButton, BS_GROUPBOX, u"Group", 80, 40);
  EXPECT_EQ(Send(WM_GETDLGCODE), LRESULT(DLGC_STATIC));
  // A transparent hit lets the mouse reach what lies beneath the frame, such as the controls it
  // groups.
  EXPECT_EQ(Send(WM_NCHITTEST), LRESULT(HTTRANSPARENT));
  Send(BM_CLICK);
  EXPECT_TRUE(Codes().empty());
}

TEST_F(ControlTest, OwnerDrawnButtonAsksItsParent) {
  std::vector<DRAWITEMSTRUCT> draws;
  // The handler is set before Host so that the first paint is caught too. The structure is copied
  // because lp is valid only while the message is handled.
  dlgHandler = [&](HWND, UINT msg, WPARAM, LPARAM lp) -> std::optional<INT_PTR> {
    if (msg == WM_DRAWITEM) {
      draws.push_back(*reinterpret_cast<DRAWITEMSTRUCT*>(lp));
      return TRUE;
    }
    return std::nullopt;
  };
  HWND b = Host(kButton, BS_OWNERDRAW, u"O");
  UpdateWindow(b);
  ASSERT_FALSE(draws.empty());
  EXPECT_EQ(draws.back().CtlType, UINT(ODT_BUTTON));
  EXPECT_EQ(draws.back().CtlID, 100u);
  EXPECT_EQ(draws.back().hwndItem, b);
  EXPECT_EQ(draws.back().itemState & ODS_SELECTED, 0u);
  Send(BM_SETSTATE, TRUE);
  // UpdateWindow paints at once what BM_SETSTATE has invalidated, so draws.back() is the pressed
  // look.
  UpdateWindow(b);
  EXPECT_TRUE(draws.back().itemState & ODS_SELECTED);
}

// A dialog that destroys a control from the control's own notification: the control's press,
// click or text change ends there instead of going on with its freed state.
struct DestroyedFromNotification {
  WORD cls;
  DWORD style;
  int code;  // the notification on which the dialog destroys the control
  UINT msg;  // what the control is sent
  WPARAM wp;
  LPARAM lp;
};

TEST_F(ControlTest, ButtonDestroyedFromItsFocusNotification) {
  const DestroyedFromNotification cases[] = {
      {kButton, BS_PUSHBUTTON | BS_NOTIFY | WS_TABSTOP, BN_SETFOCUS, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5)},
      {kButton, BS_AUTOCHECKBOX | BS_NOTIFY | WS_TABSTOP, BN_SETFOCUS, BM_CLICK, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    HWND w = Host(c.cls, c.style, u"Text");
    // The focus starts on the other button, so that c.msg moves it into the control and
    // BN_SETFOCUS is sent; BS_NOTIFY in the style is what lets a button send that code.
    SetFocus(GetDlgItem(dlg_, 101));
    Codes();
    dlgHandler = [&](HWND, UINT msg, WPARAM wp, LPARAM lp) -> std::optional<INT_PTR> {
      if (msg != WM_COMMAND || LOWORD(wp) != 100 || HIWORD(wp) != c.code) return std::nullopt;
      // lp carries the control's handle. The control is destroyed here while its own handling of
      // c.msg is still on the stack.
      DestroyWindow(reinterpret_cast<HWND>(lp));
      return TRUE;
    };
    SendMessageW(w, c.msg, c.wp, c.lp);
    dlgHandler = nullptr;
    EXPECT_FALSE(IsWindow(w));
    // A press takes the mouse capture, which must not stay with a destroyed window.
    EXPECT_EQ(GetCapture(), nullptr);
    DestroyWindow(dlg_);
  }
}

TEST_F(ControlTest, EditDestroyedFromItsNotification) {
  const DestroyedFromNotification cases[] = {
      {kEdit, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, EN_SETFOCUS, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5)},
      {kEdit, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, EN_UPDATE, WM_CHAR, u'a', 1},
      {kEdit, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, EN_UPDATE, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"new")},
      {kEdit, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, EN_UPDATE, EM_UNDO, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    HWND w = Host(c.cls, c.style, u"Text");
    // Typing x over the whole text leaves an edit to undo, without which the EM_UNDO case would
    // send no EN_UPDATE. The handler is not set yet, so the notifications of this step destroy
    // nothing.
    Send(EM_SETSEL, 0, -1);
    Send(WM_CHAR, u'x', 1);  // something to undo
    // Only the EN_SETFOCUS case needs the focus elsewhere; the other messages are sent straight to
    // the edit and work without it.
    SetFocus(GetDlgItem(dlg_, 101));
    Codes();
    dlgHandler = [&](HWND, UINT msg, WPARAM wp, LPARAM lp) -> std::optional<INT_PTR> {
      if (msg != WM_COMMAND || LOWORD(wp) != 100 || HIWORD(wp) != c.code) return std::nullopt;
      DestroyWindow(reinterpret_cast<HWND>(lp));
      return TRUE;
    };
    SendMessageW(w, c.msg, c.wp, c.lp);
    dlgHandler = nullptr;
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(GetCapture(), nullptr);
    DestroyWindow(dlg_);
  }
}

TEST_F(ControlTest, Statics) {
  // Text: painted on the brush the parent gives for WM_CTLCOLORSTATIC.
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  HWND ctlColorFor = nullptr;
  dlgHandler = [&](HWND, UINT msg, WPARAM, LPARAM lp) -> std::optional<INT_PTR> {
    if (msg == WM_CTLCOLORSTATIC) {
      ctlColorFor = reinterpret_cast<HWND>(lp);
      return reinterpret_cast<INT_PTR>(red);
    }
    return std::nullopt;
  };
  HWND s = Host(kStatic, SS_LEFT, u"Label");
  EXPECT_EQ(Send(WM_GETDLGCODE), LRESULT(DLGC_STATIC));
  // Taking the snapshot makes the static paint, and so ask for its brush.
  HBITMAP snap = QkUi_Snapshot(s);
  EXPECT_EQ(ctlColorFor, s);
  RECT r;
  GetClientRect(s, &r);
  // The last pixel lies clear of the text and shows the background. Red reads as 0xFF0000 here
  // because pixels are 0xRRGGBB, while RGB(255, 0, 0) is 0x0000FF as a COLORREF.
  EXPECT_EQ(SnapPixel(snap, r.right - 1, r.bottom - 1), 0xFF0000u);
  DeleteObject(snap);
  // Without SS_NOTIFY the mouse passes through; with it a click tells the parent.
  EXPECT_EQ(Send(WM_NCHITTEST), LRESULT(HTTRANSPARENT));
  DestroyWindow(dlg_);
  Host(kStatic, SS_LEFT | SS_NOTIFY, u"Click me");
  QkUi_ClickItem(dlg_, 100);
  EXPECT_EQ(Codes(), std::vector<int>{STN_CLICKED});
  DestroyWindow(dlg_);
  dlgHandler = nullptr;
  // The brush may go only after the dialog and the handler that hands it out.
  DeleteObject(red);

  // Icon and bitmap statics take the image's size.
  HBITMAP color = CreateBitmap(24, 20, 1, 32, nullptr), mask = CreateBitmap(24, 20, 1, 1, nullptr);
  // CreateIconIndirect copies both bitmaps, so color can serve the bitmap static below and both
  // still have to be deleted.
  ICONINFO ii = {TRUE, 0, 0, mask, color};
  HICON icon = CreateIconIndirect(&ii);
  ASSERT_TRUE(icon);
  s = Host(kStatic, SS_ICON, u"");
  // The result is the previous image, 0 for none. The static then changes from its size in dialog
  // units to the icon's 24 by 20 pixels.
  EXPECT_EQ(Send(STM_SETICON, reinterpret_cast<WPARAM>(icon)), 0);
  EXPECT_EQ(Send(STM_GETICON), reinterpret_cast<LRESULT>(icon));
  EXPECT_EQ(Send(STM_GETIMAGE, IMAGE_ICON), reinterpret_cast<LRESULT>(icon));
  GetClientRect(s, &r);
  EXPECT_EQ(r.right, 24);
  EXPECT_EQ(r.bottom, 20);
  DestroyWindow(dlg_);
  s = Host(kStatic, SS_BITMAP, u"");
  EXPECT_EQ(Send(STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(color)), 0);
  EXPECT_EQ(Send(STM_GETIMAGE, IMAGE_BITMAP), reinterpret_cast<LRESULT>(color));
  GetClientRect(s, &r);
  EXPECT_EQ(r.right, 24);
  DestroyWindow(dlg_);
  DestroyIcon(icon);
  DeleteObject(color);
  DeleteObject(mask);
}

TEST_F(ControlTest, EditMessages) {
  Host(kEdit, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, u"hello");
  auto sel = [&] {
    DWORD a = 0, b = 0;
    Send(EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
    return std::pair<DWORD, DWORD>(a, b);
  };
  auto text = [&] { return WindowText(GetDlgItem(dlg_, 100)); };
  EXPECT_EQ(Send(WM_GETTEXTLENGTH), 5);
  Send(EM_SETSEL, 1, 3);
  EXPECT_EQ(sel(), (std::pair<DWORD, DWORD>(1, 3)));
  // With both pointers null the range comes packed in the result, start in the low word.
  EXPECT_EQ(Send(EM_GETSEL), MAKELONG(1, 3));
  // "el" at 1 to 3 becomes "XY", and the caret ends behind it at 3. wParam TRUE makes the change
  // undoable.
  Send(EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(u"XY"));
  EXPECT_EQ(text(), u"hXYlo");
  EXPECT_EQ(sel(), (std::pair<DWORD, DWORD>(3, 3)));
  EXPECT_TRUE(Send(EM_CANUNDO));
  EXPECT_TRUE(Send(EM_GETMODIFY));
  EXPECT_TRUE(Send(EM_UNDO));
  EXPECT_EQ(text(), u"hello");
  EXPECT_TRUE(Send(EM_UNDO));  // undoing the undo
  EXPECT_EQ(text(), u"hXYlo");
  Send(EM_SETSEL, 0, -1);
  EXPECT_EQ(sel(), (std::pair<DWORD, DWORD>(0, 5)));
  // A start of -1 drops the selection, so both ends are equal.
  Send(EM_SETSEL, WPARAM(-1), 0);
  EXPECT_EQ(sel().first, sel().second);
  // The limit cuts what is typed or replaced, not what WM_SETTEXT sets.
  Send(EM_LIMITTEXT, 6);
  EXPECT_EQ(Send(EM_GETLIMITTEXT), 6);
  Send(EM_SETSEL, 5, 5);
  // Five characters under a limit of 6 leave room for one, so only the "a" of "abc" goes in.
  Send(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(u"abc"));
  EXPECT_EQ(text(), u"hXYloa");
  SetWindowTextW(GetDlgItem(dlg_, 100), u"0123456789");
  EXPECT_EQ(text(), u"0123456789");
  EXPECT_FALSE(Send(EM_GETMODIFY));
  // The clipboard.
  Send(EM_LIMITTEXT, 0);
  // With the limit back at its default the paste can grow the text. "012" is copied and added at
  // the end, then "01" is cut from the front and pasted back there.
  Send(EM_SETSEL, 0, 3);
  Send(WM_COPY);
  Send(EM_SETSEL, 10, 10);
  Send(WM_PASTE);
  EXPECT_EQ(text(), u"0123456789012");
  Send(EM_SETSEL, 0, 2);
  Send(WM_CUT);
  EXPECT_EQ(text(), u"23456789012");
  Send(EM_SETSEL, 0, 0);
  Send(WM_PASTE);
  EXPECT_EQ(text(), u"0123456789012");
  // Read-only: the user's changes are refused with a beep; the program may still replace.
  QkUi_TakeBeeps(nullptr);
  Send(EM_SETREADONLY, TRUE);
  SetFocus(GetDlgItem(dlg_, 100));
  QkUi_Type(u"z");
  Send(WM_PASTE);
  EXPECT_EQ(text(), u"0123456789012");
  // The typed letter and the paste are both refused, yet one beep is counted for the two.
  EXPECT_EQ(QkUi_TakeBeeps(nullptr), 1);
  Send(EM_SETSEL, 0, 1);
  Send(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(u"#"));
  EXPECT_EQ(text(), u"#123456789012");
}

TEST_F(ControlTest, EditNumberAndLines) {
  HWND e = Host(kEdit, WS_BORDER | WS_TABSTOP | ES_NUMBER, u"");
  SetFocus(e);
  // Taking the beeps resets the count, so only those of the typing below are counted: one, for the
  // refused letter.
  QkUi_TakeBeeps(nullptr);
  QkUi_Type(u"1a2");
  EXPECT_EQ(WindowText(e), u"12");
  EXPECT_EQ(QkUi_TakeBeeps(nullptr), 1);
  DestroyWindow(dlg_);
  e = Host(kEdit, WS_BORDER | ES_MULTILINE, u"ab\r\ncde\r\n", 100, 40);
  // In "ab\r\ncde\r\n" each break counts two characters, so the lines start at 0, 4 and 9 and the
  // last is empty. EM_LINELENGTH takes a character position: 5 lies in "cde" and gives 3, 9 is the
  // empty line. A line past the end has index -1.
  struct {
    UINT msg;
    WPARAM wp;
    LRESULT result;
  } table[] = {{EM_GETLINECOUNT, 0, 3}, {EM_LINEINDEX, 1, 4},   {EM_LINEINDEX, 2, 9}, {EM_LINEINDEX, 3, -1},
               {EM_LINELENGTH, 5, 3},   {EM_LINELENGTH, 9, 0},  {EM_LINEFROMCHAR, 0, 0}, {EM_LINEFROMCHAR, 6, 1},
               {EM_LINEFROMCHAR, 9, 2}};
  for (auto& t : table) EXPECT_EQ(Send(t.msg, t.wp), t.result) << t.msg << " " << t.wp;
  WCHAR line[8] = {};
  // EM_GETLINE reads the buffer's size from its first WORD and adds no terminator, so the string
  // is built from the length returned.
  line[0] = 8;
  EXPECT_EQ(Send(EM_GETLINE, 1, reinterpret_cast<LPARAM>(line)), 3);
  EXPECT_EQ(std::u16string(line, 3), u"cde");
  // Typed Enter breaks the line (ES_WANTRETURN is for dialogs' own Enter only).
  Send(EM_SETSEL, 2, 2);
  SetFocus(e);
  Press(dlg_, VK_RETURN);
  EXPECT_EQ(Send(EM_GETLINECOUNT), 3);  // Enter went to the dialog: no ES_WANTRETURN
  // WM_CHAR sent straight to the edit passes by the dialog's handling of Enter, and the break goes
  // in after "ab".
  Send(WM_CHAR, u'\r');
  EXPECT_EQ(WindowText(e), u"ab\r\n\r\ncde\r\n");
}

// Undo takes back a whole edit: the text a typed run replaced, every letter of the run, every
// letter a run of Backspace or Delete took; a caret move ends a run; a second undo redoes.
TEST_F(ControlTest, EditUndoTakesBackWholeEdits) {
  HWND e = Host(kEdit, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, u"hello world");
  SetFocus(e);
  struct Case {
    const char* what;
    std::function<void()> act;
    // after is the text once act has run, and again after the second undo; undone is the text
    // after the first.
    std::u16string after, undone;
  } cases[] = {
      {"typing over a selection",
       [&] {
         Send(EM_SETSEL, 6, 11);
         QkUi_Type(u"there");
       },
       u"hello there", u"hello world"},
      {"a typed run", [&] { Send(EM_SETSEL, 5, 5), QkUi_Type(u", big"); }, u"hello, big world", u"hello world"},
      {"a run of Backspace",
       [&] {
         Send(EM_SETSEL, 11, 11);
         for (int i = 0; i < 3; ++i) Press(dlg_, VK_BACK);
       },
       u"hello wo", u"hello world"},
      {"a run of Delete",
       [&] {
         Send(EM_SETSEL, 0, 0);
         for (int i = 0; i < 6; ++i) Press(dlg_, VK_DELETE);
       },
       u"world", u"hello world"},
      {"a caret move ends a run",
       [&] {
         // Moving left and right puts the caret back where it was but splits the typing in two, so
         // undo takes "cd" and leaves "ab".
         Send(EM_SETSEL, 11, 11);
         QkUi_Type(u"ab");
         Press(dlg_, VK_LEFT);
         Press(dlg_, VK_RIGHT);
         QkUi_Type(u"cd");
       },
       u"hello worldabcd", u"hello worldab"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from the same text; indexes such as 6 to 11 for "world" rely on it.
    SetWindowTextW(e, u"hello world");
    c.act();
    EXPECT_EQ(WindowText(e), c.after);
    EXPECT_TRUE(Send(EM_UNDO));
    EXPECT_EQ(WindowText(e), c.undone);
    Send(EM_UNDO);  // redo
    EXPECT_EQ(WindowText(e), c.after);
  }
  // Ctrl+Z is undo too.
  SetWindowTextW(e, u"abc");
  Send(EM_SETSEL, 3, 3);
  QkUi_Type(u"def");
  Press(dlg_, 'Z', VK_CONTROL);
  EXPECT_EQ(WindowText(e), u"abc");
}

// Ctrl+Left and Ctrl+Right go from word to word (Shift extends the selection); Ctrl+Enter breaks
// the line of a multi-line edit in a dialog, where plain Enter goes to the dialog.
TEST_F(ControlTest, EditWordMovesAndCtrlEnter) {
  // "one" starts at 0, "two" at 4, "three" at 9 and ends at 14; the break takes 14 and 15, "four"
  // starts at 18 and the text ends at 22.
  HWND e = Host(kEdit, WS_BORDER | WS_TABSTOP | ES_MULTILINE, u"one two  three\r\n  four", 120, 40);
  SetFocus(e);
  auto caret = [&] {
    DWORD a = 0, b = 0;
    Send(EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
    // b is the end of the range. It is the caret as long as nothing is selected, which holds for
    // moves without Shift.
    return int(b);
  };
  Send(EM_SETSEL, 0, 0);
  std::vector<int> rights, lefts;
  for (int i = 0; i < 6; ++i) {
    Press(dlg_, VK_RIGHT, VK_CONTROL);
    rights.push_back(caret());
  }
  EXPECT_EQ(rights, (std::vector<int>{4, 9, 14, 18, 22, 22}));  // line end, then the next line's word
  for (int i = 0; i < 6; ++i) {
    Press(dlg_, VK_LEFT, VK_CONTROL);
    lefts.push_back(caret());
  }
  // Going back, the line end at 14 is no stop: 18 is followed by 9. At 0 the caret stays.
  EXPECT_EQ(lefts, (std::vector<int>{18, 9, 4, 0, 0, 0}));
  // Shift is held across both moves, which extend the selection from 0 over 4 to 9.
  QkUi_Key(VK_SHIFT, TRUE);
  Press(dlg_, VK_RIGHT, VK_CONTROL);
  Press(dlg_, VK_RIGHT, VK_CONTROL);
  QkUi_Key(VK_SHIFT, FALSE);
  DWORD a = 0, b = 0;
  Send(EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 9u);
  // Ctrl+Enter at the end of "one".
  Send(EM_SETSEL, 3, 3);
  // Cleared so that only this key press is looked at; an IDOK would mean that the dialog took the
  // Enter.
  commands.clear();
  Press(dlg_, VK_RETURN, VK_CONTROL);
  EXPECT_EQ(WindowText(e), u"one\r\n two  three\r\n  four");
  EXPECT_TRUE(std::none_of(commands.begin(), commands.end(), [](const Command& c) { return c.id == IDOK; }));
  // In a single-line edit it breaks nothing.
  DestroyWindow(dlg_);
  e = Host(kEdit, WS_BORDER | WS_TABSTOP, u"ab");
  SetFocus(e);
  Send(EM_SETSEL, 1, 1);
  Press(dlg_, VK_RETURN, VK_CONTROL);
  EXPECT_EQ(WindowText(e), u"ab");
}

TEST_F(ControlTest, EditNotificationOrder) {
  HWND e = Host(kEdit, WS_BORDER | WS_TABSTOP, u"");
  // The focus waits on the other button so that "focus in" is a real change, and the codes up to
  // here are dropped.
  SetFocus(GetDlgItem(dlg_, 101));
  Codes();
  // The cases run on the one edit, each from the text the last one left: "a", "xyz", "xyz1" when
  // the limit of 4 cuts "12", unchanged for the refused "q", "xyz" after Backspace, and "xyz1"
  // again by undo. Reordering them changes the expected codes.
  struct Case {
    const char* what;
    std::function<void()> act;
    std::vector<int> codes;
  } cases[] = {
      {"focus in", [&] { SetFocus(e); }, {EN_SETFOCUS}},
      {"typing", [&] { QkUi_Type(u"a"); }, {EN_UPDATE, EN_CHANGE}},
      {"WM_SETTEXT", [&] { SetWindowTextW(e, u"xyz"); }, {EN_UPDATE, EN_CHANGE}},
      {"replace past the limit",
       [&] {
         Send(EM_LIMITTEXT, 4);
         Send(EM_SETSEL, 3, 3);
         Send(EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(u"12"));
       },
       {EN_UPDATE, EN_CHANGE, EN_MAXTEXT}},
      {"no room at all", [&] { QkUi_Type(u"q"); }, {EN_MAXTEXT}},
      {"Backspace", [&] { Press(dlg_, VK_BACK); }, {EN_UPDATE, EN_CHANGE}},
      {"undo", [&] { Send(EM_UNDO); }, {EN_UPDATE, EN_CHANGE}},
      {"selection only", [&] { Send(EM_SETSEL, 0, 2); }, {}},
      {"focus out", [&] { SetFocus(GetDlgItem(dlg_, 101)); }, {EN_KILLFOCUS}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    EXPECT_EQ(Codes(), c.codes);
  }
  EXPECT_EQ(WindowText(e), u"xyz1");
}

TEST_F(ControlTest, ListBoxMessages) {
  Host(kListBox, LBS_SORT | LBS_NOTIFY | LBS_HASSTRINGS | WS_VSCROLL | WS_BORDER | WS_TABSTOP, u"", 80, 60);
  auto add = [&](const char16_t* s) { return Send(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s)); };
  auto textOf = [&](int i) {
    WCHAR buf[32] = {};
    LRESULT n = Send(LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(buf));
    // LB_ERR is negative and gives an empty string instead of a huge length.
    return std::u16string(buf, size_t(n > 0 ? n : 0));
  };
  // Each result is the sorted place at the time of adding: "apple" goes before "pear" at 0 and
  // "Fig" between them at 1, case ignored.
  EXPECT_EQ(add(u"pear"), 0);
  EXPECT_EQ(add(u"apple"), 0);
  EXPECT_EQ(add(u"Fig"), 1);
  EXPECT_EQ(Send(LB_INSERTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(u"aardvark")), 3);  // no sorting
  // The rows run in order on apple, Fig, pear, aardvark. A search starts behind the given index:
  // "a" from 1 finds aardvark at 3, from 3 it wraps to apple at 0. Deleting item 0 moves the
  // selected pear from 2 to 1 with its data 77, and the refused LB_SETCURSEL to 7 before it left
  // the selection alone. LB_SETCURSEL with -1 clears the selection although it returns LB_ERR.
  struct {
    UINT msg;
    WPARAM wp;
    LPARAM lp;
    LRESULT result;
  } table[] = {
      {LB_GETCOUNT, 0, 0, 4},
      {LB_FINDSTRING, WPARAM(-1), LPARAM(u"f"), 1},
      {LB_FINDSTRING, 1, LPARAM(u"a"), 3},
      {LB_FINDSTRING, 3, LPARAM(u"a"), 0},  // wraps around
      {LB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(u"FIG"), 1},
      {LB_FINDSTRING, WPARAM(-1), LPARAM(u"q"), LB_ERR},
      {LB_SETITEMDATA, 2, 77, TRUE},
      {LB_GETITEMDATA, 2, 0, 77},
      {LB_GETTEXTLEN, 2, 0, 4},
      {LB_GETTEXTLEN, 9, 0, LB_ERR},
      {LB_GETCURSEL, 0, 0, LB_ERR},
      {LB_SETCURSEL, 2, 0, 2},
      {LB_GETCURSEL, 0, 0, 2},
      {LB_GETSEL, 2, 0, 1},
      {LB_SETCURSEL, 7, 0, LB_ERR},
      {LB_GETSELCOUNT, 0, 0, LB_ERR},  // single selection
      {LB_DELETESTRING, 0, 0, 3},
      {LB_GETCURSEL, 0, 0, 1},
      {LB_GETITEMDATA, 1, 0, 77},
      {LB_SELECTSTRING, WPARAM(-1), LPARAM(u"AA"), 2},
      {LB_SETCURSEL, WPARAM(-1), 0, LB_ERR},
      {LB_GETCURSEL, 0, 0, LB_ERR},
      {LB_DELETESTRING, 5, 0, LB_ERR},
  };
  for (auto& t : table) EXPECT_EQ(Send(t.msg, t.wp, t.lp), t.result) << std::hex << t.msg << " " << t.wp;
  EXPECT_EQ(textOf(0), u"Fig");
  EXPECT_TRUE(Codes().empty());  // programmatic changes notify nobody
  Send(LB_RESETCONTENT);
  EXPECT_EQ(Send(LB_GETCOUNT), 0);
  DestroyWindow(dlg_);

  Host(kListBox, LBS_MULTIPLESEL | LBS_HASSTRINGS | WS_BORDER, u"", 80, 60);
  for (auto s : {u"a", u"b", u"c"}) add(s);
  EXPECT_EQ(Send(LB_SETCURSEL, 1), LB_ERR);
  // An index of -1 in LB_SETSEL means all items; taking out item 1 leaves 0 and 2.
  Send(LB_SETSEL, TRUE, -1);
  EXPECT_EQ(Send(LB_GETSELCOUNT), 3);
  Send(LB_SETSEL, FALSE, 1);
  INT items[4] = {};
  EXPECT_EQ(Send(LB_GETSELITEMS, 4, reinterpret_cast<LPARAM>(items)), 2);
  EXPECT_EQ(items[0], 0);
  EXPECT_EQ(items[1], 2);
}

TEST_F(ControlTest, ListBoxNotificationOrder) {
  // Without LBS_NOTIFY the same input still has to move the selection, only the codes are missing.
  for (DWORD notify : {DWORD(LBS_NOTIFY), 0u}) {
    SCOPED_TRACE(notify);
    HWND lb = Host(kListBox, notify | LBS_HASSTRINGS | WS_BORDER | WS_TABSTOP, u"", 80, 60);
    for (auto s : {u"one", u"two", u"three"}) Send(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    SetFocus(GetDlgItem(dlg_, 101));
    Codes();
    RECT item;
    Send(LB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&item));
    auto expect = [&](std::vector<int> codes) { return notify ? codes : std::vector<int>{}; };
    QkUi_Click(lb, item.left + 5, item.top + 2, VK_LBUTTON);
    EXPECT_EQ(Codes(), expect({LBN_SETFOCUS, LBN_SELCHANGE}));
    EXPECT_EQ(Send(LB_GETCURSEL), 1);
    Press(dlg_, VK_DOWN);
    EXPECT_EQ(Codes(), expect({LBN_SELCHANGE}));
    EXPECT_EQ(Send(LB_GETCURSEL), 2);
    // The letter searches from the selected item on: behind "three" at 2 it wraps to "one" at 0.
    Send(WM_CHAR, u'o');
    EXPECT_EQ(Send(LB_GETCURSEL), 0);
    EXPECT_EQ(Codes(), expect({LBN_SELCHANGE}));
    SetFocus(GetDlgItem(dlg_, 101));
    EXPECT_EQ(Codes(), expect({LBN_KILLFOCUS}));
    DestroyWindow(dlg_);
  }
}

// A dialog that destroys its list box from one of the box's notifications: the box's click ends
// there and neither uses its freed state nor keeps the capture.
TEST_F(ControlTest, ListBoxDestroyedFromItsNotification) {
  const struct {
    int code;
    UINT click;
  } cases[] = {{LBN_SETFOCUS, WM_LBUTTONDOWN}, {LBN_SELCHANGE, WM_LBUTTONDOWN}, {LBN_SELCHANGE, WM_LBUTTONDBLCLK}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    HWND lb = Host(kListBox, LBS_NOTIFY | LBS_HASSTRINGS | WS_BORDER | WS_TABSTOP, u"", 80, 60);
    for (auto s : {u"one", u"two", u"three"}) Send(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    // From here the click both moves the focus and changes the selection, so one message reaches
    // either notification.
    SetFocus(GetDlgItem(dlg_, 101));
    RECT item;
    Send(LB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&item));
    dlgHandler = [&](HWND, UINT msg, WPARAM wp, LPARAM lp) -> std::optional<INT_PTR> {
      if (msg != WM_COMMAND || LOWORD(wp) != 100 || HIWORD(wp) != c.code) return std::nullopt;
      DestroyWindow(reinterpret_cast<HWND>(lp));
      return TRUE;
    };
    // Sent rather than simulated as input, so that the box is destroyed inside this very call and
    // the checks after it see the result.
    SendMessageW(lb, c.click, MK_LBUTTON, MAKELPARAM(item.left + 5, item.top + 2));
    dlgHandler = nullptr;
    EXPECT_FALSE(IsWindow(lb));
    EXPECT_EQ(GetCapture(), nullptr);
    DestroyWindow(dlg_);
  }
}

// A list box made with WS_VSCROLL shows its bar while its items overflow, also after it was
// empty; so does the list of a drop-down combo box. A combo box made with WS_VSCROLL (as dialog
// resources make them) has no bar of its own beside its field.
TEST_F(ControlTest, ListScrollBarsComeWithTheirItems) {
  HWND lb = Host(kListBox, LBS_HASSTRINGS | WS_VSCROLL | WS_BORDER, u"", 80, 40);
  // The list box takes WS_VSCROLL off its own style while the bar is not needed, so the style bit
  // tells whether it is shown.
  auto hasBar = [](HWND w) { return (GetWindowLongW(w, GWL_STYLE) & WS_VSCROLL) != 0; };
  auto fill = [&](HWND w, UINT msg, int n) {
    for (int i = 0; i < n; ++i) SendMessageW(w, msg, 0, reinterpret_cast<LPARAM>(u"item"));
  };
  EXPECT_FALSE(hasBar(lb));  // nothing to scroll yet
  RECT narrow, wide;
  GetClientRect(lb, &wide);
  fill(lb, LB_ADDSTRING, 20);
  EXPECT_TRUE(hasBar(lb));
  GetClientRect(lb, &narrow);
  EXPECT_EQ(wide.right - narrow.right, GetSystemMetrics(SM_CXVSCROLL));
  SCROLLINFO si = {sizeof si, SIF_RANGE | SIF_PAGE, 0, 0, 0, 0, 0};
  ASSERT_TRUE(GetScrollInfo(lb, SB_VERT, &si));
  // Items are numbered from 0, so 20 of them give a range up to 19.
  EXPECT_EQ(si.nMax, 19);
  Send(LB_RESETCONTENT);
  EXPECT_FALSE(hasBar(lb));
  fill(lb, LB_ADDSTRING, 20);
  EXPECT_TRUE(hasBar(lb));
  Send(LB_RESETCONTENT);
  fill(lb, LB_ADDSTRING, 1);
  EXPECT_FALSE(hasBar(lb));  // one item fits
  DestroyWindow(dlg_);

  // The combo box's picture is the same with WS_VSCROLL as without.
  auto comboPicture = [&](DWORD style) {
    HWND c = Host(kComboBox, CBS_DROPDOWNLIST | CBS_HASSTRINGS | WS_TABSTOP | style, u"", 80, 60);
    HBITMAP shot = QkUi_Snapshot(c);
    BITMAP bm = {};
    GetObjectW(shot, sizeof bm, &bm);
    // The whole picture is read as one DWORD per pixel, so a bar drawn without the style bit would
    // show as a difference.
    std::vector<DWORD> px(size_t(bm.bmWidth) * bm.bmHeight);
    EXPECT_TRUE(QkUi_ReadPixels(shot, 0, 0, bm.bmWidth, bm.bmHeight, px.data()));
    DeleteObject(shot);
    DestroyWindow(dlg_);
    return px;
  };
  const std::vector<DWORD> plain = comboPicture(0), withBar = comboPicture(WS_VSCROLL);
  EXPECT_FALSE(plain.empty());
  EXPECT_TRUE(plain == withBar) << "a scroll bar beside the field";
  HWND cb = Host(kComboBox, CBS_DROPDOWNLIST | CBS_HASSTRINGS | WS_VSCROLL | WS_TABSTOP, u"", 80, 60);
  EXPECT_FALSE(hasBar(cb));
  RECT wr, cr;
  GetWindowRect(cb, &wr);
  GetClientRect(cb, &cr);
  EXPECT_EQ(cr.right, wr.right - wr.left);  // the field takes the whole window
  fill(cb, CB_ADDSTRING, 30);
  Send(CB_SHOWDROPDOWN, TRUE);
  // The dropped list is a top-level pop-up, so it is looked up by class and not as a child. This
  // works as long as one combo box exists at a time.
  HWND list = FindWindowW(u"ComboLBox", nullptr);
  ASSERT_TRUE(list);
  EXPECT_TRUE(hasBar(list));
  EXPECT_FALSE(hasBar(cb));
  Send(CB_SHOWDROPDOWN, FALSE);
}

// The items of an owner-drawn combo box are measured and drawn by the combo box's parent, as the
// combo box's own (its list, a pop-up, is not the parent's child); without CBS_HASSTRINGS the
// edit shows no text of its own.
TEST_F(ControlTest, OwnerDrawnComboBoxAsksItsParentForItsListItems) {
  std::vector<MEASUREITEMSTRUCT> measures;
  std::vector<DRAWITEMSTRUCT> draws;
  std::vector<DELETEITEMSTRUCT> deletes;
  // Set before Host, because a combo box asks for its item height while it is created.
  dlgHandler = [&](HWND, UINT msg, WPARAM, LPARAM lp) -> std::optional<INT_PTR> {
    if (msg == WM_MEASUREITEM) {
      auto* mis = reinterpret_cast<MEASUREITEMSTRUCT*>(lp);
      measures.push_back(*mis);
      mis->itemHeight = 21;
      return TRUE;
    }
    if (msg == WM_DRAWITEM) draws.push_back(*reinterpret_cast<DRAWITEMSTRUCT*>(lp));
    if (msg == WM_DELETEITEM) deletes.push_back(*reinterpret_cast<DELETEITEMSTRUCT*>(lp));
    return msg == WM_DRAWITEM || msg == WM_DELETEITEM ? std::optional<INT_PTR>(TRUE) : std::nullopt;
  };
  HWND cb = Host(kComboBox, CBS_DROPDOWN | CBS_OWNERDRAWFIXED | WS_VSCROLL | WS_TABSTOP, u"", 80, 60);
  ASSERT_TRUE(cb);
  ASSERT_FALSE(measures.empty());
  EXPECT_EQ(measures.back().CtlType, UINT(ODT_COMBOBOX));
  EXPECT_EQ(measures.back().CtlID, 100u);
  EXPECT_EQ(Send(CB_GETITEMHEIGHT, 0), 21);
  // Without CBS_HASSTRINGS the lParam is stored as the item's data and not read as a string, so
  // plain numbers will do.
  Send(CB_ADDSTRING, 0, 0x1234);
  Send(CB_ADDSTRING, 0, 0x5678);
  EXPECT_EQ(Send(CB_SETCURSEL, 1), 1);
  WCHAR buf[16] = {};
  EXPECT_EQ(GetWindowTextW(cb, buf, 16), 0);
  Send(CB_SHOWDROPDOWN, TRUE);
  PumpDialog(dlg_);
  ASSERT_GE(draws.size(), 2u);
  for (const DRAWITEMSTRUCT& d : draws) {
    EXPECT_EQ(d.CtlType, UINT(ODT_COMBOBOX));
    EXPECT_EQ(d.CtlID, 100u);
    EXPECT_EQ(d.hwndItem, cb);
  }
  EXPECT_EQ(draws.back().itemData, 0x5678u);
  Send(CB_SHOWDROPDOWN, FALSE);
  // The data handed back with WM_DELETEITEM is the first item's; this is where a program would
  // free what it points to.
  Send(CB_DELETESTRING, 0);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].itemData, 0x1234u);
  EXPECT_EQ(deletes[0].hwndItem, cb);
  dlgHandler = nullptr;  // the records above go with this scope
}

// A dialog that destroys its drop-down combo box when the box's list closes with or without a
// choice: the box's closing ends there (its list hidden and the focus flag were written into freed
// state).
TEST_F(ControlTest, ComboBoxDestroyedWhileItsListCloses) {
  // CBN_SELENDOK comes from a click on an item, CBN_SELENDCANCEL from the focus leaving, so each
  // way of closing gets its own trigger below.
  for (const int code : {CBN_SELENDOK, CBN_SELENDCANCEL}) {
    SCOPED_TRACE(code);
    HWND cb = Host(kComboBox, CBS_DROPDOWNLIST | CBS_HASSTRINGS | WS_VSCROLL | WS_TABSTOP, u"", 80, 60);
    ASSERT_TRUE(cb);
    for (auto s : {u"one", u"two", u"three"}) Send(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    // The handle is kept to check later that the pop-up list goes with its combo box.
    HWND list = FindWindowW(u"ComboLBox", nullptr);
    ASSERT_TRUE(list);
    SetFocus(cb);
    Send(CB_SHOWDROPDOWN, TRUE);
    PumpDialog(dlg_);
    dlgHandler = [&](HWND, UINT msg, WPARAM wp, LPARAM lp) -> std::optional<INT_PTR> {
      if (msg != WM_COMMAND || LOWORD(wp) != 100 || HIWORD(wp) != code) return std::nullopt;
      DestroyWindow(reinterpret_cast<HWND>(lp));
      return TRUE;
    };
    if (code == CBN_SELENDOK) {
      RECT item;
      SendMessageW(list, LB_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&item));
      QkUi_Click(list, item.left + 4, item.top + 2, VK_LBUTTON);
    } else {
      SetFocus(GetDlgItem(dlg_, 101));  // the focus leaves while the list is down
    }
    PumpDialog(dlg_);
    dlgHandler = nullptr;
    EXPECT_FALSE(IsWindow(cb));
    EXPECT_FALSE(IsWindow(list));
    EXPECT_EQ(GetCapture(), nullptr);
    DestroyWindow(dlg_);
  }
}

TEST_F(ControlTest, ComboBoxKinds) {
  struct Kind {
    const char* what;
    DWORD style;
    // edit tells whether the field is an edit control, popup whether the list is a drop-down
    // window of its own.
    bool edit, popup;
  } kinds[] = {{"simple", CBS_SIMPLE, true, false},
               {"drop-down", CBS_DROPDOWN, true, true},
               {"drop-down list", CBS_DROPDOWNLIST, false, true}};
  const std::vector<int> focusCodes = {CBN_SETFOCUS, CBN_KILLFOCUS};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    HWND cb = Host(kComboBox, k.style | CBS_HASSTRINGS | WS_VSCROLL | WS_TABSTOP, u"", 80, 60);
    ASSERT_TRUE(cb);
    for (auto s : {u"one", u"two", u"three"}) Send(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    // Inside the combo box the edit is child 1001 and a list that always shows is child 1000; a
    // drop-down list is a top-level window instead.
    EXPECT_EQ(GetDlgItem(cb, 1001) != nullptr, k.edit);
    HWND list = k.popup ? FindWindowW(u"ComboLBox", nullptr) : GetDlgItem(cb, 1000);
    ASSERT_TRUE(list);
    EXPECT_EQ((GetWindowLongW(list, GWL_STYLE) & WS_POPUP) != 0, k.popup);
    EXPECT_EQ(IsWindowVisible(list) != FALSE, !k.popup);
    EXPECT_EQ(Send(CB_SETCURSEL, 1), 1);
    WCHAR buf[16] = {};
    GetWindowTextW(cb, buf, 16);
    EXPECT_EQ(std::u16string(buf), u"two");
    EXPECT_EQ(Send(CB_GETLBTEXTLEN, 2), 5);
    EXPECT_EQ(Send(CB_SETITEMDATA, 2, 42), TRUE);
    EXPECT_EQ(Send(CB_GETITEMDATA, 2), 42);
    EXPECT_EQ(Send(CB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(u"THREE")), 2);
    EXPECT_TRUE(Codes().empty());
    if (k.popup) {
      EXPECT_EQ(Send(CB_SETDROPPEDWIDTH, 300), 300);
      EXPECT_EQ(Send(CB_GETDROPPEDWIDTH), 300);
      // Dropped and picked with the mouse.
      Send(CB_SHOWDROPDOWN, TRUE);
      EXPECT_EQ(Codes(focusCodes), std::vector<int>{CBN_DROPDOWN});
      EXPECT_TRUE(Send(CB_GETDROPPEDSTATE));
      EXPECT_TRUE(IsWindowVisible(list));
      RECT lr, cr;
      GetWindowRect(list, &lr);
      GetWindowRect(cb, &cr);
      EXPECT_EQ(lr.top, cr.bottom);
      EXPECT_EQ(lr.right - lr.left, 300);
      RECT item;
      SendMessageW(list, LB_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&item));
      QkUi_Click(list, item.left + 4, item.top + 2, VK_LBUTTON);
      EXPECT_EQ(Codes(focusCodes), (std::vector<int>{CBN_SELCHANGE, CBN_SELENDOK, CBN_CLOSEUP}));
      EXPECT_FALSE(Send(CB_GETDROPPEDSTATE));
      EXPECT_FALSE(IsWindowVisible(list));
      EXPECT_EQ(Send(CB_GETCURSEL), 2);
      // Dropped with the keyboard, a move, then Esc: the choice is undone.
      SetFocus(cb);
      Codes();
      // F4 drops the list, Up moves from 2 to 1 and reports it, and Esc puts 2 back. The move
      // sends CBN_SELCHANGE at once, though the choice is then given up.
      Press(dlg_, VK_F4);
      Press(dlg_, VK_UP);
      Press(dlg_, VK_ESCAPE);
      // Looked up before Codes, which clears the commands.
      const bool dialogCancelled =
          std::any_of(commands.begin(), commands.end(), [](const Command& c) { return c.id == IDCANCEL; });
      EXPECT_EQ(Codes(focusCodes), (std::vector<int>{CBN_DROPDOWN, CBN_SELCHANGE, CBN_SELENDCANCEL, CBN_CLOSEUP}));
      EXPECT_EQ(Send(CB_GETCURSEL), 2);
      EXPECT_FALSE(dialogCancelled);  // Esc closed the list only
      // Closed: arrows move the selection at once.
      Press(dlg_, VK_UP);
      EXPECT_EQ(Codes(focusCodes), std::vector<int>{CBN_SELCHANGE});
      EXPECT_EQ(Send(CB_GETCURSEL), 1);
    } else {
      RECT item;
      SendMessageW(list, LB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&item));
      QkUi_Click(list, item.left + 4, item.top + 2, VK_LBUTTON);
      // A list that is always visible neither drops nor closes, so CBN_CLOSEUP is missing here.
      EXPECT_EQ(Codes(focusCodes), (std::vector<int>{CBN_SELCHANGE, CBN_SELENDOK}));
      EXPECT_EQ(Send(CB_GETCURSEL), 0);
      GetWindowTextW(cb, buf, 16);
      EXPECT_EQ(std::u16string(buf), u"one");
    }
    if (k.edit) {
      // Typing goes to the inner edit, but the dialog hears of it through the combo box's CBN_
      // codes, first the update and then the change.
      SetFocus(GetDlgItem(cb, 1001));
      Codes();
      QkUi_Type(u"x");
      EXPECT_EQ(Codes(focusCodes), (std::vector<int>{CBN_EDITUPDATE, CBN_EDITCHANGE}));
    }
    DestroyWindow(dlg_);
    // A pop-up list left behind would be found by the next round's FindWindowW in place of its
    // own.
    EXPECT_EQ(FindWindowW(u"ComboLBox", nullptr), nullptr);
  }
}

}  // namespace
