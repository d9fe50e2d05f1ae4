// The mixer's clocks and positions: its timer, the play rate, the clock and position queries, the
// device period timing records, the play length and the two loop records (record range, play loop).
#include <cmath>
#include <cstring>
#include <new>
#include <thread>

#include "audio/formats/qkaudiofill.h"
#include "audio/formats/qkaudiomix.h"
#include "base/qkmemory.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerout.h"

namespace {
CQKMixerIn* HardwareBusAt(tQKLIST* list, INT i) { return reinterpret_cast<CQKMixerIn**>(list->items)[i]; }

INT HardwareCount(tQKLIST* list) { return list ? list->itemCount : 0; }

// Counts the busses with QKBUS_PREPARED set. A null list counts as 0, because HardwareCount guards
// it.
DWORD PreparedHardwareBusses(tQKLIST* list) {
  DWORD n = 0;
  for (INT i = 0; i < HardwareCount(list); ++i)
    if (HardwareBusAt(list, i)->Flags() & QKBUS_PREPARED) ++n;
  return n;
}

// The frames of a time at a rate. Kept whole: cut to 32 bits they would wrap after 27 hours at
// 44.1 kHz (6 hours at 192 kHz).
LONGLONG ClockFrames(LONGLONG t, DWORD rate) {
  // t is in units of 100 ns, so 1e-7 turns it into seconds, and adding 0.5 rounds a non-negative
  // time to the nearest frame: 10000 (1 ms) at 44100 gives 44.1, hence 44. A time of -1 comes out
  // as frame 0.
  return static_cast<LONGLONG>(static_cast<double>(t) * 1e-7 * rate + 0.5);
}

// The mixer's timer: reads the mixer's clock position; keeps the mixer alive.
class CQKMixerTimer final : public IQKClockInput {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQKTimer) && !IsEqualIID(riid, IID_IQKClockInput))
      return E_NOINTERFACE;
    *out = static_cast<IQKClockInput*>(this);
    AddRef();
    return S_OK;
  }
  // The count starts at 0, so whoever creates a timer must call AddRef before handing it out, as
  // CreateTimer does.
  STDMETHOD_(ULONG, AddRef)() override { return m_refs.fetch_add(1) + 1; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG n = m_refs.fetch_sub(1) - 1;
    if (n == 0) {
      // The last release gives back the reference taken in Attach; until then the mixer cannot go
      // away under a timer that someone still holds.
      if (m_mixer) m_mixer->Release();
      m_mixer = nullptr;
      delete this;
    }
    return n;
  }
  STDMETHOD(GetTime)(LONGLONG* time) override {
    if (time == nullptr) return E_POINTER;
    *time = -1;
    if (m_mixer == nullptr) return E_UNEXPECTED;
    DWORD flag = 0;
    return m_mixer->GetClockPosition(time, &flag);
  }
  STDMETHOD(GetTimeMs)(DWORD* time) override {
    if (time == nullptr) return E_POINTER;
    // If no mixer is attached, t stays -1 and the division truncates it to 0, so the caller gets 0
    // ms together with the failure code.
    LONGLONG t = -1;
    HRESULT hr = GetTime(&t);
    *time = static_cast<DWORD>(t / 10000);
    return hr;
  }
  STDMETHOD(GetTimeInfo)(void*) override { return E_NOTIMPL; }
  STDMETHOD(IsActive)() override { return m_attached ? S_OK : S_FALSE; }

  void Attach(IQKMixer* mixer) {
    // The new mixer is referenced before the old one is released, so attaching the same mixer
    // again cannot drop its last reference in between.
    if (mixer) mixer->AddRef();
    if (m_mixer) m_mixer->Release();
    m_mixer = mixer;
    m_attached = 1;
  }

 private:
  std::atomic<ULONG> m_refs{0};
  IQKMixer* m_mixer = nullptr;
  DWORD m_attached = 0;
};
}  // namespace

LONGLONG CQKMixer::CounterToMicroseconds(LONGLONG counts) const {
  if (m_counterFrequency <= 0) return 0;
  // The product is formed in 128 bits because a 64-bit one would overflow: with a 1 GHz counter
  // that happens after about two and a half hours of counts.
  return static_cast<LONGLONG>(static_cast<__int128>(counts) * 1000000 / m_counterFrequency);
}

// ---- rate ----------------------------------------------------------------------------------------

