// The audio driver-class registry: the built-in wave classes chosen by flags, one class from every
// driver library beside the kernel, sorted into their fixed order, and enumerators over the
// classes and over all their playback and record devices.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "base/qklang.h"
#include "base/qkstartup.h"
#include "base/qkstrings.h"
#include "engine/devices/qkwaveclass.h"
#include "engine/manager/qkmixermanager.h"
#include "platform/qkext.h"
#include "qkkernel_strings.h"

namespace {

// Ties a class to the library whose code it runs. The entry's reference is separate from the one
// m_classes holds, so the class cannot go before the registry is ready to free the module.
struct LibraryEntry {
  IAudioClass* cls;  // counted
  HMODULE module;
};

// Read by ScanDriverLibraries during Init, so a folder set later has no effect on classes already
// loaded.
WCHAR g_driverFolder[260];

// Returns the list's own pointer without adding a reference. The index is not checked, so callers
// keep it below itemCount.
IAudioClass* ClassAt(tQKLIST* list, INT i) { return reinterpret_cast<IAudioClass**>(list->items)[i]; }

DWORD KindOf(IAudioClass* c) {
  // Preset so that a class which fails to report its kind, and writes nothing, still has a defined
  // one for sorting.
  DWORD k = QKDRV_NONE;
  c->GetClassKind(&k);
  return k;
}

// Kind 0 first, then 11, 12 and 14; every other kind by number.
LONG ClassRank(DWORD kind) {
  switch (kind) {
    case 0: return -4;
    case 11: return -3;
    case 12: return -2;
    case 14: return -1;
    // A plain cast would make very large kinds negative and sort them in front of the fixed ones.
    // Kind 0xFFFFFFFF would become -1, level with kind 14; here it ranks 0x7FFFFFF0, at the end.
    default: return kind > 0x7FFFFFF0u ? 0x7FFFFFF0 : static_cast<LONG>(kind);
  }
}

// The list stores class pointers, and the sort passes the stored pointers themselves, so `a` and
// `b` are the objects and not addresses of list slots.
INT CompareClasses(ULONG_PTR, const void* a, const void* b) {
  const LONG ra = ClassRank(KindOf(static_cast<IAudioClass*>(const_cast<void*>(a))));
  const LONG rb = ClassRank(KindOf(static_cast<IAudioClass*>(const_cast<void*>(b))));
  return ra < rb ? -1 : ra > rb ? 1 : 0;
}

// ---- enumerators ---------------------------------------------------------------------------------------
class CEnumAudioClasses final : public IEnumAudioClasses {
 public:
  CEnumAudioClasses(IAudioClasses* owner, tQKLIST* list) : m_owner(owner), m_list(list) {
    m_owner->AddRef();
    m_count = static_cast<DWORD>(list->itemCount);
  }
  ~CEnumAudioClasses() { m_owner->Release(); }
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IEnumAudioClasses)) return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  STDMETHOD(Next)(ULONG count, IAudioClass** out, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!out) return E_POINTER;
    ULONG n = 0;
    // Two limits apply: the count taken at creation hides classes added later, and the list's
    // present count keeps the cursor inside the list if it has become shorter.
    while (n < count && m_cursor < m_count && m_cursor < static_cast<DWORD>(m_list->itemCount)) {
      out[n] = ClassAt(m_list, static_cast<INT>(m_cursor++));
      out[n++]->AddRef();
    }
    if (fetched) *fetched = n;
    // A short batch is still S_OK, so callers must read `fetched`. With 3 classes, Next(2) gives
    // 2, then 1, both S_OK, and then S_FALSE with none.
    return n ? S_OK : S_FALSE;
  }
  STDMETHOD(Skip)(ULONG count) override {
    HRESULT hr = S_FALSE;
    // Steps through Next and drops each reference at once. The result is that of the last step:
    // with 3 classes, Skip(3) from the start gives S_OK and Skip(5) gives S_FALSE.
    for (ULONG i = 0; i < count; ++i) {
      IAudioClass* c = nullptr;
      hr = Next(1, &c, nullptr);
      if (c) c->Release();
    }
    return hr;
  }
  STDMETHOD(Reset)() override {
    m_cursor = 0;
    return S_OK;
  }

 private:
  // Starts at zero: the QueryInterface call in EnumClasses adds the first reference, which belongs
  // to the caller.
  std::atomic<ULONG> m_refs{0};
  IAudioClasses* m_owner;  // counted: the list lives as long as the registry
  tQKLIST* m_list;
  DWORD m_cursor = 0;
  DWORD m_count = 0;
};

