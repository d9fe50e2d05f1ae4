// The registry functions over the stores of winreg_store.cpp.
//
// A key handle names its key by the root, the path of folded names and the key's id, so that it
// stays valid when another process rewrites the file, and answers ERROR_KEY_DELETED once its key is
// gone (also when a key of the same name was created since). Access rights are recorded; only the
// writes through a handle without the matching right are refused (ERROR_ACCESS_DENIED). Deleting a
// subkey needs no right on the parent handle, as the system's registry.
//
// Enumeration order: subkeys by name compared in upper case, values in the order of their creation.
//
// HKEY_CLASSES_ROOT\.ext: when the store has no "Content Type" value there, the MIME type of the
// extension in /etc/mime.types (read once) answers as a REG_SZ value, and such a key opens even
// when the store doesn't hold it. A change through such a handle creates the key in the store.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/qkplat_internal.h"
#include "platform/registry/winreg_store.h"

using qkplat::NameKey;
using qkplat::reg::Key;
using qkplat::reg::Root;
using qkplat::reg::Store;
using qkplat::reg::Value;

namespace {

// ---- MIME types -------------------------------------------------------------------------------

// Never destroyed, as every static of the layer: the registry may be read at exit.
std::mutex g_mimeLock;
// The path, the loaded flag and the table change together under g_mimeLock; the table says
// something about the path only while the flag is true.
std::string& g_mimeFile = *new std::string("/etc/mime.types");
bool g_mimeLoaded = false;
auto& g_mimeTypes = *new std::unordered_map<std::u16string, std::u16string>;  // folded ".ext" -> type

// The caller must hold g_mimeLock. The line "text/html html htm" yields two entries, ".html" and
// ".htm", both mapped to "text/html". emplace doesn't overwrite, so when two lines claim the same
// extension the earlier one wins.
void LoadMimeTypes() {
  g_mimeTypes.clear();
  std::ifstream in(g_mimeFile);
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    // Skips blank lines, lines that held just a comment, and lines whose first word has no slash
    // and so isn't a type.
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    std::u16string type16 = qkplat::Utf8ToUtf16(type);
    while (words >> ext) g_mimeTypes.emplace(NameKey(u"." + qkplat::Utf8ToUtf16(ext)), type16);
  }
  // Set even when the file couldn't be opened: the table then stays empty and the file isn't tried
  // again until QkPlat_SetMimeTypesFile resets the flag.
  g_mimeLoaded = true;
}

// The extension must come with its dot and already folded by NameKey, because the table is keyed
// that way. The type is copied out under the lock, so a later reload can't invalidate what the
// caller holds. This runs inside store callbacks, so code holding g_mimeLock must not call into a
// store, or the two could wait for each other.
bool MimeTypeFor(const std::u16string& foldedExt, std::u16string& type) {
  std::lock_guard<std::mutex> guard(g_mimeLock);
  if (!g_mimeLoaded) LoadMimeTypes();
  auto it = g_mimeTypes.find(foldedExt);
  if (it == g_mimeTypes.end()) return false;
  type = it->second;
  return true;
}

// ---- handles ----------------------------------------------------------------------------------

constexpr uint32_t kHandleMagic = 0x59454B51;  // "QKEY"

// What an HKEY that isn't a predefined root points to. Functions work on a copy taken by GetRef,
// and the key itself is looked up again by path and id on each access, so no pointer into a
// store's tree is kept here.
struct KeyRef {
  uint32_t magic = kHandleMagic;
  Store* store = nullptr;
  Root root = qkplat::reg::kCurrentUser;
  std::vector<std::u16string> path;  // folded names from the root
  // Compared with the id of the key found at the path; a mismatch means that the key was deleted
  // and another one took its name. It stays 0 for a predefined root, so the root key of a store
  // must have id 0 as well.
  uint64_t id = 0;
  REGSAM access = 0;
  // While this is set, Resolve skips the id check and accepts a missing key, as there may be no
  // stored key to compare with.
  bool extensionKey = false;  // HKEY_CLASSES_ROOT\.ext, answered from the MIME table when missing
  std::u16string extensionName;  // its name as the caller gave it, for creating it
};

