// The mixer's MIDI playback port.
#include "engine/mixer/qkmidimixin.h"

#include <cstring>

namespace {
// Offsets, not final codes: Post adds Base() to them, so one event has a different number for each
// kind of port. A fill is 13 on a device port, 14 + 13 = 27 on the preview port and 56 + 13 = 69
// on the metronome port.
constexpr DWORD kMsgOpened = 0, kMsgClosed = 1, kMsgPrepared = 4, kMsgUnprepared = 5, kMsgBeforeStart = 6,
                kMsgAfterStart = 7, kMsgBeforeStop = 8, kMsgAfterStop = 9, kMsgCued = 10, kMsgSeek = 11,
                kMsgLoop = 12, kMsgFill = 13;
// Sent as it stands, without Base(), so the host sees the same code from every kind of port.
constexpr DWORD kTimingRequest = 55;

// Null or empty text leaves an empty name, which GetName takes as "no name set" for the first
// name.
void PortSetName(WCHAR (&field)[260], LPCWSTR text) {
  size_t n = 0;
  if (text)
    while (text[n] && n < 259) ++n;
  if (n >= 259) n = 258;  // a name of 259 characters or more keeps its first 258
  if (n) std::memcpy(field, text, n * sizeof(WCHAR));
  field[n] = 0;
}

// The size counts the terminator, so a longer text is cut but still ends in a zero: with chars =
// 4, "Piano" becomes "Pia". A null buffer or a size of 0 writes nothing.
void PortCopy(LPWSTR buffer, DWORD chars, const WCHAR* text) {
  if (!buffer || !chars) return;
  size_t n = 0;
  while (text[n] && n + 1 < chars) ++n;
  std::memcpy(buffer, text, n * sizeof(WCHAR));
  buffer[n] = 0;
}

// Reads a record field by its byte offset. The memcpy keeps the read valid whatever the alignment
// or declared type at that offset; the caller must name a T of the right size.
template <class T>
T RecordField(const tQKDEVTIMEINFO* r, size_t offset) {
  T v;
  std::memcpy(&v, reinterpret_cast<const BYTE*>(r) + offset, sizeof v);
  return v;
}
}  // namespace

// The reference count starts at 0, so the creator must call AddRef before any Release; a Release
// first would wrap the count and the port would not be deleted. The mixer is held without a
// reference and must outlive the port, as the destructor may still call it.
CMIDIMixIn::CMIDIMixIn(IQKMIDIPortOwner* mixer, IMIDIOut* device, DWORD index)
    : m_device(device), m_mixer(mixer), m_index(index) {
  if (m_device) m_device->AddRef();
}

CMIDIMixIn::~CMIDIMixIn() {
  if (m_bus) {
    // Must come before the Release below: the port's own reference keeps the bus alive while the
    // mixer detaches the port from it.
    if (m_mixer) m_mixer->DropSynthPort(m_bus, this);
    m_bus->Release();
  }
  if (m_settings) m_settings->Release();
  if (m_instrument) m_instrument->Release();
  if (m_device) m_device->Release();
}

HRESULT CMIDIMixIn::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IQKMIDIMixerIn)) {
    *out = static_cast<IQKMIDIMixerIn*>(this);
    AddRef();
    return S_OK;
  }
  // The device answers for its own interface, so the pointer handed out belongs to the device and
  // its references do not keep this port alive.
  if (IsEqualIID(riid, IID_IMIDIOut)) return m_device ? m_device->QueryInterface(riid, out) : E_NOINTERFACE;
  return E_NOINTERFACE;
}

ULONG CMIDIMixIn::AddRef() { return ++m_refs; }

ULONG CMIDIMixIn::Release() {
  const ULONG n = --m_refs;
  if (!n) delete this;
  return n;
}

