// Settings store: per-user values of the suite's applications under HKEY_CURRENT_USER,
// "Software\<company>\<application>[\<major>.<minor>]\Metrics[\<section>]". Values are named by
// a numeric id with a type prefix ("%d" numbers, "S%d" texts, "B%d" binary, "Z%d" text lists)
// or by a name. The handle value -1 stands for the kernel's own settings handle.
#pragma once
#include "base/qkapi.h"
#include "base/qkstream.h"

typedef struct QKMETRIC__* HQKMETRIC;
#define QK_METRIC_KERNEL ((HQKMETRIC)(intptr_t)-1)

QK_API HRESULT QkMetric_Open(HQKMETRIC* handle, LPCWSTR application, DWORD version, LPCWSTR section);
QK_API HRESULT QkMetric_OpenRegHiveAndVersion(HQKMETRIC* handle, LPCWSTR application, DWORD version, LPCWSTR company,
                                              LPCWSTR section);
QK_API HRESULT QkMetric_OpenAppVersion(HQKMETRIC* handle, LPCWSTR keyPath, LPCWSTR section);
QK_API HRESULT QkMetric_OpenSubKey(HQKMETRIC* handle, HQKMETRIC parent, LPCWSTR section);
QK_API HRESULT QkMetric_Close(HQKMETRIC handle);
QK_API HRESULT QkMetric_CloseAndDeleteKey(HQKMETRIC handle);

QK_API HRESULT QkMetric_DeleteAll(LPCWSTR application, DWORD version);
QK_API HRESULT QkMetric_DeleteAllHiveAndVersion(LPCWSTR application, DWORD version, LPCWSTR company);
QK_API HRESULT QkMetric_DeleteUserMetrics(LPCWSTR application, DWORD version);
QK_API HRESULT QkMetric_DeleteKey(LPCWSTR application, DWORD version, LPCWSTR section);
QK_API HRESULT QkMetric_DeleteKeyHiveAndVersion(LPCWSTR application, DWORD version, LPCWSTR company, LPCWSTR section);

QK_API DWORD QkGetMetric(HQKMETRIC handle, int id);
QK_API int QkGetMetricEx(HQKMETRIC handle, int id, int minimum, int maximum, int defaultValue);
QK_API BOOL QkGetMetricBool(HQKMETRIC handle, int id, BOOL defaultValue);
QK_API HRESULT QkSetMetric(HQKMETRIC handle, int id, DWORD value);
QK_API DWORD QkGetMetricUsingName(HQKMETRIC handle, LPCWSTR name, DWORD defaultValue);
QK_API HRESULT QkSetMetricUsingName(HQKMETRIC handle, LPCWSTR name, DWORD value);
QK_API HRESULT QkGetMetricAny(HQKMETRIC handle, int id, DWORD type, void* buffer, DWORD cbBuffer, DWORD* cbOut);

QK_API DWORD QkGetMetricBinary(HQKMETRIC handle, int id, void* buffer, DWORD cbBuffer);
QK_API HRESULT QkGetMetricBinaryEx(HQKMETRIC handle, int id, void* buffer, DWORD cbBuffer, DWORD* cbOut);
QK_API HRESULT QkSetMetricBinary(HQKMETRIC handle, int id, const void* data, DWORD cbData);
QK_API HRESULT QkGetMetricStream(HQKMETRIC handle, int id, IStream* stream);
QK_API HRESULT QkSetMetricStream(HQKMETRIC handle, int id, IStream* stream);

QK_API int QkGetMetricStringEx(HQKMETRIC handle, int id, LPWSTR buffer, int cchBuffer, LPCWSTR defaultText,
                               BOOL keepEmpty);
QK_API HRESULT QkSetMetricString(HQKMETRIC handle, int id, LPCWSTR text);
QK_API int QkGetMetricMultiStringEx(HQKMETRIC handle, int id, LPWSTR buffer, int cchBuffer, LPCWSTR defaultText,
                                    BOOL keepEmpty);
QK_API HRESULT QkSetMetricMultiString(HQKMETRIC handle, int id, LPCWSTR data, DWORD cchData);

QK_API HRESULT QkDoesMetricExist(HQKMETRIC handle, int id, DWORD type);
QK_API HRESULT QkDeleteMetric(HQKMETRIC handle, int id, DWORD type);
QK_API HRESULT QkDeleteMetricUsingName(HQKMETRIC handle, LPCWSTR name, DWORD type);
QK_API int QkMetricGetName(int id, DWORD type, LPWSTR buffer);

namespace qkmetric {
// The kernel's own handle, which -1 stands for (null while it is not open). Start-up sets it.
HQKMETRIC KernelHandle();
void SetKernelHandle(HQKMETRIC handle);
}  // namespace qkmetric
