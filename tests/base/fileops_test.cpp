// File-system queries and operations on temporary trees, among them a folder move from one file
// system to another with progress and cancel, and tree walks beside symbolic links that point
// out of the tree.
#include "base/qkfileops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/qkresult.h"
#include "test_text.h"
#include "regutil_tempdir.h"

namespace fs = std::filesystem;

namespace {

// A host path in the library's syntax (C:\tmp\x for /tmp/x).
std::u16string W(const fs::path& p) { return qktest::FromNativePath(p.string()); }

// Makes the missing parent folders first, so tests can name deep paths at once. The stream is a
// temporary and closes at the end of the statement, so the size on disk is final when the next
// call looks at it.
void WriteBytes(const fs::path& p, size_t bytes, char fill = 'x') {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, fill);
}

// Gives each test its own folder under /tmp on top of the registry set-up of RegistryTempTest.
// Folders made with MakeDir are remembered in made_ and removed in TearDown, so a test that needs
// another root should get it there.
class TempTree : public RegistryTempTest {
 protected:
  void SetUp() override {
    RegistryTempTest::SetUp();
    root_ = MakeDir("/tmp");
  }
  void TearDown() override {
    // Errors go into ec and are ignored, so clean-up does not throw. Owner rights are added to
    // each top folder before the removal, and remove_all deletes symbolic links without touching
    // their targets.
    std::error_code ec;
    for (const fs::path& p : made_) {
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
      fs::remove_all(p, ec);
    }
    RegistryTempTest::TearDown();
  }
  fs::path MakeDir(const std::string& parent) {
    std::string pattern = parent + "/qkfileops_" + std::to_string(getpid()) + "_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the real name. On failure an
    // empty path comes back and nothing is remembered.
    if (!mkdtemp(pattern.data())) return {};
    made_.push_back(pattern);
    return pattern;
  }
  fs::path root_;
  std::vector<fs::path> made_;
};

TEST(FileOpsText, ByteSizeTexts) {
  WCHAR text[64];
  // Only the step from bytes to kilobytes divides by 1024; the later ones divide by 1000. So
  // 1536000 / 1024 = 1500 KB gives 1.50 MB, and 2048000000 gives 2.00GB.
  const struct {
    LONGLONG bytes;
    int (*fn)(LONGLONG, LPWSTR);
    const char16_t* expected;
  } cases[] = {
      {1023, QkGetByteSizeText, u"1023"},         {1024, QkGetByteSizeText, u"1.00KB"},
      {1536000, QkGetByteSizeText2, u"1.50 MB"},  {5, QkGetByteSizeText2, u"5 bytes"},
      {5, QkGetByteSizeTextWithSpace, u"5"},      {2048, QkGetByteSizeTextWithSpace, u"2.00 KB"},
      {2048000000, QkGetByteSizeText, u"2.00GB"},
  };
  for (const auto& c : cases) {
    int length = c.fn(c.bytes, text);
    EXPECT_EQ(std::u16string(text), c.expected) << c.bytes;
    // The result is the length without the terminator.
    EXPECT_EQ(length, (int)std::char_traits<char16_t>::length(c.expected));
  }
}

TEST(FileOpsText, FormatFileSizeShowsThreeTruncatedDigits) {
  // Digits are cut, not rounded, and a unit is left at 999 rather than 1024. So 999 bytes become
  // 0.97 KB (999 / 1024 = 0.975), and 1048575 bytes, which are 1023.99 KB, become 0.99 MB.
  // Negative sizes count as 0.
  const struct {
    LONGLONG bytes;
    BOOL longUnits;
    const char16_t* expected;
  } cases[] = {
      {998, FALSE, u"998 B"},          {998, TRUE, u"998 bytes"},       {-5, FALSE, u"0 B"},
      {999, FALSE, u"0.97 KB"},        {1536, FALSE, u"1.50 KB"},       {1048575, FALSE, u"0.99 MB"},
      {2047, TRUE, u"1.99 KB"},        {12636, FALSE, u"12.3 KB"},      {126873, FALSE, u"123 KB"},
      {5LL << 40, FALSE, u"5.00 TB"},  {0x7000000000000000LL, FALSE, u"> 9 YB"},
  };
  WCHAR text[64];
  for (const auto& c : cases) {
    int length = QkFormatFileSize(c.bytes, text, 64, c.longUnits);
    EXPECT_EQ(std::u16string(text), c.expected) << c.bytes;
    EXPECT_EQ(length, (int)std::char_traits<char16_t>::length(c.expected));
  }
  // "1.50 KB" needs 8 characters with its terminator.
  EXPECT_EQ(QkFormatFileSize(1536, text, 4, FALSE), 0);  // does not fit
}

