// Multimedia timers on the engine: exact rates on the virtual clock, one-shot and event forms,
// kills from inside and outside a callback, bad input, the real clock's rate, and the engine's
// threads ending with the layer.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "platform/qkwin.h"

extern char** environ;

namespace {

constexpr ULONGLONG kTicksPerMs = 10000;  // clock ticks per millisecond

class MmVirtual : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(QkPlat_SetClockMode("virtual")); }
  void TearDown() override { QkPlat_SetClockMode("real"); }
};

// What the callbacks of one timer saw.
struct Calls {
  std::mutex mu;
  std::vector<DWORD> times;  // timeGetTime at each call
  std::set<DWORD> threads;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> count{0};
  UINT id = 0;
  int killAt = 0;  // kill the timer from inside its own call number killAt
  MMRESULT killResult = 1234;
};

void CALLBACK Record(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2) {
  auto* c = reinterpret_cast<Calls*>(user);
  if (c->inside.fetch_add(1) != 0) c->overlaps++;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->times.push_back(timeGetTime());
    c->threads.insert(GetCurrentThreadId());
    EXPECT_EQ(id, c->id);
    EXPECT_EQ(msg, 0u);
    EXPECT_EQ(dw1 | dw2, 0u);
  }
  int n = ++c->count;
  if (n == c->killAt) c->killResult = timeKillEvent(id);
  c->inside--;
}

}  // namespace

