/*
 * Creates COM objects straight from a library's class factory, brackets COM and OLE initialisation
 * with a spy, and wraps session notifications and an administrator test. Loading from a file ends
 * in the same factory path as an already loaded module. The OLE switch keeps one process-wide
 * monitor and a flag, and the session pair shares one library handle, so a successful start has to
 * be matched by its stop. The administrator test keeps no state: it borrows an impersonation
 * token, asks the system for access to a made-up object and reverts.
 */
#include "base/qkcomhelp.h"

#include <mutex>
#include <vector>

#include "base/qkresult.h"

// ---- objects straight from a library ----------------------------------------------------------
typedef HRESULT (*GetClassObjectFn)(REFCLSID clsid, REFIID iid, void** out);

// Asks the module for the class factory, lets the factory build the object, then drops the
// factory, since the object holds its own reference. The module is not freed here on any path;
// that stays with the caller.
QK_API HRESULT QkDllCreateInstance(HMODULE module, REFCLSID clsid, IUnknown* outer, REFIID iid, void** out) {
  auto getClassObject = reinterpret_cast<GetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
  if (!getClassObject) return E_FAIL;
  IClassFactory* factory = nullptr;
  HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  // Guards against a library that reports success without handing over a factory, which would
  // crash the next call.
  if (!factory) return E_UNEXPECTED;
  hr = factory->CreateInstance(outer, iid, out);
  factory->Release();
  return hr;
}

QK_API HRESULT QkDllCreateInstanceFromFile(LPCWSTR path, REFCLSID clsid, IUnknown* outer, REFIID iid, void** out) {
  if (!path || !*path) return E_INVALIDARG;
  WCHAR full[MAX_PATH];
  // By absolute path: the libraries beside it are found by the loader's own rules, and the
  // process-wide current directory, which other threads rely on, stays as it is.
  DWORD n = GetFullPathNameW(path, MAX_PATH, full, nullptr);
  // GetFullPathNameW returns 0 on failure and the needed size when the buffer is too small, so a
  // result of MAX_PATH or more means that full holds no usable path.
  if (n == 0 || n >= MAX_PATH) return E_FAIL;
  // The first call is there to read the current mode; the second adds the flags that keep a
  // missing file or dependency from raising a system message box. The old mode is restored after
  // the try block, so the exception path passes through it too.
  UINT oldMode = SetErrorMode(0);
  SetErrorMode(oldMode | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HINSTANCE module = nullptr;
  // Tells the two failures apart: E_FAIL when the loader returns no module, E_UNEXPECTED when
  // loading threw.
  HRESULT loadFailure = E_FAIL;
  try {
    module = CoLoadLibrary(full, TRUE);
  } catch (...) {
    module = nullptr;
    loadFailure = E_UNEXPECTED;
  }
  SetErrorMode(oldMode);
  if (!module) return loadFailure;
  HRESULT hr = QkDllCreateInstance(module, clsid, outer, iid, out);
  // On success the library has to stay loaded, because the new object's code lives in it. The
  // handle is not passed back to the caller.
  if (FAILED(hr)) CoFreeLibrary(module);
  return hr;
}

// ---- monitored initialisation ------------------------------------------------------------------
CMonitored_CoInitializeEx::CMonitored_CoInitializeEx() { cookie_.QuadPart = 0; }
// Copies just the cookie; no second registration is made with COM.
CMonitored_CoInitializeEx::CMonitored_CoInitializeEx(const CMonitored_CoInitializeEx& other) : cookie_(other.cookie_) {}
CMonitored_CoInitializeEx& CMonitored_CoInitializeEx::operator=(const CMonitored_CoInitializeEx& other) {
  cookie_ = other.cookie_;
  return *this;
}

// The cookie filled in here is what UnInitialize needs to revoke the spy. COM calls back through
// this object while it is registered, so it must outlive the registration.
void CMonitored_CoInitializeEx::Initialize() { CoRegisterInitializeSpy(this, &cookie_); }
void CMonitored_CoInitializeEx::UnInitialize() { CoRevokeInitializeSpy(cookie_); }

// The spy is registered first so that it already sees this very initialisation. The other two
// variants keep the same order.
HRESULT CMonitored_CoInitializeEx::CoInitialize(LPVOID reserved) {
  Initialize();
  return ::CoInitialize(reserved);
}
HRESULT CMonitored_CoInitializeEx::CoInitializeEx(LPVOID reserved, DWORD flags) {
  Initialize();
  return ::CoInitializeEx(reserved, flags);
}
HRESULT CMonitored_CoInitializeEx::OleInitialize(LPVOID reserved) {
  Initialize();
  return ::OleInitialize(reserved);
}
// Revokes before uninitialising, so the spy is gone when COM shuts down. A spy can be revoked only
// on the thread that registered it, which ties this call to the thread of the matching
// initialisation.
void CMonitored_CoInitializeEx::CoUninitialize() {
  UnInitialize();
  ::CoUninitialize();
}
void CMonitored_CoInitializeEx::OleUninitialize() {
  UnInitialize();
  ::OleUninitialize();
}

HRESULT CMonitored_CoInitializeEx::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IInitializeSpy) {
    // Has no effect on lifetime, as the count is a constant 1; it keeps to the COM rule that a
    // returned interface has been referenced.
    AddRef();
    *ppv = static_cast<IInitializeSpy*>(this);
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}
ULONG CMonitored_CoInitializeEx::AddRef() { return 1; }
// Does not delete, since the object belongs to its stack frame or owner.
ULONG CMonitored_CoInitializeEx::Release() { return 1; }
HRESULT CMonitored_CoInitializeEx::PreInitialize(DWORD, DWORD) { return S_OK; }
// What a spy returns here becomes the result of the initialisation call, so hrCoInit has to be
// handed through unchanged; returning S_OK would hide a failure or an S_FALSE.
HRESULT CMonitored_CoInitializeEx::PostInitialize(HRESULT hrCoInit, DWORD, DWORD) { return hrCoInit; }
HRESULT CMonitored_CoInitializeEx::PreUninitialize(DWORD) { return S_OK; }
HRESULT CMonitored_CoInitializeEx::PostUninitialize(DWORD) { return S_OK; }

