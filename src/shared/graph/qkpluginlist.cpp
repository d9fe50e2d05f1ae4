// The audio plug-in list and its cache (see qkpluginlist.h).
#include "shared/graph/qkpluginlist.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/qkfileops.h"
#include "base/qkformat.h"
#include "base/qklang.h"
#include "base/qklog.h"
#include "base/qkregutil.h"
#include "base/qkstartup.h"
#include "base/qkosinfo.h"
#include "base/qkversion.h"
#include "shared/graph/qkfiltergraph.h"
#include "shared/graph/qkpluginpack.h"
#include "shared/graph/qkpluginscan.h"
#include "shared/graph/qkvstwrap.h"

namespace {

// Builds the audio plug-in list and stores user changes to names and flags. QkPlugIn_CreateList
// takes nodes from the per-user registry cache or from a scan's result area, drops unwanted ones,
// lets the catalogue pass correct and add nodes, then sorts. QkPlugIn_AddVstPlugIns merges the
// wrapper's plug-ins in afterwards and leaves the VST list object with the process, where the
// rename, flag, ignore and rescan calls look for it. Nodes are calloc blocks chained by next;
// QkPlugIn_FreeList frees them and lets go of that object.
constexpr DWORD kListRead = 0x20019;
// Lowest cache version that CacheIsCurrent accepts; raising it makes each cache written with a
// lower number fail the test and forces a new scan.
constexpr DWORD kCacheVersion = 6;
// 0x10, 0x40 and 0x80, together 0xD0. Soft-synth marking (0x20) is not switched off here, so the
// caller decides on it.
constexpr DWORD kAlwaysAdded = QKPLUGIN_REQ_NOAUTOMATION | QKPLUGIN_REQ_NOPARAMS | QKPLUGIN_REQ_NOPROBE;

// Guards the single fill of g_cachePath; the buffer is read without a lock afterwards.
std::once_flag g_cachePathOnce;
WCHAR g_cachePath[MAX_PATH];
DWORD g_scans = 0;

// Owns one registry handle and closes it on every way out of a scope. Copying is deleted because
// two owners would close the same handle twice. Callers open straight into h, so use one object
// per key: a second open would overwrite the first handle without closing it.
struct ListKey {
  HKEY h = nullptr;
  ListKey() = default;
  ListKey(const ListKey&) = delete;
  ListKey& operator=(const ListKey&) = delete;
  ~ListKey() {
    if (h) RegCloseKey(h);
  }
};

// The target must hold 64 characters: at most 63 are copied and the terminator follows. A null
// source gives an empty name.
void CopyName(WCHAR* to, LPCWSTR from) {
  int n = 0;
  for (; from && from[n] && n < 63; ++n) to[n] = from[n];
  to[n] = 0;
}

// StringFromGUID2 returns the length with the terminator: 38 characters in braces plus one make
// 39, and 0 means failure.
bool GuidKeyName(REFCLSID id, WCHAR out[40]) { return StringFromGUID2(id, out, 40) == 39; }

// Adds the id as four 32-bit words, so the sums don't depend on the order in which the registry
// lists the keys. For example Data2 0x0F56 and Data3 0x11D2 add 0x11D20F56 to the second sum.
// Overflow simply wraps, since DWORD is unsigned.
void AddSums(DWORD sums[4], REFCLSID id) {
  sums[0] += id.Data1;
  sums[1] += DWORD(id.Data2) | DWORD(id.Data3) << 16;
  sums[2] += DWORD(id.Data4[0]) | DWORD(id.Data4[1]) << 8 | DWORD(id.Data4[2]) << 16 | DWORD(id.Data4[3]) << 24;
  sums[3] += DWORD(id.Data4[4]) | DWORD(id.Data4[5]) << 8 | DWORD(id.Data4[6]) << 16 | DWORD(id.Data4[7]) << 24;
}

// A key that can't be opened leaves all four sums at zero. Sub-keys whose names are not class ids
// are passed over and don't change the result.
void ChecksumOf(LPCWSTR keyPath, DWORD sums[4]) {
  std::memset(sums, 0, 4 * sizeof(DWORD));
  ListKey k;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath, 0, kListRead, &k.h) != ERROR_SUCCESS) return;
  WCHAR name[81];
  for (DWORD i = 0;; ++i) {
    DWORD cch = 81;
    if (RegEnumKeyExW(k.h, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    CLSID id{};
    if (CLSIDFromString(name, &id) == S_OK) AddSums(sums, id);
  }
}

// Both type and exact size must match, so a value of another length or kind counts as missing.
bool ReadBinary(HKEY key, LPCWSTR value, void* out, DWORD size) {
  DWORD type = 0, got = size;
  return RegQueryValueExW(key, value, nullptr, &type, static_cast<BYTE*>(out), &got) == ERROR_SUCCESS &&
         type == REG_BINARY && got == size;
}

DWORD Length(const tQKPLUGIN* list) {
  DWORD n = 0;
  for (; list; list = list->next) ++n;
  return n;
}

// calloc zeroes the node, so next is null and both texts are empty until they are filled. Pair it
// with free, not delete.
tQKPLUGIN* NewNode() { return static_cast<tQKPLUGIN*>(calloc(1, sizeof(tQKPLUGIN))); }

// The next link is read before the node is freed, as it lies inside the freed block.
void FreeNodes(tQKPLUGIN* list) {
  while (list) {
    tQKPLUGIN* next = list->next;
    free(list);
    list = next;
  }
}

// Drops the nodes that are stale, excluded or of an ignore class the request names.
tQKPLUGIN* DropUnwanted(tQKPLUGIN* list, DWORD requestFlags) {
  // Only the top byte of the request names ignore classes. A request with 0x04000000 drops nodes
  // carrying that bit but keeps one that has only 0x08000000.
  const DWORD ignore = requestFlags & QKPLUGIN_IGNOREMASK;
  // Points at the link that leads to the current node, so removing the head works like removing
  // any other node. The head may change, hence the returned pointer.
  tQKPLUGIN** link = &list;
  while (*link) {
    tQKPLUGIN* node = *link;
    if ((node->flags & (QKPLUGIN_STALE | QKPLUGIN_EXCLUDED)) || (node->flags & ignore)) {
      *link = node->next;
      free(node);
    } else {
      link = &node->next;
    }
  }
  return list;
}

// Makes index equal to the position again; needed after every change of order or membership.
void Renumber(tQKPLUGIN* list) {
  DWORD i = 0;
  for (; list; list = list->next) list->index = i++;
}

// Sorted by name without regard to case; an allocation failure keeps the order.
tQKPLUGIN* SortByName(tQKPLUGIN* list) {
  std::vector<tQKPLUGIN*> nodes;
  try {
    // The pointers are collected before any link is changed, so running out of memory here leaves
    // the chain whole.
    for (tQKPLUGIN* n = list; n; n = n->next) nodes.push_back(n);
  } catch (const std::bad_alloc&) {
    Renumber(list);
    return list;
  }
  // std::sort promises no order among equal names, so plug-ins that share a name may swap places
  // between builds.
  std::sort(nodes.begin(), nodes.end(), [](const tQKPLUGIN* a, const tQKPLUGIN* b) {
    return lstrcmpiW(a->name, b->name) < 0;
  });
  // Every link is rewritten, the last one to null. If C, A, B became A, B, C and C kept its old
  // link to A, the list would never end.
  for (size_t i = 0; i < nodes.size(); ++i) nodes[i]->next = i + 1 < nodes.size() ? nodes[i + 1] : nullptr;
  list = nodes.empty() ? nullptr : nodes[0];
  Renumber(list);
  return list;
}

// The capability bits of a catalogue record.
DWORD CapabilityFlags(const tQKPACKITEM& item) {
  // Only the lowest bit of each capability counts. A record with 1, 1, 0 gives 0x04 | 0x40 = 0x44.
  return (item.capability1 & 1 ? QKPLUGIN_AUTOMATION : 0) | (item.capability2 & 1 ? QKPLUGIN_MEDIAPARAMS : 0) |
         (item.capability3 & 1 ? QKPLUGIN_CAPABILITY3 : 0);
}

// The registration of a catalogue class: its library path (empty when missing).
bool ReadRegistration(REFCLSID id, WCHAR library[260]) {
  // The library is empty whenever the function returns false, so this comes before the first early
  // return.
  library[0] = 0;
  WCHAR guid[40], key[80];
  if (!GuidKeyName(id, guid)) return false;
  wsprintfW(key, u"CLSID\\%s", guid);
  ListKey cls, server;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, kListRead, &cls.h) != ERROR_SUCCESS) return false;
  WCHAR text[260];
  DWORD type = 0, size = sizeof text;
  // The text itself is not used: the class only has to have a default value that fits the buffer.
  if (RegQueryValueExW(cls.h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS)
    return false;
  if (RegOpenKeyExW(cls.h, u"InprocServer32", 0, kListRead, &server.h) != ERROR_SUCCESS) return false;
  size = 260 * sizeof(WCHAR);
  if (RegQueryValueExW(server.h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(library), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    // The query may have filled the buffer before the type was rejected, so it is emptied again.
    library[0] = 0;
    return false;
  }
  // Registry strings need not be stored with a terminator, so one is set at the end of the buffer
  // and one behind the data: 20 bytes read put it at index 10.
  library[259] = 0;
  if (size / sizeof(WCHAR) < 260) library[size / sizeof(WCHAR)] = 0;
  return library[0] != 0;
}

// Libraries that may be registered again: only the catalogue's own files in the kernel's folder, so
// that a class key cannot make the program run the registration of any library it names.
bool MayRegisterAgain(LPCWSTR library, const tQKPACKITEM& item) {
  // A record without a library name has nothing to compare with and is refused.
  if (!item.library[0]) return false;
  WCHAR folder[MAX_PATH];
  if (FAILED(QkKernel_GetAppKernelPathName(folder, MAX_PATH))) return false;
  // Finds the last separator and keeps it: C:\App\kernel.dll becomes C:\App\, ready for the file
  // name.
  int cut = -1;
  for (int i = 0; folder[i]; ++i)
    if (folder[i] == u'\\' || folder[i] == u'/') cut = i;
  if (cut < 0) return false;
  folder[cut + 1] = 0;
  WCHAR expected[MAX_PATH];
  // The two lengths may add up to 259 at most, which leaves room for the terminator.
  if (lstrlenW(folder) + lstrlenW(item.library) >= MAX_PATH) return false;
  lstrcpyW(expected, folder);
  lstrcatW(expected, item.library);
  return lstrcmpiW(expected, library) == 0;
}

// Returns the first node with the class id. The search is linear, and callers use it to keep a
// class from entering the list twice.
tQKPLUGIN* FindNodeIn(tQKPLUGIN* list, REFCLSID id) {
  for (; list; list = list->next)
    if (list->clsid == id) return list;
  return nullptr;
}

// The catalogue pass over the list.
tQKPLUGIN* CataloguePass(tQKPLUGIN* list, DWORD requestFlags) {
  // Without a pack bit nothing happens at all: no entries, no registration and no renaming in the
  // last loop.
  if (!(requestFlags & QKPACK_MASKS)) return list;
  const tQKPACK* table = qkpack::Table(requestFlags);
  const bool collect = (requestFlags & QKPLUGIN_REQ_REREGISTER) != 0;
  std::vector<std::u16string> libraries;
  bool ended = false;
  for (int p = 0; p < QKPACK_ENTRIES && !ended; ++p) {
    const tQKPACK& pack = table[p];
    if (!pack.items || pack.count <= 0 || !(pack.mask & requestFlags)) continue;
    for (int r = 0; r < pack.count; ++r) {
      const tQKPACKITEM& item = pack.items[r];
      if (tQKPLUGIN* node = FindNodeIn(list, item.clsid)) {
        // The catalogue decides these three capability bits, replacing what the node had; its
        // other flags stay.
        node->flags = (node->flags & ~(QKPLUGIN_AUTOMATION | QKPLUGIN_MEDIAPARAMS | QKPLUGIN_CAPABILITY3)) |
                      CapabilityFlags(item);
        // A name given by the user wins over the catalogue's.
        if (!(node->flags & QKPLUGIN_USERNAME)) qkpack::DisplayName(pack, item, node->name);
        continue;
      }
      WCHAR library[260];
      // Installed means that the class is registered and that the file it names exists.
      const bool installed = ReadRegistration(item.clsid, library) && QkDoesFileExist(library, FALSE);
      // Reached only for classes not yet in the list, so libraries of plug-ins already found are
      // not collected.
      if (installed && collect && MayRegisterAgain(library, item)) {
        bool present = false;
        // Several records share a library, so each path is kept once: the 18 records of the first
        // pack name just three files.
        for (const auto& l : libraries) present = present || lstrcmpiW(l.c_str(), library) == 0;
        if (!present) libraries.emplace_back(library);
      }
      if (!installed && (requestFlags & QKPLUGIN_REQ_INSTALLEDONLY)) continue;
      tQKPLUGIN* node = NewNode();
      if (!node) {
        // Out of memory ends both loops, but the nodes made so far are still returned.
        ended = true;
        break;
      }
      node->flags = QKPLUGIN_FOUND | CapabilityFlags(item);
      node->pinClass = 4;
      node->clsid = item.clsid;
      qkpack::DisplayName(pack, item, node->name);
      // New nodes go to the head, which reverses the catalogue order; a caller that wants order
      // must sort.
      node->next = list;
      list = node;
    }
  }
  // Registration waits until the tables have been walked, so each collected library is registered
  // once.
  for (const auto& l : libraries) QkSelfRegister_Register(l.c_str(), FALSE);
  // The suite's own effects found by the scan get their catalogue names.
  for (tQKPLUGIN* node = list; node; node = node->next) {
    // This loop looks through every pack, whether or not the request selected it, and again leaves
    // user names alone.
    if ((node->flags & QKPLUGIN_USERNAME) || !qkgrovel::IsMaker(node->name, node->clsid)) continue;
    bool found = false;
    for (int p = 0; p < QKPACK_ENTRIES && !found; ++p) {
      const tQKPACK& pack = table[p];
      for (int r = 0; pack.items && r < pack.count && !found; ++r) {
        if (pack.items[r].clsid != node->clsid) continue;
        qkpack::DisplayName(pack, pack.items[r], node->name);
        found = true;
      }
    }
  }
  return list;
}

// The scan log "dx_grovel_x64.log" in the user's local application data, new for each build.
bool OpenScanLog(CLog* log) {
  WCHAR app[64], folder[MAX_PATH];
  if (FAILED(QkCchPrintF(app, 64, nullptr, u"$(AppName)"))) app[0] = 0;
  // The high word holds the version, major in its upper byte: 0x0C01 gives 12 and 1.
  const DWORD v = QkKernel_GetVersion() >> 16;
  if (FAILED(QkGetSpecialFolderVer(folder, MAX_PATH, 28, app, int(v >> 8 & 0xFF), int(v & 0xFF)))) return false;
  static const WCHAR kName[] = u"dx_grovel_x64.log";
  // The name is appended without a separator. It has 17 characters, so the folder may have at most
  // 242.
  if (lstrlenW(folder) + lstrlenW(kName) >= MAX_PATH) return false;
  lstrcatW(folder, kName);
  // The old log is removed first, so each list build starts an empty one.
  DeleteFileW(folder);
  return SUCCEEDED(log->Init(folder, 0x10007, 0x100000, 0));
}

// The result area's name for one build: this process's own.
void RunAreaName(WCHAR out[64]) {
  // Increases with each call, so two builds in one process never share a name while the process id
  // separates processes. The first build of process 4321 gets TarvoDxGrovelMap-4321-1.
  static LONG counter = 0;
  wsprintfW(out, u"TarvoDxGrovelMap-%u-%u", unsigned(GetCurrentProcessId()), unsigned(InterlockedIncrement(&counter)));
}

// The wrapper's host object: from the VST list object when there is one, else created from the
// wrapper's file and initialised.
HRESULT GetVstHost(void* hostArg, IQkVstHost** host) {
  *host = nullptr;
  // GetList hands out a reference, which is released here; the host returned has its own, and the
  // caller must release it. On this path hostArg is not used, as the host is already running.
  if (IQkVstList* list = qkvst::GetList()) {
    const HRESULT hr = list->QueryInterface(IID_IQkVstHost, reinterpret_cast<void**>(host));
    list->Release();
    return hr;
  }
  IQkVstHost* h = nullptr;
  HRESULT hr = QkDllCreateInstanceFromFile(qkvst::WrapperPath(), CLSID_QkVstHost, nullptr, IID_IQkVstHost,
                                           reinterpret_cast<void**>(&h));
  // Success without an object is turned into an error, so the code below can rely on h.
  if (FAILED(hr) || !h) return FAILED(hr) ? hr : E_FAIL;
  IFilterLanguage* language = nullptr;
  // The language interface is optional: a host without it is still initialised and used.
  if (SUCCEEDED(h->QueryInterface(IID_IFilterLanguage, reinterpret_cast<void**>(&language))) && language) {
    language->SetLanguage(QkLang_GetLCID(qk::KernelLang()));
    language->Release();
  }
  WCHAR name[64], title[64];
  if (FAILED(QkCchPrintF(name, 64, nullptr, u"$(AppName)"))) name[0] = 0;
  if (FAILED(QkCchPrintF(title, 64, nullptr, u"$(AppName.Title)"))) title[0] = 0;
  hr = h->Initialize(name, title, QkKernel_GetVersion(), hostArg);
  // A host that failed to initialise is released and never reaches the caller.
  if (FAILED(hr)) {
    h->Release();
    return hr;
  }
  *host = h;
  return S_OK;
}

// A progress object for a call: the caller's, else a new window (null when neither).
IQkProgress* TakeProgress(IQkProgress* given) {
  // Adds a reference to the caller's object, so the user of the result releases it in the same way
  // whether it was given or created.
  if (given) {
    given->AddRef();
    return given;
  }
  return CMiniProgress::Create();
}

}  // namespace

