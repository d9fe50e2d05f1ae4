// The wave-in record device.
#include "engine/devices/qkwavein.h"

#include <cmath>
#include <new>

#include "audio/formats/qkaudiofill.h"
#include "audio/formats/qksampletype.h"
#include "base/qkerrorhandler.h"
#include "base/qkformat.h"
#include "base/qkresult.h"
#include "engine/devices/qkwaveclass.h"
#include "engine/devices/qkwavemulti.h"

namespace {
// Records from a waveIn device, or from one port of a multi-channel device, into a ring that a
// separate thread drains into the client's callback. Service (driver headers) and FeedFromDevice
// (port data) are the producers and share FreeStretch and WriteRing; Deliver is the consumer. The
// counts m_written and m_read run on freely and give the fill level, while the two positions wrap
// at the capacity. InitDevice must come first because it creates the locks; then Open builds the
// ring and thread, Prime empties the ring and supplies leading silence, and Start lets data in.
// Close stops the producers and the thread before it frees the ring.
DWORD InFlags(const WAVEHDR& h) { return __atomic_load_n(&h.dwFlags, __ATOMIC_ACQUIRE); }
constexpr DWORD kPeakChunk = 512;
}  // namespace

CWaveAudioInput::CWaveAudioInput(CWaveAudioClass* owner, UINT deviceId) : m_class(owner), m_deviceId(deviceId) {
  // Until Open sets real formats both describe 16-bit stereo, so GetPeaks already clears two
  // entries.
  m_devFormat.Format = m_client.Format = MakePcm(2, 44100, 16);
}

CWaveAudioInput::CWaveAudioInput(CWaveAudioDevice* owner, UINT deviceId, int portIndex)
    : m_device(owner), m_portIndex(portIndex), m_deviceId(deviceId) {
  m_devFormat.Format = m_client.Format = MakePcm(2, 44100, 16);
}

CWaveAudioInput::~CWaveAudioInput() {
  if (IsOpen() || m_thread) Close();
  // InitDevice may never have run, and a critical section that was not initialised must not be
  // deleted.
  if (m_locks) {
    DeleteCriticalSection(&m_posLock);
    DeleteCriticalSection(&m_stateLock);
  }
}

STDMETHODIMP CWaveAudioInput::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IAudioIn) {
    *out = static_cast<IAudioIn*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) CWaveAudioInput::AddRef() { return m_ref.Add(); }
STDMETHODIMP_(ULONG) CWaveAudioInput::Release() {
  ULONG n = m_ref.Drop();
  if (!n) delete this;
  return n;
}

HRESULT CWaveAudioInput::InitDevice() {
  if (m_device) {
    m_device->GetPortName(m_deviceId, m_portIndex, m_name, kNameChars, true);
  } else {
    WAVEINCAPSW caps{};
    if (waveInGetDevCapsW(m_deviceId, &caps, sizeof caps) == MMSYSERR_NOERROR) {
      // One character longer than szPname, so a name that fills the whole field still ends in a
      // zero.
      WCHAR name[MAXPNAMELEN + 1] = {};
      std::memcpy(name, caps.szPname, sizeof caps.szPname);
      SetName(m_name, name);
    }
  }
  // A repeated call refreshes the name but must not initialise live locks again.
  if (!m_locks) {
    InitializeCriticalSection(&m_posLock);
    InitializeCriticalSection(&m_stateLock);
    m_locks = true;
  }
  return S_OK;
}

STDMETHODIMP CWaveAudioInput::GetLabel(LPWSTR buffer, DWORD size) {
  if (!buffer || !size) return E_INVALIDARG;
  // The device's own label wins, then the class's name, then the port's name; with no owner the
  // result is an empty string.
  if (m_label[0]) return CopyName(buffer, size, m_label);
  if (m_class) return m_class->GetName(buffer, size);
  if (m_device) {
    WCHAR name[kNameChars] = {};
    m_device->GetPortName(m_deviceId, m_portIndex, name, kNameChars, true);
    return CopyName(buffer, size, name);
  }
  return CopyName(buffer, size, u"");
}

STDMETHODIMP CWaveAudioInput::GetChannelNames(LPWSTR left, DWORD leftSize, LPWSTR right, DWORD rightSize) {
  WCHAR dl[kNameChars] = {}, dr[kNameChars] = {};
  GetDefaultChannelNames(dl, kNameChars, dr, kNameChars);
  if (left && leftSize) CopyName(left, leftSize, m_left[0] ? m_left : dl);
  if (right && rightSize) CopyName(right, rightSize, m_right[0] ? m_right : dr);
  return S_OK;
}

