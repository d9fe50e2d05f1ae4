// The recursive Gaussian: impulse and flat-area responses, its SSE2 and portable forms byte for
// byte, the channel forms against the whole-pixel one, the sampled Gaussian (scipy) as the
// reference, float destinations, the refusals and the shelf of blocks it keeps between calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/qkcpu.h"
#include "blur_support.h"
#include "image/filters/qkdibgaussian.h"
#include "image/filters/qkgaussshelf.h"

namespace {

using blurtest::Surface;

// Lets the operations take the SSE2 line filter or keeps them on the portable one while it lives.
struct GaussCpuMode {
  explicit GaussCpuMode(bool sse2) {
    if (!sse2) QkOnlyAllowCPUSupport(0);
  }
  ~GaussCpuMode() { QkAllowCPUSupport(0xFFFFFFFFu); }
};

HRESULT GaussWhole(Surface& dst, const RECT* dstRect, const Surface& src, const RECT* srcRect, double rx, double ry,
                   DWORD bpp) {
  return QkDibGaussianBlur(dst.px.data(), &dst.bounds, dst.Stride(), dstRect, src.px.data(), &src.bounds, src.Stride(),
                           srcRect, rx, ry, bpp);
}

Surface GaussRandom(LONG w, LONG h, unsigned seed) {
  Surface s(w, h, 4);
  std::mt19937 rng(seed);
  for (BYTE& b : s.px) b = BYTE(rng() >> 24);
  return s;
}

TEST(DibGaussianBlur, ImpulseAndFlatAreasInBothForms) {
  const struct {
    const char* what;
    LONG w, h;
    int flat;      // every pixel, except
    int impulse;   // the middle one when not 0
    double rx, ry;
    std::vector<int> want;  // the middle row from its first pixel; the rest of a flat area keeps its value
  } cases[] = {
      {"impulse at radius 0", 21, 1, 0, 255, 0, 0,
       {0, 0, 0, 0, 0, 0, 0, 0, 1, 42, 170, 42, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"flat 200 grows at radius 0", 9, 7, 200, 0, 0, 0, {201}},
      {"flat 255 stays by clamping", 9, 7, 255, 0, 0, 0, {255}},
      {"flat 200 at radius 1 and 5", 9, 7, 200, 0, 1, 5, {200}},
      {"flat 137 at radius 30 and 2", 9, 7, 137, 0, 30, 2, {137}},
  };
  for (const auto& c : cases) {
    for (bool sse2 : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (sse2 ? ", SSE2" : ", portable"));
      GaussCpuMode mode(sse2);
      Surface src(c.w, c.h, 4, BYTE(c.flat)), dst(c.w, c.h, 4, 0x5A);
      if (c.impulse)
        for (int k = 0; k < 4; ++k) src.B(c.w / 2, c.h / 2, k) = BYTE(c.impulse);
      ASSERT_EQ(GaussWhole(dst, nullptr, src, nullptr, c.rx, c.ry, 4), S_OK);
      for (LONG y = 0; y < c.h; ++y)
        for (LONG x = 0; x < c.w; ++x) {
          const int want = c.want.size() > 1 ? c.want[size_t(x)] : c.want[0];
          for (int k = 0; k < 4; ++k) ASSERT_EQ(dst.B(x, y, k), want) << x << "," << y << " channel " << k;
        }
    }
  }
}

// One random image through every 8-bit form: SSE2 and portable agree byte for byte (bytes and
// floats out), each channel form gives that channel of the whole blur and nothing else, in place
// gives what separate bitmaps give, and radii of either sign blur alike.
TEST(DibGaussianBlur, FormsAgreeByteForByte) {
  const LONG w = 37, h = 23;
  const Surface src = GaussRandom(w, h, 11);
  const struct {
    double rx, ry;
  } radii[] = {{0, 0}, {2.5, 7}, {40, 3}};
  for (const auto& r : radii) {
    SCOPED_TRACE(testing::Message() << "radii " << r.rx << ", " << r.ry);
    Surface whole(w, h, 4), wholeF(w, h, 16);
    {
      GaussCpuMode mode(false);
      ASSERT_EQ(GaussWhole(whole, nullptr, src, nullptr, r.rx, r.ry, 4), S_OK);
      ASSERT_EQ(QkDibGaussianBlur_Float(wholeF.px.data(), &wholeF.bounds, wholeF.Stride(), nullptr, src.px.data(),
                                        &src.bounds, src.Stride(), nullptr, r.rx, r.ry, 4),
                S_OK);
    }
    Surface fast(w, h, 4), fastF(w, h, 16), mirrored(w, h, 4);
    ASSERT_EQ(GaussWhole(fast, nullptr, src, nullptr, r.rx, r.ry, 4), S_OK);
    ASSERT_EQ(QkDibGaussianBlur_Float(fastF.px.data(), &fastF.bounds, fastF.Stride(), nullptr, src.px.data(),
                                      &src.bounds, src.Stride(), nullptr, r.rx, r.ry, 4),
              S_OK);
    ASSERT_EQ(GaussWhole(mirrored, nullptr, src, nullptr, -r.rx, -r.ry, 4), S_OK);
    EXPECT_EQ(fast.px, whole.px) << "SSE2 against portable";
    EXPECT_EQ(fastF.px, wholeF.px) << "SSE2 against portable, float destination";
    EXPECT_EQ(mirrored.px, whole.px) << "negative radii";
    Surface inPlace = src;
    ASSERT_EQ(GaussWhole(inPlace, nullptr, inPlace, nullptr, r.rx, r.ry, 4), S_OK);
    EXPECT_EQ(inPlace.px, whole.px) << "in place";
    // A larger blur leaves its scratch blocks, filled with its own values, to the next call.
    const Surface big = GaussRandom(160, 120, 5);
    Surface bigOut(160, 120, 4), again(w, h, 4);
    ASSERT_EQ(GaussWhole(bigOut, nullptr, big, nullptr, r.rx, r.ry, 4), S_OK);
    ASSERT_EQ(GaussWhole(again, nullptr, src, nullptr, r.rx, r.ry, 4), S_OK);
    EXPECT_EQ(again.px, whole.px) << "after a larger call";
    for (int c = 0; c < 4; ++c) {
      SCOPED_TRACE(testing::Message() << "channel " << c);
      Surface one(w, h, 4, 0x5A);
      ASSERT_EQ(QkDibGaussianChannelBlur(one.px.data(), &one.bounds, one.Stride(), nullptr, src.px.data(), &src.bounds,
                                         src.Stride(), nullptr, r.rx, r.ry, QKDIBCHANNEL(c), 4),
                S_OK);
      for (size_t i = 0; i < one.px.size(); ++i)
        ASSERT_EQ(one.px[i], int(i % 4) == c ? whole.px[i] : 0x5A) << "byte " << i;
    }
  }
}

TEST(DibGaussianBlur, FollowsTheSampledGaussian) {
  const LONG w = 40, h = 32;
  const double radii[] = {2.0, 10.0};
  std::string args = std::to_string(w) + " " + std::to_string(h) + " 3";
  for (double radius : radii) {
    char op[64];
    std::snprintf(op, sizeof op, " gaussian:%.17g", (radius + 1.5) / 3.3290429691304455);
    args += op;
  }
  const blurtest::Reference ref = blurtest::RunReference(args);
  ASSERT_EQ(ref.out.size(), std::size(radii)) << "python3 runs blur_reference.py with scipy";
  for (size_t n = 0; n < std::size(radii); ++n) {
    const double radius = radii[n];
    const std::vector<double>& want = ref.out[n];
    SCOPED_TRACE(testing::Message() << "radius " << radius);
    ASSERT_EQ(want.size(), size_t(w * h * 4));
    Surface src(w, h, 4), dst(w, h, 4), dstF(w, h, 16);
    for (size_t i = 0; i < src.px.size(); ++i) src.px[i] = BYTE(ref.image[i]);
    ASSERT_EQ(GaussWhole(dst, nullptr, src, nullptr, radius, radius, 4), S_OK);
    ASSERT_EQ(QkDibGaussianBlur_Float(dstF.px.data(), &dstF.bounds, dstF.Stride(), nullptr, src.px.data(),
                                      &src.bounds, src.Stride(), nullptr, radius, radius, 4),
              S_OK);
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      const LONG x = LONG(i / 4 % w), y = LONG(i / 4 / w);
      ASSERT_NEAR(dst.px[i], want[i], 1.0) << x << "," << y << " channel " << i % 4;
      worst = std::max(worst, std::fabs(dstF.F(x, y, int(i % 4)) - want[i]));
    }
    EXPECT_LT(worst, 0.75);
  }
}

