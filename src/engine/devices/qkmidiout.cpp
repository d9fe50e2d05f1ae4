// The MIDI output device.
#include "engine/devices/qkmidiout.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/qktimer.h"

namespace {
class MidiOutLock {
 public:
  explicit MidiOutLock(CRITICAL_SECTION& cs) : m_cs(cs) { EnterCriticalSection(&m_cs); }
  ~MidiOutLock() { LeaveCriticalSection(&m_cs); }
  MidiOutLock(const MidiOutLock&) = delete;
  MidiOutLock& operator=(const MidiOutLock&) = delete;

 private:
  CRITICAL_SECTION& m_cs;
};

constexpr HRESULT kMidiOutNotStopped = HRESULT(0x0004E001);
constexpr DWORD kCutChain = 0x10000000u;

// A stream buffer the client may fill: not in the driver's queue, or returned by it.
bool MidiOutFree(MIDIHDR* h) {
  const DWORD f = MidiHdrFlags(h);
  return !(f & MHDR_INQUEUE) || (f & MHDR_DONE);
}
// The attached settings object keeps the device's port identifier; an object from a driver
// library that is not a settings object is kept but told nothing.
void MidiTellSettingsPort(IUnknown* settings, const GUID* port) {
  if (settings == nullptr) return;
  IMIDIDeviceSettings* s = nullptr;
  if (FAILED(settings->QueryInterface(IID_MIDIDeviceSettings, reinterpret_cast<void**>(&s))) || s == nullptr) return;
  s->SetPortID(port);
  s->Release();
}

}  // namespace

CMIDIOutput::~CMIDIOutput() {
  if (m_state.load() & kOpen) {
    m_callback = nullptr;
    Close();
  }
  if (m_thruSource) {
    m_thruSource->RemoveThru(this);
    m_thruSource->Release();
  }
  if (m_settings) m_settings->Release();
  if (m_lockMade) DeleteCriticalSection(&m_lock);
}

HRESULT CMIDIOutput::Initialize() {
  InitializeCriticalSection(&m_lock);
  m_lockMade = true;
  if (midiOutGetDevCapsW(m_id, &m_caps, sizeof m_caps) != MMSYSERR_NOERROR) return S_FALSE;
  MidiCopyName(m_name, m_caps.szPname);
  return S_OK;
}

HRESULT CMIDIOutput::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEqualIID(riid, IID_MIDIDeviceSettings))
    return m_settings ? m_settings->QueryInterface(riid, out) : E_NOINTERFACE;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMIDIOut)) return E_NOINTERFACE;
  *out = static_cast<IMIDIOut*>(this);
  AddRef();
  return S_OK;
}

ULONG CMIDIOutput::AddRef() { return ++m_refs; }

ULONG CMIDIOutput::Release() {
  const ULONG n = --m_refs;
  if (!n) delete this;
  return n;
}

HRESULT CMIDIOutput::GetPortID(GUID* id) {
  if (!id) return E_POINTER;
  *id = m_port;
  return S_OK;
}

HRESULT CMIDIOutput::SetPortID(const GUID* id) {
  if (!id) return E_POINTER;
  m_port = *id;
  MidiTellSettingsPort(m_settings, &m_port);
  return S_OK;
}

HRESULT CMIDIOutput::GetDeviceName(LPWSTR buffer, DWORD chars) {
  MidiGetName(buffer, chars, m_name);
  return S_OK;
}

HRESULT CMIDIOutput::IsDevice(DWORD* out) {
  if (!out) return E_POINTER;
  *out = m_id != kMidiMapper ? TRUE : FALSE;
  return S_OK;
}

// ---- open and close -------------------------------------------------------------------------------
HRESULT CMIDIOutput::FailOpen(MMRESULT result, HRESULT hr) {
  m_callback = nullptr;  // an open that failed asks the client nothing
  if (m_state.load() & kOpen) Close();
  MIDIReportDeviceError(result ? result : MMSYSERR_NOMEM, hr, FALSE, m_name);
  return hr;
}

