/*
 * Keeps a separate last-error code for each thread, initially zero.
 */
#include "platform/core/winsys.h"

namespace {
thread_local DWORD t_lastError = 0;
}

QKPLAT_API DWORD GetLastError(void) { return t_lastError; }
QKPLAT_API void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }
