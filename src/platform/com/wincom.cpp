// The COM runtime of the process: apartments and their counts, initialisation spies, the class
// table, in-process activation (registered objects, the layer's own classes, registered server
// libraries), the global interface table and the COM wait.
#include "platform/com/wincom.h"
#include "platform/com/wincom_internal.h"
#include "platform/com/windmusic.h"
#include "platform/com/windshow.h"
#include "platform/com/winimaging.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "platform/modules/winmodule.h"
#include "platform/registry/winreg.h"
#include "platform/sync/winsync.h"
#include "platform/core/winsys.h"
#include "platform/sync/wintime.h"
#include "platform/process/winproc.h"

namespace {

// ---- apartments ---------------------------------------------------------------------------------
enum Apartment { kNone = 0, kSingle = 1, kMulti = 2 };

// Counts threads, not calls: it rises when a thread's first counted initialisation picks the
// multithreaded apartment and falls when that thread's count returns to zero or the thread ends. A
// value above zero lets threads without COM of their own use it too (see ComUsable).
std::atomic<int> g_multiThreads{0};  // threads that initialised the multithreaded apartment

// spy holds the reference obtained by QueryInterface at registration; revoking the entry releases
// it. The cookie is unique only within its thread.
struct SpyEntry {
  uint32_t cookie;
  IInitializeSpy* spy;
};

// The COM state of one thread, touched by that thread alone and so without a lock. apartment has a
// meaning only while inits is above zero; oleInits counts those initialisations that came through
// OleInitialize and is reset when inits reaches zero.
struct ComThread {
  DWORD inits = 0;
  Apartment apartment = kNone;
  DWORD oleInits = 0;
  uint32_t nextSpy = 0;
  std::vector<SpyEntry> spies;
  ~ComThread() {
    // A thread that ends inside the multithreaded apartment leaves it. (Spies still registered
    // keep their reference: the objects may live in modules that are gone by now.)
    if (inits && apartment == kMulti) g_multiThreads.fetch_sub(1);
  }
};
thread_local ComThread t_com;

// The spies of this thread, each with a reference of its own (a spy may revoke itself).
std::vector<IInitializeSpy*> SnapshotSpies() {
  // Callbacks run over this copy and not over t_com.spies, because a spy that registers or revokes
  // during its call changes that vector and would invalidate the iteration.
  std::vector<IInitializeSpy*> v;
  v.reserve(t_com.spies.size());
  for (auto& s : t_com.spies) {
    s.spy->AddRef();
    v.push_back(s.spy);
  }
  return v;
}
// Must follow the last callback on the list: for a spy that revoked itself meanwhile, this may be
// the final reference.
void ReleaseAll(std::vector<IInitializeSpy*>& v) {
  for (auto* s : v) s->Release();
  v.clear();
}

// True for a thread with its own initialisation, or for any thread while another one is in the
// multithreaded apartment. With one single-threaded apartment in the process, only its own thread
// passes.
bool ComUsable() { return t_com.inits > 0 || g_multiThreads.load() > 0; }

// ---- class table --------------------------------------------------------------------------------
struct ClassEntry {
  // The table owns one reference to object from registration until the entry is removed. used
  // matters for REGCLS_SINGLEUSE entries alone.
  CLSID clsid;
  IUnknown* object;
  DWORD context;
  DWORD flags;
  DWORD cookie;  // 0: registered by QkPlat_RegisterClassObject
  bool used;
};

// Guards the class table, the cookie counter and the used marks. The mutex is not recursive, so
// objects removed from the table are released after it is unlocked: their Release may run code
// that registers or revokes classes.
std::mutex& ClassLock() {
  static std::mutex m;
  return m;
}
std::vector<ClassEntry>& Classes() {
  static auto* v = new std::vector<ClassEntry>;  // never destroyed: objects may be created at exit
  return *v;
}
// The last cookie given out, changed under ClassLock. Zero is never handed out, since it marks
// entries of QkPlat_RegisterClassObject.
DWORD g_nextClassCookie = 0;

// A registered class object for the context, with a reference of its own; null when none.
IUnknown* FindRegistered(REFCLSID clsid, DWORD context) {
  std::lock_guard<std::mutex> lock(ClassLock());
  for (auto& e : Classes()) {
    if (e.clsid != clsid || !(e.context & context)) continue;
    // REGCLS_SINGLEUSE is 0, so it has to be compared as a value; a bit test would never match.
    // The entry is spent here, at the lookup, and a later search passes over it to the next match.
    if (e.flags == REGCLS_SINGLEUSE) {
      if (e.used) continue;
      e.used = true;
    }
    // The reference is taken while the lock is held; otherwise another thread could revoke the
    // entry and destroy the object before the caller gets it.
    e.object->AddRef();
    return e.object;
  }
  return nullptr;
}

// ---- the layer's own classes --------------------------------------------------------------------
typedef HRESULT (*CreateFn)(IUnknown* outer, REFIID riid, void** ppv);

// A class factory of the layer: lives as long as the process, not counted.
class BuiltinFactory final : public IClassFactory {
 public:
  // constexpr lets the factories below be constant-initialised, so they work even when activation
  // happens during the dynamic initialisation of another file.
  constexpr explicit BuiltinFactory(CreateFn create) : create_(create) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed answers that never reach zero: the object is static, and unbalanced counts cannot
  // destroy it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Aggregation is refused here for all the layer's classes, so the create functions always get
    // a null outer.
    if (outer) return CLASS_E_NOAGGREGATION;
    return create_(outer, riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  CreateFn create_;
};

// The global interface table: one per process, in process only.
class GlobalInterfaceTable final : public IGlobalInterfaceTable {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IGlobalInterfaceTable) {
      *ppv = static_cast<IGlobalInterfaceTable*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  // Stores the pointer that QueryInterface returned for riid, with the reference that came with
  // it. The object is asked before the lock is taken, because its code may call back into the
  // table.
  HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) override {
    if (!pUnk || !pdwCookie) return E_INVALIDARG;
    *pdwCookie = 0;
    void* itf = nullptr;
    HRESULT hr = pUnk->QueryInterface(riid, &itf);
    if (FAILED(hr)) return hr;
    if (!itf) return E_NOINTERFACE;
    std::lock_guard<std::mutex> lock(lock_);
    // Cookies count up from 0x100, so the first one is 0x101. After a wrap the loop skips 0, which
    // callers see as "no cookie", and numbers still registered, which would otherwise be
    // overwritten and their reference lost.
    do {
      ++next_;
    } while (next_ == 0 || entries_.count(next_));
    entries_[next_] = static_cast<IUnknown*>(itf);
    *pdwCookie = next_;
    return S_OK;
  }
  // The entry is removed under the lock and released outside it, since the last Release runs the
  // object's destructor, which may use this table again. A second revoke of the same cookie finds
  // nothing and gets E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD dwCookie) override {
    IUnknown* p = nullptr;
    {
      std::lock_guard<std::mutex> lock(lock_);
      auto it = entries_.find(dwCookie);
      if (it == entries_.end()) return E_INVALIDARG;
      p = it->second;
      entries_.erase(it);
    }
    p->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) override {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    IUnknown* p = nullptr;
    {
      std::lock_guard<std::mutex> lock(lock_);
      auto it = entries_.find(dwCookie);
      if (it == entries_.end()) return E_INVALIDARG;
      p = it->second;
      // This temporary reference keeps the object alive through the QueryInterface below, even if
      // another thread revokes the cookie once the lock is gone.
      p->AddRef();
    }
    HRESULT hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
  }

