// File open and save dialogs, the folder browser, shell links, the version of a module, and the
// placement of a hook dialog's controls relative to the dialog it hooks.
#pragma once
#include "base/qkapi.h"
#include "base/qkmetric.h"

// What QkIsLnkFile reads from a shortcut.
struct tQKSHORTCUTINFO {
  WCHAR szTarget[520];
  WCHAR szWorkingDir[260];
  WCHAR szArguments[1024];
  WCHAR szIconFile[260];
  int iIconIndex;
};
static_assert(sizeof(tQKSHORTCUTINFO) == 2 * (520 + 260 + 1024 + 260) + 4);

// The record the library's hook of these dialogs works from (the dialog's custom data).
struct tQKFILEDLGHOOK {
  DWORD dwHelpContext;
  LPCWSTR pszHelpFile;      // null: no help
  BOOL bShowTypes;          // 0 hides the file-type label and combo
  BOOL bForceExtension;     // a type change puts the type's extension on the typed name
  LPARAM pUserData;         // the caller's custom data (write dialogs, extended form)
};

// Asks for an existing file: S_OK (the path in the buffer, the 1-based filter index back),
// QK_E_CANCELLED, or E_FAIL when the dialog failed. The settings handle, `reserved` and `unused`
// are not used. The plain form uses the flags 0x881024 and the library's hook.
QK_API HRESULT QkSelectFileDlg(HWND owner, LPCWSTR title, LPWSTR file, int cchFile, LPCWSTR filter, DWORD* filterIndex,
                               HQKMETRIC settings, DWORD helpContext, LPCWSTR helpFile, DWORD reserved, BOOL showTypes);
// A caller's hook replaces the library's when hook, template name and instance are all given.
QK_API HRESULT QkSelectFileDlgEx(HWND owner, LPCWSTR title, LPWSTR file, int cchFile, LPCWSTR filter,
                                 DWORD* filterIndex, HQKMETRIC settings, DWORD helpContext, LPCWSTR helpFile,
                                 DWORD reserved, BOOL showTypes, DWORD flags, LPOFNHOOKPROC hook, LPCWSTR templateName,
                                 HINSTANCE instance, LPARAM custData, int unused);
// Asks for a file to write: E_INVALIDARG without title, buffer, size or filter; else as above.
QK_API HRESULT QkGetFileNameForWriteDlg(HWND owner, LPCWSTR title, LPWSTR file, int cchFile, LPCWSTR filter,
                                        DWORD* filterIndex, HQKMETRIC settings, DWORD helpContext, LPCWSTR helpFile,
                                        DWORD reserved, BOOL showTypes, BOOL forceExtension, LPCWSTR defaultExtension);
// S_OK, or E_FAIL on cancel and on any failure (E_INVALIDARG for a missing buffer). Flags 0 mean
// 0x880026.
QK_API HRESULT QkGetFileNameForWriteDlgEx(HWND owner, LPCWSTR title, LPWSTR file, int cchFile, LPCWSTR filter,
                                          DWORD* filterIndex, HQKMETRIC settings, DWORD helpContext,
                                          LPCWSTR helpFile, DWORD reserved, BOOL showTypes, LPOFNHOOKPROC hook,
                                          LPCWSTR templateName, HINSTANCE instance, LPARAM custData, DWORD flags,
                                          BOOL noPlacesBar, LPCWSTR defaultExtension);

// Folder browser options.
#define QKSELDIR_STARTINFOLDER 0x1u  // start in the folder the buffer holds
#define QKSELDIR_FROMDESKTOP 0x2u    // root at the desktop (else at the computer)
#define QKSELDIR_EDITBOX 0x4u        // an edit box, validated
// Asks for a folder: S_OK (the folder with a trailing backslash), QK_E_CANCELLED, E_FAIL (a
// selection without a file-system path; the buffer is emptied), E_INVALIDARG for a buffer below
// 260 characters, or the failure of COM's start or of the shell allocator.
QK_API HRESULT QkSelectDirectoryDlg(HWND owner, LPCWSTR title, LPWSTR folder, int cchFolder);
QK_API HRESULT QkSelectDirectoryDlgEx(HWND owner, LPCWSTR title, LPWSTR folder, int cchFolder, BOOL startInFolder,
                                      BOOL fromDesktop);
QK_API HRESULT QkSelectDirectoryDlgEx2(HWND owner, LPCWSTR title, LPWSTR folder, int cchFolder, DWORD options);

// The module's version from its "DllGetVersion": major in bits 48-63, minor in bits 32-47; 0 when
// the module or the entry is missing.
QK_API ULONGLONG QkGetDllVersion(LPCWSTR module);
// The process's one shell link, with a new reference: S_OK, E_INVALIDARG, or its creation's failure.
QK_API HRESULT QkGetShellLink(IShellLinkW** link);
// Whether the path is a shortcut (".lnk") whose target exists: the target in the buffer (GetPath
// flags, SLGP_RAWPATH for 0) and, with info, its parts. Otherwise the path itself is copied to the
// buffer (unless it is the same buffer or the size is 0) and the result is FALSE.
QK_API BOOL QkIsLnkFile(LPCWSTR path, LPWSTR target, int cchTarget, DWORD getPathFlags, tQKSHORTCUTINFO* info);

// Moves a dialog's control onto another window's control (reference window null: the dialog's
// parent). Mode bits 0-1: 3 the reference's left and right, 1 its left with the own width, 2 its
// right with the own width, 0 neither; bits 2-3 the same for top and bottom (12, 4, 8, 0). The
// inset's values are then added to left, top, right and bottom. Non-zero when moved, 0 when a
// control is missing.
QK_API BOOL QkAlignControlToOtherControl(HWND reference, int referenceId, HWND dialog, int id, UINT mode,
                                         const RECT* inset);
// The hook's control takes the reference control's left minus `widen` and right plus `widen`,
// keeping its top and height (reference window null: the hook's parent).
QK_API BOOL QkSetPosHookControl(HWND hook, HWND reference, int referenceId, int id, int widen);
