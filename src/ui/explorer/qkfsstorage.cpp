// The file-system storage: set-up, its icons, listings of every row type, and the path grammar
// that turns display paths into file-system and network paths.
#include "ui/explorer/qkfsstorage.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "base/qkfileops.h"
#include "base/qkformat.h"
#include "base/qklang.h"
#include "base/qkosinfo.h"
#include "base/qkresource.h"
#include "qkkernel_strings.h"
#include "ui/explorer/qkexpfavorites.h"

namespace {

using u16 = std::u16string;

// The three sets differ in two bits: 0x20000 announces sub-containers and is missing from the
// other two; 0x40000 bars new folders and is missing for drives.
constexpr DWORD kSpecialFlags = 0x1F0000;   // container, sub-containers, no new folder, delete, rename
constexpr DWORD kDocumentsFlags = 0x1D0000; // the same without sub-containers
constexpr DWORD kDriveFlags = 0x190000;     // container, no delete, no rename
constexpr LPCWSTR kMyComputerClsid = u"{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
constexpr LPCWSTR kNetworkClsid = u"{208D2C60-3AEA-1069-A2D7-08002B30309D}";

LPCWSTR FsText(QKLANGSTRINGID& entry) { return QkGetString(qk::KernelLang(), entry); }

void CopyField(LPWSTR dst, int size, LPCWSTR src) { lstrcpynW(dst, src ? src : u"", size); }

bool IsDrivePath(const u16& path) { return path.size() >= 2 && path[1] == u':'; }


// The components of a display path (backslash-separated).
std::vector<u16> Components(LPCWSTR path) {
  // Empty components are kept: a doubled backslash gives an empty one in the middle, a trailing
  // one an empty one at the end. An empty path has no components at all.
  std::vector<u16> parts;
  if (!path || !*path) return parts;
  u16 cur;
  for (LPCWSTR p = path; *p; ++p) {
    if (*p == u'\\') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  parts.push_back(cur);
  return parts;
}

// The path without its first n components ("" when it has no more).
u16 Skip(const u16& path, size_t n) {
  // Skip("Desktop\Computer\C:\a", 2) gives "C:\a". A path with exactly n components ends in the
  // same empty result as a shorter one.
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t cut = path.find(u'\\', pos);
    if (cut == u16::npos) return u16();
    pos = cut + 1;
  }
  return path.substr(pos);
}

u16 FirstComponent(const u16& path) { return path.substr(0, path.find(u'\\')); }

// Nothing to add leaves the folder without a trailing backslash.
u16 Join(const u16& a, const u16& b) { return b.empty() ? a : a + u"\\" + b; }

// A favourite's path: the text between the asterisks, then what follows the closing one; a
// network text (neither a drive path nor beginning with a backslash: provider\domain\server)
// becomes the server's path.
u16 FavoritePath(const u16& rest) {
  // "*C:\Music*\a" gives "C:\Music\a". "*prov\dom\srv*" is no path, so its first two components
  // are dropped and the result is "\\srv". Without a closing asterisk, the rest of the text is
  // taken.
  u16 text = rest;
  if (!rest.empty() && rest[0] == u'*') {
    size_t close = rest.find(u'*', 1);
    text = close == u16::npos ? rest.substr(1) : rest.substr(1, close - 1) + rest.substr(close + 1);
  }
  if (!IsDrivePath(text) && !(text.size() && text[0] == u'\\')) text = u"\\\\" + Skip(text, 2);
  return text;
}

// The output buffer must hold EXPS_PATHLEN characters; a longer path is cut to fit.
void Deliver(const u16& path, LPWSTR output) {
  size_t n = std::min<size_t>(path.size(), EXPS_PATHLEN - 1);
  path.copy(output, n);
  output[n] = 0;
}

// Column header texts: "^" separates titles, "<" marks a left-aligned one.
void HeaderText(LPWSTR dst, LPCWSTR src) {
  // "Name^<Size" becomes Name, tab, carriage return, Size. Input beyond the fixed header length is
  // dropped.
  int n = 0;
  for (; *src && n < EXPSTORAGE_HEADERLEN - 1; ++src)
    dst[n++] = *src == u'^' ? u'\t' : *src == u'<' ? u'\r' : *src;
  dst[n] = 0;
}

// Appends every image of `from` to `to` (drawn over the colour key, so masks carry over).
void AppendImages(HIMAGELIST to, HIMAGELIST from, int first, int count) {
  if (count <= 0) return;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bmp = CreateBitmap(16, 16, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bmp);
  HBRUSH key = CreateSolidBrush(RGB(255, 0, 255));
  RECT cell{0, 0, 16, 16};
  for (int i = first; i < first + count; ++i) {
    // The bitmap has to leave the DC before it is added below, as a bitmap still selected there
    // cannot be used by the image list. Refilling it per image also wipes the previous icon.
    SelectObject(dc, bmp);
    FillRect(dc, &cell, key);
    ImageList_Draw(from, i, dc, 0, 0, ILD_TRANSPARENT);
    SelectObject(dc, old);
    ImageList_AddMasked(to, bmp, RGB(255, 0, 255));
  }
  DeleteObject(key);
  DeleteObject(bmp);
  DeleteDC(dc);
}

// Returns the shell's own small-icon list, asking about the Windows folder to get at it. The list
// is shared with the system: it must be neither changed nor destroyed here, which is why Setup
// works on a duplicate.
HIMAGELIST SystemSmallIcons(int* closedIcon, int* openIcon) {
  WCHAR windows[MAX_PATH] = {};
  SHGetSpecialFolderPathW(nullptr, windows, CSIDL_WINDOWS, FALSE);
  SHFILEINFOW fi{};
  auto list = reinterpret_cast<HIMAGELIST>(
      SHGetFileInfoW(windows, FILE_ATTRIBUTE_DIRECTORY, &fi, sizeof fi, SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
  if (closedIcon) *closedIcon = fi.iIcon;
  SHGetFileInfoW(windows, FILE_ATTRIBUTE_DIRECTORY, &fi, sizeof fi, SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_OPENICON);
  if (openIcon) *openIcon = fi.iIcon;
  return list;
}

int ReadMachineText(LPCWSTR key, LPCWSTR value, LPWSTR out, int size) {
  out[0] = 0;
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return 0;
  // One character is held back because registry text may come without its zero: a buffer of 260
  // characters offers 518 bytes.
  DWORD bytes = DWORD(size - 1) * 2, type = 0;
  if (RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(out), &bytes) != ERROR_SUCCESS ||
      type != REG_SZ)
    bytes = 0;
  RegCloseKey(k);
  // With a failed or non-text value the count is 0, so this also empties the buffer after a
  // partial read.
  out[std::min<DWORD>(bytes / 2, DWORD(size - 1))] = 0;
  return lstrlenW(out);
}

// Folder-first order, then the logical order of the first fields.
struct SortKey {
  // Folder flag and first field are taken out once per row, so the comparisons need not scan the
  // row's text again.
  _exprow* row;
  bool folder;
  u16 field;
};

u16 FirstField(const _exprow* row) {
  LPCWSTR text = ExpRow_Text(row) ? ExpRow_Text(row) : ExpRow_Name(row);
  LPCWSTR tab = text;
  while (*tab && *tab != u'\t') ++tab;
  return u16(text, size_t(tab - text));
}

// Sorts the rows from `first` on and leaves those before it alone, so a listing can be appended to
// a list in use. The item pointers change places; the row blocks stay where they are.
void SortFolderFirst(tQKLIST* rows, int first) {
  if (!rows || rows->itemCount - first < 2) return;
  auto** items = reinterpret_cast<_exprow**>(rows->items);
  std::vector<SortKey> keys;
  keys.reserve(size_t(rows->itemCount - first));
  for (int i = first; i < rows->itemCount; ++i)
    keys.push_back({items[i], (items[i]->flags & FILE_ATTRIBUTE_DIRECTORY) != 0, FirstField(items[i])});
  // Stable, so rows whose names compare equal keep the order in which they were listed.
  std::stable_sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    if (a.folder != b.folder) return a.folder;
    return QkFilenameLogicalCompare(a.field.c_str(), b.field.c_str()) < 0;
  });
  for (size_t i = 0; i < keys.size(); ++i) items[first + int(i)] = keys[i].row;
}

