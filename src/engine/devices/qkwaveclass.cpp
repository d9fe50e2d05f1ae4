// The wave driver class and its creators.
#include "engine/devices/qkwaveclass.h"

#include <cmath>
#include <new>

#include "base/qkresult.h"
#include "engine/devices/qkwaveenum.h"
#include "engine/devices/qkwavein.h"
#include "engine/devices/qkwavemulti.h"
#include "engine/devices/qkwaveout.h"
#include "engine/devices/qkwaveout2.h"
#include "engine/devices/qkwavesettings.h"

namespace {
// Cards whose channel count is taken from here instead of from the driver's capabilities. The
// names are compared whole and with case, so they have to match the driver's text exactly.
const WaveCardEntry kCards[] = {
    {u"Multichannel Delta-1010", 10},
    {u"Multichannel Delta-1010 (2)", 10},
    {u"Delta 66", 6},
    {u"Emagic EMI 2|6 (WDM)", 6},
};

bool OutCaps(UINT id, WAVEOUTCAPSW* caps) {
  *caps = WAVEOUTCAPSW{};
  return waveOutGetDevCapsW(id, caps, sizeof *caps) == MMSYSERR_NOERROR;
}
bool InCaps(UINT id, WAVEINCAPSW* caps) {
  *caps = WAVEINCAPSW{};
  return waveInGetDevCapsW(id, caps, sizeof *caps) == MMSYSERR_NOERROR;
}
// The product name, terminated (a driver's 32 characters may fill the field).
void PName(const WCHAR (&field)[MAXPNAMELEN], WCHAR* out) {
  std::memcpy(out, field, sizeof field);
  out[MAXPNAMELEN] = 0;
}
bool IsStereoOrLess(WORD channels) { return channels < 3 || channels == 65535; }
}  // namespace

const WaveCardEntry* WaveCardTable(size_t* count) {
  *count = sizeof kCards / sizeof kCards[0];
  return kCards;
}

WORD WaveCardChannels(const WCHAR* name) {
  for (const auto& c : kCards)
    if (lstrcmpW(c.name, name) == 0) return c.channels;
  return 0;
}

CWaveAudioClass::CWaveAudioClass() = default;

CWaveAudioClass::~CWaveAudioClass() {
  // Closing comes first, as it stops the class, thread included, before the devices it works on
  // are released.
  if (m_state.load() & kOpen) Close();
  ReleaseLists();
  for (auto* d : m_devices) d->Release();
}

STDMETHODIMP CWaveAudioClass::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IAudioClass) {
    *out = static_cast<IAudioClass*>(this);
    AddRef();
    return S_OK;
  }
  if (riid == IID_IQkWaveClassObject) {
    *out = this;
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) CWaveAudioClass::AddRef() { return m_ref.Add(); }
STDMETHODIMP_(ULONG) CWaveAudioClass::Release() {
  ULONG n = m_ref.Drop();
  if (!n) delete this;
  return n;
}

