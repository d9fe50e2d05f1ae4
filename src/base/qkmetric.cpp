// Settings store on the registry.
#include "base/qkmetric.h"

#include "base/qkformat.h"
#include "base/qkregutil.h"
#include "base/qkresult.h"

#include <cstdlib>
#include <cstring>

// The record behind a handle. The path is relative to HKEY_CURRENT_USER and is kept for opening
// sibling sections and for deleting the key; it holds MAX_PATH characters and a terminator. The
// key is null when opening failed, as the record is handed out even then.
struct QKMETRIC__ {
  WCHAR path[MAX_PATH + 1];
  HKEY key;
};

namespace {

// The company part of the key path for the entry points that take none.
constexpr const char16_t* kCompany = u"Quenlo Media";
// What QK_METRIC_KERNEL stands for. It is null until SetKernelHandle is called and again once that
// record is closed.
HQKMETRIC g_kernelHandle = nullptr;

// The record behind a handle; -1 is the kernel's own handle.
HQKMETRIC MetricResolve(HQKMETRIC handle) { return handle == QK_METRIC_KERNEL ? g_kernelHandle : handle; }
// Null covers a null handle, an unset kernel handle and a record whose key did not open, so
// callers need one test for all three.
HKEY KeyOf(HQKMETRIC handle) {
  HQKMETRIC record = MetricResolve(handle);
  return record ? record->key : nullptr;
}

// The major number is the top byte and the minor the next one: 0x0C010000 is 12.1. With a top byte
// of 0, as in 0x00050000, the path gets no version part at all.
bool Versioned(DWORD version) { return (version >> 24) != 0; }

// A key path longer than a handle holds is refused, never cut: a cut path names another key (and
// deleting that key could remove a whole application's settings).
constexpr HRESULT kPathTooLong = HRESULT(0x800700CEu);  // HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)

// Formats a key path into dest (MAX_PATH characters); false when it does not fit with its
// terminator. (The formatter's status cannot tell: a cut text piece followed by a number that
// fits reports success.) The parts are bounded first, so the work buffer always holds the path.
bool KeyPath(LPWSTR dest, LPCWSTR company, LPCWSTR application, DWORD version, bool metrics) {
  // The two names take at most 520 characters, and the fixed text with the longest version,
  // "\255.255", adds 26. That makes 546, well inside the 780 of the work buffer, so the length
  // tested below is that of the uncut path.
  if (lstrlenW(company) + lstrlenW(application) > 2 * MAX_PATH) return false;
  WCHAR full[3 * MAX_PATH];
  UINT length = 0;
  HRESULT hr = Versioned(version)
                   ? QkCchPrintF(full, 3 * MAX_PATH, &length, u"Software\\%s\\%s\\%d.%d%s", company, application,
                                 (int)(version >> 24), (int)((version >> 16) & 255), metrics ? u"\\Metrics" : u"")
                   : QkCchPrintF(full, 3 * MAX_PATH, &length, u"Software\\%s\\%s%s", company, application,
                                 metrics ? u"\\Metrics" : u"");
  if (FAILED(hr) || length >= MAX_PATH) return false;
  lstrcpynW(dest, full, MAX_PATH);
  return true;
}

// The key that holds the values, for example Software\A\B\12.1\Metrics for company A, application
// B and version 0x0C010000.
bool SettingsPath(LPWSTR dest, LPCWSTR company, LPCWSTR application, DWORD version) {
  return KeyPath(dest, company, application, version, true);
}

// The same path without its last part: the application's own key, used where more than the Metrics
// key is to go.
bool AppPath(LPWSTR dest, LPCWSTR company, LPCWSTR application, DWORD version) {
  return KeyPath(dest, company, application, version, false);
}

// The value name of an id for a registry type as the store keeps it.
void ValueName(int id, DWORD type, LPWSTR name) {
  // The sign is dropped, so ids 7 and -7 share one value. The prefix keeps types apart under one
  // id: 7 is S7 as text, B7 as binary, plain 7 as a number and Z7 for other types. Callers pass 16
  // characters, more than a prefix, ten digits and a terminator need.
  int n = id < 0 ? -id : id;
  switch (type) {
    case REG_SZ: wsprintfW(name, u"S%d", n); break;
    case REG_BINARY: wsprintfW(name, u"B%d", n); break;
    case REG_DWORD: wsprintfW(name, u"%d", n); break;
    default: wsprintfW(name, u"Z%d", n); break;
  }
}

// Reads a value of the expected type into the buffer; the bytes read, or -1.
long ReadTyped(HKEY key, LPCWSTR name, DWORD expectedType, void* buffer, DWORD cbBuffer) {
  if (!key) return -1;
  DWORD type = 0, size = cbBuffer;
  if (RegQueryValueExW(key, name, nullptr, &type, static_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) return -1;
  // By now the buffer may already hold the bytes of the wrong type, so after -1 a caller must not
  // use its contents. A value larger than the buffer fails in the query and gives -1 too.
  if (type != expectedType) return -1;
  return (long)size;
}

// Returns the text length without its terminator. The buffer is filled with zeros behind the text;
// a missing value, one of another type or one too large for the buffer falls back to defaultText.
int MetricReadText(HQKMETRIC handle, int id, DWORD type, LPWSTR buffer, int cchBuffer, LPCWSTR defaultText, BOOL keepEmpty) {
  if (!buffer || cchBuffer <= 0) return 0;
  WCHAR name[16];
  ValueName(id, type, name);
  DWORD cb = (DWORD)cchBuffer * 2;
  long read = ReadTyped(KeyOf(handle), name, type, buffer, cb);
  if (read < 0) read = 0;
  // After a failed read this clears the whole buffer, including what a value of the wrong type
  // left there.
  memset(reinterpret_cast<BYTE*>(buffer) + read, 0, cb - (DWORD)read);
  // More than two bytes means more than a lone terminator. The length counts on the stored
  // terminator: "abc" is kept as 8 bytes, and 8 / 2 - 1 = 3. For a multi-string the inner
  // terminators are counted as characters.
  if (read > 2) {
    buffer[cchBuffer - 1] = 0;
    int length = (int)(read / 2) - 1;
    return length;
  }
  // One or two bytes read means an empty text is stored, and keepEmpty lets it win over the
  // default. A missing value has read == 0 and takes the default regardless of keepEmpty.
  if (read > 0 && keepEmpty) return 0;
  if (!defaultText) return 0;
  lstrcpynW(buffer, defaultText, cchBuffer);
  return lstrlenW(buffer);
}

HRESULT WriteValue(HQKMETRIC handle, int id, DWORD type, const void* data, DWORD cb) {
  // The kernel's pseudo handle is refused here, not resolved, so texts and binary values cannot be
  // written through it, while QkSetMetric accepts it. It is tested first because -1 must not be
  // dereferenced.
  if (handle == QK_METRIC_KERNEL || !handle || !handle->key) return E_FAIL;
  WCHAR name[16];
  ValueName(id, type, name);
  return RegSetValueExW(handle->key, name, 0, type, static_cast<const BYTE*>(data), cb) == ERROR_SUCCESS ? S_OK : E_FAIL;
}

// Equal bounds mean "no limits": Clamp(500, 0, 0) gives 500, while Clamp(500, 0, 100) gives 100
// and Clamp(-3, 0, 100) gives 0.
int Clamp(int value, int minimum, int maximum) {
  if (minimum == maximum) return value;
  if (value < minimum) return minimum;
  return value < maximum ? value : maximum;
}

}  // namespace

namespace qkmetric {
HQKMETRIC KernelHandle() { return g_kernelHandle; }
// Just the pointer is stored; a record set earlier is not closed by this.
void SetKernelHandle(HQKMETRIC handle) { g_kernelHandle = handle; }
}  // namespace qkmetric

// ---- handles ------------------------------------------------------------------------------

QK_API HRESULT QkMetric_Open(HQKMETRIC* handle, LPCWSTR application, DWORD version, LPCWSTR section) {
  return QkMetric_OpenRegHiveAndVersion(handle, application, version, kCompany, section);
}

QK_API HRESULT QkMetric_OpenRegHiveAndVersion(HQKMETRIC* handle, LPCWSTR application, DWORD version, LPCWSTR company,
                                              LPCWSTR section) {
  if (!handle) return E_POINTER;
  *handle = nullptr;
  if (!application || !company) return E_INVALIDARG;
  WCHAR path[MAX_PATH] = {};
  if (!SettingsPath(path, company, application, version)) return kPathTooLong;
  return QkMetric_OpenAppVersion(handle, path, section);
}

// Opens or creates the key below HKEY_CURRENT_USER and allocates its record. The other open
// functions end here; this one takes the key path as given, without adding a company or a version.
QK_API HRESULT QkMetric_OpenAppVersion(HQKMETRIC* handle, LPCWSTR keyPath, LPCWSTR section) {
  if (!handle) return E_POINTER;
  *handle = nullptr;
  if (!keyPath) return E_INVALIDARG;
  const bool withSection = section && *section;
  // The record's path has room for exactly MAX_PATH characters, so path, backslash and section may
  // reach 260 together but not 261. With this check passed, the copies below do not cut anything.
  if (lstrlenW(keyPath) + (withSection ? 1 + lstrlenW(section) : 0) > MAX_PATH) return kPathTooLong;
  HQKMETRIC record = static_cast<HQKMETRIC>(calloc(1, sizeof(QKMETRIC__)));
  if (!record) return E_OUTOFMEMORY;
  lstrcpynW(record->path, keyPath, MAX_PATH + 1);
  if (withSection) {
    int length = lstrlenW(record->path);
    lstrcpynW(record->path + length, u"\\", MAX_PATH + 1 - length);
    length = lstrlenW(record->path);
    lstrcpynW(record->path + length, section, MAX_PATH + 1 - length);
  }
  LSTATUS status = RegCreateKeyW(HKEY_CURRENT_USER, record->path, &record->key);
  // The record is handed out even when the key could not be opened, so the caller has to close it
  // after a failure too. Reads through it then act as if no value were stored.
  if (status != ERROR_SUCCESS) record->key = nullptr;
  *handle = record;
  // The Win32 status is wrapped as an HRESULT: 5 (access denied) becomes 0x80070005.
  return status == ERROR_SUCCESS ? S_OK : (HRESULT)(0x80070000u | ((DWORD)status & 0xFFFFu));
}

// Sections do not nest. The parent's path is cut at "\Metrics" and built up again, so section Y
// opened from Software\A\B\Metrics\X is Software\A\B\Metrics\Y. The parent serves for its path
// alone; its key need not be open.
QK_API HRESULT QkMetric_OpenSubKey(HQKMETRIC* handle, HQKMETRIC parent, LPCWSTR section) {
  if (handle) *handle = nullptr;
  parent = MetricResolve(parent);
  if (!parent) return E_FAIL;
  WCHAR path[MAX_PATH + 1];
  lstrcpynW(path, parent->path, MAX_PATH + 1);
  LPWSTR metrics = StrStrW(path, u"\\Metrics");
  if (metrics) *metrics = 0;
  int length = lstrlenW(path);
  // 8 is the length of "\Metrics".
  if (length + 8 > MAX_PATH) return kPathTooLong;
  lstrcpynW(path + length, u"\\Metrics", MAX_PATH + 1 - length);
  return QkMetric_OpenAppVersion(handle, path, section);
}

QK_API HRESULT QkMetric_Close(HQKMETRIC handle) {
  // The pseudo handle owns nothing and is accepted without effect. The kernel's record goes away
  // when its real pointer is passed.
  if (!handle || handle == QK_METRIC_KERNEL) return S_OK;
  if (handle->key) RegCloseKey(handle->key);
  // Cleared before the record is freed, so that QK_METRIC_KERNEL resolves to null afterwards and
  // not to freed memory.
  if (handle == g_kernelHandle) g_kernelHandle = nullptr;
  free(handle);
  return S_OK;
}

QK_API HRESULT QkMetric_CloseAndDeleteKey(HQKMETRIC handle) {
  if (!handle || handle == QK_METRIC_KERNEL) return E_FAIL;
  if (handle->key) RegCloseKey(handle->key);
  // Deletes the key the handle was opened on, section included. The result is not looked at: S_OK
  // says the handle is gone, not that the key is.
  QkRegDeleteKey(HKEY_CURRENT_USER, handle->path);
  if (handle == g_kernelHandle) g_kernelHandle = nullptr;
  free(handle);
  return S_OK;
}

// ---- deleting keys ------------------------------------------------------------------------

QK_API HRESULT QkMetric_DeleteAll(LPCWSTR application, DWORD version) {
  return QkMetric_DeleteAllHiveAndVersion(application, version, kCompany);
}

QK_API HRESULT QkMetric_DeleteAllHiveAndVersion(LPCWSTR application, DWORD version, LPCWSTR company) {
  // With no application or company named there is nothing to delete, which counts as success.
  if (!application || !company) return S_OK;
  WCHAR path[MAX_PATH] = {};
  // With a version the path ends in that version's key, and others beside it stay; with a major
  // number of 0 it is the application's key itself.
  if (!AppPath(path, company, application, version)) return kPathTooLong;
  QkRegDeleteKey(HKEY_LOCAL_MACHINE, path);
  QkRegDeleteKey(HKEY_CURRENT_USER, path);
  return S_OK;
}

QK_API HRESULT QkMetric_DeleteUserMetrics(LPCWSTR application, DWORD version) {
  if (!application) return S_OK;
  WCHAR path[MAX_PATH] = {};
  if (!AppPath(path, kCompany, application, version)) return kPathTooLong;
  // The machine-wide key is left alone, unlike in QkMetric_DeleteAllHiveAndVersion.
  QkRegDeleteKey(HKEY_CURRENT_USER, path);
  return S_OK;
}

QK_API HRESULT QkMetric_DeleteKey(LPCWSTR application, DWORD version, LPCWSTR section) {
  return QkMetric_DeleteKeyHiveAndVersion(application, version, kCompany, section);
}

QK_API HRESULT QkMetric_DeleteKeyHiveAndVersion(LPCWSTR application, DWORD version, LPCWSTR company, LPCWSTR section) {
  if (!application || !company) return S_OK;
  WCHAR path[MAX_PATH] = {};
  if (!SettingsPath(path, company, application, version)) return kPathTooLong;
  // Without a section the Metrics key itself is deleted. The length is tested with >= because this
  // path buffer holds 259 characters and the terminator; a cut path would name some other key.
  if (section && *section) {
    if (lstrlenW(path) + 1 + lstrlenW(section) >= MAX_PATH) return kPathTooLong;
    // The path is an input of the formatting, so the result needs a buffer of its own before it is
    // copied back.
    WCHAR full[MAX_PATH] = {};
    QkCchPrintF(full, MAX_PATH, nullptr, u"%s\\%s", path, section);
    lstrcpynW(path, full, MAX_PATH);
  }
  QkRegDeleteKey(HKEY_LOCAL_MACHINE, path);
  QkRegDeleteKey(HKEY_CURRENT_USER, path);
  return S_OK;
}

// ---- 32-bit values ------------------------------------------------------------------------

QK_API DWORD QkGetMetric(HQKMETRIC handle, int id) {
  WCHAR name[16];
  ValueName(id, REG_DWORD, name);
  DWORD value = 0;
  // Zero stands both for a stored 0 and for a missing value or one of another type;
  // QkDoesMetricExist tells them apart.
  return ReadTyped(KeyOf(handle), name, REG_DWORD, &value, sizeof(value)) == 4 ? value : 0;
}

QK_API int QkGetMetricEx(HQKMETRIC handle, int id, int minimum, int maximum, int defaultValue) {
  HKEY key = KeyOf(handle);
  // With no open key the default comes back as it is. When just the value is missing, the default
  // is clamped like a stored one.
  if (!key) return defaultValue;
  WCHAR name[16];
  ValueName(id, REG_DWORD, name);
  DWORD value = 0;
  // The stored number is taken as signed: 0xFFFFFFFF is -1 and becomes 0 with the bounds 0 and
  // 100.
  if (ReadTyped(key, name, REG_DWORD, &value, sizeof(value)) == 4) return Clamp((int)value, minimum, maximum);
  return Clamp(defaultValue, minimum, maximum);
}

QK_API BOOL QkGetMetricBool(HQKMETRIC handle, int id, BOOL defaultValue) {
  WCHAR name[16];
  ValueName(id, REG_DWORD, name);
  DWORD value = 0;
  if (ReadTyped(KeyOf(handle), name, REG_DWORD, &value, sizeof(value)) == 4) return value != 0;
  return defaultValue != 0;
}

QK_API HRESULT QkSetMetric(HQKMETRIC handle, int id, DWORD value) {
  // KeyOf resolves the kernel's pseudo handle, so numbers can be written through it.
  HKEY key = KeyOf(handle);
  if (!key) return E_FAIL;
  WCHAR name[16];
  ValueName(id, REG_DWORD, name);
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4) == ERROR_SUCCESS ? S_OK : E_FAIL;
}

