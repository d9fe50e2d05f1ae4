// Images: the system's cursors, icons and OEM bitmaps, icons and cursors from resource data, and
// images of a module's resources compiled by qkrc from files that icotool and ImageMagick write.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ui_fixture.h"

namespace {

// Builds icon and cursor resource bytes by hand, loads them and the system's own pictures through
// the Win32 image calls, and compares handles, sizes, hot spots, drawn pixels and error codes.
// Bytes appends little-endian values and IconImage uses it to write a whole DIB, which the
// resource test loads whole, cut short or with single fields changed. The last test goes through
// real tools, a resource module and LoadLibraryW instead. The tests share a fixture that compares
// the live handle count before and after each one, so a bitmap or icon a test receives as its own
// must be released before it ends.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes& u8(unsigned x) {
    v.push_back(uint8_t(x));
    return *this;
  }
  Bytes& u16(unsigned x) { return u8(x).u8(x >> 8); }
  Bytes& u32(uint32_t x) { return u16(x).u16(x >> 16); }
};

// A cursor or icon image: a DIB of w x h at 32 bits (with alpha) or 1 bit, doubled height, with
// its AND mask; a cursor's begins with the hot spot.
std::vector<uint8_t> IconImage(int w, int h, int bpp, bool cursor, int hotX = 0, int hotY = 0, bool mask = true) {
  Bytes b;
  if (cursor) b.u16(hotX).u16(hotY);
  // Rows are padded to 32 bits: 8 pixels at 32 bits take 32 bytes, while 8 pixels at 1 bit need
  // one byte but take 4.
  const uint32_t xorStride = uint32_t((w * bpp + 31) / 32 * 4), andStride = uint32_t((w + 31) / 32 * 4);
  // A 40-byte BITMAPINFOHEADER. The malformed cases below patch it by offset: height at 8, bit
  // count at 14, colours used at 32. The height is doubled because it counts the colour rows and
  // the mask rows together.
  b.u32(40).u32(w).u32(2 * h).u16(1).u16(bpp).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
  // The two-entry colour table, black then white, which a 1-bit DIB needs between header and
  // pixels.
  if (bpp == 1) b.u32(0).u32(0xFFFFFF);
  for (int y = h - 1; y >= 0; --y)  // bottom-up: left half opaque red (or white), right half clear
    for (uint32_t i = 0; i < xorStride; ++i) {
      if (bpp == 32) {
        const int x = int(i / 4);
        const bool left = x < w / 2;
        // Byte 2 of each pixel is red. The alpha byte is pushed as 0 here and set by the next
        // line, so the right half ends as four zero bytes.
        b.u8(i % 4 == 2 && left ? 255 : 0);  // B G R A
        if (i % 4 == 3) b.v.back() = left ? 255 : 0;
      } else {
        // 0xF0 sets four pixels and clears the next four, so an 8-pixel row is white on the left
        // and black on the right.
        b.u8(0xF0);
      }
    }
  // In the AND mask 0 means draw and 1 means keep the background, so 0x0F in the first byte leaves
  // the first four pixels opaque. Without the mask the data is shorter than its doubled height
  // promises.
  if (mask)
    for (int y = 0; y < h; ++y)
      for (uint32_t i = 0; i < andStride; ++i) b.u8(i == 0 ? 0x0F : 0xFF);
  return b.v;
}

// GetIconInfo hands out new bitmaps on each call, so every result must go to FreeInfo or TearDown
// reports them as left behind.
ICONINFO IconInfoOf(HICON h) {
  ICONINFO ii = {};
  EXPECT_TRUE(GetIconInfo(h, &ii));
  return ii;
}

void FreeInfo(const ICONINFO& ii) {
  DeleteObject(ii.hbmMask);
  // A monochrome image has no colour bitmap; both of its masks are in hbmMask.
  if (ii.hbmColor) DeleteObject(ii.hbmColor);
}

// If GetObjectW fails, the expectation reports it and the size comes back as 0 x 0, so the
// caller's own size check fails as well.
SIZE BitmapSize(HBITMAP b) {
  BITMAP bm = {};
  EXPECT_EQ(GetObjectW(b, sizeof bm, &bm), int(sizeof bm));
  return {bm.bmWidth, bm.bmHeight};
}

