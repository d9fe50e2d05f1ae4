// Effect packages and chain blocks (see qkfxpackage.h).
#include "shared/graph/qkfxpackage.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "base/qkmemory.h"
#include "base/qkpath.h"
#include "base/qkresult.h"
#include "shared/graph/qkfxstore.h"

using qkfxstore::GuidText;

namespace {

// Stores effect chains as packages and turns chains into byte blocks and back. A package is a
// per-user registry key named by its id; it holds name, type and flags, and its data sits either
// in the key or in a file the key names. Saving, loading, renaming and deleting open that key
// first, then let one resolver decide where the data is. A chain block is a length, a class id and
// the chain's own stream; the memory and file functions share the stream functions for it. Loading
// goes through a chain object whose load settings are changed for the call and put back.
constexpr WCHAR kPackageRoot[] = u"Software\\DirectShow\\Presets\\FX Packages\\";
// Written by FXPackage_SetDefaultSavePath and read back by FXPackage_GetDefaultSavePath_Old alone;
// PackageFolder does not consult it when it picks a folder.
constexpr WCHAR kPackageDefLocation[] = u"DefLocation";
// The last choice of PackageFolder, and one of the three bases under which AcceptedStreamPath
// takes a stored path.
constexpr WCHAR kPackageFixedFolder[] = u"C:\\Program Files\\DirectShow Presets\\FX Packages\\";
constexpr WCHAR kPackageExtension[] = u".qkg";
// The registry keeps package data up to this size.
constexpr DWORD kPackageMaxRegData = 2048;

// A null pointer and the zero id both count as "no package", so callers may dereference the id
// once this has answered false.
bool IsZeroGuid(const GUID* id) { return !id || *id == GUID_NULL; }

// Closes its key when the scope ends, which lets the functions below return early at any point. It
// must not be copied, since both copies would close the same handle.
class PackageKey {
 public:
  ~PackageKey() {
    if (key) RegCloseKey(key);
  }
  HKEY key = nullptr;
};

// Gives the per-user package folder with a trailing backslash, or an empty text on failure.
// Without create the folder is only named and need not exist. With create an empty result can also
// mean that the folder could not be made, which hr then shows as E_FAIL.
std::u16string AppDataPackageFolder(bool create, HRESULT* hr = nullptr) {
  WCHAR base[MAX_PATH] = {};
  const HRESULT r = SHGetFolderPathW(nullptr, CSIDL_APPDATA | (create ? CSIDL_FLAG_CREATE : 0), nullptr, 0, base);
  if (hr) *hr = r;
  if (FAILED(r)) return std::u16string();
  std::u16string folder = base;
  qkfxstore::AddSlash(&folder);
  folder += u"Tarvo\\FX Packages\\";
  if (create && !qkfxstore::MakeFolder(folder)) {
    if (hr) *hr = E_FAIL;
    return std::u16string();
  }
  return folder;
}

// Names the folder below the program's module path and makes nothing on disk; PackageFolder makes
// it when it needs it. Empty when the module path cannot be had.
std::u16string ProgramPackageFolder() {
  WCHAR base[MAX_PATH] = {};
  if (QkGetModulePath(nullptr, base, MAX_PATH) == 0) return std::u16string();
  std::u16string folder = base;
  qkfxstore::AddSlash(&folder);
  return folder + u"Presets\\FX Packages\\";
}

// The package folder (ending in a backslash), made when create is set; a fallback choice made
// while creating is recorded as "DefLocation".
std::u16string PackageFolder(bool create) {
  // Tries the application-data folder first, then the program's folder, then the fixed path. The
  // usual case returns on the next line, so "DefLocation" is written only when one of the two
  // fallbacks was taken with create set.
  std::u16string folder = AppDataPackageFolder(create);
  if (!folder.empty()) return folder;
  folder = ProgramPackageFolder();
  if (!folder.empty()) {
    if (create) qkfxstore::MakeFolder(folder);
  } else {
    folder = kPackageFixedFolder;
  }
  if (create) FXPackage_SetDefaultSavePath(folder.c_str());
  return folder;
}

// The result has no trailing backslash, so callers add one before a file name. Even with create
// set only the parent folder is made; whoever writes a file calls MakeFolder on this result first.
std::u16string OwnFolder(const GUID& id, bool create) { return PackageFolder(create) + GuidText(id); }

// The package's VirtualStore twin of a path: the local application-data folder's "VirtualStore"
// with the path's drive dropped.
std::u16string VirtualStoreTwin(const std::u16string& path) {
  // For example C:\Program Files\X\a.qkg becomes the local application-data folder followed by
  // \VirtualStore\Program Files\X\a.qkg. A path that does not start with a slash once its drive is
  // dropped has no twin and gives an empty text.
  WCHAR base[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, base))) return std::u16string();
  std::u16string rest = path.size() >= 2 && path[1] == u':' ? path.substr(2) : path;
  if (rest.empty() || (rest[0] != u'\\' && rest[0] != u'/')) return std::u16string();
  std::u16string twin = base;
  while (!twin.empty() && (twin.back() == u'\\' || twin.back() == u'/')) twin.pop_back();
  return twin + u"\\VirtualStore" + rest;
}

// True for folders as well as files, as only the attributes are asked for.
bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A stored full path is taken only when it names a plain file in one of the package's own folders.
bool AcceptedStreamPath(const GUID& id, const std::u16string& path) {
  // The file part is checked by itself first; the folder part must then equal one of three bases
  // plus this package's own id, so a path into another package's folder is refused. The bases are
  // asked for without create, so checking a path makes no folders.
  if (!qkfxstore::IsBareFileName(qkfxstore::FileNamePart(path))) return false;
  const std::u16string folder = qkfxstore::FolderPart(path);
  const std::u16string braces = GuidText(id);
  const std::u16string candidates[] = {AppDataPackageFolder(false), ProgramPackageFolder(), kPackageFixedFolder};
  for (const std::u16string& base : candidates)
    if (!base.empty() && qkfxstore::SamePath(folder, base + braces)) return true;
  return false;
}