// The name is used exactly as given, without the scheme of ValueName. A null name gives the
// default.
QK_API DWORD QkGetMetricUsingName(HQKMETRIC handle, LPCWSTR name, DWORD defaultValue) {
  DWORD value = 0;
  if (name && ReadTyped(KeyOf(handle), name, REG_DWORD, &value, sizeof(value)) == 4) return value;
  return defaultValue;
}

QK_API HRESULT QkSetMetricUsingName(HQKMETRIC handle, LPCWSTR name, DWORD value) {
  HKEY key = KeyOf(handle);
  if (!key) return E_FAIL;
  LSTATUS status = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  return status == ERROR_SUCCESS ? S_OK : (HRESULT)(0x80070000u | ((DWORD)status & 0xFFFFu));
}

QK_API HRESULT QkGetMetricAny(HQKMETRIC handle, int id, DWORD type, void* buffer, DWORD cbBuffer, DWORD* cbOut) {
  HKEY key = KeyOf(handle);
  if (!key) return E_UNEXPECTED;
  WCHAR name[16];
  // The name is the bare number for each type, without the S, B or Z prefix of ValueName; `type`
  // is just compared with what is found there.
  wsprintfW(name, u"%d", id < 0 ? -id : id);
  DWORD actualType = 0, size = cbBuffer;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &actualType, static_cast<BYTE*>(buffer), &size);
  // A query with a null buffer succeeds and reports the size, so asking with 0 bytes ends here
  // with the needed size in cbOut. This comes before the type check, so the size may be that of a
  // value of another type.
  if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && size > cbBuffer)) {
    if (cbOut) *cbOut = size;
    return QK_E_BUFFERTOOSMALL;
  }
  if (status != ERROR_SUCCESS || actualType != type) return QK_E_NOTFOUND;
  if (cbOut) *cbOut = size;
  if (type != REG_SZ || !buffer) return S_OK;
  BYTE* bytes = static_cast<BYTE*>(buffer);
  // The registry does not promise a terminator on a text. If two more bytes fit, one is added
  // whether needed or not, and cbOut keeps the stored size.
  if (size + 2 <= cbBuffer) {
    bytes[size] = bytes[size + 1] = 0;
    return S_OK;
  }
  if (size <= 2 || (bytes[size - 1] == 0 && bytes[size - 2] == 0)) return S_OK;
  // An unterminated text fills the buffer. Its last character gives way to a terminator and the
  // size that would do is reported: 10 stored bytes in a buffer of 10 give 12.
  bytes[size - 1] = bytes[size - 2] = 0;
  if (cbOut) *cbOut = size + 2;
  return QK_E_BUFFERTOOSMALL;
}

