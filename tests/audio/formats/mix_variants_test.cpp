// The processor forms of the mix kernels and of the stereo pan and gain against their plain forms,
// for every address offset of both buffers and every short count, with the buffers against
// inaccessible pages on either side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <limits>
#include <vector>

#include "audio/formats/qkaudiomix_kernel.h"
#include "uniform_real.h"
#include "mix_support.h"

using namespace qktest;

namespace {

class LevelGuard {
 public:
  LevelGuard() = default;
  ~LevelGuard() { SetLevel(kFull); }
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;
};

QkAudioMixFn KernelOf(int st) {
  SetLevel(kPlain);
  const QkAudioMixFn fn = QkAudio_GetMixFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE(st));
  SetLevel(kFull);
  return fn;
}

std::vector<int> Counts() {
  std::vector<int> v;
  for (int n = 0; n <= 13; ++n) v.push_back(n);
  for (int n : {31, 32, 33, 40, 67}) v.push_back(n);
  return v;
}

}  // namespace

// The selector picks a processor form above the plain level.
TEST(MixVariants, ChosenAboveThePlainLevel) {
  LevelGuard restore;
  for (int st : {32, 17}) {
    SetLevel(kPlain);
    const QkAudioMixFn plain = QkAudio_GetMixFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE(st));
    for (int level : {kSse2, kSse4, kFull}) {
      SetLevel(level);
      EXPECT_NE(QkAudio_GetMixFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE(st)), plain) << LevelName(level);
    }
  }
}

// Every processor form that this processor runs, called directly, against the plain kernel.
TEST(MixVariants, EqualPlainAtEveryOffset) {
  const bool avx2 = __builtin_cpu_supports("avx2"), avx512 = avx2 && __builtin_cpu_supports("avx512f");
  struct Form {
    const char* name;
    int st;
    QkAudioMixFn fn;
    bool runs;
  } forms[] = {
      {"sse2 32<-32", 32, qkmix::Sse2MixF32F32, true},   {"avx2 32<-32", 32, qkmix::Avx2MixF32F32, avx2},
      {"avx512 32<-32", 32, qkmix::Avx512MixF32F32, avx512}, {"sse2 32<-17", 17, qkmix::Sse2MixF32S16, true},
      {"avx2 32<-17", 17, qkmix::Avx2MixF32S16, avx2},
  };
  std::mt19937_64 rng(11);
  const double gainSets[][16] = {
      {0.5, 2.0, 0.25, 1.0, 4.0, 0.125, -1.0, 0.75, 1.5, 3.0, 0.0, -0.5, 8.0, 0.375, 1.25, -2.0},  // exact in single
      {0.1, 0.7071067811865476, 1.0 / 3.0, 0.3, 1.7, -0.9, 2.2, 0.01, 0.2, 0.6, 1.1, -0.3, 5.1, 0.9, 1.3, 0.7},
      // Exact and inexact in turn: one inexact gain of a pair rules out single lanes.
      {0.5, 0.1, 0.25, 0.3, 1.0, 1.0 / 3.0, 2.0, 0.7, -1.0, 0.01, 4.0, 1.1, 0.75, -0.3, 1.5, 0.9},
      // A NaN, and gains at the edges of the single-lane forms (outside single's range, subnormal
      // in single, more than 8 significant bits).
      {0.5, std::numeric_limits<double>::quiet_NaN(), 0x1p-140, 0x1p70, -0.0, 0x1.01p0, 0x1.ffp-1, 0x1p-100,
       1e300, 0.25, 1.0, 0.5, 2.0, 1.0, 1.0, 0.5},
  };
  GuardedRegion src(80 * 4 + 16), dst(80 * 4 + 16);
  ASSERT_TRUE(src.ok() && dst.ok());
  std::vector<uint8_t> source(80 * 4), start(80 * 4), want(80 * 4);
  for (const Form& f : forms) {
    if (!f.runs) continue;
    const QkAudioMixFn plain = KernelOf(f.st);
    const int sb = Bytes(f.st);
    for (bool atEnd : {false, true}) {
      for (unsigned channels : {1u, 2u, 3u, 4u, 8u, 16u}) {
        for (const auto& gains : gainSets) {
          for (int n : Counts()) {
            RandomSamples(f.st, source.data(), size_t(n), rng);
            RandomSamples(32, start.data(), size_t(n), rng);
            std::memcpy(want.data(), start.data(), size_t(n) * 4);
            plain(want.data(), source.data(), n, channels, gains);
            for (size_t so = 0; so < 16; ++so) {
              uint8_t* s = src.At(so, size_t(n) * sb, atEnd);
              std::memcpy(s, source.data(), size_t(n) * sb);
              for (size_t dof = 0; dof < 16; ++dof) {
                uint8_t* d = dst.At(dof, size_t(n) * 4, atEnd);
                std::memcpy(d, start.data(), size_t(n) * 4);
                f.fn(d, s, n, channels, gains);
                ASSERT_EQ(std::memcmp(d, want.data(), size_t(n) * 4), 0)
                    << f.name << ", " << channels << " channels, count " << n << ", offsets " << so << "/" << dof
                    << ", gain " << gains[0];
              }
            }
          }
        }
      }
    }
  }
}

