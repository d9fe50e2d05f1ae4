// Level measurement: the listed cases, every type against a reference written from the rule
// (exact integer sums, long-double sums for floats), long 24-bit blocks that a 64-bit sum could
// not hold, and the front ends' results.
#include <gtest/gtest.h>

#include <cfloat>
#include <immintrin.h>

#include <cmath>
#include <random>
#include <string>

#include "audio/formats/qkaudiorms.h"
#include "audio/formats/qkaudiorms_kernel.h"
#include "uniform_real.h"
#include "mix_support.h"
#include "test_support.h"

using namespace qktest;

namespace {

WAVEFORMATEX RmsWfx(QKSAMPLETYPE type, WORD channels) {
  WAVEFORMATEX w;
  QkAudio_InitWfx(&w, 48000, type, channels);
  return w;
}

std::vector<uint8_t> Ints(int type, const std::vector<int64_t>& values) {
  std::vector<uint8_t> b(values.size() * Bytes(type));
  for (size_t i = 0; i < values.size(); ++i) EncodeInt(type, b.data() + i * Bytes(type), values[i]);
  return b;
}
std::vector<uint8_t> Reals(int type, const std::vector<double>& values) {
  std::vector<uint8_t> b(values.size() * Bytes(type));
  for (size_t i = 0; i < values.size(); ++i) EncodeFloat(type, b.data() + i * Bytes(type), values[i]);
  return b;
}

std::vector<float> Rms(int type, WORD channels, const std::vector<uint8_t>& block) {
  const WAVEFORMATEX w = RmsWfx(QKSAMPLETYPE(type), channels);
  std::vector<float> out(channels, -7.0f);
  const DWORD frames = DWORD(block.size() / Bytes(type) / channels);
  EXPECT_EQ(QkAudio_CalcRMS(&w, block.data(), frames, out.data()), S_OK);
  return out;
}

// The rule for one channel of integers: the exact sum S, r = the integer part of sqrt(S / n + 0.5),
// limited to 127 or 32767 for the 8- and 16-bit types, times 2^-(N-1).
float IntReference(int type, const std::vector<int64_t>& v) {
  unsigned __int128 s = 0;
  for (int64_t x : v) s += static_cast<unsigned __int128>(static_cast<__int128>(x) * x);
  const double n = v.empty() ? 1.0 : double(v.size());
  double r = std::floor(std::sqrt(static_cast<double>(s) / n + 0.5));
  if (Bits(type) == 8) r = std::min(r, 127.0);
  if (Bits(type) == 16) r = std::min(r, 32767.0);
  return static_cast<float>(r * std::ldexp(1.0, -(Bits(type) - 1)));
}

// Distance in units in the last place between two positive floats.
int64_t Ulps(float a, float b) {
  int32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return std::llabs(int64_t{x} - y);
}

}  // namespace

TEST(Rms, ListedCases) {
  struct Case {
    const char* what;
    int type;
    WORD channels;
    std::vector<uint8_t> block;
    std::vector<float> expect;
  } cases[] = {
      {"signed 8-bit full scale", 49, 1, Ints(49, {-128, -128, -128}), {0.9921875f}},
      {"unsigned 8-bit full scale", 16, 1, std::vector<uint8_t>{0, 0, 0, 0}, {0.9921875f}},
      {"16-bit full scale", 17, 1, Ints(17, {-32768, -32768}), {32767.0f / 32768.0f}},
      {"24-bit full scale", 18, 1, Ints(18, {-8388608, -8388608}), {1.0f}},
      {"24-in-32 full scale", 48, 1, Ints(48, {-8388608, -8388608}), {1.0f}},
      {"single float full scale", 32, 1, Reals(32, {-1.0, -1.0, -1.0}), {1.0f}},
      {"double full scale", 33, 1, Reals(33, {-1.0, 1.0}), {1.0f}},
      {"32-bit full scale", 19, 1, Ints(19, {-2147483648LL, -2147483648LL}), {1.0f}},
      {"unsigned 8-bit silence", 16, 1, std::vector<uint8_t>(5, 0x80), {0.0f}},
      {"mean square 9900.5", 17, 1, Ints(17, {99, 100}), {99.0f / 32768.0f}},
      {"each channel its own samples", 32, 2, Reals(32, {1.0, 0.0, 1.0, 0.0}), {1.0f, 0.0f}},
      {"three channels", 17, 3, Ints(17, {3, 4, -5, 3, 4, -5}), {3.0f / 32768, 4.0f / 32768, 5.0f / 32768}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Rms(c.type, c.channels, c.block), c.expect);
  }
}