// ---- binary values ------------------------------------------------------------------------

QK_API DWORD QkGetMetricBinary(HQKMETRIC handle, int id, void* buffer, DWORD cbBuffer) {
  if (!buffer) return 0;
  WCHAR name[16];
  ValueName(id, REG_BINARY, name);
  long read = ReadTyped(KeyOf(handle), name, REG_BINARY, buffer, cbBuffer);
  if (read < 0) read = 0;
  // The rest of the buffer is zeroed. A value that is missing, not binary or larger than the
  // buffer returns 0 and leaves the buffer all zeros.
  memset(static_cast<BYTE*>(buffer) + read, 0, cbBuffer - (DWORD)read);
  return (DWORD)read;
}

QK_API HRESULT QkGetMetricBinaryEx(HQKMETRIC handle, int id, void* buffer, DWORD cbBuffer, DWORD* cbOut) {
  if (!cbOut) return E_INVALIDARG;
  HKEY key = KeyOf(handle);
  // cbOut is not written on this path, so callers set it beforehand.
  if (!key) return QK_E_NOTFOUND;
  // A null buffer makes this a size query, answered with S_OK and not with QK_E_BUFFERTOOSMALL.
  if (!buffer) cbBuffer = 0;
  WCHAR name[16];
  ValueName(id, REG_BINARY, name);
  DWORD type = 0, size = cbBuffer;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, static_cast<BYTE*>(buffer), &size);
  if (status == ERROR_SUCCESS && type == REG_BINARY && !buffer) {
    *cbOut = size;
    return S_OK;
  }
  if ((status == ERROR_MORE_DATA || status == ERROR_SUCCESS) && type == REG_BINARY && size > cbBuffer) {
    *cbOut = size;
    return QK_E_BUFFERTOOSMALL;
  }
  if (status != ERROR_SUCCESS || type != REG_BINARY) {
    if (buffer) memset(buffer, 0, cbBuffer);
    *cbOut = 0;
    // A missing value is S_FALSE, which SUCCEEDED() accepts; callers have to look at cbOut or
    // compare with S_OK.
    return S_FALSE;
  }
  memset(static_cast<BYTE*>(buffer) + size, 0, cbBuffer - size);
  *cbOut = size;
  return S_OK;
}