// Picks the flags and counts for one kind and returns false when that kind has no output to offer,
// which CreateClass turns into a failure. It runs once on a new object, as the counts are added up
// from the members' starting values. They are a forecast for GetDeviceCounts until
// EnumerateDevices has built the lists.
bool CWaveAudioClass::Setup(DWORD kind) {
  m_kind = kind;
  m_state &= ~kClassThread;
  const UINT outs = WaveOutDeviceCount(), ins = WaveInDeviceCount();
  WAVEOUTCAPSW oc;
  WAVEINCAPSW ic;
  WCHAR name[MAXPNAMELEN + 1];
  switch (kind) {
    case 1:
      SetName(m_name, WaveText(kTextClassic));
      m_flags = kClassic | kSecondOutput;
      m_countOut = outs;
      m_countIn = ins;
      return outs > 0;
    case 6:
      m_flags = kNonWdm | kSecondOutput;
      for (UINT i = 0; i < outs; ++i)
        if (OutCaps(i, &oc) && !IsWdmEmulated(oc.wMid, oc.wPid, oc.vDriverVersion, false) &&
            IsStereoOrLess(oc.wChannels))
          ++m_countOut;
      for (UINT i = 0; i < ins; ++i)
        if (InCaps(i, &ic) && !IsWdmEmulated(ic.wMid, ic.wPid, ic.vDriverVersion, true) &&
            IsStereoOrLess(ic.wChannels))
          ++m_countIn;
      return m_countOut > 0;
    case 0:
      SetName(m_name, WaveText(kTextSoundMapper));
      m_flags = kMapper | (outs ? DWORD(kSecondOutput) : 0u);
      // The mapper counts one output even on a machine with none, matching the null output that
      // EnumerateDevices then puts in the list.
      m_countOut = 1;
      m_countIn = ins ? 1 : 0;
      return true;
    case 4: {
      SetName(m_name, WaveText(kTextMultiPort));
      m_flags = kMultiPort | kSecondOutput;
      // Kinds that list devices hold them in m_devices from here on; EnumerateDevices refuses them
      // because of kMultiPort, and EnumDevices serves only them.
      m_deviceList = true;
      for (UINT i = 0; i < outs; ++i) {
        if (!OutCaps(i, &oc)) continue;
        PName(oc.szPname, name);
        DWORD channels = oc.wChannels;
        // The table overrides the driver: a "Delta 66" reported with 2 channels counts as 6 and is
        // kept, while an unlisted 2-channel device fails the test below. A device whose Init fails
        // is skipped; running out of memory ends the loop with the devices made so far.
        if (WORD card = WaveCardChannels(name)) channels = card;
        if (channels < 3 || channels > 65534) continue;
        auto* d = new (std::nothrow) CWaveAudioDevice(i);
        if (!d) break;
        d->AddRef();
        if (FAILED(d->Init(channels))) {
          d->Release();
          continue;
        }
        m_devices.push_back(d);
      }
      return !m_devices.empty();
    }
    case 5:
      SetName(m_name, WaveText(kTextEmulatedWdm));
      m_flags = kWdm | kSecondOutput;
      for (UINT i = 0; i < outs; ++i)
        if (OutCaps(i, &oc) && IsWdmEmulated(oc.wMid, oc.wPid, oc.vDriverVersion, false)) ++m_countOut;
      for (UINT i = 0; i < ins; ++i) {
        if (!InCaps(i, &ic) || !IsWdmEmulated(ic.wMid, ic.wPid, ic.vDriverVersion, true)) continue;
        PName(ic.szPname, name);
        if (!WaveCardChannels(name)) ++m_countIn;
      }
      return m_countOut > 0;
    case 11: {
      SetName(m_name, WaveText(kTextSurroundMapper));
      m_flags = kMapper | kMultiPort | kSecondOutput;
      m_deviceList = true;
      if (OutCaps(WAVE_MAPPER, &oc)) {
        auto* d = new (std::nothrow) CWaveSurroundDevice();
        if (d) {
          d->AddRef();
          if (SUCCEEDED(d->Init(6)))
            m_devices.push_back(d);
          else
            d->Release();
        }
      }
      return !m_devices.empty();
    }
    default:
      return false;
  }
}

namespace {
HRESULT CreateClass(DWORD kind, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* c = new (std::nothrow) CWaveAudioClass();
  if (!c) return E_OUTOFMEMORY;
  c->AddRef();
  HRESULT hr = c->Setup(kind) ? c->QueryInterface(riid, out) : E_OUTOFMEMORY;
  c->Release();
  return hr;
}
}  // namespace

HRESULT CreateWaveClassicDriverClass(REFIID riid, void** out) { return CreateClass(1, riid, out); }
HRESULT CreateSoundMapperClass(REFIID riid, void** out) { return CreateClass(0, riid, out); }
HRESULT CreateSurroundMapperClass(REFIID riid, void** out) { return CreateClass(11, riid, out); }
HRESULT CreateWaveMultiPortClass(REFIID riid, void** out) { return CreateClass(4, riid, out); }
HRESULT CreateWaveAudio2Class(REFIID riid, void** out) { return CreateClass(6, riid, out); }
HRESULT CreateEmulatedWDMWaveClass(REFIID riid, void** out) { return CreateClass(5, riid, out); }

STDMETHODIMP CWaveAudioClass::GetClassKind(DWORD* kind) {
  if (!kind) return E_POINTER;
  *kind = m_kind;
  return S_OK;
}

STDMETHODIMP CWaveAudioClass::GetName(LPWSTR buffer, DWORD size) {
  if (!buffer || !size) return E_INVALIDARG;
  CopyName(buffer, size, m_name);
  return S_OK;
}

STDMETHODIMP CWaveAudioClass::GetDeviceCounts(DWORD* outputs, DWORD* inputs) {
  // Before EnumerateDevices has run, and again after ReleaseLists, the answer is Setup's forecast;
  // in between it is the length of the real lists. Either pointer may be null.
  if (outputs) *outputs = m_outputList ? DWORD(m_outputs.size()) : m_countOut;
  if (inputs) *inputs = m_inputList ? DWORD(m_inputs.size()) : m_countIn;
  return S_OK;
}

