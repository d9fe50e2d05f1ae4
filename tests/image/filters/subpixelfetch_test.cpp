// The bilinear fetch at sub-pixel positions: exact weights of the 2x2 blend, the positions
// outside the image, and the one-axis blends of the last column and row, in 8-bit and float.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "image/filters/qkdibprepare.h"

namespace {

TEST(SubPixelFetch, FastBlendRoundsFromExactWeights) {
  // One channel 0 in the top-left pixel and 255 in the other three, at half fractions: four
  // weights of 2^22, (3 * 255 * 2^22 + 2^23) >> 24.
  const BYTE block[16] = {0, 10, 20, 30, 255, 10, 20, 30, /* row below */ 255, 10, 20, 30, 255, 10, 20, 30};
  BYTE out[4];
  QkGetSubPixel32Fast(out, block, 8, 8192, 8192);
  EXPECT_EQ(out[0], 191);
  EXPECT_EQ(out[1], 10);
  EXPECT_EQ(out[3], 30);
  QkGetSubPixel32Fast(out, block, 8, 0, 0);
  EXPECT_EQ(out[0], 0);
  // Halfway between 0 and 1 rounds up, on either axis.
  const BYTE steps[16] = {0, 0, 0, 0, 1, 0, 0, 0, /* row below */ 1, 0, 0, 0, 1, 0, 0, 0};
  QkGetSubPixel32Fast(out, steps, 8, 8192, 0);
  EXPECT_EQ(out[0], 1);
  QkGetSubPixel32Fast(out, steps, 8, 0, 8192);
  EXPECT_EQ(out[0], 1);

  // Random blocks and fractions, rows at a negative stride: within 1 of the exact bilinear value,
  // which also pins which neighbour each weight belongs to.
  std::mt19937 rng(5);
  std::vector<BYTE> img(64);
  for (int i = 0; i < 2000; ++i) {
    for (BYTE& b : img) b = BYTE(rng());
    const INT32 fx = INT32(rng() % 16384), fy = INT32(rng() % 16384);
    const BYTE* tl = img.data() + 40;
    QkGetSubPixel32Fast(out, tl, -32, fx, fy);
    for (int c = 0; c < 4; ++c) {
      const double ax = fx / 16384.0, ay = fy / 16384.0;
      const double want = tl[c] * (1 - ax) * (1 - ay) + tl[4 + c] * ax * (1 - ay) + tl[c - 32] * (1 - ax) * ay +
                          tl[c - 28] * ax * ay;
      ASSERT_LE(std::fabs(out[c] - want), 1.0) << fx << "," << fy;
    }
  }
}

TEST(SubPixelFetch, SafeFormHandlesEdgesAndOutsidePositions) {
  // A 3 x 2 image, stride 16 (4 spare bytes per row); pixel (x, y) has every byte 40 * x + 100 * y.
  const INT32 w = 3, h = 2, stride = 16;
  BYTE img[32];
  std::memset(img, 0xCC, sizeof img);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) std::memset(img + y * stride + x * 4, 40 * x + 100 * y, 4);
  struct Case {
    INT32 x, y;
    int want;
    BYTE value;
  } cases[] = {
      {-1, 0, 0, 0},
      {0, -1, 0, 0},
      {w * 16384, 0, 0, 0},
      {0, h * 16384, 0, 0},
      {INT32(0x7FFFFFFF), 0, 0, 0},
      {8192, 4096, 1, 45},                // inner: (20 + 25) exactly
      {2 * 16384 + 8192, 8192, 1, 130},   // last column: vertical blend only, 80 and 180
      {2 * 16384 + 16383, 0, 1, 80},      // last column, no vertical fraction
      {4096, 16384 + 12000, 1, 110},      // last row: horizontal blend only, 100 and 140 at 4096
      {2 * 16384 + 9000, 16384 + 9000, 1, 180},  // bottom-right pixel unchanged
  };
  for (const Case& c : cases) {
    BYTE out[4] = {1, 2, 3, 4};
    EXPECT_EQ(QkGetSubPixel32Safe(out, img, w, h, stride, c.x, c.y), c.want) << c.x << "," << c.y;
    for (BYTE b : out) EXPECT_EQ(b, c.value) << c.x << "," << c.y;
  }
  BYTE out[4];
  // The one-axis blends round halfway values up too.
  const BYTE column[8] = {0, 0, 0, 0, 1, 1, 1, 1};  // 1 x 2 image, stride 4
  EXPECT_EQ(QkGetSubPixel32Safe(out, column, 1, 2, 4, 8192, 8192), 1);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(QkGetSubPixel32Safe(out, column, 2, 1, 8, 8192, 8192), 1);  // 2 x 1 image
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(QkGetSubPixel32Safe(out, img, 0, h, stride, 0, 0), 0);
  EXPECT_EQ(QkGetSubPixel32Safe(out, nullptr, w, h, stride, 0, 0), 0);
}

TEST(SubPixelFetch, FloatFormBlendsWithoutClamping) {
  // 2 x 2 float image; pixel values per channel c: (x, y) -> base + c, bases 2, -1, 0.5, 4.
  const float base[2][2] = {{2.0f, -1.0f}, {0.5f, 4.0f}};  // [y][x]
  std::vector<float> img(16);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      for (int c = 0; c < 4; ++c) img[size_t((y * 2 + x) * 4 + c)] = base[y][x] + float(c);
  const BYTE* bits = reinterpret_cast<const BYTE*>(img.data());
  struct Case {
    INT32 x, y;
    int want;
    float value;  // channel 0
  } cases[] = {
      {8192, 8192, 1, 1.375f},   // mean of the four
      {0, 0, 1, 2.0f},
      {4096, 0, 1, 1.25f},       // 2 * 0.75 + -1 * 0.25
      {16384 + 4096, 8192, 1, 1.5f},  // last column: -1 and 4 at one half
      {8192, 16384 + 100, 1, 2.25f},  // last row: 0.5 and 4 at one half
      {16384 + 8192, 16384 + 8192, 1, 4.0f},
      {-8192, 0, 0, 0.0f},
      {0, 2 * 16384, 0, 0.0f},
  };
  for (const Case& c : cases) {
    float out[4] = {9, 9, 9, 9};
    EXPECT_EQ(QkGetSubPixel128Safe(out, bits, 2, 2, 32, c.x, c.y), c.want) << c.x << "," << c.y;
    EXPECT_EQ(out[0], c.value) << c.x << "," << c.y;
    EXPECT_EQ(out[3], c.want ? c.value + 3.0f : 0.0f) << c.x << "," << c.y;
  }
  float out[4];
  QkGetSubPixel128Fast(out, bits, 32, 16384 / 4, 16384 / 2);
  EXPECT_EQ(out[0], 0.75f * 0.5f * 2.0f + 0.25f * 0.5f * -1.0f + 0.75f * 0.5f * 0.5f + 0.25f * 0.5f * 4.0f);
}

}  // namespace
