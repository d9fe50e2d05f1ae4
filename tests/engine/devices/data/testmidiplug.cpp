// A MIDI plug-in library for the host's tests. It exports the four plug-in entry points and a
// class-object getter (for the registry form). Its plug-in adds QK_TESTPLUG_TRANSPOSE to the key
// of every event of its mask it sees, answers its mask in Connect, offers two property pages and
// counts its calls (read by the tests through TestPlug_Counts).
#include <atomic>
#include <cstring>

#include "engine/devices/qkmpqueue.h"

namespace {

// The library's id is added to the first field, so builds with different ids do not share a class
// id. With id 1 the plug-in gets 0x5E1F0001 and its pages 0x5E1F1001 and 0x5E1F2001.
QK_GUID(kPlugClsid, 0x5E1F0000 + QK_TESTPLUG_ID, 0x1234, 0x4321, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77);
QK_GUID(kPageA, 0x5E1F1000 + QK_TESTPLUG_ID, 0x1234, 0x4321, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77);
QK_GUID(kPageB, 0x5E1F2000 + QK_TESTPLUG_ID, 0x1234, 0x4321, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77);

// Counters for the whole library, shared by all plug-ins it makes. g_objects is the number of live
// Plug objects and decides the answer of DllCanUnloadNow.
std::atomic<int> g_connects{0}, g_disconnects{0}, g_processes{0}, g_notifies{0}, g_objects{0};
std::atomic<DWORD> g_lcid{0};

// Copies into COM task memory, terminator included, because the receiver of a page title frees it
// with CoTaskMemFree.
LPWSTR TaskText(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
  memcpy(out, s, (n + 1) * sizeof(WCHAR));
  return out;
}

class Page final : public QkMPUnknown<IPropertyPage> {
 public:
  explicit Page(bool first) : first_(first) {}
  STDMETHOD(SetPageSite)(IPropertyPageSite*) override { return S_OK; }
  STDMETHOD(Activate)(HWND, LPCRECT, BOOL) override { return S_OK; }
  STDMETHOD(Deactivate)() override { return S_OK; }
  STDMETHOD(GetPageInfo)(PROPPAGEINFO* info) override {
    info->pszTitle = TaskText(first_ ? u"Plug page 1" : u"Plug page 2");
    return S_OK;
  }
  // Keeps only the first object, with a reference of its own; a count of 0 just lets go of the one
  // held.
  STDMETHOD(SetObjects)(ULONG n, IUnknown** objects) override {
    if (object_) object_->Release();
    object_ = n ? objects[0] : nullptr;
    if (object_) object_->AddRef();
    return S_OK;
  }
  STDMETHOD(Show)(UINT) override { return S_OK; }
  STDMETHOD(Move)(LPCRECT) override { return S_OK; }
  STDMETHOD(IsPageDirty)() override { return S_FALSE; }
  STDMETHOD(Apply)() override { return S_OK; }
  STDMETHOD(Help)(LPCOLESTR) override { return E_NOTIMPL; }
  STDMETHOD(TranslateAccelerator)(MSG*) override { return S_FALSE; }

