/*
 * Gives the mixer a port that stands between an input device and the mixer's busses. Its source is
 * either a single bus or a channel mask split over the master's routes, and ClearSources takes
 * down both forms. AttachDevice has to come first; the open, cue, start, stop and close steps then
 * drive the device and note their progress in one atomic flag word, which most of them consult
 * before acting. Opening registers the port as the callback's context, so device messages come
 * back through RecordDeviceCallback to OnDeviceMessage. The last Release ends in Destroy, which
 * gives back sources, buffers and the device.
 */
#include "engine/mixer/qkmixerout.h"

#include <cstring>
#include <new>

#include "base/qkerrorhandler.h"
#include "base/qkmemory.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

namespace {
// Atomic, so the hook can be swapped while another thread destroys a port; null means that no one
// is told.
std::atomic<CQKMixerOut::DestroyHook> g_portDestroyHook{nullptr};

// One client entry: a source bus (counted), the channel mask it gives, the entry's buffer.
struct tQKPORTENTRY {
  IQKMixerIn* source;
  DWORD mask;
  DWORD reserved12;
  // Belongs to the entry and goes back through GlobalFree in ClearSources, so it has to come from
  // the matching global allocator.
  void* buffer;
  DWORD frames;
  BYTE reserved28[20];
};
// The list is created with this size and ClearSources casts its memory back to this type, so both
// depend on one layout. With 8-byte pointers the fields add up to 8+4+4+8+4+20 = 48.
static_assert(sizeof(tQKPORTENTRY) == 48);

// Routes are followed at most this far upward to a hardware bus (a route tree is never deeper).
constexpr int kMaxRouteDepth = 64;

// Follows the main routes of a bus of the mixer up to a hardware bus; null when none is reached.
// Only the mixer's own busses are followed: a bus it does not hold is never taken for one of its
// classes.
IQKMixerIn* PortHardwareBusOf(CQKMixer* mixer, IQKMixerIn* bus) {
  // The depth limit also ends the walk should routes ever form a ring. The bus returned carries no
  // new reference.
  for (int depth = 0; mixer != nullptr && bus != nullptr && depth < kMaxRouteDepth; ++depth) {
    if (mixer->HardwareBusOf(bus)) return bus;
    CQKVMixerIn* virt = mixer->VirtualBusOf(bus);
    if (virt == nullptr) return nullptr;
    bus = virt->GetRouteTarget(3);
  }
  return nullptr;
}

bool PortBadBuffer(const void* p, DWORD n) { return p == nullptr || n == 0; }

// Adding 0.5 before the cast cuts the fraction rounds times of zero or more to the nearest frame.
// 12000 units are 1.2 ms, which is 52.92 frames at 44100 Hz; 53.42 is cut to 53.
LONGLONG PortFramesOf(LONGLONG time100ns, DWORD rate) {
  return static_cast<LONGLONG>(static_cast<double>(time100ns) * 1e-7 * rate + 0.5);
}
}  // namespace

void CQKMixerOut::SetDestroyHook(DestroyHook hook) { g_portDestroyHook.store(hook); }

// The reference count starts at zero, so whoever creates the port has to take the first reference.
// Both formats start from the mixer's default, which gives rate calculations a value before
// SetFormat is called.
CQKMixerOut::CQKMixerOut(CQKMixer* mixer) : m_mixer(mixer), m_deviceFormat(QkMixerDefaultFormat()) {
  m_rec.client.wfx = QkMixerDefaultFormat();
}

HRESULT CQKMixerOut::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQKMixerOut)) return E_NOINTERFACE;
  *out = static_cast<IQKMixerOut*>(this);
  AddRef();
  return S_OK;
}

ULONG CQKMixerOut::AddRef() { return m_refs.fetch_add(1) + 1; }

ULONG CQKMixerOut::Release() {
  ULONG n = m_refs.fetch_sub(1) - 1;
  // Bit 0 makes Destroy delete the object, so no member may be touched after this call; the result
  // comes from the local copy.
  if (n == 0) Destroy(1);
  return n;
}

// ---- names and labels ---------------------------------------------------------------------------

