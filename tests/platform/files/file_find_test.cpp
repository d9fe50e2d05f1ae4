// FindFirstFileW and FindNextFileW: the system's pattern rules, order, entries and errors.
#include <algorithm>
#include <vector>

#include "platform/files/file_fixture.h"

namespace {

// The names found for a pattern, in the order found (empty with the error when none).
std::vector<std::string> Find(const std::u16string& pattern, DWORD* error = nullptr) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW d{};
  HANDLE h = FindFirstFileW(pattern.c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) {
    if (error) *error = GetLastError();
    return names;
  }
  // FindFirstFileW has already filled d, so the first name is stored before the search moves on.
  do names.push_back(U8(d.cFileName));
  while (FindNextFileW(h, &d));
  // The loop ends on a failed call; the error tells a finished listing from a broken one.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  return names;
}

}  // namespace

TEST_F(FileTest, FindPatternsFollowTheSystemRules) {
  for (const char* n : {"song.wav", "SONG2.WAV", "a.b.wav", "song.wave", "readme", "take1.wav", "take.wav", ".hidden",
                        "abc", "x.txt", "wav"})
    Write(n, "");
  for (const char* n : {"odd:name", "back\\slash", "star*"}) Write(n, "");  // no system name: left out
  using V = std::vector<std::string>;
  // Vectors compare by position, so the order is tested too: ignoring case, with '.' before '2',
  // which puts song.wave ahead of SONG2.WAV. "*.*" finds names without a dot as well.
  struct Case {
    const char16_t* pattern;
    V names;
  } cases[] = {
      {u"*", {".", "..", ".hidden", "a.b.wav", "abc", "readme", "song.wav", "song.wave", "SONG2.WAV", "take.wav",
              "take1.wav", "wav", "x.txt"}},
      {u"*.*", {".", "..", ".hidden", "a.b.wav", "abc", "readme", "song.wav", "song.wave", "SONG2.WAV", "take.wav",
                "take1.wav", "wav", "x.txt"}},
      {u"*.wav", {"a.b.wav", "song.wav", "SONG2.WAV", "take.wav", "take1.wav"}},  // no case; not "wav"
      {u"*.WAV", {"a.b.wav", "song.wav", "SONG2.WAV", "take.wav", "take1.wav"}},
      {u"song.wa?", {"song.wav"}},              // '?' takes one character, not "ve"
      {u"take?.wav", {"take.wav", "take1.wav"}},  // '?' may also take none before a '.'
      {u"s?ng.wav", {"song.wav"}},
      {u"*.", {".", "..", "abc", "readme", "wav"}},  // names without extension
      {u"README", {"readme"}},
      {u"a*", {"a.b.wav", "abc"}},  // '*' not before a '.' takes dots as well
      {u"*e", {"readme", "song.wave"}},
      {u"abc.", {"abc"}},
      {u"x.txt", {"x.txt"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Find(Folder() + u"\\" + c.pattern), c.names) << U8(c.pattern);

  DWORD error = 0;
  // The folder is there but no name fits: file not found. A missing folder gives path not found,
  // as the next test shows.
  EXPECT_TRUE(Find(Folder() + u"\\nomatch*", &error).empty());
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

TEST_F(FileTest, FindEntriesAndErrors) {
  Write("data.bin", std::string(1234, 'x'));
  ASSERT_TRUE(CreateDirectoryW(Path("sub").c_str(), nullptr));
  ASSERT_TRUE(SetFileAttributesW(Path("data.bin").c_str(), FILE_ATTRIBUTE_HIDDEN));
  WIN32_FIND_DATAW d{};
  HANDLE h = FindFirstFileW((Folder() + u"/data.bin").c_str(), &d);  // '/' works as well
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(d.nFileSizeLow, 1234u);
  EXPECT_EQ(d.nFileSizeHigh, 0u);
  // Exact equality: no archive or normal bit joins the hidden one.
  EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(d.cAlternateFileName[0], 0);
  FILETIME written{};
  // The time in the search entry has to be the one an open handle reports, to the last 100 ns
  // tick.
  HANDLE f = CreateFileW(Path("data.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  GetFileTime(f, nullptr, nullptr, &written);
  CloseHandle(f);
  EXPECT_EQ(CompareFileTime(&d.ftLastWriteTime, &written), 0);
  // A name without wildcards gives one entry, and then the search ends just as a pattern's does.
  EXPECT_FALSE(FindNextFileW(h, &d));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  // A closed search handle must be recognised as such, not released twice.
  EXPECT_FALSE(FindClose(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // A folder without wildcards finds the folder itself.
  h = FindFirstFileW(Path("sub").c_str(), &d);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(U8(d.cFileName), "sub");
  EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  FindClose(h);

  // The error depends on what stops the search: a folder part that is missing or is a file, a
  // wildcard in a folder part, nothing after the last separator, or a network name.
  struct Case {
    std::u16string pattern;
    DWORD error;
  } cases[] = {
      {Path("missing\\*"), ERROR_PATH_NOT_FOUND},
      {Path("data.bin\\*"), ERROR_PATH_NOT_FOUND},
      {Path("s*b\\*"), ERROR_INVALID_NAME},
      {Path("sub\\"), ERROR_FILE_NOT_FOUND},
      {u"\\\\server\\share\\*", ERROR_BAD_NETPATH},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(FindFirstFileW(c.pattern.c_str(), &d), INVALID_HANDLE_VALUE) << U8(c.pattern);
    EXPECT_EQ(GetLastError(), c.error) << U8(c.pattern);
  }
  EXPECT_EQ(FindFirstFileW(Path("*").c_str(), nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // A drive root has no "." and "..".
  QkPlat_SetDriveRoot(u'Q', u"/");
  std::vector<std::string> root = Find(u"Q:\\*");
  // The drive root would outlive this test, so it is taken away right after the listing and before
  // the checks.
  QkPlat_SetDriveRoot(u'Q', nullptr);
  EXPECT_EQ(std::count(root.begin(), root.end(), std::string(".")), 0);
  // Finding tmp once shows that the root was really listed; an empty result would pass the check
  // for "." as well.
  EXPECT_EQ(std::count(root.begin(), root.end(), std::string("tmp")), 1);
}
