// File-name and path utilities on the text of paths: names, extensions, validation, separators,
// joining, folder and root, wildcard patterns, relative bases, ellipses and the name formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/qkpath.h"
#include "test_text.h"

namespace {

std::string PathU8(const WCHAR* s) { return qktest::Utf16ToUtf8(s); }

// A path buffer of exactly the given size (so that a write past it shows under the sanitizer).
struct Buf {
  std::vector<WCHAR> b;
  // Units after the terminator stay "#". A text as long as the size or longer is stored without a
  // terminator, which some cases want; s() must not be used on such a buffer until something has
  // written a terminator.
  Buf(const char16_t* text, size_t size) : b(size, u'#') {
    size_t n = qkwcslen(text);
    for (size_t i = 0; i <= n && i < size; ++i) b[i] = text[i];
  }
  LPWSTR p() { return b.data(); }
  int n() const { return (int)b.size(); }
  std::string s() const { return PathU8(b.data()); }
};

// A monospaced face at 10 pixels: every character is 6 pixels wide.
HFONT TestFont() {
  static HFONT font = CreateFontW(-10, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"DejaVu Sans Mono");
  return font;
}

HDC TestDC() {
  // Made on first use and shared by the tests for the rest of the process, with TestFont selected.
  // A test that selected another font and left it there would change the widths the later ones
  // expect.
  static HDC dc = [] {
    HDC d = CreateCompatibleDC(nullptr);
    SelectObject(d, TestFont());
    return d;
  }();
  return dc;
}

}  // namespace

TEST(PathNames, NameAndExtensionPointers) {
  const struct {
    const char16_t* path;
    size_t name;  // offset of the name part
  } names[] = {
      {u"C:file.txt", 2}, {u"dir\\", 4}, {u"C:\\a\\b.wav", 5}, {u"/usr/x/y.txt", 7}, {u"plain", 0},
      {u"\\\\srv\\share", 6}, {u"a/b\\c", 4}, {u"", 0},
  };
  // Pointers are compared, so the result has to lie inside the given string. A colon ends the
  // folder part as a slash does, and "dir\" gives offset 4, its terminator, rather than null.
  for (const auto& c : names) EXPECT_EQ(QkGetFileNamePtrW(c.path), c.path + c.name) << PathU8(c.path);

  // Only the last dot counts, and a space or tab after it means that there is no extension: "take
  // 1.final mix" has none, while "a.b c.d" has ".d". Without one the result is an empty string,
  // not null.
  const struct {
    const char16_t* name;
    const char* ext;
  } exts[] = {
      {u"song.wav", ".wav"}, {u"take 1.final mix", ""}, {u"name.", "."},       {u"a.b.c", ".c"},
      {u"noext", ""},        {u".hidden", ".hidden"},   {u"x.tab\there", ""}, {u"a.b c.d", ".d"},
  };
  for (const auto& c : exts) EXPECT_EQ(PathU8(QkGetFileNameExtensionPtrW(c.name)), c.ext) << PathU8(c.name);

  EXPECT_STREQ(QkGetFileNamePtrA("C:\\dir/sub:name.txt"), "name.txt");
  EXPECT_STREQ(QkGetFileNameExtensionPtrA("take 1.final mix"), "");
  EXPECT_STREQ(QkGetFileNameExtensionPtrA("song.WAV"), ".WAV");
  EXPECT_EQ(QkGetFileNamePtrW(nullptr), nullptr);
  EXPECT_EQ(QkGetFileNameExtensionPtrW(nullptr), nullptr);
}

TEST(PathNames, AnsiNamesStepByCharacters) {
  // In code page 932 the byte 0x95 leads a two-byte character. A scan by single bytes would take
  // the 0x5C after it for a separator and return ".txt".
  ASSERT_TRUE(QkPlat_SetAnsiCodePage(932));
  // 0x95 0x5C is one character whose trail byte is the value of "\".
  EXPECT_STREQ(QkGetFileNamePtrA("dir\\\x95\x5C.txt"), "\x95\x5C.txt");
  QkPlat_SetAnsiCodePage(0);
}