HRESULT CMIDIOutput::Open(DWORD count, LONGLONG duration, MIDIOutCallback callback, ULONGLONG context, DWORD mode) {
  if (!callback) return E_INVALIDARG;
  // An open device stays as it is: a second Open never closes the first one's stream.
  if (m_state.load() & kOpen) return QK_E_DEVICEINUSE;
  if (count < 1 || count > kMaxBuffers) return E_INVALIDARG;
  if (mode == 0) return OpenShort(duration / count, callback, context);
  return OpenStream(count, duration, callback, context, mode);
}

HRESULT CMIDIOutput::OpenShort(LONGLONG perBuffer, MIDIOutCallback callback, ULONGLONG context) {
  m_perBuffer = perBuffer;
  m_lookahead = perBuffer;
  m_bufferCount = 0;
  m_shortBlock = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, kBlockBytes + sizeof(MIDIHDR));
  m_shortData = m_shortBlock ? static_cast<BYTE*>(GlobalLock(m_shortBlock)) : nullptr;
  if (!m_shortData) {
    if (m_shortBlock) GlobalFree(m_shortBlock);
    m_shortBlock = nullptr;
    MIDIReportDeviceError(MMSYSERR_NOMEM, E_OUTOFMEMORY, FALSE, m_name);
    return E_OUTOFMEMORY;
  }
  m_shortHeader = reinterpret_cast<MIDIHDR*>(m_shortData + kBlockBytes);
  m_shortHeader->lpData = reinterpret_cast<LPSTR>(m_shortData);
  m_shortHeader->dwBufferLength = kBlockBytes;
  m_state.store(kOpen | kNoThread | (m_state.load() & (kOptionA | kOptionB | kThruMuted)));
  m_context = context;
  m_callback = callback;
  m_queued = 0;
  m_timeout = INFINITE;
  m_event = MOM_OPEN;
  MMRESULT r = midiOutOpen(&m_out, m_id, 0, 0, CALLBACK_NULL);
  if (r != MMSYSERR_NOERROR) {
    m_out = nullptr;
    return FailOpen(r, MIDIMMResultToHResult(r));
  }
  r = midiOutPrepareHeader(m_out, m_shortHeader, sizeof(MIDIHDR));
  if (r != MMSYSERR_NOERROR) return FailOpen(r, MIDIMMResultToHResult(r));
  m_sysexDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_sysexDone) return FailOpen(MMSYSERR_NOMEM, E_OUTOFMEMORY);
  ResetEvent(m_sysexDone);
  return S_OK;
}

