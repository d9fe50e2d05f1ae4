// The envelope editor: its messages (capacity, points, limits, locks, normalising, the end marker),
// its painting, and editing with the mouse and the keys (adding, deleting, dragging points and the
// selection with barriers and absorption, rubber bands, Escape, read-only refusals).
#include <gtest/gtest.h>

#include <vector>

#include "editor_fixture.h"
#include "ui/editors/qkenvelope.h"
#include "ui/toolkit/qkuitoolkit.h"

inline bool operator==(const tQKENVPOINT& a, const tQKENVPOINT& b) { return a.time == b.time && a.value == b.value; }
inline void PrintTo(const tQKENVPOINT& p, std::ostream* os) { *os << "(" << p.time << ", " << p.value << ")"; }

namespace {

using edtest::Message;
using Points = std::vector<tQKENVPOINT>;

// 200 x 100 client pixels over times and values 0 ... 100: time t is at x = 2t, value v at y = 100 - v.
class Envelope : public edtest::EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    ASSERT_TRUE(EnvelopeInitialize(inst_, QKENVELOPE_CLASS));
    env_ = Make(20, 20);
    ASSERT_NE(env_, nullptr);
    target_ = env_;
    Send(QKENVM_SETNOTIFYWND, 0, (LPARAM)parent_);
    Send(QKENVM_SETCAPACITY, 0, 20);
  }
  void TearDown() override {
    DestroyWindow(env_);
    EditorTest::TearDown();
    EXPECT_TRUE(EnvelopeTerminate(inst_, QKENVELOPE_CLASS));
  }
  HWND Make(int x, int y, DWORD style = 0) {
    return CreateWindowExW(0, QKENVELOPE_CLASS, u"Envelope", WS_CHILD | WS_VISIBLE | style, x, y, 200, 100, parent_,
                           (HMENU)7, inst_, nullptr);
  }
  LRESULT Send(UINT m, WPARAM w = 0, LPARAM l = 0) { return SendMessageW(env_, m, w, l); }
  Points Get() {
    Points p(4096);
    p.resize((size_t)Send(QKENVM_GETPOINTS, p.size(), (LPARAM)p.data()));
    return p;
  }
  LRESULT Set(Points p) { return Send(QKENVM_SETPOINTS, p.size(), (LPARAM)p.data()); }
  qk::EnvelopeState* S() { return qk::GetEnvelopeState(env_); }
  std::vector<LPARAM> Changed() {
    std::vector<LPARAM> out;
    for (const Message& m : Take(QKENVN_CHANGED)) out.push_back(m.lp);
    return out;
  }
  // Five points: (0,20) (25,40) (50,60) (75,40) (100,20) at pixels x 0, 50, 100, 150, 200.
  void Five() { ASSERT_EQ(Set({{0, 20}, {25, 40}, {50, 60}, {75, 40}, {100, 20}}), 5); }
  void Select(int first, int last) {
    S()->selFirst = first;
    S()->selLast = last;
  }
  HWND env_ = nullptr;
};

}  // namespace

