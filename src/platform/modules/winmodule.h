// Modules, resources and version information.
//
// A module is a shared object (HMODULE = its load base address, as dladdr reports it), a file
// loaded only for its resources (HMODULE = the address of our record with bit 0 set), or a system
// module answered from the layer's table (see QkPlat_RegisterSystemModule).
//
// Module names: a file name without an extension gets ".dll" (a trailing '.' means "no
// extension"). A name ending in ".dll" (any case) is looked for as the file "X.dll" (as written,
// then with the extension in lower case), then "libX.so", then "X.so". A name without a folder
// is searched beside the executable, in the folder set with SetDllDirectoryW, in the folders of
// LD_LIBRARY_PATH and last (for code loads) by the dynamic loader's own rules.
//
// Resources live in a resource container (platform/modules/winres_format.h) compiled by qkrc. In a
// shared object or executable it is the exported symbol qk_resource_container; a language module
// (".LNG") is a file that holds only a container and is always read as data. Data-file loads and
// the version-information functions read the container from the file without running any code
// of the module.
#pragma once

#include "platform/core/wintypes.h"

// An entry point of unknown type, cast to its real type by the caller. (No return type of its
// own: a cast from void (*)(void) to the real type compiles without -Wcast-function-type.)
typedef void (*FARPROC)(void);
typedef UINT* PUINT;

// ---- module loading -------------------------------------------------------------------------
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040u
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020u

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

// Reference counted: every successful load (and GetModuleHandleExW without
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) needs one FreeLibrary.
QKPLAT_API HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
// hFile must be null. DONT_RESOLVE_DLL_REFERENCES loads like LOAD_LIBRARY_AS_DATAFILE: no code
// of the module runs, so none of its entry points can be had either.
QKPLAT_API HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
QKPLAT_API BOOL FreeLibrary(HMODULE hLibModule);
// By name only; an ordinal gives ERROR_PROC_NOT_FOUND. A null module means the executable.
QKPLAT_API FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
QKPLAT_API HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
QKPLAT_API BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
QKPLAT_API DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
QKPLAT_API BOOL DisableThreadLibraryCalls(HMODULE hLibModule);
QKPLAT_API BOOL SetDllDirectoryW(LPCWSTR lpPathName);

// Entry points of a system module that the layer answers itself ("uxtheme.dll", "winmm.dll"
// ...). The name is matched without case; a name without extension gets ".dll". Later calls add
// to (or replace) the entries of earlier ones. A system module without any entry point counts as
// absent: LoadLibraryW and GetModuleHandleW fail with ERROR_MOD_NOT_FOUND.
QKPLAT_API BOOL QkPlat_RegisterSystemModule(LPCWSTR name, const char* const* procNames, void* const* procs,
                                            int count);

// ---- resources ------------------------------------------------------------------------------
#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_FONTDIR MAKEINTRESOURCEW(7)
#define RT_FONT MAKEINTRESOURCEW(8)
#define RT_ACCELERATOR MAKEINTRESOURCEW(9)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_MESSAGETABLE MAKEINTRESOURCEW(11)
#define RT_GROUP_CURSOR MAKEINTRESOURCEW(12)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_HTML MAKEINTRESOURCEW(23)
#define RT_MANIFEST MAKEINTRESOURCEW(24)
#define VS_VERSION_INFO 1
#define VS_FILE_INFO RT_VERSION

#define ERROR_RESOURCE_ENUM_USER_STOP 15106u

typedef BOOL (*ENUMRESLANGPROCW)(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage,
                                 LONG_PTR lParam);

// A null module means the executable. Names and types are ids (MAKEINTRESOURCEW), "#<decimal>"
// for an id, or texts compared without case. FindResourceW looks for the neutral language.
// Language choice: the exact language, then neutral, then the same primary language (its
// default sublanguage first), then English (US first), then the first language present.
QKPLAT_API HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
QKPLAT_API HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
// The data stays valid while the module is loaded; it is read-only.
QKPLAT_API HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
QKPLAT_API LPVOID LockResource(HGLOBAL hResData);
QKPLAT_API DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
QKPLAT_API BOOL FreeResource(HGLOBAL hResData);
QKPLAT_API BOOL EnumResourceLanguagesW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName,
                                       ENUMRESLANGPROCW lpEnumFunc, LONG_PTR lParam);
// qkrc stores every string of a string table with its terminating zero, counted in its length;
// LoadStringW does not count that zero. With cchBufferMax == 0, lpBuffer receives a read-only
// pointer to the (terminated) string inside the resource.
QKPLAT_API int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

