// The UI look shared by the kernel's windows: colour indices and blends, cached brushes, pens,
// fonts and cursors, and text extents.
#include "ui/toolkit/qkuitoolkit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/qkresult.h"
#include "base/qklang.h"
#include "platform/ui/uitest.h"
#include "test_text.h"

namespace {

// Checks the shared window look through its public calls, comparing results with the system's own
// colours, stock objects and cursors. Each test starts from freshly initialised colours, and the
// teardown releases and restarts them, because overrides, cached handles and DPI are process-wide
// state that would otherwise reach the next test. Cache tests compare returned handles and count
// live ones, so the order of requests matters: an object has to be asked for before its release
// can be counted. A derived fixture adds a temporary directory for the tests that write colours
// and values to profile files.
class UiToolkit : public ::testing::Test {
 protected:
  void SetUp() override { QkUIColors_Init(TRUE); }
  void TearDown() override {
    // Stopping the colours releases the cached brushes and pens. Starting them again leaves the
    // module usable before the platform state is reset.
    QkUIColors_Init(FALSE);
    QkUIColors_Init(TRUE);
    QkUi_ResetState();
  }
};

TEST_F(UiToolkit, ColourIndices) {
  // A negative index asks for the same colour as its positive form, so -112 and 112 agree here. In
  // a blend code the byte after 04 is the opacity, then come BB and CC: 0x04FF0F05 has opacity
  // 255, BB 15 and CC 5.
  const struct {
    int index;
    COLORREF expected;
  } cases[] = {
      {COLOR_BTNFACE, GetSysColor(COLOR_BTNFACE)},
      {40, 0x00F000F0},
      {153, CLR_INVALID},
      {112, 0x005C5C5C},
      {-112, 0x005C5C5C},
      {-COLOR_WINDOW, GetSysColor(COLOR_WINDOW)},
      {0x04000F05, GetSysColor(COLOR_WINDOW)},  // opacity 0: colour CC alone
      {0x04FF0F05, GetSysColor(COLOR_WINDOW)},  // opacity 255: CC over BB fully
      {0x04006505, CLR_INVALID},                // BB 101 is an own colour: not a blend index
  };
  for (const auto& c : cases) EXPECT_EQ(QkGetUIColor(c.index), c.expected) << c.index;
  EXPECT_EQ(QkGetSysColor(COLOR_WINDOW), QkGetUIColor(COLOR_WINDOW));
}

TEST_F(UiToolkit, HalfBlendMixesTheTwoColours) {
  const COLORREF over = GetSysColor(COLOR_WINDOW), under = GetSysColor(COLOR_BTNFACE);
  // Opacity 0x80 is 128 of 255, slightly over a half, so each channel may differ by one from the
  // plain integer mean.
  const COLORREF mixed = QkGetUIColor(0x04800F05);
  for (int shift : {0, 8, 16}) {
    const int o = (over >> shift) & 0xFF, u = (under >> shift) & 0xFF, m = (mixed >> shift) & 0xFF;
    EXPECT_NEAR(m, (o + u) / 2, 1) << shift;
  }
}

TEST_F(UiToolkit, BrushesAndPensAreCachedUntilTheColoursAreReset) {
  HBRUSH b = QkGetUIBrush(152);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(QkGetUIBrush(152), b);
  LOGBRUSH lb = {};
  ASSERT_TRUE(GetObjectW(b, sizeof lb, &lb));
  EXPECT_EQ(lb.lbColor, 0x00A2008Fu);
  // Index 10017 yields a stock brush, as style 3 below yields a stock pen. Stock objects belong to
  // the system, so neither is among the three handles that the reset releases.
  EXPECT_EQ(QkGetUIBrush(10017), GetStockObject(BLACK_BRUSH));
  EXPECT_NE(QkGetUIBrush(10001), GetStockObject(BLACK_BRUSH));
  EXPECT_EQ(QkGetUIPenWithStyle(5, 3), GetStockObject(BLACK_PEN));
  LOGPEN lp = {};
  ASSERT_TRUE(GetObjectW(QkGetUIPenWithStyle(105, 2), sizeof lp, &lp));  // black, lightened
  EXPECT_EQ(lp.lopnColor, RGB(64, 64, 64));
  // Counted after all requests, so the difference below covers exactly what this test put in the
  // cache: brushes 152 and 10001 and the pen for colour 105.
  const size_t live = QkUi_LiveHandles();
  QkUIColors_Init(FALSE);
  EXPECT_EQ(QkUi_LiveHandles(), live - 3);  // the two brushes and the pen
}

TEST_F(UiToolkit, FontsById) {
  // Ids without a font of their own fall back to the stock GUI font instead of null.
  for (int id : {0, 15, 99, 101, 200}) EXPECT_EQ(QkGetUIFont(id), GetStockObject(DEFAULT_GUI_FONT)) << id;
  EXPECT_EQ(QkGetUIFont(100), QkGetUIFont(100));
  // Font 17 is created anew on each request and the caller must delete it, while font 100 above is
  // shared and comes back as the same handle.
  HFONT a = QkGetUIFont(17), b = QkGetUIFont(17);
  EXPECT_NE(a, b);
  DeleteObject(a);
  DeleteObject(b);
  LOGFONTW lf = {};
  ASSERT_TRUE(GetObjectW(QkGetUIFont(130), sizeof lf, &lf));
  // A negative height gives the character height in pixels, not the cell height that includes
  // internal leading.
  EXPECT_EQ(lf.lfHeight, -16);
  ASSERT_TRUE(GetObjectW(QkGetUIFont(147), sizeof lf, &lf));
  EXPECT_EQ(lf.lfHeight, -13);
  ASSERT_TRUE(GetObjectW(QkGetUIFont(104), sizeof lf, &lf));
  EXPECT_EQ(lf.lfWeight, 700);
  EXPECT_EQ(std::u16string(lf.lfFaceName), u"MS Shell Dlg 2");
  EXPECT_EQ(lf.lfOutPrecision, OUT_TT_ONLY_PRECIS);
}

TEST_F(UiToolkit, FontSizeRecordsMeasureTheDigitZero) {
  EXPECT_EQ(QkGetUIFontSize(160), nullptr);
  EXPECT_EQ(QkGetUIFontSize(300), nullptr);
  // The record is cached too: a second request returns the same pointer, so callers get a shared
  // record rather than a copy.
  tQKUIFONTSIZE* r = QkGetUIFontSize(100);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(QkGetUIFontSize(100), r);
  SIZE zero = {};
  QkGetTextExtent(QkGetUIFont(100), u"0", 1, &zero);
  EXPECT_EQ(r->cx, zero.cx);
  EXPECT_EQ(r->cy, zero.cy);
  EXPECT_GT(r->cx, 0);
  SIZE whole = {}, three = {};
  // A count of 0 measures the whole string, which is why this width exceeds that of the first
  // three characters.
  QkGetTextExtent(QkGetUIFont(100), u"abcdef", 0, &whole);
  QkGetTextExtent(QkGetUIFont(100), u"abcdef", 3, &three);
  EXPECT_GT(whole.cx, three.cx);
  EXPECT_GT(three.cx, 0);
}

TEST_F(UiToolkit, CursorsById) {
  HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  EXPECT_EQ(QkGetUICursor(32514), LoadCursorW(nullptr, IDC_WAIT));
  EXPECT_EQ(QkGetUICursor(32649), LoadCursorW(nullptr, IDC_HAND));
  for (UINT id : {0u, 80u, 400u, 32700u}) EXPECT_EQ(QkGetUICursor(id), arrow) << id;
  // The kernel's own cursors: one cached cursor per id, made at the DPI of the first request.
  HCURSOR four = QkGetUICursor(4);
  EXPECT_NE(four, arrow);
  EXPECT_EQ(QkGetUICursor(4), four);
  EXPECT_NE(QkGetUICursor(5), four);
  EXPECT_EQ(QkGetUICursor(57), arrow);
  // Changing the DPI does not rebuild cursor 4, which is already cached. Cursor 57 got only the
  // arrow at 96 DPI, and that fallback was not kept for the id, so asking again at 144 finds a
  // real picture.
  QkUi_SetDpi(144);
  EXPECT_EQ(QkGetUICursor(4), four);
  EXPECT_NE(QkGetUICursor(57), arrow);  // the picture of 157
  QkUi_SetDpi(96);
  // Terminating destroys the cached cursors, so the current cursor must be the shared arrow by
  // then and the handle in four must not be used again.
  QkUICursors_Terminate();
  EXPECT_EQ(GetCursor(), arrow);
  EXPECT_FALSE(DestroyCursor(four));  // already destroyed
}

TEST_F(UiToolkit, SetColourStoresOverridesAndOwnColours) {
  const struct {
    int index;
    COLORREF value;
    BOOL stored;
  } cases[] = {
      {COLOR_WINDOW, 0x04000000, FALSE},  // a blend code is no system colour
      {COLOR_WINDOW, 0x05000001, FALSE},
      {COLOR_WINDOW, CLR_INVALID, FALSE},
      {31, RGB(1, 2, 3), FALSE},
      {99, RGB(1, 2, 3), FALSE},
      {153, RGB(1, 2, 3), FALSE},
      {-15, RGB(1, 2, 3), FALSE},
      {COLOR_BTNFACE, RGB(1, 2, 3), TRUE},
      {112, RGB(4, 5, 6), TRUE},
      {120, 0x04800F05, TRUE},  // own colours may hold codes
  };
  // The accepted rows stay in force after the loop, and the checks below build on them: button
  // face is 1,2,3, colour 112 is 4,5,6 and colour 120 holds a half blend.
  for (const auto& c : cases) EXPECT_EQ(QkSetUIColor(c.index, c.value), c.stored) << c.index << " " << c.value;
  EXPECT_EQ(QkGetUIColor(COLOR_WINDOW), GetSysColor(COLOR_WINDOW));
  EXPECT_EQ(QkGetUIColor(COLOR_BTNFACE), RGB(1, 2, 3));
  // A negative index skips the override and gives the underlying colour, here the system's and
  // below the built-in value of 112.
  EXPECT_EQ(QkGetUIColor(-COLOR_BTNFACE), GetSysColor(COLOR_BTNFACE));
  EXPECT_EQ(QkGetUIColor(112), RGB(4, 5, 6));
  EXPECT_EQ(QkGetUIColor(-112), 0x005C5C5Cu);
  EXPECT_EQ(QkGetUIColorAbsolute(120), QkGetUIColor(0x04800F05));
  // A plain reference to a system colour (opacity 0, BB 0) follows its override.
  ASSERT_TRUE(QkSetUIColor(121, 0x0400000F));
  EXPECT_EQ(QkGetUIColorAbsolute(121), RGB(1, 2, 3));
  // An adjusted system colour: a mid grey moves out of the middle band of lightness.
  ASSERT_TRUE(QkSetUIColor(COLOR_BTNSHADOW, RGB(128, 128, 128)));
  ASSERT_TRUE(QkSetUIColor(122, 0x05000000 + COLOR_BTNSHADOW));
  // Grey 128 has lightness 120 on the 0 to 240 scale. The result 95 corresponds to lightness 90,
  // since 90 * 255 / 240 is 95.6 and the fraction is dropped.
  EXPECT_EQ(QkGetUIColorAbsolute(122), RGB(95, 95, 95));
  // Colour 122 holds the code, not a resolved value, so it follows this change without being
  // stored again.
  ASSERT_TRUE(QkSetUIColor(COLOR_BTNSHADOW, RGB(200, 40, 40)));  // saturated: kept
  EXPECT_EQ(QkGetUIColorAbsolute(122), RGB(200, 40, 40));
  // Blends that refer to themselves end with no colour.
  ASSERT_TRUE(QkSetUIColor(123, 0x04807B7B));
  EXPECT_EQ(QkGetUIColorAbsolute(123), CLR_INVALID);
}

TEST_F(UiToolkit, ChangedColoursDropTheirCachedObjectsOnly) {
  HBRUSH face = QkGetUIBrush(COLOR_BTNFACE), own = QkGetUIBrush(130), pattern = QkGetUIBrush(10005);
  HPEN pen = QkGetUIPenWithStyle(COLOR_BTNFACE, 1);
  const size_t live = QkUi_LiveHandles();
  // Flipping one bit guarantees a value different from the present one. An equal value would
  // release nothing, as the second store below shows.
  ASSERT_TRUE(QkSetUIColor(COLOR_BTNFACE, GetSysColor(COLOR_BTNFACE) ^ 0x10));
  EXPECT_EQ(QkUi_LiveHandles(), live - 2);  // its brush and its pen
  LOGBRUSH lb = {};
  ASSERT_TRUE(GetObjectW(QkGetUIBrush(COLOR_BTNFACE), sizeof lb, &lb));
  EXPECT_EQ(lb.lbColor, GetSysColor(COLOR_BTNFACE) ^ 0x10);
  EXPECT_NE(QkGetUIPenWithStyle(COLOR_BTNFACE, 1), nullptr);
  (void)face;
  (void)pen;
  // Storing the same value again frees nothing.
  const size_t before = QkUi_LiveHandles();
  ASSERT_TRUE(QkSetUIColor(COLOR_BTNFACE, GetSysColor(COLOR_BTNFACE) ^ 0x10));
  EXPECT_EQ(QkUi_LiveHandles(), before);
  EXPECT_EQ(QkGetUIBrush(130), own);
  EXPECT_EQ(QkGetUIBrush(10005), pattern);
  // This releases the brush held in own, so that handle is dead from here on. Only this call
  // accounts for the one handle missing below; the next one also returns TRUE but releases
  // nothing.
  EXPECT_TRUE(QkFreeUIColoredObjects(130));
  EXPECT_TRUE(QkFreeUIColoredObjects(10005));  // not a colour index: nothing
  EXPECT_EQ(QkUi_LiveHandles(), before - 1);
  EXPECT_EQ(QkGetUIBrush(10005), pattern);
  // The 16 x 8 pattern of brush 10016 repeats every 8 pixels across.
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP target = CreateBitmap(16, 8, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, target);
  // A monochrome pattern takes the text colour for its 0 bits and the background colour for its 1
  // bits, so set bits come out white.
  SetTextColor(dc, RGB(0, 0, 0));
  SetBkColor(dc, RGB(255, 255, 255));
  const RECT all = {0, 0, 16, 8};
  FillRect(dc, &all, QkGetUIBrush(10016));
  std::vector<DWORD> px(16 * 8);
  ASSERT_TRUE(QkUi_ReadPixels(dc, 0, 0, 16, 8, px.data()));
  // The highest bit is the leftmost pixel. 0xF8 gives five white pixels and three black, then the
  // same again from x = 8; each following row is the previous one rotated right by one pixel.
  const BYTE rows[8] = {0xF8, 0x7C, 0x3E, 0x1F, 0x8F, 0xC7, 0xE3, 0xF1};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(px[y * 16 + x], ((rows[y] >> (7 - x % 8)) & 1) ? 0xFFFFFFu : 0u) << x << "," << y;
  // A bitmap must be selected out of its device context before it can be deleted.
  SelectObject(dc, old);
  DeleteObject(target);
  DeleteDC(dc);
}

TEST_F(UiToolkit, HslConversions) {
  // Hue sits in the low byte, saturation in the next and lightness in the third. Hue runs over 240
  // steps, putting green at 80 and blue at 160; greys have saturation 0 and report hue 160.
  const struct {
    COLORREF rgb;
    DWORD hsl;
  } toHsl[] = {
      {RGB(128, 128, 128), 160u | 0u << 8 | 120u << 16},
      {RGB(255, 255, 255), 160u | 0u << 8 | 239u << 16},
      {RGB(0, 0, 0), 160u},
      {RGB(255, 0, 0), 0u | 240u << 8 | 120u << 16},
      {RGB(0, 255, 0), 80u | 240u << 8 | 120u << 16},
      {RGB(0, 0, 255), 160u | 240u << 8 | 120u << 16},
  };
  for (const auto& c : toHsl) EXPECT_EQ(QkRGBtoHSL(c.rgb), c.hsl) << std::hex << c.rgb;
  const struct {
    DWORD hsl;
    COLORREF rgb;
  } toRgb[] = {
      {0u | 240u << 8 | 120u << 16, RGB(255, 0, 0)},
      {80u | 240u << 8 | 120u << 16, RGB(0, 255, 0)},
      {160u | 0u << 8 | 90u << 16, RGB(95, 95, 95)},
      {160u | 0u << 8 | 240u << 16, RGB(255, 255, 255)},
      {40u | 240u << 8 | 60u << 16, RGB(128, 128, 0)},
  };
  for (const auto& c : toRgb) EXPECT_EQ(QkHSLtoRGB(c.hsl), c.rgb) << std::hex << c.hsl;
  EXPECT_TRUE(QkIsHighColorDisplay());
  EXPECT_EQ(QkGetUIFontCharset(), ANSI_CHARSET);
}

class UiColourFiles : public UiToolkit {
 protected:
  void SetUp() override {
    UiToolkit::SetUp();
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("qk_uicolours_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error code overload does not throw, so a failed removal cannot keep the base teardown
    // from running.
    std::filesystem::remove_all(dir_, ec);
    UiToolkit::TearDown();
  }
  std::u16string Path(const char* name) const { return qktest::FromNativePath((dir_ / name).string()); }
  // The file as configparser reads it: "key=value" lines of the section, keys as written.
  std::string Parsed(const char* name, const char* section) const {
    // By default configparser turns keys into lower case; replacing optionxform keeps them as
    // written. An independent reader also shows that the files are ordinary INI, not merely
    // readable by the library's own loader.
    const std::string cmd = "/usr/bin/python3 -c \"import configparser; c = configparser.ConfigParser(); "
                            "c.optionxform = str; c.read('" + (dir_ / name).string() + "'); "
                            "print(' '.join(k + '=' + v for k, v in c['" + section + "'].items()))\"";
    std::string out;
    // If the command cannot be started the result stays empty, and the comparisons in the tests
    // fail.
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buffer[4096];
      while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
      pclose(p);
    }
    return out;
  }
  std::filesystem::path dir_;
};

TEST_F(UiColourFiles, SavedColoursReadBackAndLoadSetsEveryOverride) {
  ASSERT_TRUE(QkSetUIColor(COLOR_WINDOW, RGB(10, 20, 30)));
  const std::u16string path = Path("colours.ini");
  ASSERT_EQ(QkSaveUIColors(path.c_str(), nullptr, 1), S_OK);
  const std::string saved = Parsed("colours.ini", "colors");
  // The digits run red, green, blue: 10, 20, 30 become 0a, 14, 1e. The null section name used for
  // saving ends up as "colors".
  EXPECT_NE(saved.find("COLOR_WINDOW=#0a141e "), std::string::npos) << saved;
  EXPECT_NE(saved.find("COLOR_SCROLLBAR="), std::string::npos) << saved;
  size_t keys = 0;
  for (size_t at = saved.find("COLOR_"); at != std::string::npos; at = saved.find("COLOR_", at + 1)) ++keys;
  EXPECT_EQ(keys, 30u) << saved;
  QkUIColors_Init(TRUE);
  ASSERT_EQ(QkLoadUIColors(path.c_str(), u""), S_OK);
  EXPECT_EQ(QkGetUIColor(COLOR_WINDOW), RGB(10, 20, 30));

  // A section the file lacks: every keyed colour is pinned to the system colour of the moment.
  QkUIColors_Init(TRUE);
  ASSERT_EQ(QkLoadUIColors(path.c_str(), u"other"), S_OK);
  // Taken after the load and before the system colours change, these serve both as the expected
  // pinned value and as the values to put back.
  const COLORREF before[2] = {GetSysColor(COLOR_WINDOW), GetSysColor(25)};
  const INT which[2] = {COLOR_WINDOW, 25};
  const COLORREF changed[2] = {RGB(1, 1, 1), RGB(2, 2, 2)};
  ASSERT_TRUE(SetSysColors(2, which, changed));
  EXPECT_EQ(QkGetUIColor(COLOR_WINDOW), before[0]);
  EXPECT_EQ(QkGetUIColor(25), RGB(2, 2, 2));  // no key: never overridden
  // System colours outlive the fixture's colour reset, so they are restored here for the tests
  // that follow.
  ASSERT_TRUE(SetSysColors(2, which, before));

  EXPECT_EQ(QkLoadUIColors(Path("missing.ini").c_str(), nullptr), QK_E_FILEOPEN);
  EXPECT_EQ(QkLoadUIColors(nullptr, nullptr), QK_E_FILEOPEN);
}

TEST_F(UiColourFiles, ProfileWriters) {
  const std::u16string path = Path("values.ini");
  LPCWSTR p = path.c_str();
  ASSERT_TRUE(QkWritePrivateProfileColorref(u"s", u"rgb", RGB(1, 2, 3), p, 0));
  ASSERT_TRUE(QkWritePrivateProfileColorref(u"s", u"hash", RGB(1, 2, 3), p, 1));
  // Style 2 writes the raw colour value, whose low byte is red, so 1,2,3 appears as 0x00030201,
  // the reverse of the order after the hash sign.
  ASSERT_TRUE(QkWritePrivateProfileColorref(u"s", u"hex", RGB(1, 2, 3), p, 2));
  ASSERT_TRUE(QkWritePrivateProfileColorref(u"s", u"code", 0x04800F05, p, 0));  // codes always in hex
  ASSERT_TRUE(QkWritePrivateProfileInt(u"s", u"int", -42, p, FALSE));
  ASSERT_TRUE(QkWritePrivateProfileDWord(u"s", u"zero", 0, p));
  ASSERT_TRUE(QkWritePrivateProfileDWord(u"s", u"dword", 0xABC, p));
  ASSERT_TRUE(QkWritePrivateProfileDouble(u"s", u"double", 1.5, p, FALSE, nullptr));
  ASSERT_TRUE(QkWritePrivateProfileDouble(u"s", u"two", 1.0 / 3, p, FALSE, u"%.2f x"));
  // A format that does not take exactly one double is refused.
  for (LPCWSTR bad : {u"%s", u"%d", u"%f %f", u"no conversion", u"%.2f%n", u"%", u"%ls"})
    EXPECT_FALSE(QkWritePrivateProfileDouble(u"s", u"bad", 1.0, p, FALSE, bad)) << qktest::Utf16ToUtf8(bad);
  // Comparing the whole section also proves that the refused formats left no "bad" key behind. The
  // final newline comes from Python's print.
  EXPECT_EQ(Parsed("values.ini", "s"),
            "rgb=RGB(1,2,3) hash=#010203 hex=0x00030201 code=0x04800f05 int=-42 zero=0x00000000 dword=0x00000abc "
            "double=1.500000 two=0.33 x\n");
  // The reader recognises all three notations by itself. The default 7 differs from the stored
  // colour, so a failed parse could not pass unnoticed.
  EXPECT_EQ(QkGetPrivateProfileColorref(u"s", u"rgb", 7, p), RGB(1, 2, 3));
  EXPECT_EQ(QkGetPrivateProfileColorref(u"s", u"hash", 7, p), RGB(1, 2, 3));
  EXPECT_EQ(QkGetPrivateProfileColorref(u"s", u"hex", 7, p), RGB(1, 2, 3));
  EXPECT_EQ(QkGetPrivateProfileColorref(u"s", u"missing", 7, p), 7u);
}

}  // namespace