// The persistence of a chain handed over as IPersistStream: an effect chain is an
// IPersistStreamInit, whose first operations are the same, so the object is asked for whichever of
// the two it has and only that one is called.
class ChainPersist {
 public:
  // The pointer is viewed as IUnknown because only the three IUnknown methods are called through
  // it, and these come first in every COM interface. No reference is taken on it: the caller must
  // keep the chain alive as long as this object. The interface obtained here does hold a
  // reference.
  explicit ChainPersist(IPersistStream* chain) : object_(reinterpret_cast<IUnknown*>(chain)) {
    if (!object_) return;
    // IPersistStream is preferred; IPersistStreamInit is asked for only when the first query
    // fails, so at most one of the two pointers is set.
    if (object_->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&stream_)) != S_OK) {
      stream_ = nullptr;
      if (object_->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&init_)) != S_OK) init_ = nullptr;
    }
  }
  ~ChainPersist() {
    if (stream_) stream_->Release();
    if (init_) init_->Release();
  }
  // A copy would release the same interface a second time.
  ChainPersist(const ChainPersist&) = delete;
  ChainPersist& operator=(const ChainPersist&) = delete;
  // Must be true before GetClassID or Save is called: with neither interface both would go through
  // a null init_.
  bool Usable() const { return stream_ || init_; }
  HRESULT GetClassID(CLSID* clsid) { return stream_ ? stream_->GetClassID(clsid) : init_->GetClassID(clsid); }
  HRESULT Save(IStream* stream, BOOL clearDirty) {
    return stream_ ? stream_->Save(stream, clearDirty) : init_->Save(stream, clearDirty);
  }
  HRESULT QueryInterface(REFIID iid, void** out) { return object_->QueryInterface(iid, out); }

 private:
  IUnknown* object_ = nullptr;
  IPersistStream* stream_ = nullptr;
  IPersistStreamInit* init_ = nullptr;
};

// kRefused means that a file name is stored but not accepted. It is kept apart from kRegistry so
// that callers stop there and do not look for data in the key.
enum class StreamPlace { kRegistry, kFile, kRefused };

// Where the package's data is: "StreamRel" names a file in the application-data package folder;
// otherwise a REG_SZ "Stream" is the file's path (or its VirtualStore twin when only that exists);
// otherwise the data is in the registry. useRelative false reads "Stream" alone.
StreamPlace ResolveStreamPath(HKEY key, const GUID& id, bool useRelative, std::u16string* path) {
  // A "StreamRel" of another type than REG_SZ is passed over and "Stream" is tried. For
  // "StreamRel" = Hall.qkg the result is the application-data package folder, the package id and
  // \Hall.qkg. Whether the file exists is not checked for that case.
  std::u16string text;
  DWORD type = 0;
  if (useRelative && qkfxstore::ReadText(key, u"StreamRel", &text, MAX_PATH, &type) == ERROR_SUCCESS &&
      type == REG_SZ) {
    // A value with a path in it ends the search as refused; it does not fall through to "Stream".
    if (!qkfxstore::IsBareFileName(text)) return StreamPlace::kRefused;
    const std::u16string base = AppDataPackageFolder(false);
    if (base.empty()) return StreamPlace::kRefused;
    *path = base + GuidText(id) + u"\\" + text;
    return StreamPlace::kFile;
  }
  if (qkfxstore::ReadText(key, u"Stream", &text, MAX_PATH * 2, &type) == ERROR_SUCCESS && type == REG_SZ) {
    // The check is made on the stored text, before a twin is derived, because a VirtualStore path
    // would match none of the accepted folders.
    if (!AcceptedStreamPath(id, text)) return StreamPlace::kRefused;
    *path = text;
    if (useRelative && !Exists(text)) {
      const std::u16string twin = VirtualStoreTwin(text);
      if (!twin.empty() && Exists(twin)) *path = twin;
    }
    return StreamPlace::kFile;
  }
  return StreamPlace::kRegistry;
}

// The Name field as a terminated text.
std::u16string NameOf(const _fxpackage_data* package) {
  // The field may be filled to its end without a terminator. All 260 characters in use give a text
  // of 259, so each copy into a 260-character buffer below keeps room for the final zero.
  const WCHAR* n = package->name;
  size_t len = 0;
  while (len < 260 && n[len]) ++len;
  if (len == 260) len = 259;
  return std::u16string(n, len);
}

// Writes Name (the whole 520-byte field, terminated and clear after its end), Type and Flags.
bool WriteIdentity(HKEY key, const _fxpackage_data* package) {
  // The array starts clear and the text has at most 259 characters, so the value written is
  // terminated and carries no stray memory after its end.
  WCHAR name[260] = {};
  const std::u16string text = NameOf(package);
  std::memcpy(name, text.data(), text.size() * sizeof(WCHAR));
  bool ok = RegSetValueExW(key, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name) ==
            ERROR_SUCCESS;
  // The write stands before "&& ok" so that it still happens when an earlier value failed; the
  // answer is true only when all three were written.
  ok = qkfxstore::WriteDword(key, u"Type", package->type) == ERROR_SUCCESS && ok;
  ok = qkfxstore::WriteDword(key, u"Flags", package->flags) == ERROR_SUCCESS && ok;
  return ok;
}

// Only a zero id is replaced, and the new one goes into the caller's structure. Saving again with
// the same structure therefore reaches the same package.
HRESULT AssignId(_fxpackage_data* package) {
  if (package->id != GUID_NULL) return S_OK;
  return CoCreateGuid(&package->id);
}

// Writing leaves the position at the end of the stream; without this step a following Load would
// start reading there.
HRESULT RewindStream(IStream* stream) {
  LARGE_INTEGER zero{};
  return stream->Seek(zero, STREAM_SEEK_SET, nullptr);
}

