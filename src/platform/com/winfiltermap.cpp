// The filter mapper: registers filters, their pins and pin types in the class keys and lists the
// registered filters that match a query (see windshow.h).
#include <cstring>
#include <new>

#include "platform/com/wincom_internal.h"
#include "platform/com/windshow.h"

namespace qkplat {

// One filter as the enumerator hands it out.
struct FilterEntry {
  CLSID clsid;
  std::u16string name;
};

// A REGFILTER block with the name behind it, from the task allocator.
inline bool GiveItem(const FilterEntry& from, REGFILTER*& to) {
  // One block holds both the struct and its name, so the receiver frees the two with a single
  // CoTaskMemFree. The added 1 is the terminator: with 2-byte WCHARs a three-letter name takes (3
  // + 1) * 2 = 8 bytes behind the struct.
  const size_t bytes = sizeof(REGFILTER) + (from.name.size() + 1) * sizeof(WCHAR);
  auto* r = static_cast<REGFILTER*>(CoTaskMemAlloc(bytes));
  // On failure the caller's pointer is left untouched, so only a true result makes it usable.
  if (!r) return false;
  r->Clsid = from.clsid;
  // Name points just past the struct, into the same block; it must not be freed on its own.
  r->Name = reinterpret_cast<LPWSTR>(r + 1);
  std::memcpy(r->Name, from.name.c_str(), (from.name.size() + 1) * sizeof(WCHAR));
  to = r;
  return true;
}

namespace {

using RegFilterEnum = ListEnum<IEnumRegFilters, FilterEntry, REGFILTER*, false>;

std::u16string ClassKey(REFCLSID clsid) { return u"CLSID\\" + GuidToString(clsid); }
std::u16string PinKey(REFCLSID filter, LPCWSTR pin) { return ClassKey(filter) + u"\\Pins\\" + pin; }

// A registered media type matches a query type when either is GUID_NULL or both are equal.
bool TypeMatches(const GUID& registered, const GUID& asked) {
  return asked == GUID_NULL || registered == GUID_NULL || registered == asked;
}

// One side of an EnumMatchingFilters query. The other fields count only when needed is set;
// direction uses the values RegisterPin writes, 0 for an input pin and 1 for an output pin.
struct PinQuery {
  BOOL needed;
  DWORD direction;
  GUID major;
  GUID sub;
  BOOL rendered;
};

// Whether one pin of the filter's "Pins" key answers the query.
bool PinAnswers(HKEY pins, const std::u16string& pinName, const PinQuery& q) {
  RegKey pin;
  if (RegOpenKeyExW(pins, pinName.c_str(), 0, KEY_READ, pin.put()) != (LSTATUS)ERROR_SUCCESS) return false;
  DWORD direction = 0, rendered = 0;
  // A pin key without a Direction value answers no query, because its side is unknown.
  if (!ReadDword(pin.get(), u"Direction", direction) || direction != q.direction) return false;
  // The rendered flag only narrows the search: when the query leaves it unset, rendered and other
  // pins both pass.
  if (q.rendered && !(ReadDword(pin.get(), u"IsRendered", rendered) && rendered)) return false;
  RegKey types;
  // RegisterPin alone does not create the Types key, so a pin with no RegisterPinType call behind
  // it fails here, even when the query asks for GUID_NULL as both types.
  if (RegOpenKeyExW(pin.get(), u"Types", 0, KEY_READ, types.put()) != (LSTATUS)ERROR_SUCCESS) return false;
  for (const auto& majorName : SubKeyNames(types.get())) {
    GUID major;
    // Types are stored as nested key names, major type above subtype. A name that is no GUID, or a
    // major key that will not open, is skipped so that it does not hide the types beside it.
    if (!ParseGuid(majorName, major) || !TypeMatches(major, q.major)) continue;
    RegKey subs;
    if (RegOpenKeyExW(types.get(), majorName.c_str(), 0, KEY_READ, subs.put()) != (LSTATUS)ERROR_SUCCESS) continue;
    for (const auto& subName : SubKeyNames(subs.get())) {
      GUID sub;
      if (ParseGuid(subName, sub) && TypeMatches(sub, q.sub)) return true;
    }
  }
  return false;
}

bool FilterAnswers(REFCLSID clsid, DWORD minMerit, const PinQuery& in, const PinQuery& out) {
  RegKey cls = OpenClassesKey(ClassKey(clsid));
  // A class key without a Merit value counts as MERIT_NORMAL: such a filter passes a query for
  // MERIT_NORMAL but not one for the higher MERIT_PREFERRED.
  DWORD merit = MERIT_NORMAL;
  if (cls) ReadDword(cls.get(), u"Merit", merit);
  if (merit < minMerit) return false;
  // With neither side needed, merit alone decides, and a filter without a Pins key still matches.
  if (!in.needed && !out.needed) return true;
  RegKey pins = OpenClassesKey(ClassKey(clsid) + u"\\Pins");
  if (!pins) return false;
  const auto names = SubKeyNames(pins.get());
  for (const PinQuery* q : {&in, &out}) {
    if (!q->needed) continue;
    bool found = false;
    // The || stops opening pins once one has answered. The input and output queries are met by
    // different pins, since a pin has a single direction, but one pin must meet all conditions of
    // its own query.
    for (const auto& n : names) found = found || PinAnswers(pins.get(), n, *q);
    if (!found) return false;
  }
  return true;
}

class FilterMapper final : public RefCounted<IFilterMapper> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryListed<FilterMapper, IFilterMapper>(this, riid, ppv);
  }

