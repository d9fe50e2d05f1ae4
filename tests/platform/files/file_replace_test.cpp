// Atomic replacement of whole files: links stay links, modes are kept, read-only files are left
// alone, and temporary files of writers that were killed are cleaned up.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/core/qkplat_internal.h"
#include "platform/files/file_fixture.h"
#include "platform/files/winreplace.h"
#include "platform/qkext.h"

namespace {

class FileReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/qkreplace_" + std::to_string(getpid()) + "_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
    chmod(Path(name).c_str(), mode);
  }
  mode_t Mode(const std::string& name) const {
    struct stat st {};
    lstat(Path(name).c_str(), &st);
    return st.st_mode;
  }
  size_t Entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }
  std::string dir_;
};

TEST_F(FileReplace, KeepsModeAndLinksAndMakesNewFiles) {
  Write("secret", "old", 0600);
  ASSERT_EQ(qkplat::ReplaceFileAtomically(Path("secret"), "new text"), 0);
  EXPECT_EQ(Read("secret"), "new text");
  EXPECT_EQ(Mode("secret") & 07777, 0600u);

  // A chain of links, one relative and one absolute: the last target changes, the links stay.
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
  Write("sub/real", "old", 0640);
  ASSERT_EQ(symlink("sub/real", Path("rel").c_str()), 0);
  ASSERT_EQ(symlink(Path("rel").c_str(), Path("abs").c_str()), 0);
  ASSERT_EQ(qkplat::ReplaceFileAtomically(Path("abs"), "through links"), 0);
  EXPECT_TRUE(S_ISLNK(Mode("abs")));
  EXPECT_TRUE(S_ISLNK(Mode("rel")));
  EXPECT_EQ(Read("sub/real"), "through links");
  EXPECT_EQ(Mode("sub/real") & 07777, 0640u);
  EXPECT_EQ(qkplat::ResolveLinks(Path("abs")), Path("sub/real"));

  // A link to a file that does not exist yet makes the file; a new file gets the mode asked for.
  ASSERT_EQ(symlink("made", Path("dangling").c_str()), 0);
  ASSERT_EQ(qkplat::ReplaceFileAtomically(Path("dangling"), "x", 0600), 0);
  EXPECT_EQ(Read("made"), "x");
  EXPECT_EQ(Mode("made") & 07777, 0600u);
  EXPECT_TRUE(S_ISLNK(Mode("dangling")));

  ASSERT_EQ(symlink("loop2", Path("loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", Path("loop2").c_str()), 0);
  EXPECT_EQ(qkplat::ReplaceFileAtomically(Path("loop1"), "x"), ELOOP);
}

TEST_F(FileReplace, ReadOnlyFilesAndFoldersAreRefused) {
  Write("ro", "keep", 0444);
  EXPECT_EQ(qkplat::ReplaceFileAtomically(Path("ro"), "lost"), EACCES);
  EXPECT_EQ(Read("ro"), "keep");
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
  EXPECT_EQ(qkplat::ReplaceFileAtomically(Path("folder"), "x"), EISDIR);
  EXPECT_EQ(Entries(), 2u) << "no temporary file left behind";
}

// A writer killed between making its temporary file and renaming it leaves the file behind; the
// next write beside the same file removes it, but never the temporary of a writer that still runs.
TEST_F(FileReplace, TemporariesOfEndedWritersAreRemoved) {
  Write("data", "v1");
  const std::string pid = std::to_string(getpid());
  const std::string start = std::to_string(qkplat::CurrentProcessStartTime());
  const std::string live = "data.~qk" + pid + "." + start + ".99";
  const std::string reused = "data.~qk" + pid + "." + std::to_string(qkplat::CurrentProcessStartTime() + 1) + ".0";
  const std::string gone = "data.~qk2147483646.12345.3";
  // A writer killed while it changed its own temporary leaves a temporary of the temporary.
  const std::string nestedGone = gone + ".~qk2147483646.12345.4";
  const std::string nestedLive = live + ".~qk" + pid + "." + start + ".100";
  for (const std::string& name : {live, reused, gone, nestedGone, nestedLive, std::string("data.~qkjunk"),
                                  std::string("data.~qk1.1.1.~qkjunk"), std::string("other.~qk1.1.1")})
    Write(name, "partial copy");
  ASSERT_EQ(qkplat::ReplaceFileAtomically(Path("data"), "v2"), 0);
  EXPECT_EQ(Read("data"), "v2");
  EXPECT_TRUE(std::filesystem::exists(Path(live)));
  EXPECT_TRUE(std::filesystem::exists(Path(nestedLive)));
  EXPECT_FALSE(std::filesystem::exists(Path(reused))) << "same id, another start: another process";
  EXPECT_FALSE(std::filesystem::exists(Path(gone)));
  EXPECT_FALSE(std::filesystem::exists(Path(nestedGone)));
  EXPECT_TRUE(std::filesystem::exists(Path("data.~qk1.1.1.~qkjunk"))) << "not one of ours";
  EXPECT_TRUE(std::filesystem::exists(Path("data.~qkjunk"))) << "not one of ours";
  EXPECT_TRUE(std::filesystem::exists(Path("other.~qk1.1.1"))) << "beside another file";
}

// A file made whole under its path: nothing is at the path until the commit, which replaces what
// was there; an abandoned one leaves the path as it was; a killed writer's temporary goes at the
// next creation.
TEST_F(FileReplace, CreationTakesThePathWhole) {
  const std::u16string path = qkplat::FromNativePath(Path("side"));
  const LPCWSTR p = reinterpret_cast<LPCWSTR>(path.c_str());
  const std::string gone = "side.~qk2147483646.12345.3";
  Write(gone, "partial copy");
  HANDLE h = QkPlat_BeginFileCreation(p);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(std::filesystem::exists(Path(gone)));
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(h, "new", 3, &put, nullptr));
  EXPECT_FALSE(std::filesystem::exists(Path("side")));
  ASSERT_TRUE(QkPlat_CommitFileCreation(h, p));
  CloseHandle(h);
  EXPECT_EQ(Read("side"), "new");
  h = QkPlat_BeginFileCreation(p);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  WriteFile(h, "lost", 4, &put, nullptr);
  QkPlat_AbandonFileReplacement(h);
  EXPECT_EQ(Read("side"), "new");
  EXPECT_EQ(Entries(), 1u) << "no temporary file left behind";
  EXPECT_EQ(QkPlat_BeginFileCreation(nullptr), INVALID_HANDLE_VALUE);
}