QK_API HRESULT QkSetMetricBinary(HQKMETRIC handle, int id, const void* data, DWORD cbData) {
  // Null data is allowed with a size of 0, which stores an empty value.
  if (!data && cbData) return E_FAIL;
  return WriteValue(handle, id, REG_BINARY, data, cbData);
}

QK_API HRESULT QkGetMetricStream(HQKMETRIC handle, int id, IStream* stream) {
  if (!stream) return E_POINTER;
  DWORD size = 0;
  // The result can be ignored: size starts at 0 and stays 0 or is set to 0 when there is no binary
  // value to read.
  QkGetMetricBinaryEx(handle, id, nullptr, 0, &size);
  if (size == 0) return E_UNEXPECTED;
  HGLOBAL block = GlobalAlloc(GPTR, size);
  if (!block) return E_OUTOFMEMORY;
  HRESULT hr = E_UNEXPECTED;
  void* data = GlobalLock(block);
  // The value is read a second time and may have changed since its size was asked for. A different
  // size gives E_UNEXPECTED before the stream is touched.
  if (data && QkGetMetricBinary(handle, id, data, size) == size) {
    LARGE_INTEGER zero = {};
    // The data goes to the stream's start, and on success the position is left just behind it.
    hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr)) {
      ULONG written = 0;
      hr = stream->Write(data, size, &written);
      if (SUCCEEDED(hr) && written != size) hr = E_UNEXPECTED;
    }
  }
  if (data) GlobalUnlock(block);
  GlobalFree(block);
  return hr;
}