// The package's data as a stream for the chain; QK_E_FILEOPEN when there is none.
HRESULT PackageStream(HKEY key, const GUID& id, bool current, IStream** out) {
  *out = nullptr;
  // The current flag goes in as useRelative, so the old loader sees neither "StreamRel" nor the
  // VirtualStore twin.
  std::u16string path;
  const StreamPlace place = ResolveStreamPath(key, id, current, &path);
  if (place == StreamPlace::kRefused) return QK_E_FILEOPEN;
  IStream* stream = nullptr;
  HRESULT hr = qkfxstore::NewMemoryStream(&stream);
  if (FAILED(hr)) return hr;
  if (place == StreamPlace::kFile) {
    hr = qkfxstore::ReadFileInto(path, stream, FXPACKAGE_MAXFILE);
  } else {
    // The buffer has the size up to which SavePackageData keeps data in the registry. A larger
    // value makes the query fail with ERROR_MORE_DATA and ends as QK_E_FILEOPEN.
    BYTE data[kPackageMaxRegData];
    DWORD type = 0, bytes = sizeof data;
    if (RegQueryValueExW(key, u"Stream", nullptr, &type, data, &bytes) != ERROR_SUCCESS) {
      hr = QK_E_FILEOPEN;
    } else if (type != REG_BINARY) {
      hr = current ? QK_E_FILEOPEN : S_FALSE;  // the old loader loads nothing then
    } else {
      ULONG written = 0;
      hr = stream->Write(data, bytes, &written);
    }
  }
  if (hr == S_OK) hr = RewindStream(stream);
  // Everything but S_OK gives the stream up here, S_FALSE included, so the caller gets a stream
  // only together with S_OK.
  if (hr != S_OK) {
    stream->Release();
    return hr;
  }
  *out = stream;
  return S_OK;
}

// Does the work of both public loaders; current picks the newer rules. A package without a key
// answers S_FALSE and leaves the chain as it was. The data is fetched before the chain is touched,
// so a missing or refused file does not disturb it either.
HRESULT LoadPackageInto(IPersistStreamInit* chain, _fxpackage_data* package, BOOL reset, BOOL report, bool current) {
  if (!chain || !package) return E_POINTER;
  if (IsZeroGuid(&package->id)) return E_POINTER;
  PackageKey key;
  if (FXPackage_OpenPackageRegKey(&package->id, &key.key, FALSE) != ERROR_SUCCESS) return S_FALSE;
  IStream* stream = nullptr;
  HRESULT hr = PackageStream(key.key, package->id, current, &stream);
  // For the old loader a "Stream" of neither text nor binary type counts as success although the
  // chain was not changed.
  if (hr == S_FALSE && !current) return S_OK;
  if (FAILED(hr)) return hr;

  IQKGraphBuilder* builder = nullptr;
  hr = chain->QueryInterface(IID_IQKGraphBuilder, reinterpret_cast<void**>(&builder));
  if (FAILED(hr) || !builder) {
    stream->Release();
    return current ? (FAILED(hr) ? hr : E_NOINTERFACE) : E_NOINTERFACE;
  }
  // The chain's state before, to go back to when the package does not load.
  IStream* backup = nullptr;
  // Saved with clearDirty FALSE, so that taking the backup does not mark the chain as saved. When
  // the backup fails the load still goes ahead, only without a state to return to.
  if (SUCCEEDED(qkfxstore::NewMemoryStream(&backup)) && FAILED(builder->Save(backup, FALSE))) {
    backup->Release();
    backup = nullptr;
  }
  // Both setters hand back the former value. These are restored right after the load and before
  // the backup is loaded, so the backup runs under the chain's own settings.
  const DWORD oldReset = builder->SetResetOnLoadFailure(reset);
  const DWORD oldReport = builder->SetReportLoadErrors(report);
  hr = builder->Load(stream);
  builder->SetResetOnLoadFailure(oldReset);
  builder->SetReportLoadErrors(oldReport);
  // The backup is put back only when the load failed and the caller asked for reset. Otherwise the
  // package is recorded in the chain, which includes a failed load with reset off. The failure is
  // returned in both cases.
  if (FAILED(hr) && reset) {
    if (backup && SUCCEEDED(RewindStream(backup))) builder->Load(backup);
  } else {
    builder->SetPackageInfo(package);
  }
  if (backup) backup->Release();
  builder->Release();
  stream->Release();
  return hr;
}

// The block's stream (its N bytes after the length) as a new memory stream at position 0.
HRESULT BlockStream(const BYTE* block, IStream** out) {
  *out = nullptr;
  // Copied out byte by byte because the block need not be aligned for a DWORD.
  DWORD n = 0;
  std::memcpy(&n, block, 4);
  // The stream has to hold at least the class id of 16 bytes; a length of 15 is refused, 16 is a
  // class id with no chain data after it.
  if (n < sizeof(CLSID)) return E_INVALIDARG;
  IStream* stream = nullptr;
  HRESULT hr = qkfxstore::NewMemoryStream(&stream);
  if (FAILED(hr)) return hr;
  ULONG written = 0;
  // Only the part after the length goes into the stream, so ReadClassStm finds the class id at
  // position 0.
  hr = stream->Write(block + 4, n, &written);
  if (SUCCEEDED(hr)) hr = RewindStream(stream);
  if (FAILED(hr)) {
    stream->Release();
    return hr;
  }
  *out = stream;
  return S_OK;
}

// The chain block in memory: u32 N, then the class id and the chain's stream.
HRESULT BuildBlock(IPersistStream* chain, std::string* bytes) {
  IStream* stream = nullptr;
  HRESULT hr = qkfxstore::NewMemoryStream(&stream);
  if (FAILED(hr)) return hr;
  // The length is not known until the chain has been saved, so four bytes are reserved and filled
  // in at the end. A class id of 16 bytes and 100 bytes of chain data give 120 bytes in all and a
  // length of 116.
  const DWORD placeholder = 0;
  ULONG written = 0;
  hr = stream->Write(&placeholder, 4, &written);
  if (SUCCEEDED(hr)) hr = QkGraph_SaveToStream(chain, stream);
  if (SUCCEEDED(hr)) hr = qkfxstore::StreamBytes(stream, bytes);
  stream->Release();
  if (FAILED(hr)) return hr;
  // The limit keeps the whole block countable in a DWORD: 0xFFFFFFFB plus the 4 length bytes is
  // 0xFFFFFFFF. The casts of the size in QkGraph_SaveToMem and QkGraph_SaveToFile rely on it.
  if (bytes->size() < 4 || bytes->size() - 4 > 0xFFFFFFFBull) return E_UNEXPECTED;
  const DWORD n = DWORD(bytes->size() - 4);
  std::memcpy(bytes->data(), &n, 4);
  return S_OK;
}

}  // namespace

