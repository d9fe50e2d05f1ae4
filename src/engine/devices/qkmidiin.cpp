// The MIDI input device.
#include "engine/devices/qkmidiin.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/qktimer.h"

namespace {
// Runs one multimedia input device for a client that is told of events through a callback. Open
// allocates the data buffers and prepares a header for each; the client then offers them with
// QueueEventBuffer for short messages or AddSysExBuffer for long ones. InputCallback receives the
// driver's messages, and OnShortMessage forwards short ones to the thru outputs and fills queued
// buffers in ring order from m_next until ReturnBuffer hands one over. m_bufLock is held while
// buffers are queued and filled, m_thruLock while the thru list is used; the value 2 in m_state
// marks an open device.
std::atomic<DWORD> g_midiInBufferLimit{0};

class MidiInLock {
 public:
  explicit MidiInLock(CRITICAL_SECTION& cs) : m_cs(cs) { EnterCriticalSection(&m_cs); }
  ~MidiInLock() { LeaveCriticalSection(&m_cs); }
  MidiInLock(const MidiInLock&) = delete;
  MidiInLock& operator=(const MidiInLock&) = delete;

 private:
  CRITICAL_SECTION& m_cs;
};

inline QkMidiInRecord* MidiInRecords(MIDIHDR* h) { return reinterpret_cast<QkMidiInRecord*>(h->lpData); }
}  // namespace

void CMIDIInput::SetBufferLimit(DWORD n) { g_midiInBufferLimit = n; }

CMIDIInput::~CMIDIInput() {
  if (m_state.load() & 2u) {
    // Still open at its last release: close without asking the client.
    m_callback = nullptr;
    if (m_handle) {
      // The reset makes the driver give up buffers it still holds, as a header in its queue cannot
      // be unprepared. With m_callback already null, the messages this causes do not reach the
      // client.
      midiInReset(m_handle);
      for (DWORD i = 0; i < m_count; ++i) midiInUnprepareHeader(m_handle, &m_headers[i], sizeof(MIDIHDR));
      midiInClose(m_handle);
    }
    FreeBuffers(nullptr);
  }
  if (m_settings) m_settings->Release();
  if (m_locks) {
    DeleteCriticalSection(&m_thruLock);
    DeleteCriticalSection(&m_bufLock);
  }
}

HRESULT CMIDIInput::Initialize() {
  InitializeCriticalSection(&m_thruLock);
  InitializeCriticalSection(&m_bufLock);
  // Set before the capabilities query, so that a device dropped because of S_FALSE still deletes
  // its critical sections.
  m_locks = true;
  if (midiInGetDevCapsW(m_id, &m_caps, sizeof m_caps) != MMSYSERR_NOERROR) return S_FALSE;
  MidiCopyName(m_name, m_caps.szPname);
  return S_OK;
}

HRESULT CMIDIInput::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEqualIID(riid, IID_MIDIDeviceSettings))
    return m_settings ? m_settings->QueryInterface(riid, out) : E_NOINTERFACE;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMIDIIn)) return E_NOINTERFACE;
  *out = static_cast<IMIDIIn*>(this);
  AddRef();
  return S_OK;
}

ULONG CMIDIInput::AddRef() { return ++m_refs; }

ULONG CMIDIInput::Release() {
  const ULONG n = --m_refs;
  if (!n) delete this;
  return n;
}

HRESULT CMIDIInput::GetPortID(GUID* id) {
  if (!id) return E_POINTER;
  *id = m_port;
  return S_OK;
}

HRESULT CMIDIInput::SetPortID(const GUID* id) {
  if (!id) return E_POINTER;
  m_port = *id;
  return S_OK;
}

HRESULT CMIDIInput::SetProperty(DWORD id, const void* value) {
  if (id == 257) {
    if (!value) return E_POINTER;
    DWORD v;
    std::memcpy(&v, value, 4);
    // Only the 0x1000 bit is taken over: a value of 0x1003 sets 0x1000 and leaves the other bits
    // of m_property as they were.
    m_property = (m_property & ~0x1000u) | (v & 0x1000u);
    return S_OK;
  }
  if (id == 258) {
    const WCHAR* text = static_cast<const WCHAR*>(value);
    size_t n = 0;
    if (text)
      while (n < 259 && text[n]) ++n;
    if (n) std::memcpy(m_user, text, n * sizeof(WCHAR));
    m_user[n] = 0;
    return S_OK;
  }
  return E_NOTIMPL;
}

