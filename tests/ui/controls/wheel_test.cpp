// Wheel support and auto-scroll: the scroll messages of a wheel step, hover forwarding, the
// control under a passed-up wheel message, auto-scroll runs on the virtual clock with their zone
// cursors and ends, the origin icon's shape, and the wheel software's exception entry.
#include "ui/controls/qkwheel.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/qkpath.h"
#include "platform/ui/uitest.h"
#include "ui/controls/qkcontrols.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

// One scroll message as the target window got it. The whole wParam is kept in code, so comparing
// it with a bare SB_ value also checks that the high word is zero.
struct ScrollSeen {
  HWND hwnd;
  UINT msg;
  WPARAM code;
};
// The window procedure has no fixture to write to, so what it receives goes into globals, which
// SetUp empties before each Wheel test.
std::vector<ScrollSeen> g_wheelScrolls;
std::vector<std::pair<HWND, WPARAM>> g_wheelMessages;
std::vector<UINT> g_postedToTarget;
// Starts at -1, which is neither TRUE nor FALSE, so a later FALSE proves that the nested call
// really ran.
BOOL g_nestedHover = -1;
// While this is set, each wheel message makes the target forward again from inside its own
// handler. A test that sets it has to put it back to null.
HWND g_nestedReceiver = nullptr;

LRESULT CALLBACK WheelTargetProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case WM_HSCROLL:
    case WM_VSCROLL: g_wheelScrolls.push_back({h, m, w}); return 0;
    case WM_MOUSEWHEEL:
      g_wheelMessages.push_back({h, w});
      // The flag is stripped because a message that carries it is refused for that reason alone.
      // Without the mask, the nested call would not show that a forwarding under way blocks
      // another.
      if (g_nestedReceiver) g_nestedHover = QkWheel_PassToHover(g_nestedReceiver, w & ~QKWHEEL_PASSEDTOHOVER, l);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONUP: g_postedToTarget.push_back(m); return 0;
    default: break;
  }
  return DefWindowProcW(h, m, w, l);
}

class Wheel : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = GetModuleHandleW(nullptr);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = WheelTargetProc;
    wc.hInstance = inst_;
    wc.lpszClassName = u"QkWheelTarget";
    ASSERT_TRUE(RegisterClassW(&wc));
    top_ = CreateWindowExW(0, u"QkWheelTarget", u"", WS_POPUP | WS_VISIBLE, 100, 100, 600, 400, nullptr, nullptr,
                           inst_, nullptr);
    ASSERT_NE(top_, nullptr);
    g_wheelScrolls.clear();
    g_wheelMessages.clear();
    g_postedToTarget.clear();
  }
  // The window goes before its class, since a class with live windows can't be unregistered. Hover
  // preference, input state and clock mode outlive a fixture, so they are put back for the next
  // test.
  void TearDown() override {
    DestroyWindow(top_);
    UnregisterClassW(u"QkWheelTarget", inst_);
    QkWheel_UpdatePrefs(TRUE);
    QkUi_ResetState();
    QkPlat_SetClockMode("real");
  }
  // A child with the given scroll bars, each with the range 0..100 (or empty).
  HWND Target(DWORD bars, bool emptyRanges = false, int x = 0, int y = 0, int w = 400, int h = 300, int id = 0) {
    HWND c = CreateWindowExW(0, u"QkWheelTarget", u"", WS_CHILD | WS_VISIBLE | bars, x, y, w, h, top_,
                             (HMENU)(INT_PTR)id, inst_, nullptr);
    // A range of 0..0 leaves the bar in the window style but with nothing to scroll, which is the
    // case the empty-range check needs.
    if (bars & WS_VSCROLL) SetScrollRange(c, SB_VERT, 0, emptyRanges ? 0 : 100, FALSE);
    if (bars & WS_HSCROLL) SetScrollRange(c, SB_HORZ, 0, emptyRanges ? 0 : 100, FALSE);
    return c;
  }
  // Drains the record, so each expectation sees just the messages since the previous call. The
  // window handle is dropped, so a test using this can't tell which target was scrolled.
  static std::vector<std::pair<UINT, WPARAM>> Taken() {
    std::vector<std::pair<UINT, WPARAM>> r;
    for (const auto& s : g_wheelScrolls) r.push_back({s.msg, s.code});
    g_wheelScrolls.clear();
    return r;
  }
  // Builds n equal messages; n = 0 gives an empty list, which stands for "nothing was sent".
  static std::vector<std::pair<UINT, WPARAM>> Many(UINT msg, WPARAM code, int n) {
    return std::vector<std::pair<UINT, WPARAM>>((size_t)n, {msg, code});
  }
  static void SetLines(UINT lines) { SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, lines, nullptr, 0); }
  // Takes client coordinates of hwnd and converts them, because the simulated mouse works in
  // screen coordinates. The pump lets the move be handled before the caller goes on.
  static void PointerAt(HWND hwnd, int x, int y) {
    POINT p = {x, y};
    ClientToScreen(hwnd, &p);
    QkUi_MouseMove(p.x, p.y);
    QkUi_PumpIdle();
  }
  HINSTANCE inst_ = nullptr;
  HWND top_ = nullptr;
};

