// Compositing: the checks of the three entry points, the row path against pixman's operators,
// the per-mode arithmetic at its edge values (8-bit and float), and the sub-pixel walk: 1:1 equal
// to the row path, half-pixel edges, pinned last column and row, and the float weight rules.
#include <gtest/gtest.h>
#include <pixman.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/qkcpu.h"
#include "image/composite/qkcomposite.h"
#include "image/core/bitmap/qkdib.h"

#ifdef QK_TEST_OPENMP
// The team-size calls of the OpenMP runtime that the library links.
extern "C" void omp_set_num_threads(int);
extern "C" int omp_get_max_threads();
#endif

namespace {

constexpr LONG Sp(LONG pixels) { return pixels * 16384; }
constexpr DWORD kSubPixel = 0x1000000;

tQKDIBCOMPOSITEPARAMS CmParams(INT32 mode, float opacity = 1.0f, const tQKOVERLAY* ov = nullptr) {
  return {0, mode, opacity, ov};
}

// A bottom-up bitmap of one pixel type with its pixels apart from the header.
struct CmDib {
  BITMAPINFOHEADER h{};
  std::vector<BYTE> bits;
  CmDib(int type, LONG w, LONG hgt) {
    DWORD bytes = 0;
    EXPECT_EQ(QkVideo_InitBitmapInfo(&h, type, w, hgt, nullptr, 0, &bytes), S_OK);
    bits.assign(bytes, 0);
  }
  INT32 Stride() const { return INT32(bits.size() / size_t(std::abs(h.biHeight))); }
  // Pixel (x, y), y counted from the top of the image.
  BYTE* At(LONG x, LONG y, int bpp = 4) { return bits.data() + size_t(h.biHeight - 1 - y) * Stride() + size_t(x) * bpp; }
  uint32_t Pixel(LONG x, LONG y) {
    uint32_t v;
    std::memcpy(&v, At(x, y), 4);
    return v;
  }
};

HRESULT CmComposite(CmDib& d, const RECT* dr, CmDib& s, const RECT* sr, const tQKDIBCOMPOSITEPARAMS* p, DWORD flags = 0) {
  return QkDibComposite(&d.h, d.bits.data(), dr, 0, &s.h, s.bits.data(), sr, 0, p, flags);
}

TEST(Composite, EntryPointChecks) {
  CmDib d28(28, 4, 4), s29(29, 4, 4), s32(32, 4, 4), d32(32, 4, 4);
  BYTE raw[64] = {};
  const RECT b = {0, 0, 4, 4};
  const tQKOVERLAY* none = nullptr;
  struct Case {
    INT32 mode;
    HRESULT want;
  } modes[] = {{13, E_NOTIMPL}, {-2, E_NOTIMPL}, {100, E_NOTIMPL}, {-1, E_INVALIDARG}};
  for (const Case& c : modes) {
    const tQKDIBCOMPOSITEPARAMS p = CmParams(c.mode, 1.0f, none);
    const RECT half = {0, 0, 2, 2};
    EXPECT_EQ(CmComposite(d28, nullptr, s29, nullptr, &p), c.want) << c.mode;  // row path
    EXPECT_EQ(CmComposite(d28, &half, s29, nullptr, &p), c.want) << c.mode;    // scaled path
    EXPECT_EQ(QkDibCompositeUnscaled(raw, &b, 16, nullptr, raw, &b, 16, nullptr, 4, &p, 3), c.want) << c.mode;
    EXPECT_EQ(QkDibCompositeSP(raw, &b, 16, nullptr, raw, &b, 16, nullptr, 4, &p), c.want) << c.mode;
  }
  const tQKDIBCOMPOSITEPARAMS ok = CmParams(QKCOMPOSITE_OVER);
  EXPECT_EQ(CmComposite(d28, nullptr, s29, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(QkDibComposite(nullptr, nullptr, nullptr, 0, &s29.h, nullptr, nullptr, 0, &ok, 0), E_POINTER);
  EXPECT_EQ(QkDibComposite(&d28.h, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, &ok, 0), E_POINTER);
  EXPECT_EQ(QkDibCompositeUnscaled(raw, &b, 16, nullptr, raw, &b, 16, nullptr, 4, nullptr, 3), E_INVALIDARG);
  EXPECT_EQ(QkDibCompositeSP(raw, &b, 16, nullptr, raw, &b, 16, nullptr, 4, nullptr), E_INVALIDARG);
  EXPECT_EQ(QkDibCompositeSP(raw, nullptr, 16, nullptr, raw, &b, 16, nullptr, 4, &ok), E_POINTER);
  EXPECT_EQ(QkDibCompositeUnscaled(raw, nullptr, 16, nullptr, raw, &b, 16, nullptr, 4, &ok, 3), E_POINTER);
  // Pixel types: 8-bit with 8-bit in any combination, float with float, nothing else.
  EXPECT_EQ(CmComposite(d28, nullptr, s29, nullptr, &ok), S_OK);
  EXPECT_EQ(CmComposite(d28, nullptr, s32, nullptr, &ok), E_INVALIDARG);
  EXPECT_EQ(CmComposite(d32, nullptr, s29, nullptr, &ok), E_INVALIDARG);
  EXPECT_EQ(CmComposite(d32, nullptr, s32, nullptr, &ok), S_OK);
  // Pixel sizes: the row path refuses others, the sub-pixel one draws nothing.
  EXPECT_EQ(QkDibCompositeUnscaled(raw, &b, 16, nullptr, raw, &b, 16, nullptr, 8, &ok, 3), E_NOTIMPL);
  BYTE dst[64];
  std::memset(dst, 0x5A, sizeof dst);
  std::memset(raw, 0xFF, sizeof raw);
  EXPECT_EQ(QkDibCompositeSP(dst, &b, 16, nullptr, raw, &b, 16, nullptr, 8, &ok), S_OK);
  EXPECT_EQ(dst[0], 0x5A);
  // Rectangles of different sizes: whole pixels that do not fit 1/16384 units are refused.
  const RECT huge = {0, 0, 200000, 4};
  EXPECT_EQ(CmComposite(d28, &huge, s29, nullptr, &ok), E_INVALIDARG);
  // Unequal rectangles on the row path.
  const RECT r3 = {0, 0, 3, 3};
  EXPECT_EQ(QkDibCompositeUnscaled(raw, &b, 16, &r3, raw, &b, 16, nullptr, 4, &ok, 3), E_INVALIDARG);
  // Nothing to draw: a destination under 1/16 pixel, a source under one pixel.
  std::memset(d28.bits.data(), 0x11, d28.bits.size());
  std::memset(s29.bits.data(), 0xEE, s29.bits.size());
  const RECT sliver = {Sp(1), Sp(1), Sp(1) + 1023, Sp(3)}, tiny = {0, 0, 16383, Sp(2)}, whole = {0, 0, Sp(2), Sp(2)};
  EXPECT_EQ(CmComposite(d28, &sliver, s29, &whole, &ok, kSubPixel), S_OK);
  EXPECT_EQ(CmComposite(d28, &whole, s29, &tiny, &ok, kSubPixel), S_OK);
  for (BYTE v : d28.bits) ASSERT_EQ(v, 0x11);
}

// Random premultiplied 8-bit pixels (colour <= alpha).
std::vector<uint32_t> CmPremultiplied(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> v(n);
  for (uint32_t& p : v) {
    const uint32_t a = rng() % 256;
    const auto c = [&] { return a ? rng() % (a + 1) : 0; };
    p = a << 24 | c() << 16 | c() << 8 | c();
  }
  return v;
}

TEST(Composite, RowPathMatchesPixman) {
  // Header operands, bottom-up, odd sizes, a sub-rectangle placed elsewhere in the destination.
  const LONG w = 257, h = 131;
  const struct {
    INT32 mode;
    pixman_op_t op;
    bool opaque;
    int tolerance;
  } cases[] = {{QKCOMPOSITE_OVER, PIXMAN_OP_OVER, false, 0},
               {QKCOMPOSITE_OVER_FADE, PIXMAN_OP_OVER, false, 0},
               {QKCOMPOSITE_ADD, PIXMAN_OP_ADD, false, 0},
               {QKCOMPOSITE_MULTIPLY, PIXMAN_OP_MULTIPLY, true, 1}};
  for (const auto& c : cases) {
    CmDib d(28, w, h), s(28, w, h);
    std::vector<uint32_t> dp = CmPremultiplied(size_t(w * h), 1), sp = CmPremultiplied(size_t(w * h), 2);
    if (c.opaque)
      for (auto* v : {&dp, &sp})
        for (uint32_t& p : *v) p |= 0xFF000000u;
    std::memcpy(d.bits.data(), dp.data(), d.bits.size());
    std::memcpy(s.bits.data(), sp.data(), s.bits.size());
    const RECT dr = {3, 5, 3 + 200, 5 + 100}, sr = {40, 20, 240, 120};
    const tQKDIBCOMPOSITEPARAMS p = CmParams(c.mode);
    ASSERT_EQ(CmComposite(d, &dr, s, &sr, &p), S_OK);
    // pixman on the same memory: rows bottom-up, so the top of the image is the last row.
    std::vector<uint32_t> want = dp;
    pixman_image_t* ps = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, sp.data(), w * 4);
    pixman_image_t* pd = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, want.data(), w * 4);
    pixman_image_composite32(c.op, ps, nullptr, pd, sr.left, h - sr.bottom, 0, 0, dr.left, h - dr.bottom, 200, 100);
    pixman_image_unref(ps);
    pixman_image_unref(pd);
    for (size_t i = 0; i < want.size(); ++i) {
      uint32_t got;
      std::memcpy(&got, d.bits.data() + 4 * i, 4);
      for (int k = 0; k < 4; ++k)
        ASSERT_LE(std::abs(int((got >> 8 * k) & 255) - int((want[i] >> 8 * k) & 255)), c.tolerance)
            << "mode " << c.mode << " pixel " << i << " channel " << k;
    }
  }
}

// One 8-bit pixel through the row kernel of a mode at an opacity.
struct CmPx {
  BYTE b, g, r, a;
};
CmPx CmBlend8(INT32 mode, float opacity, CmPx d, CmPx s) {
  const RECT b = {0, 0, 1, 1};
  const tQKDIBCOMPOSITEPARAMS p = CmParams(mode, opacity);
  EXPECT_EQ(QkDibCompositeUnscaled(&d, &b, 4, nullptr, &s, &b, 4, nullptr, 4, &p, 3), S_OK);
  return d;
}

TEST(Composite, EightBitModeValues) {
  const struct {
    const char* what;
    INT32 mode;
    float opacity;
    CmPx d, s, want;
  } cases[] = {
      {"copy at 0 keeps", 0, 0.0f, {10, 20, 30, 40}, {200, 200, 200, 200}, {10, 20, 30, 40}},
      {"copy at half divides by 256", 0, 0.5f, {0, 0, 255, 0}, {255, 255, 0, 255}, {126, 126, 129, 126}},
      {"add saturates alpha too", 1, 1.0f, {200, 200, 200, 200}, {100, 100, 100, 100}, {255, 255, 255, 255}},
      {"add at half rounds", 1, 0.5f, {10, 10, 10, 10}, {101, 101, 101, 101}, {61, 61, 61, 61}},
      {"subtract keeps alpha", 2, 1.0f, {50, 100, 150, 77}, {100, 40, 10, 255}, {0, 60, 140, 77}},
      {"subtract at half keeps alpha", 2, 0.5f, {50, 100, 150, 77}, {100, 40, 10, 255}, {0, 80, 145, 77}},
      {"multiply full", 3, 1.0f, {255, 128, 200, 255}, {255, 128, 0, 255}, {255, 64, 0, 255}},
      // Below full opacity multiply fades towards the destination, not towards black.
      {"multiply at half", 3, 0.5f, {200, 200, 200, 200}, {0, 255, 0, 255}, {100, 200, 100, 200}},
      {"multiply at 0 keeps", 3, 0.0f, {200, 90, 30, 255}, {0, 0, 0, 0}, {200, 90, 30, 255}},
      {"over full", 4, 1.0f, {100, 100, 100, 255}, {50, 0, 20, 128}, {100, 50, 70, 255}},
      // With weight a colour above its alpha counts as the alpha.
      {"over at half caps colour", 4, 0.5f, {0, 0, 0, 0}, {200, 200, 200, 100}, {50, 50, 50, 50}},
      {"over-fade at 0.999 replaces", 5, 0.999f, {9, 9, 9, 9}, {200, 50, 100, 100}, {100, 50, 100, 100}},
      {"over-fade full is over", 5, 1.0f, {100, 100, 100, 255}, {50, 0, 20, 128}, {100, 50, 70, 255}},
      {"inv-src opaque source keeps", 6, 1.0f, {10, 20, 30, 40}, {255, 255, 255, 255}, {10, 20, 30, 40}},
      {"inv-src half alpha", 6, 1.0f, {0, 0, 0, 0}, {64, 64, 64, 127}, {64, 64, 64, 128}},
      {"dst alpha on transparent keeps", 7, 1.0f, {10, 20, 30, 0}, {255, 255, 255, 255}, {10, 20, 30, 0}},
      {"dst alpha at half keeps too", 7, 0.5f, {10, 20, 30, 0}, {255, 255, 255, 255}, {10, 20, 30, 0}},
      // White over transparent black at full weight gives white.
      {"inv-dst white onto clear", 8, 1.0f, {0, 0, 0, 0}, {255, 255, 255, 255}, {255, 255, 255, 255}},
      {"product", 9, 1.0f, {0, 0, 0, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}},
      {"inv-product", 10, 1.0f, {0, 0, 0, 0}, {100, 100, 100, 255}, {100, 100, 100, 255}},
      {"max alpha", 11, 1.0f, {0, 0, 0, 51}, {51, 51, 51, 102}, {51, 51, 51, 153}},
      {"min alpha", 12, 1.0f, {0, 0, 0, 51}, {51, 51, 51, 102}, {51, 51, 51, 102}},
      {"opacity above 1 counts as 1", 0, 3.0f, {1, 2, 3, 4}, {9, 8, 7, 6}, {9, 8, 7, 6}},
      {"negative opacity counts as 0", 1, -2.0f, {1, 2, 3, 4}, {9, 8, 7, 6}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    const CmPx got = CmBlend8(c.mode, c.opacity, c.d, c.s);
    EXPECT_TRUE(got.b == c.want.b && got.g == c.want.g && got.r == c.want.r && got.a == c.want.a)
        << c.what << ": " << int(got.b) << " " << int(got.g) << " " << int(got.r) << " " << int(got.a);
  }
}

struct CmPxF {
  float b, g, r, a;
};
// One float pixel through the row kernel, and through the sub-pixel kernel at 1:1 (whole pixels).
CmPxF CmBlendF(INT32 mode, float opacity, CmPxF d, CmPxF s, bool subPixel) {
  const RECT b = {0, 0, 1, 1};
  const tQKDIBCOMPOSITEPARAMS p = CmParams(mode, opacity);
  if (subPixel)
    EXPECT_EQ(QkDibCompositeSP(&d, &b, 16, nullptr, &s, &b, 16, nullptr, 16, &p), S_OK);
  else
    EXPECT_EQ(QkDibCompositeUnscaled(&d, &b, 16, nullptr, &s, &b, 16, nullptr, 16, &p, 3), S_OK);
  return d;
}

bool CmSameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(Composite, FloatModeValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    INT32 mode;
    float opacity;
    CmPxF d, s, want;
  } cases[] = {
      {"copy at half", 0, 0.5f, {0, 1, 2, -1}, {1, 1, 0, 1}, {0.5f, 1, 1, 0}},
      {"add leaves colour, clamps alpha", 1, 1.0f, {0.75f, 0, 0, 0.8f}, {0.5f, -0.25f, 0, 0.5f}, {1.25f, -0.25f, 0, 1}},
      {"add clamps alpha below", 1, 1.0f, {0, 0, 0, 0.1f}, {0, 0, 0, -0.3f}, {0, 0, 0, 0}},
      {"add keeps a NaN alpha", 1, 1.0f, {0, 0, 0, nan}, {0, 0, 0, 0.5f}, {0, 0, 0, nan}},
      {"subtract goes negative, keeps alpha", 2, 1.0f, {0.25f, 0, 0, 0.5f}, {0.5f, 0, 0, 1}, {-0.25f, 0, 0, 0.5f}},
      {"multiply full", 3, 1.0f, {0.5f, 0.5f, 0.5f, 1}, {0.5f, 0, 1, 0.5f}, {0.25f, 0, 0.5f, 0.5f}},
      {"multiply at half fades", 3, 0.5f, {0.5f, 0.5f, 0.5f, 1}, {0.5f, 0, 1, 0.5f}, {0.375f, 0.25f, 0.5f, 0.75f}},
      {"over at half", 4, 0.5f, {1, 1, 1, 1}, {0.5f, 0, 0, 0.5f}, {1, 0.75f, 0.75f, 1}},
      {"over-fade at half", 5, 0.5f, {1, 1, 1, 1}, {0.5f, 0, 0, 0.5f}, {0.75f, 0.5f, 0.5f, 0.75f}},
      {"inv-src opaque source keeps", 6, 1.0f, {0.1f, 0.2f, 0.3f, 0.4f}, {1, 1, 1, 1}, {0.1f, 0.2f, 0.3f, 0.4f}},
      {"dst alpha 0.6 doubles alpha", 7, 1.0f, {0, 0, 0, 0.6f}, {0.3f, 0.6f, 1.2f, 1}, {0.3f, 0.6f, 1.2f, 1}},
      {"dst alpha on clear keeps", 7, 1.0f, {0.5f, 0.5f, 0.5f, 0}, {1, 1, 1, 1}, {0.5f, 0.5f, 0.5f, 0}},
      {"max alpha with NaN takes dA", 11, 1.0f, {0, 0, 0, 0.5f}, {0.25f, 0.25f, 0.25f, nan}, {0.25f, 0.25f, 0.25f, 1}},
  };
  for (const auto& c : cases)
    for (bool sp : {false, true}) {
      const CmPxF got = CmBlendF(c.mode, c.opacity, c.d, c.s, sp);
      EXPECT_TRUE(CmSameFloat(got.b, c.want.b) && CmSameFloat(got.g, c.want.g) && CmSameFloat(got.r, c.want.r) &&
                  CmSameFloat(got.a, c.want.a))
          << c.what << (sp ? " (sub-pixel)" : " (rows)") << ": " << got.b << " " << got.g << " " << got.r << " "
          << got.a;
    }
}

TEST(Composite, SubPixelAtOneToOneEqualsRows) {
  // Whole-pixel rectangles through the sub-pixel walk at full opacity sample the source exactly
  // and weight every pixel 16384: the bytes must equal those of the row path, for every mode.
  const LONG w = 37, h = 23;
  const std::vector<uint32_t> sp = CmPremultiplied(size_t(w * h), 7), dp = CmPremultiplied(size_t(w * h), 8);
  const RECT b = {0, 0, w, h}, r = {2, 3, 2 + 30, 3 + 17};
  const RECT rs = {Sp(2), Sp(3), Sp(32), Sp(20)};
  for (INT32 mode = 0; mode < QKCOMPOSITE_MODE_COUNT; ++mode) {
    std::vector<uint32_t> a = dp, c = dp;
    const tQKDIBCOMPOSITEPARAMS p = CmParams(mode);
    ASSERT_EQ(QkDibCompositeUnscaled(a.data(), &b, w * 4, &r, sp.data(), &b, w * 4, &r, 4, &p, 3), S_OK);
    ASSERT_EQ(QkDibCompositeSP(c.data(), &b, w * 4, &rs, sp.data(), &b, w * 4, &rs, 4, &p), S_OK);
    ASSERT_EQ(a, c) << "mode " << mode;
  }
  // The float walk alike.
  std::vector<float> sf(size_t(w * h * 4)), df(sf.size());
  for (size_t i = 0; i < sf.size(); ++i) sf[i] = float(sp[i / 4] >> (8 * (i % 4)) & 255) / 255.0f;
  for (size_t i = 0; i < df.size(); ++i) df[i] = float(dp[i / 4] >> (8 * (i % 4)) & 255) / 255.0f;
  for (INT32 mode = 0; mode < QKCOMPOSITE_MODE_COUNT; ++mode) {
    std::vector<float> a = df, c = df;
    const tQKDIBCOMPOSITEPARAMS p = CmParams(mode);
    ASSERT_EQ(QkDibCompositeUnscaled(a.data(), &b, w * 16, &r, sf.data(), &b, w * 16, &r, 16, &p, 3), S_OK);
    ASSERT_EQ(QkDibCompositeSP(c.data(), &b, w * 16, &rs, sf.data(), &b, w * 16, &rs, 16, &p), S_OK);
    ASSERT_EQ(0, std::memcmp(a.data(), c.data(), a.size() * 4)) << "float mode " << mode;
  }
}

TEST(Composite, HalfPixelOffsetWeightsTheEdges) {
  // An opaque uniform 6x4 source drawn half a pixel right and down over transparent black with
  // source-over: the interior is the source, the edges half of it, the corners a quarter.
  CmDib d(28, 10, 8), s(28, 6, 4);
  for (size_t i = 0; i < s.bits.size(); i += 4) s.bits[i] = 200, s.bits[i + 1] = 100, s.bits[i + 2] = 40, s.bits[i + 3] = 255;
  const RECT dr = {Sp(2) + 8192, Sp(1) + 8192, Sp(8) + 8192, Sp(5) + 8192};
  const tQKDIBCOMPOSITEPARAMS p = CmParams(QKCOMPOSITE_OVER);
  ASSERT_EQ(CmComposite(d, &dr, s, nullptr, &p, kSubPixel), S_OK);
  for (LONG y = 0; y < 8; ++y)
    for (LONG x = 0; x < 10; ++x) {
      const bool inX = x >= 2 && x <= 8, inY = y >= 1 && y <= 5;
      const int share = !inX || !inY ? 0 : (x == 2 || x == 8 ? 1 : 2) * (y == 1 || y == 5 ? 1 : 2);  // in quarters
      const BYTE* px = d.At(x, y);
      EXPECT_NEAR(px[0], 200 * share / 4, 1) << x << "," << y;
      EXPECT_NEAR(px[3], 255 * share / 4, 1) << x << "," << y;
    }
}

TEST(Composite, BilinearSampleAtQuarterOffsets) {
  // A 5x4 source with a ramp across (blue, 20 a column) and one down (green, 30 a row), read from
  // (0.25, 0.75) onto 4x3 whole pixels: blue is 3/4 of a column plus 1/4 of the next, green 1/4
  // of a row plus 3/4 of the next; the last column shows source column 4, the last row source row 3.
  const RECT db = {0, 0, 4, 3}, sb = {0, 0, 5, 4};
  const RECT sr = {4096, 12288, Sp(4) + 4096, Sp(3) + 12288};
  const tQKDIBCOMPOSITEPARAMS p = CmParams(QKCOMPOSITE_COPY);
  const auto want = [](int x, int y, int ch) {
    if (ch == 0) return x < 3 ? 10 + 20 * x + 5 : 90;
    return y < 2 ? 30 * y + 22 : 90;  // 22.5, truncated in bytes
  };
  std::vector<BYTE> s8(5 * 4 * 4), d8(4 * 3 * 4);
  std::vector<float> sf(s8.size()), df(d8.size());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      const size_t i = size_t(y * 5 + x) * 4;
      s8[i] = BYTE(10 + 20 * x), s8[i + 1] = BYTE(30 * y), s8[i + 3] = 255;
      sf[i] = s8[i], sf[i + 1] = s8[i + 1], sf[i + 3] = 1.0f;
    }
  ASSERT_EQ(QkDibCompositeSP(d8.data(), &db, 16, nullptr, s8.data(), &sb, 20, &sr, 4, &p), S_OK);
  ASSERT_EQ(QkDibCompositeSP(df.data(), &db, 64, nullptr, sf.data(), &sb, 80, &sr, 16, &p), S_OK);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      for (int ch = 0; ch < 2; ++ch) {
        const size_t i = size_t(y * 4 + x) * 4 + size_t(ch);
        EXPECT_EQ(d8[i], want(x, y, ch)) << x << "," << y << " channel " << ch;
        EXPECT_EQ(df[i], ch == 1 && y < 2 ? 30.0f * y + 22.5f : float(want(x, y, ch))) << x << "," << y;
      }
}

