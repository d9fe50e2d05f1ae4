// The mixer's MIDI record port.
#include "engine/mixer/qkmidimixout.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace {
// Codes that Post hands to the mixer with each state change. The before and after pairs bracket
// the device call in Cue and Start, and the answer to some of them steers the port: a negative one
// to 35, 37 or 41 undoes the step, and anything but S_OK to 40 stops buffer creation.
constexpr DWORD kMsgOpen = 35, kMsgClose = 36, kRecPrepared = 37, kRecUnprepared = 38, kMsgStopped = 39,
                kMsgCreating = 40, kMsgThread = 41, kMsgCueBefore = 42, kMsgCueAfter = 43, kMsgStartBefore = 44,
                kMsgStartAfter = 45, kMsgActive = 48, kMsgInactive = 49, kMsgBufferActive = 50,
                kMsgBufferRecording = 51, kMsgShort = 52;
constexpr DWORD kRunMIDIPrepared = 0x10u;  // run-state bit 4
constexpr DWORD kRunMIDIOpen = 0x20u;      // run-state bit 5
constexpr DWORD kRunAudioOpen = 0x8u;      // run-state bit 3
constexpr DWORD kOptionShared = 0x1000u;   // options bit 12
constexpr DWORD kOptionKeepMIDI = 0x8000u; // options bit 15
// Values of EventBuffer::state. kFree also covers the buffer being filled; kFull keeps PackEvent
// out of a buffer until the delivery thread has flushed it.
constexpr DWORD kFull = 4, kFree = 1;
constexpr DWORD kNameProperty = 258;

// Keeps at most 258 characters, so the terminator lands at index 258 at the latest and stays
// inside the 260-element field. A null text gives an empty string.
void RecCopyName(WCHAR (&field)[260], LPCWSTR text) {
  size_t n = 0;
  if (text)
    while (text[n] && n < 258) ++n;
  if (n) std::memcpy(field, text, n * sizeof(WCHAR));
  field[n] = 0;
}

// The count includes the terminator: with chars = 4, "Piano" comes out as "Pia". A null buffer or
// a zero count writes nothing; text itself must not be null.
void RecCopyOut(LPWSTR buffer, DWORD chars, const WCHAR* text) {
  if (!buffer || !chars) return;
  size_t n = 0;
  while (text[n] && n + 1 < chars) ++n;
  std::memcpy(buffer, text, n * sizeof(WCHAR));
  buffer[n] = 0;
}

// Kept short messages: channel messages and the system statuses whose low bit is set and whose
// bits 1-3 are clear of 0xF0's pattern: quarter frame, song select, tune-request-free set.
bool RecKeepStatus(BYTE status) { return (status >= 0x80 && status <= 0xEF) || (status & 0xF1) == 0xF1; }

DWORD RecMessageBytes(BYTE status) {
  if (status >= 0xF0) {
    switch (status) {
      case 0xF1:
      case 0xF3: return 2;
      case 0xF2: return 3;
      default: return 1;
    }
  }
  // The low four bits are the channel and don't affect the length: 0xC5 gives kind 0xC0 and 2
  // bytes, 0x93 gives kind 0x90 and 3 bytes.
  const BYTE kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 2 : 3;
}

// Holds the critical section for a scope, so the early returns inside PackEvent and GetActivity
// release it too. DeliveryRound enters and leaves by hand because it must let go in the middle,
// while the client runs.
class RecLock {
 public:
  explicit RecLock(CRITICAL_SECTION& cs) : m_cs(cs) { EnterCriticalSection(&m_cs); }
  ~RecLock() { LeaveCriticalSection(&m_cs); }
  RecLock(const RecLock&) = delete;
  RecLock& operator=(const RecLock&) = delete;

 private:
  CRITICAL_SECTION& m_cs;
};
}  // namespace

// The reference count starts at zero, so the creator must AddRef. The mixer is kept as a plain
// pointer without a reference and has to outlive the port.
CMIDIMixOut::CMIDIMixOut(IQKMIDIRecordOwner* mixer, IMIDIIn* device, DWORD index)
    : m_mixer(mixer), m_device(device), m_index(index) {
  if (m_device) m_device->AddRef();
  InitializeCriticalSection(&m_lock);
  m_lockReady = true;
  UpdateDeviceFlags();
}

// The order matters: the delivery thread uses the lock, the wake event and the buffers, so it ends
// before any of them goes, and the lock is deleted last.
CMIDIMixOut::~CMIDIMixOut() {
  // A port released while prepared still ends its thread and lets go of its buffers.
  if (m_thread) StopThread();
  ReleaseBuffers();
  // The device gets its buffer table back while the table still exists; FreeTables comes after.
  if ((m_state.load() & kDeviceOpen) && m_device && m_deviceTable) m_device->Close(m_deviceTable);
  FreeTables();
  if (m_wake) CloseHandle(m_wake);
  delete[] m_activity;
  if (m_device) m_device->Release();
  if (m_lockReady) DeleteCriticalSection(&m_lock);
}

