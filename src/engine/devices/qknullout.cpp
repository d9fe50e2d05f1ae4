// The null playback device: a wave-out device without a driver, consuming its buffers at the pace
// of the millisecond clock.
#include <cmath>

#include "base/qkresult.h"
#include "base/qktimer.h"
#include "engine/devices/qkwaveout.h"

namespace {
// The acquire load lets Write and PlayRound look at a header's flags without relying on a plain
// read.
DWORD HFlags(const WAVEHDR* h) { return __atomic_load_n(&h->dwFlags, __ATOMIC_ACQUIRE); }
// Holds the section until the scope ends, on early returns too. Critical sections can be entered
// again by their owner, which Close relies on when it calls Stop, and PlayRound when it calls
// Write.
struct Guard {
  explicit Guard(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~Guard() { LeaveCriticalSection(cs_); }
  CRITICAL_SECTION* cs_;
};
}  // namespace

HRESULT CNullAudioOutput::InitDevice() {
  SetName(m_name, WaveText(m_deviceId == kWaveMapper ? kTextNullMapper : kTextNullDevice));
  m_extrapolate = false;
  m_minFill = 256;
  m_granularity = 1;
  // The sections are set up once, however often InitDevice runs, because initialising one again
  // while it is in use would break it.
  if (!m_locks) {
    InitializeCriticalSection(&m_lockA);
    InitializeCriticalSection(&m_lockB);
    m_locks = true;
  }
  return S_OK;
}

STDMETHODIMP CNullAudioOutput::GetDisplayName(LPWSTR buffer, DWORD size) { return CopyName(buffer, size, m_name); }

STDMETHODIMP CNullAudioOutput::IsFormatSupported(const WAVEFORMATEX* format) { return format ? S_OK : E_POINTER; }

// Plans the buffers, resets the counters, then starts the pump thread and tells the callback. The
// thread sleeps without a timeout until Start signals m_wake. If an event or the thread cannot be
// had, everything made so far is undone.
STDMETHODIMP CNullAudioOutput::Open(const WAVEFORMATEX* format, void** buffers, DWORD* frames, DWORD* count,
                                    LONGLONG* latency, AudioDeviceCallback callback, ULONGLONG context) {
  if (!format || !callback) return E_POINTER;
  if (m_state.load() & kOpen) return QK_E_ALLOCATED;
  m_format = *format;
  // Only the fixed part of the format is copied, so the size of any extra bytes is set to zero.
  m_format.cbSize = 0;
  if (m_format.wFormatTag == kWaveTagPrivatePcm) m_format.wFormatTag = WAVE_FORMAT_PCM;
  HRESULT hr = PlanBuffers(buffers, frames, count, latency);
  if (FAILED(hr)) return hr;
  for (DWORD i = 0; i < m_count; ++i) {
    m_headers[i]->dwFlags = WHDR_PREPARED;
    m_headers[i]->dwBufferLength = 0;
  }
  // Must be set before the thread is created, since Pump returns at once when kOpen is clear.
  m_state = kOpen;
  m_callback = callback;
  m_context = context;
  m_ring = 0;
  m_queuedCount = 0;
  m_queued = m_submitted = m_held = 0;
  m_toSkip = m_skipped = 0;
  m_bytesSubmitted = 0;
  m_command = kCmdOpening;
  // Both events are manual-reset: m_wake stays signalled until Pump resets it, so a signal sent
  // while Pump is busy is kept.
  m_wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_preroll = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_timeout = INFINITE;
  m_thread = m_wake && m_preroll ? CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr) : nullptr;
  if (!m_thread) {
    m_state = 0;
    if (m_wake) CloseHandle(m_wake);
    if (m_preroll) CloseHandle(m_preroll);
    m_wake = m_preroll = nullptr;
    FreeBuffers();
    return E_OUTOFMEMORY;
  }
  if (!Callback(0)) {
    Close();
    return E_UNEXPECTED;
  }
  TellSinks(kOpened);
  return S_OK;
}

