// The mixer manager: driver models from the audio driver-class registry, their settings
// (enabled, preview port, default main-bus routing) and the mixers made over them.
#include "engine/manager/qkmixermanager.h"
#include "engine/manager/qkmidiclasses.h"

#include "engine/mixer/qkmixer.h"

namespace {

// The lists hold pointers to records, not the records, so whoever empties a list must delete the
// records too. The index is not checked; callers stay below Count.
template <class T>
T* At(tQKLIST* list, INT i) {
  return reinterpret_cast<T**>(list->items)[i];
}
// A list that was not created counts as empty, so the loops below need no null test of their own.
INT Count(tQKLIST* list) { return list ? list->itemCount : 0; }

// Exact comparison, case included. The loop stops at the first difference or at the end of a, and
// the last pair decides: "ab" against "abc" ends on 0 and 'c' and is unequal. A null text equals
// nothing, not even another null.
bool SameText(const WCHAR* a, const WCHAR* b) {
  if (!a || !b) return false;
  for (; *a && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// The default routing of a new mixer by the manager flags' field 0xF0000.
QkRoutingRecord* NewRouting(DWORD outputs, DWORD flags) {
  auto* r = new (std::nothrow) QkRoutingRecord{};
  if (!r) return nullptr;
  // The id is the mode that CurrentRouting searches for, so this record serves mode 1.
  r->id = 1;
  r->count = kQkRoutingValues;
  const DWORD field = flags & 0xF0000u;
  // With field 0 the busses are spread over the outputs: 2 outputs give 0, 1, 0, 1 and so on. With
  // 0x10000 bus 0 gets output 0 and the others 0x80000000, a link to bus 0 that SafeRouting
  // resolves. Other fields send all of them to output 0.
  for (DWORD k = 0; k < kQkRoutingValues; ++k) {
    if (field == 0)
      r->values[k] = outputs ? k % outputs : 0;
    else if (field == 0x10000u)
      r->values[k] = k == 0 ? 0 : 0x80000000u;
    else
      r->values[k] = 0;
  }
  return r;
}

tQKLIST* NewRoutingList(DWORD outputs, DWORD flags) {
  tQKLIST* list = nullptr;
  if (FAILED(QkList_CreateExZ(&list, sizeof(void*), -1, -1, QKLIST_ANYTHREAD, 0, 0, 0))) return nullptr;
  QkRoutingRecord* r = NewRouting(outputs, flags);
  // The list stores the pointer, hence &r. If the record or its entry fails, both are freed here
  // and the caller sees null.
  if (!r || FAILED(QkList_InsertList(list, -1, &r, 1))) {
    delete r;
    QkList_Destroy(list);
    return nullptr;
  }
  return list;
}

void FreeRoutingList(tQKLIST*& list) {
  // Destroying the list would free the pointers but not the records, so those go first. The
  // parameter is a reference so that the caller's pointer ends up null.
  for (INT i = 0; i < Count(list); ++i) delete At<QkRoutingRecord>(list, i);
  QkList_Destroy(list);
  list = nullptr;
}

template <class E, class D>
DWORD CountEntries(E* e) {
  // Counts by walking to the end. The enumeration is used up afterwards, and releasing it is left
  // to the caller.
  DWORD n = 0;
  D* d = nullptr;
  while (e->Next(1, &d, nullptr) == S_OK && d) {
    d->Release();
    d = nullptr;
    ++n;
  }
  return n;
}

// The index-th device of an enumeration names itself; S_FALSE when there is none.
template <class E, class D>
HRESULT NameAt(E* e, DWORD index, LPWSTR name, DWORD chars) {
  D* d = nullptr;
  for (DWORD i = 0;; ++i) {
    if (e->Next(1, &d, nullptr) != S_OK || !d) return S_FALSE;
    // Leaves the loop with d still counted, so the name can be read before the release below.
    if (i == index) break;
    d->Release();
    d = nullptr;
  }
  WCHAR text[260] = {};
  d->GetDisplayName(text, 260);
  d->Release();
  return QkMgrCopyName(name, chars, text);
}

template <class E, class D>
HRESULT FindIn(E* e, DWORD* index, LPCWSTR name) {
  D* d = nullptr;
  for (DWORD i = 0; e->Next(1, &d, nullptr) == S_OK && d; ++i) {
    WCHAR text[260] = {};
    d->GetDisplayName(text, 260);
    d->Release();
    d = nullptr;
    // The first device with the name wins. *index is written on a match only; FindPortIn has
    // already set it to 0xFFFFFFFF for the other case.
    if (SameText(text, name)) {
      *index = i;
      return S_OK;
    }
  }
  return QK_E_NOTFOUND;
}

// A driver class lists its devices while they are acquired.
struct DeviceHold {
  IAudioClass* cls = nullptr;
  // Chosen for sources that are not an IAudioClass, such as a single device or the whole registry:
  // nothing is acquired and the destructor has nothing to release.
  explicit DeviceHold(IUnknown*) {}
  explicit DeviceHold(IAudioClass* c) : cls(c) {
    // After a failed acquire the pointer is dropped, so the destructor makes no ReleaseDevices
    // call without a matching acquire. The caller goes on and enumerates all the same.
    if (FAILED(cls->AcquireDevices())) cls = nullptr;
  }
  // A copy would release the same devices a second time.
  DeviceHold(const DeviceHold&) = delete;
  DeviceHold& operator=(const DeviceHold&) = delete;
  ~DeviceHold() {
    if (cls) cls->ReleaseDevices();
  }
};

// Port names and lookups over an object that hands out output and input enumerations.
template <class Source>
HRESULT PortName(Source* s, DWORD index, BOOL input, LPWSTR name, DWORD chars) {
  // Lives until the function returns, so the devices stay acquired during the whole enumeration,
  // on the early returns as well.
  DeviceHold hold(s);
  HRESULT hr;
  if (input) {
    IEnumAudioIn* e = nullptr;
    if (s->EnumInputs(&e) != S_OK || !e) return S_FALSE;
    hr = NameAt<IEnumAudioIn, IAudioIn>(e, index, name, chars);
    e->Release();
  } else {
    IEnumAudioOut* e = nullptr;
    if (s->EnumOutputs(&e) != S_OK || !e) return S_FALSE;
    hr = NameAt<IEnumAudioOut, IAudioOut>(e, index, name, chars);
    e->Release();
  }
  return hr;
}

template <class Source>
HRESULT FindPortIn(Source* s, DWORD* index, BOOL input, LPCWSTR name) {
  if (!index) return E_POINTER;
  *index = 0xFFFFFFFFu;
  DeviceHold hold(s);
  HRESULT hr;
  if (input) {
    IEnumAudioIn* e = nullptr;
    hr = s->EnumInputs(&e);
    // A failed enumeration is passed on as its own error, and an empty answer becomes
    // QK_E_NOTFOUND; PortName above answers S_FALSE for both.
    if (hr != S_OK || !e) return FAILED(hr) ? hr : QK_E_NOTFOUND;
    hr = FindIn<IEnumAudioIn, IAudioIn>(e, index, name);
    e->Release();
  } else {
    IEnumAudioOut* e = nullptr;
    hr = s->EnumOutputs(&e);
    if (hr != S_OK || !e) return FAILED(hr) ? hr : QK_E_NOTFOUND;
    hr = FindIn<IEnumAudioOut, IAudioOut>(e, index, name);
    e->Release();
  }
  return hr;
}

DWORD ClassFlags(DWORD flags) {
  // Pairs of manager flag and audio registry flag; the order differs, so a shift would not do.
  // Flags 0x5 become 0x1 | 0x20 = 0x21, and bits without a row are dropped.
  static const DWORD map[][2] = {{0x1, 0x1},   {0x2, 0x2},   {0x4, 0x20},  {0x8, 0x4},    {0x10, 0x40},
                                 {0x20, 0x8},  {0x40, 0x10}, {0x80, 0x80}, {0x100, 0x100}};
  DWORD out = 0;
  for (const auto& m : map)
    if (flags & m[0]) out |= m[1];
  return out;
}

}  // namespace

// ---- the manager ------------------------------------------------------------------------------------
CQKMixerManager::CQKMixerManager() = default;

CQKMixerManager::~CQKMixerManager() {
  // The models hold references to classes and devices of the registry, so they are freed before
  // the registry itself is released.
  for (INT i = 0; i < Count(m_audioModels); ++i) FreeAudioModel(At<QkAudioModelRecord>(m_audioModels, i));
  QkList_Destroy(m_audioModels);
  m_currentAudio = nullptr;
  if (m_audioClasses) m_audioClasses->Release();
  for (INT i = 0; i < Count(m_midiModels); ++i) {
    QkMIDIModelRecord* r = At<QkMIDIModelRecord>(m_midiModels, i);
    if (r->midiClass) r->midiClass->Release();
    // Each MIDI record owns one class reference and its flag array.
    delete[] r->flags;
    delete r;
  }
  QkList_Destroy(m_midiModels);
  m_currentMIDI = nullptr;
  if (m_midiClasses) m_midiClasses->Release();
  if (m_directMusic) m_directMusic->Release();
  if (m_midiHelper) m_midiHelper->Release();
}

// Frees a complete record as well as one that AddAudioModel gave up halfway, which is why devices,
// routings and class may each be missing.
void CQKMixerManager::FreeAudioModel(QkAudioModelRecord* r) {
  if (!r) return;
  for (INT d = 0; d < Count(r->devices); ++d) {
    QkDeviceRecord* dev = At<QkDeviceRecord>(r->devices, d);
    if (dev->device) dev->device->Release();
    FreeRoutingList(dev->routings);
    delete dev;
  }
  QkList_Destroy(r->devices);
  FreeRoutingList(r->routings);
  if (r->audioClass) r->audioClass->Release();
  delete r;
}

HRESULT CQKMixerManager::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQKMixerManager)) return E_NOINTERFACE;
  *out = static_cast<IQKMixerManager*>(this);
  AddRef();
  return S_OK;
}

