// The timed YUV row kernels at every vector level this processor runs, against their plain rows
// byte for byte: random rows of every width up to 80 at shifted addresses with guard bytes around
// what they write, the extremes of every code, every 8-bit chroma pair and every 10-bit pair whose
// terms sit at a rounding edge (the blocks the vector decodes take by the float steps), in all three
// matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "image/core/bitmap/qkpixeltype.h"
#include "image/yuv/qkyuvrows.h"

namespace {

using namespace qk::yuvrows;

constexpr BYTE kRowsGuard = 0xA5;
constexpr int kRowsPad = 64;

// A buffer with guard bytes on both sides of `n` bytes that start `shift` bytes into a line.
struct RowsGuarded {
  std::vector<BYTE> bytes;
  int shift;
  RowsGuarded(size_t n, int shift_) : bytes(n + 2 * kRowsPad, kRowsGuard), shift(shift_) {}
  BYTE* data() { return bytes.data() + kRowsPad + shift; }
  bool GuardsIntact(size_t n) const {
    for (size_t i = 0; i < bytes.size(); ++i)
      if ((i < size_t(kRowsPad + shift) || i >= size_t(kRowsPad + shift) + n) && bytes[i] != kRowsGuard) return false;
    return true;
  }
};

// The levels above plain that this processor runs.
std::vector<int> RowsVectorLevels() {
  std::vector<int> levels;
  for (int level : {kAvx2, kAvx512, kAvx512Vbmi, kAvx512Vnni})
    if (Runs(level)) levels.push_back(level);
  return levels;
}

// Runs `write(level, out)` at plain and at each vector level into guarded outputs of `n` bytes and
// expects the same bytes, and the guards untouched.
void RowsExpectSame(size_t n, int shift, const std::function<void(int, BYTE*)>& write, const char* what) {
  RowsGuarded plain(n, shift);
  write(kPlain, plain.data());
  for (int level : RowsVectorLevels()) {
    RowsGuarded out(n, shift);
    write(level, out.data());
    ASSERT_TRUE(out.GuardsIntact(n)) << what << " level " << level;
    ASSERT_EQ(0, std::memcmp(out.data(), plain.data(), n)) << what << " level " << level;
  }
}

QkYUVDecodeLevels RowsDecodeLevels(int yuvType, DWORD colorSpace) {
  QkYUVDecodeLevels l{};
  QkYUV_GetDecodeLevels(yuvType, QKPT_BGRA8, 2.2, QkYUV_GetColorMatrixEx(colorSpace, 1920, 1080), &l.blackLevel,
                        &l.lumaScale, &l.chromaBias, &l.crToR, &l.cbToG, &l.crToG, &l.cbToB);
  return l;
}

std::vector<BYTE> RowsRandom(size_t n, std::mt19937& rng, int lo = 0, int hi = 255) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<BYTE> v(n);
  for (BYTE& b : v) b = BYTE(d(rng));
  return v;
}

constexpr DWORD kRowsSpaces[] = {515, 516, 517};

LumaRows OneRow(const BYTE* y, BYTE* out) { return {{y, nullptr}, {out, nullptr}, 1, 0, 0, 0, 0}; }