 private:
  std::mutex lock_;
  std::map<DWORD, IUnknown*> entries_;
  DWORD next_ = 0x100;
};

// Every activation reaches the same table, which is what lets a cookie registered on one thread be
// used on another. The function-local static makes the first creation thread-safe.
HRESULT CreateGlobalInterfaceTable(IUnknown*, REFIID riid, void** ppv) {
  static GlobalInterfaceTable* table = new GlobalInterfaceTable;  // lives as long as the process
  return table->QueryInterface(riid, ppv);
}

struct BuiltinClass {
  const CLSID* clsid;
  BuiltinFactory* factory;
};

// constinit makes the compiler reject any factory that would need start-up code, so the table
// below never points at an unconstructed object.
constinit BuiltinFactory g_gitFactory(CreateGlobalInterfaceTable);
constinit BuiltinFactory g_domFactory(qkplat::CreateDomDocument);
constinit BuiltinFactory g_mapperFactory(qkplat::CreateFilterMapper);
constinit BuiltinFactory g_devEnumFactory(qkplat::CreateSystemDeviceEnum);
constinit BuiltinFactory g_categoriesFactory(qkplat::CreateCategoriesManager);
constinit BuiltinFactory g_imagingFactory(qkplat::CreateImagingFactory);
constinit BuiltinFactory g_musicFactory(qkplat::CreateDirectMusic);
// Searched in order by GetClassObject, after the registered class objects and before the server
// libraries. A registration for the same CLSID and context therefore overrides a class listed
// here.
const BuiltinClass kBuiltinClasses[] = {
    {&CLSID_StdGlobalInterfaceTable, &g_gitFactory},
    {&qkplat::kDomDocumentClass, &g_domFactory},
    {&CLSID_FilterMapper, &g_mapperFactory},
    {&CLSID_SystemDeviceEnum, &g_devEnumFactory},
    {&CLSID_StdComponentCategoriesMgr, &g_categoriesFactory},
    {&CLSID_WICImagingFactory, &g_imagingFactory},
    {&CLSID_DirectMusic, &g_musicFactory},
};

