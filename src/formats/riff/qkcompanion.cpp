// Companion files (see qkcompanion.h).
#include "formats/riff/qkcompanion.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/qkpath.h"
#include "base/qkresult.h"
#include "formats/riff/qkmetafile.h"

namespace {

using WString = std::basic_string<WCHAR>;

constexpr int kMaxChars = 259;

const LPCWSTR kProxyExts[] = {u".qkap0", u".qkap1", u".qkap2", u".qkap3", u".qkap4", u".qkap5", u".qkap6",
                              u".qkap7", u".qkap8", u".qkap9", u".qkvp0", u".qkvp1", u".qkvp2", u".qkvp3",
                              u".qkvp4", u".qkvp5", u".qkvp6", u".qkvp7", u".qkvp8", u".qkvp9"};
const LPCWSTR kCompanionExts[] = {u".qkk",  u".qkk0", u".qkk1", u".qkk2", u".qkk3", u".qkk4", u".qkk5", u".qkk6",
                                  u".qkk7", u".qkk8", u".qkk9", u".qkl",  u".qkvx", u".scc",  u".qkxt"};

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/' || c == u':'; }

struct SplitPath {
  WString folder, name, ext;
};
SplitPath Split(const WString& path) {
  size_t nameAt = 0;
  for (size_t i = 0; i < path.size(); ++i)
    if (IsSeparator(path[i])) nameAt = i + 1;
  SplitPath s;
  s.folder = path.substr(0, nameAt);
  const size_t dot = path.rfind(u'.');
  if (dot != WString::npos && dot >= nameAt) {
    s.name = path.substr(nameAt, dot - nameAt);
    s.ext = path.substr(dot);
  } else {
    s.name = path.substr(nameAt);
  }
  return s;
}

bool SameText(const WString& a, LPCWSTR b) { return lstrcmpiW(a.c_str(), b) == 0; }

DWORD Attributes(const WString& path) { return GetFileAttributesW(path.c_str()); }
bool IsFile(const WString& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A companion's name in one of the two forms: the extension dropped (folder + name + companion) or
// the companion appended to the whole path.
WString CompanionName(const WString& media, LPCWSTR companion, bool dropped) {
  if (!dropped) return media + companion;
  const SplitPath s = Split(media);
  return s.folder + s.name + companion;
}
bool IsWav(const WString& media) { return SameText(Split(media).ext, u".wav"); }
bool IsSidecarExt(LPCWSTR ext) { return lstrcmpiW(ext, u".qkl") == 0; }

// A sidecar (a RIFF form of type "QKPL") that names another media file than `media`.
bool SidecarOfAnother(const WString& media, const WString& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BYTE head[12] = {};
  DWORD got = 0;
  const bool sidecar = ReadFile(h, head, sizeof head, &got, nullptr) && got == sizeof head &&
                       std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "QKPL", 4) == 0;
  CloseHandle(h);
  return sidecar && !QkFMMeta_IsMetaFile(media.c_str(), path.c_str());
}

// One companion found beside the old media file: its path, and its name for the renamed media file.
struct CompanionFile {
  WString path;
  WString renamed;
};

// Every existing companion of `media` in list order, with its name beside `renamed` (when given), by
// the same rules. A companion's name drops the media file's extension for a ".wav" file and appends
// to the whole path otherwise. The sidecar is also looked for under its other name: for a ".wav"
// file the whole path with ".qkl" (the name the metadata writers give it), for others the older
// name without the extension, taken only when it names the media file. A ".wav" file's sidecar
// without its extension is passed over when it names another media file (whose older sidecar name
// it also is).
void FindCompanions(const WString& media, const WString* renamed, std::vector<CompanionFile>* out) {
  auto add = [&](const WString& path, const WString& to) { out->push_back({path, to}); };
  for (LPCWSTR proxyExt : kProxyExts) {
    const WString proxy = media + proxyExt;
    if (!IsFile(proxy)) continue;
    add(proxy, renamed ? *renamed + proxyExt : WString());
    for (LPCWSTR ext : kCompanionExts) {
      const WString c = proxy + ext;
      if (IsFile(c)) add(c, renamed ? *renamed + proxyExt + ext : WString());
    }
  }
  const bool wav = IsWav(media);
  for (LPCWSTR ext : kCompanionExts) {
    std::vector<bool> forms{wav};
    const bool sidecar = IsSidecarExt(ext);
    if (sidecar && CompanionName(media, ext, true) != CompanionName(media, ext, false)) forms.push_back(!wav);
    for (bool dropped : forms) {
      const WString name = CompanionName(media, ext, dropped);
      if (!IsFile(name)) continue;
      if (sidecar && dropped) {
        const bool owned = QkFMMeta_IsMetaFile(media.c_str(), name.c_str()) != FALSE;
        if (wav ? SidecarOfAnother(media, name) : !owned) continue;
      }
      add(name, renamed ? CompanionName(*renamed, ext, dropped) : WString());
    }
  }
}

void EmptyList(tQKLIST* list) {
  if (list->itemCount > 0) QkList_DeleteList(list, 0, list->itemCount, FALSE);
}

// Appends one fixed record (a heap list allocates it; an item list stores it by value).
HRESULT AppendRecord(tQKLIST* list, const BYTE* record, SIZE_T bytes) {
  INT index = -1;
  if (list->options & QKLIST_HEAPITEMS) return QkList_AllocAndInsertItem(list, record, bytes, -1, &index);
  if (list->itemSize != bytes) return E_INVALIDARG;
  return QkList_InsertList(list, -1, record, 1);
}

// A record holding paths of at most 259 characters each (false when one is longer).
bool PutPath(BYTE* record, const WString& path) {
  if (path.size() > size_t(kMaxChars)) return false;
  std::memcpy(record, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return true;
}

const WCHAR* RecordPath(tQKLIST* list, int index, int which) {
  const BYTE* record = (list->options & QKLIST_HEAPITEMS) ? reinterpret_cast<BYTE**>(list->items)[index]
                                                          : list->items + SIZE_T(index) * list->itemSize;
  return reinterpret_cast<const WCHAR*>(record + which * QK_RELATEDFILE_BYTES);
}

// A path read from a record: at most 259 characters, terminated inside the record.
WString RecordText(tQKLIST* list, int index, int which) {
  const WCHAR* p = RecordPath(list, index, which);
  size_t n = 0;
  while (n < size_t(kMaxChars) && p[n]) ++n;
  return WString(p, n);
}

bool EndsWithSidecarExt(const WString& path) {
  const SplitPath s = Split(path);
  return SameText(s.ext, u".qkl");
}

bool RecordListUsable(tQKLIST* list, SIZE_T bytes) {
  return (list->options & QKLIST_HEAPITEMS) || list->itemSize == bytes;
}

}  // namespace

QK_API HRESULT QkFillRelatedExtsList(tQKLIST* list) {
  if (!list) return E_INVALIDARG;
  auto add = [&](LPCWSTR ext) -> HRESULT {
    // Binary search of the case-blind order.
    int lo = 0, hi = list->itemCount;
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      const LPCWSTR item = reinterpret_cast<LPCWSTR*>(list->items)[mid];
      const int c = lstrcmpiW(item, ext);
      if (c == 0) return S_OK;
      if (c < 0) lo = mid + 1;
      else hi = mid;
    }
    INT index = -1;
    return QkList_AllocAndInsertItem(list, ext, (lstrlenW(ext) + 1) * sizeof(WCHAR), lo, &index);
  };
  for (LPCWSTR ext : kProxyExts) QK_TRY(add(ext));
  for (LPCWSTR ext : kCompanionExts) QK_TRY(add(ext));
  return S_OK;
}