QK_API HRESULT QkSetMetricStream(HQKMETRIC handle, int id, IStream* stream) {
  if (!stream) return E_POINTER;
  LARGE_INTEGER zero = {};
  ULARGE_INTEGER position = {};
  // The current position serves as the data size: at position 300, bytes 0 to 299 are stored. The
  // caller must therefore leave the stream at the end of its data, not rewind it. More than 2048
  // bytes are refused.
  HRESULT hr = stream->Seek(zero, STREAM_SEEK_CUR, &position);
  if (FAILED(hr)) return hr;
  if (position.QuadPart > 2048) return E_INVALIDARG;
  if (position.QuadPart == 0) return E_UNEXPECTED;
  HGLOBAL block = nullptr;
  // Works for streams made over a global memory block. The block stays the stream's property, so
  // it is unlocked below but not freed.
  hr = GetHGlobalFromStream(stream, &block);
  if (FAILED(hr)) return hr;
  void* data = GlobalLock(block);
  if (!data) return E_UNEXPECTED;
  hr = WriteValue(handle, id, REG_BINARY, data, (DWORD)position.QuadPart);
  GlobalUnlock(block);
  return hr;
}

// ---- texts --------------------------------------------------------------------------------

QK_API int QkGetMetricStringEx(HQKMETRIC handle, int id, LPWSTR buffer, int cchBuffer, LPCWSTR defaultText,
                               BOOL keepEmpty) {
  return MetricReadText(handle, id, REG_SZ, buffer, cchBuffer, defaultText, keepEmpty);
}

