// Quarter and half turns (against libyuv's ARGBRotate for 4-byte pixels, by composition for the
// other sizes, the SSE2 and plain paths alike) and the bi-level dither.
#include <gtest/gtest.h>
#include <libyuv/rotate_argb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/filters/qkdibturn.h"

namespace {

// An image of w x h pixels of biBitCount bits with a stride passed as given (0: computed), its
// first pixel 16-byte aligned or 4 bytes past an aligned address. Bytes beyond the rows are
// filled too, so that writes into the row padding show.
struct TurnImage {
  BITMAPINFOHEADER h{};
  std::vector<BYTE> store;
  // Points into store, so a copied TurnImage would still address the storage of the one it was
  // copied from. The tests build each image in place.
  BYTE* bits = nullptr;
  INT32 passedStride = 0;
  ptrdiff_t stride = 0;

  TurnImage(LONG w, LONG height, int bitCount, bool aligned, unsigned seed) {
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biWidth = w;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = WORD(bitCount);
    const ptrdiff_t computed = (ptrdiff_t(bitCount) * w + 31) / 32 * 4;
    // Rows first round up to 4 bytes, then to 16 for aligned images. For 7 pixels of 24 bits: (168
    // + 31) / 32 * 4 = 24, then 32. Misaligned images pass 0, which leaves the stride to the
    // function under test.
    passedStride = aligned ? INT32((computed + 15) & ~ptrdiff_t(15)) : 0;
    stride = aligned ? passedStride : computed;
    const LONG rows = height < 0 ? -height : height;
    // The first pixel lies at most 15 + 4 = 19 bytes into the store. Of the 64 spare bytes at
    // least 45 therefore follow the last row.
    store.resize(size_t(stride) * rows + 64);
    const uintptr_t base = reinterpret_cast<uintptr_t>(store.data());
    // An address with remainder 8 needs 8 more bytes to be aligned. The outer % 16 turns the 16
    // that remainder 0 would give into 0.
    bits = store.data() + ((16 - base % 16) % 16) + (aligned ? 0 : 4);
    std::mt19937 pad(seed + 1000), rng(seed);
    // This must run before the pixel loop, which overwrites only the row bytes and leaves this
    // second random sequence in the padding and the tail.
    for (BYTE& b : store) b = BYTE(pad());
    // The pixels depend on the seed alone, not on the layout.
    for (LONG y = 0; y < rows; ++y)
      for (ptrdiff_t i = 0; i < ptrdiff_t(bitCount) * w / 8; ++i) bits[y * stride + i] = BYTE(rng());
  }
  // Runs from the first pixel to 32 bytes before the end of the store, so the result covers row
  // padding and at least 13 bytes after the last row.
  std::vector<BYTE> Bytes() const { return std::vector<BYTE>(bits, bits + (store.data() + store.size() - bits - 32)); }
};

TEST(DibRotate, FourBytePixelsMatchLibyuvOnBothPaths) {
  // Odd sizes; 203 x 45 spans three 96-column groups and leaves columns and rows beyond the 4 x 4
  // blocks.
  const struct {
    LONG w, h;
  } sizes[] = {{1, 1}, {3, 5}, {37, 23}, {203, 45}};
  // 203 is 96 + 96 + 11 and 45 is 11 * 4 + 1, so the largest size leaves a partial group and a
  // partial block in each direction.
  for (const auto& s : sizes) {
    for (bool aligned : {true, false}) {
      SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << (aligned ? " aligned" : " misaligned"));
      TurnImage src(s.w, s.h, 32, aligned, 1);
      // 7 checks that every nonzero value selects the same direction as 1.
      for (DWORD clockwise : {0u, 1u, 7u}) {
        // Both destinations have swapped dimensions and start from the same seed. libyuv writes
        // pixels only, so a stray write into our padding makes the full comparison fail. Building
        // them anew for each direction keeps an earlier result from passing for the current one.
        TurnImage ours(s.h, s.w, 32, aligned, 2), peer(s.h, s.w, 32, aligned, 2);
        ASSERT_EQ(QkDibRotate90(&ours.h, ours.bits, ours.passedStride, &src.h, src.bits, src.passedStride, clockwise),
                  S_OK);
        // A positive biHeight means that memory row 0 is the bottom of the picture, while libyuv
        // takes it as the top. A clockwise turn of the picture is therefore counterclockwise for
        // libyuv, kRotate270.
        ASSERT_EQ(libyuv::ARGBRotate(src.bits, int(src.stride), peer.bits, int(peer.stride), s.w, s.h,
                                     clockwise ? libyuv::kRotate270 : libyuv::kRotate90),
                  0);
        EXPECT_TRUE(ours.Bytes() == peer.Bytes()) << "clockwise " << clockwise;
      }
      TurnImage ours(s.w, s.h, 32, aligned, 3), peer(s.w, s.h, 32, aligned, 3);
      ASSERT_EQ(QkDibRotate180(&ours.h, ours.bits, ours.passedStride, &src.h, src.bits, src.passedStride), S_OK);
      ASSERT_EQ(libyuv::ARGBRotate(src.bits, int(src.stride), peer.bits, int(peer.stride), s.w, s.h, libyuv::kRotate180),
                0);
      EXPECT_TRUE(ours.Bytes() == peer.Bytes()) << "half turn";
    }
  }
}