namespace qkplugin {

// Returns a process-wide buffer that stays valid, or an empty string if formatting failed. The
// version is part of the path, so each major.minor pair keeps its own cache.
LPCWSTR CachePath() {
  std::call_once(g_cachePathOnce, [] {
    const DWORD v = QkKernel_GetVersion() >> 16;
    if (FAILED(QkCchPrintF(g_cachePath, MAX_PATH, nullptr, u"Software\\Quenlo Media\\$(AppName)\\%d.%d\\DXCache",
                           int(v >> 8 & 0xFF), int(v & 0xFF))))
      g_cachePath[0] = 0;
  });
  return g_cachePath;
}

void FilterChecksum(DWORD sums[4]) { ChecksumOf(u"filter\\", sums); }
void CategoryChecksum(DWORD sums[4]) {
  ChecksumOf(u"CLSID\\{083863F1-70DE-11d0-BD40-00A0C911CE86}\\Instance\\", sums);
}

// A plug-in registered or removed under either key alters the sums, and one mismatch is enough to
// make the cache stale. Versions above kCacheVersion pass too.
BOOL CacheIsCurrent(const DWORD filterSums[4], const DWORD categorySums[4]) {
  ListKey k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, CachePath(), 0, kListRead, &k.h) != ERROR_SUCCESS) return FALSE;
  DWORD version = 0, am[4], dx[4];
  if (!ReadBinary(k.h, u"Version", &version, 4) || version < kCacheVersion) return FALSE;
  if (!ReadBinary(k.h, u"CheckSumAM1", am, 16) || std::memcmp(am, filterSums, 16) != 0) return FALSE;
  if (!ReadBinary(k.h, u"CheckSumDX5", dx, 16) || std::memcmp(dx, categorySums, 16) != 0) return FALSE;
  return TRUE;
}