TEST(PathNames, ValidateAndRepair) {
  // The result tells whether the name was valid as given, so a repaired name still returns FALSE.
  // Repair puts one "_" in place of each bad character and so keeps the length. A dot or space is
  // bad at the end of the name, while a tab, an empty name and "CON" pass.
  const struct {
    const char16_t* name;
    BOOL repair;
    BOOL result;
    const char* after;
  } cases[] = {
      {u"a:b?.txt", TRUE, FALSE, "a_b_.txt"}, {u"report.", FALSE, FALSE, "report."},
      {u"report.", TRUE, FALSE, "report_"},   {u"", FALSE, TRUE, ""},
      {u"fine name.wav", FALSE, TRUE, "fine name.wav"}, {u"x<y>|\"*/\\z ", TRUE, FALSE, "x_y______z_"},
      {u"line\nbreak\r", TRUE, FALSE, "line_break_"}, {u"tab\tok", FALSE, TRUE, "tab\tok"},
      {u"CON", FALSE, TRUE, "CON"},
  };
  for (const auto& c : cases) {
    Buf b(c.name, 32);
    EXPECT_EQ(QkValidateFileName(b.p(), c.repair), c.result) << PathU8(c.name);
    EXPECT_EQ(b.s(), c.after) << PathU8(c.name);
  }
  EXPECT_FALSE(QkValidateFileName(nullptr, TRUE));
}

TEST(PathEdit, TrailingSeparators) {
  // The result is the new length, or 0 when adding fails and the path stays as it was. Adding to
  // the four characters of "C:\a" takes six units with the separator and the terminator, so size 5
  // fails and size 6 works. Removing takes off one separator at most, so "a//" becomes "a/", and
  // it shortens the root "C:\" to "C:" as well.
  const struct {
    const char16_t* path;
    int size;
    bool add;
    int result;
    const char* after;
  } cases[] = {
      {u"C:\\a", 8, true, 5, "C:\\a\\"},  {u"C:\\a\\", 8, true, 5, "C:\\a\\"}, {u"C:/a/", 8, true, 5, "C:/a/"},
      {u"C:\\a", 5, true, 0, "C:\\a"},    {u"C:\\a", 6, true, 5, "C:\\a\\"},   {u"", 8, true, 0, ""},
      {u"C:\\a", 4, true, 0, "C:\\a"},  // no terminator within the size
      {u"C:\\a\\", 8, false, 4, "C:\\a"}, {u"C:\\", 8, false, 2, "C:"},      {u"C:\\a", 8, false, 4, "C:\\a"},
      {u"a//", 8, false, 2, "a/"},        {u"", 8, false, 0, ""},
  };
  for (const auto& c : cases) {
    Buf b(c.path, (size_t)c.size);
    int r = c.add ? QkAddSlashToPathName(b.p(), c.size) : QkRemoveSlashFromPathNameEnd(b.p(), c.size);
    EXPECT_EQ(r, c.result) << PathU8(c.path) << " " << c.size;
    // With size 4 "C:\a" fills the buffer without a terminator, and reading it as a string would
    // run past its end.
    if (c.size > (int)qkwcslen(c.path)) {
      EXPECT_EQ(b.s(), c.after) << PathU8(c.path);
    }
  }
}

TEST(PathEdit, Extensions) {
  // An extension given with its dot replaces the one that is there, while "wav" leaves ".WAV"
  // alone. The dot in the folder "a.b" does not count as one of the name. With size 7, "song"
  // leaves room for two more characters and the terminator, so ".w" is added and 6 returned.
  const struct {
    const char16_t* path;
    int size;
    const char16_t* ext;
    int result;
    const char* after;
  } add[] = {
      {u"C:\\a\\song.WAV", 32, u"wav", 13, "C:\\a\\song.WAV"},
      {u"C:\\a\\song.WAV", 32, u".mp3", 13, "C:\\a\\song.mp3"},
      {u"C:\\a.b\\song", 32, u"wav", 15, "C:\\a.b\\song.wav"},
      {u"song", 7, u"wav", 6, "song.w"},  // cut to the room after the path's end
      {u"take 1.final mix", 32, u"aif", 20, "take 1.final mix.aif"},
  };
  for (const auto& c : add) {
    Buf b(c.path, (size_t)c.size);
    EXPECT_EQ(QkAddExtensionToPathName(b.p(), c.size, c.ext), c.result) << PathU8(c.path);
    EXPECT_EQ(b.s(), c.after) << PathU8(c.path);
  }
  // The old extension is taken off before the room is counted: "a.b" in four units keeps "a", then
  // takes ".x" and the terminator. A path that ends in a separator has no name to extend and stays
  // as it is.
  const struct {
    const char16_t* path;
    int size;
    const char16_t* ext;
    const char* after;
  } replace[] = {
      {u"C:\\a\\song.wav", 32, u"mp3", "C:\\a\\song.mp3"}, {u"C:\\a\\song", 32, u".aif", "C:\\a\\song.aif"},
      {u"C:\\dir\\", 32, u"wav", "C:\\dir\\"},            {u"song", 8, u"wav", "song.wa"},
      {u"song", 6, u"wav", "song"},  // only the "." would fit
      {u"a.b", 4, u"xyz", "a.x"},
  };
  for (const auto& c : replace) {
    Buf b(c.path, (size_t)c.size);
    QkReplaceExtensionOnPathName(b.p(), c.size, c.ext);
    EXPECT_EQ(b.s(), c.after) << PathU8(c.path);
  }
}