TEST_F(Wheel, ScrollWindowSendsTheLinesOfOneStep) {
  HWND v = Target(WS_VSCROLL);
  // Axis 1 is horizontal and 2 vertical, and the unknown axis 7 is expected to act as vertical.
  // Direction 1 is up or left, 2 is down or right. An explicit count is held to five: both 7 and
  // -1 give 5 messages, while 2 gives 2 and 0 gives none.
  const struct {
    UINT axis, direction;
    int lines;
    std::vector<std::pair<UINT, WPARAM>> expected;
  } cases[] = {{2, 2, 0, {}},
               {2, 2, 7, Many(WM_VSCROLL, SB_LINEDOWN, 5)},
               {2, 1, -1, Many(WM_VSCROLL, SB_LINEUP, 5)},
               {1, 2, 2, Many(WM_HSCROLL, SB_LINERIGHT, 2)},
               {7, 1, 1, Many(WM_VSCROLL, SB_LINEUP, 1)},
               {QKWHEEL_DEFAULT, 2, QKWHEEL_DEFAULT, Many(WM_VSCROLL, SB_LINEDOWN, 3)}};
  for (const auto& c : cases) {
    QkWheel_ScrollWindow(v, c.axis, c.direction, c.lines);
    EXPECT_EQ(Taken(), c.expected) << c.axis << " " << c.lines;
  }
  // The system setting, read once per window: 0 means 3; a page is one page message.
  const struct {
    UINT setting;
    UINT direction;
    std::vector<std::pair<UINT, WPARAM>> expected;
  } settings[] = {{0, 2, Many(WM_VSCROLL, SB_LINEDOWN, 3)},
                  {10, 1, Many(WM_VSCROLL, SB_LINEUP, 10)},
                  {WHEEL_PAGESCROLL, 2, Many(WM_VSCROLL, SB_PAGEDOWN, 1)},
                  {WHEEL_PAGESCROLL, 1, Many(WM_VSCROLL, SB_PAGEUP, 1)}};
  for (const auto& s : settings) {
    SetLines(s.setting);
    // A fresh window for each row, because a window that has already scrolled would keep the
    // setting it read first.
    HWND w = Target(WS_VSCROLL);
    QkWheel_ScrollWindow(w, QKWHEEL_DEFAULT, s.direction, QKWHEEL_DEFAULT);
    EXPECT_EQ(Taken(), s.expected) << s.setting;
    DestroyWindow(w);
  }
  // The setting is not read again for the same window.
  HWND w = Target(WS_VSCROLL);
  SetLines(10);
  QkWheel_ScrollWindow(w, QKWHEEL_DEFAULT, 2, QKWHEEL_DEFAULT);
  SetLines(4);
  QkWheel_ScrollWindow(w, QKWHEEL_DEFAULT, 2, QKWHEEL_DEFAULT);
  // Two steps of 10 lines each. Had the second step read the new setting of 4, the total would be
  // 14.
  EXPECT_EQ(Taken().size(), 20u);
  // Only horizontal: one line whatever the setting; both: vertical, horizontal with Shift; empty
  // ranges: nothing.
  HWND h = Target(WS_HSCROLL);
  QkWheel_ScrollWindow(h, QKWHEEL_DEFAULT, 1, QKWHEEL_DEFAULT);
  EXPECT_EQ(Taken(), Many(WM_HSCROLL, SB_LINELEFT, 1));
  SetLines(3);
  HWND both = Target(WS_HSCROLL | WS_VSCROLL);
  QkWheel_ScrollWindow(both, QKWHEEL_DEFAULT, 2, QKWHEEL_DEFAULT);
  EXPECT_EQ(Taken(), Many(WM_VSCROLL, SB_LINEDOWN, 3));
  // Focus and the pump make the simulated Shift press reach this thread's key state before the
  // scroll call looks at it. The release is pumped too, so that later calls see Shift up.
  SetFocus(both);
  QkUi_Key(VK_SHIFT, TRUE);
  QkUi_PumpIdle();
  QkWheel_ScrollWindow(both, QKWHEEL_DEFAULT, 2, QKWHEEL_DEFAULT);
  QkUi_Key(VK_SHIFT, FALSE);
  QkUi_PumpIdle();
  // One line, although the setting is 3 and the vertical step just before sent three: the
  // horizontal axis does not use the setting.
  EXPECT_EQ(Taken(), Many(WM_HSCROLL, SB_LINERIGHT, 1));
  HWND empty = Target(WS_HSCROLL | WS_VSCROLL, true);
  QkWheel_ScrollWindow(empty, QKWHEEL_DEFAULT, 2, QKWHEEL_DEFAULT);
  EXPECT_TRUE(Taken().empty());
}