// Doubling growth ahead of appends: 64, 128, 256 ... rows.
void GrowAhead(tQKLIST* rows) {
  if (rows->itemCount < rows->capacity) return;
  // A capacity of 0 grows by 64 and one of 16 by 48, both to 64; from there the capacity doubles,
  // 64 to 128 and so on. Appending thousands of files then needs few reallocations.
  int add = std::max(64, rows->capacity) - (rows->capacity < 64 ? rows->capacity : 0);
  QkList_GrowAllocated(rows, add);
}

// The empty field between the two tabs is the size column, so the second text lands in the type
// column.
u16 WholeText2(LPCWSTR a, LPCWSTR b) { return u16(a) + u"\t\t" + b; }

// Stores the tabbed text as the row's name, without column text. Readers that find no column text
// split the name instead, so the columns still show.
_exprow* AddWhole(tQKLIST* rows, INT index, DWORD flags, DWORD type, INT icon, INT openIcon, const u16& text) {
  return QkExpStorage_AddRow(rows, index, flags, type, icon, openIcon, text.c_str(), int(text.size()) + 1, nullptr, 0);
}

// Network enumeration. The system has no network provider to enumerate, so the first level of
// every walk fails and the listings end there with no rows.
bool OpenNetworkLevel(const std::vector<u16>& /*components*/, size_t /*depth*/) { return false; }

}  // namespace

// ---- rows ------------------------------------------------------------------------------------------

std::vector<BYTE> QkExpStorage_BuildRow(DWORD flags, DWORD type, INT icon, INT openIcon, LPCWSTR name, int nameLength,
                                        LPCWSTR text, int textLength) {
  // The lengths count the closing zero and are stored in 16 bits, hence the range 1 to 65535.
  nameLength = std::clamp(nameLength, 1, 0xFFFF);
  textLength = text ? std::clamp(textLength, 0, 0xFFFF) : 0;
  // The header is followed by the name and then the text, two bytes per character. The zero fill
  // covers the fields not set here: extra, both values and the private data.
  std::vector<BYTE> block(sizeof(_exprow) + 2 * size_t(nameLength + textLength), 0);
  auto* row = reinterpret_cast<_exprow*>(block.data());
  row->flags = flags;
  row->type = type;
  row->icon = icon;
  row->openIcon = openIcon;
  row->nameLength = WORD(nameLength);
  row->textLength = WORD(textLength);
  LPWSTR dst = ExpRow_Name(row);
  if (name) {
    int n = 0;
    while (n < nameLength - 1 && name[n]) ++n;
    // Copies up to the first zero. When nameLength exceeds the text, the whole field is copied
    // after this, so the source must then be readable for nameLength characters.
    std::memcpy(dst, name, size_t(n) * 2);
    // A whole field (a name length beyond the text) keeps what follows the text: zeros.
    if (nameLength > n + 1 && name[n] == 0) std::memcpy(dst, name, size_t(nameLength) * 2);
    dst[nameLength - 1] = 0;
  }
  if (textLength) {
    LPWSTR t = dst + nameLength;
    int n = 0;
    while (n < textLength - 1 && text[n]) ++n;
    // The same rule as for the name: a textLength beyond the text copies the full field, and the
    // source buffer has to be that long.
    std::memcpy(t, text, size_t(textLength - 1 == n ? n : textLength) * 2);
    t[textLength - 1] = 0;
  }
  return block;
}

_exprow* QkExpStorage_AddRow(tQKLIST* rows, INT index, DWORD flags, DWORD type, INT icon, INT openIcon,
                             LPCWSTR name, int nameLength, LPCWSTR text, int textLength) {
  // Builds the row in a temporary block and hands it to the list; the returned pointer is the
  // list's own block, through which callers fill in the values. Null means that no row was added.
  if (!rows) return nullptr;
  std::vector<BYTE> block = QkExpStorage_BuildRow(flags, type, icon, openIcon, name, nameLength, text, textLength);
  INT used = -1;
  if (FAILED(QkList_AllocAndInsertItem(rows, block.data(), block.size(), index, &used)) || used < 0) return nullptr;
  return reinterpret_cast<_exprow**>(rows->items)[used];
}

// ---- icons -------------------------------------------------------------------------------------------