STDMETHODIMP CWaveAudioInput::SetChannelNames(LPCWSTR left, LPCWSTR right) {
  // Null leaves a side as it is, while an empty string clears it, which brings back the default
  // name in GetChannelNames.
  if (left) SetName(m_left, left);
  if (right) SetName(m_right, right);
  return S_OK;
}

STDMETHODIMP CWaveAudioInput::GetDefaultChannelNames(LPWSTR left, DWORD leftSize, LPWSTR right, DWORD rightSize) {
  WCHAR text[2 * kNameChars];
  if (left && leftSize) {
    QkPrintF(text, WaveText(kTextLeftOf), m_name);
    CopyName(left, leftSize, text);
  }
  if (right && rightSize) {
    QkPrintF(text, WaveText(kTextRightOf), m_name);
    CopyName(right, rightSize, text);
  }
  return S_OK;
}

// Depths other than 24 bits are asked about once, unchanged. For 24 bits the candidates are tried
// in turn and *f is overwritten with each, so on success it holds the layout to open with and on
// failure the last one tried. The candidates are stereo whatever channel count came in.
HRESULT CWaveAudioInput::Probe(WAVEFORMATEXTENSIBLE* f, bool query) const {
  // A port of a multi-channel card asks its device, which records every channel of the card.
  auto ask = [&](const WAVEFORMATEX* g) {
    return m_device ? m_device->QueryInputFormat(g) : waveInOpen(nullptr, m_deviceId, g, 0, 0, WAVE_FORMAT_QUERY);
  };
  if (f->Format.wBitsPerSample != 24) return WaveMMResultToHResult(ask(&f->Format));
  const DWORD rate = f->Format.nSamplesPerSec;
  // Without m_prefer24, a query at 48000 Hz tries 24 valid bits in 32, 24 in 24, 32 in 32, then
  // plain PCM of 32 and of 24 bits.
  const WORD first = m_prefer24 ? 24 : 32, second = m_prefer24 ? 32 : 24;
  WAVEFORMATEXTENSIBLE tries[5];
  int n = 0;
  tries[n++] = MakeExtensible(2, rate, first, 24, 3);
  tries[n++] = MakeExtensible(2, rate, second, 24, 3);
  // Kept out of Open: a match with 32 valid bits would make Open derive a 32-bit client format
  // instead of the 24 bits asked for.
  if (query) tries[n++] = MakeExtensible(2, rate, 32, 32, 3);
  tries[n] = WAVEFORMATEXTENSIBLE{};
  tries[n++].Format = MakePcm(2, rate, first);
  tries[n] = WAVEFORMATEXTENSIBLE{};
  tries[n++].Format = MakePcm(2, rate, second);
  MMRESULT r = WAVERR_BADFORMAT;
  for (int i = 0; i < n; ++i) {
    r = ask(&tries[i].Format);
    *f = tries[i];
    if (r == MMSYSERR_NOERROR) break;
  }
  return WaveMMResultToHResult(r);
}

STDMETHODIMP CWaveAudioInput::IsFormatSupported(const WAVEFORMATEX* format) {
  if (!format) return E_POINTER;
  WAVEFORMATEXTENSIBLE f{};
  // Probe rewrites its argument, so it works on a copy. FormatBytes keeps the read within a
  // caller's plain WAVEFORMATEX.
  std::memcpy(&f, format, FormatBytes(format));
  return Probe(&f, true);
}

