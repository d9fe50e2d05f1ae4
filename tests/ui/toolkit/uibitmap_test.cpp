// Bitmaps, markers, resources written to files, and cursors from cursor images.
#include "ui/toolkit/qkuibitmap.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/qkresult.h"
#include "platform/ui/uitest.h"
#include "test_text.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

class UiBitmaps : public ::testing::Test {
 protected:
  void SetUp() override { QkUIColors_Init(TRUE); }
  void TearDown() override {
    QkUIColors_Init(FALSE);
    QkUIColors_Init(TRUE);
    QkUICursors_Terminate();
    QkUi_ResetState();
  }
};

std::vector<DWORD> Read(HGDIOBJ bitmapOrDc, int w, int h) {
  std::vector<DWORD> px((size_t)w * h);
  EXPECT_TRUE(QkUi_ReadPixels(bitmapOrDc, 0, 0, w, h, px.data()));
  return px;
}

// A 4 x 2 32-bit bitmap: red, blue, red, red / red, green, red, blue (0x00RRGGBB as read back).
HBITMAP Sample() {
  const DWORD bits[8] = {0xFF0000, 0x0000FF, 0xFF0000, 0xFF0000, 0xFF0000, 0x00FF00, 0xFF0000, 0x0000FF};
  return CreateBitmap(4, 2, 1, 32, bits);
}

TEST_F(UiBitmaps, ColourTranslateAndMask) {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP b = Sample();
  HGDIOBJ old = SelectObject(dc, b);
  BITMAP bm = {};
  GetObjectW(b, sizeof bm, &bm);
  SetBkColor(dc, RGB(1, 2, 3));
  ASSERT_TRUE(QkBitmapColorTranslate(dc, &bm, RGB(255, 255, 0)));  // the corner's red becomes yellow
  EXPECT_EQ(Read(dc, 4, 2),
            (std::vector<DWORD>{0xFFFF00, 0x0000FF, 0xFFFF00, 0xFFFF00, 0xFFFF00, 0x00FF00, 0xFFFF00, 0x0000FF}));
  EXPECT_EQ(GetBkColor(dc), RGB(1, 2, 3));
  ASSERT_TRUE(QkBitmapColorTranslate(dc, &bm, RGB(255, 255, 0)));  // already that colour
  BITMAP mono = bm;
  mono.bmBitsPixel = 1;
  EXPECT_TRUE(QkBitmapColorTranslate(dc, &mono, RGB(0, 0, 0)));
  EXPECT_EQ(Read(dc, 4, 2)[0], 0xFFFF00u);
  SelectObject(dc, old);
  DeleteDC(dc);

  // The mask is 1 (white) where the bitmap had the transparent colour, which turns black.
  for (HDC given : {(HDC) nullptr, GetDC(nullptr)}) {
    HBITMAP s = Sample();
    HBITMAP mask = QkCreateBitmapMask(given, s, RGB(0, 0, 255));
    ASSERT_NE(mask, nullptr);
    BITMAP mb = {};
    GetObjectW(mask, sizeof mb, &mb);
    EXPECT_EQ(mb.bmBitsPixel, 1);
    EXPECT_EQ(Read(mask, 4, 2), (std::vector<DWORD>{0, 0xFFFFFF, 0, 0, 0, 0, 0, 0xFFFFFF}));
    EXPECT_EQ(Read(s, 4, 2), (std::vector<DWORD>{0xFF0000, 0, 0xFF0000, 0xFF0000, 0xFF0000, 0x00FF00, 0xFF0000, 0}));
    DeleteObject(mask);
    DeleteObject(s);
    if (given) ReleaseDC(nullptr, given);
  }
  EXPECT_EQ(QkCreateBitmapMask(nullptr, nullptr, 0), nullptr);
  DeleteObject(b);
}