QK_API HRESULT QkSetMetricString(HQKMETRIC handle, int id, LPCWSTR text) {
  if (!text) return E_FAIL;
  // The terminator is stored along with the text, as MetricReadText counts on it: "abc" is written
  // as 8 bytes.
  return WriteValue(handle, id, REG_SZ, text, (DWORD)(lstrlenW(text) + 1) * 2);
}

QK_API int QkGetMetricMultiStringEx(HQKMETRIC handle, int id, LPWSTR buffer, int cchBuffer, LPCWSTR defaultText,
                                    BOOL keepEmpty) {
  return MetricReadText(handle, id, REG_MULTI_SZ, buffer, cchBuffer, defaultText, keepEmpty);
}

QK_API HRESULT QkSetMetricMultiString(HQKMETRIC handle, int id, LPCWSTR data, DWORD cchData) {
  if (!data && cchData) return E_FAIL;
  // cchData counts characters with all terminators, and none is added here: the list "a", "b" is 5
  // characters, written as 10 bytes.
  return WriteValue(handle, id, REG_MULTI_SZ, data, cchData * 2);
}

// ---- presence, deletion, names ------------------------------------------------------------

QK_API HRESULT QkDoesMetricExist(HQKMETRIC handle, int id, DWORD type) {
  HKEY key = KeyOf(handle);
  if (!key) return S_FALSE;
  WCHAR name[16];
  ValueName(id, type, name);
  DWORD actualType = 0;
  // Asks for the type alone, without data. Absence is S_FALSE, so SUCCEEDED() does not tell
  // whether the value exists.
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &actualType, nullptr, nullptr);
  return status == ERROR_SUCCESS && actualType == type ? S_OK : S_FALSE;
}

