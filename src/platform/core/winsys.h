// System queries: last error, system and version information, error mode, machine and user
// names, memory status, processor features, exceptions and debugger output, MulDiv; processor
// intrinsics.
#pragma once
#include <cpuid.h>
#include <x86gprintrin.h>
#include <xmmintrin.h>

#include "platform/core/winrecords.h"
#include "platform/core/wintypes.h"

typedef BOOL* PBOOL;

// ---- last error (per thread) ---------------------------------------------------------------
QKPLAT_API DWORD GetLastError(void);
QKPLAT_API void SetLastError(DWORD dwErrCode);

#define ERROR_OLD_WIN_VERSION 1150u
#define ERROR_PRIVILEGE_NOT_HELD 1314u

// ---- system information --------------------------------------------------------------------
#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_INTEL_486 486
#define PROCESSOR_INTEL_PENTIUM 586
#define PROCESSOR_AMD_X8664 8664
// x64, pages of 4096 bytes, allocation granularity 65536, the processors this process may
// run on.
QKPLAT_API void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);
QKPLAT_API void GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);
QKPLAT_API DWORD GetCurrentProcessId(void);
QKPLAT_API BOOL IsWow64Process(HANDLE hProcess, PBOOL Wow64Process);

// ---- version: the system answers as Windows 10.0, build 19045, workstation -----------------
#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 1
#define VER_SUITE_SINGLEUSERTS 0x0100
#define VER_MINORVERSION 0x0000001u
#define VER_MAJORVERSION 0x0000002u
#define VER_BUILDNUMBER 0x0000004u
#define VER_PLATFORMID 0x0000008u
#define VER_SERVICEPACKMINOR 0x0000010u
#define VER_SERVICEPACKMAJOR 0x0000020u
#define VER_SUITENAME 0x0000040u
#define VER_PRODUCT_TYPE 0x0000080u
#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5
#define VER_AND 6
#define VER_OR 7
#define VER_SET_CONDITION(m, t, c) ((m) = VerSetConditionMask((m), (t), (c)))
QKPLAT_API BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);  // either record, by its size field
QKPLAT_API DWORD GetVersion(void);
// Major, minor, service-pack major and minor versions are compared as one version number
// (with the major version's condition) when the major version is tested.
QKPLAT_API BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                                   DWORDLONG dwlConditionMask);
QKPLAT_API ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition);

// ---- error mode (process-wide) -----------------------------------------------------------
#define SEM_FAILCRITICALERRORS 0x0001u
#define SEM_NOGPFAULTERRORBOX 0x0002u
#define SEM_NOALIGNMENTFAULTEXCEPT 0x0004u
#define SEM_NOOPENFILEERRORBOX 0x8000u
QKPLAT_API UINT SetErrorMode(UINT uMode);
QKPLAT_API UINT GetErrorMode(void);

// ---- machine and user -----------------------------------------------------------------------
#define MAX_COMPUTERNAME_LENGTH 15
#define UNLEN 256
// The host name up to its first '.', in capitals, at most 15 characters.
QKPLAT_API BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize);
QKPLAT_API BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer);
QKPLAT_API BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX lpBuffer);

// ---- processor ----------------------------------------------------------------------------
#define PF_FLOATING_POINT_PRECISION_ERRATA 0
#define PF_FLOATING_POINT_EMULATED 1
#define PF_COMPARE_EXCHANGE_DOUBLE 2
#define PF_MMX_INSTRUCTIONS_AVAILABLE 3
#define PF_XMMI_INSTRUCTIONS_AVAILABLE 6
#define PF_3DNOW_INSTRUCTIONS_AVAILABLE 7
#define PF_RDTSC_INSTRUCTION_AVAILABLE 8
#define PF_PAE_ENABLED 9
#define PF_XMMI64_INSTRUCTIONS_AVAILABLE 10
#define PF_NX_ENABLED 12
#define PF_SSE3_INSTRUCTIONS_AVAILABLE 13
#define PF_COMPARE_EXCHANGE128 14
#define PF_XSAVE_ENABLED 17
#define PF_RDRAND_INSTRUCTION_AVAILABLE 28
#define PF_RDTSCP_INSTRUCTION_AVAILABLE 32
#define PF_SSSE3_INSTRUCTIONS_AVAILABLE 36
#define PF_SSE4_1_INSTRUCTIONS_AVAILABLE 37
#define PF_SSE4_2_INSTRUCTIONS_AVAILABLE 38
#define PF_AVX_INSTRUCTIONS_AVAILABLE 39
#define PF_AVX2_INSTRUCTIONS_AVAILABLE 40
#define PF_AVX512F_INSTRUCTIONS_AVAILABLE 41
QKPLAT_API BOOL IsProcessorFeaturePresent(DWORD ProcessorFeature);