TEST_F(UiBitmaps, ResourcesOfTheModule) {
  // The 4-bit bitmap's pixels are its 16 table entries in order; six of them take new colours.
  HBITMAP b = QkLoadUIBitmapEx(qk::KernelLang(), MAKEINTRESOURCEW(200), RGB(1, 0, 0), RGB(7, 0, 0), RGB(8, 0, 0),
                               RGB(15, 0, 0), RGB(11, 0, 0), RGB(10, 0, 0));
  ASSERT_NE(b, nullptr);
  const std::vector<DWORD> px = Read(b, 4, 4);
  for (int i = 0; i < 16; ++i) {
    DWORD expected = (DWORD)(i * 16) * 0x010101;
    for (int e : {0, 7, 8, 15, 11, 10})
      if (i == e) expected = (DWORD)(e == 0 ? 1 : e) << 16;
    EXPECT_EQ(px[i], expected) << i;
  }
  DeleteObject(b);
  EXPECT_EQ(QkLoadUIBitmapEx(qk::KernelLang(), MAKEINTRESOURCEW(201), 0, 0, 0, 0, 0, 0), nullptr);  // 1-bit
  EXPECT_EQ(QkLoadUIBitmapEx(qk::KernelLang(), MAKEINTRESOURCEW(299), 0, 0, 0, 0, 0, 0), nullptr);

  // Pattern brush 10000 is the module's bitmap 101.
  EXPECT_NE(QkGetUIBrush(10000), GetStockObject(BLACK_BRUSH));
  EXPECT_EQ(QkGetUIBrush(10000), QkGetUIBrush(10000));

  const auto dir = std::filesystem::temp_directory_path() / ("qk_uires_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::u16string path = qktest::FromNativePath((dir / "out.bin").string());
  {
    std::ofstream longer(dir / "out.bin");
    longer << "a longer file than the resource is";
  }
  EXPECT_EQ(QkExtractResourceToFile(qk::KernelLang(), MAKEINTRESOURCEW(300), RT_RCDATA, path.c_str()), S_OK);
  std::ifstream in(dir / "out.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "resource bytes");
  EXPECT_EQ(QkExtractResourceToFile(qk::KernelLang(), MAKEINTRESOURCEW(301), RT_RCDATA, path.c_str()), QK_E_NOTFOUND);
  const std::u16string noFolder = qktest::FromNativePath((dir / "none" / "out.bin").string());
  EXPECT_EQ(QkExtractResourceToFile(qk::KernelLang(), MAKEINTRESOURCEW(300), RT_RCDATA, noFolder.c_str()),
            QK_E_FILEOPEN);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST_F(UiBitmaps, Markers) {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP b = CreateBitmap(12, 22, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, b);
  const COLORREF colour = RGB(90, 150, 210);
  const DWORD body = 0x5A96D2, dark = 0x3C648C, light = 0x91B9E1, paper = 0xFFFFFF;
  auto draw = [&](int style, int bodyHeight) {
    PatBlt(dc, 0, 0, 12, 22, WHITENESS);
    const RECT r = {0, 0, 10, 20};
    EXPECT_EQ(QkMarker_Create(dc, &r, style, colour, bodyHeight), 0);
    return Read(dc, 12, 22);
  };
  // A body as tall as the rectangle: no slant; the lighter line runs along the top and the left.
  std::vector<DWORD> px = draw(1, 20);
  EXPECT_EQ(px[0 * 12 + 5], light);
  EXPECT_EQ(px[10 * 12 + 0], light);
  EXPECT_EQ(px[10 * 12 + 9], dark);
  EXPECT_EQ(px[10 * 12 + 5], body);
  EXPECT_EQ(px[18 * 12 + 1], body);
  EXPECT_EQ(px[10 * 12 + 10], paper);
  // A body of 10 slants the lower part: its bottom left stays clear.
  px = draw(1, 10);
  EXPECT_EQ(px[18 * 12 + 1], paper);
  EXPECT_NE(px[18 * 12 + 8], paper);
  px = draw(0, 10);  // the other way round
  EXPECT_EQ(px[18 * 12 + 8], paper);
  EXPECT_NE(px[18 * 12 + 1], paper);
  // Hollow styles: the inside in UI colour 15.
  px = draw(4, 20);
  const COLORREF face = QkGetUIColor(COLOR_BTNFACE);
  EXPECT_EQ(px[10 * 12 + 5], (DWORD)GetRValue(face) << 16 | (DWORD)GetGValue(face) << 8 | GetBValue(face));
  SelectObject(dc, old);
  DeleteObject(b);
  DeleteDC(dc);
}

// The picture of a cursor: its colour pixels (or its mask when it has none) at its size.
std::vector<DWORD> CursorPicture(HCURSOR c, int* side = nullptr) {
  ICONINFO ii = {};
  if (!c || !GetIconInfo(c, &ii)) return {};
  HBITMAP pic = ii.hbmColor ? ii.hbmColor : ii.hbmMask;
  BITMAP bm = {};
  GetObjectW(pic, sizeof bm, &bm);
  if (side) *side = bm.bmWidth;
  std::vector<DWORD> px = Read(pic, bm.bmWidth, bm.bmHeight);
  DeleteObject(ii.hbmMask);
  if (ii.hbmColor) DeleteObject(ii.hbmColor);
  return px;
}

TEST_F(UiBitmaps, KernelCursorTable) {
  const struct {
    UINT id;
    UINT size;
  } rows[] = {{1, 4320}, {58, 4320}, {104, 16992}, {157, 16992}, {204, 67680}, {258, 67680}};
  for (const auto& r : rows) {
    UINT size = 0;
    const BYTE* bits = QkGetKernelCursorBits(r.id, &size);
    ASSERT_NE(bits, nullptr) << r.id;
    EXPECT_EQ(size, r.size) << r.id;
    EXPECT_TRUE(IsQkGroupCursorPtr(bits, size));
    EXPECT_TRUE(IsLikelyCursorFilePtr(bits + 28, size - 28));
    EXPECT_TRUE(IsLikelyCursorRESPtr(bits + 50, size - 50));
  }
  for (UINT id : {0u, 57u, 59u, 100u, 159u, 259u}) EXPECT_EQ(QkGetKernelCursorBits(id, nullptr), nullptr) << id;
  EXPECT_EQ(QkLoadKernelCursor(57), nullptr);

  // The picture follows the screen's DPI at the first request of an id.
  const struct {
    int dpi;
    int row;
  } dpis[] = {{96, 4}, {120, 4}, {144, 104}, {240, 204}};
  for (const auto& d : dpis) {
    QkUICursors_Terminate();
    QkUi_SetDpi(d.dpi);
    HCURSOR expected = QkLoadKernelCursor(d.row);
    EXPECT_EQ(CursorPicture(QkGetUICursor(4)), CursorPicture(expected)) << d.dpi;
    for (int other : {4, 104, 204})
      if (other != d.row) {
        HCURSOR o = QkLoadKernelCursor(other);
        EXPECT_NE(CursorPicture(QkGetUICursor(4)), CursorPicture(o)) << d.dpi << " " << other;
        DestroyCursor(o);
      }
    DestroyCursor(expected);
  }
  QkUi_SetDpi(96);
}

// A .CUR file of two 1-bit images (16 and 32 pixels), hot spots (1, 2) and (5, 7).
std::vector<BYTE> CurFile() {
  std::vector<BYTE> f;
  auto u16 = [&](unsigned v) {
    f.push_back((BYTE)v);
    f.push_back((BYTE)(v >> 8));
  };
  auto u32 = [&](unsigned v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  const int sides[2] = {16, 32}, hot[2][2] = {{1, 2}, {5, 7}};
  unsigned bytes[2], offset = 6 + 32;
  u16(0);
  u16(2);
  u16(2);
  for (int i = 0; i < 2; ++i) {
    bytes[i] = 40 + 8 + 2u * (unsigned)sides[i] * 4;
    f.push_back((BYTE)sides[i]);
    f.push_back((BYTE)sides[i]);
    f.push_back(2);
    f.push_back(0);
    u16(hot[i][0]);
    u16(hot[i][1]);
    u32(bytes[i]);
    u32(offset);
    offset += bytes[i];
  }
  for (int i = 0; i < 2; ++i) {
    u32(40);
    u32(sides[i]);
    u32(sides[i] * 2);
    u16(1);
    u16(1);
    for (int k = 0; k < 6; ++k) u32(0);
    u32(0);
    u32(0xFFFFFF);
    for (int k = 0; k < sides[i] * 4; ++k) f.push_back(k % 3 ? 0x00 : 0xF0);  // XOR rows
    for (int k = 0; k < sides[i] * 4; ++k) f.push_back(0x0F);                 // AND rows
  }
  return f;
}

TEST_F(UiBitmaps, CursorsFromImages) {
  std::vector<BYTE> cur = CurFile();
  const UINT n = (UINT)cur.size();
  EXPECT_TRUE(IsLikelyCursorFilePtr(cur.data(), n));
  EXPECT_FALSE(IsLikelyCursorRESPtr(cur.data(), n));
  EXPECT_FALSE(IsQkGroupCursorPtr(cur.data(), n));
  const struct {
    int index;
    int side;  // 0: no cursor
    int hotX, hotY;
  } picks[] = {{0, 16, 1, 2}, {1, 32, 5, 7}, {-1, 32, 5, 7}, {2, 0, 0, 0}, {-2, 0, 0, 0}};
  for (const auto& p : picks) {
    HCURSOR c = QkLoadCursorFromBits(cur.data(), n, p.index, 0);
    if (!p.side) {
      EXPECT_EQ(c, nullptr) << p.index;
      continue;
    }
    ASSERT_NE(c, nullptr) << p.index;
    ICONINFO ii = {};
    ASSERT_TRUE(GetIconInfo(c, &ii));
    EXPECT_FALSE(ii.fIcon);
    EXPECT_EQ((int)ii.xHotspot, p.hotX) << p.index;
    EXPECT_EQ((int)ii.yHotspot, p.hotY) << p.index;
    int side = 0;
    CursorPicture(c, &side);
    EXPECT_EQ(side, p.side) << p.index;
    DeleteObject(ii.hbmMask);
    if (ii.hbmColor) DeleteObject(ii.hbmColor);
    DestroyCursor(c);
  }
  // The same picture scaled on request; an RT_CURSOR resource (hot spot, then the DIB) whole.
  HCURSOR scaled = QkLoadCursorFromBitsEx(cur.data(), n, 0, 0, 48, 48);
  int side = 0;
  CursorPicture(scaled, &side);
  EXPECT_EQ(side, 48);
  DestroyCursor(scaled);
  std::vector<BYTE> res = {3, 0, 4, 0};
  res.insert(res.end(), cur.begin() + 38, cur.begin() + 38 + 48 + 128);
  EXPECT_TRUE(IsLikelyCursorRESPtr(res.data(), (UINT)res.size()));
  HCURSOR fromRes = QkLoadCursorFromBits(res.data(), (UINT)res.size(), 0, 0);
  ICONINFO ii = {};
  ASSERT_TRUE(GetIconInfo(fromRes, &ii));
  EXPECT_EQ(ii.xHotspot, 3u);
  EXPECT_EQ(ii.yHotspot, 4u);
  DeleteObject(ii.hbmMask);
  if (ii.hbmColor) DeleteObject(ii.hbmColor);
  DestroyCursor(fromRes);

  // Damaged images: offsets and counts past the end give no cursor.
  EXPECT_EQ(QkLoadCursorFromBits(nullptr, 100, 0, 0), nullptr);
  EXPECT_EQ(QkLoadCursorFromBits(cur.data(), 21, 0, 0), nullptr);
  std::vector<BYTE> bad = cur;
  bad[6 + 12] = 0xF0;  // the first image's offset far out
  bad[6 + 13] = 0xFF;
  EXPECT_EQ(QkLoadCursorFromBits(bad.data(), n, 0, 0), nullptr);
  bad = cur;
  bad[6 + 16 + 13] = 0xFF;  // the second image's offset far out (the format test reads the first only)
  EXPECT_TRUE(IsLikelyCursorFilePtr(bad.data(), n));
  EXPECT_EQ(QkLoadCursorFromBits(bad.data(), n, 1, 0), nullptr);
  bad = cur;
  bad[6 + 16 + 11] = 0x10;  // the second image's size past the end
  EXPECT_EQ(QkLoadCursorFromBits(bad.data(), n, 1, 0), nullptr);
  UINT size = 0;
  const BYTE* kernel = QkGetKernelCursorBits(11, &size);
  std::vector<BYTE> group(kernel, kernel + size);
  group[4] = 0xFF;  // the embedded file's offset past the block
  group[5] = 0xFF;
  EXPECT_EQ(QkLoadCursorFromBits(group.data(), size, -1, 0), nullptr);
  group.assign(kernel, kernel + size);
  group[12] = 0xFF;  // a group directory that claims more images than the block holds
  group[13] = 0x7F;
  HCURSOR first = QkLoadCursorFromBits(group.data(), size, 0, 0);
  EXPECT_NE(first, nullptr);
  DestroyCursor(first);
  EXPECT_EQ(QkLoadCursorFromBits(group.data(), size, -1, 0), nullptr);
}

}  // namespace
