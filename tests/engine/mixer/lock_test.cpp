// The mixer lock: waiting threads keep their messages served, do not burn a core, and get the
// lock as soon as the holder leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <time.h>

#include "engine/mixer/qkhostgate.h"
#include "engine/mixer/qkmixerlock.h"

namespace {

constexpr UINT kPing = WM_APP + 7;
std::atomic<int> g_pings{0};
std::atomic<int> g_pingsWhileHeld{0};
std::atomic<bool> g_held{false};

LRESULT CALLBACK PingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kPing) {
    ++g_pings;
    if (g_held) ++g_pingsWhileHeld;
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

TEST(MixerLock, WaiterDispatchesItsMessagesWithoutSpinningAndThenGetsTheLock) {
  CQKMixerLock lock;
  ASSERT_EQ(lock.Init(), S_OK);
  g_pings = 0;
  g_pingsWhileHeld = 0;

  WNDCLASSW wc{};
  wc.lpfnWndProc = PingProc;
  wc.lpszClassName = u"QkMixerLockTest";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND wnd = CreateWindowExW(0, u"QkMixerLockTest", u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(wnd, nullptr);
  DWORD selfId = GetCurrentThreadId();

  std::atomic<bool> holding{false};
  std::thread b([&] {
    lock.Lock();
    g_held = true;
    holding = true;
    // While B holds the lock for 200 ms, messages keep arriving for A: one to its window every
    // 20 ms and thread messages to A's queue.
    for (int i = 0; i < 10; ++i) {
      PostMessageW(wnd, kPing, 0, 0);
      PostThreadMessageW(selfId, WM_NULL, 0, 0);
      Sleep(20);
    }
    g_held = false;
    lock.Unlock();
  });
  while (!holding) Sleep(1);
  // Posted before the wait: served by it too.
  PostMessageW(wnd, kPing, 0, 0);

  DWORD t0 = GetTickCount();
  double cpu0 = ThreadCpuMs();
  lock.Lock();
  double cpu = ThreadCpuMs() - cpu0;
  DWORD waited = GetTickCount() - t0;
  EXPECT_FALSE(g_held);
  lock.Unlock();
  b.join();

  EXPECT_GE(waited, 150u);
  EXPECT_GE(g_pingsWhileHeld.load(), 9) << "posted messages were not dispatched during the wait";
  EXPECT_LT(cpu, 60.0) << "the wait spins";
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  EXPECT_EQ(g_pings.load(), 11);
  DestroyWindow(wnd);
  UnregisterClassW(u"QkMixerLockTest", nullptr);
}

TEST(MixerLock, ExcludesAndNestsAndKeepsAQuitForTheThreadsLoop) {
  CQKMixerLock lock;
  ASSERT_EQ(lock.Init(), S_OK);
  // The owner enters again; each entry needs its leave.
  lock.Lock();
  lock.Lock();
  lock.Unlock();
  std::thread other([&] { EXPECT_FALSE(lock.TryLock()); });
  other.join();
  lock.Unlock();

  // Four threads increment a plain counter under the lock.
  long long counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        CQKMixerLockHolder h(lock);
        ++counter;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 8000);

  // A quit message met during a wait is left for the thread's own loop.
  std::thread q([&] {
    std::atomic<bool> held{false};
    std::thread h([&] {
      lock.Lock();
      held = true;
      Sleep(50);
      lock.Unlock();
    });
    while (!held) Sleep(1);
    PostQuitMessage(3);
    lock.Lock();
    lock.Unlock();
    h.join();
    MSG m;
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(m.wParam, 3u);
  });
  q.join();
}

}  // namespace

namespace {

// A thread inside the callbacks of many gates at once (each callback entering the next mixer's
// gate) changes the innermost one: it does not wait for itself. Past the gates a thread can
// note, a gate is not entered (its callbacks are passed by) rather than closed for ever.
TEST(CallbackGate, AChangeFromInsideDeeplyNestedCallbacksDoesNotWaitForItself) {
  constexpr int kGates = qkgate::kGateSlots + 1;
  std::promise<int> result;
  std::future<int> done = result.get_future();
  std::thread nested([&] {
    std::unique_ptr<CQkCallbackGate[]> gates(new CQkCallbackGate[kGates]);
    int entered = 0;
    while (entered < kGates && gates[entered].Enter()) ++entered;
    // The changes from inside: each gate this thread is in, and the one it could not enter.
    for (int i = entered < kGates ? entered : kGates - 1; i >= 0; --i) {
      { QkGateChange change(gates[i]); }
      if (i < entered) gates[i].Leave();
    }
    result.set_value(entered);
  });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "a change waited for its own callback";
    nested.detach();
    return;
  }
  nested.join();
  EXPECT_EQ(done.get(), qkgate::kGateSlots);
}

}  // namespace

namespace {

// A device thread holding the gate for a buffer's calls: a change on another thread returns only
// once the series ends, and the calls of the series after the change began pass the callbacks by;
// a change from inside the series does not wait for itself; a second hold on the thread is no hold.
TEST(CallbackGate, AHeldSeriesKeepsAChangeWaitingUntilItEnds) {
  CQkCallbackGate gate;
  std::atomic<int> step{0};
  std::atomic<bool> changed{false};
  std::thread device([&] {
    ASSERT_TRUE(gate.Hold());
    EXPECT_FALSE(gate.Hold());
    ASSERT_TRUE(gate.Enter());
    gate.Leave();
    { QkGateChange inside(gate); }  // from inside the series
    step = 1;
    while (step.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The change has closed the gate by now: the series' calls are passed by, and it still waits.
    while (gate.Enter()) {
      gate.Leave();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(changed.load());
    gate.Release();
  });
  while (step.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread control([&] {
    QkGateChange change(gate);
    changed = true;
  });
  step = 2;
  control.join();
  device.join();
  EXPECT_TRUE(changed.load());
  // Afterwards callers enter one by one again, and a hold on this thread works.
  ASSERT_TRUE(gate.Enter());
  gate.Leave();
  ASSERT_TRUE(gate.Hold());
  gate.Release();
}

}  // namespace
