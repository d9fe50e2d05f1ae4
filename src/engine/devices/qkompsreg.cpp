// MIDI plug-in registration: registry plug-ins under "Software\MIDI Plugins", plug-in libraries
// found in a folder, the class-id equivalence groups and the comparison of registrations.
//
// Only libraries inside a plug-in folder are ever loaded: a folder scan loads files directly in
// the folder it was given that pass the library checks, and a registry plug-in is created in
// process only, and only when the server registered for its class lies in the plug-in folder.
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "base/qkfileops.h"
#include "base/qklang.h"
#include "engine/devices/qkmodulesafe.h"
#include "engine/devices/qkompshost.h"

namespace mpreg {

constexpr const WCHAR* kPluginsKey = u"Software\\MIDI Plugins";

std::mutex g_lock;  // the settings below
bool g_configured = false;
QkOMPSClassTables g_tables{};
WCHAR g_folder[260];

bool InGroup(const CLSID* slots, int n, REFCLSID id) {
  for (int i = 0; i < n; ++i)
    if (slots[i] == id) return true;
  return false;
}

struct Group {
  const CLSID* slots;
  int n;
};

// Groups A, B and C in test order (none when the tables are not configured).
int Groups(Group (&out)[3], QkOMPSClassTables& copy) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_configured) return 0;
  copy = g_tables;
  out[0] = {copy.groupA, 9};
  out[1] = {copy.groupB, 12};
  out[2] = {copy.groupC, 9};
  return 3;
}

// The left class id matches the right one: equal, or a member of a group headed by it.
bool ClassMatch(REFCLSID left, REFCLSID right) {
  if (left == right) return true;
  Group g[3];
  QkOMPSClassTables copy;
  const int n = Groups(g, copy);
  for (int i = 0; i < n; ++i)
    if (InGroup(g[i].slots, g[i].n, left) && g[i].slots[0] == right) return true;
  return false;
}

bool SameText(const WCHAR* a, const WCHAR* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
  return true;
}

// A registry string value (REG_SZ or REG_EXPAND_SZ) of at most 520 bytes, terminated.
bool ReadText(HKEY key, LPCWSTR value, WCHAR (&out)[260]) {
  WCHAR buffer[261] = {};
  DWORD type = 0, size = 520;
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS)
    return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  buffer[size / sizeof(WCHAR) < 260 ? size / sizeof(WCHAR) : 259] = 0;
  memcpy(out, buffer, sizeof out);
  out[259] = 0;
  return true;
}

bool ReadDword(HKEY key, LPCWSTR value, DWORD* out) {
  DWORD type = 0, size = sizeof(DWORD), v = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS) return false;
  if (type != REG_DWORD || size != sizeof(DWORD)) return false;
  *out = v;
  return true;
}

std::u16string ClassKey(REFCLSID clsid) {
  WCHAR text[40] = {};
  StringFromGUID2(clsid, text, 40);
  return std::u16string(u"CLSID\\") + text;
}

INT ByOrderWord(const _ompsreginfo& a, const _ompsreginfo& b) { return a.order < b.order ? -1 : a.order > b.order ? 1 : 0; }

_ompsreginfo* RegAt(tQKLIST* list, INT i) { return reinterpret_cast<_ompsreginfo*>(list->items) + i; }

}  // namespace mpreg

using namespace mpreg;

// ---- configuration -------------------------------------------------------------------------------------
void QkOMPS_SetClassTables(const QkOMPSClassTables* tables) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_configured = tables != nullptr;
  g_tables = tables ? *tables : QkOMPSClassTables{};
}

void QkOMPS_SetPlugInFolder(LPCWSTR folder) {
  std::lock_guard<std::mutex> lock(g_lock);
  memset(g_folder, 0, sizeof g_folder);
  for (int i = 0; folder && i < 259 && folder[i]; ++i) g_folder[i] = folder[i];
}

bool QkOMPS_IsExcluded(REFCLSID clsid) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_configured && InGroup(g_tables.excluded, 17, clsid);
}

bool QkOMPS_IsFlagged(REFCLSID clsid) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_configured && g_tables.flagged == clsid;
}

