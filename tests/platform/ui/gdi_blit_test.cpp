// Blits: all ternary raster operations against a truth-table evaluator, the monochrome and
// colour conversion rules, pattern brushes, clipping and overlapping copies.
#include <random>

#include "ui_fixture.h"

namespace {

// The ternary operation bit by bit: bit (p * 4 + s * 2 + d) of the code is the result.
uint32_t TruthTable(uint8_t rop, uint32_t p, uint32_t s, uint32_t d, int bits) {
  uint32_t r = 0;
  for (int b = 0; b < bits; ++b) {
    // Example: SRCCOPY has code 0xCC, with bits 2, 3, 6 and 7 set. These are the indices where s
    // is 1, so the result follows the source whatever p and d are.
    int idx = int((p >> b) & 1) * 4 + int((s >> b) & 1) * 2 + int((d >> b) & 1);
    r |= uint32_t((rop >> idx) & 1) << b;
  }
  return r;
}

// Reads the stored value straight from memory instead of through GetPixel, so colour indices and
// the fourth byte at 32 bits are compared as well. The default branch is for 1 bit per pixel,
// leftmost pixel in the highest bit; 4 and 16 bits are not handled.
uint32_t RawPixel(const Dib& d, int bpp, int x, int y) {
  const uint8_t* row = d.Row(y);
  switch (bpp) {
    case 32: return uint32_t(row[x * 4]) | uint32_t(row[x * 4 + 1]) << 8 | uint32_t(row[x * 4 + 2]) << 16 |
                    uint32_t(row[x * 4 + 3]) << 24;
    case 24: return uint32_t(row[x * 3]) | uint32_t(row[x * 3 + 1]) << 8 | uint32_t(row[x * 3 + 2]) << 16;
    case 8: return row[x];
    default: return (row[x >> 3] >> (7 - (x & 7))) & 1;
  }
}

// A packed top-down DIB of 8 x 8 random pixels, with the colour table of Dib's default.
std::vector<uint8_t> PackedPattern(int bpp, std::mt19937& rng) {
  // Rows are rounded up to 4 bytes: 8 pixels take 4 bytes at 1 bit and 24 bytes at 24 bits.
  const int stride = ((8 * bpp + 31) / 32) * 4;
  // Above 8 bits there is no colour table, and the pixels start directly after the header.
  const int colors = bpp <= 8 ? 1 << bpp : 0;
  std::vector<uint8_t> p(sizeof(BITMAPINFOHEADER) + colors * 4 + stride * 8);
  auto* h = reinterpret_cast<BITMAPINFOHEADER*>(p.data());
  h->biSize = sizeof(BITMAPINFOHEADER);
  h->biWidth = 8;
  h->biHeight = -8;
  h->biPlanes = 1;
  h->biBitCount = WORD(bpp);
  auto* q = reinterpret_cast<RGBQUAD*>(p.data() + sizeof(BITMAPINFOHEADER));
  // The BYTE casts wrap modulo 256, which keeps the entries in range: for i = 8 blue is 296 - 256
  // = 40.
  for (int i = 0; i < colors; ++i)
    q[i] = bpp == 1 ? (i ? RGBQUAD{255, 255, 255, 0} : RGBQUAD{0, 0, 0, 0})
                    : RGBQUAD{BYTE(i * 37), BYTE(255 - i * 11), BYTE(i * 73), 0};
  for (size_t i = sizeof(BITMAPINFOHEADER) + colors * 4; i < p.size(); ++i) p[i] = uint8_t(rng());
  return p;
}

}  // namespace

// The parameter is the depth in bits per pixel, which is also the number of bits the truth table
// must evaluate.
class TernaryRops : public ::testing::TestWithParam<int> {};

