// The host's callbacks as the mixer keeps them: set by the host's thread (attach, detach, push,
// pop), called by any thread, the device threads among them, with no lock.
//
// A caller enters the gate, reads the callback and its context as one pair and calls it; the
// gate counts it in for the whole call. A change closes the gate (new callers pass the callbacks
// by), waits until no caller other than the changing thread itself is inside one, stores the new
// set and opens the gate again. So once a detach has returned, no thread is in, or about to enter,
// a callback the host has taken away. Callers never wait; only the changing thread does.
//
// A device thread that makes a series of calls (a buffer's render calls the host once or more for
// every bus) holds the gate for the series: it is counted in once, and its calls inside enter and
// leave with no atomic operation (a change closing the gate meanwhile waits for the series' end,
// and the calls of the series after the close pass the callbacks by, as any caller's would).
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/mixer/qkmixerdefs.h"

class CQkCallbackGate {
 public:
  // True when the callbacks may be read and called; every true is matched by one Leave.
  bool Enter();
  void Leave();
  // Holds the gate on this thread for a series of calls; true when it did (and Release must
  // follow on this thread), false when it is closed or held by a thread already: the calls then
  // enter one by one.
  bool Hold();
  void Release();

  // Closes the gate and waits for the callers inside (a thread that is itself inside a callback
  // of this gate does not wait for itself); Reopen lets callers in again. One changer at a time.
  void Close();
  void Reopen();

 private:
  std::atomic<int> m_open{1};
  std::atomic<LONG> m_inUse{0};
  // The thread that holds the gate for a series (0: none); set and cleared by that thread only.
  std::atomic<pthread_t> m_holder{0};
  std::recursive_mutex m_changing;
  int m_closeDepth = 0;  // under m_changing
};

namespace qkgate {
// The gates this thread is inside a callback of, with their depth (a callback may enter the
// gate of another mixer, whose callback may enter a third ...). A gate this thread cannot note
// any more (kGateSlots distinct gates nested) is not entered: its callbacks are passed by, as
// when it is closed, where a change on this thread would wait for itself for ever.
constexpr int kGateSlots = 16;
struct GateDepth {
  const void* gate;
  LONG depth;
};
inline thread_local GateDepth t_gateDepth[kGateSlots] = {};

inline LONG* OwnDepth(const void* gate, bool add) {
  for (GateDepth& d : t_gateDepth)
    if (d.gate == gate && d.depth > 0) return &d.depth;
  if (!add) return nullptr;
  for (GateDepth& d : t_gateDepth)
    if (d.depth == 0) {
      d.gate = gate;
      return &d.depth;
    }
  return nullptr;
}
}  // namespace qkgate

inline bool CQkCallbackGate::Enter() {
  if (m_holder.load(std::memory_order_relaxed) == pthread_self()) return m_open.load(std::memory_order_acquire) != 0;
  if (m_open.load(std::memory_order_acquire) == 0) return false;
  LONG* own = qkgate::OwnDepth(this, true);
  if (own == nullptr) return false;
  m_inUse.fetch_add(1, std::memory_order_seq_cst);
  if (m_open.load(std::memory_order_seq_cst) == 0) {
    m_inUse.fetch_sub(1, std::memory_order_release);
    return false;
  }
  ++*own;
  return true;
}

inline void CQkCallbackGate::Leave() {
  if (m_holder.load(std::memory_order_relaxed) == pthread_self()) return;
  if (LONG* own = qkgate::OwnDepth(this, false)) --*own;
  m_inUse.fetch_sub(1, std::memory_order_release);
}

inline bool CQkCallbackGate::Hold() {
  const pthread_t self = pthread_self();
  if (m_holder.load(std::memory_order_relaxed) == self || !Enter()) return false;
  pthread_t none = 0;
  if (m_holder.compare_exchange_strong(none, self, std::memory_order_relaxed)) return true;
  Leave();
  return false;
}

inline void CQkCallbackGate::Release() {
  m_holder.store(0, std::memory_order_relaxed);
  Leave();
}

inline void CQkCallbackGate::Close() {
  m_changing.lock();
  ++m_closeDepth;
  m_open.store(0, std::memory_order_seq_cst);
  LONG* own = qkgate::OwnDepth(this, false);
  const LONG mine = own ? *own : 0;
  while (m_inUse.load(std::memory_order_seq_cst) > mine) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

inline void CQkCallbackGate::Reopen() {
  if (--m_closeDepth == 0) m_open.store(1, std::memory_order_seq_cst);
  m_changing.unlock();
}

// The callbacks and contexts one attachment sets, each an atomic word read inside the gate.
struct QkHostCallbacks {
  std::atomic<MixerHostCallbackProc> host{nullptr};
  std::atomic<ULONGLONG> hostContext{0};
  std::atomic<QkMixerClientCallback> client{nullptr};
  std::atomic<ULONGLONG> clientContext{0};
  std::atomic<ULONGLONG> clientContext2{0};
  std::atomic<QkMixerMIDICallback> midiIn{nullptr};
  std::atomic<ULONGLONG> midiInContext{0};
  std::atomic<QkMixerMIDIRecordCallback> midiOut{nullptr};
  std::atomic<ULONGLONG> midiOutContext{0};
  std::atomic<QkMixerHostMixCallback> hostMix{nullptr};
};

// A scope that holds the gate closed while a changer stores new callbacks.
class QkGateChange {
 public:
  explicit QkGateChange(CQkCallbackGate& gate) : m_gate(gate) { m_gate.Close(); }
  ~QkGateChange() { m_gate.Reopen(); }
  QkGateChange(const QkGateChange&) = delete;
  QkGateChange& operator=(const QkGateChange&) = delete;

 private:
  CQkCallbackGate& m_gate;
};
