// Messages: sends within and across threads (served while waiting, released when the receiver
// ends), posts from many threads, window filters, WM_COPYDATA, WH_CALLWNDPROC, registered
// messages, deep recursion, and timers on the virtual clock.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "window_fixture.h"

namespace {

using Msg = WindowTest;

template <class F>
bool Eventually(F condition) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// A thread of the layer that makes a window of the test class and runs `body` with it.
struct UiThread {
  std::function<void(HWND)> body;
  HANDLE thread = nullptr;
  std::atomic<HWND> hwnd{nullptr};

  explicit UiThread(std::function<void(HWND)> b) : body(std::move(b)) {
    thread = CreateThread(nullptr, 0, Main, this, 0, nullptr);
  }
  ~UiThread() { Join(); }
  void Join() {
    if (!thread) return;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    thread = nullptr;
  }
  static DWORD WINAPI Main(LPVOID p) {
    auto* self = static_cast<UiThread*>(p);
    HWND h = CreateWindowExW(0, u"QkTest", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    self->hwnd = h;
    self->body(h);
    if (IsWindow(h)) DestroyWindow(h);
    return 0;
  }
};

}  // namespace

TEST_F(Msg, SendFromAWorkerWaitsForTheUiThreadToPeekSentMessages) {
  HWND h = Make(WS_POPUP, 0, 0, 10, 10);
  std::atomic<DWORD> handledOn{0};
  handler = [&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_USER) {
      handledOn = GetCurrentThreadId();
      return LRESULT(w * 2);
    }
    return std::nullopt;
  };
  std::atomic<LRESULT> result{-1};
  std::thread worker([&] { result = SendMessageW(h, WM_USER, 21, 0); });
  ASSERT_TRUE(Eventually([] { return (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0; }));
  EXPECT_EQ(result.load(), -1);  // nobody served it yet
  MSG m;
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE));  // serves it, returns nothing
  worker.join();
  EXPECT_EQ(result.load(), 42);
  EXPECT_EQ(handledOn.load(), GetCurrentThreadId());
}

TEST_F(Msg, InSendMessageTellsSendsFromOtherThreads) {
  HWND h = Make(WS_POPUP, 0, 0, 10, 10);
  std::vector<BOOL> seen;  // per WM_USER: InSendMessage before and after a nested send from here
  handler = [&](HWND hwnd, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_USER + 1) {
      seen.push_back(InSendMessage());
      return 0;
    }
    if (m != WM_USER) return std::nullopt;
    seen.push_back(InSendMessage());
    if (w) SendMessageW(hwnd, WM_USER + 1, 0, 0);
    seen.push_back(InSendMessage());
    return 0;
  };
  SendMessageW(h, WM_USER, 1, 0);
  EXPECT_EQ(seen, (std::vector<BOOL>{FALSE, FALSE, FALSE}));
  seen.clear();
  std::thread worker([&] { SendMessageW(h, WM_USER, 1, 0); });
  ASSERT_TRUE(Eventually([] { return (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0; }));
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  worker.join();
  // The nested send from the serving thread is its own; the outer call is the other thread's again after it.
  EXPECT_EQ(seen, (std::vector<BOOL>{TRUE, FALSE, TRUE}));
  EXPECT_FALSE(InSendMessage());
}