// ---- stereo pan and gain ------------------------------------------------------------------------

namespace {

// The scalar rule: every product rounded to single, a pan output's two products summed before an
// add to the destination; cross gains that compare equal to zero make it the gain rule.
void RefPan(float* d, const float* s, int frames, const tQKENGINE_PAN2STEREO& m, bool add) {
  const bool gainOnly = double(m.lr) == 0.0 && double(m.rl) == 0.0;
  for (int k = 0; k < frames; ++k) {
    const float l = s[2 * k], r = s[2 * k + 1];
    const float lo = gainOnly ? m.ll * l : m.ll * l + m.rl * r;
    const float ro = gainOnly ? m.rr * r : m.lr * l + m.rr * r;
    d[2 * k] = add ? d[2 * k] + lo : lo;
    d[2 * k + 1] = add ? d[2 * k + 1] + ro : ro;
  }
}

void RandomFloats(float* p, size_t n, std::mt19937_64& rng) {
  qktest::UniformReal<float> u(-1.5f, 1.5f);
  for (size_t i = 0; i < n; ++i) p[i] = u(rng);
}

void VariantGain(void* d, void* s, int frames, const tQKENGINE_PAN2STEREO& m, int add) {
  float gains[2] = {m.ll, m.rr};
  LowLevel_1To1_StaticGain_Float(d, s, frames, gains, add);
}
void Pan(void* d, void* s, int frames, const tQKENGINE_PAN2STEREO& m, int add) {
  tQKENGINE_PAN2STEREO copy = m;
  LowLevel_1To1_StaticPan_Float(d, s, frames, &copy, add);
}
// The AVX2 pan, which the selection passes over where AVX-512 runs; cross gains as given.
void Avx2Pan(void* d, void* s, int frames, const tQKENGINE_PAN2STEREO& m, int add) {
  qkmix::Avx2Pan(static_cast<float*>(d), static_cast<const float*>(s), size_t(frames), m, add != 0);
}

}  // namespace

TEST(StaticPan, EqualsTheRuleAtEveryOffset) {
  LevelGuard restore;
  std::mt19937_64 rng(12);
  const tQKENGINE_PAN2STEREO matrices[] = {
      {1.0f, 1.0f, 0.0f, 0.0f},   {0.5f, 2.0f, 0.0f, 0.0f},  {0.3f, 0.3f, 0.0f, -0.0f},
      {0.7f, 0.6f, 0.2f, 0.1f},   {0.0f, 0.0f, 1.0f, 1.0f},  {0.5f, 0.5f, 0.5f, 0.5f},
  };
  GuardedRegion src(80 * 8 + 16), dst(80 * 8 + 16);
  ASSERT_TRUE(src.ok() && dst.ok());
  std::vector<float> source(160), start(160), want(160);
  for (int level : {kPlain, kSse2, kFull}) {
    SetLevel(level);
    for (auto* fn : {&VariantGain, &Pan, &Avx2Pan}) {
      if (fn == &Avx2Pan && (level != kFull || !__builtin_cpu_supports("avx2"))) continue;
      for (const auto& m : matrices) {
        if (fn == &VariantGain && (m.lr != 0 || m.rl != 0)) continue;
        if (fn == &Avx2Pan && double(m.lr) == 0.0 && double(m.rl) == 0.0) continue;
        for (int add : {0, 1}) {
          for (bool atEnd : {false, true}) {
            for (int frames : Counts()) {
              const size_t bytes = size_t(frames) * 8;
              RandomFloats(source.data(), size_t(frames) * 2, rng);
              RandomFloats(start.data(), size_t(frames) * 2, rng);
              std::copy(start.begin(), start.end(), want.begin());
              RefPan(want.data(), source.data(), frames, m, add != 0);
              for (size_t so = 0; so < 16; ++so) {
                uint8_t* s = src.At(so, bytes, atEnd);
                std::memcpy(s, source.data(), bytes);
                for (size_t dof = 0; dof < 16; ++dof) {
                  uint8_t* d = dst.At(dof, bytes, atEnd);
                  std::memcpy(d, start.data(), bytes);
                  fn(d, s, frames, m, add);
                  ASSERT_EQ(std::memcmp(d, want.data(), bytes), 0)
                      << (fn == &VariantGain ? "gain" : fn == &Pan ? "pan" : "avx2 pan") << " at " << LevelName(level) << ", matrix {" << m.ll << ", "
                      << m.rr << ", " << m.lr << ", " << m.rl << "}, add " << add << ", " << frames
                      << " frames, offsets " << so << "/" << dof;
                }
              }
              // The gain in place.
              if (fn == &VariantGain) {
                uint8_t* p = src.At(0, bytes, atEnd);
                std::memcpy(p, start.data(), bytes);
                std::vector<float> self(start.begin(), start.end());
                RefPan(self.data(), std::vector<float>(self).data(), frames, m, add != 0);
                fn(p, p, frames, m, add);
                ASSERT_EQ(std::memcmp(p, self.data(), bytes), 0) << "in place, " << frames << " frames";
              }
            }
          }
        }
      }
    }
  }
}

