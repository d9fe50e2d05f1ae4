// The resampling copies against double-precision references: the cubic copy (half-pixel sampling,
// edge repetition, clamping of the overshoot), block averages at fractional ratios and exact area
// averages; clipping and the result codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "image/filters/qkdibresample.h"

namespace {

// A w x h raw operand of 8-bit (4 bytes) or float (16 bytes) pixels, rows packed.
struct RsImage {
  LONG w, h;
  int px;
  std::vector<BYTE> bytes;
  RECT bounds;
  RsImage(LONG width, LONG height, int pixelSize)
      : w(width), h(height), px(pixelSize), bytes(size_t(width) * height * pixelSize), bounds{0, 0, width, height} {}
  INT32 Stride() const { return INT32(w * px); }
  double Get(LONG x, LONG y, int ch) const {
    const BYTE* p = &bytes[(size_t(y) * w + x) * px];
    if (px == 4) return p[ch];
    float f;
    std::memcpy(&f, p + 4 * ch, 4);
    return f;
  }
  void Set(LONG x, LONG y, int ch, double v) {
    BYTE* p = &bytes[(size_t(y) * w + x) * px];
    if (px == 4) {
      p[ch] = BYTE(v);
    } else {
      const float f = float(v);
      std::memcpy(p + 4 * ch, &f, 4);
    }
  }
  // Random channels: bytes, or floats of 0..1 in 1/256 steps.
  void Fill(unsigned seed) {
    std::mt19937 rng(seed);
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x)
        for (int ch = 0; ch < 4; ++ch) Set(x, y, ch, px == 4 ? double(rng() % 256) : double(rng() % 257) / 256.0);
  }
};

// The cubic convolution kernel (a = -0.5).
double RsKeys(double d) {
  d = std::fabs(d);
  if (d <= 1) return 1.5 * d * d * d - 2.5 * d * d + 1;
  if (d < 2) return -0.5 * d * d * d + 2.5 * d * d - 4 * d + 2;
  return 0;
}

// The cubic value at source position (sx, sy), taps clamped to the image.
double RsCubicAt(const RsImage& s, double sx, double sy, int ch) {
  const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
  double v = 0;
  for (int j = y0 - 1; j <= y0 + 2; ++j)
    for (int i = x0 - 1; i <= x0 + 2; ++i)
      v += RsKeys(sx - i) * RsKeys(sy - j) * s.Get(std::clamp(i, 0, int(s.w) - 1), std::clamp(j, 0, int(s.h) - 1), ch);
  return v;
}

TEST(DibCopyBiCubic, MatchesTheCubicKernelAtItsSamplePositions) {
  // Destination pixel c samples at (8192 + c * step) / 16384 - 1 source pixels: half a pixel
  // before its own at 1:1.
  const struct {
    LONG sw, sh, dw, dh;
  } sizes[] = {{7, 5, 7, 5}, {7, 5, 15, 11}, {9, 8, 4, 3}, {1, 1, 3, 2}};
  for (int px : {4, 16}) {
    for (const auto& z : sizes) {
      SCOPED_TRACE(testing::Message() << px << ": " << z.sw << "x" << z.sh << " -> " << z.dw << "x" << z.dh);
      RsImage src(z.sw, z.sh, px), dst(z.dw + 2, z.dh + 1, px);
      src.Fill(z.sw * 31 + z.dw);
      const RECT dr = {1, 1, 1 + z.dw, 1 + z.dh};
      ASSERT_EQ(QkDibCopyBiCubic(dst.bytes.data(), &dst.bounds, dst.Stride(), &dr, src.bytes.data(), &src.bounds,
                                 src.Stride(), nullptr, px),
                S_OK);
      const int64_t xr = int64_t(z.sw) * 16384 / z.dw, yr = int64_t(z.sh) * 16384 / z.dh;
      for (LONG r = 0; r < z.dh; ++r) {
        for (LONG c = 0; c < z.dw; ++c) {
          const double sx = double(8192 + c * xr) / 16384 - 1, sy = double(8192 + r * yr) / 16384 - 1;
          for (int ch = 0; ch < 4; ++ch) {
            double want = RsCubicAt(src, sx, sy, ch);
            if (px == 4 || ch == 3) want = std::clamp(want, 0.0, px == 4 ? 255.0 : 1.0);
            ASSERT_NEAR(dst.Get(1 + c, 1 + r, ch), want, px == 4 ? 1.5 : 1e-4) << c << "," << r << " ch " << ch;
          }
        }
      }
      for (LONG x = 0; x < dst.w; ++x) ASSERT_EQ(dst.Get(x, 0, 0), 0) << "outside the rectangle";
    }
  }
}

