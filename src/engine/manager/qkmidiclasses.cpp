// The MIDI driver-class registry, its enumerators and the MIDI host helper.
#include "engine/manager/qkmidiclasses.h"

#include <climits>
#include <cstring>
#include <new>

#include "base/qklang.h"
#include "base/qkstartup.h"
#include "base/qkstrings.h"
#include "engine/devices/qkmididev.h"
#include "engine/manager/qkenginestate.h"
#include "platform/qkext.h"
#include "qkkernel_strings.h"

namespace {

// Read when a registry's Init scans for driver libraries, so a change made later has no effect on
// a registry that is already filled.
WCHAR g_midiDriverFolder[260];

// One template serves both enumerators: with a DWORD item it yields each class's kind, otherwise
// the class objects. It refers to the registry's own list and holds no reference on the registry,
// so the registry must outlive every enumerator made from it.
template <class Itf, class Item>
class CEnumMIDIRegistry final : public Itf {
 public:
  CEnumMIDIRegistry(const std::vector<IMIDIClass*>& list, REFIID iid)
      : m_list(list), m_count(DWORD(list.size())), m_iid(iid) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, m_iid)) return E_NOINTERFACE;
    *out = static_cast<Itf*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --m_refs;
    if (!n) delete this;
    return n;
  }
  STDMETHOD(Next)(ULONG n, Item* out, ULONG* fetched) override {
    if (!out && n) return E_POINTER;
    ULONG got = 0;
    // Bounded by the count taken at construction and by the list's present size, so classes added
    // later are not seen and a shrunken list is not overrun. A partial batch still answers S_OK:
    // with 3 classes, Next(5) fetches 3 with S_OK, and the following call fetches 0 with S_FALSE.
    while (got < n && m_cursor < m_count && m_cursor < m_list.size()) {
      IMIDIClass* c = m_list[m_cursor++];
      if constexpr (std::is_same_v<Item, DWORD>) {
        out[got++] = c->GetClassKind();
      } else {
        // The caller gets its own reference on each class and must release it.
        c->AddRef();
        out[got++] = c;
      }
    }
    if (fetched) *fetched = got;
    return got ? S_OK : S_FALSE;
  }
  STDMETHOD(Skip)(ULONG n) override {
    // The result is that of the last step. Skip(3) with 2 items left moves to the end and answers
    // S_FALSE; Skip(0) answers S_FALSE without moving.
    HRESULT hr = S_FALSE;
    for (ULONG i = 0; i < n; ++i) {
      Item item{};
      hr = Next(1, &item, nullptr);
      if constexpr (!std::is_same_v<Item, DWORD>)
        if (hr == S_OK) item->Release();
    }
    return hr;
  }
  STDMETHOD(Reset)() override {
    m_cursor = 0;
    return S_OK;
  }
  STDMETHOD(Clone)(Itf** copy) override {
    if (copy) *copy = nullptr;
    return E_NOTIMPL;
  }

 private:
  // Starts at zero: the QueryInterface call in EnumClasses or EnumDriverModels takes the first
  // reference.
  std::atomic<ULONG> m_refs{0};
  const std::vector<IMIDIClass*>& m_list;
  DWORD m_count;
  DWORD m_cursor = 0;
  const IID& m_iid;
};

// Compares a device name (260 characters at most) with a name, case-sensitive.
bool MidiNameIs(const WCHAR* device, LPCWSTR name) {
  // Stops at the first difference or common terminator, so neither string is read past its end.
  // The terminator must lie within the 260 characters compared: names of 259 characters can match,
  // longer ones cannot.
  for (int i = 0; i < 260; ++i) {
    if (device[i] != name[i]) return false;
    if (!device[i]) return true;
  }
  return false;
}

