// Direct 4:2:0 decoders into BGRA: the SSE2 row functions against the plain ones byte for byte,
// the size rules with a canary-filled destination, the row pairing of interlaced frames with
// marker chroma rows, the reduced sizes against box means of the full-size decode, and the colour
// against libyuv through the studio-to-full range mapping.

#include "image/yuv/qkyuv420.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Written pixels are recognised by an alpha byte of 255, so the canary has to differ from 255;
// 0xC3 is 195.
constexpr BYTE kCanary = 0xC3;

// Three planes with padded pitches, room for frames up to maxW x maxH.
struct I420Planes {
  // The pitches must stay declared before the vectors, and u before v: members initialise in
  // declaration order, the vectors are sized from the pitches, and v copies the size of u.
  int yPitch, cPitch;
  std::vector<BYTE> y, u, v;
  // Widths and heights here are capacities; a test may decode any smaller frame from the same
  // planes. Chroma gets one row beyond maxH / 2, which leaves room for the last row of an odd
  // height. The padding bytes are filled with random values too, so they differ from a constant
  // filler.
  I420Planes(int maxW, int maxH, uint32_t seed, int lo = 0, int hi = 255)
      : yPitch(maxW + 5), cPitch(maxW / 2 + 7), y(size_t(yPitch) * maxH), u(size_t(cPitch) * (maxH / 2 + 1)),
        v(u.size()) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    for (auto* p : {&y, &u, &v})
      for (BYTE& b : *p) b = BYTE(d(rng));
  }
};

// A destination of rows x rowBytes with a canary margin; picture row 0 first in memory, or last
// (bottomUp, negative stride).
struct Dest {
  int rows, rowBytes, pitch;
  std::vector<BYTE> buf;
  // A row count of zero or less still allocates one row, so the data pointer stays usable. The 12
  // bytes after each row and the 64 at the end hold canaries that no decoder should change.
  Dest(int rows_, int pixels) : rows(rows_), rowBytes(4 * pixels), pitch(4 * pixels + 12) {
    buf.assign(size_t(pitch) * (rows > 0 ? rows : 1) + 64, kCanary);
  }
  // For bottom-up output the pointer starts at the last of the buffer's rows, not at the last row
  // of the picture. A reduced picture therefore fills the end of the buffer: 3 rows in a Dest of 6
  // land in memory rows 5, 4 and 3.
  BYTE* At(bool bottomUp) { return bottomUp ? buf.data() + size_t(pitch) * (rows - 1) : buf.data(); }
  INT_PTR Stride(bool bottomUp) const { return bottomUp ? -pitch : pitch; }
  bool Untouched() const {
    for (BYTE b : buf)
      if (b != kCanary) return false;
    return true;
  }
  // r counts rows in memory from the start of the buffer. After a bottom-up decode, picture row r
  // is found at rows - 1 - r.
  const BYTE* Pixel(int x, int r) const { return buf.data() + size_t(r) * pitch + 4 * x; }
};

using ExportFn = HRESULT (*)(int, int, BYTE*, INT_PTR, const BYTE*, INT_PTR, const BYTE*, INT_PTR, const BYTE*,
                             INT_PTR, int, DWORD);

HRESULT Decode(ExportFn fn, const I420Planes& p, int w, int h, Dest& d, int fieldOrder, DWORD cs = 515,
            bool bottomUp = false) {
  return fn(w, h, d.At(bottomUp), d.Stride(bottomUp), p.y.data(), p.yPitch, p.u.data(), p.cPitch, p.v.data(),
            p.cPitch, fieldOrder, cs);
}

// The row functions take a colour matrix where the exported decoders take the colour space number,
// so the matrix for 515 is looked up here for the same frame size.
HRESULT RunRow(qk::YUV420RowFn fn, const I420Planes& p, int w, int h, Dest& d, int fieldOrder, bool bottomUp) {
  return fn(w, h, d.At(bottomUp), d.Stride(bottomUp), p.y.data(), p.yPitch, p.u.data(), p.cPitch, p.v.data(),
            p.cPitch, fieldOrder, QkYUV_GetColorMatrixEx(515, w, h));
}

