// The loop functions: the built-in wrap and bound rules, client functions installed and cleared,
// and installing and clearing while other threads call the working functions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "engine/mixer/qkmixerloop.h"

namespace {

_tag_looppoint Loop(LONGLONG start, LONGLONG length, DWORD enabled = 1) {
  _tag_looppoint l{};
  l.llStartFrames = start;
  l.llLengthFrames = length;
  // The time fields hold other values (ten times the frames, where that fits): each form reads
  // its own.
  auto ten = [](LONGLONG v) { return v > -(1LL << 59) && v < (1LL << 59) ? v * 10 : v; };
  l.rtStart = ten(start);
  l.rtLength = ten(length);
  l.bEnabled = enabled;
  return l;
}

TEST(LoopFunctions, WrapTable) {
  struct Case {
    LONGLONG start, length;
    DWORD enabled;
    LONGLONG anchor, position;
    int reverse;
    LONG result;
    LONGLONG want;
  };
  const Case cases[] = {
      // S = 1000, L = 500.
      {1000, 500, 1, 0, 1499, 0, 1, 1499},
      {1000, 500, 1, 0, 1500, 0, 0, 1000},  // the loop end maps to the start
      {1000, 500, 1, 0, 2250, 0, 0, 1250},
      {1000, 500, 1, 0, 600, 0, 1, 600},    // before the loop: not wrapped
      {1000, 500, 1, 2000, 1001, 1, 1, 1001},
      {1000, 500, 1, 2000, 1000, 1, 0, 1500},  // the loop start maps to the end
      {1000, 500, 1, 2000, 999, 1, 0, 1499},
      {1000, 500, 1, 2000, 500, 1, 0, 1500},
      {1000, 500, 1, 2000, 1600, 1, 1, 1600},  // after the loop in reverse: not wrapped
      // The anchor decides whether the loop applies; its end (start in reverse) still passes.
      {1000, 500, 1, 1501, 9000, 0, 1, 9000},
      {1000, 500, 1, 1500, 1500, 0, 0, 1000},
      {1000, 500, 1, 999, 500, 1, 1, 500},
      {1000, 500, 1, 1000, 500, 1, 0, 1500},
      // Off, no length, a negative length.
      {1000, 500, 0, 0, 1500, 0, 1, 1500},
      {1000, 0, 1, 0, 1500, 0, 1, 1500},
      {1000, -5, 1, 0, 1500, 0, 1, 1500},
      // An end beyond the 64-bit range: nothing can reach it, nothing overflows.
      {LLONG_MAX - 10, 100, 1, 0, LLONG_MAX, 0, 1, LLONG_MAX},
      {LLONG_MIN + 10, 100, 1, 0, LLONG_MIN, 1, 0, LLONG_MIN + 10 + 100 - 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "+" << c.length << " a" << c.anchor << " p" << c.position
                                    << (c.reverse ? " rev" : ""));
    _tag_looppoint l = Loop(c.start, c.length, c.enabled);
    LONGLONG p = c.position;
    EXPECT_EQ(QKMixer_AdjustforLoop(l, c.anchor, p, c.reverse), c.result);
    EXPECT_EQ(p, c.want);
    p = c.position;
    EXPECT_EQ(QKMixer_ctAdjustforLoop(l, c.anchor, p, c.reverse), c.result);
    EXPECT_EQ(p, c.want);
  }
  // The time form reads the time fields.
  _tag_looppoint l = Loop(1000, 500);
  LONGLONG t = 15000;
  EXPECT_EQ(QKMixer_ntAdjustforLoop(l, 0, t, 0), 0);
  EXPECT_EQ(t, 10000);
}

TEST(LoopFunctions, BoundTable) {
  struct Case {
    LONGLONG anchor, position, count;
    int reverse;
    LONG result;
    LONGLONG want;
  };
  // S = 1000, L = 500.
  const Case cases[] = {
      {0, 1400, 50, 0, 1, 50},     // ends before the boundary
      {0, 1400, 100, 0, 1, 100},   // ends on it
      {0, 1400, 300, 0, 0, 100},   // clipped
      {0, 1500, 10, 0, 0, 0},      // starts on the loop end
      {0, 999, 10, 0, 1, 10},      // starts outside
      {0, 1501, 10, 0, 1, 10},
      {0, 1100, -5, 0, 1, -5},     // a negative count is never raised
      {2000, 1100, 300, 1, 0, 100},
      {2000, 1000, 10, 1, 0, 0},   // starts on the loop start in reverse
      {1600, 1400, 300, 0, 1, 300},  // the anchor is past the loop
      {900, 1100, 300, 1, 1, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "a" << c.anchor << " p" << c.position << " c" << c.count);
    _tag_looppoint l = Loop(1000, 500);
    LONGLONG n = c.count;
    EXPECT_EQ(QKMixer_BoundbyLoop(l, c.anchor, c.position, n, c.reverse), c.result);
    EXPECT_EQ(n, c.want);
    n = c.count * 10;
    EXPECT_EQ(QKMixer_ntBoundbyLoop(l, c.anchor * 10, c.position * 10, n, c.reverse), c.result);
    EXPECT_EQ(n, c.want * 10);
  }
  _tag_looppoint off = Loop(1000, 500, 0), empty = Loop(1000, 0);
  LONGLONG n = 300;
  EXPECT_EQ(QKMixer_BoundbyLoop(off, 0, 1400, n, 0), 1);
  EXPECT_EQ(QKMixer_BoundbyLoop(empty, 0, 1000, n, 0), 1);
  EXPECT_EQ(n, 300);
}

std::atomic<int> g_adjustCalls{0}, g_boundCalls{0};
LONG ClientAdjust(void* context, _tag_looppoint&, LONGLONG, LONGLONG& position, int) {
  ++g_adjustCalls;
  position = *static_cast<LONGLONG*>(context);
  return 7;
}
LONG ClientBound(void*, _tag_looppoint&, LONGLONG, LONGLONG, LONGLONG& count, int) {
  ++g_boundCalls;
  count = 1;
  return 9;
}

TEST(LoopFunctions, ClientFunctionsInstalledAndCleared) {
  LONGLONG forced = 42;
  _tag_looppoint l = Loop(1000, 500);
  EXPECT_EQ(QKMixer_UsesCustomLoopFunctions(), 0);
  EXPECT_EQ(QKMixer_SetLoopFunctions(ClientBound, ClientAdjust, &forced), 0);
  EXPECT_EQ(QKMixer_UsesCustomLoopFunctions(), 1);
  LONGLONG p = 2250, n = 300;
  EXPECT_EQ(QKMixer_AdjustforLoop(l, 0, p, 0), 7);  // the client's own result
  EXPECT_EQ(p, 42);
  EXPECT_EQ(QKMixer_BoundbyLoop(l, 0, 1400, n, 0), 9);
  EXPECT_EQ(n, 1);
  // The named built-in forms never reach the client.
  p = 2250;
  EXPECT_EQ(QKMixer_ctAdjustforLoop(l, 0, p, 0), 0);
  EXPECT_EQ(p, 1250);
  EXPECT_EQ(g_adjustCalls.load(), 1);

  EXPECT_EQ(QKMixer_SetLoopFunctions(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(QKMixer_UsesCustomLoopFunctions(), 0);
  p = 2250;
  EXPECT_EQ(QKMixer_AdjustforLoop(l, 0, p, 0), 0);
  EXPECT_EQ(p, 1250);

  // Only the adjust function: the bound keeps its built-in rule.
  EXPECT_EQ(QKMixer_SetLoopFunctions(nullptr, ClientAdjust, &forced), 0);
  EXPECT_EQ(QKMixer_UsesCustomLoopFunctions(), 1);
  n = 300;
  EXPECT_EQ(QKMixer_BoundbyLoop(l, 0, 1400, n, 0), 0);
  EXPECT_EQ(n, 100);
  // Only a context: the flag is up, both functions answer by their rules.
  EXPECT_EQ(QKMixer_SetLoopFunctions(nullptr, nullptr, &forced), 0);
  EXPECT_EQ(QKMixer_UsesCustomLoopFunctions(), 1);
  p = 1500;
  EXPECT_EQ(QKMixer_AdjustforLoop(l, 0, p, 0), 0);
  EXPECT_EQ(p, 1000);
  EXPECT_EQ(QKMixer_SetLoopFunctions(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(QKMixer_UsesCustomLoopFunctions(), 0);
  EXPECT_EQ(g_boundCalls.load(), 1);
}

// Eight threads wrap positions while one installs and clears a client function for two seconds:
// no client call may start or still run once the clearing call has returned.
std::atomic<bool> g_installed{false};
std::atomic<int> g_lateCalls{0};
std::atomic<long> g_stressCalls{0};
LONG StressAdjust(void*, _tag_looppoint&, LONGLONG, LONGLONG& position, int) {
  if (!g_installed.load()) ++g_lateCalls;
  ++g_stressCalls;
  position = -1;
  if (!g_installed.load()) ++g_lateCalls;
  return 0;
}

TEST(LoopFunctions, InstallingAndClearingWhileThreadsWrap) {
  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      _tag_looppoint l = Loop(1000, 500);
      while (!stop.load()) {
        LONGLONG p = 2250;
        QKMixer_AdjustforLoop(l, 0, p, 0);
        if (p != 1250 && p != -1) ++wrong;
      }
    });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int cycles = 0;
  while (std::chrono::steady_clock::now() < end) {
    g_installed.store(true);
    QKMixer_SetLoopFunctions(nullptr, StressAdjust, nullptr);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    QKMixer_SetLoopFunctions(nullptr, nullptr, nullptr);
    g_installed.store(false);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    ++cycles;
  }
  stop.store(true);
  for (auto& t : callers) t.join();
  EXPECT_EQ(g_lateCalls.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(g_stressCalls.load(), 0);
  EXPECT_GT(cycles, 10);
  EXPECT_EQ(QKMixer_UsesCustomLoopFunctions(), 0);
}

}  // namespace