// libyuv's ARGBRotate covers 4-byte pixels only, so the other sizes are checked by a two-pixel
// turn that fixes the direction and by identities between turns that hold for any pixel size.
TEST(DibRotate, EveryPixelSizeTurnsTheSameWayOnBothPaths) {
  for (int bitCount : {16, 24, 32, 128}) {
    SCOPED_TRACE(bitCount);
    const int n = bitCount / 8;
    // Two pixels A B in a row: clockwise 0 puts A in row 0, clockwise 1 puts B there.
    TurnImage ab(2, 1, bitCount, false, 4), col(1, 2, bitCount, false, 5);
    for (DWORD clockwise : {0u, 1u}) {
      // Stride 0 goes with the misaligned layout, whose rows have the computed length. One 24-bit
      // pixel takes 3 bytes in a 4-byte row, so the second pixel of the column is found at
      // col.stride, not at n.
      ASSERT_EQ(QkDibRotate90(&col.h, col.bits, 0, &ab.h, ab.bits, 0, clockwise), S_OK);
      const BYTE* a = ab.bits;
      const BYTE* b = ab.bits + n;
      EXPECT_EQ(std::memcmp(col.bits, clockwise ? b : a, n), 0) << clockwise;
      EXPECT_EQ(std::memcmp(col.bits + col.stride, clockwise ? a : b, n), 0) << clockwise;
    }
    // 13 rows: one group of eight 16-byte rows and a remainder; 97 columns: blocks and a remainder.
    const LONG w = 97, h = 13;
    // Indexed by the bool aligned: entry 0 holds the misaligned result and entry 1 the aligned
    // one.
    std::vector<BYTE> turned[2];
    for (bool aligned : {true, false}) {
      SCOPED_TRACE(aligned ? "aligned" : "misaligned");
      TurnImage src(w, h, bitCount, aligned, 6), quarter(h, w, bitCount, aligned, 7), back(w, h, bitCount, aligned, 8),
          twice(w, h, bitCount, aligned, 9), half(w, h, bitCount, aligned, 9);
      ASSERT_EQ(QkDibRotate90(&quarter.h, quarter.bits, quarter.passedStride, &src.h, src.bits, src.passedStride, 0),
                S_OK);
      // The opposite quarter turn must restore the source. Back starts from its own seed, so
      // pixels left unwritten do not pass for restored ones.
      ASSERT_EQ(QkDibRotate90(&back.h, back.bits, back.passedStride, &quarter.h, quarter.bits, quarter.passedStride, 1),
                S_OK);
      // A second quarter turn in the same direction must equal the half turn made directly from
      // the source.
      ASSERT_EQ(QkDibRotate90(&twice.h, twice.bits, twice.passedStride, &quarter.h, quarter.bits, quarter.passedStride,
                              0),
                S_OK);
      ASSERT_EQ(QkDibRotate180(&half.h, half.bits, half.passedStride, &src.h, src.bits, src.passedStride), S_OK);
      for (LONG y = 0; y < h; ++y) {
        // Only pixel bytes are compared, since src and back have different padding. At 24 bits a
        // row holds 97 * 3 = 291 bytes in a stride of 292 or 304.
        ASSERT_EQ(std::memcmp(back.bits + y * back.stride, src.bits + y * src.stride, size_t(w) * n), 0) << y;
        ASSERT_EQ(std::memcmp(twice.bits + y * twice.stride, half.bits + y * half.stride, size_t(w) * n), 0) << y;
      }
      std::vector<BYTE>& t = turned[aligned];
      // The turned image has w rows of h pixels. They are packed without padding because the two
      // layouts differ in stride, for example 40 and 48 bytes for 13 pixels of 24 bits.
      for (LONG y = 0; y < w; ++y)
        t.insert(t.end(), quarter.bits + y * quarter.stride, quarter.bits + y * quarter.stride + size_t(h) * n);
    }
    EXPECT_TRUE(turned[0] == turned[1]);
  }
}

