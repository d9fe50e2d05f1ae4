// Events, semaphores and mutexes, local or named.
#include <unistd.h>

#include <algorithm>

#include "platform/sync/winobj_internal.h"
#include "platform/core/qkplat_internal.h"
#include "platform/core/winsys.h"

namespace qkplat QKPLAT_EXPORT {

namespace {

// Events, semaphores and mutexes are all one SyncObject, whose SyncState lies either inside the
// object or in a segment shared between processes. The create functions build a starting state and
// pass it to CreateSync, and the open functions go through OpenSync. The other calls turn a handle
// into a reference, take the wait lock and then the state lock, change the state, and let waiters
// look again where the change may let one through. A wait tests an object with IsSignaled and
// takes it with Acquire. An owned mutex is recorded both in its state and in the owning thread's
// ownedMutexes, and the two must change together.
int32_t ThisPid() {
  static const int32_t pid = int32_t(getpid());
  return pid;
}

// Whether the process that took a mutex still runs: an owner that ended (reaped or not) or whose id
// now belongs to another process has abandoned it.
bool OwnerRunning(const SyncState* st) { return ProcessRunning(st->ownerPid, st->ownerStart); }

}  // namespace

SyncObject::SyncObject(ObjectKind kind, const SyncState& init) : Waitable(kind), local_(init), state_(&local_) {}

// Takes over shared, which the destructor deletes. The state was filled or checked by
// SharedSync::Open, so nothing is initialised here. The key lets the destructor find its registry
// entry.
SyncObject::SyncObject(ObjectKind kind, SharedSync* shared, std::string registryKey)
    : Waitable(kind), state_(shared->State()), shared_(shared), registryKey_(std::move(registryKey)) {}

// Tests without taking: the only thing it may change is the slot's cookie.
bool SyncObject::IsSignaled(WaitSlot& slot) {
  SyncState* st = state_;
  switch (Kind()) {
    case ObjectKind::Event:
      if (st->signaled) return true;
      if (shared_) {
        // A pulse of a named event reaches the waits that began before it (in every process).
        if (slot.cookie == 0) slot.cookie = uint64_t(st->pulseGen) + 1;
        // The cookie is the generation first seen plus one, so that 0 can mean "not looked yet". A
        // wait that first saw pulseGen 4 holds cookie 5; after a pulse makes it 5, 5 - 1 differs
        // from 5 and the wait may pass. A wait that begins after the pulse stores 6 and stays
        // blocked.
        if (uint32_t(slot.cookie - 1) != st->pulseGen) return st->manual || st->pulseAvail > 0;
      }
      return false;
    case ObjectKind::Semaphore:
      return st->count > 0;
    case ObjectKind::Mutex:
      if (st->ownerTid == 0) return true;
      // Thread ids are compared only within one process. The owner itself passes, which makes the
      // mutex recursive.
      if (st->ownerPid == ThisPid()) return st->ownerTid == slot.threadId;
      return shared_ && !OwnerRunning(st);  // the owning process has ended
    default:
      return false;
  }
}

// Must follow a true IsSignaled with no state change in between: the semaphore count, for one, is
// lowered without a check. The result is true only for a mutex whose last owner abandoned it.
bool SyncObject::Acquire(WaitSlot& slot) {
  SyncState* st = state_;
  switch (Kind()) {
    case ObjectKind::Event:
      if (st->signaled) {
        // An auto-reset event lets one wait through for each signal; a manual one stays set until
        // it is reset.
        if (!st->manual) st->signaled = 0;
      } else if (!st->manual && st->pulseAvail > 0) {
        st->pulseAvail--;
      }
      return false;
    case ObjectKind::Semaphore:
      st->count--;
      return false;
    case ObjectKind::Mutex: {
      // Going deeper adds no reference and no list entry, because ReleaseMutex drops those once,
      // at depth 0.
      if (st->ownerTid == slot.threadId && st->ownerPid == ThisPid()) {
        st->recursion++;
        return false;
      }
      // Read before the owner fields are overwritten. An owner still recorded here belongs to a
      // process that has ended, or IsSignaled would not have let this wait through.
      bool abandoned = st->abandoned != 0 || st->ownerTid != 0;
      st->ownerPid = ThisPid();
      st->ownerStart = CurrentProcessStartTime();
      st->ownerTid = slot.threadId;
      st->recursion = 1;
      st->abandoned = 0;
      // Ownership holds its own reference, so the mutex outlives the closing of its handles while
      // a thread owns it.
      AddRef();
      static_cast<ThreadState*>(slot.thread)->ownedMutexes.push_back(this);
      return abandoned;
    }
    default:
      return false;
  }
}

// Gives up the mutex at whatever depth it is held and marks it, so that the next Acquire reports
// it abandoned. It does nothing if tid is no longer the owner. The ownedMutexes entry and its
// reference are left to the caller.
void SyncObject::AbandonLocked(DWORD tid) {
  LockState();
  bool mine = state_->ownerTid == tid && state_->ownerPid == ThisPid();
  if (mine) {
    state_->ownerTid = 0;
    state_->ownerPid = 0;
    state_->ownerStart = 0;
    state_->recursion = 0;
    state_->abandoned = 1;
  }
  UnlockState();
  if (mine) SignalChangedLocked();
}

// Tells only that another process is recorded as owner, not whether that process still runs.
bool SyncObject::OwnedElsewhereLocked() {
  return Kind() == ObjectKind::Mutex && state_->ownerTid != 0 && state_->ownerPid != ThisPid();
}

int32_t CurrentPid() { return ThisPid(); }

}  // namespace qkplat

