// The mixer's device events: the class callback (periods from a driver class), the device
// callback (state notices, rebuild and format requests, error texts, device-driven transport,
// host notices, periods, timing queries), the device period with its timing records, and the
// transport routines the device and the transport control share: start, stop, locate, cue.
//
// A device period holds the mixer lock from its begin message to its end message, so a control
// thread taking the lock waits for the period to end; the period paths allocate nothing.
#include <cmath>
#include <cstring>

#include "audio/formats/qkaudiofill.h"
#include "base/qkerrorhandler.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerout.h"

namespace {
// A null list counts as empty, so every loop bounded by this count skips lists that were never
// made. EvAt and EvPort check neither the list nor the index and rely on that bound.
INT EvCount(const tQKLIST* list) { return list ? list->itemCount : 0; }
IQKMixerIn* EvAt(const tQKLIST* list, INT i) { return reinterpret_cast<IQKMixerIn**>(list->items)[i]; }
// A null bus reports no flags, so it fails each ACTIVE, CUED or STARTED test and the loops pass
// over it without a separate null check.
DWORD EvFlags(IQKMixerIn* bus) { return bus ? static_cast<CQKBaseMixerIn*>(bus)->Flags() : 0; }
CQKMixerOut* EvPort(const tQKLIST* list, INT i) {
  return static_cast<CQKMixerOut*>(reinterpret_cast<IQKMixerOut**>(list->items)[i]);
}

constexpr GUID kPropTransportState = {0x8CDF07DB, 0xC4C5, 0x4863, {0x9B, 0x51, 0xDC, 0x35, 0xB3, 0x1A, 0x99, 0x91}};
constexpr GUID kPropTempo = {0x80FF65D0, 0x06F4, 0x4681, {0x94, 0xD9, 0xC8, 0xEC, 0x4C, 0x23, 0xDF, 0x1E}};
constexpr GUID kPropSignature = {0xD75D9F91, 0x4A9D, 0x4EC0, {0xBE, 0xD1, 0x05, 0xEA, 0xD8, 0x77, 0xD4, 0xBA}};
constexpr GUID kPropPosition = {0x437E2912, 0xC808, 0x42A1, {0x92, 0xC1, 0x2F, 0xDF, 0xB9, 0xE9, 0xA2, 0x52}};
constexpr GUID kPropLoop = {0x33C7E780, 0xC2B4, 0x4753, {0x98, 0x1A, 0xF2, 0x87, 0xC7, 0xD3, 0x90, 0xE2}};
constexpr GUID kEventDevice24 = {0x24873C64, 0x6646, 0x44DA, {0xAB, 0x67, 0xFD, 0x02, 0x89, 0x43, 0xAC, 0x1C}};
constexpr GUID kEventDevice25 = {0x40500C55, 0x5834, 0x4F84, {0xA1, 0x14, 0x37, 0x7A, 0xC2, 0xCB, 0xF9, 0x6A}};

// Posted to the host as one block of 48 bytes: the 16-byte id and 32 bytes that stay zero because
// callers value-initialise the record before setting the id.
struct tQKEVENTRECORD {
  GUID id;
  BYTE abZero[32];
};
static_assert(sizeof(tQKEVENTRECORD) == 48);

// The unit of a device transport record (2, 4, any other value 1) and its position.
DWORD EvUnit(const tQKDEVTIMEINFO* r) { return r == nullptr ? 1 : (r->dwMode == 2 || r->dwMode == 4) ? r->dwMode : 1; }
// The number returned means ticks, samples or a time depending on EvUnit, so callers hand the unit
// on beside it or treat the value as opaque. A null record gives 0.
LONGLONG EvPosition(const tQKDEVTIMEINFO* r) {
  if (r == nullptr) return 0;
  switch (EvUnit(r)) {
    case 2: return r->llTickPosition;
    case 4: return r->llSamplePosition;
    default: return r->llStartTime;
  }
}

// Times count 100 ns steps, and the added 0.5 rounds a non-negative result to the nearest frame.
// At 48000 Hz, 10,000,000 becomes 48000; at 44100 Hz, 227 gives 1.001 + 0.5 and truncates to 1.
LONGLONG EvFrames(LONGLONG t, DWORD rate) { return static_cast<LONGLONG>(static_cast<double>(t) * 1e-7 * rate + 0.5); }
// The inverse of EvFrames, with rate 0 answered by 0 instead of a division. One frame at 44100 Hz
// is 226.76 steps and becomes 227, which EvFrames turns back into 1.
LONGLONG EvTime(LONGLONG frames, double rate) {
  return rate == 0 ? 0 : static_cast<LONGLONG>(static_cast<double>(frames) / rate * 1e7 + 0.5);
}

// A failure of the recording path's port operations that it has not built yet counts as "the
// port does not record", not as a failure of the transport.
bool EvPortFailed(HRESULT hr) { return FAILED(hr) && hr != E_NOTIMPL; }

// A failed cue or start takes its mode bit back and turns processing on again where input
// monitoring had it turned off: the devices go on as before instead of staying silent until a
// stop. The failure is passed on.
HRESULT EvUndoStep(CQKMixer* mixer, DWORD modeBit, bool monitorException, HRESULT hr) {
  // The mode bit and the processing switch change under one hold of the lock, so a period cannot
  // begin between them. Callers that hold the lock release it before coming here.
  mixer->Lock();
  mixer->State().mode.fetch_and(~modeBit);
  if (monitorException) mixer->SetProcessingEnabled(1);
  mixer->Unlock();
  return hr;
}

// The field number counts 8-byte slots, so slot 15 ends at byte 127. EvPut32 takes a byte offset
// instead, and its values start at 128, just behind the slots.
void EvPut64(BYTE* record, int field, LONGLONG v) { std::memcpy(record + 8 * field, &v, 8); }
void EvPutDouble(BYTE* record, int field, double v) { std::memcpy(record + 8 * field, &v, 8); }
void EvPut32(BYTE* record, int offset, DWORD v) { std::memcpy(record + offset, &v, 4); }
}  // namespace

// ---- callbacks -----------------------------------------------------------------------------------

