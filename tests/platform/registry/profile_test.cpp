// Profile files: encodings, rewriting that keeps what it doesn't change, listings and truncation.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "platform/core/qkplat_internal.h"
#include "platform/qkwin.h"
#include "platform/registry/reg_tempdir.h"

namespace {

using Profile = RegistryFolderTest;

std::u16string Get(const char16_t* section, const char16_t* key, const char16_t* file, const char16_t* def = u"?") {
  WCHAR buf[128];
  DWORD n = GetPrivateProfileStringW(section, key, def, buf, 128, file);
  return std::u16string(buf, n);
}

std::string Utf16(std::u16string_view s, bool littleEndian) {
  std::string out;
  for (char16_t c : s) {
    char lo = char(c & 0xFF), hi = char(c >> 8);
    out += littleEndian ? lo : hi;
    out += littleEndian ? hi : lo;
  }
  return out;
}

// A returned list "a\0b\0\0" as {"a", "b"}.
std::vector<std::u16string> List(const WCHAR* buf, DWORD n) {
  std::vector<std::u16string> out;
  std::u16string all(buf, n);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(u'\0', start);
    if (end == std::u16string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST_F(Profile, ReadsAndRewritesEachEncoding) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string appended;  // how the new entry "New=\u00e9" must look in the rewritten file
  } cases[] = {
      {"utf16le", "\xFF\xFE" + Utf16(u"[S]\r\nK=\u00e9 \u20ac\r\n", true), Utf16(u"New=\u00e9\r\n", true)},
      {"utf16be", "\xFE\xFF" + Utf16(u"[S]\nK=\u00e9 \u20ac\n", false), Utf16(u"New=\u00e9\n", false)},
      {"utf8bom", "\xEF\xBB\xBF[S]\r\nK=\xC3\xA9 \xE2\x82\xAC\r\n", "New=\xC3\xA9\r\n"},
      {"utf8", "[S]\nK=\xC3\xA9 \xE2\x82\xAC\n", "New=\xC3\xA9\n"},
      {"ansi", "[S]\r\nK=\xE9 \x80\r\n", "New=\xE9\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = std::string(c.name) + ".ini";
    WriteFile(file, c.bytes);
    std::u16string name = qkplat::Utf8ToUtf16(file);
    EXPECT_EQ(Get(u"S", u"K", name.c_str()), u"\u00e9 \u20ac");
    ASSERT_TRUE(WritePrivateProfileStringW(u"s", u"New", u"\u00e9", name.c_str()));
    EXPECT_EQ(ReadFile(file), c.bytes + c.appended);
    EXPECT_EQ(Get(u"S", u"new", name.c_str()), u"\u00e9");
  }
}

TEST_F(Profile, RewriteKeepsCommentsAndOtherLines) {
  const char16_t* ini = u"keep.ini";
  WriteFile("keep.ini",
            "; header comment\r\n"
            "loose line before any section\r\n"
            "[First]\r\n"
            "; about a\r\n"
            "a = 1\r\n"
            "b=2\r\n"
            "odd line without equals\r\n"
            "\r\n"
            "[Second]\r\n"
            "x=y\r\n");
  ASSERT_TRUE(WritePrivateProfileStringW(u"first", u"A", u"one", ini));     // changed in place
  ASSERT_TRUE(WritePrivateProfileStringW(u"First", u"c", u"3", ini));       // after the last line, before the blank
  ASSERT_TRUE(WritePrivateProfileStringW(u"Third", u"z", u"26", ini));      // a new section at the end
  ASSERT_TRUE(WritePrivateProfileStringW(u"First", u"b", nullptr, ini));    // a key deleted
  ASSERT_TRUE(WritePrivateProfileStringW(u"SECOND", nullptr, nullptr, ini));  // a section deleted
  ASSERT_TRUE(WritePrivateProfileStringW(u"None", u"k", nullptr, ini));     // nothing to delete
  EXPECT_EQ(ReadFile("keep.ini"),
            "; header comment\r\n"
            "loose line before any section\r\n"
            "[First]\r\n"
            "; about a\r\n"
            "a=one\r\n"
            "odd line without equals\r\n"
            "c=3\r\n"
            "\r\n"
            "[Third]\r\n"
            "z=26\r\n");
  EXPECT_EQ(Get(u"first", u"ODD LINE WITHOUT EQUALS", ini), u"");
  EXPECT_EQ(Get(u"Second", u"x", ini), u"?");

  // Deleting from a file that doesn't exist creates nothing; a new file is UTF-8 with CR LF.
  EXPECT_TRUE(WritePrivateProfileStringW(u"S", nullptr, nullptr, u"absent.ini"));
  EXPECT_FALSE(Exists("absent.ini"));
  ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"k", u"\u20ac", u"new.ini"));
  EXPECT_EQ(ReadFile("new.ini"), "[S]\r\nk=\xE2\x82\xAC\r\n");
}