using namespace qkplat;

namespace qkplat QKPLAT_EXPORT {

SyncState EventState(bool manual, bool initial) {
  SyncState s{};
  s.manual = manual;
  s.signaled = initial;
  return s;
}

}  // namespace qkplat

namespace {

SyncState SemaphoreState(LONG initial, LONG maximum) {
  SyncState s{};
  s.count = initial;
  s.maximum = maximum;
  return s;
}

// Fills in the state alone; the matching reference and list entry are added by CreateSync, once it
// knows that the mutex is new.
SyncState MutexState(bool owned, DWORD tid) {
  SyncState s{};
  if (owned) {
    s.ownerPid = CurrentPid();
    s.ownerStart = CurrentProcessStartTime();
    s.ownerTid = tid;
    s.recursion = 1;
  }
  return s;
}

// Makes (or, when named and present, opens) an object and its handle.
HANDLE CreateSync(ObjectKind kind, LPCWSTR name, const SyncState& init, LPSECURITY_ATTRIBUTES sa) {
  bool ownedMutex = kind == ObjectKind::Mutex && init.ownerTid != 0;
  ThreadState* ts = ownedMutex ? CurrentThreadState() : nullptr;
  SyncObject* obj;
  bool existed = false;
  if (!name || !*name) {
    obj = new SyncObject(kind, init);
  } else {
    std::string key;
    DWORD error = 0;
    if (!NamedKey(name, &key, &error)) {
      SetLastError(error);
      return nullptr;
    }
    obj = OpenNamedSync(key, kind, false, init, &existed, &error);
    if (!obj) {
      SetLastError(error);
      return nullptr;
    }
  }
  // A mutex that already existed keeps its owner, even if the caller asked for initial ownership.
  // For a new one this does the same bookkeeping as Acquire.
  if (ownedMutex && !existed) {
    WaitLock lock;
    obj->AddRef();
    ts->ownedMutexes.push_back(obj);
  }
  HANDLE h = InsertHandle(obj, 0, sa && sa->bInheritHandle);
  // Success also sets the error code, since a valid handle alone does not tell a new object from
  // an existing one.
  if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenSync(ObjectKind kind, LPCWSTR name, BOOL inherit) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string key;
  DWORD error = 0;
  if (!NamedKey(name, &key, &error)) {
    SetLastError(error);
    return nullptr;
  }
  bool existed = false;
  // The empty state is never stored: with openOnly set, a missing object is an error and is not
  // created.
  SyncObject* obj = OpenNamedSync(key, kind, true, SyncState{}, &existed, &error);
  if (!obj) {
    SetLastError(error);
    return nullptr;
  }
  return InsertHandle(obj, 0, inherit != FALSE);
}

Ref<SyncObject> SyncObjectsReference(HANDLE h, ObjectKind kind) { return ReferenceHandleAs<SyncObject>(h, kind); }

}  // namespace

// ---- events --------------------------------------------------------------------------------
QKPLAT_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                               LPCWSTR lpName) {
  return CreateSync(ObjectKind::Event, lpName, EventState(bManualReset != FALSE, bInitialState != FALSE),
                    lpEventAttributes);
}