ULONG CQKMixerManager::AddRef() { return ++m_refs; }

ULONG CQKMixerManager::Release() {
  ULONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

// Has to come before Init to have an effect there, because BuildAudioModels and BuildMIDIModels
// hand the handle to the registries they create.
HRESULT CQKMixerManager::SetSettingsHandle(HQKMETRIC settings) {
  m_settings = settings;
  return S_OK;
}

HRESULT CQKMixerManager::Init(IQkProgress* progress, DWORD flags) {
  // The helper is made once and kept through later Init calls, so an attached mixer stays attached
  // when the models are built again.
  if (!m_midiHelper) {
    CMIDIHostHelper* helper = nullptr;
    if (FAILED(CMIDIHostHelper_Create(&helper))) return E_OUTOFMEMORY;
    // Stored through IMIDIClassHostHelper; SetMIDIHostMixer and ClearMIDIHostMixer cast back along
    // the same path.
    m_midiHelper = static_cast<IMIDIClassHostHelper*>(helper);
  }
  m_flags = flags;
  HRESULT hr = S_OK;
  // The low 12 bits ask for audio models and bits 12 to 19 for MIDI models. Flags with neither
  // part build nothing and succeed.
  if (flags & 0xFFFu) {
    hr = BuildAudioModels(progress);
    if (FAILED(hr)) return hr;
    // The first model is the current one until the host chooses (its routing, preview port and
    // devices are what the manager's own operations act on).
    if (Count(m_audioModels)) m_currentAudio = At<QkAudioModelRecord>(m_audioModels, 0);
  }
  if (flags & 0xFF000u) {
    // S_FALSE, which means that no MIDI model was found, is not a failure: Init goes on and the
    // value is replaced below.
    hr = BuildMIDIModels(progress);
    if (FAILED(hr)) return hr;
    // One DirectMusic object serves all later Init calls. It is kept only after SetDirectSound has
    // succeeded, so a failed attempt is repeated next time.
    if (!m_directMusic) {
      void* music = nullptr;
      hr = CoCreateInstance(CLSID_DirectMusic, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectMusic, &music);
      if (FAILED(hr)) return hr;
      IDirectMusic* dm = static_cast<IDirectMusic*>(music);
      hr = dm->SetDirectSound(nullptr, nullptr);
      if (FAILED(hr)) {
        dm->Release();
        return hr;
      }
      m_directMusic = dm;
    } else {
      hr = S_OK;
    }
  }
  return SUCCEEDED(hr) ? hr : S_OK;
}

namespace {
// The manager's MIDI flags as the MIDI registry's flags.
DWORD MIDIRegistryFlags(DWORD flags) {
  // Bits 12 to 15 move down to 0 to 3, so 0x3000 becomes 0x3.
  DWORD out = (flags >> 12) & 0xFu;  // 0x1000 mapper, 0x2000 MME, 0x4000, 0x8000 library kind 2
  // The finer bits count only together with 0x10000: 0x110000 gives 0x110, while 0x100000 alone
  // gives 0.
  if (flags & 0x10000u) {
    out |= 0x10u;
    if (flags & 0x100000u) out |= 0x100u;
    if (flags & 0x200000u) out |= 0x200u;
    if (flags & 0x400000u) out |= 0x400u;
    if (flags & 0x800000u) out |= 0x800u;
    // This one sets two registry bits, 0x1000 and 0x800.
    if (flags & 0x1000000u) out |= 0x1800u;
  }
  return out;
}

template <class Enum, class Device>
DWORD CountMIDIDevices(IMIDIClass* c, HRESULT (IMIDIClass::*enumerate)(Enum**)) {
  // The member pointer selects the direction, so one function counts inputs and outputs. An
  // enumeration that does not answer S_OK counts as no devices.
  Enum* e = nullptr;
  if ((c->*enumerate)(&e) != S_OK || !e) return 0;
  DWORD n = 0;
  Device* d = nullptr;
  while (e->Next(1, &d, nullptr) == S_OK && d) {
    d->Release();
    d = nullptr;
    ++n;
  }
  e->Release();
  return n;
}
}  // namespace

HRESULT CQKMixerManager::SetMIDIHostMixer(IQKMixer* mixer) {
  // Before the first successful part of Init there is no helper, and the mixer is not remembered
  // for later. A null mixer detaches the current one.
  if (!m_midiHelper) return S_FALSE;
  static_cast<CMIDIHostHelper*>(static_cast<IMIDIClassHostHelper*>(m_midiHelper))->AttachMixer(mixer);
  return S_OK;
}

HRESULT CQKMixerManager::ClearMIDIHostMixer(IQKMixer* mixer) {
  if (!m_midiHelper || !mixer) return S_FALSE;
  // Lets go only if this very mixer is attached, so a mixer on its way out cannot detach the one
  // that replaced it.
  return static_cast<CMIDIHostHelper*>(static_cast<IMIDIClassHostHelper*>(m_midiHelper))->DetachMixer(mixer)
             ? S_OK
             : S_FALSE;
}

HRESULT CQKMixerManager::BuildMIDIModels(IQkProgress* progress) {
  // The old registry goes before the new one is made; after a failure below the manager has none,
  // and EnumMIDIDriverModels answers E_NOINTERFACE.
  if (m_midiClasses) {
    m_midiClasses->Release();
    m_midiClasses = nullptr;
  }
  IMIDIClasses* registry = nullptr;
  HRESULT hr = CMIDIClasses_CreateInstance(IID_IMIDIClasses, reinterpret_cast<void**>(&registry));
  if (FAILED(hr)) return hr;
  registry->SetSettingsHandle(m_settings);
  // The helper is passed in here so that the driver classes can reach the host; Init therefore
  // creates it before it calls this function.
  hr = registry->Init(MIDIRegistryFlags(m_flags), m_midiHelper, progress);
  if (FAILED(hr)) {
    registry->Release();
    return hr;
  }
  m_midiClasses = registry;
  if (!m_midiModels) {
    hr = QkList_CreateExZ(&m_midiModels, sizeof(void*), -1, -1, QKLIST_ANYTHREAD, 0, 0, 0);
    if (FAILED(hr)) {
      // Cleared together with the release, otherwise the destructor would release the registry
      // again.
      m_midiClasses = nullptr;
      registry->Release();
      return hr;
    }
  }
  IEnumMIDIClasses* e = nullptr;
  hr = registry->EnumClasses(&e);
  if (FAILED(hr)) return hr;
  IMIDIClass* c = nullptr;
  while (e->Next(1, &c, nullptr) == S_OK && c) {
    hr = AddMIDIModel(c);
    // AddMIDIModel takes a reference of its own, so the enumeration's is given back whether or not
    // the model was added.
    c->Release();
    c = nullptr;
    if (FAILED(hr)) break;
  }
  e->Release();
  if (FAILED(hr)) return hr;
  return Count(m_midiModels) ? S_OK : S_FALSE;
}

HRESULT CQKMixerManager::AddMIDIModel(IUnknown* unknown) {
  auto* cls = static_cast<IMIDIClass*>(unknown);
  auto* r = new (std::nothrow) QkMIDIModelRecord{};
  if (!r) return E_OUTOFMEMORY;
  r->midiClass = cls;
  cls->AddRef();
  r->kind = cls->GetClassKind();
  cls->GetName(r->name, 260);
  r->name[259] = 0;
  // Counted once, when the model is added. These counts fix the layout of the flag array and bound
  // each later access to it.
  r->outputs = CountMIDIDevices<IEnumMIDIOut, IMIDIOut>(cls, &IMIDIClass::EnumOutputs);
  r->inputs = CountMIDIDevices<IEnumMIDIIn, IMIDIIn>(cls, &IMIDIClass::EnumInputs);
  // One zeroed array holds the output flags and after them the input flags, so all ports start
  // inactive. With 3 outputs and 2 inputs, input 0 is at index 3. The extra entry keeps the size
  // above zero for a class without devices.
  r->flags = new (std::nothrow) DWORD[size_t(r->outputs) + r->inputs + 1]();
  HRESULT hr = r->flags ? QkList_InsertList(m_midiModels, -1, &r, 1) : E_OUTOFMEMORY;
  // The record is not in the list in this case, so the destructor will not find it and it has to
  // be taken apart here.
  if (FAILED(hr)) {
    cls->Release();
    delete[] r->flags;
    delete r;
  }
  return hr;
}

HRESULT CQKMixerManager::BuildAudioModels(IQkProgress* progress) {
  if (m_audioClasses) {
    m_audioClasses->Release();
    m_audioClasses = nullptr;
  }
  IAudioClasses* registry = nullptr;
  HRESULT hr = CAudioClasses_Create(&registry);
  if (FAILED(hr)) return hr;
  registry->SetSettingsHandle(m_settings);
  hr = registry->Init(ClassFlags(m_flags), progress);
  if (FAILED(hr)) {
    registry->Release();
    return hr;
  }
  m_audioClasses = registry;
  if (!m_audioModels) {
    hr = QkList_CreateExZ(&m_audioModels, sizeof(void*), -1, -1, QKLIST_ANYTHREAD, 0, 0, 0);
    if (FAILED(hr)) {
      m_audioClasses = nullptr;
      registry->Release();
      return hr;
    }
  }
  IEnumAudioClasses* e = nullptr;
  hr = S_OK;
  // A registry that lists no classes is no error at this point; it shows at the end as an empty
  // model list.
  if (registry->EnumClasses(&e) == S_OK && e) {
    IAudioClass* c = nullptr;
    while (e->Next(1, &c, nullptr) == S_OK && c) {
      hr = AddAudioModel(c);
      c->Release();
      c = nullptr;
      if (FAILED(hr)) break;
    }
    e->Release();
  }
  if (FAILED(hr)) return hr;
  // No audio model at all fails Init, while BuildMIDIModels answers S_FALSE in the same case.
  return Count(m_audioModels) ? hr : E_FAIL;
}

HRESULT CQKMixerManager::AddAudioModel(IAudioClass* cls) {
  auto* r = new (std::nothrow) QkAudioModelRecord{};
  if (!r) return E_OUTOFMEMORY;
  r->audioClass = cls;
  cls->AddRef();
  r->kind = QKDRV_NONE;
  cls->GetClassKind(&r->kind);
  cls->GetName(r->name, 260);
  r->name[259] = 0;
  r->enabled = 1;
  HRESULT hr = S_OK;
  IEnumAudioDevs* devs = nullptr;
  // A class that cannot list devices is one model by itself: port counts and routing go into the
  // model record, and devices stays null. That null is how CEnumDrvModel::Next tells the two forms
  // apart.
  if (FAILED(cls->EnumDevices(&devs)) || !devs) {
    cls->GetDeviceCounts(&r->outputs, &r->inputs);
    r->routings = NewRoutingList(r->outputs, m_flags);
    if (!r->routings) hr = E_OUTOFMEMORY;
  } else {
    hr = QkList_CreateExZ(&r->devices, sizeof(void*), -1, -1, QKLIST_ANYTHREAD, 0, 0, 0);
    IAudioDevice* d = nullptr;
    while (SUCCEEDED(hr) && devs->Next(1, &d, nullptr) == S_OK && d) {
      auto* dev = new (std::nothrow) QkDeviceRecord{};
      // If a device cannot be recorded the loop ends without an error, and the model keeps the
      // devices added so far.
      if (!dev || FAILED(QkList_InsertList(r->devices, -1, &dev, 1))) {
        delete dev;
        d->Release();
        break;
      }
      // The record keeps this reference and FreeAudioModel gives it back; d is cleared so that the
      // next call starts from null.
      dev->device = d;  // the enumeration's reference
      d = nullptr;
      dev->kind = QKDRV_NONE;
      dev->device->GetClassKind(&dev->kind);
      dev->device->GetDeviceName(dev->name, 260);
      dev->name[259] = 0;
      dev->enabled = 1;
      IEnumAudioOut* outs = nullptr;
      if (dev->device->EnumOutputs(&outs) == S_OK && outs) {
        dev->outputs = CountEntries<IEnumAudioOut, IAudioOut>(outs);
        outs->Release();
        // A device whose outputs cannot be enumerated gets no routing list. CurrentRouting then
        // finds nothing for it, and CreateMixer answers E_UNEXPECTED.
        dev->routings = NewRoutingList(dev->outputs, m_flags);
      }
      IEnumAudioIn* ins = nullptr;
      if (dev->device->EnumInputs(&ins) == S_OK && ins) {
        dev->inputs = CountEntries<IEnumAudioIn, IAudioIn>(ins);
        ins->Release();
      }
    }
    devs->Release();
  }
  // From here the list owns the record. When hr is already a failure or the insert fails, the
  // record and all it holds is freed.
  if (SUCCEEDED(hr)) hr = QkList_InsertList(m_audioModels, -1, &r, 1);
  if (FAILED(hr)) {
    FreeAudioModel(r);
    return hr;
  }
  return S_OK;
}

HRESULT CQKMixerManager::GetInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IUnknown* found = nullptr;
  if (IsEqualIID(riid, IID_IAudioClasses))
    found = m_audioClasses;
  else if (IsEqualIID(riid, IID_IMIDIClasses))
    found = m_midiClasses;
  else if (IsEqualIID(riid, IID_IDirectMusic))
    found = m_directMusic;
  if (!found) return E_NOINTERFACE;
  // The caller receives a reference of its own; the manager keeps the one it has.
  found->AddRef();
  *out = found;
  return S_OK;
}

