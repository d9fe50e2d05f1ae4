/*
 * Builds, answers for and tears down the mixer object. A creator fixes the device source, Init
 * then makes the lists, workers, hardware busses, master, main busses, preview bus and ports in
 * that order, and the destructor undoes it all when the last reference goes. In between, the state
 * tests and option setters work on single bits of shared atomic words, so they need no lock. Bus
 * and port lists hold counted interface pointers, and the loops here walk them by index. Settings
 * that cannot change under running devices go through OpenGuard and CloseGuard, while suspend,
 * resume and update calls pass straight to the bracket.
 */
#include "engine/mixer/qkmixer.h"

#include <new>

#include "engine/mixer/qkmixerin.h"
#include "engine/mixer/qkmixerout.h"

namespace {
// Read only by Init, and only when the mixer has no device source yet; a mixer that already has
// its registry is not affected by a later change.
std::atomic<QkAudioClassesFactory> g_classesFactory{nullptr};

// A state test: S_OK when the condition holds, S_FALSE when not.
HRESULT StateTest(bool condition) { return condition ? S_OK : S_FALSE; }

// Stores bit 0 of a setter's argument into a word.
void StoreStateBit(std::atomic<DWORD>& word, DWORD bit, DWORD on) {
  // Only bit 0 counts, so an argument of 2 clears the bit. Each branch is one atomic operation,
  // which keeps changes other threads make to the other bits of the word.
  if (on & 1)
    word.fetch_or(bit);
  else
    word.fetch_and(~bit);
}

// A null list counts as empty, so loops over the lists also work before CreateLists has run.
INT ListCount(const tQKLIST* list) { return list ? list->itemCount : 0; }

// T must be the interface type the pointer was stored as (IQKMixerIn for busses, IQKMixerOut for
// ports): the cast reinterprets the slot and adjusts nothing. The index is not checked.
template <class T>
T* ListAt(const tQKLIST* list, INT i) {
  return reinterpret_cast<T**>(list->items)[i];
}

// Takes no reference: the caller adds the list's reference after the insert succeeded. The item is
// passed by address because the elements are themselves pointers.
HRESULT ListAppend(tQKLIST* list, void* item) { return QkList_InsertList(list, list->itemCount, &item, 1); }

// What OpenGuard did, and so what CloseGuard has to undo.
constexpr int kGuardNone = 0, kGuardBracket = 1, kGuardReconnect = 2;
}  // namespace

void QkMixer_SetAudioClassesFactory(QkAudioClassesFactory factory) { g_classesFactory.store(factory); }

// ---- construction and destruction ---------------------------------------------------------------

CQKMixer::CQKMixer(IQKMixerOwner* owner) : m_owner(owner), m_bracket(m_state, *this) {
  // A host may keep a mixer after its manager's last other reference went.
  if (m_owner) m_owner->AddRef();
  m_cb.cbSize = sizeof(_tmixercb);
  m_cb.pMixer = this;
  m_cb.eMixerType = MIXERTYPE_STEREO;
  m_cb.dRate = 1.0;
  m_deviceFormat = m_portFormat = QkMixerDefaultFormat();
  // A plain store: the mode word starts with this one bit and every other mode bit clear.
  m_state.mode.store(QKMODE_RENDER_MARK);
  LARGE_INTEGER v;
  QueryPerformanceFrequency(&v);
  m_counterFrequency = v.QuadPart;
  QueryPerformanceCounter(&v);
  m_counterNow = m_counterStart = v.QuadPart;
}

// Leaves m_device null, so Init enumerates outputs and inputs through the driver class. With a
// null class as well, Init falls back to the installed registry factory.
CQKMixer* CQKMixer::CQKMixerShared(IQKMixerOwner* owner, IAudioClass* driverClass) {
  CQKMixer* m = new (std::nothrow) CQKMixer(owner);
  if (m == nullptr) return nullptr;
  m->m_driverClass = driverClass;
  if (driverClass) driverClass->AddRef();
  return m;
}

CQKMixer* CQKMixer::CQKMixerForModel(IQKMixerOwner* owner, IAudioDevice* device) {
  CQKMixer* m = new (std::nothrow) CQKMixer(owner);
  if (m == nullptr) return nullptr;
  m->m_device = device;
  if (device) {
    device->AddRef();
    void* dmd = nullptr;
    // The query hands back a reference of its own, which the destructor releases apart from the
    // one on m_device. When the device does not offer the interface the pointer stays null, and
    // SetProcessingEnabled then goes by its argument alone.
    if (device->QueryInterface(IID_IDriverModelDevice, &dmd) == S_OK)
      m->m_driverModelDevice = static_cast<IDriverModelDevice*>(dmd);
  }
  return m;
}