STDMETHODIMP CWaveAudioInput::Open(const WAVEFORMATEX* format, LONGLONG latency, AudioDeviceCallback callback,
                                   ULONGLONG context) {
  // Opening an open device closes it and still fails, so the caller has to call Open again.
  if (IsOpen()) {
    Close();
    return QK_E_DEVICEINUSE;
  }
  if (!format || !callback) return E_POINTER;
  if (latency <= 0) {
    Close();
    return E_INVALIDARG;
  }
  std::memset(&m_devFormat, 0, sizeof m_devFormat);
  std::memcpy(&m_devFormat, format, FormatBytes(format));
  // The client keeps the format it asked for while Probe may change m_devFormat; m_convert later
  // bridges the difference.
  m_client = m_devFormat;
  HRESULT hr = Probe(&m_devFormat, false);
  if (FAILED(hr)) {
    QkErrorHandler_DetailsAddString(DWORD(hr), WaveText(kTextBadInputFormat), m_display[0] ? m_display : m_name);
    Close();
    return hr;
  }
  if (m_devFormat.Format.wFormatTag == kWaveTagPrivatePcm) m_devFormat.Format.wFormatTag = WAVE_FORMAT_PCM;
  if (IsExtensible(&m_devFormat.Format)) {
    const WORD container = m_devFormat.Format.wBitsPerSample, valid = m_devFormat.Samples.wValidBitsPerSample;
    // The client gets packed samples of the valid depth: 24 valid bits in a 32-bit container give
    // bits = 24, so a stereo frame shrinks from 8 bytes to 6.
    const WORD bits = (container == 24 || valid == 24) ? 24 : container;
    m_client = WAVEFORMATEXTENSIBLE{};
    m_client.Format = MakePcm(m_devFormat.Format.nChannels, m_devFormat.Format.nSamplesPerSec, bits);
  }
  if (m_device) {
    // A port of a multi-channel card: its device opens the card's driver for all its ports.
    hr = m_device->OpenInputPort(this, &m_devFormat.Format, latency, &m_framesPerBuffer, &m_period);
    if (SUCCEEDED(hr)) {
      // Scratch space where FeedFromDevice gathers this port's frames. Its size needs
      // m_framesPerBuffer, which the call above fills in.
      m_pairs = new (std::nothrow) BYTE[SIZE_T(m_framesPerBuffer) * m_devFormat.Format.nBlockAlign];
      if (!m_pairs) hr = E_OUTOFMEMORY;
    }
  } else {
    hr = m_class ? m_class->OpenInputForService(this, m_deviceId, &m_devFormat.Format) : E_UNEXPECTED;
  }
  if (FAILED(hr)) {
    Close();
    return hr;
  }
  // Outside class-thread mode the class opens no driver: the device stays without a handle and
  // Start fails.
  const DWORD rate = m_client.Format.nSamplesPerSec, align = m_client.Format.nBlockAlign;
  // Four latencies in frames, with latency in 100 ns units: 100000 (10 ms) at 44100 Hz gives 441,
  // times 4 is 1764. A latency under half a frame rounds to 0 and is refused below.
  m_capacity = DWORD(double(latency) * 1e-7 * rate + 0.5) * 4;
  if (!m_capacity || !align) {
    Close();
    return E_INVALIDARG;
  }
  m_ringMemory = GlobalAlloc(GMEM_MOVEABLE, SIZE_T(m_capacity) * align);
  if (!m_ringMemory) {
    Close();
    return E_OUTOFMEMORY;
  }
  m_ring = static_cast<BYTE*>(GlobalLock(m_ringMemory));
  m_written = m_read = 0;
  m_writePos = m_readPos = 0;
  m_headerDone = 0;
  m_full = false;
  m_dataEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_consumedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_idleEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_callback = callback;
  m_context = context;
  // Set before the thread starts, like the callback and context, because Deliver uses them and
  // ends once it wakes and finds the device not open.
  m_flags |= kOpen;
  m_thread = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
  // One test covers all four, since Close frees whichever of them exist.
  if (!m_thread || !m_dataEvent || !m_consumedEvent || !m_idleEvent) {
    Close();
    return E_OUTOFMEMORY;
  }
  m_index = 0;
  m_held[0] = m_held[1] = tQKAUDIO_FINDPEAK{};
  // A failed allocation does not fail Open: with m_peaks null, WriteRing skips the metering and
  // GetPeaks returns S_FALSE.
  m_peaks = new (std::nothrow) PeakNode[kPeakNodes]();
  m_peakFilled = 0;
  m_peakRead = m_peakPending = 0;
  m_convert = nullptr;
  // Needed when, say, the device delivers 24 bits in 32-bit containers and the client takes packed
  // 24; equal formats go through memcpy in WriteRing.
  if (!QkAudio_IsEqualFormat(&m_devFormat.Format, &m_client.Format)) {
    m_convert = QkAudio_GetCopyFunction(&m_client.Format, &m_devFormat.Format);
    if (!m_convert) {
      m_client = m_devFormat;
      std::memcpy(const_cast<WAVEFORMATEX*>(format), &m_devFormat, sizeof(WAVEFORMATEX));
    }
  }
  // The client can refuse the open by returning zero. It still receives message 1 then, because
  // Close finds the device open.
  if (!m_callback(static_cast<IAudioIn*>(this), 0, m_context, 0, nullptr, 0, 0, 0)) {
    Close();
    return E_UNEXPECTED;
  }
  return S_OK;
}