// Stops a running or paused device, then ends the thread before its handles and buffers are
// released. It waits for m_thread, so it cannot finish if called on that thread.
STDMETHODIMP CNullAudioOutput::Close() {
  {
    Guard lock(&m_lockA);
    if (!(m_state.load() & kOpen)) return QK_E_NOTENABLED;
    if (m_state.load() & (kRunning | kPaused)) Stop();
    if (!Callback(1)) return E_UNEXPECTED;
    TellSinks(kClosed);
    m_timeout = INFINITE;
    m_command = kCmdClosing;
    m_state &= ~kOpen;
    m_command = kCmdIdle;
  }
  // The lock is already released here, because the pump may need m_lockA to finish its round;
  // waiting with it held would block both. kOpen was cleared first, so the woken thread leaves its
  // loop.
  SetEvent(m_wake);
  SetEvent(m_preroll);
  WaitForSingleObject(m_thread, INFINITE);
  m_callback = nullptr;
  m_context = 0;
  CloseHandle(m_thread);
  CloseHandle(m_wake);
  CloseHandle(m_preroll);
  m_thread = m_wake = m_preroll = nullptr;
  FreeBuffers();
  return S_OK;
}

// With fewer than m_target frames queued and no pause, this only begins the pre-roll: it sets
// kRunning and kPaused together and returns before the sinks are told of a start. A later call
// finds kPaused set and goes on to real playback.
STDMETHODIMP CNullAudioOutput::Start(DWORD startTimeMs) {
  if (!(m_state.load() & kOpen)) return QK_E_NOTENABLED;
  {
    Guard lock(&m_lockA);
    const DWORD state = m_state.load();
    if (m_queued < m_target && !(state & kPaused)) {
      m_startTime = startTimeMs;
      if (m_clock || m_ownMaster) PrepareRatio(false);
      m_state = state | kRunning | kPaused;
      m_command = kCmdPreroll;
      m_prerollFailed = false;
      SetEvent(m_wake);
      return S_OK;
    }
    const bool afterCue = (state & kPaused) && !(state & kRunning);
    m_state = (state | kRunning) & ~kPaused;
    m_command = kCmdPlay;
    // Both bits set means a pre-roll came before, and its start time is kept over the argument.
    if (!((state & kPaused) && (state & kRunning))) m_startTime = startTimeMs;
    m_startTick = QkGetMillisec();
    // Converts milliseconds to frames, rounded: 500 ms at 48000 Hz gives 24000.
    if (afterCue) m_startFrames = LONGLONG(double(m_startTime) * 1e-3 * m_format.nSamplesPerSec + 0.5);
    SetEvent(m_wake);
  }
  Callback(4);
  TellSinks(kStarted, LONGLONG(m_startTime) * 10000);
  return S_OK;
}

STDMETHODIMP CNullAudioOutput::Stop() {
  if (!(m_state.load() & kOpen)) return QK_E_NOTENABLED;
  {
    Guard lock(&m_lockA);
    // Tested before the state bits are cleared below, so that a pre-roll still waiting for data is
    // let go.
    if ((m_state.load() & kPaused) && m_command.load() == kCmdPreroll) SetEvent(m_preroll);
    m_state &= ~(kRunning | kPaused | kSourceEnded);
    m_command = kCmdPlay;
    m_queued = m_submitted = m_held = 0;
    m_bytesSubmitted = 0;
    m_ring = 0;
    m_queuedCount = 0;
    m_toSkip = m_skipped = 0;
    m_timeout = INFINITE;
    for (DWORD i = 0; i < m_count; ++i) {
      m_headers[i]->dwFlags = WHDR_PREPARED;
      m_headers[i]->dwBufferLength = 0;
    }
  }
  Callback(5);
  TellSinks(kStopped);
  return S_OK;
}

// The length is replaced and not added to, so frames must count everything in the buffer,
// including what an earlier fill left there. Data that is not the start of one of the device's
// buffers is refused, as is a buffer still queued.
STDMETHODIMP CNullAudioOutput::Write(void* data, DWORD frames) {
  WAVEHDR* h = nullptr;
  for (DWORD i = 0; i < m_count; ++i)
    if (m_headers[i]->lpData == data) h = m_headers[i];
  if (!h) return E_INVALIDARG;
  if (HFlags(h) & WHDR_INQUEUE) return E_ACCESSDENIED;
  Guard lock(&m_lockA);
  if (frames > m_capacity) frames = m_capacity;
  h->dwFlags |= WHDR_INQUEUE;
  h->dwBufferLength = m_format.nBlockAlign * frames;
  m_queued += frames;
  m_submitted += frames;
  ++m_queuedCount;
  m_bytesSubmitted += h->dwBufferLength;
  // Enough is queued to start, so a waiting pre-roll is released.
  if (m_queued >= m_target) {
    SetEvent(m_preroll);
    m_command = kCmdPlay;
  }
  return S_OK;
}