// Asks the classes in list order and returns the first device whose name matches, so with
// duplicate names the class registered earlier wins. The member pointer selects inputs or outputs.
// A class that cannot enumerate is passed over; S_FALSE with a null device means that no class has
// the name.
template <class Enum, class Device>
HRESULT FindMIDIDevice(const std::vector<IMIDIClass*>& classes, LPCWSTR name, Device** out,
                       HRESULT (IMIDIClass::*enumerate)(Enum**)) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!name) return E_POINTER;
  for (IMIDIClass* c : classes) {
    Enum* e = nullptr;
    if ((c->*enumerate)(&e) != S_OK || !e) continue;
    Device* d = nullptr;
    while (e->Next(1, &d, nullptr) == S_OK && d) {
      // Cleared for each device, so a GetDeviceName that writes nothing cannot leave the previous
      // device's name to be compared.
      WCHAR n[261] = {};
      d->GetDeviceName(n, 261);
      if (MidiNameIs(n, name)) {
        // Only the enumerator is released here; the device's reference passes to the caller.
        e->Release();
        *out = d;
        return S_OK;
      }
      d->Release();
      d = nullptr;
    }
    e->Release();
  }
  return S_FALSE;
}

}  // namespace

// Keeps at most 259 characters and the terminator: of a 300-character folder the first 259 remain.
// Null clears the setting.
void QkMIDIClasses_SetDriverFolder(LPCWSTR folder) {
  size_t n = 0;
  if (folder)
    while (n < 259 && folder[n]) ++n;
  if (n) std::memcpy(g_midiDriverFolder, folder, n * sizeof(WCHAR));
  g_midiDriverFolder[n] = 0;
}

// ---- the registry -----------------------------------------------------------------------------------
CMIDIClasses::~CMIDIClasses() {
  for (IMIDIClass* c : m_classes) c->Release();
  // A library's class has one reference in m_classes and another here. The module may be unloaded
  // only after both are gone, because the class's Release runs code inside that module.
  for (Library& l : m_libraries) {
    l.cls->Release();
    FreeLibrary(l.module);
  }
  if (m_helper) m_helper->Release();
}

HRESULT CMIDIClasses::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMIDIClasses)) return E_NOINTERFACE;
  *out = static_cast<IMIDIClasses*>(this);
  AddRef();
  return S_OK;
}

ULONG CMIDIClasses::AddRef() { return ++m_refs; }

ULONG CMIDIClasses::Release() {
  const ULONG n = --m_refs;
  if (!n) delete this;
  return n;
}

HRESULT CMIDIClasses::GetInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(riid, IID_IMIDIClassHostHelper) || !m_helper) return E_NOINTERFACE;
  return m_helper->QueryInterface(riid, out);
}

// The creator's reference becomes the list's, or is released if the list cannot grow. The result
// of SetHost is not examined here, whereas a class from a driver library is kept only if its
// SetHost succeeds.
void CMIDIClasses::AddBuiltIn(HRESULT (*creator)(REFIID, void**), IQkProgress* progress) {
  IMIDIClass* c = nullptr;
  if (creator(IID_IMIDIClass, reinterpret_cast<void**>(&c)) != S_OK || !c) return;
  c->SetHost(m_settings, static_cast<IMIDIClasses*>(this), progress);
  try {
    m_classes.push_back(c);
  } catch (...) {
    c->Release();
  }
}

HRESULT CMIDIClasses::Init(DWORD flags, IUnknown* hostHelper, IQkProgress* progress) {
  // Taken before any class is created, so that GetInterface can already answer a class that asks
  // for the helper during SetHost. A helper obtained by an earlier Init stays.
  if (hostHelper && !m_helper)
    hostHelper->QueryInterface(IID_IMIDIClassHostHelper, reinterpret_cast<void**>(&m_helper));
  if (flags & 0x1u) {
    if (progress) progress->SetText(qk::KernelString(QKLS_MIDI_ADDMAPPER));
    AddBuiltIn(&CreateMIDIMapperClass, progress);
  }
  if (flags & 0x2u) {
    if (progress) progress->SetText(qk::KernelString(QKLS_MIDI_ADDMME));
    AddBuiltIn(&CreateMMEMIDIClass, progress);
  }
  // Runs after the built-in classes are added, which puts them first in the list and so first in
  // FindInput and FindOutput.
  ScanDriverLibraries(flags, progress);
  return m_classes.empty() ? S_FALSE : S_OK;
}