HRESULT CMIDIMixOut::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IQKMIDIMixerOut)) {
    *out = static_cast<IQKMIDIMixerOut*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG CMIDIMixOut::AddRef() { return ++m_refs; }

ULONG CMIDIMixOut::Release() {
  // The new count is kept in a local because the object may be gone by the time it is returned.
  const ULONG n = --m_refs;
  if (!n) delete this;
  return n;
}

HRESULT CMIDIMixOut::QueryDeviceInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_device) return E_NOINTERFACE;
  return m_device->QueryInterface(riid, out);
}

// The first name found wins: the one given to SetName, then the settings' name, then the device's
// name property, then the device's own name.
HRESULT CMIDIMixOut::GetName(LPWSTR buffer, DWORD chars) {
  if (!buffer || !chars) return S_OK;
  if (m_name[0]) {
    RecCopyOut(buffer, chars, m_name);
    return S_OK;
  }
  // Emptied first, so that the test after QkMidiSettingsName can tell whether a name was written.
  buffer[0] = 0;
  if (!m_device) return S_OK;
  QkMidiSettingsName(m_device, buffer, chars);
  if (buffer[0]) return S_OK;
  WCHAR user[260] = {};
  if (SUCCEEDED(m_device->GetProperty(kNameProperty, user)) && user[0]) {
    // Forces an end within the array, so the copy below can't run past it whatever the property
    // held.
    user[259] = 0;
    RecCopyOut(buffer, chars, user);
    return S_OK;
  }
  m_device->GetDeviceName(buffer, chars);
  return S_OK;
}

HRESULT CMIDIMixOut::SetName(LPCWSTR text) {
  if (m_device) m_device->SetProperty(kNameProperty, text);
  // A null or empty text clears m_name, which sends GetName back to its lookup through the
  // settings and the device.
  RecCopyName(m_name, text);
  return S_OK;
}

HRESULT CMIDIMixOut::GetLabel(LPWSTR buffer, DWORD chars) {
  if (!buffer) return E_POINTER;
  RecCopyOut(buffer, chars, m_label);
  return S_OK;
}

HRESULT CMIDIMixOut::SetLabel(LPCWSTR text) {
  RecCopyName(m_label, text);
  return S_OK;
}

HRESULT CMIDIMixOut::GetDeviceName(LPWSTR buffer, DWORD chars) {
  if (!m_device) {
    RecCopyOut(buffer, chars, u"");
    return E_UNEXPECTED;
  }
  return m_device->GetDeviceName(buffer, chars);
}

HRESULT CMIDIMixOut::GetDriverModel(DWORD* kind) {
  if (!kind) return E_POINTER;
  if (!m_device) {
    *kind = 0;
    return E_UNEXPECTED;
  }
  return m_device->IsDevice(kind);
}

GUID* CMIDIMixOut::GetDeviceId(GUID* id) {
  if (!id) return id;
  *id = GUID{};
  if (m_device) m_device->GetPortID(id);
  return id;
}

void CMIDIMixOut::UpdateDeviceFlags() {
  // Starting from 0 means that a device which reports no model counts as shared; only model 3 or a
  // missing device clears the flag.
  DWORD model = 0;
  if (m_device) m_device->IsDevice(&model);
  if (m_device && model != 3) m_state.fetch_or(kShared);
  else m_state.fetch_and(~kShared);
}

// Worked out afresh on each call, because the mixer's options may change between two steps. Close
// and Stop leave the device alone while this holds, and Enable brings the port up or down itself.
bool CMIDIMixOut::KeptOpen() const {
  return (m_state.load() & kShared) && m_mixer && (m_mixer->MIDIOptions() & kOptionShared);
}

// Milliseconds in 32 bits, which wrap after about 49.7 days. Callers subtract ticks as DWORDs, so
// a difference stays right across one wrap.
DWORD CMIDIMixOut::Now() const { return timeGetTime(); }

// Runs the client's handler on the calling thread. Without a mixer the answer is S_OK, so the
// port's steps go on as if the client had agreed.
HRESULT CMIDIMixOut::Post(DWORD code, LONGLONG time, void* data, DWORD dataWord, DWORD units,
                          const tQKDEVTIMEINFO* record) {
  if (!m_mixer) return S_OK;
  return m_mixer->PostMIDIOutPortMessage(this, code, data, dataWord, 0, time, units, record);
}

// ---- port steps -----------------------------------------------------------------------------------

HRESULT CMIDIMixOut::Open() {
  // Fallback when the mixer knows no period or count: 100 ms, held both in 100-ns units and in
  // milliseconds.
  m_period = 1000000;
  m_periodMs = 100;
  LONGLONG period = 0;
  DWORD count = 0;
  if (m_mixer) m_mixer->GetMIDIBufferInfo(&period, &count);
  if (period > 0 && count > 0) {
    // The length of one device buffer in milliseconds: a period of 1,600,000 with 4 buffers gives
    // 40 ms, so m_period becomes 400,000. Results outside 20 to 100 ms are clamped.
    LONGLONG ms = period / count / 10000;
    if (ms < 20) ms = 20;
    if (ms > 100) ms = 100;
    m_periodMs = DWORD(ms);
    m_period = ms * 10000;
  }
  // Set before the client is told, because Close does nothing without kOpen and has to undo the
  // step when the answer is negative.
  m_state.fetch_or(kOpen);
  const HRESULT hr = Post(kMsgOpen);
  if (hr < 0) Close();
  return hr;
}

