// The layer's own C names that its lowest floor answers: host paths and the record of a caught
// exception. platform/qkext.h gathers them with the others; the kernel includes that one.
#pragma once
#include "platform/core/winrecords.h"
#include "platform/core/wintypes.h"

// ---- paths ---------------------------------------------------------------------------------------
// The host path (UTF-8) of a path in the system's syntax: separators become '/', a drive prefix
// becomes the folder configured for that drive. Copies it with its terminator into `buffer` when
// `size` holds it and returns its length; otherwise returns the size needed (terminator included).
// 0 with ERROR_INVALID_PARAMETER for a null path.
QKPLAT_API DWORD QkPlat_ToNativePath(LPCWSTR path, char* buffer, DWORD size);
// The reverse: a host path (UTF-8) in the system's syntax ("C:\..." for paths under the C: root,
// else the path with '\' separators), returned the same way.
QKPLAT_API DWORD QkPlat_FromNativePath(const char* native, LPWSTR buffer, DWORD size);
// Sets the host folder that a drive letter stands for (null or empty restores the default: C: is
// "/", any other drive "/mnt/<letter>", or the environment variable QK_DRIVE_<LETTER>).
QKPLAT_API void QkPlat_SetDriveRoot(WCHAR letter, LPCWSTR folder);

// ---- exceptions ----------------------------------------------------------------------------------
// Inside a catch handler: copies the record of the exception being handled when RaiseException
// (or a fault turned into an exception) threw it, and answers TRUE; FALSE, with the record
// untouched, for any other exception or outside a handler.
QKPLAT_API BOOL QkPlat_CaughtExceptionRecord(EXCEPTION_RECORD* record);
