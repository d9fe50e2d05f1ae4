// Plug-in discovery and its cache (see qkfiodiscovery.h).
#include "shared/filemng/qkfiodiscovery.h"

#include <stdlib.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <cwctype>
#include <string>

#include "base/qkfileops.h"
#include "base/qklang.h"
#include "base/qkpath.h"
#include "base/qkstartup.h"
#include "platform/qkext.h"

namespace {

// One record describes one plug-in class of one library, or the library itself while its classes
// are not known. The plug-in list holds pointers to records; the record flagged
// QKFIO_PRF_FIRSTOFLIB leads its library, and the library's other classes follow it directly.
// Reading, querying and writing the cache all rely on that order.
typedef _QKFIO_PLUGIN_RECORD Record;

// Counts successful loads over the life of the process. Freeing a library does not lower it, so it
// is a total, not the number of libraries held now.
std::atomic<LONG> g_loads{0};
WCHAR g_configFolder[260];
// Filled together by QkFio_InitPluginCacheNames. An empty g_cacheFolder means that this has not
// happened yet, so the folder must never be left empty once the names are set.
WCHAR g_cacheFolder[260], g_cacheName[260], g_settingsFolder[260], g_settingsName[260];
BOOL g_cacheInProfile, g_settingsInProfile;

// ---- class-id tables ----------------------------------------------------------------------

#define G(l, w1, w2, b1, b2) GUID{l, w1, w2, {b1, b2, 0, 0, 0, 0, 0, 0}}
#define T(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) GUID{l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
// Supplies the last six bytes that these table entries share. Match10 does not compare those
// bytes, so they have no influence on a lookup.
#define A(l, w1, w2, b1, b2) T(l, w1, w2, b1, b2, 0x00, 0xAA, 0x00, 0x6B, 0xA2, 0xBA)

// Classes that get a record but are flagged as ignored. The cache reader does not load their data,
// and the class query does not count them as usable.
const GUID kIgnore[] = {
    A(0xB50802D8, 0x9917, 0x11D3, 0x8A, 0xB7), A(0xFBBDA1DC, 0x3D4B, 0x11D4, 0x8B, 0x33),
    A(0xC70B096E, 0x3E7E, 0x4F62, 0x8E, 0x1A), A(0x00ADFBF2, 0x9D28, 0x11D3, 0xBB, 0x2E),
    A(0xF95CD890, 0x9D37, 0x11D3, 0xBB, 0x2E), A(0xD6C9703A, 0x3257, 0x11D4, 0x8B, 0x2F),
    A(0x52EEE45E, 0xD508, 0x11D3, 0x8A, 0xC5), A(0xB014DC30, 0xE11C, 0x4BB0, 0x91, 0x1A),
    A(0x3FA1F53B, 0x94DE, 0x4FA2, 0x96, 0x4E), A(0xDDDB20E0, 0x9EAE, 0x11D3, 0xBB, 0x2E),
    A(0x85CB92DF, 0x8309, 0x42F2, 0xAD, 0x61), A(0xBED0EF76, 0x8D70, 0x11D3, 0xBB, 0x2C),
    A(0x2C518B09, 0x194C, 0x41DC, 0xAB, 0x2F), A(0xE0859D08, 0x1DF5, 0x4E63, 0x80, 0xDE),
    A(0x72961476, 0x42F6, 0x4C58, 0xAE, 0x29), A(0x1A25D1F1, 0x3EDA, 0x4A4D, 0xA5, 0xE3)};
// Written with zeros in the last six bytes, which works only because IndexOf compares ten bytes.
// An id that is also in kIgnore is not treated as a startup class, since AtStartup tests kIgnore
// first.
const GUID kStartup[] = {G(0xDDDB20E0, 0x9EAE, 0x11D3, 0xBB, 0x2E), G(0x85CB92DF, 0x8309, 0x42F2, 0xAD, 0x61),
                         G(0x4A5BFB35, 0x1417, 0x4785, 0x9E, 0x4E)};
// Order is meaning here: the position decides the rank, from 52 for the first entry down to 1 for
// the last. Inserting or moving an entry shifts the rank of its neighbours.
const GUID kReaderRank[] = {
    A(0x5A8D382F, 0xEF79, 0x4647, 0xA2, 0xF8), A(0x2611DA5E, 0xFE84, 0x11D3, 0x8B, 0x09),
    A(0xBB9E52AD, 0xA6A5, 0x11D3, 0x8C, 0xCB), A(0xC6D72CA1, 0xC847, 0x11D3, 0xA4, 0x84),
    A(0xE3CA6330, 0xD08E, 0x475B, 0x8B, 0xC3), A(0x3909B5B7, 0xB9B1, 0x4290, 0x91, 0x92),
    A(0xAEB1C9FC, 0x78EA, 0x4AB1, 0xAA, 0xE7), A(0x6DA7265D, 0xDFB0, 0x4CFA, 0xA4, 0x4B),
    A(0xCED44F50, 0x8025, 0x44DB, 0xB2, 0xA5), A(0x52CC9A77, 0x17E5, 0x4D66, 0x8E, 0x24),
    A(0x52BAE11E, 0xDFBA, 0x4560, 0xA7, 0x12), A(0x79A79077, 0xCBAD, 0x4C7C, 0xAB, 0xCB),
    A(0xA1CA2955, 0x18E5, 0x4B16, 0x8C, 0x31), A(0x21612A34, 0x6CA9, 0x4794, 0xAF, 0x00),
    A(0x63A036EA, 0x7657, 0x4E2A, 0x89, 0xDB), A(0x145D078B, 0x8A70, 0x46A8, 0xAC, 0xF1),
    A(0xFCDE3D2E, 0xD156, 0x41E5, 0x80, 0xC2), A(0xD39B076E, 0xC932, 0x4AFC, 0x88, 0xF8),
    A(0xCB705425, 0xCC6B, 0x4599, 0xB8, 0x81), A(0x5864F4AB, 0x9C3B, 0x41DD, 0x9C, 0x11),
    A(0x34EFD06F, 0xE6D9, 0x4712, 0x8C, 0x22), A(0x8FC5383D, 0x504B, 0x49BB, 0x9D, 0xDF),
    A(0x16446E8C, 0x5714, 0x4366, 0x97, 0xBB), A(0x100FDAE0, 0x39FA, 0x4914, 0x87, 0xD9),
    A(0x9A0F5E97, 0x97AE, 0x4BE8, 0x95, 0x60), A(0x9ADE0F71, 0x2E82, 0x4A7C, 0x8D, 0xB3),
    A(0x341D000D, 0x95CA, 0x458A, 0xAC, 0x65), T(0xEAFDA37F, 0x9595, 0x46EF, 0x82, 0x3D, 0xB0, 0x87, 0xEC, 0xAA, 0x70, 0x4D),
    A(0x5D9E52AD, 0xA6A5, 0x11D3, 0x8C, 0xCB), A(0x5DCE1329, 0xAD92, 0x11D3, 0x8C, 0xD2),
    A(0xFECE1329, 0xAD92, 0x11D3, 0x8C, 0xD2), A(0x5596A08C, 0xB1C7, 0x409A, 0xA3, 0xD3),
    A(0x3EBDD682, 0xEEBB, 0x11D3, 0xA5, 0x70), A(0x9EEB9CE1, 0xF43D, 0x11D3, 0xA5, 0x70),
    A(0x36D420C0, 0xE955, 0x11D3, 0xA0, 0xA8), A(0x6943B620, 0xF50A, 0x11D3, 0xA0, 0xB7),
    A(0x899D6EB0, 0xB309, 0x11D3, 0x8A, 0xBB), A(0x899D6EB3, 0xB309, 0x11D3, 0x8A, 0xBB),
    T(0x08BB5FBF, 0x4428, 0x4DE6, 0xA9, 0x5B, 0x41, 0xD6, 0xF6, 0x85, 0xFD, 0xAD),
    A(0x3EBDD682, 0xF43D, 0x11D4, 0xAA, 0xF6), A(0xEB0408E1, 0x6492, 0x11D4, 0xAA, 0xF6),
    A(0xA90D17B8, 0xA8E4, 0x11D3, 0x8C, 0xCE), A(0x13EEFCAF, 0x678C, 0x4C6D, 0xAA, 0xC1),
    A(0xBEADD1C1, 0xCB7D, 0x11D4, 0xB2, 0x6A), A(0x97D2FCE4, 0xD25F, 0x11D4, 0xB2, 0x6A),
    A(0xC1FD3D03, 0xD1E2, 0x11D4, 0xB2, 0x6A), A(0x97D2FCE1, 0xD25F, 0x11D4, 0xB2, 0x6A),
    A(0xEAEC8DC2, 0x88E7, 0x11D4, 0x8D, 0x24), A(0x25EE0416, 0x605B, 0x406C, 0xA5, 0x19),
    A(0xC8783FB0, 0x2520, 0x49AE, 0x9A, 0xD4), A(0xABD1218C, 0xB335, 0x4343, 0xB5, 0x78),
    A(0x04B85A64, 0xC875, 0x4A8D, 0xBC, 0xF8)};
// Ranked below classes that are in neither table. The first entry gets -1 and the fifth -5, so a
// later entry sorts further back.
const GUID kReaderDemoted[] = {A(0xE61EEE69, 0x6229, 0x40CC, 0xAE, 0x46), A(0xA65FA79B, 0x2D2C, 0x42BD, 0xBA, 0xB2),
                               A(0xF009FBF0, 0xB1A6, 0x11D3, 0xBB, 0x34), A(0xADD461A1, 0x40AA, 0x47D2, 0xB2, 0x08),
                               A(0xDF171157, 0x6AAF, 0x4071, 0xA7, 0x4D)};
const GUID kRendererRank[] = {
    A(0x5A8D382F, 0xEF79, 0x4647, 0xA2, 0xF8), A(0xC6D72CA1, 0xC847, 0x11D3, 0xA4, 0x84),
    A(0xBB9E52AD, 0xA6A5, 0x11D3, 0x8C, 0xCB), A(0xFECE1329, 0xAD92, 0x11D3, 0x8C, 0xD2),
    A(0xAEB1C9FC, 0x78EA, 0x4AB1, 0xAA, 0xE7), A(0x6DA7265D, 0xDFB0, 0x4CFA, 0xA4, 0x4B),
    A(0xCED44F50, 0x8025, 0x44DB, 0xB2, 0xA5), A(0x52CC9A77, 0x17E5, 0x4D66, 0x8E, 0x24),
    A(0x100FDAE0, 0x39FA, 0x4914, 0x87, 0xD9), A(0x9A0F5E97, 0x97AE, 0x4BE8, 0x95, 0x60),
    A(0x9ADE0F71, 0x2E82, 0x4A7C, 0x8D, 0xB3), A(0x341D000D, 0x95CA, 0x458A, 0xAC, 0x65),
    T(0xEAFDA37F, 0x9595, 0x46EF, 0x82, 0x3D, 0xB0, 0x87, 0xEC, 0xAA, 0x70, 0x4D),
    A(0xE3CA6330, 0xD08E, 0x475B, 0x8B, 0xC3), A(0x3909B5B7, 0xB9B1, 0x4290, 0x91, 0x92),
    A(0x145D078B, 0x8A70, 0x46A8, 0xAC, 0xF1), A(0x52BAE11E, 0xDFBA, 0x4560, 0xA7, 0x12),
    A(0x79A79077, 0xCBAD, 0x4C7C, 0xAB, 0xCB), A(0xA1CA2955, 0x18E5, 0x4B16, 0x8C, 0x31),
    A(0x21612A34, 0x6CA9, 0x4794, 0xAF, 0x00), A(0x63A036EA, 0x7657, 0x4E2A, 0x89, 0xDB),
    A(0xFCDE3D2E, 0xD156, 0x41E5, 0x80, 0xC2), A(0xD39B076E, 0xC932, 0x4AFC, 0x88, 0xF8),
    A(0xCB705425, 0xCC6B, 0x4599, 0xB8, 0x81), A(0x5864F4AB, 0x9C3B, 0x41DD, 0x9C, 0x11),
    A(0xABD1218C, 0xB335, 0x4343, 0xB5, 0x78), A(0x9DAB86DF, 0x08C7, 0x4F29, 0xA2, 0xF7),
    A(0xADD461A1, 0x40AA, 0x47D2, 0xB2, 0x08), A(0x85CB92DF, 0x8309, 0x42F2, 0xAD, 0x61)};
const GUID kRendererDemoted[] = {A(0x2611DA5E, 0xFE84, 0x11D3, 0x8B, 0x09), A(0x7EC4F92B, 0x7ECA, 0x41E1, 0x80, 0x7B)};
// The rank functions subtract the index from the literals 52 and 29. Changing a table's length
// without changing its literal would give wrong ranks, and this stops the build first.
static_assert(sizeof kReaderRank / sizeof(GUID) == 52 && sizeof kRendererRank / sizeof(GUID) == 29);

// Ten bytes cover the first three GUID fields (4 + 2 + 2) and the first two bytes of the last one.
// Ids that differ only in the final six bytes count as equal.
bool Match10(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, 10) == 0; }
template <size_t N>
int IndexOf(const GUID (&table)[N], const GUID& id) {
  for (size_t i = 0; i < N; ++i)
    if (Match10(table[i], id)) return int(i);
  return -1;
}
bool Ignored(const GUID& id) { return IndexOf(kIgnore, id) >= 0; }
bool AtStartup(const GUID& id) { return !Ignored(id) && IndexOf(kStartup, id) >= 0; }
bool IsNull(const GUID& id) { return id == GUID{}; }

