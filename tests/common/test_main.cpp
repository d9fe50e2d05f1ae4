// Test main of every test program. "--qk-child NAME args..." runs the child function registered
// under NAME (see child.h) and exits with its result; anything else runs GoogleTest.
#include <dlfcn.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

// Threads and processes the program started (ThreadGuard, below).
static std::atomic<long> qk_threads_started{0};
static std::atomic<long> qk_processes_started{0};

int QkSpawnChild(const std::string& name, const std::vector<std::string>& args) {
  ++qk_processes_started;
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

// The ThreadSanitizer pass runs only the cases that may start threads: a folder's files whose
// cases start no thread and no process are left out of its build (qk_tsan_left_out in the
// folder's deps.cmake), and QK_TSAN_SKIP names single cases. The normal build holds them to that:
// its CTest entries pass both lists (QK_TSAN_LEFT_OUT, file names separated by ':', and
// QK_TSAN_SKIP, a GoogleTest filter), and a case of them that starts a thread or a process (a
// child of this program, or a program through fork) fails the program. QK_THREAD_REPORT=<file>
// appends a row per case to the file: its file, its name, the threads and processes it started,
// the CPU microseconds other threads spent meanwhile, and the threads alive at its start and end
// (a file may be left out when none of its cases starts anything and no other thread runs or
// lives beside them). The sanitized builds' run-times intercept the threads' start themselves.
#if !defined(QK_ASAN_BUILD) && !defined(QK_TSAN_BUILD)
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                    void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  ++qk_threads_started;
  return real(thread, attr, start, arg);
}
#endif

namespace {

std::vector<std::string> SplitAtColons(const char* text) {
  std::vector<std::string> parts;
  const std::string all = text ? text : "";
  for (size_t at = 0; at < all.size();) {
    size_t end = std::min(all.find(':', at), all.size());
    if (end > at) parts.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

long CpuMicroseconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t.tv_sec * 1000000L + t.tv_nsec / 1000;
}

long ThreadsAlive() {
  long alive = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++alive;
  return alive;
}

class ThreadGuard : public testing::EmptyTestEventListener {
 public:
  ThreadGuard(const char* leftOut, const char* skip, const char* report)
      : leftOut_(SplitAtColons(leftOut)), skip_(SplitAtColons(skip)), report_(report ? report : "") {
    pthread_atfork([] { ++qk_processes_started; }, nullptr, nullptr);
  }
  bool Failed() const { return failed_; }

  void OnTestStart(const testing::TestInfo&) override {
    threads_ = qk_threads_started;
    processes_ = qk_processes_started;
    if (report_.empty()) return;
    alive_ = ThreadsAlive();
    // The calling thread's time first, and last at the end: what it spends between the readings
    // is not taken for another thread's.
    thread_ = CpuMicroseconds(CLOCK_THREAD_CPUTIME_ID);
    self_ = CpuMicroseconds(CLOCK_PROCESS_CPUTIME_ID);
  }
  void OnTestEnd(const testing::TestInfo& info) override {
    const long threads = qk_threads_started - threads_;
    const long processes = qk_processes_started - processes_;
    std::string file = info.file() ? info.file() : "";
    file = file.substr(file.rfind('/') + 1);
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    if (!report_.empty()) {
      const long self = CpuMicroseconds(CLOCK_PROCESS_CPUTIME_ID);
      const long others = self - self_ - (CpuMicroseconds(CLOCK_THREAD_CPUTIME_ID) - thread_);
      if (FILE* f = fopen(report_.c_str(), "a")) {
        fprintf(f, "%s\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\n", file.c_str(), name.c_str(), threads, processes, others,
                alive_, ThreadsAlive());
        fclose(f);
      }
    }
    if (threads == 0 && processes == 0) return;
    const bool fileLeftOut = std::find(leftOut_.begin(), leftOut_.end(), file) != leftOut_.end();
    const bool skipped = std::any_of(skip_.begin(), skip_.end(),
                                     [&](const std::string& p) { return fnmatch(p.c_str(), name.c_str(), 0) == 0; });
    if (!fileLeftOut && !skipped) return;
    fprintf(stderr,
            "%s started %ld threads and %ld processes, but the ThreadSanitizer pass does not run it: %s\n",
            name.c_str(), threads, processes,
            fileLeftOut ? ("take " + file + " out of qk_tsan_left_out in its folder's deps.cmake").c_str()
                        : "take it out of QK_TSAN_SKIP (tests/CMakeLists.txt)");
    failed_ = true;
  }

 private:
  std::vector<std::string> leftOut_, skip_;
  std::string report_;
  long threads_ = 0, processes_ = 0, alive_ = 0, thread_ = 0, self_ = 0;
  bool failed_ = false;
};

}  // namespace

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
  ThreadGuard* guard = nullptr;
  if (!QkTestSanitizedBuild() && (getenv("QK_TSAN_LEFT_OUT") || getenv("QK_TSAN_SKIP") || getenv("QK_THREAD_REPORT"))) {
    guard = new ThreadGuard(getenv("QK_TSAN_LEFT_OUT"), getenv("QK_TSAN_SKIP"), getenv("QK_THREAD_REPORT"));
    testing::UnitTest::GetInstance()->listeners().Append(guard);  // owned by GoogleTest
  }
  const int rc = RUN_ALL_TESTS();
  return rc == 0 && guard && guard->Failed() ? 1 : rc;
}

// Sanitizer defaults for every test program: the kernel's allocator answers null when memory runs
// out (the tests check that).
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}
