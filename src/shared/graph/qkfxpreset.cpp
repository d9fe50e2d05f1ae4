// User presets of plug-ins and the merged preset list of a section (see qkfxpreset.h).
#include "shared/graph/qkfxpreset.h"

#include <cstring>
#include <string>

#include "base/qkfileops.h"
#include "base/qkpath.h"
#include "base/qkresult.h"
#include "base/qkstrings.h"
#include "qkkernel_strings.h"
#include "shared/graph/qkfiltergraph.h"
#include "shared/graph/qkfxstore.h"
#include "shared/graph/qkpluginlist.h"

using qkfxstore::GuidText;

namespace {

// Stores a plug-in's state under a preset name in the user's registry and brings it back, with one
// key per class id below a root chosen by kind. A small state sits in the preset's value itself,
// while a larger one goes to a ".dxp" file in the class folder and the value keeps its path. The
// CQKFilterGraph methods at the end lay the plug-in's own presets and these stored ones behind one
// index, own presets first. That split is worked out again on each call, so saving or deleting a
// preset can change what an index means.
constexpr WCHAR kAudioRoot[] = u"Software\\DirectShow\\Presets\\";
constexpr WCHAR kVideoRoot[] = u"Software\\DXTransform\\Presets\\";
constexpr WCHAR kAudioFallback[] = u"C:\\Program Files\\DirectShow Presets\\";
constexpr WCHAR kVideoFallback[] = u"C:\\Program Files\\DXTransform Presets\\";
constexpr WCHAR kDefLocation[] = u"DefLocation";
// Built-in presets are asked for one index after the other; a plug-in that never says no is not
// asked further than this.
constexpr DWORD kMaxBuiltInPresets = 4096;

LPCWSTR PresetRoot(DWORD kind) { return kind == 0 ? kAudioRoot : kVideoRoot; }

LPWSTR PresetCopyText(LPWSTR buffer, DWORD size, LPCWSTR text) {
  // lstrcpynW takes its length as an int, so a size above 0x7FFFFFFF is clamped rather than
  // turning negative. A null buffer or a size of 0 writes nothing, and the buffer is returned
  // either way.
  if (buffer && size >= 1) lstrcpynW(buffer, text, int(size > 0x7FFFFFFF ? 0x7FFFFFFF : size));
  return buffer;
}

// The preset folder without side effects (create false: nothing is made and nothing stored).
std::u16string PresetFolderOf(DWORD kind, bool create) {
  // Folders are tried in order: the stored location, the application-data folder, the program's
  // folder, then the fixed fallback. With create off, the application-data choice is taken without
  // looking whether it exists, so the program's folder is reached only when the folder query
  // fails.
  WCHAR buffer[MAX_PATH * 2] = {};
  if (QkDSFilter_GetDefaultSavePath(buffer, MAX_PATH * 2, kind) == S_OK) {
    std::u16string folder = buffer;
    qkfxstore::AddSlash(&folder);
    return folder;
  }
  std::u16string found;
  WCHAR base[MAX_PATH] = {};
  if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | (create ? CSIDL_FLAG_CREATE : 0), nullptr, 0, base))) {
    std::u16string folder = base;
    qkfxstore::AddSlash(&folder);
    folder += u"Tarvo\\FX Presets\\";
    if (!create || qkfxstore::MakeFolder(folder)) found = folder;
  }
  if (found.empty() && QkGetModulePath(nullptr, base, MAX_PATH) > 0) {
    std::u16string folder = base;
    qkfxstore::AddSlash(&folder);
    folder += u"Presets\\";
    if (!create || qkfxstore::MakeFolder(folder)) found = folder;
  }
  if (found.empty()) found = kind == 0 ? kAudioFallback : kVideoFallback;
  // Storing the choice makes later lookups with create off find the same folder through the first
  // branch, as long as it stays writable. Without it they could name a folder other than the one
  // the files went to.
  if (create) QkDSFilter_SetDefaultSavePath(found.c_str(), kind);
  return found;
}

// The class folder of the plug-in: the preset folder and the class id in braces.
HRESULT ClassFolderOf(IPersistStream* plugIn, DWORD kind, bool create, std::u16string* folder) {
  CLSID clsid{};
  HRESULT hr = plugIn->GetClassID(&clsid);
  if (FAILED(hr)) return hr;
  *folder = PresetFolderOf(kind, create) + GuidText(clsid);
  return S_OK;
}