// Playback or record devices of every class, class by class.
template <class Enum, class Device>
class CEnumAllDevices final : public Enum {
 public:
  // Collects one inner enumerator per class, in registry order. A class that gives none is left
  // out, and a failed AcquireDevices does not stop its devices from being asked for.
  CEnumAllDevices(IAudioClasses* owner, tQKLIST* classes, bool inputs) : m_owner(owner) {
    m_owner->AddRef();
    for (INT i = 0; i < classes->itemCount; ++i) {
      Enum* e = nullptr;
      HRESULT hr;
      IAudioClass* c = ClassAt(classes, i);
      // A class lists its record devices while they are acquired.
      const bool hold = inputs && m_count < kMax && SUCCEEDED(c->AcquireDevices());
      // Decided at compile time, because `e` has the right pointer type for only one of the two
      // calls.
      if constexpr (std::is_same_v<Enum, IEnumAudioIn>)
        hr = c->EnumInputs(&e);
      else
        hr = c->EnumOutputs(&e);
      // Only S_OK with an enumerator takes a slot. When all kMax slots are full, later enumerators
      // are released again, and `hold` is already false for them, so no acquire is left without
      // its release.
      if (hr == S_OK && e && m_count < kMax) {
        m_held[m_count] = hold ? c : nullptr;
        m_enums[m_count++] = e;
      } else {
        if (e) e->Release();
        if (hold) c->ReleaseDevices();
      }
    }
  }
  ~CEnumAllDevices() {
    // Each inner enumerator goes before the devices it lists are released. The owner goes last:
    // `m_held` has no references of its own and relies on the registry to keep the classes alive.
    for (DWORD i = 0; i < m_count; ++i) {
      m_enums[i]->Release();
      if (m_held[i]) m_held[i]->ReleaseDevices();
    }
    m_owner->Release();
  }
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, qk_iid<Enum>())) return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  STDMETHOD(Next)(ULONG count, Device** out, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    HRESULT hr = S_FALSE;
    while (m_current < m_count) {
      // The whole request goes to the current class, and its S_OK batch is returned as it is, so
      // one call never mixes devices of two classes. Any other answer, a failure included, moves
      // on to the next class; the last such answer is returned when no class is left.
      hr = m_enums[m_current]->Next(count, out, fetched);
      if (hr == S_OK) return S_OK;
      ++m_current;
    }
    return hr == S_OK ? S_FALSE : hr;
  }
  STDMETHOD(Skip)(ULONG count) override {
    HRESULT hr = S_FALSE;
    for (ULONG i = 0; i < count; ++i) {
      Device* d = nullptr;
      hr = Next(1, &d, nullptr);
      if (d) d->Release();
    }
    return hr;
  }
  STDMETHOD(Reset)() override {
    // Every inner enumerator is rewound, since those before `m_current` are already used up and
    // would otherwise be passed over on the next round.
    for (DWORD i = 0; i < m_count; ++i) m_enums[i]->Reset();
    m_current = 0;
    return S_OK;
  }

 private:
  static constexpr DWORD kMax = 64;
  std::atomic<ULONG> m_refs{0};
  IAudioClasses* m_owner;
  Enum* m_enums[kMax] = {};
  IAudioClass* m_held[kMax] = {};  // classes whose devices this enumerator acquired
  DWORD m_count = 0;
  DWORD m_current = 0;
};

}  // namespace

// Null clears the folder. A path longer than 259 characters is cut, as QkMgrCopyName does without
// reporting it.
void QkAudioClasses_SetDriverFolder(LPCWSTR folder) {
  QkMgrCopyName(g_driverFolder, 260, folder ? folder : u"");
}

HRESULT QkMgrCopyName(LPWSTR buffer, DWORD chars, const WCHAR* name) {
  if (!buffer || chars == 0) return S_OK;
  DWORD i = 0;
  // `i + 1 < chars` keeps one slot for the terminator: "abcdef" into 4 characters gives "abc". A
  // null name gives an empty string.
  for (; name && name[i] && i + 1 < chars; ++i) buffer[i] = name[i];
  buffer[i] = 0;
  return S_OK;
}

