// Error texts and the process-wide details buffer that failing code fills with lines about an
// error before it is shown.
#pragma once
#include "base/qkapi.h"

// The id passed with the last detail line (a context id or an HRESULT); 0 when none was added
// since the buffer was last cleared.
QK_API DWORD QkErrorHandler_GetLastError();

namespace qk {
// The details buffer of the process: one record, without a lock (the error is composed and
// shown on one thread at a time).
struct ErrorDetails {
  DWORD lastId;
  WCHAR errorText[2048];
  DWORD ownerThread;
  DWORD lineCount;
  WCHAR details[8192];
  WCHAR hyperlinkAddress[2083];
  WCHAR hyperlinkText[2048];
};
ErrorDetails& TheErrorDetails();
}  // namespace qk
