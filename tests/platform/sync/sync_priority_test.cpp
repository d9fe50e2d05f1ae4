// Thread priorities on the host: time-critical and highest threads get real-time scheduling where
// the host allows it, the most favourable nice value allowed otherwise, QK_RT_PRIORITY chooses the
// priority or turns real-time off, and the debug output says once what was granted. Each case runs
// in a child process, whose permissions and environment it sets first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "child.h"
#include "platform/qkwin.h"

namespace {

const int kPriorities[] = {THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_ABOVE_NORMAL,
                           THREAD_PRIORITY_NORMAL,        THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_IDLE};

// How the host runs a thread.
struct Scheduling {
  int policy = -1;
  int rtPriority = -1;
  int nice = 99;
  bool operator==(const Scheduling& o) const {
    return policy == o.policy && rtPriority == o.rtPriority && nice == o.nice;
  }
};

std::ostream& operator<<(std::ostream& os, const Scheduling& s) {
  return os << "{policy " << s.policy << ", rt " << s.rtPriority << ", nice " << s.nice << "}";
}

Scheduling OwnScheduling() {
  Scheduling s;
  s.policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  sched_param p{};
  sched_getparam(0, &p);
  s.rtPriority = p.sched_priority;
  s.nice = getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
  return s;
}

bool HasSysNice() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capget, &h, d) == 0 && (d[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE));
}

void DropSysNice() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &h, d) != 0) return;
  d[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
  d[CAP_TO_INDEX(CAP_SYS_NICE)].permitted &= ~CAP_TO_MASK(CAP_SYS_NICE);
  syscall(SYS_capset, &h, d);
}

// Whether this process may use SCHED_FIFO at all (a thread tries priority 1).
bool RealTimeAllowed() {
  bool ok = false;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = 1;
    ok = sched_setscheduler(0, SCHED_FIFO, &p) == 0;
  }).join();
  return ok;
}

// The lowest nice value the host allows without CAP_SYS_NICE.
int NiceFloorWithoutCapability() {
  rlimit l{};
  getrlimit(RLIMIT_NICE, &l);
  if (l.rlim_cur == RLIM_INFINITY) return -20;
  return 20 - int(std::min<rlim_t>(l.rlim_cur, 40));
}

struct Probe {
  std::map<int, Scheduling> byPriority;
  std::string log;
};

// Runs the probe child: QK_RT_PRIORITY ("-": unset), whether it drops CAP_SYS_NICE, and the
// RLIMIT_RTPRIO it sets ("-": as it is).
Probe RunProbe(const std::string& rt, bool drop, const std::string& rtLimit) {
  char dir[] = "/tmp/qk-rt-XXXXXX";
  Probe p;
  if (!mkdtemp(dir)) return p;
  std::string report = std::string(dir) + "/report";
  EXPECT_EQ(QkRunChild("rt_probe", {report, rt, drop ? "drop" : "keep", rtLimit}), 0);
  std::ifstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int priority;
    Scheduling s;
    if (fields >> priority >> s.policy >> s.rtPriority >> s.nice) p.byPriority[priority] = s;
  }
  std::ifstream log(report + ".log");
  p.log.assign(std::istreambuf_iterator<char>(log), {});
  unlink(report.c_str());
  unlink((report + ".log").c_str());
  rmdir(dir);
  return p;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

struct Shared {
  int priority;
  Scheduling seen;
};

DWORD WINAPI Look(LPVOID p) {
  static_cast<Shared*>(p)->seen = OwnScheduling();
  return 0;
}

}  // namespace