QKPLAT_API HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags, DWORD) {
  if (dwFlags & ~(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateSync(ObjectKind::Event, lpName,
                    EventState(dwFlags & CREATE_EVENT_MANUAL_RESET, dwFlags & CREATE_EVENT_INITIAL_SET),
                    lpEventAttributes);
}

QKPLAT_API HANDLE OpenEventW(DWORD, BOOL bInheritHandle, LPCWSTR lpName) {
  return OpenSync(ObjectKind::Event, lpName, bInheritHandle);
}

QKPLAT_API BOOL SetEvent(HANDLE hEvent) {
  Ref<SyncObject> e = SyncObjectsReference(hEvent, ObjectKind::Event);
  if (!e) return FALSE;
  WaitLock lock;
  // The wait lock comes first and the state lock second, as in the other calls here. The state
  // lock is released again before waiters are told.
  e->LockState();
  e->State()->signaled = 1;
  e->UnlockState();
  e->SignalChangedLocked();
  return TRUE;
}

// No waiter is told, as a reset can let nobody through.
QKPLAT_API BOOL ResetEvent(HANDLE hEvent) {
  Ref<SyncObject> e = SyncObjectsReference(hEvent, ObjectKind::Event);
  if (!e) return FALSE;
  WaitLock lock;
  e->LockState();
  e->State()->signaled = 0;
  e->UnlockState();
  return TRUE;
}

// Releases the waits blocked at this moment (all of them, or one for an auto-reset event) and
// leaves the event reset.
QKPLAT_API BOOL PulseEvent(HANDLE hEvent) {
  Ref<SyncObject> e = SyncObjectsReference(hEvent, ObjectKind::Event);
  if (!e) return FALSE;
  WaitLock lock;
  SyncState* st = e->State();
  e->LockState();
  st->signaled = 1;
  e->UnlockState();
  e->WakeWaitersLocked();  // waits of this process take it directly
  if (e->AsShared()) {
    e->LockState();
    // Acquire clears the signal of an auto-reset event, so a signal still set means that no wait
    // has used the pulse yet.
    bool unused = st->signaled != 0;
    st->signaled = 0;
    st->pulseGen++;
    // An unused auto-reset pulse leaves one pass, which the first older wait to come takes down to
    // 0. A manual event needs no count: the new generation lets every older wait through.
    st->pulseAvail = (!st->manual && unused) ? 1 : 0;
    e->UnlockState();
    e->AsShared()->Signal();
  } else {
    // Still under the same wait lock, so a wait that begins later finds the event reset.
    st->signaled = 0;
  }
  return TRUE;
}

// ---- semaphores ----------------------------------------------------------------------------
QKPLAT_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                                   LONG lMaximumCount, LPCWSTR lpName) {
  return CreateSemaphoreExW(lpSemaphoreAttributes, lInitialCount, lMaximumCount, lpName, 0, SEMAPHORE_ALL_ACCESS);
}

QKPLAT_API HANDLE CreateSemaphoreExW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                                     LONG lMaximumCount, LPCWSTR lpName,
                                     DWORD dwFlags, DWORD) {
  // Ensures 0 <= initial <= maximum and maximum >= 1, which the subtraction in ReleaseSemaphore
  // relies on.
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount || dwFlags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateSync(ObjectKind::Semaphore, lpName, SemaphoreState(lInitialCount, lMaximumCount),
                    lpSemaphoreAttributes);
}

QKPLAT_API HANDLE OpenSemaphoreW(DWORD, BOOL bInheritHandle, LPCWSTR lpName) {
  return OpenSync(ObjectKind::Semaphore, lpName, bInheritHandle);
}

QKPLAT_API BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  Ref<SyncObject> s = SyncObjectsReference(hSemaphore, ObjectKind::Semaphore);
  if (!s) return FALSE;
  if (lReleaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WaitLock lock;
  SyncState* st = s->State();
  s->LockState();
  LONG previous = st->count;
  // Subtracting avoids the overflow that count + lReleaseCount could cause. With count 3 and
  // maximum 5, releasing 2 fits; releasing 3 is refused as a whole and the count stays 3.
  bool fits = lReleaseCount <= st->maximum - st->count;
  if (fits) st->count += lReleaseCount;
  s->UnlockState();
  if (!fits) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (lpPreviousCount) *lpPreviousCount = previous;
  s->SignalChangedLocked();
  return TRUE;
}

// ---- mutexes -------------------------------------------------------------------------------
QKPLAT_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
  return CreateSync(ObjectKind::Mutex, lpName, MutexState(bInitialOwner != FALSE, CurrentThreadId()),
                    lpMutexAttributes);
}

QKPLAT_API HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags, DWORD) {
  if (dwFlags & ~CREATE_MUTEX_INITIAL_OWNER) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateSync(ObjectKind::Mutex, lpName, MutexState(dwFlags & CREATE_MUTEX_INITIAL_OWNER, CurrentThreadId()),
                    lpMutexAttributes);
}

QKPLAT_API HANDLE OpenMutexW(DWORD, BOOL bInheritHandle, LPCWSTR lpName) {
  return OpenSync(ObjectKind::Mutex, lpName, bInheritHandle);
}

QKPLAT_API BOOL ReleaseMutex(HANDLE hMutex) {
  Ref<SyncObject> m = SyncObjectsReference(hMutex, ObjectKind::Mutex);
  if (!m) return FALSE;
  ThreadState* ts = CurrentThreadState();
  bool freed = false;
  {
    WaitLock lock;
    SyncState* st = m->State();
    m->LockState();
    bool owner = st->ownerTid == ts->tid && st->ownerPid == CurrentPid();
    // The depth drops only for the owner. A mutex taken twice goes from 2 to 1 on the first call
    // and stays owned; the second call reaches 0 and frees it.
    if (owner && --st->recursion == 0) {
      st->ownerTid = 0;
      st->ownerPid = 0;
      st->ownerStart = 0;
      freed = true;
    }
    m->UnlockState();
    if (!owner) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (freed) {
      auto& owned = ts->ownedMutexes;
      auto it = std::find(owned.begin(), owned.end(), static_cast<Waitable*>(m.get()));
      if (it != owned.end()) owned.erase(it);
      else freed = false;  // not listed (cannot happen): keep the reference count as it is
      m->SignalChangedLocked();
    }
  }
  // Done after the wait lock is released; m still holds a reference of its own here.
  if (freed) m->Release();  // the owner's reference
  return TRUE;
}
