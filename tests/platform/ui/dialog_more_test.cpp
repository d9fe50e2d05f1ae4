// Dialogs as pages (DS_CONTROL) inside dialogs, the dialog's background from WM_CTLCOLORDLG, and
// the creation data and window class a template names.
#include "dialog_fixture.h"

namespace {

constexpr DWORD kDlgStyle = DS_SETFONT | WS_POPUP | WS_CAPTION | WS_VISIBLE;

// A page made with DS_CONTROL inside a dialog: no caption of its own, a control parent, and Tab
// goes through its controls as if they were the dialog's.
TEST_F(DialogTest, PagesJoinTheTabOrder) {
  DlgBuilder outer(false, kDlgStyle, 0, 0, 200, 120, u"Sheet");
  outer.Item(kButton, u"OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 10, 100, 40, 14, IDOK)
      .Item(kButton, u"Cancel", BS_PUSHBUTTON | WS_TABSTOP, 60, 100, 40, 14, IDCANCEL);
  HWND dlg = Modeless(outer);
  ASSERT_TRUE(dlg);
  DlgBuilder page(false, DS_SETFONT | DS_CONTROL | WS_CHILD | WS_VISIBLE | WS_CAPTION, 5, 5, 150, 80, u"Page");
  page.Item(kEdit, u"", WS_BORDER | WS_TABSTOP, 5, 5, 60, 12, 300).Item(kButton, u"Opt", BS_AUTOCHECKBOX | WS_TABSTOP, 5, 25, 60, 10, 301);
  HWND child = CreateDialogIndirectParamW(nullptr, page.Get(), dlg, DlgProc, 0);
  ASSERT_TRUE(child);
  EXPECT_EQ(GetParent(child), dlg);
  EXPECT_TRUE(GetWindowLongW(child, GWL_EXSTYLE) & WS_EX_CONTROLPARENT);
  EXPECT_FALSE(GetWindowLongW(child, GWL_STYLE) & WS_CAPTION);
  SetWindowPos(child, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);  // first in the tab order
  HWND order[] = {GetDlgItem(child, 300), GetDlgItem(child, 301), GetDlgItem(dlg, IDOK), GetDlgItem(dlg, IDCANCEL)};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(GetNextDlgTabItem(dlg, order[i], FALSE), order[(i + 1) % 4]) << i;
  SendMessageW(dlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(order[3]), TRUE);
  Press(dlg, VK_TAB);
  EXPECT_EQ(GetFocus(), order[0]);
}

TEST_F(DialogTest, BackgroundFromCtlColorDlg) {
  HBRUSH green = CreateSolidBrush(RGB(0, 200, 0));
  dlgHandler = [&](HWND, UINT msg, WPARAM, LPARAM) -> std::optional<INT_PTR> {
    if (msg == WM_CTLCOLORDLG) return reinterpret_cast<INT_PTR>(green);
    return std::nullopt;
  };
  DlgBuilder b(false, kDlgStyle, 0, 0, 60, 40, u"Green");
  HWND dlg = Modeless(b);
  ASSERT_TRUE(dlg);
  HBITMAP snap = QkUi_Snapshot(dlg);
  POINT p = {5, 5};
  ClientToScreen(dlg, &p);
  RECT wr;
  GetWindowRect(dlg, &wr);
  EXPECT_EQ(SnapPixel(snap, p.x - wr.left, p.y - wr.top), 0x00C800u);
  DeleteObject(snap);
  DestroyWindow(dlg);
  DeleteObject(green);
}

// A control class of the caller's own, named in the template, gets the item's creation data in
// lpCreateParams (its size word first).
TEST_F(DialogTest, CreationDataReachesTheControl) {
  std::vector<uint8_t> got;
  handler = [&](HWND, UINT msg, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
    if (msg == WM_CREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      if (cs->lpCreateParams) {
        const auto* p = static_cast<const uint8_t*>(cs->lpCreateParams);
        WORD n;
        std::memcpy(&n, p, 2);
        got.assign(p, p + n);
      }
    }
    return std::nullopt;
  };
  for (bool ex : {false, true}) {
    got.clear();
    DlgBuilder b(ex, kDlgStyle, 0, 0, 60, 40, u"Data");
    b.Align4();
    if (ex) b.U32(0).U32(0).U32(WS_CHILD | WS_VISIBLE);
    else b.U32(WS_CHILD | WS_VISIBLE).U32(0);
    b.U16(1).U16(1).U16(20).U16(10);
    if (ex) b.U32(7);
    else b.U16(7);
    b.Str(u"QkTest").Str(u"custom");
    b.U16(ex ? 3 : 5).U8(0xA1).U8(0xA2).U8(0xA3);  // three bytes of data
    b.Bytes()[ex ? 16 : 8] = 1;                     // one item
    HWND dlg = Modeless(b);
    ASSERT_TRUE(dlg) << ex;
    EXPECT_EQ(got, (std::vector<uint8_t>{5, 0, 0xA1, 0xA2, 0xA3})) << ex;
    WCHAR cls[16];
    GetClassNameW(GetDlgItem(dlg, 7), cls, 16);
    EXPECT_EQ(std::u16string(cls), u"QkTest");
    DestroyWindow(dlg);
  }
}

// An icon static whose template names the icon by ordinal shows that icon at its own size.
TEST_F(DialogTest, IconStaticFromTheTemplate) {
  DlgBuilder b(false, kDlgStyle, 0, 0, 80, 40, u"Icon");
  b.Align4().U32(WS_CHILD | WS_VISIBLE | SS_ICON).U32(0).U16(4).U16(4).U16(5).U16(5).U16(9);
  b.U16(0xFFFF).U16(0x82).U16(0xFFFF).U16(32516).U16(0);  // IDI_ASTERISK
  b.Bytes()[8] = 1;
  HWND dlg = Modeless(b);
  ASSERT_TRUE(dlg);
  HWND s = GetDlgItem(dlg, 9);
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(s, STM_GETICON, 0, 0)), LoadIconW(nullptr, IDI_ASTERISK));
  EXPECT_EQ(WindowText(s), u"");
  RECT r;
  GetClientRect(s, &r);
  EXPECT_EQ(r.right, GetSystemMetrics(SM_CXICON));
  EXPECT_EQ(r.bottom, GetSystemMetrics(SM_CYICON));
}

}  // namespace
