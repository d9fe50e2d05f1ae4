// Shell services without windows: special folders mapped to the XDG folders, path joining, and
// the desktop's opener.
#include "platform/shell/winshell.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/files/winfile_internal.h"
#include "platform/process/winproc_internal.h"
#include "platform/core/winsys.h"
#include "platform/text/wintext.h"

using namespace qkplat;

namespace {

// ---- special folders ----------------------------------------------------------------------
std::string Home() {
  // An empty HOME counts as unset. The password database is asked next, and "/" is the last
  // resort, so the result is never empty unless the database holds an empty folder.
  const char* h = getenv("HOME");
  if (h && *h) return h;
  passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "/";
}

// Only an absolute value is taken; a relative or empty one gives the fallback, as the XDG rules
// want.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = getenv(name);
  return v && *v == '/' ? std::string(v) : fallback;
}

// A user folder: the environment variable, else user-dirs.dirs, else ~/<fallback>.
std::string UserDir(const char* name, const char* fallback) {
  const char* v = getenv(name);
  if (v && *v == '/') return v;
  std::string home = Home();
  std::ifstream in(EnvOr("XDG_CONFIG_HOME", home + "/.config") + "/user-dirs.dirs");
  // The "=" belongs to the key, so a longer variable name with the same beginning does not match.
  std::string line, key = std::string(name) + "=";
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    // Blank lines, comments and other keys are passed over; the first line that matches decides
    // and later ones are not read.
    if (start == std::string::npos || line[start] == '#' || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // The file writes its paths relative to the home folder: with home "/home/u", "$HOME/Music"
    // becomes "/home/u/Music". Other values without a leading slash are also put below home.
    if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
    else if (value.empty() || value[0] != '/') value = home + "/" + value;
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
  }
  return home + "/" + fallback;
}

