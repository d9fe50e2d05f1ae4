// Registration of the control classes and the library's static control: class names with and
// without a prefix, the link mode's notifications, cursor and keys, and bitmap creation data.
#include "base/qkcontrols.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ui/uitest.h"

namespace {

std::vector<NMHDR> g_notes;
std::vector<WPARAM> g_nextCtl;

LRESULT CALLBACK ParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NOTIFY) g_notes.push_back(*reinterpret_cast<NMHDR*>(l));
  if (m == WM_NEXTDLGCTL) g_nextCtl.push_back(w);
  return DefWindowProcW(h, m, w, l);
}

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
    g_notes.clear();
    g_nextCtl.clear();
  }
  void TearDown() override {
    DestroyWindow(parent_);
    UnregisterClassW(u"QkCtlParent", inst_);
    EXPECT_TRUE(QkControls_Terminate(inst_, u"T_"));
    WNDCLASSW wc;
    EXPECT_FALSE(GetClassInfoW(inst_, u"T_QkKrn_Static_Class", &wc));
    QkUi_ResetState();
  }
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
  EXPECT_EQ(wc.style & 0x400Bu, 0x400Bu);
  EXPECT_FALSE(GetClassInfoW(inst_, u"QkKrn_Static_Class", &wc));
  // A second registration leaves the first in place.
  EXPECT_TRUE(QkControls_Initialize(inst_, 1, u"T_"));
  EXPECT_TRUE(GetClassInfoW(inst_, u"T_QkKrn_Static_Class", &wc));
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
  EXPECT_EQ(g_notes.size(), 1u);
  // The hand shows over the text.
  POINT pt = {6, 15};
  ClientToScreen(link, &pt);
  QkUi_MouseMove(pt.x, pt.y);
  QkUi_PumpIdle();
  EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_HAND));
  // Keys: Space notifies, Tab and Shift+Tab move the focus on.
  SetFocus(link);
  QkUi_Key(VK_SPACE, TRUE);
  QkUi_Key(VK_SPACE, FALSE);
  QkUi_PumpIdle();
  EXPECT_EQ(g_notes.size(), 2u);
  QkUi_Key(VK_TAB, TRUE);
  QkUi_Key(VK_TAB, FALSE);
  QkUi_Key(VK_SHIFT, TRUE);
  QkUi_Key(VK_TAB, TRUE);
  QkUi_Key(VK_TAB, FALSE);
  QkUi_Key(VK_SHIFT, FALSE);
  QkUi_PumpIdle();
  EXPECT_EQ(g_nextCtl, (std::vector<WPARAM>{0, 1}));
  EXPECT_EQ(SendMessageW(link, WM_GETDLGCODE, VK_TAB, 0), DLGC_STATIC | DLGC_WANTALLKEYS);
  EXPECT_EQ(SendMessageW(link, WM_GETDLGCODE, VK_RETURN, 0), DLGC_STATIC);
}

TEST_F(StaticControl, WithoutMouseInputTheLinkIsTransparent) {
  HWND link = MakeStatic(QKSS_LINK | 12, u"Open");
  QkUi_PumpIdle();
  EXPECT_EQ(SendMessageW(link, WM_NCHITTEST, 0, 0), HTTRANSPARENT);
  QkUi_Click(link, 4, 15, VK_LBUTTON);
  EXPECT_TRUE(g_notes.empty());
}

TEST_F(StaticControl, BitmapCreationDataSizesTheWindow) {
  HDC screen = GetDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 40, 20);
  ReleaseDC(nullptr, screen);
  BYTE data[12] = {10, 0, 1, 0};
  std::memcpy(data + 4, &bitmap, sizeof bitmap);
  HWND s = MakeStatic(SS_BITMAP, u"", 8, data);
  ASSERT_NE(s, nullptr);
  RECT rc;
  GetClientRect(s, &rc);
  EXPECT_EQ(rc.right, 40);
  EXPECT_EQ(rc.bottom, 20);
  // Other creation data is ignored.
  data[2] = 2;
  HWND other = MakeStatic(SS_BITMAP, u"", 9, data);
  GetClientRect(other, &rc);
  EXPECT_EQ(rc.right, 150);
  QkUi_PumpIdle();
}

}  // namespace
