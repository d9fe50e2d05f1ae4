// Child processes: exit codes, suspended start, standard handles, inherited handles of each kind,
// handles pushed into and pulled from a child, and the per-user name space of named objects.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "process_fixture.h"

namespace {

PROCESS_INFORMATION StartLine(std::u16string line, DWORD flags = 0, BOOL inherit = FALSE,
                              const STARTUPINFOW* info = nullptr) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                      info ? const_cast<STARTUPINFOW*>(info) : &si, &pi))
    pi.hProcess = nullptr;
  return pi;
}

std::u16string Shell(const std::string& script) { return u"/bin/sh -c " + QuoteArg(U16(script)); }

std::string ReadAll(HANDLE h) {
  std::string out;
  char buf[256];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) out.append(buf, n);
  return out;
}

std::string LinkOf(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

HANDLE Parse(const char* text) { return reinterpret_cast<HANDLE>(uintptr_t(strtoull(text, nullptr, 16))); }

}  // namespace

TEST(ChildProcesses, ExitCodes) {
  struct Case {
    const char* signal;
    DWORD code;
  } cases[] = {{"SEGV", 0xC0000005u}, {"BUS", 0xC0000005u}, {"ILL", 0xC000001Du},
               {"FPE", 0xC0000094u},  {"ABRT", 3u},          {"TERM", 1u}};
  for (const Case& c : cases) {
    PROCESS_INFORMATION pi = StartLine(Shell(std::string("ulimit -c 0; kill -") + c.signal + " $$"));
    ASSERT_TRUE(pi.hProcess) << c.signal;
    EXPECT_EQ(DWORD(FinishChild(pi)), c.code) << c.signal;
  }
  // 259 while it runs (reading a pipe that nobody writes), then the code TerminateProcess gives.
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = r;
  PROCESS_INFORMATION pi = StartLine(Shell("read x"), 0, FALSE, &si);
  ASSERT_TRUE(pi.hProcess);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(TerminateProcess(pi.hProcess, 0xFFFFFFFF));
  EXPECT_EQ(DWORD(FinishChild(pi)), 0xFFFFFFFFu);
  CloseHandle(r);
  CloseHandle(w);
}

TEST_F(FileTest, SuspendedChildRunsOnlyWhenResumed) {
  std::string self = LinkOf("/proc/self/exe");
  PROCESS_INFORMATION pi = StartLine(Shell("echo started > '" + Host("ran") + "'"), CREATE_SUSPENDED);
  ASSERT_TRUE(pi.hProcess);
  std::string proc = "/proc/" + std::to_string(pi.dwProcessId) + "/exe";
  EXPECT_EQ(LinkOf(proc), self);  // still this program: the shell has not started
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_TIMEOUT);
  EXPECT_EQ(ResumeThread(pi.hThread), 1u);
  EXPECT_EQ(ResumeThread(pi.hThread), 0u);
  EXPECT_EQ(FinishChild(pi), 0);
  EXPECT_EQ(Read("ran"), "started\n");

  // Ended before it was resumed: it never ran, and no process is left.
  pi = StartLine(Shell("echo started > '" + Host("ran2") + "'"), CREATE_SUSPENDED);
  ASSERT_TRUE(pi.hProcess);
  pid_t pid = pid_t(pi.dwProcessId);
  EXPECT_TRUE(TerminateProcess(pi.hProcess, 5));
  EXPECT_EQ(FinishChild(pi), 5);
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(Exists("ran2"));
}

TEST(ChildProcesses, StandardHandles) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = w;
  si.hStdError = w;  // standard input stays null: the child reads nothing
  PROCESS_INFORMATION pi = StartLine(Shell("echo out; echo err >&2; cat; echo end"), 0, TRUE, &si);
  ASSERT_TRUE(pi.hProcess);
  CloseHandle(w);
  EXPECT_EQ(ReadAll(r), "out\nerr\nend\n");
  EXPECT_EQ(FinishChild(pi), 0);
  CloseHandle(r);
}

// argv: file, section, event, unnamed event (handle values). Uses each inherited handle.
QK_TEST_CHILD(use_inherited) {
  if (argc != 4) return 10;
  DWORD n = 0;
  if (!WriteFile(Parse(argv[0]), "file", 4, &n, nullptr)) return 2;
  void* view = MapViewOfFile(Parse(argv[1]), FILE_MAP_WRITE, 0, 0, 0);
  if (!view) return 3;
  memcpy(view, "section", 8);
  UnmapViewOfFile(view);
  if (!SetEvent(Parse(argv[2]))) return 4;
  if (WaitForSingleObject(Parse(argv[3]), 0) != WAIT_FAILED || GetLastError() != ERROR_INVALID_HANDLE) return 5;
  return 0;
}

