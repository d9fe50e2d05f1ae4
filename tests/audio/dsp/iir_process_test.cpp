// Filter processing: impulse responses against scipy.signal.sosfilt of the same sections, the
// two-channel SIMD kernel against the general one, channel masks, in-place buffers, carried delay
// elements and NaN handling.

#include <cmath>
#include <cstring>

#include "dsp_support.h"

using qkdsptest::IIRProbe;
using qkdsptest::Noise;

namespace {

struct ProcessDesign {
  QKIIR_TYPE type;
  QKIIR_DESIGN method;
  uint32_t order;
  double cutoff, q, gainDb;
};

const ProcessDesign kProcessDesigns[] = {
    {QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 15, 0.05, 0, 0},  // 8 sections, one of them first-order
    {QKIIR_HIGHPASS, QKIIR_BESSEL, 3, 0.2, 0, 0},
    {QKIIR_BANDPASS, QKIIR_CHEBYSHEV, 5, 0.1, 1, 0},
    {QKIIR_BANDSTOP, QKIIR_BUTTERWORTH, 4, 0.2, 0.5, 6},  // band cut: dry 1
    {QKIIR_LOWPASS, QKIIR_CHEBYSHEV, 6, 0.02, 0, 6},      // low shelf
    {QKIIR_BANDPASS, QKIIR_RESONATOR, 0, 0.05, 8, 0},
    {QKIIR_BANDSTOP, QKIIR_RESONATOR, 0, 0.3, 2, -3},
};

}  // namespace

// 300 samples of the impulse response, mono and in double precision, equal scipy's within 1e-12.
TEST(IIRProcess, ImpulseResponseMatchesSosfilt) {
  constexpr int kLength = 300;
  std::vector<std::string> lines;
  std::vector<std::vector<double>> ours;
  for (const auto& d : kProcessDesigns) {
    IIRProbe f;
    ASSERT_EQ(f.Design(d.type, d.method, d.order, d.cutoff, d.q, d.gainDb, 1, 0), S_OK);
    lines.push_back(f.SosLine(kLength));
    std::vector<double> y(kLength, 0.0);
    y[0] = 1;
    f.ProcessDouble(y.data(), y.data(), kLength, 0);
    ours.push_back(y);
  }
  const auto rows = qkdsptest::Reference("sosfilt", lines);
  ASSERT_EQ(rows.size(), ours.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    const auto ref = qkdsptest::Numbers(rows[k]);
    ASSERT_EQ(ref.size(), size_t(kLength)) << k;
    double worst = 0;
    for (int i = 0; i < kLength; ++i) worst = std::max(worst, std::fabs(ours[k][i] - ref[i]));
    EXPECT_LE(worst, 1e-12) << lines[k];
  }
}

// Low cutoffs of high orders, whose normalisation gain lies far below the flush level of the delay
// elements (down to 1e-42 here): a quiet tone in the passband (1e-6) comes out at the level the
// response gives, through the general kernel (float) and the two-channel one (double).
TEST(IIRProcess, LowCutoffsOfHighOrdersPassTheirTone) {
  const ProcessDesign designs[] = {
      {QKIIR_LOWPASS, QKIIR_CHEBYSHEV, 15, 0.001, 0, 0},  {QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 15, 0.001, 0, 0},
      {QKIIR_LOWPASS, QKIIR_BESSEL, 10, 0.0001, 0, 0},    {QKIIR_BANDPASS, QKIIR_BUTTERWORTH, 15, 0.001, 1, 0},
      {QKIIR_BANDPASS, QKIIR_CHEBYSHEV, 12, 0.001, 1, 0}, {QKIIR_LOWPASS, QKIIR_CHEBYSHEV, 15, 0.001, 0, 6},
      {QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 8, 0.0001, 0, 0},
  };
  constexpr int kFrames = 100000, kTail = 4000;
  constexpr double level = 1e-6;
  for (const auto& d : designs) {
    SCOPED_TRACE(testing::Message() << "type " << d.type << " method " << d.method << " order " << d.order
                                    << " cutoff " << d.cutoff << " gain " << d.gainDb);
    const double hz = d.type == QKIIR_BANDPASS ? d.cutoff : 0.0;
    IIRProbe mono, stereo;
    ASSERT_EQ(mono.Design(d.type, d.method, d.order, d.cutoff, d.q, d.gainDb, 1, 0), S_OK);
    ASSERT_EQ(stereo.Design(d.type, d.method, d.order, d.cutoff, d.q, d.gainDb, 2, 0), S_OK);
    const double want = level * mono.Magnitude(hz);
    ASSERT_GT(want, level * 0.9);
    std::vector<float> x(kFrames);
    std::vector<double> y(2 * kFrames);
    for (int i = 0; i < kFrames; ++i) {
      x[i] = float(level * std::cos(2 * M_PI * hz * i));
      y[2 * i] = y[2 * i + 1] = x[i];
    }
    mono.ProcessFloat(x.data(), x.data(), kFrames, 0);
    stereo.ProcessDouble(y.data(), y.data(), kFrames, 0);
    double peakMono = 0, peakL = 0, peakR = 0;
    for (int i = kFrames - kTail; i < kFrames; ++i) {
      peakMono = std::max(peakMono, std::fabs(double(x[i])));
      peakL = std::max(peakL, std::fabs(y[2 * i]));
      peakR = std::max(peakR, std::fabs(y[2 * i + 1]));
    }
    EXPECT_NEAR(peakMono, want, want * 0.01);
    EXPECT_NEAR(peakL, want, want * 0.01);
    EXPECT_NEAR(peakR, want, want * 0.01);
  }
}