// The synth bus gets the first try, and just for the mixer-input interface. Any other interface,
// or a refusal by the bus, goes on to the device; with no device the last failure is returned.
HRESULT CMIDIMixIn::QueryBusInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  HRESULT hr = E_NOINTERFACE;
  if (IsEqualIID(riid, IID_IQKMixerIn) && m_bus) {
    hr = m_bus->QueryInterface(riid, out);
    if (SUCCEEDED(hr)) return hr;
  }
  return m_device ? m_device->QueryInterface(riid, out) : hr;
}

// Takes the first name it finds: the device's port information, then the name from SetName, then
// the synth bus, then the settings name, and last the device's own name. A name set by SetName
// therefore stays hidden while the port information supplies one.
HRESULT CMIDIMixIn::GetName(LPWSTR buffer, DWORD chars) {
  if (!buffer || !chars) return S_OK;
  IQKMIDIPortInfo* info = nullptr;
  if (m_device && SUCCEEDED(m_device->QueryInterface(IID_IQKMIDIPortInfo, reinterpret_cast<void**>(&info))) && info) {
    LPWSTR first = nullptr, second = nullptr;
    bool copied = false;
    if (SUCCEEDED(info->GetPortInfo(6, &first, &second))) {
      // The second name counts when the first is null or empty. The pick points into the task
      // memory, so it has to be copied before the two frees below.
      const WCHAR* pick = first && first[0] ? first : second && second[0] ? second : nullptr;
      if (pick) {
        PortCopy(buffer, chars, pick);
        copied = true;
      }
    }
    // Freed whether or not the call succeeded; CoTaskMemFree accepts null, so a name that was not
    // filled in does no harm.
    CoTaskMemFree(first);
    CoTaskMemFree(second);
    info->Release();
    if (copied) return S_OK;
  }
  if (m_name[0]) {
    PortCopy(buffer, chars, m_name);
    return S_OK;
  }
  if (m_bus) {
    m_bus->GetName(buffer, chars);
    return S_OK;
  }
  // Emptied first because the test two lines down reads the buffer to see whether a settings name
  // was written.
  buffer[0] = 0;
  if (m_device) {
    QkMidiSettingsName(m_device, buffer, chars);
    if (!buffer[0]) m_device->GetDeviceName(buffer, chars);
  }
  return S_OK;
}

HRESULT CMIDIMixIn::SetName(LPCWSTR text) {
  PortSetName(m_name, text);
  return S_OK;
}

HRESULT CMIDIMixIn::GetSecondName(LPWSTR buffer, DWORD chars) {
  if (!buffer) return E_INVALIDARG;
  PortCopy(buffer, chars, m_second);
  return S_OK;
}

HRESULT CMIDIMixIn::SetSecondName(LPCWSTR text) {
  PortSetName(m_second, text);
  return S_OK;
}

HRESULT CMIDIMixIn::GetDriverModel(DWORD* kind) {
  if (!kind) return E_POINTER;
  if (!m_device) {
    *kind = 0;
    return E_NOINTERFACE;
  }
  return m_device->IsDevice(kind);
}

HRESULT CMIDIMixIn::GetDeviceId(GUID* id) {
  if (!id) return E_POINTER;
  *id = GUID{};
  if (!m_device) return S_FALSE;
  return m_device->GetPortID(id);
}

HRESULT CMIDIMixIn::GetDeviceName(LPWSTR buffer, DWORD chars) {
  if (!m_device) {
    PortCopy(buffer, chars, u"");
    return S_FALSE;
  }
  return m_device->GetDeviceName(buffer, chars);
}

HRESULT CMIDIMixIn::SetSettings(IUnknown* settings) {
  // The new object is counted before the old one is released, so setting the same object again
  // cannot destroy it in between. SetSynthBus keeps the same order.
  if (settings) settings->AddRef();
  if (m_settings) m_settings->Release();
  m_settings = settings;
  return S_OK;
}

void CMIDIMixIn::SetSynthBus(IQKMixerIn* bus) {
  if (bus) bus->AddRef();
  if (m_bus) m_bus->Release();
  m_bus = bus;
}

