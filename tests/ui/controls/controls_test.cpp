// Registration of the control classes and the library's static control: class names with and
// without a prefix, the link mode's notifications, cursor and keys, and bitmap creation data.
#include "ui/controls/qkcontrols.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ui/toolkit/qkuitoolkit.h"
#include "platform/ui/uitest.h"

namespace {

// Copies of the headers, because the structure behind lParam is only good while the message is
// being handled.
std::vector<NMHDR> g_notes;
// The wParam of each WM_NEXTDLGCTL: 0 asks for the next control, 1 for the previous one.
std::vector<WPARAM> g_nextCtl;

LRESULT CALLBACK ParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NOTIFY) g_notes.push_back(*reinterpret_cast<NMHDR*>(l));
  if (m == WM_NEXTDLGCTL) g_nextCtl.push_back(w);
  return DefWindowProcW(h, m, w, l);
}

// Each test runs with the control classes registered under the prefix T_ and a visible parent that
// records what the controls send it.
class StaticControl : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = GetModuleHandleW(nullptr);
    ASSERT_TRUE(QkControls_Initialize(inst_, 1, u"T_"));
    WNDCLASSW wc = {};
    wc.lpfnWndProc = ParentProc;
    wc.hInstance = inst_;
    wc.lpszClassName = u"QkCtlParent";
    ASSERT_TRUE(RegisterClassW(&wc));
    parent_ = CreateWindowExW(0, u"QkCtlParent", u"", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 300, 200, nullptr, nullptr,
                              inst_, nullptr);
    ASSERT_NE(parent_, nullptr);
    // Cleared last, so that messages from creating the parent don't count.
    g_notes.clear();
    g_nextCtl.clear();
  }
  void TearDown() override {
    // The parent goes first and takes its child controls along: Windows refuses to unregister a
    // class that still has windows.
    DestroyWindow(parent_);
    UnregisterClassW(u"QkCtlParent", inst_);
    EXPECT_TRUE(QkControls_Terminate(inst_, u"T_"));
    WNDCLASSW wc;
    EXPECT_FALSE(GetClassInfoW(inst_, u"T_QkKrn_Static_Class", &wc));
    QkUi_ResetState();
  }
  // For a child window the menu argument carries the control id, which comes back as idFrom. data
  // reaches the control as its creation parameter. Tests rely on the 150 x 30 size.
  HWND MakeStatic(DWORD style, LPCWSTR text, int id = 7, void* data = nullptr) {
    return CreateWindowExW(0, u"T_QkKrn_Static_Class", text, WS_CHILD | WS_VISIBLE | style, 10, 10, 150, 30, parent_,
                           (HMENU)(INT_PTR)id, inst_, data);
  }
  HINSTANCE inst_ = nullptr;
  HWND parent_ = nullptr;
};

TEST_F(StaticControl, ClassNamesTakeThePrefix) {
  WNDCLASSW wc;
  EXPECT_TRUE(GetClassInfoW(inst_, u"T_QkKrn_Static_Class", &wc));
  EXPECT_EQ(wc.cbWndExtra, 12);
  // Only these bits are required; others may be set as well.
  EXPECT_EQ(wc.style & 0x400Bu, 0x400Bu);
  EXPECT_FALSE(GetClassInfoW(inst_, u"QkKrn_Static_Class", &wc));
  // A second registration leaves the first in place.
  EXPECT_TRUE(QkControls_Initialize(inst_, 1, u"T_"));
  // Registrations are not counted: after two calls here, the single QkControls_Terminate in
  // TearDown must still remove the class.
  EXPECT_TRUE(GetClassInfoW(inst_, u"T_QkKrn_Static_Class", &wc));
}

TEST_F(StaticControl, NothingIsRegisteredWithoutTheCommonControls) {
  // Makes the next common controls setup fail. The prefix U_ is needed because SetUp has already
  // registered the T_ classes.
  QkUi_FailNext(QKUI_FAIL_COMMCTRL);
  EXPECT_FALSE(QkControls_Initialize(inst_, 1, u"U_"));
  WNDCLASSW wc;
  EXPECT_FALSE(GetClassInfoW(inst_, u"U_QkKrn_Static_Class", &wc));
}

