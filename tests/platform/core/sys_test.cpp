/*
 * Checks the platform layer's system calls against what the Linux host reports and against a fixed
 * Windows identity, 10.0 build 19045 on x64. Besides version and machine queries it covers the
 * error mode, raised exceptions, debug output and MulDiv. AtLeast builds the version query that
 * the table in VerifyVersionInfo runs through. The error mode, the SSE control register and
 * QK_DEBUG_OUTPUT outlive a test, so the tests that change them reset them before they end.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/core/qkplat_internal.h"
#include "platform/qkwin.h"

namespace {

TEST(System, SystemInfo) {
  SYSTEM_INFO si{}, native{};
  GetSystemInfo(&si);
  GetNativeSystemInfo(&native);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(si.dwPageSize, 4096u);
  EXPECT_EQ(si.dwAllocationGranularity, 65536u);
  EXPECT_EQ(si.dwProcessorType, DWORD(PROCESSOR_AMD_X8664));
  // The count is of processors this process may run on, so under an affinity limit it is lower
  // than the machine's.
  EXPECT_EQ(si.dwNumberOfProcessors, DWORD(CPU_COUNT(&set)));
  EXPECT_NE(si.dwActiveProcessorMask, 0u);
  EXPECT_EQ(native.dwNumberOfProcessors, si.dwNumberOfProcessors);
  EXPECT_EQ(native.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(GetCurrentProcessId(), DWORD(getpid()));
  // Starts as TRUE so that the FALSE below has to come from the call.
  BOOL wow = TRUE;
  EXPECT_TRUE(IsWow64Process(nullptr, &wow));
  EXPECT_FALSE(wow);
}

TEST(System, Version) {
  OSVERSIONINFOEXW vi{};
  vi.dwOSVersionInfoSize = sizeof vi;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&vi)));
  EXPECT_EQ(vi.dwMajorVersion, 10u);
  EXPECT_EQ(vi.dwMinorVersion, 0u);
  EXPECT_EQ(vi.dwBuildNumber, 19045u);
  EXPECT_EQ(vi.dwPlatformId, DWORD(VER_PLATFORM_WIN32_NT));
  EXPECT_EQ(vi.wProductType, VER_NT_WORKSTATION);
  EXPECT_EQ(vi.szCSDVersion[0], 0);
  OSVERSIONINFOW bad{};
  // 100 is the size of neither version structure, so the call can't tell which one it was given
  // and refuses.
  bad.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExW(&bad));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Major in the lowest byte, minor in the next, build in the high word: 0x4A65000A for
  // 10.0.19045.
  DWORD v = GetVersion();
  EXPECT_EQ(LOBYTE(LOWORD(v)), 10);
  EXPECT_EQ(HIBYTE(LOWORD(v)), 0);
  EXPECT_EQ(HIWORD(v), 19045);
}

// The version test of the kernel: major, minor and service pack at least the given ones.
BOOL AtLeast(DWORD major, DWORD minor, WORD sp) {
  OSVERSIONINFOEXW vi{};
  vi.dwOSVersionInfoSize = sizeof vi;
  vi.dwMajorVersion = major;
  vi.dwMinorVersion = minor;
  vi.wServicePackMajor = sp;
  ULONGLONG mask = 0;
  // Each condition is added to those already in mask, so mask must start at zero. The parts are
  // then compared as one version, major first: a wanted 6.3 sp2 passes on 10.0 sp0 because 10 > 6
  // settles it, while 10.0 sp1 ties twice and fails on 0 < 1.
  VER_SET_CONDITION(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  VER_SET_CONDITION(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  VER_SET_CONDITION(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&vi, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask);
}

TEST(System, VerifyVersionInfo) {
  struct Case {
    DWORD major, minor;
    WORD sp;
    bool ok;
  } cases[] = {{5, 1, 0, true},  {6, 0, 0, true},   {6, 1, 0, true},  {6, 3, 2, true},
               {10, 0, 0, true}, {10, 0, 1, false}, {10, 1, 0, false}, {11, 0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " sp" << c.sp);
    EXPECT_EQ(AtLeast(c.major, c.minor, c.sp), c.ok ? TRUE : FALSE);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
    }
  }
  OSVERSIONINFOEXW vi{};
  vi.dwOSVersionInfoSize = sizeof vi;
  vi.dwBuildNumber = 19045;
  // Major 11 is wrong for this system, yet the build query passes: only parts named in the type
  // mask are looked at. The next query shows the direction of the compare, system value on the
  // left: 10 < 11 holds for VER_LESS.
  vi.dwMajorVersion = 11;
  EXPECT_TRUE(VerifyVersionInfoW(&vi, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_EQUAL)));
  EXPECT_TRUE(VerifyVersionInfoW(&vi, VER_MAJORVERSION, VerSetConditionMask(0, VER_MAJORVERSION, VER_LESS)));
  vi.dwBuildNumber = 19046;
  EXPECT_FALSE(VerifyVersionInfoW(&vi, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_GREATER_EQUAL)));
  EXPECT_FALSE(VerifyVersionInfoW(&vi, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(System, ErrorModeIsProcessWide) {
  UINT first = SetErrorMode(SEM_FAILCRITICALERRORS);
  EXPECT_EQ(GetErrorMode(), SEM_FAILCRITICALERRORS);
  // Setting returns the mode that was in force, so this both restores the first mode and checks
  // the one set above.
  EXPECT_EQ(SetErrorMode(first), SEM_FAILCRITICALERRORS);
}

TEST(System, MachineAndUserNames) {
  WCHAR buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(buf, &n));
  EXPECT_GT(n, 0u);
  EXPECT_EQ(std::u16string(buf).size(), n);
  for (DWORD i = 0; i < n; ++i) EXPECT_FALSE(buf[i] >= u'a' && buf[i] <= u'z');
  // On success n is the length without the terminator; on failure it is the size needed with it,
  // hence n + 1 here. The user name call counts the terminator both ways, so there the two sizes
  // are equal.
  DWORD tiny = 1;
  EXPECT_FALSE(GetComputerNameW(buf, &tiny));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(tiny, n + 1);

  WCHAR user[UNLEN + 1];
  DWORD u = UNLEN + 1;
  ASSERT_TRUE(GetUserNameW(user, &u));
  EXPECT_EQ(std::u16string(user).size() + 1, u);  // counts the terminator
  DWORD small = 1;
  EXPECT_FALSE(GetUserNameW(user, &small));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small, u);
}

TEST(System, MemoryStatus) {
  MEMORYSTATUSEX ms{};
  // dwLength is still 0; the structure is refused until it holds its own size.
  EXPECT_FALSE(GlobalMemoryStatusEx(&ms));
  ms.dwLength = sizeof ms;
  ASSERT_TRUE(GlobalMemoryStatusEx(&ms));
  EXPECT_GT(ms.ullTotalPhys, 0u);
  EXPECT_LE(ms.ullAvailPhys, ms.ullTotalPhys);
  EXPECT_LE(ms.dwMemoryLoad, 100u);
  EXPECT_GE(ms.ullTotalPageFile, ms.ullTotalPhys);
  EXPECT_EQ(ms.ullTotalVirtual, 0x7FFFFFFE0000ull);
  EXPECT_LT(ms.ullAvailVirtual, ms.ullTotalVirtual);
}

TEST(Processor, FeaturesAndIntrinsics) {
  EXPECT_TRUE(IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE));  // SSE2 on every x64
  EXPECT_TRUE(IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE));
  EXPECT_EQ(IsProcessorFeaturePresent(PF_SSE4_1_INSTRUCTIONS_AVAILABLE) != 0, __builtin_cpu_supports("sse4.1") != 0);
  EXPECT_EQ(IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) != 0, __builtin_cpu_supports("avx2") != 0);
  EXPECT_FALSE(IsProcessorFeaturePresent(PF_FLOATING_POINT_EMULATED));
  EXPECT_FALSE(IsProcessorFeaturePresent(9999));
  int r[4];
  __cpuid(r, 0);
  EXPECT_GE(r[0], 1);
  __cpuid(r, 1);
  EXPECT_TRUE(r[3] & (1 << 26));  // SSE2
  // Bit 27 says the system has turned XSAVE on; without it xgetbv is an illegal instruction.
  if (r[2] & (1 << 27)) {
    EXPECT_EQ(_xgetbv(0) & 3, 3u);  // x87 and SSE state enabled
  }
  unsigned csr = _mm_getcsr();
  // 0x8000 flushes tiny results to zero and 0x0040 reads tiny inputs as zero. The old value goes
  // back afterwards, or later float arithmetic on this thread would lose denormals.
  _mm_setcsr(csr | 0x8040);
  EXPECT_EQ(_mm_getcsr() & 0x8040, 0x8040u);
  _mm_setcsr(csr);
}

TEST(Exceptions, RaiseExceptionThrowsTheRecord) {
  ULONG_PTR args[20];
  // Each value tells its index, so a shifted copy shows up in the loop below.
  for (int i = 0; i < 20; ++i) args[i] = ULONG_PTR(100 + i);
  struct Case {
    DWORD code, flags, count;
    const ULONG_PTR* args;
    DWORD expectCode, expectCount;
  } cases[] = {
      {0xE0001234u, 0, 2, args, 0xE0001234u, 2},
      {0xCCCCFFFFu, EXCEPTION_NONCONTINUABLE, 0, nullptr, 0xCCCCFFFFu, 0},
      {0xE0000001u, 0, 20, args, 0xE0000001u, 15},  // at most 15 arguments
      {0xE0000001u, 0, 3, nullptr, 0xE0000001u, 0},  // no array: no arguments
      {0xF0000000u, 0, 0, nullptr, 0xE0000000u, 0},  // bit 28 is the system's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    try {
      RaiseException(c.code, c.flags, c.count, c.args);
      ADD_FAILURE() << "returned";
    } catch (qkplat::SehException& e) {
      EXPECT_EQ(e.Code(), c.expectCode);
      const EXCEPTION_RECORD& r = e.Record();
      EXPECT_EQ(r.ExceptionFlags, c.flags);
      EXPECT_EQ(r.NumberParameters, c.expectCount);
      for (DWORD i = 0; i < c.expectCount; ++i) EXPECT_EQ(r.ExceptionInformation[i], 100u + i);
      EXPECT_NE(r.ExceptionAddress, nullptr);
      qkplat::SehException copy = e;  // the pointers of a copy lead to the copy's record
      EXPECT_EQ(copy.Pointers()->ExceptionRecord, &copy.Record());
      EXPECT_EQ(copy.Pointers()->ExceptionRecord->ExceptionCode, c.expectCode);
      EXPECT_EQ(copy.Pointers()->ContextRecord, nullptr);
    }
  }
}

TEST(Debugging, OutputOnlyWhenAskedFor) {
  unsetenv("QK_DEBUG_OUTPUT");
  testing::internal::CaptureStderr();
  OutputDebugStringW(u"hidden\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Set after a call has already run hidden: the variable has to be looked at again, not
  // remembered from the first call.
  setenv("QK_DEBUG_OUTPUT", "1", 1);
  testing::internal::CaptureStderr();
  OutputDebugStringW(u"caf\u00e9\n");
  OutputDebugStringA("\x80 A\n");  // the euro sign in the ANSI code page
  OutputDebugStringW(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "caf\xC3\xA9\n\xE2\x82\xAC A\n");
  unsetenv("QK_DEBUG_OUTPUT");
  EXPECT_FALSE(IsDebuggerPresent());
  DebugBreak();  // no debugger: nothing happens
}

TEST(Arithmetic, MulDiv) {
  // The product needs 64 bits before the division, or INT_MAX * INT_MAX / INT_MAX would be lost.
  // -1 is the error value and a proper result too: -2 * 1 / 3 is -0.67 and rounds to -1.
  struct Case {
    int a, b, c, expect;
  } cases[] = {
      {10, 3, 4, 8},           // 7.5 rounds up
      {-10, 3, 4, -8},         // -7.5 rounds away from zero
      {10, -3, 4, -8},
      {10, 3, -4, -8},
      {-10, -3, -4, -8},
      {1, 1, 3, 0},
      {2, 1, 3, 1},
      {-2, 1, 3, -1},
      {5, 1, 2, 3},
      {96, 8, 72, 11},         // a point size in pixels: 10.67
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
      {INT_MAX, 2, 1, -1},     // overflow
      {INT_MIN, 1, 1, INT_MIN},
      {INT_MIN, -1, 1, -1},    // 2^31 does not fit
      {123, 456, 0, -1},       // division by zero
      {0, 5, 7, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.expect) << c.a << " * " << c.b << " / " << c.c;
}

}  // namespace