// Nodes are put at the head, so the list comes back in reverse of the registry's order, and index
// holds the reading order until SortByName renumbers it.
tQKPLUGIN* ReadCache(DWORD* count) {
  tQKPLUGIN* list = nullptr;
  DWORD taken = 0;
  ListKey k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, CachePath(), 0, kListRead, &k.h) == ERROR_SUCCESS) {
    WCHAR sub[81];
    for (DWORD i = 0;; ++i) {
      DWORD cch = 81;
      if (RegEnumKeyExW(k.h, i, sub, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      ListKey entry;
      if (RegOpenKeyExW(k.h, sub, 0, kListRead, &entry.h) != ERROR_SUCCESS) continue;
      WCHAR name[64] = {};
      // Size in bytes, 64 characters. An entry whose name doesn't fit fails the query and is
      // skipped.
      DWORD type = 0, size = 128;
      if (RegQueryValueExW(entry.h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(name), &size) != ERROR_SUCCESS ||
          (type != REG_SZ && type != REG_EXPAND_SZ))
        continue;
      name[63] = 0;
      if (size / sizeof(WCHAR) < 64) name[size / sizeof(WCHAR)] = 0;
      // An entry without a usable Flags value counts as an ordinary found plug-in.
      DWORD flags = QKPLUGIN_FOUND, v = 0;
      type = 0;
      size = 4;
      if (RegQueryValueExW(entry.h, u"Flags", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) == ERROR_SUCCESS &&
          type == REG_DWORD && size == 4)
        flags = v;
      CLSID id{};
      CLSIDFromString(sub, &id);
      // Both bits of QKPLUGIN_FOUND are required: 0x103 is taken, 0x101 is not.
      if ((flags & QKPLUGIN_FOUND) != QKPLUGIN_FOUND || FindNodeIn(list, id)) continue;
      tQKPLUGIN* node = NewNode();
      if (!node) break;
      node->pinClass = 4;
      node->index = taken++;
      // The exclusion test runs at each read, so it also reaches entries stored without these
      // bits. They are QKPLUGIN_EXCLUDED and the top ignore class, and DropUnwanted removes such a
      // node later.
      node->flags = flags | (qkgrovel::IsExcluded(id) ? 0x81000000u : 0);
      node->clsid = id;
      CopyName(node->name, name);
      node->next = list;
      list = node;
    }
  }
  if (count) *count = taken;
  return list;
}

BOOL WriteCache(const tQKPLUGIN* list, const DWORD filterSums[4], const DWORD categorySums[4]) {
  LPCWSTR path = CachePath();
  if (!path[0]) return FALSE;
  // The old entries go first, so plug-ins that have vanished don't linger. What Rename or Ignore
  // stored there lives on only if the given list carries it.
  QkRegDeleteKey(HKEY_CURRENT_USER, path);
  ListKey k;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.h, nullptr) != ERROR_SUCCESS)
    return FALSE;
  for (const tQKPLUGIN* node = list; node; node = node->next) {
    WCHAR sub[40];
    ListKey entry;
    if (!GuidKeyName(node->clsid, sub) ||
        RegCreateKeyExW(k.h, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &entry.h, nullptr) != ERROR_SUCCESS)
      return FALSE;
    WCHAR name[64];
    CopyName(name, node->name);
    if (RegSetValueExW(entry.h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                       DWORD((lstrlenW(name) + 1) * sizeof(WCHAR))) != ERROR_SUCCESS ||
        RegSetValueExW(entry.h, u"Flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&node->flags), 4) !=
            ERROR_SUCCESS)
      return FALSE;
  }
  // Version and checksums are written after all the entries. A write that stops halfway lacks
  // them, so CacheIsCurrent refuses the result.
  const DWORD version = kCacheVersion;
  return RegSetValueExW(k.h, u"Version", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&version), 4) == ERROR_SUCCESS &&
         RegSetValueExW(k.h, u"CheckSumAM1", 0, REG_BINARY, reinterpret_cast<const BYTE*>(filterSums), 16) ==
             ERROR_SUCCESS &&
         RegSetValueExW(k.h, u"CheckSumDX5", 0, REG_BINARY, reinterpret_cast<const BYTE*>(categorySums), 16) ==
             ERROR_SUCCESS;
}

