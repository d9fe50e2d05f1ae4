// Named events, semaphores and mutexes, within one process and between two.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "child.h"
#include "platform/qkwin.h"

namespace {

std::u16string AsciiU16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A name of this test process.
std::u16string ObjName(const char* what, const char* prefix = "Local\\") {
  return AsciiU16(prefix + std::string("qk-test-") + what + "-" + std::to_string(getpid()));
}

}  // namespace

TEST(NamedObjects, CreateOpenAndNamespaces) {
  std::u16string n = ObjName("ev");
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, n.c_str());
  ASSERT_TRUE(a);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE b = CreateEventW(nullptr, FALSE, TRUE, n.c_str());  // exists: its settings are kept
  ASSERT_TRUE(b);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  SetEvent(b);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);  // manual reset, as first made

  // No prefix is the same namespace as "Local\"; "Global\" and other case are other names.
  std::u16string bare = ObjName("ev", "");
  HANDLE c = OpenEventW(EVENT_ALL_ACCESS, FALSE, bare.c_str());
  EXPECT_TRUE(c);
  SetLastError(0);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, ObjName("ev", "Global\\").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, ObjName("EV").c_str()), nullptr);

  // A name in use by another kind of object.
  SetLastError(0);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, n.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, n.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // The name goes with the last handle.
  CloseHandle(a);
  CloseHandle(b);
  CloseHandle(c);
  SetLastError(0);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, n.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE again = CreateSemaphoreW(nullptr, 1, 1, n.c_str());  // now free for any kind
  EXPECT_TRUE(again);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(again);

  std::u16string tooLong(MAX_PATH + 1, u'x');
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, tooLong.c_str()), nullptr);
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, nullptr), nullptr);
}

// ---- two processes -------------------------------------------------------------------------

// argv: semaphore name, event name, name of the semaphore for a kind check.
QK_TEST_CHILD(named_peer) {
  if (argc != 2) return 10;
  std::u16string semName = AsciiU16(argv[0]), evName = AsciiU16(argv[1]);
  HANDLE s = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, semName.c_str());
  if (!s) return 2;
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, evName.c_str());
  if (!e || GetLastError() != ERROR_ALREADY_EXISTS) return 3;
  if (CreateMutexW(nullptr, FALSE, semName.c_str()) || GetLastError() != ERROR_INVALID_HANDLE) return 4;
  if (!ReleaseSemaphore(s, 1, nullptr)) return 5;
  if (WaitForSingleObject(e, 60000) != WAIT_OBJECT_0) return 6;
  LONG previous = -1;
  if (!ReleaseSemaphore(s, 2, &previous) || previous != 0) return 7;
  CloseHandle(s);
  CloseHandle(e);
  return 0;
}

TEST(NamedObjects, SemaphoreAndEventWorkBetweenProcesses) {
  std::u16string semName = ObjName("sem"), evName = ObjName("go");
  HANDLE sem = CreateSemaphoreW(nullptr, 0, 10, semName.c_str());
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, evName.c_str());
  HANDLE local = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(sem && ev && local);
  int pid = QkSpawnChild("named_peer", {std::string(semName.begin(), semName.end()),
                                        std::string(evName.begin(), evName.end())});
  ASSERT_GT(pid, 0);
  // A wait on a local and a named object: the other process's release ends it.
  HANDLE both[2] = {local, sem};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 60000), WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(SetEvent(ev));
  EXPECT_EQ(QkWaitChild(pid), 0);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
  for (HANDLE h : {sem, ev, local}) CloseHandle(h);
}

QK_TEST_CHILD(take_mutex_and_end) {
  if (argc != 1) return 10;
  std::u16string name = AsciiU16(argv[0]);
  HANDLE m = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name.c_str());
  if (!m) return 2;
  if (WaitForSingleObject(m, 60000) != WAIT_OBJECT_0) return 3;
  return 0;  // the process ends owning the mutex
}

QK_TEST_CHILD(take_mutex_and_stay) {
  if (argc != 2) return 10;
  HANDLE m = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, AsciiU16(argv[0]).c_str());
  HANDLE ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, AsciiU16(argv[1]).c_str());
  if (!m || !ready) return 2;
  if (WaitForSingleObject(m, 60000) != WAIT_OBJECT_0) return 3;
  SetEvent(ready);
  Sleep(60000);  // until killed
  return 0;
}

// A killed owner that its parent has not reaped yet (a zombie, whose id still answers signals)
// has abandoned its mutex: a wait sees that at once.
TEST(NamedObjects, MutexOfAKilledUnreapedProcessIsAbandonedAtOnce) {
  std::u16string name = ObjName("zombie-mutex"), readyName = ObjName("zombie-ready");
  HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
  ASSERT_TRUE(m && ready);
  int pid = QkSpawnChild("take_mutex_and_stay", {std::string(name.begin(), name.end()),
                                                 std::string(readyName.begin(), readyName.end())});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);  // held by the running child
  kill(pid, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(QkWaitChild(pid), 128 + SIGKILL);
  CloseHandle(ready);
  CloseHandle(m);
}

TEST(NamedObjects, MutexOfAnEndedProcessIsAbandoned) {
  std::u16string name = ObjName("mutex");
  HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_TRUE(m);
  EXPECT_EQ(QkRunChild("take_mutex_and_end", {std::string(name.begin(), name.end())}), 0);
  EXPECT_EQ(WaitForSingleObject(m, 60000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // normal from now on
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}