STDMETHODIMP CWaveAudioClass::SetClassThreadMode(BOOL on) {
  const bool want = on != FALSE;
  if (want == ClassThreadMode()) return S_OK;
  if (m_state.load() & kOpen) {
    // Close clears the callback and the context and works by the present mode, so both are saved
    // and the mode is changed between Close and Open. The class comes back open but not started,
    // and the result is that of Open.
    WAVEFORMATEX format = m_format;
    AudioClassCallback callback = m_callback;
    ULONGLONG context = m_context;
    Close();
    if (want)
      m_state |= kClassThread;
    else
      m_state &= ~kClassThread;
    return Open(&format, callback, context);
  }
  if (want)
    m_state |= kClassThread;
  else
    m_state &= ~kClassThread;
  return S_OK;
}

void CWaveAudioClass::ReleaseLists() {
  // A host may hold a device longer than the class: it forgets its class first.
  for (auto* d : m_outputs) {
    if (auto* second = dynamic_cast<CWaveAudioOutput2*>(d)) second->DetachClass();
    d->Release();
  }
  for (auto* d : m_inputs) {
    if (auto* in = dynamic_cast<CWaveAudioInput*>(d)) in->DetachClass();
    d->Release();
  }
  m_outputs.clear();
  m_inputs.clear();
  m_outputList = m_inputList = false;
}

// The list takes over the reference from AddRef. Failures other than lack of memory all come back
// as E_FAIL, which lets EnumerateDevices pick out E_OUTOFMEMORY and stop at once.
HRESULT CWaveAudioClass::MakeOutput(UINT id, bool second) {
  IAudioOut* out = nullptr;
  if (second) {
    auto* d = new (std::nothrow) CWaveAudioOutput2(this, id);
    if (!d) return E_OUTOFMEMORY;
    d->AddRef();
    if (FAILED(d->Init())) {
      d->Release();
      return E_FAIL;
    }
    out = d;
  } else {
    auto* d = new (std::nothrow) CWaveAudioOutput(id);
    if (!d) return E_OUTOFMEMORY;
    d->AddRef();
    if (FAILED(d->InitDevice())) {
      d->Release();
      return E_FAIL;
    }
    out = d;
  }
  m_outputs.push_back(out);
  return S_OK;
}

HRESULT CWaveAudioClass::MakeInput(UINT id) {
  auto* d = new (std::nothrow) CWaveAudioInput(this, id);
  if (!d) return E_OUTOFMEMORY;
  d->AddRef();
  HRESULT hr = d->InitDevice();
  if (FAILED(hr)) {
    d->Release();
    return hr;
  }
  m_inputs.push_back(d);
  return S_OK;
}

STDMETHODIMP CWaveAudioClass::EnumerateDevices() {
  ReleaseLists();
  m_outputList = m_inputList = true;
  const UINT outs = WaveOutDeviceCount(), ins = WaveInDeviceCount();
  HRESULT hr = S_OK;
  if (m_flags & kMapper) {
    if (m_flags & kMultiPort) return E_UNEXPECTED;
    if (!m_acquire) return E_UNEXPECTED;
    if (!outs) {
      auto* n = new (std::nothrow) CNullAudioOutput(kWaveMapper);
      if (!n) return E_OUTOFMEMORY;
      n->AddRef();
      n->InitDevice();
      m_outputs.push_back(n);
    } else {
      hr = MakeOutput(WAVE_MAPPER, (m_flags & kSecondOutput) != 0);
      if (FAILED(hr)) return hr;
    }
    if (ins) {
      hr = MakeInput(WAVE_MAPPER);
      if (FAILED(hr)) return hr;
    } else {
      m_inputList = false;
    }
    return S_OK;
  }
  if (m_flags & kMultiPort) return E_UNEXPECTED;
  if ((m_flags & kClassic) && !(m_flags & kSecondOutput)) {
    WAVEOUTCAPSW oc;
    for (UINT i = 0; i < outs; ++i)
      if (OutCaps(i, &oc)) MakeOutput(i, false);
  } else {
    if (!m_acquire) return E_UNEXPECTED;
    if (!(m_flags & (kNonWdm | kWdm | kClassic))) return E_UNEXPECTED;
    WAVEOUTCAPSW oc;
    for (UINT i = 0; i < outs; ++i) {
      if (!OutCaps(i, &oc)) continue;
      const bool wdm = IsWdmEmulated(oc.wMid, oc.wPid, oc.vDriverVersion, false);
      // The classic class admits each device whose capabilities can be read. The other two split
      // the same devices between them by IsWdmEmulated: a stereo device goes to exactly one of
      // them, one with 8 channels that isn't WDM to neither.
      bool admit = (m_flags & kClassic) || ((m_flags & kNonWdm) && !wdm && IsStereoOrLess(oc.wChannels)) ||
                   ((m_flags & kWdm) && wdm);
      if (!admit) continue;
      hr = MakeOutput(i, true);
      if (hr == E_OUTOFMEMORY) return hr;
      if (FAILED(hr) && i + 1 == outs) return hr;
    }
  }
  WAVEINCAPSW ic;
  for (UINT i = 0; i < ins; ++i) {
    if (!InCaps(i, &ic)) continue;
    const bool wdm = IsWdmEmulated(ic.wMid, ic.wPid, ic.vDriverVersion, true);
    bool admit = (m_flags & kClassic) || ((m_flags & kNonWdm) && !wdm && IsStereoOrLess(ic.wChannels)) ||
                 ((m_flags & kWdm) && wdm);
    if (!admit) continue;
    hr = MakeInput(i);
    if (hr == E_OUTOFMEMORY) return hr;
    if (FAILED(hr) && i + 1 == ins) return hr;
  }
  return S_OK;
}

