// The wait engine: one blocked wait is a WaitBlock, registered with every object it waits on.
// A local object whose state changes completes the blocked waits it now satisfies itself (under
// the wait lock), so a signal is handed to exactly the waits that take it (an auto-reset event
// or a released mutex goes to one waiter, in arrival order). Cross-process objects cannot reach
// the waits of other processes: their waiters block on the object's shared word and look again
// whenever it changes.
#include <sched.h>

#include <algorithm>
#include <climits>
#include <map>
#include <tuple>

#include "platform/sync/winobj_internal.h"
#include "platform/core/winsys.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

// Blocked waits with a deadline, in deadline order, then by thread id (guarded by the wait lock).
using TimedKey = TimedWaits::key_type;  // deadline, thread id, sequence
TimedWaits& Timed() {
  static auto* m = new TimedWaits;
  return *m;
}

// A pacing wait comes first among equal deadlines: what its pacers do at that time was done
// before the other waits due then when the pacers' own backstop did it.
TimedKey KeyOf(const WaitBlock& b) { return TimedKey(b.deadline, b.pacing ? 0 : b.ts->tid, b.seq); }

// Sets a wait's deadline from the caller's and the time its pacers foresee.
void SetPaceDeadline(WaitBlock& b, ULONGLONG callerDeadline, ULONGLONG paced) {
  b.pacing = paced < callerDeadline;
  b.deadline = b.pacing ? paced : callerDeadline;
  b.timed = b.deadline != kNoClockDeadline;
  b.timedOut = false;
}

std::atomic<uint64_t> g_clockSequence{0};

// Polling slices for what no shared word reports: several cross-process objects at once, and
// a cross-process mutex whose owning process might end.
constexpr int64_t kSharedSliceNs = 5'000'000;
constexpr int64_t kOwnerSliceNs = 50'000'000;

}  // namespace

void WaitEngine::RegisterLocked(WaitBlock& b) {
  for (DWORD i = 0; i < b.count; ++i) {
    auto& list = b.objs[i]->waiters_;
    if (std::find(list.begin(), list.end(), &b) == list.end()) list.push_back(&b);
  }
  if (b.timed) {
    // The thread's node from its last timed wait, when it has one: no allocation.
    TimedWaits::node_type& node = b.ts->timedNode;
    if (node.empty()) {
      Timed().emplace(KeyOf(b), &b);
    } else {
      node.key() = KeyOf(b);
      node.mapped() = &b;
      Timed().insert(std::move(node));
    }
  }
  b.ts->block = &b;
  b.registered = true;
}

uint64_t NextClockSequence() { return g_clockSequence.fetch_add(1, std::memory_order_relaxed) + 1; }

void WaitEngine::UnregisterLocked(WaitBlock& b) {
  if (!b.registered) return;
  for (DWORD i = 0; i < b.count; ++i) {
    auto& list = b.objs[i]->waiters_;
    list.erase(std::remove(list.begin(), list.end(), &b), list.end());
  }
  if (b.timed) {
    TimedWaits::node_type node = Timed().extract(KeyOf(b));
    if (!node.empty()) b.ts->timedNode = std::move(node);
  }
  if (b.ts->block == &b) b.ts->block = nullptr;
  b.registered = false;
}

void Waitable::WakeWaitersLocked() {
  if (waiters_.empty()) return;
  // Completing a wait takes it off this list, so walk a copy (in arrival order).
  WaitBlock* local[16];
  std::vector<WaitBlock*> heap;
  WaitBlock** list = local;
  size_t n = waiters_.size();
  if (n > 16) {
    heap = waiters_;
    list = heap.data();
  } else {
    std::copy(waiters_.begin(), waiters_.end(), local);
  }
  for (size_t i = 0; i < n; ++i) {
    WaitBlock* b = list[i];
    if (b->done) continue;
    if (WaitEngine::TryCompleteLocked(*b)) {
      WaitEngine::UnregisterLocked(*b);
      WaitEngine::WakeBlockThreadLocked(*b);
    }
  }
}

