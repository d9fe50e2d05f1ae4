// The archive class: adding files, folder trees and wildcard selections (modes 0 and 2), the size,
// count and space queries before an add, the kept entries of an append, and deleting by marks
// (mode 3).
#include <zlib.h>

#include <climits>
#include <cstring>

#include "base/qkfileops.h"
#include "base/qkpath.h"
#include "base/qktextutil.h"
#include "data/qkarchive.h"
#include "data/qkarchive_internal.h"

using namespace qkarc;

namespace {

// The size only sets how many writes deflated data takes: pump in DeflateData goes on with an
// emptied buffer until deflate has nothing left to give.
constexpr DWORD kDeflateOut = 264777;  // 1 % + 12 bytes more than a chunk
// 4 GiB counted in KiB (4194304 * 1024 = 4294967296 bytes), the unit SpaceShort compares in.
constexpr ULONGLONG kFatLimitKiB = 4194304;

// An item of a folder walk.
struct FoundItem {
  WCHAR path[MAX_PATH];
  // Points into this object's own path, so a copy of the item would still point at the original;
  // visitors get it by reference.
  LPCWSTR name;  // the last part of path
  // False for a symbolic link that is taken, since such a link leads to a file.
  bool folder;
};

// The third character is tested too, so a name such as "..a" is walked like any other.
bool IsDots(LPCWSTR name) { return name[0] == u'.' && (!name[1] || (name[1] == u'.' && !name[2])); }

// Calls visit(const FoundItem&) for every item of the folder (given with its final '\') but "."
// and "..", until visit answers a failure, which is then the result. Symbolic links are never
// walked into: a link is taken only when it leads to a file below root. An item whose path
// does not fit gives QK_E_BADFILENAME.
template <typename F>
HRESULT ForEachItem(LPCWSTR folder, LPCWSTR root, F visit) {
  WCHAR query[MAX_PATH];
  if (!Concat(query, MAX_PATH, folder, u"*.*")) return QK_E_BADFILENAME;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(query, &data);
  // A folder that can't be listed gives S_OK just like an empty one, and the walk around it goes
  // on.
  if (find == INVALID_HANDLE_VALUE) return S_OK;
  HRESULT hr = S_OK;
  do {
    // In this do loop, continue jumps to the condition, so FindNextFileW still moves on. hr must
    // be a success code here, or the walk would end early.
    if (IsDots(data.cFileName)) continue;
    FoundItem item;
    if (!Concat(item.path, MAX_PATH, folder, data.cFileName)) {
      hr = QK_E_BADFILENAME;
      break;
    }
    item.name = QkGetFileNamePtrW(item.path);
    item.folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (qkfileops::IsSymbolicLink(item.path)) {
      if (!qkfileops::LeadsToFileInside(item.path, root)) continue;
      // The link's target is a file, so the item is visited as one and no walk goes down into it.
      item.folder = false;
    }
    // S_FALSE from a visit is a success code: an entry the user chose to keep doesn't stop the
    // walk. After a full walk the last visit's code is the result.
    hr = visit(item);
  } while (SUCCEEDED(hr) && FindNextFileW(find, &data));
  FindClose(find);
  return hr;
}

// The path without separators at its end (a root keeps its own).
void TrimSeparators(LPWSTR path) {
  // "C:\data\\" becomes "C:\data". "C:\" stays, because the character before its separator is a
  // colon, and a single "\" stays because of n > 1.
  size_t n = qkwcslen(path);
  while (n > 1 && (path[n - 1] == u'\\' || path[n - 1] == u'/') && path[n - 2] != u':') path[--n] = 0;
}

bool HasStar(LPCWSTR text) {
  for (; *text; ++text)
    if (*text == u'*') return true;
  return false;
}

// The whole name must be equal, so "exFAT" doesn't get the 4 GiB limit. A null name counts as not
// FAT.
bool IsFatFileSystem(LPCWSTR name) { return name && (!lstrcmpiW(name, u"FAT32") || !lstrcmpiW(name, u"FAT")); }

}  // namespace

// ---- shared checks --------------------------------------------------------------------------------

HRESULT CArchive2::CheckPattern(LPCWSTR pattern) {
  // At least two characters are needed: "*" alone is refused, while "*.*" or "a*" passes. A null
  // pattern is refused the same way.
  if (pattern && qkwcslen(pattern) >= 2) return S_OK;
  ReportError(QKARCHIVE_ERR_BUFFER, u"CheckForWildcards");
  return QK_E_BUFFERTOOSMALL;
}

LONG CArchive2::SpaceShort(ULONGLONG bytes, LPCWSTR folder, LPCWSTR fileSystem) {
  ULONGLONG limit = QkGetDiskFreeSpace(folder, 1024);
  // A FAT volume holds no file of 4 GiB or more, whatever its free space.
  if (IsFatFileSystem(fileSystem)) limit = std::min(limit, kFatLimitKiB);
  // Dividing the bytes, not multiplying the limit, keeps the comparison from overflowing. 5 GiB is
  // 5242880 KiB, which exceeds 4194304, so a FAT32 volume answers 1 however much space is free.
  return bytes / kKiB > limit ? 1 : 0;
}

// ---- sizes and space ----------------------------------------------------------------------------

