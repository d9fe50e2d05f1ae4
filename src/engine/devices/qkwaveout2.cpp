// The second wave-out playback device, standalone and as a port of a multi-channel device.
#include "engine/devices/qkwaveout2.h"

#include <cmath>

#include "audio/formats/qkaudiofill.h"
#include "base/qkconvert.h"
#include "base/qkerrorhandler.h"
#include "base/qkresult.h"
#include "base/qktimer.h"
#include "engine/devices/qkwaveclass.h"
#include "engine/devices/qkwavemulti.h"

namespace {
constexpr size_t kOut2Hdr = sizeof(WAVEHDR);
// The driver changes dwFlags on its own thread while the playback side does the same, so these
// helpers work atomically. A clear or set is one read-modify-write and keeps bits the other side
// changes at that moment: clearing WHDR_DONE (1) from 3 leaves WHDR_PREPARED (2).
DWORD HeaderFlags(const WAVEHDR& h) { return __atomic_load_n(&h.dwFlags, __ATOMIC_ACQUIRE); }
void ClearHeaderFlags(WAVEHDR& h, DWORD bits) { __atomic_fetch_and(&h.dwFlags, ~bits, __ATOMIC_ACQ_REL); }
void SetHeaderFlags(WAVEHDR& h, DWORD bits) { __atomic_fetch_or(&h.dwFlags, bits, __ATOMIC_ACQ_REL); }
}  // namespace

// Builds the standalone device, with or without a class that services it. The default format gives
// GetPositionTime a non-zero rate before the first open. Open reads the class's priority and
// buffer size again, so later changes to them apply from the next open.
CWaveAudioOutput2::CWaveAudioOutput2(CWaveAudioClass* owner, UINT deviceId) : m_deviceId(deviceId), m_class(owner) {
  m_format.Format = MakePcm(2, 44100, 16);
  m_flags = kPacked24;
  if (owner) {
    m_priority = owner->Priority();
    m_classFrames = owner->BufferFrames();
  }
}

// Builds a port, which has no driver handle, ring or thread of its own: Open, Cue, Start, Stop and
// Close pass to the multi-channel device. The owner must not be null, since the port paths call
// through it unchecked.
CWaveAudioOutput2::CWaveAudioOutput2(CWaveAudioDevice* owner, UINT deviceId, int portIndex)
    : m_deviceId(deviceId), m_portIndex(portIndex), m_device(owner) {
  m_format.Format = MakePcm(2, 44100, 16);
  m_pairMask = 0;
}

CWaveAudioOutput2::~CWaveAudioOutput2() {
  // Closing comes first because CloseInternal enters m_posLock, which is deleted just below.
  if (IsOpen()) Close();
  if (m_locks) {
    DeleteCriticalSection(&m_fillLock);
    DeleteCriticalSection(&m_posLock);
  }
}

STDMETHODIMP CWaveAudioOutput2::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IAudioOut) {
    *out = static_cast<IAudioOut*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) CWaveAudioOutput2::AddRef() { return m_ref.Add(); }
STDMETHODIMP_(ULONG) CWaveAudioOutput2::Release() {
  // The count is copied out because no member may be touched once the object has deleted itself.
  ULONG n = m_ref.Drop();
  if (!n) delete this;
  return n;
}

// Takes the name and the position accuracy from the driver. If the query fails, the earlier name
// and flags stay.
void CWaveAudioOutput2::ReadCaps() {
  WAVEOUTCAPSW caps{};
  if (waveOutGetDevCapsW(m_deviceId, &caps, sizeof caps) == MMSYSERR_NOERROR) {
    // One character longer than the driver's field, so the name ends in a null even if it fills
    // that field completely.
    WCHAR name[MAXPNAMELEN + 1] = {};
    std::memcpy(name, caps.szPname, sizeof caps.szPname);
    SetName(m_name, name);
    // Without sample-accurate positions PositionBytes fills the gaps between driver steps by the
    // clock. Running this again overrides what property 23 had set.
    if (!(caps.dwSupport & WAVECAPS_SAMPLEACCURATE))
      m_flags |= kInterpolate | kNotAccurate;
    else
      m_flags &= ~(kInterpolate | kNotAccurate);
  }
}

// Must run before Open, Start or any position read, since those enter the locks made here. A
// second call keeps the locks, as initialising a live critical section again is not allowed, but
// restarts the m_sinceCreation count.
HRESULT CWaveAudioOutput2::Init() {
  if (IsPort()) {
    m_device->GetPortName(m_deviceId, m_portIndex, m_name, kNameChars, false);
  } else {
    ReadCaps();
  }
  if (!m_locks) {
    InitializeCriticalSection(&m_fillLock);
    InitializeCriticalSection(&m_posLock);
    m_locks = true;
  }
  m_sinceCreation = 0;
  return S_OK;
}

// Call this only while closed: an open port would otherwise detach with the new numbers instead of
// those it attached with.
void CWaveAudioOutput2::Retarget(UINT deviceId, int portIndex) {
  m_deviceId = deviceId;
  m_portIndex = portIndex;
  ReadCaps();
}

STDMETHODIMP CWaveAudioOutput2::GetDisplayName(LPWSTR buffer, DWORD size) {
  return CopyName(buffer, size, m_display[0] ? m_display : m_name);
}