// ---- texts and paths --------------------------------------------------------------------------

size_t Len(LPCWSTR s) { return s ? std::char_traits<char16_t>::length(s) : 0; }
// Cuts the text to cap - 1 characters and always terminates it; with a cap of 260 at most 259
// characters survive. The cap must be at least 1, because cap - 1 is unsigned and would wrap at 0.
// Source and destination must not overlap.
void Copy(LPWSTR dest, LPCWSTR src, size_t cap) {
  size_t n = std::min(Len(src), cap - 1);
  std::memcpy(dest, src, n * sizeof(WCHAR));
  dest[n] = 0;
}
// The copy comes from malloc and is released with free. Null comes back both for a null text and
// for lack of memory, so callers that need to tell them apart look at the source too.
LPWSTR Dup(LPCWSTR s) {
  if (!s) return nullptr;
  size_t n = Len(s);
  LPWSTR d = static_cast<LPWSTR>(malloc((n + 1) * sizeof(WCHAR)));
  if (d) std::memcpy(d, s, (n + 1) * sizeof(WCHAR));
  return d;
}
// Points into the given text, so the result lives only as long as that text. A colon also ends the
// folder part: "C:a.dll" gives "a.dll".
LPCWSTR FileNameOf(LPCWSTR path) {
  LPCWSTR name = path;
  for (LPCWSTR p = path; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
  return name;
}
// Looks at the file name only, so a dot in a folder name does not count: "C:\v1.2\codec" has no
// extension.
bool HasExtension(LPCWSTR path) {
  for (LPCWSTR p = FileNameOf(path); *p; ++p)
    if (*p == '.') return true;
  return false;
}
// Trailing separators are removed, so callers add their own: "C:\a.dll" gives "C:". A bare file
// name gives an empty folder.
std::u16string FolderOf(LPCWSTR path) {
  LPCWSTR name = FileNameOf(path);
  std::u16string folder(path, name - path);
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder;
}
// The library section: the library's file name without its extension.
std::u16string SectionOf(LPCWSTR path) {
  std::u16string name = FileNameOf(path);
  size_t dot = name.rfind(u'.');
  if (dot != std::u16string::npos) name.resize(dot);
  return name;
}
// The braced text takes 38 characters and a terminator, which fits the 40.
std::u16string GuidText(const GUID& id) {
  WCHAR text[40];
  StringFromGUID2(id, text, 40);
  return text;
}
// Null and empty texts are refused without touching *id. After a failed parse the callers here do
// not rely on what *id holds: they drop the merit or reset the class id.
bool ParseGuid(LPCWSTR text, GUID* id) { return text && *text && SUCCEEDED(CLSIDFromString(text, id)); }

// The host path with links resolved, or empty when it does not name an existing file or folder.
std::string Canonical(LPCWSTR path) {
  char native[4096];
  DWORD n = QkPlat_ToNativePath(path, native, sizeof native);
  if (n == 0 || n >= sizeof native) return {};
  char* real = realpath(native, nullptr);
  if (!real) return {};
  std::string result(real);
  free(real);
  return result;
}
std::u16string FromNative(const std::string& native) {
  WCHAR buffer[4096];
  DWORD n = QkPlat_FromNativePath(native.c_str(), buffer, 4096);
  if (n == 0 || n >= 4096) return {};
  return buffer;
}
// A preload name: a plain file name, no folder part, no pattern, not "." or "..".
bool PlainName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c < 0x20) return false;
  return true;
}
// The file of the folder whose name equals this one without regard to case (names in the cache
// come from a system whose file names ignore case); the name itself when none does.
std::u16string NameInFolder(const std::u16string& folder, const std::u16string& name) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((folder + u"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return name;
  std::u16string match = name;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && lstrcmpiW(found.cFileName, name.c_str()) == 0) {
      match = found.cFileName;
      if (match == name) break;  // an exact match wins over others that differ in case
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return match;
}

// The library a preload name stands for: the file of that name in the folder (`root`: the
// folder's canonical path), by its canonical path, or empty when it is missing or its links lead
// outside the folder.
std::u16string PreloadPath(const std::u16string& folder, const std::string& root, const std::u16string& name) {
  if (root.empty()) return {};
  // The links are resolved before the folder test, so the test sees where the file really is. With
  // root "/p/plug", a file "/p/plug-in/x.dll" starts with the same seven characters but fails,
  // because the next one is '-' and not '/'.
  const std::string real = Canonical((folder + u"\\" + NameInFolder(folder, name)).c_str());
  // Inside the folder: the canonical folder plus a separator, never a bare prefix.
  if (real.size() <= root.size() + 1 || real.compare(0, root.size(), root) != 0 || real[root.size()] != '/')
    return {};
  return FromNative(real);
}

Record* NewRecord() {
  // GPTR gives zeroed memory, so all owned pointers start as null and QkFio_FreePluginRecord can
  // take the record at any stage. It must be released there with GlobalFree, while the texts
  // inside it belong to malloc and free.
  Record* r = static_cast<Record*>(GlobalAlloc(GPTR, sizeof(Record)));
  if (r) {
    r->dwSize = QKFIO_PLUGIN_RECORD_SIZE;
    r->dwTag = QKFIO_RECORD_TAG;
  }
  return r;
}
// A copy that owns nothing of the original: owned members duplicated or cleared.
Record* CopyRecord(const Record* from) {
  Record* r = NewRecord();
  if (!r) return nullptr;
  std::memcpy(r, from, sizeof(Record));
  // The byte copy above also copied the original's module and interface pointers, for which this
  // record holds no reference. They are cleared before anything can fail, or freeing the copy
  // would release them on behalf of the original.
  r->hModule = nullptr;
  r->pFactory = nullptr;
  r->pReaderClass = nullptr;
  r->pRendererClass = nullptr;
  r->pszDialogName = Dup(from->pszDialogName);
  r->pszPreloadModules = Dup(from->pszPreloadModules);
  r->pszReaderExtensions = Dup(from->pszReaderExtensions);
  r->pszRendererExtensions = Dup(from->pszRendererExtensions);
  // The preloaded libraries were counted for the original. If the copy kept the flag,
  // QkFio_FreePluginRecord would give up the same loads a second time.
  r->dwFlags &= ~QKFIO_PRF_PRELOADED;
  // A null duplicate is a failure only where the original had a text. The half-made copy can go
  // through the normal release, since what it does not own was cleared above.
  if ((from->pszDialogName && !r->pszDialogName) || (from->pszPreloadModules && !r->pszPreloadModules) ||
      (from->pszReaderExtensions && !r->pszReaderExtensions) ||
      (from->pszRendererExtensions && !r->pszRendererExtensions)) {
    QkFio_FreePluginRecord(r);
    return nullptr;
  }
  return r;
}
// No range check: callers keep i between 0 and itemCount - 1. The pointer stays valid when the
// list grows, because the list stores pointers and the records live elsewhere.
Record* At(tQKLIST* list, INT i) { return reinterpret_cast<Record**>(list->items)[i]; }
HRESULT InsertAt(tQKLIST* list, INT i, Record* r) { return QkList_InsertList(list, i, &r, 1); }

LCID CurrentLcid() { return QkLang_GetLCID(qk::KernelLang()); }

HMODULE LoadCounted(LPCWSTR path, DWORD flags) {
  HMODULE m = LoadLibraryExW(path, nullptr, flags);
  if (m) ++g_loads;
  return m;
}

// Uses the running program's module and no flags. A host that wants other arguments must call
// QkFio_InitPluginCacheNames before anything asks for a name, because later calls return S_FALSE
// and change nothing.
void EnsureCacheNames() {
  if (!g_cacheFolder[0]) QkFio_InitPluginCacheNames(0, nullptr, nullptr);
}
std::u16string CachePath() {
  EnsureCacheNames();
  std::u16string path = g_cacheFolder;
  if (!path.empty() && path.back() != '\\') path += u'\\';
  path += g_cacheName;
  if (!HasExtension(g_cacheName)) path += u".ini";
  return path;
}

}  // namespace