HRESULT CMIDIOutput::OpenStream(DWORD count, LONGLONG duration, MIDIOutCallback callback, ULONGLONG context,
                                DWORD mode) {
  const bool clientDriven = (mode & 1u) != 0;
  m_perBuffer = duration / count;
  m_lookahead = m_perBuffer * count;
  m_bufferCount = count;
  m_context = context;
  m_callback = callback;
  m_state.store(kOpen | (clientDriven ? kNoThread : 0u) | (m_state.load() & (kOptionA | kOptionB | kThruMuted)));
  for (DWORD i = 0; i < count; ++i) {
    if (FAILED(CMMEMIDIBuffer::Create(this, kBlockBytes, &m_buffers[i]))) return FailOpen(MMSYSERR_NOMEM, E_OUTOFMEMORY);
  }
  for (DWORD i = 0; i < kSysExBuffers; ++i) {
    if (FAILED(CMMEMIDIBuffer::Create(this, kBlockBytes, &m_sysex[i]))) return FailOpen(MMSYSERR_NOMEM, E_OUTOFMEMORY);
  }
  m_event = MOM_OPEN;
  if (!clientDriven) {
    m_second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_second || !m_wake) return FailOpen(MMSYSERR_NOMEM, E_OUTOFMEMORY);
  }
  HMIDIOUT probe = nullptr;
  MMRESULT r = midiOutOpen(&probe, m_id, 0, 0, CALLBACK_NULL);
  if (r == MMSYSERR_NOERROR) midiOutClose(probe);
  if (r == MMSYSERR_NOERROR) {
    UINT id = m_id;
    r = clientDriven ? midiStreamOpen(&m_stream, &id, 1, 0, 0, CALLBACK_NULL)
                     : midiStreamOpen(&m_stream, &id, 1, reinterpret_cast<DWORD_PTR>(&CMIDIOutput::StreamCallback),
                                      reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
  }
  if (r != MMSYSERR_NOERROR) {
    m_stream = nullptr;
    return FailOpen(r, MIDIMMResultToHResult(r));
  }
  MIDIPROPTIMEDIV div{sizeof(MIDIPROPTIMEDIV), m_division};
  midiStreamProperty(m_stream, reinterpret_cast<LPBYTE>(&div), MIDIPROP_SET | MIDIPROP_TIMEDIV);
  DWORD tempo = m_tempo;
  if (m_tempoScaling && m_tempoScale > 0) tempo = DWORD(double(m_tempo) / m_tempoScale);
  MIDIPROPTEMPO tp{sizeof(MIDIPROPTEMPO), tempo};
  midiStreamProperty(m_stream, reinterpret_cast<LPBYTE>(&tp), MIDIPROP_SET | MIDIPROP_TEMPO);
  m_refClock = QkGetMillisec();
  GetPositionTicks(&m_refTicks);
  m_out = reinterpret_cast<HMIDIOUT>(m_stream);
  for (CMMEMIDIBuffer* b : m_buffers) {
    if (!b) continue;
    r = midiOutPrepareHeader(m_out, b->Header(), sizeof(MIDIHDR));
    if (r != MMSYSERR_NOERROR) return FailOpen(r, MIDIMMResultToHResult(r));
    b->SetTiming(m_division, m_tempo);
  }
  for (CMMEMIDIBuffer* b : m_sysex) {
    r = midiOutPrepareHeader(m_out, b->Header(), sizeof(MIDIHDR));
    if (r != MMSYSERR_NOERROR) return FailOpen(r, MIDIMMResultToHResult(r));
    b->SetTiming(m_division, m_tempo);
  }
  m_sysexDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_sysexDone) return FailOpen(MMSYSERR_NOMEM, E_OUTOFMEMORY);
  ResetEvent(m_sysexDone);
  if (!clientDriven) {
    const HRESULT hr = StartServiceThread();
    if (FAILED(hr)) return FailOpen(MMSYSERR_NOMEM, hr);
  }
  return S_OK;
}

HRESULT CMIDIOutput::StartServiceThread() {
  if (m_thread) return S_OK;
  if (!m_wake) m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!m_wake) return E_OUTOFMEMORY;
  m_threadRun = true;
  DWORD tid = 0;
  m_thread = CreateThread(nullptr, 0, &CMIDIOutput::ThreadMain, this, 0, &tid);
  if (!m_thread) {
    m_threadRun = false;
    return E_OUTOFMEMORY;
  }
  SetThreadPriority(m_thread, THREAD_PRIORITY_TIME_CRITICAL);
  return S_OK;
}

void CMIDIOutput::ReleaseBuffers() {
  for (CMMEMIDIBuffer*& b : m_buffers)
    if (b) {
      b->Release();
      b = nullptr;
    }
  for (CMMEMIDIBuffer*& b : m_sysex)
    if (b) {
      b->Release();
      b = nullptr;
    }
  if (m_shortBlock) {
    GlobalUnlock(m_shortBlock);
    GlobalFree(m_shortBlock);
  }
  m_shortBlock = nullptr;
  m_shortData = nullptr;
  m_shortHeader = nullptr;
}