// ---- keys and folders ----------------------------------------------------------------------------------
QK_API LONG FXPackage_OpenPackageRegKey(const GUID* id, HKEY* key, BOOL create) {
  // Answers a Win32 code, not an HRESULT. With create an existing key is opened just the same;
  // without it a missing key is an error. Read and write access are asked for both ways, so a key
  // that can only be read does not open. The key is null after a failure and otherwise the
  // caller's to close.
  if (!id || !key) return ERROR_INVALID_PARAMETER;
  *key = nullptr;
  const std::u16string path = std::u16string(kPackageRoot) + GuidText(*id);
  const LONG s = create ? RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE,
                                          nullptr, key, nullptr)
                        : RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ | KEY_WRITE, key);
  if (s != ERROR_SUCCESS) *key = nullptr;
  return s;
}

// Also makes the parent package folder, though not the package's own. The size is in characters
// and counts the terminator: a path of 100 characters needs 101. When it does not fit, the buffer
// is left empty and E_FAIL returned.
QK_API HRESULT FXPackage_BuildPath(const GUID* id, LPWSTR buffer, DWORD size) {
  if (!id || !buffer) return E_POINTER;
  const std::u16string folder = OwnFolder(*id, true);
  if (folder.size() >= size) {
    if (size) buffer[0] = 0;
    return E_FAIL;
  }
  std::memcpy(buffer, folder.c_str(), (folder.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

QK_API HRESULT FXPackage_BuildPath_Old(GUID id, LPWSTR buffer, DWORD size) {
  // A size of 0 stands for MAX_PATH here, so such a caller must supply a buffer of that many
  // characters.
  return FXPackage_BuildPath(&id, buffer, size ? size : MAX_PATH);
}

QK_API HRESULT FXPackage_SetDefaultSavePath(LPCWSTR folder) {
  if (!folder) return E_POINTER;
  PackageKey root;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kPackageRoot, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &root.key,
                      nullptr) != ERROR_SUCCESS)
    return S_FALSE;
  // Stored as REG_EXPAND_SZ, the only type FXPackage_GetDefaultSavePath_Old accepts; this lets the
  // text hold environment variables.
  return qkfxstore::WriteText(root.key, kPackageDefLocation, folder, REG_EXPAND_SZ) == ERROR_SUCCESS ? S_OK
                                                                                                    : S_FALSE;
}

// Does not read "DefLocation": it answers the application-data folder and makes it when missing.
// No size is passed, so the buffer must hold MAX_PATH characters.
QK_API HRESULT FXPackage_GetDefaultSavePath(LPWSTR buffer) {
  if (!buffer) return E_POINTER;
  buffer[0] = 0;
  HRESULT hr = S_OK;
  const std::u16string folder = AppDataPackageFolder(true, &hr);
  if (FAILED(hr)) return hr;
  if (folder.empty() || folder.size() >= MAX_PATH) return E_FAIL;
  std::memcpy(buffer, folder.c_str(), (folder.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

// Reads the recorded "DefLocation" and expands its environment variables. S_FALSE, with an empty
// buffer when it has any room, means that nothing usable is recorded or that the text does not
// fit.
QK_API HRESULT FXPackage_GetDefaultSavePath_Old(LPWSTR buffer, DWORD size) {
  if (!buffer) return E_POINTER;
  if (size) buffer[0] = 0;
  PackageKey root;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kPackageRoot, 0, KEY_READ, &root.key) != ERROR_SUCCESS) return S_FALSE;
  std::u16string raw;
  DWORD type = 0;
  if (qkfxstore::ReadText(root.key, kPackageDefLocation, &raw, 512, &type) != ERROR_SUCCESS || type != REG_EXPAND_SZ)
    return S_FALSE;
  // The call returns the characters needed with the terminator, so a result above size means a cut
  // text, which is then cleared.
  const DWORD need = ExpandEnvironmentStringsW(raw.c_str(), buffer, size);
  if (need == 0 || need > size) {
    if (size) buffer[0] = 0;
    return S_FALSE;
  }
  return S_OK;
}

// ---- packages -----------------------------------------------------------------------------------------------
QK_API HRESULT FXPackage_SavePackage(IPersistStream* chain, _fxpackage_data* package) {
  if (!chain || !package) return E_POINTER;
  ChainPersist persist(chain);
  if (!persist.Usable()) return E_NOINTERFACE;
  HRESULT hr = AssignId(package);
  if (FAILED(hr)) return hr;
  PackageKey key;
  if (FXPackage_OpenPackageRegKey(&package->id, &key.key, TRUE) != ERROR_SUCCESS) return S_FALSE;
  IStream* stream = nullptr;
  hr = qkfxstore::NewMemoryStream(&stream);
  if (FAILED(hr)) return hr;
  std::string data;
  hr = persist.Save(stream, TRUE);
  if (SUCCEEDED(hr)) hr = qkfxstore::StreamBytes(stream, &data);
  stream->Release();
  if (FAILED(hr)) return hr;

  const std::u16string folder = OwnFolder(package->id, true);
  if (!qkfxstore::MakeFolder(folder)) return QK_E_FILECREATE;
  // The file name: the Name with the extension ".qkg" (replacing another one), made valid.
  WCHAR file[MAX_PATH] = {};
  const std::u16string name = NameOf(package);
  // The name has at most 259 characters, so the copy ends inside the cleared buffer and stays
  // terminated.
  std::memcpy(file, name.data(), name.size() * sizeof(WCHAR));
  QkAddExtensionToPathName(file, MAX_PATH, kPackageExtension);
  QkValidateFileName(file, TRUE);
  const std::u16string fileName = file;
  const std::u16string path = folder + u"\\" + fileName;
  // The ending is compared again, ignoring case, because a very long name may leave no room for
  // the extension in the buffer. The length test comes first so that the subtraction of 4 cannot
  // wrap.
  if (path.size() >= MAX_PATH || fileName.size() < 4 ||
      lstrcmpiW(fileName.c_str() + fileName.size() - 4, kPackageExtension) != 0)
    return QK_E_FILECREATE;
  hr = qkfxstore::WriteFileStaged(path, data.data(), data.size());
  if (FAILED(hr)) return hr;
  WriteIdentity(key.key, package);
  // The full path serves the old loader, which reads "Stream" alone; the bare name serves the
  // current one, which looks at "StreamRel" first.
  qkfxstore::WriteText(key.key, u"Stream", path);
  hr = qkfxstore::WriteText(key.key, u"StreamRel", fileName) == ERROR_SUCCESS ? S_OK : S_FALSE;

  IQKGraphBuilder* builder = nullptr;
  // A chain without the builder interface is still saved; it merely does not learn which package
  // it belongs to.
  if (persist.QueryInterface(IID_IQKGraphBuilder, reinterpret_cast<void**>(&builder)) == S_OK && builder) {
    builder->SetPackageInfo(package);
    builder->Release();
  }
  return hr;
}

// Uses "StreamRel" before "Stream" and falls back to the VirtualStore twin when the stored path
// does not exist.
QK_API HRESULT FXPackage_LoadPackage(IPersistStreamInit* chain, _fxpackage_data* package, BOOL reset, BOOL report) {
  return LoadPackageInto(chain, package, reset, report, true);
}

QK_API HRESULT FXPackage_LoadPackage_Old(IPersistStreamInit* chain, _fxpackage_data* package, BOOL reset,
                                         BOOL report) {
  return LoadPackageInto(chain, package, reset, report, false);
}

QK_API HRESULT FXPackage_GetPackageCount(DWORD, DWORD* count) {
  if (count) *count = 0;
  return S_OK;
}

// Only a missing key, or no id, is a failure. A name, type or flags value that is missing or has
// the wrong registry type comes back as empty or 0.
QK_API HRESULT FXPackage_GetPackageInfo(const GUID* id, _fxpackage_data* package) {
  if (!package || IsZeroGuid(id)) return E_FAIL;
  PackageKey key;
  const LONG s = FXPackage_OpenPackageRegKey(id, &key.key, FALSE);
  if (s != ERROR_SUCCESS) return HRESULT_FROM_WIN32(s);
  package->id = *id;
  // Cleared before the read, so that a stored name shorter than the field leaves zeros behind it.
  std::memset(package->name, 0, sizeof package->name);
  DWORD type = 0, bytes = sizeof package->name;
  if (RegQueryValueExW(key.key, u"Name", nullptr, &type, reinterpret_cast<BYTE*>(package->name), &bytes) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    std::memset(package->name, 0, sizeof package->name);
  package->name[259] = 0;
  package->type = 0;
  package->flags = 0;
  DWORD value = 0;
  // The query overwrites the count with the size it found, so it is set again before each read.
  bytes = sizeof value;
  if (RegQueryValueExW(key.key, u"Type", nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes) == ERROR_SUCCESS &&
      type == REG_DWORD)
    package->type = value;
  bytes = sizeof value;
  if (RegQueryValueExW(key.key, u"Flags", nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes) == ERROR_SUCCESS &&
      type == REG_DWORD)
    package->flags = value;
  return S_OK;
}

QK_API HRESULT FXPackage_DoesPackageExist(const GUID* id) {
  if (IsZeroGuid(id)) return E_INVALIDARG;
  PackageKey key;
  return HRESULT(FXPackage_OpenPackageRegKey(id, &key.key, FALSE));
}

// Gives a path only for a package kept in a file; one with its data in the registry answers
// S_FALSE, as does a refused path. Success does not promise that the file exists.
QK_API HRESULT FXPackage_GetFullPath(const GUID* id, LPWSTR buffer, DWORD size) {
  if (!buffer || IsZeroGuid(id)) return E_INVALIDARG;
  if (size) buffer[0] = 0;
  PackageKey key;
  if (FXPackage_OpenPackageRegKey(id, &key.key, FALSE) != ERROR_SUCCESS) return S_FALSE;
  std::u16string path;
  if (ResolveStreamPath(key.key, *id, true, &path) != StreamPlace::kFile) return S_FALSE;
  if (path.size() >= size) return E_FAIL;
  std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

// Fills name, type and flags, then writes the raw data at the stream's present position and does
// not rewind. A package that has no "Stream" value still answers S_OK with nothing written, so
// callers cannot take S_OK as proof of data.
QK_API HRESULT FXPackage_LoadPackageData(IStream* stream, _fxpackage_data* package) {
  if (!stream || !package) return E_POINTER;
  if (IsZeroGuid(&package->id)) return E_INVALIDARG;
  _fxpackage_data info{};
  const HRESULT found = FXPackage_GetPackageInfo(&package->id, &info);
  if (FAILED(found)) return S_FALSE;
  std::memcpy(package->name, info.name, sizeof info.name);
  package->type = info.type;
  package->flags = info.flags;
  PackageKey key;
  if (FXPackage_OpenPackageRegKey(&package->id, &key.key, FALSE) != ERROR_SUCCESS) return S_FALSE;
  // Twice the amount that FXPackage_SavePackageData puts into the registry; the same buffer also
  // serves to learn the type of a path value.
  std::string value(4096, '\0');
  DWORD type = 0, bytes = DWORD(value.size());
  if (RegQueryValueExW(key.key, u"Stream", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes) !=
      ERROR_SUCCESS)
    return S_OK;
  if (type == REG_BINARY) {
    ULONG written = 0;
    return bytes ? stream->Write(value.data(), bytes, &written) : S_OK;
  }
  if (type != REG_SZ) return S_OK;
  std::u16string path;
  // With useRelative false the resolver reads "Stream" alone and does not look for a twin, which
  // is why the twin is tried separately below.
  if (ResolveStreamPath(key.key, package->id, false, &path) != StreamPlace::kFile) return QK_E_FILEOPEN;
  if (!Exists(path)) {
    const std::u16string twin = VirtualStoreTwin(path);
    if (!twin.empty() && Exists(twin)) path = twin;
  }
  return qkfxstore::ReadFileInto(path, stream, ~0ull);
}

// Keeps up to 2048 bytes in the key itself; 2049 bytes go to a file whose path is recorded. In
// both cases "StreamRel" is removed, because the resolver would prefer it to what was just stored.
// The extension matters only for the file.
QK_API HRESULT FXPackage_SavePackageData(const BYTE* data, DWORD size, _fxpackage_data* package,
                                         LPCWSTR extension) {
  if (!data || !package) return E_POINTER;
  HRESULT hr = AssignId(package);
  if (FAILED(hr)) return hr;
  PackageKey key;
  if (FXPackage_OpenPackageRegKey(&package->id, &key.key, TRUE) != ERROR_SUCCESS) return S_FALSE;
  if (size <= kPackageMaxRegData) {
    WriteIdentity(key.key, package);
    // A file name left from an earlier save would be taken before the data.
    RegDeleteValueW(key.key, u"StreamRel");
    return RegSetValueExW(key.key, u"Stream", 0, REG_BINARY, data, size) == ERROR_SUCCESS ? S_OK : S_FALSE;
  }
  const std::u16string ext = extension ? extension : u"";
  // A null extension means none. One that is given must start with a dot and hold no path, since
  // it is appended to the file name as it stands.
  if (!ext.empty() && (ext[0] != u'.' || !qkfxstore::IsBareFileName(ext))) return E_INVALIDARG;
  const std::u16string folder = OwnFolder(package->id, true);
  if (!qkfxstore::MakeFolder(folder)) return QK_E_FILECREATE;
  std::u16string file = NameOf(package);
  QkValidateFileName(file.data(), TRUE);
  file += ext;
  if (!qkfxstore::IsBareFileName(file)) return QK_E_FILECREATE;
  const std::u16string path = folder + u"\\" + file;
  if (path.size() >= MAX_PATH) return QK_E_FILECREATE;
  hr = qkfxstore::WriteFileStaged(path, data, size);
  if (FAILED(hr)) return hr;
  // Reached only after the file was written, so a failed write leaves the former values in the
  // key.
  WriteIdentity(key.key, package);
  RegDeleteValueW(key.key, u"StreamRel");
  return qkfxstore::WriteText(key.key, u"Stream", path) == ERROR_SUCCESS ? S_OK : S_FALSE;
}

// Works out the file's path while the key still exists, deletes the key, then the file, then the
// folder. An error from the last two steps therefore means that the package is already gone from
// the registry and only something on disk remains.
QK_API HRESULT FXPackage_DeletePackage(const GUID* id) {
  if (IsZeroGuid(id)) return E_POINTER;
  std::u16string path;
  bool hasFile = false;
  {
    PackageKey key;
    if (FXPackage_OpenPackageRegKey(id, &key.key, FALSE) != ERROR_SUCCESS) return E_FAIL;
    // Only the type is wanted. Four bytes are enough because ERROR_MORE_DATA still delivers the
    // type.
    BYTE probe[4];
    DWORD type = 0, bytes = sizeof probe;
    const LONG s = RegQueryValueExW(key.key, u"Stream", nullptr, &type, probe, &bytes);
    if (s != ERROR_SUCCESS && s != ERROR_MORE_DATA) return E_FAIL;
    // A refused path leaves hasFile false: the key is deleted, but no file outside the package's
    // own folders is touched.
    if (type == REG_SZ) hasFile = ResolveStreamPath(key.key, *id, true, &path) == StreamPlace::kFile;
  }
  PackageKey root;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kPackageRoot, 0, KEY_ALL_ACCESS, &root.key) != ERROR_SUCCESS) return S_OK;
  const LONG s = RegDeleteTreeW(root.key, GuidText(*id).c_str());
  if (s != ERROR_SUCCESS) return HRESULT_FROM_WIN32(s);
  if (!hasFile) return S_OK;
  if (!DeleteFileW(path.c_str())) return HRESULT_FROM_WIN32(GetLastError());
  // Removes the folder only when it is empty; with other files in it the call fails and that error
  // is the result, though the package file has been deleted.
  if (!RemoveDirectoryW(qkfxstore::FolderPart(path).c_str())) return HRESULT_FROM_WIN32(GetLastError());
  return S_OK;
}

// Gives the package the name in the structure and its file the matching name; the id, and with it
// the key and folder, stays. Type and flags in the structure are not written.
QK_API HRESULT FXPackage_RenamePackage(_fxpackage_data* package) {
  if (!package || IsZeroGuid(&package->id)) return E_POINTER;
  PackageKey key;
  if (FXPackage_OpenPackageRegKey(&package->id, &key.key, FALSE) != ERROR_SUCCESS) return S_FALSE;
  std::u16string stored;
  DWORD type = 0;
  if (qkfxstore::ReadText(key.key, u"Stream", &stored, MAX_PATH * 2, &type) == ERROR_SUCCESS && type == REG_SZ) {
    std::u16string old;
    if (ResolveStreamPath(key.key, package->id, true, &old) == StreamPlace::kFile) {
      std::u16string file = NameOf(package);
      QkValidateFileName(file.data(), TRUE);
      file += kPackageExtension;
      const std::u16string path = OwnFolder(package->id, true) + u"\\" + file;
      bool moved = path.size() < MAX_PATH && qkfxstore::IsBareFileName(file);
      // The same file under its own name stays; another one is copied first, then removed.
      if (moved && !qkfxstore::SamePath(old, path)) {
        // FALSE lets the copy replace a file that already has the new name. The old file is
        // deleted only after a successful copy.
        moved = CopyFileW(old.c_str(), path.c_str(), FALSE) != FALSE;
        if (moved) DeleteFileW(old.c_str());
      }
      if (moved && qkfxstore::WriteText(key.key, u"Stream", path) == ERROR_SUCCESS)
        qkfxstore::WriteText(key.key, u"StreamRel", file);
    }
  }
  // The same cleared 260-character field as in WriteIdentity. It is written whether or not there
  // was a file to rename.
  WCHAR name[260] = {};
  const std::u16string text = NameOf(package);
  std::memcpy(name, text.data(), text.size() * sizeof(WCHAR));
  RegSetValueExW(key.key, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name);
  return S_OK;
}

// ---- the enumerator -------------------------------------------------------------------------------------------
namespace {

// Walks the subkeys of the package root by position, so index_ counts registry keys, not packages
// handed out. It starts with no reference; the QueryInterface in FXPackage_CreateEnumerator takes
// the first. The destructor is private, so that objects end through Release.
class CEnumFXPackages final : public IEnumFXPackages {
 public:
  // Takes over the root key, which the destructor closes.
  explicit CEnumFXPackages(HKEY root) : root_(root) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid != IID_IUnknown && riid != IID_IEnumFXPackages) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IEnumFXPackages*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // Fills as many entries as it can. Unlike the usual COM enumerator it answers S_OK for a partly
  // filled array: asked for 5 with 3 packages left, it gives S_OK and 3, and the next call S_FALSE
  // and 0. Callers have to look at fetched.
  STDMETHOD(Next)(ULONG count, _fxpackage_data* packages, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!packages) return E_POINTER;
    ULONG filled = 0;
    while (filled < count) {
      // Room enough for an id in braces, which takes 38 characters; a key with a name too long for
      // the buffer cannot be a package and is passed over.
      WCHAR name[64];
      DWORD cch = 64;
      const LONG s = RegEnumKeyExW(root_, index_, name, &cch, nullptr, nullptr, nullptr, nullptr);
      if (s == ERROR_NO_MORE_ITEMS) break;
      GUID id{};
      if (s != ERROR_SUCCESS || FAILED(CLSIDFromString(name, &id)) || id == GUID_NULL) {
        ++index_;  // not a package key
        continue;
      }
      const HRESULT hr = FXPackage_GetPackageInfo(&id, &packages[filled]);
      if (FAILED(hr)) {
        // A caller asking for a single package gets the error itself, and the position stays on
        // that entry; in a larger request the entry is passed over.
        if (count == 1) return hr;
        ++index_;
        continue;
      }
      ++index_;
      ++filled;
    }
    if (fetched) *fetched = filled;
    return filled ? S_OK : S_FALSE;
  }
  STDMETHOD(Skip)(ULONG count) override {
    // Counts subkeys, including those Next would pass over, and does not check for the end; a
    // position beyond it makes the following Next answer S_FALSE.
    index_ += count;
    return S_OK;
  }
  STDMETHOD(Reset)() override {
    index_ = 0;
    return S_OK;
  }
  STDMETHOD(Clone)(IEnumFXPackages** clone) override {
    if (clone) *clone = nullptr;
    return E_NOTIMPL;
  }

 private:
  ~CEnumFXPackages() {
    if (root_) RegCloseKey(root_);
  }
  std::atomic<ULONG> refs_{0};
  DWORD index_ = 0;
  HKEY root_ = nullptr;
};

}  // namespace