// Also cleans up after an Open that failed halfway, so each resource is tested before it is freed.
// The client is told first, while m_callback is still set.
STDMETHODIMP CWaveAudioInput::Close() {
  if (IsOpen() && m_callback) m_callback(static_cast<IAudioIn*>(this), 1, m_context, 0, nullptr, 0, 0, 0);
  // The card's record thread lets go of the port before its ring goes.
  if (m_device) m_device->CloseInputPort(this);
  // Must come before the SetEvent below: Deliver wakes, sees kOpen gone and returns, where
  // otherwise it would wait again and the join would hang.
  m_flags &= ~(kOpen | kStarted | kPrimed);
  if (m_wave) waveInReset(m_wave);
  if (m_thread) {
    SetEvent(m_dataEvent);
    // The ring and events may go only after this join. Calling Close from the record callback
    // would make the thread wait for itself.
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
    m_thread = nullptr;
  }
  // Comes before the ring is freed because Service writes into it.
  if (m_class) m_class->CloseInputForService(this);
  if (m_ringMemory) {
    GlobalUnlock(m_ringMemory);
    GlobalFree(m_ringMemory);
  }
  m_ringMemory = nullptr;
  m_ring = nullptr;
  m_written = m_read = 0;
  for (HANDLE* h : {&m_dataEvent, &m_consumedEvent, &m_idleEvent})
    if (*h) {
      CloseHandle(*h);
      *h = nullptr;
    }
  delete[] m_peaks;
  m_peaks = nullptr;
  delete[] m_pairs;
  m_pairs = nullptr;
  m_convert = nullptr;
  m_callback = nullptr;
  return S_OK;
}

// No real position is -1, so the next reading counts as new, and the floor in GetPositionFrames
// falls away so that positions can start from 0 again.
void CWaveAudioInput::ResetTracking() {
  EnterCriticalSection(&m_posLock);
  m_lastRaw = -1;
  m_highest = -1;
  LeaveCriticalSection(&m_posLock);
}

STDMETHODIMP CWaveAudioInput::Prime() {
  if (IsOpen() && m_device) {
    // A port's first buffer after the start is silence too, put into the ring here.
    EnterCriticalSection(&m_stateLock);
    m_flags |= kPrimed;
    ResetTracking();
    m_read = m_written.load();
    m_writePos = m_readPos = 0;
    m_written = m_read = 0;
    m_headerDone = 0;
    for (DWORD left = m_framesPerBuffer; left > 0;) {
      const DWORD n = left < FreeStretch() ? left : FreeStretch();
      // When a driver buffer is longer than the free ring, the rest of the silence is left out
      // instead of looping forever.
      if (!n) break;
      QkAudio_FillSilence(&m_client.Format, m_ring + SIZE_T(m_writePos) * m_client.Format.nBlockAlign, n);
      AdvanceRing(n);
      left -= n;
    }
    LeaveCriticalSection(&m_stateLock);
    return S_OK;
  }
  if (!IsOpen() || !m_wave) return QK_E_NOTENABLED;
  EnterCriticalSection(&m_stateLock);
  m_flags |= kPrimed;
  MMRESULT mm = waveInStop(m_wave);
  if (mm != MMSYSERR_NOERROR) {
    m_flags &= ~kPrimed;
    LeaveCriticalSection(&m_stateLock);
    return WaveMMResultToHResult(mm);
  }
  ResetTracking();
  // The ring is emptied while the record thread waits (it reads nothing when the counts agree).
  m_read = m_written.load();
  m_writePos = m_readPos = 0;
  m_written = m_read = 0;
  m_headerDone = 0;
  WAVEHDR& first = m_headers[0];
  // Header 0 is not queued. It gets silence and a done mark by hand, so Service takes it as the
  // first recorded buffer and queues it afterwards; the other headers go to the driver now.
  QkAudio_FillSilence(&m_devFormat.Format, first.lpData, m_framesPerBuffer);
  first.dwBytesRecorded = m_framesPerBuffer * m_devFormat.Format.nBlockAlign;
  __atomic_fetch_or(&first.dwFlags, WHDR_DONE, __ATOMIC_ACQ_REL);
  for (DWORD i = 1; i < m_headerCount; ++i) AddBuffer(m_headers[i].lpData, m_framesPerBuffer);
  m_index = 0;
  LeaveCriticalSection(&m_stateLock);
  return S_OK;
}