// ---- server libraries ---------------------------------------------------------------------------
struct ServerLibrary {
  // path is the key, compared character by character: two spellings of one file make two entries,
  // each with its own load of the module.
  std::u16string path;
  HMODULE module;
  LPFNGETCLASSOBJECT getClassObject;
  int busy;  // class-object getters running now: the library stays while any runs
};
std::mutex& ServerLock() {
  static std::mutex m;
  return m;
}
std::vector<ServerLibrary>& Servers() {
  static auto* v = new std::vector<ServerLibrary>;  // never destroyed: objects may be created at exit
  return *v;
}

// The getter of a loaded library, marked busy; null when the library is not loaded.
LPFNGETCLASSOBJECT EnterLoadedServer(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(ServerLock());
  for (auto& s : Servers())
    if (s.path == path) {
      // Raised under the same lock under which CoFreeUnusedLibraries tests it, so a library is
      // either found and pinned here or already gone from the list. Each success needs one
      // LeaveServer with the same path.
      ++s.busy;
      return s.getClassObject;
    }
  return nullptr;
}

// Looks the entry up again by path, because a pointer or index into the vector may be stale by
// now. The entry is still there: a library with a busy count above zero is not removed.
void LeaveServer(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(ServerLock());
  for (auto& s : Servers())
    if (s.path == path) --s.busy;
}

// With held, the library stays busy after a success and *held receives its path (see GetClassObject).
HRESULT GetServerClassObject(REFCLSID clsid, REFIID riid, void** ppv, std::u16string* held) {
  // Finds the library by registry path, pins it, calls its getter, then unpins it or passes the
  // pin to the caller through held. Every way out after the pin either fills *held or calls
  // LeaveServer.
  std::u16string path;
  if (!qkplat::FindInprocServer(clsid, path)) return REGDB_E_CLASSNOTREG;
  LPFNGETCLASSOBJECT get = EnterLoadedServer(path);
  if (!get) {
    // Loaded outside the lock: the library's start-up code may use COM itself.
    HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m) return CO_E_DLLNOTFOUND;
    auto fn = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(m, "DllGetClassObject"));
    if (!fn) {
      FreeLibrary(m);
      return CO_E_ERRORINDLL;
    }
    // The search is repeated because the lock was free during the load. If threads A and B both
    // load the library, the first to arrive adds the entry with busy 1; the second raises it to 2
    // and drops its own extra load. The lock ends with this block, so the getter may activate
    // other classes.
    std::lock_guard<std::mutex> lock(ServerLock());
    for (auto& s : Servers())
      if (s.path == path) {
        get = s.getClassObject;  // another thread was first: keep its load
        ++s.busy;
        break;
      }
    if (get) {
      FreeLibrary(m);
    } else {
      Servers().push_back({path, m, fn, 1});
      get = fn;
    }
  }
  // While the getter runs the library cannot be freed; afterwards the object or factory it handed
  // out keeps DllCanUnloadNow from answering S_OK, unless it is not counted: a caller that goes on
  // using it keeps the library busy.
  HRESULT hr = get(clsid, riid, ppv);
  // A failed getter leaves *held untouched and gives the pin back here, so the caller must call
  // LeaveServer only when *held is not empty.
  if (SUCCEEDED(hr) && held)
    *held = std::move(path);
  else
    LeaveServer(path);
  return hr;
}

}  // namespace