STDMETHODIMP CWaveAudioClass::AcquireDevices() {
  // Recursive because the failure path calls ReleaseDevices with the lock held.
  std::lock_guard<std::recursive_mutex> hold(m_acquireLock);
  if (m_state.load() & kOpen) return S_OK;
  // Calls nest and only the first enumerates. If that fails, ReleaseDevices takes the count from 1
  // back to 0 and drops the partly built lists; kEnumerated isn't set yet, so no settings are
  // saved. While the class is open a call isn't counted.
  if (++m_acquire != 1) return S_OK;
  HRESULT hr = EnumerateDevices();
  if (FAILED(hr)) {
    ReleaseDevices();
    return hr;
  }
  m_state |= kEnumerated;
  LoadHardwareSettings();
  return S_OK;
}

STDMETHODIMP CWaveAudioClass::ReleaseDevices() {
  std::lock_guard<std::recursive_mutex> hold(m_acquireLock);
  if (!m_acquire) return S_OK;
  // An open class keeps its devices: the count is set to 1 rather than lowered, so that one more
  // release after Close frees them. With a count of 3, a release while open gives 1 and the next
  // one after Close gives 0.
  if (m_state.load() & kOpen) {
    m_acquire = 1;
    return S_OK;
  }
  if (--m_acquire) return S_OK;
  // Saved before the lists go, and only if the enumeration had succeeded.
  if (m_state.load() & kEnumerated) SaveHardwareSettings();
  ReleaseLists();
  m_state &= ~kEnumerated;
  return S_OK;
}

STDMETHODIMP CWaveAudioClass::SetBufferInfo(LONGLONG period, LONG count) {
  m_period = period;
  // A count below 2 leaves the earlier one and a count above 16 becomes 16: 1 changes nothing, 40
  // gives 16.
  if (count >= 2) m_bufferCount = count > 16 ? 16 : DWORD(count);
  return S_OK;
}

STDMETHODIMP CWaveAudioClass::GetBufferInfo(LONGLONG* period, DWORD* count) {
  if (count) *count = m_bufferCount;
  if (period) {
    // 0xFFFFFFFF marks that no frame count is set, so the stored period applies. Otherwise the
    // period covers all the buffers in units of 100 ns: 480 frames in 4 buffers at 48000 Hz make
    // 1920 frames, 0.04 s or 400000.
    if (m_bufferFrames == 0xFFFFFFFF)
      *period = m_period;
    else
      *period = m_format.nSamplesPerSec
                    ? LONGLONG(std::llround(double(m_bufferFrames) * m_bufferCount / m_format.nSamplesPerSec * 1e7))
                    : 0;
  }
  return S_OK;
}

// Without a callback each message counts as accepted. Open sends 0 and 1, Start 2 and 3, Stop 4
// and 5, and each service pass 15 and 16. A failure of 0, 2 or 4 turns the step down; 1, 15 and 16
// are sent for notice only, as is 3 in class-thread mode, and the result of 5 becomes that of
// Stop.
HRESULT CWaveAudioClass::Send(DWORD message, ULONGLONG argument) {
  if (!m_callback) return S_OK;
  return m_callback(this, message, m_context, argument, nullptr);
}

