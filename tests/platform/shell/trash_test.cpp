// The desktop trash: records read and items restored by python3 from the trash layout alone.
#include <sys/stat.h>

#include <cstdio>

#include "platform/files/file_fixture.h"

namespace {

// Returns what the command prints to standard output, or an empty string if it cannot be started.
// The exit status is dropped, so a failing command shows up only through its missing output.
std::string RunText(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  return out;
}

// Every trash entry as "<entry>|<decoded original path>|<date ok>" lines, sorted by entry; with
// `restore`, each item is moved back to its original path first.
std::string ReadTrash(const std::string& trash, bool restore) {
  // RawConfigParser leaves `%` alone, which the percent-encoded paths need, and `optionxform =
  // str` keeps the case of the keys. When restoring, the item is moved out of files/ before its
  // record in info/ is deleted.
  std::string script =
      "import configparser, os, re, sys, urllib.parse\n"
      "t = sys.argv[1]\n"
      "for n in sorted(os.listdir(t + '/info')):\n"
      "  c = configparser.RawConfigParser(); c.optionxform = str\n"
      "  c.read(t + '/info/' + n, encoding='utf-8')\n"
      "  path = urllib.parse.unquote(c['Trash Info']['Path'])\n"
      "  ok = re.fullmatch(r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d', c['Trash Info']['DeletionDate']) is not None\n"
      "  entry = n[:-len('.trashinfo')]\n"
      "  if sys.argv[2] == '1':\n"
      "    os.rename(t + '/files/' + entry, path); os.remove(t + '/info/' + n)\n"
      "  print(entry + '|' + path + '|' + str(ok))\n";
  // The script goes beside the trash folder, not into it, so it cannot appear among the entries.
  std::string file = trash + "/../read_trash.py";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before python3 reads it.
  std::ofstream(file) << script;
  // The quotes hold paths with spaces together; the paths themselves must not contain a single
  // quote.
  return RunText("/usr/bin/python3 '" + file + "' '" + trash + "' " + (restore ? "1" : "0"));
}

// Points XDG_DATA_HOME into the test's folder, so that the trash used is data/Trash there and not
// the user's own. The earlier value, or its absence, is put back afterwards.
class Trash : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    const char* old = getenv("XDG_DATA_HOME");
    if (old) old_ = old;
    had_ = old != nullptr;
    setenv("XDG_DATA_HOME", Host("data").c_str(), 1);
  }
  void TearDown() override {
    if (had_) setenv("XDG_DATA_HOME", old_.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    FileTest::TearDown();
  }
  std::string old_;
  bool had_ = false;
};

}  // namespace

TEST_F(Trash, ItemsGoWithRecordsThatRestoreThem) {
  mkdir(Host("media").c_str(), 0700);
  mkdir(Host("media/Beats 100%").c_str(), 0700);
  Write("media/Beats 100%/kick.wav", "kick");
  Write("media/take one.wav", "first");
  // Its name ends in the name of a trashed file, and it must stay where it is.
  Write("media/sub take one.wav", "x");
  mkdir(Host("other").c_str(), 0700);
  Write("other/take one.wav", "second");

  WCHAR entry[64];
  ASSERT_TRUE(QkPlat_MoveToTrash(Path("media/take one.wav").c_str(), entry, 64));
  EXPECT_EQ(U8(entry), "take one.wav");
  // The same name again: a second entry, the first one untouched.
  ASSERT_TRUE(QkPlat_MoveToTrash(Path("other/take one.wav").c_str(), entry, 64));
  // The number goes before the extension, so the entry keeps its file type.
  EXPECT_EQ(U8(entry), "take one.2.wav");
  // A caller that does not need the entry name passes no buffer. This folder's name has a space
  // and a `%`, both of which the record must carry through its encoding.
  ASSERT_TRUE(QkPlat_MoveToTrash(Path("media/Beats 100%").c_str(), nullptr, 0));
  EXPECT_FALSE(Exists("media/take one.wav"));
  EXPECT_FALSE(Exists("media/Beats 100%"));
  EXPECT_TRUE(Exists("media/sub take one.wav"));

  std::string trash = Host("data/Trash");
  struct stat st {};
  ASSERT_EQ(stat(trash.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Read("data/Trash/files/take one.2.wav"), "second");
  // The order is by byte value: `B` sorts before `t`, and `2` before `w`, so the second file
  // trashed is listed ahead of the first.
  EXPECT_EQ(ReadTrash(trash, false), "Beats 100%|" + Host("media/Beats 100%") + "|True\n" +  //
                                         "take one.2.wav|" + Host("other/take one.wav") + "|True\n" +
                                         "take one.wav|" + Host("media/take one.wav") + "|True\n");
  ReadTrash(trash, true);
  EXPECT_EQ(Read("media/take one.wav"), "first");
  EXPECT_EQ(Read("other/take one.wav"), "second");
  EXPECT_EQ(Read("media/Beats 100%/kick.wav"), "kick");
}

TEST_F(Trash, MissingItemsAndTheTrashItselfAreRefused) {
  // Clears any earlier error, so the code checked below must come from the refused move.
  SetLastError(0);
  EXPECT_FALSE(QkPlat_MoveToTrash(Path("nothing.wav").c_str(), nullptr, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(QkPlat_MoveToTrash(Path("no/where.wav").c_str(), nullptr, 0));
  EXPECT_FALSE(QkPlat_MoveToTrash(Path("..").c_str(), nullptr, 0));
  // A folder that holds the trash cannot go into it.
  mkdir(Host("data").c_str(), 0700);
  // The trash is at data/Trash, so this would move a folder into its own descendant.
  EXPECT_FALSE(QkPlat_MoveToTrash(Path("data").c_str(), nullptr, 0));
  EXPECT_TRUE(Exists("data"));
  // A record left behind by one of the refused calls would print a line here.
  EXPECT_EQ(ReadTrash(Host("data/Trash"), false), "");
}
