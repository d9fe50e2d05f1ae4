// Multi-channel wave devices and the surround device.
#include "engine/devices/qkwavemulti.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "audio/formats/qkaudiofill.h"
#include "audio/formats/qkchannelcopy.h"
#include "base/qkformat.h"
#include "base/qkresult.h"
#include "base/qktimer.h"
#include "engine/devices/qkwaveenum.h"
#include "engine/devices/qkwavein.h"
#include "engine/devices/qkwaveout2.h"
#include "engine/devices/qkwavesettings.h"

namespace {
constexpr size_t kMHdr = sizeof(WAVEHDR);
// The driver sets these flags from its own context, so they are read with acquire order: once
// WHDR_DONE is seen here, the driver's earlier writes to the buffer and header are visible too.
DWORD MFlags(const WAVEHDR& h) { return __atomic_load_n(&h.dwFlags, __ATOMIC_ACQUIRE); }
// Each entry is two neighbouring bits of a speaker mask: 3 is front left and right, 12 centre and
// LFE, 48 the back pair, 192 left and right of centre.
constexpr DWORD kPairs[4] = {3, 12, 48, 192};
// Holds a critical section for the life of a scope, so that the many early returns below cannot
// leave it taken. The same thread may enter again while it holds it.
struct PortLock {
  explicit PortLock(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~PortLock() { LeaveCriticalSection(cs_); }
  CRITICAL_SECTION* cs_;
};
}  // namespace

// Maps a port number to its speaker pair. With four channels the second pair is the back one: pair
// 1 gives 48 for 4 channels but 12 for 6, where the back pair moves to pair 2. Numbers past 3 give
// 0.
DWORD SurroundPairMask(int pair, WORD channels) {
  switch (pair) {
    case 0: return 3;
    case 1: return channels == 4 ? 48 : 12;
    case 2: return 48;
    case 3: return 192;
    default: return 0;
  }
}

// Counts whole pairs only: mask 63 gives 6 channels, 51 (3 + 48) gives 4, and 7 gives 2, since bit
// 2 without bit 3 is no full pair.
WORD SurroundChannels(DWORD mask) {
  WORD n = 0;
  for (DWORD p : kPairs)
    if ((mask & p) == p) n += 2;
  return n;
}

CWaveAudioDevice::CWaveAudioDevice(UINT deviceId) : m_deviceId(deviceId) {}

CWaveAudioDevice::~CWaveAudioDevice() {
  // CloseDevice refuses to work once kOpen is clear, so it has to run before Close. The locks go
  // last because port calls such as DetachPort and CloseInputPort enter them.
  if (m_state.load() & kDeviceOpen) CloseDevice();
  if (m_state.load() & kOpen) Close();
  ReleasePorts();
  if (m_locks) {
    DeleteCriticalSection(&m_posLock);
    DeleteCriticalSection(&m_portLock);
    DeleteCriticalSection(&m_inLock);
  }
}

STDMETHODIMP CWaveAudioDevice::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IAudioDevice) {
    *out = static_cast<IAudioDevice*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) CWaveAudioDevice::AddRef() { return m_ref.Add(); }
STDMETHODIMP_(ULONG) CWaveAudioDevice::Release() {
  // The count is kept in a local, since m_ref is gone after the delete.
  ULONG n = m_ref.Drop();
  if (!n) delete this;
  return n;
}

// Gives back the one reference taken on each port when it was made. A port that someone else also
// holds lives on after this call.
void CWaveAudioDevice::ReleasePorts() {
  for (auto* p : m_outputs) p->Release();
  for (auto* p : m_inputs) p->Release();
  m_outputs.clear();
  m_inputs.clear();
}

// Reads the driver's capabilities and sets from them the name and the way PositionBytes works. The
// surround device keeps its own name, so kSurround must be set before this is called.
HRESULT CWaveAudioDevice::ReadCaps(WAVEOUTCAPSW* caps) {
  *caps = WAVEOUTCAPSW{};
  MMRESULT mm = waveOutGetDevCapsW(m_deviceId, caps, sizeof *caps);
  if (mm != MMSYSERR_NOERROR) return WaveMMResultToHResult(mm);
  if (!Surround()) {
    WCHAR name[MAXPNAMELEN + 1] = {};
    // The driver's name goes into a cleared buffer one character longer than the source, so it
    // ends in a zero even when it fills the whole field.
    std::memcpy(name, caps->szPname, sizeof caps->szPname);
    SetName(m_name, name);
  }
  // A driver that does not promise sample-accurate positions gets kInterpolate, which makes
  // PositionBytes estimate the time between the driver's steps.
  if (!(caps->dwSupport & WAVECAPS_SAMPLEACCURATE))
    m_state |= kInterpolate | kNotAccurate;
  else
    m_state &= ~(kInterpolate | kNotAccurate);
  return S_OK;
}

HRESULT CWaveAudioDevice::Init(DWORD channels) {
  if (!m_locks) {
    InitializeCriticalSection(&m_posLock);
    InitializeCriticalSection(&m_portLock);
    InitializeCriticalSection(&m_inLock);
    m_locks = true;
  }
  m_outCount = m_inCount = 0;
  WAVEOUTCAPSW caps;
  HRESULT hr = ReadCaps(&caps);
  if (FAILED(hr)) return hr;
  m_outList = true;
  m_channels = WORD(channels);
  // One output port per channel pair, in index order, which OpenChannels relies on. An odd channel
  // is left out: 5 channels give 2 ports, and 1 channel gives none.
  for (DWORD i = 0; channels > 1 && i < channels / 2; ++i) {
    auto* port = new (std::nothrow) CWaveAudioOutput2(this, m_deviceId, int(i));
    if (!port) return E_OUTOFMEMORY;
    port->AddRef();
    port->Init();
    m_outputs.push_back(port);
  }
  m_outCount = DWORD(m_outputs.size());
  return MakeInputs(caps, channels);
}

// Looks for the recording half of the same card: the first wave-in device whose name, maker,
// product and driver version all equal those of the output. Without a match the device simply has
// no inputs, and that is still success.
HRESULT CWaveAudioDevice::MakeInputs(const WAVEOUTCAPSW& caps, DWORD outChannels) {
  const UINT ins = waveInGetNumDevs();
  for (UINT i = 0; i < ins; ++i) {
    WAVEINCAPSW ic{};
    if (waveInGetDevCapsW(i, &ic, sizeof ic) != MMSYSERR_NOERROR) continue;
    if (std::memcmp(ic.szPname, caps.szPname, sizeof ic.szPname) != 0 || ic.wMid != caps.wMid ||
        ic.wPid != caps.wPid || ic.vDriverVersion != caps.vDriverVersion)
      continue;
    m_inList = true;
    m_inId = i;
    // A card that reports 3 or more recording channels gets a port per pair; otherwise the output
    // count is used. So 8 channels give 4 ports, 5 give 2, and a card that reports stereo but was
    // set up with 6 outputs gives 3.
    const DWORD ports = (ic.wChannels >= 3 && ic.wChannels <= 65534) ? ic.wChannels / 2u : outChannels / 2;
    // The wave-in device records every channel of the card; port p takes channels 2p and 2p+1.
    m_inChannels = WORD(2 * ports);
    for (DWORD p = 0; p < ports; ++p) {
      auto* port = new (std::nothrow) CWaveAudioInput(this, i, int(p));
      if (!port) return E_OUTOFMEMORY;
      port->AddRef();
      port->InitDevice();
      m_inputs.push_back(port);
    }
    m_inCount = DWORD(m_inputs.size());
    break;
  }
  return S_OK;
}

