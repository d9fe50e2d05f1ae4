// System queries: processor and memory information, version, error mode, command line,
// environment, machine and user names, processor features, debugger output and MulDiv.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/memory/winmem.h"
#include "platform/process/winproc_internal.h"
#include "platform/core/winsys.h"

extern char** environ;

namespace {

constexpr DWORD kMajor = 10, kMinor = 0, kBuild = 19045;
constexpr WORD kSuite = VER_SUITE_SINGLEUSERTS;
constexpr BYTE kProductType = VER_NT_WORKSTATION;

std::string ReadSmallFile(const char* path) {
  std::string text;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(fd);
  return text;
}

// The number after "key" in a "key: value" file such as /proc/self/status; -1 when missing.
long long FieldOf(const std::string& text, const char* key) {
  size_t at = 0, klen = std::strlen(key);
  while ((at = text.find(key, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::strtoll(text.c_str() + at + klen, nullptr, 10);
    at += klen;
  }
  return -1;
}

// Copies a text with its terminator when the buffer holds it.
bool CopyOut(const std::u16string& s, LPWSTR buf, DWORD size) {
  if (!buf || size <= s.size()) return false;
  s.copy(buf, s.size());
  buf[s.size()] = 0;
  return true;
}

}  // namespace

// ---- system information --------------------------------------------------------------------
QKPLAT_API void GetSystemInfo(LPSYSTEM_INFO si) {
  if (!si) return;
  std::memset(si, 0, sizeof *si);
  si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  si->dwPageSize = 4096;
  si->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  si->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
  cpu_set_t set;
  CPU_ZERO(&set);
  DWORD count = 0;
  DWORD_PTR mask = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    count = DWORD(CPU_COUNT(&set));
    for (int i = 0; i < 64; ++i)
      if (CPU_ISSET(i, &set)) mask |= DWORD_PTR(1) << i;
  }
  if (count == 0) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    count = n > 0 ? DWORD(n) : 1;
    mask = count >= 64 ? ~DWORD_PTR(0) : (DWORD_PTR(1) << count) - 1;
  }
  si->dwActiveProcessorMask = mask;
  si->dwNumberOfProcessors = count;
  si->dwProcessorType = PROCESSOR_AMD_X8664;
  si->dwAllocationGranularity = 65536;
  int r[4];
  __cpuid(r, 1);
  unsigned eax = unsigned(r[0]);
  unsigned family = (eax >> 8) & 0xF, model = (eax >> 4) & 0xF, stepping = eax & 0xF;
  if (family == 0xF) family += (eax >> 20) & 0xFF;
  if (family == 6 || family >= 0xF) model |= ((eax >> 16) & 0xF) << 4;
  si->wProcessorLevel = WORD(family);
  si->wProcessorRevision = WORD((model << 8) | stepping);
}

QKPLAT_API void GetNativeSystemInfo(LPSYSTEM_INFO si) { GetSystemInfo(si); }

QKPLAT_API DWORD GetCurrentProcessId(void) { return DWORD(getpid()); }

QKPLAT_API BOOL IsWow64Process(HANDLE, PBOOL Wow64Process) {
  if (!Wow64Process) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *Wow64Process = FALSE;
  return TRUE;
}

// ---- version ------------------------------------------------------------------------------
QKPLAT_API BOOL GetVersionExW(LPOSVERSIONINFOW vi) {
  if (!vi || (vi->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) && vi->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  DWORD size = vi->dwOSVersionInfoSize;
  std::memset(reinterpret_cast<char*>(vi) + sizeof(DWORD), 0, size - sizeof(DWORD));
  vi->dwMajorVersion = kMajor;
  vi->dwMinorVersion = kMinor;
  vi->dwBuildNumber = kBuild;
  vi->dwPlatformId = VER_PLATFORM_WIN32_NT;
  if (size == sizeof(OSVERSIONINFOEXW)) {
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(vi);
    ex->wSuiteMask = kSuite;
    ex->wProductType = kProductType;
  }
  return TRUE;
}

QKPLAT_API DWORD GetVersion(void) { return kMajor | (kMinor << 8) | (kBuild << 16); }

QKPLAT_API ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition) {
  for (int i = 0; i < 8; ++i)
    if (TypeMask & (1u << i)) ConditionMask |= ULONGLONG(Condition & 7) << (i * 3);
  return ConditionMask;
}