STDMETHODIMP CWaveAudioClass::Open(const WAVEFORMATEX* format, AudioClassCallback callback, ULONGLONG context) {
  if (!format) return E_POINTER;
  // The locks exist only from Open to Close in class-thread mode. They are made before the checks
  // below, which on failure call Close and so delete them again.
  if (ClassThreadMode() && !m_locks) {
    InitializeCriticalSection(&m_outLock);
    InitializeCriticalSection(&m_inLock);
    m_locks = true;
  }
  if (!(m_state.load() & kEnumerated)) {
    Close();
    return E_UNEXPECTED;
  }
  if (m_state.load() & kOpen) return S_OK;
  m_callback = callback;
  m_context = context;
  HRESULT first = Send(0);
  if (FAILED(first)) {
    Close();
    return first;
  }
  m_format = *format;
  m_state |= kOpen;
  if (ClassThreadMode()) {
    // Auto-reset, so each signal lets one wait through. The output and input devices are opened on
    // this same event, which is how a finished buffer wakes the thread.
    m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_servicedOut.clear();
    m_servicedIn.clear();
    const LONGLONG period = m_bufferFrames == 0xFFFFFFFF || !m_format.nSamplesPerSec
                                ? m_period
                                : LONGLONG(std::llround(double(m_bufferFrames) / m_format.nSamplesPerSec * 1e7));
    m_passTimeout = DWORD(period / 10000);
  }
  Send(1);
  return first;
}

STDMETHODIMP CWaveAudioClass::Close() {
  // Stop needs the open bit and the callback, so it runs before both are cleared, and the thread
  // has to be gone before the event and the locks it uses are destroyed.
  if (m_state.load() & kStarted) Stop();
  m_state &= ~kOpen;
  m_callback = nullptr;
  m_context = 0;
  if (ClassThreadMode() || m_event) {
    m_command = kCmdIdle;
    if (m_event) CloseHandle(m_event);
    m_event = nullptr;
    m_servicedOut.clear();
    m_servicedIn.clear();
  }
  if (m_locks) {
    DeleteCriticalSection(&m_outLock);
    DeleteCriticalSection(&m_inLock);
    m_locks = false;
  }
  return S_OK;
}

STDMETHODIMP CWaveAudioClass::Start() {
  const DWORD state = m_state.load();
  if (!(state & kEnumerated) || !(state & kOpen)) return E_UNEXPECTED;
  if (state & kStarted) {
    m_counter = 0;
    return S_OK;
  }
  m_activeOut = m_activeOut2 = nullptr;
  m_activeIn = nullptr;
  HRESULT hr = Send(2);
  if (FAILED(hr)) {
    Stop();
    return hr;
  }
  // Looked up after message 2, so devices that the host opens while handling it are found. The
  // first open one of each sort is the one asked for positions.
  for (auto* in : m_inputs)
    if (static_cast<CWaveAudioInput*>(in)->IsOpen()) {
      m_activeIn = in;
      break;
    }
  for (auto* out : m_outputs) {
    if (m_flags & kSecondOutput) {
      if (static_cast<CWaveAudioOutput2*>(out)->IsOpen()) {
        m_activeOut2 = out;
        break;
      }
    } else {
      DWORD st = 0;
      if (out->GetProperty(48, &st) == S_OK && (st & 1)) {
        m_activeOut = out;
        break;
      }
    }
  }
  // Set before the thread is created, as ThreadMain ends at once when it doesn't find the bit.
  m_state |= kStarted;
  if (ClassThreadMode()) {
    m_timeout = INFINITE;
    m_thread = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
    if (m_thread) SetThreadPriority(m_thread, m_priority);
    Send(3);
    m_counter = 0;
    return S_OK;
  }
  hr = Send(3);
  if (FAILED(hr)) {
    Stop();
    return hr;
  }
  return S_OK;
}

STDMETHODIMP CWaveAudioClass::Stop() {
  const DWORD state = m_state.load();
  if (!(state & kEnumerated) || !(state & kOpen)) return E_UNEXPECTED;
  m_activeOut = m_activeOut2 = nullptr;
  m_activeIn = nullptr;
  HRESULT hr = Send(4);
  if (FAILED(hr)) return hr;
  m_state &= ~kStarted;
  if (!ClassThreadMode()) return S_OK;
  m_command = kCmdIdle;
  m_timeout = INFINITE;
  // The thread may be in a wait without time-out. With kStarted already cleared, the signal makes
  // it leave its loop, and only then can the join below return. So Stop must not be called on the
  // class thread itself, for example from the callback during message 15 or 16, as it would wait
  // for itself.
  if (m_event) SetEvent(m_event);
  if (m_thread) {
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
    m_thread = nullptr;
  }
  return Send(5);
}

