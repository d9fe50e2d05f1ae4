// My Favorites: the favourites file and its settings fallback, the text reader behind the file,
// and the favourites requests of the file-system storage.
#include "ui/explorer/qkexpfavorites.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/qkfileops.h"
#include "base/qkformat.h"
#include "base/qklang.h"
#include "base/qkmsgbox.h"
#include "base/qkresult.h"
#include "base/qktextutil.h"
#include "qkkernel_strings.h"
#include "ui/explorer/qkfsstorage.h"

namespace {

using u16 = std::u16string;

constexpr DWORD kMaxTextFile = 1u << 20;  // the reader refuses larger files
// These codes are positive, so SUCCEEDED() holds for them when they come back as an HRESULT; a
// caller that must tell a refusal from success has to compare with S_OK.
constexpr int kFavoriteRenameFailed = 5;  // ERROR_ACCESS_DENIED
constexpr int kFavoriteNameExists = 183;  // ERROR_ALREADY_EXISTS
constexpr int kFavoriteRemoveCancelled = 995;  // ERROR_OPERATION_ABORTED

// "B%d" names the value by the absolute value of the id (INT_MIN stays as it is).
int FavValueId(int id) { return id < 0 ? int(0u - unsigned(id)) : id; }

// A heap list stores a pointer to a separately allocated block per item. The casts of list->items
// to void** in the readers below depend on that layout. A null list gives false.
bool FavIsHeapList(tQKLIST* list) { return list && (QkList_GetCreateOptions(list) & QKLIST_HEAPITEMS); }

// Entry i of a heap list when its block holds what its header claims (texts terminated at their
// stated ends), else null. Lists handed in by a host are read through this.
const _expfavorite* FavEntryAt(tQKLIST* list, INT i) {
  if (!FavIsHeapList(list) || i < 0 || i >= list->itemCount) return nullptr;
  auto* e = reinterpret_cast<const _expfavorite*>(reinterpret_cast<void**>(list->items)[i]);
  if (!e) return nullptr;
  // The order of the tests matters: the block must be at least as large as the header before
  // pathLength may be read, and ExpFav_Size works from the lengths in that header, so its result
  // is compared with the real allocation before a text is touched.
  SIZE_T size = QkList_AllocSize(list, i);
  if (size == SIZE_T(-1) || size < sizeof(_expfavorite) || e->pathLength == 0 || ExpFav_Size(e) > size) return nullptr;
  // The stored lengths count the terminator, so the last unit of a text is at length - 1. A
  // nameLength of 0 means there is no name text and nothing to test.
  if (ExpFav_Path(e)[e->pathLength - 1] != 0) return nullptr;
  if (e->nameLength && ExpFav_Name(e)[e->nameLength - 1] != 0) return nullptr;
  return e;
}

// Does none of the checks of FavEntryAt: the caller must pass a heap list and an index below
// itemCount. It is meant for the storage's own list, whose blocks are built or checked in this
// code.
_expfavorite* FavOwnEntry(tQKLIST* list, INT i) {
  return reinterpret_cast<_expfavorite*>(reinterpret_cast<void**>(list->items)[i]);
}

// Builds one block: header, path text, then name text directly behind it. Lengths are in UTF-16
// units with the terminator, capped at 0xFFFF because the fields are WORDs. For path "*C:\a*" and
// name "a" that is 7 + 2 units, so 18 bytes follow the header. A null name gives nameLength 0,
// while an empty one gives 1.
std::vector<BYTE> FavMakeEntry(const u16& path, const u16* name) {
  size_t pathUnits = std::min<size_t>(path.size() + 1, 0xFFFF);
  size_t nameUnits = name ? std::min<size_t>(name->size() + 1, 0xFFFF) : 0;
  // The block starts zeroed, and the copies below leave out the last unit of each text; that zero
  // unit is the terminator, also when a text was cut at the cap.
  std::vector<BYTE> block(sizeof(_expfavorite) + 2 * (pathUnits + nameUnits), 0);
  auto* e = reinterpret_cast<_expfavorite*>(block.data());
  e->pathLength = WORD(pathUnits);
  e->nameLength = WORD(nameUnits);
  std::memcpy(ExpFav_Path(e), path.data(), 2 * (pathUnits - 1));
  if (nameUnits) std::memcpy(ExpFav_Path(e) + pathUnits, name->data(), 2 * (nameUnits - 1));
  return block;
}

HRESULT FavAppend(tQKLIST* list, const void* block, SIZE_T size) {
  INT used = -1;
  return QkList_AllocAndInsertItem(list, block, size, -1, &used);
}

// Receives the entry blocks themselves, not pointers to the list slots. The order is
// case-sensitive while QkExpStorage_FindFavorite ignores case; that lookup scans linearly, so it
// does not rely on the list being sorted.
INT FavCompareKeys(ULONG_PTR, const void* a, const void* b) {
  return lstrcmpW(ExpFav_Key(static_cast<const _expfavorite*>(a)), ExpFav_Key(static_cast<const _expfavorite*>(b)));
}

// The folder of a path text: after its first character, up to the next "*".
u16 FavFolderOf(LPCWSTR pathText) {
  // "*C:\Work*" gives "C:\Work". Without a second star find returns npos and the whole rest is
  // taken; a null or empty text gives an empty folder.
  u16 text(pathText && *pathText ? pathText + 1 : u"");
  return text.substr(0, text.find(u'*'));
}

bool IsFavDrivePath(const u16& path) { return path.size() >= 2 && path[1] == u':'; }

// A network path below a share: "\\server\share\folder...".
bool FavIsDeepNetworkPath(const u16& path) {
  if (path.size() < 3 || path[0] != u'\\' || path[1] != u'\\') return false;
  int parts = 0;
  size_t pos = 2;
  while (pos < path.size()) {
    size_t cut = path.find(u'\\', pos);
    if (cut == u16::npos) cut = path.size();
    // Empty components are not counted. "\\srv\share" has 2 parts and is not deep,
    // "\\srv\share\docs" has 3 and is.
    if (cut > pos) ++parts;
    pos = cut + 1;
  }
  return parts > 2;
}

LPCWSTR FavText(QKLANGSTRINGID& entry) {
  // A missing text becomes an empty string, so the result can go straight into FavFormat or a
  // message box.
  LPCWSTR text = QkGetString(qk::KernelLang(), entry);
  return text ? text : u"";
}

// The favourites file and its folder: the application data folder, or its subfolder.
bool FavoritesPaths(LPCWSTR subfolder, u16* folder, u16* file) {
  WCHAR base[MAX_PATH] = {};
  // TRUE asks the shell to create the folder when it is missing. The test of base[0] also
  // guarantees that the back() calls below work on a string that is not empty.
  if (!SHGetSpecialFolderPathW(nullptr, base, CSIDL_APPDATA, TRUE) || !base[0]) return false;
  DWORD attributes = GetFileAttributesW(base);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  *folder = base;
  if (subfolder && *subfolder) {
    if (folder->back() != u'\\') *folder += u'\\';
    *folder += subfolder;
  }
  *file = *folder;
  if (file->back() != u'\\') *file += u'\\';
  *file += EXPFAV_FILENAME;
  // Only the application data folder is known to exist at this point. The subfolder may still be
  // missing, and the saving side creates it.
  return true;
}

// Appends an entry unless its key is in the list already.
HRESULT FavAppendUnique(tQKLIST* list, const u16& path, const u16& name) {
  // The first entry with a key wins: a later duplicate, compared without regard to case, is
  // dropped and reported as S_OK, so reading goes on.
  if (QkExpStorage_FindFavorite(name.c_str(), list) >= 0) return S_OK;
  std::vector<BYTE> block = FavMakeEntry(path, &name);
  return FavAppend(list, block.data(), block.size());
}

HRESULT ReadSettingsValue(HQKMETRIC settings, int valueId, tQKLIST* list) {
  if (!settings) return E_INVALIDARG;
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, EXPFAV_VALUEBYTES);
  if (!memory) return E_OUTOFMEMORY;
  auto* bytes = static_cast<BYTE*>(GlobalLock(memory));
  HRESULT result = S_OK;
  if (!bytes) {
    result = E_OUTOFMEMORY;
  } else {
    // The reported size is limited to the buffer, so the copy below cannot run past it.
    DWORD got = std::min<DWORD>(QkGetMetricBinary(settings, FavValueId(valueId), bytes, EXPFAV_VALUEBYTES),
                                EXPFAV_VALUEBYTES);
    // An odd last byte is dropped by the division, since it cannot form a unit.
    std::vector<WCHAR> units(got / 2);
    if (!units.empty()) std::memcpy(units.data(), bytes, units.size() * 2);
    // Texts one after the other, each terminated; a text without its terminator ends the value.
    size_t at = 0;
    // Takes the next terminated text and moves past its zero unit. At the end of the data, or for
    // a text cut off before its terminator, it returns false and leaves both the position and the
    // output alone.
    auto next = [&](u16* text) {
      size_t end = at;
      while (end < units.size() && units[end]) ++end;
      if (end == units.size()) return false;
      text->assign(units.data() + at, end - at);
      at = end + 1;
      return true;
    };
    u16 path, name;
    // Texts are taken in pairs, and an empty path or name ends the value. With units "*C:\a*", 0,
    // "a", 0, 0 the first round yields one entry and stops at unit 9, where the next path would be
    // empty.
    while (SUCCEEDED(result) && next(&path) && !path.empty() && next(&name) && !name.empty())
      result = FavAppendUnique(list, path, name);
    GlobalUnlock(memory);
  }
  GlobalFree(memory);
  return result;
}

