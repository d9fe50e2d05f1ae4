// Bitmaps and DIB sections: layouts at every depth and row order, descriptions, DIB exchange
// through Get/SetDIBits and CreateDIBitmap, sections in file mappings, and bad headers.
#include "ui_fixture.h"

namespace {

// Returns a zeroed buffer, owned by the vector, that callers view as a BITMAPINFO. Fields not set
// here, such as biSizeImage and biClrUsed, stay zero. A negative h asks for a top-down DIB.
std::vector<uint8_t> Info(int w, int h, int bpp, DWORD compression = BI_RGB) {
  // Room for 256 table entries follows the header whatever the depth: 40 + 1024 bytes. The
  // BI_BITFIELDS masks go there, and GetDIBits can write a full 8-bit colour table without running
  // past the end.
  std::vector<uint8_t> v(sizeof(BITMAPINFOHEADER) + 256 * 4);
  auto* bi = reinterpret_cast<BITMAPINFO*>(v.data());
  bi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi->bmiHeader.biWidth = w;
  bi->bmiHeader.biHeight = h;
  bi->bmiHeader.biPlanes = 1;
  bi->bmiHeader.biBitCount = WORD(bpp);
  bi->bmiHeader.biCompression = compression;
  return v;
}

}  // namespace

struct LayoutCase {
  int bpp;
  bool topDown;
};

// Each case runs the same drawing once per depth and row order; only the expected bytes differ.
class DibLayout : public ::testing::TestWithParam<LayoutCase> {};

// A pixel set through the DC lands at the documented place and in the documented form.
TEST_P(DibLayout, PixelsLandWhereTheFormatSays) {
  const LayoutCase c = GetParam();
  std::vector<RGBQUAD> colors(256, RGBQUAD{0, 0, 0, 0});
  // RGBQUAD stores blue, green, red, so this entry has red 0x10, green 0x20 and blue 0x30, the
  // same colour as RGB(0x10, 0x20, 0x30) below. At 1, 4 and 8 bits SetPixel must find it here to
  // store index 1.
  colors[1] = RGBQUAD{0x30, 0x20, 0x10, 0};  // the colour 0x102030 is index 1
  Dib d(5, 3, c.bpp, c.topDown, colors);
  ASSERT_NE(d.bmp, nullptr);
  DIBSECTION ds;
  ASSERT_EQ(GetObjectW(d.bmp, sizeof(ds), &ds), int(sizeof(DIBSECTION)));
  EXPECT_EQ(ds.dsBm.bmBits, d.bits);
  EXPECT_EQ(ds.dsBm.bmWidthBytes, d.stride);
  EXPECT_EQ(ds.dsBm.bmHeight, 3);
  // The sign of biHeight keeps the row order, while bmHeight above is positive for both orders.
  EXPECT_EQ(ds.dsBmih.biHeight, c.topDown ? -3 : 3);
  EXPECT_EQ(ds.dsBmih.biSizeImage, DWORD(d.stride * 3));
  const COLORREF colour = RGB(0x10, 0x20, 0x30);
  // At 16 bits each channel keeps its top five bits and is widened again by repeating its high
  // bits: 0x20 >> 3 is 4, and 4 << 3 | 4 >> 2 gives 0x21. Likewise 0x30 returns as 0x31, while
  // 0x10 comes back unchanged.
  EXPECT_EQ(SetPixel(d.dc, 3, 0, colour), c.bpp == 16 ? RGB(0x10, 0x21, 0x31) : colour);
  // The first row of the picture is the first row in memory only for top-down DIBs.
  const uint8_t* row = c.topDown ? d.bits : d.bits + size_t(d.stride) * 2;
  // Offsets are for pixel 3. At 1 bit the leftmost pixel is the highest bit, so pixel 3 is 0x10;
  // at 4 bits it is the low half of byte 1. Both compare the whole byte, so the neighbouring
  // pixels must still be index 0.
  switch (c.bpp) {
    case 1: EXPECT_EQ(row[0], 0x10); break;
    case 4: EXPECT_EQ(row[1], 0x01); break;
    case 8: EXPECT_EQ(row[3], 1); break;
    // The expected 5-5-5 word is 2 << 10 | 4 << 5 | 6, which is 0x0886, stored low byte first.
    case 16: EXPECT_EQ(row[6] | row[7] << 8, (0x10 >> 3) << 10 | (0x20 >> 3) << 5 | (0x30 >> 3)); break;
    case 24: EXPECT_EQ(std::vector<int>({row[9], row[10], row[11]}), std::vector<int>({0x30, 0x20, 0x10})); break;
    case 32: EXPECT_EQ(std::vector<int>({row[12], row[13], row[14], row[15]}), std::vector<int>({0x30, 0x20, 0x10, 0}));
  }
  EXPECT_EQ(GetPixel(d.dc, 3, 0), c.bpp == 16 ? RGB(0x10, 0x21, 0x31) : colour);
  // The bitmap is 5 pixels wide, so x = 5 is the first column outside it.
  EXPECT_EQ(GetPixel(d.dc, 5, 0), CLR_INVALID);
}