TEST(Composite, ScaledWalkPinsLastColumnAndRow) {
  // A 4x3 source with distinct pixels scaled to 10x7 whole pixels (the row path does not apply):
  // the corners of the destination show the corners of the source.
  CmDib d(28, 12, 9), s(28, 4, 3);
  for (LONG y = 0; y < 3; ++y)
    for (LONG x = 0; x < 4; ++x) {
      BYTE* px = s.At(x, y);
      px[0] = BYTE(10 + 60 * x), px[1] = BYTE(20 + 100 * y), px[2] = BYTE(x * y), px[3] = 255;
    }
  const RECT dr = {1, 1, 11, 8};
  const tQKDIBCOMPOSITEPARAMS p = CmParams(QKCOMPOSITE_COPY);
  ASSERT_EQ(CmComposite(d, &dr, s, nullptr, &p), S_OK);
  EXPECT_EQ(d.Pixel(1, 1), s.Pixel(0, 0));
  EXPECT_EQ(d.Pixel(10, 1), s.Pixel(3, 0));
  EXPECT_EQ(d.Pixel(1, 7), s.Pixel(0, 2));
  EXPECT_EQ(d.Pixel(10, 7), s.Pixel(3, 2));
  EXPECT_EQ(d.Pixel(0, 0), 0u);
  EXPECT_EQ(d.Pixel(11, 8), 0u);
  // A one-column source scaled up shows that column everywhere (and reads nothing beside it).
  std::vector<uint32_t> col = {0xFF102030u, 0xFF405060u};
  std::vector<uint32_t> out(size_t(5 * 4), 0);
  const RECT db = {0, 0, 5, 4}, sb = {0, 0, 1, 2};
  ASSERT_EQ(QkDibCompositeSP(out.data(), &db, 20, nullptr, col.data(), &sb, 4, nullptr, 4, &p), S_OK);
  for (int x = 0; x < 5; ++x) {
    EXPECT_EQ(out[size_t(x)], col[0]) << x;
    EXPECT_EQ(out[size_t(15 + x)], col[1]) << x;
  }
}