QK_API HRESULT QkFillRelatedFilenamesList(tQKLIST* list, LPCWSTR mediaPath, BOOL clear) {
  if (!list || !mediaPath) return E_INVALIDARG;
  if (!RecordListUsable(list, QK_RELATEDFILE_BYTES)) return E_INVALIDARG;
  if (clear) EmptyList(list);
  const WString media(mediaPath);
  const DWORD a = Attributes(media);
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return S_FALSE;
  if (a == INVALID_FILE_ATTRIBUTES) return QK_E_NOTFOUND;
  std::vector<CompanionFile> found;
  FindCompanions(media, nullptr, &found);
  for (const CompanionFile& f : found) {
    BYTE record[QK_RELATEDFILE_BYTES] = {};
    if (!PutPath(record, f.path)) {
      EmptyList(list);
      return QK_E_BADFILENAME;
    }
    QK_TRY(AppendRecord(list, record, sizeof record));
  }
  return S_OK;
}

QK_API HRESULT QkFillRenameFilenamesList(tQKLIST* list, LPCWSTR oldPath, LPCWSTR newPath) {
  if (!list || !oldPath || !newPath) return E_INVALIDARG;
  if (!RecordListUsable(list, QK_RENAMEPAIR_BYTES)) return E_INVALIDARG;
  EmptyList(list);
  const WString from(oldPath), to(newPath);
  const DWORD a = Attributes(from);
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return S_FALSE;
  if (a == INVALID_FILE_ATTRIBUTES) return QK_E_NOTFOUND;
  if (Attributes(to) != INVALID_FILE_ATTRIBUTES) return QK_E_FILEEXISTS;
  if (to.size() >= size_t(kMaxChars)) return QK_E_BADFILENAME;
  const SplitPath s = Split(to);
  WString name = s.name + s.ext;
  if (name.empty() || !QkValidateFileName(name.data(), FALSE)) return QK_E_BADFILENAME;
  // The companions keep the old media file's folder and extension and take the new name.
  const SplitPath old = Split(from);
  const WString renamed = old.folder + s.name + old.ext;
  std::vector<CompanionFile> found;
  FindCompanions(from, &renamed, &found);
  for (const CompanionFile& f : found) {
    BYTE record[QK_RENAMEPAIR_BYTES] = {};
    if (!PutPath(record, f.path) || !PutPath(record + QK_RELATEDFILE_BYTES, f.renamed)) {
      EmptyList(list);
      return QK_E_BADFILENAME;
    }
    QK_TRY(AppendRecord(list, record, sizeof record));
  }
  return S_OK;
}

