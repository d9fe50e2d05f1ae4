// The interlaced copy (kept and rebuilt rows by mode, edge rows, rectangles, conversion through the
// pixel exchange, bottom-up and top-down bitmaps, a frame tall enough to share out over threads) and
// the field merges by rows and by columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/filters/qkdibinterlace.h"

namespace {

// A bitmap of a pixel type with its own pixel buffer; rows addressed by image row (0 at the top).
// The header has room for the masks or colour table that follow it.
struct IlBitmap {
  alignas(8) BYTE hdr[sizeof(BITMAPINFOHEADER) + 1024] = {};
  std::vector<BYTE> px;
  IlBitmap(int type, LONG w, LONG height, BYTE fill = 0) {
    DWORD bytes = 0;
    EXPECT_EQ(QkVideo_InitBitmapInfo(H(), type, w, height, nullptr, 0, &bytes), S_OK);
    px.assign(bytes, fill);
  }
  BITMAPINFOHEADER* H() { return reinterpret_cast<BITMAPINFOHEADER*>(hdr); }
  INT32 Stride() { return INT32(qk::DibStride(H()->biBitCount, H()->biWidth)); }
  BYTE* Row(LONG y) { return qk::DibRow(H(), px.data(), Stride(), y); }
};

// Source image row r, pixel x: channel k holds 20 * r + 3 * x + k (bytes of type 28).
BYTE IlValue(LONG r, LONG x, int k) { return BYTE(20 * r + 3 * x + k); }

IlBitmap IlSource(LONG w, LONG h) {
  IlBitmap b(QKPT_BGRA8, w, h);
  for (LONG r = 0; r < h; ++r)
    for (LONG x = 0; x < w; ++x)
      for (int k = 0; k < 4; ++k) b.Row(r)[4 * x + k] = IlValue(r, x, k);
  return b;
}

TEST(DibCopyInterlace, KeepsOneFieldAndRebuildsTheOther) {
  // Per mode, for each image row of a 4-row frame: the two source rows it is the mean of.
  const struct {
    DWORD mode;
    int from[4][2];
  } cases[] = {
      {1, {{0, 0}, {0, 2}, {2, 2}, {2, 2}}},
      {0, {{1, 1}, {1, 1}, {1, 3}, {3, 3}}},
      {2, {{1, 1}, {0, 2}, {1, 3}, {2, 2}}},
      {0xFFFFFFFF, {{1, 1}, {0, 2}, {1, 3}, {2, 2}}},
  };
  const LONG w = 5;  // a group of four pixels and a single one
  IlBitmap src = IlSource(w, 4);
  for (bool topDown : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "mode " << c.mode << (topDown ? " top-down" : ""));
      IlBitmap dst(QKPT_BGRA8, w, topDown ? -4 : 4);
      ASSERT_EQ(QkDibCopyInterlace(dst.H(), dst.px.data(), nullptr, 0, src.H(), src.px.data(), nullptr, 0, c.mode, 0),
                S_OK);
      for (LONG r = 0; r < 4; ++r)
        for (LONG x = 0; x < w; ++x)
          for (int k = 0; k < 4; ++k)
            ASSERT_EQ(dst.Row(r)[4 * x + k], (IlValue(c.from[r][0], x, k) + IlValue(c.from[r][1], x, k)) >> 1)
                << "row " << r << " x " << x << " k " << k;
    }
  }
}

TEST(DibCopyInterlace, RectanglesCountParityInTheSourceImage) {
  IlBitmap src = IlSource(3, 6);
  {
    // Source rows 1..3 onto destination rows 0..2: mode 1 keeps image row 2 and rebuilds rows 1
    // and 3 from it alone (row 0 and row 4 lie outside the rectangle).
    IlBitmap dst(QKPT_BGRA8, 4, 5, 0xEE);
    const RECT s = {0, 1, 3, 4}, d = {1, 0, 4, 3};
    ASSERT_EQ(QkDibCopyInterlace(dst.H(), dst.px.data(), &d, 0, src.H(), src.px.data(), &s, 0, 1, 0), S_OK);
    for (LONG r = 0; r < 3; ++r)
      for (LONG x = 0; x < 3; ++x) EXPECT_EQ(dst.Row(r)[4 * (x + 1)], IlValue(2, x, 0)) << r << "," << x;
    for (LONG r = 0; r < 5; ++r) EXPECT_EQ(dst.Row(r)[0], 0xEE) << "column 0 untouched";
    EXPECT_EQ(dst.Row(3)[4], 0xEE);
  }
  {
    // A one-row rectangle to be rebuilt is its own mean; given in 1/16384 pixel.
    IlBitmap dst(QKPT_BGRA8, 3, 1);
    const RECT s = {0, 3 * 16384, 3 * 16384, 4 * 16384 + 100}, d = {0, 0, 3 * 16384, 16384};
    ASSERT_EQ(QkDibCopyInterlace(dst.H(), dst.px.data(), &d, 0, src.H(), src.px.data(), &s, 0, 1, 0x1000000), S_OK);
    EXPECT_EQ(dst.Row(0)[7], IlValue(3, 1, 3));
  }
}

