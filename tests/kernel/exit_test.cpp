// The kernel's tear-down in every order a host can end in. Each host of hosts/exit_*_host.cpp runs
// as a process of its own, with settings of its own, and must end with status 0: not with a signal,
// not with a sanitizer's report.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child.h"

extern char** environ;

namespace {

// Runs the program with QK_REGISTRY_DIR set to the folder: its exit code as QkWaitChild gives it.
int RunHost(const std::string& program, const std::string& registry) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("QK_REGISTRY_DIR=", 0) != 0 && std::string(*e).rfind("OMP_NUM_THREADS=", 0) != 0)
      env.push_back(*e);
  env.push_back("QK_REGISTRY_DIR=" + registry);
  if (getenv("QK_EXIT_HOSTS_SERIAL_OPENMP")) env.push_back("OMP_NUM_THREADS=1");  // tests/kernel/deps.cmake
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return QkWaitChild(int(pid), 120000);
}

TEST(KernelExit, EveryOrderEndsWithStatusZero) {
  std::string dir = (std::filesystem::temp_directory_path() / "qk-exit-hosts-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  for (const char* order : {"linked", "dlclose", "main", "thread", "reload"}) {
    const std::string program = std::string(QK_EXIT_HOST_DIR) + "/qk_exit_" + order + "_host";
    const std::string registry = dir + "/" + order;
    std::filesystem::create_directory(registry);
    EXPECT_EQ(RunHost(program, registry), 0) << order;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