TEST(StaticPan, ListedCases) {
  alignas(16) float s[6] = {1.0f, 2.0f, -3.0f, 0.5f, 0.25f, 8.0f};
  alignas(16) float d[6];
  auto run = [&](tQKENGINE_PAN2STEREO m, int add, std::initializer_list<float> start) {
    std::copy(start.begin(), start.end(), d);
    LowLevel_1To1_StaticPan_Float(d, s, 3, &m, add);
    return std::vector<float>(d, d + 6);
  };
  for (int level : {kPlain, kSse2, kFull}) {
    SetLevel(level);
    EXPECT_EQ(run({1, 1, 0, 0}, 0, {9, 9, 9, 9, 9, 9}), std::vector<float>(s, s + 6));
    EXPECT_EQ(run({1, 1, 0, 0}, 1, {1, 1, 1, 1, 1, 1}), (std::vector<float>{2, 3, -2, 1.5f, 1.25f, 9}));
    EXPECT_EQ(run({0, 0, 1, 1}, 0, {9, 9, 9, 9, 9, 9}), (std::vector<float>{2, 1, 0.5f, -3, 8, 0.25f}));
    EXPECT_EQ(run({0.5f, 0.5f, 0.5f, 0.5f}, 0, {9, 9, 9, 9, 9, 9}),
              (std::vector<float>{1.5f, 1.5f, -1.25f, -1.25f, 4.125f, 4.125f}));
    // Gains {0.5, 2.0} on an odd number of aligned frames: the last frame too.
    float gains[2] = {0.5f, 2.0f};
    std::fill(d, d + 6, 0.0f);
    LowLevel_1To1_StaticGain_Float(d, s, 3, gains, 0);
    EXPECT_EQ(std::vector<float>(d, d + 6), (std::vector<float>{0.5f, 4, -1.5f, 1, 0.125f, 16}));
    // Cross gains of -0.0 take the gain path: an infinite right input does not reach the left.
    alignas(16) float inf[2] = {1.0f, std::numeric_limits<float>::infinity()};
    tQKENGINE_PAN2STEREO m = {0.5f, 1.0f, -0.0f, -0.0f};
    LowLevel_1To1_StaticPan_Float(d, inf, 1, &m, 0);
    EXPECT_EQ(d[0], 0.5f);
    // Nothing is read or written for zero frames, a negative count or a null pointer.
    GuardedRegion edge(16);
    ASSERT_TRUE(edge.ok());
    void* beyond = edge.At(0, 0, true);
    LowLevel_1To1_StaticPan_Float(beyond, beyond, 0, &m, 1);
    LowLevel_1To1_StaticGain_Float(beyond, beyond, 0, gains, 1);
    LowLevel_1To1_StaticGain_Float(beyond, beyond, -5, gains, 0);
    LowLevel_1To1_StaticPan_Float(beyond, beyond, 3, nullptr, 0);
    LowLevel_1To1_StaticGain_Float(beyond, beyond, 3, nullptr, 0);
    LowLevel_1To1_StaticGain_Float(nullptr, s, 3, gains, 0);
  }
  SetLevel(kFull);
}