TEST_F(Msg, TwoThreadsSendingToEachOtherDoNotDeadlock) {
  HWND mine = Make(WS_POPUP, 0, 0, 10, 10);
  handler = [](HWND h, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_USER) return LRESULT(w + 1);
    if (m == WM_USER + 1) return SendMessageW(HWND(w), WM_USER, 100, 0) + 1000;  // a send from inside a send
    (void)h;
    return std::nullopt;
  };
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<LRESULT> theirs{0};
  UiThread other([&](HWND) {
    WaitForSingleObject(go, INFINITE);
    theirs = SendMessageW(mine, WM_USER, 1, 0);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);  // serves until told to quit
  });
  ASSERT_TRUE(Eventually([&] { return other.hwnd.load() != nullptr; }));
  SetEvent(go);
  // While this thread waits for the other, the other's send to this thread is served.
  EXPECT_EQ(SendMessageW(other.hwnd, WM_USER, 5, 0), 6);
  // A send that sends back to the waiting sender.
  EXPECT_EQ(SendMessageW(other.hwnd, WM_USER + 1, WPARAM(mine), 0), 1101);
  PostMessageW(other.hwnd, WM_QUIT, 0, 0);
  other.Join();
  EXPECT_EQ(theirs.load(), 2);
  CloseHandle(go);
}

// A send that lands while the receiver's GetMessageW is between serving its sent messages and
// going to sleep must still wake it. The receiver's loop filters on a window with many children,
// which makes that moment long enough to be met often. Repeated many times, a lost wake-up leaves
// the sender waiting: a watchdog then posts the receiver awake (so the test ends) and the test
// fails.
TEST_F(Msg, RepeatedCrossSendsNeverLoseTheReceiversWakeUp) {
  HWND mine = Make(WS_POPUP, 0, 0, 10, 10);
  handler = [](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_USER) return LRESULT(w + 1);
    if (m == WM_USER + 1) return SendMessageW(HWND(w), WM_USER, 0, 0);  // back to the waiting sender
    return std::nullopt;
  };
  UiThread other([&](HWND h) {
    for (int i = 0; i < 300; ++i)
      CreateWindowExW(0, u"QkTest", u"", WS_CHILD, 0, 0, 1, 1, h, nullptr, nullptr, nullptr);
    MSG m;
    while (GetMessageW(&m, h, 0, 0) > 0) DispatchMessageW(&m);
  });
  ASSERT_TRUE(Eventually([&] { return other.hwnd.load() != nullptr; }));
  constexpr int kRounds = 20000;
  std::atomic<int> done{0};
  std::atomic<bool> finished{false}, stalled{false};
  std::thread watchdog([&] {
    int last = -1;
    auto since = std::chrono::steady_clock::now();
    while (!finished) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int now = done.load();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(2)) {
        stalled = true;
        PostMessageW(other.hwnd, WM_NULL, 0, 0);  // wakes the receiver, which then serves the send
        since = std::chrono::steady_clock::now();
      }
    }
  });
  int wrong = 0;
  for (int i = 0; i < kRounds && !stalled; ++i) {
    const bool back = (i & 1) != 0;
    const LRESULT r = back ? SendMessageW(other.hwnd, WM_USER + 1, WPARAM(mine), 0)
                           : SendMessageW(other.hwnd, WM_USER, WPARAM(i), 0);
    if (r != (back ? 1 : LRESULT(i) + 1)) ++wrong;
    done = i + 1;
  }
  finished = true;
  watchdog.join();
  PostMessageW(other.hwnd, WM_QUIT, 0, 0);
  other.Join();
  EXPECT_FALSE(stalled.load()) << "a send waited for a receiver that slept, after " << done.load() << " sends";
  EXPECT_EQ(wrong, 0);
}

TEST_F(Msg, PostsFromManyThreadsArriveInOrderPerSender) {
  HWND h = Make(WS_POPUP, 0, 0, 10, 10);
  constexpr int kSenders = 4, kEach = 10000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([=] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(PostMessageW(h, WM_APP, WPARAM(s), LPARAM(i)));
    });
  std::vector<int> next(kSenders, 0);
  MSG m;
  for (int got = 0; got < kSenders * kEach;) {
    ASSERT_EQ(GetMessageW(&m, h, 0, 0), TRUE);
    if (m.message != WM_APP) continue;
    ASSERT_LT(m.wParam, WPARAM(kSenders));
    ASSERT_EQ(m.lParam, next[m.wParam]) << "sender " << m.wParam;
    next[m.wParam]++;
    ++got;
  }
  for (auto& t : senders) t.join();
}