TEST_F(Envelope, CapacityMinimumAndLocksRefuseOutOfRangeValues) {
  EXPECT_EQ(Send(QKENVM_SETCAPACITY, 0, 1), 0);
  EXPECT_EQ(Send(QKENVM_SETCAPACITY, 0, 4096), 0);
  EXPECT_EQ(Send(QKENVM_GETCAPACITY), 20);
  Five();
  EXPECT_EQ(Send(QKENVM_SETCAPACITY, 0, 4095), 4095);
  EXPECT_EQ(Get(), (Points{{0, 100}, {100, 100}}));  // reset to two points at the value maximum
  EXPECT_EQ(Send(QKENVM_SETMINPOINTS, 0, 1), 0);
  EXPECT_EQ(Send(QKENVM_SETMINPOINTS, 0, 4096), 0);
  EXPECT_EQ(Send(QKENVM_SETMINPOINTS, 0, 4095), 4095);
  EXPECT_EQ(Send(QKENVM_GETMINPOINTS), 4095);
  // Locks: an index equal to the count is taken, one past it refused; unlocking what is not locked
  // is no error.
  EXPECT_EQ(Send(QKENVM_LOCKPOINT, 1, 2), 1);
  EXPECT_EQ(Send(QKENVM_LOCKPOINT, 1, 3), 0);
  EXPECT_EQ(Send(QKENVM_LOCKPOINT, 1, 2), 1);
  EXPECT_EQ(S()->lockedCount, 1u);
  EXPECT_EQ(Send(QKENVM_LOCKPOINT, 0, 1), 1);
  EXPECT_EQ(Send(QKENVM_LOCKPOINT, 0, 2), 1);
  EXPECT_EQ(S()->lockedCount, 0u);
  // Limits likewise; clearing reports whether the point had any.
  EXPECT_EQ(Send(QKENVM_SETPOINTVALUEMIN, 3, 5), 0);
  EXPECT_EQ(Send(QKENVM_SETPOINTVALUEMAX, 1, 80), 1);
  EXPECT_EQ(S()->limitsCount, 1u);
  EXPECT_EQ(S()->limits[0].valueLimited, 1u);
  EXPECT_EQ(S()->limits[0].timeLimited, 0u);
  EXPECT_EQ(Send(QKENVM_CLEARPOINTLIMITS, 1), 1);
  EXPECT_EQ(Send(QKENVM_CLEARPOINTLIMITS, 1), 0);
  // Unlisted numbers go to the default processing.
  EXPECT_EQ(Send(0x605, 1, 1), 0);
}

TEST_F(Envelope, SetPointsPinsTheEndsAndKeepsTheCapacity) {
  Five();
  EXPECT_EQ(Set({{0, 1}}), 0);
  EXPECT_EQ(Get().size(), 5u);
  EXPECT_EQ(Set({{7, 1}, {30, 2}, {60, 3}}), 3);
  EXPECT_EQ(Get(), (Points{{0, 1}, {30, 2}, {100, 3}}));
  Points many;
  for (int i = 0; i < 30; ++i) many.push_back({i, i});
  EXPECT_EQ(Set(many), 20);
  const Points got = Get();
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[18], (tQKENVPOINT{18, 18}));
  EXPECT_EQ(got[19], (tQKENVPOINT{100, 19}));
}

TEST_F(Envelope, NormalizeDropsPointsThatGoBackInTime) {
  Set({{0, 1}, {50, 2}, {30, 3}, {20, 4}, {100, 5}});
  EXPECT_EQ(Send(QKENVM_NORMALIZE), 1);
  EXPECT_EQ(Get(), (Points{{0, 1}, {50, 2}, {100, 5}}));
  // A count below the minimum comes back up to it, never past the array.
  Send(QKENVM_SETMINPOINTS, 0, 3);
  Set({{0, 1}, {100, 5}});
  Send(QKENVM_SETCAPACITY, 0, 2);
  EXPECT_EQ(Send(QKENVM_NORMALIZE), 1);
  EXPECT_EQ(S()->count, 2u);
}

TEST_F(Envelope, EndMarkerCutsThePointsAtTheEndTime) {
  struct Case {
    int endTime;
    Points expect;
  } cases[] = {
      {60, {{0, 1}, {30, 2}, {60, 5}}},
      {30, {{0, 1}, {30, 5}}},
      {100, {{0, 1}, {30, 2}, {70, 3}, {90, 4}, {100, 5}}},
  };
  Send(QKENVM_SHOWENDMARKER, 1);
  for (const Case& c : cases) {
    Send(QKENVM_SETENDTIME, 0, 100);
    Set({{0, 1}, {30, 2}, {70, 3}, {90, 4}, {100, 5}});
    Send(QKENVM_SETENDTIME, 0, c.endTime);
    EXPECT_EQ(Get(), c.expect) << c.endTime;
  }
  DWORD end = 0;
  Send(QKENVM_GETENDTIME, 0, (LPARAM)&end);
  EXPECT_EQ(end, 100u);
  // Showing it again changes nothing, the end time included; hiding it resets the end time.
  Send(QKENVM_SETENDTIME, 0, 40);
  Send(QKENVM_SHOWENDMARKER, 1);
  EXPECT_EQ(S()->endTime, 40);
  Send(QKENVM_SHOWENDMARKER, 0);
  EXPECT_EQ(S()->endTime, 100);
  // Without the marker the end time is only stored.
  Set({{0, 1}, {30, 2}, {100, 5}});
  Send(QKENVM_SETENDTIME, 0, 20);
  EXPECT_EQ(Get().back().time, 100);
}