HRESULT CQKMixerManager::SupportsKind(DWORD kind) { return kind == 16 ? S_OK : S_FALSE; }

HRESULT CQKMixerManager::GetKindValue(DWORD kind, DWORD* value) {
  if (kind != 16) return S_FALSE;
  if (!value) return E_POINTER;
  // No driver library of this system offers the kind's record: the value is 0.
  *value = m_kindValue ? *m_kindValue : 0;
  return S_OK;
}

QkRoutingRecord* CQKMixerManager::CurrentRouting(DWORD mode, DWORD* outputs) {
  QkAudioModelRecord* m = m_currentAudio;
  if (!m) return nullptr;
  // The model's own list is the starting point. If the model has devices, the list of the current
  // device takes its place, together with its output count.
  tQKLIST* list = m->routings;
  DWORD* current = &m->currentRouting;
  if (outputs) *outputs = m->outputs;
  if (Count(m->devices)) {
    if (m->currentDevice >= static_cast<DWORD>(Count(m->devices))) return nullptr;
    QkDeviceRecord* d = At<QkDeviceRecord>(m->devices, static_cast<INT>(m->currentDevice));
    list = d->routings;
    current = &d->currentRouting;
    if (outputs) *outputs = d->outputs;
  }
  for (INT i = 0; i < Count(list); ++i) {
    QkRoutingRecord* r = At<QkRoutingRecord>(list, i);
    // A hit also records the position as the current routing, so even GetBusRouting changes that
    // field.
    if (r->id == mode) {
      *current = static_cast<DWORD>(i);
      return r;
    }
  }
  return nullptr;
}

