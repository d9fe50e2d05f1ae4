// Helpers of the plug-in list and scan tests: filters registered through the filter mapper, a
// progress object that keeps what it was told, and the cache key.
#pragma once
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "shared/graph/qkpluginlist.h"
#include "shared/graph/qkpluginscan.h"

namespace fxtest {

struct PinSpec {
  const char16_t* name;
  BOOL output;
  std::vector<GUID> majors;
};

// A filter with its pins, registered as filters register themselves.
inline void RegisterFilter(const CLSID& id, const std::u16string& name, DWORD merit, const std::vector<PinSpec>& pins) {
  IFilterMapper* m = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                             reinterpret_cast<void**>(&m)),
            S_OK);
  EXPECT_EQ(m->RegisterFilter(id, name.c_str(), merit), S_OK);
  for (const PinSpec& p : pins) {
    EXPECT_EQ(m->RegisterPin(id, p.name, FALSE, p.output, FALSE, FALSE, GUID_NULL, nullptr), S_OK);
    for (const GUID& major : p.majors) EXPECT_EQ(m->RegisterPinType(id, p.name, major, GUID_NULL), S_OK);
  }
  m->Release();
}

// An effect: one audio input, one audio output.
inline void RegisterEffect(const CLSID& id, const std::u16string& name, DWORD merit = 0x100000) {
  RegisterFilter(id, name, merit, {{u"In", FALSE, {MEDIATYPE_Audio}}, {u"Out", TRUE, {MEDIATYPE_Audio}}});
}

// Keeps the texts it is shown; its cancel answer can be set.
class RecordingProgress final : public IQkProgress {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IQkProgress) return E_NOINTERFACE;
    *ppv = static_cast<IQkProgress*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack
  HRESULT STDMETHODCALLTYPE Start(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetText(LPCWSTR text) override {
    texts.push_back(qktest::Utf16ToUtf8(text ? text : u"(null)"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetTotal(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetPosition(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE QueryCancel() override {
    ++cancelQueries;
    return cancelAnswer;
  }
  HRESULT STDMETHODCALLTYPE Finish() override { return S_OK; }

  ULONG refs = 1;
  int cancelQueries = 0;
  HRESULT cancelAnswer = S_FALSE;
  std::vector<std::string> texts;
};

// The nodes of a list as "name" strings, in order; checks that indexes run from 0.
inline std::vector<std::string> Names(const tQKPLUGIN* list) {
  std::vector<std::string> out;
  DWORD i = 0;
  for (; list; list = list->next, ++i) {
    EXPECT_EQ(list->index, i) << qktest::Utf16ToUtf8(list->name);
    out.push_back(qktest::Utf16ToUtf8(list->name));
  }
  return out;
}

inline HKEY OpenCache() {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, qkplugin::CachePath(), 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return nullptr;
  return k;
}

inline std::u16string Braced(const CLSID& id) { return qktest::Utf8ToUtf16("{" + Text(id) + "}"); }

}  // namespace fxtest