TEST(FileOpsText, HiddenFoldersAndPackedTime) {
  // 0x8000 is a flag beside the folder number and must not change the answer: 0x8005 counts as 5
  // here, and 0x801A as 26 below.
  for (int visible : {5, 0x8005, 12, 16, 25, 40, 46, 53, 54, 55}) EXPECT_FALSE(QkIsHiddenFolderByDefault(visible));
  for (int hidden : {26, 0, 28, 0x801A}) EXPECT_TRUE(QkIsHiddenFolderByDefault(hidden));

  DWORD words[2] = {};
  SYSTEMTIME now = {};
  GetLocalTime(&now);
  QkGetDateTime(words);
  // The first word holds the year in its low 16 bits and the month in its top byte.
  EXPECT_EQ(words[0] & 0xFFFF, now.wYear);
  EXPECT_EQ(words[0] >> 24, now.wMonth);
  EXPECT_LT(words[1] & 0xFF, 100u);
}

TEST_F(TempTree, CreateDirectoryWalksFromTheRoot) {
  const std::u16string base = W(root_);
  EXPECT_TRUE(QkCreateDirectory((base + u"\\a\\b\\c").c_str()));
  EXPECT_TRUE(fs::is_directory(root_ / "a/b/c"));
  // A folder that already exists is a success, also with a backslash at the end.
  EXPECT_TRUE(QkCreateDirectory((base + u"\\a\\b\\c\\").c_str()));
  // An empty part in the middle is refused, although a\b exists by now.
  EXPECT_FALSE(QkCreateDirectory((base + u"\\a\\\\b").c_str()));
  EXPECT_FALSE(QkCreateDirectory(u"Q:\\qk_no_drive\\a"));
  WriteBytes(root_ / "file", 1);
  // A file stands where a folder of the path would have to be.
  EXPECT_FALSE(QkCreateDirectory((base + u"\\file\\sub").c_str()));
  EXPECT_FALSE(QkCreateDirectory((base + u"\\" + std::u16string(300, u'n')).c_str()));
}

TEST_F(TempTree, ExistenceFolderTestsAndUpOneLevel) {
  WriteBytes(root_ / "f.txt", 10);
  const std::u16string base = W(root_);
  EXPECT_TRUE(QkDoesFileExist((base + u"\\f.txt").c_str(), FALSE));
  EXPECT_FALSE(QkDoesFileExist(base.c_str(), FALSE));
  EXPECT_FALSE(QkDoesFileExist((base + u"\\none").c_str(), FALSE));
  EXPECT_TRUE(QkIsFolder(base.c_str()));
  EXPECT_FALSE(QkIsFolder((base + u"\\f.txt").c_str()));
  EXPECT_TRUE(QkIsFileWritable((base + u"\\f.txt").c_str()));
  ULONGLONG size = 1;
  EXPECT_EQ(QkGetFileSizeByName((base + u"\\f.txt").c_str(), &size), S_OK);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(QkGetFileSizeByName((base + u"\\none").c_str(), &size), QK_E_FILEOPEN);
  // A failed query sets the size to 0, over the 10 left by the call before.
  EXPECT_EQ(size, 0u);
  EXPECT_NE(QkDosGetDateTimeUTC((base + u"\\f.txt").c_str()), 0u);
  EXPECT_EQ(QkDosGetDateTime((base + u"\\none").c_str()), 0u);
  EXPECT_TRUE(QkIsDirectoryWritable(base.c_str()));

  // The result keeps its last separator, and one at the end of the input does not count as a
  // level. A drive root, or a text without any separator, fails and stays as it was. Forward
  // slashes are accepted and kept.
  const struct {
    const char16_t* in;
    BOOL ok;
    const char16_t* out;
  } cases[] = {{u"C:\\a", TRUE, u"C:\\"},        {u"C:\\a\\b\\", TRUE, u"C:\\a\\"}, {u"C:\\", FALSE, u"C:\\"},
               {u"abcdef", FALSE, u"abcdef"},    {u"C:/x/yz", TRUE, u"C:/x/"}};
  for (const auto& c : cases) {
    WCHAR path[MAX_PATH];
    // The function edits its argument in place, so it needs a writable copy.
    lstrcpyW(path, c.in);
    EXPECT_EQ(QkDirectoryUpOneLevel(path, MAX_PATH), c.ok) << (const char*)qktest::ToNativePath(c.in).c_str();
    EXPECT_EQ(std::u16string(path), c.out);
  }
  EXPECT_FALSE(QkDirectoryUpOneLevel(nullptr, MAX_PATH));
}

