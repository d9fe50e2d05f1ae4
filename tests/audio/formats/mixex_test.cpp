// The enveloped mix: cooking (lengths, levels, the split of a short total), positions in every
// segment with the curve shapes of the table, the 48 kernels against a reference written from the
// rule over random blocks cut anywhere, bounded reads of the one-channel kernels, and the front
// end's results.
#include <gtest/gtest.h>

#include <climits>

#include "audio/formats/qkaudiomix.h"
#include "audio/formats/qkaudiomixex.h"
#include "uniform_real.h"
#include "mix_support.h"

using namespace qktest;

namespace {

tQKASR Envelope(double attackSeconds, double releaseSeconds, int attackCurve, int releaseCurve, float start = 0.0f,
                float sustain = 1.0f, float end = 0.0f) {
  tQKASR a{};
  a.fSustainLevel = sustain;
  a.llAttack = LONGLONG(attackSeconds * 1e7);
  a.llRelease = LONGLONG(releaseSeconds * 1e7);
  a.lAttackCurve = attackCurve;
  a.fStartLevel = start;
  a.lReleaseCurve = releaseCurve;
  a.fEndLevel = end;
  return a;
}

// A record with the given lengths (frames) and unscaled levels, positioned at p.
tQKASRCOOKED Cooked(LONG attack, LONGLONG sustain, LONG release, int ac, int rc, double start, double level,
                    double end, LONGLONG p) {
  tQKASRCOOKED c{};
  c.lAttackCurve = ac;
  c.lReleaseCurve = rc;
  c.lAttackLength = attack;
  c.lReleaseLength = release;
  c.llSustainLength = sustain;
  c.dStartLevel = start;
  c.dSustainLevel = level;
  c.dEndLevel = end;
  QkAudio_ASRReCook(&c, p);
  return c;
}

// The gains that a record gives frame after frame, read through a one-channel double mix of a
// source of ones.
std::vector<double> Gains(tQKASRCOOKED c, LONG frames) {
  const WAVEFORMATEX d = MixFormat(33, 1), s = MixFormat(33, 1);
  std::vector<double> out(size_t(frames), 0.0), ones(size_t(frames), 1.0);
  EXPECT_EQ(QkAudio_MixEx(&d, out.data(), &s, ones.data(), frames, &c), S_OK);
  return out;
}

// ---- the reference, from the rule ----------------------------------------------------------------

struct RefRecord {
  int64_t a, s, r, p, remaining;
  int ac, rc;
  double start, level, end, g, d1, d2;
};

void RefPosition(RefRecord& c, int64_t p) {
  c.p = p;
  double f, t, l, x;
  int curve;
  if (p < c.a) {
    f = c.start, t = c.level, curve = c.ac, l = double(c.a), x = double(p);
    c.remaining = c.a - p;
  } else if (p - c.a < c.s) {
    c.remaining = c.s - (p - c.a), c.g = c.level, c.d1 = c.d2 = 0;
    return;
  } else if (p - c.a - c.s >= c.r) {
    c.remaining = LLONG_MAX, c.g = c.end, c.d1 = c.d2 = 0;
    return;
  } else {
    f = c.level, t = c.end, curve = c.rc, l = double(c.r), x = double(p - c.a - c.s);
    c.remaining = c.r - (p - c.a - c.s);
  }
  // The ramp evaluated as the re-positioning describes it (from the far end for negative codes).
  double slope = (t - f) / l, k = 1, base = f, q = 0;
  if (curve < 0) k = -1, slope = -slope, base = t, x = l - x;
  if (curve > 1 || curve < -1) {
    slope /= l;
    k = (k + x) * (k + x) - x * x;
    x = x * x;
    q = 2;
  }
  c.g = slope * x + base;
  c.d1 = slope * k;
  c.d2 = slope * q;
}

double Raw(int t, const uint8_t* p) { return IsFloat(t) ? DecodeFloat(t, p) : t == 16 ? double(int8_t(p[0] ^ 0x80)) : double(DecodeInt(t == 48 ? 19 : t, p)); }

}  // namespace

