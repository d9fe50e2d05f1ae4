// Registry helpers (recursive key deletion, sub-key counts, a write-permission probe), COM
// self-registration of in-process servers and of other libraries, the text form of GUIDs, the
// locale shared by the maker's applications and the shell's hidden-extension option.
#pragma once
#include "base/qkapi.h"

// Number of sub-keys of key\subKey (0 when it cannot be opened for reading); the longest
// sub-key name plus 1 goes to longestName when given (1 when the key could not be opened).
QK_API DWORD QkRegGetSubKeyCount(HKEY key, LPCWSTR subKey, LPDWORD longestName);
// Deletes key\subKey with everything below it; 1 on success or when it does not exist.
QK_API BOOL QkRegDeleteKey(HKEY key, LPCWSTR subKey);
// 1 when a probe key can be created under HKEY_LOCAL_MACHINE (it is removed again).
QK_API BOOL QkIsPowerUser();
// Registers (or removes) the in-process server `module` for the class id.
QK_API HRESULT QkRegisterServer(HMODULE module, REFCLSID clsid, LPCWSTR description, BOOL doRegister);
// 0 when the file's version information announces self-registration ("OLESelfRegister").
QK_API HRESULT QkSelfRegister_IsSupported(LPCWSTR file);
// Calls the file's DllRegisterServer (or DllUnregisterServer) and returns its result.
QK_API HRESULT QkSelfRegister_Register(LPCWSTR file, BOOL unregister);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case, cut to the buffer; always 0.
QK_API HRESULT QkGuidToString(REFGUID guid, LPWSTR dest, int cchDest);
// Reads the text form back; E_FAIL unless all groups were read.
QK_API HRESULT QkGuidFromString(LPCWSTR text, GUID* guid);
QK_API HRESULT QkGetLocale();
QK_API HRESULT QkSetLocale(LCID locale);
// 1 unless "HideFileExt" is a REG_DWORD 0.
QK_API BOOL QkIsExplorerFileExtHidden();
