// A fake video effect for the keyframe and filter cache tests and the record fuzz target: its
// whole parameter state is one double (the level), and it interpolates states linearly. Which of
// the optional interfaces it answers and its capability word come from the class's script, so one
// in-process class object serves several class ids. It notes the keyframe calls it receives.
#pragma once
#include <atomic>
#include <cstring>
#include <vector>

#include "shared/qktrans/qkvideofx.h"

namespace vfxfake {

struct Script {
  bool keyTarget = true;
  bool effectInfo = true;
  bool hostLink = true;
  bool persist = true;
  DWORD caps = 0;
  HRESULT capsResult = S_OK;
  double level = 0.0;  // a new effect's level
  // Property pages (ISpecifyPropertyPages is answered when there are any).
  std::vector<CLSID> pages;
  // The kind code and the input counts of the capability record (bytes 0, 20 and 16).
  DWORD kindCode = 0;
  DWORD inputs1 = 0, inputs2 = 0;
  DWORD miscFlags = 0;
  // Without an information interface: IDXEffect, and the one number of inputs Setup accepts
  // (with an output; -1 none). A surface-like transform answers IDXSurface instead.
  bool dxEffect = false;
  int setupInputs = -1;
  bool surface = false;
};

// What the effects did, for the tests to look at.
struct Log {
  std::vector<BOOL> active;      // SetKeyframesActive
  std::vector<double> statesA;   // SetKeyframeStates, the levels of A and B
  std::vector<double> statesB;
  std::vector<double> amounts;   // SetAmount
  int interpolations = 0;
  int loads = 0;                 // LoadState
  IUnknown* host = nullptr;      // SetHost (not held)
  int created = 0;               // effects made by the class objects
  void Clear() { *this = Log(); }
};
inline Log& TheLog() {
  static Log log;
  return log;
}

// A state stream's level: the first 8 bytes, 0.0 when there are fewer.
inline double ReadLevel(IStream* s) {
  double v = 0.0;
  ULONG got = 0;
  if (FAILED(s->Read(&v, sizeof v, &got)) || got != sizeof v) return 0.0;
  return v;
}
inline HRESULT WriteLevel(IStream* s, double v) {
  ULONG put = 0;
  const HRESULT hr = s->Write(&v, sizeof v, &put);
  return FAILED(hr) ? hr : put == sizeof v ? S_OK : STG_E_MEDIUMFULL;
}

class Effect final : public IDXTransform,
                     public IObjectWithSite,
                     public IQkVideoKeyframeTarget,
                     public IQkVideoEffectInfo,
                     public IQkVideoHostLink,
                     public IPersistStreamInit,
                     public ISpecifyPropertyPages,
                     public IDXEffect {
 public:
  explicit Effect(const Script& script) : script_(script), level(script.level) {}
  std::atomic<ULONG> refs{0};
  Script script_;
  double level;
  IUnknown* site = nullptr;

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDXTransform) || IsEqualIID(riid, IID_IDXBaseObject))
      *ppv = static_cast<IDXTransform*>(this);
    else if (IsEqualIID(riid, IID_IObjectWithSite))
      *ppv = static_cast<IObjectWithSite*>(this);
    else if (IsEqualIID(riid, IID_IQkVideoKeyframeTarget) && script_.keyTarget)
      *ppv = static_cast<IQkVideoKeyframeTarget*>(this);
    else if (IsEqualIID(riid, IID_IQkVideoEffectInfo) && script_.effectInfo)
      *ppv = static_cast<IQkVideoEffectInfo*>(this);
    else if (IsEqualIID(riid, IID_IQkVideoHostLink) && script_.hostLink)
      *ppv = static_cast<IQkVideoHostLink*>(this);
    else if (IsEqualIID(riid, IID_IPersistStreamInit) && script_.persist)
      *ppv = static_cast<IPersistStreamInit*>(this);
    else if (IsEqualIID(riid, IID_ISpecifyPropertyPages) && !script_.pages.empty())
      *ppv = static_cast<ISpecifyPropertyPages*>(this);
    else if (IsEqualIID(riid, IID_IDXEffect) && script_.dxEffect)
      *ppv = static_cast<IDXEffect*>(this);
    else if (IsEqualIID(riid, IID_IDXSurface) && script_.surface)
      *ppv = static_cast<IDXTransform*>(this);  // only asked for and released
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs;
    if (n == 0) {
      if (site) site->Release();
      delete this;
    }
    return n;
  }

  // IDXTransform: nothing here renders.
  HRESULT STDMETHODCALLTYPE GetGenerationId(ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IncrementGenerationId(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetObjectSize(ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Setup(IUnknown* const* in, ULONG nIn, IUnknown* const* out, ULONG nOut, DWORD) override {
    if (script_.setupInputs >= 0) {
      if (nIn == 0 && nOut == 0) return S_OK;
      return nOut == 1 && out && out[0] && int(nIn) == script_.setupInputs && (nIn == 0 || in) ? S_OK : E_INVALIDARG;
    }
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Execute(const GUID*, const DXBNDS*, const DXVEC*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MapBoundsIn2Out(const DXBNDS*, ULONG, ULONG, DXBNDS*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MapBoundsOut2In(ULONG, const DXBNDS*, ULONG, DXBNDS*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetMiscFlags(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMiscFlags(DWORD* f) override {
    *f = script_.miscFlags;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInOutInfo(BOOL, ULONG, DWORD*, GUID*, ULONG*, IUnknown**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetQuality(FLOAT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetQuality(FLOAT*) override { return E_NOTIMPL; }

  // IObjectWithSite
  HRESULT STDMETHODCALLTYPE SetSite(IUnknown* s) override {
    if (s) s->AddRef();
    if (site) site->Release();
    site = s;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSite(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    return site ? site->QueryInterface(riid, ppv) : E_FAIL;
  }

  // IQkVideoKeyframeTarget
  HRESULT STDMETHODCALLTYPE SetKeyframesActive(BOOL active) override {
    TheLog().active.push_back(active);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SaveState(IStream* s) override { return WriteLevel(s, level); }
  HRESULT STDMETHODCALLTYPE LoadState(IStream* s) override {
    ++TheLog().loads;
    level = ReadLevel(s);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Interpolate(IStream* out, IStream* a, IStream* b, DOUBLE amount) override {
    ++TheLog().interpolations;
    const double la = ReadLevel(a), lb = ReadLevel(b);
    return WriteLevel(out, la + (lb - la) * amount);
  }
  HRESULT STDMETHODCALLTYPE SetKeyframeStates(IStream* a, IStream* b) override {
    TheLog().statesA.push_back(ReadLevel(a));
    TheLog().statesB.push_back(ReadLevel(b));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAmount(DOUBLE amount) override {
    TheLog().amounts.push_back(amount);
    return S_OK;
  }

  // IQkVideoEffectInfo (its SetQuality is the second slot, after GetCaps)
  HRESULT STDMETHODCALLTYPE GetCaps(void* caps, DWORD size) override {
    if (size >= QKVFXCAPS_RECORD_SIZE) {
      BYTE* b = static_cast<BYTE*>(caps);
      std::memcpy(b, &script_.kindCode, 4);
      std::memcpy(b + 16, &script_.inputs2, 4);
      std::memcpy(b + 20, &script_.inputs1, 4);
      std::memcpy(b + QKVFXCAPS_WORD_OFFSET, &script_.caps, 4);
    }
    return script_.capsResult;
  }
  HRESULT STDMETHODCALLTYPE SetQuality(DOUBLE) override { return S_OK; }

  // IQkVideoHostLink
  HRESULT STDMETHODCALLTYPE SetHost(IUnknown* host) override {
    TheLog().host = host;
    return S_OK;
  }

  // IPersistStreamInit: the level behind a four-byte tag.
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override {
    *id = CLSID{};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE Load(IStream* s) override {
    char tag[4] = {};
    ULONG got = 0;
    if (FAILED(s->Read(tag, 4, &got)) || got != 4 || std::memcmp(tag, "LVL1", 4) != 0) return E_FAIL;
    level = ReadLevel(s);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Save(IStream* s, BOOL) override {
    ULONG put = 0;
    const HRESULT hr = s->Write("LVL1", 4, &put);
    return FAILED(hr) ? hr : WriteLevel(s, level);
  }
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* size) override {
    size->QuadPart = 12;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE InitNew() override { return S_OK; }

  // ISpecifyPropertyPages
  HRESULT STDMETHODCALLTYPE GetPages(CAUUID* p) override {
    p->cElems = ULONG(script_.pages.size());
    p->pElems = static_cast<GUID*>(CoTaskMemAlloc(script_.pages.size() * sizeof(GUID)));
    std::memcpy(p->pElems, script_.pages.data(), script_.pages.size() * sizeof(GUID));
    return S_OK;
  }

  // IDXEffect over IDispatch
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Capabilities(LONG* v) override {
    *v = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Progress(FLOAT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Progress(FLOAT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_StepResolution(FLOAT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Duration(FLOAT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Duration(FLOAT) override { return E_NOTIMPL; }
};

// The class object of one class id, registered with the process's class table while it lives.
class Class final : public IClassFactory {
 public:
  Class(const CLSID& id, const Script& script) : script(script) {
    CoRegisterClassObject(id, this, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_);
  }
  ~Class() { CoRevokeClassObject(cookie_); }
  Class(const Class&) = delete;
  Class& operator=(const Class&) = delete;
  Script script;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    Effect* fx = new Effect(script);
    ++TheLog().created;
    fx->AddRef();
    const HRESULT hr = fx->QueryInterface(riid, ppv);
    fx->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  DWORD cookie_ = 0;
};

// The fake effect behind a record's effect pointer.
inline Effect* EffectOf(const tQKVIDEOFILTERCACHE& record) {
  return record.effect ? static_cast<Effect*>(static_cast<IDXTransform*>(record.effect)) : nullptr;
}

}  // namespace vfxfake
