// Per-thread message queues and the waits that also wake for messages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/qkwin.h"

namespace {

template <class F>
bool Eventually(F condition) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

HWND Window(uintptr_t v) { return reinterpret_cast<HWND>(v); }

struct Events {
  HANDLE h[62];
  Events() {
    for (HANDLE& e : h) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~Events() {
    for (HANDLE e : h) CloseHandle(e);
  }
};

void CALLBACK Apc(ULONG_PTR p) { reinterpret_cast<std::atomic<int>*>(p)->fetch_add(1); }

}  // namespace

TEST(MessageQueue, PostPeekFiltersAndOrder) {
  MSG m;
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));  // makes the queue
  EXPECT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 1, 10));
  EXPECT_TRUE(PostMessageW(nullptr, WM_USER + 2, 2, 20));
  EXPECT_TRUE(PostMessageW(nullptr, WM_APP, 3, 30));
  PostQuitMessage(7);

  // Range filter, no removal: the message stays.
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_USER + 2, WM_USER + 2, PM_NOREMOVE));
  EXPECT_EQ(m.wParam, 2u);
  EXPECT_EQ(m.lParam, 20);
  EXPECT_EQ(m.hwnd, nullptr);
  // A window filter passes none of these (they have no window) but the quit message passes
  // every filter; (HWND)-1 asks for exactly the messages without a window.
  ASSERT_TRUE(PeekMessageW(&m, Window(0x1230), 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_QUIT);
  ASSERT_TRUE(PeekMessageW(&m, Window(uintptr_t(-1)), WM_APP, WM_APP, PM_REMOVE));
  EXPECT_EQ(m.wParam, 3u);

  // Posted messages come in order, then the quit message.
  ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, WM_USER + 1);
  ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, WM_USER + 2);
  EXPECT_EQ(GetMessageTime(), LONG(m.time));
  // The quit message ignores the range filter; GetMessageW gives 0 for it.
  EXPECT_EQ(GetMessageW(&m, nullptr, WM_USER, WM_USER), 0);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);

  SetLastError(0);
  EXPECT_FALSE(PostMessageW(Window(0x1230), WM_USER, 0, 0));  // no window layer yet
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(MessageQueue, PostingToAThreadNeedsItsQueue) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  std::atomic<int> got{0};
  std::thread t([&] {
    id = GetCurrentThreadId();
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0));  // no queue yet
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
    SetEvent(ready);
    while (GetMessageW(&m, nullptr, 0, 0) > 0) got += int(m.wParam);
  });
  WaitForSingleObject(ready, INFINITE);
  EXPECT_TRUE(PostThreadMessageW(id, WM_USER, 5, 0));
  EXPECT_TRUE(PostThreadMessageW(id, WM_USER, 6, 0));
  EXPECT_TRUE(PostThreadMessageW(id, WM_QUIT, 0, 0));
  t.join();
  EXPECT_EQ(got.load(), 11);
  EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0));  // the thread has ended
  EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0, WM_USER, 0, 0));
  CloseHandle(ready);
}

TEST(MessageQueue, QueueStatusReportsNewAndPresentMessages) {
  GetQueueStatus(QS_ALLINPUT);
  EXPECT_EQ(GetQueueStatus(QS_ALLINPUT), 0u);
  PostMessageW(nullptr, WM_USER, 0, 0);
  DWORD s = GetQueueStatus(QS_ALLINPUT);
  EXPECT_EQ(HIWORD(s) & QS_POSTMESSAGE, QS_POSTMESSAGE);  // present
  EXPECT_EQ(LOWORD(s) & QS_POSTMESSAGE, QS_POSTMESSAGE);  // and new
  s = GetQueueStatus(QS_ALLINPUT);
  EXPECT_EQ(HIWORD(s) & QS_POSTMESSAGE, QS_POSTMESSAGE);
  EXPECT_EQ(LOWORD(s), 0u);  // no longer new
  EXPECT_FALSE(GetInputState());
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
  EXPECT_EQ(GetQueueStatus(QS_ALLINPUT), 0u);
}