TEST_P(TernaryRops, EveryCodeMatchesTheTruthTable) {
  const int bpp = GetParam();
  const int bits = bpp;
  // Seeding with the depth gives the same data on each run, so a failure can be reproduced.
  std::mt19937 rng{uint32_t(bpp)};
  // 13 is not a multiple of 8: at 1 bit each row ends inside a byte, and at every depth the
  // 8-pixel pattern wraps within the row.
  const int w = 13, h = 5;
  Dib dst(w, h, bpp), src(w, h, bpp);
  std::vector<uint8_t> pattern = PackedPattern(bpp, rng);
  HBRUSH brush = CreateDIBPatternBrushPt(pattern.data(), DIB_RGB_COLORS);
  ASSERT_NE(brush, nullptr);
  SelectObject(dst.dc, brush);
  Dib patView(8, 8, bpp);  // the pattern painted once, for the expected values
  // Painting from (0, 0) lines the pattern up with the target, so target pixel (x, y) uses pattern
  // pixel (x % 8, y % 8).
  SelectObject(patView.dc, brush);
  ASSERT_TRUE(PatBlt(patView.dc, 0, 0, 8, 8, PATCOPY));
  std::vector<uint8_t> dstStart(dst.Bytes());
  // Kept apart from dst because the blits overwrite it; each code starts from this same content
  // and the expected values are computed from it.
  for (auto& b : dstStart) b = uint8_t(rng());
  for (size_t i = 0; i < src.Bytes(); ++i) src.bits[i] = uint8_t(rng());
  // 32 bits are treated separately because shifting a 32-bit value by 32 is undefined.
  const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  for (int rop = 0; rop < 256; ++rop) {
    std::memcpy(dst.bits, dstStart.data(), dst.Bytes());
    // The operation's index is in bits 16 to 23 of the code, as in SRCCOPY, 0x00CC0020. The low
    // word is left zero here, so the index alone must select the operation.
    ASSERT_TRUE(BitBlt(dst.dc, 0, 0, w, h, src.dc, 0, 0, DWORD(rop) << 16)) << rop;
    // At most three wrong pixels are reported for a code, and the first failing code ends the
    // loop, which keeps the output short.
    int bad = 0;
    for (int y = 0; y < h && bad < 3; ++y)
      for (int x = 0; x < w && bad < 3; ++x) {
        uint32_t d0;  // the starting value of the target pixel
        // Row y is taken at y * stride, so this agrees with RawPixel on dst only as long as
        // Dib::Row places the rows top-down too.
        const uint8_t* row = dstStart.data() + size_t(y) * dst.stride;
        switch (bpp) {
          case 32: d0 = uint32_t(row[x * 4]) | uint32_t(row[x * 4 + 1]) << 8 | uint32_t(row[x * 4 + 2]) << 16 |
                        uint32_t(row[x * 4 + 3]) << 24; break;
          case 24: d0 = uint32_t(row[x * 3]) | uint32_t(row[x * 3 + 1]) << 8 | uint32_t(row[x * 3 + 2]) << 16; break;
          case 8: d0 = row[x]; break;
          default: d0 = (row[x >> 3] >> (7 - (x & 7))) & 1;
        }
        const uint32_t want = TruthTable(uint8_t(rop), RawPixel(patView, bpp, x % 8, y % 8),
                                         RawPixel(src, bpp, x, y), d0, bits) & mask;
        const uint32_t got = RawPixel(dst, bpp, x, y);
        if (got != want) {
          ++bad;
          ADD_FAILURE() << "rop 0x" << std::hex << rop << " at " << std::dec << x << "," << y << ": got 0x"
                        << std::hex << got << " want 0x" << want;
        }
      }
    if (bad) break;
  }
  // Selecting stock brushes releases the pattern brush from both DCs, so that it can be deleted.
  SelectObject(dst.dc, GetStockObject(WHITE_BRUSH));
  SelectObject(patView.dc, GetStockObject(WHITE_BRUSH));
  DeleteObject(brush);
}

// These are the depths that RawPixel can decode; adding another needs a case there and in the
// switch for d0.
INSTANTIATE_TEST_SUITE_P(Depths, TernaryRops, ::testing::Values(1, 8, 24, 32));

TEST(Blit, NamedRopsOnColours) {
  Dib d(4, 1, 32), s(4, 1, 32);
  for (int x = 0; x < 4; ++x) SetPixel(s.dc, x, 0, RGB(0xF0, 0x0F, 0x55));
  // The operations work on each channel separately. For SRCAND, 0xF0 & 0xFF is 0xF0, 0x0F & 0xFF
  // is 0x0F and 0x55 & 0x0F is 0x05.
  struct Case {
    DWORD rop;
    COLORREF before, after;
  } cases[] = {
      {SRCCOPY, RGB(1, 2, 3), RGB(0xF0, 0x0F, 0x55)},
      {SRCAND, RGB(0xFF, 0xFF, 0x0F), RGB(0xF0, 0x0F, 0x05)},
      {SRCPAINT, RGB(0x0F, 0x00, 0x00), RGB(0xFF, 0x0F, 0x55)},
      {SRCINVERT, RGB(0xFF, 0xFF, 0xFF), RGB(0x0F, 0xF0, 0xAA)},
      {NOTSRCCOPY, 0, RGB(0x0F, 0xF0, 0xAA)},
      {DSTINVERT, RGB(0, 0xFF, 0x10), RGB(0xFF, 0x00, 0xEF)},
      {BLACKNESS, RGB(9, 9, 9), 0},
      {WHITENESS, RGB(9, 9, 9), RGB(255, 255, 255)},
  };
  for (const Case& c : cases) {
    // The target is refilled for each case because the previous blit left its own result there.
    for (int x = 0; x < 4; ++x) SetPixel(d.dc, x, 0, c.before);
    ASSERT_TRUE(BitBlt(d.dc, 0, 0, 4, 1, s.dc, 0, 0, c.rop));
    EXPECT_EQ(GetPixel(d.dc, 2, 0), c.after) << std::hex << c.rop;
  }
  // PatBlt takes no source operation.
  EXPECT_FALSE(PatBlt(d.dc, 0, 0, 1, 1, SRCCOPY));
}