// The position is the start time plus the clock time since Start: start 500, tick 1000 and now
// 1250 give 750 ms, or 7500000 units of 100 ns. The DWORD arithmetic stays right when the
// millisecond clock wraps. When not running, the result is the start time alone.
STDMETHODIMP CNullAudioOutput::GetPositionTime(LONGLONG* time) {
  if (!time) return E_POINTER;
  const DWORD now = (m_state.load() & kRunning) ? QkGetMillisec() : m_startTick;
  *time = LONGLONG(DWORD(now + m_startTime - m_startTick)) * 10000;
  return S_OK;
}

STDMETHODIMP CNullAudioOutput::GetRenderedTime(LONGLONG* time) { return GetPositionTime(time); }

// Derived from the clock and not from buffers, so it includes the start time: 7500000 units at
// 48000 Hz are 36000 frames.
STDMETHODIMP CNullAudioOutput::GetPlayedFrames(ULONGLONG* frames) {
  if (!frames) return E_POINTER;
  *frames = 0;
  if (!(m_state.load() & kOpen)) return E_UNEXPECTED;
  LONGLONG t = 0;
  GetPositionTime(&t);
  *frames = ULONGLONG(std::llround(double(m_format.nSamplesPerSec) * double(t) * 1e-7));
  return S_OK;
}

STDMETHODIMP CNullAudioOutput::SetRate(double ratio) {
  m_ratio = ratio;
  return S_OK;
}

// Reports the nominal rate, as there is no hardware to measure. Either pointer may be null; a
// device that is paused but not running reports 0 frames.
STDMETHODIMP CNullAudioOutput::GetMeasuredRate(double* rate, ULONGLONG* frames) {
  const DWORD state = m_state.load();
  if (!(state & (kRunning | kPaused))) return S_FALSE;
  if (rate) *rate = m_format.nSamplesPerSec;
  if (frames) {
    *frames = 0;
    if (state & kRunning) GetPlayedFrames(frames);
  }
  return S_OK;
}

STDMETHODIMP CNullAudioOutput::SetLatency(LONGLONG latency) {
  Guard lock(&m_lockA);
  // Converts 100 ns units to frames: 1000000 (100 ms) at 48000 Hz gives 4800.
  m_target = std::llround(double(m_format.nSamplesPerSec) * double(latency) * 1e-7);
  return S_OK;
}

STDMETHODIMP CNullAudioOutput::GetProperty(DWORD id, DWORD* value) {
  if (!value) return E_POINTER;
  if (id > 65) return S_FALSE;
  switch (id) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 64: *value = 0; return S_OK;
    case 11: *value = 2; return S_OK;
    case 22: *value = 1; return S_OK;
    case 18: case 23: case 24: case 25: case 26: case 27: case 28: case 48: case 65:
      return CWaveAudioOutput::GetProperty(id, value);
    default: return S_FALSE;
  }
}

STDMETHODIMP CNullAudioOutput::SetProperty(DWORD id, const DWORD* value) {
  if (!value) return E_POINTER;
  switch (id) {
    case 23: case 24: case 25: case 65: return CWaveAudioOutput::SetProperty(id, value);
    default: TellSinks(kChanged); return S_FALSE;
  }
}

// The old references are dropped first. When the device is its own master only a flag is set,
// since a counted reference to itself would keep it alive for good. The query results are not
// checked, so an interface the master lacks is expected to leave its pointer null.
STDMETHODIMP CNullAudioOutput::SetSyncMaster(IAudioOut* master) {
  if (m_masterOut) m_masterOut->Release();
  if (m_masterIn) m_masterIn->Release();
  m_masterOut = nullptr;
  m_masterIn = nullptr;
  m_ownMaster = false;
  if (!master) {
    m_ratio = 1.0;
  } else if (master == static_cast<IAudioOut*>(this)) {
    m_ownMaster = true;
  } else {
    master->QueryInterface(IID_IAudioOut, reinterpret_cast<void**>(&m_masterOut));
    master->QueryInterface(IID_IAudioIn, reinterpret_cast<void**>(&m_masterIn));
  }
  return S_OK;
}

STDMETHODIMP CNullAudioOutput::SetReferenceClock(IReferenceClock* clock) {
  if (m_clock) m_clock->Release();
  m_clock = clock;
  if (m_clock) m_clock->AddRef();
  return S_OK;
}