// ---- painting ------------------------------------------------------------------------------------------

TEST_F(Envelope, PaintsGridPointsSelectionAndEndMarker) {
  Five();
  const DWORD white = edtest::Rgb(GetSysColor(COLOR_WINDOW));
  const DWORD grid = edtest::Rgb(QkGetUIColor(112));
  const DWORD selected = edtest::Rgb(QkGetUIColor(113));
  auto at = [](const std::vector<DWORD>& px, int x, int y) { return px[(size_t)y * 200 + x]; };
  std::vector<DWORD> px = Pixels(env_);
  EXPECT_EQ(at(px, 120, 25), grid);  // quarter line
  EXPECT_EQ(at(px, 120, 50), grid);  // half line
  EXPECT_EQ(at(px, 150, 10), grid);  // vertical quarter line
  EXPECT_EQ(at(px, 120, 30), white);
  EXPECT_EQ(at(px, 95, 37), 0u);  // left edge of the square of point 2 at (100, 40)
  Select(2, 2);
  InvalidateRect(env_, nullptr, FALSE);
  px = Pixels(env_);
  EXPECT_EQ(at(px, 95, 37), selected);
  EXPECT_EQ(at(px, 45, 60), 0u);  // point 1 stays black
  // Explicit divisions: four value intervals put lines at 0, 25, 50, 75, 100; no quarter lines
  // with style 0x2000, nothing with 0x1000.
  Send(QKENVM_SETVALUEDIVISIONS, 0, 5);
  px = Pixels(env_);
  EXPECT_EQ(at(px, 120, 20), grid);
  EXPECT_EQ(at(px, 120, 25), white);
  SetWindowLongW(env_, GWL_STYLE, GetWindowLongW(env_, GWL_STYLE) | QKENVS_NOGRID);
  InvalidateRect(env_, nullptr, TRUE);
  px = Pixels(env_);
  EXPECT_EQ(at(px, 120, 20), white);
  EXPECT_EQ(at(px, 150, 10), white);
  SetWindowLongW(env_, GWL_STYLE, GetWindowLongW(env_, GWL_STYLE) & ~QKENVS_NOGRID);
  // The end marker: a 2-pixel line in the selection colour at (end - min) x (W - 1) / range.
  Send(QKENVM_SHOWENDMARKER, 1);
  Send(QKENVM_SETENDTIME, 0, 100);
  Set({{0, 20}, {50, 60}, {100, 20}});
  Send(QKENVM_SETENDTIME, 0, 50);
  px = Pixels(env_);
  EXPECT_EQ(at(px, 99, 10), selected);
  // A disabled editor shows neither points nor the marker.
  EnableWindow(env_, FALSE);
  px = Pixels(env_);
  EXPECT_EQ(at(px, 99, 10), white);
  EXPECT_EQ(at(px, 95, 37), white);
  EnableWindow(env_, TRUE);
}

TEST_F(Envelope, EmptyRangesDrawEveryPointAtTheOrigin) {
  Five();
  Send(QKENVM_SETTIMEMAX, 1, 0);
  Send(QKENVM_SETVALUEMAX, 1, 0);
  const std::vector<DWORD> px = Pixels(env_);
  EXPECT_EQ(px[5 * 200 + 5], 0u);  // the squares' corner at (5, 5), drawn by five points (odd: black)
  EXPECT_EQ(px[60 * 200 + 60], edtest::Rgb(GetSysColor(COLOR_WINDOW)));
}