// What adding the path takes: the bytes of its files and the number of its items, as the add
// itself walks them. S_FALSE (and error 0xAAAAAAAC under the label, when given) for nothing to add.
HRESULT CArchive2::MeasureAdd(LPCWSTR path, DWORD flags, LONGLONG* size, int* count, LPCWSTR label) {
  *size = 0;
  *count = 0;
  WCHAR full[MAX_PATH];
  const DWORD n = path ? GetFullPathNameW(path, MAX_PATH, full, nullptr) : 0;
  // GetFullPathNameW answers 0 on failure and the needed length when the buffer is too small, so n
  // at or above MAX_PATH means that full was not filled.
  if (!n || n >= MAX_PATH) return E_INVALIDARG;
  // Without this, a path ending in a separator would have an empty last part, and the name and
  // pattern steps below work on that part.
  TrimSeparators(full);
  // Both totals stop at their type's maximum. The test subtracts from LLONG_MAX because adding
  // first could already overflow.
  auto add = [&](LONGLONG bytes) {
    *size = bytes > LLONG_MAX - *size ? LLONG_MAX : *size + bytes;
    if (*count < INT_MAX) ++*count;
  };
  // A folder with everything below it.
  auto tree = [&](LPCWSTR folder, auto& self) -> HRESULT {
    // The folder itself is an item without bytes, because AddTree writes an entry for it too.
    add(0);
    WCHAR inside[MAX_PATH];
    if (!Concat(inside, MAX_PATH, folder, u"\\")) return QK_E_BADFILENAME;
    return ForEachItem(inside, folder, [&](const FoundItem& item) -> HRESULT {
      if (item.folder) return self(item.path, self);
      ULONGLONG bytes = 0;
      QkGetFileSizeByName(item.path, &bytes);
      // Capped before the cast: a value above LLONG_MAX would turn negative and lower the sum.
      add(LONGLONG(std::min<ULONGLONG>(bytes, LLONG_MAX)));
      return S_OK;
    });
  };
  // An existing file or folder is taken literally. Only a path that names nothing is tried as a
  // pattern; a Windows file name can't hold '*', so the two don't collide.
  const DWORD attributes = GetFileAttributesW(full);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return tree(full, tree);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    ULONGLONG bytes = 0;
    QkGetFileSizeByName(full, &bytes);
    add(LONGLONG(std::min<ULONGLONG>(bytes, LLONG_MAX)));
    return S_OK;
  }
  LPCWSTR pattern = QkGetFileNamePtrW(full);
  if (HasStar(pattern) && qkwcslen(pattern) >= 2) {
    WCHAR folder[MAX_PATH];
    QkGetPathNameFromFilePath(full, folder, MAX_PATH);
    HRESULT hr = ForEachItem(folder, folder, [&](const FoundItem& item) -> HRESULT {
      if (!qk::ArchivePatternMatches(pattern, item.name)) return S_OK;
      // A matching folder counts with everything in it, whether or not the items inside match.
      // Without the flag it is passed over.
      if (item.folder) return (flags & QKARCHIVE_ADD_RECURSE) ? tree(item.path, tree) : S_OK;
      ULONGLONG bytes = 0;
      QkGetFileSizeByName(item.path, &bytes);
      add(LONGLONG(std::min<ULONGLONG>(bytes, LLONG_MAX)));
      return S_OK;
    });
    // A selection that matched nothing falls through to the same answer as a path that doesn't
    // exist.
    if (FAILED(hr) || *count > 0) return hr;
  }
  if (label) ReportError(QKARCHIVE_ERR_NOTHINGTOADD, label);
  return S_FALSE;
}

LONG CArchive2::GetSizeAddEntry(LPCWSTR path, LONGLONG* size, DWORD flags) {
  if (!size) return E_INVALIDARG;
  int count = 0;
  return MeasureAdd(path, flags, size, &count, u"GetSizeAddEntry");
}

LONG CArchive2::GetCountAddEntry(LPCWSTR path, int* count, DWORD flags) {
  if (!count) return E_INVALIDARG;
  LONGLONG size = 0;
  return MeasureAdd(path, flags, &size, count, u"GetSizeAddEntry");
}

LONG CArchive2::IsSpaceForAddEntry(LPCWSTR path, DWORD flags) {
  if (!IsOpen() || (m_mode != QKARCHIVE_MODE_CREATE && m_mode != QKARCHIVE_MODE_APPEND)) return E_FAIL;
  LONGLONG size = 0;
  int count = 0;
  // No label, so nothing is reported for an empty add. S_FALSE has the value 1, which here would
  // read as "space is short", so only failures are returned and an empty add goes on with size 0.
  HRESULT hr = MeasureAdd(path, flags, &size, &count, nullptr);
  if (FAILED(hr)) return hr;
  // The archive that results: what is added, and in mode 2 the archive as it is.
  ULONGLONG total = ULONGLONG(size);
  // An append builds a new file while the old archive still exists, so the old size is needed once
  // more. FileSize can be negative on failure; it then counts as 0 and doesn't wrap to a huge
  // unsigned value.
  if (m_mode == QKARCHIVE_MODE_APPEND) total += ULONGLONG(std::max<LONGLONG>(FileSize(m_archive), 0));
  return SpaceShort(total, m_archivePath, m_fileSystem);
}

// ---- adding -------------------------------------------------------------------------------------