INSTANTIATE_TEST_SUITE_P(Forms, DibLayout,
                         ::testing::Values(LayoutCase{1, true}, LayoutCase{1, false}, LayoutCase{4, true},
                                           LayoutCase{4, false}, LayoutCase{8, true}, LayoutCase{8, false},
                                           LayoutCase{16, true}, LayoutCase{16, false}, LayoutCase{24, true},
                                           LayoutCase{24, false}, LayoutCase{32, true}, LayoutCase{32, false}));

TEST(Dib, BitFieldsAtSixteenBits) {
  // Height -1 gives a single row, so the two 16-bit words in memory are simply pixels 0 and 1.
  auto v = Info(2, -1, 16, BI_BITFIELDS);
  // With BI_BITFIELDS the three masks, in the order red, green, blue, sit directly after the
  // header, where a colour table would otherwise begin.
  auto* masks = reinterpret_cast<DWORD*>(v.data() + sizeof(BITMAPINFOHEADER));
  masks[0] = 0xF800, masks[1] = 0x07E0, masks[2] = 0x001F;
  void* bits = nullptr;
  HBITMAP b = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(v.data()), DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(b, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, b);
  SetPixel(dc, 0, 0, RGB(255, 0, 0));
  SetPixel(dc, 1, 0, RGB(0, 255, 0));
  EXPECT_EQ(static_cast<uint16_t*>(bits)[0], 0xF800);
  EXPECT_EQ(static_cast<uint16_t*>(bits)[1], 0x07E0);
  DIBSECTION ds;
  GetObjectW(b, sizeof(ds), &ds);
  EXPECT_EQ(ds.dsBitfields[1], 0x07E0u);
  // The bitmap is still selected, so the DC goes first; a bitmap held by a DC cannot be deleted
  // properly.
  DeleteDC(dc);
  DeleteObject(b);
  // Overlapping or broken masks are refused.
  masks[1] = 0x0FE0;
  // Green 0x0FE0 now reaches up to bit 11, which red 0xF800 also claims.
  EXPECT_EQ(CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(v.data()), DIB_RGB_COLORS, &bits, nullptr, 0),
            nullptr);
  // This mask stays clear of red and blue but has gaps: only bits 5, 8 and 10 are set, and a
  // channel must be one unbroken run of bits.
  masks[1] = 0x0520;
  EXPECT_EQ(CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(v.data()), DIB_RGB_COLORS, &bits, nullptr, 0),
            nullptr);
}

TEST(Dib, BadHeadersFailWithoutBits) {
  // Each row breaks one rule: width and height, depth, or a compression that does not fit the
  // depth or a section. The 65536 x 65536 case needs 2^34 bytes, too many for a 32-bit size, and
  // INT32_MIN has no positive counterpart to use as a row count.
  struct Bad {
    int w, h, bpp;
    DWORD compression;
  } cases[] = {{0, 4, 32, BI_RGB},      {-3, 4, 32, BI_RGB},       {4, 0, 32, BI_RGB},
               {4, 4, 7, BI_RGB},       {4, 4, 8, BI_BITFIELDS},   {4, 4, 8, BI_RLE8},
               {1 << 16, 1 << 16, 32, BI_RGB}, {4, INT32_MIN, 32, BI_RGB}};
  for (const Bad& b : cases) {
    auto v = Info(b.w, b.h, b.bpp, b.compression);
    // Starting from a non-null value proves that the failing call itself cleared the pointer.
    void* bits = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(v.data()), DIB_RGB_COLORS, &bits, nullptr, 0),
              nullptr)
        << b.w << "x" << b.h << "x" << b.bpp;
    EXPECT_EQ(bits, nullptr);
  }
  EXPECT_EQ(CreateDIBSection(nullptr, nullptr, DIB_RGB_COLORS, nullptr, nullptr, 0), nullptr);
  auto v = Info(4, 4, 32);
  // 20 bytes is less than the 40 of a BITMAPINFOHEADER, so the remaining fields cannot be relied
  // on even though they are filled in.
  reinterpret_cast<BITMAPINFO*>(v.data())->bmiHeader.biSize = 20;
  EXPECT_EQ(CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(v.data()), DIB_RGB_COLORS, nullptr, nullptr, 0),
            nullptr);
  // The header below is a valid one, so the failure expected there comes from this request and not
  // from the arguments.
  QkUi_FailNext(QKUI_FAIL_DIB);
  auto ok = Info(4, 4, 32);
  EXPECT_EQ(CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(ok.data()), DIB_RGB_COLORS, nullptr, nullptr, 0),
            nullptr);
}