// Operation 3: the device's name; when empty or refused, the driver's name.
HRESULT CQKMixerOut::GetDeviceName(LPWSTR buffer, DWORD chars) {
  if (buffer == nullptr || chars == 0) return E_POINTER;
  buffer[0] = 0;
  // The device's label counts only with exactly S_OK and a non-empty text. Otherwise the buffer is
  // emptied again, since a refused call may have left something in it, and the driver is asked.
  if (m_device && m_device->GetLabel(buffer, chars) == S_OK && buffer[0] != 0) return S_OK;
  buffer[0] = 0;
  IAudioClass* cls = nullptr;
  IAudioDevice* dev = nullptr;
  if (m_mixer) {
    m_mixer->QueryAudioInterface(IID_IAudioClass, reinterpret_cast<void**>(&cls));
    // IAudioDevice is asked for only when there is no IAudioClass, so at most one of the two
    // pointers holds a reference to release below.
    if (cls == nullptr) m_mixer->QueryAudioInterface(IID_IAudioDevice, reinterpret_cast<void**>(&dev));
  }
  // Stays S_FALSE, with an empty buffer, when there is no mixer or its driver offers neither
  // interface.
  HRESULT hr = S_FALSE;
  if (cls) {
    hr = cls->GetName(buffer, chars);
    cls->Release();
  } else if (dev) {
    hr = dev->GetDeviceName(buffer, chars);
    dev->Release();
  }
  return hr;
}

// Operation 4: with a device, its display name; else the port's own name.
HRESULT CQKMixerOut::GetName(LPWSTR buffer, DWORD chars) {
  if (PortBadBuffer(buffer, chars)) return E_POINTER;
  // The device's answer is final: a failure here does not fall back to m_name.
  if (m_device) return m_device->GetDisplayName(buffer, chars);
  QkMixerCopyText(buffer, chars, m_name);
  return S_OK;
}

// Operations 5 to 7 hand their values to the device's own calls at positions 9, 11 and 12.
HRESULT CQKMixerOut::DeviceCall9(ULONGLONG a, ULONGLONG, ULONGLONG) {
  // A missing device is S_FALSE here but E_UNEXPECTED in the calls for positions 11 and 12. The
  // first value carries a text pointer; the other two are unused.
  if (m_device == nullptr) return S_FALSE;
  return m_device->SetDisplayName(reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(a)));
}

HRESULT CQKMixerOut::DeviceCall11(ULONGLONG a, ULONGLONG b, ULONGLONG c) {
  if (m_device == nullptr) return E_UNEXPECTED;
  // The one count in b serves both buffers, so the left and the right one must each hold at least
  // b characters.
  return m_device->GetChannelNames(reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(a)), static_cast<DWORD>(b),
                                   reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(c)), static_cast<DWORD>(b));
}

HRESULT CQKMixerOut::DeviceCall12(ULONGLONG a, ULONGLONG b, ULONGLONG) {
  if (m_device == nullptr) return E_UNEXPECTED;
  return m_device->SetChannelNames(reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(a)),
                                   reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(b)));
}

HRESULT CQKMixerOut::GetLabel(LPWSTR buffer, DWORD chars) {
  if (PortBadBuffer(buffer, chars)) return E_POINTER;
  QkMixerCopyText(buffer, chars, m_label);
  return S_OK;
}

HRESULT CQKMixerOut::SetLabel(LPCWSTR text) {
  if (text == nullptr) return E_POINTER;
  QkMixerCopyText(m_label, 260, text);
  return S_OK;
}

HRESULT CQKMixerOut::GetChannelLabels(LPWSTR left, DWORD leftChars, LPWSTR right, DWORD rightChars) {
  if (PortBadBuffer(left, leftChars) || PortBadBuffer(right, rightChars)) return E_POINTER;
  // Both texts come back empty; S_OK tells the caller that the buffers were written.
  left[0] = right[0] = 0;
  return S_OK;
}

// ---- enable and request -------------------------------------------------------------------------

