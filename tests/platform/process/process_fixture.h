// Shared by the process tests: names, handle values in text, and runs of the module runner with
// its test module (data/runner_module.cpp), which reports into a named mapping.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "child.h"
#include "data/runner_report.h"
#include "platform/files/file_fixture.h"

// "0x<hex>", as the plug-in scan writes a handle into a command line.
inline std::u16string HandleHex(HANDLE h) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%x", unsigned(uintptr_t(h)));
  return U16(buf);
}

// A name no other test or process uses.
inline std::u16string UniqueName(const std::string& what) {
  static int counter = 0;
  return U16("qk-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
}

class RunnerTest : public FileTest {
 protected:
  void TearDown() override {
    if (report_) UnmapViewOfFile(report_);
    if (map_) CloseHandle(map_);
    FileTest::TearDown();
  }

  // The test module under a path with spaces and a comma ("run,ner mod.so": the runner must not
  // split at ",ner").
  std::u16string Module() {
    std::filesystem::create_directories(Host("dir with spaces"));
    std::filesystem::copy_file(QK_RUNNERMOD_PATH, Host("dir with spaces/run,ner mod.so"),
                               std::filesystem::copy_options::overwrite_existing);
    return Path("dir with spaces/run,ner mod.so");
  }

  // The named 311,300-byte mapping the module reports into, with the parent's marks at both ends.
  RunnerReport* MakeReport(const std::u16string& name) {
    map_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kRunnerMapSize, name.c_str());
    if (!map_) return nullptr;
    report_ = static_cast<RunnerReport*>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!report_) return nullptr;
    report_->parentMark = kParentMark;
    RunnerReportEnd(report_)[0] = kParentMark;
    return report_;
  }

  // Starts a command line as the plug-in scan does: no application name, the given inheritance,
  // creation flags 0x20, a 104-byte start-up record with STARTF_USESTDHANDLES and null handles.
  static bool Start(std::u16string line, BOOL inherit, PROCESS_INFORMATION* pi) {
    STARTUPINFOW si{};
    si.cb = 104;
    si.dwFlags = STARTF_USESTDHANDLES;
    return CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, 0x20, nullptr, nullptr, &si, pi);
  }

  HANDLE map_ = nullptr;
  RunnerReport* report_ = nullptr;
};
