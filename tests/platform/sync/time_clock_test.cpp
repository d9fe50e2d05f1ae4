// The process clock: real readings, the virtual clock, time-outs, Sleep and timers.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/qkwin.h"

namespace {

// Checks the real clock against host readings, and the virtual clock by moving it by hand. Clock
// readings and timer deadlines are in ticks of 100 ns while time-outs are in milliseconds, so kMs
// converts between them. The virtual tests start their threads, poll with ClockEventually until
// the expected number of timed waits is pending, and only then advance, so each deadline counts
// from a known time. Advancing returns after the woken threads have done their work, which lets
// the tests check results straight away.
constexpr ULONGLONG kMs = 10000;  // clock ticks per millisecond

// Polls against the host's steady clock, because the clock under test may be standing still. After
// 60 seconds it gives up with false, so a missing condition fails the test instead of hanging it.
template <class F>
bool ClockEventually(F condition) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// TearDown also runs after a failed assertion, so later tests do not inherit a clock that nobody
// advances.
class VirtualClock : public ::testing::Test {
 protected:
  void SetUp() override { QkPlat_SetVirtualClock(TRUE); }
  void TearDown() override { QkPlat_SetVirtualClock(FALSE); }
};

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeping threads and timer callbacks append here, and the order of the entries is the order in
// which they woke.
struct Log {
  std::mutex mu;
  std::vector<std::string> entries;
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    entries.push_back(std::move(s));
  }
};

struct Sleeper {
  Log* log;
  DWORD ms;
};

// Logs only after the sleep, so the entry marks the wake-up and not the start.
DWORD WINAPI SleepThenLog(LPVOID p) {
  auto* s = static_cast<Sleeper*>(p);
  Sleep(s->ms);
  s->log->Add("sleep " + std::to_string(s->ms));
  return 0;
}

// Holds plain pointers and owns nothing, so the note and its log must outlive the timer that uses
// them.
struct TimerNote {
  Log* log;
  const char* text;
};

void LogTimer(void* p) {
  auto* n = static_cast<TimerNote*>(p);
  n->log->Add(n->text);
}

}  // namespace

// The real clock's counter runs at 10 MHz on CLOCK_MONOTONIC: each reading lies between the
// host readings taken just before and just after it.
TEST(RealClock, PerformanceCounterFollowsMonotonicClock) {
  LARGE_INTEGER f, q1, q2;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 10000000);
  int64_t t0 = MonotonicNs();
  QueryPerformanceCounter(&q1);
  int64_t t1 = MonotonicNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int64_t t2 = MonotonicNs();
  QueryPerformanceCounter(&q2);
  int64_t t3 = MonotonicNs();
  int64_t elapsedNs = (q2.QuadPart - q1.QuadPart) * 100;
  // The counter's interval encloses t1 to t2 and lies within t0 to t3. The 200 ns allow for
  // readings rounded to whole ticks of 100 ns.
  EXPECT_GE(elapsedNs, t2 - t1 - 200);
  EXPECT_LE(elapsedNs, t3 - t0 + 200);
  EXPECT_GE(q2.QuadPart - q1.QuadPart, 20 * LONGLONG(kMs));
  // The tick counts read the same clock, in milliseconds.
  ULONGLONG before = GetTickCount64();
  DWORD tick = GetTickCount();
  DWORD mm = timeGetTime();
  ULONGLONG after = GetTickCount64();
  // The subtraction is done in 32 bits, so it holds across a wrap: from 0xFFFFFFFF to 0 it gives
  // 1.
  EXPECT_LE(DWORD(tick - DWORD(before)), after - before);
  EXPECT_LE(DWORD(mm - DWORD(before)), after - before);
  EXPECT_GE(before, ULONGLONG(q2.QuadPart) / kMs);  // read after q2
  EXPECT_EQ(QkPlat_AdvanceClock(kMs), FALSE);  // only the virtual clock can be moved
}

TEST(RealClock, MultimediaTimerSettings) {
  TIMECAPS caps{};
  EXPECT_EQ(timeGetDevCaps(&caps, sizeof caps), TIMERR_NOERROR);
  EXPECT_EQ(caps.wPeriodMin, 1u);
  EXPECT_EQ(caps.wPeriodMax, 1000000u);
  EXPECT_EQ(timeGetDevCaps(nullptr, sizeof caps), TIMERR_NOCANDO);
  EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
  EXPECT_EQ(timeBeginPeriod(4), TIMERR_NOERROR);
  EXPECT_EQ(timeBeginPeriod(10), TIMERR_NOERROR);
  // The smallest period still requested counts: 4 while both 4 and 10 are open, 10 once the 4 has
  // ended, and 0 when none is left.
  EXPECT_EQ(qkplat::CurrentTimerPeriod(), 4u);
  EXPECT_EQ(timeEndPeriod(4), TIMERR_NOERROR);
  EXPECT_EQ(qkplat::CurrentTimerPeriod(), 10u);
  EXPECT_EQ(timeEndPeriod(4), TIMERR_NOCANDO);  // not begun (any more)
  EXPECT_EQ(timeEndPeriod(10), TIMERR_NOERROR);
  EXPECT_EQ(qkplat::CurrentTimerPeriod(), 0u);
}

TEST(RealClock, TimerServiceRunsCallbacks) {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The first argument is an absolute clock time, one millisecond from now, and a period of 0
  // makes the timer fire once. The lambda captures nothing and gets the event through its pointer
  // argument.
  UINT64 id = qkplat::ScheduleTimer(qkplat::ClockNow() + kMs, 0, [](void* e) { SetEvent(e); }, done);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
  EXPECT_FALSE(qkplat::CancelTimer(id, true));  // a one-shot timer that has fired is gone
  CloseHandle(done);
}