// The change runs inside the bracket while the devices are open, else inside a disconnect and
// reconnect while busses or ports are connected.
HRESULT CQKMixerOut::SetEnabled(DWORD on) {
  // Only bit 0 decides: 3 enables the port, 2 disables it.
  bool want = (on & 1) != 0;
  if (((Flags() & QKPORT_ENABLED) != 0) == want) return S_OK;
  if (m_mixer && (m_mixer->State().run.load() & QKRUN_AUDIO_OPEN)) {
    m_mixer->BeginUpdate();
    SetFlag(QKPORT_ENABLED, want);
    m_mixer->EndUpdate();
  } else if (m_mixer && (m_mixer->State().mode.load() & (QKMODE_CONNECTED | QKMODE_RECORD_CONNECTED))) {
    m_mixer->DisconnectDevices();
    SetFlag(QKPORT_ENABLED, want);
    m_mixer->ConnectDevices();
  } else {
    SetFlag(QKPORT_ENABLED, want);
  }
  return S_OK;
}

DWORD CQKMixerOut::AddRequest() { return m_requests.fetch_add(1) + 1; }

DWORD CQKMixerOut::ReleaseRequest() {
  DWORD n = m_requests.load();
  // A plain subtraction would wrap to 0xFFFFFFFF when there is no request left. The exchange
  // succeeds only if the count is still n; on failure it reloads n, and the zero test runs again.
  do {
    if (n == 0) return 0;
  } while (!m_requests.compare_exchange_weak(n, n - 1));
  return n - 1;
}

HRESULT CQKMixerOut::SetRequested(DWORD on) {
  if (on)
    AddRequest();
  else if (Flags() & QKPORT_REQUESTED)
    ReleaseRequest();
  // The flag follows the shared count, not this one call: with two requests open, switching off
  // lowers the count to 1 and the flag stays set. AddRequest and ReleaseRequest by themselves
  // leave the flag alone.
  SetFlag(QKPORT_REQUESTED, m_requests.load() > 0);
  return S_OK;
}

// ---- source ------------------------------------------------------------------------------------
// (The clients, operations 25 to 27, are the client busses of the recording side: qkrecordport.cpp.)

void CQKMixerOut::SetRegisteredBus(IQKMixerIn* bus) {
  // Overwrites m_registeredBus without releasing it, so callers must make sure it is null:
  // SetSource runs ClearSources first, SetSourceByMask tests it.
  if (bus) {
    bus->AddRef();
    bus->AddSourceRef(this);
  }
  m_registeredBus = bus;
}

void CQKMixerOut::ClearSources() {
  if (m_source) m_source->Release();
  m_source = nullptr;
  if (m_entries) {
    auto* e = reinterpret_cast<tQKPORTENTRY*>(m_entries->items);
    for (INT i = 0; i < m_entries->itemCount; ++i) {
      if (e[i].source) e[i].source->Release();
      if (e[i].buffer) GlobalFree(e[i].buffer);
    }
    // Removes the items but keeps the list itself, which the next SetSourceByMask fills again;
    // Destroy frees it.
    QkList_DeleteList(m_entries, 0, m_entries->itemCount, FALSE);
  }
  if (m_registeredBus) {
    // The source reference goes back before the counted one, because Release may end the bus.
    m_registeredBus->ReleaseSourceRef(this);
    m_registeredBus->Release();
  }
  m_registeredBus = nullptr;
}

HRESULT CQKMixerOut::SetSource(IQKMixerIn* bus, DWORD mask) {
  ClearSources();
  // A bus given directly wins over the mask, which is then not looked at. A null bus with a zero
  // mask just leaves the port without a source.
  if (bus) {
    bus->AddRef();
    m_source = bus;
    EBUSTYPE kind = bus->GetBusType();
    if (kind == BUSTYPE_MASTER || kind == BUSTYPE_MAIN) SetRegisteredBus(bus);
    if (kind == BUSTYPE_HARDWARE) return S_OK;
    // S_FALSE reports that the routes do not lead to a hardware bus of this mixer; the source
    // stays set all the same.
    return PortHardwareBusOf(m_mixer, bus) ? S_OK : S_FALSE;
  }
  if (mask == 0) return S_OK;
  return SetSourceByMask(mask);
}

