// Inside the COM part of the layer: the system objects' creators, the merged view of class
// registrations for reading and the classes root for writing, and small building blocks of the
// system objects (reference counting, list enumerators, task-allocator texts).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/winole.h"
#include "platform/registry/winreg.h"

namespace qkplat {

// ---- the layer's own classes (see CoGetClassObject) ---------------------------------------------
// Each server defines its creator; the DOM document's class and creator are defined on the floor
// above (xml).
extern const CLSID kDomDocumentClass;
HRESULT CreateDomDocument(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateFilterMapper(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateSystemDeviceEnum(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateCategoriesManager(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateImagingFactory(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateDirectMusic(IUnknown* outer, REFIID riid, void** ppv);

// ---- local servers (winrpc.cpp) ------------------------------------------------------------------
// A class object registered in this process for local activation, with a reference; or null.
IUnknown* FindLocalClassObject(REFCLSID clsid);
// In a child of ours: tells the parent that the class can be activated here (false when this
// process has no channel to its parent).
bool AnnounceLocalClass(REFCLSID clsid);
// In a parent: creates the object in a child that announced the class (REGDB_E_CLASSNOTREG when
// none has) and hands out its proxy.
HRESULT CreateLocalInstance(REFCLSID clsid, REFIID iid, void** ppv);

// ---- class registrations ------------------------------------------------------------------------
// A registry key handle closed with the holder.
class RegKey {
 public:
  RegKey() = default;
  explicit RegKey(HKEY k) : k_(k) {}
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  RegKey(RegKey&& o) noexcept : k_(o.k_) { o.k_ = nullptr; }
  RegKey& operator=(RegKey&& o) noexcept {
    std::swap(k_, o.k_);
    return *this;
  }
  ~RegKey() {
    if (k_) RegCloseKey(k_);
  }
  HKEY get() const { return k_; }
  HKEY* put() {
    if (k_) RegCloseKey(k_);
    k_ = nullptr;
    return &k_;
  }
  explicit operator bool() const { return k_ != nullptr; }

 private:
  HKEY k_ = nullptr;
};

// `subKey` of the class registrations opened for reading in the first root of the merged view
// (user, machine, classes root) that has it; an empty holder when none has.
RegKey OpenClassesKey(std::u16string_view subKey);
// The names of the sub-keys of `subKey` in every root of the merged view, each name once (without
// regard to case), the first root's first.
std::vector<std::u16string> ClassesSubKeys(std::u16string_view subKey);
// Values of an open key: a text (REG_SZ or REG_EXPAND_SZ, unexpanded, cut at its first zero) and
// a 4-byte REG_DWORD. False when the value is missing or of another type or size.
bool ReadText(HKEY key, const char16_t* name, std::u16string& text);
bool ReadDword(HKEY key, const char16_t* name, DWORD& value);
// The names of the sub-keys of an open key, in the key's order.
std::vector<std::u16string> SubKeyNames(HKEY key);

// Writing under HKEY_CLASSES_ROOT: create `subKey` (with its parents) and set a value (a null name
// is the default value). Errors come back as HRESULTs.
HRESULT CreateClassesKey(std::u16string_view subKey);
HRESULT SetClassesText(std::u16string_view subKey, const char16_t* name, std::u16string_view text);
HRESULT SetClassesDword(std::u16string_view subKey, const char16_t* name, DWORD value);
// Removes `subKey` of HKEY_CLASSES_ROOT with everything below it; S_OK also when it is missing.
HRESULT DeleteClassesTree(std::u16string_view subKey);

// A copy of the text from the task allocator (null when out of memory).
LPWSTR TaskMemText(std::u16string_view text);

// ---- building blocks ------------------------------------------------------------------------------
// Reference counting of an object of the layer: the count starts at 1 (the creator's reference),
// the last Release deletes the object.
template <class Base>
class RefCounted : public Base {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~RefCounted() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// Hands out the interface `iid` of `object` when it is one of the listed ones (IUnknown always),
// with a reference.
template <class Object, class First, class... More>
HRESULT QueryListed(Object* object, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (iid == IID_IUnknown || iid == qk_iid<First>()) {
    *ppv = static_cast<First*>(object);
  } else {
    *ppv = nullptr;
    ((iid == qk_iid<More>() ? void(*ppv = static_cast<More*>(object)) : void()), ...);
    if (!*ppv) return E_NOINTERFACE;
  }
  object->AddRef();
  return S_OK;
}

// Copies one item of a list enumerator to the caller: a value as it is, an interface with a
// reference of its own. False when the copy cannot be made.
inline bool GiveItem(const GUID& from, GUID& to) {
  to = from;
  return true;
}
inline bool GiveItem(const CATEGORYINFO& from, CATEGORYINFO& to) {
  to = from;
  return true;
}
template <class T>
bool GiveItem(const QkComPtr<T>& from, T*& to) {
  to = from.get();
  to->AddRef();
  return true;
}

// An enumerator (IEnumXxx) over a list taken when it was made; clones share the list.
template <class Itf, class Stored, class Out, bool kCloneable = true>
class ListEnum final : public RefCounted<Itf> {
 public:
  using List = std::vector<Stored>;
  explicit ListEnum(std::shared_ptr<const List> items, size_t pos = 0) : items_(std::move(items)), pos_(pos) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryListed<ListEnum, Itf>(this, riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG celt, Out* rgelt, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!rgelt || (celt != 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    while (n < celt && pos_ < items_->size()) {
      if (!GiveItem((*items_)[pos_], rgelt[n])) break;
      ++pos_;
      ++n;
    }
    if (fetched) *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
    size_t left = items_->size() - pos_;
    if (celt > left) {
      pos_ = items_->size();
      return S_FALSE;
    }
    pos_ += celt;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(Itf** ppenum) override {
    if (!ppenum) return E_POINTER;
    *ppenum = nullptr;
    if (!kCloneable) return E_NOTIMPL;
    *ppenum = new (std::nothrow) ListEnum(items_, pos_);
    return *ppenum ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::shared_ptr<const List> items_;
  size_t pos_;
};

// Makes an enumerator over `items` and hands it out.
template <class Enum>
HRESULT MakeListEnum(typename Enum::List items, Enum** out) {
  auto list = std::make_shared<const typename Enum::List>(std::move(items));
  *out = new (std::nothrow) Enum(std::move(list));
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace qkplat