TEST_F(VirtualClock, WaitTimesOutOnlyWhenTheClockPassesItsDeadline) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> result{0};
  std::atomic<bool> returned{false};
  std::thread t([&] {
    // The event is never set, so only the time-out can end this wait. The result is stored before
    // the flag, so whoever sees the flag also sees the result.
    result = WaitForSingleObject(ev, 5000);
    returned = true;
  });
  ASSERT_TRUE(ClockEventually([&] { return QkPlat_GetTimedWaitCount() == 1; }));
  // One millisecond short of the deadline: the wait must still be pending. The next advance
  // reaches 5000 ms exactly.
  EXPECT_TRUE(QkPlat_AdvanceClock(4999 * kMs));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(QkPlat_GetTimedWaitCount(), 1);
  EXPECT_TRUE(QkPlat_AdvanceClock(kMs));
  // The advance returned after the woken thread had finished (it ended).
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
  t.join();
  CloseHandle(ev);
}

TEST_F(VirtualClock, SleepersAndTimersWakeInDeadlineOrder) {
  Log log;
  // Listed out of order, so the sorted log cannot come from the order in which the threads were
  // started.
  Sleeper sleepers[] = {{&log, 40}, {&log, 10}, {&log, 30}, {&log, 20}};
  HANDLE threads[4];
  for (int i = 0; i < 4; ++i) threads[i] = CreateThread(nullptr, 0, SleepThenLog, &sleepers[i], 0, nullptr);
  ASSERT_TRUE(ClockEventually([&] { return QkPlat_GetTimedWaitCount() == 4; }));
  // Read once all four sleepers are waiting. The clock has not moved since they began, so their
  // deadlines are this value plus 40, 10, 30 and 20 ms.
  ULONGLONG now = QkPlat_GetClock();
  TimerNote t25{&log, "timer 25"}, t15{&log, "timer 15"}, t5{&log, "periodic"};
  qkplat::ScheduleTimer(now + 25 * kMs, 0, LogTimer, &t25);
  qkplat::ScheduleTimer(now + 15 * kMs, 0, LogTimer, &t15);
  UINT64 periodic = qkplat::ScheduleTimer(now + 12 * kMs, 10 * kMs, LogTimer, &t5);  // 12, 22, 32, ...
  // Passes the deadlines at 10, 12, 15, 20, 22, 25, 30 and 32 ms in one step, which gives the
  // eight entries below. The sleeper at 40 stays asleep.
  EXPECT_TRUE(QkPlat_AdvanceClock(35 * kMs));
  EXPECT_EQ(log.entries, (std::vector<std::string>{"sleep 10", "periodic", "timer 15", "sleep 20", "periodic",
                                                   "timer 25", "sleep 30", "periodic"}));
  EXPECT_EQ(QkPlat_GetClock(), now + 35 * kMs);
  // Without this the next advance, to 45 ms, would also log the periodic timer at 42, and the
  // count would be 10 instead of 9.
  EXPECT_TRUE(qkplat::CancelTimer(periodic, true));
  EXPECT_TRUE(QkPlat_AdvanceClock(10 * kMs));
  EXPECT_EQ(log.entries.size(), 9u);
  EXPECT_EQ(log.entries.back(), "sleep 40");
  EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, 0), WAIT_OBJECT_0);
  for (HANDLE h : threads) CloseHandle(h);
}

TEST_F(VirtualClock, TickCountWrapsCleanly) {
  ULONGLONG ms = QkPlat_GetClock() / kMs;
  // Milliseconds until the low 32 bits return to 0. With a clock at 5 ms this is 4294967291.
  // Stopping 10 short of it puts the tick count at 0xFFFFFFF6.
  ULONGLONG toWrap = (ULONGLONG(1) << 32) - (ms & 0xFFFFFFFFull);
  ASSERT_TRUE(QkPlat_AdvanceClock((toWrap - 10) * kMs));
  DWORD base = GetTickCount();
  EXPECT_EQ(base, 0xFFFFFFF6u);
  EXPECT_EQ(timeGetTime(), base);
  ULONGLONG base64 = GetTickCount64();
  QkPlat_AdvanceClock(25 * kMs);
  // 25 ms from 10 before the wrap leaves 15. The unsigned difference is still 25, and the 64-bit
  // count does not wrap at all.
  EXPECT_EQ(GetTickCount(), 15u);
  EXPECT_EQ(DWORD(GetTickCount() - base), 25u);
  EXPECT_EQ(GetTickCount64() - base64, 25u);
  LARGE_INTEGER q;
  QueryPerformanceCounter(&q);
  EXPECT_EQ(ULONGLONG(q.QuadPart), QkPlat_GetClock());
}

TEST_F(VirtualClock, ZeroTimeoutsAndSwitchingBack) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);  // never blocks
  Sleep(0);
  ASSERT_TRUE(QkPlat_AdvanceClock(1000 * kMs));  // ahead of the real clock now
  ULONGLONG before = QkPlat_GetClock();
  // A wait that began under the virtual clock ends by the real one once the test switches back.
  DWORD result = 0;
  // Nobody advances the virtual clock from here on, so this one-millisecond wait can end only
  // through the switch to the real clock.
  std::thread t([&] { result = WaitForSingleObject(ev, 1); });
  ASSERT_TRUE(ClockEventually([&] { return QkPlat_GetTimedWaitCount() == 1; }));
  QkPlat_SetVirtualClock(FALSE);
  t.join();
  EXPECT_EQ(result, WAIT_TIMEOUT);
  // The virtual clock was pushed a second ahead, so the real one has to carry on from at least
  // that reading.
  EXPECT_GE(QkPlat_GetClock(), before);  // never backwards
  CloseHandle(ev);
}
