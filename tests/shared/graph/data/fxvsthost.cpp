// The wrapper stand-in's host object and VST list object (see fxvsthost.h). The list keeps a name
// and flags per plug-in, changed through Select, SetName and SetFlags.
#include "fxvsthost.h"

#include <atomic>
#include <cstring>

#include "shared/graph/qkfiltergraph.h"
#include "shared/graph/qkvstwrap.h"

namespace {

// The name lives in the entry itself, so a pointer to it stays the same when SetName changes the
// text.
struct Entry {
  const CLSID* id;
  WCHAR name[64];
  DWORD flags;
};

// Declared ahead because the list and the host refer to each other; list members that call the
// host are defined below VstHost, where its type is complete.
class VstHost;

// A cursor (next_) drives Next and a separate selection (selected_) drives the name and flag
// calls, so enumerating never changes what is selected. Each list holds its own copy of the
// entries, so edits in one list don't show in another.
class VstList final : public IQkVstList {
 public:
  explicit VstList(VstHost* host);
  ~VstList();
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is taken into a local because refs_ is gone after delete this.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Next(DWORD count, void** block, DWORD* fetched, void* record) override {
    if (fetched) *fetched = 0;
    // Only one plug-in a call is served; fetched has already been set to 0, so a refused call
    // reports none.
    if (count != 1 || !block || !record) return E_INVALIDARG;
    if (next_ >= 2) return S_FALSE;
    const Entry& e = entries_[next_++];
    // The block is 16 bytes of class id followed by the pointer to the name: 16 + 8 = 24 with
    // 64-bit pointers. It comes from CoTaskMemAlloc and passes to the caller.
    auto* b = static_cast<BYTE*>(CoTaskMemAlloc(24));
    if (!b) return E_OUTOFMEMORY;
    std::memcpy(b, e.id, 16);
    // The pointer leads into entries_, not to a copy: it is valid only while the list lives, and a
    // later SetName shows through it.
    const WCHAR* name = e.name;
    std::memcpy(b + 16, &name, sizeof name);
    *block = b;
    auto* r = static_cast<BYTE*>(record);
    static const WCHAR kText[] = QKTVST_TEXT;
    // Only bytes 144 to 161 (eight characters and the terminator) and 272 to 275 are written, so
    // the caller's record needs at least 276 bytes and keeps its other contents.
    std::memcpy(r + 144, kText, sizeof kText);
    std::memcpy(r + 272, &e.flags, 4);
    if (fetched) *fetched = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Select(REFCLSID id) override {
    // Cleared first, so an unknown id leaves nothing selected and later SetName or SetFlags calls
    // answer E_UNEXPECTED.
    selected_ = nullptr;
    for (Entry& e : entries_)
      if (*e.id == id) selected_ = &e;
    return selected_ ? S_OK : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE ReGrovel(DWORD, IQkProgress*) override { return selected_ ? S_OK : E_UNEXPECTED; }
  HRESULT STDMETHODCALLTYPE SetName(const WCHAR* name) override {
    if (!selected_ || !name) return E_UNEXPECTED;
    std::memcpy(selected_->name, name, sizeof selected_->name);
    // Keeps the stored name terminated, which leaves room for at most 63 characters.
    selected_->name[63] = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFlags(DWORD* flags) override {
    if (!selected_ || !flags) return E_UNEXPECTED;
    *flags = selected_->flags;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetFlags(DWORD flags) override {
    if (!selected_) return E_UNEXPECTED;
    selected_->flags = flags;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsVst(REFCLSID id) override {
    for (const Entry& e : entries_)
      if (*e.id == id) return S_OK;
    // S_FALSE is a success code too, so callers must compare with S_OK to tell the answers apart.
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE MapClsid(CLSID*, void*, void*) override { return E_FAIL; }

 private:
  std::atomic<ULONG> refs_{1};
  VstHost* host_;
  Entry entries_[2] = {{&CLSID_QkTestVstZeta, QKTVST_ZETA_NAME, QKTVST_FLAGS},
                       {&CLSID_QkTestVstAlpha, QKTVST_ALPHA_NAME, QKTVST_FLAGS}};
  DWORD next_ = 0;
  Entry* selected_ = nullptr;
};

class VstHost final : public IQkVstHost, public IFilterLanguage {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Both bases derive from IUnknown; always answering through IQkVstHost gives the object one
    // identity pointer.
    if (riid == IID_IUnknown || riid == IID_IQkVstHost)
      *ppv = static_cast<IQkVstHost*>(this);
    else if (riid == IID_IFilterLanguage)
      *ppv = static_cast<IFilterLanguage*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE SetLanguage(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Initialize(LPCWSTR, LPCWSTR, DWORD, void*) override {
    initialized_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreatePropertyPage(REFIID, void** page) override {
    if (page) *page = nullptr;
    return E_NOTIMPL;
  }
  // Works only after Initialize; before it the caller gets null and E_UNEXPECTED. The new list
  // starts with one reference, which belongs to the caller.
  HRESULT STDMETHODCALLTYPE CreateList(IQkVstList** list, DWORD, IQkProgress*, DWORD, void*) override {
    if (!list) return E_POINTER;
    *list = initialized_ ? new VstList(this) : nullptr;
    return *list ? S_OK : E_UNEXPECTED;
  }

 private:
  std::atomic<ULONG> refs_{1};
  bool initialized_ = false;
};

// The reference keeps the host alive as long as any of its lists; the host keeps no pointer back,
// so no cycle arises.
VstList::VstList(VstHost* host) : host_(host) { host_->AddRef(); }
VstList::~VstList() { host_->Release(); }

HRESULT VstList::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The host interface is answered by the host itself, which counts the reference on the host and
  // not on the list.
  if (riid == IID_IQkVstHost) return host_->QueryInterface(riid, ppv);
  if (riid != IID_IUnknown) return E_NOINTERFACE;
  *ppv = static_cast<IUnknown*>(this);
  AddRef();
  return S_OK;
}

class HostFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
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
    VstHost* host = new VstHost;
    const HRESULT hr = host->QueryInterface(riid, ppv);
    // Drops the creation reference: after a successful query the caller's is the only one left,
    // and after a failed one this deletes the host.
    host->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace

// Makes a new factory for each call, with the same hand-over of references as CreateInstance; an
// interface other than IUnknown or IClassFactory yields E_NOINTERFACE and the factory is freed
// here.
HRESULT QkTestVstHost_GetClassObject(REFIID riid, void** ppv) {
  HostFactory* f = new HostFactory;
  const HRESULT hr = f->QueryInterface(riid, ppv);
  f->Release();
  return hr;
}
