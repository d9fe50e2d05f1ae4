// Processes: arguments passed intact and never through a shell, process handles, exit codes,
// ending processes, opening them, and the memory of another process.
#include <signal.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "child.h"
#include "platform/files/file_fixture.h"

using namespace std::string_literals;

namespace {

// Writes a file named in system syntax.
void WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(qktest::ToNativePath(U16(path)), std::ios::binary);
  out << text;
}

}  // namespace

// argv: output file, then the arguments to report, each written as "<length>:<bytes>\n".
QK_TEST_CHILD(echo_args) {
  if (argc < 1) return 10;
  std::string out;
  for (int i = 1; i < argc; ++i) out += std::to_string(strlen(argv[i])) + ":" + argv[i] + "\n";
  WriteTextFile(argv[0], out);
  return 0;
}

QK_TEST_CHILD(exit_with) { return argc == 1 ? atoi(argv[0]) : 10; }

QK_TEST_CHILD(abort_now) { abort(); }

// argv: name of an event to wait for.
QK_TEST_CHILD(wait_event) {
  if (argc != 1) return 10;
  HANDLE e = OpenEventW(EVENT_ALL_ACCESS, FALSE, U16(argv[0]).c_str());
  if (!e) return 2;
  return WaitForSingleObject(e, 60000) == WAIT_OBJECT_0 ? 7 : 3;
}

// argv: output file. Writes the variable QK_PROBE and the current folder.
QK_TEST_CHILD(report_env) {
  if (argc != 1) return 10;
  const char* v = getenv("QK_PROBE");
  char cwd[4096] = {};
  if (!getcwd(cwd, sizeof cwd)) return 2;
  WriteTextFile(argv[0], std::string(v ? v : "(none)") + "\n" + cwd);
  return getenv("HOME") ? 4 : 0;  // only the block's variables are there
}