HRESULT CQKMixer::ClassEventCallback(IAudioClass* sender, DWORD message, ULONGLONG context, ULONGLONG argument,
                                     void* data) {
  auto* mixer = reinterpret_cast<CQKMixer*>(context);
  return mixer ? mixer->OnClassEvent(sender, message, argument, data) : S_OK;
}

HRESULT CQKMixer::DeviceClassCallback(IAudioDevice* sender, DWORD message, ULONGLONG context, ULONGLONG argument,
                                      void* data) {
  auto* mixer = reinterpret_cast<CQKMixer*>(context);
  return mixer ? mixer->OnDeviceClassEvent(sender, message, argument, data) : 1;
}

// Messages 15 and 16 are the begin and end of a period and must arrive as a pair, because
// OnPeriodBegin leaves the mixer lock held for OnPeriodEnd to release.
HRESULT CQKMixer::OnClassEvent(IAudioClass*, DWORD message, ULONGLONG argument, void* data) {
  if (message == 15) {
    BeginPeriodTiming();
    return OnPeriodBegin(static_cast<DWORD>(argument), data);
  }
  if (message == 16) {
    EndPeriodTiming();
    return OnPeriodEnd();
  }
  return S_OK;
}

// Taking the lock makes the answer wait for a control thread that is in the middle of switching
// processing. It is a snapshot: the lock is free again before the caller acts on it. Before the
// lock is initialised, the atomic flag is read alone.
bool CQKMixer::ProcessingOnLocked() {
  if (!m_lock.IsInitialized()) return (m_state.run.load() & QKRUN_PROCESSING) != 0;
  m_lock.Lock();
  bool on = (m_state.run.load() & QKRUN_PROCESSING) != 0;
  m_lock.Unlock();
  return on;
}

HRESULT CQKMixer::OnDeviceClassEvent(IAudioDevice* sender, DWORD message, ULONGLONG argument, void* data) {
  const auto* record = static_cast<const tQKDEVTIMEINFO*>(data);
  switch (message) {
    case 0: case 1: case 2: case 4: case 6: case 8: case 10: case 14: case 17: case 18: case 19: return S_OK;
    case 3: m_state.run.fetch_or(QKRUN_DEVICE_OPENED); return S_OK;
    case 5: m_state.run.fetch_and(~QKRUN_DEVICE_OPENED); return S_OK;
    case 7: m_state.run.fetch_or(QKRUN_DEVICE_CUED); return S_OK;
    case 9:
      // These are two separate atomic steps, so a reader without the lock may briefly see the
      // device as neither cued nor running.
      m_state.run.fetch_and(~QKRUN_DEVICE_CUED);
      m_state.run.fetch_or(QKRUN_DEVICE_RUNNING);
      return S_OK;
    case 11: m_state.run.fetch_and(~(QKRUN_DEVICE_CUED | QKRUN_DEVICE_RUNNING)); return S_OK;
    case 12:
      // The open happens at once only if audio is open and no bracket is being applied. Otherwise
      // the request's flags replace the stored ones and the rebuild is left pending, to be picked
      // up later.
      if (!m_bracket.IsApplying() && (m_state.run.load() & QKRUN_AUDIO_OPEN)) return m_bracket.OpenForDevice();
      m_rebuildFlags.store(static_cast<DWORD>(argument));
      m_bracket.SetRebuildPending();
      return S_OK;
    case 13: {
      // The flags are added to those already stored, unlike case 12, so the reasons of an earlier
      // request survive this one.
      m_rebuildFlags.fetch_or(static_cast<DWORD>(argument));
      if (data) {
        WAVEFORMATEX device;
        std::memcpy(&device, data, sizeof(device));
        // Only the fixed WAVEFORMATEX part was copied, so no extension bytes follow it and the
        // size must say so. The new mix format is built from the current one and the device's
        // sample rate.
        device.cbSize = 0;
        WAVEFORMATEX mix = QkMixerFormatAtRate(m_cb.wfxMix, device.nSamplesPerSec);
        SetFormats(&mix, &device);
      }
      m_bracket.CloseForDevice();
      return S_OK;
    }
    case 15:
      if (data) {
        DWORD code;
        LPCWSTR text;
        // The record holds a 4-byte code at offset 0 and a text pointer at offset 8. Copying the
        // bytes out avoids assuming any alignment or type for data.
        std::memcpy(&code, data, 4);
        std::memcpy(&text, static_cast<const BYTE*>(data) + 8, sizeof(text));
        // The device's text is an argument, never the format.
        if (text) QkErrorHandler_DetailsAddString(code, u"%s", text);
      }
      return S_OK;
    case 16: return 1;
    case 20:
      if (record == nullptr) return E_POINTER;
      if (!ProcessingOnLocked()) return 1;
      // The end is the largest 64-bit value, so the locate sets no practical limit, and the null
      // loop keeps the record range's start, length and enable state.
      return Locate(EvPosition(record), 0x7FFFFFFFFFFFFFFFLL, EvUnit(record), nullptr, record);
    case 21:
      if (!ProcessingOnLocked()) return 1;
      // A null record is accepted here: the stop then runs like one from the transport control,
      // and the host is told position 0.
      StopRunning(record);
      return NotifyHostTransportState(0, EvPosition(record));
    case 22: {
      if (record == nullptr) return E_POINTER;
      if (!ProcessingOnLocked()) return 1;
      LONGLONG position = EvPosition(record);
      // StartRunning starts just those busses that carry the cued flag, so a start from the device
      // first cues unless an earlier cue has already done so.
      if (!(m_state.mode.load() & QKMODE_CUED)) CueDevices(position, EvUnit(record), record);
      StartRunning(position, EvUnit(record), record);
      return NotifyHostTransportState(1, position);
    }
    case 23: return OnDeviceTransportInfo(static_cast<DWORD>(argument), record);
    case 24: {
      if (m_host == nullptr) return 1;
      if (!ProcessingOnLocked()) return 1;
      tQKEVENTRECORD e{};
      e.id = kEventDevice24;
      return m_host->PostEvent(&e, 0);
    }
    case 25: {
      if (m_host == nullptr) return 1;
      tQKEVENTRECORD e{};
      e.id = kEventDevice25;
      return m_host->PostEvent(&e, 0);
    }
    case 26:
      // Timing starts before OnPeriodBegin takes the lock, so time spent waiting for a control
      // thread counts in the period's recorded duration. Case 27 likewise finishes the record
      // while the lock is still held.
      BeginPeriodTiming();
      return OnPeriodBegin(static_cast<DWORD>(argument), data);
    case 27:
      EndPeriodTiming();
      OnPeriodEnd();
      return S_OK;
    case 28:
      // The query is answered only for the mixer's own open device and only outside a period,
      // since a period is still filling in its record.
      if (sender == nullptr || sender != m_device || data == nullptr) return E_FAIL;
      if (InPeriod()) return E_UNEXPECTED;
      GetTimingRecord(data);
      return S_OK;
    default: return 1;
  }
}