TEST_F(Envelope, IncrementalEditsLeaveTheFullPicture) {
  Five();
  Select(3, 3);
  Drag({{120, 48}, {130, 30}, {128, 33}});  // a new point on segment 2-3, dragged
  Drag({{150, 60}, {170, 70}});             // the selected point: a selection drag
  Drag({{50, 60}, {60, 80}});               // point 1
  const std::vector<DWORD> incremental = Pixels(env_);
  InvalidateRect(env_, nullptr, TRUE);
  EXPECT_EQ(Pixels(env_), incremental);
}

TEST_F(Envelope, BackgroundColourIsThisWindowsOwn) {
  HWND other = Make(300, 20);
  ASSERT_NE(other, nullptr);
  Send(QKENVM_SETBKCOLOR, 0, RGB(255, 0, 0));
  EXPECT_EQ(Pixels(env_)[10 * 200 + 10], 0xFF0000u);
  EXPECT_EQ(Pixels(other)[10 * 200 + 10], edtest::Rgb(GetSysColor(COLOR_WINDOW)));
  Send(QKENVM_SETBKCOLOR, 0, RGB(0, 0, 255));  // the previous brush goes
  EXPECT_EQ(Pixels(env_)[10 * 200 + 10], 0x0000FFu);
  DestroyWindow(other);
}

// ---- mouse ----------------------------------------------------------------------------------------------

TEST_F(Envelope, ClickOnASegmentInsertsAPointAndDragsIt) {
  Five();
  Press(120, 48);  // on segment 2-3 (the line is at y 48 there)
  Later();
  EXPECT_EQ(S()->count, 6u);
  EXPECT_EQ(Get()[3], (tQKENVPOINT{60, 52}));
  EXPECT_TRUE(Changed().empty());
  MoveTo(130, 30);
  Release(130, 30);
  EXPECT_EQ(Get()[3], (tQKENVPOINT{65, 70}));
  EXPECT_EQ(Changed(), (std::vector<LPARAM>{MAKELONG(3, 3)}));
  EXPECT_EQ(GetCapture(), nullptr);
  // Nothing is added on the pixel column of a point or right of the last point.
  Click(200, 79);
  EXPECT_EQ(S()->count, 6u);
}

TEST_F(Envelope, PointDragsStopAtTheNeighboursAndTheEndsMoveOnlyInValue) {
  Five();
  Drag({{100, 40}, {180, 20}});
  EXPECT_EQ(Get()[2], (tQKENVPOINT{74, 80}));
  Drag({{148, 20}, {2, 30}});  // back past the previous point
  EXPECT_EQ(Get()[2], (tQKENVPOINT{26, 70}));
  Drag({{1, 80}, {60, 10}});
  EXPECT_EQ(Get()[0], (tQKENVPOINT{0, 90}));
  Drag({{199, 80}, {120, 70}});
  EXPECT_EQ(Get()[4], (tQKENVPOINT{100, 30}));
  // A limits record keeps the point inside its bounds; a locked point cannot be taken.
  Send(QKENVM_SETPOINTVALUEMAX, 1, 45);
  Drag({{50, 60}, {60, 0}});
  EXPECT_EQ(Get()[1], (tQKENVPOINT{25, 45}));  // point 2 is at 26 now
  Send(QKENVM_LOCKPOINT, 1, 3);
  Beeps();
  Drag({{150, 60}, {150, 90}});
  EXPECT_EQ(Get()[3], (tQKENVPOINT{75, 40}));
  EXPECT_EQ(Beeps(), 1);
}

TEST_F(Envelope, AtTheMinimumCountASegmentDragsBothEndsWithinTheNeighbours) {
  Send(QKENVM_SETCAPACITY, 0, 5);
  Five();
  Send(QKENVM_SETMINPOINTS, 0, 5);
  Drag({{70, 52}, {70, 42}});  // segment 1-2, up by ten
  EXPECT_EQ(Get(), (Points{{0, 20}, {25, 50}, {50, 70}, {75, 40}, {100, 20}}));
  EXPECT_EQ(S()->selFirst, -1);
  EXPECT_EQ(Changed(), (std::vector<LPARAM>{MAKELONG(1, 2)}));
  Drag({{70, 42}, {250, 42}});  // far right: the block stops one unit before point 3
  EXPECT_EQ(Get(), (Points{{0, 20}, {49, 50}, {74, 70}, {75, 40}, {100, 20}}));
}

