// Opening the source project of a media file: the project link it carries names the project, the
// creator application and the arguments; the application itself is the one registered on this
// machine for the project's file type (or named by the host's table), never one named by the file.
//
// The program is started without a shell: the argument vector is built here (the link's command
// line split into words, the media path one whole argument wherever it goes) and handed to
// CreateProcessW quoted so that the child reads exactly those arguments.
#pragma once
#include "base/qkapi.h"
#include "base/qklist.h"
#include "base/qkresult.h"
#include "formats/riff/qkprojectlink.h"
#include "shared/filemng/qkfiomanager.h"
#include "shared/filemng/qkfioplugin.h"

#include <string>
#include <vector>

// "The file is an unsupported format." is QK_E_UNSUPPORTEDFORMAT (0x8004E016) of the kernel's table.
#define QK_E_LAUNCHSECURITY ((HRESULT)0x8004E05Cu)
#define QK_E_SOURCEPROJECTMISSING ((HRESULT)0x8004E05Eu)
#define QK_E_EXECFAILED ((HRESULT)0x8004E0A6u)

// dwFlags.
#define QKLAUNCH_PREPAREONLY 0x01u    // check and prepare, start nothing
#define QKLAUNCH_SHOWDIALOG 0x04u     // "Run Application" dialog first
#define QKLAUNCH_DIALOGRUN 0x08u      // the dialog offers "Run" and "Do not show this dialog again"
#define QKLAUNCH_NOINSTANCE 0x10u     // never hand the project to a running instance
#define QKLAUNCH_LOCATEPROJECT 0x20u  // offer "Source Project Not Found" for a missing project
// dwSecurity (0 means 3).
#define QKLAUNCH_SECURITY_KNOWNAPP 0x1u
#define QKLAUNCH_SECURITY_SHOWN 0x2u

// WM_COPYDATA's dwData when a project is offered to a running creator application.
#define QKLAUNCH_COPYDATA_PROJECT 28

// Dialog ids.
#define QKLAUNCH_DLG_RUN 102
#define QKLAUNCH_DLG_NOTFOUND 103

struct tQKLAUNCHAPPINFO {
  DWORD dwFlags;
  DWORD dwSecurity;
  LPCWSTR pszMediaPath;
  LPCWSTR pszTitle;
  IQkReadFile* pReadFile;
  IQkFileIOMgrForApp* pManager;
  DWORD bDontShowAgain;  // out
  LPWSTR pszProject;     // out, may be null
  DWORD cchProject;
  tQKLIST* pAppTable;  // item list of tQKLAUNCHAPPITEM records (or pointer list of them), may be null
};

// An item of the application table: the application and the project-file extension it serves
// (with its '.'), each terminated.
struct tQKLAUNCHAPPITEM {
  WCHAR appPath[MAX_PATH];
  WCHAR extension[MAX_PATH];
};

// True when the executable's version resource has non-empty "QkCharSet", "QkLangName" and
// "QkLangID" values.
QK_API BOOL QkIsKnownQuenloApp(LPCWSTR path);
// The application of HKEY_CLASSES_ROOT's open command for the extension ("." included).
QK_API HRESULT QkLaunch_GetAppPathForExt(LPCWSTR extension, LPWSTR path, int size);
// The link of the media file: through its reader (the record's reader file, else one the manager
// opens), else from its sidecar file. The buffer receives the media path; *found is non-zero when
// a link was read.
QK_API HRESULT QkGetProjectLinkInfo(LPWSTR mediaPath, int size, tQKLAUNCHAPPINFO* info, CQkLinkProjectInfo* link,
                                    int* found);
// 0 started (or prepared), S_FALSE handed to a running instance, else a failure.
QK_API HRESULT QkLaunchApp_ProjLink(HWND owner, tQKLAUNCHAPPINFO* info);

namespace qk {
// The arguments of the launch as the child will read them: no command line gives {media}; one
// holding "%s" has its first "%s" replaced by the media path (a word that was "%s" alone becomes
// the path whole); any other gives its words and then the media path.
HRESULT LaunchArgumentWords(LPCWSTR commandLine, LPCWSTR mediaPath, std::vector<std::u16string>* words);
// One command line that CommandLineToArgvW splits into exactly these words.
std::u16string LaunchQuoteWords(const std::vector<std::u16string>& words);
// The application path of an open command: a quoted first token, else the longest prefix ending
// at a blank (or the whole text) that names an existing file, else the text up to the first blank.
std::u16string LaunchAppFromCommand(LPCWSTR command);
}  // namespace qk
