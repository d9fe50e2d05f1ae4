// File-system queries and operations.
#include "base/qkfileops.h"

#include "base/qkformat.h"
#include "base/qkpath.h"
#include "base/qkregutil.h"
#include "base/qkresult.h"
#include "base/qkwin32err.h"
#include "platform/qkwin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The host path of a path in the system's syntax (empty for a null path).
std::string NativePath(LPCWSTR path) {
  // The first call only measures. Its result counts the terminating 0, so the string gets one
  // character less and the second call writes the terminator into the string's own closing slot.
  const DWORD needed = path ? QkPlat_ToNativePath(path, nullptr, 0) : 0;
  if (!needed) return std::string();
  std::string native(needed - 1, '\0');
  QkPlat_ToNativePath(path, native.data(), needed);
  return native;
}

// Both the reader and the writer of shared folder paths use this machine-wide key, so a change
// here moves both together.
constexpr const char16_t* kSharedInfoKey = u"Software\\Quenlo Media\\Shared Information";

// Texts shown to the user. They are English here; they belong to the localized string tables.
enum class Text { NoMegabytes, Megabytes, Gigabytes, Bytes, B, KB, MB, GB, TB, PB, EB, OverYB };
// The megabyte and gigabyte texts go to QkPrintF with an int, while those with "%1" go to
// QkComposeStr with a number already turned into text. The two placeholder styles can't be
// exchanged.
LPCWSTR UiText(Text id) {
  switch (id) {
    case Text::NoMegabytes: return u"-- Megabytes";
    case Text::Megabytes: return u"$.1z Megabytes";
    case Text::Gigabytes: return u"$.1z Gigabytes";
    case Text::Bytes: return u"%1 bytes";
    case Text::B: return u"%1 B";
    case Text::KB: return u"%1 KB";
    case Text::MB: return u"%1 MB";
    case Text::GB: return u"%1 GB";
    case Text::TB: return u"%1 TB";
    case Text::PB: return u"%1 PB";
    case Text::EB: return u"%1 EB";
    case Text::OverYB: return u"> 9 YB";
  }
  return u"";
}

bool IsSep(WCHAR c) { return c == u'\\' || c == u'/'; }
bool EndsWithSep(const std::u16string& s) { return !s.empty() && IsSep(s.back()); }
// "C:\a" becomes "C:\a\", a path that already ends in either kind of slash stays as it is, and a
// null or empty folder becomes a lone "\".
std::u16string WithSlash(LPCWSTR folder) {
  std::u16string s = folder ? folder : u"";
  if (!EndsWithSep(s)) s += u'\\';
  return s;
}
// Matches exactly "." and ".."; names such as ".a" or "..." are ordinary entries.
bool IsDots(LPCWSTR name) { return name[0] == u'.' && (!name[1] || (name[1] == u'.' && !name[2])); }

// The device of the file system holding the path, or of its nearest existing parent.
bool DeviceOf(LPCWSTR path, dev_t* device) {
  std::string native = NativePath(path);
  for (;;) {
    struct stat st {};
    if (!native.empty() && stat(native.c_str(), &st) == 0) {
      *device = st.st_dev;
      return true;
    }
    while (!native.empty() && native.back() == '/') native.pop_back();
    // Cuts off the last component and tries again: /a/b becomes /a, then /, where the size of 1
    // keeps the root slash. Once no slash is left the walk ends with false, so the loop can't run
    // forever.
    size_t slash = native.rfind('/');
    if (slash == std::string::npos) return false;
    native.resize(slash == 0 ? 1 : slash);
  }
}