QK_API HRESULT FXPackage_CreateEnumerator(IEnumFXPackages** enumerator) {
  if (!enumerator) return E_POINTER;
  *enumerator = nullptr;
  HKEY root = nullptr;
  // The root is made when it does not exist yet, so a user without packages gets an empty
  // enumeration instead of an error.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kPackageRoot, 0, KEY_READ, &root) != ERROR_SUCCESS &&
      RegCreateKeyExW(HKEY_CURRENT_USER, kPackageRoot, 0, nullptr, 0, KEY_READ, nullptr, &root, nullptr) !=
          ERROR_SUCCESS)
    return E_FAIL;
  auto* e = new (std::nothrow) CEnumFXPackages(root);
  if (!e) {
    // No enumerator exists to own the key at this point, so it is closed here.
    RegCloseKey(root);
    return E_OUTOFMEMORY;
  }
  return e->QueryInterface(IID_IEnumFXPackages, reinterpret_cast<void**>(enumerator));
}

// ---- chain blocks ----------------------------------------------------------------------------------------------
QK_API HRESULT QkGraph_SaveToStream(IPersistStream* chain, IStream* stream) {
  if (!chain || !stream) return E_POINTER;
  ChainPersist persist(chain);
  if (!persist.Usable()) return E_NOINTERFACE;
  CLSID clsid{};
  HRESULT hr = persist.GetClassID(&clsid);
  if (FAILED(hr)) return hr;
  hr = WriteClassStm(stream, clsid);
  if (FAILED(hr)) return hr;
  return persist.Save(stream, TRUE);
}