std::mutex g_handleLock;
// Callers must hold g_handleLock while they use the set.
std::unordered_set<KeyRef*>& LiveHandles() {
  static auto* handles = new std::unordered_set<KeyRef*>;  // never destroyed: keys may close at exit
  return *handles;
}

constexpr REGSAM kFullAccess = KEY_ALL_ACCESS;

// A predefined handle is a 32-bit constant that may reach a 64-bit pointer zero-extended or
// sign-extended: 0x80000001 and 0xFFFFFFFF80000001 both mean the current user. Other upper halves
// belong to ordinary pointers and are turned down before the switch looks at the lower half.
bool PredefinedRoot(HKEY h, Root& root) {
  uint64_t v = (uint64_t)(uintptr_t)h;
  if ((v >> 32) != 0 && (v >> 32) != 0xFFFFFFFFu) return false;
  switch ((uint32_t)v) {
    case 0x80000000u: root = qkplat::reg::kClassesRoot; return true;
    case 0x80000001u: root = qkplat::reg::kCurrentUser; return true;
    case 0x80000002u: root = qkplat::reg::kLocalMachine; return true;
    default: return false;
  }
}

// Turns a handle into a private copy of its KeyRef, so the caller can go on without the lock even
// if another thread closes the handle meanwhile. A predefined root gets a fresh reference with an
// empty path and full access. Success says that the handle is open, not that its key still exists;
// Resolve finds that out.
LONG GetRef(HKEY h, KeyRef& out) {
  Root root;
  if (PredefinedRoot(h, root)) {
    out = KeyRef{};
    out.store = qkplat::reg::StoreFor(root);
    out.root = root;
    out.access = kFullAccess;
    return ERROR_SUCCESS;
  }
  std::lock_guard<std::mutex> guard(g_handleLock);
  auto* ref = reinterpret_cast<KeyRef*>(h);
  // Membership in the live set is tested before the magic is read, since a closed or made-up
  // handle must not be dereferenced.
  if (!h || !LiveHandles().count(ref) || ref->magic != kHandleMagic) return ERROR_INVALID_HANDLE;
  out = *ref;
  return ERROR_SUCCESS;
}

// The new KeyRef belongs to the live set until RegCloseKey removes and deletes it.
HKEY NewHandle(const KeyRef& ref) {
  auto* h = new KeyRef(ref);
  std::lock_guard<std::mutex> guard(g_handleLock);
  LiveHandles().insert(h);
  return reinterpret_cast<HKEY>(h);
}

// One of these bits is enough. Handles from the older open and create calls carry MAXIMUM_ALLOWED
// and so pass both this test and the next one.
bool CanSetValues(REGSAM a) { return a & (KEY_SET_VALUE | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED); }
bool CanCreateKeys(REGSAM a) { return a & (KEY_CREATE_SUB_KEY | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED); }

// Matches a single name directly below the classes root, such as ".txt". A lone "." is too short,
// and a deeper path such as ".txt\shell" has two names, so neither is answered from the MIME
// table.
bool IsExtensionPath(Root root, const std::vector<std::u16string>& path) {
  return root == qkplat::reg::kClassesRoot && path.size() == 1 && path[0].size() > 1 && path[0][0] == u'.';
}

// The key a handle stands for: ERROR_SUCCESS with `key` set (null for an extension key answered
// from the MIME table alone) or ERROR_KEY_DELETED.
LONG Resolve(const Key& root, const KeyRef& ref, const Key*& key) {
  const Key* k = &root;
  for (const std::u16string& name : ref.path) {
    auto it = k->subkeys.find(name);
    if (it == k->subkeys.end()) {
      k = nullptr;
      break;
    }
    k = it->second.get();
  }
  // No id check here: once somebody creates the key in the store, the same handle finds it and
  // works on it.
  if (ref.extensionKey) {
    key = k;
    return ERROR_SUCCESS;
  }
  if (!k || k->id != ref.id) return ERROR_KEY_DELETED;
  key = k;
  return ERROR_SUCCESS;
}