// Where a file-backed preset's file is: a stored path counts only for its file name, which must be
// a ".dxp" name in the class folder; anything else (other folders, "..", separators) gives no path.
bool PresetFilePath(IPersistStream* plugIn, DWORD kind, const std::u16string& stored, std::u16string* path) {
  const std::u16string name = qkfxstore::FileNamePart(stored);
  // Five characters is the shortest name with something before the extension: "a.dxp" passes,
  // ".dxp" alone is refused. The extension is compared without regard to case.
  if (!qkfxstore::IsBareFileName(name) || name.size() < 5 ||
      lstrcmpiW(name.c_str() + name.size() - 4, u".dxp") != 0)
    return false;
  std::u16string folder;
  // Create is off here, so loading or deleting a preset makes no folder and stores no location.
  if (FAILED(ClassFolderOf(plugIn, kind, false, &folder))) return false;
  *path = folder + u"\\" + name;
  return true;
}

// Closes the key on whichever return path a function takes. The member is public because the
// registry calls fill it through its address; a null key means nothing was opened and nothing is
// closed.
class KeyHolder {
 public:
  ~KeyHolder() {
    if (key) RegCloseKey(key);
  }
  HKEY key = nullptr;
};

}  // namespace

// ---- registry root, folders --------------------------------------------------------------------------
QK_API HRESULT QkDSFilter_GetRegPath(LPWSTR buffer, DWORD size, DWORD kind) {
  PresetCopyText(buffer, size, PresetRoot(kind));
  return S_OK;
}

QK_API LPWSTR QkDSFilter_GetRegRoot(LPWSTR buffer, DWORD size, DWORD kind) {
  return PresetCopyText(buffer, size, PresetRoot(kind));
}

QK_API LPWSTR QkDSFilter_GetFallbackFolder(LPWSTR buffer, DWORD size, DWORD kind) {
  return PresetCopyText(buffer, size, kind == 0 ? kAudioFallback : kVideoFallback);
}

QK_API HRESULT QkDSFilter_SetDefaultSavePath(LPCWSTR folder, DWORD kind) {
  if (!folder) return E_POINTER;
  KeyHolder root;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, PresetRoot(kind), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &root.key,
                      nullptr) != ERROR_SUCCESS)
    return S_FALSE;
  return qkfxstore::WriteText(root.key, kDefLocation, folder, REG_EXPAND_SZ) == ERROR_SUCCESS ? S_OK : S_FALSE;
}

QK_API HRESULT QkDSFilter_GetDefaultSavePath(LPWSTR buffer, DWORD size, DWORD kind) {
  if (!buffer) return E_POINTER;
  if (size >= 1) buffer[0] = 0;
  KeyHolder root;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, PresetRoot(kind), 0, KEY_READ, &root.key) != ERROR_SUCCESS) return S_FALSE;
  std::u16string raw;
  DWORD type = 0;
  // Only a REG_EXPAND_SZ value counts as a location, the type QkDSFilter_SetDefaultSavePath
  // writes.
  if (qkfxstore::ReadText(root.key, kDefLocation, &raw, MAX_PATH * 2, &type) != ERROR_SUCCESS ||
      type != REG_EXPAND_SZ || raw.empty())
    return S_FALSE;
  const DWORD need = ExpandEnvironmentStringsW(raw.c_str(), buffer, size);
  // The returned length includes the terminator, so need equal to size still fits. A folder that
  // cannot be written to is treated as not set, which sends PresetFolderOf on to its other
  // choices.
  if (need == 0 || need > size || !QkIsDirectoryWritable(buffer)) {
    if (size >= 1) buffer[0] = 0;
    return S_FALSE;
  }
  return S_OK;
}

