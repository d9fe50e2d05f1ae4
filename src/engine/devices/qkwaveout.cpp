// The wave-out playback device and its drift correction.
#include "engine/devices/qkwaveout.h"

#include <cmath>
#include <new>

#include "audio/formats/qksampletype.h"
#include "base/qkconvert.h"
#include "base/qkerrorhandler.h"
#include "base/qkresult.h"
#include "base/qktimer.h"

namespace {
constexpr size_t kHdr = sizeof(WAVEHDR);
// The driver changes dwFlags on its own side while this class looks at it, and neither lock covers
// that. The acquire load makes a header seen as done carry with it what the driver wrote before
// setting the bit.
DWORD Flags(const WAVEHDR* h) { return __atomic_load_n(&h->dwFlags, __ATOMIC_ACQUIRE); }
// Drops just the given bits in one atomic step. The prepared bit must survive, or the header could
// not be written again without a new waveOutPrepareHeader, and a plain read and write could lose a
// bit the driver sets in between.
void Clear(WAVEHDR* h, DWORD bits) { __atomic_fetch_and(&h->dwFlags, ~bits, __ATOMIC_ACQ_REL); }

// Close calls Stop, and Start, PlayRound and PrerollRound call Write, with lock A already held.
// That works because the thread that owns a critical section may enter it again, as long as each
// entry gets its own leave.
struct LockA {
  explicit LockA(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~LockA() { LeaveCriticalSection(cs_); }
  CRITICAL_SECTION* cs_;
};
}  // namespace

// Until Open sets the real format, this default gives the latency, position and sync methods a
// rate and a block size that are not zero.
CWaveAudioOutput::CWaveAudioOutput(UINT deviceId) : m_deviceId(deviceId) { m_format = MakePcm(2, 44100, 16); }

// An open device is closed first, while the sinks are still there to hear of it and the locks that
// Close enters still exist.
CWaveAudioOutput::~CWaveAudioOutput() {
  if (m_state.load() & kOpen) Close();
  for (auto& s : m_sinks) s.sink->Release();
  if (m_masterOut) m_masterOut->Release();
  if (m_masterIn) m_masterIn->Release();
  if (m_clock) m_clock->Release();
  if (m_locks) {
    DeleteCriticalSection(&m_lockA);
    DeleteCriticalSection(&m_lockB);
  }
}

STDMETHODIMP CWaveAudioOutput::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IAudioOut) {
    *out = static_cast<IAudioOut*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) CWaveAudioOutput::AddRef() { return m_ref.Add(); }
STDMETHODIMP_(ULONG) CWaveAudioOutput::Release() {
  ULONG n = m_ref.Drop();
  if (!n) delete this;
  return n;
}

// Must run before the methods that take lock A or B, since it creates them. A failed caps query is
// not an error: the name and flags stay as they were. A second call reads the caps again, but
// m_locks keeps the critical sections from being initialized twice.
HRESULT CWaveAudioOutput::InitDevice() {
  if (waveOutGetDevCapsW(m_deviceId, &m_caps, sizeof m_caps) == MMSYSERR_NOERROR) {
    // One character longer than szPname and zeroed, so the name is terminated even if the driver
    // fills the whole field.
    WCHAR name[MAXPNAMELEN + 1] = {};
    std::memcpy(name, m_caps.szPname, sizeof m_caps.szPname);
    SetName(m_name, name);
    // A device that does not claim sample-accurate positions may report the same position for a
    // while, so Played fills the gaps from the millisecond timer. Property 23 can override this
    // choice.
    m_extrapolate = !(m_caps.dwSupport & WAVECAPS_SAMPLEACCURATE);
    m_minFill = 256;
    m_granularity = 1;
  }
  if (!m_locks) {
    InitializeCriticalSection(&m_lockA);
    InitializeCriticalSection(&m_lockB);
    m_locks = true;
  }
  return S_OK;
}

// ---- names and sinks ---------------------------------------------------------------------------
STDMETHODIMP CWaveAudioOutput::GetDisplayName(LPWSTR buffer, DWORD size) {
  if (!buffer || !size) return E_INVALIDARG;
  return CopyName(buffer, size, m_display[0] ? m_display : m_name);
}