// Walks the entries of folder\pattern without "." and ".."; fn(fullPath, findData) returns false
// to stop. False when the folder cannot be searched.
template <class Fn>
bool ForEachEntry(const std::u16string& folderWithSlash, LPCWSTR pattern, Fn fn) {
  std::u16string query = folderWithSlash + pattern;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(query.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    // In a do-while loop, continue jumps to the condition, so FindNextFileW still advances past
    // the skipped entry.
    if (IsDots(data.cFileName)) continue;
    std::u16string path = folderWithSlash + data.cFileName;
    // A stop asked for by fn still makes ForEachEntry return true. Callers that need the reason
    // keep it in a captured variable, as MoveFolderTree does with stop.
    if (!fn(path, data)) break;
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return true;
}

// The tree walks also ask IsSymbolicLink before they descend, because a linked folder must not be
// treated as part of the tree.
bool IsFolderEntry(const WIN32_FIND_DATAW& data) { return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// Gives the free or total space in units of divisor bytes, rounded down; a divisor of 0 leaves
// plain bytes. 0 stands for a null path or a missing root as well as for a full disk.
DWORD DiskSpace(LPCWSTR path, DWORD divisor, bool total) {
  if (!path) return 0;
  WCHAR root[MAX_PATH] = {};
  QkGetRootPathFromFilePath(path, root, MAX_PATH);
  if (!root[0] || GetFileAttributesW(root) == INVALID_FILE_ATTRIBUTES) return 0;
  // Drops the file name, so "C:\a\b.txt" asks about "C:\a\". A folder passed without a trailing
  // slash is likewise answered through its parent.
  WCHAR drive[MAX_PATH] = {}, dir[MAX_PATH] = {}, folder[MAX_PATH] = {};
  _wsplitpath_s(path, drive, MAX_PATH, dir, MAX_PATH, nullptr, 0, nullptr, 0);
  _wmakepath_s(folder, MAX_PATH, drive, dir, nullptr, nullptr);
  ULARGE_INTEGER available = {}, size = {};
  // When the query fails on a network root (two leading slashes), the result is 0xFFFFFFFF for
  // unknown, which QkFormatDiskFreeSpace shows as dashes and the space check in QkMoveFolder lets
  // pass. On other roots a failure counts as no space.
  if (!GetDiskFreeSpaceExW(folder, &available, &size, nullptr))
    return (IsSep(root[0]) && IsSep(root[1])) ? 0xFFFFFFFFu : 0;
  ULONGLONG bytes = total ? size.QuadPart : available.QuadPart;
  if (divisor) bytes /= divisor;
  // Clamps instead of wrapping: 5 GiB with divisor 0 is 5368709120, above the DWORD range, and
  // comes back as 0xFFFFFFFF.
  return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : (DWORD)bytes;
}

// Packs the last write time with the DOS date in the high word and the time in the low word, so a
// later time compares greater as a number. 15 March 2024, 10:30:20 gives date 0x586F and time
// 0x53CA, together 0x586F53CA. The result is 0 when the file can't be opened.
DWORD DosDateTime(LPCWSTR path, bool local) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  FILETIME written = {}, localTime = {};
  WORD date = 0, time = 0;
  if (GetFileTime(file, nullptr, nullptr, &written)) {
    if (local) FileTimeToLocalFileTime(&written, &localTime);
    else localTime = written;
    FileTimeToDosDateTime(&localTime, &date, &time);
  }
  CloseHandle(file);
  return ((DWORD)date << 16) | time;
}

// Returns the length written, or 0 for a null dest. No buffer size is passed, so the caller must
// provide room for the longest text.
int ByteSizeText(LONGLONG bytes, LPWSTR dest, bool space, bool bytesUnit) {
  if (!dest) return 0;
  if (bytes < 1024) return wsprintfW(dest, bytesUnit ? u"%d bytes" : u"%d", (int)bytes);
  double value;
  LPCWSTR format;
  // The units mix 1024 and 1000: one KB is 1024 bytes, but one MB is 1000 of those (1024000) and
  // one GB is 1000 such MB. 2048000 bytes therefore give the value 2.0 in MB, and each limit is
  // the point where the next unit reaches 1.
  if (bytes < 1024000) {
    value = (double)bytes / 1024.0;
    if (value < 0.01) value = 0.01;
    format = space ? u"$.2f KB" : u"$.2fKB";
  } else if (bytes < 1024000000) {
    value = (double)bytes / 1024000.0;
    format = space ? u"$.2f MB" : u"$.2fMB";
  } else {
    value = (double)bytes / 1024000000.0;
    format = space ? u"$.2f GB" : u"$.2fGB";
  }
  return QkPrintF(dest, format, value);
}

// Must run before another API call can replace the last error. A code that translates to a success
// value becomes E_FAIL, so the caller can't take the failure for a success.
HRESULT FailFromLastError() {
  HRESULT hr = QkErrorHandler_TranslateWin32Error(GetLastError());
  return FAILED(hr) ? hr : E_FAIL;
}

// The text must not be null. Failing to open the key and failing to write the value both return
// QK_E_NEEDADMIN, since writing below HKEY_LOCAL_MACHINE normally takes administrator rights.
HRESULT SetSharedValue(LPCWSTR valueName, LPCWSTR text) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSharedInfoKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return QK_E_NEEDADMIN;
  // The registry wants the size in bytes with the terminator: "C:\X" has 4 characters and is
  // stored as (4 + 1) * 2 = 10 bytes.
  LSTATUS status = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                  (DWORD)(lstrlenW(text) + 1) * 2);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? S_OK : QK_E_NEEDADMIN;
}

// A kind other than 0 falls to the second name here and in KindDefaultName, so the public
// functions reject values besides 0 and 1 before they call either.
LPCWSTR KindValueName(int kind) { return kind == 0 ? u"ZorvathThemesFolder" : u"AudioTransitionsFolder"; }
LPCWSTR KindDefaultName(int kind) { return kind == 0 ? u"Zorvath Themes" : u"Divuv Ezarezerari"; }

// Moves (mode 0), copies (mode 1) or tests (mode 2) the entries of a tree.
enum { kMove = 0, kCopy = 1, kTest = 2 };
// One instance is passed by reference through the whole recursion, so the count and the bytes done
// add up across subfolders. count and progress may be null.
struct TreeWalk {
  int mode;
  DWORD* count;
  ULONGLONG* done;
  // Used as a divisor for the percentage in copy mode, so it must not be 0; QkMoveFolder passes 1
  // in that case.
  ULONGLONG total;
  QkMoveFolderProgressFn progress;
  void* context;
};

// Copies a symbolic link as a link (what it points to stays where it is).
bool CopyLink(const std::u16string& from, const std::u16string& to) {
  std::string source = NativePath(from.c_str()), target = NativePath(to.c_str());
  char buffer[4096];
  // readlink doesn't terminate its result, so one byte of the buffer is held back for the 0 added
  // below.
  ssize_t n = readlink(source.c_str(), buffer, sizeof(buffer) - 1);
  if (n < 0) return false;
  buffer[n] = 0;
  // symlink fails when the name exists, so an earlier file or link is removed first. The result is
  // ignored because usually there is nothing to remove.
  unlink(target.c_str());
  return symlink(buffer, target.c_str()) == 0;
}

