// The field blend (impulse responses, clamping at the region's edges) and the in-place interlace
// filter (alternating lines, clipping, stack and heap row buffers), on 8-bit and float pixels.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/filters/qkdibfield.h"

namespace {

// A raw operand of w x h pixels of 4 (8-bit) or 16 (float) bytes; every channel is one value, 0
// (or marker) unless set.
struct FieldSurface {
  LONG w, h;
  int bpp;
  std::vector<BYTE> px;
  RECT bounds;
  FieldSurface(LONG width, LONG height, int bytesPerPixel, float marker = 0)
      : w(width), h(height), bpp(bytesPerPixel), px(size_t(width) * height * bytesPerPixel), bounds{0, 0, width, height} {
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x) Set(x, y, marker);
  }
  INT32 Stride() const { return INT32(w * bpp); }
  // 8-bit: v in 0..255 stored in every byte; float: v / 255 in every float.
  void Set(LONG x, LONG y, float v) {
    BYTE* p = &px[(size_t(y) * w + x) * bpp];
    for (int k = 0; k < 4; ++k) {
      if (bpp == 4) {
        p[k] = BYTE(v);
      } else {
        const float f = v / 255.0f;
        std::memcpy(p + 4 * k, &f, 4);
      }
    }
  }
  // The channel value in the units of Set; -1 when the channels differ.
  float Get(LONG x, LONG y) const {
    const BYTE* p = &px[(size_t(y) * w + x) * bpp];
    float v[4];
    for (int k = 0; k < 4; ++k) {
      if (bpp == 4) {
        v[k] = p[k];
      } else {
        std::memcpy(&v[k], p + 4 * k, 4);
        v[k] *= 255.0f;
      }
    }
    return v[0] == v[1] && v[1] == v[2] && v[2] == v[3] ? v[0] : -1;
  }
};

struct FieldWeight {
  LONG x, y;
  int weight;  // in 1/16
};

TEST(DibFieldBlend, ImpulseSpreadsWithTheBinomialKernelClampedAtTheEdges) {
  const struct {
    const char* what;
    LONG w, h, impulseX, impulseY;
    std::vector<FieldWeight> want;  // every other region pixel 0
  } cases[] = {
      {"interior", 5, 4, 2, 1, {{2, 1, 4}, {1, 1, 2}, {3, 1, 2}, {2, 0, 2}, {2, 2, 2}, {1, 0, 1}, {3, 0, 1}, {1, 2, 1},
                                {3, 2, 1}}},
      // The corner is its own neighbour above, to the left and diagonally: 4 + 2 + 2 + 1.
      {"top left corner", 5, 4, 0, 0, {{0, 0, 9}, {1, 0, 3}, {0, 1, 3}, {1, 1, 1}}},
      {"bottom right corner", 5, 4, 4, 3, {{4, 3, 9}, {3, 3, 3}, {4, 2, 3}, {3, 2, 1}}},
      // One row: the row is its own neighbour above and below.
      {"one row", 5, 1, 2, 0, {{2, 0, 8}, {1, 0, 4}, {3, 0, 4}}},
  };
  for (const auto& c : cases) {
    for (int bpp : {4, 16}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << bpp << " bytes");
      // The region sits at (2, 1) of a larger destination and (1, 3) of a larger source.
      FieldSurface src(c.w + 3, c.h + 4, bpp), dst(c.w + 4, c.h + 2, bpp, 77);
      // Pixels next to the source region must not leak in.
      for (LONG y = 0; y < src.h; ++y)
        for (LONG x = 0; x < src.w; ++x) src.Set(x, y, 200);
      for (LONG y = 0; y < c.h; ++y)
        for (LONG x = 0; x < c.w; ++x) src.Set(1 + x, 3 + y, 0);
      src.Set(1 + c.impulseX, 3 + c.impulseY, 255);
      const RECT dstRect = {2, 1, 2 + c.w, 1 + c.h}, srcRect = {1, 3, 1 + c.w, 3 + c.h};
      ASSERT_EQ(QkDibFieldBlend(dst.px.data(), &dst.bounds, dst.Stride(), &dstRect, src.px.data(), &src.bounds,
                                src.Stride(), &srcRect, bpp),
                S_OK);
      for (LONG y = 0; y < dst.h; ++y)
        for (LONG x = 0; x < dst.w; ++x) {
          float want = 77;
          if (x >= dstRect.left && x < dstRect.right && y >= dstRect.top && y < dstRect.bottom) {
            int weight = 0;
            for (const FieldWeight& f : c.want)
              if (f.x == x - dstRect.left && f.y == y - dstRect.top) weight = f.weight;
            // 8-bit: 255 x weight >> 4; float: 255 x weight / 16 exactly.
            want = bpp == 4 ? float((255 * weight) >> 4) : 255.0f * weight / 16;
          }
          EXPECT_FLOAT_EQ(dst.Get(x, y), want) << x << "," << y;
        }
    }
  }
}

