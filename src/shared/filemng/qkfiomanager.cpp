// The file I/O manager: creation, lifecycle, class lookup and loading, discovery slots, the
// filter builder slots and the exported helpers around them (see qkfiomanager.h).
#include <cstring>
#include <string>

#include "base/qklang.h"
#include "base/qkwin32err.h"
#include "shared/filemng/qkfioblanket.h"
#include "shared/filemng/qkfiomgrobj.h"
#include "shared/filemng/qkfiotemplcache.h"
#include "shared/filemng/qkfiotempedit.h"
#include "shared/filemng/qkfiotemplfile.h"

namespace {

using Record = _QKFIO_PLUGIN_RECORD;

// The lists hold pointers to records, not the records themselves. Nothing is checked here: the
// caller must have a non-null list and keep i within 0 and itemCount - 1.
Record* RecordOf(tQKLIST* list, INT i) { return reinterpret_cast<Record**>(list->items)[i]; }
// Ten bytes cover Data1, Data2, Data3 and the first two bytes of Data4, so two ids that differ
// only in their last six bytes count as the same plug-in.
bool SameTen(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, 10) == 0; }
bool IsNullGuid(const GUID& g) { return g == GUID{}; }
size_t NameLen(LPCWSTR s) {
  size_t n = 0;
  while (s && s[n]) ++n;
  return n;
}
// Cuts to capacity - 1 characters and terminates the result: "abcdef" into a capacity of 4 gives
// "abc". A null source gives an empty string, and a null target or a capacity of 0 writes nothing.
void CopyName(LPWSTR to, LPCWSTR from, size_t capacity) {
  if (!to || capacity == 0) return;
  size_t n = 0;
  for (; from && from[n] && n + 1 < capacity; ++n) to[n] = from[n];
  to[n] = 0;
}
LPWSTR DupName(LPCWSTR s) {
  if (!s) return nullptr;
  const size_t n = NameLen(s);
  LPWSTR d = static_cast<LPWSTR>(malloc((n + 1) * sizeof(WCHAR)));
  if (d) std::memcpy(d, s, (n + 1) * sizeof(WCHAR));
  return d;
}
// Takes at most max characters, so comparisons ignore whatever lies beyond. A null string gives an
// empty text, which the callers treat as no match or as an empty key.
std::u16string UpperText(LPCWSTR s, size_t max) {
  std::u16string u;
  for (size_t i = 0; s && s[i] && i < max; ++i) u += s[i];
  if (!u.empty()) CharUpperBuffW(u.data(), DWORD(u.size()));
  return u;
}

// Plug-in classes that need another plug-in loaded first, and that plug-in.
const GUID kDependents[] = {
    {0x341D000D, 0x95CA, 0x458A, {0xAC, 0x65, 0x00, 0xAA, 0x00, 0x6B, 0xA2, 0xBA}},
    {0x9ADE0F71, 0x2E82, 0x4A7C, {0x8D, 0xB3, 0x00, 0xAA, 0x00, 0x6B, 0xA2, 0xBA}},
    {0x34EFD06F, 0xE6D9, 0x4712, {0x8C, 0x22, 0x00, 0xAA, 0x00, 0x6B, 0xA2, 0xBA}},
};
const GUID kDependency = {0xCED44F50, 0x8025, 0x44DB, {0xB2, 0xA5, 0x00, 0xAA, 0x00, 0x6B, 0xA2, 0xBA}};
// A plug-in loaded only with metric 78 set.
const GUID kGatedPlugin = {0xADD461A1, 0x40AA, 0x47D2, {0xB2, 0x08, 0x00, 0xAA, 0x00, 0x6B, 0xA2, 0xBA}};
// The catch-all reader, never remembered as the last reader.
const GUID kCatchAllReader = {0xBFD5DB7F, 0xE73B, 0x41F9, {0xAF, 0x05, 0x61, 0x7C, 0x1D, 0x2E, 0x4A, 0x09}};
// The interface of a reader's extension call (slot 3 takes the path).
struct IQkReaderExtension : IUnknown {
  STDMETHOD(Invoke)(LPCWSTR path) PURE;
};
const GUID kReaderExtensionIid = {0xE769409F, 0x5CE7, 0x459F, {0x8F, 0x30, 0x4A, 0xF5, 0xA1, 0x64, 0xE0, 0x2A}};

// Rows of one kind must stand next to each other, because GetReaderIndexForKind stops at the end
// of the first run it meets. Within a run the order is the order of preference.
struct KindRow {
  DWORD kind;
  GUID reader;
};
const KindRow kKindTable[] = {
    {0x6000, {0xD5404496, 0x6A66, 0x4337, {0xBA, 0x9C, 0xF2, 0xFD, 0xAD, 0xFD, 0xED, 0x61}}},
    {0x6000, {0x69C3D5CC, 0x0173, 0x4857, {0xAD, 0x4E, 0xF4, 0x66, 0xA8, 0xAD, 0x34, 0x2C}}},
    {0x6001, {0xD5404496, 0x6A66, 0x4337, {0xBA, 0x9C, 0xF2, 0xFD, 0xAD, 0xFD, 0xED, 0x61}}},
    {0x6001, {0x69C3D5CC, 0x0173, 0x4857, {0xAD, 0x4E, 0xF4, 0x66, 0xA8, 0xAD, 0x34, 0x2C}}},
    {0x7000, {0x372FDC19, 0x3E1A, 0x403B, {0xBC, 0x13, 0xBA, 0xAE, 0xDC, 0x31, 0x8C, 0x3A}}},
    {0x7002, {0xE6D45519, 0x793E, 0x462A, {0x81, 0xA5, 0xC9, 0xF4, 0x45, 0x8E, 0x8C, 0x0F}}},
    {0x7002, {0xED823F27, 0x3E2D, 0x48F0, {0xBF, 0xE6, 0x63, 0xA1, 0xA6, 0x91, 0xC3, 0x99}}},
    {0x7002, {0x3B0F152B, 0x6354, 0x40B8, {0xA2, 0x77, 0x77, 0xFB, 0xEC, 0x13, 0x29, 0xDA}}},
    {0x7002, {0xA818A004, 0x5CB3, 0x45E9, {0xBD, 0x3A, 0x3B, 0x1B, 0x5C, 0x67, 0xF9, 0x71}}},
};

// One registry serves the managers of the process. The first Register makes it and the Teardown
// that drops the last reference frees it. While it is null, LoadClass creates plug-in objects
// directly and LoadPlugin starts no surrogate.
_QKFIO_SURROGATE_REGISTRY* g_registry = nullptr;

// Registers a manager with the process's registry (made on first use).
void Register(IQkFileIOManager* m, BOOL disabled, DWORD flags, const _QKFIO_INITIALIZATION_METRICS* metrics) {
  if (!g_registry) {
    g_registry = static_cast<_QKFIO_SURROGATE_REGISTRY*>(calloc(1, sizeof(_QKFIO_SURROGATE_REGISTRY)));
    if (!g_registry) return;
    QkFio_SurrogateRegistry_Create(g_registry);
  }
  QkFio_SurrogateRegistry_AddRef(g_registry, disabled, m, flags, metrics);
}

// The argument of WorkerLoad packed behind one pointer. It sits on the stack of LoadPlugin, so the
// worker has to be done with it before RunOnComWorkerThread returns.
struct LoadRequest {
  CQkFileIOManager* manager;
  Record* record;
};

}  // namespace

namespace {
tQKLIST* EnumList(CQkFileIOTypeEnum* e) { return e ? e->List() : nullptr; }
// Gives null for a missing enumerator or an index outside the list. QkFio_GetPluginPath counts
// upwards from 0 and relies on that null to end its loop.
Record* ListRecord(CQkFileIOTypeEnum* e, INT index) {
  tQKLIST* list = EnumList(e);
  if (!list || index < 0 || index >= list->itemCount) return nullptr;
  return RecordOf(list, index);
}
}  // namespace