// ---- the registry -----------------------------------------------------------------------------------
CAudioClasses::CAudioClasses() = default;

HRESULT CAudioClasses::CreateLists() {
  // The two lists store different things: m_classes holds bare pointers, m_libraries whole
  // LibraryEntry records (QKLIST_ITEMS). The casts in ClassAt and in the destructor depend on
  // this.
  HRESULT hr = QkList_CreateExZ(&m_classes, sizeof(void*), -1, -1, QKLIST_ANYTHREAD, 0, 0, 0);
  if (SUCCEEDED(hr))
    hr = QkList_CreateExZ(&m_libraries, sizeof(LibraryEntry), 4, 4, QKLIST_ANYTHREAD | QKLIST_ITEMS, 0, 0, 0);
  return hr;
}

CAudioClasses::~CAudioClasses() {
  // Waits for a notification in progress.
  if (m_watching) QkPlat_MmRemoveChangeCallback(&CAudioClasses::OnDevicesChanged, this);
  if (m_classes) {
    // Built-in classes lose the registry's only reference here. Library classes have a second one
    // in m_libraries, so they last until the next block, where their module can be freed after
    // them.
    for (INT i = 0; i < m_classes->itemCount; ++i) {
      ClassAt(m_classes, i)->Reserved4();  // the class lets go of what it holds
      ClassAt(m_classes, i)->Release();
    }
    QkList_Destroy(m_classes);
  }
  if (m_libraries) {
    // A library goes only after every reference the registry held on its class.
    for (INT i = 0; i < m_libraries->itemCount; ++i) {
      LibraryEntry& e = reinterpret_cast<LibraryEntry*>(m_libraries->items)[i];
      e.cls->Release();
      FreeLibrary(e.module);
    }
    QkList_Destroy(m_libraries);
  }
}

HRESULT CAudioClasses::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IAudioClasses)) return E_NOINTERFACE;
  *out = static_cast<IAudioClasses*>(this);
  AddRef();
  return S_OK;
}

ULONG CAudioClasses::AddRef() { return ++m_refs; }