// Takes report before reset, the opposite order to FXPackage_LoadPackage. The result of Load is
// passed on, so a success code other than S_OK reaches the caller together with a chain; after a
// failure *chain is null.
QK_API HRESULT QkGraph_CreateFromStream(IQKGraphBuilder** chain, IStream* stream, BOOL report, BOOL reset) {
  if (!chain) return E_POINTER;
  *chain = nullptr;
  if (!stream) return E_POINTER;
  CLSID clsid{};
  // The id is not used, but it must be read so that the stream stands at the chain's data.
  HRESULT hr = ReadClassStm(stream, &clsid);
  if (FAILED(hr)) return hr;
  // Whatever class the stream names, the chain made is ours.
  IQKGraphBuilder* made = nullptr;
  hr = QkAudio_CreateGraphObject(&made);
  if (FAILED(hr)) return hr;
  const DWORD oldReport = made->SetReportLoadErrors(report);
  const DWORD oldReset = made->SetResetOnLoadFailure(reset);
  hr = made->Load(stream);
  // Put back before the chain is handed out, so the choices made for this load do not stick to it.
  made->SetReportLoadErrors(oldReport);
  made->SetResetOnLoadFailure(oldReset);
  if (FAILED(hr)) {
    made->Release();
    return hr;
  }
  *chain = made;
  return hr;
}

