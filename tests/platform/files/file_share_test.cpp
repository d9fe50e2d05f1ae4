// Share modes between handles of one process and of two.
#include "child.h"
#include "platform/files/file_fixture.h"

namespace {

constexpr DWORD AR = GENERIC_READ, AW = GENERIC_WRITE, AD = DELETE;
constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;

HANDLE OpenShared(const std::u16string& path, DWORD access, DWORD share) {
  return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

TEST_F(FileTest, ShareModesBetweenHandles) {
  Write("s.bin", "data");
  struct Case {
    DWORD access1, share1, access2, share2;
    bool second;
  } cases[] = {
      {AR, SR, AR, SR, true},            // readers that share reading
      {AR, SR, AW, SR | SW, false},      // the first does not share writing
      {AW, SR, AR, SR | SW, true},       // a reader beside a writer that shares reading
      {AW, SR, AW, SR | SW, false},      // a second writer
      {AW, SR | SW, AW, SR | SW, true},  // writers that share writing
      {AW, SR | SW, AR, SR, false},      // the second does not share the first one's writing
      {0, 0, AW, 0, true},              // a handle without data access takes no part
      {AW, 0, 0, 0, true},
      {AD, SR | SW | SD, AR, SR | SW, false},  // the second does not share deleting
      {AR, SR | SW | SD, AD, SR | SW | SD, true},
  };
  for (const Case& c : cases) {
    HANDLE a = OpenShared(Path("s.bin"), c.access1, c.share1);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    SetLastError(0);
    HANDLE b = OpenShared(Path("s.bin"), c.access2, c.share2);
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.second) << c.access1 << "/" << c.share1 << " then " << c.access2 << "/"
                                                   << c.share2;
    if (b == INVALID_HANDLE_VALUE) EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    else CloseHandle(b);
    CloseHandle(a);
  }

  // A refused CREATE_ALWAYS leaves the data alone; closing the handle frees the file.
  HANDLE w = OpenShared(Path("s.bin"), AW, SR);
  EXPECT_EQ(CreateFileW(Path("s.bin").c_str(), AW, SR | SW, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(Read("s.bin"), "data");
  // Deleting and renaming need the other handles to share deleting.
  EXPECT_FALSE(DeleteFileW(Path("s.bin").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileExW(Path("s.bin").c_str(), Path("t.bin").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // A duplicated handle is the same opening: it keeps the file shared as the original was.
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), w, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  CloseHandle(w);
  EXPECT_EQ(OpenShared(Path("s.bin"), AW, SR | SW), INVALID_HANDLE_VALUE);
  CloseHandle(dup);
  HANDLE again = OpenShared(Path("s.bin"), AW, 0);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);

  HANDLE shared = OpenShared(Path("s.bin"), AR, SR | SW | SD);
  EXPECT_TRUE(MoveFileExW(Path("s.bin").c_str(), Path("t.bin").c_str(), 0));
  EXPECT_TRUE(DeleteFileW(Path("t.bin").c_str()));
  CloseHandle(shared);
}

// ---- two processes -------------------------------------------------------------------------

// argv: file path (system syntax), then the names of the events "held", "release", "released",
// "check".
QK_TEST_CHILD(share_holder) {
  if (argc != 5) return 10;
  HANDLE ev[4];
  for (int i = 0; i < 4; ++i)
    if (!(ev[i] = OpenEventW(EVENT_ALL_ACCESS, FALSE, U16(argv[1 + i]).c_str()))) return 2;
  std::u16string path = U16(argv[0]);
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 3;
  SetEvent(ev[0]);
  if (WaitForSingleObject(ev[1], 60000) != WAIT_OBJECT_0) return 4;
  CloseHandle(f);
  SetEvent(ev[2]);
  if (WaitForSingleObject(ev[3], 60000) != WAIT_OBJECT_0) return 4;
  // The parent now reads without sharing writing: a writer here is refused.
  HANDLE w = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (w != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) return 5;
  return 0;
}

TEST_F(FileTest, ShareModesBetweenProcesses) {
  Write("p.bin", "data");
  std::string tag = std::to_string(getpid());
  std::vector<std::string> names;
  HANDLE ev[4];
  for (int i = 0; i < 4; ++i) {
    names.push_back("qk-share-" + std::to_string(i) + "-" + tag);
    ev[i] = CreateEventW(nullptr, TRUE, FALSE, U16(names.back()).c_str());
  }
  int pid = QkSpawnChild("share_holder", {U8(Path("p.bin")), names[0], names[1], names[2], names[3]});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitForSingleObject(ev[0], 60000), WAIT_OBJECT_0);

  // The child writes, sharing reading only: a second writer is refused here too.
  EXPECT_EQ(OpenShared(Path("p.bin"), AW, SR | SW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(OpenShared(Path("p.bin"), AR, SR), INVALID_HANDLE_VALUE);  // would not share the child's writing
  EXPECT_FALSE(DeleteFileW(Path("p.bin").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE reader = OpenShared(Path("p.bin"), AR, SR | SW);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
  HANDLE query = OpenShared(Path("p.bin"), 0, 0);  // no data access: no part in sharing
  EXPECT_NE(query, INVALID_HANDLE_VALUE);
  CloseHandle(query);

  SetEvent(ev[1]);
  ASSERT_EQ(WaitForSingleObject(ev[2], 60000), WAIT_OBJECT_0);
  reader = OpenShared(Path("p.bin"), AR, SR);  // the child's handle is closed: this opens now
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  SetEvent(ev[3]);
  EXPECT_EQ(QkWaitChild(pid), 0);
  CloseHandle(reader);
  HANDLE w = OpenShared(Path("p.bin"), AW, 0);
  EXPECT_NE(w, INVALID_HANDLE_VALUE);
  CloseHandle(w);
  for (HANDLE e : ev) CloseHandle(e);
}
