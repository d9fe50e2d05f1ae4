// Window and dialog-item texts through the formatter, lines appended to multi-line edits, and
// the dialog helpers that work on controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/qklang_internal.h"
#include "base/qktextset.h"
#include "base/qkwndutil.h"
#include "test_text.h"
#include "platform/ui/uitest.h"
#include "qkkernel_strings.h"

namespace {

// Counts the WM_SETTEXT messages that reach CountingEdit; a test sets it to zero before it starts
// counting.
int g_setTexts = 0;
// The edit's own window procedure, kept when CountingEdit takes its place. It must be set before a
// message arrives there.
WNDPROC g_editProc = nullptr;

// Counts and then forwards every message unchanged, so the edit still stores and returns its text
// as usual.
LRESULT CALLBACK CountingEdit(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_SETTEXT) ++g_setTexts;
  return CallWindowProcW(g_editProc, h, m, w, l);
}

// Gives each test a fresh host window with a multi-line edit (ID 10) and a label (ID 11). The
// tests rely on these IDs and on the positions given in SetUp.
class TextSetters : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"QkTextHost";
    ASSERT_TRUE(RegisterClassW(&wc));
    // The host is created visible because IsWindowVisible also asks the parents: under a hidden
    // host the label could never count as visible.
    dlg_ = CreateWindowExW(0, u"QkTextHost", u"", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr,
                           nullptr, nullptr);
    // For a child window the menu argument carries the control ID.
    edit_ = CreateWindowExW(0, u"Edit", u"", WS_CHILD | WS_VISIBLE | ES_MULTILINE, 0, 0, 300, 100, dlg_,
                            (HMENU)10, nullptr, nullptr);
    label_ = CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 0, 120, 300, 20, dlg_, (HMENU)11, nullptr,
                             nullptr);
    ASSERT_NE(edit_, nullptr);
    ASSERT_NE(label_, nullptr);
  }
  void TearDown() override {
    // Destroys the two children as well, and has to come first: a class cannot be unregistered
    // while a window of it exists.
    DestroyWindow(dlg_);
    UnregisterClassW(u"QkTextHost", nullptr);
    QkUi_PumpIdle();
    QkUi_ResetState();
  }
  // Reads up to 4095 characters, enough for the longest text the setters produce here (2047).
  static std::u16string Text(HWND w) {
    WCHAR t[4096] = {};
    GetWindowTextW(w, t, 4096);
    return t;
  }
  HWND dlg_ = nullptr, edit_ = nullptr, label_ = nullptr;
};

TEST_F(TextSetters, FormatsOnlyWhatNeedsIt) {
  // The result is the length of the text that was set: "Take 3 of five" has 14 characters.
  EXPECT_EQ(QkSetWindowTextF(dlg_, u"Take %d of %s", 3, u"five"), 14);
  EXPECT_EQ(Text(dlg_), u"Take 3 of five");
  // The form without formatting takes the percent and dollar signs literally.
  EXPECT_EQ(QkSetWindowTextNoF(dlg_, u"100% and $5"), 11);
  EXPECT_EQ(Text(dlg_), u"100% and $5");
  EXPECT_EQ(QkSetDlgItemTextF(dlg_, 11, u"plain"), 5);
  EXPECT_EQ(Text(label_), u"plain");
  EXPECT_EQ(QkSetDlgItemTextF(dlg_, 11, nullptr), 0);
  EXPECT_EQ(QkSetDlgItemTextF(dlg_, 99, u"x"), 0);     // no such item
  EXPECT_EQ(QkSetWindowTextF(nullptr, u"x"), 0);       // no window
  EXPECT_EQ(QkSetDlgItemTextNoF(dlg_, 11, u"%s"), 2);  // set as it is
  EXPECT_EQ(Text(label_), u"%s");
  // A formatted text is cut at 2047 characters.
  std::u16string longText(3000, u'x');
  EXPECT_EQ(QkSetWindowTextF(dlg_, u"%s", longText.c_str()), 2047);
  // From the localized strings.
  HMODULE owner = LoadLibraryW(qktest::Utf8ToUtf16(QK_LANGOWNER_PATH).c_str());
  ASSERT_NE(owner, nullptr);
  HQKLANG lang = nullptr;
  ASSERT_EQ(QkLang_Open(&lang, owner, 1033, 0), S_OK);
  EXPECT_EQ(QkSetDlgItemTextId(lang, dlg_, 11, 40004), 4);
  EXPECT_EQ(Text(label_), u"Left");
  // The three separators are filled into the localized string, which makes 11 characters.
  EXPECT_EQ(QkSetWindowTextId(lang, dlg_, 40006, u":", u":", u":"), 11);
  EXPECT_EQ(Text(dlg_), u"hr:mn:sc:fr");
  // The language handle was opened on this module, so it is closed before the module is released.
  QkLang_Close(lang);
  FreeLibrary(owner);
}

