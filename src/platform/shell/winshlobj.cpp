// Shell objects without windows: item identifier lists that carry paths, the shell's allocator,
// the version of "Shell32.dll", and the shell-link object with its file format.
#include "platform/shell/winshlobj.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/modules/winmodule.h"
#include "platform/shell/winshell.h"
#include "platform/sync/winsync.h"
#include "platform/text/wintext.h"

namespace {

// ---- item identifier lists ----------------------------------------------------------------------
// One item: cb, the marker 'Q' 'K', a kind byte, then the UTF-16 path with its zero; a zero cb ends
// the list. Kind 0 is a path, kind 1 the computer.
constexpr BYTE kPathItem = 0, kComputerItem = 1;
// The head is five bytes, an odd count, so the characters behind it sit at odd offsets from the
// item's start; they are copied with memcpy instead of being read through a char16_t pointer.
constexpr size_t kItemHead = 2 + 3;  // cb + marker + kind

// Kind 0xFF asks for the empty list, which is the two-byte end mark alone; the path is then
// ignored. A four-character path gives an item of 5 + 5 * 2 = 15 bytes and a block of 17. The
// caller owns the block, and null means that the allocation failed.
PIDLIST_ABSOLUTE MakeList(BYTE kind, std::u16string_view path) {
  const size_t item = kItemHead + (path.size() + 1) * sizeof(char16_t);
  const size_t total = kind == 0xFF ? 2 : item + 2;
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(total));
  if (!p) return nullptr;
  // Zeroing supplies both the path's closing zero and the end mark behind the item, neither of
  // which is written later.
  std::memset(p, 0, total);
  if (kind != 0xFF) {
    // The size must fit in 16 bits, so callers have to bound the path's length before they come
    // here.
    const USHORT cb = USHORT(item);
    std::memcpy(p, &cb, 2);
    p[2] = 'Q';
    p[3] = 'K';
    p[4] = kind;
    std::memcpy(p + kItemHead, path.data(), path.size() * sizeof(char16_t));
  }
  return reinterpret_cast<PIDLIST_ABSOLUTE>(p);
}

// The kind and path of a list: false for the desktop (the empty list) and foreign items.
bool ReadList(PCIDLIST_ABSOLUTE pidl, BYTE* kind, std::u16string* path) {
  const BYTE* p = reinterpret_cast<const BYTE*>(pidl);
  USHORT cb;
  std::memcpy(&cb, p, 2);
  // The size is tested first because an empty list has only two bytes, and the marker may not be
  // read from it. The smallest accepted item is 7 bytes: the head and a lone zero.
  if (cb < kItemHead + 2 || p[2] != 'Q' || p[3] != 'K') return false;
  *kind = p[4];
  path->clear();
  // An item of 15 bytes holds (15 - 5) / 2 = 5 characters, the closing zero included. The count
  // also bounds the loop when no zero is found.
  const size_t n = (cb - kItemHead) / 2;
  for (size_t i = 0; i < n; ++i) {
    char16_t c;
    std::memcpy(&c, p + kItemHead + 2 * i, 2);
    if (!c) break;
    *path += c;
  }
  return true;
}

// ---- the shell's allocator ----------------------------------------------------------------------
class TaskMalloc final : public IMalloc {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMalloc) {
      *ppv = static_cast<IMalloc*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constants, so QueryInterface can hand out the object without calling AddRef.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // process-wide, never freed
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  void* STDMETHODCALLTYPE Alloc(SIZE_T cb) override { return CoTaskMemAlloc(cb); }
  // A size of 0 becomes 1, since realloc with 0 may free the block and return null.
  void* STDMETHODCALLTYPE Realloc(void* pv, SIZE_T cb) override { return std::realloc(pv, cb ? cb : 1); }  // task memory is the C heap
  void STDMETHODCALLTYPE Free(void* pv) override { CoTaskMemFree(pv); }
  // This may exceed the size asked for, because the heap rounds blocks up.
  SIZE_T STDMETHODCALLTYPE GetSize(void* pv) override { return pv ? malloc_usable_size(pv) : SIZE_T(-1); }
  int STDMETHODCALLTYPE DidAlloc(void*) override { return -1; }
  void STDMETHODCALLTYPE HeapMinimize() override {}
};

// ---- "Shell32.dll" ------------------------------------------------------------------------------
HRESULT ShellDllGetVersion(DLLVERSIONINFO* pdvi) {
  // The caller must fill in cbSize before the call; a larger record is accepted, and only the four
  // fields after cbSize are written.
  if (!pdvi || pdvi->cbSize < sizeof(DLLVERSIONINFO)) return E_INVALIDARG;
  pdvi->dwMajorVersion = 6;
  pdvi->dwMinorVersion = 1;
  pdvi->dwBuildNumber = 7601;
  pdvi->dwPlatformID = DLLVER_PLATFORM_NT;
  return S_OK;
}

}  // namespace

