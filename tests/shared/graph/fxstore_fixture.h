// Helpers of the preset and package tests: a registry and user folders of the test's own, a
// plug-in whose state is a byte string (with built-in presets of its own), a chain stand-in that
// records what it loads, and file and registry probes.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "shared/graph/qkfiltergraph.h"
#include "shared/graph/qkfxpackage.h"
#include "shared/graph/qkfxpreset.h"

namespace fxstoretest {

// Reads a whole stream from its position.
inline std::string ReadAll(IStream* stream) {
  std::string out;
  char buf[4096];
  // Zero bytes end the loop, not a result code, because a short read can still be a success. A
  // failed read ends it the same way, and the caller gets the bytes gathered so far with no sign
  // of the error.
  for (;;) {
    ULONG got = 0;
    if (FAILED(stream->Read(buf, sizeof buf, &got)) || got == 0) break;
    out.append(buf, got);
  }
  return out;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// cares about the difference has to check that the file exists.
inline std::string FileBytes(const std::string& native) {
  std::ifstream in(native, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& native, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(native).parent_path());
  // The stream is a temporary, closed at the end of this statement, so the file can be read back
  // at once. An existing file is replaced.
  std::ofstream(native, std::ios::binary) << bytes;
}

// A state of n bytes that differs from byte to byte and from seed to seed.
inline std::string State(size_t n, int seed) {
  std::string s(n, '\0');
  // State(3, 1) gives the bytes 7, 38 and 69. As 31 is odd, the pattern runs through all 256 byte
  // values before it repeats.
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + size_t(seed) * 7) & 0xFF);
  return s;
}

// A plug-in whose state is a byte string. Built-in presets (names) are offered through
// IFilterPresets when given; selecting one makes the state "builtin:<index>".
class StateFx final : public IBaseFilter, public IPersistStream, public IFilterPresets {
 public:
  explicit StateFx(const CLSID& id) : clsid(id) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IUnknown is reachable through three bases, so it is answered through IBaseFilter each time:
    // COM identity needs one pointer for it. The preset interface is there only while builtIn has
    // names, so fill builtIn before the code under test asks.
    if (riid == IID_IUnknown || riid == IID_IBaseFilter || riid == IID_IMediaFilter)
      *ppv = static_cast<IBaseFilter*>(this);
    else if (riid == IID_IPersistStream || riid == IID_IPersist)
      *ppv = static_cast<IPersistStream*>(this);
    else if (riid == IID_IFilterPresets && !builtIn.empty())
      *ppv = static_cast<IFilterPresets*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override {
    *id = clsid;
    return S_OK;
  }
  // IPersistStream
  HRESULT STDMETHODCALLTYPE IsDirty() override { return S_OK; }
  // Reads to the end of the stream, so the caller must hand over a stream that ends where this
  // state ends. The call is counted before loadResult is looked at: a refused load shows up in
  // loads too, while state keeps its former value.
  HRESULT STDMETHODCALLTYPE Load(IStream* stream) override {
    ++loads;
    if (FAILED(loadResult)) return loadResult;
    state = ReadAll(stream);
    return loadResult;
  }
  // Only a failure code in saveResult has an effect. An empty state succeeds without touching the
  // stream.
  HRESULT STDMETHODCALLTYPE Save(IStream* stream, BOOL) override {
    if (FAILED(saveResult)) return saveResult;
    ULONG written = 0;
    return state.empty() ? S_OK : stream->Write(state.data(), ULONG(state.size()), &written);
  }
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  // IFilterPresets
  HRESULT STDMETHODCALLTYPE Reserved() override { return E_NOTIMPL; }
  // No method here gives the number of presets, so the failure past the last name is what ends a
  // caller's loop. The caller's buffer must hold 256 characters; a longer name is cut to 255 and
  // its NUL.
  HRESULT STDMETHODCALLTYPE GetPresetName(DWORD index, LPWSTR name) override {
    if (index >= builtIn.size()) return E_FAIL;
    lstrcpynW(name, builtIn[index].c_str(), 256);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SelectPreset(DWORD index) override {
    if (index >= builtIn.size()) return E_FAIL;
    state = "builtin:" + std::to_string(index);
    return S_OK;
  }
  // IBaseFilter: a filter without pins that joins any graph.
  HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Pause() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetState(DWORD, FILTER_STATE* s) override {
    *s = State_Stopped;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** c) override {
    *c = nullptr;
    return S_OK;
  }
  // Hands out the member noPins_ instead of a new object, so the enumerator must not be used after
  // this filter is gone.
  HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** pins) override {
    *pins = &noPins_;
    noPins_.AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR, IPin** pin) override {
    *pin = nullptr;
    return E_FAIL;
  }
  // The zeroed record holds a null graph pointer, because JoinFilterGraph keeps no graph; the
  // caller therefore gets no graph reference to release.
  HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) override {
    *info = FILTER_INFO{};
    lstrcpynW(info->achName, u"State Fx", MAX_FILTER_NAME);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* v) override {
    *v = nullptr;
    return E_NOTIMPL;
  }

  // IPersist is a base of both IBaseFilter and IPersistStream, so the cast names the branch to
  // use. No reference is added; the pointer is good while the test's object lives.
  IPersistStream* Persist() { return static_cast<IPersistStream*>(this); }

  CLSID clsid;
  std::string state;
  std::vector<std::u16string> builtIn;
  HRESULT saveResult = S_OK;
  HRESULT loadResult = S_OK;
  int loads = 0;
  // Starts at 1 for the test's own reference. Balanced use by the code under test brings it back
  // to 1, and a count of 0 deletes nothing.
  ULONG refs = 1;

 private:
  // The counts are constants because the object is part of its filter and must not be freed by a
  // Release.
  struct NoPins final : IEnumPins {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Next(ULONG, IPin** p, ULONG* n) override {
      if (p) *p = nullptr;
      if (n) *n = 0;
      return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Clone(IEnumPins**) override { return E_NOTIMPL; }
  } noPins_;
};