// ---- resource records -----------------------------------------------------------------------
struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52 && offsetof(VS_FIXEDFILEINFO, dwFileType) == 36);
#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FFI_FILEFLAGSMASK 0x0000003Fu
#define VS_FF_DEBUG 0x00000001u
#define VS_FF_PRERELEASE 0x00000002u
#define VS_FF_PATCHED 0x00000004u
#define VS_FF_PRIVATEBUILD 0x00000008u
#define VS_FF_INFOINFERRED 0x00000010u
#define VS_FF_SPECIALBUILD 0x00000020u
#define VOS_UNKNOWN 0x00000000u
#define VOS_NT 0x00040000u
#define VOS__WINDOWS32 0x00000004u
#define VOS_NT_WINDOWS32 0x00040004u
#define VFT_UNKNOWN 0x00000000u
#define VFT_APP 0x00000001u
#define VFT_DLL 0x00000002u
#define VFT_DRV 0x00000003u
#define VFT_FONT 0x00000004u
#define VFT_STATIC_LIB 0x00000007u

// Accelerator table entry in memory (CreateAcceleratorTableW) ...
struct ACCEL {
  BYTE fVirt;
  WORD key;
  WORD cmd;
};
typedef ACCEL* LPACCEL;
static_assert(sizeof(ACCEL) == 6 && offsetof(ACCEL, key) == 2 && offsetof(ACCEL, cmd) == 4);
// ... and in an RT_ACCELERATOR resource (the last entry has 0x80 in fFlags).
struct ACCELTABLEENTRY {
  WORD fFlags;
  WORD wAnsi;
  WORD wId;
  WORD padding;
};
static_assert(sizeof(ACCELTABLEENTRY) == 8);
#define FVIRTKEY 0x01
#define FNOINVERT 0x02
#define FSHIFT 0x04
#define FCONTROL 0x08
#define FALT 0x10

// Menu templates (RT_MENU). A classic template is this header followed by items: WORD option
// (MF_POPUP items have no id), WORD id, zero-terminated text; the last item of each level has
// MF_END. A separator is an item with option 0, id 0 and an empty text.
struct MENUITEMTEMPLATEHEADER {
  WORD versionNumber;  // 0
  WORD offset;         // 0: items follow the header
};
static_assert(sizeof(MENUITEMTEMPLATEHEADER) == 4);
// An extended template (version 1): this header, then DWORD-aligned items: DWORD type, DWORD
// state, DWORD id, WORD flags (0x01 popup, 0x80 last), zero-terminated text, and for a popup a
// DWORD help id followed by its own items.
struct MENUEX_TEMPLATE_HEADER {
  WORD wVersion;  // 1
  WORD wOffset;   // 4: items start wOffset bytes after this field
  DWORD dwHelpId;
};
static_assert(sizeof(MENUEX_TEMPLATE_HEADER) == 8);

// ---- version information --------------------------------------------------------------------
QKPLAT_API DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
// dwLen must be at least the size GetFileVersionInfoSizeW reported (else ERROR_INSUFFICIENT_BUFFER),
// so that the block handed to VerQueryValueW is always whole.
QKPLAT_API BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
QKPLAT_API BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen);

// ---- activation contexts (there are none here: the calls succeed and do nothing) --------------
struct ACTCTXW {
  ULONG cbSize;
  DWORD dwFlags;
  LPCWSTR lpSource;
  USHORT wProcessorArchitecture;
  LANGID wLangId;
  LPCWSTR lpAssemblyDirectory;
  LPCWSTR lpResourceName;
  LPCWSTR lpApplicationName;
  HMODULE hModule;
};
typedef ACTCTXW* PACTCTXW;
typedef const ACTCTXW* PCACTCTXW;
static_assert(sizeof(ACTCTXW) == 56 && offsetof(ACTCTXW, lpAssemblyDirectory) == 24);
#define ACTCTX_FLAG_RESOURCE_NAME_VALID 0x00000008u
#define ACTCTX_FLAG_HMODULE_VALID 0x00000080u
#define DEACTIVATE_ACTCTX_FLAG_FORCE_EARLY_DEACTIVATION 0x00000001u

QKPLAT_API HANDLE CreateActCtxW(PCACTCTXW pActCtx);
QKPLAT_API BOOL ActivateActCtx(HANDLE hActCtx, ULONG_PTR* lpCookie);
QKPLAT_API BOOL DeactivateActCtx(DWORD dwFlags, ULONG_PTR ulCookie);
QKPLAT_API void ReleaseActCtx(HANDLE hActCtx);