TEST_F(TempTree, NumberedFilesAndUniqueSubFolders) {
  const std::u16string base = W(root_);
  WriteBytes(root_ / "take001.wav", 0);
  WCHAR name[MAX_PATH];
  EXPECT_EQ(QkCreateTempFileAndNameEx(base.c_str(), u"take", u".wav", u"%03d", name, MAX_PATH), S_OK);
  // Number 1 is taken by the file made above, so the next one is used. The file is created as
  // well, which reserves the name.
  EXPECT_EQ(std::u16string(name), base + u"\\take002.wav");
  EXPECT_TRUE(fs::exists(root_ / "take002.wav"));
  EXPECT_EQ(QkCreateTempFileAndName((base + u"\\n").c_str(), nullptr, name, MAX_PATH), S_OK);
  // Without a format the number is written plainly, beginning with 1.
  EXPECT_EQ(std::u16string(name), base + u"\\n1");

  EXPECT_EQ(QkCreateTempFileAndNameEx(nullptr, nullptr, nullptr, nullptr, name, MAX_PATH), E_INVALIDARG);
  EXPECT_EQ(QkCreateTempFileAndNameEx(base.c_str(), u"t", nullptr, nullptr, nullptr, MAX_PATH), E_INVALIDARG);
  // Filled with junk so that the check below shows a failure emptying the buffer.
  lstrcpyW(name, u"junk");
  EXPECT_EQ(QkCreateTempFileAndNameEx(base.c_str(), u"t", nullptr, nullptr, name, 8), E_INVALIDARG);
  EXPECT_EQ(name[0], 0);
  EXPECT_TRUE(FAILED(QkCreateTempFileAndNameEx((base + u"\\missing").c_str(), u"t", nullptr, nullptr, name, MAX_PATH)));
  EXPECT_EQ(name[0], 0);

  EXPECT_EQ(QkGetUniqueSubFolder(base.c_str(), u"New", name, MAX_PATH), S_OK);
  // A free name is returned without a number.
  EXPECT_EQ(std::u16string(name), base + u"\\New");
  fs::create_directory(root_ / "New");
  WriteBytes(root_ / "New1", 1);  // a file of that name does not count
  EXPECT_EQ(QkGetUniqueSubFolder(base.c_str(), u"New", name, MAX_PATH), S_OK);
  // The only thing in the way is the folder New; the plain file New1 does not push the number on
  // to 2.
  EXPECT_EQ(std::u16string(name), base + u"\\New1");
  // The buffer must have room for at least MAX_PATH characters, however short the result.
  EXPECT_EQ(QkGetUniqueSubFolder(base.c_str(), u"New", name, MAX_PATH - 1), E_INVALIDARG);
}

TEST_F(TempTree, EmptinessAndSizes) {
  const std::u16string base = W(root_);
  EXPECT_TRUE(QkIsDirectoryEmpty(base.c_str()));
  // Folder a makes the plain test fail. The recursive test looks through to the files and with
  // TRUE disregards Thumbs.db.
  WriteBytes(root_ / "a/b/Thumbs.db", 3);
  EXPECT_FALSE(QkIsDirectoryEmpty(base.c_str()));
  EXPECT_TRUE(QkIsDirectoryEmptyRecursive(base.c_str(), TRUE));
  EXPECT_FALSE(QkIsDirectoryEmptyRecursive(base.c_str(), FALSE));
  WriteBytes(root_ / "a/c/data", 1000);
  EXPECT_FALSE(QkIsDirectoryEmptyRecursive(base.c_str(), TRUE));
  // A missing folder counts as empty.
  EXPECT_TRUE(QkIsDirectoryEmpty((base + u"\\missing").c_str()));

  ULONGLONG size = 0;
  EXPECT_EQ(QkGetDirectorySize(base.c_str(), &size), S_OK);
  // 3 bytes of Thumbs.db and 1000 of data.
  EXPECT_EQ(size, 1003u);
  EXPECT_EQ(QkGetDirectorySize(base.c_str(), nullptr), E_INVALIDARG);
  // A link back up the tree is not followed.
  fs::create_directory_symlink(root_, root_ / "a/loop");
  EXPECT_EQ(QkGetDirectorySize(base.c_str(), &size), S_OK);
  EXPECT_EQ(size, 1003u);
}