TEST(Blit, MonochromeAndColourConversions) {
  // Colour to monochrome: the source's background colour becomes 1 (white), all else 0.
  Dib colour(4, 1, 32);
  SetPixel(colour.dc, 0, 0, RGB(10, 20, 30));
  SetPixel(colour.dc, 1, 0, RGB(255, 255, 255));
  SetPixel(colour.dc, 2, 0, RGB(0, 0, 0));
  // One step of blue away from the background colour: the comparison is exact, so this pixel
  // becomes 0.
  SetPixel(colour.dc, 3, 0, RGB(10, 20, 31));
  // The background colour is read from the source DC in this direction. White at pixel 1 therefore
  // turns into 0, as it is not the chosen colour.
  SetBkColor(colour.dc, RGB(10, 20, 30));
  HDC monoDc = CreateCompatibleDC(nullptr);
  HBITMAP mono = CreateBitmap(4, 1, 1, 1, nullptr);
  HGDIOBJ old = SelectObject(monoDc, mono);
  ASSERT_TRUE(BitBlt(monoDc, 0, 0, 4, 1, colour.dc, 0, 0, SRCCOPY));
  EXPECT_EQ(Sketch(monoDc, 0, 0, 4, 1, {{'1', RGB(255, 255, 255)}, {'0', 0}}), "1000\n");
  // Monochrome to colour: 0 is the target's text colour, 1 its background colour.
  Dib target(4, 1, 24);
  // In this direction the colours come from the target DC. The bits 1000 left in mono by the first
  // blit come out as one background pixel and three text pixels.
  SetTextColor(target.dc, RGB(200, 0, 0));
  SetBkColor(target.dc, RGB(0, 0, 200));
  ASSERT_TRUE(BitBlt(target.dc, 0, 0, 4, 1, monoDc, 0, 0, SRCCOPY));
  EXPECT_EQ(Sketch(target.dc, 0, 0, 4, 1, {{'t', RGB(200, 0, 0)}, {'b', RGB(0, 0, 200)}}), "bttt\n");
  // The bitmap must leave the DC before it is deleted.
  SelectObject(monoDc, old);
  DeleteObject(mono);
  DeleteDC(monoDc);
}

TEST(Blit, PatternBrushOfEightBytesReadsBackAsSet) {
  // 16 x 8 pixels, two equal bytes a row: the pattern repeats every 8 pixels.
  const BYTE rows[8] = {0xF8, 0x7C, 0x3E, 0x1F, 0x8F, 0xC7, 0xE3, 0xF1};
  BYTE bits[16];
  // Bitmap rows are aligned to 2 bytes, so two bytes fill a row of 16 pixels without padding.
  for (int i = 0; i < 8; ++i) bits[2 * i] = bits[2 * i + 1] = rows[i];
  BITMAP bm = {0, 16, 8, 2, 1, 1, bits};
  HBITMAP hbm = CreateBitmapIndirect(&bm);
  HBRUSH brush = CreatePatternBrush(hbm);
  // The brush does not depend on the bitmap after creation; the painting below happens once the
  // bitmap is gone.
  DeleteObject(hbm);
  ASSERT_NE(brush, nullptr);
  Dib d(16, 8, 32);
  SetTextColor(d.dc, RGB(0, 0, 0));
  // A monochrome pattern is painted in the DC's colours: 1 bits take the background colour and 0
  // bits the text colour. With white and black set this way, a set bit reads back as white.
  SetBkColor(d.dc, RGB(255, 255, 255));
  SelectObject(d.dc, brush);
  ASSERT_TRUE(PatBlt(d.dc, 0, 0, 16, 8, PATCOPY));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      // The highest bit is the leftmost pixel. Row 0 is 0xF8, so pixels 0 to 4 are white and 5 to
      // 7 black, repeated from pixel 8.
      const bool set = rows[y] >> (7 - (x % 8)) & 1;
      ASSERT_EQ(GetPixel(d.dc, x, y), set ? RGB(255, 255, 255) : RGB(0, 0, 0)) << x << "," << y;
    }
  // The brush origin moves the pattern.
  SetBrushOrgEx(d.dc, 1, 0, nullptr);
  // The new origin affects only later painting, so the row is drawn again. Target pixel x now
  // shows pattern pixel (x - 1) modulo 8.
  PatBlt(d.dc, 0, 0, 16, 1, PATCOPY);
  EXPECT_EQ(GetPixel(d.dc, 5, 0), RGB(255, 255, 255));  // was the pattern's pixel 4
  EXPECT_EQ(GetPixel(d.dc, 0, 0), RGB(0, 0, 0));        // pattern pixel 7
  SelectObject(d.dc, GetStockObject(WHITE_BRUSH));
  DeleteObject(brush);
}