TEST(MixEx, CookingLengthsAndLevels) {
  const WAVEFORMATEX s16 = MixFormat(17, 2);
  const tQKASR env = Envelope(1.0, 1.0, 0, 0, 0.25f, 1.0f, 0.5f);
  tQKASRCOOKED c;
  QkAudio_ASRCook(&s16, &env, &c, 0, 15000000, 0.5);  // 1.5 s at 48000 Hz: 72000 frames
  EXPECT_EQ(c.lAttackLength, 36000);
  EXPECT_EQ(c.lReleaseLength, 36000);
  EXPECT_EQ(c.llSustainLength, 0);
  EXPECT_EQ(c.dSustainLevel, 0.5 * 0x1p-15);
  EXPECT_EQ(c.dStartLevel, 0.25 * 0.5 * 0x1p-15);
  EXPECT_EQ(c.dEndLevel, 0.5 * 0.5 * 0x1p-15);
  EXPECT_EQ(c.llRemaining, 36000);

  QkAudio_ASRCook(&s16, &env, &c, 0, 15000000 + 208, 1.0);  // 72001 frames: the attack takes the larger half
  EXPECT_EQ(c.lAttackLength, 36001);
  EXPECT_EQ(c.lReleaseLength, 36000);

  QkAudio_ASRCook(&s16, &env, &c, 0, 30000000, 1.0);  // 3 s: a sustain of 48000 frames between
  EXPECT_EQ(c.lAttackLength, 48000);
  EXPECT_EQ(c.llSustainLength, 48000);

  // Full-scale factors by source type.
  const std::pair<int, double> factors[] = {{16, 0x1p-7}, {49, 0x1p-7}, {17, 0x1p-15}, {18, 0x1p-23},
                                            {48, 0x1p-23}, {19, 0x1p-31}, {32, 1.0},    {33, 1.0}};
  for (auto [t, k] : factors) {
    const WAVEFORMATEX w = MixFormat(t, 1);
    QkAudio_ASRCook(&w, &env, &c, 60000, 30000000, 2.0);
    EXPECT_EQ(c.dSustainLevel, 2.0 * k) << t;
    EXPECT_EQ(c.dGain, 2.0 * k) << "position in the sustain, type " << t;
  }

  // Durations and totals out of reach: lengths held to their ranges, never negative.
  tQKASR huge = Envelope(0, 0, 0, 0);
  huge.llAttack = LLONG_MAX;
  huge.llRelease = -5000000;
  QkAudio_ASRCook(&s16, &huge, &c, 0, -10000000, 1.0);
  EXPECT_EQ(c.lAttackLength, 0);
  EXPECT_EQ(c.lReleaseLength, 0);
  EXPECT_EQ(c.llSustainLength, 0);
  EXPECT_EQ(c.llRemaining, LLONG_MAX) << "an empty envelope is over at once";
}

TEST(MixEx, CurvesAndSegments) {
  const double e = 1e-15;
  // Square law from 0 to 1 over 4 frames, then the sustain level; mirrored.
  std::vector<double> g = Gains(Cooked(4, 10, 4, 2, 0, 0.0, 1.0, 0.0, 0), 6);
  const double square[] = {0, 0.0625, 0.25, 0.5625, 1, 1};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(g[i], square[i], e) << i;
  g = Gains(Cooked(4, 10, 4, -2, 0, 0.0, 1.0, 0.0, 0), 6);
  const double mirrored[] = {0, 0.4375, 0.75, 0.9375, 1, 1};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(g[i], mirrored[i], e) << i;
  // Straight release from 1 to 0 over 4 frames, then the end level for ever.
  g = Gains(Cooked(0, 2, 4, 0, 1, 0.0, 1.0, 0.25, 0), 9);
  const double release[] = {1, 1, 1, 0.8125, 0.625, 0.4375, 0.25, 0.25, 0.25};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(g[i], release[i], e) << i;

  // A zero attack puts position 0 in the sustain; a zero release jumps to the end level.
  tQKASRCOOKED c = Cooked(0, 3, 0, 2, 2, 0.5, 0.75, 0.125, 0);
  EXPECT_EQ(c.dGain, 0.75);
  EXPECT_EQ(c.llRemaining, 3);
  EXPECT_EQ(Gains(c, 5), (std::vector<double>{0.75, 0.75, 0.75, 0.125, 0.125}));

  // After the release: the end level and nearly 2^63 - 1 frames left, whatever was mixed.
  c = Cooked(2, 2, 2, 0, 0, 0.0, 1.0, 0.5, 6);
  const WAVEFORMATEX d = MixFormat(33, 1);
  std::vector<double> out(100000, 0.0), ones(100000, 1.0);
  ASSERT_EQ(QkAudio_MixEx(&d, out.data(), &d, ones.data(), 100000, &c), S_OK);
  EXPECT_EQ(out.front(), 0.5);
  EXPECT_EQ(out.back(), 0.5);
  EXPECT_EQ(c.llRemaining, LLONG_MAX - 100000);
  EXPECT_EQ(c.llPosition, 100006);

  // A negative position in the attack continues the line backwards; remaining counts from there.
  c = Cooked(10, 5, 5, 0, 0, 0.0, 1.0, 0.0, -5);
  EXPECT_NEAR(c.dGain, -0.5, e);
  EXPECT_EQ(c.llRemaining, 15);
  // Before an attack of no length: the start level until the envelope begins, never a division by 0.
  c = Cooked(0, 5, 5, 2, 0, 0.25, 1.0, 0.0, -3);
  EXPECT_EQ(c.dGain, 0.25);
  EXPECT_EQ(c.dStep, 0.0);
  EXPECT_EQ(c.dStepChange, 0.0);
  EXPECT_EQ(c.llRemaining, 3);
  EXPECT_EQ(Gains(c, 5), (std::vector<double>{0.25, 0.25, 0.25, 1.0, 1.0}));
}