HRESULT CMIDIOutput::Close() {
  if (!(m_state.load() & kOpen)) return QK_E_NOTENABLED;
  if (m_callback) {
    const HRESULT hr = m_callback(this, 1, m_context, nullptr, 0, 0, 0, 0);
    if (hr < 0) return hr;
  }
  std::vector<QKMIDIEVENT> pending;
  {
    MidiOutLock lock(m_lock);
    m_state.fetch_and(~kOpen);
    m_event = 1;
    if (m_wake) SetEvent(m_wake);
    // Notes still waiting for their note-off get it now: none is left sounding.
    pending.swap(m_noteOffs);
    if (m_out)
      for (const QKMIDIEVENT& e : pending) midiOutShortMsg(m_out, e.dwMessage);
  }
  if (m_stream) {
    // Every queued buffer comes back before its header is unprepared and its memory freed.
    midiStreamStop(m_stream);
    for (CMMEMIDIBuffer* b : m_buffers)
      if (b) midiOutUnprepareHeader(m_out, b->Header(), sizeof(MIDIHDR));
    for (CMMEMIDIBuffer* b : m_sysex)
      if (b) midiOutUnprepareHeader(m_out, b->Header(), sizeof(MIDIHDR));
    midiStreamClose(m_stream);
  } else if (m_out) {
    if (m_shortHeader) midiOutUnprepareHeader(m_out, m_shortHeader, sizeof(MIDIHDR));
    midiOutClose(m_out);
  }
  m_stream = nullptr;
  m_out = nullptr;
  m_state.fetch_and(~(kOpen | kPaused | kRunning | kFillFailed | kPrimed));
  m_event = 0;
  m_threadRun = false;
  if (m_second) SetEvent(m_second);
  if (m_sysexDone) SetEvent(m_sysexDone);
  if (m_wake) SetEvent(m_wake);
  if (m_thread) {
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
  }
  for (HANDLE* h : {&m_second, &m_sysexDone, &m_wake})
    if (*h) {
      CloseHandle(*h);
      *h = nullptr;
    }
  m_thread = nullptr;
  ReleaseBuffers();
  m_state.fetch_and(~kNoThread);
  m_callback = nullptr;
  m_context = 0;
  m_bufferCount = m_next = 0;
  m_queued = 0;
  m_queuedTime = 0;
  m_lastQueued = nullptr;
  m_firstQueued = false;
  return S_OK;
}

// ---- stream control ---------------------------------------------------------------------------------
HRESULT CMIDIOutput::StopLocked() {
  m_state.fetch_and(~(kPaused | kRunning));
  m_timeout = INFINITE;
  midiStreamStop(m_stream);
  m_queued = 0;
  m_next = 0;
  m_queuedTime = 0;
  return S_OK;
}

HRESULT CMIDIOutput::CueLocked(LONGLONG position) {
  const DWORD s = m_state.load();
  if ((s & kRunning) && !(s & kPaused)) {
    StopLocked();
  } else if (s & kPaused) {
    // Cued before: what that cue queued into the paused stream would play first at the start,
    // and the buffers it holds could not take the new position's events.
    midiStreamStop(m_stream);
    m_queued = 0;
    m_queuedTime = 0;
  }
  if (!(m_state.load() & (kPaused | kRunning))) {
    m_state.fetch_or(kPaused);
    midiStreamPause(m_stream);
  }
  for (DWORD i = 0; i < m_bufferCount; ++i) {
    m_buffers[i]->Reset();
    m_buffers[i]->SetBaseTime(position);
    m_buffers[i]->SetPredecessor(nullptr);
  }
  m_next = 0;
  m_lastQueued = nullptr;
  m_firstQueued = false;
  return S_OK;
}

HRESULT CMIDIOutput::Cue(LONGLONG position) {
  if (!HasStream()) return S_OK;
  bool wasRunning;
  {
    MidiOutLock lock(m_lock);
    const DWORD s = m_state.load();
    wasRunning = (s & kRunning) && !(s & kPaused);
    CueLocked(position);
  }
  if (!(m_state.load() & kNoThread)) {
    const HRESULT hr = FillNext(position);
    if (hr < 0) return hr;
  }
  if (wasRunning) return Start(position);
  return S_OK;
}

void CMIDIOutput::AfterQueued(CMMEMIDIBuffer* b) {
  b->Reset();
  m_next = (m_next + 1) % m_bufferCount;
  m_timeout = INFINITE;
}

HRESULT CMIDIOutput::FillNext(LONGLONG position) {
  if (!m_bufferCount || !m_callback) return S_FALSE;
  CMMEMIDIBuffer* b = m_buffers[m_next];
  b->SetSpan(m_perBuffer);
  HRESULT hr = m_callback(this, MOM_DONE, m_context, b, position, m_perBuffer, 0, 0);
  if (hr == QK_S_NOEVENTS) hr = b->AddShortEvent(b->StartTime() + m_perBuffer, kMidiEvtNopCallback);
  if (hr != S_OK) return hr;
  b->SetPredecessor(m_lastQueued);
  const HRESULT q = b->Submit(-1);
  if (q == S_OK) {
    MidiOutLock lock(m_lock);
    AfterQueued(b);
  } else {
    b->Reset();
  }
  return q;
}