TEST(PathEdit, JoinFolderAndName) {
  // One separator stands between the parts, whether the folder, the name or neither brings it, and
  // an empty folder gets none. The ext argument replaces the name's own extension, with or without
  // its dot. A name that is too long is cut: nine units take "C:\a\" and three characters of
  // "long.txt", and the result is the length written, 8.
  const struct {
    const char16_t* path;
    int size;
    const char16_t* name;
    const char16_t* ext;
    int result;
    const char* after;
  } cases[] = {
      {u"C:\\a", 32, u"\\b.txt", nullptr, 10, "C:\\a\\b.txt"}, {u"C:\\a", 32, u"\\b.txt", u"wav", 10, "C:\\a\\b.wav"},
      {u"C:\\a\\", 32, u"b", u".aif", 10, "C:\\a\\b.aif"},     {u"", 32, u"b.txt", nullptr, 5, "b.txt"},
      {u"C:/a/", 32, u"/b", nullptr, 6, "C:/a/b"},             {u"C:\\a", 9, u"long.txt", nullptr, 8, "C:\\a\\lon"},
      {u"C:\\a", 6, u"b", nullptr, 5, "C:\\ab"},  // no room for the separator and a name
  };
  for (const auto& c : cases) {
    Buf b(c.path, (size_t)c.size);
    EXPECT_EQ(QkAppendToPathName(b.p(), c.size, c.name, c.ext), c.result) << PathU8(c.name);
    EXPECT_EQ(b.s(), c.after) << PathU8(c.name);
  }
}

TEST(PathParts, NameFolderAndRoot) {
  WCHAR out[64];
  // The result points at the terminator written, so its distance from out is the length: six for
  // "take 2", three when a size of 4 cuts "song".
  EXPECT_EQ(QkGetFileNameWithoutPathOrExtension(u"C:\\x\\take 2.wav", out, 64), out + 6);
  EXPECT_EQ(PathU8(out), "take 2");
  EXPECT_EQ(QkGetFileNameWithoutPathOrExtension(u"C:\\x\\song.wav", out, 4), out + 3);
  EXPECT_EQ(PathU8(out), "son");
  out[0] = u'k';
  // With size 0 not even a terminator may be written, which the "k" put there beforehand shows.
  EXPECT_EQ(QkGetFileNameWithoutPathOrExtension(u"x.wav", out, 0), out);
  EXPECT_EQ(out[0], u'k');

  // The root of a network path takes in server and share, but only if a separator follows the
  // share; "\\srv\share" alone has no root. A relative path gives its first folder, "dir\". In the
  // last case "C:\a\" needs five characters and a terminator: the folder length 5 is still
  // returned, but the buffer is emptied.
  const struct {
    const char16_t* path;
    int size;
    int folder;
    const char* folderText;
    int root;
    const char* rootText;
  } cases[] = {
      {u"\\\\srv\\share\\x\\y.wav", 64, 14, "\\\\srv\\share\\x\\", 12, "\\\\srv\\share\\"},
      {u"\\\\srv\\share", 64, 6, "\\\\srv\\", 0, ""},
      {u"C:", 64, 2, "C:", 0, ""},
      {u"C:\\a\\b.wav", 64, 5, "C:\\a\\", 3, "C:\\"},
      {u"dir\\x", 64, 4, "dir\\", 4, "dir\\"},
      {u"/home/user/a.wav", 64, 11, "/home/user/", 1, "/"},
      {u"name.wav", 64, 0, "", 0, ""},
      {u"", 64, 0, "", 0, ""},
      {u"C:\\a\\b.wav", 5, 5, "", 3, "C:\\"},  // the folder needs 6 characters
  };
  for (const auto& c : cases) {
    // The old text in both buffers shows that an empty result is really written and not just left
    // out.
    Buf f(u"old", (size_t)c.size), r(u"old", (size_t)c.size);
    EXPECT_EQ(QkGetPathNameFromFilePath(c.path, f.p(), c.size), c.folder) << PathU8(c.path);
    EXPECT_EQ(f.s(), c.folderText) << PathU8(c.path);
    EXPECT_EQ(QkGetRootPathFromFilePath(c.path, r.p(), c.size), c.root) << PathU8(c.path);
    EXPECT_EQ(r.s(), c.rootText) << PathU8(c.path);
  }
}