QK_API HRESULT QkGraph_SaveToMem(IPersistStream* chain, BYTE** block, DWORD* size) {
  // Both results are cleared before the arguments are checked, so they are defined after every
  // failure.
  if (block) *block = nullptr;
  if (size) *size = 0;
  if (!chain || !block || !size) return E_POINTER;
  std::string bytes;
  const HRESULT hr = BuildBlock(chain, &bytes);
  if (FAILED(hr)) return hr;
  // This memory passes to the caller on success.
  auto* p = static_cast<BYTE*>(qk::GlobalAllocLocked(bytes.size()));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, bytes.data(), bytes.size());
  *block = p;
  *size = DWORD(bytes.size());
  return S_OK;
}

QK_API HRESULT QkGraph_CreateFromMem(IQKGraphBuilder** chain, const BYTE* block, DWORD, BOOL report) {
  if (!chain) return E_POINTER;
  *chain = nullptr;
  if (!block) return E_POINTER;
  IStream* stream = nullptr;
  HRESULT hr = BlockStream(block, &stream);
  if (FAILED(hr)) return hr;
  // The stream holds its own copy of the data, so the block may be let go once this returns.
  hr = QkGraph_CreateFromStream(chain, stream, report, FALSE);
  stream->Release();
  return hr;
}