TEST(DibCopyBiCubic, ClampsTheOvershootOfBytesAndOfFloatAlphaOnly) {
  // A step 0 -> 1 at 1:1: the taps at fraction 1/2 weigh -1/16, 9/16, 9/16, -1/16.
  for (int px : {4, 16}) {
    RsImage src(6, 1, px), dst(6, 1, px);
    const double one = px == 4 ? 255 : 1;
    for (LONG x = 3; x < 6; ++x)
      for (int ch = 0; ch < 4; ++ch) src.Set(x, 0, ch, one);
    ASSERT_EQ(QkDibCopyBiCubic(dst.bytes.data(), &dst.bounds, dst.Stride(), nullptr, src.bytes.data(), &src.bounds,
                               src.Stride(), nullptr, px),
              S_OK);
    if (px == 4) {
      const int want[6] = {0, 0, 0, 128, 255, 255};  // -1/16 and 17/16 clamped
      for (LONG x = 0; x < 6; ++x) EXPECT_EQ(dst.Get(x, 0, 0), want[x]) << x;
    } else {
      EXPECT_FLOAT_EQ(dst.Get(2, 0, 0), -0.0625f);
      EXPECT_FLOAT_EQ(dst.Get(4, 0, 2), 1.0625f);
      EXPECT_EQ(dst.Get(2, 0, 3), 0.0f);
      EXPECT_EQ(dst.Get(4, 0, 3), 1.0f);
    }
  }
}

// The exact mean of the source area under destination pixel (c, r) at the ratios w / W, h / H.
double RsAreaMean(const RsImage& s, LONG W, LONG H, LONG c, LONG r, int ch) {
  const double fx = double(s.w) / W, fy = double(s.h) / H;
  double sum = 0;
  for (LONG y = 0; y < s.h; ++y) {
    const double cy = std::max(0.0, std::min(double(y + 1), (r + 1) * fy) - std::max(double(y), r * fy));
    for (LONG x = 0; x < s.w && cy > 0; ++x) {
      const double cx = std::max(0.0, std::min(double(x + 1), (c + 1) * fx) - std::max(double(x), c * fx));
      sum += cx * cy * s.Get(x, y, ch);
    }
  }
  return sum / (fx * fy);
}

TEST(DibDownSample, AveragesTheCoveredAreaWithPartialEdges) {
  const struct {
    LONG sw, sh, dw, dh;
  } sizes[] = {{8, 6, 4, 3}, {3, 3, 2, 2}, {7, 5, 2, 2}, {9, 4, 6, 4}, {5, 5, 1, 1}};
  for (int px : {4, 16}) {
    for (const auto& z : sizes) {
      SCOPED_TRACE(testing::Message() << px << ": " << z.sw << "x" << z.sh << " -> " << z.dw << "x" << z.dh);
      RsImage src(z.sw, z.sh, px), dst(z.dw, z.dh, px);
      src.Fill(z.sw + 7 * z.dh);
      ASSERT_EQ(QkDownSample(dst.bytes.data(), &dst.bounds, dst.Stride(), nullptr, src.bytes.data(), &src.bounds,
                             src.Stride(), nullptr, px),
                S_OK);
      for (LONG r = 0; r < z.dh; ++r) {
        for (LONG c = 0; c < z.dw; ++c) {
          for (int ch = 0; ch < 4; ++ch) {
            const double want = RsAreaMean(src, z.dw, z.dh, c, r, ch), got = dst.Get(c, r, ch);
            if (px == 16) {
              ASSERT_NEAR(got, want, 1e-5) << c << "," << r << " ch " << ch;
            } else {
              // Truncated twice: the partial sum in whole levels, then the mean.
              ASSERT_LE(got, want + 1e-9) << c << "," << r << " ch " << ch;
              ASSERT_GT(got, want - 2) << c << "," << r << " ch " << ch;
            }
          }
        }
      }
    }
  }
  // Exact 2:1 blocks, and at 3:2 the shared middle pixels counting half.
  RsImage src(3, 1, 4), dst(2, 1, 4);
  const int v[3] = {90, 60, 30};
  for (LONG x = 0; x < 3; ++x) src.Set(x, 0, 0, v[x]);
  ASSERT_EQ(QkDownSample(dst.bytes.data(), &dst.bounds, 8, nullptr, src.bytes.data(), &src.bounds, 12, nullptr, 4),
            S_OK);
  EXPECT_EQ(dst.Get(0, 0, 0), 80);  // (90 + 60 / 2) / 1.5
  EXPECT_EQ(dst.Get(1, 0, 0), 40);
}