STDMETHODIMP CWaveAudioDevice::Enable() {
  if (m_state.load() & kOpen) return S_OK;
  // Calls are counted and only the first sets the flag. While the device is open a further call
  // changes nothing.
  if (++m_enable == 1) m_state |= kEnabled;
  return S_OK;
}

STDMETHODIMP CWaveAudioDevice::Disable() {
  if (!m_enable) return S_OK;
  if (m_state.load() & kOpen) {
    // An open device stays enabled, but its count falls to 1. After two Enable calls, a Disable
    // while open leaves one, so the first Disable after Close clears kEnabled.
    m_enable = 1;
    return S_OK;
  }
  if (--m_enable == 0) m_state &= ~kEnabled;
  return S_OK;
}

STDMETHODIMP CWaveAudioDevice::SetChannelMask(DWORD mask) {
  // Only stored here; the surround device overrides this and rebuilds its ports to suit the mask.
  m_mask = mask;
  return S_OK;
}

STDMETHODIMP CWaveAudioDevice::GetClassKind(DWORD* kind) {
  if (!kind) return E_POINTER;
  *kind = 4;
  return S_OK;
}

STDMETHODIMP CWaveAudioDevice::GetDeviceName(LPWSTR buffer, DWORD size) { return CopyName(buffer, size, m_name); }

STDMETHODIMP CWaveAudioDevice::GetPortCounts(DWORD* outputs, DWORD* inputs) {
  if (outputs) *outputs = m_outList ? DWORD(m_outputs.size()) : m_outCount;
  if (inputs) *inputs = m_inList ? DWORD(m_inputs.size()) : m_inCount;
  return S_OK;
}

STDMETHODIMP CWaveAudioDevice::GetBufferSettings(LONGLONG* duration, DWORD* count) {
  if (duration) *duration = m_duration;
  if (count) *count = m_bufferCount;
  return S_OK;
}

STDMETHODIMP CWaveAudioDevice::SetBufferDuration(LONGLONG duration, LONG) {
  m_duration = duration;
  return S_OK;
}

STDMETHODIMP CWaveAudioDevice::GetBufferFrames(DWORD* a, DWORD* b, DWORD* c, DWORD* d) {
  if (!m_duration) return E_UNEXPECTED;
  // Durations are in units of 100 ns: 100000 (10 ms) at 48000 Hz gives 480 frames.
  const DWORD frames = DWORD(std::llround(double(m_format.Format.nSamplesPerSec) * double(m_duration) * 1e-7));
  if (a) *a = frames;
  if (b) *b = frames;
  if (c) *c = frames;
  if (d) *d = 0;
  return S_OK;
}

// Tells the owner about each step. Even numbers go out before a step and a failure returned for
// one ends the step; odd numbers follow once the step is done. Without a callback each step is
// allowed.
HRESULT CWaveAudioDevice::Send(DWORD message) {
  if (!m_callback) return S_OK;
  return m_callback(this, message, m_context, 0, nullptr);
}

// Starts the device thread but leaves the driver closed; OpenDevice does that later. Enable must
// have come first. Opening twice is success and keeps the first format and callback.
STDMETHODIMP CWaveAudioDevice::Open(const WAVEFORMATEX* format, AudioDeviceEventCallback callback,
                                    ULONGLONG context) {
  if (!(m_state.load() & kEnabled)) {
    Close();
    return E_UNEXPECTED;
  }
  if (m_state.load() & kOpen) return S_OK;
  if (!format) return E_POINTER;
  // Stored before message 0 goes out, since Send uses these fields.
  m_callback = callback;
  m_context = context;
  HRESULT first = Send(0);
  if (FAILED(first)) {
    Close();
    return first;
  }
  m_format = WAVEFORMATEXTENSIBLE{};
  m_format.Format = *format;
  // Only the basic format is kept, so no extension bytes are counted in it.
  m_format.Format.cbSize = 0;
  // ThreadMain runs only while this flag is set, so it must be set before the thread is created.
  m_state |= kOpen;
  // A manual-reset event: it stays signalled until the thread or a control method resets it.
  m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_timeout = INFINITE;
  m_thread = m_event ? CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr) : nullptr;
  if (!m_thread) {
    Close();
    return E_OUTOFMEMORY;
  }
  Send(1);
  return first;
}

STDMETHODIMP CWaveAudioDevice::Close() {
  // The flag is cleared before the event is set, so the woken thread finds it clear and ends. This
  // method waits for that without a limit and so must not be called on the device thread itself.
  m_state &= ~kOpen;
  m_command = kCmdIdle;
  if (m_event && m_thread) {
    SetEvent(m_event);
    WaitForSingleObject(m_thread, INFINITE);
  }
  if (m_thread) CloseHandle(m_thread);
  if (m_event) CloseHandle(m_event);
  m_thread = m_event = nullptr;
  m_callback = nullptr;
  m_context = 0;
  return S_OK;
}

WORD CWaveAudioDevice::OpenChannels() {
  WORD channels = 0;
  for (auto* p : m_outputs) {
    auto* port = static_cast<CWaveAudioOutput2*>(p);
    // The last open port decides, because ports are in index order. With only port 2 open the
    // result is 6: the device format must reach up to channels 5 and 6, and the lower ones stay
    // silent. No open port gives 0.
    if (port->IsOpen()) channels = WORD(2 * port->PortIndex() + 2);
  }
  return channels;
}

// Builds the driver's format from the open ports and the rate and sample size given to Open, so at
// least one port must be open by now. m_format changes only when the driver accepts the result.
HRESULT CWaveAudioDevice::MakeDeviceFormat() {
  const WORD channels = OpenChannels();
  if (!channels) return E_UNEXPECTED;
  WAVEFORMATEXTENSIBLE f{};
  f.Format = MakePcm(channels, m_format.Format.nSamplesPerSec, m_format.Format.wBitsPerSample);
  HRESULT hr = NegotiateFormat(&f, channels);
  if (SUCCEEDED(hr)) m_format = f;
  return hr;
}