STDMETHODIMP CWaveAudioClass::StartService() {
  if (!ClassThreadMode()) return S_OK;
  m_state |= kServiceStarted;
  m_counter = 0;
  // The command is stored before the signal, so the woken thread finds it. StopService sends no
  // signal: the thread sees the idle command at its next wake and goes back to waiting without
  // time-out.
  m_command = kCmdPlay;
  if (m_event) SetEvent(m_event);  // a pulse: the auto-reset event wakes the thread once
  return S_OK;
}

STDMETHODIMP CWaveAudioClass::StopService() {
  if (!ClassThreadMode()) return S_OK;
  m_command = kCmdIdle;
  m_state &= ~kServiceStarted;
  m_counter = 0;
  return S_OK;
}

STDMETHODIMP CWaveAudioClass::StartOutputService() {
  if (!ClassThreadMode()) return S_OK;
  m_command = kCmdPlay;
  m_state = (m_state.load() & ~kOutputsPaused) | kOutputsServiced;
  if (m_event) SetEvent(m_event);
  return S_OK;
}

void CWaveAudioClass::StartOutputFromDevice() {
  if (!ClassThreadMode()) return;
  m_command = kCmdPlay;
  m_state = (m_state.load() & ~kOutputsPaused) | kOutputsServiced;
  // No signal when inputs are serviced: their finished buffers set the same event and start the
  // pass.
  if (m_servicedIn.empty() && m_event) SetEvent(m_event);
}

STDMETHODIMP CWaveAudioClass::StopOutputService() {
  if (!ClassThreadMode()) return S_OK;
  m_command = kCmdIdle;
  m_state &= ~(kOutputsPaused | kOutputsServiced);
  return S_OK;
}

STDMETHODIMP CWaveAudioClass::PauseOutputService() {
  if (!ClassThreadMode()) return S_OK;
  m_command = kCmdIdle;
  m_state = (m_state.load() & ~kOutputsServiced) | kOutputsPaused;
  m_counter = 0;
  return S_OK;
}

STDMETHODIMP CWaveAudioClass::GetPositionTime(LONGLONG* time) {
  if (!time) return E_POINTER;
  *time = 0;
  // The active devices are null before Start and after Stop, so the time is then 0 with S_OK. With
  // both an output and an input active, the output answers; the input is asked only when no output
  // is active.
  if (m_activeOut2) return m_activeOut2->GetPositionTime(time);
  if (m_activeOut) return m_activeOut->GetPositionTime(time);
  if (m_activeIn) return m_activeIn->GetPositionTime(time);
  return S_OK;
}

STDMETHODIMP CWaveAudioClass::GetPositionFrames(ULONGLONG* frames) {
  if (!frames) return E_POINTER;
  *frames = 0;
  if (m_activeOut2) return m_activeOut2->GetPositionFrames(frames);
  if (m_activeOut) return m_activeOut->GetPositionFrames(frames);
  if (m_activeIn) return m_activeIn->GetPositionFrames(frames);
  return S_OK;
}

STDMETHODIMP CWaveAudioClass::CreatePropertyPage(REFIID riid, void** page) {
  return CreateWaveDriverPage(m_kind == 11, riid, page);
}

STDMETHODIMP CWaveAudioClass::EnumDevices(IEnumAudioDevs** devices) {
  if (!devices) return E_POINTER;
  *devices = nullptr;
  if (!m_deviceList) return E_NOINTERFACE;
  auto* e = new (std::nothrow) CEnumWaveDev(&m_devices);
  if (!e) return E_OUTOFMEMORY;
  return e->QueryInterface(IID_IEnumAudioDevs, reinterpret_cast<void**>(devices));
}

STDMETHODIMP CWaveAudioClass::EnumInputs(IEnumAudioIn** inputs) {
  if (!inputs) return E_POINTER;
  *inputs = nullptr;
  auto* e = new (std::nothrow) CEnumWaveIn(&m_inputs);
  if (!e) return E_OUTOFMEMORY;
  return e->QueryInterface(IID_IEnumAudioIn, reinterpret_cast<void**>(inputs));
}

STDMETHODIMP CWaveAudioClass::EnumOutputs(IEnumAudioOut** outputs) {
  if (!outputs) return E_POINTER;
  *outputs = nullptr;
  auto* e = new (std::nothrow) CEnumWaveOut(this);
  if (!e) return E_OUTOFMEMORY;
  return e->QueryInterface(IID_IEnumAudioOut, reinterpret_cast<void**>(outputs));
}

void CWaveAudioClass::SetPriority(int priority) {
  switch (priority) {
    case 15: case 2: case 1: case 0: case -1: case -2: case -15: m_priority = priority; break;
    default: break;
  }
}