namespace qk {
_QKFIO_SURROGATE_REGISTRY* FioSurrogateRegistry() { return g_registry; }
// The dynamic_cast lets this accept the plain interface: a null manager, or one that is not a
// CQkFileIOManager, gives null here and E_NOINTERFACE in FioLoadPluginClasses.
CQkGlobalTemplateCache** FioManagerTemplateCache(IQkFileIOManager* manager) {
  auto* m = dynamic_cast<CQkFileIOManager*>(manager);
  return m ? m->TemplateCacheSlot() : nullptr;
}
HRESULT FioLoadPluginClasses(IQkFileIOManager* manager, _QKFIO_PLUGIN_RECORD* record) {
  auto* m = dynamic_cast<CQkFileIOManager*>(manager);
  return m ? m->LoadPlugin(record) : E_NOINTERFACE;
}
}  // namespace qk

// ---- object ---------------------------------------------------------------------------------------

CQkFileIOManager::CQkFileIOManager()
    : m_readers(nullptr),
      m_renderers(nullptr),
      m_pluginEnum(nullptr),
      m_refs(0),
      m_lastReader(-1),
      m_lastRenderer(0),
      m_plugins(nullptr),
      m_logger(nullptr),
      m_metrics(),
      m_mutex(INVALID_HANDLE_VALUE),
      m_shutDown(FALSE),
      m_worker(),
      m_excluded(nullptr),
      m_excludedCount(0),
      m_registered(false),
      m_templateCache(nullptr) {
  QkComWorker_Init(&m_worker);
}
// Nothing is released here. The clean-up is in Destroy, so a manager has to end through its last
// Release or through Destroy with bit 0 set; a bare delete would leave the plug-ins, the mutex and
// the worker behind.
CQkFileIOManager::~CQkFileIOManager() = default;

HRESULT STDMETHODCALLTYPE CQkFileIOManager::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IQkFileIOManager || iid == IID_IQkFileIOMgrForApp) {
    *out = static_cast<IQkFileIOMgrForApp*>(this);
    AddRef();
    return S_OK;
  }
  // This id does not lead to another face of the manager but to a new builder made over the
  // current plug-in list. The caller takes over the reference from its creation, so the manager's
  // own count does not change.
  if (iid == qk_iid<IQkFioFilterBuilder2>()) {
    IQkFioFilterBuilder2* builder = nullptr;
    if (FAILED(QkFio_CreateFilterBuilder(static_cast<IQkFileIOMgrForApp*>(this), m_plugins, &builder)) || !builder)
      return E_NOINTERFACE;
    *out = builder;
    return S_OK;
  }
  return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE CQkFileIOManager::AddRef() { return __atomic_add_fetch(&m_refs, 1, __ATOMIC_ACQ_REL); }
