// Critical sections: a recursive lock kept inside the 40-byte record. LockCount is the lock word
// (0 free, 1 held, 2 held with threads waiting), OwningThread the owner's thread id and
// RecursionCount its depth. A zero-filled record is a free lock, so Delete needs to free nothing.
//
// An uncontended Enter and Leave touch only the record. A thread that has to wait puts itself on
// the section's list of waiters (kept by the layer, under the wait lock) and sleeps on its own
// word; Leave hands the wake to the first waiter itself. So the clock knows which thread runs again
// (a contended section counts as a blocking for the virtual clocks).
#include <deque>
#include <unordered_map>

#include "platform/sync/winobj_internal.h"

using namespace qkplat;

namespace {

LONG* LockWord(LPCRITICAL_SECTION cs) { return &cs->LockCount; }

DWORD Owner(LPCRITICAL_SECTION cs) {
  return DWORD(reinterpret_cast<uintptr_t>(__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED)));
}

void SetOwner(LPCRITICAL_SECTION cs, DWORD tid) {
  __atomic_store_n(&cs->OwningThread, reinterpret_cast<HANDLE>(uintptr_t(tid)), __ATOMIC_RELAXED);
}

bool TryTake(LPCRITICAL_SECTION cs) {
  LONG expected = 0;
  return __atomic_compare_exchange_n(LockWord(cs), &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// The threads waiting for each contended section, in arrival order (guarded by the wait lock).
std::unordered_map<LPCRITICAL_SECTION, std::deque<ThreadState*>>& Waiters() {
  static auto* m = new std::unordered_map<LPCRITICAL_SECTION, std::deque<ThreadState*>>;
  return *m;
}

bool Listed(LPCRITICAL_SECTION cs, ThreadState* ts) {
  auto it = Waiters().find(cs);
  if (it == Waiters().end()) return false;
  for (ThreadState* w : it->second)
    if (w == ts) return true;
  return false;
}

void WaitForLock(LPCRITICAL_SECTION cs) {
  ULONG_PTR spins = __atomic_load_n(&cs->SpinCount, __ATOMIC_RELAXED);
  for (ULONG_PTR i = 0; i < spins; ++i) {
    if (__atomic_load_n(LockWord(cs), __ATOMIC_RELAXED) == 0 && TryTake(cs)) return;
    YieldProcessor();
  }
  ThreadState* ts = CurrentThreadState();
  for (;;) {
    uint32_t seen;
    {
      WaitLock lock;
      // Taking the word under the wait lock orders it with Leave's look at the list.
      if (__atomic_exchange_n(LockWord(cs), 2, __ATOMIC_ACQUIRE) == 0) return;
      Waiters()[cs].push_back(ts);
      seen = ts->word.load(std::memory_order_acquire);
      MarkBlockedLocked(ts, false);
    }
    NoteParked(ts);
    for (;;) {
      FutexWait(&ts->word, seen, -1, false);
      WaitLock lock;
      if (!Listed(cs, ts)) break;  // handed on by Leave (else a spurious return)
      seen = ts->word.load(std::memory_order_acquire);
    }
  }
}

// Wakes the first waiter of a section that was just freed, if there is one.
void HandOn(LPCRITICAL_SECTION cs) {
  WaitLock lock;
  auto it = Waiters().find(cs);
  if (it == Waiters().end()) return;
  ThreadState* ts = it->second.front();
  it->second.pop_front();
  if (it->second.empty()) Waiters().erase(it);
  MarkRunningLocked(ts);
  ts->word.fetch_add(1, std::memory_order_release);
  FutexWake(&ts->word, 1, false);
}

}  // namespace

QKPLAT_API void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0);
}

QKPLAT_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
  lpCriticalSection->DebugInfo = nullptr;
  lpCriticalSection->LockCount = 0;
  lpCriticalSection->RecursionCount = 0;
  lpCriticalSection->OwningThread = nullptr;
  lpCriticalSection->LockSemaphore = nullptr;
  lpCriticalSection->SpinCount = dwSpinCount & 0x00FFFFFFu;  // the high bits are option flags
  return TRUE;
}

QKPLAT_API void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  DWORD me = CurrentThreadId();
  if (Owner(lpCriticalSection) == me) {
    lpCriticalSection->RecursionCount++;
    return;
  }
  if (!TryTake(lpCriticalSection)) WaitForLock(lpCriticalSection);
  SetOwner(lpCriticalSection, me);
  lpCriticalSection->RecursionCount = 1;
}

QKPLAT_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  DWORD me = CurrentThreadId();
  if (Owner(lpCriticalSection) == me) {
    lpCriticalSection->RecursionCount++;
    return TRUE;
  }
  if (!TryTake(lpCriticalSection)) return FALSE;
  SetOwner(lpCriticalSection, me);
  lpCriticalSection->RecursionCount = 1;
  return TRUE;
}

// Leaving a section the thread does not own changes nothing (the lock stays intact).
QKPLAT_API void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (Owner(lpCriticalSection) != CurrentThreadId()) return;
  if (--lpCriticalSection->RecursionCount > 0) return;
  SetOwner(lpCriticalSection, 0);
  if (__atomic_fetch_sub(LockWord(lpCriticalSection), 1, __ATOMIC_RELEASE) != 1) {
    __atomic_store_n(LockWord(lpCriticalSection), 0, __ATOMIC_RELEASE);
    HandOn(lpCriticalSection);
  }
}

QKPLAT_API void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0);
}