TEST(PathWildcard, MatchTable) {
  // A "*" does not run past a dot: in "a.b.wav" it stops after "a", and ".wav" then fails against
  // ".b.wav". The pattern "*" alone is the exception and matches "a.b.c". A single dot at the end
  // of either side is ignored, "?" needs a character, and case matters, for accented letters too.
  const struct {
    const char16_t* pattern;
    const char16_t* name;
    BOOL match;
  } cases[] = {
      {u"*.wav", u"song.wav", TRUE},  {u"*.wav", u"song.WAV", FALSE}, {u"*.wav", u"a.b.wav", FALSE},
      {u"*.*", u"readme", FALSE},     {u"*.*", u"read.me", TRUE},     {u"a*", u"a.b", FALSE},
      {u"abc.", u"abc", TRUE},        {u"abc", u"abc.", TRUE},        {u"s?ng.wav", u"song.wav", TRUE},
      {u"a*c", u"abc", TRUE},         {u"*", u"a.b.c", TRUE},         {u"*", u"", TRUE},
      {u"a*c", u"acbc", FALSE},  // no backtracking: the first "c" is taken
      {u"?", u"", FALSE},             {u"", u"", TRUE},              {u"", u"x", FALSE},
      {u"abc", u"abcd", FALSE},       {u"abcd", u"abc", FALSE},       {u"a*", u"abc", TRUE},
      {u"*x", u"abc.x", FALSE},       {u"take*.wav", u"take 12.wav", TRUE},
      {u"\u00e9*", u"\u00e9t\u00e9", TRUE}, {u"\u00c9*", u"\u00e9t\u00e9", FALSE},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QkIsMatchWildCard(c.pattern, c.name), c.match) << PathU8(c.pattern) << " / " << PathU8(c.name);
  EXPECT_FALSE(QkIsMatchWildCard(nullptr, u"a"));
  EXPECT_FALSE(QkIsMatchWildCard(u"a", nullptr));
}

