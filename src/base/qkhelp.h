// Help files, mail and web pages: where a module's help file lies (the shared help folder named
// in the registry, beside the module or beside the application) and its localized variant, the
// process's help paths, mail through the system's mail client, and the maker's web pages.
//
// Help kinds: 0 the old help format (".hlp", not available on this system: every function
// gives an empty path or FALSE for it), 1 compiled HTML help (".chm"); other kinds leave the
// extension alone where they are accepted.
#pragma once
#include "base/qkapi.h"

#define QKHELP_WINHELP 0
#define QKHELP_HTMLHELP 1

// Pages of the maker's product-information service for Internet_BrowseWebPage.
#define QKWEB_NEWS 101
#define QKWEB_FAQ 102
#define QKWEB_SUPPORT 103
#define QKWEB_HOME 104
#define QKWEB_PRODUCT 105
#define QKWEB_PRIVACY 106

// The path in the shared help folder: FALSE (the buffer untouched) when the folder isn't set or
// doesn't exist. TRUE says only that the path was built.
QK_API BOOL QkHelp_CreateSharedHelpFilePath(int kind, HMODULE module, LPWSTR buffer, int cchBuffer, LPCWSTR name,
                                            BOOL noLanguage);
// The path beside the module (its name part replaced by the name when one is given).
QK_API BOOL QkHelp_CreateHelpFilePath(int kind, HMODULE module, LPWSTR buffer, int cchBuffer, LPCWSTR name,
                                      BOOL noLanguage);
// The shared path when it can be built, else the path beside the module.
QK_API BOOL QkHelp_CreateHelpFilePathEX(int kind, HMODULE module, LPWSTR buffer, int cchBuffer, LPCWSTR name,
                                        BOOL noLanguage);
// Beside the module, else beside the application; whether the file exists.
QK_API BOOL QkHelp_CreateUnsharedHelpFilePath(int kind, HMODULE module, LPWSTR buffer, int cchBuffer);
// Shared and unshared paths in the preferred order; whether the file exists (else the path is empty).
QK_API BOOL QkHelp_CreatePluginHelpFilePath(int kind, HMODULE module, LPWSTR buffer, int cchBuffer, BOOL preferShared);
QK_API void QkHelp_SetHelpFilePath(int kind, LPCWSTR path);
QK_API void QkHelp_GetHelpFilePath(int kind, LPWSTR buffer, int cchBuffer);

// Opens help in the viewer of the kind (the given file, else the stored path of the kind):
// FALSE when the file name is empty or no viewer is installed.
QK_API BOOL QkHelp_ContextHelp(int kind, HWND window, DWORD_PTR data, UINT command, LPCWSTR file);
// Pop-up help for a dialog control: its context id from the pairs {control id, context id}
// (ended by a control id 0), else the given one. FALSE for control id 0 or -1, a context id 0,
// an empty file name, or when no viewer is installed.
QK_API BOOL QkHelp_ContextPopupHelp(int kind, HWND window, DWORD contextId, int controlId, const DWORD* pairs,
                                    LPCWSTR file);

// The toolbar button under a help request's mouse position (made client-relative in the request):
// its non-zero command id becomes the request's control id and TRUE is returned.
QK_API BOOL QkHelp_HitTestToolbar(HWND toolbar, HELPINFO* request);

// The compiled-help viewer's pop-up record.
struct QKHH_POPUP {
  int cbStruct;
  HINSTANCE hinst;
  UINT idString;
  LPCWSTR pszText;
  POINT pt;
  COLORREF clrForeground;
  COLORREF clrBackground;
  RECT rcMargins;
  LPCWSTR pszFont;
};
static_assert(sizeof(QKHH_POPUP) == 72);

// Mail through the system's mail client ("MAPI32.DLL", "MAPISendMail"): E_FAIL when there is
// none. The user edits and sends the message in the client; a cancelled mail gives S_OK.
QK_API HRESULT Internet_MailFile(HWND parent, LPCWSTR path, LPCWSTR attachmentName, LPCWSTR subject);
QK_API HRESULT Internet_SendMail(HWND parent, LPCWSTR subject, LPCWSTR recipientName, LPCWSTR recipientAddress);
QK_API HRESULT Internet_SendFeedback(HWND parent, LPCWSTR subject);
// Opens an http or https address (or one of the QKWEB_* pages, as MAKEINTRESOURCEW) in the
// default browser through the desktop's opener; the result is that of ShellExecuteW. Any other
// address (file:, javascript:, a bare path ...) is refused with SE_ERR_ACCESSDENIED.
QK_API HINSTANCE Internet_BrowseWebPage(HWND window, LPCWSTR page);

namespace qk {
// Replaces the help path with its localized variant for the language abbreviation when one of
// the variant files exists; FALSE (path untouched) otherwise.
BOOL LocalizeHelpPath(LPWSTR path, int cchPath, LPCWSTR language);
}  // namespace qk
