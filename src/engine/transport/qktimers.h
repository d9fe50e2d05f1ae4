// The engine's timers as the transport keeps them: the system timer, the transport's play and
// preview timers, the timer list with its enumerator, and the reference clock whose advises the
// transport thread fires against the play timer.
#pragma once

#include <atomic>

#include "base/qkapi.h"
#include "engine/transport/qktransportif.h"

class CQKTransport;

// Reference counting shared by the small objects below (the count starts at 0).
#define QK_TRANSPORT_REFCOUNT                                          \
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }             \
  STDMETHOD_(ULONG, Release)() override {                              \
    ULONG n = --refs_;                                                 \
    if (n == 0) delete this;                                           \
    return n;                                                          \
  }                                                                    \
                                                                       \
 private:                                                              \
  std::atomic<ULONG> refs_{0};                                         \
                                                                       \
 public:

// The system timer: milliseconds of the kernel clock.
class CQkTimer final : public IQKTimer {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  QK_TRANSPORT_REFCOUNT
  STDMETHOD(GetTime)(LONGLONG* time) override;
  STDMETHOD(GetTimeMs)(DWORD* ms) override;
  STDMETHOD(GetTimeInfo)(void* record) override;
  virtual ~CQkTimer() = default;
};

// A transport timer: kind 0 reads the play position, kind 1 the preview position.
class CQKTranspTimer final : public IQKTimer {
 public:
  CQKTranspTimer(CQKTransport* transport, DWORD kind);
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  QK_TRANSPORT_REFCOUNT
  STDMETHOD(GetTime)(LONGLONG* time) override;
  STDMETHOD(GetTimeMs)(DWORD* ms) override;
  STDMETHOD(GetTimeInfo)(void* record) override;
  virtual ~CQKTranspTimer();

 private:
  CQKTransport* transport_;  // counted
  DWORD kind_;
};

// The timer list: a default (system) timer, the timers in the list (counted), and the current
// timer (not counted).
class CQkTimers final : public IQKTimers {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  QK_TRANSPORT_REFCOUNT
  STDMETHOD(AddTimer)(IQKTimer* timer) override;
  STDMETHOD(RemoveTimer)(IQKTimer* timer) override;
  STDMETHOD(GetDefaultTimer)(IQKTimer** timer) override;
  STDMETHOD(SetCurrentTimer)(IQKTimer* timer) override;
  STDMETHOD(GetCurrentTimer)(IQKTimer** timer) override;
  // Makes a system timer the default timer, the only entry and the current timer.
  HRESULT AddDefaultTimer();
  // An enumerator over the list's entries (shared, not copied: the list must not change while it
  // is in use).
  HRESULT EnumTimers(IQkEnumTimers** out);
  virtual ~CQkTimers();

 private:
  IQKTimer* default_ = nullptr;  // counted
  IQKTimer** timers_ = nullptr;
  DWORD count_ = 0;
  IQKTimer* current_ = nullptr;
};

class CQkEnumTimers final : public IQkEnumTimers {
 public:
  CQkEnumTimers(IQKTimer** timers, DWORD count) : timers_(timers), count_(count) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  QK_TRANSPORT_REFCOUNT
  STDMETHOD(Next)(ULONG count, IQKTimer** timers, ULONG* fetched) override;
  STDMETHOD(Skip)(ULONG count) override;
  STDMETHOD(Reset)() override;
  STDMETHOD(Clone)(IQkEnumTimers** copy) override;
  virtual ~CQkEnumTimers() = default;

 private:
  DWORD position_ = 0;
  IQKTimer** timers_;
  DWORD count_;
};

// The transport's reference clock. Cookies 0..63 name one-shot advises, 64..127 periodic ones.
// The advise tables are guarded by a lock of their own, so that a client's advise or unadvise
// never interleaves with the transport thread firing the same entry; the lock is held only over
// the table and never while the play timer is read.
class QK_API CQKRefClock final : public IReferenceClock {
 public:
  static constexpr DWORD kEntries = 64;
  explicit CQKRefClock(CQKTransport* transport);
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override;
  QK_TRANSPORT_REFCOUNT
  STDMETHOD(GetTime)(REFERENCE_TIME* time) override;
  STDMETHOD(AdviseTime)(REFERENCE_TIME base, REFERENCE_TIME stream, HEVENT event, DWORD_PTR* cookie) override;
  STDMETHOD(AdvisePeriodic)(REFERENCE_TIME start, REFERENCE_TIME period, HSEMAPHORE semaphore,
                            DWORD_PTR* cookie) override;
  STDMETHOD(Unadvise)(DWORD_PTR cookie) override;
  virtual ~CQKRefClock();

  // Fires what is due at the play timer's time.
  void ServiceAdvises();
  // The periodic advises count their periods again from their start times.
  void ResetPeriodic();
  void SetPaused(DWORD paused) { paused_ = paused; }
  DWORD Paused() const { return paused_; }
  DWORD ActiveAdvises() const { return active_; }

 private:
  struct Periodic {
    HSEMAPHORE semaphore;
    LONGLONG start;
    LONGLONG period;
    DWORD fired;
  };
  struct OneShot {
    HEVENT event;
    LONGLONG base;
    LONGLONG stream;
  };
  CQKTransport* transport_;  // counted
  std::atomic<DWORD> paused_{0};
  std::atomic<DWORD> active_{0};
  CRITICAL_SECTION lock_;
  Periodic periodic_[kEntries] = {};
  OneShot oneShot_[kEntries] = {};
};