TEST(PathRelative, CommonTailAndMovedBase) {
  // The common tail is made of whole path parts, compared without regard to case or to the kind of
  // slash, and the text returned is that of the second path. A part at the very start of the first
  // path is not counted, so "proj\a.wav" shares only "a.wav". The base is what stands before the
  // tail in the second path. With no common tail it is the whole second path with a backslash
  // added.
  const struct {
    const char16_t* a;
    const char16_t* b;
    const char* tail;
    const char* base;
    HRESULT hr;
  } cases[] = {
      {u"C:\\old\\proj\\a.wav", u"D:\\new\\proj\\a.wav", "proj\\a.wav", "D:\\new\\", S_OK},
      {u"c:\\OLD\\PROJ\\A.WAV", u"D:/new/proj/a.wav", "proj/a.wav", "D:/new/", S_OK},
      {u"proj\\a.wav", u"D:\\new\\proj\\a.wav", "a.wav", "D:\\new\\proj\\", S_OK},
      {u"C:\\x\\a.wav", u"a.wav", "a.wav", "", S_OK},
      {u"", u"D:\\b.wav", "", "D:\\b.wav\\", S_OK},
      {u"C:\\a\\x.wav", u"D:\\b\\y.wav", "", "D:\\b\\y.wav\\", S_OK},
      {u"C:\\q\\\\a.wav", u"D:\\r\\\\a.wav", "a.wav", "D:\\r\\\\", S_OK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathU8(QkGetFileNamePtrRelative(c.a, c.b)), c.tail) << PathU8(c.a) << " / " << PathU8(c.b);
    Buf d(u"", 64);
    EXPECT_EQ(QkGetBasePathRelative(c.a, c.b, d.p(), 64), c.hr) << PathU8(c.b);
    EXPECT_EQ(d.s(), c.base) << PathU8(c.b);
  }
  Buf small(u"", 5);
  // The base "D:\newer\" is cut to the four characters that fit and stays in the buffer despite
  // E_FAIL. QkReplaceBasePathRelative below empties its output on failure instead.
  EXPECT_EQ(QkGetBasePathRelative(u"C:\\old\\a.wav", u"D:\\newer\\a.wav", small.p(), 5), E_FAIL);
  EXPECT_EQ(small.s(), "D:\\n");

  Buf d(u"", 64);
  EXPECT_EQ(QkReplaceBasePathRelative(u"C:\\Old\\x.wav", u"c:\\old\\", u"D:\\New\\", d.p(), 64), S_OK);
  EXPECT_EQ(d.s(), "D:\\New\\x.wav");
  // Slash and backslash count as equal when the old base is looked for at the start of the path,
  // and case is ignored.
  EXPECT_EQ(QkReplaceBasePathRelative(u"C:/Old/x.wav", u"c:\\old\\", u"D:\\New\\", d.p(), 64), S_OK);
  EXPECT_EQ(d.s(), "D:\\New\\x.wav");
  EXPECT_EQ(QkReplaceBasePathRelative(u"C:\\Other\\x.wav", u"c:\\old\\", u"D:\\", d.p(), 64), E_FAIL);
  EXPECT_EQ(d.s(), "");
  // "D:\New\x.wav" has 12 characters, so one unit is missing for the terminator.
  EXPECT_EQ(QkReplaceBasePathRelative(u"C:\\Old\\x.wav", u"c:\\old\\", u"D:\\New\\", d.p(), 12), E_FAIL);
  EXPECT_EQ(d.s(), "");
  // This base has 3 + 255 + 1 = 259 characters. With "x.wav" the result would have 264 and is
  // refused although the buffer has 400 units; with "x" it has 260 and is accepted. The limit met
  // here is thus not the size of the buffer.
  std::u16string longBase = u"D:\\" + std::u16string(255, u'n') + u"\\";
  std::vector<WCHAR> big(400);
  EXPECT_EQ(QkReplaceBasePathRelative(u"C:\\Old\\x.wav", u"c:\\old\\", longBase.c_str(), big.data(), 400), E_FAIL);
  EXPECT_EQ(big[0], 0);
  EXPECT_EQ(QkReplaceBasePathRelative(u"C:\\Old\\x", u"c:\\old\\", longBase.c_str(), big.data(), 400), S_OK);
  EXPECT_EQ(qkwcslen(big.data()), 260u);
}