QKPLAT_API HRESULT SHGetMalloc(IMalloc** ppMalloc) {
  static TaskMalloc allocator;
  if (!ppMalloc) return E_INVALIDARG;
  *ppMalloc = &allocator;
  return S_OK;
}

QKPLAT_API HRESULT SHGetSpecialFolderLocation(HWND hwnd, int csidl, PIDLIST_ABSOLUTE* ppidl) {
  if (!ppidl) return E_INVALIDARG;
  *ppidl = nullptr;
  // The out pointer is already null here, so each failure below leaves the caller nothing to free.
  PIDLIST_ABSOLUTE p = nullptr;
  if (csidl == CSIDL_DESKTOP) {
    p = MakeList(0xFF, u"");
  } else if (csidl == CSIDL_DRIVES) {
    p = MakeList(kComputerItem, u"");
  } else {
    WCHAR path[MAX_PATH];
    const HRESULT hr = SHGetFolderPathW(hwnd, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
    if (FAILED(hr)) return hr;
    p = MakeList(kPathItem, path);
  }
  if (!p) return E_OUTOFMEMORY;
  *ppidl = p;
  return S_OK;
}

QKPLAT_API BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR pszPath) {
  if (!pszPath) return FALSE;
  pszPath[0] = 0;
  if (!pidl) return FALSE;
  BYTE kind = 0;
  std::u16string path;
  if (!ReadList(pidl, &kind, &path)) {
    // ReadList fails for the empty list and for foreign items alike; only the empty list has a
    // size of zero and goes on to the desktop's folder.
    if (pidl->mkid.cb != 0) return FALSE;  // a foreign item
    return SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_DONT_VERIFY, nullptr, SHGFP_TYPE_CURRENT,
                            pszPath) == S_OK;
  }
  // At most MAX_PATH - 1 characters pass, which leaves room for the zero copied with them.
  if (kind != kPathItem || path.empty() || path.size() >= MAX_PATH) return FALSE;
  std::memcpy(pszPath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  return TRUE;
}

QKPLAT_API PIDLIST_ABSOLUTE ILCreateFromPathW(LPCWSTR pszPath) {
  if (!pszPath || !*pszPath) return nullptr;
  const std::u16string_view path(pszPath);
  // The longest path let through has 0x7EFF characters and makes an item of 5 + 0x7F00 * 2 =
  // 0xFE05 bytes, which still fits the 16-bit size.
  if (path.size() >= 0x7F00) return nullptr;
  return MakeList(kPathItem, path);
}

// Walks from item to item by their sizes and counts the end mark too: a single 15-byte item gives
// 17, the empty list 2. The list must be properly ended, as nothing else stops the walk.
QKPLAT_API UINT ILGetSize(PCIDLIST_ABSOLUTE pidl) {
  if (!pidl) return 0;
  const BYTE* p = reinterpret_cast<const BYTE*>(pidl);
  UINT total = 0;
  for (;;) {
    USHORT cb;
    std::memcpy(&cb, p + total, 2);
    if (!cb) return total + 2;
    total += cb;
  }
}

QKPLAT_API PIDLIST_ABSOLUTE ILClone(PCIDLIST_ABSOLUTE pidl) {
  if (!pidl) return nullptr;
  const UINT n = ILGetSize(pidl);
  void* p = CoTaskMemAlloc(n);
  if (p) std::memcpy(p, pidl, n);
  return static_cast<PIDLIST_ABSOLUTE>(p);
}

QKPLAT_API void ILFree(PIDLIST_ABSOLUTE pidl) { CoTaskMemFree(pidl); }

QKPLAT_API BOOL QkPlat_IsComputerIDList(PCIDLIST_ABSOLUTE pidl) {
  BYTE kind = 0;
  std::u16string path;
  // The null test must come first because ReadList dereferences the list at once.
  return pidl && ReadList(pidl, &kind, &path) && kind == kComputerItem;
}

namespace {
struct RegisterShellModule {
  // Runs during static initialisation. The two arrays are parallel, so a new export needs an entry
  // in both and a higher count in the call.
  RegisterShellModule() {
    const char* names[] = {"DllGetVersion"};
    void* procs[] = {reinterpret_cast<void*>(&ShellDllGetVersion)};
    QkPlat_RegisterSystemModule(u"shell32.dll", names, procs, 1);
  }
} g_registerShellModule;
}  // namespace
