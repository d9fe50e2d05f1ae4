// Placing windows on the monitors that exist: placements saved and restored through the settings
// store, rectangles and popups kept on the desktop, centring, and the monitor helpers, on a
// two-monitor layout whose second monitor lies at negative coordinates.
#include <gtest/gtest.h>

#include "base/qkmonitor.h"
#include "base/qkresource.h"
#include "base/qktextset.h"
#include "base/qkwndutil.h"
#include "platform/ui/uitest.h"
#include "regutil_tempdir.h"

namespace {

// Runs the placement, centring, monitor and menu helpers against a simulated desktop instead of
// the machine's own. The fixture installs the two monitors below and a window class before a test
// and takes both away afterwards. Tests create windows through the fixture, call a helper and
// compare exact rectangles. The work areas are shorter than their monitors, by 40 and 24 pixels at
// the bottom, so an expected number shows whether a helper used the monitor or its work area.
const RECT kPrimary = {0, 0, 1920, 1080}, kPrimaryWork = {0, 0, 1920, 1040};
const RECT kLeft = {-1280, 0, 0, 1024}, kLeftWork = {-1280, 0, 0, 1000};

class Placement : public RegistryTempTest {
 protected:
  // The base fixture comes first here and last in TearDown. A failed ASSERT in SetUp keeps the
  // test body from running, so tests can rely on the layout and the class.
  void SetUp() override {
    RegistryTempTest::SetUp();
    const RECT monitors[2] = {kPrimary, kLeft}, work[2] = {kPrimaryWork, kLeftWork};
    ASSERT_TRUE(QkUi_SetMonitors(2, monitors, work));
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"QkPlaceTest";
    ASSERT_TRUE(RegisterClassW(&wc));
  }
  // Windows go before their class, because a class cannot be unregistered while windows of it
  // exist.
  void TearDown() override {
    // A handle may already be dead: destroying a parent takes its children along, and a test may
    // destroy a window itself. IsWindow skips those.
    for (HWND w : made_)
      if (IsWindow(w)) DestroyWindow(w);
    UnregisterClassW(u"QkPlaceTest", nullptr);
    QkUi_PumpIdle();
    QkUi_ResetState();
    RegistryTempTest::TearDown();
  }
  // For a WS_CHILD style, x and y are relative to the parent's client area. A failed creation
  // returns null and is not recorded.
  HWND Make(int x, int y, int w, int h, HWND parent = nullptr, DWORD style = WS_OVERLAPPEDWINDOW | WS_VISIBLE) {
    HWND hwnd = CreateWindowExW(0, u"QkPlaceTest", u"", style, x, y, w, h, parent, nullptr, nullptr, nullptr);
    if (hwnd) made_.push_back(hwnd);
    return hwnd;
  }
  // The result is in screen coordinates, for a child window too.
  static RECT Rect(HWND w) {
    RECT rc;
    GetWindowRect(w, &rc);
    return rc;
  }
  std::vector<HWND> made_;
};

bool Same(const RECT& a, const RECT& b) { return EqualRect(&a, &b) != FALSE; }
// On a failure r is evaluated again for the printed edges, so it must be an expression without
// side effects.
#define EXPECT_RECT(r, l, t, rr, b)             \
  EXPECT_TRUE(Same(r, RECT{l, t, rr, b})) << (r).left << "," << (r).top << "," << (r).right << "," << (r).bottom

// Rectangles are shifted and keep their size. In the third case the margin of 10 turns the work
// area's bottom of 1040 into a limit of 1030, so a height of 200 puts the top at 830.
TEST_F(Placement, RectanglesKeptOnTheDesktop) {
  const struct {
    RECT in;
    int xm, ym;
    RECT out;
  } cases[] = {
      {{1570, 100, 1970, 400}, 0, 0, {1520, 100, 1920, 400}},     // 50 off the right edge: 50 left
      {{-1300, 100, -1000, 300}, 0, 0, {-1280, 100, -980, 300}},  // off the left monitor's left edge
      {{100, 900, 300, 1100}, 10, 10, {100, 830, 300, 1030}},     // under the task bar, with margins
      {{3000, 100, 3200, 300}, 0, 0, {1720, 100, 1920, 300}},     // on no monitor: the nearest
      {{100, 100, 300, 300}, 0, 0, {100, 100, 300, 300}},
  };
  for (const auto& c : cases) {
    RECT r = c.in;
    QkForceRectOntoDesktop(&r, c.xm, c.ym);
    EXPECT_RECT(r, c.out.left, c.out.top, c.out.right, c.out.bottom);
  }
}

// The popup touches the anchor at a corner. For the anchor at 1500, 800 its right edge is 1500 and
// its bottom 800, which gives 1300, 700 for a size of 200 by 100.
TEST_F(Placement, PopupsOpenTowardsTheMonitorsCentre) {
  const struct {
    RECT anchor;
    RECT out;
  } cases[] = {
      {{1500, 800, 1540, 820}, {1300, 700, 1500, 800}},  // lower right quarter: above and to the left
      {{100, 100, 140, 120}, {140, 120, 340, 220}},      // upper left: below and to the right
      {{-200, 900, -160, 920}, {-400, 800, -200, 900}},  // on the left monitor, lower right
  };
  for (const auto& c : cases) {
    RECT popup = {0, 0, 200, 100};
    QkForcePopupRectOntoDesktop(&popup, &c.anchor, 0, 0);
    EXPECT_RECT(popup, c.out.left, c.out.top, c.out.right, c.out.bottom);
  }
  // Overflowing the work area, it is moved back onto it.
  RECT popup = {0, 0, 2000, 100}, anchor = {10, 10, 20, 20};
  // To the right of the anchor the popup would span 20 to 2020, 100 past the edge at 1920. Shifted
  // back by 100 it starts at -80: the width is kept even though it exceeds the work area.
  QkForcePopupRectOntoDesktop(&popup, &anchor, 0, 0);
  EXPECT_RECT(popup, -80, 20, 1920, 120);
}

TEST_F(Placement, CaptionVisibility) {
  // The visible part must measure half a small caption's height, but at least 3 pixels. The paired
  // cases below differ by one pixel around that limit; the vertical pair counts from 1080, the
  // monitor's bottom, not the work area's.
  const LONG h = GetSystemMetrics(SM_CYSMCAPTION), need = h / 2 > 3 ? h / 2 : 3;
  const struct {
    RECT rc;
    BOOL visible;
  } cases[] = {{{100, 100, 500, 400}, TRUE},
               {{-500, 100, -100, 400}, TRUE},   // on the left monitor
               {{2000, 100, 2400, 400}, FALSE},  // right of everything
               {{100, -300, 500, -1}, FALSE},    // above everything
               {{1920 - need, 100, 2300, 400}, TRUE},  // enough across
               {{1921 - need, 100, 2300, 400}, FALSE},
               {{100, 1080 - need, 500, 1400}, TRUE},  // enough down
               {{100, 1081 - need, 500, 1400}, FALSE}};
  for (const auto& c : cases) EXPECT_EQ(QkIsWindowCaptionVisible(&c.rc), c.visible) << c.rc.left;
}

TEST_F(Placement, StoredPlacementsComeBackOnScreen) {
  HQKMETRIC m = nullptr;
  ASSERT_EQ(QkMetric_Open(&m, u"QkPlaceApp", 0x11000000, u"Windows"), S_OK);
  HWND w = Make(-900, 100, 400, 300);
  ASSERT_NE(w, nullptr);
  // Nothing stored: mode 1 leaves the window, mode 2 uses the default placement.
  EXPECT_EQ(QkWindowPlacement(w, m, 1, 1), 1);
  EXPECT_RECT(Rect(w), -900, 100, -500, 400);
  // Mode 3 is refused.
  EXPECT_EQ(QkWindowPlacement(w, m, 1, 3), E_FAIL);
  // Saved on the left monitor, minimised; then the left monitor goes away.
  ShowWindow(w, SW_MINIMIZE);
  // Mode 0 saves. The window is minimised at this point, yet the restored rectangle below comes
  // from its normal position.
  EXPECT_EQ(QkWindowPlacement(w, m, 1, 0), S_OK);
  const RECT one[1] = {kPrimary}, oneWork[1] = {kPrimaryWork};
  ASSERT_TRUE(QkUi_SetMonitors(1, one, oneWork));
  // Another window, with a different position and size, so that the expected rectangle can only
  // come from the store.
  HWND again = Make(10, 10, 100, 100);
  EXPECT_EQ(QkWindowPlacement(again, m, 1, 1), 0);
  EXPECT_FALSE(IsIconic(again));
  WINDOWPLACEMENT wp = {};
  wp.length = sizeof wp;
  GetWindowPlacement(again, &wp);
  EXPECT_EQ(wp.showCmd, (UINT)SW_SHOWNORMAL);
  // The saved left edge of -900 lies off the remaining monitor, so the rectangle moves right to 0
  // and keeps its 400 by 300 size.
  EXPECT_RECT(wp.rcNormalPosition, 0, 100, 400, 400);
  EXPECT_TRUE(QkIsWindowCaptionVisible(&wp.rcNormalPosition));
  // The default placement: the primary work area less a sixteenth on each side.
  WINDOWPLACEMENT def = {};
  // Nothing is stored under number 2, hence the result 1. A sixteenth of 1920 by 1040 is 120 and
  // 65, which leaves 120, 65, 1800, 975.
  EXPECT_EQ(QkLoadWindowPlacement(m, 2, 2, &def), 1);
  EXPECT_EQ(def.length, 44u);
  EXPECT_EQ(def.ptMaxPosition.x, -1);
  EXPECT_RECT(def.rcNormalPosition, 120, 65, 1800, 975);
  EXPECT_EQ(QkLoadWindowPlacement(m, 2, 1, &def), 1);
  QkMetric_Close(m);
}

TEST_F(Placement, Centring) {
  HWND parent = Make(100, 100, 600, 400);
  HWND child = Make(0, 0, 100, 50, parent, WS_CHILD | WS_VISIBLE);
  POINT at = {};
  // Without a parent the whole primary monitor counts: (1080 - 100) / 2 is 490, while the work
  // area would give 470.
  QkComputeWndCenter(200, 100, nullptr, POINT{}, QKWC_CENTER, &at);
  EXPECT_EQ(at.x, 860);
  EXPECT_EQ(at.y, 490);
  // Only the vertical position changes in this mode: a third of the parent's height less a third
  // of the window's, 100 + 133 - 30 = 203.
  QkComputeWndCenter(200, 90, parent, POINT{}, QKWC_UPPERTHIRD, &at);
  EXPECT_EQ(at.x, 300);
  EXPECT_EQ(at.y, 100 + 400 / 3 - 90 / 3);
  // Centred on the point, the box would start at 1800, -40 and end at 2000, 60; it is pushed back
  // to 1720, 0.
  QkComputeWndCenter(200, 100, nullptr, POINT{1900, 10}, QKWC_POINT, &at);  // kept on the desktop
  EXPECT_EQ(at.x, 1720);
  EXPECT_EQ(at.y, 0);
  RECT client;
  GetClientRect(parent, &client);
  QkWndCenter(child, nullptr, POINT{}, QKWC_PARENT);
  RECT rc = Rect(child);
  // The rectangle is passed as its two corner points, to turn screen coordinates into the parent's
  // client coordinates.
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rc), 2);
  EXPECT_EQ(rc.left, (client.right - 100) / 2);
  EXPECT_EQ(rc.top, (client.bottom - 50) / 2);
  const SIZE size = {300, 200};
  HWND top = Make(5, 5, 50, 50);
  QkWndCenterAndResize(top, parent, &size, POINT{}, QKWC_CENTER);
  EXPECT_RECT(Rect(top), 250, 200, 550, 400);
}

