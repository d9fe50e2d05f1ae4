// Win32 and common-dialog error translation.
#include "base/qkwin32err.h"

// Several system codes share one result, so the caller can't tell a missing file from a missing
// module or procedure afterwards. An unlisted code becomes E_FAIL, never a success. An error value
// of 0 gives S_OK, even when the caller got here because some call failed without setting an
// error.
QK_API HRESULT QkErrorHandler_TranslateWin32Error(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return S_OK;
    case ERROR_INVALID_FUNCTION: return E_INVALIDARG;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_MOD_NOT_FOUND:
    case ERROR_PROC_NOT_FOUND: return QK_E_NOTFOUND;
    case ERROR_TOO_MANY_OPEN_FILES: return HRESULT(0x8004E026u);
    case ERROR_ACCESS_DENIED: return E_ACCESSDENIED;
    case ERROR_INVALID_HANDLE: return E_HANDLE;
    case ERROR_OUTOFMEMORY:
    case 84u:  // ERROR_OUT_OF_STRUCTURES
      return E_OUTOFMEMORY;
    case ERROR_INVALID_DRIVE: return HRESULT(0x800404B0u);
    case ERROR_SHARING_VIOLATION: return HRESULT(0x8004E05Au);
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL: return HRESULT(0x8004E002u);
    case ERROR_FILE_EXISTS: return QK_E_FILEEXISTS;
    case ERROR_OPEN_FAILED: return QK_E_FILEOPEN;
    case ERROR_CALL_NOT_IMPLEMENTED: return E_NOTIMPL;
    case ERROR_INVALID_NAME: return QK_E_BADFILENAME;
    case ERROR_BUSY: return HRESULT(0x8004E005u);
    case ERROR_ALREADY_EXISTS: return HRESULT(0x8004E170u);
    // The literal results above are written unsigned and cast because their high bit, which marks
    // a failure, does not fit a positive HRESULT.
    default: return E_FAIL;
  }
}

QK_API HRESULT QkErrorHandler_TranslateCommDlgError(DWORD error) {
  switch (error) {
    // CommDlgExtendedError also reports 0 when the user cancels the dialog, so S_OK here does not
    // mean that something was chosen.
    case 0: return S_OK;
    case 0x0001:  // CDERR_STRUCTSIZE
    case 0x0003:  // CDERR_NOTEMPLATE
    case 0x0004:  // CDERR_NOHINSTANCE
    case 0x000B:  // CDERR_NOHOOK
    case 0x3003:  // FNERR_BUFFERTOOSMALL
    case 0x4001:  // FRERR_BUFFERLENGTHZERO
    case 0xFFFF:  // CDERR_DIALOGFAILURE
      return E_INVALIDARG;
    // Failures to load or lock a resource count as lack of memory; only a resource that can't be
    // found is reported as missing.
    case 0x0002:  // CDERR_INITIALIZATION
    case 0x0005:  // CDERR_LOADSTRFAILURE
    case 0x0007:  // CDERR_LOADRESFAILURE
    case 0x0008:  // CDERR_LOCKRESFAILURE
    case 0x0009:  // CDERR_MEMALLOCFAILURE
    case 0x000A:  // CDERR_MEMLOCKFAILURE
    case 0x3001:  // FNERR_SUBCLASSFAILURE
      return E_OUTOFMEMORY;
    case 0x0006:  // CDERR_FINDRESFAILURE
      return QK_E_RESOURCEMISSING;
    case 0x3002:  // FNERR_INVALIDFILENAME
      return QK_E_BADFILENAME;
    default: return E_FAIL;
  }
}
