// Long, full, temporary and module paths, on a folder of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/qkpath.h"
#include "test_text.h"

namespace {

std::string FsU8(const WCHAR* s) { return qktest::Utf16ToUtf8(s); }

class PathFiles : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test runs going on at the same time from sharing
  // files. host_ holds the native form for std::filesystem, dir_ and file_ the UTF-16 form that
  // the path functions take. The "sub" folder has to exist, since the tests below walk through it
  // with "..".
  void SetUp() override {
    host_ = std::filesystem::temp_directory_path() / ("qk_path_" + std::to_string(getpid()));
    std::filesystem::create_directories(host_ / "sub");
    std::ofstream(host_ / "file.wav") << "x";
    dir_ = qktest::FromNativePath(host_.string());
    file_ = dir_ + u"\\file.wav";
  }
  void TearDown() override { std::filesystem::remove_all(host_); }

  std::filesystem::path host_;
  std::u16string dir_, file_;
};

}  // namespace

TEST_F(PathFiles, LongPathOrTheGivenPath) {
  WCHAR out[MAX_PATH];
  EXPECT_EQ(QkGetLongPathName(file_.c_str(), out, MAX_PATH), file_.size());
  EXPECT_EQ(std::u16string(out), file_);
  // Missing: the system's 0, the path copied.
  std::u16string missing = dir_ + u"\\none.wav";
  EXPECT_EQ(QkGetLongPathName(missing.c_str(), out, MAX_PATH), 0u);
  EXPECT_EQ(std::u16string(out), missing);
  // Too small: the size needed, the path cut.
  WCHAR small[6];
  // On success the result counts the characters without the terminator, but when the buffer is too
  // small it counts the terminator too, so a caller can tell the two apart by comparing with the
  // size it passed. Six units hold five characters and the terminator.
  EXPECT_EQ(QkGetLongPathName(file_.c_str(), small, 6), file_.size() + 1);
  EXPECT_EQ(std::u16string(small), file_.substr(0, 5));
  // The same buffer is left as it is.
  WCHAR same[MAX_PATH];
  qkwcscpy(same, missing.c_str());
  EXPECT_EQ(QkGetLongPathName(same, same, MAX_PATH), 0u);
  EXPECT_EQ(std::u16string(same), missing);
}

TEST_F(PathFiles, FullPathAndQualify) {
  WCHAR out[MAX_PATH];
  LPWSTR name = nullptr;
  std::u16string dotted = dir_ + u"/sub/../file.wav";
  // Both the forward slashes and the "sub/.." step are resolved, so the length is that of file_
  // and not of the longer input.
  EXPECT_EQ(QkGetFullPathName(dotted.c_str(), MAX_PATH, out, &name), file_.size());
  EXPECT_EQ(std::u16string(out), file_);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(FsU8(name), "file.wav");
  EXPECT_TRUE(QkQualifyPath(dotted.c_str(), out, MAX_PATH));
  EXPECT_EQ(std::u16string(out), file_);

  // The long form needs the file: a missing one gives the system's 0.
  std::u16string missing = dir_ + u"\\sub\\..\\none.wav";
  // name still points into out from the call above, so the null check after this call shows that a
  // failure resets it.
  EXPECT_EQ(QkGetFullPathName(missing.c_str(), MAX_PATH, out, &name), 0u);
  EXPECT_EQ(name, nullptr);
  EXPECT_FALSE(QkQualifyPath(missing.c_str(), out, MAX_PATH));

  WCHAR small[8];
  // Eight units cannot hold the path, so the size needed comes back. QkQualifyPath turns that
  // nonzero result into FALSE.
  EXPECT_EQ(QkGetFullPathName(dotted.c_str(), 8, small, &name), file_.size() + 1);
  EXPECT_FALSE(QkQualifyPath(dotted.c_str(), small, 8));
  EXPECT_FALSE(QkQualifyPath(dotted.c_str(), out, 0));
}

TEST_F(PathFiles, TemporaryFolder) {
  setenv("TMP", host_.c_str(), 1);
  WCHAR out[MAX_PATH];
  // One more than the folder's length, because a backslash is appended.
  EXPECT_EQ(QkGetTempPath(MAX_PATH, out), dir_.size() + 1);
  EXPECT_EQ(std::u16string(out), dir_ + u"\\");
  WCHAR small[4];
  // Too small a buffer adds two: the backslash and the terminator.
  EXPECT_EQ(QkGetTempPath(4, small), dir_.size() + 2);
  // A temporary folder that does not exist has no long form.
  setenv("TMP", (host_ / "gone").c_str(), 1);
  EXPECT_EQ(QkGetTempPath(MAX_PATH, out), 0u);
  // TMP belongs to the whole process and now names a path under a folder that TearDown deletes.
  unsetenv("TMP");
}

TEST_F(PathFiles, ModuleFolderAndFile) {
  WCHAR exe[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  ASSERT_GT(n, 0u);
  // GetModuleFileNameW returns the full buffer size when it cuts the path, so a smaller result
  // proves that exe is complete.
  ASSERT_LT(n, (DWORD)MAX_PATH);
  std::u16string exePath(exe);
  std::u16string folder = exePath.substr(0, exePath.find_last_of(u"\\/") + 1);

  WCHAR out[MAX_PATH];
  EXPECT_EQ(QkGetModuleFileName(nullptr, out, MAX_PATH), exePath.size());
  EXPECT_EQ(std::u16string(out), exePath);
  EXPECT_EQ(QkGetModulePath(nullptr, out, MAX_PATH), folder.size());
  EXPECT_EQ(std::u16string(out), folder);

  WCHAR small[5];
  EXPECT_EQ(QkGetModuleFileName(nullptr, small, 5), exePath.size() + 1);
  EXPECT_EQ(std::u16string(small), exePath.substr(0, 4));
  // The size asked for is that of the whole module path, not of the folder alone, and the buffer
  // is emptied, whereas QkGetModuleFileName leaves a cut path.
  EXPECT_EQ(QkGetModulePath(nullptr, small, 5), exePath.size() + 1);
  EXPECT_EQ(small[0], 0);
}
