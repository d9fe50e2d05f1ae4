// Shell objects without windows: item identifier lists, the shell's allocator, the version query
// of "Shell32.dll", and shell links (.lnk files) behind IShellLinkW and IPersistFile.
#pragma once
#include "platform/com/wincom.h"
#include "platform/files/winfile.h"

#define CSIDL_DRIVES 0x0011
#define CSIDL_NETWORK 0x0012

// ---- item identifier lists ----------------------------------------------------------------------
// Our lists hold one item at most: the desktop is the empty list, "My Computer" an item without a
// file-system path, any other folder or file an item that carries its path. Lists are allocated
// with CoTaskMemAlloc; ILFree and the shell allocator free them.
#pragma pack(push, 1)
struct SHITEMID {
  USHORT cb;
  BYTE abID[1];
};
struct ITEMIDLIST {
  SHITEMID mkid;
};
#pragma pack(pop)
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;

// The list of a special folder: CSIDL_DESKTOP the empty list, CSIDL_DRIVES the computer's item,
// the folders of SHGetFolderPathW their path. E_INVALIDARG for another CSIDL or a null out.
QKPLAT_API HRESULT SHGetSpecialFolderLocation(HWND hwnd, int csidl, PIDLIST_ABSOLUTE* ppidl);
// The path of a list (the desktop's folder for the empty list) in MAX_PATH characters; FALSE and
// an empty text for an item without a file-system path or a path that does not fit.
QKPLAT_API BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR pszPath);
// A new list for a path (null for null, an empty or a too long path); ILClone copies a list.
QKPLAT_API PIDLIST_ABSOLUTE ILCreateFromPathW(LPCWSTR pszPath);
QKPLAT_API PIDLIST_ABSOLUTE ILClone(PCIDLIST_ABSOLUTE pidl);
QKPLAT_API UINT ILGetSize(PCIDLIST_ABSOLUTE pidl);
QKPLAT_API void ILFree(PIDLIST_ABSOLUTE pidl);
// Whether a list is the computer's item (no path, no desktop).
QKPLAT_API BOOL QkPlat_IsComputerIDList(PCIDLIST_ABSOLUTE pidl);