// A line of the file is an entry when it starts (after white space) with "*" and a drive path
// ("C:\") or two backslashes, and has a tab followed by a name.
enum class FavLineKind { kEmpty, kOther, kBad, kEntry };

// Sorts a line into one of four kinds; path and name are set only for kEntry. The kinds differ in
// effect: the file reader skips kEmpty and kOther, but kBad makes it give up with QK_E_BADFORMAT.
FavLineKind FavParseLine(LPCWSTR line, u16* path, u16* name) {
  LPCWSTR p = QkSkipWhiteSpaceW(line);
  if (!p || !*p) return FavLineKind::kEmpty;
  if (*p != u'*') return FavLineKind::kOther;
  // The tests run left to right and stop at the first mismatch, so a short line such as "*C" is
  // never read beyond its terminator.
  bool letter = (p[1] >= u'A' && p[1] <= u'Z') || (p[1] >= u'a' && p[1] <= u'z');
  bool drive = letter && p[2] == u':' && p[3] == u'\\';
  bool network = p[1] == u'\\' && p[2] == u'\\';
  if (!drive && !network) return FavLineKind::kBad;
  LPCWSTR tab = p;
  while (*tab && *tab != u'\t') ++tab;
  if (!*tab) return FavLineKind::kBad;
  // The name ends at a second tab or the end of the line, and further fields are ignored. The path
  // keeps its stars: "*C:\Work*", tab, "Work" gives "*C:\Work*" and "Work", the form in which
  // entries are held in memory.
  LPCWSTR end = tab + 1;
  while (*end && *end != u'\t') ++end;
  if (end == tab + 1) return FavLineKind::kBad;
  path->assign(p, size_t(tab - p));
  name->assign(tab + 1, size_t(end - tab - 1));
  return FavLineKind::kEntry;
}