LONG CArchive2::AddEntryToArchive(LPCWSTR path, int method, int level, DWORD flags, LPCWSTR prefix) {
  static const WCHAR kLabel[] = u"AddEntryToArchive";
  if (!IsOpen() || (m_mode != QKARCHIVE_MODE_CREATE && m_mode != QKARCHIVE_MODE_APPEND)) {
    ReportError(QKARCHIVE_ERR_NOTALLOWED, kLabel);
    return E_FAIL;
  }
  if (!path) return E_INVALIDARG;
  // Only the method is checked here. A level out of range comes to light in DeflateData, when
  // deflateInit2 refuses it.
  if (method != int(QKARCHIVE_METHOD_STORE) && method != int(QKARCHIVE_METHOD_DEFLATE)) return E_NOTIMPL;
  WCHAR full[MAX_PATH];
  const DWORD n = GetFullPathNameW(path, MAX_PATH, full, nullptr);
  if (!n || n >= MAX_PATH) return E_INVALIDARG;
  TrimSeparators(full);
  // Kept in members because AddTree, AddWildcard, AddDirectory and AddFile call one another
  // without passing them on.
  m_method = method;
  m_level = level;
  m_addFlags = flags;
  LONGLONG size = 0;
  int count = 0;
  // Measured without a label, since AddPath reports an empty add itself and the error would
  // otherwise come twice. The measuring comes before BeginItem, so an add refused for space begins
  // no item.
  HRESULT hr = MeasureAdd(full, flags, &size, &count, nullptr);
  if (FAILED(hr)) return hr;
  ULONGLONG total = ULONGLONG(size);
  if (m_mode == QKARCHIVE_MODE_APPEND) total += ULONGLONG(std::max<LONGLONG>(FileSize(m_archive), 0));
  if (SpaceShort(total, m_archivePath, m_fileSystem)) {
    ReportError(QKARCHIVE_ERR_SPACE, kLabel);
    return QK_E_DISKFULL;
  }
  if (m_progress) {
    if (flags & QKARCHIVE_ADD_NOBEGINITEM)
      m_progress->SetItemName(path);
    else
      m_progress->BeginItem(path, size);
  }
  hr = AddPath(full, prefix);
  // Sent whatever hr is, so the progress object also sees the end of an add that failed or was
  // cancelled.
  if (m_progress) m_progress->OnNotify(QKARCHIVE_NOTIFY_DONE);
  return hr;
}

HRESULT CArchive2::AddPath(LPCWSTR full, LPCWSTR prefix) {
  static const WCHAR kWildcard[] = u"AddWildcard";
  const DWORD attributes = GetFileAttributesW(full);
  WCHAR folder[MAX_PATH];
  // The folder part keeps its final '\', as ForEachItem requires. Its length is also where the
  // entry names of a tree begin.
  QkGetPathNameFromFilePath(full, folder, MAX_PATH);
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // One file: its bare name, or prefix\name.
    WCHAR name[MAX_PATH];
    LPCWSTR file = QkGetFileNamePtrW(full);
    bool fits = true;
    if (prefix && prefix[0]) {
      const size_t n = qkwcslen(prefix);
      // The prefixes "docs" and "docs\" both give "docs\a.txt".
      const bool slash = prefix[n - 1] == u'\\' || prefix[n - 1] == u'/';
      fits = Concat(name, MAX_PATH, prefix, slash ? u"" : u"\\", file);
    } else {
      fits = Concat(name, MAX_PATH, file);
    }
    if (!fits) {
      ReportError(QKARCHIVE_ERR_INVALIDARG, u"AddFile", full);
      return QK_E_BADFILENAME;
    }
    return AddFile(full, name);
  }
  // Folders and patterns are taken only with a null prefix; otherwise they end in the
  // nothing-to-add report below.
  if (!prefix) {
    // A folder tree, named from the folder's own name on.
    if (attributes != INVALID_FILE_ATTRIBUTES) return AddTree(full, qkwcslen(folder), full);
    LPCWSTR pattern = QkGetFileNamePtrW(full);
    if (HasStar(pattern)) {
      HRESULT hr = CheckPattern(pattern);
      return FAILED(hr) ? hr : AddWildcard(folder, pattern, folder);
    }
  }
  ReportError(QKARCHIVE_ERR_NOTHINGTOADD, kWildcard);
  return S_FALSE;
}

// baseLength stays the same through the whole recursion and cuts each full path down to its entry
// name. For "C:\data\docs" it is 8, the length of "C:\data\": the folder is named "docs\" and a
// file in it "docs\a.txt". root also stays the top folder, so a link is judged against the whole
// tree.
HRESULT CArchive2::AddTree(LPCWSTR folder, size_t baseLength, LPCWSTR root) {
  WCHAR name[MAX_PATH], inside[MAX_PATH];
  if (!Concat(name, MAX_PATH, folder + baseLength, u"\\") || !Concat(inside, MAX_PATH, folder, u"\\"))
    return QK_E_BADFILENAME;
  // The folder's entry is written before those of its contents, and its name ends in '\'.
  HRESULT hr = AddDirectory(folder, folder[baseLength] ? name : u"");
  // Only failures end the tree. S_FALSE, say for a folder entry that is kept, still lets the files
  // below be added.
  if (FAILED(hr)) return hr;
  return ForEachItem(inside, root, [&](const FoundItem& item) -> HRESULT {
    if (item.folder) return AddTree(item.path, baseLength, root);
    return AddFile(item.path, item.path + baseLength);
  });
}