// ---- host notices ---------------------------------------------------------------------------------

LONGLONG CQKMixer::SendHostMessageAt(DWORD message, LONGLONG frames, void* record) {
  if (!HasHostCallback()) return 0;
  // The host receives a private copy, and the format pointer passed with it points into that copy.
  // What the host writes there does not reach m_cb.
  _tmixercb r = HostMessageRecord(frames);
  return CallHost(&r, message, 0, &r.wfxMix, 0, record, 0);
}

// OnDeviceTransportInfo calls this with the mixer lock already held, so the lock must allow the
// same thread to take it again. Type and rate come from the mixer's members, replacing whatever
// the copied record held in those fields.
_tmixercb CQKMixer::HostMessageRecord(LONGLONG position) {
  // The current position is stored on its own (atomically, by the clock's readers): the bytes
  // before and after it are copied, it is loaded.
  constexpr size_t at = offsetof(_tmixercb, rtCurrentPosition);
  constexpr size_t after = at + sizeof(LONGLONG);
  _tmixercb r;
  Lock();
  std::memcpy(&r, &m_cb, at);
  // The lock alone does not protect this field: Locate stores it after releasing the lock. A plain
  // copy could therefore race with that store, while the atomic load reads one whole value.
  r.rtCurrentPosition = __atomic_load_n(&m_cb.rtCurrentPosition, __ATOMIC_RELAXED);
  std::memcpy(reinterpret_cast<BYTE*>(&r) + after, reinterpret_cast<const BYTE*>(&m_cb) + after, sizeof r - after);
  r.eMixerType = m_type;
  r.dRate = m_playRate;
  Unlock();
  r.llPosition = position;
  return r;
}

// The state travels as a 4-byte value, 0 from a device stop and 1 from a device start. The
// position is passed in the device record's own unit, without conversion.
HRESULT CQKMixer::NotifyHostTransportState(DWORD state, LONGLONG position) {
  if (m_host == nullptr) return 1;
  return m_host->SetProperty(kPropTransportState, position, 4, &state);
}

// Each flag bit selects one notice, sent in the order tempo, signature, position, loop, devices
// changed. A nonzero result from the tempo, position or loop property ends the sequence, so later
// notices are not sent.
HRESULT CQKMixer::OnDeviceTransportInfo(DWORD flags, const tQKDEVTIMEINFO* r) {
  if (m_host == nullptr) return 1;
  if (!ProcessingOnLocked()) return 1;
  if (r == nullptr) return E_POINTER;
  const DWORD unit = EvUnit(r);
  const LONGLONG position = EvPosition(r);
  HRESULT hr = S_OK;
  if (flags & 16) {
    // The tempo goes out as an integer in thousandths, with the rest cut off: 120.5 is sent as
    // 120500.
    struct { LONGLONG position; DWORD tempo; DWORD unit; } p{position, static_cast<DWORD>(r->dTempo * 1000), unit};
    hr = m_host->SetProperty(kPropTempo, r->llStartTime, sizeof(p), &p);
    if (hr != 0) return hr;
  }
  if (flags & 32) {
    struct { LONGLONG position; LONG a, b; DWORD unit, zero; } p{position, r->lHostValue1, r->lHostValue2, unit, 0};
    hr = m_host->SetProperty(kPropSignature, r->llStartTime, sizeof(p), &p);
  }
  if (flags & 128) {
    // A negative position is not offered to the host as a property, but the record's other fields
    // may still update m_cb below.
    if (position >= 0) {
      struct { LONGLONG position; DWORD unit, zero; } p{position, unit, 0};
      hr = m_host->SetProperty(kPropPosition, 0, sizeof(p), &p);
      if (hr != 0) return hr;
    }
    if (!(m_state.mode.load() & QKMODE_PLAYING) && HasHostCallback()) {
      Lock();  // the device fields of the mixer's record, which periods change too
      // The bits are collected afresh for each record and then replace dwFlags. They tell the host
      // which fields this record supplied; an unflagged field keeps its value from an earlier
      // record.
      DWORD bits = QKMIXERCB_DEVICE_VALUE;
      if (r->dwFlags & QKDEVTIME_TEMPO) {
        m_cb.dTempo = r->dTempo;
        bits |= QKMIXERCB_TEMPO;
      }
      if (r->dwFlags & QKDEVTIME_SIGNATURE) {
        m_cb.lSignature1 = r->lHostValue1;
        m_cb.lSignature2 = r->lHostValue2;
        bits |= QKMIXERCB_SIGNATURE;
      }
      if (r->dwFlags & QKDEVTIME_POSITION) {
        m_cb.llDevicePosition = position;
        bits |= QKMIXERCB_POSITION;
      }
      if (r->dwFlags & QKDEVTIME_LOOP) {
        // m_cb keeps a start and an end. Unit 2 supplies both directly; the other units supply a
        // start and a length, so 48000 and 96000 are stored as 48000 and 144000.
        m_cb.llDeviceLoopStart = unit == 2 ? r->llHostValue3 : r->llLoopStartFrames;
        m_cb.llDeviceLoopEnd = unit == 2 ? r->llHostValue4 : r->llLoopStartFrames + r->llLoopLengthFrames;
        m_cb.dwDeviceLoopValue = r->dwHostValue;
        bits |= QKMIXERCB_LOOP;
      }
      m_cb.dwDeviceValue = r->dwTicksPerQuarter;
      m_cb.dwFlags = bits;
      // The copy is made before the lock is released, so a period cannot change the fields just
      // written before they reach the host. The host itself is called after the release.
      _tmixercb message = HostMessageRecord(0);
      Unlock();
      // Only the message carries rate 1.0; m_playRate is untouched.
      message.dRate = 1.0;
      CallHost(&message, MIXERCB_TRANSPORT_INFO, 0, &message.wfxMix, 0, const_cast<tQKDEVTIMEINFO*>(r), 0);
    }
  }
  if (flags & 64) {
    struct { LONGLONG start, length; DWORD word, unit; } p{};
    if (unit == 2) {
      // The property wants a start and a length, while unit 2 supplies a start and an end: 960 and
      // 4800 are sent as 960 and 3840.
      p.start = r->llHostValue3;
      p.length = r->llHostValue4 - r->llHostValue3;
    } else if (unit == 4) {
      p.start = r->llLoopStartFrames;
      p.length = r->llLoopLengthFrames;
    } else {
      p.start = r->llLoopStartFrames;
      p.length = EvTime(r->llLoopLengthFrames, r->dwSampleRate);
    }
    p.word = r->dwHostValue;
    p.unit = unit;
    hr = m_host->SetProperty(kPropLoop, 0, sizeof(p), &p);
    if (hr != 0) return hr;
  }
  if (flags & 256) return NotifyHostDevicesChanged(1);
  return hr;
}