// Adds the entries of the file to the list. S_FALSE means that the list was filled but at least
// one line was no entry. On a failure the entries read before the bad line stay in the list.
HRESULT ReadFavoritesFile(const u16& file, tQKLIST* list) {
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  // Sharing is for readers only, so the open also fails while WriteFavoritesFile holds the file.
  if (handle == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
  CQkTextReader reader;
  // With a null path the reader works on this handle without taking ownership, hence the
  // CloseHandle at the end.
  HRESULT result = reader.Open(nullptr, handle);
  if (SUCCEEDED(result)) {
    std::vector<WCHAR> line(EXPFAV_LINELEN);
    bool passedOver = false;
    for (;;) {
      HRESULT read = reader.ReadLine(line.data(), EXPFAV_LINELEN);
      // A line too long for the buffer arrives here as QK_E_BUFFERTOOSMALL and ends the read; it
      // is not cut and parsed.
      if (FAILED(read)) {
        result = read;
        break;
      }
      // S_FALSE marks the end of the data, yet the buffer can still hold a last line without a
      // line break. The line is therefore parsed first and the loop left afterwards.
      bool last = read == S_FALSE;
      u16 path, name;
      FavLineKind kind = FavParseLine(line.data(), &path, &name);
      if (kind == FavLineKind::kBad) {
        result = QK_E_BADFORMAT;
        break;
      }
      // A line that is no entry is passed over, so that what follows it survives the next save.
      if (kind == FavLineKind::kOther) passedOver = true;
      if (kind == FavLineKind::kEntry) {
        result = FavAppendUnique(list, path, name);
        if (FAILED(result)) break;
      }
      if (last) {
        result = passedOver ? S_FALSE : S_OK;
        break;
      }
    }
    reader.Close();
  }
  CloseHandle(handle);
  return result;
}

// The entries of a list as (path text, name text); an entry without a name text is named by its
// path text, which is its key, so that it reads back as an entry.
std::vector<std::pair<u16, u16>> FavEntryTexts(tQKLIST* list) {
  std::vector<std::pair<u16, u16>> texts;
  for (INT i = 0; i < list->itemCount; ++i) {
    const _expfavorite* e = FavEntryAt(list, i);
    // Damaged entries and those with an empty path are left out, as neither could be read back.
    if (!e || !ExpFav_Path(e)[0]) continue;
    texts.emplace_back(ExpFav_Path(e), ExpFav_Key(e));
  }
  return texts;
}

// Tabs and line breaks inside a text would split its line.
void AppendFileText(u16* out, const u16& text) {
  for (char16_t c : text) out->push_back(c == u'\t' || c == u'\r' || c == u'\n' ? u' ' : c);
}

// Writes in chunks of at most 1 MiB and goes on after a partial write. A write that succeeds with
// 0 bytes counts as a failure, since the loop would otherwise not end. No data at all gives true.
bool FavWriteAll(HANDLE file, const void* data, size_t bytes) {
  auto* p = static_cast<const BYTE*>(data);
  while (bytes) {
    DWORD chunk = DWORD(std::min<size_t>(bytes, 1u << 20)), done = 0;
    if (!WriteFile(file, p, chunk, &done, nullptr) || !done) return false;
    p += done;
    bytes -= done;
  }
  return true;
}

// Replaces the file with the entries, in one step: a reader sees the old list or the new one.
HRESULT WriteFavoritesFile(const u16& file, const std::vector<std::pair<u16, u16>>& texts) {
  // The mark is stored as the bytes FF FE, by which CQkTextReader::Open recognizes UTF-16. An
  // empty list thus still makes a file of 2 bytes, which reads back as an empty list.
  u16 content(1, u'\xFEFF');
  for (const auto& [path, name] : texts) {
    AppendFileText(&content, path);
    content += u'\t';
    AppendFileText(&content, name);
    content += u"\r\n";
  }
  HANDLE handle =
      CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return E_FAIL;
  // OPEN_ALWAYS succeeds for old and new files alike, and the last error alone tells them apart.
  // It has to be read before another call can change it.
  bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  HANDLE staged = QkPlat_BeginFileReplacement(handle);
  HRESULT result = S_OK;
  // The commit is reached only after the whole content was written. Once staging has begun, a
  // failure hands the staged handle to the abandon call, while after a commit it is closed here.
  if (staged == INVALID_HANDLE_VALUE) {
    result = E_FAIL;
  } else if (!FavWriteAll(staged, content.data(), content.size() * 2) ||
             !QkPlat_CommitFileReplacement(handle, staged)) {
    QkPlat_AbandonFileReplacement(staged);
    result = QK_E_FILEWRITE;
  } else {
    CloseHandle(staged);
  }
  // The file was opened without sharing, so this handle must be closed before the delete below can
  // succeed.
  CloseHandle(handle);
  // A file made here and left empty would hide the settings value from the next read.
  if (FAILED(result) && created) DeleteFileW(file.c_str());
  return result;
}

// The storage's list, made when missing.
tQKLIST* FavStorageList(CExpStorageFS* s) {
  // Can still return null when the list could not be made; the caller has to check.
  if (!s->favourites) QkList_CreateExZ(&s->favourites, sizeof(void*), 16, 16, QKLIST_HEAPITEMS);
  return s->favourites;
}

_exprow* FavRequestRow(const _EXPMSG* r, INT index) {
  // An index out of range, including the -1 that stands for several rows in a removal, gives null.
  if (!r->rows || index < 0 || index >= r->rows->itemCount) return nullptr;
  return reinterpret_cast<_exprow**>(r->rows->items)[index];
}

// Rows of favourites carry the path in the name text and the favourite's name in the display text
// (see QkExpStorage_ListFavorites). The choice made here therefore gives the key under which
// QkExpStorage_FindFavorite finds the entry.
LPCWSTR FavRowKey(const _exprow* row) { return ExpRow_Text(row) ? ExpRow_Text(row) : ExpRow_Name(row); }

u16 FavFormat(LPCWSTR format, ...) {
  std::vector<WCHAR> text(4096);
  va_list args;
  va_start(args, format);
  QkNVPrintF(text.data(), UINT(text.size()), nullptr, format, args);
  va_end(args);
  return u16(text.data());
}

HRESULT RenameFavorite(CExpStorageFS* s, _EXPMSG* r, _exprow* row) {
  auto* newName = static_cast<LPCWSTR>(r->second);
  // Copied because the row block is reallocated further down, while the old key is still needed
  // afterwards to find the entry.
  u16 oldKey(FavRowKey(row));
  // The comparison ignores case, as the lookup does, so a name that differs only in case counts as
  // unchanged and is refused.
  if (!newName || !lstrcmpiW(newName, oldKey.c_str())) return kFavoriteRenameFailed;
  u16 name(newName);
  // A name must be a single field of its line and row.
  if (name.empty() || name.size() >= 0xFFFF || name.find_first_of(u"\t\r\n") != u16::npos)
    return kFavoriteRenameFailed;
  tQKLIST* list = s->favourites;
  if (QkExpStorage_FindFavorite(newName, list) >= 0) {
    u16 text = FavFormat(FavText(QKLS_EXPS_RENAMECONFLICT), oldKey.c_str(), newName);
    QkMessageBox(r->hwnd, text.c_str(), FavText(QKLS_EXPS_RENAMEERROR), MB_OK | MB_ICONEXCLAMATION);
    return kFavoriteNameExists;
  }
  // The row keeps its header and name text and shows the new name.
  std::vector<BYTE> block = QkExpStorage_BuildRow(row->flags, row->type, row->icon, row->openIcon, ExpRow_Name(row),
                                                  row->nameLength, name.c_str(), int(name.size()) + 1);
  std::memcpy(block.data(), row, sizeof(_exprow));
  // The copied header brought the old text length along, so the new one must be set after the
  // copy.
  reinterpret_cast<_exprow*>(block.data())->textLength = WORD(name.size() + 1);
  if (FAILED(QkList_ReAllocItem(r->rows, r->index, block.size()))) return kFavoriteRenameFailed;
  // The row is fetched again from the list, because the reallocation may have moved its block and
  // left the row parameter dangling.
  std::memcpy(FavRequestRow(r, r->index), block.data(), block.size());
  // The entry changes in place; the list is not sorted again.
  INT at = QkExpStorage_FindFavorite(oldKey.c_str(), list);
  if (at >= 0) {
    // The path is copied out before the entry's block is reallocated, and the whole entry is then
    // rebuilt with the new name.
    u16 path(ExpFav_Path(FavOwnEntry(list, at)));
    std::vector<BYTE> entry = FavMakeEntry(path, &name);
    if (SUCCEEDED(QkList_ReAllocItem(list, at, entry.size())))
      std::memcpy(FavOwnEntry(list, at), entry.data(), entry.size());
  }
  return S_OK;
}

// The rows a removal addresses: rows[index], or (index -1) the rows whose indices are the 32-bit
// items of the list in the fourth field.
std::vector<INT> FavAddressedRows(const _EXPMSG* r) {
  // The indices come back as the host gave them, neither checked nor freed of duplicates; the
  // caller tests them with FavRequestRow.
  std::vector<INT> indices;
  if (r->index >= 0) {
    indices.push_back(r->index);
  } else if (r->index == -1 && r->fourth) {
    auto* list = reinterpret_cast<tQKLIST*>(r->fourth);
    if (list->itemSize >= sizeof(DWORD))
      for (INT i = 0; i < list->itemCount; ++i) {
        DWORD value;
        // Takes the first 4 bytes of the item, whatever its full size; memcpy makes no demand on
        // its alignment.
        std::memcpy(&value, list->items + SIZE_T(i) * list->itemSize, sizeof value);
        indices.push_back(INT(value));
      }
  }
  return indices;
}

// Returns false, with the result untouched, when the request addresses no row or its first row is
// no favourite. True means that the request was answered, also when the user declined.
bool RemoveFavorites(CExpStorageFS* s, _EXPMSG* r, HRESULT* result) {
  std::vector<INT> indices = FavAddressedRows(r);
  if (indices.empty()) return false;
  const _exprow* first = FavRequestRow(r, indices[0]);
  if (!first || first->type != EXPROW_TYPE_FAVORITE) return false;
  // Third value 1: the host has had the removal confirmed.
  if (DWORD(r->third) != 1) {
    // The question about one favourite names it; the one about several gives the number of
    // addressed indices.
    u16 text = r->index >= 0 ? FavFormat(FavText(QKLS_EXPS_FAVREMOVEONE), FavRowKey(first), s->favoritesName)
                             : FavFormat(FavText(QKLS_EXPS_FAVREMOVEMANY), unsigned(indices.size()), s->favoritesName);
    int answer = QkMessageBox(r->hwnd, text.c_str(), FavText(QKLS_EXPS_DELETECAPTION),
                              MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION);
    if (answer != IDYES) {
      *result = kFavoriteRemoveCancelled;
      return true;
    }
  }
  // The keys are collected as copies before anything is deleted, and rows that are not favourites
  // are left out.
  std::vector<u16> keys;
  for (INT index : indices)
    if (const _exprow* row = FavRequestRow(r, index); row && row->type == EXPROW_TYPE_FAVORITE)
      keys.emplace_back(FavRowKey(row));
  for (const u16& key : keys) {
    // Each key is looked up afresh, because a deletion shifts the entries behind it. A row
    // addressed twice is simply not found the second time.
    INT at = QkExpStorage_FindFavorite(key.c_str(), s->favourites);
    if (at >= 0) QkList_DeleteList(s->favourites, at, 1, FALSE);
  }
  *result = S_OK;
  return true;
}

}  // namespace