TEST_F(Envelope, SelectionDragsClampAbsorbAndStopAtLockedPoints) {
  const Points seven = {{0, 50}, {10, 50}, {20, 50}, {30, 50}, {40, 50}, {80, 50}, {100, 50}};
  // A selection holding the first point moves only in value.
  Set(seven);
  Select(0, 1);
  Drag({{20, 50}, {60, 40}});
  EXPECT_EQ(Get()[0], (tQKENVPOINT{0, 60}));
  EXPECT_EQ(Get()[1], (tQKENVPOINT{10, 60}));
  // Dragged left over three points: they are absorbed and the times keep increasing.
  Set(seven);
  Select(5, 5);
  Drag({{160, 50}, {50, 50}});
  EXPECT_EQ(Get(), (Points{{0, 50}, {10, 50}, {20, 50}, {25, 50}, {100, 50}}));
  EXPECT_EQ(S()->selFirst, 3);
  // With a locked point on the way the block stops one unit after it, and it survives.
  Set(seven);
  Send(QKENVM_LOCKPOINT, 1, 2);
  Select(5, 5);
  Drag({{160, 50}, {10, 50}});
  EXPECT_EQ(Get(), (Points{{0, 50}, {10, 50}, {20, 50}, {21, 50}, {100, 50}}));
  // A selection holding a locked point does not move; values stop at the range.
  Select(1, 2);
  Drag({{20, 50}, {40, 30}});
  EXPECT_EQ(Get()[1], (tQKENVPOINT{10, 50}));
  Send(QKENVM_LOCKPOINT, 0, 2);
  Drag({{20, 50}, {20, -80}});
  EXPECT_EQ(Get()[1].value, 100);
  EXPECT_EQ(Get()[2].value, 100);
  // With time moves needing Ctrl the block moves only in value without it.
  Send(QKENVM_SETTIMEMOVECTRL, 1);
  Select(3, 3);
  Drag({{42, 50}, {80, 20}});
  EXPECT_EQ(Get()[3], (tQKENVPOINT{21, 80}));
}

TEST_F(Envelope, RubberBandSelectsFromTheFirstPointInsideOnward) {
  Five();
  Drag({{40, 2}, {70, 50}, {110, 99}});
  EXPECT_EQ(S()->selFirst, 1);
  EXPECT_EQ(S()->selLast, 2);
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_TRUE(Changed().empty());
  // A right-button press during a band erases it and ends it quietly; the next press drags a point.
  Press(100, 95);
  const std::vector<DWORD> before = Pixels(env_);
  MoveTo(160, 99);
  EXPECT_NE(Pixels(env_), before);
  Press(160, 99, VK_RBUTTON);
  Release(160, 99, VK_RBUTTON);
  EXPECT_EQ(Pixels(env_), before);
  EXPECT_EQ(GetCapture(), nullptr);
  Release(160, 99);
  Later();
  Drag({{150, 60}, {140, 50}});
  EXPECT_EQ(Get()[3], (tQKENVPOINT{70, 50}));
}

TEST_F(Envelope, DoubleAndRightClicksDeletePointsUnlessRefused) {
  Five();
  Send(QKENVM_LOCKPOINT, 1, 2);
  Beeps();
  DoubleClick(100, 40);  // locked: refused, still reported
  EXPECT_EQ(S()->count, 5u);
  EXPECT_EQ(Beeps(), 2);  // the first press cannot take it either
  EXPECT_EQ(Changed(), (std::vector<LPARAM>{2}));
  DoubleClick(150, 60);  // the first click is a drag without movement, reported at its release
  EXPECT_EQ(Get(), (Points{{0, 20}, {25, 40}, {50, 60}, {100, 20}}));
  EXPECT_EQ(Changed(), (std::vector<LPARAM>{MAKELONG(3, 3), 3}));
  Select(1, 1);
  Click(50, 60, VK_RBUTTON);  // deletes the only selected point
  EXPECT_EQ(S()->count, 3u);
  EXPECT_EQ(Changed(), (std::vector<LPARAM>{MAKELONG(1, 1)}));
  Click(1, 80, VK_RBUTTON);    // the first point stays
  Click(120, 10, VK_RBUTTON);  // empty space
  EXPECT_EQ(S()->count, 3u);
  EXPECT_EQ(Beeps(), 2);
  // A locked point shifts with the points before it.
  EXPECT_EQ(S()->locked[0], 1u);
}

