// C library streams, removing, renaming, splitting and joining paths.
#include <cerrno>
#include <cstring>

#include "platform/files/file_fixture.h"

TEST_F(FileTest, TextAppendModeWritesCrLfAndAnsiText) {
  std::u16string p = Path("log.txt");
  FILE* f = _wfsopen(p.c_str(), u"a+t", _SH_DENYWR);
  ASSERT_TRUE(f);
  // Returns 10, the characters of the text and its newline, counted before text mode turns the
  // newline into two bytes.
  EXPECT_EQ(qkfwprintf(f, u"%s %d\n", u"caf\u00e9 \u20ac", 42), 10);
  EXPECT_EQ(qkfputws(u"second\n", f), 0);
  fflush(f);
  // 11 bytes for the first line, its 10 characters plus the added '\r', and 8 for the second. The
  // accented letter and the euro sign take one byte each in the code page.
  EXPECT_EQ(ftell(f), 19);  // bytes in the file, line ends included
  fclose(f);
  EXPECT_EQ(Read("log.txt"), "caf\xe9 \x80 42\r\nsecond\r\n");  // code page 1252

  // Appending keeps what is there; reading gives the lines back with '\n'.
  f = _wfopen(p.c_str(), u"a+");
  ASSERT_TRUE(f);
  fputs("third\n", f);
  // C requires a seek or flush between writing and reading on one stream; here it also goes back
  // to the first line.
  fseek(f, 0, SEEK_SET);
  char line[64];
  ASSERT_TRUE(fgets(line, sizeof line, f));
  EXPECT_STREQ(line, "caf\xe9 \x80 42\n");
  fclose(f);
  EXPECT_EQ(Read("log.txt").substr(19), "third\r\n");

  // Binary mode moves bytes as they are; Ctrl-Z ends text only.
  Write("z.txt", "a\r\nb\x1a" "c");
  f = _wfopen(Path("z.txt").c_str(), u"rb");
  char buf[16] = {};
  EXPECT_EQ(fread(buf, 1, sizeof buf, f), 6u);
  fclose(f);
  f = _wfopen(Path("z.txt").c_str(), u"rt");
  // Of the six bytes 'a', '\r', '\n', 'b', 0x1A, 'c' text mode drops the '\r' and stops at 0x1A,
  // which leaves three.
  EXPECT_EQ(fread(buf, 1, sizeof buf, f), 3u);
  EXPECT_EQ(std::string(buf, 3), "a\nb");
  fclose(f);
}