HRESULT CQKMixer::SetRate(double rate, DWORD flag) {
  if (std::isnan(rate)) return E_INVALIDARG;
  DWORD n = PreparedHardwareBusses(m_hardwareBusses);
  Lock();
  // While playing, m_rateBusCount remembers how many busses were prepared at the first rate
  // change. Later changes reach m_playRate only while that count is the same: after a change with
  // 2 prepared busses, one made with 3 updates m_previousRate alone. A change made while not
  // playing resets the count to 0.
  if (m_state.mode.load() & QKMODE_PLAYING) {
    if (m_rateBusCount == 0 || m_rateBusCount == n) {
      if (m_rateBusCount == 0) m_rateBusCount = n;
      m_playRate = m_previousRate = rate;
    } else {
      m_previousRate = rate;
    }
  } else {
    m_rateBusCount = 0;
    m_playRate = m_previousRate = rate;
  }
  Unlock();
  // With more than one prepared bus the lock is held across the whole loop, so the busses change
  // rate as one step for anyone else who takes the lock. A single bus needs no such grouping.
  bool hold = PreparedHardwareBusses(m_hardwareBusses) > 1;
  if (hold) Lock();
  HRESULT hr = S_OK;
  for (INT i = 0; i < HardwareCount(m_hardwareBusses); ++i) {
    CQKMixerIn* bus = HardwareBusAt(m_hardwareBusses, i);
    if (bus->Flags() & QKBUS_PREPARED) hr = bus->SetRateEx(rate, flag);
  }
  if (hold) Unlock();
  return hr;
}

// Without a clock bus the rate reads as 1.0 and the result is S_FALSE, so a caller can tell this
// default from a rate the device reported.
HRESULT CQKMixer::GetClockRate(double* rate) {
  if (rate == nullptr) return E_POINTER;
  *rate = 1.0;
  CQKMixerIn* clock = ClockBus();
  if (clock == nullptr) return S_FALSE;
  return clock->GetDeviceRate(rate);
}

HRESULT CQKMixer::SetPlayLength(LONGLONG length) {
  ControlHold hold(this);  // the busses' formats change under it (a bus edit prepares them again)
  m_playLength = length;
  // The length is also kept in frames at the mix rate, rounded to nearest: 10000000 (one second)
  // at 48000 gives 48000.
  m_playLengthFrames = static_cast<LONGLONG>(static_cast<double>(length) * 1e-7 * m_cb.wfxMix.nSamplesPerSec + 0.5);
  for (INT i = 0; i < HardwareCount(m_hardwareBusses); ++i) HardwareBusAt(m_hardwareBusses, i)->SetLength(length);
  return S_OK;
}

// ---- timer and clock -----------------------------------------------------------------------------

void CQKMixer::SelectClockSources() {
  CQKMixerIn* chosen = nullptr;
  for (INT i = 0; i < HardwareCount(m_hardwareBusses) && chosen == nullptr; ++i)
    if (HardwareBusAt(m_hardwareBusses, i)->Flags() & QKBUS_ACTIVE) chosen = HardwareBusAt(m_hardwareBusses, i);
  // Stored even when no active bus was found, so a bus chosen earlier does not linger as the
  // clock.
  m_clockBus.store(chosen);
  // Without a clock bus the first armed port is the clock port.
  if (chosen == nullptr) {
    m_clockPort = nullptr;
    for (INT i = 0; m_ports && i < m_ports->itemCount && m_clockPort == nullptr; ++i) {
      // The list holds interface pointers, so each item is read as IQKMixerOut* first and only
      // then cast down; reading it directly as CQKMixerOut* would skip any pointer adjustment.
      auto* port = static_cast<CQKMixerOut*>(reinterpret_cast<IQKMixerOut**>(m_ports->items)[i]);
      if (port->Flags() & QKPORT_ARMED) m_clockPort = port;
    }
  }
}

HRESULT CQKMixer::CreateTimer(IQKClockInput** timer) {
  if (timer == nullptr) return E_POINTER;
  *timer = nullptr;
  CQKMixerTimer* t = new (std::nothrow) CQKMixerTimer();
  if (t == nullptr) return E_OUTOFMEMORY;
  // This reference belongs to the caller. Attach then takes one on the mixer, which the timer
  // holds until its own last release.
  t->AddRef();
  t->Attach(this);
  *timer = t;
  SelectClockSources();
  return S_OK;
}

HRESULT CQKMixer::GetClockPosition(LONGLONG* position, DWORD* flag) {
  if (position == nullptr) return E_POINTER;
  *position = 0;
  __atomic_store_n(&m_cb.rtCurrentPosition, LONGLONG{0}, __ATOMIC_RELAXED);  // device and control threads
  HRESULT hr = S_OK;
  // The driver model device is asked first, and its S_OK ends the query. Any other result falls
  // through to the clock bus, but is still what the caller gets back.
  if (m_driverModelDevice) {
    hr = m_driverModelDevice->GetPosition(position, flag);
    if (hr == S_OK) return S_OK;
  }
  if (flag) *flag = 1;
  CQKMixerIn* clock = ClockBus();
  if (clock == nullptr) return m_driverModelDevice ? hr : S_OK;
  // The other prepared busses write to the same variable, so the clock bus must be asked last for
  // its position to be the one that is kept and published.
  for (INT i = 0; i < HardwareCount(m_hardwareBusses); ++i) {
    CQKMixerIn* bus = HardwareBusAt(m_hardwareBusses, i);
    if (bus != clock && (bus->Flags() & QKBUS_PREPARED)) bus->GetPlayPosition(position);
  }
  clock->GetPlayPosition(position);
  __atomic_store_n(&m_cb.rtCurrentPosition, *position, __ATOMIC_RELAXED);
  return m_driverModelDevice ? hr : S_OK;
}