TEST_F(FileReplace, LockBesideAFileWaitsForItsHolder) {
  int held = qkplat::LockFileExclusive(Path("x.lock"), 1000);
  ASSERT_GE(held, 0);
  EXPECT_EQ(qkplat::LockFileExclusive(Path("x.lock"), 30), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(held);  // closing also releases it
  int again = qkplat::LockFileExclusive(Path("x.lock"), 1000);
  EXPECT_GE(again, 0);
  qkplat::UnlockFileExclusive(again);
}

// Whether the thread `tid` of this process is asleep (read without allocating).
bool ThreadSleeps(pid_t tid) {
  char name[64], stat[512];
  snprintf(name, sizeof name, "/proc/self/task/%d/stat", int(tid));
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return false;
  stat[n] = 0;
  const char* end = strrchr(stat, ')');  // "pid (name) S ..."
  return end && end[1] == ' ' && end[2] == 'S';
}

// Takers are served in turn: one that waits is not passed over by a holder that releases and takes
// the lock again at once, however often it does; nor held up by a taker before it that gave up.
TEST_F(FileReplace, LockIsTakenInTurn) {
  const std::string path = Path("turn.lock");
  int held = qkplat::LockFileExclusive(path, 1000);
  ASSERT_GE(held, 0);
  std::thread([&] {
    EXPECT_EQ(qkplat::LockFileExclusive(path, 20), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
  }).join();

  std::atomic<pid_t> tid{0};
  std::atomic<bool> served{false}, ended{false};
  std::thread waiter([&] {
    tid = pid_t(syscall(SYS_gettid));
    int fd = qkplat::LockFileExclusive(path, 60000);
    served = fd >= 0;
    qkplat::UnlockFileExclusive(fd);
    ended = true;
  });
  while (!ended && (tid == 0 || !ThreadSleeps(tid))) usleep(100);  // it waits for the lock now
  int turns = 0;
  for (; turns < 20 && !served; ++turns) {
    qkplat::UnlockFileExclusive(held);
    held = qkplat::LockFileExclusive(path, 60000);
    if (held < 0) break;
    if (!served) usleep(5000);  // a turn of work
  }
  qkplat::UnlockFileExclusive(held);
  waiter.join();
  EXPECT_TRUE(served);
  EXPECT_LE(turns, 2) << "turns the holder took again while another waited";
}

}  // namespace