TEST(DibFieldBlend, ConstantStaysConstantAndBadOperandsAreRefused) {
  for (int bpp : {4, 16}) {
    SCOPED_TRACE(bpp);
    FieldSurface src(6, 5, bpp, 255), dst(6, 5, bpp);
    ASSERT_EQ(QkDibFieldBlend(dst.px.data(), &dst.bounds, dst.Stride(), nullptr, src.px.data(), &src.bounds,
                              src.Stride(), nullptr, bpp),
              S_OK);
    for (LONG y = 0; y < 5; ++y)
      for (LONG x = 0; x < 6; ++x) ASSERT_FLOAT_EQ(dst.Get(x, y), 255) << x << "," << y;
  }
  FieldSurface src(6, 5, 4, 255), dst(6, 5, 4, 9);
  const RECT a = {0, 0, 3, 3}, b = {0, 0, 4, 3}, outside = {10, 10, 13, 13};
  EXPECT_EQ(QkDibFieldBlend(dst.px.data(), &dst.bounds, dst.Stride(), &a, src.px.data(), &src.bounds, src.Stride(), &b,
                            4),
            E_INVALIDARG);
  EXPECT_EQ(QkDibFieldBlend(dst.px.data(), &dst.bounds, dst.Stride(), &a, src.px.data(), nullptr, src.Stride(), &a, 4),
            E_POINTER);
  // Pixels of 8 bytes would have the float rows read past the region.
  EXPECT_EQ(QkDibFieldBlend(dst.px.data(), &dst.bounds, dst.Stride(), &a, src.px.data(), &src.bounds, src.Stride(), &a,
                            8),
            E_NOTIMPL);
  EXPECT_EQ(QkDibFieldBlend(dst.px.data(), &dst.bounds, dst.Stride(), &outside, src.px.data(), &src.bounds,
                            src.Stride(), &outside, 4),
            S_OK);
  EXPECT_EQ(dst.px, FieldSurface(6, 5, 4, 9).px);
}

TEST(DibInterlaceFilter, AlternatingLinesBecomeGreyOnStackAndHeapRows) {
  // Width 5 keeps the rows on the stack; 1100 pixels (4400 or 17600 bytes) puts them on the heap.
  for (LONG w : {5, 1100}) {
    for (int bpp : {4, 16}) {
      SCOPED_TRACE(testing::Message() << "width " << w << ", " << bpp << " bytes");
      FieldSurface img(w, 8, bpp);
      for (LONG y = 0; y < 8; ++y)
        for (LONG x = 0; x < w; ++x) img.Set(x, y, y % 2 ? 255 : 0);
      // Rows 1..6 and columns from 1, the right edge clipped.
      const RECT rect = {1, 1, w + 5, 7};
      ASSERT_EQ(QkDibInterlaceFilter(img.px.data(), DWORD(w), 8, img.Stride(), &rect, 0x1234, bpp), S_OK);
      for (LONG y = 0; y < 8; ++y)
        for (LONG x = 0; x < w; ++x) {
          float want = y % 2 ? 255 : 0;
          if (x >= 1 && y >= 1 && y < 7) {
            // First row (white) sees itself above: (3 x 255 + 0) / 4; last (black) below:
            // 255 / 4; the interior (0 + 2 x 255 + 0) / 4 or (255 + 0 + 255) / 4.
            const float exact = y == 1 ? 191.25f : y == 6 ? 63.75f : 127.5f;
            want = bpp == 4 ? float(int(exact)) : exact;
          }
          ASSERT_FLOAT_EQ(img.Get(x, y), want) << x << "," << y;
        }
    }
  }
}

TEST(DibInterlaceFilter, OneRowStaysAndEmptyClipsOrBadSizesChangeNothing) {
  for (int bpp : {4, 16}) {
    SCOPED_TRACE(bpp);
    FieldSurface img(4, 3, bpp);
    for (LONG x = 0; x < 4; ++x) img.Set(x, 1, float(60 * x + 7));
    const std::vector<BYTE> before = img.px;
    const RECT row = {0, 1, 4, 2}, outside = {5, 0, 9, 3}, empty = {1, 1, 1, 3};
    EXPECT_EQ(QkDibInterlaceFilter(img.px.data(), 4, 3, img.Stride(), &row, 0, bpp), S_OK);
    EXPECT_EQ(img.px, before);
    EXPECT_EQ(QkDibInterlaceFilter(img.px.data(), 4, 3, img.Stride(), &outside, 0, bpp), S_OK);
    EXPECT_EQ(QkDibInterlaceFilter(img.px.data(), 4, 3, img.Stride(), &empty, 0, bpp), S_OK);
    EXPECT_EQ(QkDibInterlaceFilter(img.px.data(), 0, 3, img.Stride(), nullptr, 0, bpp), S_OK);
    EXPECT_EQ(img.px, before);
  }
  FieldSurface img(4, 3, 4, 50);
  EXPECT_EQ(QkDibInterlaceFilter(img.px.data(), 2, 3, 16, nullptr, 0, 8), E_NOTIMPL);
  EXPECT_EQ(QkDibInterlaceFilter(nullptr, 4, 3, 16, nullptr, 0, 4), E_POINTER);
  EXPECT_EQ(img.px, FieldSurface(4, 3, 4, 50).px);
}

}  // namespace