// The BGRA pixel of a uniform frame of luma y, Cb u and Cr v at full size.
std::array<BYTE, 4> Uniform(int y, int u, int v, DWORD cs = 515) {
  // One chroma sample covers the 2 x 2 frame, so its four pixels share the same input and the
  // first one stands for the frame.
  const BYTE yy[4] = {BYTE(y), BYTE(y), BYTE(y), BYTE(y)}, uu = BYTE(u), vv = BYTE(v);
  BYTE out[16];
  // EXPECT is required here: the ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(QkYUV420ToRGBA(2, 2, out, 8, yy, 2, &uu, 1, &vv, 1, 0, cs), S_OK);
  return {out[0], out[1], out[2], out[3]};
}

TEST(YUV420Decode, Sse2RowsWriteThePlainRowsBytes) {
  const qk::YUV420Rows& plain = qk::YUV420PlainRows();
  const qk::YUV420Rows& sse2 = qk::YUV420Sse2Rows();
  // Both arrays list the sizes in the same order, because index f must pick the same reduction
  // from each. Index 0 is full size and index 4 the blended quarter, and the loop below treats
  // those two specially.
  const qk::YUV420RowFn pf[5] = {plain.full, plain.halfHorz, plain.halfBlend, plain.quarterHorzHalfVert,
                                 plain.quarterBlend};
  const qk::YUV420RowFn sf[5] = {sse2.full, sse2.halfHorz, sse2.halfBlend, sse2.quarterHorzHalfVert,
                                 sse2.quarterBlend};
  // Large enough for the biggest frame of the loops, 66 x 12. Widths run through each value from 1
  // to 66 so that the vector loops meet many different leftover pixel counts.
  const I420Planes planes(72, 14, 7);
  int compared = 0;
  bool bottomUp = false;
  for (int f = 0; f < 5; ++f) {
    for (int w = 1; w <= 66; ++w) {
      for (int h : {1, 2, 3, 4, 6, 7, 8, 10, 12}) {
        for (int fieldOrder : {0, 2}) {
          SCOPED_TRACE(testing::Message() << "row function " << f << ", " << w << " x " << h << ", field order "
                                          << fieldOrder << (bottomUp ? ", bottom-up" : ""));
          // The flip comes before any continue, so it happens once per run. With two field orders
          // per height, order 0 runs bottom-up and order 2 top-down.
          bottomUp = !bottomUp;
          Dest a(h, w), b(h, w);
          const HRESULT ra = RunRow(pf[f], planes, w, h, a, fieldOrder, bottomUp);
          const HRESULT rb = RunRow(sf[f], planes, w, h, b, fieldOrder, bottomUp);
          // Or-ing the sizes leaves bit 0 set when either one is odd, so 9 x 8 and 8 x 9 both take
          // this branch.
          if (f == 4 && ((w | h) & 1)) {
            // The plain quarter-size function takes any size; its SSE2 twin refuses odd ones.
            EXPECT_EQ(ra, S_OK);
            EXPECT_EQ(rb, E_INVALIDARG);
            EXPECT_TRUE(b.Untouched());
            continue;
          }
          ASSERT_EQ(ra, rb);
          if (ra != S_OK) {
            EXPECT_TRUE(a.Untouched());
            EXPECT_TRUE(b.Untouched());
            continue;
          }
          // Whole buffers are compared, row padding and tail included, so a stray write by just
          // one of the two functions fails as well.
          ASSERT_EQ(a.buf, b.buf);
          // Only runs that wrote something count. Sizes too small to yield an output pixel, or
          // refused by both functions, add nothing.
          compared += !a.Untouched();
          if (f == 0) {
            // The full size the decoders run (the row kernels of the processor's vector level).
            Dest c(h, w);
            ASSERT_EQ(RunRow(qk::YUV420SelectedRows().full, planes, w, h, c, fieldOrder, bottomUp), S_OK);
            ASSERT_EQ(a.buf, c.buf);
          }
        }
      }
    }
  }
  // Guards against a loop that passes because nearly all runs were refused or empty; the loops
  // make 5 x 66 x 9 x 2 = 5940 runs.
  EXPECT_GT(compared, 1000);
  // The decoders run the SSE2 functions on this processor below full size.
  EXPECT_EQ(qk::YUV420SelectedRows().quarterBlend, sse2.quarterBlend);
}

