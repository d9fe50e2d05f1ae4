// Modules: loading, reference counts, entry points, module handles and file names, the table of
// system modules, and the resources of a loaded module.
//
// HMODULE of a shared object or the executable = its load base (dladdr's dli_fbase), so that a
// module reached by name, by address or by loading has one handle. Modules that we loaded (or
// took a reference on) have a record holding our one reference with the dynamic loader; others
// (the executable, libraries loaded by someone else) are looked up afresh through dladdr.
// Resource-only modules (".LNG" files, data-file loads) are records of ours; their handle is the
// record's address with bit 0 set. System modules are records of the table, never freed.
//
// The table lock is never held while calling into the dynamic loader: a module's constructors
// may call back into these functions, and the loader's own lock is taken in dladdr as well.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/modules/winmodule_internal.h"
#include "platform/modules/winmodule.h"
#include "platform/modules/winres.h"
#include "platform/modules/winres_format.h"
#include "platform/core/winsys.h"

namespace {

constexpr DWORD kDataLoadFlags = LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE |
                                 LOAD_LIBRARY_AS_IMAGE_RESOURCE | DONT_RESOLVE_DLL_REFERENCES;
constexpr DWORD kKnownLoadFlags = kDataLoadFlags | LOAD_WITH_ALTERED_SEARCH_PATH;

struct ImageRecord {
  void* dl = nullptr;  // our one reference with the dynamic loader
  long count = 0;
  bool pinned = false;
  std::string path;
  bool resKnown = false;
  qkplat::ResContainer res;  // valid when resKnown and res.data
};

struct DataRecord {
  std::vector<uint8_t> bytes;  // the container; empty when the file has none
  long count = 0;
  bool pinned = false;
  bool viaDataFlag = false;  // loaded as a data file: not found by GetModuleHandleW
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct SystemRecord {
  std::u16string name;
  std::map<std::string, void*> procs;
  long count = 0;
  bool absent = false;  // switched off for now: neither loaded nor found by name
};

std::mutex g_lock;
// Held around dlopen and the first look at what it loaded. The loader serialises loads with a
// lock of its own, which a race detector does not see; this one mirrors it (recursive: a module's
// constructors may load further modules on the same thread).
std::recursive_mutex g_loadLock;
// Never destroyed: modules may be freed by other libraries' destructors at exit.
std::map<uintptr_t, ImageRecord>& Images() {
  static auto* m = new std::map<uintptr_t, ImageRecord>;
  return *m;
}
std::map<uintptr_t, std::unique_ptr<DataRecord>>& DataModules() {
  static auto* m = new std::map<uintptr_t, std::unique_ptr<DataRecord>>;
  return *m;
}
std::map<std::u16string, std::unique_ptr<SystemRecord>>& SystemModules() {
  static auto* m = new std::map<std::u16string, std::unique_ptr<SystemRecord>>;
  return *m;
}
// Containers of images loaded by others, found afresh only after some object was unloaded
// (glibc counts unloads in dlpi_subs), since a new object may then sit at an old base.
struct ImplicitCache {
  unsigned long long subs = ~0ull;
  std::map<uintptr_t, qkplat::ResContainer> containers;  // data null: the image has none
};
ImplicitCache& Implicit() {
  static auto* c = new ImplicitCache;
  return *c;
}
std::string& DllDirectory() {
  static auto* s = new std::string;
  return *s;
}

// System modules that the kernel loads by name: answered from the table only, never searched.
constexpr const char16_t* kSystemNames[] = {
    u"advapi32.dll", u"comctl32.dll", u"comdlg32.dll", u"cryptdll.dll", u"gdi32.dll",   u"hhctrl.ocx",
    u"kernel32.dll", u"mapi32.dll",   u"mlang.dll",    u"msacm32.dll",  u"msimg32.dll", u"msvfw32.dll",
    u"ntdll.dll",    u"ole32.dll",    u"oleaut32.dll", u"shell32.dll",  u"shlwapi.dll", u"user32.dll",
    u"uxtheme.dll",  u"version.dll",  u"winmm.dll",    u"wininet.dll",  u"wtsapi32.dll"};

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The table name of a module name without a folder ("WinMM" -> "winmm.dll"); false when the
// name has a folder.
bool SystemKey(LPCWSTR name, std::u16string& key) {
  std::u16string_view n(name);
  if (n.find_first_of(u"\\/:") != std::u16string_view::npos || n.empty()) return false;
  key.clear();
  for (char16_t c : n) key += Lower(c);
  if (key.back() == u'.')
    key.pop_back();
  else if (key.find(u'.') == std::u16string::npos)
    key += u".dll";
  return !key.empty();
}
bool IsKnownSystemName(const std::u16string& key) {
  for (const char16_t* s : kSystemNames)
    if (key == s) return true;
  return false;
}

std::string Dirname(const std::string& p) {
  size_t k = p.rfind('/');
  return k == std::string::npos ? std::string(".") : (k == 0 ? std::string("/") : p.substr(0, k));
}
std::string Basename(const std::string& p) {
  size_t k = p.rfind('/');
  return k == std::string::npos ? p : p.substr(k + 1);
}
std::string Absolute(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  return p;
}
std::string ExePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = 0;
  return buf;
}
bool IsRegularFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Load base of the object that contains an address, or 0.
uintptr_t BaseOf(const void* addr, std::string* fname = nullptr) {
  Dl_info di;
  if (!addr || !dladdr(addr, &di) || !di.dli_fbase) return 0;
  if (fname) *fname = di.dli_fname ? di.dli_fname : "";
  return (uintptr_t)di.dli_fbase;
}
uintptr_t BaseOfHandle(void* dl) {
  struct link_map* lm = nullptr;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !lm->l_ld) return 0;
  return BaseOf(lm->l_ld);
}
uintptr_t ExeBase() {
  static const uintptr_t base = [] {
    uintptr_t b = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
          for (int i = 0; i < info->dlpi_phnum; ++i)
            if (info->dlpi_phdr[i].p_type == PT_LOAD) {
              *static_cast<uintptr_t*>(data) = BaseOf((const void*)(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr));
              break;
            }
          return 1;  // the first object is the executable
        },
        &b);
    return b;
  }();
  return base;
}
unsigned long long UnloadCount() {
  unsigned long long subs = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t size, void* data) -> int {
        if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs)
          *static_cast<unsigned long long*>(data) = info->dlpi_subs;
        return 1;
      },
      &subs);
  return subs;
}
// A handle that names a loaded shared object or the executable: its file name.
bool ValidImage(uintptr_t h, std::string* fname) {
  if (h == 0 || (h & 1)) return false;
  return BaseOf((const void*)h, fname) == h;
}