TEST_F(Placement, MonitorRectanglesAndClipping) {
  HWND w = Make(-800, 200, 300, 200);
  RECT r;
  ASSERT_TRUE(QkMonitor_GetMonitorRect(w, &r, FALSE));
  EXPECT_RECT(r, -1280, 0, 0, 1024);
  ASSERT_TRUE(QkMonitor_GetMonitorRect(w, &r, TRUE));
  EXPECT_RECT(r, -1280, 0, 0, 1000);
  // The point is on no monitor, so the nearest one answers.
  ASSERT_TRUE(QkMonitor_GetMonitorRectFromPt(POINT{2500, 5}, &r, TRUE));
  EXPECT_RECT(r, 0, 0, 1920, 1040);
  // Clipping keeps the size; a rectangle wider than the area starts at its left edge.
  const struct {
    RECT in;
    RECT out;
  } cases[] = {{{-1500, 50, -1100, 350}, {-1280, 50, -880, 350}},
               {{-100, 900, 300, 1200}, {0, 780, 400, 1080}},  // nearest: the primary (larger overlap)
               {{-2000, 10, 0, 110}, {-1280, 10, 720, 110}}};
  for (const auto& c : cases) {
    RECT in = c.in;
    // The return value is the bottom edge of the clipped rectangle.
    EXPECT_EQ(QkMonitor_ClipRectToMonitor(nullptr, &in, FALSE), c.out.bottom);
    EXPECT_RECT(in, c.out.left, c.out.top, c.out.right, c.out.bottom);
  }
  RECT c = {0, 0, 200, 100};
  // The window only selects the monitor. The left one's centre is -640, 512, so a 200 by 100
  // rectangle lands at -740, 462.
  EXPECT_EQ(QkMonitor_CenterRectToMonitor(w, &c, FALSE), 462 + 100);
  EXPECT_RECT(c, -740, 462, -540, 562);
  ASSERT_TRUE(QkMonitor_CenterWindow(w));
  EXPECT_RECT(Rect(w), -790, 412, -490, 612);
  HWND other = Make(100, 100, 200, 100);
  // The first window names the monitor and the second is moved. With the work area chosen, the top
  // is (1000 - 100) / 2 = 450.
  ASSERT_TRUE(QkMonitor_CenterWindowToMonitor(w, other, TRUE));
  EXPECT_RECT(Rect(other), -740, 450, -540, 550);
}