HRESULT CArchive2::AddWildcard(LPCWSTR folder, LPCWSTR pattern, LPCWSTR root) {
  const size_t baseLength = qkwcslen(folder);
  int matched = 0;
  HRESULT hr = ForEachItem(folder, root, [&](const FoundItem& item) -> HRESULT {
    // The pattern is matched against the folder's direct items only. With the recurse flag, "doc*"
    // takes a folder "docs" whole, including files whose own names don't match.
    if (!qk::ArchivePatternMatches(pattern, item.name)) return S_OK;
    if (item.folder && !(m_addFlags & QKARCHIVE_ADD_RECURSE)) return S_OK;
    // Counts what was selected, not what was written: a file whose old entry is kept still
    // prevents the nothing-to-add report.
    ++matched;
    // A matching folder becomes the root of its own tree, so links inside it must lead to files
    // below that folder, not just below the searched one.
    return item.folder ? AddTree(item.path, baseLength, item.path) : AddFile(item.path, item.name);
  });
  if (SUCCEEDED(hr) && !matched) {
    ReportError(QKARCHIVE_ERR_NOTHINGTOADD, u"AddWildcard");
    return S_FALSE;
  }
  return hr;
}

// Mode 2: an entry of the name already in the archive is asked about. S_OK to add, S_FALSE to
// keep the old entry, or the cancel.
HRESULT CArchive2::AskReplaceEntry(LPCWSTR name) {
  // The name lookup stands last, so the archive is searched only when an answer could matter.
  // Replacing needs no work here: CopyKeptEntries leaves out an old entry whose name a new one
  // has.
  if (m_mode != QKARCHIVE_MODE_APPEND || !m_progress || (m_addFlags & QKARCHIVE_ADD_NOASK) || m_end.entries == 0 ||
      !IsEntryInArchive(name))
    return S_OK;
  const LONG answer = AskQuestion(QKARCHIVE_NOTIFY_ASKREPLACE, name);
  if (answer == QKARCHIVE_ANSWER_KEEP) return S_FALSE;
  if (answer == QK_E_CANCELLED) return QK_E_CANCELLED;
  // Any status other than keep and cancel lets the add go on.
  return S_OK;
}

HRESULT CArchive2::AddDirectory(LPCWSTR path, LPCWSTR name) {
  static const WCHAR kLabel[] = u"AddDirectory";
  if (!name[0]) {
    ReportError(QKARCHIVE_ERR_INVALIDARG, kLabel, path);
    // A success code, so the walk in AddTree goes on without an entry for this folder.
    return S_FALSE;
  }
  HRESULT hr = AskReplaceEntry(name);
  if (hr != S_OK) return hr;
  // Zeroed, so both sizes, both CRC-32 values and the second text's length stay 0: a folder entry
  // is a header and a name with no data behind them.
  QkArchiveEntryRecord r = {};
  r.header.signature = QKARCHIVE_LOCAL_SIGNATURE;
  r.header.method = DWORD(m_method);
  r.header.level = DWORD(m_level);
  // A folder entry carries the time of the add, not the folder's own.
  GetSystemTimeAsFileTime(&r.header.time);
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) attributes = FILE_ATTRIBUTE_DIRECTORY;
  if (m_addFlags & QKARCHIVE_ADD_NOREADONLY) attributes &= ~FILE_ATTRIBUTE_READONLY;
  r.header.attributes = attributes;
  lstrcpynW(r.name, name, int(kTextMax) + 1);
  // Counted after the copy, because lstrcpynW may have cut the name; the length in the header must
  // fit the characters written behind it.
  r.header.nameLength = DWORD(qkwcslen(r.name));
  // Offsets count from the end of the stub, so each write adds m_stubSize to get the file
  // position.
  r.localOffset = m_writeOffset;
  // Written first, listed then: a listed entry always has its header.
  if (!WriteAllAt(m_output, m_stubSize + m_writeOffset, &r.header, sizeof r.header) ||
      !WriteAll(m_output, r.name, r.header.nameLength * sizeof(WCHAR))) {
    ReportError(QKARCHIVE_ERR_WRITE, kLabel);
    return QK_E_FILEWRITE;
  }
  if (FAILED(QkList_AllocAndInsertItem(m_list, &r, sizeof r, -1, nullptr))) {
    ReportError(QKARCHIVE_ERR_MEMORY, u"AddCentralDirectory");
    return E_OUTOFMEMORY;
  }
  // Two bytes per character: "docs\" takes 64 + 2 * 5 = 74 bytes. The offset moves only once the
  // entry is listed, so after a failure the next entry overwrites this one.
  m_writeOffset += LONGLONG(sizeof r.header) + 2 * LONGLONG(r.header.nameLength);
  ++m_entriesWritten;
  return S_OK;
}

