// Helpers of the COM, stream and XML tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/com/comtest.h"
#include "platform/qkwin.h"
#include "test_text.h"

namespace qktest {

// A reference-counted object that answers IUnknown and IPersist and lets a test read its count.
class CountedObject final : public IPersist {
 public:
  explicit CountedObject(const CLSID& clsid = CLSID_NULL) : clsid_(clsid) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPersist) {
      *ppv = static_cast<IPersist*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the test's stack
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override {
    *id = clsid_;
    return S_OK;
  }
  ULONG Refs() const { return refs_; }

 private:
  std::atomic<ULONG> refs_{1};
  CLSID clsid_;
};

// A class factory whose objects are heap CountedObjects carrying the factory's class id.
class CountedFactory final : public IClassFactory {
 public:
  explicit CountedFactory(const CLSID& clsid) : clsid_(clsid) {}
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
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    ++created_;
    return objects_[(created_ - 1) % 8].QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  ULONG Refs() const { return refs_; }
  int Created() const { return created_; }
  CountedObject& Object(int i) { return objects_[i]; }

 private:
  std::atomic<ULONG> refs_{1};
  int created_ = 0;
  CLSID clsid_;
  CountedObject objects_[8] = {CountedObject(clsid_), CountedObject(clsid_), CountedObject(clsid_),
                               CountedObject(clsid_), CountedObject(clsid_), CountedObject(clsid_),
                               CountedObject(clsid_), CountedObject(clsid_)};
};

// Runs `body` on a thread of its own (a fresh COM state) and waits for it.
inline void OnThread(const std::function<void()>& body) {
  std::thread t(body);
  t.join();
}

// COM initialised on the calling thread for the scope.
struct ComScope {
  explicit ComScope(DWORD model = COINIT_APARTMENTTHREADED) { hr = CoInitializeEx(nullptr, model); }
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  HRESULT hr;
};

inline std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
inline std::u16string GuidText(REFGUID guid) {
  WCHAR text[40];
  const int n = StringFromGUID2(guid, text, 40);
  return std::u16string(text, n > 0 ? size_t(n - 1) : 0);
}

// A text of one of the layer's C hooks (the size needed, then the text); false when it answers 0.
template <typename Hook>
bool HookText(Hook hook, std::u16string& out) {
  const DWORD needed = hook(nullptr, 0);
  if (!needed) return false;
  out.assign(needed - 1, u'\0');
  return hook(out.data(), needed) == needed - 1;
}
// The merged view of class registrations, and the library registered for a class in it.
inline bool ClassesValue(const std::u16string& subKey, LPCWSTR valueName, std::u16string& value) {
  return HookText([&](LPWSTR b, DWORD n) { return QkPlat_QueryClassesValue(subKey.c_str(), valueName, b, n); }, value);
}
inline bool InprocServer(REFCLSID clsid, std::u16string& path) {
  return HookText([&](LPWSTR b, DWORD n) { return QkPlat_FindInprocServer(clsid, b, n); }, path);
}

// An owned BSTR.
struct Bstr {
  explicit Bstr(std::u16string_view s) : b(SysAllocStringLen(s.data(), UINT(s.size()))) {}
  Bstr() = default;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b); }
  operator BSTR() const { return b; }
  std::u16string str() const { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }
  BSTR* out() {
    SysFreeString(b);
    b = nullptr;
    return &b;
  }
  BSTR b = nullptr;
};

}  // namespace qktest
