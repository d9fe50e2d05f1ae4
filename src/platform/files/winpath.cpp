// Path names: the mapping of system paths to host paths with the system's rules, the name
// patterns of FindFirstFileW, full, long and temporary path names, host errors as system errors.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/text/wintext.h"
#include "platform/sync/wintime.h"
#include "platform/files/winfile_internal.h"
#include "platform/sync/winsync.h"
#include "platform/core/winsys.h"

namespace qkplat QKPLAT_EXPORT {

// Translates Windows-style path names into host paths and answers the path functions of the system
// API. MapFilePath and MapFilePattern both let CheckPath validate the UTF-16 text, then hand it to
// ToNativePath; GetLongPathNameW builds on the first of them and a stat. GetFullPathNameW resolves
// names as text alone, starting from CurrentFolder. Host failures become system error codes, by
// table in ErrorFromErrno or by a look at the parent folder in MissingError. Nothing is cached
// between calls: the current folder and the environment are read anew each time.
DWORD ErrorFromErrno(int e) {
  switch (e) {
    case 0:
      return ERROR_SUCCESS;
    // ENOENT does not tell a missing name from a missing folder; a caller that still has the path
    // can ask MissingError instead.
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ESPIPE:
      return ERROR_SEEK;
    case EAGAIN:
      return ERROR_LOCK_VIOLATION;
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    case EIO:
      return ERROR_GEN_FAILURE;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Works on the text only. With trailing slashes skipped, "a/b/" gives "a", "/x" gives "/", and a
// bare or empty name gives ".".
std::string HostFolderOf(const std::string& native) {
  size_t n = native.size();
  while (n > 1 && native[n - 1] == '/') --n;  // "a/b/" names "a/b"
  size_t slash = native.rfind('/', n - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return native.substr(0, slash);
}

// Tells the two "not found" errors apart: for "a/b/c" the answer is ERROR_FILE_NOT_FOUND if "a/b"
// is a folder, and ERROR_PATH_NOT_FOUND if it is missing or something else.
DWORD MissingError(const std::string& native) {
  struct stat st {};
  std::string folder = HostFolderOf(native);
  return (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

namespace {

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }
bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

constexpr size_t kMaxPathChars = 32767;

// The reserved device name a file name stands for ("nul.txt" is NUL), or empty.
std::u16string DeviceName(std::u16string_view name) {
  // Only the part before the first dot counts, so "com1.tar.gz" is COM1. Without a dot, substr
  // takes the whole name.
  size_t dot = name.find(u'.');
  std::u16string_view base = name.substr(0, dot);
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  std::u16string up;
  for (char16_t c : base) up += Upper(c);
  if (up == u"CON" || up == u"PRN" || up == u"AUX" || up == u"NUL") return up;
  if (up.size() == 4 && (up.compare(0, 3, u"COM") == 0 || up.compare(0, 3, u"LPT") == 0) && up[3] >= u'1' &&
      up[3] <= u'9')
    return up;
  return std::u16string();
}

// Checks the characters and the prefix of a path; strips a "\\?\" prefix. `wildLast` allows
// '*' and '?' in the last name.
bool CheckPath(LPCWSTR path, std::u16string* out, bool wildLast, DWORD* error) {
  if (!path) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  std::u16string p(path);
  if (p.empty()) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  // The prefix forms must be tested before the network check below, because they begin with two
  // separators as well.
  if (p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && p[2] == u'?' && IsSep(p[3])) {
    p.erase(0, 4);
    if (p.size() >= 4 && Upper(p[0]) == u'U' && Upper(p[1]) == u'N' && Upper(p[2]) == u'C' && IsSep(p[3])) {
      *error = ERROR_BAD_NETPATH;
      return false;
    }
  } else if (p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && p[2] == u'.' && IsSep(p[3])) {
    // The device namespace: only the null device exists here.
    p.erase(0, 4);
    // The separator test is needed because DeviceName stops at the first dot: "NUL.a\b" would
    // otherwise pass as the null device.
    if (DeviceName(p) == u"NUL" && p.find_first_of(u"\\/") == std::u16string::npos) {
      *out = u"NUL";
      return true;
    }
    *error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    *error = ERROR_BAD_NETPATH;
    return false;
  }
  // Measured after the prefix is gone, so its four characters do not count.
  if (p.size() > kMaxPathChars) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  // Everything from lastStart on is the last name, the one place where wildLast permits wildcards;
  // "a*\b" is refused either way.
  size_t lastSep = p.find_last_of(u"\\/");
  size_t lastStart = lastSep == std::u16string::npos ? 0 : lastSep + 1;
  for (size_t i = 0; i < p.size(); ++i) {
    char16_t c = p[i];
    bool bad = c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|';
    if (c == u'*' || c == u'?') bad = !(wildLast && i >= lastStart);
    // A colon is valid only as the second character after a letter: "C:\a" and "C:a" pass,
    // "C:\a:b" does not.
    if (c == u':') bad = !(i == 1 && IsLetter(p[0]));
    if (bad) {
      *error = ERROR_INVALID_NAME;
      return false;
    }
  }
  *out = std::move(p);
  return true;
}

}  // namespace

// Maps the path of one file, without wildcards. A device name in the last position wins over any
// folder, so "dir\nul.txt" becomes /dev/null, while the other reserved names are reported as not
// found.
bool MapFilePath(LPCWSTR path, std::string* native, DWORD* error) {
  std::u16string p;
  if (!CheckPath(path, &p, false, error)) return false;
  size_t lastSep = p.find_last_of(u"\\/");
  // With no separator, a drive prefix is kept out of the last name: in "C:nul" the name starts at
  // 2, so the device is still recognised.
  size_t lastStart = lastSep == std::u16string::npos ? (p.size() >= 2 && p[1] == u':' ? 2 : 0) : lastSep + 1;
  std::u16string_view last = std::u16string_view(p).substr(lastStart);
  // "." and ".." are spared, since the trimming would erase them and change which folder is meant.
  if (last != u"." && last != u"..") {
    // Trailing dots and spaces of the last name are dropped.
    size_t end = p.size();
    while (end > lastStart && (p[end - 1] == u'.' || p[end - 1] == u' ')) --end;
    p.erase(end);
    // The view is taken again because the old one still has the length from before the erase.
    last = std::u16string_view(p).substr(lastStart);
  }
  std::u16string device = DeviceName(last);
  if (!device.empty()) {
    if (device != u"NUL") {
      *error = ERROR_FILE_NOT_FOUND;
      return false;
    }
    *native = "/dev/null";
    return true;
  }
  *native = ToNativePath(p);
  return true;
}

bool MapFilePattern(LPCWSTR path, std::string* nativeFolder, std::u16string* pattern, DWORD* error) {
  std::u16string p;
  if (!CheckPath(path, &p, true, error)) return false;
  size_t lastSep = p.find_last_of(u"\\/");
  std::u16string folder;
  if (lastSep != std::u16string::npos) {
    // The separator stays with the folder, so "C:\*" searches "C:\" and not the drive-relative
    // "C:". A path ending in a separator yields an empty pattern.
    folder = p.substr(0, lastSep + 1);
    *pattern = p.substr(lastSep + 1);
  } else if (p.size() >= 2 && p[1] == u':') {
    folder = p.substr(0, 2);
    *pattern = p.substr(2);
  } else {
    folder = u".";
    *pattern = p;
  }
  *nativeFolder = ToNativePath(folder);
  if (nativeFolder->empty()) *nativeFolder = ".";
  return true;
}

// The system's find rules, in the form its file systems apply them: '?' becomes "one character,
// or none before a '.' or the end" (Q), '*' before a '.' becomes "any characters short of the
// name's last '.'" (S), a '.' before a wildcard or at the end becomes "a '.' or the end" (D).
bool MatchFindPattern(std::u16string_view pattern, std::u16string_view name) {
  // The marks lie below 0x20, which CheckPath refuses, so they cannot clash with characters of a
  // pattern from MapFilePattern.
  enum : char16_t { kQ = 1, kS = 2, kD = 3 };
  std::u16string pat;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char16_t c = pattern[i];
    char16_t next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
    if (c == u'?') pat += kQ;
    else if (c == u'*' && next == u'.') pat += kS;
    else if (c == u'.' && (next == u'?' || next == u'*' || next == 0)) pat += kD;
    else pat += c;
  }
  size_t P = pat.size(), N = name.size();
  size_t lastDot = name.rfind(u'.');
  // ok[j]: pat[i..] matches name[j..], computed for i from P down to 0.
  std::vector<char> ok(N + 1, 0), prev(N + 1, 0);
  // The row for the used-up pattern: it matches only the used-up name.
  ok[N] = 1;
  for (size_t i = P; i-- > 0;) {
    prev.swap(ok);  // prev: row i + 1
    char16_t c = pat[i];
    // Runs from the end of the name because '*' and kS read ok[j + 1] of the row being filled.
    // After the swap the array still holds older values, which must be overwritten before they are
    // read.
    for (size_t j = N + 1; j-- > 0;) {
      bool m = false;
      switch (c) {
        case u'*':
          m = prev[j] || (j < N && ok[j + 1]);
          break;
        case kS:
          // kS may pass earlier dots but not the last. So "*." takes "readme" but not "a.txt": kS
          // halts at the dot, kD consumes it, and "txt" is left over.
          m = prev[j] || (j < N && j != lastDot && ok[j + 1]);
          break;
        case kQ:
          // Consumes nothing before a dot or at the end, so "a?.txt" also matches "a.txt".
          m = (j < N && name[j] != u'.') ? prev[j + 1] : prev[j];
          break;
        case kD:
          // At the end of the name kD matches without a dot, which is how "*.*" finds "readme".
          m = (j < N && name[j] == u'.') ? prev[j + 1] : (j == N && prev[j]);
          break;
        default:
          m = j < N && ToUpper(c) == ToUpper(name[j]) && prev[j + 1];
          break;
      }
      ok[j] = m;
    }
  }
  return ok[0] != 0;
}

// Doubles the buffer while getcwd reports ERANGE. Any other failure, or a buffer already above 1
// MiB, yields "C:\" so that callers get a usable root.
std::u16string CurrentFolder() {
  std::string buf(4096, '\0');
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return u"C:\\";
    buf.resize(buf.size() * 2);
  }
  buf.resize(strlen(buf.c_str()));
  return FromNativePath(buf);
}

}  // namespace qkplat

using namespace qkplat;

QKPLAT_API DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
  const std::u16string cwd = CurrentFolder();
  // For "C:\work" (7 characters) a buffer of 7 is too small and 8 is returned; a buffer of 8 is
  // filled and 7 is returned.
  if (!lpBuffer || nBufferLength <= cwd.size()) return DWORD(cwd.size() + 1);
  std::copy(cwd.c_str(), cwd.c_str() + cwd.size() + 1, lpBuffer);
  return DWORD(cwd.size());
}

namespace {

// Copies a result by the path functions' rule: the length when it fits, else the size needed.
DWORD CopyOut(const std::u16string& s, LPWSTR buffer, DWORD size) {
  // The size includes the terminator, so a size equal to the length is too small. The buffer is
  // then left untouched.
  if (!buffer || size <= s.size()) return DWORD(s.size() + 1);
  memmove(buffer, s.data(), s.size() * sizeof(WCHAR));
  buffer[s.size()] = 0;
  return DWORD(s.size());
}

}  // namespace

// Splits the input into a root, which ".." cannot climb above, and a rest that is resolved name by
// name. The result need not exist on disk.
QKPLAT_API DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart) {
  if (lpFilePart) *lpFilePart = nullptr;
  if (!lpFileName || !*lpFileName) {
    SetLastError(lpFileName ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string in(lpFileName);
  for (char16_t& c : in)
    if (c == u'/') c = u'\\';
  if (in.compare(0, 4, u"\\\\?\\") == 0) return CopyOut(in, lpBuffer, nBufferLength);  // taken as it is

  // Root and the rest to resolve.
  std::u16string root, rest;
  std::u16string cwd = CurrentFolder();
  auto cwdRootLength = [&]() -> size_t { return (cwd.size() >= 2 && cwd[1] == u':') ? 3 : 1; };
  // Server and share together form the root: "\\server\share\a\b" gives root "\\server\share\" and
  // rest "a\b".
  if (in.size() >= 2 && in[0] == u'\\' && in[1] == u'\\') {  // \\server\share
    size_t a = in.find(u'\\', 2);
    size_t b = a == std::u16string::npos ? a : in.find(u'\\', a + 1);
    root = in.substr(0, b == std::u16string::npos ? in.size() : b) + u"\\";
    rest = b == std::u16string::npos ? std::u16string() : in.substr(b + 1);
  } else if (in.size() >= 2 && in[1] == u':') {
    root = in.substr(0, 2) + u"\\";
    root[0] = (root[0] >= u'a' && root[0] <= u'z') ? char16_t(root[0] - 32) : root[0];
    if (in.size() >= 3 && in[2] == u'\\') {
      rest = in.substr(3);
    } else {  // drive-relative: the current folder when it is on that drive
      bool sameDrive = cwd.size() >= 2 && cwd[1] == u':' && (cwd[0] | 0x20) == (in[0] | 0x20);
      // With "C:\work" current, "c:a.txt" has the rest "work\a.txt". On another drive the name is
      // resolved from that drive's root.
      rest = sameDrive ? cwd.substr(3) + (cwd.size() > 3 ? u"\\" : u"") + in.substr(2) : in.substr(2);
    }
  } else if (in[0] == u'\\') {
    root = cwd.substr(0, cwdRootLength());
    if (root.back() != u'\\') root += u'\\';
    rest = in.substr(1);
  } else {
    root = cwd.substr(0, cwdRootLength());
    if (root.back() != u'\\') root += u'\\';
    // If the current folder is the root itself, this begins with a separator; the empty name
    // before it is dropped below.
    rest = cwd.substr(std::min(cwd.size(), cwdRootLength())) + u"\\" + in;
  }

  // Resolve "." and "..", drop empty names and trailing dots and spaces.
  std::vector<std::u16string> parts;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t end = rest.find(u'\\', pos);
    if (end == std::u16string::npos) end = rest.size();
    std::u16string part = rest.substr(pos, end - pos);
    pos = end + 1;
    // Both dot names must be handled before the trimming, which would turn ".." into an empty name
    // and lose the step up.
    if (part == u".") continue;
    if (part == u"..") {
      // At the root there is nothing to remove, so "C:\..\a" becomes "C:\a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) part.pop_back();
    if (part.empty()) continue;
    parts.push_back(part);
  }
  // With no names left the root already ends in a separator, and a second one must not be added.
  bool trailing = IsSep(in.back()) && !parts.empty();
  std::u16string out = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += u'\\';
    out += parts[i];
  }
  if (trailing) out += u'\\';
  if (root.size() >= 2 && root[0] == u'\\' && root[1] == u'\\' && parts.empty()) out.pop_back();  // \\s\share
  DWORD r = CopyOut(out, lpBuffer, nBufferLength);
  // CopyOut returns the bare length only when the text was copied, so the pointer is set only into
  // a filled buffer. For "C:\work\a.txt" it is 13 - 5 = 8 characters in.
  if (r == out.size() && lpFilePart && !trailing && !parts.empty()) *lpFilePart = lpBuffer + (out.size() - parts.back().size());
  return r;
}

// Checks that the path exists and returns the caller's text unchanged; no name in it is expanded.
QKPLAT_API DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer) {
  std::string native;
  DWORD error = 0;
  if (!MapFilePath(lpszShortPath, &native, &error)) {
    SetLastError(error);
    return 0;
  }
  struct stat st {};
  if (stat(native.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? MissingError(native) : ErrorFromErrno(errno));
    return 0;
  }
  return CopyOut(std::u16string(lpszShortPath), lpszLongPath, cchBuffer);
}

