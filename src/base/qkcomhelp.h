// COM helpers: creating an object straight from a library file without registration, COM and
// OLE initialisation with an initialisation spy attached, session notifications, and whether the
// current user belongs to the administrators.
#pragma once
#include "base/qkapi.h"

// Creates an object of the class through the module's "DllGetClassObject" (E_FAIL when missing).
QK_API HRESULT QkDllCreateInstance(HMODULE module, REFCLSID clsid, IUnknown* outer, REFIID iid, void** out);
// Loads the library by its absolute path (the process's current directory is never changed)
// and creates the object; the library is freed again when that fails.
QK_API HRESULT QkDllCreateInstanceFromFile(LPCWSTR path, REFCLSID clsid, IUnknown* outer, REFIID iid, void** out);

// Initialises COM or OLE with this object registered as the thread's initialisation spy. Not
// reference counted: it lives on the stack or inside its owner, on one thread.
class QK_API CMonitored_CoInitializeEx : public IInitializeSpy {
 public:
  CMonitored_CoInitializeEx();
  CMonitored_CoInitializeEx(const CMonitored_CoInitializeEx& other);
  CMonitored_CoInitializeEx& operator=(const CMonitored_CoInitializeEx& other);
  virtual ~CMonitored_CoInitializeEx() = default;

  HRESULT CoInitialize(LPVOID reserved);
  HRESULT CoInitializeEx(LPVOID reserved, DWORD flags);
  HRESULT OleInitialize(LPVOID reserved);
  void CoUninitialize();
  void OleUninitialize();

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(PreInitialize)(DWORD coInit, DWORD aptRefs) override;
  STDMETHOD(PostInitialize)(HRESULT hrCoInit, DWORD coInit, DWORD aptRefs) override;
  STDMETHOD(PreUninitialize)(DWORD aptRefs) override;
  STDMETHOD(PostUninitialize)(DWORD aptRefs) override;

 private:
  void Initialize();
  void UnInitialize();
  ULARGE_INTEGER cookie_;
};

// OLE for the calling thread through one process-wide monitored object: non-zero initialises
// (once), zero uninitialises; the answer is whether OLE is initialised afterwards.
QK_API BOOL QkOleInit(BOOL initialise);

// Session notifications through "wtsapi32.dll": S_FALSE on systems without them; a missing
// library gives HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), a failing registration QK_E_TSREGISTER.
QK_API HRESULT QkWtsRegisterSessionNotification(HWND window, DWORD flags);
QK_API HRESULT QkWtsUnRegisterSessionNotification(HWND window);
// Whether the current user belongs to the built-in administrators. Fails closed: when the check
// cannot run (no security interface, a step failing) the answer is FALSE.
QK_API BOOL QkWtsIsAdmin();