TEST_F(FileTest, InheritedHandlesOfEachKind) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE file = CreateFileW(Path("inherited.txt").c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, 0, nullptr);
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, nullptr);
  HANDLE named = CreateEventW(&sa, TRUE, FALSE, UniqueName("inherited").c_str());
  HANDLE unnamed = CreateEventW(&sa, TRUE, FALSE, nullptr);  // lives in this process alone
  ASSERT_TRUE(file != INVALID_HANDLE_VALUE && section && named && unnamed);
  std::u16string line = QuoteArg(SelfPath()) + u" --qk-child use_inherited " + HandleHex(file) + u" " +
                        HandleHex(section) + u" " + HandleHex(named) + u" " + HandleHex(unnamed);
  PROCESS_INFORMATION pi = StartLine(line, 0, TRUE);
  ASSERT_TRUE(pi.hProcess);
  EXPECT_EQ(FinishChild(pi), 0);
  EXPECT_EQ(Read("inherited.txt"), "file");
  auto* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
  ASSERT_TRUE(view);
  EXPECT_STREQ(view, "section");
  UnmapViewOfFile(view);
  EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_OBJECT_0);
  for (HANDLE h : {file, section, named, unnamed}) CloseHandle(h);

  // Without bInheritHandles nothing is inherited.
  HANDLE file2 = CreateFileW(Path("second.txt").c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, 0, nullptr);
  pi = StartLine(QuoteArg(SelfPath()) + u" --qk-child use_inherited " + HandleHex(file2) + u" 0 0 0", 0, FALSE);
  EXPECT_EQ(FinishChild(pi), 2);
  CloseHandle(file2);
}

// argv: name of a mapping that holds, once the event "<name>.go" is set, a handle value pushed
// into this process (a pipe's write end), the parent's process id and a handle value of the
// parent (a file). Writes "pushed" to the pipe, then the parent's file as read through a handle
// pulled from the parent.
QK_TEST_CHILD(use_pushed) {
  if (argc != 1) return 10;
  std::u16string name = U16(argv[0]);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (name + u".go").c_str());
  HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  if (!go || !map || WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return 2;
  auto* values = static_cast<uint64_t*>(MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0));
  if (!values) return 3;
  HANDLE pipe = reinterpret_cast<HANDLE>(uintptr_t(values[0]));
  DWORD n = 0;
  if (!WriteFile(pipe, "pushed", 6, &n, nullptr)) return 4;
  HANDLE parent = OpenProcess(PROCESS_DUP_HANDLE, FALSE, DWORD(values[1]));
  HANDLE file = nullptr;
  if (!parent || !DuplicateHandle(parent, reinterpret_cast<HANDLE>(uintptr_t(values[2])), GetCurrentProcess(), &file, 0,
                                  FALSE, DUPLICATE_SAME_ACCESS))
    return 5;
  char buf[16];
  if (!ReadFile(file, buf, sizeof buf, &n, nullptr) || !WriteFile(pipe, buf, n, &n, nullptr)) return 6;
  return 0;
}

TEST_F(FileTest, HandlesPushedIntoAndPulledFromAChild) {
  Write("parent.txt", "-pulled");
  HANDLE file = CreateFileW(Path("parent.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));  // neither end inheritable
  std::u16string name = UniqueName("push");
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (name + u".go").c_str());
  HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  PROCESS_INFORMATION pi = StartChild("use_pushed", {name});
  ASSERT_TRUE(pi.hProcess);
  HANDLE remote = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), w, pi.hProcess, &remote, 0, FALSE, DUPLICATE_SAME_ACCESS))
      << GetLastError();
  HANDLE unnamed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE ignored = nullptr;
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), unnamed, pi.hProcess, &ignored, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  auto* values = static_cast<uint64_t*>(MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_TRUE(values);
  values[0] = uintptr_t(remote);
  values[1] = GetCurrentProcessId();
  values[2] = uintptr_t(file);
  UnmapViewOfFile(values);
  CloseHandle(w);  // the child's copy is the only writer now
  SetEvent(go);
  EXPECT_EQ(ReadAll(r), "pushed-pulled");
  EXPECT_EQ(FinishChild(pi), 0);
  for (HANDLE h : {r, file, go, map, unnamed}) CloseHandle(h);
}

// Becomes another user, then makes a named event: argv[0] is the user id.
QK_TEST_CHILD(named_as_user) {
  if (argc != 1) return 10;
  uid_t uid = uid_t(atoi(argv[0]));
  if (setgid(uid) != 0 || setuid(uid) != 0) return 2;
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, u"qk-squatted");
  if (h) return 3;
  return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 4;
}

TEST(ChildProcesses, NamedObjectsLiveInAFolderOfTheUser) {
  std::u16string name = UniqueName("private");
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_TRUE(ev);
  std::string folder = "/dev/shm/qk-" + std::to_string(getuid());
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
  bool anyFile = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (lstat(e.path().c_str(), &st) != 0) continue;  // another process's object, gone meanwhile
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    anyFile = true;
  }
  EXPECT_TRUE(anyFile);
  CloseHandle(ev);

  // A folder that someone else made under a user's name is not used: that user's named objects
  // fail rather than live where another can reach them.
  if (getuid() != 0) GTEST_SKIP() << "needs to act as another user";
  const uid_t other = 65534;
  std::string squat = "/dev/shm/qk-" + std::to_string(other);
  if (lstat(squat.c_str(), &st) == 0) GTEST_SKIP() << squat << " exists";
  ASSERT_EQ(mkdir(squat.c_str(), 0777), 0);
  chmod(squat.c_str(), 0777);
  int code = QkRunChild("named_as_user", {std::to_string(other)});
  rmdir(squat.c_str());
  EXPECT_EQ(code, 0);
}
