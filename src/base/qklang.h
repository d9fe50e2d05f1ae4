// Language handles: an owner module tied to its language module (the owner's file name with
// the extension "LNG"), the chosen user-interface language and its storage, a ring of short-lived
// string buffers, language queries, the locale record's refill and code-page helpers.
#pragma once
#include "base/qkapi.h"

struct tQKLANG;
typedef tQKLANG* HQKLANG;

#define QK_E_LANG_ALREADYOPEN ((HRESULT)0x0004E001)
#define QK_E_LANG_NOCODEPAGE ((HRESULT)0x8004E1FDu)

QK_API HRESULT QkLang_Open(HQKLANG* phLang, HMODULE owner, DWORD lcid, DWORD ringSize);
QK_API HRESULT QkLang_Close(HQKLANG hLang);
QK_API HINSTANCE QkLang_InstFromLang(HQKLANG hLang);
// A ring slice with room for n + 1 characters; null without a ring or for n above 1024.
QK_API LPWSTR QkGetTempStringBuffer(HQKLANG hLang, DWORD n);
QK_API LPCWSTR QkGetPrintFromWideString(HQKLANG hLang, LPCWSTR text);
QK_API LPCWSTR QkGetWideFromPrintString(HQKLANG hLang, LPCWSTR text);
QK_API LPCSTR QkGetMultiByteFromPrintString(HQKLANG hLang, LPCWSTR text);
QK_API LPCWSTR QkGetPrintFromMultiByteString(HQKLANG hLang, LPCSTR text);
QK_API int QkWideToMultiByteN(LPSTR dest, LPCWSTR text, DWORD cbDest, DWORD codePage);

QK_API DWORD QkLang_GetLCID(HQKLANG hLang);
QK_API BOOL QkLang_UpdateKernelLCID(HQKLANG hLang, DWORD lcid);
QK_API void QkLang_UpdateThreadLocale(HQKLANG hLang);
QK_API BOOL QkLang_ChangeLangInst(HQKLANG hLang, HINSTANCE instance);
QK_API DWORD QkLang_GetConditionedLCID(DWORD lcid);
QK_API BOOL QkLang_IsLCIDEnglish(WORD lcid);
QK_API LANGID QkLang_GetUserUILanguage();
QK_API BOOL QkLang_LoadUserLCIDMetric(LPCWSTR app, DWORD version, DWORD* lcid, BOOL ignoreVersion);
QK_API BOOL QkLang_LoadUserLCIDMetricAppReg(LPCWSTR app, DWORD version, DWORD* lcid, LPCWSTR company);
QK_API BOOL QkLang_SaveUserLCIDMetric(LPCWSTR app, DWORD version, WORD lcid, BOOL ignoreVersion);
QK_API BOOL QkLang_SaveUserLCIDMetricAppReg(LPCWSTR app, DWORD version, WORD lcid, LPCWSTR company);
QK_API int QkSetLangID(LPCWSTR text);

QK_API BOOL QkLang_GetLangAbbrev(HQKLANG hLang, LPWSTR buffer, int cchBuffer);
QK_API HRESULT QkLang_GetLangllCC(HQKLANG hLang, LPWSTR buffer, int cchBuffer);
QK_API BOOL QkLang_UseRTL(HQKLANG hLang);
QK_API void QkLang_EnableProcessMirroring();
QK_API void QkLang_DisableProcessMirroring();
QK_API int QkLang_LocalizeUserName(HQKLANG hLang, LPCWSTR given, LPCWSTR family, LPWSTR buffer, int cchBuffer);
QK_API BOOL QkLang_IsNameOrderReversed(HQKLANG hLang);

QK_API DWORD QkLang_GetInternationals(void* record, DWORD cbRecord);
QK_API int QkStrCmpN(LPCWSTR first, LPCWSTR second, int n);

QK_API BOOL QkLang_DetectMultiByteCharacters(const BYTE* bytes, DWORD count);
QK_API HRESULT QkLang_DetectPossibleCodepage(const BYTE* bytes, DWORD count, DWORD* codePage);

// The 18 user-interface languages, in slot order.
constexpr DWORD kQkLanguageCount = 18;
extern const DWORD g_qkLanguageTable[kQkLanguageCount];

namespace qk {
// The kernel's own language handle: opened on first use on the kernel's module.
HQKLANG KernelLang();
// The kernel's handle when it is open, else null (opens nothing).
HQKLANG PeekKernelLang();
// Replaces the kernel's handle (the previous one is returned, not closed).
HQKLANG SetKernelLang(HQKLANG hLang);
// The process default layout (0 or LAYOUT_RTL) as last set by the language services.
DWORD ProcessDefaultLayout();
}  // namespace qk