// For requests that come in for a local server: entries registered without CLSCTX_LOCAL_SERVER
// stay invisible. The caller owns the returned reference, and a single-use entry is spent by the
// call.
IUnknown* qkplat::FindLocalClassObject(REFCLSID clsid) { return FindRegistered(clsid, CLSCTX_LOCAL_SERVER); }

// ---- apartments ---------------------------------------------------------------------------------
QKPLAT_API HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved || (dwCoInit & ~(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY)))
    return E_INVALIDARG;
  ComThread& t = t_com;
  // Taken once, so the same spies get both the Pre and the Post call, even if one registers or
  // revokes in between.
  std::vector<IInitializeSpy*> spies = SnapshotSpies();
  for (auto* s : spies) s->PreInitialize(dwCoInit, t.inits);
  Apartment want = (dwCoInit & COINIT_APARTMENTTHREADED) ? kSingle : kMulti;
  HRESULT hr;
  // Three cases, shown with a thread that asks for single-threaded twice and then for
  // multithreaded: inits goes 0 to 1 with S_OK, 1 to 2 with S_FALSE, then stays 2 with
  // RPC_E_CHANGED_MODE. That last call must not be paired with a CoUninitialize.
  if (t.inits == 0) {
    t.apartment = want;
    t.inits = 1;
    if (want == kMulti) g_multiThreads.fetch_add(1);
    hr = S_OK;
  } else if (t.apartment != want) {
    hr = RPC_E_CHANGED_MODE;
  } else {
    ++t.inits;
    hr = S_FALSE;
  }
  // Each spy receives the answer of the one before it and may replace it; the count in t.inits
  // stays as it is whatever they answer.
  for (auto* s : spies) hr = s->PostInitialize(hr, dwCoInit, t.inits);
  ReleaseAll(spies);
  return hr;
}

QKPLAT_API HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

// Calls beyond the counted ones return before any spy is told. The apartment is left only when the
// count reaches zero: from 2 to 1 the thread keeps it.
QKPLAT_API void CoUninitialize(void) {
  ComThread& t = t_com;
  if (t.inits == 0) return;
  std::vector<IInitializeSpy*> spies = SnapshotSpies();
  for (auto* s : spies) s->PreUninitialize(t.inits);
  if (--t.inits == 0) {
    if (t.apartment == kMulti) g_multiThreads.fetch_sub(1);
    t.apartment = kNone;
    // Clears OLE counts that lost their initialisation, so a late OleUninitialize cannot undo a
    // CoInitializeEx made afterwards.
    t.oleInits = 0;
  }
  for (auto* s : spies) s->PostUninitialize(t.inits);
  ReleaseAll(spies);
}

QKPLAT_API HRESULT OleInitialize(LPVOID pvReserved) {
  if (pvReserved) return E_INVALIDARG;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE counts as success here, so nested calls are each counted and each need an
  // OleUninitialize.
  if (SUCCEEDED(hr)) ++t_com.oleInits;
  return hr;
}

QKPLAT_API void OleUninitialize(void) {
  if (t_com.oleInits == 0) return;
  --t_com.oleInits;
  CoUninitialize();
}

QKPLAT_API HRESULT CoRegisterInitializeSpy(IInitializeSpy* pSpy, ULARGE_INTEGER* puliCookie) {
  if (!pSpy || !puliCookie) return E_INVALIDARG;
  void* spy = nullptr;
  HRESULT hr = pSpy->QueryInterface(IID_IInitializeSpy, &spy);
  if (FAILED(hr)) return hr;
  if (!spy) return E_NOINTERFACE;
  ComThread& t = t_com;
  // The low part numbers the spies of this thread from 1, the high part names the thread. Two
  // threads can both hand out low part 1, and the thread id tells them apart.
  uint32_t cookie = ++t.nextSpy;
  t.spies.push_back({cookie, static_cast<IInitializeSpy*>(spy)});
  puliCookie->LowPart = cookie;
  puliCookie->HighPart = GetCurrentThreadId();
  return S_OK;
}

QKPLAT_API HRESULT CoRevokeInitializeSpy(ULARGE_INTEGER uliCookie) {
  ComThread& t = t_com;
  if (uliCookie.HighPart != GetCurrentThreadId()) return E_INVALIDARG;
  for (auto it = t.spies.begin(); it != t.spies.end(); ++it)
    if (it->cookie == uliCookie.LowPart) {
      IInitializeSpy* spy = it->spy;
      // Erased before the release, so that a spy whose destructor calls back into COM finds the
      // list consistent and itself no longer on it.
      t.spies.erase(it);
      spy->Release();
      return S_OK;
    }
  return E_INVALIDARG;
}