HRESULT CMIDIInput::GetProperty(DWORD id, void* out) {
  if (!out) return E_POINTER;
  switch (id) {
    case 0: std::memcpy(out, &m_id, 4); return S_OK;
    case 257: {
      const DWORD v = m_property & 0x1000u;
      std::memcpy(out, &v, 4);
      return S_OK;
    }
    // No length is passed in, so the caller's buffer must have room for up to 260 characters, null
    // included.
    case 258: std::memcpy(out, m_user, (NameLength(m_user) + 1) * sizeof(WCHAR)); return S_OK;
    default: return E_NOTIMPL;
  }
}

HRESULT CMIDIInput::GetDeviceName(LPWSTR buffer, DWORD chars) {
  MidiGetName(buffer, chars, m_name);
  return S_OK;
}

HRESULT CMIDIInput::IsDevice(DWORD* out) {
  if (!out) return E_POINTER;
  *out = m_id != kMidiMapper ? TRUE : FALSE;
  return S_OK;
}

// Prepared headers must be unprepared before this call, since their memory goes away here. The
// table, when given, loses its pointers to the blocks, which would otherwise dangle.
void CMIDIInput::FreeBuffers(void** table) {
  for (size_t i = 0; i < m_blocks.size(); ++i) {
    if (table) table[i] = nullptr;
    if (m_blocks[i]) {
      GlobalUnlock(m_blocks[i]);
      GlobalFree(m_blocks[i]);
    }
  }
  m_blocks.clear();
  delete[] m_headers;
  m_headers = nullptr;
  m_next = m_queued = m_count = m_size = 0;
}

HRESULT CMIDIInput::Open(void** buffers, DWORD* size, DWORD* count, MIDIInCallback callback, ULONGLONG context) {
  if (!buffers || !size || !count || !callback) return E_POINTER;
  if (m_state.load() & 2u) return QK_E_DEVICEINUSE;
  if (*count < 2) return E_INVALIDARG;
  // A buffer must hold at least one record: the writer fills whole records.
  if (*size < sizeof(QkMidiInRecord)) return E_INVALIDARG;
  const DWORD limit = g_midiInBufferLimit.load();
  const DWORD bytes = *size;
  m_blocks.clear();
  for (DWORD i = 0; i < *count; ++i) {
    // With a limit of 4, a request for 8 buffers stops at 4; a limit of 0 sets none. A failed
    // allocation also just ends the loop, and Open goes on if it has at least two buffers.
    if (limit && i >= limit) break;
    HGLOBAL b = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    void* p = b ? GlobalLock(b) : nullptr;
    if (!p) {
      if (b) GlobalFree(b);
      break;
    }
    m_blocks.push_back(b);
    buffers[i] = p;
  }
  if (m_blocks.size() < 2) {
    FreeBuffers(buffers);
    for (DWORD i = 0; i < *count; ++i) buffers[i] = nullptr;
    return E_OUTOFMEMORY;
  }
  const DWORD n = DWORD(m_blocks.size());
  m_headers = new (std::nothrow) MIDIHDR[n]{};
  if (!m_headers) {
    FreeBuffers(buffers);
    return E_OUTOFMEMORY;
  }
  m_count = n;
  m_size = bytes;
  m_callback = callback;
  m_context = context;
  m_next = 0;
  // Callback, context and state are in place before midiInOpen, because MIM_OPEN can arrive before
  // that call returns.
  m_state.fetch_or(2u);
  MMRESULT r = midiInOpen(&m_handle, m_id, reinterpret_cast<DWORD_PTR>(&CMIDIInput::InputCallback),
                          reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION | MIDI_IO_STATUS);
  if (r != MMSYSERR_NOERROR) {
    m_handle = nullptr;
    FreeBuffers(buffers);
    m_state.fetch_and(~2u);
    m_callback = nullptr;
    m_context = 0;
    const HRESULT hr = MIDIMMResultToHResult(r);
    MIDIReportDeviceError(r, hr, TRUE, m_name);
    return hr;
  }
  for (DWORD i = 0; i < n; ++i) {
    m_headers[i].lpData = static_cast<LPSTR>(buffers[i]);
    m_headers[i].dwBufferLength = bytes;
    r = midiInPrepareHeader(m_handle, &m_headers[i], sizeof(MIDIHDR));
    // The headers before the failing one are unprepared in reverse: a failure at i = 2 undoes 1
    // and then 0.
    if (r != MMSYSERR_NOERROR) {
      while (i-- > 0) midiInUnprepareHeader(m_handle, &m_headers[i], sizeof(MIDIHDR));
      midiInClose(m_handle);
      m_handle = nullptr;
      FreeBuffers(buffers);
      m_state.fetch_and(~2u);
      m_callback = nullptr;
      m_context = 0;
      const HRESULT hr = MIDIMMResultToHResult(r);
      MIDIReportDeviceError(r, hr, TRUE, m_name);
      return hr;
    }
  }
  *size = bytes;
  *count = n;
  m_next = m_queued = 0;
  // Message 0 tells the client that the device is open, and a nonzero answer refuses it. The size
  // and count variables already hold the granted values by then.
  if (callback(this, 0, context, 0, 0, 0, nullptr, 0) != 0) {
    Close(buffers);
    // The client refused: close even if it also refuses the close.
    if (m_state.load() & 2u) {
      m_callback = nullptr;
      midiInReset(m_handle);
      for (DWORD i = 0; i < m_count; ++i) midiInUnprepareHeader(m_handle, &m_headers[i], sizeof(MIDIHDR));
      midiInClose(m_handle);
      m_handle = nullptr;
      FreeBuffers(buffers);
      m_state.fetch_and(~2u);
    }
    return E_UNEXPECTED;
  }
  return S_OK;
}

