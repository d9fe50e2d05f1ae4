// Threads, thread-local storage, the thread-exit hook, APCs and critical sections.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/qkwin.h"

namespace {

// Exercises threads, thread-local slots, exit callbacks, APCs and locks through small thread
// bodies that receive a pointer to a record the test owns. A test starts the threads, waits on
// their handles or joins them, and then checks what they left in the record or as their exit code;
// that wait is also what makes plain, non-atomic results readable. Threads come from both
// CreateThread and std::thread, since ids, slots and callbacks have to work for either kind.
// Cleanup follows the wait, as the threads use the records until they end.
DWORD WINAPI ReturnParameter(LPVOID p) { return DWORD(reinterpret_cast<uintptr_t>(p)); }

// ExitThread ends the thread inside the call, so the exit code is 77 and the return value below
// never replaces it.
DWORD WINAPI EndEarly(LPVOID) {
  ExitThread(77);
  return 1;  // not reached
}

// The counter tells apart a thread that has not started (0), one that ran once (1) and one that
// ran again after a second resume (2).
DWORD WINAPI CountRun(LPVOID p) {
  static_cast<std::atomic<int>*>(p)->fetch_add(1);
  return 0;
}

}  // namespace

TEST(Threads, ExitCodesIdsAndSuspendedStart) {
  DWORD id = 0;
  // The number travels inside the pointer itself: 1234 becomes a pointer value, ReturnParameter
  // casts it back, and it returns as the exit code.
  HANDLE t = CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(uintptr_t(1234)), 0, &id);
  ASSERT_TRUE(t);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(GetThreadId(t), id);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 1234u);
  CloseHandle(t);

  t = CreateThread(nullptr, 64 * 1024, EndEarly, nullptr, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 77u);
  CloseHandle(t);

  std::atomic<int> runs{0};
  t = CreateThread(nullptr, 0, CountRun, &runs, CREATE_SUSPENDED, nullptr);
  // The variable still holds 77 from the previous thread, so STILL_ACTIVE can only come from this
  // call.
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  EXPECT_EQ(runs.load(), 0);
  // ResumeThread returns the suspend count from before the call: 1 for a thread created suspended,
  // 0 further down when nothing is suspended any more.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ResumeThread(t), 0u);
  CloseHandle(t);

  // Ids are stable per thread, also for threads not made here.
  DWORD a = 0, b = 0;
  // The lambda's thread was not made by CreateThread, so its id has to be assigned by the layer
  // when asked for. The join orders the writes to a and b before the checks.
  std::thread([&] {
    a = GetCurrentThreadId();
    b = GetCurrentThreadId();
  }).join();
  EXPECT_EQ(a, b);
  EXPECT_NE(a, GetCurrentThreadId());
  EXPECT_EQ(GetCurrentThreadId(), GetThreadId(GetCurrentThread()));
}