STDMETHODIMP CWaveAudioOutput::GetChannelNames(LPWSTR left, DWORD leftSize, LPWSTR right, DWORD rightSize) {
  WCHAR dl[kNameChars] = {}, dr[kNameChars] = {};
  GetDefaultChannelNames(dl, kNameChars, dr, kNameChars);
  if (left && leftSize) CopyName(left, leftSize, m_left[0] ? m_left : dl);
  if (right && rightSize) CopyName(right, rightSize, m_right[0] ? m_right : dr);
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput::SetChannelNames(LPCWSTR left, LPCWSTR right) {
  if (left) SetName(m_left, left);
  if (right) SetName(m_right, right);
  return S_OK;
}

// The defaults are made from the driver's name, not from the display name, and each side is
// written only if its buffer is given.
STDMETHODIMP CWaveAudioOutput::GetDefaultChannelNames(LPWSTR left, DWORD leftSize, LPWSTR right, DWORD rightSize) {
  WCHAR l[kNameChars] = {}, r[kNameChars] = {};
  QkChannelizeStereoName(m_name, l, int(kNameChars), r, int(kNameChars));
  if (left && leftSize) CopyName(left, leftSize, l);
  if (right && rightSize) CopyName(right, rightSize, r);
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput::AdviseSink(IAudioOutNotify* sink, ULONGLONG cookie, DWORD* id) {
  if (!sink) return E_POINTER;
  // New sinks go at the back, so ids rise along the list and the last one plus one is free. With
  // 0, 1 and 2 held the next is 3, and it is still 3 after sink 1 leaves.
  const DWORD next = m_sinks.empty() ? 0 : m_sinks.back().id + 1;
  m_sinks.push_back(SinkNode{sink, next, cookie});
  sink->AddRef();
  if (id) *id = next;
  return S_OK;
}

// Drops the reference taken by AdviseSink. An unknown id is no error and also returns S_OK.
STDMETHODIMP CWaveAudioOutput::UnadviseSink(DWORD id) {
  for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it)
    if (it->id == id) {
      it->sink->Release();
      m_sinks.erase(it);
      break;
    }
  return S_OK;
}

// Runs on the thread of the caller, which for kWoke is the playback thread. The list is walked
// directly, so a sink must not advise or unadvise from inside a notification: either could
// invalidate the walk. The value reaches only OnStarted, as a time in 100 ns units, and OnWoke, as
// the command.
void CWaveAudioOutput::TellSinks(Note note, LONGLONG value) {
  IAudioOut* self = this;
  for (auto& s : m_sinks) {
    switch (note) {
      case kOpened: s.sink->OnOpened(self, s.cookie); break;
      case kClosed: s.sink->OnClosed(self, s.cookie); break;
      case kStarted: s.sink->OnStarted(self, value, s.cookie); break;
      case kCued: s.sink->OnCued(self, 0, s.cookie); break;
      case kStopped: s.sink->OnStopped(self, 0, s.cookie); break;
      case kChanged: s.sink->OnPropertyChanged(self, 0, 0, s.cookie); break;
      case kWoke: s.sink->OnWoke(self, s.cookie, DWORD(value)); break;
    }
  }
}

// Message 0 goes out on open, 1 on close, 2 to ask for frames, 4 after a start and 5 after a stop.
// An answer of 0 to message 0 or 1 refuses the step, so the answer without a callback is 1. For
// message 2 the answer is the number of frames placed at data, or a negative value when there are
// none to come.
LONGLONG CWaveAudioOutput::Callback(DWORD message, DWORD index, void* data, DWORD asked, DWORD room) {
  if (!m_callback) return 1;
  return m_callback(static_cast<IAudioOut*>(this), message, m_context, index, data, asked, room, 0);
}

// ---- format probe ------------------------------------------------------------------------------
HRESULT CWaveAudioOutput::ProbeFormat(WAVEFORMATEX* f, bool query) const {
  (void)query;
  // WAVE_FORMAT_QUERY only asks the driver whether it takes the format; no device is opened, so
  // there is no handle to close.
  auto ask = [&](const WAVEFORMATEX* g) { return waveOutOpen(nullptr, m_deviceId, g, 0, 0, WAVE_FORMAT_QUERY); };
  // Formats other than 24-bit are asked for as they are and left unchanged. A 24-bit one is tried
  // as extensible first, then as plain PCM at 24 and 32 bits in the order set by property 67, and
  // the caller's format becomes the last one tried, even when that one fails too.
  if (f->wBitsPerSample != 24) return WaveMMResultToHResult(ask(f));
  const DWORD rate = f->nSamplesPerSec;
  WAVEFORMATEXTENSIBLE e = MakeExtensible(2, rate, 24, 24, 3);
  MMRESULT r = ask(&e.Format);
  if (r == MMSYSERR_NOERROR) {
    // Writes a whole WAVEFORMATEXTENSIBLE, so f must point into storage of that size, as it does
    // in both IsFormatSupported and Open.
    std::memcpy(f, &e, sizeof e);
    return S_OK;
  }
  const WORD first = m_prefer24 ? 24 : 32, second = m_prefer24 ? 32 : 24;
  WAVEFORMATEX p = MakePcm(2, rate, first);
  r = ask(&p);
  if (r != MMSYSERR_NOERROR) {
    p = MakePcm(2, rate, second);
    r = ask(&p);
  }
  *f = p;
  return WaveMMResultToHResult(r);
}

STDMETHODIMP CWaveAudioOutput::IsFormatSupported(const WAVEFORMATEX* format) {
  if (!format) return E_POINTER;
  WAVEFORMATEXTENSIBLE copy{};
  // ProbeFormat may rewrite what it is given, so it works on a copy and the caller's format stays
  // unchanged.
  std::memcpy(&copy, format, FormatBytes(format));
  return ProbeFormat(&copy.Format, true);
}

// ---- open and close ----------------------------------------------------------------------------
HRESULT CWaveAudioOutput::PlanBuffers(void** buffers, DWORD* frames, DWORD* count, LONGLONG* latency) {
  // Works in one of two ways. With a latency, the buffer count and size are derived here and the
  // caller must pass neither buffers nor count. Without one, the caller fixes both, at least two
  // buffers, and gets the data pointers back in its own array.
  const DWORD rate = m_format.nSamplesPerSec, align = m_format.nBlockAlign;
  if (!rate || !align) return E_INVALIDARG;
  DWORD c;
  if (latency) {
    if (buffers || count) return E_INVALIDARG;
    // The latency is in 100 ns units and is rounded to the nearest frame: 1,000,000 units at 44100
    // Hz are 4410 frames.
    const LONGLONG L = LONGLONG(double(*latency) * 1e-7 * rate + 0.5);
    if (L <= 0) return E_INVALIDARG;
    c = m_defaultCount < 2 ? 2 : m_defaultCount;
    // Splits the latency over the buffers with a floor of 8192 frames each, then adds a buffer if
    // the division lost a remainder. For 22051 frames and two buffers F is 11025, two of them hold
    // only 22050, so c becomes 3 and the nominal fill 7350. For 4410 frames F is raised to 8192,
    // but the nominal fill is still 2205.
    LONGLONG F = L / c;
    if (F < 8192) F = 8192;
    while (L > F * c) ++c;
    if (c > 1024) return E_INVALIDARG;
    m_minFill = DWORD((F / 2) / c);
    // Leaves room for Write to stretch a buffer by 2 - ratio. For a positive lowest ratio r, 1 / r
    // is at least 2 - r, so the space is enough: with r at 0.5, 8192 frames get room for 16384
    // where 12288 are needed.
    LONGLONG cap = LONGLONG(F / m_minRatio);
    if (frames && LONGLONG(*frames / c + F) > cap) cap = *frames / c + F;
    m_capacity = DWORD(cap);
    m_ownPointers = true;
    m_nominal = DWORD(L / c);
    m_target = L;
  } else {
    if (!buffers || !frames || !count || *count < 2 || !*frames) return E_INVALIDARG;
    c = *count;
    m_capacity = *frames;
    m_minFill = (m_capacity / 2) / c;
    // With a target of 0, Cue and Start find enough queued at once, so a caller that fills its own
    // buffers gets no pre-roll unless SetLatency sets a target later.
    m_target = 0;
    m_queued = 0;
    m_nominal = m_capacity;
    m_ownPointers = false;
  }
  m_buffers.clear();
  m_buffers.reserve(c);
  const SIZE_T bytes = SIZE_T(align) * m_capacity;
  for (DWORD i = 0; i < c; ++i) {
    HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!g) break;
    m_buffers.push_back(g);
  }
  if (m_buffers.size() < 2) {
    FreeBuffers();
    return E_OUTOFMEMORY;
  }
  // Running short of memory is tolerated down to two buffers. The target then becomes all that the
  // allocated buffers can hold, and the caller's latency is updated to match.
  if (m_buffers.size() < c) {
    c = DWORD(m_buffers.size());
    m_target = LONGLONG(c) * m_capacity;
    if (latency) *latency = FramesToRefTime(ULONGLONG(m_target), rate);
  }
  m_headers = new (std::nothrow) WAVEHDR*[c];
  // The trailing parentheses zero the headers, as waveOutPrepareHeader needs dwFlags to be 0 on
  // entry.
  m_headerBlock = new (std::nothrow) WAVEHDR[c]();
  if (!m_headers || !m_headerBlock) {
    FreeBuffers();
    return E_OUTOFMEMORY;
  }
  m_count = c;
  m_bufferBytes = DWORD(bytes);
  for (DWORD i = 0; i < c; ++i) {
    WAVEHDR* h = &m_headerBlock[i];
    // The blocks stay locked until FreeBuffers, so these addresses hold for the whole open period.
    // Write depends on that, because it finds a header by comparing data pointers.
    h->lpData = static_cast<LPSTR>(GlobalLock(m_buffers[i]));
    h->dwBufferLength = DWORD(bytes);
    h->dwUser = i;
    m_headers[i] = h;
    if (!m_ownPointers) buffers[i] = h->lpData;
  }
  return S_OK;
}

// Also cleans up a plan that stopped halfway, since deleting a null array does nothing. Headers
// that were prepared must be unprepared before this, because the driver still refers to their
// memory.
void CWaveAudioOutput::FreeBuffers() {
  for (HGLOBAL g : m_buffers) {
    GlobalUnlock(g);
    GlobalFree(g);
  }
  m_buffers.clear();
  delete[] m_headers;
  delete[] m_headerBlock;
  m_headers = nullptr;
  m_headerBlock = nullptr;
  m_bufferBytes = m_ring = m_count = 0;
}