ULONG STDMETHODCALLTYPE CQkFileIOManager::Release() {
  // The new count is kept in a local because Destroy(1) deletes the object, after which m_refs can
  // no longer be read.
  const ULONG n = __atomic_sub_fetch(&m_refs, 1, __ATOMIC_ACQ_REL);
  if (n == 0) Destroy(1);
  return n;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetLanguageId(DWORD* lcid, DWORD reserved) {
  if (reserved) return E_INVALIDARG;
  if (!lcid) return E_POINTER;
  *lcid = QkLang_GetLCID(qk::KernelLang());
  return S_OK;
}

// Takes over the caller's reference without an AddRef and releases the previous logger.
// QKFileIO_CreateInstance passes on the reference it got from QueryInterface; a caller that wants
// to go on using its pointer must take a second one.
HRESULT STDMETHODCALLTYPE CQkFileIOManager::SetLogger(IQkLogger* logger) {
  if (m_logger) m_logger->Release();
  m_logger = logger;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetLogger(IQkLogger** logger) {
  if (!logger) return E_POINTER;
  *logger = m_logger;
  if (!m_logger) return E_FAIL;
  m_logger->AddRef();
  return S_OK;
}

// Passes three strings whatever the format uses; surplus arguments are ignored, so a format with
// two %s works. Null strings become empty ones before formatting, and the line is cut to 1023
// characters.
void CQkFileIOManager::Log(DWORD level, LPCWSTR format, LPCWSTR a, LPCWSTR b, LPCWSTR c) {
  if (!m_logger) return;
  WCHAR line[1024];
  QkFio_FormatLogLine(line, 1024, format, a ? a : u"", b ? b : u"", c ? c : u"");
  m_logger->Write(level, u"shared\\filemng\\filemng", 0, line);
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::InitializeMutex(DWORD flags, LPCWSTR appName) {
  // Bit 2 of the flags becomes metric 0: flags of 0x4 give 1, flags of 0x8 give 0.
  m_metrics[0] = (flags >> 2) & 1;
  WCHAR name[260];
  if (appName) {
    CopyName(name, appName, 260);
  } else {
    name[0] = 0;
    if (GetModuleFileNameW(nullptr, name, 260)) QkFio_GetProductVersionFolder(flags, name, 260);
  }
  HRESULT hr = S_OK;
  // The mutex is made once. A later call keeps the first mutex and its name, yet still sets metric
  // 0 and the cache names again from its own flags.
  if (!m_mutex || m_mutex == INVALID_HANDLE_VALUE) {
    std::u16string full = u"Local\\Quenlo Media Software ";
    // In the name of a kernel object a backslash may only follow the namespace prefix, here Local,
    // so those of the application name become spaces: "A\B" turns into "A B". Processes of one
    // session that use the same name share the lock.
    for (LPCWSTR p = name; *p; ++p) full += *p == '\\' ? u' ' : *p;
    HANDLE h = CreateMutexW(nullptr, FALSE, full.c_str());
    // INVALID_HANDLE_VALUE marks the absence of a mutex. The other methods test for it and then
    // work without a lock, and Shutdown does nothing.
    m_mutex = h ? h : INVALID_HANDLE_VALUE;
    if (!h) hr = E_FAIL;
  }
  QkFio_InitPluginCacheNames(flags & (QKFIO_CACHE_BESIDEMODULE | QKFIO_CACHE_NOVERSION), nullptr, nullptr);
  return hr;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::Shutdown() {
  if (!m_mutex || m_mutex == INVALID_HANDLE_VALUE) return S_OK;
  WaitForSingleObject(m_mutex, INFINITE);
  // The flag is read under the mutex, so of two threads that shut down together the second finds
  // the work done. The handle stays open here; Destroy closes it.
  if (m_shutDown) {
    ReleaseMutex(m_mutex);
    return S_OK;
  }
  Teardown();
  ReleaseMutex(m_mutex);
  return S_OK;
}

// The enumerators go before the plug-in list they were built from, and the records before the list
// that holds them. Pointers are cleared on the way, so a second run finds nothing left to release.
void CQkFileIOManager::Teardown() {
  if (m_readers) m_readers->Release();
  if (m_renderers) m_renderers->Release();
  if (m_pluginEnum) m_pluginEnum->Release();
  m_readers = nullptr;
  m_renderers = nullptr;
  m_pluginEnum = nullptr;
  if (m_plugins) {
    for (INT i = 0; i < m_plugins->itemCount; ++i) QkFio_FreePluginRecord(RecordOf(m_plugins, i));
    QkList_Destroy(m_plugins);
    m_plugins = nullptr;
  }
  if (m_templateCache) m_templateCache->Release();
  m_templateCache = nullptr;
  // Gives back the reference taken by Register, and only for a manager marked as registered. When
  // the count reaches 0 the registry is freed and the pointer cleared, so that the next Register
  // starts a fresh one.
  if (m_registered && g_registry && QkFio_SurrogateRegistry_Release(g_registry) == 0) {
    free(g_registry);
    g_registry = nullptr;
  }
  m_registered = false;
  m_shutDown = TRUE;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::Destroy(DWORD flags) {
  Shutdown();
  // A manager that never made its mutex still frees its plug-ins and leaves the registry.
  if (!m_shutDown) Teardown();
  if (m_templateCache) m_templateCache->Release();
  m_templateCache = nullptr;
  if (m_mutex && m_mutex != INVALID_HANDLE_VALUE) CloseHandle(m_mutex);
  m_mutex = INVALID_HANDLE_VALUE;
  // The worker, on whose thread the class objects were made, is stopped only after Teardown has
  // freed the records. The logger goes last, so it is there for whatever is still logged on the
  // way.
  QkComWorker_Stop(&m_worker);
  if (m_logger) m_logger->Release();
  m_logger = nullptr;
  if (flags & 1) delete this;
  return S_OK;
}

// ---- enumerators and counts -----------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetReaderEnum(IQkFileIOTypeEnum** e) {
  // QK_E_NOTFOUND covers a null argument as well as a manager without enumerators, which is its
  // state before BuildEnumerators and after Shutdown. QueryInterface gives the caller a reference
  // of its own.
  if (!e || !m_readers) return QK_E_NOTFOUND;
  return m_readers->QueryInterface(qk_iid<IQkFileIOTypeEnum>(), reinterpret_cast<void**>(e));
}
HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetRendererEnum(IQkFileIOTypeEnum** e) {
  if (!e || !m_renderers) return QK_E_NOTFOUND;
  return m_renderers->QueryInterface(qk_iid<IQkFileIOTypeEnum>(), reinterpret_cast<void**>(e));
}
ULONG STDMETHODCALLTYPE CQkFileIOManager::GetReaderCount() { return m_readers ? m_readers->GetCount() : 0; }
ULONG STDMETHODCALLTYPE CQkFileIOManager::GetRendererCount() { return m_renderers ? m_renderers->GetCount() : 0; }

_QKFIO_PLUGIN_RECORD* CQkFileIOManager::ReaderRecord(INT index) const { return ListRecord(m_readers, index); }
_QKFIO_PLUGIN_RECORD* CQkFileIOManager::RendererRecord(INT index) const { return ListRecord(m_renderers, index); }

HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetPluginCount(DWORD* count) {
  const DWORD n = m_plugins && m_plugins->itemCount > 0 ? DWORD(m_plugins->itemCount) : 0;
  if (count) *count = n;
  return n ? S_OK : S_FALSE;
}
HRESULT STDMETHODCALLTYPE CQkFileIOManager::IsPluginPresent(const GUID* clsid) {
  if (!m_pluginEnum) return E_FAIL;
  if (!clsid) return E_POINTER;
  _QKFIO_PLUGIN_INFO info{};
  info.dwSize = QKFIO_PLUGIN_INFO_SIZE;
  // An id that is not found gives S_FALSE, which SUCCEEDED also accepts, so callers have to
  // compare with S_OK. E_FAIL means that there is no plug-in enumerator to ask.
  return SUCCEEDED(m_pluginEnum->FindByClassId(*clsid, &info)) ? S_OK : S_FALSE;
}
HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetPluginEnum(IQkFIOPluginEnum** e) {
  if (!e) return E_POINTER;
  *e = m_pluginEnum;
  if (!m_pluginEnum) return E_FAIL;
  m_pluginEnum->AddRef();
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetPluginInfo(const GUID* clsid, _QKFIO_PLUGIN_INFO* info) {
  if (!m_pluginEnum) return E_FAIL;
  if (!clsid) return E_POINTER;
  return m_pluginEnum->FindByClassId(*clsid, info);
}

// ---- loading --------------------------------------------------------------------------------------

HRESULT CQkFileIOManager::LoadClass(Record* r, bool reader) {
  // The state is a reference into the record and moves once, from NOTTRIED to LOADED or FAILED. A
  // class that failed earlier also returns S_OK here, so callers have to look at the class
  // pointer, as HandOut does.
  DWORD& state = reader ? r->dwReaderState : r->dwRendererState;
  if (state != QKFIO_CLASS_NOTTRIED) return S_OK;
  const GUID iid = reader ? qk_iid<IQkReadFileClass>() : qk_iid<IQkRenderFileClass>();
  // The variable is typed IUnknown but receives the very interface named by iid. That is why the
  // later casts to the reader or renderer class go through void* and need no further
  // QueryInterface.
  IUnknown* object = nullptr;
  HRESULT hr;
  if (g_registry && QkFio_UseSurrogate(g_registry, r))
    hr = QkFio_CreateSurrogateObject(g_registry, r, iid, this, reinterpret_cast<void**>(&object));
  else
    hr = QkFio_CreatePluginObject(r, iid, reinterpret_cast<void**>(&object));
  if (SUCCEEDED(hr) && !object) hr = E_NOINTERFACE;
  if (FAILED(hr)) {
    state = QKFIO_CLASS_FAILED;
    return hr;
  }
  // The same steps over either class interface.
  auto prepare = [&](auto* cls) -> HRESULT {
    GUID id{};
    HRESULT step = cls->SetManager(this);
    if (SUCCEEDED(step)) step = cls->GetClassID(&id);
    if (FAILED(step)) return step;
    // The id reported by the object wins over the one in the record. A difference is stored and
    // marks the record dirty.
    GUID& recordId = reader ? r->readerClsid : r->rendererClsid;
    if (id != recordId) {
      r->dwFlags |= QKFIO_PRF_DIRTY;
      recordId = id;
    }
    LPWSTR& extensions = reader ? r->pszReaderExtensions : r->pszRendererExtensions;
    // The plug-in is asked for its texts only when the record lacks one of them. The name is at
    // position 1 in both requests, but the extensions are at 2 for a reader and at 0 for a
    // renderer; the first reader text is fetched and not used.
    if (!extensions || !r->pszDialogName) {
      const DWORD readerIds[] = {QKFIO_INFO_2, QKFIO_INFO_PLUGINNAME, QKFIO_INFO_EXTENSIONS};
      const DWORD rendererIds[] = {QKFIO_INFO_EXTENSIONS, QKFIO_INFO_PLUGINNAME};
      BSTR values[3] = {};
      step = cls->GetInfoStrings(reader ? readerIds : rendererIds, reader ? 3 : 2, values);
      if (SUCCEEDED(step)) {
        BSTR ext = reader ? values[2] : values[0];
        // extensions refers to the record's own field, so the old text is freed before the
        // normalised copy takes its place. A missing BSTR becomes an empty string, which keeps
        // null for failed allocations.
        free(extensions);
        extensions = QkFio_NormalizeExtensionList(ext ? ext : u"");
        free(r->pszDialogName);
        r->pszDialogName = DupName(values[1] ? values[1] : u"");
        r->dwFlags |= QKFIO_PRF_DIRTY;
        if (!extensions || !r->pszDialogName) step = E_OUTOFMEMORY;
      }
      // Runs for success and failure alike. A renderer fills two of the three slots; the third
      // stays null, which SysFreeString accepts.
      for (BSTR& v : values) SysFreeString(v);
      if (FAILED(step)) return step;
    }
    cls->SetClassIndex(reader ? r->dwReaderIndex : r->dwRendererIndex);
    return S_OK;
  };
  hr = reader ? prepare(static_cast<IQkReadFileClass*>(static_cast<void*>(object)))
              : prepare(static_cast<IQkRenderFileClass*>(static_cast<void*>(object)));
  // The object is dropped and the state becomes FAILED, so this class is not tried again for as
  // long as the record lives.
  if (FAILED(hr)) {
    object->Release();
    state = QKFIO_CLASS_FAILED;
    return hr;
  }
  if (reader) {
    // The record takes over the reference that came with the creation, after giving back any class
    // it held before.
    if (r->pReaderClass) r->pReaderClass->Release();
    r->pReaderClass = static_cast<IQkReadFileClass*>(static_cast<void*>(object));
  } else {
    if (r->pRendererClass) r->pRendererClass->Release();
    r->pRendererClass = static_cast<IQkRenderFileClass*>(static_cast<void*>(object));
  }
  state = QKFIO_CLASS_LOADED;
  return S_OK;
}

// Runs on the worker thread and loads the renderer first, then the reader, even if the renderer
// failed. The reader's error goes first when both fail; a failing renderer beside a loaded reader
// still returns the renderer's error, though the reader can be used.
DWORD CQkFileIOManager::WorkerLoad(ULONG_PTR argument) {
  auto* req = reinterpret_cast<LoadRequest*>(argument);
  const HRESULT renderer = (req->record->dwAccess & QKFIO_ACCESS_RENDERER) && !IsNullGuid(req->record->rendererClsid)
                               ? req->manager->LoadClass(req->record, false)
                               : S_OK;
  const HRESULT reader = (req->record->dwAccess & QKFIO_ACCESS_READER) && !IsNullGuid(req->record->readerClsid)
                             ? req->manager->LoadClass(req->record, true)
                             : S_OK;
  return DWORD(FAILED(reader) ? reader : FAILED(renderer) ? renderer : S_OK);
}

HRESULT CQkFileIOManager::LoadPlugin(Record* r) {
  if (!r) return E_POINTER;
  // The three dependents need the reader of another plug-in. It is looked up among the readers and
  // loaded by a recursive call before this plug-in takes the mutex; if it is absent or has failed,
  // the dependent stays untried and can be asked for again.
  for (const GUID& dependent : kDependents) {
    if (!SameTen(r->clsid, dependent)) continue;
    Record* dep = nullptr;
    tQKLIST* list = EnumList(m_readers);
    for (INT i = 0; list && i < list->itemCount && !dep; ++i)
      if (SameTen(RecordOf(list, i)->clsid, kDependency)) dep = RecordOf(list, i);
    if (!dep || dep->dwReaderState == QKFIO_CLASS_FAILED) return QK_E_PLUGINNOTINITIALIZED;
    if (!dep->pReaderClass && dep->dwReaderState == QKFIO_CLASS_NOTTRIED) {
      const HRESULT hr = LoadPlugin(dep);
      if (FAILED(hr)) return hr;
    }
    // The third dependent also needs a working reader for kinds 0x7002 and 0x6000. The lookup
    // loads them as a side effect, and the reference is returned at once because the records keep
    // their own.
    if (SameTen(dependent, kDependents[2])) {
      for (DWORD kind : {0x7002u, 0x6000u}) {
        IQkReadFileClass* cls = nullptr;
        const HRESULT hr = GetReaderClassForKind(&cls, kind);
        if (cls) cls->Release();
        if (FAILED(hr)) return hr;
      }
    }
    break;
  }
  // S_FALSE leaves both states at NOTTRIED, so the plug-in can still load once metric 78 is set.
  // Until then HandOut finds no object and reports E_NOINTERFACE.
  if (SameTen(r->clsid, kGatedPlugin) && m_metrics[78] == 0) return S_FALSE;
  // Tested once and remembered, so that the release below matches the wait even though the mutex
  // may be missing.
  const bool locked = m_mutex && m_mutex != INVALID_HANDLE_VALUE;
  if (locked) WaitForSingleObject(m_mutex, INFINITE);
  HRESULT hr = g_registry ? QkFio_StartSurrogate(g_registry, r) : S_OK;
  if (SUCCEEDED(hr)) {
    LoadRequest req{this, r};
    DWORD result = 0;
    // Two results come back: hr tells whether the call reached the worker, and result carries the
    // HRESULT of WorkerLoad as a DWORD. The second counts only when the first succeeded.
    hr = RunOnComWorkerThread(&m_worker, &CQkFileIOManager::WorkerLoad, reinterpret_cast<ULONG_PTR>(&req), &result);
    if (SUCCEEDED(hr)) hr = HRESULT(result);
  }
  if (locked) ReleaseMutex(m_mutex);
  return hr;
}

// Walks the readers, the renderers and then all plug-ins. The flag is cleared after each attempt,
// so a record met in an earlier walk is skipped in a later one. Results of LoadPlugin are dropped:
// a plug-in that fails does not stop the manager from being created.
HRESULT CQkFileIOManager::LoadStartupPlugins() {
  if (!m_readers || !m_renderers || !m_plugins) return E_FAIL;
  const bool log = m_metrics[82] && m_logger;
  auto loadList = [&](tQKLIST* list, bool reader) {
    for (INT i = 0; list && i < list->itemCount; ++i) {
      Record* r = RecordOf(list, i);
      if (!(r->dwClassFlags & QKFIO_CLASSF_LOADATSTARTUP)) continue;
      if (log) {
        Log(4, reader ? u" Loading reader plugin '%s' from path '%s' " : u" Loading renderer plugin '%s' from path '%s' ",
            r->className, r->libraryPath);
      }
      LoadPlugin(r);
      r->dwClassFlags &= ~QKFIO_CLASSF_LOADATSTARTUP;
    }
  };
  loadList(EnumList(m_readers), true);
  loadList(EnumList(m_renderers), false);
  loadList(m_plugins, true);
  return S_OK;
}

// Loads on first use. The pointer is read again after LoadPlugin, because a successful load may
// have brought only the other class of the plug-in. The caller gets its own reference, and a class
// that failed earlier gives E_NOINTERFACE, its first error not being kept.
HRESULT CQkFileIOManager::HandOut(Record* r, bool reader, void** out) {
  IUnknown* object = reader ? static_cast<IUnknown*>(r->pReaderClass) : static_cast<IUnknown*>(r->pRendererClass);
  const DWORD state = reader ? r->dwReaderState : r->dwRendererState;
  HRESULT load = S_OK;
  if (!object && state == QKFIO_CLASS_NOTTRIED) {
    load = LoadPlugin(r);
    object = reader ? static_cast<IUnknown*>(r->pReaderClass) : static_cast<IUnknown*>(r->pRendererClass);
  }
  if (object)
    return object->QueryInterface(reader ? qk_iid<IQkReadFileClass>() : qk_iid<IQkRenderFileClass>(), out);
  return FAILED(load) ? load : E_NOINTERFACE;
}

// ---- class lookup ---------------------------------------------------------------------------------

namespace {
// Looks for the exact id first and falls back to the first ten bytes only when the whole list has
// none. An exact match late in the list thus wins over a partial match before it.
template <class Cls>
HRESULT ByClsid(CQkFileIOManager* m, CQkFileIOTypeEnum* e, bool reader, Cls** cls, const GUID* clsid,
                HRESULT (CQkFileIOManager::*handOut)(Record*, bool, void**)) {
  if (!cls) return E_POINTER;
  *cls = nullptr;
  if (!clsid || IsNullGuid(*clsid)) return QK_E_UNSUPPORTEDFORMAT;
  tQKLIST* list = EnumList(e);
  Record* found = nullptr;
  for (int pass = 0; pass < 2 && !found; ++pass) {
    for (INT i = 0; list && i < list->itemCount && !found; ++i) {
      Record* r = RecordOf(list, i);
      const GUID& id = reader ? r->readerClsid : r->rendererClsid;
      if (pass == 0 ? id == *clsid : SameTen(id, *clsid)) found = r;
    }
  }
  if (!found) return QK_E_UNSUPPORTEDFORMAT;
  return (m->*handOut)(found, reader, reinterpret_cast<void**>(cls));
}
// Whether an extension list (';'-separated, "*." before a token dropped) holds the extension
// (upper case).
bool ListHolds(LPCWSTR list, const std::u16string& ext) {
  const std::u16string u = UpperText(list, 512);
  size_t start = 0;
  while (start <= u.size()) {
    size_t end = u.find(u';', start);
    if (end == std::u16string::npos) end = u.size();
    std::u16string token = u.substr(start, end - start);
    start = end + 1;
    // A token that begins with a star loses its first two characters, whatever the second one is:
    // "*.WAV" becomes WAV, and a lone "*" becomes empty and matches nothing.
    if (!token.empty() && token[0] == '*') token = token.size() >= 2 ? token.substr(2) : std::u16string();
    if (!token.empty() && token == ext) return true;
  }
  return false;
}
// Drops one leading dot and upper-cases the rest. With the rule on, as for readers, QKAP followed
// by a digit is looked up as W64: ".qkap1" gives W64, while "qkap" and "qkapx" stay QKAP and
// QKAPX.
std::u16string ExtensionKey(LPCWSTR extension, bool qkapRule) {
  if (*extension == '.') ++extension;
  std::u16string ext = UpperText(extension, 260);
  if (qkapRule && ext.size() >= 5 && ext.compare(0, 4, u"QKAP") == 0 && ext[4] >= '0' && ext[4] <= '9') ext = u"W64";
  return ext;
}
}  // namespace

HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetReaderClassByCLSID(IQkReadFileClass** cls, const GUID* clsid) {
  return ByClsid(this, m_readers, true, cls, clsid, &CQkFileIOManager::HandOut);
}
HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetRendererClassByCLSID(IQkRenderFileClass** cls, const GUID* clsid) {
  return ByClsid(this, m_renderers, false, cls, clsid, &CQkFileIOManager::HandOut);
}

// The index is the number stored in the record, not the position in the list, so the list is
// searched for it. This may load the plug-in through HandOut.
HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetReaderClassByIndex(IQkReadFileClass** cls, DWORD index) {
  if (!cls) return E_POINTER;
  *cls = nullptr;
  tQKLIST* list = EnumList(m_readers);
  for (INT i = 0; list && i < list->itemCount; ++i)
    if (RecordOf(list, i)->dwReaderIndex == index) return HandOut(RecordOf(list, i), true, reinterpret_cast<void**>(cls));
  return E_NOINTERFACE;
}
HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetRendererClassByIndex(IQkRenderFileClass** cls, DWORD index) {
  if (!cls) return E_POINTER;
  *cls = nullptr;
  tQKLIST* list = EnumList(m_renderers);
  for (INT i = 0; list && i < list->itemCount; ++i)
    if (RecordOf(list, i)->dwRendererIndex == index)
      return HandOut(RecordOf(list, i), false, reinterpret_cast<void**>(cls));
  return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::FindReaderClassByExtension(IQkReadFileClass** cls, LPCWSTR extension,
                                                                        INT* index) {
  // The extension is checked before the other arguments, so a null one returns
  // QK_E_UNSUPPORTEDFORMAT and leaves *cls untouched.
  if (!extension) return QK_E_UNSUPPORTEDFORMAT;
  if (!cls || !index || *index < -1) return E_INVALIDARG;
  *cls = nullptr;
  const std::u16string ext = ExtensionKey(extension, true);
  tQKLIST* list = EnumList(m_readers);
  HRESULT last = QK_E_UNSUPPORTEDFORMAT;
  // -1 and 0 both start at the first reader. A reader that lists the extension but cannot be
  // handed out is passed over, and the search goes on; if none works, the last such error is
  // returned and *index keeps its value.
  for (INT i = *index < 0 ? 0 : *index; list && i < list->itemCount; ++i) {
    Record* r = RecordOf(list, i);
    if (!r->pszReaderExtensions || !ListHolds(r->pszReaderExtensions, ext)) continue;
    IQkReadFileClass* found = nullptr;
    last = HandOut(r, true, reinterpret_cast<void**>(&found));
    if (SUCCEEDED(last) && found) {
      DWORD at = 0;
      found->GetClassIndex(&at);
      *index = INT(at);
      *cls = found;
      return last;
    }
    if (found) found->Release();
  }
  return last;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::FindRendererClassByExtension(IQkRenderFileClass** cls, LPCWSTR extension,
                                                                          INT* index) {
  if (!extension) return QK_E_UNSUPPORTEDFORMAT;
  if (!cls || !index || *index < -1) return E_INVALIDARG;
  *cls = nullptr;
  const std::u16string ext = ExtensionKey(extension, false);
  tQKLIST* list = EnumList(m_renderers);
  for (INT i = *index < 0 ? 0 : *index; list && i < list->itemCount; ++i) {
    Record* r = RecordOf(list, i);
    if (!r->pszRendererExtensions || !ListHolds(r->pszRendererExtensions, ext)) continue;
    // Unlike the reader search, the first renderer that lists the extension decides: if it cannot
    // be loaded its error is returned, and later renderers with the same extension are not tried.
    const HRESULT hr = HandOut(r, false, reinterpret_cast<void**>(cls));
    if (SUCCEEDED(hr) && *cls) {
      DWORD at = 0;
      (*cls)->GetClassIndex(&at);
      *index = INT(at);
    }
    return hr;
  }
  return QK_E_UNSUPPORTEDFORMAT;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::FindRendererClassByName(IQkRenderFileClass** cls, LPCWSTR name) {
  if (!cls) return E_POINTER;
  *cls = nullptr;
  if (!name) return QK_E_UNSUPPORTEDFORMAT;
  if (m_renderers) m_renderers->Reset();
  const std::u16string key = UpperText(name, 260);
  tQKLIST* list = EnumList(m_renderers);
  for (INT i = 0; list && i < list->itemCount; ++i) {
    Record* r = RecordOf(list, i);
    // Matches a part of the dialog name without regard to case, so "wave" finds "Big Wave File".
    // The first hit in list order wins, which for an empty name is the first renderer that has a
    // dialog name.
    if (r->pszDialogName && UpperText(r->pszDialogName, SIZE_MAX).find(key) != std::u16string::npos)
      return HandOut(r, false, reinterpret_cast<void**>(cls));
  }
  return QK_E_UNSUPPORTEDFORMAT;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetReaderIndexForKind(DWORD kind, INT* index) {
  // The signed comparison turns away kinds below 0x6000 and also those with the top bit set, which
  // become negative.
  if (!index || INT(kind) < 0x6000) return E_INVALIDARG;
  *index = -1;
  bool inRun = false;
  for (const KindRow& row : kKindTable) {
    if (row.kind != kind) {
      if (inRun) break;
      continue;
    }
    inRun = true;
    IQkReadFileClass* cls = nullptr;
    // Asking for the index already loads the reader, since a row counts only when its class can be
    // handed out. For 0x7002 up to four readers are tried in this way, and the first that works
    // gives the index.
    if (SUCCEEDED(GetReaderClassByCLSID(&cls, &row.reader)) && cls) {
      DWORD at = 0;
      cls->GetClassIndex(&at);
      cls->Release();
      *index = INT(at);
      return S_OK;
    }
  }
  return QK_E_UNSUPPORTEDFORMAT;
}
HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetReaderClassForKind(IQkReadFileClass** cls, DWORD kind) {
  if (!cls) return E_POINTER;
  *cls = nullptr;
  INT index = -1;
  const HRESULT hr = GetReaderIndexForKind(kind, &index);
  if (FAILED(hr)) return hr;
  return GetReaderClassByIndex(cls, DWORD(index));
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetLastReaderClass(IQkReadFileClass** cls) {
  if (!cls) return E_POINTER;
  *cls = nullptr;
  // Starts at -1, so there is no last reader until RememberReaderClass has stored one.
  if (m_lastReader < 0) return E_NOINTERFACE;
  return GetReaderClassByIndex(cls, DWORD(m_lastReader));
}
HRESULT STDMETHODCALLTYPE CQkFileIOManager::RememberReaderClass(IQkReadFileClass* cls) {
  GUID id{};
  if (!cls || FAILED(cls->GetClassID(&id))) return S_OK;
  // The catch-all reader leaves the remembered one in place, so GetLastReaderClass goes on
  // returning the last specific reader.
  if (id == kCatchAllReader) return S_OK;
  DWORD at = 0;
  if (SUCCEEDED(cls->GetClassIndex(&at))) m_lastReader = INT(at);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetLastRendererClass(IQkRenderFileClass** cls) {
  if (!cls) return E_POINTER;
  *cls = nullptr;
  // Starts at 0, not -1: before anything is remembered the renderer with index 0 is returned, if
  // there is one.
  if (m_lastRenderer < 0) return E_NOINTERFACE;
  return GetRendererClassByIndex(cls, DWORD(m_lastRenderer));
}
HRESULT STDMETHODCALLTYPE CQkFileIOManager::RememberRendererClass(IQkRenderFileClass* cls) {
  DWORD at = 0;
  if (cls && SUCCEEDED(cls->GetClassIndex(&at))) m_lastRenderer = INT(at);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::InvokeReaderExtension(LPCWSTR path, DWORD flags) {
  // The file must exist. The handle serves IdentifyFileType and stays open while the extension
  // runs; its share mode lets the extension open the path again for reading or writing.
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return QkErrorHandler_TranslateWin32Error(GetLastError());
  INT index = -1;
  HRESULT result = S_FALSE;
  IQkReadFileClass* cls = nullptr;
  if (SUCCEEDED(IdentifyFileType(file, path, &index, flags)) && SUCCEEDED(GetReaderClassByIndex(&cls, DWORD(index))) &&
      cls) {
    IQkReaderExtension* ext = nullptr;
    if (SUCCEEDED(cls->QueryInterface(kReaderExtensionIid, reinterpret_cast<void**>(&ext))) && ext) {
      const HRESULT hr = ext->Invoke(path);
      // A failing extension is not reported: the result stays S_FALSE, as it does when the file
      // type is unknown or the reader has no extension. Only a failure to open the file returns an
      // error.
      if (SUCCEEDED(hr)) result = hr;
      ext->Release();
    }
  }
  if (cls) cls->Release();
  CloseHandle(file);
  return result;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::EditTemplate(HWND owner, IQkRenderFileClass* renderer,
                                                        const tagQKTEMPLATExV2* projectTemplate,
                                                        const void* pageSettings, DWORD* flags,
                                                        IStream* privateTemplates, const tagQKTEMPLATExV2* tmpl,
                                                        tagQKTEMPLATExV2** chosen) {
  if (chosen) *chosen = nullptr;
  if (!renderer) return E_INVALIDARG;
  DWORD index = 0;
  renderer->GetClassIndex(&index);
  Record* r = RendererRecord(INT(index));
  if (r && (r->dwFlags & QKFIO_PRF_SURROGATE)) {
    // The renderer lives in a surrogate: that process runs its editor.
    _QKFIO_SURROGATE_ENTRY* entry = nullptr;
    // Entries are matched by their surrogate id, not by position. Without a registry, an entry or
    // a live surrogate object the call ends with E_UNEXPECTED; it does not fall back to editing in
    // this process.
    for (INT i = 0; g_registry && i < g_registry->count && !entry; ++i)
      if (INT(g_registry->entries[i].surrogateId) == r->nSurrogateId) entry = &g_registry->entries[i];
    void* p = nullptr;
    if (!entry || !entry->surrogate || FAILED(entry->surrogate->Get(&p)) || !p) return E_UNEXPECTED;
    return static_cast<IQkDudoDEDarazavid*>(p)->EditTemplate(owner, renderer, projectTemplate, pageSettings, flags,
                                                            privateTemplates, tmpl, chosen);
  }
  const DWORD callerFlags = flags ? *flags : 0;
  _FIOEDITTEMPLATE request{};
  request.owner = owner;
  request.renderer = renderer;
  request.projectTemplate = const_cast<tagQKTEMPLATExV2*>(projectTemplate);
  request.index = -2;
  // The page settings block is laid out as the request's fields from the unused word to the
  // colour-space values.
  constexpr size_t kPageFirst = offsetof(_FIOEDITTEMPLATE, unused0);
  constexpr size_t kPageEnd = offsetof(_FIOEDITTEMPLATE, colorSpaceValues) + sizeof(void*);
  static_assert(kPageEnd - kPageFirst == 56);
  // Reads 56 bytes from the caller's block, which must be at least that long; a null block leaves
  // these fields zero. The static_assert stops the build if a change to the structure alters that
  // span.
  if (pageSettings) std::memcpy(reinterpret_cast<BYTE*>(&request) + kPageFirst, pageSettings, kPageEnd - kPageFirst);
  // A template whose Size is 0 counts as none given. The pointer is kept to tell afterwards
  // whether the editor put another template in its place.
  tagQKTEMPLATExV2* given = tmpl && tmpl->Size ? const_cast<tagQKTEMPLATExV2*>(tmpl) : nullptr;
  request.tmpl = given;
  // Bit 0x02 is turned over on its way in, and 0x01, 0x04 and 0x10 pass through: caller flags of 0
  // give 0x02, and 0x13 gives 0x11.
  request.flags = ((callerFlags & 0x02) ? 0 : 0x02) | (callerFlags & (0x01 | 0x04 | 0x10));
  tQKLIST* privateList = nullptr;
  // The private list is optional: if it cannot be made, the editor still runs, with no private
  // templates in the request.
  if (privateTemplates && SUCCEEDED(QkList_CreateExZ(&privateList, sizeof(void*), 8, 8, QKLIST_LOCKED)) &&
      privateList) {
    QkFio_AddTemplatesToListFromIStream(privateList, privateTemplates);
    request.privateTemplates = privateList;
  }
  HRESULT hr = QkFioMgr_EditTemplate(this, &request);
  // S_OK with the caller's own template still in place means that nothing was chosen, reported as
  // S_FALSE. Clearing bit 0x20 and the pointer keeps the branches below from copying or releasing
  // a template that belongs to the caller.
  if (hr == S_OK && request.tmpl == given) {
    hr = S_FALSE;
    request.flags &= ~0x20u;
    request.tmpl = nullptr;
  }
  // Bit 0x20 says that the template is ours to give away: it goes to the caller as it is, or is
  // released when nobody wants it. Otherwise a copy is made, and made before the private list and
  // its templates are freed below.
  if (request.flags & 0x20) {
    if (chosen) *chosen = request.tmpl;
    else if (request.tmpl) QkFio_ReleaseTemplate(request.tmpl);
  } else if (request.tmpl && SUCCEEDED(hr)) {  // an editor that failed chose nothing
    tagQKTEMPLATExV2* copy = nullptr;
    hr = QkFio_CopyTemplate(&copy, request.tmpl);
    if (chosen) *chosen = copy;
    else if (copy) QkFio_ReleaseTemplate(copy);
  }
  // The caller gets its own flags back with bits 0x08 and 0x10 taken from the editor: 0x13 going
  // in and 0x08 from the editor give 0x0B.
  if (flags) *flags = (callerFlags & ~DWORD(0x18)) | (request.flags & 0x18);
  if (privateList) {
    for (INT i = 0; i < privateList->itemCount; ++i)
      QkFio_ReleaseTemplate(reinterpret_cast<tagQKTEMPLATExV2**>(privateList->items)[i]);
    QkList_Destroy(privateList);
  }
  return hr;
}

// ---- discovery ------------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CQkFileIOManager::ResolvePluginList(tQKLIST* candidates, DWORD flags) {
  if (!candidates || candidates->itemCount == 0) return S_OK;
  // The cache is enough only when it holds valid data for the whole list; one stale or new plug-in
  // sends the list on to QkFio_QueryPluginClasses. A cache read that fails ends the discovery with
  // its error.
  if (!(flags & (QKFIO_CREATE_NOCACHEREAD | QKFIO_CREATE_NOCACHE))) {
    DWORD allValid = FALSE;
    const HRESULT hr = QkFio_ReadPluginCache(candidates, &allValid, m_metrics[82] ? m_logger : nullptr,
                                             m_metrics[82] ? 1 : 0);
    if (FAILED(hr)) return hr;
    if (allValid) return hr;
  }
  return QkFio_QueryPluginClasses(candidates, (flags & (QKFIO_CREATE_NOCACHEREAD | QKFIO_CREATE_NOCACHE)) != 0, this);
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::DiscoverFromConfig(tQKLIST** candidates, DWORD flags, DWORD* reserved) {
  if (!candidates) return E_POINTER;
  const bool locked = m_mutex && m_mutex != INVALID_HANDLE_VALUE;
  // Held over the scan, the cache read and the class query, so managers with the same mutex name,
  // also in other processes, take turns. After a failure the list may be partly filled and still
  // belongs to the caller, which must free it.
  if (locked) WaitForSingleObject(m_mutex, INFINITE);
  QkFio_InitPluginCacheNames(flags & (QKFIO_CACHE_BESIDEMODULE | QKFIO_CACHE_NOVERSION), nullptr, nullptr);
  HRESULT hr = QkFio_ScanPluginConfigFiles(candidates, m_excluded, INT(m_excludedCount));
  if (SUCCEEDED(hr) && *candidates && (*candidates)->itemCount > 0) hr = ResolvePluginList(*candidates, flags);
  if (locked) ReleaseMutex(m_mutex);
  if (reserved) *reserved = 0;
  return hr;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::DiscoverFromLibraries(tQKLIST** candidates, LPCWSTR* paths, DWORD count,
                                                                 DWORD flags, DWORD* reserved) {
  if (!candidates) return E_POINTER;
  const bool locked = m_mutex && m_mutex != INVALID_HANDLE_VALUE;
  if (locked) WaitForSingleObject(m_mutex, INFINITE);
  QkFio_InitPluginCacheNames(flags & (QKFIO_CACHE_BESIDEMODULE | QKFIO_CACHE_NOVERSION), nullptr, nullptr);
  // The paths are taken as given: the list of excluded libraries, which DiscoverFromConfig hands
  // to its scan, plays no part here.
  HRESULT hr = QkFio_SetPluginCandidateDLLs(candidates, paths, INT(count));
  if (SUCCEEDED(hr) && *candidates && (*candidates)->itemCount > 0) hr = ResolvePluginList(*candidates, flags);
  if (locked) ReleaseMutex(m_mutex);
  if (reserved) *reserved = 0;
  return hr;
}

// Takes over the plug-in list, also when it fails, so the caller must not free it afterwards. The
// old enumerators go first, then the old list, unless the same list is passed in again.
HRESULT STDMETHODCALLTYPE CQkFileIOManager::BuildEnumerators(tQKLIST* plugins, DWORD filterFlags, const GUID* ids,
                                                            DWORD idCount) {
  if (m_pluginEnum) m_pluginEnum->Release();
  if (m_readers) m_readers->Release();
  if (m_renderers) m_renderers->Release();
  m_pluginEnum = nullptr;
  m_readers = nullptr;
  m_renderers = nullptr;
  if (m_plugins && m_plugins != plugins) {
    for (INT i = 0; i < m_plugins->itemCount; ++i) QkFio_FreePluginRecord(RecordOf(m_plugins, i));
    QkList_Destroy(m_plugins);
  }
  m_plugins = plugins;
  m_pluginEnum = new (std::nothrow) CQkFIOPluginEnum(plugins, this);
  m_readers = new (std::nothrow) CQkReaderEnum();
  m_renderers = new (std::nothrow) CQkRendererEnum();
  HRESULT hr = m_pluginEnum && m_readers && m_renderers ? S_OK : E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) hr = m_readers->Initialize(this, filterFlags, ids, idCount, plugins);
  if (SUCCEEDED(hr)) hr = m_renderers->Initialize(this, filterFlags, ids, idCount, plugins);
  // Readers and renderers are dropped together, so that a half-built pair is never left. The
  // plug-in list and its enumerator stay until the manager is torn down.
  if (FAILED(hr)) {
    if (m_readers) m_readers->Release();
    if (m_renderers) m_renderers->Release();
    m_readers = nullptr;
    m_renderers = nullptr;
  }
  return hr;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::SavePluginCache(DWORD mode) {
  return QkFio_WritePluginCache(m_plugins, mode & (QKFIO_WRITE_ALL | QKFIO_WRITE_DELETEFIRST));
}

// ---- filter builders ------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CQkFileIOManager::CreateFilterBuilder(IQkFioFilterBuilder2** out, DWORD kind, DWORD mask,
                                                                DWORD value, DWORD flags) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IQkFioFilterBuilder2* b = nullptr;
  HRESULT hr = QkFio_CreateFilterBuilder(nullptr, m_plugins, &b);
  if (FAILED(hr) || !b) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  b->SetTypeMask(mask, value, flags & 0x800);
  // The companion of kind 32 is 16; every other kind gets 32.
  if (flags & 0x200) b->SetCompanionKind(kind == 32 ? 16 : 32);
  // With 0x100 the builder is returned without entries and unsorted, for the caller to fill. Flag
  // 0x800 has done its work in SetTypeMask and is taken out before AddClasses.
  if (!(flags & 0x100)) {
    hr = b->AddClasses(nullptr, 0, kind, flags & ~0x800u);
    if (FAILED(hr)) {
      b->Release();
      return hr;
    }
    b->SortByDescription(0);
  }
  *out = b;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CQkFileIOManager::CreateFilterBuilderEx(IQkFioFilterBuilder2** out, DWORD kind, DWORD value,
                                                                  DWORD flags) {
  // With 0x400 the value is what the types are compared with, under a full mask; otherwise it is
  // the mask itself. Value 3 gives mask 0x0FFFFFFF and value 3 in the first case, mask 3, value 0
  // and flag 0x800 in the second.
  if (flags & 0x400) return CreateFilterBuilder(out, kind, 0x0FFFFFFF, value, flags & ~0xC00u);
  return CreateFilterBuilder(out, kind, value, 0, value ? flags | 0x800 : flags);
}

// ---- creation -------------------------------------------------------------------------------------

namespace {
void FreeCandidates(tQKLIST* list) {
  if (!list) return;
  for (INT i = 0; i < list->itemCount; ++i) QkFio_FreePluginRecord(RecordOf(list, i));
  QkList_Destroy(list);
}
// The object starts at count 0 and the reference in *out is its first. The raw pointer in *made
// holds none, so it is good only as long as *out is. If QueryInterface fails there is nothing to
// release, hence Destroy(1).
HRESULT NewManager(CQkFileIOManager** made, IQkFileIOMgrForApp** out) {
  *made = new (std::nothrow) CQkFileIOManager();
  if (!*made) return E_OUTOFMEMORY;
  const HRESULT hr = (*made)->QueryInterface(IID_IQkFileIOMgrForApp, reinterpret_cast<void**>(out));
  if (FAILED(hr)) (*made)->Destroy(1);
  return hr;
}
// Releasing what is usually the last reference runs Destroy, which also gives up the registry
// entry and the logger. The raw manager pointer is dead afterwards.
HRESULT Fail(IQkFileIOMgrForApp** out, HRESULT hr) {
  if (*out) (*out)->Release();
  *out = nullptr;
  return hr;
}
}  // namespace

QK_API HRESULT QKFileIO_CreateInstance(IQkFileIOMgrForApp** out, DWORD flags, _QKFIO_KEYED_INFO* info) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IQkLogger* logger = nullptr;
  if ((flags & QKFIO_CREATE_LOGGER) && info) {
    CQkLogger* made = new (std::nothrow) CQkLogger();
    if (!made) return E_OUTOFMEMORY;
    // The logger starts without references: the interface asked for holds the first.
    const HRESULT hr = made->QueryInterface(qk_iid<IQkLogger>(), reinterpret_cast<void**>(&logger));
    if (FAILED(hr)) {
      delete made;
      return hr;
    }
    // A log that cannot be opened does not stop the creation; the manager simply runs without a
    // logger.
    if (FAILED(logger->Init(info->logPath, 0x10007, -1, 32))) {
      logger->Release();
      logger = nullptr;
    }
  }
  CQkFileIOManager* m = nullptr;
  HRESULT hr = NewManager(&m, out);
  if (FAILED(hr)) {
    if (logger) logger->Release();
    return hr;
  }
  hr = m->Initialize(flags);
  // Done even when Initialize failed: the logger's reference then has an owner, and the release in
  // Fail undoes both this and the registration.
  if (logger) m->SetLogger(logger);
  Register(m, FALSE, flags, info ? &info->metrics : nullptr);
  m->MarkRegistered();
  // Must come before DiscoverFromConfig, which reads the exclusion list and metric 82.
  if (SUCCEEDED(hr) && info) {
    m->ApplyInitializationMetrics(&info->metrics);
    if (info->excludedLibraries && info->excludedCount) m->KeepExcluded(info->excludedLibraries, info->excludedCount);
  }
  // Metric 15 counts in tenths: 15 is passed on as 1.5.
  if (m->Metric(14)) m->MediaInfoInitialize(float(m->Metric(15)) / 10.0f);
  if (FAILED(hr)) return Fail(out, hr);
  if (!(flags & QKFIO_CREATE_NODISCOVERY)) {
    tQKLIST* candidates = nullptr;
    hr = m->DiscoverFromConfig(&candidates, flags, nullptr);
    if (FAILED(hr)) {
      // Until BuildEnumerators has been called the candidates belong to this function; from then
      // on the manager frees them.
      FreeCandidates(candidates);
      return Fail(out, hr);
    }
    hr = m->BuildEnumerators(candidates, info ? info->filterFlags : 0, info ? info->classIds : nullptr,
                             info ? info->classIdCount : 0);
    if (FAILED(hr)) return Fail(out, hr);
    hr = m->LoadStartupPlugins();
    // Saved after the startup plug-ins are loaded, because loading can correct ids and texts in
    // the records. A failed save does not change the result.
    if (!(flags & QKFIO_CREATE_NOCACHE)) {
      m->SavePluginCache(0);
      m->SetMetric(0, 0);
    }
  }
  return hr;
}

QK_API HRESULT QKFileIO_CreateInstance(IQkFileIOMgrForApp** out, DWORD flags) {
  _QKFIO_KEYED_INFO info{};
  // The flags serve twice, as creation flags and as the filter of the enumerators.
  info.filterFlags = flags;
  return QKFileIO_CreateInstance(out, flags, &info);
}

QK_API HRESULT QKFileIO_CreateInstance(IQkFileIOMgrForApp** out, DWORD flags, LPCWSTR* libraries, INT count) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CQkFileIOManager* m = nullptr;
  HRESULT hr = NewManager(&m, out);
  if (FAILED(hr)) return hr;
  hr = m->Initialize(flags);
  Register(m, TRUE, flags, nullptr);
  m->MarkRegistered();
  if (FAILED(hr)) return Fail(out, hr);
  if (count > 0) {
    tQKLIST* candidates = nullptr;
    hr = m->DiscoverFromLibraries(&candidates, libraries, DWORD(count), flags, nullptr);
    if (FAILED(hr)) {
      FreeCandidates(candidates);
      return Fail(out, hr);
    }
    // Without candidates no enumerators are built: the manager is returned all the same, its
    // counts are 0 and its lookups find nothing.
    if (candidates && candidates->itemCount > 0) {
      hr = m->BuildEnumerators(candidates, flags, nullptr, 0);
      if (FAILED(hr)) return Fail(out, hr);
      hr = m->LoadStartupPlugins();
      m->SavePluginCache(0);
      if (FAILED(hr)) return Fail(out, hr);
    } else {
      FreeCandidates(candidates);
    }
  }
  return hr;
}

QK_API HRESULT QKFileIO_CreateSurrogateManagerInstance(IQkFileIOMgrForApp** out, DWORD flags,
                                                       _QKFIO_INITIALIZATION_METRICS* metrics, LPCWSTR modulePath) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The cache names are first set from the module path given, before the manager exists. No
  // discovery follows, so the new manager has no enumerators.
  QkFio_InitPluginCacheNames(flags & (QKFIO_CACHE_BESIDEMODULE | QKFIO_CACHE_NOVERSION), modulePath, nullptr);
  CQkFileIOManager* m = nullptr;
  HRESULT hr = NewManager(&m, out);
  if (FAILED(hr)) return hr;
  hr = m->Initialize(flags);
  Register(m, TRUE, flags, metrics);
  m->MarkRegistered();
  if (FAILED(hr)) return Fail(out, hr);
  return metrics ? m->ApplyInitializationMetrics(metrics) : S_OK;
}

// ---- exported helpers -----------------------------------------------------------------------------

QK_API HRESULT QkFio_SetPluginCandidateDLLs(tQKLIST** list, LPCWSTR* paths, INT count) {
  if (!list) return E_POINTER;
  *list = nullptr;
  HRESULT hr = QkList_CreateExZ(list, sizeof(void*), 0, 0, QKLIST_LOCKED);
  if (FAILED(hr)) return hr;
  for (INT i = 0; paths && i < count; ++i) {
    if (!paths[i] || !*paths[i]) continue;
    _QKFIO_PLUGIN_RECORD* r = nullptr;
    hr = QkFio_AddPluginCandidate(*list, paths[i], QKFIO_SURROGATE_NONE, nullptr, 0, &r);
    // Only a lack of memory ends the loop; a library that cannot be added for another reason is
    // left out. The list then still belongs to the caller, with the entries added so far.
    if (hr == E_OUTOFMEMORY) return hr;
  }
  return S_OK;
}
QK_API HRESULT QkFio_SetPluginCandidateDLLs(tQKLIST** list, tQKLIST* paths) {
  return QkFio_SetPluginCandidateDLLs(list, paths ? reinterpret_cast<LPCWSTR*>(paths->items) : nullptr,
                                      paths ? paths->itemCount : 0);
}

QK_API HRESULT QkFio_GetPluginPath(IQkRenderFileClass* renderer, LPWSTR path, DWORD size) {
  if (path && size) path[0] = 0;
  if (!renderer) return E_INVALIDARG;
  GUID id{};
  HRESULT hr = renderer->GetClassID(&id);
  if (FAILED(hr)) return hr;
  IQkFileIOManager* manager = nullptr;
  hr = renderer->GetManager(&manager);
  if (FAILED(hr)) return hr;
  auto* m = dynamic_cast<CQkFileIOManager*>(manager);
  const Record* found = nullptr;
  // Compares the full id, not ten bytes. A manager of another implementation makes m null, and the
  // result is QK_E_NOTFOUND. A path longer than the buffer is cut and still returns S_OK.
  for (INT i = 0; m && !found && m->RendererRecord(i); ++i)
    if (m->RendererRecord(i)->rendererClsid == id) found = m->RendererRecord(i);
  if (manager) manager->Release();
  if (!found) return QK_E_NOTFOUND;
  if (size > 0) CopyName(path, found->libraryPath, size);
  return S_OK;
}

QK_API HRESULT QkFio_BuildUniqueExtensionList(IQkFileIOMgrForApp* manager, tQKLIST* list, DWORD kind, DWORD value,
                                              const GUID* ids, DWORD count, DWORD flags) {
  if (!manager) return E_INVALIDARG;
  IQkFioFilterBuilder2* b = nullptr;
  HRESULT hr = manager->CreateFilterBuilderEx(&b, kind, value, flags);
  if (FAILED(hr)) return hr;
  // The ids are applied only when some are given, and with the mark-only flag added. The builder
  // is a helper of this call and is released once the list is filled.
  if (count) b->FilterEntries(ids, count, kind, flags | QKFIO_FILTER_MARKONLY);
  hr = QkFio_BuildUniqueExtensionList(list, b, nullptr, 0, flags);
  b->Release();
  return hr;
}