// ---- device periods -------------------------------------------------------------------------------

HRESULT CQKMixer::QueryDeviceStatistic(LONGLONG* value, DWORD selector) {
  *value = 0;
  // An open device answers first, then the clock bus. With neither, the caller gets E_UNEXPECTED
  // and a value of 0.
  if (m_device) return m_device->GetCounter(value, selector);
  if (CQKMixerIn* clock = ClockBus()) return clock->GetDeviceStatistic(value, selector, E_UNEXPECTED);
  return E_UNEXPECTED;
}

void CQKMixer::BeginPeriodTiming() {
  // Two records are used in turn. m_timingIndex names the finished one and this period fills the
  // other: index 0 writes record 1, index 1 writes record 0. Clearing it first keeps values of an
  // older period from showing through.
  BYTE* r = m_timing[(m_timingIndex.load() ^ 1) & 1];
  std::memset(r, 0, 144);
  m_inPeriod.store(1);
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  m_counterNow = c.QuadPart;
  // Microseconds times 1000 give nanoseconds, so the value moves in steps of 1000. The raw counter
  // is kept in m_counterNow for EndPeriodTiming to measure from.
  EvPut64(r, 8, CounterToMicroseconds(c.QuadPart) * 1000);
  EvPutDouble(r, 10, static_cast<double>(m_openFormat.nSamplesPerSec));
  LONGLONG frames = 0;
  if (CQKMixerIn* clock = ClockBus()) {
    // The other prepared hardware busses are asked for their positions first and the answers
    // dropped. Slot 7 takes the clock bus's position alone, or 0 when there is no clock bus.
    for (INT i = 0; i < EvCount(m_hardwareBusses); ++i) {
      auto* bus = static_cast<CQKMixerIn*>(EvAt(m_hardwareBusses, i));
      LONGLONG ignored = 0;
      if (bus != clock && (bus->Flags() & QKBUS_PREPARED)) bus->GetPlayPositionFrames(&ignored);
    }
    clock->GetPlayPositionFrames(&frames);
  }
  EvPut64(r, 7, frames);
  LONGLONG position = 0;
  DWORD flag = 0;
  GetClockPosition(&position, &flag);
  EvPut64(r, 0, position);
  EvPutDouble(r, 15, m_playRate);
  const _tag_looppoint range = RecordRangeCopy();  // a control thread may be setting a new one
  EvPut32(r, 128, range.bEnabled ? 1 : 0);
  EvPut32(r, 132, (m_options.load() & QKOPT_REVERSE) ? 1 : 0);
  EvPut32(r, 136, (m_state.mode.load() & QKMODE_PLAYING) ? 1 : 0);
  const double rate = m_cb.wfxMix.nSamplesPerSec;
  EvPut64(r, 11, range.llStartFrames);
  // Slots 11 and 12 hold the range's start and end in frames, 13 and 14 the same points as times.
  // A start of 48000 and length of 96000 at 48000 Hz give an end of 144000 frames, or 30,000,000.
  EvPut64(r, 12, range.llStartFrames + range.llLengthFrames);
  EvPut64(r, 13, EvTime(range.llStartFrames, rate));
  EvPut64(r, 14, EvTime(range.llStartFrames + range.llLengthFrames, rate));
  // Each pair joins a slot of the record to the device's selector for it, filling slots 1 to 6. A
  // failed query is not an error here: QueryDeviceStatistic has zeroed the value, so the slot
  // reads 0.
  static constexpr struct { int field; DWORD selector; } kStats[] = {{4, 16}, {5, 32}, {6, 64}, {3, 1024}, {1, 256},
                                                                     {2, 512}};
  for (const auto& s : kStats) {
    LONGLONG v = 0;
    QueryDeviceStatistic(&v, s.selector);
    EvPut64(r, s.field, v);
  }
}

void CQKMixer::EndPeriodTiming() {
  // The index has not moved since BeginPeriodTiming, so this picks the same record that call
  // filled.
  const int next = (m_timingIndex.load() ^ 1) & 1;
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  EvPut64(m_timing[next], 9, CounterToMicroseconds(c.QuadPart - m_counterNow) * 1000);
  // The duration has to be in the record before the index names it as finished, and the index has
  // to move before the period is marked as over. Otherwise a reader could take an incomplete or
  // outdated record.
  m_timingIndex.store(next);
  m_inPeriod.store(0);
}