STDMETHODIMP CWaveAudioOutput::Open(const WAVEFORMATEX* format, void** buffers, DWORD* frames, DWORD* count,
                                    LONGLONG* latency, AudioDeviceCallback callback, ULONGLONG context) {
  if (!format || !callback) return E_POINTER;
  if (m_state.load() & kOpen) return QK_E_ALLOCATED;
  WAVEFORMATEXTENSIBLE kept{};
  std::memcpy(&kept, format, FormatBytes(format));
  // The library's private tag opens as plain PCM; the caller's format stays as it is.
  const bool privateTag = kept.Format.wFormatTag == kWaveTagPrivatePcm;
  if (privateTag) kept.Format.wFormatTag = WAVE_FORMAT_PCM;
  HRESULT hr = ProbeFormat(&kept.Format, false);
  if (FAILED(hr)) {
    QkErrorHandler_DetailsAddString(DWORD(hr), WaveText(kTextBadOutputFormat), m_name);
    return hr;
  }
  // The format the device will really use is written back, so the caller's structure must be
  // writable despite the const. A 24-bit request that the driver takes only at 32 bits comes back
  // as 32-bit PCM.
  WAVEFORMATEX* caller = const_cast<WAVEFORMATEX*>(format);
  if (IsExtensible(&kept.Format) && !privateTag) {
    *caller = MakePcm(kept.Format.nChannels, kept.Format.nSamplesPerSec, kept.Format.wBitsPerSample);
  } else if (!privateTag) {
    *caller = kept.Format;
  }
  // Anything but the plain PCM tag, the extensible form that ProbeFormat may choose included,
  // turns off resampling: Write, PrepareRatio and DriftCheck then leave the ratio alone.
  m_nonPcm = kept.Format.wFormatTag != WAVE_FORMAT_PCM;
  m_format = kept.Format;
  hr = PlanBuffers(buffers, frames, count, latency);
  if (FAILED(hr)) return hr;
  // Has to be set before the thread is created, since Pump runs only while kOpen is set. The
  // opening command below makes a wake during the rest of Open do no work.
  m_state = kOpen;
  m_callback = callback;
  m_context = context;
  m_ring = 0;
  m_command = kCmdOpening;
  m_wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_preroll = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_timeout = INFINITE;
  auto undo = [&] {
    // With kOpen gone, the woken thread leaves its loop. It is waited for before the events are
    // closed and the buffers freed, because it uses both.
    m_state = 0;
    if (m_thread) {
      SetEvent(m_wake);
      WaitForSingleObject(m_thread, INFINITE);
      CloseHandle(m_thread);
    }
    if (m_wake) CloseHandle(m_wake);
    if (m_preroll) CloseHandle(m_preroll);
    m_thread = m_wake = m_preroll = nullptr;
    FreeBuffers();
    m_callback = nullptr;
  };
  m_thread = m_wake && m_preroll ? CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr) : nullptr;
  if (!m_thread) {
    undo();
    return E_OUTOFMEMORY;
  }
  MMRESULT mm = WaveOutOpenRetry(&m_wave, m_deviceId, &m_format, m_wake);
  if (mm != MMSYSERR_NOERROR) {
    undo();
    return WaveReportPlaybackError(mm, m_name);
  }
  for (DWORD i = 0; i < m_count; ++i) {
    // Each header is prepared with its full length. If one fails, those before it are unprepared
    // before the driver is closed.
    mm = waveOutPrepareHeader(m_wave, m_headers[i], kHdr);
    if (mm != MMSYSERR_NOERROR) {
      for (DWORD j = 0; j < i; ++j) waveOutUnprepareHeader(m_wave, m_headers[j], kHdr);
      m_command = kCmdCloseDriver;
      waveOutClose(m_wave);
      m_wave = nullptr;
      undo();
      return WaveReportPlaybackError(mm, m_name);
    }
    // A length of 0 marks an empty buffer. The rounds read this field as the amount already
    // filled, so it must not keep the full size used for preparing.
    m_headers[i]->dwBufferLength = 0;
  }
  m_queuedCount = 0;
  m_queued = m_submitted = m_held = 0;
  m_toSkip = m_skipped = 0;
  // Keeps the driver paused, so that buffers written during a pre-roll queue up without sounding
  // until Start restarts it.
  waveOutPause(m_wave);
  m_bytesSubmitted = 0;
  ResetTracking();
  // The owner can refuse the open by answering 0. By now everything is in place, so the full Close
  // undoes it.
  if (!Callback(0)) {
    Close();
    return E_UNEXPECTED;
  }
  // A rate measured in an earlier run is kept as the first estimate; only a first open begins with
  // the nominal rate.
  if (m_measured == 0) m_measured = m_format.nSamplesPerSec;
  // Both rates are the same because the correction is not fixed here: Write sets it anew for each
  // buffer through the input and output frame counts.
  QKSAMPLETYPE type = QkAudio_GetSampleType(&m_format);
  if (!m_nonPcm && type != QKSAMPLETYPE_NONE)
    QkAudio_ResampleOpen(&m_resampler, type, LONG(m_format.nSamplesPerSec), LONG(m_format.nSamplesPerSec),
                         m_format.nChannels, 1);
  TellSinks(kOpened);
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput::Close() {
  {
    LockA lock(&m_lockA);
    if (!(m_state.load() & kOpen)) return QK_E_NOTENABLED;
    // Stop runs first, so the owner hears of the stop before it is asked to agree to the close. If
    // it answers 0 to message 1, the device stays open but stopped.
    if (m_state.load() & (kRunning | kPaused)) Stop();
    if (!Callback(1)) return E_UNEXPECTED;
    TellSinks(kClosed);
    m_timeout = INFINITE;
    ResetEvent(m_wake);
    m_command = kCmdClosing;
    if (m_wave) {
      // The reset makes the driver hand back the queued buffers, without which the headers could
      // not be unprepared. Their full length is restored first, to match the one they were
      // prepared with, and a header still playing gets one more reset and a second try.
      waveOutReset(m_wave);
      for (DWORD i = 0; i < m_count; ++i) {
        m_headers[i]->dwBufferLength = m_bufferBytes;
        if (waveOutUnprepareHeader(m_wave, m_headers[i], kHdr) == WAVERR_STILLPLAYING) {
          waveOutReset(m_wave);
          waveOutUnprepareHeader(m_wave, m_headers[i], kHdr);
        }
      }
      m_command = kCmdCloseDriver;
      waveOutClose(m_wave);
      m_wave = nullptr;
    }
    m_state &= ~kOpen;
    m_command = kCmdIdle;
  }
  // Lock A is released by now, because the thread may need it to finish its round, and waiting
  // with it held would hang both. For the same reason Close must not be called from the playback
  // thread, which would wait for itself. Setting m_preroll frees a Cue that is still waiting.
  SetEvent(m_wake);
  if (m_preroll) SetEvent(m_preroll);
  WaitForSingleObject(m_thread, INFINITE);
  m_callback = nullptr;
  m_context = 0;
  CloseHandle(m_thread);
  CloseHandle(m_wake);
  CloseHandle(m_preroll);
  m_thread = m_wake = m_preroll = nullptr;
  FreeBuffers();
  if (m_resampler) QkAudio_ResampleClose(m_resampler);
  m_resampler = nullptr;
  return S_OK;
}

// ---- positions ---------------------------------------------------------------------------------
void CWaveAudioOutput::ResetTracking() {
  // Before InitDevice there is no lock B to enter. The -1 values mean that there is no reading
  // yet; without this reset, m_highest would hold the position at the old run's value after the
  // driver's own count went back to 0.
  if (!m_locks) return;
  EnterCriticalSection(&m_lockB);
  m_lastRaw = -1;
  m_lastRawTime = 0;
  m_highest = -1;
  LeaveCriticalSection(&m_lockB);
}