// Widths here are those of the 6-pixel characters of TestFont.
TEST(PathEllipsis, StringsShortenedAtEndOrStart) {
  SIZE one;
  // The expected texts are worked out from this width, so with another font the cases would mean
  // nothing and the test stops here.
  ASSERT_TRUE(GetTextExtentPoint32W(TestDC(), u"W", 1, &one));
  ASSERT_EQ(one.cx, 6);
  // Two pixels of the width are kept free. Width 38 leaves 36, which is six characters: three of
  // the text and the three dots. Shortening at the end returns TRUE only if the text was changed,
  // whereas shortening at the start returns TRUE for a text that fits as well. At width 20 the
  // dots alone fill the 18 pixels, so the text is left whole.
  const struct {
    const char16_t* text;
    int size;
    int width;
    bool fromStart;
    BOOL result;
    const char* after;
  } cases[] = {
      {u"abcdef", 32, 38, false, FALSE, "abcdef"},  // 36 pixels fit 38 - 2
      {u"abcdef", 32, 38, true, TRUE, "abcdef"},
      {u"abcdefghij", 32, 38, false, TRUE, "abc..."},
      {u"abcdefghij", 32, 38, true, TRUE, "...hij"},
      {u"abcdefghij", 6, 200, false, FALSE, "abcdefghij"},  // fits: left alone though longer than the size
      {u"abcdefghij", 6, 26, false, TRUE, "a..."},           // measured as cut to the size
      {u"abcdefghij", 32, 1, false, FALSE, "abcdefghij"},    // below 2 everything fits
      {u"abcdefghij", 32, 20, false, FALSE, "abcdefghij"},   // nothing is left that fits
      {u"abcdefghij", 0, 38, false, FALSE, "abcdefghij"},
  };
  for (const auto& c : cases) {
    // The buffer has 32 units whatever size the case passes, so that a text longer than that size
    // can still be read back whole.
    Buf b(c.text, 32);
    BOOL r = c.fromStart ? QkCalcStringEllipsisFromEnd(TestDC(), b.p(), c.size, c.width)
                         : QkCalcStringEllipsis(TestDC(), b.p(), c.size, c.width);
    EXPECT_EQ(r, c.result) << PathU8(c.text) << " " << c.width;
    EXPECT_EQ(b.s(), c.after) << PathU8(c.text) << " " << c.width;
  }
  std::u16string longText(2000, u'x');
  std::vector<WCHAR> big(longText.begin(), longText.end());
  big.push_back(0);
  // Of 62 pixels 60 can be used, which is ten characters: seven "x" and the dots.
  EXPECT_TRUE(QkCalcStringEllipsis(TestDC(), big.data(), (int)big.size(), 62));
  EXPECT_EQ(PathU8(big.data()), "xxxxxxx...");
  Buf b(u"abcdefghij", 32);
  EXPECT_FALSE(QkCalcStringEllipsis(nullptr, b.p(), 32, 38));
  EXPECT_EQ(b.s(), "abcdefghij");
}

// A character beyond the BMP (two UTF-16 units, 12 pixels) is dropped whole: no text is left with
// one half of a pair.
TEST(PathEllipsis, CharactersBeyondTheBmpStayWhole) {
  // Width 46 leaves 44 pixels, and 26 after the dots. The "a" and one pair take 18, and a second
  // pair would need 30, so it is dropped although half of it would fit. In the third case size 8
  // keeps seven units, "abcdef" and half a pair. That half goes too, and the 10 pixels left beside
  // the dots hold just the "f".
  const struct {
    const char16_t* text;
    int size;
    int width;
    int mode;  // 0 at the end, 1 at the start, 2 the path in the middle
    const char* after;
  } cases[] = {
      {u"a\U0001F600\U0001F600\U0001F600\U0001F600b", 32, 46, 0, "a\U0001F600..."},
      {u"a\U0001F600\U0001F600\U0001F600\U0001F600b", 32, 46, 1, "...\U0001F600b"},
      {u"abcdef\U0001F600gh", 8, 30, 1, "...f"},  // the copy cut to the size ends before the pair
      {u"C:\\\U0001F600\U0001F600\U0001F600\\x", 64, 58, 2, "C:\\...\\x"},
  };
  for (const auto& c : cases) {
    Buf b(c.text, 64);
    if (c.mode == 2) {
      QkCalcPathEllipsisEx(TestDC(), c.text, b.p(), c.size, c.width);
    } else {
      EXPECT_TRUE(c.mode ? QkCalcStringEllipsisFromEnd(TestDC(), b.p(), c.size, c.width)
                         : QkCalcStringEllipsis(TestDC(), b.p(), c.size, c.width));
    }
    EXPECT_EQ(b.s(), c.after) << c.mode << " " << c.width;
  }
}