DWORD ScanCount() { return g_scans; }

}  // namespace qkplugin

// With TRUSTCACHE the cache is read untested, even if RESCAN is set too; otherwise it is used if
// current, and a scan runs if not. The caller owns the returned nodes.
QK_API tQKPLUGIN* QkPlugIn_CreateList(DWORD* count, DWORD flags, IQkProgress* progress) {
  flags |= kAlwaysAdded;
  CLog log;
  const bool logOpen = OpenScanLog(&log);
  CLog* scanLog = logOpen ? &log : nullptr;
  tQKPLUGIN* list = nullptr;
  tQKGROVELMAP* map = nullptr;
  IQkProgress* shown = TakeProgress(progress);
  // Without a progress object both cache and scan are skipped, and the list holds catalogue
  // entries only.
  if (shown) {
    // The sums are taken before the scan, so a filter registered while it runs makes the new cache
    // stale rather than being missed.
    DWORD am[4], dx[4];
    qkplugin::FilterChecksum(am);
    qkplugin::CategoryChecksum(dx);
    if (flags & QKPLUGIN_REQ_TRUSTCACHE) {
      list = qkplugin::ReadCache(nullptr);
    } else if (!(flags & QKPLUGIN_REQ_RESCAN) && qkplugin::CacheIsCurrent(am, dx)) {
      list = qkplugin::ReadCache(nullptr);
    } else {
      WCHAR areaName[64];
      RunAreaName(areaName);
      map = qkgrovel::AllocMap(areaName);
      if (map) {
        qkgrovel::OpenMap(map, true);
        ++g_scans;
        // Starts as a failure so that the in-process scan runs when no child process was used, and
        // also when the child failed.
        HRESULT hr = E_FAIL;
        bool scanned = false;
        if (!(flags & QKPLUGIN_REQ_INPROCESS) && !QkOSVersionOK(7)) {
          hr = QkPlugIn_RunGrovelProcess(map, flags, shown, scanLog);
          // Treated as done so that cancelling doesn't start the in-process scan.
          if (hr == QK_E_CANCELLED) scanned = true;  // an empty list, the cache left alone
        }
        if (!scanned && FAILED(hr)) hr = qkgrovel::InProcessScan(map, flags, shown, scanLog);
        if (!scanned && SUCCEEDED(hr)) {
          shown->SetText(u"");
          // The tail pointer appends, so nodes keep the order of the records.
          tQKPLUGIN** tail = &list;
          const DWORD n = qkgrovel::Count(map);
          for (DWORD i = 0; i < n; ++i) {
            tQKPLUGIN* node = NewNode();
            if (!node) break;
            // Copies the whole record, next included, so the node is cleaned up before it is
            // linked in.
            std::memcpy(node, qkgrovel::Record(map, i), sizeof(tQKPLUGIN));
            qkgrovel::SanitizeRecord(node);  // a child wrote it
            *tail = node;
            tail = &node->next;
          }
          qkgrovel::CloseMap(map);
          Renumber(list);
          // Caches the list before anything is dropped, so ignored plug-ins are stored as well and
          // a later request with other ignore bits can show them. A failed write doesn't spoil the
          // list returned.
          qkplugin::WriteCache(list, am, dx);
        }
      }
    }
  }
  list = DropUnwanted(list, flags);
  list = CataloguePass(list, flags);
  list = SortByName(list);
  // Counted last, since dropping and the catalogue pass both change the number.
  if (count) *count = Length(list);
  qkgrovel::FreeMap(map);
  if (shown) shown->Release();
  if (logOpen) log.Shutdown();
  return list;
}

