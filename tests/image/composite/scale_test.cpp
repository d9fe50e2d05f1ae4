// The bilinear, area-averaging and bicubic scalers on raw BGRA and float operands: whole-pixel
// copies, coverage of fractional edges, interpolation and averaging against direct references,
// the choice of kernel by the reduction switch, clamping, and the operands they refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "base/qkcpu.h"
#include "image/composite/qkdibscalebicubic.h"
#include "image/composite/qkdibscalebilinear.h"
#include "image/core/bitmap/qkdib.h"

namespace {

constexpr LONG ScP(double pixels) { return LONG(pixels * 16384); }

// A top-down image of w x h pixels of bpp bytes with a row stride of w * bpp.
struct ScImage {
  int w, h, bpp;
  std::vector<BYTE> px;
  ScImage(int w_, int h_, int bpp_ = 4, BYTE fill = 0) : w(w_), h(h_), bpp(bpp_), px(size_t(w_) * h_ * bpp_, fill) {}
  SIZE Size() const { return {w, h}; }
  INT32 Stride() const { return w * bpp; }
  BYTE* At(int x, int y) { return px.data() + (size_t(y) * w + x) * bpp; }
  const BYTE* At(int x, int y) const { return px.data() + (size_t(y) * w + x) * bpp; }
  float F(int x, int y, int c) const {
    float v;
    std::memcpy(&v, At(x, y) + c * 4, 4);
    return v;
  }
  void SetF(int x, int y, int c, float v) { std::memcpy(At(x, y) + c * 4, &v, 4); }
};

ScImage ScRandom(int w, int h, unsigned seed) {
  ScImage im(w, h);
  for (BYTE& b : im.px) b = BYTE((seed = seed * 1103515245u + 12345u) >> 16);
  return im;
}

using ScaleFn = HRESULT (*)(void*, const SIZE*, INT32, const RECT*, const void*, const SIZE*, INT32, const RECT*,
                            INT32, INT32, INT32);

HRESULT ScRun(ScaleFn fn, ScImage& d, const RECT* dr, const ScImage& s, const RECT* sr, INT32 average = 0,
              INT32 overwrite = 0, INT32 bpp = 0) {
  const SIZE ds = d.Size(), ss = s.Size();
  return fn(d.px.data(), &ds, d.Stride(), dr, s.px.data(), &ss, s.Stride(), sr, bpp ? bpp : s.bpp, average,
            overwrite);
}

// The largest channel difference between two 8-bit images of one size.
int ScMaxDiff(const ScImage& a, const ScImage& b) {
  int m = 0;
  for (size_t i = 0; i < a.px.size(); ++i) m = std::max(m, std::abs(int(a.px[i]) - int(b.px[i])));
  return m;
}

// Mean of k x l source blocks, rounded: what an exact reduction by whole factors must give.
ScImage ScBoxMean(const ScImage& s, int kx, int ky) {
  ScImage d(s.w / kx, s.h / ky);
  for (int y = 0; y < d.h; ++y)
    for (int x = 0; x < d.w; ++x)
      for (int c = 0; c < 4; ++c) {
        int sum = 0;
        for (int j = 0; j < ky; ++j)
          for (int i = 0; i < kx; ++i) sum += s.At(x * kx + i, y * ky + j)[c];
        d.At(x, y)[c] = BYTE(std::lround(double(sum) / (kx * ky)));
      }
  return d;
}

// Keeps the processor's SSE2 bit out of the scalers' choice while it lives.
struct ScNoSse2 {
  ScNoSse2() { QkDisallowCPUSupport(QKCPU_SSE2); }
  ~ScNoSse2() { QkAllowCPUSupport(QKCPU_SSE2); }
};

TEST(ScaleEntries, EqualWholePixelSizesCopyRowsForAnyPixelSize) {
  for (ScaleFn fn : {&QkDibScale_Bilinear, &QkDibScale_BiCubic}) {
    for (int bpp : {3, 4, 16}) {
      SCOPED_TRACE(bpp);
      ScImage s(9, 7, bpp), d(12, 10, bpp, 0xEE);
      for (size_t i = 0; i < s.px.size(); ++i) s.px[i] = BYTE(i * 7 + 3);
      const RECT sr = {2, 1, 7, 6}, dr = {4, 3, 9, 8};
      ASSERT_EQ(ScRun(fn, d, &dr, s, &sr), S_OK);
      for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x) {
          const bool in = x >= 4 && x < 9 && y >= 3 && y < 8;
          for (int c = 0; c < bpp; ++c)
            ASSERT_EQ(d.At(x, y)[c], in ? s.At(x - 2, y - 2)[c] : 0xEE) << x << "," << y;
        }
    }
  }
}