// The 16-bit bus takes its saturating add only when every gain of the block's channels is 1.0: one
// gain off (or NaN) at any channel sends it to the general form, and the gains are read only up to
// the channel count (the array ends at an inaccessible page).
TEST(MixVariants, SixteenBitUnityFrontReadsEveryGainAndNoMore) {
  LevelGuard restore;
  std::mt19937_64 rng(17);
  GuardedRegion gainPage(16 * sizeof(double));
  ASSERT_TRUE(gainPage.ok());
  SetLevel(kPlain);
  const QkAudioMixFn plain = QkAudio_GetMixFunction2(QKSAMPLETYPE_S16, QKSAMPLETYPE_S16);
  SetLevel(kFull);
  const QkAudioMixFn fn = QkAudio_GetMixFunction2(QKSAMPLETYPE_S16, QKSAMPLETYPE_S16);
  const int n = 67;
  std::vector<uint8_t> source(n * 2), start(n * 2), want(n * 2), got(n * 2);
  for (unsigned channels : {1u, 2u, 4u, 8u, 16u}) {
    auto* gains = reinterpret_cast<double*>(gainPage.At(0, channels * sizeof(double), true));
    for (int off = -1; off < int(channels); ++off) {
      for (double odd : {0.5, std::numeric_limits<double>::quiet_NaN()}) {
        std::fill(gains, gains + channels, 1.0);
        if (off >= 0) gains[off] = odd;
        RandomSamples(QKSAMPLETYPE_S16, source.data(), n, rng);
        RandomSamples(QKSAMPLETYPE_S16, start.data(), n, rng);
        want = start;
        got = start;
        plain(want.data(), source.data(), n, channels, gains);
        fn(got.data(), source.data(), n, channels, gains);
        ASSERT_EQ(got, want) << channels << " channels, gain " << odd << " at " << off;
      }
    }
  }
}

// 32-bit words into single floats under a gain of 23 significant bits at any one channel: the
// product of the largest word with -(1 + 2^-22) is inexact in double, and with the destination
// 1 + 2^-7 + 2^-22 the plain rule's two roundings land on a tie of single precision (rounded to
// 2^-7) where one fused rounding would not (2^-7 + 2^-30). Any form that fuses there differs.
TEST(MixVariants, WordsIntoFloatsFuseOnlyUnderShortGains) {
  LevelGuard restore;
  SetLevel(kPlain);
  const QkAudioMixFn plain = QkAudio_GetMixFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE_S32);
  SetLevel(kFull);
  const QkAudioMixFn fn = QkAudio_GetMixFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE_S32);
  const int n = 24;
  const std::vector<int32_t> source(n, std::numeric_limits<int32_t>::max());
  for (unsigned channels : {1u, 2u, 4u, 8u}) {
    for (unsigned off = 0; off < channels; ++off) {
      double gains[8];
      std::fill(gains, gains + 8, 0.5);
      gains[off] = -(1.0 + 0x1p-22);
      std::vector<float> want(n, 1.0f + 0x1p-7f + 0x1p-22f), got = want;
      plain(want.data(), source.data(), n, channels, gains);
      fn(got.data(), source.data(), n, channels, gains);
      EXPECT_EQ(want[off], 0x1p-7f);
      ASSERT_EQ(got, want) << channels << " channels, the long gain at " << off;
    }
  }
}