HRESULT CArchive2::AddFile(LPCWSTR path, LPCWSTR name) {
  static const WCHAR kLabel[] = u"AddFile";
  if (!name[0]) return S_OK;
  // Refused here because the copy below would cut the name and store the file under a different
  // one.
  if (qkwcslen(name) > kTextMax) {
    ReportError(QKARCHIVE_ERR_INVALIDARG, kLabel, path);
    return QK_E_BADFILENAME;
  }
  HRESULT hr = AskReplaceEntry(name);
  if (hr != S_OK) return hr;
  // Other programs may go on writing to the file while it is read, so its size is taken once below
  // and the data loops go by that number. What is appended meanwhile is not stored.
  HANDLE file = OpenForReading(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (file == INVALID_HANDLE_VALUE) {
    ReportError(QKARCHIVE_ERR_OPEN, kLabel, path);
    return QK_E_FILECREATE;
  }
  QkArchiveEntryRecord r = {};
  r.header.signature = QKARCHIVE_LOCAL_SIGNATURE;
  r.header.method = DWORD(m_method);
  r.header.level = DWORD(m_level);
  const LONGLONG size = FileSize(file);
  if (!GetFileTime(file, nullptr, nullptr, &r.header.time) || size < 0) {
    CloseHandle(file);
    ReportError(QKARCHIVE_ERR_TIMES, kLabel, path);
    return QK_E_BADFORMAT;
  }
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) attributes = FILE_ATTRIBUTE_NORMAL;
  if (m_addFlags & QKARCHIVE_ADD_NOREADONLY) attributes &= ~FILE_ATTRIBUTE_READONLY;
  r.header.attributes = attributes;
  r.header.size = size;
  lstrcpynW(r.name, name, int(kTextMax) + 1);
  r.header.nameLength = DWORD(qkwcslen(r.name));
  r.localOffset = m_writeOffset;
  const LONGLONG headerAt = m_stubSize + r.localOffset;
  // The header goes out with its CRC-32 values and stored size still 0, since they are known only
  // after the data. The write reserves the space and leaves the file position where the data
  // belongs.
  if (!WriteAllAt(m_output, headerAt, &r.header, sizeof r.header) ||
      !WriteAll(m_output, r.name, r.header.nameLength * sizeof(WCHAR))) {
    CloseHandle(file);
    ReportError(QKARCHIVE_ERR_WRITE, kLabel);
    return QK_E_FILEWRITE;
  }
  // Now stands at the start of the data. StoreData and DeflateData don't use it; they write on
  // from the file position.
  m_writeOffset += LONGLONG(sizeof r.header) + 2 * LONGLONG(r.header.nameLength);
  if (m_progress) {
    m_progress->SetItemName(r.name);
    m_progress->OnNotify(QKARCHIVE_NOTIFY_COMPRESS);
  }
  hr = m_method == int(QKARCHIVE_METHOD_STORE) ? StoreData(file, size, &r.header) : DeflateData(file, size, &r.header);
  CloseHandle(file);
  if (m_progress) m_progress->OnNotify(QKARCHIVE_NOTIFY_DATADONE);
  // The two CRC-32 values and the stored size into the header.
  if (SUCCEEDED(hr) && !WriteAllAt(m_output, headerAt + offsetof(QkArchiveLocalHeader, storedCrc), &r.header.storedCrc,
                                   16)) {
    ReportError(QKARCHIVE_ERR_WRITE, kLabel);
    hr = QK_E_FILEWRITE;
  }
  // Listed last, so the directory made from this list has no entry whose data or header is
  // incomplete.
  if (SUCCEEDED(hr) && FAILED(QkList_AllocAndInsertItem(m_list, &r, sizeof r, -1, nullptr))) {
    ReportError(QKARCHIVE_ERR_MEMORY, u"AddCentralDirectory");
    hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) {
    // What follows goes where this entry began; Close cuts the output behind its end record.
    m_writeOffset = r.localOffset;
    return hr;
  }
  // With "a.txt" as the first entry and 1000 stored bytes, the offset goes from 0 to 64 + 10 = 74
  // and then to 1074, where the next entry begins.
  m_writeOffset += r.header.storedSize;
  ++m_entriesWritten;
  return S_OK;
}

HRESULT CArchive2::StoreData(HANDLE file, LONGLONG size, QkArchiveLocalHeader* header) {
  static const WCHAR kLabel[] = u"NoCompressFile";
  auto* buffer = static_cast<BYTE*>(GlobalAlloc(GMEM_FIXED, kCopyChunk));
  if (!buffer) {
    ReportError(QKARCHIVE_ERR_MEMORY, kLabel);
    return E_OUTOFMEMORY;
  }
  // One value is taken before each write and one after it, over the same buffer, so for stored
  // data the two come out equal.
  uLong crcRead = crc32(0, nullptr, 0), crcWritten = crcRead;
  HRESULT hr = S_OK;
  // An empty file skips the loop and keeps the starting CRC-32 and a stored size of 0.
  for (LONGLONG left = size; left > 0;) {
    const DWORD n = DWORD(std::min<LONGLONG>(left, kCopyChunk));
    if (!ReadAll(file, buffer, n)) {
      ReportError(QKARCHIVE_ERR_READ, kLabel);
      hr = QK_E_FILEREAD;
      break;
    }
    crcRead = crc32(crcRead, buffer, n);
    if (!WriteAll(m_output, buffer, n)) {
      ReportError(QKARCHIVE_ERR_WRITE, kLabel);
      hr = QK_E_FILEWRITE;
      break;
    }
    crcWritten = crc32(crcWritten, buffer, n);
    left -= n;
    if (m_progress) {
      const LONG status = m_progress->CheckStatus();
      // A negative status, such as a cancel, ends the copy. The chunk already written is given up
      // when AddFile sets the write offset back.
      if (status < 0) {
        hr = status;
        break;
      }
      m_progress->AddBytes(n);
    }
  }
  GlobalFree(buffer);
  header->crc = DWORD(crcRead);
  header->storedCrc = DWORD(crcWritten);
  // Also set after a failure, where it has no effect because AddFile then drops the record.
  header->storedSize = size;
  return hr;
}