STDMETHODIMP CWaveAudioInput::Start() {
  m_lastMessage = kCmdRecordData;
  if (!IsOpen()) return QK_E_NOTENABLED;
  if (m_device) {
    if (IsStarted()) return S_OK;
    ResetTracking();
    m_headerDone = 0;
    // Set before the port starts, because FeedFromDevice ignores data while the flag is clear and
    // the first buffer could be lost.
    m_flags |= kStarted;
    const HRESULT hr = m_device->StartInputPort(this);
    if (FAILED(hr))
      m_flags &= ~kStarted;
    else
      m_startTime = timeGetTime();
    return hr;
  }
  if (!m_wave) return E_UNEXPECTED;
  ResetTracking();
  // Same order as for a port: Service does nothing without the flag, and a failed start takes it
  // back.
  m_flags |= kStarted;
  MMRESULT mm = waveInStart(m_wave);
  if (mm == MMSYSERR_NOERROR)
    m_startTime = timeGetTime();
  else
    m_flags &= ~kStarted;
  return WaveMMResultToHResult(mm);
}

STDMETHODIMP CWaveAudioInput::Stop() {
  if (!IsOpen()) return QK_E_NOTENABLED;
  EnterCriticalSection(&m_stateLock);
  // Read before the flag is cleared, so that the card's device is asked to stop only a port that
  // was running.
  const bool wasStarted = IsStarted();
  m_flags &= ~kStarted;
  m_lastMessage = kCmdRecordData;
  MMRESULT mm = m_wave ? waveInReset(m_wave) : MMSYSERR_NOERROR;
  if (m_device && wasStarted) {
    const HRESULT hr = m_device->StopInputPort(this);
    m_headerDone = 0;
    if (FAILED(hr)) {
      LeaveCriticalSection(&m_stateLock);
      return hr;
    }
  }
  // waveInReset returns the queued buffers and sets the driver's position to 0, so the queue count
  // and the position tracking start over too.
  if (mm == MMSYSERR_NOERROR) {
    m_queued = 0;
    ResetTracking();
    if (m_idleEvent) SetEvent(m_idleEvent);
  }
  LeaveCriticalSection(&m_stateLock);
  return WaveMMResultToHResult(mm);
}

// data must be the start of one of the headers' own blocks; other memory ends in E_INVALIDARG. A
// frame count beyond the block is cut to m_headerSize.
STDMETHODIMP CWaveAudioInput::AddBuffer(void* data, DWORD frames) {
  if (!m_wave) return QK_E_NOTENABLED;
  for (DWORD i = 0; i < m_headerCount; ++i) {
    WAVEHDR& h = m_headers[i];
    if (h.lpData != data) continue;
    // A header in the queue belongs to the driver and must not be changed.
    if (InFlags(h) & WHDR_INQUEUE) return E_ACCESSDENIED;
    DWORD length = m_devFormat.Format.nBlockAlign * frames;
    h.dwBufferLength = length < m_headerSize ? length : m_headerSize;
    h.dwUser = i;
    MMRESULT mm = waveInAddBuffer(m_wave, &h, sizeof h);
    if (mm == MMSYSERR_NOERROR) {
      ++m_queued;
      if (m_idleEvent) ResetEvent(m_idleEvent);
    }
    return WaveMMResultToHResult(mm);
  }
  return E_INVALIDARG;
}