// ---- messages now --------------------------------------------------------------------------------
HRESULT CMIDIMixIn::SendShortNow(LONGLONG value, DWORD message) {
  if (!m_device) return S_OK;
  // Status bytes 0x90 to 0x9F, note-on for the 16 channels, keep the full-resolution value. Other
  // messages get it divided by 10000, from 100 ns units to milliseconds: 25,000,000 becomes 2500.
  if ((message & 0xF0u) == 0x90u) return m_device->SendTimedNote(message, value);
  return m_device->SendShortMessage(message, DWORD(value / 10000));
}

HRESULT CMIDIMixIn::SendLongNow(LONGLONG, const void* data, DWORD length) {
  return m_device ? m_device->SendLongMessage(data, length) : S_OK;
}

HRESULT CMIDIMixIn::SendShortsNow(LONGLONG, const DWORD* messages, DWORD count) {
  return m_device ? m_device->SendShortMessages(messages, count) : S_OK;
}

// ---- kind and messages ------------------------------------------------------------------------------
HRESULT CMIDIMixIn::SetKind(DWORD preview) {
  // The state word is shared, so single bits are changed with atomic or/and; a separate load and
  // store could lose a bit that another thread sets meanwhile.
  if (preview & 1u) m_state.fetch_or(kPreview);
  else m_state.fetch_and(~kPreview);
  if (m_device) {
    // Preset to 1 so that a device which leaves the value alone counts as kind 1. Kind 3 may not
    // be cued while it runs, and Stop always halts it.
    DWORD v = 1;
    m_device->IsDevice(&v);
    m_isDevice = v;
    if (v == 3) m_state.fetch_and(~kCueWhileRunning);
    else m_state.fetch_or(kCueWhileRunning);
  }
  return S_OK;
}

// The preview flag is tested first and wins over the metronome flag and index.
DWORD CMIDIMixIn::Base() const {
  const DWORD s = m_state.load();
  if (s & kPreview) return 14;
  if ((s & kMetronome) || m_index == kMetronomeIndex) return 56;
  return 0;
}

// Without a mixer the post counts as success, so the state steps still work on a detached port.
// Otherwise the host's answer comes back unchanged, and Open, BringUp and the fill request act on
// it.
HRESULT CMIDIMixIn::Post(DWORD offset, void* data, DWORD size, DWORD flags, LONGLONG position, LONGLONG length,
                         DWORD mode, const tQKDEVTIMEINFO* record) {
  if (!m_mixer) return S_OK;
  return m_mixer->PostMIDIInPortMessage(this, Base() + offset, data, size, flags, position, length, mode, record);
}

// Takes a final code and adds no base; the preview posts below use it with their numbers already
// worked out.
HRESULT CMIDIMixIn::PostCode(DWORD code, LONGLONG position, DWORD mode, const tQKDEVTIMEINFO* record) {
  if (!m_mixer) return S_OK;
  return m_mixer->PostMIDIInPortMessage(this, code, nullptr, 0, 0, position, 0, mode, record);
}

// Picks the device time for a position: mode 1 is already a time, mode 2 takes the record's start
// time, and 0 serves for a missing record or another mode.
LONGLONG CMIDIMixIn::TimeOf(LONGLONG position, DWORD mode, const tQKDEVTIMEINFO* record) {
  if (mode == 1) return position;
  if (mode == 2) return record ? record->llStartTime : 0;
  return 0;
}

// ---- device steps --------------------------------------------------------------------------------
HRESULT CMIDIMixIn::OpenDevice() {
  if (m_state.load() & kDeviceOpen) return S_OK;
  if (!m_device) return E_UNEXPECTED;
  m_bufferDuration = kBufferDuration;
  // The port passes itself as the callback context without adding a reference, so it must stay
  // alive while the device can call back. The last argument fixes stream or direct mode at open
  // time, which is why SetDirect has to close and reopen the device.
  const HRESULT hr = m_device->Open(16, kBufferDuration, &CMIDIMixIn::DeviceCallback, ULONGLONG(this),
                                    m_direct ? 0u : 1u);
  if (hr == S_OK) m_state.fetch_or(kDeviceOpen);
  return hr;
}