HRESULT CQKMixerManager::GetBusRouting(DWORD mode, DWORD* values, DWORD count) {
  QkRoutingRecord* r = CurrentRouting(mode, nullptr);
  if (!r) return S_FALSE;
  if (!values && count) return E_POINTER;
  // Entries past the stored ones read as 0, so the whole of the caller's array is filled;
  // SetBusRouting ignores such entries.
  for (DWORD k = 0; k < count; ++k) values[k] = k < kQkRoutingValues ? r->values[k] : 0;
  return S_OK;
}

HRESULT CQKMixerManager::SetBusRouting(DWORD mode, const DWORD* values, DWORD count) {
  QkRoutingRecord* r = CurrentRouting(mode, nullptr);
  if (!r) return S_FALSE;
  if (!values && count) return E_POINTER;
  for (DWORD k = 0; k < count && k < kQkRoutingValues; ++k) r->values[k] = values[k];
  return S_OK;
}

// Turns a stored routing into plain output numbers, in order, so that a link can use the result of
// an earlier bus. On 2 outputs the values 1, 0x80000000, 5 become 1, 1, 0: the link takes bus 0's
// result, and 5 is out of range and becomes 2 % 2. Without outputs all results are 0.
void CQKMixerManager::SafeRouting(const DWORD* values, DWORD outputs, LONG* out) {
  for (DWORD k = 0; k < kQkRoutingValues; ++k) {
    DWORD v = values[k];
    // A link to an earlier pair plays where that pair plays.
    if ((v & 0x80000000u) && (v & 0x7FFFFFFFu) < k) v = static_cast<DWORD>(out[v & 0x7FFFFFFFu]);
    // What is still a link here points to its own or a later place, which has no result yet, so it
    // follows bus 0; bus 0 itself goes to output 0.
    if (v & 0x80000000u) v = k ? static_cast<DWORD>(out[0]) : 0;
    // The replacement is derived from the bus's position, not from the bad value, which spreads
    // such busses over the outputs.
    if (outputs && v >= outputs) v = k % outputs;
    if (!outputs) v = 0;
    out[k] = static_cast<LONG>(v);
  }
}