// Null has two meanings: the key was deleted, or it's an extension key that the store doesn't
// hold. Callers tell them apart by ref.extensionKey. The cast is sound because the root passed in
// is itself mutable.
Key* ResolveMutable(Key& root, const KeyRef& ref) {
  const Key* k = nullptr;
  if (Resolve(root, ref, k) != ERROR_SUCCESS) return nullptr;
  return const_cast<Key*>(k);
}

// Splits a subkey path. Leading separators are refused, one trailing separator is ignored.
LONG SplitPath(LPCWSTR subKey, std::vector<std::u16string>& names) {
  // Null or empty input gives no names and success, which callers take as the key of the handle
  // itself. Names keep the case they were given in, since CreatePath stores them; lookups must
  // fold them with NameKey first.
  names.clear();
  if (!subKey || !*subKey) return ERROR_SUCCESS;
  std::u16string_view s(subKey);
  if (s[0] == u'\\') return ERROR_BAD_PATHNAME;
  // Just one separator is dropped: "A\B\" gives A and B, while "A\B\\" still ends in a separator
  // afterwards, yields an empty last name and is refused, as "A\\B" is.
  if (s.back() == u'\\') s.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t bs = s.find(u'\\', start);
    std::u16string_view name = s.substr(start, bs == std::u16string_view::npos ? std::u16string_view::npos : bs - start);
    if (name.empty()) return ERROR_BAD_PATHNAME;
    if (name.size() > qkplat::reg::kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    names.emplace_back(name);
    if (bs == std::u16string_view::npos) break;
    start = bs + 1;
  }
  return ERROR_SUCCESS;
}

// The values of a key as callers see them: the stored ones, and for an extension key of
// HKEY_CLASSES_ROOT without one, its "Content Type" from the MIME table.
struct ValueView {
  // Points at values inside the store's tree and perhaps at the mime member below, so a view must
  // not outlive the store callback it was filled in, nor be copied.
  std::vector<const Value*> list;
  Value mime;
};

// Accepts a null key, which stands for an extension key without a stored counterpart. The MIME
// entry is added last, so it takes the index after the stored values: with two of them it's number
// 2.
void ViewValues(const KeyRef& ref, const Key* key, ValueView& view) {
  view.list.clear();
  if (key)
    for (const Value& v : key->values) view.list.push_back(&v);
  if (!IsExtensionPath(ref.root, ref.path)) return;
  // A stored "Content Type" wins, whatever its type or data, so callers don't see the value twice.
  if (key && const_cast<Key*>(key)->FindValue(u"Content Type")) return;
  std::u16string type;
  if (!MimeTypeFor(ref.path[0], type)) return;
  view.mime.name = u"Content Type";
  view.mime.type = REG_SZ;
  // The data is raw bytes including the terminating zero: "text/plain" has 10 characters and takes
  // (10 + 1) * 2 = 22 bytes.
  view.mime.data.assign(reinterpret_cast<const char*>(type.c_str()), (type.size() + 1) * 2);
  view.list.push_back(&view.mime);
}

// A null name is treated like an empty one and finds the unnamed value. Both sides are folded, so
// case doesn't matter.
const Value* FindIn(const ValueView& view, LPCWSTR name) {
  std::u16string folded = NameKey(name ? std::u16string_view(name) : std::u16string_view());
  for (const Value* v : view.list)
    if (NameKey(v->name) == folded) return v;
  return nullptr;
}

// Creates the missing keys of `names` below `base`; returns the last one.
Key* CreatePath(Key* base, const std::vector<std::u16string>& names, Store& store, bool& created) {
  created = false;
  Key* k = base;
  uint64_t now = qkplat::reg::FileTimeNow();
  for (const std::u16string& name : names) {
    std::u16string folded = NameKey(name);
    auto it = k->subkeys.find(folded);
    if (it == k->subkeys.end()) {
      auto sub = std::make_unique<Key>();
      // The map is keyed by the folded name, while this keeps the caller's spelling for
      // enumeration.
      sub->name = name;
      sub->id = store.NewId();
      sub->lastWrite = now;
      k->lastWrite = now;
      it = k->subkeys.emplace(std::move(folded), std::move(sub)).first;
      created = true;
    }
    k = it->second.get();
  }
  return k;
}

