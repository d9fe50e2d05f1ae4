// The system device enumerator: device monikers of a category and their property bags (see
// windshow.h). Video capture devices come from the video4linux class folder or from a list set by
// a test; other categories from the instances registered under the category's class key.
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>

#include "platform/com/wincom_internal.h"
#include "platform/com/comtest.h"
#include "platform/com/windshow.h"
#include "platform/core/qkplat_internal.h"
#include "platform/text/wintext.h"

// Turns a device category into an enumerator of monikers. SystemDeviceEnum gathers Device records,
// from the video sources or from the registry, and wraps each in a DeviceMoniker; the moniker in
// turn hands out a property bag with the device's values or creates the device's class. The list
// is a snapshot: each enumeration looks again, and enumerators, monikers and bags already handed
// out do not change. The state shared between calls is the VideoSource, whose lock must be held
// while its names or folder are used.
#define MK_S_REDUCED_TO_SELF ((HRESULT)0x000401E2u)

namespace qkplat {

namespace {

// One device: the values of its property bag, its display name and the class it creates.
struct Device {
  // Pairs of name and value; the property bag looks names up without regard to case and the first
  // match wins.
  std::vector<std::pair<std::u16string, std::u16string>> properties;
  // The identity of the device: IsEqual and Hash work on this text alone.
  std::u16string displayName;
  CLSID clsid = GUID_NULL;
  // Set only when a CLSID value was found and could be parsed. Video capture devices leave it
  // false, so their monikers do not bind to an object.
  bool hasClass = false;
};

// ---- video capture devices ----------------------------------------------------------------------
struct VideoSource {
  // Guards both fields below.
  std::mutex lock;
  // While this is set the folder is not looked at, and an empty list means that there are no
  // cameras; nullopt brings the folder back.
  std::optional<std::vector<std::u16string>> names;  // set by a test
  std::string folder;                                // empty: the system's
};
VideoSource& Video() {
  static auto* v = new VideoSource;  // never destroyed, as every static of the layer
  return *v;
}

// The first line of a small text file without trailing blanks; nullopt when it cannot be read.
std::optional<std::string> ReadLine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  // A file shorter than the buffer makes the stream report failure although its bytes have
  // arrived, so gcount decides and not the stream's state. An empty file gives an empty text, not
  // nullopt.
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(size_t(in.gcount()));
  size_t nl = text.find_first_of("\r\n");
  if (nl != std::string::npos) text.resize(nl);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\0')) text.pop_back();
  return text;
}

// The number of a "video<N>" entry, or -1.
long VideoNodeNumber(const char* name) {
  // "video" without a number is refused here; otherwise the loop would not run and it would count
  // as node 0.
  if (std::strncmp(name, "video", 5) != 0 || !name[5]) return -1;
  long n = 0;
  for (const char* p = name + 5; *p; ++p) {
    // The limit is tested before the multiplication, so n never exceeds 10000009 and cannot
    // overflow. "video10" gives 10, "video1a" gives -1.
    if (*p < '0' || *p > '9' || n > 1000000) return -1;
    n = n * 10 + (*p - '0');
  }
  return n;
}

std::vector<Device> VideoInputDevices() {
  std::vector<std::u16string> names;
  std::vector<std::u16string> paths;
  {
    // The lock covers the choice of the source and the whole scan, so a setter called meanwhile
    // waits and one result never mixes two sources.
    VideoSource& v = Video();
    std::lock_guard<std::mutex> lock(v.lock);
    if (v.names) {
      names = *v.names;
      // The position goes into the display name, which keeps two devices of the same name apart:
      // the second becomes "@device:pnp:video-input-1".
      for (size_t i = 0; i < names.size(); ++i) paths.push_back(u"video-input-" + Utf8ToUtf16(std::to_string(i)));
    } else {
      const std::string folder = v.folder.empty() ? std::string("/sys/class/video4linux") : v.folder;
      std::vector<std::pair<long, std::string>> nodes;
      // A folder that cannot be opened, as on a system without cameras, means no devices and is no
      // error.
      if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
          long n = VideoNodeNumber(e->d_name);
          if (n >= 0) nodes.emplace_back(n, e->d_name);
        }
        closedir(d);
      }
      // readdir gives no useful order. Sorting by the number puts video2 before video10, which
      // sorting by name would not.
      std::sort(nodes.begin(), nodes.end());
      for (const auto& [n, node] : nodes) {
        const std::string dir = folder + "/" + node;
        // One camera can own several nodes, told apart by their index; only the one with index 0
        // is listed. A node without a readable index file is kept.
        if (auto index = ReadLine(dir + "/index"); index && *index != "0") continue;
        auto name = ReadLine(dir + "/name");
        // A node without a usable name is left out, since the friendly name is the one property a
        // video device has.
        if (!name || name->empty()) continue;
        names.push_back(Utf8ToUtf16(*name));
        paths.push_back(u"/dev/" + Utf8ToUtf16(node));
      }
    }
  }
  std::vector<Device> devices;
  for (size_t i = 0; i < names.size(); ++i) {
    Device d;
    d.properties.emplace_back(u"FriendlyName", names[i]);
    d.displayName = u"@device:pnp:" + paths[i];
    devices.push_back(std::move(d));
  }
  return devices;
}

