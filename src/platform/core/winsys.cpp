// System queries: processor and memory information, version, error mode, machine and user
// names, processor features, debugger output and MulDiv.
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
#include "platform/core/winsys.h"

namespace {

// Answers Windows-style system queries from Linux sources: libc calls, text files under /proc,
// CPUID and a few fixed constants. Version queries and version checks share the constants below,
// so the reported version and the tested one agree. The /proc readers go through ReadSmallFile and
// then FieldOf, where a missing file and a missing field end in the same -1. Text results are
// built as a full string first and copied out only if the caller's buffer holds them with the
// terminator. Apart from the error mode, which is one atomic value for the process, no state is
// kept between calls.
constexpr DWORD kMajor = 10, kMinor = 0, kBuild = 19045;
constexpr WORD kSuite = VER_SUITE_SINGLEUSERTS;
constexpr BYTE kProductType = VER_NT_WORKSTATION;

// The number after "key" in a "key: value" file such as /proc/self/status; -1 when missing.
long long FieldOf(const std::string& text, const char* key) {
  // A match counts only at the start of a line, so a key that is the tail of a longer name is
  // skipped. strtoll passes over the blanks and stops at the unit: "VmSize:   1234 kB" gives 1234.
  size_t at = 0, klen = std::strlen(key);
  while ((at = text.find(key, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::strtoll(text.c_str() + at + klen, nullptr, 10);
    at += klen;
  }
  return -1;
}

// Copies a text with its terminator when the buffer holds it.
}  // namespace

// Reads until end of file instead of asking for the size first, because files under /proc report a
// size of 0. A file that can't be opened gives the same empty string as an empty file, and a read
// error returns what was read so far.
std::string qkplat::ReadSmallFile(const char* path) {
  std::string text;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is neither an error nor the
    // end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(fd);
  return text;
}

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
    // The mask has 64 bits, so processors numbered 64 and up appear in the count only.
    for (int i = 0; i < 64; ++i)
      if (CPU_ISSET(i, &set)) mask |= DWORD_PTR(1) << i;
  }
  // Reached when the affinity call fails. The mask is then made from the count: 4 processors give
  // 0xF. From 64 on it is all ones, since shifting a 64-bit value by 64 is undefined.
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
  // The extended family is added only when the base family is 0xF, and the extended model becomes
  // the high four bits of the model. Signature 0x906EA has family 6, model 0xE, extended model 9
  // and stepping 0xA, which gives level 6 and revision 0x9E0A.
  if (family == 0xF) family += (eax >> 20) & 0xFF;
  if (family == 6 || family >= 0xF) model |= ((eax >> 16) & 0xF) << 4;
  si->wProcessorLevel = WORD(family);
  si->wProcessorRevision = WORD((model << 8) | stepping);
}

QKPLAT_API void GetNativeSystemInfo(LPSYSTEM_INFO si) { GetSystemInfo(si); }

QKPLAT_API DWORD GetCurrentProcessId(void) { return DWORD(getpid()); }

// The handle is not looked at: the answer is FALSE for any process.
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
  // Clears only as many bytes as the caller's size field announced, so the shorter record is not
  // overrun, and leaves the size field itself intact.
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

// Major version in the low byte, minor in the next, build in the high word: 10.0 build 19045 gives
// 0x4A65000A.
QKPLAT_API DWORD GetVersion(void) { return kMajor | (kMinor << 8) | (kBuild << 16); }

// Each type bit owns a three-bit slot at three times its bit number. VER_MAJORVERSION is bit 1, so
// VER_GREATER_EQUAL (3) is stored as 3 << 3 = 0x18. Slots are merged by OR, so start from 0 and
// set each type once: 1 followed by 2 in one slot would read as 3.
QKPLAT_API ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition) {
  for (int i = 0; i < 8; ++i)
    if (TypeMask & (1u << i)) ConditionMask |= ULONGLONG(Condition & 7) << (i * 3);
  return ConditionMask;
}

