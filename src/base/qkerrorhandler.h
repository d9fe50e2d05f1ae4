// Error texts: the tables of result-code texts (the built-in one and those other modules
// register), the error contexts, composed messages, the process-wide details buffer that failing
// code fills with lines about an error before it is shown, error message boxes and the exception
// filter with its text dumps.
#pragma once
#include <cstdarg>
#include <mutex>

#include "base/qkapi.h"
#include "base/qklang.h"

// A row of an error table: the code and its text, given as a localized string entry, a string
// id below 0x10000 of the registering module, or a plain text.
struct _qkerror_table {
  HRESULT hr;
  const void* text;
};
typedef _qkerror_table _qkerror_table_rcid;

// Registers a table searched before the built-in one (at most 32; S_FALSE beyond).
QK_API HRESULT QkErrorHandler_AddErrorTable(const _qkerror_table* rows, DWORD count);
QK_API HRESULT QkErrorHandler_AddErrorTable(HQKLANG hLang, const _qkerror_table_rcid* rows, DWORD count);
// The text of a code, or null when no table has it.
QK_API LPCWSTR QkErrorHandler_GetHresultString(HRESULT hr);
// The text of a context id; a value of 0x10000 or more is the context text itself.
QK_API LPCWSTR QkErrorHandler_GetContextString(UINT_PTR context);
// The context formatted with the argument, followed by the code's text. The result lives in a
// buffer of the calling thread, valid until its next composition.
QK_API LPCWSTR QkErrorHandler_GetErrorMessage(UINT_PTR context, HRESULT hr, LPCWSTR argument);
// The message and, when there are detail lines, "\r\n<Details>\r\n" the lines "\r\n</Details>";
// a BSTR the caller frees, null when out of memory.
QK_API BSTR QkErrorHandler_ComposeErrorText(UINT_PTR context, HRESULT hr, LPCWSTR argument);
QK_API int QkErrorHandler_DetailsInit();
QK_API HRESULT QkErrorHandler_DetailsAddString(DWORD id, LPCWSTR format, ...);
// The detail lines (a copy for the calling thread), or null when there are none.
QK_API LPCWSTR QkErrorHandler_DetailsInfo(DWORD* lastId, DWORD* lineCount, DWORD* ownerThread);
QK_API HRESULT QkErrorHandler_DetailsSetHyperlink(LPCWSTR address, LPCWSTR text);
// The id passed with the last detail line (a context id or an HRESULT); 0 when none was added
// since the buffer was last cleared.
QK_API DWORD QkErrorHandler_GetLastError();
QK_API int QkErrorHandler_MsgBox(HWND owner, UINT flags, UINT_PTR context, HRESULT hr, LPCWSTR argument,
                                 BOOL warning);
QK_API int QkErrorHandler_MsgBoxText(HWND owner, UINT flags, LPCWSTR text, BOOL warning);
QK_API LONG QkErrorHandler_ExceptionFilter(EXCEPTION_POINTERS* pointers, LPCWSTR threadLabel);
QK_API void QkErrorHandler_DumpExceptionRecord(char* buffer, DWORD cbBuffer, LPCWSTR threadLabel,
                                               EXCEPTION_POINTERS* pointers, DWORD parts);
QK_API DWORD QkErrorHandler_DumpHex(char* buffer, DWORD cbBuffer, const void* address, DWORD count);
QK_API DWORD QkErrorHandler_DumpHexDWords(char* buffer, DWORD cbBuffer, const void* address, int count);

#define QKERR_DUMP_EXCEPTION 0x01u
#define QKERR_DUMP_MODULE 0x02u
#define QKERR_DUMP_THREAD 0x20u

namespace qk {
// The details buffer of the process. Every access goes through ErrorDetailsLock(): failing code
// on worker threads may add lines while the UI thread shows an error.
struct ErrorDetails {
  DWORD lastId;
  WCHAR errorText[2048];  // the last composed message
  DWORD ownerThread;
  DWORD lineCount;
  WCHAR details[8192];
  WCHAR hyperlinkAddress[2083];
  WCHAR hyperlinkText[2048];
};
ErrorDetails& TheErrorDetails();
std::mutex& ErrorDetailsLock();
}  // namespace qk