// Kinds other than 2 and 3 pass whatever the flags. Kind 3 needs 0x10, the extension and a bit for
// its subkind: 0x210 admits subkind 2 alone, 0x810 admits subkinds 3 and 5 because 0x1800 matches
// on either bit, and 0x10 alone admits none.
bool CMIDIClasses::Admits(DWORD flags, DWORD kind, bool hasExtension, DWORD subkind) {
  if (kind == 2) return (flags & 0x8u) != 0;
  if (kind != 3) return true;
  if (!(flags & 0x10u) || !hasExtension) return false;
  switch (subkind) {
    case 0: return (flags & 0x100u) != 0;
    case 1: return (flags & 0x400u) != 0;
    case 2: return (flags & 0x200u) != 0;
    case 3: return (flags & 0x800u) != 0;
    case 5: return (flags & 0x1800u) != 0;
    default: return false;
  }
}

void CMIDIClasses::ScanDriverLibraries(DWORD flags, IQkProgress* progress) {
  std::u16string base;
  if (!QkMgrDriverFolder(g_midiDriverFolder, u"MIDI Drivers", &base)) return;
  const std::string nativeFolder = QkMgrNativePath(base.c_str());
  const std::u16string pattern = base + u"\\" + kQkDriverLibraryPattern;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  const DWORD lcid = QkLang_GetLCID(qk::KernelLang());
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::u16string path = base + u"\\" + found.cFileName;
    std::string canonical;
    // The check also yields the canonical path, and that path, not the listed one, is loaded
    // below, so the check and the load concern the same file.
    if (nativeFolder.empty() || !QkMgrSafeToLoad(nativeFolder, QkMgrNativePath(path.c_str()), &canonical)) continue;
    WCHAR wide[PATH_MAX];
    if (!QkPlat_FromNativePath(canonical.c_str(), wide, PATH_MAX)) continue;
    HMODULE module = LoadLibraryW(wide);
    if (!module) continue;
    typedef HRESULT (*CreateFn)(IMIDIClass**);
    typedef HRESULT (*UpdateFn)(DWORD);
    auto create = reinterpret_cast<CreateFn>(GetProcAddress(module, "QkMIDIDriver_CreateDriverClass"));
    IMIDIClass* cls = nullptr;
    const HRESULT hr = create ? create(&cls) : E_NOINTERFACE;
    if (FAILED(hr) || !cls) {
      // A class may come back even with a failure code; it must be released while its module is
      // still loaded.
      if (cls) cls->Release();
      FreeLibrary(module);
      continue;
    }
    if (auto update = reinterpret_cast<UpdateFn>(GetProcAddress(module, "QkDLL_UpdateLCID"))) update(lcid);
    const DWORD kind = cls->GetClassKind();
    bool hasExtension = false;
    // Matches no case in Admits, so a kind 3 class without the extension has no subkind that could
    // be admitted.
    DWORD subkind = 0xFFFFFFFFu;
    if (kind == 3) {
      IMIDIClassExtension* ext = nullptr;
      if (SUCCEEDED(cls->QueryInterface(IID_IMIDIClassExtension, reinterpret_cast<void**>(&ext))) && ext) {
        hasExtension = true;
        subkind = ext->GetSubkind();
        ext->Release();
      }
    }
    bool kept = false;
    // The order matters: a class the flags refuse never gets the settings or the registry through
    // SetHost.
    if (Admits(flags, kind, hasExtension, subkind) &&
        cls->SetHost(m_settings, static_cast<IMIDIClasses*>(this), progress) >= 0) {
      try {
        // The reference from the create function goes to m_libraries, and a second is added for
        // m_classes. If the first push_back throws, kept is still false and the class and module
        // are dropped below. If the second throws, only the added reference is undone: the library
        // stays loaded until the registry's destructor, but its class is not listed.
        m_libraries.push_back(Library{cls, module});
        kept = true;
        cls->AddRef();
        m_classes.push_back(cls);
      } catch (...) {
        if (kept) cls->Release();
      }
    }
    if (!kept) {
      cls->Release();
      FreeLibrary(module);
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

HRESULT CMIDIClasses::FindInput(LPCWSTR name, IMIDIIn** out) {
  return FindMIDIDevice<IEnumMIDIIn, IMIDIIn>(m_classes, name, out, &IMIDIClass::EnumInputs);
}

HRESULT CMIDIClasses::FindOutput(LPCWSTR name, IMIDIOut** out) {
  return FindMIDIDevice<IEnumMIDIOut, IMIDIOut>(m_classes, name, out, &IMIDIClass::EnumOutputs);
}

HRESULT CMIDIClasses::EnumClasses(IEnumMIDIClasses** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* e = new (std::nothrow) CEnumMIDIRegistry<IEnumMIDIClasses, IMIDIClass*>(m_classes, IID_IEnumMIDIClasses);
  if (!e) return E_OUTOFMEMORY;
  return e->QueryInterface(IID_IEnumMIDIClasses, reinterpret_cast<void**>(out));
}

HRESULT CMIDIClasses::EnumDriverModels(IEnumMIDIDriverModel** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* e = new (std::nothrow) CEnumMIDIRegistry<IEnumMIDIDriverModel, DWORD>(m_classes, IID_IEnumMIDIDriverModel);
  if (!e) return E_OUTOFMEMORY;
  return e->QueryInterface(IID_IEnumMIDIDriverModel, reinterpret_cast<void**>(out));
}

HRESULT CMIDIClasses_CreateInstance(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMIDIClasses)) return E_NOINTERFACE;
  auto* r = new (std::nothrow) CMIDIClasses();
  if (!r) return E_OUTOFMEMORY;
  return r->QueryInterface(riid, out);
}