TEST_F(TempTree, DeletesNeverReachThroughLinks) {
  fs::path outside = MakeDir("/tmp");
  WriteBytes(outside / "precious.txt", 4);
  WriteBytes(outside / "deep/precious.wav", 4);
  fs::path tree = root_ / "tree";
  WriteBytes(tree / "one.wav", 1);
  WriteBytes(tree / "sub/two.wav", 1);
  WriteBytes(tree / "sub/keep.txt", 1);
  // A file without write permission must still be deleted.
  fs::permissions(tree / "sub/two.wav", fs::perms::owner_write, fs::perm_options::remove);
  fs::create_directory_symlink(outside, tree / "sub/link");
  // The link's own name matches *.wav, so the link must go while its target stays.
  fs::create_symlink(outside / "precious.txt", tree / "filelink.wav");

  // Files by pattern, recursing into real sub-folders only.
  EXPECT_TRUE(QkDeleteFiles(W(tree).c_str(), u"*.wav", TRUE));
  EXPECT_FALSE(fs::exists(tree / "one.wav"));
  EXPECT_FALSE(fs::exists(tree / "sub/two.wav"));
  // is_symlink looks at the link itself; fs::exists would follow it to the target.
  EXPECT_FALSE(fs::is_symlink(tree / "filelink.wav"));
  EXPECT_TRUE(fs::exists(tree / "sub/keep.txt"));
  // This name matches the pattern too, so it would be gone if the walk had entered sub/link.
  EXPECT_TRUE(fs::exists(outside / "deep/precious.wav"));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));

  // The whole tree: the link goes, the folder it points to stays as it was.
  fs::create_symlink(outside / "precious.txt", tree / "filelink");
  // Clearing a read-only state through the link would change the file outside the tree. Write
  // permission is taken away here so that the check after the delete can notice that.
  fs::permissions(outside / "precious.txt", fs::perms::owner_write, fs::perm_options::remove);
  // TRUE removes the top folder as well; with FALSE, further down, it stays behind empty.
  EXPECT_TRUE(QkDeleteDirectoryTree(W(tree).c_str(), TRUE));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(outside / "deep/precious.wav"));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
  EXPECT_EQ(fs::status(outside / "precious.txt").permissions() & fs::perms::owner_write, fs::perms::none);

  WriteBytes(tree / "x", 1);
  EXPECT_TRUE(QkDeleteDirectoryTree((W(tree) + u"\\").c_str(), FALSE));
  EXPECT_TRUE(fs::is_directory(tree));
  EXPECT_TRUE(fs::is_empty(tree));
}

// Records the progress calls and cancels after `cancelAfter` files (never when negative).
struct Progress {
  std::vector<double> percents;
  int nullPaths = 0;
  int cancelAfter = -1;
  // The context pointer carries the Progress object, since a plain function has no object of its
  // own.
  static HRESULT Call(void* context, double percent, LPCWSTR path) {
    Progress* self = static_cast<Progress*>(context);
    self->percents.push_back(percent);
    if (!path) ++self->nullPaths;
    // The call is recorded before it is judged, and the opening call counts too. With cancelAfter
    // at 2, two calls pass and the third returns E_ABORT.
    if (self->cancelAfter >= 0 && (int)self->percents.size() > self->cancelAfter) return E_ABORT;
    return S_OK;
  }
};

