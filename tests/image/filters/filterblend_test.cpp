// The filter blend: the plain routines through the exchange, feathering by edge distance (clipped
// pixels included), the soft colour key's mask, the keyed matte's softening passes and mixes, and
// the refused arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/core/bitmap/qkdibcopy.h"
#include "image/filters/qkdibblend.h"
#include "tables_dib.h"

namespace {

using tables_test::Dib;
using tables_test::DibBytes;
using tables_test::DibPixels;
using tables_test::PixelOffset;
using tables_test::RandomDib;

Dib FbNewDib(int type, LONG w, LONG h) {
  BITMAPINFOHEADER* p = nullptr;
  EXPECT_EQ(QkDibAlloc(&p, type, w, h, nullptr, 0, 1, 0), S_OK);
  return Dib(p);
}

// 8-bit BGRA filled with one colour.
Dib FbSolid(LONG w, LONG h, BYTE b, BYTE g, BYTE r, BYTE a) {
  Dib d = FbNewDib(QKPT_BGRA8, w, h);
  BYTE* p = QkDibPackedBits(d.get());
  for (size_t i = 0; i < DibBytes(d.get()); i += 4) p[i] = b, p[i + 1] = g, p[i + 2] = r, p[i + 3] = a;
  return d;
}
BYTE* FbPx(BITMAPINFOHEADER* h, LONG x, LONG y) { return QkDibPackedBits(h) + PixelOffset(h, x, y); }
WORD FbBlue16(BITMAPINFOHEADER* h, LONG x, LONG y) {
  WORD v;
  std::memcpy(&v, FbPx(h, x, y), 2);
  return v;
}

HRESULT FbBlend(BITMAPINFOHEADER* dst, BITMAPINFOHEADER* src, const tQKDIBBLENDPARAMS& prm, DWORD flags,
                const RECT* srcRect = nullptr) {
  return QkDibBlend(dst, nullptr, nullptr, 0, src, nullptr, srcRect, 0, &prm, flags);
}

TEST(DibBlend, PlainRoutines) {
  // Mode 0 on equal rectangles is the exchange's conversion, as QkDibCopy makes it.
  Dib src = RandomDib(QKPT_BGRA8, 7, 5, 4);
  Dib dst = FbNewDib(QKPT_RGBA16, 7, 5), copied = FbNewDib(QKPT_RGBA16, 7, 5);
  tQKDIBBLENDPARAMS prm{};
  ASSERT_EQ(FbBlend(dst.get(), src.get(), prm, 2), S_OK);
  ASSERT_EQ(QkDibCopy(copied.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, 2, 0, 0), S_OK);
  EXPECT_EQ(DibPixels(dst.get()), DibPixels(copied.get()));

  // Mode 3 with amount 0 keeps the destination, 16-bit and 8-bit.
  prm.mode = 3;
  for (int type : {QKPT_RGBA16, QKPT_BGRA8}) {
    Dib d = RandomDib(type, 7, 5, 9);
    const std::vector<BYTE> before = DibPixels(d.get());
    ASSERT_EQ(FbBlend(d.get(), src.get(), prm, 2), S_OK);
    EXPECT_EQ(DibPixels(d.get()), before) << type;
  }

  // Mode 4 with tolerance 0: every source pixel unlike the key colour replaces the destination.
  Dib keyed = FbSolid(4, 1, 0, 255, 0, 255);  // green key
  std::memcpy(FbPx(keyed.get(), 1, 0), "\x00\xFE\x00\xFF", 4);
  std::memcpy(FbPx(keyed.get(), 3, 0), "\x10\x20\x30\xFF", 4);
  Dib d = FbSolid(4, 1, 9, 9, 9, 9);
  prm = {};
  prm.mode = 4;
  prm.green = 1.0f;
  prm.alpha = 1.0f;
  ASSERT_EQ(FbBlend(d.get(), keyed.get(), prm, 2), S_OK);
  EXPECT_EQ(std::memcmp(FbPx(d.get(), 0, 0), "\x09\x09\x09\x09", 4), 0);
  EXPECT_EQ(std::memcmp(FbPx(d.get(), 1, 0), "\x00\xFE\x00\xFF", 4), 0);
  EXPECT_EQ(std::memcmp(FbPx(d.get(), 2, 0), "\x09\x09\x09\x09", 4), 0);
  EXPECT_EQ(std::memcmp(FbPx(d.get(), 3, 0), "\x10\x20\x30\xFF", 4), 0);

  // A destination one pixel wide takes the source's first column.
  Dib wide = RandomDib(QKPT_BGRA8, 5, 3, 2);
  Dib narrow = FbNewDib(QKPT_BGRA8, 1, 3);
  prm = {};
  ASSERT_EQ(FbBlend(narrow.get(), wide.get(), prm, 2), S_OK);
  for (LONG y = 0; y < 3; ++y) EXPECT_EQ(std::memcmp(FbPx(narrow.get(), 0, y), FbPx(wide.get(), 0, y), 4), 0) << y;
}

// A source rectangle one pixel wide stretched across the destination samples that column only:
// the pixel right of it lies outside the rectangle (here the key colour, which the key-aware
// sample would otherwise take), and at the bitmap's edge outside the bitmap.
TEST(DibBlend, OneColumnSourceStaysInsideItsRectangle) {
  Dib src = FbSolid(2, 1, 0, 0, 255, 255);  // red, then the green key beside the rectangle
  std::memcpy(FbPx(src.get(), 1, 0), "\x00\xFF\x00\xFF", 4);
  tQKDIBBLENDPARAMS prm{};
  prm.mode = 4;
  prm.green = 1.0f;
  prm.alpha = 1.0f;
  const RECT column{0, 0, 1, 1};
  for (DWORD quality : {2u, 3u}) {
    Dib dst = FbSolid(3, 1, 9, 9, 9, 9);
    ASSERT_EQ(FbBlend(dst.get(), src.get(), prm, quality, &column), S_OK);
    for (LONG x = 0; x < 3; ++x) EXPECT_EQ(std::memcmp(FbPx(dst.get(), x, 0), "\x00\x00\xFF\xFF", 4), 0) << quality << "," << x;
  }
  // The last column of a bitmap: the right neighbour would be past the end of the pixels.
  Dib edge = FbSolid(2, 2, 0, 0, 255, 255);
  const RECT last{1, 0, 2, 2};
  Dib dst = FbSolid(4, 3, 9, 9, 9, 9);
  ASSERT_EQ(FbBlend(dst.get(), edge.get(), prm, 3, &last), S_OK);
  EXPECT_EQ(std::memcmp(FbPx(dst.get(), 2, 1), "\x00\x00\xFF\xFF", 4), 0);
}

TEST(DibBlend, FeathersTowardsFlaggedEdges) {
  // White over black, 16-bit, mode 0: the left column keeps 10/11 of the black.
  Dib src = FbNewDib(QKPT_RGBA16, 16, 2);
  std::memset(QkDibPackedBits(src.get()), 0xFF, DibBytes(src.get()));
  tQKDIBBLENDPARAMS prm{};
  Dib plain = FbNewDib(QKPT_RGBA16, 16, 2);
  ASSERT_EQ(FbBlend(plain.get(), src.get(), prm, 0), S_OK);
  Dib zero = FbNewDib(QKPT_RGBA16, 16, 2);
  ASSERT_EQ(FbBlend(zero.get(), src.get(), prm, 0x4000), S_OK);  // width 0
  EXPECT_EQ(DibPixels(zero.get()), DibPixels(plain.get()));

  Dib d = FbNewDib(QKPT_RGBA16, 16, 2);
  ASSERT_EQ(FbBlend(d.get(), src.get(), prm, 0x4000 | 10 << 16), S_OK);
  EXPECT_NEAR(FbBlue16(d.get(), 0, 1), 65535 / 11, 12);
  EXPECT_NEAR(FbBlue16(d.get(), 5, 0), 65535 * 6 / 11, 12);
  EXPECT_NEAR(FbBlue16(d.get(), 9, 0), 65535 * 10 / 11, 12);
  EXPECT_EQ(FbBlue16(d.get(), 10, 0), 65535);
  EXPECT_EQ(FbBlue16(d.get(), 15, 1), 65535);

  // Pixels cut from the source rectangle by clipping count as distance: three of them leave the
  // first column 7 pixels deep in the feather.
  Dib clipped = FbNewDib(QKPT_RGBA16, 16, 2);
  const RECT r = {-3, 0, 16, 2};
  ASSERT_EQ(QkDibBlend(clipped.get(), nullptr, &r, 0, src.get(), nullptr, &r, 0, &prm, 0x4000 | 10 << 16), S_OK);
  EXPECT_NEAR(FbBlue16(clipped.get(), 0, 0), 65535 * 4 / 11, 12);
  // Top and bottom edges.
  Dib tall = FbNewDib(QKPT_RGBA16, 2, 16), tallSrc = FbNewDib(QKPT_RGBA16, 2, 16);
  std::memset(QkDibPackedBits(tallSrc.get()), 0xFF, DibBytes(tallSrc.get()));
  ASSERT_EQ(FbBlend(tall.get(), tallSrc.get(), prm, 0x1000 | 4 << 16), S_OK);
  EXPECT_NEAR(FbBlue16(tall.get(), 0, 0), 65535 / 5, 12);
  EXPECT_EQ(FbBlue16(tall.get(), 0, 15), 65535);
  Dib low = FbNewDib(QKPT_RGBA16, 2, 16);
  ASSERT_EQ(FbBlend(low.get(), tallSrc.get(), prm, 0x2000 | 4 << 16), S_OK);
  EXPECT_NEAR(FbBlue16(low.get(), 1, 15), 65535 / 5, 12);
  EXPECT_EQ(FbBlue16(low.get(), 1, 0), 65535);
}

TEST(DibBlend, SoftColourKeyMask) {
  // Left half key green, right half red: width 255 writes the softened mask (white where the
  // source shows) into the destination.
  Dib src = FbSolid(12, 8, 0, 255, 0, 255);
  for (LONG y = 0; y < 8; ++y)
    for (LONG x = 6; x < 12; ++x) std::memcpy(FbPx(src.get(), x, y), "\x00\x00\xFF\xFF", 4);
  tQKDIBBLENDPARAMS prm{};
  prm.mode = 4;
  prm.green = 1.0f;
  prm.alpha = 1.0f;
  prm.tolerance = 0.05f;
  Dib dst = FbSolid(12, 8, 50, 50, 50, 255);
  ASSERT_EQ(FbBlend(dst.get(), src.get(), prm, 2 | 0x1000 | 255u << 16), S_OK);
  EXPECT_EQ(FbPx(dst.get(), 1, 3)[1], 0);
  EXPECT_EQ(FbPx(dst.get(), 10, 3)[1], 255);
  EXPECT_LT(FbPx(dst.get(), 6, 3)[1], 255);  // softened at the key's edge

  // A narrow feather width blends through the mask: the key keeps the destination, the rest
  // shows the source.
  Dib mixed = FbSolid(12, 8, 50, 50, 50, 255);
  ASSERT_EQ(FbBlend(mixed.get(), src.get(), prm, 2 | 0x1000 | 1u << 16), S_OK);
  EXPECT_EQ(std::memcmp(FbPx(mixed.get(), 1, 3), "\x32\x32\x32\xFF", 4), 0);
  EXPECT_EQ(std::memcmp(FbPx(mixed.get(), 10, 3), "\x00\x00\xFF\xFF", 4), 0);
}

TEST(DibBlend, KeyedMatteSofteningAndMixes) {
  // Grey matte of a 7 x 7 field of 200 with a black centre, shown as it is.
  Dib src = FbSolid(7, 7, 200, 200, 200, 255);
  std::memcpy(FbPx(src.get(), 3, 3), "\x00\x00\x00\xFF", 4);
  tQKDIBBLENDPARAMS prm{};
  prm.matte = 1;
  prm.matteKind = QKDIBMATTE_GREY;
  prm.showMatte = 1;
  struct Case {
    double softness;
    BYTE left;  // the pixel left of the centre
  } cases[] = {
      {0.3, 200},  // no pass
      {0.5, 175},  // one 3 x 3 pass: 200 x 14 / 16
      {1.2, 181},  // one 5 x 5 pass: 200 x 110 / 121
  };
  for (const Case& c : cases) {
    prm.softness = c.softness;
    Dib dst = FbSolid(7, 7, 1, 1, 1, 1);
    ASSERT_EQ(FbBlend(dst.get(), src.get(), prm, 0), S_OK);
    EXPECT_EQ(FbPx(dst.get(), 2, 3)[0], c.left) << c.softness;
    EXPECT_EQ(FbPx(dst.get(), 3, 3)[0], 0) << c.softness;
    EXPECT_EQ(FbPx(dst.get(), 0, 0)[0], 200) << c.softness;  // the border keeps its value
  }

  // Plain mix through a full matte shows the source; through an empty one the destination.
  prm = {};
  prm.matte = 1;
  prm.matteKind = QKDIBMATTE_GREY;
  prm.plainMix = 1;
  Dib white = FbSolid(4, 4, 255, 255, 255, 255), black = FbSolid(4, 4, 0, 0, 0, 255);
  Dib dst = FbSolid(4, 4, 60, 60, 60, 255);
  ASSERT_EQ(FbBlend(dst.get(), white.get(), prm, 0), S_OK);
  EXPECT_GE(FbPx(dst.get(), 1, 1)[0], 254);
  Dib kept = FbSolid(4, 4, 60, 60, 60, 255);
  ASSERT_EQ(FbBlend(kept.get(), black.get(), prm, 0), S_OK);
  EXPECT_EQ(FbPx(kept.get(), 1, 1)[0], 60);
}

TEST(DibBlend, RefusedArguments) {
  Dib src = RandomDib(QKPT_BGRA8, 4, 4, 1);
  Dib dst = RandomDib(QKPT_BGRA8, 4, 4, 2);
  const std::vector<BYTE> before = DibPixels(dst.get());
  tQKDIBBLENDPARAMS prm{};
  prm.mode = 20;
  EXPECT_EQ(FbBlend(dst.get(), src.get(), prm, 0), E_INVALIDARG);
  prm = {};
  prm.matte = 1;
  prm.matteKind = 4;
  EXPECT_EQ(FbBlend(dst.get(), src.get(), prm, 0), E_INVALIDARG);
  EXPECT_EQ(QkDibBlend(dst.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, nullptr, 0), E_POINTER);
  prm = {};
  Dib yuv = FbNewDib(QKPT_BGRA8, 4, 4);
  yuv->biCompression = QkMakeFourCC('Y', 'U', 'Y', '2');
  EXPECT_EQ(FbBlend(dst.get(), yuv.get(), prm, 0), S_OK);
  const RECT away = {9, 9, 12, 12};
  EXPECT_EQ(FbBlend(dst.get(), src.get(), prm, 0, &away), S_OK);
  EXPECT_EQ(DibPixels(dst.get()), before);
}

}  // namespace