STDMETHODIMP CWaveAudioDevice::OpenDevice() {
  const DWORD state = m_state.load();
  if (!(state & kEnabled) || !(state & kOpen)) return E_UNEXPECTED;
  HRESULT hr = Send(2);
  if (FAILED(hr)) {
    CloseDevice();
    return hr;
  }
  hr = MakeDeviceFormat();
  if (FAILED(hr)) {
    CloseDevice();
    return hr;
  }
  const DWORD rate = m_format.Format.nSamplesPerSec, align = m_format.Format.nBlockAlign;
  m_bufferCount = 2;
  // The duration is split over two buffers: 10 ms at 48000 Hz is 480 frames, 240 in each. An odd
  // total loses a frame, 441 giving 220 and 220.
  m_totalFrames = DWORD(std::llround(double(m_duration) * 1e-7 * rate));
  m_framesPerBuffer = m_totalFrames / 2;
  if (!m_framesPerBuffer || !align) {
    CloseDevice();
    return E_UNEXPECTED;
  }
  // Room for twice the total, because each header below is given space for two buffers' worth.
  // With 240 frames of 4 bytes a header spans 1920 bytes, the second starts at 1920 and the block
  // has 3840.
  m_memory = GlobalAlloc(GMEM_MOVEABLE, SIZE_T(align) * m_totalFrames * 2);
  if (!m_memory) {
    CloseDevice();
    return E_OUTOFMEMORY;
  }
  m_data = static_cast<BYTE*>(GlobalLock(m_memory));
  // Set before the driver opens: opening signals the event, and under this command ThreadMain only
  // resets it instead of trying to fill buffers.
  m_command = kCmdOpening;
  ResetEvent(m_event);
  MMRESULT mm = WaveOutOpenRetry(&m_wave, m_deviceId, &m_format.Format, m_event);
  if (mm != MMSYSERR_NOERROR) {
    CloseDevice();
    return WaveMMResultToHResult(mm);
  }
  const DWORD length = 2 * m_framesPerBuffer * align;
  for (DWORD i = 0; i < 2; ++i) {
    m_headers[i] = WAVEHDR{};
    m_headers[i].dwBufferLength = length;
    m_headers[i].lpData = reinterpret_cast<LPSTR>(m_data + SIZE_T(i) * length);
    m_headers[i].dwUser = i;
    mm = waveOutPrepareHeader(m_wave, &m_headers[i], kMHdr);
    if (mm != MMSYSERR_NOERROR) {
      if (i) waveOutUnprepareHeader(m_wave, &m_headers[0], kMHdr);
      CloseDevice();
      return WaveMMResultToHResult(mm);
    }
    QkAudio_FillSilence(&m_format.Format, m_headers[i].lpData, m_framesPerBuffer);
    // The header is prepared with its full length, then marked empty until Cue or ServiceBuffers
    // fills it. CloseDevice puts the full length back before it unprepares the header.
    m_headers[i].dwBufferLength = 0;
  }
  m_state |= kDeviceOpen;
  m_current = 0;
  // Left paused, so that the buffers Cue queues wait for the restart in Start.
  waveOutPause(m_wave);
  if (!Surround()) SetThreadPriority(m_thread, THREAD_PRIORITY_HIGHEST);
  Send(3);
  return S_OK;
}

STDMETHODIMP CWaveAudioDevice::CloseDevice() {
  const DWORD state = m_state.load();
  if (!(state & kEnabled) || !(state & kOpen)) return E_UNEXPECTED;
  HRESULT hr = Send(4);
  // The owner can refuse the close here, in which case nothing has been touched yet.
  if (FAILED(hr)) return hr;
  m_timeout = INFINITE;
  if (m_event) ResetEvent(m_event);
  m_command = kCmdClosing;
  {
    // ServiceBuffers holds this lock for its whole round. Once it is entered no round is under
    // way, and with kRunning clear no later one will queue a buffer.
    PortLock lock(&m_portLock);
    m_state &= ~(kCued | kRunning);
  }
  if (m_wave) {
    // The reset makes the driver hand back the queued buffers, which must happen before they can
    // be unprepared. If one is still reported as playing, the reset is repeated, for at most 4
    // tries per header.
    waveOutReset(m_wave);
    const DWORD length = 2 * m_framesPerBuffer * m_format.Format.nBlockAlign;
    for (DWORD i = 0; i < 2; ++i) {
      if (!m_headers[i].lpData) continue;
      m_headers[i].dwBufferLength = length;
      for (DWORD fails = 0; fails < 2 * m_bufferCount; ++fails) {
        if (waveOutUnprepareHeader(m_wave, &m_headers[i], kMHdr) != WAVERR_STILLPLAYING) break;
        waveOutReset(m_wave);
      }
    }
    m_command = kCmdCloseDriver;
    waveOutClose(m_wave);
  }
  m_wave = nullptr;
  if (m_memory) {
    GlobalUnlock(m_memory);
    GlobalFree(m_memory);
  }
  m_memory = nullptr;
  m_data = nullptr;
  m_headers[0] = m_headers[1] = WAVEHDR{};
  m_state &= ~kDeviceOpen;
  return Send(5);
}

// Fills both buffers from the ports and queues them on the paused driver, so that Start has sound
// ready at once. Start refuses to run without it.
STDMETHODIMP CWaveAudioDevice::Cue() {
  const DWORD state = m_state.load();
  if (!(state & kOpen) || !(state & kDeviceOpen)) return QK_E_NOTENABLED;
  HRESULT hr = Send(6);
  if (FAILED(hr)) return hr;
  EnterCriticalSection(&m_posLock);
  // With -1 in both fields the next position query takes a new time stamp, and no earlier position
  // holds the result up.
  m_stampPos = m_lastReported = -1;
  m_bytesWritten = 0;
  LeaveCriticalSection(&m_posLock);
  MMRESULT mm = waveOutPause(m_wave);
  if (mm != MMSYSERR_NOERROR) return WaveMMResultToHResult(mm);
  // Must come before the fill below, as FillFromPorts asks no port unless kCued or kRunning is
  // set.
  m_state = (m_state.load() & ~kRunning) | kCued;
  m_current = 0;
  const DWORD align = m_format.Format.nBlockAlign;
  // Held until the method returns, so message 7 is sent under the lock too. The owner's callback
  // must not wait there for another thread that needs it.
  PortLock lock(&m_portLock);
  for (DWORD i = 0; i < 2; ++i) {
    WAVEHDR& h = m_headers[i];
    QkAudio_FillSilence(&m_format.Format, h.lpData, m_framesPerBuffer);
    // Only the first of the two buffers carries the marker to the ports.
    LONGLONG frames = FillFromPorts(reinterpret_cast<BYTE*>(h.lpData), m_framesPerBuffer, i == 0);
    if (frames < 0) return QK_E_PREPARETIMEOUT;
    // A device buffer always goes out whole: ports that deliver less leave silence.
    frames = m_framesPerBuffer;
    h.dwBufferLength = DWORD(frames) * align;
    // A header still in the driver's queue must not be written again, for instance when Cue is
    // called twice with no Stop between.
    if (MFlags(h) & WHDR_INQUEUE) return E_ACCESSDENIED;
    mm = waveOutWrite(m_wave, &h, kMHdr);
    if (mm != MMSYSERR_NOERROR) return WaveMMResultToHResult(mm);
    m_bytesWritten += h.dwBufferLength;
    ++m_buffersWritten;
  }
  m_current = 0;
  return Send(7);
}

