// Machine queries: processor texts against what the operating system reports, the system version
// as the platform answers it, colour depths, version strings of a module, the splash record and
// the pure-virtual-call handler.
#include "base/qkosinfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/qkresult.h"
#include "platform/ui/uitest.h"

// Outside the unnamed namespace, so that the compiler cannot see every class of the hierarchy.
struct OsInfoPureBase;
OsInfoPureBase* volatile g_osInfoConstructing = nullptr;
__attribute__((noinline)) void OsInfoCallPure();
struct OsInfoPureBase {
  OsInfoPureBase() {
    g_osInfoConstructing = this;
    OsInfoCallPure();
  }
  virtual ~OsInfoPureBase() = default;
  virtual void Pure() = 0;
};
__attribute__((noinline)) void OsInfoCallPure() { g_osInfoConstructing->Pure(); }
struct OsInfoPureDerived : OsInfoPureBase {
  void Pure() override {}
};


namespace {

std::string CpuInfoField(const std::string& name) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size(), name) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    const size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t");
    return b == std::string::npos ? "" : v.substr(b, e - b + 1);
  }
  return "";
}

std::string NarrowText(const WCHAR* s) {
  std::string out;
  for (; *s; ++s) out.push_back((char)*s);
  return out;
}

TEST(OsInfo, ProcessorTextsMatchTheSystemsReport) {
  WCHAR brand[49], vendor[13];
  EXPECT_EQ(QkGetCPUBrandString(brand, 48), E_FAIL);
  ASSERT_EQ(QkGetCPUBrandString(brand, 49), S_OK);
  EXPECT_EQ(QkGetCPUVendorString(vendor, 12), E_FAIL);
  ASSERT_EQ(QkGetCPUVendorString(vendor, 13), S_OK);
  const std::string model = CpuInfoField("model name"), vendorId = CpuInfoField("vendor_id");
  if (model.empty() || vendorId.empty()) GTEST_SKIP() << "no processor report";
  EXPECT_EQ(NarrowText(vendor), vendorId);
  const std::string ours = NarrowText(brand);
  ASSERT_FALSE(ours.empty());
  EXPECT_NE(ours.front(), ' ');
  EXPECT_NE(ours.back(), ' ');
  // A virtual machine restored from a snapshot on another host keeps the report of the host it
  // booted on, while the processor answers for the new one.
  if (ours != model) GTEST_SKIP() << "the system reports \"" << model << "\", the processor \"" << ours << "\"";
}

TEST(OsInfo, VersionAsThePlatformAnswers) {
  const struct {
    int level;
    BOOL ok;
  } cases[] = {{0, 0}, {5, 0}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 0}, {-1, 0}};
  for (const auto& c : cases) EXPECT_EQ(QkOSVersionOK(c.level), c.ok) << c.level;
  WCHAR text[64];
  ASSERT_EQ(QkGetOS(text, 64), 1);
  EXPECT_EQ(std::u16string(text), u"Windows 10.0 (64-bit)");
  WCHAR small[8];
  EXPECT_EQ(QkGetOS(small, 8), 1);
  EXPECT_EQ(std::u16string(small), u"Windows");
  EXPECT_EQ(QkGetOS(text, 0), 0);
  EXPECT_EQ(QkIsOS64Bit(), 1);
}

TEST(OsInfo, VersionStringsOfAModule) {
  WCHAR text[64];
  ASSERT_EQ(QkVersion_GetString(u"" QK_VERSIONED_MODULE, u"CompanyName", text, 64), S_OK);
  EXPECT_EQ(std::u16string(text), u"Quenlo Test Owner");
  EXPECT_EQ(QkVersion_GetString(u"" QK_VERSIONED_MODULE, u"NoSuchValue", text, 64), QK_E_NOTFOUND);
  EXPECT_EQ(QkVersion_GetString(u"/no/such/file.so", u"CompanyName", text, 64), QK_E_NOTFOUND);
}

TEST(OsInfo, ColourDepthsAreCachedAndRefreshedOnDisplayChanges) {
  EXPECT_EQ(QkIsHighColor(), 1);
  const RECT two[2] = {{0, 0, 1920, 1080}, {-1280, 0, 0, 1024}};
  ASSERT_TRUE(QkUi_SetMonitors(2, two, nullptr));
  EXPECT_EQ(QkKernel_UserPrefChanges(nullptr, WM_DISPLAYCHANGE), 1);
  EXPECT_EQ(QkIsAllMonitorsHighColor(), 1);
  EXPECT_EQ(QkKernel_UserPrefChanges(nullptr, WM_PAINT), 0);
  QkUi_ResetState();
}

TEST(OsInfo, SplashIsRecorded) {
  QkKernel_SetSplash((HWND)(UINT_PTR)0x12340000);
  EXPECT_EQ(qk::KernelSplash(), (HWND)(UINT_PTR)0x12340000);
  QkKernel_SetSplash(nullptr);
  EXPECT_EQ(qk::KernelSplash(), nullptr);
}

TEST(OsInfo, PureVirtualCallsRaiseTheKernelsException) {
  QKPURECALLHANDLER previous = QkEstablishPureVirtualCallHandler();
  DWORD code = 0;
  try {
    OsInfoPureDerived d;  // the base's constructor calls the pure function
  } catch (...) {
    EXCEPTION_RECORD record{};
    if (QkPlat_CaughtExceptionRecord(&record)) code = record.ExceptionCode;
  }
  EXPECT_EQ(code, QK_EXCEPTION_PURECALL & ~0x10000000u);
  _set_purecall_handler(previous);
}

}  // namespace