// A block of 1000 frames starting 10 frames before the end of the attack: 10 frames of the ramp, a
// re-cook at the sustain, 990 frames at the sustain level. A 16-bit 16384 under levels 1.0 and
// overall gain 0.5 adds 0.25 into a single float.
TEST(MixEx, BlockCrossingIntoTheSustain) {
  const WAVEFORMATEX s16 = MixFormat(17, 1), f32 = MixFormat(32, 1);
  const tQKASR env = Envelope(1.0, 1.0, 0, 0, 0.0f, 1.0f, 0.0f);
  tQKASRCOOKED c;
  QkAudio_ASRCook(&s16, &env, &c, 48000 - 10, 100000000, 0.5);
  EXPECT_EQ(c.llRemaining, 10);
  std::vector<int16_t> src(1000, 16384);
  std::vector<float> dst(1000, 0.0f);
  ASSERT_EQ(QkAudio_MixEx(&f32, dst.data(), &s16, src.data(), 1000, &c), S_OK);
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(dst[i], 0.25 * (47990 + i) / 48000.0, 1e-7) << i;
  for (int i = 10; i < 1000; ++i) ASSERT_EQ(dst[i], 0.25f) << i;
  EXPECT_EQ(c.llPosition, 48990);
  EXPECT_EQ(c.llRemaining, 48000 * 8 - 990);
  EXPECT_EQ(c.dGain, 0.5 * 0x1p-15);
}

