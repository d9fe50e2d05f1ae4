// COM helpers: objects straight from a library file, the monitored initialisation and OLE,
// session notifications without the service, and the administrator check failing closed.
#include "base/qkcomhelp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/qkresult.h"
#include "test_text.h"
#include "testcom.h"

namespace {

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

TEST(ComHelp, CreateInstanceFromFileLeavesTheCurrentDirectory) {
  const std::string before = Cwd();
  IQkTestAdder* adder = nullptr;
  std::u16string path = qktest::Utf8ToUtf16(QK_TESTCOM_PATH);
  ASSERT_EQ(QkDllCreateInstanceFromFile(path.c_str(), CLSID_QkTestAdder, nullptr, IID_IQkTestAdder,
                                        reinterpret_cast<void**>(&adder)),
            S_OK);
  ASSERT_NE(adder, nullptr);
  EXPECT_EQ(adder->Add(2, 40), 42);
  adder->Release();
  EXPECT_EQ(Cwd(), before);

  // A class the library doesn't serve, a missing file, an aggregation the class refuses.
  void* out = nullptr;
  EXPECT_EQ(QkDllCreateInstanceFromFile(path.c_str(), IID_IQkTestAdder, nullptr, IID_IUnknown, &out),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(QkDllCreateInstanceFromFile(u"/nonexistent/libnone.so", CLSID_QkTestAdder, nullptr, IID_IUnknown, &out),
            E_FAIL);
  EXPECT_EQ(QkDllCreateInstanceFromFile(nullptr, CLSID_QkTestAdder, nullptr, IID_IUnknown, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Cwd(), before);
}

TEST(ComHelp, CreateInstanceWithoutGetterDoesNotTouchTheOutArgument) {
  HMODULE self = LoadLibraryW(qktest::Utf8ToUtf16(QK_TESTCOM_PATH).c_str());
  ASSERT_NE(self, nullptr);
  void* out = reinterpret_cast<void*>(0x1234);
  // The executable has no class-object getter.
  EXPECT_EQ(QkDllCreateInstance(nullptr, CLSID_QkTestAdder, nullptr, IID_IUnknown, &out), E_FAIL);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));
  IQkTestAdder* adder = nullptr;
  ASSERT_EQ(QkDllCreateInstance(self, CLSID_QkTestAdder, nullptr, IID_IQkTestAdder, reinterpret_cast<void**>(&adder)),
            S_OK);
  EXPECT_EQ(adder->Add(1, 2), 3);
  adder->Release();
  FreeLibrary(self);
}

TEST(ComHelp, MonitoredInitialisationRegistersItselfAsSpy) {
  CMonitored_CoInitializeEx monitor;
  void* out = nullptr;
  EXPECT_EQ(monitor.QueryInterface(IID_IClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(monitor.QueryInterface(IID_IInitializeSpy, &out), S_OK);
  EXPECT_EQ(out, static_cast<IInitializeSpy*>(&monitor));
  EXPECT_EQ(monitor.AddRef(), 1u);
  EXPECT_EQ(monitor.Release(), 1u);

  EXPECT_EQ(monitor.CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // The registered spy passes on what the system answers to a conflicting initialisation.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  monitor.CoUninitialize();
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CoUninitialize();
}

TEST(ComHelp, OleInitIsCountedOnceAndUndone) {
  EXPECT_TRUE(QkOleInit(TRUE));
  EXPECT_TRUE(QkOleInit(TRUE));
  EXPECT_FALSE(QkOleInit(FALSE));
  EXPECT_FALSE(QkOleInit(FALSE));
  // COM is really undone: a multithreaded initialisation is the thread's first again.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CoUninitialize();
}

TEST(ComHelp, SessionNotificationsWithoutTheServiceAndAdminFailsClosed) {
  EXPECT_EQ(QkWtsUnRegisterSessionNotification(nullptr), S_OK);
  EXPECT_EQ(QkWtsRegisterSessionNotification(nullptr, 0), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(QkWtsUnRegisterSessionNotification(nullptr), S_OK);
  // There is no security interface to ask: not an administrator.
  EXPECT_FALSE(QkWtsIsAdmin());
}

}  // namespace
