// Window state and the rest of DefWindowProcW: parents changed, deferred placement, placement
// records, minimize and maximize, shapes in hit testing, redraw switched off, fonts, printing into
// a DC, the window DC with its frame, context help, and the wake bits of message waits.
#include <thread>

#include "window_fixture.h"

namespace {

using State = WindowTest;

bool SameRect(const RECT& a, const RECT& b) { return EqualRect(&a, &b) != 0; }

RECT ScreenRect(HWND h) {
  RECT r;
  GetWindowRect(h, &r);
  return r;
}

}  // namespace

TEST_F(State, ParentsAndDeferredPlacement) {
  HWND a = Make(WS_POPUP | WS_VISIBLE, 0, 0, 200, 200);
  HWND b = Make(WS_POPUP | WS_VISIBLE, 300, 0, 200, 200);
  HWND c = Make(WS_CHILD | WS_VISIBLE, 10, 10, 20, 20, a);
  EXPECT_EQ(SetParent(c, b), a);
  EXPECT_EQ(GetParent(c), b);
  EXPECT_TRUE(SameRect(ScreenRect(c), RECT{310, 10, 330, 30}));  // the same place in the new parent
  EXPECT_EQ(SetParent(b, c), nullptr);  // not inside its own child
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetParent(b, b), nullptr);
  HDWP d = BeginDeferWindowPos(2);
  ASSERT_TRUE(d);
  d = DeferWindowPos(d, a, nullptr, 5, 6, 50, 60, SWP_NOZORDER);
  d = DeferWindowPos(d, c, nullptr, 1, 2, 3, 4, SWP_NOZORDER);
  ASSERT_TRUE(d);
  EXPECT_TRUE(SameRect(ScreenRect(a), RECT{0, 0, 200, 200}));  // nothing moves before the end
  EXPECT_TRUE(EndDeferWindowPos(d));
  EXPECT_TRUE(SameRect(ScreenRect(a), RECT{5, 6, 55, 66}));
  EXPECT_TRUE(SameRect(ScreenRect(c), RECT{301, 2, 304, 6}));
  EXPECT_FALSE(EndDeferWindowPos(d));  // used up
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DWP_HANDLE);
}

TEST_F(State, MinimizeMaximizeAndPlacementRecords) {
  HWND h = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 50, 400, 300);
  Clear();
  ShowWindow(h, SW_MAXIMIZE);
  EXPECT_TRUE(IsZoomed(h));
  // The work area, with the frame outside it.
  const RECT max = ScreenRect(h);
  EXPECT_TRUE(SameRect(max, RECT{-4, -4, 1924, 1044})) << max.left << "," << max.top << "," << max.right << "," << max.bottom;
  auto sizes = Got(WM_SIZE);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back().wp, WPARAM(SIZE_MAXIMIZED));
  WINDOWPLACEMENT wp = {};
  wp.length = sizeof(wp);
  ASSERT_TRUE(GetWindowPlacement(h, &wp));
  EXPECT_EQ(wp.showCmd, UINT(SW_SHOWMAXIMIZED));
  EXPECT_TRUE(SameRect(wp.rcNormalPosition, RECT{100, 50, 500, 350}));
  ShowWindow(h, SW_MINIMIZE);
  EXPECT_TRUE(IsIconic(h));
  RECT client;
  GetClientRect(h, &client);
  EXPECT_TRUE(IsRectEmpty(&client));
  ShowWindow(h, SW_RESTORE);
  EXPECT_FALSE(IsIconic(h) || IsZoomed(h));
  EXPECT_TRUE(SameRect(ScreenRect(h), RECT{100, 50, 500, 350}));
  // A placement record puts it back where it says.
  wp.showCmd = SW_SHOWNORMAL;
  wp.rcNormalPosition = RECT{10, 20, 210, 170};
  ASSERT_TRUE(SetWindowPlacement(h, &wp));
  EXPECT_TRUE(SameRect(ScreenRect(h), RECT{10, 20, 210, 170}));
  EXPECT_FALSE(SetWindowPlacement(h, nullptr));
}

TEST_F(State, ShapesRedrawSwitchAndFonts) {
  HWND top = Make(WS_POPUP | WS_VISIBLE, 0, 0, 100, 100);
  HWND round = Make(WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, top);
  ASSERT_TRUE(SetWindowRgn(round, CreateEllipticRgn(0, 0, 100, 100), TRUE));
  EXPECT_EQ(WindowFromPoint(POINT{50, 50}), round);
  EXPECT_EQ(WindowFromPoint(POINT{2, 2}), top);  // outside the ellipse
  HRGN r = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(GetWindowRgn(round, r), COMPLEXREGION);
  DeleteObject(r);
  // Redraw switched off: nothing gathers, nothing paints.
  QkUi_PumpIdle();
  SendMessageW(top, WM_SETREDRAW, FALSE, 0);
  InvalidateRect(top, nullptr, TRUE);
  EXPECT_EQ(QkUi_PumpIdle(), 0);
  SendMessageW(top, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(top, nullptr, TRUE);
  EXPECT_GE(QkUi_PumpIdle(), 1);
  HFONT f = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  SendMessageW(top, WM_SETFONT, reinterpret_cast<WPARAM>(f), FALSE);
  EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(top, WM_GETFONT, 0, 0)), f);
}

