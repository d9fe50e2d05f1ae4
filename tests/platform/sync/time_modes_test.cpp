// Modes of the process clock: the exact virtual clock, the automatic clock (jumps when every
// counted thread is blocked, real rate while one waits on another process), the scaled clock,
// the mode from the environment, and priorities.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "build_kind.h"
#include "child.h"
#include "platform/core/qkplat_internal.h"
#include "platform/qkwin.h"

namespace {

constexpr ULONGLONG kTicksPerMs = 10000;  // clock ticks per millisecond

// The sanitizers slow every step down.
int64_t RingWallLimitMs() { return QkTestSanitizedBuild() ? 8000 : 2000; }

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The automatic clock, with the test's thread counted.
class AutoClock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QkPlat_SetClockMode("auto"));
    QkPlat_RegisterClockThread(TRUE);
  }
  void TearDown() override {
    QkPlat_RegisterClockThread(FALSE);
    QkPlat_SetClockMode("real");
  }
};

class VirtualMode : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(QkPlat_SetClockMode("virtual")); }
  void TearDown() override { QkPlat_SetClockMode("real"); }
};

struct Timed {
  DWORD ms;
  HANDLE event;  // waited on with the time-out when set, else Sleep
  std::atomic<bool> returned{false};
  DWORD result = 0;
  DWORD tickAtReturn = 0;
};

DWORD WINAPI SleepOrWait(LPVOID p) {
  auto* t = static_cast<Timed*>(p);
  if (t->event)
    t->result = WaitForSingleObject(t->event, t->ms);
  else
    Sleep(t->ms);
  t->tickAtReturn = GetTickCount();
  t->returned = true;
  return 0;
}

}  // namespace

TEST_F(VirtualMode, SleepAndTimeOutsFollowTheAdvanceExactly) {
  DWORD tick0 = GetTickCount(), mm0 = timeGetTime();
  LARGE_INTEGER q0, q1;
  QueryPerformanceCounter(&q0);
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Timed sleeper{100, nullptr}, waiter{50, never};
  HANDLE threads[] = {CreateThread(nullptr, 0, SleepOrWait, &sleeper, 0, nullptr),
                      CreateThread(nullptr, 0, SleepOrWait, &waiter, 0, nullptr)};
  ASSERT_TRUE(QkPlat_AdvanceClock(49 * kTicksPerMs));  // waits for both to block first
  EXPECT_FALSE(waiter.returned.load());
  ASSERT_TRUE(QkPlat_AdvanceClock(1 * kTicksPerMs));
  EXPECT_TRUE(waiter.returned.load());
  EXPECT_EQ(waiter.result, WAIT_TIMEOUT);
  EXPECT_EQ(waiter.tickAtReturn - tick0, 50u);
  ASSERT_TRUE(QkPlat_AdvanceClock(49 * kTicksPerMs));
  EXPECT_FALSE(sleeper.returned.load());
  ASSERT_TRUE(QkPlat_AdvanceClock(1 * kTicksPerMs));
  EXPECT_TRUE(sleeper.returned.load());
  EXPECT_EQ(sleeper.tickAtReturn - tick0, 100u);
  QueryPerformanceCounter(&q1);
  EXPECT_EQ(q1.QuadPart - q0.QuadPart, 1000000);
  EXPECT_EQ(GetTickCount() - tick0, 100u);
  EXPECT_EQ(timeGetTime() - mm0, 100u);
  EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 0), WAIT_OBJECT_0);
  for (HANDLE h : threads) CloseHandle(h);
  CloseHandle(never);
}

namespace {
// Three threads in a ring: each sleeps 10 ms, notes the time, hands an event on to the next and
// waits for its own.
struct Ring {
  int rounds;
  HANDLE events[3];
  std::vector<uint32_t> log;  // (thread << 28) | ms since the start
  DWORD start;
  CRITICAL_SECTION cs;
};

struct RingMember {
  Ring* ring;
  int index;
};

DWORD WINAPI RingMain(LPVOID p) {
  auto* m = static_cast<RingMember*>(p);
  Ring* r = m->ring;
  for (int k = 0; k < r->rounds; ++k) {
    Sleep(10);
    EnterCriticalSection(&r->cs);
    r->log.push_back(uint32_t(m->index) << 28 | uint32_t(GetTickCount() - r->start));
    LeaveCriticalSection(&r->cs);
    SetEvent(r->events[(m->index + 1) % 3]);
    WaitForSingleObject(r->events[m->index], INFINITE);
  }
  return 0;
}

std::vector<uint32_t> RunRing(int rounds, DWORD* elapsed, int64_t* wallMs) {
  Ring r;
  r.rounds = rounds;
  InitializeCriticalSection(&r.cs);
  for (HANDLE& e : r.events) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  RingMember members[3] = {{&r, 0}, {&r, 1}, {&r, 2}};
  int64_t wall0 = WallMs();
  r.start = GetTickCount();
  HANDLE threads[3];
  for (int i = 0; i < 3; ++i) threads[i] = CreateThread(nullptr, 0, RingMain, &members[i], 0, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, INFINITE), WAIT_OBJECT_0);
  *elapsed = GetTickCount() - r.start;
  *wallMs = WallMs() - wall0;
  for (HANDLE h : threads) CloseHandle(h);
  for (HANDLE e : r.events) CloseHandle(e);
  DeleteCriticalSection(&r.cs);
  return r.log;
}
}  // namespace