DataRecord* FindData(uintptr_t h) {
  auto it = DataModules().find(h);
  return it == DataModules().end() ? nullptr : it->second.get();
}
SystemRecord* FindSystem(uintptr_t h) {
  for (auto& [k, r] : SystemModules())
    if ((uintptr_t)r.get() == h) return r.get();
  return nullptr;
}

DWORD DlError() {
  const char* e = dlerror();
  std::string s = e ? e : "";
  if (s.find("undefined symbol") != std::string::npos) return ERROR_PROC_NOT_FOUND;
  if (s.find("cannot open shared object file") != std::string::npos) return ERROR_MOD_NOT_FOUND;
  return ERROR_BAD_EXE_FORMAT;
}

// One process, one layer: a program that has the layer's objects linked in (its static form, for
// tests of its internals) must not load a module that brings libqkplatform.so along, which would
// hold a second handle table, class table and clock. Such a load is a fault of the program's
// build, so it ends the program with the reason instead of going on with two layers.
void RefuseSecondLayer() {
  static const bool linkedIn = [] {
    Dl_info info{};
    return !(dladdr(reinterpret_cast<void*>(&RefuseSecondLayer), &info) && info.dli_fname &&
             std::strstr(info.dli_fname, "libqkplatform.so"));
  }();
  if (!linkedIn) return;
  if (void* shared = dlopen("libqkplatform.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(shared);
    std::fputs("qkplatform: a module brought libqkplatform.so into a program that has the layer linked in: "
               "two copies of the layer in one process (link the program with libqkplatform.so)\n",
               stderr);
    std::abort();
  }
}

// Takes over a loader reference `dl` as a reference of ours.
HMODULE AdoptImage(void* dl, std::string path, bool pin) {
  uintptr_t base = BaseOfHandle(dl);
  if (!base) {
    dlclose(dl);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  RefuseSecondLayer();
  if (path.empty()) ValidImage(base, &path);
  path = Absolute(path);
  void* extra = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    ImageRecord& rec = Images()[base];
    if (rec.dl) {
      extra = dl;
    } else {
      rec.dl = dl;
      rec.path = path;
    }
    if (pin)
      rec.pinned = true;
    else
      ++rec.count;
  }
  if (extra) dlclose(extra);
  return reinterpret_cast<HMODULE>(base);
}

HMODULE AdoptData(const std::string& path, bool viaDataFlag) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  auto findSame = [&]() -> uintptr_t {
    for (auto& [h, r] : DataModules())
      if (r->dev == st.st_dev && r->ino == st.st_ino && r->viaDataFlag == viaDataFlag) return h;
    return 0;
  };
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (uintptr_t h = findSame()) {
      ++DataModules()[h]->count;
      return reinterpret_cast<HMODULE>(h);
    }
  }
  auto rec = std::make_unique<DataRecord>();
  DWORD err = qkplat::ReadModuleContainer(path, rec->bytes);
  if (err != ERROR_SUCCESS) {
    SetLastError(err == ERROR_FILE_NOT_FOUND ? ERROR_MOD_NOT_FOUND : err);
    return nullptr;
  }
  rec->count = 1;
  rec->viaDataFlag = viaDataFlag;
  rec->path = Absolute(path);
  rec->dev = st.st_dev;
  rec->ino = st.st_ino;
  std::lock_guard<std::mutex> lock(g_lock);
  if (uintptr_t h = findSame()) {  // someone else was quicker
    ++DataModules()[h]->count;
    return reinterpret_cast<HMODULE>(h);
  }
  uintptr_t h = (uintptr_t)rec.get() | 1;
  DataModules()[h] = std::move(rec);
  return reinterpret_cast<HMODULE>(h);
}