// ---- activation -------------------------------------------------------------------------------
namespace {

// CoGetClassObject. With held, a class object from a server library leaves the library busy and
// *held names it (empty otherwise): CoFreeUnusedLibraries on another thread cannot unload it while
// the caller uses the object, even when the object is not counted. LeaveServer(*held) ends that.
HRESULT GetClassObject(REFCLSID rclsid, DWORD dwClsContext, REFIID riid, LPVOID* ppv, std::u16string* held) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (!ComUsable()) return CO_E_NOTINITIALIZED;
  // Only the in-process and local bits take part in the match. Context 0x17 becomes 5 and can
  // match either kind; 2 or 0x10 alone becomes 0, matches nothing and ends in REGDB_E_CLASSNOTREG
  // below.
  if (IUnknown* obj = FindRegistered(rclsid, dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER))) {
    HRESULT hr = obj->QueryInterface(riid, ppv);
    obj->Release();
    return hr;
  }
  if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  // These factories need no pin, so *held stays empty for them, as it does for registered objects.
  for (const auto& b : kBuiltinClasses)
    if (*b.clsid == rclsid) return b.factory->QueryInterface(riid, ppv);
  return GetServerClassObject(rclsid, riid, ppv, held);
}

}  // namespace

QKPLAT_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO*, REFIID riid, LPVOID* ppv) {
  return GetClassObject(rclsid, dwClsContext, riid, ppv, nullptr);
}

QKPLAT_API HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                    LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  std::u16string server;  // a server library, busy until the factory's last call has returned
  // On success server is filled only when the factory came from a server library.
  HRESULT hr = GetClassObject(rclsid, dwClsContext, IID_IClassFactory, reinterpret_cast<void**>(&factory), &server);
  if (SUCCEEDED(hr) && !factory) hr = E_UNEXPECTED;
  if (SUCCEEDED(hr)) {
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
  }
  // Comes after the factory's Release, because until that call returns the thread is still running
  // code of the library.
  if (!server.empty()) LeaveServer(server);
  // The local servers are tried only when the answer is that the class is not registered; another
  // failure, such as a library that does not load, is returned as it is. An outer object cannot
  // aggregate across processes.
  if (hr == REGDB_E_CLASSNOTREG && (dwClsContext & CLSCTX_LOCAL_SERVER))
    hr = pUnkOuter ? CLASS_E_NOAGGREGATION : qkplat::CreateLocalInstance(rclsid, riid, ppv);
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

QKPLAT_API HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                         LPDWORD lpdwRegister) {
  if (!pUnk || !lpdwRegister) return E_INVALIDARG;
  *lpdwRegister = 0;
  if (flags > REGCLS_MULTI_SEPARATE) return E_INVALIDARG;
  if (!ComUsable()) return CO_E_NOTINITIALIZED;
  std::lock_guard<std::mutex> lock(ClassLock());
  // Entries clash only when their contexts share a bit: one class can be registered once for
  // context 1 and once for 4, but 5 clashes with either. Entries made by
  // QkPlat_RegisterClassObject have both bits and block both.
  for (auto& e : Classes())
    if (e.clsid == rclsid && (e.context & dwClsContext)) return CO_E_OBJISREG;
  do {
    ++g_nextClassCookie;
  } while (g_nextClassCookie == 0);
  pUnk->AddRef();
  Classes().push_back({rclsid, pUnk, dwClsContext, flags, g_nextClassCookie, false});
  *lpdwRegister = g_nextClassCookie;
  if (dwClsContext & CLSCTX_LOCAL_SERVER) qkplat::AnnounceLocalClass(rclsid);  // a child of ours serves its parent
  return S_OK;
}

QKPLAT_API HRESULT CoRevokeClassObject(DWORD dwRegister) {
  IUnknown* obj = nullptr;
  {
    std::lock_guard<std::mutex> lock(ClassLock());
    auto& v = Classes();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (dwRegister != 0 && it->cookie == dwRegister) {
        obj = it->object;
        v.erase(it);
        break;
      }
  }
  if (!obj) return CO_E_OBJNOTREG;
  obj->Release();
  return S_OK;
}