STDMETHODIMP CWaveAudioOutput2::GetChannelNames(LPWSTR left, DWORD leftSize, LPWSTR right, DWORD rightSize) {
  if (!left || !leftSize || !right || !rightSize) return E_INVALIDARG;
  // The defaults are worked out for both sides first, then each side chooses for itself, so a
  // custom left name can stand beside a default right one.
  WCHAR dl[kNameChars] = {}, dr[kNameChars] = {};
  GetDefaultChannelNames(dl, kNameChars, dr, kNameChars);
  CopyName(left, leftSize, m_left[0] ? m_left : dl);
  CopyName(right, rightSize, m_right[0] ? m_right : dr);
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput2::SetChannelNames(LPCWSTR left, LPCWSTR right) {
  SetName(m_left, left);
  SetName(m_right, right);
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput2::GetDefaultChannelNames(LPWSTR left, DWORD leftSize, LPWSTR right,
                                                       DWORD rightSize) {
  if (!left || !leftSize || !right || !rightSize) return E_INVALIDARG;
  QkChannelizeStereoName(m_name, left, int(leftSize), right, int(rightSize));
  return S_OK;
}

MMRESULT CWaveAudioOutput2::Query(const WAVEFORMATEX* f) const {
  // WAVE_FORMAT_QUERY only asks whether the format would open; no handle is made, so there is
  // nothing to close.
  return waveOutOpen(nullptr, m_deviceId, f, 0, 0, WAVE_FORMAT_QUERY);
}

// Fits a format to the device: 24-bit formats are tried as stereo containers in turn.
HRESULT CWaveAudioOutput2::NegotiateFormat(WAVEFORMATEXTENSIBLE* f, bool forOpen) const {
  // Other sample sizes are asked as they are and f stays unchanged; only 24-bit requests are
  // rewritten, and those come back with two channels.
  if (f->Format.wBitsPerSample != 24) return WaveMMResultToHResult(Query(&f->Format));
  const DWORD rate = f->Format.nSamplesPerSec;
  const bool packed = (m_flags.load() & kPacked24) != 0;
  // kPacked24 decides which container is tried first. With it set, a support query tries
  // extensible 24 in 24, 24 in 32 and full 32 bits, then plain 24 and plain 32: five tries, which
  // just fill the array. An open leaves out the full 32-bit one.
  const WORD first = packed ? 24 : 32, second = packed ? 32 : 24;
  WAVEFORMATEXTENSIBLE tries[5];
  int n = 0;
  tries[n++] = MakeExtensible(2, rate, first, 24, 3);
  tries[n++] = MakeExtensible(2, rate, second, 24, 3);
  if (!forOpen) tries[n++] = MakeExtensible(2, rate, 32, 32, 3);
  WAVEFORMATEXTENSIBLE pcm{};
  pcm.Format = MakePcm(2, rate, first);
  tries[n++] = pcm;
  pcm.Format = MakePcm(2, rate, second);
  tries[n++] = pcm;
  MMRESULT r = WAVERR_BADFORMAT;
  // Each try overwrites f, and the first accepted one ends the loop. After a failure f holds the
  // last candidate, so callers must check the result before using it.
  for (int i = 0; i < n; ++i) {
    r = Query(&tries[i].Format);
    *f = tries[i];
    if (r == MMSYSERR_NOERROR) break;
  }
  return WaveMMResultToHResult(r);
}

STDMETHODIMP CWaveAudioOutput2::IsFormatSupported(const WAVEFORMATEX* format) {
  if (!format) return E_POINTER;
  if (IsPort()) return m_device->IsPortFormatSupported(format, m_deviceId, m_portIndex);
  WAVEFORMATEXTENSIBLE f{};
  // The search overwrites its argument, so it works on a copy. Success therefore means that some
  // container fits, not that the caller's exact layout does.
  std::memcpy(&f, format, FormatBytes(format));
  return NegotiateFormat(&f, false);
}

// Answers 1 when no callback is set, because Open and Close read 0 as a refusal.
LONGLONG CWaveAudioOutput2::Notify(DWORD message) {
  if (!m_callback) return 1;
  return m_callback(static_cast<IAudioOut*>(this), message, m_context, 0, nullptr, 0, 0, 0);
}

// For a standalone device this settles the format, sizes the ring, opens and prepares the driver
// and leaves it paused with nothing queued. The callback hears message 0 last, when everything is
// in place, and an answer of 0 undoes the whole open.
STDMETHODIMP CWaveAudioOutput2::Open(const WAVEFORMATEX* format, void** buffers, DWORD* frames, DWORD* count,
                                     LONGLONG* latency, AudioDeviceCallback callback, ULONGLONG context) {
  (void)frames;
  if (IsPort()) {
    if (!format || !callback) return E_POINTER;
    if (IsOpen()) return QK_E_ALLOCATED;
    WAVEFORMATEXTENSIBLE f{};
    std::memcpy(&f, format, FormatBytes(format));
    HRESULT hr = NegotiateFormat(&f, true);
    if (FAILED(hr)) return hr;
    std::memcpy(const_cast<WAVEFORMATEX*>(format), &f, sizeof(WAVEFORMATEX));
    m_format = f;
    hr = m_device->AttachPort(this, m_deviceId, m_portIndex, &m_format.Format, &m_portBuffer, &m_portFrames);
    if (FAILED(hr)) return hr;
    m_callback = callback;
    m_context = context;
    m_framesPerBuffer = m_portFrames;
    // The open flag waits for the callback's consent, so a refused port is detached again without
    // having looked open.
    if (!Notify(0)) {
      m_device->DetachPort(this, m_deviceId, m_portIndex, &m_portBuffer);
      m_callback = nullptr;
      return E_UNEXPECTED;
    }
    m_flags |= kOpen;
    return S_OK;
  }

  if (IsOpen()) return QK_E_ALLOCATED;
  MMRESULT mm = MMSYSERR_NODRIVER;
  HRESULT hr = S_OK;
  // Shared exit for failures. mm is captured by reference, so each path must store the code to be
  // reported before calling this.
  auto fail = [&](HRESULT result) {
    CloseInternal();
    WaveReportPlaybackError(mm, m_name);
    return result;
  };
  // The ring is sized here, so caller buffers or a buffer count are refused; the latency is
  // required because it is both read and written back.
  if (!format || !latency || !callback || buffers || count) return fail(E_INVALIDARG);
  m_priority = m_class ? m_class->Priority() : 15;
  WAVEFORMATEXTENSIBLE f{};
  std::memcpy(&f, format, FormatBytes(format));
  // The library's private tag opens as plain PCM; the caller's format stays as it is.
  const bool privateTag = f.Format.wFormatTag == kWaveTagPrivatePcm;
  if (privateTag) f.Format.wFormatTag = WAVE_FORMAT_PCM;
  hr = NegotiateFormat(&f, true);
  if (FAILED(hr)) {
    QkErrorHandler_DetailsAddString(DWORD(hr), WaveText(kTextBadOutputFormat), m_name);
    mm = WAVERR_BADFORMAT;
    return fail(hr);
  }
  // The const is cast away, so the caller's format must be writable. An extensible result is
  // handed back as plain PCM, while m_format keeps the form the driver opens.
  WAVEFORMATEX* caller = const_cast<WAVEFORMATEX*>(format);
  if (IsExtensible(&f.Format)) {
    *caller = MakePcm(f.Format.nChannels, f.Format.nSamplesPerSec, f.Format.wBitsPerSample);
  } else if (!privateTag) {
    std::memcpy(caller, &f, sizeof(WAVEFORMATEX));
  }
  const DWORD rate = f.Format.nSamplesPerSec, align = f.Format.nBlockAlign;
  if (!rate || !align) return fail(E_INVALIDARG);
  // Latency is in units of 100 ns. For 1000000 (100 ms) at 44100 Hz this gives 4410 frames; four
  // buffers get 4410 / 4 = 1102 each, so the total is 4408 and the latency written back is about
  // 99.95 ms.
  const DWORD wanted = DWORD(double(*latency) * 1e-7 * rate + 0.5);
  m_bufferCount = m_class ? m_class->BufferCount() : 4;
  // 0xFFFFFFFF means that the class sets no buffer size and the latency decides; any other value
  // is used directly and the requested latency has no say.
  m_classFrames = m_class ? m_class->BufferFrames() : 0xFFFFFFFF;
  if (m_classFrames == 0xFFFFFFFF)
    m_framesPerBuffer = wanted / m_bufferCount;
  else
    m_framesPerBuffer = m_classFrames;
  // A very short latency divides to nothing, as 3 wanted frames over 4 buffers give 0; one frame
  // keeps the ring from being empty.
  if (!m_framesPerBuffer) m_framesPerBuffer = 1;
  m_totalFrames = m_framesPerBuffer * m_bufferCount;
  m_totalBytes = align * m_totalFrames;
  *latency = FramesToRefTime(m_totalFrames, rate);
  // Twice the ring's size, since Fill offers the callback room for two buffers' worth in each.
  // With 1102 frames of 4 bytes a slot is 8816 bytes, and four slots take 35264.
  m_memory = GlobalAlloc(GMEM_MOVEABLE, SIZE_T(2) * m_totalBytes);
  if (!m_memory) {
    mm = MMSYSERR_NOMEM;
    return fail(E_OUTOFMEMORY);
  }
  m_data = static_cast<BYTE*>(GlobalLock(m_memory));
  const DWORD length = 2 * m_framesPerBuffer * align;
  for (DWORD i = 0; i < m_bufferCount; ++i) {
    m_headers[i] = WAVEHDR{};
    m_headers[i].lpData = reinterpret_cast<LPSTR>(m_data + SIZE_T(i) * length);
    m_headers[i].dwBufferLength = length;
    m_headers[i].dwUser = i;
  }
  m_callback = callback;
  m_context = context;
  m_current = 0;
  m_format = f;
  // An answer of 1 means this device must open the driver and run its own thread; otherwise the
  // class does the servicing. mm still holds an error at this point, so the class has to store
  // MMSYSERR_NOERROR for the open to go on.
  int own = m_class ? m_class->OpenOutputForService(this, m_deviceId, &m_format.Format, &mm) : 1;
  if (own == 1) {
    // Auto-reset: each wait that succeeds uses up the signal, so the thread sleeps again until the
    // next one.
    m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_timeout = INFINITE;
    mm = WaveOutOpenRetry(&m_wave, m_deviceId, &m_format.Format, m_event);
  }
  if (mm != MMSYSERR_NOERROR) return fail(WaveMMResultToHResult(mm));
  for (DWORD i = 0; i < m_bufferCount; ++i) {
    mm = waveOutPrepareHeader(m_wave, &m_headers[i], kOut2Hdr);
    if (mm != MMSYSERR_NOERROR) {
      // Only the headers before the failed one were prepared. Their lengths were already set to 0,
      // so the prepared length is put back before they are unprepared.
      for (DWORD j = 0; j < i; ++j) {
        m_headers[j].dwBufferLength = length;
        waveOutUnprepareHeader(m_wave, &m_headers[j], kOut2Hdr);
      }
      return fail(WaveMMResultToHResult(mm));
    }
    // Prepared at full slot length, but empty until a fill sets the number of bytes to send.
    m_headers[i].dwBufferLength = 0;
  }
  // Set before the thread is created, because ThreadMain runs only while the device is open and
  // would otherwise return at once.
  m_flags |= kOpen;
  if (own == 1) {
    m_command = kCmdIdle;
    m_thread = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
    if (!m_thread) {
      mm = MMSYSERR_NOMEM;
      return fail(E_OUTOFMEMORY);
    }
    SetThreadPriority(m_thread, m_priority);
  }
  // Keeps buffers queued by Cue silent until Start restarts the driver.
  waveOutPause(m_wave);
  EnterCriticalSection(&m_posLock);  // a reader of the position may have seen the device open
  m_bytesWritten = 0;
  m_lastDriver = 0;
  m_extended = 0;
  LeaveCriticalSection(&m_posLock);
  if (!Notify(0)) {
    mm = MMSYSERR_ERROR;
    return fail(E_UNEXPECTED);
  }
  return S_OK;
}

// Releases everything an open made; safe on a partly opened device.
void CWaveAudioOutput2::CloseInternal() {
  m_timeout = INFINITE;
  if (m_event) ResetEvent(m_event);
  // Any command but play keeps a woken thread out of WriteLoop while the headers are taken down.
  m_command = kCmdClosing;
  m_current = 0;
  if (m_wave) {
    const DWORD length = 2 * m_framesPerBuffer * m_format.Format.nBlockAlign;
    for (DWORD i = 0; i < m_bufferCount && m_data; ++i) {
      if (!(HeaderFlags(m_headers[i]) & WHDR_PREPARED)) continue;
      m_headers[i].dwBufferLength = length;
      // A header still in the queue cannot be unprepared, so a reset makes the driver return it
      // and the call is tried again. The limit, 8 tries for 4 buffers, keeps a stuck driver from
      // holding the close for ever.
      for (DWORD fails = 0; fails < 2 * m_bufferCount; ++fails) {
        if (waveOutUnprepareHeader(m_wave, &m_headers[i], kOut2Hdr) != WAVERR_STILLPLAYING) break;
        waveOutReset(m_wave);
      }
    }
  }
  // Readers of the position check the open flag under the position lock: once it is cleared
  // there, none is using the handle, and it can go.
  EnterCriticalSection(&m_posLock);
  m_flags &= ~kOpen;
  LeaveCriticalSection(&m_posLock);
  // Zero means that the class has dealt with its side of the close; otherwise this device closes
  // the handle and ends its own thread.
  bool serviced = m_class && m_class->CloseOutputForService(this) == 0;
  if (!serviced) {
    m_command = kCmdCloseDriver;
    if (m_wave) {
      waveOutReset(m_wave);
      waveOutClose(m_wave);
    }
    m_wave = nullptr;
    m_command = kCmdIdle;
    // The open flag is already clear, so the signal brings the thread out of its wait and its loop
    // ends. Waiting for it must come before the buffers are freed. The playback thread itself must
    // not get here, as it would wait for itself.
    if (m_event && m_thread) {
      SetEvent(m_event);
      WaitForSingleObject(m_thread, INFINITE);
    }
    if (m_thread) CloseHandle(m_thread);
    if (m_event) CloseHandle(m_event);
    m_thread = m_event = nullptr;
  }
  if (m_memory) {
    GlobalUnlock(m_memory);
    GlobalFree(m_memory);
  }
  m_memory = nullptr;
  m_data = nullptr;
  for (auto& h : m_headers) h = WAVEHDR{};
  m_totalBytes = m_totalFrames = 0;
  m_callback = nullptr;
  m_context = 0;
}

// Closing a closed device succeeds and does nothing. A port whose detach fails stays marked open,
// so the close can be tried again.
STDMETHODIMP CWaveAudioOutput2::Close() {
  if (IsPort()) {
    if (!IsOpen()) return S_OK;
    HRESULT hr = m_device->DetachPort(this, m_deviceId, m_portIndex, &m_portBuffer);
    if (FAILED(hr)) return hr;
    m_portFrames = 0;
    m_flags &= ~(kOpen | kStarted | kCued);
    return S_OK;
  }
  if (!IsOpen()) return S_OK;
  if (IsStartedOrCued()) Stop();
  // The callback can keep the device open by answering 0; playback has been stopped by then, and
  // the caller still gets S_OK.
  if (!Notify(1)) return S_OK;
  CloseInternal();
  return S_OK;
}

// Readies the device for a quick start. The standalone path pauses the driver and either fills up
// to two buffers ahead or, when a class services in more than one pass, marks silent buffers as
// free for ServiceStep.
STDMETHODIMP CWaveAudioOutput2::Cue() {
  if (!IsOpen()) return QK_E_NOTENABLED;
  if (IsPort()) {
    HRESULT hr = m_device->PausePort(this, m_deviceId, m_portIndex);
    if (FAILED(hr)) return hr;
    m_flags = (m_flags.load() & ~kStarted) | kCued;
    return S_OK;
  }
  const bool preroll = !m_class || m_class->SinglePass();
  EnterCriticalSection(&m_posLock);
  m_stampPos = -1;
  m_lastReported = -1;
  LeaveCriticalSection(&m_posLock);
  // Set before the pre-roll, since Fill refuses to work unless the device is started or cued.
  m_flags = (m_flags.load() & ~kStarted) | kCued;
  MMRESULT mm = waveOutPause(m_wave);
  if (mm != MMSYSERR_NOERROR) return WaveMMResultToHResult(mm);
  m_current = 0;
  const DWORD align = m_format.Format.nBlockAlign;
  HRESULT result = S_OK;
  if (!preroll) {
    for (DWORD i = 0; i < m_bufferCount; ++i) {
      QkAudio_FillSilence(&m_format.Format, m_headers[i].lpData, m_framesPerBuffer);
      SetHeaderFlags(m_headers[i], WHDR_DONE);
    }
  } else {
    // ServiceStep takes only buffers marked done, so those the pre-roll does not reach must look
    // free.
    for (DWORD i = 0; i < m_bufferCount; ++i) SetHeaderFlags(m_headers[i], WHDR_DONE);
    const DWORD n = m_bufferCount < 2 ? m_bufferCount : 2;
    for (DWORD i = 0; i < n; ++i) {
      LONGLONG got = Fill(m_headers[i].lpData, m_framesPerBuffer, false);
      // A negative answer ends the pre-roll, but buffers filled before it stay as they are and the
      // counters below are still reset.
      if (got < 0) {
        result = QK_E_PREPARETIMEOUT;
        break;
      }
      m_headers[i].dwBufferLength = DWORD(got) * align;
      // A kept buffer is only marked and goes to the driver after Start; without the flag it is
      // queued now, behind the pause.
      if (m_flags.load() & kKeepPreroll) {
        SetHeaderFlags(m_headers[i], kWhdrPrerolled);
      } else if (got > 0) {
        ClearHeaderFlags(m_headers[i], WHDR_DONE);
        if (waveOutWrite(m_wave, &m_headers[i], kOut2Hdr) == MMSYSERR_NOERROR) m_bytesWritten += m_headers[i].dwBufferLength;
      }
      m_current = (i + 1) % m_bufferCount;
    }
    // Kept buffers go out first, in order, once started.
    if (m_flags.load() & kKeepPreroll) m_current = 0;
  }
  // Fill has already counted the pre-roll. These totals leave it out again, while m_sinceCreation
  // keeps it.
  m_running = 0;
  m_beforeLastFill = 0;
  m_timeout = INFINITE;
  return result;
}

STDMETHODIMP CWaveAudioOutput2::Start(DWORD) {
  if (!IsOpen()) return QK_E_NOTENABLED;
  if (IsPort()) {
    HRESULT hr = m_device->StartPort(this, m_deviceId, m_portIndex);
    if (FAILED(hr)) return hr;
    m_flags = (m_flags.load() & ~kCued) | kStarted;
    Notify(4);
    return S_OK;
  }
  // The fill counters restart before the started flag lets a servicing thread fill.
  EnterCriticalSection(&m_fillLock);
  // Minus one tells Fill that the next fill is the first of this run.
  m_firstFill = -1;
  m_running = 0;
  m_beforeLastFill = 0;
  LeaveCriticalSection(&m_fillLock);
  m_command = kCmdPlay;
  m_timeout = INFINITE;
  ULONGLONG seed = 0;
  // The value is dropped; the call is made for its effect. It brings the last driver count and the
  // time stamp up to date while the driver is still paused, so the next reading steps from here.
  PositionBytes(&seed);
  // Comes before the restart and the signal, because the thread enters WriteLoop only if this flag
  // is set when it wakes.
  m_flags = (m_flags.load() & ~kCued) | kStarted;
  if (m_class) m_class->StartOutputFromDevice();
  MMRESULT mm = waveOutRestart(m_wave);
  if (mm != MMSYSERR_NOERROR) return WaveMMResultToHResult(mm);
  // The thread waits without a time limit, so it needs this signal to fill the rest of the ring. A
  // serviced device has no event.
  if (m_event) SetEvent(m_event);
  Notify(4);
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput2::Stop() {
  if (!IsOpen()) return QK_E_NOTENABLED;
  if (IsPort()) {
    HRESULT hr = m_device->StopPort(this, m_deviceId, m_portIndex);
    if (FAILED(hr)) return hr;
    m_flags &= ~(kStarted | kCued);
    Notify(5);
    return S_OK;
  }
  // Cleared before the fill lock is taken, so a fill in progress leaves its loop after the current
  // callback and this call need not wait for a full buffer.
  m_flags &= ~(kStarted | kCued);
  // The fill lock makes sure no write round is between its fill and its write.
  EnterCriticalSection(&m_fillLock);
  m_current = 0;
  m_command = kCmdPlay;
  m_timeout = INFINITE;
  LeaveCriticalSection(&m_fillLock);
  EnterCriticalSection(&m_posLock);
  m_stampPos = -1;
  m_lastReported = -1;
  // The reset returns every queued buffer and puts the driver's position back to zero. Zeroing the
  // totals under the same lock stops a reader from setting the new position against the old
  // counts.
  MMRESULT mm = waveOutReset(m_wave);
  m_bytesWritten = 0;
  m_extended = 0;
  m_lastDriver = 0;
  LeaveCriticalSection(&m_posLock);
  for (DWORD i = 0; i < m_bufferCount; ++i) {
    // Buffers kept from a pre-roll belong to the ended run; left marked, they would be sent at the
    // next start.
    ClearHeaderFlags(m_headers[i], kWhdrPrerolled);
    m_headers[i].dwBufferLength = 0;
  }
  Notify(5);
  return WaveMMResultToHResult(mm);
}

// Asks the callback for sound until the buffer has the wanted frames. Returns the frames
// delivered, 0 if there are none, or a negative value when the device is not running or the
// callback fails; a callback error drops the count of what this call had gathered.
LONGLONG CWaveAudioOutput2::Fill(void* buffer, DWORD frames, bool firstPort) {
  if (!buffer || !IsStartedOrCued()) return -1;
  const DWORD align = m_format.Format.nBlockAlign;
  // The callback may give more than asked, up to twice a buffer on a standalone device, which
  // matches the size of the slots made in Open.
  DWORD room = IsPort() ? m_portFrames : 2 * m_framesPerBuffer;
  LONGLONG delivered = 0;
  BYTE* at = static_cast<BYTE*>(buffer);
  bool first = firstPort;
  // Asked for 1102 frames with room for 2204, a callback that gives 1000 is asked again for 102
  // with room 1204, 4000 bytes further on in a 4-byte format. If it then gives 300, the loop ends
  // with 1300 delivered.
  while (frames > 0 && IsStartedOrCued()) {
    // The first request for the first port carries the extra bit 0x8000; repeat requests in the
    // same fill send plain 2.
    LONGLONG n = m_callback(static_cast<IAudioOut*>(this), first ? 0x8002 : 2, m_context, 0, at, frames, room, 0);
    first = false;
    if (n < 0) return n;
    // An answer above the room is cut, which keeps the write position and the later byte count
    // inside the slot.
    if (n > LONGLONG(room)) n = room;
    delivered += n;
    // A callback that delivers nothing is asked once; the buffer goes out with what it has.
    if (n == 0 || DWORD(n) >= frames) break;
    frames -= DWORD(n);
    room -= DWORD(n);
    at += SIZE_T(n) * align;
  }
  // Both marks are taken before the new frames are added. After two fills of 1102 frames,
  // m_firstFill is 0, m_beforeLastFill 1102 and m_running 2204.
  if (m_firstFill == -1) m_firstFill = m_running;
  m_beforeLastFill = m_running;
  m_running += delivered;
  m_sinceCreation += delivered;
  return delivered;
}

DWORD WINAPI CWaveAudioOutput2::ThreadMain(LPVOID self) {
  auto* d = static_cast<CWaveAudioOutput2*>(self);
  while (d->IsOpen()) {
    WaitForSingleObject(d->m_event, d->m_timeout.load());
    const DWORD command = d->m_command.load();
    if (command == kCmdPlay) {
      // A cued device is passed over, which is why buffers kept from the pre-roll wait for Start.
      if (d->m_flags.load() & kStarted) d->WriteLoop();
    } else if (command != kCmdPreroll) {
      ResetEvent(d->m_event);
    }
  }
  return 0;
}

// Tops up the queue in ring order until the next buffer is still with the driver, the source has
// nothing or the device stops. ThreadMain calls it at each wake while started.
void CWaveAudioOutput2::WriteLoop() {
  const DWORD align = m_format.Format.nBlockAlign;
  while (IsStartedOrCued()) {
    for (DWORD i = 0; i < m_bufferCount; ++i) {
      const DWORD f = HeaderFlags(m_headers[i]);
      // Returned buffers are emptied. A kept one is spared, because its length still says how much
      // to send.
      if ((f & WHDR_DONE) && !(f & kWhdrPrerolled)) {
        m_headers[i].dwBufferLength = 0;
        ClearHeaderFlags(m_headers[i], WHDR_DONE);
      }
    }
    EnterCriticalSection(&m_fillLock);
    WAVEHDR& h = m_headers[m_current];
    // The state is tested again inside the lock: Stop clears the flag first and then takes this
    // lock, so a round that gets in after it must not write.
    if ((HeaderFlags(h) & WHDR_INQUEUE) || !IsStartedOrCued()) {
      LeaveCriticalSection(&m_fillLock);
      break;
    }
    // A buffer kept from the pre-roll goes out as it is (with the keep flag the thread writes
    // the kept buffers once started).
    if (HeaderFlags(h) & kWhdrPrerolled) {
      ClearHeaderFlags(h, kWhdrPrerolled | WHDR_DONE);
    } else {
      LONGLONG got = Fill(h.lpData, m_framesPerBuffer, false);
      // The index does not move, so the same buffer is asked for again at the next wake and the
      // ring order holds.
      if (got <= 0) {
        LeaveCriticalSection(&m_fillLock);
        break;
      }
      h.dwBufferLength = DWORD(got) * align;
    }
    MMRESULT mm = waveOutWrite(m_wave, &h, kOut2Hdr);
    if (mm == MMSYSERR_NOERROR) m_bytesWritten += h.dwBufferLength;
    m_current = (m_current + 1) % m_bufferCount;
    LeaveCriticalSection(&m_fillLock);
    if (mm != MMSYSERR_NOERROR) break;
  }
}

// One step of the class's servicing, for a single buffer. Returns 1 when there is nothing to do
// now and 0 when there is work or the next buffer is free as well. A negative index means the
// current buffer, and any other than the current one is refused to keep the order. It does not
// enter m_fillLock itself.
int CWaveAudioOutput2::ServiceStep(int expected, bool probe, bool firstPort) {
  if (!(m_flags.load() & kStarted)) return 1;
  const DWORD index = expected < 0 ? m_current : DWORD(expected);
  if (index != m_current) return 1;
  WAVEHDR& h = m_headers[index];
  const DWORD flags = HeaderFlags(h);
  if ((flags & WHDR_INQUEUE) || !(flags & WHDR_DONE) || !IsStartedOrCued()) return 1;
  // A probe only reports that a buffer is ready, before any flag is changed or sound is asked for.
  if (probe) return 0;
  const DWORD align = m_format.Format.nBlockAlign;
  LONGLONG frames;
  if (flags & kWhdrPrerolled) {
    ClearHeaderFlags(h, kWhdrPrerolled);
    // The kept buffer's size is in bytes, so 4408 bytes of 4-byte frames give back 1102, and the
    // common path below can multiply again.
    frames = h.dwBufferLength / align;
  } else {
    frames = Fill(h.lpData, m_framesPerBuffer, firstPort);
  }
  ClearHeaderFlags(h, WHDR_DONE);
  if (frames < 1) return 0;
  h.dwBufferLength = DWORD(frames) * align;
  if (!(HeaderFlags(h) & WHDR_INQUEUE) && waveOutWrite(m_wave, &h, kOut2Hdr) == MMSYSERR_NOERROR)
    m_bytesWritten += h.dwBufferLength;
  m_current = (m_current + 1) % m_bufferCount;
  // Looks ahead so that the caller knows whether another step would find a free buffer at once.
  const DWORD next = HeaderFlags(m_headers[m_current]);
  return ((next & WHDR_INQUEUE) || !(next & WHDR_DONE)) ? 1 : 0;
}

// Gives the played position in bytes, extended to 64 bits, smoothed, shifted by the bias and held
// between the last report and the amount written. GetPlayedFrames builds on it, and through that
// the time calls.
HRESULT CWaveAudioOutput2::PositionBytes(ULONGLONG* bytes) {
  *bytes = 0;
  if (IsPort()) return m_device->PositionBytes(bytes);
  EnterCriticalSection(&m_posLock);
  MMTIME t{};
  t.wType = TIME_BYTES;
  // A reader on another thread (the transport's clock) may meet a close: the handle is used only
  // while the device is open, checked under the lock the close clears the flag in.
  MMRESULT mm = IsOpen() && m_wave ? waveOutGetPosition(m_wave, &t, sizeof t) : MMSYSERR_INVALHANDLE;
  if (mm != MMSYSERR_NOERROR) {
    LeaveCriticalSection(&m_posLock);
    return WaveMMResultToHResult(mm);
  }
  const DWORD align = m_format.Format.nBlockAlign;
  // A driver may answer in a different unit from the one requested, so samples are turned into
  // bytes first.
  DWORD raw = t.wType == TIME_SAMPLES ? t.u.sample * align : t.u.cb;
  // If the last count was 4294967000 and the new one is 200, the step is 496. This holds only if
  // less than 2^32 bytes play between two calls.
  m_extended += DWORD(raw - m_lastDriver);  // forward steps, modulo 2^32 across the wrap
  m_lastDriver = raw;
  LONGLONG pos = LONGLONG(m_extended);
  if (m_flags.load() & kInterpolate) {
    const DWORD now = QkGetMillisec();
    if (m_stampPos != pos) {
      m_stampPos = pos;
      m_stampTime = now;
    } else {
      // If the driver's count has stood still for 5 ms at 44100 Hz, 5 * 44100 / 1000 = 220 frames
      // are added, or 880 bytes at 4 per frame. Multiplying after the division keeps whole frames.
      pos += LONGLONG(LONGLONG(now - m_stampTime) * m_format.Format.nSamplesPerSec / 1000) * align;
    }
  }
  // The bias counts steps of 512 bytes, so 2 adds 1024; a negative one may go below zero, which
  // the next line stops.
  pos += LONGLONG(m_bias) * 512;
  if (pos < 0) pos = 0;
  const LONGLONG written = LONGLONG(m_bytesWritten.load());
  // Keeps the clock-based estimate from running past the sound handed to the driver once the queue
  // is empty.
  if (pos > written) pos = written;
  // Last, so that no adjustment above can move the report back. Cue and Stop set the mark to -1 to
  // let a new run begin lower.
  if (pos < m_lastReported) pos = m_lastReported;
  m_lastReported = pos;
  LeaveCriticalSection(&m_posLock);
  *bytes = ULONGLONG(pos);
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput2::GetPositionFrames(ULONGLONG* frames) {
  if (!frames) return E_POINTER;
  *frames = 0;
  if (IsPort()) {
    ULONGLONG b = 0;
    HRESULT hr = m_device->PositionBytes(&b);
    // The count covers the frames of the whole device, so its block size divides it, not the
    // port's: 1600 bytes of 8-channel 16-bit sound are 100 frames.
    if (SUCCEEDED(hr) && m_device->DeviceFormat().nBlockAlign) *frames = b / m_device->DeviceFormat().nBlockAlign;
    return hr;
  }
  // This path does not go through PositionBytes, so the bias, the smoothing and the rule against
  // going back do not apply.
  if (QkWavePositionAtInstant(FALSE, reinterpret_cast<HANDLE>(m_wave), frames)) return S_OK;
  MMTIME t{};
  t.wType = TIME_BYTES;
  if (!m_wave || waveOutGetPosition(m_wave, &t, sizeof t) != MMSYSERR_NOERROR) return E_FAIL;
  *frames = t.wType == TIME_BYTES ? t.u.cb / m_format.Format.nBlockAlign : t.u.cb;
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput2::GetPlayedFrames(ULONGLONG* frames) {
  if (!frames) return E_POINTER;
  *frames = 0;
  // A closed device gives S_FALSE and an open but stopped one S_OK, both with 0 frames.
  if (!IsOpen()) return S_FALSE;
  if (!IsStartedOrCued()) return S_OK;
  ULONGLONG bytes = 0;
  HRESULT hr = PositionBytes(&bytes);
  if (FAILED(hr)) return hr;
  const DWORD align = IsPort() ? m_device->DeviceFormat().nBlockAlign : m_format.Format.nBlockAlign;
  *frames = align ? bytes / align : 0;
  return S_OK;
}

STDMETHODIMP CWaveAudioOutput2::GetPositionTime(LONGLONG* time) {
  if (!time) return E_POINTER;
  *time = 0;
  ULONGLONG frames = 0;
  // Stopped or closed, the answer is time 0 with S_OK, without asking the driver.
  if (IsStartedOrCued()) {
    HRESULT hr = GetPlayedFrames(&frames);
    if (FAILED(hr)) return hr;
  }
  *time = FramesToRefTime(frames, m_format.Format.nSamplesPerSec);
  return S_OK;
}

// Gives the same value as GetPositionTime but turns a closed device into an error instead of time
// 0.
STDMETHODIMP CWaveAudioOutput2::GetRenderedTime(LONGLONG* time) {
  if (!time) return E_POINTER;
  *time = 0;
  if (!m_wave && !m_device) return E_POINTER;
  if (!IsOpen()) return E_UNEXPECTED;
  return GetPositionTime(time);
}

// Selectors 16, 32 and 64 give frame counts; 16 times each (256, 512, 1024) gives the same counter
// as time. Before the first fill, selector 32 shows -1 but 512 shows 0. An unknown selector leaves
// the value untouched.
HRESULT CWaveAudioOutput2::GetCounter(LONGLONG* value, DWORD selector) {
  if (!value) return S_FALSE;
  const DWORD rate = m_format.Format.nSamplesPerSec;
  switch (selector) {
    case 16: *value = m_beforeLastFill; return S_OK;
    case 32: *value = m_firstFill; return S_OK;
    case 64: *value = m_sinceCreation; return S_OK;
    case 256: *value = FramesToRefTime(ULONGLONG(m_beforeLastFill), rate); return S_OK;
    case 512: *value = m_firstFill < 0 ? 0 : FramesToRefTime(ULONGLONG(m_firstFill), rate); return S_OK;
    case 1024: *value = FramesToRefTime(ULONGLONG(m_sinceCreation), rate); return S_OK;
    default: return S_FALSE;
  }
}

STDMETHODIMP CWaveAudioOutput2::GetProperty(DWORD id, DWORD* value) {
  if (!value) return E_POINTER;
  switch (id) {
    case 0: *value = m_deviceId; return S_OK;
    case 22: *value = (m_flags.load() & kNotAccurate) ? 0 : 1; return S_OK;
    case 23: *value = (m_flags.load() & kInterpolate) ? 1 : 0; return S_OK;
    case 26: *value = 16; return S_OK;
    case 27:
      *value = IsOpen() ? m_framesPerBuffer : 0;
      return IsOpen() ? S_OK : S_FALSE;
    case 28:
      if (!m_class) return S_FALSE;
      *value = m_class->BufferCount();
      return S_OK;
    case 48: *value = m_flags.load(); return S_OK;
    case 64: *value = (m_flags.load() & kKeepPreroll) ? 1 : 0; return S_OK;
    // A negative bias travels as its unsigned pattern, -1 as 4294967295, and SetProperty casts it
    // back.
    case 65: *value = DWORD(m_bias); return S_OK;
    case 69: *value = 1; return S_OK;
    default: return S_FALSE;
  }
}

STDMETHODIMP CWaveAudioOutput2::SetProperty(DWORD id, const DWORD* value) {
  if (!value) return E_POINTER;
  auto bit = [&](DWORD flag, bool on) {
    if (on)
      m_flags |= flag;
    else
      m_flags &= ~flag;
  };
  switch (id) {
    // Works from the next position read, until ReadCaps runs again and decides from the driver's
    // abilities.
    case 23: bit(kInterpolate, *value & 1); return S_OK;
    // Cue looks at this flag while it pre-rolls, so set it before cueing.
    case 64: bit(kKeepPreroll, *value & 1); return S_OK;
    // A smaller bias during play does not move the position back; the report stands still until
    // playback catches up.
    case 65: m_bias = LONG(*value); return S_OK;
    // The value is not read: any write makes NegotiateFormat try the packed 24-bit container
    // first.
    case 67: m_flags |= kPacked24; return S_OK;
    case 68: bit(kProp68, *value & 1); return S_OK;
    default: return S_FALSE;
  }
}