// ---- the favourites file ---------------------------------------------------------------------

QK_API HRESULT QkExplorer_GetMyFavorites(HQKMETRIC settings, int valueId, LPCWSTR subfolder, tQKLIST* list) {
  if (!list) return E_INVALIDARG;
  // The list is emptied before anything is read, so after a failure it does not hold the previous
  // favourites.
  QkList_DeleteList(list, 0, list->itemCount, FALSE);
  u16 folder, file;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  if (FavoritesPaths(subfolder, &folder, &file)) attributes = GetFileAttributesW(file.c_str());
  // The settings value is used only when there is no such file. A file that exists but cannot be
  // read or parsed reports its error and does not fall back.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return ReadSettingsValue(settings, valueId, list);
  return ReadFavoritesFile(file, list);
}

QK_API HRESULT QkExplorer_SaveMyFavorites(HQKMETRIC settings, int valueId, LPCWSTR subfolder, tQKLIST* list) {
  // The entries are read as pointers to blocks, so another kind of list is refused before anything
  // is written.
  if (!FavIsHeapList(list)) return E_INVALIDARG;
  std::vector<std::pair<u16, u16>> texts = FavEntryTexts(list);
  u16 folder, file;
  HRESULT fileResult = E_FAIL;
  if (FavoritesPaths(subfolder, &folder, &file)) {
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) QkCreateDirectory(folder.c_str());
    fileResult = WriteFavoritesFile(file, texts);
  }
  if (SUCCEEDED(fileResult)) return S_OK;

  // The settings value instead: path and name texts, each terminated, as many as fit.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, EXPFAV_VALUEBYTES);
  if (!memory) return E_OUTOFMEMORY;
  auto* bytes = static_cast<BYTE*>(GlobalLock(memory));
  if (!bytes) {
    GlobalFree(memory);
    return E_OUTOFMEMORY;
  }
  size_t used = 0;
  bool leftOut = false;
  for (const auto& [path, name] : texts) {
    // Bytes for both texts with their terminators: "*C:\a*" and "a" need 2 * (7 + 2) = 18.
    size_t need = 2 * (path.size() + 1 + name.size() + 1);
    // A value must end with a zero unit after the last entry, which reading stops at.
    if (used + need > EXPFAV_VALUEBYTES - 2) {
      leftOut = true;
      break;
    }
    // The memory was zeroed on allocation, so stepping over one unit after each text leaves its
    // terminator in place.
    std::memcpy(bytes + used, path.data(), 2 * path.size());
    used += 2 * (path.size() + 1);
    std::memcpy(bytes + used, name.data(), 2 * name.size());
    used += 2 * (name.size() + 1);
  }
  // The value is written at its full size; the zeroed rest marks the end of the entries for
  // ReadSettingsValue.
  HRESULT written = QkSetMetricBinary(settings, FavValueId(valueId), bytes, EXPFAV_VALUEBYTES);
  GlobalUnlock(memory);
  GlobalFree(memory);
  if (FAILED(written)) return written;
  // Entries that did not fit are lost: a failure, never a success.
  return leftOut ? QK_E_MAXFILESIZE : fileResult;
}