// Works through one folder level and calls itself for subfolders. Two results are kept apart:
// recorded holds the first failure while the walk goes on with the other entries, and stop ends
// the whole walk at once.
HRESULT MoveFolderTree(const std::u16string& source, const std::u16string& destination, TreeWalk& walk) {
  HRESULT recorded = S_OK;
  std::u16string src = WithSlash(source.c_str()), dst = WithSlash(destination.c_str());
  if (src.size() >= MAX_PATH || dst.size() >= MAX_PATH) return QK_E_FILEWRITE;
  HRESULT stop = S_OK;
  ForEachEntry(src, u"*.*", [&](const std::u16string& from, const WIN32_FIND_DATAW& data) {
    std::u16string to = dst + data.cFileName;
    if (from.size() >= MAX_PATH || to.size() >= MAX_PATH) {
      if (recorded == S_OK) recorded = QK_E_FILEWRITE;
      return true;
    }
    // Links are sorted out before folders. A link to a folder is thereby handled as a single
    // entry, and the walk neither leaves the tree nor runs in a circle.
    const bool link = qkfileops::IsSymbolicLink(from.c_str());
    if (link || !IsFolderEntry(data)) {
      if (walk.mode == kTest) {
        if (link) return true;
        // Sharing nothing but deletion makes this open fail while another handle is reading or
        // writing the file. Other failures to open, such as missing rights, are reported as in use
        // too.
        HANDLE file = CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
          stop = QK_E_FILESINUSE;
          return false;
        }
        CloseHandle(file);
        return true;
      }
      bool ok;
      // An existing target is replaced in each of the three branches, so moving into a folder that
      // already has content merges the two and the source wins.
      if (walk.mode == kMove) ok = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED);
      else if (link) ok = CopyLink(from, to);
      else ok = CopyFileW(from.c_str(), to.c_str(), FALSE);
      if (!ok) {
        if (recorded == S_OK) recorded = QK_E_FILEWRITE;
        return true;
      }
      if (walk.count) ++*walk.count;
      if (walk.mode == kCopy && walk.progress) {
        if (!link) {
          // Opened with no access rights, which is enough to ask for the size. The bytes are
          // counted from the finished copy; a link adds nothing.
          HANDLE file = CreateFileW(to.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
          if (file != INVALID_HANDLE_VALUE) {
            LARGE_INTEGER size = {};
            if (GetFileSizeEx(file, &size)) *walk.done += (ULONGLONG)size.QuadPart;
            CloseHandle(file);
          }
        }
        // With 50 of 200 bytes done this is 25. The total was measured before the copy began, so
        // files that grew since could push the value past 100; the limits below keep the
        // callback's range.
        double percent = (double)*walk.done * 100.0 / (double)walk.total;
        if (percent < 0) percent = 0;
        if (percent > 100) percent = 100;
        // A failing code from the callback means cancel, whatever its value. What has been copied
        // by then stays in the destination.
        if (FAILED(walk.progress(walk.context, percent, from.c_str()))) {
          stop = QK_E_CANCELLED;
          return false;
        }
      }
      return true;
    }
    // The test mode must leave the disk as it is, so it creates no folders. When creation fails
    // the subfolder is still visited, and the first error is the one kept.
    if (walk.mode != kTest && !QkCreateDirectory(to.c_str())) {
      if (recorded == S_OK) recorded = QK_E_FILEWRITE;
    }
    HRESULT hr = MoveFolderTree(from + u'\\', to + u'\\', walk);
    // A cancellation passes up through every level, and so does the first failure in test mode.
    // Other failures are recorded below, and the next entry follows.
    if (hr == QK_E_CANCELLED || (walk.mode == kTest && FAILED(hr))) {
      stop = hr;
      return false;
    }
    if (FAILED(hr) && recorded == S_OK) recorded = hr;
    return true;
  });
  if (FAILED(stop)) return stop;
  // Subfolders finish first, so a folder is empty by the time it is removed. A failure further
  // down comes up through recorded and keeps each folder above it in place.
  if (walk.mode == kMove && recorded == S_OK) RemoveDirectoryW(source.c_str());
  return recorded;
}