TEST_F(Wheel, HoverForwardingHandsTheMessageToTheWindowUnderThePointer) {
  HWND a = Target(0, false, 0, 0, 200, 200, 11);
  // b covers x 250 to 449 of the parent, so the point (300, 50) lies in b and (50, 50) in a, with
  // a gap between the two.
  HWND b = Target(0, false, 250, 0, 200, 200, 12);
  SetFocus(a);
  POINT overB = {300, 50}, overA = {50, 50};
  ClientToScreen(top_, &overB);
  ClientToScreen(top_, &overA);
  // The lParam of a wheel message holds screen coordinates, unlike that of most mouse messages,
  // hence the conversion above.
  const LPARAM lpB = MAKELPARAM(overB.x, overB.y), lpA = MAKELPARAM(overA.x, overA.y);
  EXPECT_TRUE(QkWheel_PassToHover(a, MAKEWPARAM(0, 120), lpB));
  ASSERT_EQ(g_wheelMessages.size(), 1u);
  EXPECT_EQ(g_wheelMessages[0].first, b);
  // The forwarded message keeps the delta of 120 in the high word and gains the flag in the low
  // word, which stops the receiver from passing it on again.
  EXPECT_EQ(g_wheelMessages[0].second, MAKEWPARAM(QKWHEEL_PASSEDTOHOVER, 120));
  g_wheelMessages.clear();
  EXPECT_FALSE(QkWheel_PassToHover(a, MAKEWPARAM(0, 120), lpA));                       // itself
  EXPECT_FALSE(QkWheel_PassToHover(a, MAKEWPARAM(QKWHEEL_PASSEDTOHOVER, 120), lpB));  // passed already
  EXPECT_FALSE(QkWheel_PassToHover(b, MAKEWPARAM(0, 120), lpA));                       // not the focus
  // Same arguments as the first, successful call, so the capture alone accounts for the refusal.
  // The preference check below works in the same way.
  SetCapture(a);
  EXPECT_FALSE(QkWheel_PassToHover(a, MAKEWPARAM(0, 120), lpB));
  ReleaseCapture();
  QkWheel_UpdatePrefs(FALSE);
  EXPECT_FALSE(QkWheel_PassToHover(a, MAKEWPARAM(0, 120), lpB));
  QkWheel_UpdatePrefs(TRUE);
  // Not one of the refused calls may have delivered a message on the side.
  EXPECT_TRUE(g_wheelMessages.empty());
  // A forwarding started while one is under way answers 0.
  g_nestedReceiver = a;
  // The outer call reaches b, whose handler calls again for a with the flag removed. Focus and
  // pointer would allow that call, so its FALSE comes from the forwarding still under way.
  EXPECT_TRUE(QkWheel_PassToHover(a, MAKEWPARAM(0, 120), lpB));
  g_nestedReceiver = nullptr;
  EXPECT_EQ(g_nestedHover, FALSE);
  // The control under a passed-up message, with its id.
  int id = 0;
  // Without the QKWHEEL_FROMCHILD flag there is no lookup, even though the point lies over b.
  EXPECT_EQ(QkWheel_GetControlWindow(MAKEWPARAM(0, 120), lpB, &id), nullptr);
  EXPECT_EQ(QkWheel_GetControlWindow(MAKEWPARAM(QKWHEEL_FROMCHILD, 120), lpB, &id), b);
  EXPECT_EQ(id, 12);
  EXPECT_EQ(QkWheel_CreateQkGlobalSubclasses(), 0);
}