// Stereo noise in blocks of changing size: the two-channel kernel and the general one (the SIMD
// kernel forbidden by the design flag) give the same samples, in place or not, float or double.
TEST(IIRProcess, TwoChannelKernelEqualsGeneral) {
  const auto noise = Noise(2 * 3000, 7);
  for (const auto& d : kProcessDesigns) {
    SCOPED_TRACE(testing::Message() << d.type << " " << d.method << " " << d.order);
    CQkIIR simd, plain, simdF, plainF;
    ASSERT_EQ(simd.Design(d.type, d.method, d.order, d.cutoff, d.q, d.gainDb, 2, 0), S_OK);
    ASSERT_EQ(plain.Design(d.type, d.method, d.order, d.cutoff, d.q, d.gainDb, 2, QKIIR_FLAG_NO_SIMD), S_OK);
    simdF = simd;
    plainF = plain;
    std::vector<double> a(noise), b(noise.size());
    std::vector<float> fa(noise.begin(), noise.end()), fb(noise.size());
    const std::vector<float> fin(fa);
    uint32_t at = 0;
    for (uint32_t block : {1u, 64u, 7u, 1000u, 0u, 928u}) {
      simd.ProcessDouble(&a[2 * at], &a[2 * at], block, 3);  // in place
      plain.ProcessDouble(&b[2 * at], &noise[2 * at], block, 0);
      simdF.ProcessFloat(&fa[2 * at], &fa[2 * at], block, 0);
      plainF.ProcessFloat(&fb[2 * at], &fin[2 * at], block, 3);
      at += block;
    }
    double worst = 0, worstF = 0;
    for (size_t i = 0; i < 2 * size_t(at); ++i) {
      worst = std::max(worst, std::fabs(a[i] - b[i]));
      worstF = std::max(worstF, double(std::fabs(fa[i] - fb[i])));
    }
    EXPECT_LE(worst, 1e-12);
    EXPECT_LE(worstF, 1e-6);
  }
}

// Mask 1 writes channel 0 only; back to 3 (or 0) channel 1 starts from silence. Bits above the
// channel count select nothing but still count as a change of mask.
TEST(IIRProcess, ChannelMasks) {
  for (uint32_t flags : {0u, QKIIR_FLAG_NO_SIMD}) {
    SCOPED_TRACE(flags);
    IIRProbe f, fresh;
    ASSERT_EQ(f.Design(QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 4, 0.1, 0, 0, 2, flags), S_OK);
    fresh = f;
    const auto noise = Noise(2 * 64, 3);
    const std::vector<float> in(noise.begin(), noise.end());
    std::vector<float> out(in.size(), 9.0f);
    f.ProcessFloat(out.data(), in.data(), 32, 1);
    EXPECT_EQ(f.getLastChannelMask(), 1u);
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(out[2 * i + 1], 9.0f) << i;
    // Channel 1 again: its delay elements were cleared, so its block equals a fresh filter's.
    std::vector<float> again(in.size()), ref(in.size());
    f.ProcessFloat(again.data(), in.data() + 64, 32, 0);
    EXPECT_EQ(f.getLastChannelMask(), 3u);
    IIRProbe channel1 = fresh;
    channel1.ProcessFloat(ref.data(), in.data() + 64, 32, 2);
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(again[2 * i + 1], ref[2 * i + 1]) << i;

    // Mask 7: a change (recorded), channel 2 does not exist, nothing is cleared.
    const tQKIIR_BIQUAD kept = *f.getBiquad(0);
    f.ProcessFloat(again.data(), in.data(), 0, 7);
    EXPECT_EQ(f.getLastChannelMask(), 7u);
    EXPECT_EQ(std::memcmp(&kept, f.getBiquad(0), sizeof kept), 0);
  }
}