TEST(ScaleEntries, RefusedOperandsLeaveTheDestinationAlone) {
  ScImage s = ScRandom(8, 8, 5), d(4, 4, 4, 0x11);
  const SIZE ds = d.Size(), ss = s.Size();
  for (ScaleFn fn : {&QkDibScale_Bilinear, &QkDibScale_BilinearSubPixel, &QkDibScale_BiCubic,
                     &QkDibScale_BiCubicSubPixel}) {
    EXPECT_EQ(fn(nullptr, &ds, 16, nullptr, s.px.data(), &ss, 32, nullptr, 4, 0, 0), E_POINTER);
    EXPECT_EQ(fn(d.px.data(), &ds, 16, nullptr, nullptr, &ss, 32, nullptr, 4, 0, 0), E_POINTER);
    // Scaling 3-byte pixels would read them as 4-byte ones.
    EXPECT_EQ(ScRun(fn, d, nullptr, s, nullptr, 0, 0, 3), E_INVALIDARG);
    // Nothing to draw: a destination rectangle outside the image.
    const RECT off = {ScP(10), 0, ScP(12), ScP(2)}, offWhole = {10, 0, 12, 2};
    const bool whole = fn == &QkDibScale_Bilinear || fn == &QkDibScale_BiCubic;
    EXPECT_EQ(ScRun(fn, d, whole ? &offWhole : &off, s, nullptr), S_OK);
    EXPECT_EQ(fn(d.px.data(), nullptr, 16, nullptr, s.px.data(), &ss, 32, nullptr, 4, 0, 0), S_OK);
  }
  EXPECT_TRUE(std::all_of(d.px.begin(), d.px.end(), [](BYTE b) { return b == 0x11; }));
}

TEST(ScaleEntries, RandomGeometryStaysInsideBothImages) {
  // Rectangles between pixels, partly outside either image, enlarging and reducing by up to 20
  // along either axis: every kernel reads and writes only the images' own pixels (the buffers
  // are exactly as large as the images, so a stray access is caught by the sanitizers) and
  // leaves the destination outside the clipped destination rectangle alone.
  unsigned seed = 99;
  const auto next = [&seed](int n) { return int(((seed = seed * 1103515245u + 12345u) >> 8) % unsigned(n)); };
  for (int i = 0; i < 160; ++i) {
    const int bpp = next(2) ? 4 : 16;
    const ScImage s = [&] {
      ScImage im(1 + next(24), 1 + next(24), bpp);
      for (BYTE& b : im.px) b = BYTE(next(256));
      if (bpp == 16)
        for (size_t k = 0; k < im.px.size(); k += 4) {
          const float v = float(next(300)) / 100.0f - 1.0f;
          std::memcpy(&im.px[k], &v, 4);
        }
      return im;
    }();
    ScImage d(1 + next(24), 1 + next(24), bpp, 0x5C);
    const auto coord = [&](int extent) { return LONG(next((extent + 4) * 16384) - 2 * 16384); };
    RECT dr = {coord(d.w), coord(d.h), 0, 0}, sr = {coord(s.w), coord(s.h), 0, 0};
    dr.right = dr.left + 1024 + next(d.w * 16384 + 16384);
    dr.bottom = dr.top + 1024 + next(d.h * 16384 + 16384);
    sr.right = sr.left + 16384 + next(s.w * 16384 + 16384);
    sr.bottom = sr.top + 16384 + next(s.h * 16384 + 16384);
    const ScaleFn fn = next(2) ? QkDibScale_BiCubicSubPixel : QkDibScale_BilinearSubPixel;
    SCOPED_TRACE(testing::Message() << "case " << i);
    ASSERT_EQ(ScRun(fn, d, &dr, s, &sr, next(2), next(2)), S_OK);
    const LONG x0 = std::max<LONG>(dr.left, 0) >> 14, y0 = std::max<LONG>(dr.top, 0) >> 14;
    const LONG x1 = (std::min<LONG>(dr.right, d.w * 16384) + 16383) >> 14;
    const LONG y1 = (std::min<LONG>(dr.bottom, d.h * 16384) + 16383) >> 14;
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x)
        if (x < x0 || x >= x1 || y < y0 || y >= y1) { ASSERT_EQ(d.At(x, y)[0], 0x5C) << x << "," << y; }
  }
}