TEST(Rms, FrontEndResults) {
  float out[2] = {-7.0f, -7.0f};
  const std::vector<uint8_t> block = Ints(17, {1000, 1000});
  const WAVEFORMATEX s16 = RmsWfx(QKSAMPLETYPE_S16, 2), be = RmsWfx(QKSAMPLETYPE_S16BE, 2);
  EXPECT_EQ(QkAudio_CalcRMS(&s16, block.data(), 0, out), S_OK);
  EXPECT_EQ(out[0], -7.0f) << "0 frames write nothing";
  EXPECT_EQ(QkAudio_CalcRMS(&be, block.data(), 1, out), E_NOTIMPL);
  EXPECT_EQ(QkAudio_CalcPreRMS(&s16, block.data(), 1, out, 1), E_NOTIMPL);
  EXPECT_EQ(out[0], -7.0f);
  EXPECT_EQ(QkAudio_CalcRMS(nullptr, block.data(), 1, out), E_INVALIDARG);
  EXPECT_EQ(QkAudio_CalcRMS(&s16, nullptr, 1, out), E_INVALIDARG);
  EXPECT_EQ(QkAudio_CalcRMS(&s16, block.data(), 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(QkAudio_CalcRMS(&s16, block.data(), 0x40000000u, out), E_INVALIDARG) << "2^31 samples";
  EXPECT_EQ(out[0], -7.0f);

  for (int t : {16, 49, 17, 18, 48, 19, 32, 33}) {
    const WAVEFORMATEX w = RmsWfx(QKSAMPLETYPE(t), 1);
    EXPECT_NE(QkAudio_GetCalcRMSFunction(&w), nullptr) << t;
  }
  for (int t : {64, 65, 66}) {
    const WAVEFORMATEX w = RmsWfx(QKSAMPLETYPE(t), 1);
    EXPECT_EQ(QkAudio_GetCalcRMSFunction(&w), nullptr) << t;
  }
  const WAVEFORMATEX f32 = RmsWfx(QKSAMPLETYPE_F32, 1), f64 = RmsWfx(QKSAMPLETYPE_F64, 1);
  EXPECT_NE(QkAudio_GetCalcPreRMSFunction(&f32), nullptr);
  EXPECT_NE(QkAudio_GetCalcPreRMSFunction(&f64), nullptr);
  EXPECT_EQ(QkAudio_GetCalcPreRMSFunction(&s16), nullptr);

  // A kernel called with 0 frames reads an empty block; with no channel it writes nothing.
  QkAudioCalcRMSFn fn = QkAudio_GetCalcRMSFunction(&s16);
  fn(2, block.data(), 0, out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  out[0] = -7.0f;
  fn(0, block.data(), 1, out);
  EXPECT_EQ(out[0], -7.0f);
}

TEST(Rms, PreRmsSums) {
  const WAVEFORMATEX mono = RmsWfx(QKSAMPLETYPE_F32, 1);
  const std::vector<uint8_t> block = Reals(32, {0.5, -0.5});
  float out = 0;
  ASSERT_EQ(QkAudio_CalcPreRMS(&mono, block.data(), 2, &out, 1), S_OK);
  EXPECT_EQ(out, 0.5f);
  ASSERT_EQ(QkAudio_CalcPreRMS(&mono, block.data(), 2, &out, 0), S_OK);
  EXPECT_EQ(out, 1.0f);

  // Doubles: rounded to single before squaring in single; magnitudes summed in double. The sums
  // run from the last frame to the first.
  const WAVEFORMATEX stereo = RmsWfx(QKSAMPLETYPE_F64, 2);
  const double x = 1.0 + 0x1p-40, big = 0x1p30;
  const std::vector<uint8_t> d = Reals(33, {x, big, -x, 1.0, x, -1.0});
  float two[2];
  ASSERT_EQ(QkAudio_CalcPreRMS(&stereo, d.data(), 3, two, 1), S_OK);
  EXPECT_EQ(two[0], 3.0f);
  EXPECT_EQ(two[1], float((1.0 + 1.0) + 0x1p60));
  ASSERT_EQ(QkAudio_CalcPreRMS(&stereo, d.data(), 3, two, 0), S_OK);
  EXPECT_EQ(two[0], float(3 * x));
  EXPECT_EQ(two[1], float((1.0 + 1.0) + big));
}

// Random blocks of every type and a few channel counts, including more channels than one pass
// measures: integers exactly as the rule, floats within one unit in the last place of the root of
// the long-double mean square.
TEST(Rms, MatchesTheReference) {
  std::mt19937_64 rng(26);
  for (int type : {16, 49, 17, 18, 48, 19, 32, 33}) {
    for (WORD channels : {1, 2, 3, 70}) {
      const size_t frames = 1 + rng() % 700;
      std::vector<std::vector<int64_t>> iv(channels);
      std::vector<std::vector<double>> fv(channels);
      std::vector<uint8_t> block(frames * channels * Bytes(type));
      const int64_t lo = type == 48 ? INT32_MIN : -(int64_t{1} << (Bits(type) - 1));
      const int64_t span = type == 48 ? (int64_t{1} << 32) : (int64_t{1} << Bits(type));
      for (size_t i = 0; i < frames * channels; ++i) {
        uint8_t* p = block.data() + i * Bytes(type);
        if (IsFloat(type)) {
          const double x = std::ldexp(qktest::UniformReal<double>(-1, 1)(rng), int(rng() % 9) - 4);
          EncodeFloat(type, p, x);
          fv[i % channels].push_back(DecodeFloat(type, p));
        } else {
          // Mostly within a small range, sometimes the extremes (24-in-32 words beyond 24 bits too).
          const int64_t v = rng() % 4 ? lo / 7 + int64_t(rng() % uint64_t(span / 3)) : lo + int64_t(rng() % uint64_t(span));
          EncodeInt(type, p, v);
          iv[i % channels].push_back(DecodeInt(type, p));
        }
      }
      const std::vector<float> got = Rms(type, channels, block);
      for (WORD c = 0; c < channels; ++c) {
        float expect;
        if (type == 19) {
          long double s = 0;
          for (int64_t v : iv[c]) s += std::ldexp((long double)v, -31) * std::ldexp((long double)v, -31);
          expect = float(std::sqrt(s / frames));
        } else if (IsFloat(type)) {
          long double s = 0;
          for (double x : fv[c]) s += (long double)x * x;
          expect = float(std::sqrt(s / frames));
        } else {
          expect = IntReference(type, iv[c]);
        }
        if (IsFloat(type) || type == 19)
          EXPECT_LE(Ulps(got[c], expect), 1) << "type " << type << ", " << channels << " channels, channel " << c;
        else
          EXPECT_EQ(got[c], expect) << "type " << type << ", " << channels << " channels, channel " << c;
      }
    }
  }
}

// 1.2 x 10^6 full-scale frames: 2^46 x 10^6 is beyond a 64-bit sum of squares (and the vector
// form's 64-bit lane sums run over more than once); the result stays exact, and so do 24-in-32
// words that hold values far outside 24 bits.
TEST(Rms, LongTwentyFourBitBlocks) {
  constexpr size_t kFrames = 1200000;
  std::vector<uint8_t> packed(kFrames * 3);
  for (size_t i = 0; i < kFrames; ++i) EncodeInt(18, packed.data() + i * 3, i & 1 ? -8388608 : 8388607);
  std::vector<int64_t> values(kFrames);
  for (size_t i = 0; i < kFrames; ++i) values[i] = i & 1 ? -8388608 : 8388607;
  EXPECT_EQ(Rms(18, 1, packed), std::vector<float>{IntReference(18, values)});
  for (size_t i = 0; i < kFrames; ++i) EncodeInt(18, packed.data() + i * 3, -8388608);
  EXPECT_EQ(Rms(18, 1, packed), std::vector<float>{1.0f});

  std::vector<uint8_t> words(kFrames * 4);
  for (size_t i = 0; i < kFrames; ++i) {
    values[i] = i % 3 ? INT32_MIN : 2147483647;
    EncodeInt(48, words.data() + i * 4, values[i]);
  }
  const float wide = IntReference(48, values);
  EXPECT_EQ(Rms(48, 1, words), std::vector<float>{wide});
  EXPECT_GT(wide, 255.0f);
}

// The processor forms against the plain kernels, bit for bit: channel counts the vector forms take
// (periods of up to 64 samples) and those they leave to the plain walk, counts around the vector's
// width, misaligned blocks, full-scale samples, blocks that end at an inaccessible page.
TEST(Rms, ProcessorFormsEqualPlain) {
  std::mt19937_64 rng(31);
  // Blocks end against an inaccessible page: a vector read past the last sample faults.
  qktest::GuardedRegion block(301 * 65 * 3 + 8);
  ASSERT_TRUE(block.ok());
  for (int type : {16, 49, 17, 18}) {
    const int bits = Bits(type);
    const int64_t lo = -(int64_t{1} << (bits - 1)), span = int64_t{1} << bits;
    for (WORD channels : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 18, 24, 64, 65}) {
      const WAVEFORMATEX w = RmsWfx(QKSAMPLETYPE(type), channels);
      SetLevel(kPlain);
      const QkAudioCalcRMSFn plain = QkAudio_GetCalcRMSFunction(&w);
      SetLevel(kFull);
      const QkAudioCalcRMSFn fn = QkAudio_GetCalcRMSFunction(&w);
      for (LONG frames : {0, 1, 2, 7, 8, 9, 15, 16, 17, 63, 64, 65, 301}) {
        for (size_t offset : {0u, 1u, 2u, 6u}) {
          uint8_t* p = block.At(offset, size_t(frames) * channels * Bytes(type), true);
          for (size_t i = 0; i < size_t(frames) * channels; ++i) {
            const int64_t v = rng() % 4 == 0 ? lo : lo + int64_t(rng() % uint64_t(span));
            EncodeInt(type, p + i * Bytes(type), v);
          }
          std::vector<float> want(channels, -7.0f), got(channels, -8.0f);
          plain(channels, p, frames, want.data());
          fn(channels, p, frames, got.data());
          ASSERT_EQ(std::memcmp(got.data(), want.data(), channels * 4), 0)
              << "type " << type << ", " << channels << " channels, " << frames << " frames, offset " << offset;
        }
      }
    }
  }
}

// ---- the float measurements' processor forms ------------------------------------------------------
//
// The vector forms of single, double and 32-bit blocks add each channel's terms in another order
// than the walk from the last frame to the first; their results must still be the walk's, bit for
// bit (NaN payloads included), under every rounding and denormal mode.

namespace {

// A float measurement: the root mean square, or the pre-RMS sums of squares or of magnitudes.
enum FloatMeasure { kRootMeanSquare, kSumOfSquares, kSumOfMagnitudes };

struct FloatForm {
  int type;
  FloatMeasure what;
};
const FloatForm kFloatForms[] = {{32, kRootMeanSquare}, {33, kRootMeanSquare}, {19, kRootMeanSquare},
                                 {32, kSumOfSquares},   {33, kSumOfSquares},   {32, kSumOfMagnitudes},
                                 {33, kSumOfMagnitudes}};

std::string FormName(const FloatForm& f) {
  static const char* const what[] = {"rms", "squares", "magnitudes"};
  return std::string(what[f.what]) + " of type " + std::to_string(f.type);
}

void MeasureAt(int level, const FloatForm& f, WORD channels, const uint8_t* p, LONG frames, float* out) {
  if (f.what == kRootMeanSquare)
    qkrms::RmsKernelAt(level, f.type)(channels, p, frames, out);
  else
    qkrms::PreRmsKernelAt(level, f.type)(channels, p, frames, out, f.what == kSumOfSquares);
}

// The processor levels with forms of their own that this processor runs.
std::vector<int> VectorLevels() {
  std::vector<int> v;
  if (__builtin_cpu_supports("avx2")) v.push_back(2);
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f")) v.push_back(3);
  return v;
}

void EncodeSample(int type, uint8_t* p, double x) {
  if (type == 19)
    EncodeInt(19, p, int64_t(x));
  else
    EncodeFloat(type, p, x);
}

// Every vector form against the plain one on the same block; returns the plain results.
std::vector<float> ExpectFormsEqualPlain(const FloatForm& f, WORD channels, const uint8_t* p, LONG frames,
                                         const std::string& what) {
  std::vector<float> want(channels, -7.0f);
  MeasureAt(0, f, channels, p, frames, want.data());
  for (int level : VectorLevels()) {
    std::vector<float> got(channels, -8.0f);
    MeasureAt(level, f, channels, p, frames, got.data());
    size_t k = 0;
    while (k < channels && std::memcmp(&got[k], &want[k], 4) == 0) ++k;
    EXPECT_EQ(k, channels) << FormName(f) << ", level " << level << ", " << what << ": channel " << k << " got "
                           << (k < channels ? got[k] : 0) << ", want " << (k < channels ? want[k] : 0);
  }
  return want;
}

// Restores the control register (rounding and denormal modes) on leaving a scope.
struct CsrGuard {
  unsigned saved = _mm_getcsr();
  ~CsrGuard() { _mm_setcsr(saved); }
};

}  // namespace

// The selectors hand out the plain forms at the plain level and the widest vector form above it.
TEST(Rms, FloatFormsByLevel) {
  const std::vector<int> levels = VectorLevels();
  for (int t : {32, 33, 19}) {
    const WAVEFORMATEX w = RmsWfx(QKSAMPLETYPE(t), 2);
    SetLevel(kPlain);
    EXPECT_EQ(QkAudio_GetCalcRMSFunction(&w), qkrms::RmsKernelAt(0, t)) << t;
    if (t != 19) { EXPECT_EQ(QkAudio_GetCalcPreRMSFunction(&w), qkrms::PreRmsKernelAt(0, t)) << t; }
    SetLevel(kFull);
    if (levels.empty()) continue;
    EXPECT_EQ(QkAudio_GetCalcRMSFunction(&w), qkrms::RmsKernelAt(levels.back(), t)) << t;
    EXPECT_NE(qkrms::RmsKernelAt(levels.back(), t), qkrms::RmsKernelAt(0, t)) << t;
    if (t != 19) { EXPECT_EQ(QkAudio_GetCalcPreRMSFunction(&w), qkrms::PreRmsKernelAt(levels.back(), t)) << t; }
  }
}

// Random blocks: channel counts whose frames tile the vectors in one to eight vectors and counts
// left to the walk, frame counts around the vectors' widths, every offset from a vector's start,
// blocks that end against an inaccessible page (a read past the last sample faults).
TEST(Rms, FloatFormsEqualPlain) {
  std::mt19937_64 rng(44);
  GuardedRegion region(301 * 65 * 8 + 128);
  ASSERT_TRUE(region.ok());
  for (const FloatForm& f : kFloatForms) {
    const size_t b = size_t(Bytes(f.type));
    for (WORD channels : {1, 2, 3, 4, 5, 6, 8, 9, 12, 16, 24, 65}) {
      for (LONG frames : {1, 2, 7, 15, 16, 17, 33, 64, 65, 301}) {
        for (size_t offset : {0u, 1u, 4u, 8u, 12u, 20u, 40u, 60u}) {
          const size_t n = size_t(frames) * channels;
          uint8_t* p = region.At(offset, n * b, offset % 8 == 0);
          // Magnitudes from 2^-20 to 2^4 per channel and sample, as levels vary.
          for (size_t i = 0; i < n; ++i) {
            const double x = std::ldexp(qktest::UniformReal<double>(-1, 1)(rng), int(rng() % 25) - 20);
            EncodeSample(f.type, p + i * b, f.type == 19 ? std::ldexp(x, 27) : x);
          }
          ExpectFormsEqualPlain(f, channels, p, frames,
                                std::to_string(channels) + " channels, " + std::to_string(frames) + " frames, offset " +
                                    std::to_string(offset));
        }
      }
    }
  }
}

// Blocks whose exact sum lies just past a rounding boundary of single while the walk's sum lands
// on the near side: the largest terms last (met first), then small terms, each one lost on the
// walk but not when several are added up first. To nearest, the walk's result is a tie rounded
// to even and the exact one the next float up; rounding down or toward zero, the walk stays just
// below a float that the exact sum reaches. 64 frames, and 2^14 (long blocks read the rounding
// mode and take the tighter bound: the lost terms there lie about n / 4 units of the last place
// from the boundary, which a bound a few times too small lets through). In one channel of blocks
// of 1, 2, 3 and 8 channels (the others random).
TEST(Rms, FloatFormsNearRoundingBoundaries) {
  struct Case {
    FloatForm f;
    std::vector<double> last;  // the last frames' samples, from the last frame down
    double rest;               // the frames before them
    float walk, exact;         // results at 64 frames (RMS: times 8 / sqrt(frames) at others)
    unsigned mode = 0;         // rounding control bits
  };
  // Small terms just below half a unit of 2^-52 (1 <= sum < 2): squares of a single just below
  // 2^-26.5 (22 x 2^-31 for 32-bit words), magnitudes just below 2^-53.
  constexpr double kUnderHalf = 0x1.6a09e6p-27;
  const Case cases[] = {
      // (1 + 2^-24)^2 / 64 from the walk, sqrt = (1 + 2^-24) / 8: a tie
      {{32, kRootMeanSquare}, {1.0, 0x1p-12, 0x1p-12, 0x1p-24}, kUnderHalf, 0.125f, 0x1.000002p-3f},
      {{33, kRootMeanSquare}, {1.0, 0x1p-12, 0x1p-12, 0x1p-24}, kUnderHalf, 0.125f, 0x1.000002p-3f},
      {{19, kRootMeanSquare}, {-2147483648.0, 524288, 524288, 128}, 22, 0.125f, 0x1.000002p-3f},
      // 1 + 2^-24 from the walk: a tie
      {{32, kSumOfSquares}, {1.0, 0x1p-12}, kUnderHalf, 1.0f, 0x1.000002p0f},
      {{33, kSumOfSquares}, {-1.0, 0x1p-12}, -kUnderHalf, 1.0f, 0x1.000002p0f},
      {{32, kSumOfMagnitudes}, {1.0, -0x1p-24}, 0x1.fffffep-54, 1.0f, 0x1.000002p0f},
      {{33, kSumOfMagnitudes}, {-1.0, 0x1p-24}, -0x1.fffffep-54, 1.0f, 0x1.000002p0f},
      // Rounding down: the walk keeps 1 - 2^-50 (the square of 1 - 2^-51 rounded down), the exact
      // sum passes 1.
      {{33, kRootMeanSquare}, {1.0 - 0x1p-51}, kUnderHalf, 0x1.fffffep-4f, 0.125f, 0x2000},
      {{33, kSumOfMagnitudes}, {1.0 - 0x1p-50}, 0x1.fffffep-54, 0x1.fffffep-1f, 1.0f, 0x6000},
  };
  std::mt19937_64 rng(45);
  CsrGuard restore;
  for (const Case& c : cases) {
    const size_t b = size_t(Bytes(c.f.type));
    for (LONG frames : {64, 1 << 14}) {
      const float scale = c.f.what == kRootMeanSquare ? float(8 / std::sqrt(double(frames))) : 1.0f;
      for (WORD channels : {1, 2, 3, 8}) {
        const WORD ch = WORD(channels - 1);
        std::vector<uint8_t> block(size_t(frames) * channels * b);
        for (size_t i = 0; i < block.size() / b; ++i)
          EncodeSample(c.f.type, block.data() + i * b,
                       c.f.type == 19 ? double(int32_t(rng())) : double(float(rng() % 1000) / 64));
        long double exact = 0;
        for (LONG i = 0; i < frames; ++i) {
          const size_t k = size_t(frames - 1 - i);
          const double x = k < c.last.size() ? c.last[k] : c.rest;
          EncodeSample(c.f.type, block.data() + (size_t(i) * channels + ch) * b, x);
          const long double v = c.f.type == 19 ? std::ldexp((long double)x, -31) : (long double)x;
          exact += c.f.what == kSumOfMagnitudes ? std::fabs(v) : v * v;
        }
        const std::string what = FormName(c.f) + ", mode " + std::to_string(c.mode) + ", " + std::to_string(frames) +
                                 " frames, " + std::to_string(channels) + " channels";
        const float exactResult =
            c.f.what == kRootMeanSquare ? float(std::sqrt(double(exact / frames))) : float(exact);
        ASSERT_EQ(exactResult, c.exact * scale) << what << ": the exact sum is past the boundary";
        _mm_setcsr((restore.saved & ~0xE040u) | c.mode);
        const std::vector<float> want = ExpectFormsEqualPlain(c.f, channels, block.data(), frames, what);
        _mm_setcsr(restore.saved);
        EXPECT_EQ(want[ch], c.walk * scale) << what;
      }
    }
  }
}

// NaNs (their payloads and signs kept as the walk keeps them), infinities, sums that overflow,
// denormal samples, zeros, single frames, one odd channel among normal ones; and random blocks
// under every rounding mode and with denormals flushed.
TEST(Rms, FloatFormsSpecialValuesAndModes) {
  const double inf = HUGE_VAL, nan = std::nan("0x5"), negNan = -std::nan("0x9");
  const std::vector<std::vector<double>> blocks = {
      {},  // zero frames (the kernels measure an empty block)
      {0.5},
      {-0.0, 0.0, -0.0, 0.0},
      {1.0, nan, 0.25, 0.5, 1.0, 2.0, 0.5, 3.0},
      {1.0, 2.0, negNan, 0.5, nan, 2.0, 0.5, 3.0},
      {inf, 1.0, 1.0, -inf, 0.5, 0.5, 0.25, 0.25},
      {inf, nan, 1.0, 0.0, 0.5, 0.5, 0.25, 0.25},
      {1e200, 1e200, 1e-3, 1e-3, 1e200, 1e200, 1e-3, 1e-3},  // squares overflow double
      {3e38, 1e20, 3e38, 1e20, 3e38, 1e20, 3e38, 1e20},      // squares overflow single; sums above single
      {1e-310, 1e-42, 5e-324, 1e-40, 1e-300, 1e-45, 1e-320, 1e-39},  // denormal doubles and singles
  };
  for (const FloatForm& f : kFloatForms) {
    if (f.type == 19) continue;
    const size_t b = size_t(Bytes(f.type));
    for (size_t k = 0; k < blocks.size(); ++k) {
      // As a stereo block and, repeated over 40 frames, as a block of 2 and of 3 channels.
      for (WORD channels : {2, 3}) {
        for (LONG repeat : {1, 40}) {
          const size_t n = blocks[k].size() * size_t(repeat);
          const LONG frames = LONG(n / channels);
          std::vector<uint8_t> block(n * b + b);
          for (size_t i = 0; i < n; ++i) EncodeSample(f.type, block.data() + i * b, blocks[k][i % blocks[k].size()]);
          ExpectFormsEqualPlain(f, channels, block.data(), frames,
                                "block " + std::to_string(k) + ", " + std::to_string(channels) + " channels x " +
                                    std::to_string(frames));
        }
      }
    }
  }

  CsrGuard restore;
  std::mt19937_64 rng(46);
  const unsigned modes[] = {0x0000, 0x2000, 0x4000, 0x6000, 0x8040};  // nearest, down, up, to zero; FTZ + DAZ
  std::vector<uint8_t> block(257 * 2 * 8);
  for (const FloatForm& f : kFloatForms) {
    const size_t b = size_t(Bytes(f.type));
    for (unsigned mode : modes) {
      for (int trial = 0; trial < 20; ++trial) {
        for (size_t i = 0; i < 257 * 2; ++i) {
          // Tiny values too, where the denormal modes make a difference.
          const int e = f.type == 19 ? 0 : trial % 2 ? -1030 - int(rng() % 40) : -int(rng() % 20);
          const double x = std::ldexp(qktest::UniformReal<double>(-1, 1)(rng), e);
          EncodeSample(f.type, block.data() + i * b, f.type == 19 ? std::ldexp(x, 31) : x);
        }
        _mm_setcsr((restore.saved & ~0xE040u) | mode);
        ExpectFormsEqualPlain(f, 2, block.data(), 257, "mode " + std::to_string(mode));
        _mm_setcsr(restore.saved);
      }
    }
  }
}