HRESULT CMIDIOutput::Start(LONGLONG position) {
  if (!HasStream()) return QK_E_NOTENABLED;
  if (m_state.load() & kRunning) return S_OK;
  {
    MidiOutLock lock(m_lock);
    if (!(m_state.load() & kPaused)) {
      const HRESULT hr = CueLocked(position);
      if (FAILED(hr)) return hr;
    }
    m_state.fetch_and(~kPaused);
    m_state.fetch_or(kRunning);
    m_event = MOM_DONE;
  }
  midiStreamRestart(m_stream);
  // The output thread fills every free buffer ahead of the stream.
  if (m_wake && !(m_state.load() & kNoThread)) SetEvent(m_wake);
  m_refClock = QkGetMillisec();
  GetPositionTicks(&m_refTicks);
  return S_OK;
}

HRESULT CMIDIOutput::Stop() {
  if (!HasStream()) return QK_E_NOTENABLED;
  if (!(m_state.load() & (kPaused | kRunning))) return S_OK;
  MidiOutLock lock(m_lock);
  return StopLocked();
}

HRESULT CMIDIOutput::PrimeStream() {
  if (!HasStream()) return QK_E_NOTENABLED;
  if (m_state.load() & (kPaused | kRunning)) return kMidiOutNotStopped;
  {
    MidiOutLock lock(m_lock);
    m_state.fetch_and(~kRunning);
    m_state.fetch_or(kPaused);
    midiStreamPause(m_stream);
    for (DWORD i = 0; i < m_bufferCount; ++i) {
      m_buffers[i]->Reset();
      m_buffers[i]->SetBaseTime(0);
      m_buffers[i]->SetPredecessor(nullptr);
    }
    for (CMMEMIDIBuffer* b : m_sysex) {
      b->Reset();
      b->SetBaseTime(0);
      b->SetPredecessor(nullptr);
    }
    m_next = 0;
    m_state.fetch_and(~kPaused);
    m_state.fetch_or(kPrimed);
    m_event = MOM_DONE;
  }
  midiStreamRestart(m_stream);
  if (m_wake) SetEvent(m_wake);
  return S_OK;
}

HRESULT CMIDIOutput::HaltStream() {
  if (!HasStream()) return QK_E_NOTENABLED;
  if (m_state.load() & (kPaused | kPrimed)) {
    MidiOutLock lock(m_lock);
    m_state.fetch_and(~(kPaused | kRunning | kPrimed));
    m_timeout = INFINITE;
    midiStreamStop(m_stream);
    m_queued = 0;
    m_next = 0;
    m_queuedTime = 0;
  }
  return S_OK;
}

HRESULT CMIDIOutput::FillStream(LONGLONG position, LONGLONG length, LONGLONG time, DWORD flags, ULONGLONG extra) {
  if (!HasStream() || !(m_state.load() & (kRunning | kPrimed))) return QK_S_NOEVENTS;
  if (length < 1 || !m_bufferCount || !m_callback) return QK_S_NOEVENTS;
  CMMEMIDIBuffer* b = nullptr;
  {
    MidiOutLock lock(m_lock);
    if (MidiOutFree(m_buffers[m_next]->Header())) {
      b = m_buffers[m_next];
    } else {
      for (DWORD i = 0; i < m_bufferCount && !b; ++i)
        if (MidiOutFree(m_buffers[i]->Header())) {
          b = m_buffers[i];
          m_next = i;
        }
    }
  }
  if (!b) return QK_S_NOEVENTS;
  b->SetStartTime(position);
  b->SetSpan(length);
  if (!m_firstQueued) {
    LONGLONG now = 0;
    if (GetPositionTime(&now) == S_OK) time += now;
  }
  HRESULT hr = m_callback(this, MOM_DONE, m_context, b, position, length, flags, extra);
  if (hr < 0) return hr;
  b->AddShortEvent(position + length, kMidiEvtNop);
  if (flags & kCutChain) m_lastQueued = nullptr;
  b->SetPredecessor(m_lastQueued);
  hr = b->SubmitWithOffset(-1, m_firstQueued ? 0 : time);
  if (hr == S_OK) {
    MidiOutLock lock(m_lock);
    m_firstQueued = true;
    AfterQueued(b);
  }
  return hr;
}