HRESULT CMIDIMixIn::CloseDevice() {
  HRESULT hr = S_OK;
  if ((m_state.load() & kDeviceOpen) && m_device) hr = m_device->Close();
  // Cleared even when Close fails, so a later OpenDevice tries again.
  m_state.fetch_and(~kDeviceOpen);
  return hr;
}

HRESULT CMIDIMixIn::Prepare() {
  // fetch_or returns the old word, so testing and setting are one step and the host hears of the
  // change once, however often this is called. Unprepare does the same in reverse.
  if (m_state.fetch_or(kPrepared) & kPrepared) return S_OK;
  return Post(kMsgPrepared);
}

HRESULT CMIDIMixIn::Unprepare() {
  if (!(m_state.fetch_and(~kPrepared) & kPrepared)) return S_OK;
  m_current = m_second2 = 0;
  return Post(kMsgUnprepared);
}

// Does nothing if the device is already cued, or if it runs and cannot be cued while running. In
// direct mode no device call is made, but the state still advances.
HRESULT CMIDIMixIn::CueDevice(LONGLONG time) {
  const DWORD s = m_state.load();
  if (s & kDeviceCued) return S_OK;
  if ((s & kDeviceStarted) && !(s & kCueWhileRunning)) return S_OK;
  HRESULT hr = S_OK;
  if (!m_direct && m_device) hr = m_device->Cue(time);
  // A running device takes the cue but does not get the cued bit, so cued and started are not both
  // set here.
  if (SUCCEEDED(hr) && !(m_state.load() & kDeviceStarted)) m_state.fetch_or(kDeviceCued);
  return hr;
}

// Cues first when that has not been done. Only S_OK from the device counts as started; another
// success code is returned, but the bit stays clear.
HRESULT CMIDIMixIn::StartDevice(LONGLONG time) {
  if (m_state.load() & kDeviceStarted) return S_OK;
  HRESULT hr = S_OK;
  if (!(m_state.load() & kDeviceCued)) {
    hr = CueDevice(time);
    if (FAILED(hr)) return hr;
  }
  bool started = true;
  if (!m_direct && m_device) {
    hr = m_device->Start(time);
    started = hr == S_OK;
  }
  // The cued bit goes whether or not the start worked, so a retry after a failure cues the device
  // again.
  m_state.fetch_and(~(kDeviceCued | kDeviceStarted));
  if (started) m_state.fetch_or(kDeviceStarted);
  return hr;
}

// Translates the caller's loop-wrap flag into the device's own flag and sends the record's address
// as an integer; OnDeviceMessage casts its extra argument back to the same type. The record must
// therefore stay valid as long as the device may hand it back.
HRESULT CMIDIMixIn::AdvanceDevice(LONGLONG position, LONGLONG duration, DWORD flags, const tQKDEVTIMEINFO* record,
                                  LONGLONG perBuffer) {
  if (!m_device || m_direct) return S_FALSE;
  return m_device->FillStream(position, duration, perBuffer, (flags & 0x4000000u) ? 0x10000000u : 0u,
                              reinterpret_cast<ULONGLONG>(record));
}

void CMIDIMixIn::StopDeviceBits() { m_state.fetch_and(~(kDeviceCued | kDeviceStarted)); }

HRESULT CMIDIMixIn::StopDevice() {
  HRESULT hr = S_OK;
  if (m_state.load() & (kDeviceCued | kDeviceStarted)) {
    if (!m_direct && m_device) hr = m_device->Stop();
    // The bits are cleared even when the device's Stop fails, and the failure is still returned.
    StopDeviceBits();
  }
  return hr;
}