// The fixed order: the owner's MIDI host record, workers, preview bus, the synth and MIDI ports,
// then the bus lists (FX, synth, main, hardware, input, ports), then the device source, then the
// lock.
CQKMixer::~CQKMixer() {
  // The owner's MIDI host-helper record does not count this mixer: it lets go of it first.
  if (m_owner && m_midiHostRecordSet.load()) m_owner->ClearMIDIHostMixer(static_cast<IQKMixer*>(this));
  // Must come before the synth busses are released below, because the workers have those busses
  // pinned to them.
  StopWorkerThreads();
  ReleaseMIDIPorts();
  if (HANDLE e = m_streamEvent.load()) CloseHandle(e);
  DropPendingAttachments();
  if (m_previewBus) m_previewBus->Release();
  m_previewBus = nullptr;
  ReleaseBusList(m_fxBusses);
  ReleaseBusList(m_synthBusses);
  ReleaseBusList(m_mainBusses);
  // Not counted and pointing at a hardware bus, so it is cleared before that list lets its busses
  // go.
  m_clockBus.store(nullptr);
  ReleaseBusList(m_hardwareBusses);
  ReleaseBusList(m_inputBusses);
  ReleasePortList(m_ports);
  if (m_classes) m_classes->Release();
  if (m_driverClass) {
    // The counterpart of AcquireDevices in CreateHardwareBusses; it waits until the busses and
    // ports attached to the class's devices have been released.
    m_driverClass->ReleaseDevices();
    m_driverClass->Release();
  }
  if (m_driverModelDevice) m_driverModelDevice->Release();
  if (m_device) {
    // The counterpart of Enable in CreateHardwareBusses, again after the busses and ports are
    // released.
    m_device->Disable();
    m_device->Release();
  }
  if (m_referenceClock) m_referenceClock->Release();
  if (m_host) m_host->Release();
  if (m_owner) m_owner->Release();
  m_lock.Delete();
  m_control.Delete();
  LARGE_INTEGER v;
  QueryPerformanceCounter(&v);
}

// Gives back the one reference the list holds on each bus, then destroys the list. The pointer is
// taken by reference so that the member ends up null and a second call does nothing.
void CQKMixer::ReleaseBusList(tQKLIST*& list) {
  if (list == nullptr) return;
  for (INT i = 0; i < list->itemCount; ++i) ListAt<IQKMixerIn>(list, i)->Release();
  QkList_Destroy(list);
  list = nullptr;
}

void CQKMixer::ReleasePortList(tQKLIST*& list) {
  if (list == nullptr) return;
  for (INT i = 0; i < list->itemCount; ++i) {
    // The clock port is not counted, so it is forgotten before the release that may destroy it.
    // The cast brings it to the interface type the list stores, which makes the pointers
    // comparable.
    if (ListAt<IQKMixerOut>(list, i) == static_cast<IQKMixerOut*>(m_clockPort)) m_clockPort = nullptr;
    ListAt<IQKMixerOut>(list, i)->Release();
  }
  QkList_Destroy(list);
  list = nullptr;
}

// ---- Init ---------------------------------------------------------------------------------------