namespace qk {
LONG FioPluginLoadCount() { return g_loads.load(); }
// Null or an empty text returns the scan to the application kernel's folder.
void FioSetConfigFolder(LPCWSTR folder) { Copy(g_configFolder, folder ? folder : u"", 260); }
// Emptying g_cacheFolder is what makes the next user of the names compute them again.
void FioResetCacheNames() { g_cacheFolder[0] = g_cacheName[0] = g_settingsFolder[0] = g_settingsName[0] = 0; }
LPCWSTR FioSettingsFolder() {
  EnsureCacheNames();
  return g_settingsFolder;
}
LPCWSTR FioSettingsName() {
  EnsureCacheNames();
  return g_settingsName;
}
// Unlike the settings getters, this does not set up the names and answers with an empty text until
// that has been done. The buffer belongs to the calling thread and is overwritten by its next
// call. Folder and name hold at most 259 characters each, so the joined path fits the 600.
LPCWSTR FioCachePath() {
  static thread_local WCHAR path[600];
  if (!g_cacheFolder[0]) return u"";
  Copy(path, CachePath().c_str(), 600);
  return path;
}
}  // namespace qk

// ---- candidates ---------------------------------------------------------------------------------

QK_API HRESULT QkFio_AddPluginCandidate(tQKLIST* list, LPCWSTR path, INT surrogateId, LPCWSTR meritReader,
                                        DWORD merit, _QKFIO_PLUGIN_RECORD** out) {
  // Cleared first, so a caller that gets S_FALSE or an error never sees a stale record. S_FALSE
  // means the candidate was passed over: its name is too long, it is already listed, or it has no
  // time stamp.
  if (out) *out = nullptr;
  if (!list || !path || !*path) return E_INVALIDARG;
  GUID meritId{};
  // The merit counts only together with the reader it refers to. A reader text that does not parse
  // drops the merit to 0, while the candidate itself is kept.
  if (meritReader && *meritReader && !ParseGuid(meritReader, &meritId)) merit = 0;
  std::u16string full = path;
  if (!HasExtension(path)) full += u".dll";
  // At exactly QKFIO_RECORD_NAMECHARS characters there would be no room for the terminator, and a
  // shortened path would name a different file.
  if (full.size() >= QKFIO_RECORD_NAMECHARS) return S_FALSE;
  for (INT i = 0; i < list->itemCount; ++i)
    if (lstrcmpiW(At(list, i)->libraryPath, full.c_str()) == 0) return S_FALSE;
  const DWORD stamp = QkDosGetDateTimeUTC(full.c_str());
  if (stamp == 0) return S_FALSE;
  Record* r = NewRecord();
  if (!r) return E_OUTOFMEMORY;
  r->nSurrogateId = surrogateId;
  r->dwMerit = merit;
  r->meritReaderClsid = meritId;
  r->lcid = CurrentLcid();
  // This stamp is what QkFio_ReadPluginCache compares with the cached one to decide whether the
  // library must be queried again.
  r->dwModStamp = stamp;
  Copy(r->libraryPath, full.c_str(), QKFIO_RECORD_NAMECHARS);
  r->dwFlags = QKFIO_PRF_FIRSTOFLIB | QKFIO_PRF_NATIVE;
  WORD machine = 0;
  // A library whose header cannot be read still enters the list, flagged as ignored. The class
  // query then marks it without trying to load it, and the cache remembers the result. Machine
  // 0x14C is the PE header value for 32-bit x86, and such a library loses the native flag.
  if (SUCCEEDED(QkGetFileExecutableInfo(r->libraryPath, &machine, nullptr))) {
    if (machine == 0x14C) r->dwFlags &= ~QKFIO_PRF_NATIVE;
  } else {
    r->dwFlags |= QKFIO_PRF_IGNORED;
  }
  HRESULT hr = InsertAt(list, list->itemCount, r);
  if (FAILED(hr)) {
    QkFio_FreePluginRecord(r);
    return hr;
  }
  if (out) *out = r;
  return S_OK;
}