// Builds a temporary chain and loads the whole block to learn its name. When the chain does not
// load, its description is given instead and the result is still S_OK; failures come only from the
// arguments, the block's head or making the chain.
QK_API HRESULT QkGraph_GetNameFromMem(const BYTE* block, DWORD, LPWSTR name, DWORD size) {
  if (!block || !name) return E_POINTER;
  IStream* stream = nullptr;
  HRESULT hr = BlockStream(block, &stream);
  if (FAILED(hr)) return hr;
  CLSID clsid{};
  hr = ReadClassStm(stream, &clsid);
  IQKGraphBuilder* made = nullptr;
  if (SUCCEEDED(hr)) hr = QkAudio_CreateGraphObject(&made);
  if (FAILED(hr)) {
    stream->Release();
    return hr;
  }
  // Cleared first, so a call that writes nothing gives an empty name.
  WCHAR text[256] = {};
  hr = made->Load(stream);
  if (SUCCEEDED(hr)) {
    made->GetName(text);
  } else {
    made->GetDescription(text);
    hr = S_OK;
  }
  text[255] = 0;
  // The size counts the terminator: 10 copies at most 9 characters. It is capped at 256, the size
  // of the local text, and 0 writes nothing.
  if (size >= 1) lstrcpynW(name, text, int(size > 256 ? 256 : size));
  made->Release();
  stream->Release();
  return hr;
}

// Writes at the handle's present position and leaves the handle open for the caller. The count of
// bytes written is reported even when the write fell short, which is itself QK_E_FILEWRITE.
QK_API HRESULT QkGraph_SaveToFile(IPersistStream* chain, HANDLE file, DWORD* written) {
  if (written) *written = 0;
  if (!chain || !file || file == INVALID_HANDLE_VALUE) return E_POINTER;
  std::string bytes;
  const HRESULT hr = BuildBlock(chain, &bytes);
  if (FAILED(hr)) return hr;
  DWORD done = 0;
  const BOOL ok = WriteFile(file, bytes.data(), DWORD(bytes.size()), &done, nullptr);
  if (written) *written = done;
  return ok && done == bytes.size() ? S_OK : QK_E_FILEWRITE;
}

// Reads one block from the present position. S_FALSE means that no full length could be read, as
// at the end of the file. After a complete read the position is just behind the block, so blocks
// written one after another can be read the same way.
QK_API HRESULT QkGraph_CreateFromFile(IQKGraphBuilder** chain, HANDLE file) {
  if (!chain) return E_POINTER;
  *chain = nullptr;
  if (!file || file == INVALID_HANDLE_VALUE) return E_POINTER;
  DWORD n = 0, got = 0;
  if (!ReadFile(file, &n, 4, &got, nullptr) || got != 4) return S_FALSE;
  if (n < sizeof(CLSID)) return E_INVALIDARG;
  // The length comes from the file: no more than what is left of it.
  LARGE_INTEGER size{}, zero{}, at{};
  // Moving by zero only asks for the position. With a file of 120 bytes and the length read from
  // its start, 116 are left: a length of 116 passes, 117 is QK_E_FILEREAD, and nothing has been
  // allocated for it yet.
  if (!GetFileSizeEx(file, &size) || !SetFilePointerEx(file, zero, &at, FILE_CURRENT) ||
      ULONGLONG(size.QuadPart - at.QuadPart) < n)
    return QK_E_FILEREAD;
  std::string data;
  // The string throws when memory runs out; caught here, so that the caller sees an HRESULT and no
  // exception leaves the function.
  try {
    data.resize(n);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  if (!ReadFile(file, data.data(), n, &got, nullptr) || got != n) return QK_E_FILEREAD;
  IStream* stream = nullptr;
  HRESULT hr = qkfxstore::NewMemoryStream(&stream);
  if (FAILED(hr)) return hr;
  ULONG written = 0;
  hr = stream->Write(data.data(), n, &written);
  if (SUCCEEDED(hr)) hr = RewindStream(stream);
  // Neither error reports nor a reset on failure are asked for, and this function gives its caller
  // no way to choose them.
  if (SUCCEEDED(hr)) hr = QkGraph_CreateFromStream(chain, stream, FALSE, FALSE);
  stream->Release();
  return hr;
}