TEST_F(State, PrintingAndTheWindowDc) {
  handler = [](HWND h, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_PRINTCLIENT) {
      RECT r;
      GetClientRect(h, &r);
      HBRUSH b = CreateSolidBrush(RGB(0, 200, 0));
      FillRect(reinterpret_cast<HDC>(w), &r, b);
      DeleteObject(b);
      return 0;
    }
    return std::nullopt;
  };
  HWND h = Make(WS_POPUP | WS_BORDER | WS_VISIBLE, 0, 0, 40, 30);
  Dib into(40, 30, 32);
  SendMessageW(h, WM_PRINT, reinterpret_cast<WPARAM>(into.dc), PRF_NONCLIENT | PRF_CLIENT | PRF_ERASEBKGND);
  EXPECT_EQ(GetPixel(into.dc, 0, 0), GetSysColor(COLOR_WINDOWFRAME));  // the border
  EXPECT_EQ(GetPixel(into.dc, 10, 10), RGB(0, 200, 0));                // the client, from WM_PRINTCLIENT
  // The window DC starts at the window's corner and covers the frame.
  QkUi_PumpIdle();
  HDC wdc = GetWindowDC(h);
  SetPixel(wdc, 0, 0, RGB(9, 9, 9));
  RECT box;
  GetClipBox(wdc, &box);
  EXPECT_TRUE(SameRect(box, RECT{0, 0, 40, 30}));
  ReleaseDC(h, wdc);
  HDC cdc = GetDCEx(h, nullptr, 0);
  GetClipBox(cdc, &box);
  EXPECT_TRUE(SameRect(box, RECT{0, 0, 38, 28}));
  ReleaseDC(h, cdc);
  HBITMAP snap = QkUi_Snapshot(h);
  EXPECT_EQ(SnapPixel(snap, 0, 0), 0x090909u);
  DeleteObject(snap);
}

TEST_F(State, ContextHelpModeAndCancelMode) {
  HWND top = Make(WS_POPUP | WS_VISIBLE, 0, 0, 200, 200);
  HWND child = Make(WS_CHILD | WS_VISIBLE, 10, 10, 50, 50, top, 0, u"", 42);
  QkUi_PumpIdle();
  SendMessageW(top, WM_SYSCOMMAND, SC_CONTEXTHELP, 0);
  Clear();
  QkUi_Click(child, 5, 5, VK_LBUTTON);
  auto help = Got(WM_HELP);
  ASSERT_EQ(help.size(), 2u);  // the child, then passed up to its parent
  auto* hi = reinterpret_cast<HELPINFO*>(help[0].lp);
  (void)hi;  // gone once the message returned; the window and its parent saw it
  EXPECT_EQ(help[0].hwnd, child);
  EXPECT_EQ(help[1].hwnd, top);
  EXPECT_TRUE(Got(WM_LBUTTONDOWN).empty());  // the click asked for help instead
  // Disabling a window cancels its modes: the capture goes.
  SetCapture(child);
  EnableWindow(child, FALSE);
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(Msgs(child, {WM_CANCELMODE}).size(), 1u);
}

TEST_F(State, MessageWaitsWakeForInputAndSentMessages) {
  HWND h = Make(WS_POPUP | WS_VISIBLE, 0, 0, 100, 100);
  QkUi_PumpIdle();
  SetFocus(h);
  // Input: the wake mask of the core's waits (0x407).
  std::thread injector([] { QkUi_Key('K', TRUE); });
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, 0x407, 0), WAIT_OBJECT_0);
  injector.join();
  QkUi_Key('K', FALSE);
  QkUi_PumpIdle();
  // A message sent from another thread wakes a wait for QS_SENDMESSAGE.
  std::thread sender([h] { SendMessageW(h, WM_USER, 0, 0); });
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_SENDMESSAGE, 0), WAIT_OBJECT_0);
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  sender.join();
  // Paint and timers are wake bits too.
  InvalidateRect(h, nullptr, FALSE);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_PAINT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);
  EXPECT_EQ(HIWORD(GetQueueStatus(QS_PAINT)), QS_PAINT);
  QkUi_PumpIdle();
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_PAINT, MWMO_INPUTAVAILABLE), DWORD(WAIT_TIMEOUT));
}
