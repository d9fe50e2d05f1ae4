// Level measurement: the listed cases, every type against a reference written from the rule
// (exact integer sums, long-double sums for floats), long 24-bit blocks that a 64-bit sum could
// not hold, and the front ends' results.
#include <gtest/gtest.h>

#include <cfloat>
#include <random>

#include "audio/formats/qkaudiorms.h"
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
          const double x = std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), int(rng() % 9) - 4);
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