// The key of a handle for writing; an extension key held only by the MIME table is created.
Key* KeyForWrite(Key& root, const KeyRef& ref, Store& store, bool& changed) {
  Key* key = ResolveMutable(root, ref);
  if (!key && ref.extensionKey) {
    bool created = false;
    std::vector<std::u16string> names{ref.extensionName};
    key = CreatePath(&root, names, store, created);
    changed = changed || created;
  }
  return key;
}

// Looks the key up under Read first and goes on to Write only when it's missing and `create` is
// set, so opening an existing key writes nothing. `result` starts as a copy of the parent
// reference, taking over its store, root and extension fields, and becomes the new handle at the
// end.
LONG OpenOrCreate(HKEY hKey, LPCWSTR lpSubKey, REGSAM sam, PHKEY phkResult, bool create, LPDWORD disposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  KeyRef ref;
  LONG r = GetRef(hKey, ref);
  if (r != ERROR_SUCCESS) return r;
  std::vector<std::u16string> names;
  r = SplitPath(lpSubKey, names);
  // Opening reports a malformed path as a key that isn't there; creating reports the path error
  // itself. A name that is too long gives ERROR_INVALID_PARAMETER in both cases.
  if (r != ERROR_SUCCESS) return create ? r : (r == (LONG)ERROR_BAD_PATHNAME ? (LONG)ERROR_FILE_NOT_FOUND : r);

  KeyRef result = ref;
  result.access = sam;
  for (const std::u16string& n : names) result.path.push_back(NameKey(n));
  bool exists = false;
  r = ref.store->Read([&](const Key& root) -> LONG {
    const Key* base = nullptr;
    LONG e = Resolve(root, ref, base);
    // A deleted parent leaves with ERROR_KEY_DELETED rather than ERROR_FILE_NOT_FOUND, which keeps
    // the create step below from running.
    if (e != ERROR_SUCCESS) return e;
    const Key* k = base;
    for (const std::u16string& n : names) {
      if (!k) break;
      auto it = k->subkeys.find(NameKey(n));
      k = it == k->subkeys.end() ? nullptr : it->second.get();
    }
    if (k) {
      exists = true;
      result.id = k->id;
      // The copy may come from an extension handle; now that a stored key was found, the new
      // handle is tied to its id instead.
      result.extensionKey = false;
      return ERROR_SUCCESS;
    }
    // Reached when the store has no such key. As the full path must be a single name, this applies
    // to opening ".txt" from the root handle, not to a subkey of an extension key.
    if (!names.empty() && IsExtensionPath(ref.root, result.path)) {
      std::u16string type;
      if (MimeTypeFor(result.path[0], type)) {
        exists = true;
        result.extensionKey = true;
        result.extensionName = names[0];
        return ERROR_SUCCESS;
      }
    }
    if (!base && ref.extensionKey && names.empty()) {
      exists = true;  // the same extension key again
      return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
  });
  // The parent handle needs the create right only here; if the key already exists, RegCreateKeyExW
  // opens it without that right.
  if (r == (LONG)ERROR_FILE_NOT_FOUND && create) {
    if (!CanCreateKeys(ref.access)) return ERROR_ACCESS_DENIED;
    // The depth counts from the root, so the names behind the parent handle are included.
    if (result.path.size() > qkplat::reg::kMaxDepth) return ERROR_INVALID_PARAMETER;
    bool createdAny = false;
    r = ref.store->Write([&](Key& root, Store& store, bool& changed) -> LONG {
      Key* base = KeyForWrite(root, ref, store, changed);
      if (!base) return ERROR_KEY_DELETED;
      // The path is walked again because another caller may have created the key between Read and
      // Write. Then nothing is added, createdAny stays false and the result is reported as an
      // existing key.
      Key* k = CreatePath(base, names, store, createdAny);
      changed = changed || createdAny;
      result.id = k->id;
      result.extensionKey = false;
      return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS) return r;
    exists = !createdAny;
  } else if (r != ERROR_SUCCESS) {
    return r;
  }
  if (disposition) *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  *phkResult = NewHandle(result);
  return ERROR_SUCCESS;
}

// The caller must have checked that `out` has room for the name plus its terminator; "Run" copies
// 4 units, 8 bytes.
void CopyName(const std::u16string& name, LPWSTR out) {
  memcpy(out, name.c_str(), (name.size() + 1) * sizeof(char16_t));
}

// Splits the 64-bit time into halves: 0x0123456789ABCDEF becomes low 0x89ABCDEF and high
// 0x01234567.
void SetFileTime(LPFILETIME ft, uint64_t t) {
  if (!ft) return;
  ft->dwLowDateTime = (DWORD)t;
  ft->dwHighDateTime = (DWORD)(t >> 32);
}

}  // namespace

// Null or an empty path goes back to the default file. Nothing is read here; clearing the flag
// makes the next lookup load the new file.
QKPLAT_API void QkPlat_SetMimeTypesFile(LPCWSTR path) {
  std::lock_guard<std::mutex> guard(g_mimeLock);
  g_mimeFile = path && *path ? qkplat::ToNativePath(path) : std::string("/etc/mime.types");
  g_mimeLoaded = false;
  g_mimeTypes.clear();
}

// ---- keys -------------------------------------------------------------------------------------

QKPLAT_API LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                                   struct SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
  return OpenOrCreate(hKey, lpSubKey, samDesired, phkResult, true, lpdwDisposition);
}