bool WaitEngine::TryCompleteLocked(WaitBlock& b) {
  if (b.done) return true;
  for (DWORD i = 0; i < b.nShared; ++i) b.shared[i]->Lock();
  bool ok = false;
  DWORD result = 0;
  if (b.waitAll) {
    bool all = true;
    for (DWORD i = 0; i < b.count && all; ++i) all = b.objs[i]->IsSignaled(b.slots[i]);
    if (all && b.msgWait) all = InputReadyLocked(b.ts, b.wakeMask, b.mwmo);
    if (all) {
      int abandoned = -1;
      for (DWORD i = 0; i < b.count; ++i)
        if (b.objs[i]->Acquire(b.slots[i]) && abandoned < 0) abandoned = int(i);
      result = abandoned >= 0 ? WAIT_ABANDONED_0 + DWORD(abandoned) : WAIT_OBJECT_0;
      ok = true;
    }
  } else {
    for (DWORD i = 0; i < b.count; ++i) {
      if (b.objs[i]->IsSignaled(b.slots[i])) {
        bool abandoned = b.objs[i]->Acquire(b.slots[i]);
        result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        ok = true;
        break;
      }
    }
    if (!ok && b.msgWait && InputReadyLocked(b.ts, b.wakeMask, b.mwmo)) {
      result = WAIT_OBJECT_0 + b.count;
      ok = true;
    }
  }
  b.needPoll = false;
  if (!ok && b.nShared) {
    for (DWORD i = 0; i < b.count; ++i)
      if (b.objs[i]->AsShared() && static_cast<SyncObject*>(b.objs[i])->OwnedElsewhereLocked()) b.needPoll = true;
  }
  for (DWORD i = b.nShared; i-- > 0;) b.shared[i]->Unlock();
  if (!ok && b.alertable && !b.ts->apcs.empty()) {
    result = WAIT_IO_COMPLETION;
    ok = true;
  }
  if (ok) {
    b.done = true;
    b.result = result;
  }
  return ok;
}

void WaitEngine::WakeBlockThreadLocked(WaitBlock& b) {
  MarkRunningLocked(b.ts);  // running from now on, before the clock can look again
  b.word->fetch_add(1, std::memory_order_release);
  FutexWake(b.word, b.sharedWord ? INT_MAX : 1, b.sharedWord);
  NoteWokenByAdvance(b.ts);
}

void WaitEngine::ThreadInputChangedLocked(ThreadState* ts) {
  WaitBlock* b = ts->block;
  if (b && !b->done && TryCompleteLocked(*b)) {
    UnregisterLocked(*b);
    WakeBlockThreadLocked(*b);
  }
}

bool WaitEngine::EarliestTimedLocked(ULONGLONG* deadline) {
  if (Timed().empty()) return false;
  *deadline = std::get<0>(Timed().begin()->first);
  return true;
}

ThreadState* WaitEngine::ExpireEarliestTimedLocked() {
  if (Timed().empty()) return nullptr;
  WaitBlock* b = Timed().begin()->second;
  b->ts->timedNode = Timed().extract(Timed().begin());
  b->timed = false;  // off the deadline list; the thread sees timedOut
  b->timedOut = true;
  WakeBlockThreadLocked(*b);
  return b->ts;
}

void WaitEngine::WakeAllTimedLocked() {
  for (auto& e : Timed()) {
    e.second->word->fetch_add(1, std::memory_order_release);
    FutexWake(e.second->word, e.second->sharedWord ? INT_MAX : 1, e.second->sharedWord);
  }
}

int WaitEngine::TimedCountLocked() { return int(Timed().size()); }

DWORD WaitEngine::Wait(DWORD count, Waitable* const* objects, bool waitAll, DWORD ms, bool alertable, bool msgWait,
                       DWORD wakeMask, DWORD mwmo) {
  ULONGLONG deadline = ms == INFINITE ? kNoClockDeadline : ClockNow() + ULONGLONG(ms) * kClockPerMs;
  return WaitUntil(count, objects, waitAll, deadline, alertable, msgWait, wakeMask, mwmo);
}