TEST_F(Wheel, ZoneCursorsFollowTheAxes) {
  HWND t = Target(WS_VSCROLL | WS_HSCROLL);
  tQKAUTOSCROLL as = {};
  as.hwndTarget = t;
  as.hInstance = inst_;
  as.ptOrigin = POINT{200, 150};
  as.nOriginHalf = QKWHEEL_DEFAULT;
  as.nTimerMs = as.nPixelsPerLine = as.nHorzTicks = QKWHEEL_DEFAULT;
  as.fHorz = as.fVert = TRUE;  // not interactive: no icon, the caller's axes
  ASSERT_TRUE(QkWheel_AutoScrollInit(&as));
  // The default half size is 16, so the origin square spans 200 - 16 = 184 to 216 across and 150 -
  // 16 = 134 to 166 down.
  EXPECT_EQ(as.rcOrigin.left, 184);
  EXPECT_EQ(as.rcOrigin.bottom, 166);
  EXPECT_EQ(as.nTimerMs, 75u);
  EXPECT_EQ(as.hwndIcon, nullptr);
  // One point before, one inside and one past the square on each axis. 183 is the last pixel left
  // of it, and 216 already counts as outside because the right and bottom edges are exclusive.
  const int xs[3] = {183, 200, 216}, ys[3] = {133, 150, 166};
  // Rows follow y and columns follow x. With one axis the cursor depends on that axis alone, so
  // the horizontal table repeats its rows and the vertical one repeats each value across its
  // columns.
  const struct {
    BOOL horz, vert;
    UINT ids[3][3];
  } tables[] = {{TRUE, TRUE, {{45, 39, 43}, {42, 49, 40}, {46, 41, 44}}},
                {TRUE, FALSE, {{42, 48, 40}, {42, 48, 40}, {42, 48, 40}}},
                {FALSE, TRUE, {{39, 39, 39}, {47, 47, 47}, {41, 41, 41}}}};
  for (const auto& table : tables) {
    // The axes are changed on the running structure, without a new init; the cursor choice reads
    // them at each call.
    as.fHorz = table.horz;
    as.fVert = table.vert;
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col) {
        PointerAt(t, xs[col], ys[row]);
        QkWheel_AutoScrollSetCursor(&as);
        EXPECT_EQ(GetCursor(), QkGetUICursor(table.ids[row][col])) << table.horz << table.vert << row << col;
      }
  }
  // The corner (184, 134) belongs to the square, while x = 216 is one past it, as with PtInRect.
  EXPECT_TRUE(QkWheel_AutoScrollPtInOrigin(&as, POINT{184, 134}));
  EXPECT_FALSE(QkWheel_AutoScrollPtInOrigin(&as, POINT{216, 150}));
  QkWheel_AutoScrollTerminate(&as);
  const tQKAUTOSCROLL zero = {};
  // Ending a run clears the whole structure, so the caller has to set every field again before it
  // starts another.
  EXPECT_EQ(std::memcmp(&as, &zero, sizeof as), 0);
  // Without an instance, or an axis, nothing starts; the defaults are filled in all the same.
  tQKAUTOSCROLL bad = {};
  bad.hwndTarget = t;
  bad.fVert = TRUE;
  bad.nOriginHalf = QKWHEEL_DEFAULT;
  bad.ptOrigin = POINT{10, 10};
  EXPECT_FALSE(QkWheel_AutoScrollInit(&bad));
  // 10 + 16 = 26: the square is worked out before the missing instance makes the start fail.
  EXPECT_EQ(bad.rcOrigin.right, 26);
  bad.hInstance = inst_;
  bad.fVert = FALSE;
  bad.fInteractive = TRUE;
  // An interactive run takes its axes from the target's scroll bars, and this target has none, so
  // there is no axis to scroll.
  HWND none = Target(0);
  bad.hwndTarget = none;
  EXPECT_FALSE(QkWheel_AutoScrollInit(&bad));
  EXPECT_EQ(bad.hwndIcon, nullptr);
}