// ---- the shell's allocator ----------------------------------------------------------------------
struct IMalloc : IUnknown {
  STDMETHOD_(void*, Alloc)(SIZE_T cb) PURE;
  STDMETHOD_(void*, Realloc)(void* pv, SIZE_T cb) PURE;
  STDMETHOD_(void, Free)(void* pv) PURE;
  STDMETHOD_(SIZE_T, GetSize)(void* pv) PURE;
  STDMETHOD_(int, DidAlloc)(void* pv) PURE;
  STDMETHOD_(void, HeapMinimize)() PURE;
};
typedef IMalloc* LPMALLOC;
QK_INTERFACE_ID(IMalloc, 0x00000002, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
// The process's task allocator (CoTaskMemAlloc and its kin), with a new reference.
QKPLAT_API HRESULT SHGetMalloc(IMalloc** ppMalloc);

// ---- version query ------------------------------------------------------------------------------
#define DLLVER_PLATFORM_WINDOWS 0x00000001u
#define DLLVER_PLATFORM_NT 0x00000002u
struct DLLVERSIONINFO {
  DWORD cbSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformID;
};
static_assert(sizeof(DLLVERSIONINFO) == 20);
typedef HRESULT (*DLLGETVERSIONPROC)(DLLVERSIONINFO* pdvi);
// "Shell32.dll" is a system module of the layer whose "DllGetVersion" reports 6.1 (build 7601,
// NT); a record whose cbSize is below 20 gives E_INVALIDARG.

// ---- shell links ----------------------------------------------------------------------------------
#define SLGP_SHORTPATH 0x1u
#define SLGP_UNCPRIORITY 0x2u
#define SLGP_RAWPATH 0x4u
#define SLR_NO_UI 0x1u
#define SLR_ANY_MATCH 0x2u
#define SLR_UPDATE 0x4u
#define SLR_NOUPDATE 0x8u
#define SLR_NOSEARCH 0x10u
#define SLR_NOTRACK 0x20u

struct IPersistFile : IPersist {
  STDMETHOD(IsDirty)() PURE;
  STDMETHOD(Load)(LPCOLESTR pszFileName, DWORD dwMode) PURE;
  STDMETHOD(Save)(LPCOLESTR pszFileName, BOOL fRemember) PURE;
  STDMETHOD(SaveCompleted)(LPCOLESTR pszFileName) PURE;
  STDMETHOD(GetCurFile)(LPOLESTR* ppszFileName) PURE;
};
QK_INTERFACE_ID(IPersistFile, 0x0000010B, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IShellLinkW : IUnknown {
  STDMETHOD(GetPath)(LPWSTR pszFile, int cch, WIN32_FIND_DATAW* pfd, DWORD fFlags) PURE;
  STDMETHOD(GetIDList)(PIDLIST_ABSOLUTE* ppidl) PURE;
  STDMETHOD(SetIDList)(PCIDLIST_ABSOLUTE pidl) PURE;
  STDMETHOD(GetDescription)(LPWSTR pszName, int cch) PURE;
  STDMETHOD(SetDescription)(LPCWSTR pszName) PURE;
  STDMETHOD(GetWorkingDirectory)(LPWSTR pszDir, int cch) PURE;
  STDMETHOD(SetWorkingDirectory)(LPCWSTR pszDir) PURE;
  STDMETHOD(GetArguments)(LPWSTR pszArgs, int cch) PURE;
  STDMETHOD(SetArguments)(LPCWSTR pszArgs) PURE;
  STDMETHOD(GetHotkey)(WORD* pwHotkey) PURE;
  STDMETHOD(SetHotkey)(WORD wHotkey) PURE;
  STDMETHOD(GetShowCmd)(int* piShowCmd) PURE;
  STDMETHOD(SetShowCmd)(int iShowCmd) PURE;
  STDMETHOD(GetIconLocation)(LPWSTR pszIconPath, int cch, int* piIcon) PURE;
  STDMETHOD(SetIconLocation)(LPCWSTR pszIconPath, int iIcon) PURE;
  STDMETHOD(SetRelativePath)(LPCWSTR pszPathRel, DWORD dwReserved) PURE;
  STDMETHOD(Resolve)(HWND hwnd, DWORD fFlags) PURE;
  STDMETHOD(SetPath)(LPCWSTR pszFile) PURE;
};
QK_INTERFACE_ID(IShellLinkW, 0x000214F9, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
QK_GUID(CLSID_ShellLink, 0x00021401, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// CLSID_ShellLink is one of the layer's own in-process classes. Its object:
// - Load reads a shell-link file (read access is enough). A file that is not a well-formed link
//   (bad header, sizes or offsets that run past the file or past their block, strings without
//   their end) gives STG_E_INVALIDHEADER and leaves the object as it was; a file that cannot be
//   read gives its HRESULT_FROM_WIN32 error. The target is the link information's local path
//   (the Unicode form when present, else the ANSI one, with the common path suffix), else its
//   network share with the suffix, else the relative path taken from the link's folder.
// - Save writes the link (header, link information with the local path in ANSI and Unicode, and
//   the Unicode strings) to a temporary file beside it that replaces the file, so a failure never
//   leaves half a link; null saves to the loaded file.
// - GetPath copies the target (cut to cch, always terminated): S_OK, or S_FALSE and an empty text
//   without one. With pfd, the target's find data (name, attributes, times, size) as of SetPath or
//   Load.
// - Resolve answers S_OK when the target exists and S_FALSE when it does not (no user interface
//   is ever shown).
// - The other getters copy their text cut to cch; the setters take a copy (null: empty).

// Test and fuzz entry: reads a shell-link image of `size` bytes into its parts; false when it is
// not a well-formed link. Never reads beyond data + size.
struct QKPLAT_SHELLLINKINFO {
  DWORD flags, attributes, fileSize;
  int iconIndex, showCmd;
  WORD hotkey;
  FILETIME creation, access, write;
  WCHAR target[520], name[1024], relativePath[520], workingDir[520], arguments[1024], iconLocation[520];
};
QKPLAT_API BOOL QkPlat_ParseShellLink(const void* data, SIZE_T size, QKPLAT_SHELLLINKINFO* out);