// Returns S_FALSE when bit 1 of the flags is missing or processing is off, otherwise S_OK. The
// lock stays held on every return path, so the end message must follow whatever the result was.
HRESULT CQKMixer::OnPeriodBegin(DWORD flags, void* data) {
  // Held until the period's end message. A second begin without an end takes nothing more.
  if (m_lock.IsInitialized() && m_periodLocked.load() == 0) {
    m_lock.Lock();
    m_periodLocked.store(1);
  }
  // Record-client attachments the control side left for the device side take effect here,
  // before the period's fills.
  ProcessPendingReleases();
  if (!(flags & 1)) return S_FALSE;
  // A host transport record: its loop and transport fields update the mixer's.
  if ((flags & 2) && data) ApplyDeviceLoop(0, static_cast<const tQKDEVTIMEINFO*>(data));
  const _tag_looppoint& pending = m_pendingRecordRange;
  _tag_looppoint& live = m_cb.recordRange;
  // Locate leaves a new range pending while playing, and it is taken over here, between fills. The
  // mask records what moved: 1 the enable state, 2 the start, 4 the end. Moving the start from 0
  // to 48000 with the length kept at 96000 gives 6; shortening the length to 48000 as well leaves
  // the end alone and gives 2.
  if (pending.rtStart != live.rtStart || pending.rtLength != live.rtLength || pending.bEnabled != live.bEnabled) {
    DWORD mask = pending.llStartFrames != live.llStartFrames ? 2 : 0;
    if (pending.llStartFrames + pending.llLengthFrames != live.llStartFrames + live.llLengthFrames) mask += 4;
    if (pending.bEnabled != live.bEnabled) mask += 1;
    m_rangeChangeMask = mask;
    // The mask must be worked out before this assignment makes both ranges equal, and the host
    // message must come after it, because the message copies m_cb.
    live = pending;
    PublishRecordRange();
    SendHostMessage(MIXERCB_RECORD_RANGE);
  }
  // The range takeover above comes before this test, so it also happens in periods that render
  // nothing.
  if (!(m_state.run.load() & QKRUN_PROCESSING)) return S_FALSE;
  // One read of the mode decides the whole period, even if another thread changes a bit meanwhile.
  const DWORD mode = m_state.mode.load();
  // This becomes 0 for rendering at the transport's positions and 1 for input monitoring. Modes
  // that fit neither return before any bus is serviced.
  DWORD monitor;
  // Locate stops, moves and restarts the busses without holding the lock, so a period falling in
  // between must leave them alone.
  if (mode & (QKMODE_LOCATING | QKMODE_RELOCATING)) return S_OK;
  if (mode & (QKMODE_PLAYING | QKMODE_TRANSPORT_RUNNING | QKMODE_MONITORING | QKMODE_CUE_PROGRESS))
    StartWorkers((mode & (QKMODE_PLAYING | QKMODE_TRANSPORT_RUNNING)) ? 0 : 1);
  if (mode & (QKMODE_PLAYING | QKMODE_TRANSPORT_RUNNING))
    monitor = 0;
  else if ((mode & (QKMODE_MONITORING | QKMODE_PORT_MONITOR)) &&
           !(mode & (0x4u | 0x80u | 0x100u | 0x200u | 0x400u | 0x400000u | 0x800000u | 0x1000000u)))
    monitor = 1;
  else if ((mode & (QKMODE_CUE_PROGRESS | QKMODE_CUEING)) && m_driverClass && !(m_options.load() & QKOPT_KEEP_AUDIO_OPEN))
    monitor = 0;
  else
    return S_OK;
  // The render-ahead workers are signalled here once the mixer has them.
  ServiceUnroutedBusses(monitor, (flags & 2) ? data : nullptr);
  return S_OK;
}

HRESULT CQKMixer::OnPeriodEnd() {
  // A host reading the mix through its stream follows the devices period by period.
  if ((m_state.mode.load() & QKMODE_PLAYING) && (m_state.host.load() & QKHOST_STREAM_OPEN))
    if (HANDLE e = m_streamEvent.load()) SetEvent(e);
  // The exchange releases the lock only if a begin message took it. An end without a begin, or a
  // second end, therefore does not unlock a lock the period does not hold.
  if (m_periodLocked.exchange(0) != 0) m_lock.Unlock();
  return S_OK;
}

// Busses no output renders (a synth bus without a route for the front pair, or with a record
// client; an input bus without an input port and without a route) are rendered on their own once
// per period for their record clients, at a play rate of exactly 1.0 only. Device thread: the
// bus's client buffer and its double buffer were made on the control side; nothing is allocated.
HRESULT CQKMixer::ServiceUnroutedBusses(DWORD monitor, void* hostRecord) {
  if (!(m_playRate == 1.0)) return S_OK;
  auto* dt = static_cast<tQKDEVTIMEINFO*>(hostRecord);
  auto service = [&](CQKVMixerIn* bus) {
    tQKRECORDCLIENT& c = bus->RecordState().client;
    const DWORD block = bus->GetBlockSize();
    // A bus missing any of its control-side preparations is passed over for this period, since
    // nothing may be allocated here.
    if (!(bus->Flags() & QKBUS_PREPARED) || c.pBuffer == nullptr || block == 0 || bus->DoubleBuffer() == nullptr)
      return;
    // The smaller size wins so that the render cannot run past the client's buffer: a block of 480
    // with a capacity of 256 delivers 256 frames.
    const DWORD n = block < c.dwCapacity ? block : c.dwCapacity;
    WAVEFORMATEX f{};
    bus->GetFormat(&f);
    // Frames the render leaves unwritten then hold silence instead of the previous period's audio.
    QkAudio_FillSilence(&f, c.pBuffer, n);
    // The position is read before rendering, so the client is told where its block starts.
    // Monitoring has no source position and reports 0.
    const LONGLONG at = monitor ? 0 : bus->SourcePosition();
    const HRESULT r =
        bus->RenderPieces(c.pBuffer, n, at, monitor ? QKRENDER_INPUT_RECORD : 0, bus->DoubleBuffer(), 2 * block, dt);
    // On a failed or silent render the client is not called, and its position and frame count
    // still describe the last block it was given.
    if (r < 0 || r == QK_S_RENDER_SILENT) return;
    c.llPosition = at;
    c.lIndex = bus->GetIndex();
    c.lKind = bus->GetBusType();
    c.dwFrames = n;
    CallClientCallback(&c, 66);
    if (!monitor) CallClientCallback(&c, 67);
  };
  for (INT i = 0; i < EvCount(m_synthBusses); ++i) {
    auto* bus = static_cast<CQKVMixerIn*>(EvAt(m_synthBusses, i));
    if (bus->GetRouteTarget(3) == nullptr || bus->RecordClientCount() > 0) service(bus);
  }
  for (INT i = 0; i < EvCount(m_inputBusses); ++i) {
    auto* bus = static_cast<CQKVMixerIn*>(EvAt(m_inputBusses, i));
    if (bus->InputPort() == nullptr && bus->GetRouteTarget(3) == nullptr) service(bus);
  }
  return S_OK;
}