void CMIDIMixOut::FreeTables() {
  delete[] m_deviceTable;
  delete[] m_spareTable;
  m_deviceTable = nullptr;
  m_spareTable = nullptr;
}

HRESULT CMIDIMixOut::Close() {
  const DWORD s = m_state.load();
  if (!(s & kEnabled) || !(s & kOpen)) return S_FALSE;
  // A kept-open port closes towards the client only: the device stays open and keeps its buffer
  // table.
  if (!KeptOpen()) {
    if (m_device && m_deviceTable && (s & kDeviceOpen)) m_device->Close(m_deviceTable);
    if (m_device) m_device->AddThru(nullptr);
    m_state.fetch_and(~kDeviceOpen);
    FreeTables();
  }
  m_state.fetch_and(~kOpen);
  Post(kMsgClose);
  return S_OK;
}

// Copes with a half-built set, since CreateBuffers calls it after a failure midway, and with
// repeated calls, since each entry is reset. A count of 0 makes Capturing false, so PackEvent
// turns back before it touches a buffer.
void CMIDIMixOut::ReleaseBuffers() {
  for (EventBuffer& b : m_buffers) {
    if (b.buffer) b.buffer->Release();
    if (b.free) CloseHandle(b.free);
    b = EventBuffer{};
  }
  m_bufferCount = 0;
  m_write = m_read = 0;
}

void CMIDIMixOut::StopThread() {
  // Cleared before the wake event is set: the thread tests this bit when it wakes, and without the
  // event it could sleep on an INFINITE timeout.
  m_state.fetch_and(~kPrepared);
  if (m_wake) SetEvent(m_wake);
  if (m_thread) {
    // The caller must not hold m_lock, which the thread may need to finish its round, and must not
    // be the delivery thread, which would wait for itself.
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
    m_thread = nullptr;
  }
}

HRESULT CMIDIMixOut::CreateBuffers() {
  const DWORD s = m_state.load();
  if (!m_device || !(s & kEnabled) || !(s & kOpen)) return E_UNEXPECTED;
  if (s & kPrepared) return S_OK;
  HRESULT hr = Post(kMsgCreating);
  // Any answer other than S_OK stops here, even a success code such as S_FALSE. Prepare hands it
  // on without posting message 37.
  if (hr != S_OK) return hr;
  IDirectMusic* music = nullptr;
  hr = m_mixer ? m_mixer->GetMusicObject(&music) : E_NOINTERFACE;
  if (FAILED(hr) || !music) return FAILED(hr) ? hr : E_NOINTERFACE;
  DMUS_BUFFERDESC desc{sizeof(DMUS_BUFFERDESC), 0, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, kBufferBytes};
  // All four or none: a port never runs with fewer buffers than it counts on.
  for (DWORD i = 0; i < kBufferCount && SUCCEEDED(hr); ++i) {
    EventBuffer& b = m_buffers[i];
    hr = music->CreateMusicBuffer(&desc, &b.buffer, nullptr);
    if (SUCCEEDED(hr)) {
      // Manual reset and signalled from the start, since a new buffer is free.
      b.free = CreateEventW(nullptr, TRUE, TRUE, nullptr);
      if (!b.free) hr = E_OUTOFMEMORY;
    }
    b.state = kFree;
  }
  music->Release();
  if (SUCCEEDED(hr) && !m_wake) {
    // Auto reset: one signal releases the thread for one round. This event and the activity ring
    // outlive Unprepare, so a later Prepare finds them already made.
    m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_wake) hr = E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr) && !m_activity) {
    m_activity = new (std::nothrow) Activity[kActivityRecords];
    if (!m_activity) hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) {
    ReleaseBuffers();
    return hr;
  }
  {
    RecLock lock(m_lock);
    m_bufferCount = kBufferCount;
    m_write = m_read = 0;
    m_delivering = -1;
    m_activityRead = m_activityUsed = 0;
  }
  // Drops a signal left over from an earlier thread.
  ResetEvent(m_wake);
  // The thread sleeps without a timeout until Start or Activate sets a period.
  m_waitMs.store(INFINITE);
  // Must be set before the thread starts, because ThreadMain leaves its loop as soon as it finds
  // the bit clear.
  m_state.fetch_or(kPrepared);
  m_thread = CreateThread(nullptr, 0, &CMIDIMixOut::ThreadMain, this, 0, nullptr);
  if (!m_thread) {
    m_state.fetch_and(~kPrepared);
    ReleaseBuffers();
    return E_OUTOFMEMORY;
  }
  hr = Post(kMsgThread);
  if (hr < 0) {
    // The thread ends before the buffers go, because a round may still be using them.
    StopThread();
    ReleaseBuffers();
    return hr;
  }
  return S_OK;
}

HRESULT CMIDIMixOut::Prepare() {
  if (m_state.load() & kPrepared) return S_OK;
  HRESULT hr = CreateBuffers();
  if (hr != S_OK) return hr;
  hr = Post(kRecPrepared);
  if (hr < 0) Unprepare();
  return hr;
}