// ---- port steps -----------------------------------------------------------------------------------
HRESULT CMIDIMixIn::Open() {
  if (!(m_state.load() & kEnabled)) return E_UNEXPECTED;
  m_state.fetch_or(kOpen);
  m_current = 0;
  const HRESULT hr = Post(kMsgOpened);
  if (hr < 0) Close();
  return hr;
}

HRESULT CMIDIMixIn::Close() {
  const DWORD s = m_state.load();
  // Needs the enabled bit as well: on a port already disabled this does nothing and leaves the
  // open bit set. SetEnabled therefore closes the port before it clears the enabled bit.
  if ((s & kEnabled) && (s & kOpen)) {
    m_state.fetch_and(~kOpen);
    Post(kMsgClosed);
  }
  return S_OK;
}

HRESULT CMIDIMixIn::Cue(LONGLONG position, DWORD mode, const tQKDEVTIMEINFO* record) {
  if (m_state.load() & kCued) return S_OK;
  const LONGLONG time = TimeOf(position, mode, record);
  const DWORD s = m_state.load();
  // The port's cue and the device's cue are separate bits. A device already cued, or running and
  // not able to cue, is left alone, and the port still becomes cued and tells the host.
  if (!(s & kDeviceCued) && (!(s & kDeviceStarted) || (s & kCueWhileRunning))) {
    const HRESULT hr = CueDevice(time);
    if (hr < 0) return hr;
  }
  m_state.fetch_or(kCued);
  return Post(kMsgCued, nullptr, 0, 0, position, 0, mode, record);
}

HRESULT CMIDIMixIn::Start(LONGLONG position, DWORD mode, const tQKDEVTIMEINFO* record) {
  const DWORD need = kEnabled | kOpen | kPrepared | kCued;
  // All four bits are required, so the order is enable, Open, Prepare, Cue, Start. If one is
  // missing, S_FALSE comes back and nothing is posted.
  if ((m_state.load() & need) != need) return S_FALSE;
  Post(kMsgBeforeStart, nullptr, 0, 0, position, 0, mode, record);
  const LONGLONG time = TimeOf(position, mode, record);
  const HRESULT hr = StartDevice(time);
  // After a failed start the port keeps its cued bit and is not playing; the host has had the
  // before-start message but gets no after-start.
  if (FAILED(hr)) return hr;
  m_state.fetch_and(~kCued);
  m_state.fetch_or(kPlaying);
  m_start = m_current = time;
  return Post(kMsgAfterStart, nullptr, 0, 0, position, 0, mode, record);
}

HRESULT CMIDIMixIn::Stop(LONGLONG position, DWORD mode, const tQKDEVTIMEINFO* record) {
  if (!(m_state.load() & kPlaying)) return S_FALSE;
  Post(kMsgBeforeStop, nullptr, 0, 0, position, 0, mode, record);
  const DWORD run = m_mixer ? m_mixer->MIDIRunState() : 0;
  // While the mixer's transport bit is set the device keeps running and is just cued again at the
  // stop time, unless it is of kind 3. The call below goes straight to the device, so the device's
  // state bits stay as they are.
  if (!(run & kMIDIPortRunTransport) || m_isDevice == 3) {
    StopDevice();
  } else if ((m_state.load() & kCueWhileRunning) && !m_direct) {
    if (m_device) m_device->Cue(TimeOf(position, mode, record));
  }
  m_state.fetch_and(~(kPlaying | kCued));
  m_current = 0;
  return Post(kMsgAfterStop, nullptr, 0, 0, position, 0, mode, record);
}