TEST(YuvRowKernels, FixedPointRowsAtEveryLevel) {
  if (RowsVectorLevels().empty()) GTEST_SKIP() << "no vector level above SSE2";
  std::mt19937 rng(11);
  for (DWORD space : kRowsSpaces) {
    const I420Consts k = I420ConstsOf(*QkYUV_GetColorMatrixEx(space, 1920, 1080));
    const tQKYUVCOLORMATRIX& m = *QkYUV_GetColorMatrix(space - 514, 1920, 1080);
    auto c12 = [](double c, double scale) { return int(std::lround(c * scale + 1.5e-8)); };
    const UYVYDecodeConsts dk = {c12(m.crToR, 4096), c12(m.crToG, 4096), c12(m.cbToG, 4096), c12(m.cbToB, 4096)};
    const UYVYEncodeConsts ek = {c12(m.Kr, 4096),  c12(m.Kg, 4096),  c12(m.Kb, 4096),
                                 c12(m.cbR, 2048), c12(m.cbG, 2048), c12(m.cbB, 2048),
                                 c12(m.crR, 2048), c12(m.crG, 2048), c12(m.crB, 2048)};
    for (int width = 1; width <= 80; ++width)
      for (int extreme = 0; extreme < 2; ++extreme) {
        SCOPED_TRACE(testing::Message() << space << " width " << width);
        const int shift = width % 5;
        // Codes of 0 and 255 only, or anything.
        auto fill = [&](size_t n) {
          std::vector<BYTE> v = RowsRandom(n, rng);
          if (extreme)
            for (BYTE& b : v) b = (b & 1) ? 255 : 0;
          return v;
        };
        const std::vector<BYTE> y = fill(size_t(width)), u = fill(size_t(width + 1) / 2), v = fill(size_t(width + 1) / 2);
        RowsExpectSame(4 * size_t(width), shift, [&](int level, BYTE* out) {
          At(level).i420(y.data(), u.data(), v.data(), out, width, k);
        }, "I420");
        const int pairs = (width + 1) / 2;
        const std::vector<BYTE> uyvy = fill(4 * size_t(pairs)), bgra = fill(8 * size_t(pairs));
        RowsExpectSame(8 * size_t(pairs), shift, [&](int level, BYTE* out) {
          At(level).uyvyToBgra(uyvy.data(), out, pairs, dk);
        }, "UYVY to BGRA");
        RowsExpectSame(4 * size_t(pairs), shift, [&](int level, BYTE* out) {
          At(level).bgraToUyvy(bgra.data(), out, pairs, ek);
        }, "BGRA to UYVY");
      }
  }
}

// 8-bit planar and semi-planar rows: random rows of every width and chroma supply, then rows that
// hold every (Cb, Cr) pair twice over in two luma rows, with luma from 0 to 255.
TEST(YuvRowKernels, Planar8DecodeAtEveryLevel) {
  if (RowsVectorLevels().empty()) GTEST_SKIP() << "no vector level above SSE2";
  std::mt19937 rng(12);
  for (DWORD space : kRowsSpaces) {
    const QkYUVDecodeLevels l = RowsDecodeLevels(73, space);
    for (int width = 1; width <= 80; ++width)
      for (int step : {1, 2}) {
        SCOPED_TRACE(testing::Message() << space << " width " << width << " step " << step);
        const int samples = width % 3 == 0 ? std::max(1, width / 2) : (width + 1) / 2;
        const std::vector<BYTE> y = RowsRandom(2 * size_t(width), rng), c = RowsRandom(2 * size_t(samples) + 1, rng);
        RowsExpectSame(4 * size_t(width), width % 7, [&](int level, BYTE* out) {
          At(level).planar8(OneRow(y.data(), out), c.data(), c.data() + (step == 2 ? 1 : samples), step, samples,
                            width, l);
        }, "planar 8-bit");
        // Two luma rows of one chroma row.
        RowsExpectSame(8 * size_t(width), width % 7, [&](int level, BYTE* out) {
          // Fetching ahead into rows far outside the buffers changes nothing.
          const LumaRows rows = {{y.data(), y.data() + width}, {out, out + 4 * width}, 2,
                                 -(int64_t(1) << 40), int64_t(1) << 40, -(int64_t(1) << 41), int64_t(1) << 41};
          At(level).planar8(rows, c.data(), c.data() + (step == 2 ? 1 : samples), step, samples, width, l);
        }, "planar 8-bit, two rows");
      }
    // Every pair: sample i = (Cb, Cr) = (i & 255, i >> 8), each for two pixels of luma 0..255 in
    // each of two rows.
    const int width = 2 * 65536;
    std::vector<BYTE> y(2 * static_cast<size_t>(width)), uv(2 * 65536);
    for (int i = 0; i < 65536; ++i) {
      uv[2 * size_t(i)] = BYTE(i & 255);
      uv[2 * size_t(i) + 1] = BYTE(i >> 8);
      y[2 * size_t(i)] = BYTE(i * 7);
      y[2 * size_t(i) + 1] = BYTE(255 - i * 13);
      y[size_t(width) + 2 * size_t(i)] = BYTE(i * 5 + 3);
      y[size_t(width) + 2 * size_t(i) + 1] = BYTE(i * 11 + 1);
    }
    RowsExpectSame(8 * size_t(width), 0, [&](int level, BYTE* out) {
      const LumaRows rows = {{y.data(), y.data() + width}, {out, out + 4 * width}, 2, 0, 0, 0, 0};
      At(level).planar8(rows, uv.data(), uv.data() + 1, 2, 65536, width, l);
    }, "every chroma pair");
  }
}