HRESULT CQKMixer::GetClockValue(LONGLONG* value, DWORD selector) {
  if (value == nullptr) return E_POINTER;
  // Starts at -1 so that a source which writes nothing leaves the caller with -1, the same value
  // as when there is no source at all.
  LONGLONG local = -1;
  HRESULT hr;
  CQKMixerIn* clock = ClockBus();
  if (m_driverModelDevice) {
    hr = m_driverModelDevice->GetClockValue(&local, selector, E_FAIL);
  } else if (clock) {
    hr = clock->GetDeviceStatistic(&local, selector, E_FAIL);
  } else {
    *value = -1;
    return E_FAIL;
  }
  *value = local;
  return hr;
}

HRESULT CQKMixer::GetTimingRecord(void* record) {
  if (record == nullptr) return E_POINTER;
  // The low bit of the index picks one of two records, so index 5 reads m_timing[1]. The caller's
  // buffer must hold 144 bytes.
  std::memcpy(record, m_timing[m_timingIndex.load() & 1], 144);
  return S_OK;
}

HRESULT CQKMixer::GetReferenceClockInterface(IUnknown** out) {
  if (out) *out = nullptr;
  return E_NOINTERFACE;
}

// Reads the position field that GetClockPosition stores, without asking a device or bus. The
// atomic load pairs with the stores there, so the 64-bit value is never seen half written.
HRESULT CQKMixer::GetCurrentPosition(LONGLONG* position) {
  if (position == nullptr) return E_POINTER;
  *position = __atomic_load_n(&m_cb.rtCurrentPosition, __ATOMIC_RELAXED);
  return S_OK;
}

HRESULT CQKMixer::GetPreviewTargetValues(LONGLONG* value, DWORD* value32) {
  if (m_previewBus == nullptr) return E_NOTIMPL;
  if (value32) *value32 = 4;
  if (value) *value = 0;
  return S_OK;
}

HRESULT CQKMixer::SetReferenceClock(IReferenceClock* clock) {
  // Referenced before the old clock is released, so setting the same clock twice is harmless; null
  // just clears it.
  if (clock) clock->AddRef();
  if (m_referenceClock) m_referenceClock->Release();
  m_referenceClock = clock;
  return S_OK;
}

// ---- loop records --------------------------------------------------------------------------------

HRESULT CQKMixer::SetRecordRange(LONGLONG position, DWORD form, const _tag_looppoint* given) {
  if (given == nullptr) return S_FALSE;
  auto* range = const_cast<_tag_looppoint*>(given);  // the raised length is written back
  if (m_driverModelDevice && !(m_state.host.load() & QKHOST_RENDER_HOST)) {
    // form decides only what the device is given: times for 1, frames otherwise. If the device
    // accepts the range, the mixer's own records are left untouched.
    LONGLONG start = form == 1 ? range->rtStart : range->llStartFrames;
    LONGLONG length = form == 1 ? range->rtLength : range->llLengthFrames;
    if (m_driverModelDevice->SetRecordRange(position, start, length, form, range->bEnabled, 0) == S_OK) return S_OK;
  }
  // The shortest length is 10000, which is 1 ms; a length of 0 is raised to it. -1 is let through
  // because it means "keep the current length".
  if (range->rtLength != -1 && range->rtLength < 10000) range->rtLength = 10000;
  // Under the lock: the period takes the pending record over (and the live one is read) on the
  // device thread while it holds it.
  Lock();
  // Starting from the live record lets fields given as -1 keep their present values.
  _tag_looppoint r = m_cb.recordRange;
  DWORD rate = m_cb.wfxMix.nSamplesPerSec;
  DWORD frameForm;
  // This second form value comes from byte 48 of the record and is separate from the parameter.
  // With 2 the caller's frame counts are taken as they are; otherwise they are derived from the
  // times, so a start of 5000000 at 48000 becomes frame 24000.
  std::memcpy(&frameForm, reinterpret_cast<const BYTE*>(range) + 48, 4);
  if (range->rtStart != -1) r.rtStart = range->rtStart;
  r.llStartFrames = frameForm == 2 ? range->llStartFrames : ClockFrames(r.rtStart, rate);
  if (range->rtLength != -1) r.rtLength = range->rtLength;
  r.llLengthFrames = frameForm == 2 ? range->llLengthFrames : ClockFrames(r.rtLength, rate);
  r.dwReserved = range->dwReserved;
  if (range->bEnabled != 0xFFFFFFFFu) r.bEnabled = range->bEnabled;
  std::memset(r.abReserved + 16, 0, 8);
  m_pendingRecordRange = r;
  // When not playing, no period is awaited: the range goes live at once, is published for readers
  // and is reported to the host. A negative position is reported as frame 0.
  if (!(m_state.mode.load() & QKMODE_PLAYING)) {
    m_cb.recordRange = r;
    PublishRecordRange();
    if (HasHostCallback()) {
      _tmixercb message = HostMessageRecord(position < 0 ? 0 : ClockFrames(position, rate));
      CallHost(&message, MIXERCB_RECORD_RANGE);
    }
  }
  Unlock();
  return S_OK;
}