TEST_F(Envelope, ReadOnlyRefusesEveryEditWithABeep) {
  Five();
  Send(QKENVM_SETREADONLY, 1);
  Drag({{100, 40}, {120, 20}});
  Click(120, 48, VK_RBUTTON);
  SetFocus(env_);
  Key(VK_DELETE);
  EXPECT_EQ(Get(), (Points{{0, 20}, {25, 40}, {50, 60}, {75, 40}, {100, 20}}));
  EXPECT_GE(Beeps(), 4);
}

TEST_F(Envelope, EndMarkerDragAppliesTheEndTime) {
  Five();
  Send(QKENVM_SHOWENDMARKER, 1);
  Send(QKENVM_SETENDMARKERWND, 0, (LPARAM)parent_);
  Drag({{199, 50}, {150, 50}, {120, 50}});
  EXPECT_EQ(Get(), (Points{{0, 20}, {25, 40}, {50, 60}, {60, 20}}));
  const std::vector<Message> moved = Take(QKENVN_ENDMOVED);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].lp, 60);
  // The grab ends with the drag: the arrow keys no longer move the pointer.
  POINT before, after;
  GetCursorPos(&before);
  SetFocus(env_);
  Key(VK_LEFT);
  GetCursorPos(&after);
  EXPECT_EQ(after.x, before.x);
}

TEST_F(Envelope, PositionReportsAndChangesWhileDragging) {
  Five();
  Send(QKENVM_SETPOSITIONWND, 0, (LPARAM)parent_);
  MoveTo(100, 30);
  std::vector<Message> pos = Take(QKENVN_POSITION);
  ASSERT_EQ(pos.size(), 1u);
  EXPECT_EQ(pos[0].lp, MAKELONG(50, 70));
  Press(50, 60);
  Later();
  MoveTo(60, 50);  // reports the point as it was before this move
  MoveTo(60, 40);
  std::vector<Message> all = edtest::Log().messages;
  std::vector<LPARAM> posted;
  for (const Message& m : all)
    if (m.msg == QKENVN_POSITION) posted.push_back(m.lp);
  EXPECT_EQ(posted, (std::vector<LPARAM>{MAKELONG(25, 40), MAKELONG(25, 40), MAKELONG(30, 50)}));
  EXPECT_EQ(Changed().size(), 2u);
  Send(QKENVM_SETNOTIFYWND, 1, (LPARAM)parent_);  // quiet drag
  MoveTo(70, 40);
  EXPECT_TRUE(Changed().empty());
  Release(70, 40);
  EXPECT_EQ(Changed().size(), 1u);
}