HRESULT CMIDIMixIn::Seek(LONGLONG position, DWORD mode, const _tag_looppoint* loop, const tQKDEVTIMEINFO* record) {
  // A negative position means "loop change only": the current position stays and no seek is
  // posted. Otherwise the loop message goes out before the seek message. The S_FALSE of
  // SetTimeInfo is dropped.
  if (position >= 0) {
    m_current = position;
    SetTimeInfo(position, mode, loop, record);
    Post(kMsgSeek, nullptr, 0, 0, position, 0, mode, record);
  } else {
    SetTimeInfo(position, mode, loop, record);
  }
  return S_OK;
}

HRESULT CMIDIMixIn::SetTimeInfo(LONGLONG position, DWORD mode, const _tag_looppoint* loop,
                                const tQKDEVTIMEINFO* record) {
  if (!loop) return S_FALSE;
  // A value of -1 means "leave as it was", so a caller can move the start and keep the length, or
  // the reverse.
  if (loop->rtStart != -1) m_loop.rtStart = loop->rtStart;
  if (loop->rtLength != -1) m_loop.rtLength = loop->rtLength;
  // The count limit, the enabled word and the second flag as they are; the last two words cleared.
  std::memcpy(reinterpret_cast<BYTE*>(&m_loop) + 32, reinterpret_cast<const BYTE*>(loop) + 32, 12);
  std::memset(reinterpret_cast<BYTE*>(&m_loop) + 56, 0, 8);
  // The host is given the address of this member copy, which holds the merged loop and stays valid
  // after the call, until the next loop change overwrites it.
  m_loopPosted = m_loop;
  Post(kMsgLoop, &m_loopPosted, sizeof m_loopPosted, 0, position, 0, mode, record);
  return S_FALSE;
}

// The preview posts do not touch the device or the cued and playing bits. Their codes are the
// preview base 14 plus the usual offsets: 24 = 14 + 10 for cued, 20 and 21 for before and after
// start, 22 and 23 for before and after stop.
HRESULT CMIDIMixIn::PostCue(LONGLONG position, DWORD mode, const tQKDEVTIMEINFO* record) {
  if (!(m_state.load() & kPreview)) return S_OK;
  return PostCode(24, position, mode, record);
}

HRESULT CMIDIMixIn::PostStart(LONGLONG position, DWORD mode, const tQKDEVTIMEINFO* record) {
  const DWORD need = kPreview | kEnabled | kOpen | kPrepared | kCued;
  if ((m_state.load() & need) != need) return S_FALSE;
  PostCode(20, position, mode, record);
  // The position is stored as given, without the mode conversion that Start does through TimeOf.
  m_start = m_current = position;
  return PostCode(21, position, mode, record);
}

HRESULT CMIDIMixIn::PostStop(LONGLONG position, DWORD mode, const tQKDEVTIMEINFO* record) {
  if (!(m_state.load() & kPreview)) return S_FALSE;
  PostCode(22, position, mode, record);
  m_current = 0;
  return PostCode(23, position, mode, record);
}

// ---- enable and direct ---------------------------------------------------------------------------
HRESULT CMIDIMixIn::BringUp() {
  if (!m_mixer) return 0;
  if (m_mixer->CannotOpen(this)) return 1;
  {
    m_state.fetch_or(kOpen);
    m_current = 0;
    const HRESULT hr = Post(kMsgOpened);
    if (hr < 0) Close();
    if (hr != 0) return hr;
  }
  if (m_mixer->CannotPrepare(this)) return 1;
  Prepare();
  if (!(m_mixer->MIDIOptions() & kMIDIPortOptionKeepOpen)) return 0;
  if (m_mixer->CannotRequestDevice(this)) return 1;
  m_state.fetch_or(kDeviceRequested);
  if (!(m_state.load() & kDeviceOpen)) OpenDevice();
  CueDevice(0);
  StartDevice(0);
  if (m_mixer->CannotActivate(this)) return 1;
  return m_mixer->Activate(this);
}