TEST_F(Msg, ASenderIsReleasedWhenTheReceivingThreadEnds) {
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  UiThread receiver([&](HWND) { WaitForSingleObject(quit, INFINITE); });  // never looks at its messages
  ASSERT_TRUE(Eventually([&] { return receiver.hwnd.load() != nullptr; }));
  HWND target = receiver.hwnd;
  std::atomic<bool> done{false};
  std::atomic<LRESULT> result{-1};
  std::thread sender([&] {
    result = SendMessageW(target, WM_USER, 0, 0);
    done = true;
  });
  HANDLE thread = receiver.thread;
  ASSERT_TRUE(Eventually([&] { return QkPlat_GetWaiterCount(quit) == 1; }));
  EXPECT_FALSE(done.load());
  SetEvent(quit);  // the receiver ends (destroying its window in its body's caller first)
  receiver.Join();
  (void)thread;
  sender.join();
  EXPECT_EQ(result.load(), 0);
  CloseHandle(quit);
}

TEST_F(Msg, CopyDataGivesTheReceiverItsOwnCopy) {
  HWND mine = Make(WS_POPUP, 0, 0, 10, 10);
  static const char kText[] = "payload";
  std::atomic<bool> sameBytes{false}, samePointer{true};
  handler = [&](HWND, UINT m, WPARAM, LPARAM l) -> std::optional<LRESULT> {
    if (m == WM_COPYDATA) {
      auto* cds = reinterpret_cast<COPYDATASTRUCT*>(l);
      sameBytes = cds->dwData == 9 && cds->cbData == sizeof(kText) && std::memcmp(cds->lpData, kText, sizeof(kText)) == 0;
      samePointer = cds->lpData == kText;
      return TRUE;
    }
    return std::nullopt;
  };
  std::thread other([&] {
    COPYDATASTRUCT cds = {9, sizeof(kText), const_cast<char*>(kText)};
    EXPECT_EQ(SendMessageW(mine, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), TRUE);
  });
  ASSERT_TRUE(Eventually([] { return (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0; }));
  QkUi_PumpIdle();
  other.join();
  EXPECT_TRUE(sameBytes.load());
  EXPECT_FALSE(samePointer.load());
}

namespace {

struct HookSeen {
  HWND created = nullptr;
  std::u16string caption, cls;
  int calls = 0;
  HHOOK hook = nullptr;
};
HookSeen g_hook;

LRESULT CALLBACK CallWndProcHook(int code, WPARAM w, LPARAM l) {
  auto* cwp = reinterpret_cast<CWPSTRUCT*>(l);
  g_hook.calls++;
  if (code == HC_ACTION && cwp->message == WM_CREATE && !g_hook.created) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(cwp->lParam);
    g_hook.created = cwp->hwnd;
    g_hook.caption = cs->lpszName;
    WCHAR cls[64];
    GetClassNameW(cwp->hwnd, cls, 64);
    g_hook.cls = cls;
  }
  return CallNextHookEx(g_hook.hook, code, w, l);
}

}  // namespace

TEST_F(Msg, CallWndProcHookSeesSentMessagesFirst) {
  g_hook = HookSeen();
  g_hook.hook = SetWindowsHookExW(WH_CALLWNDPROC, CallWndProcHook, nullptr, GetCurrentThreadId());
  ASSERT_TRUE(g_hook.hook);
  HWND h = Make(WS_POPUP, 0, 0, 10, 10, nullptr, 0, u"Caption");
  EXPECT_EQ(g_hook.created, h);
  EXPECT_EQ(g_hook.caption, u"Caption");
  EXPECT_EQ(g_hook.cls, u"QkTest");
  // Posted messages do not pass the hook.
  const int before = g_hook.calls;
  PostMessageW(h, WM_USER, 0, 0);
  QkUi_PumpIdle();
  EXPECT_EQ(g_hook.calls, before);
  SendMessageW(h, WM_USER, 0, 0);
  EXPECT_EQ(g_hook.calls, before + 1);
  EXPECT_TRUE(UnhookWindowsHookEx(g_hook.hook));
  EXPECT_FALSE(UnhookWindowsHookEx(g_hook.hook));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
  EXPECT_EQ(SetWindowsHookExW(2, CallWndProcHook, nullptr, 0), nullptr);  // other kinds: not offered
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_FILTER);
}

