// The 3 x 3 blur and convolution against scipy's nearest-edge correlation (also in place), the
// channel blur's shrink-and-enlarge geometry, and the accumulation of shifted, weighted sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "base/qkcpu.h"
#include "blur_support.h"
#include "image/filters/qkdibblur.h"

namespace {

using blurtest::Surface;

// One kernel and the divisor applied to its sums. Every case sends its kernel to the reference
// script, but a fixedBlur case does not pass kernel or divisor to the tested call. For such a case
// they must therefore equal the weights QkDibBlur applies by itself, or the comparison fails.
struct Blur3x3Case {
  const char* what;
  bool fixedBlur;  // QkDibBlur, else QkDib3x3Convolution
  INT32 kernel[9];
  INT32 divisor;
};

// The region (13 x 9) sits at (2, 1) of a larger source framed by 255 and at (1, 3) of a larger
// destination: a kernel that read beyond the region would differ from the reference, which
// replicates the region's own edges.
TEST(DibBlur3x3, MatchesNearestEdgeCorrelationOnBytesAndFloats) {
  // The weights add up to 16, 7 and -7. The last two cases can produce sums of either sign, so
  // they reach both the truncation toward zero and the limits at 0 and 255.
  const Blur3x3Case cases[] = {
      {"fixed blur", true, {1, 2, 1, 2, 4, 2, 1, 2, 1}, 16},
      {"signed kernel", false, {-1, -2, 0, 3, 5, 1, 0, -1, 2}, 3},
      {"negative divisor", false, {0, -4, 0, -4, 9, -4, 0, -4, 0}, -2},
  };
  const LONG w = 13, h = 9;
  std::string args = std::to_string(w) + " " + std::to_string(h) + " 7";
  for (const Blur3x3Case& c : cases) {
    // The divisor is not sent. The script returns undivided sums, and the test divides them below,
    // separately for bytes and floats.
    args += " correlate:";
    for (int i = 0; i < 9; ++i) args += (i ? "," : "") + std::to_string(c.kernel[i]);
  }
  const blurtest::Reference ref = blurtest::RunReference(args);
  // RunReference returns an empty result when the script fails, so this check must come before
  // ref.out and ref.image are indexed.
  ASSERT_EQ(ref.out.size(), std::size(cases)) << "python3 runs blur_reference.py with scipy";
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Blur3x3Case& c = cases[n];
    const std::vector<double>& sums = ref.out[n];
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sums.size(), size_t(w * h * 4));
    // Both rectangles are 13 x 9 but start at different corners, {2, 1} and {1, 3}, so swapping
    // the source and destination offsets shows up as wrong pixels.
    const RECT srcRect{2, 1, 2 + w, 1 + h}, dstRect{1, 3, 1 + w, 3 + h};
    // Binds everything but the surfaces, the destination rectangle and the pixel size, so the
    // separate and the in-place run differ only in what they pass. dst and src may be the same
    // object.
    auto run = [&](Surface& dst, const RECT& dRect, const Surface& src, DWORD bpp) {
      if (c.fixedBlur)
        return QkDibBlur(dst.px.data(), &dst.bounds, dst.Stride(), &dRect, src.px.data(), &src.bounds, src.Stride(),
                         &srcRect, bpp);
      return QkDib3x3Convolution(dst.px.data(), &dst.bounds, dst.Stride(), &dRect, src.px.data(), &src.bounds,
                                 src.Stride(), &srcRect, bpp, c.kernel, c.divisor);
    };
    for (DWORD bpp : {4u, 16u}) {
      SCOPED_TRACE(testing::Message() << bpp << " bytes per pixel");
      // For floats the 0xFF fill makes each value outside the region a NaN. If one entered a sum,
      // even with weight 0, the result would be NaN and fail the tolerance check.
      Surface src(w + 4, h + 3, int(bpp), 0xFF), dst(w + 3, h + 5, int(bpp), 0x5A);
      for (LONG y = 0; y < h; ++y)
        for (LONG x = 0; x < w; ++x)
          for (int k = 0; k < 4; ++k) {
            const int v = ref.image[(size_t(y) * w + x) * 4 + k];
            if (bpp == 4)
              src.B(x + 2, y + 1, k) = BYTE(v);
            else
              src.SetF(x + 2, y + 1, k, float(v) / 255.0f);
          }
      ASSERT_EQ(run(dst, dstRect, src, bpp), S_OK);
      // In place: the region of the source bitmap is its own destination.
      Surface same = src;
      // The result lands at the source's own corner (2, 1), not at (1, 3). A form that overwrote a
      // pixel before its neighbours had used the old value would differ from the reference here.
      ASSERT_EQ(run(same, srcRect, same, bpp), S_OK);
      for (LONG y = 0; y < dst.h; ++y)
        for (LONG x = 0; x < dst.w; ++x) {
          const bool inside = x >= 1 && x < 1 + w && y >= 3 && y < 3 + h;
          for (int k = 0; k < 4; ++k) {
            // Four bytes of each outside pixel are compared: all of them for byte pixels, the
            // first byte of each channel for floats. This catches writes past the edge of the
            // destination rectangle.
            if (!inside) {
              ASSERT_EQ(dst.B(x, y, bpp == 4 ? k : 4 * k), 0x5A) << "outside the region at " << x << "," << y;
              continue;
            }
            // Reference values are indexed from the region's corner. Destination pixel (1, 3) is
            // reference pixel (0, 0) and lies at (2, 1) in the in-place surface, hence x + 1 and y
            // - 2 below.
            const double sum = sums[(size_t(y - 3) * w + (x - 1)) * 4 + k];
            SCOPED_TRACE(testing::Message() << "pixel " << x - 1 << "," << y - 3 << " channel " << k);
            if (bpp == 4) {
              // Truncate first, then limit. With divisor -2 a sum of -7 gives 3.5 and is stored as
              // 3; a quotient of -0.5 becomes 0.
              const double want = std::clamp(std::trunc(sum / c.divisor), 0.0, 255.0);
              ASSERT_EQ(dst.B(x, y, k), want);
              ASSERT_EQ(same.B(x + 1, y - 2, k), want);
            } else {
              // The sums come from the integer image 0..255 while the float source holds those
              // values divided by 255, so the expected result is scaled down once more.
              double want = sum / c.divisor / 255.0;
              // The general convolution limits alpha to 0..1 and leaves the colours unlimited. The
              // fixed blur needs no limit here: its weights are positive and add up to its
              // divisor, so alpha stays in the source's range.
              if (k == 3 && !c.fixedBlur) want = std::clamp(want, 0.0, 1.0);
              ASSERT_NEAR(dst.F(x, y, k), want, 2e-5);
              ASSERT_NEAR(same.F(x + 1, y - 2, k), want, 2e-5);
            }
          }
        }
    }
  }
}