TEST_F(Wheel, AutoScrollRunsFasterFartherFromTheOrigin) {
  // On the virtual clock, time moves by QkUi_Advance, so the number of timer ticks in each check
  // below is exact.
  ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
  HWND t = Target(WS_VSCROLL | WS_HSCROLL);
  tQKAUTOSCROLL as = {};
  as.hwndTarget = t;
  as.hInstance = inst_;
  as.ptOrigin = POINT{200, 150};
  as.fInteractive = TRUE;
  as.nOriginHalf = QKWHEEL_DEFAULT;
  as.nTimerMs = as.nPixelsPerLine = as.nHorzTicks = QKWHEEL_DEFAULT;
  as.fInvalidate = TRUE;
  // The run starts at a middle press on the target.
  PointerAt(t, 200, 150);
  QkUi_Button(VK_MBUTTON, TRUE);
  QkUi_PumpIdle();
  // Read before the start, because the run moves the focus to its icon window and has to give it
  // back at the end.
  HWND focus = GetFocus();
  ASSERT_TRUE(QkWheel_AutoScrollInit(&as));
  // The caller left both axes FALSE; the interactive start turned them on because the target has
  // both scroll bars.
  EXPECT_TRUE(as.fHorz);
  EXPECT_TRUE(as.fVert);
  EXPECT_EQ(as.hcurOrigin, QkGetUICursor(52));
  ASSERT_NE(as.hwndIcon, nullptr);
  EXPECT_TRUE(QkWheel_AutoScrollInProgress(&as));
  EXPECT_EQ(GetFocus(), as.hwndIcon);
  RECT iconRect;
  GetWindowRect(as.hwndIcon, &iconRect);
  POINT origin = {200, 150};
  ClientToScreen(t, &origin);
  EXPECT_EQ(iconRect.left, origin.x - 16);
  EXPECT_EQ(iconRect.bottom - iconRect.top, 32);
  // Below the square inside its band: lines by distance, capped at five; none horizontally.
  const struct {
    int below;
    int lines;
  } rows[] = {{0, 0}, {10, 1}, {49, 1}, {50, 2}, {75, 3}, {100, 4}, {125, 5}, {200, 5}};
  for (const auto& r : rows) {
    PointerAt(t, 200, 166 + r.below);
    // Cleared after the move and before the advance, so the list holds the messages of exactly one
    // 75 ms tick.
    g_wheelScrolls.clear();
    QkUi_Advance(75);
    const auto taken = Taken();
    EXPECT_EQ(taken, Many(WM_VSCROLL, SB_LINEDOWN, r.lines)) << r.below;
  }
  // On the square's right edge, inside its height: no tick scrolls.
  PointerAt(t, 216, 150);
  g_wheelScrolls.clear();
  QkUi_Advance(75 * 6);
  EXPECT_TRUE(Taken().empty());
  // Right of it by 60 pixels: two lines every third tick, and no cap.
  PointerAt(t, 216 + 60, 150);
  g_wheelScrolls.clear();
  QkUi_Advance(75 * 6);
  // 60 / 25 gives 2 lines, and six ticks contain two horizontal turns, so 2 * 2 = 4 messages.
  EXPECT_EQ(Taken(), Many(WM_HSCROLL, SB_LINERIGHT, 4));
  PointerAt(t, 216 + 200, 150);
  g_wheelScrolls.clear();
  QkUi_Advance(75 * 3);
  // 200 / 25 = 8 lines in the single horizontal turn of three ticks, where the vertical axis would
  // have stopped at five.
  EXPECT_EQ(Taken(), Many(WM_HSCROLL, SB_LINERIGHT, 8));
  // The release of the starting press on the spot keeps the run; a key ends it.
  PointerAt(t, 200, 150);
  QkUi_Button(VK_MBUTTON, FALSE);
  QkUi_PumpIdle();
  EXPECT_TRUE(QkWheel_AutoScrollInProgress(&as));
  // Kept aside because the end of the run clears the structure, and the handle is still needed to
  // check that the window is gone.
  HWND icon = as.hwndIcon;
  QkUi_Key(VK_ESCAPE, TRUE);
  QkUi_PumpIdle();
  QkUi_Key(VK_ESCAPE, FALSE);
  QkUi_PumpIdle();
  EXPECT_FALSE(IsWindow(icon));
  EXPECT_EQ(as.hwndTarget, nullptr);
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(GetFocus(), focus);  // back where it was before the run
}

