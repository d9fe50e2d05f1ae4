// Files below a folder without following symbolic links: the way down refuses links and names that
// climb, new files never open what is there, renames and deletes act on a link itself.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "file_fixture.h"
#include "platform/core/qkplat_internal.h"

namespace {

namespace fs = std::filesystem;

class Beneath : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    outside_ = MakeFolder("/tmp");
    std::ofstream(outside_ + "/target.txt") << "outside";
    fs::create_directories(Host("root/real"));
    fs::create_directory_symlink(outside_, Host("root/link"));
    fs::create_symlink(outside_ + "/target.txt", Host("root/file.lnk"));
    std::ofstream(Host("root/plain.txt")) << "plain";
  }
  std::u16string Root() const { return Path("root"); }
  std::string outside_;
};

TEST_F(Beneath, TheWayDownNeverFollowsALink) {
  const struct {
    const char16_t* relative;
    BOOL create;
    DWORD error;  // 0: opens
  } rows[] = {
      {nullptr, FALSE, 0},
      {u"real", FALSE, 0},
      {u"real\\new/newer\\", TRUE, 0},
      {u"missing", FALSE, ERROR_PATH_NOT_FOUND},
      {u"link", FALSE, ERROR_CANT_RESOLVE_FILENAME},
      {u"link\\made", TRUE, ERROR_CANT_RESOLVE_FILENAME},
      {u"plain.txt\\x", TRUE, ERROR_CANT_RESOLVE_FILENAME},
      {u"real\\..\\link", FALSE, ERROR_INVALID_NAME},
      {u"..", FALSE, ERROR_INVALID_NAME},
      {u"\\abs", FALSE, ERROR_INVALID_NAME},
      {u"C:x", FALSE, ERROR_INVALID_NAME},
      {u"a\\\\b", TRUE, ERROR_INVALID_NAME},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.relative ? qkplat::Utf16ToUtf8(r.relative) : "null");
    SetLastError(0);
    HANDLE h = QkPlat_OpenFolderBeneath(Root().c_str(), r.relative, r.create);
    if (r.error == 0) {
      EXPECT_NE(h, INVALID_HANDLE_VALUE);
      CloseHandle(h);
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), r.error);
    }
  }
  EXPECT_TRUE(fs::is_directory(Host("root/real/new/newer")));
  EXPECT_FALSE(fs::exists(outside_ + "/made"));
  // The root is the caller's: it is made when asked, links in it are followed.
  HANDLE h = QkPlat_OpenFolderBeneath(Path("root/link").c_str(), nullptr, FALSE);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  h = QkPlat_OpenFolderBeneath(Path("made/here").c_str(), u"and\\below", TRUE);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(fs::is_directory(Host("made/here/and/below")));
}

TEST_F(Beneath, FilesInTheFolderActOnLinksThemselves) {
  HANDLE folder = QkPlat_OpenFolderBeneath(Root().c_str(), nullptr, FALSE);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  // A new file never opens what is there, a link least of all.
  EXPECT_EQ(QkPlat_CreateFileIn(folder, u"file.lnk", GENERIC_WRITE, 0, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(QkPlat_CreateFileIn(folder, u"real\\x", GENERIC_WRITE, 0, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  HANDLE f = QkPlat_CreateFileIn(folder, u"new.tmp", GENERIC_WRITE, 0, 0);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(f, "new", 3, &n, nullptr));
  // Taken by another handle without sharing: neither renamed nor deleted.
  EXPECT_FALSE(QkPlat_MoveFileIn(folder, u"new.tmp", u"other.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(QkPlat_SetFileAttributesByHandle(f, FILE_ATTRIBUTE_READONLY));
  CloseHandle(f);
  EXPECT_EQ(QkPlat_GetFileAttributesIn(folder, u"new.tmp"), DWORD(FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(QkPlat_GetFileAttributesIn(folder, u"file.lnk"), DWORD(FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_EQ(QkPlat_GetFileAttributesIn(folder, u"none"), INVALID_FILE_ATTRIBUTES);
  // Renaming onto a link replaces the link; without the flag nothing is replaced; a folder never.
  EXPECT_FALSE(QkPlat_MoveFileIn(folder, u"new.tmp", u"file.lnk", 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(QkPlat_MoveFileIn(folder, u"new.tmp", u"real", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(QkPlat_MoveFileIn(folder, u"new.tmp", u"file.lnk", MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(fs::is_symlink(Host("root/file.lnk")));
  EXPECT_EQ(Read("root/file.lnk"), "new");
  std::ifstream target(outside_ + "/target.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "outside");
  // A read-only file is replaced too; deleting a link deletes the link.
  chmod(Host("root/plain.txt").c_str(), 0444);
  fs::create_symlink(outside_ + "/target.txt", Host("root/second.lnk"));
  EXPECT_TRUE(QkPlat_MoveFileIn(folder, u"file.lnk", u"plain.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Read("root/plain.txt"), "new");
  EXPECT_TRUE(QkPlat_DeleteFileIn(folder, u"second.lnk"));
  EXPECT_FALSE(fs::exists(Host("root/second.lnk")));
  EXPECT_TRUE(fs::exists(outside_ + "/target.txt"));
  EXPECT_FALSE(QkPlat_DeleteFileIn(folder, u"real"));
  EXPECT_FALSE(QkPlat_MoveFileIn(nullptr, u"a", u"b", 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(folder);
}

}  // namespace