TEST_F(Envelope, CursorShowsWhatAPressWouldTake) {
  Five();
  Send(QKENVM_LOCKPOINT, 1, 3);
  Send(QKENVM_SHOWENDMARKER, 1);
  struct Case {
    int x, y;
    HCURSOR cursor;
  } cases[] = {
      {100, 40, QkGetUICursor(4)},     {150, 60, QkGetUICursor(32512)}, {120, 48, QkGetUICursor(5)},
      {198, 20, QkGetUICursor(32644)}, {120, 10, QkGetUICursor(32512)},
  };
  for (const Case& c : cases) {
    MoveTo(c.x, c.y);
    SendMessageW(env_, WM_SETCURSOR, (WPARAM)env_, MAKELONG(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(GetCursor(), c.cursor) << c.x << "," << c.y;
  }
}

// ---- keys -------------------------------------------------------------------------------------------------

TEST_F(Envelope, KeysChangeTheSelection) {
  Five();
  SetFocus(env_);
  struct Step {
    UINT vk;
    bool ctrl, shift;
    int first, last;
  } steps[] = {
      {'A', true, false, 0, 4},      {'A', true, true, -1, -1},     {VK_RIGHT, false, true, 0, 0},
      {VK_RIGHT, false, true, 0, 1}, {VK_LEFT, false, true, 0, 0},  {VK_TAB, true, false, 1, 1},
      {VK_LEFT, false, true, 0, 1},  {VK_RIGHT, false, true, 1, 1}, {VK_END, false, true, 1, 4},
      {VK_TAB, true, true, 0, 0},    {VK_TAB, true, true, 4, 4},    {VK_TAB, true, false, 0, 0},
      {VK_LEFT, true, true, 0, 0},   {VK_HOME, false, true, 0, 0},  {'A', true, true, -1, -1},
      {VK_LEFT, false, true, 4, 4},
  };
  for (const Step& st : steps) {
    Key(st.vk, st.ctrl, st.shift);
    EXPECT_EQ(S()->selFirst, st.first) << st.vk;
    EXPECT_EQ(S()->selLast, st.last) << st.vk;
  }
  EXPECT_TRUE(Changed().empty());
}

TEST_F(Envelope, KeysEditTheSelection) {
  Set({{0, 20}, {25, 40}, {50, 99}, {75, 40}, {100, 20}});
  SetFocus(env_);
  Select(2, 2);
  Key(VK_UP, true);
  EXPECT_EQ(Get()[2].value, 100);
  Key(VK_UP, true);  // at the maximum: no move, no notification
  Key(VK_RIGHT, true);
  EXPECT_EQ(Get()[2].time, 51);
  EXPECT_EQ(Changed(), (std::vector<LPARAM>{MAKELONG(2, 2), MAKELONG(2, 2)}));
  Key(VK_INSERT);  // ten pixels right of point 2, one above (kept inside the value range)
  EXPECT_EQ(S()->count, 6u);
  EXPECT_EQ(Get()[3], (tQKENVPOINT{56, 100}));
  EXPECT_EQ(S()->selLast, 3);
  Key(VK_DELETE);
  EXPECT_EQ(Get(), (Points{{0, 20}, {25, 40}, {75, 40}, {100, 20}}));
  EXPECT_EQ(Changed(), (std::vector<LPARAM>{MAKELONG(2, 3), MAKELONG(2, 1)}));
  Beeps();
  Select(0, 1);  // holds the first point
  Key(VK_DELETE);
  EXPECT_EQ(Beeps(), 1);
  EXPECT_EQ(S()->count, 4u);
  // Tab and an Escape without a drag go to the parent.
  Key(VK_TAB);
  Key(VK_TAB, false, true);
  const std::vector<Message> next = Take(WM_NEXTDLGCTL);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].wp, 0u);
  EXPECT_EQ(next[1].wp, 1u);
  Key(VK_ESCAPE);
  EXPECT_EQ(Take(WM_KEYDOWN).size(), 1u);
}

TEST_F(Envelope, EscapeRestoresTheDraggedPoints) {
  Five();
  Select(1, 2);
  Press(50, 60);
  Later();
  MoveTo(70, 50);
  EXPECT_EQ(Get()[1], (tQKENVPOINT{35, 50}));
  Changed();
  QkUi_Key(VK_ESCAPE, TRUE);
  QkUi_PumpIdle();
  EXPECT_EQ(Get(), (Points{{0, 20}, {25, 40}, {50, 60}, {75, 40}, {100, 20}}));
  EXPECT_EQ(Changed(), (std::vector<LPARAM>{-1}));
  EXPECT_EQ(GetCapture(), env_);
  MoveTo(90, 30);  // the drag is over: nothing moves
  EXPECT_EQ(Get()[1], (tQKENVPOINT{25, 40}));
  QkUi_Key(VK_ESCAPE, FALSE);
  QkUi_PumpIdle();
  EXPECT_EQ(Changed(), (std::vector<LPARAM>{MAKELONG(1, 2)}));
  EXPECT_EQ(GetCapture(), nullptr);
  Release(90, 30);
}