// Reads the configuration files of one folder and adds a candidate for each library they name. The
// caller receives the list as soon as it exists, so it has a list to release even when a later
// step fails; a missing folder or no matching file gives an empty list and S_OK.
QK_API HRESULT QkFio_ScanPluginConfigFiles(tQKLIST** out, LPCWSTR* excluded, INT excludedCount) {
  if (!out) return E_POINTER;
  *out = nullptr;
  tQKLIST* list = nullptr;
  HRESULT hr = QkList_CreateExZ(&list, sizeof(void*), 0, 0, QKLIST_LOCKED);
  if (FAILED(hr)) return hr;
  *out = list;
  WCHAR folder[260];
  if (g_configFolder[0]) {
    Copy(folder, g_configFolder, 260);
  } else {
    if (FAILED(QkKernel_GetAppKernelPathName(folder, 260))) return S_OK;
    Copy(folder, FolderOf(folder).c_str(), 260);
  }
  std::u16string pattern = std::u16string(folder) + u"\\*.Fio2007-Config";
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return S_OK;
  hr = S_OK;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::u16string file = std::u16string(folder) + u"\\" + found.cFileName;
    // Asking for a null key makes the profile call return the names of all keys, each ended by a
    // zero. The loop steps over one name and its terminator at a time and stops at the empty name
    // or at the returned length.
    std::u16string keys(8320, u'\0');
    DWORD n = GetPrivateProfileStringW(u"FileIO Plug-Ins", nullptr, u"", keys.data(), 8320, file.c_str());
    for (LPCWSTR key = keys.c_str(); key < keys.c_str() + n && *key; key += Len(key) + 1) {
      WCHAR value[260], combined[260];
      GetPrivateProfileStringW(u"FileIO Plug-Ins", key, u"", value, 260, file.c_str());
      if (!value[0]) continue;
      LPCWSTR path = PathCombineW(combined, folder, value) ? combined : value;
      // The key of the plug-in list doubles as the name of a section with the plug-in's details.
      // Without a Surrogate entry there the id is -1.
      const INT surrogate = INT(GetPrivateProfileIntW(key, u"Surrogate", -1, file.c_str()));
      WCHAR reader[260];
      GetPrivateProfileStringW(key, u"Reader", u"", reader, 260, file.c_str());
      // The value of Reader is itself the name of the entry that holds the merit: with Reader=R
      // and R=5 in the section, the merit is 5. Without a reader the merit is 0.
      const DWORD merit = reader[0] ? GetPrivateProfileIntW(key, reader, 0, file.c_str()) : 0;
      // Compared as the candidate will be named: ".dll" added to a name without extension.
      std::u16string fileName = FileNameOf(path);
      if (!HasExtension(fileName.c_str())) fileName += u".dll";
      bool skip = false;
      for (INT i = 0; excluded && i < excludedCount && !skip; ++i)
        skip = excluded[i] && lstrcmpiW(FileNameOf(excluded[i]), fileName.c_str()) == 0;
      if (skip) continue;
      hr = QkFio_AddPluginCandidate(list, path, surrogate, reader, merit, nullptr);
      // Leaves only the loop over the keys; the condition of the outer loop then sees the failure
      // and ends the scan, so the find handle is still closed. S_FALSE for a skipped candidate
      // does not stop anything.
      if (FAILED(hr)) break;
    }
  } while (SUCCEEDED(hr) && FindNextFileW(find, &found));
  FindClose(find);
  return hr;
}

// ---- cache names --------------------------------------------------------------------------------

QK_API LPCWSTR QkFio_GetProductVersionFolder(DWORD flags, LPWSTR modulePath, DWORD capacity) {
  // modulePath is both input and output: it arrives as a module's path and leaves as a subfolder
  // with a leading backslash, such as "\Product\2.7". Everything that needs the path must
  // therefore run before the final Copy.
  if (!modulePath || capacity == 0) return u"";
  std::u16string text;
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(modulePath, &handle);
  std::string block(size, '\0');
  bool haveBlock = size && GetFileVersionInfoW(modulePath, 0, size, block.data());
  // Used when the module has no Translation entry. The product name is then looked up under
  // "\StringFileInfo\040904E4\ProductName".
  WORD lang = 0x0409, codePage = 0x04E4;
  if (haveBlock) {
    WORD* pair = nullptr;
    UINT len = 0;
    // A translation is a pair of two WORDs, hence the 4 bytes. The pointers that VerQueryValueW
    // returns lie inside block, which must outlive their use.
    if (VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pair), &len) &&
        pair && len >= 4) {
      lang = pair[0];
      codePage = pair[1];
    }
    WCHAR key[64];
    QkFio_FormatLogLine(key, 64, u"\\StringFileInfo\\%04hX%04hX\\ProductName", lang, codePage);
    LPWSTR product = nullptr;
    if (VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&product), &len) && product && *product)
      text = u"\\" + std::u16string(product, Len(product) < len || len == 0 ? Len(product) : len);
  }
  // Without a product name the module's own file name, less its extension, serves as the folder.
  if (text.empty()) text = u"\\" + SectionOf(modulePath);
  // High and low word of the product version become two folder digits groups: 0x00020007 gives
  // "\2.7". QKFIO_CACHE_NOVERSION leaves this out, so different versions share one folder.
  if (!(flags & QKFIO_CACHE_NOVERSION) && haveBlock) {
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    if (VerQueryValueW(block.data(), u"\\", reinterpret_cast<void**>(&fixed), &len) && fixed && len) {
      WCHAR version[32];
      QkFio_FormatLogLine(version, 32, u"\\%d.%d", int(HIWORD(fixed->dwProductVersionMS)),
                          int(LOWORD(fixed->dwProductVersionMS)));
      text += version;
    }
  }
  Copy(modulePath, text.c_str(), capacity);
  return modulePath;
}

QK_API HRESULT QkFio_InitPluginCacheNames(DWORD flags, LPCWSTR modulePath, LPCWSTR subFolder) {
  // The first successful call fixes the names for the process, until qk::FioResetCacheNames clears
  // them.
  if (g_cacheFolder[0]) return S_FALSE;
  WCHAR module[260];
  if (modulePath) {
    Copy(module, modulePath, 260);
  } else if (!GetModuleFileNameW(nullptr, module, 260)) {
    return HRESULT_FROM_WIN32(GetLastError());
  }
  WCHAR sub[260];
  if (subFolder) {
    Copy(sub, subFolder, 260);
  } else {
    // QkFio_GetProductVersionFolder overwrites its argument, so it works on a copy and module
    // keeps the path for the folder and name below.
    Copy(sub, module, 260);
    QkFio_GetProductVersionFolder(flags, sub, 260);
  }
  const std::u16string moduleFolder = FolderOf(module);
  const std::u16string moduleName = FileNameOf(module);
  // Builds the per-user folder and makes sure it exists. FALSE, whether from the flag or a
  // failure, sends the caller back to the module's own folder; dest is written only on success.
  auto profileFolder = [&](int csidl, LPWSTR dest) -> BOOL {
    if (flags & QKFIO_CACHE_BESIDEMODULE) return FALSE;
    WCHAR path[260];
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, 0, path)) || !PathAppendW(path, sub)) return FALSE;
    if (!QkCreateDirectory(path) && !QkDoesFileExist(path, FALSE)) return FALSE;
    Copy(dest, path, 260);
    return TRUE;
  };
  // Settings and cache are decided separately: one may end up in the profile while the other falls
  // back to the module's folder.
  g_settingsInProfile = profileFolder(CSIDL_APPDATA, g_settingsFolder);
  if (!g_settingsInProfile) Copy(g_settingsFolder, moduleFolder.c_str(), 260);
  if (g_settingsInProfile)
    QkFio_FormatLogLine(g_settingsName, 260, u"FFMetrics_%s.ini", u"x64");
  else
    QkFio_FormatLogLine(g_settingsName, 260, u"%s%s FFMetrics_%s.ini", moduleName.c_str(), u"", u"x64");
  const int lcid = int(GetSystemDefaultLCID());
  WCHAR cacheFolder[260];
  g_cacheInProfile = profileFolder(CSIDL_LOCAL_APPDATA, cacheFolder);
  if (g_cacheInProfile)
    QkFio_FormatLogLine(g_cacheName, 260, u"FFCache_%s_%d.ini", u"x64", lcid);
  else
    QkFio_FormatLogLine(g_cacheName, 260, u"%s%s FFCache_%s_%d.ini", moduleName.c_str(), u"", u"x64", lcid);
  // Set after the other names, because a filled g_cacheFolder is the sign that all of them are
  // ready.
  Copy(g_cacheFolder, g_cacheInProfile ? cacheFolder : moduleFolder.c_str(), 260);
  // A module path without a folder would leave the text empty and look like names not yet set; "."
  // keeps the mark and still means the current folder.
  if (!g_cacheFolder[0]) Copy(g_cacheFolder, u".", 260);
  return S_OK;
}

// ---- the cache ------------------------------------------------------------------------------------