// The server path the in-process activation would load: looked up where the activation looks
// (the user's classes, the machine's, then the classes root; the first value that names
// something wins), environment strings expanded. False when a value is there but cannot be read
// whole.
bool QkOMPS_RegisteredServer(REFCLSID clsid, std::u16string* server) {
  static const struct {
    HKEY root;
    const char16_t* prefix;
  } kRoots[] = {{HKEY_CURRENT_USER, u"Software\\Classes\\"},
                {HKEY_LOCAL_MACHINE, u"Software\\Classes\\"},
                {HKEY_CLASSES_ROOT, u""}};
  server->clear();
  for (const auto& r : kRoots) {
    HKEY key = nullptr;
    const std::u16string name = std::u16string(r.prefix) + ClassKey(clsid) + u"\\InprocServer32";
    if (RegOpenKeyExW(r.root, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    WCHAR text[1024] = {};
    DWORD type = 0, size = sizeof text - sizeof(WCHAR);
    const LSTATUS st = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (st == ERROR_MORE_DATA) return false;
    if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size < 2 || !text[0]) continue;
    if (type == REG_EXPAND_SZ) {
      WCHAR expanded[1024] = {};
      const DWORD need = ExpandEnvironmentStringsW(text, expanded, 1024);
      if (!need || need > 1024) return false;
      *server = expanded;
    } else {
      *server = text;
    }
    return true;
  }
  return true;
}

bool QkOMPS_ServerTrusted(REFCLSID clsid) {
  std::u16string server;
  if (!QkOMPS_RegisteredServer(clsid, &server)) return false;
  if (server.empty()) return true;  // no server: nothing is loaded
  WCHAR chosen[260];
  {
    std::lock_guard<std::mutex> lock(g_lock);
    memcpy(chosen, g_folder, sizeof chosen);
  }
  std::u16string folder;
  if (!QkMgrDriverFolder(chosen, u"MIDI Plugins", &folder)) return false;
  const std::string nativeFolder = QkMgrNativePath(folder.c_str());
  std::string canonical;
  return !nativeFolder.empty() && QkMgrSafeToLoad(nativeFolder, QkMgrNativePath(server.c_str()), &canonical);
}

// ---- equivalence and comparison ----------------------------------------------------------------------------
QK_API BOOL Plug_HasAnEqual(const CLSID& a, CLSID b, DWORD anyMember) {
  Group g[3];
  QkOMPSClassTables copy;
  const int n = Groups(g, copy);
  for (int i = 0; i < n; ++i) {
    if (!InGroup(g[i].slots, g[i].n, a)) continue;
    if (anyMember ? InGroup(g[i].slots, g[i].n, b) : g[i].slots[0] == b) return TRUE;
  }
  return FALSE;
}

QK_API bool operator==(const _ompsreginfo& a, const _ompsreginfo& b) {
  return ClassMatch(a.clsid, b.clsid) && a.type == b.type && (a.group != 2 || a.order == b.order);
}

QK_API bool operator==(const _ompsreginfo& a, const _ompsreginfo* b) {
  return b && ClassMatch(a.clsid, b->clsid) && a.type == b->type && a.group == b->group &&
         (a.group != 2 || a.order == b->order) && SameText(a.name, b->name, 260) && SameText(a.server, b->server, 260);
}

// The negation of the record form, so that exactly one of == and != holds for two records.
QK_API bool operator!=(const _ompsreginfo& a, const _ompsreginfo& b) { return !(a == b); }

// ---- the registry -------------------------------------------------------------------------------------------
HRESULT ReadOMPSRegInfo(HKEY key, DWORD index, _ompsreginfo* reg) {
  if (!key || !reg) return E_POINTER;
  WCHAR name[261] = {};
  DWORD chars = 261;
  LSTATUS st = RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
  if (st == ERROR_NO_MORE_ITEMS) return QK_S_MPENDOFLIST;
  if (st != ERROR_SUCCESS) return S_FALSE;
  HRESULT hr = CLSIDFromString(name, &reg->clsid);
  if (FAILED(hr)) return hr;
  if (QkOMPS_IsExcluded(reg->clsid)) return S_FALSE;
  if (QkOMPS_IsFlagged(reg->clsid)) reg->flagged = 1;
  HKEY sub = nullptr;
  if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) return S_FALSE;
  DWORD type = 0, extra = 0;
  const bool typed = ReadDword(sub, u"Type", &type);
  if (typed && ReadDword(sub, u"ExType", &extra)) type |= extra;
  RegCloseKey(sub);
  if (!typed) return S_FALSE;
  reg->type = type;
  // The class key is named from the parsed id, never from the sub-key's text.
  HKEY cls = nullptr, server = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, ClassKey(reg->clsid).c_str(), 0, KEY_READ, &cls) != ERROR_SUCCESS) return S_FALSE;
  bool ok = ReadText(cls, nullptr, reg->name) &&
            RegOpenKeyExW(cls, u"InProcServer32", 0, KEY_READ, &server) == ERROR_SUCCESS &&
            ReadText(server, nullptr, reg->server);
  if (server) RegCloseKey(server);
  RegCloseKey(cls);
  if (!ok) return S_FALSE;
  return QkDoesFileExist(reg->server, FALSE) ? S_OK : S_FALSE;
}

