// The effect plug-in library of the effect-hosting tests (see fxplugin.h). Built twice: as a plain
// plug-in library, and with QKTFX_WRAPPER as the stand-in for the VST wrapper.
#include "fxplugin.h"

#include <atomic>

namespace {

#ifdef QKTFX_WRAPPER
constexpr LONG kFromWrapper = 1;
#else
constexpr LONG kFromWrapper = 0;
#endif

std::atomic<LONG> g_live{0};

class Effect final : public IPersistStream, public IQkTestFx {
 public:
  explicit Effect(const CLSID& id) : id_(id) { ++g_live; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IPersistStream) {
      *ppv = static_cast<IPersistStream*>(this);
    } else if (riid == IID_IQkTestFx) {
      *ppv = static_cast<IQkTestFx*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override {
    if (!id) return E_POINTER;
    *id = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE Load(IStream*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Save(IStream*, BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    size->QuadPart = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIdentity(CLSID* id, LONG* fromWrapper) override {
    if (!id || !fromWrapper) return E_POINTER;
    *id = id_;
    *fromWrapper = kFromWrapper;
    return S_OK;
  }

 private:
  ~Effect() { --g_live; }
  std::atomic<ULONG> refs_{1};
  CLSID id_;
};

class Factory final : public IClassFactory {
 public:
  explicit Factory(const CLSID& id) : id_(id) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    Effect* effect = new Effect(id_);
    const HRESULT hr = effect->QueryInterface(riid, ppv);
    effect->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  std::atomic<ULONG> refs_{1};
  CLSID id_;
};

bool Served(REFCLSID clsid) {
#ifdef QKTFX_WRAPPER
  for (const CLSID* id : kQkTestVstServed)
    if (*id == clsid) return true;
  return false;
#else
  (void)clsid;
  return true;
#endif
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!Served(clsid)) return CLASS_E_CLASSNOTAVAILABLE;
  Factory* factory = new Factory(clsid);
  const HRESULT hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow(void) {
  return g_live.load() == 0 ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) LONG QkTestFx_LiveObjects(void) { return g_live.load(); }