// ---- transport routines ----------------------------------------------------------------------------

HRESULT CQKMixer::CueDevices(LONGLONG position, DWORD unit, const tQKDEVTIMEINFO* record) {
  // This holds when the transport control cues (no device record) while inputs are monitored and
  // the transport is not running. Processing is then switched off for the change and on again at
  // its end. StartRunning, StopRunning and Locate use the same test.
  const bool monitorException =
      record == nullptr && (m_state.mode.load() & QKMODE_MONITORING) && !(m_state.mode.load() & QKMODE_TRANSPORT_RUNNING);
  Lock();
  m_state.mode.fetch_or(QKMODE_CUE_PROGRESS);
  if (monitorException) SetProcessingEnabled(0);
  Unlock();
  // Any early return after CUE_PROGRESS is set has to go through this, or the bit would stay set
  // and processing might stay off.
  auto fail = [&](HRESULT hr) { return EvUndoStep(this, QKMODE_CUE_PROGRESS, monitorException, hr); };
  if (m_state.run.load() & QKRUN_MIDI_PREPARED) {
    const HRESULT midi = CueMIDIPorts(position, unit, record);
    if (FAILED(midi)) return fail(midi);
  }
  const LONGLONG frames = EvFrames(position, m_cb.wfxMix.nSamplesPerSec);
  SendHostMessageAt(MIXERCB_CUED, frames, const_cast<tQKDEVTIMEINFO*>(record));
  SendHostMessageAt(MIXERCB_BUS_POSITION, frames, const_cast<tQKDEVTIMEINFO*>(record));
  for (INT i = 0; i < EvCount(m_ports); ++i) {
    CQKMixerOut* port = EvPort(m_ports, i);
    if (!(port->Flags() & QKPORT_ARMED)) continue;
    HRESULT hr = port->SetRecordPosition(position);
    if (EvPortFailed(hr)) return fail(hr);
  }
  auto cue = [&](tQKLIST* list) -> HRESULT {
    for (INT i = 0; i < EvCount(list); ++i) {
      // Inactive busses are skipped, and the first failure ends the walk, leaving later busses
      // uncued.
      if (!(EvFlags(EvAt(list, i)) & QKBUS_ACTIVE)) continue;
      HRESULT hr = EvAt(list, i)->Cue(position);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  };
  HRESULT hr = cue(m_synthBusses);
  if (SUCCEEDED(hr) && m_metronomeBus && (EvFlags(m_metronomeBus) & QKBUS_ACTIVE)) hr = m_metronomeBus->Cue(position);
  if (SUCCEEDED(hr)) hr = cue(m_fxBusses);
  if (SUCCEEDED(hr)) hr = cue(m_hardwareBusses);
  if (FAILED(hr)) return fail(hr);
  // The results of the input and main busses are not examined, so a refusal there does not fail
  // the cue as one from the lists above does.
  cue(m_inputBusses);
  cue(m_mainBusses);
  Lock();
  // CUE_PROGRESS gives way to CUED under one hold of the lock, so a period sees one or the other.
  // The current position changes only now, once the required busses have accepted the cue.
  m_state.mode.fetch_and(~QKMODE_CUE_PROGRESS);
  m_state.mode.fetch_or(QKMODE_CUED);
  __atomic_store_n(&m_cb.rtCurrentPosition, LONGLONG(position), __ATOMIC_RELAXED);
  if (monitorException) SetProcessingEnabled(1);
  Unlock();
  return S_OK;
}

// Sources start first (synth, metronome, effects), then hardware, input and main busses, and
// finally the armed ports. Only busses with the cued flag are started here, so CueDevices must
// have run before. PLAYING is set last, once all of them have succeeded.
HRESULT CQKMixer::StartRunning(LONGLONG position, DWORD unit, const tQKDEVTIMEINFO* record) {
  const bool monitorException =
      record == nullptr && (m_state.mode.load() & QKMODE_MONITORING) && !(m_state.mode.load() & QKMODE_TRANSPORT_RUNNING);
  Lock();
  if (monitorException) SetProcessingEnabled(0);
  m_state.mode.fetch_or(QKMODE_STARTING);
  Unlock();
  // Monitoring gives way to the transport, and the host hears so before any bus starts.
  // StopRunning sends the matching started message.
  if (m_state.mode.load() & (QKMODE_MONITORING | QKMODE_PORT_MONITOR)) SendHostMessage(MIXERCB_MONITOR_STOPPED);
  auto fail = [&](HRESULT hr) { return EvUndoStep(this, QKMODE_STARTING, monitorException, hr); };
  // A device record of unit 2 gives the sample position: every bus it starts takes it as the
  // position it renders from.
  const bool takePosition = unit == 2 && record != nullptr;
  auto startBus = [&](IQKMixerIn* bus) -> HRESULT { return bus->Start(position, 0); };
  auto startCued = [&](tQKLIST* list) -> HRESULT {
    for (INT i = 0; i < EvCount(list); ++i) {
      if (!(EvFlags(EvAt(list, i)) & QKBUS_CUED)) continue;
      HRESULT hr = startBus(EvAt(list, i));
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  };
  HRESULT hr = startCued(m_synthBusses);
  if (SUCCEEDED(hr) && m_metronomeBus && (EvFlags(m_metronomeBus) & QKBUS_CUED)) hr = startBus(m_metronomeBus);
  if (SUCCEEDED(hr)) hr = startCued(m_fxBusses);
  if (FAILED(hr)) return fail(hr);
  // The lock is held from the hardware busses through the ports, so no period can begin while only
  // some of them are running.
  Lock();
  // Hardware busses get marker 0 where the device set is cued and started further down, and -1
  // where audio is already kept open. StopRunning and Locate put it back to -1.
  const LONGLONG marker = m_driverClass && !(m_options.load() & QKOPT_KEEP_AUDIO_OPEN) ? 0 : -1;
  for (INT i = 0; i < EvCount(m_hardwareBusses) && SUCCEEDED(hr); ++i) {
    auto* bus = static_cast<CQKMixerIn*>(EvAt(m_hardwareBusses, i));
    if (!(bus->Flags() & QKBUS_CUED)) continue;
    bus->SetStartMarker(marker);
    hr = startBus(bus);
  }
  bool inputStarted = false;
  for (INT i = 0; i < EvCount(m_inputBusses) && SUCCEEDED(hr); ++i)
    if (EvFlags(EvAt(m_inputBusses, i)) & QKBUS_CUED) {
      hr = startBus(EvAt(m_inputBusses, i));
      inputStarted = true;
    }
  if (SUCCEEDED(hr)) hr = startCued(m_mainBusses);
  bool recording = inputStarted;
  bool armed = false;
  for (INT i = 0; i < EvCount(m_ports) && SUCCEEDED(hr); ++i) {
    CQKMixerOut* port = EvPort(m_ports, i);
    if (!(port->Flags() & QKPORT_ARMED)) continue;
    // An armed port returning E_NOTIMPL does not fail the start. With one such port, hr stays S_OK
    // but recording is false, so the mixer plays without RECORDING set.
    HRESULT p = port->StartRecord(position);
    armed = true;
    recording = p == S_OK;
    if (EvPortFailed(p)) hr = p;
  }
  if (!armed) recording = inputStarted;
  // Busses a hardware bus started as its inputs count as started by this start too.
  if (SUCCEEDED(hr) && takePosition) {
    // The test is for STARTED, not CUED, because it also has to reach busses started indirectly.
    // It runs before the lock is released, so the first period already renders from the given
    // position.
    for (tQKLIST* list : {m_synthBusses, m_fxBusses, m_inputBusses, m_mainBusses})
      for (INT i = 0; i < EvCount(list); ++i)
        if (CQKVMixerIn* v = VirtualBusOf(EvAt(list, i)))
          if (v->Flags() & QKBUS_STARTED) v->SetRenderPosition(position);
    if (CQKVMixerIn* v = m_metronomeBus ? VirtualBusOf(m_metronomeBus) : nullptr)
      if (v->Flags() & QKBUS_STARTED) v->SetRenderPosition(position);
    for (INT i = 0; i < EvCount(m_hardwareBusses); ++i) {
      auto* h = static_cast<CQKMixerIn*>(EvAt(m_hardwareBusses, i));
      if (h->Flags() & QKBUS_STARTED) h->SetRenderPosition(position);
    }
  }
  Unlock();
  if (FAILED(hr)) return fail(hr);
  Lock();
  // The cued and starting bits go and PLAYING arrives within one hold of the lock, so the next
  // period finds the complete change.
  m_state.mode.fetch_and(~(QKMODE_CUED | QKMODE_STARTING));
  m_state.mode.fetch_or(QKMODE_PLAYING | (recording ? QKMODE_RECORDING : 0));
  if (m_driverClass && !(m_options.load() & QKOPT_KEEP_AUDIO_OPEN)) {
    // The device set must be cued before it is started. This applies only to a driver class whose
    // audio is not kept open between transport runs.
    hr = CueDeviceSet();
    if (SUCCEEDED(hr)) hr = StartDeviceSet();
    if (FAILED(hr)) {
      Unlock();
      return fail(hr);
    }
  }
  // Processing returns only after PLAYING is set, so the first period let through takes the
  // transport branch and not the monitoring one.
  if (monitorException) SetProcessingEnabled(1);
  Unlock();
  SendHostMessage(MIXERCB_STARTED);
  return hr;
}

// Stops ports and hardware busses first and synth busses last, so the sources that started first
// end last. Results of the single stops are ignored and the routine returns S_OK.
HRESULT CQKMixer::StopRunning(const tQKDEVTIMEINFO* record) {
  const bool monitorException =
      record == nullptr && (m_state.mode.load() & QKMODE_MONITORING) && !(m_state.mode.load() & QKMODE_TRANSPORT_RUNNING);
  Lock();
  // The playing bit is cleared before any bus stops. The stops below run without the lock, and a
  // period between them must no longer see the transport as playing.
  m_state.mode.fetch_and(~(QKMODE_CUED | QKMODE_PLAYING));
  m_state.mode.fetch_or(QKMODE_STOPPING);
  m_state.run.fetch_and(~QKRUN_RECORD_FLAG25);
  if (monitorException) SetProcessingEnabled(0);
  Unlock();
  for (INT i = 0; i < EvCount(m_ports); ++i)
    if (EvPort(m_ports, i)->Flags() & QKPORT_ARMED) EvPort(m_ports, i)->StopRecord();
  for (INT i = 0; i < EvCount(m_hardwareBusses); ++i) {
    auto* bus = static_cast<CQKMixerIn*>(EvAt(m_hardwareBusses, i));
    // Cued busses are included as well as started ones, so a cue that was never followed by a
    // start is undone too.
    if (!(bus->Flags() & (QKBUS_CUED | QKBUS_STARTED))) continue;
    bus->Stop();
    bus->SetStartMarker(-1);
  }
  for (tQKLIST* list : {m_inputBusses, m_mainBusses, m_fxBusses})
    for (INT i = 0; i < EvCount(list); ++i)
      if (EvFlags(EvAt(list, i)) & (QKBUS_CUED | QKBUS_STARTED)) EvAt(list, i)->Stop();
  if (m_metronomeBus && (EvFlags(m_metronomeBus) & (QKBUS_CUED | QKBUS_STARTED))) m_metronomeBus->Stop();
  for (INT i = 0; i < EvCount(m_synthBusses); ++i)
    if (EvFlags(EvAt(m_synthBusses, i)) & (QKBUS_CUED | QKBUS_STARTED)) EvAt(m_synthBusses, i)->Stop();
  if (m_state.mode.load() & (QKMODE_MONITORING | QKMODE_PORT_MONITOR)) {
    SendHostMessage(MIXERCB_MONITOR_STARTED);
    SendHostMessage(MIXERCB_MONITOR_BLOCK, 0, &m_cb.wfxMix);
  }
  Lock();
  m_state.mode.fetch_and(~QKMODE_STOPPING);
  if (monitorException) SetProcessingEnabled(1);
  Unlock();
  // RECORDING outlives the other bits and is cleared only after the ports and busses have stopped
  // and the host has its messages.
  m_state.mode.fetch_and(~QKMODE_RECORDING);
  return S_OK;
}

// Moves the transport, changes the record range, or both. A negative position leaves ports, busses
// and m_startPosition alone and only handles the range. While playing, busses are stopped, moved,
// cued and started again; otherwise they stay stopped at the new position.
HRESULT CQKMixer::Locate(LONGLONG position, LONGLONG end, DWORD unit, _tag_looppoint* loop,
                         const tQKDEVTIMEINFO* record) {
  const bool monitorException =
      record == nullptr && (m_state.mode.load() & QKMODE_MONITORING) && !(m_state.mode.load() & QKMODE_TRANSPORT_RUNNING);
  Lock();
  if (monitorException) SetProcessingEnabled(0);
  // OnPeriodBegin returns early while this bit is set, which allows the busses to be changed below
  // without holding the lock.
  m_state.mode.fetch_or(QKMODE_LOCATING);
  Unlock();
  // A length of -1 means "keep the current one" and is left as it is. Any other length below the
  // minimum, such as 0, is raised to it, and the caller's structure is changed by this.
  if (loop && loop->rtLength != -1 && loop->rtLength < m_oneMillisecond) loop->rtLength = m_oneMillisecond;
  // Visits active hardware, input, effect and synth busses, then the metronome. Main busses are
  // not among them.
  auto forActive = [&](auto&& f) {
    for (tQKLIST* list : {m_hardwareBusses, m_inputBusses, m_fxBusses, m_synthBusses})
      for (INT i = 0; i < EvCount(list); ++i)
        if (EvFlags(EvAt(list, i)) & QKBUS_ACTIVE) f(EvAt(list, i));
    if (m_metronomeBus && (EvFlags(m_metronomeBus) & QKBUS_ACTIVE)) f(m_metronomeBus);
  };
  if (position >= 0) {
    for (INT i = 0; i < EvCount(m_ports); ++i)
      if (EvPort(m_ports, i)->Flags() & QKPORT_ARMED) EvPort(m_ports, i)->StopRecord();
    forActive([&](IQKMixerIn* bus) {
      bus->Stop();
      bus->UpdatePosition(position, end, loop);
      if (HardwareBusOf(bus)) static_cast<CQKMixerIn*>(bus)->SetStartMarker(-1);
    });
  }
  const DWORD rate = m_cb.wfxMix.nSamplesPerSec;
  // The ranges under the lock: the period takes the pending one over on the device thread.
  Lock();
  // The work starts from the live range, so a pending range that no period has taken yet is
  // replaced, not merged.
  _tag_looppoint range = m_cb.recordRange;
  if (loop) {
    // In the loop, -1 for start or length and 0xFFFFFFFF for the enable state mean unchanged. The
    // start's frames are recomputed in either case; at 48000 Hz a start of 10,000,000 gives 48000.
    if (loop->rtStart != -1) range.rtStart = loop->rtStart;
    range.llStartFrames = EvFrames(range.rtStart, rate);
    if (loop->rtLength != -1) {
      range.rtLength = loop->rtLength;
      range.llLengthFrames = EvFrames(range.rtLength, rate);
    }
    range.dwReserved = loop->dwReserved;
    if (loop->bEnabled != 0xFFFFFFFFu) range.bEnabled = loop->bEnabled;
  }
  m_pendingRecordRange = range;
  const bool playing = (m_state.mode.load() & QKMODE_PLAYING) != 0;
  // While stopped, the range takes effect at once, and the next period finds both ranges equal and
  // sends no range message. While playing, only the pending copy changes, and OnPeriodBegin takes
  // it over with its mask and message.
  if (!playing) {
    m_cb.recordRange = range;
    PublishRecordRange();
  }
  Unlock();
  if (position >= 0) m_startPosition = position;
  if (!playing) {
    // Unit 1 is a time and is converted for the message, so 5,000,000 at 48000 Hz is sent as
    // 24000. Positions in units 2 and 4 go out as they are.
    if (position >= 0)
      SendHostMessageAt(MIXERCB_TRANSPORT_INFO, unit == 1 ? EvFrames(position, rate) : position,
                        const_cast<tQKDEVTIMEINFO*>(record));
  } else if (position >= 0) {
    __atomic_store_n(&m_cb.rtCurrentPosition, LONGLONG(position), __ATOMIC_RELAXED);
    SendHostMessageAt(MIXERCB_LOCATED, EvFrames(position, rate));
    for (INT i = 0; i < EvCount(m_ports); ++i)
      if (EvPort(m_ports, i)->Flags() & QKPORT_ARMED) EvPort(m_ports, i)->SetRecordPosition(position);
    // All busses are cued in one pass and started in another, so none runs before the rest have
    // reached the new position. Armed ports begin recording between the two passes.
    forActive([&](IQKMixerIn* bus) {
      if (HardwareBusOf(bus)) static_cast<CQKMixerIn*>(bus)->SetStartMarker(-1);
      bus->Cue(position);
    });
    for (INT i = 0; i < EvCount(m_ports); ++i)
      if (EvPort(m_ports, i)->Flags() & QKPORT_ARMED) EvPort(m_ports, i)->StartRecord(position);
    forActive([&](IQKMixerIn* bus) { bus->Start(position, 0); });
  }
  Lock();
  // Cleared only after the restart, so the next period that renders finds every bus moved.
  m_state.mode.fetch_and(~QKMODE_LOCATING);
  if (monitorException) SetProcessingEnabled(1);
  Unlock();
  return S_OK;
}