// The VST list object belongs to the process, not to this list, so freeing one list takes it from
// any other list still in use.
QK_API void QkPlugIn_FreeList(tQKPLUGIN* list) {
  FreeNodes(list);
  qkvst::SetList(nullptr);
}

QK_API tQKPLUGIN* QkPlugIn_FindNode(tQKPLUGIN* list, const CLSID* id) { return id ? FindNodeIn(list, *id) : nullptr; }

QK_API tQKPLUGIN* QkPlugIn_AddQkEntries(DWORD* count, DWORD flags) {
  // Starts from no list, so the result is neither sorted nor numbered. Classes found in two
  // selected packs still appear once.
  tQKPLUGIN* list = CataloguePass(nullptr, flags);
  if (count) *count = Length(list);
  return list;
}

QK_API tQKPLUGIN* QkPlugIn_AddVstPlugIns(tQKPLUGIN* list, DWORD* count, DWORD flags, IQkProgress* progress,
                                         DWORD scanArg, void* hostArg) {
  // Stands in when the caller passes no counter. A given counter is not recomputed on entry and
  // stays unchanged on the failure returns.
  DWORD local = Length(list);
  if (!count) count = &local;
  IQkVstHost* host = nullptr;
  if (FAILED(GetVstHost(hostArg, &host)) || !host) {
    if (!list) qkvst::SetList(nullptr);
    return list;
  }
  // The old list object is let go only after the host was obtained, because the host may come from
  // it; the reference held here keeps the host alive.
  qkvst::SetList(nullptr);
  IQkProgress* shown = TakeProgress(progress);
  if (!shown) {
    host->Release();
    if (!list) qkvst::SetList(nullptr);
    return list;
  }
  // Translates request bits to the wrapper's own: 0x4 to 1, 0x1 to 2, 0x2 to 4, and 0x8 stays 8. A
  // request of 0x5 becomes 3.
  const DWORD scanFlags = (flags & 0x4 ? 1u : 0u) | (flags & 0x1 ? 2u : 0u) | (flags & 0x2 ? 4u : 0u) |
                          (flags & 0x8 ? 8u : 0u);
  IQkVstList* vst = nullptr;
  const HRESULT hr = host->CreateList(&vst, scanFlags, shown, scanArg, hostArg);
  shown->Release();
  if (FAILED(hr) || !vst) {
    if (vst) vst->Release();
    host->Release();
    if (!list) qkvst::SetList(nullptr);
    return list;
  }
  qkvst::SetList(vst);
  vst->Release();  // the process holds it now

  // vst now lives on the process's reference alone, so the process list must not be replaced
  // inside this loop.
  for (;;) {
    void* block = nullptr;
    DWORD fetched = 0;
    alignas(8) BYTE record[288] = {};
    if (vst->Next(1, &block, &fetched, record) != S_OK) {
      // A block may come even with the call that ends the loop, and it has to be freed too.
      if (block) CoTaskMemFree(block);
      break;
    }
    if (!block) continue;
    CLSID id;
    // The block starts with the 16-byte class id, followed by a pointer to the name.
    std::memcpy(&id, block, sizeof id);
    LPCWSTR name = nullptr;
    std::memcpy(&name, static_cast<BYTE*>(block) + 16, sizeof name);
    // A class already in the list keeps its node.
    if (!FindNodeIn(list, id)) {
      tQKPLUGIN* node = NewNode();
      if (node) {
        DWORD wrapperFlags;
        std::memcpy(&wrapperFlags, record + 272, 4);
        // The media-parameter bit comes from the request, not the wrapper; 0x23 is QKPLUGIN_FOUND
        // plus QKPLUGIN_VST. Wrapper flags 0x44 give 0x27 without the request bit and 0x67 with
        // it.
        node->flags = (wrapperFlags & ~QKPLUGIN_MEDIAPARAMS) | (flags & QKPLUGIN_MEDIAPARAMS) | 0x23u;
        node->index = *count;
        node->pinClass = 4;
        node->clsid = id;
        CopyName(node->name, name);
        WCHAR text[64];
        // The text takes bytes 144 to 271 of the record, right before the flags at 272, and is
        // ended by force in case it fills the field.
        std::memcpy(text, record + 144, sizeof text);
        text[63] = 0;
        CopyName(node->vstText, text);
        node->next = list;
        list = node;
        ++*count;
      }
    }
    // Freed for skipped classes as well, and only after the name was copied.
    CoTaskMemFree(block);
  }
  // Runs over the merged list, as the new nodes can carry ignore bits of their own.
  list = DropUnwanted(list, flags);
  list = SortByName(list);
  *count = Length(list);
  host->Release();
  // An empty result keeps no VST list object, just as on the failure paths.
  if (!list) qkvst::SetList(nullptr);
  return list;
}

