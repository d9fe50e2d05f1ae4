// Profile (INI) files.
//
// File names: a name without a folder (no '\', '/' or drive) lives in the registry folder, which
// stands for the system's Windows folder; WIN.INI is "win.ini" there. Other names are system paths
// (qkplat::ToNativePath).
//
// Encodings: UTF-16 with a byte-order mark (either byte order), UTF-8 with a byte-order mark, UTF-8
// without one when the bytes are valid UTF-8 (plain ASCII included), else the ANSI code page
// (CP_ACP). A rewritten file keeps its encoding and its line ends (CR LF or LF); a new file is
// UTF-8 without a byte-order mark, with CR LF line ends.
//
// Lines: "[section]"; "key=value", blanks around the key and the value ignored, a line without '='
// being a key with an empty value; a line whose first non-blank character is ';' is a comment.
// Lines before the first section, comments, blank and other lines stay as they are on rewrite.
// Section and key names compare without case. Where a section or a key appears twice, reads take
// the first; deleting a key or a section removes every occurrence.
//
// Writing: under an exclusive lock of the lock file "<file>.lock" beside it (waiting for other
// writers up to a minute), the file is read again, changed, and replaced atomically
// (qkplat::ReplaceFileAtomically: a symbolic link stays a link, the file keeps its mode, a
// read-only file is refused with ERROR_ACCESS_DENIED). Readers need no lock. Line breaks in a section
// name, key or value are refused (ERROR_INVALID_PARAMETER): they would change the file's structure.
#include "platform/registry/winprofile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/files/winreplace.h"
#include "platform/registry/winreg.h"
#include "platform/core/winsys.h"
#include "platform/text/wintext.h"

namespace {

enum class Encoding { kUtf8, kUtf8Bom, kUtf16Le, kUtf16Be, kAnsi };

struct IniFile {
  Encoding encoding = Encoding::kUtf8;
  bool crlf = true;
  std::vector<std::u16string> lines;
};

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (qkplat::DecodeUtf8(s, &i) < 0) return false;
  return true;
}

std::u16string AnsiToUtf16(std::string_view s) {
  if (s.empty() || s.size() > INT_MAX) return std::u16string();
  int n = MultiByteToWideChar(CP_ACP, 0, s.data(), (int)s.size(), nullptr, 0);
  if (n <= 0) return std::u16string();
  std::u16string out((size_t)n, u'\0');
  MultiByteToWideChar(CP_ACP, 0, s.data(), (int)s.size(), out.data(), n);
  return out;
}

std::string Utf16ToAnsi(std::u16string_view s) {
  if (s.empty() || s.size() > INT_MAX / 4) return std::string();
  int n = WideCharToMultiByte(CP_ACP, 0, s.data(), (int)s.size(), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out((size_t)n, '\0');
  WideCharToMultiByte(CP_ACP, 0, s.data(), (int)s.size(), out.data(), n, nullptr, nullptr);
  return out;
}

void Decode(std::string_view bytes, IniFile& ini) {
  std::u16string text;
  auto startsWith = [&](const char* bom, size_t n) { return bytes.size() >= n && memcmp(bytes.data(), bom, n) == 0; };
  if (startsWith("\xFF\xFE", 2) || startsWith("\xFE\xFF", 2)) {
    bool le = (unsigned char)bytes[0] == 0xFF;
    ini.encoding = le ? Encoding::kUtf16Le : Encoding::kUtf16Be;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      unsigned char a = (unsigned char)bytes[i], b = (unsigned char)bytes[i + 1];
      text += le ? char16_t(a | (b << 8)) : char16_t((a << 8) | b);
    }
  } else if (startsWith("\xEF\xBB\xBF", 3)) {
    ini.encoding = Encoding::kUtf8Bom;
    text = qkplat::Utf8ToUtf16(bytes.substr(3));
  } else if (IsValidUtf8(bytes)) {
    ini.encoding = Encoding::kUtf8;
    text = qkplat::Utf8ToUtf16(bytes);
  } else {
    ini.encoding = Encoding::kAnsi;
    text = AnsiToUtf16(bytes);
  }
  size_t firstLf = text.find(u'\n');
  ini.crlf = firstLf == std::u16string::npos || (firstLf > 0 && text[firstLf - 1] == u'\r');
  ini.lines.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find(u'\n', pos);
    std::u16string line = text.substr(pos, eol == std::u16string::npos ? std::u16string::npos : eol - pos);
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    ini.lines.push_back(std::move(line));
    if (eol == std::u16string::npos) break;
    pos = eol + 1;
  }
}