DWORD WaitEngine::WaitUntil(DWORD count, Waitable* const* objects, bool waitAll, ULONGLONG deadline, bool alertable,
                            bool msgWait, DWORD wakeMask, DWORD mwmo) {
  ThreadState* ts = CurrentThreadState();
  WaitBlock b;
  b.ts = ts;
  b.count = count;
  b.waitAll = waitAll;
  b.alertable = alertable;
  b.msgWait = msgWait;
  b.wakeMask = wakeMask;
  b.mwmo = mwmo;
  for (DWORD i = 0; i < count; ++i) {
    b.objs[i] = objects[i];
    b.slots[i] = WaitSlot{ts->tid, ts, 0};
    if (objects[i]->IsOutside()) b.outside = true;
    if (SharedSync* s = objects[i]->AsShared()) {
      if (std::find(b.shared, b.shared + b.nShared, s) == b.shared + b.nShared) b.shared[b.nShared++] = s;
    }
  }
  // Every process takes the state locks of named objects in the same order.
  std::sort(b.shared, b.shared + b.nShared, [](SharedSync* x, SharedSync* y) { return x->Path() < y->Path(); });
  if (b.nShared) {
    b.word = b.shared[0]->Word();
    b.sharedWord = true;
  } else {
    b.word = &ts->word;
  }
  bool paced = false;
  for (DWORD i = 0; i < count; ++i) paced = paced || objects[i]->pacerCount_.load(std::memory_order_relaxed) > 0;
  SetPaceDeadline(b, deadline, paced ? PaceObjects(count, objects) : kNoClockDeadline);

  std::unique_lock<std::mutex> lock(WaitMutex());
  for (;;) {
    // Read the word before looking at the objects: a change after this makes the futex return.
    uint32_t seen = b.word->load(std::memory_order_acquire);
    if (TryCompleteLocked(b)) break;
    // A standing clock times out a blocked wait only by a step, in the order of the deadlines
    // (a wait whose deadline has come at its start does not block).
    if (b.timedOut || (b.timed && (!b.registered || ClockRuns()) && ClockNow() >= b.deadline)) {
      if (!b.pacing) {
        b.result = WAIT_TIMEOUT;
        break;
      }
      // The time the pacers foresaw: they catch up on this thread, and the wait looks again.
      UnregisterLocked(b);
      MarkRunningLocked(ts);
      lock.unlock();
      const ULONGLONG paced = PaceObjects(count, objects);
      lock.lock();
      SetPaceDeadline(b, deadline, paced);
      continue;
    }
    if (!b.registered) {
      b.seq = NextClockSequence();
      RegisterLocked(b);
    }
    MarkBlockedLocked(ts, b.outside);
    int64_t timeoutNs = b.timed ? ClockTimeoutNs(b.deadline) : -1;
    if (b.needPoll || b.nShared > 1) {
      int64_t slice = b.needPoll ? kOwnerSliceNs : kSharedSliceNs;
      timeoutNs = timeoutNs < 0 ? slice : std::min(timeoutNs, slice);
    }
    lock.unlock();
    NoteParked(ts);
    AfterBlockUnlocked();
    FutexWait(b.word, seen, timeoutNs, b.sharedWord);
    lock.lock();
  }
  UnregisterLocked(b);
  MarkRunningLocked(ts);  // woken by its own time-out, or by another process
  lock.unlock();
  if (b.result == WAIT_IO_COMPLETION) RunPendingApcs(ts);
  return b.result;
}

ULONGLONG WaitEngine::PaceObjects(DWORD count, Waitable* const* objects) {
  constexpr size_t kMost = 8;  // more pacers are left to their own backstops
  std::shared_ptr<WaitPacer> pacers[kMost];
  size_t n = 0;
  {
    WaitLock lock;
    for (DWORD i = 0; i < count; ++i)
      for (const auto& entry : objects[i]->pacers_)
        if (n < kMost)
          if (std::shared_ptr<WaitPacer> p = entry.second.lock()) pacers[n++] = std::move(p);
  }
  ULONGLONG due = kNoClockDeadline;
  for (size_t i = 0; i < n; ++i) due = std::min(due, pacers[i]->Pace());
  return due;
}

