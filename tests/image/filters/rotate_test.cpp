// Rotation and perspective rotation: identity copies of many type pairs, the quarter turn against
// libyuv, bilinear rotations against pixman's affine transform, background and kept pixels, soft
// edges, the cubic 32-bit sampler, the perspective walk's source pixels against a Python model,
// palettes and refusals.
#include <gtest/gtest.h>
#include <libyuv/rotate_argb.h>
#include <pixman.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/qkcpu.h"
#include "image/core/bitmap/qkdibcopy.h"
#include "image/filters/qkdibrotate.h"
#include "tables_dib.h"

namespace {

using tables_test::Dib;
using tables_test::DibPixels;
using tables_test::PixelOffset;
using tables_test::RandomDib;

constexpr double kRtPi = 3.14159265358979323846;

tQKDIBROTATEPARAMS RtParams(float angle, float scaleX = 1, float scaleY = 1) {
  tQKDIBROTATEPARAMS p{};
  p.angle = angle;
  p.scaleX = scaleX;
  p.scaleY = scaleY;
  p.pixelAspect = 1;
  p.rotationAspect = 1;
  return p;
}

// A smooth BGRA picture (steps of at most about 30 per pixel), so that sampling conventions that
// agree to a small fraction of a pixel agree to a unit or two.
Dib RtSmooth(LONG w, LONG h, unsigned seed) {
  Dib d = RandomDib(QKPT_BGRA8, w, h, seed);
  BYTE* p = QkDibPackedBits(d.get());
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        p[(y * w + x) * 4 + c] = BYTE(128 + 100 * std::sin(0.23 * x + 0.17 * y * (c + 1) + c + seed));
  for (LONG i = 0; i < w * h; ++i) p[i * 4 + 3] = 255;
  return d;
}

TEST(DibRotateAngle, IdentityCopiesLikeTheConversion) {
  // Angle 0, scales 1, equal centres and equal rectangles: every position a whole pixel, so the
  // rotation is the plain conversion of the rectangle (top-down operands too).
  const struct {
    int srcType, dstType;
    LONG srcH, dstH;  // negative: top-down
    RECT srcRect, dstRect;
  } cases[] = {
      {QKPT_BGRA8, QKPT_BGRA8, 20, 22, {0, 0, 24, 20}, {3, 2, 27, 22}},
      {QKPT_RGBAFLOAT, QKPT_RGBAFLOAT, 15, 15, {2, 1, 19, 14}, {0, 0, 17, 13}},
      {QKPT_GREY4, QKPT_GREY4, 11, 13, {3, 2, 16, 9}, {5, 4, 18, 11}},
      {QKPT_RGB24, QKPT_BGRA8, -12, 16, {1, 1, 20, 11}, {0, 3, 19, 13}},
      {QKPT_RGBA16, QKPT_GREY8, 14, -14, {0, 0, 25, 14}, {0, 0, 25, 14}},
      {QKPT_PAL1, QKPT_RGB565, 9, 9, {1, 0, 22, 9}, {0, 0, 21, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.srcType << " -> " << c.dstType);
    const Dib src = RandomDib(c.srcType, 28, c.srcH, 1);
    Dib ours = RandomDib(c.dstType, 30, c.dstH, 2), want = RandomDib(c.dstType, 30, c.dstH, 2);
    tQKDIBROTATEPARAMS p = RtParams(0);
    p.dstCenterX = 6;
    p.dstCenterY = 4;
    p.srcCenterX = 6;
    p.srcCenterY = 4;
    ASSERT_EQ(QkDibRotate(ours.get(), nullptr, &c.dstRect, 0, src.get(), nullptr, &c.srcRect, 0, &p, 0x20), S_OK);
    ASSERT_EQ(QkDibCopy(want.get(), nullptr, &c.dstRect, 0, src.get(), nullptr, &c.srcRect, 0, 0x20, 0, 0), S_OK);
    EXPECT_TRUE(DibPixels(ours.get()) == DibPixels(want.get()));
  }
}

TEST(DibRotateAngle, QuarterTurnMatchesLibyuv) {
  // sin(float(pi / 2)) makes the step 16383 rather than 16384: half-pixel centres keep every
  // nearest pixel on its whole-pixel place over this size.
  const LONG w = 37, h = 23;
  const Dib src = RandomDib(QKPT_BGRA8, w, h, 3);
  Dib ours = RandomDib(QKPT_BGRA8, h, w, 4);
  tQKDIBROTATEPARAMS p = RtParams(float(kRtPi / 2));
  p.subPixelCenters = 1;
  p.srcCenterX = 8192;
  p.srcCenterY = (h - 1) * 16384 + 8192;
  ASSERT_EQ(QkDibRotate(ours.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, &p, 0), S_OK);
  std::vector<BYTE> want(size_t(w) * h * 4);
  // Rows in memory order as libyuv's rows from the top: a positive angle turns them clockwise.
  ASSERT_EQ(libyuv::ARGBRotate(QkDibPackedBits(src.get()), w * 4, want.data(), h * 4, w, h, libyuv::kRotate90), 0);
  EXPECT_TRUE(DibPixels(ours.get()) == want);
}

TEST(DibRotateAngle, BilinearRotationMatchesPixmanInside) {
  const LONG w = 64, h = 48, W = 70, H = 60;
  const Dib src = RtSmooth(w, h, 5);
  const struct {
    float angle, scaleX, scaleY, pixelAspect, rotationAspect;
  } cases[] = {{0.5f, 1, 1, 1, 1}, {-2.2f, 1.7f, 0.8f, 1, 1}, {1.0f, 1.2f, 1.2f, 0.9f, 1.3f}, {3.0f, 0.6f, 2.5f, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "angle " << c.angle);
    tQKDIBROTATEPARAMS p = RtParams(c.angle, c.scaleX, c.scaleY);
    p.pixelAspect = c.pixelAspect;
    p.rotationAspect = c.rotationAspect;
    p.dstCenterX = 33;
    p.dstCenterY = 29;
    p.srcCenterX = 30;
    p.srcCenterY = 22;
    Dib dst = RandomDib(QKPT_BGRA8, W, H, 6);
    ASSERT_EQ(QkDibRotate(dst.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, &p, 3), S_OK);

    // The same map for pixman in double precision, pixel centres at +0.5; rows in memory order.
    const double SX = double(c.scaleX / c.pixelAspect), SY = c.scaleY, A = c.rotationAspect;
    const double cs = std::cos(double(c.angle)), sn = std::sin(double(c.angle));
    const double m[2][2] = {{cs / SX, sn / SX / A}, {-sn * A / SY, cs / SY}};
    const double tx = p.srcCenterX + 0.5 - m[0][0] * (p.dstCenterX + 0.5) - m[0][1] * (p.dstCenterY + 0.5);
    const double ty = p.srcCenterY + 0.5 - m[1][0] * (p.dstCenterX + 0.5) - m[1][1] * (p.dstCenterY + 0.5);
    pixman_transform_t t;
    pixman_transform_init_identity(&t);
    t.matrix[0][0] = pixman_double_to_fixed(m[0][0]);
    t.matrix[0][1] = pixman_double_to_fixed(m[0][1]);
    t.matrix[0][2] = pixman_double_to_fixed(tx);
    t.matrix[1][0] = pixman_double_to_fixed(m[1][0]);
    t.matrix[1][1] = pixman_double_to_fixed(m[1][1]);
    t.matrix[1][2] = pixman_double_to_fixed(ty);
    std::vector<BYTE> s = DibPixels(src.get()), want(size_t(W) * H * 4);
    pixman_image_t* ps = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, reinterpret_cast<uint32_t*>(s.data()), w * 4);
    pixman_image_t* pd =
        pixman_image_create_bits(PIXMAN_a8r8g8b8, W, H, reinterpret_cast<uint32_t*>(want.data()), W * 4);
    pixman_image_set_transform(ps, &t);
    pixman_image_set_filter(ps, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    pixman_image_composite32(PIXMAN_OP_SRC, ps, nullptr, pd, 0, 0, 0, 0, 0, 0, W, H);
    pixman_image_unref(ps);
    pixman_image_unref(pd);

    const std::vector<BYTE> got = DibPixels(dst.get());
    int compared = 0;
    for (LONG y = 0; y < H; ++y)
      for (LONG x = 0; x < W; ++x) {
        // Only where both samples lie well inside the source.
        const double u = m[0][0] * (x + 0.5) + m[0][1] * (y + 0.5) + tx - 0.5;
        const double v = m[1][0] * (x + 0.5) + m[1][1] * (y + 0.5) + ty - 0.5;
        if (u < 0.5 || v < 0.5 || u > w - 2.5 || v > h - 2.5) continue;
        ++compared;
        for (int ch = 0; ch < 4; ++ch)
          ASSERT_NEAR(got[(size_t(y) * W + x) * 4 + ch], want[(size_t(y) * W + x) * 4 + ch], 2)
              << x << "," << y << " channel " << ch;
      }
    EXPECT_GT(compared, 500);
  }
}

TEST(DibRotateAngle, OutsidePixelsTakeTheBackgroundOrKeepTheirValue) {
  // The background converts in the exchange's kind: bytes, 16-bit words or floats.
  const struct {
    int type;
    std::vector<BYTE> bg;  // the background pixel as stored
  } cases[] = {
      {QKPT_BGRA8, {63, 127, 255, 255}},
      {QKPT_RGBA16, {0xFF, 0x3F, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}},
      {QKPT_RGBAFLOAT, {0, 0, 0x80, 0x3E, 0, 0, 0, 0x3F, 0, 0, 0x80, 0x3F, 0, 0, 0x80, 0x3F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const size_t px = c.bg.size();
    Dib src = RandomDib(c.type, 14, 11, 7);
    // No source pixel is opaque, so no inside pixel equals the background.
    BYTE* sp = QkDibPackedBits(src.get());
    for (size_t i = 0; i < size_t(14 * 11); ++i) {
      if (c.type == QKPT_BGRA8) sp[i * px + 3] = std::min<BYTE>(sp[i * px + 3], 254);
      if (c.type == QKPT_RGBA16) sp[i * px + 7] = std::min<BYTE>(sp[i * px + 7], 0xFE);
      if (c.type == QKPT_RGBAFLOAT) {
        const float a = 0.5f;
        std::memcpy(sp + i * px + 12, &a, 4);
      }
    }
    Dib painted = RandomDib(c.type, 30, 26, 8), kept = RandomDib(c.type, 30, 26, 8);
    const std::vector<BYTE> before = DibPixels(kept.get());
    tQKDIBROTATEPARAMS p = RtParams(0.5f, 1.3f, 1.1f);
    p.dstCenterX = 15;
    p.dstCenterY = 13;
    p.srcCenterX = 7;
    p.srcCenterY = 5;
    const float bg[4] = {1.0f, 0.5f, 0.25f, 1.0f};
    std::memcpy(p.background, bg, sizeof bg);
    const RECT dr = {1, 1, 29, 25};
    ASSERT_EQ(QkDibRotate(painted.get(), nullptr, &dr, 0, src.get(), nullptr, nullptr, 0, &p, 3), S_OK);
    p.softEdges = 1;
    ASSERT_EQ(QkDibRotate(kept.get(), nullptr, &dr, 0, src.get(), nullptr, nullptr, 0, &p, 3), S_OK);
    const std::vector<BYTE> a = DibPixels(painted.get()), b = DibPixels(kept.get());
    int outside = 0, inside = 0;
    for (LONG y = 0; y < 26; ++y)
      for (LONG x = 0; x < 30; ++x) {
        const size_t o = PixelOffset(painted.get(), x, y);
        const bool inRect = x >= dr.left && x < dr.right && y >= dr.top && y < dr.bottom;
        if (!inRect) {
          ASSERT_EQ(std::memcmp(&a[o], &before[o], px), 0) << x << "," << y;
          continue;
        }
        if (std::memcmp(&a[o], c.bg.data(), px) == 0) {
          ++outside;
          ASSERT_EQ(std::memcmp(&b[o], &before[o], px), 0) << x << "," << y;
        } else {
          ++inside;
          ASSERT_EQ(std::memcmp(&b[o], &a[o], px), 0) << x << "," << y;
        }
      }
    // The corners of the rectangle lie outside the turned source.
    EXPECT_EQ(std::memcmp(&a[PixelOffset(painted.get(), 1, 1)], c.bg.data(), px), 0);
    EXPECT_EQ(std::memcmp(&a[PixelOffset(painted.get(), 28, 24)], c.bg.data(), px), 0);
    EXPECT_GT(outside, 100);
    EXPECT_GT(inside, 100);
  }
}

// The exchange's bilinear weights are truncated: a constant comes back as itself or one below.
bool RtNearConstant(const BYTE* p, const BYTE* c) {
  for (int k = 0; k < 4; ++k)
    if (p[k] != c[k] && p[k] + 1 != c[k]) return false;
  return true;
}

TEST(DibRotateAngle, SamplesStayInsideTheSourceRectangle) {
  // A constant source rectangle framed by other pixels: interpolating fetches inside it, plain
  // ones on its last column and row, give the constant alone; outside it the clear background.
  Dib src = RandomDib(QKPT_BGRA8, 30, 24, 23);
  const RECT sr = {4, 3, 25, 20};
  const BYTE inside[4] = {10, 20, 30, 40}, frame[4] = {250, 250, 250, 250}, bg[4] = {0, 0, 0, 0};
  for (LONG y = 0; y < 24; ++y)
    for (LONG x = 0; x < 30; ++x)
      std::memcpy(QkDibPackedBits(src.get()) + PixelOffset(src.get(), x, y), tables_test::Inside(sr, x, y) ? inside : frame,
                  4);
  for (float angle : {0.1f, 1.3f, -2.0f, 3.1f}) {
    SCOPED_TRACE(angle);
    tQKDIBROTATEPARAMS p = RtParams(angle, 0.77f, 0.83f);
    p.dstCenterX = 20;
    p.dstCenterY = 18;
    p.srcCenterX = 10;
    p.srcCenterY = 8;
    tQKDIBPERSPROTATEPARAMS pp{};
    pp.dstCenterX = 20;
    pp.dstCenterY = 18;
    pp.srcCenterX = pp.perspCenterX = 10;
    pp.srcCenterY = pp.perspCenterY = 8;
    pp.angle = angle;
    pp.tiltHorizontal = 0.3f;
    pp.tiltVertical = -0.4f;
    pp.scaleX = pp.scaleY = 0.8f;
    pp.pixelAspect = 1;
    for (int persp = 0; persp < 2; ++persp) {
      Dib dst = RandomDib(QKPT_BGRA8, 40, 36, 24);
      const HRESULT hr = persp ? QkDibPerspRotate(dst.get(), nullptr, nullptr, 0, src.get(), nullptr, &sr, 0, &pp, 3)
                               : QkDibRotate(dst.get(), nullptr, nullptr, 0, src.get(), nullptr, &sr, 0, &p, 3);
      ASSERT_EQ(hr, S_OK);
      const BYTE* d = QkDibPackedBits(dst.get());
      int hits = 0;
      for (int i = 0; i < 40 * 36; ++i) {
        const bool in = RtNearConstant(d + 4 * i, inside);
        ASSERT_TRUE(in || std::memcmp(d + 4 * i, bg, 4) == 0) << "pixel " << i << (persp ? " perspective" : "") << ": " << int(d[4 * i]) << " "
                                                                   << int(d[4 * i + 3]);
        hits += in;
      }
      EXPECT_GT(hits, 100);
    }
  }
}

TEST(DibRotateAngle, SoftEdgesFadeTheNamedEdgesIntoTheDestination) {
  // 16-bit pixels on the identity map with nearest fetches: source pixel (ui, vi) lands on (ui, vi)
  // and moves toward the destination pixel by q * t / 65536 (16-bit cross-fade, rounding down).
  const LONG w = 20, h = 16;
  const Dib src = RandomDib(QKPT_RGBA16, w, h, 9);
  const struct {
    DWORD edges, width;
    float pixelAspect;
    int ramp;  // E', 0 for hard edges
  } cases[] = {
      {QKDIBROTATE_SOFT_LEFT, 5, 1, 5},   {QKDIBROTATE_SOFT_RIGHT, 5, 1, 5}, {QKDIBROTATE_SOFT_TOP, 4, 1, 4},
      {QKDIBROTATE_SOFT_BOTTOM, 3, 1, 3}, {0xF000, 6, 1, 6},                 {0xF000, 0, 1, 0},
      {0xF000, 1, 0.5f, 0},  // E' = trunc(1 / SX) with SX = 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.edges << std::dec << " width " << c.width);
    Dib soft = RandomDib(QKPT_RGBA16, w, h, 10), hard = RandomDib(QKPT_RGBA16, w, h, 10);
    const std::vector<BYTE> before = DibPixels(soft.get());
    tQKDIBROTATEPARAMS p = RtParams(0);
    p.pixelAspect = c.pixelAspect;
    p.softEdges = 1;
    ASSERT_EQ(QkDibRotate(soft.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, &p, c.edges | c.width << 16),
              S_OK);
    ASSERT_EQ(QkDibRotate(hard.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, &p, 0), S_OK);
    const std::vector<BYTE> got = DibPixels(soft.get()), s = DibPixels(src.get());
    if (!c.ramp) {
      EXPECT_TRUE(got == DibPixels(hard.get()));
      continue;
    }
    const int E = c.ramp, q = 65535 / E;
    int faded = 0;
    for (LONG vi = 0; vi < h; ++vi)
      for (LONG ui = 0; ui < w; ++ui) {
        int t = 0;
        if ((c.edges & QKDIBROTATE_SOFT_LEFT) && ui < E) t = std::max(t, E - int(ui));
        if ((c.edges & QKDIBROTATE_SOFT_BOTTOM) && vi < E) t = std::max(t, E - int(vi));
        if ((c.edges & QKDIBROTATE_SOFT_RIGHT) && ui > w - E) t = std::max(t, int(ui - w + E));
        if ((c.edges & QKDIBROTATE_SOFT_TOP) && vi > h - E) t = std::max(t, int(vi - h + E));
        faded += t > 0;
        // vi counts rows upward from the bottom of the picture: row h - 1 - vi from its top.
        const size_t o = PixelOffset(soft.get(), ui, h - 1 - vi);
        for (int ch = 0; ch < 4; ++ch) {
          WORD sv, dv, gv;
          std::memcpy(&sv, &s[o + 2 * ch], 2);
          std::memcpy(&dv, &before[o + 2 * ch], 2);
          std::memcpy(&gv, &got[o + 2 * ch], 2);
          const int64_t k = (int64_t(q) * t) & 0xFFFF;
          const int want = sv + int((int64_t(dv - sv) * k) >> 16);
          ASSERT_EQ(gv, want) << ui << "," << vi << " channel " << ch << " t " << t;
        }
      }
    EXPECT_GT(faded, 0);
  }
}

// The cubic path on polynomials that its Lagrange basis reproduces: x^3 + y^2 and x^2 y and a
// plane in three channels, a constant in the fourth.
BYTE RtPoly(int ch, double x, double y) {
  switch (ch) {
    case 0: return BYTE(std::lround(x * x * x + y * y));
    case 1: return BYTE(std::lround(x * x * y));
    case 2: return 77;
    default: return BYTE(std::lround(7 * x + 11 * y));
  }
}

TEST(DibRotateAngle, CubicPathInterpolatesInsideAndCopiesOrZeroesAtTheEdges) {
  const LONG w = 7, h = 7, W = 14, H = 12;
  for (int dstType : {QKPT_BGRA8, QKPT_RGB10A2}) {
    SCOPED_TRACE(dstType);
    Dib src = RandomDib(QKPT_BGRA8DEEP, w, h, 11);
    BYTE* sp = QkDibPackedBits(src.get());
    for (LONG y = 0; y < h; ++y)  // bottom-up: memory row y is coordinate y
      for (LONG x = 0; x < w; ++x)
        for (int ch = 0; ch < 4; ++ch) sp[(y * w + x) * 4 + ch] = RtPoly(ch, x, y);
    Dib dst = RandomDib(dstType, W, H, 12);
    tQKDIBROTATEPARAMS p = RtParams(0, 1.6f, 1.3f);
    p.subPixelCenters = 1;
    p.srcCenterX = -9000;
    p.srcCenterY = 7000;
    p.background[3] = 1;  // not used by this path
    ASSERT_EQ(QkDibRotate(dst.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, &p, 0x4000000), S_OK);
    const BYTE* got = QkDibPackedBits(dst.get());
    const int a = int(16384.0 / double(1.6f)), d = int(16384.0 / double(1.3f));
    int interior = 0, edge = 0, zero = 0;
    for (LONG y = 0; y < H; ++y)
      for (LONG x = 0; x < W; ++x) {
        const double xs = (-9000 + double(a) * x) / 16384, ys = (7000 + double(d) * y) / 16384;
        const int X = int(xs * 512), Y = int(ys * 512), xi = X >> 9, yi = Y >> 9;
        const BYTE* g = got + (y * W + x) * 4;
        for (int ch = 0; ch < 4; ++ch) {
          if (xi >= 1 && xi <= w - 3 && yi >= 1 && yi <= h - 3) {
            ASSERT_NEAR(g[ch], RtPoly(ch, X / 512.0, Y / 512.0), 2) << x << "," << y << " channel " << ch;
          } else if (xi >= 0 && xi < w && yi >= 0 && yi < h) {
            ASSERT_EQ(g[ch], sp[(yi * w + xi) * 4 + ch]) << x << "," << y;
          } else {
            ASSERT_EQ(g[ch], 0) << x << "," << y;
          }
        }
        const bool in = xi >= 1 && xi <= w - 3 && yi >= 1 && yi <= h - 3;
        const bool on = xi >= 0 && xi < w && yi >= 0 && yi < h;
        interior += in;
        edge += on && !in;
        zero += !on;
      }
    EXPECT_GT(interior, 10);
    EXPECT_GT(edge, 10);
    EXPECT_GT(zero, 10);
  }
}

TEST(DibRotateAngle, CubicPathGivesTheSameBytesWithAndWithoutSse2) {
  // Random bytes reach the clamps at both ends; angles and scales spread the fractions.
  const Dib src = RandomDib(QKPT_BGRA8, 53, 41, 21);
  for (float angle : {0.0f, 0.37f, -2.5f}) {
    tQKDIBROTATEPARAMS p = RtParams(angle, 0.7f, 1.9f);
    p.dstCenterX = 30;
    p.dstCenterY = 20;
    p.srcCenterX = 26;
    p.srcCenterY = 20;
    Dib sse2 = RandomDib(QKPT_BGRA8, 61, 44, 22), plain = RandomDib(QKPT_BGRA8, 61, 44, 22);
    ASSERT_EQ(QkDibRotate(sse2.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, &p, 0x4000000), S_OK);
    QkOnlyAllowCPUSupport(0);
    ASSERT_EQ(QkDibRotate(plain.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, &p, 0x4000000), S_OK);
    QkAllowCPUSupport(0xFFFFFFFFu);
    EXPECT_TRUE(DibPixels(sse2.get()) == DibPixels(plain.get())) << angle;
  }
}

TEST(DibPerspRotate, WithoutTiltItSamplesHalfAPixelOnFromTheRotation) {
  // Zero tilts: the integer pixel from the divide and the fractions from the affine position
  // together are the rotation's position plus half a pixel, on both sides of the perspective
  // centre.
  const Dib src = RandomDib(QKPT_BGRA8, 40, 33, 13);
  Dib persp = RandomDib(QKPT_BGRA8, 45, 41, 14), rot = RandomDib(QKPT_BGRA8, 45, 41, 14);
  tQKDIBPERSPROTATEPARAMS pp{};
  pp.srcCenterX = 17;
  pp.srcCenterY = 14;
  pp.perspCenterX = 20;
  pp.perspCenterY = 16;
  pp.angle = 0.4f;
  pp.scaleX = pp.scaleY = 1.3f;
  pp.pixelAspect = 1;
  tQKDIBROTATEPARAMS rp = RtParams(0.4f, 1.3f, 1.3f);
  rp.subPixelCenters = 1;
  rp.srcCenterX = 17 * 16384 + 8192;
  rp.srcCenterY = 14 * 16384 + 8192;
  ASSERT_EQ(QkDibPerspRotate(persp.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, &pp, 3), S_OK);
  ASSERT_EQ(QkDibRotate(rot.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, &rp, 3), S_OK);
  EXPECT_TRUE(DibPixels(persp.get()) == DibPixels(rot.get()));
}

// Runs rotate_reference.py: the source pixel (ui, vi) of every destination pixel, rows from y = 0.
std::vector<std::pair<int, int>> RtModel(const std::string& args) {
  std::vector<std::pair<int, int>> out;
  FILE* f = popen(("/usr/bin/python3 -I '" + std::string(QK_ROTATE_REFERENCE) + "' " + args).c_str(), "r");
  if (!f) return out;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  if (pclose(f) != 0) return {};
  std::istringstream in(text);
  int u, v;
  while (in >> u >> v) out.emplace_back(u, v);
  return out;
}

TEST(DibPerspRotate, SourcePixelsFollowTheModel) {
  // A source whose 16-bit pixels hold their own coordinates in the source rectangle (blue u,
  // green v upward; pixels outside the rectangle a marker) turned with nearest fetches and a clear
  // background: every destination pixel shows which source pixel it took.
  const LONG sw = 34, sh = 27;
  const RECT sr = {3, 2, 31, 25};  // w 28, h 23
  const int w = 28, h = 23;
  Dib src = RandomDib(QKPT_RGBA16, sw, sh, 15);
  for (LONG y = 0; y < sh; ++y)
    for (LONG x = 0; x < sw; ++x) {
      const bool in = tables_test::Inside(sr, x, y);
      const WORD px[4] = {WORD(in ? x - sr.left : 0xFFFF), WORD(in ? sr.bottom - 1 - y : 0xFFFF), 0, 0xFFFF};
      std::memcpy(QkDibPackedBits(src.get()) + PixelOffset(src.get(), x, y), px, 8);
    }
  const struct {
    RECT dr;
    int dcx, dcy, scx, scy, px, py;
    float angle, tiltH, tiltV, scaleX, scaleY, aspect;
  } cases[] = {
      {{0, 0, 40, 30}, 20, 15, 14, 11, 14, 11, 0.0f, 0.3f, -0.2f, 1, 1, 1},
      {{2, 1, 38, 33}, 17, 16, 12, 10, 5, 20, 0.7f, -0.5f, 0.6f, 0.8f, 1.4f, 1.2f},
      {{0, 0, 40, 35}, 20, 17, 14, 11, 14, 11, 2.0f, 0.0f, 0.9f, 1.1f, 0.9f, 1},
      {{0, 0, 40, 35}, 20, 17, 14, 11, 30, -4, -1.0f, 1.2f, 0.0f, 1, 1, 1},
      {{0, 0, 40, 35}, 20, 17, 14, 11, 14, 11, 0.0f, float(kRtPi / 2), -float(kRtPi / 2), 1, 1, 1},
      {{7, 3, 8, 33}, 0, 15, 14, 11, 14, 11, 0.2f, 0.4f, 0.4f, 1, 1, 1},  // one pixel wide
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "angle " << c.angle << " tilts " << c.tiltH << ", " << c.tiltV);
    Dib dst = RandomDib(QKPT_RGBA16, 40, 35, 16);
    const std::vector<BYTE> before = DibPixels(dst.get());
    tQKDIBPERSPROTATEPARAMS p{};
    p.dstCenterX = c.dcx;
    p.dstCenterY = c.dcy;
    p.srcCenterX = c.scx;
    p.srcCenterY = c.scy;
    p.perspCenterX = c.px;
    p.perspCenterY = c.py;
    p.angle = c.angle;
    p.tiltHorizontal = c.tiltH;
    p.tiltVertical = c.tiltV;
    p.scaleX = c.scaleX;
    p.scaleY = c.scaleY;
    p.pixelAspect = c.aspect;
    ASSERT_EQ(QkDibPerspRotate(dst.get(), nullptr, &c.dr, 0, src.get(), nullptr, &sr, 0, &p, 0), S_OK);
    const LONG W = c.dr.right - c.dr.left, H = c.dr.bottom - c.dr.top;
    char args[512];
    std::snprintf(args, sizeof args, "%ld %ld %d %d %d %d %d %d %.9g %.9g %.9g %.9g %.9g %.9g", long(W), long(H), c.dcx,
                  c.dcy, c.scx, c.scy, c.px, c.py, c.angle, c.tiltH, c.tiltV, c.scaleX, c.scaleY, c.aspect);
    const std::vector<std::pair<int, int>> model = RtModel(args);
    ASSERT_EQ(model.size(), size_t(W * H)) << "rotate_reference.py did not run";
    const std::vector<BYTE> got = DibPixels(dst.get());
    int inside = 0;
    for (LONG y = 0; y < 35; ++y)
      for (LONG x = 0; x < 40; ++x) {
        const size_t o = PixelOffset(dst.get(), x, y);
        if (!tables_test::Inside(c.dr, x, y)) {
          ASSERT_EQ(std::memcmp(&got[o], &before[o], 8), 0) << x << "," << y;
          continue;
        }
        const auto [ui, vi] = model[size_t(c.dr.bottom - 1 - y) * W + (x - c.dr.left)];
        WORD g[4];
        std::memcpy(g, &got[o], 8);
        if (ui >= 0 && ui < w && vi >= 0 && vi < h) {
          ++inside;
          ASSERT_TRUE(g[0] == ui && g[1] == vi && g[3] == 0xFFFF) << x << "," << y << " got " << g[0] << "," << g[1]
                                                                 << " want " << ui << "," << vi;
        } else {
          ASSERT_TRUE(g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0) << x << "," << y;
        }
      }
    EXPECT_GT(inside, 0);
  }
}

TEST(DibRotateAngle, PaletteDestinationsAndRefusals) {
  // 16 colours 16 apart per channel: distinct in the quantizer's 5-bit keys.
  RGBQUAD pal[16];
  for (int i = 0; i < 16; ++i) pal[i] = {BYTE(i * 16), BYTE(255 - i * 16), BYTE((i * 7 % 16) * 16), 0};
  const Dib src = RandomDib(QKPT_PAL4, 21, 9, 17, pal, 16);
  Dib dst = RandomDib(QKPT_PAL4, 24, 9, 18, pal, 16);
  const std::vector<BYTE> before = DibPixels(dst.get());
  const RECT dr = {3, 0, 24, 9};
  tQKDIBROTATEPARAMS p = RtParams(0);
  ASSERT_EQ(QkDibRotate(dst.get(), nullptr, &dr, 0, src.get(), nullptr, nullptr, 0, &p, 0), S_OK);
  const std::vector<BYTE> got = DibPixels(dst.get()), s = DibPixels(src.get());
  const auto nibble = [](const std::vector<BYTE>& v, size_t row, LONG x, size_t stride) {
    const BYTE b = v[row * stride + size_t(x / 2)];
    return x % 2 ? b & 15 : b >> 4;
  };
  for (size_t row = 0; row < 9; ++row) {
    EXPECT_EQ(nibble(got, row, 2, 12), nibble(before, row, 2, 12)) << row;  // shares a byte with column 3
    for (LONG x = 3; x < 24; ++x) ASSERT_EQ(nibble(got, row, x, 12), nibble(s, row, x - 3, 12)) << x << "," << row;
  }

  // A palette destination without colours cannot be quantized: its failure, nothing written.
  Dib bare = RandomDib(QKPT_PAL8, 8, 8, 19);
  bare->biClrUsed = 0;
  const std::vector<BYTE> bareBefore = DibPixels(bare.get());
  EXPECT_EQ(QkDibRotate(bare.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, &p, 0), E_INVALIDARG);
  EXPECT_TRUE(DibPixels(bare.get()) == bareBefore);

  // Types outside 16..33, empty rectangles, missing pointers.
  Dib d = RandomDib(QKPT_BGRA8, 8, 8, 20);
  const std::vector<BYTE> dBefore = DibPixels(d.get());
  BITMAPINFOHEADER odd = *src.get();
  odd.biBitCount = 7;
  tQKDIBPERSPROTATEPARAMS pp{};
  EXPECT_EQ(QkDibRotate(d.get(), nullptr, nullptr, 0, &odd, QkDibPackedBits(src.get()), nullptr, 0, &p, 0), E_NOTIMPL);
  EXPECT_EQ(QkDibPerspRotate(&odd, QkDibPackedBits(d.get()), nullptr, 0, src.get(), nullptr, nullptr, 0, &pp, 0),
            E_NOTIMPL);
  const RECT off = {30, 0, 40, 5}, flat = {0, 2, 8, 2};
  EXPECT_EQ(QkDibRotate(d.get(), nullptr, nullptr, 0, src.get(), nullptr, &off, 0, &p, 0), S_OK);
  EXPECT_EQ(QkDibPerspRotate(d.get(), nullptr, &flat, 0, src.get(), nullptr, nullptr, 0, &pp, 0), S_OK);
  EXPECT_EQ(QkDibRotate(d.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, nullptr, 0), E_POINTER);
  EXPECT_EQ(QkDibPerspRotate(nullptr, nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, &pp, 0), E_POINTER);
  EXPECT_TRUE(DibPixels(d.get()) == dBefore);

  // Degenerate transforms (zero scales and aspects, non-numbers) finish without trapping.
  tQKDIBROTATEPARAMS z{};
  z.angle = std::nanf("");
  EXPECT_EQ(QkDibRotate(d.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, &z, 3), S_OK);
  EXPECT_EQ(QkDibRotate(d.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, &z, 0x4000000), S_OK);
  z = RtParams(1.0f, 0, 0);
  z.rotationAspect = 0;
  z.pixelAspect = 0;
  z.softEdges = 1;
  EXPECT_EQ(QkDibRotate(d.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, &z, 0xFF000 | 0x30), S_OK);
  pp.tiltVertical = std::nanf("");
  EXPECT_EQ(QkDibPerspRotate(d.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, &pp, 3), S_OK);
}

}  // namespace
