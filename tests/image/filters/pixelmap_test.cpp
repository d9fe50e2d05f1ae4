// Lookup tables over raw operands (one table for the channels, or one per channel; byte and word
// tables on float pixels) and the caller-function blend with its visiting order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "image/filters/qkdibpixelmap.h"

namespace {

// Entry i holds 255 - i, so expected values can be worked out by hand: 100 becomes 155 and 128
// becomes 127. As 255 is odd, no entry equals its own index, and a byte that goes through this
// table is bound to change.
std::vector<BYTE> PmInverseBytes() {
  std::vector<BYTE> t(256);
  for (int i = 0; i < 256; ++i) t[size_t(i)] = BYTE(255 - i);
  return t;
}
// The fixed seed makes the table the same on each run. Each entry keeps the low bits of a 32-bit
// random value, as many as T holds. Callers pass different seeds so that a lookup in the wrong
// table is likely to show.
template <class T>
std::vector<T> PmRandomTable(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<T> t(n);
  for (T& e : t) e = T(rng());
  return t;
}

// The first pixel is 0, 100, 255 with alpha 128. Inverted, its colours are 255, 155, 0. With the
// limit on and alpha left out of the lookup, they are capped at 128, giving 128, 128, 0.
TEST(DibSingleLUT, BytePixelsWithAndWithoutAlphaLimit) {
  const std::vector<BYTE> inv = PmInverseBytes();
  const struct {
    DWORD includeAlpha;
    INT32 limit;
    BYTE want[4];
  } cases[] = {
      {0, 0, {255, 155, 0, 128}},
      {0, 1, {128, 128, 0, 128}},
      {1, 0, {255, 155, 0, 127}},
      {1, 1, {127, 127, 0, 127}},  // alpha mapped first, colours limited by the new alpha
  };
  // The rectangle takes in the left pixel of two, so the right one reveals a write past the
  // rectangle's edge.
  const RECT bounds = {0, 0, 2, 1}, first = {0, 0, 1, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "include " << c.includeAlpha << " limit " << c.limit);
    BYTE px[8] = {0, 100, 255, 128, 9, 8, 7, 6};
    EXPECT_EQ(QkDibSingleLUT(px, &bounds, 8, &first, 4, inv.data(), 0, c.includeAlpha, c.limit), S_OK);
    EXPECT_EQ(std::vector<BYTE>(px, px + 4), std::vector<BYTE>(c.want, c.want + 4));
    EXPECT_EQ(std::vector<BYTE>(px + 4, px + 8), (std::vector<BYTE>{9, 8, 7, 6}));  // outside the rectangle
  }
}

TEST(DibSingleLUT, FloatPixelsIndexWithinTheTable) {
  const auto words = PmRandomTable<WORD>(65536, 5);
  const auto bytes = PmRandomTable<BYTE>(256, 6);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Values outside 0..1 (and NaN) read the nearest end of the table.
  const struct {
    float v;
    // The index is the value times the last index, with the fraction dropped: 0.5 * 65535 =
    // 32767.5 reads entry 32767, and 0.5 * 255 = 127.5 reads entry 127.
    int wordIndex, byteIndex;
  } cases[] = {{1.0f, 65535, 255}, {0.5f, 32767, 127}, {0.0f, 0, 0}, {-0.25f, 0, 0},
               {1.25f, 65535, 255}, {nan, 0, 0},       {1e30f, 65535, 255}, {-1e30f, 0, 0}};
  const RECT bounds = {0, 0, 1, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    float px[4] = {c.v, c.v, c.v, 0.75f};
    EXPECT_EQ(QkDibSingleLUT(px, &bounds, 16, nullptr, 16, words.data(), 0, 0, 0), S_OK);
    // The factor is about 1/65535 and brings a word entry back to 0..1. The comparisons below are
    // exact, so the expectation must use this same single-precision multiplication; a division by
    // 65535 could differ in the last bit.
    const float w = float(words[size_t(c.wordIndex)]) * 1.5259022e-5f;
    EXPECT_EQ(px[0], w);
    EXPECT_EQ(px[2], w);
    EXPECT_EQ(px[3], 0.75f);  // alpha not included

    // A byte table, alpha included; any pixel size other than 4 is a float pixel.
    float pb[4] = {c.v, 0.0f, 0.0f, c.v};
    // The 1 after the table selects byte entries for float pixels, where the call above passes 0
    // for word entries.
    EXPECT_EQ(QkDibSingleLUT(pb, &bounds, 16, nullptr, 12, bytes.data(), 1, 1, 0), S_OK);
    const float b = float(bytes[size_t(c.byteIndex)]) * 0.003921569f;
    EXPECT_EQ(pb[0], b);
    EXPECT_EQ(pb[1], float(bytes[0]) * 0.003921569f);
    EXPECT_EQ(pb[3], b);
  }
  // Limited to alpha: colours no larger than the alpha.
  std::vector<WORD> ramp(65536);
  // Each entry equals its index, so the lookup returns nearly the input and the effect of the
  // limit stands out: 1.0 and 0.75 drop to the alpha 0.5, while 0.25 reads entry 16383 (from
  // 16383.75) and stays below it.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = WORD(i);
  float px[4] = {1.0f, 0.25f, 0.75f, 0.5f};
  EXPECT_EQ(QkDibSingleLUT(px, &bounds, 16, nullptr, 16, ramp.data(), 0, 0, 1), S_OK);
  EXPECT_EQ(px[0], 0.5f);
  EXPECT_EQ(px[1], float(16383) * 1.5259022e-5f);
  EXPECT_EQ(px[2], 0.5f);
}