// The AVX2 kernels of the other pairs (and the AVX-512 forms chosen over some of them) against the
// plain ones, bit for bit: every pair, channel counts that divide the vector and that do not (and
// more than the lanes hold), unity gains (the 16-bit saturating and 32-bit integer paths), exact,
// inexact and clipping gains, misaligned buffers against inaccessible pages, and one buffer as both.
TEST(MixVariants, EveryPairEqualsPlain) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
  LevelGuard restore;
  std::mt19937_64 rng(13);
  const double gainSets[][17] = {
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {0.5, 2.0, 0.25, 1.0, 4.0, 0.125, -1.0, 0.75, 1.5, 3.0, 0.0, -0.5, 8.0, 0.375, 1.25, -2.0, 1.0},
      {0.1, 0.7071067811865476, 1.0 / 3.0, 0.3, 1.7, -0.9, 2.2, 0.01, 0.2, 0.6, 1.1, -0.3, 5.1, 0.9, 1.3, 0.7, -7.7},
      {0.5, std::numeric_limits<double>::quiet_NaN(), 0x1p-140, 0x1p70, -0.0, 0x1.01p0, 0x1.ffp-1, 0x1p-100,
       1e300, 0.25, 1.0, 0.5, 2.0, 1.0, 1.0, 0.5, 0.75},
      {0.75, -0.5, 0x1.fep-1, 4.0, 0.0, -0.0, 0x1p-100, 0.375, 1.0, 2.0, 0.5, 0.25, 1.0, 1.0, 8.0, 0.5, 1.0},  // exact 16-bit factors
      // At and past the edges of the fused form of the 32-bit words: 22 and 23 significant bits,
      // the smallest and largest exponents it takes and the next ones out.
      {1.0 + 0x1p-21, -(1.0 + 0x1p-22), 0x1p-895, 0x1p-896, 0x1p877, 0x1p878, -0x1.fffffp-1, 0x1.000001p0, 1.0 + 0x1p-21,
       0x1p-895, 1.0 + 0x1p-21, 0x1p877, 0.5, 0.5, 0.5, 0.5, 1.0},
  };
  constexpr size_t kMax = 70 * 8;
  GuardedRegion src(kMax + 16), dst(kMax + 16);
  ASSERT_TRUE(src.ok() && dst.ok());
  std::vector<uint8_t> source(kMax), start(kMax), want(kMax);
  // The AVX2 kernel of each pair, and the AVX-512 one the selector prefers where there is one.
  struct Form {
    int di, si;
    QkAudioMixFn fn;
  };
  std::vector<Form> forms;
  for (int di = 0; di < 8; ++di) {
    for (int si = 0; si < 8; ++si) {
      const QkAudioMixFn avx2 = qkmix::Avx2MixKernel(di, si);
      if (!avx2) continue;
      forms.push_back({di, si, avx2});
      const QkAudioMixFn chosen = QkAudio_GetMixFunction2(QKSAMPLETYPE(kMixTypes[di]), QKSAMPLETYPE(kMixTypes[si]));
      if (chosen != avx2) {
        EXPECT_TRUE(__builtin_cpu_supports("avx512f")) << kMixTypes[di] << "<-" << kMixTypes[si];
        forms.push_back({di, si, chosen});
      }
    }
  }
  EXPECT_EQ(QkAudio_GetMixFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE_S32) != qkmix::Avx2MixKernel(6, 5),
            __builtin_cpu_supports("avx512f") != 0);
  for (const Form& form : forms) {
    {  // one form
      const QkAudioMixFn fn = form.fn;
      const int dt = kMixTypes[form.di], st = kMixTypes[form.si], db = Bytes(dt), sb = Bytes(st);
      SetLevel(kPlain);
      const QkAudioMixFn plain = QkAudio_GetMixFunction2(QKSAMPLETYPE(dt), QKSAMPLETYPE(st));
      SetLevel(kFull);
      for (unsigned channels : {1u, 2u, 3u, 4u, 6u, 8u, 16u, 17u}) {
        for (const auto& gains : gainSets) {
          for (int n : {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 33, 48, 63, 67}) {
            RandomSamples(st, source.data(), size_t(n), rng);
            RandomSamples(dt, start.data(), size_t(n), rng);
            std::memcpy(want.data(), start.data(), size_t(n) * db);
            plain(want.data(), source.data(), n, channels, gains);
            for (size_t so = 0; so < 8; ++so) {
              const bool atEnd = so & 1;
              uint8_t* s = src.At(so, size_t(n) * sb, atEnd);
              std::memcpy(s, source.data(), size_t(n) * sb);
              for (size_t dof = 0; dof < 8; ++dof) {
                uint8_t* d = dst.At(dof, size_t(n) * db, !atEnd);
                std::memcpy(d, start.data(), size_t(n) * db);
                fn(d, s, n, channels, gains);
                ASSERT_EQ(std::memcmp(d, want.data(), size_t(n) * db), 0)
                    << dt << "<-" << st << ", " << channels << " channels, count " << n << ", offsets " << so << "/"
                    << dof << ", gain " << gains[0];
              }
            }
            if (dt == st) {  // one buffer as both
              uint8_t* p = dst.At(3, size_t(n) * db, false);
              std::memcpy(p, start.data(), size_t(n) * db);
              std::memcpy(want.data(), start.data(), size_t(n) * db);
              plain(want.data(), want.data(), n, channels, gains);
              fn(p, p, n, channels, gains);
              ASSERT_EQ(std::memcmp(p, want.data(), size_t(n) * db), 0) << dt << " in place, count " << n;
            }
          }
        }
      }
    }
  }
}

// NaN sources with every low payload reach integer destinations as the plain rule takes them: the
// low bits of the rounded NaN are the contribution, however large.
TEST(MixVariants, NaNPayloadsIntoIntegers) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
  LevelGuard restore;
  std::vector<float> nans;
  for (uint32_t low = 0; low < 8; ++low)
    for (uint32_t sign : {0u, 0x80000000u}) {
      const uint32_t bits = sign | 0x7FC00000u | low;
      float f;
      std::memcpy(&f, &bits, 4);
      nans.push_back(f);
    }
  for (int dt : {16, 49, 17, 48, 18, 19}) {
    const int di = int(std::find(std::begin(kMixTypes), std::end(kMixTypes), dt) - std::begin(kMixTypes));
    const QkAudioMixFn fn = qkmix::Avx2MixKernel(di, 6);
    ASSERT_NE(fn, nullptr) << dt;
    SetLevel(kPlain);
    const QkAudioMixFn plain = QkAudio_GetMixFunction2(QKSAMPLETYPE(dt), QKSAMPLETYPE_F32);
    SetLevel(kFull);
    std::mt19937_64 rng(14);
    for (double g : {1.0, 0.5}) {
      std::vector<uint8_t> a(nans.size() * 8), b;
      RandomSamples(dt, a.data(), nans.size(), rng);
      b = a;
      plain(a.data(), nans.data(), LONG(nans.size()), 1, &g);
      fn(b.data(), nans.data(), LONG(nans.size()), 1, &g);
      EXPECT_EQ(a, b) << dt << ", gain " << g;
    }
  }
}