// Moves the current finished header into the ring. 0 means more is ready: for a probe the current
// header, otherwise the next one. 1 means nothing to do now. A negative expected skips the index
// check; a mismatch only wakes the delivery thread.
int CWaveAudioInput::Service(int expected, bool probe) {
  if (!IsStarted() || !m_wave) return 1;
  if (expected >= 0 && DWORD(expected) != m_index) {
    SetEvent(m_dataEvent);
    return 1;
  }
  WAVEHDR& h = m_headers[m_index];
  if (!(InFlags(h) & WHDR_DONE)) return 1;
  if (probe) return 0;
  const DWORD devAlign = m_devFormat.Format.nBlockAlign;
  const DWORD frames = h.dwBytesRecorded / devAlign;
  auto requeue = [&] {
    if (m_queued) --m_queued;
    // Cleared by hand so that the header cannot pass for a fresh one when the index comes round
    // again.
    __atomic_fetch_and(&h.dwFlags, ~WHDR_DONE, __ATOMIC_ACQ_REL);
    m_headerDone = 0;
    AddBuffer(h.lpData, m_framesPerBuffer);
    m_index = (m_index + 1) % m_headerCount;
  };
  // m_headerDone outlives a return on a full ring, so the next call goes on inside the same
  // header: of 441 frames with room for 300, the last 141 follow later.
  while (m_headerDone < frames) {
    const DWORD stretch = FreeStretch();
    if (!stretch) {
      // A full ring: the header stays with us until the consumer makes room, unless it has
      // stalled for the bound; then the rest of the buffer is dropped. The class thread never
      // waits for the consumer.
      if (StallExpired()) requeue();
      return 1;
    }
    m_full = false;
    DWORD n = frames - m_headerDone;
    if (n > stretch) n = stretch;
    WriteRing(reinterpret_cast<const BYTE*>(h.lpData) + SIZE_T(m_headerDone) * devAlign, n);
    m_headerDone += n;
  }
  requeue();
  const DWORD next = InFlags(m_headers[m_index]);
  return (next & WHDR_DONE) ? 0 : 1;
}

// Gives the free frames that fit in one piece. With capacity 1764, written 1700 and read 1000,
// 1064 are free but only 64 lie before the end; the next call gives the other 1000. The unsigned
// difference stays right when the counts overflow.
DWORD CWaveAudioInput::FreeStretch() const {
  const DWORD used = m_written.load() - m_read.load(std::memory_order_acquire);
  DWORD stretch = m_capacity - used;
  if (m_writePos + stretch > m_capacity) stretch = m_capacity - m_writePos;
  return stretch;
}

void CWaveAudioInput::AdvanceRing(DWORD n) {
  m_writePos += n;
  if (m_writePos >= m_capacity) m_writePos = 0;
  // Published after the samples are in place; the release pairs with the acquire in Deliver, so
  // the consumer never reads frames not yet written.
  m_written.fetch_add(n, std::memory_order_release);
  SetEvent(m_dataEvent);
}

// Called while the ring is full. The first call starts the clock, and true comes only after
// kStallMs without room, counted as one drop. Callers clear m_full on progress, so separate stalls
// do not add up. The unsigned subtraction survives a wrap of timeGetTime.
bool CWaveAudioInput::StallExpired() {
  SetEvent(m_dataEvent);
  const DWORD now = timeGetTime();
  if (!m_full) {
    m_full = true;
    m_fullSince = now;
    return false;
  }
  if (now - m_fullSince < kStallMs) return false;
  m_full = false;
  ++m_drops;
  return true;
}

// n must not exceed FreeStretch, or the copy would run past the end of the ring.
void CWaveAudioInput::WriteRing(const BYTE* src, DWORD n) {
  const DWORD cliAlign = m_client.Format.nBlockAlign;
  BYTE* dst = m_ring + SIZE_T(m_writePos) * cliAlign;
  // The converter counts samples, not frames: 441 stereo frames are 882.
  if (m_convert)
    m_convert(dst, src, LONG(n * m_client.Format.nChannels), 1.0f);
  else
    std::memcpy(dst, src, SIZE_T(n) * cliAlign);
  if (m_peaks) {
    int node = 0;
    // Each node covers up to 512 frames: a write of 1300 fills three nodes from 512, 512 and 276
    // frames. Frames beyond kPeakNodes nodes are recorded but not metered.
    for (DWORD at = 0; at < n && node < kPeakNodes; at += kPeakChunk, ++node) {
      tQKAUDIO_FINDPEAK rec[64] = {};
      const DWORD chunk = n - at < kPeakChunk ? n - at : kPeakChunk;
      // rec has 64 entries, so a format with more channels is not measured and its nodes stay 0.
      if (m_client.Format.nChannels <= 64)
        QkAudio_FindPeaks(&m_client.Format, 3, dst + SIZE_T(at) * cliAlign, chunk, rec);
      m_peaks[node].channel[0] = rec[0];
      m_peaks[node].channel[1] = rec[1];
    }
    m_peakFilled.store(node, std::memory_order_release);
  }
  AdvanceRing(n);
}