// Searches a module file. Empty when not found; `bare` tells whether the name had no folder.
std::string FindModuleFile(LPCWSTR name, std::vector<std::string>& cands, bool& bare) {
  std::string native = qkplat::ToNativePath(name);
  size_t slash = native.rfind('/');
  bare = slash == std::string::npos;
  std::string folder = bare ? std::string() : native.substr(0, slash + 1);
  cands = qkplat::ModuleFileCandidates(bare ? native : native.substr(slash + 1));
  if (!bare) {
    for (const std::string& c : cands)
      if (IsRegularFile(folder + c)) return folder + c;
    return std::string();
  }
  std::vector<std::string> dirs;
  dirs.push_back(Dirname(ExePath()));
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!DllDirectory().empty()) dirs.push_back(DllDirectory());
  }
  if (const char* lp = std::getenv("LD_LIBRARY_PATH")) {
    std::string s = lp;
    size_t b = 0;
    while (b <= s.size()) {
      size_t e = s.find(':', b);
      if (e == std::string::npos) e = s.size();
      if (e > b) dirs.push_back(s.substr(b, e - b));
      b = e + 1;
    }
  }
  for (const std::string& d : dirs)
    for (const std::string& c : cands) {
      std::string p = d + "/" + c;
      if (IsRegularFile(p)) return p;
    }
  return std::string();
}

