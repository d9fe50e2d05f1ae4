// File handles: dispositions, reading and writing, the file pointer, size, times, attributes,
// and the path rules at the host boundary.
#include <sys/stat.h>

#include "platform/files/file_fixture.h"

namespace {

// Runs the Win32 file calls on real files in the temporary folder that FileTest makes for each
// test, then checks the outcome through the same calls or, past them, on the host with Read,
// Exists and stat. Open shortens CreateFileW: flags of 0 stand for FILE_ATTRIBUTE_NORMAL, and
// anything else replaces that value. Many openings here pass share mode 0, so a handle has to be
// closed before the same file is opened again. GetLastError is read right after the call it
// belongs to, because any later call may overwrite it.
HANDLE Open(const std::u16string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
  return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags ? flags : FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

TEST_F(FileTest, DispositionsAndTheirLastError) {
  std::u16string p = Path("d.bin");
  // Seeds a code that no check here expects, so the next check passes only if the failed opening
  // sets the last error itself.
  SetLastError(77);
  EXPECT_EQ(Open(p, GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The name is the same, but its folder is missing as well, and that changes the code.
  // CREATE_ALWAYS below gets the same answer: it makes files, not the folders above them.
  EXPECT_EQ(Open(Path("missing/d.bin"), GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Open(Path("missing/d.bin"), GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  HANDLE h = Open(p, GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The failed openings above left ERROR_PATH_NOT_FOUND behind, so a successful creation has to
  // reset the code, not just leave it alone.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello", 5, &n, nullptr));
  CloseHandle(h);

  EXPECT_EQ(Open(p, GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

  h = Open(p, GENERIC_READ, 0, OPEN_ALWAYS);
  // The opening succeeds and still sets a nonzero code. Success must therefore be judged by the
  // handle; the code only tells an existing file from a new one. The size of 5 shows that "hello"
  // was not truncated.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileSize(h, nullptr), 5u);
  CloseHandle(h);
  h = Open(Path("new.bin"), GENERIC_READ, 0, OPEN_ALWAYS);  // made, though opened for reading only
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(h);
  EXPECT_TRUE(Exists("new.bin"));

  // Truncation needs write access; CREATE_ALWAYS truncates and reports that the file existed.
  EXPECT_EQ(Open(p, GENERIC_READ, 0, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The refusal must come before the file is touched, so the old content has to be complete.
  EXPECT_EQ(Read("d.bin"), "hello");
  h = Open(p, GENERIC_WRITE, 0, CREATE_ALWAYS);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);
  CloseHandle(h);
  // TRUNCATE_EXISTING is the highest disposition, so one more is a value that names none.
  EXPECT_EQ(Open(Path("x.bin"), GENERIC_READ, 0, TRUNCATE_EXISTING + 1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileTest, ReadWritePointerAndSize) {
  HANDLE h = Open(Path("rw.bin"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  char buf[16] = {};
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // at the end: success with 0 bytes
  EXPECT_EQ(n, 0u);

  // The file has 10 bytes, so 4 back from the end is position 6. The read then asks for 16 bytes
  // and succeeds with the 4 that are left, which is why the string is built from n and not from
  // the buffer size.
  EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "6789");
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  LARGE_INTEGER pos{}, to{};
  // A move by 0 from the current position changes nothing and reports where the pointer is: 10,
  // the end reached by the last read.
  ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_CURRENT));
  EXPECT_EQ(pos.QuadPart, 10);  // unchanged by the refused move

  // Beyond 4 GiB: the high part, and a sparse end of file.
  LONG high = 1;
  // The 64-bit target is split into high 1 and low 2, which is 4 GiB + 2. The low part is returned
  // and the high part written back. A low part may equal INVALID_SET_FILE_POINTER, so with a high
  // part only the last error separates success from failure.
  EXPECT_EQ(SetFilePointer(h, 2, &high, FILE_BEGIN), 2u);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Moving the pointer beyond the end does not change the size; this call sets the end to the
  // pointer, here growing the file. Below, the same call at position 3 cuts it, leaving "012".
  ASSERT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, (LONGLONG(1) << 32) + 2);
  DWORD sizeHigh = 0;
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 2u);
  EXPECT_EQ(sizeHigh, 1u);
  to.QuadPart = 3;
  ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, nullptr), 3u);
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_EQ(GetFileType(h), FILE_TYPE_DISK);
  CloseHandle(h);
  EXPECT_EQ(Read("rw.bin"), "012");

  // A positioned transfer moves the file pointer behind it.
  h = Open(Path("rw.bin"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  // The handle was opened without FILE_FLAG_OVERLAPPED, so the read finishes before the call
  // returns, and the structure only supplies the position. One byte read at offset 1 leaves the
  // pointer at 2.
  OVERLAPPED ov{};
  ov.Offset = 1;
  ASSERT_TRUE(ReadFile(h, buf, 1, &n, &ov));
  EXPECT_EQ(buf[0], '1');
  EXPECT_EQ(ov.InternalHigh, 1u);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 2u);
  ov.Offset = 3;  // at the end
  // With an OVERLAPPED, a read at the end fails with ERROR_HANDLE_EOF, whereas the plain read
  // earlier in this test succeeded with 0 bytes. Callers that loop to the end must handle both
  // forms.
  EXPECT_FALSE(ReadFile(h, buf, 1, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  CloseHandle(h);
}

TEST_F(FileTest, AccessIsChecked) {
  Write("a.txt", "abc");
  // Both handles share reading and writing so that they can be open together; the refusals below
  // then come from the access each handle was opened with, not from a sharing conflict.
  HANDLE r = Open(Path("a.txt"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  HANDLE w = Open(Path("a.txt"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  char c = 0;
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ReadFile(w, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEndOfFile(r));
  EXPECT_FALSE(ReadFile(r, nullptr, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(r);
  CloseHandle(w);

  // Handles of other kinds, closed handles and nonsense give ERROR_INVALID_HANDLE.
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // r was closed above, and its value may since have been given to ev. Either way it no longer
  // names a file, so the expected code is the same.
  for (HANDLE bad : {ev, r, INVALID_HANDLE_VALUE, HANDLE(nullptr), reinterpret_cast<HANDLE>(0x12345678)}) {
    // Reset in each round, or the code left by the previous handle would satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(ReadFile(bad, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetFileSize(bad, nullptr), INVALID_FILE_SIZE);
  }
  CloseHandle(ev);

  // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS, and never for writing.
  EXPECT_EQ(Open(Folder(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE d = Open(Folder(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  FILETIME t{};
  EXPECT_TRUE(GetFileTime(d, nullptr, nullptr, &t));
  CloseHandle(d);
}

TEST_F(FileTest, ReadOnlyAndHiddenAttributes) {
  Write("ro.txt", "keep");
  std::u16string p = Path("ro.txt");
  EXPECT_EQ(GetFileAttributesW(p.c_str()), FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  // The archive attribute is accepted but not kept, so it is missing when the attributes are read
  // back.
  EXPECT_EQ(GetFileAttributesW(p.c_str()), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  struct stat st {};
  ASSERT_EQ(stat(Host("ro.txt").c_str(), &st), 0);
  // 0222 covers the write bits of owner, group and others; the read-only attribute shows on the
  // host as all three being cleared.
  EXPECT_EQ(st.st_mode & 0222, 0u);

  // Read-only refuses writing, truncation and deletion (even to the superuser).
  EXPECT_EQ(Open(p, GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open(p, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileW(p.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // CREATE_ALWAYS was among the refused calls, so this also proves that the attribute is checked
  // before truncation.
  EXPECT_EQ(Read("ro.txt"), "keep");

  // A hidden file refuses CREATE_ALWAYS unless the hidden attribute is asked for again.
  ASSERT_TRUE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_HIDDEN));
  // Setting attributes replaces the whole set. Read-only is gone here, so the next refusal can
  // only come from the hidden attribute.
  EXPECT_EQ(GetFileAttributesW(p.c_str()), FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(Open(p, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE h = Open(p, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  ASSERT_TRUE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(p.c_str()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(DeleteFileW(p.c_str()));

  // A new file with the read-only attribute is still written through its own handle.
  h = Open(Path("new.txt"), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
  CloseHandle(h);
  // The attribute given at creation applies to later openings, while the creating handle keeps the
  // write access it was granted.
  EXPECT_EQ(GetFileAttributesW(Path("new.txt").c_str()), FILE_ATTRIBUTE_READONLY);

  // Folders: the read-only attribute is kept aside and refuses removal only.
  ASSERT_TRUE(CreateDirectoryW(Path("sub").c_str(), nullptr));
  ASSERT_TRUE(SetFileAttributesW(Path("sub").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(Path("sub").c_str()), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
  h = Open(Path("sub/inside.txt"), GENERIC_WRITE, 0, CREATE_NEW);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // The folder still holds inside.txt, so removal would fail in any case. The code shows that the
  // attribute is reported, not the folder's being non-empty.
  EXPECT_FALSE(RemoveDirectoryW(Path("sub").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(Path("new.txt").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 1u);
  EXPECT_EQ(GetFileAttributesW(Path("nothing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(Path("no/thing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileTest, TimesRoundTripAndConvertToDosForm) {
  HANDLE h = Open(Path("t.bin"), GENERIC_WRITE, 0, CREATE_NEW);
  // The third field is the day of the week, which the conversion ignores; the rest reads 15 June
  // 2021, 13:45:30.
  SYSTEMTIME st{2021, 6, 0, 15, 13, 45, 30, 0};
  FILETIME ft{};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  ASSERT_TRUE(SetFileTime(h, nullptr, &ft, &ft));
  FILETIME zero{}, created{}, accessed{}, written{};
  ASSERT_TRUE(SetFileTime(h, nullptr, &zero, nullptr));  // zero and null change nothing
  ASSERT_TRUE(GetFileTime(h, &created, &accessed, &written));
  CloseHandle(h);
  EXPECT_EQ(CompareFileTime(&written, &ft), 0);
  EXPECT_EQ(CompareFileTime(&accessed, &ft), 0);
  WORD date = 0, time = 0;
  ASSERT_TRUE(FileTimeToDosDateTime(&written, &date, &time));
  // A DOS date packs years since 1980, month and day: 41, 6 and 15. The time keeps seconds in
  // steps of two, so 30 is stored as 15; an odd second could not be represented exactly.
  EXPECT_EQ(date, WORD(((2021 - 1980) << 9) | (6 << 5) | 15));
  EXPECT_EQ(time, WORD((13 << 11) | (45 << 5) | 15));

  // Setting times needs write access.
  h = Open(Path("t.bin"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &ft));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

TEST_F(FileTest, PathRulesAtTheHostBoundary) {
  // Both separators; trailing dots and spaces of the last name are dropped.
  ASSERT_TRUE(CreateDirectoryW(Path("mixed").c_str(), nullptr));
  // The tail ". ." goes as a whole, leaving name.txt, and the slash and backslash in one path both
  // separate folders.
  HANDLE h = Open(Folder() + u"/mixed\\name.txt. .", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(Exists("mixed/name.txt"));
  // Pairs a path with the code that CREATE_ALWAYS must fail with. That disposition makes missing
  // files, so ERROR_FILE_NOT_FOUND for COM1 and lpt3.log shows that device names are recognised in
  // any case, inside a folder and with an extension. The literal "\x01" "b" is split because the
  // hex escape would otherwise take in the b.
  struct Case {
    std::u16string path;
    DWORD error;
  } cases[] = {
      {Path("a*b.txt"), ERROR_INVALID_NAME},       {Path("a?b.txt"), ERROR_INVALID_NAME},
      {Path("a|b.txt"), ERROR_INVALID_NAME},       {Path("a<b"), ERROR_INVALID_NAME},
      {Path("a\"b"), ERROR_INVALID_NAME},          {Path("a:b"), ERROR_INVALID_NAME},
      {Path("a\x01" "b"), ERROR_INVALID_NAME},     {u"\\\\server\\share\\x.txt", ERROR_BAD_NETPATH},
      {Path("COM1"), ERROR_FILE_NOT_FOUND},        {Path("lpt3.log"), ERROR_FILE_NOT_FOUND},
      {u"", ERROR_PATH_NOT_FOUND},                 {u"\\\\.\\COM1", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(Open(c.path, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE) << U8(c.path);
    EXPECT_EQ(GetLastError(), c.error) << U8(c.path);
  }
  // Calls CreateFileW directly, since Open takes a string and so cannot pass a null path. Null and
  // empty paths give different codes.
  EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // NUL is the null device, in any folder and with any extension.
  h = Open(Path("nul.txt"), GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "gone", 4, &n, nullptr));
  // The type tells the null device from a disk file: writes report success, yet nothing appears in
  // the folder.
  EXPECT_EQ(GetFileType(h), FILE_TYPE_CHAR);
  CloseHandle(h);
  EXPECT_FALSE(Exists("nul.txt"));

  // A drive prefix maps to the folder configured for it.
  QkPlat_SetDriveRoot(u'Q', U16(dir_).c_str());
  // The root was set for an upper-case Q and the path uses a lower-case one, so drive letters must
  // match regardless of case.
  h = Open(u"q:\\drive.txt", GENERIC_WRITE, 0, CREATE_NEW);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // Called with null while the folder still exists, because TearDown removes the folder but does
  // not touch the drive setting.
  QkPlat_SetDriveRoot(u'Q', nullptr);
  EXPECT_TRUE(Exists("drive.txt"));
}