HRESULT CMIDIMixIn::SetEnabled(DWORD on) {
  const bool want = (on & 1u) != 0;
  if (((m_state.load() & kEnabled) != 0) == want) return S_OK;
  // With the mixer's devices open, or bit 0 of its mode word set, only the bit changes here, and
  // the host is told inside an update bracket. No device or port step is run in this branch.
  if (m_mixer && ((m_mixer->MIDIRunState() & kMIDIPortRunDevicesOpen) || (m_mixer->MIDIModeWord() & 1u))) {
    m_mixer->BeginMIDIUpdate();
    if (want) m_state.fetch_or(kEnabled);
    else m_state.fetch_and(~kEnabled);
    m_mixer->NotifyHostMIDIInPort(this);
    m_mixer->EndMIDIUpdate();
    return S_OK;
  }
  const bool portStops = m_mixer && (m_state.load() & kCueWhileRunning) &&
                         (m_mixer->MIDIOptions() & kMIDIPortOptionPortStops);
  // Takes down in the reverse order of BringUp and before the enabled bit is cleared, since Close
  // ignores a disabled port.
  if (!want && portStops) {
    m_mixer->Deactivate(this);
    StopDevice();
    if (m_state.load() & kDeviceOpen) CloseDevice();
    m_state.fetch_and(~kDeviceRequested);
    Unprepare();
    Close();
  }
  if (want) m_state.fetch_or(kEnabled);
  else m_state.fetch_and(~kEnabled);
  if (m_mixer) m_mixer->NotifyHostMIDIInPort(this);
  if (want && portStops) {
    const HRESULT hr = BringUp();
    // A negative result disables the port again through the same function, which also takes down
    // the steps already done, and the caller gets the original error.
    if (hr < 0) {
      SetEnabled(0);
      return hr;
    }
  }
  return S_OK;
}

HRESULT CMIDIMixIn::SetDirect(DWORD on) {
  // Bit 0 alone decides whether the mode changes; with that bit equal the whole word is stored and
  // the device is left running.
  if ((on & 1u) == (m_direct & 1u)) {
    m_direct = on;
    return S_OK;
  }
  // Taken before anything is stopped, because the steps below clear these bits and the restart
  // must know what was active and running.
  const DWORD before = m_state.load();
  const bool active = (before & kActive) != 0;
  const bool running = (before & (kDeviceCued | kDeviceStarted)) != 0;
  if (active && m_mixer) m_mixer->Deactivate(this);
  // Must run while m_direct still has its old value: with direct mode already on, StopDevice would
  // skip the device's Stop call.
  if (running) StopDevice();
  if (before & kDeviceOpen) {
    CloseDevice();
    m_direct = on;
    OpenDevice();
    m_state.fetch_or(kDeviceOpen);
  }
  m_direct = on;
  if (active && m_mixer) m_mixer->Activate(this);
  // The device starts again from time 0, not from where it was stopped.
  if (running) StartDevice(0);
  return S_OK;
}

// ---- the device's callback ----------------------------------------------------------------------------
HRESULT CMIDIMixIn::DeviceCallback(IMIDIOut* device, DWORD message, ULONGLONG context, IQKMIDIBuffer* buffer,
                                   LONGLONG position, LONGLONG value, DWORD flags, ULONGLONG extra) {
  auto* port = reinterpret_cast<CMIDIMixIn*>(context);
  return port->OnDeviceMessage(device, message, context, buffer, position, value, flags, extra);
}