TEST_F(StaticControl, LinkNotifiesOnReleaseOverTheTextAndOnSpace) {
  HWND link = MakeStatic(QKSS_LINK | QKSS_MOUSEINPUT | 12, u"Open the page");
  ASSERT_NE(link, nullptr);
  QkUi_PumpIdle();  // paints, which places the link rectangle
  // Press on the text and release there: one notification.
  ASSERT_TRUE(QkUi_Click(link, 6, 15, VK_LBUTTON));
  ASSERT_EQ(g_notes.size(), 1u);
  EXPECT_EQ(g_notes[0].hwndFrom, link);
  EXPECT_EQ(g_notes[0].idFrom, 7u);
  EXPECT_EQ((int)g_notes[0].code, QKSTN_LINKCLICKED);
  // Press on the text, move off, release: none.
  ASSERT_TRUE(QkUi_Drag(link, 6, 15, 149, 29));
  // The control is 150 x 30, so the release at 149, 29 is still inside the window but off the
  // text. The count stays at the one from the click before.
  EXPECT_EQ(g_notes.size(), 1u);
  // The hand shows over the text.
  POINT pt = {6, 15};
  // QkUi_MouseMove takes screen coordinates, while the text position is known in client ones.
  ClientToScreen(link, &pt);
  QkUi_MouseMove(pt.x, pt.y);
  QkUi_PumpIdle();
  EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_HAND));
  // Keys: Space notifies, Tab and Shift+Tab move the focus on.
  SetFocus(link);
  QkUi_Key(VK_SPACE, TRUE);
  QkUi_Key(VK_SPACE, FALSE);
  QkUi_PumpIdle();
  // Pressing and releasing Space adds one notification, not two.
  EXPECT_EQ(g_notes.size(), 2u);
  QkUi_Key(VK_TAB, TRUE);
  QkUi_Key(VK_TAB, FALSE);
  // Shift stays down around the second Tab, which turns the 0 of the first into a 1.
  QkUi_Key(VK_SHIFT, TRUE);
  QkUi_Key(VK_TAB, TRUE);
  QkUi_Key(VK_TAB, FALSE);
  QkUi_Key(VK_SHIFT, FALSE);
  QkUi_PumpIdle();
  EXPECT_EQ(g_nextCtl, (std::vector<WPARAM>{0, 1}));
  // The answer depends on the key in wParam: the link claims Tab so that it can move the focus
  // itself, and leaves Return to the dialog.
  EXPECT_EQ(SendMessageW(link, WM_GETDLGCODE, VK_TAB, 0), DLGC_STATIC | DLGC_WANTALLKEYS);
  EXPECT_EQ(SendMessageW(link, WM_GETDLGCODE, VK_RETURN, 0), DLGC_STATIC);
}

TEST_F(StaticControl, WithoutMouseInputTheLinkIsTransparent) {
  HWND link = MakeStatic(QKSS_LINK | 12, u"Open");
  QkUi_PumpIdle();
  // HTTRANSPARENT hands the mouse to the window beneath, here the parent, so the click that
  // follows never reaches the link.
  EXPECT_EQ(SendMessageW(link, WM_NCHITTEST, 0, 0), HTTRANSPARENT);
  QkUi_Click(link, 4, 15, VK_LBUTTON);
  EXPECT_TRUE(g_notes.empty());
}

TEST_F(StaticControl, BitmapCreationDataSizesTheWindow) {
  HDC screen = GetDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 40, 20);
  ReleaseDC(nullptr, screen);
  // Four leading bytes, then the bitmap handle from byte 4: 4 + 8 fills the 12 bytes. The handle
  // is copied with memcpy because a byte array promises no alignment for it.
  BYTE data[12] = {10, 0, 1, 0};
  std::memcpy(data + 4, &bitmap, sizeof bitmap);
  HWND s = MakeStatic(SS_BITMAP, u"", 8, data);
  ASSERT_NE(s, nullptr);
  RECT rc;
  GetClientRect(s, &rc);
  // The window takes the bitmap's 40 x 20 in place of the 150 x 30 it was created with.
  EXPECT_EQ(rc.right, 40);
  EXPECT_EQ(rc.bottom, 20);
  // Other creation data is ignored.
  data[2] = 2;
  // Same bitmap handle, but with the third byte changed from 1 to 2 the data is not recognised and
  // the window keeps its width of 150.
  HWND other = MakeStatic(SS_BITMAP, u"", 9, data);
  GetClientRect(other, &rc);
  EXPECT_EQ(rc.right, 150);
  QkUi_PumpIdle();
}

TEST_F(StaticControl, BitmapBackgroundTakesTheButtonFace) {
  HDC screen = GetDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 8, 8);
  HDC mem = CreateCompatibleDC(screen);
  ReleaseDC(nullptr, screen);
  HGDIOBJ old = SelectObject(mem, bitmap);
  // Right and bottom edges are exclusive, so the blue centre covers columns and rows 3 and 4 of a
  // white 8 x 8 bitmap.
  RECT all = {0, 0, 8, 8}, centre = {3, 3, 5, 5};
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255)), blue = CreateSolidBrush(RGB(0, 0, 255));
  FillRect(mem, &all, white);
  FillRect(mem, &centre, blue);
  // The bitmap must leave this DC before the control uses it, since a bitmap can be selected into
  // only one DC at a time.
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(white);
  DeleteObject(blue);
  HWND s = CreateWindowExW(0, u"T_QkKrn_Static_Class", u"", WS_CHILD | WS_VISIBLE | SS_BITMAP, 0, 0, 8, 8, parent_,
                           nullptr, inst_, nullptr);
  ASSERT_TRUE(SendMessageW(s, QKSTM_SETBITMAP, 0, (LPARAM)bitmap));
  HBITMAP shot = QkUi_Snapshot(s);
  DWORD px[64];
  ASSERT_TRUE(QkUi_ReadPixels(shot, 0, 0, 8, 8, px));
  DeleteObject(shot);
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  // The corner was white, so the control has replaced it. Pixels read back hold red in the high
  // byte and blue in the low one, the reverse of a COLORREF, hence the swapped arguments.
  EXPECT_EQ(px[0], (DWORD)RGB(GetBValue(face), GetGValue(face), GetRValue(face)));
  // Index 27 is row 3, column 3, the first blue pixel; it keeps its colour.
  EXPECT_EQ(px[3 * 8 + 3], 0x000000FFu);
}