HRESULT CArchive2::DeflateData(HANDLE file, LONGLONG size, QkArchiveLocalHeader* header) {
  static const WCHAR kLabel[] = u"CompressZipFile";
  z_stream zs = {};
  // Negative window bits make zlib write raw deflate data without its own header and checksum; the
  // entry's CRC-32 values take their place.
  const int init = deflateInit2(&zs, m_level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (init == Z_STREAM_ERROR) {  // a level outside -1 to 9
    ReportError(QKARCHIVE_ERR_INVALIDARG, kLabel);
    return E_INVALIDARG;
  }
  if (init != Z_OK) {
    ReportError(QKARCHIVE_ERR_MEMORY, kLabel);
    return E_OUTOFMEMORY;
  }
  auto* in = static_cast<BYTE*>(GlobalAlloc(GMEM_FIXED, kCopyChunk));
  auto* out = static_cast<BYTE*>(GlobalAlloc(GMEM_FIXED, kDeflateOut));
  HRESULT hr = S_OK;
  // No return here: the loops are skipped through hr, and deflateEnd and the frees below still
  // run.
  if (!in || !out) {
    ReportError(QKARCHIVE_ERR_MEMORY, kLabel);
    hr = E_OUTOFMEMORY;
  }
  // crc runs over the file's bytes, storedCrc over the deflated ones, so stored data can be
  // validated without inflating it.
  uLong crc = crc32(0, nullptr, 0), storedCrc = crc;
  LONGLONG stored = 0;
  // Runs deflate over what is in zs until it needs more input (or, finishing, until the end),
  // writing what it gives.
  auto pump = [&](int flush) -> HRESULT {
    for (;;) {
      zs.next_out = out;
      zs.avail_out = kDeflateOut;
      const int r = deflate(&zs, flush);
      if (r == Z_MEM_ERROR) {
        ReportError(QKARCHIVE_ERR_MEMORY, kLabel);
        return E_OUTOFMEMORY;
      }
      // Z_BUF_ERROR is let through: it says only that this call could make no progress, which is
      // normal when the previous call used up the input and filled the output exactly.
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
        ReportError(flush == Z_FINISH ? QKARCHIVE_ERR_READ : QKARCHIVE_ERR_WRITE, kLabel);
        return QK_E_FILEWRITE;
      }
      const DWORD produced = kDeflateOut - zs.avail_out;
      if (!WriteAll(m_output, out, produced)) {
        ReportError(QKARCHIVE_ERR_WRITE, kLabel);
        return QK_E_FILEWRITE;
      }
      storedCrc = crc32(storedCrc, out, produced);
      stored += produced;
      // While feeding, unused room in the output shows that deflate holds nothing more to hand out
      // now; a full buffer may mean more is waiting, so the loop goes on. Finishing ends only at
      // Z_STREAM_END. This must stand before the test below, which would take the harmless
      // Z_BUF_ERROR for a failure.
      if (flush == Z_FINISH ? r == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) return S_OK;
      if (r == Z_BUF_ERROR && produced == 0) {  // no progress possible
        ReportError(QKARCHIVE_ERR_WRITE, kLabel);
        return QK_E_FILEWRITE;
      }
    }
  };
  for (LONGLONG left = size; SUCCEEDED(hr) && left > 0;) {
    const DWORD n = DWORD(std::min<LONGLONG>(left, kCopyChunk));
    if (!ReadAll(file, in, n)) {
      ReportError(QKARCHIVE_ERR_READ, kLabel);
      hr = QK_E_FILEREAD;
      break;
    }
    if (m_progress) {
      const LONG status = m_progress->CheckStatus();
      if (status < 0) {
        hr = status;
        break;
      }
      // Counts uncompressed bytes, the same measure as the size given to BeginItem.
      m_progress->AddBytes(n);
    }
    crc = crc32(crc, in, n);
    zs.next_in = in;
    zs.avail_in = n;
    hr = pump(Z_NO_FLUSH);
    left -= n;
  }
  if (SUCCEEDED(hr)) {
    // Finishing drains what deflate still holds. It also runs for an empty file, whose stored size
    // is therefore not 0: a deflate stream needs an end mark.
    zs.next_in = in;
    zs.avail_in = 0;
    hr = pump(Z_FINISH);
  }
  deflateEnd(&zs);
  if (in) GlobalFree(in);
  if (out) GlobalFree(out);
  header->crc = DWORD(crc);
  header->storedCrc = DWORD(storedCrc);
  header->storedSize = stored;
  return hr;
}

