/*
 * Declares the conversions between code-page bytes and UTF-16, with the code-page numbers and
 * flags they take. Both conversions return a count, or 0 with the last error set; an output size
 * of 0 asks only for the count needed, so callers can measure first and convert second.
 */
#pragma once
#include "platform/wintypes.h"

// ---- code pages -----------------------------------------------------------------------------
#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_THREAD_ACP 3u
#define CP_UTF7 65000u
#define CP_UTF8 65001u
#define MB_PRECOMPOSED 0x00000001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_NO_BEST_FIT_CHARS 0x00000400u
#define WC_ERR_INVALID_CHARS 0x00000080u

QKPLAT_API UINT GetACP(void);
QKPLAT_API UINT GetOEMCP(void);
QKPLAT_API int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                   LPWSTR lpWideCharStr, int cchWideChar);
QKPLAT_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                   LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                   LPBOOL lpUsedDefaultChar);