TEST_F(FileTest, StreamModesSharingAndErrors) {
  std::u16string p = Path("s.bin");
  FILE* f = nullptr;
  EXPECT_EQ(_wfopen_s(&f, p.c_str(), u"rb"), ENOENT);
  EXPECT_EQ(f, nullptr);
  ASSERT_EQ(_wfopen_s(&f, p.c_str(), u"wb"), 0);
  fwrite("12345", 1, 5, f);
  // The stream denies nothing; a stream that denies writing cannot open beside a writer.
  EXPECT_EQ(_wfsopen(p.c_str(), u"rb", _SH_DENYWR), nullptr);
  EXPECT_EQ(errno, EACCES);
  FILE* r = _wfsopen(p.c_str(), u"rb", _SH_DENYNO);
  ASSERT_TRUE(r);
  fclose(r);
  fclose(f);
  // Opened only after both other streams are closed, since it shares neither reading nor writing;
  // for the same reason the plain read open after it fails.
  FILE* exclusive = _wfsopen(p.c_str(), u"r+b", _SH_DENYRW);
  ASSERT_TRUE(exclusive);
  EXPECT_EQ(_wfopen(p.c_str(), u"rb"), nullptr);
  EXPECT_EQ(errno, EACCES);
  fclose(exclusive);

  EXPECT_EQ(_wfopen(p.c_str(), u"wx"), nullptr);  // exists
  EXPECT_EQ(errno, EEXIST);
  // The file exists and errno is cleared each time, so EINVAL can only come from the mode: no
  // first letter, an unknown or second one, a repeated '+', 'b' with 't', a ccs part, 'x' on a
  // read.
  for (const char16_t* mode : {u"", u"q", u"rr", u"r++", u"rbt", u"r, ccs=UTF-8", u"rx"}) {
    errno = 0;
    EXPECT_EQ(_wfopen(p.c_str(), mode), nullptr) << U8(mode);
    EXPECT_EQ(errno, EINVAL) << U8(mode);
  }
  EXPECT_EQ(_wfsopen(p.c_str(), u"rb", 0x55), nullptr);
  EXPECT_EQ(errno, EINVAL);

  // "w" truncates, "r+" keeps, and reading and writing share one position.
  f = _wfopen(p.c_str(), u"r+b");
  fseek(f, 2, SEEK_SET);
  fputc('X', f);
  fclose(f);
  EXPECT_EQ(Read("s.bin"), "12X45");

  EXPECT_EQ(_wrename(p.c_str(), Path("t.bin").c_str()), 0);
  Write("u.bin", "u");
  // A failed rename leaves the old name in place, which the successful remove after it relies on.
  EXPECT_EQ(_wrename(Path("t.bin").c_str(), Path("u.bin").c_str()), -1);  // the new name exists
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(_wremove(Path("t.bin").c_str()), 0);
  EXPECT_EQ(_wremove(Path("t.bin").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(CLibraryPaths, SplitAndJoin) {
  WCHAR drive[_MAX_DRIVE], dir[_MAX_DIR], name[_MAX_FNAME], ext[_MAX_EXT];
  struct Case {
    const char16_t *path, *drive, *dir, *name, *ext;
  } cases[] = {
      {u"C:\\a\\b.c\\name.tar.gz", u"C:", u"\\a\\b.c\\", u"name.tar", u".gz"},
      {u"rel/dir/file", u"", u"rel/dir/", u"file", u""},
      {u"C:file.txt", u"C:", u"", u"file", u".txt"},
      {u"\\\\srv\\share\\", u"", u"\\\\srv\\share\\", u"", u""},
      {u".profile", u"", u"", u"", u".profile"},
  };
  for (const Case& c : cases) {
    // The last separator ends the folder and the last '.' after it starts the extension, so the
    // dot in "b.c" counts for nothing and ".profile" is all extension.
    ASSERT_EQ(_wsplitpath_s(c.path, drive, _MAX_DRIVE, dir, _MAX_DIR, name, _MAX_FNAME, ext, _MAX_EXT), 0);
    EXPECT_EQ(std::u16string(drive), c.drive);
    EXPECT_EQ(std::u16string(dir), c.dir);
    EXPECT_EQ(std::u16string(name), c.name);
    EXPECT_EQ(std::u16string(ext), c.ext);
  }
  // Only the parts asked for; a part too long empties them all.
  EXPECT_EQ(_wsplitpath_s(u"C:\\x\\y.z", drive, _MAX_DRIVE, dir, _MAX_DIR, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(std::u16string(dir), u"\\x\\");
  // The folder "\long\" needs 7 units with its terminator and gets 4. The drive would have fitted,
  // but comes back empty too.
  EXPECT_EQ(_wsplitpath_s(u"C:\\long\\y.z", drive, _MAX_DRIVE, dir, 4, nullptr, 0, nullptr, 0), ERANGE);
  EXPECT_EQ(drive[0], 0);
  EXPECT_EQ(dir[0], 0);
  EXPECT_EQ(_wsplitpath_s(u"x", drive, 0, nullptr, 0, nullptr, 0, nullptr, 0), EINVAL);
  EXPECT_EQ(_wsplitpath_s(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), EINVAL);

  WCHAR path[_MAX_PATH];
  ASSERT_EQ(_wmakepath_s(path, _MAX_PATH, u"C:", u"\\a\\b", u"name", u"wav"), 0);
  EXPECT_EQ(std::u16string(path), u"C:\\a\\b\\name.wav");
  // Joining adds only what is missing: the ':' after "D", but no second separator after "x/" and
  // no second '.' before "txt".
  ASSERT_EQ(_wmakepath_s(path, _MAX_PATH, u"D", u"x/", nullptr, u".txt"), 0);
  EXPECT_EQ(std::u16string(path), u"D:x/.txt");
  ASSERT_EQ(_wmakepath_s(path, _MAX_PATH, nullptr, u"\\dir", nullptr, nullptr), 0);
  EXPECT_EQ(std::u16string(path), u"\\dir\\");
  // "C:\abc\" is 7 characters and a terminator, 8 units against the 5 given.
  EXPECT_EQ(_wmakepath_s(path, 5, u"C:", u"\\abc", nullptr, nullptr), ERANGE);
  EXPECT_EQ(path[0], 0);
}