enum class FileKind { Container, Elf, Other };
FileKind Classify(const std::string& path) {
  unsigned char h[20] = {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileKind::Other;
  ssize_t n = ::read(fd, h, sizeof h);
  ::close(fd);
  if (n >= 8 && std::memcmp(h, qkres::kMagic, 8) == 0) return FileKind::Container;
  if (n >= 20 && std::memcmp(h, ELFMAG, SELFMAG) == 0 && h[EI_CLASS] == ELFCLASS64 && h[EI_DATA] == ELFDATA2LSB &&
      h[18] == EM_X86_64)
    return FileKind::Elf;
  return FileKind::Other;
}

HMODULE LoadModule(LPCWSTR name, DWORD flags) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const bool dataOnly = (flags & kDataLoadFlags) != 0;
  std::u16string key;
  if (SystemKey(name, key)) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = SystemModules().find(key);
    if (it != SystemModules().end() && !it->second->procs.empty() && !it->second->absent) {
      ++it->second->count;
      return reinterpret_cast<HMODULE>(it->second.get());
    }
    if (IsKnownSystemName(key) || it != SystemModules().end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  std::vector<std::string> cands;
  bool bare = false;
  std::string path = FindModuleFile(name, cands, bare);
  if (path.empty()) {
    if (!bare || dataOnly) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    // Last, the dynamic loader's own search.
    for (const std::string& c : cands) {
      std::unique_lock<std::recursive_mutex> load(g_loadLock);
      if (void* dl = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL)) return AdoptImage(dl, std::string(), false);
      load.unlock();
      DWORD err = DlError();
      if (err != ERROR_MOD_NOT_FOUND) {
        SetLastError(err);
        return nullptr;
      }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  path = Absolute(path);
  switch (Classify(path)) {
    case FileKind::Container:
      return AdoptData(path, dataOnly);
    case FileKind::Elf:
      if (dataOnly) {
        // Already running as code: use that image rather than a second copy.
        {
          std::lock_guard<std::recursive_mutex> load(g_loadLock);
          if (void* dl = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD)) return AdoptImage(dl, path, false);
          dlerror();
        }
        return AdoptData(path, true);
      }
      if (DWORD err = qkplat::CheckElfImage(path)) {
        SetLastError(err);
        return nullptr;
      }
      {
        std::lock_guard<std::recursive_mutex> load(g_loadLock);
        if (void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return AdoptImage(dl, path, false);
        SetLastError(DlError());
      }
      return nullptr;
    case FileKind::Other:
      break;
  }
  SetLastError(ERROR_BAD_EXE_FORMAT);
  return nullptr;
}

// Takes a reference (or pins) any kind of module handle.
void AddRef(uintptr_t h, bool pin) {
  std::string fname;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (DataRecord* d = FindData(h)) {
      pin ? (void)(d->pinned = true) : (void)++d->count;
      return;
    }
    if (SystemRecord* s = FindSystem(h)) {
      if (!pin) ++s->count;
      return;
    }
    auto it = Images().find(h);
    if (it != Images().end()) {
      pin ? (void)(it->second.pinned = true) : (void)++it->second.count;
      return;
    }
  }
  if (h == ExeBase() || !ValidImage(h, &fname)) return;  // the executable stays anyway
  std::lock_guard<std::recursive_mutex> load(g_loadLock);
  void* dl = dlopen(fname.c_str(), RTLD_LAZY | RTLD_NOLOAD | (pin ? RTLD_NODELETE : 0));
  if (!dl) {
    dlerror();
    return;
  }
  AdoptImage(dl, fname, pin);
}

// The container of a loaded image, found through its exported symbols.
bool ImageContainer(uintptr_t base, void* dl, qkplat::ResContainer& out) {
  void* sym = dlsym(dl, qkres::kSymbol);
  void* size = dlsym(dl, qkres::kSizeSymbol);
  if (!sym || !size || BaseOf(sym) != base || BaseOf(size) != base) return false;
  uint32_t n;
  std::memcpy(&n, size, sizeof n);
  return qkplat::ValidateResourceContainer(sym, n, &out);
}

}  // namespace