// Mode 2 at Close: every old entry whose name no new entry has is copied behind the new ones.
HRESULT CArchive2::CopyKeptEntries() {
  // Fixed before copying, since each kept entry joins the same list. Old entries are compared with
  // the new ones only, so two old entries sharing a name are both kept.
  const INT added = m_list->itemCount;
  auto isNew = [&](LPCWSTR name) {
    // Fetched on each call, so an insertion that moves the array can't leave an old pointer in
    // use.
    auto** items = reinterpret_cast<QkArchiveEntryRecord**>(m_list->items);
    for (INT i = 0; i < added; ++i)
      if (!lstrcmpiW(items[i]->name, name)) return true;
    return false;
  };
  QkArchiveDirEntry e;
  HRESULT hr;
  // The extra pass over the directory only adds up the bytes for the progress item. Sizes that are
  // negative or would overflow the sum are left out of it; the copying pass decides what is an
  // error.
  if (m_progress) {
    LONGLONG total = 0;
    for (hr = FindFirstCentralDirectory(&e); hr == S_OK; hr = FindNextCentralDirectory(&e))
      if (!isNew(e.name) && e.record.storedSize > 0 && e.record.storedSize <= LLONG_MAX - total)
        total += e.record.storedSize;
    m_progress->BeginItem(u"Entries", total);
    m_progress->OnNotify(QKARCHIVE_NOTIFY_PHASE);
  }
  for (hr = FindFirstCentralDirectory(&e); hr == S_OK; hr = FindNextCentralDirectory(&e)) {
    if (isNew(e.name)) continue;
    const QkArchiveDirRecord& d = e.record;
    if (d.storedSize < 0 || d.localOffset < 0) return QK_E_BADFORMAT;
    QkArchiveEntryRecord r = {};
    r.header.signature = QKARCHIVE_LOCAL_SIGNATURE;
    // The 32 bytes from reserved1 on are laid out alike in both records: four DWORDs, the time and
    // the two CRC-32 values. The attributes lie at different offsets (52 and 68), so they are
    // copied by name.
    std::memcpy(&r.header.reserved1, &d.reserved1, 32);
    r.header.storedSize = d.storedSize;
    r.header.size = d.size;
    r.header.attributes = d.attributes;
    lstrcpynW(r.name, e.name, int(kTextMax) + 1);
    lstrcpynW(r.second, e.second, int(kTextMax) + 1);
    // Counted from the texts as they will be written, which may be shorter than the lengths in the
    // old record.
    r.header.nameLength = DWORD(qkwcslen(r.name));
    r.header.secondLength = DWORD(qkwcslen(r.second));
    r.localOffset = m_writeOffset;
    const LONGLONG texts = 2 * (LONGLONG(r.header.nameLength) + r.header.secondLength);
    if (!WriteAllAt(m_output, m_stubSize + m_writeOffset, &r.header, sizeof r.header) ||
        !WriteAll(m_output, r.name, r.header.nameLength * sizeof(WCHAR)) ||
        !WriteAll(m_output, r.second, r.header.secondLength * sizeof(WCHAR))) {
      ReportError(QKARCHIVE_ERR_WRITE, u"AddFile");
      return QK_E_FILEWRITE;
    }
    // The source position needs the old record's lengths, not the new ones. A 300-character name
    // was read cut to 259: the old data lies behind 600 bytes of name, the new data behind 518.
    const LONGLONG from =
        m_stubSize + d.localOffset + LONGLONG(sizeof r.header) + 2 * (LONGLONG(d.nameLength) + d.secondLength);
    // The data is copied as stored, without inflating, so the CRC-32 values taken over stay right.
    hr = BlockCopy(m_archive, from, m_output, m_stubSize + m_writeOffset + LONGLONG(sizeof r.header) + texts,
                   d.storedSize);
    if (FAILED(hr)) return hr;
    if (FAILED(QkList_AllocAndInsertItem(m_list, &r, sizeof r, -1, nullptr))) {
      ReportError(QKARCHIVE_ERR_MEMORY, u"AddCentralDirectory");
      return E_OUTOFMEMORY;
    }
    m_writeOffset += LONGLONG(sizeof r.header) + texts + d.storedSize;
    ++m_entriesWritten;
  }
  // The loop ends at the first code that isn't S_OK: a failure is passed on, a success code is the
  // directory's end.
  if (FAILED(hr)) return hr;
  if (m_progress) m_progress->OnNotify(QKARCHIVE_NOTIFY_DONE);
  return S_OK;
}

// ---- deleting -------------------------------------------------------------------------------------

LONG CArchive2::DeleteEntryFromArchive(LPCWSTR pattern, DWORD flags) {
  static const WCHAR kLabel[] = u"DeleteEntryFromArchive";
  if (!IsOpen() || m_mode != QKARCHIVE_MODE_DELETE) {
    ReportError(QKARCHIVE_ERR_NOTALLOWED, kLabel);
    return E_FAIL;
  }
  HRESULT hr = CheckPattern(pattern);
  if (FAILED(hr)) return hr;
  // Each call replaces the flags, so the last call's decide what Close reports.
  m_deleteFlags = flags;
  const bool exact = qk::IsExactArchivePattern(pattern);
  bool matched = false;
  QkArchiveDirEntry e;
  // Counts in step with the directory. Mark i belongs to directory entry i, and ApplyDeletions and
  // GetEntryDeleteStatus rely on that order.
  INT i = 0;
  for (hr = FindFirstCentralDirectory(&e); hr == S_OK; hr = FindNextCentralDirectory(&e), ++i) {
    const bool match = qk::ArchivePatternMatches(pattern, e.name);
    matched = matched || match;
    if (!m_deleteListMade) {
      // The first call: one mark per entry.
      QkArchiveDeleteRecord r = {match ? 1u : 0u, 0};
      if (FAILED(QkList_AllocAndInsertItem(m_list, &r, sizeof r, -1, nullptr))) {
        ReportError(QKARCHIVE_ERR_MEMORY, u"SubmitDeleteList");
        return E_OUTOFMEMORY;
      }
    } else if (match && i < m_list->itemCount) {
      // Later calls only set marks and never clear one, so the selections add up.
      reinterpret_cast<QkArchiveDeleteRecord**>(m_list->items)[i]->marked = 1;
      if (exact) break;
    }
  }
  if (FAILED(hr)) return hr;
  // Set only after a full walk, when the list has a mark for every entry.
  m_deleteListMade = true;
  return matched ? S_OK : S_FALSE;
}

