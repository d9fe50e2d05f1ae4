// The timed YUV row kernels at every vector level this processor runs, against their plain rows
// byte for byte: random rows of every width up to 80 at shifted addresses with guard bytes around
// what they write, the extremes of every code, every 8-bit chroma pair and every 10-bit pair whose
// terms sit at a rounding edge (the blocks the vector decodes hand to the plain row), in all three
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
  for (int level : {kAvx2, kAvx512, kAvx512Vbmi})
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
// hold every (Cb, Cr) pair twice over, with luma from 0 to 255.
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
    // Every pair: sample i = (Cb, Cr) = (i & 255, i >> 8), each for two pixels of luma 0..255.
    const int width = 2 * 65536;
    std::vector<BYTE> y(static_cast<size_t>(width)), uv(2 * 65536);
    for (int i = 0; i < 65536; ++i) {
      uv[2 * size_t(i)] = BYTE(i & 255);
      uv[2 * size_t(i) + 1] = BYTE(i >> 8);
      y[2 * size_t(i)] = BYTE(i * 7);
      y[2 * size_t(i) + 1] = BYTE(255 - i * 13);
    }
    RowsExpectSame(4 * size_t(width), 0, [&](int level, BYTE* out) {
      At(level).planar8(OneRow(y.data(), out), uv.data(), uv.data() + 1, 2, 65536, width, l);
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