TEST(BilinearScale, FractionalDestinationBlendsItsEdgeColumnsByCoverage) {
  // 10 source pixels onto 0.5 .. 10.5 pixels across: 1:1, but between pixels.
  const RECT dr = {8192, 0, 172032, 163840};
  for (INT32 overwrite : {0, 1}) {
    ScImage s(10, 10, 4, 200), d(12, 10, 4, 0);
    ASSERT_EQ(ScRun(&QkDibScale_BilinearSubPixel, d, &dr, s, nullptr, 0, overwrite), S_OK);
    for (int y = 0; y < 10; ++y) {
      // a = 127 of 255 over 0: (200 * 127 + 128 + ...) >> 8 = 100.
      EXPECT_EQ(d.At(0, y)[0], overwrite ? 200 : 100) << y;
      EXPECT_EQ(d.At(10, y)[2], overwrite ? 200 : 100) << y;
      EXPECT_EQ(d.At(5, y)[1], 200);
      EXPECT_EQ(d.At(11, y)[3], 0);
    }
  }
  ScImage s(10, 10, 16), d(12, 10, 16);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x)
      for (int c = 0; c < 4; ++c) s.SetF(x, y, c, 0.8f);
  ASSERT_EQ(ScRun(&QkDibScale_BilinearSubPixel, d, &dr, s, nullptr), S_OK);
  EXPECT_FLOAT_EQ(d.F(0, 0, 0), 0.4f);
  EXPECT_FLOAT_EQ(d.F(10, 9, 3), 0.4f);
  EXPECT_FLOAT_EQ(d.F(4, 9, 1), 0.8f);
}

TEST(BilinearScale, DestinationInsideOnePixelColumnGetsOneBlendedColumn) {
  ScImage s(4, 4, 4, 240), d(3, 4, 4, 0);
  const RECT dr = {ScP(1.25), 0, ScP(1.75), ScP(4)};
  ASSERT_EQ(ScRun(&QkDibScale_BilinearSubPixel, d, &dr, s, nullptr), S_OK);
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(d.At(0, y)[0], 0);
    EXPECT_NEAR(d.At(1, y)[0], 120, 1) << y;  // half a pixel of coverage
    EXPECT_EQ(d.At(2, y)[0], 0);
  }
}

TEST(BilinearScale, EnlargementSamplesFromFirstToLastSourcePixel) {
  // A 2 x 2 source to 4 x 4: columns sample at 0, 1/3, 2/3 and one unit short of the last pixel.
  ScImage s(2, 2);
  for (int y = 0; y < 2; ++y) std::memset(s.At(1, y), 255, 4);
  for (bool plain : {false, true}) {
    std::optional<ScNoSse2> guard;
    if (plain) guard.emplace();
    ScImage d(4, 4);
    ASSERT_EQ(ScRun(&QkDibScale_Bilinear, d, nullptr, s, nullptr), S_OK);
    guard.reset();
    for (int y = 0; y < 4; ++y) {
      const int expect[4] = {0, 85, 170, 255};
      for (int x = 0; x < 4; ++x) EXPECT_NEAR(d.At(x, y)[1], expect[x], plain || y == 0 || y == 3 ? 0 : 1);
    }
  }
}

TEST(BilinearScale, MatchesCornerAlignedInterpolationInBothProcessorForms) {
  const ScImage s = ScRandom(37, 23, 11);
  // The largest size shares its inner rows out over the OpenMP team.
  for (auto [dw, dh] : {std::pair{101, 57}, std::pair{20, 15}, std::pair{512, 256}}) {
    ScImage fast(dw, dh), plain(dw, dh);
    ASSERT_EQ(ScRun(&QkDibScale_Bilinear, fast, nullptr, s, nullptr), S_OK);
    {
      ScNoSse2 guard;
      ASSERT_EQ(ScRun(&QkDibScale_Bilinear, plain, nullptr, s, nullptr), S_OK);
    }
    EXPECT_LE(ScMaxDiff(fast, plain), 1);
    int worst = 0;
    for (int y = 0; y < dh; ++y)
      for (int x = 0; x < dw; ++x) {
        // Corner to corner, with the step truncated to 1/16384 pixel as the scaler keeps it.
        const double sx = double(x) * ((s.w - 1) * 16384 / (dw - 1)) / 16384;
        const double sy = double(y) * ((s.h - 1) * 16384 / (dh - 1)) / 16384;
        const int x0 = std::min(int(sx), s.w - 1), y0 = std::min(int(sy), s.h - 1);
        const int x1 = std::min(x0 + 1, s.w - 1), y1 = std::min(y0 + 1, s.h - 1);
        const double fx = sx - x0, fy = sy - y0;
        for (int c = 0; c < 4; ++c) {
          const double v = (1 - fy) * ((1 - fx) * s.At(x0, y0)[c] + fx * s.At(x1, y0)[c]) +
                           fy * ((1 - fx) * s.At(x0, y1)[c] + fx * s.At(x1, y1)[c]);
          worst = std::max(worst, std::abs(int(plain.At(x, y)[c]) - int(std::lround(v))));
        }
      }
    EXPECT_LE(worst, 1) << dw << "x" << dh;
  }
}