HRESULT CQKMixer::Init(EMIXERTYPE type, DWORD channels, DWORD busCount) {
  // Each step runs only if the ones before it succeeded. The order matters: the lists must exist
  // before anything is appended, and the hardware busses before the master, which is routed onto
  // them.
  HRESULT hr = S_OK;
  if (type != MIXERTYPE_STEREO && type != MIXERTYPE_SURROUND) {
    hr = E_UNEXPECTED;
  } else if (m_classes == nullptr && m_driverClass == nullptr && m_device == nullptr) {
    // Reached only without a registry, driver class or device object. Without an installed factory
    // Init fails with E_NOTIMPL, though the locks are still made at the end.
    QkAudioClassesFactory factory = g_classesFactory.load();
    void* classes = nullptr;
    hr = factory ? factory(IID_IAudioClasses, &classes) : E_NOTIMPL;
    if (SUCCEEDED(hr)) m_classes = static_cast<IAudioClasses*>(classes);
  }
  if (SUCCEEDED(hr)) hr = CreateLists();
  // A pool that is already there is kept, so running Init again does not start a second one.
  if (SUCCEEDED(hr) && m_workers == nullptr) hr = StartWorkerThreads();
  if (SUCCEEDED(hr)) hr = CreateHardwareBusses();
  if (SUCCEEDED(hr)) {
    m_type = type;
    m_cb.eMixerType = type;
    m_masterChannels = channels;
    hr = CreateMasterBus();
  }
  // From here the tests ask for S_OK exactly. If CreateMasterBus declines with S_FALSE, no main
  // busses, preview bus or ports are made and Init returns S_FALSE.
  for (DWORD i = 0; hr == S_OK && i < busCount; ++i) hr = AddBus(0x80000000u, nullptr);
  if (hr == S_OK) {
    hr = CreatePreviewBus(0);
    if (hr == S_OK) {
      hr = CreateHardwarePorts();
      m_state.run.fetch_or(QKRUN_INITIALISED);
    }
  }
  // The lock exists from here on, whatever the outcome: destruction deletes it.
  HRESULT lockHr = m_lock.Init();
  if (SUCCEEDED(lockHr)) lockHr = m_control.Init();
  // A lock failure is reported only when the steps above succeeded; otherwise their own, earlier
  // error is the one returned.
  return FAILED(lockHr) && SUCCEEDED(hr) ? lockHr : hr;
}