// The 10-bit terms of a pair (P010 order of the green sum) and whether floor(4t + 2) of one of them
// lies at a rounding edge.
bool RowsEdgePair(const QkYUVDecodeLevels& l, int cb, int cr) {
  const float cbf = float(cb - l.chromaBias), crf = float(cr - l.chromaBias);
  for (float t : {l.crToR * crf, l.cbToG * cbf + l.crToG * crf, l.cbToB * cbf}) {
    const double u = double(t) * 4 + 2, frac = u - std::floor(u);
    if (frac == 0 || frac > 1 - 0x1p-12) return true;
  }
  return false;
}

TEST(YuvRowKernels, Words10DecodeAtEveryLevel) {
  if (RowsVectorLevels().empty()) GTEST_SKIP() << "no vector level above SSE2";
  std::mt19937 rng(13);
  for (DWORD space : kRowsSpaces) {
    const QkYUVDecodeLevels l = RowsDecodeLevels(69, space);
    // Pairs whose terms sit at a rounding edge, then random pairs to a whole row.
    std::vector<std::pair<int, int>> pairs;
    for (int cb = 0; cb < 1024; ++cb)
      for (int cr = 0; cr < 1024; ++cr)
        if (RowsEdgePair(l, cb, cr)) pairs.push_back({cb, cr});
    SCOPED_TRACE(testing::Message() << space << ": " << pairs.size() << " pairs at an edge");
    std::uniform_int_distribution<int> code(0, 1023);
    while (pairs.size() % 64 || pairs.size() < 4096) pairs.push_back({code(rng), code(rng)});
    for (bool low10 : {false, true}) {
      auto word = [low10](int c, std::vector<BYTE>* out) {
        const int w = low10 ? c | 0xFC00 : c << 6 | 0x2A;  // bits outside the code set
        out->push_back(BYTE(w));
        out->push_back(BYTE(w >> 8));
      };
      std::vector<BYTE> uv, y;
      for (size_t i = 0; i < pairs.size(); ++i) {
        word(pairs[i].first, &uv);
        word(pairs[i].second, &uv);
        word(int(i * 37) & 1023, &y);
        word(int(1023 - i * 91) & 1023, &y);
      }
      const int width = int(2 * pairs.size());
      RowsExpectSame(4 * size_t(width), 0, [&](int level, BYTE* out) {
        At(level).words10(OneRow(y.data(), out), uv.data(), int(pairs.size()), width, low10, l);
      }, low10 ? "PL10 edges" : "P010 edges");
      for (int w = 1; w <= 80; ++w) {
        // Sometimes a pair short, and odd rows whose last pixel has no pair of its own (a frame
        // laid out with whole pairs only): it takes the row's last pair.
        const int have = w % 4 == 0 ? w / 2 - 1 : w % 4 == 1 ? w / 2 : (w + 1) / 2;
        RowsExpectSame(4 * size_t(w), w % 5, [&](int level, BYTE* out) {
          At(level).words10(OneRow(y.data() + 2 * w, out), uv.data() + 4 * w, have, w, low10, l);
        }, "10-bit widths");
        RowsExpectSame(8 * size_t(w), w % 5, [&](int level, BYTE* out) {
          const LumaRows rows = {{y.data() + 2 * w, y.data() + 6 * w}, {out, out + 4 * w}, 2, -8 * int64_t(w), 8 * int64_t(w), 4 * int64_t(w), 0};
          At(level).words10(rows, uv.data() + 4 * w, have, w, low10, l);
        }, "10-bit widths, two rows");
        RowsExpectSame(4 * size_t(w), 0, [&](int level, BYTE* out) {
          At(level).words10(OneRow(y.data(), out), nullptr, 0, w, low10, l);
        }, "10-bit without chroma");
      }
    }
  }
}