// Wakes on m_wake or after m_timeout, which PlayRound sets to about one buffer's duration, so
// playback goes on without further signals while the command remains kCmdPlay.
DWORD WINAPI CNullAudioOutput::Pump() {
  while (m_state.load() & kOpen) {
    WaitForSingleObject(m_wake, m_timeout.load());
    if (!(m_state.load() & kOpen)) break;
    ++m_wakes;
    const DWORD command = m_command.load();
    switch (command) {
      case kCmdClosing:
      case kCmdOpening:
      case kCmdCloseDriver: ResetEvent(m_wake); break;
      case kCmdPreroll:
        ResetEvent(m_wake);
        NullPreroll();
        break;
      case kCmdPlay: {
        const DWORD state = m_state.load();
        if ((state & kRunning) && !(state & kSourceEnded)) {
          // Reset before the round, so that a signal arriving during it is still there for the
          // next wait.
          ResetEvent(m_wake);
          PlayRound();
        } else {
          ResetEvent(m_wake);
        }
        break;
      }
      default: ResetEvent(m_wake); break;
    }
  }
  return 0;
}

void CNullAudioOutput::NullPreroll() {
  // The null device's headers complete as soon as they are written, so the pre-roll is the
  // driver pre-roll with done headers.
  PrerollRound();
  // Clearing WHDR_INQUEUE under the lock makes the filled headers available to Write again.
  Guard lock(&m_lockA);
  for (DWORD i = 0; i < m_count; ++i)
    if (HFlags(m_headers[i]) & WHDR_INQUEUE) m_headers[i]->dwFlags = WHDR_PREPARED | WHDR_DONE;
}

// Each pass works out under the lock how much is wanted, fills a buffer through the callback
// without the lock, then takes it again to queue the result. It repeats until the target is
// reached or no data comes.
void CNullAudioOutput::PlayRound() {
  const DWORD align = m_format.nBlockAlign;
  for (;;) {
    EnterCriticalSection(&m_lockA);
    if (!(m_state.load() & (kRunning | kPaused | kSourceEnded))) {
      LeaveCriticalSection(&m_lockA);
      break;
    }
    Reclaim();
    ULONGLONG played = 0;
    GetPlayedFrames(&played);
    // The clock does the consuming: 9600 frames submitted and 4800 played leave 4800 queued. A
    // clock that has run past the data gives a negative number, which becomes 0.
    m_queued = m_submitted - LONGLONG(played);
    if (m_queued < 0) m_queued = 0;
    WAVEHDR* h = m_headers[m_ring];
    DWORD room = 0;
    const DWORD ask = PlayAsk(h, &room);
    const DWORD index = m_ring;
    // New data goes behind what the buffer already holds; those frames are counted in have and
    // added to the answer for Write.
    BYTE* at = reinterpret_cast<BYTE*>(h->lpData) + h->dwBufferLength;
    const DWORD have = h->dwBufferLength / align;
    LeaveCriticalSection(&m_lockA);
    if (!ask || !(m_state.load() & kRunning)) break;
    const LONGLONG answer = Callback(2, index, at, ask, room);
    if (answer < 0) break;
    const LONGLONG frames = answer + have;
    EnterCriticalSection(&m_lockA);
    bool wrote = false;
    // Checked again because Stop may have run during the callback and reset the counters; the data
    // is then dropped.
    if ((m_state.load() & kRunning) && frames > 0) {
      Reclaim();
      Write(h->lpData, DWORD(frames));
      // Marked done at once, since no driver will ever complete the header.
      h->dwFlags = WHDR_PREPARED | WHDR_DONE;
      m_ring = (m_ring + 1) % m_count;
      m_timeout = INFINITE;
      wrote = true;
    }
    const bool again = wrote && !(HFlags(m_headers[m_ring]) & WHDR_INQUEUE) && m_queued < m_target;
    LeaveCriticalSection(&m_lockA);
    if (!again) break;
  }
  // One buffer's duration until the next top-up.
  const DWORD rate = m_format.nSamplesPerSec;
  // With a target of 4800 frames, 4 buffers and 48000 Hz, one buffer holds 1200 frames, so per is
  // 250000 units and the timeout 25 ms.
  const LONGLONG per = rate && m_count ? std::llround(double(m_target / m_count) / rate * 1e7) : 0;
  m_timeout = DWORD(per / 10000);
  TellSinks(kWoke, kCmdPlay);
}