HRESULT CMIDIInput::Close(void** buffers) {
  if (!(m_state.load() & 2u)) return QK_E_NOTENABLED;
  if (!buffers) return E_POINTER;
  const MIDIInCallback cb = m_callback.load();
  // Message 1 asks for consent: a nonzero answer leaves the device open and its buffers in place.
  if (cb && cb(this, 1, m_context.load(), 0, 0, 0, nullptr, 0) != 0) return E_UNEXPECTED;
  for (DWORD i = 0; i < m_count; ++i) {
    buffers[i] = nullptr;
    {
      MidiInLock lock(m_bufLock);
      // With its flags gone, OnShortMessage skips this buffer. Event buffers still queued are
      // dropped here without message 2.
      MidiHdrClear(&m_headers[i], kMidiInQueued | kMidiInFilling);
    }
    MMRESULT r = midiInUnprepareHeader(m_handle, &m_headers[i], sizeof(MIDIHDR));
    // The driver still holds this header, so a reset makes it return its buffers and the unprepare
    // is tried again.
    if (r == MIDIERR_STILLPLAYING) {
      midiInReset(m_handle);
      midiInUnprepareHeader(m_handle, &m_headers[i], sizeof(MIDIHDR));
    }
  }
  MMRESULT r = midiInClose(m_handle);
  if (r == MIDIERR_STILLPLAYING) {
    midiInReset(m_handle);
    midiInClose(m_handle);
  }
  m_state.fetch_and(~2u);
  m_handle = nullptr;
  // Cleared after midiInClose so that MIM_CLOSE can still reach the client.
  m_callback = nullptr;
  m_context = 0;
  FreeBuffers(nullptr);
  return S_OK;
}

HRESULT CMIDIInput::Start() {
  if (!(m_state.load() & 2u)) return QK_E_NOTENABLED;
  // Taken before the device starts, so that the origin for the elapsed time passed with
  // MIM_MOREDATA is not later than the first message.
  m_startMs = QkGetMillisec();
  return MIDIMMResultToHResult(midiInStart(m_handle));
}

