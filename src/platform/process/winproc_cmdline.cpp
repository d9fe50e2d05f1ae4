// The command line (GetCommandLineW, CommandLineToArgvW) and the environment variables of the
// process.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/memory/winmem.h"
#include "platform/process/winproc_internal.h"

// Turns command lines into argument vectors and back, and reads, sets and expands environment
// variables. A command line handed over by the parent is returned as it is; otherwise one is built
// once from the process's arguments, quoted so that the splitter gives back the same arguments
// after the program name. The environment functions convert names and values between UTF-16 and
// the host's UTF-8. They find the stored spelling of a name first and hold one lock over both the
// search and the use of what it found.
extern char** environ;

namespace {

// Copies a text with its terminator when the buffer holds it.
}  // namespace

// ---- command line -------------------------------------------------------------------------
namespace {
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
void AppendQuoted(std::u16string& out, const std::u16string& arg) {
  // An empty argument must be quoted, or it would vanish between the blanks. Backslashes alone
  // need no quoting, since the splitter takes them literally unless a quote follows.
  bool plain = !arg.empty();
  for (char16_t c : arg)
    if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'"') plain = false;
  if (plain) {
    out += arg;
    return;
  }
  out += u'"';
  size_t slashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++slashes;
      continue;
    }
    // Before a quote the pending backslashes are doubled and one more escapes the quote, so a\"b
    // is written as "a\\\"b". Before anything else they stay as they are.
    if (c == u'"') out.append(slashes * 2 + 1, u'\\');
    else out.append(slashes, u'\\');
    slashes = 0;
    out += c;
  }
  // Backslashes at the end stand before the closing quote and are doubled, or the last one would
  // escape it.
  out.append(slashes * 2, u'\\');
  out += u'"';
}

std::u16string ExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::u16string();
  // readlink writes no terminator, so the length comes from its result.
  return qkplat::FromNativePath(std::string_view(buf, size_t(n)));
}
}  // namespace

QKPLAT_API LPWSTR GetCommandLineW(void) {
  if (LPWSTR inherited = qkplat::InheritedCommandLine()) return inherited;  // exactly as the parent gave it
  // Built on the first call only; later calls return the same writable buffer.
  static std::u16string* line = [] {
    auto* s = new std::u16string;  // lives until the process ends, as the system's does
    std::string raw = qkplat::ReadSmallFile("/proc/self/cmdline");
    size_t pos = 0;
    bool first = true;
    while (pos < raw.size()) {
      size_t end = raw.find('\0', pos);
      if (end == std::string::npos) end = raw.size();
      std::u16string arg = qkplat::Utf8ToUtf16(std::string_view(raw).substr(pos, end - pos));
      pos = end + 1;
      if (!first) *s += u' ';
      if (first) {
        // The program name is read up to the next quote, without escapes.
        bool quote = arg.empty() || arg.find_first_of(u" \t") != std::u16string::npos;
        if (quote) *s += u'"';
        *s += arg;
        if (quote) *s += u'"';
        first = false;
      } else {
        AppendQuoted(*s, arg);
      }
    }
    return s;
  }();
  return line->data();
}

QKPLAT_API LPWSTR* CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
  if (!lpCmdLine || !pNumArgs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> args;
  const char16_t* p = lpCmdLine;
  if (!*p) {
    args.push_back(ExecutablePath());
  } else {
    // The program name: up to the closing quote, or up to the first blank.
    std::u16string name;
    if (*p == u'"') {
      ++p;
      while (*p && *p != u'"') name += *p++;
      // Text straight after the closing quote starts the next argument: "a"b gives a and b. An
      // unclosed quote runs to the end of the line.
      if (*p) ++p;
    } else {
      while (*p && !IsBlank(*p)) name += *p++;
    }
    // Added even when empty: a line that starts with a blank has an empty program name.
    args.push_back(name);
    for (;;) {
      while (IsBlank(*p)) ++p;
      if (!*p) break;
      std::u16string arg;
      bool inQuote = false;
      while (*p && (inQuote || !IsBlank(*p))) {
        if (*p == u'\\') {
          size_t n = 0;
          while (*p == u'\\') ++n, ++p;
          if (*p == u'"') {
            // Each pair gives one backslash, and an odd one left over makes the quote literal:
            // three backslashes and a quote give \". After an even count the quote is left for the
            // next round, where it opens or closes quoting.
            arg.append(n / 2, u'\\');
            if (n % 2) arg += *p++;  // an escaped quote
          } else {
            arg.append(n, u'\\');
          }
        } else if (*p == u'"') {
          if (inQuote && p[1] == u'"') {  // "" inside quotes: a quote, and the quotes end
            arg += u'"';
            p += 2;
            inQuote = false;
          } else {
            inQuote = !inQuote;
            ++p;
          }
        } else {
          arg += *p++;
        }
      }
      args.push_back(arg);
    }
  }
  size_t chars = 0;
  for (const auto& a : args) chars += a.size() + 1;
  // One pointer more than there are arguments, for the closing null. The texts start right behind
  // this table.
  size_t table = (args.size() + 1) * sizeof(LPWSTR);
  auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, table + chars * sizeof(WCHAR)));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  WCHAR* text = reinterpret_cast<WCHAR*>(reinterpret_cast<char*>(block) + table);
  for (size_t i = 0; i < args.size(); ++i) {
    block[i] = text;
    // copy adds no terminator, so the next line writes it.
    args[i].copy(text, args[i].size());
    text[args[i].size()] = 0;
    text += args[i].size() + 1;
  }
  block[args.size()] = nullptr;
  *pNumArgs = int(args.size());
  return block;
}