TEST_F(Placement, OnScreenTests) {
  const struct {
    POINT pt;
    BOOL on;
  } points[] = {{{10, 10}, TRUE},   {{1919, 10}, TRUE}, {{1920, 10}, FALSE},  // the right edge is off
                {{10, 1039}, TRUE}, {{10, 1040}, FALSE},                     // the task bar is off
                {{-10, 10}, TRUE},  {{-10, 1010}, FALSE}, {{-1281, 10}, FALSE}};
  for (const auto& p : points) EXPECT_EQ(QkMonitor_IsPointOnScreen(p.pt), p.on) << p.pt.x << "," << p.pt.y;
  // Straddling the two monitors counts as on screen.
  EXPECT_TRUE(QkMonitor_IsRectOnScreen(RECT{-50, 10, 50, 20}));
  EXPECT_FALSE(QkMonitor_IsRectOnScreen(RECT{2000, 10, 2100, 20}));
  HWND lost = Make(2500, 1500, 300, 200);
  EXPECT_FALSE(QkMonitor_IsWindowOnScreen(lost));
  // The window is moved by the least that fits: its lower right corner meets the work area's at
  // 1920, 1040.
  EXPECT_TRUE(QkMonitor_MakeSureWindowIsVisible(lost));
  EXPECT_RECT(Rect(lost), 1620, 840, 1920, 1040);
  EXPECT_TRUE(QkMonitor_IsWindowOnScreen(lost));
  EXPECT_TRUE(QkMonitor_MakeSureWindowIsVisible(lost));  // visible: left alone
  EXPECT_RECT(Rect(lost), 1620, 840, 1920, 1040);
  EXPECT_FALSE(QkMonitor_MakeSureWindowIsVisible(nullptr));
}

