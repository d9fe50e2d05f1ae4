// Folders, deleting, moving, copying, volumes and path names.
#include <sys/stat.h>

#include "platform/core/qkplat_internal.h"
#include "platform/files/file_fixture.h"
#include "platform/files/winfile_internal.h"

// The steps share one folder and build on each other: it is made, filled, refused, emptied and at
// last removed. Each error code is read right after the call that failed, since a later call may
// overwrite it.
TEST_F(FileTest, FoldersAndDeleting) {
  std::u16string sub = Path("sub");
  EXPECT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(sub.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Only the last part of a path is made: the folder a does not exist, so b is refused with the
  // path error.
  EXPECT_FALSE(CreateDirectoryW(Path("a/b").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  Write("sub/f.txt", "x");
  EXPECT_FALSE(RemoveDirectoryW(sub.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(RemoveDirectoryW(Path("sub/f.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(DeleteFileW(sub.c_str()));  // a folder is not deleted as a file
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(DeleteFileW(Path("sub/f.txt").c_str()));
  EXPECT_FALSE(DeleteFileW(Path("sub/f.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFileW(Path("gone/f.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(RemoveDirectoryW(sub.c_str()));
  EXPECT_FALSE(Exists("sub"));
}

// State is carried from step to step: b.txt takes over the text alpha from a.txt early on, and it
// is this b.txt that is later moved to the other file system and must still read alpha there.
TEST_F(FileTest, MoveWithinAndAcrossFileSystems) {
  Write("a.txt", "alpha");
  Write("b.txt", "beta");
  std::u16string a = Path("a.txt"), b = Path("b.txt"), c = Path("c.txt");
  EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Read("b.txt"), "beta");
  EXPECT_TRUE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Read("b.txt"), "alpha");
  EXPECT_FALSE(Exists("a.txt"));
  EXPECT_FALSE(MoveFileExW(a.c_str(), c.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(MoveFileExW(b.c_str(), c.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A read-only file is not replaced.
  Write("ro.txt", "ro");
  SetFileAttributesW(Path("ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(MoveFileExW(b.c_str(), Path("ro.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Folders move within a file system.
  ASSERT_TRUE(CreateDirectoryW(Path("d1").c_str(), nullptr));
  Write("d1/in.txt", "in");
  EXPECT_TRUE(MoveFileExW(Path("d1").c_str(), Path("d2").c_str(), 0));
  EXPECT_EQ(Read("d2/in.txt"), "in");

  // Across file systems (the shared-memory file system when it is another one).
  std::string other = MakeFolder("/dev/shm");
  // The device numbers tell whether the two folders lie on one file system. If they match, a plain
  // rename would succeed and the refusal below could not occur, so the rest is skipped; the checks
  // above have run by then.
  struct stat s1 {}, s2 {};
  ASSERT_EQ(stat(dir_.c_str(), &s1), 0);
  if (other.empty() || stat(other.c_str(), &s2) != 0 || s1.st_dev == s2.st_dev) GTEST_SKIP() << "one file system";
  std::u16string far = qkplat::FromNativePath(other + "/moved.txt");
  // A move across file systems has to make a new file, so the attribute and the write time could
  // be lost. Both are fixed on the source before the move and compared on the target after it.
  SetFileAttributesW(b.c_str(), FILE_ATTRIBUTE_HIDDEN);
  FILETIME before{};
  HANDLE h = CreateFileW(b.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  GetFileTime(h, nullptr, nullptr, &before);
  // The handle does not share deleting, so left open it would make the moves below fail with a
  // sharing violation instead.
  CloseHandle(h);
  EXPECT_FALSE(MoveFileExW(b.c_str(), far.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  EXPECT_TRUE(Exists("b.txt"));
  ASSERT_TRUE(MoveFileExW(b.c_str(), far.c_str(), MOVEFILE_COPY_ALLOWED));
  EXPECT_FALSE(Exists("b.txt"));
  h = CreateFileW(far.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  char buf[16] = {};
  DWORD n = 0;
  ReadFile(h, buf, sizeof buf, &n, nullptr);
  FILETIME after{};
  GetFileTime(h, nullptr, nullptr, &after);
  CloseHandle(h);
  EXPECT_EQ(std::string(buf, n), "alpha");
  EXPECT_EQ(CompareFileTime(&before, &after), 0);
  EXPECT_EQ(GetFileAttributesW(far.c_str()), FILE_ATTRIBUTE_HIDDEN);
  // Folders do not move across file systems.
  EXPECT_FALSE(MoveFileExW(Path("d2").c_str(), qkplat::FromNativePath(other + "/d").c_str(), MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  EXPECT_TRUE(Exists("d2/in.txt"));
}

TEST_F(FileTest, CopyKeepsDataTimeAndAttributes) {
  Write("src.bin", std::string(300000, 'q'));
  std::u16string src = Path("src.bin"), dst = Path("dst.bin");
  ASSERT_TRUE(SetFileAttributesW(src.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(CopyFileW(src.c_str(), dst.c_str(), TRUE));
  EXPECT_EQ(Read("dst.bin"), Read("src.bin"));
  EXPECT_EQ(GetFileAttributesW(dst.c_str()), FILE_ATTRIBUTE_READONLY);
  WIN32_FILE_ATTRIBUTE_DATA a{}, b{};
  GetFileAttributesExW(src.c_str(), GetFileExInfoStandard, &a);
  GetFileAttributesExW(dst.c_str(), GetFileExInfoStandard, &b);
  EXPECT_EQ(CompareFileTime(&a.ftLastWriteTime, &b.ftLastWriteTime), 0);

  EXPECT_FALSE(CopyFileW(src.c_str(), dst.c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_FALSE(CopyFileW(src.c_str(), dst.c_str(), FALSE));  // the copy is read-only now
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Clears the read-only mark, so that the next refusal comes from the open handle and not from
  // the attribute.
  SetFileAttributesW(dst.c_str(), FILE_ATTRIBUTE_NORMAL);
  Write("dst.bin", "old");
  HANDLE busy = CreateFileW(dst.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(CopyFileW(src.c_str(), dst.c_str(), FALSE));  // a reader that does not share writing
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(busy);
  EXPECT_EQ(Read("dst.bin"), "old");
  EXPECT_TRUE(CopyFileW(src.c_str(), dst.c_str(), FALSE));
  EXPECT_EQ(Read("dst.bin").size(), 300000u);
  EXPECT_FALSE(CopyFileW(Path("none").c_str(), dst.c_str(), FALSE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(CopyFileW(src.c_str(), Path("no/dst.bin").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Nothing else is left in the folder.
  WIN32_FIND_DATAW d{};
  // A search without a match returns the invalid handle, which here means no file ending in .tmp
  // stayed behind from the successful or refused copies.
  HANDLE h = FindFirstFileW(Path("*.tmp").c_str(), &d);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
}

// A range from the source's file pointer to the target's, both moving on: inside the system on one
// file system, by reads and writes where the system refuses (a pipe, another file system).
TEST_F(FileTest, CopyFileRangeMovesBothPointers) {
  std::string data(200000, 0);
  // The term i / 251 keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
  // is 1792 + 1, stored as 1. A range taken 256 bytes off would therefore show up in the
  // comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);
  Write("src.bin", data);
  HANDLE src = CreateFileW(Path("src.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  std::string other = MakeFolder("/dev/shm");
  std::vector<std::u16string> targets = {Path("dst.bin")};
  if (!other.empty()) targets.push_back(qkplat::FromNativePath(other + "/dst.bin"));
  for (const std::u16string& target : targets) {
    HANDLE dst = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(dst, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(dst, "head", 4, &n, nullptr);
    LARGE_INTEGER at{};
    at.QuadPart = 1000;
    // Set anew in each round, because the round before leaves the shared source handle at its end.
    SetFilePointerEx(src, at, nullptr, FILE_BEGIN);
    ULONGLONG copied = 0;
    EXPECT_TRUE(QkPlat_CopyFileRange(src, dst, 150000, &copied));
    EXPECT_EQ(copied, 150000u);
    WriteFile(dst, "tail", 4, &n, nullptr);  // lands after the range
    EXPECT_TRUE(QkPlat_CopyFileRange(src, dst, 1 << 20, &copied));  // the rest: the source ends first
    // The first range covered bytes 1000 to 150999, so the source stands at 151000 and 49000 bytes
    // are left of the 1048576 asked for. Reaching the end counts as success with a smaller count.
    EXPECT_EQ(copied, 200000u - 151000u);
    CloseHandle(dst);
    std::ifstream in(qkplat::ToNativePath(target), std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "head" + data.substr(1000, 150000) + "tail" + data.substr(151000)) << U8(target);
  }
  // Into a pipe, which the system's copy refuses.
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  // One thread both fills and empties the pipe, so the 3000 bytes must fit its 65536-byte buffer;
  // otherwise the copy would wait for a reader that never comes.
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16));
  LARGE_INTEGER zero{};
  SetFilePointerEx(src, zero, nullptr, FILE_BEGIN);
  ULONGLONG copied = 0;
  EXPECT_TRUE(QkPlat_CopyFileRange(src, writeEnd, 3000, &copied));
  EXPECT_EQ(copied, 3000u);
  char buf[4000];
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(readEnd, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), data.substr(0, 3000));
  // Wrong access or handles.
  EXPECT_FALSE(QkPlat_CopyFileRange(readEnd, src, 1, &copied));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(QkPlat_CopyFileRange(src, nullptr, 1, &copied));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(readEnd);
  CloseHandle(writeEnd);
  CloseHandle(src);
}

TEST_F(FileTest, VolumeQueries) {
  ULARGE_INTEGER avail{}, total{}, free{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(Folder().c_str(), &avail, &total, &free));
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(avail.QuadPart, total.QuadPart);
  EXPECT_LE(free.QuadPart, total.QuadPart);
  EXPECT_TRUE(GetDiskFreeSpaceExW(nullptr, &avail, nullptr, nullptr));
  EXPECT_FALSE(GetDiskFreeSpaceExW(Path("missing").c_str(), &avail, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  WCHAR fs[32] = {}, vol[32] = {};
  DWORD serial = 0, maxName = 0, flags = 0;
  std::u16string root = Folder() + u"\\";
  ASSERT_TRUE(GetVolumeInformationW(root.c_str(), vol, 32, &serial, &maxName, &flags, fs, 32));
  EXPECT_NE(fs[0], 0);
  EXPECT_EQ(maxName, 255u);
  EXPECT_FALSE(GetVolumeInformationW(Folder().c_str(), vol, 32, nullptr, nullptr, nullptr, fs, 32));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  // Overrides the reported file system name, and the flags follow it: as FAT32 the volume does not
  // claim case-sensitive search. Passing null ends the override before the real name of /dev/shm
  // is asked for.
  QkPlat_SetFileSystemName(u"FAT32");
  ASSERT_TRUE(GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, fs, 32));
  EXPECT_EQ(std::u16string(fs), u"FAT32");
  EXPECT_FALSE(flags & FILE_CASE_SENSITIVE_SEARCH);
  // FAT32 has five characters and needs a sixth place for the terminator, so a buffer of 5 is too
  // short.
  EXPECT_FALSE(GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs, 5));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  QkPlat_SetFileSystemName(nullptr);
  ASSERT_TRUE(GetVolumeInformationW(u"/dev/shm/", nullptr, 0, nullptr, nullptr, nullptr, fs, 32));
  EXPECT_EQ(std::u16string(fs), u"tmpfs");
}

// Cluster figures multiply back to the byte figures; the drive kind follows the file system.
TEST_F(FileTest, DriveTypeAndClusters) {
  DWORD spc = 0, bps = 0, freeClusters = 0, clusters = 0;
  ULARGE_INTEGER avail{}, total{};
  ASSERT_TRUE(GetDiskFreeSpaceW(Folder().c_str(), &spc, &bps, &freeClusters, &clusters));
  ASSERT_TRUE(GetDiskFreeSpaceExW(Folder().c_str(), &avail, &total, nullptr));
  EXPECT_EQ(bps, 512u);
  // The cast comes first so that the product is formed in 64 bits. In 32 bits, 1048576 clusters of
  // 8 sectors of 512 bytes would wrap to 0 instead of giving 4294967296.
  EXPECT_EQ(ULONGLONG(clusters) * spc * bps, total.QuadPart);
  EXPECT_LE(freeClusters, clusters);
  EXPECT_FALSE(GetDiskFreeSpaceW(Path("missing").c_str(), &spc, &bps, &freeClusters, &clusters));

  EXPECT_EQ(GetDriveTypeW(u"/dev/shm/"), UINT(DRIVE_RAMDISK));
  EXPECT_EQ(GetDriveTypeW(u"/proc/"), UINT(DRIVE_FIXED));
  EXPECT_EQ(GetDriveTypeW(Path("missing").c_str()), UINT(DRIVE_NO_ROOT_DIR));
  // The letter is tied first to a missing folder, then to a real one, and the answer changes with
  // it. Null removes the mapping, so that later tests in the process do not find it.
  QkPlat_SetDriveRoot(u'Q', Path("missing").c_str());
  EXPECT_EQ(GetDriveTypeW(u"Q:\\"), UINT(DRIVE_NO_ROOT_DIR));
  QkPlat_SetDriveRoot(u'Q', u"/dev/shm");
  EXPECT_EQ(GetDriveTypeW(u"Q:\\"), UINT(DRIVE_RAMDISK));
  QkPlat_SetDriveRoot(u'Q', nullptr);
}

TEST(PathNames, FullPathName) {
  std::u16string cwd = qkplat::CurrentFolder();
  WCHAR buf[MAX_PATH];
  LPWSTR part = nullptr;
  // What the table pins down: slashes become backslashes and doubled ones merge, the drive letter
  // becomes upper case, dots and spaces at the end of a name are dropped, and going up stops at
  // the root, so c:\a\..\..\x gives C:\x.
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"C:\\a\\b\\..\\c\\.\\d.txt", u"C:\\a\\c\\d.txt"},
      {u"C:/a//b/", u"C:\\a\\b\\"},
      {u"c:\\a\\..\\..\\x", u"C:\\x"},
      {u"C:\\a\\name. .", u"C:\\a\\name"},
      {u"\\\\srv\\share\\x\\..\\y", u"\\\\srv\\share\\y"},
      {u"rel\\f.txt", cwd + (cwd.back() == u'\\' ? u"" : u"\\") + u"rel\\f.txt"},
  };
  for (const Case& c : cases) {
    DWORD n = GetFullPathNameW(c.in.c_str(), MAX_PATH, buf, &part);
    EXPECT_EQ(std::u16string(buf, n), c.out) << U8(c.in);
  }
  // The part after the last separator; none for a path that ends with one.
  GetFullPathNameW(u"C:\\a\\b.txt", MAX_PATH, buf, &part);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(std::u16string(part), u"b.txt");
  // part still points into buf from the call before, so a null afterwards shows that the call
  // itself cleared it.
  GetFullPathNameW(u"C:\\a\\", MAX_PATH, buf, &part);
  EXPECT_EQ(part, nullptr);
  // Too small a buffer: the size needed with the terminator, nothing written.
  buf[0] = u'#';
  // The path has 6 characters. With room for 6 the answer is 7, terminator included; with room for
  // 7 it succeeds and answers 6, without the terminator. A result not below the buffer size
  // therefore means the path did not fit.
  EXPECT_EQ(GetFullPathNameW(u"C:\\abc", 6, buf, nullptr), 7u);
  EXPECT_EQ(buf[0], u'#');
  EXPECT_EQ(GetFullPathNameW(u"C:\\abc", 7, buf, nullptr), 6u);
  EXPECT_EQ(GetFullPathNameW(u"", MAX_PATH, buf, nullptr), 0u);
}

TEST_F(FileTest, LongTempAndTempFileNames) {
  Write("f.txt", "");
  std::u16string p = Path("f.txt");
  WCHAR buf[MAX_PATH];
  EXPECT_EQ(GetLongPathNameW(p.c_str(), buf, MAX_PATH), p.size());
  EXPECT_EQ(std::u16string(buf), p);
  EXPECT_EQ(GetLongPathNameW(p.c_str(), buf, DWORD(p.size())), p.size() + 1);
  std::u16string same = p;  // in place
  same.resize(MAX_PATH);
  EXPECT_EQ(GetLongPathNameW(same.data(), same.data(), MAX_PATH), p.size());
  EXPECT_EQ(GetLongPathNameW(Path("none").c_str(), buf, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // TMP has to stay set for both calls, since the size query must see the same folder. The answer
  // for no buffer counts the terminator, hence n + 1.
  setenv("TMP", dir_.c_str(), 1);
  DWORD n = GetTempPathW(MAX_PATH, buf);
  EXPECT_EQ(GetTempPathW(0, nullptr), n + 1);
  unsetenv("TMP");
  EXPECT_EQ(std::u16string(buf, n), Folder() + u"\\");

  UINT u1 = GetTempFileNameW(Folder().c_str(), u"qkabc", 0, buf);
  ASSERT_NE(u1, 0u);
  std::u16string name(buf);
  EXPECT_EQ(name.substr(0, Folder().size() + 4), Folder() + u"\\qka");
  EXPECT_EQ(name.substr(name.size() - 4), u".TMP");
  EXPECT_NE(GetFileAttributesW(name.c_str()), INVALID_FILE_ATTRIBUTES);  // made
  UINT u2 = GetTempFileNameW(Folder().c_str(), u"qkabc", 0, buf);
  EXPECT_NE(u2, u1);
  // A number other than 0 is not searched for but used as given, written in hexadecimal.
  EXPECT_EQ(GetTempFileNameW(Folder().c_str(), u"x", 0x1ABC, buf), 0x1ABCu);
  EXPECT_EQ(std::u16string(buf), Folder() + u"\\x1ABC.TMP");
  EXPECT_EQ(GetFileAttributesW(buf), INVALID_FILE_ATTRIBUTES);  // not made
  EXPECT_EQ(GetTempFileNameW(Path("none").c_str(), u"x", 0, buf), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// The current folder in system syntax; a short buffer gets the size needed and nothing else.
TEST_F(FileTest, CurrentDirectoryFollowsTheProcess) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  WCHAR buf[MAX_PATH] = {};
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
  // Room for one character and the terminator, too small for the folder; the z shows whether
  // anything was written.
  WCHAR tiny[2] = u"z";
  const DWORD need = GetCurrentDirectoryW(2, tiny);
  // The working folder belongs to the whole process, so it is put back before the checks, and a
  // failing one cannot leave other tests in the wrong folder.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(std::u16string(buf), Folder());
  EXPECT_EQ(n, Folder().size());
  EXPECT_EQ(need, n + 1);
  EXPECT_EQ(tiny[0], u'z');
}
