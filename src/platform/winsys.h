#pragma once
#include "platform/wintypes.h"

// ---- last error (per thread) ---------------------------------------------------------------
QKPLAT_API DWORD GetLastError(void);
QKPLAT_API void SetLastError(DWORD dwErrCode);
