// Log files: line format, masks, the message limit, CR LF line ends, roll-over, and the debug
// line to a file named in WIN.INI.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/qklog.h"
#include "test_text.h"

namespace {

// Whole-text match where '#' in the pattern stands for any digit.
bool Matches(const std::string& text, const std::string& pattern) {
  // Equal length comes first because the loop indexes both strings with the same i.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '#' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != pattern[i]) return false;
  }
  return true;
}

// Takes 21 characters with the blanks at both ends; the digits are left open because the clock
// differs on each run.
const std::string kStamp = " ####-##-## ##:##:## ";

// Gives each test a directory of its own, so log files, rolled-over copies and profile settings
// from one test can't reach another.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/qklog_" + std::to_string(getpid()) + "_XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern holds the real directory name
    // only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/test.log";
    wpath_ = qktest::Utf8ToUtf16(path_);
  }
  void TearDown() override {
    // With an error code remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static std::string Read(const std::string& path) {
    // Binary mode keeps CR LF as written, and a file that cannot be opened reads as an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_, path_;
  std::u16string wpath_;
};

TEST_F(LogTest, WriteBeforeInitAndAfterShutdownFails) {
  CLog log;
  EXPECT_EQ(log.Write(CLog::LOG_ERROR, nullptr, 0, u"x"), QK_E_INITFAILED);
  EXPECT_EQ(log.Init(nullptr, 1, 0, 0), E_INVALIDARG);
  EXPECT_EQ(log.Init(wpath_.c_str(), 0, 0, 0), E_INVALIDARG);
  EXPECT_EQ(log.Init(qktest::Utf8ToUtf16(dir_ + "/no/such/folder.log").c_str(), 1, 0, 0), QK_E_FILEOPEN);
  // A failed Init, whether from a bad argument or a missing folder, leaves the log closed, so
  // Write still fails as before the first Init.
  EXPECT_EQ(log.Write(CLog::LOG_ERROR, nullptr, 0, u"x"), QK_E_INITFAILED);
  ASSERT_EQ(log.Init(wpath_.c_str(), CLog::LOG_ERROR, 0, 0), S_OK);
  EXPECT_EQ(std::u16string(log.GetLogFileName()), wpath_);
  EXPECT_EQ(log.Write(CLog::LOG_ERROR, nullptr, 0, u"one %d", 1), S_OK);
  log.Shutdown();
  EXPECT_EQ(log.Write(CLog::LOG_ERROR, nullptr, 0, u"two"), QK_E_INITFAILED);
  EXPECT_EQ(Read(path_), "ERR one 1\r\n");
}

TEST_F(LogTest, LevelNamesMasksTimeStampAndSource) {
  CLog log;
  ASSERT_EQ(log.Init(wpath_.c_str(), 0x10007, 0, 0), S_OK);
  // A level outside the mask is skipped, yet the call returns S_OK; callers can't tell from the
  // result whether a line was written.
  EXPECT_EQ(log.Write(CLog::LOG_DEBUG, nullptr, 0, u"hidden"), S_OK);
  EXPECT_EQ(log.Write(CLog::LOG_ERROR, nullptr, 0, u"e"), S_OK);
  log.Shutdown();
  EXPECT_TRUE(Matches(Read(path_), "ERR " + kStamp + "e\r\n")) << Read(path_);

  // Removing the file makes the text below come from the second Init alone, which also shows that
  // one CLog can be opened again after Shutdown.
  std::filesystem::remove(path_);
  ASSERT_EQ(log.Init(wpath_.c_str(), 0x10010 | 32 | CLog::LOG_SOURCE | CLog::LOG_WARNING, 0, _SH_DENYWR), S_OK);
  EXPECT_EQ(log.Write(CLog::LOG_PLAIN, u"C:\\src\\engine\\mixer.cpp", 42, u"plain"), S_OK);
  EXPECT_EQ(log.Write(32, u"a/b.cpp", 7, u"%s=%d", u"v", 3), S_OK);
  EXPECT_EQ(log.Write(CLog::LOG_WARNING, nullptr, 5, u"w"), S_OK);
  log.Shutdown();
  std::string text = Read(path_);
  EXPECT_TRUE(Matches(text, kStamp + "      mixer.cpp(  42): plain\r\n" + "????" + kStamp +
                                "          b.cpp(   7): v=3\r\n" + "WARN" + kStamp + "               (   5): w\r\n"))
      << text;
}

TEST_F(LogTest, LongMessageIsCutTo1022Characters) {
  CLog log;
  ASSERT_EQ(log.Init(wpath_.c_str(), CLog::LOG_PLAIN, 0, 0), S_OK);
  std::u16string message(2000, u'm');
  // Index 1021 is the 1022nd character, the last one kept, so L must appear and X must not.
  message[1021] = u'L';
  message[1022] = u'X';
  EXPECT_EQ(log.Write(CLog::LOG_PLAIN, nullptr, 0, u"%s", message.c_str()), S_OK);
  EXPECT_EQ(log.Write(CLog::LOG_PLAIN, nullptr, 0, u"bad %n format"), S_OK);  // written empty
  log.Shutdown();
  std::string text = Read(path_);
  // 1022 characters and their CR LF, then only CR LF for the rejected format. The plain level adds
  // no name, so nothing else counts.
  ASSERT_EQ(text.size(), 1022u + 2 + 2);
  EXPECT_EQ(text.substr(1020, 6), "mL\r\n\r\n");
}

