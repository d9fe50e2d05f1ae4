// Sub-pixel geometry of raw operands: clipping, truncated scales, the source part that lands on
// the visible destination, end-to-end steps, and the operands that leave nothing to draw.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "image/composite/qksubpixelparam.h"

namespace {

// Checks the geometry QkPrepareSubpixelParam derives from image sizes and optional rectangles, in
// units of 1/16384 pixel. Two tables drive it: one holds operands that must succeed, with every
// resulting rectangle, scale and step, the other operands that must return 0. Each row becomes one
// call, and P turns whole pixels into units for both inputs and expectations. No pixels are
// compared.
constexpr LONG P(LONG pixels) { return pixels * 16384; }

// Compares all four edges exactly, with no tolerance, so a rounding change of a single unit fails
// a case.
bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST(PrepareSubpixelParam, GeometryOfScaledAndClippedOperands) {
  struct Case {
    const char* what;
    SIZE dstSize;
    // When false, the call gets a null rectangle and the {} beside it is ignored; null selects the
    // whole image.
    bool hasDst;
    RECT dst;
    SIZE srcSize;
    bool hasSrc;
    RECT src;
    // The clips are the rectangles cut to their images. srcRect is the source part that lands on
    // dstClip: with 20 of 100 destination pixels cut off at 2:1, it starts at source pixel 10.
    RECT dstClip, srcClip, srcRect;
    // Scale is source units per destination pixel, truncated: 50 pixels over 100 give 8192. The
    // steps fit the source extent less one pixel, divided by the destination pixels less one:
    // (819200 - 16384) / 99 = 8109. Below two destination pixels that divisor would vanish, and 0
    // is expected.
    INT32 scaleX, scaleY, stepX, stepY;
  } cases[] = {
      {"2:1 whole", {100, 100}, false, {}, {50, 50}, false, {},
       {0, 0, P(100), P(100)}, {0, 0, P(50), P(50)}, {0, 0, P(50), P(50)}, 8192, 8192, 8109, 8109},
      {"destination over the left edge", {100, 100}, true, {P(-20), 0, P(80), P(100)}, {50, 50}, false, {},
       {0, 0, P(80), P(100)}, {0, 0, P(50), P(50)}, {P(10), 0, P(50), P(50)}, 8192, 8192, 8088, 8109},
      // The truncated scale (7372.8 -> 7372) leaves the source's right edge 160 units short.
      {"source over the left edge", {200, 200}, false, {}, {100, 100}, true, {P(-10), 0, P(90), P(100)},
       {0, 0, P(200), P(200)}, {0, 0, P(90), P(100)}, {0, 0, P(90) - 160, P(100)}, 7372, 8192, 7326, 8150},
      {"destination between pixels", {100, 100}, true, {8192, 8192, 172032, 172032}, {20, 20}, false, {},
       {8192, 8192, 172032, 172032}, {0, 0, P(20), P(20)}, {0, 0, P(20), P(20)}, 32768, 32768, 34588, 34588},
      {"under two destination pixels: no edge step", {10, 10}, true, {0, 0, P(2) - 1, P(2)}, {10, 10}, false, {},
       {0, 0, P(2) - 1, P(2)}, {0, 0, P(10), P(10)}, {0, 0, P(10) - 2, P(10)}, 81922, 81920, 0, 147456},
      {"1024 units of destination are enough", {10, 10}, true, {0, 0, 1024, 1024}, {1, 1}, false, {},
       {0, 0, 1024, 1024}, {0, 0, P(1), P(1)}, {0, 0, P(1), P(1)}, 262144, 262144, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BYTE dbits[1] = {}, sbits[1] = {};
    tQKDIBSUBPIXELPARAMS p;
    // Fills the struct with junk so that the null and zero checks below pass only if the call
    // itself writes those fields.
    std::memset(&p, 0x5A, sizeof p);
    // ASSERT ends the test here, because after a failed call the fields could still hold the fill.
    // The row steps differ in sign and size, so swapping them or dropping the sign would show.
    ASSERT_EQ(QkPrepareSubpixelParam(&p, dbits, &c.dstSize, -400, c.hasDst ? &c.dst : nullptr, sbits, &c.srcSize, 200,
                                     c.hasSrc ? &c.src : nullptr),
              1);
    EXPECT_TRUE(SameRect(p.dstClip, c.dstClip));
    // dstRect keeps the requested rectangle unclipped, even where it starts at P(-20); only
    // dstClip is cut.
    EXPECT_TRUE(SameRect(p.dstRect, c.hasDst ? c.dst : RECT{0, 0, P(c.dstSize.cx), P(c.dstSize.cy)}));
    EXPECT_TRUE(SameRect(p.srcClip, c.srcClip));
    EXPECT_TRUE(SameRect(p.srcRect, c.srcRect))
        << p.srcRect.left << "," << p.srcRect.top << "," << p.srcRect.right << "," << p.srcRect.bottom;
    EXPECT_EQ(p.xScale, c.scaleX);
    EXPECT_EQ(p.yScale, c.scaleY);
    EXPECT_EQ(p.xStep, c.stepX);
    EXPECT_EQ(p.yStep, c.stepY);
    EXPECT_EQ(p.dstTopRow, dbits);
    EXPECT_EQ(p.dstRowStep, -400);
    EXPECT_EQ(p.srcTopRow, sbits);
    EXPECT_EQ(p.srcRowStep, 200);
    EXPECT_EQ(p.dstHeader, nullptr);
    EXPECT_EQ(p.srcPalette, nullptr);
    EXPECT_EQ(p.dstGamma, 0.0);
    EXPECT_EQ(p.quantizer, nullptr);
    EXPECT_EQ(p.flags, 0u);
  }
}

TEST(PrepareSubpixelParam, NothingToDraw) {
  // Several rows sit one unit below a limit: 1023 where 1024 destination units succeed above, and
  // 16383 where a source of one full pixel does. The third is 6000 units wide but only 1000 remain
  // inside the image, so the minimum applies after clipping.
  struct Case {
    const char* what;
    SIZE dstSize;
    bool hasDst;
    RECT dst;
    SIZE srcSize;
    bool hasSrc;
    RECT src;
  } cases[] = {
      {"destination 1023 units wide", {10, 10}, true, {0, 0, 1023, P(5)}, {10, 10}, false, {}},
      {"destination 1023 units high", {10, 10}, true, {0, 0, P(5), 1023}, {10, 10}, false, {}},
      {"clipped destination under 1/16 pixel", {10, 10}, true, {P(10) - 1000, 0, P(10) + 5000, P(5)}, {10, 10}, false,
       {}},
      {"source 16383 units wide", {10, 10}, false, {}, {10, 10}, true, {0, 0, 16383, P(5)}},
      {"destination outside", {10, 10}, true, {P(20), 0, P(30), P(10)}, {10, 10}, false, {}},
      {"source outside", {10, 10}, false, {}, {10, 10}, true, {P(-20), 0, P(-10), P(10)}},
      {"empty source image", {10, 10}, false, {}, {0, 10}, false, {}},
      {"inverted destination", {10, 10}, true, {P(5), 0, P(1), P(5)}, {10, 10}, false, {}},
      // Magnified more than 16384 times: the scale would truncate to 0 and divide by it.
      {"scale truncating to 0", {100, 100}, true, {INT_MIN, 0, INT_MAX, P(10)}, {10, 10}, true, {0, 0, P(1), P(1)}},
      // Sizes whose sub-pixel extent does not fit 32 bits.
      {"destination of 131072 pixels", {131072, 10}, false, {}, {10, 10}, false, {}},
      {"source of 131072 pixels", {10, 10}, false, {}, {10, 131072}, false, {}},
  };
  BYTE bits[1] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tQKDIBSUBPIXELPARAMS p;
    // Only the return value is checked, since p is uninitialised and a refused call promises
    // nothing about its contents.
    EXPECT_EQ(QkPrepareSubpixelParam(&p, bits, &c.dstSize, 4, c.hasDst ? &c.dst : nullptr, bits, &c.srcSize, 4,
                                     c.hasSrc ? &c.src : nullptr),
              0);
  }
  const SIZE s = {10, 10};
  tQKDIBSUBPIXELPARAMS p;
  // The struct and both sizes are required, unlike the rectangles, so each is nulled in turn with
  // the other arguments valid.
  EXPECT_EQ(QkPrepareSubpixelParam(nullptr, bits, &s, 4, nullptr, bits, &s, 4, nullptr), 0);
  EXPECT_EQ(QkPrepareSubpixelParam(&p, bits, nullptr, 4, nullptr, bits, &s, 4, nullptr), 0);
  EXPECT_EQ(QkPrepareSubpixelParam(&p, bits, &s, 4, nullptr, bits, nullptr, 4, nullptr), 0);
  // The largest sizes that fit still work, also with rectangles spanning the whole 32-bit range.
  const SIZE big = {131071, 131071};
  // Its width is 2^32 - 1 units, too large for a signed 32-bit difference, so the extent needs
  // wider arithmetic.
  const RECT wide = {INT_MIN, INT_MIN, INT_MAX, INT_MAX};
  EXPECT_EQ(QkPrepareSubpixelParam(&p, bits, &big, 4, &wide, bits, &big, 4, nullptr), 1);
  EXPECT_EQ(p.xScale, 8191);  // (131071 * 16384) * 16384 / (2^32 - 1)
  // P(131071) is 2147467264, just 16383 below INT_MAX; one more pixel would overflow.
  EXPECT_TRUE(SameRect(p.dstClip, RECT{0, 0, P(131071), P(131071)}));
}

}  // namespace