// Maps a CSIDL without its flag bits to a host path. The empty string means an unsupported id,
// which SHGetFolderPathW turns into E_INVALIDARG.
std::string FolderOf(int id) {
  switch (id) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
      return UserDir("XDG_DESKTOP_DIR", "Desktop");
    case CSIDL_PERSONAL:
      return UserDir("XDG_DOCUMENTS_DIR", "Documents");
    case CSIDL_MYMUSIC:
      return UserDir("XDG_MUSIC_DIR", "Music");
    case CSIDL_MYVIDEO:
      return UserDir("XDG_VIDEOS_DIR", "Videos");
    case CSIDL_MYPICTURES:
      return UserDir("XDG_PICTURES_DIR", "Pictures");
    case CSIDL_TEMPLATES:
      return UserDir("XDG_TEMPLATES_DIR", "Templates");
    case CSIDL_APPDATA:
      return EnvOr("XDG_CONFIG_HOME", Home() + "/.config");
    case CSIDL_LOCAL_APPDATA:
      return EnvOr("XDG_DATA_HOME", Home() + "/.local/share");
    case CSIDL_COMMON_APPDATA: {
      const char* dirs = getenv("XDG_DATA_DIRS");
      // Without a colon, find gives npos and substr keeps the whole text; "/a:/b" gives "/a". An
      // entry that is empty or relative falls back to the default.
      std::string first = dirs ? std::string(dirs).substr(0, std::string(dirs).find(':')) : std::string();
      return !first.empty() && first[0] == '/' ? first : "/usr/local/share";
    }
    case CSIDL_PROFILE:
      return Home();
    case CSIDL_FONTS:
      return "/usr/share/fonts";
    case CSIDL_WINDOWS:
      return "/usr";
    case CSIDL_SYSTEM:
      return "/usr/lib";
    case CSIDL_PROGRAM_FILES:
    case CSIDL_PROGRAM_FILESX86:
      return "/opt";
    case CSIDL_PROGRAM_FILES_COMMON:
    case CSIDL_PROGRAM_FILES_COMMONX86:
      return "/usr/local/lib";
    default:
      return std::string();
  }
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool IsFolder(const std::string& native) {
  struct stat st {};
  return stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes a folder and its parents; 0 or the system error.
DWORD MakeFolders(const std::string& native) {
  if (IsFolder(native)) return 0;
  // Creates each prefix in turn: "/a/b" makes "/a" at pos 2 and "/a/b" at pos 4. Starting at 1
  // skips the leading slash, and running up to size() covers the last name, which has no slash
  // after it.
  for (size_t pos = 1; pos <= native.size(); ++pos) {
    if (pos < native.size() && native[pos] != '/') continue;
    std::string part = native.substr(0, pos);
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the end result is checked
  // once more.
  return IsFolder(native) ? 0 : ERROR_PATH_NOT_FOUND;
}

// ---- path helpers ---------------------------------------------------------------------------
bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }
// Setting bit 0x20 folds ASCII capitals to small letters, so one range test covers both cases.
bool HasDrive(std::u16string_view p) {
  return p.size() >= 2 && p[1] == u':' && ((p[0] | 0x20) >= u'a' && (p[0] | 0x20) <= u'z');
}
bool IsUnc(std::u16string_view p) { return p.size() >= 2 && IsSep(p[0]) && IsSep(p[1]); }

// The root of a path ("C:\", "C:", "\\server\share\", "\") and its length in the path.
size_t RootLength(std::u16string_view p) {
  // "C:\x" has a root of 3 characters, "C:x" one of 2.
  if (HasDrive(p)) return (p.size() >= 3 && IsSep(p[2])) ? 3 : 2;
  // For "\\server\share\x" the separators are found at 8 and 14, giving a root of 15 characters
  // that includes the one after the share. A path that ends earlier is all root.
  if (IsUnc(p)) {
    size_t a = p.find_first_of(u"\\/", 2);
    if (a == std::u16string_view::npos) return p.size();
    size_t b = p.find_first_of(u"\\/", a + 1);
    return b == std::u16string_view::npos ? p.size() : b + 1;
  }
  return (!p.empty() && IsSep(p[0])) ? 1 : 0;
}

// Copies the root with its separators turned into backslashes, then rebuilds the rest from its
// names. The root is kept out of the list of names, so ".." can't remove it.
std::u16string Canonical(std::u16string_view p) {
  size_t rootLen = RootLength(p);
  std::u16string out(p.substr(0, rootLen));
  for (char16_t& c : out)
    if (c == u'/') c = u'\\';
  std::vector<std::u16string_view> parts;
  size_t pos = rootLen;
  while (pos < p.size()) {
    size_t end = p.find_first_of(u"\\/", pos);
    if (end == std::u16string_view::npos) end = p.size();
    std::u16string_view part = p.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      // With no name left to remove, ".." is dropped: "C:\..\a" gives "C:\a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += u'\\';
    out += parts[i];
  }
  // A final separator is put back only after a name; a root brings its own, and adding one here
  // would double it.
  if (!parts.empty() && !p.empty() && IsSep(p.back())) out += u'\\';
  // A relative path whose names cancel out, such as "a\..", becomes "\"; only empty input gives
  // empty output.
  if (out.empty() && rootLen == 0 && !p.empty()) out.assign(1, u'\\');
  return out;
}

// The terminator needs a place too, so at most MAX_PATH - 1 characters fit. When the text is too
// long, dest becomes an empty string instead of a cut path.
bool CopyPath(const std::u16string& s, LPWSTR dest) {
  if (s.size() >= MAX_PATH) {
    dest[0] = 0;
    return false;
  }
  memcpy(dest, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return true;
}

std::u16string Combine(std::u16string_view dir, std::u16string_view file) {
  if (file.empty()) return Canonical(dir);
  // This test must come before the one for a leading separator, because a network path begins with
  // a separator as well.
  if (dir.empty() || HasDrive(file) || IsUnc(file)) return Canonical(file);
  std::u16string joined;
  if (IsSep(file[0])) {
    // Only the root of dir is kept, without its final separator since file brings one: "C:\a" and
    // "\x" give "C:\x".
    size_t r = RootLength(dir);
    joined = std::u16string(dir.substr(0, r));
    while (!joined.empty() && IsSep(joined.back())) joined.pop_back();
    joined += file;
  } else {
    joined = std::u16string(dir);
    if (!IsSep(joined.back())) joined += u'\\';
    joined += file;
  }
  return Canonical(joined);
}

// ---- opener ---------------------------------------------------------------------------------
std::mutex g_openerLock;
// Null stands for xdg-open. Guarded by g_openerLock.
std::u16string* g_opener = nullptr;

bool ShellExecuteOff() {
  const char* test = getenv("QK_TEST_MODE");
  // QK_TEST_MODE must be exactly "1", while QK_NO_SHELL_EXECUTE works with any value, even an
  // empty one.
  return (test && strcmp(test, "1") == 0) || getenv("QK_NO_SHELL_EXECUTE") != nullptr;
}

// Accepts a scheme of at least two characters: a letter, then letters, digits, "+", "-" or ".". So
// "mailto:x" is an address, and "C:\x" goes on to be treated as a file.
bool IsAddress(std::u16string_view s) {
  size_t colon = s.find(u':');
  if (colon == std::u16string_view::npos || colon < 2) return false;  // "C:" is a drive
  for (size_t i = 0; i < colon; ++i) {
    char16_t c = s[i];
    bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    bool other = (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
    bool ok = letter || (i > 0 && other);
    if (!ok) return false;
  }
  return true;
}

HINSTANCE Result(INT_PTR code) { return reinterpret_cast<HINSTANCE>(code); }

}  // namespace

QKPLAT_API HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath) {
  (void)hwnd;
  (void)hToken;
  (void)dwFlags;
  if (!pszPath) return E_INVALIDARG;
  // Cleared before anything can fail, so the errors below leave an empty path.
  pszPath[0] = 0;
  std::string native = FolderOf(csidl & ~CSIDL_FLAG_MASK);
  if (native.empty()) return E_INVALIDARG;
  if (csidl & CSIDL_FLAG_CREATE) {
    if (DWORD e = MakeFolders(native)) return HRESULT_FROM_WIN32(e);
  } else if (!(csidl & CSIDL_FLAG_DONT_VERIFY) && !IsFolder(native)) {
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  std::u16string path = FromNativePath(native);
  // The length test keeps the separator of a drive root such as "C:\".
  if (path.size() > 3 && path.back() == u'\\') path.pop_back();
  if (!CopyPath(path, pszPath)) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  return S_OK;
}

QKPLAT_API BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate) {
  return SUCCEEDED(SHGetFolderPathW(hwnd, csidl | (fCreate ? CSIDL_FLAG_CREATE : 0), nullptr, 0, pszPath));
}

QKPLAT_API BOOL PathCanonicalizeW(LPWSTR pszBuf, LPCWSTR pszPath) {
  if (!pszBuf || !pszPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The result is built in a string of its own before the copy, so both pointers may name the same
  // buffer.
  return CopyPath(Canonical(pszPath), pszBuf);
}

QKPLAT_API LPWSTR PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile) {
  if (!pszDest) return nullptr;
  if (!pszDir && !pszFile) {
    pszDest[0] = 0;
    return nullptr;
  }
  std::u16string out = Combine(pszDir ? pszDir : u"", pszFile ? pszFile : u"");
  return CopyPath(out, pszDest) ? pszDest : nullptr;
}

QKPLAT_API BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore) {
  if (!pszPath || !pszMore) return FALSE;
  std::u16string_view more(pszMore);
  // Leading separators go first, because Combine would take "\x" as a path from the root; here it
  // has to land inside pszPath.
  if (!HasDrive(more) && !IsUnc(more))
    while (!more.empty() && IsSep(more.front())) more.remove_prefix(1);
  std::u16string out = Combine(pszPath, more);
  // Checked here and not through CopyPath, which would empty pszPath when the result is too long.
  if (out.size() >= MAX_PATH) return FALSE;
  memcpy(pszPath, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

QKPLAT_API HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                                   LPCWSTR lpDirectory, INT nShowCmd) {
  (void)hwnd;
  (void)lpParameters;
  (void)lpDirectory;
  (void)nShowCmd;
  if (ShellExecuteOff()) return Result(SE_ERR_NOASSOC);
  if (lpOperation && *lpOperation && _wcsicmp(lpOperation, u"open") != 0 && _wcsicmp(lpOperation, u"explore") != 0)
    return Result(SE_ERR_NOASSOC);
  if (!lpFile || !*lpFile) return Result(SE_ERR_FNF);
  std::string document;
  if (IsAddress(lpFile)) {
    document = Utf16ToUtf8(lpFile);
  } else {
    DWORD error = 0;
    if (!MapFilePath(lpFile, &document, &error)) return Result(error == ERROR_PATH_NOT_FOUND ? SE_ERR_PNF : SE_ERR_FNF);
    struct stat st {};
    // The document must exist before the opener starts, since a missing one could not be reported
    // through this result afterwards.
    if (stat(document.c_str(), &st) != 0)
      return Result(errno == ENOENT && MissingError(document) == ERROR_FILE_NOT_FOUND ? SE_ERR_FNF : SE_ERR_PNF);
  }
  std::u16string opener;
  {
    std::lock_guard<std::mutex> lock(g_openerLock);
    // Copied under the lock, so the search and the start below run without it and a concurrent
    // QkPlat_SetShellOpener can't free the text in use.
    opener = g_opener ? *g_opener : u"xdg-open";
  }
  // A bare name is only converted to UTF-8, for FindProgram to look up; a name with a separator is
  // a path in system syntax and is mapped to the host.
  std::string native = opener.find_first_of(u"\\/") == std::u16string::npos ? Utf16ToUtf8(opener) : ToNativePath(opener);
  std::string program;
  DWORD error = 0;
  if (!FindProgram(native, &program, &error)) return Result(SE_ERR_NOASSOC);
  // The document is one element of the argument vector, so spaces and quotes in it need no
  // escaping.
  if (!SpawnProcess(program, {program, document}, nullptr, std::string(), false, &error))
    return Result(error == ERROR_NOT_ENOUGH_MEMORY ? SE_ERR_OOM : SE_ERR_NOASSOC);
  // Callers only test for a value above 32; the number itself carries no meaning.
  return Result(42);
}

QKPLAT_API void QkPlat_SetShellOpener(LPCWSTR program) {
  std::lock_guard<std::mutex> lock(g_openerLock);
  delete g_opener;
  g_opener = program ? new std::u16string(program) : nullptr;
}