// Removal and insertion happen under one lock, so no thread sees the class missing during a
// replacement. Only an entry with cookie 0 is replaced; one made by CoRegisterClassObject stays
// and, standing earlier in the table, is found first for its contexts.
QKPLAT_API HRESULT QkPlat_RegisterClassObject(REFCLSID rclsid, IClassFactory* factory) {
  IUnknown* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(ClassLock());
    auto& v = Classes();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it->cookie == 0 && it->clsid == rclsid) {
        old = it->object;
        v.erase(it);
        break;
      }
    if (factory) {
      factory->AddRef();
      v.push_back({rclsid, factory, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, 0, false});
    }
  }
  if (old) old->Release();
  return S_OK;
}

QKPLAT_API HINSTANCE CoLoadLibrary(LPOLESTR lpszLibName, BOOL) {
  if (!lpszLibName) return nullptr;
  return LoadLibraryExW(lpszLibName, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

QKPLAT_API void CoFreeLibrary(HINSTANCE hInst) {
  if (hInst) FreeLibrary(hInst);
}

// A library goes only if its busy count is zero, it exports DllCanUnloadNow and that answers S_OK.
// The answer and the removal share one lock, so no activation can pin the library between them.
QKPLAT_API void CoFreeUnusedLibraries(void) {
  std::vector<HMODULE> unload;
  {
    std::lock_guard<std::mutex> lock(ServerLock());
    auto& v = Servers();
    for (auto it = v.begin(); it != v.end();) {
      auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(it->module, "DllCanUnloadNow"));
      if (it->busy == 0 && canUnload && canUnload() == S_OK) {
        unload.push_back(it->module);
        it = v.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Freed after the lock is released: a library's shutdown code may call COM, which would block on
  // ServerLock if it were still held.
  for (HMODULE m : unload) FreeLibrary(m);
}

// ---- waiting --------------------------------------------------------------------------------------
QKPLAT_API HRESULT CoWaitForMultipleHandles(DWORD dwFlags, DWORD dwTimeout, ULONG cHandles, LPHANDLE pHandles,
                                            LPDWORD lpdwindex) {
  if (!lpdwindex || (cHandles && !pHandles) ||
      (dwFlags & ~(COWAIT_WAITALL | COWAIT_ALERTABLE | COWAIT_INPUTAVAILABLE)))
    return E_INVALIDARG;
  *lpdwindex = 0;
  if (cHandles == 0) return RPC_E_NO_SYNC;
  if (!ComUsable()) return CO_E_NOTINITIALIZED;
  const bool waitAll = (dwFlags & COWAIT_WAITALL) != 0;
  const bool alertable = (dwFlags & COWAIT_ALERTABLE) != 0;
  // Threads of the multithreaded apartment, and those using COM without an initialisation of their
  // own, have no messages to serve and wait plainly. They may pass MAXIMUM_WAIT_OBJECTS handles;
  // the message wait further down takes one fewer, as the queue uses up a slot.
  if (t_com.apartment != kSingle) {
    if (cHandles > MAXIMUM_WAIT_OBJECTS) return E_INVALIDARG;
    DWORD r = WaitForMultipleObjectsEx(cHandles, pHandles, waitAll, dwTimeout, alertable);
    if (r == WAIT_TIMEOUT) return RPC_S_CALLPENDING;
    if (r == WAIT_FAILED) return HRESULT_FROM_WIN32(GetLastError());
    // Has to be tested before the index is worked out: WAIT_IO_COMPLETION (0xC0) is above
    // WAIT_ABANDONED_0 (0x80) and would pass for abandoned handle 64. An abandoned mutex at
    // position 2 gives 0x82 and index 2, just like a normal signal.
    if (r == WAIT_IO_COMPLETION)
      *lpdwindex = WAIT_IO_COMPLETION;
    else
      *lpdwindex = r >= WAIT_ABANDONED_0 ? r - WAIT_ABANDONED_0 : r - WAIT_OBJECT_0;
    return S_OK;
  }
  // Single-threaded apartment: sent messages are handled while waiting.
  if (cHandles > MAXIMUM_WAIT_OBJECTS - 1) return E_INVALIDARG;
  const bool inputEnds = (dwFlags & COWAIT_INPUTAVAILABLE) != 0;
  // Without COWAIT_INPUTAVAILABLE only sent messages wake the wait, so posted ones neither end it
  // nor make the loop spin.
  const DWORD wakeMask = inputEnds ? (QS_ALLINPUT | QS_ALLPOSTMESSAGE) : QS_SENDMESSAGE;
  const DWORD mwmo = (waitAll ? MWMO_WAITALL : 0) | (alertable ? MWMO_ALERTABLE : 0) |
                     (inputEnds ? MWMO_INPUTAVAILABLE : 0);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    DWORD remaining = dwTimeout;
    if (dwTimeout != INFINITE) {
      // Recomputed on every round, so that a stream of sent messages cannot stretch the timeout.
      // With 1000 ms asked and 300 spent, 700 remain; past the deadline the wait becomes a poll
      // with 0.
      ULONGLONG spent = GetTickCount64() - start;
      remaining = spent >= dwTimeout ? 0 : DWORD(dwTimeout - spent);
    }
    DWORD r = MsgWaitForMultipleObjectsEx(cHandles, pHandles, remaining, wakeMask, mwmo);
    // The index just after the last handle means the queue and not a handle.
    if (r == WAIT_OBJECT_0 + cHandles) {
      if (inputEnds) {
        *lpdwindex = cHandles;
        return S_OK;
      }
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);  // handles sent messages
      continue;
    }
    if (r == WAIT_TIMEOUT) return RPC_S_CALLPENDING;
    if (r == WAIT_FAILED) return HRESULT_FROM_WIN32(GetLastError());
    if (r == WAIT_IO_COMPLETION)
      *lpdwindex = WAIT_IO_COMPLETION;
    else
      *lpdwindex = r >= WAIT_ABANDONED_0 ? r - WAIT_ABANDONED_0 : r - WAIT_OBJECT_0;
    return S_OK;
  }
}

// ---- class registrations in the registry ----------------------------------------------------------
namespace qkplat QKPLAT_EXPORT {

bool QueryClassesValue(std::u16string_view subKey, const char16_t* valueName, std::u16string& value) {
  struct Root {
    HKEY key;
    const char16_t* prefix;
  };
  static const Root roots[] = {{HKEY_CURRENT_USER, u"Software\\Classes\\"},
                               {HKEY_LOCAL_MACHINE, u"Software\\Classes\\"},
                               {HKEY_CLASSES_ROOT, u""}};
  for (const Root& r : roots) {
    std::u16string path = std::u16string(r.prefix) + std::u16string(subKey);
    HKEY k = nullptr;
    if (RegOpenKeyExW(r.key, path.c_str(), 0, KEY_QUERY_VALUE, &k) != (LONG)ERROR_SUCCESS) continue;
    DWORD type = 0, bytes = 0;
    // The first query gets only type and size. Other types, and values too short for one
    // character, leave text empty, and the search moves on to the next root.
    LONG rc = RegQueryValueExW(k, valueName, nullptr, &type, nullptr, &bytes);
    std::u16string text;
    if (rc == (LONG)ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && bytes >= 2) {
      text.assign(bytes / 2, u'\0');
      rc = RegQueryValueExW(k, valueName, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes);
      if (rc != (LONG)ERROR_SUCCESS) text.clear();
      // The size is in bytes and may include the terminator, which registry data need not have.
      // "abc" stored with one is 8 bytes, thus 4 characters, and the cut at the first zero leaves
      // 3. If the value grew since the first query, the read fails and the text is cleared.
      text.resize(std::min<size_t>(text.size(), bytes / 2));
      size_t z = text.find(u'\0');
      if (z != std::u16string::npos) text.resize(z);
      if (type == REG_EXPAND_SZ && !text.empty()) {
        DWORD need = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
        if (need) {
          std::u16string expanded(need, u'\0');
          DWORD got = ExpandEnvironmentStringsW(text.c_str(), expanded.data(), need);
          if (got && got <= need) {
            // The returned count includes the terminator: a 4-character result reports 5 and is
            // cut to 4. If the expansion fails, the unexpanded text is kept.
            expanded.resize(got - 1);
            text = expanded;
          }
        }
      }
    }
    RegCloseKey(k);
    if (!text.empty()) {
      value = text;
      return true;
    }
  }
  // value is left unchanged when no root answers.
  return false;
}

bool FindInprocServer(REFCLSID clsid, std::u16string& path) {
  // The null value name selects the key's default value, which holds the library path.
  return QueryClassesValue(u"CLSID\\" + GuidToString(clsid) + u"\\InprocServer32", nullptr, path);
}

}  // namespace qkplat