TEST_F(MmVirtual, PeriodicTimerKeepsItsRateExactlyOnOneThread) {
  Calls a, b;
  DWORD start = timeGetTime();
  a.id = timeSetEvent(4, 1, Record, DWORD_PTR(&a), TIME_PERIODIC);
  b.id = timeSetEvent(10, 0, Record, DWORD_PTR(&b), TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
  ASSERT_NE(a.id, 0u);
  ASSERT_NE(b.id, 0u);
  EXPECT_NE(a.id, b.id);
  ASSERT_TRUE(QkPlat_AdvanceClock(1000 * kTicksPerMs));
  EXPECT_EQ(a.count.load(), 250);
  EXPECT_EQ(b.count.load(), 100);
  for (size_t i = 0; i < a.times.size(); ++i) ASSERT_EQ(a.times[i] - start, 4 * (i + 1)) << i;
  EXPECT_EQ(a.overlaps.load() + b.overlaps.load(), 0);
  // Both timers' calls ran on the one callback thread, not on the test's.
  ASSERT_EQ(a.threads.size(), 1u);
  EXPECT_EQ(a.threads, b.threads);
  EXPECT_NE(*a.threads.begin(), GetCurrentThreadId());
  EXPECT_EQ(timeKillEvent(a.id), MMSYSERR_NOERROR);
  EXPECT_EQ(timeKillEvent(b.id), MMSYSERR_NOERROR);
  ASSERT_TRUE(QkPlat_AdvanceClock(100 * kTicksPerMs));
  EXPECT_EQ(a.count.load(), 250);
  EXPECT_EQ(b.count.load(), 100);
}

TEST_F(MmVirtual, OneShotFiresOnceAndIsThenGone) {
  Calls c;
  c.id = timeSetEvent(10, 0, Record, DWORD_PTR(&c), TIME_ONESHOT);
  ASSERT_NE(c.id, 0u);
  ASSERT_TRUE(QkPlat_AdvanceClock(9 * kTicksPerMs));
  EXPECT_EQ(c.count.load(), 0);
  ASSERT_TRUE(QkPlat_AdvanceClock(1 * kTicksPerMs));
  EXPECT_EQ(c.count.load(), 1);
  ASSERT_TRUE(QkPlat_AdvanceClock(100 * kTicksPerMs));
  EXPECT_EQ(c.count.load(), 1);
  EXPECT_EQ(timeKillEvent(c.id), MMSYSERR_INVALPARAM);
  // Killed before it is due, it never fires.
  Calls d;
  d.id = timeSetEvent(10, 0, Record, DWORD_PTR(&d), TIME_ONESHOT);
  EXPECT_EQ(timeKillEvent(d.id), MMSYSERR_NOERROR);
  ASSERT_TRUE(QkPlat_AdvanceClock(20 * kTicksPerMs));
  EXPECT_EQ(d.count.load(), 0);
}

namespace {
struct Waiter {
  HANDLE event;
  std::atomic<int> woken{0};
};

DWORD WINAPI WaitTwice(LPVOID p) {
  auto* w = static_cast<Waiter*>(p);
  for (int i = 0; i < 2; ++i) {
    WaitForSingleObject(w->event, INFINITE);
    w->woken++;
  }
  return 0;
}
}  // namespace

TEST_F(MmVirtual, EventFormsSetOrPulseTheEvent) {
  // Set: an auto-reset event, set once per period.
  HANDLE setEv = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  UINT set = timeSetEvent(5, 0, reinterpret_cast<LPTIMECALLBACK>(setEv), 0, TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  ASSERT_NE(set, 0u);
  ASSERT_TRUE(QkPlat_AdvanceClock(4 * kTicksPerMs));
  EXPECT_EQ(WaitForSingleObject(setEv, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(QkPlat_AdvanceClock(1 * kTicksPerMs));
  EXPECT_EQ(WaitForSingleObject(setEv, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(setEv, 0), WAIT_TIMEOUT);
  EXPECT_EQ(timeKillEvent(set), MMSYSERR_NOERROR);
  CloseHandle(setEv);

  // Pulse: a manual-reset event; the waiting thread passes and the event stays reset.
  Waiter w{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  UINT pulse = timeSetEvent(10, 0, reinterpret_cast<LPTIMECALLBACK>(w.event), 0,
                            TIME_PERIODIC | TIME_CALLBACK_EVENT_PULSE);
  ASSERT_NE(pulse, 0u);
  HANDLE t = CreateThread(nullptr, 0, WaitTwice, &w, 0, nullptr);
  ASSERT_TRUE(QkPlat_AdvanceClock(10 * kTicksPerMs));
  EXPECT_EQ(w.woken.load(), 1);
  EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(QkPlat_AdvanceClock(10 * kTicksPerMs));
  EXPECT_EQ(w.woken.load(), 2);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  EXPECT_EQ(timeKillEvent(pulse), MMSYSERR_NOERROR);
  CloseHandle(t);
  CloseHandle(w.event);
}

TEST(MmTimer, BadInputGivesTheDocumentedResults) {
  Calls c;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  struct Case {
    UINT delay;
    LPTIMECALLBACK proc;
    UINT flags;
  } bad[] = {
      {0, Record, TIME_PERIODIC},                                   // zero period
      {1000001, Record, TIME_ONESHOT},                              // beyond the longest delay
      {5, Record, 0x8},                                             // unknown flag
      {5, reinterpret_cast<LPTIMECALLBACK>(ev), TIME_CALLBACK_EVENT_SET | TIME_CALLBACK_EVENT_PULSE},
      {5, nullptr, TIME_PERIODIC},                                  // no callback
      {5, reinterpret_cast<LPTIMECALLBACK>(mutex), TIME_CALLBACK_EVENT_SET},  // not an event
      {5, reinterpret_cast<LPTIMECALLBACK>(uintptr_t(0x7FFFFF0)), TIME_CALLBACK_EVENT_PULSE},  // no handle
  };
  for (const Case& k : bad) EXPECT_EQ(timeSetEvent(k.delay, 0, k.proc, DWORD_PTR(&c), k.flags), 0u) << k.delay;
  EXPECT_EQ(timeKillEvent(0), MMSYSERR_INVALPARAM);
  EXPECT_EQ(timeKillEvent(0xFFFFFFFFu), MMSYSERR_INVALPARAM);
  UINT id = timeSetEvent(1000, 0, Record, DWORD_PTR(&c), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_NOERROR);
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);  // already killed
  EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
  EXPECT_EQ(c.count.load(), 0);
  CloseHandle(mutex);
  CloseHandle(ev);
}

TEST_F(MmVirtual, KillInsideTheCallbackMakesItTheLast) {
  Calls c;
  c.killAt = 3;
  c.id = timeSetEvent(2, 0, Record, DWORD_PTR(&c), TIME_PERIODIC);
  ASSERT_NE(c.id, 0u);
  ASSERT_TRUE(QkPlat_AdvanceClock(100 * kTicksPerMs));
  EXPECT_EQ(c.count.load(), 3);
  EXPECT_EQ(c.killResult, MMSYSERR_NOERROR);
  EXPECT_EQ(timeKillEvent(c.id), MMSYSERR_INVALPARAM);
}

namespace {
struct Held {
  HANDLE release;
  std::atomic<bool> inCall{false};
  std::atomic<bool> callEnded{false};
  UINT id = 0;
  std::atomic<bool> killReturned{false};
  std::atomic<bool> endedBeforeKillReturned{false};
  MMRESULT killResult = 1234;
};

void CALLBACK HoldCall(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* h = reinterpret_cast<Held*>(user);
  h->inCall = true;
  WaitForSingleObject(h->release, INFINITE);
  h->callEnded = true;
}

DWORD WINAPI Kill(LPVOID p) {
  auto* h = static_cast<Held*>(p);
  h->killResult = timeKillEvent(h->id);
  h->endedBeforeKillReturned = h->callEnded.load();
  h->killReturned = true;
  return 0;
}
}  // namespace

TEST_F(MmVirtual, KillFromAnotherThreadReturnsAfterTheCallInFlight) {
  Held h;
  h.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  h.id = timeSetEvent(5, 0, HoldCall, DWORD_PTR(&h), TIME_PERIODIC);
  ASSERT_NE(h.id, 0u);
  ASSERT_TRUE(QkPlat_AdvanceClock(5 * kTicksPerMs));  // returns once the call is blocked in its wait
  ASSERT_TRUE(h.inCall.load());
  HANDLE killer = CreateThread(nullptr, 0, Kill, &h, 0, nullptr);
  ASSERT_TRUE(QkPlat_AdvanceClock(0));  // returns once the killer is blocked too
  EXPECT_FALSE(h.killReturned.load());
  EXPECT_EQ(WaitForSingleObject(killer, 0), WAIT_TIMEOUT);
  SetEvent(h.release);
  EXPECT_EQ(WaitForSingleObject(killer, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(h.killResult, MMSYSERR_NOERROR);
  EXPECT_TRUE(h.endedBeforeKillReturned.load());
  h.inCall = false;
  ASSERT_TRUE(QkPlat_AdvanceClock(50 * kTicksPerMs));
  EXPECT_FALSE(h.inCall.load());  // no call after the kill
  CloseHandle(killer);
  CloseHandle(h.release);
}

namespace {
struct Nested {
  UINT outer = 0;
  UINT victim = 0;
  Calls inner;
  Calls victimCalls;
  MMRESULT killResult = 1234;
  int priorityInCall = 0;
};

// A callback that raises its thread's priority, starts a one-shot timer and kills another timer.
void CALLBACK Reenter(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* n = reinterpret_cast<Nested*>(user);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  n->priorityInCall = GetThreadPriority(GetCurrentThread());
  n->inner.id = timeSetEvent(3, 0, Record, DWORD_PTR(&n->inner), TIME_ONESHOT);
  n->killResult = timeKillEvent(n->victim);
}
}  // namespace

TEST_F(MmVirtual, CallbacksMayUseTheTimerCalls) {
  Nested n;
  n.victimCalls.id = n.victim = timeSetEvent(20, 0, Record, DWORD_PTR(&n.victimCalls), TIME_PERIODIC);
  n.outer = timeSetEvent(10, 0, Reenter, DWORD_PTR(&n), TIME_ONESHOT);
  ASSERT_NE(n.outer, 0u);
  ASSERT_TRUE(QkPlat_AdvanceClock(100 * kTicksPerMs));
  EXPECT_EQ(n.killResult, MMSYSERR_NOERROR);
  EXPECT_EQ(n.victimCalls.count.load(), 0);
  ASSERT_EQ(n.inner.times.size(), 1u);
  EXPECT_EQ(n.priorityInCall, THREAD_PRIORITY_TIME_CRITICAL);
}

// On the real clock: a call never starts after the kill has returned.
TEST(MmTimer, NoCallAfterKillReturnsOnTheRealClock) {
  struct State {
    std::atomic<bool> killed{false};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
  } s;
  auto cb = [](UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* st = reinterpret_cast<State*>(user);
    if (st->killed.load()) st->late++;
    st->calls++;
  };
  for (int round = 0; round < 5; ++round) {
    s.killed = false;
    UINT id = timeSetEvent(1, 0, cb, DWORD_PTR(&s), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    int before = s.calls.load();
    while (s.calls.load() < before + 3) Sleep(1);
    ASSERT_EQ(timeKillEvent(id), MMSYSERR_NOERROR);
    s.killed = true;
    Sleep(5);
  }
  EXPECT_EQ(s.late.load(), 0);
}

// On the real clock, a 4 ms periodic timer gives 500 calls in 2 s, within 5 %.
TEST(MmTimer, RealClockRate) {
  std::atomic<int> calls{0};
  auto cb = [](UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) { (*reinterpret_cast<std::atomic<int>*>(user))++; };
  UINT id = timeSetEvent(4, 1, cb, DWORD_PTR(&calls), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  LARGE_INTEGER t0, t1;
  QueryPerformanceCounter(&t0);
  Sleep(2000);
  int n = calls.load();
  QueryPerformanceCounter(&t1);
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_NOERROR);
  double expected = double(t1.QuadPart - t0.QuadPart) / (4 * kTicksPerMs);  // 500 for exactly 2 s
  EXPECT_NEAR(n, expected, expected * 0.05);
}

// Unloading a module that used timers (and the layer with it) leaves no thread of the layer.
TEST(MmEngine, ThreadsEndWhenTheLayerIsUnloaded) {
  const char* argv[] = {QK_MM_UNLOADER, QK_MM_TIMERMOD, nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, QK_MM_UNLOADER, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