HRESULT CQKMixerManager::GetPortName(DWORD index, BOOL input, LPWSTR name, DWORD chars) {
  if (!m_audioClasses) return S_FALSE;
  return PortName(m_audioClasses, index, input, name, chars);
}

HRESULT CQKMixerManager::FindPort(DWORD* index, BOOL input, LPCWSTR name) {
  if (!m_audioClasses) {
    // The index is set even without a registry, so a caller that looks only at the index sees "not
    // found".
    if (index) *index = 0xFFFFFFFFu;
    return QK_E_NOTFOUND;
  }
  return FindPortIn(m_audioClasses, index, input, name);
}

HRESULT CQKMixerManager::GetPreviewPort(DWORD* port) {
  if (!port) return E_POINTER;
  *port = m_currentAudio ? m_currentAudio->previewPort : 0;
  return m_currentAudio ? S_OK : S_FALSE;
}

HRESULT CQKMixerManager::SetPreviewPort(DWORD port) {
  if (!m_currentAudio) return S_FALSE;
  m_currentAudio->previewPort = port;
  return S_OK;
}

HRESULT CQKMixerManager::CreateMixer(IQKMixer** out, DWORD channels, DWORD busCount, DWORD mode) {
  if (!out) return E_POINTER;
  *out = nullptr;
  DWORD outputs = 0;
  // The default routing is kept for mode 1; a surround mixer starts from the same pairs.
  QkRoutingRecord* routing = CurrentRouting(mode, &outputs);
  // CurrentRouting writes outputs on each call, so the count matches the list that was searched
  // last.
  if (!routing && mode == MIXERTYPE_SURROUND) routing = CurrentRouting(MIXERTYPE_STEREO, &outputs);
  if (!routing) return E_UNEXPECTED;
  QkAudioModelRecord* m = m_currentAudio;
  CQKMixer* mixer = nullptr;
  // currentDevice needs no check here: CurrentRouting found a record above, and it does that only
  // for a device within the list.
  if (Count(m->devices))
    mixer = CQKMixer::CQKMixerForModel(Owner(), At<QkDeviceRecord>(m->devices, static_cast<INT>(m->currentDevice))->device);
  else
    mixer = CQKMixer::CQKMixerShared(Owner(), m->audioClass);
  if (!mixer) return E_OUTOFMEMORY;
  IQKMixer* itf = nullptr;
  HRESULT hr = mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf));
  if (FAILED(hr)) return hr;
  hr = mixer->Init(static_cast<EMIXERTYPE>(mode), channels, busCount);
  // The reference held by itf is the one the caller would have received, so a mixer that fails to
  // start is released through it.
  if (FAILED(hr)) {
    itf->Release();
    return hr;
  }
  LONG safe[kQkRoutingValues];
  // The stored values may be links or exceed the outputs, so the mixer gets the resolved copy and
  // the stored routing stays as it is.
  SafeRouting(routing->values, outputs, safe);
  itf->SetMainBusRouting(safe);
  itf->AddPreviewBus(static_cast<LONG>(m->previewPort), 0);
  *out = itf;
  return hr;
}

HRESULT CQKMixerManager::SelectDevice(LPCWSTR name) {
  QkAudioModelRecord* m = m_currentAudio;
  for (INT i = 0; m && i < Count(m->devices); ++i) {
    if (SameText(At<QkDeviceRecord>(m->devices, i)->name, name)) {
      // Later calls to CurrentRouting and CreateMixer work on this device; mixers that already
      // exist are not touched.
      m->currentDevice = static_cast<DWORD>(i);
      return S_OK;
    }
  }
  return S_FALSE;
}

HRESULT CQKMixerManager::GetCurrentDeviceName(LPWSTR name, DWORD chars) {
  QkAudioModelRecord* m = m_currentAudio;
  // For a model without devices the count is 0, so the comparison also covers that case.
  if (!m || m->currentDevice >= static_cast<DWORD>(Count(m->devices))) return S_FALSE;
  return QkMgrCopyName(name, chars, At<QkDeviceRecord>(m->devices, static_cast<INT>(m->currentDevice))->name);
}

HRESULT CQKMixerManager::CreateMixerOfType(IQKMixer** out, DWORD type, DWORD channels, DWORD busCount) {
  // Rows of type, channels and bus count. They replace the caller's numbers: type 3 gives 6
  // channels and 1 bus, in mode 2. A type without a row, such as 1, keeps what the caller passed.
  static const DWORD table[][3] = {{0, 2, 1}, {2, 3, 2}, {3, 6, 1}, {4, 8, 1}, {5, 12, 1}};
  for (const auto& t : table) {
    if (t[0] == type) {
      channels = t[1];
      busCount = t[2];
    }
  }
  // A mixer is made in mode 1 (stereo) or 2 (surround): the surround types 2 to 5 are mode 2
  // with their channel counts, type 0 is stereo.
  const DWORD mode = type == 0 ? 1 : (type >= 2 && type <= 5) ? 2 : type;
  return CreateMixer(out, channels, busCount, mode);
}

HRESULT CQKMixerManager::FindDriverModel(DWORD kind, LPCWSTR name, IMixerDriverModel** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IEnumDriverModel* e = nullptr;
  HRESULT hr = EnumDriverModels(&e);
  if (FAILED(hr)) return hr;
  // For these three kinds the first entry of the kind is taken and the name is not looked at; for
  // the others the name has to match as well.
  const bool byKind = kind == 0 || kind == 1 || kind == 13;
  IMixerDriverModel* m = nullptr;
  while (e->Next(1, &m, nullptr) == S_OK && m) {
    DWORD k = QKDRV_NONE;
    WCHAR text[260] = {};
    m->GetKind(&k);
    m->GetName(text, 260);
    if (k == kind && (byKind || SameText(text, name))) {
      *out = m;
      // The entry found is not released, as its reference goes to the caller.
      e->Release();
      return S_OK;
    }
    m->Release();
    m = nullptr;
  }
  e->Release();
  return S_FALSE;
}

