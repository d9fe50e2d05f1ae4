// The system timer, the transport timers, the timer list and its enumerator, the reference clock.
#include "engine/transport/qktimers.h"

#include <new>

#include "base/qktimer.h"
#include "engine/transport/qktransport.h"

namespace {

// QueryInterface of an object that answers IUnknown and one interface of its own.
template <class T>
HRESULT AnswerOwn(T* self, REFIID riid, REFIID own, void** out) {
  if (!out) return E_POINTER;
  // self is stored without a cast to the interface, so T must have that interface as its first and
  // only base; both ids then share one address.
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, own)) {
    *out = self;
    self->AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

}  // namespace

// ---- system timer ----------------------------------------------------------------------------------
HRESULT CQkTimer::QueryInterface(REFIID riid, void** out) { return AnswerOwn(this, riid, IID_IQKTimer, out); }

// The product is formed in 64 bits: 500,000 ms become 5,000,000,000 units, which no longer fit in
// 32. The result still moves in steps of a whole millisecond.
HRESULT CQkTimer::GetTime(LONGLONG* time) {
  if (!time) return E_POINTER;
  *time = static_cast<LONGLONG>(QkGetMillisec()) * 10000;
  return S_OK;
}

HRESULT CQkTimer::GetTimeMs(DWORD* ms) {
  if (!ms) return E_POINTER;
  *ms = QkGetMillisec();
  return S_OK;
}

HRESULT CQkTimer::GetTimeInfo(void*) { return E_NOTIMPL; }

// ---- transport timers ---------------------------------------------------------------------------------
CQKTranspTimer::CQKTranspTimer(CQKTransport* transport, DWORD kind) : transport_(transport), kind_(kind) {
  // The transport holds its timers and they hold it. CQKTransport::Shutdown breaks this circle by
  // releasing them; without that call neither count would reach zero.
  if (transport_) transport_->AddRef();
}

CQKTranspTimer::~CQKTranspTimer() {
  if (transport_) transport_->Release();
}

HRESULT CQKTranspTimer::QueryInterface(REFIID riid, void** out) {
  return AnswerOwn(this, riid, IID_IQKTimer, out);
}

HRESULT CQKTranspTimer::GetTime(LONGLONG* time) {
  if (!time) return E_POINTER;
  if (!transport_) {
    *time = 0;
    return S_FALSE;
  }
  // Kind 0 reads the play timer; every other kind reads the preview position.
  if (kind_ == 0) {
    LONGLONG t = 0;
    transport_->ReadPlayTimer(&t);
    *time = t;
  } else {
    *time = transport_->ReadPreviewPosition();
  }
  return S_OK;
}

HRESULT CQKTranspTimer::GetTimeMs(DWORD* ms) {
  if (!ms) return E_POINTER;
  // Unlike GetTime, this leaves the caller's value untouched when there is no transport. With one,
  // the time is cut to whole milliseconds: 19,999 units give 1.
  if (!transport_) return S_FALSE;
  LONGLONG t = 0;
  GetTime(&t);
  *ms = static_cast<DWORD>(t / 10000);
  return S_OK;
}

HRESULT CQKTranspTimer::GetTimeInfo(void* record) {
  if (!transport_) return E_FAIL;
  return transport_->MixerTimeInfo(record);
}

// ---- timer list ----------------------------------------------------------------------------------------
CQkTimers::~CQkTimers() {
  // The system timer made by AddDefaultTimer carries two references, one for its list entry and
  // one for default_, so both are released. current_ is not counted and is left alone.
  for (DWORD i = 0; i < count_; ++i) timers_[i]->Release();
  delete[] timers_;
  if (default_) default_->Release();
}

HRESULT CQkTimers::QueryInterface(REFIID riid, void** out) { return AnswerOwn(this, riid, IID_IQKTimers, out); }

HRESULT CQkTimers::AddTimer(IQKTimer* timer) {
  if (!timer) return E_POINTER;
  // The larger array is allocated before anything changes, so a failure leaves the list as it was.
  // A timer added twice gets two entries with a reference each.
  IQKTimer** grown = new (std::nothrow) IQKTimer*[count_ + 1];
  if (!grown) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < count_; ++i) grown[i] = timers_[i];
  grown[count_] = timer;
  timer->AddRef();
  // The old array goes here, so an enumerator made earlier would be left pointing at freed memory.
  delete[] timers_;
  timers_ = grown;
  ++count_;
  return S_OK;
}