namespace {
int Compare(ULONGLONG a, ULONGLONG b) { return a < b ? -1 : a > b ? 1 : 0; }
bool Holds(int cmp, int condition) {
  switch (condition) {
    case VER_EQUAL: return cmp == 0;
    case VER_GREATER: return cmp > 0;
    case VER_GREATER_EQUAL: return cmp >= 0;
    case VER_LESS: return cmp < 0;
    case VER_LESS_EQUAL: return cmp <= 0;
    default: return false;
  }
}
}  // namespace

QKPLAT_API BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW vi, DWORD typeMask, DWORDLONG conditionMask) {
  if (!vi || typeMask == 0 || conditionMask == 0 || (typeMask & ~0xFFu)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto cond = [&](DWORD bit) {
    int i = __builtin_ctz(bit);
    return int((conditionMask >> (i * 3)) & 7);
  };
  bool ok = true;
  // Major, minor and the service-pack numbers form one version number when the major
  // version is tested: 10.0 is at least 6.1.
  struct Part {
    DWORD bit;
    ULONGLONG have, want;
  } parts[] = {{VER_MAJORVERSION, kMajor, vi->dwMajorVersion},
               {VER_MINORVERSION, kMinor, vi->dwMinorVersion},
               {VER_SERVICEPACKMAJOR, 0, vi->wServicePackMajor},
               {VER_SERVICEPACKMINOR, 0, vi->wServicePackMinor}};
  if (typeMask & VER_MAJORVERSION) {
    int cmp = 0;
    for (const Part& p : parts)
      if ((typeMask & p.bit) && cmp == 0) cmp = Compare(p.have, p.want);
    ok = Holds(cmp, cond(VER_MAJORVERSION));
  } else {
    for (const Part& p : parts)
      if (typeMask & p.bit) ok = ok && Holds(Compare(p.have, p.want), cond(p.bit));
  }
  if (typeMask & VER_BUILDNUMBER) ok = ok && Holds(Compare(kBuild, vi->dwBuildNumber), cond(VER_BUILDNUMBER));
  if (typeMask & VER_PLATFORMID)
    ok = ok && Holds(Compare(VER_PLATFORM_WIN32_NT, vi->dwPlatformId), cond(VER_PLATFORMID));
  if (typeMask & VER_PRODUCT_TYPE)
    ok = ok && Holds(Compare(kProductType, vi->wProductType), cond(VER_PRODUCT_TYPE));
  if (typeMask & VER_SUITENAME) {
    int c = cond(VER_SUITENAME);
    WORD want = vi->wSuiteMask;
    ok = ok && (c == VER_AND ? (kSuite & want) == want : c == VER_OR ? (kSuite & want) != 0 : false);
  }
  if (!ok) SetLastError(ERROR_OLD_WIN_VERSION);
  return ok ? TRUE : FALSE;
}

// ---- error mode ---------------------------------------------------------------------------
namespace {
std::atomic<UINT> g_errorMode{0};
}
QKPLAT_API UINT SetErrorMode(UINT uMode) { return g_errorMode.exchange(uMode); }
QKPLAT_API UINT GetErrorMode(void) { return g_errorMode.load(); }

// ---- command line -------------------------------------------------------------------------
namespace {
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
void AppendQuoted(std::u16string& out, const std::u16string& arg) {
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
    if (c == u'"') out.append(slashes * 2 + 1, u'\\');
    else out.append(slashes, u'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, u'\\');
  out += u'"';
}

std::u16string ExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::u16string();
  return qkplat::FromNativePath(std::string_view(buf, size_t(n)));
}
}  // namespace

QKPLAT_API LPWSTR GetCommandLineW(void) {
  if (LPWSTR inherited = qkplat::InheritedCommandLine()) return inherited;  // exactly as the parent gave it
  static std::u16string* line = [] {
    auto* s = new std::u16string;  // lives until the process ends, as the system's does
    std::string raw = ReadSmallFile("/proc/self/cmdline");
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
      if (*p) ++p;
    } else {
      while (*p && !IsBlank(*p)) name += *p++;
    }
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
  size_t table = (args.size() + 1) * sizeof(LPWSTR);
  auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, table + chars * sizeof(WCHAR)));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  WCHAR* text = reinterpret_cast<WCHAR*>(reinterpret_cast<char*>(block) + table);
  for (size_t i = 0; i < args.size(); ++i) {
    block[i] = text;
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
  if (n.empty() || n.find('=') != std::string::npos) return false;
  std::lock_guard<std::mutex> g(g_envLock);
  std::string stored = StoredName(n);
  if (stored.empty()) return false;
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
  if (!CopyOut(value, lpBuffer, nSize)) return DWORD(value.size() + 1);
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
    if (!stored.empty()) unsetenv(stored.c_str());
    return TRUE;
  }
  if (setenv(stored.empty() ? name.c_str() : stored.c_str(), qkplat::Utf16ToUtf8(lpValue).c_str(), 1) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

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
      i = close;
    }
  }
  CopyOut(out, lpDst, nSize);
  return DWORD(out.size() + 1);
}