QK_API HRESULT QkPlugIn_CreateVstPrefsPage(IPropertyPageSite* site, IPropertyPage** page, void* hostArg) {
  if (!page) return E_POINTER;
  *page = nullptr;
  IQkVstHost* host = nullptr;
  HRESULT hr = GetVstHost(hostArg, &host);
  if (FAILED(hr)) return hr;
  IPropertyPage* made = nullptr;
  hr = host->CreatePropertyPage(IID_IPropertyPage, reinterpret_cast<void**>(&made));
  if (SUCCEEDED(hr) && made) {
    // The page gets its site and its object before it is handed out, so the caller never sees a
    // half-prepared page; on failure *page stays null.
    hr = made->SetPageSite(site);
    IUnknown* objects[1] = {host};
    if (SUCCEEDED(hr)) hr = made->SetObjects(1, objects);
    if (SUCCEEDED(hr)) hr = made->QueryInterface(IID_IPropertyPage, reinterpret_cast<void**>(page));
    made->Release();
  } else if (SUCCEEDED(hr)) {
    hr = E_FAIL;
  }
  host->Release();
  return hr;
}

QK_API BOOL QkPlugIn_ClsidIsVst(const CLSID* id) {
  if (!id) return FALSE;
  IQkVstList* vst = qkvst::GetList();
  if (!vst) return FALSE;
  // Compared with S_OK because S_FALSE is a success code too.
  const BOOL is = vst->IsVst(*id) == S_OK;
  vst->Release();
  return is;
}