HRESULT CQKMixer::CreateLists() {
  tQKLIST** lists[] = {&m_hardwareBusses, &m_mainBusses, &m_fxBusses, &m_ports, &m_synthBusses, &m_inputBusses};
  for (tQKLIST** l : lists) {
    // Lists that already exist are kept with their contents. If a later one cannot be made, those
    // made so far stay in their members for the destructor to release.
    if (*l) continue;
    HRESULT hr = QkList_CreateExZ(l, sizeof(void*), 0, 0, QKLIST_ANYTHREAD);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CQKMixer::CreateHardwareBusses() {
  SetName(u"Hardware Mixer");
  IEnumAudioOut* outputs = nullptr;
  HRESULT hr;
  // The source is picked in a fixed order: device object, driver class, registry.
  // CreateHardwarePorts uses the same order, so outputs and inputs come from the same source.
  if (m_device) {
    m_device->Enable();
    hr = m_device->EnumOutputs(&outputs);
  } else if (m_driverClass) {
    hr = m_driverClass->AcquireDevices();
    if (SUCCEEDED(hr)) hr = m_driverClass->EnumOutputs(&outputs);
  } else if (m_classes) {
    hr = m_classes->EnumOutputs(&outputs);
  } else {
    return E_UNEXPECTED;
  }
  if (FAILED(hr)) return hr;
  if (outputs == nullptr) return E_UNEXPECTED;
  IAudioOut* device = nullptr;
  // The bus number n follows the enumeration order. An enumerator with no devices is no failure
  // here, but the empty list then makes CreateMasterBus answer E_UNEXPECTED.
  for (LONG n = 0; outputs->Next(1, &device, nullptr) == S_OK && device != nullptr; ++n) {
    CQKMixerIn* bus = new (std::nothrow) CQKMixerIn(this, n);
    if (bus == nullptr) {
      hr = E_OUTOFMEMORY;
    } else {
      bus->AttachDevice(device);
      bus->SetBusFormat(m_deviceFormat);
      bus->SetDeviceFormat(&m_deviceFormat);
      bus->SetPropertyEx(64, &m_busQueueParameter);
      // A negative offset means none is set; zero is still handed on.
      if (m_outputOffset >= 0) bus->AdjustOutputOffset(m_outputOffset);
      hr = ListAppend(m_hardwareBusses, static_cast<IQKMixerIn*>(bus));
      // The list's reference is added only once the bus is in the list, and ReleaseBusList gives
      // it back. A bus that could not be inserted is disposed of at once.
      if (SUCCEEDED(hr))
        bus->AddRef();
      else
        bus->Destroy(1);
    }
    // Drops the enumerator's reference on success and failure alike, which is why the failure test
    // comes after it. Clearing the pointer keeps the loop condition from seeing the previous
    // device.
    device->Release();
    device = nullptr;
    if (FAILED(hr)) break;
  }
  outputs->Release();
  if (FAILED(hr)) return hr;
  m_options.fetch_or(QKOPT_HWBUSSES);
  return S_OK;
}

HRESULT CQKMixer::CreateHardwarePorts() {
  IEnumAudioIn* inputs = nullptr;
  HRESULT hr;
  if (m_device)
    hr = m_device->EnumInputs(&inputs);
  else if (m_driverClass)
    hr = m_driverClass->EnumInputs(&inputs);
  else if (m_classes)
    hr = m_classes->EnumInputs(&inputs);
  else
    return E_UNEXPECTED;
  if (FAILED(hr)) return hr;
  // Having no input enumerator is allowed and leaves the ports list empty, unlike a missing output
  // enumerator, which fails the hardware busses.
  if (inputs == nullptr) return S_OK;
  IAudioIn* device = nullptr;
  while (inputs->Next(1, &device, nullptr) == S_OK && device != nullptr) {
    CQKMixerOut* port = new (std::nothrow) CQKMixerOut(this);
    if (port == nullptr) {
      hr = E_OUTOFMEMORY;
    } else {
      port->AttachDevice(device);
      port->SetFormat(&m_deviceFormat);
      hr = ListAppend(m_ports, static_cast<IQKMixerOut*>(port));
      if (SUCCEEDED(hr))
        port->AddRef();
      else
        port->Destroy(1);
    }
    device->Release();
    device = nullptr;
    if (FAILED(hr)) break;
  }
  inputs->Release();
  // Reduces every success code to S_OK, because Init returns this value to its caller.
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CQKMixer::CreateMasterBus() {
  DWORD mode = m_state.mode.load();
  // While either mode bit is set nothing is made, and S_FALSE reports that without being an error.
  if (mode & (0x2u | QKMODE_PLAYING)) return S_FALSE;
  INT hardware = ListCount(m_hardwareBusses);
  if (hardware == 0) return E_UNEXPECTED;
  CQKVMixerIn* master = new (std::nothrow) CQKVMixerIn(this, BUSTYPE_MASTER, 0);
  if (master == nullptr) return E_OUTOFMEMORY;
  master->SetIndex(0);
  master->SetChannels(m_masterChannels);
  // Pair i of the master goes to hardware bus min(i, last).
  DWORD pairs = (m_masterChannels + 1) / 2;
  // With 6 channels and 2 hardware busses there are 3 pairs: pair 0 goes to bus 0, pair 1 to bus 1
  // and pair 2 to bus 1 again. An odd count rounds up, so 5 channels also give 3 pairs. At most 16
  // pairs are routed.
  for (DWORD i = 0; i < pairs && i < 16; ++i) {
    INT h = static_cast<INT>(i) < hardware ? static_cast<INT>(i) : hardware - 1;
    master->SetRoute(ListAt<IQKMixerIn>(m_hardwareBusses, h), QkMeterPairMask(i));
  }
  // Taken from the routes just set, so it has to follow the loop.
  master->SetDefaultMask(master->OutputMask());
  if (m_masterChannels > 2) master->SetMultichannel(1);
  // Init appends the master before any AddBus call, which makes it the first main bus;
  // NumBusTypePorts relies on its being in this list when it subtracts one.
  HRESULT hr = ListAppend(m_mainBusses, static_cast<IQKMixerIn*>(master));
  if (FAILED(hr)) {
    master->Destroy(1);
    return hr;
  }
  master->AddRef();
  master->SetName(u"Master");
  return S_OK;
}

HRESULT CQKMixer::CreatePreviewBus(LONG hardwareBus) {
  // There is one preview bus at most. It is in none of the lists and is held by m_previewBus
  // alone, so the destructor releases it separately.
  if (m_previewBus) return S_FALSE;
  if (m_state.mode.load() & (0x2u | QKMODE_PLAYING)) return S_FALSE;
  CQKVMixerIn* bus = new (std::nothrow) CQKVMixerIn(this, BUSTYPE_PREVIEW, -3);
  if (bus == nullptr) return E_OUTOFMEMORY;
  // A number outside the hardware list is not an error: the bus is still made, just without a
  // route target.
  if (hardwareBus >= 0 && hardwareBus < ListCount(m_hardwareBusses))
    bus->SetRouteTarget(ListAt<IQKMixerIn>(m_hardwareBusses, hardwareBus));
  bus->AddRef();
  m_previewBus = bus;
  return S_OK;
}

// The master 0, then 1, 2, ... in list order over the main, input, FX and synth busses.
void CQKMixer::RenumberBusses() {
  // The master takes 0 without using up a number. With a master, two main busses and one input bus
  // the ids are 0, 1, 2 and 3, FX busses go on from 4, and m_busCounter ends as the next free
  // number.
  LONG next = 1;
  for (tQKLIST* list : {m_mainBusses, m_inputBusses, m_fxBusses, m_synthBusses})
    for (INT i = 0; i < ListCount(list); ++i) {
      auto* bus = static_cast<CQKBaseMixerIn*>(ListAt<IQKMixerIn>(list, i));
      bus->SetRoutingId(bus->GetBusType() == BUSTYPE_MASTER ? 0 : next++);
    }
  m_busCounter = next;
}

// ---- IUnknown and identity ----------------------------------------------------------------------

HRESULT CQKMixer::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Only these two interfaces are answered; for any other the caller's pointer has already been
  // set to null.
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQKMixer)) return E_NOINTERFACE;
  *out = static_cast<IQKMixer*>(this);
  AddRef();
  return S_OK;
}