// Six channels in place with mask 0: channels 0 and 1 filtered as a stereo filter would, 2 to 5
// untouched.
TEST(IIRProcess, SixChannelsFilterTheFirstTwo) {
  CQkIIR six, two;
  ASSERT_EQ(six.Design(QKIIR_HIGHPASS, QKIIR_CHEBYSHEV, 5, 0.05, 0, 0, 6, 0), S_OK);
  ASSERT_EQ(two.Design(QKIIR_HIGHPASS, QKIIR_CHEBYSHEV, 5, 0.05, 0, 0, 2, QKIIR_FLAG_NO_SIMD), S_OK);
  const auto noise = Noise(6 * 100, 11);
  std::vector<double> buf(noise), pair(2 * 100);
  for (size_t i = 0; i < 100; ++i) {
    pair[2 * i] = noise[6 * i];
    pair[2 * i + 1] = noise[6 * i + 1];
  }
  six.ProcessDouble(buf.data(), buf.data(), 100, 0);
  two.ProcessDouble(pair.data(), pair.data(), 100, 0);
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(buf[6 * i], pair[2 * i]);
    EXPECT_EQ(buf[6 * i + 1], pair[2 * i + 1]);
    for (size_t c = 2; c < 6; ++c) EXPECT_EQ(buf[6 * i + c], noise[6 * i + c]);
  }
}

// A NaN stays in the general kernel's delay elements; the two-channel kernel flushes it to 0.
// Small delay elements stay between blocks: a Butterworth order 15 at 0.05 keeps its first
// sections' state near 1e-13 for unit input, and cutting such values at a block's end put the
// output 0.3 off (block sizes 1, 64, 7 ... in TwoChannelKernelEqualsGeneral).
TEST(IIRProcess, NaNAndSmallDelayElements) {
  IIRProbe simd, plain;
  ASSERT_EQ(simd.Design(QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 2, 0.1, 0, 0, 2, 0), S_OK);
  ASSERT_EQ(plain.Design(QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 2, 0.1, 0, 0, 2, QKIIR_FLAG_NO_SIMD), S_OK);
  double x[2] = {NAN, NAN};
  double y[2];
  plain.ProcessDouble(y, x, 1, 3);
  EXPECT_TRUE(std::isnan(plain.getBiquad(0)->z1[0]));
  simd.ProcessDouble(y, x, 1, 3);
  EXPECT_EQ(simd.getBiquad(0)->z1[0], 0.0);
  EXPECT_EQ(simd.getBiquad(0)->z1[1], 0.0);

  simd.getBiquad(0)->z1[0] = 1e-10;
  simd.getBiquad(0)->z2[1] = 1e-33;
  simd.ProcessDouble(y, x, 0, 3);
  EXPECT_EQ(simd.getBiquad(0)->z1[0], 1e-10);
  EXPECT_EQ(simd.getBiquad(0)->z2[1], 1e-33);
}

// A converter's redesign: copy, design, take the delay elements back; the stream goes on as if
// nothing had happened. A filter without sections gives nothing.
TEST(IIRProcess, DelayElementsCarryAcrossARedesign) {
  const auto noise = Noise(2 * 200, 5);
  CQkIIR steady, redesigned;
  ASSERT_EQ(steady.Design(QKIIR_LOWPASS, QKIIR_CHEBYSHEV, 6, 0.2, 0, 0, 2, 0), S_OK);
  redesigned = steady;
  std::vector<double> a(noise), b(noise);
  steady.ProcessDouble(a.data(), a.data(), 200, 0);
  redesigned.ProcessDouble(b.data(), b.data(), 100, 0);
  const CQkIIR saved(&redesigned);
  ASSERT_EQ(redesigned.Design(QKIIR_LOWPASS, QKIIR_CHEBYSHEV, 6, 0.2, 0, 0, 2, 0), S_OK);
  redesigned.SetDelayElementsFrom(&saved);
  redesigned.ProcessDouble(&b[200], &b[200], 100, 0);
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << i;

  IIRProbe target;
  ASSERT_EQ(target.Design(QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 2, 0.1, 0, 0, 2, 0), S_OK);
  target.getBiquad(0)->z1[0] = 0.5;
  const CQkIIR none;
  target.SetDelayElementsFrom(&none);
  target.SetDelayElementsFrom(nullptr);
  EXPECT_EQ(target.getBiquad(0)->z1[0], 0.5);
  target.ResetAll();
  EXPECT_EQ(target.getBiquad(0)->z1[0], 0.0);
}