TEST(DibGaussianBlur, FloatDestinations) {
  // 8-bit source into float pixels on the 0..255 scale: the region at (1, 1) of the source lands at
  // (3, 2) of the float bitmap, addressed with 16-byte pixels.
  for (double radius : {0.0, 2.0}) {
    SCOPED_TRACE(testing::Message() << "radius " << radius);
    Surface src(6, 5, 4, 255), dst(9, 7, 16, 0x5A);
    const RECT srcRect{1, 1, 5, 4}, dstRect{3, 2, 7, 5};
    ASSERT_EQ(QkDibGaussianBlur_Float(dst.px.data(), &dst.bounds, dst.Stride(), &dstRect, src.px.data(), &src.bounds,
                                      src.Stride(), &srcRect, radius, radius, 4),
              S_OK);
    const double want = radius == 0 ? 255.7505 : 255.1125;  // 255 times the gain of both passes
    for (LONG y = 0; y < dst.h; ++y)
      for (LONG x = 0; x < dst.w; ++x) {
        const bool inside = x >= 3 && x < 7 && y >= 2 && y < 5;
        for (int k = 0; k < 4; ++k) {
          if (inside)
            ASSERT_NEAR(dst.F(x, y, k), want, 1e-3) << x << "," << y;
          else
            ASSERT_EQ(dst.B(x, y, 4 * k), 0x5A) << x << "," << y;
        }
      }
  }

  // Float pixels: red of the source into blue of the destination, the other channels untouched.
  const LONG w = 11, h = 6;
  const Surface bytes = GaussRandom(w, h, 5);
  Surface src(w, h, 16), whole(w, h, 16), dst(w, h, 16);
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x)
      for (int k = 0; k < 4; ++k) {
        src.SetF(x, y, k, bytes.px[(size_t(y) * w + x) * 4 + k] / 255.0f);
        dst.SetF(x, y, k, -1.0f - float(k));
      }
  ASSERT_EQ(GaussWhole(whole, nullptr, src, nullptr, 1.3, 4, 16), S_OK);
  ASSERT_EQ(QkDibGaussianChannelToChannelBlur(dst.px.data(), &dst.bounds, dst.Stride(), nullptr, QKDIBCHANNEL_BLUE,
                                              src.px.data(), &src.bounds, src.Stride(), nullptr, QKDIBCHANNEL_RED, 1.3,
                                              4, 16),
            S_OK);
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) {
      EXPECT_NEAR(dst.F(x, y, 0), whole.F(x, y, 2), 1e-5) << x << "," << y;
      for (int k = 1; k < 4; ++k) EXPECT_EQ(dst.F(x, y, k), -1.0f - float(k)) << x << "," << y;
    }
}