// Removes the first matching entry; a timer that is not in the list is no error. current_ is
// cleared before the release because it holds no reference and that release may be the timer's
// last.
HRESULT CQkTimers::RemoveTimer(IQKTimer* timer) {
  for (DWORD i = 0; i < count_; ++i) {
    if (timers_[i] != timer) continue;
    for (DWORD j = i + 1; j < count_; ++j) timers_[j - 1] = timers_[j];
    --count_;
    if (current_ == timer) current_ = nullptr;
    timer->Release();
    break;
  }
  return S_OK;
}

HRESULT CQkTimers::GetDefaultTimer(IQKTimer** timer) {
  if (!timer) return E_POINTER;
  *timer = default_;
  if (default_) default_->AddRef();
  return S_OK;
}

// The timer need not be in the list and gets no reference, so the caller must keep it alive for as
// long as it is current.
HRESULT CQkTimers::SetCurrentTimer(IQKTimer* timer) {
  current_ = timer;
  return S_OK;
}

// Unlike GetDefaultTimer, this hands out the pointer without a reference: the caller must not
// release it.
HRESULT CQkTimers::GetCurrentTimer(IQKTimer** timer) {
  if (!timer) return E_POINTER;
  *timer = current_;
  return S_OK;
}

HRESULT CQkTimers::AddDefaultTimer() {
  CQkTimer* t = new (std::nothrow) CQkTimer;
  if (!t) return E_OUTOFMEMORY;
  // The count starts at 0: this makes it 1 and AddTimer makes it 2. If AddTimer fails, the Release
  // below brings it back to 0 and deletes the timer.
  t->AddRef();
  HRESULT hr = AddTimer(t);
  if (FAILED(hr)) {
    t->Release();
    return hr;
  }
  if (default_) default_->Release();
  default_ = t;  // the reference taken above
  current_ = t;
  return S_OK;
}

HRESULT CQkTimers::EnumTimers(IQkEnumTimers** out) {
  if (!out) return E_POINTER;
  // The enumerator takes no reference on the list or its timers, so it must not outlive them.
  CQkEnumTimers* e = new (std::nothrow) CQkEnumTimers(timers_, count_);
  *out = e;
  if (!e) return E_OUTOFMEMORY;
  e->AddRef();
  return S_OK;
}

// ---- timer enumerator --------------------------------------------------------------------------------
HRESULT CQkEnumTimers::QueryInterface(REFIID riid, void** out) {
  return AnswerOwn(this, riid, IID_IQkEnumTimers, out);
}

// Each timer returned carries a reference for the caller. An entry that does not answer the
// interface is passed over and not counted. One timer is enough for S_OK: asking for 5 of 3
// returns 3 with S_OK, and the next call returns S_FALSE.
HRESULT CQkEnumTimers::Next(ULONG count, IQKTimer** timers, ULONG* fetched) {
  ULONG n = 0;
  if (timers) {
    while (n < count && position_ < count_) {
      void* p = nullptr;
      timers_[position_++]->QueryInterface(IID_IQKTimer, &p);
      timers[n] = static_cast<IQKTimer*>(p);
      if (p) ++n;
    }
  }
  if (fetched) *fetched = n;
  return n ? S_OK : S_FALSE;
}

HRESULT CQkEnumTimers::Skip(ULONG count) {
  // A skip that would reach the end is refused and leaves the position alone: from 0 in a list of
  // 3, skipping 2 works and skipping 3 does not. The 64-bit sum cannot wrap.
  if (static_cast<ULONGLONG>(position_) + count >= count_) return S_FALSE;
  position_ += count;
  return S_OK;
}

HRESULT CQkEnumTimers::Reset() {
  position_ = 0;
  return S_OK;
}

HRESULT CQkEnumTimers::Clone(IQkEnumTimers**) { return E_NOTIMPL; }

// ---- reference clock -------------------------------------------------------------------------------
CQKRefClock::CQKRefClock(CQKTransport* transport) : transport_(transport) {
  InitializeCriticalSection(&lock_);
  if (transport_) transport_->AddRef();
}

CQKRefClock::~CQKRefClock() {
  if (transport_) transport_->Release();
  DeleteCriticalSection(&lock_);
}

HRESULT CQKRefClock::QueryInterface(REFIID riid, void** out) {
  return AnswerOwn(this, riid, IID_IReferenceClock, out);
}