TEST_F(Profile, ValuesDefaultsAndNumbers) {
  WriteFile("v.ini",
            "[V]\n"
            "quoted=\"  spaced  \"\n"
            "single='x'\n"
            "half=\"open\n"
            "padded =   text with blanks   \n"
            "n1=42\n"
            "n2= -7\n"
            "n3=12abc\n"
            "n4=abc\n"
            "n5=\n"
            "n6=+5\n");
  const char16_t* ini = u"v.ini";
  EXPECT_EQ(Get(u"V", u"quoted", ini), u"  spaced  ");
  EXPECT_EQ(Get(u"V", u"single", ini), u"x");
  EXPECT_EQ(Get(u"V", u"half", ini), u"\"open");
  EXPECT_EQ(Get(u"v", u"PADDED", ini), u"text with blanks");
  EXPECT_EQ(Get(u"V", u"missing", ini, u"dflt  "), u"dflt");  // trailing blanks of the default go
  EXPECT_EQ(Get(u"V", u"missing", ini, nullptr), u"");
  EXPECT_EQ(Get(u"V", u"n1", u"no-such-file.ini", u"d"), u"d");

  struct {
    const char16_t* key;
    UINT expected;
  } numbers[] = {{u"n1", 42}, {u"n2", (UINT)-7}, {u"n3", 12}, {u"n4", 0}, {u"n5", 99}, {u"n6", 5}, {u"none", 99}};
  for (const auto& n : numbers) EXPECT_EQ(GetPrivateProfileIntW(u"V", n.key, 99, ini), n.expected);
}

// Blanks around a section or key name are not part of it, in the file as from a caller: a name
// written with them reads back, and reaches the same entry as the name without them.
TEST_F(Profile, BlanksAroundNamesAreNotPartOfThem) {
  const char16_t* ini = u"b.ini";
  ASSERT_TRUE(WritePrivateProfileStringW(u"abc\t", u" key ", u"v", ini));
  EXPECT_EQ(Get(u"abc\t", u" key ", ini), u"v");
  EXPECT_EQ(Get(u"abc", u"key", ini), u"v");
  ASSERT_TRUE(WritePrivateProfileStringW(u" abc", u"key\t", u"w", ini));
  EXPECT_EQ(ReadFile("b.ini"), "[abc]\r\nkey=w\r\n");
  ASSERT_TRUE(WritePrivateProfileSectionW(u"abc ", u"x=1\0", ini));
  EXPECT_EQ(Get(u"\tabc", u"x", ini), u"1");
}