// ---- the host helper -------------------------------------------------------------------------------
HRESULT CMIDIHostHelper_Create(CMIDIHostHelper** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) CMIDIHostHelper();
  if (!*out) return E_OUTOFMEMORY;
  (*out)->AddRef();
  return S_OK;
}

CMIDIHostHelper::~CMIDIHostHelper() {
  if (m_host) m_host->Release();
}

HRESULT CMIDIHostHelper::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMIDIClassHostHelper)) return E_NOINTERFACE;
  *out = static_cast<IMIDIClassHostHelper*>(this);
  AddRef();
  return S_OK;
}

ULONG CMIDIHostHelper::AddRef() { return ++m_refs; }

ULONG CMIDIHostHelper::Release() {
  const ULONG n = --m_refs;
  if (!n) delete this;
  return n;
}

HRESULT CMIDIHostHelper::SetHost(IMIDIClassHostHelper* host) {
  // The new host is counted before the swap and the old one released after the lock is left, so
  // setting the same host again cannot drop it to zero and no host code runs under m_lock.
  if (host) host->AddRef();
  IMIDIClassHostHelper* old = nullptr;
  {
    std::lock_guard<std::mutex> g(m_lock);
    old = m_host;
    m_host = host;
  }
  if (old) old->Release();
  return S_OK;
}

// Stores the mixer without counting it, so it must be detached before it is destroyed. m_ours
// stays null for a mixer that is not a CQKMixer, which makes TakeMixer use plain AddRef. A null
// mixer detaches.
void CMIDIHostHelper::AttachMixer(IQKMixer* mixer) {
  CQKMixer* ours = dynamic_cast<CQKMixer*>(mixer);
  std::lock_guard<std::mutex> g(m_lock);
  m_mixer = mixer;
  m_ours = ours;
}

bool CMIDIHostHelper::DetachMixer(IQKMixer* mixer) {
  std::lock_guard<std::mutex> g(m_lock);
  // Only the mixer that is attached at present can detach itself; one already replaced gets false
  // and leaves its successor in place.
  if (m_mixer != mixer) return false;
  m_mixer = nullptr;
  m_ours = nullptr;
  return true;
}

// The reference is taken under the lock, so a concurrent SetHost cannot release the host between
// the read and the AddRef. The caller must release it.
IMIDIClassHostHelper* CMIDIHostHelper::TakeHost() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_host) m_host->AddRef();
  return m_host;
}

IQKMixer* CMIDIHostHelper::TakeMixer() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_mixer == nullptr) return nullptr;
  // A mixer of ours whose last reference is going waits in its destructor to detach itself.
  if (m_ours) return m_ours->TryAddRef() ? m_mixer : nullptr;
  // A mixer of another class has no TryAddRef, so it must be detached before its last reference
  // goes.
  m_mixer->AddRef();
  return m_mixer;
}

bool CMIDIHostHelper::MixerAccepts(IQKMixer* m) {
  // Only an exact S_OK from IsMIDIHostAttached opens the gate, while any answer but S_OK from
  // IsSuspended counts as running.
  return m && m->IsMIDIHostAttached() == S_OK && m->IsSuspended() != S_OK;
}