// The older forms: an empty sub-key hands back the key itself rather than a new handle.
static LSTATUS OpenOrCreateOld(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult, bool create) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  if (!lpSubKey || !*lpSubKey) {
    KeyRef ref;
    LONG r = GetRef(hKey, ref);
    *phkResult = r == ERROR_SUCCESS ? hKey : nullptr;
    return r;
  }
  return OpenOrCreate(hKey, lpSubKey, MAXIMUM_ALLOWED, phkResult, create, nullptr);
}

QKPLAT_API LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return OpenOrCreateOld(hKey, lpSubKey, phkResult, true);
}

QKPLAT_API LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return OpenOrCreate(hKey, lpSubKey, samDesired, phkResult, false, nullptr);
}

QKPLAT_API LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return OpenOrCreateOld(hKey, lpSubKey, phkResult, false);
}

QKPLAT_API LSTATUS RegCloseKey(HKEY hKey) {
  Root root;
  // Predefined roots aren't in the live set; closing one succeeds and has no effect.
  if (PredefinedRoot(hKey, root)) return ERROR_SUCCESS;
  KeyRef* ref = reinterpret_cast<KeyRef*>(hKey);
  {
    std::lock_guard<std::mutex> guard(g_handleLock);
    // Whoever erases the entry owns the object, so of two threads closing the same handle one gets
    // ERROR_INVALID_HANDLE and the delete happens once. GetRef can't reach the object after this,
    // which is why it can be freed outside the lock.
    if (!hKey || !LiveHandles().erase(ref)) return ERROR_INVALID_HANDLE;
  }
  ref->magic = 0;
  delete ref;
  return ERROR_SUCCESS;
}

QKPLAT_API LSTATUS RegFlushKey(HKEY hKey) {
  // Every change is on disk when its call returns; only the handle is checked.
  KeyRef ref;
  LONG r = GetRef(hKey, ref);
  if (r != ERROR_SUCCESS) return r;
  // Reports ERROR_KEY_DELETED when the handle is open but its key is gone.
  return ref.store->Read([&](const Key& root) -> LONG {
    const Key* k;
    return Resolve(root, ref, k);
  });
}