TEST_F(Profile, ListingsAndTruncation) {
  WriteFile("l.ini",
            "[One]\n"
            "alpha=abcdef\n"
            "beta=2\n"
            "ALPHA=duplicate\n"
            "[Two]\n"
            "[one]\n"
            "gamma=3\n");
  const char16_t* ini = u"l.ini";
  WCHAR buf[64];
  DWORD n = GetPrivateProfileStringW(nullptr, u"ignored", nullptr, buf, 64, ini);
  EXPECT_EQ(n, 8u);  // "One\0Two\0" and one more terminator
  EXPECT_EQ(List(buf, n), (std::vector<std::u16string>{u"One", u"Two"}));
  EXPECT_EQ(buf[8], 0);
  n = GetPrivateProfileSectionNamesW(buf, 64, ini);
  EXPECT_EQ(List(buf, n), (std::vector<std::u16string>{u"One", u"Two"}));
  n = GetPrivateProfileStringW(u"ONE", nullptr, nullptr, buf, 64, ini);
  EXPECT_EQ(List(buf, n), (std::vector<std::u16string>{u"alpha", u"beta"}));
  EXPECT_EQ(Get(u"one", u"alpha", ini), u"abcdef");  // the first one counts
  n = GetPrivateProfileSectionW(u"one", buf, 64, ini);
  EXPECT_EQ(List(buf, n), (std::vector<std::u16string>{u"alpha=abcdef", u"beta=2", u"ALPHA=duplicate"}));

  // An empty list is two terminators.
  buf[0] = buf[1] = u'x';
  EXPECT_EQ(GetPrivateProfileStringW(u"Two", nullptr, nullptr, buf, 64, ini), 0u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0);

  // A value cut to the buffer returns size - 1; a list cut returns size - 2 and ends with two
  // terminators. Exact fits are not cut.
  EXPECT_EQ(GetPrivateProfileStringW(u"One", u"alpha", nullptr, buf, 4, ini), 3u);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_EQ(GetPrivateProfileStringW(u"One", u"alpha", nullptr, buf, 7, ini), 6u);
  EXPECT_EQ(GetPrivateProfileStringW(u"One", u"missing", u"defaultvalue", buf, 5, ini), 4u);
  EXPECT_EQ(std::u16string(buf), u"defa");
  struct {
    DWORD size;
    DWORD expected;
    std::u16string content;
  } lists[] = {
      {9, 8, std::u16string(u"One\0Two\0\0", 9)},
      {8, 6, std::u16string(u"One\0Tw\0\0", 8)},
      {5, 3, std::u16string(u"One\0\0", 5)},
      {2, 0, std::u16string(u"\0\0", 2)},
      {1, 0, std::u16string(u"\0", 1)},
  };
  for (const auto& l : lists) {
    std::u16string out(l.size, u'x');
    EXPECT_EQ(GetPrivateProfileSectionNamesW(out.data(), l.size, ini), l.expected) << l.size;
    EXPECT_EQ(out, l.content) << l.size;
  }
  EXPECT_EQ(GetPrivateProfileSectionW(u"One", buf, 10, ini), 8u);
  EXPECT_EQ(std::u16string(buf, 10), std::u16string(u"alpha=ab\0\0", 10));
}

TEST_F(Profile, WriteSectionAndRefusedInput) {
  const char16_t* ini = u"s.ini";
  WriteFile("s.ini", "[A]\r\n; note\r\nold=1\r\n\r\n[B]\r\nb=1\r\n");
  ASSERT_TRUE(WritePrivateProfileSectionW(u"a", u"k1=v1\0k2=v2\0", ini));
  ASSERT_TRUE(WritePrivateProfileSectionW(u"C", u"c=3\0", ini));
  EXPECT_EQ(ReadFile("s.ini"), "[A]\r\nk1=v1\r\nk2=v2\r\n\r\n[B]\r\nb=1\r\n[C]\r\nc=3\r\n");

  // Line breaks would change the file's structure.
  EXPECT_FALSE(WritePrivateProfileStringW(u"A", u"k1", u"x\r\n[Evil]", ini));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WritePrivateProfileStringW(u"A\n", u"k", u"v", ini));
  EXPECT_FALSE(WritePrivateProfileSectionW(u"A", u"k=\nv\0", ini));
  EXPECT_FALSE(WritePrivateProfileStringW(nullptr, u"k", u"v", ini));
  EXPECT_TRUE(WritePrivateProfileStringW(nullptr, nullptr, nullptr, ini));
  EXPECT_EQ(Get(u"A", u"k1", ini), u"v1");

  // A folder that doesn't exist is an error, not a crash or a file elsewhere.
  std::u16string missing = qkplat::Utf8ToUtf16(Path("no/such/folder/x.ini"));
  EXPECT_FALSE(WritePrivateProfileStringW(u"A", u"k", u"v", missing.c_str()));
}

TEST_F(Profile, WinIniAndPaths) {
  ASSERT_TRUE(WriteProfileStringW(u"Debug", u"EnableAlignmentFaultExceptions", u"1"));
  EXPECT_TRUE(Exists("win.ini"));
  EXPECT_EQ(GetProfileIntW(u"DEBUG", u"enablealignmentfaultexceptions", 0), 1u);
  WCHAR buf[16];
  EXPECT_EQ(GetProfileStringW(u"Debug", u"LogToFilePath", u"COM1", buf, 16), 4u);
  EXPECT_EQ(std::u16string(buf), u"COM1");

  // A name with a folder is a path of its own; a bare name lives in the registry folder.
  std::u16string full = qkplat::FromNativePath(Path("sub.ini"));  // "C:\tmp\..."
  ASSERT_TRUE(WritePrivateProfileStringW(u"P", u"k", u"v", full.c_str()));
  EXPECT_EQ(Get(u"P", u"k", u"sub.ini"), u"v");
}