TEST(Composite, FloatWeightRules) {
  // Copy of 1.0 onto 0 at opacity 0.99999 over a 3x3 whole-pixel rectangle: no pixel is full; the
  // centre blends with the opacity itself, the ring with the opacity truncated to 1/16384.
  const LONG w = 3;
  std::vector<float> src(size_t(w * w * 4), 1.0f), dst(src.size(), 0.0f);
  const RECT b = {0, 0, w, w};
  const RECT r = {0, 0, Sp(3), Sp(3)};
  tQKDIBCOMPOSITEPARAMS p = CmParams(QKCOMPOSITE_COPY, 0.99999f);
  ASSERT_EQ(QkDibCompositeSP(dst.data(), &b, w * 16, &r, src.data(), &b, w * 16, &r, 16, &p), S_OK);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(dst[size_t(i * 4)], i == 4 ? 0.99999f : 16383.0f / 16384.0f) << i;
  // A rectangle inside one pixel: a = trunc((R - L) * trunc((B - T) * op14 / 16384) / 16384).
  std::fill(dst.begin(), dst.end(), 0.0f);
  p = CmParams(QKCOMPOSITE_COPY, 1.0f);
  const RECT inside = {Sp(1) + 1000, Sp(1) + 2000, Sp(1) + 9192, Sp(1) + 6096};  // 8192 x 4096
  ASSERT_EQ(QkDibCompositeSP(dst.data(), &b, w * 16, &inside, src.data(), &b, w * 16, nullptr, 16, &p), S_OK);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(dst[size_t(i * 4)], i == 4 ? 2048.0f / 16384.0f : 0.0f) << i;
  // Opacity 1.0 up to 1 + 1/16384 counts as full: copy writes the sample itself.
  std::fill(dst.begin(), dst.end(), 0.5f);
  p = CmParams(QKCOMPOSITE_COPY, 1.00003f);
  ASSERT_EQ(QkDibCompositeSP(dst.data(), &b, w * 16, &r, src.data(), &b, w * 16, &r, 16, &p), S_OK);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(dst[size_t(i * 4)], 1.0f) << i;
}

