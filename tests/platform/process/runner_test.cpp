// The module runner: found for the bare name "rundll32.exe" whatever PATH holds, it loads a
// module by a path with spaces, calls its entry with the command line's tail, and the child
// inherits exactly the inheritable handles.
#include <stdlib.h>

#include "process_fixture.h"

TEST_F(RunnerTest, RunsTheEntryWithTheTailAndInheritedHandles) {
  // A program of the same name first in PATH must not be the one that runs.
  std::filesystem::create_directories(Host("decoy"));
  Write("decoy/rundll32.exe", "#!/bin/sh\ntouch '" + Host("decoy-ran") + "'\n");
  chmod(Host("decoy/rundll32.exe").c_str(), 0755);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (Host("decoy") + ":" + oldPath).c_str(), 1);

  std::u16string ev = UniqueName("ev"), mapName = UniqueName("map");
  RunnerReport* report = MakeReport(mapName);
  ASSERT_TRUE(report);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, ev.c_str());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inR, inW, outR, outW;
  ASSERT_TRUE(CreatePipe(&inR, &inW, &sa, 528));
  ASSERT_TRUE(CreatePipe(&outR, &outW, nullptr, 528));  // not inheritable
  std::u16string tail = u"6;" + ev + u";" + mapName + u";" + HandleHex(inW) + u";" + HandleHex(outW);
  std::u16string line = u"rundll32.exe " + Module() + u",TestEntry " + tail;
  PROCESS_INFORMATION pi{};
  bool started = Start(line, TRUE, &pi);
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(started) << GetLastError();
  CloseHandle(inW);
  char buf[8] = {};
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(inR, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "ok");
  EXPECT_EQ(FinishChild(pi), 0);

  EXPECT_FALSE(Exists("decoy-ran"));
  EXPECT_EQ(report->firstError, 0u);                     // the inherited handle works
  EXPECT_EQ(report->secondError, ERROR_INVALID_HANDLE);  // the other one is not there
  EXPECT_EQ(std::string(report->tail), U8(tail));
  EXPECT_EQ(std::u16string(report->commandLine, report->commandLineLength), line);
  EXPECT_EQ(report->hwndWasNull, 1u);
  EXPECT_EQ(report->moduleMatches, 1u);
  EXPECT_EQ(report->show, 10u);
  // The mapping is shared both ways.
  EXPECT_EQ(report->childSaw, kParentMark);
  EXPECT_EQ(report->childSawEnd, kParentMark);
  EXPECT_EQ(RunnerReportEnd(report)[1], kChildMark);
  // Every write end has gone with the child: the reads fail.
  EXPECT_FALSE(ReadFile(inR, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(outW);
  EXPECT_FALSE(ReadFile(outR, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  for (HANDLE h : {inR, outR, event}) CloseHandle(h);
}

TEST_F(RunnerTest, NamedEventBothWays) {
  std::u16string ev = UniqueName("ev"), mapName = UniqueName("map");
  RunnerReport* report = MakeReport(mapName);
  ASSERT_TRUE(report);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, ev.c_str());
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, (ev + u".done").c_str());
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(Start(u"RunDLL32.EXE " + Module() + u",TestEntry 7;" + ev + u";" + mapName + u";0x0", FALSE, &pi));
  SetEvent(event);  // parent to child
  HANDLE waits[2] = {done, pi.hProcess};
  EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, 60000), WAIT_OBJECT_0);  // child to parent
  EXPECT_EQ(FinishChild(pi), 0);
  EXPECT_EQ(report->sawParentEvent, 1u);
  CloseHandle(done);
  CloseHandle(event);
}

namespace {

// Runs the runner with `args`, its standard error into a pipe: the exit code, and what it wrote.
int RunForErrors(const std::u16string& args, std::string* errors) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return -1;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdError = w;
  std::u16string line = u"rundll32.exe " + args;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(w);
  errors->clear();
  char buf[512];
  DWORD n = 0;
  while (started && ReadFile(r, buf, sizeof buf, &n, nullptr) && n) errors->append(buf, n);
  CloseHandle(r);
  return started ? FinishChild(pi) : -1;
}

}  // namespace

TEST_F(RunnerTest, ReportsWhatItCannotRun) {
  std::u16string module = Module();
  Write("plain.txt", "not a module");
  struct Case {
    std::u16string args;
    const char* says;
  };
  const Case cases[] = {
      {module + u",NoSuchEntry x", "has no entry point NoSuchEntry"},
      {Path("missing.so") + u",TestEntry x", "missing.so was not found"},
      {Path("plain.txt") + u",TestEntry x", "plain.txt is not a module"},
      {u"no comma", "usage"},
  };
  for (const Case& c : cases) {
    std::string errors;
    EXPECT_EQ(RunForErrors(c.args, &errors), 1) << U8(c.args);
    EXPECT_NE(errors.find(c.says), std::string::npos) << U8(c.args) << ": " << errors;
  }
  // Short path names are the paths themselves.
  WCHAR shortPath[MAX_PATH];
  ASSERT_EQ(GetShortPathNameW(module.c_str(), shortPath, MAX_PATH), module.size());
  EXPECT_EQ(std::u16string(shortPath), module);
  EXPECT_EQ(GetShortPathNameW(Path("missing.so").c_str(), shortPath, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}