// Adds up the file sizes below the folder. Linked folders aren't entered, which avoids endless
// circles and bytes that lie outside the tree; a folder that can't be searched adds 0.
ULONGLONG DirectorySize(const std::u16string& folder) {
  ULONGLONG total = 0;
  ForEachEntry(WithSlash(folder.c_str()), u"*.*", [&](const std::u16string& path, const WIN32_FIND_DATAW& data) {
    if (IsFolderEntry(data)) {
      if (!qkfileops::IsSymbolicLink(path.c_str())) total += DirectorySize(path);
    } else {
      // Joins the two halves of the size: high 1 and low 5 give 4294967301.
      total += ((ULONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    }
    return true;
  });
  return total;
}

}  // namespace

namespace qkfileops {

bool IsSymbolicLink(LPCWSTR path) {
  if (!path) return false;
  // lstat follows a link when its path ends in a slash, so trailing slashes are trimmed first:
  // "link/" is tested as "link". The root "/" keeps its slash.
  std::string native = NativePath(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  struct stat st {};
  return lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool LeadsToFileInside(LPCWSTR path, LPCWSTR folder) {
  if (!path || !folder) return false;
  // realpath resolves links and ".." on both sides, which is what makes the text comparison below
  // meaningful. It returns null for a path that doesn't exist, so the answer is then false. The
  // strings it allocates are freed at the end.
  char* target = realpath(NativePath(path).c_str(), nullptr);
  char* base = realpath(NativePath(folder).c_str(), nullptr);
  bool inside = false;
  if (target && base) {
    std::string t(target), b(base);
    // The closing slash makes the match end at a component: without it, /a/bc would count as
    // inside /a/b.
    if (b.empty() || b.back() != '/') b += '/';
    struct stat st {};
    inside = t.compare(0, b.size(), b) == 0 && stat(target, &st) == 0 && S_ISREG(st.st_mode);
  }
  free(target);
  free(base);
  return inside;
}

// Gives the stored folder with a closing slash. dest is emptied first and stays empty on each
// later failure; a stored empty text is returned as empty with S_OK.
HRESULT ReadSharedInformationFolder(LPWSTR dest, int cchDest, LPCWSTR valueName) {
  if (!dest || !valueName || cchDest <= 0) return E_INVALIDARG;
  dest[0] = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSharedInfoKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return E_FAIL;
  // The query may fill 520 bytes, which is 260 characters. The two extra slots take the added
  // slash and its terminator.
  WCHAR value[262] = {};
  DWORD type = 0, size = 520;
  LSTATUS status = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return E_FAIL;
  // Registry text may be stored without a terminator, so one is set behind the characters
  // received; size is at most 520 here, so the index stays within 260.
  value[size / 2] = 0;
  int length = lstrlenW(value);
  if (length > 0 && !IsSep(value[length - 1])) {
    value[length++] = u'\\';
    value[length] = 0;
  }
  // A path that doesn't fit with its terminator is refused, since a cut path would name another
  // folder.
  if (length >= cchDest) return E_FAIL;
  lstrcpynW(dest, value, cchDest);
  return S_OK;
}

}  // namespace qkfileops

// ---- tests of files -----------------------------------------------------------------------

QK_API BOOL QkDoesFileExist(LPCWSTR path, BOOL hiddenIsMissing) {
  if (!path) return FALSE;
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
  // Folders and devices don't count as files, even though they have attributes.
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return FALSE;
  if (hiddenIsMissing && (attributes & FILE_ATTRIBUTE_HIDDEN)) return FALSE;
  return TRUE;
}

QK_API BOOL QkIsFolder(LPCWSTR path) {
  if (!path) return FALSE;
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

QK_API BOOL QkIsFileWritable(LPCWSTR path) {
  if (!path) return FALSE;
  // Tries the write access for real instead of reading attributes; opening an existing file leaves
  // its content alone. Because reading isn't shared, the open also fails while another handle has
  // the file open for reading.
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  CloseHandle(file);
  return TRUE;
}

// Recognizes an image by its header alone. The handle must be readable and seekable and remains
// the caller's; both outputs may be null and are 0 when the answer is FALSE.
QK_API BOOL QkIsFileExecutable(HANDLE file, WORD* machine, WORD* characteristics) {
  if (machine) *machine = 0;
  if (characteristics) *characteristics = 0;
  if (!file || file == INVALID_HANDLE_VALUE) return FALSE;
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  static thread_local BYTE buffer[4096];
  DWORD read = 0;
  BOOL result = FALSE;
  // The position of the PE header is a DWORD at bytes 60 to 63, so at least 64 bytes are needed.
  if (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read >= 64 && buffer[0] == 'M' && buffer[1] == 'Z') {
    DWORD offset;
    memcpy(&offset, buffer + 60, 4);
    const BYTE* header = nullptr;
    DWORD available = 0;
    // 24 bytes hold the 4-byte signature and the 20-byte file header. The sum is made in 64 bits
    // because an offset of 0xFFFFFFF0 plus 24 would wrap to 8 and pass the check. A header beyond
    // the first block is read separately below.
    if ((ULONGLONG)offset + 24 <= read) {
      header = buffer + offset;
      available = read - offset;
    } else if (SetFilePointer(file, (LONG)offset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER && offset <= 0x7FFFFFFFu &&
               ReadFile(file, buffer, sizeof(buffer), &read, nullptr)) {
      header = buffer;
      available = read;
    }
    if (header && available >= 24 && header[0] == 'P' && header[1] == 'E' && header[2] == 0 && header[3] == 0) {
      // Offsets count from the signature: the machine is the first field behind it, and the
      // characteristics are the last two of the 24 bytes.
      if (machine) memcpy(machine, header + 4, 2);
      if (characteristics) memcpy(characteristics, header + 22, 2);
      result = TRUE;
    }
  } else if (read >= 20 && buffer[0] == 0x7F && buffer[1] == 'E' && buffer[2] == 'L' && buffer[3] == 'F' &&
             buffer[5] == 1) {
    // An ELF image (little-endian): its machine in the PE numbering, so that an x86-64 library
    // counts as native and a 32-bit x86 one does not.
    const WORD type = WORD(buffer[16] | buffer[17] << 8), elfMachine = WORD(buffer[18] | buffer[19] << 8);
    // ELF machine 62 (x86-64) becomes 0x8664, 3 (x86) becomes 0x14C and 183 (AArch64) becomes
    // 0xAA64. Other numbers pass through unchanged.
    const WORD mapped = elfMachine == 62 ? 0x8664 : elfMachine == 3 ? 0x14C : elfMachine == 183 ? 0xAA64 : elfMachine;
    if (machine) *machine = mapped;
    if (characteristics) *characteristics = WORD(0x0002 | (type == 3 ? 0x2000 : 0));  // executable, DLL
    result = TRUE;
  }
  // Leaves the handle at the start of the file, wherever it stood before the call.
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  return result;
}

// The outputs are untouched when the file can't be opened. After that they are set, and
// QK_E_BADFORMAT tells a readable file of another kind from an open error.
QK_API HRESULT QkGetFileExecutableInfo(LPCWSTR path, WORD* machine, WORD* characteristics) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
  BOOL executable = QkIsFileExecutable(file, machine, characteristics);
  CloseHandle(file);
  return executable ? S_OK : QK_E_BADFORMAT;
}

// ---- disk space, dates --------------------------------------------------------------------

QK_API DWORD QkGetDiskFreeSpace(LPCWSTR path, DWORD divisor) { return DiskSpace(path, divisor, false); }
QK_API DWORD QkGetDiskTotalSpace(LPCWSTR path, DWORD divisor) { return DiskSpace(path, divisor, true); }

QK_API void QkFormatDiskFreeSpace(LPCWSTR path, LPWSTR dest) {
  if (!dest) return;
  // One unit is 102400 bytes. 50 GiB free are 524288 units, above 9999, so the gigabyte text is
  // used and receives 524288 >> 10 = 512.
  DWORD units = (path && *path) ? QkGetDiskFreeSpace(path, 102400) : 0xFFFFFFFFu;
  if (units == 0xFFFFFFFFu) lstrcpyW(dest, UiText(Text::NoMegabytes));
  else if (units <= 9999) QkPrintF(dest, UiText(Text::Megabytes), (int)units);
  else QkPrintF(dest, UiText(Text::Gigabytes), (int)(units >> 10));
}

QK_API DWORD QkDosGetDateTime(LPCWSTR path) { return DosDateTime(path, true); }
QK_API DWORD QkDosGetDateTimeUTC(LPCWSTR path) { return DosDateTime(path, false); }

// Packs the local time into bytes. 15 March 2024 gives 0x030F07E8 (month, day, year) and
// 10:30:20.456 gives 0x0A1E142D, whose last byte is hundredths of a second. With the month on top,
// the values don't sort by date across years.
QK_API void QkGetDateTime(DWORD words[2]) {
  if (!words) return;
  SYSTEMTIME t = {};
  GetLocalTime(&t);
  words[0] = ((DWORD)t.wMonth << 24) | ((DWORD)t.wDay << 16) | t.wYear;
  words[1] = ((DWORD)t.wHour << 24) | ((DWORD)t.wMinute << 16) | ((DWORD)t.wSecond << 8) | (DWORD)(t.wMilliseconds / 10);
}

// ---- folders ------------------------------------------------------------------------------

QK_API BOOL QkCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  if (!path || lstrlenW(path) >= MAX_PATH) return FALSE;
  WCHAR root[MAX_PATH] = {};
  int rootLength = QkGetRootPathFromFilePath(path, root, MAX_PATH);
  if (rootLength < 3 || !QkIsFolder(root)) return FALSE;
  std::u16string full = path;
  // Doubled separators are refused from the root onward. The scan starts behind the root's own
  // slash, so a second slash right after it needs the separate test below.
  for (size_t i = (size_t)rootLength; i + 1 < full.size(); ++i)
    if (IsSep(full[i]) && IsSep(full[i + 1])) return FALSE;
  if ((size_t)rootLength < full.size() && IsSep(full[(size_t)rootLength])) return FALSE;
  size_t position = (size_t)rootLength;
  while (position < full.size()) {
    size_t end = position;
    while (end < full.size() && !IsSep(full[end])) ++end;
    // For "C:\a\b" this is "C:\a" on the first pass and "C:\a\b" on the second. A trailing slash
    // puts position at the end and stops the loop without an empty component.
    std::u16string sofar = full.substr(0, end);
    if (!QkIsFolder(sofar.c_str()) && !CreateDirectoryW(sofar.c_str(), security)) return FALSE;
    if (end >= full.size()) break;
    position = end + 1;
  }
  return TRUE;
}

QK_API HRESULT QkGetSpecialFolderVer(LPWSTR dest, int cchDest, int csidl, LPCWSTR name, int major, int minor) {
  // SHGetFolderPathW and PathAppendW take no size and expect room for MAX_PATH characters, so a
  // smaller buffer is refused up front.
  if (!dest || cchDest < MAX_PATH) return E_INVALIDARG;
  HRESULT hr = SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, dest);
  if (FAILED(hr)) return hr;
  WCHAR more[MAX_PATH] = {};
  // Name "App" with version 2 and 1 gives "App\2.1\" below the special folder; the result keeps
  // its closing backslash and the folder is created if missing.
  QkCchPrintF(more, MAX_PATH, nullptr, u"%s\\%d.%d\\", name ? name : u"", major, minor);
  if (!PathAppendW(dest, more) || !QkCreateDirectory(dest)) return E_FAIL;
  return S_OK;
}

QK_API HRESULT QkGetSpecialFolderNoVer(LPWSTR dest, int cchDest, int csidl, LPCWSTR name) {
  if (!dest || cchDest < MAX_PATH) return E_INVALIDARG;
  HRESULT hr = SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, dest);
  if (FAILED(hr)) return hr;
  WCHAR more[MAX_PATH] = {};
  QkCchPrintF(more, MAX_PATH, nullptr, u"%s\\", name ? name : u"");
  if (!PathAppendW(dest, more) || !QkCreateDirectory(dest)) return E_FAIL;
  return S_OK;
}

QK_API BOOL QkIsHiddenFolderByDefault(int csidl) {
  // Clears the flag bits, so a value combined with CSIDL_FLAG_CREATE (0x8000) still matches:
  // 0x8005 is tested as 5. Values not listed count as hidden.
  switch (csidl & ~0xFF00) {
    case 5: case 12: case 16: case 25: case 40: case 46: case 53: case 54: case 55: return FALSE;
    default: return TRUE;
  }
}

QK_API HRESULT QkGetSharedComponentsFolder(LPWSTR dest, int cchDest) {
  return qkfileops::ReadSharedInformationFolder(dest, cchDest, u"SharedComponentsFolder");
}

QK_API HRESULT QkGetSpecialQuenloDefaultFolderName(LPWSTR dest, int cchDest, int kind) {
  if (!dest || (kind != 0 && kind != 1)) return E_INVALIDARG;
  // A name too long for the buffer is cut, and S_OK is returned all the same.
  if (cchDest > 0) lstrcpynW(dest, KindDefaultName(kind), cchDest);
  return S_OK;
}

QK_API HRESULT QkGetSpecialQuenloFolder(LPWSTR dest, int cchDest, int kind) {
  if (kind != 0 && kind != 1) return E_INVALIDARG;
  // A folder set for this kind wins. Otherwise the kind's default name is appended to the shared
  // components folder. Either way the result ends in a slash, and the folder itself is neither
  // created nor checked.
  HRESULT hr = qkfileops::ReadSharedInformationFolder(dest, cchDest, KindValueName(kind));
  if (SUCCEEDED(hr)) return hr;
  hr = qkfileops::ReadSharedInformationFolder(dest, cchDest, u"SharedComponentsFolder");
  if (FAILED(hr)) return hr;
  if (!QkAppendToPathName(dest, cchDest, KindDefaultName(kind))) return E_FAIL;
  QkAddSlashToPathName(dest, cchDest);
  return S_OK;
}

QK_API HRESULT QkSetSpecialQuenloFolder(LPCWSTR path, int kind) {
  if (!path || (kind != 0 && kind != 1)) return E_INVALIDARG;
  // The path is stored as given; the reader adds a missing closing slash.
  return SetSharedValue(KindValueName(kind), path);
}

QK_API HRESULT QkGetPresetFolder(LPWSTR dest, int cchDest, DWORD version, LPCWSTR application) {
  if (!dest || cchDest <= 0) return S_OK;
  dest[0] = 0;
  WCHAR keyPath[MAX_PATH] = {};
  // The top byte of version is the major number and the next one the minor: 0x09010000 gives
  // "9.1". The low 16 bits don't matter.
  QkCchPrintF(keyPath, MAX_PATH, nullptr, u"Software\\Quenlo Media\\%s\\%d.%d\\Metrics", application ? application : u"",
              (int)(version >> 24), (int)((version >> 16) & 255));
  HKEY key = nullptr;
  bool read = false;
  if (RegCreateKeyW(HKEY_CURRENT_USER, keyPath, &key) == ERROR_SUCCESS) {
    DWORD type = 0, size = (DWORD)cchDest * 2;
    read = RegQueryValueExW(key, u"VSTPresetPath", nullptr, &type, reinterpret_cast<BYTE*>(dest), &size) == ERROR_SUCCESS &&
           type == REG_SZ;
    // The stored text may fill the buffer without a terminator, so the last slot is forced to 0.
    if (read) dest[cchDest - 1] = 0;
    RegCloseKey(key);
  }
  // With no usable value the user's documents folder is returned, overwriting whatever the query
  // may have left in dest. The function therefore returns S_OK on each path.
  if (!read) {
    WCHAR documents[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, documents);
    lstrcpynW(dest, documents, cchDest);
  }
  return S_OK;
}

QK_API HRESULT QkSetPresetFolder(LPCWSTR path, DWORD version, LPCWSTR application) {
  if (!path) return E_FAIL;
  // This key path and the value name must match those in QkGetPresetFolder, or a stored folder
  // won't be found again.
  WCHAR keyPath[MAX_PATH] = {};
  QkCchPrintF(keyPath, MAX_PATH, nullptr, u"Software\\Quenlo Media\\%s\\%d.%d\\Metrics", application ? application : u"",
              (int)(version >> 24), (int)((version >> 16) & 255));
  HKEY key = nullptr;
  if (RegCreateKeyW(HKEY_CURRENT_USER, keyPath, &key) != ERROR_SUCCESS) return 1;
  LSTATUS status = RegSetValueExW(key, u"VSTPresetPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                                  (DWORD)(lstrlenW(path) + 1) * 2);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? S_OK : E_FAIL;
}

// ---- byte counts --------------------------------------------------------------------------

QK_API int QkGetByteSizeText(LONGLONG bytes, LPWSTR dest) { return ByteSizeText(bytes, dest, false, false); }
// Below 1024 this variant writes "500 bytes" where its two siblings write just "500"; from 1024 up
// it matches the variant with a space.
QK_API int QkGetByteSizeText2(LONGLONG bytes, LPWSTR dest) { return ByteSizeText(bytes, dest, true, true); }
QK_API int QkGetByteSizeTextWithSpace(LONGLONG bytes, LPWSTR dest) { return ByteSizeText(bytes, dest, true, false); }

// Shows about three digits, cut and not rounded, so a size isn't shown larger than it is. Negative
// counts are treated as 0.
QK_API int QkFormatFileSize(LONGLONG bytes, LPWSTR dest, int cchDest, BOOL longUnits) {
  if (!dest || cchDest <= 0) return 0;
  if (bytes < 0) bytes = 0;
  WCHAR number[64] = {};
  if (bytes < 999) {
    wsprintfW(number, u"%d", (int)bytes);
    return QkComposeStr(dest, (UINT)cchDest, UiText(longUnits ? Text::Bytes : Text::B), number);
  }
  if (bytes >= 0x7000000000000000LL) {
    lstrcpynW(dest, UiText(Text::OverYB), cchDest);
    return lstrlenW(dest);
  }
  static const Text kUnits[] = {Text::KB, Text::MB, Text::GB, Text::TB, Text::PB};
  double value = 0;
  Text unit = Text::EB;
  ULONGLONG scale = 1024;
  for (Text u : kUnits) {
    // A unit is used up to 999 of itself, which keeps the number to three digits: 1022975 bytes
    // are still KB, while 1022976 (999 * 1024) already become 0.97 MB.
    if ((ULONGLONG)bytes < 999 * scale) {
      value = (double)bytes / (double)scale;
      unit = u;
      break;
    }
    scale *= 1024;
  }
  // EB is what remains when no unit in the loop fitted. The shift leaves whole PB: one and a half
  // times 2^60 gives 1536, and 1536 / 1024 is 1.5.
  if (unit == Text::EB) value = (double)(bytes >> 50) / 1024.0;
  if (value >= 100) {
    // Subtracting just under a half makes the rounding go down: 123.7 becomes about 123.2 and
    // gives 123, while exactly 123 becomes slightly more than 122.5 and still gives 123.
    QkCchPrintF(number, 64, nullptr, u"$.0f", std::nearbyint(value - 0.499999985));
  } else {
    // The small addition keeps zeros that the "g" format would drop, and the cut below removes it
    // again: 12 becomes 12.01, prints as "12.01" and is cut to "12.0"; 5 becomes 5.001 and ends as
    // "5.00".
    if (value >= 10) value = std::trunc(value * 10) / 10 + 0.01;
    else value = std::trunc(value * 100) / 100 + 0.001;
    QkCchPrintF(number, 64, nullptr, u"$.4g", value);
    // Keeps three digits and the point; a text that starts with the point has no leading zero and
    // is one character shorter.
    number[number[0] == u'.' ? 3 : 4] = 0;
  }
  return QkComposeStr(dest, (UINT)cchDest, UiText(unit), number);
}

// ---- numbered new files -------------------------------------------------------------------

QK_API HRESULT QkCreateTempFileAndNameEx(LPCWSTR folder, LPCWSTR prefix, LPCWSTR suffix, LPCWSTR numberFormat,
                                         LPWSTR dest, int cchDest) {
  if (!dest) return E_INVALIDARG;
  if (!folder && !prefix && !suffix) return E_INVALIDARG;
  // A caller's format must take one int and show it, because otherwise each try would produce the
  // same name.
  if (!numberFormat) numberFormat = u"%d";
  std::u16string base = folder ? folder : u"";
  if (folder && !EndsWithSep(base)) base += u'\\';
  // Folder "C:\t", prefix "a" and suffix ".tmp" try "C:\t\a1.tmp", then "C:\t\a2.tmp" and so on.
  for (int n = 1;; ++n) {
    WCHAR number[40] = {};
    StringCchPrintfW(number, 40, numberFormat, n);
    std::u16string name = base + (prefix ? prefix : u"") + number + (suffix ? suffix : u"");
    // Tested on each pass because the name grows with the digits of n.
    if (cchDest <= 0 || name.size() + 1 > (size_t)cchDest) {
      if (cchDest > 0) dest[0] = 0;
      return E_INVALIDARG;
    }
    // CREATE_NEW checks and creates in one step, so two callers can't both get the same name. The
    // empty file stays on disk to hold the name, and the caller has to delete it.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      lstrcpynW(dest, name.c_str(), cchDest);
      return S_OK;
    }
    DWORD error = GetLastError();
    // These two errors mean the name is taken, so the next number is tried. Others, such as a
    // missing folder, would repeat for each number and end the search.
    if (error == ERROR_FILE_EXISTS || error == ERROR_SHARING_VIOLATION) {
      if (n == 0x7FFFFFFF) break;
      continue;
    }
    dest[0] = 0;
    return FailFromLastError();
  }
  dest[0] = 0;
  return E_FAIL;
}

QK_API HRESULT QkCreateTempFileAndName(LPCWSTR prefix, LPCWSTR suffix, LPWSTR dest, int cchDest) {
  // Without a folder argument, a path has to be part of the prefix.
  return QkCreateTempFileAndNameEx(nullptr, prefix, suffix, nullptr, dest, cchDest);
}

// ---- deleting -----------------------------------------------------------------------------

QK_API BOOL QkDeleteFiles(LPCWSTR folder, LPCWSTR pattern, BOOL recurse) {
  // Deletes matching files and links but keeps the folders. A failed deletion doesn't stop the
  // rest; it turns the result to FALSE, while finding no match leaves it TRUE.
  if (!folder || !pattern) return FALSE;
  std::u16string base = WithSlash(folder);
  if (base.size() >= MAX_PATH) return FALSE;
  BOOL result = TRUE;
  ForEachEntry(base, pattern, [&](const std::u16string& path, const WIN32_FIND_DATAW& data) {
    const bool link = qkfileops::IsSymbolicLink(path.c_str());
    if (IsFolderEntry(data) && !link) return true;
    // DeleteFileW refuses read-only files, so the flag is cleared first. Links are left out
    // because the change could reach the file they point to.
    if (!link && (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
      SetFileAttributesW(path.c_str(), data.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
    if (!DeleteFileW(path.c_str())) result = FALSE;
    return true;
  });
  if (recurse) {
    // Subfolders need a second pass over "*.*", since a pattern such as "*.tmp" wouldn't match
    // their names.
    ForEachEntry(base, u"*.*", [&](const std::u16string& path, const WIN32_FIND_DATAW& data) {
      if (IsFolderEntry(data) && !qkfileops::IsSymbolicLink(path.c_str()) && !QkDeleteFiles(path.c_str(), pattern, TRUE))
        result = FALSE;
      return true;
    });
  }
  return result;
}

// Empties subfolders before removing them, as a folder must be empty to be removed. A failure
// doesn't end the walk; the remaining entries are still tried. With removeFolder FALSE the top
// folder itself stays.
QK_API BOOL QkDeleteDirectoryTree(LPCWSTR folder, BOOL removeFolder) {
  if (!folder) return FALSE;
  std::u16string base = WithSlash(folder);
  if (base.size() >= MAX_PATH) return FALSE;
  BOOL result = TRUE;
  ForEachEntry(base, u"*.*", [&](const std::u16string& path, const WIN32_FIND_DATAW& data) {
    // A link is removed itself; what it points to is outside this tree and stays.
    const bool link = qkfileops::IsSymbolicLink(path.c_str());
    if (!link && (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
      SetFileAttributesW(path.c_str(), data.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
    if (link || !IsFolderEntry(data)) {
      if (!DeleteFileW(path.c_str())) result = FALSE;
    } else if (!QkDeleteDirectoryTree(path.c_str(), TRUE)) {
      result = FALSE;
    }
    return true;
  });
  if (removeFolder) {
    if (!qkfileops::IsSymbolicLink(folder)) {
      DWORD attributes = GetFileAttributesW(folder);
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(folder, attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    // "C:\a\" is removed as "C:\a". The slash behind a colon stays, because "C:" alone means the
    // current folder of that drive.
    std::u16string bare = folder;
    while (bare.size() > 1 && EndsWithSep(bare) && bare[bare.size() - 2] != u':') bare.pop_back();
    if (!RemoveDirectoryW(bare.c_str())) result = FALSE;
  }
  return result;
}

// ---- emptiness and writability ------------------------------------------------------------

QK_API BOOL QkIsDirectoryWritable(LPCWSTR folder) {
  if (!QkIsFolder(folder)) return FALSE;
  // The folder goes in as the prefix, so the trial file is named by its bare number, such as "1".
  // Creating it for real tests rights that attributes don't show.
  std::u16string prefix = WithSlash(folder);
  WCHAR name[MAX_PATH] = {};
  if (FAILED(QkCreateTempFileAndNameEx(nullptr, prefix.c_str(), u"", nullptr, name, MAX_PATH))) return FALSE;
  DeleteFileW(name);
  return TRUE;
}

QK_API BOOL QkIsDirectoryEmpty(LPCWSTR folder) {
  if (!folder || lstrlenW(folder) >= MAX_PATH) return FALSE;
  bool empty = true;
  // ForEachEntry leaves out "." and "..", so the first call already proves there is content. A
  // folder that can't be searched makes no call and counts as empty.
  ForEachEntry(WithSlash(folder), u"*.*", [&](const std::u16string&, const WIN32_FIND_DATAW&) {
    empty = false;
    return false;
  });
  return empty;
}

QK_API BOOL QkIsDirectoryEmptyRecursive(LPCWSTR folder, BOOL ignoreThumbnailCache) {
  if (!folder || lstrlenW(folder) >= MAX_PATH) return FALSE;
  bool empty = true;
  ForEachEntry(WithSlash(folder), u"*.*", [&](const std::u16string& path, const WIN32_FIND_DATAW& data) {
    if (IsFolderEntry(data)) {
      // A tree of nothing but empty folders counts as empty, whereas a link counts as content. The
      // walk stops as soon as empty turns false, so a later subfolder can't set it back to true.
      if (!qkfileops::IsSymbolicLink(path.c_str())) empty = QkIsDirectoryEmptyRecursive(path.c_str(), ignoreThumbnailCache);
      else empty = false;
    } else if (!(ignoreThumbnailCache && lstrcmpiW(data.cFileName, u"thumbs.db") == 0)) {
      empty = false;
    }
    return empty;
  });
  return empty;
}

QK_API BOOL QkDirectoryUpOneLevel(LPWSTR path, int cchPath) {
  if (!path) return FALSE;
  int length = lstrlenW(path);
  // Paths under 4 characters, such as "C:\", have no level above them.
  if (length >= MAX_PATH || length < 4) return FALSE;
  WCHAR work[MAX_PATH];
  lstrcpynW(work, path, MAX_PATH);
  if (IsSep(work[length - 1])) work[--length] = 0;
  int last = -1;
  for (int i = 0; i < length; ++i)
    if (IsSep(work[i])) last = i;
  if (last < 0) return FALSE;
  // Keeps the slash: "C:\a\b\" loses its last slash above and becomes "C:\a\", and "C:\a" becomes
  // "C:\".
  work[last + 1] = 0;
  if (cchPath > 0) lstrcpynW(path, work, cchPath);
  return TRUE;
}

// ---- reading ------------------------------------------------------------------------------

QK_API BOOL QkReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  return ReadFile(file, buffer, bytes, bytesRead, overlapped);
}

QK_API HRESULT QkReadIStream(IStream* stream, void* buffer, ULONG bytes, ULONG* bytesRead) {
  if (!stream) return E_POINTER;
  return stream->Read(buffer, bytes, bytesRead);
}

QK_API HRESULT QkGetFileSizeByName(LPCWSTR path, ULONGLONG* size) {
  if (size) *size = 0;
  // Sharing reading, writing and deletion lets the size be read while others have the file open.
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
  LARGE_INTEGER value = {};
  if (GetFileSizeEx(file, &value) && size) *size = (ULONGLONG)value.QuadPart;
  CloseHandle(file);
  return S_OK;
}

// ---- moving a folder ----------------------------------------------------------------------

QK_API HRESULT QkMoveFolder(LPCWSTR destination, LPCWSTR source, DWORD* movedFiles, QkMoveFolderProgressFn progress,
                            void* context) {
  if (movedFiles) *movedFiles = 0;
  if (!destination || !source) return E_INVALIDARG;
  if (lstrcmpiW(destination, source) == 0) return S_OK;
  std::u16string dst = WithSlash(destination);
  if (dst.size() >= MAX_PATH || lstrlenW(source) >= MAX_PATH) return E_INVALIDARG;
  // Compared in upper case, so "c:\a\b" is recognized as lying under "C:\A". Copying a folder into
  // itself would make the walk meet its own output.
  std::u16string upperDst = dst, upperSrc = source;
  CharUpperBuffW(upperDst.data(), (DWORD)upperDst.size());
  CharUpperBuffW(upperSrc.data(), (DWORD)upperSrc.size());
  if (upperDst.find(upperSrc) != std::u16string::npos) return QK_E_DESTUNDERSOURCE;

  WCHAR srcRoot[MAX_PATH] = {}, dstRoot[MAX_PATH] = {};
  QkGetRootPathFromFilePath(source, srcRoot, MAX_PATH);
  QkGetRootPathFromFilePath(dst.c_str(), dstRoot, MAX_PATH);
  if (!srcRoot[0] || !dstRoot[0] || GetFileAttributesW(srcRoot) == INVALID_FILE_ATTRIBUTES ||
      GetFileAttributesW(dstRoot) == INVALID_FILE_ATTRIBUTES)
    return E_FAIL;
  // The destination has to exist before the free space question below, which is asked of that very
  // folder.
  if (!QkCreateDirectory(dst.c_str())) return QK_E_FILECREATE;

  // One volume when the roots agree and, since one root can hold several file systems here,
  // source and destination lie on the same file system.
  bool sameVolume = lstrcmpiW(srcRoot, dstRoot) == 0;
  dev_t srcDevice = 0, dstDevice = 0;
  // If either device can't be found out, the comparison of the roots stands.
  if (sameVolume && DeviceOf(source, &srcDevice) && DeviceOf(dst.c_str(), &dstDevice)) sameVolume = srcDevice == dstDevice;

  ULONGLONG total = 0;
  if (!sameVolume) {
    HRESULT hr = QkGetDirectorySize(source, &total);
    if (FAILED(hr)) return hr;
    // Counts in MiB, rounded up, with 5 percent to spare: 100 MiB of files need (100 + 1) * 1.05 =
    // 106.05.
    const double needed = (double)(total / 1048576 + 1) * 1.05;
    if (needed > (double)QkGetDiskFreeSpace(dst.c_str(), 1048576)) return QK_E_DISKSPACE;
  }
  if (!QkCreateDirectory(dst.c_str())) return QK_E_FILECREATE;
  if (!QkIsDirectoryWritable(dst.c_str())) return QK_E_FILEWRITE;
  if (!sameVolume && progress) {
    // The opening call has no path and comes before anything is copied. Its failure code is
    // returned as it is, while a later one becomes QK_E_CANCELLED.
    HRESULT hr = progress(context, 0.0, nullptr);
    if (FAILED(hr)) return hr;
  }
  ULONGLONG done = 0;
  // On one volume the entries are moved directly, without progress calls. Across volumes they are
  // copied, and a total of 0 is replaced by 1 to avoid dividing by zero.
  TreeWalk walk{sameVolume ? kMove : kCopy, movedFiles, &done, total ? total : 1, progress, context};
  HRESULT hr = MoveFolderTree(source, dst, walk);
  if (!sameVolume) {
    // After a failed copy the source is still complete, so the count goes back to 0, though copied
    // files remain in the destination. The source is deleted just after a full success. On one
    // volume a failure keeps the count of entries already moved.
    if (FAILED(hr)) {
      if (movedFiles) *movedFiles = 0;
      return hr;
    }
    QkDeleteDirectoryTree(source, TRUE);
  }
  return hr;
}

QK_API HRESULT QkCanMoveFolder(LPCWSTR folder) {
  if (!folder) return E_INVALIDARG;
  ULONGLONG done = 0;
  // The folder serves as both source and destination, which is harmless because the test mode
  // writes nothing; it just tries to open each file.
  TreeWalk walk{kTest, nullptr, &done, 1, nullptr, nullptr};
  return MoveFolderTree(folder, folder, walk);
}

QK_API HRESULT QkGetDirectorySize(LPCWSTR folder, ULONGLONG* size) {
  if (!size) return E_INVALIDARG;
  *size = folder ? DirectorySize(folder) : 0;
  return S_OK;
}

QK_API HRESULT QkGetUniqueSubFolder(LPCWSTR parent, LPCWSTR name, LPWSTR dest, int cchDest) {
  if (!parent || !name || !dest || cchDest < MAX_PATH) return E_INVALIDARG;
  std::u16string base = WithSlash(parent) + name;
  // Tries the plain name first, then name1, name2 and so on up to 65535. The folder isn't created,
  // so the name stays free just until someone uses it.
  for (DWORD n = 0; n <= 65535; ++n) {
    std::u16string candidate = base;
    if (n) {
      WCHAR number[16];
      wsprintfW(number, u"%lu", n);
      candidate += number;
    }
    if (candidate.size() >= (size_t)cchDest) return E_FAIL;
    if (!QkIsFolder(candidate.c_str())) {
      lstrcpynW(dest, candidate.c_str(), cchDest);
      return S_OK;
    }
  }
  return E_FAIL;
}

// Runs of digits compare as numbers, so "a2" sorts before "a10".
QK_API int QkFilenameLogicalCompare(LPCWSTR a, LPCWSTR b) { return StrCmpLogicalW(a, b); }

QK_API LPWSTR QkStrUpper(LPWSTR text) {
  if (text) CharUpperBuffW(text, (DWORD)lstrlenW(text));
  return text;
}