TEST_F(TextSetters, NoFlashLeavesAnEqualTextAlone) {
  // Puts CountingEdit in front of the edit, so that a text which is really set can be told from
  // one that was skipped.
  g_editProc = (WNDPROC)SetWindowLongPtrW(edit_, GWLP_WNDPROC, (LONG_PTR)CountingEdit);
  g_setTexts = 0;
  EXPECT_EQ(QkSetDlgItemTextNoFlashF(dlg_, 10, u"Level %d", 4), 7);
  // Returns 7 like the first call although nothing is set, so the result does not tell whether the
  // text changed.
  EXPECT_EQ(QkSetDlgItemTextNoFlashF(dlg_, 10, u"Level %d", 4), 7);
  EXPECT_EQ(g_setTexts, 1);
  EXPECT_EQ(QkSetDlgItemTextNoFlashNoF(dlg_, 10, u"level 4"), 7);  // case counts
  EXPECT_EQ(g_setTexts, 2);
}

TEST_F(TextSetters, MultiLineEditLines) {
  // The rows build on each other: each expected text includes what the earlier rows left in the
  // edit. A plain text gets a line break after it, a leading "~" is dropped and holds the break
  // back, an empty text adds just the break, and a null format clears the edit. The result counts
  // neither marks nor breaks, so "~~%d" with 42 gives 2.
  const struct {
    const char16_t* format;
    int result;
    const char16_t* after;
  } steps[] = {{u"abc", 3, u"abc\r\n"},
               {u"~def", 3, u"abc\r\ndef"},
               {u"~~%d", 2, u"abc\r\ndef42"},
               {u"", 0, u"abc\r\ndef42\r\n"},
               {nullptr, 0, u""}};
  for (const auto& s : steps) {
    // The 42 is passed with every format, but just the "%d" row uses it; surplus arguments are
    // ignored.
    EXPECT_EQ(s.format ? QkMEditPrintF(edit_, s.format, 42) : QkMEditPrintF(edit_, nullptr), s.result);
    EXPECT_EQ(Text(edit_), s.after);
  }
}

TEST_F(TextSetters, DialogFontOnlyOffTheWesternCodePage) {
  EXPECT_EQ(QkDlgInitFont(dlg_, nullptr), 0);  // Windows-1252
  // A zero answer means that the control was given no font and draws with the system font.
  EXPECT_EQ(SendMessageW(edit_, WM_GETFONT, 0, 0), 0);
}

TEST_F(TextSetters, DialogControlHelpers) {
  RECT rc;
  // Without a window handle the control is found by its ID; further down the handle is passed and
  // the ID is 0.
  ASSERT_TRUE(QkDlgGetControlRect(dlg_, nullptr, 11, &rc));
  EXPECT_EQ(rc.top, 120);
  EXPECT_EQ(rc.right, 300);
  // A missing control also empties the rectangle, so the values of the call before do not linger.
  EXPECT_FALSE(QkDlgGetControlRect(dlg_, nullptr, 99, &rc));
  EXPECT_TRUE(IsRectEmpty(&rc));
  // The label starts at (0, 120) and is 300 by 20. The move takes it to (10, 125), and the resize
  // makes it 200 by 30, so it ends at right 210 and bottom 155.
  QkDlgDeltaControlMove(dlg_, 11, 10, 5);
  QkDlgDeltaControlSize(dlg_, 11, -100, 10);
  QkDlgGetControlRect(dlg_, label_, 0, &rc);
  EXPECT_EQ(rc.left, 10);
  EXPECT_EQ(rc.top, 125);
  EXPECT_EQ(rc.right, 210);
  EXPECT_EQ(rc.bottom, 155);
  EXPECT_TRUE(QkIsMouseInControl(dlg_, 11, 10, 125, TRUE));
  EXPECT_FALSE(QkIsMouseInControl(dlg_, 11, 210, 125, TRUE));  // right edge excluded
  const int ids[] = {10, 11};
  QkDlgEnableControls(dlg_, ids, 2, FALSE);
  EXPECT_FALSE(IsWindowEnabled(edit_));
  // The count of 1 limits this to the first ID, the edit; the label has to stay visible.
  QkDlgShowControls(dlg_, ids, 1, FALSE);
  EXPECT_FALSE(IsWindowVisible(edit_));
  EXPECT_TRUE(IsWindowVisible(label_));
  // The real client rectangle counts the scroll bars in.
  HWND scrolled = CreateWindowExW(0, u"QkTextHost", u"", WS_CHILD | WS_VSCROLL | WS_HSCROLL, 0, 0, 200, 100, dlg_,
                                  nullptr, nullptr, nullptr);
  RECT client, real;
  GetClientRect(scrolled, &client);
  QkGetRealClientRect(scrolled, &real);
  EXPECT_EQ(real.right, client.right + GetSystemMetrics(SM_CXVSCROLL));
  EXPECT_EQ(real.bottom, client.bottom + GetSystemMetrics(SM_CYHSCROLL));
}

