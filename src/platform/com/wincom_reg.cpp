// Class registrations: the merged view that the system objects read, writing under the classes
// root, and the registration helpers of in-process servers.
#include <new>

#include "platform/com/comtest.h"
#include "platform/com/wincom_internal.h"
#include "platform/core/qkplat_internal.h"
#include "platform/modules/winmodule.h"
#include "platform/text/wintext.h"

namespace qkplat {

namespace {

// Reads go through three registry roots in a fixed order, so a user's registration hides a
// machine-wide one of the same name, while writes and removals go to HKEY_CLASSES_ROOT alone.
// Registering a server builds on the value writers, which create missing keys as they go, and
// calls the tree removal when a step fails. Key handles are owned by RegKey holders, which close
// them on every way out. The C entry points at the end forward to the C++ functions and put text
// results into the caller's buffer.
struct ClassesRoot {
  HKEY key;
  const char16_t* prefix;
};
const ClassesRoot kMergedRoots[] = {{HKEY_CURRENT_USER, u"Software\\Classes\\"},
                                        {HKEY_LOCAL_MACHINE, u"Software\\Classes\\"},
                                        {HKEY_CLASSES_ROOT, u""}};

// An empty sub-key stands for the top of the registrations: "Software\Classes\" then loses its
// trailing backslash, and under the classes root the path simply stays empty.
std::u16string RootPath(const ClassesRoot& r, std::u16string_view subKey) {
  std::u16string path(r.prefix);
  path += subKey;
  if (!path.empty() && path.back() == u'\\') path.pop_back();
  return path;
}

// A Win32 code becomes a failing HRESULT, for example 5 (access denied) becomes 0x80070005, so
// callers can test it with FAILED.
HRESULT FromStatus(LSTATUS rc) { return rc == (LSTATUS)ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(DWORD(rc)); }

bool SameName(const std::u16string& a, const std::u16string& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

RegKey OpenClassesKey(std::u16string_view subKey) {
  for (const ClassesRoot& r : kMergedRoots) {
    RegKey k;
    // The holder is moved out to the caller, who then owns the open key; a root that cannot be
    // opened for any reason is passed over.
    if (RegOpenKeyExW(r.key, RootPath(r, subKey).c_str(), 0, KEY_READ, k.put()) == (LSTATUS)ERROR_SUCCESS) return k;
  }
  return RegKey();
}

std::vector<std::u16string> SubKeyNames(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // Set anew in each round, because the call replaces the capacity with the length of the name
    // it returned.
    DWORD len = 256;
    LSTATUS rc = RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == (LSTATUS)ERROR_MORE_DATA) continue;  // longer than any key name we look for
    // The normal end of the list and a real error both stop here; the names gathered so far are
    // returned.
    if (rc != (LSTATUS)ERROR_SUCCESS) break;
    names.emplace_back(name, len);
  }
  return names;
}

std::vector<std::u16string> ClassesSubKeys(std::u16string_view subKey) {
  std::vector<std::u16string> all;
  for (const ClassesRoot& r : kMergedRoots) {
    RegKey k;
    if (RegOpenKeyExW(r.key, RootPath(r, subKey).c_str(), 0, KEY_READ, k.put()) != (LSTATUS)ERROR_SUCCESS) continue;
    for (auto& n : SubKeyNames(k.get())) {
      bool seen = false;
      // With "Abc" under the user and "ABC" and "Def" under the machine, the result is "Abc",
      // "Def": the spelling of the first root stays.
      for (auto& m : all) seen = seen || SameName(m, n);
      if (!seen) all.push_back(std::move(n));
    }
  }
  return all;
}

bool ReadText(HKEY key, const char16_t* name, std::u16string& text) {
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != (LSTATUS)ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  // One unit more than the stored size, so an odd byte count still fits. "ab" stored with its
  // terminator has 6 bytes: the buffer gets 4 units, the second query reports 6 bytes, 3 units
  // remain, and the cut at the zero leaves 2.
  std::u16string buf(bytes / 2 + 1, u'\0');
  DWORD got = DWORD(buf.size() * 2);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) !=
      (LSTATUS)ERROR_SUCCESS)
    return false;
  buf.resize(std::min<size_t>(buf.size(), got / 2));
  size_t z = buf.find(u'\0');
  if (z != std::u16string::npos) buf.resize(z);
  // The output is assigned only here, so a failed read leaves the caller's text as it was.
  text = std::move(buf);
  return true;
}

bool ReadDword(HKEY key, const char16_t* name, DWORD& value) {
  DWORD type = 0, v = 0, bytes = sizeof v;
  // `bytes` goes in as the capacity and comes back as the stored size: a larger value fails the
  // query, a shorter one fails the size check.
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &bytes) != (LSTATUS)ERROR_SUCCESS ||
      type != REG_DWORD || bytes != sizeof v)
    return false;
  value = v;
  return true;
}

namespace {

HRESULT SetClassesValue(std::u16string_view subKey, const char16_t* name, DWORD type, const void* data, DWORD bytes) {
  RegKey k;
  // The view need not end in a zero, hence the copy. An existing key is opened rather than
  // replaced, so its other values survive.
  LSTATUS rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, std::u16string(subKey).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                               k.put(), nullptr);
  if (rc != (LSTATUS)ERROR_SUCCESS) return FromStatus(rc);
  return FromStatus(RegSetValueExW(k.get(), name, 0, type, static_cast<const BYTE*>(data), bytes));
}

}  // namespace

HRESULT CreateClassesKey(std::u16string_view subKey) {
  RegKey k;
  return FromStatus(RegCreateKeyExW(HKEY_CLASSES_ROOT, std::u16string(subKey).c_str(), 0, nullptr, 0, KEY_WRITE,
                                    nullptr, k.put(), nullptr));
}