// An empty sub-key deletes the key of the handle itself, which is why the parent is found by
// walking from the root with the joined path. For a handle on A\B and the sub-key C\D, the walk
// stops at C and D is erased from it.
QKPLAT_API LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG r = GetRef(hKey, ref);
  if (r != ERROR_SUCCESS) return r;
  std::vector<std::u16string> names;
  r = SplitPath(lpSubKey, names);
  if (r != ERROR_SUCCESS) return r == (LONG)ERROR_BAD_PATHNAME ? (LONG)ERROR_FILE_NOT_FOUND : r;
  if (names.empty() && ref.path.empty()) return ERROR_ACCESS_DENIED;  // a root key itself
  return ref.store->Write([&](Key& root, Store&, bool& changed) -> LONG {
    const Key* base = nullptr;
    LONG e = Resolve(root, ref, base);
    if (e != ERROR_SUCCESS) return e;
    std::vector<std::u16string> full = ref.path;
    for (const std::u16string& n : names) full.push_back(NameKey(n));
    Key* parent = &root;
    for (size_t i = 0; i + 1 < full.size(); ++i) {
      auto it = parent->subkeys.find(full[i]);
      if (it == parent->subkeys.end()) return ERROR_FILE_NOT_FOUND;
      parent = it->second.get();
    }
    auto it = parent->subkeys.find(full.back());
    if (it == parent->subkeys.end()) return ERROR_FILE_NOT_FOUND;
    // A key that still has subkeys is kept; RegDeleteTreeW removes whole branches. Values don't
    // prevent the deletion.
    if (!it->second->subkeys.empty()) return ERROR_ACCESS_DENIED;
    parent->subkeys.erase(it);
    parent->lastWrite = qkplat::reg::FileTimeNow();
    changed = true;
    return ERROR_SUCCESS;
  });
}

// Unlike RegDeleteKeyW, null is accepted and means the same as an empty sub-key: the key is
// emptied but keeps its id, so handles to it stay valid while handles to its former subkeys answer
// ERROR_KEY_DELETED.
QKPLAT_API LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  KeyRef ref;
  LONG r = GetRef(hKey, ref);
  if (r != ERROR_SUCCESS) return r;
  std::vector<std::u16string> names;
  r = SplitPath(lpSubKey, names);
  if (r != ERROR_SUCCESS) return r == (LONG)ERROR_BAD_PATHNAME ? (LONG)ERROR_FILE_NOT_FOUND : r;
  if (names.empty() && !CanSetValues(ref.access)) return ERROR_ACCESS_DENIED;
  return ref.store->Write([&](Key& root, Store&, bool& changed) -> LONG {
    Key* k = ResolveMutable(root, ref);
    if (!k) {
      if (!ref.extensionKey) return ERROR_KEY_DELETED;
      // Emptying a key that isn't stored has nothing to do and succeeds; naming a subkey of it
      // can't find one.
      return names.empty() ? (LONG)ERROR_SUCCESS : (LONG)ERROR_FILE_NOT_FOUND;  // a key of the MIME table alone
    }
    uint64_t now = qkplat::reg::FileTimeNow();
    if (names.empty()) {
      // The key stays; its values and subkeys go.
      changed = !k->values.empty() || !k->subkeys.empty();
      k->values.clear();
      k->subkeys.clear();
      if (changed) k->lastWrite = now;
      return ERROR_SUCCESS;
    }
    Key* parent = k;
    // Stops one name short, at the parent of the key to remove; with a single name the loop
    // doesn't run and the parent is k.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      parent = parent->FindSubkey(names[i]);
      if (!parent) return ERROR_FILE_NOT_FOUND;
    }
    auto it = parent->subkeys.find(NameKey(names.back()));
    if (it == parent->subkeys.end()) return ERROR_FILE_NOT_FOUND;
    parent->subkeys.erase(it);
    parent->lastWrite = now;
    changed = true;
    return ERROR_SUCCESS;
  });
}