// Levels whose blue or red terms sit at a rounding edge for many codes, which no matrix in use has:
// a coefficient just under 1/2 (8-bit: t + 0.5 just under a whole number for odd codes from
// neutral) or 1/8 (10-bit: 4t + 2 likewise for even ones). Every code of both samples, with luma
// of every remainder, through two rows.
TEST(YuvRowKernels, DecodesWithBlueOrRedAtAnEdge) {
  if (RowsVectorLevels().empty()) GTEST_SKIP() << "no vector level above SSE2";
  for (bool tenBit : {false, true})
    for (bool red : {false, true}) {
      SCOPED_TRACE(testing::Message() << (tenBit ? "10-bit" : "8-bit") << (red ? " red" : " blue"));
      QkYUVDecodeLevels l = RowsDecodeLevels(tenBit ? 69 : 73, 516);
      (red ? l.crToR : l.cbToB) = tenBit ? 0.125f - 0x1p-24f : 0.5f - 0x1p-22f;
      const int codes = tenBit ? 1024 : 256, pairs = 4 * codes, width = 2 * pairs;
      std::vector<BYTE> y, c;
      auto put = [&](std::vector<BYTE>* v, int code) {
        if (!tenBit) return v->push_back(BYTE(code));
        v->push_back(BYTE(code << 6));
        v->push_back(BYTE(code >> 2));
      };
      for (int i = 0; i < pairs; ++i) {
        put(&c, i % codes);
        put(&c, (5 * i + 3) % codes);
      }
      for (int i = 0; i < 2 * width; ++i) put(&y, (37 * i + i / width) % codes);
      const size_t lumaRow = y.size() / 2;
      RowsExpectSame(8 * size_t(width), 0, [&](int level, BYTE* out) {
        const LumaRows rows = {{y.data(), y.data() + lumaRow}, {out, out + 4 * width}, 2, 0, 0, 0, 0};
        if (tenBit)
          At(level).words10(rows, c.data(), pairs, width, false, l);
        else
          At(level).planar8(rows, c.data(), c.data() + 1, 2, pairs, width, l);
      }, "edge levels");
    }
}

// Whole 2 x 2 blocks from 8-bit BGRA into luma and chroma rows (NV12's pairs and I420's planes),
// with every dither phase, channels of 0 and 255, and pixels of black and white.
TEST(YuvRowKernels, Encode420AtEveryLevel) {
  if (RowsVectorLevels().empty()) GTEST_SKIP() << "no vector level above SSE2";
  std::mt19937 rng(14);
  std::vector<int> counts;
  for (int blocks = 1; blocks <= 40; ++blocks) counts.push_back(blocks);
  for (int blocks : {63, 64, 65, 97}) counts.push_back(blocks);
  for (DWORD space : kRowsSpaces) {
    QkYUVEncodeLevels l{};
    QkYUV_GetEncodeLevels(QKPT_BGRA8, 2.2, 73, QkYUV_GetColorMatrixEx(space, 1920, 1080), &l.lumaOffset, &l.lumaRange,
                          &l.chromaOffset, &l.chromaRange, &l.yR, &l.yG, &l.yB, &l.cbR, &l.cbG, &l.cbB, &l.crR, &l.crG,
                          &l.crB, 0);
    for (int blocks : counts)
      for (int step : {1, 2})
        for (int extreme = 0; extreme < 3; ++extreme) {
          SCOPED_TRACE(testing::Message() << space << " blocks " << blocks << " step " << step << " extreme " << extreme);
          std::vector<BYTE> a = RowsRandom(8 * size_t(blocks), rng), b = RowsRandom(8 * size_t(blocks), rng);
          for (auto* v : {&a, &b})
            for (size_t k = 0; extreme && k < v->size(); ++k)
              (*v)[k] = extreme == 1 ? ((*v)[k] & 1 ? 255 : 0) : ((*v)[k & ~size_t(3)] & 2 ? 255 : 0);
          const int n = 2 * blocks;
          const size_t chroma = step == 2 ? size_t(n) : size_t(blocks);
          for (int phase = 0; phase < 4; phase += 3) {
            // Output: luma A, luma B, Cb (and Cr), in one guarded buffer.
            RowsExpectSame(2 * size_t(n) + 2 * chroma, blocks % 3, [&](int level, BYTE* out) {
              const Encode420Rows rows = {a.data(), b.data(), out, out + n, out + 2 * n,
                                          step == 2 ? out + 2 * n + 1 : out + 2 * n + chroma, step,
                                          phase,    phase + 1, phase / 2 + 1, phase ? -(int64_t(1) << 40) : 0};
              At(level).encode420(rows, blocks, l);
            }, "encode 4:2:0");
          }
        }
  }
}