TEST(YUV420Decode, SizeRules) {
  const I420Planes planes(16, 16, 3);
  struct Case {
    ExportFn fn;
    int w, h, fieldOrder;
    HRESULT result;
    // The rectangle that must be written; 0 x 0 for refused calls means that the destination has
    // to stay untouched.
    int outW, outH;
  };
  // Output sizes round down: a quarter of 10 x 10 is 2 x 2, and a quarter of 12 x 6 is 3 x 1. With
  // fields, 8 x 6 at half size is refused because a field has 3 rows, while 8 x 8 has fields of 4
  // rows and gives 4 x 4. An empty frame succeeds and writes nothing.
  const Case cases[] = {
      {QkYUV420ToRGBA, 7, 6, 0, E_INVALIDARG, 0, 0},
      {QkYUV420ToRGBA, 6, 7, 0, E_INVALIDARG, 0, 0},
      {QkYUV420ToRGBA, -2, 4, 0, E_INVALIDARG, 0, 0},
      {QkYUV420ToRGBA, 4, -2, 0, E_INVALIDARG, 0, 0},
      {QkYUV420ToRGBA, 0, 0, 0, S_OK, 0, 0},
      {QkYUV420ToRGBA, 6, 4, 0, S_OK, 6, 4},
      {QkYUV420ToRGBA_HalfHorz, 10, 5, 1, E_INVALIDARG, 0, 0},
      {QkYUV420ToRGBA_HalfHorz, 10, 6, 1, S_OK, 5, 6},
      {QkYUV420ToRGBA_Half_BlendFields, 9, 6, 0, E_INVALIDARG, 0, 0},
      {QkYUV420ToRGBA_Half_BlendFields, 10, 6, 2, S_OK, 5, 3},
      {QkYUV420ToRGBA_QuarterHorz_HalfVert_BlendFields, 6, 4, 0, E_INVALIDARG, 0, 0},
      {QkYUV420ToRGBA_QuarterHorz_HalfVert_BlendFields, 12, 4, 0, S_OK, 3, 2},
      {QkYUV420ToRGBA_Quarter_BlendFields, 10, 10, 0, S_OK, 2, 2},
      {QkYUV420ToRGBA_Quarter_BlendFields, 9, 9, 0, E_INVALIDARG, 0, 0},  // the SSE2 function
      {QkYUV420ToRGBA_Quarter_BlendFields, -4, 8, 0, E_INVALIDARG, 0, 0},
      // An interlaced frame's first field has half the height, which must be even.
      {QkYUV420ToRGBA_Half, 8, 6, 1, E_INVALIDARG, 0, 0},
      {QkYUV420ToRGBA_Half, 8, 6, 0, S_OK, 4, 3},
      {QkYUV420ToRGBA_Half, 8, 8, 2, S_OK, 4, 4},
      {QkYUV420ToRGBA_Quarter, 8, 6, 2, E_INVALIDARG, 0, 0},
      {QkYUV420ToRGBA_Quarter, 8, 8, 1, S_OK, 2, 2},
      {QkYUV420ToRGBA_Quarter, 12, 6, 0, S_OK, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases) << ": " << c.w << " x " << c.h);
    Dest d(16, 16);
    ASSERT_EQ(Decode(c.fn, planes, c.w, c.h, d, c.fieldOrder), c.result);
    // Exactly the output rectangle is written.
    for (int r = 0; r < 16; ++r)
      for (int x = 0; x < 16; ++x) {
        const bool inside = x < c.outW && r < c.outH;
        ASSERT_EQ(d.Pixel(x, r)[3] == 255, inside) << x << ", " << r;
        // Blue is checked besides alpha, so a write that leaves the alpha byte alone is noticed
        // too.
        if (!inside) {
          ASSERT_EQ(d.Pixel(x, r)[0], kCanary);
        }
      }
  }

  // The plain quarter-size function converts whole 4 x 4 blocks of any frame and reads nothing else.
  const qk::YUV420RowFn quarter = qk::YUV420PlainRows().quarterBlend;
  // Each of these sizes holds two whole blocks per direction (11 / 4 = 2), so only 8 x 8 luma and
  // 4 x 4 chroma samples may count. Inverting some bits of the samples outside that area must
  // leave the second result equal to the first.
  for (int size : {9, 10, 11}) {
    SCOPED_TRACE(size);
    I420Planes p(16, 16, 11);
    Dest a(4, 4), b(4, 4);
    ASSERT_EQ(RunRow(quarter, p, size, size, a, 0, false), S_OK);
    for (int r = 0; r < 16; ++r)
      for (int x = 0; x < 16; ++x)
        if (x >= 8 || r >= 8) p.y[size_t(r) * p.yPitch + x] ^= 0x5A;
    for (int r = 0; r < 8; ++r)
      for (int x = 0; x < 8; ++x)
        if (x >= 4 || r >= 4) {
          p.u[size_t(r) * p.cPitch + x] ^= 0x5A;
          p.v[size_t(r) * p.cPitch + x] ^= 0x5A;
        }
    ASSERT_EQ(RunRow(quarter, p, size, size, b, 0, false), S_OK);
    EXPECT_EQ(a.buf, b.buf);
    for (int r = 0; r < 4; ++r)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(a.Pixel(x, r)[3] == 255, x < 2 && r < 2) << x << ", " << r;
  }
}