// Every kernel against the rule, bit for bit: the gain and its differences at each segment start,
// stepped per frame, applied to raw samples; blocks cut at random places, records carried. (The
// closed forms of the curve table are checked above.)
TEST(MixEx, KernelsMatchTheRule) {
  std::mt19937_64 rng(206);
  for (int dt : {32, 33}) {
    for (int st : kMixTypes) {
      for (WORD channels : {1, 2, 3, 5}) {
        for (WORD dch : {channels, WORD(1)}) {
          if (dch == 1 && channels > 2) continue;
          const WAVEFORMATEX df = MixFormat(dt, dch), sf = MixFormat(st, channels);
          ASSERT_NE(QkAudio_GetMixExFunction(&df, &sf), nullptr);
          const int ac = int(rng() % 5) - 2, rc = int(rng() % 5) - 2;
          const LONG a = LONG(rng() % 40), r = LONG(rng() % 40);
          const LONGLONG s = LONGLONG(rng() % 30);
          const double lv[3] = {qktest::UniformReal<double>(-1, 2)(rng),
                                qktest::UniformReal<double>(-1, 2)(rng),
                                qktest::UniformReal<double>(-1, 2)(rng)};
          const double k = std::ldexp(1.0, -(IsFloat(st) ? 0 : Bits(st == 48 ? 18 : st) - 1));
          const LONGLONG p0 = LONGLONG(rng() % 20) - 5;
          tQKASRCOOKED c = Cooked(a, s, r, ac, rc, lv[0] * k, lv[1] * k, lv[2] * k, p0);
          RefRecord ref{a, s, r, 0, 0, ac, rc, lv[0] * k, lv[1] * k, lv[2] * k, 0, 0, 0};
          RefPosition(ref, p0);
          if (a == 0 && p0 < 0) ref = RefRecord{a, s, r, p0, -p0, ac, rc, lv[0] * k, lv[1] * k, lv[2] * k, lv[0] * k, 0, 0};

          const size_t frames = 150;
          const int db = Bytes(dt), sb = Bytes(st);
          std::vector<uint8_t> src(frames * channels * sb), dst(frames * dch * db + 16), expect;
          RandomSamples(st, src.data(), frames * channels, rng);
          RandomSamples(dt, dst.data(), frames * dch, rng);
          for (size_t i = frames * dch * db; i < dst.size(); ++i) dst[i] = 0xEE;
          expect = dst;
          // The reference: per frame, every sample (or the frame's sum) times g; then g += d1, d1 += d2.
          for (size_t f = 0; f < frames; ++f) {
            if (ref.remaining <= 0) RefPosition(ref, ref.p);
            for (WORD o = 0; o < dch; ++o) {
              double v = Raw(st, src.data() + (f * channels + o) * sb);
              if (dch == 1)
                for (WORD ch = 1; ch < channels; ++ch) v += Raw(st, src.data() + (f * channels + ch) * sb);
              uint8_t* e = expect.data() + (f * dch + o) * db;
              if (dt == 32)
                EncodeFloat(32, e, float(DecodeFloat(32, e)) + float(v * ref.g));
              else
                EncodeFloat(33, e, DecodeFloat(33, e) + v * ref.g);
            }
            ref.g += ref.d1;
            ref.d1 += ref.d2;
            ++ref.p;
            --ref.remaining;
          }
          // Through the front end in random blocks.
          size_t done = 0;
          while (done < frames) {
            const size_t n = std::min(frames - done, size_t(1 + rng() % 60));
            ASSERT_EQ(QkAudio_MixEx(&df, dst.data() + done * dch * db, &sf, src.data() + done * channels * sb, LONG(n), &c),
                      S_OK);
            done += n;
          }
          for (size_t i = 0; i < frames * dch; ++i)
            ASSERT_EQ(Hex(dst.data() + i * db, db), Hex(expect.data() + i * db, db))
                << dt << "<-" << st << " " << channels << "->" << dch << " channels, sample " << i << ", curves " << ac
                << "/" << rc << ", lengths " << a << "/" << s << "/" << r << ", start " << p0;
          EXPECT_EQ(dst[frames * dch * db], 0xEE) << "nothing past the block";
          EXPECT_EQ(c.llPosition, p0 + LONGLONG(frames));
        }
      }
    }
  }
}

// The kernels' arithmetic bit for bit: a constant gain on every sample, float destinations adding
// the double product rounded to single; type 48 read as 32-bit words.
TEST(MixEx, KernelArithmeticExact) {
  tQKASRCOOKED c = Cooked(0, 1000, 0, 0, 0, 0, 0.1, 0, 0);
  const WAVEFORMATEX f32 = MixFormat(32, 2), w48 = MixFormat(48, 2), d64 = MixFormat(33, 2);
  const int32_t words[4] = {0x01000000, -3, 7, 0x7FFFFFFF};
  float fo[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  double dout[4] = {1.0, 2.0, 3.0, 4.0};
  ASSERT_EQ(QkAudio_MixEx(&f32, fo, &w48, words, 2, &c), S_OK);
  ASSERT_EQ(QkAudio_MixEx(&d64, dout, &w48, words, 2, &c), S_OK);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fo[i], float(i + 1) + float(words[i] * 0.1)) << i;
    EXPECT_EQ(dout[i], double(i + 1) + words[i] * 0.1) << i;
  }
}

// One-channel destinations read exactly the block: one source sample per frame from a
// one-channel source, a frame's two samples summed from a stereo source. The source ends at an
// inaccessible page.
TEST(MixEx, OneChannelKernelsStayInTheBlock) {
  GuardedRegion region(4096);
  ASSERT_TRUE(region.ok());
  for (int st : kMixTypes) {
    for (WORD channels : {1, 2}) {
      const int sb = Bytes(st);
      const LONG frames = 37;
      uint8_t* s = region.At(0, size_t(frames) * channels * sb, true);
      for (LONG i = 0; i < frames * channels; ++i) {
        if (IsFloat(st))
          EncodeFloat(st, s + i * sb, double(i % 5));
        else
          EncodeInt(st, s + i * sb, st == 16 ? i % 5 : i % 5);
      }
      const WAVEFORMATEX df = MixFormat(33, 1), sf = MixFormat(st, channels);
      tQKASRCOOKED c = Cooked(0, 1000, 0, 0, 0, 0, 1.0, 0, 0);
      std::vector<double> out(size_t(frames), 0.0);
      ASSERT_EQ(QkAudio_MixEx(&df, out.data(), &sf, s, frames, &c), S_OK);
      for (LONG f = 0; f < frames; ++f) {
        const double want = channels == 1 ? double(f % 5) : double((2 * f) % 5 + (2 * f + 1) % 5);
        ASSERT_EQ(out[size_t(f)], want) << st << ", " << channels << " channels, frame " << f;
      }
    }
  }
}