// Picks this port's channels out of interleaved card frames: with stride 16 and offset 4, frame i
// starts at byte 16 * i + 4. 1 asks the caller to offer the same buffer again, with m_headerDone
// keeping the place; 0 means it is finished, dropped or not wanted.
int CWaveAudioInput::FeedFromDevice(const BYTE* data, DWORD frames, DWORD stride, DWORD offset) {
  if (!IsStarted() || !m_pairs) return 0;
  const DWORD pair = m_devFormat.Format.nBlockAlign;
  while (m_headerDone < frames) {
    DWORD n = FreeStretch();
    if (!n) {
      if (!StallExpired()) return 1;
      break;  // the rest of the buffer is dropped
    }
    m_full = false;
    if (n > frames - m_headerDone) n = frames - m_headerDone;
    // m_pairs holds one driver buffer, so a longer stretch is copied in several rounds.
    if (n > m_framesPerBuffer) n = m_framesPerBuffer;
    const BYTE* src = data + SIZE_T(m_headerDone) * stride + offset;
    for (DWORD i = 0; i < n; ++i) std::memcpy(m_pairs + SIZE_T(i) * pair, src + SIZE_T(i) * stride, pair);
    WriteRing(m_pairs, n);
    m_headerDone += n;
  }
  m_headerDone = 0;
  return 0;
}

DWORD WINAPI CWaveAudioInput::ThreadMain(LPVOID self) {
  static_cast<CWaveAudioInput*>(self)->Deliver();
  return 0;
}

void CWaveAudioInput::Deliver() {
  const DWORD align = m_client.Format.nBlockAlign;
  for (;;) {
    if (m_read.load() == m_written.load(std::memory_order_acquire)) {
      WaitForSingleObject(m_dataEvent, INFINITE);
      // Close clears kOpen before it signals, so on an open device a wake means new data or a
      // leftover signal, and the counts are checked again.
      if (!IsOpen()) break;
      continue;
    }
    const DWORD available = m_written.load(std::memory_order_acquire) - m_read.load();
    // A callback gets one unbroken piece: at read position 1700 of 1764 with 100 frames available,
    // the client receives 64 and then 36.
    DWORD n = m_capacity - m_readPos;
    if (n > available) n = available;
    m_callback(static_cast<IAudioIn*>(this), kCmdRecordData, m_context, 0, m_ring + SIZE_T(m_readPos) * align, n, 0,
               0);
    m_readPos += n;
    if (m_readPos >= m_capacity) m_readPos = 0;
    // The space is given back only after the callback returns, because the client reads straight
    // from the ring. It must copy what it wants to keep.
    m_read.fetch_add(n, std::memory_order_release);
    SetEvent(m_consumedEvent);
    if (!IsOpen()) break;
  }
  SetEvent(m_consumedEvent);
}

STDMETHODIMP CWaveAudioInput::GetPositionFrames(ULONGLONG* frames) {
  if (!frames) return E_POINTER;
  *frames = 0;
  if (!m_wave && !(m_device && IsOpen())) return QK_E_NOTENABLED;
  const DWORD align = m_devFormat.Format.nBlockAlign;
  if (!m_device && align && QkWavePositionAtInstant(TRUE, reinterpret_cast<HANDLE>(m_wave), frames)) {
    // The driver's position at the reader's instant, neither extrapolated nor held back.
    const LONGLONG pos = LONGLONG(*frames) + LONGLONG(m_bias) * 512 / align;
    *frames = pos < 0 ? 0 : ULONGLONG(pos);
    return S_OK;
  }
  EnterCriticalSection(&m_posLock);
  LONGLONG raw = 0;
  MMRESULT mm = MMSYSERR_NOERROR;
  if (m_device) {
    // The card's position, in this port's bytes.
    LONGLONG frames = 0;
    mm = m_device->InputPositionFrames(&frames);
    raw = frames * align;
  } else {
    MMTIME t{};
    t.wType = TIME_BYTES;
    mm = waveInGetPosition(m_wave, &t, sizeof t);
    // A driver may answer in samples although bytes were asked for; either way raw ends up in
    // bytes.
    raw = t.wType == TIME_SAMPLES ? LONGLONG(t.u.sample) * align : t.u.cb;
  }
  if (mm != MMSYSERR_NOERROR) {
    LeaveCriticalSection(&m_posLock);
    return WaveMMResultToHResult(mm);
  }
  LONGLONG pos = raw;
  const DWORD now = timeGetTime();
  // While the reading stands still, the time since it last changed fills the gap: 10 ms at 44100
  // Hz adds 441 frames.
  if (m_extrapolate && raw == m_lastRaw)
    pos += LONGLONG(now - m_lastRawTime) * m_devFormat.Format.nSamplesPerSec / 1000 * align;
  else if (raw != m_lastRaw) {
    m_lastRaw = raw;
    m_lastRawTime = now;
  }
  // m_bias counts steps of 512 bytes and may be negative: 2 steps with 4-byte frames move the
  // position by 256 frames.
  pos += LONGLONG(m_bias) * 512;
  if (pos < 0) pos = 0;
  // An extrapolated position can run ahead of the next real reading; holding the highest value
  // keeps this path from going backwards until ResetTracking.
  if (pos < m_highest) pos = m_highest;
  m_highest = pos;
  LeaveCriticalSection(&m_posLock);
  *frames = ULONGLONG(pos) / align;
  return S_OK;
}