// A compositor record that writes the opacity it was given into the destination's first byte.
void RecordPixel8(tQKPIXEL32* d, const tQKPIXEL32*, BYTE o) { d->b = o; }
void RecordSpan8(tQKPIXEL32* d, const tQKPIXEL32*, BYTE o, INT32 n) {
  for (INT32 i = 0; i < n; ++i) d[i].b = o;
}
void RecordPixelF(tQKPIXEL128* d, const tQKPIXEL128*, float o) { d->b = o; }
void RecordSpanF(tQKPIXEL128* d, const tQKPIXEL128*, float o, INT32 n) {
  for (INT32 i = 0; i < n; ++i) d[i].b = o;
}
const tQKOVERLAY kRecorder = {RecordPixel8, RecordSpan8, nullptr, RecordPixelF, RecordSpanF};

TEST(Composite, CompositorRecordGetsTheOpacity) {
  uint32_t d[4] = {}, s[4] = {};
  const RECT b = {0, 0, 2, 2};
  tQKDIBCOMPOSITEPARAMS p = CmParams(QKCOMPOSITE_COMPOSITOR, 0.5f, &kRecorder);
  ASSERT_EQ(QkDibCompositeUnscaled(d, &b, 8, nullptr, s, &b, 8, nullptr, 4, &p, 3), S_OK);
  for (uint32_t v : d) EXPECT_EQ(v & 255, 127u);
  // Sub-pixel: whole pixels at full opacity give 255; a half-covered column gives 127.
  p.fOpacity = 1.0f;
  const RECT half = {0, 0, Sp(1) + 8192, Sp(2)};
  ASSERT_EQ(QkDibCompositeSP(d, &b, 8, &half, s, &b, 8, nullptr, 4, &p), S_OK);
  EXPECT_EQ(d[0] & 255, 255u);
  EXPECT_EQ(d[1] & 255, 127u);
  float df[8] = {}, sf[8] = {};
  const RECT b2 = {0, 0, 2, 1};
  const RECT quarter = {0, 0, Sp(1) + 4096, Sp(1)};
  ASSERT_EQ(QkDibCompositeSP(df, &b2, 32, &quarter, sf, &b2, 32, nullptr, 16, &p), S_OK);
  EXPECT_EQ(df[0], 1.0f);
  EXPECT_EQ(df[4], 0.25f);
}