HRESULT CQKMixerManager::EnumDriverModels(IEnumDriverModel** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* e = new (std::nothrow) CEnumDrvModel(this);
  if (!e) return E_OUTOFMEMORY;
  // The new enumerator starts without references; this call gives it the first one, which in turn
  // makes it hold the manager.
  return e->QueryInterface(IID_IEnumDriverModel, reinterpret_cast<void**>(out));
}

HRESULT CQKMixerManager::EnumMIDIDriverModels(IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_midiClasses) return E_NOINTERFACE;
  // The slot really receives an IEnumMIDIDriverModel pointer; callers cast the IUnknown back to
  // that type.
  return static_cast<IMIDIClasses*>(m_midiClasses)->EnumDriverModels(reinterpret_cast<IEnumMIDIDriverModel**>(out));
}

QkMIDIModelRecord* CQKMixerManager::MIDIModelOfKind(DWORD kind) {
  for (INT i = 0; i < Count(m_midiModels); ++i)
    if (At<QkMIDIModelRecord>(m_midiModels, i)->kind == kind) return At<QkMIDIModelRecord>(m_midiModels, i);
  return nullptr;
}

HRESULT CQKMixerManager::GetMIDIModelName(DWORD kind, LPWSTR name, DWORD chars) {
  QkMIDIModelRecord* r = MIDIModelOfKind(kind);
  return r ? QkMgrCopyName(name, chars, r->name) : S_FALSE;
}

// The incoming value of *count is not read, so flags must have room for all ports of that
// direction. Callers ask once with null flags to learn the number.
HRESULT CQKMixerManager::GetActiveMIDIPorts(DWORD kind, BOOL input, DWORD* flags, DWORD* count) {
  if (!count) return E_POINTER;
  *count = 0;
  QkMIDIModelRecord* r = MIDIModelOfKind(kind);
  const DWORD n = r ? (input ? r->inputs : r->outputs) : 0;
  // An unknown kind and a model with no ports in this direction look the same to the caller:
  // S_FALSE and a count of 0.
  if (!n) return S_FALSE;
  *count = n;
  if (flags)
    for (DWORD i = 0; i < n; ++i) flags[i] = r->flags[(input ? r->outputs : 0) + i];
  return S_OK;
}

HRESULT CQKMixerManager::SetActiveMIDIPorts(DWORD kind, BOOL input, const DWORD* flags, DWORD count) {
  QkMIDIModelRecord* r = MIDIModelOfKind(kind);
  const DWORD n = r ? (input ? r->inputs : r->outputs) : 0;
  if (!n) return S_FALSE;
  if (!flags && count) return E_POINTER;
  // Flags beyond the model's ports are ignored, and ports beyond count keep the flag they had.
  for (DWORD i = 0; i < count && i < n; ++i) r->flags[(input ? r->outputs : 0) + i] = flags[i];
  return S_OK;
}

namespace {
// The index-th device of a class's enumeration in one direction (counted), or null.
IUnknown* MIDIDeviceAt(IMIDIClass* c, BOOL input, DWORD index) {
  IUnknown* found = nullptr;
  if (input) {
    IEnumMIDIIn* e = nullptr;
    if (c->EnumInputs(&e) != S_OK || !e) return nullptr;
    IMIDIIn* d = nullptr;
    // Starts from the first device whatever position the class's enumeration has. Skip is left out
    // for index 0, where there is nothing to step over.
    e->Reset();
    if ((index == 0 || e->Skip(index) == S_OK) && e->Next(1, &d, nullptr) == S_OK) found = d;
    e->Release();
  } else {
    IEnumMIDIOut* e = nullptr;
    if (c->EnumOutputs(&e) != S_OK || !e) return nullptr;
    IMIDIOut* d = nullptr;
    e->Reset();
    if ((index == 0 || e->Skip(index) == S_OK) && e->Next(1, &d, nullptr) == S_OK) found = d;
    e->Release();
  }
  return found;
}

void MIDIDeviceName(IUnknown* d, BOOL input, LPWSTR name, DWORD chars) {
  // The pointer was made from one of these two types by MIDIDeviceAt, so input must have the same
  // value here as it had there.
  if (input) static_cast<IMIDIIn*>(d)->GetDeviceName(name, chars);
  else static_cast<IMIDIOut*>(d)->GetDeviceName(name, chars);
}
}  // namespace

HRESULT CQKMixerManager::GetMIDIPortName(DWORD kind, DWORD index, BOOL input, LPWSTR name, DWORD chars) {
  QkMIDIModelRecord* r = MIDIModelOfKind(kind);
  if (!r || !(input ? r->inputs : r->outputs)) return S_FALSE;
  IUnknown* d = MIDIDeviceAt(static_cast<IMIDIClass*>(r->midiClass), input, index);
  if (!d) return S_FALSE;
  MIDIDeviceName(d, input, name, chars);
  d->Release();
  return S_OK;
}

HRESULT CQKMixerManager::FindMIDIPort(DWORD kind, DWORD* index, BOOL input, LPCWSTR name) {
  if (!index) return E_POINTER;
  *index = 0xFFFFFFFFu;
  QkMIDIModelRecord* r = MIDIModelOfKind(kind);
  if (!r || !name) return S_FALSE;
  const DWORD n = input ? r->inputs : r->outputs;
  for (DWORD i = 0; i < n; ++i) {
    // Each index opens a new enumeration and skips to the device, so the search takes more steps
    // as the index grows.
    IUnknown* d = MIDIDeviceAt(static_cast<IMIDIClass*>(r->midiClass), input, i);
    // Fewer devices may be listed now than when the model was added; the search ends at the first
    // one missing.
    if (!d) break;
    WCHAR text[261] = {};
    MIDIDeviceName(d, input, text, 261);
    d->Release();
    // At most 260 characters are compared, the most that text can hold, so a longer search name
    // can still match. Of several ports with one name the first is found.
    if (std::u16string_view(text) == std::u16string_view(name).substr(0, 260)) {
      *index = i;
      return S_OK;
    }
  }
  return S_FALSE;
}

QK_API HRESULT CQKMixerManager_CreateInstance(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Checked before the object exists: it starts without references, so a refused QueryInterface
  // would leave nobody to delete it.
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQKMixerManager)) return E_NOINTERFACE;
  auto* m = new (std::nothrow) CQKMixerManager;
  if (!m) return E_OUTOFMEMORY;
  return m->QueryInterface(riid, out);
}

// ---- the enumerator of driver models --------------------------------------------------------------------
HRESULT CEnumDrvModel::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IEnumDriverModel)) return E_NOINTERFACE;
  *out = static_cast<IEnumDriverModel*>(this);
  AddRef();
  return S_OK;
}