TEST(MixEx, FrontEndResults) {
  const WAVEFORMATEX f32 = MixFormat(32, 2), s16 = MixFormat(17, 2), s16mono = MixFormat(17, 1);
  const int16_t src[4] = {16384, -16384, 8192, 0};
  float dst[4] = {1, 1, 1, 1};
  tQKASRCOOKED c = Cooked(0, 1000, 0, 0, 0, 0, 0.5, 0, 0);
  const tQKASRCOOKED before = c;

  EXPECT_EQ(QkAudio_MixEx(&f32, dst, &s16, src, 0, &c), S_OK);
  EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0) << "0 frames touch nothing";
  EXPECT_EQ(dst[0], 1.0f);

  // No record: the plain mix at unity.
  EXPECT_EQ(QkAudio_MixEx(&f32, dst, &s16, src, 2, nullptr), S_OK);
  EXPECT_EQ(dst[0], 1.5f);
  EXPECT_EQ(dst[1], 0.5f);
  EXPECT_EQ(dst[2], 1.25f);

  // An integer destination with a record: the plain mix at unity, S_FALSE, the record untouched.
  int16_t ints[4] = {1, 2, 3, 4};
  EXPECT_EQ(QkAudio_MixEx(&s16, ints, &s16, src, 2, &c), S_FALSE);
  EXPECT_EQ(ints[0], 16385);
  EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);

  // No kernel at all; bad arguments. Nothing written.
  const WAVEFORMATEX be = MixFormat(64, 2), f32mono = MixFormat(32, 1), f32six = MixFormat(32, 6);
  float keep[4] = {9, 9, 9, 9};
  EXPECT_EQ(QkAudio_MixEx(&f32, keep, &be, src, 2, &c), E_NOTIMPL);
  EXPECT_EQ(QkAudio_MixEx(&f32, keep, &be, src, 2, nullptr), E_NOTIMPL);
  EXPECT_EQ(QkAudio_MixEx(nullptr, keep, &s16, src, 2, &c), E_INVALIDARG);
  EXPECT_EQ(QkAudio_MixEx(&f32, nullptr, &s16, src, 2, &c), E_INVALIDARG);
  EXPECT_EQ(QkAudio_MixEx(&f32, keep, &s16, nullptr, 2, &c), E_INVALIDARG);
  EXPECT_EQ(QkAudio_MixEx(&f32, keep, &s16, src, -1, &c), E_INVALIDARG);
  EXPECT_EQ(QkAudio_MixEx(&f32six, keep, &s16, src, 2, &c), E_INVALIDARG) << "channel layouts differ";
  EXPECT_EQ(QkAudio_MixEx(&f32, keep, &s16mono, src, 2, &c), E_INVALIDARG) << "mono source into stereo";
  EXPECT_EQ(QkAudio_MixEx(&f32mono, keep, &s16, src, 2, nullptr), E_INVALIDARG) << "plain mix of two into one";
  EXPECT_EQ(QkAudio_MixEx(&f32, keep, &s16, src, 0x40000000, &c), E_INVALIDARG) << "2^31 samples";
  EXPECT_EQ(keep[0], 9.0f);
  EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);

  // The selector: float and double destinations only, the eight source types only.
  for (int dt : {16, 49, 17, 18, 48, 19}) {
    const WAVEFORMATEX d = MixFormat(dt, 2);
    EXPECT_EQ(QkAudio_GetMixExFunction(&d, &s16), nullptr) << dt;
  }
  EXPECT_EQ(QkAudio_GetMixExFunction(&f32, &be), nullptr);
  EXPECT_NE(QkAudio_GetMixExFunction(&f32mono, &s16), QkAudio_GetMixExFunction(&f32, &s16));
  EXPECT_NE(QkAudio_GetMixExFunction(&f32six, &s16), QkAudio_GetMixExFunction(&f32, &s16));
}