TEST(DibPerChannelLUT, EachChannelThroughItsOwnTable) {
  const RECT bounds = {0, 0, 1, 1};
  const auto red = PmRandomTable<BYTE>(256, 1), green = PmRandomTable<BYTE>(256, 2), blue = PmRandomTable<BYTE>(256, 3),
             alpha = PmRandomTable<BYTE>(256, 4);
  BYTE px[4] = {10, 20, 30, 40};
  // Tables are passed as red, green, blue, alpha, but the pixel's bytes lie in memory as blue,
  // green, red, alpha. Byte 0 therefore goes through the third table.
  EXPECT_EQ(QkDibPerChannelLUT(px, &bounds, 4, nullptr, 4, red.data(), green.data(), blue.data(), alpha.data(), 0),
            S_OK);
  EXPECT_EQ(std::vector<BYTE>(px, px + 4), (std::vector<BYTE>{blue[10], green[20], red[30], alpha[40]}));

  BYTE only[4] = {10, 20, 30, 40};
  EXPECT_EQ(QkDibPerChannelLUT(only, &bounds, 4, nullptr, 4, nullptr, nullptr, nullptr, alpha.data(), 0), S_OK);
  EXPECT_EQ(std::vector<BYTE>(only, only + 4), (std::vector<BYTE>{10, 20, 30, alpha[40]}));

  // Float pixels with word tables; a null table leaves its channel alone, even outside 0..1.
  const auto wr = PmRandomTable<WORD>(65536, 7), wa = PmRandomTable<WORD>(65536, 8);
  // Blue at -3.0 has no table and must come back unclamped, while alpha at 2.0 has one and reads
  // its last entry, 65535.
  float f[4] = {-3.0f, 0.5f, 0.5f, 2.0f};
  EXPECT_EQ(QkDibPerChannelLUT(f, &bounds, 16, nullptr, 16, wr.data(), nullptr, nullptr, wa.data(), 0), S_OK);
  EXPECT_EQ(f[0], -3.0f);
  EXPECT_EQ(f[1], 0.5f);
  EXPECT_EQ(f[2], float(wr[32767]) * 1.5259022e-5f);
  EXPECT_EQ(f[3], float(wa[65535]) * 1.5259022e-5f);
}

// Missing bounds or a missing table give E_POINTER, but a rectangle wholly outside the bounds is a
// success with nothing to do. All calls share one pixel, so the single comparison at the end
// covers them all.
TEST(DibLookupTables, RefusalsChangeNothing) {
  const std::vector<BYTE> inv = PmInverseBytes();
  BYTE px[4] = {1, 2, 3, 4};
  const RECT bounds = {0, 0, 1, 1}, outside = {5, 5, 6, 6};
  EXPECT_EQ(QkDibSingleLUT(px, nullptr, 4, nullptr, 4, inv.data(), 0, 1, 0), E_POINTER);
  EXPECT_EQ(QkDibSingleLUT(px, &bounds, 4, nullptr, 4, nullptr, 0, 1, 0), E_POINTER);
  EXPECT_EQ(QkDibSingleLUT(px, &bounds, 4, &outside, 4, inv.data(), 0, 1, 0), S_OK);
  EXPECT_EQ(QkDibPerChannelLUT(px, nullptr, 4, nullptr, 4, inv.data(), inv.data(), inv.data(), inv.data(), 1),
            E_POINTER);
  EXPECT_EQ(QkDibPerChannelLUT(px, &bounds, 4, &outside, 4, inv.data(), inv.data(), inv.data(), inv.data(), 1), S_OK);
  EXPECT_EQ(std::vector<BYTE>(px, px + 4), (std::vector<BYTE>{1, 2, 3, 4}));
}

