// What the machine is: the processor's vendor and brand texts, the system's version, the
// displays' colour depth and a file's version strings; the host's forwarded preference changes,
// its splash window, and the kernel's handler of pure virtual calls.
#pragma once
#include "base/qkapi.h"

// The exception a call of a pure virtual function raises (non-continuable).
#define QK_EXCEPTION_PURECALL 0xCCCCFFFFu

QK_API HRESULT QkGetCPUBrandString(LPWSTR buffer, DWORD cchBuffer);
QK_API HRESULT QkGetCPUVendorString(LPWSTR buffer, DWORD cchBuffer);
// 1 with "Windows 10.0 (64-bit)" and the like; 0 with "Unknown Versoin".
QK_API BOOL QkGetOS(LPWSTR buffer, DWORD cchBuffer);
QK_API BOOL QkIsOS64Bit();
// Levels 6 to 10: the system is at least 5.1, 6.0, 6.1, 6.2, 10.0; any other level: 0.
QK_API BOOL QkOSVersionOK(int level);
QK_API HRESULT QkVersion_GetString(LPCWSTR file, LPCWSTR valueName, LPWSTR buffer, DWORD cchBuffer);
QK_API BOOL QkIsHighColor();
QK_API BOOL QkIsAllMonitorsHighColor();
// Forwarded system messages: WM_SYSCOLORCHANGE (colour depths measured again, UI colours
// reloaded) and WM_DISPLAYCHANGE (colour depths measured again); 1 for those, 0 for any other.
QK_API BOOL QkKernel_UserPrefChanges(HWND window, UINT message);
QK_API void QkKernel_SetSplash(HWND window);
typedef void (*QKPURECALLHANDLER)(void);
QK_API QKPURECALLHANDLER QkEstablishPureVirtualCallHandler();

namespace qk {
HWND KernelSplash();
}  // namespace qk
