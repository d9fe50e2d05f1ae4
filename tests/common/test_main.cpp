// Test main of every test program. "--qk-child NAME args..." runs the child function registered
// under NAME (see child.h) and exits with its result; anything else runs GoogleTest.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "build_kind.h"
#include "child.h"

extern char** environ;

namespace {

std::map<std::string, QkChildMain>& Children() {
  static std::map<std::string, QkChildMain> children;
  return children;
}

}  // namespace

bool QkTestSanitizedBuild() {
#if defined(QK_ASAN_BUILD) || defined(QK_TSAN_BUILD)
  return true;
#else
  return false;
#endif
}

QkChildRegistration::QkChildRegistration(const char* name, QkChildMain main) { Children()[name] = main; }

int QkSpawnChild(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> words = {"/proc/self/exe", "--qk-child", name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return int(pid);
}

int QkForkChild(const std::string& name, const std::vector<std::string>& args) {
  auto it = Children().find(name);
  if (it == Children().end()) return -1;
  // The arguments are made before the fork: the child allocates nothing before its function runs.
  std::vector<std::string> words(args);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int rc = it->second(int(args.size()), argv.data());
    fflush(nullptr);
    _exit(rc);
  }
  return pid > 0 ? int(pid) : -1;
}

int QkWaitChild(int pid, int timeoutMs) {
  if (pid <= 0) return -1;
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int QkRunChild(const std::string& name, const std::vector<std::string>& args, int timeoutMs) {
  return QkWaitChild(QkSpawnChild(name, args), timeoutMs);
}

// "--qk-shard=I/N": runs the I-th of N parts of the program (0-based), each part a run of whole
// test suites in the program's order, the parts about equal in number of cases. CTest splits a
// large program into such entries (tests/CMakeLists.txt); a filter that excludes cases
// ("--gtest_filter=-Suite.Case") still applies.
static bool SelectShard(const char* part) {
  int index = -1, count = 0;
  if (sscanf(part, "%d/%d", &index, &count) != 2 || count < 1 || index < 0 || index >= count) return false;
  const testing::UnitTest& all = *testing::UnitTest::GetInstance();
  long total = 0;
  for (int i = 0; i < all.total_test_suite_count(); ++i) total += all.GetTestSuite(i)->total_test_count();
  std::string filter;
  long before = 0;
  for (int i = 0; i < all.total_test_suite_count() && total > 0; ++i) {
    const testing::TestSuite& suite = *all.GetTestSuite(i);
    long middle = 2 * before + suite.total_test_count();  // twice the suite's midpoint
    if (middle * count / (2 * total) == index) filter += std::string(filter.empty() ? "" : ":") + suite.name() + ".*";
    before += suite.total_test_count();
  }
  if (filter.empty()) filter = "QkShard.Empty";  // matches nothing
  std::string old = GTEST_FLAG_GET(filter);
  size_t minus = old.find('-');
  if (minus != std::string::npos) filter += old.substr(minus);
  GTEST_FLAG_SET(filter, filter);
  return true;
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "--qk-child") == 0) {
    auto it = Children().find(argv[2]);
    if (it == Children().end()) {
      fprintf(stderr, "no child function named %s\n", argv[2]);
      return 125;
    }
    return it->second(argc - 3, argv + 3);
  }
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--qk-shard=", 11) == 0 && !SelectShard(argv[i] + 11)) {
      fprintf(stderr, "--qk-shard wants I/N with 0 <= I < N, not %s\n", argv[i] + 11);
      return 125;
    }
  }
  return RUN_ALL_TESTS();
}

// Sanitizer defaults for every test program: the kernel's allocator answers null when memory runs
// out (the tests check that).
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}