// Passed through the blend's context pointer to collect visits in call order. Pixels are stored as
// byte offsets from the two bases, which point into buffers owned by the test.
struct PmCalls {
  const BYTE* dstBase;
  const BYTE* srcBase;
  std::vector<std::pair<ptrdiff_t, ptrdiff_t>> seen;
};
HRESULT PmRecord(void* dst, void* src, void* context) {
  auto* c = static_cast<PmCalls*>(context);
  c->seen.push_back({static_cast<BYTE*>(dst) - c->dstBase, static_cast<BYTE*>(src) - c->srcBase});
  return E_FAIL;  // the result is not looked at
}
// Swaps blue and red of the destination pixel, reading the source pixel.
HRESULT PmSwapRedBlue(void* dst, void* src, void*) {
  BYTE* d = static_cast<BYTE*>(dst);
  const BYTE* s = static_cast<const BYTE*>(src);
  // Both bytes are read before either is written, since source and destination may be the same
  // pixel. Writing d[0] first would turn 1, 2, 3 into 3, 2, 3.
  const BYTE b = s[0], r = s[2];
  d[0] = r;
  d[2] = b;
  return S_OK;
}

TEST(DibCustomBlend, CallsOncePerPixelPairRowByRow) {
  for (DWORD pixelSize : {4u, 16u}) {
    SCOPED_TRACE(pixelSize);
    // The two strides differ, so a row step taken from the wrong operand gives wrong offsets from
    // the second row on.
    const INT32 dstStride = INT32(6 * pixelSize), srcStride = INT32(3 * pixelSize);
    std::vector<BYTE> dst(size_t(dstStride) * 4), src(size_t(srcStride) * 2);
    const RECT dstBounds = {0, 0, 6, 4}, dstRect = {2, 1, 5, 3}, srcBounds = {0, 0, 3, 2};
    PmCalls calls{dst.data(), src.data(), {}};
    EXPECT_EQ(QkDibCustomBlend(dst.data(), &dstBounds, dstStride, &dstRect, src.data(), &srcBounds, srcStride, nullptr,
                               pixelSize, PmRecord, &calls),
              S_OK);
    std::vector<std::pair<ptrdiff_t, ptrdiff_t>> want;
    // The destination starts at column 2, row 1, the source at its origin. With 4-byte pixels the
    // strides are 24 and 12, so the first pair is (32, 0) and the last (64, 20).
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        want.push_back({(y + 1) * dstStride + (x + 2) * INT32(pixelSize), y * srcStride + x * INT32(pixelSize)});
    EXPECT_EQ(calls.seen, want);
  }
}

TEST(DibCustomBlend, OtherPixelSizesAndRefusals) {
  std::vector<BYTE> dst(64), src(64);
  const RECT bounds = {0, 0, 2, 2}, wide = {0, 0, 3, 2};
  PmCalls calls{dst.data(), src.data(), {}};
  // A pixel size of 8 is accepted with S_OK, yet the function is not called, as the empty record
  // at the end confirms.
  EXPECT_EQ(QkDibCustomBlend(dst.data(), &bounds, 16, nullptr, src.data(), &bounds, 16, nullptr, 8, PmRecord, &calls),
            S_OK);
  EXPECT_EQ(QkDibCustomBlend(dst.data(), &bounds, 16, nullptr, src.data(), &bounds, 16, &wide, 4, PmRecord, &calls),
            E_INVALIDARG);
  EXPECT_EQ(QkDibCustomBlend(dst.data(), nullptr, 16, nullptr, src.data(), &bounds, 16, nullptr, 4, PmRecord, &calls),
            E_POINTER);
  // The function is checked first, even when the operands are invalid.
  EXPECT_EQ(QkDibCustomBlend(dst.data(), nullptr, 16, nullptr, src.data(), &bounds, 16, &wide, 4, nullptr, &calls),
            E_POINTER);
  EXPECT_TRUE(calls.seen.empty());
}

TEST(DibCustomBlend, RecoloursInPlaceWithTheSameBitmap) {
  BYTE px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const RECT bounds = {0, 0, 2, 1};
  // Both operands are the same memory. A second visit to a pixel would swap its bytes back, so the
  // result also shows that each was handled once.
  EXPECT_EQ(QkDibCustomBlend(px, &bounds, 8, nullptr, px, &bounds, 8, nullptr, 4, PmSwapRedBlue, nullptr), S_OK);
  EXPECT_EQ(std::vector<BYTE>(px, px + 8), (std::vector<BYTE>{3, 2, 1, 4, 7, 6, 5, 8}));
}

}  // namespace