HRESULT CMIDIMixOut::Unprepare() {
  const DWORD s = m_state.load();
  if (!(s & (kPrepared | kActive))) return S_OK;
  // The client hears of the end of activity (49) before it hears that the port is unprepared (38).
  if (s & kActive) Deactivate();
  if (m_state.load() & kPrepared) {
    // Called before the lock is taken, since the thread may need the lock to finish. The lock then
    // covers the release against the device's callback thread.
    StopThread();
    RecLock lock(m_lock);
    ReleaseBuffers();
  }
  m_state.fetch_and(~(kPrepared | kActive));
  Post(kRecUnprepared);
  return S_OK;
}

// ---- device steps ---------------------------------------------------------------------------------

HRESULT CMIDIMixOut::OpenDevice() {
  if (m_state.load() & kDeviceOpen) return S_OK;
  if (!m_device) return E_UNEXPECTED;
  m_deviceCount = kDeviceBuffers;
  m_deviceSize = kBufferBytes;
  FreeTables();
  // The trailing parentheses zero the entries, so slots the device leaves unfilled stay null and
  // are skipped later on.
  m_deviceTable = new (std::nothrow) void*[kDeviceBuffers]();
  m_spareTable = new (std::nothrow) void*[kDeviceBuffers]();
  if (!m_deviceTable || !m_spareTable) {
    FreeTables();
    return E_OUTOFMEMORY;
  }
  // Size and count go by address, so the device can write back what it really uses. The port's own
  // address comes back as the context in DeviceCallback.
  const HRESULT hr = m_device->Open(m_deviceTable, &m_deviceSize, &m_deviceCount, &CMIDIMixOut::DeviceCallback,
                                    ULONGLONG(this));
  if (hr == S_OK) {
    // The device may make fewer buffers than asked, never more than the table holds.
    if (m_deviceCount > kDeviceBuffers) m_deviceCount = kDeviceBuffers;
    m_state.fetch_or(kDeviceOpen);
  } else {
    FreeTables();
  }
  return hr;
}

HRESULT CMIDIMixOut::CloseDevice() {
  if (!(m_state.load() & kDeviceOpen)) return S_OK;
  if (m_device) m_device->Close(m_deviceTable);
  m_state.fetch_and(~kDeviceOpen);
  FreeTables();
  return S_OK;
}

HRESULT CMIDIMixOut::CueDevice() {
  // Cueing is a Stop call on the device, so a running device is left alone: a Cue during
  // continuous capture doesn't interrupt it.
  if (m_state.load() & (kDeviceCued | kDeviceRunning)) return S_OK;
  if (!m_device) return E_UNEXPECTED;
  const HRESULT hr = m_device->Stop();
  if (SUCCEEDED(hr)) m_state.fetch_or(kDeviceCued);
  return hr;
}

HRESULT CMIDIMixOut::StartDevice() {
  // A device already running for monitoring needs no restart; Start then merely switches the
  // port's clock and state to recording.
  if (m_state.load() & kDeviceRunning) return S_OK;
  if (!m_device) return E_UNEXPECTED;
  if (!(m_state.load() & (kDeviceCued | kDeviceRunning))) {
    const HRESULT hr = CueDevice();
    if (FAILED(hr)) return hr;
  }
  if (m_deviceTable)
    for (DWORD i = 0; i < m_deviceCount; ++i)
      if (m_deviceTable[i]) m_device->AddSysExBuffer(m_deviceTable[i], m_deviceSize);
  const HRESULT hr = m_device->Start();
  if (SUCCEEDED(hr)) {
    // Running is set before cued is cleared, so no other thread sees both bits clear in between.
    m_state.fetch_or(kDeviceRunning);
    m_state.fetch_and(~kDeviceCued);
  }
  return hr;
}

HRESULT CMIDIMixOut::StopDevice() {
  if (!(m_state.load() & kDeviceRunning)) return S_OK;
  // The thread may already be waiting with the old timeout. The wake makes it go round and pick up
  // the new one.
  m_waitMs.store(INFINITE);
  if (m_wake) SetEvent(m_wake);
  const HRESULT hr = m_device ? m_device->Reset() : S_OK;
  m_state.fetch_and(~(kDeviceRunning | kDeviceCued));
  return hr;
}

HRESULT CMIDIMixOut::Cue(LONGLONG position, DWORD units, const tQKDEVTIMEINFO* record) {
  if (m_state.load() & kCued) return S_OK;
  // The answer to the message before cueing is ignored; the answer to the one after it becomes the
  // result of Cue.
  Post(kMsgCueBefore, position, nullptr, 0, units, record);
  const HRESULT hr = CueDevice();
  if (FAILED(hr)) return hr;
  m_state.fetch_or(kCued);
  return Post(kMsgCueAfter, position, nullptr, 0, units, record);
}