// Fails a test that leaves handles behind, by comparing the live count in TearDown with the one
// taken in SetUp.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetDesktopWindow();  // the layer's own objects, made on first use
    GetStockObject(WHITE_BRUSH);
    // Counted after the two calls above, or the objects they create on first use would look like a
    // leak of the first test.
    baseline_ = QkUi_LiveHandles();
  }
  void TearDown() override { EXPECT_EQ(QkUi_LiveHandles(), baseline_) << "handles left behind"; }
  size_t baseline_ = 0;
};

// A temporary folder, removed with everything in it.
struct TempDir {
  TempDir() {
    // mkdtemp needs the six X at the end and replaces them in place, so it gets the string's own
    // buffer. On failure the path stays empty, which the test checks before using it.
    std::string t = "/tmp/qkimg_" + std::to_string(::getpid()) + "_XXXXXX";
    path = ::mkdtemp(t.data()) ? t : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& n) const { return path + "/" + n; }
  std::string path;
};

// Returns the command's exit code, or -1 if it did not exit normally, for instance when a signal
// ended it. For commands joined with && a failing step gives its own code.
int Shell(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A file that cannot be opened gives an empty vector, so callers check the size before indexing.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// Each row is loaded twice to prove the handle is shared, inspected, destroyed without effect, and
// then loaded again as a private 16x16 copy that really goes away.
TEST_F(ImageTest, SystemCursorsAndIconsAreSharedPicturesOfOurs) {
  struct Case {
    LPCWSTR id;
    bool icon;
    POINT hot;
  };
  // The expected hot spots are those at 32x32. For the icons it is the centre, 32 / 2 = 16.
  const Case cases[] = {{IDC_ARROW, false, {0, 0}},   {IDC_IBEAM, false, {15, 16}},   {IDC_WAIT, false, {15, 15}},
                        {IDC_CROSS, false, {15, 15}}, {IDC_UPARROW, false, {15, 4}},  {IDC_SIZENWSE, false, {15, 15}},
                        {IDC_SIZENESW, false, {15, 15}}, {IDC_SIZEWE, false, {15, 15}}, {IDC_SIZENS, false, {15, 15}},
                        {IDC_SIZEALL, false, {15, 15}}, {IDC_NO, false, {15, 15}},     {IDC_HAND, false, {13, 4}},
                        {IDC_APPSTARTING, false, {0, 0}}, {IDC_HELP, false, {0, 0}},   {IDI_APPLICATION, true, {16, 16}},
                        {IDI_HAND, true, {16, 16}},   {IDI_QUESTION, true, {16, 16}}, {IDI_EXCLAMATION, true, {16, 16}},
                        {IDI_ASTERISK, true, {16, 16}}, {IDI_WINLOGO, true, {16, 16}}};
  for (const Case& c : cases) {
    // These names are small integers stored in a pointer, so the number is printed on failure
    // rather than dereferenced as a string.
    const int id = int(ULONG_PTR(c.id));
    HICON h = c.icon ? LoadIconW(nullptr, c.id) : LoadCursorW(nullptr, c.id);
    ASSERT_NE(h, nullptr) << id;
    EXPECT_EQ(h, c.icon ? LoadIconW(nullptr, c.id) : LoadCursorW(nullptr, c.id)) << id;  // shared
    ICONINFO ii = IconInfoOf(h);
    EXPECT_EQ(ii.fIcon, c.icon) << id;
    EXPECT_EQ(ii.xHotspot, DWORD(c.hot.x)) << id;
    EXPECT_EQ(ii.yHotspot, DWORD(c.hot.y)) << id;
    EXPECT_EQ(ii.hbmColor != nullptr, c.icon) << id;  // cursors are monochrome
    EXPECT_EQ(BitmapSize(ii.hbmMask).cx, 32) << id;
    // A monochrome cursor stacks its AND and XOR masks in one bitmap, 2 * 32 = 64 rows. An icon
    // keeps its colours in hbmColor, so its mask has 32.
    EXPECT_EQ(BitmapSize(ii.hbmMask).cy, c.icon ? 32 : 64) << id;
    FreeInfo(ii);
    EXPECT_TRUE(DestroyIcon(h)) << id;  // a shared image stays
    EXPECT_TRUE(GetIconInfo(h, &ii)) << id;
    FreeInfo(ii);
    // A private copy at another size is the caller's.
    HICON own = static_cast<HICON>(LoadImageW(nullptr, c.id, c.icon ? IMAGE_ICON : IMAGE_CURSOR, 16, 16, 0));
    ASSERT_NE(own, nullptr) << id;
    EXPECT_NE(own, h);
    ii = IconInfoOf(own);
    EXPECT_EQ(BitmapSize(ii.hbmMask).cx, 16) << id;
    FreeInfo(ii);
    EXPECT_TRUE(DestroyIcon(own));
    // The handle is dead by now, so the call must fail, and there are no new bitmaps to free.
    EXPECT_FALSE(GetIconInfo(own, &ii));
  }
  // Cleared first, so that the error read below must come from the failed load.
  SetLastError(0);
  EXPECT_EQ(LoadCursorW(nullptr, MAKEINTRESOURCEW(32647)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(32600)), nullptr);
  EXPECT_EQ(LoadImageW(nullptr, u"arrow", IMAGE_CURSOR, 0, 0, 0), nullptr);  // no module: numbers only
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ImageTest, SystemPicturesDraw) {
  Dib d(40, 40, 32);
  const COLORREF white = RGB(255, 255, 255);
  struct Probe {
    LPCWSTR id;
    bool icon;
    POINT at;
    COLORREF color;
  };
  // RGB(1, 2, 3) is the background and marks a pixel the picture leaves alone. The cross inverts
  // it: 255 - 1, 255 - 2 and 255 - 3 give 254, 253, 252.
  const Probe probes[] = {
      {IDC_ARROW, false, {0, 0}, 0},         {IDC_ARROW, false, {2, 4}, white},      {IDC_ARROW, false, {20, 20}, RGB(1, 2, 3)},
      {IDC_CROSS, false, {15, 10}, RGB(254, 253, 252)},  // inverted
      {IDI_HAND, true, {16, 4}, RGB(0xD0, 0x20, 0x20)}, {IDI_HAND, true, {16, 16}, white}, {IDI_HAND, true, {0, 0}, RGB(1, 2, 3)},
      {IDI_ASTERISK, true, {6, 16}, RGB(0x20, 0x60, 0xD0)}, {IDI_EXCLAMATION, true, {16, 28}, RGB(0xF0, 0xC0, 0x20)},
  };
  for (const Probe& p : probes) {
    RECT all = {0, 0, 40, 40};
    // An uneven dark colour, so that untouched, inverted, black and white pixels can be told
    // apart.
    HBRUSH bg = CreateSolidBrush(RGB(1, 2, 3));
    FillRect(d.dc, &all, bg);
    DeleteObject(bg);
    // The images loaded here are shared, so nothing is destroyed after drawing.
    ASSERT_TRUE(DrawIcon(d.dc, 0, 0, p.icon ? LoadIconW(nullptr, p.id) : LoadCursorW(nullptr, p.id)));
    EXPECT_EQ(GetPixel(d.dc, p.at.x, p.at.y), p.color) << ULONG_PTR(p.id) << " at " << p.at.x << "," << p.at.y;
  }
}

TEST_F(ImageTest, OemBitmapsAreMonochromeMenuGlyphs) {
  for (int id : {OBM_CHECK, OBM_MNARROW}) {
    HBITMAP own = LoadBitmapW(nullptr, MAKEINTRESOURCEW(id));
    ASSERT_NE(own, nullptr) << id;
    BITMAP bm = {};
    GetObjectW(own, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, GetSystemMetrics(SM_CXMENUCHECK));
    EXPECT_EQ(bm.bmHeight, GetSystemMetrics(SM_CYMENUCHECK));
    EXPECT_EQ(bm.bmBitsPixel, 1);
    // The glyph equals the frame control's, as a mask: 0 where it draws.
    Dib want(bm.bmWidth, bm.bmHeight, 32), got(bm.bmWidth, bm.bmHeight, 32);
    RECT rc = {0, 0, bm.bmWidth, bm.bmHeight};
    DrawFrameControl(want.dc, &rc, DFC_MENU, id == OBM_CHECK ? DFCS_MENUCHECK : DFCS_MENUARROW);
    HDC mem = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(mem, own);
    // Copying from a 1-bit bitmap to a colour one turns 0 bits into the target's text colour and 1
    // bits into its background colour, by default black and white.
    BitBlt(got.dc, 0, 0, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
    // The bitmap has to leave the DC before DeleteObject below, since a selected bitmap cannot be
    // deleted.
    SelectObject(mem, old);
    DeleteDC(mem);
    EXPECT_EQ(Pixels(got.dc, 0, 0, bm.bmWidth, bm.bmHeight), Pixels(want.dc, 0, 0, bm.bmWidth, bm.bmHeight));
    // Two blank pictures would also be equal, so the glyph must differ from plain white.
    EXPECT_NE(Pixels(got.dc, 0, 0, bm.bmWidth, bm.bmHeight), std::vector<DWORD>(size_t(bm.bmWidth * bm.bmHeight), 0xFFFFFF));
    EXPECT_TRUE(DeleteObject(own));
    HANDLE shared = LoadImageW(nullptr, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_SHARED | LR_DEFAULTSIZE);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared, LoadImageW(nullptr, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_SHARED | LR_DEFAULTSIZE));
    EXPECT_TRUE(DeleteObject(shared));  // left alone
    // The size can still be read after DeleteObject, which shows the shared bitmap is alive.
    EXPECT_EQ(BitmapSize(static_cast<HBITMAP>(shared)).cx, GetSystemMetrics(SM_CXMENUCHECK));
  }
  SetLastError(0);
  EXPECT_EQ(LoadBitmapW(nullptr, MAKEINTRESOURCEW(32754)), nullptr);  // not one of ours
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

TEST_F(ImageTest, IconsAndCursorsFromResourceData) {
  // A 32-bit cursor with its hot spot, at its own size, stretched, and at the default size.
  std::vector<uint8_t> cur = IconImage(8, 8, 32, true, 3, 5);
  // Width and height 0 without LR_DEFAULTSIZE keep the image's own 8x8 size. 0x00030000 is the
  // format version the call requires.
  HICON h = CreateIconFromResourceEx(cur.data(), DWORD(cur.size()), FALSE, 0x00030000, 0, 0, 0);
  ASSERT_NE(h, nullptr);
  ICONINFO ii = IconInfoOf(h);
  EXPECT_FALSE(ii.fIcon);
  EXPECT_EQ(ii.xHotspot, 3u);
  EXPECT_EQ(ii.yHotspot, 5u);
  EXPECT_EQ(BitmapSize(ii.hbmColor).cx, 8);
  FreeInfo(ii);
  Dib d(16, 16, 32);
  RECT all = {0, 0, 16, 16};
  FillRect(d.dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  ASSERT_TRUE(DrawIconEx(d.dc, 0, 0, h, 0, 0, 0, nullptr, DI_NORMAL));
  // Four opaque red pixels, then four with alpha 0 that let the white fill show through.
  EXPECT_EQ(Pixels(d.dc, 0, 0, 8, 1), (std::vector<DWORD>{0xFF0000, 0xFF0000, 0xFF0000, 0xFF0000, 0xFFFFFF, 0xFFFFFF,
                                                           0xFFFFFF, 0xFFFFFF}));
  DestroyIcon(h);
  h = CreateIconFromResourceEx(cur.data(), DWORD(cur.size()), FALSE, 0x00030000, 16, 16, 0);
  ii = IconInfoOf(h);
  // The hot spot scales with the picture: 3 * 16 / 8 = 6, and 5 * 16 / 8 = 10 below.
  EXPECT_EQ(ii.xHotspot, 6u);
  EXPECT_EQ(ii.yHotspot, 10u);
  EXPECT_EQ(BitmapSize(ii.hbmColor).cx, 16);
  FreeInfo(ii);
  DestroyIcon(h);
  // With LR_DEFAULTSIZE the zero sizes stand for the system's cursor metrics instead of the
  // image's own size.
  h = CreateIconFromResourceEx(cur.data(), DWORD(cur.size()), FALSE, 0x00030000, 0, 0, LR_DEFAULTSIZE);
  ii = IconInfoOf(h);
  EXPECT_EQ(BitmapSize(ii.hbmColor).cy, GetSystemMetrics(SM_CYCURSOR));
  FreeInfo(ii);
  DestroyIcon(h);

  // A monochrome icon: AND mask over XOR mask, no colour bitmap; its hot spot is the centre.
  std::vector<uint8_t> mono = IconImage(16, 16, 1, false);
  h = CreateIconFromResource(mono.data(), DWORD(mono.size()), TRUE, 0x00030000);
  ASSERT_NE(h, nullptr);
  ii = IconInfoOf(h);
  EXPECT_TRUE(ii.fIcon);
  EXPECT_EQ(ii.hbmColor, nullptr);
  // The call without Ex stretches to the default icon size, and the two stacked masks double the
  // height.
  EXPECT_EQ(BitmapSize(ii.hbmMask).cy, 2 * GetSystemMetrics(SM_CYICON));
  EXPECT_EQ(ii.xHotspot, 16u);
  FreeInfo(ii);
  DestroyIcon(h);

  // Malformed data fails without reading past it.
  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
    BOOL icon;
    DWORD ver;
    DWORD error;
  };
  // badDepth copies the intact image, before the next line changes oddHeight. noMask has 40 + 8 +
  // 32 = 80 bytes and lacks the 32 bytes of its mask rows.
  std::vector<uint8_t> oddHeight = IconImage(8, 8, 32, false), badDepth = oddHeight, noMask = IconImage(8, 8, 1, false, 0, 0, false);
  // Changes the height from 16 to 15, which cannot be split into equal colour and mask halves.
  oddHeight[8] = 15;
  badDepth[14] = 7;
  std::vector<uint8_t> hugeTable = IconImage(8, 8, 1, false);
  hugeTable[32] = 0xFF, hugeTable[33] = 0xFF;  // colours used: 65535, but the table has room for 2
  // Raises the bit count from 1 to 8. The claimed table alone would take 65535 * 4 bytes, far more
  // than the 112 bytes there are.
  hugeTable[14] = 8;
  // The last row pairs a wrong version with the odd height and expects ERROR_INVALID_PARAMETER, so
  // the version has to be checked before the data.
  const Bad bad[] = {
      {"empty", {}, TRUE, 0x30000, ERROR_INVALID_DATA},
      {"header cut", std::vector<uint8_t>(oddHeight.begin(), oddHeight.begin() + 30), TRUE, 0x30000, ERROR_INVALID_DATA},
      {"pixels cut", std::vector<uint8_t>(cur.begin(), cur.begin() + 100), FALSE, 0x30000, ERROR_INVALID_DATA},
      {"hot spot only", {1, 0, 2, 0}, FALSE, 0x30000, ERROR_INVALID_DATA},
      {"odd height", oddHeight, TRUE, 0x30000, ERROR_INVALID_DATA},
      {"bit depth", badDepth, TRUE, 0x30000, ERROR_INVALID_DATA},
      {"mask missing", noMask, TRUE, 0x30000, ERROR_INVALID_DATA},
      {"table past the end", hugeTable, TRUE, 0x30000, ERROR_INVALID_DATA},
      {"version", oddHeight, TRUE, 0x10000, ERROR_INVALID_PARAMETER},
  };
  for (const Bad& b : bad) {
    std::vector<uint8_t> exact = b.bytes;  // sized exactly, so a read past it shows under ASan
    SetLastError(0);
    // An empty vector may have a null data pointer. Passing a valid pointer with size 0 makes sure
    // it is the length that gets rejected.
    EXPECT_EQ(CreateIconFromResourceEx(exact.empty() ? cur.data() : exact.data(), DWORD(exact.size()), b.icon, b.ver,
                                       0, 0, 0),
              nullptr)
        << b.what;
    EXPECT_EQ(GetLastError(), b.error) << b.what;
  }
}

TEST_F(ImageTest, DirectoryLookupPicksTheBestFit) {
  // A group icon directory: 16x16 at 4 and 32 bits, 32x32 at 1 and 8 bits, 48x48 at 32 bits.
  Bytes dir;
  // The directory header: reserved, type 1 for icons, then the number of entries.
  dir.u16(0).u16(1).u16(5);
  struct E {
    int side, bpp, id;
  };
  for (E e : {E{16, 4, 1}, E{16, 32, 2}, E{32, 1, 3}, E{32, 8, 4}, E{48, 32, 5}})
    dir.u8(e.side).u8(e.side).u8(0).u8(0).u16(1).u16(e.bpp).u32(100).u16(e.id);
  // Where sizes tie the larger wins: 40 is 8 away from both 32 and 48 and gives 48, and 24 gives
  // 32 over 16. Within one size the deeper image wins, unless LR_MONOCHROME asks for the 1-bit
  // one.
  struct Case {
    int cx, cy;
    UINT flags;
    int id;
  } cases[] = {{0, 0, 0, 4}, {16, 16, 0, 2}, {32, 32, LR_MONOCHROME, 3}, {40, 40, 0, 5}, {24, 24, 0, 4}, {64, 64, 0, 5}};
  for (const Case& c : cases)
    EXPECT_EQ(LookupIconIdFromDirectoryEx(dir.v.data(), TRUE, c.cx, c.cy, c.flags), c.id) << c.cx << " " << c.flags;
  EXPECT_EQ(LookupIconIdFromDirectoryEx(dir.v.data(), FALSE, 0, 0, 0), 0);  // not a cursor directory
  // Byte 2 is the low byte of the type. 2 marks a cursor directory, so asking it for an icon must
  // now find nothing.
  dir.v[2] = 2;
  EXPECT_EQ(LookupIconIdFromDirectory(dir.v.data(), TRUE), 0);
}

TEST_F(ImageTest, ImagesOfAModuleFromFilesOfRealTools) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // ImageMagick draws the pictures, icotool packs them; qkrc compiles them into a module.
  ASSERT_EQ(Shell("cd '" + dir.path +
                "' && convert -size 16x16 xc:none -fill red -draw 'rectangle 0,0 7,15' -fill blue -draw 'rectangle 8,0 15,7' "
                "a.png && convert -size 32x32 xc:none -fill lime -draw 'rectangle 0,0 31,15' b.png && "
                "convert -size 6x4 xc:yellow -fill black -draw 'point 0,0' PNG8:c.png && convert c.png BMP3:c.bmp && "
                "icotool -c --cursor --hotspot-x=5 --hotspot-y=7 -o x.cur a.png && icotool -c -o y.ico a.png b.png"),
            0);
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before qkrc reads it.
  std::ofstream(dir / "r.rc") << "7 CURSOR \"x.cur\"\n8 ICON \"y.ico\"\nPIC BITMAP \"c.bmp\"\n";
  ASSERT_EQ(Shell(std::string("'") + QKRC_PATH + "' --lng -o '" + (dir / "r.LNG") + "' '" + (dir / "r.rc") + "'"), 0);
  std::u16string path;
  // Widening char by char is enough because the path is plain ASCII.
  for (char ch : dir / "r.LNG") path += char16_t(ch);
  HMODULE mod = LoadLibraryW(path.c_str());
  ASSERT_NE(mod, nullptr);

  // The cursor keeps icotool's hot spot, loaded from the module and from the file's own bytes.
  HCURSOR c = LoadCursorW(mod, MAKEINTRESOURCEW(7));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, LoadCursorW(mod, MAKEINTRESOURCEW(7)));
  ICONINFO ii = IconInfoOf(c);
  EXPECT_FALSE(ii.fIcon);
  // At 32x32 the hot spot 5 becomes 5 * 32 / 16 = 10, and the check scales it back: 10 * 16 / 32 =
  // 5.
  EXPECT_EQ(ii.xHotspot * 16 / 32, 5u);  // stretched to the default size
  EXPECT_EQ(ii.yHotspot * 16 / 32, 7u);
  FreeInfo(ii);
  // Size 0 without LR_DEFAULTSIZE loads the 16x16 original, so the hot spot must match exactly.
  HCURSOR own = static_cast<HCURSOR>(LoadImageW(mod, MAKEINTRESOURCEW(7), IMAGE_CURSOR, 0, 0, 0));
  ii = IconInfoOf(own);
  EXPECT_EQ(ii.xHotspot, 5u);
  EXPECT_EQ(ii.yHotspot, 7u);
  FreeInfo(ii);
  DestroyCursor(own);
  std::vector<uint8_t> file = ReadFile(dir / "x.cur");
  // 6 bytes of file header and one 16-byte directory entry, the least needed to read the fields
  // below.
  ASSERT_GE(file.size(), 22u);
  // Little-endian size and offset of the first image. The top byte is cast before shifting, as a
  // shift by 24 could reach the sign bit of an int.
  const uint32_t bytes = file[14] | file[15] << 8 | file[16] << 16 | uint32_t(file[17]) << 24;
  const uint32_t offset = file[18] | file[19] << 8 | file[20] << 16 | uint32_t(file[21]) << 24;
  // Added as size_t, so that large values cannot wrap at 32 bits and slip past the check.
  ASSERT_LE(size_t(offset) + bytes, file.size());
  // A cursor resource starts with its hot spot, which a .cur file keeps in the directory entry
  // instead, so four extra bytes go in front of the image.
  std::vector<uint8_t> res(4 + size_t(bytes));
  std::memcpy(res.data(), &file[10], 4);  // the entry's hot spot, then the image
  std::memcpy(res.data() + 4, &file[offset], bytes);
  own = CreateIconFromResourceEx(res.data(), DWORD(res.size()), FALSE, 0x00030000, 0, 0, 0);
  ii = IconInfoOf(own);
  EXPECT_EQ(ii.xHotspot, 5u);
  EXPECT_EQ(ii.yHotspot, 7u);
  FreeInfo(ii);
  DestroyCursor(own);

  // The icon group: the default size picks the 32x32 image, 16 the other; both draw their colours.
  Dib d(32, 32, 32);
  RECT all = {0, 0, 32, 32};
  for (int side : {0, 16}) {
    HICON ico = static_cast<HICON>(LoadImageW(mod, MAKEINTRESOURCEW(8), IMAGE_ICON, side, side, side ? 0 : LR_DEFAULTSIZE));
    ASSERT_NE(ico, nullptr);
    FillRect(d.dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    DrawIconEx(d.dc, 0, 0, ico, 0, 0, 0, nullptr, DI_NORMAL);
    if (side) {
      // In a.png the left half is red, the upper right quarter blue and the lower right clear, so
      // the third probe finds the white fill.
      EXPECT_EQ(GetPixel(d.dc, 2, 12), RGB(255, 0, 0));
      EXPECT_EQ(GetPixel(d.dc, 12, 2), RGB(0, 0, 255));
      EXPECT_EQ(GetPixel(d.dc, 12, 12), RGB(255, 255, 255));
    } else {
      // b.png is green in its upper half and clear below.
      EXPECT_EQ(GetPixel(d.dc, 20, 4), RGB(0, 255, 0));
      EXPECT_EQ(GetPixel(d.dc, 20, 20), RGB(255, 255, 255));
    }
    DestroyIcon(ico);
  }

  // The bitmap by name, as a compatible bitmap and as a DIB section.
  HBITMAP b = LoadBitmapW(mod, u"pic");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(BitmapSize(b).cx, 6);
  EXPECT_EQ(BitmapSize(b).cy, 4);
  HDC mem = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(mem, b);
  EXPECT_EQ(GetPixel(mem, 0, 0), RGB(0, 0, 0));
  EXPECT_EQ(GetPixel(mem, 5, 3), RGB(255, 255, 0));
  SelectObject(mem, old);
  DeleteObject(b);
  b = static_cast<HBITMAP>(LoadImageW(mod, u"PIC", IMAGE_BITMAP, 12, 8, 0));
  EXPECT_EQ(BitmapSize(b).cx, 12);
  old = SelectObject(mem, b);
  // At twice the size each source pixel covers 2x2, so (1, 1) still shows the black (0, 0) and
  // (11, 7) the yellow (5, 3).
  EXPECT_EQ(GetPixel(mem, 1, 1), RGB(0, 0, 0));
  EXPECT_EQ(GetPixel(mem, 11, 7), RGB(255, 255, 0));
  SelectObject(mem, old);
  DeleteObject(b);
  DeleteDC(mem);
  DIBSECTION ds = {};
  b = static_cast<HBITMAP>(LoadImageW(mod, u"PIC", IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  // GetObjectW fills a whole DIBSECTION just for a DIB section; for a compatible bitmap it would
  // return the smaller BITMAP size.
  EXPECT_EQ(GetObjectW(b, sizeof ds, &ds), int(sizeof ds));
  EXPECT_EQ(ds.dsBmih.biWidth, 6);
  DeleteObject(b);
  SetLastError(0);
  EXPECT_EQ(LoadIconW(mod, MAKEINTRESOURCEW(99)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  FreeLibrary(mod);
}