QK_API int QkExpStorage_OwnIcon(const CExpStorageFS* s, int k) {
  // The storage's own icons sit directly behind the system images copied at set-up. A number out
  // of range gives the first of them.
  return k >= 0 && k < s->ownCount ? s->systemPart + k : s->systemPart;
}

// The list is laid out as system images from set-up, own icons, later system images. With
// systemPart 50 and ownCount 20, system icon 10 stays 10 while system icon 60 is found at 80.
int QkExpStorage_SystemIcon(const CExpStorageFS* s, int i) { return i < s->systemPart ? i : i + s->ownCount; }

// Appends the images the system list has gained since the last call. They must be added in the
// system's order and without gaps, since SystemIcon computes positions instead of looking them up.
QK_API void QkExpStorage_SyncSystemIcons(CExpStorageFS* s) {
  HIMAGELIST system = SystemSmallIcons(nullptr, nullptr);
  if (!system || !s->imageList) return;
  // With 70 images of which 20 are own, 50 are system images; if the system now has 53, images 50
  // to 52 are appended.
  int have = s->iconCount - s->ownCount;  // system icons in the copy
  int now = ImageList_GetImageCount(system);
  if (now > have) {
    AppendImages(s->imageList, system, have, now - have);
    s->iconCount = ImageList_GetImageCount(s->imageList);
  }
}

// ---- names -----------------------------------------------------------------------------------------

QK_API int QkExpStorage_FixNameCase(LPWSTR name) {
  if (!name) return 0;
  int n = lstrlenW(name);
  // A name with a lower-case letter was spelled on purpose and stays. "MUSIC" becomes "Music",
  // changed in place.
  for (int i = 0; i < n; ++i)
    if (IsCharLowerW(name[i])) return n;
  if (n > 1) CharLowerBuffW(name + 1, DWORD(n - 1));
  return n;
}

// The output has no size argument, so the buffer must be able to hold the longest field. It is
// emptied before the text is read, so the two must not be the same buffer.
QK_API void QkExpStorage_GetTabField(LPWSTR output, LPCWSTR text, int n) {
  if (!output) return;
  output[0] = 0;
  if (!text) return;
  for (; n > 0 && *text; ++text)
    if (*text == u'\t') --n;
  if (n > 0) return;
  int i = 0;
  while (text[i] && text[i] != u'\t') {
    output[i] = text[i];
    ++i;
  }
  output[i] = 0;
}

QK_API int QkExpStorage_GetSpecialFolderName(int csidl, LPCWSTR defaultText, LPWSTR output, int size) {
  WCHAR path[MAX_PATH] = {};
  SHFILEINFOW fi{};
  // The shell's display name is wanted because it follows the user's language. A missing folder or
  // an empty name leads to the default text.
  if (SHGetSpecialFolderPathW(nullptr, path, csidl, FALSE) && path[0] &&
      SHGetFileInfoW(path, 0, &fi, sizeof fi, SHGFI_DISPLAYNAME) && fi.szDisplayName[0])
    CopyField(output, size, fi.szDisplayName);
  else
    CopyField(output, size, defaultText);
  return lstrlenW(output);
}