TEST(BilinearScale, FloatValuesPassUnclamped) {
  ScImage s(2, 2, 16), d(5, 5, 16);
  for (int y = 0; y < 2; ++y)
    for (int c = 0; c < 4; ++c) {
      s.SetF(0, y, c, -0.5f);
      s.SetF(1, y, c, 2.0f);
    }
  ASSERT_EQ(ScRun(&QkDibScale_Bilinear, d, nullptr, s, nullptr), S_OK);
  EXPECT_FLOAT_EQ(d.F(0, 2, 3), -0.5f);
  EXPECT_NEAR(d.F(2, 2, 0), 0.75f, 1e-3f);
  EXPECT_NEAR(d.F(4, 2, 3), 2.0f, 1e-3f);
}

TEST(AreaReduction, WholeFactorsGiveTheBlockMeans) {
  const ScImage s = ScRandom(24, 24, 3);
  struct Case {
    int kx, ky;
  } cases[] = {{2, 2}, {3, 3}, {4, 4}, {2, 1}, {1, 3}, {3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kx << ":" << c.ky);
    ScImage d(24 / c.kx, 24 / c.ky);
    ASSERT_EQ(ScRun(&QkDibScale_Bilinear, d, nullptr, s, nullptr, 1), S_OK);
    const ScImage want = ScBoxMean(s, c.kx, c.ky);
    // An averaged axis that is not reduced samples whole pixels, so the one-axis kernels give
    // block means along their axis too.
    EXPECT_LE(ScMaxDiff(d, want), 1);
  }
  // Uniform images come out exactly.
  ScImage u(16, 16, 4, 77), h(8, 8);
  ASSERT_EQ(ScRun(&QkDibScale_Bilinear, h, nullptr, u, nullptr, 1), S_OK);
  EXPECT_TRUE(std::all_of(h.px.begin(), h.px.end(), [](BYTE b) { return b == 77; }));
}

TEST(AreaReduction, SixToTwoAveragesThreePixelsEach) {
  ScImage s(6, 1), d(2, 1);
  for (int x = 0; x < 6; ++x) std::memset(s.At(x, 0), 30 * x, 4);
  ASSERT_EQ(ScRun(&QkDibScale_Bilinear, d, nullptr, s, nullptr, 1), S_OK);
  EXPECT_EQ(d.At(0, 0)[0], 30);
  EXPECT_EQ(d.At(1, 0)[3], 120);
  // Without the switch the two pixels sample the first and last source pixels.
  ASSERT_EQ(ScRun(&QkDibScale_Bilinear, d, nullptr, s, nullptr, 0), S_OK);
  EXPECT_EQ(d.At(0, 0)[0], 0);
  EXPECT_EQ(d.At(1, 0)[0], 150);
}

TEST(AreaReduction, LargeReductionsSumWithoutOverflow) {
  // 40:1 and more: the sums need more than 32 bits, and white must stay white in every form.
  ScImage s(160, 160, 4, 255);
  for (auto [dw, dh] : {std::pair{4, 4}, std::pair{1, 160}, std::pair{160, 1}, std::pair{4, 160}}) {
    ScImage d(dw, dh);
    ASSERT_EQ(ScRun(&QkDibScale_Bilinear, d, nullptr, s, nullptr, 1), S_OK);
    EXPECT_TRUE(std::all_of(d.px.begin(), d.px.end(), [](BYTE b) { return b == 255; })) << dw << "x" << dh;
  }
  ScImage s16(80, 80, 16), d16(2, 2, 16);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 80; ++x)
      for (int c = 0; c < 4; ++c) s16.SetF(x, y, c, c == 0 ? 3.0f : -1.0f);
  ASSERT_EQ(ScRun(&QkDibScale_Bilinear, d16, nullptr, s16, nullptr, 1), S_OK);
  EXPECT_NEAR(d16.F(1, 1, 0), 3.0f, 1e-5f);
  EXPECT_NEAR(d16.F(0, 1, 3), -1.0f, 1e-5f);
}