// Adds a second root in /dev/shm, which on Linux is normally a memory file system separate from
// /tmp. The tests across file systems rely on the two being different. The folder outside_ is the
// target of the links in the source tree and must come through each move unchanged.
class MoveFolder : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    shm_ = MakeDir("/dev/shm");
    outside_ = MakeDir("/tmp");
    WriteBytes(outside_ / "outside.txt", 7);
  }
  // A source tree of five files (one empty) and two links that point out of it.
  fs::path MakeSource(const fs::path& parent) {
    fs::path src = parent / "Source";
    WriteBytes(src / "a.wav", 300000, 'a');
    WriteBytes(src / "empty", 0);
    WriteBytes(src / "sub/b.wav", 200000, 'b');
    WriteBytes(src / "sub/deeper/c.txt", 10, 'c');
    WriteBytes(src / "sub/deeper/d.txt", 20, 'd');
    fs::create_directory_symlink(outside_, src / "sub/outlink");
    fs::create_symlink(outside_ / "outside.txt", src / "filelink");
    return src;
  }
  void ExpectMovedTree(const fs::path& dst) {
    EXPECT_EQ(fs::file_size(dst / "a.wav"), 300000u);
    EXPECT_EQ(fs::file_size(dst / "sub/b.wav"), 200000u);
    EXPECT_EQ(fs::file_size(dst / "sub/deeper/d.txt"), 20u);
    EXPECT_TRUE(fs::exists(dst / "empty"));
    // Links must arrive as links with the same target; a copy of what they point to would fail
    // here.
    EXPECT_TRUE(fs::is_symlink(dst / "sub/outlink"));
    EXPECT_EQ(fs::read_symlink(dst / "sub/outlink"), outside_);
    EXPECT_TRUE(fs::is_symlink(dst / "filelink"));
    EXPECT_TRUE(fs::exists(outside_ / "outside.txt"));
    EXPECT_EQ(fs::file_size(outside_ / "outside.txt"), 7u);
  }
  fs::path shm_, outside_;
};

TEST_F(MoveFolder, RefusesDestinationUnderSourceAndIgnoresSameFolder) {
  fs::path src = MakeSource(root_);
  const std::u16string s = W(src);
  // Starts at 99 so that the reset to 0 on a refused move can be seen.
  DWORD count = 99;
  EXPECT_EQ(QkMoveFolder((s + u"\\B").c_str(), s.c_str(), &count), (HRESULT)0x8004E186u);
  EXPECT_EQ(count, 0u);
  // A neighbour is refused as well when its name begins with the source's name, whatever the case:
  // the comparison sees "source" at the front of "SOURCEx".
  EXPECT_EQ(QkMoveFolder((W(root_) + u"\\SOURCEx").c_str(), s.c_str(), &count), (HRESULT)0x8004E186u);
  std::u16string otherCase = W(root_) + u"\\source";
  // A path that differs only in case is the same folder, so the call succeeds and moves nothing.
  EXPECT_EQ(QkMoveFolder(otherCase.c_str(), s.c_str(), &count), S_OK);
  EXPECT_TRUE(fs::exists(src / "a.wav"));
  EXPECT_FALSE(fs::exists(root_ / "source"));
  EXPECT_EQ(QkCanMoveFolder(s.c_str()), S_OK);
}

TEST_F(MoveFolder, AcrossFileSystemsWithProgress) {
  fs::path src = MakeSource(shm_);
  // The parent Moved does not exist yet, so the move has to create both levels.
  fs::path dst = root_ / "Moved/Here";
  Progress progress;
  DWORD count = 0;
  ASSERT_EQ(QkMoveFolder(W(dst).c_str(), W(src).c_str(), &count, Progress::Call, &progress), S_OK);
  ExpectMovedTree(dst);
  EXPECT_FALSE(fs::exists(src));
  // Five files and two links.
  EXPECT_EQ(count, 7u);
  ASSERT_EQ(progress.percents.size(), 8u);  // the first call and one per file
  // The opening call has no path and reports 0 percent; each later call names a file.
  EXPECT_EQ(progress.nullPaths, 1);
  EXPECT_EQ(progress.percents.front(), 0.0);
  // Progress may stand still but must not go back.
  for (size_t i = 1; i < progress.percents.size(); ++i) EXPECT_GE(progress.percents[i], progress.percents[i - 1]);
  EXPECT_LE(progress.percents.back(), 100.0);
  EXPECT_GT(progress.percents.back(), 99.0);
}