HRESULT CMIDIOutput::QueueStreamBuffer(CMMEMIDIBuffer* buffer) {
  MidiOutLock lock(m_lock);
  if (!HasStream()) return QK_E_NOTENABLED;
  const MMRESULT r = midiStreamOut(m_stream, buffer->Header(), sizeof(MIDIHDR));
  if (r == MMSYSERR_NOERROR) {
    ++m_queued;
    LONGLONG d = 0;
    buffer->GetDuration(&d);
    m_queuedTime += d;
    m_lastQueued = buffer;
  }
  return MIDIMMResultToHResult(r);
}

// ---- messages ---------------------------------------------------------------------------------------
HRESULT CMIDIOutput::SendShortMessage(DWORD message, DWORD) {
  if (!(m_state.load() & kOpen) || !m_out) return S_FALSE;
  MidiOutLock lock(m_lock);
  if (!m_out) return S_FALSE;
  m_event = MOM_DONE;
  midiOutShortMsg(m_out, message);
  return S_OK;
}

HRESULT CMIDIOutput::SendShortMessages(const DWORD* messages, DWORD count) {
  if (!messages && count) return E_POINTER;
  HRESULT hr = S_OK;
  for (DWORD i = 0; i < count; ++i) hr = SendShortMessage(messages[i], 0);
  return hr;
}