TEST(Threads, PriorityAffinityAndRefusedTermination) {
  HANDLE self = GetCurrentThread();
  EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL);
  // This is the test runner's own thread, so the priority has to go back to normal before the test
  // ends, or later tests would inherit it.
  EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_TIME_CRITICAL));
  EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_TIME_CRITICAL);
  SetLastError(0);
  EXPECT_FALSE(SetThreadPriority(self, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(GetThreadPriority(reinterpret_cast<HANDLE>(uintptr_t(8))), THREAD_PRIORITY_ERROR_RETURN);

  EXPECT_EQ(SetThreadAffinityMask(self, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // One processor the process may run on (under taskset not necessarily the first).
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (cpu < 64 && !CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_LT(cpu, 64);
  // The mask has one bit per processor, which is why the search stops at 64. Processor 3, for
  // example, gives the mask 8.
  const DWORD_PTR one = DWORD_PTR(1) << cpu;
  // The call returns the previous mask. The second call therefore restores the old mask and, by
  // returning the single bit, shows that the first one took effect.
  DWORD_PTR all = SetThreadAffinityMask(self, one);
  EXPECT_NE(all & one, 0u);
  EXPECT_EQ(SetThreadAffinityMask(self, all), one);
  EXPECT_EQ(SetThreadIdealProcessor(self, 0), 0u);
  // MAXIMUM_PROCESSORS only asks for the current ideal processor, here the 0 set just before; a
  // number out of range is refused with DWORD(-1).
  EXPECT_EQ(SetThreadIdealProcessor(self, MAXIMUM_PROCESSORS), 0u);
  EXPECT_EQ(SetThreadIdealProcessor(self, 4096), DWORD(-1));

  // Created suspended so that the thread is certain to be alive when termination is refused. It
  // must then be resumed, or the infinite wait would never end.
  HANDLE t = CreateThread(nullptr, 0, ReturnParameter, nullptr, CREATE_SUSPENDED, nullptr);
  SetLastError(0);
  EXPECT_FALSE(TerminateThread(t, 1));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  ResumeThread(t);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
}

TEST(Threads, TlsSlotsArePerThreadAndFreedEverywhere) {
  DWORD a = TlsAlloc(), b = TlsAlloc();
  ASSERT_NE(a, TLS_OUT_OF_INDEXES);
  ASSERT_NE(b, TLS_OUT_OF_INDEXES);
  EXPECT_NE(a, b);
  int x = 0, y = 0;
  EXPECT_TRUE(TlsSetValue(a, &x));
  EXPECT_TRUE(TlsSetValue(b, &y));
  // Plants a stale error, so that the ERROR_SUCCESS read below proves that TlsGetValue cleared it.
  SetLastError(5);
  EXPECT_EQ(TlsGetValue(a), &x);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a null value is told from an error this way
  // The new thread finds null in a slot that the first thread has already filled, and its own
  // write of &y must leave the first thread's &x in place.
  std::thread([&] {
    EXPECT_EQ(TlsGetValue(a), nullptr);
    TlsSetValue(a, &y);
    EXPECT_EQ(TlsGetValue(a), &y);
  }).join();
  EXPECT_EQ(TlsGetValue(a), &x);
  EXPECT_TRUE(TlsFree(a));
  EXPECT_FALSE(TlsFree(a));
  DWORD c = TlsAlloc();  // may reuse a's index: it starts out null in every thread
  EXPECT_EQ(TlsGetValue(c), nullptr);
  SetLastError(0);
  EXPECT_EQ(TlsGetValue(100000), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Slots run out with TLS_OUT_OF_INDEXES; the high slots work like the low ones.
  std::vector<DWORD> taken;
  // Takes every remaining slot while b and c are still held. The last error is read right after
  // the loop, before another call can replace it.
  for (;;) {
    DWORD i = TlsAlloc();
    if (i == TLS_OUT_OF_INDEXES) break;
    taken.push_back(i);
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  ASSERT_GT(taken.size(), 1000u);
  EXPECT_TRUE(TlsSetValue(taken.back(), &x));
  EXPECT_EQ(TlsGetValue(taken.back()), &x);
  // Slots belong to the whole process, so all of them go back for the tests that follow.
  for (DWORD i : taken) TlsFree(i);
  TlsFree(b);
  TlsFree(c);
}

namespace {
// Ending threads write here concurrently, hence the mutex. A set makes the comparison independent
// of the order in which they end.
struct ExitLog {
  std::mutex mu;
  std::set<DWORD> ids;
};
// Runs on the thread that is ending, so the current id is that thread's id.
void RecordExit(void* p) {
  auto* log = static_cast<ExitLog*>(p);
  std::lock_guard<std::mutex> lock(log->mu);
  log->ids.insert(GetCurrentThreadId());
}
DWORD WINAPI Nothing(LPVOID) { return 0; }
}  // namespace

TEST(Threads, ExitCallbacksRunForOwnAndForeignThreads) {
  ExitLog log;
  ASSERT_TRUE(QkPlat_AddThreadExitCallback(RecordExit, &log));
  DWORD made = 0;
  HANDLE t = CreateThread(nullptr, 0, Nothing, nullptr, 0, &made);
  // The handle is signalled only after the callbacks have run.
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  CloseHandle(t);
  DWORD foreign = 0;
  std::thread([&] { foreign = GetCurrentThreadId(); }).join();
  // A registration is identified by function and pointer together, so removing the same pair twice
  // fails the second time. It has to be gone before log leaves scope, since the callback writes
  // through that pointer.
  EXPECT_TRUE(QkPlat_RemoveThreadExitCallback(RecordExit, &log));
  EXPECT_FALSE(QkPlat_RemoveThreadExitCallback(RecordExit, &log));
  std::thread([] { GetCurrentThreadId(); }).join();  // no longer recorded
  std::lock_guard<std::mutex> lock(log.mu);
  EXPECT_EQ(log.ids, (std::set<DWORD>{made, foreign}));
}

namespace {
struct ApcRecord {
  std::atomic<int> calls{0};
  std::atomic<DWORD> thread{0};
};
// The record's address arrives as an integer. The thread id is stored to show that the APC ran on
// the thread it was queued to.
void CALLBACK CountApc(ULONG_PTR p) {
  auto* r = reinterpret_cast<ApcRecord*>(p);
  r->calls++;
  r->thread = GetCurrentThreadId();
}
// The result of SleepEx becomes the exit code, which lets the test see that an APC ended the
// endless sleep.
DWORD WINAPI AlertableSleep(LPVOID) { return SleepEx(INFINITE, TRUE); }
}  // namespace

TEST(Threads, ApcEndsAnAlertableWaitOnItsThread) {
  ApcRecord rec;
  DWORD id = 0;
  // Starting suspended is essential: on a running thread the first APC alone could end the sleep,
  // and the thread might exit with one call counted instead of two.
  HANDLE t = CreateThread(nullptr, 0, AlertableSleep, nullptr, CREATE_SUSPENDED, &id);
  // Queued before the thread even runs; its first alertable wait delivers both.
  EXPECT_TRUE(QueueUserAPC(CountApc, t, reinterpret_cast<ULONG_PTR>(&rec)));
  EXPECT_TRUE(QueueUserAPC(CountApc, t, reinterpret_cast<ULONG_PTR>(&rec)));
  ResumeThread(t);
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, WAIT_IO_COMPLETION);
  EXPECT_EQ(rec.calls.load(), 2);
  EXPECT_EQ(rec.thread.load(), id);
  SetLastError(0);
  EXPECT_FALSE(QueueUserAPC(CountApc, t, 0));  // the thread has ended
  CloseHandle(t);

  // A wait that is not alertable leaves queued APCs alone.
  HANDLE self = nullptr;
  // GetCurrentThread gives a pseudo handle that means whichever thread uses it; the duplicate is a
  // real handle to this thread and has to be closed.
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  ApcRecord mine;
  QueueUserAPC(CountApc, self, reinterpret_cast<ULONG_PTR>(&mine));
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_EQ(mine.calls.load(), 0);
  SetEvent(e);  // a signalled object wins over a pending APC
  EXPECT_EQ(WaitForSingleObjectEx(e, 0, TRUE), WAIT_OBJECT_0);
  EXPECT_EQ(mine.calls.load(), 0);
  // Delivers the APC that the two waits above left pending. This must happen before mine leaves
  // scope, because the queued APC holds its address.
  EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(mine.calls.load(), 1);
  CloseHandle(e);
  CloseHandle(self);
}

TEST(CriticalSections, RecursionAndTryEnterFromAnotherThread) {
  CRITICAL_SECTION cs;
  InitializeCriticalSectionAndSpinCount(&cs, 4000);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  // Starts as TRUE, so the FALSE checked below must come from the failed attempt.
  BOOL other = TRUE;
  std::thread([&] {
    other = TryEnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);  // not the owner: changes nothing
  }).join();
  EXPECT_FALSE(other);
  // One leave for each successful entry: EnterCriticalSection and the recursive
  // TryEnterCriticalSection make two.
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  // Another thread has to try, since an owner could enter again even if one leave were still owed.
  std::thread([&] {
    other = TryEnterCriticalSection(&cs);
    if (other) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(other);
  DeleteCriticalSection(&cs);
}

namespace {
// A bounded buffer: `free` counts empty places, `full` the items, a critical section guards it.
struct Buffer {
  static constexpr int kSize = 256;
  CRITICAL_SECTION lock;
  HANDLE free;
  HANDLE full;
  int items[kSize];
  // The next place to read and the next to write, both changed only under the lock. They wrap at
  // kSize, so 255 is followed by 0.
  int head = 0, tail = 0;
  std::atomic<int> nextItem{0};
  // How often each item was consumed. The counters are atomic because consumers raise them after
  // leaving the lock.
  std::vector<std::atomic<int>> seen;
  static constexpr int kItems = 100000;
  // The vector gets its full size here, as atomics can be neither copied nor moved by a later
  // growth.
  Buffer() : seen(kItems) {}
};

DWORD WINAPI Produce(LPVOID p) {
  auto* b = static_cast<Buffer*>(p);
  for (;;) {
    // Each number goes to exactly one producer. With four of them the counter ends at 100004, as
    // each draws one number past the end and stops.
    int item = b->nextItem.fetch_add(1);
    if (item >= Buffer::kItems) return 0;
    // The wait for a place comes before the lock. Waiting while holding it would keep consumers
    // from emptying a place, and both sides would hang.
    WaitForSingleObject(b->free, INFINITE);
    EnterCriticalSection(&b->lock);
    b->items[b->tail] = item;
    b->tail = (b->tail + 1) % Buffer::kSize;
    LeaveCriticalSection(&b->lock);
    // Released only after the item is stored, so a consumer that gets through finds it there.
    ReleaseSemaphore(b->full, 1, nullptr);
  }
}

DWORD WINAPI Consume(LPVOID p) {
  auto* b = static_cast<Buffer*>(p);
  for (;;) {
    WaitForSingleObject(b->full, INFINITE);
    EnterCriticalSection(&b->lock);
    int item = b->items[b->head];
    b->head = (b->head + 1) % Buffer::kSize;
    LeaveCriticalSection(&b->lock);
    ReleaseSemaphore(b->free, 1, nullptr);
    // Tested before the array access, because the mark -1 is not a valid index.
    if (item < 0) return 0;  // end mark
    b->seen[item]++;
  }
}
}  // namespace

TEST(CriticalSections, FourProducersFourConsumersLoseNothing) {
  auto b = std::make_unique<Buffer>();
  InitializeCriticalSection(&b->lock);
  // At the start all 256 places are empty and no item is present. Every item moves one count from
  // one semaphore to the other, so neither can exceed kSize.
  b->free = CreateSemaphoreW(nullptr, Buffer::kSize, Buffer::kSize, nullptr);
  b->full = CreateSemaphoreW(nullptr, 0, Buffer::kSize, nullptr);
  HANDLE producers[4], consumers[4];
  for (auto& h : consumers) h = CreateThread(nullptr, 0, Consume, b.get(), 0, nullptr);
  for (auto& h : producers) h = CreateThread(nullptr, 0, Produce, b.get(), 0, nullptr);
  // The end marks may follow only when all producers are done. The buffer is first in, first out,
  // so each real item is then taken before the first mark.
  ASSERT_EQ(WaitForMultipleObjects(4, producers, TRUE, INFINITE), WAIT_OBJECT_0);
  for (int i = 0; i < 4; ++i) {  // one end mark per consumer
    WaitForSingleObject(b->free, INFINITE);
    EnterCriticalSection(&b->lock);
    b->items[b->tail] = -1;
    b->tail = (b->tail + 1) % Buffer::kSize;
    LeaveCriticalSection(&b->lock);
    ReleaseSemaphore(b->full, 1, nullptr);
  }
  ASSERT_EQ(WaitForMultipleObjects(4, consumers, TRUE, INFINITE), WAIT_OBJECT_0);
  int missing = 0, doubled = 0;
  for (auto& s : b->seen) {
    missing += s.load() == 0;
    doubled += s.load() > 1;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doubled, 0);
  for (HANDLE h : producers) CloseHandle(h);
  for (HANDLE h : consumers) CloseHandle(h);
  CloseHandle(b->free);
  CloseHandle(b->full);
  DeleteCriticalSection(&b->lock);
}

TEST(Interlocked, Operations) {
  LONG v = 5;
  // Increment returns the new value, while the exchange, add and bit operations return the old
  // one. The variable goes 5, 6, 10, stays 10 on the mismatch, then 1, 7 (1 or 6) and 3 (7 and 3).
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 4), 6);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 10);  // no match: unchanged
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 10), 10);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedOr(&v, 6), 1);
  EXPECT_EQ(InterlockedAnd(&v, 3), 7);
  EXPECT_EQ(v, 3);
  // A value above 32 bits shows that the whole 64-bit quantity is read and written.
  LONGLONG w = LONGLONG(1) << 40;
  EXPECT_EQ(InterlockedIncrement64(&w), (LONGLONG(1) << 40) + 1);
  EXPECT_EQ(InterlockedExchange64(&w, -1), (LONGLONG(1) << 40) + 1);
  void* p = nullptr;
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &v, nullptr), nullptr);
  EXPECT_EQ(p, &v);
  EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &v);
  MemoryBarrier();
  YieldProcessor();
}