 private:
  ~Page() {
    if (object_) object_->Release();
  }
  bool first_;
  IUnknown* object_ = nullptr;
};

// One object behind three interfaces, each with its own IUnknown base. It is born with no
// references, so whoever creates it must call AddRef before anything that might release it.
class Plug final : public IMPPlugIn, public IMPEventFilter, public ISpecifyPropertyPages {
 public:
  Plug() { ++g_objects; }
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    // IUnknown is answered through the IMPPlugIn base each time, since COM compares that pointer
    // to tell objects apart.
    if (riid == IID_IUnknown || riid == IID_IMPPlugIn) *out = static_cast<IMPPlugIn*>(this);
    else if (riid == IID_IMPEventFilter) *out = static_cast<IMPEventFilter*>(this);
    else if (riid == IID_ISpecifyPropertyPages) *out = static_cast<ISpecifyPropertyPages*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    // The count is kept in a local because refs_ is gone once the object is deleted.
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  STDMETHOD(Connect)(IOMPSHost*, IMPAsyncOutput*, DWORD one, DWORD zero, DWORD* mask) override {
    if (one != 1 || zero != 0 || !mask) return E_INVALIDARG;
    ++g_connects;
    *mask = QK_TESTPLUG_MASK;
    return S_OK;
  }
  STDMETHOD(Disconnect)() override {
    ++g_disconnects;
    return S_OK;
  }
  STDMETHOD(Process)(IMPEventQueue* queue, const QKMPRANGE* range) override {
    ++g_processes;
    void* position = nullptr;
    void* next = nullptr;
    tagMPEVENT e{};
    const DWORD mask = QK_TESTPLUG_MASK & range->kindMask;
    // position names the current event and next the one after it. Both calls get the same mask, so
    // the walk asks only for kinds that the range and the plug-in share, and it ends when next is
    // null.
    for (HRESULT hr = queue->GetFirstEvent(&position, &e, &next, mask); hr == S_OK && position;
         hr = next ? queue->GetNextEvent(&position, &e, &next, mask) : S_FALSE) {
      e.data[0] = static_cast<BYTE>(e.data[0] + QK_TESTPLUG_TRANSPOSE);
      // e is a copy, so the new key reaches the queue only through this call.
      queue->UpdateEvent(position, &e);
      if (!next) break;
    }
    return S_OK;
  }
  STDMETHOD(Reserved4)() override { return S_OK; }
  STDMETHOD(Notify)(DWORD) override {
    ++g_notifies;
    return S_OK;
  }
  STDMETHOD(GetPages)(CAUUID* pages) override {
    pages->cElems = 2;
    // The caller frees this array, hence the task allocator. Its order is the page order: kPageA
    // is the one titled "Plug page 1".
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
    pages->pElems[0] = kPageA;
    pages->pElems[1] = kPageB;
    return S_OK;
  }

 private:
  ~Plug() { --g_objects; }
  std::atomic<ULONG> refs_{0};
};

class Factory final : public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *out = this;
    return S_OK;
  }
  // The factory is a static object that is neither counted nor deleted: fixed numbers stand in,
  // and QueryInterface hands it out without AddRef.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** out) override {
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* p = new Plug;
    // This reference guards the new object during QueryInterface. On success the count goes 1, 2,
    // 1 and the caller owns the last; when the interface is unknown, the Release below deletes the
    // object.
    p->AddRef();
    HRESULT hr = p->QueryInterface(riid, out);
    p->Release();
    return hr;
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
};
Factory g_factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT QkOPTPlug_UpdateKernelLCID(DWORD lcid) {
  g_lcid = lcid;
  return S_OK;
}

extern "C" __attribute__((visibility("default"))) HRESULT QkOPTPlug_CreateOPTObject(IUnknown** out) {
  auto* p = new Plug;
  p->AddRef();
  HRESULT hr = p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
  p->Release();
  return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT QkOPTPlug_CreateOPTPropertyPage(REFCLSID page,
                                                                                          IPropertyPage** out) {
  *out = nullptr;
  if (page != kPageA && page != kPageB) return CLASS_E_CLASSNOTAVAILABLE;
  *out = new Page(page == kPageA);
  (*out)->AddRef();
  return S_OK;
}

#ifndef QK_TESTPLUG_NO_INFO
extern "C" __attribute__((visibility("default"))) HRESULT QkOPTPlug_GetOPTObjectInfo(_ompsreginfo* reg, LPWSTR name,
                                                                                     DWORD chars, DWORD* type) {
  reg->clsid = kPlugClsid;
  // The last character is a single digit: id 3 gives "Test 3".
  const char16_t text[] = {u'T', u'e', u's', u't', u' ', static_cast<char16_t>(u'0' + QK_TESTPLUG_ID), 0};
  DWORD i = 0;
  // Stops one short of chars to leave room for the terminator: with 4 the name is "Tes". With 0
  // nothing is written.
  for (; i + 1 < chars && text[i]; ++i) name[i] = text[i];
  if (chars) name[i] = 0;
  *type = QK_TESTPLUG_TYPE;
  return S_OK;
}
#endif

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
  *out = nullptr;
  if (clsid != kPlugClsid) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, out);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return g_objects ? S_FALSE : S_OK; }

// Calls seen so far: connects, disconnects, processes, notifies; and the language id it was given.
extern "C" __attribute__((visibility("default"))) void TestPlug_Counts(int* counts, DWORD* lcid) {
  counts[0] = g_connects;
  counts[1] = g_disconnects;
  counts[2] = g_processes;
  counts[3] = g_notifies;
  *lcid = g_lcid;
}
