// Single-channel operations on raw operands: the channel offsets, setting a channel, copying one
// channel into another, and the caller-function forms with their visiting order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "image/filters/qkdibchannel.h"

namespace {

// A 5 x 3 operand with padded rows of random bytes, and the region the tests work on.
constexpr RECT kChBounds = {0, 0, 5, 3};
constexpr RECT kChRegion = {1, 1, 4, 3};  // 3 x 2 pixels
constexpr int kChPad = 12;

std::vector<BYTE> ChNoise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<BYTE> v(n);
  for (BYTE& b : v) b = BYTE(rng());
  return v;
}
INT32 ChStrideOf(int step) { return 5 * step + kChPad; }
bool ChInRegion(int x, int y) { return x >= kChRegion.left && x < kChRegion.right && y >= kChRegion.top && y < kChRegion.bottom; }

TEST(DibChannel, ByteOffsets) {
  const struct {
    QKDIBCHANNEL channel;
    INT32 pixelSize, want;
  } cases[] = {{2, 4, 2}, {2, 16, 8}, {3, 16, 12}, {7, 16, 0}, {1, 16, 4}, {3, 4, 3}, {0, 16, 0}, {0xFFFFFFFF, 4, 0}};
  for (const auto& c : cases) EXPECT_EQ(GetByteOffsetFromChannelEnum(c.channel, c.pixelSize), c.want) << c.channel << "/" << c.pixelSize;
}

TEST(DibChannel, SetWritesOnlyTheChannelOfTheRegion) {
  const struct {
    double value;
    QKDIBCHANNEL channel;
    BYTE want;  // in the byte at the channel's offset
    int offset;
  } cases[] = {
      {1.0, 3, 255, 3}, {0.999, 3, 254, 3}, {0.5, 1, 127, 1}, {0.0, 2, 0, 2},
      {1.0, 9, 255, 0},                     // channels outside 0..3 select blue
      {-0.5, 0, 129, 0},                    // trunc(-127.5) = -127, low byte 0x81
      {2.0, 0, 254, 0},                     // 510, low byte
      {std::numeric_limits<double>::quiet_NaN(), 0, 0, 0},
      {16843009.0, 0, 255, 0},              // 0xFFFFFFFF: the low byte, past 32 bits too
      {1e300, 0, 0, 0},                     // far outside any integer: no undefined conversion
  };
  const INT32 stride = ChStrideOf(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " into channel " << c.channel);
    std::vector<BYTE> px = ChNoise(size_t(stride) * 3, 7), want = px;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x)
        if (ChInRegion(x, y)) want[size_t(y * stride + x * 4 + c.offset)] = c.want;
    EXPECT_EQ(QkDibChannelSet(px.data(), &kChBounds, stride, &kChRegion, 4, c.channel, c.value), S_OK);
    EXPECT_EQ(px, want);
  }
}

TEST(DibChannel, SetFloatPixels) {
  // Every pixel size other than 4 is a 16-byte float pixel.
  for (INT32 pixelSize : {16, 8, 0}) {
    SCOPED_TRACE(pixelSize);
    const INT32 stride = ChStrideOf(16);
    std::vector<BYTE> px = ChNoise(size_t(stride) * 3, 3), want = px;
    const float v = float(0.3);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x)
        if (ChInRegion(x, y)) std::memcpy(&want[size_t(y * stride + x * 16 + 8)], &v, 4);
    EXPECT_EQ(QkDibChannelSet(px.data(), &kChBounds, stride, &kChRegion, pixelSize, QKDIBCHANNEL_RED, 0.3), S_OK);
    EXPECT_EQ(px, want);
  }
}

TEST(DibChannel, SetRefusalsChangeNothing) {
  std::vector<BYTE> px = ChNoise(size_t(ChStrideOf(4)) * 3, 1);
  const std::vector<BYTE> before = px;
  const RECT outside = {10, 10, 12, 12};
  EXPECT_EQ(QkDibChannelSet(px.data(), nullptr, ChStrideOf(4), &kChRegion, 4, 0, 1.0), E_POINTER);
  EXPECT_EQ(QkDibChannelSet(px.data(), &kChBounds, ChStrideOf(4), &outside, 4, 0, 1.0), S_OK);
  EXPECT_EQ(px, before);
}

// Records the addresses a caller function is handed, relative to the operands' first bytes.
struct ChCalls {
  const BYTE* dstBase = nullptr;
  const BYTE* srcBase = nullptr;
  std::vector<std::pair<ptrdiff_t, ptrdiff_t>> seen;
};
HRESULT ChRecordOne(void* channel, void* context) {
  auto* c = static_cast<ChCalls*>(context);
  c->seen.push_back({static_cast<BYTE*>(channel) - c->dstBase, 0});
  return E_FAIL;  // the result is not looked at
}
HRESULT ChRecordPair(void* dst, void* src, void* context) {
  auto* c = static_cast<ChCalls*>(context);
  c->seen.push_back({static_cast<BYTE*>(dst) - c->dstBase, static_cast<BYTE*>(src) - c->srcBase});
  return E_FAIL;
}

