// Anonymous pipes: a pipe keeps its nominal size, so a writer runs at most one buffer ahead of its
// reader, in this process and across processes; ends and errors.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "process_fixture.h"

namespace {

constexpr DWORD kRecord = 528;

// A record of the plug-in scan's pipe: kind 3, then a UTF-16 text.
std::u16string RecordText(const uint8_t* record) {
  return std::u16string(reinterpret_cast<const char16_t*>(record + 4));
}

}  // namespace

TEST(Pipes, AWriterWaitsForItsReader) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, kRecord));
  EXPECT_EQ(GetFileType(r), DWORD(FILE_TYPE_PIPE));
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread writer([&] {
    for (int i = 0; i < 3; ++i) {
      uint8_t record[kRecord] = {};
      record[4] = uint8_t('1' + i);
      DWORD n = 0;
      WriteFile(w, record, kRecord, &n, nullptr);
      SetEvent(ev);
    }
    CloseHandle(w);
  });
  // One record per wake: without the nominal size the writer would signal three times before the
  // first wake, and the reader would wait in vain for the second and third.
  int received = 0;
  for (int i = 0; i < 3; ++i) {
    if (WaitForSingleObject(ev, 10000) != WAIT_OBJECT_0) break;
    ResetEvent(ev);
    uint8_t record[kRecord] = {};
    DWORD n = 0;
    if (!ReadFile(r, record, kRecord, &n, nullptr)) break;
    EXPECT_EQ(n, kRecord);
    EXPECT_EQ(record[4], uint8_t('1' + i));
    ++received;
  }
  EXPECT_EQ(received, 3);
  uint8_t byte;
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(r, &byte, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(r);
  writer.join();
  CloseHandle(ev);
}