QK_API HRESULT QkRenameChangeAttachedFilenameMeta(tQKLIST* list, LPCWSTR mediaPath) {
  if (!list || !mediaPath) return E_INVALIDARG;
  if (!RecordListUsable(list, QK_RENAMEPAIR_BYTES)) return E_INVALIDARG;
  HRESULT result = S_OK;
  for (int i = 0; i < list->itemCount; ++i) {
    const WString renamed = RecordText(list, i, 1);
    if (!EndsWithSidecarExt(renamed)) continue;
    if (!IsFile(renamed)) {
      result = QK_E_NOTFOUND;
      continue;
    }
    const HRESULT hr = QkFMMeta_ChangeAttachedFilename(renamed.c_str(), mediaPath);
    if (FAILED(hr)) result = hr;
  }
  return result;
}

QK_API HRESULT QkRenameChangeAttachedFilenameMeta(tQKLIST* list) {
  if (!list) return E_INVALIDARG;
  if (!RecordListUsable(list, QK_RENAMEPAIR_BYTES)) return E_INVALIDARG;
  HRESULT result = S_OK;
  for (int a = 0; a < list->itemCount; ++a) {
    const WString media = RecordText(list, a, 1);
    const WString sidecars[2] = {CompanionName(media, u".qkl", false), CompanionName(media, u".qkl", true)};
    for (int b = 0; b < list->itemCount; ++b) {
      const WString candidate = RecordText(list, b, 1);
      bool match = false;
      for (const WString& s : sidecars) match |= lstrcmpiW(s.c_str(), candidate.c_str()) == 0;
      if (!match || a == b) continue;
      if (!IsFile(media) || !IsFile(candidate)) {
        result = QK_E_FILEOPEN;
        continue;
      }
      const HRESULT hr = QkFMMeta_ChangeAttachedFilename(candidate.c_str(), media.c_str());
      if (FAILED(hr)) result = hr;
    }
  }
  return result;
}
