// The manager's settings (85 in memory, the others in the per-user metrics file) and the optional
// media-information library.
#include <cstring>
#include <string>

#include "shared/filemng/qkfiomgrobj.h"

namespace {

// The metrics file, section "Metrics".
CQkProfile MetricsFile() {
  CQkProfile profile(qk::FioSettingsFolder(), qk::FioSettingsName());
  profile.SetSection(u"Metrics");
  return profile;
}

// The media-information library: process-wide, loaded once per MediaInfoInitialize, never freed.
typedef HRESULT (*MiInitialize)(float);
typedef HRESULT (*MiUninitialize)();
typedef HRESULT (*MiOpenFile)(LPCWSTR, void**);
typedef HRESULT (*MiGetProperty)(void*, DWORD, LPCWSTR, char*, DWORD);
typedef HRESULT (*MiCloseFile)(void*);
typedef HRESULT (*MiIsListed)(LPCWSTR, LPCWSTR, BOOL*);
// The slots are filled one by one in MediaInfoInitialize. A null slot means its export was not
// found so far, so the other callers test theirs before they call through it.
struct MediaInfoLib {
  HMODULE module;
  MiInitialize initialize;
  MiUninitialize uninitialize;
  MiOpenFile open;
  MiGetProperty property;
  MiCloseFile close;
  MiIsListed listed;
};
MediaInfoLib g_mi{};
// Empty means that the executable's own folder is used.
WCHAR g_miFolder[260];

// The folder of the process's executable (or the one set for tests), with a trailing separator.
std::u16string ExeFolder() {
  WCHAR path[260];
  // A folder set through FioSetMediaInfoFolder wins over the executable's; a separator is added
  // because callers append a bare file name.
  if (g_miFolder[0]) {
    std::u16string f = g_miFolder;
    if (f.back() != '\\' && f.back() != '/') f += u'\\';
    return f;
  }
  if (!GetModuleFileNameW(nullptr, path, 260)) return {};
  std::u16string f = path;
  const size_t cut = f.find_last_of(u"\\/");
  // The cut keeps the separator: "C:\App\host.exe" gives "C:\App\".
  return cut == std::u16string::npos ? std::u16string() : f.substr(0, cut + 1);
}

}  // namespace

namespace qk {
void FioSetMediaInfoFolder(LPCWSTR folder) {
  size_t n = 0;
  // Copies at most 259 characters, which leaves room for the terminator. A null folder copies
  // nothing, so it clears the setting and brings back the executable's folder.
  for (; folder && folder[n] && n + 1 < 260; ++n) g_miFolder[n] = folder[n];
  g_miFolder[n] = 0;
}
BOOL FioMediaInfoIsListed(LPCWSTR path) {
  if (!g_mi.listed || !path) return FALSE;
  const std::u16string list = ExeFolder() + u"kv4_blacklist_tp15.xml";
  BOOL listed = FALSE;
  // A failed check counts as not listed, so a missing or unreadable list keeps no file from being
  // used.
  return SUCCEEDED(g_mi.listed(list.c_str(), path, &listed)) && listed;
}
}  // namespace qk

