// A stand-in video effect library for the effect-host tests: "DllGetClassObject" makes objects of
// one class id that keep the site they are given (IObjectWithSite), and counts them.
#include <atomic>

#include "platform/qkwin.h"

// The class id the library serves: {5A1E0C3B-7D20-4F0B-9E59-2C6A8F1D4B01}.
QK_GUID(CLSID_QkTestSiteFx, 0x5A1E0C3B, 0x7D20, 0x4F0B, 0x9E, 0x59, 0x2C, 0x6A, 0x8F, 0x1D, 0x4B, 0x01);

namespace {
// Goes up only when CreateInstance hands an object out, and is never lowered when one is released,
// so it counts objects made rather than objects alive.
std::atomic<LONG> g_made{0};

// Deletes itself when its count reaches zero, so it has to be created with new, as
// Factory::CreateInstance does.
class SiteFx final : public IObjectWithSite {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IObjectWithSite)) return E_NOINTERFACE;
    *ppv = static_cast<IObjectWithSite*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) {
      // The reference taken in SetSite is given back here, as nothing else drops it once the
      // object is gone.
      if (site_) site_->Release();
      delete this;
    }
    return n;
  }
  HRESULT STDMETHODCALLTYPE SetSite(IUnknown* site) override {
    // The new site is referenced before the old one is released. If both are the same object and
    // this holds its last reference, releasing first would destroy it.
    if (site) site->AddRef();
    if (site_) site_->Release();
    site_ = site;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSite(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Without a site the answer is E_FAIL and a null pointer; otherwise the site itself decides
    // which interfaces it gives.
    return site_ ? site_->QueryInterface(riid, ppv) : E_FAIL;
  }

 private:
  std::atomic<ULONG> refs_{0};
  IUnknown* site_ = nullptr;
};

class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  // The one factory is a static object that is never deleted, so the counts are constants and
  // Release frees nothing.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    SiteFx* fx = new SiteFx();
    // The count starts at 0. This makes it 1, a successful query 2, and the Release below leaves
    // the caller's 1; after a refused query that Release deletes the object.
    fx->AddRef();
    const HRESULT hr = fx->QueryInterface(riid, ppv);
    fx->Release();
    if (SUCCEEDED(hr)) ++g_made;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};
Factory g_factory;
}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualCLSID(clsid, CLSID_QkTestSiteFx)) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, ppv);
}

// How many objects the library has made.
extern "C" __attribute__((visibility("default"))) LONG QkTestSiteFx_Made() { return g_made.load(); }