QK_API HRESULT QkFio_LoadCachedPluginClass(_QKFIO_PLUGIN_RECORD* r, DWORD flags, INT surrogateId, DWORD merit,
                                           const GUID* meritReader, LPCWSTR className, LPCWSTR libraryPath,
                                           const GUID* clsid, DWORD access, DWORD classFlags, DWORD streamType,
                                           DWORD libraryModTime, CQkProfile* profile, IQkLogger* logger,
                                           INT logLevel) {
  // Fills one class record from its cache section. Stale or incomplete data is not an error: the
  // call returns S_OK with QKFIO_PRF_DIRTY set, and the caller must test that flag. className and
  // libraryPath must not point into the record, since it is cleared before they are copied.
  if (!r || !profile || !clsid) return E_POINTER;
  // The record's owned members go before it is cleared.
  free(r->pszDialogName);
  free(r->pszPreloadModules);
  free(r->pszReaderExtensions);
  free(r->pszRendererExtensions);
  std::memset(r, 0, sizeof(Record));
  r->dwSize = QKFIO_PLUGIN_RECORD_SIZE;
  r->dwTag = QKFIO_RECORD_TAG;
  r->dwFlags = flags;
  r->nSurrogateId = surrogateId;
  r->dwMerit = merit;
  if (meritReader) r->meritReaderClsid = *meritReader;
  Copy(r->className, className ? className : u"", QKFIO_RECORD_NAMECHARS);
  Copy(r->libraryPath, libraryPath ? libraryPath : u"", QKFIO_RECORD_NAMECHARS);
  r->clsid = *clsid;
  r->dwAccess = access;
  r->dwStreamType = streamType;
  // Two copies on purpose: dwClassFlags may gain QKFIO_CLASSF_LOADATSTARTUP below, while
  // dwReportedClassFlags keeps what the plug-in said and is the value that goes to the cache.
  r->dwClassFlags = r->dwReportedClassFlags = classFlags;
  r->dwModStamp = DWORD(profile->GetInt(u"ModTime", 0));
  r->lcid = LCID(profile->GetInt(u"LangID", 0));
  // The cached texts depend on the language, so a change of locale invalidates the entry just as a
  // changed library does. When either differs, the remaining entries are not read.
  bool valid = r->dwModStamp == libraryModTime && r->lcid == CurrentLcid();
  if (valid) {
    WCHAR text[1040];
    if (profile->GetString(u"PreloadModules", nullptr, text, 1040)) {
      r->pszPreloadModules = Dup(text);
      if (!r->pszPreloadModules) return E_OUTOFMEMORY;
    }
    if (access & QKFIO_ACCESS_READER) {
      if (profile->GetString(u"Reader", nullptr, text, 1040) && ParseGuid(text, &r->readerClsid)) {
        if (profile->GetString(u"ExtReader", nullptr, text, 1040)) {
          r->pszReaderExtensions = QkFio_NormalizeExtensionList(text);
          if (!r->pszReaderExtensions) return E_OUTOFMEMORY;
        }
      } else {
        // A missing or unreadable reader id marks only the reader as failed; the record stays
        // valid and its renderer can still be used.
        r->readerClsid = GUID{};
        r->dwReaderState = QKFIO_CLASS_FAILED;
      }
    }
    if (access & QKFIO_ACCESS_RENDERER) {
      if (profile->GetString(u"Renderer", nullptr, text, 1040) && ParseGuid(text, &r->rendererClsid)) {
        if (profile->GetString(u"ExtRenderer", nullptr, text, 1040)) {
          r->pszRendererExtensions = QkFio_NormalizeExtensionList(text);
          if (!r->pszRendererExtensions) return E_OUTOFMEMORY;
        } else {
          // A renderer needs its ExtRenderer entry for the section to count as complete, whereas a
          // reader without ExtReader is kept with no list.
          valid = false;
        }
      } else {
        r->rendererClsid = GUID{};
        r->dwRendererState = QKFIO_CLASS_FAILED;
      }
    }
    const bool hasDialog = profile->GetString(u"DialogName", nullptr, text, 1040);
    r->pszDialogName = Dup(hasDialog ? text : u"");
    if (!r->pszDialogName) return E_OUTOFMEMORY;
    // The dialog name is required as soon as the class has a reader or a renderer. A record with
    // neither passes with an empty name.
    if (!hasDialog && (!IsNull(r->readerClsid) || !IsNull(r->rendererClsid))) valid = false;
    if (valid && logger && logLevel >= 1) {
      const bool reads = !IsNull(r->readerClsid), renders = !IsNull(r->rendererClsid);
      LPCWSTR format = reads && renders ? u" Loading cached reader|renderer plugin '%s' from path '%s' "
                       : reads           ? u" Loading cached reader plugin '%s' from path '%s' "
                                         : u" Loading cached renderer plugin '%s' from path '%s' ";
      WCHAR line[512];
      QkFio_FormatLogLine(line, 512, format, r->className, r->libraryPath);
      logger->Write(4, u"filemng", __LINE__, line);
    }
  }
  if (!valid) {
    r->dwClassFlags |= QKFIO_CLASSF_LOADATSTARTUP;
    r->dwFlags |= QKFIO_PRF_DIRTY;
  }
  // Applies to valid and stale records alike. Class flag 0x2 keeps a startup class from being
  // marked.
  if (AtStartup(r->clsid) && !(r->dwClassFlags & 0x2u)) r->dwClassFlags |= QKFIO_CLASSF_LOADATSTARTUP;
  return S_OK;
}

// Turns the library candidates into class records from the cache and flags with QKFIO_PRF_RESCAN
// those it cannot serve, which QkFio_QueryPluginClasses then handles. *allValid ends up TRUE only
// if the cache file exists and no library was found stale. S_FALSE means that no class was loaded.
QK_API HRESULT QkFio_ReadPluginCache(tQKLIST* list, DWORD* allValid, IQkLogger* logger, INT logLevel) {
  if (allValid) *allValid = FALSE;
  if (!list) return E_POINTER;
  const std::u16string path = CachePath();
  const bool exists = QkDoesFileExist(path.c_str(), FALSE);
  DWORD valid = exists;
  HRESULT result = S_FALSE;
  const std::u16string folder = FolderOf(path.c_str()), name = FileNameOf(path.c_str());
  for (INT i = 0; i < list->itemCount; ++i) {
    Record* lib = At(list, i);
    if (!(lib->dwFlags & QKFIO_PRF_FIRSTOFLIB)) continue;
    if (!exists) {
      lib->dwFlags |= QKFIO_PRF_RESCAN;
      continue;
    }
    const std::u16string section = SectionOf(lib->libraryPath);
    CQkProfile profile(folder.c_str(), name.c_str());
    bool stale = !profile.SetSection(section.c_str());
    const DWORD modTime = DWORD(profile.GetInt(u"ModTime", 0));
    const INT surrogate = profile.GetInt(u"Surrogate", 0);
    DWORD merit = DWORD(profile.GetInt(u"MeritValue", 0));
    GUID meritReader{};
    WCHAR text[260];
    if (!(profile.GetString(u"MeritReader", nullptr, text, 260) && ParseGuid(text, &meritReader))) merit = 0;
    WCHAR libPath[260];
    profile.GetString(u"Path", nullptr, libPath, 260);
    // Sections are named after the file name alone, so the path is compared too: a library of the
    // same name in another folder must not take over this one's classes.
    if (stale || modTime != lib->dwModStamp || lstrcmpiW(libPath, lib->libraryPath) != 0) {
      lib->dwFlags |= QKFIO_PRF_RESCAN;
      valid = FALSE;
      continue;
    }
    GUID ids[16];
    const DWORD count = profile.GetGuidList(nullptr, ids, 16);
    Record* copies[16] = {};
    HRESULT libResult = S_OK;
    // The library's record takes the first class and copies take the others. They are made before
    // any loading, while the record is still a plain library record and a lack of memory has
    // changed nothing in the list.
    for (DWORD c = 1; c < count && !stale; ++c) {
      copies[c] = CopyRecord(lib);
      if (!copies[c]) {
        stale = true;
        libResult = E_OUTOFMEMORY;
      } else {
        copies[c]->dwFlags &= ~QKFIO_PRF_FIRSTOFLIB;
      }
    }
    // Loading clears the record it fills, and for the first class that is lib itself. The path
    // passed to the loader and the values needed to undo the load must therefore be held outside
    // the record.
    const std::u16string libPathCopy = lib->libraryPath;
    const DWORD ownStamp = lib->dwModStamp;
    const LCID ownLcid = lib->lcid;
    bool loadedAny = false;
    for (DWORD c = 0; c < count && !stale; ++c) {
      Record* r = c == 0 ? lib : copies[c];
      // The class keeps a record that says it is ignored, but its sections are neither needed nor
      // checked.
      if (Ignored(ids[c])) {
        r->clsid = ids[c];
        r->dwFlags |= QKFIO_PRF_IGNORED | QKFIO_PRF_IGNORELIST;
        continue;
      }
      const std::u16string idText = GuidText(ids[c]);
      WCHAR className[128];
      profile.GetString(idText.c_str(), nullptr, className, 128);
      CQkProfile access(profile, idText.c_str());
      const INT acc = access.GetInt(u"Access", -1), flags = access.GetInt(u"Flags", -1),
                type = access.GetInt(u"StreamType", -1);
      // -1 stands for a missing entry. One incomplete class makes the whole library stale, because
      // a query describes all of its classes again anyway.
      if (acc == -1 || flags == -1 || type == -1) {
        stale = true;
        break;
      }
      CQkProfile data(folder.c_str(), name.c_str());
      if (!data.SetSection(idText.c_str())) {
        stale = true;
        break;
      }
      // DIRTY is removed before loading, so that finding it afterwards means this class's section
      // was out of date. The mark for the library's first record is passed through.
      const DWORD recordFlags = r->dwFlags & ~(QKFIO_PRF_RESCAN | QKFIO_PRF_DIRTY);
      libResult = QkFio_LoadCachedPluginClass(r, recordFlags, surrogate, merit, &meritReader, className,
                                              libPathCopy.c_str(), &ids[c], DWORD(acc), DWORD(flags), DWORD(type),
                                              modTime, &data, logger, logLevel);
      loadedAny = true;
      if (FAILED(libResult) || (r->dwFlags & QKFIO_PRF_DIRTY)) stale = true;
    }
    if (loadedAny || libResult == E_OUTOFMEMORY) result = libResult;
    if (!stale) {
      // The copies go directly behind the library's record. With the library at 4 and three
      // classes they take 5 and 6, and i moves to 6, so the loop goes on with the next library. A
      // failed insert steps back one place to leave no gap.
      INT at = i;
      for (DWORD c = 1; c < count; ++c) {
        copies[c]->dwFlags &= ~(QKFIO_PRF_RESCAN | QKFIO_PRF_FIRSTOFLIB);
        if (FAILED(InsertAt(list, ++at, copies[c]))) {
          QkFio_FreePluginRecord(copies[c]);
          --at;
          result = E_OUTOFMEMORY;
        }
      }
      lib->dwFlags &= ~QKFIO_PRF_RESCAN;
      lib->dwFlags |= QKFIO_PRF_FIRSTOFLIB;
      i = at;
    } else {
      for (Record* copy : copies)
        if (copy) QkFio_FreePluginRecord(copy);
      // Back to a plain library record: the next query fills it again.
      lib->clsid = GUID{};
      lib->dwFlags |= QKFIO_PRF_RESCAN | QKFIO_PRF_FIRSTOFLIB;
      lib->dwFlags &= ~(QKFIO_PRF_DIRTY | QKFIO_PRF_IGNORELIST);
      Copy(lib->libraryPath, libPathCopy.c_str(), QKFIO_RECORD_NAMECHARS);
      // The loader overwrote the stamp and the language with the cached values. The ones found at
      // discovery must come back, or the next cache write would store outdated data.
      lib->dwModStamp = ownStamp;
      lib->lcid = ownLcid;
      valid = FALSE;
    }
  }
  if (allValid) *allValid = valid;
  return result;
}