TEST_F(FileTest, ArgumentsArriveIntactWithoutAShell) {
  std::string marker = Host("marker");
  std::vector<std::u16string> args = {
      u"plain",          u"with space",        u"quote\"inside",  u"back\\slash\\", u"trailing\\\\",
      u"",               u"\"quoted\"",        u"$HOME",          u"a;b|c&d>e",     U16("$(touch " + marker + ")"),
      U16("; touch " + marker), u"`id`",       u"*",              u"tab\there",     u"\u00fcn\u00efc\u00f6de \u20ac"};
  std::vector<std::u16string> all = {Path("args.txt")};
  all.insert(all.end(), args.begin(), args.end());
  ASSERT_EQ(RunChildProcess("echo_args", all), 0);
  std::string expected;
  for (const auto& a : args) expected += std::to_string(U8(a).size()) + ":" + U8(a) + "\n";
  EXPECT_EQ(Read("args.txt"), expected);
  EXPECT_FALSE(Exists("marker"));

  // lpApplicationName names the program; the command line gives all of the arguments.
  std::u16string line = u"whatever.exe --qk-child echo_args " + QuoteArg(Path("args2.txt")) + u" \"x y\" z";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(SelfPath().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(FinishChild(pi), 0);
  EXPECT_EQ(Read("args2.txt"), "3:x y\n1:z\n");

  // A program named with ".exe" is found without it.
  line = QuoteArg(SelfPath() + u".exe") + u" --qk-child exit_with 5";
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(FinishChild(pi), 5);
}

TEST_F(FileTest, EnvironmentAndFolderOfTheChild) {
  std::u16string block = u"QK_PROBE=v\u00e4lue\0ALSO=1\0"s;
  block.push_back(0);
  std::u16string line = QuoteArg(SelfPath()) + u" --qk-child report_env " + QuoteArg(Path("env.txt"));
  ASSERT_TRUE(CreateDirectoryW(Path("work").c_str(), nullptr));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                             Path("work").c_str(), &si, &pi));
  EXPECT_EQ(FinishChild(pi), 0);
  EXPECT_EQ(Read("env.txt"), "v\xc3\xa4lue\n" + Host("work"));

  struct Case {
    std::u16string app, line, cwd;
    DWORD flags, error;
  } cases[] = {
      {Path("none"), u"none", u"", 0, ERROR_FILE_NOT_FOUND},
      {u"", u"qk-no-such-program-anywhere", u"", 0, ERROR_FILE_NOT_FOUND},
      {Path("env.txt"), u"env.txt", u"", 0, ERROR_ACCESS_DENIED},  // not executable
      {SelfPath(), u"x", Path("missing"), 0, ERROR_DIRECTORY},
      {SelfPath(), u"x", u"", DEBUG_PROCESS, ERROR_NOT_SUPPORTED},
  };
  for (Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(c.app.empty() ? nullptr : c.app.c_str(), c.line.data(), nullptr, nullptr, FALSE, c.flags,
                                nullptr, c.cwd.empty() ? nullptr : c.cwd.c_str(), &si, &pi))
        << U8(c.line);
    EXPECT_EQ(GetLastError(), c.error) << U8(c.line);
  }
  EXPECT_FALSE(CreateProcessW(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Processes, HandlesWaitsAndExitCodes) {
  std::u16string evName = U16("qk-proc-ev-" + std::to_string(getpid()));
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, evName.c_str());
  PROCESS_INFORMATION pi = StartChild("wait_event", {evName});
  ASSERT_TRUE(pi.hProcess);
  EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(GetExitCodeThread(pi.hThread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  // Another handle by id is the same process, with the same exit code.
  HANDLE other = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pi.dwProcessId);
  ASSERT_TRUE(other);
  SetEvent(ev);
  HANDLE both[2] = {pi.hProcess, pi.hThread};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(other, 60000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(other, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(GetExitCodeThread(pi.hThread, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_FALSE(TerminateProcess(other, 1));  // it has ended
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(other);
  FinishChild(pi);
  CloseHandle(ev);

  // Ended by TerminateProcess, by abort, with a large status.
  HANDLE ev2 = CreateEventW(nullptr, TRUE, FALSE, (evName + u"2").c_str());
  pi = StartChild("wait_event", {evName + u"2"});
  ASSERT_TRUE(pi.hProcess);
  EXPECT_TRUE(TerminateProcess(pi.hProcess, 0xC0DE));
  EXPECT_EQ(FinishChild(pi), 0xC0DE);
  CloseHandle(ev2);
  EXPECT_EQ(RunChildProcess("abort_now", {}), 3);
  EXPECT_EQ(RunChildProcess("exit_with", {u"255"}), 255);

  // This process, a process of someone else, and ids of no process.
  HANDLE self = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
  ASSERT_TRUE(self);
  EXPECT_EQ(GetProcessId(self), GetCurrentProcessId());
  EXPECT_TRUE(GetExitCodeProcess(self, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
  CloseHandle(self);
  int spawned = QkSpawnChild("exit_with", {"9"});
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, DWORD(spawned));
  ASSERT_TRUE(h);
  EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 9u);                  // read without taking it from its parent ...
  EXPECT_EQ(QkWaitChild(spawned), 9);  // ... which still collects it
  CloseHandle(h);
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE ev3 = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(GetExitCodeProcess(ev3, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(ev3);
}

// argv: parent pid, address (hex), size. Reads the parent's block, checks it, writes it reversed.
QK_TEST_CHILD(peek_parent) {
  if (argc != 3) return 10;
  HANDLE parent = OpenProcess(PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_VM_OPERATION, FALSE,
                              DWORD(strtoul(argv[0], nullptr, 10)));
  if (!parent) return 2;
  auto* address = reinterpret_cast<char*>(uintptr_t(strtoull(argv[1], nullptr, 16)));
  SIZE_T size = SIZE_T(strtoull(argv[2], nullptr, 10)), n = 0;
  std::string buf(size, '\0');
  if (!ReadProcessMemory(parent, address, buf.data(), size, &n) || n != size) return 3;
  if (buf != "memory of the parent") return 4;
  std::string reversed(buf.rbegin(), buf.rend());
  if (!WriteProcessMemory(parent, address, reversed.data(), size, &n) || n != size) return 5;
  return 0;
}

TEST(Processes, MemoryOfAnotherProcess) {
  static char block[32];
  strcpy(block, "memory of the parent");  // the child turns it round
  char address[32];
  snprintf(address, sizeof address, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(block)));
  EXPECT_EQ(RunChildProcess("peek_parent", {U16(std::to_string(getpid())), U16(address),
                                            U16(std::to_string(strlen(block)))}),
            0);
  EXPECT_STREQ(block, "tnerap eht fo yromem");

  // A range that runs into memory that is not there: the part before it, and ERROR_PARTIAL_COPY.
  auto* pages = static_cast<char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  munmap(pages + 4096, 4096);
  memset(pages, 'p', 4096);
  char buf[200] = {};
  SIZE_T n = 0;
  EXPECT_FALSE(ReadProcessMemory(GetCurrentProcess(), pages + 4000, buf, sizeof buf, &n));
  EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
  EXPECT_EQ(n, 96u);
  EXPECT_EQ(buf[95], 'p');
  EXPECT_FALSE(WriteProcessMemory(GetCurrentProcess(), pages + 8000, buf, 10, &n));
  EXPECT_EQ(n, 0u);
  munmap(pages, 4096);
}