QK_API HRESULT QkDeleteMetric(HQKMETRIC handle, int id, DWORD type) {
  WCHAR name[16];
  ValueName(id, type, name);
  return QkDeleteMetricUsingName(handle, name, type);
}

QK_API HRESULT QkDeleteMetricUsingName(HQKMETRIC handle, LPCWSTR name, DWORD) {
  HKEY key = KeyOf(handle);
  // No open key gives S_FALSE, while a value that cannot be deleted, a missing one included, gives
  // E_FAIL. The type parameter has no effect, as the name alone picks the value.
  if (!key) return S_FALSE;
  return RegDeleteValueW(key, name) == ERROR_SUCCESS ? S_OK : E_FAIL;
}

QK_API int QkMetricGetName(int id, DWORD type, LPWSTR buffer) {
  if (!buffer) return 0;
  // The result is the length of the name written. For REG_DWORD the name is D7, whereas ValueName,
  // which the typed reads and writes use, gives plain 7. The caller's buffer needs room for the
  // prefix, the digits and the terminator, as no size is passed.
  int n = id < 0 ? -id : id;
  switch (type) {
    case REG_SZ: return wsprintfW(buffer, u"S%d", n);
    case REG_BINARY: return wsprintfW(buffer, u"B%d", n);
    case REG_DWORD: return wsprintfW(buffer, u"D%d", n);
    default: return wsprintfW(buffer, u"Z%d", n);
  }
}