STDMETHODIMP CWaveAudioDevice::Start() {
  const DWORD state = m_state.load();
  if (!(state & kOpen) || !(state & kDeviceOpen) || !(state & kCued)) return QK_E_NOTENABLED;
  HRESULT hr = Send(8);
  if (FAILED(hr)) return hr;
  m_command = kCmdPlay;
  ULONGLONG seed = 0;
  // The value is not used. The call sets the stamp and the last reported position just before
  // playback resumes, so later estimates start from here.
  PositionBytes(&seed);
  MMRESULT mm = waveOutRestart(m_wave);
  if (mm != MMSYSERR_NOERROR) return WaveMMResultToHResult(mm);
  m_state = (m_state.load() & ~kCued) | kRunning;
  // A buffer may finish between the restart and the setting of kRunning; ServiceBuffers would then
  // have reset the event and returned. Signalling again makes the thread look at the headers with
  // the flag set.
  SetEvent(m_event);
  return Send(9);
}

STDMETHODIMP CWaveAudioDevice::StartImmediate() {
  // Starts like Cue and Start together, so that the device thread refills the buffers.
  HRESULT hr = Cue();
  if (FAILED(hr)) return hr;
  return Start();
}

STDMETHODIMP CWaveAudioDevice::Stop() {
  HRESULT hr = Send(10);
  if (FAILED(hr)) return hr;
  m_command = kCmdIdle;
  MMRESULT mm = MMSYSERR_NOERROR;
  {
    // The flags are cleared and the driver reset under one hold of the lock, so the thread cannot
    // queue a buffer after the reset. Since kCued is cleared and the queue emptied, playing again
    // takes a new Cue.
    PortLock lock(&m_portLock);
    m_state &= ~(kCued | kRunning | kStarting);
    EnterCriticalSection(&m_posLock);
    m_stampPos = m_lastReported = -1;
    LeaveCriticalSection(&m_posLock);
    if (m_wave) mm = waveOutReset(m_wave);
  }
  if (mm != MMSYSERR_NOERROR) return WaveMMResultToHResult(mm);
  Send(11);
  if (m_event) ResetEvent(m_event);
  m_bytesWritten = 0;
  return S_OK;
}

STDMETHODIMP CWaveAudioDevice::StopImmediate() { return Stop(); }

// Sleeps on the event that both the driver and the control methods signal, and refills buffers
// only under kCmdPlay. The state is tested again after the wait because Close wakes the thread to
// end it.
DWORD WINAPI CWaveAudioDevice::ThreadMain(LPVOID self) {
  auto* d = static_cast<CWaveAudioDevice*>(self);
  while (d->m_state.load() & kOpen) {
    WaitForSingleObject(d->m_event, d->m_timeout.load());
    if (!(d->m_state.load() & kOpen)) break;
    const DWORD command = d->m_command.load();
    if (command == kCmdPlay)
      d->ServiceBuffers();
    else if (command != kCmdPreroll)
      ResetEvent(d->m_event);
  }
  return 0;
}

// Refills each buffer the driver has finished, in turn, and queues it again. The loop can take
// both buffers in one wake, which lets a late thread catch up.
void CWaveAudioDevice::ServiceBuffers() {
  if (!(m_state.load() & kRunning)) {
    ResetEvent(m_event);
    return;
  }
  // Reset first: a buffer the driver returns while this round runs wakes the thread again.
  ResetEvent(m_event);
  const DWORD align = m_format.Format.nBlockAlign;
  PortLock lock(&m_portLock);
  bool first = true;
  for (;;) {
    if (!(m_state.load() & kRunning)) break;
    WAVEHDR& h = m_headers[m_current];
    if (!(MFlags(h) & WHDR_DONE)) break;
    // Cleared before the refill, so the header does not look finished again until the driver has
    // really played it once more.
    __atomic_fetch_and(&h.dwFlags, ~WHDR_DONE, __ATOMIC_ACQ_REL);
    h.dwBufferLength = 0;
    QkAudio_FillSilence(&m_format.Format, h.lpData, m_framesPerBuffer);
    // An ordinary device passes the marker for every buffer, the surround device only for the
    // first buffer of a wake.
    LONGLONG frames = FillFromPorts(reinterpret_cast<BYTE*>(h.lpData), m_framesPerBuffer, Surround() ? first : true);
    first = false;
    if (frames < 0) break;
    h.dwBufferLength = m_framesPerBuffer * align;
    if (MFlags(h) & WHDR_INQUEUE) break;
    if (waveOutWrite(m_wave, &h, kMHdr) != MMSYSERR_NOERROR) break;
    m_bytesWritten += h.dwBufferLength;
    ++m_buffersWritten;
    m_timeout = INFINITE;
    // The two headers alternate, matching the order in which they were queued, so playback order
    // is kept.
    m_current = (m_current + 1) % 2;
    if (MFlags(m_headers[m_current]) & WHDR_INQUEUE) break;
  }
  m_timeout = INFINITE;
}

// Asks each open and started port for sound and copies its pair into its place in the device
// buffer. The caller must hold m_portLock and have filled the buffer with silence, which stays
// wherever no port writes. A port's negative result is passed on at once.
LONGLONG CWaveAudioDevice::FillFromPorts(BYTE* buffer, DWORD frames, bool firstPort) {
  LONGLONG sum = 0;
  int asked = 0;
  bool marker = firstPort;
  const WORD devChannels = m_format.Format.nChannels;
  for (auto* p : m_outputs) {
    if (!(m_state.load() & (kCued | kRunning))) break;
    auto* port = static_cast<CWaveAudioOutput2*>(p);
    if (!port->IsOpen() || !port->IsStartedOrCued()) continue;
    // Limited by both the port's own buffer and the device buffer, so neither is overrun.
    const DWORD want = port->PortFrames() < frames ? port->PortFrames() : frames;
    LONGLONG got = port->Fill(port->PortBuffer(), want, marker);
    marker = false;
    ++asked;
    if (got < 0) return got;
    // A port with nothing to give ends the round, and the ports after it are not asked for this
    // buffer.
    if (got == 0) break;
    int map[2];
    if (Surround()) {
      // A surround port's pair sits at its place among the mask's pairs (the device format's
      // channel order), so a mask without the centre pair still carries its back pair.
      map[0] = 2 * port->PortIndex();
      map[1] = map[0] + 1;
    } else {
      map[0] = port->ChannelMap()[0];
      map[1] = port->ChannelMap()[1];
    }
    // Channels the device format lacks become -1. Port 2 maps to 4 and 5, so in a four-channel
    // format both are turned off.
    for (int& m : map)
      if (m >= devChannels) m = -1;
    const WORD portChannels = port->Format().nChannels;
    // A mono port feeds only the first channel of its pair.
    int routes[2] = {map[0], portChannels > 1 ? map[1] : -1};
    QkAudio_CopyChannels(&m_format.Format, buffer, &port->Format(), port->PortBuffer(), DWORD(got), routes);
    sum += got;
  }
  // The mean over the ports asked: 480 and 240 frames give 360. With none asked it is 0.
  return asked ? sum / asked : sum;
}

HRESULT CWaveAudioDevice::AttachPort(CWaveAudioOutput2* port, UINT, int index, const WAVEFORMATEX* portFormat,
                                     void** buffer, DWORD* frames) {
  *buffer = nullptr;
  *frames = 0;
  if (!m_duration) return E_UNEXPECTED;
  // The port's buffer covers the whole duration at the port's own rate, so it depends on the
  // duration set by now. At least one frame is allocated, since a movable block of size 0 has no
  // memory to lock. The port owns the buffer until DetachPort.
  const DWORD n = DWORD(std::llround(double(m_duration) * 1e-7 * portFormat->nSamplesPerSec));
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, SIZE_T(portFormat->nBlockAlign) * (n ? n : 1));
  if (!g) return E_OUTOFMEMORY;
  *buffer = GlobalLock(g);
  *frames = n;
  port->SetChannelMap(2 * index, 2 * index + 1);
  return S_OK;
}