TEST_F(TextSetters, RadioButtonsAndEditCursor) {
  for (int id = 20; id < 23; ++id)
    CreateWindowExW(0, u"Button", u"r", WS_CHILD | BS_AUTORADIOBUTTON, 0, 0, 50, 20, dlg_, (HMENU)(INT_PTR)id,
                    nullptr, nullptr);
  // With no button checked the caller's default, 7, comes back.
  EXPECT_EQ(QkDlgWhichRadioButton(dlg_, 20, 22, 7), 7);
  CheckDlgButton(dlg_, 21, BST_CHECKED);
  EXPECT_EQ(QkDlgWhichRadioButton(dlg_, 20, 22, 7), 21);
  SetWindowTextW(edit_, u"one");
  // "one" does not end in a line break, so one is added and the text inserted next starts a new
  // line.
  Edit_CursorToEnd(edit_, TRUE);
  // Replaces the empty selection at the cursor, which shows where the cursor was left.
  SendMessageW(edit_, EM_REPLACESEL, FALSE, (LPARAM)u"two");
  EXPECT_EQ(Text(edit_), u"one\r\ntwo");
  SetWindowTextW(edit_, u"one\r\n");
  Edit_CursorToEnd(edit_, TRUE);  // already at a line's start
  EXPECT_EQ(Text(edit_), u"one\r\n");
}

TEST_F(TextSetters, ClassesAndCopies) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"QkTextTemp";
  EXPECT_NE(QkRegisterClass(&wc), 0);
  EXPECT_TRUE(QkUnregisterClass(u"QkTextTemp", nullptr));
  EXPECT_FALSE(QkUnregisterClass(u"QkTextTemp", nullptr));
  // Six bytes: five letters and the terminator, which the string comparison below needs.
  HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE, 6);
  std::memcpy(GlobalLock(a), "hello", 6);
  GlobalUnlock(a);
  HGLOBAL b = QkCopyHandle(a);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(static_cast<const char*>(GlobalLock(b)), "hello");
  // GlobalSize may report more than was asked for, so the two blocks are compared with each other
  // and not with 6.
  EXPECT_EQ(GlobalSize(b), GlobalSize(a));
  GlobalUnlock(b);
  GlobalUnlock(b);
  GlobalUnlock(a);
  // The copy is a block of its own, so both handles are freed.
  GlobalFree(a);
  GlobalFree(b);
  EXPECT_EQ(QkCopyHandle(nullptr), nullptr);
}

TEST_F(TextSetters, ToolbarSizeCountsTheVisibleButtons) {
  const INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_BAR_CLASSES};
  // Registers the toolbar's window class, without which the toolbar could not be created.
  ASSERT_TRUE(InitCommonControlsEx(&icc));
  HWND tb = QkCreateToolbarEmpty(qk::KernelLang(), dlg_, WS_CHILD | WS_VISIBLE | CCS_NORESIZE, 77, 0);
  ASSERT_NE(tb, nullptr);
  RECT rc;
  GetWindowRect(tb, &rc);
  // GetWindowRect answers in screen coordinates; the rectangle is mapped as two points into the
  // host's.
  MapWindowPoints(nullptr, dlg_, reinterpret_cast<POINT*>(&rc), 2);
  EXPECT_EQ(rc.top, 90);
  EXPECT_EQ(rc.bottom - rc.top, 30);
  EXPECT_EQ(GetDlgCtrlID(tb), 77);
  SIZE size = {};
  // Without buttons the width is 0 and the height is the toolbar window's own 30.
  QkGetToolbarSize(tb, &size, 0);
  EXPECT_EQ(size.cx, 0);
  EXPECT_EQ(size.cy, 30);
  TBBUTTON buttons[3] = {};
  for (int i = 0; i < 3; ++i) {
    buttons[i].iBitmap = -2;  // no image
    buttons[i].idCommand = 200 + i;
    buttons[i].fsState = TBSTATE_ENABLED;
  }
  buttons[1].fsState |= TBSTATE_HIDDEN;
  ASSERT_TRUE(SendMessageW(tb, TB_ADDBUTTONSW, 3, (LPARAM)buttons));
  RECT first = {}, third = {};
  // TB_GETRECT takes the command ID, not the index: 202 is the third button.
  SendMessageW(tb, TB_GETRECT, 200, (LPARAM)&first);
  SendMessageW(tb, TB_GETRECT, 202, (LPARAM)&third);
  // With buttons of no width the sum below would match without proving anything.
  ASSERT_GT(first.right - first.left, 0);
  QkGetToolbarSize(tb, &size, 10);
  // The hidden middle button adds nothing to the width.
  EXPECT_EQ(size.cx, (first.right - first.left) + (third.right - third.left));
  // The last argument is a least height: 10 gives way to taller buttons, while 500 below takes
  // effect.
  EXPECT_EQ(size.cy, std::max<LONG>(10, first.bottom - first.top));
  QkGetToolbarSize(tb, &size, 500);
  EXPECT_EQ(size.cy, 500);
}

}  // namespace