// Writes the changed records, or all of them with QKFIO_WRITE_ALL. S_FALSE is the result both for
// an empty list and after writing.
QK_API HRESULT QkFio_WritePluginCache(tQKLIST* list, DWORD flags) {
  if (!list || list->itemCount == 0) return S_FALSE;
  if (list->itemCount < 0) return E_UNEXPECTED;
  const std::u16string path = CachePath();
  const std::u16string folder = FolderOf(path.c_str()), name = FileNameOf(path.c_str());
  CQkProfile file(folder.c_str(), name.c_str());
  if (flags & QKFIO_WRITE_DELETEFIRST) file.DeleteProfileFile();
  for (INT i = 0; i < list->itemCount; ++i) {
    Record* r = At(list, i);
    if (!(r->dwFlags & QKFIO_PRF_DIRTY) && !(flags & QKFIO_WRITE_ALL)) continue;
    CQkProfile lib(file);
    if (!lib.SetSection(SectionOf(r->libraryPath).c_str())) continue;
    // The library's section is emptied only at its leading record, and the classes that follow add
    // themselves to it. If a class came before that record in the list, its entry would be wiped.
    if (r->dwFlags & QKFIO_PRF_FIRSTOFLIB) {
      lib.ClearSection();
      lib.WriteString(u"Path", r->libraryPath);
      // The stamp is unsigned but stored as a signed number; a value from 0x80000000 up is written
      // as negative, and the reader casts it back to DWORD.
      lib.WriteInt(u"ModTime", INT(r->dwModStamp));
      lib.WriteInt(u"Surrogate", r->nSurrogateId);
      if (r->dwMerit) {
        lib.WriteInt(u"MeritValue", INT(r->dwMerit));
        lib.WriteString(u"MeritReader", GuidText(r->meritReaderClsid).c_str());
      }
    }
    // An ignored library leaves a section with path and stamp but no class ids. The next read
    // finds it current with zero classes and does not load the library again.
    if (!(r->dwFlags & QKFIO_PRF_IGNORED)) {
      const std::u16string idText = GuidText(r->clsid);
      lib.WriteString(idText.c_str(), r->className);
      CQkProfile access(lib, idText.c_str());
      access.ClearSection();
      access.WriteInt(u"Access", INT(r->dwAccess));
      // The reported flags, not dwClassFlags: the startup bit that this code adds for its own use
      // must not become part of the cached description.
      access.WriteInt(u"Flags", INT(r->dwReportedClassFlags));
      access.WriteInt(u"StreamType", INT(r->dwStreamType));
      CQkProfile data(file);
      if (data.SetSection(idText.c_str())) {
        data.ClearSection();
        data.WriteString(u"DialogName", r->pszDialogName ? r->pszDialogName : u"");
        data.WriteInt(u"LangID", INT(r->lcid));
        data.WriteInt(u"ModTime", INT(r->dwModStamp));
        data.WriteString(u"PreloadModules", r->pszPreloadModules ? r->pszPreloadModules : u"");
        if ((r->dwAccess & QKFIO_ACCESS_READER) && !IsNull(r->readerClsid)) {
          data.WriteString(u"Reader", GuidText(r->readerClsid).c_str());
          data.WriteString(u"ExtReader", r->pszReaderExtensions ? r->pszReaderExtensions : u"");
        }
        if ((r->dwAccess & QKFIO_ACCESS_RENDERER) && !IsNull(r->rendererClsid)) {
          data.WriteString(u"Renderer", GuidText(r->rendererClsid).c_str());
          data.WriteString(u"ExtRenderer", r->pszRendererExtensions ? r->pszRendererExtensions : u"");
        }
      }
    }
    r->dwFlags &= ~QKFIO_PRF_DIRTY;
  }
  return S_FALSE;
}

// ---- loading ----------------------------------------------------------------------------------------