static int ClsidKeyDefault(LPCWSTR clsid, LPCWSTR suffix, LPCWSTR defaultText, LPWSTR output, int size) {
  const struct {
    HKEY root;
    LPCWSTR format;
  } places[] = {{HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\CLSID\\%s%s"},
                {HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\%s%s"},
                {HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\%s%s"}};
  WCHAR value[261] = {};
  // The user's own keys are asked before the machine's. The first key that opens ends the search,
  // even if it has no readable default value; the caller's text is used then.
  for (const auto& place : places) {
    WCHAR key[MAX_PATH];
    QkCchPrintF(key, MAX_PATH, nullptr, place.format, clsid ? clsid : u"", suffix);
    HKEY k = nullptr;
    if (RegOpenKeyExW(place.root, key, 0, KEY_READ, &k) != ERROR_SUCCESS) continue;
    // 520 bytes fill 260 of the 261 characters, which leaves the last one for the terminator set
    // below.
    DWORD bytes = 520, type = 0;
    if (RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes) != ERROR_SUCCESS)
      bytes = 0;
    RegCloseKey(k);
    value[std::min<DWORD>(bytes / 2, 260)] = 0;
    break;
  }
  CopyField(output, size, value[0] ? value : defaultText);
  return lstrlenW(output);
}

QK_API int QkExpStorage_GetClsidName(LPCWSTR clsid, LPCWSTR defaultText, LPWSTR output, int size) {
  return ClsidKeyDefault(clsid, u"", defaultText, output, size);
}

QK_API int QkExpStorage_GetClsidDefaultIcon(LPCWSTR clsid, LPCWSTR defaultText, LPWSTR output, int size) {
  return ClsidKeyDefault(clsid, u"\\DefaultIcon", defaultText, output, size);
}

QK_API int QkExpStorage_HasSubfolders(LPCWSTR path) {
  if (!path || !*path) return 0;
  u16 pattern(path);
  // Both kinds of separator are accepted at the end, so no second one is added.
  if (pattern.back() != u'\\' && pattern.back() != u'/') pattern += u'\\';
  pattern += u"*.*";
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return 0;
  int found = 0;
  // `continue` in a do loop jumps to the condition, so skipped entries still advance the search.
  // The loop ends at the first real folder, which is enough for the answer.
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    // "." and ".." would make every folder below a root seem to have subfolders.
    if (fd.cFileName[0] == u'.' && (!fd.cFileName[1] || (fd.cFileName[1] == u'.' && !fd.cFileName[2]))) continue;
    found = 1;
  } while (!found && FindNextFileW(h, &fd));
  FindClose(h);
  return found;
}

// ---- set-up ----------------------------------------------------------------------------------------

void CExpStorageFS::Setup(const _initexpstorage* init) {
  // Indexed by list kind, so the order here must be that of the EXPLIST_ constants.
  static QKLANGSTRINGID* const kHeaders[EXPLIST_KINDS] = {&QKLS_EXPS_HEADER_FILES, &QKLS_EXPS_HEADER_DRIVES,
                                                          &QKLS_EXPS_HEADER_NETWORK, &QKLS_EXPS_HEADER_TRACKS};
  for (int i = 0; i < EXPLIST_KINDS; ++i) HeaderText(headers[i], FsText(*kHeaders[i]));
  QkExpStorage_GetSpecialFolderName(CSIDL_DESKTOPDIRECTORY, FsText(QKLS_EXPS_DESKTOP), desktopName, EXPS_NAMELEN);
  QkExpStorage_GetSpecialFolderName(CSIDL_PERSONAL, FsText(QKLS_EXPS_MYDOCUMENTS), myDocumentsName, EXPS_NAMELEN);
  QkExpStorage_GetSpecialFolderName(CSIDL_FAVORITES, FsText(QKLS_EXPS_FAVORITES), favoritesName, EXPS_NAMELEN);
  QkExpStorage_GetSpecialFolderName(CSIDL_NETWORK, FsText(QKLS_EXPS_ENTIRENETWORK), entireNetworkName, EXPS_NAMELEN);
  QkExpStorage_GetSpecialFolderName(CSIDL_SYSTEM, FsText(QKLS_EXPS_SYSTEMFOLDER), systemFolderName, EXPS_NAMELEN);
  QkExpStorage_GetClsidName(kMyComputerClsid, FsText(QKLS_EXPS_MYCOMPUTER), myComputerName, MAX_PATH);
  QkExpStorage_GetClsidName(kNetworkClsid, FsText(QKLS_EXPS_NETWORK), networkName, MAX_PATH);
  // The host's headers replace the defaults one by one. They are copied as given, without the
  // conversion HeaderText does, so they must already hold tabs and not "^".
  if (init) {
    for (int i = 0; i < EXPLIST_KINDS; ++i)
      if (init->headers[i]) lstrcpynW(headers[i], init->headers[i], EXPSTORAGE_HEADERLEN);
    lookupEnabled = init->flags & 0x1;
  }
  qk::CdLookupApplySettings(init);
  // An empty path stands for a folder the system does not know; the desktop listing leaves such
  // folders out.
  if (!SHGetSpecialFolderPathW(nullptr, desktopPath, CSIDL_DESKTOPDIRECTORY, FALSE)) desktopPath[0] = 0;
  if (!SHGetSpecialFolderPathW(nullptr, documentsPath, CSIDL_PERSONAL, FALSE)) documentsPath[0] = 0;
  // Provider and domain complete the short network paths: ResolvePath puts them before a server
  // that is named without them.
  ReadMachineText(u"SYSTEM\\CurrentControlSet\\Services\\LanmanWorkstation\\networkprovider", u"name", providerName,
                  MAX_PATH);
  ReadMachineText(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", u"DefaultDomainName", defaultDomain,
                  MAX_PATH);

  HIMAGELIST system = SystemSmallIcons(&folderIcon, &openFolderIcon);
  // A duplicate, because own icons are about to be added and the system list is shared.
  imageList = system ? ImageList_Duplicate(system) : ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 32, 16);
  if (!imageList) return;
  // Fixed from here on. OwnIcon and SystemIcon both compute from this boundary, so the own icons
  // have to be appended next, before further system images.
  systemPart = ImageList_GetImageCount(imageList);
  HIMAGELIST own = init ? init->icons : nullptr;
  HIMAGELIST made = nullptr;
  // A host without icons of its own gets the kernel's strip, in the version that suits the
  // screen's colour depth. Magenta marks the transparent pixels.
  if (!own) {
    bool high = QkIsHighColor();
    if (HBITMAP strip = QkLoadBitmap(qk::KernelLang(), MAKEINTRESOURCEW(high ? 380 : 394))) {
      made = ImageList_Create(16, 16, ILC_MASK | (high ? ILC_COLOR8 : ILC_COLOR4), 16, 4);
      if (made) ImageList_AddMasked(made, strip, RGB(255, 0, 255));
      DeleteObject(strip);
      own = made;
    }
  }
  if (own) AppendImages(imageList, own, 0, ImageList_GetImageCount(own));
  // Destroys just the list made here; a list passed in by the host remains the host's.
  if (made) ImageList_Destroy(made);
  ownCount = ImageList_GetImageCount(imageList) - systemPart;
  // Fills up a short icon set with system images until EXPS_OWNICONS is reached, so that the own
  // icon numbers point at existing images.
  for (int i = 0; ownCount < EXPS_OWNICONS && system && i < systemPart; ++i, ++ownCount)
    AppendImages(imageList, system, i, 1);
  ImageList_SetBkColor(imageList, CLR_NONE);
  // The starting count for SyncSystemIcons, so it is taken after the last image has been added.
  iconCount = ImageList_GetImageCount(imageList);
}

// ---- listings ------------------------------------------------------------------------------------------

namespace {
// Listings and drive rows turn the system's error boxes off while they run and give the process
// its own mode back when they end.
struct FsQuietErrors {
  UINT old;
  // Adds to the mode in force, so bits set by others stay set. The mode belongs to the whole
  // process, hence its return by the destructor on each way out.
  FsQuietErrors() : old(SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX)) {}
  ~FsQuietErrors() { SetErrorMode(old); }
  FsQuietErrors(const FsQuietErrors&) = delete;
  FsQuietErrors& operator=(const FsQuietErrors&) = delete;
};
}  // namespace