// CPUID and XGETBV under the names of the system's compiler. Both are ours, built on the
// compiler's <cpuid.h> (not every compiler's header has __cpuidex); its five-argument __cpuid
// macro gives way to the two-argument function here (its __get_cpuid functions stay usable).
static inline void qk_cpuidex(int cpuInfo[4], int function, int subfunction) {
  unsigned a, b, c, d;
  __cpuid_count((unsigned)function, (unsigned)subfunction, a, b, c, d);
  cpuInfo[0] = (int)a;
  cpuInfo[1] = (int)b;
  cpuInfo[2] = (int)c;
  cpuInfo[3] = (int)d;
}
#undef __cpuid
#undef __cpuidex
#define __cpuidex qk_cpuidex
static inline void __cpuid(int cpuInfo[4], int function) { qk_cpuidex(cpuInfo, function, 0); }
// Reads an extended control register; only valid when CPUID reports OSXSAVE (leaf 1, ECX 27).
static inline unsigned long long qk_xgetbv(unsigned int xcr) {
  unsigned lo, hi;
  __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(xcr));
  return (unsigned long long)hi << 32 | lo;
}
#undef _xgetbv
#define _xgetbv(xcr) qk_xgetbv(xcr)
// MXCSR: _mm_getcsr and _mm_setcsr of <xmmintrin.h>. The register belongs to the calling
// thread; code that changes it (flush-to-zero, denormals-are-zero, rounding) must save it
// first and restore it before returning to its caller.

// ---- exceptions ---------------------------------------------------------------------------
#define EXCEPTION_NONCONTINUABLE 0x1u
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)
#define EXCEPTION_ACCESS_VIOLATION ((DWORD)0xC0000005u)
#define EXCEPTION_DATATYPE_MISALIGNMENT ((DWORD)0x80000002u)
#define EXCEPTION_BREAKPOINT ((DWORD)0x80000003u)
#define EXCEPTION_SINGLE_STEP ((DWORD)0x80000004u)
#define EXCEPTION_ARRAY_BOUNDS_EXCEEDED ((DWORD)0xC000008Cu)
#define EXCEPTION_FLT_DENORMAL_OPERAND ((DWORD)0xC000008Du)
#define EXCEPTION_FLT_DIVIDE_BY_ZERO ((DWORD)0xC000008Eu)
#define EXCEPTION_FLT_INEXACT_RESULT ((DWORD)0xC000008Fu)
#define EXCEPTION_FLT_INVALID_OPERATION ((DWORD)0xC0000090u)
#define EXCEPTION_FLT_OVERFLOW ((DWORD)0xC0000091u)
#define EXCEPTION_FLT_STACK_CHECK ((DWORD)0xC0000092u)
#define EXCEPTION_FLT_UNDERFLOW ((DWORD)0xC0000093u)
#define EXCEPTION_INT_DIVIDE_BY_ZERO ((DWORD)0xC0000094u)
#define EXCEPTION_INT_OVERFLOW ((DWORD)0xC0000095u)
#define EXCEPTION_PRIV_INSTRUCTION ((DWORD)0xC0000096u)
#define EXCEPTION_IN_PAGE_ERROR ((DWORD)0xC0000006u)
#define EXCEPTION_ILLEGAL_INSTRUCTION ((DWORD)0xC000001Du)
#define EXCEPTION_NONCONTINUABLE_EXCEPTION ((DWORD)0xC0000025u)
#define EXCEPTION_STACK_OVERFLOW ((DWORD)0xC00000FDu)
#define EXCEPTION_INVALID_DISPOSITION ((DWORD)0xC0000026u)

namespace qkplat QKPLAT_EXPORT {
// What RaiseException throws: a C++ exception carrying the exception record, so that a
// guarded call catches it (catch (const qkplat::SehException&)) and hands Pointers() to an
// exception filter. The context record is null.
class SehException {
 public:
  explicit SehException(const EXCEPTION_RECORD& record);
  SehException(const SehException& other);
  SehException& operator=(const SehException& other);
  virtual ~SehException();
  DWORD Code() const { return record_.ExceptionCode; }
  const EXCEPTION_RECORD& Record() const { return record_; }
  EXCEPTION_POINTERS* Pointers() { return &pointers_; }

 private:
  EXCEPTION_RECORD record_;
  EXCEPTION_POINTERS pointers_;
};
}  // namespace qkplat

// Throws qkplat::SehException. Bit 28 of the code is cleared; at most 15 arguments are kept
// (none when lpArguments is null); the exception address is the caller's return address.
QKPLAT_API void RaiseException(DWORD dwExceptionCode, DWORD dwExceptionFlags, DWORD nNumberOfArguments,
                               const ULONG_PTR* lpArguments);

// ---- debugging ----------------------------------------------------------------------------
// Written to stderr (UTF-8) only when the environment variable QK_DEBUG_OUTPUT is set.
QKPLAT_API void OutputDebugStringW(LPCWSTR lpOutputString);
QKPLAT_API void OutputDebugStringA(LPCSTR lpOutputString);
QKPLAT_API BOOL IsDebuggerPresent(void);  // a tracer is attached (TracerPid)
QKPLAT_API void DebugBreak(void);         // SIGTRAP when a debugger is present, else nothing

// ---- arithmetic ---------------------------------------------------------------------------
// (a * b) / c in 64 bits, rounded half away from zero; -1 when c is 0 or the result does not
// fit in 32 bits.
QKPLAT_API int MulDiv(int nNumber, int nNumerator, int nDenominator);
