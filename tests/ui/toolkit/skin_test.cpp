// Skins: the skins.ini lookup (resource numbers, files confined to the skin folder, default
// resources from pools and modules), bitmap files and their checks, copies, image lists cut
// from skins (looks, rows, DPI, tint), glyph sets and the toolbar helpers.
#include "ui/toolkit/qkskin.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/ui/uitest.h"
#include "test_text.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace {

namespace fs = std::filesystem;

std::vector<BYTE> SkinReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SkinWriteFile(const fs::path& p, const std::vector<BYTE>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

// A 32-bit packed DIB (bottom-up), pixels given top row first as 0xAARRGGBB.
std::vector<BYTE> SkinDib32(int w, int h, const std::vector<DWORD>& topDown) {
  std::vector<BYTE> d(40 + (size_t)w * h * 4);
  BITMAPINFOHEADER bih = {};
  bih.biSize = 40;
  bih.biWidth = w;
  bih.biHeight = h;
  bih.biPlanes = 1;
  bih.biBitCount = 32;
  std::memcpy(d.data(), &bih, 40);
  // A positive height puts the bottom row first in memory, so row y goes to slot h - 1 - y: with h
  // = 48 the top row lands in slot 47. Rows of four-byte pixels are already DWORD-aligned and need
  // no padding.
  for (int y = 0; y < h; ++y)
    std::memcpy(d.data() + 40 + (size_t)(h - 1 - y) * w * 4, topDown.data() + (size_t)y * w, (size_t)w * 4);
  return d;
}

// The same as a .bmp file.
std::vector<BYTE> SkinBmpFile(const std::vector<BYTE>& dib) {
  std::vector<BYTE> f(14);
  f[0] = 'B';
  f[1] = 'M';
  // The pixels start at 14 + 40 = 54, which holds only for a DIB without a colour table. The size
  // goes in at byte 2 and the offset at byte 10; the reserved bytes between them stay zero.
  const DWORD size = (DWORD)(14 + dib.size()), offset = 54;
  std::memcpy(&f[2], &size, 4);
  std::memcpy(&f[10], &offset, 4);
  f.insert(f.end(), dib.begin(), dib.end());
  return f;
}

// Three 16 x 16 cells stacked: red, green, blue (opaque).
std::vector<BYTE> ThreeRowSkin() {
  std::vector<DWORD> px(16 * 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 16; ++x) px[y * 16 + x] = y < 16 ? 0xFFFF0000 : y < 32 ? 0xFF00FF00 : 0xFF0000FF;
  return SkinDib32(16, 48, px);
}

// The first pixel (top left) of image i of a list, drawn on white, as 0x00RRGGBB.
DWORD ListPixel(HIMAGELIST list, int i, int x = 0, int y = 0) {
  int cx = 0, cy = 0;
  ImageList_GetIconSize(list, &cx, &cy);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP b = CreateBitmap(cx, cy, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, b);
  const RECT all = {0, 0, cx, cy};
  // White goes in first because transparent pixels leave the background as it is; a transparent
  // image pixel therefore reads back as 0xFFFFFF.
  FillRect(dc, &all, (HBRUSH)GetStockObject(WHITE_BRUSH));
  ImageList_Draw(list, i, dc, 0, 0, ILD_TRANSPARENT);
  DWORD p = 0;
  QkUi_ReadPixels(dc, x, y, 1, 1, &p);
  // The bitmap has to leave the DC before it can be deleted.
  SelectObject(dc, old);
  DeleteObject(b);
  DeleteDC(dc);
  return p;
}

// Null slots are skipped. The handles are not cleared afterwards, so the array must not be used
// again unless the caller resets it.
void DestroyLists(HIMAGELIST* lists, int n) {
  for (int i = 0; i < n; ++i)
    if (lists[i]) ImageList_Destroy(lists[i]);
}

// Gives each test a temporary tree of its own, named after the process id and a counter so that
// parallel runs do not meet. The test data is copied in, so tests may change or add files freely.
// The context belongs to the fixture, and a test that replaces it must delete the old one.
class Skins : public ::testing::Test {
 protected:
  void SetUp() override {
    QkUIColors_Init(TRUE);
    static int counter = 0;
    root_ = fs::temp_directory_path() / ("qkskin-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    folder_ = root_ / "skins";
    fs::create_directories(folder_);
    const fs::path res = QK_TOOLKIT_RES;
    // One 3 x 2, 24-bit bitmap under four names. Those without an extension let a key's value be
    // tried both as a resource number and as a file name.
    for (const char* name : {"button.bmp", "251", "050", "12a"}) fs::copy_file(res / "skin24.bmp", folder_ / name);
    fs::copy_file(res / "skin.png", folder_ / "pic.png");
    fs::copy_file(res / "sixteen.bmp", folder_ / "grey.bmp");
    // This lies one level above the skin folder and can be loaded, so when a key pointing at it is
    // refused, the reason is its place and not a missing file.
    fs::copy_file(res / "skin24.bmp", root_ / "outside.bmp");
    // "BM" with a size beyond the file, and no PNG either.
    std::vector<BYTE> bad = SkinReadFile(res / "skin24.bmp");
    // The file size sits in bytes 2 to 5, lowest byte first, so 0x7F in byte 5 claims at least
    // 0x7F000000 bytes, about 2 GB.
    bad[5] = 0x7F;
    SkinWriteFile(folder_ / "bad.bmp", bad);
    context_ = new CQkSkinContext(qk::KernelLang(), nullptr, 0);
    qk::SkinContextUseFolder(context_, Wide(folder_).c_str());
  }
  void TearDown() override {
    delete context_;
    fs::remove_all(root_);
    QkUIColors_Init(FALSE);
    QkUIColors_Init(TRUE);
    QkUi_ResetState();
  }
  static std::u16string Wide(const fs::path& p) { return qktest::FromNativePath(p.string()); }
  void WriteIni(const std::string& text) {
    std::ofstream out(folder_ / "skins.ini");
    out << text;
  }
  fs::path root_, folder_;
  CQkSkinContext* context_ = nullptr;
};

TEST_F(Skins, KeysNameResourcesFilesOrTheDefault) {
  // UseSection sends the lookup from [skins] to [mine]. TileFile, MaskFile and QkSkin_ColorizeFile
  // are no skins of their own here: they are the key "File" with a prefix, and they set the
  // options of that one skin.
  WriteIni("[skins]\nUseSection=mine\n[mine]\nFile=button.bmp\nTileFile=1\nMaskFile=0\nQkSkin_ColorizeFile=1\n"
           "Res=250\nNoRes=251\nMissing=252\nZero=050\nLetters=12a\nPng=pic.png\nBad=bad.bmp\n"
           "Escape=..\\outside.bmp\nAbsolute=" + root_.string() + "/outside.bmp\nInside=" + folder_.string() +
           "/button.bmp\n");
  // SetUp gave its context the folder before skins.ini existed. This test needs the section name
  // taken from the file, so it makes a new context once the file is written; TearDown deletes the
  // replacement.
  delete context_;
  context_ = new CQkSkinContext(qk::KernelLang(), nullptr, 0);
  qk::SkinContextUseFolder(context_, Wide(folder_).c_str());
  EXPECT_EQ(std::u16string(context_->section), u"mine");
  const struct {
    const char16_t* key;
    HRESULT hr;
    LONG width, height;
    WORD bits;
    // Every flag in set must be on and every flag in clear must be off; flags in neither column
    // are not checked. For a failing case only the result and the null dib count, and the other
    // columns are ignored.
    DWORD set, clear;
  } cases[] = {
      // From the file; the extra keys of its name set tile and colorize and clear the mask.
      {u"File", S_OK, 3, 2, 24, QKSKIN_TILE | QKSKIN_COLORIZE, QKSKIN_MASK | QKSKIN_RESOURCE},
      {u"Res", S_OK, 3, 2, 24, QKSKIN_RESOURCE | QKSKIN_MASK, 0},
      {u"NoRes", S_OK, 3, 2, 24, QKSKIN_MASK, QKSKIN_RESOURCE},   // no resource 251: the file "251"
      {u"Missing", E_FAIL, 0, 0, 0, 0, 0},                         // resource 252 again, not the default
      {u"Zero", S_OK, 3, 2, 24, 0, QKSKIN_RESOURCE},               // 50 is no resource number
      {u"Letters", S_OK, 3, 2, 24, 0, QKSKIN_RESOURCE},            // "12a" reads as 12
      {u"Png", S_OK, 3, 1, 32, QKSKIN_PNG, QKSKIN_RESOURCE},
      {u"Bad", S_OK, 4, 4, 4, QKSKIN_RESOURCE, 0},                  // refused: the default resource
      {u"Escape", S_OK, 4, 4, 4, QKSKIN_RESOURCE, 0},               // outside the skin folder
      {u"Absolute", S_OK, 4, 4, 4, QKSKIN_RESOURCE, 0},
      {u"Inside", S_OK, 3, 2, 24, 0, QKSKIN_RESOURCE},
      {u"Nothing", S_OK, 4, 4, 4, QKSKIN_RESOURCE | QKSKIN_MASK, QKSKIN_TILE},
      {nullptr, S_OK, 4, 4, 4, QKSKIN_RESOURCE, 0},
  };
  for (const auto& c : cases) {
    const std::string name = c.key ? qktest::Utf16ToUtf8(c.key) : "(none)";
    tQKSKINBMP skin = {};
    // The size tells where a skin came from: default resource 200 is 4 x 4 with 4 bits, while
    // resource 250 and the copied files are 3 x 2 with 24. QKSKINID_MASK asks for a mask, which a
    // Mask key in the ini can turn off, as MaskFile=0 does.
    const CSkinID id = {QKSKINID_MASK, c.key, MAKEINTRESOURCEW(200)};
    EXPECT_EQ(QkSkin_Bmp_Load(&skin, &id, context_), c.hr) << name;
    if (c.hr == S_OK) {
      // An ASSERT, because the checks below read through the pointer.
      ASSERT_NE(skin.dib, nullptr) << name;
      EXPECT_EQ(skin.dib->biWidth, c.width) << name;
      EXPECT_EQ(skin.dib->biHeight, c.height) << name;
      EXPECT_EQ(skin.dib->biBitCount, c.bits) << name;
      EXPECT_EQ(skin.flags & c.set, c.set) << name;
      EXPECT_EQ(skin.flags & c.clear, 0u) << name;
    } else {
      EXPECT_EQ(skin.dib, nullptr) << name;
    }
    QkSkin_Bmp_Free(&skin);
    // Free must drop the flags that tell where the pixels came from, or the record would still
    // claim pixels it no longer has.
    EXPECT_EQ(skin.flags & (QKSKIN_RESOURCE | QKSKIN_PRIVATE | QKSKIN_PNG), 0u) << name;
  }
}

// A .RES image with one entry of an integer type and name.
std::vector<BYTE> ResImage(WORD type, WORD name, const std::vector<BYTE>& data) {
  std::vector<BYTE> b(32, 0);  // the leading empty entry
  // Header size 32 and data size 0. The 0xFFFF markers at bytes 8 and 12, each followed by a zero
  // word, give the empty entry type 0 and name 0.
  b[4] = 32;
  b[8] = b[9] = b[12] = b[13] = 0xFF;
  auto put16 = [&](WORD v) { b.insert(b.end(), {BYTE(v), BYTE(v >> 8)}); };
  auto put32 = [&](DWORD v) { put16(WORD(v)), put16(WORD(v >> 16)); };
  put32((DWORD)data.size());
  // The header length: 8 bytes for the two sizes, 4 each for type and name, and 16 for the
  // remaining fields, 32 in all.
  put32(32);
  // The word 0xFFFF in front of a type or name says that a number follows and not a string.
  put16(0xFFFF), put16(type), put16(0xFFFF), put16(name);
  put32(0), put16(0x30), put16(1033), put32(0), put32(0);
  // The data starts at byte 64, after two headers of 32 bytes. Padding fills the entry up to a
  // multiple of four, but the size written above counts the data alone.
  b.insert(b.end(), data.begin(), data.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

TEST_F(Skins, DefaultResourcesFromThePoolTheModuleAndTheirTypes) {
  // The pool comes first: its bitmap 200 is 2 x 1, the module's 4 x 4.
  const std::vector<BYTE> image = ResImage(2, 200, SkinDib32(2, 1, {0xFF000000, 0xFFFFFFFF}));
  const _QKRESPOOL pool = {0, (DWORD)image.size(), image.data()};
  // The context only points at this local pool. Setting the pointer back to null below is what
  // lets the second load reach the module's own bitmap 200.
  context_->pool = &pool;
  tQKSKINBMP skin = {};
  const CSkinID id = {0, nullptr, MAKEINTRESOURCEW(200)};
  ASSERT_EQ(QkSkin_Bmp_Load(&skin, &id, context_), S_OK);
  EXPECT_EQ(skin.dib->biWidth, 2);
  // The same address, 64 bytes into the image, shows that the pixels are used in place without a
  // copy. The image must therefore outlive the record's use of it.
  EXPECT_EQ(static_cast<const void*>(skin.dib), static_cast<const void*>(image.data() + 64));
  context_->pool = nullptr;
  ASSERT_EQ(QkSkin_Bmp_Load(&skin, &id, context_), S_OK);
  EXPECT_EQ(skin.dib->biWidth, 4);

  // Resource types 32 (a PNG), RT_BITMAP, "BINARY" (a packed DIB as it stands); other data fails.
  const struct {
    WORD name;
    HRESULT hr;
    LONG width;
    DWORD flags;
  } cases[] = {{260, S_OK, 3, QKSKIN_RESOURCE | QKSKIN_PNG},
               {250, S_OK, 3, QKSKIN_RESOURCE},
               {270, S_OK, 3, QKSKIN_RESOURCE},
               {280, E_FAIL, 0, 0},
               {299, E_FAIL, 0, 0}};
  // One record serves all cases without a Free between them. Case 280 follows a successful load,
  // so its expected 0 also shows that a failed load clears the source flags left by the one
  // before.
  for (const auto& c : cases) {
    EXPECT_EQ(QkSkin_Bmp_GetFromResource(&skin, MAKEINTRESOURCEW(c.name), qk::KernelLang()), c.hr) << c.name;
    EXPECT_EQ(skin.flags & (QKSKIN_RESOURCE | QKSKIN_PNG | QKSKIN_PRIVATE), c.flags) << c.name;
    if (c.hr == S_OK) { EXPECT_EQ(skin.dib->biWidth, c.width) << c.name; }
  }
  // A private copy when asked for.
  skin.flags |= QKSKIN_MAKECOPY;
  ASSERT_EQ(QkSkin_Bmp_GetFromResource(&skin, MAKEINTRESOURCEW(270), qk::KernelLang()), S_OK);
  EXPECT_EQ(skin.flags & (QKSKIN_RESOURCE | QKSKIN_PRIVATE), QKSKIN_RESOURCE | QKSKIN_PRIVATE);
  QkSkin_Bmp_Free(&skin);
  // QKSKIN_MAKECOPY is a request by the caller and outlives the Free; the flags describing the
  // loaded pixels do not.
  EXPECT_EQ(skin.flags, QKSKIN_MAKECOPY);
}

TEST_F(Skins, FilesAreCheckedAndNeverWrittenByColouring) {
  tQKSKINBMP skin = {};
  // 54 bytes or less, a header whose pixels run past the file, an unreadable path.
  std::vector<BYTE> shortFile = SkinReadFile(folder_ / "button.bmp");
  // 54 bytes are exactly the file header (14) and the info header (40), with no pixels behind
  // them.
  shortFile.resize(54);
  SkinWriteFile(folder_ / "short.bmp", shortFile);
  std::vector<BYTE> wide = SkinReadFile(folder_ / "button.bmp");
  // A 24-bit row of 255 pixels takes 765 bytes, padded to 768, so two rows need 1536 bytes where
  // the real 3 x 2 picture needs 24.
  wide[18] = 0xFF;  // biWidth 255
  SkinWriteFile(folder_ / "wide.bmp", wide);
  for (const char* name : {"short.bmp", "wide.bmp", "bad.bmp", "none.bmp"}) {
    EXPECT_EQ(QkSkin_Bmp_GetFromFile(&skin, Wide(folder_ / name).c_str()), E_FAIL) << name;
    EXPECT_EQ(skin.dib, nullptr) << name;
  }
  // Colouring a 4-bit skin file changes its table in memory, never the file.
  const std::vector<BYTE> before = SkinReadFile(folder_ / "grey.bmp");
  ASSERT_EQ(QkSkin_Bmp_GetFromFile(&skin, Wide(folder_ / "grey.bmp").c_str()), S_OK);
  skin.flags |= QKSKIN_COLORIZE;
  QkSkin_Colorize(&skin, BACK_TYPE_FACE);
  // The colour table of a packed DIB follows its 40-byte header directly.
  const auto* table = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(skin.dib) + 40);
  EXPECT_EQ(RGB(table[8].rgbRed, table[8].rgbGreen, table[8].rgbBlue), QkGetSysColor(COLOR_BTNSHADOW));
  // The table as loaded is kept here, so that a later colouring can start from it or restore it.
  ASSERT_NE(skin.saved, nullptr);
  // The file is read again only after the Free, so a write made while letting go of the pixels
  // would show up too.
  QkSkin_Bmp_Free(&skin);
  EXPECT_EQ(SkinReadFile(folder_ / "grey.bmp"), before);
}

TEST_F(Skins, ResourcePixelsAreColouredInAPrivateCopy) {
  tQKSKINBMP skin = {};
  skin.flags = QKSKIN_COLORIZE;
  ASSERT_EQ(QkSkin_Bmp_GetFromResource(&skin, MAKEINTRESOURCEW(200), qk::KernelLang()), S_OK);
  const BITMAPINFOHEADER* resource = skin.dib;
  const auto* original = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(resource) + 40);
  // This must be a copy made before colouring: original points at the module's live bytes, and
  // comparing those with themselves afterwards would prove nothing.
  const RGBQUAD entry8 = original[8];
  QkSkin_Colorize(&skin, BACK_TYPE_FACE);
  EXPECT_NE(skin.dib, resource);
  EXPECT_TRUE(skin.flags & QKSKIN_PRIVATE);
  EXPECT_EQ(std::memcmp(&original[8], &entry8, 4), 0);  // the module's data is untouched
  QkSkin_Bmp_Free(&skin);
}

TEST_F(Skins, CopiesShareResourcesAndCachesAndCopyTheirOwnPixels) {
  // The baseline for the leak check below: when both records are freed, the count must be back
  // here, so the shared cache has to go with the last of them.
  const size_t handles = QkUi_LiveHandles();
  tQKSKINBMP a = {}, b = {};
  ASSERT_EQ(QkSkin_Bmp_GetFromResource(&a, MAKEINTRESOURCEW(250), qk::KernelLang()), S_OK);
  QkSkin_InitCache(&a, FALSE, 0xFFFFFFFF, 4);
  ASSERT_NE(a.cached, nullptr);
  ASSERT_EQ(QkSkin_Bmp_Copy(&b, &a), S_OK);
  EXPECT_EQ(b.dib, a.dib);
  EXPECT_EQ(b.cached, a.cached);
  QkSkin_Bmp_Free(&a);
  // GetObjectType gives 0 for a deleted handle, so this fails if freeing a took the shared cache
  // bitmap away from b.
  EXPECT_EQ(GetObjectType(b.cached), (DWORD)OBJ_BITMAP);  // still b's
  QkSkin_Bmp_Free(&b);
  EXPECT_EQ(QkUi_LiveHandles(), handles);

  // Pixels the record owns (a file's, a PNG's) are copied.
  for (const char* name : {"button.bmp", "pic.png"}) {
    ASSERT_EQ(QkSkin_Bmp_GetFromFile(&a, Wide(folder_ / name).c_str()), S_OK) << name;
    ASSERT_EQ(QkSkin_Bmp_Copy(&b, &a), S_OK) << name;
    EXPECT_NE(b.dib, a.dib) << name;
    // A copy of a PNG is an ordinary private DIB: it owns its pixels and loses the PNG flag.
    EXPECT_EQ(b.flags & (QKSKIN_PRIVATE | QKSKIN_PNG), QKSKIN_PRIVATE) << name;
    // Changing one byte of the copy shows that the two records do not share pixel memory, which
    // different header addresses alone would not prove.
    qk::SkinDibBits(b.dib)[0] ^= 0xFF;
    EXPECT_NE(qk::SkinDibBits(b.dib)[0], qk::SkinDibBits(a.dib)[0]) << name;
    QkSkin_Bmp_Free(&a);
    QkSkin_Bmp_Free(&b);
  }
}

// Adds three list slots to the folder fixture. TearDown destroys whatever is still in them, so a
// test that destroys a list itself must set its slot to null.
class SkinLists : public Skins {
 protected:
  void TearDown() override {
    DestroyLists(lists_, 3);
    Skins::TearDown();
  }
  HIMAGELIST lists_[3] = {};
};

TEST_F(SkinLists, RowsLooksAndDerivedLists) {
  std::vector<BYTE> dib = ThreeRowSkin();
  auto* h = reinterpret_cast<BITMAPINFOHEADER*>(dib.data());
  // A height of 0 is filled in by the call, here with 16, the same as the width.
  SIZE cell = {16, 0};
  int old = -1;
  EXPECT_EQ(QkSkin_GetImageLists(h, &cell, lists_, 3, 0, &old), 1);
  EXPECT_EQ(old, 0);
  EXPECT_EQ(cell.cy, 16);
  // Each list its own row, none derived (tint amount 0 leaves the colours).
  EXPECT_EQ(ListPixel(lists_[0], 0), 0xFF0000u);
  EXPECT_EQ(ListPixel(lists_[1], 0), 0x00FF00u);
  EXPECT_EQ(ListPixel(lists_[2], 0), 0x0000FFu);

  // Every list all rows: lists 1 and 2 are derived (hot: more saturated and darker; disabled: grey).
  EXPECT_EQ(QkSkin_GetImageLists(h, &cell, lists_, 3, QKSKINIL_ALLROWS, &old), 3);
  // old receives the number of images held before the call, 1 from the first cut. Without
  // QKSKINIL_APPEND these are replaced, which is why the lists end with 3 images and not 4.
  EXPECT_EQ(old, 1);
  for (HIMAGELIST l : lists_) EXPECT_EQ(ImageList_GetImageCount(l), 3);
  EXPECT_EQ(ListPixel(lists_[0], 1), 0x00FF00u);
  // Pure red is already fully saturated, so only the darkening shows: 0xCC is 204, 80 percent of
  // 255.
  EXPECT_EQ(ListPixel(lists_[1], 0), 0xCC0000u);
  const DWORD grey = ListPixel(lists_[2], 0);
  EXPECT_EQ(grey & 0xFF, (grey >> 8) & 0xFF);
  EXPECT_EQ(grey & 0xFF, (grey >> 16) & 0xFF);
  // Appending keeps what is there.
  EXPECT_EQ(QkSkin_GetImageLists(h, &cell, lists_, 3, QKSKINIL_APPEND, nullptr), 4);
}

TEST_F(SkinLists, HighDpiScalesCellsAndMaskedListsKeepTheBackground) {
  std::vector<DWORD> px(32 * 32, 0xFF336699);
  px[0] = 0;  // one transparent pixel
  std::vector<BYTE> dib = SkinDib32(32, 32, px);
  auto* h = reinterpret_cast<BITMAPINFOHEADER*>(dib.data());
  const struct {
    // Of these settings only 144 DPI changes the cell, to 24 = 32 x 144 / 192; the others keep the
    // 32 pixels of the skin.
    int dpi, side;
  } cases[] = {{96, 32}, {120, 32}, {144, 24}, {192, 32}};
  for (const auto& c : cases) {
    QkUi_SetDpi(c.dpi);
    SIZE cell = {32, 0};
    QkSkin_GetImageLists(h, &cell, lists_, 1, 0, nullptr);
    int cx = 0, cy = 0;
    ImageList_GetIconSize(lists_[0], &cx, &cy);
    EXPECT_EQ(cx, c.side) << c.dpi;
    EXPECT_EQ(cy, c.side) << c.dpi;
    ImageList_Destroy(lists_[0]);
    // An empty slot gives the next pass a fresh list with its own cell size, and keeps TearDown
    // from destroying this one again.
    lists_[0] = nullptr;
  }
  // Back to a setting that leaves the cell at 32, so that list pixels match skin pixels one to one
  // in the checks below.
  QkUi_SetDpi(96);
  SIZE cell = {32, 0};
  QkSkin_GetImageLists(h, &cell, lists_, 1, QKSKINIL_MASKED, nullptr);
  IMAGEINFO ii = {};
  ASSERT_TRUE(ImageList_GetImageInfo(lists_[0], 0, &ii));
  EXPECT_NE(ii.hbmMask, nullptr);
  EXPECT_EQ(ListPixel(lists_[0], 0, 0, 0), 0xFFFFFFu);  // transparent: the white beneath
  EXPECT_EQ(ListPixel(lists_[0], 0, 1, 0), 0x336699u);
}

TEST_F(SkinLists, OtherDepthsGoThroughDeviceBitmaps) {
  tQKSKINBMP skin = {};
  ASSERT_EQ(QkSkin_Bmp_GetFromFile(&skin, Wide(folder_ / "button.bmp").c_str()), S_OK);
  SIZE cell = {1, 0};
  // 3 x 2 cut into 1 x 1 cells: two rows of three images, one row per list.
  EXPECT_EQ(QkSkin_GetImageLists(&skin, &cell, lists_, 3, 0, nullptr), 3);
  EXPECT_EQ(cell.cy, 1);
  EXPECT_EQ(ImageList_GetImageCount(lists_[1]), 3);
  // The picture has only two rows, so the third list gets no row and its slot stays null.
  EXPECT_EQ(lists_[2], nullptr);
  EXPECT_EQ(ListPixel(lists_[0], 1), 0x00FF00u);
  EXPECT_EQ(ListPixel(lists_[1], 1), 0xFFFFFFu);
  // A brush record and a null cell width only count.
  skin.flags |= QKSKIN_BRUSH;
  EXPECT_EQ(QkSkin_GetImageLists(&skin, &cell, lists_, 3, 0, nullptr), 3);
  skin.flags &= ~QKSKIN_BRUSH;
  cell.cx = 0;
  EXPECT_EQ(QkSkin_GetImageLists(&skin, &cell, lists_, 3, QKSKINIL_APPEND, nullptr), 3);
  QkSkin_Bmp_Free(&skin);
}

TEST_F(SkinLists, RemovingImages) {
  const struct {
    // Ranges are clipped to the list. {5, 3} removes only image 5. A negative first counts as 0
    // with the number kept, so {-2, 2} removes images 0 and 1. A number of -1 removes everything
    // from first on, and a first beyond the end, as in {9, 1}, removes nothing.
    int first, number;
    std::vector<int> left;  // original indices that stay (images numbered by their colour)
  } cases[] = {
      {5, 3, {0, 1, 2, 3, 4}}, {-2, 2, {2, 3, 4, 5}}, {2, -1, {0, 1}}, {1, 0, {0, 1, 2, 3, 4, 5}},
      {0, -1, {}},             {9, 1, {0, 1, 2, 3, 4, 5}},
  };
  std::vector<DWORD> px(6);
  // Image i gets the opaque colour i + 1, so the pixel read back from a remaining image tells
  // which original it was.
  for (int i = 0; i < 6; ++i) px[i] = 0xFF000000u | (DWORD)(i + 1);
  std::vector<BYTE> dib = SkinDib32(6, 1, px);
  for (const auto& c : cases) {
    SIZE cell = {1, 0};
    QkSkin_GetImageLists(reinterpret_cast<BITMAPINFOHEADER*>(dib.data()), &cell, lists_, 1, 0, nullptr);
    // Three slots are passed although only the first holds a list, so null slots must be accepted.
    QkSkin_RemoveImageListsItems(lists_, 3, c.first, c.number);
    ASSERT_EQ(ImageList_GetImageCount(lists_[0]), (int)c.left.size()) << c.first << " " << c.number;
    for (size_t i = 0; i < c.left.size(); ++i)
      EXPECT_EQ(ListPixel(lists_[0], (int)i), (DWORD)(c.left[i] + 1)) << c.first << " " << c.number;
  }
}

TEST_F(SkinLists, TintTowardTheCaptionOrLightBlue) {
  // Grey captions: the tint is light blue RGB(140, 190, 255).
  QkSetUIColor(COLOR_ACTIVECAPTION, RGB(128, 128, 128));
  QkSetUIColor(COLOR_GRADIENTACTIVECAPTION, RGB(120, 120, 120));
  // Tints a fresh two-pixel DIB by the amount 0xC0 and returns only the pixel bytes, so results
  // for different colours can be compared directly. The colour 0xFFFFFFFF asks for the tint
  // derived from the captions.
  auto tinted = [](COLORREF colour) {
    std::vector<BYTE> d = SkinDib32(2, 1, {0x80336699u, 0xFFC0C0C0u});
    auto* h = reinterpret_cast<BITMAPINFOHEADER*>(d.data());
    EXPECT_TRUE(QkSkin_TintDib(h, nullptr, nullptr, 0xC0, colour));
    return std::vector<BYTE>(d.begin() + 40, d.end());
  };
  const std::vector<BYTE> caption = tinted(0xFFFFFFFF);
  EXPECT_EQ(caption, tinted(RGB(140, 190, 255)));
  // Without this check the equality above would also hold if the colour argument had no effect.
  EXPECT_NE(caption, tinted(RGB(255, 0, 0)));
  EXPECT_EQ(caption[3], 0x80);  // alpha kept
  // A coloured caption: the average of the two.
  QkSetUIColor(COLOR_ACTIVECAPTION, RGB(0, 0, 200));
  QkSetUIColor(COLOR_GRADIENTACTIVECAPTION, RGB(0, 100, 255));
  // Each channel is the average of both captions, rounded down: 0, (0 + 100) / 2 = 50 and (200 +
  // 255) / 2 = 227.
  EXPECT_EQ(tinted(0xFFFFFFFF), tinted(RGB(0, 50, 227)));
  // 32-bit DIBs only.
  const std::vector<BYTE> file = SkinReadFile(folder_ / "button.bmp");
  // Skipping the 14-byte file header leaves a packed DIB, the form the tint function takes.
  std::vector<BYTE> d24(file.begin() + 14, file.end());
  auto* h24 = reinterpret_cast<BITMAPINFOHEADER*>(d24.data());
  const std::vector<BYTE> copy = d24;
  EXPECT_FALSE(QkSkin_TintDib(h24, nullptr, nullptr, 0xFF, RGB(255, 0, 0)));
  EXPECT_EQ(d24, copy);
}

TEST_F(Skins, GlyphSetsLoadWithTheirWidthAndCopy) {
  std::vector<DWORD> px(24 * 8, 0xFF102030);
  SkinWriteFile(folder_ / "glyphs.bmp", SkinBmpFile(SkinDib32(24, 8, px)));
  WriteIni("[skins]\nGlyphs=glyphs.bmp\nGlyphWidth=8\n");
  CQkGlyphSet set;
  // The GlyphWidth of 8 in skins.ini wins over the 16 given here, so the 24 x 8 strip yields three
  // glyphs.
  const CQkGlyphSet::ID id = {{0, u"Glyphs", MAKEINTRESOURCEW(200)}, 2, 0, 0, 16, u"GlyphWidth"};
  ASSERT_EQ(set.Load(&id, context_), S_OK);
  EXPECT_EQ(set.count, 3);
  EXPECT_EQ(set.cell.cx, 8);
  EXPECT_EQ(set.cell.cy, 8);
  EXPECT_NE(set.lists[1], nullptr);
  EXPECT_EQ(set.lists[2], nullptr);
  CQkGlyphSet copy(set);
  // The copy has image lists of its own, so each set is freed separately below.
  EXPECT_NE(copy.lists[0], set.lists[0]);
  EXPECT_EQ(ImageList_GetImageCount(copy.lists[0]), 3);
  // A failed load leaves the set as it was.
  const CQkGlyphSet::ID missing = {{0, nullptr, MAKEINTRESOURCEW(299)}, 2, 0, 0, 16, nullptr};
  EXPECT_EQ(set.Load(&missing, context_), E_FAIL);
  EXPECT_EQ(ImageList_GetImageCount(set.lists[0]), 3);
  set.Free();
  copy.Free();
  EXPECT_EQ(set.lists[0], nullptr);
}

// Provides a visible host window for toolbars. A toolbar made as its child is destroyed along with
// it, so tests need not do that themselves.
class SkinToolbar : public ::testing::Test {
 protected:
  void SetUp() override {
    QkUIColors_Init(TRUE);
    const INITCOMMONCONTROLSEX icc = {sizeof(INITCOMMONCONTROLSEX), ICC_BAR_CLASSES};
    // This registers the toolbar window class, without which creating a toolbar fails.
    InitCommonControlsEx(&icc);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = u"QkSkinHost";
    RegisterClassW(&wc);
    host_ = CreateWindowExW(0, u"QkSkinHost", u"", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 300, 100, nullptr, nullptr,
                            wc.hInstance, nullptr);
  }
  void TearDown() override {
    // The window goes first, because a class cannot be unregistered while a window of it exists.
    DestroyWindow(host_);
    UnregisterClassW(u"QkSkinHost", GetModuleHandleW(nullptr));
    if (tXPTHEME* xp = XPTheme_GetDefault()) XPTheme_Cleanup(xp);
    XPTheme_Default(0);
    QkUi_ResetState();
  }
  HWND host_ = nullptr;
};

TEST_F(SkinToolbar, ColourSchemeOnlyWithAPublishedRecord) {
  HWND tb = CreateWindowExW(0, TOOLBARCLASSNAMEW, u"", WS_CHILD | WS_VISIBLE, 0, 0, 200, 30, host_, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(tb, nullptr);
  // The size member must be filled in before the structure is sent with CCM_GETCOLORSCHEME.
  COLORSCHEME cs = {sizeof cs, 0, 0};
  XPTheme_Default(1);
  // At this point the default theme record has not been initialised, so the call must leave the
  // toolbar's colours at CLR_DEFAULT.
  QkSkin_SetCustomToolbarColorScheme(tb);
  SendMessageW(tb, CCM_GETCOLORSCHEME, 0, (LPARAM)&cs);
  EXPECT_EQ(cs.clrBtnHighlight, CLR_DEFAULT);
  ASSERT_EQ(XPTheme_Initialize(qk::XPThemeDefaultRecord(), host_, 1), S_OK);
  QkSkin_SetCustomToolbarColorScheme(tb);
  SendMessageW(tb, CCM_GETCOLORSCHEME, 0, (LPARAM)&cs);
  EXPECT_EQ(cs.clrBtnHighlight, QkGetUIColor(COLOR_BTNHIGHLIGHT));
  EXPECT_EQ(cs.clrBtnShadow, QkGetUIColor(COLOR_BTNSHADOW));
}

TEST_F(SkinToolbar, DropDownArrowColumnIsPaintedAndLeftOutOfTheClip) {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP b = CreateBitmap(40, 24, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, b);
  const RECT all = {0, 0, 40, 24};
  FillRect(dc, &all, (HBRUSH)GetStockObject(WHITE_BRUSH));
  NMTBCUSTOMDRAW cd = {};
  cd.nmcd.hdc = dc;
  cd.nmcd.rc = all;
  QkSkin_DrawToolbarDropdownArrow(&cd, FALSE, TRUE);
  BITMAP arrow = {};
  // The expected column width is taken from the system's own arrow bitmap instead of a fixed
  // number. The bitmap is loaded as shared and so must not be deleted here.
  GetObjectW(LoadImageW(nullptr, MAKEINTRESOURCEW(OBM_MNARROW), IMAGE_BITMAP, 0, 0, LR_SHARED), sizeof arrow, &arrow);
  const int w = arrow.bmWidth;
  std::vector<DWORD> px(40 * 24);
  QkUi_ReadPixels(dc, 0, 0, 40, 24, px.data());
  // A COLORREF keeps red in its lowest byte, while the pixels read back have blue there, so the
  // channels are swapped before comparing.
  auto rgb = [](COLORREF c) { return (DWORD)GetRValue(c) << 16 | (DWORD)GetGValue(c) << 8 | GetBValue(c); };
  EXPECT_EQ(px[40 - w], rgb(QkGetUIColor(1)));  // the column's top left
  bool ink = false;
  // The column covers x from 40 - w to 39. One pixel in the arrow's colour anywhere in it is
  // enough; the exact shape is left open.
  for (int y = 0; y < 24; ++y)
    for (int x = 40 - w; x < 40; ++x) ink |= px[y * 40 + x] == rgb(QkGetUIColor(8));
  EXPECT_TRUE(ink);
  EXPECT_EQ(px[0], 0xFFFFFFu);
  // Filling everything black shows the clip: the arrow column keeps its colours, while the rest of
  // the button can still be painted.
  FillRect(dc, &all, (HBRUSH)GetStockObject(BLACK_BRUSH));
  QkUi_ReadPixels(dc, 0, 0, 40, 24, px.data());
  EXPECT_EQ(px[40 - w], rgb(QkGetUIColor(1)));  // clipped out
  EXPECT_EQ(px[0], 0u);
  SelectObject(dc, old);
  DeleteObject(b);
  DeleteDC(dc);
}

}  // namespace