HRESULT CMIDIOutput::SendTimedNote(DWORD noteOn, LONGLONG duration) {
  const HRESULT hr = SendShortMessage(noteOn, 0);
  if (hr != S_OK) return hr;
  if (duration <= 0) return S_OK;
  QKMIDIEVENT off{};
  off.dwMessage = (0x80u | (noteOn & 0x0Fu)) | (noteOn & 0x7F00u) | (((noteOn >> 24) & 0x7Fu) << 16);
  off.dwTime = QkGetMillisec() + DWORD(duration / 10000);
  MidiOutLock lock(m_lock);
  try {
    m_noteOffs.push_back(off);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  if (!m_thread && (m_state.load() & kOpen)) StartServiceThread();
  if (m_wake) SetEvent(m_wake);
  return S_OK;
}

DWORD CMIDIOutput::PendingNoteOffs() {
  MidiOutLock lock(m_lock);
  return DWORD(m_noteOffs.size());
}

HRESULT CMIDIOutput::SendLongMessage(const void* data, DWORD length) {
  if (!data || !length) return E_POINTER;
  if (!(m_state.load() & kOpen)) return QK_E_NOTENABLED;
  // The block holds 49,152 bytes: a longer message is refused, never written past it.
  if (length > kBlockBytes) return E_INVALIDARG;
  if (!m_stream) {
    MidiOutLock lock(m_lock);
    MIDIHDR* h = m_shortHeader;
    if (!h || !m_out || !(MidiHdrFlags(h) & MHDR_PREPARED)) return E_UNEXPECTED;
    if (MidiHdrFlags(h) & (MHDR_INQUEUE | MHDR_ISSTRM)) return E_ACCESSDENIED;
    MidiHdrClear(h, MHDR_DONE);
    std::memcpy(m_shortData, data, length);
    h->dwBufferLength = length;
    h->dwBytesRecorded = length;
    return MIDIMMResultToHResult(midiOutLongMsg(m_out, h, sizeof(MIDIHDR)));
  }
  MidiOutLock lock(m_lock);
  CMMEMIDIBuffer* b = nullptr;
  for (DWORD k = 0; k < kSysExBuffers && !b; ++k) {
    const DWORD i = (m_sysexNext + k) % kSysExBuffers;
    if (!(MidiHdrFlags(m_sysex[i]->Header()) & MHDR_INQUEUE)) {
      b = m_sysex[i];
      m_sysexNext = (i + 1) % kSysExBuffers;
    }
  }
  if (!b) return E_UNEXPECTED;
  b->Reset();
  b->SetBaseTime(0);
  HRESULT hr = b->AddLongEvent(0, length, data);
  if (hr == S_FALSE) hr = E_INVALIDARG;
  if (FAILED(hr)) return hr;
  b->Header()->dwBytesRecorded = b->Used();
  MidiHdrClear(b->Header(), MHDR_DONE);
  return MIDIMMResultToHResult(midiStreamOut(m_stream, b->Header(), sizeof(MIDIHDR)));
}

// ---- positions --------------------------------------------------------------------------------------
LONGLONG CMIDIOutput::PositionToRefTime(const MMTIME& t, DWORD tempo, DWORD division) {
  switch (t.wType) {
    case TIME_MS: return LONGLONG(t.u.ms) * 10000;
    case TIME_SMPTE: {
      LONGLONG v = LONGLONG(t.u.smpte.hour) * 36000000000ll + LONGLONG(t.u.smpte.min) * 600000000ll +
                   LONGLONG(t.u.smpte.sec) * 10000000ll;
      if (t.u.smpte.fps) v += LONGLONG(t.u.smpte.frame) * 10000000ll / t.u.smpte.fps;
      return v;
    }
    case TIME_TICKS: {
      if (!division) return 0;
      if (!tempo) tempo = 500000;
      return LONGLONG(ULONGLONG(t.u.ticks) * tempo / (ULONGLONG(division) * 1000)) * 10000;
    }
    default: return 0;
  }
}

HRESULT CMIDIOutput::GetPositionTime(LONGLONG* time) {
  if (!HasStream()) return QK_E_NOTENABLED;
  if (!time) return E_POINTER;
  MMTIME t{};
  t.wType = TIME_MS;
  midiStreamPosition(m_stream, &t, sizeof t);
  MIDIPROPTEMPO tp{sizeof(MIDIPROPTEMPO), 0};
  MIDIPROPTIMEDIV div{sizeof(MIDIPROPTIMEDIV), 0};
  if (t.wType == TIME_TICKS) {
    midiStreamProperty(m_stream, reinterpret_cast<LPBYTE>(&tp), MIDIPROP_GET | MIDIPROP_TEMPO);
    midiStreamProperty(m_stream, reinterpret_cast<LPBYTE>(&div), MIDIPROP_GET | MIDIPROP_TIMEDIV);
  }
  *time = PositionToRefTime(t, tp.dwTempo, div.dwTimeDiv);
  return S_OK;
}

HRESULT CMIDIOutput::GetPositionTicks(DWORD* ticks) {
  if (!HasStream()) return QK_E_NOTENABLED;
  if (!ticks) return E_POINTER;
  MMTIME t{};
  t.wType = TIME_TICKS;
  midiStreamPosition(m_stream, &t, sizeof t);
  *ticks = t.wType == TIME_TICKS ? t.u.ticks : 0;
  return S_OK;
}

// ---- settings, thru and options -------------------------------------------------------------------
HRESULT CMIDIOutput::GetSettings(IUnknown** out) {
  if (!out) return E_POINTER;
  *out = m_settings;
  if (m_settings) m_settings->AddRef();
  return S_OK;
}

HRESULT CMIDIOutput::SetSettings(IUnknown* settings) {
  if (settings) settings->AddRef();
  if (m_settings) m_settings->Release();
  m_settings = settings;
  MidiTellSettingsPort(m_settings, &m_port);
  return S_OK;
}

HRESULT CMIDIOutput::SetThruSource(IMIDIIn* source) {
  if (m_thruSource) {
    m_thruSource->RemoveThru(this);
    m_thruSource->Release();
  }
  m_thruSource = source;
  if (source) {
    source->AddRef();
    if (!(m_state.load() & kThruMuted)) source->AddThru(this);
  }
  return S_OK;
}

HRESULT CMIDIOutput::GetThruSource(IMIDIIn** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_thruSource) return E_NOINTERFACE;
  return m_thruSource->QueryInterface(IID_IMIDIIn, reinterpret_cast<void**>(out));
}

HRESULT CMIDIOutput::SetOptionA(DWORD on) {
  if (on & 1u) m_state.fetch_or(kOptionA);
  else m_state.fetch_and(~kOptionA);
  return S_OK;
}