TEST_F(Wheel, ClicksAwayFromTheOriginEndTheRunAndShiftPicksTheHorizontalAxis) {
  HWND t = Target(WS_VSCROLL | WS_HSCROLL);
  SetFocus(t);
  tQKAUTOSCROLL as = {};
  as.hwndTarget = t;
  as.hInstance = inst_;
  as.ptOrigin = POINT{100, 100};
  as.fInteractive = TRUE;
  as.nOriginHalf = QKWHEEL_DEFAULT;
  as.nTimerMs = as.nPixelsPerLine = as.nHorzTicks = QKWHEEL_DEFAULT;
  // Shift has to be down when the run starts, since that is when the axis is chosen. Letting it go
  // afterwards neither ends the run nor brings the vertical axis back.
  QkUi_Key(VK_SHIFT, TRUE);
  QkUi_PumpIdle();
  ASSERT_TRUE(QkWheel_AutoScrollInit(&as));
  QkUi_Key(VK_SHIFT, FALSE);
  QkUi_PumpIdle();
  EXPECT_TRUE(as.fHorz);
  EXPECT_FALSE(as.fVert);
  EXPECT_EQ(as.hcurOrigin, QkGetUICursor(51));
  // The square around (100, 100) reaches from 84 to 116, so (300, 250) is well outside it and a
  // press there ends the run.
  PointerAt(t, 300, 250);
  QkUi_Button(VK_MBUTTON, TRUE);
  QkUi_PumpIdle();
  EXPECT_FALSE(QkWheel_AutoScrollInProgress(&as));
  EXPECT_EQ(as.hwndIcon, nullptr);
  EXPECT_EQ(GetFocus(), t);
  QkUi_Button(VK_MBUTTON, FALSE);
  QkUi_PumpIdle();
}