ULONG CEnumDrvModel::AddRef() {
  // The manager is counted once for the enumerator's whole life, on the step from 0 to 1; Release
  // gives it back on the step to 0.
  if (m_refs.fetch_add(1) == 0) m_manager->AddRef();
  return m_refs.load();
}

ULONG CEnumDrvModel::Release() {
  ULONG n = --m_refs;
  if (n == 0) {
    // Copied first, because the member is gone after the delete. The manager is released last,
    // since that may destroy it along with the records.
    CQKMixerManager* manager = m_manager;
    delete this;
    manager->Release();
  }
  return n;
}

// The position is a model and a device within it, kept between calls. A model with devices gives
// one entry per enabled device, a model without a device list gives itself. Device A, disabled
// device B and device C, then a plain model, come out as A, C and the plain model.
HRESULT CEnumDrvModel::Next(ULONG count, IMixerDriverModel** models, ULONG* fetched) {
  if (fetched) *fetched = 0;
  if (!models) return E_POINTER;
  tQKLIST* list = m_manager->AudioModels();
  ULONG n = 0;
  while (n < count && m_model < static_cast<DWORD>(Count(list))) {
    QkAudioModelRecord* r = At<QkAudioModelRecord>(list, static_cast<INT>(m_model));
    QkDeviceRecord* dev = nullptr;
    if (!r->enabled) {
      ++m_model;
      m_device = 0;
      continue;
    }
    // The test is for the list, not for its length: a model whose device list is empty gives no
    // entry.
    if (r->devices) {
      while (m_device < static_cast<DWORD>(Count(r->devices)) && !dev) {
        // The position moves on before the device is used, so the next round or the next call
        // continues behind it.
        QkDeviceRecord* d = At<QkDeviceRecord>(r->devices, static_cast<INT>(m_device++));
        if (d->enabled) dev = d;
      }
      if (!dev) {
        ++m_model;
        m_device = 0;
        continue;
      }
    } else {
      ++m_model;
    }
    // Exactly one of the two records is passed; the methods of CQKMixerDriverModel rely on this
    // when they choose between device and model.
    auto* m = new (std::nothrow) CQKMixerDriverModel(m_manager, dev ? nullptr : r, dev);
    if (!m) {
      if (fetched) *fetched = n;
      return E_OUTOFMEMORY;
    }
    m->QueryInterface(IID_IMixerDriverModel, reinterpret_cast<void**>(&models[n++]));
  }
  if (fetched) *fetched = n;
  // S_OK means at least one entry, not that count was reached; a caller asking for more than one
  // has to look at fetched.
  return n ? S_OK : S_FALSE;
}

HRESULT CEnumDrvModel::Reset() {
  m_model = m_device = 0;
  return S_OK;
}

HRESULT CEnumDrvModel::Clone(IEnumDriverModel** copy) {
  if (!copy) return E_POINTER;
  return m_manager->EnumDriverModels(copy);
}

// ---- driver model objects -------------------------------------------------------------------------------
CQKMixerDriverModel::CQKMixerDriverModel(CQKMixerManager* manager, QkAudioModelRecord* model, QkDeviceRecord* device)
    : m_manager(manager), m_model(model), m_device(device) {
  // The object points straight into the manager's records, which live until the manager is
  // destroyed, so this reference keeps them valid.
  m_manager->AddRef();
}

CQKMixerDriverModel::~CQKMixerDriverModel() { m_manager->Release(); }

HRESULT CQKMixerDriverModel::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMixerDriverModel)) return E_NOINTERFACE;
  *out = static_cast<IMixerDriverModel*>(this);
  AddRef();
  return S_OK;
}

ULONG CQKMixerDriverModel::AddRef() { return ++m_refs; }

ULONG CQKMixerDriverModel::Release() {
  ULONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

HRESULT CQKMixerDriverModel::QueryInternalInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IUnknown* found = nullptr;
  // Class and device are offered by the entry that has them; other requests go to the manager. A
  // device entry asked for IAudioClass ends there too and gets E_NOINTERFACE.
  if (IsEqualIID(riid, IID_IQKMixerManager))
    found = static_cast<IQKMixerManager*>(m_manager);
  else if (IsEqualIID(riid, IID_IAudioClass) && m_model)
    found = m_model->audioClass;
  else if (IsEqualIID(riid, IID_IAudioDevice) && m_device)
    found = m_device->device;
  else
    return m_manager->GetInterface(riid, out);
  if (!found) return E_NOINTERFACE;
  found->AddRef();
  *out = found;
  return S_OK;
}

HRESULT CQKMixerDriverModel::GetName(LPWSTR buffer, DWORD capacity) {
  if (!m_model && !m_device) return S_FALSE;
  return QkMgrCopyName(buffer, capacity, m_device ? m_device->name : m_model->name);
}

// Writes to the manager's record, not to this object, so enumerations still under way or started
// later leave the entry out while it is off.
HRESULT CQKMixerDriverModel::SetEnabled(DWORD on) {
  if (m_model)
    m_model->enabled = on;
  else if (m_device)
    m_device->enabled = on;
  else
    return E_UNEXPECTED;
  return S_OK;
}

HRESULT CQKMixerDriverModel::IsEnabled() {
  if (!m_model) return E_UNEXPECTED;
  return m_model->enabled ? S_OK : S_FALSE;
}

HRESULT CQKMixerDriverModel::GetKind(DWORD* kind) {
  if (!kind) return E_POINTER;
  *kind = m_device ? m_device->kind : m_model ? m_model->kind : QKDRV_NONE;
  return m_device || m_model ? S_OK : S_FALSE;
}

HRESULT CQKMixerDriverModel::GetPortCounts(DWORD* inputs, DWORD* outputs) {
  // Both counts are cleared first, so an object without a record reports 0 and 0 along with
  // S_FALSE.
  if (inputs) *inputs = 0;
  if (outputs) *outputs = 0;
  if (!m_device && !m_model) return S_FALSE;
  if (inputs) *inputs = m_device ? m_device->inputs : m_model->inputs;
  if (outputs) *outputs = m_device ? m_device->outputs : m_model->outputs;
  return S_OK;
}

HRESULT CQKMixerDriverModel::GetPreviewPort(DWORD* port) {
  if (!port) return E_POINTER;
  if (!m_device && !m_model) return S_FALSE;
  *port = m_device ? m_device->previewPort : m_model->previewPort;
  return S_OK;
}