// The master's routes that meet the mask give one entry each, until the mask is used up or no
// route meets what is left.
HRESULT CQKMixerOut::SetSourceByMask(DWORD mask) {
  tQKLIST* mains = m_mixer ? m_mixer->MainBusses() : nullptr;
  if (mains == nullptr || mains->itemCount == 0) return S_OK;
  auto* master = static_cast<CQKVMixerIn*>(reinterpret_cast<IQKMixerIn**>(mains->items)[0]);
  // Bits are handed out in route order and a bit goes to one route only. With mask 0xF and routes
  // of 0x3 and 0x6, the first entry takes 0x3, the second 0x4, and the left-over 0x8 ends the
  // loop, still with S_OK.
  while (mask != 0) {
    INT hit = -1;
    for (INT i = 0; i < master->RouteCount() && hit < 0; ++i)
      if (master->RouteMaskAt(i) & mask) hit = i;
    if (hit < 0) break;
    IQKMixerIn* target = master->RouteAt(hit);
    DWORD taken = master->RouteMaskAt(hit) & mask;
    EBUSTYPE kind = target->GetBusType();
    if ((kind == BUSTYPE_MASTER || kind == BUSTYPE_MAIN) && m_registeredBus == nullptr) SetRegisteredBus(target);
    // The list is made when the first entry needs it, so ports without a mask source never
    // allocate one here.
    if (m_entries == nullptr &&
        FAILED(QkList_CreateExZ(&m_entries, sizeof(tQKPORTENTRY), 0, 3, QKLIST_ITEMS | QKLIST_ANYTHREAD)))
      return E_OUTOFMEMORY;
    tQKPORTENTRY e{};
    e.source = target;
    e.mask = taken;
    HRESULT hr = QkList_InsertList(m_entries, m_entries->itemCount, &e, 1);
    if (FAILED(hr)) return hr;
    target->AddRef();
    target->AddSourceRef(this);
    mask &= ~taken;
  }
  return S_OK;
}

HRESULT CQKMixerOut::GetSource(IQKMixerIn** bus) {
  if (bus == nullptr) return E_POINTER;
  *bus = nullptr;
  // Only a source given as a bus is reported; one chosen by mask lives in the entries and answers
  // E_NOINTERFACE.
  if (m_source == nullptr) return E_NOINTERFACE;
  // The query hands out a counted reference, which the caller has to release.
  return m_source->QueryInterface(IID_IQKMixerIn, reinterpret_cast<void**>(bus));
}

// ---- device settings and levels ------------------------------------------------------------------

HRESULT CQKMixerOut::SetDeviceSetting(DWORD value) {
  if (m_device == nullptr) return E_UNEXPECTED;
  HRESULT hr = m_device->Reserved19();
  if (SUCCEEDED(hr)) m_deviceSetting = value;
  return hr;
}

HRESULT CQKMixerOut::QueryDeviceSetting() {
  if (m_device == nullptr) return E_UNEXPECTED;
  HRESULT hr = m_device->Reserved20();
  // Exactly S_OK stores 1 and any other success, such as S_FALSE, stores 0; a failure keeps the
  // earlier value.
  if (SUCCEEDED(hr)) m_deviceSetting = hr == S_OK ? 1 : 0;
  return hr;
}

HRESULT CQKMixerOut::DeviceCall16(ULONGLONG, ULONGLONG, ULONGLONG) {
  return m_device ? m_device->Reserved16() : E_UNEXPECTED;
}
HRESULT CQKMixerOut::DeviceCall18(ULONGLONG, ULONGLONG, ULONGLONG) {
  return m_device ? m_device->Reserved18() : E_UNEXPECTED;
}
HRESULT CQKMixerOut::DeviceCall17(ULONGLONG, ULONGLONG, ULONGLONG) {
  return m_device ? m_device->Reserved17() : E_UNEXPECTED;
}

// Two levels and two clip flags; a level above 1.0 clipped.
HRESULT CQKMixerOut::GetPeak(float* levels, DWORD* clips) {
  if (levels == nullptr || clips == nullptr) return E_POINTER;
  clips[0] = clips[1] = 0;
  if (m_device == nullptr) return E_UNEXPECTED;
  // Starts at zero so that the levels are defined even if the device fails without writing them.
  DWORD bits[2] = {};
  HRESULT hr = m_device->GetPeaks(bits);
  for (int i = 0; i < 2; ++i) {
    // The device delivers floats as raw 32-bit words. 0x3F800000 is 1.0 and sets no clip flag;
    // 0x3FC00000 is 1.5 and sets one.
    std::memcpy(&levels[i], &bits[i], 4);
    if (levels[i] > 1.0f) clips[i] = 1;
  }
  return hr;
}