// FNV-1a over pixels.
uint64_t CmHash(const std::vector<uint32_t>& v) {
  uint64_t h = 1469598103934665603ull;
  for (uint32_t p : v)
    for (int k = 0; k < 4; ++k) h = (h ^ ((p >> (8 * k)) & 0xFF)) * 1099511628211ull;
  return h;
}

TEST(Composite, OverKeepsItsBitsInEveryForm) {
  // Source-over on the row path at several opacities and widths, and on the sub-pixel path at
  // half-pixel and other offsets, whole and half opacity: the results were taken from the plain
  // per-pixel kernels, and every form the processor has must give them.
  const struct {
    LONG w, h;
    float opacity;
    RECT d, s;  // sub-pixel rectangles; d.right 0 for the row path
    uint64_t want;
  } cases[] = {
      {37, 5, 0.5f, {}, {}, 0x8910629c26ff10beull},
      {64, 3, 0.3f, {}, {}, 0x797afbbd57f44bbfull},
      {9, 2, 0.999f, {}, {}, 0xeca2b23d7171f7ecull},
      {70, 4, 0.0f, {}, {}, 0xf65fa98cab333255ull},
      {41, 9, 1.0f, {8192, 8192, Sp(40) + 8192, Sp(8) + 8192}, {0, 0, Sp(40), Sp(8)}, 0x812c84b449648cb2ull},
      {41, 9, 0.5f, {8192, 8192, Sp(40) + 8192, Sp(8) + 8192}, {0, 0, Sp(40), Sp(8)}, 0x322f02754abec4b6ull},
      {41, 9, 1.0f, {5000, 300, Sp(33) + 5000, Sp(7) + 300}, {Sp(2) + 700, 11000, Sp(35) + 700, Sp(8) + 11000}, 0xaf5f11405350141full},
      {41, 9, 0.75f, {Sp(3), Sp(1), Sp(40), Sp(8)}, {2000, 4000, Sp(37) + 2000, Sp(7) + 4000}, 0xfc728dfbb566b6e3ull},
      {41, 9, 1.0f, {5000, 300, Sp(40), Sp(9)}, {0, 0, Sp(20), Sp(6)}, 0x4434eb5edfbb516eull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " opacity " << c.opacity << " d.left " << c.d.left);
    const std::vector<uint32_t> src = CmPremultiplied(size_t(c.w * c.h), 11), base = CmPremultiplied(size_t(c.w * c.h), 12);
    const RECT b = {0, 0, c.w, c.h};
    const tQKDIBCOMPOSITEPARAMS p = CmParams(QKCOMPOSITE_OVER, c.opacity);
    uint64_t got[3];
    for (int level = 0; level < 3; ++level) {
      if (level < 2) QkOnlyAllowCPUSupport(level ? QKCPU_MMX | QKCPU_SSE | QKCPU_SSE2 : 0);
      std::vector<uint32_t> out = base;
      const HRESULT hr = c.d.right ? QkDibCompositeSP(out.data(), &b, c.w * 4, &c.d, src.data(), &b, c.w * 4, &c.s, 4, &p)
                                   : QkDibCompositeUnscaled(out.data(), &b, c.w * 4, nullptr, src.data(), &b, c.w * 4,
                                                            nullptr, 4, &p, 3);
      QkAllowCPUSupport(0xFFFFFFFFu);
      ASSERT_EQ(hr, S_OK);
      got[level] = CmHash(out);
    }
    EXPECT_EQ(got[0], c.want);
    EXPECT_EQ(got[1], c.want);
    EXPECT_EQ(got[2], c.want);
    if (got[0] != c.want) printf("0x%llxull\n", (unsigned long long)got[0]);
  }
}