TEST_F(Msg, DeepRecursionFailsCleanly) {
  HWND h = Make(WS_POPUP, 0, 0, 10, 10);
  int deepest = 0;
  DWORD error = 0;
  handler = [&](HWND hw, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
    if (m != WM_USER) return std::nullopt;
    deepest = std::max(deepest, int(w));
    SetLastError(0);
    LRESULT r = SendMessageW(hw, WM_USER, w + 1, 0);  // without end
    if (r == 0 && !error) error = GetLastError();
    return r + 1;
  };
  EXPECT_GT(SendMessageW(h, WM_USER, 0, 0), 100);
  EXPECT_GE(deepest, 100);
  EXPECT_LE(deepest, 256);
  EXPECT_EQ(error, ERROR_STACK_OVERFLOW);
}

TEST_F(Msg, RegisteredMessagesAndWindowFilters) {
  const UINT a = RegisterWindowMessageW(u"ShellGetDragImage");
  EXPECT_GE(a, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageW(u"SHELLGETDRAGIMAGE"), a);
  EXPECT_NE(RegisterWindowMessageW(u"QkOther"), a);
  EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
  // A window filter passes the window and its descendants, not others.
  HWND p = Make(WS_POPUP, 0, 0, 100, 100);
  HWND c = Make(WS_CHILD, 0, 0, 10, 10, p);
  HWND other = Make(WS_POPUP, 0, 0, 10, 10);
  PostMessageW(other, WM_USER, 1, 0);
  PostMessageW(c, WM_USER, 2, 0);
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, p, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.hwnd, c);
  EXPECT_FALSE(PeekMessageW(&m, p, 0, 0, PM_REMOVE));
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.hwnd, other);
  DestroyWindow(other);
  EXPECT_EQ(GetMessageW(&m, other, 0, 0), -1);  // a stale filter
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// ---- timers ------------------------------------------------------------------------------------------
namespace {

constexpr ULONGLONG kTicksPerMs = 10000;

class Timers : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_TRUE(QkPlat_SetClockMode("virtual"));
  }
  void TearDown() override {
    QkPlat_SetClockMode("real");
    WindowTest::TearDown();
  }
  int Count(UINT_PTR id) {
    int n = 0;
    for (const Seen& s : Got(WM_TIMER))
      if (s.wp == id) ++n;
    return n;
  }
};

std::atomic<int> g_procCalls{0};
void CALLBACK CountingProc(HWND, UINT, UINT_PTR, DWORD) { g_procCalls++; }

}  // namespace

TEST_F(Timers, FourPerVirtualSecondAndCoalescedWithoutAPump) {
  HWND h = Make(WS_POPUP, 0, 0, 10, 10);
  ASSERT_EQ(SetTimer(h, 7, 250, nullptr), 7u);
  ASSERT_TRUE(QkUi_Advance(1000));
  EXPECT_EQ(Count(7), 4);
  // Nobody pumps for a second: one WM_TIMER waits.
  ASSERT_TRUE(QkPlat_AdvanceClock(1000 * kTicksPerMs));
  Clear();
  QkUi_PumpIdle();
  EXPECT_EQ(Count(7), 1);
  // Real time changes nothing on the virtual clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(QkUi_PumpIdle(), 0);
  EXPECT_TRUE(KillTimer(h, 7));
  EXPECT_FALSE(KillTimer(h, 7));
  Clear();
  ASSERT_TRUE(QkUi_Advance(1000));
  EXPECT_EQ(Count(7), 0);
  // Intervals below the minimum become 10 ms.
  SetTimer(h, 8, 1, nullptr);
  ASSERT_TRUE(QkUi_Advance(100));
  EXPECT_EQ(Count(8), 10);
}