QK_API HRESULT QkOMPS_BuildPlugList(tQKLIST* list, DWORD type, DWORD mask) {
  if (!list) return E_UNEXPECTED;
  if (list->itemSize != sizeof(_ompsreginfo)) return E_INVALIDARG;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPluginsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return QK_S_MPENDOFLIST;
  HRESULT hr = S_OK;
  for (DWORD i = 0;; ++i) {
    _ompsreginfo reg{};
    hr = ReadOMPSRegInfo(key, i, &reg);
    if (hr == QK_S_MPENDOFLIST || FAILED(hr)) break;
    if (hr != S_OK) continue;
    reg.flagged = 0;
    const DWORD masked = reg.type & mask;
    if (masked && masked == type) {
      hr = QkList_InsertList(list, -1, &reg, 1);
      if (FAILED(hr)) break;
    }
  }
  RegCloseKey(key);
  return hr;
}

// ---- the host's registration operations ---------------------------------------------------------------------
HRESULT COMPSHost::ScanPlugInFolder(LPCWSTR folder) {
  if (!folder) return E_POINTER;
  if (!m_libraries) {
    HRESULT hr = QkList_CreateExZ(&m_libraries, sizeof(QkOMPSLibrary), 4, 4, QKLIST_ITEMS | QKLIST_ANYTHREAD);
    if (FAILED(hr)) return hr;
  }
  std::u16string base(folder);
  while (!base.empty() && (base.back() == u'\\' || base.back() == u'/')) base.pop_back();
  const std::string nativeFolder = QkMgrNativePath(base.c_str());
  const std::u16string pattern = base + u"\\" + kQkDriverLibraryPattern;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  // The folder's status is its worst file's: a failure over a file that was not a plug-in (S_FALSE)
  // over success, whatever file came last.
  HRESULT status = S_OK;
  auto note = [&status](HRESULT one) {
    if (FAILED(one) ? !FAILED(status) : (one != S_OK && status == S_OK)) status = one;
  };
  if (find != INVALID_HANDLE_VALUE) {
    const DWORD lcid = QkLang_GetLCID(qk::KernelLang());
    do {
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      const std::u16string path = base + u"\\" + found.cFileName;
      std::string canonical;
      WCHAR wide[PATH_MAX];
      if (nativeFolder.empty() || !QkMgrSafeToLoad(nativeFolder, QkMgrNativePath(path.c_str()), &canonical) ||
          !QkPlat_FromNativePath(canonical.c_str(), wide, PATH_MAX) || std::char_traits<WCHAR>::length(wide) >= 260) {
        note(E_ACCESSDENIED);
        continue;
      }
      // A library an earlier scan took is listed once.
      bool listed = false;
      auto* libs = reinterpret_cast<QkOMPSLibrary*>(m_libraries->items);
      for (INT i = 0; i < m_libraries->itemCount && !listed; ++i)
        listed = std::u16string_view(libs[i].reg.server) == std::u16string_view(wide);
      if (listed) continue;
      HMODULE module = LoadLibraryW(wide);
      if (!module) {
        note(S_FALSE);
        continue;
      }
      if (auto update = reinterpret_cast<QkOPTPlugUpdateLCIDFn>(GetProcAddress(module, "QkOPTPlug_UpdateKernelLCID")))
        update(lcid);
      auto create = reinterpret_cast<QkOMPSCreateObjectFn>(GetProcAddress(module, "QkOPTPlug_CreateOPTObject"));
      auto page = reinterpret_cast<QkOMPSCreatePageFn>(GetProcAddress(module, "QkOPTPlug_CreateOPTPropertyPage"));
      auto info = reinterpret_cast<QkOPTPlugGetInfoFn>(GetProcAddress(module, "QkOPTPlug_GetOPTObjectInfo"));
      if (!create || !page || !info) {
        FreeLibrary(module);
        note(S_FALSE);
        continue;
      }
      QkOMPSLibrary entry{};
      HRESULT one = info(&entry.reg, entry.reg.name, 260, &entry.reg.type);
      if (SUCCEEDED(one)) {
        entry.reg.name[259] = 0;
        entry.reg.createObject = create;
        entry.reg.createPage = page;
        entry.reg.libraryType = entry.reg.type;
        entry.reg.group = 1;
        memcpy(entry.reg.server, wide, sizeof entry.reg.server);
        entry.reg.server[259] = 0;
        entry.reg.library = 1;
        entry.module = module;
        one = QkList_InsertList(m_libraries, -1, &entry, 1);
      }
      if (FAILED(one)) FreeLibrary(module);
      note(one);
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  m_folderMode = 1;
  return status;
}

HRESULT COMPSHost::GetPlugInInfo(_ompsreginfo* reg) {
  if (!reg) return E_UNEXPECTED;
  if (m_folderMode) {
    const INT n = m_libraries ? m_libraries->itemCount : 0;
    auto* libs = n ? reinterpret_cast<QkOMPSLibrary*>(m_libraries->items) : nullptr;
    for (INT i = 0; i < n; ++i)
      if (Plug_HasAnEqual(reg->clsid, libs[i].reg.clsid, 0)) {
        reg->clsid = libs[i].reg.clsid;
        break;
      }
    for (INT i = 0; i < n; ++i)
      if (libs[i].reg.clsid == reg->clsid) {
        *reg = libs[i].reg;
        return S_OK;
      }
    return S_FALSE;
  }
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPluginsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return QK_S_MPENDOFLIST;
  HRESULT hr = QK_S_MPENDOFLIST;
  for (DWORD i = 0;; ++i) {
    WCHAR name[85] = {};
    DWORD chars = 85;
    LSTATUS st = RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (st != ERROR_SUCCESS) {
      if (i) hr = S_FALSE;
      break;
    }
    CLSID id;
    hr = CLSIDFromString(name, &id);
    if (FAILED(hr)) break;
    hr = S_FALSE;
    if (QkOMPS_IsExcluded(id)) continue;
    if (Plug_HasAnEqual(reg->clsid, id, 0)) reg->clsid = id;
    if (reg->clsid == id) {
      hr = ReadOMPSRegInfo(key, i, reg);
      break;
    }
  }
  RegCloseKey(key);
  return hr;
}

HRESULT COMPSHost::BuildPlugInLists(QKOMPSLISTS* lists, DWORD type, DWORD mask) {
  if (!lists) return E_POINTER;
  auto drop = [lists]() {
    if (lists->all) QkList_Destroy(lists->all);
    if (lists->client) QkList_Destroy(lists->client);
    lists->all = lists->client = nullptr;
  };
  drop();
  HRESULT hr = QkList_CreateExZ(&lists->all, sizeof(_ompsreginfo), 8, 8, QKLIST_ITEMS | QKLIST_ANYTHREAD);
  if (SUCCEEDED(hr)) hr = QkList_CreateExZ(&lists->client, sizeof(_ompsreginfo), 8, 8, QKLIST_ITEMS | QKLIST_ANYTHREAD);
  if (SUCCEEDED(hr)) {
    if (m_folderMode) {
      const INT n = m_libraries ? m_libraries->itemCount : 0;
      for (INT i = 0; i < n && SUCCEEDED(hr); ++i) {
        QkOMPSLibrary& lib = reinterpret_cast<QkOMPSLibrary*>(m_libraries->items)[i];
        lib.reg.flagged = 0;
        lib.reg.library = 1;
        hr = QkList_InsertList(lists->all, -1, &lib.reg, 1);
      }
    } else {
      hr = QkOMPS_BuildPlugList(lists->all, type, mask);
    }
  }
  if (SUCCEEDED(hr)) {
    for (INT i = 0; i < lists->all->itemCount; ++i) RegAt(lists->all, i)->group = lists->group;
    if (!m_client) hr = E_UNEXPECTED;
  }
  if (SUCCEEDED(hr)) {
    _ompsreginfo* r = nullptr;
    for (DWORD i = 0; i < 0x10000 && m_client->GetRegistration(i, &r) == S_OK && SUCCEEDED(hr); ++i, r = nullptr) {
      if (!r || r->group != lists->group) continue;
      INT lo = 0, hi = lists->client->itemCount;
      while (lo < hi) {
        const INT mid = lo + (hi - lo) / 2;
        if (ByOrderWord(*RegAt(lists->client, mid), *r) <= 0)
          lo = mid + 1;
        else
          hi = mid;
      }
      hr = QkList_InsertList(lists->client, lo, r, 1);
    }
  }
  if (FAILED(hr)) {
    drop();
    return hr;
  }
  return S_OK;
}