HRESULT CQKMixerOut::Reserved38(LONGLONG* out) {
  if (out) *out = 0;
  return S_OK;
}

HRESULT CQKMixerOut::GetFormat(WAVEFORMATEX* format) {
  if (format == nullptr) return E_POINTER;
  *format = m_deviceFormat;
  // Changes the caller's copy only; the port keeps the tag it was given, and CheckFormat treats
  // 0xFE00 in the same way.
  if (format->wFormatTag == 0xFE00) format->wFormatTag = WAVE_FORMAT_PCM;
  return S_OK;
}

HRESULT CQKMixerOut::SetFormat(const WAVEFORMATEX* format) {
  if (format == nullptr) return E_POINTER;
  m_deviceFormat = *format;
  // Only the fixed structure is copied, so the size of any data behind it must not survive.
  m_deviceFormat.cbSize = 0;
  return S_OK;
}

// The stored properties (129, 144, 145) answer S_OK when read or written; an id the port does
// not keep answers E_NOTIMPL.
HRESULT CQKMixerOut::GetProperty(DWORD id, void* value) {
  if (value == nullptr) return E_POINTER;
  // The caller's buffer has to match the id: 8 bytes for 145, 4 bytes for 129 and 144.
  switch (id) {
    case 129: *static_cast<DWORD*>(value) = m_property129; return S_OK;
    case 144: *static_cast<DWORD*>(value) = m_offsetMode; return S_OK;
    case 145: *static_cast<LONGLONG*>(value) = m_manualOffset; return S_OK;
    default: return E_NOTIMPL;
  }
}

HRESULT CQKMixerOut::SetProperty(DWORD id, const void* value) {
  // Tested before the pointer, so an id out of range answers E_NOTIMPL even with a null value.
  if (id < 115 || id > 145) return E_NOTIMPL;
  if (value == nullptr) return E_POINTER;
  switch (id) {
    case 115:
    case 116: {
      if (m_device == nullptr) return E_UNEXPECTED;
      DWORD v = *static_cast<const DWORD*>(value);
      // The numbers cross over: 115 becomes the device's 68 and 116 its 67. The port keeps
      // neither, so GetProperty does not answer them.
      return m_device->SetProperty(id == 115 ? 68 : 67, &v);
    }
    case 129: m_property129 = *static_cast<const DWORD*>(value); return S_OK;
    case 144: m_offsetMode = *static_cast<const DWORD*>(value); return S_OK;
    case 145: m_manualOffset = *static_cast<const LONGLONG*>(value); return S_OK;
    default: return E_NOTIMPL;
  }
}

HRESULT CQKMixerOut::CheckFormat(const WAVEFORMATEX* format, DWORD report) {
  if (format == nullptr) return E_POINTER;
  switch (format->wFormatTag) {
    case WAVE_FORMAT_PCM: {
      if (m_device == nullptr) return E_FAIL;
      HRESULT hr = m_device->IsFormatSupported(format);
      // The text is added only on request; the device's own result is returned either way.
      if (FAILED(hr) && report) {
        WCHAR name[260] = {};
        if (FAILED(m_device->GetDisplayName(name, 260))) name[0] = 0;
        QkErrorHandler_DetailsAddString(static_cast<DWORD>(hr), u"%s does not support $u Hz at $d bits.", name,
                                        format->nSamplesPerSec, static_cast<int>(format->wBitsPerSample));
      }
      return hr;
    }
    case 3: {
      // Floating point is refused whatever the device could do, so this case works without one;
      // the name in the report is then empty.
      const HRESULT refused = static_cast<HRESULT>(0x8004E000u);
      if (report) {
        WCHAR name[260] = {};
        if (m_device == nullptr || FAILED(m_device->GetDisplayName(name, 260))) name[0] = 0;
        QkErrorHandler_DetailsAddString(static_cast<DWORD>(refused), u"%s does not support %d-bit floating point input.",
                                        name, static_cast<int>(format->wBitsPerSample));
      }
      return refused;
    }
    case 0xFE00: {  // asked as PCM; the caller's record is not touched
      if (m_device == nullptr) return E_FAIL;
      WAVEFORMATEX pcm = *format;
      pcm.wFormatTag = WAVE_FORMAT_PCM;
      return m_device->IsFormatSupported(&pcm);
    }
    default: return E_FAIL;
  }
}