// Returns the buffer at the next index to the client (it is queued for events).
void CMIDIInput::ReturnBuffer(DWORD index) {
  // Runs with m_bufLock held by the caller. The flags are cleared and m_next is moved before the
  // client is called, so the client can queue the same buffer again from inside the callback; a
  // critical section lets its owning thread enter twice.
  MIDIHDR* h = &m_headers[index];
  MidiHdrClear(h, kMidiInFilling | kMidiInQueued);
  MidiHdrSet(h, MHDR_DONE);
  m_next = (index + 1) % m_count;
  if (m_queued) --m_queued;
  if (const MIDIInCallback cb = m_callback.load()) cb(this, 2, m_context.load(), 0, 0, index, h->lpData, h->dwBytesRecorded);
}

HRESULT CMIDIInput::Reset() {
  if (!(m_state.load() & 2u)) return QK_E_NOTENABLED;
  // Called before the lock is taken: it makes the driver return long buffers through
  // InputCallback, which takes m_bufLock itself and may run on another thread.
  const MMRESULT r = midiInReset(m_handle);
  MidiInLock lock(m_bufLock);
  while (m_queued) {
    DWORD i = m_next, k = 0;
    while (k < m_count && !(MidiHdrFlags(&m_headers[i]) & kMidiInQueued)) {
      i = (i + 1) % m_count;
      ++k;
    }
    if (k == m_count) {
      m_queued = 0;
      break;
    }
    ReturnBuffer(i);
  }
  return MIDIMMResultToHResult(r);
}

HRESULT CMIDIInput::Stop() {
  if (!(m_state.load() & 2u)) return QK_E_NOTENABLED;
  const MMRESULT r = midiInStop(m_handle);
  MidiInLock lock(m_bufLock);
  // Hands over the buffer at m_next, even if it is partly filled or empty; the other queued
  // buffers stay queued.
  if (m_count && (MidiHdrFlags(&m_headers[m_next]) & kMidiInQueued)) ReturnBuffer(m_next);
  return MIDIMMResultToHResult(r);
}

int CMIDIInput::IndexOf(const void* data) const {
  for (DWORD i = 0; i < m_count; ++i)
    if (m_headers[i].lpData == data) return int(i);
  return -1;
}

HRESULT CMIDIInput::QueueEventBuffer(void* data, DWORD size) {
  if (!(m_state.load() & 2u)) return QK_E_NOTENABLED;
  MidiInLock lock(m_bufLock);
  if (m_queued >= m_count) return E_UNEXPECTED;
  const int i = IndexOf(data);
  if (i < 0) return E_INVALIDARG;
  MIDIHDR* h = &m_headers[i];
  if (MidiHdrFlags(h) & (kMidiInFilling | kMidiInQueued)) return E_ACCESSDENIED;
  // Room for at least one whole record: the writer never writes past the capacity.
  const DWORD capacity = std::min(size, m_size);
  if (capacity < sizeof(QkMidiInRecord)) return E_INVALIDARG;
  h->dwBufferLength = capacity;
  // For event buffers this field counts records, not bytes, and ReturnBuffer passes it to the
  // client in that unit.
  h->dwBytesRecorded = 0;
  MidiInRecords(h)[0] = QkMidiInRecord{0, DWORD(i), 0, 0};
  MidiHdrSet(h, kMidiInQueued);
  ++m_queued;
  return S_OK;
}

HRESULT CMIDIInput::AddSysExBuffer(void* data, DWORD size) {
  if (!(m_state.load() & 2u)) return QK_E_NOTENABLED;
  MIDIHDR* h;
  {
    MidiInLock lock(m_bufLock);
    const int i = IndexOf(data);
    if (i < 0) return E_INVALIDARG;
    h = &m_headers[i];
    if (MidiHdrFlags(h) & (kMidiInFilling | kMidiInQueued)) return E_ACCESSDENIED;
    h->dwBufferLength = std::min(size, m_size);
  }
  return MIDIMMResultToHResult(midiInAddBuffer(m_handle, h, sizeof(MIDIHDR)));
}