TEST(DibRotate, HalfTurnInPlaceMatchesTheCopyingTurn) {
  // Rows of 64 bytes, aligned, take the SSE2 exchange; the others the plain one. Odd heights
  // reverse the middle row.
  const struct {
    LONG w, h;
    int bitCount;
    bool aligned;
  } cases[] = {{16, 5, 32, true}, {32, 4, 32, true}, {4, 7, 128, true}, {16, 5, 32, false},
               {7, 5, 24, true},  {9, 3, 16, false}, {3, 3, 128, false}, {5, 1, 32, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bits " << c.bitCount << " aligned " << c.aligned);
    TurnImage img(c.w, c.h, c.bitCount, c.aligned, 10), want(c.w, c.h, c.bitCount, c.aligned, 11);
    const std::vector<BYTE> original = img.Bytes();
    // The copying turn has to come first, because the turn in place overwrites its source.
    ASSERT_EQ(QkDibRotate180(&want.h, want.bits, want.passedStride, &img.h, img.bits, img.passedStride), S_OK);
    ASSERT_EQ(QkDibRotate180InPlace(&img.h, img.bits, img.passedStride), S_OK);
    const size_t rowBytes = size_t(c.w) * c.bitCount / 8;
    for (LONG y = 0; y < c.h; ++y)
      ASSERT_EQ(std::memcmp(img.bits + y * img.stride, want.bits + y * want.stride, rowBytes), 0) << y;
    // A half turn is its own inverse, so a second one must bring back the whole snapshot,
    // including padding and tail.
    ASSERT_EQ(QkDibRotate180InPlace(&img.h, img.bits, img.passedStride), S_OK);
    EXPECT_TRUE(img.Bytes() == original);
  }
}

TEST(DibRotate, RefusesMismatchedHeadersAndPixelSizesWithoutWriting) {
  const struct {
    const char* what;
    LONG srcW, srcH;
    int srcBits;
    LONG dstW, dstH;
    int dstBits;
    // The shape is judged before the pixel size. At 8 bits, 3 x 5 into 5 x 3 fits a quarter turn
    // and gets E_NOTIMPL, but the half turn already fails on the dimensions with E_INVALIDARG. The
    // square 4-bit case fits both shapes, so both report the pixel size.
    HRESULT quarter, half;
  } cases[] = {
      {"bit counts differ", 3, 5, 32, 5, 3, 24, E_INVALIDARG, E_INVALIDARG},
      {"8-bit palettized", 3, 5, 8, 5, 3, 8, E_NOTIMPL, E_INVALIDARG},
      {"64-bit", 3, 5, 64, 5, 3, 64, E_NOTIMPL, E_INVALIDARG},
      {"48-bit", 3, 5, 48, 3, 5, 48, E_INVALIDARG, E_NOTIMPL},
      {"4-bit", 4, 4, 4, 4, 4, 4, E_NOTIMPL, E_NOTIMPL},
      {"quarter turn into the same size", 3, 5, 32, 3, 5, 32, E_INVALIDARG, S_OK},
      {"one dimension swapped", 3, 5, 32, 5, 5, 32, E_INVALIDARG, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TurnImage src(c.srcW, c.srcH, c.srcBits, true, 12), dst(c.dstW, c.dstH, c.dstBits, true, 13);
    const std::vector<BYTE> before = dst.Bytes();
    EXPECT_EQ(QkDibRotate90(&dst.h, dst.bits, 0, &src.h, src.bits, 0, 0), c.quarter);
    // A half turn into the same size succeeds and would write to dst, which would spoil the
    // comparison with before.
    if (c.half != S_OK) {
      EXPECT_EQ(QkDibRotate180(&dst.h, dst.bits, 0, &src.h, src.bits, 0), c.half);
    }
    EXPECT_TRUE(dst.Bytes() == before);
  }
  TurnImage img(4, 3, 8, true, 14);
  EXPECT_EQ(QkDibRotate180InPlace(&img.h, img.bits, 0), E_NOTIMPL);
  // Only the header changes; the buffer still holds 8-bit rows. The refusal has to follow from the
  // header alone.
  img.h.biBitCount = 64;
  EXPECT_EQ(QkDibRotate180InPlace(&img.h, img.bits, 0), E_NOTIMPL);
  // These shapes suit a quarter turn, so the null pointer is the only thing wrong in the first
  // call.
  TurnImage a(3, 5, 32, true, 15), b(5, 3, 32, true, 16);
  EXPECT_EQ(QkDibRotate90(&b.h, nullptr, 0, &a.h, a.bits, 0, 0), E_POINTER);
  EXPECT_EQ(QkDibRotate180(&a.h, a.bits, 0, nullptr, a.bits, 0), E_POINTER);
  EXPECT_EQ(QkDibRotate180InPlace(&a.h, nullptr, 0), E_POINTER);
  // An empty source is nothing to do.
  TurnImage none(0, 5, 32, true, 17), noneT(5, 0, 32, true, 17);
  EXPECT_EQ(QkDibRotate90(&noneT.h, noneT.bits, 0, &none.h, none.bits, 0, 1), S_OK);
}

// ---- bi-level dither ----

constexpr BYTE kDitherUntouched = 0x5A;

// A 4-byte-pixel raw operand whose pixels all start as kDitherUntouched.
struct DitherSurface {
  LONG w, h;
  std::vector<BYTE> px;
  RECT bounds;
  DitherSurface(LONG width, LONG height) : w(width), h(height), px(size_t(width) * height * 4, kDitherUntouched) {
    bounds = {0, 0, width, height};
  }
  // Rows are packed, so in a surface 6 wide pixel (1, 1) starts at byte (6 + 1) * 4 = 28. The
  // position is not checked against the size.
  BYTE* At(LONG x, LONG y) { return &px[(size_t(y) * w + x) * 4]; }
  INT32 Stride() const { return INT32(w * 4); }
};

// 'W' white (all bytes 255), 'B' black (all 0), '.' untouched.
std::string DitherPicture(DitherSurface& s) {
  std::string out;
  for (LONG y = 0; y < s.h; ++y) {
    for (LONG x = 0; x < s.w; ++x) {
      const BYTE* p = s.At(x, y);
      // All four bytes must agree, the fourth included. A mixed pixel becomes '?', which no
      // expected picture contains.
      const bool same = p[0] == p[1] && p[1] == p[2] && p[2] == p[3];
      out += !same ? '?' : p[0] == 255 ? 'W' : p[0] == 0 ? 'B' : p[0] == kDitherUntouched ? '.' : '?';
    }
    out += '/';
  }
  return out;
}

TEST(DibBiLevelDither, DiffusesTheErrorAndLeavesTheBorderColumnsAndLastRow) {
  const struct {
    const char* what;
    BYTE blue, green, red;
    const char* want;  // the 6 x 5 destination, region (1, 1)-(5, 4)
  } cases[] = {
      // Grey (139 + 140 + 142) / 3 = 140: white (error -115, 7/16 of it to the right: 90, black),
      // then below 119 + 2 = 121 (black) and 159 + 52 = 211 (white).
      {"grey 140", 139, 140, 142, "....../..WB../..BW../....../....../"},
      // The threshold is 127: 127 starts white, 126 ((126 + 126 + 127) / 3) black.
      {"grey 127", 127, 127, 127, "....../..WB../..BW../....../....../"},
      {"grey 126", 126, 126, 127, "....../..BW../..WB../....../....../"},
      {"white", 255, 255, 255, "....../..WW../..WW../....../....../"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DitherSurface src(4, 3), dst(6, 5);
    for (LONG y = 0; y < 3; ++y)
      for (LONG x = 0; x < 4; ++x) {
        BYTE* p = src.At(x, y);
        // The bytes are stored in the order blue, green, red. The 9 in the fourth byte would show
        // as '?' if it were copied to the destination.
        p[0] = c.blue, p[1] = c.green, p[2] = c.red, p[3] = 9;
      }
    // Right and bottom are exclusive: columns 1 to 4 and rows 1 to 3. Without both border columns
    // and the last row, only columns 2 and 3 of rows 1 and 2 are written.
    const RECT dstRect = {1, 1, 5, 4};
    ASSERT_EQ(QkDibBiLevelDither(dst.px.data(), &dst.bounds, dst.Stride(), &dstRect, src.px.data(), &src.bounds,
                                 src.Stride(), nullptr, 4),
              S_OK);
    // For grey 126 the first pixel turns black with error 126, and 7/16 of that, 55, lifts its
    // right neighbour to 181, which is white. White input has no error to pass on, so it stays
    // white throughout.
    EXPECT_EQ(DitherPicture(dst), c.want);
  }
}

TEST(DibBiLevelDither, WritesNothingWithoutInteriorPixelsOrForOtherPixelSizes) {
  const struct {
    const char* what;
    RECT rect;
    INT32 bytesPerPixel;
    HRESULT want;
  } cases[] = {
      {"width 2", {0, 0, 2, 3}, 4, S_OK},
      {"height 1", {0, 0, 4, 1}, 4, S_OK},
      {"empty", {2, 2, 2, 3}, 4, S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DitherSurface src(4, 3), dst(4, 3);
    // 200 lies above the threshold, so a dithered pixel would show, and a plain copy would appear
    // as '?'.
    std::fill(src.px.begin(), src.px.end(), 200);
    EXPECT_EQ(QkDibBiLevelDither(dst.px.data(), &dst.bounds, dst.Stride(), &c.rect, src.px.data(), &src.bounds,
                                 src.Stride(), &c.rect, c.bytesPerPixel),
              c.want);
    EXPECT_EQ(DitherPicture(dst), "..../..../..../");
  }
  {
    // Three 16-byte pixels a row: prepared, but not dithered.
    DitherSurface src(12, 3), dst(12, 3);
    std::fill(src.px.begin(), src.px.end(), 200);
    // Bounds count pixels of the size passed to the call. The 12 four-byte cells of a row are 48
    // bytes, or three 16-byte pixels, so the surfaces' own bounds would be four times too wide.
    const RECT bounds = {0, 0, 3, 3};
    EXPECT_EQ(QkDibBiLevelDither(dst.px.data(), &bounds, dst.Stride(), nullptr, src.px.data(), &bounds, src.Stride(),
                                 nullptr, 16),
              S_OK);
    EXPECT_EQ(DitherPicture(dst).find_first_not_of("./"), std::string::npos);
  }
  DitherSurface src(4, 3), dst(4, 3);
  // Both rectangles lie within their surfaces, so their different widths are the only ground for
  // refusal.
  const RECT a = {0, 0, 3, 3}, b = {0, 0, 4, 3};
  EXPECT_EQ(QkDibBiLevelDither(dst.px.data(), &dst.bounds, dst.Stride(), &a, src.px.data(), &src.bounds, src.Stride(),
                               &b, 4),
            E_INVALIDARG);
  EXPECT_EQ(QkDibBiLevelDither(dst.px.data(), nullptr, dst.Stride(), &a, src.px.data(), &src.bounds, src.Stride(), &a,
                               4),
            E_POINTER);
}

}  // namespace