// ---- class-thread service ----------------------------------------------------------------------
int CWaveAudioClass::OpenOutputForService(CWaveAudioOutput2* output, UINT id, const WAVEFORMATEX* format,
                                          MMRESULT* result) {
  if (!ClassThreadMode()) return 1;
  HWAVEOUT h = nullptr;
  *result = WaveOutOpenRetry(&h, id, format, m_event);
  output->SetHandle(h);
  if (*result == MMSYSERR_NOERROR) {
    EnterCriticalSection(&m_outLock);
    m_servicedOut.push_back(output);
    LeaveCriticalSection(&m_outLock);
  }
  return 0;
}

int CWaveAudioClass::CloseOutputForService(CWaveAudioOutput2* output) {
  if (!ClassThreadMode() || !m_locks) return 1;
  EnterCriticalSection(&m_outLock);
  if (HANDLE h = output->Handle()) {
    // waveOutClose fails while buffers are queued, so the reset hands them back first. The lock
    // keeps a service pass from using the output while its handle goes.
    waveOutReset(HWAVEOUT(h));
    waveOutClose(HWAVEOUT(h));
  }
  output->SetHandle(nullptr);
  for (auto it = m_servicedOut.begin(); it != m_servicedOut.end(); ++it)
    if (*it == output) {
      m_servicedOut.erase(it);
      break;
    }
  LeaveCriticalSection(&m_outLock);
  return 0;
}

HRESULT CWaveAudioClass::OpenInputForService(CWaveAudioInput* input, UINT id, const WAVEFORMATEX* format) {
  if (!ClassThreadMode() || !m_locks) return S_FALSE;
  const DWORD rate = format->nSamplesPerSec, align = format->nBlockAlign;
  if (!rate || !align) return E_INVALIDARG;
  DWORD count = m_bufferCount, total, perBuffer;
  if (m_bufferFrames != 0xFFFFFFFF) {
    perBuffer = m_bufferFrames;
    total = count * perBuffer;
  } else {
    // The period, in units of 100 ns, is turned into frames and rounded down to a whole number per
    // buffer: 1000000 at 44100 Hz gives 4410 frames, with 4 buffers 4408, so 1102 each. Zero
    // frames per buffer is refused below.
    total = DWORD(double(m_period) * 1e-7 * rate + 0.5);
    total -= total % count;
    perBuffer = total / count;
  }
  if (!perBuffer) return E_INVALIDARG;
  input->m_headerCount = count;
  input->m_framesPerBuffer = perBuffer;
  input->m_period = FramesToRefTime(perBuffer, rate);
  // Movable memory has to be locked for an address; it stays locked until CloseInputForService, as
  // the headers point into it.
  input->m_memory = GlobalAlloc(GMEM_MOVEABLE, SIZE_T(align) * total);
  if (!input->m_memory) return E_OUTOFMEMORY;
  input->m_block = static_cast<BYTE*>(GlobalLock(input->m_memory));
  input->m_flags |= CWaveAudioInput::kOpen;
  input->m_index = 0;
  input->m_lastMessage = kCmdRecordOpen;
  input->m_headerSize = align * total / count;
  HWAVEIN h = nullptr;
  MMRESULT mm = waveInOpen(&h, id, format, DWORD_PTR(m_event), 0, CALLBACK_EVENT);
  if (mm != MMSYSERR_NOERROR) return WaveMMResultToHResult(mm);
  input->m_wave = h;
  for (DWORD i = 0; i < count; ++i) {
    WAVEHDR& hd = input->m_headers[i];
    hd = WAVEHDR{};
    hd.dwBufferLength = input->m_headerSize;
    hd.lpData = reinterpret_cast<LPSTR>(input->m_block + SIZE_T(i) * input->m_headerSize);
    hd.dwUser = i;
    mm = waveInPrepareHeader(h, &hd, sizeof hd);
    if (mm != MMSYSERR_NOERROR) {
      for (DWORD j = 0; j < i; ++j) {
        input->m_headers[j].dwBufferLength = input->m_headerSize;
        waveInUnprepareHeader(h, &input->m_headers[j], sizeof(WAVEHDR));
      }
      return WaveMMResultToHResult(mm);
    }
  }
  // Listed last, so a service pass never meets an input with unprepared headers.
  EnterCriticalSection(&m_inLock);
  m_servicedIn.push_back(input);
  LeaveCriticalSection(&m_inLock);
  input->m_index = 0;
  input->m_queued = 0;
  return S_OK;
}