TEST(Dib, GetAndSetDIBitsRoundTripThroughADeviceBitmap) {
  HDC screen = CreateCompatibleDC(nullptr);
  // The compatible bitmap takes its format from this DC. A fresh memory DC such as screen holds a
  // monochrome bitmap and would yield a 1-bit one.
  Dib colour(1, 1, 32);
  HBITMAP bmp = CreateCompatibleBitmap(colour.dc, 3, 2);
  // Describe first: a null bits pointer and a zero depth fill the header.
  auto v = Info(0, 0, 0);
  auto* bi = reinterpret_cast<BITMAPINFO*>(v.data());
  ASSERT_NE(GetDIBits(screen, bmp, 0, 0, nullptr, bi, DIB_RGB_COLORS), 0);
  EXPECT_EQ(bi->bmiHeader.biWidth, 3);
  EXPECT_EQ(bi->bmiHeader.biHeight, 2);
  EXPECT_EQ(bi->bmiHeader.biBitCount, 32);
  // 3 pixels of 4 bytes make a 12-byte row, and there are two rows.
  EXPECT_EQ(bi->bmiHeader.biSizeImage, 24u);
  // 24-bit bottom-up DIB in: its first line is the bottom row.
  auto in = Info(3, 2, 24);
  // Each line has 9 bytes of colour padded to 12, since DIB rows are multiples of 4 bytes.
  const uint8_t bits[2][12] = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}, {10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0}};
  EXPECT_EQ(SetDIBits(screen, bmp, 0, 2, bits, reinterpret_cast<BITMAPINFO*>(in.data()), DIB_RGB_COLORS), 2);
  HGDIOBJ old = SelectObject(screen, bmp);
  // Bytes 1, 2, 3 are blue, green, red of the first line, hence RGB(3, 2, 1) at the left of the
  // bottom row.
  EXPECT_EQ(GetPixel(screen, 0, 1), RGB(3, 2, 1));
  EXPECT_EQ(GetPixel(screen, 2, 0), RGB(18, 17, 16));
  // GetDIBits requires that the bitmap is not selected into a DC, so it is taken out before the
  // reads below.
  SelectObject(screen, old);
  // Out as a top-down 32-bit DIB, starting at the second line.
  auto out = Info(3, -2, 32);
  uint32_t px[6] = {};
  EXPECT_EQ(GetDIBits(screen, bmp, 1, 5, px, reinterpret_cast<BITMAPINFO*>(out.data()), DIB_RGB_COLORS), 1);
  EXPECT_EQ(px[0], 0x030201u);  // line 1 of a top-down DIB is the second row
  EXPECT_EQ(px[3], 0u);         // one line only
  // Into 8 bits: the default colour table is given and nearest colours are used.
  auto pal = Info(3, 2, 8);
  // Two rows of 3 indices, each padded to 4 bytes.
  uint8_t idx[8] = {};
  EXPECT_EQ(GetDIBits(screen, bmp, 0, 2, idx, reinterpret_cast<BITMAPINFO*>(pal.data()), DIB_RGB_COLORS), 2);
  EXPECT_EQ(reinterpret_cast<BITMAPINFO*>(pal.data())->bmiColors[15].rgbRed, 255);
  EXPECT_EQ(idx[0], 0);  // (3, 2, 1) is nearest to black
  // Bad calls.
  EXPECT_EQ(GetDIBits(screen, nullptr, 0, 2, px, reinterpret_cast<BITMAPINFO*>(out.data()), DIB_RGB_COLORS), 0);
  EXPECT_EQ(GetDIBits(screen, bmp, 0, 2, px, nullptr, DIB_RGB_COLORS), 0);
  EXPECT_EQ(SetDIBits(screen, bmp, 0, 2, nullptr, reinterpret_cast<BITMAPINFO*>(in.data()), DIB_RGB_COLORS), 0);
  EXPECT_EQ(SetDIBits(screen, bmp, 7, 2, bits, reinterpret_cast<BITMAPINFO*>(in.data()), DIB_RGB_COLORS), 0);
  DeleteObject(bmp);
  DeleteDC(screen);
}