// The queue is the wait's last slot: nCount when only a message is there, an event's index when
// one is set (the lowest index first).
TEST(MsgWait, SixtyTwoEventsAndAMessage) {
  Events ev;
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(62, ev.h, 0, QS_ALLINPUT, 0), WAIT_TIMEOUT);
  PostMessageW(nullptr, WM_USER, 0, 0);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(62, ev.h, 0, QS_ALLINPUT, 0), WAIT_OBJECT_0 + 62);
  SetEvent(ev.h[40]);
  SetEvent(ev.h[61]);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(62, ev.h, 0, QS_ALLINPUT, 0), WAIT_OBJECT_0 + 40);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(62, ev.h, 0, QS_ALLINPUT, 0), WAIT_OBJECT_0 + 61);
  // A wake mask without posted messages does not see it.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(62, ev.h, 0, QS_INPUT, 0), WAIT_TIMEOUT);
  // Once the queue has been looked at, the message is no longer new ...
  PeekMessageW(&m, nullptr, WM_APP, WM_APP, PM_NOREMOVE);
  EXPECT_EQ(MsgWaitForMultipleObjects(62, ev.h, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
  // ... except for MWMO_INPUTAVAILABLE.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(62, ev.h, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0 + 62);
  PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);

  SetLastError(0);
  HANDLE many[64] = {};
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(64, many, 0, QS_ALLINPUT, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(MsgWait, BlockedWaitWakesForMessageEventAndApc) {
  Events ev;
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> apcs{0};
  DWORD results[3] = {};
  DWORD id = 0;
  HANDLE thread = nullptr;
  std::thread t([&] {
    id = GetCurrentThreadId();
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
    SetEvent(ready);
    results[0] = MsgWaitForMultipleObjectsEx(62, ev.h, INFINITE, QS_ALLINPUT, MWMO_ALERTABLE);
    PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
    SetEvent(ready);
    results[1] = MsgWaitForMultipleObjectsEx(62, ev.h, INFINITE, QS_ALLINPUT, MWMO_ALERTABLE);
    SetEvent(ready);
    results[2] = MsgWaitForMultipleObjectsEx(62, ev.h, INFINITE, QS_ALLINPUT, MWMO_ALERTABLE);
  });
  WaitForSingleObject(ready, INFINITE);
  ASSERT_TRUE(Eventually([&] { return QkPlat_GetWaiterCount(ev.h[0]) == 1; }));
  PostThreadMessageW(id, WM_USER, 0, 0);
  WaitForSingleObject(ready, INFINITE);
  ASSERT_TRUE(Eventually([&] { return QkPlat_GetWaiterCount(ev.h[0]) == 1; }));
  SetEvent(ev.h[17]);
  WaitForSingleObject(ready, INFINITE);
  ASSERT_TRUE(Eventually([&] { return QkPlat_GetWaiterCount(ev.h[0]) == 1; }));
  QueueUserAPC(Apc, thread, reinterpret_cast<ULONG_PTR>(&apcs));
  t.join();
  EXPECT_EQ(results[0], WAIT_OBJECT_0 + 62);
  EXPECT_EQ(results[1], WAIT_OBJECT_0 + 17);
  EXPECT_EQ(results[2], WAIT_IO_COMPLETION);
  EXPECT_EQ(apcs.load(), 1);
  CloseHandle(thread);
  CloseHandle(ready);
}

TEST(MsgWait, WaitAllNeedsObjectsAndInputTogether) {
  HANDLE a = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE b = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[2] = {a, b};
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
  PostMessageW(nullptr, WM_USER, 0, 0);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(2, both, 0, QS_ALLINPUT, MWMO_WAITALL), WAIT_TIMEOUT);
  SetEvent(b);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(2, both, 0, QS_ALLINPUT, MWMO_WAITALL), WAIT_OBJECT_0);
  PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(2, both, 0, QS_ALLINPUT, MWMO_WAITALL), WAIT_TIMEOUT);
  CloseHandle(a);
  CloseHandle(b);
}