int CWaveAudioClass::CloseInputForService(CWaveAudioInput* input) {
  if (!ClassThreadMode() || !m_locks) return 1;
  EnterCriticalSection(&m_inLock);
  HWAVEIN h = input->m_wave;
  if (h) {
    for (DWORD i = 0; i < input->m_headerCount; ++i) {
      WAVEHDR& hd = input->m_headers[i];
      if (!hd.lpData) continue;
      hd.dwBufferLength = input->m_headerSize;
      // A header the driver still holds can't be unprepared; waveInReset makes the driver return
      // its pending buffers, and the call is then repeated.
      if (waveInUnprepareHeader(h, &hd, sizeof hd) == WAVERR_STILLPLAYING) {
        waveInReset(h);
        waveInUnprepareHeader(h, &hd, sizeof hd);
      }
    }
    if (waveInClose(h) == WAVERR_STILLPLAYING) {
      waveInReset(h);
      waveInClose(h);
    }
  }
  input->m_wave = nullptr;
  input->m_flags &= ~CWaveAudioInput::kOpen;
  if (input->m_memory) {
    GlobalUnlock(input->m_memory);
    GlobalFree(input->m_memory);
  }
  input->m_memory = nullptr;
  input->m_block = nullptr;
  input->m_headers[0] = WAVEHDR{};
  for (auto it = m_servicedIn.begin(); it != m_servicedIn.end(); ++it)
    if (*it == input) {
      m_servicedIn.erase(it);
      break;
    }
  LeaveCriticalSection(&m_inLock);
  return 0;
}

DWORD WINAPI CWaveAudioClass::ThreadMain(LPVOID self) {
  auto* c = static_cast<CWaveAudioClass*>(self);
  LONGLONG period = 0;
  DWORD count = 1;
  c->GetBufferInfo(&period, &count);
  // The time-out is the fallback for a wake the devices do not give: a buffer's length rounded up
  // and a millisecond more, so that a device's own wake at each buffer's end, a little late, still
  // comes first (a shorter one woke the thread once more for nearly every buffer).
  const LONGLONG perBuffer = period / LONGLONG(count ? count : 1);
  // Four buffers of 400000 in all give 100000 each, so 10 ms plus 1 is 11 ms; 116099 gives 12 plus
  // 1. The limits are 5 ms and 10 s. The value is worked out once per thread, so a later
  // SetBufferInfo has no effect on it until the next Start.
  LONGLONG wake = (perBuffer + 9999) / 10000 + 1;
  if (wake < 5) wake = 5;
  if (wake > 10000) wake = 10000;
  while (c->m_state.load() & kStarted) {
    WaitForSingleObject(c->m_event, c->m_timeout.load());
    if (!(c->m_state.load() & kStarted)) break;
    c->m_timeout = DWORD(wake);
    const DWORD command = c->m_command.load();
    // These commands run no pass but leave the short time-out in place, unlike the idle one, which
    // falls through to the wait without end.
    if (command == 1 || command == 3 || command == 955 || command == 956) continue;
    if (command == kCmdPlay) {
      c->ServicePass();
      continue;
    }
    c->m_timeout = INFINITE;
  }
  return 0;
}

void CWaveAudioClass::ServicePass() {
  // One pass is message 15, inputs and outputs in the order m_inputsFirst gives, then message 16.
  // The input and output list locks are never held together here.
  Send(15, 1);
  auto inputs = [&] {
    EnterCriticalSection(&m_inLock);
    for (auto* in : m_servicedIn)
      if (in->IsStarted())
        while (in->Service(-1, false) == 0) {
        }
    LeaveCriticalSection(&m_inLock);
  };
  if (m_inputsFirst) inputs();
  // The list lock is taken before an output's fill lock; code that needs both has to keep that
  // order, or it could deadlock with this pass.
  EnterCriticalSection(&m_outLock);
  // True only for the first step of the first started or cued output in the pass; later steps and
  // later outputs get false.
  bool first = true;
  for (auto* out : m_servicedOut) {
    // Tested for each output, so pausing or stopping the output service in mid-pass keeps the rest
    // from being filled.
    if (!(m_state.load() & kOutputsServiced)) break;
    if (!out->IsStartedOrCued()) continue;
    // The output's fill lock keeps its Stop from resetting the ring in the middle of a step.
    EnterCriticalSection(out->FillLock());
    while (out->ServiceStep(-1, false, first) == 0) first = false;
    LeaveCriticalSection(out->FillLock());
    first = false;
  }
  LeaveCriticalSection(&m_outLock);
  if (!m_inputsFirst) inputs();
  Send(16, 1);
  ++m_passes;
}