std::string Encode(const IniFile& ini) {
  std::u16string text;
  for (const std::u16string& line : ini.lines) {
    text += line;
    text += ini.crlf ? u"\r\n" : u"\n";
  }
  std::string out;
  switch (ini.encoding) {
    case Encoding::kUtf16Le:
    case Encoding::kUtf16Be: {
      bool le = ini.encoding == Encoding::kUtf16Le;
      out = le ? "\xFF\xFE" : "\xFE\xFF";
      for (char16_t c : text) {
        char lo = char(c & 0xFF), hi = char(c >> 8);
        out += le ? lo : hi;
        out += le ? hi : lo;
      }
      break;
    }
    case Encoding::kUtf8Bom: out = "\xEF\xBB\xBF" + qkplat::Utf16ToUtf8(text); break;
    case Encoding::kUtf8: out = qkplat::Utf16ToUtf8(text); break;
    case Encoding::kAnsi: out = Utf16ToAnsi(text); break;
  }
  return out;
}

// ---- lines ------------------------------------------------------------------------------------

std::u16string_view Trim(std::u16string_view s) {
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A section or key name as a caller gives it: blanks around it are not part of it, as they are not
// in the file (a name written with them reads back).
std::u16string_view CallerName(LPCWSTR name) { return Trim(name ? std::u16string_view(name) : std::u16string_view()); }

enum class LineKind { kBlank, kComment, kSection, kEntry };

struct ParsedLine {
  LineKind kind;
  std::u16string_view name;   // section name or key
  std::u16string_view value;  // of an entry
  bool hasValue = false;      // an entry with '='
};

ParsedLine ParseLine(const std::u16string& line) {
  ParsedLine p{LineKind::kBlank, {}, {}, false};
  std::u16string_view s = Trim(line);
  if (s.empty()) return p;
  if (s[0] == u';') {
    p.kind = LineKind::kComment;
  } else if (s[0] == u'[') {
    p.kind = LineKind::kSection;
    size_t close = s.find(u']');
    p.name = Trim(s.substr(1, close == std::u16string_view::npos ? std::u16string_view::npos : close - 1));
  } else {
    p.kind = LineKind::kEntry;
    size_t eq = s.find(u'=');
    if (eq == std::u16string_view::npos) {
      p.name = s;
    } else {
      p.name = Trim(s.substr(0, eq));
      p.value = Trim(s.substr(eq + 1));
      p.hasValue = true;
    }
  }
  return p;
}

struct SectionRange {
  size_t header;  // index of the "[name]" line
  size_t end;     // one past its last line
  std::u16string_view name;
};

std::vector<SectionRange> Sections(const IniFile& ini) {
  std::vector<SectionRange> out;
  for (size_t i = 0; i < ini.lines.size(); ++i) {
    ParsedLine p = ParseLine(ini.lines[i]);
    if (p.kind != LineKind::kSection) continue;
    if (!out.empty()) out.back().end = i;
    out.push_back({i, ini.lines.size(), p.name});
  }
  return out;
}

const SectionRange* FindSection(const std::vector<SectionRange>& sections, std::u16string_view name) {
  for (const SectionRange& s : sections)
    if (qkplat::NamesEqual(s.name, name)) return &s;
  return nullptr;
}

// Names in the order they first appear, each once whatever its case.
class UniqueNames {
 public:
  void Add(std::u16string_view name) {
    if (seen_.insert(qkplat::NameKey(name)).second) list_.emplace_back(name);
  }
  const std::vector<std::u16string>& List() const { return list_; }

 private:
  std::vector<std::u16string> list_;
  std::unordered_set<std::u16string> seen_;
};

bool HasLineBreak(LPCWSTR s) {
  for (; s && *s; ++s)
    if (*s == u'\r' || *s == u'\n') return true;
  return false;
}

// ---- files ------------------------------------------------------------------------------------

// The host path of a profile file; `inRegistryFolder` when the name has no folder.
bool ProfilePath(LPCWSTR fileName, std::string& path, bool& inRegistryFolder) {
  if (!fileName) fileName = u"win.ini";
  if (!*fileName) return false;
  std::u16string_view name(fileName);
  inRegistryFolder = name.find_first_of(u"\\/") == std::u16string_view::npos && !(name.size() >= 2 && name[1] == u':');
  path = inRegistryFolder ? qkplat::RegistryFolder() + "/" + qkplat::Utf16ToUtf8(name) : qkplat::ToNativePath(name);
  return true;
}

// How long a writer waits for another process's write of the same file.
constexpr int kLockWaitMs = 60000;

DWORD ProfileErrnoToWin(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOSPC: return ERROR_DISK_FULL;
    default: return ERROR_WRITE_FAULT;
  }
}