  HRESULT STDMETHODCALLTYPE RegisterFilter(CLSID clsid, LPCWSTR Name, DWORD dwMerit) override {
    if (!Name) return E_POINTER;
    // The entry under Filter is what EnumMatchingFilters walks, while the class key carries the
    // merit and pins. Both hold the name as their default value, and the first failing write ends
    // the sequence with its code.
    HRESULT hr = SetClassesText(u"Filter\\" + GuidToString(clsid), nullptr, Name);
    if (SUCCEEDED(hr)) hr = SetClassesText(ClassKey(clsid), nullptr, Name);
    if (SUCCEEDED(hr)) hr = SetClassesDword(ClassKey(clsid), u"Merit", dwMerit);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE RegisterFilterInstance(CLSID, LPCWSTR, CLSID* MRId) override {
    if (MRId) *MRId = GUID_NULL;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RegisterPin(CLSID Filter, LPCWSTR Name, BOOL bRendered, BOOL bOutput, BOOL bZero,
                                        BOOL bMany, CLSID ConnectsToFilter, LPCWSTR ConnectsToPin) override {
    if (!Name || !*Name) return E_POINTER;
    const std::u16string key = PinKey(Filter, Name);
    const std::pair<const char16_t*, BOOL> flags[] = {
        {u"Direction", bOutput}, {u"IsRendered", bRendered}, {u"AllowedZero", bZero}, {u"AllowedMany", bMany}};
    HRESULT hr = S_OK;
    // BOOL allows any nonzero value, so each flag is stored as exactly 1 or 0; PinAnswers compares
    // Direction for equality and would miss an output pin stored as, say, 5.
    for (const auto& f : flags)
      if (SUCCEEDED(hr)) hr = SetClassesDword(key, f.first, f.second ? 1u : 0u);
    if (SUCCEEDED(hr)) hr = SetClassesText(key, u"ConnectsToFilter", GuidToString(ConnectsToFilter));
    if (SUCCEEDED(hr)) hr = SetClassesText(key, u"ConnectsToPin", ConnectsToPin ? ConnectsToPin : u"");
    return hr;
  }
  HRESULT STDMETHODCALLTYPE RegisterPinType(CLSID clsFilter, LPCWSTR strName, CLSID clsMajorType,
                                            CLSID clsSubType) override {
    if (!strName || !*strName) return E_POINTER;
    RegKey pin = OpenClassesKey(PinKey(clsFilter, strName));
    if (!pin) return VFW_E_NOT_FOUND;  // the pin comes first
    // The two GUIDs are the whole record and no value is written below them, so registering the
    // same pair again leads to the same key.
    const std::u16string key =
        PinKey(clsFilter, strName) + u"\\Types\\" + GuidToString(clsMajorType) + u"\\" + GuidToString(clsSubType);
    return CreateClassesKey(key);
  }
  HRESULT STDMETHODCALLTYPE UnregisterFilter(CLSID Filter) override {
    HRESULT hr = DeleteClassesTree(u"Filter\\" + GuidToString(Filter));
    // The class key itself stays with whatever else it holds; only the Pins tree and the Merit
    // value are removed from it.
    HRESULT hr2 = DeleteClassesTree(ClassKey(Filter) + u"\\Pins");
    RegKey cls;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, ClassKey(Filter).c_str(), 0, KEY_WRITE, cls.put()) ==
        (LSTATUS)ERROR_SUCCESS)
      RegDeleteValueW(cls.get(), u"Merit");
    // Both deletions are tried whatever the first returns, and the first failure wins. The result
    // of removing Merit is not reported.
    return FAILED(hr) ? hr : hr2;
  }
  HRESULT STDMETHODCALLTYPE UnregisterFilterInstance(CLSID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnregisterPin(CLSID Filter, LPCWSTR Name) override {
    if (!Name || !*Name) return E_POINTER;
    return DeleteClassesTree(PinKey(Filter, Name));
  }

  HRESULT STDMETHODCALLTYPE EnumMatchingFilters(IEnumRegFilters** ppEnum, DWORD dwMerit, BOOL bInputNeeded,
                                                CLSID clsInMaj, CLSID clsInSub, BOOL bRender, BOOL bOutputNeeded,
                                                CLSID clsOutMaj, CLSID clsOutSub) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    // bRender goes to the input side only; the output query passes FALSE because the call has no
    // such argument for it.
    const PinQuery in{bInputNeeded, 0, clsInMaj, clsInSub, bRender};
    const PinQuery out{bOutputNeeded, 1, clsOutMaj, clsOutSub, FALSE};
    RegFilterEnum::List found;
    for (const auto& id : ClassesSubKeys(u"Filter")) {
      FilterEntry e;
      if (!ParseGuid(id, e.clsid) || !FilterAnswers(e.clsid, dwMerit, in, out)) continue;
      RegKey fk = OpenClassesKey(u"Filter\\" + id);
      // The name comes from the Filter entry, or from the class key when that one is missing or
      // empty. If neither gives a name the filter is still listed, and GiveItem then hands out
      // just a terminator.
      if (!fk || !ReadText(fk.get(), nullptr, e.name) || e.name.empty()) {
        RegKey ck = OpenClassesKey(ClassKey(e.clsid));
        if (ck) ReadText(ck.get(), nullptr, e.name);
      }
      found.push_back(std::move(e));
    }
    RegFilterEnum* en = nullptr;
    HRESULT hr = MakeListEnum(std::move(found), &en);
    *ppEnum = en;
    return hr;
  }
};

}  // namespace

HRESULT CreateFilterMapper(IUnknown*, REFIID riid, void** ppv) {
  auto* m = new (std::nothrow) FilterMapper;
  if (!m) return E_OUTOFMEMORY;
  HRESULT hr = m->QueryInterface(riid, ppv);
  // This gives up the creator's reference: after a successful QueryInterface the caller's
  // reference keeps the mapper alive, and after a failed one nothing does.
  m->Release();
  return hr;
}

}  // namespace qkplat
