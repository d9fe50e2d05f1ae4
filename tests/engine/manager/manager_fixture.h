// What the mixer management's tests share: a folder and a device table of their own, the virtual
// clock, the test driver libraries, and readers of the process's mapped libraries.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/manager/qkenginefuncs.h"

namespace mgrtest {

inline std::string Utf8(const WCHAR* s) {
  std::string out;
  for (; s && *s; ++s) out += char(*s < 128 ? *s : '?');
  return out;
}
inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Whether a library whose file name contains `name` is mapped into the process.
inline bool Mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

// The kinds of the classes of a registry, in its order.
inline std::vector<DWORD> Kinds(IAudioClasses* r) {
  std::vector<DWORD> kinds;
  IEnumAudioClasses* e = nullptr;
  if (r->EnumClasses(&e) != S_OK) return kinds;
  IAudioClass* c = nullptr;
  while (e->Next(1, &c, nullptr) == S_OK) {
    DWORD k = 0;
    c->GetClassKind(&k);
    kinds.push_back(k);
    c->Release();
  }
  e->Release();
  return kinds;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // as a host's thread is
    std::string pattern = "/tmp/qkmgr_" + std::to_string(getpid()) + "_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("QK_REGISTRY_DIR", dir_.c_str(), 1);
    std::filesystem::create_directory(Path("nodrivers"));
    QkAudioClasses_SetDriverFolder(Wide(Path("nodrivers")).c_str());
    // Two playback devices and one record device.
    Configure("[waveout.0]\nname=Out A\nbackend=null\n[waveout.1]\nname=Out B\nbackend=null\n"
              "[wavein.0]\nname=In A\nbackend=silence\n");
  }
  void TearDown() override {
    Transport_Cleanup();
    QkAudioClasses_SetDriverFolder(nullptr);
    EXPECT_EQ(QkPlat_MmLoadConfig(nullptr, nullptr, 0), MMSYSERR_NOERROR) << "a device was left open";
    unsetenv("QK_REGISTRY_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    CoUninitialize();
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Configure(const std::string& ini) {
    std::ofstream(Path("mm.ini"), std::ios::binary) << ini;
    std::u16string path = Wide(Path("mm.ini"));
    WCHAR error[256] = {};
    ASSERT_EQ(QkPlat_MmLoadConfig(path.c_str(), error, 256), MMSYSERR_NOERROR) << Utf8(error);
  }
  // A manager initialised with the mixer flags.
  IQKMixerManager* Manager(DWORD flags) {
    IQKMixerManager* m = nullptr;
    EXPECT_EQ(CQKMixerManager_CreateInstance(IID_IQKMixerManager, reinterpret_cast<void**>(&m)), S_OK);
    if (m) {
      EXPECT_TRUE(SUCCEEDED(m->Init(nullptr, flags)));
    }
    return m;
  }
  std::string dir_;
};

}  // namespace mgrtest