TEST(AreaReduction, PartialEdgePixelsBlendOrAreWrittenDarker) {
  // 16 pixels onto 0.5 .. 8.5: each destination pixel averages two source pixels.
  const RECT dr = {ScP(0.5), ScP(0.5), ScP(8.5), ScP(8.5)};
  for (INT32 overwrite : {0, 1}) {
    ScImage s(16, 16, 4, 200), d(9, 9, 4, 100);
    ASSERT_EQ(ScRun(&QkDibScale_BilinearSubPixel, d, &dr, s, nullptr, 1, overwrite), S_OK);
    EXPECT_EQ(d.At(4, 4)[0], 200);
    if (overwrite) {
      // Written as the sum over the full footprint: darker by the coverage.
      EXPECT_NEAR(d.At(0, 4)[0], 100, 1);
      EXPECT_NEAR(d.At(0, 0)[0], 50, 1);
    } else {
      EXPECT_NEAR(d.At(0, 4)[0], 150, 1);  // half of 200 over 100
      EXPECT_NEAR(d.At(8, 8)[0], 125, 1);  // a quarter
    }
  }
  // A destination narrower than one pixel: one column averaged and blended by its coverage.
  ScImage s(8, 4), d(2, 2, 4, 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) std::memset(s.At(x, y), x < 4 ? 40 : 200, 4);
  const RECT narrow = {ScP(0.25), 0, ScP(0.75), ScP(2)};
  ASSERT_EQ(ScRun(&QkDibScale_BilinearSubPixel, d, &narrow, s, nullptr, 1), S_OK);
  EXPECT_NEAR(d.At(0, 0)[0], 60, 1);  // half of the mean 120
  EXPECT_EQ(d.At(1, 0)[0], 0);
}

TEST(BicubicScale, WholePixelPlacementReproducesTheSource) {
  const ScImage s = ScRandom(12, 10, 9);
  ScImage d(14, 12, 4, 0x33);
  const RECT sr = {ScP(2), ScP(1), ScP(10), ScP(9)}, dr = {ScP(3), ScP(2), ScP(11), ScP(10)};
  ASSERT_EQ(ScRun(&QkDibScale_BiCubicSubPixel, d, &dr, s, &sr), S_OK);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 14; ++x) {
      const bool in = x >= 3 && x < 11 && y >= 2 && y < 10;
      for (int c = 0; c < 4; ++c) ASSERT_EQ(d.At(x, y)[c], in ? s.At(x - 1, y - 1)[c] : 0x33) << x << "," << y;
    }
}

double ScKeys(double d) {
  d = std::fabs(d);
  return d < 1 ? 1.5 * d * d * d - 2.5 * d * d + 1 : (d < 2 ? -0.5 * d * d * d + 2.5 * d * d - 4 * d + 2 : 0);
}

TEST(BicubicScale, DoublingMatchesCentredCubicConvolution) {
  const ScImage s = ScRandom(16, 12, 21);
  ScImage d(32, 24);
  ASSERT_EQ(ScRun(&QkDibScale_BiCubic, d, nullptr, s, nullptr), S_OK);
  int worst = 0;
  for (int y = 4; y < 20; ++y)
    for (int x = 4; x < 28; ++x) {
      const double sx = (x + 0.5) / 2 - 0.5, sy = (y + 0.5) / 2 - 0.5;
      const int ix = int(std::floor(sx)), iy = int(std::floor(sy));
      for (int c = 0; c < 4; ++c) {
        double v = 0;
        for (int j = -1; j <= 2; ++j)
          for (int i = -1; i <= 2; ++i)
            v += ScKeys(sx - (ix + i)) * ScKeys(sy - (iy + j)) * s.At(ix + i, iy + j)[c];
        worst = std::max(worst, std::abs(int(d.At(x, y)[c]) - int(std::lround(std::clamp(v, 0.0, 255.0)))));
      }
    }
  EXPECT_LE(worst, 1);
}

