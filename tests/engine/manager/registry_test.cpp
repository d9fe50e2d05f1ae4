// The audio class registry: built-in classes by flags in their fixed order, driver libraries
// loaded only from the driver folder, refused ones unloaded, enumerations over all devices.
#include <sys/stat.h>

#include "manager_fixture.h"

using namespace mgrtest;

namespace {

IAudioClasses* NewRegistry(DWORD flags, HRESULT* init) {
  IAudioClasses* r = nullptr;
  EXPECT_EQ(CAudioClasses_CreateInstance(IID_IAudioClasses, reinterpret_cast<void**>(&r)), S_OK);
  *init = r->Init(flags, nullptr);
  return r;
}

}  // namespace

TEST_F(ManagerTest, BuiltInClassesComeInTheirFixedOrder) {
  struct Case {
    DWORD flags;
    HRESULT init;
    std::vector<DWORD> kinds;
  };
  const Case cases[] = {
      {0x1 | 0x2 | 0x100, S_OK, {0, 11, 1}},
      {0x4 | 0x1, S_OK, {0}},  // no multi-channel device: that class cannot be made and is skipped
      {0, S_FALSE, {}},  // only libraries, and there are none
  };
  for (const Case& c : cases) {
    HRESULT init = E_FAIL;
    IAudioClasses* r = NewRegistry(c.flags, &init);
    EXPECT_EQ(init, c.init) << c.flags;
    EXPECT_EQ(Kinds(r), c.kinds) << c.flags;
    r->Release();
  }
}

TEST_F(ManagerTest, EnumeratorsWalkEveryClassAndSkipZeroMovesNothing) {
  HRESULT init = E_FAIL;
  IAudioClasses* r = NewRegistry(0x1 | 0x2, &init);  // the mapper (1 output) and classic (2)
  IEnumAudioOut* outs = nullptr;
  ASSERT_EQ(r->EnumOutputs(&outs), S_OK);
  EXPECT_EQ(outs->Skip(0), S_FALSE);
  std::vector<std::string> names;
  IAudioOut* d = nullptr;
  while (outs->Next(1, &d, nullptr) == S_OK) {
    WCHAR n[64] = {};
    d->GetDeviceName(n, 64);
    names.push_back(Utf8(n));
    d->Release();
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1], "Out A");
  EXPECT_EQ(outs->Next(1, &d, nullptr), S_FALSE);
  outs->Reset();
  EXPECT_EQ(outs->Skip(2), S_OK);
  outs->Release();
  IEnumAudioClasses* classes = nullptr;
  ASSERT_EQ(r->EnumClasses(&classes), S_OK);
  EXPECT_EQ(classes->Skip(0), S_FALSE);
  r->Release();
  classes->Release();  // the enumerator keeps the registry's list alive
}

TEST_F(ManagerTest, DriverLibrariesLoadOnlyWhenTheyAnswerSOkAndGoWithTheRegistry) {
  QkAudioClasses_SetDriverFolder(Wide(QK_FAKEDRIVER_DIR).c_str());
  HRESULT init = E_FAIL;
  IAudioClasses* r = NewRegistry(0x1 | 0x2 | 0x100, &init);
  EXPECT_EQ(init, S_OK);
  EXPECT_EQ(Kinds(r), (std::vector<DWORD>{0, 11, 14, 1}));
  EXPECT_TRUE(Mapped("libqk_fakedrv_ok.so"));
  EXPECT_FALSE(Mapped("libqk_fakedrv_refuse.so")) << "a library that answered S_FALSE stays loaded";
  r->Release();
  EXPECT_FALSE(Mapped("libqk_fakedrv_ok.so")) << "the library outlived its registry";
}

TEST_F(ManagerTest, DriverLibrariesThatOthersCanChangeOrThatLieElsewhereAreRefused) {
  namespace fs = std::filesystem;
  const std::string ok = std::string(QK_FAKEDRIVER_DIR) + "/libqk_fakedrv_ok.so";
  // A library anyone may rewrite, and a link from the folder to a library outside it.
  fs::create_directory(Path("writable"));
  fs::copy_file(ok, Path("writable/libqk_copy_a.so"));
  chmod(Path("writable/libqk_copy_a.so").c_str(), 0666);
  fs::create_directory(Path("linked"));
  fs::copy_file(ok, Path("libqk_copy_b.so"));
  fs::create_symlink(Path("libqk_copy_b.so"), Path("linked/libqk_copy_b.so"));
  for (const char* folder : {"writable", "linked"}) {
    QkAudioClasses_SetDriverFolder(Wide(Path(folder)).c_str());
    HRESULT init = E_FAIL;
    IAudioClasses* r = NewRegistry(0, &init);
    EXPECT_EQ(init, S_FALSE) << folder;
    EXPECT_FALSE(Mapped("libqk_copy_")) << folder;
    r->Release();
  }
  // The same library, kept private, is taken.
  chmod(Path("writable/libqk_copy_a.so").c_str(), 0644);
  QkAudioClasses_SetDriverFolder(Wide(Path("writable")).c_str());
  HRESULT init = E_FAIL;
  IAudioClasses* r = NewRegistry(0, &init);
  EXPECT_EQ(Kinds(r), (std::vector<DWORD>{14}));
  r->Release();
}