namespace qkplat QKPLAT_EXPORT {

std::vector<std::string> ModuleFileCandidates(std::string_view fileName) {
  std::string n(fileName);
  if (n.empty()) return {};
  if (n.back() == '.') {
    n.pop_back();
    return {n};
  }
  size_t dot = n.rfind('.');
  if (dot == std::string::npos) {
    n += ".dll";
    dot = n.size() - 4;
  }
  std::string ext = n.substr(dot);
  if (!SameNoCase(ext, ".dll")) return {n};
  std::string stem = n.substr(0, dot);
  std::vector<std::string> out{n};
  if (ext != ".dll") out.push_back(stem + ".dll");
  out.push_back("lib" + stem + ".so");
  out.push_back(stem + ".so");
  return out;
}

bool ModuleResources(HMODULE module, ResContainer& out, DWORD& err) {
  uintptr_t h = module ? (uintptr_t)module : ExeBase();
  void* dl = nullptr;
  bool owned = false;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (DataRecord* d = FindData(h)) {
      if (d->bytes.empty()) {
        err = ERROR_RESOURCE_DATA_NOT_FOUND;
        return false;
      }
      out.data = d->bytes.data();
      out.size = (uint32_t)d->bytes.size();
      return true;
    }
    if (FindSystem(h)) {
      err = ERROR_RESOURCE_DATA_NOT_FOUND;
      return false;
    }
    auto it = Images().find(h);
    if (it != Images().end()) {
      if (it->second.resKnown) {
        out = it->second.res;
        if (!out.data) err = ERROR_RESOURCE_DATA_NOT_FOUND;
        return out.data != nullptr;
      }
      dl = it->second.dl;
      owned = true;
    }
  }
  const unsigned long long subs = owned ? 0 : UnloadCount();
  if (!owned) {
    std::lock_guard<std::mutex> lock(g_lock);
    ImplicitCache& cache = Implicit();
    if (cache.subs != subs) {
      cache.containers.clear();
      cache.subs = subs;
    }
    auto it = cache.containers.find(h);
    if (it != cache.containers.end()) {
      out = it->second;
      if (!out.data) err = ERROR_RESOURCE_DATA_NOT_FOUND;
      return out.data != nullptr;
    }
  }
  std::string fname;
  if (!ValidImage(h, &fname)) {
    err = ERROR_MOD_NOT_FOUND;
    return false;
  }
  bool opened = false;
  if (!dl) {
    dl = h == ExeBase() ? dlopen(nullptr, RTLD_LAZY) : dlopen(fname.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    opened = dl != nullptr;
    if (!dl) dlerror();
  }
  ResContainer c;
  bool ok = dl && ImageContainer(h, dl, c);
  if (opened) dlclose(dl);
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (owned) {
      auto it = Images().find(h);
      if (it != Images().end()) {
        it->second.resKnown = true;
        it->second.res = ok ? c : ResContainer();
      }
    } else if (dl && Implicit().subs == subs) {
      Implicit().containers[h] = ok ? c : ResContainer();
    }
  }
  if (!ok) {
    err = ERROR_RESOURCE_DATA_NOT_FOUND;
    return false;
  }
  out = c;
  return true;
}

}  // namespace qkplat

QKPLAT_API HMODULE LoadLibraryW(LPCWSTR lpLibFileName) { return LoadModule(lpLibFileName, 0); }

QKPLAT_API HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  if (hFile || (dwFlags & ~kKnownLoadFlags)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadModule(lpLibFileName, dwFlags);
}