#ifdef QK_TEST_OPENMP
TEST(Composite, ResultsDoNotDependOnTheThreadCount) {
  // Row counts that split unevenly over the teams; the row path and the sub-pixel walk.
  const LONG w = 301, h = 97;
  const std::vector<uint32_t> src = CmPremultiplied(size_t(w * h), 3), base = CmPremultiplied(size_t(w * h), 4);
  const RECT b = {0, 0, w, h};
  const RECT d = {5000, 9000, Sp(w - 1), Sp(h - 2) + 3000};
  const tQKDIBCOMPOSITEPARAMS p = CmParams(QKCOMPOSITE_OVER, 0.75f);
  std::vector<uint32_t> first;
  const int before = omp_get_max_threads();
  for (int threads : {1, 2, 3, 7}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    std::vector<uint32_t> out = base;
    ASSERT_EQ(QkDibCompositeUnscaled(out.data(), &b, w * 4, nullptr, src.data(), &b, w * 4, nullptr, 4, &p, 3), S_OK);
    ASSERT_EQ(QkDibCompositeSP(out.data(), &b, w * 4, &d, src.data(), &b, w * 4, nullptr, 4, &p), S_OK);
    if (first.empty())
      first = out;
    else
      EXPECT_TRUE(out == first);
  }
  omp_set_num_threads(before);
}
#endif

}  // namespace