// Grey ramps, where codes sit at whole numbers: luma of grey v is v times weights that sum to
// about 1, and chroma of a block whose channel sums are equal is about 128, so with a dither of 0
// the single-precision value and the exact one (the weights' real products) often lie on two sides
// of a whole number. Forms that work out the exact value must take the float form there; the ramp
// holds such codes for each matrix (counted here) and black and white, whose codes clamp.
TEST(YuvRowKernels, Encode420CodesAtWholeNumbers) {
  if (RowsVectorLevels().empty()) GTEST_SKIP() << "no vector level above SSE2";
  constexpr int kBlocks = 256;
  for (DWORD space : kRowsSpaces) {
    QkYUVEncodeLevels l{};
    QkYUV_GetEncodeLevels(QKPT_BGRA8, 2.2, 73, QkYUV_GetColorMatrixEx(space, 1920, 1080), &l.lumaOffset, &l.lumaRange,
                          &l.chromaOffset, &l.chromaRange, &l.yR, &l.yG, &l.yB, &l.cbR, &l.cbG, &l.cbB, &l.crR, &l.crG,
                          &l.crB, 0);
    int lumaSplit = 0, chromaSplit = 0;
    for (int pattern = 0; pattern < 4; ++pattern)
      for (int offset = 0; offset < 4; ++offset) {
        SCOPED_TRACE(testing::Message() << space << " pattern " << pattern << " offset " << offset);
        // Block i is grey v = i + offset, its pixels moved by +-1 or +-2 (by column) or +-1 with
        // green against red and blue, keeping the block's sums.
        std::vector<BYTE> rows[2] = {std::vector<BYTE>(8 * kBlocks), std::vector<BYTE>(8 * kBlocks)};
        for (int i = 0; i < kBlocks; ++i) {
          const int v = (i + offset) & 255;
          for (int k = 0; k < 2; ++k)
            for (int c = 0; c < 2; ++c)
              for (int ch = 0; ch < 4; ++ch) {
                const int s = c ? -1 : 1, step = pattern == 2 ? 2 : 1;
                const int delta = pattern == 0 ? 0 : (pattern == 3 && ch == 1 ? -s : s) * step;
                const int value = v == 0 || v == 255 ? v : v + delta;
                rows[k][8 * i + 4 * c + ch] = BYTE(ch == 3 ? 255 : value);
              }
          // Codes with a dither of 0 (below: row 0, column 4j; chroma row 0, block 4j) whose float
          // and exact values have different floors.
          if (i % 2 == 0) {
            const BYTE* p = &rows[0][8 * i];
            const float f = l.yR * float(p[2]) + l.yG * float(p[1]) + l.yB * float(p[0]);
            lumaSplit += std::floor(f) != std::floor(double(l.yR) * p[2] + double(l.yG) * p[1] + double(l.yB) * p[0]);
          }
          const float w[2][3] = {{l.cbR, l.cbG, l.cbB}, {l.crR, l.crG, l.crB}};
          for (const auto& wt : w) {
            if (i % 4) break;
            float sum = 0.0f;
            long double exact = l.chromaOffset;
            for (int k = 0; k < 2; ++k)
              for (int c = 0; c < 2; ++c) {
                const BYTE* p = &rows[k][8 * i + 4 * c];
                sum += wt[0] * float(p[2]) + wt[1] * float(p[1]) + wt[2] * float(p[0]);
                for (int ch = 0; ch < 3; ++ch)
                  exact += (long double)(double(l.chromaRange) * double(wt[2 - ch])) * p[ch];
              }
            chromaSplit += std::floor(sum * l.chromaRange + l.chromaOffset) != std::floor(exact);
          }
        }
        for (int step : {1, 2}) {
          const int n = 2 * kBlocks;
          const size_t chroma = step == 2 ? size_t(n) : size_t(kBlocks);
          RowsExpectSame(2 * size_t(n) + 2 * chroma, 0, [&](int level, BYTE* out) {
            const Encode420Rows r = {rows[0].data(), rows[1].data(), out, out + n, out + 2 * n,
                                     step == 2 ? out + 2 * n + 1 : out + 2 * n + chroma, step, 0, 1, 0, 0};
            At(level).encode420(r, kBlocks, l);
          }, "grey ramp");
        }
      }
    EXPECT_GT(lumaSplit, 0) << space;
    EXPECT_GT(chromaSplit, 0) << space;
  }
}