// An ungated relay: S_OK without a host object.
#define QK_MIDI_RELAY(n, params, args)               \
  HRESULT CMIDIHostHelper::Relay##n params {         \
    qkengine::Ref<IMIDIClassHostHelper> h(TakeHost()); \
    return h ? h->Relay##n args : S_OK;               \
  }
// A gated relay: S_FALSE unless the attached mixer accepts.
#define QK_MIDI_GATED_RELAY(n, params, args)         \
  HRESULT CMIDIHostHelper::Relay##n params {         \
    {                                                 \
      qkengine::Ref<IQKMixer> m(TakeMixer());         \
      if (!MixerAccepts(m.get())) return S_FALSE;     \
    }                                                 \
    qkengine::Ref<IMIDIClassHostHelper> h(TakeHost()); \
    return h ? h->Relay##n args : S_OK;               \
  }
// The gated relays let go of the mixer before they call the host, so the gate holds for the moment
// of the test only: the mixer may be suspended or detached while the host's call runs. Without a
// host, a gated relay still answers S_FALSE when the mixer refuses.
QK_MIDI_RELAY(1, (ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d), (a, b, c, d))
QK_MIDI_RELAY(2, (ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d), (a, b, c, d))
QK_MIDI_RELAY(3, (ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d), (a, b, c, d))
QK_MIDI_GATED_RELAY(4, (DWORD a, ULONGLONG b), (a, b))
QK_MIDI_RELAY(5, (ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d), (a, b, c, d))
QK_MIDI_GATED_RELAY(6, (DWORD a, ULONGLONG b, double c), (a, b, c))
QK_MIDI_RELAY(7, (ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d), (a, b, c, d))
QK_MIDI_RELAY(8, (ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d), (a, b, c, d))
QK_MIDI_GATED_RELAY(9, (DWORD a, ULONGLONG b, DWORD c, DWORD d), (a, b, c, d))
QK_MIDI_RELAY(10, (ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d), (a, b, c, d))
QK_MIDI_GATED_RELAY(11, (DWORD a, ULONGLONG b, ULONGLONG c, ULONGLONG d), (a, b, c, d))
QK_MIDI_GATED_RELAY(12, (ULONGLONG a, DWORD b, ULONGLONG c, ULONGLONG d), (a, b, c, d))
#undef QK_MIDI_RELAY
#undef QK_MIDI_GATED_RELAY

HRESULT CMIDIHostHelper::Relay13(ULONGLONG a, ULONGLONG b, IUnknown* object, ULONGLONG d) {
  // Gated like the macro relays, but the mixer's reference is kept to the end because its busses
  // are searched below.
  qkengine::Ref<IQKMixer> mixer(TakeMixer());
  if (!MixerAccepts(mixer.get())) return S_FALSE;
  qkengine::Ref<IMIDIClassHostHelper> h(TakeHost());
  if (!h) return S_OK;
  // The object goes to the host as the synth bus whose device answers the same port interface.
  IUnknown* port = nullptr;
  // The object itself is passed on when it has no synth port or no bus matches.
  IUnknown* target = object;
  IQKMixerIn* found = nullptr;
  if (object && SUCCEEDED(object->QueryInterface(IID_IQKMIDISynthPort, reinterpret_cast<void**>(&port))) && port) {
    IQKMixer* m = mixer.get();
    const LONG n = m->NumBusTypePorts(BUSTYPE_SYNTH);
    for (LONG i = 0; i < n && !found; ++i) {
      IQKMixerIn* bus = nullptr;
      if (m->GetBusByIndex(&bus, BUSTYPE_SYNTH, i) != S_OK || !bus) continue;
      IUnknown* devicePort = nullptr;
      // The match is by identity: the bus's device and the object must return the same pointer for
      // the port interface.
      if (SUCCEEDED(bus->QueryInternalInterface(IID_IQKMIDISynthPort, reinterpret_cast<void**>(&devicePort))) &&
          devicePort == port)
        found = bus;
      if (devicePort) devicePort->Release();
      // The matching bus keeps its reference until the host's call has returned; every other bus
      // is released at once.
      if (found != bus) bus->Release();
    }
    port->Release();
  }
  if (found) target = found;
  const HRESULT hr = h->Relay13(a, b, target, d);
  if (found) found->Release();
  return hr;
}