TEST(Blit, ClipsToTheTargetTheSourceAndTheClipRegion) {
  Dib d(6, 6, 32), s(3, 3, 32);
  PatBlt(d.dc, 0, 0, 6, 6, BLACKNESS);
  PatBlt(s.dc, 0, 0, 3, 3, WHITENESS);
  // The right and bottom edges are exclusive, so this removes the single pixel (1, 1).
  ExcludeClipRect(d.dc, 1, 1, 2, 2);
  // A source larger than the bitmap: only its 3 x 3 pixels are copied.
  ASSERT_TRUE(BitBlt(d.dc, 0, 0, 6, 6, s.dc, 0, 0, SRCCOPY));
  EXPECT_EQ(GetPixel(d.dc, 1, 1), CLR_INVALID);  // outside the clip region
  // The clip region limits GetPixel too, so it is removed before the picture is read. The pixel it
  // protected is still black and shows as the hole in the sketch.
  SelectClipRgn(d.dc, nullptr);
  EXPECT_EQ(Sketch(d.dc, 0, 0, 6, 4, {{'#', RGB(255, 255, 255)}, {'.', 0}}),
            "###...\n"
            "#.#...\n"
            "###...\n"
            "......\n");
  // Outside the target, and negative extents that flip the rectangle.
  EXPECT_TRUE(BitBlt(d.dc, -100, -100, 5, 5, s.dc, 0, 0, SRCCOPY));
  // Extents of -2 and -1 from (6, 6) cover columns 4 and 5 of row 5; the checks below also read a
  // neighbour to the left and one above.
  PatBlt(d.dc, 6, 6, -2, -1, WHITENESS);
  EXPECT_EQ(GetPixel(d.dc, 4, 5), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(d.dc, 3, 5), 0u);
  EXPECT_EQ(GetPixel(d.dc, 4, 4), 0u);
}

TEST(Blit, OverlappingCopyWithinOneBitmap) {
  Dib d(8, 8, 8);
  // Every pixel gets its own value from 0 to 63, so a value found later tells which position it
  // came from.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) d.Row(y)[x] = uint8_t(y * 8 + x);
  // Source and target overlap, shifted down and right. Copying forward in place would read pixels
  // already overwritten and spread the 0 along the diagonal; (6, 6) must instead receive the
  // original (5, 5), which is 45.
  ASSERT_TRUE(BitBlt(d.dc, 1, 1, 6, 6, d.dc, 0, 0, SRCCOPY));
  EXPECT_EQ(d.Row(1)[1], 0);
  EXPECT_EQ(d.Row(6)[6], 5 * 8 + 5);
  // Now the shift is up and left, the opposite overlap. The source (2, 2) holds what the first
  // copy put there, the original (1, 1), hence 9.
  ASSERT_TRUE(BitBlt(d.dc, 0, 0, 6, 6, d.dc, 2, 2, SRCCOPY));
  EXPECT_EQ(d.Row(0)[0], 1 * 8 + 1);
}

TEST(Blit, ViewportOriginMovesDrawing) {
  Dib d(4, 4, 32);
  PatBlt(d.dc, 0, 0, 4, 4, BLACKNESS);
  // Logical (0, 0) now falls on device pixel (2, 1), so the 1 x 1 PatBlt below paints there.
  SetViewportOrgEx(d.dc, 2, 1, nullptr);
  PatBlt(d.dc, 0, 0, 1, 1, WHITENESS);
  // GetPixel takes logical coordinates as well, so the origin is reset to make the checks address
  // device pixels directly.
  SetViewportOrgEx(d.dc, 0, 0, nullptr);
  EXPECT_EQ(GetPixel(d.dc, 2, 1), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(d.dc, 0, 0), 0u);
}