// ---- the text reader -------------------------------------------------------------------------

CQkTextReader::CQkTextReader() = default;

CQkTextReader::~CQkTextReader() { Close(); }

HRESULT CQkTextReader::Close() {
  // Must be worked out before the fields are cleared. Closing a reader that is not open is
  // harmless and gives S_FALSE.
  bool open = m_stream || m_path[0];
  // The stream was created to free its memory on the last release, so this also gives the file's
  // content back.
  if (m_stream) m_stream->Release();
  m_stream = nullptr;
  m_unicode = m_bigEndian = 0;
  m_path[0] = 0;
  m_dataSize = m_position = 0;
  m_lastWrite = {};
  m_fileSize = 0;
  return open ? S_OK : S_FALSE;
}

// Loads the whole file into a memory stream, so later reads never touch the file. Opened by path,
// the file is closed again before returning; a handle passed in stays open and belongs to the
// caller. After a failure the reader is closed.
HRESULT CQkTextReader::Open(LPCWSTR path, HANDLE file) {
  bool byName = path && *path;
  if (!path && (file == INVALID_HANDLE_VALUE || !file)) return E_INVALIDARG;
  Close();
  HANDLE handle = file;
  if (byName) {
    handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle != INVALID_HANDLE_VALUE) lstrcpynW(m_path, path, MAX_PATH);
  }
  if (handle == INVALID_HANDLE_VALUE || !handle) return QK_E_FILEOPEN;

  HRESULT result = S_OK;
  LARGE_INTEGER size{};
  GetFileTime(handle, nullptr, nullptr, &m_lastWrite);
  if (!GetFileSizeEx(handle, &size) || size.QuadPart < 0) result = QK_E_FILEREAD;
  m_fileSize = ULONGLONG(size.QuadPart);
  if (SUCCEEDED(result) && m_fileSize > kMaxTextFile) result = QK_E_MAXFILESIZE;
  HGLOBAL memory = nullptr;
  DWORD got = 0;
  if (SUCCEEDED(result) && m_fileSize) {
    memory = GlobalAlloc(GMEM_MOVEABLE, SIZE_T(m_fileSize));
    BYTE* bytes = memory ? static_cast<BYTE*>(GlobalLock(memory)) : nullptr;
    if (!bytes) {
      result = E_OUTOFMEMORY;
    } else {
      LARGE_INTEGER start{};
      // A handle from the caller may stand anywhere, so reading starts at the beginning
      // explicitly.
      if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN)) result = QK_E_FILEREAD;
      while (SUCCEEDED(result) && got < m_fileSize) {
        DWORD n = 0;
        if (!QkReadFile(handle, bytes + got, DWORD(m_fileSize) - got, &n, nullptr)) result = QK_E_FILEREAD;
        if (!n) break;  // the file became shorter
        got += n;
      }
      GlobalUnlock(memory);
    }
  }
  // The stream is created for an empty file too, so that ReadLine reports the end of the data
  // rather than a missing stream.
  if (SUCCEEDED(result)) result = CreateStreamOnHGlobal(nullptr, TRUE, &m_stream);
  if (SUCCEEDED(result) && got) {
    auto* bytes = static_cast<const BYTE*>(GlobalLock(memory));
    DWORD mark = 0;
    // m_unicode selects the decoding in NextChar: 0 for the ANSI code page when no mark is found,
    // 1 for UTF-16, 2 for UTF-8. The mark is not put into the stream, so positions count from the
    // first byte after it. The bytes FF FE 41 00 give a data size of 2.
    if (got >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
      m_unicode = 1;
      mark = 2;
    } else if (got >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
      m_unicode = m_bigEndian = 1;
      mark = 2;
    } else if (got >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
      m_unicode = 2;
      mark = 3;
    }
    m_dataSize = got - mark;
    ULONG written = 0;
    result = m_stream->Write(bytes + mark, m_dataSize, &written);
    if (SUCCEEDED(result) && written != m_dataSize) result = E_OUTOFMEMORY;
    GlobalUnlock(memory);
    LARGE_INTEGER zero{};
    // Writing left the stream at its end; without going back the first read would find nothing.
    if (SUCCEEDED(result)) result = m_stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  }
  if (memory) GlobalFree(memory);
  if (byName) CloseHandle(handle);
  if (FAILED(result)) {
    Close();
    return result;
  }
  return S_OK;
}