QKPLAT_API DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer) {
  return GetLongPathNameW(lpszLongPath, lpszShortPath, cchBuffer);  // the same rules: the path as given
}

QKPLAT_API DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  const char* dir = nullptr;
  // The first variable that is set and not empty wins; whether the folder exists is not checked.
  for (const char* var : {"TMP", "TEMP", "TMPDIR"}) {
    const char* v = getenv(var);
    if (v && *v) {
      dir = v;
      break;
    }
  }
  std::u16string path = FromNativePath(dir ? dir : "/tmp");
  if (path.empty() || path.back() != u'\\') path += u'\\';
  return CopyOut(path, lpBuffer, nBufferLength);
}

// With a nonzero uUnique this only composes a name and touches no file. With zero it searches for
// a free number and leaves an empty file behind, which keeps the name taken.
QKPLAT_API UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName) {
  if (!lpPathName || !lpTempFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string base(lpPathName);
  if (!base.empty() && !IsSep(base.back())) base += u'\\';
  if (lpPrefixString) base += std::u16string_view(lpPrefixString).substr(0, 3);
  auto nameFor = [&](UINT n) {
    WCHAR hex[16];
    _snwprintf(hex, 16, u"%X.TMP", n);
    return base + hex;
  };
  if (uUnique) {
    // 0x12345 gives "2345.TMP", yet the return value is the full number passed in.
    std::u16string name = nameFor(uUnique & 0xFFFF);  // the low 16 bits only
    // The caller's buffer is taken to hold MAX_PATH characters including the terminator, so a name
    // of exactly that length is too long.
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    memcpy(lpTempFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return uUnique;
  }
  // Time and process id vary the starting point, so that callers do not all begin by colliding on
  // the same low numbers.
  UINT start = (GetTickCount() + UINT(getpid())) & 0xFFFF;
  for (UINT i = 0; i < 0xFFFF; ++i) {
    // Yields 1 to 0xFFFF, each once over the whole loop. Zero is left out because returning it
    // means failure.
    UINT n = (start + i) % 0xFFFF + 1;
    std::u16string name = nameFor(n);
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    // CREATE_NEW tests and creates in one step, so two processes cannot both win the same name.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      memcpy(lpTempFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
      SetLastError(ERROR_SUCCESS);
      return n;
    }
    DWORD e = GetLastError();
    // Only a taken name is worth another number. For other errors the loop ends, with the last
    // error left as CreateFileW set it.
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS && e != ERROR_SHARING_VIOLATION) return 0;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}
