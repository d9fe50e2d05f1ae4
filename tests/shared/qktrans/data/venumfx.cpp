// Stand-in non-shared video plug-in libraries for the enumeration tests, built twice: library 1
// lists its objects through "DllEnumObjectsW", library 2 through the ANSI "DllEnumObjects" (and
// "DllEnumObjects2" with the caller's text). "DllGetClassObject" makes fake effects scripted by
// class id; "VenumFx_Created" counts them.
#include <cstdio>

#include "fakevfx.h"

namespace {

QK_GUID(kCatTransform, 0xC501EDBE, 0x9E70, 0x11D1, 0x90, 0x53, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D);
[[maybe_unused]] QK_GUID(kCatOther, 0x0A0B0C0D, 0x1111, 0x2222, 0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44);

// The library's index goes into the first field and the entry's number into the last byte, so the
// two builds share no class id. Entry 3 of library 1 gets 0x7E57F001 in front and 3 at the end.
GUID FxId(BYTE n) { return GUID{0x7E57F000u + VENUMFX_INDEX, 0x1000, 0x2000, {0x80, 0, 0, 0, 0, 0, 0, n}}; }

// An entry's place in the table is its enumeration index, while n only forms its class id. Each n
// must be unique within a table, since DllGetClassObject stops at the first match.
struct Entry {
  BYTE n;
  const GUID* category;
  const char* name;
  vfxfake::Script script;
};

// Used by the first library's table alone, as Probed is by the other, hence the unused marks: each
// build leaves one of them without a caller.
[[maybe_unused]] vfxfake::Script Info(DWORD code, DWORD in1, DWORD in2, DWORD misc = 0) {
  vfxfake::Script s;
  s.kindCode = code;
  s.inputs1 = in1;
  s.inputs2 = in2;
  s.caps = 77;
  s.miscFlags = misc;
  return s;
}
[[maybe_unused]] vfxfake::Script Probed(int inputs, bool dxEffect = true, bool surface = false) {
  vfxfake::Script s;
  // Info leaves this flag at its default; here it is switched off, and the entry is described by
  // its input count and the two interface flags instead.
  s.effectInfo = false;
  s.dxEffect = dxEffect;
  s.setupInputs = inputs;
  s.surface = surface;
  return s;
}

#if VENUMFX_INDEX == 1
const Entry kEntries[] = {
    {1, &kCatTransform, "Fx Filter", Info(2, 1, 1)},
    {2, &kCatOther, "Fx Elsewhere", Info(2, 1, 1)},
    {3, &kCatTransform, "Fx Generator", Info(5, 2, 2, 0x01000000)},
    {4, &kCatTransform, "Fx Unknown Code", Info(7, 1, 1)},
};
#else
// The last two entries share the input value -1 and differ in their flags: "Fx Surface" turns
// dxEffect off and surface on, "Fx Refuses" keeps the defaults.
const Entry kEntries[] = {
    {1, &kCatTransform, "Fx Wipe", Probed(2)},
    {2, &kCatTransform, "Fx Blur", Probed(1)},
    {3, &kCatTransform, "Fx Source", Probed(0)},
    {4, &kCatTransform, "Fx Surface", Probed(-1, false, true)},
    {5, &kCatTransform, "Fx Refuses", Probed(-1)},
};
#endif

// Unlike a static factory, one is allocated for each class object request. It keeps its own copy
// of the script and deletes itself on the last Release.
class Factory final : public IClassFactory {
 public:
  explicit Factory(const vfxfake::Script& s) : script_(s) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    auto* fx = new vfxfake::Effect(script_);
    // Counted before the interface query, so an effect whose requested interface is refused is
    // counted too.
    ++vfxfake::TheLog().created;
    fx->AddRef();
    const HRESULT hr = fx->QueryInterface(riid, ppv);
    fx->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  vfxfake::Script script_;
  ULONG refs_ = 0;
};

DWORD Deliver(DWORD index, GUID* category, CLSID* id, char* name, DWORD cch) {
  // Returns 1 past the end and leaves the outputs untouched. With the four entries of library 1,
  // index 3 gives the last one and index 4 ends the enumeration.
  if (index >= sizeof kEntries / sizeof kEntries[0]) return 1;
  const Entry& e = kEntries[index];
  *category = *e.category;
  *id = FxId(e.n);
  std::strncpy(name, e.name, cch - 1);
  return 0;
}

}  // namespace

#define VENUMFX_EXPORT extern "C" __attribute__((visibility("default")))

VENUMFX_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  *ppv = nullptr;
  for (const Entry& e : kEntries) {
    if (!IsEqualGUID(clsid, FxId(e.n))) continue;
    auto* f = new Factory(e.script);
    // Holds the factory during the query: the count goes 1, 2, then back to 1 for the caller, or
    // from 1 to 0 when the interface is refused, which deletes it.
    f->AddRef();
    const HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

VENUMFX_EXPORT int VenumFx_Created() { return vfxfake::TheLog().created; }

#if VENUMFX_INDEX == 1
VENUMFX_EXPORT DWORD DllEnumObjectsW(DWORD index, GUID* category, CLSID* id, LPWSTR name, DWORD cch) {
  char narrow[260] = {};
  const DWORD rc = Deliver(index, category, id, narrow, 260);
  // Stops after copying the terminator, because the test looks at the previous character: "Fx
  // Filter" writes ten units. Past the end of the table narrow is still all zeros, so the name
  // comes out empty.
  for (DWORD i = 0; i < cch && (i == 0 || narrow[i - 1]); ++i) name[i] = char16_t(narrow[i]);
  return rc;
}
#else
VENUMFX_EXPORT DWORD DllEnumObjects(DWORD index, GUID* category, CLSID* id, LPSTR name, DWORD cch) {
  return Deliver(index, category, id, name, cch);
}
// With the caller's text: only the first object, named after the text and the two values.
VENUMFX_EXPORT DWORD DllEnumObjects2(DWORD index, GUID* category, CLSID* id, LPSTR name, DWORD cch, LPSTR text,
                                     DWORD value1, DWORD value2) {
  if (index > 0) return 1;
  // Called for the category and class id; the name it writes is replaced by the next line, where
  // text "abc" with 3 and 4 gives "abc 3 4".
  Deliver(0, category, id, name, cch);
  std::snprintf(name, cch, "%s %u %u", text, unsigned(value1), unsigned(value2));
  return 0;
}
#endif
