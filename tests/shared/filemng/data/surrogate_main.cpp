// A surrogate executable for the file I/O tests, built as "x86/DudoDEDarazavid.exe": it loads the
// kernel with dlopen (whose start-up registers the stubs of the surrogate's interfaces), registers
// its class object for local activation under the class id of its process, creates plug-in
// objects from the libraries it is asked for, and lives until its parent has ended.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "shared/filemng/qkfiodiscovery.h"
#include "shared/filemng/qkfiomanager.h"

namespace {

class Surrogate final : public IQkDudoDEDarazavid, public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == qk_iid<IQkDudoDEDarazavid>()) *out = static_cast<IQkDudoDEDarazavid*>(this);
    else if (iid == IID_IClassFactory) *out = static_cast<IClassFactory*>(this);
    else return *out = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override { return --refs_; }  // lives as long as the process
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** out) override {
    if (outer) return *out = nullptr, CLASS_E_NOAGGREGATION;
    return QueryInterface(iid, out);
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
  STDMETHOD(Op3)() override { return E_NOTIMPL; }
  STDMETHOD(CreateObject)(LPCWSTR path, REFCLSID clsid, REFIID iid, void** out) override {
    *out = nullptr;
    HMODULE m = LoadLibraryW(path);
    if (!m) return HRESULT_FROM_WIN32(GetLastError());
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(m, "DllGetClassObject"));
    if (!get) return CO_E_ERRORINDLL;
    IClassFactory* f = nullptr;
    HRESULT hr = get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&f));
    if (FAILED(hr)) return hr;
    hr = f->CreateInstance(nullptr, iid, out);
    f->Release();
    return hr;
  }
  STDMETHOD(CloseDuplicatedHandle)(ULONGLONG h) override { return CloseHandle(HANDLE(ULONG_PTR(h))) ? S_OK : E_HANDLE; }
  STDMETHOD(Initialize)(DWORD, ULONGLONG, const DWORD*, DWORD count, LPCWSTR, LPCWSTR) override {
    return count == QKFIO_METRIC_COUNT ? S_OK : E_INVALIDARG;
  }
  STDMETHOD(AddPlugin)(LPCWSTR) override { return S_OK; }
  STDMETHOD(EndInitialize)() override { return S_OK; }
  STDMETHOD(EditTemplate)(HWND, IQkRenderFileClass*, const tagQKTEMPLATExV2*, const void*, DWORD*, IStream*,
                          const tagQKTEMPLATExV2*, tagQKTEMPLATExV2**) override {
    return E_NOTIMPL;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace

int main() {
  if (!dlopen(QK_KERNEL_PATH, RTLD_NOW | RTLD_LOCAL)) {
    std::fprintf(stderr, "surrogate: %s\n", dlerror());
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  static Surrogate surrogate;
  GUID clsid = CLSID_QkDudoDEDarazavid;
  clsid.Data1 ^= GetCurrentProcessId();
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(clsid, static_cast<IClassFactory*>(&surrogate), CLSCTX_LOCAL_SERVER,
                                   REGCLS_MULTIPLEUSE, &cookie)))
    return 3;
  const pid_t parent = getppid();
  while (getppid() == parent) Sleep(100);
  return 0;
}