HRESULT CMIDIMixOut::Start(LONGLONG position, DWORD units, const tQKDEVTIMEINFO* record) {
  m_waitMs.store(m_periodMs);
  Post(kMsgStartBefore, position, nullptr, 0, units, record);
  // The recording's time base is in place before the device starts: a device hands over what it
  // hears from its first moment on (an event due right at the start may come before the device's
  // start call has even returned), and all of that belongs to the recording.
  LONGLONG oldStart;
  DWORD oldTick, oldState;
  {
    RecLock lock(m_lock);
    oldStart = m_startTime;
    oldTick = m_startTick;
    oldState = m_state.load() & (kCued | kRecording);
    // With a device time record the start time is the eight bytes at offset 32 of it, copied
    // bytewise so that alignment doesn't matter; otherwise it is the position given.
    if (record) std::memcpy(&m_startTime, reinterpret_cast<const BYTE*>(record) + 32, sizeof m_startTime);
    else m_startTime = position;
    // Belongs with m_startTime: StampNow adds the ticks since this one to that time. Both change
    // under one lock, so a message can't be stamped with a new time and an old tick.
    m_startTick = Now();
    m_state.fetch_and(~kCued);
    m_state.fetch_or(kRecording);
  }
  const HRESULT hr = StartDevice();
  if (FAILED(hr)) {
    RecLock lock(m_lock);
    m_startTime = oldStart;
    m_startTick = oldTick;
    m_state.fetch_and(~(kCued | kRecording));
    // Puts back just the cued and recording bits saved above, leaving changes to other bits in
    // place.
    m_state.fetch_or(oldState);
    return hr;
  }
  Post(kMsgStartAfter, position, nullptr, 0, units, record);
  if (m_wake) SetEvent(m_wake);
  return S_OK;
}

// The caller holds m_lock.
void CMIDIMixOut::FlushAll() {
  for (DWORD i = 0; i < m_bufferCount; ++i) {
    if (LONG(i) == m_delivering) continue;  // its deliverer flushes it when the client is done
    m_buffers[i].buffer->Flush();
    m_buffers[i].state = kFree;
    SetEvent(m_buffers[i].free);
  }
  // While a delivery is under way its thread still sets m_read to the buffer after its own, so the
  // indexes are reset only when none is.
  if (m_delivering < 0) m_write = m_read = 0;
}