// Appends one row per visible entry, in the order the file system gives them, and returns their
// number; sorting is left to the caller. -1 means the folder could not be read, as opposed to 0
// for one with nothing to show.
QK_API int QkExpStorage_ListFolder(CExpStorageFS* storage, tQKLIST* rows, LPCWSTR folder) {
  (void)storage;
  if (!rows || !folder) return -1;
  FsQuietErrors quiet;
  u16 base(folder);
  if (!base.empty() && base.back() != u'\\') base += u'\\';
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((base + u"*.*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  LPCWSTR fileFolder = FsText(QKLS_EXPS_FILEFOLDER);
  LPCWSTR typeFile = FsText(QKLS_EXPS_TYPEFILE);
  int count = 0;
  do {
    LPCWSTR name = fd.cFileName;
    // "." and "..", hidden and system entries, and names the host hides (a leading dot).
    if (name[0] == u'.') continue;
    if (fd.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) continue;
    bool isFolder = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    u16 full = base + name;
    SHFILEINFOW fi{};
    SHGetFileInfoW(full.c_str(), fd.dwFileAttributes, &fi, sizeof fi, SHGFI_DISPLAYNAME | SHGFI_TYPENAME);
    // Without an answer from the shell the raw file name is shown.
    if (!fi.szDisplayName[0]) {
      lstrcpynW(fi.szDisplayName, name, MAX_PATH);
      if (isFolder) lstrcpynW(fi.szTypeName, fileFolder, 80);
    }
    // A type text is made from the extension: "a.mid" puts "MID " into the format. A file without
    // an extension, or with a final dot, puts in nothing.
    if (!isFolder && !fi.szTypeName[0]) {
      LPCWSTR dot = nullptr;
      for (LPCWSTR p = name; *p; ++p)
        if (*p == u'.') dot = p;
      WCHAR ext[MAX_PATH] = {};
      if (dot && dot[1]) {
        // The limit leaves room for the space appended below and the closing zero.
        lstrcpynW(ext, dot + 1, MAX_PATH - 2);
        QkStrUpper(ext);
        lstrcatW(ext, u" ");
      }
      QkCchPrintF(fi.szTypeName, 80, nullptr, typeFile, ext);
    }
    FILETIME local{};
    SYSTEMTIME st{};
    WCHAR date[64] = {}, time[64] = {};
    // Local time serves the text alone. The sort value further down keeps the file's unconverted
    // time, so the order does not depend on how dates are written.
    if (FileTimeToLocalFileTime(&fd.ftLastWriteTime, &local) && FileTimeToSystemTime(&local, &st)) {
      GetDateFormatW(LOCALE_SYSTEM_DEFAULT, DATE_SHORTDATE, &st, nullptr, date, 64);
      GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, TIME_NOSECONDS, &st, nullptr, time, 64);
    }
    ULONGLONG size = (ULONGLONG(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    u16 text(fi.szDisplayName);
    DWORD flags = fd.dwFileAttributes & EXPROW_ATTRIBUTES;
    if (isFolder) {
      text += u"\t\t";
      // Folders count as size 0, so among themselves a sort by size falls back to their names.
      size = 0;
      flags |= EXPROW_CONTAINER;
      if (QkExpStorage_HasSubfolders(full.c_str())) flags |= EXPROW_HASSUBCONTAINERS;
    } else {
      // Small files are shown as 1 KB at least. The raised size is also the sort value, so files
      // of 0 to 1024 bytes tie and are ordered by name.
      if (size < 1025) size = 1024;
      WCHAR sizeText[64] = {};
      QkGetByteSizeTextWithSpace(LONGLONG(size), sizeText);
      text += u'\t';
      text += sizeText;
      text += u'\t';
    }
    // Completes the columns name, size, type and date. The comparison by type reads the third
    // field, so the order of the tabs matters even for folders, whose size field is empty.
    text += fi.szTypeName;
    text += u'\t';
    text += date;
    text += u' ';
    text += time;
    // Makes room before the row is added, since folders can hold thousands of entries.
    GrowAhead(rows);
    // Icon -1 marks an icon not yet fetched. Asking the shell for every file would slow the
    // listing down, so it is left to the icon request.
    _exprow* row = QkExpStorage_AddRow(rows, -1, flags, EXPROW_TYPE_FILE, -1, -1, name, lstrlenW(name) + 1,
                                       text.c_str(), int(text.size()) + 1);
    // If a row cannot be stored, the listing ends with the rows it has.
    if (!row) break;
    row->value1 = size;
    row->value2 = (ULONGLONG(fd.ftLastWriteTime.dwHighDateTime) << 32) | fd.ftLastWriteTime.dwLowDateTime;
    ++count;
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return count;
}

// Builds the row for drive 0 (A:) to 25 (Z:) in the caller's buffer without adding it to a list,
// so that both the listing and the refresh of one row can use it. Returns 0, with the buffer
// untouched, when the drive is not to be shown.
QK_API int QkExpStorage_MakeDriveRow(CExpStorageFS* s, std::vector<BYTE>* out, int drive) {
  if (!out || drive < 0 || drive > 25) return 0;
  FsQuietErrors quiet;
  WCHAR root[4] = {WCHAR(u'A' + drive), u':', u'\\', 0};
  WCHAR letter[3] = {root[0], u':', 0};
  UINT kind = GetDriveTypeW(root);
  LPCWSTR typeText = nullptr;
  switch (kind) {
    case DRIVE_REMOVABLE: typeText = FsText(QKLS_EXPS_REMOVABLE); break;
    case DRIVE_FIXED: typeText = FsText(QKLS_EXPS_LOCALDISK); break;
    case DRIVE_REMOTE: typeText = FsText(QKLS_EXPS_NETCONNECTION); break;
    case DRIVE_CDROM: typeText = FsText(QKLS_EXPS_CDROM); break;
    case DRIVE_RAMDISK: typeText = FsText(QKLS_EXPS_RAMDISK); break;
    // Covers letters without a drive and types the system cannot tell.
    default: return 0;
  }
  WCHAR label[MAX_PATH] = {}, fsName[64] = {};
  bool volume = false;
  // A removable drive is not asked for its volume, which would mean reaching for a medium that may
  // not be there. It therefore never gets the sub-container flag below.
  if (kind != DRIVE_REMOVABLE) {
    volume = GetVolumeInformationW(root, label, MAX_PATH, nullptr, nullptr, nullptr, fsName, 64);
    if (!volume) label[0] = 0;
    // A fixed disk without a file system name is unformatted or unreadable and is left out. A CD
    // drive stays, as it may simply be empty.
    if (kind == DRIVE_FIXED && !fsName[0]) return 0;
  }
  DWORD type = kind == DRIVE_CDROM ? EXPROW_TYPE_CDDRIVE : EXPROW_TYPE_DRIVE;
  SHFILEINFOW fi{};
  SHGetFileInfoW(root, 0, &fi, sizeof fi, SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_DISPLAYNAME);
  int icon = fi.iIcon == 0 ? QkExpStorage_OwnIcon(s, EXPICON_UNKNOWN) : QkExpStorage_SystemIcon(s, fi.iIcon);
  // Replaces whatever the shell answered, so CD drives look the same with and without a disc.
  if (type == EXPROW_TYPE_CDDRIVE) icon = QkExpStorage_OwnIcon(s, EXPICON_CDDRIVE);

  u16 text;
  ULONGLONG total = 0, free = 0;
  if (kind == DRIVE_FIXED || kind == DRIVE_CDROM) {
    QkExpStorage_FixNameCase(label);
    DWORD spc = 0, bps = 0, freeClusters = 0, clusters = 0;
    text = u16(label) + u" (" + letter + u")\t" + typeText;
    if (GetDiskFreeSpaceW(root, &spc, &bps, &freeClusters, &clusters)) {
      // The first factor is widened so that the product is formed in 64 bits: 2,000,000 clusters
      // of 8 sectors of 512 bytes are 8,192,000,000 bytes, more than 32 bits hold.
      total = ULONGLONG(clusters) * spc * bps;
      free = ULONGLONG(freeClusters) * spc * bps;
      WCHAR totalText[64] = {}, freeText[64] = {};
      QkGetByteSizeText(LONGLONG(total), totalText);
      QkGetByteSizeText(LONGLONG(free), freeText);
      text = text + u"\t" + totalText + u"\t" + freeText;
    }
  } else {
    // Removable, network and RAM drives show no sizes, and their sort values stay 0.
    text = u16(fi.szDisplayName) + u"\t" + typeText;
  }
  DWORD flags = kDriveFlags;
  if (volume && QkExpStorage_HasSubfolders(root)) flags |= EXPROW_HASSUBCONTAINERS;
  *out = QkExpStorage_BuildRow(flags, type, icon, icon, letter, 3, text.c_str(), int(text.size()) + 1);
  auto* row = reinterpret_cast<_exprow*>(out->data());
  // The index is kept in the row for two readers: the drive comparison sorts by it and the refresh
  // rebuilds the row from it.
  row->extra = DWORD(drive);
  row->value1 = total;
  row->value2 = free;
  return 1;
}

// The number is the count of path components a level needs: none for providers, one for domains,
// two for servers, three for shares. The level does not open, so these calls add no rows.
QK_API void QkExpStorage_ListProviders(CExpStorageFS*, tQKLIST*, LPCWSTR) { OpenNetworkLevel({}, 0); }
QK_API void QkExpStorage_ListDomains(CExpStorageFS*, tQKLIST*, LPCWSTR path) { OpenNetworkLevel(Components(path), 1); }
QK_API void QkExpStorage_ListServers(CExpStorageFS*, tQKLIST*, LPCWSTR path) { OpenNetworkLevel(Components(path), 2); }
QK_API void QkExpStorage_ListShares(CExpStorageFS*, tQKLIST*, LPCWSTR path) { OpenNetworkLevel(Components(path), 3); }
QK_API void QkExpStorage_ListServerShares(CExpStorageFS*, tQKLIST*, LPCWSTR) {}

QK_API void QkExpStorage_FindServerDomain(LPCWSTR, LPWSTR output) {
  if (output) output[0] = 0;
}
QK_API void QkExpStorage_FindDomainProvider(LPCWSTR, LPWSTR output) {
  if (output) output[0] = 0;
}

// Lists what lies below a row. The request's `rows` and `index` name the parent, `fourth` is the
// list that receives the children, and a null `rows` asks for the root. Except for the root, a
// known parent type returns its list kind in `index`, which tells the caller which column headers
// fit.
QK_API HRESULT QkExpStorage_ListChildren(CExpStorageFS* s, _EXPMSG* r) {
  auto* rows = reinterpret_cast<tQKLIST*>(r->fourth);
  if (!rows) return E_POINTER;
  DWORD parent = EXPROW_TYPE_ROOT;
  if (r->rows) {
    if (r->index < 0 || r->index >= r->rows->itemCount) return E_INVALIDARG;
    parent = reinterpret_cast<_exprow**>(r->rows->items)[r->index]->type;
  }
  auto* displayPath = static_cast<LPCWSTR>(r->first);
  HRESULT result = S_OK;
  auto listSorted = [&](LPCWSTR folder) {
    // Remembers where the new rows begin, so that rows already in the list are not sorted in. A
    // folder that cannot be read sets the result 3, which is positive and so passes SUCCEEDED().
    int first = rows->itemCount;
    if (QkExpStorage_ListFolder(s, rows, folder) < 0) result = 3;  // ERROR_PATH_NOT_FOUND
    SortFolderFirst(rows, first);
  };
  switch (parent) {
    case EXPROW_TYPE_ROOT:
      QkExpStorage_AddRow(rows, 0, kSpecialFlags, EXPROW_TYPE_DESKTOP, QkExpStorage_OwnIcon(s, EXPICON_DESKTOP),
                          QkExpStorage_OwnIcon(s, EXPICON_DESKTOP), s->desktopName, EXPS_NAMELEN, nullptr, 0);
      return S_OK;
    case EXPROW_TYPE_DESKTOP: {
      // Read again for each listing, since the user can rename these entries. ResolvePath compares
      // path components with the stored names, so they must match the rows shown.
      QkExpStorage_GetClsidName(kMyComputerClsid, FsText(QKLS_EXPS_MYCOMPUTER), s->myComputerName, MAX_PATH);
      QkExpStorage_GetClsidName(kNetworkClsid, FsText(QKLS_EXPS_NETWORK), s->networkName, MAX_PATH);
      int first = rows->itemCount;
      // The desktop's own files are listed and sorted first. The special rows are then inserted
      // before them one after another, which keeps them on top in this fixed order.
      if (s->desktopPath[0]) QkExpStorage_ListFolder(s, rows, s->desktopPath);
      SortFolderFirst(rows, first);
      INT at = first;
      AddWhole(rows, at++, kSpecialFlags, EXPROW_TYPE_MYCOMPUTER, QkExpStorage_OwnIcon(s, EXPICON_MYCOMPUTER),
               QkExpStorage_OwnIcon(s, EXPICON_MYCOMPUTER), WholeText2(s->myComputerName, s->systemFolderName));
      if (s->documentsPath[0]) {
        SHFILEINFOW fi{};
        SHGetFileInfoW(s->documentsPath, 0, &fi, sizeof fi, SHGFI_SYSICONINDEX | SHGFI_SMALLICON);
        int icon = fi.iIcon ? QkExpStorage_SystemIcon(s, fi.iIcon) : s->folderIcon;
        AddWhole(rows, at++, kDocumentsFlags, EXPROW_TYPE_MYDOCUMENTS, icon, icon,
                 WholeText2(s->myDocumentsName, s->systemFolderName));
      }
      // The lowest bit tells whether a network is present; the others are not defined for use.
      if (GetSystemMetrics(SM_NETWORK) & 1)
        AddWhole(rows, at++, kSpecialFlags, EXPROW_TYPE_NETWORK, QkExpStorage_OwnIcon(s, EXPICON_NETWORK),
                 QkExpStorage_OwnIcon(s, EXPICON_NETWORK), WholeText2(s->networkName, s->systemFolderName));
      if (s->customRootPath[0])
        AddWhole(rows, at++, kSpecialFlags, EXPROW_TYPE_CUSTOMROOT, QkExpStorage_OwnIcon(s, EXPICON_FAVORITES),
                 QkExpStorage_OwnIcon(s, EXPICON_FAVORITESOPEN), WholeText2(s->customRootName, s->systemFolderName));
      if (s->favourites) {
        // Without favourites the row gets the flag set that announces no sub-containers, so no
        // expansion is offered.
        DWORD flags = s->favourites->itemCount ? kSpecialFlags : kDocumentsFlags;
        // The row's name is a fixed marker and the user's name for the folder goes into the column
        // text. Paths therefore carry the marker, by which ResolvePath recognises them.
        QkExpStorage_AddRow(rows, at++, flags, EXPROW_TYPE_MYFAVORITES, QkExpStorage_OwnIcon(s, EXPICON_FAVORITES),
                            QkExpStorage_OwnIcon(s, EXPICON_FAVORITESOPEN), EXPS_FAVORITESNAME, 15, s->favoritesName,
                            EXPS_NAMELEN);
      }
      r->index = EXPLIST_FILES;
      break;
    }
    case EXPROW_TYPE_MYCOMPUTER:
      for (int d = 0; d < 26; ++d) {
        std::vector<BYTE> row;
        // Letters without a usable drive are passed over.
        if (!QkExpStorage_MakeDriveRow(s, &row, d)) continue;
        INT used = -1;
        QkList_AllocAndInsertItem(rows, row.data(), row.size(), -1, &used);
      }
      r->index = EXPLIST_DRIVES;
      break;
    case EXPROW_TYPE_MYDOCUMENTS:
      listSorted(s->documentsPath);
      r->index = EXPLIST_FILES;
      break;
    case EXPROW_TYPE_NETWORK: {
      WCHAR path[EXPS_PATHLEN];
      QkCchPrintF(path, EXPS_PATHLEN, nullptr, u"%s\\%s", s->providerName, s->defaultDomain);
      QkExpStorage_ListServers(s, rows, path);
      u16 text = u16(s->entireNetworkName) + u"\t" + s->entireNetworkName;
      // Inserted at 0 after the servers were listed, so it leads the list.
      AddWhole(rows, 0, kSpecialFlags, EXPROW_TYPE_ENTIRENETWORK, QkExpStorage_OwnIcon(s, EXPICON_ENTIRENETWORK),
               QkExpStorage_OwnIcon(s, EXPICON_ENTIRENETWORK), text);
      r->index = EXPLIST_NETWORK;
      break;
    }
    case EXPROW_TYPE_MYFAVORITES:
      result = QkExpStorage_ListFavorites(s, rows);
      r->index = EXPLIST_FILES;
      break;
    case EXPROW_TYPE_FAVORITE: {
      // The favourite's folder; a text that is no path names a server (provider\domain\server).
      WCHAR folder[EXPS_PATHLEN];
      // The parent is read through `index`, so this has to happen before `index` is overwritten
      // with the list kind. `rows` cannot be null here, because the type was taken from it.
      const _exprow* row = reinterpret_cast<_exprow**>(r->rows->items)[r->index];
      if (!QkExpStorage_FavoriteFolder(s, row, folder, EXPS_PATHLEN)) {
        result = 3;  // ERROR_PATH_NOT_FOUND: the entry is gone
      } else if (IsDrivePath(folder) || folder[0] == u'\\') {
        listSorted(folder);
      } else {
        // A favourite server lists its shares instead of files.
        int first = rows->itemCount;
        QkExpStorage_ListShares(s, rows, folder);
        SortFolderFirst(rows, first);
      }
      r->index = EXPLIST_FILES;
      break;
    }
    case EXPROW_TYPE_DRIVE:
    case EXPROW_TYPE_FILE:
    case EXPROW_TYPE_SHARE:
    case EXPROW_TYPE_CDDRIVE: {
      WCHAR path[EXPS_PATHLEN];
      QkExpStorage_ResolvePath(s, parent, displayPath, path);
      u16 folder(path);
      // A result that is neither a drive path nor a network path has the form
      // provider\domain\server, and the first two parts are dropped to make "\\server".
      if (!IsDrivePath(folder) && !(folder.size() && folder[0] == u'\\')) folder = u"\\\\" + Skip(folder, 2);
      // An audio CD lists its tracks (unsorted); a drive with anything else is a folder.
      if (parent == EXPROW_TYPE_CDDRIVE && QkExpStorage_ListCdTracks(s, rows, folder.c_str()) == EXPLIST_CDTRACKS) {
        r->index = EXPLIST_CDTRACKS;
        break;
      }
      listSorted(folder.c_str());
      r->index = EXPLIST_FILES;
      break;
    }
    case EXPROW_TYPE_ENTIRENETWORK:
      QkExpStorage_ListProviders(s, rows, displayPath);
      r->index = EXPLIST_NETWORK;
      break;
    case EXPROW_TYPE_PROVIDER:
    case EXPROW_TYPE_DOMAIN:
    case EXPROW_TYPE_SERVER:
    case EXPROW_TYPE_CACHEDSERVER: {
      WCHAR path[EXPS_PATHLEN];
      QkExpStorage_ResolvePath(s, parent, displayPath, path);
      // The type picks exactly one of the four listings below; the sort then covers just the rows
      // it added.
      int first = rows->itemCount;
      if (parent == EXPROW_TYPE_PROVIDER) QkExpStorage_ListDomains(s, rows, path);
      if (parent == EXPROW_TYPE_DOMAIN) QkExpStorage_ListServers(s, rows, path);
      if (parent == EXPROW_TYPE_SERVER) QkExpStorage_ListShares(s, rows, path);
      if (parent == EXPROW_TYPE_CACHEDSERVER) QkExpStorage_ListServerShares(s, rows, path);
      SortFolderFirst(rows, first);
      r->index = EXPLIST_NETWORK;
      break;
    }
    case EXPROW_TYPE_CUSTOMROOT:
      listSorted(s->customRootPath);
      r->index = EXPLIST_FILES;
      break;
    default:
      break;
  }
  // The listing may have made the shell load new icons. The copy is brought up to date before the
  // rows are drawn.
  QkExpStorage_SyncSystemIcons(s);
  return result;
}

// ---- paths -----------------------------------------------------------------------------------------------

QK_API void QkExpStorage_ResolvePath(CExpStorageFS* s, DWORD type, LPCWSTR displayPath, LPWSTR output) {
  if (!output) return;
  // The input is copied before anything is written and the result is delivered at the end, so both
  // arguments may be the same buffer.
  u16 path(displayPath ? displayPath : u"");
  u16 result;
  switch (type) {
    case EXPROW_TYPE_ROOT: break;
    case EXPROW_TYPE_DESKTOP: result = s->desktopPath; break;
    case EXPROW_TYPE_MYCOMPUTER: result = Skip(path, 1); break;
    case EXPROW_TYPE_MYDOCUMENTS: result = s->documentsPath; break;
    case EXPROW_TYPE_MYFAVORITES: result = s->favoritesName; break;
    case EXPROW_TYPE_FAVORITE: result = FavoritePath(Skip(path, 2)); break;
    case EXPROW_TYPE_DRIVE:
    case EXPROW_TYPE_FILE:
    case EXPROW_TYPE_CDDRIVE:
    case EXPROW_TYPE_CDTRACK: {
      // Drops the desktop's name, the first component. The next one decides which branch of the
      // tree the path lies in; the comparisons are exact, case included.
      u16 rest = Skip(path, 1);
      u16 next = FirstComponent(rest);
      if (next == s->networkName) {
        rest = Skip(rest, 1);
        // "Entire Network\prov\dom\srv\share" and the short "srv\share" both end up as
        // "\\srv\share": the three leading components are dropped from the long form.
        if (FirstComponent(rest) == s->entireNetworkName) rest = Skip(rest, 3);
        result = u"\\\\" + rest;
      } else if (next == s->myComputerName) {
        // "Computer\C:\Music" loses its first component and is then an ordinary path.
        result = Skip(rest, 1);
      } else if (next == EXPS_FAVORITESNAME) {
        rest = Skip(rest, 1);
        // The favourite's component runs to its closing asterisk, backslashes and all.
        size_t close = rest.size() > 1 && rest[0] == u'*' ? rest.find(u'*', 1) : u16::npos;
        // Split off before conversion, so that the choice between drive and network path rests on
        // the favourite itself: "*C:\Music*\a" is cut into "*C:\Music*" and "\a", which gives
        // "C:\Music\a".
        u16 favourite = close == u16::npos ? rest : rest.substr(0, close + 1);
        u16 after = close == u16::npos ? u16() : rest.substr(close + 1);
        result = FavoritePath(favourite) + after;
      } else if (!next.empty() && next == s->myDocumentsName) {
        result = Join(s->documentsPath, Skip(rest, 1));
      } else if (s->customRootName[0] && next == s->customRootName) {
        result = Join(s->customRootPath, Skip(rest, 1));
      } else {
        // No special name matched, so the component is a file or folder on the desktop itself.
        result = Join(s->desktopPath, rest);
      }
      break;
    }
    case EXPROW_TYPE_PROVIDER:
    case EXPROW_TYPE_DOMAIN: result = Skip(path, 3); break;
    case EXPROW_TYPE_SERVER:
    case EXPROW_TYPE_CACHEDSERVER: {
      // Both forms end as provider\domain\server, the three components a listing of shares is
      // built on. A server shown directly under the network gets the stored provider and domain in
      // front.
      u16 rest = Skip(path, 2);
      if (FirstComponent(rest) != s->entireNetworkName)
        result = u16(s->providerName) + u"\\" + s->defaultDomain + u"\\" + rest;
      else
        result = Skip(rest, 1);
      break;
    }
    case EXPROW_TYPE_SHARE: {
      u16 rest = Skip(path, 1);
      if (FirstComponent(rest) != EXPS_FAVORITESNAME) {
        rest = Skip(rest, 1);
        if (FirstComponent(rest) == s->entireNetworkName) rest = Skip(rest, 3);
        result = u"\\\\" + rest;
      } else {
        // For "*prov\dom\srv*\share" behind the favourites marker, three components are dropped
        // and "srv*\share" remains. File names cannot contain asterisks, so removing them touches
        // the marker alone and gives "\\srv\share".
        rest = Skip(rest, 3);
        rest.erase(std::remove(rest.begin(), rest.end(), u'*'), rest.end());
        result = u"\\\\" + rest;
      }
      break;
    }
    case EXPROW_TYPE_CUSTOMROOT: result = s->customRootPath; break;
    default: result = path; break;  // network, entire network and the unused types
  }
  Deliver(result, output);
}

// The text for display, made from the resolved path by dropping the parts a user would not type:
// "prov\dom" is shown as "dom" and "prov\dom\srv" as "\\srv". Types not named in the switch show
// the resolved path itself.
void QkExpStorage_GetLocationText(CExpStorageFS* s, DWORD type, LPCWSTR displayPath, LPWSTR output) {
  WCHAR resolved[EXPS_PATHLEN];
  QkExpStorage_ResolvePath(s, type, displayPath, resolved);
  u16 path(resolved);
  switch (type) {
    case EXPROW_TYPE_NETWORK: path = Skip(path, 1); break;
    case EXPROW_TYPE_ENTIRENETWORK: path = Skip(path, 2); break;
    case EXPROW_TYPE_DOMAIN: path = Skip(path, 1); break;
    case EXPROW_TYPE_SERVER: path = u"\\\\" + Skip(path, 2); break;
    case EXPROW_TYPE_FILE:
      if (!IsDrivePath(path) && !(path.size() && path[0] == u'\\')) path = u"\\\\" + Skip(path, 2);
      break;
    default: break;
  }
  Deliver(path, output);
}