// Ids 0 to 84 are answered from memory and 85 reads as 0 with S_OK. Every other id, negative ones
// included, is looked up in the metrics file.
HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetMetric(INT id, DWORD* value) {
  if (!value) return E_POINTER;
  if (id >= 0 && id < INT(QKFIO_METRIC_COUNT)) {
    *value = m_metrics[id];
    return S_OK;
  }
  *value = 0;
  if (id == INT(QKFIO_METRIC_COUNT)) return S_OK;
  CQkProfile file = MetricsFile();
  WCHAR key[16];
  CQkProfile::KeyOf(id, QKPROFILE_DWORD, key);
  INT v = file.GetInt(key, 0xF00D);
  // 0xF00D may be the stored value: a second read with another default tells.
  if (v == 0xF00D) v = file.GetInt(key, 0);
  // A missing entry ends here as 0 after the second read: the first gave 0xF00D, the second its
  // default 0. A stored 0 takes the same way out, so callers see QK_E_NOTFOUND with *value 0 for
  // both.
  if (v == 0) return QK_E_NOTFOUND;
  *value = DWORD(v);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::SetMetric(INT id, DWORD value) {
  if (id >= 0 && id < INT(QKFIO_METRIC_COUNT)) {
    m_metrics[id] = value;
    return S_OK;
  }
  // Id 85 belongs to neither store: GetMetric answers 0 for it, but it cannot be set.
  if (id == INT(QKFIO_METRIC_COUNT)) return E_UNEXPECTED;
  return MetricsFile().SetDwordValue(id, INT(value));
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetMetricString(DWORD id, LPWSTR text, INT size, DWORD* length) {
  if (length) *length = 0;
  if (text && size > 0) text[0] = 0;
  // The outputs are cleared before this test, so a caller that ignores the error still finds an
  // empty string. Ids up to 85 have no string form.
  if (id <= QKFIO_METRIC_COUNT || !text || size <= 0) return E_INVALIDARG;
  CQkProfile file = MetricsFile();
  WCHAR key[16];
  CQkProfile::KeyOf(INT(id), QKPROFILE_STRING, key);
  if (!file.GetString(key, nullptr, text, DWORD(size))) return QK_E_NOTFOUND;
  // The length counts the terminator: "abc" reports 4.
  if (length) {
    DWORD n = 0;
    while (text[n]) ++n;
    *length = n + 1;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::SetMetricString(DWORD id, LPCWSTR text) {
  if (id <= QKFIO_METRIC_COUNT) return E_INVALIDARG;
  return MetricsFile().SetStringValue(INT(id), text);
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::DeleteMetric(DWORD id, DWORD kind) {
  if (id <= QKFIO_METRIC_COUNT) return E_INVALIDARG;
  // The outcome of the deletion is not passed on; the caller gets S_OK for any id above 85.
  MetricsFile().DeleteValue(INT(id), kind);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::GetMetricBinary(INT id, DWORD* values, DWORD size, DWORD* sizeOut) {
  // Clears whole DWORDs only: a size of 10 clears 8 bytes, and the call is then refused below
  // because 10 is no multiple of 4.
  if (values && size) std::memset(values, 0, size & ~3u);
  if (id >= 0 && id <= INT(QKFIO_METRIC_COUNT)) {
    if (sizeOut) *sizeOut = 0;
    return E_INVALIDARG;
  }
  if (size % 4) return E_INVALIDARG;
  if (sizeOut) *sizeOut = 0;
  if (!values && size) return E_INVALIDARG;
  // Sizes are bytes at this interface and DWORD counts in the profile, hence the division; a size
  // of 12 asks for 3 values. Any nonzero answer is reported as not found.
  if (MetricsFile().GetBinaryValue(id, values, size / 4) != 0) return QK_E_NOTFOUND;
  if (sizeOut) *sizeOut = size;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::SetMetricBinary(DWORD id, const DWORD* values, DWORD size) {
  // The byte size is rounded down to whole values: 10 bytes store 2. Null values pass only with a
  // size below 4, where the count is 0.
  if (id <= QKFIO_METRIC_COUNT || size / 4 > QKPROFILE_MAXBINARY || (!values && size >= 4)) return E_INVALIDARG;
  return MetricsFile().SetBinaryValue(INT(id), values, size / 4);
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::ApplyInitializationMetrics(const _QKFIO_INITIALIZATION_METRICS* m) {
  if (!m) return E_POINTER;
  // The modulo keeps the shift below 64, since a 64-bit shift by 64 or more is undefined; metric
  // 70 therefore tests bit 6. Metrics whose bit is clear keep their present value.
  for (DWORD i = 0; i < QKFIO_METRIC_COUNT; ++i)
    if (m->mask & (1ull << (i % 64))) m_metrics[i] = m->values[i];
  return S_OK;
}

// ---- media information ----------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CQkFileIOManager::MediaInfoInitialize(float value) {
  // Metric 14 switches the whole media-information group. While it is 0 these methods succeed
  // without calling the library, once their arguments pass.
  if (!m_metrics[14]) return S_OK;
  const std::u16string path = ExeFolder() + u"Kv4MediaInfoLib.dll";
  // The altered search path makes Windows look for the library's own dependencies in its folder
  // first instead of the executable's.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return E_FAIL;
  g_mi.module = module;
  struct Entry {
    const char* name;
    void** slot;
  } entries[] = {
      {"KV4MEDIAINFOLIB_Initialize", reinterpret_cast<void**>(&g_mi.initialize)},
      {"KV4MEDIAINFOLIB_Uninitialize", reinterpret_cast<void**>(&g_mi.uninitialize)},
      {"KV4MEDIAINFOLIB_OpenFile", reinterpret_cast<void**>(&g_mi.open)},
      {"KV4MEDIAINFOLIB_GetProperty", reinterpret_cast<void**>(&g_mi.property)},
      {"KV4MEDIAINFOLIB_CloseFile", reinterpret_cast<void**>(&g_mi.close)},
      {"KV4MEDIAINFOLIB_IsBlacklisted", reinterpret_cast<void**>(&g_mi.listed)},
  };
  for (Entry& e : entries) {
    *e.slot = reinterpret_cast<void*>(GetProcAddress(module, e.name));
    // Stops at the first missing export: slots before it are already set, those after it keep what
    // they held. The library's initialise function is reached only when all six were found.
    if (!*e.slot) return E_NOINTERFACE;
  }
  return g_mi.initialize(value);
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::MediaInfoOpen(LPCWSTR path, void** handle) {
  if (!path || !handle) return E_INVALIDARG;
  *handle = nullptr;
  // With metric 14 at 0 the caller gets S_OK and a null handle. The property and close methods
  // refuse a null handle, so plug-ins must test the handle and not only the result.
  if (!m_metrics[14]) return S_OK;
  if (!g_mi.open) return E_FAIL;
  // The library writes to a local first, so that a handle left behind by a failed open never
  // reaches the caller.
  void* h = nullptr;
  const HRESULT hr = g_mi.open(path, &h);
  if (SUCCEEDED(hr)) *handle = h;
  return hr;
}

HRESULT STDMETHODCALLTYPE CQkFileIOManager::MediaInfoGetVideoProperty(void* handle, LPCWSTR name, char* value,
                                                                      DWORD size) {
  if (!handle || !name || !value) return E_INVALIDARG;
  // S_OK here leaves the value buffer unwritten, so the caller should fill it beforehand.
  if (!m_metrics[14]) return S_OK;
  // The second argument tells the library which kind of property is meant: 1 for video here, 2 for
  // audio below.
  return g_mi.property ? g_mi.property(handle, 1, name, value, size) : E_FAIL;
}
HRESULT STDMETHODCALLTYPE CQkFileIOManager::MediaInfoGetAudioProperty(void* handle, LPCWSTR name, char* value,
                                                                      DWORD size) {
  if (!handle || !name || !value) return E_INVALIDARG;
  if (!m_metrics[14]) return S_OK;
  return g_mi.property ? g_mi.property(handle, 2, name, value, size) : E_FAIL;
}
HRESULT STDMETHODCALLTYPE CQkFileIOManager::MediaInfoClose(void* handle) {
  if (!handle) return E_INVALIDARG;
  if (!m_metrics[14]) return S_OK;
  return g_mi.close ? g_mi.close(handle) : E_FAIL;
}
HRESULT STDMETHODCALLTYPE CQkFileIOManager::MediaInfoUninitialize() {
  if (!m_metrics[14]) return S_OK;
  // The module stays loaded and the slots stay filled afterwards; only the library's own state is
  // wound down.
  return g_mi.uninitialize ? g_mi.uninitialize() : E_FAIL;
}

// ---- forwarders for plug-ins ------------------------------------------------------------------------

QK_API HRESULT QkFio_MediaInfo_Open(IQkFileIOManager* manager, LPCWSTR path, void** handle) {
  // Going through the interface method gives plug-ins the same metric 14 switch and argument
  // checks as the host.
  return manager ? manager->MediaInfoOpen(path, handle) : E_INVALIDARG;
}
QK_API HRESULT QkFio_MediaInfo_GetVideoProperty(void* handle, IQkFileIOManager* manager, LPCWSTR name, char* value,
                                                DWORD size) {
  return manager ? manager->MediaInfoGetVideoProperty(handle, name, value, size) : E_INVALIDARG;
}
QK_API HRESULT QkFio_MediaInfo_GetAudioProperty(void* handle, IQkFileIOManager* manager, LPCWSTR name, char* value,
                                                DWORD size) {
  return manager ? manager->MediaInfoGetAudioProperty(handle, name, value, size) : E_INVALIDARG;
}
QK_API HRESULT QkFio_MediaInfo_Close(void* handle, IQkFileIOManager* manager) {
  return manager ? manager->MediaInfoClose(handle) : E_INVALIDARG;
}
