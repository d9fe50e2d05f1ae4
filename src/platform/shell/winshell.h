// Shell services that need no window: the user's special folders, path joining of the shell's
// light-weight utilities, and opening documents and addresses with the desktop's opener.
#pragma once
#include "platform/core/wintypes.h"

// ---- special folders ----------------------------------------------------------------------
#define CSIDL_DESKTOP 0x0000
#define CSIDL_PERSONAL 0x0005
#define CSIDL_FAVORITES 0x0006
#define CSIDL_NETWORK 0x0012
#define CSIDL_MYDOCUMENTS CSIDL_PERSONAL
#define CSIDL_MYMUSIC 0x000D
#define CSIDL_MYVIDEO 0x000E
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_FONTS 0x0014
#define CSIDL_TEMPLATES 0x0015
#define CSIDL_APPDATA 0x001A
#define CSIDL_LOCAL_APPDATA 0x001C
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_MYPICTURES 0x0027
#define CSIDL_PROFILE 0x0028
#define CSIDL_PROGRAM_FILESX86 0x002A
#define CSIDL_PROGRAM_FILES_COMMON 0x002B
#define CSIDL_PROGRAM_FILES_COMMONX86 0x002C
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_MASK 0xFF00
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

// The folders, in system syntax (pszPath holds MAX_PATH characters):
//   CSIDL_DESKTOP, CSIDL_DESKTOPDIRECTORY  XDG_DESKTOP_DIR      (default ~/Desktop)
//   CSIDL_PERSONAL                         XDG_DOCUMENTS_DIR    (~/Documents)
//   CSIDL_MYMUSIC                          XDG_MUSIC_DIR        (~/Music)
//   CSIDL_MYVIDEO                          XDG_VIDEOS_DIR       (~/Videos)
//   CSIDL_MYPICTURES                       XDG_PICTURES_DIR     (~/Pictures)
//   CSIDL_TEMPLATES                        XDG_TEMPLATES_DIR    (~/Templates)
//   CSIDL_APPDATA                          $XDG_CONFIG_HOME     (~/.config)
//   CSIDL_LOCAL_APPDATA                    $XDG_DATA_HOME       (~/.local/share)
//   CSIDL_COMMON_APPDATA                   the first of $XDG_DATA_DIRS (/usr/local/share)
//   CSIDL_PROFILE                          $HOME
//   CSIDL_FONTS                            /usr/share/fonts
//   CSIDL_WINDOWS                          /usr
//   CSIDL_SYSTEM                           /usr/lib
//   CSIDL_PROGRAM_FILES(X86)               /opt
//   CSIDL_PROGRAM_FILES_COMMON(X86)        /usr/local/lib
// The user folders come from the environment variable of that name, else from
// $XDG_CONFIG_HOME/user-dirs.dirs, else the default. CSIDL_FLAG_CREATE makes a missing folder
// (and its parents); without it (and without CSIDL_FLAG_DONT_VERIFY) a missing folder gives
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) and an empty path. Another CSIDL: E_INVALIDARG.
// The owner window, the token and the flags are not used.
QKPLAT_API HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
QKPLAT_API BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate);

// ---- path helpers (MAX_PATH buffers; both separators are accepted, '\' is written) ----------
// "." and ".." names are resolved ("C:\a\..\b" -> "C:\b"); a final separator is kept.
QKPLAT_API BOOL PathCanonicalizeW(LPWSTR pszBuf, LPCWSTR pszPath);
// Joins a folder and a path: an absolute path ("C:\x", "\\server\x") stands alone, a path from
// the root ("\x") goes to the folder's root; the result is canonicalized. Null (and an empty
// pszDest) when the result would not fit MAX_PATH or both inputs are null.
QKPLAT_API LPWSTR PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile);
// Appends pszMore (without its leading separators unless it has a drive or is a network path)
// to pszPath with one separator, canonicalized; FALSE (path unchanged) when it would not fit.
QKPLAT_API BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);

// ---- opening documents -------------------------------------------------------------------
#include "platform/core/winshowcmd.h"
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_SHARE 26
#define SE_ERR_ASSOCINCOMPLETE 27
#define SE_ERR_NOASSOC 31

// The verbs "open" (or none) and "explore" hand the document (a path in system syntax, mapped
// to the host, which must exist: SE_ERR_FNF / SE_ERR_PNF) or an address ("scheme:...") to the
// desktop's opener, started with an argument vector (xdg-open, the document), never through a
// shell; the folder, the parameters and the show command are not used. The result is above 32
// on success; another verb, or an opener that cannot be started, gives SE_ERR_NOASSOC. When the
// environment variable QK_TEST_MODE is "1" or QK_NO_SHELL_EXECUTE is set, nothing is started
// and the result is SE_ERR_NOASSOC.
QKPLAT_API HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                                   LPCWSTR lpDirectory, INT nShowCmd);
// Test control: the program started in place of xdg-open (null: xdg-open again).
QKPLAT_API void QkPlat_SetShellOpener(LPCWSTR program);