namespace {
int Compare(ULONGLONG a, ULONGLONG b) { return a < b ? -1 : a > b ? 1 : 0; }
// VER_AND, VER_OR and an unset condition (0) are not orderings and make the test fail.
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
  // Reads back the slot written by VerSetConditionMask. The argument must be a single nonzero bit,
  // as __builtin_ctz is undefined for 0.
  auto cond = [&](DWORD bit) {
    int i = __builtin_ctz(bit);
    return int((conditionMask >> (i * 3)) & 7);
  };
  bool ok = true;
  // Major, minor and the service-pack numbers form one version number when the major
  // version is tested: 10.0 is at least 6.1.
  struct Part {
    // The array order is the order of significance, and the loop for a combined version depends on
    // it.
    DWORD bit;
    ULONGLONG have, want;
  } parts[] = {{VER_MAJORVERSION, kMajor, vi->dwMajorVersion},
               {VER_MINORVERSION, kMinor, vi->dwMinorVersion},
               {VER_SERVICEPACKMAJOR, 0, vi->wServicePackMajor},
               {VER_SERVICEPACKMINOR, 0, vi->wServicePackMinor}};
  if (typeMask & VER_MAJORVERSION) {
    int cmp = 0;
    // The first difference decides and later parts are ignored. Asking for 10.0 with service pack
    // 1 compares equal, equal, then 0 against 1, so cmp is -1 and VER_GREATER_EQUAL fails.
    for (const Part& p : parts)
      if ((typeMask & p.bit) && cmp == 0) cmp = Compare(p.have, p.want);
    ok = Holds(cmp, cond(VER_MAJORVERSION));
  } else {
    for (const Part& p : parts)
      if (typeMask & p.bit) ok = ok && Holds(Compare(p.have, p.want), cond(p.bit));
  }
  // The build is judged by itself, outside the combined number: asking for at least 6.3 and at
  // least build 20000 fails, because 19045 is below 20000.
  if (typeMask & VER_BUILDNUMBER) ok = ok && Holds(Compare(kBuild, vi->dwBuildNumber), cond(VER_BUILDNUMBER));
  if (typeMask & VER_PLATFORMID)
    ok = ok && Holds(Compare(VER_PLATFORM_WIN32_NT, vi->dwPlatformId), cond(VER_PLATFORMID));
  if (typeMask & VER_PRODUCT_TYPE)
    ok = ok && Holds(Compare(kProductType, vi->wProductType), cond(VER_PRODUCT_TYPE));
  // The suite is a set of bits, not a number. VER_AND needs every wanted bit, VER_OR at least one;
  // with no bits wanted, VER_AND holds and VER_OR fails.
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
// The exchange stores the new mode and returns the old one in one step, so concurrent callers each
// get the value they replaced.
QKPLAT_API UINT SetErrorMode(UINT uMode) { return g_errorMode.exchange(uMode); }
QKPLAT_API UINT GetErrorMode(void) { return g_errorMode.load(); }

// ---- machine and user ---------------------------------------------------------------------
QKPLAT_API BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
  if (!nSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char host[256] = {};
  // The last byte of the zeroed array is held back, because gethostname may leave out the
  // terminator when it cuts a long name.
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  std::string name(host);
  name = name.substr(0, name.find('.'));
  if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  std::u16string n = qkplat::Utf8ToUtf16(name);
  // On entry *nSize is the capacity including the terminator. "NODE7" needs 6: success stores 5,
  // the length without terminator, and failure stores 6.
  if (!qkplat::CopyOutText(n, lpBuffer, *nSize)) {
    *nSize = DWORD(n.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  *nSize = DWORD(n.size());
  return TRUE;
}

// Unlike GetComputerNameW, the size stored on success includes the terminator, as it does on
// failure.
QKPLAT_API BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer) {
  if (!pcbBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name;
  passwd pw{}, *found = nullptr;
  char buf[4096];
  // A user without an entry yields 0 with found still null, so both are checked. The strings of pw
  // live in buf, hence the copy into name.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) name = found->pw_name;
  if (name.empty())
    for (const char* var : {"USER", "LOGNAME"})
      if (const char* v = std::getenv(var); v && *v && name.empty()) name = v;
  if (name.empty()) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  std::u16string n = qkplat::Utf8ToUtf16(name);
  if (!qkplat::CopyOutText(n, lpBuffer, *pcbBuffer)) {
    *pcbBuffer = DWORD(n.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *pcbBuffer = DWORD(n.size() + 1);
  return TRUE;
}

QKPLAT_API BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX ms) {
  // The caller must set dwLength before the call; nothing is written when it differs.
  if (!ms || ms->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct sysinfo si {};
  // The structure starts zeroed, so a failed call leaves zero totals, which the unit and load
  // computations below allow for.
  sysinfo(&si);
  ULONGLONG unit = si.mem_unit ? si.mem_unit : 1;
  ULONGLONG total = ULONGLONG(si.totalram) * unit;
  ULONGLONG avail = ULONGLONG(si.freeram + si.bufferram) * unit;
  // MemAvailable, given in kB, also counts cache that can be reclaimed, so it replaces the
  // free-plus-buffers figure when the field exists.
  long long kb = FieldOf(qkplat::ReadSmallFile("/proc/meminfo"), "MemAvailable:");
  if (kb >= 0) avail = ULONGLONG(kb) * 1024;
  // Keeps the unsigned total - avail below from wrapping around.
  if (avail > total) avail = total;
  ULONGLONG swapTotal = ULONGLONG(si.totalswap) * unit, swapFree = ULONGLONG(si.freeswap) * unit;
  // Percentage in use, rounded down: 16 GiB in total with 4 GiB available gives 75.
  ms->dwMemoryLoad = total ? DWORD((total - avail) * 100 / total) : 0;
  ms->ullTotalPhys = total;
  ms->ullAvailPhys = avail;
  ms->ullTotalPageFile = total + swapTotal;
  ms->ullAvailPageFile = avail + swapFree;
  ms->ullTotalVirtual = 0x7FFFFFFE0000ull;
  long long vm = FieldOf(qkplat::ReadSmallFile("/proc/self/status"), "VmSize:");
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
  // Leaf 7 and the extended leaf are read only if the processor reports them; otherwise their
  // arrays stay zero and the features read as absent.
  if (r0[0] >= 7) __cpuidex(r7, 7, 0);
  __cpuid(e0, int(0x80000000u));
  if (unsigned(e0[0]) >= 0x80000001u) __cpuid(e1, int(0x80000001u));
  unsigned ecx = unsigned(r1[2]), edx = unsigned(r1[3]), ebx7 = unsigned(r7[1]), edxExt = unsigned(e1[3]);
  auto bit = [](unsigned v, int b) { return (v >> b) & 1u; };
  // xgetbv is an illegal instruction unless the system has enabled XSAVE, which bit 27 reports.
  unsigned long long xcr0 = bit(ecx, 27) ? _xgetbv(0) : 0;
  // The system must save the wide registers on a thread switch. Bits 1 and 2 cover SSE and AVX
  // state; AVX-512 also needs bits 5 to 7. A processor bit alone is therefore not enough for the
  // AVX answers.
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
namespace qkplat {
void DebugOutputUtf8(const char* text, size_t length) {
  // Looked up on each call; a variable set to an empty text counts as unset.
  const char* on = std::getenv("QK_DEBUG_OUTPUT");
  if (!on || !*on) return;
  fwrite(text, 1, length, stderr);
  fflush(stderr);
}
}  // namespace qkplat

namespace {
void DebugOut(const std::string& text) { qkplat::DebugOutputUtf8(text.data(), text.size()); }
}  // namespace

QKPLAT_API void OutputDebugStringW(LPCWSTR lpOutputString) {
  if (lpOutputString) DebugOut(qkplat::Utf16ToUtf8(lpOutputString));
}

QKPLAT_API void OutputDebugStringA(LPCSTR lpOutputString) {
  if (!lpOutputString) return;
  std::u16string s;
  // The cast keeps bytes from 0x80 up from turning negative where char is signed.
  for (const char* p = lpOutputString; *p; ++p) s += qkplat::Cp1252ToUtf16((unsigned char)*p);
  DebugOut(qkplat::Utf16ToUtf8(s));
}

QKPLAT_API BOOL IsDebuggerPresent(void) {
  // TracerPid is 0 without a tracer, and FieldOf gives -1 when the field can't be read; both mean
  // no debugger.
  return FieldOf(qkplat::ReadSmallFile("/proc/self/status"), "TracerPid:") > 0 ? TRUE : FALSE;
}

QKPLAT_API void DebugBreak(void) {
  // Without a debugger the default action of SIGTRAP would end the process.
  if (IsDebuggerPresent()) raise(SIGTRAP);
}

// ---- arithmetic ---------------------------------------------------------------------------
QKPLAT_API int MulDiv(int nNumber, int nNumerator, int nDenominator) {
  if (nDenominator == 0) return -1;
  // Two 32-bit factors give at most 2^62 in size, so neither the product, its negation nor the
  // added half divisor overflows.
  long long product = (long long)nNumber * nNumerator;
  long long divisor = nDenominator;
  if (divisor < 0) {
    product = -product;
    divisor = -divisor;
  }
  // Division truncates toward zero, so half the divisor is added away from zero first: 7 * 1 / 2
  // becomes (7 + 1) / 2 = 4, and -7 gives -4.
  long long q = product >= 0 ? (product + divisor / 2) / divisor : (product - divisor / 2) / divisor;
  if (q > INT32_MAX || q < INT32_MIN) return -1;
  return int(q);
}

// ---- paths ---------------------------------------------------------------------------------
QKPLAT_API DWORD QkPlat_ToNativePath(LPCWSTR path, char* buffer, DWORD size) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string native = qkplat::ToNativePath(path);
  // Too small a buffer is left untouched and the needed size, terminator included, is returned.
  // With a buffer given, a result below size therefore means the path was copied.
  if (!buffer || size <= native.size()) return DWORD(native.size() + 1);
  std::memcpy(buffer, native.c_str(), native.size() + 1);
  return DWORD(native.size());
}

QKPLAT_API DWORD QkPlat_FromNativePath(const char* native, LPWSTR buffer, DWORD size) {
  if (!native) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string path = qkplat::FromNativePath(native);
  if (!buffer || size <= path.size()) return DWORD(path.size() + 1);
  // Sizes here count UTF-16 units, not bytes, hence the multiplication; the extra unit is the
  // terminator.
  std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return DWORD(path.size());
}

// The size must exceed the text length to leave room for the terminator. On failure nothing is
// written and no last error is set, so each caller picks its own error code.
bool qkplat::CopyOutText(const std::u16string& s, LPWSTR buf, DWORD size) {
  if (!buf || size <= s.size()) return false;
  s.copy(buf, s.size());
  buf[s.size()] = 0;
  return true;
}