TEST(DibCopyInterlace, ConvertsThroughTheExchange) {
  // 24-bit rows of 10, 13, 13 into 32-bit bytes and into 16-bit words, means taken in the
  // exchange's own working pixels: (10 + 13) >> 1 = 11 as bytes.
  IlBitmap src(QKPT_RGB24, 6, 3);
  for (LONG r = 0; r < 3; ++r) std::memset(src.Row(r), r == 0 ? 10 : 13, 18);
  IlBitmap dst32(QKPT_BGRA8, 6, 3), dst64(QKPT_RGBA16, 6, 3);
  auto word = [&](LONG r, LONG x, int k) {
    WORD v;
    std::memcpy(&v, dst64.Row(r) + 8 * x + 2 * k, 2);
    return v;
  };
  // Mode 0 keeps row 1; rows 0 and 2 take it twice.
  ASSERT_EQ(QkDibCopyInterlace(dst32.H(), dst32.px.data(), nullptr, 0, src.H(), src.px.data(), nullptr, 0, 0, 0), S_OK);
  ASSERT_EQ(QkDibCopyInterlace(dst64.H(), dst64.px.data(), nullptr, 0, src.H(), src.px.data(), nullptr, 0, 0, 0), S_OK);
  for (LONG x = 0; x < 6; ++x) {
    for (LONG r = 0; r < 3; ++r) {
      EXPECT_EQ(dst32.Row(r)[4 * x], 13) << r << "," << x;
      EXPECT_EQ(dst32.Row(r)[4 * x + 3], 255) << r << "," << x;
      EXPECT_EQ(word(r, x, 0), word(1, 0, 0)) << r << "," << x;
    }
    EXPECT_GT(word(1, x, 0), 13 * 256 - 1);
  }
  // Mode 1 keeps rows 0 and 2 and rebuilds row 1 from them.
  ASSERT_EQ(QkDibCopyInterlace(dst32.H(), dst32.px.data(), nullptr, 0, src.H(), src.px.data(), nullptr, 0, 1, 0), S_OK);
  ASSERT_EQ(QkDibCopyInterlace(dst64.H(), dst64.px.data(), nullptr, 0, src.H(), src.px.data(), nullptr, 0, 1, 0), S_OK);
  for (LONG x = 0; x < 6; ++x) {
    EXPECT_EQ(dst32.Row(0)[4 * x + 2], 10) << x;
    EXPECT_EQ(dst32.Row(1)[4 * x + 2], 11) << x;
    EXPECT_EQ(word(1, x, 2), (word(0, x, 2) + word(2, x, 2)) >> 1) << x;
    EXPECT_NE(word(0, x, 2), word(2, x, 2)) << x;
  }
}

TEST(DibCopyInterlace, TallFrameRowByRow) {
  // Large enough to be shared out over a team, with rows for every thread to take several.
  const LONG w = 64, h = 1025;
  IlBitmap src(QKPT_BGRA8, w, h);
  for (LONG r = 0; r < h; ++r)
    for (LONG i = 0; i < 4 * w; ++i) src.Row(r)[i] = BYTE(r * 7 + i);
  IlBitmap dst(QKPT_BGRA8, w, h);
  ASSERT_EQ(QkDibCopyInterlace(dst.H(), dst.px.data(), nullptr, 0, src.H(), src.px.data(), nullptr, 0, 1, 0), S_OK);
  for (LONG r = 0; r < h; ++r) {
    const LONG a = r % 2 == 0 ? r : r - 1, b = r % 2 == 0 ? r : (r + 1 < h ? r + 1 : r - 1);
    for (LONG i = 0; i < 4 * w; ++i)
      ASSERT_EQ(dst.Row(r)[i], (src.Row(a)[i] + src.Row(b)[i]) >> 1) << r << "/" << i;
  }
}

TEST(DibCopyInterlace, ResultCodes) {
  IlBitmap src = IlSource(4, 4), dst(QKPT_BGRA8, 4, 4, 0x55);
  const auto before = dst.px;
  const RECT three = {0, 0, 3, 4}, empty = {2, 2, 2, 4};
  EXPECT_EQ(QkDibCopyInterlace(dst.H(), dst.px.data(), &three, 0, src.H(), src.px.data(), nullptr, 0, 1, 0), E_NOTIMPL);
  EXPECT_EQ(QkDibCopyInterlace(dst.H(), dst.px.data(), nullptr, 0, src.H(), src.px.data(), &empty, 0, 1, 0), S_OK);
  EXPECT_EQ(QkDibCopyInterlace(dst.H(), dst.px.data(), &empty, 0, src.H(), src.px.data(), nullptr, 0, 1, 0), S_OK);
  BITMAPINFOHEADER odd = *src.H();
  odd.biBitCount = 7;
  EXPECT_EQ(QkDibCopyInterlace(dst.H(), dst.px.data(), nullptr, 0, &odd, src.px.data(), nullptr, 0, 1, 0), E_NOTIMPL);
  EXPECT_EQ(QkDibCopyInterlace(&odd, dst.px.data(), nullptr, 0, src.H(), src.px.data(), nullptr, 0, 1, 0), E_NOTIMPL);
  EXPECT_EQ(QkDibCopyInterlace(nullptr, dst.px.data(), nullptr, 0, src.H(), src.px.data(), nullptr, 0, 1, 0),
            E_POINTER);
  // A palette destination without colours has no quantizer.
  IlBitmap pal(QKPT_PAL8, 4, 4);
  pal.H()->biClrUsed = 0;
  EXPECT_TRUE(FAILED(QkDibCopyInterlace(pal.H(), pal.px.data(), nullptr, 0, src.H(), src.px.data(), nullptr, 0, 1, 0)));
  EXPECT_EQ(dst.px, before);
}