TEST_F(MoveFolder, CancelStopsAndKeepsTheSource) {
  fs::path src = MakeSource(shm_);
  fs::path dst = root_ / "Dest";
  Progress progress;
  progress.cancelAfter = 2;  // the first call and one file
  DWORD count = 0;
  // A cancel in the middle is reported as QK_E_CANCELLED with a count of 0, and the source keeps
  // its files, as a.wav and d.txt show.
  EXPECT_EQ(QkMoveFolder(W(dst).c_str(), W(src).c_str(), &count, Progress::Call, &progress), QK_E_CANCELLED);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(progress.percents.size(), 3u);
  EXPECT_TRUE(fs::exists(src / "a.wav"));
  EXPECT_TRUE(fs::exists(src / "sub/deeper/d.txt"));

  Progress refuse;
  refuse.cancelAfter = 0;
  // A refusal in the opening call returns the callback's own code.
  EXPECT_EQ(QkMoveFolder(W(root_ / "Dest2").c_str(), W(src).c_str(), &count, Progress::Call, &refuse), E_ABORT);
  // The destination folder is made before that call, so it exists but has nothing in it.
  EXPECT_TRUE(fs::is_empty(root_ / "Dest2"));
}

TEST_F(MoveFolder, WithinOneFileSystemByMoving) {
  fs::path src = MakeSource(root_);
  fs::path dst = root_ / "Target";
  Progress progress;
  DWORD count = 0;
  ASSERT_EQ(QkMoveFolder(W(dst).c_str(), W(src).c_str(), &count, Progress::Call, &progress), S_OK);
  ExpectMovedTree(dst);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(count, 7u);
  // Within one file system nothing has to be copied, and the callback is not used; the count is
  // still 7.
  EXPECT_TRUE(progress.percents.empty());
}

TEST_F(MoveFolder, CopyFailureIsRecordedAndTheRestContinues) {
  fs::path src = MakeSource(shm_);
  fs::path dst = root_ / "Blocked";
  fs::create_directories(dst / "sub");
  fs::create_directory(dst / "sub/b.wav");  // a folder where a file must go
  DWORD count = 0;
  // The failed file decides the result and the source is kept, but d.txt, checked below, is still
  // copied.
  EXPECT_EQ(QkMoveFolder(W(dst).c_str(), W(src).c_str(), &count), QK_E_FILEWRITE);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(fs::exists(src / "sub/b.wav"));
  EXPECT_EQ(fs::file_size(dst / "sub/deeper/d.txt"), 20u);
}

