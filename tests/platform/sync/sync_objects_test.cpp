// Handles, events, semaphores, mutexes and waits on them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "platform/qkwin.h"
#include "platform/sync/winobj.h"

namespace {

// Polls until the condition holds (a generous bound guards against a hang, never a timing check).
template <class F>
bool ObjectsEventually(F condition) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct WaitArgs {
  HANDLE handles[4];
  DWORD count;
  BOOL all;
  DWORD ms;
  DWORD result;
};

DWORD WINAPI WaitThread(LPVOID p) {
  auto* a = static_cast<WaitArgs*>(p);
  a->result = WaitForMultipleObjects(a->count, a->handles, a->all, a->ms);
  return 0;
}

DWORD WINAPI TakeMutexAndEnd(LPVOID p) { return WaitForSingleObject(static_cast<HANDLE>(p), INFINITE); }

}  // namespace

TEST(Handles, InvalidValuesAreRefusedWithoutCrash) {
  const uintptr_t bogus[] = {0, 1, 3, 4, 0x1000, 0x7FFFFFFC, 0xDEADBEEF, uintptr_t(-3), uintptr_t(1) << 40};
  for (uintptr_t v : bogus) {
    HANDLE h = reinterpret_cast<HANDLE>(v);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h)) << v;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << v;
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED) << v;
    EXPECT_FALSE(SetEvent(h)) << v;
  }
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(e);
  EXPECT_TRUE(CloseHandle(e));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(e));  // closed twice
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(e));
  // A handle of another kind is refused by kind-specific functions.
  HANDLE s = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  SetLastError(0);
  EXPECT_FALSE(SetEvent(s));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReleaseMutex(s));
  CloseHandle(s);
}

TEST(Handles, ValuesAreDistinctAndNotReusedSoon) {
  std::set<HANDLE> seen;
  for (int i = 0; i < 3000; ++i) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(h);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 4, 0u);
    EXPECT_LT(reinterpret_cast<uintptr_t>(h), uintptr_t(1) << 31);
    EXPECT_TRUE(seen.insert(h).second) << "value came back after " << i << " handles";
    CloseHandle(h);
  }
  EXPECT_NE(GetCurrentProcess(), GetCurrentThread());
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));  // pseudo handles: closing does nothing
}

TEST(Handles, DuplicateSharesTheObjectAndCanCloseTheSource) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE d = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &d, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(d);
  EXPECT_NE(d, e);
  EXPECT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(d, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_EQ(WaitForSingleObject(d, 0), WAIT_OBJECT_0);  // the object lives while a handle does

  HANDLE d2 = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), d, GetCurrentProcess(), &d2, 0, FALSE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  EXPECT_FALSE(CloseHandle(d));  // closed by the duplication
  EXPECT_EQ(WaitForSingleObject(d2, 0), WAIT_OBJECT_0);
  CloseHandle(d2);

  // The current thread's pseudo handle becomes a real, waitable handle of this thread.
  HANDLE self = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetThreadId(self), GetCurrentThreadId());
  EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
  CloseHandle(self);

  SetLastError(0);
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &d, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(d, nullptr);
}

TEST(Events, ManualAndAutoReset) {
  HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

  HANDLE autoEv = CreateEventExW(nullptr, nullptr, CREATE_EVENT_INITIAL_SET, EVENT_ALL_ACCESS);
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);  // a successful wait resets it
  SetEvent(autoEv);
  PulseEvent(autoEv);  // no waiter: the pulse leaves the event reset
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);
  CloseHandle(manual);
  CloseHandle(autoEv);
}