// Integer busses round as the plain rule does under every rounding mode (the plain rule rounds
// with an add of 1.5 x 2^52, which follows the mode), on the single-lane and the eight-sample paths.
TEST(MixVariants, IntegerBussesUnderEveryRoundingMode) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
  LevelGuard restore;
  std::mt19937_64 rng(15);
  const double gainSets[][2] = {{0.75, -0.5}, {0.7071067811865476, 0.3}, {1.0, 1.0}};
  const int di = 2;  // 16-bit destination
  for (int si : {0, 1, 2, 5}) {
    const int st = kMixTypes[si];
    SetLevel(kPlain);
    const QkAudioMixFn plain = QkAudio_GetMixFunction2(QKSAMPLETYPE_S16, QKSAMPLETYPE(st));
    SetLevel(kFull);
    // The AVX2 form, and the AVX-512 one where the selector prefers it.
    for (const QkAudioMixFn fn : {qkmix::Avx2MixKernel(di, si), QkAudio_GetMixFunction2(QKSAMPLETYPE_S16, QKSAMPLETYPE(st))}) {
      for (int mode : {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
        for (const auto& gains : gainSets) {
          std::vector<uint8_t> source(67 * 4), a(67 * 2), b;
          RandomSamples(st, source.data(), 67, rng);
          RandomSamples(17, a.data(), 67, rng);
          b = a;
          std::fesetround(mode);
          plain(a.data(), source.data(), 67, 2, gains);
          fn(b.data(), source.data(), 67, 2, gains);
          std::fesetround(FE_TONEAREST);
          EXPECT_EQ(a, b) << "17<-" << st << ", mode " << mode << ", gain " << gains[0];
        }
      }
    }
  }
}

// Blocks that spill the first-level cache, and blocks that with their source spill the second
// (the vector forms change their step at each): the gain and the pan, writing and adding, with
// either buffer off a vector boundary.
TEST(StaticPan, MiddleSizedBlocks) {
  LevelGuard restore;
  std::mt19937_64 rng(16);
  for (const int frames : {3001, 70001}) {
    const size_t bytes = size_t(frames) * 8;
    std::vector<float> source(size_t(frames) * 2), start(source.size()), want(source.size());
    RandomFloats(source.data(), source.size(), rng);
    RandomFloats(start.data(), start.size(), rng);
    std::vector<uint8_t> sbuf(bytes + 16), dbuf(bytes + 16);
    const tQKENGINE_PAN2STEREO matrices[] = {{0.5f, 2.0f, 0, 0}, {0.7f, 0.6f, 0.2f, 0.1f}};
    for (int level : {kSse2, kFull}) {
      SetLevel(level);
      for (const auto& m : matrices) {
        auto* fn = m.lr != 0 ? &Pan : &VariantGain;
        for (int add : {0, 1}) {
          std::copy(start.begin(), start.end(), want.begin());
          RefPan(want.data(), source.data(), frames, m, add != 0);
          for (size_t so : {0u, 4u, 8u}) {
            for (size_t dof : {0u, 4u, 12u, 2u}) {
              uint8_t* s = sbuf.data() + so;
              uint8_t* d = dbuf.data() + dof;
              std::memcpy(s, source.data(), bytes);
              std::memcpy(d, start.data(), bytes);
              fn(d, s, frames, m, add);
              ASSERT_EQ(std::memcmp(d, want.data(), bytes), 0) << frames << " frames, " << LevelName(level) << ", cross "
                                                               << m.lr << ", add " << add << ", offsets " << so << "/" << dof;
            }
          }
        }
      }
    }
  }
}