HRESULT CQKRefClock::GetTime(REFERENCE_TIME* time) {
  if (!time) return E_POINTER;
  *time = 0;
  if (!transport_) return S_FALSE;
  return transport_->ReadPlayTimer(time);
}

HRESULT CQKRefClock::AdviseTime(REFERENCE_TIME base, REFERENCE_TIME stream, HEVENT event, DWORD_PTR* cookie) {
  if (!cookie) return E_POINTER;
  if (!event) return E_INVALIDARG;
  EnterCriticalSection(&lock_);
  for (DWORD i = 0; i < kEntries; ++i) {
    // A null event marks a free slot. The slot's index becomes the cookie, and with all 64 taken
    // the advise fails.
    if (oneShot_[i].event) continue;
    oneShot_[i] = {event, base, stream};
    ++active_;
    LeaveCriticalSection(&lock_);
    *cookie = i;
    return S_OK;
  }
  LeaveCriticalSection(&lock_);
  return E_FAIL;
}

HRESULT CQKRefClock::AdvisePeriodic(REFERENCE_TIME start, REFERENCE_TIME period, HSEMAPHORE semaphore,
                                         DWORD_PTR* cookie) {
  if (!cookie) return E_POINTER;
  // A period below one unit would release the semaphore without end in one service pass.
  if (!semaphore || period <= 0) return E_INVALIDARG;
  EnterCriticalSection(&lock_);
  for (DWORD i = 0; i < kEntries; ++i) {
    if (periodic_[i].semaphore) continue;
    periodic_[i] = {semaphore, start, period, 0};
    ++active_;
    LeaveCriticalSection(&lock_);
    *cookie = kEntries + i;
    return S_OK;
  }
  LeaveCriticalSection(&lock_);
  return E_FAIL;
}

HRESULT CQKRefClock::Unadvise(DWORD_PTR cookie) {
  // Cookies below 64 index the one-shot table, 64 to 127 the periodic one: 70 is periodic entry 6.
  // Clearing an empty slot is no error. The cookie of a fired one-shot is spent, as its slot may
  // already belong to a later advise.
  if (cookie >= 2 * kEntries) return E_FAIL;
  EnterCriticalSection(&lock_);
  if (cookie >= kEntries) {
    Periodic& e = periodic_[cookie - kEntries];
    if (e.semaphore) {
      e = {};
      --active_;
    }
  } else {
    OneShot& e = oneShot_[cookie];
    if (e.event) {
      e = {};
      --active_;
    }
  }
  LeaveCriticalSection(&lock_);
  return S_OK;
}

void CQKRefClock::ServiceAdvises() {
  if (active_ == 0 || !transport_) return;
  LONGLONG now = 0;
  transport_->ReadPlayTimer(&now);
  EnterCriticalSection(&lock_);
  for (OneShot& e : oneShot_) {
    if (!e.event || now < e.base + e.stream) continue;
    SetEvent(reinterpret_cast<HANDLE>(e.event));
    // Clearing the entry under the same lock makes it fire once and frees its slot.
    e = {};
    --active_;
  }
  for (Periodic& e : periodic_) {
    if (!e.semaphore || now < e.start) continue;
    // Every period begun up to now counts once, missed ones included; counted in one step, so
    // that a long gap costs no more than a short one.
    LONGLONG due = (now - e.start) / e.period + 1;
    // With start 0, period 100,000 and now 250,000, due is 3; if 1 was fired, 2 are missing. After
    // a move backwards due falls below fired and nothing is released until the count is passed or
    // ResetPeriodic clears it.
    if (due <= e.fired) continue;
    LONGLONG missing = due - e.fired;
    HANDLE s = reinterpret_cast<HANDLE>(e.semaphore);
    LONG n = missing > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(missing);
    // ReleaseSemaphore adds nothing at all when the count would pass the semaphore's maximum, so
    // the loop then fills it one by one. What does not fit is dropped, since fired is still set to
    // due.
    if (!ReleaseSemaphore(s, n, nullptr))
      while (n-- > 0 && ReleaseSemaphore(s, 1, nullptr)) {
      }
    e.fired = due > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<DWORD>(due);
  }
  LeaveCriticalSection(&lock_);
}

// Entries stay registered. The next service pass counts from the start time again, so at now
// 250,000 with start 0 and period 100,000 it releases 3.
void CQKRefClock::ResetPeriodic() {
  EnterCriticalSection(&lock_);
  for (Periodic& e : periodic_)
    if (e.semaphore) e.fired = 0;
  LeaveCriticalSection(&lock_);
}
