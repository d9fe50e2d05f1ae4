// tQKQHEAD: the thread-safe intrusive queue. Elements carry their links (tQKQELM) as their first
// member and belong to the caller; the head is the sentinel of a circular doubly linked list,
// guarded by a critical section, with a manual-reset event that is set while consumers may find
// work.
#pragma once
#include <cstddef>

#include "base/qkapi.h"

struct tQKQELM {
  tQKQELM* next;  // the following element, or the head after the last one; null outside a queue
  tQKQELM* prev;  // the preceding element, or the head before the first one; null outside a queue
};

struct tQKQHEAD {
  tQKQELM* next;          // first element, or the head itself when empty
  tQKQELM* prev;          // last element, or the head itself when empty
  CRITICAL_SECTION lock;  // guards the links
  HANDLE event;           // manual-reset event; null before initialisation and after delete
};
static_assert(offsetof(tQKQHEAD, next) == offsetof(tQKQELM, next) &&
              offsetof(tQKQHEAD, prev) == offsetof(tQKQELM, prev));
static_assert(sizeof(tQKQHEAD) == 64 && offsetof(tQKQHEAD, event) == 56);

// Predicates answer non-zero for a match.
typedef DWORD (*QkQueuePredicateFn)(tQKQELM* element, ULONG_PTR context);

// Flags of QkQueueRemoveEx: the low 16 bits are a QS_ wake mask for window messages.
#define QKQUEUE_WAITALL 0x10000u         // MWMO_WAITALL
#define QKQUEUE_ALERTABLE 0x20000u       // MWMO_ALERTABLE
#define QKQUEUE_INPUTAVAILABLE 0x40000u  // MWMO_INPUTAVAILABLE
#define QKQUEUE_SERVICE 0x80000u         // deliver sent messages and APCs and keep waiting

QK_API BOOL QkQueueInitialize(tQKQHEAD* head);
QK_API void QkQueueDelete(tQKQHEAD* head);
QK_API void QkQueueFlush(tQKQHEAD* head);
QK_API void QkQueueInsert(tQKQHEAD* head, tQKQELM* element);
QK_API void QkQueueInsertHead(tQKQHEAD* head, tQKQELM* element);
QK_API void QkQueueInsertEx(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context, tQKQELM* element);
QK_API void QkQueueInsertExRev(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context, tQKQELM* element);
QK_API tQKQELM* QkQueueRemove(tQKQHEAD* head, DWORD timeout);
QK_API tQKQELM* QkQueueRemoveAlertable(tQKQHEAD* head, DWORD timeout);
QK_API tQKQELM* QkQueueRemoveEx(tQKQHEAD* head, const HANDLE* handles, DWORD handleCount, DWORD flags,
                                DWORD timeout, DWORD* waitResult);
QK_API tQKQELM* QkQueueRemoveTail(tQKQHEAD* head, DWORD timeout);
QK_API BOOL QkQueueWait(tQKQHEAD* head, DWORD timeout);
QK_API tQKQELM* QkQueueFind(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context);
QK_API tQKQELM* QkQueueFindRev(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context);
QK_API tQKQELM* QkQueueFindAndRemove(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context);
QK_API tQKQELM* QkQueueFindAndRemoveRev(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context);
QK_API tQKQELM* QkQueueFindAndMoveToHead(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context);
QK_API tQKQELM* QkQueueFindAndMoveToTail(tQKQHEAD* head, QkQueuePredicateFn predicate, ULONG_PTR context);
QK_API BOOL QkQueueMoveToHead(tQKQHEAD* head, tQKQELM* element);
QK_API BOOL QkQueueMoveToTail(tQKQHEAD* head, tQKQELM* element);
QK_API BOOL IsInQkQueue(tQKQHEAD* head, tQKQELM* element);