// The index applies to the tree as it is at this call. Deleting subkey 0 moves the old number 1 to
// 0, so a caller that deletes while enumerating should go from the last index down or keep asking
// for 0.
QKPLAT_API LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR lpClass,
                                 LPDWORD lpcchClass, LPFILETIME lpftLastWriteTime) {
  if (!lpName || !lpcchName || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG r = GetRef(hKey, ref);
  if (r != ERROR_SUCCESS) return r;
  return ref.store->Read([&](const Key& root) -> LONG {
    const Key* k = nullptr;
    LONG e = Resolve(root, ref, k);
    if (e != ERROR_SUCCESS) return e;
    if (!k || dwIndex >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    auto it = k->subkeys.begin();
    std::advance(it, dwIndex);
    const Key& sub = *it->second;
    // The size passed in includes the terminator and the one handed back doesn't: "Run" needs 4
    // and returns 3. On ERROR_MORE_DATA the caller's count is left untouched.
    if (sub.name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
    // The class is answered as an empty string, which still needs room for its terminator.
    if (lpClass && *lpcchClass == 0) return ERROR_MORE_DATA;
    CopyName(sub.name, lpName);
    *lpcchName = (DWORD)sub.name.size();
    if (lpClass) {
      lpClass[0] = 0;
      *lpcchClass = 0;
    }
    SetFileTime(lpftLastWriteTime, sub.lastWrite);
    return ERROR_SUCCESS;
  });
}

// The size comes by value, so the returned length lands in the local copy and is dropped; the
// caller relies on the terminator.
QKPLAT_API LSTATUS RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
  DWORD cch = cchName;
  return RegEnumKeyExW(hKey, dwIndex, lpName, &cch, nullptr, nullptr, nullptr, nullptr);
}

// Sizes buffers for the enumeration calls. Name lengths are in UTF-16 units without the
// terminator, so a longest value name of 12 needs a buffer of 13, whereas the data length is in
// bytes.
QKPLAT_API LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                                    LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                    LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                    LPDWORD lpcbSecurityDescriptor, LPFILETIME lpftLastWriteTime) {
  if (lpClass && !lpcchClass) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG r = GetRef(hKey, ref);
  if (r != ERROR_SUCCESS) return r;
  return ref.store->Read([&](const Key& root) -> LONG {
    const Key* k = nullptr;
    LONG e = Resolve(root, ref, k);
    if (e != ERROR_SUCCESS) return e;
    ValueView view;
    // Counting through the view keeps the totals in step with RegEnumValueW, including the entry
    // from the MIME table.
    ViewValues(ref, k, view);
    DWORD maxSub = 0, maxName = 0, maxData = 0;
    if (k)
      for (const auto& [folded, sub] : k->subkeys) maxSub = std::max(maxSub, (DWORD)sub->name.size());
    for (const Value* v : view.list) {
      maxName = std::max(maxName, (DWORD)v->name.size());
      maxData = std::max(maxData, (DWORD)v->data.size());
    }
    if (lpClass) {
      if (*lpcchClass == 0) return ERROR_MORE_DATA;
      lpClass[0] = 0;
    }
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = k ? (DWORD)k->subkeys.size() : 0;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxSub;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = (DWORD)view.list.size();
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxName;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = maxData;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    // An extension key that isn't stored has no write time and reports 0.
    SetFileTime(lpftLastWriteTime, k ? k->lastWrite : 0);
    return ERROR_SUCCESS;
  });
}

// ---- values -----------------------------------------------------------------------------------

QKPLAT_API LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                    LPDWORD lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG r = GetRef(hKey, ref);
  if (r != ERROR_SUCCESS) return r;
  return ref.store->Read([&](const Key& root) -> LONG {
    const Key* k = nullptr;
    LONG e = Resolve(root, ref, k);
    if (e != ERROR_SUCCESS) return e;
    ValueView view;
    ViewValues(ref, k, view);
    const Value* v = FindIn(view, lpValueName);
    if (!v) return ERROR_FILE_NOT_FOUND;
    // Set before the size check, so the type is known even when the call ends in ERROR_MORE_DATA.
    if (lpType) *lpType = v->type;
    DWORD size = (DWORD)v->data.size();
    // Without a buffer the call just reports the size and succeeds. With one, too small a size
    // gets the needed byte count and no partial data. Strings are copied as stored, with no
    // terminator added.
    if (lpData) {
      if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
      }
      memcpy(lpData, v->data.data(), size);
    }
    if (lpcbData) *lpcbData = size;
    return ERROR_SUCCESS;
  });
}