// argv: report file, QK_RT_PRIORITY ("-": unset), "drop" or "keep" (CAP_SYS_NICE), RLIMIT_RTPRIO
// ("-": as it is). Writes "priority policy rt-priority nice" per priority; the debug output goes to
// "<report>.log".
QK_TEST_CHILD(rt_probe) {
  if (argc < 4) return 2;
  std::string report = argv[0];
  if (strcmp(argv[1], "-") != 0) {
    setenv("QK_RT_PRIORITY", argv[1], 1);
  } else {
    unsetenv("QK_RT_PRIORITY");
  }
  setenv("QK_DEBUG_OUTPUT", "1", 1);
  if (strcmp(argv[3], "-") != 0) {
    rlimit l{};
    l.rlim_cur = l.rlim_max = rlim_t(atoi(argv[3]));
    if (setrlimit(RLIMIT_RTPRIO, &l) != 0) return 3;
  }
  if (strcmp(argv[2], "drop") == 0) DropSysNice();
  int log = open((report + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (log < 0 || dup2(log, 2) < 0) return 4;
  std::ofstream out(report);
  for (int priority : kPriorities) {
    Shared shared{priority, {}};
    // Set before the thread runs, and again on a running thread (the host's call differs).
    HANDLE t = CreateThread(nullptr, 0, Look, &shared, CREATE_SUSPENDED, nullptr);
    if (!t || !SetThreadPriority(t, priority)) return 5;
    ResumeThread(t);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    out << priority << ' ' << shared.seen.policy << ' ' << shared.seen.rtPriority << ' ' << shared.seen.nice << '\n';
  }
  return out.good() ? 0 : 6;
}

TEST(ThreadPriorities, RealTimeWhereAllowedElseTheBestNiceValue) {
  // The expected nice values are those of a process started at nice 0 (a test run under `nice`
  // cannot get back below its own value without the capability).
  errno = 0;
  const int startNice = getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && startNice != 0) GTEST_SKIP() << "the test process runs at nice " << startNice;
  const bool capable = HasSysNice();
  const bool rtAllowed = RealTimeAllowed();
  rlimit rt{};
  getrlimit(RLIMIT_RTPRIO, &rt);
  const int floorWithout = std::min(0, NiceFloorWithoutCapability());
  const int floorNow = capable ? -20 : floorWithout;
  auto nice = [](int wanted, int floor) { return std::min(0, std::max(wanted, floor)); };
  auto other = [](int n) { return Scheduling{SCHED_OTHER, 0, n}; };

  // Priorities at or below normal: the same in every case.
  auto expectLow = [&](const Probe& p) {
    EXPECT_EQ(p.byPriority.at(THREAD_PRIORITY_NORMAL), other(0));
    EXPECT_EQ(p.byPriority.at(THREAD_PRIORITY_LOWEST), other(10));
    EXPECT_EQ(p.byPriority.at(THREAD_PRIORITY_IDLE), other(19));
    EXPECT_EQ(Count(p.log, "time-critical threads:"), 1u) << p.log;
  };

  {
    SCOPED_TRACE("QK_RT_PRIORITY=7");
    Probe p = RunProbe("7", false, "-");
    ASSERT_EQ(p.byPriority.size(), std::size(kPriorities));
    expectLow(p);
    int granted = capable ? 7 : int(std::min<rlim_t>(7, rt.rlim_cur));
    if (rtAllowed && granted > 0) {
      EXPECT_EQ(p.byPriority.at(THREAD_PRIORITY_TIME_CRITICAL), (Scheduling{SCHED_FIFO, granted, 0}));
      EXPECT_EQ(p.byPriority.at(THREAD_PRIORITY_HIGHEST), (Scheduling{SCHED_FIFO, std::max(1, granted - 1), 0}));
      EXPECT_NE(p.log.find("time-critical threads: real-time (SCHED_FIFO priority " + std::to_string(granted) + ")"),
                std::string::npos)
          << p.log;
    } else {
      EXPECT_EQ(p.byPriority.at(THREAD_PRIORITY_TIME_CRITICAL), other(nice(-20, floorNow)));
      EXPECT_NE(p.log.find("real-time refused"), std::string::npos) << p.log;
    }
    EXPECT_EQ(p.byPriority.at(THREAD_PRIORITY_ABOVE_NORMAL), other(nice(-5, floorNow)));
  }
  {
    SCOPED_TRACE("QK_RT_PRIORITY=0: never real-time");
    Probe p = RunProbe("0", false, "-");
    ASSERT_EQ(p.byPriority.size(), std::size(kPriorities));
    expectLow(p);
    EXPECT_EQ(p.byPriority.at(THREAD_PRIORITY_TIME_CRITICAL), other(nice(-20, floorNow)));
    EXPECT_EQ(p.byPriority.at(THREAD_PRIORITY_HIGHEST), other(nice(-10, floorNow)));
    EXPECT_NE(p.log.find("real-time off by QK_RT_PRIORITY=0"), std::string::npos) << p.log;
  }
  {
    SCOPED_TRACE("refused: no CAP_SYS_NICE, RLIMIT_RTPRIO 0");
    Probe p = RunProbe("-", true, "0");
    ASSERT_EQ(p.byPriority.size(), std::size(kPriorities));
    expectLow(p);
    EXPECT_EQ(p.byPriority.at(THREAD_PRIORITY_TIME_CRITICAL), other(nice(-20, floorWithout)));
    EXPECT_EQ(p.byPriority.at(THREAD_PRIORITY_HIGHEST), other(nice(-10, floorWithout)));
    EXPECT_NE(p.log.find("real-time refused: no CAP_SYS_NICE and RLIMIT_RTPRIO 0"), std::string::npos) << p.log;
  }
  if (rt.rlim_max >= 3 && rtAllowed) {
    SCOPED_TRACE("RLIMIT_RTPRIO 3 without CAP_SYS_NICE: the priority is cut to the limit");
    Probe p = RunProbe("20", true, "3");
    ASSERT_EQ(p.byPriority.size(), std::size(kPriorities));
    EXPECT_EQ(p.byPriority.at(THREAD_PRIORITY_TIME_CRITICAL), (Scheduling{SCHED_FIFO, 3, 0}));
    EXPECT_EQ(p.byPriority.at(THREAD_PRIORITY_HIGHEST), (Scheduling{SCHED_FIFO, 2, 0}));
  }
}