HRESULT SetClassesText(std::u16string_view subKey, const char16_t* name, std::u16string_view text) {
  std::u16string z(text);
  // The registry stores the terminator too: "Both" is written as (4 + 1) * 2 = 10 bytes.
  return SetClassesValue(subKey, name, REG_SZ, z.c_str(), DWORD((z.size() + 1) * 2));
}

HRESULT SetClassesDword(std::u16string_view subKey, const char16_t* name, DWORD value) {
  return SetClassesValue(subKey, name, REG_DWORD, &value, sizeof value);
}

HRESULT DeleteClassesTree(std::u16string_view subKey) {
  LSTATUS rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, std::u16string(subKey).c_str());
  // A missing key already is the wanted state, so removal can be repeated without an error.
  if (rc == (LSTATUS)ERROR_FILE_NOT_FOUND || rc == (LSTATUS)ERROR_PATH_NOT_FOUND) return S_OK;
  return FromStatus(rc);
}

LPWSTR TaskMemText(std::u16string_view text) {
  // The caller frees the block with CoTaskMemFree.
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (!p) return nullptr;
  std::copy(text.begin(), text.end(), p);
  p[text.size()] = u'\0';
  return p;
}

}  // namespace qkplat

// ---- registration helpers ---------------------------------------------------------------------------
namespace qkplat QKPLAT_EXPORT {

HRESULT RegisterInprocServer(REFCLSID clsid, std::u16string_view libraryPath, std::u16string_view description,
                             std::u16string_view threadingModel) {
  const std::u16string key = u"CLSID\\" + GuidToString(clsid);
  // An empty description writes nothing; the class key then comes into being as the parent of
  // InprocServer32 in the next step.
  HRESULT hr = description.empty() ? S_OK : SetClassesText(key, nullptr, description);
  if (SUCCEEDED(hr)) hr = SetClassesText(key + u"\\InprocServer32", nullptr, libraryPath);
  if (SUCCEEDED(hr) && !threadingModel.empty())
    hr = SetClassesText(key + u"\\InprocServer32", u"ThreadingModel", threadingModel);
  // Removes the whole class key, not just the values written here, so that no half-made
  // registration stays behind. The result of the removal is dropped and the caller gets the error
  // of the failed step.
  if (FAILED(hr)) DeleteClassesTree(key);
  return hr;
}

HRESULT UnregisterServer(REFCLSID clsid) {
  const std::u16string id = GuidToString(clsid);
  HRESULT hr = DeleteClassesTree(u"CLSID\\" + id);
  // Runs even when the first removal failed, so one failure does not keep the other entry alive;
  // the first error is the one reported.
  HRESULT hr2 = DeleteClassesTree(u"Filter\\" + id);
  return FAILED(hr) ? hr : hr2;
}

std::u16string ModulePathOf(const void* address) {
  HMODULE m = nullptr;
  // The flags make the call take the pointer as an address inside a module and leave the module's
  // reference count alone, so the handle must not be freed.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &m))
    return std::u16string();
  std::u16string path(1024, u'\0');
  DWORD n = GetModuleFileNameW(m, path.data(), DWORD(path.size()));
  // A result equal to the buffer size means that the path was cut. Paths of up to 1023 characters
  // pass; a longer one gives an empty text instead of a wrong path.
  if (n == 0 || n >= path.size()) return std::u16string();
  path.resize(n);
  return path;
}

}  // namespace qkplat

// ---- the same as C names (platform/com/comtest.h) ------------------------------------------------
namespace {
// An empty text counts as nothing found: the merged view never answers with an empty value.
DWORD ReturnText(const std::u16string& text, LPWSTR buffer, DWORD size) {
  if (text.empty()) return 0;
  // "abc" gives 3 when it was copied and otherwise 4, the size needed with the terminator.
  return qkplat::CopyOutText(text, buffer, size) ? DWORD(text.size()) : DWORD(text.size() + 1);
}
// Null becomes an empty view, which RegisterInprocServer takes as "do not write this value".
std::u16string_view ViewOf(LPCWSTR text) { return text ? std::u16string_view(text) : std::u16string_view(); }
}  // namespace

QKPLAT_API DWORD QkPlat_QueryClassesValue(LPCWSTR subKey, LPCWSTR valueName, LPWSTR buffer, DWORD size) {
  std::u16string value;
  if (!subKey || !qkplat::QueryClassesValue(subKey, valueName, value)) return 0;
  return ReturnText(value, buffer, size);
}

QKPLAT_API DWORD QkPlat_FindInprocServer(REFCLSID clsid, LPWSTR buffer, DWORD size) {
  std::u16string path;
  if (!qkplat::FindInprocServer(clsid, path)) return 0;
  return ReturnText(path, buffer, size);
}

QKPLAT_API HRESULT QkPlat_RegisterInprocServer(REFCLSID clsid, LPCWSTR libraryPath, LPCWSTR description,
                                               LPCWSTR threadingModel) {
  if (!libraryPath) return E_INVALIDARG;
  return qkplat::RegisterInprocServer(clsid, libraryPath, ViewOf(description), ViewOf(threadingModel));
}

QKPLAT_API HRESULT QkPlat_UnregisterServer(REFCLSID clsid) { return qkplat::UnregisterServer(clsid); }

QKPLAT_API DWORD QkPlat_ModulePathOf(const void* address, LPWSTR buffer, DWORD size) {
  return ReturnText(qkplat::ModulePathOf(address), buffer, size);
}