// False means fewer than n bytes were left. Those that were read are consumed all the same and
// counted in m_position.
bool CQkTextReader::ReadBytes(void* out, DWORD n) {
  ULONG got = 0;
  if (FAILED(m_stream->Read(out, n, &got))) got = 0;
  m_position += got;
  return got == n;
}

// Decodes one character and returns 0 only at the end of the data. The second output is nonzero
// just for a UTF-8 character that needs a surrogate pair; UTF-16 input passes its units through
// one at a time.
int CQkTextReader::NextChar(WCHAR* c, WCHAR* low) {
  *low = 0;
  if (m_unicode == 1) {
    BYTE b[2];
    if (!ReadBytes(b, 2)) return 0;  // an odd last byte is no character
    *c = m_bigEndian ? WCHAR(b[0] << 8 | b[1]) : WCHAR(b[1] << 8 | b[0]);
    return 1;
  }
  BYTE lead;
  if (!ReadBytes(&lead, 1)) return 0;
  if (m_unicode == 0) {
    char bytes[2] = {char(lead), 0};
    int n = 1;
    // A lead byte of a double-byte code page takes its trail byte along.
    if (lead >= 0x80 && IsDBCSLeadByteEx(CP_ACP, lead) && ReadBytes(&bytes[1], 1)) n = 2;
    if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, bytes, n, c, 1) != 1) *c = 0xFFFD;
    return 1;
  }
  // UTF-8: an ill-formed sequence gives U+FFFD and reading goes on after its lead byte.
  int extra = lead < 0x80 ? 0 : lead >= 0xC2 && lead < 0xE0 ? 1 : lead >= 0xE0 && lead < 0xF0 ? 2
            : lead >= 0xF0 && lead < 0xF5 ? 3 : -1;
  // Catches stray continuation bytes and the leads C0, C1 and F5 to FF, which cannot start a valid
  // sequence.
  if (extra < 0) {
    *c = 0xFFFD;
    return 1;
  }
  // Keeps the payload bits of the lead byte; each continuation adds 6 more. E2 82 AC runs through
  // 2, 0x82 and 0x20AC, the euro sign.
  char32_t value = extra == 0 ? lead : extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
  for (int i = 0; i < extra; ++i) {
    BYTE next;
    // Remembered so that a byte which does not fit can be put back. E2 82 41 gives U+FFFD, and the
    // next call starts at 41 and returns "A".
    DWORD at = m_position;
    if (!ReadBytes(&next, 1) || (next & 0xC0) != 0x80) {
      // Not a continuation: it belongs to what follows.
      LARGE_INTEGER back{};
      back.QuadPart = at;
      m_stream->Seek(back, STREAM_SEEK_SET, nullptr);
      m_position = at;
      *c = 0xFFFD;
      return 1;
    }
    value = value << 6 | (next & 0x3F);
  }
  // Two-byte sequences need no test, as leads below C2 were refused above. E0 80 80 would decode
  // to 0 and is caught here.
  bool overlong = (extra == 2 && value < 0x800) || (extra == 3 && value < 0x10000);
  // Values above 0xFFFF are split into a surrogate pair: U+1F600 leaves 0xF600 after the
  // subtraction, which gives D83D and DE00.
  if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    *c = 0xFFFD;
  } else if (value >= 0x10000) {
    *c = WCHAR(0xD800 + ((value - 0x10000) >> 10));
    *low = WCHAR(0xDC00 + ((value - 0x10000) & 0x3FF));
  } else {
    *c = WCHAR(value);
  }
  return 1;
}