// ---- registered instances -------------------------------------------------------------------------
std::vector<Device> RegisteredDevices(REFCLSID category) {
  std::vector<Device> devices;
  const std::u16string base = u"CLSID\\" + GuidToString(category) + u"\\Instance";
  // The names come from all roots, but each key is then opened in the first root that has it. An
  // instance under the user thus hides the machine's of the same name as a whole; their values are
  // not mixed.
  for (const auto& instance : ClassesSubKeys(base)) {
    RegKey k = OpenClassesKey(base + u"\\" + instance);
    std::u16string name, clsid;
    // The key can have gone since it was listed, and an instance without a FriendlyName is not
    // shown.
    if (!k || !ReadText(k.get(), u"FriendlyName", name)) continue;
    Device d;
    d.properties.emplace_back(u"FriendlyName", name);
    // The class is optional. A text that is no GUID still appears in the property bag, but
    // hasClass stays false and the device cannot be created.
    if (ReadText(k.get(), u"CLSID", clsid)) {
      d.properties.emplace_back(u"CLSID", clsid);
      d.hasClass = ParseGuid(clsid, d.clsid);
    }
    d.displayName = u"@device:sw:" + GuidToString(category) + u"\\" + instance;
    devices.push_back(std::move(d));
  }
  return devices;
}