HRESULT CQKMixerDriverModel::SetPreviewPort(DWORD port) {
  if (!m_device && !m_model) return S_FALSE;
  // With 4 outputs the highest port is 3, so a request for 9 is stored as 3.
  const DWORD outputs = m_device ? m_device->outputs : m_model->outputs;
  if (port > outputs - 1) port = outputs - 1;  // unsigned: with no outputs the port stays as given
  (m_device ? m_device->previewPort : m_model->previewPort) = port;
  return S_OK;
}

HRESULT CQKMixerDriverModel::GetPortName(DWORD index, BOOL input, LPWSTR name, DWORD chars) {
  // A device is asked directly, while a class has its devices acquired for the length of the call;
  // PortName picks this through DeviceHold.
  if (m_device) return PortName(m_device->device, index, input, name, chars);
  if (m_model) return PortName(m_model->audioClass, index, input, name, chars);
  return S_FALSE;
}

HRESULT CQKMixerDriverModel::FindPort(DWORD* index, BOOL input, LPCWSTR name) {
  if (m_device) return FindPortIn(m_device->device, index, input, name);
  if (m_model) return FindPortIn(m_model->audioClass, index, input, name);
  if (index) *index = 0xFFFFFFFFu;
  return QK_E_NOTFOUND;
}

HRESULT CQKMixerDriverModel::SelectMIDIModel(DWORD kind) {
  tQKLIST* list = m_manager->MIDIModels();
  if (!Count(list)) return S_FALSE;
  // The old choice is dropped before the search, so an unknown kind leaves no MIDI model selected.
  // If the manager has no MIDI models, the function has already returned and the choice stays.
  m_midi = nullptr;
  for (INT i = 0; i < Count(list) && !m_midi; ++i)
    if (At<QkMIDIModelRecord>(list, i)->kind == kind) m_midi = At<QkMIDIModelRecord>(list, i);
  return m_midi ? S_OK : S_FALSE;
}

HRESULT CQKMixerDriverModel::GetMIDIModel(DWORD* kind, LPWSTR name, DWORD chars) {
  // The kind is written even when nothing is selected, as kQkNoMIDIModel.
  if (kind) *kind = m_midi ? m_midi->kind : kQkNoMIDIModel;
  if (!m_midi) return S_FALSE;
  if (name) QkMgrCopyName(name, chars, m_midi->name);
  return S_OK;
}

HRESULT CQKMixerDriverModel::GetMIDIModelAt(LONG index, DWORD* kind, LPWSTR name, DWORD chars) {
  tQKLIST* list = m_manager->MIDIModels();
  if (index < 0 || index >= Count(list)) return S_FALSE;
  QkMIDIModelRecord* r = At<QkMIDIModelRecord>(list, index);
  if (kind) *kind = r->kind;
  if (name) QkMgrCopyName(name, chars, r->name);
  return S_OK;
}

HRESULT CQKMixerDriverModel::CreateMixer(IQKMixer** out, DWORD mode, DWORD channels, DWORD busCount) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_device && !m_model) return E_UNEXPECTED;
  // A device entry makes its mixer over that device, a model entry over the class. Unlike
  // CQKMixerManager::CreateMixer, no routing or preview bus is set here.
  CQKMixer* mixer = m_device ? CQKMixer::CQKMixerForModel(m_manager->Owner(), m_device->device)
                             : CQKMixer::CQKMixerShared(m_manager->Owner(), m_model->audioClass);
  if (!mixer) return E_OUTOFMEMORY;
  IQKMixer* itf = nullptr;
  HRESULT hr = mixer->QueryInterface(IID_IQKMixer, reinterpret_cast<void**>(&itf));
  if (FAILED(hr)) return hr;
  hr = mixer->Init(static_cast<EMIXERTYPE>(mode), channels, busCount);
  if (FAILED(hr)) {
    itf->Release();
    return hr;
  }
  // MIDI ports are made only after SelectMIDIModel has chosen a model. If making them fails, the
  // mixer is still handed out, without activated ports.
  if (m_midi && SUCCEEDED(mixer->CreateMIDIPorts(static_cast<IMIDIClass*>(m_midi->midiClass)))) ActivateMIDIPorts(itf);
  *out = itf;
  return hr;
}

// The new mixer's MIDI ports of the selected model take the model's activation flags in order
// (playback ports the output flags, record ports the input flags); every other port is disabled.
namespace {
template <class Port, class Enum, class Enable>
void ActivatePortsOfKind(Enum* e, DWORD kind, DWORD count, const DWORD* flags, Enable enable) {
  if (!e) return;
  // Counts the ports of the wanted kind alone, so ports of other models in between do not shift
  // the flags. With flags 1, 0 and ports of kinds X, Y, X, where X is wanted, the ports get 1, 0,
  // 0.
  DWORD matched = 0;
  Port* port = nullptr;
  while (e->Next(1, &port, nullptr) == S_OK && port) {
    DWORD k = 0xFFFFFFFFu;
    port->GetDriverModel(&k);
    // The bound keeps a mixer with more ports of the kind than the model had devices from reading
    // past the flags; the surplus ports are disabled.
    const bool ours = k == kind && matched < count;
    enable(port, ours ? flags[matched++] : 0);
    port->Release();
    port = nullptr;
  }
  // The enumeration is taken over from the caller and released here.
  e->Release();
}
}  // namespace

void CQKMixerDriverModel::ActivateMIDIPorts(IQKMixer* mixer) {
  const QkMIDIModelRecord& model = *m_midi;
  IEnumMIDIMixerIn* playback = nullptr;
  // Anything but S_OK is treated as no enumeration, and ActivatePortsOfKind then returns at once.
  if (mixer->EnumMIDIPlaybackPorts(&playback) != S_OK) playback = nullptr;
  ActivatePortsOfKind<IQKMIDIMixerIn>(playback, model.kind, model.outputs, model.flags,
                                      [](IQKMIDIMixerIn* p, DWORD on) { p->SetEnabled(on); });
  IEnumMIDIMixerOut* record = nullptr;
  if (mixer->EnumMIDIRecordPorts(&record) != S_OK) record = nullptr;
  // The input flags start behind the output flags, as AddMIDIModel laid them out.
  ActivatePortsOfKind<IQKMIDIMixerOut>(record, model.kind, model.inputs, model.flags + model.outputs,
                                       [](IQKMIDIMixerOut* p, DWORD on) { p->Enable(on); });
}

HRESULT CQKMixerDriverModel::EnumInputs(IEnumAudioIn** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (m_device) return m_device->device->EnumInputs(out);
  if (m_model) return m_model->audioClass->EnumInputs(out);
  return S_FALSE;
}

HRESULT CQKMixerDriverModel::EnumOutputs(IEnumAudioOut** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (m_device) return m_device->device->EnumOutputs(out);
  if (m_model) return m_model->audioClass->EnumOutputs(out);
  return S_FALSE;
}