// ---- arming -------------------------------------------------------------------------------------

HRESULT CQKMixerOut::Arm() {
  if (m_device == nullptr) return E_UNEXPECTED;
  // A disabled port is not an error: S_FALSE leaves the armed and hold bits as they were.
  if (!(Flags() & QKPORT_ENABLED)) return S_FALSE;
  SetFlag(QKPORT_ARMED, true);
  SetFlag(QKPORT_HOLD, false);
  return S_OK;
}

// The client hears of it (message 54) once the recording path gives the port a client.
HRESULT CQKMixerOut::Disarm() {
  // Both bits go in one atomic step, so no thread sees the port disarmed but still held.
  if (Flags() & (QKPORT_ARMED | QKPORT_HOLD)) SetFlag(QKPORT_ARMED | QKPORT_HOLD, false);
  return S_OK;
}

HRESULT CQKMixerOut::SetHold() {
  SetFlag(QKPORT_HOLD, true);
  return S_OK;
}

HRESULT CQKMixerOut::ClearHold() {
  if (!(Flags() & QKPORT_HOLD)) return S_FALSE;
  SetFlag(QKPORT_HOLD, false);
  return S_OK;
}

// ---- lifetime and the device ----------------------------------------------------------------------

HRESULT CQKMixerOut::Destroy(DWORD flags) {
  // Runs before anything is torn down, while the name can still be read.
  if (DestroyHook hook = g_portDestroyHook.load()) hook(m_name);
  ClearSources();
  if (m_entries) QkList_Destroy(m_entries);
  m_entries = nullptr;
  // The client busses' buffers are theirs (the list does not hold the busses): only the port's own
  // buffers go here.
  qk::GlobalFreeLocked(m_rec.doubleRaw);
  m_rec.doubleRaw = nullptr;
  // These point into the double buffer just freed, so they are cleared and not freed themselves.
  m_rec.render = m_rec.scratch = nullptr;
  FreeRingAndChunk();
  FreeMonitorRings();
  if (m_rec.clientBusses) QkList_Destroy(m_rec.clientBusses);
  m_rec.clientBusses = nullptr;
  if (m_device) m_device->Release();
  m_device = nullptr;
  // Without bit 0 the port is emptied but its memory stays with the caller; the pointers cleared
  // above keep it from holding on to what was released.
  if (flags & 1) delete this;
  return S_OK;
}

void CQKMixerOut::AttachDevice(IAudioIn* device) {
  if (m_device) m_device->Release();
  m_device = device;
  m_name[0] = 0;
  if (m_device == nullptr) return;
  m_device->AddRef();
  RefreshName();
  DWORD p11 = 0;
  // If the device does not answer with S_OK, the value held before stays.
  if (m_device->GetProperty(11, &p11) == S_OK) m_deviceProperty11 = p11;
}

void CQKMixerOut::RefreshName() {
  if (m_device == nullptr || FAILED(m_device->GetDisplayName(m_name, 32))) m_name[0] = 0;
}

void CQKMixerOut::AdjustOutputOffset(LONGLONG n) {
  LONGLONG o = m_offset, p = m_offsetPending;
  // While recording, a pending amount within the old offset moves by the change in offset but not
  // below zero. From offset 100 and pending 40, a new offset of 80 leaves 20, 130 gives 70, and 60
  // or less gives 0.
  if ((Flags() & QKPORT_RECORDING) && p <= o) {
    if (n < o && p <= o - n)
      m_offsetPending = 0;
    else
      m_offsetPending = p - o + n;
  }
  m_offset = n;
}

void CQKMixerOut::BeginRecordPass() {
  // Uses the rate of the port's format as it is now, so SetFormat has to come before this call to
  // have an effect on the start offset.
  m_startOffsetFrames = static_cast<LONG>(PortFramesOf(m_manualOffset, m_deviceFormat.nSamplesPerSec));
  SetFlag(QKPORT_PASS, true);
}