HRESULT CMIDIInput::AddThru(IMIDIOut* output) {
  if (!output) return E_POINTER;
  MidiInLock lock(m_thruLock);
  // A second add of the same output keeps one entry, so messages are not forwarded to it twice.
  if (std::find(m_thru.begin(), m_thru.end(), output) != m_thru.end()) return S_OK;
  try {
    m_thru.push_back(output);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CMIDIInput::RemoveThru(IMIDIOut* output) {
  // Waiting for the lock lets a forwarding pass on another thread finish before the output is
  // taken out.
  MidiInLock lock(m_thruLock);
  auto it = std::find(m_thru.begin(), m_thru.end(), output);
  if (it == m_thru.end()) return S_FALSE;
  m_thru.erase(it);
  return S_OK;
}

HRESULT CMIDIInput::GetSettings(IUnknown** out) {
  if (!out) return E_POINTER;
  *out = m_settings;
  if (m_settings) m_settings->AddRef();
  return S_OK;
}

HRESULT CMIDIInput::SetSettings(IUnknown* settings) {
  // The new object is counted before the old one is released, so setting the same object again
  // cannot destroy it in between.
  if (settings) settings->AddRef();
  if (m_settings) m_settings->Release();
  m_settings = settings;
  return S_OK;
}

void CMIDIInput::OnShortMessage(DWORD message, DWORD time, bool record) {
  {
    MidiInLock lock(m_thruLock);
    for (IMIDIOut* o : m_thru) o->SendShortMessage(message, time);
  }
  // Messages that arrive as MIM_MOREDATA are forwarded but not recorded.
  if (!record) return;
  MidiInLock lock(m_bufLock);
  if (!m_queued || !m_count) return;
  DWORD k = 0;
  // Moves m_next to the first queued buffer. With four buffers, m_next at 3 and only buffer 1
  // queued, it goes 3, 0, 1.
  while (k < m_count && !(MidiHdrFlags(&m_headers[m_next]) & kMidiInQueued)) {
    m_next = (m_next + 1) % m_count;
    ++k;
  }
  if (k == m_count) return;
  const DWORD index = m_next;
  MIDIHDR* h = &m_headers[index];
  MidiHdrSet(h, kMidiInFilling);
  const DWORD records = h->dwBufferLength / sizeof(QkMidiInRecord);
  QkMidiInRecord* r = MidiInRecords(h);
  r[h->dwBytesRecorded] = QkMidiInRecord{time, index, message, 0};
  ++h->dwBytesRecorded;
  // In a buffer with room for three records, the first two messages are each followed by an empty
  // record; the third fills the buffer, which goes to the client at once.
  if (h->dwBytesRecorded < records) {
    r[h->dwBytesRecorded] = QkMidiInRecord{0, index, 0, 0};
  } else {
    ReturnBuffer(index);
  }
}

void CALLBACK CMIDIInput::InputCallback(HANDLE, UINT message, DWORD_PTR instance, DWORD_PTR first,
                                        DWORD_PTR second) {
  auto* self = reinterpret_cast<CMIDIInput*>(instance);
  MIDIInCallback cb = self->m_callback;
  const ULONGLONG ctx = self->m_context;
  switch (message) {
    case MIM_OPEN:
    case MIM_CLOSE:
      if (cb) cb(self, message, ctx, 0, 0, 0, nullptr, 0);
      break;
    case MIM_DATA:
      if (cb) cb(self, message, ctx, first, second, 0, nullptr, self->m_startMs);
      self->OnShortMessage(DWORD(first), DWORD(second), true);
      break;
    case MIM_MOREDATA:
      if (cb) cb(self, message, ctx, first, second, 0, nullptr, QkGetMillisec() - self->m_startMs);
      self->OnShortMessage(DWORD(first), DWORD(second), false);
      break;
    case MIM_ERROR:
      if (cb) cb(self, message, ctx, first, second, 0, nullptr, 0);
      break;
    case MIM_LONGDATA:
    case MIM_LONGERROR: {
      auto* h = reinterpret_cast<MIDIHDR*>(first);
      int index = -1;
      {
        MidiInLock lock(self->m_bufLock);
        // The client knows buffers by their index in the current header array, so a header outside
        // it is ignored. The client is called after the lock is released.
        if (self->m_headers && h >= self->m_headers && h < self->m_headers + self->m_count)
          index = int(h - self->m_headers);
      }
      if (cb && index >= 0) cb(self, message, ctx, 0, second, DWORD(index), h->lpData, h->dwBytesRecorded);
      break;
    }
    default: break;
  }
}