namespace {

// Opens the cache's sub-key of the class id.
bool OpenCacheEntry(REFCLSID id, ListKey* cache, ListKey* entry, DWORD access) {
  WCHAR sub[40];
  // If only the second open fails, the cache key stays open in the caller's ListKey, which closes
  // it.
  return GuidKeyName(id, sub) &&
         RegOpenKeyExW(HKEY_CURRENT_USER, qkplugin::CachePath(), 0, access, &cache->h) == ERROR_SUCCESS &&
         RegOpenKeyExW(cache->h, sub, 0, access, &entry->h) == ERROR_SUCCESS;
}

}  // namespace

// Tries the cache entry first and turns to the wrapper only when there is none. Nodes in memory
// are not touched, so the caller must update its own.
QK_API HRESULT QkPlugIn_Rename(const CLSID* id, const WCHAR* name) {
  if (!id || !name) return E_POINTER;
  IQkVstList* vst = qkvst::GetList();
  ListKey cache, entry;
  HRESULT result = S_OK;
  if (OpenCacheEntry(*id, &cache, &entry, KEY_READ | KEY_WRITE)) {
    WCHAR cut[64];
    CopyName(cut, name);
    if (RegSetValueExW(entry.h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(cut),
                       DWORD((lstrlenW(cut) + 1) * sizeof(WCHAR))) != ERROR_SUCCESS)
      result = E_FAIL;
    DWORD type = 0, size = 4, flags = 0;
    if (RegQueryValueExW(entry.h, u"Flags", nullptr, &type, reinterpret_cast<BYTE*>(&flags), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == 4) {
      // With this mark the catalogue pass leaves the name alone.
      flags |= QKPLUGIN_USERNAME;
      if (RegSetValueExW(entry.h, u"Flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags), 4) != ERROR_SUCCESS)
        result = E_FAIL;
    }
  } else {
    result = E_FAIL;
    if (vst) {
      WCHAR buffer[64];
      CopyName(buffer, name);
      // Select sets the entry that SetName, GetFlags and SetFlags then work on, so it must come
      // first.
      if (SUCCEEDED(vst->Select(*id)) && SUCCEEDED(vst->SetName(buffer))) {
        DWORD flags = 0;
        if (SUCCEEDED(vst->GetFlags(&flags))) vst->SetFlags(flags | QKPLUGIN_USERNAME);
        result = S_OK;
      }
    }
  }
  if (vst) vst->Release();
  return result;
}

QK_API HRESULT QkPlugIn_UpdateFlags(tQKPLUGIN* node) {
  if (!node) return E_POINTER;
  // VST plug-ins are not kept in the registry cache, so their flags go to the wrapper.
  if (node->flags & QKPLUGIN_VST) {
    IQkVstList* vst = qkvst::GetList();
    if (!vst) return QK_E_NOTFOUND;
    HRESULT hr = vst->Select(node->clsid);
    if (SUCCEEDED(hr)) hr = vst->SetFlags(node->flags);
    vst->Release();
    return hr;
  }
  ListKey cache, entry;
  WCHAR sub[40];
  if (!GuidKeyName(node->clsid, sub) ||
      RegOpenKeyExW(HKEY_CURRENT_USER, qkplugin::CachePath(), 0, KEY_ALL_ACCESS, &cache.h) != ERROR_SUCCESS ||
      RegCreateKeyExW(cache.h, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &entry.h, nullptr) != ERROR_SUCCESS ||
      RegSetValueExW(entry.h, u"Flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&node->flags), 4) != ERROR_SUCCESS)
    return E_FAIL;
  return S_OK;
}

QK_API HRESULT QkPlugIn_Ignore(const CLSID* id, BOOL set, DWORD mask) {
  if (!id) return E_POINTER;
  // Restricts the change to the ignore byte, so a caller can't alter the other flags through this
  // function.
  mask &= QKPLUGIN_IGNOREMASK;
  // Setting 0x02000000 on flags 0x3 gives 0x02000003, and clearing it gives 0x3 again.
  auto change = [&](DWORD flags) { return set ? flags | mask : flags & ~mask; };
  ListKey cache, entry;
  if (OpenCacheEntry(*id, &cache, &entry, KEY_READ | KEY_WRITE)) {
    DWORD type = 0, size = 4, flags = 0;
    if (RegQueryValueExW(entry.h, u"Flags", nullptr, &type, reinterpret_cast<BYTE*>(&flags), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != 4)
      flags = QKPLUGIN_FOUND;
    flags = change(flags);
    return RegSetValueExW(entry.h, u"Flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags), 4) == ERROR_SUCCESS
               ? S_OK
               : E_FAIL;
  }
  // No cache entry, so the class may be one of the wrapper's; without a VST list the call fails.
  IQkVstList* vst = qkvst::GetList();
  if (!vst) return E_FAIL;
  HRESULT result = E_FAIL;
  DWORD flags = 0;
  if (SUCCEEDED(vst->Select(*id)) && SUCCEEDED(vst->GetFlags(&flags)))
    result = SUCCEEDED(vst->SetFlags(change(flags))) ? S_OK : E_FAIL;
  vst->Release();
  return result;
}

QK_API HRESULT QkPlugIn_ReGrovel(const CLSID* id, DWORD flags, IQkProgress* progress) {
  if (!id) return E_POINTER;
  IQkVstList* vst = qkvst::GetList();
  if (!vst) return E_NOTIMPL;
  // A class the wrapper doesn't know gets E_NOTIMPL, the same answer as when there is no VST list.
  HRESULT hr = vst->IsVst(*id) == S_OK ? S_OK : E_NOTIMPL;
  if (SUCCEEDED(hr)) hr = vst->Select(*id);
  if (SUCCEEDED(hr)) {
    IQkProgress* shown = TakeProgress(progress);
    // Unlike QkPlugIn_CreateList, this call can't go on without a progress object.
    if (!shown) {
      hr = E_OUTOFMEMORY;
    } else {
      hr = vst->ReGrovel(flags, shown);
      shown->Release();
    }
  }
  vst->Release();
  return hr;
}