TEST(BicubicScale, ReductionSwitchChoosesTheAveragingKernels) {
  const ScImage s = ScRandom(24, 16, 33);
  // Both axes halved: handed to the bilinear entry's two-axis average, byte for byte.
  ScImage cubic(12, 8), bilinear(12, 8);
  const RECT dr = {ScP(0.5), ScP(0.25), ScP(11.5), ScP(7.75)};
  ASSERT_EQ(ScRun(&QkDibScale_BiCubicSubPixel, cubic, &dr, s, nullptr, 1), S_OK);
  ASSERT_EQ(ScRun(&QkDibScale_BilinearSubPixel, bilinear, &dr, s, nullptr, 1), S_OK);
  EXPECT_EQ(cubic.px, bilinear.px);
  // One axis halved: that axis averaged, the other (1:1, fraction 0) reproduced.
  for (auto [kx, ky] : {std::pair{2, 1}, std::pair{1, 2}}) {
    ScImage d(24 / kx, 16 / ky), plain(24 / kx, 16 / ky);
    ASSERT_EQ(ScRun(&QkDibScale_BiCubic, d, nullptr, s, nullptr, 1), S_OK);
    EXPECT_LE(ScMaxDiff(d, ScBoxMean(s, kx, ky)), 1) << kx << ":" << ky;
    ASSERT_EQ(ScRun(&QkDibScale_BiCubic, plain, nullptr, s, nullptr, 0), S_OK);
    EXPECT_GT(ScMaxDiff(plain, d), 8);
  }
  // The float one-axis kernels average alike.
  ScImage f(8, 2, 16), fd(4, 2, 16);
  for (int x = 0; x < 8; ++x)
    for (int c = 0; c < 4; ++c) {
      f.SetF(x, 0, c, x % 2 ? 1.5f : -0.5f);
      f.SetF(x, 1, c, x % 2 ? 1.5f : -0.5f);
    }
  ASSERT_EQ(ScRun(&QkDibScale_BiCubic, fd, nullptr, f, nullptr, 1), S_OK);
  EXPECT_NEAR(fd.F(2, 1, 0), 0.5f, 1e-5f);
  EXPECT_NEAR(fd.F(1, 0, 3), 0.5f, 1e-5f);
}

TEST(BicubicScale, OvershootIsClampedExceptInFloatColours) {
  ScImage s(8, 4), d(32, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 4; x < 8; ++x) std::memset(s.At(x, y), 255, 4);
  ScImage s16(8, 4, 16), d16(32, 4, 16);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      for (int c = 0; c < 4; ++c) s16.SetF(x, y, c, x < 4 ? 0.0f : 1.0f);
  ASSERT_EQ(ScRun(&QkDibScale_BiCubic, d, nullptr, s, nullptr), S_OK);
  ASSERT_EQ(ScRun(&QkDibScale_BiCubic, d16, nullptr, s16, nullptr), S_OK);
  float lo = 1, hi = 0, alo = 1, ahi = 0;
  for (int x = 0; x < 32; ++x) {
    lo = std::min(lo, d16.F(x, 1, 2));
    hi = std::max(hi, d16.F(x, 1, 2));
    alo = std::min(alo, d16.F(x, 1, 3));
    ahi = std::max(ahi, d16.F(x, 1, 3));
  }
  EXPECT_LT(lo, -0.01f);
  EXPECT_GT(hi, 1.01f);
  EXPECT_EQ(alo, 0.0f);
  EXPECT_EQ(ahi, 1.0f);
  // The 8-bit kernel clamps the same overshoot: the flat ends stay 0 and 255.
  EXPECT_EQ(d.At(13, 1)[2], 0);
  EXPECT_EQ(d.At(18, 1)[2], 255);
}

TEST(BicubicScale, HorizontalTapsMayLeaveTheSourceRectangleVerticalOnesNot) {
  // Black inside (2, 2)..(6, 6), white left and right of it on its rows and across all other rows.
  ScImage s(8, 8, 4, 255), d(8, 8);
  for (int y = 2; y < 6; ++y)
    for (int x = 2; x < 6; ++x) std::memset(s.At(x, y), 0, 4);
  const RECT sr = {ScP(2), ScP(2), ScP(6), ScP(6)};
  ASSERT_EQ(ScRun(&QkDibScale_BiCubicSubPixel, d, nullptr, s, &sr), S_OK);
  for (int y = 0; y < 8; ++y) {
    EXPECT_EQ(d.At(0, y)[0], 52) << y;  // 0.2031 of columns 0 and 1
    EXPECT_EQ(d.At(4, y)[0], 0) << y;    // never rows 0, 1, 6 or 7
  }
}