// ---- property bag -------------------------------------------------------------------------------
class DevicePropertyBag final : public RefCounted<IPropertyBag> {
 public:
  // Copies the values, so the bag stays valid after its moniker is released.
  explicit DevicePropertyBag(const Device& d) : properties_(d.properties) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryListed<DevicePropertyBag, IPropertyBag>(this, riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE Read(LPCOLESTR pszPropName, VARIANT* pVar, IErrorLog*) override {
    if (!pszPropName || !pVar) return E_POINTER;
    for (const auto& [name, value] : properties_) {
      if (_wcsicmp(name.c_str(), pszPropName) != 0) continue;
      // The caller must set the type beforehand: VT_EMPTY or VT_BSTR is accepted, anything else is
      // refused and left untouched.
      if (pVar->vt != VT_EMPTY && pVar->vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
      // The new text is allocated before the old one is freed, so running out of memory leaves the
      // caller's variant intact.
      BSTR b = SysAllocStringLen(value.data(), UINT(value.size()));
      if (!b) return E_OUTOFMEMORY;
      if (pVar->vt == VT_BSTR) SysFreeString(pVar->bstrVal);
      pVar->vt = VT_BSTR;
      pVar->bstrVal = b;
      return S_OK;
    }
    return E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE Write(LPCOLESTR, VARIANT*) override { return E_ACCESSDENIED; }

 private:
  std::vector<std::pair<std::u16string, std::u16string>> properties_;
};

// ---- moniker --------------------------------------------------------------------------------------
class DeviceMoniker final : public RefCounted<IMoniker> {
 public:
  explicit DeviceMoniker(Device d) : d_(std::move(d)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryListed<DeviceMoniker, IMoniker, IPersistStream, IPersist>(this, riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override {
    if (!pClassID) return E_POINTER;
    *pClassID = CLSID_CDeviceMoniker;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE Load(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Save(IStream*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx*, IMoniker*, REFIID riidResult, void** ppvResult) override {
    if (!ppvResult) return E_POINTER;
    *ppvResult = nullptr;
    // Without a class there is nothing to create; the result is already null at this point.
    if (!d_.hasClass) return E_NOTIMPL;
    return CoCreateInstance(d_.clsid, nullptr, CLSCTX_INPROC_SERVER, riidResult, ppvResult);
  }
  HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** ppvObj) override {
    if (!ppvObj) return E_POINTER;
    *ppvObj = nullptr;
    // The property bag is the only storage offered; even a request for IUnknown is refused.
    if (riid != IID_IPropertyBag) return E_NOINTERFACE;
    // The new bag's count of 1 passes to the caller, so no AddRef follows.
    auto* bag = new (std::nothrow) DevicePropertyBag(d_);
    if (!bag) return E_OUTOFMEMORY;
    *ppvObj = static_cast<IPropertyBag*>(bag);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reduce(IBindCtx*, DWORD, IMoniker** ppmkToLeft, IMoniker** ppmkReduced) override {
    if (ppmkToLeft) *ppmkToLeft = nullptr;
    if (!ppmkReduced) return E_POINTER;
    *ppmkReduced = this;
    // The moniker is its own reduced form, and the pointer handed out needs its own reference.
    AddRef();
    return MK_S_REDUCED_TO_SELF;
  }
  HRESULT STDMETHODCALLTYPE ComposeWith(IMoniker*, BOOL, IMoniker** ppmkComposite) override {
    return NotHere(ppmkComposite);
  }
  HRESULT STDMETHODCALLTYPE Enum(BOOL, IEnumMoniker** ppenumMoniker) override {
    if (!ppenumMoniker) return E_POINTER;
    *ppenumMoniker = nullptr;  // not a composite: nothing to list
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsEqual(IMoniker* pmkOtherMoniker) override {
    if (!pmkOtherMoniker) return E_INVALIDARG;
    LPOLESTR other = nullptr;
    // Asks through the interface, so a moniker of another implementation can be compared too; one
    // that gives no name counts as different.
    if (FAILED(pmkOtherMoniker->GetDisplayName(nullptr, nullptr, &other)) || !other) return S_FALSE;
    // An exact comparison, in which case matters.
    bool same = d_.displayName == other;
    CoTaskMemFree(other);
    return same ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Hash(DWORD* pdwHash) override {
    if (!pdwHash) return E_POINTER;
    // Runs over the same text that IsEqual compares, so equal monikers have equal hashes. The
    // multiplication is meant to wrap at 32 bits.
    DWORD h = 2166136261u;
    for (char16_t c : d_.displayName) h = (h ^ c) * 16777619u;
    *pdwHash = h;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Inverse(IMoniker** ppmk) override { return NotHere(ppmk); }
  HRESULT STDMETHODCALLTYPE CommonPrefixWith(IMoniker*, IMoniker** ppmkPrefix) override {
    return NotHere(ppmkPrefix);
  }
  HRESULT STDMETHODCALLTYPE RelativePathTo(IMoniker*, IMoniker** ppmkRelPath) override {
    return NotHere(ppmkRelPath);
  }
  HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* ppszDisplayName) override {
    if (!ppszDisplayName) return E_POINTER;
    *ppszDisplayName = TaskMemText(d_.displayName);
    // The text comes from the task allocator; the caller frees it with CoTaskMemFree.
    return *ppszDisplayName ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG* pchEaten,
                                             IMoniker** ppmkOut) override {
    if (pchEaten) *pchEaten = 0;
    return NotHere(ppmkOut);
  }
  HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD* pdwMksys) override {
    if (!pdwMksys) return E_POINTER;
    *pdwMksys = MKSYS_NONE;
    return S_FALSE;
  }

 private:
  // The common answer of the unsupported operations: the result is cleared when there is a place
  // for it, so a caller that ignores the error does not use a stale pointer.
  static HRESULT NotHere(IMoniker** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  // Not changed after construction.
  Device d_;
};

using MonikerEnum = ListEnum<IEnumMoniker, QkComPtr<IMoniker>, IMoniker*>;

class SystemDeviceEnum final : public RefCounted<ICreateDevEnum> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryListed<SystemDeviceEnum, ICreateDevEnum>(this, riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE CreateClassEnumerator(REFCLSID clsidDeviceClass, IEnumMoniker** ppEnumMoniker,
                                                  DWORD) override {
    if (!ppEnumMoniker) return E_POINTER;
    *ppEnumMoniker = nullptr;
    std::vector<Device> devices = clsidDeviceClass == CLSID_VideoInputDeviceCategory
                                      ? VideoInputDevices()
                                      : RegisteredDevices(clsidDeviceClass);
    // No devices gives S_FALSE and a null enumerator. SUCCEEDED is true for that as well, so
    // callers must test for S_OK or for the pointer.
    if (devices.empty()) return S_FALSE;
    MonikerEnum::List monikers;
    for (auto& d : devices) {
      auto* m = new (std::nothrow) DeviceMoniker(std::move(d));
      // The monikers already in the list are released with it.
      if (!m) return E_OUTOFMEMORY;
      monikers.emplace_back(m);
      m->Release();  // the list holds it
    }
    MonikerEnum* en = nullptr;
    HRESULT hr = MakeListEnum(std::move(monikers), &en);
    *ppEnumMoniker = en;
    return hr;
  }
};

}  // namespace

HRESULT CreateSystemDeviceEnum(IUnknown*, REFIID riid, void** ppv) {
  auto* e = new (std::nothrow) SystemDeviceEnum;
  if (!e) return E_OUTOFMEMORY;
  HRESULT hr = e->QueryInterface(riid, ppv);
  // Drops the creator's reference: after a successful query the caller's is the one left, after a
  // failed one the object is deleted.
  e->Release();
  return hr;
}

}  // namespace qkplat

namespace qkplat QKPLAT_EXPORT {

void SetVideoDeviceFolder(std::string_view nativeFolder) {
  VideoSource& v = Video();
  std::lock_guard<std::mutex> lock(v.lock);
  // Takes effect at the next enumeration, and only while no list of names is set. An empty folder
  // brings the system's back.
  v.folder = std::string(nativeFolder);
}

}  // namespace qkplat

QKPLAT_API void QkPlat_SetVideoDeviceFolder(const char* nativeFolder) {
  qkplat::SetVideoDeviceFolder(nativeFolder ? nativeFolder : "");
}

QKPLAT_API void QkPlat_SetVideoInputNames(const LPCWSTR* names, UINT count) {
  qkplat::VideoSource& v = qkplat::Video();
  std::lock_guard<std::mutex> lock(v.lock);
  // A null pointer removes the list and returns to the folder, whereas a valid pointer with a
  // count of 0 sets an empty list, that is, no cameras.
  if (!names) {
    v.names.reset();
    return;
  }
  std::vector<std::u16string> list;
  // A null entry becomes an empty name instead of being dropped, so the devices after it keep
  // their positions.
  for (UINT i = 0; i < count; ++i) list.emplace_back(names[i] ? names[i] : u"");
  v.names = std::move(list);
}