// With three threads blocked on an auto-reset event, one SetEvent releases exactly one of them;
// a manual-reset event releases all, and PulseEvent releases the waiters present and resets.
TEST(Events, AutoResetReleasesExactlyOneWaiter) {
  for (int kind = 0; kind < 3; ++kind) {
    bool manual = kind != 0;
    HANDLE ev = CreateEventW(nullptr, manual, FALSE, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaitArgs args[3];
    HANDLE threads[3];
    for (int i = 0; i < 3; ++i) {
      args[i] = WaitArgs{{ev, stop}, 2, FALSE, INFINITE, 99};
      threads[i] = CreateThread(nullptr, 0, WaitThread, &args[i], 0, nullptr);
    }
    ASSERT_TRUE(ObjectsEventually([&] { return QkPlat_GetWaiterCount(ev) == 3; }));
    if (kind == 2) PulseEvent(ev);
    else SetEvent(ev);
    // The released waits have left the object; then the rest are ended through `stop`.
    ASSERT_TRUE(ObjectsEventually([&] { return QkPlat_GetWaiterCount(ev) == (manual ? 0 : 2); }));
    SetEvent(stop);
    EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    int byEvent = 0;
    for (auto& a : args) byEvent += a.result == WAIT_OBJECT_0;
    EXPECT_EQ(byEvent, manual ? 3 : 1) << "kind " << kind;
    EXPECT_EQ(WaitForSingleObject(ev, 0), kind == 1 ? WAIT_OBJECT_0 : WAIT_TIMEOUT) << "kind " << kind;
    for (HANDLE t : threads) CloseHandle(t);
    CloseHandle(ev);
    CloseHandle(stop);
  }
}

TEST(Semaphores, CountsLimitsAndErrors) {
  SetLastError(0);
  EXPECT_EQ(CreateSemaphoreW(nullptr, 2, 1, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 0, nullptr), nullptr);
  HANDLE s = CreateSemaphoreW(nullptr, 1, 3, nullptr);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 1);
  SetLastError(0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));  // would pass the maximum: nothing changes
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  CloseHandle(s);
}

TEST(Mutexes, RecursiveOwnershipAndNotOwner) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // the owner enters again
  EXPECT_TRUE(ReleaseMutex(m));
  // Another thread cannot take it or release it while this one holds it.
  DWORD other = 0;
  std::thread([&] {
    other = WaitForSingleObject(m, 0);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(m));  // released as often as taken: no longer owned
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  CloseHandle(m);
}

TEST(Mutexes, EndedOwnerLeavesItAbandoned) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, TakeMutexAndEnd, m, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, WAIT_OBJECT_0);
  HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[2] = {other, m};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_ABANDONED_0 + 1);
  // The new owner has it normally from now on.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ReleaseMutex(m);
  for (HANDLE h : {t, m, other}) CloseHandle(h);
}

// A wait for all objects takes nothing until it can take everything at once.
TEST(Waits, WaitAllOnMixAcquiresAtomically) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE sem = CreateSemaphoreW(nullptr, 0, 5, nullptr);
  HANDLE mtx = CreateMutexW(nullptr, TRUE, nullptr);  // held by this thread
  std::string ascii = "Local\\qk-waitall-" + std::to_string(getpid());
  std::u16string name(ascii.begin(), ascii.end());
  HANDLE named = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_TRUE(ev && sem && mtx && named);
  WaitArgs args{{ev, sem, mtx, named}, 4, TRUE, INFINITE, 99};
  HANDLE t = CreateThread(nullptr, 0, WaitThread, &args, 0, nullptr);
  ASSERT_TRUE(ObjectsEventually([&] { return QkPlat_GetWaiterCount(ev) == 1; }));

  SetEvent(ev);
  ReleaseSemaphore(sem, 1, nullptr);
  SetEvent(named);
  // All but the mutex are signalled: the waiter has taken none of them.
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
  ReleaseSemaphore(sem, 1, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);

  ReleaseMutex(mtx);
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(args.result, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);    // taken
  EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_TIMEOUT);  // auto-reset, taken
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);    // manual, still set
  EXPECT_EQ(WaitForSingleObject(mtx, 0), WAIT_ABANDONED);  // its new owner ended holding it
  ReleaseMutex(mtx);
  for (HANDLE h : {ev, sem, mtx, named, t}) CloseHandle(h);
}

TEST(Waits, ArgumentErrors) {
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE many[65];
  for (HANDLE& h : many) h = e;
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(65, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(0, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(64, many, FALSE, 0), WAIT_OBJECT_0);  // the same object twice: fine for "any"
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(2, many, TRUE, 0), WAIT_FAILED);  // but not for "all"
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE mixed[2] = {e, reinterpret_cast<HANDLE>(uintptr_t(0x4444))};
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(e);
}