// ---- machine and user ---------------------------------------------------------------------
QKPLAT_API BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
  if (!nSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  std::string name(host);
  name = name.substr(0, name.find('.'));
  if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  std::u16string n = qkplat::Utf8ToUtf16(name);
  if (!CopyOut(n, lpBuffer, *nSize)) {
    *nSize = DWORD(n.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  *nSize = DWORD(n.size());
  return TRUE;
}

QKPLAT_API BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer) {
  if (!pcbBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name;
  passwd pw{}, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) name = found->pw_name;
  if (name.empty())
    for (const char* var : {"USER", "LOGNAME"})
      if (const char* v = std::getenv(var); v && *v && name.empty()) name = v;
  if (name.empty()) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  std::u16string n = qkplat::Utf8ToUtf16(name);
  if (!CopyOut(n, lpBuffer, *pcbBuffer)) {
    *pcbBuffer = DWORD(n.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *pcbBuffer = DWORD(n.size() + 1);
  return TRUE;
}

QKPLAT_API BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX ms) {
  if (!ms || ms->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct sysinfo si {};
  sysinfo(&si);
  ULONGLONG unit = si.mem_unit ? si.mem_unit : 1;
  ULONGLONG total = ULONGLONG(si.totalram) * unit;
  ULONGLONG avail = ULONGLONG(si.freeram + si.bufferram) * unit;
  long long kb = FieldOf(ReadSmallFile("/proc/meminfo"), "MemAvailable:");
  if (kb >= 0) avail = ULONGLONG(kb) * 1024;
  if (avail > total) avail = total;
  ULONGLONG swapTotal = ULONGLONG(si.totalswap) * unit, swapFree = ULONGLONG(si.freeswap) * unit;
  ms->dwMemoryLoad = total ? DWORD((total - avail) * 100 / total) : 0;
  ms->ullTotalPhys = total;
  ms->ullAvailPhys = avail;
  ms->ullTotalPageFile = total + swapTotal;
  ms->ullAvailPageFile = avail + swapFree;
  ms->ullTotalVirtual = 0x7FFFFFFE0000ull;
  long long vm = FieldOf(ReadSmallFile("/proc/self/status"), "VmSize:");
  ULONGLONG used = vm > 0 ? ULONGLONG(vm) * 1024 : 0;
  ms->ullAvailVirtual = used < ms->ullTotalVirtual ? ms->ullTotalVirtual - used : 0;
  ms->ullAvailExtendedVirtual = 0;
  return TRUE;
}

// ---- processor features ---------------------------------------------------------------------
QKPLAT_API BOOL IsProcessorFeaturePresent(DWORD feature) {
  int r0[4], r1[4], r7[4] = {}, e0[4], e1[4] = {};
  __cpuid(r0, 0);
  __cpuid(r1, 1);
  if (r0[0] >= 7) __cpuidex(r7, 7, 0);
  __cpuid(e0, int(0x80000000u));
  if (unsigned(e0[0]) >= 0x80000001u) __cpuid(e1, int(0x80000001u));
  unsigned ecx = unsigned(r1[2]), edx = unsigned(r1[3]), ebx7 = unsigned(r7[1]), edxExt = unsigned(e1[3]);
  auto bit = [](unsigned v, int b) { return (v >> b) & 1u; };
  unsigned long long xcr0 = bit(ecx, 27) ? _xgetbv(0) : 0;
  bool osAvx = (xcr0 & 6) == 6;
  bool osAvx512 = (xcr0 & 0xE6) == 0xE6;
  bool has = false;
  switch (feature) {
    case PF_COMPARE_EXCHANGE_DOUBLE: has = bit(edx, 8); break;
    case PF_MMX_INSTRUCTIONS_AVAILABLE: has = bit(edx, 23); break;
    case PF_XMMI_INSTRUCTIONS_AVAILABLE: has = bit(edx, 25); break;
    case PF_3DNOW_INSTRUCTIONS_AVAILABLE: has = bit(edxExt, 31); break;
    case PF_RDTSC_INSTRUCTION_AVAILABLE: has = bit(edx, 4); break;
    case PF_PAE_ENABLED: has = bit(edx, 6); break;
    case PF_XMMI64_INSTRUCTIONS_AVAILABLE: has = bit(edx, 26); break;
    case PF_NX_ENABLED: has = bit(edxExt, 20); break;
    case PF_SSE3_INSTRUCTIONS_AVAILABLE: has = bit(ecx, 0); break;
    case PF_COMPARE_EXCHANGE128: has = bit(ecx, 13); break;
    case PF_XSAVE_ENABLED: has = bit(ecx, 26) && bit(ecx, 27); break;
    case PF_RDRAND_INSTRUCTION_AVAILABLE: has = bit(ecx, 30); break;
    case PF_RDTSCP_INSTRUCTION_AVAILABLE: has = bit(edxExt, 27); break;
    case PF_SSSE3_INSTRUCTIONS_AVAILABLE: has = bit(ecx, 9); break;
    case PF_SSE4_1_INSTRUCTIONS_AVAILABLE: has = bit(ecx, 19); break;
    case PF_SSE4_2_INSTRUCTIONS_AVAILABLE: has = bit(ecx, 20); break;
    case PF_AVX_INSTRUCTIONS_AVAILABLE: has = bit(ecx, 28) && osAvx; break;
    case PF_AVX2_INSTRUCTIONS_AVAILABLE: has = bit(ebx7, 5) && osAvx; break;
    case PF_AVX512F_INSTRUCTIONS_AVAILABLE: has = bit(ebx7, 16) && osAvx512; break;
    default: has = false; break;
  }
  return has ? TRUE : FALSE;
}

// ---- debugging ----------------------------------------------------------------------------
namespace {
void DebugOut(const std::string& text) {
  const char* on = std::getenv("QK_DEBUG_OUTPUT");
  if (!on || !*on) return;
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}
}  // namespace

QKPLAT_API void OutputDebugStringW(LPCWSTR lpOutputString) {
  if (lpOutputString) DebugOut(qkplat::Utf16ToUtf8(lpOutputString));
}

QKPLAT_API void OutputDebugStringA(LPCSTR lpOutputString) {
  if (!lpOutputString) return;
  std::u16string s;
  for (const char* p = lpOutputString; *p; ++p) s += qkplat::Cp1252ToUtf16((unsigned char)*p);
  DebugOut(qkplat::Utf16ToUtf8(s));
}

QKPLAT_API BOOL IsDebuggerPresent(void) {
  return FieldOf(ReadSmallFile("/proc/self/status"), "TracerPid:") > 0 ? TRUE : FALSE;
}

QKPLAT_API void DebugBreak(void) {
  if (IsDebuggerPresent()) raise(SIGTRAP);
}

// ---- arithmetic ---------------------------------------------------------------------------
QKPLAT_API int MulDiv(int nNumber, int nNumerator, int nDenominator) {
  if (nDenominator == 0) return -1;
  long long product = (long long)nNumber * nNumerator;
  long long divisor = nDenominator;
  if (divisor < 0) {
    product = -product;
    divisor = -divisor;
  }
  long long q = product >= 0 ? (product + divisor / 2) / divisor : (product - divisor / 2) / divisor;
  if (q > INT32_MAX || q < INT32_MIN) return -1;
  return int(q);
}