HRESULT CMIDIMixIn::OnDeviceMessage(IMIDIOut*, DWORD message, ULONGLONG, IQKMIDIBuffer* buffer, LONGLONG position,
                                    LONGLONG length, DWORD flags, ULONGLONG extra) {
  const auto* record = reinterpret_cast<const tQKDEVTIMEINFO*>(extra);
  DWORD mode = 1;
  // With a time record, position and length go to the host in ticks. At 960 ticks per quarter and
  // tempo 120, a length of 2,500,000 (0.25 s) gives 960 * 120 / 600000000 * 2500000 = 480 ticks;
  // the added 0.5 rounds to the nearest. The preview port keeps the device's own values and mode
  // 1.
  if (record && !(m_state.load() & kPreview)) {
    position = record->llTickPosition;
    mode = record->dwMode;
    const double tempo = record->dTempo;
    const double ticks = double(record->dwTicksPerQuarter) * tempo / 600000000.0 * double(length) + 0.5;
    length = LONGLONG(ticks);
  }
  switch (message) {
    case 0:
    case MOM_OPEN:
      Post(kMsgPrepared, buffer, 0, flags, position, length, mode, record);
      return 0;
    case 1:
    case MOM_CLOSE:
      Post(kMsgUnprepared, buffer, 0, flags, position, length, mode, record);
      return 0;
    // The host's answer decides what the device hears. Errors and "no events" pass through, and
    // QK_S_FILLED becomes S_OK. On a plain S_OK the buffer is asked for its duration and the
    // status of that call is returned, while the duration itself is dropped; without a buffer the
    // answer is "no events".
    case MOM_DONE: {
      const HRESULT hr = Post(kMsgFill, buffer, 0, flags, position, length, mode, record);
      if (hr < 0 || hr == QK_S_NOEVENTS) return hr;
      if (hr == S_OK) {
        LONGLONG d = 0;
        return buffer ? buffer->GetDuration(&d) : QK_S_NOEVENTS;
      }
      if (hr == QK_S_FILLED) return S_OK;
      return hr;
    }
    case 4: {
      // A timing request: the data is the device's 112-byte timing block.
      auto* block = reinterpret_cast<BYTE*>(buffer);
      if (!block) return E_POINTER;
      // The record answers the request without asking the host. Bytes 0 to 23 of the block are
      // left as the device wrote them, and so are the gaps after the 4-byte values at 40 and 56.
      if (record) {
        auto put = [&](size_t at, const void* v, size_t n) { std::memcpy(block + at, v, n); };
        const double tempo = record->dTempo;
        const LONGLONG ticks = record->llTickPosition;
        const DWORD tpq = record->dwTicksPerQuarter;
        const ULONGLONG zero = 0;
        const double zeroF = 0.0;
        put(24, &tempo, 8);
        put(32, &ticks, 8);
        put(40, &tpq, 4);
        put(48, &zero, 8);
        const DWORD v152 = RecordField<DWORD>(record, 152);
        put(56, &v152, 4);
        put(64, &zeroF, 8);
        const LONGLONG v176 = RecordField<LONGLONG>(record, 176);
        put(72, &v176, 8);
        put(80, &zeroF, 8);
        const LONGLONG v184 = RecordField<LONGLONG>(record, 184);
        put(88, &v184, 8);
        const LONG v124 = RecordField<LONG>(record, 124), v120 = RecordField<LONG>(record, 120);
        put(96, &v124, 4);
        put(100, &v120, 4);
        put(104, &zero, 8);
        return 0;
      }
      BYTE mine[112] = {};
      // The host works on a local copy that carries the device's first 24 bytes. Just the 88 bytes
      // after them are copied back, so the host cannot change that head; without a mixer those 88
      // bytes come back as zeros.
      std::memcpy(mine, block, 24);
      const HRESULT hr = m_mixer ? m_mixer->PostMIDIInPortMessage(this, kTimingRequest, mine, sizeof mine, flags,
                                                                  position, length, 1, nullptr)
                                 : S_OK;
      std::memcpy(block + 24, mine + 24, 112 - 24);
      return hr;
    }
    case 3:
    case MOM_POSITIONCB: return 1;
    case 5:
      // Gives 1 when the device is both started and able to be cued while running; either bit
      // alone gives 0.
      return ((m_state.load() & (kDeviceStarted | kCueWhileRunning)) == (kDeviceStarted | kCueWhileRunning)) ? 1 : 0;
    case 6:
    case 7:
    case 8:
    case 9:
    case 10: return 0;
    default: return E_UNEXPECTED;
  }
}