TEST(Dib, CreateDIBitmapInitialisesFromTheDib) {
  Dib colour(1, 1, 32);
  auto in = Info(2, -2, 8);
  auto* bi = reinterpret_cast<BITMAPINFO*>(in.data());
  // The third member is red, so index 7 means RGB(200, 0, 0); the other entries stay black.
  bi->bmiColors[7] = RGBQUAD{0, 0, 200, 0};
  // Rows of two indices are padded to 4 bytes, which puts the 7s on the diagonal at (0, 0) and (1,
  // 1).
  const uint8_t bits[8] = {7, 0, 0, 0, 0, 7, 0, 0};
  HBITMAP b = CreateDIBitmap(colour.dc, &bi->bmiHeader, CBM_INIT, bits, bi, DIB_RGB_COLORS);
  ASSERT_NE(b, nullptr);
  BITMAP bm;
  GetObjectW(b, sizeof(bm), &bm);
  // The depth comes from the reference DC's bitmap, not from the 8-bit DIB, and the height is
  // reported as positive although the DIB is top-down.
  EXPECT_EQ(bm.bmBitsPixel, 32);
  EXPECT_EQ(bm.bmHeight, 2);
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, b);
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(200, 0, 0));
  EXPECT_EQ(GetPixel(dc, 1, 1), RGB(200, 0, 0));
  EXPECT_EQ(GetPixel(dc, 1, 0), 0u);
  DeleteDC(dc);
  DeleteObject(b);
  EXPECT_EQ(CreateDIBitmap(colour.dc, nullptr, 0, nullptr, nullptr, 0), nullptr);
}

TEST(Dib, SectionInAFileMapping) {
  HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(map, nullptr);
  auto v = Info(4, -4, 32);
  void* bits = nullptr;
  // The 64 bytes of pixels (4 x 4 x 4) occupy offsets 64 to 127 of the mapping.
  HBITMAP b = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(v.data()), DIB_RGB_COLORS, &bits, map, 64);
  ASSERT_NE(b, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, b);
  SetPixel(dc, 0, 0, RGB(1, 2, 3));
  // A second view, from offset 0, shows that drawing reaches the shared memory: byte 64 is the
  // blue of pixel (0, 0) and byte 66 its red.
  auto* view = static_cast<uint8_t*>(MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0));
  EXPECT_EQ(view[64], 3);
  EXPECT_EQ(view[66], 1);
  DIBSECTION ds;
  GetObjectW(b, sizeof(ds), &ds);
  EXPECT_EQ(ds.dshSection, map);
  EXPECT_EQ(ds.dsOffset, 64u);
  UnmapViewOfFile(view);
  DeleteDC(dc);
  DeleteObject(b);
  // The offset must be a multiple of 4.
  EXPECT_EQ(CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(v.data()), DIB_RGB_COLORS, &bits, map, 2),
            nullptr);
  // The mapping handle belongs to the caller, not to the bitmap: it is still used after
  // DeleteObject and is closed here.
  CloseHandle(map);
}

TEST(Dib, ColourTableOfASelectedSection) {
  Dib d(2, 1, 4);
  RGBQUAD q[3];
  // A 4-bit table has 16 entries, so from entry 14 only two of the three requested exist.
  EXPECT_EQ(GetDIBColorTable(d.dc, 14, 3, q), 2u);
  const RGBQUAD red = {0, 0, 255, 0};
  EXPECT_EQ(SetDIBColorTable(d.dc, 2, 1, &red), 1u);
  // Both pixels share this byte, one index in each half. Writing 2 to both and reading red shows
  // that GetPixel looks up the changed table entry.
  d.bits[0] = 0x22;
  EXPECT_EQ(GetPixel(d.dc, 1, 0), RGB(255, 0, 0));
}