void AddPacer(Waitable* object, std::weak_ptr<WaitPacer> pacer) {
  std::shared_ptr<WaitPacer> p = pacer.lock();
  if (!p) return;
  WaitLock lock;
  object->pacers_.emplace_back(p.get(), std::move(pacer));
  object->pacerCount_.store(int(object->pacers_.size()), std::memory_order_relaxed);
}

void RemovePacer(Waitable* object, const WaitPacer* pacer) {
  WaitLock lock;
  auto& list = object->pacers_;
  // The pacer itself, and any that have gone (never locked here: the last owner's release would
  // run under the wait lock).
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const auto& entry) { return entry.first == pacer || entry.second.expired(); }),
             list.end());
  object->pacerCount_.store(int(list.size()), std::memory_order_relaxed);
}

void RunPendingApcs(ThreadState* ts) {
  for (;;) {
    std::pair<PAPCFUNC, ULONG_PTR> apc;
    {
      WaitLock lock;
      if (ts->apcs.empty()) return;
      apc = ts->apcs.front();
      ts->apcs.pop_front();
    }
    apc.first(apc.second);
  }
}

// Resolves the handles of a wait and runs it.
DWORD WaitHandles(DWORD count, const HANDLE* handles, bool waitAll, DWORD ms, bool alertable, bool msgWait,
                  DWORD wakeMask, DWORD mwmo) {
  Ref<KObject> refs[MAXIMUM_WAIT_OBJECTS];
  Waitable* objs[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    refs[i] = ReferenceHandle(handles[i]);
    objs[i] = refs[i] ? refs[i]->AsWaitable() : nullptr;
    if (!objs[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  if (waitAll) {
    // Waiting for all of a set that names one object twice is refused, as documented.
    for (DWORD i = 0; i < count; ++i)
      for (DWORD j = 0; j < i; ++j)
        if (objs[i] == objs[j]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }
  return WaitEngine::Wait(count, objs, waitAll, ms, alertable, msgWait, wakeMask, mwmo);
}

}  // namespace qkplat

using namespace qkplat;

QKPLAT_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitHandles(1, &hHandle, false, dwMilliseconds, false, false, 0, 0);
}

QKPLAT_API DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
  return WaitHandles(1, &hHandle, false, dwMilliseconds, bAlertable != FALSE, false, 0, 0);
}

QKPLAT_API DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

QKPLAT_API DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                          BOOL bAlertable) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return WaitHandles(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds, bAlertable != FALSE, false, 0, 0);
}

QKPLAT_API void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  if (SleepAdvancesClock(dwMilliseconds)) return;
  WaitEngine::Wait(0, nullptr, false, dwMilliseconds, false, false, 0, 0);
}

QKPLAT_API DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
  if (!bAlertable) {
    Sleep(dwMilliseconds);
    return 0;
  }
  DWORD r = WaitEngine::Wait(0, nullptr, false, dwMilliseconds, true, false, 0, 0);
  if (r == WAIT_IO_COMPLETION) return r;
  if (dwMilliseconds == 0) sched_yield();
  return 0;
}

QKPLAT_API int QkPlat_GetWaiterCount(HANDLE hObject) {
  Ref<KObject> o = ReferenceHandle(hObject);
  Waitable* w = o ? o->AsWaitable() : nullptr;
  if (!w) return -1;
  WaitLock lock;
  return w->WaiterCountLocked();
}

QKPLAT_API int QkPlat_GetTimedWaitCount(void) {
  WaitLock lock;
  return WaitEngine::TimedCountLocked();
}

QKPLAT_API void QkPlat_SetSentMessageHandler(void (*handler)(void* item)) { qkplat::SetSentMessageHandler(handler); }

QKPLAT_API BOOL QkPlat_QueueSentMessage(DWORD threadId, void* item) { return qkplat::QueueSentMessage(threadId, item); }