TEST_F(Wheel, RegionsHoldThePixelsThatAreNotTransparent) {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bits = CreateBitmap(32, 32, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bits);
  HBRUSH magenta = CreateSolidBrush(RGB(255, 0, 255)), red = CreateSolidBrush(RGB(255, 0, 0));
  const RECT all = {0, 0, 32, 32}, square = {5, 6, 15, 20};
  FillRect(dc, &all, magenta);
  FillRect(dc, &square, red);
  // Taken out of the DC before the region is built, because a bitmap can be selected into just one
  // DC at a time.
  SelectObject(dc, old);
  EXPECT_EQ(qk::CreateRegionFromBitmap(bits, RGB(255, 0, 255)), nullptr);  // no stored dimension
  // GDI stores this size apart from the real one and leaves it 0 x 0 until it is set, which is why
  // the call above returned null for a valid bitmap.
  SetBitmapDimensionEx(bits, 32, 32, nullptr);
  HRGN region = qk::CreateRegionFromBitmap(bits, RGB(255, 0, 255));
  ASSERT_NE(region, nullptr);
  RECT box;
  GetRgnBox(region, &box);
  // Equal boxes mean that the region's right and bottom edges are exclusive like the RECT's: x
  // runs from 5 to 14, so (15, 6) is outside.
  EXPECT_TRUE(EqualRect(&box, &square));
  EXPECT_TRUE(PtInRegion(region, 5, 6));
  EXPECT_FALSE(PtInRegion(region, 15, 6));
  DeleteObject(region);
  old = SelectObject(dc, bits);
  FillRect(dc, &all, red);
  SelectObject(dc, old);
  // With no pixel of the transparent colour the result is null, not a region covering the full
  // bitmap, so callers must accept null here too.
  EXPECT_EQ(qk::CreateRegionFromBitmap(bits, RGB(255, 0, 255)), nullptr);  // nothing transparent
  EXPECT_EQ(qk::CreateRegionFromBitmap(nullptr, RGB(255, 0, 255)), nullptr);
  DeleteObject(magenta);
  DeleteObject(red);
  DeleteObject(bits);
  DeleteDC(dc);
}

