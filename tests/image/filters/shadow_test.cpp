// The drop shadow (placement, clipping, the 8-bit and float lay-on, the blurred alpha, the refusals)
// and the anti-aliased line (weights of worked cases, clipping against a larger canvas, symmetries).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "uniform_real.h"
#include "image/core/bitmap/qkdibops.h"
#include "image/filters/qkdibgaussian.h"
#include "image/filters/qkdibshadow.h"
#include "tables_dib.h"

namespace {

using tables_test::Dib;
using tables_test::DibPixels;
using tables_test::PixelOffset;
using tables_test::RandomDib;

constexpr LONG kSp = 16384;

// A w x h source of one 8-bit BGRA pixel everywhere.
Dib ShSolid(int type, LONG w, LONG h, const BYTE bgra[4]) {
  Dib d = RandomDib(type, w, h, 1);
  BYTE* p = QkDibPackedBits(d.get());
  for (LONG i = 0; i < w * h; ++i) std::memcpy(p + 4 * i, bgra, 4);
  return d;
}

float ShF(const std::vector<BYTE>& px, size_t off, int c) {
  float f;
  std::memcpy(&f, &px[off + 4 * c], 4);
  return f;
}

TEST(DropShadow, OpaqueSquareShadowsItsMovedPlaceClippedToTheDestination) {
  const BYTE opaque[4] = {9, 9, 9, 255};
  const Dib src = ShSolid(QKPT_BGRA8, 8, 6, opaque);
  const struct {
    double ox, oy;
    LONG left, top;  // where the source would lie, whole pixels
  } cases[] = {{5, 5, 4, 3}, {-6, -3, 2, 1}, {20, 0, 4, 4}, {0, 0, 0, 0}, {5.7, -0.4, 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.ox << ", " << c.oy);
    for (bool topDown : {false, true}) {
      const LONG W = 30, H = 20;
      Dib dst = RandomDib(QKPT_BGRA8, W, topDown ? -H : H, 7);
      const std::vector<BYTE> before = DibPixels(dst.get());
      tQKDROPSHADOWPARAMS p{};
      p.offsetX = c.ox;
      p.offsetY = c.oy;
      p.blue = 0.2f;
      p.green = 0.4f;
      p.red = 1.0f;
      const RECT place = {c.left * kSp, c.top * kSp, (c.left + 8) * kSp, (c.top + 6) * kSp};
      ASSERT_EQ(QkDropShadow(dst.get(), QkDibPackedBits(dst.get()), 0, &place, src.get(), QkDibPackedBits(src.get()),
                             0, nullptr, nullptr, 0, 0, 0, &p),
                S_OK);
      const std::vector<BYTE> after = DibPixels(dst.get());
      // Whole-pixel offsets move the square by their truncation; the shadow rectangle does too.
      const LONG sl = std::clamp<LONG>(LONG(c.left + c.ox), 0, W), st = std::clamp<LONG>(LONG(c.top + c.oy), 0, H);
      const LONG sr = std::clamp<LONG>(LONG(c.left + 8 + c.ox), 0, W), sb = std::clamp<LONG>(LONG(c.top + 6 + c.oy), 0, H);
      const bool whole = c.ox == LONG(c.ox) && c.oy == LONG(c.oy);
      int changed = 0;
      for (LONG y = 0; y < H; ++y)
        for (LONG x = 0; x < W; ++x) {
          const size_t o = PixelOffset(dst.get(), x, y);
          const bool in = x >= sl && x < sr && y >= st && y < sb;
          if (!in) {
            ASSERT_EQ(std::memcmp(&after[o], &before[o], 4), 0) << x << "," << y;
          } else if (whole) {
            // Full coverage: alpha 255 and exactly the shadow colour.
            const BYTE want[4] = {51, 102, 255, 255};
            ASSERT_EQ(std::memcmp(&after[o], want, 4), 0) << x << "," << y;
          }
          changed += std::memcmp(&after[o], &before[o], 4) != 0;
        }
      if (whole) { EXPECT_EQ(changed, std::max(0, sr - sl) * std::max(0, sb - st)); }
    }
  }
}

TEST(DropShadow, LayOnFormulaEightBitAndFloat) {
  // One pixel of known value under a shadow of partial alpha; the rest of the destination too.
  {
    const BYTE half[4] = {0, 0, 0, 128};
    const Dib src = ShSolid(QKPT_BGRA8DEEP, 4, 4, half);
    const BYTE d0[4] = {100, 200, 10, 50};
    Dib dst = ShSolid(QKPT_BGRA8, 4, 4, d0);
    tQKDROPSHADOWPARAMS p{};
    p.blue = 0.5f;
    p.green = 0.0f;
    p.red = 1.0f;
    ASSERT_EQ(QkDropShadow(dst.get(), QkDibPackedBits(dst.get()), 0, nullptr, src.get(), QkDibPackedBits(src.get()), 0,
                           nullptr, nullptr, 0, 0, 0, &p),
              S_OK);
    // alpha 50 + 128; colours toward (127, 0, 255) by 128/255, rounded, none above the alpha.
    const BYTE want[4] = {114, 100, 133, 178};
    const BYTE* px = QkDibPackedBits(dst.get());
    for (int i = 0; i < 16; ++i) ASSERT_EQ(std::memcmp(px + 4 * i, want, 4), 0) << i;
    // Channels that land above the alpha are held at it (green: 250 - 124.5 rounds to 125).
    const BYTE d1[4] = {250, 250, 250, 0};
    Dib dark = ShSolid(QKPT_BGRA8, 4, 4, d1);
    ASSERT_EQ(QkDropShadow(dark.get(), QkDibPackedBits(dark.get()), 0, nullptr, src.get(), QkDibPackedBits(src.get()),
                           0, nullptr, nullptr, 0, 0, 0, &p),
              S_OK);
    const BYTE wantDark[4] = {128, 125, 128, 128};
    EXPECT_EQ(std::memcmp(QkDibPackedBits(dark.get()), wantDark, 4), 0);
  }
  {
    BITMAPINFOHEADER *src = nullptr, *dst = nullptr;
    ASSERT_EQ(QkDibAlloc(&src, QKPT_RGBAFLOAT, 3, 2, nullptr, 0, 1, 0), S_OK);
    ASSERT_EQ(QkDibAlloc(&dst, QKPT_RGBAFLOAT, 3, 2, nullptr, 0, 1, 0), S_OK);
    const float s[4] = {0, 0, 0, 0.5f}, d[4] = {0.2f, 0.9f, 0.5f, 0.3f};
    for (int i = 0; i < 6; ++i) {
      std::memcpy(QkDibPackedBits(src) + 16 * i, s, 16);
      std::memcpy(QkDibPackedBits(dst) + 16 * i, d, 16);
    }
    // The last source pixel is opaque: alpha 0.3 + 1 is held at 1.
    const float opaque[4] = {0, 0, 0, 1};
    std::memcpy(QkDibPackedBits(src) + 16 * 5, opaque, 16);
    tQKDROPSHADOWPARAMS p{};
    p.blue = 0.5f;
    p.green = 0.0f;
    p.red = 1.0f;
    ASSERT_EQ(QkDropShadow(dst, QkDibPackedBits(dst), 0, nullptr, src, QkDibPackedBits(src),
                           0, nullptr, nullptr, 0, 0, 0, &p),
              S_OK);
    const std::vector<BYTE> px = DibPixels(dst);
    const float want[4] = {0.2f + (0.5f - 0.2f) * 0.5f, 0.9f + (0.0f - 0.9f) * 0.5f, 0.5f + (1.0f - 0.5f) * 0.5f, 0.8f};
    for (int c = 0; c < 4; ++c) EXPECT_EQ(ShF(px, 0, c), want[c]) << c;
    const float wantOpaque[4] = {0.5f, 0.0f, 1.0f, 1.0f};
    for (int c = 0; c < 4; ++c) EXPECT_EQ(ShF(px, 16 * 5, c), wantOpaque[c]) << c;
    QkDibFree(src, 0);
    QkDibFree(dst, 0);
  }
}

TEST(DropShadow, ClearSourceOnlyHoldsColoursAtTheirAlpha) {
  const BYTE clear[4] = {255, 255, 255, 0};
  const Dib src = ShSolid(QKPT_BGRA8, 5, 5, clear);
  Dib dst = RandomDib(QKPT_BGRA8, 16, 12, 3);
  const std::vector<BYTE> before = DibPixels(dst.get());
  tQKDROPSHADOWPARAMS p{};
  p.offsetX = 2;
  p.offsetY = 1;
  p.red = 1;
  const RECT place = {3 * kSp, 3 * kSp, 8 * kSp, 8 * kSp};
  ASSERT_EQ(QkDropShadow(dst.get(), QkDibPackedBits(dst.get()), 0, &place, src.get(), QkDibPackedBits(src.get()), 0,
                         nullptr, nullptr, 0, 0, 0, &p),
            S_OK);
  const std::vector<BYTE> after = DibPixels(dst.get());
  for (LONG y = 0; y < 12; ++y)
    for (LONG x = 0; x < 16; ++x) {
      const size_t o = PixelOffset(dst.get(), x, y);
      const bool in = x >= 5 && x < 10 && y >= 4 && y < 9;
      ASSERT_EQ(after[o + 3], before[o + 3]);
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(after[o + c], in ? std::min(before[o + c], before[o + 3]) : before[o + c]) << x << "," << y;
    }
}

TEST(DropShadow, SoftnessBlursTheAlphaOfThePlacedSource) {
  // The destination's shadow equals the lay-on of the Gaussian-blurred placed alpha, computed here
  // from the placement alone.
  const LONG W = 24, H = 18;
  const Dib src = RandomDib(QKPT_BGRA8, 6, 5, 11);
  Dib dst = RandomDib(QKPT_BGRA8DEEP, W, H, 12);
  const std::vector<BYTE> before = DibPixels(dst.get());
  tQKDROPSHADOWPARAMS p{};
  p.offsetX = 3;
  p.offsetY = -2;
  p.green = 0.75f;
  p.softness = 2.5;
  const RECT place = {8 * kSp, 9 * kSp, 14 * kSp, 14 * kSp};
  ASSERT_EQ(QkDropShadow(dst.get(), QkDibPackedBits(dst.get()), 0, &place, src.get(), QkDibPackedBits(src.get()), 0,
                         nullptr, nullptr, 0, 0, 0, &p),
            S_OK);
  // The temporary in picture order (top row first), alpha only where the source lands.
  std::vector<BYTE> temp(size_t(W) * H * 4, 0);
  const std::vector<BYTE> s = DibPixels(src.get());
  for (LONG y = 0; y < 5; ++y)
    for (LONG x = 0; x < 6; ++x) temp[(size_t(y + 7) * W + x + 11) * 4 + 3] = s[PixelOffset(src.get(), x, y) + 3];
  const RECT bounds = {0, 0, W, H};
  ASSERT_EQ(QkDibGaussianChannelBlur(temp.data(), &bounds, W * 4, nullptr, temp.data(), &bounds, W * 4, nullptr, 2.5,
                                     2.5, QKDIBCHANNEL_ALPHA, 4),
            S_OK);
  const std::vector<BYTE> after = DibPixels(dst.get());
  int softened = 0;
  for (LONG y = 0; y < H; ++y)
    for (LONG x = 0; x < W; ++x) {
      const size_t o = PixelOffset(dst.get(), x, y);
      const bool in = x >= 11 && x < 17 && y >= 7 && y < 12;
      if (!in) {
        ASSERT_EQ(std::memcmp(&after[o], &before[o], 4), 0) << x << "," << y;
        continue;
      }
      const int t = temp[(size_t(y) * W + x) * 4 + 3];
      const int alpha = std::min(before[o + 3] + t, 255);
      const int colour[3] = {0, 191, 0};
      ASSERT_EQ(after[o + 3], alpha);
      for (int c = 0; c < 3; ++c) {
        const int u = (colour[c] - before[o + c]) * t + 128;
        const int want = std::min(std::clamp(before[o + c] + ((u + (u >> 8)) >> 8), 0, 255), alpha);
        ASSERT_EQ(after[o + c], want) << x << "," << y << " channel " << c;
      }
      softened += t != s[PixelOffset(src.get(), x - 11, y - 7) + 3];
    }
  EXPECT_GT(softened, 10);  // the blur did change the alpha
}

TEST(DropShadow, ScratchMatchesTheAllocatedTemporary) {
  const Dib src = RandomDib(QKPT_RGBAFLOAT, 7, 4, 21);
  Dib a = RandomDib(QKPT_RGBAFLOAT, 13, 9, 22), b = RandomDib(QKPT_RGBAFLOAT, 13, 9, 22);
  tQKDROPSHADOWPARAMS p{};
  p.offsetX = 1.25;
  p.offsetY = 2;
  p.blue = 1;
  p.softness = 1;
  const RECT place = {kSp / 2, kSp, 7 * kSp + kSp / 2, 5 * kSp};
  // The scratch starts dirty: the operation clears it.
  std::vector<BYTE> scratch(13 * 9 * 16, 0xA5);
  ASSERT_EQ(QkDropShadow_Pixel(a.get(), QkDibPackedBits(a.get()), 0, &place, src.get(), QkDibPackedBits(src.get()), 0,
                               nullptr, scratch.data(), 16, &p),
            S_OK);
  ASSERT_EQ(QkDropShadow_Pixel(b.get(), QkDibPackedBits(b.get()), 0, &place, src.get(), QkDibPackedBits(src.get()), 0,
                               nullptr, nullptr, 16, &p),
            S_OK);
  EXPECT_TRUE(DibPixels(a.get()) == DibPixels(b.get()));
}

TEST(DropShadow, RefusalsAndMisses) {
  const Dib src = RandomDib(QKPT_BGRA8, 4, 4, 1);
  Dib dst = RandomDib(QKPT_BGRA8, 8, 8, 2);
  const Dib rgb = RandomDib(QKPT_RGB24, 8, 8, 3), fl = RandomDib(QKPT_RGBAFLOAT, 8, 8, 4);
  BYTE* db = QkDibPackedBits(dst.get());
  const BYTE* sb = QkDibPackedBits(src.get());
  tQKDROPSHADOWPARAMS p{};
  EXPECT_EQ(QkDropShadow_Pixel(dst.get(), nullptr, 0, nullptr, src.get(), sb, 0, nullptr, nullptr, 4, &p), E_POINTER);
  EXPECT_EQ(QkDropShadow_Pixel(dst.get(), db, 0, nullptr, src.get(), nullptr, 0, nullptr, nullptr, 4, &p), E_POINTER);
  EXPECT_EQ(QkDropShadow_Pixel(dst.get(), db, 0, nullptr, src.get(), sb, 0, nullptr, nullptr, 4, nullptr), E_POINTER);
  EXPECT_EQ(QkDropShadow_Pixel(nullptr, db, 0, nullptr, src.get(), sb, 0, nullptr, nullptr, 4, &p), E_POINTER);
  EXPECT_EQ(QkDropShadow_Pixel(dst.get(), db, 0, nullptr, nullptr, sb, 0, nullptr, nullptr, 4, &p), E_POINTER);
  EXPECT_EQ(QkDropShadow(nullptr, db, 0, nullptr, src.get(), sb, 0, nullptr, nullptr, 0, 0, 0, &p), E_POINTER);
  // Pixels that are not 4-byte BGRA or float, or a pixel size that does not suit them.
  EXPECT_EQ(QkDropShadow(rgb.get(), QkDibPackedBits(rgb.get()), 0, nullptr, src.get(), sb, 0, nullptr, nullptr, 0, 0,
                         0, &p),
            E_NOTIMPL);
  EXPECT_EQ(QkDropShadow_Pixel(fl.get(), QkDibPackedBits(fl.get()), 0, nullptr, src.get(), sb, 0, nullptr, nullptr, 4,
                               &p),
            E_INVALIDARG);
  EXPECT_EQ(QkDropShadow_Pixel(dst.get(), db, 0, nullptr, src.get(), sb, 0, nullptr, nullptr, 16, &p), E_INVALIDARG);
  // A shadow entirely off the destination (or moved by a non-number) draws nothing.
  const std::vector<BYTE> before = DibPixels(dst.get());
  for (double off : {100.0, -100.0, 1e300, std::nan("")}) {
    p.offsetX = off;
    EXPECT_EQ(QkDropShadow(dst.get(), db, 0, nullptr, src.get(), sb, 0, nullptr, nullptr, 0, 0, 0, &p), S_OK) << off;
  }
  EXPECT_TRUE(DibPixels(dst.get()) == before);
  // A source the placement cannot read is its failure.
  BITMAPINFOHEADER bad = *src.get();
  bad.biBitCount = 7;
  p.offsetX = 0;
  EXPECT_NE(QkDropShadow(dst.get(), db, 0, nullptr, &bad, sb, 0, nullptr, nullptr, 0, 0, 0, &p), S_OK);
}

// ---- anti-aliased line ----

struct LnCanvas {
  INT32 size[2];
  INT32 stride;
  std::vector<BYTE> px;
  LnCanvas(INT32 w, INT32 h, INT32 pad = 0) : size{w, h}, stride(w * 4 + pad), px(size_t(stride) * h, 0) {}
  const BYTE* At(INT32 x, INT32 y) const { return &px[size_t(y) * (stride / 4) * 4 + size_t(x) * 4]; }
  HRESULT Draw(INT32 x0, INT32 y0, INT32 x1, INT32 y1, float thickness, const BYTE* colour) {
    return QkAntiAliasedLine_Float(px.data(), size, stride, x0, y0, x1, y1, thickness, colour);
  }
};

const BYTE kLnColour[4] = {200, 100, 50, 255};

// The pixel a weight leaves on black.
bool LnIs(const BYTE* p, int w) {
  for (int c = 0; c < 4; ++c)
    if (p[c] != QkLerp8(0, kLnColour[c], BYTE(w))) return false;
  return true;
}

TEST(AntiAliasedLine, WorkedWeights) {
  {
    // Horizontal, thickness 1: the row itself fully, the rows beside it at trunc(0.5 * 255).
    LnCanvas c(16, 10);
    ASSERT_EQ(c.Draw(0, 5, 10, 5, 1.0f, kLnColour), S_OK);
    for (INT32 y = 0; y < 10; ++y)
      for (INT32 x = 0; x < 16; ++x) {
        const int w = x > 10 ? 0 : (y == 5 ? 255 : (y == 4 || y == 6 ? 127 : 0));
        ASSERT_TRUE(LnIs(c.At(x, y), w)) << x << "," << y;
      }
  }
  {
    // Diagonal, drawn from its upper end: neighbours across at c = sqrt(1/2) and 2c, weights
    // trunc((1.5 - 0.7071) * 255) = 202 and trunc((1.5 - 1.4142) * 255) = 21.
    LnCanvas c(9, 9);
    ASSERT_EQ(c.Draw(6, 6, 2, 2, 1.0f, kLnColour), S_OK);
    for (INT32 y = 0; y < 9; ++y)
      for (INT32 x = 0; x < 9; ++x) {
        const int d = y - x;
        const bool on = x >= 2 && x <= 6;
        const int w = !on ? 0 : (d == 0 ? 255 : (d == 1 || d == -1 ? 202 : (d == 2 || d == -2 ? 21 : 0)));
        ASSERT_TRUE(LnIs(c.At(x, y), w)) << x << "," << y;
      }
  }
  {
    // Coinciding end points draw nothing; missing pointers are refused.
    LnCanvas c(4, 4);
    EXPECT_EQ(c.Draw(2, 2, 2, 2, 3.0f, kLnColour), S_OK);
    EXPECT_TRUE(std::all_of(c.px.begin(), c.px.end(), [](BYTE b) { return b == 0; }));
    EXPECT_EQ(QkAntiAliasedLine_Float(nullptr, c.size, c.stride, 0, 0, 3, 3, 1.0f, kLnColour), E_INVALIDARG);
    EXPECT_EQ(QkAntiAliasedLine_Float(c.px.data(), c.size, c.stride, 0, 0, 3, 3, 1.0f, nullptr), E_INVALIDARG);
    EXPECT_EQ(QkAntiAliasedLine_Float(c.px.data(), nullptr, c.stride, 0, 0, 3, 3, 1.0f, kLnColour), E_INVALIDARG);
  }
}

TEST(AntiAliasedLine, ImageBorderOnlySkipsPixels) {
  // Every line drawn into a small window equals the window cut from a large canvas that holds the
  // whole line; the window's row padding is never written.
  constexpr INT32 kW = 23, kH = 17, kOx = 40, kOy = 30;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> coord(-35, 55);
  qktest::UniformReal<float> thick(0.2f, 9.0f);
  const BYTE colour[4] = {10, 220, 130, 77};
  for (int i = 0; i < 300; ++i) {
    const INT32 x0 = coord(rng), y0 = coord(rng), x1 = coord(rng), y1 = coord(rng);
    const float t = i % 10 == 0 ? 40.0f : thick(rng);
    LnCanvas big(kW + 2 * kOx, kH + 2 * kOy), win(kW, kH, 6);
    std::fill(win.px.begin(), win.px.end(), BYTE(3));
    for (INT32 y = 0; y < kH; ++y)
      for (INT32 x = 0; x < kW; ++x) std::memset(&big.px[size_t(y + kOy) * big.stride + size_t(x + kOx) * 4], 3, 4);
    ASSERT_EQ(big.Draw(x0 + kOx, y0 + kOy, x1 + kOx, y1 + kOy, t, colour), S_OK);
    ASSERT_EQ(win.Draw(x0, y0, x1, y1, t, colour), S_OK);
    for (INT32 y = 0; y < kH; ++y) {
      ASSERT_EQ(std::memcmp(win.At(0, y), big.At(kOx, y + kOy), size_t(kW) * 4), 0)
          << "line " << x0 << "," << y0 << " - " << x1 << "," << y1 << " thickness " << t << " row " << y;
      for (int k = 0; k < 4; ++k) ASSERT_EQ(win.At(kW - 1, y)[4 + k], 3);  // rows lie (stride / 4) * 4 bytes apart
    }
  }
  // Deltas beyond 32 bits, a walk that leaves the image far before its end, a huge thickness.
  LnCanvas c(8, 8);
  EXPECT_EQ(c.Draw(-50000000, 3, 2147483647, 4, 1.0f, colour), S_OK);
  EXPECT_EQ(c.At(0, 3)[1], 220);
  EXPECT_EQ(c.At(7, 3)[1], 220);
  EXPECT_EQ(c.Draw(3, -50000000, 4, 2147483647, 3e9f, colour), S_OK);
  for (INT32 y = 0; y < 8; ++y)
    for (INT32 x = 0; x < 8; ++x) ASSERT_EQ(c.At(x, y)[1], 220) << x << "," << y;
}

TEST(AntiAliasedLine, DirectionMirrorAndTranspositionDoNotMatter) {
  // A line drawn either way is the same; a line with y running upward drawn upside down, or with
  // the axes exchanged, is its mirror image (the forward side follows the minor axis' direction).
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> coord(0, 30);
  qktest::UniformReal<float> thick(0.3f, 6.0f);
  for (int i = 0; i < 200; ++i) {
    INT32 x0 = coord(rng), y0 = coord(rng), x1 = coord(rng), y1 = coord(rng);
    if ((x1 - x0) * (y1 - y0) < 0) std::swap(y0, y1);  // both deltas of one sign
    const float t = thick(rng);
    LnCanvas a(31, 31), b(31, 31), tr(31, 31), mirror(31, 31);
    ASSERT_EQ(a.Draw(x0, y0, x1, y1, t, kLnColour), S_OK);
    ASSERT_EQ(b.Draw(x1, y1, x0, y0, t, kLnColour), S_OK);
    ASSERT_EQ(tr.Draw(y0, x0, y1, x1, t, kLnColour), S_OK);
    ASSERT_EQ(mirror.Draw(x0, 30 - y0, x1, 30 - y1, t, kLnColour), S_OK);
    ASSERT_TRUE(a.px == b.px) << x0 << "," << y0 << " - " << x1 << "," << y1;
    for (INT32 y = 0; y < 31; ++y)
      ASSERT_EQ(std::memcmp(a.At(0, y), mirror.At(0, 30 - y), 31 * 4), 0) << x0 << "," << y0 << " - " << x1 << "," << y1;
    // Lines on a diagonal are x-major both ways round, so their transposes differ in side.
    if (std::abs(x1 - x0) == std::abs(y1 - y0)) continue;
    for (INT32 y = 0; y < 31; ++y)
      for (INT32 x = 0; x < 31; ++x)
        ASSERT_EQ(std::memcmp(a.At(x, y), tr.At(y, x), 4), 0) << x0 << "," << y0 << " - " << x1 << "," << y1;
  }
}

}  // namespace
