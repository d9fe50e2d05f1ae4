// Translation of Win32 and common-dialog error codes into the library's result codes.
#pragma once
#include "base/qkapi.h"
#include "base/qkresult.h"

QK_API HRESULT QkErrorHandler_TranslateWin32Error(DWORD error);
QK_API HRESULT QkErrorHandler_TranslateCommDlgError(DWORD error);