bool ReadFd(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, (size_t)n);
  }
}

// Reads a profile file; false (last error set) when it can't be read. A missing file reads as empty.
bool ReadProfile(LPCWSTR fileName, IniFile& ini) {
  std::string path;
  bool inFolder;
  if (!ProfilePath(fileName, path, inFolder)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes;
  if (fd < 0 || !ReadFd(fd, bytes)) {
    SetLastError(ProfileErrnoToWin(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  Decode(bytes, ini);
  return true;
}

// Changes a profile file under its lock. `change` returns whether it changed anything. With
// `onlyExisting` a missing file is left missing (deleting from it changes nothing).
BOOL ChangeProfile(LPCWSTR fileName, bool onlyExisting, const std::function<bool(IniFile&)>& change) {
  std::string path;
  bool inFolder = false;
  if (!ProfilePath(fileName, path, inFolder)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (inFolder && !onlyExisting) qkplat::MakeFolders(qkplat::RegistryFolder());
  const std::string target = qkplat::ResolveLinks(path);  // a symbolic link stays a link
  if (target.empty()) {
    SetLastError(ERROR_INVALID_NAME);  // a loop of symbolic links
    return FALSE;
  }
  if (onlyExisting && access(target.c_str(), F_OK) != 0 && errno == ENOENT) return TRUE;
  int lock = qkplat::LockFileExclusive(target + ".lock", kLockWaitMs);
  if (lock < 0) {
    SetLastError(errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ProfileErrnoToWin(errno));
    return FALSE;
  }
  std::string bytes;
  int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && (errno != ENOENT || onlyExisting)) {
    bool missing = errno == ENOENT;
    if (!missing) SetLastError(ProfileErrnoToWin(errno));
    qkplat::UnlockFileExclusive(lock);
    return missing ? TRUE : FALSE;
  }
  if (fd >= 0) {
    bool read = ReadFd(fd, bytes);
    int readError = errno;
    close(fd);
    if (!read) {
      SetLastError(ProfileErrnoToWin(readError));
      qkplat::UnlockFileExclusive(lock);
      return FALSE;
    }
  }
  IniFile ini;
  Decode(bytes, ini);
  BOOL ok = TRUE;
  if (change(ini)) {
    int err = qkplat::ReplaceFileAtomically(target, Encode(ini));
    if (err) {
      SetLastError(ProfileErrnoToWin(err));
      ok = FALSE;
    }
  }
  qkplat::UnlockFileExclusive(lock);
  return ok;
}

// ---- buffers ----------------------------------------------------------------------------------

// One text into a buffer of n characters: cut to n - 1 characters (then n - 1 is returned).
DWORD CopyText(std::u16string_view s, LPWSTR buf, DWORD n) {
  if (!buf || n == 0) return 0;
  size_t len = s.size() < n ? s.size() : n - 1;
  if (len) memcpy(buf, s.data(), len * sizeof(char16_t));
  buf[len] = 0;
  return (DWORD)len;
}

// A list of texts, each with its terminator and one more after the last. When it doesn't fit, it is
// cut and the buffer ends with two terminators; n - 2 is returned then.
DWORD CopyList(const std::vector<std::u16string>& items, LPWSTR buf, DWORD n) {
  if (!buf || n == 0) return 0;
  std::u16string all;
  for (const std::u16string& item : items) {
    all += item;
    all += u'\0';
  }
  if (all.size() + 1 <= n) {
    memcpy(buf, all.data(), all.size() * sizeof(char16_t));
    buf[all.size()] = 0;
    if (all.empty() && n >= 2) buf[1] = 0;
    return (DWORD)all.size();
  }
  if (n < 2) {
    buf[0] = 0;
    return 0;
  }
  memcpy(buf, all.data(), (n - 2) * sizeof(char16_t));
  buf[n - 2] = 0;
  buf[n - 1] = 0;
  return n - 2;
}

std::vector<std::u16string> SectionNames(const IniFile& ini) {
  UniqueNames names;
  for (const SectionRange& s : Sections(ini)) names.Add(s.name);
  return names.List();
}

}  // namespace

QKPLAT_API DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                          LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
  if (!lpReturnedString || nSize == 0) return 0;
  IniFile ini;
  bool read = ReadProfile(lpFileName, ini);
  if (!lpAppName) return CopyList(SectionNames(ini), lpReturnedString, nSize);
  std::vector<SectionRange> sections = Sections(ini);
  const SectionRange* section = read ? FindSection(sections, CallerName(lpAppName)) : nullptr;
  if (!lpKeyName) {
    UniqueNames keys;
    if (section)
      for (size_t i = section->header + 1; i < section->end; ++i) {
        ParsedLine p = ParseLine(ini.lines[i]);
        if (p.kind == LineKind::kEntry) keys.Add(p.name);
      }
    return CopyList(keys.List(), lpReturnedString, nSize);
  }
  if (section)
    for (size_t i = section->header + 1; i < section->end; ++i) {
      ParsedLine p = ParseLine(ini.lines[i]);
      if (p.kind != LineKind::kEntry || !qkplat::NamesEqual(p.name, CallerName(lpKeyName))) continue;
      std::u16string_view value = p.value;
      if (value.size() >= 2 && (value[0] == u'"' || value[0] == u'\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
      return CopyText(value, lpReturnedString, nSize);
    }
  // The default, without trailing blanks.
  std::u16string_view def = lpDefault ? std::u16string_view(lpDefault) : std::u16string_view();
  while (!def.empty() && def.back() == u' ') def.remove_suffix(1);
  return CopyText(def, lpReturnedString, nSize);
}

QKPLAT_API UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName) {
  if (!lpAppName || !lpKeyName) return (UINT)nDefault;
  WCHAR buf[64];
  DWORD n = GetPrivateProfileStringW(lpAppName, lpKeyName, u"", buf, 64, lpFileName);
  if (n == 0) return (UINT)nDefault;
  // Decimal digits after an optional sign; the first other character ends the number.
  const WCHAR* p = buf;
  while (*p == u' ' || *p == u'\t') ++p;
  bool negative = *p == u'-';
  if (*p == u'-' || *p == u'+') ++p;
  uint32_t value = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p) value = value * 10u + (uint32_t)(*p - u'0');
  return negative ? (UINT)(0u - value) : (UINT)value;
}

QKPLAT_API DWORD GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize,
                                           LPCWSTR lpFileName) {
  if (!lpReturnedString || nSize == 0) return 0;
  std::vector<std::u16string> entries;
  IniFile ini;
  if (lpAppName && ReadProfile(lpFileName, ini)) {
    std::vector<SectionRange> sections = Sections(ini);
    if (const SectionRange* section = FindSection(sections, CallerName(lpAppName)))
      for (size_t i = section->header + 1; i < section->end; ++i) {
        ParsedLine p = ParseLine(ini.lines[i]);
        if (p.kind != LineKind::kEntry) continue;
        std::u16string entry(p.name);
        if (p.hasValue) {
          entry += u'=';
          entry += p.value;
        }
        entries.push_back(std::move(entry));
      }
  }
  return CopyList(entries, lpReturnedString, nSize);
}

QKPLAT_API DWORD GetPrivateProfileSectionNamesW(LPWSTR lpszReturnBuffer, DWORD nSize, LPCWSTR lpFileName) {
  if (!lpszReturnBuffer || nSize == 0) return 0;
  IniFile ini;
  ReadProfile(lpFileName, ini);
  return CopyList(SectionNames(ini), lpszReturnBuffer, nSize);
}

QKPLAT_API BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                           LPCWSTR lpFileName) {
  if (!lpAppName) {
    if (!lpKeyName && !lpString) return TRUE;  // "flush": every write is already on disk
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (HasLineBreak(lpAppName) || HasLineBreak(lpKeyName) || HasLineBreak(lpString)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string app(CallerName(lpAppName));
  if (!lpKeyName) {
    // Delete the section with everything in it.
    return ChangeProfile(lpFileName, true, [&](IniFile& ini) {
      std::vector<SectionRange> sections = Sections(ini);
      bool changed = false;
      for (size_t k = sections.size(); k-- > 0;) {
        if (!qkplat::NamesEqual(sections[k].name, app)) continue;
        ini.lines.erase(ini.lines.begin() + (ptrdiff_t)sections[k].header, ini.lines.begin() + (ptrdiff_t)sections[k].end);
        changed = true;
      }
      return changed;
    });
  }
  std::u16string key(CallerName(lpKeyName));
  if (!lpString) {
    // Delete the key.
    return ChangeProfile(lpFileName, true, [&](IniFile& ini) {
      std::vector<SectionRange> sections = Sections(ini);
      bool changed = false;
      for (size_t k = sections.size(); k-- > 0;) {
        if (!qkplat::NamesEqual(sections[k].name, app)) continue;
        for (size_t i = sections[k].end; i-- > sections[k].header + 1;) {
          ParsedLine p = ParseLine(ini.lines[i]);
          if (p.kind == LineKind::kEntry && qkplat::NamesEqual(p.name, key)) {
            ini.lines.erase(ini.lines.begin() + (ptrdiff_t)i);
            changed = true;
          }
        }
      }
      return changed;
    });
  }
  std::u16string value(lpString);
  return ChangeProfile(lpFileName, false, [&](IniFile& ini) {
    std::vector<SectionRange> sections = Sections(ini);
    const SectionRange* section = FindSection(sections, app);
    if (!section) {
      ini.lines.push_back(u"[" + app + u"]");
      ini.lines.push_back(key + u"=" + value);
      return true;
    }
    size_t insertAt = section->header + 1;
    for (size_t i = section->header + 1; i < section->end; ++i) {
      ParsedLine p = ParseLine(ini.lines[i]);
      if (p.kind != LineKind::kBlank) insertAt = i + 1;
      if (p.kind == LineKind::kEntry && qkplat::NamesEqual(p.name, key)) {
        std::u16string line = std::u16string(p.name) + u"=" + value;
        if (line == ini.lines[i]) return false;
        ini.lines[i] = line;
        return true;
      }
    }
    ini.lines.insert(ini.lines.begin() + (ptrdiff_t)insertAt, key + u"=" + value);
    return true;
  });
}

QKPLAT_API BOOL WritePrivateProfileSectionW(LPCWSTR lpAppName, LPCWSTR lpString, LPCWSTR lpFileName) {
  if (!lpAppName || HasLineBreak(lpAppName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!lpString) return WritePrivateProfileStringW(lpAppName, nullptr, nullptr, lpFileName);
  std::vector<std::u16string> entries;
  for (LPCWSTR p = lpString; *p; p += entries.back().size() + 1) {
    entries.emplace_back(p);
    if (HasLineBreak(p)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  std::u16string app(CallerName(lpAppName));
  return ChangeProfile(lpFileName, false, [&](IniFile& ini) {
    std::vector<SectionRange> sections = Sections(ini);
    const SectionRange* section = FindSection(sections, app);
    if (!section) {
      ini.lines.push_back(u"[" + app + u"]");
      ini.lines.insert(ini.lines.end(), entries.begin(), entries.end());
      return true;
    }
    // The new entries replace the section's lines; blank lines before the next section stay.
    size_t last = section->header;
    for (size_t i = section->header + 1; i < section->end; ++i)
      if (ParseLine(ini.lines[i]).kind != LineKind::kBlank) last = i;
    ini.lines.erase(ini.lines.begin() + (ptrdiff_t)section->header + 1, ini.lines.begin() + (ptrdiff_t)last + 1);
    ini.lines.insert(ini.lines.begin() + (ptrdiff_t)section->header + 1, entries.begin(), entries.end());
    return true;
  });
}

QKPLAT_API UINT GetProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault) {
  return GetPrivateProfileIntW(lpAppName, lpKeyName, nDefault, u"win.ini");
}

QKPLAT_API DWORD GetProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                                   DWORD nSize) {
  return GetPrivateProfileStringW(lpAppName, lpKeyName, lpDefault, lpReturnedString, nSize, u"win.ini");
}

QKPLAT_API BOOL WriteProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString) {
  return WritePrivateProfileStringW(lpAppName, lpKeyName, lpString, u"win.ini");
}
