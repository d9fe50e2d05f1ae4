// Registry helpers, self-registration, GUID text and the shared locale.
#include "base/qkregutil.h"

#include <cstring>

namespace {

// Wraps registry and version-resource calls for COM registration and a few settings.
// QkRegisterServer writes a class entry through RegisterUnder, machine-wide first and per user as
// the fallback, and QkRegDeleteKey removes such trees and cleans up half-written ones.
// QkSelfRegister_Register instead loads another module and calls its own entry point, after
// QkSelfRegister_IsSupported has found the marker in its version resource. The remaining functions
// convert GUIDs to and from text and read or write single settings; no state is kept between
// calls.
constexpr const char16_t* kRegutilSharedInfoKey = u"Software\\Quenlo Media\\Shared Information";
constexpr const char16_t* kProbeKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\~QkTestLoginPrivilege";
constexpr const char16_t* kClassesKey = u"Software\\Classes\\CLSID";

// Builds a failure HRESULT with the Win32 facility from the low 16 bits: access denied, 5, becomes
// 0x80070005.
HRESULT FromWin32(LSTATUS status) {
  return status == ERROR_SUCCESS ? S_OK : (HRESULT)(0x80070000u | ((DWORD)status & 0xFFFFu));
}

// Creates or deletes the class's key under one root. Unregistering reports S_OK whether or not the
// key could be deleted; an error comes back only if the CLSID key cannot be opened.
HRESULT RegisterUnder(HKEY root, LPCWSTR module, REFCLSID clsid, LPCWSTR description, bool doRegister) {
  HKEY classes = nullptr;
  LSTATUS status = RegCreateKeyExW(root, kClassesKey, 0, nullptr, 0, KEY_WRITE | KEY_READ, nullptr, &classes, nullptr);
  if (status != ERROR_SUCCESS) return FromWin32(status);
  WCHAR id[40] = {};
  StringFromGUID2(clsid, id, 40);
  if (!doRegister) {
    QkRegDeleteKey(classes, id);
    RegCloseKey(classes);
    return S_OK;
  }
  HKEY classKey = nullptr, server = nullptr;
  status = RegCreateKeyExW(classes, id, 0, nullptr, 0, KEY_WRITE, nullptr, &classKey, nullptr);
  if (status == ERROR_SUCCESS) {
    // Registry string sizes are in bytes and include the terminator: "abc" takes (3 + 1) * 2 = 8.
    DWORD bytes = description ? (DWORD)(lstrlenW(description) + 1) * 2 : 0;
    status = RegSetValueExW(classKey, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(description), bytes);
    if (status == ERROR_SUCCESS)
      status = RegCreateKeyExW(classKey, u"InProcServer32", 0, nullptr, 0, KEY_WRITE, nullptr, &server, nullptr);
    if (status == ERROR_SUCCESS)
      status = RegSetValueExW(server, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(module),
                              (DWORD)(lstrlenW(module) + 1) * 2);
    if (status == ERROR_SUCCESS) {
      static const char16_t kBoth[] = u"Both";
      status = RegSetValueExW(server, u"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(kBoth), sizeof(kBoth));
    }
    if (server) RegCloseKey(server);
    RegCloseKey(classKey);
    // Rolls back after a failure in any step, so no partial class entry remains to be found. Both
    // handles are closed before the delete.
    if (status != ERROR_SUCCESS) QkRegDeleteKey(classes, id);
  }
  RegCloseKey(classes);
  return FromWin32(status);
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Up to `width` hex digits, at least one.
bool ReadHex(LPCWSTR& p, int width, uint32_t& out) {
  out = 0;
  int n = 0;
  // Stops at the first character that is not a hex digit, the terminator included, so it never
  // runs past the text. Short groups are accepted: "1f-" with width 4 gives 0x1f and leaves p on
  // the dash.
  for (; n < width && HexDigit(*p) >= 0; ++n, ++p) out = out * 16 + (uint32_t)HexDigit(*p);
  return n > 0;
}

}  // namespace

QK_API DWORD QkRegGetSubKeyCount(HKEY key, LPCWSTR subKey, LPDWORD longestName) {
  // The length counts the terminator, so it can size a name buffer directly; on failure it is 1
  // with a count of 0. Subkeys "ab" and "abcde" give a count of 2 and a length of 6.
  if (longestName) *longestName = 1;
  HKEY sub = nullptr;
  if (RegOpenKeyExW(key, subKey, 0, KEY_READ, &sub) != ERROR_SUCCESS) return 0;
  DWORD count = 0, longest = 0;
  if (RegQueryInfoKeyW(sub, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr) != ERROR_SUCCESS)
    count = longest = 0;
  RegCloseKey(sub);
  if (longestName) *longestName = longest + 1;
  return count;
}

// Deletes a key with its whole subtree. The direct delete fails while subkeys exist, so the
// children go first, by recursion. A key that does not exist counts as deleted.
QK_API BOOL QkRegDeleteKey(HKEY key, LPCWSTR subKey) {
  if (RegDeleteKeyW(key, subKey) == ERROR_SUCCESS) return TRUE;
  HKEY sub = nullptr;
  LSTATUS status = RegOpenKeyExW(key, subKey, 0, KEY_READ | KEY_WRITE, &sub);
  if (status == ERROR_FILE_NOT_FOUND) return TRUE;
  if (status != ERROR_SUCCESS) return FALSE;
  for (;;) {
    WCHAR name[MAX_PATH + 1] = {};
    DWORD cch = MAX_PATH + 1;
    // Always asks for index 0, because each deletion moves the remaining subkeys down. Stopping
    // when a child cannot be deleted prevents an endless loop on it; the final delete then reports
    // the failure.
    if (RegEnumKeyExW(sub, 0, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (!QkRegDeleteKey(sub, name)) break;
  }
  RegCloseKey(sub);
  return RegDeleteKeyW(key, subKey) == ERROR_SUCCESS;
}

// Tests for write access to the machine hive by creating a key there and deleting it again, rather
// than by examining group membership.
QK_API BOOL QkIsPowerUser() {
  HKEY probe = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProbeKey, 0, nullptr, 0, KEY_WRITE, nullptr, &probe, nullptr) != ERROR_SUCCESS)
    return FALSE;
  RegCloseKey(probe);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kProbeKey);
  return TRUE;
}

QK_API HRESULT QkRegisterServer(HMODULE module, REFCLSID clsid, LPCWSTR description, BOOL doRegister) {
  WCHAR path[MAX_PATH] = {};
  GetModuleFileNameW(module, path, MAX_PATH);
  if (!doRegister) {
    // Registration may have ended up under either root, so both are cleared and their results
    // ignored. The 1 returned is S_FALSE, which passes SUCCEEDED but is not equal to S_OK.
    RegisterUnder(HKEY_LOCAL_MACHINE, path, clsid, description, false);
    RegisterUnder(HKEY_CURRENT_USER, path, clsid, description, false);
    return 1;
  }
  HRESULT hr = RegisterUnder(HKEY_LOCAL_MACHINE, path, clsid, description, true);
  if (FAILED(hr)) hr = RegisterUnder(HKEY_CURRENT_USER, path, clsid, description, true);
  return hr;
}

// S_OK needs an OLESelfRegister string in the version resource. E_FAIL means the file yields no
// version information, E_NOTIMPL that the string was not found or the data could not be read.
QK_API HRESULT QkSelfRegister_IsSupported(LPCWSTR file) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(file, &handle);
  if (size == 0) return E_FAIL;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  void* data = block ? GlobalLock(block) : nullptr;
  if (!data) {
    if (block) GlobalFree(block);
    return E_NOTIMPL;
  }
  HRESULT hr = E_NOTIMPL;
  WORD* translation = nullptr;
  UINT len = 0;
  if (GetFileVersionInfoW(file, 0, size, data) &&
      VerQueryValueW(data, u"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len) &&
      translation && len >= 4) {
    WCHAR query[64];
    // Uses the first language and code page pair, two WORDs and hence the 4-byte minimum. The pair
    // 0x0409, 0x04B0 gives \StringFileInfo\040904B0\OLESelfRegister, 40 characters, which fits the
    // buffer.
    wsprintfW(query, u"\\StringFileInfo\\%04hX%04hX\\OLESelfRegister", translation[0], translation[1]);
    void* value = nullptr;
    if (VerQueryValueW(data, query, &value, &len) && value) hr = S_OK;
  }
  GlobalUnlock(block);
  GlobalFree(block);
  return hr;
}

QK_API HRESULT QkSelfRegister_Register(LPCWSTR file, BOOL unregister) {
  HRESULT hr = QkSelfRegister_IsSupported(file);
  if (hr != S_OK) return hr;
  // The mode can be read only by setting it, so it is set to 0 first and then to the old flags
  // plus two that suppress error boxes. It is restored straight after the load, before the
  // module's entry point runs.
  UINT oldMode = SetErrorMode(0);
  SetErrorMode(oldMode | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE library = LoadLibraryExW(file, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  SetErrorMode(oldMode);
  if ((uintptr_t)library < 32) return E_FAIL;
  typedef HRESULT (*EntryFn)();
  EntryFn entry = reinterpret_cast<EntryFn>(GetProcAddress(library, unregister ? "DllUnregisterServer" : "DllRegisterServer"));
  hr = entry ? entry() : E_NOTIMPL;
  FreeLibrary(library);
  return hr;
}

// Writes 36 characters without braces, so 37 are needed for the whole text; a smaller buffer gets
// a cut but terminated string, still with S_OK. The first two bytes of Data4 form the fourth
// group: 0x96, 0x27 print as 9627.
QK_API HRESULT QkGuidToString(REFGUID guid, LPWSTR dest, int cchDest) {
  if (!dest || cchDest < 1) return S_OK;
  WCHAR text[40];
  wsprintfW(text, u"%08x-%04x-%04x-%04x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2, guid.Data3,
            (guid.Data4[0] << 8) | guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
            guid.Data4[6], guid.Data4[7]);
  lstrcpynW(dest, text, cchDest);
  return S_OK;
}

QK_API HRESULT QkGuidFromString(LPCWSTR text, GUID* guid) {
  if (!text || !guid) return E_FAIL;
  uint32_t v[11];
  static const int kWidth[11] = {8, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2};
  LPCWSTR p = text;
  for (int i = 0; i < 11; ++i) {
    if (!ReadHex(p, kWidth[i], v[i])) return E_FAIL;
    // Dashes are required after fields 0, 1, 2 and 4; field 4 is the second byte of the fourth
    // group. A leading brace fails as a non-digit, while text after the last byte is not looked
    // at. The GUID is written only once all fields have parsed.
    if ((i <= 2 || i == 4) && *p++ != u'-') return E_FAIL;
  }
  guid->Data1 = v[0];
  guid->Data2 = (WORD)v[1];
  guid->Data3 = (WORD)v[2];
  for (int i = 0; i < 8; ++i) guid->Data4[i] = (BYTE)v[3 + i];
  return S_OK;
}

QK_API HRESULT QkGetLocale() { return S_OK; }

// Stores the locale under the machine hive, so the caller needs write access there. Any failure
// comes back as plain E_FAIL, without the registry's own code.
QK_API HRESULT QkSetLocale(LCID locale) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRegutilSharedInfoKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return E_FAIL;
  DWORD value = locale;
  LSTATUS status = RegSetValueExW(key, u"Locale", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? S_OK : E_FAIL;
}

QK_API BOOL QkIsExplorerFileExtHidden() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", 0, KEY_READ,
                    &key) != ERROR_SUCCESS)
    return TRUE;
  DWORD type = 0, value = 1, size = sizeof(value);
  LSTATUS status = RegQueryValueExW(key, u"HideFileExt", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // Only a readable DWORD of 0 means extensions are shown. A missing key or value, or one of
  // another type or size, counts as hidden.
  return !(status == ERROR_SUCCESS && type == REG_DWORD && size == 4 && value == 0);
}