TEST_F(TempTree, SharedAndPresetFolders) {
  WCHAR path[MAX_PATH];
  // Nothing is registered yet, so there is no shared folder, and the theme folder that is derived
  // from it fails too.
  EXPECT_EQ(QkGetSharedComponentsFolder(path, MAX_PATH), E_FAIL);
  EXPECT_EQ(QkGetSpecialQuenloFolder(path, MAX_PATH, 0), E_FAIL);
  // Kinds 0 and 1 are accepted in this test; 2 is refused here and 3 further down.
  EXPECT_EQ(QkGetSpecialQuenloFolder(path, MAX_PATH, 2), E_INVALIDARG);
  EXPECT_EQ(QkGetSpecialQuenloDefaultFolderName(path, MAX_PATH, 1), S_OK);
  EXPECT_EQ(std::u16string(path), u"Divuv Ezarezerari");
  EXPECT_EQ(QkGetSpecialQuenloDefaultFolderName(nullptr, MAX_PATH, 1), E_INVALIDARG);

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"Software\\Quenlo Media\\Shared Information", &key), (LONG)ERROR_SUCCESS);
  // Nine characters and the terminator make 10 * 2 = 20 bytes.
  RegSetValueExW(key, u"SharedComponentsFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"C:\\Shared"), 20);
  RegCloseKey(key);
  EXPECT_EQ(QkGetSharedComponentsFolder(path, MAX_PATH), S_OK);
  EXPECT_EQ(std::u16string(path), u"C:\\Shared\\");
  // The stored text fits into 10 characters with its terminator, but the added backslash makes it
  // 11.
  EXPECT_EQ(QkGetSharedComponentsFolder(path, 10), E_FAIL);
  EXPECT_EQ(QkGetSpecialQuenloFolder(path, MAX_PATH, 0), S_OK);
  // Without a value of its own the folder lies below the shared one; once it is set, the set value
  // is returned.
  EXPECT_EQ(std::u16string(path), u"C:\\Shared\\Zorvath Themes\\");
  EXPECT_EQ(QkSetSpecialQuenloFolder(u"D:\\Themes", 0), S_OK);
  EXPECT_EQ(QkGetSpecialQuenloFolder(path, MAX_PATH, 0), S_OK);
  EXPECT_EQ(std::u16string(path), u"D:\\Themes\\");
  EXPECT_EQ(QkSetSpecialQuenloFolder(u"D:\\x", 3), E_INVALIDARG);

  const std::u16string presets = W(root_ / "presets");
  // The version's top byte is the major number and the next one the minor, so 0x05010000 is stored
  // under the key 5.1 that is opened below.
  EXPECT_EQ(QkSetPresetFolder(presets.c_str(), 0x05010000, u"QkApp"), S_OK);
  EXPECT_EQ(QkGetPresetFolder(path, MAX_PATH, 0x05010000, u"QkApp"), S_OK);
  EXPECT_EQ(std::u16string(path), presets);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Quenlo Media\\QkApp\\5.1\\Metrics", 0, KEY_READ, &key),
            (LONG)ERROR_SUCCESS);
  RegCloseKey(key);

  // Without a stored value: the documents folder.
  setenv("XDG_DOCUMENTS_DIR", (root_ / "docs").c_str(), 1);
  // Version 6.0 has no stored folder, so the value saved for 5.1 must not be used here.
  EXPECT_EQ(QkGetPresetFolder(path, MAX_PATH, 0x06000000, u"QkApp"), S_OK);
  unsetenv("XDG_DOCUMENTS_DIR");
  EXPECT_EQ(qktest::ToNativePath(path), (root_ / "docs").string());
  EXPECT_TRUE(fs::is_directory(root_ / "docs"));
}

TEST_F(TempTree, SpecialFoldersAreCreated) {
  setenv("XDG_MUSIC_DIR", (root_ / "music").c_str(), 1);
  WCHAR path[MAX_PATH];
  EXPECT_EQ(QkGetSpecialFolderVer(path, MAX_PATH, CSIDL_MYMUSIC | CSIDL_FLAG_CREATE, u"Suite", 3, 2), S_OK);
  // The version becomes a sub-folder of its own, "3.2".
  EXPECT_TRUE(fs::is_directory(root_ / "music/Suite/3.2"));
  // The folder is created here even without the create flag.
  EXPECT_EQ(QkGetSpecialFolderNoVer(path, MAX_PATH, CSIDL_MYMUSIC, u"Other"), S_OK);
  EXPECT_TRUE(fs::is_directory(root_ / "music/Other"));
  EXPECT_EQ(QkGetSpecialFolderNoVer(path, MAX_PATH - 1, CSIDL_MYMUSIC, u"Other"), E_INVALIDARG);
  unsetenv("XDG_MUSIC_DIR");
}