QKPLAT_API LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                                  DWORD cbData) {
  if (!lpData && cbData) return ERROR_NOACCESS;
  if (lpValueName && std::char_traits<char16_t>::length(lpValueName) > qkplat::reg::kMaxValueNameLength)
    return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG r = GetRef(hKey, ref);
  if (r != ERROR_SUCCESS) return r;
  if (!CanSetValues(ref.access)) return ERROR_ACCESS_DENIED;
  // Null data with a size of 0 stores an empty value; null with another size was refused above.
  std::string data = lpData ? std::string(reinterpret_cast<const char*>(lpData), cbData) : std::string();
  std::u16string name = lpValueName ? std::u16string(lpValueName) : std::u16string();
  return ref.store->Write([&](Key& root, Store& store, bool& changed) -> LONG {
    Key* k = KeyForWrite(root, ref, store, changed);
    if (!k) return ERROR_KEY_DELETED;
    Value* v = k->FindValue(name);
    // Writing the same type and data again leaves the write time alone and doesn't raise
    // `changed`.
    if (v && v->type == dwType && v->data == data) return ERROR_SUCCESS;
    if (!v) {
      k->values.push_back(Value{name, dwType, data});
    } else {
      // Replacing in place keeps the value's position in the enumeration and the spelling of its
      // name from when it was created.
      v->type = dwType;
      v->data = data;
    }
    k->lastWrite = qkplat::reg::FileTimeNow();
    changed = true;
    return ERROR_SUCCESS;
  });
}

QKPLAT_API LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  KeyRef ref;
  LONG r = GetRef(hKey, ref);
  if (r != ERROR_SUCCESS) return r;
  if (!CanSetValues(ref.access)) return ERROR_ACCESS_DENIED;
  std::u16string name = lpValueName ? std::u16string(lpValueName) : std::u16string();
  return ref.store->Write([&](Key& root, Store&, bool& changed) -> LONG {
    // ResolveMutable rather than KeyForWrite, as a deletion must not create the extension key. A
    // "Content Type" that comes from the MIME table therefore can't be deleted and gives
    // ERROR_FILE_NOT_FOUND.
    Key* k = ResolveMutable(root, ref);
    if (!k) return ref.extensionKey ? (LONG)ERROR_FILE_NOT_FOUND : (LONG)ERROR_KEY_DELETED;
    Value* v = k->FindValue(name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    // FindValue points into the vector, so the distance from its start is the index to erase.
    // Later values move down by one.
    k->values.erase(k->values.begin() + (v - k->values.data()));
    k->lastWrite = qkplat::reg::FileTimeNow();
    changed = true;
    return ERROR_SUCCESS;
  });
}

QKPLAT_API LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                                 LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG r = GetRef(hKey, ref);
  if (r != ERROR_SUCCESS) return r;
  return ref.store->Read([&](const Key& root) -> LONG {
    const Key* k = nullptr;
    LONG e = Resolve(root, ref, k);
    if (e != ERROR_SUCCESS) return e;
    ValueView view;
    ViewValues(ref, k, view);
    if (dwIndex >= view.list.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = *view.list[dwIndex];
    // The name is checked and written before the data, so when the data buffer is too small the
    // caller already has the name, its length and the type along with the byte count needed.
    if (v.name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
    CopyName(v.name, lpValueName);
    *lpcchValueName = (DWORD)v.name.size();
    if (lpType) *lpType = v.type;
    DWORD size = (DWORD)v.data.size();
    if (lpData) {
      if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
      }
      memcpy(lpData, v.data.data(), size);
    }
    if (lpcbData) *lpcbData = size;
    return ERROR_SUCCESS;
  });
}