TEST(DibChannel, InPlaceOpVisitsRowByRow) {
  for (INT32 pixelSize : {4, 16}) {
    SCOPED_TRACE(pixelSize);
    const INT32 stride = ChStrideOf(pixelSize);
    std::vector<BYTE> px(size_t(stride) * 3);
    ChCalls calls;
    calls.dstBase = px.data();
    EXPECT_EQ(QkDibChannelInPlaceOp(px.data(), &kChBounds, stride, &kChRegion, pixelSize, QKDIBCHANNEL_ALPHA, ChRecordOne,
                                    &calls),
              S_OK);
    std::vector<std::pair<ptrdiff_t, ptrdiff_t>> want;
    for (int y = 1; y < 3; ++y)
      for (int x = 1; x < 4; ++x) want.push_back({y * stride + x * pixelSize + pixelSize / 4 * 3, 0});
    EXPECT_EQ(calls.seen, want);
  }
  ChCalls calls;
  BYTE px[4];
  const RECT one = {0, 0, 1, 1};
  EXPECT_EQ(QkDibChannelInPlaceOp(px, &one, 4, nullptr, 4, 0, nullptr, &calls), E_POINTER);
  EXPECT_EQ(QkDibChannelInPlaceOp(px, nullptr, 4, nullptr, 4, 0, ChRecordOne, &calls), E_POINTER);
  EXPECT_TRUE(calls.seen.empty());
}

TEST(DibChannel, PairOpPairsTheChannelsOfCorrespondingPixels) {
  // Float pixels; the source walks its rows upwards in memory (negative stride).
  const INT32 dstStride = ChStrideOf(16), srcStride = -(4 * 16);
  std::vector<BYTE> dst(size_t(dstStride) * 3), src(4 * 16 * 4);
  BYTE* srcBits = src.data() + 3 * 4 * 16;  // row 0 is the last in memory
  const RECT srcBounds = {0, 0, 4, 4}, srcRect = {0, 2, 3, 4};
  ChCalls calls;
  calls.dstBase = dst.data();
  calls.srcBase = srcBits;
  EXPECT_EQ(QkDibChannelOp(dst.data(), &kChBounds, dstStride, &kChRegion, QKDIBCHANNEL_GREEN, srcBits, &srcBounds,
                           srcStride, &srcRect, QKDIBCHANNEL_RED, 16, ChRecordPair, &calls),
            S_OK);
  std::vector<std::pair<ptrdiff_t, ptrdiff_t>> want;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      want.push_back({(y + 1) * dstStride + (x + 1) * 16 + 4, (y + 2) * srcStride + x * 16 + 8});
  EXPECT_EQ(calls.seen, want);

  // Rectangles of different sizes: refused before any call; a null function before the operands.
  calls.seen.clear();
  const RECT smaller = {0, 0, 2, 2};
  EXPECT_EQ(QkDibChannelOp(dst.data(), &kChBounds, dstStride, &kChRegion, 0, srcBits, &srcBounds, srcStride, &smaller, 0,
                           16, ChRecordPair, &calls),
            E_INVALIDARG);
  EXPECT_EQ(QkDibChannelOp(dst.data(), nullptr, dstStride, &kChRegion, 0, srcBits, nullptr, srcStride, &smaller, 0, 16,
                           nullptr, &calls),
            E_POINTER);
  EXPECT_EQ(QkDibChannelOp(dst.data(), nullptr, dstStride, &kChRegion, 0, srcBits, &srcBounds, srcStride, &srcRect, 0,
                           16, ChRecordPair, &calls),
            E_POINTER);
  EXPECT_TRUE(calls.seen.empty());
}

TEST(DibChannel, CopyUnscaledMovesOneChannel) {
  const RECT srcBounds = {0, 0, 3, 2};
  for (INT32 pixelSize : {4, 16}) {
    SCOPED_TRACE(pixelSize);
    const int n = pixelSize == 4 ? 1 : 4;  // bytes of one channel
    const INT32 dstStride = ChStrideOf(pixelSize), srcStride = 3 * pixelSize;
    std::vector<BYTE> dst = ChNoise(size_t(dstStride) * 3, 11), src = ChNoise(size_t(srcStride) * 2, 12);
    std::vector<BYTE> want = dst;
    const std::vector<BYTE> srcBefore = src;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)  // source red into destination alpha
        std::memcpy(&want[size_t((y + 1) * dstStride + (x + 1) * pixelSize + 3 * n)],
                    &src[size_t(y * srcStride + x * pixelSize + 2 * n)], size_t(n));
    EXPECT_EQ(QkDibChannelCopyUnscaled(dst.data(), &kChBounds, dstStride, &kChRegion, QKDIBCHANNEL_ALPHA, src.data(),
                                       &srcBounds, srcStride, nullptr, QKDIBCHANNEL_RED, pixelSize),
              S_OK);
    EXPECT_EQ(dst, want);
    EXPECT_EQ(src, srcBefore);

    // Refusals of the pair leave both alone.
    const RECT wide = {0, 0, 4, 2};
    EXPECT_EQ(QkDibChannelCopyUnscaled(dst.data(), &kChBounds, dstStride, &kChRegion, 0, src.data(), &srcBounds, srcStride,
                                       &wide, 1, pixelSize),
              E_INVALIDARG);
    EXPECT_EQ(QkDibChannelCopyUnscaled(dst.data(), &kChBounds, dstStride, &kChRegion, 0, src.data(), nullptr, srcStride,
                                       nullptr, 1, pixelSize),
              E_POINTER);
    EXPECT_EQ(dst, want);
  }
}

}  // namespace