// S_OK means that a line feed ended the line. S_FALSE means that the data ended, with whatever
// came before it in the buffer, possibly nothing. The line break is not stored.
HRESULT CQkTextReader::ReadLine(LPWSTR buffer, int size) {
  if (!buffer || size <= 0) return E_INVALIDARG;
  if (!m_stream) return QK_E_STREAMREAD;
  int length = 0;
  buffer[0] = 0;
  for (;;) {
    WCHAR c, low;
    if (!NextChar(&c, &low)) {
      buffer[length] = 0;
      return S_FALSE;
    }
    // Zero units and carriage returns are dropped wherever they stand, so CR LF and LF alone end a
    // line alike.
    if (c == 0 || c == u'\r') continue;
    if (c == u'\n') {
      buffer[length] = 0;
      return S_OK;
    }
    int units = low ? 2 : 1;
    // One unit is kept for the terminator, so a size of 4 holds 3 units. A surrogate pair is
    // stored whole or not at all.
    if (length + units > size - 1) {
      buffer[length] = 0;
      return QK_E_BUFFERTOOSMALL;
    }
    buffer[length++] = c;
    if (low) buffer[length++] = low;
  }
}

// Offsets are bytes in the stream, without the byte order mark, and not characters.
HRESULT CQkTextReader::Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) {
  if (!m_stream) return QK_E_STREAMOPEN;
  LARGE_INTEGER move{};
  move.QuadPart = offset;
  ULARGE_INTEGER now{};
  HRESULT result = m_stream->Seek(move, origin, &now);
  if (SUCCEEDED(result)) {
    // m_position must follow the stream, because NextChar seeks back to it after an ill-formed
    // UTF-8 sequence.
    m_position = DWORD(std::min<ULONGLONG>(now.QuadPart, 0xFFFFFFFFu));
    if (newPosition) *newPosition = now.QuadPart;
  }
  return result;
}

// ---- the storage's favourites ----------------------------------------------------------------

QK_API INT QkExpStorage_FindFavorite(LPCWSTR key, tQKLIST* list) {
  // Returns the position of the first match, or -1. Entries that fail the checks of FavEntryAt are
  // passed over, so a list that holds no heap items finds nothing.
  if (!key || !list) return -1;
  for (INT i = 0; i < list->itemCount; ++i)
    if (const _expfavorite* e = FavEntryAt(list, i); e && !lstrcmpiW(ExpFav_Key(e), key)) return i;
  return -1;
}

QK_API HRESULT QkExpStorage_AddFavorite(CExpStorageFS* s, LPCWSTR path, LPWSTR displayPath) {
  if (!s || !path) return E_FAIL;
  u16 folder(path);
  // A tab separates the fields in the file, so the path is cut at the first one.
  folder = folder.substr(0, folder.find(u'\t')).substr(0, EXPFAV_MAXPATH);
  if (folder.empty()) return E_FAIL;
  // The name: the last component of the path (a root keeps the whole path).
  u16 trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == u'\\') trimmed.pop_back();
  // "C:\Work\Docs\" is trimmed to "C:\Work\Docs" and gives "Docs". "C:\" becomes "C:", which has
  // no backslash left and is used as it is.
  size_t cut = trimmed.rfind(u'\\');
  u16 base = cut == u16::npos ? trimmed : trimmed.substr(cut + 1);
  // Takes the text by value, because the case rule changes the buffer in place and the base must
  // stay intact for the numbered names.
  auto caseRule = [](u16 text) {
    QkExpStorage_FixNameCase(text.data());
    return text;
  };
  tQKLIST* list = FavStorageList(s);
  if (!list) return E_OUTOFMEMORY;
  u16 name = caseRule(base);
  // Counts up until the name is free: with "Docs" and "Docs (1)" in the list, the new entry
  // becomes "Docs (2)".
  for (unsigned n = 1; QkExpStorage_FindFavorite(name.c_str(), list) >= 0; ++n)
    name = caseRule(FavFormat(u"%s (%u)", base.c_str(), n));
  // The folder goes between two stars, the form that FavFolderOf and the file format expect. The
  // folder is stored untrimmed.
  std::vector<BYTE> entry = FavMakeEntry(u"*" + folder + u"*", &name);
  QK_TRY(FavAppend(list, entry.data(), entry.size()));
  QkList_Sort(list, 0, FavCompareKeys);
  // The buffer of the caller must hold MAX_PATH units.
  if (displayPath) QkCchPrintF(displayPath, MAX_PATH, nullptr, u"%s\\%s", s->desktopName, EXPS_FAVORITESNAME);
  return S_OK;
}

