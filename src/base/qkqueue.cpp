// The intrusive queue.
#include "base/qkqueue.h"

namespace {

// Keeps caller-owned elements in a circular doubly linked list whose head doubles as the sentinel,
// so linking and unlinking have no end cases. The exported functions that change or search a live
// list take its critical section through Locked, or by hand in QkQueueRemoveEx, and then call the
// small link helpers. Linking the first element sets the manual-reset event and Remove resets it
// on taking the last, so consumers wait on the event outside the lock and look again once they
// hold it. QkQueueInitialize must come first; a null event marks a head that is not in use.
tQKQELM* Sentinel(tQKQHEAD* head) { return reinterpret_cast<tQKQELM*>(head); }
bool IsEmpty(tQKQHEAD* head) { return head->next == Sentinel(head); }
HANDLE EventOf(tQKQHEAD* head) { return __atomic_load_n(&head->event, __ATOMIC_ACQUIRE); }

void SetEventOf(tQKQHEAD* head) {
  if (HANDLE e = EventOf(head)) SetEvent(e);
}

// Passing the sentinel as position links at the tail, and passing head->next links at the front.
// In an empty queue both are the head itself.
void LinkBefore(tQKQELM* position, tQKQELM* element) {
  element->next = position;
  element->prev = position->prev;
  position->prev->next = element;
  position->prev = element;
}

// Clears the links so that IsInQkQueue can reject a removed element without walking. It leaves the
// event alone, which suits the move functions: they relink at once under the same lock.
void Unlink(tQKQELM* element) {
  element->prev->next = element->next;
  element->next->prev = element->prev;
  element->next = nullptr;
  element->prev = nullptr;
}

// Takes an element out; a removal that empties the queue resets the event.
tQKQELM* Remove(tQKQHEAD* head, tQKQELM* element) {
  Unlink(element);
  // Callers hold the lock, so this reset cannot wipe out the signal of an insertion that follows
  // it.
  if (IsEmpty(head))
    if (HANDLE e = EventOf(head)) ResetEvent(e);
  return element;
}

void Append(tQKQHEAD* head, tQKQELM* element) {
  LinkBefore(Sentinel(head), element);
  // The new tail is also the first element only if the queue was empty before; in a longer queue
  // the event needs no new signal.
  if (head->next == element) SetEventOf(head);
}

// Runs the predicate under the caller's lock, from first to last. The next link is read after the
// predicate returns, so a predicate must not unlink the element it is given.
tQKQELM* FindFront(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context) {
  if (!predicate) return nullptr;
  for (tQKQELM* e = head->next; e != Sentinel(head); e = e->next)
    if (predicate(e, context)) return e;
  return nullptr;
}

tQKQELM* FindBack(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context) {
  if (!predicate) return nullptr;
  for (tQKQELM* e = head->prev; e != Sentinel(head); e = e->prev)
    if (predicate(e, context)) return e;
  return nullptr;
}

// Holds the queue's lock for a scope, so each early return in the functions below releases it.
class Locked {
 public:
  explicit Locked(tQKQHEAD* head) : head_(head) { EnterCriticalSection(&head->lock); }
  ~Locked() { LeaveCriticalSection(&head_->lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  tQKQHEAD* head_;
};

}  // namespace

QK_API BOOL QkQueueInitialize(tQKQHEAD* head) {
  if (!head) return FALSE;
  // The event field must be null before the first call, since a non-null one is taken as already
  // initialised. A repeated call then keeps the event and lock and just empties the list, without
  // taking the lock.
  if (!EventOf(head)) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!e) return FALSE;
    InitializeCriticalSection(&head->lock);
    // Published after the lock is set up: a thread that reads a non-null event with acquire order
    // also sees a usable critical section.
    __atomic_store_n(&head->event, e, __ATOMIC_RELEASE);
  }
  head->next = head->prev = Sentinel(head);
  return TRUE;
}

QK_API void QkQueueDelete(tQKQHEAD* head) {
  if (!head) return;
  // The exchange lets just one caller get the handle; a second delete finds null and returns
  // without touching the lock.
  HANDLE e = __atomic_exchange_n(&head->event, nullptr, __ATOMIC_ACQ_REL);
  if (!e) return;
  SetEvent(e);  // wakes every waiter; each sees the null event and leaves
  CloseHandle(e);
  EnterCriticalSection(&head->lock);  // waits for a thread still inside
  LeaveCriticalSection(&head->lock);
  head->next = head->prev = Sentinel(head);
  DeleteCriticalSection(&head->lock);
}

// Drops the elements without visiting them: they keep their old links and stay the caller's to
// free. Setting the event wakes waiting consumers, which find the queue empty and return null.
QK_API void QkQueueFlush(tQKQHEAD* head) {
  if (!head) return;
  Locked lock(head);
  head->next = head->prev = Sentinel(head);
  SetEventOf(head);
}

QK_API void QkQueueInsert(tQKQHEAD* head, tQKQELM* element) {
  if (!head || !element) return;
  Locked lock(head);
  Append(head, element);
}