TEST_F(StaticControl, UiColoursPaintTheBackgroundAndATopLine) {
  HWND s = MakeStatic(QKSS_UICOLORS | 12, u"");
  HBITMAP shot = QkUi_Snapshot(s);
  DWORD px[2];
  // Reads one column, two pixels high: the top line and the background just below it.
  ASSERT_TRUE(QkUi_ReadPixels(shot, 20, 0, 1, 2, px));
  DeleteObject(shot);
  auto rgb = [](COLORREF c) { return (DWORD)RGB(GetBValue(c), GetGValue(c), GetRValue(c)); };
  EXPECT_EQ(px[0], rgb(QkGetUIColor(1)));
  EXPECT_EQ(px[1], rgb(QkGetUIColor(6)));
}

TEST_F(StaticControl, DibsArePlacedByTheScalingStyles) {
  // A 4 x 2 red DIB at 32 bits, in a 20 x 10 static.
  std::vector<BYTE> dib(40 + 4 * 2 * 4, 0);
  BITMAPINFOHEADER bih = {40, 4, 2, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  std::memcpy(dib.data(), &bih, 40);
  // Each pixel is stored as blue, green, red and an unused byte, so offset 2 sets red. The pixels
  // start after the 40-byte header.
  for (int i = 0; i < 8; ++i) dib[40 + i * 4 + 2] = 0xFF;
  // Unscaled, the 4 x 2 picture is centred: (20 - 4) / 2 = 8 and (10 - 2) / 2 = 4. QKSS_STRETCH
  // gives the same here. QKSS_NOPREFIX doubles it to 8 x 4, which starts at 6, 3.
  const struct {
    UINT style;
    RECT red;
  } cases[] = {{0, {8, 4, 12, 6}}, {QKSS_STRETCH, {8, 4, 12, 6}}, {QKSS_NOPREFIX, {6, 3, 14, 7}}};
  for (const auto& c : cases) {
    HWND s = CreateWindowExW(0, u"T_QkKrn_Static_Class", u"", WS_CHILD | WS_VISIBLE | c.style | 12, 0, 0, 20, 10,
                             parent_, nullptr, inst_, nullptr);
    ASSERT_EQ(SendMessageW(s, QKSTM_SETDIB, 0, (LPARAM)dib.data()), 1);
    HBITMAP shot = QkUi_Snapshot(s);
    DWORD px[200];
    ASSERT_TRUE(QkUi_ReadPixels(shot, 0, 0, 20, 10, px));
    DeleteObject(shot);
    // Starts inside out so that the first red pixel sets all four sides. With no red at all it
    // stays that way and matches no case.
    RECT red = {20, 10, 0, 0};
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 20; ++x)
        if (px[y * 20 + x] == 0x00FF0000u) {
          red.left = std::min<LONG>(red.left, x), red.top = std::min<LONG>(red.top, y);
          red.right = std::max<LONG>(red.right, x + 1), red.bottom = std::max<LONG>(red.bottom, y + 1);
        }
    EXPECT_TRUE(EqualRect(&red, &c.red)) << c.style << ": " << red.left << "," << red.top << "," << red.right << ","
                                         << red.bottom;
    DestroyWindow(s);
  }
  // The header was passed with 0 here. The control writes 4 x 2 x 4 = 32 into the caller's own
  // buffer, so that memory must be writable.
  EXPECT_EQ(reinterpret_cast<BITMAPINFOHEADER*>(dib.data())->biSizeImage, 32u);  // filled in
}


int g_rebuilds = 0;
void CountRebuild() { ++g_rebuilds; }

TEST(ControlColours, SystemColourChangesRebuildTheRegisteredPictures) {
  g_rebuilds = 0;
  ASSERT_TRUE(qk::AddControlColourRebuild(CountRebuild));
  ASSERT_TRUE(qk::AddControlColourRebuild(CountRebuild));  // once only
  // None of these codes may trigger a rebuild; only WM_SYSCOLORCHANGE does.
  for (int code : {(int)WM_SETTINGCHANGE, (int)WM_DISPLAYCHANGE, 0, -1}) QkControls_UserPrefChanges(nullptr, code);
  EXPECT_EQ(g_rebuilds, 0);
  QkControls_UserPrefChanges(nullptr, WM_SYSCOLORCHANGE);
  EXPECT_EQ(g_rebuilds, 1);
  // One removal is enough although the function was added twice, because the second add made no
  // new entry.
  qk::RemoveControlColourRebuild(CountRebuild);
  QkControls_UserPrefChanges(nullptr, WM_SYSCOLORCHANGE);
  EXPECT_EQ(g_rebuilds, 1);
}

}  // namespace
