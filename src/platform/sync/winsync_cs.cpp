// Critical sections: a recursive lock kept inside the 40-byte record. LockCount is the lock word
// (0 free, 1 held, 2 held with threads waiting), OwningThread the owner's thread id and
// RecursionCount its depth. A zero-filled record is a free lock, so Delete needs to free nothing.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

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

void WaitForLock(LPCRITICAL_SECTION cs) {
  ULONG_PTR spins = __atomic_load_n(&cs->SpinCount, __ATOMIC_RELAXED);
  for (ULONG_PTR i = 0; i < spins; ++i) {
    if (__atomic_load_n(LockWord(cs), __ATOMIC_RELAXED) == 0 && TryTake(cs)) return;
    YieldProcessor();
  }
  LONG c = __atomic_exchange_n(LockWord(cs), 2, __ATOMIC_ACQUIRE);
  while (c != 0) {
    if (ThreadState* ts = CurrentThreadStateIfAny()) NoteParked(ts);
    syscall(SYS_futex, LockWord(cs), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
    c = __atomic_exchange_n(LockWord(cs), 2, __ATOMIC_ACQUIRE);
  }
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
    syscall(SYS_futex, LockWord(lpCriticalSection), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

QKPLAT_API void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0);
}
