// Critical sections: a recursive lock kept inside the 40-byte record. LockCount is the lock word
// (0 free, 1 held, 2 held with threads waiting), OwningThread the owner's thread id and
// RecursionCount its depth. A zero-filled record is a free lock, so Delete needs to free nothing.
//
// An uncontended Enter and Leave touch only the record. A thread that has to wait puts itself on
// the section's list of waiters (kept by the layer, under the wait lock) and sleeps on its own
// word; Leave hands the wake to the first waiter itself. So the clock knows which thread runs again
// (a contended section counts as a blocking for the virtual clocks).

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

// The threads waiting for contended sections, in arrival order, linked through their records
// (guarded by the wait lock): a wait allocates nothing.
struct SectionWaiters {
  ThreadState* first = nullptr;
  ThreadState* last = nullptr;
};
SectionWaiters& Waiters() {
  static auto* w = new SectionWaiters;
  return *w;
}

void QueueFor(LPCRITICAL_SECTION cs, ThreadState* ts) {
  SectionWaiters& w = Waiters();
  ts->sectionWanted = cs;
  ts->nextSectionWaiter = nullptr;
  if (w.last)
    w.last->nextSectionWaiter = ts;
  else
    w.first = ts;
  w.last = ts;
}

bool Listed(LPCRITICAL_SECTION cs, ThreadState* ts) { return ts->sectionWanted == cs; }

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
      QueueFor(cs, ts);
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
  SectionWaiters& w = Waiters();
  ThreadState* before = nullptr;
  ThreadState* ts = w.first;
  while (ts && ts->sectionWanted != cs) {
    before = ts;
    ts = ts->nextSectionWaiter;
  }
  if (!ts) return;
  (before ? before->nextSectionWaiter : w.first) = ts->nextSectionWaiter;
  if (w.last == ts) w.last = before;
  ts->nextSectionWaiter = nullptr;
  ts->sectionWanted = nullptr;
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