// The stereo gain and pan over blocks large enough to be stored past the cache, at offsets that put
// the destination off a 32-byte boundary by whole and by partial samples, writing and adding, in
// place.
TEST(StaticPan, LargeGainAndPanBlocks) {
  LevelGuard restore;
  std::mt19937_64 rng(15);
  const int frames = int(qkmix::kStreamBytes / 8) + 3;
  const size_t bytes = size_t(frames) * 8;
  std::vector<float> source(size_t(frames) * 2), start(source.size()), want(source.size());
  RandomFloats(source.data(), source.size(), rng);
  RandomFloats(start.data(), start.size(), rng);
  const tQKENGINE_PAN2STEREO gains[] = {
      {0.5f, 2.0f, 0, 0}, {0.3f, 0.3f, 0, 0}, {1.0f, 1.0f, 0, 0}, {0.7f, 0.6f, 0.2f, 0.1f}};
  std::vector<uint8_t> sbuf(bytes), dbuf(bytes + 16);
  std::vector<float> wantInPlace(source.size());
  for (const auto& m : gains) {
    auto* fn = m.lr != 0 ? &Pan : &VariantGain;
    for (int add : {0, 1}) {
      // What the rule gives, from the source and in place (the start block as its own source).
      std::copy(start.begin(), start.end(), want.begin());
      RefPan(want.data(), source.data(), frames, m, add != 0);
      std::copy(start.begin(), start.end(), wantInPlace.begin());
      RefPan(wantInPlace.data(), start.data(), frames, m, add != 0);
      for (int level : {kSse2, kFull}) {
        SetLevel(level);
        for (size_t off : {0u, 4u, 8u, 12u, 2u}) {
          uint8_t* s = sbuf.data();
          uint8_t* d = dbuf.data() + off;
          std::memcpy(s, source.data(), bytes);
          std::memcpy(d, start.data(), bytes);
          fn(d, s, frames, m, add);
          ASSERT_EQ(std::memcmp(d, want.data(), bytes), 0) << LevelName(level) << ", add " << add << ", offset " << off;
          std::memcpy(d, start.data(), bytes);
          fn(d, d, frames, m, add);
          ASSERT_EQ(std::memcmp(d, wantInPlace.data(), bytes), 0) << LevelName(level) << " in place, add " << add;
        }
      }
    }
  }
}

// The vector walks of the channel map into single floats (runs of 1, 2 and 4 channels, 16-bit
// sources with exact and inexact gains, destinations of 1 to 3 vectors a step and wider ones)
// against the channel-by-channel walk, bit for bit, with both buffers at every byte offset and
// against inaccessible pages: a read or write past either end of a frame run faults. Through the
// entry point (the widest form) and through the AVX2 form called directly, which the widest form
// leaves to other shapes.
TEST(MixVariants, ChannelRunsAtEveryOffset) {
  struct Case {
    int st;
    WORD dch, sch;
    std::vector<LONG> map;
    double gain;
  };
  const Case cases[] = {
      {17, 6, 2, {4, 5}, 1.0},  {17, 6, 2, {0, 1}, 0.75}, {17, 3, 2, {1, 2}, 0.3},   {17, 2, 1, {1}, -0.5},
      {17, 4, 4, {0, 1, 2, 3}, 1.0}, {32, 4, 2, {2, 3}, 0.7}, {19, 8, 4, {4, 5, 6, 7}, 1.5}, {33, 2, 2, {0, 1}, 0.1},
      {17, 6, 2, {2, 3}, 0.3},  {17, 3, 1, {2}, 2.0},    {32, 6, 2, {4, 5}, -1.25}, {32, 8, 4, {4, 5, 6, 7}, 0.7},
      {17, 8, 2, {6, 7}, 1.0},  {32, 1, 1, {0}, 0.5},    {17, 5, 1, {3}, 1.0},
  };
  const bool avx2 = __builtin_cpu_supports("avx2");
  std::mt19937_64 rng(41);
  GuardedRegion src(80 * 4 * 8 + 8), dst(80 * 8 * 4 + 8);
  ASSERT_TRUE(src.ok() && dst.ok());
  for (const Case& c : cases) {
    const int sb = Bytes(c.st);
    const WAVEFORMATEX df = MixFormat(32, c.dch), sf = MixFormat(c.st, c.sch);
    const QkAudioMixChannelsFn fn = QkAudio_GetMixChannelsFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE(c.st));
    const std::vector<double> gains(c.sch, c.gain);
    for (LONG frames : {1, 3, 4, 5, 7, 8, 9, 77}) {
      const size_t sbytes = size_t(frames) * c.sch * sb, dbytes = size_t(frames) * c.dch * 4;
      std::vector<uint8_t> source(sbytes), start(dbytes);
      RandomSamples(c.st, source.data(), sbytes / sb, rng);
      RandomSamples(32, start.data(), dbytes / 4, rng);
      std::vector<uint8_t> want = start;
      for (DWORD ch = 0; ch < c.sch; ++ch) fn(want.data(), c.dch, DWORD(c.map[ch]), source.data(), c.sch, ch, frames, c.gain);
      for (size_t so = 0; so < 4; ++so) {
        for (size_t dof = 0; dof < 4; ++dof) {
          const bool atEnd = (so + dof) & 1;
          uint8_t* s = src.At(so, sbytes, atEnd);
          uint8_t* d = dst.At(dof, dbytes, !atEnd);
          std::memcpy(s, source.data(), sbytes);
          std::memcpy(d, start.data(), dbytes);
          ASSERT_EQ(QkAudio_MixChannels(&df, d, &sf, s, frames, c.map.data(), gains.data()), S_OK);
          ASSERT_EQ(std::memcmp(d, want.data(), dbytes), 0)
              << "32<-" << c.st << ", " << c.sch << " into " << c.dch << " channels, gain " << c.gain << ", " << frames
              << " frames, offsets " << so << "/" << dof;
          const size_t m = c.map.size();
          if (!avx2 || c.sch != m || (m != 1 && m != 2 && m != 4)) continue;
          std::memcpy(d, start.data(), dbytes);
          float* run = reinterpret_cast<float*>(d) + c.map[0];
          const qkmix::RoutesF32Fn avx2Run = qkmix::kAvx2RoutesF32[m >> 1][size_t(qkmix::MixTypeIndex(c.st))];
          const LONG done = avx2Run(run, c.dch, s, c.sch * sb, gains.data(), frames);
          for (DWORD ch = 0; ch < c.sch; ++ch)
            fn(reinterpret_cast<float*>(d) + size_t(done) * c.dch, c.dch, DWORD(c.map[ch]),
               s + size_t(done) * c.sch * sb, c.sch, ch, frames - done, c.gain);
          ASSERT_EQ(std::memcmp(d, want.data(), dbytes), 0)
              << "AVX2 form, 32<-" << c.st << " into " << c.dch << " channels, " << frames << " frames, offsets " << so
              << "/" << dof;
        }
      }
    }
  }
}