TEST(DibGaussianBlur, RefusalsLeaveTheDestinationAlone) {
  Surface src(5, 5, 16, 3), dst(5, 5, 16, 0x5A);
  const RECT small{0, 0, 2, 2}, none{0, 0, 0, 0};
  void* d = dst.px.data();
  const void* s = src.px.data();
  const struct {
    const char* what;
    HRESULT want;
    HRESULT got;
  } cases[] = {
      {"rectangles of different sizes", E_INVALIDARG,
       QkDibGaussianBlur(d, &dst.bounds, 80, &small, s, &src.bounds, 80, nullptr, 2, 2, 16)},
      {"no destination bounds", E_POINTER, QkDibGaussianBlur(d, nullptr, 80, nullptr, s, &src.bounds, 80, nullptr, 2, 2, 16)},
      {"no source bits", E_POINTER, QkDibGaussianBlur_Float(d, &dst.bounds, 80, nullptr, nullptr, &src.bounds, 80,
                                                            nullptr, 2, 2, 16)},
      {"pixel size 8", E_NOTIMPL,
       QkDibGaussianChannelBlur(d, &dst.bounds, 80, nullptr, s, &src.bounds, 80, nullptr, 2, 2, 0, 8)},
      {"nothing to do", S_OK,
       QkDibGaussianChannelToChannelBlur(d, &dst.bounds, 80, &none, 1, s, &src.bounds, 80, &none, 2, 2, 2, 16)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(dst.px, std::vector<BYTE>(dst.px.size(), 0x5A));
}

// A host that blurred whole frames and then blurs them in eight bands, one per thread, every call
// taking a band-sized pair of blocks before any comes back (units scaled down: a frame's blocks 140
// and 4, a band's 20 and 4, 384 kept, 256 of them resident). Once the bands have their own blocks,
// no call maps a new one or takes one whose pages were given up.
TEST(GaussianShelf, BandsAfterWholeFramesKeepTheirPages) {
  namespace gs = qk::gaussshelf;
  gs::Shelf shelf(384, 256);
  uintptr_t mapped = 0;
  std::vector<void*> lost;  // blocks whose pages were marked free
  const auto take = [&](size_t length, bool* fresh, bool* refault) {
    gs::Block b = shelf.Take(length);
    *fresh = !b.base;
    if (!b.base) b = {reinterpret_cast<void*>(++mapped * 4096), length, true, 0};
    *refault = std::find(lost.begin(), lost.end(), b.base) != lost.end();
    return b;
  };
  const auto give = [&](const gs::Block& b) {
    gs::Block gone[gs::Shelf::kPlaces], freed[gs::Shelf::kPlaces];
    int goneCount, freedCount;
    lost.erase(std::remove(lost.begin(), lost.end(), b.base), lost.end());
    shelf.Give(b.base, b.length, gone, &goneCount, freed, &freedCount);
    for (int i = 0; i < freedCount; ++i) lost.push_back(freed[i].base);
    for (int i = 0; i < goneCount; ++i) lost.erase(std::remove(lost.begin(), lost.end(), gone[i].base), lost.end());
  };
  for (int frame = 0; frame < 2; ++frame) {
    bool f, r;
    const gs::Block a = take(140, &f, &r), b = take(4, &f, &r);
    give(a);
    give(b);
  }
  for (int call = 0; call < 6; ++call) {
    std::vector<gs::Block> held;
    int fresh = 0, refaults = 0;
    for (int band = 0; band < 8; ++band)
      for (size_t length : {20, 4}) {
        bool f, r;
        held.push_back(take(length, &f, &r));
        fresh += f;
        refaults += r;
        EXPECT_LE(held.back().length, 2 * length) << "call " << call;
      }
    // They come back in another order at every call.
    std::rotate(held.begin(), held.begin() + 3 * call % held.size(), held.end());
    for (const gs::Block& b : held) give(b);
    if (call > 0) {
      EXPECT_EQ(fresh, 0) << "call " << call;
      EXPECT_EQ(refaults, 0) << "call " << call;
    }
  }
}

// Room is made from the blocks given back longest ago: places, then bytes, then resident bytes; a
// block beyond the kept total is not kept at all.
TEST(GaussianShelf, OldestGoFirst) {
  namespace gs = qk::gaussshelf;
  gs::Shelf shelf(100, 60);
  gs::Block gone[gs::Shelf::kPlaces], freed[gs::Shelf::kPlaces];
  int goneCount, freedCount;
  const auto at = [](uintptr_t i) { return reinterpret_cast<void*>(i * 4096); };
  for (uintptr_t i = 1; i <= 16; ++i) {
    shelf.Give(at(i), 1, gone, &goneCount, freed, &freedCount);
    EXPECT_EQ(goneCount + freedCount, 0);
  }
  shelf.Give(at(17), 1, gone, &goneCount, freed, &freedCount);  // no place left: block 1 goes
  ASSERT_EQ(goneCount, 1);
  EXPECT_EQ(gone[0].base, at(1));
  shelf.Give(at(18), 50, gone, &goneCount, freed, &freedCount);  // 15 + 50 > 60: blocks 2 .. 6 lose their pages
  ASSERT_EQ(goneCount, 1);
  EXPECT_EQ(gone[0].base, at(2));
  ASSERT_EQ(freedCount, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(freed[i].base, at(3 + uintptr_t(i)));
  // No place and 14 + 50 + 40 > 100: blocks 3 .. 7 go; 10 + 50 + 40 > 60: 8 .. 17 and 18 lose their pages.
  shelf.Give(at(19), 40, gone, &goneCount, freed, &freedCount);
  ASSERT_EQ(goneCount, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gone[i].base, at(3 + uintptr_t(i)));
  ASSERT_EQ(freedCount, 11);
  EXPECT_EQ(freed[10].base, at(18));
  EXPECT_EQ(shelf.Take(50).base, at(18));
  EXPECT_EQ(shelf.Take(30).base, at(19));   // 40 is within twice 30
  EXPECT_EQ(shelf.Take(19).base, nullptr);  // 1 is too small, nothing else left
  shelf.Give(at(20), 101, gone, &goneCount, freed, &freedCount);
  ASSERT_EQ(goneCount, 1);
  EXPECT_EQ(gone[0].base, at(20));
}

}  // namespace