// Opens the record device with the port's format and the mixer's buffer period; what it records
// comes back through RecordDeviceCallback.
HRESULT CQKMixerOut::OpenRecordDevice() {
  if (Flags() & QKPORT_DEVICE_OPEN) return S_OK;
  if (m_device == nullptr || m_mixer == nullptr) return E_UNEXPECTED;
  LONGLONG period = 0;
  DWORD count = 0;
  m_mixer->GetBufferInfo(&period, &count);
  // The context is the bare port pointer without a reference, so the port has to outlive the
  // device's callbacks.
  HRESULT hr = m_device->Open(&m_deviceFormat, period, &CQKMixerOut::RecordDeviceCallback,
                              reinterpret_cast<ULONGLONG>(this));
  if (FAILED(hr)) return hr;
  // Set as soon as the device is open, so that CloseRecordDevice still closes it if a later step
  // here fails.
  SetFlag(QKPORT_DEVICE_OPEN, true);
  m_openFormat = m_deviceFormat;
  // A block size of zero marks a format not set yet; formats given earlier are kept.
  if (m_rec.recordFormat.nBlockAlign == 0) m_rec.recordFormat = m_deviceFormat;
  if (m_rec.renderFormat.nBlockAlign == 0)
    m_rec.renderFormat = QkMixerFormatAtRate(m_mixer->HostRecord().wfxMix, m_deviceFormat.nSamplesPerSec);
  AllocateRecordRing();
  if (m_rec.chunk) {
    const HRESULT c = AllocateChunkBuffer();
    if (FAILED(c)) return c;
  }
  // The client learns that the device is open; the chunk form's answer is the result.
  if (m_rec.chunk) {
    m_rec.client.pMixer = m_mixer;
    // With both callbacks present only the chunk form is told. A failure it returns becomes the
    // result although the device stays open.
    hr = static_cast<HRESULT>(m_rec.chunk(&m_rec.client, 56, m_rec.context, 0));
  } else if (m_rec.direct) {
    m_rec.direct(this, 56, m_rec.context, nullptr, 0, 0, 0);
  }
  return hr;
}

HRESULT CQKMixerOut::CueRecordDevice() {
  if (Flags() & QKPORT_CUED) return S_OK;
  if (m_device == nullptr) return E_UNEXPECTED;
  HRESULT hr = m_device->Prime();
  if (FAILED(hr)) return hr;
  SetFlag(QKPORT_CUED, true);
  return hr;
}

HRESULT CQKMixerOut::StartRecordDevice() {
  if (Flags() & QKPORT_RUNNING) return S_OK;
  if (m_device == nullptr) return E_UNEXPECTED;
  // A start without a cue primes the device here, so cueing ahead is optional.
  if (!(Flags() & QKPORT_CUED)) {
    HRESULT hr = m_device->Prime();
    if (FAILED(hr)) return hr;
  }
  HRESULT hr = m_device->Start();
  SetFlag(QKPORT_CUED, false);
  // Only exactly S_OK counts as running. After any other answer the port is neither cued nor
  // running, and the next start primes again.
  SetFlag(QKPORT_RUNNING, hr == S_OK);
  return hr;
}

HRESULT CQKMixerOut::StopRecordDevice() {
  // The device's answer is not looked at: the flags are cleared even without a device, so stopping
  // twice does no harm to the state.
  if (m_device) m_device->Stop();
  SetFlag(QKPORT_CUED | QKPORT_RUNNING, false);
  return S_OK;
}

HRESULT CQKMixerOut::CloseRecordDevice() {
  if (!(Flags() & QKPORT_DEVICE_OPEN)) return S_OK;
  if (m_device) m_device->Close();
  // Cued and running go together with open, so closing without a stop cannot leave them set for
  // the next open.
  SetFlag(QKPORT_DEVICE_OPEN | QKPORT_CUED | QKPORT_RUNNING, false);
  return S_OK;
}

// The record device's thread: its messages go to the port (a recorded buffer, message 960, on to
// the mixer's delivery).
LONGLONG CQKMixerOut::RecordDeviceCallback(IUnknown*, DWORD message, ULONGLONG context, DWORD argument, void* data,
                                           DWORD frames, DWORD, ULONGLONG) {
  // A zero context names no port, so the message is answered with 0 and dropped.
  if (context == 0) return 0;
  return reinterpret_cast<CQKMixerOut*>(context)->OnDeviceMessage(message, argument, data, frames);
}