// 3 threads x 1,000 rounds of Sleep(10): exactly 10,000 ms pass, much faster than real time, and
// the events come in the same order every time (19 more runs of the first 100 rounds).
TEST_F(AutoClock, BlockedThreadsMakeTimeJumpExactlyAndInTheSameOrder) {
  DWORD elapsed = 0;
  int64_t wall = 0;
  std::vector<uint32_t> first = RunRing(1000, &elapsed, &wall);
  EXPECT_EQ(elapsed, 10000u);
  EXPECT_LT(wall, RingWallLimitMs());
  ASSERT_EQ(first.size(), 3000u);
  for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i] & 0xFFFFFFF, 10 * (i / 3 + 1)) << i;
  first.resize(300);
  for (int run = 1; run < 20; ++run) {
    std::vector<uint32_t> again = RunRing(100, &elapsed, &wall);
    ASSERT_EQ(again, first) << "run " << run;
    EXPECT_EQ(elapsed, 1000u);
  }
}

// A thread the layer did not make and that never registered counts once it has waited in the
// layer: while it runs, the clock stands, even when every other counted thread waits far ahead.
TEST(ClockModes, AutoClockCountsAnUnregisteredThreadFromItsFirstWait) {
  ASSERT_TRUE(QkPlat_SetClockMode("auto"));
  QkPlat_RegisterClockThread(FALSE);  // the test's thread only joins (outside the layer)
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE far = nullptr;
  ULONGLONG before = 0, after = 0, slept = 0;
  std::promise<void> ended;
  std::future<void> end = ended.get_future();
  std::thread host([&] {
    const ULONGLONG start = QkPlat_GetClock();
    Sleep(20);  // its first wait in the layer
    slept = QkPlat_GetClock() - start;
    // A counted thread that waits an hour, then a stretch of work outside the layer.
    far = CreateThread(
        nullptr, 0, [](LPVOID e) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(e), 3600 * 1000); },
        never, 0, nullptr);
    before = QkPlat_GetClock();
    const int64_t until = WallMs() + 100;
    while (WallMs() < until) {
    }
    after = QkPlat_GetClock();
    ended.set_value();
  });
  if (end.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the clock never ended the thread's wait";
    QkPlat_SetClockMode("real");  // lets it go
  }
  host.join();
  EXPECT_EQ(slept, 20 * kTicksPerMs);
  EXPECT_EQ(after, before) << "the clock jumped while the thread ran";
  ASSERT_NE(far, nullptr);
  SetEvent(never);
  EXPECT_EQ(WaitForSingleObject(far, 5000), WAIT_OBJECT_0);
  CloseHandle(far);
  CloseHandle(never);
  QkPlat_RegisterClockThread(FALSE);  // counted by that wait
  QkPlat_SetClockMode("real");
}

namespace {
struct Ticker {
  std::atomic<bool> stop{false};
  std::atomic<int> sleeps{0};
};

DWORD WINAPI TickUntilStopped(LPVOID p) {
  auto* t = static_cast<Ticker*>(p);
  while (!t->stop.load()) {
    Sleep(10);
    t->sleeps++;
  }
  return 0;
}

// Checks that the clock ran at about real rate over a stretch, and that a thread sleeping 10 ms at
// a time went on meanwhile, never faster than the clock (a loaded host may wake it late).
void ExpectRealRate(ULONGLONG clockTicks, int64_t wallMs, int sleeps) {
  double clockMs = double(clockTicks) / kTicksPerMs;
  EXPECT_GE(clockMs, wallMs * 0.8 - 20) << wallMs;
  EXPECT_LE(clockMs, wallMs * 1.2 + 50) << wallMs;
  EXPECT_GE(sleeps, 3);
  EXPECT_LE(sleeps, int(clockMs / 10) + 2);
}
}  // namespace

QK_TEST_CHILD(sleep_then_exit) {
  usleep(useconds_t(atoi(argv[0])) * 1000);
  return 7;
}

QK_TEST_CHILD(write_after) {
  usleep(useconds_t(atoi(argv[0])) * 1000);
  char c = 'x';
  return write(atoi(argv[1]), &c, 1) == 1 ? 0 : 1;
}