// A run's first routed sample at each of the sixteen float places of a 64-byte line (the vector
// walk's line masks move with it), for runs that span one to three lines a step and for wider
// ones, with and without a last part step: the channel-by-channel walk's bits, and nothing
// written outside the routed channels or past the block.
TEST(MixVariants, ChannelRunsAtEveryLanePlacement) {
  struct Shape {
    WORD dch;
    std::vector<LONG> map;
  };
  const Shape shapes[] = {{1, {0}},    {2, {0, 1}},       {2, {1}},          {3, {2}},    {4, {0, 1, 2, 3}},
                          {6, {4, 5}}, {6, {0, 1}},       {8, {4, 5, 6, 7}}, {8, {6, 7}}, {6, {5}},
                          {5, {3}},    {8, {0, 1, 2, 3}}};
  std::mt19937_64 rng(7);
  for (int st : {17, 32}) {
    const int sb = Bytes(st);
    const QkAudioMixChannelsFn fn = QkAudio_GetMixChannelsFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE(st));
    for (const Shape& shape : shapes) {
      const WORD sch = WORD(shape.map.size());
      const WAVEFORMATEX df = MixFormat(32, shape.dch), sf = MixFormat(st, sch);
      for (double gain : {1.0, 0.75, 0.3}) {
        const std::vector<double> gains(sch, gain);
        for (LONG frames : {5, 16, 37, 64}) {
          const size_t samples = size_t(frames) * shape.dch;
          std::vector<uint8_t> source(size_t(frames) * sch * sb);
          RandomSamples(st, source.data(), source.size() / sb, rng);
          // 16 floats of margin on either side of every placement.
          std::vector<float> start(samples + 48);
          RandomSamples(32, reinterpret_cast<uint8_t*>(start.data()), start.size(), rng);
          std::vector<float> storage(start.size() + 16);
          float* block = storage.data() + (16 - (reinterpret_cast<uintptr_t>(storage.data()) & 63) / 4) % 16;
          for (size_t lane = 0; lane < 16; ++lane) {
            std::vector<float> want = start;
            for (DWORD ch = 0; ch < sch; ++ch)
              fn(want.data() + 16 + lane, shape.dch, DWORD(shape.map[ch]), source.data(), sch, ch, frames, gain);
            std::memcpy(block, start.data(), start.size() * sizeof(float));
            ASSERT_EQ(QkAudio_MixChannels(&df, block + 16 + lane, &sf, source.data(), frames, shape.map.data(),
                                          gains.data()),
                      S_OK);
            EXPECT_EQ(std::memcmp(block, want.data(), want.size() * sizeof(float)), 0)
                << "32<-" << st << " into channel " << shape.map[0] << " of " << shape.dch << ", gain " << gain << ", "
                << frames << " frames, the block " << lane << " floats into a line";
          }
        }
      }
    }
  }
}
