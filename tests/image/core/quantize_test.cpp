// The palette quantizer and the inverse colour map: nearest entries by brute force, the box
// search on small images, limits and refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkquantize.h"

namespace {

// A header followed by a colour table of 256 entries.
struct PaletteHeader {
  BITMAPINFOHEADER h = {};
  RGBQUAD colors[256] = {};
  explicit PaletteHeader(DWORD used, int type = 24) {
    QkVideo_InitBitmapInfo(&h, type, 4, 4, colors, 0, nullptr);
    h.biClrUsed = used;
  }
};

struct Map {
  BYTE* p = nullptr;
  HRESULT hr;
  explicit Map(const PaletteHeader& pal) { hr = QkDibCreateColorQuantizer(&p, &pal.h); }
  ~Map() {
    if (p) {
      HGLOBAL h = GlobalHandle(p);
      GlobalUnlock(h);
      GlobalFree(h);
    }
  }
  BYTE At(int r5, int g5, int b5) const { return p[r5 * 1024 + g5 * 32 + b5]; }
};

int Distance(const RGBQUAD& e, int r5, int g5, int b5) {
  return std::abs((e.rgbRed >> 3) - r5) + std::abs((e.rgbGreen >> 3) - g5) + std::abs((e.rgbBlue >> 3) - b5);
}

TEST(ColorQuantizer, EveryCellMapsToANearestEntry) {
  std::mt19937 rng(1105);
  for (int count : {1, 2, 3, 17, 200, 255, 256, 256, 256}) {
    SCOPED_TRACE(count);
    PaletteHeader pal{DWORD(count)};
    for (int i = 0; i < count; ++i) pal.colors[i] = {BYTE(rng()), BYTE(rng()), BYTE(rng()), 0};
    if (count == 256) pal.colors[255] = {255, 255, 255, 0};  // the last entry alone at white
    Map map(pal);
    ASSERT_EQ(map.hr, S_OK);
    bool lastUsed = false;
    for (int r = 0; r < 32; ++r)
      for (int g = 0; g < 32; ++g)
        for (int b = 0; b < 32; ++b) {
          const int index = map.At(r, g, b);
          ASSERT_LT(index, count);
          int best = 1000;
          for (int i = 0; i < count; ++i) best = std::min(best, Distance(pal.colors[i], r, g, b));
          ASSERT_EQ(Distance(pal.colors[index], r, g, b), best) << r << " " << g << " " << b << " -> " << index;
          lastUsed |= index == 255;
        }
    // Entry 255 is an entry like the others, not the map's empty mark.
    if (count == 256) {
      EXPECT_EQ(map.At(31, 31, 31), 255);
    }
    EXPECT_EQ(lastUsed, count == 256);
  }
}

TEST(ColorQuantizer, SmallPalettes) {
  PaletteHeader black(1);
  Map one(black);
  ASSERT_EQ(one.hr, S_OK);
  for (int i = 0; i < 32768; ++i) ASSERT_EQ(one.p[i], 0);

  PaletteHeader bw(2);
  bw.colors[1] = {255, 255, 255, 0};
  Map split(bw);
  ASSERT_EQ(split.hr, S_OK);
  EXPECT_EQ(split.At(31, 15, 0), 0);
  EXPECT_EQ(split.At(31, 16, 0), 1);
  for (int r = 0; r < 32; ++r)
    for (int g = 0; g < 32; ++g)
      for (int b = 0; b < 32; ++b) ASSERT_EQ(split.At(r, g, b), r + g + b <= 46 ? 0 : 1);

  // Two entries on one cell: the first keeps it, the second gets nothing.
  PaletteHeader same(3);
  same.colors[0] = {0, 0, 200, 0};
  same.colors[1] = {7, 7, 207, 0};
  same.colors[2] = {0, 255, 0, 0};
  Map m(same);
  ASSERT_EQ(m.hr, S_OK);
  for (int i = 0; i < 32768; ++i) ASSERT_NE(m.p[i], 1);
}

TEST(ColorQuantizer, Refusals) {
  BYTE* map = reinterpret_cast<BYTE*>(1);
  PaletteHeader none(0), tooMany(257);
  EXPECT_EQ(QkDibCreateColorQuantizer(&map, &none.h), E_INVALIDARG);
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(QkDibCreateColorQuantizer(&map, &tooMany.h), E_INVALIDARG);
  EXPECT_EQ(QkDibCreateColorQuantizer(&map, nullptr), E_INVALIDARG);
  EXPECT_EQ(QkDibCreateColorQuantizer(nullptr, &none.h), E_INVALIDARG);
}

// A 28-type source of the given BGRA pixels, width n, one row.
struct Source {
  BITMAPINFOHEADER* dib = nullptr;
  explicit Source(const std::vector<RGBQUAD>& px, LONG width = 0) {
    const LONG w = width ? width : LONG(px.size());
    EXPECT_EQ(QkDibAlloc(&dib, 28, w, LONG(px.size()) / w, nullptr, 0, 1, 0), S_OK);
    std::memcpy(QkDibPackedBits(dib), px.data(), px.size() * 4);
  }
  ~Source() { QkDibFree(dib, 0); }
};

const RGBQUAD kUnwritten = {1, 2, 3, 4};

int Written(const PaletteHeader& pal) {
  int n = 0;
  while (n < 256 && std::memcmp(&pal.colors[n], &kUnwritten, 4) != 0) ++n;
  return n;
}

TEST(QuantizePalette, OneColourGivesItsCell) {
  Source src(std::vector<RGBQUAD>(12, RGBQUAD{50, 100, 200, 255}), 4);
  for (int type : {23, 24}) {
    PaletteHeader dst(16, type);
    for (auto& c : dst.colors) c = kUnwritten;
    for (DWORD flags : {0u, 0x10u, 0x23u}) {
      ASSERT_EQ(QkDibQuantizePalette(&dst.h, src.dib, nullptr, nullptr, 0, flags), S_OK);
      EXPECT_EQ(Written(dst), 1);
      EXPECT_EQ(dst.colors[0].rgbRed, 200);
      EXPECT_EQ(dst.colors[0].rgbGreen, 96);
      EXPECT_EQ(dst.colors[0].rgbBlue, 48);
      EXPECT_EQ(dst.colors[0].rgbReserved, 0);
    }
  }
}

TEST(QuantizePalette, NeverMoreEntriesThanAllowed) {
  std::mt19937 rng(1383);
  std::vector<RGBQUAD> noise(64 * 64);
  for (auto& p : noise) p = {BYTE(rng()), BYTE(rng()), BYTE(rng()), 255};
  Source src(noise, 64);
  for (DWORD max : {1u, 2u, 16u, 255u, 256u}) {
    PaletteHeader dst(max);
    for (auto& c : dst.colors) c = kUnwritten;
    ASSERT_EQ(QkDibQuantizePalette(&dst.h, src.dib, nullptr, nullptr, 0, 0), S_OK);
    EXPECT_GE(Written(dst), 1);
    EXPECT_LE(Written(dst), int(max)) << max;
    EXPECT_EQ(dst.h.biClrUsed, max);
  }
  // A rectangle of one pixel: one entry, that pixel's cell.
  PaletteHeader dst(16);
  for (auto& c : dst.colors) c = kUnwritten;
  const RECT r = {5, 7, 6, 8};
  ASSERT_EQ(QkDibQuantizePalette(&dst.h, src.dib, nullptr, &r, 0, 0), S_OK);
  ASSERT_EQ(Written(dst), 1);
  const RGBQUAD p = noise[(63 - 7) * 64 + 5];  // bottom-up rows
  EXPECT_EQ(dst.colors[0].rgbRed, p.rgbRed >> 3 << 3);
  EXPECT_EQ(dst.colors[0].rgbBlue, p.rgbBlue >> 3 << 3);
}

// Three saturated primaries need three boxes even at the largest box size: with room for two the
// search stops at that size and writes two entries at most.
TEST(QuantizePalette, TheBoxSearchIsBounded) {
  Source src({{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}});
  // A bound well above the search's time on a loaded machine under a sanitizer (about 9 s); the
  // unbounded search never ended.
  const auto kBound = std::chrono::seconds(60);
  for (DWORD max : {1u, 2u}) {
    PaletteHeader dst(max);
    for (auto& c : dst.colors) c = kUnwritten;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QkDibQuantizePalette(&dst.h, src.dib, nullptr, nullptr, 0, 0), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
    EXPECT_EQ(Written(dst), int(max));
  }
  // The most colours no box of one covers another's start (R5 + G5 + B5 = 46): every shape is
  // counted at every size, each pass stopping once it exceeds the palette.
  std::vector<RGBQUAD> layer;
  for (int r = 0; r < 32; ++r)
    for (int g = 0; g < 32; ++g)
      if (46 - r - g >= 0 && 46 - r - g < 32) layer.push_back({BYTE((46 - r - g) * 8), BYTE(g * 8), BYTE(r * 8), 255});
  Source wide(layer);
  for (DWORD max : {2u, 255u}) {
    PaletteHeader dst(max);
    for (auto& c : dst.colors) c = kUnwritten;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QkDibQuantizePalette(&dst.h, wide.dib, nullptr, nullptr, 0, 0), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
    EXPECT_GE(Written(dst), 1);
    EXPECT_LE(Written(dst), int(max));
  }
  PaletteHeader three(3);
  for (auto& c : three.colors) c = kUnwritten;
  EXPECT_EQ(QkDibQuantizePalette(&three.h, src.dib, nullptr, nullptr, 0, 0), S_OK);
  EXPECT_EQ(Written(three), 3);
}

TEST(QuantizePalette, Refusals) {
  Source src({{1, 2, 3, 4}});
  PaletteHeader rgb(16, 27), none(0), fine(16);
  EXPECT_EQ(QkDibQuantizePalette(&rgb.h, src.dib, nullptr, nullptr, 0, 0), E_NOTIMPL);
  EXPECT_EQ(QkDibQuantizePalette(&none.h, src.dib, nullptr, nullptr, 0, 0), E_INVALIDARG);
  BITMAPINFOHEADER yuv = *src.dib;
  yuv.biCompression = QkMakeFourCC('Y', 'U', 'Y', '2');
  EXPECT_EQ(QkDibQuantizePalette(&fine.h, &yuv, nullptr, nullptr, 0, 0), E_NOTIMPL);
  EXPECT_EQ(QkDibQuantizePalette(nullptr, src.dib, nullptr, nullptr, 0, 0), E_INVALIDARG);
  for (auto& c : fine.colors) c = kUnwritten;
  const RECT outside = {5, 5, 9, 9};
  EXPECT_EQ(QkDibQuantizePalette(&fine.h, src.dib, nullptr, &outside, 0, 0), S_OK);
  EXPECT_EQ(Written(fine), 0);
}

// A palette source whose pixels index past its colour table reads black there, not the bytes
// after the table.
TEST(QuantizePalette, IndicesPastTheColourTable) {
  const RGBQUAD entry = {0, 0, 255, 0};
  BITMAPINFOHEADER* dib = nullptr;
  ASSERT_EQ(QkDibAlloc(&dib, 24, 4, 1, &entry, 1, 1, 0), S_OK);
  BYTE* px = QkDibPackedBits(dib);
  px[0] = 0;
  px[1] = px[2] = px[3] = 200;
  PaletteHeader dst(16);
  for (auto& c : dst.colors) c = kUnwritten;
  ASSERT_EQ(QkDibQuantizePalette(&dst.h, dib, nullptr, nullptr, 0, 0), S_OK);
  ASSERT_EQ(Written(dst), 2);
  EXPECT_EQ(dst.colors[0].rgbRed, 0);  // black first in cell order
  EXPECT_EQ(dst.colors[1].rgbRed, 248);
  QkDibFree(dib, 0);
}

}  // namespace