HRESULT CWaveAudioDevice::DetachPort(CWaveAudioOutput2*, UINT, int, void** buffer) {
  if (*buffer) {
    // The device thread copies out of port buffers under this lock, so the buffer cannot vanish in
    // the middle of a round. The handle is found again from the address, which is all the port was
    // given.
    PortLock lock(&m_portLock);
    HGLOBAL g = GlobalHandle(*buffer);
    GlobalUnlock(g);
    GlobalFree(g);
    *buffer = nullptr;
  }
  return S_OK;
}

HRESULT CWaveAudioDevice::StopPort(CWaveAudioOutput2* port, UINT, int) {
  // Once the lock is entered no round is using the port, and the next one passes it over. The
  // driver keeps playing for the other ports.
  PortLock lock(&m_portLock);
  port->ClearStartedCued();
  return S_OK;
}

HRESULT CWaveAudioDevice::QueryFormat(const WAVEFORMATEX* format) const {
  // With WAVE_FORMAT_QUERY the driver only says whether it takes the format; nothing is opened, so
  // no handle is needed.
  return WaveMMResultToHResult(waveOutOpen(nullptr, m_deviceId, format, 0, 0, WAVE_FORMAT_QUERY));
}

// Tries formats until the driver takes one and leaves the last one tried in f, so the caller must
// look at the result before using it. Other sizes than 24 bits with at most two channels are asked
// for as they stand; with more, the extensible form is tried before plain PCM.
HRESULT CWaveAudioDevice::NegotiateFormat(WAVEFORMATEXTENSIBLE* f, WORD channels) const {
  const DWORD rate = f->Format.nSamplesPerSec;
  const WORD bits = f->Format.wBitsPerSample;
  if (bits != 24) {
    if (channels <= 2) return QueryFormat(&f->Format);
    WAVEFORMATEXTENSIBLE e = MakeExtensible(channels, rate, bits, bits, 0x80000000u);
    HRESULT hr = QueryFormat(&e.Format);
    if (FAILED(hr)) {
      e = WAVEFORMATEXTENSIBLE{};
      e.Format = MakePcm(channels, rate, bits);
      hr = QueryFormat(&e.Format);
    }
    *f = e;
    return hr;
  }
  WAVEFORMATEXTENSIBLE e = MakeExtensible(channels, rate, 24, 24, 3);
  HRESULT hr = QueryFormat(&e.Format);
  if (FAILED(hr)) {
    e = WAVEFORMATEXTENSIBLE{};
    e.Format = MakePcm(channels, rate, 24);
    hr = QueryFormat(&e.Format);
  }
  if (FAILED(hr)) {
    // The last resort for 24-bit sound is plain 32-bit samples. The device's sample size can thus
    // differ from the ports', and FillFromPorts hands both formats to the copy.
    e.Format = MakePcm(channels, rate, 32);
    hr = QueryFormat(&e.Format);
  }
  *f = e;
  return hr;
}

HRESULT CWaveAudioDevice::IsPortFormatSupported(const WAVEFORMATEX* format, UINT deviceId, int index) {
  // A port can play only if the driver takes every channel up to its pair, so port 2 asks for 6
  // channels rather than 2.
  const WORD channels = WORD(2 * (index + 1));
  auto ask = [&](const WAVEFORMATEX* g) {
    return WaveMMResultToHResult(waveOutOpen(nullptr, deviceId, g, 0, 0, WAVE_FORMAT_QUERY));
  };
  if (format->wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
    WAVEFORMATEX p = MakePcm(channels, format->nSamplesPerSec, format->wBitsPerSample);
    HRESULT hr = ask(&p);
    if (FAILED(hr) && channels >= 3) {
      WAVEFORMATEXTENSIBLE e =
          MakeExtensible(channels, format->nSamplesPerSec, format->wBitsPerSample, format->wBitsPerSample, 0x80000000u);
      hr = ask(&e.Format);
    }
    return hr;
  }
  const auto* in = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
  // Without a mask from the caller the lowest bits are used, one per channel: 6 channels give 63.
  DWORD mask = in->dwChannelMask ? in->dwChannelMask : (1u << channels) - 1;
  WAVEFORMATEXTENSIBLE e = MakeExtensible(channels, format->nSamplesPerSec, format->wBitsPerSample,
                                          in->Samples.wValidBitsPerSample, mask);
  return ask(&e.Format);
}

void CWaveAudioDevice::GetPortName(UINT, int index, LPWSTR buffer, DWORD size, bool) {
  WCHAR text[kNameChars + 32];
  // Channels are counted from 1, so port 1 is named with 3/4 at the end. The 32 extra characters
  // leave room for the numbers after a full-length name.
  QkPrintF(text, u"%s %d/%d", m_name, 2 * index + 1, 2 * index + 2);
  CopyName(buffer, size, text);
}

// Gives the bytes played so far, never more than were written and never less than the last answer.
// Drivers without accurate positions are helped with the clock between their steps.
HRESULT CWaveAudioDevice::PositionBytes(ULONGLONG* bytes) {
  *bytes = 0;
  EnterCriticalSection(&m_posLock);
  MMTIME t{};
  t.wType = TIME_BYTES;
  MMRESULT mm = m_wave ? waveOutGetPosition(m_wave, &t, sizeof t) : MMSYSERR_INVALHANDLE;
  if (mm != MMSYSERR_NOERROR) {
    LeaveCriticalSection(&m_posLock);
    return WaveMMResultToHResult(mm);
  }
  const DWORD align = m_format.Format.nBlockAlign;
  // The driver may answer in another unit than the one asked for, so samples are turned into
  // bytes.
  LONGLONG pos = t.wType == TIME_SAMPLES ? LONGLONG(t.u.sample) * align : LONGLONG(t.u.cb);
  if (m_state.load() & kInterpolate) {
    const DWORD now = timeGetTime();
    if (m_stampPos != pos) {
      m_stampPos = pos;
      m_stampTime = now;
    } else {
      // Counted in whole frames and then multiplied, so the result stays on a frame boundary. If
      // the driver's position has stood still for 5 ms at 48000 Hz with 4-byte frames, 240 frames
      // or 960 bytes are added. The unsigned difference also survives the wrap of timeGetTime.
      pos += LONGLONG(LONGLONG(now - m_stampTime) * m_format.Format.nSamplesPerSec / 1000) * align;
    }
  }
  if (pos < 0) pos = 0;
  const LONGLONG written = LONGLONG(m_bytesWritten.load());
  if (pos > written) pos = written;
  // Comes after the cap, so an estimate that ran ahead of the driver holds the position still
  // instead of letting it jump back.
  if (pos < m_lastReported) pos = m_lastReported;
  m_lastReported = pos;
  LeaveCriticalSection(&m_posLock);
  *bytes = ULONGLONG(pos);
  return S_OK;
}