// Flat colours whose codes lie within 2^-11 of a whole number, the single-precision value and the
// exact one (the weights' real products) mostly on two sides of it and as far apart as any colour
// and dither of the matrix gives (an exhaustive search), among them codes at 254, the highest that
// clamping does not settle, colours with a channel of 0, and pure greens (blue and red sums of 0,
// yet not black). R, G, B, dither index (row * 4 + column), and the code: 0 luma, 1 Cb, 2 Cr.
struct RowsEdgeColour {
  DWORD space;
  int r, g, b, dither, code;
};
constexpr RowsEdgeColour kRowsEdgeColours[] = {
    {515, 253, 247, 1, 5, 0},   {515, 255, 252, 4, 7, 0},    {515, 252, 255, 253, 2, 0}, {515, 255, 252, 254, 6, 0},
    {515, 171, 5, 253, 14, 1},  {515, 173, 7, 255, 14, 1},   {516, 253, 245, 31, 4, 0},  {516, 255, 247, 33, 4, 0},
    {516, 255, 238, 14, 14, 2}, {516, 252, 0, 195, 14, 1},   {517, 251, 251, 251, 0, 0}, {517, 253, 253, 253, 0, 0},
    {517, 11, 253, 188, 9, 1},  {517, 13, 255, 190, 9, 1},   {515, 0, 1, 68, 11, 1},     {516, 0, 2, 239, 2, 2},
    {517, 0, 101, 0, 1, 2},     {517, 0, 202, 0, 0, 2}};

TEST(YuvRowKernels, Encode420FlatColoursAtWholeNumbers) {
  if (RowsVectorLevels().empty()) GTEST_SKIP() << "no vector level above SSE2";
  constexpr int kBlocks = 64;
  for (const RowsEdgeColour& e : kRowsEdgeColours) {
    SCOPED_TRACE(testing::Message() << e.space << " colour " << e.r << " " << e.g << " " << e.b << " dither " << e.dither);
    QkYUVEncodeLevels l{};
    QkYUV_GetEncodeLevels(QKPT_BGRA8, 2.2, 73, QkYUV_GetColorMatrixEx(e.space, 1920, 1080), &l.lumaOffset, &l.lumaRange,
                          &l.chromaOffset, &l.chromaRange, &l.yR, &l.yG, &l.yB, &l.cbR, &l.cbG, &l.cbB, &l.crR, &l.crG,
                          &l.crB, 0);
    const float d = QkYUV_OrderedDither4x4[e.dither];
    float value;
    long double exact;
    if (e.code == 0) {
      value = (l.yR * float(e.r) + l.yG * float(e.g) + l.yB * float(e.b)) + d;
      exact = (long double)l.yR * e.r + (long double)l.yG * e.g + (long double)l.yB * e.b + d;
    } else {
      const float wr = e.code == 1 ? l.cbR : l.crR, wg = e.code == 1 ? l.cbG : l.crG, wb = e.code == 1 ? l.cbB : l.crB;
      const float t = wr * float(e.r) + wg * float(e.g) + wb * float(e.b);
      value = (((t + t) + t) + t) * l.chromaRange + l.chromaOffset + d;
      exact = l.chromaOffset + (long double)d;
      for (auto [w, c] : {std::pair{wr, e.r}, {wg, e.g}, {wb, e.b}})
        exact += (long double)(double(l.chromaRange) * double(w)) * (4 * c);
    }
    ASSERT_LT(std::fabs(value - std::nearbyint(value)), 0x1p-11f);
    ASSERT_LT(std::fabs(exact - std::nearbyint(value)), 0x1p-11L);
    std::vector<BYTE> row(8 * kBlocks);
    for (int x = 0; x < 2 * kBlocks; ++x) {
      row[4 * x] = BYTE(e.b);
      row[4 * x + 1] = BYTE(e.g);
      row[4 * x + 2] = BYTE(e.r);
      row[4 * x + 3] = 255;
    }
    for (int step : {1, 2}) {
      const int n = 2 * kBlocks;
      const size_t chroma = step == 2 ? size_t(n) : size_t(kBlocks);
      RowsExpectSame(2 * size_t(n) + 2 * chroma, 0, [&](int level, BYTE* out) {
        const Encode420Rows r = {row.data(), row.data(), out, out + n, out + 2 * n,
                                 step == 2 ? out + 2 * n + 1 : out + 2 * n + chroma, step, e.dither / 4, e.dither / 4 + 1,
                                 e.dither / 4, 0};
        At(level).encode420(r, kBlocks, l);
      }, "flat colour");
    }
  }
}