TEST_F(Placement, AppInstancesAreCountedByExactClass) {
  EXPECT_EQ(QkGetAppInstanceCount(u"QkPlaceTest"), 0);
  EXPECT_EQ(QkActivatePrevAppInstance(u"QkPlaceTest"), nullptr);
  HWND first = Make(10, 10, 100, 100);
  Make(20, 20, 100, 100);
  Make(0, 0, 10, 10, first, WS_CHILD);  // children do not count
  EXPECT_EQ(QkGetAppInstanceCount(u"QkPlaceTest"), 2);
  EXPECT_EQ(QkGetAppInstanceCount(u"QkPlaceTes"), 0);
  ShowWindow(first, SW_MINIMIZE);
  // Either of the two top-level windows may be found, so the restoring is checked only when it is
  // the minimised one.
  HWND found = QkActivatePrevAppInstance(u"QkPlaceTest");
  ASSERT_NE(found, nullptr);
  if (found == first) {
    EXPECT_FALSE(IsIconic(first));
  }
}

// Calls that return nothing pass by coming back at all; the others must report failure or their
// fallback value.
TEST_F(Placement, DestroyedWindowsAndMissingArguments) {
  HWND gone = Make(10, 10, 100, 100);
  DestroyWindow(gone);
  // Starts non-empty, so that the empty rectangle checked further down must have been written by a
  // failing call.
  RECT r = {1, 2, 3, 4};
  EXPECT_FALSE(QkMonitor_CenterWindow(gone));
  EXPECT_FALSE(QkMonitor_GetMonitorRect(gone, &r, TRUE));
  EXPECT_FALSE(QkMonitor_IsWindowOnScreen(gone));
  EXPECT_FALSE(QkMonitor_MakeSureWindowIsVisible(gone));
  EXPECT_FALSE(QkMonitor_ClipWindowToMonitor(nullptr, gone, TRUE));
  EXPECT_EQ(QkMonitor_ClipRectToMonitor(nullptr, nullptr, TRUE), 0);
  EXPECT_EQ(QkWindowPlacement(gone, nullptr, 1, 0), E_FAIL);
  EXPECT_FALSE(QkDlgGetControlRect(gone, nullptr, 5, &r));
  EXPECT_TRUE(IsRectEmpty(&r));
  // The last argument is the answer when no button can be found.
  EXPECT_EQ(QkDlgWhichRadioButton(gone, 1, 3, 9), 9);
  EXPECT_FALSE(QkIsMouseInControl(gone, 5, 0, 0, TRUE));
  EXPECT_EQ(QkSetWindowTextF(gone, u"x"), 0);
  EXPECT_EQ(QkSetDlgItemTextNoFlashF(gone, 5, u"x"), 0);
  QkForceRectOntoDesktop(nullptr, 0, 0);
  QkWndCenter(gone, nullptr, POINT{}, 0);
  // Starts at 7, so the -1 expected below must have been written by a failed lookup.
  UINT pos = 7;
  HMENU found = nullptr;
  EXPECT_FALSE(QkCleanMenu(nullptr, nullptr, 0));
  EXPECT_FALSE(QkFindSubMenu(nullptr, 1, &found, &pos));
  EXPECT_EQ(QkGetSubmenuByID(nullptr, 1, &pos), nullptr);
  EXPECT_EQ(pos, (UINT)-1);
  EXPECT_EQ(QkLoadMenu(nullptr, MAKEINTRESOURCEW(1)), nullptr);
  QkMenuReplaceTokens(nullptr);
  QkCullMenu(nullptr, nullptr, -1, TRUE);
  // A stale handle is not null, so it gets past a plain null check.
  HMENU destroyed = CreateMenu();
  DestroyMenu(destroyed);
  EXPECT_FALSE(QkFindSubMenu(destroyed, 1, &found, &pos));
  QkGrayAllMenuItems(destroyed);
}

}  // namespace