TEST_F(Profile, ConcurrentWritersLoseNothing) {
  const char16_t* ini = u"race.ini";
  auto writer = [&](char16_t letter) {
    for (int i = 0; i < 50; ++i) {
      std::u16string key(1, letter);
      for (char c : std::to_string(i)) key += char16_t(c);
      EXPECT_TRUE(WritePrivateProfileStringW(u"Race", key.c_str(), u"1", ini));
    }
  };
  std::thread a(writer, u'a'), b(writer, u'b');
  a.join();
  b.join();
  std::vector<WCHAR> buf(4096);
  DWORD n = GetPrivateProfileStringW(u"Race", nullptr, nullptr, buf.data(), (DWORD)buf.size(), ini);
  EXPECT_EQ(List(buf.data(), n).size(), 100u);
}

QK_TEST_CHILD(profile_writer) {  // letter, count
  if (argc != 2) return 10;
  for (int i = 0; i < atoi(argv[1]); ++i) {
    std::u16string key = qkplat::Utf8ToUtf16(argv[0] + std::to_string(i));
    if (!WritePrivateProfileStringW(u"Race", key.c_str(), u"1", u"race4.ini")) return 1;
  }
  return 0;
}

// Writers in several processes wait for each other's lock: none fails, nothing is lost.
TEST_F(Profile, WritersInFourProcessesLoseNothing) {
  // Every write is flushed to disk: in a memory-backed folder, where there is one, the test stays
  // quick (the locking is the same).
  std::string shm = "/dev/shm/qkprofile_" + std::to_string(getpid()) + "_XXXXXX";
  const bool inMemory = access("/dev/shm", W_OK) == 0 && mkdtemp(shm.data()) != nullptr;
  if (inMemory) setenv("QK_REGISTRY_DIR", shm.c_str(), 1);
  const char* letters[] = {"a", "b", "c", "d"};
  std::vector<int> pids;
  for (const char* letter : letters) pids.push_back(QkSpawnChild("profile_writer", {letter, "500"}));
  for (int pid : pids) EXPECT_EQ(QkWaitChild(pid, 120000), 0);
  std::vector<WCHAR> buf(65536);
  DWORD n = GetPrivateProfileStringW(u"Race", nullptr, nullptr, buf.data(), (DWORD)buf.size(), u"race4.ini");
  EXPECT_EQ(List(buf.data(), n).size(), 2000u);
  EXPECT_EQ(GetPrivateProfileIntW(u"Race", u"d499", 0, u"race4.ini"), 1u);
  if (inMemory) {
    std::error_code ec;
    std::filesystem::remove_all(shm, ec);
    setenv("QK_REGISTRY_DIR", dir_.c_str(), 1);
  }
}

// A read-only file is not replaced; a file reached through a symbolic link is rewritten in place
// of its target, keeping its mode, and the link stays.
TEST_F(Profile, ReadOnlyFilesAndLinks) {
  WriteFile("ro.ini", "[A]\r\nk=1\r\n");
  chmod(Path("ro.ini").c_str(), 0444);
  SetLastError(0);
  EXPECT_FALSE(WritePrivateProfileStringW(u"A", u"k", u"2", u"ro.ini"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(WritePrivateProfileStringW(u"A", u"k", nullptr, u"ro.ini"));
  EXPECT_EQ(ReadFile("ro.ini"), "[A]\r\nk=1\r\n");

  WriteFile("target.ini", "[A]\r\nk=1\r\n");
  chmod(Path("target.ini").c_str(), 0600);
  ASSERT_EQ(symlink("target.ini", Path("link.ini").c_str()), 0);
  ASSERT_TRUE(WritePrivateProfileStringW(u"A", u"k", u"2", u"link.ini"));
  struct stat st {};
  ASSERT_EQ(lstat(Path("link.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(Path("target.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile("target.ini"), "[A]\r\nk=2\r\n");
}

}  // namespace
