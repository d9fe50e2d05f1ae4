// Helpers of the effect-hosting tests: class ids from and to their texts, a registry of the test's
// own with COM initialised, the test plug-in registered under chosen class ids, and a stand-in for
// the VST wrapper's list object.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fxplugin.h"
#include "shared/graph/qkvstwrap.h"
#include "test_text.h"

namespace fxtest {

// "8CB69A0A-10E8-11D2-9B89-00104B8D13C2", with or without braces.
inline CLSID Id(const std::string& text) {
  const std::string braced = text.front() == '{' ? text : "{" + text + "}";
  CLSID id{};
  EXPECT_EQ(CLSIDFromString(qktest::Utf8ToUtf16(braced).c_str(), &id), S_OK) << text;
  return id;
}

// Upper case, without braces.
inline std::string Text(const CLSID& id) {
  WCHAR buf[40];
  if (StringFromGUID2(id, buf, 40) != 39) return "?";
  return qktest::Utf16ToUtf8(std::u16string_view(buf + 1, 36));
}

// A registry folder of the test's own and COM on the test's thread; the test plug-in library can be
// registered under any class id.
class RegistryComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/qkfx_" + std::to_string(getpid()) + "_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("QK_REGISTRY_DIR", dir_.c_str(), 1);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  }
  void TearDown() override {
    CoFreeUnusedLibraries();
    CoUninitialize();
    unsetenv("QK_REGISTRY_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The class's key under the classes root, its library the test plug-in.
  static void Register(const CLSID& id) {
    const std::u16string key = u"CLSID\\" + qktest::Utf8ToUtf16("{" + Text(id) + "}") + u"\\InprocServer32";
    const std::u16string path = qktest::FromNativePath(QK_FXPLUGIN_PATH);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                             DWORD((path.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  static void Unregister(const CLSID& id) {
    const std::u16string key = u"CLSID\\" + qktest::Utf8ToUtf16("{" + Text(id) + "}");
    ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str()), ERROR_SUCCESS);
  }
  std::string dir_;
};

// What an object of the test plug-in says of itself: its class id's text, "+wrapper" when the
// wrapper's build made it. Releases the object.
inline std::string Identity(IUnknown* object) {
  if (!object) return "(none)";
  IQkTestFx* fx = nullptr;
  std::string text = "(not a test plug-in)";
  if (object->QueryInterface(IID_IQkTestFx, reinterpret_cast<void**>(&fx)) == S_OK) {
    CLSID id{};
    LONG fromWrapper = -1;
    if (fx->GetIdentity(&id, &fromWrapper) == S_OK) text = Text(id) + (fromWrapper == 1 ? "+wrapper" : "");
    fx->Release();
  }
  object->Release();
  return text;
}

// The wrapper's list object: IsVst answers S_OK for its ids, MapClsid maps by its table (E_FAIL for
// an id it does not hold) and keeps the arguments of its last call.
class FakeVstList final : public IQkVstList {
 public:
  FakeVstList(std::vector<CLSID> vst, std::map<std::string, CLSID> map) : vst_(std::move(vst)), map_(std::move(map)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    *ppv = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the test's stack
  HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Next(DWORD, void**, DWORD*, void*) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Select(REFCLSID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReGrovel(DWORD, IQkProgress*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetName(const WCHAR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFlags(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFlags(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsVst(REFCLSID id) override {
    for (const CLSID& v : vst_)
      if (v == id) return S_OK;
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE MapClsid(CLSID* id, void* arg2, void* arg3) override {
    ++mapCalls;
    lastArg2 = arg2;
    lastArg3 = arg3;
    auto it = map_.find(Text(*id));
    if (it == map_.end()) return E_FAIL;
    *id = it->second;
    return S_OK;
  }
  ULONG refs() const { return refs_; }

  int mapCalls = 0;
  void* lastArg2 = nullptr;
  void* lastArg3 = nullptr;

 private:
  ULONG refs_ = 1;
  std::vector<CLSID> vst_;
  std::map<std::string, CLSID> map_;
};

// Installs a list object as the process's for one scope and clears it again.
struct VstListScope {
  explicit VstListScope(IQkVstList* list) { qkvst::SetList(list); }
  ~VstListScope() { qkvst::SetList(nullptr); }
};

}  // namespace fxtest
