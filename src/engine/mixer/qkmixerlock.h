// The mixer lock: one recursive critical section that control threads take while they keep their
// message queue served, and that a device thread holds from the begin to the end of a period.
//
// A waiting thread does not poll: it sleeps on an event together with its message queue, and
// dispatches its sent and posted messages (a call that arrives while it waits is served
// re-entrantly on that thread) until the holder's Unlock wakes it. Unlock therefore always goes
// through this class, never through a plain leave of the section.
#pragma once

#include <atomic>

#include "platform/qkwin.h"

class CQKMixerLock {
 public:
  CQKMixerLock() = default;
  CQKMixerLock(const CQKMixerLock&) = delete;
  CQKMixerLock& operator=(const CQKMixerLock&) = delete;
  ~CQKMixerLock() { Delete(); }

  // Makes the section and the wake event; E_OUTOFMEMORY when the event cannot be made.
  HRESULT Init();
  // Frees both; the lock must not be held.
  void Delete();
  bool IsInitialized() const { return m_initialized; }

  // Enters the lock; returns when held. Messages of the calling thread are dispatched while it
  // waits; no other lock of ours is held during the wait.
  void Lock();
  // Enters without waiting; true when held.
  bool TryLock();
  // Leaves once (the owner enters and leaves in pairs) and wakes a waiter.
  void Unlock();

 private:
  // Dispatches what the queue holds; true (and the code) when a quit message was taken.
  bool PumpMessages(int* quitCode);

  CRITICAL_SECTION m_cs{};
  HANDLE m_wake = nullptr;          // auto-reset; set by Unlock while threads wait
  std::atomic<LONG> m_waiters{0};
  bool m_initialized = false;
};

// Holds the lock for a scope.
class CQKMixerLockHolder {
 public:
  explicit CQKMixerLockHolder(CQKMixerLock& lock) : m_lock(lock) { m_lock.Lock(); }
  ~CQKMixerLockHolder() { m_lock.Unlock(); }
  CQKMixerLockHolder(const CQKMixerLockHolder&) = delete;
  CQKMixerLockHolder& operator=(const CQKMixerLockHolder&) = delete;

 private:
  CQKMixerLock& m_lock;
};