TEST_F(LogTest, RollsOverAtTheSizeLimit) {
  // An older rolled-over file exists beforehand, so the test also shows that the next roll-over
  // replaces it.
  std::string previous = path_ + ".previous";
  { std::ofstream(previous) << "older"; }
  CLog log;
  ASSERT_EQ(log.Init(wpath_.c_str(), CLog::LOG_INFO, 1000, 0), S_OK);
  std::u16string line(98, u'a');  // "INFO" + 98 + CR LF = 104 bytes a line
  for (int i = 0; i < 10; ++i) ASSERT_EQ(log.Write(CLog::LOG_INFO, nullptr, 0, u"%s", line.c_str()), S_OK);
  // After nine lines the file has 936 bytes, still below 1000, so the tenth is written whole and
  // takes it to 1040. The next call finds the limit passed and rolls over first.
  EXPECT_EQ(std::filesystem::file_size(path_), 1040u);  // the check runs before a line
  ASSERT_EQ(log.Write(CLog::LOG_INFO, nullptr, 0, u"next"), S_OK);
  log.Shutdown();
  EXPECT_EQ(std::filesystem::file_size(previous), 1040u);
  EXPECT_EQ(Read(path_), "INFOnext\r\n");

  // A roll-over that cannot open the new file disables the log.
  ASSERT_EQ(log.Init(wpath_.c_str(), CLog::LOG_INFO, 1, 0), S_OK);
  std::filesystem::remove(previous);
  std::filesystem::create_directory(previous);
  std::filesystem::create_directory(previous + "/x");  // the rename cannot replace it
  // Without write permission on the directory, no file in it can be renamed or created.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  HRESULT hr = log.Write(CLog::LOG_INFO, nullptr, 0, u"lost");
  // Restored before the checks, so that TearDown can delete the directory whatever they find.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  // Root is not held back by permission bits, so the failure can be expected only for other users.
  if (geteuid() != 0) {
    EXPECT_EQ(hr, QK_E_FILEOPEN);
    EXPECT_EQ(log.Write(CLog::LOG_INFO, nullptr, 0, u"x"), QK_E_INITFAILED);
  }
  log.Shutdown();
}

TEST_F(LogTest, ThreadsWriteWholeLines) {
  CLog log;
  ASSERT_EQ(log.Init(wpath_.c_str(), CLog::LOG_INFO, 0, 0), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      // The width must stay fixed: 4 for the level, 6 for a number like "0-000-", 10 digits and CR
      // LF make 22 bytes. Ten threads or a thousand rounds are the limit of this pattern.
      for (int i = 0; i < 200; ++i) log.Write(CLog::LOG_INFO, nullptr, 0, u"%d-%03d-%s", t, i, u"0123456789");
    });
  for (auto& th : threads) th.join();
  log.Shutdown();
  std::string text = Read(path_);
  size_t lines = 0;
  // Stepping by 22 bytes finds any line broken up by another thread, while the order of the lines
  // is left open.
  for (size_t pos = 0; pos < text.size(); pos += 22, ++lines)
    ASSERT_TRUE(Matches(text.substr(pos, 22), "INFO#-###-0123456789\r\n")) << pos;
  EXPECT_EQ(lines, 800u);
}

TEST_F(LogTest, DebugStringGoesToTheFileOfWinIni) {
  // Set before the profile entry is written, so that the entry and the later lookup use the test's
  // own directory.
  setenv("QK_REGISTRY_DIR", dir_.c_str(), 1);
  std::string target = dir_ + "/debug.txt";
  { std::ofstream(target) << "0123456789abcdef"; }  // writing starts at the beginning
  ASSERT_TRUE(WriteProfileStringW(u"Debug", u"LogToFilePath", qktest::Utf8ToUtf16(target).c_str()));
  // With 0 as the last argument nothing goes to the file and the result is false; the calls with 2
  // write to it.
  EXPECT_FALSE(QkDebugString(u"screen", TRUE, 0));
  EXPECT_TRUE(QkDebugString(u"caf\u00e9", TRUE, 2));
  EXPECT_TRUE(QkDebugString(u"x", FALSE, 2));
  std::u16string longText(1000, u'z');
  EXPECT_TRUE(QkDebugString(longText.c_str(), TRUE, 2));
  qk::CloseDebugTarget();  // the next test names another file
  unsetenv("QK_REGISTRY_DIR");
  std::string text = Read(target);
  // "café" takes one byte a character, so with CR LF it makes 6; "x" has no line end; the 1000
  // characters are cut to 637 and still get their CR LF. These 646 bytes cover all 16 old ones.
  ASSERT_EQ(text.size(), 6u + 1 + 637 + 2);
  EXPECT_EQ(text.substr(0, 8), "caf\xe9\r\nxz");
  EXPECT_EQ(text.substr(text.size() - 3), "z\r\n");
}

}  // namespace