// An effect chain stand-in: its stream is a byte string; it records the bytes of every Load, the
// flags in force then, and the package record it was given.
class ChainStandIn final : public IQKGraphBuilder {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // All four interfaces share one pointer. IPersistStream is not among them and is refused,
    // which is why AsPersistStream has to force the cast instead of asking here.
    if (riid != IID_IUnknown && riid != IID_IQKGraphBuilder && riid != IID_IPersistStreamInit &&
        riid != IID_IPersist)
      return E_NOINTERFACE;
    *ppv = static_cast<IQKGraphBuilder*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override {
    *id = CLSID_QKGraph;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return S_OK; }
  // Bytes and flags are recorded before the refusal is decided, so a refused stream is in the log
  // as well while state keeps its former value. Entry i of loaded and of flagsAtLoad belong to the
  // same call.
  HRESULT STDMETHODCALLTYPE Load(IStream* stream) override {
    const std::string bytes = ReadAll(stream);
    loaded.push_back(bytes);
    // Reads as reset/report: a fresh object records 1/0, and after SetResetOnLoadFailure(0) and
    // SetReportLoadErrors(1) it records 0/1.
    flagsAtLoad.push_back(std::to_string(reset_) + "/" + std::to_string(report_));
    if (bytes == refuse) return E_FAIL;
    state = bytes;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Save(IStream* stream, BOOL) override {
    ULONG written = 0;
    return state.empty() ? S_OK : stream->Write(state.data(), ULONG(state.size()), &written);
  }
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InitNew() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetName(LPWSTR name) override {
    lstrcpynW(name, u"Stand-in", 256);
    return S_OK;
  }
  // Keeps a copy, so the caller's record may go after the call; info must not be null. Only the
  // last record is kept, and packageCalls tells a zeroed record that was passed in from none at
  // all.
  HRESULT STDMETHODCALLTYPE SetPackageInfo(const _fxpackage_data* info) override {
    package = *info;
    ++packageCalls;
    return S_OK;
  }
  // Gives back the former value so that a caller can change the flag around a Load and restore it
  // afterwards.
  DWORD STDMETHODCALLTYPE SetResetOnLoadFailure(DWORD v) override {
    const DWORD old = reset_;
    reset_ = v;
    return old;
  }
  DWORD STDMETHODCALLTYPE SetReportLoadErrors(DWORD v) override {
    const DWORD old = report_;
    report_ = v;
    return old;
  }
  // From here on the HRESULT methods answer E_NOTIMPL and leave their out parameters alone, and
  // the DWORD ones return 0.
  HRESULT STDMETHODCALLTYPE GetDescription(LPWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ShowEditDialog(HWND, IQKGraphFilter**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE VisitSnapshot(QkGraphSnapshotProc, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TakeSnapshot(void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RestoreSnapshot(void*, QkGraphDescribeProc) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ShowChainDialog(DWORD, HWND, HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetNotifyCallback(DWORD, QkGraphNotifyProc, ULONG_PTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetReferenceClock(IReferenceClock*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetReferenceClock(IReferenceClock**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ConnectSections() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DisconnectSections() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Run(LONGLONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Pause() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFormat(const WAVEFORMATEX*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputFormat(WAVEFORMATEX*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputFormat(WAVEFORMATEX*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetProperty(DWORD, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetProperty(DWORD, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE**, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(BYTE*, IMediaSample*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Deliver(BYTE*, DWORD, LONGLONG, LONGLONG, DWORD, ULONGLONG, double, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unsupported(void*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddFilterObject(IBaseFilter*, QkGraphDescribeProc) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddFilter(REFCLSID, LPCWSTR, IQKGraphFilter**, QkGraphDescribeProc) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InsertFilter(REFCLSID, LPCWSTR, IQKGraphFilter**, LONG, QkGraphDescribeProc) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveFilter(IQKGraphFilter*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveAllFilters() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveFilter(IQKGraphFilter*, LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBypassAll(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBypassMode(DWORD) override { return E_NOTIMPL; }
  DWORD STDMETHODCALLTYPE GetBypassMode() override { return 0; }
  HRESULT STDMETHODCALLTYPE GetPresetCount(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPresetName(LONG, LPWSTR, LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SelectPreset(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPreset(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPackageInfo(_fxpackage_data*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFilters(IEnumQKGraphFilters**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetStateCallback(QkGraphStateProc, ULONG_PTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnterBypassAll() override { return E_NOTIMPL; }
  DWORD STDMETHODCALLTYPE GetBypassHold() override { return 0; }
  DWORD STDMETHODCALLTYPE GetAllFiltersCapable() override { return 0; }
  DWORD STDMETHODCALLTYPE GetProcessControlActive() override { return 0; }

  // The chain as a caller hands it to the functions that take IPersistStream.
  IPersistStream* AsPersistStream() { return reinterpret_cast<IPersistStream*>(static_cast<IQKGraphBuilder*>(this)); }

  std::string state;
  // The hex escape stops at r, which is no hex digit, so this is one byte of value 1 and seven
  // letters. Text starting with a hex digit would be pulled into the escape.
  std::string refuse = "\x01refused";  // Load fails for exactly these bytes
  std::vector<std::string> loaded;
  std::vector<std::string> flagsAtLoad;
  _fxpackage_data package{};
  int packageCalls = 0;
  ULONG refs = 1;

 private:
  DWORD reset_ = 1;
  DWORD report_ = 0;
};

// A registry and user folders of the test's own: the application-data folder, the local one (with
// its VirtualStore) and a scratch folder, all below the test's folder.
class StoreTest : public fxtest::RegistryComTest {
 protected:
  void SetUp() override {
    fxtest::RegistryComTest::SetUp();
    appData_ = dir_ + "/appdata";
    localAppData_ = dir_ + "/localappdata";
    scratch_ = dir_ + "/scratch";
    for (const std::string* d : {&appData_, &localAppData_, &scratch_}) std::filesystem::create_directories(*d);
    // Environment variables belong to the whole process, so the former values are saved for
    // TearDown; leaving them changed would send later tests to these folders.
    SaveEnv("XDG_CONFIG_HOME", appData_);
    SaveEnv("XDG_DATA_HOME", localAppData_);
  }
  void TearDown() override {
    for (auto& [name, value] : savedEnv_) {
      // A variable that did not exist is removed, not set to empty text. Entries go back in the
      // order they were saved, so a name is to be saved once per test.
      if (value.first) setenv(name.c_str(), value.second.c_str(), 1);
      else unsetenv(name.c_str());
    }
    fxtest::RegistryComTest::TearDown();
  }
  void SaveEnv(const std::string& name, const std::string& value) {
    // The old text is copied before setenv runs, because setenv may invalidate the pointer getenv
    // returned.
    const char* old = getenv(name.c_str());
    savedEnv_.push_back({name, {old != nullptr, old ? old : ""}});
    setenv(name.c_str(), value.c_str(), 1);
  }

  // A value of a key under HKEY_CURRENT_USER: its type and bytes; type 0 when it is missing.
  static std::pair<DWORD, std::string> Value(const std::u16string& key, const std::u16string& name) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return {0, ""};
    // bytes goes in as the room of 70,000 and comes out as the value's size. A larger value fails
    // the query and so reads like a missing one.
    std::string data(70000, '\0');
    DWORD type = 0, bytes = DWORD(data.size());
    const LSTATUS s = RegQueryValueExW(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes);
    RegCloseKey(k);
    if (s != ERROR_SUCCESS) return {0, ""};
    data.resize(bytes);
    return {type, data};
  }
  // A REG_SZ value's text (without its NUL).
  static std::u16string Text(const std::string& bytes) {
    // The division drops an odd last byte. Without a NUL, find returns npos and substr keeps the
    // whole text; the eight bytes of abc and its NUL give abc.
    std::u16string t(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
    return t.substr(0, t.find(u'\0'));
  }
  static void SetValue(const std::u16string& key, const std::u16string& name, DWORD type, const void* data,
                       DWORD bytes) {
    HKEY k = nullptr;
    // A missing key is created and an existing one opened. ASSERT_EQ returns from this function
    // only, so after a failure here the calling test carries on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(k, name.c_str(), 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  static void SetText(const std::u16string& key, const std::u16string& name, const std::u16string& text,
                      DWORD type = REG_SZ) {
    // The size is in bytes and includes the NUL: two characters give (2 + 1) * 2 = 6.
    SetValue(key, name, type, text.c_str(), DWORD((text.size() + 1) * 2));
  }
  static std::u16string Win(const std::string& native) { return qktest::FromNativePath(native); }
  static std::string Native(const std::u16string& path) { return qktest::ToNativePath(path); }
  // The namespace is needed on Text: the plain name would find the member above, which takes
  // registry bytes.
  static std::u16string Braces(const CLSID& id) { return qktest::Utf8ToUtf16("{" + fxtest::Text(id) + "}"); }

  std::string appData_, localAppData_, scratch_;
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> savedEnv_;
};

}  // namespace fxstoretest