TEST_F(TempTree, ExecutableImages) {
  // A DOS stub pointing at a PE header inside the first block, and one beyond it.
  auto image = [&](const char* name, DWORD peOffset) {
    // Leaves 64 bytes after the PE header's start, enough for the fields written below.
    std::vector<char> bytes(peOffset + 64, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // A DOS header keeps the offset of the PE header at byte 60.
    memcpy(&bytes[60], &peOffset, 4);
    memcpy(&bytes[peOffset], "PE\0\0", 4);
    // The machine is x64, and the characteristics are 0x2000 (a DLL) + 0x20 (large addresses) +
    // 0x2 (executable). They lie 4 and 22 bytes after the start of the signature.
    const WORD machine = 0x8664, characteristics = 0x2022;
    memcpy(&bytes[peOffset + 4], &machine, 2);
    memcpy(&bytes[peOffset + 22], &characteristics, 2);
    std::ofstream(root_ / name, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
    return W(root_ / name);
  };
  for (DWORD offset : {128u, 8000u}) {
    WORD machine = 0, characteristics = 0;
    EXPECT_EQ(QkGetFileExecutableInfo(image("img.exe", offset).c_str(), &machine, &characteristics), S_OK);
    EXPECT_EQ(machine, 0x8664);
    EXPECT_EQ(characteristics, 0x2022);
  }
  WriteBytes(root_ / "plain.txt", 100);
  // Starts at 1, so that the check below shows a failure setting it to 0.
  WORD machine = 1;
  EXPECT_EQ(QkGetFileExecutableInfo(W(root_ / "plain.txt").c_str(), &machine, nullptr), QK_E_BADFORMAT);
  EXPECT_EQ(machine, 0);
  EXPECT_EQ(QkGetFileExecutableInfo(W(root_ / "none").c_str(), nullptr, nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // A header offset far beyond the end of the file.
  std::vector<char> bad(64, 0);
  bad[0] = 'M';
  bad[1] = 'Z';
  // So close to the top of 32 bits that adding 16 would wrap round to 0, so a bounds check has to
  // survive the addition.
  const DWORD far = 0xFFFFFFF0u;
  memcpy(&bad[60], &far, 4);
  std::ofstream(root_ / "bad.exe", std::ios::binary).write(bad.data(), 64);
  EXPECT_EQ(QkGetFileExecutableInfo(W(root_ / "bad.exe").c_str(), nullptr, nullptr), QK_E_BADFORMAT);
  // ELF libraries: x86-64 in the PE numbering (native), 32-bit x86 as the PE x86 machine.
  for (auto [elfMachine, expected] : {std::pair<WORD, WORD>{62, 0x8664}, {3, 0x14C}}) {
    std::vector<char> elf(64, 0);
    // The literal is split because "E" is a hex digit and would otherwise be read as part of \x7F.
    // The bytes that follow mean 64-bit, little-endian, version 1.
    memcpy(elf.data(), "\x7F" "ELF\x02\x01\x01", 7);
    elf[16] = 3;  // a shared object
    // The machine number lies at byte 18 of an ELF header. Both cases keep the 64-bit mark, so the
    // answer has to come from this field.
    memcpy(&elf[18], &elfMachine, 2);
    std::ofstream(root_ / "lib.so", std::ios::binary).write(elf.data(), 64);
    WORD characteristics = 0;
    machine = 0;
    EXPECT_EQ(QkGetFileExecutableInfo(W(root_ / "lib.so").c_str(), &machine, &characteristics), S_OK);
    EXPECT_EQ(machine, expected);
    // A shared object is reported with the DLL flag.
    EXPECT_EQ(characteristics & 0x2000, 0x2000);
  }
}

TEST_F(TempTree, DiskSpace) {
  const std::u16string base = W(root_) + u"\\";
  // The second argument is the size of the unit counted in, here megabytes.
  DWORD free = QkGetDiskFreeSpace(base.c_str(), 1048576);
  DWORD total = QkGetDiskTotalSpace(base.c_str(), 1048576);
  EXPECT_GT(free, 0u);
  EXPECT_GE(total, free);
  const DWORD kilobytes = QkGetDiskFreeSpace(base.c_str(), 1024);
  // Other programs may use the disk between the two calls, and the results are whole units, so a
  // difference of 64 MB is allowed.
  EXPECT_NEAR((double)kilobytes / 1024.0, (double)free, 64.0);
  // A drive that does not exist gives 0, not an error code.
  EXPECT_EQ(QkGetDiskFreeSpace(u"Q:\\nowhere\\", 1), 0u);
  WCHAR text[64];
  QkFormatDiskFreeSpace(u"", text);
  EXPECT_EQ(std::u16string(text), u"-- Megabytes");
  QkFormatDiskFreeSpace(base.c_str(), text);
  // The unit depends on the machine's disk, so only the ending that Megabytes and Gigabytes share
  // is looked for.
  EXPECT_NE(std::u16string(text).find(u"abytes"), std::u16string::npos);
}

TEST(FileOpsText, LogicalCompareAndUpperCase) {
  // Digits are compared as numbers, 2 before 10; character by character, "take10" would come
  // first.
  EXPECT_LT(QkFilenameLogicalCompare(u"take2.wav", u"take10.wav"), 0);
  // Changed in place, so it must be an array and not a literal. The ß stays, since writing it as
  // SS would need one more character.
  WCHAR text[] = u"straße ab";
  EXPECT_EQ(std::u16string(QkStrUpper(text)), u"STRAßE AB");
}

}  // namespace