// Luma uniform along each row (40 + 20 r) and a marker Cr (Cb = 256 - Cr) per chroma row: every
// output row shows which luma mean and which chroma rows it took.
TEST(YUV420Decode, InterlacedRowPairing) {
  const int kMarkers[4] = {60, 120, 200, 90};
  // Only the visible part of each row is overwritten; the padding keeps its random bytes. Luma
  // stays within 40 to 180 for the 8 rows at most, and Cb mirrors Cr around the neutral 128, so Cr
  // 60 goes with Cb 196.
  auto frame = [&](int h) {
    I420Planes p(8, h, 1);
    for (int r = 0; r < h; ++r) std::memset(&p.y[size_t(r) * p.yPitch], 40 + 20 * r, 8);
    for (int j = 0; j < h / 2; ++j) {
      std::memset(&p.u[size_t(j) * p.cPitch], 256 - kMarkers[j], 4);
      std::memset(&p.v[size_t(j) * p.cPitch], kMarkers[j], 4);
    }
    return p;
  };
  struct Case {
    const char* name;
    ExportFn fn;
    int h, fieldOrder, outW;
    // The length of this list is also the expected output height.
    std::vector<std::pair<int, int>> rows;  // per output row: luma mean, Cr
  };
  const int m0 = kMarkers[0], m1 = kMarkers[1], m2 = kMarkers[2], m3 = kMarkers[3];
  // In an interlaced frame luma rows 0 and 2 take chroma row 0, and rows 1 and 3 take chroma row
  // 1. At height 6 the third chroma row has no partner, so rows 4 and 5 share it. The first field
  // alone has luma 40, 80, 120, 160; its quarter size averages 40 and 80 to 60. The progressive
  // quarter averages 40, 60, 80, 100 to 70 and chroma 60 and 120 to 90.
  const Case cases[] = {
      {"full, interlaced", QkYUV420ToRGBA, 6, 1, 8, {{40, m0}, {60, m1}, {80, m0}, {100, m1}, {120, m2}, {140, m2}}},
      {"full, progressive", QkYUV420ToRGBA, 6, 0, 8, {{40, m0}, {60, m0}, {80, m1}, {100, m1}, {120, m2}, {140, m2}}},
      {"half width, interlaced", QkYUV420ToRGBA_HalfHorz, 8, 2, 4,
       {{40, m0}, {60, m1}, {80, m0}, {100, m1}, {120, m2}, {140, m3}, {160, m2}, {180, m3}}},
      {"half, interlaced: first field", QkYUV420ToRGBA_Half, 8, 1, 4, {{40, m0}, {80, m0}, {120, m2}, {160, m2}}},
      {"half, progressive", QkYUV420ToRGBA_Half, 8, 0, 4, {{50, m0}, {90, m1}, {130, m2}, {170, m3}}},
      {"half blended, interlaced", QkYUV420ToRGBA_Half_BlendFields, 8, 2, 4,
       {{50, (m0 + m1) / 2}, {90, (m0 + m1) / 2}, {130, (m2 + m3) / 2}, {170, (m2 + m3) / 2}}},
      {"half blended, interlaced, odd half height", QkYUV420ToRGBA_Half_BlendFields, 6, 1, 4,
       {{50, (m0 + m1) / 2}, {90, (m0 + m1) / 2}, {130, m2}}},
      {"quarter width, interlaced", QkYUV420ToRGBA_QuarterHorz_HalfVert_BlendFields, 8, 1, 2,
       {{50, (m0 + m1) / 2}, {90, (m0 + m1) / 2}, {130, (m2 + m3) / 2}, {170, (m2 + m3) / 2}}},
      {"quarter, interlaced: first field", QkYUV420ToRGBA_Quarter, 8, 2, 2, {{60, m0}, {140, m2}}},
      {"quarter, progressive", QkYUV420ToRGBA_Quarter, 8, 0, 2, {{70, (m0 + m1) / 2}, {150, (m2 + m3) / 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const I420Planes p = frame(c.h);
    Dest d(8, 8);
    ASSERT_EQ(Decode(c.fn, p, 8, c.h, d, c.fieldOrder), S_OK);
    for (size_t r = 0; r < c.rows.size(); ++r) {
      // The expected pixel comes from the full-size decoder, so this test checks which rows were
      // combined and does not depend on the colour formula.
      const auto want = Uniform(c.rows[r].first, 256 - c.rows[r].second, c.rows[r].second);
      for (int x = 0; x < c.outW; ++x)
        ASSERT_EQ(0, std::memcmp(d.Pixel(x, int(r)), want.data(), 4)) << "row " << r << ", pixel " << x;
    }
    // The row after the picture must be untouched. With 8 output rows this reads offset 8 x 44 =
    // 352, which is still inside the buffer thanks to its 64-byte tail.
    EXPECT_EQ(d.Pixel(0, int(c.rows.size()))[0], kCanary);
  }
}

TEST(YUV420Decode, ReducedSizesAreBoxMeansOfTheFullDecode) {
  // Values that never clamp: each reduced pixel lies within 1 of the mean of the full-size pixels
  // of its block.
  constexpr int kW = 40, kH = 16;
  // Luma stays within 60 to 190, and the next loop folds chroma into 100 to 156, for example 190
  // to 100 + 19 = 119. Without clamping the conversion is linear, so averaging before or after it
  // agrees up to rounding.
  I420Planes p(kW, kH, 19, 60, 190);
  for (auto* c : {&p.u, &p.v})
    for (BYTE& b : *c) b = BYTE(100 + b % 57);
  Dest full(kH, kW);
  ASSERT_EQ(Decode(QkYUV420ToRGBA, p, kW, kH, full, 0, 516), S_OK);
  struct Case {
    ExportFn fn;
    int bw, bh;
  };
  for (const Case& c : {Case{QkYUV420ToRGBA_HalfHorz, 2, 1}, Case{QkYUV420ToRGBA_Half_BlendFields, 2, 2},
                        Case{QkYUV420ToRGBA_QuarterHorz_HalfVert_BlendFields, 4, 2},
                        Case{QkYUV420ToRGBA_Quarter_BlendFields, 4, 4}}) {
    SCOPED_TRACE(testing::Message() << c.bw << " x " << c.bh);
    Dest d(kH, kW);
    ASSERT_EQ(Decode(c.fn, p, kW, kH, d, 0, 516), S_OK);
    for (int r = 0; r < kH / c.bh; ++r)
      for (int x = 0; x < kW / c.bw; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          int sum = 0;
          for (int i = 0; i < c.bh; ++i)
            for (int k = 0; k < c.bw; ++k) {
              const int v = full.Pixel(x * c.bw + k, r * c.bh + i)[ch];
              // Checks the premise of the comparison: a value of 0 or 255 might have been clamped,
              // and the mean of the block would then prove nothing.
              ASSERT_TRUE(v > 0 && v < 255);
              sum += v;
            }
          const double mean = double(sum) / (c.bw * c.bh);
          ASSERT_NEAR(d.Pixel(x, r)[ch], mean, 1.0) << "pixel " << x << ", " << r << ", channel " << ch;
        }
  }
}

TEST(YUV420Decode, ColourMatchesLibyuvThroughTheStudioRange) {
  // Studio-range RGB (ours) against libyuv's full-range output: full = (ours - 16) * 255 / 219.
  constexpr int kW = 48, kH = 24;
  const I420Planes p(kW, kH, 23, 16, 235);
  using LibyuvFn = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, uint8_t*, int, int, int);
  // The libyuv functions stand for BT.601, BT.709 and BT.2020 in this order. Their ARGB is stored
  // as B, G, R, A in memory, so channel indices match on both sides.
  const struct {
    DWORD cs;
    LibyuvFn peer;
  } spaces[] = {{515, libyuv::I420ToARGB}, {516, libyuv::H420ToARGB}, {517, libyuv::U420ToARGB}};
  for (const auto& s : spaces) {
    SCOPED_TRACE(s.cs);
    Dest ours(kH, kW);
    ASSERT_EQ(Decode(QkYUV420ToRGBA, p, kW, kH, ours, 0, s.cs), S_OK);
    std::vector<BYTE> peer(size_t(kW) * kH * 4);
    ASSERT_EQ(s.peer(p.y.data(), p.yPitch, p.u.data(), p.cPitch, p.v.data(), p.cPitch, peer.data(), kW * 4, kW, kH),
              0);
    int compared = 0;
    for (int r = 0; r < kH; ++r)
      for (int x = 0; x < kW; ++x) {
        const BYTE* o = ours.Pixel(x, r);
        // Outside 16 to 235 the mapping leaves 0 to 255, where libyuv clamps, so such pixels
        // cannot be compared. Inside, 16 maps to 0, 235 to 255 and 126 to about 128.1.
        if (o[0] < 16 || o[0] > 235 || o[1] < 16 || o[1] > 235 || o[2] < 16 || o[2] > 235) continue;
        ++compared;
        // libyuv's SIMD rows hold the Cb-to-blue factor to 2.0 (of 2.02 to 2.14): blue is compared
        // where Cb is near neutral.
        const int cb = p.u[size_t(r / 2) * p.cPitch + x / 2];
        // Channel 0 is blue; starting at 1 skips it and still compares green and red.
        for (int ch = (cb < 116 || cb > 140) ? 1 : 0; ch < 3; ++ch)
          ASSERT_NEAR((o[ch] - 16) * 255.0 / 219.0, peer[size_t(r) * kW * 4 + 4 * x + ch], 2.0)
              << "pixel " << x << ", " << r << ", channel " << ch;
        ASSERT_EQ(o[3], 255);
      }
    // Random colours often fall outside the studio range, so at least a fifth of the 1152 pixels
    // must have been compared for the result to count.
    EXPECT_GT(compared, kW * kH / 5);
  }

  // Studio black and white pass unchanged at every size and with every matrix.
  const ExportFn all[] = {QkYUV420ToRGBA,
                          QkYUV420ToRGBA_HalfHorz,
                          QkYUV420ToRGBA_Half_BlendFields,
                          QkYUV420ToRGBA_QuarterHorz_HalfVert_BlendFields,
                          QkYUV420ToRGBA_Quarter_BlendFields,
                          QkYUV420ToRGBA_Half,
                          QkYUV420ToRGBA_Quarter};
  // With both chroma planes at the neutral 128 the matrix adds no colour, so blue, green and red
  // must each equal the luma level.
  for (int level : {16, 235}) {
    I420Planes grey(16, 8, 1);
    std::memset(grey.y.data(), level, grey.y.size());
    std::memset(grey.u.data(), 128, grey.u.size());
    std::memset(grey.v.data(), 128, grey.v.size());
    for (DWORD cs : {515u, 516u, 517u})
      for (ExportFn fn : all) {
        Dest d(8, 16);
        ASSERT_EQ(Decode(fn, grey, 16, 8, d, 0, cs), S_OK);
        const BYTE want[4] = {BYTE(level), BYTE(level), BYTE(level), 255};
        EXPECT_EQ(0, std::memcmp(d.Pixel(0, 0), want, 4)) << level << ", " << cs;
        // Pixel (1, 1) exists at each size: the smallest output of a 16 x 8 frame is 4 x 2.
        EXPECT_EQ(0, std::memcmp(d.Pixel(1, 1), want, 4)) << level << ", " << cs;
      }
  }
}

TEST(YUV420Decode, NegativeStrideFillsABottomUpBitmap) {
  constexpr int kW = 22, kH = 6;
  const I420Planes p(kW, kH, 29);
  for (ExportFn fn : {QkYUV420ToRGBA, QkYUV420ToRGBA_Half}) {
    Dest top(kH, kW), bottom(kH, kW);
    ASSERT_EQ(Decode(fn, p, kW, kH, top, 0), S_OK);
    ASSERT_EQ(Decode(fn, p, kW, kH, bottom, 0, 515, true), S_OK);
    const int rows = fn == QkYUV420ToRGBA ? kH : kH / 2;
    // Full destination rows are compared. At half size only the first 44 of 88 bytes are picture;
    // the rest must be canary in both buffers.
    for (int r = 0; r < rows; ++r)
      ASSERT_EQ(0, std::memcmp(top.Pixel(0, r), bottom.Pixel(0, kH - 1 - r), size_t(top.rowBytes))) << r;
  }
}

}  // namespace