// While a thread waits on a child process, the automatic clock runs at real rate: the wait ends
// with the child (not at its time-out, which a jumping clock would reach at once), and a thread
// that sleeps meanwhile sleeps in real time.
TEST_F(AutoClock, WaitOnAnotherProcessRunsTheClockAtRealRate) {
  Ticker ticker;
  HANDLE t = CreateThread(nullptr, 0, TickUntilStopped, &ticker, 0, nullptr);
  std::u16string line = u"x --qk-child sleep_then_exit 300";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::u16string app = qkplat::FromNativePath(std::string(self, size_t(n)));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ULONGLONG clock0 = QkPlat_GetClock();
  int64_t wall0 = WallMs();
  int sleeps0 = ticker.sleeps.load();
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  ExpectRealRate(QkPlat_GetClock() - clock0, WallMs() - wall0, ticker.sleeps.load() - sleeps0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 7u);
  // The child's thread handle counts as outside too; it is signalled already.
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 5000), WAIT_OBJECT_0);
  // Afterwards the clock jumps again: a long sleep takes no real time.
  int64_t wall1 = WallMs();
  Sleep(60000);
  EXPECT_LT(WallMs() - wall1, 2000);
  ticker.stop = true;
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  CloseHandle(t);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

// A read from a pipe that a child writes, inside an outside-wait scope (as the layer's own pipes
// do): the clock runs at real rate meanwhile.
TEST_F(AutoClock, OutsideWaitScopeRunsTheClockAtRealRate) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFD, 0), 0);  // the child gets the write end
  int pid = QkSpawnChild("write_after", {"250", std::to_string(fds[1])});
  close(fds[1]);
  ASSERT_GT(pid, 0);
  Ticker ticker;
  HANDLE t = CreateThread(nullptr, 0, TickUntilStopped, &ticker, 0, nullptr);
  ULONGLONG clock0 = QkPlat_GetClock();
  int64_t wall0 = WallMs();
  char c = 0;
  ssize_t got;
  {
    qkplat::OutsideWaitScope outside;
    got = read(fds[0], &c, 1);
  }
  EXPECT_EQ(got, 1);
  ExpectRealRate(QkPlat_GetClock() - clock0, WallMs() - wall0, ticker.sleeps.load());
  ticker.stop = true;
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  CloseHandle(t);
  close(fds[0]);
  EXPECT_EQ(QkWaitChild(pid), 0);
}

namespace {
struct Contended {
  CRITICAL_SECTION cs;
  DWORD start;
  DWORD enteredAt = 0;
};

DWORD WINAPI HoldForFifty(LPVOID p) {
  auto* c = static_cast<Contended*>(p);
  EnterCriticalSection(&c->cs);
  Sleep(50);
  LeaveCriticalSection(&c->cs);
  return 0;
}

DWORD WINAPI EnterLate(LPVOID p) {
  auto* c = static_cast<Contended*>(p);
  Sleep(10);
  EnterCriticalSection(&c->cs);  // held until +50
  c->enteredAt = GetTickCount() - c->start;
  LeaveCriticalSection(&c->cs);
  return 0;
}

struct Poster {
  DWORD start;
  DWORD receiver = 0;
  HANDLE ready;
  DWORD receivedAt = 0;
  UINT message = 0;
};

DWORD WINAPI Receive(LPVOID p) {
  auto* r = static_cast<Poster*>(p);
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
  SetEvent(r->ready);
  if (GetMessageW(&m, nullptr, 0, 0) > 0) r->message = m.message;
  r->receivedAt = GetTickCount() - r->start;
  return 0;
}
}  // namespace