ULONG CAudioClasses::Release() {
  ULONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

// Only stores the handle; Init and the library scan pass it on as they make classes. It has to be
// set before Init, because existing classes are not told of a change.
HRESULT CAudioClasses::SetSettingsHandle(HQKMETRIC settings) {
  m_settings = settings;
  return S_OK;
}

HRESULT CAudioClasses::SetNotify(AudioClassesNotifyProc callback, ULONGLONG context) {
  std::unique_lock<std::mutex> g(m_notifyLock);
  m_notify = callback;
  m_notifyContext = context;
  // Numbers the settings so that running calls can be told apart. If this one is 2, calls that
  // started under 1 are waited for, while calls that pick up 2 are not.
  const ULONGLONG setting = ++m_notifySetting;
  // Calls of an earlier setting in progress on other threads end first: whoever the old context
  // names may go once this returns.
  const std::thread::id me = std::this_thread::get_id();
  // The wait gives up the lock, which Notify needs to remove its record. Calls on this same thread
  // are left out: a callback that sets the notification would otherwise wait for itself forever.
  m_notifyDone.wait(g, [&] {
    for (const NotifyCall* c = m_notifyCalls; c; c = c->next)
      if (c->setting < setting && c->thread != me) return false;
    return true;
  });
  return S_OK;
}

BOOL CAudioClasses::Notify(void* payload) {
  // The record lives on this thread's stack and is linked into m_notifyCalls while the callback
  // runs, so it must be unlinked before the function returns.
  NotifyCall call{std::this_thread::get_id(), 0, nullptr};
  AudioClassesNotifyProc callback;
  ULONGLONG context;
  {
    std::lock_guard<std::mutex> g(m_notifyLock);
    if (!m_notify) return FALSE;
    callback = m_notify;
    context = m_notifyContext;
    // Callback, context and setting number are copied under one lock, so they belong together even
    // if SetNotify runs right afterwards.
    call.setting = m_notifySetting;
    call.next = m_notifyCalls;
    m_notifyCalls = &call;
  }
  // Without the lock: the callback may reach code that takes its own locks and sets the
  // notification (the transport's shut-down), which others do in the opposite order.
  const BOOL answered = callback(16, context, payload, 16) != 0;
  std::lock_guard<std::mutex> g(m_notifyLock);
  // `p` points at the link rather than the record, so the first record and a middle one are
  // removed in the same way. Calls on several threads may end in any order, so this one need not
  // be the first.
  NotifyCall** p = &m_notifyCalls;
  while (*p != &call) p = &(*p)->next;
  *p = call.next;
  // Wakes every waiter, since several SetNotify calls can be waiting, each for a different range
  // of settings.
  m_notifyDone.notify_all();
  return answered;
}

void CAudioClasses::OnDevicesChanged(void* self, UINT outputs, UINT inputs) {
  auto* r = static_cast<CAudioClasses*>(self);
  // A reference for the call (the host may let the last one go from inside it); a registry whose
  // last reference is gone already is being destroyed and waits for this call to return.
  ULONG n = r->m_refs.load();
  // A failed exchange reloads `n`, so zero is tested again on each round. A plain increment could
  // raise the count from zero while the destructor is already running.
  do {
    if (n == 0) return;
  } while (!r->m_refs.compare_exchange_weak(n, n + 1));
  tQKAUDIOCLASSESNOTIFY payload = {QKAUDIOCLASSES_DEVICES_CHANGED, outputs, inputs, 0};
  r->Notify(&payload);
  r->Release();
}

// Builds the registry in a fixed order: built-in classes, then libraries, then the sort over both,
// and last the device watch. A class that cannot be made is passed over, and S_FALSE means that
// the list ended up empty.
HRESULT CAudioClasses::Init(DWORD flags, IQkProgress* progress) {
  struct Builtin {
    DWORD flag;
    QKLANGSTRINGID* text;
    HRESULT (*create)(REFIID, void**);
    bool settings;
  };
  // Each row is chosen by its own bit: flags 0x3 make the sound mapper and the classic wave class.
  // `settings` marks the classes that are given the settings handle, and a null `text` means no
  // progress line.
  const Builtin table[] = {
      {0x1, &QKLS_MGR_ADDINGMSMAPPER, CreateSoundMapperClass, true},
      {0x100, &QKLS_MGR_ADDINGSURROUNDMAPPER, CreateSurroundMapperClass, true},
      {0x2, &QKLS_MGR_ADDINGWAVECLASSIC, CreateWaveClassicDriverClass, true},
      {0x8, &QKLS_MGR_ADDINGWAVECLASSIC, CreateWaveAudio2Class, false},
      {0x10, nullptr, CreateEmulatedWDMWaveClass, false},
      {0x4, &QKLS_MGR_ADDINGWAVECLASSIC, CreateWaveMultiPortClass, false},
  };
  for (const Builtin& b : table) {
    if (!(flags & b.flag)) continue;
    if (progress && b.text) progress->SetText(QkGetString(qk::KernelLang(), *b.text));
    void* made = nullptr;
    if (b.create(IID_IAudioClass, &made) != S_OK || !made) continue;
    IAudioClass* c = static_cast<IAudioClass*>(made);
    if (b.settings) c->SetSettingsKey(m_settings);
    // The reference from `create` passes to the list, so it is released here only when the insert
    // fails.
    if (FAILED(QkList_InsertList(m_classes, -1, &c, 1))) c->Release();
  }
  ScanDriverLibraries(progress);
  SortClasses();
  // From now on a change of the system's devices is passed to whoever set the notification.
  if (!m_watching) m_watching = QkPlat_MmAddChangeCallback(&CAudioClasses::OnDevicesChanged, this) != FALSE;
  return m_classes->itemCount ? S_OK : S_FALSE;
}

void CAudioClasses::SortClasses() { QkList_Sort(m_classes, 0, CompareClasses); }

HRESULT CAudioClasses::ScanDriverLibraries(IQkProgress* progress) {
  std::u16string base;
  // Without a driver folder there is nothing to scan. Init does not look at this result, so the
  // built-in classes remain usable.
  if (!QkMgrDriverFolder(g_driverFolder, u"Audio Hardware Drivers", &base)) return S_FALSE;
  const std::string nativeFolder = QkMgrNativePath(base.c_str());
  std::u16string pattern = base + u"\\" + kQkDriverLibraryPattern;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return S_FALSE;
  HRESULT status = S_FALSE;
  const DWORD lcid = QkLang_GetLCID(qk::KernelLang());
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::u16string path = base + u"\\" + found.cFileName;
    std::string canonical;
    // An empty native folder refuses every file. A refusal only sets the status, and the scan goes
    // on with the next file.
    if (nativeFolder.empty() || !QkMgrSafeToLoad(nativeFolder, QkMgrNativePath(path.c_str()), &canonical)) {
      status = E_ACCESSDENIED;
      continue;
    }
    WCHAR wide[PATH_MAX];
    // The library is loaded from `canonical`, the path the check handed back, rather than from the
    // name the search found.
    if (!QkPlat_FromNativePath(canonical.c_str(), wide, PATH_MAX)) continue;
    HMODULE module = LoadLibraryW(wide);
    if (!module) {
      status = HRESULT_FROM_WIN32(GetLastError());
      continue;
    }
    typedef HRESULT (*TranslateFn)(DWORD);
    typedef HRESULT (*CreateFn)(IAudioClass**, IQkProgress*);
    // This export is optional. It is called with the kernel's language before the library is asked
    // for its class.
    if (auto translate = reinterpret_cast<TranslateFn>(GetProcAddress(module, "QkAudioDriver_TranslateDriver")))
      translate(lcid);
    auto create = reinterpret_cast<CreateFn>(GetProcAddress(module, "QkAudioDriver_CreateDriverClass"));
    IAudioClass* cls = nullptr;
    // A library without the creating export counts as E_NOINTERFACE and is freed below.
    status = create ? create(&cls, progress) : E_NOINTERFACE;
    bool kept = false;
    if (status == S_OK && cls) {
      LibraryEntry e{cls, module};
      // The entry takes over the reference from `create`, and AddRef makes a second for m_classes.
      // If that second insert fails, only the second reference is dropped; the class is still held
      // by the entry, so SetSettingsKey can be called either way.
      if (SUCCEEDED(QkList_InsertList(m_libraries, -1, &e, 1))) {
        kept = true;
        cls->AddRef();
        if (FAILED(QkList_InsertList(m_classes, -1, &cls, 1))) cls->Release();
        cls->SetSettingsKey(m_settings);
      }
    }
    if (!kept) {
      // A class the library answered with anything but S_OK is not kept.
      if (cls) cls->Release();
      // Comes after the class is released, because the class's Release runs code inside this
      // module.
      FreeLibrary(module);
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
  // The status is that of the last file that set it, so a failure early in the folder can be
  // hidden by a later success.
  return status;
}

HRESULT CAudioClasses::EnumClasses(IEnumAudioClasses** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* e = new (std::nothrow) CEnumAudioClasses(this, m_classes);
  if (!e) return E_OUTOFMEMORY;
  return e->QueryInterface(IID_IEnumAudioClasses, reinterpret_cast<void**>(out));
}

HRESULT CAudioClasses::EnumInputs(IEnumAudioIn** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // `true` makes the enumerator acquire each class's devices and hold them until it is destroyed,
  // so a caller that keeps it also keeps the record devices acquired.
  auto* e = new (std::nothrow) CEnumAllDevices<IEnumAudioIn, IAudioIn>(this, m_classes, true);
  if (!e) return E_OUTOFMEMORY;
  return e->QueryInterface(IID_IEnumAudioIn, reinterpret_cast<void**>(out));
}

HRESULT CAudioClasses::EnumOutputs(IEnumAudioOut** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Playback devices are listed without acquiring them, hence `false`.
  auto* e = new (std::nothrow) CEnumAllDevices<IEnumAudioOut, IAudioOut>(this, m_classes, false);
  if (!e) return E_OUTOFMEMORY;
  return e->QueryInterface(IID_IEnumAudioOut, reinterpret_cast<void**>(out));
}

QK_API HRESULT CAudioClasses_CreateInstance(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Checked before anything is made, so the QueryInterface at the end cannot refuse the interface
  // and leave an object that nobody owns.
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IAudioClasses)) return E_NOINTERFACE;
  auto* r = new (std::nothrow) CAudioClasses;
  if (!r) return E_OUTOFMEMORY;
  if (FAILED(r->CreateLists())) {
    // Deleted directly, as no reference has been handed out yet; the destructor tests each list
    // for null before it uses it.
    delete r;
    return E_OUTOFMEMORY;
  }
  return r->QueryInterface(riid, out);
}

HRESULT CAudioClasses_Create(IAudioClasses** out) {
  return CAudioClasses_CreateInstance(IID_IAudioClasses, reinterpret_cast<void**>(out));
}