// Besides returning the time, this stores the frame count that GetCounter reports. The valid flag
// is set only when a position was really read; on the other paths the caller's value stays as it
// was.
STDMETHODIMP CWaveAudioDevice::GetPositionTime(LONGLONG* time, DWORD* valid) {
  if (!time) return E_POINTER;
  *time = 0;
  if (!(m_state.load() & (kCued | kRunning))) {
    m_frames = 0;
    return S_OK;
  }
  ULONGLONG bytes = 0;
  if (FAILED(PositionBytes(&bytes)) || !m_format.Format.nBlockAlign) return S_OK;
  m_frames = LONGLONG(bytes / m_format.Format.nBlockAlign);
  *time = FramesToRefTime(ULONGLONG(m_frames), m_format.Format.nSamplesPerSec);
  if (valid) *valid = 1;
  return S_OK;
}

// Does not ask the driver: it answers from the frames stored by the last GetPositionTime, as
// frames, as a time or as 0 depending on the selector.
STDMETHODIMP CWaveAudioDevice::GetCounter(LONGLONG* value, DWORD selector) {
  if (!value) return S_FALSE;
  switch (selector) {
    case 16: case 64: *value = m_frames; return S_OK;
    case 32: case 512: *value = 0; return S_OK;
    case 256: case 1024: *value = FramesToRefTime(ULONGLONG(m_frames), m_format.Format.nSamplesPerSec); return S_OK;
    default: return S_FALSE;
  }
}

STDMETHODIMP CWaveAudioDevice::GetPositionBytes(LONGLONG* bytes) {
  if (!bytes) return E_POINTER;
  *bytes = 0;
  if (!(m_state.load() & (kCued | kRunning))) return S_OK;
  ULONGLONG b = 0;
  HRESULT hr = PositionBytes(&b);
  const DWORD align = m_format.Format.nBlockAlign;
  // Cut down to a whole frame: 1003 bytes with 4-byte frames give 1000.
  if (align) *bytes = LONGLONG(b - b % align);
  return hr;
}