// A failed position read gives time 0 and S_FALSE, which passes a SUCCEEDED test.
STDMETHODIMP CWaveAudioInput::GetPositionTime(LONGLONG* time) {
  if (!time) return E_POINTER;
  ULONGLONG frames = 0;
  if (FAILED(GetPositionFrames(&frames))) {
    *time = 0;
    return S_FALSE;
  }
  *time = FramesToRefTime(frames, m_devFormat.Format.nSamplesPerSec);
  return S_OK;
}

STDMETHODIMP CWaveAudioInput::GetBufferPeriod(LONGLONG* period) {
  if (!period) return E_POINTER;
  *period = m_period;
  return S_OK;
}

// peaks needs one entry for each client channel. An entry holds the raw four bytes of the peak
// value, not a converted integer, or a fixed value when the channel clipped.
STDMETHODIMP CWaveAudioInput::GetPeaks(DWORD* peaks) {
  if (!peaks) return E_POINTER;
  const WORD channels = m_client.Format.nChannels;
  for (WORD c = 0; c < channels; ++c) peaks[c] = 0;
  if (!m_peaks) return S_FALSE;
  // Channels beyond the second have no meter: they read 0.
  const int filled = m_peakFilled.load(std::memory_order_acquire);
  if (filled > 0) {
    // Each call uses up one node, so with 3 filled nodes successive calls read 0, 1, 2 and then
    // start again. A shorter write that leaves m_peakRead beyond its nodes also starts over.
    if (m_peakPending <= 0 || m_peakRead >= filled) {
      m_peakPending = filled;
      m_peakRead = 0;
    }
    tQKAUDIO_FINDPEAK merged[2] = {};
    for (int c = 0; c < 2; ++c) {
      const tQKAUDIO_FINDPEAK& p = m_peaks[m_peakRead].channel[c];
      merged[c].peak = p.peak > merged[c].peak ? p.peak : merged[c].peak;
      merged[c].clipped |= p.clipped;
    }
    m_held[0] = merged[0];
    m_held[1] = merged[1];
    ++m_peakRead;
    --m_peakPending;
  }
  for (WORD c = 0; c < channels && c < 2; ++c) {
    DWORD bits;
    std::memcpy(&bits, &m_held[c].peak, 4);
    peaks[c] = m_held[c].clipped ? 0x3F800054u : bits;
  }
  return S_OK;
}

// An unknown id leaves *value untouched and gives S_FALSE, so callers must compare with S_OK.
STDMETHODIMP CWaveAudioInput::GetProperty(DWORD id, DWORD* value) {
  if (!value) return E_POINTER;
  switch (id) {
    case 0: *value = m_deviceId; return S_OK;
    case 23: *value = m_extrapolate ? 1 : 0; return S_OK;
    case 65: *value = DWORD(m_bias); return S_OK;
    default: return S_FALSE;
  }
}

STDMETHODIMP CWaveAudioInput::SetProperty(DWORD id, const DWORD* value) {
  if (!value) return E_POINTER;
  switch (id) {
    case 23: m_extrapolate = *value != 0; return S_OK;
    // The bits are taken as signed: 0xFFFFFFFF is a bias of -1, which is 512 bytes back.
    case 65: m_bias = LONG(*value); return S_OK;
    // Changes the order in which Probe tries 24-bit layouts, so it matters from the next query or
    // Open on.
    case 67: m_prefer24 = *value != 0; return S_OK;
    case 68: m_prop68 = *value; return S_OK;
    default: return S_FALSE;
  }
}