// An odd count marks a write in progress: 6 becomes 7 during the copy and 8 after it. Writers must
// not overlap, since two at once could make the count even in mid-write; SetRecordRange calls this
// under the lock.
void CQKMixer::PublishRecordRange() {
  LONGLONG words[sizeof(_tag_looppoint) / 8];
  std::memcpy(words, &m_cb.recordRange, sizeof words);
  m_rangeSequence.fetch_add(1, std::memory_order_acq_rel);
  // Releasing stores: a reader that sees one of them sees the odd count before it.
  for (size_t i = 0; i < sizeof words / 8; ++i) m_rangeWords[i].store(words[i], std::memory_order_release);
  m_rangeSequence.fetch_add(1, std::memory_order_release);
}

// Reads without taking the lock, retrying until the count is even and the same before and after
// the copy. If it was 6 before and 8 after, the words may mix two ranges and are read again.
_tag_looppoint CQKMixer::RecordRangeCopy() const {
  LONGLONG words[sizeof(_tag_looppoint) / 8];
  for (;;) {
    const DWORD before = m_rangeSequence.load(std::memory_order_acquire);
    if (before & 1) {
      std::this_thread::yield();  // a change is being written
      continue;
    }
    // Acquiring loads: the second reading of the count comes after them.
    for (size_t i = 0; i < sizeof words / 8; ++i) words[i] = m_rangeWords[i].load(std::memory_order_acquire);
    if (m_rangeSequence.load(std::memory_order_relaxed) == before) break;
  }
  _tag_looppoint range;
  std::memcpy(&range, words, sizeof range);
  return range;
}

// Gives the published range, not the pending one, so a range the mixer accepts during play does
// not show here straight away.
HRESULT CQKMixer::GetRecordRange(_tag_looppoint* range) {
  if (range == nullptr) return E_POINTER;
  *range = RecordRangeCopy();  // a period may be taking a new range over on the device thread
  std::memset(range->abReserved + 16, 0, 8);
  return S_OK;
}

// Merges into the live loop as SetRecordRange does, but the frames are always derived from the
// times and no shortest length is applied. A null loop makes the pending record a copy of the live
// one.
HRESULT CQKMixer::SetLoopPoint(LONGLONG position, const _tag_looppoint* loop) {
  Lock();
  _tag_looppoint r = m_cb.playLoop;
  DWORD rate = m_cb.wfxMix.nSamplesPerSec;
  if (loop) {
    if (loop->rtStart != -1) r.rtStart = loop->rtStart;
    r.llStartFrames = ClockFrames(r.rtStart, rate);
    if (loop->rtLength != -1) r.rtLength = loop->rtLength;
    r.llLengthFrames = ClockFrames(r.rtLength, rate);
    r.dwReserved = loop->dwReserved;
    if (loop->bEnabled != 0xFFFFFFFFu) r.bEnabled = loop->bEnabled;
    std::memset(r.abReserved + 16, 0, 8);
  }
  m_pendingPlayLoop = r;
  // The test here is for a running transport, not for QKMODE_PLAYING as with the record range.
  // While it runs, only the pending loop changes and the host is not called.
  bool running = (m_state.mode.load() & QKMODE_TRANSPORT_RUNNING) != 0;
  if (!running) {
    m_cb.playLoop = r;
    if (HasHostCallback()) {
      _tmixercb message = HostMessageRecord(position < 0 ? 0 : ClockFrames(position, rate));
      CallHost(&message, MIXERCB_PLAY_LOOP);
    }
  }
  Unlock();
  return S_FALSE;
}

// Returns the live loop, so one set while the transport runs is not visible until it replaces the
// live record.
HRESULT CQKMixer::GetLoopPoint(_tag_looppoint* loop) {
  if (loop == nullptr) return E_POINTER;
  *loop = m_cb.playLoop;
  std::memset(loop->abReserved + 16, 0, 8);
  return S_OK;
}