// Small enough to check by hand. In the single row the rows above and below repeat it, so the
// columns weigh 4, 8 and 4: the middle becomes 16 * 8 / 16 = 8 and its neighbours 16 * 4 / 16 = 4.
// The lone pixel gives 8 * 40 = 320, limited to 255, and its neighbours -40, limited to 0.
TEST(DibBlur3x3, SmallRegionsWithEveryNeighbourReplicated) {
  const struct {
    const char* what;
    LONG w, h;
    std::vector<int> in, want;  // one value per pixel, the same in all four channels
    INT32 kernel[9];
  } cases[] = {
      {"single pixel keeps its value", 1, 1, {77}, {77}, {1, 2, 1, 2, 4, 2, 1, 2, 1}},
      {"one row", 3, 1, {0, 16, 0}, {4, 8, 4}, {1, 2, 1, 2, 4, 2, 1, 2, 1}},
      {"a flat area vanishes", 3, 3, {90, 90, 90, 90, 90, 90, 90, 90, 90}, {0, 0, 0, 0, 0, 0, 0, 0, 0},
       {-1, -1, -1, -1, 8, -1, -1, -1, -1}},
      {"a lone pixel saturates", 3, 3, {0, 0, 0, 0, 40, 0, 0, 0, 0}, {0, 0, 0, 0, 255, 0, 0, 0, 0},
       {-1, -1, -1, -1, 8, -1, -1, -1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Surface src(c.w, c.h, 4), dst(c.w, c.h, 4);
    for (LONG i = 0; i < c.w * c.h; ++i)
      for (int k = 0; k < 4; ++k) src.B(i % c.w, i / c.w, k) = BYTE(c.in[size_t(i)]);
    // The centre weight selects the divisor: 8 marks the kernel whose weights cancel, which is
    // used undivided, and the other kernel's weights add up to 16. A new kernel with another total
    // needs this expression changed.
    ASSERT_EQ(QkDib3x3Convolution(dst.px.data(), &dst.bounds, dst.Stride(), nullptr, src.px.data(), &src.bounds,
                                  src.Stride(), nullptr, 4, c.kernel, c.kernel[4] == 8 ? 1 : 16),
              S_OK);
    for (LONG i = 0; i < c.w * c.h; ++i)
      for (int k = 0; k < 4; ++k) EXPECT_EQ(dst.B(i % c.w, i / c.w, k), c.want[size_t(i)]) << "pixel " << i;
  }
}

// FNV-1a over the bytes of a surface.
uint64_t BlurHash(const Surface& s) {
  // Each step can be undone for a given byte, so changing a single byte always changes the result.
  // The whole surface is hashed, border included, so writes outside the region count as well.
  uint64_t h = 1469598103934665603ull;
  for (BYTE b : s.px) h = (h ^ b) * 1099511628211ull;
  return h;
}

TEST(DibBlur3x3, FixedBytesOfEveryWidthInEveryForm) {
  // Widths around the vector steps, a region inside larger images, and in place; the results were
  // taken from the plain per-pixel form, and every form the processor has must give them.
  const struct {
    LONG w, h;
    bool inPlace;
    uint64_t want;
  } cases[] = {
      {1, 1, false, 0x95f6f100e302ec52ull}, {2, 2, false, 0x9a65aa93e41f9419ull}, {3, 5, false, 0x52c68d441077f3ceull},
      {9, 4, false, 0x1f82f83bed3ab599ull}, {10, 3, false, 0x55fcc2e19ddaf719ull}, {17, 6, false, 0xd3946f24c2ba1b6bull},
      {33, 17, false, 0xc64ac5969b3444bcull}, {67, 9, false, 0x739bd20b20900b08ull}, {40, 7, true, 0x11087cc4302069aaull},
      {19, 2, true, 0x40dd2786d2a5df58ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.inPlace ? " in place" : ""));
    Surface src(c.w + 5, c.h + 3, 4);
    // The seed depends only on the size, so each case always gets the same bytes. Changing the
    // seed, the generator or the surface sizes invalidates the hashes in the table.
    unsigned seed = unsigned(c.w * 977 + c.h);
    for (BYTE& b : src.px) b = BYTE((seed = seed * 1103515245u + 12345u) >> 16);
    const RECT sr{3, 1, 3 + c.w, 1 + c.h}, dr{1, 2, 1 + c.w, 2 + c.h};
    uint64_t got[3];
    for (int level = 0; level < 3; ++level) {
      // Level 0 allows no processor features, level 1 only MMX, SSE and SSE2, and level 2 sets no
      // limit and keeps what the restoring call below left.
      if (level < 2) QkOnlyAllowCPUSupport(level ? QKCPU_MMX | QKCPU_SSE | QKCPU_SSE2 : 0);
      // Fresh surfaces for every level: the in-place run overwrites its input, and the next level
      // must start from the same bytes.
      Surface dst(c.w + 3, c.h + 4, 4, 0x5A), in = src;
      const HRESULT hr = c.inPlace ? QkDibBlur(in.px.data(), &in.bounds, in.Stride(), &sr, in.px.data(), &in.bounds,
                                               in.Stride(), &sr, 4)
                                   : QkDibBlur(dst.px.data(), &dst.bounds, dst.Stride(), &dr, src.px.data(),
                                               &src.bounds, src.Stride(), &sr, 4);
      // Restored before the assertion, which leaves the test on failure; otherwise the limit would
      // stay in force for later tests in the process.
      QkAllowCPUSupport(0xFFFFFFFFu);
      ASSERT_EQ(hr, S_OK);
      got[level] = BlurHash(c.inPlace ? in : dst);
    }
    EXPECT_EQ(got[0], c.want);
    EXPECT_EQ(got[1], c.want);
    EXPECT_EQ(got[2], c.want);
    // Prints the level 0 hash in the form the table uses, for when the expected output is changed
    // on purpose.
    if (got[0] != c.want) printf("0x%llxull\n", (unsigned long long)got[0]);
  }
}

// The calls run while the table is being initialised; the loop only compares their results. All
// share dst, so the single check at the end covers every one of them.
TEST(DibBlur3x3, RefusesBadArgumentsWithoutWriting) {
  Surface src(4, 4, 4, 9), dst(4, 4, 4, 0x5A);
  const INT32 kernel[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  const RECT small{0, 0, 2, 2};
  const struct {
    const char* what;
    HRESULT want;
    HRESULT got;
  } cases[] = {
      {"divisor 0", E_INVALIDARG,
       QkDib3x3Convolution(dst.px.data(), &dst.bounds, 16, nullptr, src.px.data(), &src.bounds, 16, nullptr, 4,
                           kernel, 0)},
      {"no kernel", E_POINTER,
       QkDib3x3Convolution(dst.px.data(), &dst.bounds, 16, nullptr, src.px.data(), &src.bounds, 16, nullptr, 4,
                           nullptr, 1)},
      {"pixel size 8", E_NOTIMPL,
       QkDibBlur(dst.px.data(), &dst.bounds, 16, nullptr, src.px.data(), &src.bounds, 16, nullptr, 8)},
      {"rectangles of different sizes", E_INVALIDARG,
       QkDibBlur(dst.px.data(), &dst.bounds, 16, &small, src.px.data(), &src.bounds, 16, nullptr, 4)},
      {"no source bounds", E_POINTER,
       QkDibBlur(dst.px.data(), &dst.bounds, 16, nullptr, src.px.data(), nullptr, 16, nullptr, 4)},
      {"no source bits", E_POINTER, QkDibBlur(dst.px.data(), &dst.bounds, 16, nullptr, nullptr, &src.bounds, 16, nullptr, 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(dst.px, std::vector<BYTE>(dst.px.size(), 0x5A));
}

// Channel blur of a 100 x 100 source whose red channel is 4 per 2-pixel column block plus 1 per
// 2-pixel row block: halving it averages each block to its own value, so the destination shows
// the enlargement alone (steps of 8028 / 16384 of a reduced pixel).
TEST(DibChannelBlur, HalvesThenEnlargesBilinearlyIntoTheChosenChannel) {
  // Expected values follow from the reduced image, where pixel (i, j) holds 4 * i + j. For x = 37,
  // y = 0 the position is 37 * 8028 / 16384 = 18.13, so the value is 72.52: byte 72, or 0.28439 as
  // a float. Bytes are truncated, as x = 1 shows: 1.96 is stored as 1.
  const LONG n = 100;
  const struct {
    LONG x, y;
    int byte;
    double value;  // float pixels, on the 0..1 scale
  } points[] = {{0, 0, 0, 0.0},           {1, 0, 1, 0.00768612},     {37, 0, 72, 0.28438649},
                {99, 0, 194, 0.76092601}, {0, 99, 48, 0.19023150},   {99, 99, 242, 0.95104143},
                {37, 63, 103, 0.40539287}};
  for (int bpp : {4, 16}) {
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(testing::Message() << bpp << " bytes per pixel" << (inPlace ? ", in place" : ""));
      Surface src(n, n, bpp, 0x33), other(n, n, bpp, 0x77);
      for (LONG y = 0; y < n; ++y)
        for (LONG x = 0; x < n; ++x) {
          // The largest value is 4 * 49 + 49 = 245, so the pattern fits a byte without wrapping.
          const int v = 4 * (x / 2) + y / 2;
          if (bpp == 4)
            src.B(x, y, QKDIBCHANNEL_RED) = BYTE(v);
          else
            src.SetF(x, y, QKDIBCHANNEL_RED, float(v) / 255.0f);
        }
      Surface& dst = inPlace ? src : other;
      // The separate run writes red into green, which shows that source and destination channels
      // are chosen independently; in place, red replaces itself.
      const QKDIBCHANNEL into = inPlace ? QKDIBCHANNEL_RED : QKDIBCHANNEL_GREEN;
      ASSERT_EQ(QkDibChannelBlur(dst.px.data(), &dst.bounds, dst.Stride(), nullptr, into, src.px.data(), &src.bounds,
                                 src.Stride(), nullptr, QKDIBCHANNEL_RED, bpp, 0.5),
                S_OK);
      for (const auto& p : points) {
        SCOPED_TRACE(testing::Message() << "pixel " << p.x << "," << p.y);
        for (int k = 0; k < 4; ++k) {
          // The whole destination pixel is rewritten, not just the chosen channel: the other
          // colours become 0 and alpha becomes opaque.
          const double other = k == 3 ? 1.0 : 0.0;
          if (bpp == 4)
            EXPECT_EQ(dst.B(p.x, p.y, k), k == int(into) ? p.byte : int(other * 255)) << "channel " << k;
          else
            EXPECT_NEAR(dst.F(p.x, p.y, k), k == int(into) ? p.value : other, 1e-5) << "channel " << k;
        }
      }
    }
  }
}

TEST(DibChannelBlur, NarrowRegionsAndTheUnreducedCase) {
  // 3 columns at amount 0.9 shrink to 2: the reduced columns are source columns 0 and 1, so the
  // third column's 255 never shows.
  Surface src(3, 4, 4), dst(3, 4, 4, 0x5A);
  for (LONG y = 0; y < 4; ++y) {
    src.B(1, y, QKDIBCHANNEL_ALPHA) = 90;
    src.B(2, y, QKDIBCHANNEL_ALPHA) = 255;
  }
  ASSERT_EQ(QkDibChannelBlur(dst.px.data(), &dst.bounds, 12, nullptr, QKDIBCHANNEL_ALPHA, src.px.data(), &src.bounds,
                             12, nullptr, QKDIBCHANNEL_ALPHA, 4, 0.9),
            S_OK);
  for (LONG y = 0; y < 4; ++y) {
    // Enlarging two columns to three fits a step of 5461 / 16384, which is 1 / 3 rounded down.
    // Between 0 and 90 that gives 29.998 and 59.996, truncated to 29 and 59. With alpha as the
    // chosen channel it carries the result instead of being set to 255.
    const BYTE want[3][4] = {{0, 0, 0, 0}, {0, 0, 0, 29}, {0, 0, 0, 59}};
    for (LONG x = 0; x < 3; ++x)
      for (int k = 0; k < 4; ++k) EXPECT_EQ(dst.B(x, y, k), want[x][k]) << x << "," << y << " channel " << k;
  }

  // No reduction (amount 0): the channel arrives unblurred.
  Surface flat(5, 5, 4), out(5, 5, 4, 0x5A);
  for (LONG i = 0; i < 25; ++i) flat.B(i % 5, i / 5, QKDIBCHANNEL_BLUE) = BYTE(10 * i);
  ASSERT_EQ(QkDibChannelBlur(out.px.data(), &out.bounds, 20, nullptr, QKDIBCHANNEL_RED, flat.px.data(), &flat.bounds,
                             20, nullptr, QKDIBCHANNEL_BLUE, 4, 0.0),
            S_OK);
  for (LONG i = 0; i < 25; ++i) {
    const BYTE* p = out.At(i % 5, i / 5);
    EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 10 * i && p[3] == 255) << "pixel " << i;
  }
}

// NaN compares false with every number, so a plain test for amounts below 0 would not catch it; it
// has its own case. The destination is compared inside the loop so that a stray write is reported
// with the case that made it.
TEST(DibChannelBlur, RefusesAmountsThatWouldEnlargeWithoutTouchingTheDestination) {
  Surface src(6, 6, 4, 40), dst(6, 6, 4, 0x5A);
  const RECT column{2, 0, 3, 6};
  const struct {
    const char* what;
    double amount;
    const RECT* rect;
    INT32 bpp;
    HRESULT want;
  } cases[] = {
      {"negative amount", -0.5, nullptr, 4, E_INVALIDARG},
      {"amount not a number", std::nan(""), nullptr, 4, E_INVALIDARG},
      {"region one pixel wide", 0.5, &column, 4, E_INVALIDARG},
      {"pixel size 8", 0.5, nullptr, 8, E_NOTIMPL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QkDibChannelBlur(dst.px.data(), &dst.bounds, 24, c.rect, QKDIBCHANNEL_RED, src.px.data(), &src.bounds, 24,
                               c.rect, QKDIBCHANNEL_RED, c.bpp, c.amount),
              c.want)
        << c.what;
    EXPECT_EQ(dst.px, std::vector<BYTE>(dst.px.size(), 0x5A)) << c.what;
  }
}

// A destination pixel x takes the source at x + dx. With dx = -0.5, pixel 1 adds (20 + 100) / 2 =
// 60 to its 20, while pixel 0 would read at -0.5 and stays 10. With dx = 0.5, pixel 3 blends 254
// with itself and saturates. Opacity 0.3 fits a weight slightly below 0.3: 20 contributes 5, not
// 6. The shifts of 1e12 exceed a 32-bit integer, so positions need a range check before
// conversion.
TEST(DibAccumulate, AddsTheShiftedWeightedSource) {
  const struct {
    const char* what;
    double opacity, dx, dy;
    std::vector<int> want;  // one row of 4 pixels, the same in all channels
  } cases[] = {
      {"whole pixels, saturating", 1.0, 0, 0, {30, 120, 220, 255}},
      {"opacity 0.3 truncates", 0.3, 0, 0, {15, 49, 86, 87}},
      {"opacity beyond 1", 7.0, 0, 0, {30, 120, 220, 255}},
      {"half a pixel left: the first column lies outside", 1.0, -0.5, 0, {10, 80, 175, 233}},
      {"half a pixel right: the last column is its own neighbour", 1.0, 0.5, 0, {70, 165, 252, 255}},
      {"a row above", 1.0, 0, -1.0, {10, 20, 30, 11}},
      {"far away", 1.0, 1e12, -1e12, {10, 20, 30, 11}},
  };
  const int source[4] = {20, 100, 190, 254}, dest[4] = {10, 20, 30, 11};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Surface src(4, 1, 4), dst(4, 1, 4);
    for (LONG x = 0; x < 4; ++x)
      for (int k = 0; k < 4; ++k) {
        src.B(x, 0, k) = BYTE(source[x]);
        dst.B(x, 0, k) = BYTE(dest[x]);
      }
    ASSERT_EQ(QkDibAccumulate(dst.px.data(), &dst.bounds, 16, nullptr, src.px.data(), &src.bounds, 16, nullptr, 3,
                              c.opacity, c.dx, c.dy, 4),
              S_OK);
    for (LONG x = 0; x < 4; ++x)
      for (int k = 0; k < 4; ++k) EXPECT_EQ(dst.B(x, 0, k), c.want[size_t(x)]) << "pixel " << x << " channel " << k;
  }

  // Floats: colour channels add without a limit, alpha stays inside 0..1.
  Surface src(2, 1, 16), dst(2, 1, 16);
  // Pixel 0 adds up to 0.5 + 0.75 = 1.25 and pixel 1 to -3 + 0.75 = -2.25, so alpha is pushed past
  // both of its limits while the colours keep the plain sums.
  for (LONG x = 0; x < 2; ++x)
    for (int k = 0; k < 4; ++k) {
      src.SetF(x, 0, k, 0.75f);
      dst.SetF(x, 0, k, x ? -3.0f : 0.5f);
    }
  ASSERT_EQ(QkDibAccumulate(dst.px.data(), &dst.bounds, 32, nullptr, src.px.data(), &src.bounds, 32, nullptr, 3, 1.0,
                            0, 0, 16),
            S_OK);
  for (int k = 0; k < 4; ++k) {
    EXPECT_FLOAT_EQ(dst.F(0, 0, k), k == 3 ? 1.0f : 1.25f) << "channel " << k;
    EXPECT_FLOAT_EQ(dst.F(1, 0, k), k == 3 ? 0.0f : -2.25f) << "channel " << k;
  }
}

// The expected codes fix the order of the checks. A missing destination is reported even for mode
// 5, and mode 5 is refused before a missing source is noticed. Mode 2 gets further: a missing
// source comes first, then an empty region succeeds, and only real work returns E_NOTIMPL.
// Reordering the checks changes which code a caller sees.
TEST(DibAccumulate, ChecksModeAndOperandsInOrder) {
  Surface src(2, 2, 4, 50), dst(2, 2, 4, 0x5A);
  void* d = dst.px.data();
  const void* s = src.px.data();
  const RECT* db = &dst.bounds;
  const RECT* sb = &src.bounds;
  const RECT none{0, 0, 0, 0};
  const struct {
    const char* what;
    void* dstBits;
    const RECT* dstBounds;
    const void* srcBits;
    const RECT* srcBounds;
    const RECT* rect;
    INT32 mode;
    DWORD bpp;
    HRESULT want;
  } cases[] = {
      {"mode 2, no source", d, db, nullptr, sb, nullptr, 2, 4, E_POINTER},
      {"mode 2", d, db, s, sb, nullptr, 2, 4, E_NOTIMPL},
      {"mode 2, nothing to do", d, db, s, sb, &none, 2, 4, S_OK},
      {"mode 5, no source", d, db, nullptr, sb, nullptr, 5, 4, E_NOTIMPL},
      {"mode 5, no destination", nullptr, db, s, sb, nullptr, 5, 4, E_POINTER},
      {"mode 3, no destination bounds", d, nullptr, s, sb, nullptr, 3, 4, E_POINTER},
      {"mode 3, no source bounds", d, db, s, nullptr, nullptr, 3, 4, E_POINTER},
      {"mode 3, pixel size 8", d, db, s, sb, nullptr, 3, 8, E_NOTIMPL},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QkDibAccumulate(c.dstBits, c.dstBounds, 8, c.rect, c.srcBits, c.srcBounds, 8, c.rect, c.mode, 1.0, 0, 0,
                              c.bpp),
              c.want)
        << c.what;
  EXPECT_EQ(dst.px, std::vector<BYTE>(dst.px.size(), 0x5A));
}

}  // namespace