// ---- environment --------------------------------------------------------------------------
namespace {
std::mutex g_envLock;

// Folds ASCII letters only; other bytes must be equal. The final '=' keeps PATH from matching
// PATHEXT.
bool SameNameIgnoringCase(const char* entry, const std::string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    char a = entry[i], b = name[i];
    if (!a) return false;
    if (a >= 'a' && a <= 'z') a = char(a - 32);
    if (b >= 'a' && b <= 'z') b = char(b - 32);
    if (a != b) return false;
  }
  return entry[name.size()] == '=';
}

// The name under which the variable is stored: the exact one, else one that differs only in
// case; empty when there is none. The caller holds g_envLock.
std::string StoredName(const std::string& name) {
  if (std::getenv(name.c_str())) return name;
  for (char** e = environ; e && *e; ++e)
    if (SameNameIgnoringCase(*e, name)) return std::string(*e, name.size());
  return std::string();
}

bool LookUp(const std::u16string& name, std::u16string& value) {
  std::string n = qkplat::Utf16ToUtf8(name);
  // With '=' in the name, A=B would match the entry A=B=C and return part of its value.
  if (n.empty() || n.find('=') != std::string::npos) return false;
  std::lock_guard<std::mutex> g(g_envLock);
  std::string stored = StoredName(n);
  if (stored.empty()) return false;
  // Copied while the lock is held, because a later setenv or unsetenv may invalidate the text
  // getenv returns.
  value = qkplat::Utf8ToUtf16(std::getenv(stored.c_str()));
  return true;
}
}  // namespace

QKPLAT_API DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  std::u16string value;
  if (!lpName || !LookUp(lpName, value)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  // The size needed counts the terminator, the length on success does not: for "abc" 4 and 3.
  if (!qkplat::CopyOutText(value, lpBuffer, nSize)) return DWORD(value.size() + 1);
  // An empty value returns 0 just as a missing variable does; the last error tells the two apart.
  if (value.empty()) SetLastError(NO_ERROR);
  return DWORD(value.size());
}

QKPLAT_API BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
  std::string name = qkplat::Utf16ToUtf8(lpName);
  if (name.empty() || name.find('=') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(g_envLock);
  std::string stored = StoredName(name);
  if (!lpValue) {
    // Removing a variable that does not exist succeeds too.
    if (!stored.empty()) unsetenv(stored.c_str());
    return TRUE;
  }
  // Writes under the stored spelling, so setting Path where PATH exists changes PATH and adds no
  // second variable.
  if (setenv(stored.empty() ? name.c_str() : stored.c_str(), qkplat::Utf16ToUtf8(lpValue).c_str(), 1) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

// A single pass: inserted values are not searched for further names.
QKPLAT_API DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
  if (!lpSrc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string src(lpSrc), out;
  size_t i = 0;
  while (i < src.size()) {
    size_t open = src.find(u'%', i);
    if (open == std::u16string::npos) {
      out.append(src, i, std::u16string::npos);
      break;
    }
    out.append(src, i, open - i);
    size_t close = src.find(u'%', open + 1);
    if (close == std::u16string::npos) {
      out.append(src, open, std::u16string::npos);
      break;
    }
    std::u16string value;
    if (close > open + 1 && LookUp(src.substr(open + 1, close - open - 1), value)) {
      out += value;
      i = close + 1;
    } else {
      // Not a variable: the first '%' stays, and the second may open a name.
      out += u'%';
      out.append(src, open + 1, close - open - 1);
      // Resumes at the second '%', not after it: in 50%%TEMP% the first '%' is kept and %TEMP% is
      // still expanded.
      i = close;
    }
  }
  qkplat::CopyOutText(out, lpDst, nSize);
  // The size needed with the terminator, whether or not the text fitted.
  return DWORD(out.size() + 1);
}