ULONG CQKMixer::AddRef() { return m_refs.fetch_add(1) + 1; }

bool CQKMixer::TryAddRef() {
  ULONG n = m_refs.load();
  while (n != 0)
    if (m_refs.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

ULONG CQKMixer::Release() {
  // The subtraction is atomic and returns the old count, so just one caller sees the count reach
  // zero and destroys the mixer.
  ULONG n = m_refs.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return n;
}

HRESULT CQKMixer::NotifyDevice() {
  if (m_device) m_device->Notify();
  return S_OK;
}

HRESULT CQKMixer::QueryAudioInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  IUnknown* found = nullptr;
  if (IsEqualIID(riid, IID_IAudioClasses))
    found = m_classes;
  else if (IsEqualIID(riid, IID_IAudioClass))
    found = m_driverClass;
  else if (IsEqualIID(riid, IID_IAudioDevice))
    found = m_device;
  else if (IsEqualIID(riid, IID_IDriverModelDevice))
    found = m_driverModelDevice;
  // The mixer's own objects come first. An interface it knows but does not hold is passed on to
  // the owner, like an unknown one.
  if (found) {
    found->AddRef();
    *out = found;
    return S_OK;
  }
  if (m_owner) return m_owner->QueryAudioInterface(riid, out);
  *out = nullptr;
  return E_NOINTERFACE;
}

// Reading and clearing are one step, so a flag set at the same moment is either reported now or
// kept for the next call. The answer 1 equals S_FALSE, so a SUCCEEDED test cannot tell changed
// from unchanged.
HRESULT CQKMixer::GetConfigChanged() { return m_changeFlags.exchange(0) != 0 ? 1 : 0; }

// ---- state tests --------------------------------------------------------------------------------

HRESULT CQKMixer::IsConnected() { return StateTest(m_state.mode.load() & QKMODE_CONNECTED); }
// True when either the playback or the recording side is connected; IsConnected looks at playback
// alone.
HRESULT CQKMixer::IsPlayPrepared() {
  return StateTest(m_state.mode.load() & (QKMODE_CONNECTED | QKMODE_RECORD_CONNECTED));
}
HRESULT CQKMixer::IsHostAttached() { return StateTest(m_state.host.load() & QKHOST_RENDER_HOST); }
HRESULT CQKMixer::IsSuspended() { return StateTest(m_bracket.IsSuspended()); }
HRESULT CQKMixer::ArePlaybackPortsAttached() { return StateTest(m_state.midi.load() & QKMIDI_PLAYBACK_ATTACHED); }
HRESULT CQKMixer::IsPlaying() { return StateTest(m_state.mode.load() & QKMODE_PLAYING); }
// Port monitoring counts as recording here; IsPortMonitoring tells the two apart.
HRESULT CQKMixer::IsRecording() { return StateTest(m_state.mode.load() & (QKMODE_RECORDING | QKMODE_PORT_MONITOR)); }
HRESULT CQKMixer::SetModeFlag(DWORD on) {
  StoreStateBit(m_state.mode, QKMODE_MODE_FLAG, on);
  return S_OK;
}
HRESULT CQKMixer::IsMIDIHostAttached() { return StateTest(m_state.host.load() & QKHOST_MIDI_HOST); }
HRESULT CQKMixer::IsPortMonitoring() { return StateTest(m_state.mode.load() & QKMODE_PORT_MONITOR); }
HRESULT CQKMixer::IsMonitorActive() { return StateTest(m_state.mode.load() & QKMODE_MONITOR_MIDI); }
HRESULT CQKMixer::AreAudioDevicesOpen() { return StateTest(m_state.run.load() & QKRUN_AUDIO_OPEN); }
HRESULT CQKMixer::IsRunning() { return StateTest(m_state.mode.load() & QKMODE_TRANSPORT_RUNNING); }
HRESULT CQKMixer::IsPreviewMIDIRunning() { return StateTest(m_state.midi.load() & QKMIDI_PREVIEW_RUNNING); }
HRESULT CQKMixer::HasOverrun() { return StateTest(m_state.run.load() & QKRUN_OVERRUN); }
HRESULT CQKMixer::IsHostStreamOpen() { return StateTest(m_state.host.load() & QKHOST_STREAM_OPEN); }

// ---- names and configuration --------------------------------------------------------------------

HRESULT CQKMixer::GetName(LPWSTR buffer, LONG count) {
  // Tested before the pointer, so a null buffer with a count of 0 succeeds and writes nothing.
  if (count < 1) return S_OK;
  if (buffer == nullptr) return E_POINTER;
  QkMixerCopyText(buffer, static_cast<size_t>(count), m_name);
  return S_OK;
}

// Texts of 260 characters or more keep their first 258.
HRESULT CQKMixer::SetName(LPCWSTR text) {
  // A null text leaves the present name as it is; an empty one clears it.
  if (text == nullptr) return S_OK;
  size_t length = 0;
  while (length < 260 && text[length] != 0) ++length;
  // The scan above stops at 260, so a longer text is never read further. 259 characters are kept
  // whole with the terminator in the last element of m_name; 260 or more put it at index 258.
  size_t keep = length >= 260 ? 258 : length;
  for (size_t i = 0; i < keep; ++i) m_name[i] = text[i];
  m_name[keep] = 0;
  return S_OK;
}

HRESULT CQKMixer::GetConfiguration(EMIXERTYPE* type, DWORD* channels, DWORD* pairs, LONG* mainBusses,
                                   LONG* fxBusses) {
  // Each output is optional and skipped when null. The pair count rounds up as in CreateMasterBus,
  // and the main bus count leaves out the master.
  if (type) *type = m_type;
  if (channels) *channels = m_masterChannels;
  if (pairs) *pairs = (m_masterChannels + 1) / 2;
  if (mainBusses) *mainBusses = NumBusTypePorts(BUSTYPE_MAIN);
  if (fxBusses) *fxBusses = ListCount(m_fxBusses);
  return S_OK;
}

HRESULT CQKMixer::GetMixerType(EMIXERTYPE* type) {
  if (type == nullptr) return E_POINTER;
  *type = m_type;
  return S_OK;
}

LONG CQKMixer::NumBusTypePorts(EBUSTYPE kind) {
  switch (kind) {
    case BUSTYPE_HARDWARE: return ListCount(m_hardwareBusses);
    // The master sits in the main list but is not counted: five entries give 4, and an empty list
    // gives 0 rather than -1.
    case BUSTYPE_MAIN: return ListCount(m_mainBusses) > 0 ? ListCount(m_mainBusses) - 1 : 0;
    case BUSTYPE_FX: return ListCount(m_fxBusses);
    case BUSTYPE_SYNTH: return ListCount(m_synthBusses);
    case BUSTYPE_OUTPUT_PORTS: return ListCount(m_ports);
    case BUSTYPE_INPUT: return ListCount(m_inputBusses);
    // Fixed answers: they do not look at whether the bus has been made.
    case BUSTYPE_MASTER:
    case BUSTYPE_PREVIEW: return 1;
    default: return 0;
  }
}

HRESULT CQKMixer::GetFormat(WAVEFORMATEX* mix, WAVEFORMATEX* device) {
  Lock();  // a push or pop of the host callback changes both
  if (mix) {
    *mix = m_cb.wfxMix;
    // The copy is a bare WAVEFORMATEX, so it must not announce extra format bytes behind it.
    mix->cbSize = 0;
  }
  if (device) {
    *device = m_deviceFormat;
    device->cbSize = 0;
  }
  Unlock();
  return S_OK;
}

// ---- options ------------------------------------------------------------------------------------

HRESULT CQKMixer::SetTrueRms(DWORD on) {
  StoreStateBit(m_options, QKOPT_TRUE_RMS, on);
  return S_OK;
}
DWORD CQKMixer::GetTrueRms() { return (m_options.load() & QKOPT_TRUE_RMS) ? 1 : 0; }
HRESULT CQKMixer::SetMeterMode(DWORD mode) {
  m_meterMode.store(mode);
  return S_OK;
}
DWORD CQKMixer::GetMeterMode() { return m_meterMode.load(); }

// Stores the bit, then tells every prepared hardware bus.
HRESULT CQKMixer::SetReverse(DWORD on) {
  StoreStateBit(m_options, QKOPT_REVERSE, on);
  DWORD reverse = (m_options.load() & QKOPT_REVERSE) ? 1 : 0;
  for (INT i = 0; i < ListCount(m_hardwareBusses); ++i) {
    auto* bus = static_cast<CQKBaseMixerIn*>(ListAt<IQKMixerIn>(m_hardwareBusses, i));
    // Busses that are not prepared are passed over; the option bit itself is stored for the mixer
    // either way.
    if (bus->Flags() & QKBUS_PREPARED) bus->SetReverse(reverse);
  }
  return S_OK;
}

HRESULT CQKMixer::GetReverse(DWORD* on) {
  if (on == nullptr) return E_POINTER;
  *on = (m_options.load() & QKOPT_REVERSE) ? 1 : 0;
  return S_OK;
}

HRESULT CQKMixer::SetRunFlag22(DWORD on) {
  StoreStateBit(m_state.run, QKRUN_FLAG22, on);
  return S_OK;
}
HRESULT CQKMixer::IsRunFlag22() { return StateTest(m_state.run.load() & QKRUN_FLAG22); }
HRESULT CQKMixer::SetRunFlag23(DWORD on) {
  StoreStateBit(m_state.run, QKRUN_FLAG23, on);
  return S_OK;
}
HRESULT CQKMixer::IsRunFlag23() { return StateTest(m_state.run.load() & QKRUN_FLAG23); }
HRESULT CQKMixer::SetTransportMetronome(DWORD on) {
  StoreStateBit(m_options, QKOPT_TRANSPORT_METRONOME, on);
  return S_OK;
}
HRESULT CQKMixer::IsTransportMetronome() { return StateTest(m_options.load() & QKOPT_TRANSPORT_METRONOME); }

int CQKMixer::OpenGuard() {
  // Open audio devices are tested first because they need the whole update bracket; a disconnect
  // is used only when something is connected with the audio closed. The caller hands the returned
  // kind to CloseGuard, which does not look at the state bits again.
  if (m_state.run.load() & QKRUN_AUDIO_OPEN) {
    BeginUpdate();
    return kGuardBracket;
  }
  if (m_state.mode.load() & (QKMODE_CONNECTED | QKMODE_RECORD_CONNECTED)) {
    DisconnectDevices();
    return kGuardReconnect;
  }
  return kGuardNone;
}

HRESULT CQKMixer::CloseGuard(int guard) {
  if (guard == kGuardBracket) return EndUpdate();
  if (guard == kGuardReconnect) return ConnectDevices();
  return S_OK;
}

// Stored inside the guard, then handed to the effect graph of every bus that has one, in the
// order main, input, FX, synth busses.
HRESULT CQKMixer::SetGraphOption(DWORD value) {
  // An unchanged value returns before the guard, so playing devices are not interrupted for
  // nothing.
  if (m_graphOption.load() == value) return S_FALSE;
  int guard = OpenGuard();
  m_graphOption.store(value);
  CloseGuard(guard);
  for (tQKLIST* list : {m_mainBusses, m_inputBusses, m_fxBusses, m_synthBusses}) {
    for (INT i = 0; i < ListCount(list); ++i) {
      IQKMixerIn* bus = ListAt<IQKMixerIn>(list, i);
      // Serves as the test for an effect graph: a bus that does not answer S_OK is skipped, not
      // treated as a failure.
      if (bus->GetGraphLatency(nullptr, -1) != S_OK) continue;
      IUnknown* graph = nullptr;
      HRESULT hr = bus->GetTrackGraph(&graph, -1);
      if (FAILED(hr)) return hr;
      if (graph == nullptr) return E_UNEXPECTED;
      hr = static_cast<IQKBusGraph*>(graph)->SetGraphOption(value);
      graph->Release();
      // The first failure ends the walk with the option already stored and the busses before this
      // one already switched.
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}
DWORD CQKMixer::GetGraphOption() { return m_graphOption.load(); }

// (format, toPorts, flags): the device object takes it when there is one; else every main bus's
// operation 73, or every port's operation 43; the first failure stops the walk.
HRESULT CQKMixer::ForwardBusSetting(ULONGLONG a, DWORD toPorts, ULONGLONG c) {
  // The device object gets the raw values, and toPorts plays no part on this path.
  if (m_device) return m_device->ForwardSetting(a, c);
  // Without a device object the first argument is a pointer to a WAVEFORMATEX carried as an
  // integer. It must stay valid for the whole walk.
  const auto* format = reinterpret_cast<const WAVEFORMATEX*>(static_cast<uintptr_t>(a));
  DWORD flags = static_cast<DWORD>(c);
  if (toPorts == 0) {
    for (INT i = 0; i < ListCount(m_mainBusses); ++i) {
      HRESULT hr = ListAt<IQKMixerIn>(m_mainBusses, i)->TestDeviceFormat(format, flags);
      if (FAILED(hr)) return hr;
    }
  } else {
    for (INT i = 0; i < ListCount(m_ports); ++i) {
      HRESULT hr = ListAt<IQKMixerOut>(m_ports, i)->CheckFormat(format, flags);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

// ---- host values --------------------------------------------------------------------------------

HRESULT CQKMixer::SetGraphTimeCallback(QkGraphTimeCallback callback, ULONGLONG context) {
  // Setting a null callback switches the query off: CallGraphTime then answers 1 and leaves the
  // caller's time untouched.
  m_graphTimeCallback = callback;
  m_graphTimeContext = context;
  return S_OK;
}

HRESULT CQKMixer::CallGraphTime(IQKMixerIn* bus, DWORD argument, LONGLONG* time) {
  if (m_graphTimeCallback == nullptr) return 1;
  return m_graphTimeCallback(this, bus, argument, time, m_graphTimeContext);
}

HRESULT CQKMixer::SetHostWindow(HWND window) {
  m_hostWindow.store(window);
  ULONGLONG value = reinterpret_cast<uintptr_t>(window);
  // The source gets the window as a plain number. A mixer built on the registry has neither object
  // and only stores it.
  if (m_driverClass) m_driverClass->SetUserData(value);
  if (m_device) m_device->SetUserData(value);
  return S_OK;
}

HRESULT CQKMixer::SetHostValue(DWORD value) {
  m_hostValue.store(value);
  return S_OK;
}

HWND CQKMixer::GetHostWindow() { return m_hostWindow.load(); }

// Under the lock: the driver-model device decides the new state (bit 0 of its answer); without
// one the argument does.
HRESULT CQKMixer::SetProcessingEnabled(DWORD on) {
  bool want = on != 0;
  // A first look without the lock, so that asking for the state already in force costs no wait.
  if (((m_state.run.load() & QKRUN_PROCESSING) != 0) == want) return S_OK;
  // Remembered in a local so that the unlock below matches the lock taken here, even if the lock
  // comes into being in the meantime.
  bool locked = m_lock.IsInitialized();
  if (locked) m_lock.Lock();
  // Looked at again under the lock: two callers asking for the same state ask the device once.
  if (((m_state.run.load() & QKRUN_PROCESSING) != 0) != want) {
    DWORD state = on & 1;
    if (m_driverModelDevice) state = static_cast<DWORD>(m_driverModelDevice->EnableProcessing(on)) & 1;
    StoreStateBit(m_state.run, QKRUN_PROCESSING, state);
  }
  if (locked) m_lock.Unlock();
  return S_OK;
}

// A mixer whose Init did not run (or failed before the lock was made) has nothing to lock.
void CQKMixer::Lock() {
  if (m_lock.IsInitialized()) m_lock.Lock();
}
void CQKMixer::Unlock() {
  if (m_lock.IsInitialized()) m_lock.Unlock();
}
HRESULT CQKMixer::BeginUpdate() { return m_bracket.BeginUpdate(); }
HRESULT CQKMixer::EndUpdate() { return m_bracket.EndUpdate(); }
HRESULT CQKMixer::Suspend() { return m_bracket.Suspend(); }
HRESULT CQKMixer::Resume() { return m_bracket.Resume(); }

// ---- the bracket's callees ----------------------------------------------------------------------
// The MIDI and monitoring steps are in qkmixermidi.cpp.

// The bracket's position snapshot: the clock hardware bus's play position, when there is one.
bool CQKMixer::GetClockPosition(LONGLONG* position) {
  *position = 0;
  // Without a clock bus the answer is false and the position stays 0, so the caller has to test
  // the result before using the value.
  CQKMixerIn* clock = ClockBus();
  return clock != nullptr && SUCCEEDED(clock->GetPlayPosition(position));
}
HRESULT CQKMixer::ReapplyPlayLength() { return SetPlayLength(m_playLength); }

// Host message 10, main playback stopped (only with a host callback).
void CQKMixer::NotifyHostStopped() {
  // Tested first because building the record takes the mixer lock for a copy that would be of no
  // use without a callback.
  if (!HasHostCallback()) return;
  _tmixercb r = HostMessageRecord(0);
  CallHost(&r, MIXERCB_STOPPED);
}
