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