// A thread waiting for a critical section, or for a message, counts as blocked.
TEST_F(AutoClock, CriticalSectionsAndMessageWaitsCountAsBlocked) {
  int64_t wall0 = WallMs();
  Contended c;
  InitializeCriticalSection(&c.cs);
  c.start = GetTickCount();
  HANDLE t[2] = {CreateThread(nullptr, 0, HoldForFifty, &c, 0, nullptr),
                 CreateThread(nullptr, 0, EnterLate, &c, 0, nullptr)};
  EXPECT_EQ(WaitForMultipleObjects(2, t, TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(c.enteredAt, 50u);
  for (HANDLE h : t) CloseHandle(h);
  DeleteCriticalSection(&c.cs);

  Poster r;
  r.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  r.start = GetTickCount();
  HANDLE rt = CreateThread(nullptr, 0, Receive, &r, 0, &r.receiver);
  WaitForSingleObject(r.ready, INFINITE);
  Sleep(30);
  EXPECT_TRUE(PostThreadMessageW(r.receiver, WM_USER + 5, 0, 0));
  EXPECT_EQ(WaitForSingleObject(rt, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(r.message, WM_USER + 5);
  EXPECT_EQ(r.receivedAt, 30u);
  EXPECT_LT(WallMs() - wall0, 2000);  // nobody waited for a thread that never seemed to block
  CloseHandle(rt);
  CloseHandle(r.ready);
}

TEST(ClockModes, ScaledClockAndModeTexts) {
  ASSERT_TRUE(QkPlat_SetClockMode("scaled:20"));
  double rate = 0;
  EXPECT_EQ(QkPlat_GetClockMode(&rate), QK_CLOCK_SCALED);
  EXPECT_EQ(rate, 20.0);
  ULONGLONG clock0 = QkPlat_GetClock();
  int64_t wall0 = WallMs();
  Sleep(200);
  EXPECT_GE(QkPlat_GetClock() - clock0, 200 * kTicksPerMs);
  EXPECT_LT(WallMs() - wall0, 150);
  for (const char* bad : {"scaled:0", "scaled:-2", "scaled:", "scaled:x", "scaled:inf", "fast", "", "Real"}) {
    SetLastError(0);
    EXPECT_FALSE(QkPlat_SetClockMode(bad)) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_FALSE(QkPlat_SetClockMode(nullptr));
  EXPECT_EQ(QkPlat_GetClockMode(nullptr), QK_CLOCK_SCALED);
  // Back to real: never backwards.
  ULONGLONG before = QkPlat_GetClock();
  ASSERT_TRUE(QkPlat_SetClockMode("real"));
  EXPECT_GE(QkPlat_GetClock(), before);
  EXPECT_EQ(QkPlat_GetClockMode(&rate), QK_CLOCK_REAL);
  EXPECT_EQ(rate, 1.0);
}

QK_TEST_CHILD(report_clock_mode) { return QkPlat_GetClockMode(nullptr); }

TEST(ClockModes, ModeFromTheEnvironment) {
  struct {
    const char* value;
    int mode;
  } cases[] = {{"virtual", QK_CLOCK_VIRTUAL}, {"auto", QK_CLOCK_AUTO}, {"scaled:3", QK_CLOCK_SCALED},
               {"real", QK_CLOCK_REAL}, {"bogus", QK_CLOCK_REAL}};
  int pids[5];
  for (int i = 0; i < 5; ++i) {  // each child takes the environment of its start
    setenv("QK_CLOCK", cases[i].value, 1);
    pids[i] = QkSpawnChild("report_clock_mode", {});
  }
  unsetenv("QK_CLOCK");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(QkWaitChild(pids[i]), cases[i].mode) << cases[i].value;
}

namespace {
struct NiceProbe {
  int priority = 0;
  int nice = -100;
};

DWORD WINAPI LowerMyself(LPVOID p) {
  auto* probe = static_cast<NiceProbe*>(p);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
  probe->priority = GetThreadPriority(GetCurrentThread());
  probe->nice = getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
  return 0;
}

int FirstProcessor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) return i;
  return 0;
}

DWORD WINAPI ReportPinned(LPVOID p) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  *static_cast<int*>(p) = CPU_COUNT(&set) == 1 && CPU_ISSET(FirstProcessor(), &set) ? 1 : 0;
  return 0;
}
}  // namespace

// A priority below normal lowers the host thread's nice value.
TEST(ThreadScheduling, LowPrioritiesReachTheHost) {
  NiceProbe probe;
  HANDLE t = CreateThread(nullptr, 0, LowerMyself, &probe, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(probe.priority, THREAD_PRIORITY_LOWEST);
  EXPECT_EQ(probe.nice, 10);
  CloseHandle(t);
}

// With QK_PIN_WORKERS=1 a thread runs only on its ideal processor (set before it starts).
QK_TEST_CHILD(pinned_ideal) {
  int pinned = -1;
  HANDLE t = CreateThread(nullptr, 0, ReportPinned, &pinned, CREATE_SUSPENDED, nullptr);
  // The first processor this process may use (a container may not offer processor 0).
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  if (CPU_COUNT(&set) < 2) return 0;  // nothing to tell apart
  SetThreadIdealProcessor(t, DWORD(FirstProcessor()));
  ResumeThread(t);
  WaitForSingleObject(t, INFINITE);
  return pinned == 1 ? 0 : 1;
}

TEST(ThreadScheduling, IdealProcessorPinsOnlyWhenAsked) {
  setenv("QK_PIN_WORKERS", "1", 1);
  int pinned = QkSpawnChild("pinned_ideal", {});
  unsetenv("QK_PIN_WORKERS");
  int recorded = QkSpawnChild("pinned_ideal", {});
  EXPECT_EQ(QkWaitChild(pinned), 0);
  EXPECT_EQ(QkWaitChild(recorded), 1);  // recorded only
}