TEST(ScaleEntries, DibCopyScalesLikeTypesThroughTheScalers) {
  qk::RegisterDibScalers(&qk::kDibScalers);
  BITMAPINFOHEADER *s = nullptr, *d = nullptr;
  ASSERT_EQ(QkDibAlloc(&s, 28, 20, 12, nullptr, 0, 1, 0), S_OK);
  ASSERT_EQ(QkDibAlloc(&d, 29, 10, 8, nullptr, 0, 1, 0), S_OK);
  const ScImage r = ScRandom(20, 12, 44);
  std::memcpy(QkDibPackedBits(s), r.px.data(), r.px.size());
  // Bottom-up rows: the scalers take the top row and a negative step.
  ScImage want(10, 8), src = r;
  const SIZE ds = {10, 8}, ss = {20, 12};
  const RECT dr = {ScP(0.5), ScP(1.25), ScP(9.5), ScP(7.5)}, sr = {0, 0, ScP(20), ScP(12)};
  for (DWORD bicubic : {0u, 0x4000000u}) {
    std::memset(QkDibPackedBits(d), 0, 320);
    want.px.assign(320, 0);
    ASSERT_EQ(QkDibCopy(d, nullptr, &dr, 0, s, nullptr, nullptr, 0, 0x1000003 | bicubic, 0, 0), S_OK);
    (bicubic ? QkDibScale_BiCubicSubPixel : QkDibScale_BilinearSubPixel)(
        want.At(0, 7), &ds, -40, &dr, src.At(0, 11), &ss, -80, &sr, 4, 0, 0);
    EXPECT_EQ(std::memcmp(QkDibPackedBits(d), want.px.data(), 320), 0) << bicubic;
  }
  qk::RegisterDibScalers(nullptr);
  QkDibFree(s, 0);
  QkDibFree(d, 0);
}

// FNV-1a over a buffer: the fixed results below were taken from the plain per-pixel kernels.
uint64_t ScHash(const std::vector<BYTE>& v) {
  uint64_t h = 1469598103934665603ull;
  for (BYTE b : v) h = (h ^ b) * 1099511628211ull;
  return h;
}