TEST(DibMergeFields, CopiesTheRowsOfOneField) {
  // Image rows copied, per height and field.
  const struct {
    LONG h;
    DWORD field;
    std::vector<LONG> rows;
  } cases[] = {
      {5, 1, {0, 2, 4}}, {5, 0, {1, 3}}, {4, 1, {0, 2}}, {4, 0, {1, 3}}, {5, 9, {0, 2, 4}}, {4, 9, {1, 3}}, {1, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << " rows, field " << c.field);
    IlBitmap src(QKPT_BGRA8, 3, c.h, 0xAB), dst(QKPT_BGRA8DEEP, 3, c.h, 0);
    ASSERT_EQ(QkDibMergeFields(dst.H(), dst.px.data(), 0, src.H(), src.px.data(), 0, c.field), S_OK);
    for (LONG r = 0; r < c.h; ++r) {
      const bool copied = std::find(c.rows.begin(), c.rows.end(), r) != c.rows.end();
      for (int i = 0; i < 12; ++i) ASSERT_EQ(dst.Row(r)[i], copied ? 0xAB : 0) << r << "/" << i;
    }
  }
  // Sub-byte pixels: the row's last, partial byte comes along.
  IlBitmap src1(QKPT_PAL1, 3, 2, 0xFF), dst1(QKPT_PAL1, 3, 2, 0);
  ASSERT_EQ(QkDibMergeFields(dst1.H(), dst1.px.data(), 0, src1.H(), src1.px.data(), 0, 1), S_OK);
  EXPECT_EQ(dst1.Row(0)[0] & 0xE0, 0xE0);

  IlBitmap a24(QKPT_RGB24, 3, 4), a32(QKPT_BGRA8, 3, 4), b32(QKPT_BGRA8, 4, 4), c32(QKPT_BGRA8, 3, 5);
  EXPECT_EQ(QkDibMergeFields(a32.H(), a32.px.data(), 0, a24.H(), a24.px.data(), 0, 1), E_NOTIMPL);
  EXPECT_EQ(QkDibMergeFields(a32.H(), a32.px.data(), 0, b32.H(), b32.px.data(), 0, 1), E_NOTIMPL);
  EXPECT_EQ(QkDibMergeFields(a32.H(), a32.px.data(), 0, c32.H(), c32.px.data(), 0, 1), E_NOTIMPL);
  EXPECT_EQ(QkDibMergeFields(a32.H(), a32.px.data(), 0, nullptr, nullptr, 0, 1), E_POINTER);
}

TEST(DibMergeFieldsRotated, CopiesTheColumnsOfOneField) {
  const struct {
    int type;
    LONG w;
    DWORD field;
    std::vector<LONG> cols;
  } cases[] = {
      {QKPT_BGRA8, 4, 0, {0, 2}},       {QKPT_BGRA8, 4, 1, {1, 3}},    {QKPT_BGRA8, 5, 0, {1, 3}},
      {QKPT_BGRA8, 5, 1, {0, 2, 4}},    {QKPT_RGBAFLOAT, 3, 0, {1}},  {QKPT_RGB10A2, 4, 7, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ", width " << c.w << ", field " << c.field);
    IlBitmap src(c.type, c.w, 2, 0xCD), dst(c.type, c.w, 2, 0);
    const int unit = c.type == QKPT_RGBAFLOAT ? 16 : 4;
    ASSERT_EQ(QkDibMergeFieldsRotated(dst.H(), dst.px.data(), 0, src.H(), src.px.data(), 0, c.field), S_OK);
    for (LONG r = 0; r < 2; ++r)
      for (LONG x = 0; x < c.w; ++x) {
        const bool copied = std::find(c.cols.begin(), c.cols.end(), x) != c.cols.end();
        for (int i = 0; i < unit; ++i) ASSERT_EQ(dst.Row(r)[x * unit + i], copied ? 0xCD : 0) << r << "," << x;
      }
  }
  IlBitmap a(QKPT_RGB24, 4, 2), b(QKPT_RGB24, 4, 2), c(QKPT_RGBA16, 4, 2), d(QKPT_RGBA16, 4, 2);
  EXPECT_EQ(QkDibMergeFieldsRotated(a.H(), a.px.data(), 0, b.H(), b.px.data(), 0, 0), E_NOTIMPL);
  EXPECT_EQ(QkDibMergeFieldsRotated(c.H(), c.px.data(), 0, d.H(), d.px.data(), 0, 0), E_NOTIMPL);
}

}  // namespace