QKPLAT_API BOOL FreeLibrary(HMODULE hLibModule) {
  const uintptr_t h = (uintptr_t)hLibModule;
  void* toClose = nullptr;
  std::unique_ptr<DataRecord> freed;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (DataRecord* d = FindData(h)) {
      if (d->count > 0) --d->count;
      if (d->count == 0 && !d->pinned) {
        freed = std::move(DataModules()[h]);
        DataModules().erase(h);
      }
      return TRUE;
    }
    if (SystemRecord* s = FindSystem(h)) {
      if (s->count > 0) --s->count;
      return TRUE;
    }
    auto it = Images().find(h);
    if (it != Images().end()) {
      if (it->second.count > 0) --it->second.count;
      if (it->second.count == 0 && !it->second.pinned) {
        toClose = it->second.dl;
        Images().erase(it);
      }
    }
  }
  if (toClose) {
    dlclose(toClose);
    return TRUE;
  }
  if (!ValidImage(h, nullptr)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  return TRUE;  // loaded by someone else: it stays
}

QKPLAT_API FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (IS_INTRESOURCE(lpProcName)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  const uintptr_t h = hModule ? (uintptr_t)hModule : ExeBase();
  void* dl = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (SystemRecord* s = FindSystem(h)) {
      auto it = s->procs.find(lpProcName);
      if (it == s->procs.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
      }
      return reinterpret_cast<FARPROC>(it->second);
    }
    if (FindData(h)) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    auto it = Images().find(h);
    if (it != Images().end()) dl = it->second.dl;
  }
  std::string fname;
  if (!ValidImage(h, &fname)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  bool opened = false;
  if (!dl) {
    dl = h == ExeBase() ? dlopen(nullptr, RTLD_LAZY) : dlopen(fname.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!dl) {
      dlerror();
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    opened = true;
  }
  void* p = dlsym(dl, lpProcName);
  if (opened) dlclose(dl);
  if (!p || BaseOf(p) != h) {  // only the module's own exports count
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(p);
}

QKPLAT_API HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  if (!lpModuleName) return reinterpret_cast<HMODULE>(ExeBase());
  if (!*lpModuleName) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::u16string key;
  if (SystemKey(lpModuleName, key)) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = SystemModules().find(key);
    if (it != SystemModules().end() && !it->second->procs.empty() && !it->second->absent)
      return reinterpret_cast<HMODULE>(it->second.get());
    if (IsKnownSystemName(key) || it != SystemModules().end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  std::string native = qkplat::ToNativePath(lpModuleName);
  size_t slash = native.rfind('/');
  const bool bare = slash == std::string::npos;
  const std::vector<std::string> cands = qkplat::ModuleFileCandidates(bare ? native : native.substr(slash + 1));
  std::vector<std::string> full;  // with a folder: the absolute paths that the name stands for
  if (!bare)
    for (const std::string& c : cands) full.push_back(Absolute(native.substr(0, slash + 1) + c));
  auto matches = [&](const std::string& path) {
    if (path.empty()) return false;
    if (!bare) {
      std::string a = Absolute(path);
      for (const std::string& f : full)
        if (f == a) return true;
      return false;
    }
    std::string b = Basename(path);
    for (const std::string& c : cands)
      if (SameNoCase(b, c)) return true;
    return false;
  };
  {
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto& [h, r] : DataModules())
      if (!r->viaDataFlag && matches(r->path)) return reinterpret_cast<HMODULE>(h);
  }
  struct Search {
    std::vector<std::pair<std::string, uintptr_t>> objects;
  } s;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            static_cast<Search*>(data)->objects.emplace_back(info->dlpi_name ? info->dlpi_name : "",
                                                             info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            break;
          }
        return 0;
      },
      &s);
  for (size_t i = 0; i < s.objects.size(); ++i) {
    const std::string path = i == 0 ? ExePath() : s.objects[i].first;
    if (matches(path)) {
      uintptr_t base = BaseOf((const void*)s.objects[i].second);
      if (base) return reinterpret_cast<HMODULE>(base);
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

QKPLAT_API BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  if (!phModule) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phModule = nullptr;
  constexpr DWORD kPin = GET_MODULE_HANDLE_EX_FLAG_PIN, kKeep = GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if ((dwFlags & ~(kPin | kKeep | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) || ((dwFlags & kPin) && (dwFlags & kKeep))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HMODULE h = nullptr;
  if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    uintptr_t base = BaseOf(lpModuleName);
    if (!base) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    h = reinterpret_cast<HMODULE>(base);
  } else {
    h = GetModuleHandleW(lpModuleName);
    if (!h) return FALSE;
  }
  if (!(dwFlags & kKeep)) AddRef((uintptr_t)h, (dwFlags & kPin) != 0);
  *phModule = h;
  return TRUE;
}

QKPLAT_API DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (!lpFilename && nSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uintptr_t h = hModule ? (uintptr_t)hModule : ExeBase();
  std::u16string text;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (DataRecord* d = FindData(h)) {
      text = qkplat::FromNativePath(d->path);
      found = true;
    } else if (SystemRecord* s = FindSystem(h)) {
      text = s->name;
      found = true;
    } else if (auto it = Images().find(h); it != Images().end() && !it->second.path.empty()) {
      text = qkplat::FromNativePath(it->second.path);
      found = true;
    }
  }
  if (!found) {
    std::string fname;
    if (h == ExeBase()) {
      fname = ExePath();
    } else if (ValidImage(h, &fname)) {
      fname = Absolute(fname);
    }
    if (fname.empty()) {
      if (nSize) lpFilename[0] = 0;
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    text = qkplat::FromNativePath(fname);
  }
  if (text.size() < nSize) {
    std::memcpy(lpFilename, text.data(), text.size() * sizeof(char16_t));
    lpFilename[text.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return (DWORD)text.size();
  }
  // Too small: cut to nSize characters with the terminator.
  if (nSize) {
    std::memcpy(lpFilename, text.data(), (nSize - 1) * sizeof(char16_t));
    lpFilename[nSize - 1] = 0;
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return nSize;
}

QKPLAT_API BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }

QKPLAT_API BOOL SetDllDirectoryW(LPCWSTR lpPathName) {
  std::string dir = lpPathName ? qkplat::ToNativePath(lpPathName) : std::string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::lock_guard<std::mutex> lock(g_lock);
  DllDirectory() = dir;
  return TRUE;
}

QKPLAT_API BOOL QkPlat_RegisterSystemModule(LPCWSTR name, const char* const* procNames, void* const* procs,
                                            int count) {
  std::u16string key;
  if (!name || !SystemKey(name, key) || count < 0 || (count > 0 && (!procNames || !procs))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (int i = 0; i < count; ++i)
    if (!procNames[i] || !procs[i]) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  std::lock_guard<std::mutex> lock(g_lock);
  auto& rec = SystemModules()[key];
  if (!rec) {
    rec = std::make_unique<SystemRecord>();
    rec->name = key;
  }
  for (int i = 0; i < count; ++i) rec->procs[procNames[i]] = procs[i];
  return TRUE;
}

namespace qkplat {
void SetSystemModuleAbsent(const char16_t* name, bool absent) {
  std::u16string key;
  if (!name || !SystemKey(name, key)) return;
  std::lock_guard<std::mutex> lock(g_lock);
  auto& rec = SystemModules()[key];
  if (!rec) {
    rec = std::make_unique<SystemRecord>();
    rec->name = key;
  }
  rec->absent = absent;
}
}  // namespace qkplat

// ---- activation contexts --------------------------------------------------------------------
namespace {
struct ActCtx {
  int unused;
} g_actCtx;
std::atomic<ULONG_PTR> g_actCookie{0};
}  // namespace

QKPLAT_API HANDLE CreateActCtxW(PCACTCTXW pActCtx) {
  if (!pActCtx || pActCtx->cbSize < offsetof(ACTCTXW, lpSource) + sizeof(LPCWSTR)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return &g_actCtx;
}

QKPLAT_API BOOL ActivateActCtx(HANDLE, ULONG_PTR* lpCookie) {
  if (!lpCookie) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpCookie = ++g_actCookie;
  return TRUE;
}

QKPLAT_API BOOL DeactivateActCtx(DWORD, ULONG_PTR) { return TRUE; }

QKPLAT_API void ReleaseActCtx(HANDLE) {}