QK_API HRESULT QkFio_PreloadPluginModules(LPCWSTR folder, LPCWSTR list) {
  // S_FALSE means there was nothing to do. CreatePluginObject sets QKFIO_PRF_PRELOADED only on
  // S_OK, and that flag later makes QkFio_FreePluginRecord give the libraries back.
  if (!folder || !list) return S_FALSE;
  if (Len(list) >= 260 || Len(folder) >= 260) return QK_E_BUFFERTOOSMALL;
  const std::string root = Canonical(folder);
  if (root.empty()) return S_OK;
  const std::u16string names = list;
  size_t start = 0;
  // With <= the last name is handled even without a closing semicolon, and an empty text yields
  // one empty name, which PlainName refuses. In "a;;b" the middle name is skipped the same way.
  while (start <= names.size()) {
    size_t end = names.find(u';', start);
    if (end == std::u16string::npos) end = names.size();
    std::u16string name = names.substr(start, end - start);
    start = end + 1;
    if (!PlainName(name)) continue;  // a folder part would reach outside the plug-in's folder
    if (!HasExtension(name.c_str())) name += u".DLL";
    if (std::u16string(folder).size() + 1 + name.size() > 260) return QK_E_BUFFERTOOSMALL;
    const std::u16string load = PreloadPath(folder, root, name);
    if (load.empty()) continue;
    // The inner call returns the current mode by setting it to 0, and the outer one puts it back
    // with the two flags added, so a missing library shows no message box.
    SetErrorMode(SetErrorMode(0) | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // The result is not checked: a library that cannot be loaded is passed over, and the plug-in's
    // own load decides whether it was needed.
    LoadCounted(load.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH);
    SetDllDirectoryW(nullptr);
  }
  return S_OK;
}

QK_API HRESULT QkFio_CreatePluginObject(_QKFIO_PLUGIN_RECORD* r, REFIID iid, void** out) {
  if (!r || !out) return E_POINTER;
  *out = nullptr;
  r->dwFlags &= ~QKFIO_PRF_SURROGATE;
  // A record with a module also has its factory, because hModule is set only after the factory was
  // obtained. Later calls therefore skip the load and go straight to CreateInstance.
  if (!r->hModule) {
    if (r->pFactory) r->pFactory->Release();
    r->pFactory = nullptr;
    const std::u16string folder = FolderOf(r->libraryPath);
    // Before the plug-in itself, so that libraries it depends on are already in the process when
    // its imports are resolved.
    if (r->pszPreloadModules && *r->pszPreloadModules) {
      const HRESULT hr = QkFio_PreloadPluginModules(folder.c_str(), r->pszPreloadModules);
      if (FAILED(hr)) return hr;
      if (hr == S_OK) r->dwFlags |= QKFIO_PRF_PRELOADED;
    }
    SetErrorMode(SetErrorMode(0) | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // The library by its canonical path: a link swapped in after discovery cannot redirect the
    // load elsewhere than what the path names now. No change of the process's current folder.
    const std::string real = Canonical(r->libraryPath);
    const std::u16string load = real.empty() ? std::u16string() : FromNative(real);
    // This flag makes the loader search the library's own folder for its dependencies, and it
    // needs a full path, which the canonical form provides.
    HMODULE module = load.empty() ? nullptr : LoadCounted(load.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH);
    SetDllDirectoryW(nullptr);
    if (!module) return E_UNEXPECTED;
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    HRESULT hr = get ? get(r->clsid, IID_IClassFactory, reinterpret_cast<void**>(&r->pFactory)) : E_NOINTERFACE;
    if (FAILED(hr) || !r->pFactory) {
      if (r->pFactory) r->pFactory->Release();
      r->pFactory = nullptr;
      // Without a factory the load is undone and hModule stays null, so a later call starts from
      // the beginning.
      FreeLibrary(module);
      return FAILED(hr) ? hr : E_FAIL;
    }
    r->hModule = module;
  }
  if (!r->pFactory) return E_FAIL;
  return r->pFactory->CreateInstance(nullptr, iid, out);
}

// Asks each library for its classes and replaces its records in the list. Without force this
// covers only libraries flagged for a rescan. Lack of memory ends the whole pass; a library that
// fails otherwise is marked as ignored and the pass goes on.
QK_API HRESULT QkFio_QueryPluginClasses(tQKLIST* list, BOOL force, IQkFileIOManager*) {
  if (!list) return E_POINTER;
  HRESULT result = S_FALSE;
  for (INT i = 0; i < list->itemCount; ++i) {
    Record* lib = At(list, i);
    if (!(lib->dwFlags & QKFIO_PRF_FIRSTOFLIB)) continue;
    if (!force && (lib->dwFlags & (QKFIO_PRF_RESCAN | QKFIO_PRF_FIRSTOFLIB)) !=
                      (QKFIO_PRF_RESCAN | QKFIO_PRF_FIRSTOFLIB))
      continue;
    // Records of the library left from an earlier pass go: the query makes them anew.
    while (i + 1 < list->itemCount && !(At(list, i + 1)->dwFlags & QKFIO_PRF_FIRSTOFLIB)) {
      // The record is freed before its entry leaves the list, since the list knows only the
      // pointer. The loop stops at the next library's leading record.
      QkFio_FreePluginRecord(At(list, i + 1));
      QkList_DeleteList(list, i + 1, 1, FALSE);
    }
    Record work = {};
    // A scratch record that borrows lib's texts, so it must not go through QkFio_FreePluginRecord.
    // Its class id is replaced because QkFio_CreatePluginObject asks for the factory of the
    // record's class, and here the plug-in's info object is wanted.
    std::memcpy(&work, lib, sizeof work);
    work.clsid = CLSID_QkFIOPluginInfo;
    work.hModule = nullptr;
    work.pFactory = nullptr;
    lib->dwFlags &= ~QKFIO_PRF_DIRTY;
    IQkFIOPluginInfo* info = nullptr;
    HRESULT hr = (lib->dwFlags & QKFIO_PRF_IGNORED) && !(lib->dwFlags & QKFIO_PRF_IGNORELIST)
                     ? E_UNEXPECTED
                     : QkFio_CreatePluginObject(&work, qk_iid<IQkFIOPluginInfo>(), reinterpret_cast<void**>(&info));
    if (FAILED(hr) || !info) {
      // Returned before lib is marked as ignored: a shortage of memory says nothing about the
      // library, so it keeps its rescan flag for a later attempt.
      if (hr == E_OUTOFMEMORY) return hr;
      lib->clsid = GUID{};
      // Dirty as well as ignored, so that the failure is written to the cache and the library is
      // not tried again until its file changes.
      lib->dwFlags |= QKFIO_PRF_IGNORED | QKFIO_PRF_DIRTY;
      lib->dwFlags &= ~QKFIO_PRF_RESCAN;
      if (work.pFactory) work.pFactory->Release();
      result = S_OK;
      continue;
    }
    INT count = 0;
    hr = info->GetClassCount(&count);
    result = hr;
    // Assumes the worst until a class has been described: a library that reports none stays
    // ignored and is cached that way. The first described class replaces these flags.
    lib->dwFlags |= QKFIO_PRF_IGNORED | QKFIO_PRF_DIRTY;
    lib->dwFlags &= ~QKFIO_PRF_RESCAN;
    lib->clsid = GUID{};
    const DWORD native = lib->dwFlags & QKFIO_PRF_NATIVE;
    const LCID lcid = CurrentLcid();
    INT made = 0, at = i;
    bool usable = false;
    for (INT c = 0; SUCCEEDED(hr) && c < count; ++c) {
      GUID id{};
      WCHAR name[260] = {};
      DWORD access = 0, type = 0, v[5] = {}, classFlags = 0;
      result = info->GetClassInfo(c, &id, name, 260, &access, &type, &v[0], &v[1], &v[2], &v[3], &v[4], &classFlags);
      if (FAILED(result)) continue;
      // made counts described classes, not c: if class 0 fails, class 1 takes over the library's
      // record. Copies are used from the second on.
      Record* r = made == 0 ? lib : CopyRecord(lib);
      if (!r) {
        result = E_OUTOFMEMORY;
        break;
      }
      if (made > 0) {
        // The copied texts came from the library's first record and do not belong to this class.
        free(r->pszDialogName);
        free(r->pszPreloadModules);
        r->pszDialogName = r->pszPreloadModules = nullptr;
        free(r->pszReaderExtensions);
        free(r->pszRendererExtensions);
        r->pszReaderExtensions = r->pszRendererExtensions = nullptr;
      }
      r->clsid = id;
      Copy(r->className, name, QKFIO_RECORD_NAMECHARS);
      r->dwAccess = access;
      r->dwStreamType = type;
      r->dwClassFlags = r->dwReportedClassFlags = classFlags;
      r->lcid = lcid;
      // The module and factory of the query stay with work. A class record gets its own on its
      // first QkFio_CreatePluginObject.
      r->hModule = nullptr;
      r->pFactory = nullptr;
      r->readerClsid = (access & QKFIO_ACCESS_READER) ? id : GUID{};
      r->rendererClsid = (access & QKFIO_ACCESS_RENDERER) ? id : GUID{};
      r->dwFlags = native | (work.dwFlags & QKFIO_PRF_SURROGATE) | QKFIO_PRF_DIRTY |
                   (made == 0 ? QKFIO_PRF_FIRSTOFLIB : 0u);
      if (Ignored(id)) {
        r->dwFlags |= QKFIO_PRF_IGNORED | QKFIO_PRF_IGNORELIST;
      } else {
        r->dwClassFlags |= QKFIO_CLASSF_LOADATSTARTUP;
        usable = true;
      }
      if (made > 0 && FAILED(InsertAt(list, ++at, r))) {
        QkFio_FreePluginRecord(r);
        result = E_OUTOFMEMORY;
        break;
      }
      ++made;
    }
    info->Release();
    if (work.pFactory) work.pFactory->Release();
    if (work.hModule && !usable) FreeLibrary(work.hModule);
    // Continues behind the records just inserted, so they are not taken for further libraries.
    i = at;
    if (result == E_OUTOFMEMORY) return result;
  }
  return result;
}

QK_API void QkFio_FreePluginRecord(_QKFIO_PLUGIN_RECORD* r) {
  if (!r) return;
  free(r->pszReaderExtensions);
  free(r->pszRendererExtensions);
  free(r->pszDialogName);
  // The flag says that the preloads were made for this record. Without it, freeing could give up
  // loads that someone else holds.
  if ((r->dwFlags & QKFIO_PRF_PRELOADED) && r->pszPreloadModules) {
    const std::u16string folder = FolderOf(r->libraryPath);
    const std::string root = Canonical(folder.c_str());
    const std::u16string names = r->pszPreloadModules;
    size_t start = 0;
    while (start <= names.size()) {
      size_t end = names.find(u';', start);
      if (end == std::u16string::npos) end = names.size();
      std::u16string name = names.substr(start, end - start);
      start = end + 1;
      if (!PlainName(name)) continue;
      if (!HasExtension(name.c_str())) name += u".DLL";
      // Only what the preload could have loaded: a name leading outside the folder was passed over.
      const std::u16string path = PreloadPath(folder, root, name);
      if (path.empty()) continue;
      // GetModuleHandleW adds no reference, so this FreeLibrary returns exactly the one taken when
      // the library was preloaded. The same PreloadPath as at loading time is used to find the
      // module again.
      if (HMODULE m = GetModuleHandleW(path.c_str())) FreeLibrary(m);
    }
  }
  free(r->pszPreloadModules);
  if (r->pReaderClass) r->pReaderClass->Release();
  if (r->pRendererClass) r->pRendererClass->Release();
  if (r->pFactory) r->pFactory->Release();
  GlobalFree(r);
}

// ---- extension lists, filter, ranks -------------------------------------------------------------

QK_API LPWSTR QkFio_NormalizeExtensionList(LPCWSTR text) {
  // Keeps the first word of each part and drops empty parts: " .wav x ; ;.avi" becomes
  // ".wav;.avi". Null counts as an empty text, so a null result means lack of memory, as the
  // callers assume. The caller releases the text with free.
  if (!text) text = u"";
  // Only the first 520 characters are looked at; what follows is dropped.
  std::u16string copy(text, std::min<size_t>(Len(text), 520));
  LPWSTR out = static_cast<LPWSTR>(malloc((Len(text) + 1) * sizeof(WCHAR)));
  if (!out) return nullptr;
  std::u16string joined;
  size_t start = 0;
  while (start <= copy.size()) {
    size_t end = copy.find(u';', start);
    if (end == std::u16string::npos) end = copy.size();
    std::u16string part = copy.substr(start, std::min<size_t>(end - start, 260));
    start = end + 1;
    size_t b = 0;
    while (b < part.size() && iswspace(part[b])) ++b;
    size_t e = b;
    while (e < part.size() && !iswspace(part[e])) ++e;
    if (e == b) continue;
    if (!joined.empty()) joined += u';';
    joined += part.substr(b, e - b);
  }
  // Parts only get shorter, so the joined text fits the buffer sized from the input. The limit
  // here keeps the copy below within it in any case.
  joined.resize(std::min(joined.size(), Len(text)));
  std::memcpy(out, joined.c_str(), (joined.size() + 1) * sizeof(WCHAR));
  return out;
}

// allow turns the list into the permitted ids (TRUE) or the barred ones (FALSE). No list at all
// lets everything pass, while an empty list with allow set lets nothing pass. A null id counts as
// not listed.
QK_API BOOL QkFio_FilterClassId(const GUID* clsid, const GUID* list, INT count, BOOL allow) {
  if (!list) return TRUE;
  if (count <= 0) return !allow;
  bool onList = false;
  for (INT i = 0; clsid && i < count && !onList; ++i) onList = Match10(list[i], *clsid);
  return onList ? allow : !allow;
}

// Listed classes get 52 down to 1, demoted ones -1 down to -5, and unknown or null ids 0, which
// places unknown classes between the two groups.
QK_API INT QkFio_GetReaderRank(const GUID* clsid) {
  if (!clsid) return 0;
  int i = IndexOf(kReaderRank, *clsid);
  if (i >= 0) return 52 - i;
  i = IndexOf(kReaderDemoted, *clsid);
  return i >= 0 ? -1 - i : 0;
}

// Works like the reader rank with its own tables: 29 down to 1, then 0 for unknown ids, then -1
// and -2.
QK_API INT QkFio_GetRendererRank(const GUID* clsid) {
  if (!clsid) return 0;
  int i = IndexOf(kRendererRank, *clsid);
  if (i >= 0) return 29 - i;
  i = IndexOf(kRendererDemoted, *clsid);
  return i >= 0 ? -1 - i : 0;
}

namespace {
// The higher rank sorts first: ranks 52 and 0 give -1, or 1 with reverse set. Equal ranks are
// ordered by the larger id in memory order, which differs from the order of the printed ids but
// keeps the result stable from run to run.
INT CompareBy(ULONG_PTR reverse, const void* a, const void* b, bool reader) {
  const Record* x = static_cast<const Record*>(a);
  const Record* y = static_cast<const Record*>(b);
  if (!x || !y) return 0;
  const INT rx = reader ? QkFio_GetReaderRank(&x->clsid) : QkFio_GetRendererRank(&x->clsid);
  const INT ry = reader ? QkFio_GetReaderRank(&y->clsid) : QkFio_GetRendererRank(&y->clsid);
  INT order;
  if (rx != ry) {
    order = rx > ry ? -1 : 1;
  } else {
    const GUID& gx = reader ? x->readerClsid : x->rendererClsid;
    const GUID& gy = reader ? y->readerClsid : y->rendererClsid;
    const int c = std::memcmp(&gx, &gy, sizeof(GUID));
    order = c > 0 ? -1 : c < 0 ? 1 : 0;
  }
  return reverse ? -order : order;
}
}  // namespace

QK_API INT QkFio_CompareReaderRecords(ULONG_PTR reverse, const void* a, const void* b) {
  return CompareBy(reverse, a, b, true);
}
QK_API INT QkFio_CompareRendererRecords(ULONG_PTR reverse, const void* a, const void* b) {
  return CompareBy(reverse, a, b, false);
}

// ---- the plug-in enumerator ---------------------------------------------------------------------------

namespace {
// Leaves dwSize alone: the caller sets it beforehand, and both users of this function check it
// before filling.
void Fill(_QKFIO_PLUGIN_INFO* info, const Record* r) {
  info->clsid = r->clsid;
  info->readerClsid = r->readerClsid;
  info->rendererClsid = r->rendererClsid;
  Copy(info->libraryPath, r->libraryPath, 260);
  info->zero1 = info->zero2 = 0;
}
}  // namespace

// Starts with one reference, which belongs to the creator.
CQkFIOPluginEnum::CQkFIOPluginEnum(tQKLIST* plugins, IQkFileIOManager* manager)
    : m_plugins(plugins), m_cursor(0), m_refs(1), m_manager(manager) {}
CQkFIOPluginEnum::~CQkFIOPluginEnum() = default;

HRESULT STDMETHODCALLTYPE CQkFIOPluginEnum::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == qk_iid<IQkFIOPluginEnum>()) {
    *out = static_cast<IQkFIOPluginEnum*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE CQkFIOPluginEnum::AddRef() {
  return __atomic_add_fetch(&m_refs, 1, __ATOMIC_ACQ_REL);
}
ULONG STDMETHODCALLTYPE CQkFIOPluginEnum::Release() {
  const ULONG n = __atomic_sub_fetch(&m_refs, 1, __ATOMIC_ACQ_REL);
  // The count to return was taken from the atomic step, because the object's members may not be
  // read after the delete.
  if (n == 0) delete this;
  return n;
}
// Fills up to count records from the cursor on. A shorter batch still returns S_OK, so callers
// must look at fetched; S_FALSE comes only when nothing was filled.
HRESULT STDMETHODCALLTYPE CQkFIOPluginEnum::Next(ULONG count, _QKFIO_PLUGIN_INFO* records, ULONG* fetched) {
  if (fetched) *fetched = 0;
  if (!m_plugins || m_plugins->itemCount <= 0) return E_NOTIMPL;
  if (!records && count) return E_POINTER;
  ULONG done = 0;
  HRESULT hr = S_OK;
  while (done < count && m_cursor < DWORD(m_plugins->itemCount)) {
    const Record* r = At(m_plugins, INT(m_cursor++));
    // The caller must set dwSize in each element, not just the first. On a mismatch the elements
    // before it stay filled and fetched counts them.
    if (records[done].dwSize != QKFIO_PLUGIN_INFO_SIZE) {
      hr = E_FAIL;
      break;
    }
    Fill(&records[done], r);
    ++done;
  }
  if (fetched) *fetched = done;
  if (FAILED(hr)) return hr;
  return done == 0 ? S_FALSE : S_OK;
}
HRESULT STDMETHODCALLTYPE CQkFIOPluginEnum::Skip(ULONG count) {
  const DWORD end = m_plugins && m_plugins->itemCount > 0 ? DWORD(m_plugins->itemCount) : 0;
  // The sum is formed in 64 bits so that a large count cannot wrap. Reaching the end exactly also
  // counts as running out: with five records and the cursor at 3, Skip(2) puts it at 5 and returns
  // E_NOTIMPL.
  if (ULONGLONG(m_cursor) + count >= end) {
    m_cursor = end;
    return E_NOTIMPL;
  }
  m_cursor += count;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CQkFIOPluginEnum::Reset() {
  m_cursor = 0;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CQkFIOPluginEnum::Clone(IQkFIOPluginEnum** out) {
  if (out) *out = nullptr;
  return E_UNEXPECTED;
}
HRESULT STDMETHODCALLTYPE CQkFIOPluginEnum::FindByClassId(REFCLSID clsid, _QKFIO_PLUGIN_INFO* record) {
  if (!record || record->dwSize != QKFIO_PLUGIN_INFO_SIZE || !m_plugins || m_plugins->itemCount <= 0) return E_FAIL;
  // The first pass wants the full id and the second accepts a ten-byte match. An exact entry thus
  // wins even if a near match stands earlier in the list. The cursor is not moved.
  for (int pass = 0; pass < 2; ++pass) {
    for (INT i = 0; i < m_plugins->itemCount; ++i) {
      const Record* r = At(m_plugins, i);
      if (pass == 0 ? r->clsid == clsid : Match10(r->clsid, clsid)) {
        Fill(record, r);
        return S_OK;
      }
    }
  }
  return E_FAIL;
}
HRESULT STDMETHODCALLTYPE CQkFIOPluginEnum::Op9() { return E_UNEXPECTED; }
HRESULT STDMETHODCALLTYPE CQkFIOPluginEnum::Op10() { return E_UNEXPECTED; }
