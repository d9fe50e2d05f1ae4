// An in-process server library for the COM tests: "DllGetClassObject" hands out the class object
// of CLSID_QkTestAdder, "DllCanUnloadNow" answers S_OK once no object and no lock is left,
// "DllRegisterServer" and "DllUnregisterServer" write and remove the class's keys.
#include <atomic>

#include "platform/com/comtest.h"
#include "testcom.h"

namespace {

// Serves one class from a shared library: DllGetClassObject hands out a static factory, and its
// CreateInstance makes heap-allocated adders. They share g_live, which counts living adders and
// server locks; at zero DllCanUnloadNow allows the unload. Registration runs apart from this and
// takes the library's own path from the address of one of its functions.
std::atomic<LONG> g_live{0};

class Adder final : public IQkTestAdder {
 public:
  Adder() { ++g_live; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IQkTestAdder) {
      *ppv = static_cast<IQkTestAdder*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because refs_ is gone once the object is deleted.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  LONG STDMETHODCALLTYPE Add(LONG a, LONG b) override { return a + b; }

 private:
  ~Adder() { --g_live; }
  std::atomic<ULONG> refs_{1};
};

class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed counts suit an object with static lifetime. Holding the factory does not raise g_live,
  // so a client that needs the library to stay calls LockServer.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    Adder* a = new Adder;
    // On success the count goes 1, 2 and back to 1, owned by the caller; on failure Release takes
    // it from 1 to 0 and deletes the adder.
    HRESULT hr = a->QueryInterface(riid, ppv);
    a->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    g_live += lock ? 1 : -1;
    return S_OK;
  }
} g_factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid != CLSID_QkTestAdder) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow(void) {
  return g_live.load() == 0 ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) LONG QkTestCom_LiveCount(void) { return g_live.load(); }

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer(void) {
  WCHAR path[4096];
  const DWORD n = QkPlat_ModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer), path, 4096);
  // Zero is taken as failure, and a length that fills the buffer as a path that did not fit.
  if (n == 0 || n >= 4096) return E_UNEXPECTED;
  return QkPlat_RegisterInprocServer(CLSID_QkTestAdder, path, u"Test adder", u"Both");
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer(void) {
  return QkPlat_UnregisterServer(CLSID_QkTestAdder);
}