QK_API HRESULT QkDSFilter_GetPresetFolder(LPWSTR buffer, DWORD size, DWORD kind) {
  if (!buffer) return E_POINTER;
  const std::u16string folder = PresetFolderOf(kind, true);
  // The terminator needs one place more: a folder of 40 characters fits a size of 41 but not of
  // 40.
  if (folder.size() >= size) {
    if (size >= 1) buffer[0] = 0;
    return E_FAIL;
  }
  std::memcpy(buffer, folder.c_str(), (folder.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

// ---- the presets of a class ----------------------------------------------------------------------------
QK_API HRESULT QkDSFilter_OpenPresetKey(IPersistStream* plugIn, HKEY* key, BOOL create, DWORD kind) {
  // Apart from null arguments, failures come back as S_FALSE, which is a success code. Callers
  // must therefore compare with S_OK; a FAILED test would let them go on with a null key.
  if (!plugIn || !key) return E_POINTER;
  *key = nullptr;
  CLSID clsid{};
  if (FAILED(plugIn->GetClassID(&clsid))) return S_FALSE;
  const std::u16string path = std::u16string(PresetRoot(kind)) + GuidText(clsid);
  const LSTATUS s =
      create ? RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, key,
                               nullptr)
             : RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ | KEY_WRITE, key);
  if (s != ERROR_SUCCESS) {
    *key = nullptr;
    return S_FALSE;
  }
  return S_OK;
}

QK_API HRESULT QkDSFilter_SavePreset(IPersistStream* plugIn, LPCWSTR name, DWORD kind) {
  if (!plugIn) return E_POINTER;
  if (!name) return E_POINTER;
  KeyHolder key;
  HRESULT hr = QkDSFilter_OpenPresetKey(plugIn, &key.key, TRUE, kind);
  if (hr != S_OK) return hr;
  IStream* stream = nullptr;
  hr = qkfxstore::NewMemoryStream(&stream);
  if (FAILED(hr)) return hr;
  const HRESULT saved = plugIn->Save(stream, TRUE);
  std::string state;
  if (SUCCEEDED(saved)) hr = qkfxstore::StreamBytes(stream, &state);
  // The stream is released before either result is looked at, so both failure returns below leave
  // nothing behind.
  stream->Release();
  if (FAILED(saved)) return saved;
  if (FAILED(hr)) return hr;

  if (state.size() <= QKPRESET_MAXREGSTATE) {
    return RegSetValueExW(key.key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(state.data()),
                          DWORD(state.size())) == ERROR_SUCCESS
               ? S_OK
               : S_FALSE;
  }
  std::u16string folder;
  hr = ClassFolderOf(plugIn, kind, true, &folder);
  if (FAILED(hr)) return hr;
  if (!qkfxstore::MakeFolder(folder)) return QK_E_FILECREATE;
  // The name made a file name: characters a file name cannot hold (separators too) become '_'.
  std::u16string file(name);
  // Cuts the name to 259 characters for the file only; the registry value keeps the full name.
  if (file.size() >= MAX_PATH) file.resize(MAX_PATH - 1);
  QkValidateFileName(file.data(), TRUE);
  const std::u16string path = folder + u"\\" + file + u".dxp";
  // The file is written before the value, so a failed write does not leave a new value naming a
  // file that was not made.
  hr = qkfxstore::WriteFileStaged(path, state.data(), state.size());
  if (FAILED(hr)) return hr;
  return qkfxstore::WriteText(key.key, name, path) == ERROR_SUCCESS ? S_OK : S_FALSE;
}

QK_API HRESULT QkDSFilter_GetPresetCount(IPersistStream* plugIn, DWORD* count, DWORD kind) {
  if (!plugIn || !count) return E_POINTER;
  *count = 0;
  KeyHolder key;
  const HRESULT hr = QkDSFilter_OpenPresetKey(plugIn, &key.key, FALSE, kind);
  if (hr != S_OK) return hr;
  DWORD values = 0;
  if (RegQueryInfoKeyW(key.key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS)
    return S_FALSE;
  *count = values;
  return S_OK;
}

QK_API HRESULT QkDSFilter_GetPresetName(IPersistStream* plugIn, DWORD index, LPWSTR name, DWORD* size, DWORD kind) {
  if (!plugIn || !name || !size) return E_POINTER;
  KeyHolder key;
  const HRESULT hr = QkDSFilter_OpenPresetKey(plugIn, &key.key, FALSE, kind);
  if (hr != S_OK) return hr;
  // On entry *size counts characters with the terminator, on return without it. An index past the
  // last value, or a name that does not fit, gives S_FALSE. Values come in the registry's own
  // order, which is not sorted.
  return RegEnumValueW(key.key, index, name, size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS ? S_OK
                                                                                                      : S_FALSE;
}

QK_API HRESULT QkDSFilter_LoadPreset(IPersistStream* plugIn, LPCWSTR name, DWORD kind) {
  if (!plugIn || !name) return E_POINTER;
  KeyHolder key;
  HRESULT hr = QkDSFilter_OpenPresetKey(plugIn, &key.key, FALSE, kind);
  if (hr != S_OK) return hr;
  // The two spare zero bytes keep text that fills the whole buffer without a terminator from being
  // read past its end.
  BYTE value[QKPRESET_MAXREGSTATE + 2] = {};
  DWORD type = 0, bytes = QKPRESET_MAXREGSTATE;
  // A missing value, or one larger than the buffer, leaves the plug-in as it is and still answers
  // S_OK, as does a value of another type.
  if (RegQueryValueExW(key.key, name, nullptr, &type, value, &bytes) != ERROR_SUCCESS) return S_OK;
  if (type != REG_BINARY && type != REG_SZ) return S_OK;

  IStream* stream = nullptr;
  hr = qkfxstore::NewMemoryStream(&stream);
  if (FAILED(hr)) return hr;
  if (type == REG_BINARY) {
    ULONG written = 0;
    hr = stream->Write(value, bytes, &written);
  } else {
    std::u16string stored(reinterpret_cast<const char16_t*>(value), bytes / sizeof(WCHAR));
    // Stored text normally carries its terminator in the byte count. Left in, it would shift the
    // last four characters from ".dxp" to "dxp" plus a null, and PresetFilePath would refuse the
    // name.
    stored.resize(std::char_traits<char16_t>::length(stored.c_str()));
    std::u16string path;
    hr = PresetFilePath(plugIn, kind, stored, &path)
             ? qkfxstore::ReadFileInto(path, stream, QKPRESET_MAXFILESTATE)
             : QK_E_FILEOPEN;
  }
  if (SUCCEEDED(hr)) {
    LARGE_INTEGER zero{};
    // Writing left the position at the end, so Load would find nothing to read without going back
    // to the start.
    hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  }
  if (SUCCEEDED(hr)) {
    hr = plugIn->Load(stream);
    // SelectPreset counts only S_OK as success, so a Load that answers S_FALSE is reported as
    // loaded.
    if (hr == S_FALSE) hr = S_OK;
  }
  stream->Release();
  return hr;
}

QK_API HRESULT QkDSFilter_DeletePreset(IPersistStream* plugIn, LPCWSTR name, DWORD kind) {
  if (!plugIn || !name) return E_POINTER;
  KeyHolder key;
  const HRESULT hr = QkDSFilter_OpenPresetKey(plugIn, &key.key, FALSE, kind);
  if (hr != S_OK) return hr;
  std::u16string stored;
  DWORD type = 0;
  // The file goes first because the value holds the only record of its name. Binary presets have
  // no file, and a path that PresetFilePath refuses is left alone; the value is removed in each
  // case.
  if (qkfxstore::ReadText(key.key, name, &stored, MAX_PATH * 2, &type) == ERROR_SUCCESS && type == REG_SZ) {
    std::u16string path;
    if (PresetFilePath(plugIn, kind, stored, &path)) DeleteFileW(path.c_str());
  }
  RegDeleteValueW(key.key, name);
  return S_OK;
}

// ---- reserved names ------------------------------------------------------------------------------------
LPCWSTR QkPresetUntitledName() { return qk::KernelString(QKLS_FX_PRESETUNTITLED); }
LPCWSTR QkPresetSystemPrefix() { return qk::KernelString(QKLS_FX_PRESETSYSPREFIX); }

QK_API BOOL QkIsSystemPresetName(LPCWSTR name) {
  if (!name) return FALSE;
  // The untitled name must match whole, the prefix only at the start, both with case. These are
  // the forms CQKFilterGraph::GetPresetName gives to built-in presets, so a user preset cannot
  // pass for one.
  if (lstrcmpW(name, QkPresetUntitledName()) == 0) return TRUE;
  const LPCWSTR prefix = QkPresetSystemPrefix();
  const size_t n = std::char_traits<char16_t>::length(prefix);
  return std::char_traits<char16_t>::length(name) >= n && std::char_traits<char16_t>::compare(name, prefix, n) == 0
             ? TRUE
             : FALSE;
}

// ---- the merged preset list of a section ------------------------------------------------------------------
DWORD CQKFilterGraph::BuiltInPresetCount(DWORD upTo) {
  if (!presets_) return 0;
  WCHAR name[256];
  DWORD n = 0;
  // Stops once upTo itself has been answered, so a caller can test one index without asking for
  // the whole list. With 3 built-in presets, upTo 1 gives 2, which is above 1 and so built-in;
  // upTo 5 gives 3, so index 5 is user preset 5 - 3 = 2.
  while (n <= upTo && n < kMaxBuiltInPresets) {
    name[0] = 0;
    if (presets_->GetPresetName(n, name) != S_OK) break;
    ++n;
  }
  return n;
}

LONG CQKFilterGraph::GetPresetCount() {
  DWORD count = BuiltInPresetCount(kMaxBuiltInPresets);
  if (persist_) {
    DWORD user = 0;
    if (QkDSFilter_GetPresetCount(persist_, &user, 0) == S_OK) count += user;
    // An empty list is filled by saving the current state under the untitled name, so asking for
    // the count can write to the registry. It calls the storage function directly because
    // SavePreset refuses that name.
    if (count == 0) count = QkDSFilter_SavePreset(persist_, QkPresetUntitledName(), 0) == S_OK ? 1 : 0;
  }
  return LONG(count);
}

int CQKFilterGraph::GetPresetName(LONG index, LPWSTR name, LONG size) {
  if (index < 0 || !name || size < 1) return 0;
  const DWORD builtIn = BuiltInPresetCount(DWORD(index));
  if (builtIn > DWORD(index)) {
    WCHAR own[256] = {};
    if (presets_->GetPresetName(DWORD(index), own) != S_OK) return 0;
    own[255] = 0;
    CLSID clsid{};
    std::u16string text;
    // VST plug-ins show their own names unchanged. For others the first preset becomes the
    // untitled name and later ones get the system prefix, which marks them as reserved.
    if (persist_ && SUCCEEDED(persist_->GetClassID(&clsid)) && QkPlugIn_ClsidIsVst(&clsid))
      text = own;
    else if (index == 0)
      text = QkPresetUntitledName();
    else
      text = std::u16string(QkPresetSystemPrefix()) + own;
    lstrcpynW(name, text.c_str(), size);
    return 1;
  }
  if (!persist_) return 0;
  WCHAR user[256] = {};
  DWORD cch = 256;
  if (QkDSFilter_GetPresetName(persist_, DWORD(index) - builtIn, user, &cch, 0) != S_OK) return 0;
  user[255] = 0;
  lstrcpynW(name, user, size);
  return 1;
}

int CQKFilterGraph::SelectPreset(LONG index) {
  if (index < 0) return 0;
  const DWORD builtIn = BuiltInPresetCount(DWORD(index));
  if (builtIn > DWORD(index)) {
    // The index is remembered before the plug-in answers, so it changes even when the selection
    // fails. For a user preset it changes once the name is found, whether or not the load works.
    currentPreset_ = index;
    return presets_->SelectPreset(DWORD(index)) == S_OK ? 1 : 0;
  }
  if (!persist_) return 0;
  WCHAR user[256] = {};
  DWORD cch = 256;
  if (QkDSFilter_GetPresetName(persist_, DWORD(index) - builtIn, user, &cch, 0) != S_OK) return 0;
  user[255] = 0;
  currentPreset_ = index;
  return QkDSFilter_LoadPreset(persist_, user, 0) == S_OK ? 1 : 0;
}

HRESULT CQKFilterGraph::SavePreset(LPCWSTR name) {
  if (!name || !name[0]) return S_FALSE;
  // Reserved names are refused here and in DeletePreset, not in the storage functions. Without a
  // persist_ the storage function answers E_POINTER.
  if (QkIsSystemPresetName(name)) return E_ACCESSDENIED;
  return QkDSFilter_SavePreset(persist_, name, 0);
}

HRESULT CQKFilterGraph::DeletePreset(LPCWSTR name) {
  if (!name || !name[0]) return S_FALSE;
  if (QkIsSystemPresetName(name)) return E_ACCESSDENIED;
  return QkDSFilter_DeletePreset(persist_, name, 0);
}