TEST_F(Timers, SleepOnAUiThreadAdvancesTheClockAndOtherThreadsStillWait) {
  HWND h = Make(WS_POPUP, 0, 0, 10, 10);
  ASSERT_EQ(SetTimer(h, 7, 250, nullptr), 7u);
  const DWORD t0 = GetTickCount();
  // A worker without windows sleeps into the span: its sleep still waits for the clock to move.
  struct Worker {
    std::atomic<DWORD> woke{0};
    static DWORD WINAPI Main(LPVOID p) {
      Sleep(500);
      static_cast<Worker*>(p)->woke = GetTickCount();
      return 0;
    }
  } worker;
  HANDLE thread = CreateThread(nullptr, 0, Worker::Main, &worker, 0, nullptr);
  ASSERT_TRUE(QkPlat_AdvanceClock(0));  // until the worker blocks
  EXPECT_EQ(QkPlat_GetTimedWaitCount(), 1);
  EXPECT_EQ(worker.woke.load(), 0u);
  Sleep(1000);
  EXPECT_EQ(GetTickCount() - t0, 1000u);
  EXPECT_EQ(worker.woke.load(), t0 + 500);  // woken at its own deadline within the span
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  CloseHandle(thread);
  // Four periods passed without a pump: one WM_TIMER waits.
  EXPECT_EQ(GetQueueStatus(QS_TIMER) >> 16, DWORD(QS_TIMER));
  QkUi_PumpIdle();
  EXPECT_EQ(Count(7), 1);
  Clear();
  ASSERT_TRUE(QkUi_Advance(250));  // the timer kept its rhythm
  EXPECT_EQ(Count(7), 1);
  EXPECT_TRUE(KillTimer(h, 7));
}

TEST_F(Timers, AThreadInAMessageLoopGetsEveryTick) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> ticks{0};
  UiThread loop([&](HWND h) {
    SetTimer(h, 1, 250, nullptr);
    SetEvent(ready);
    MSG m;
    while (ticks < 4 && GetMessageW(&m, nullptr, 0, 0) > 0) {
      if (m.message == WM_TIMER) ticks++;
      DispatchMessageW(&m);
    }
  });
  WaitForSingleObject(ready, INFINITE);
  ASSERT_TRUE(QkPlat_AdvanceClock(999 * kTicksPerMs));
  EXPECT_EQ(ticks.load(), 3);
  ASSERT_TRUE(QkPlat_AdvanceClock(1 * kTicksPerMs));
  loop.Join();
  EXPECT_EQ(ticks.load(), 4);
  CloseHandle(ready);
}

TEST_F(Timers, ThreadTimersCallTheirProcedureOnly) {
  g_procCalls = 0;
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  const UINT_PTR id = SetTimer(nullptr, 0, 100, CountingProc);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(QkUi_Advance(100));
  EXPECT_EQ(g_procCalls.load(), 1);
  // A WM_TIMER posted with an address that no timer has calls nothing.
  PostThreadMessageW(GetCurrentThreadId(), WM_TIMER, id + 1, reinterpret_cast<LPARAM>(&CountingProc));
  QkUi_PumpIdle();
  EXPECT_EQ(g_procCalls.load(), 1);
  EXPECT_TRUE(KillTimer(nullptr, id));
  // A destroyed window's timers go with it.
  HWND h = Make(WS_POPUP, 0, 0, 10, 10);
  SetTimer(h, 3, 50, nullptr);
  DestroyWindow(h);
  Clear();
  ASSERT_TRUE(QkUi_Advance(200));
  EXPECT_EQ(Got(WM_TIMER).size(), 0u);
}