// The forms that remember the last blocks that took the float form must key them on both rows:
// row A grey throughout, row B grey and then blue 219, so that the later blocks (Cb within 3e-6 of
// 184 in every matrix) meet row A's pixels of the grey ones (Cb about 128), both at a whole number.
TEST(YuvRowKernels, Encode420RemembersBothRows) {
  if (RowsVectorLevels().empty()) GTEST_SKIP() << "no vector level above SSE2";
  constexpr int kBlocks = 64;
  std::vector<BYTE> a(8 * kBlocks), b(8 * kBlocks);
  for (int x = 0; x < 2 * kBlocks; ++x) {
    const bool blue = x >= kBlocks / 2 && x % kBlocks >= kBlocks / 2;  // blocks 16-31 and 48-63 of row B
    for (int ch = 0; ch < 3; ++ch) {
      a[4 * x + ch] = 128;
      b[4 * x + ch] = blue ? BYTE(ch == 0 ? 219 : 0) : 128;
    }
    a[4 * x + 3] = b[4 * x + 3] = 255;
  }
  for (DWORD space : kRowsSpaces) {
    QkYUVEncodeLevels l{};
    QkYUV_GetEncodeLevels(QKPT_BGRA8, 2.2, 73, QkYUV_GetColorMatrixEx(space, 1920, 1080), &l.lumaOffset, &l.lumaRange,
                          &l.chromaOffset, &l.chromaRange, &l.yR, &l.yG, &l.yB, &l.cbR, &l.cbG, &l.cbB, &l.crR, &l.crG,
                          &l.crB, 0);
    for (int step : {1, 2}) {
      SCOPED_TRACE(testing::Message() << space << " step " << step);
      const int n = 2 * kBlocks;
      const size_t chroma = step == 2 ? size_t(n) : size_t(kBlocks);
      RowsExpectSame(2 * size_t(n) + 2 * chroma, 0, [&](int level, BYTE* out) {
        const Encode420Rows r = {a.data(), b.data(), out, out + n, out + 2 * n,
                                 step == 2 ? out + 2 * n + 1 : out + 2 * n + chroma, step, 1, 2, 0, 0};
        At(level).encode420(r, kBlocks, l);
      }, "grey, then blue");
    }
  }
}

// The chroma terms round each product before adding it: with weights whose products of bytes are
// not exact (here cbR = -cbB and crG = -crR, so that grey pixels give terms of exactly 0 and a
// fused multiply-add would leave the product's rounding error), and an offset of 2 that a sum
// just below 0 would take to code 1, every level writes code 2 for grey blocks.
TEST(YuvRowKernels, Encode420RoundsEveryChromaProduct) {
  if (RowsVectorLevels().empty()) GTEST_SKIP() << "no vector level above SSE2";
  QkYUVEncodeLevels l{};
  l.yR = l.yG = l.yB = 0.25f;
  l.cbB = l.crR = 0.3f;
  l.cbR = l.crG = -0.3f;
  l.chromaRange = 1.0f;
  l.chromaOffset = 2.0f;
  constexpr int kBlocks = 80;
  std::vector<BYTE> a(8 * kBlocks), b(8 * kBlocks);
  for (int i = 0; i < kBlocks; ++i)
    for (int c = 0; c < 8; ++c) a[8 * i + c] = b[8 * i + c] = BYTE(1 + 3 * i);
  for (int step : {1, 2})
    RowsExpectSame(4 * size_t(kBlocks) + 2 * kBlocks, 0, [&](int level, BYTE* out) {
      const Encode420Rows rows = {a.data(), b.data(), out, out + 2 * kBlocks, out + 4 * kBlocks,
                                  out + 4 * kBlocks + (step == 2 ? 1 : kBlocks), step, 0, 1, 0, 0};
      At(level).encode420(rows, kBlocks, l);
      for (int i = 0; i < kBlocks; i += 4) ASSERT_EQ(2, out[4 * kBlocks + i * step]) << "block " << i;
    }, "grey blocks");
}

}  // namespace