// Replaces all favourites with those of the request. The new list is built completely before the
// old one is given up, so a failure leaves the storage unchanged. A request without a list clears
// the favourites.
QK_API HRESULT QkExpStorage_SetFavorites(CExpStorageFS* s, _EXPMSG* r) {
  if (!s || !r) return E_POINTER;
  tQKLIST* source = r->rows;
  if (source && !FavIsHeapList(source)) return E_INVALIDARG;
  INT count = source ? source->itemCount : 0;
  tQKLIST* fresh = nullptr;
  QK_TRY(QkList_CreateExZ(&fresh, sizeof(void*), std::max(count, 1), 16, QKLIST_HEAPITEMS));
  for (INT i = 0; i < count; ++i) {
    const _expfavorite* e = FavEntryAt(source, i);
    // Damaged entries and repeated keys are skipped without a message.
    if (!e || QkExpStorage_FindFavorite(ExpFav_Key(e), fresh) >= 0) continue;
    u16 folder = FavFolderOf(ExpFav_Path(e));
    // Only folders on a drive or below a network share are looked up; other paths are kept without
    // a question. For a folder that is gone, any answer but Yes leaves the entry out.
    if ((IsFavDrivePath(folder) || FavIsDeepNetworkPath(folder)) &&
        GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
      u16 text = FavFormat(FavText(QKLS_EXPS_FAVGONE), folder.c_str());
      if (QkMessageBox(r->hwnd, text.c_str(), FavText(QKLS_EXPS_WARNING), MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION) !=
          IDYES)
        continue;
    }
    HRESULT hr = FavAppend(fresh, e, ExpFav_Size(e));
    if (FAILED(hr)) {
      QkList_Destroy(fresh);
      return hr;
    }
  }
  QkList_Sort(fresh, 0, FavCompareKeys);
  // From here on nothing can fail, so the old list may be destroyed.
  if (s->favourites) QkList_Destroy(s->favourites);
  s->favourites = fresh;
  return S_OK;
}

// Adds one row per favourite to the rows already there. A storage without a list adds none and
// succeeds.
QK_API HRESULT QkExpStorage_ListFavorites(CExpStorageFS* s, tQKLIST* rows) {
  if (!s || !rows) return E_POINTER;
  tQKLIST* list = s->favourites;
  for (INT i = 0; list && i < list->itemCount; ++i) {
    const _expfavorite* e = FavOwnEntry(list, i);
    u16 folder = FavFolderOf(ExpFav_Path(e));
    // Only drive and backslash paths are searched for subfolders; others are marked as having some
    // without a check.
    bool local = IsFavDrivePath(folder) || (!folder.empty() && folder[0] == u'\\');
    DWORD flags = EXPROW_CONTAINER;
    if (!local || QkExpStorage_HasSubfolders(folder.c_str())) flags |= EXPROW_HASSUBCONTAINERS;
    // The path fills the name slot of the row and the favourite's name its text slot, which is
    // what FavRowKey and RenameFavorite count on.
    if (!QkExpStorage_AddRow(rows, -1, flags, EXPROW_TYPE_FAVORITE, QkExpStorage_OwnIcon(s, EXPICON_FAVORITES),
                             QkExpStorage_OwnIcon(s, EXPICON_FAVORITESOPEN), ExpFav_Path(e), e->pathLength,
                             ExpFav_Name(e), e->nameLength))
      return E_OUTOFMEMORY;
  }
  return S_OK;
}

// A folder longer than the buffer is cut at size - 1 units and still terminated; the result is
// true all the same.
bool QkExpStorage_FavoriteFolder(CExpStorageFS* s, const _exprow* row, LPWSTR folder, int size) {
  if (!row || !folder || size <= 0) return false;
  INT at = QkExpStorage_FindFavorite(FavRowKey(row), s->favourites);
  if (at < 0) return false;
  lstrcpynW(folder, FavFolderOf(ExpFav_Path(FavOwnEntry(s->favourites, at))).c_str(), size);
  return true;
}

// True means that the request was handled and the result is set. False leaves the result
// untouched, so the caller can treat the request as one for ordinary rows.
bool QkExpStorage_FavoriteRequest(CExpStorageFS* s, _EXPMSG* r, HRESULT* result) {
  switch (r->code) {
    case EXPS_GETFAVORITES: {
      if (!r->rows) {
        *result = E_POINTER;
        return true;
      }
      *result = S_OK;
      // (The count is taken first: the list to fill may be the storage's own.)
      INT count = s->favourites ? s->favourites->itemCount : 0;
      for (INT i = 0; i < count && SUCCEEDED(*result); ++i)
        *result = FavAppend(r->rows, FavOwnEntry(s->favourites, i), ExpFav_Size(FavOwnEntry(s->favourites, i)));
      return true;
    }
    case EXPS_SETFAVORITES:
      *result = QkExpStorage_SetFavorites(s, r);
      return true;
    case EXPS_ADDFAVORITE: {
      if (!FavRequestRow(r, r->index) || !r->first) {
        *result = E_FAIL;
        return true;
      }
      // The question whether the path may become a favourite goes out on a copy, which keeps the
      // code and answer fields of the caller's request as they were. A refusal adds nothing and
      // still gives S_OK.
      _EXPMSG query = *r;
      query.code = EXPS_CANBEFAVORITE;
      query.answer = 0;
      s->Run(&query);
      *result = (query.answer & 0xFFFFFFFFu)
                    ? QkExpStorage_AddFavorite(s, static_cast<LPCWSTR>(r->first), static_cast<LPWSTR>(r->second))
                    : S_OK;
      return true;
    }
    case EXPS_RENAME: {
      _exprow* row = FavRequestRow(r, r->index);
      // A row of another type is no concern of the favourites, so its renaming is passed back
      // unhandled.
      if (!row || row->type != EXPROW_TYPE_FAVORITE) return false;
      *result = RenameFavorite(s, r, row);
      return true;
    }
    case EXPS_DELETE:
      return RemoveFavorites(s, r, result);
    default:
      return false;
  }
}