STDMETHODIMP CWaveAudioDevice::CreatePropertyPage(REFIID, void** page) {
  if (page) *page = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CWaveAudioDevice::EnumInputs(IEnumAudioIn** inputs) {
  if (!inputs) return E_POINTER;
  auto* e = new (std::nothrow) CEnumWaveIn(&m_inputs);
  if (!e) return E_OUTOFMEMORY;
  return e->QueryInterface(IID_IEnumAudioIn, reinterpret_cast<void**>(inputs));
}

STDMETHODIMP CWaveAudioDevice::EnumOutputs(IEnumAudioOut** outputs) {
  if (!outputs) return E_POINTER;
  auto* e = new (std::nothrow) CEnumWaveOut(&m_outputs);
  if (!e) return E_OUTOFMEMORY;
  return e->QueryInterface(IID_IEnumAudioOut, reinterpret_cast<void**>(outputs));
}

// ---- the surround device -----------------------------------------------------------------------
CWaveSurroundDevice::CWaveSurroundDevice() : CWaveAudioDevice(kWaveMapper) {
  m_mask = 63;
  // The mask that goes into the driver's format, held apart from m_mask, which chooses the ports.
  m_formatMask = 63;
}

STDMETHODIMP CWaveSurroundDevice::GetClassKind(DWORD* kind) {
  if (!kind) return E_POINTER;
  *kind = 11;
  return S_OK;
}

STDMETHODIMP CWaveSurroundDevice::CreatePropertyPage(REFIID riid, void** page) {
  return CreateWaveDriverPage(true, riid, page);
}

STDMETHODIMP CWaveSurroundDevice::QueryInterface(REFIID riid, void** out) {
  if (out && riid == IID_IQkWaveSurroundObject) {
    *out = this;
    AddRef();
    return S_OK;
  }
  return CWaveAudioDevice::QueryInterface(riid, out);
}

HRESULT CWaveSurroundDevice::Init(DWORD) {
  if (!m_locks) {
    InitializeCriticalSection(&m_posLock);
    InitializeCriticalSection(&m_portLock);
    InitializeCriticalSection(&m_inLock);
    m_locks = true;
  }
  // ReadCaps, called by BuildPorts, tests this flag to decide whether to take the driver's name,
  // so it is set first.
  m_state |= kSurround;
  SetName(m_name, WaveText(kTextSurroundMapper));
  m_outList = m_inList = true;
  m_channels = SurroundChannels(m_mask);
  HRESULT hr = BuildPorts(m_deviceId);
  if (FAILED(hr)) return hr;
  m_inId = kWaveMapper;
  auto* in = new (std::nothrow) CWaveAudioInput(this, kWaveMapper, 0);
  if (!in) return E_OUTOFMEMORY;
  in->AddRef();
  in->InitDevice();
  m_inputs.push_back(in);
  return S_OK;
}

// Points the device at a driver and makes sure each pair of the mask has a port. A port that
// already has the right pair is retargeted rather than replaced, so pointers held to it stay good.
HRESULT CWaveSurroundDevice::BuildPorts(UINT deviceId) {
  m_deviceId = deviceId;
  WAVEOUTCAPSW caps;
  HRESULT hr = ReadCaps(&caps);
  if (FAILED(hr)) return hr;
  SetName(m_name, WaveText(kTextSurroundMapper));
  m_channels = SurroundChannels(m_mask);
  for (int p = 0; p < m_channels / 2; ++p) {
    const DWORD pair = SurroundPairMask(p, m_channels);
    CWaveAudioOutput2* found = nullptr;
    for (auto* o : m_outputs)
      if (static_cast<CWaveAudioOutput2*>(o)->PairMask() == pair) found = static_cast<CWaveAudioOutput2*>(o);
    if (found) {
      found->Retarget(deviceId, p);
      continue;
    }
    auto* port = new (std::nothrow) CWaveAudioOutput2(this, deviceId, p);
    if (!port) return E_OUTOFMEMORY;
    port->AddRef();
    port->SetPairMask(pair);
    port->Init();
    m_outputs.push_back(port);
  }
  m_outCount = DWORD(m_outputs.size());
  return S_OK;
}

STDMETHODIMP CWaveSurroundDevice::SetChannelMask(DWORD mask) {
  if (mask == m_mask) return S_OK;
  m_mask = mask;
  // Unlike BuildPorts, this drops all the output ports and makes new ones. Mask 51 gives 4
  // channels and so two ports, with the pairs 3 and 48. The input port is not touched.
  for (auto* o : m_outputs) o->Release();
  m_outputs.clear();
  WAVEOUTCAPSW caps;
  HRESULT hr = ReadCaps(&caps);
  if (FAILED(hr)) return hr;
  m_channels = SurroundChannels(m_mask);
  for (int p = 0; p < m_channels / 2; ++p) {
    auto* port = new (std::nothrow) CWaveAudioOutput2(this, m_deviceId, p);
    if (!port) return E_OUTOFMEMORY;
    port->AddRef();
    port->SetPairMask(SurroundPairMask(p, m_channels));
    port->Init();
    m_outputs.push_back(port);
  }
  m_outCount = DWORD(m_outputs.size());
  return S_OK;
}

void CWaveSurroundDevice::GetPortName(UINT, int index, LPWSTR buffer, DWORD size, bool input) {
  if (input) {
    CopyName(buffer, size, WaveText(kTextPortSoundMapper));
    return;
  }
  static const DWORD kTexts[4] = {kTextFront, kTextCenterLfe, kTextRear, kTextOfCenter};
  // Searches upwards from the port's own number for a pair the mask contains. With mask 51, port 1
  // skips the missing centre pair and gets the rear text. If none is found the buffer is left as
  // it was.
  for (int i = index; i >= 0 && i < 4; ++i)
    if ((m_mask & kPairs[i]) == kPairs[i]) {
      CopyName(buffer, size, WaveText(kTexts[i]));
      return;
    }
}

// The ports share one driver stream with all the mask's channels, so the answer is the same for
// each port and the index is not used.
HRESULT CWaveSurroundDevice::IsPortFormatSupported(const WAVEFORMATEX* format, UINT deviceId, int) {
  const WORD channels = m_channels;
  const DWORD mask = m_mask ? m_mask : (1u << channels) - 1;
  WAVEFORMATEXTENSIBLE e =
      MakeExtensible(channels, format->nSamplesPerSec, format->wBitsPerSample, format->wBitsPerSample, mask);
  return WaveMMResultToHResult(waveOutOpen(nullptr, deviceId, &e.Format, 0, 0, WAVE_FORMAT_QUERY));
}

// Asks for all the device's channels, whichever ports are open, and has no second format to fall
// back on. The old format stays when the driver refuses.
HRESULT CWaveSurroundDevice::MakeDeviceFormat() {
  const DWORD mask = m_formatMask ? m_formatMask : (1u << m_channels) - 1;
  WAVEFORMATEXTENSIBLE e = MakeExtensible(m_channels, m_format.Format.nSamplesPerSec, m_format.Format.wBitsPerSample,
                                          m_format.Format.wBitsPerSample, mask);
  HRESULT hr = QueryFormat(&e.Format);
  if (SUCCEEDED(hr)) m_format = e;
  return hr;
}

// ---- the record side ----------------------------------------------------------------------------

WAVEFORMATEXTENSIBLE CWaveAudioDevice::WideInputFormat(const WAVEFORMATEX& pair) const {
  WAVEFORMATEXTENSIBLE wide{};
  std::memcpy(&wide, &pair, FormatBytes(&pair));
  // The sample size is kept and only the channel count grows. A 16-bit pair has 4-byte frames, 2
  // bytes per channel; for 8 channels that makes 16-byte frames and 768000 bytes a second at 48000
  // Hz.
  const WORD bytes = WORD(pair.nChannels ? pair.nBlockAlign / pair.nChannels : 0);
  wide.Format.nChannels = m_inChannels;
  wide.Format.nBlockAlign = WORD(bytes * m_inChannels);
  wide.Format.nAvgBytesPerSec = pair.nSamplesPerSec * wide.Format.nBlockAlign;
  // The card's channels have no speaker positions to name.
  if (pair.wFormatTag == WAVE_FORMAT_EXTENSIBLE) wide.dwChannelMask = 0;
  return wide;
}

MMRESULT CWaveAudioDevice::QueryInputFormat(const WAVEFORMATEX* pair) const {
  // Ports deal in stereo pairs only; the driver is asked about the card-wide format made from the
  // pair.
  if (!pair || pair->nChannels != 2) return WAVERR_BADFORMAT;
  const WAVEFORMATEXTENSIBLE wide = WideInputFormat(*pair);
  return waveInOpen(nullptr, m_inId, &wide.Format, 0, 0, WAVE_FORMAT_QUERY);
}

// The first port to open brings up the driver, its buffers and the input thread; later ones join
// if their widened format is the same. Recording itself waits for StartInputPort.
HRESULT CWaveAudioDevice::OpenInputPort(CWaveAudioInput* port, const WAVEFORMATEX* pair, LONGLONG latency,
                                        DWORD* framesPerBuffer, LONGLONG* period) {
  if (!m_locks) return E_UNEXPECTED;
  if (!pair || pair->nChannels != 2 || !pair->nSamplesPerSec) return E_INVALIDARG;
  const WAVEFORMATEXTENSIBLE wideRecord = WideInputFormat(*pair);
  const WAVEFORMATEX& wide = wideRecord.Format;
  PortLock lock(&m_inLock);
  if (m_in) {
    // The ports of one card record in one format.
    if (std::memcmp(&wideRecord, &m_inFormat, FormatBytes(&wide)) != 0) return WaveMMResultToHResult(WAVERR_BADFORMAT);
  } else {
    // Half the device's buffer duration per buffer (the latency asked for when none is set).
    const LONGLONG duration = m_duration ? m_duration : latency;
    // A duration of 100000 at 48000 Hz gives 240 frames per buffer, and a very short one still
    // gives 1.
    DWORD frames = DWORD(std::llround(double(duration) * 1e-7 * wide.nSamplesPerSec / 2));
    if (!frames) frames = 1;
    m_inMemory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, SIZE_T(wide.nBlockAlign) * frames * kInHeaders);
    if (!m_inMemory) return E_OUTOFMEMORY;
    auto* data = static_cast<BYTE*>(GlobalLock(m_inMemory));
    m_inEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    MMRESULT mm = m_inEvent ? waveInOpen(&m_in, m_inId, &wide, DWORD_PTR(m_inEvent), 0, CALLBACK_EVENT)
                            : MMRESULT(MMSYSERR_NOMEM);
    // All headers are prepared and queued before recording starts, and the first error ends the
    // loop.
    for (DWORD i = 0; mm == MMSYSERR_NOERROR && i < kInHeaders; ++i) {
      WAVEHDR& h = m_inHeaders[i];
      h = WAVEHDR{};
      h.dwBufferLength = frames * wide.nBlockAlign;
      h.lpData = reinterpret_cast<LPSTR>(data + SIZE_T(i) * h.dwBufferLength);
      h.dwUser = i;
      mm = waveInPrepareHeader(m_in, &h, sizeof h);
      if (mm == MMSYSERR_NOERROR) mm = waveInAddBuffer(m_in, &h, sizeof h);
    }
    m_inFormat = wideRecord;
    m_inFramesPerBuffer = frames;
    m_inCurrent = 0;
    m_inStarted = 0;
    if (mm == MMSYSERR_NOERROR) {
      // Set before the thread is created, because its loop ends as soon as it finds this false.
      m_inRunning = true;
      m_inThread = CreateThread(nullptr, 0, InputThreadMain, this, 0, nullptr);
      if (!m_inThread) mm = MMSYSERR_NOMEM;
    }
    if (mm != MMSYSERR_NOERROR) {
      // Copes with a half-finished open, as it tests each resource before freeing it. The port has
      // not been added to m_openInputs yet.
      CloseInputDevice();
      return WaveMMResultToHResult(mm);
    }
    SetThreadPriority(m_inThread, THREAD_PRIORITY_HIGHEST);
  }
  m_openInputs.push_back(port);
  *framesPerBuffer = m_inFramesPerBuffer;
  *period = FramesToRefTime(m_inFramesPerBuffer, wide.nSamplesPerSec);
  return S_OK;
}