HRESULT CMIDIMixOut::Stop(LONGLONG position, DWORD units, const tQKDEVTIMEINFO* record) {
  // The device stops first: what it heard before the stop and hands over while it stops (its
  // callbacks still on their way) is still part of the recording. Only then does the port stop
  // taking input.
  if (!KeptOpen() && (m_state.load() & kDeviceRunning)) {
    m_waitMs.store(INFINITE);
    if (m_wake) SetEvent(m_wake);
    const HRESULT hr = m_device ? m_device->Reset() : S_OK;
    m_state.fetch_and(~(kDeviceRunning | kDeviceCued));
    // A failed Reset returns before kStopping is set: the port is still recording and no message
    // 39 goes out.
    if (FAILED(hr)) return hr;
  }
  // From here Capturing is false, so the callback thread packs nothing more, and DeliveryRound
  // sends no more heartbeats.
  m_state.fetch_or(kStopping);
  // What was captured before the stop still reaches the client: the write buffer is closed and
  // the delivery thread hands out every full buffer, for a bounded time.
  if ((m_state.load() & (kRecording | kActive)) && m_bufferCount && m_thread) {
    {
      RecLock lock(m_lock);
      DWORD used = 0;
      EventBuffer& w = m_buffers[m_write];
      // Only a buffer with something in it is closed; marking an empty one full would hand the
      // client an empty delivery.
      if (w.state != kFull && SUCCEEDED(w.buffer->GetUsedBytes(&used)) && used) {
        w.state = kFull;
        ResetEvent(w.free);
        m_write = (m_write + 1) % m_bufferCount;
      }
    }
    SetEvent(m_wake);
    // Real time, whatever clock the platform runs: the control thread is held at most this long.
    // (The constant is copied, not bound to a reference: a bound static member becomes a
    // process-unique symbol, and a library holding one can never be unloaded.)
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(DWORD{kStopDrainMs});
    for (;;) {
      bool drained;
      {
        RecLock lock(m_lock);
        // Both tests are needed: the buffer at m_read stays full while the client has it, and
        // m_delivering shows that no handler is still running.
        drained = m_delivering < 0 && m_buffers[m_read].state != kFull;
      }
      if (drained || std::chrono::steady_clock::now() >= until) break;
      // Signalled on each turn, because the thread's timeout may be INFINITE by now and one signal
      // is good for one round.
      SetEvent(m_wake);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  {
    RecLock lock(m_lock);
    m_state.fetch_and(~(kRecording | kCued));
    if (m_wake) SetEvent(m_wake);
    // Whatever the client didn't get within the time limit is discarded here, except a buffer it
    // is still holding.
    if (m_bufferCount) FlushAll();
  }
  if (m_wake) SetEvent(m_wake);
  Post(kMsgStopped, position, nullptr, 0, units, record);
  m_state.fetch_and(~kStopping);
  // Continuous capture for input monitoring.
  if (m_mixer && (m_mixer->MIDIRunState() & kRunMIDIPrepared)) {
    // Does nothing for a kept-open device that was left running; one that was reset above is
    // started again.
    if (m_state.load() & kDeviceOpen) StartDevice();
    // Restarts the active clock and puts back the thread's timeout, which the device stop may have
    // set to INFINITE.
    if (m_state.load() & kActive) Activate();
  }
  return S_OK;
}

HRESULT CMIDIMixOut::Activate() {
  const DWORD s = m_state.load();
  if (!(s & kEnabled) || !(s & kOpen)) return S_FALSE;
  {
    RecLock lock(m_lock);
    // Outside a recording, stamps count from this moment, so the first one after activation is
    // near 0.
    m_activeTick = Now();
    m_activeTime = 0;
    m_state.fetch_or(kActive);
  }
  m_waitMs.store(m_periodMs);
  if (m_wake) SetEvent(m_wake);
  Post(kMsgActive, kMsgActive);
  return S_OK;
}

HRESULT CMIDIMixOut::Deactivate() {
  DWORD d;
  {
    RecLock lock(m_lock);
    m_state.fetch_and(~kActive);
    d = Now() - m_activeTick;
    m_activeTick = 0;
    m_activeTime = 0;
  }
  // The time spent active, in 100-ns units: 1,500 ms is posted as 15,000,000.
  Post(kMsgInactive, LONGLONG(d) * 10000);
  return S_OK;
}

// ---- enable ----------------------------------------------------------------------------------------

HRESULT CMIDIMixOut::Enable(DWORD on) {
  // Only bit 0 counts: 3 enables, 2 disables.
  const bool want = (on & 1u) != 0;
  if (((m_state.load() & kEnabled) != 0) == want) return S_OK;
  // While audio is open or bit 0 of the mode word is set, only the flag changes, inside the
  // mixer's update bracket; no port or device step runs here.
  if (m_mixer && ((m_mixer->MIDIRunState() & kRunAudioOpen) || (m_mixer->MIDIModeWord() & 1u))) {
    m_mixer->BeginMIDIUpdate();
    if (want) m_state.fetch_or(kEnabled);
    else m_state.fetch_and(~kEnabled);
    m_mixer->NotifyHostMIDIOutPort(this);
    m_mixer->EndMIDIUpdate();
    return S_OK;
  }
  if (!want && KeptOpen()) {
    // The bring-up below in reverse. It runs before kEnabled is cleared, because Close returns
    // S_FALSE on a disabled port.
    Deactivate();
    StopDevice();
    CloseDevice();
    m_state.fetch_and(~kDeviceRequested);
    Unprepare();
    Close();
  }
  if (want) m_state.fetch_or(kEnabled);
  else m_state.fetch_and(~kEnabled);
  if (m_mixer) m_mixer->NotifyHostMIDIOutPort(this);
  if (!want || !KeptOpen()) return S_OK;
  // A kept-open port comes up at once as far as the mixer's options go.
  HRESULT hr = S_OK;
  if (!(m_state.load() & kOpen)) {
    hr = Open();
    if (hr != S_OK) {
      // A negative answer takes the port down through the branch above. The nested call ends
      // there, since it doesn't want the port enabled.
      if (hr < 0) Enable(0);
      return hr;
    }
  }
  if (!(m_state.load() & kPrepared)) {
    hr = Prepare();
    if (hr < 0) {
      Enable(0);
      return hr;
    }
  }
  // S_FALSE from Prepare gets this far without buffers, hence the second test of kPrepared before
  // the device is opened.
  if ((m_mixer->MIDIOptions() & kOptionKeepMIDI) && (m_state.load() & kPrepared) &&
      !(m_state.load() & kDeviceRequested)) {
    SetDeviceRequested(true);
    hr = OpenDevice();
    if (SUCCEEDED(hr)) hr = CueDevice();
    if (SUCCEEDED(hr)) hr = StartDevice();
    if (SUCCEEDED(hr) && !(m_state.load() & kActive)) hr = Activate();
    if (FAILED(hr)) {
      Enable(0);
      return hr;
    }
  }
  return S_OK;
}

// ---- the device's callback thread ------------------------------------------------------------------

HRESULT CMIDIMixOut::DeviceCallback(IMIDIIn* device, DWORD message, ULONGLONG context, DWORD_PTR first,
                                    DWORD_PTR second, DWORD index, void* data, DWORD count) {
  auto* port = reinterpret_cast<CMIDIMixOut*>(context);
  return port ? port->OnDeviceMessage(device, message, first, second, index, data, count) : S_FALSE;
}

HRESULT CMIDIMixOut::OnDeviceMessage(IMIDIIn*, DWORD message, DWORD_PTR first, DWORD_PTR second, DWORD index,
                                     void* data, DWORD count) {
  switch (message) {
    case 963:  // a short message
      m_lastCallbackTick.store(Now());
      OnShortMessage(DWORD(first), DWORD(second), true);
      return S_OK;
    case 972:  // a short message, more pending
      // The last argument keeps this message out of the pass-through and the activity meter; it is
      // still packed for the recording.
      OnShortMessage(DWORD(first), DWORD(second), false);
      return S_FALSE;
    case 964:  // system-exclusive data
      OnLongMessage(DWORD(second), index, data, count);
      return S_OK;
    case 0:
    case 1:
    case 2:
    case 961:
    case 962: return S_OK;
    default: return S_FALSE;
  }
}

// OnShortMessage and OnLongMessage ask without the lock as a quick way out. PackEvent asks again
// under the lock, and that answer decides.
bool CMIDIMixOut::Capturing() const {
  const DWORD s = m_state.load();
  return (s & (kActive | kRecording)) && !(s & kStopping) && m_bufferCount == kBufferCount;
}

LONGLONG CMIDIMixOut::StampNow() const {
  const DWORD now = Now();
  if (m_state.load() & kRecording) {
    // Milliseconds to 100-ns units: with a start time of 5,000,000, a message 250 ms later gets
    // 7,500,000. The DWORD difference survives a wrap: from 0xFFFFFF00 to 0x100 is 512 ms.
    const LONGLONG t = m_startTime + LONGLONG(DWORD(now - m_startTick)) * 10000;
    return m_mixer ? m_mixer->ConvertRecordTime(t) : t;
  }
  return m_activeTime + LONGLONG(DWORD(now - m_activeTick)) * 10000;
}

bool CMIDIMixOut::PackEvent(LONGLONG stamp, DWORD message, const BYTE* bytes, DWORD count) {
  // At most one pass round the four buffers: each full one moves the writer on.
  for (DWORD attempt = 0; attempt <= kBufferCount; ++attempt) {
    HANDLE free = nullptr;
    {
      RecLock lock(m_lock);
      // Tested on every attempt, since a stop may come while this thread waits for a buffer.
      if (!Capturing()) return false;
      // Stamped once: a retry in the next buffer keeps the first stamp, so waiting doesn't shift
      // the event in time.
      if (stamp == -1) stamp = StampNow();
      EventBuffer& b = m_buffers[m_write];
      if (b.state != kFull) {
        DWORD used = 0;
        b.buffer->GetUsedBytes(&used);
        // The first event fixes the start time that later events in this buffer are offset from.
        if (used == 0) b.buffer->SetStartTime(stamp);
        const HRESULT hr = bytes ? b.buffer->PackUnstructured(stamp, 0, count, const_cast<BYTE*>(bytes))
                                 : b.buffer->PackStructured(stamp, 0, message);
        // E_OUTOFMEMORY means the event no longer fits. Any other result ends the attempt, and the
        // event is packed or lost.
        if (hr != E_OUTOFMEMORY) return SUCCEEDED(hr);
        if (used == 0) return false;  // an event no buffer can hold
        b.state = kFull;
        ResetEvent(b.free);
        m_write = (m_write + 1) % m_bufferCount;
        SetEvent(m_wake);
        continue;
      }
      // Copied out so that the wait happens without the lock, which the delivery thread needs to
      // free a buffer.
      free = b.free;
    }
    // Every buffer is with the client: wait briefly for one, then give up on this message (and,
    // until a buffer comes free, on the next ones without waiting).
    SetEvent(m_wake);
    // Once a message has been lost, later ones skip the 20 ms wait, so a stuck client doesn't hold
    // up the device's thread for each of them. DeliveryRound clears the flag when it frees a
    // buffer.
    if (m_overflow.load() || WaitForSingleObject(free, kFullWaitMs) != WAIT_OBJECT_0) break;
  }
  m_overflow.store(true);
  m_dropped.fetch_add(1);
  return false;
}

void CMIDIMixOut::OnShortMessage(DWORD message, DWORD deviceTime, bool first) {
  const BYTE status = BYTE(message & 0xFF);
  // Active sensing and system reset are neither passed through nor recorded.
  if (status == 0xFE || status == 0xFF) return;
  // The pass-through doesn't depend on capture: it happens before the Capturing test, with the
  // device's milliseconds turned into 100-ns units.
  if (first && m_mixer && (m_mixer->MIDIRunState() & kRunMIDIOpen)) {
    DWORD m = message;
    m_mixer->PostMIDIOutPortMessage(this, kMsgShort, &m, 0, 0, LONGLONG(deviceTime) * 10000, 1, nullptr);
  }
  if (!Capturing() || !RecKeepStatus(status)) return;
  // Only the message's own bytes: a status byte never carries stray data into the buffer.
  const DWORD n = RecMessageBytes(status);
  // The masks also clear the top bit of the data bytes: 0xAA643C90 becomes 0x643C90, and the
  // two-byte 0x640AC2 becomes 0x0AC2.
  const DWORD packed = n == 1 ? status : n == 2 ? (message & 0x7FFF) : (message & 0x7F7FFF);
  if (!PackEvent(-1, packed, nullptr, 0)) return;
  if (!first) return;
  const BYTE kind = status & 0xF0;
  // Notes give their velocity as 0 to 1, so 64 gives about 0.504. Other kinds give a flat 32,
  // which outranks any note in GetActivity's peak.
  const float level = (kind == 0x80 || kind == 0x90) ? float((message >> 16) & 0x7F) / 127.0f : 32.0f;
  AddActivity(level, deviceTime);
  m_lastEventTick.store(deviceTime);
}

void CMIDIMixOut::OnLongMessage(DWORD deviceTime, DWORD index, const void* data, DWORD count) {
  if (count && data && Capturing()) {
    // Bounded by the size of the device's buffers, so no more is read than one of them holds.
    const DWORD n = count < m_deviceSize ? count : m_deviceSize;
    PackEvent(LONGLONG(deviceTime) * 10000, 0, static_cast<const BYTE*>(data), n);
  }
  // The buffer goes back to the device in every case (only one of the port's own).
  if (m_device && m_deviceTable && index < m_deviceCount && m_deviceTable[index])
    m_device->AddSysExBuffer(m_deviceTable[index], m_deviceSize);
}

void CMIDIMixOut::AddActivity(float level, DWORD deviceTime) {
  RecLock lock(m_lock);
  if (!m_activity || m_activityUsed >= kActivityRecords) return;
  // The slot after the newest entry: read 98 with 5 used gives 103 % 100 = 3. When the ring is
  // full, new entries are dropped until GetActivity empties it.
  m_activity[(m_activityRead + m_activityUsed) % kActivityRecords] = Activity{level, 0, LONGLONG(deviceTime)};
  ++m_activityUsed;
}

// Takes the peak of everything since the last call and empties the ring, so a second call straight
// after gives 0. Before the first Prepare there is no ring and the answer is S_FALSE.
HRESULT CMIDIMixOut::GetActivity(float* level, DWORD* flags) {
  if (level) *level = 0;
  RecLock lock(m_lock);
  if (!m_activity) return S_FALSE;
  float peak = 0;
  DWORD f = 0;
  while (m_activityUsed) {
    const Activity& a = m_activity[m_activityRead];
    if (a.level > peak) peak = a.level;
    f |= a.flags;
    m_activityRead = (m_activityRead + 1) % kActivityRecords;
    --m_activityUsed;
  }
  const float v = f ? 1.00001f : peak;
  if (level) *level = v;
  if (flags) *flags = f;
  m_lastLevel = v;
  m_lastFlags = f;
  return S_OK;
}

// ---- the delivery thread ---------------------------------------------------------------------------

DWORD WINAPI CMIDIMixOut::ThreadMain(LPVOID self) {
  auto* port = static_cast<CMIDIMixOut*>(self);
  while (port->m_state.load() & kPrepared) {
    // A signal and a timeout both lead to a round. The timeout is what sends out a partly filled
    // buffer, so a client needn't wait for 16 KB to collect.
    WaitForSingleObject(port->m_wake, port->m_waitMs.load());
    if (!(port->m_state.load() & kPrepared)) break;
    port->DeliveryRound();
  }
  return 0;
}

void CMIDIMixOut::DeliveryRound() {
  const DWORD s = m_state.load();
  if (!(s & (kActive | kRecording)) || m_bufferCount != kBufferCount) return;
  const bool stopping = (s & kStopping) != 0;
  EnterCriticalSection(&m_lock);
  EventBuffer* r = &m_buffers[m_read];
  if (r->state != kFull) {
    DWORD used = 0;
    r->buffer->GetUsedBytes(&used);
    // Empty buffers a stop left behind are passed over up to the writer's.
    while (used == 0 && m_read != m_write && r->state != kFull) {
      m_read = (m_read + 1) % m_bufferCount;
      r = &m_buffers[m_read];
      r->buffer->GetUsedBytes(&used);
    }
    if (used == 0 && r->state != kFull) {
      const LONGLONG now = StampNow();
      // The client is called without the lock, so that its handler can't hold up the callback
      // thread.
      LeaveCriticalSection(&m_lock);
      // Nothing came in this period: a recording still hears from the port (a heartbeat).
      if ((s & kRecording) && !stopping) Post(kMsgBufferRecording, now);
      return;
    }
  }
  if (r->state != kFull) {
    // The writer moves on to the next buffer; this one goes out.
    r->state = kFull;
    ResetEvent(r->free);
    // The writer moves only if it was on this buffer: with both at 3, m_write becomes 0. PackEvent
    // or Stop may have moved it on already.
    if (m_write == m_read) m_write = (m_write + 1) % m_bufferCount;
  }
  while (m_buffers[m_read].state == kFull) {
    const DWORD i = m_read;
    EventBuffer& b = m_buffers[i];
    // Tells FlushAll to keep its hands off this buffer, and Stop that a handler is still running.
    m_delivering = LONG(i);
    LONGLONG start = 0;
    b.buffer->GetStartTime(&start);
    // The callback thread can fill the other buffers while the client reads this one; kFull keeps
    // it out of this one.
    LeaveCriticalSection(&m_lock);
    // Read again for each buffer, since a recording may have begun or ended since the round
    // started.
    const DWORD now = m_state.load();
    // Lets the client's GetNextEvent calls begin at the first event.
    b.buffer->ResetReadPtr();
    Post((now & kRecording) ? kMsgBufferRecording : kMsgBufferActive, start, b.buffer);
    EnterCriticalSection(&m_lock);
    b.buffer->Flush();
    b.state = kFree;
    // Wakes a callback thread waiting in PackEvent for this buffer.
    SetEvent(b.free);
    m_overflow.store(false);
    m_delivering = -1;
    m_read = (i + 1) % m_bufferCount;
    if (m_read == m_write && m_buffers[m_read].state != kFull) break;
  }
  LeaveCriticalSection(&m_lock);
}
