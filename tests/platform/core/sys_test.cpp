#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/qkwin.h"

namespace {

std::u16string U16(const std::string& s) { return qkplat::Utf8ToUtf16(s); }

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
  EXPECT_EQ(si.dwNumberOfProcessors, DWORD(CPU_COUNT(&set)));
  EXPECT_NE(si.dwActiveProcessorMask, 0u);
  EXPECT_EQ(native.dwNumberOfProcessors, si.dwNumberOfProcessors);
  EXPECT_EQ(native.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(GetCurrentProcessId(), DWORD(getpid()));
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
  bad.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExW(&bad));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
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
  EXPECT_EQ(SetErrorMode(first), SEM_FAILCRITICALERRORS);
}

std::vector<std::u16string> Split(const char16_t* line) {
  int n = -1;
  LPWSTR* argv = CommandLineToArgvW(line, &n);
  std::vector<std::u16string> out;
  if (!argv) return out;
  for (int i = 0; i < n; ++i) out.push_back(argv[i]);
  EXPECT_EQ(argv[n], nullptr);
  EXPECT_EQ(LocalFree(argv), nullptr);
  return out;
}

TEST(CommandLine, SplitByTheSystemRules) {
  using V = std::vector<std::u16string>;
  struct Case {
    const char16_t* line;
    V args;
  } cases[] = {
      {u"prog a b", V{u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\x.exe\" \"a b\"\tc", V{u"C:\\Program Files\\x.exe", u"a b", u"c"}},
      {u"\"C:\\dir\\\"odd x", V{u"C:\\dir\\", u"odd", u"x"}},  // the program name has no escapes
      {u"p a\\\\\\\"b", V{u"p", u"a\\\"b"}},                       // 2n+1 backslashes: a quote
      {u"p \"a\\\\\" c", V{u"p", u"a\\", u"c"}},                   // 2n backslashes: n, then quote
      {u"p a\\\\b", V{u"p", u"a\\\\b"}},                           // backslashes alone stay
      {u"p \"\" x", V{u"p", u"", u"x"}},
      {u"p \"ab\"\"c d\"", V{u"p", u"ab\"c", u"d"}},
      {u"p   ", V{u"p"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.line), c.args) << qkplat::Utf16ToUtf8(c.line);
  V self = Split(u"");
  ASSERT_EQ(self.size(), 1u);
  EXPECT_NE(self[0].find(u"test_platform"), std::u16string::npos);
  int n = 0;
  EXPECT_EQ(CommandLineToArgvW(u"x", nullptr), nullptr);
  EXPECT_EQ(CommandLineToArgvW(nullptr, &n), nullptr);
}

TEST(CommandLine, OwnArgumentsRoundTrip) {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::u16string> expected;
  for (size_t pos = 0; pos < raw.size();) {
    size_t end = raw.find('\0', pos);
    expected.push_back(U16(raw.substr(pos, end - pos)));
    pos = end + 1;
  }
  LPWSTR line = GetCommandLineW();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(GetCommandLineW(), line);
  EXPECT_EQ(Split(line), expected);
}

TEST(Environment, GetSetExpand) {
  std::u16string name = U16("QK_SYS_TEST_" + std::to_string(getpid()));
  EXPECT_EQ(GetEnvironmentVariableW(name.c_str(), nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), u"v\u00e9lue"));
  WCHAR buf[16];
  EXPECT_EQ(GetEnvironmentVariableW(name.c_str(), buf, 16), 5u);
  EXPECT_EQ(std::u16string(buf), u"v\u00e9lue");
  EXPECT_EQ(GetEnvironmentVariableW(name.c_str(), buf, 5), 6u);  // too small: size with terminator
  std::u16string lower = name;
  for (auto& c : lower)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  EXPECT_EQ(GetEnvironmentVariableW(lower.c_str(), buf, 16), 5u);  // names ignore case
  ASSERT_TRUE(SetEnvironmentVariableW(lower.c_str(), u"x"));      // and name the same variable
  EXPECT_EQ(GetEnvironmentVariableW(name.c_str(), buf, 16), 1u);
  EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));

  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"<%" + name + u"%>", u"<x>"},
      {u"%" + name + u"%%" + name + u"%", u"xx"},
      {u"%QK_UNDEFINED_VARIABLE%\\dir", u"%QK_UNDEFINED_VARIABLE%\\dir"},
      {u"100% sure", u"100% sure"},
      {u"a%%b", u"a%%b"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    WCHAR out[128];
    EXPECT_EQ(ExpandEnvironmentStringsW(c.in.c_str(), out, 128), c.out.size() + 1);
    EXPECT_EQ(std::u16string(out), c.out);
  }
  WCHAR small[2] = {u'?', u'?'};
  EXPECT_EQ(ExpandEnvironmentStringsW(u"abc", small, 2), 4u);
  EXPECT_EQ(small[0], u'?');

  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), nullptr));
  EXPECT_EQ(GetEnvironmentVariableW(name.c_str(), buf, 16), 0u);
}

TEST(System, MachineAndUserNames) {
  WCHAR buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(buf, &n));
  EXPECT_GT(n, 0u);
  EXPECT_EQ(std::u16string(buf).size(), n);
  for (DWORD i = 0; i < n; ++i) EXPECT_FALSE(buf[i] >= u'a' && buf[i] <= u'z');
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
  if (r[2] & (1 << 27)) {
    EXPECT_EQ(_xgetbv(0) & 3, 3u);  // x87 and SSE state enabled
  }
  unsigned csr = _mm_getcsr();
  _mm_setcsr(csr | 0x8040);
  EXPECT_EQ(_mm_getcsr() & 0x8040, 0x8040u);
  _mm_setcsr(csr);
}

TEST(Exceptions, RaiseExceptionThrowsTheRecord) {
  ULONG_PTR args[20];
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
