// The kernel clock: rates of a counter, the counter and tick-count operations on the virtual
// clock, and agreement with the system's monotonic clock.
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>

#include "base/qktimer.h"

namespace {

constexpr ULONGLONG kMs = 10000;  // clock units (100 ns) per millisecond

// Puts the clock source and the platform clock back as they were.
struct ClockScope {
  explicit ClockScope(DWORD frequency, bool virtualClock = true) {
    if (virtualClock) QkPlat_SetVirtualClock(TRUE);
    qk::TimerUseSource(frequency);
  }
  ~ClockScope() {
    QkPlat_SetVirtualClock(FALSE);
    qk::TimerUseSource(0);
  }
};

double MonotonicSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

TEST(Timer, RatesOfACounter) {
  struct Row {
    DWORD frequency, perMs, perUs, correction;
  } rows[] = {{10000000, 10000, 10, 0}, {3579545, 3579, 3, 1193181}, {1000, 1, 1, 1000}, {2000000, 2000, 2, 0}};
  for (const Row& r : rows) {
    qk::TimerRates t = qk::TimerRatesFor(r.frequency);
    EXPECT_EQ(t.perMillisecond, r.perMs) << r.frequency;
    EXPECT_EQ(t.perMicrosecond, r.perUs) << r.frequency;
    EXPECT_EQ(t.correction, r.correction) << r.frequency;
  }
}

TEST(Timer, ChoosesTheCounterOnce) {
  qk::TimerUseSource(0);
  EXPECT_FALSE(qk::TimerUsesCounter());
  qk::TimerChooseClockSource();
  EXPECT_TRUE(qk::TimerUsesCounter());
  QkTimer_LateInitialize();
  EXPECT_TRUE(qk::TimerLateInitialized());
  qk::TimerUseSource(0);
}

TEST(Timer, CounterOperations) {
  ClockScope scope(10000000);
  LONGLONG base = 0;
  QkDeltaMicrosecEx(&base);  // starts the base
  DWORD ms0 = QkGetMillisec(), us0 = QkGetMicrosec();
  QkPlat_AdvanceClock(kMs / 2);
  EXPECT_EQ(QkGetMicrosecEx(&base), 500u);
  EXPECT_EQ(QkGetMillisecEx(&base), 0u);
  QkPlat_AdvanceClock(7 * kMs + kMs / 2);
  EXPECT_EQ(QkGetMillisec() - ms0, 8u);
  EXPECT_EQ(QkGetMicrosec() - us0, 8000u);  // 1,000 per millisecond, no scaling step
  EXPECT_EQ(QkDeltaMillisecEx(&base), 8u);
  EXPECT_EQ(QkDeltaMillisecEx(&base), 0u);  // moved twice within the same millisecond
  QkPlat_AdvanceClock(3 * kMs);
  EXPECT_EQ(QkDeltaMicrosecEx(&base), 3000u);
  EXPECT_EQ(QkGetMicrosecEx(&base), 0u);
  // A base in the future gives negative differences, returned as their low 32 bits.
  LONGLONG ahead = LONGLONG(QkPlat_GetClock() + 2 * kMs);
  EXPECT_EQ(QkGetMillisecEx(&ahead), DWORD(-2));
}

// A counter whose microsecond count is not a whole number of counts is scaled with MulDiv.
TEST(Timer, CorrectionOfAnUnevenCounter) {
  ClockScope scope(3579545);
  LONGLONG base = 0;
  QkDeltaMillisecEx(&base);
  QkPlat_AdvanceClock(3579545);  // one second of this counter's counts
  EXPECT_EQ(QkGetMillisecEx(&base), 3579545u / 3579u);
  EXPECT_EQ(QkGetMicrosecEx(&base), DWORD(MulDiv(3579545 / 3, 1000000, 1193181)));
  EXPECT_NEAR(double(QkGetMicrosecEx(&base)), 1e6, 1e6 * 0.001);
}

TEST(Timer, TickCountSurvivesTheWrap) {
  ClockScope scope(0);
  // Bring the tick count to 10 ms before it wraps.
  DWORD now = GetTickCount();
  QkPlat_AdvanceClock(ULONGLONG(DWORD(0u - 10u - now)) * kMs);
  ASSERT_EQ(GetTickCount(), 0xFFFFFFF6u);
  LONGLONG base = 0;
  QkDeltaMillisecEx(&base);
  EXPECT_EQ(DWORD(base), 0xFFFFFFF6u);
  QkPlat_AdvanceClock(25 * kMs);
  EXPECT_LT(GetTickCount(), 100u);
  EXPECT_EQ(QkGetMillisecEx(&base), 25u);
  EXPECT_EQ(QkGetMicrosecEx(&base), 25000u);
  EXPECT_EQ(QkDeltaMicrosecEx(&base), 25000u);
  EXPECT_EQ(QkGetMillisecEx(&base), 0u);
}

// Over a second the kernel clock agrees with CLOCK_MONOTONIC within 1%.
TEST(Timer, AgreesWithTheMonotonicClock) {
  ClockScope scope(10000000, false);
  LONGLONG msBase = 0, usBase = 0;
  double t0 = MonotonicSeconds();
  QkDeltaMillisecEx(&msBase);
  QkDeltaMicrosecEx(&usBase);
  DWORD kernel0 = QkGetMicrosec();
  Sleep(1000);
  DWORD us = QkGetMicrosecEx(&usBase);
  DWORD ms = QkGetMillisecEx(&msBase);
  DWORD kernel = QkGetMicrosec() - kernel0;
  double elapsed = MonotonicSeconds() - t0;
  EXPECT_GE(elapsed, 1.0);
  EXPECT_LE(std::fabs(us * 1e-6 - elapsed), elapsed * 0.01);
  EXPECT_LE(std::fabs(ms * 1e-3 - elapsed), elapsed * 0.01);
  EXPECT_LE(std::fabs(kernel * 1e-6 - elapsed), elapsed * 0.01);
}