TEST(ScaleEntries, FixedCasesKeepTheirBitsInEveryForm) {
  // Whole and sub-pixel rectangles (1/16384 pixel), halving, two thirds, odd ratios, the wide sums,
  // enlargements; with and without averaging and overwritten edges. The destination starts as
  // noise so that the edge blends show.
  struct Case {
    int sw, sh, dw, dh;
    RECT sr, dr;  // in 1/16384 pixel; all zero: the whole images
    int fn;       // 0 bilinear, 1 bicubic
    INT32 average, overwrite;
    uint64_t plain, vector;  // results of the plain form and, where the Part allows a difference, the SSE2 one
  } cases[] = {
      {64, 36, 32, 18, {}, {}, 0, 1, 0, 0xd54156d64fbaa607ull, 0},
      {130, 70, 65, 35, {}, {}, 0, 1, 0, 0x10faa0e7ad2e9c4cull, 0},
      {96, 54, 64, 36, {}, {}, 0, 1, 0, 0xe6104a655e97b1ull, 0},
      {33, 17, 16, 8, {}, {}, 0, 1, 0, 0x40174b2e824173b0ull, 0},
      {33, 17, 22, 11, {}, {}, 0, 1, 0, 0x42231500911aa546ull, 0},
      {67, 41, 19, 13, {}, {}, 0, 1, 0, 0x60c79effb34ff4a8ull, 0},
      {300, 90, 2, 3, {}, {}, 0, 1, 0, 0x1a3e6392717b11a9ull, 0},
      {64, 36, 32, 36, {}, {}, 0, 1, 0, 0xf2bfd00767d93578ull, 0},
      {64, 36, 64, 18, {}, {}, 0, 1, 0, 0xd06706d66500f9c7ull, 0},
      {64, 36, 40, 20, {ScP(1.25), ScP(0.5), ScP(61.75), ScP(35)}, {ScP(0.5), ScP(0.75), ScP(31.5), ScP(17.25)}, 0, 1, 0, 0x26f145cb0cd10bcfull, 0},
      {64, 36, 40, 20, {ScP(1.25), ScP(0.5), ScP(61.75), ScP(35)}, {ScP(0.5), ScP(0.75), ScP(31.5), ScP(17.25)}, 0, 1, 1, 0xe5947ed8af7c2313ull, 0},
      {64, 36, 40, 20, {ScP(1.25), ScP(0.5), ScP(61.75), ScP(35)}, {ScP(0.5), ScP(0.75), ScP(31.5), ScP(17.25)}, 0, 0, 0, 0xc332af6ab29a8d0eull, 0x17851682ac512e37ull},
      {64, 36, 40, 20, {0, 0, ScP(64), ScP(36)}, {ScP(0.5), ScP(0.5), ScP(32.5), ScP(18.5)}, 0, 1, 0, 0xe4e86b11b4aa33cfull, 0},
      {64, 36, 40, 20, {0, 0, ScP(64), ScP(36)}, {ScP(0.5), ScP(0.5), ScP(32.5), ScP(18.5)}, 0, 1, 1, 0x965b240aa29c84ull, 0},
      {64, 36, 40, 20, {ScP(2), ScP(2), ScP(62), ScP(34)}, {ScP(3), ScP(1), ScP(33), ScP(17)}, 0, 1, 0, 0xa1df070c18ac583ull, 0},
      {65, 37, 40, 20, {ScP(0.25), ScP(0.5), ScP(64.25), ScP(36.5)}, {ScP(3), ScP(1), ScP(35), ScP(19)}, 0, 1, 0, 0xb6e13f7d6c7fba0full, 0},
      {40, 24, 80, 48, {}, {}, 0, 0, 0, 0xe1be925ea72a4f2aull, 0xe18c32fcc8770c1eull},
      {33, 17, 66, 34, {}, {}, 0, 0, 0, 0x8ab883436b28d44cull, 0xf7b43febe691b87aull},
      {96, 54, 64, 36, {}, {}, 0, 0, 0, 0xccc0a1289dcda485ull, 0xb138bd9d4deb1300ull},
      {33, 17, 70, 29, {ScP(0.3), ScP(1), ScP(32.5), ScP(16.25)}, {ScP(2.5), ScP(0.25), ScP(66.75), ScP(28)}, 0, 0, 0, 0x74b788e64959dd98ull, 0xba37b6d5d0b64c9eull},
      {40, 24, 80, 48, {}, {}, 1, 0, 0, 0xca1a7a18ea1ee9fdull, 0},
      {33, 17, 66, 34, {}, {}, 1, 0, 0, 0xee6c11d12d596bfcull, 0},
      {96, 54, 64, 36, {}, {}, 1, 0, 0, 0x245663f1bcc5d852ull, 0},
      {33, 17, 70, 29, {ScP(0.3), ScP(1), ScP(32.5), ScP(16.25)}, {ScP(2.5), ScP(0.25), ScP(66.75), ScP(28)}, 1, 0, 0, 0xed15c8dcbccd0c06ull, 0},
      {33, 17, 70, 29, {ScP(0.3), ScP(1), ScP(32.5), ScP(16.25)}, {ScP(2.5), ScP(0.25), ScP(66.75), ScP(28)}, 1, 0, 1, 0xa9850908e48fd3baull, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " fn " << c.fn
                                    << " average " << c.average << " overwrite " << c.overwrite);
    const ScImage s = ScRandom(c.sw, c.sh, unsigned(c.sw * 31 + c.dw));
    const ScImage start = ScRandom(c.dw, c.dh, 99);
    const bool whole = c.sr.right == 0;
    const ScaleFn fn = c.fn ? &QkDibScale_BiCubicSubPixel : &QkDibScale_BilinearSubPixel;
    uint64_t got[3];
    for (int level = 0; level < 3; ++level) {
      // Plain, SSE2 only, and whatever the processor has.
      if (level < 2) QkOnlyAllowCPUSupport(level ? QKCPU_MMX | QKCPU_SSE | QKCPU_SSE2 : 0);
      ScImage d = start;
      const HRESULT hr = ScRun(fn, d, whole ? nullptr : &c.dr, s, whole ? nullptr : &c.sr, c.average, c.overwrite);
      QkAllowCPUSupport(0xFFFFFFFFu);
      ASSERT_EQ(hr, S_OK);
      got[level] = ScHash(d.px);
    }
    EXPECT_EQ(got[2], got[1]);
    EXPECT_EQ(got[0], c.plain);
    EXPECT_EQ(got[1], c.vector ? c.vector : c.plain);
    if (got[0] != c.plain || got[1] != (c.vector ? c.vector : c.plain))
      printf("{0x%llxull, 0x%llxull}\n", (unsigned long long)got[0], (unsigned long long)got[1]);
  }
}

}  // namespace