// A registry of its own for the exception entries.
class WheelExceptions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/qkwheelreg_" + std::to_string(getpid()) + "_XXXXXX";
    // mkdtemp fills in the X characters in place, so dir_ is copied from pattern after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Set before any registry call of the test, so that the entries land in the temporary
    // directory, which TearDown removes.
    setenv("QK_REGISTRY_DIR", dir_.c_str(), 1);
    WCHAR path[MAX_PATH] = {};
    QkGetModuleFileName(nullptr, path, MAX_PATH);
    // The pointer leads into the local path buffer; assigning it to a string copies the name, so
    // it stays valid after SetUp.
    host_ = QkGetFileNamePtrW(path);
  }
  void TearDown() override {
    unsetenv("QK_REGISTRY_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // An empty sub gives the parent key with a trailing backslash, which SubKeys relies on.
  static std::u16string Key(const std::u16string& sub) {
    return std::u16string(u"Control Panel\\Microsoft Input Devices\\Mouse\\Exceptions\\") + sub;
  }
  // Creates the key or opens an existing one, so a second call for the same number replaces its
  // file name. A failed ASSERT leaves this helper but not the calling test.
  static void Entry(const std::u16string& sub, const std::u16string& file) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Key(sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminating zero: 9 characters make (9 + 1) * 2 = 20.
    RegSetValueExW(k, u"Filename", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                   (DWORD)((file.size() + 1) * 2));
    RegCloseKey(k);
  }
  // A missing key gives a marker that can't be a file name, so it differs from an entry without
  // the value, which gives an empty string.
  static std::u16string FileOf(const std::u16string& sub) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, Key(sub).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return u"<none>";
    WCHAR buf[300] = {};
    // Two bytes are held back so that the last WCHAR stays zero and the text ends even if the
    // stored value has no terminator.
    DWORD size = sizeof buf - 2, type = 0;
    RegQueryValueExW(k, u"Filename", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    return buf;
  }
  // Counts direct subkeys; a parent key that does not exist counts as 0.
  static int SubKeys() {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, Key(u"").c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return 0;
    DWORD n = 0;
    RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(k);
    return (int)n;
  }
  std::string dir_;
  std::u16string host_;
};

TEST_F(WheelExceptions, TheHostIsEnteredOnceUnderTheNextNumber) {
  EXPECT_EQ(QkWheel_Initialize(nullptr, TRUE), 0);
  // With no entries at all, numbering starts at 1001.
  EXPECT_EQ(FileOf(u"1001"), host_);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Key(u"1001").c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  WCHAR text[64] = {};
  DWORD size = sizeof text, type = 0, version = 0;
  EXPECT_EQ(RegQueryValueExW(k, u"Description", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"Quenlo Application");
  // The query before wrote the length of the text into size, so it is set again for the DWORD.
  size = sizeof version;
  EXPECT_EQ(RegQueryValueExW(k, u"Version", nullptr, &type, reinterpret_cast<BYTE*>(&version), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, (DWORD)REG_DWORD);
  EXPECT_EQ(version, 0xFFFFFFFFu);
  RegCloseKey(k);
  // A later start finds it.
  EXPECT_EQ(QkWheel_ExcludeIntelliPointScrolling(), 0);
  // A second entry would make this 2, so the repeated call must have recognised the first one by
  // its file name.
  EXPECT_EQ(SubKeys(), 1);
}

TEST_F(WheelExceptions, NumbersAndMatchesOfExistingEntries) {
  // A match in another case: nothing written.
  std::u16string upper = host_;
  // Changes ASCII letters only: 'a' (97) becomes 'A' (65), and digits and dots stay as they are.
  for (auto& c : upper)
    if (c >= u'a' && c <= u'z') c = (char16_t)(c - 32);
  Entry(u"1005", upper);
  EXPECT_EQ(QkWheel_ExcludeIntelliPointScrolling(), 0);
  EXPECT_EQ(SubKeys(), 1);
}

TEST_F(WheelExceptions, TheNewNumberFollowsTheHighestBelow2000) {
  // 1500 is the highest number below 2000, so the host gets 1501. The name that is no number and
  // the entry at 2500 do not count.
  for (const char16_t* sub : {u"1003", u"abc", u"1500", u"2500"}) Entry(sub, u"other.exe");
  EXPECT_EQ(QkWheel_ExcludeIntelliPointScrolling(), 0);
  EXPECT_EQ(FileOf(u"1501"), host_);
}

TEST_F(WheelExceptions, AnEntryAt2000IsFoundAgainAndNeverOverwritesAnother) {
  Entry(u"1999", u"other.exe");
  EXPECT_EQ(QkWheel_ExcludeIntelliPointScrolling(), 0);
  EXPECT_EQ(FileOf(u"2000"), host_);
  EXPECT_EQ(QkWheel_ExcludeIntelliPointScrolling(), 0);
  // Still 1999 and 2000: the search for the host covers 2000 as well, although the numbering looks
  // at entries below it.
  EXPECT_EQ(SubKeys(), 2);
  // Another program's entry at 2000 stays; the host goes to the next free number.
  Entry(u"2000", u"third.exe");
  // The host's own entry has just been replaced, so it has to be entered again. 1999 + 1 = 2000 is
  // taken, and it moves on to 2001.
  EXPECT_EQ(QkWheel_ExcludeIntelliPointScrolling(), 0);
  EXPECT_EQ(FileOf(u"2000"), u"third.exe");
  EXPECT_EQ(FileOf(u"2001"), host_);
}

}  // namespace