HRESULT CMIDIOutput::SetOptionB(DWORD on) {
  if (on & 1u) m_state.fetch_or(kOptionB);
  else m_state.fetch_and(~kOptionB);
  return S_OK;
}

HRESULT CMIDIOutput::IsThruMuted() {
  return (m_state.load() & kThruMuted) && m_thruSource ? S_OK : S_FALSE;
}

HRESULT CMIDIOutput::MuteThru(BOOL mute) {
  if (mute & 1) m_state.fetch_or(kThruMuted);
  else m_state.fetch_and(~kThruMuted);
  if (!m_thruSource) return S_FALSE;
  if (mute & 1) m_thruSource->RemoveThru(this);
  else m_thruSource->AddThru(this);
  return S_OK;
}

// ---- the output thread and the stream callback ------------------------------------------------------
void CMIDIOutput::ServiceNoteOffs(DWORD* timeout) {
  MidiOutLock lock(m_lock);
  const DWORD now = QkGetMillisec();
  for (size_t i = 0; i < m_noteOffs.size();) {
    const LONG left = LONG(m_noteOffs[i].dwTime - now);
    if (left <= 0) {
      if (m_out) midiOutShortMsg(m_out, m_noteOffs[i].dwMessage);
      m_noteOffs.erase(m_noteOffs.begin() + LONG(i));
    } else {
      *timeout = std::min(*timeout, DWORD(left));
      ++i;
    }
  }
}

DWORD WINAPI CMIDIOutput::ThreadMain(LPVOID self) {
  static_cast<CMIDIOutput*>(self)->ThreadLoop();
  return 0;
}

void CMIDIOutput::ThreadLoop() {
  DWORD wait = INFINITE;
  while (m_threadRun.load() && (m_state.load() & kOpen)) {
    WaitForSingleObject(m_wake, std::min(wait, m_timeout.load()));
    if (!m_threadRun.load() || !(m_state.load() & kOpen)) break;
    const DWORD s = m_state.load();
    if (!(s & kNoThread) && m_event.load() == MOM_DONE) {
      while ((m_state.load() & (kRunning | kPrimed)) && m_threadRun.load()) {
        CMMEMIDIBuffer* b = m_buffers[m_next];
        if (!MidiOutFree(b->Header())) break;
        const HRESULT hr = FillNext(-1);
        if (hr < 0 && hr != QK_E_NOTENABLED) {
          m_state.fetch_or(kFillFailed);
          m_fillError = hr;
          break;
        }
        // A buffer that was not queued waits for the next wake: asking again at once would spin.
        if (hr != S_OK) break;
      }
    }
    wait = INFINITE;
    ServiceNoteOffs(&wait);
  }
}

void CALLBACK CMIDIOutput::StreamCallback(HANDLE, UINT message, DWORD_PTR instance, DWORD_PTR first, DWORD_PTR) {
  auto* self = reinterpret_cast<CMIDIOutput*>(instance);
  switch (message) {
    case MOM_OPEN:
    case MOM_CLOSE:
      self->m_event = message;
      if (self->m_wake) SetEvent(self->m_wake);
      break;
    case MOM_DONE: {
      auto* h = reinterpret_cast<MIDIHDR*>(first);
      bool sysex = false;
      for (CMMEMIDIBuffer* b : self->m_sysex)
        if (b && b->Header() == h) sysex = true;
      // The header is left as the driver returned it: the output thread may already be filling
      // and queuing it again (a buffer is free once it is out of the driver's queue), and a late
      // write here would empty the queued buffer.
      if (sysex) {
        if (self->m_sysexDone) SetEvent(self->m_sysexDone);
      } else {
        LONG q = self->m_queued.load();
        while (q > 0 && !self->m_queued.compare_exchange_weak(q, q - 1)) {
        }
      }
      if (self->m_state.load() & kRunning) {
        self->m_event = MOM_DONE;
        if (self->m_wake) SetEvent(self->m_wake);
      }
      break;
    }
    case MOM_POSITIONCB:
      self->m_event = MOM_DONE;
      if (self->m_wake) SetEvent(self->m_wake);
      break;
    default: break;
  }
}