// Computes the position in bytes and converts it to frames at the end: the driver's reading,
// extended by the timer if allowed, shifted by the bias, then held between the highest value
// reported so far and what was submitted. Callers may hold lock A, so nothing inside lock B may
// take lock A.
HRESULT CWaveAudioOutput::Played(ULONGLONG* frames) {
  *frames = 0;
  EnterCriticalSection(&m_lockB);
  MMTIME t{};
  t.wType = TIME_BYTES;
  MMRESULT mm = m_wave ? waveOutGetPosition(m_wave, &t, sizeof t) : MMSYSERR_INVALHANDLE;
  if (mm != MMSYSERR_NOERROR) {
    LeaveCriticalSection(&m_lockB);
    return HRESULT(mm);
  }
  const DWORD align = m_format.nBlockAlign;
  // A driver may answer in another unit than the one asked for and says so in wType, so samples
  // are turned into bytes here.
  LONGLONG raw = t.wType == TIME_SAMPLES ? LONGLONG(t.u.sample) * align : LONGLONG(t.u.cb);
  LONGLONG pos = raw;
  const DWORD now = QkGetMillisec();
  // While the driver repeats its last reading, the time since that reading first appeared is
  // added. At 44100 Hz with 4-byte frames, 10 ms add 441 frames, or 1764 bytes.
  if (m_extrapolate && raw == m_lastRaw)
    pos += LONGLONG(LONGLONG(now - m_lastRawTime) * m_format.nSamplesPerSec / 1000) * align;
  else if (raw != m_lastRaw) {
    m_lastRaw = raw;
    m_lastRawTime = now;
  }
  // The bias counts in steps of 512 bytes and may be negative. A bias of 2 adds 1024 bytes, which
  // is 256 frames of 4 bytes.
  pos += LONGLONG(m_bias) * 512;
  if (pos < 0) pos = 0;
  // The timer runs on even when the queue is dry, so the result is held to what the driver was
  // given. The check against m_highest then stops the position from going back when a new reading
  // falls short of an earlier extrapolated one.
  const LONGLONG submitted = LONGLONG(m_bytesSubmitted.load());
  if (pos > submitted) pos = submitted;
  if (pos < m_highest) pos = m_highest;
  m_highest = pos;
  LeaveCriticalSection(&m_lockB);
  *frames = ULONGLONG(pos) / align;
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput::GetPositionFrames(ULONGLONG* frames) {
  if (!frames) return E_POINTER;
  *frames = 0;
  if (!m_wave) return E_FAIL;
  // Tries the position helper first and falls back to the driver's plain reading. Unlike Played,
  // the fallback neither extrapolates nor applies the bias.
  if (QkWavePositionAtInstant(FALSE, reinterpret_cast<HANDLE>(m_wave), frames)) return S_OK;
  EnterCriticalSection(&m_lockB);
  MMTIME t{};
  t.wType = TIME_BYTES;
  MMRESULT mm = waveOutGetPosition(m_wave, &t, sizeof t);
  LeaveCriticalSection(&m_lockB);
  if (mm != MMSYSERR_NOERROR) return E_FAIL;
  *frames = t.wType == TIME_BYTES ? t.u.cb / m_format.nBlockAlign : t.u.cb;
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput::GetPlayedFrames(ULONGLONG* frames) {
  if (!frames) return E_POINTER;
  *frames = 0;
  // A closed device gives S_FALSE, an open but stopped one S_OK, and both report 0 frames.
  if (!(m_state.load() & kOpen)) return S_FALSE;
  if (!(m_state.load() & (kRunning | kPaused))) return S_OK;
  return Played(frames);
}

STDMETHODIMP CWaveAudioOutput::GetPositionTime(LONGLONG* time) {
  if (!time) return E_POINTER;
  ULONGLONG frames = 0;
  GetPlayedFrames(&frames);
  *time = FramesToRefTime(frames, m_format.nSamplesPerSec);
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput::GetRenderedTime(LONGLONG* time) {
  if (!time) return E_POINTER;
  *time = 0;
  if (!m_wave) return E_POINTER;
  if (!(m_state.load() & kOpen)) return E_UNEXPECTED;
  ULONGLONG frames = 0;
  if (m_state.load() & (kRunning | kPaused)) Played(&frames);
  // Converts device time back to source time. Write stretches by 2 - ratio, which near 1 is close
  // to 1 / ratio: at 0.99, 100 source frames play as 101, and 101 times 0.99 is again about 100.
  const LONGLONG t = FramesToRefTime(ULONGLONG(m_skipped + m_toSkip) + frames, m_format.nSamplesPerSec);
  *time = LONGLONG(double(t) * m_ratio.load());
  return S_OK;
}

// ---- transport ---------------------------------------------------------------------------------
STDMETHODIMP CWaveAudioOutput::Cue() {
  // Blocks until the playback thread has queued enough while the driver is paused, so it must not
  // be called from that thread, which does the filling.
  if (!(m_state.load() & kOpen)) return QK_E_NOTENABLED;
  // The null device has no driver to pause and no ratio to prepare.
  const bool driver = m_wave != nullptr;
  if (driver) PrepareRatio(true);
  ResetTracking();
  HRESULT pause = S_OK;
  {
    LockA lock(&m_lockA);
    const bool wasRunning = (m_state.load() & kRunning) != 0;
    m_state = (m_state.load() & ~kRunning) | kPaused;
    if (driver) pause = WaveMMResultToHResult(waveOutPause(m_wave));
    if (FAILED(pause)) return pause;
    // Between rounds m_queued does not shrink as frames play, so it is worked out again when
    // playback is interrupted: 10000 submitted and 7000 played leave 3000.
    if (wasRunning && driver) {
      ULONGLONG played = 0;
      Played(&played);
      m_queued = m_submitted - LONGLONG(played);
    }
    if (m_queued >= m_target) {
      TellSinks(kCued);
      return pause;
    }
    // The result flag, the command and the event are all set up before the wake, so the thread
    // cannot finish a pre-roll whose signal is then reset. The wait is outside the block because
    // the pre-roll needs lock A.
    m_prerollFailed = false;
    m_command = kCmdPreroll;
    ResetEvent(m_preroll);
    SetEvent(m_wake);
  }
  WaitForSingleObject(m_preroll, INFINITE);
  // Set when the owner answered -2 during the pre-roll. The device then goes back to stopped
  // instead of cued.
  if (m_prerollFailed.load()) {
    m_state &= ~kPaused;
    return QK_E_PREPARETIMEOUT;
  }
  TellSinks(kCued);
  return pause;
}

STDMETHODIMP CWaveAudioOutput::Start(DWORD startTimeMs) {
  if (!(m_state.load() & kOpen)) return QK_E_NOTENABLED;
  HRESULT hr;
  DWORD startMs;
  {
    LockA lock(&m_lockA);
    const DWORD state = m_state.load();
    // A start without a cue goes through here twice. This first pass sets running and paused
    // together, has the thread pre-roll and returns before any sound; PrerollRound then calls
    // Start(0), which finds kPaused set and goes on to the real start below.
    if (m_queued < m_target && !(state & kPaused)) {
      m_startTime = startTimeMs;
      PrepareRatio(false);
      m_state = state | kRunning | kPaused;
      ResetTracking();
      m_command = kCmdPreroll;
      m_prerollFailed = false;
      SetEvent(m_wake);
      return S_OK;
    }
    // Paused alone means that a cue came before; paused with running means that the pre-roll of an
    // earlier Start has ended. With neither, enough was already queued and playback begins
    // directly.
    const bool afterCue = (state & kPaused) && !(state & kRunning);
    const bool fromPreroll = (state & kPaused) && (state & kRunning);
    m_state = (state | kRunning) & ~kPaused;
    m_command = kCmdPlay;
    ULONGLONG played = 0;
    // The value itself is not used. The call stores a reading in the tracking, from which Played
    // can extrapolate once the driver runs.
    Played(&played);
    hr = WaveMMResultToHResult(waveOutRestart(m_wave));
    if (FAILED(hr)) return hr;
    if (afterCue) {
      // In hold mode the pre-roll only filled the buffers and recorded their lengths. They are
      // handed to the driver here.
      if (m_hold) {
        for (DWORD i = 0; i < m_count; ++i) {
          WAVEHDR* h = m_headers[i];
          if (h->dwBufferLength && !(Flags(h) & WHDR_INQUEUE)) Write(h->lpData, h->dwBufferLength / m_format.nBlockAlign);
        }
        m_held = 0;
      }
      // After a cue the caller's start time is ignored and the clock's present time counts, as the
      // delay since the cue is unknown to the caller's value.
      m_startTime = ClockNow();
    } else if (fromPreroll && !startTimeMs) {
      // The pre-roll of a start without cue ends here: playback starts now on the clock.
      m_startTime = ClockNow();
    } else if (!fromPreroll) {
      m_startTime = startTimeMs;
    }
    m_startFrames = LONGLONG(double(m_startTime) * 1e-3 * m_format.nSamplesPerSec + 0.5);
    // The tick is the base for the device's own rate. Together with the resets below it makes
    // GetMeasuredRate and DriftCheck measure this run alone and not continue from the last.
    m_startTick = QkGetMillisec();
    m_measuredOnce = false;
    m_lastDelta = 0;
    m_lastChecked = 0;
    m_masterStored = 0;
    // Copied under the lock, because the owner and the sinks are told after it is released and
    // m_startTime could change by then.
    startMs = m_startTime;
    SetEvent(m_wake);
  }
  Callback(4);
  TellSinks(kStarted, LONGLONG(startMs) * 10000);
  return hr;
}

STDMETHODIMP CWaveAudioOutput::Stop() {
  if (!(m_state.load() & kOpen)) return QK_E_NOTENABLED;
  HRESULT hr;
  {
    LockA lock(&m_lockA);
    // A Cue may still be waiting for its pre-roll; this lets it return.
    if ((m_state.load() & kPaused) && m_command.load() == kCmdPreroll) {
      m_command = kCmdPlay;
      SetEvent(m_preroll);
    }
    // Must come before kRunning is cleared and before waveOutReset, since it measures only a
    // running device and needs the position that the reset sets back to 0.
    MeasureAtStop();
    m_state &= ~(kRunning | kPaused | kSourceEnded);
    m_command = kCmdPlay;
    m_queued = m_submitted = m_held = 0;
    m_ring = 0;
    m_queuedCount = 0;
    m_timeout = INFINITE;
    ResetTracking();
    hr = WaveMMResultToHResult(waveOutReset(m_wave));
    // The reset marks the returned buffers as done. Clearing that here, with the length, leaves
    // them empty for the next run, so Reclaim does not count them a second time.
    for (DWORD i = 0; i < m_count; ++i) {
      Clear(m_headers[i], WHDR_DONE);
      m_headers[i]->dwBufferLength = 0;
    }
  }
  if (m_clock || m_ownMaster) {
    // Prepares the next run from the rate just measured. A 44100 Hz device that really ran at
    // 44144.1 gives 2 - 1.001 = 0.999, and Write then stretches by 1.001 to feed it the extra
    // frames.
    const double r = m_clock ? 2.0 - m_clockRate / m_format.nSamplesPerSec : 2.0 - m_measured / m_format.nSamplesPerSec;
    m_ratio = Clamp(r);
  }
  {
    LockA lock(&m_lockA);
    m_toSkip = m_skipped = 0;
    m_timeout = INFINITE;
    m_bytesSubmitted = 0;
  }
  Callback(5);
  TellSinks(kStopped);
  return hr;
}

// Empties the buffers that the driver has finished. The caller holds lock A. Clearing the done bit
// makes each return count once, and the length of 0 marks the buffer as free to fill.
void CWaveAudioOutput::Reclaim() {
  for (DWORD i = 0; i < m_count; ++i) {
    WAVEHDR* h = m_headers[i];
    if (Flags(h) & WHDR_DONE) {
      Clear(h, WHDR_DONE);
      h->dwBufferLength = 0;
      if (m_queuedCount.load()) --m_queuedCount;
    }
  }
}

// The data pointer must be the start of one of the planned buffers, not a place inside it, and the
// driver must not still hold that buffer. A frame count above the capacity is cut to it.
STDMETHODIMP CWaveAudioOutput::Write(void* data, DWORD frames) {
  WAVEHDR* h = nullptr;
  for (DWORD i = 0; i < m_count; ++i)
    if (m_headers[i]->lpData == data) h = m_headers[i];
  if (!h) return E_INVALIDARG;
  if (Flags(h) & WHDR_INQUEUE) return E_ACCESSDENIED;
  LockA lock(&m_lockA);
  const DWORD align = m_format.nBlockAlign;
  const double ratio = m_ratio.load();
  if (frames > m_capacity) frames = m_capacity;
  if (!(ratio == 1.0) && !m_nonPcm && m_resampler) {
    // A ratio below 1 means that the device runs fast, so the buffer is stretched: 0.99 gives a
    // factor of 1.01.
    const double f = 2.0 - ratio;
    const DWORD K = m_capacity;
    DWORD n = frames, out;
    if (f < 1.0) {
      out = DWORD(double(n) * f);
      if (out < 1) out = 1;
    } else {
      out = DWORD(double(n) * f);
      if (out > K) {
        // If the stretched result would not fit, fewer input frames are taken, so that the ratio
        // holds. With room for 10000, 10000 frames at 1.01 would need 10100, so 9901 are resampled
        // into 10000.
        const ULONGLONG fitted = (ULONGLONG(K) * n + out / 2) / out;
        if (fitted < n) n = DWORD(fitted);
        out = K;
      }
    }
    // On short buffers a small correction can round away: 441 frames at a factor of 1.001 are
    // still 441, and nothing is resampled. The resampler works in place, and if it fails, the
    // buffer plays with its original length.
    if (out != n) {
      const int32_t got = QkAudio_ResampleStupid(m_resampler, data, out, data, n);
      if (got >= 0) frames = DWORD(got);
    } else {
      frames = n;
    }
  }
  h->dwBufferLength = align * frames;
  MMRESULT mm = waveOutWrite(m_wave, h, kHdr);
  // The counters move only when the driver took the buffer. m_bytesSubmitted matters most, as it
  // is the upper limit for the position in Played.
  if (mm == MMSYSERR_NOERROR) {
    m_queued += frames;
    m_submitted += frames;
    ++m_queuedCount;
    m_bytesSubmitted += h->dwBufferLength;
    // Enough is queued, so a waiting Cue is released and later wakes go to PlayRound instead of
    // the pre-roll.
    if (m_queued >= m_target) {
      SetEvent(m_preroll);
      m_command = kCmdPlay;
    }
  }
  return WaveMMResultToHResult(mm);
}

// ---- the playback thread -----------------------------------------------------------------------
DWORD WINAPI CWaveAudioOutput::ThreadMain(LPVOID self) { return static_cast<CWaveAudioOutput*>(self)->Pump(); }

DWORD WINAPI CWaveAudioOutput::Pump() {
  while (m_state.load() & kOpen) {
    WaitForSingleObject(m_wake, m_timeout.load());
    // Checked again after the wait, because Close and a failed Open clear kOpen and then set this
    // event to end the thread. The opening, closing and idle commands fall through below without
    // any work.
    if (!(m_state.load() & kOpen)) break;
    ++m_wakes;
    // The event is reset before the work is looked at, so that a buffer the driver returns
    // meanwhile wakes the thread again.
    ResetEvent(m_wake);
    const DWORD command = m_command.load();
    if (command == kCmdPreroll) {
      PrerollRound();
    } else if (command == kCmdPlay) {
      const DWORD state = m_state.load();
      if ((state & kRunning) && !(state & kSourceEnded)) PlayRound();
    }
  }
  return 0;
}

DWORD CWaveAudioOutput::PlayAsk(const WAVEHDR* h, DWORD* room) const {
  const DWORD align = m_format.nBlockAlign;
  *room = (m_bufferBytes - h->dwBufferLength) / align;
  // The owner is asked for the nominal frames stretched by the ratio, so that a resampled buffer
  // holds about the nominal length.
  const double f = 2.0 - m_ratio.load();
  // With a nominal 2205 frames and a ratio of 0.99, the owner is asked for 2205 / 1.01 = 2183
  // frames, which Write stretches back to 2204.
  DWORD ask = DWORD(double(m_nominal) / (f > 0 ? f : 1.0));
  if (m_minFill / align > ask) ask = m_minFill / align;
  // Rounds down to a whole multiple: with a granularity of 4, 2183 becomes 2180. The divisor
  // cannot be 0, since SetProperty refuses that value.
  ask -= ask % m_granularity;
  return ask > *room ? *room : ask;
}

void CWaveAudioOutput::PlayRound() {
  {
    // Under lock A, as a start writes the start time and resets the last check there (the state
    // says running before those are written).
    LockA lock(&m_lockA);
    DriftCheck();
  }
  const DWORD align = m_format.nBlockAlign;
  bool idle = false;
  for (;;) {
    EnterCriticalSection(&m_lockA);
    if (!(m_state.load() & (kRunning | kPaused | kSourceEnded))) {
      idle = true;
      LeaveCriticalSection(&m_lockA);
      break;
    }
    Reclaim();
    ULONGLONG played = 0;
    Played(&played);
    // The queue is what was submitted less what has played, held at 0. The loop below compares it
    // with the target to decide whether another buffer is needed.
    m_queued = m_submitted - LONGLONG(played);
    if (m_queued < 0) m_queued = 0;
    WAVEHDR* h = m_headers[m_ring];
    // The ring fills buffers in turn, so the one at m_ring is the one written longest ago. If the
    // driver still holds it, no later one is free either, and the round ends.
    if (Flags(h) & WHDR_INQUEUE) {
      LeaveCriticalSection(&m_lockA);
      break;
    }
    DWORD room = 0;
    const DWORD ask = PlayAsk(h, &room);
    const DWORD index = m_ring;
    BYTE* at = reinterpret_cast<BYTE*>(h->lpData) + h->dwBufferLength;
    const DWORD have = h->dwBufferLength / align;
    // The lock is released while the owner fills the buffer, so a slow owner does not hold up Stop
    // or Cue. The state may change meanwhile, which is why kRunning is tested again before the
    // write.
    LeaveCriticalSection(&m_lockA);
    if (!ask || !(m_state.load() & kRunning)) break;
    const LONGLONG answer = Callback(2, index, at, ask, room);
    if (answer < 0) break;
    LONGLONG frames = answer + have;
    EnterCriticalSection(&m_lockA);
    bool wrote = false;
    if ((m_state.load() & kRunning) && frames > 0) {
      const LONGLONG skip = m_toSkip < frames ? m_toSkip : frames;
      m_toSkip -= skip;
      m_skipped += skip;
      frames -= skip;
      if (frames > 0) {
        Write(h->lpData, DWORD(frames));
        m_ring = (m_ring + 1) % m_count;
        m_timeout = INFINITE;
        wrote = true;
      }
    }
    // Goes on only if this pass wrote something, the next buffer is free and the target is not
    // reached. An owner that gave nothing is not asked again at once.
    const bool again = wrote && !(Flags(m_headers[m_ring]) & WHDR_INQUEUE) && m_queued < m_target;
    LeaveCriticalSection(&m_lockA);
    if (!again) break;
  }
  // With nothing in the driver's queue, no returned buffer will set the event, so the thread polls
  // the owner every 100 ms. A successful pass above sets the wait back to infinite.
  if (!m_queuedCount.load() && !idle) m_timeout = 100;
  TellSinks(kWoke, kCmdPlay);
}

void CWaveAudioOutput::PrerollRound() {
  const DWORD align = m_format.nBlockAlign;
  for (;;) {
    EnterCriticalSection(&m_lockA);
    const DWORD state = m_state.load();
    const bool startAfter = (state & kRunning) && (state & kPaused);
    // Stop, or a Start after a cue, has ended the pause meanwhile. The event is set so that a
    // waiting Cue does not hang.
    if (!(state & kPaused)) {
      LeaveCriticalSection(&m_lockA);
      SetEvent(m_preroll);
      break;
    }
    Reclaim();
    WAVEHDR* h = m_headers[m_ring];
    // No buffer is left to fill, although the target may not be reached, for instance after short
    // answers from the owner. The queue is then counted as full. Start is called only after the
    // lock is released, because it calls the owner and the sinks.
    if (m_queuedCount.load() == m_count || (m_hold && h->dwBufferLength)) {
      m_queued = m_queued < m_target ? m_target : m_queued;
      LeaveCriticalSection(&m_lockA);
      SetEvent(m_preroll);
      if (startAfter) Start(0);
      break;
    }
    const DWORD room = (m_bufferBytes - h->dwBufferLength) / align;
    const double f = 2.0 - m_ratio.load();
    DWORD ask = DWORD(double(m_nominal < room ? m_nominal : room) / (f > 0 ? f : 1.0));
    if (ask > room) ask = room;
    const DWORD index = m_ring;
    BYTE* at = reinterpret_cast<BYTE*>(h->lpData) + h->dwBufferLength;
    const DWORD have = h->dwBufferLength / align;
    LeaveCriticalSection(&m_lockA);
    const LONGLONG answer = Callback(2, index, at, ask, room);
    // The owner reports that it cannot deliver. Cue turns this into QK_E_PREPARETIMEOUT.
    if (answer == -2) {
      m_prerollFailed = true;
      SetEvent(m_preroll);
      break;
    }
    if (answer < 0 || answer + have == 0) {
      // The source ended (or has nothing): what is queued is played.
      EnterCriticalSection(&m_lockA);
      // Counts the target as reached, so that a source shorter than the latency still starts.
      // kSourceEnded then keeps Pump from asking for more until Stop or a new Open clears it.
      m_queued = m_target;
      m_state |= kSourceEnded;
      LeaveCriticalSection(&m_lockA);
      SetEvent(m_preroll);
      if (startAfter) Start(0);
      break;
    }
    LONGLONG frames = answer + have;
    EnterCriticalSection(&m_lockA);
    const LONGLONG skip = m_toSkip < frames ? m_toSkip : frames;
    m_toSkip -= skip;
    m_skipped += skip;
    frames -= skip;
    if (frames > 0) {
      if (!m_hold) {
        Write(h->lpData, DWORD(frames));
      } else {
        // In hold mode the length alone records the fill, and the driver gets the buffer in Start.
        // m_held stands in for m_queued, which only Write raises.
        h->dwBufferLength = DWORD(frames) * align;
        m_held += frames;
      }
    }
    m_ring = (m_ring + 1) % m_count;
    const LONGLONG queued = m_hold ? m_held : m_queued;
    const bool all = m_queuedCount.load() == m_count || (m_hold && m_headers[m_ring]->dwBufferLength);
    const bool reached = queued >= m_target || all;
    LeaveCriticalSection(&m_lockA);
    if (reached) {
      SetEvent(m_preroll);
      if (startAfter) Start(0);
      break;
    }
  }
}

// ---- properties --------------------------------------------------------------------------------
STDMETHODIMP CWaveAudioOutput::SetLatency(LONGLONG latency) {
  LockA lock(&m_lockA);
  if (!m_format.nBlockAlign) return S_OK;
  // Whole milliseconds are taken first, so a part below 1 ms is dropped. 100 ms in 44100 Hz 16-bit
  // stereo give 100 * 176400 / 4 / 1000 = 4410 frames.
  m_target = ((latency / 10000) * LONGLONG(m_format.nAvgBytesPerSec) / m_format.nBlockAlign) / 1000;
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput::GetLatency(LONGLONG* latency) {
  if (!latency) return E_POINTER;
  *latency = FramesToRefTime(ULONGLONG(m_target < 0 ? 0 : m_target), m_format.nSamplesPerSec);
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput::GetProperty(DWORD id, DWORD* value) {
  if (!value) return E_POINTER;
  const bool open = (m_state.load() & kOpen) != 0;
  switch (id) {
    case 0: *value = m_deviceId; return S_OK;
    case 1: *value = m_caps.wMid; return S_OK;
    case 2: *value = m_caps.wPid; return S_OK;
    // The driver version holds the major number in the high byte and the minor in the low one:
    // 0x0501 reads as 5 here and as 1 for id 4.
    case 3: *value = (m_caps.vDriverVersion >> 8) & 0xFF; return S_OK;
    case 4: *value = m_caps.vDriverVersion & 0xFF; return S_OK;
    case 5: *value = m_caps.dwFormats; return S_OK;
    case 11: *value = m_caps.wChannels; return S_OK;
    // This property is a double, so the caller must give room for two DWORDs, not one. Before any
    // measurement both are set to 0 and the result is S_FALSE.
    case 18:
      if (m_measured == 0) {
        value[0] = value[1] = 0;
        return S_FALSE;
      }
      std::memcpy(value, &m_measured, sizeof(double));
      return S_OK;
    case 22: *value = (m_caps.dwSupport & WAVECAPS_SAMPLEACCURATE) ? 1 : 0; return S_OK;
    case 23: *value = m_extrapolate ? 1 : 0; return S_OK;
    case 24: *value = m_minFill; return S_OK;
    case 25: *value = m_granularity; return S_OK;
    // The real count exists only while the device is open. When closed, the default for the next
    // open is returned with S_FALSE.
    case 26:
      *value = open ? m_count : m_defaultCount;
      return open ? S_OK : S_FALSE;
    case 27:
      *value = open ? m_nominal : 0;
      return open ? S_OK : S_FALSE;
    case 28: *value = m_defaultCount; return S_OK;
    case 48: *value = m_state.load(); return S_OK;
    case 64: *value = m_hold ? 1 : 0; return S_OK;
    case 65: *value = DWORD(m_bias); return S_OK;
    case 69: *value = 1; return S_OK;
    default: return S_FALSE;
  }
}

STDMETHODIMP CWaveAudioOutput::SetProperty(DWORD id, const DWORD* value) {
  if (!value) return E_POINTER;
  switch (id) {
    case 23: m_extrapolate = *value != 0; break;
    case 24: m_minFill = *value; break;
    case 25:
      // PlayAsk takes a remainder by this value, so 0 is refused.
      if (!*value) return S_FALSE;
      m_granularity = *value;
      break;
    // Used by the next Open that plans from a latency. PlanBuffers needs at least two buffers: one
    // plays while the other is filled.
    case 28: m_defaultCount = *value < 2 ? 2 : *value; break;
    case 64: m_hold = *value != 0; break;
    case 65: m_bias = LONG(*value); break;
    case 67: m_prefer24 = *value != 0; break;
    case 68: m_prop68 = *value; break;
    default: return S_FALSE;
  }
  TellSinks(kChanged);
  return S_OK;
}

// ---- drift correction --------------------------------------------------------------------------
double CWaveAudioOutput::Clamp(double ratio) const {
  const double hi = 2.0 - m_minRatio;
  // Written as a negated test so that a NaN also ends up at 0.1. The upper limit mirrors the
  // lowest ratio around 1: 0.9 gives 1.1.
  if (!(ratio >= 0.1)) return 0.1;
  return ratio > hi ? hi : ratio;
}

DWORD CWaveAudioOutput::ClockNow() const { return ClockMillisec(m_clock); }

STDMETHODIMP CWaveAudioOutput::SetRate(double ratio) {
  if (ratio == 0.0) return STG_E_INVALIDPARAMETER;
  LockA lock(&m_lockA);
  // While closed, a new lowest ratio is remembered and the next Open sizes its buffers for it.
  // Once open, the buffers are fixed, so a ratio below that minimum is refused with STG_E_INUSE.
  if (!(m_state.load() & kOpen)) {
    m_ratio = ratio;
    if (ratio < m_minRatio) m_minRatio = ratio;
    return S_OK;
  }
  if (ratio < m_minRatio) return STG_E_INUSE;
  m_ratio = ratio;
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput::GetMeasuredRate(double* rate, ULONGLONG* frames) {
  const DWORD state = m_state.load();
  if (!(state & (kRunning | kPaused))) return S_FALSE;
  if (!(state & kRunning)) {
    if (rate) *rate = m_format.nSamplesPerSec;
    if (frames) *frames = 0;
    return S_OK;
  }
  ULONGLONG played = 0;
  Played(&played);
  const DWORD now = QkGetMillisec();
  double r = m_format.nSamplesPerSec;
  // The first reading after a start covers the time since the start, later ones the time since the
  // previous reading. 441000 frames after 10000 ms give 44100; 485144 frames after 11000 ms then
  // give 44144. Each call moves the base, so callers share one series of readings.
  if (!m_measuredOnce) {
    const DWORD elapsed = now - m_startTick;
    if (elapsed) r = double(played) / elapsed * 1000.0;
    m_measuredOnce = true;
  } else {
    const DWORD elapsed = now - m_baseTime;
    // No time since the base: the rate of the previous reading stands.
    r = elapsed ? double(played - m_baseFrames) / elapsed * 1000.0 : m_measured;
  }
  m_baseFrames = played;
  m_baseTime = now;
  m_measured = r;
  m_sync[m_currentSync].position = LONGLONG(played);
  if (rate) *rate = r;
  if (frames) *frames = played;
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput::SetSyncMaster(IAudioOut* master) {
  if (m_masterOut) m_masterOut->Release();
  if (m_masterIn) m_masterIn->Release();
  m_masterOut = nullptr;
  m_masterIn = nullptr;
  m_ownMaster = false;
  if (!master) {
    m_currentSync = 0;
    m_sync[0] = SyncRecord{};
    m_ratio = 1.0;
    return S_OK;
  }
  // With itself as master the device takes no reference, since one on itself would keep it from
  // being destroyed.
  if (master == static_cast<IAudioOut*>(this)) {
    m_ownMaster = true;
  } else {
    master->QueryInterface(IID_IAudioOut, reinterpret_cast<void**>(&m_masterOut));
    master->QueryInterface(IID_IAudioIn, reinterpret_cast<void**>(&m_masterIn));
  }
  void* key = m_ownMaster ? static_cast<void*>(this) : static_cast<void*>(master);
  // Sync records are kept per master, sample rate and clock, so coming back to an earlier
  // combination finds its old record. The size of the list stands for not found, and a new record
  // lands at just that index. The master pointer serves only as a key and holds no reference.
  m_currentSync = m_sync.size();
  for (size_t i = 0; i < m_sync.size(); ++i)
    if (m_sync[i].master == key && m_sync[i].rate == m_format.nSamplesPerSec && m_sync[i].clock == m_clock)
      m_currentSync = i;
  if (m_currentSync == m_sync.size()) {
    SyncRecord r;
    r.master = key;
    r.rate = m_format.nSamplesPerSec;
    r.clock = m_clock;
    m_sync.push_back(r);
  }
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput::SetReferenceClock(IReferenceClock* clock) {
  if (m_clock) m_clock->Release();
  m_clock = clock;
  if (m_clock) m_clock->AddRef();
  void* key = m_ownMaster ? static_cast<void*>(this)
                          : m_masterOut ? static_cast<void*>(m_masterOut) : static_cast<void*>(m_masterIn);
  size_t found = m_sync.size();
  for (size_t i = 0; i < m_sync.size(); ++i)
    if (m_sync[i].master == key && m_sync[i].rate == m_format.nSamplesPerSec && m_sync[i].clock == m_clock)
      found = i;
  if (found == m_sync.size()) {
    SyncRecord r;
    r.master = key;
    r.rate = m_format.nSamplesPerSec;
    r.clock = m_clock;
    m_sync.push_back(r);
  }
  m_currentSync = found;
  // The old ratio was measured against another clock, so correction begins again from 1.
  m_ratio = 1.0;
  return S_OK;
}

void CWaveAudioOutput::PrepareRatio(bool cue) {
  const double rate = m_format.nSamplesPerSec;
  if (!rate || m_nonPcm) return;
  double r = m_ratio.load();
  // The clock takes precedence over the device as its own master. With neither, a cue keeps the
  // present ratio, while a start without a cue goes back to 1. Only the cue's result is clamped.
  if (m_clock) {
    if (m_clockRate == 0) m_clockRate = rate;
    r = 2.0 - m_clockRate / rate;
  } else if (m_ownMaster) {
    if (m_measured == 0) m_measured = rate;
    r = 2.0 - m_measured / rate;
  } else if (!cue) {
    r = 1.0;
  }
  m_ratio = cue ? Clamp(r) : r;
}

void CWaveAudioOutput::MeasureAtStop() {
  const DWORD rate = m_format.nSamplesPerSec;
  if (!(m_state.load() & kRunning) || !rate) return;
  ULONGLONG played = 0;
  Played(&played);
  const DWORD elapsed = QkGetMillisec() - m_startTick;
  m_measured = elapsed ? double(played) / elapsed * 1000.0 : rate;
  if (m_clock) {
    m_clockRate = m_measured;
    // The clock's rate is used only if its elapsed time is within 200 ms of the whole seconds
    // played; otherwise the timer's measure stands. For 441441 frames at 44100 Hz, 10000 ms on the
    // clock are accepted and give 44144.1, but 12000 ms are not.
    const LONGLONG clockMs = LONGLONG(DWORD(ClockNow() - m_startTime));
    const LONGLONG expected = LONGLONG(played / rate) * 1000;
    if (clockMs > 0 && std::llabs(clockMs - expected) <= 200) m_clockRate = double(played) / clockMs * 1000.0;
  }
  m_sync[m_currentSync].stopPosition = m_sync[m_currentSync].position;
  m_sync[m_currentSync].rate = rate;
}

void CWaveAudioOutput::DriftCheck() {
  const DWORD rate = m_format.nSamplesPerSec;
  // The caller holds lock A, under which Start resets the values read here.
  if (!rate || m_nonPcm) return;
  if (m_clock) {
    const DWORD t1 = ClockNow();
    ULONGLONG P = 0;
    Played(&P);
    const DWORD t2 = ClockNow();
    // The mean of the two readings, also across the wrap of the millisecond counter.
    const DWORD T = t1 + (t2 - t1) / 2;
    const LONGLONG sinceStart = LONGLONG(DWORD(T - m_startTime));
    const LONGLONG d = sinceStart - m_lastDelta;
    // The clock reads earlier than at the last check, so it was set back and the interval means
    // nothing; the ratio returns to 1.
    if (d < 0) {
      m_ratio = 1.0;
      return;
    }
    // In the first three seconds each round checks. After that, a check waits until another second
    // of frames has played.
    if (P >= 3ull * rate && P - m_lastChecked < rate) return;
    const ULONGLONG previous = m_lastChecked;
    m_lastChecked = P;
    m_lastDelta = sinceStart;
    double D, K;
    // Early on, the whole time since the start is compared, as short intervals are too coarse;
    // later only the stretch since the last check counts. D is the frames played and K the frames
    // the clock expects: 44541 against 44100 give 2 - 1.01 = 0.99.
    if (P < 3ull * rate) {
      D = double(P);
      K = double(sinceStart) * rate / 1000.0;
    } else {
      D = double(P - previous);
      K = double(d) * rate / 1000.0;
    }
    if (K <= 0) return;
    double target = 2.0 - D / K;
    if (target < 1.0 - m_maxDeviation) target = 1.0 - m_maxDeviation;
    if (target > 1.0 + m_maxDeviation) target = 1.0 + m_maxDeviation;
    // w is the share of the old ratio. It grows with the play time, so early checks act at once
    // and later ones are smoothed: at 0.7, an old ratio of 1 and a target of 0.99 give 0.997.
    double w;
    if (P < 2ull * rate) w = 0;
    else if (P < 3ull * rate) w = 0.1;
    else if (P < 4ull * rate) w = 0.2;
    else if (P < 5ull * rate) w = 0.4;
    else if (P < 6ull * rate) w = 0.6;
    else w = 0.7;
    m_ratio = (1.0 - w) * target + w * m_ratio.load();
  } else {
    ULONGLONG P = 0;
    Played(&P);
    // Without a clock, the rate is compared only once the stored position has reached a second of
    // frames; until then each call just stores the present one. After a comparison the store goes
    // back to 0, so from then on one call stores and the next compares.
    if (m_masterStored < rate) {
      m_masterStored = P ? P : 1;
      return;
    }
    m_masterStored = 0;
    if (!m_masterOut && !m_masterIn) {
      if (m_ownMaster) {
        double own = 0;
        if (GetMeasuredRate(&own, nullptr) == S_OK) m_ratio = 2.0 - own / rate;
      }
    } else if (m_masterOut) {
      double own = 0, master = 0;
      GetMeasuredRate(&own, nullptr);
      // Follows the other device's measured rate instead of the nominal one: own 44144 against
      // 44100 gives about 0.999. The query also moves the master's own measuring base.
      if (m_masterOut->GetMeasuredRate(&master, nullptr) == S_OK && master > 0) m_ratio = 2.0 - own / master;
    }
  }
  m_sync[m_currentSync].ratio = m_ratio.load();
}
