// An in-process server library from registration to unloading: its DllRegisterServer writes the
// class keys, the in-process contexts create its objects, CoFreeUnusedLibraries unloads it once
// DllCanUnloadNow allows, and DllUnregisterServer takes the keys away again.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "platform/com/com_helpers.h"
#include "platform/com/data/testcom.h"
#include "platform/registry/reg_tempdir.h"

using namespace qktest;

namespace {

// Whether the library's file is mapped into this process.
bool Mapped(const std::string& path) {
  const std::string real = std::filesystem::canonical(path).string();
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.size() >= real.size() && line.compare(line.size() - real.size(), real.size(), real) == 0) return true;
  return false;
}

// Loads the library, calls one of its registration entry points and frees it again.
HRESULT CallEntry(const char* entry) {
  HMODULE m = LoadLibraryW(W(QK_TESTCOM_PATH).c_str());
  if (!m) return E_FAIL;
  auto fn = reinterpret_cast<LPFNDLLREGISTERSERVER>(GetProcAddress(m, entry));
  HRESULT hr = fn ? fn() : E_NOTIMPL;
  FreeLibrary(m);
  return hr;
}

using ComInprocServer = RegistryFolderTest;

TEST_F(ComInprocServer, RegisterActivateUnloadUnregister) {
  ComScope com(COINIT_MULTITHREADED);
  ASSERT_FALSE(Mapped(QK_TESTCOM_PATH));
  const std::u16string key = u"CLSID\\" + GuidText(CLSID_QkTestAdder);

  // Registration writes the library's own path and threading model.
  ASSERT_EQ(CallEntry("DllRegisterServer"), S_OK);
  std::u16string path, model;
  ASSERT_TRUE(ClassesValue(key + u"\\InprocServer32", nullptr, path));
  EXPECT_EQ(qktest::ToNativePath(path), std::filesystem::canonical(QK_TESTCOM_PATH).string());
  ASSERT_TRUE(ClassesValue(key + u"\\InprocServer32", u"ThreadingModel", model));
  EXPECT_EQ(model, u"Both");
  EXPECT_FALSE(Mapped(QK_TESTCOM_PATH));

  // Every context with the in-process bit creates in process; remote alone finds nothing.
  for (DWORD context : {0x1u, 0x3u, 0x15u, 0x17u}) {
    IQkTestAdder* adder = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_QkTestAdder, nullptr, context, IID_IQkTestAdder, (void**)&adder), S_OK)
        << "context " << context;
    EXPECT_EQ(adder->Add(40, 2), 42);
    adder->Release();
  }
  IUnknown* u = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_QkTestAdder, nullptr, CLSCTX_REMOTE_SERVER, IID_IUnknown, (void**)&u),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(u, nullptr);
  EXPECT_EQ(CoCreateInstance(CLSID_QkTestAdder, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, (void**)&u),
            REGDB_E_CLASSNOTREG);

  // A live object keeps the library; after its release it goes.
  ASSERT_EQ(CoCreateInstance(CLSID_QkTestAdder, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&u), S_OK);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(Mapped(QK_TESTCOM_PATH));
  u->Release();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(Mapped(QK_TESTCOM_PATH));

  // Unregistering removes the class's keys; activation then finds no class.
  ASSERT_EQ(CallEntry("DllUnregisterServer"), S_OK);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k), (LONG)ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(InprocServer(CLSID_QkTestAdder, path));
  EXPECT_EQ(CoCreateInstance(CLSID_QkTestAdder, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&u),
            REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(Mapped(QK_TESTCOM_PATH));
}

// Four threads create objects of the test server, whose class factory is not counted, while a fifth
// frees unused libraries. The interface asked for is not the objects', so every object ends inside
// the factory and all of the library's code runs inside CoCreateInstance: the library must stay
// loaded for the whole use of its factory. Exit code: the number of wrong answers.
QK_TEST_CHILD(com_create_while_freeing) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 100;
  std::atomic<int> wrong{0}, creating{4};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1500; ++i) {
        IUnknown* u = reinterpret_cast<IUnknown*>(1);
        if (CoCreateInstance(CLSID_QkTestAdder, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, (void**)&u) !=
                E_NOINTERFACE ||
            u)
          ++wrong;
      }
      --creating;
    });
  threads.emplace_back([&] {
    while (creating.load()) CoFreeUnusedLibraries();
  });
  for (auto& t : threads) t.join();
  CoFreeUnusedLibraries();
  CoUninitialize();
  return wrong.load();
}

TEST_F(ComInprocServer, FactoryInUseKeepsItsLibraryWhileAnotherThreadFreesUnused) {
  ASSERT_EQ(CallEntry("DllRegisterServer"), S_OK);
  EXPECT_EQ(QkRunChild("com_create_while_freeing", {}, 120000), 0);
}

TEST_F(ComInprocServer, RegistrationHelpersWriteAndRemoveClassKeys) {
  const CLSID id = {0x5D7A0C11, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
  EXPECT_EQ(QkPlat_RegisterInprocServer(id, nullptr, u"An effect", nullptr), E_INVALIDARG);
  ASSERT_EQ(QkPlat_RegisterInprocServer(id, u"C:\\plugins\\fx.so", u"An effect", nullptr), S_OK);
  std::u16string text;
  const std::u16string key = u"CLSID\\" + GuidText(id);
  ASSERT_TRUE(ClassesValue(key, nullptr, text));
  EXPECT_EQ(text, u"An effect");
  EXPECT_FALSE(ClassesValue(key + u"\\InprocServer32", u"ThreadingModel", text));
  ASSERT_TRUE(InprocServer(id, text));
  EXPECT_EQ(text, u"C:\\plugins\\fx.so");
  EXPECT_EQ(QkPlat_UnregisterServer(id), S_OK);
  EXPECT_FALSE(InprocServer(id, text));
  EXPECT_EQ(QkPlat_UnregisterServer(id), S_OK);  // nothing left: still fine
  WCHAR path[8] = u"x";
  EXPECT_EQ(QkPlat_ModulePathOf(nullptr, path, 8), 0u);
  EXPECT_EQ(path[0], u'x');
}

}  // namespace
