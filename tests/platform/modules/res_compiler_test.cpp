// The resource compiler qkrc: resources from files and data blocks, the preprocessor, and the
// refusal of malformed scripts with the line at fault.
#include <sys/wait.h>

#include "platform/modules/module_fixture.h"

using namespace qktest;

namespace {

// Runs qkrc with the arguments; returns its exit status and what it wrote to stderr.
int RunQkrc(const TempDir& dir, const std::string& args, std::string* errors) {
  // The script's errors go through stderr.txt in the test's own folder; each run overwrites it, so
  // `errors` holds the output of the latest run.
  const std::string err = dir / "stderr.txt";
  // Paths stand in single quotes for the shell, but `args` is pasted in as it is so that it can
  // hold several words; callers must quote the paths inside it themselves.
  const std::string cmd = std::string("'") + QKRC_PATH + "' " + args + " 2> '" + err + "'";
  int rc = std::system(cmd.c_str());
  if (errors) {
    std::vector<uint8_t> e = ReadAll(err);
    errors->assign(e.begin(), e.end());
  }
  // std::system returns a wait status, not an exit code. A run ended by a signal gives -1, which
  // no exit status (0 to 255) can equal.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Builds a 40-byte BITMAPINFOHEADER with no colour table, followed by the pattern 1, 8, 15 and so
// on, so that a shifted or lost byte shows in a comparison.
std::vector<uint8_t> Dib(uint32_t width, uint32_t height, uint16_t bits, size_t pixelBytes) {
  Bytes b;
  b.u32(40).u32(width).u32(height).u16(1).u16(bits).u32(0).u32((uint32_t)pixelBytes).u32(0).u32(0).u32(0).u32(0);
  for (size_t i = 0; i < pixelBytes; ++i) b.u8(uint8_t(i * 7 + 1));
  return b.v;
}

}  // namespace

TEST(ResCompiler, FilesDataBlocksAndPreprocessor) {
  TempDir dir;
  // A 2x2 24-bit bitmap file, an icon file and a cursor file with one image each.
  const std::vector<uint8_t> dib = Dib(2, 2, 24, 16);
  Bytes bmp;
  // The file header takes 14 bytes, so the pixels start at 14 + 40 = 54. Two rows of 2 * 3 bytes,
  // each padded to 8, make the 16 pixel bytes.
  bmp.u8('B').u8('M').u32(14 + (uint32_t)dib.size()).u16(0).u16(0).u32(14 + 40);
  bmp.v.insert(bmp.v.end(), dib.begin(), dib.end());
  std::filesystem::create_directory(dir / "sub");
  WriteAll(dir / "sub/pic.bmp", bmp.v);
  // Icon and cursor images state twice their visible height, since the mask follows the colours:
  // 32 for a 16x16 image. The pixel bytes are fewer than such an image needs; the test compares
  // bytes and draws nothing.
  const std::vector<uint8_t> iconImage = Dib(16, 32, 32, 16);
  Bytes ico;
  // A 6-byte header and one 16-byte entry put the image at offset 22.
  ico.u16(0).u16(1).u16(1).u8(16).u8(16).u8(0).u8(0).u16(1).u16(32).u32((uint32_t)iconImage.size()).u32(22);
  ico.v.insert(ico.v.end(), iconImage.begin(), iconImage.end());
  WriteAll(dir / "app.ico", ico.v);
  const std::vector<uint8_t> cursorImage = Dib(16, 32, 1, 8);
  Bytes cur;
  // In a cursor file the two words that hold planes and bit count for an icon hold the hot spot,
  // here (3, 5).
  cur.u16(0).u16(2).u16(1).u8(16).u8(16).u8(0).u8(0).u16(3).u16(5).u32((uint32_t)cursorImage.size()).u32(22);
  cur.v.insert(cur.v.end(), cursorImage.begin(), cursorImage.end());
  WriteAll(dir / "pointer.cur", cur.v);
  WriteText(dir / "ids.h", "#define IDB_X 10 /* bitmap */\n#define ICON_BASE 30\n#define IDI_Y (ICON_BASE + 1)\n");
  // IDC_X has no #define, so it stays a name, while IDI_Y expands to 31. The doubled backslash
  // reaches qkrc as an escape for one, and the path must still find sub/pic.bmp.
  WriteText(dir / "x.rc",
            "#include <windows.h>\n"
            "#include \"ids.h\"\n"
            "#ifdef WITH_CURSOR\n"
            "IDC_X CURSOR \"pointer.cur\"\n"
            "#else\n"
            "#error WITH_CURSOR missing\n"
            "#endif\n"
            "IDB_X BITMAP \"sub\\\\pic.bmp\"\n"
            "IDI_Y ICON \"app.ico\"\n"
            "20 RCDATA BEGIN 1, 2L, \"ab\", L\"c\", 0x10 | 0x01 END\n"
            "#if defined(WITH_CURSOR) && IDB_X == 10\n"
            "21 RCDATA { -1 }\n"
            "#endif\n"
            "LANGUAGE LANG_FRENCH, SUBLANG_FRENCH\n"
            "22 RCDATA BEGIN \"fr\" END\n");
  const std::string out = dir / "x.LNG";
  std::string errors;
  ASSERT_EQ(RunQkrc(dir, "--lng -l 0x0407 -D WITH_CURSOR -o '" + out + "' '" + (dir / "x.rc") + "'", &errors), 0)
      << errors;

  HMODULE h = LoadLibraryW(W(out).c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ResourceBytes(h, RT_BITMAP, MAKEINTRESOURCEW(10)), dib);  // the file without its file header
  EXPECT_EQ(ResourceBytes(h, RT_ICON, MAKEINTRESOURCEW(1)), iconImage);
  Bytes groupIcon;
  // The group entry repeats the file's entry, but its last field is the 16-bit id of the RT_ICON
  // resource instead of the 32-bit file offset.
  groupIcon.u16(0).u16(1).u16(1).u8(16).u8(16).u8(0).u8(0).u16(1).u16(32).u32((uint32_t)iconImage.size()).u16(1);
  EXPECT_EQ(ResourceBytes(h, RT_GROUP_ICON, MAKEINTRESOURCEW(31)), groupIcon.v);
  Bytes cursor;
  // The hot spot moves from the directory entry to the front of the image data, so the resource is
  // 4 bytes longer than the image: 52 instead of 48.
  cursor.u16(3).u16(5);
  cursor.v.insert(cursor.v.end(), cursorImage.begin(), cursorImage.end());
  EXPECT_EQ(ResourceBytes(h, RT_CURSOR, MAKEINTRESOURCEW(1)), cursor.v);
  Bytes groupCursor;
  // Unlike an icon group, a cursor group stores width and height as words, the height still
  // doubled, and its size counts the 4 hot-spot bytes.
  groupCursor.u16(0).u16(2).u16(1).u16(16).u16(32).u16(1).u16(1).u32((uint32_t)cursor.v.size()).u16(1);
  EXPECT_EQ(ResourceBytes(h, RT_GROUP_CURSOR, u"IDC_X"), groupCursor.v);
  Bytes data;
  // A plain number takes a word, one with L a double word, and texts get neither a terminator nor
  // padding: 2 + 4 + 2 + 2 + 2 = 12 bytes.
  data.u16(1).u32(2).u8('a').u8('b').u16('c').u16(0x11);
  EXPECT_EQ(ResourceBytes(h, RT_RCDATA, MAKEINTRESOURCEW(20)), data.v);
  EXPECT_EQ(ResourceBytes(h, RT_RCDATA, MAKEINTRESOURCEW(21)), (std::vector<uint8_t>{0xFF, 0xFF}));
  // Resource 20 comes before the LANGUAGE statement and keeps the language of the -l option; 22
  // comes after it and is French, 0x040C.
  for (auto [id, lang] : {std::pair<int, WORD>{20, 0x0407}, {22, 0x040C}}) {
    WORD seen = 0;
    EnumResourceLanguagesW(
        h, RT_RCDATA, MAKEINTRESOURCEW(id),
        [](HMODULE, LPCWSTR, LPCWSTR, WORD l, LONG_PTR p) -> BOOL {
          *reinterpret_cast<WORD*>(p) = l;
          return TRUE;
        },
        (LONG_PTR)&seen);
    EXPECT_EQ(seen, lang) << id;
  }
  FreeLibrary(h);

  // The same script as a C++ source, and the files it read for the build system.
  const std::string src = dir / "x.cpp";
  // Without --lng the output is C++ source. It is searched for its key names here, not compiled.
  ASSERT_EQ(RunQkrc(dir, "-D WITH_CURSOR --depfile '" + (dir / "x.d") + "' -o '" + src + "' '" + (dir / "x.rc") + "'",
                    &errors),
            0)
      << errors;
  std::vector<uint8_t> s = ReadAll(src), d = ReadAll(dir / "x.d");
  const std::string text(s.begin(), s.end()), deps(d.begin(), d.end());
  EXPECT_NE(text.find("extern \"C\""), std::string::npos);
  EXPECT_NE(text.find("qk_resource_container["), std::string::npos);
  EXPECT_NE(text.find("qk_resource_container_size"), std::string::npos);
  // The header read by #include must be listed as well as the data files, or a change to it would
  // not cause a rebuild.
  for (const char* f : {"x.rc", "ids.h", "sub/pic.bmp", "app.ico", "pointer.cur"})
    EXPECT_NE(deps.find(f), std::string::npos) << f;
}

TEST(ResCompiler, RejectsMalformedScriptsWithTheLine) {
  TempDir dir;
  struct Case {
    const char* script;
    int line;
    // A part of the expected message; the position before it is checked separately and exactly.
    const char* message;
  } cases[] = {
      {"STRINGTABLE\nBEGIN\n  1 \"a\"\n  2 b\nEND\n", 4, "expected the text of the string"},
      {"STRINGTABLE\nBEGIN\n  1 \"a\"\n  1 \"b\"\nEND\n", 4, "defined twice"},
      {"STRINGTABLE\nBEGIN\n  1 \"open\nEND\n", 3, "closing quote"},
      {"1 DIALOG 0, 0, 10\nBEGIN\nEND\n", 2, "expected ',' after the dialog's width"},
      {"1 DIALOGEX 0, 0, 1, 1\nBEGIN\n  FOO 1, 2\nEND\n", 3, "expected a control statement"},
      {"1 MENU\nBEGIN\n  POPUP \"x\"\n  BEGIN\n  END\nEND\n", 4, "empty popup menu"},
      {"1 ACCELERATORS\nBEGIN\n  \"ab\", 1\nEND\n", 3, "accelerator key"},
      {"1 RCDATA BEGIN 1 END\n\n1 RCDATA BEGIN 2 END\n", 3, "duplicate resource"},
      {"\n1 RCDATA BEGIN UNDEFINED_ID END\n", 2, "undefined identifier 'UNDEFINED_ID'"},
      {"#define F(x) x\n1 RCDATA BEGIN F(1) END\n", 2, "function-like macro"},
      {"// fine\n#include \"nothere.h\"\n", 2, "cannot find the include file"},
      {"#ifdef X\n1 RCDATA BEGIN 1 END\n", 1, "#if without #endif"},
      {"#bogus\n", 1, "unknown directive"},
      {"\n\n1 BITMAP \"missing.bmp\"\n", 3, "cannot find the file"},
      {"1 VERSIONINFO\nFILEVERSION 1,2,70000\nBEGIN\nEND\n", 2, "version numbers are 0 to 65535"},
      {"1 RCDATA BEGIN 1, 2\n", 1, "data without END"},
      {"e L \"\"\n", 1, "cannot find the file"},  // the script's folder is no data file
      {"\n1 RCDATA \"/dev/zero\"\n", 2, "cannot find the file"},  // nor is a device that never ends
  };
  for (const Case& c : cases) {
    const std::string script = dir / "bad.rc", out = dir / "bad.LNG";
    WriteText(script, c.script);
    std::string errors;
    EXPECT_EQ(RunQkrc(dir, "--lng -o '" + out + "' '" + script + "'", &errors), 1) << c.script;
    // rfind with start 0 can match at the very beginning alone, so nothing may be printed ahead of
    // "script:line: error: ".
    const std::string where = script + ":" + std::to_string(c.line) + ": error: ";
    EXPECT_EQ(errors.rfind(where, 0), 0u) << "script:\n" << c.script << "reported:\n" << errors;
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    // A refused script must leave no output behind. The cases share one output path, so a file
    // left by one would also fail those after it.
    EXPECT_FALSE(std::filesystem::exists(out)) << c.script;
  }
  std::string errors;
  // A wrong command line exits with 2, which tells it apart from the 1 of a faulty script.
  EXPECT_EQ(RunQkrc(dir, "--lng", &errors), 2);  // usage
}