QK_API void QkQueueInsertHead(tQKQHEAD* head, tQKQELM* element) {
  if (!head || !element) return;
  Locked lock(head);
  LinkBefore(head->next, element);
  if (head->prev == element) SetEventOf(head);
}

QK_API void QkQueueInsertEx(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context, tQKQELM* element) {
  if (!head) return;
  Locked lock(head);
  // Inserts before the first match, or at the tail when nothing matches. For a queue 1, 3, 5 and a
  // predicate "greater than 2", a new 2 goes before 3. A match means the queue is not empty, so
  // that branch needs no signal.
  tQKQELM* match = FindFront(head, predicate, context);
  if (!element) return;
  if (match) LinkBefore(match, element);
  else Append(head, element);
}

QK_API void QkQueueInsertExRev(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context,
                               tQKQELM* element) {
  if (!head) return;
  Locked lock(head);
  // Searches from the tail but still inserts before the match. For 1, 3, 3, 5 and a predicate
  // "equals 3", the new element lands between the two 3s.
  tQKQELM* match = FindBack(head, predicate, context);
  if (!element) return;
  if (match) LinkBefore(match, element);
  else Append(head, element);
}

QK_API tQKQELM* QkQueueRemove(tQKQHEAD* head, DWORD timeout) {
  return QkQueueRemoveEx(head, nullptr, 0, 0, timeout, nullptr);
}

QK_API tQKQELM* QkQueueRemoveAlertable(tQKQHEAD* head, DWORD timeout) {
  return QkQueueRemoveEx(head, nullptr, 0, QKQUEUE_SERVICE | QKQUEUE_ALERTABLE, timeout, nullptr);
}

// Takes the first element, waiting for one if the queue is empty. A null result can mean a
// timeout, a signalled caller handle, a message, a failed wait or a deleted queue; waitResult
// tells the wait outcomes apart, but is left unwritten when no wait takes place.
QK_API tQKQELM* QkQueueRemoveEx(tQKQHEAD* head, const HANDLE* handles, DWORD handleCount, DWORD flags,
                                DWORD timeout, DWORD* waitResult) {
  if (!head) return nullptr;
  if (!handles) handleCount = 0;
  // The queue's event takes one of the 64 wait slots, the message queue another.
  if (handleCount >= MAXIMUM_WAIT_OBJECTS - 1) return nullptr;

  DWORD wakeMask = flags & 0xFFFFu;
  if (flags & QKQUEUE_SERVICE) wakeMask |= QS_SENDMESSAGE;
  DWORD waitFlags = ((flags & QKQUEUE_WAITALL) ? MWMO_WAITALL : 0u) |
                    ((flags & QKQUEUE_ALERTABLE) ? MWMO_ALERTABLE : 0u) |
                    ((flags & QKQUEUE_INPUTAVAILABLE) ? MWMO_INPUTAVAILABLE : 0u);
  const bool service = (flags & QKQUEUE_SERVICE) != 0;
  const bool timed = timeout != 0 && timeout != INFINITE;
  const DWORD started = timed ? GetTickCount() : 0;
  DWORD remaining = timeout;

  bool firstPass = true, goOn = false;
  EnterCriticalSection(&head->lock);
  while (IsEmpty(head)) {
    HANDLE event = EventOf(head);
    // After a wait the queue gets one more look. If it is empty again, because another consumer
    // was faster or the queue was flushed, the call ends even with time left; only a serviced
    // message or APC sets goOn and allows another wait.
    if (timeout == 0 || !event || (!firstPass && !goOn)) {
      LeaveCriticalSection(&head->lock);
      return nullptr;
    }
    LeaveCriticalSection(&head->lock);
    firstPass = false;
    goOn = false;

    if (handleCount == 0 && wakeMask == 0 && waitFlags == 0) {
      // The full timeout is right here because this branch never sets goOn and so waits at most
      // once.
      DWORD r = WaitForSingleObject(event, timeout);
      if (waitResult) *waitResult = r;
    } else {
      HANDLE all[MAXIMUM_WAIT_OBJECTS];
      all[0] = event;
      for (DWORD i = 0; i < handleCount; ++i) all[i + 1] = handles[i];
      DWORD r = MsgWaitForMultipleObjectsEx(handleCount + 1, all, remaining, wakeMask, waitFlags);
      if (waitResult) *waitResult = r;
      if (r == WAIT_TIMEOUT) return nullptr;
      // Result indexes follow the array: 0 is the queue's event, then the caller's handles, then
      // messages. With handleCount 2, results 1 and 2 are the caller's handles and 3 means a
      // message.
      if (r >= WAIT_OBJECT_0 + 1 && r <= WAIT_OBJECT_0 + handleCount) return nullptr;
      if (r != WAIT_OBJECT_0) {
        if (!service) return nullptr;
        if (r == WAIT_IO_COMPLETION) {
          goOn = true;
        } else if (r == WAIT_OBJECT_0 + handleCount + 1) {
          MSG msg;  // delivers the pending sent messages, removes nothing
          PeekMessageW(&msg, nullptr, 0, 0, PM_QS_SENDMESSAGE | PM_NOREMOVE);
          goOn = true;
        } else {
          return nullptr;
        }
      }
      if (timed) {
        // Keeps the total wait within timeout across serviced interruptions: with 500 ms given and
        // 120 elapsed, 380 remain; with 600 elapsed, 0. Unsigned subtraction stays correct when
        // the tick count wraps.
        DWORD elapsed = GetTickCount() - started;
        remaining = elapsed > timeout ? 0 : timeout - elapsed;
      }
    }
    if (!EventOf(head)) return nullptr;  // deleted meanwhile: its lock is gone
    EnterCriticalSection(&head->lock);
  }
  tQKQELM* e = Remove(head, head->next);
  LeaveCriticalSection(&head->lock);
  return e;
}