TEST(DibPixelate, AveragesWholeBlocksAtTruncatedPositions) {
  // Ratio 2.5: blocks of 2 x 2 at 0 and 2 (2.5 truncated); row and column 4 are never read.
  RsImage src(5, 5, 4), dst(2, 2, 4);
  for (LONG y = 0; y < 5; ++y)
    for (LONG x = 0; x < 5; ++x) src.Set(x, y, 0, 10 * x + 50 * y + (y == 4 || x == 4 ? 3 : 0));
  ASSERT_EQ(QkPixelate(dst.bytes.data(), &dst.bounds, 8, nullptr, src.bytes.data(), &src.bounds, 20, nullptr, 4),
            S_OK);
  EXPECT_EQ(dst.Get(0, 0, 0), 30);   // (0 + 10 + 50 + 60) / 4
  EXPECT_EQ(dst.Get(1, 0, 0), 50);   // (20 + 30 + 70 + 80) / 4
  EXPECT_EQ(dst.Get(0, 1, 0), 130);  // rows 2 and 3
  EXPECT_EQ(dst.Get(1, 1, 0), 150);

  // Truncated means; float sums unrounded.
  RsImage s8(3, 1, 4), d8(1, 1, 4), sf(3, 1, 16), df(1, 1, 16);
  const double v[3] = {1, 2, 2};
  for (LONG x = 0; x < 3; ++x) {
    s8.Set(x, 0, 1, v[x]);
    sf.Set(x, 0, 1, v[x] / 4);
  }
  ASSERT_EQ(QkPixelate(d8.bytes.data(), &d8.bounds, 4, nullptr, s8.bytes.data(), &s8.bounds, 12, nullptr, 4), S_OK);
  ASSERT_EQ(QkPixelate(df.bytes.data(), &df.bounds, 16, nullptr, sf.bytes.data(), &sf.bounds, 48, nullptr, 16), S_OK);
  EXPECT_EQ(d8.Get(0, 0, 1), 1);
  EXPECT_FLOAT_EQ(float(df.Get(0, 0, 1)), float(5.0 / 12.0));
}

TEST(DibResample, ResultCodesAndEmptyRectangles) {
  RsImage small(2, 2, 4), big(3, 3, 4);
  big.Fill(3);
  const auto before = small.bytes;
  using Op = HRESULT (*)(void*, const RECT*, INT32, const RECT*, const void*, const RECT*, INT32, const RECT*, INT32);
  for (Op op : {Op(&QkDibCopyBiCubic), Op(&QkPixelate), Op(&QkDownSample)}) {
    EXPECT_EQ(op(small.bytes.data(), nullptr, 8, nullptr, big.bytes.data(), &big.bounds, 12, nullptr, 4), E_POINTER);
    EXPECT_EQ(op(small.bytes.data(), &small.bounds, 8, nullptr, big.bytes.data(), nullptr, 12, nullptr, 4), E_POINTER);
    // A rectangle that misses its bitmap leaves nothing to do.
    const RECT away = {5, 5, 9, 9};
    EXPECT_EQ(op(small.bytes.data(), &small.bounds, 8, &away, big.bytes.data(), &big.bounds, 12, nullptr, 4), S_OK);
    EXPECT_EQ(op(small.bytes.data(), &small.bounds, 8, nullptr, big.bytes.data(), &big.bounds, 12, &away, 4), S_OK);
    EXPECT_EQ(small.bytes, before);
  }
  // Enlarging in either direction is refused by the averaging copies.
  const RECT wide = {0, 0, 3, 1}, narrow = {0, 0, 2, 2}, tall = {0, 0, 1, 3};
  const auto bigBefore = big.bytes;
  for (Op op : {Op(&QkPixelate), Op(&QkDownSample)}) {
    EXPECT_EQ(op(big.bytes.data(), &big.bounds, 12, &wide, small.bytes.data(), &small.bounds, 8, &narrow, 4),
              E_INVALIDARG);
    EXPECT_EQ(op(big.bytes.data(), &big.bounds, 12, &tall, small.bytes.data(), &small.bounds, 8, &narrow, 4),
              E_INVALIDARG);
  }
  EXPECT_EQ(big.bytes, bigBefore);
}

}  // namespace