int CArchive2::IsDeleteRequested() {
  // The mode test protects the cast: in the adding modes the same list holds QkArchiveEntryRecord
  // items.
  if (m_mode != QKARCHIVE_MODE_DELETE || !m_list) return 0;
  auto** items = reinterpret_cast<QkArchiveDeleteRecord**>(m_list->items);
  for (INT i = 0; i < m_list->itemCount; ++i)
    if (items[i]->marked) return 1;
  return 0;
}

void CArchive2::AbortDeletionProcess() {
  if (m_mode != QKARCHIVE_MODE_DELETE || !m_list) return;
  auto** items = reinterpret_cast<QkArchiveDeleteRecord**>(m_list->items);
  // Clears the marks but keeps the list, which later calls need with one mark per entry. With none
  // set, ApplyDeletions has nothing to do.
  for (INT i = 0; i < m_list->itemCount; ++i) items[i]->marked = 0;
}

int CArchive2::GetEntryDeleteStatus(int index) {
  if (m_mode != QKARCHIVE_MODE_DELETE || !m_list || index < 0 || index >= m_list->itemCount) return 0;
  return int(reinterpret_cast<QkArchiveDeleteRecord**>(m_list->items)[index]->marked);
}

// Mode 3 at Close: the unmarked entries and their directory records are copied to the output.
HRESULT CArchive2::ApplyDeletions() {
  static const WCHAR kLabel[] = u"SubmitDeleteList";
  // Without a mark nothing is written and m_modified stays as it is.
  if (!IsDeleteRequested()) return S_OK;
  auto** marks = reinterpret_cast<QkArchiveDeleteRecord**>(m_list->items);
  QkArchiveDirEntry e;
  HRESULT hr;
  INT i = 0, removed = 0;
  bool begun = false;
  for (hr = FindFirstCentralDirectory(&e); hr == S_OK; hr = FindNextCentralDirectory(&e), ++i) {
    // More directory entries than marks means the two are out of step, and any further choice
    // would hit the wrong entry.
    if (i >= m_list->itemCount) {
      ReportError(QKARCHIVE_ERR_MEMORY, kLabel);
      return E_FAIL;
    }
    if (marks[i]->marked) {
      if (m_progress) {
        m_progress->SetItemName(e.name);
        m_progress->OnNotify(QKARCHIVE_NOTIFY_REMOVE);
      }
      marks[i]->newOffset = -1;
      ++removed;
      continue;
    }
    if (!begun && m_progress && !(m_deleteFlags & QKARCHIVE_DELETE_NOITEM)) {
      m_progress->BeginItem(u"Entries", 0);
      m_progress->OnNotify(QKARCHIVE_NOTIFY_PHASE);
    }
    begun = true;
    const QkArchiveDirRecord& d = e.record;
    // Halving the limit leaves room for the header and texts in the sums below, so they can't
    // overflow.
    if (d.storedSize < 0 || d.localOffset < 0 || d.storedSize > LLONG_MAX / 2 || d.localOffset > LLONG_MAX / 2)
      return QK_E_BADFORMAT;
    const LONGLONG length =
        LONGLONG(sizeof(QkArchiveLocalHeader)) + 2 * (LONGLONG(d.nameLength) + d.secondLength) + d.storedSize;
    // Kept entries close up over the gaps. With lengths 100, 200 and 300 and the middle one
    // marked, the new offsets are 0, -1 and 100, and the directory begins at 400.
    marks[i]->newOffset = m_writeOffset;
    // Header, texts and data go over in one piece: the local header holds no offset, so nothing in
    // it changes.
    hr = BlockCopy(m_archive, m_stubSize + d.localOffset, m_output, m_stubSize + m_writeOffset, length);
    if (FAILED(hr)) return hr;
    m_writeOffset += length;
  }
  if (FAILED(hr)) return hr;
  // The directory records of the kept entries, pointing to where their entries now lie.
  const LONGLONG directoryOffset = m_writeOffset;
  DWORD kept = 0;
  i = 0;
  // A second walk, because the directory lies behind all the entries and its records need the
  // offsets found in the first.
  for (hr = FindFirstCentralDirectory(&e); hr == S_OK && i < m_list->itemCount;
       hr = FindNextCentralDirectory(&e), ++i) {
    if (marks[i]->marked) continue;
    QkArchiveDirRecord d = e.record;
    d.localOffset = marks[i]->newOffset;
    // Directory records carry three texts; the local entries measured above have two.
    const LONGLONG texts = 2 * (LONGLONG(d.nameLength) + d.secondLength + d.thirdLength);
    if (!WriteAllAt(m_output, m_stubSize + m_writeOffset, &d, sizeof d)) {
      ReportError(QKARCHIVE_ERR_WRITE, u"AddCentralDirectory");
      return QK_E_FILEWRITE;
    }
    // The texts come from the file, not from e, whose copies are cut to 259 characters.
    // m_dirRecord is the position of the record just read, so this must run before the next
    // FindNextCentralDirectory.
    hr = BlockCopy(m_archive, m_dirRecord + LONGLONG(sizeof d), m_output, m_stubSize + m_writeOffset + LONGLONG(sizeof d),
                   texts);
    if (FAILED(hr)) return hr;
    m_writeOffset += LONGLONG(sizeof d) + texts;
    ++kept;
  }
  if (FAILED(hr)) return hr;
  m_entriesWritten = kept;
  hr = WriteEndOfCentralDirectory(directoryOffset, m_writeOffset - directoryOffset, kept);
  // Set last, so a rewrite that failed on the way isn't marked as a change.
  if (SUCCEEDED(hr) && removed > 0) m_modified = true;
  return hr;
}
