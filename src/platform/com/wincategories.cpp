// The component categories manager: categories and the classes that implement or require them,
// read from the merged view of class registrations and registered under the classes root (see
// winole.h).
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/com/wincom_internal.h"
#include "platform/core/qkplat_internal.h"

namespace qkplat {

namespace {

// The count that means "do not filter by this list". It has to be tested before the count is used
// as a length, since the list may then be null.
constexpr ULONG kAny = ULONG(-1);
constexpr char16_t kCategories[] = u"Component Categories";
constexpr char16_t kImplemented[] = u"Implemented Categories";
constexpr char16_t kRequired[] = u"Required Categories";

using GuidEnum = ListEnum<IEnumGUID, GUID, GUID>;
using CategoryEnum = ListEnum<IEnumCATEGORYINFO, CATEGORYINFO, CATEGORYINFO>;

// Descriptions are stored as values named by the locale in lower-case hexadecimal without leading
// zeros: 0x0409 is "409". Reading and registering both use this form, so they have to change
// together.
std::u16string LcidName(LCID lcid) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", unsigned(lcid));
  return Utf8ToUtf16(buf);
}

// The GUIDs named by the sub-keys of a class key (other names are left out).
std::vector<GUID> GuidKeys(std::u16string_view subKey) {
  std::vector<GUID> ids;
  for (const auto& name : ClassesSubKeys(subKey)) {
    GUID g;
    if (ParseGuid(name, g)) ids.push_back(g);
  }
  return ids;
}

// A tie between a class and a category is just a sub-key named by the category's GUID, with no
// value needed; `which` picks the implemented or the required side.
std::vector<GUID> CategoriesOfClass(REFCLSID clsid, const char16_t* which) {
  return GuidKeys(u"CLSID\\" + GuidToString(clsid) + u"\\" + which);
}

bool Contains(const CATID* list, ULONG count, const GUID& id) {
  for (ULONG i = 0; i < count; ++i)
    if (list[i] == id) return true;
  return false;
}

// The two lists work in opposite directions. One implemented category found in `impl` is enough,
// whereas every category the class requires must be in `req`. With a count of 0 for `req`, only
// classes that require nothing pass; with a count of 0 for `impl`, no class does.
bool ClassQualifies(REFCLSID clsid, ULONG cImpl, const CATID* impl, ULONG cReq, const CATID* req) {
  if (cImpl != kAny) {
    bool any = false;
    for (const GUID& c : CategoriesOfClass(clsid, kImplemented)) any = any || Contains(impl, cImpl, c);
    if (!any) return false;
  }
  if (cReq != kAny)
    for (const GUID& c : CategoriesOfClass(clsid, kRequired))
      if (!Contains(req, cReq, c)) return false;
  return true;
}

// The description of a category in the locale (else in US English, else the first one there is),
// with the locale it is in. CAT_E_CATIDNOEXIST without the category, CAT_E_NODESCRIPTION without
// a description.
HRESULT CategoriesDescribe(REFCATID catid, LCID lcid, std::u16string& text, LCID& found) {
  RegKey k = OpenClassesKey(std::u16string(kCategories) + u"\\" + GuidToString(catid));
  if (!k) return CAT_E_CATIDNOEXIST;
  // When the caller's locale is US English itself, the second round merely repeats the first
  // lookup.
  for (LCID want : {lcid, LCID(0x409)}) {
    if (ReadText(k.get(), LcidName(want).c_str(), text)) {
      found = want;
      return S_OK;
    }
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[64];
    // The call overwrites the length with that of the name it found, so it is set to the buffer's
    // size again for each value.
    DWORD len = 64;
    LSTATUS rc = RegEnumValueW(k.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == (LSTATUS)ERROR_MORE_DATA) continue;  // not a locale name
    if (rc != (LSTATUS)ERROR_SUCCESS) break;
    std::u16string n(name, len);
    // An empty name is the key's default value, which is read with a null name. Its locale comes
    // out as 0, because strtoul finds no digits.
    if (ReadText(k.get(), n.empty() ? nullptr : n.c_str(), text)) {
      found = LCID(std::strtoul(Utf16ToUtf8(n).c_str(), nullptr, 16));
      return S_OK;
    }
  }
  return CAT_E_NODESCRIPTION;
}

// Joins both interfaces into one base, so that RefCounted can wrap them as a single object with
// one reference count.
struct ManagerInterfaces : ICatInformation, ICatRegister {};

class CategoriesManager final : public RefCounted<ManagerInterfaces> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryListed<CategoriesManager, ICatInformation, ICatRegister>(this, riid, ppv);
  }

  // ---- ICatInformation ----
  HRESULT STDMETHODCALLTYPE EnumCategories(LCID lcid, IEnumCATEGORYINFO** ppenumCategoryInfo) override {
    if (!ppenumCategoryInfo) return E_POINTER;
    *ppenumCategoryInfo = nullptr;
    CategoryEnum::List infos;
    for (const GUID& id : GuidKeys(kCategories)) {
      CATEGORYINFO info{};
      info.catid = id;
      // The locale asked for stays in the record when no description is found; the category is
      // then still listed, with an empty text.
      info.lcid = lcid;
      std::u16string text;
      if (SUCCEEDED(CategoriesDescribe(id, lcid, text, info.lcid))) {
        // Leaves room for the terminator in the 128-character field, which the zeroed record
        // already supplies.
        text.resize(std::min<size_t>(text.size(), 127));
        std::copy(text.begin(), text.end(), info.szDescription);
      }
      infos.push_back(info);
    }
    CategoryEnum* e = nullptr;
    HRESULT hr = MakeListEnum(std::move(infos), &e);
    *ppenumCategoryInfo = e;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetCategoryDesc(REFCATID rcatid, LCID lcid, LPWSTR* pszDesc) override {
    if (!pszDesc) return E_POINTER;
    *pszDesc = nullptr;
    std::u16string text;
    LCID found = 0;
    HRESULT hr = CategoriesDescribe(rcatid, lcid, text, found);
    if (FAILED(hr)) return hr;
    *pszDesc = TaskMemText(text);
    // The text is a fresh allocation that passes to the caller; a null pointer here means that the
    // allocation failed.
    return *pszDesc ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE EnumClassesOfCategories(ULONG cImplemented, const CATID rgcatidImpl[], ULONG cRequired,
                                                    const CATID rgcatidReq[], IEnumGUID** ppenumClsid) override {
    if (!ppenumClsid) return E_POINTER;
    *ppenumClsid = nullptr;
    if (!ListsValid(cImplemented, rgcatidImpl, cRequired, rgcatidReq)) return E_POINTER;
    GuidEnum::List classes;
    // Goes through each registered class and reads its category keys, so the cost grows with the
    // number of classes and nothing is cached between calls.
    for (const GUID& clsid : GuidKeys(u"CLSID"))
      if (ClassQualifies(clsid, cImplemented, rgcatidImpl, cRequired, rgcatidReq)) classes.push_back(clsid);
    GuidEnum* e = nullptr;
    HRESULT hr = MakeListEnum(std::move(classes), &e);
    *ppenumClsid = e;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE IsClassOfCategories(REFCLSID rclsid, ULONG cImplemented, const CATID rgcatidImpl[],
                                                ULONG cRequired, const CATID rgcatidReq[]) override {
    if (!ListsValid(cImplemented, rgcatidImpl, cRequired, rgcatidReq)) return E_POINTER;
    // S_FALSE is a success code: callers have to compare with S_OK, as SUCCEEDED holds for both
    // answers.
    return ClassQualifies(rclsid, cImplemented, rgcatidImpl, cRequired, rgcatidReq) ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE EnumImplCategoriesOfClass(REFCLSID rclsid, IEnumGUID** ppenumCatid) override {
    return ListOfClass(rclsid, kImplemented, ppenumCatid);
  }
  HRESULT STDMETHODCALLTYPE EnumReqCategoriesOfClass(REFCLSID rclsid, IEnumGUID** ppenumCatid) override {
    return ListOfClass(rclsid, kRequired, ppenumCatid);
  }

  // ---- ICatRegister ----
  HRESULT STDMETHODCALLTYPE RegisterCategories(ULONG cCategories, CATEGORYINFO rgCategoryInfo[]) override {
    if (cCategories && !rgCategoryInfo) return E_POINTER;
    for (ULONG i = 0; i < cCategories; ++i) {
      const CATEGORYINFO& c = rgCategoryInfo[i];
      // The length is bounded by the field, so a description that fills all 128 characters without
      // a terminator is still read correctly.
      size_t len = 0;
      while (len < 128 && c.szDescription[len]) ++len;
      // Each locale is a value of its own under the category's key, so entries with the same catid
      // and different locales add up. On an error the entries written before it stay registered.
      HRESULT hr = SetClassesText(std::u16string(kCategories) + u"\\" + GuidToString(c.catid),
                                  LcidName(c.lcid).c_str(), std::u16string_view(c.szDescription, len));
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnRegisterCategories(ULONG cCategories, CATID rgcatid[]) override {
    if (cCategories && !rgcatid) return E_POINTER;
    for (ULONG i = 0; i < cCategories; ++i) {
      // Removes the category with its descriptions in all locales. The ties that classes hold to
      // it lie under their CLSID keys and are not touched.
      HRESULT hr = DeleteClassesTree(std::u16string(kCategories) + u"\\" + GuidToString(rgcatid[i]));
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) override {
    return Tie(rclsid, kImplemented, cCategories, rgcatid);
  }
  HRESULT STDMETHODCALLTYPE UnRegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories,
                                                          CATID rgcatid[]) override {
    return Untie(rclsid, kImplemented, cCategories, rgcatid);
  }
  HRESULT STDMETHODCALLTYPE RegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) override {
    return Tie(rclsid, kRequired, cCategories, rgcatid);
  }
  HRESULT STDMETHODCALLTYPE UnRegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories,
                                                         CATID rgcatid[]) override {
    return Untie(rclsid, kRequired, cCategories, rgcatid);
  }

 private:
  static bool ListsValid(ULONG cImpl, const CATID* impl, ULONG cReq, const CATID* req) {
    // A null list is accepted when it will not be read, that is for a count of 0 or kAny.
    return (cImpl == kAny || cImpl == 0 || impl) && (cReq == kAny || cReq == 0 || req);
  }
  static HRESULT ListOfClass(REFCLSID clsid, const char16_t* which, IEnumGUID** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    GuidEnum* e = nullptr;
    HRESULT hr = MakeListEnum(CategoriesOfClass(clsid, which), &e);
    *out = e;
    return hr;
  }
  // Has to give the same path as CategoriesOfClass, or ties written here would not be found by the
  // queries.
  static std::u16string TieKey(REFCLSID clsid, const char16_t* which) {
    return u"CLSID\\" + GuidToString(clsid) + u"\\" + which;
  }
  static HRESULT Tie(REFCLSID clsid, const char16_t* which, ULONG count, const CATID* ids) {
    if (count && !ids) return E_POINTER;
    for (ULONG i = 0; i < count; ++i) {
      // Stops at the first failure and keeps the ties already made.
      HRESULT hr = CreateClassesKey(TieKey(clsid, which) + u"\\" + GuidToString(ids[i]));
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  static HRESULT Untie(REFCLSID clsid, const char16_t* which, ULONG count, const CATID* ids) {
    if (count && !ids) return E_POINTER;
    const std::u16string key = TieKey(clsid, which);
    for (ULONG i = 0; i < count; ++i) {
      HRESULT hr = DeleteClassesTree(key + u"\\" + GuidToString(ids[i]));
      if (FAILED(hr)) return hr;
    }
    // Once the last tie is gone, the enclosing key is removed too, so that no empty category key
    // stays with the class. A key that cannot be opened leaves nothing to tidy and counts as
    // success.
    RegKey k;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, k.put()) == (LSTATUS)ERROR_SUCCESS &&
        SubKeyNames(k.get()).empty()) {
      // Closes the handle before the key it refers to is deleted.
      k = RegKey();
      return DeleteClassesTree(key);
    }
    return S_OK;
  }
};

}  // namespace

HRESULT CreateCategoriesManager(IUnknown*, REFIID riid, void** ppv) {
  auto* m = new (std::nothrow) CategoriesManager;
  if (!m) return E_OUTOFMEMORY;
  HRESULT hr = m->QueryInterface(riid, ppv);
  // Gives up the reference held since creation: after a successful query the caller's reference
  // keeps the manager alive, and after a failed one the object is destroyed here.
  m->Release();
  return hr;
}

}  // namespace qkplat