TEST(Pipes, ReadsWritesAndErrors) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 16));
  // A write larger than the pipe goes through when the pipe is empty; reads take what is there.
  std::string big(2000, 'b');
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, big.data(), DWORD(big.size()), &n, nullptr));
  EXPECT_EQ(n, 2000u);
  char buf[4096];
  ASSERT_TRUE(ReadFile(r, buf, 100, &n, nullptr));
  EXPECT_EQ(n, 100u);
  ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 1900u);
  // Each end does its own half.
  EXPECT_FALSE(ReadFile(w, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(WriteFile(r, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Without a reader a write fails (and the host's signal does not end the process).
  CloseHandle(r);
  EXPECT_FALSE(WriteFile(w, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  CloseHandle(w);

  HANDLE h = nullptr;
  EXPECT_FALSE(CreatePipe(nullptr, &h, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Peeking tells what a read would take now, without waiting and without taking it.
TEST(Pipes, PeekCountsTheUnreadBytes) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, kRecord));
  DWORD avail = 99, left = 99;
  ASSERT_TRUE(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, &left));
  EXPECT_EQ(avail, 0u);
  EXPECT_EQ(left, 0u);
  uint8_t record[kRecord] = {};
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, record, 100, &n, nullptr));
  ASSERT_TRUE(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(avail, 100u);
  ASSERT_TRUE(ReadFile(r, record, 60, &n, nullptr));
  ASSERT_TRUE(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(avail, 40u);
  // Copying is not offered; the write end is no end to peek at.
  EXPECT_FALSE(PeekNamedPipe(r, record, 10, &n, &avail, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(PeekNamedPipe(w, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
  CloseHandle(w);
  ASSERT_TRUE(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(avail, 40u);
  CloseHandle(r);
}

// A pipe asked to hold more than the host's own default holds it: a writer does not wait for a
// reader before the pipe has the size asked, or the system's largest (pipe-max-size).
TEST(Pipes, HoldsTheSizeAskedUpToTheSystemsLargest) {
  size_t largest = 1 << 20;
  if (FILE* f = fopen("/proc/sys/fs/pipe-max-size", "r")) {
    unsigned long v = 0;
    if (fscanf(f, "%lu", &v) == 1) largest = v;
    fclose(f);
  }
  for (size_t asked : {size_t(256) << 10, size_t(1) << 30}) {
    SCOPED_TRACE(asked);
    const size_t fits = std::min(asked, largest);
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, DWORD(asked)));
    std::string data(fits, 'p');
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
      DWORD n = 0;
      WriteFile(w, data.data(), DWORD(data.size()), &n, nullptr);
      wrote = n == data.size();
    });
    for (int i = 0; i < 1000 && !wrote.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(wrote.load());
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    DWORD n = 0;
    while (got < fits && ReadFile(r, buf.data(), DWORD(buf.size()), &n, nullptr) && n) got += n;  // lets a held writer end
    writer.join();
    EXPECT_EQ(got, fits);
    CloseHandle(r);
    CloseHandle(w);
  }
}

// A thread blocked reading a pipe waits on something outside the process: the automatic clock
// runs at real rate meanwhile (it neither jumps, nor stands as for a thread that still runs).
TEST(Pipes, ABlockedReadLetsTheAutomaticClockRunAtRealRate) {
  ASSERT_TRUE(QkPlat_SetClockMode("auto"));
  QkPlat_RegisterClockThread(TRUE);
  struct Reader {
    HANDLE r, w;
    char c = 0;
    DWORD n = 0;
  } reader{};
  ASSERT_TRUE(CreatePipe(&reader.r, &reader.w, nullptr, 0));
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* rd = static_cast<Reader*>(p);
        return ReadFile(rd->r, &rd->c, 1, &rd->n, nullptr) ? 0 : 1;
      },
      &reader, 0, nullptr);
  auto start = std::chrono::steady_clock::now();
  Sleep(20);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 15);
  EXPECT_LT(ms, 2000);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(reader.w, "x", 1, &n, nullptr));
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(reader.c, 'x');
  for (HANDLE h : {t, reader.r, reader.w}) CloseHandle(h);
  QkPlat_RegisterClockThread(FALSE);
  QkPlat_SetClockMode("real");
}

// The plug-in scan's exchange with its child: a named event, a named mapping, and a 528-byte
// pipe whose write end the child inherits.
TEST_F(RunnerTest, ScanChildRecordsOverAPipe) {
  std::u16string ev = UniqueName("ev"), mapName = UniqueName("map");
  RunnerReport* report = MakeReport(mapName);
  ASSERT_TRUE(report);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, ev.c_str());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inheritableRead, w, r;
  ASSERT_TRUE(CreatePipe(&inheritableRead, &w, &sa, kRecord));
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), inheritableRead, GetCurrentProcess(), &r, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  CloseHandle(inheritableRead);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(Start(u"rundll32.exe " + Module() + u",TestEntry 5;" + ev + u";" + mapName + u";" + HandleHex(w), TRUE,
                    &pi));
  HANDLE waits[3] = {event, pi.hThread, pi.hProcess};
  ASSERT_EQ(WaitForMultipleObjects(3, waits, FALSE, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);  // held back by the full pipe
  CloseHandle(w);
  for (int i = 0; i < 3; ++i) {
    // Until this record is read the child cannot be done with the next one.
    EXPECT_LE(__atomic_load_n(&report->recordsWritten, __ATOMIC_SEQ_CST), uint32_t(i + 1)) << i;
    ResetEvent(event);
    uint8_t record[kRecord] = {};
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(r, record, kRecord, &n, nullptr)) << i;
    EXPECT_EQ(n, kRecord);
    EXPECT_EQ(RecordText(record), u"record " + std::u16string(1, char16_t(u'1' + i)));
    DWORD next = WaitForMultipleObjects(3, waits, FALSE, 10000);
    EXPECT_EQ(next, i < 2 ? WAIT_OBJECT_0 : WAIT_OBJECT_0 + 1) << i;  // the child's end shows as its thread's
  }
  uint8_t record[kRecord];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(r, record, kRecord, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_EQ(FinishChild(pi), 0);
  CloseHandle(r);
  CloseHandle(event);
}