QK_API tQKQELM* QkQueueRemoveTail(tQKQHEAD* head, DWORD timeout) {
  if (!head) return nullptr;
  HANDLE event;
  {
    Locked lock(head);
    if (!IsEmpty(head)) return Remove(head, head->prev);
    event = EventOf(head);
  }
  if (timeout == 0 || !event) return nullptr;
  // Waits once, outside the lock so that producers can insert. If another consumer empties the
  // queue first, the result is null even when time remains.
  WaitForSingleObject(event, timeout);
  if (!EventOf(head)) return nullptr;
  Locked lock(head);
  return IsEmpty(head) ? nullptr : Remove(head, head->prev);
}

// Reads the first link without the lock and removes nothing, so the answer is a snapshot: another
// consumer may take the element before the caller does.
QK_API BOOL QkQueueWait(tQKQHEAD* head, DWORD timeout) {
  if (!head) return FALSE;
  auto empty = [head] { return __atomic_load_n(&head->next, __ATOMIC_ACQUIRE) == Sentinel(head); };
  if (empty() && timeout != 0)
    if (HANDLE event = EventOf(head)) WaitForSingleObject(event, timeout);
  return !empty();
}

// The element found stays linked and the lock is released on return, so another thread may remove
// it meanwhile. QkQueueFindAndRemove does both steps under one lock.
QK_API tQKQELM* QkQueueFind(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context) {
  if (!head) return nullptr;
  Locked lock(head);
  return FindFront(head, predicate, context);
}

QK_API tQKQELM* QkQueueFindRev(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context) {
  if (!head) return nullptr;
  Locked lock(head);
  return FindBack(head, predicate, context);
}

QK_API tQKQELM* QkQueueFindAndRemove(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context) {
  if (!head) return nullptr;
  Locked lock(head);
  tQKQELM* e = FindFront(head, predicate, context);
  return e ? Remove(head, e) : nullptr;
}

QK_API tQKQELM* QkQueueFindAndRemoveRev(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context) {
  if (!head) return nullptr;
  Locked lock(head);
  tQKQELM* e = FindBack(head, predicate, context);
  return e ? Remove(head, e) : nullptr;
}

QK_API tQKQELM* QkQueueFindAndMoveToHead(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context) {
  if (!head) return nullptr;
  Locked lock(head);
  tQKQELM* e = FindFront(head, predicate, context);
  // An element that is not first implies at least two in the queue, so unlinking it never empties
  // the list and the event stays as it is.
  if (e && head->next != e) {
    Unlink(e);
    LinkBefore(head->next, e);
  }
  return e;
}

QK_API tQKQELM* QkQueueFindAndMoveToTail(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context) {
  if (!head) return nullptr;
  Locked lock(head);
  tQKQELM* e = FindFront(head, predicate, context);
  if (e && head->prev != e) {
    Unlink(e);
    LinkBefore(Sentinel(head), e);
  }
  return e;
}

// FALSE covers both an element that is not in this queue and one already at the front. The walk
// proves membership before any link is touched.
QK_API BOOL QkQueueMoveToHead(tQKQHEAD* head, tQKQELM* element) {
  if (!head || !element) return FALSE;
  Locked lock(head);
  for (tQKQELM* e = head->next; e != Sentinel(head); e = e->next) {
    if (e != element) continue;
    if (head->next == element) return FALSE;
    Unlink(element);
    LinkBefore(head->next, element);
    return TRUE;
  }
  return FALSE;
}

QK_API BOOL QkQueueMoveToTail(tQKQHEAD* head, tQKQELM* element) {
  if (!head || !element) return FALSE;
  Locked lock(head);
  for (tQKQELM* e = head->prev; e != Sentinel(head); e = e->prev) {
    if (e != element) continue;
    if (head->prev == element) return FALSE;
    Unlink(element);
    LinkBefore(Sentinel(head), element);
    return TRUE;
  }
  return FALSE;
}

QK_API BOOL IsInQkQueue(tQKQHEAD* head, tQKQELM* element) {
  // Unlink leaves null links, so a removed element is rejected here without the lock. Non-null
  // links prove nothing about which queue holds the element, hence the walk.
  if (!head || !element || !element->next || !element->prev) return FALSE;
  Locked lock(head);
  for (tQKQELM* e = head->next; e != Sentinel(head); e = e->next)
    if (e == element) return TRUE;
  return FALSE;
}