// The caller must hold m_inLock exactly once, as it is left and entered again here; a second hold
// would keep the thread waiting for the lock and this wait from ending.
void CWaveAudioDevice::CloseInputDevice() {
  m_inRunning = false;
  if (m_inThread) {
    SetEvent(m_inEvent);
    // The thread takes the lock for each buffer: the caller's hold is given up while it ends.
    LeaveCriticalSection(&m_inLock);
    WaitForSingleObject(m_inThread, INFINITE);
    EnterCriticalSection(&m_inLock);
    CloseHandle(m_inThread);
    m_inThread = nullptr;
  }
  if (m_in) {
    // Makes the driver give back its buffers, so that they can be unprepared and their memory
    // freed.
    waveInReset(m_in);
    for (WAVEHDR& h : m_inHeaders)
      if (h.lpData) waveInUnprepareHeader(m_in, &h, sizeof h);
    waveInClose(m_in);
    m_in = nullptr;
  }
  for (WAVEHDR& h : m_inHeaders) h = WAVEHDR{};
  if (m_inMemory) {
    GlobalUnlock(m_inMemory);
    GlobalFree(m_inMemory);
    m_inMemory = nullptr;
  }
  if (m_inEvent) {
    CloseHandle(m_inEvent);
    m_inEvent = nullptr;
  }
  m_inStarted = 0;
}

void CWaveAudioDevice::CloseInputPort(CWaveAudioInput* port) {
  if (!m_locks) return;
  PortLock lock(&m_inLock);
  auto it = std::find(m_openInputs.begin(), m_openInputs.end(), port);
  if (it == m_openInputs.end()) return;
  // A port closed while started still counts, so it is taken off here. This reads the port's own
  // flag, which must not be cleared before the call.
  if (port->IsStarted() && m_inStarted) --m_inStarted;
  m_openInputs.erase(it);
  // The last port to leave shuts down the driver and the thread; until then the others go on
  // recording.
  if (m_openInputs.empty()) CloseInputDevice();
}

HRESULT CWaveAudioDevice::StartInputPort(CWaveAudioInput* port) {
  if (!m_locks) return E_UNEXPECTED;
  PortLock lock(&m_inLock);
  if (!m_in || std::find(m_openInputs.begin(), m_openInputs.end(), port) == m_openInputs.end())
    return QK_E_NOTENABLED;
  // The first port to start starts the driver; the others join its stream.
  if (m_inStarted == 0) {
    const MMRESULT mm = waveInStart(m_in);
    if (mm != MMSYSERR_NOERROR) return WaveMMResultToHResult(mm);
  }
  ++m_inStarted;
  return S_OK;
}

HRESULT CWaveAudioDevice::StopInputPort(CWaveAudioInput* port) {
  if (!m_locks) return E_UNEXPECTED;
  PortLock lock(&m_inLock);
  if (!m_in || std::find(m_openInputs.begin(), m_openInputs.end(), port) == m_openInputs.end())
    return QK_E_NOTENABLED;
  if (m_inStarted && --m_inStarted == 0) {
    // The last port stops the driver; the buffers it gives back go to the driver again.
    MMRESULT mm = waveInReset(m_in);
    for (DWORD i = 0; mm == MMSYSERR_NOERROR && i < kInHeaders; ++i) {
      WAVEHDR& h = m_inHeaders[i];
      // The reset marks the returned buffers as done. The mark is cleared so that ServiceInput
      // does not take them for new sound, and queueing restarts at header 0 to match m_inCurrent.
      __atomic_fetch_and(&h.dwFlags, ~WHDR_DONE, __ATOMIC_ACQ_REL);
      h.dwBufferLength = m_inFramesPerBuffer * m_inFormat.Format.nBlockAlign;
      mm = waveInAddBuffer(m_in, &h, sizeof h);
    }
    m_inCurrent = 0;
    if (mm != MMSYSERR_NOERROR) return WaveMMResultToHResult(mm);
  }
  return S_OK;
}

MMRESULT CWaveAudioDevice::InputPositionFrames(LONGLONG* frames) {
  *frames = 0;
  if (!m_locks) return MMSYSERR_INVALHANDLE;
  PortLock lock(&m_inLock);
  if (!m_in || !m_inFormat.Format.nBlockAlign) return MMSYSERR_INVALHANDLE;
  MMTIME t{};
  t.wType = TIME_BYTES;
  const MMRESULT mm = waveInGetPosition(m_in, &t, sizeof t);
  // A frame holds all the card's channels, so the count is the same for each port: 3840 bytes of
  // 16-byte frames are 240 frames.
  if (mm != MMSYSERR_NOERROR) return mm;
  *frames = t.wType == TIME_SAMPLES ? LONGLONG(t.u.sample) : LONGLONG(t.u.cb) / m_inFormat.Format.nBlockAlign;
  return MMSYSERR_NOERROR;
}

DWORD WINAPI CWaveAudioDevice::InputThreadMain(LPVOID self) {
  auto* d = static_cast<CWaveAudioDevice*>(self);
  while (d->m_inRunning.load()) {
    // A port whose ring is full holds the buffer back: look again soon.
    WaitForSingleObject(d->m_inEvent, 5);
    if (!d->m_inRunning.load()) break;
    d->ServiceInput();
  }
  return 0;
}

// Hands each recorded buffer to every started port and returns it to the driver only when all have
// taken it. Buffers are taken strictly in queue order, so one that is held back also holds back
// those after it.
void CWaveAudioDevice::ServiceInput() {
  PortLock lock(&m_inLock);
  const DWORD align = m_inFormat.Format.nBlockAlign;
  const WORD sampleBytes = WORD(m_inChannels ? align / m_inChannels : 0);
  while (m_in && m_inStarted) {
    WAVEHDR& h = m_inHeaders[m_inCurrent];
    if (!(MFlags(h) & WHDR_DONE)) break;
    const DWORD frames = align ? h.dwBytesRecorded / align : 0;
    bool taken = true;
    for (CWaveAudioInput* port : m_openInputs) {
      if (!port->IsStarted()) continue;
      // The byte position of the port's pair in a frame: with 16-bit samples port 1 starts at byte
      // 4, after channels 0 and 1.
      const DWORD offset = DWORD(2 * port->PortIndex()) * sampleBytes;
      // The remaining ports are still fed after one refuses. The header then keeps its done mark,
      // and the same buffer is offered again in the next round.
      if (port->FeedFromDevice(reinterpret_cast<const BYTE*>(h.lpData), frames, align, offset) != 0) taken = false;
    }
    if (!taken) break;
    // Cleared before the buffer is queued, so that the next time round the ring it counts as full
    // only after the driver has filled it again.
    __atomic_fetch_and(&h.dwFlags, ~WHDR_DONE, __ATOMIC_ACQ_REL);
    h.dwBufferLength = m_inFramesPerBuffer * align;
    waveInAddBuffer(m_in, &h, sizeof h);
    m_inCurrent = (m_inCurrent + 1) % kInHeaders;
  }
}