TEST(PathEllipsis, PathsShortenedInTheMiddle) {
  // The last separator and the name are kept whole, and the start of the path fills what is left.
  // At width 110 the tail takes 54 pixels and the dots 18; the other 38 hold the six characters of
  // "C:\Mus". No pixels are kept free here: the full path of 24 characters fits at exactly 144.
  // Tail and dots need more than their own 72 pixels, so 72 leaves the path whole and 73 gives the
  // tail behind the dots.
  const struct {
    const char16_t* path;
    int width;
    const char* after;
  } cases[] = {
      {u"C:\\Music\\Albums\\song.wav", 110, "C:\\Mus...\\song.wav"},
      {u"C:\\Music\\Albums\\song.wav", 144, "C:\\Music\\Albums\\song.wav"},  // fits
      {u"C:\\Music\\Albums\\song.wav", 72, "C:\\Music\\Albums\\song.wav"},   // tail and "..." do not fit
      {u"C:\\Music\\Albums\\song.wav", 73, "...\\song.wav"},
      {u"/home/user/track.aif", 90, "/h.../track.aif"},
      {u"no separators at all", 10, "no separators at all"},
  };
  for (const auto& c : cases) {
    Buf d(u"", 64);
    EXPECT_EQ(QkCalcPathEllipsisEx(TestDC(), c.path, d.p(), 64, c.width), 0);
    EXPECT_EQ(d.s(), c.after) << c.width;
  }
  Buf small(u"", 8);
  // The path is shortened for the width first and then cut to the seven characters that fit the
  // buffer, so part of the dots is lost.
  QkCalcPathEllipsisEx(TestDC(), u"C:\\Music\\Albums\\song.wav", small.p(), 8, 110);
  EXPECT_EQ(small.s(), "C:\\Mus.");
  Buf inPlace(u"C:\\Music\\Albums\\song.wav", 64);
  // Source and target are the same buffer here, and the result has to match that of the call with
  // two buffers.
  EXPECT_TRUE(QkCalcPathEllipsis(TestDC(), inPlace.p(), 64, 110));
  EXPECT_EQ(inPlace.s(), "C:\\Mus...\\song.wav");
  Buf ctl(u"", 64);
  // A device context's handle is not a window, so the form that takes a control fails.
  EXPECT_EQ(QkCalcPathEllipsisExCtl(reinterpret_cast<HWND>(TestDC()), u"C:\\a\\b", ctl.p(), 64, 4), E_FAIL);
}

TEST(PathEllipsis, FilenameFormatModes) {
  const char16_t* path = u"C:\\Music\\Albums\\a long song name.wav";
  // Mode 0 gives the name alone, whatever the width. Mode 1 shortens the path in the middle: at
  // 160 the tail takes 126 pixels and the dots 18, which leaves room for "C:". Modes 2 and 4 cut
  // the name and the whole path at the end, to the ten characters that fit 62 - 2 pixels. Mode 3
  // succeeds without writing, and a mode outside 0 to 4 is refused, also without writing.
  const struct {
    int mode;
    int width;
    HRESULT hr;
    const char* after;
  } cases[] = {
      {0, 10, S_OK, "a long song name.wav"},  {1, 160, S_OK, "C:...\\a long song name.wav"},
      {2, 62, S_OK, "a long ..."},            {3, 62, S_OK, "unchanged"},
      {4, 62, S_OK, "C:\\Musi..."},            {5, 62, E_INVALIDARG, "unchanged"},
      {-1, 62, E_INVALIDARG, "unchanged"},
  };
  for (const auto& c : cases) {
    Buf d(u"unchanged", 64);
    EXPECT_EQ(QkFilenameFormat(TestDC(), c.width, path, d.p(), 64, c.mode), c.hr) << c.mode;
    EXPECT_EQ(d.s(), c.after) << c.mode;
    Buf w(u"unchanged", 64);
    // The font is the one selected into TestDC, so both forms must give the same text.
    EXPECT_EQ(QkFilenameFormatForWidth(TestFont(), c.width, path, w.p(), 64, c.mode), c.hr) << c.mode;
    EXPECT_EQ(w.s(), c.after) << c.mode;
  }
  Buf d(u"", 64);
  EXPECT_EQ(QkFilenameFormat(TestDC(), 10, nullptr, d.p(), 64, 0), E_INVALIDARG);
  EXPECT_EQ(QkFilenameFormat(TestDC(), 10, path, nullptr, 64, 0), E_INVALIDARG);
  // Without a control the result is a success code, since its top bit is clear; a test with FAILED
  // would not catch it. A null path is an error.
  EXPECT_EQ(QkFilenameFormatForCtl(nullptr, path, d.p(), 64, 0), (HRESULT)0x0004E001);
  EXPECT_EQ(QkFilenameFormatForCtl(reinterpret_cast<HWND>(TestDC()), nullptr, d.p(), 64, 0), E_INVALIDARG);
  EXPECT_EQ(QkFilenameFormatForWidth(nullptr, 10, path, nullptr, 64, 0), E_INVALIDARG);
  // A negative width counts as 0, where every text fits.
  EXPECT_EQ(QkFilenameFormatForWidth(nullptr, -50, path, d.p(), 64, 4), S_OK);
  EXPECT_EQ(d.s(), PathU8(path));
}