namespace {
CMonitored_CoInitializeEx& OleMonitor() {
  // Built on the first call, so no constructor runs at library load.
  static CMonitored_CoInitializeEx monitor;
  return monitor;
}
BOOL g_oleInitialised = FALSE;
}  // namespace

QK_API BOOL QkOleInit(BOOL initialise) {
  CMonitored_CoInitializeEx& monitor = OleMonitor();
  if (initialise) {
    // SUCCEEDED also accepts S_FALSE, which means OLE was already initialised on the thread and
    // still needs a matching uninitialise. The flag keeps repeated requests from adding further
    // initialisations.
    if (!g_oleInitialised) g_oleInitialised = SUCCEEDED(monitor.OleInitialize(nullptr));
  } else if (g_oleInitialised) {
    monitor.OleUninitialize();
    g_oleInitialised = FALSE;
  }
  return g_oleInitialised;
}

// ---- session notifications ---------------------------------------------------------------------
namespace {
// Non-null while a library reference is held; set by registering, cleared by unregistering.
HMODULE g_wtsModule = nullptr;
typedef BOOL (*WtsRegisterFn)(HWND window, DWORD flags);
typedef BOOL (*WtsUnRegisterFn)(HWND window);
}  // namespace

// Loads the library, stores its handle, then registers. The handle stays stored even when
// registration fails, and the next registration or unregistration releases it.
QK_API HRESULT QkWtsRegisterSessionNotification(HWND window, DWORD flags) {
  UINT oldMode = SetErrorMode(0);
  SetErrorMode(oldMode | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryW(u"wtsapi32.dll");
  SetErrorMode(oldMode);
  if (!module) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  // LoadLibraryW has just added a reference to the same library, so this takes the count from 2
  // back to 1 and does not unload it.
  if (g_wtsModule) FreeLibrary(g_wtsModule);  // a second registration keeps the newest handle
  g_wtsModule = module;
  auto reg = reinterpret_cast<WtsRegisterFn>(GetProcAddress(module, "WTSRegisterSessionNotification"));
  if (!reg) return QK_E_TSREGISTER;
  try {
    return reg(window, flags) ? S_OK : QK_E_TSREGISTER;
  } catch (...) {
    return QK_E_TSREGISTER;
  }
}

// Without a stored handle there is nothing to undo, and the answer is S_OK. Otherwise the library
// is released whatever the unregistration returned, so a second call finds no handle.
QK_API HRESULT QkWtsUnRegisterSessionNotification(HWND window) {
  if (!g_wtsModule) return S_OK;
  auto unreg = reinterpret_cast<WtsUnRegisterFn>(GetProcAddress(g_wtsModule, "WTSUnRegisterSessionNotification"));
  HRESULT hr = unreg && unreg(window) ? S_OK : E_FAIL;
  FreeLibrary(g_wtsModule);
  g_wtsModule = nullptr;
  return hr;
}

// ---- administrator check -----------------------------------------------------------------------
namespace {
struct SidAuthority {
  BYTE value[6];
};
// The field order has to match the system's GENERIC_MAPPING, because AccessCheck receives a
// pointer to it.
struct GenericMapping {
  DWORD read, write, execute, all;
};
typedef BOOL (*AccessCheckFn)(void* sd, HANDLE token, DWORD desired, GenericMapping* mapping, void* privileges,
                              DWORD* privilegesLength, DWORD* granted, BOOL* status);
typedef BOOL (*AddAccessAllowedAceFn)(void* acl, DWORD revision, DWORD mask, void* sid);
typedef BOOL (*AllocateAndInitializeSidFn)(SidAuthority* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                                           DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, void** sid);
typedef void* (*FreeSidFn)(void* sid);
typedef DWORD (*GetLengthSidFn)(void* sid);
typedef BOOL (*ImpersonateSelfFn)(int level);
typedef BOOL (*InitializeAclFn)(void* acl, DWORD length, DWORD revision);
typedef BOOL (*InitializeSecurityDescriptorFn)(void* sd, DWORD revision);
typedef BOOL (*IsValidSecurityDescriptorFn)(void* sd);
typedef BOOL (*OpenThreadTokenFn)(HANDLE thread, DWORD access, BOOL openAsSelf, HANDLE* token);
typedef BOOL (*RevertToSelfFn)();
typedef BOOL (*SetSecurityDescriptorSidFn)(void* sd, void* sid, BOOL defaulted);
typedef BOOL (*SetSecurityDescriptorDaclFn)(void* sd, BOOL present, void* acl, BOOL defaulted);
typedef BOOL (*OpenProcessTokenFn)(HANDLE process, DWORD access, HANDLE* token);

constexpr int kSecurityImpersonation = 2;
constexpr DWORD kTokenQuery = 0x0008;
constexpr DWORD kErrorNoToken = 1008;

// T is deduced from the variable passed in, so the cast always fits the declared function pointer
// type.
template <class T>
bool Resolve(HMODULE module, const char* name, T& fn) {
  fn = reinterpret_cast<T>(GetProcAddress(module, name));
  return fn != nullptr;
}
}  // namespace

QK_API BOOL QkWtsIsAdmin() {
  // The security interface is only looked at, never loaded. Every entry point is resolved for
  // this one check and forgotten afterwards.
  HMODULE advapi = GetModuleHandleW(u"advapi32.dll");
  if (!advapi) return FALSE;
  AccessCheckFn accessCheck;
  AddAccessAllowedAceFn addAce;
  AllocateAndInitializeSidFn allocSid;
  FreeSidFn freeSid;
  GetLengthSidFn lengthSid;
  ImpersonateSelfFn impersonateSelf;
  InitializeAclFn initAcl;
  InitializeSecurityDescriptorFn initSd;
  IsValidSecurityDescriptorFn validSd;
  OpenThreadTokenFn openThreadToken;
  RevertToSelfFn revertToSelf;
  SetSecurityDescriptorSidFn setGroup, setOwner;
  SetSecurityDescriptorDaclFn setDacl;
  OpenProcessTokenFn openProcessToken;
  if (!Resolve(advapi, "AccessCheck", accessCheck) || !Resolve(advapi, "AddAccessAllowedAce", addAce) ||
      !Resolve(advapi, "AllocateAndInitializeSid", allocSid) || !Resolve(advapi, "FreeSid", freeSid) ||
      !Resolve(advapi, "GetLengthSid", lengthSid) || !Resolve(advapi, "ImpersonateSelf", impersonateSelf) ||
      !Resolve(advapi, "InitializeAcl", initAcl) || !Resolve(advapi, "InitializeSecurityDescriptor", initSd) ||
      !Resolve(advapi, "IsValidSecurityDescriptor", validSd) || !Resolve(advapi, "OpenThreadToken", openThreadToken) ||
      !Resolve(advapi, "RevertToSelf", revertToSelf) || !Resolve(advapi, "SetSecurityDescriptorGroup", setGroup) ||
      !Resolve(advapi, "SetSecurityDescriptorOwner", setOwner) || !Resolve(advapi, "SetSecurityDescriptorDacl", setDacl) ||
      !Resolve(advapi, "OpenProcessToken", openProcessToken))
    return FALSE;

  // AccessCheck needs an impersonation token, and this gives the thread one of its own. The
  // returns up to here need no revert; from here on every path must reach revertToSelf.
  if (!impersonateSelf(kSecurityImpersonation)) return FALSE;
  BOOL result = FALSE;
  HANDLE token = nullptr;
  void* sid = nullptr;
  if (!openThreadToken(GetCurrentThread(), kTokenQuery, FALSE, &token)) {
    token = nullptr;
    // The process token is tried only when the thread has none. After any other error token stays
    // null, the check is skipped and the answer remains FALSE.
    if (GetLastError() != kErrorNoToken || !openProcessToken(GetCurrentProcess(), kTokenQuery, &token)) token = nullptr;
  }
  // Authority 5 with the sub-authorities 32 and 544 forms S-1-5-32-544, the built-in
  // Administrators group.
  SidAuthority nt = {{0, 0, 0, 0, 0, 5}};
  if (token && allocSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &sid) && sid) {
    std::vector<BYTE> sd(40, 0);
    // The 16 extra bytes are the 8-byte list header plus the 8 bytes of an entry that precede its
    // SID. This SID takes 16 bytes itself, so the list is 32 bytes long.
    std::vector<BYTE> acl(lengthSid(sid) + 16, 0);
    // Builds a descriptor whose single entry grants mask 3 to the administrators. Owner and group
    // are set as well because AccessCheck rejects a descriptor without them. It points into acl
    // and sid, so both must live until the check is done.
    if (initSd(sd.data(), 1) && initAcl(acl.data(), static_cast<DWORD>(acl.size()), 2) &&
        addAce(acl.data(), 2, 3, sid) && setDacl(sd.data(), TRUE, acl.data(), FALSE) &&
        setGroup(sd.data(), sid, FALSE) && setOwner(sd.data(), sid, FALSE) && validSd(sd.data())) {
      GenericMapping mapping = {1, 2, 0, 3};
      BYTE privileges[20] = {};
      DWORD privilegesLength = sizeof(privileges), granted = 0;
      BOOL status = FALSE;
      // Asks for right 1, which the granted mask 3 includes, so status turns true when the token
      // carries the group as enabled. The return value only says whether the check ran; the
      // verdict is in status.
      if (accessCheck(sd.data(), token, 1, &mapping, privileges, &privilegesLength, &granted, &status))
        result = status ? TRUE : FALSE;
    }
  }
  if (sid) freeSid(sid);
  if (token) CloseHandle(token);
  revertToSelf();  // on every path, so the thread never keeps its impersonation
  return result;
}
