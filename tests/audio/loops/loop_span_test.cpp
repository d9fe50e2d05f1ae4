// Plain and crossfade loop span kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/loops/qkloopspan.h"

namespace {

// Pins down the sample values that the loop span kernels write, plain and crossfaded, for mono and
// stereo output. A call covers output frames first to end, end excluded, and reads the source
// frame at offset plus output frame, wrapped at 32 bits and then at the loop length. Gain segments
// scale the result, and the last argument chooses between replacing the output (1) and adding to
// it (0). Expected values are constants or come from Xfade, the reference formula for the fade
// weights.
constexpr float kSentinel = -99.0f;

TEST(LoopSpan, EmptySpansAndDegenerateLengthsWriteNothing) {
  const float src[4] = {1, 2, 3, 4};
  std::vector<float> out(16, kSentinel);
  // In turn: an empty span, a reversed one, a loop of no frames, three channels, and a crossfade
  // length of zero. The kernels return 1 here too, so the result does not tell whether something
  // was written.
  struct Case { DWORD first, end, frames, xfade, channels; } cases[] = {
      {3, 3, 4, 4, 1}, {5, 2, 4, 4, 1}, {0, 4, 0, 4, 1}, {0, 4, 4, 4, 3}, {0, 4, 4, 0, 1}};
  for (auto c : cases) {
    // The plain kernels take no crossfade length, so the last case would be an ordinary span for
    // them and overwrite the sentinels.
    if (c.xfade) {
      EXPECT_EQ(LoopSpanMono(out.data(), src, 0, c.first, c.end, 0, 0, nullptr, nullptr, c.frames, c.channels, 1), 1);
      EXPECT_EQ(LoopSpanStereo(out.data(), src, 0, c.first, c.end, 0, 0, nullptr, nullptr, c.frames, c.channels, 1), 1);
    }
    EXPECT_EQ(LoopSpanXfadeStereo(out.data(), src, 0, 0, c.first, c.end, 0, c.xfade, nullptr, nullptr, c.frames,
                                  c.channels, 1), 1);
    EXPECT_EQ(LoopSpanXfadeMono(out.data(), src, 0, 0, c.first, c.end, 0, c.xfade, nullptr, nullptr, c.frames,
                                c.channels, 1), 1);
  }
  for (float v : out) EXPECT_EQ(v, kSentinel);
}

TEST(LoopSpan, WrapsAtTheLoopEndAndAt2To32) {
  const float src[5] = {10, 11, 12, 13, 14};
  std::vector<float> out(8, kSentinel);
  LoopSpanMono(out.data(), src, 0, 0, 8, 0, 0, nullptr, nullptr, 5, 1, 1);
  EXPECT_EQ(out, (std::vector<float>{10, 11, 12, 13, 14, 10, 11, 12}));
  std::vector<float> w(7, kSentinel);
  // 0xFFFFFFFE + 3 wraps to 1, so slot 3 gets 11; a 64-bit sum would be 2 modulo 5 and read 12.
  // Slots 0 to 2 stay untouched because the output is indexed by the absolute frame, not from
  // first.
  LoopSpanMono(w.data(), src, 0xFFFFFFFEu, 3, 7, 0, 0, nullptr, nullptr, 5, 1, 1);
  EXPECT_EQ(w, (std::vector<float>{kSentinel, kSentinel, kSentinel, 11, 12, 13, 14}));
}

TEST(LoopSpan, SixteenBitScaleGainsAndLayouts) {
  const SHORT mono16[2] = {-32768, 32767};
  float o[2];
  LoopSpanMono(o, mono16, 0, 0, 2, 0, 0, nullptr, nullptr, 2, 1, 1);
  EXPECT_EQ(o[0], -1.0f);
  EXPECT_EQ(o[1], 0.999969482421875f);

  const float stereoSrc[4] = {0.5f, 0.25f, 0.125f, 1.0f};
  // Zero-length segments act as constant gains, 2 and 4. Mono output with gA alone is 0.75 * 2 =
  // 1.5, with both 0.5 * 2 + 0.25 * 4 = 2.
  const tQKGAINSEGMENT gA{0, 2.0f, 0, 2.0f, 0}, gB{0, 4.0f, 0, 4.0f, 0};
  float m[2];
  LoopSpanMono(m, stereoSrc, 0, 0, 2, 0, 0, &gA, nullptr, 2, 2, 1);  // channels summed, not averaged
  EXPECT_EQ(m[0], 1.5f);
  EXPECT_EQ(m[1], 2.25f);
  LoopSpanMono(m, stereoSrc, 0, 0, 2, 0, 0, &gA, &gB, 2, 2, 1);
  EXPECT_EQ(m[0], 0.5f * 2 + 0.25f * 4);
  const float monoSrc[2] = {0.5f, 0.25f};
  LoopSpanMono(m, monoSrc, 0, 0, 2, 0, 0, &gA, &gB, 2, 1, 1);  // segB ignored for one channel
  EXPECT_EQ(m[0], 1.0f);

  float s[4];
  LoopSpanStereo(s, monoSrc, 0, 0, 2, 0, 0, &gA, nullptr, 2, 1, 1);
  EXPECT_EQ(s[0], 1.0f);
  EXPECT_EQ(s[1], 1.0f);
  LoopSpanStereo(s, monoSrc, 0, 0, 2, 0, 0, &gA, &gB, 2, 1, 1);
  EXPECT_EQ(s[0], 1.0f);
  EXPECT_EQ(s[1], 2.0f);
  LoopSpanStereo(s, stereoSrc, 0, 0, 2, 0, 0, nullptr, nullptr, 2, 2, 1);
  EXPECT_EQ(std::vector<float>(s, s + 4), std::vector<float>(stereoSrc, stereoSrc + 4));
}

TEST(LoopSpan, AddModeRoundsTheResultBeforeAdding) {
  const float src[1] = {1.0f};
  const tQKGAINSEGMENT g{0, 1.0f / 3, 0, 0, 0};
  float o[1] = {1e-8f};
  LoopSpanMono(o, src, 0, 0, 1, 0, 0, &g, nullptr, 1, 1, 0);
  EXPECT_EQ(o[0], 1e-8f + float(double(1.0f / 3)));
  float x[2] = {1e-8f, 1e-8f};
  LoopSpanXfadeStereo(x, src, 0, 0, 0, 1, 0, 4, &g, nullptr, 1, 1, 0);
  EXPECT_EQ(x[0], 1e-8f + float(double(1.0f / 3)));
}

TEST(LoopSpan, EnvelopesKeepTheirSlopePastTheSegment) {
  const float ones[1] = {1.0f};
  // Rises from 0 at frame 0 to 1 at frame 4 and keeps going: frame 7 gets 1.75 here and 49 / 16
  // with the quadratic shape below. The source is a constant 1.0, so the output is the envelope
  // itself.
  const tQKGAINSEGMENT lin{0, 0.0f, 4, 1.0f, 1};
  std::vector<float> out(8);
  LoopSpanMono(out.data(), ones, 0, 0, 8, 0, 0, &lin, nullptr, 1, 1, 1);
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(out[i], i * 0.25f);
  const tQKGAINSEGMENT quad{0, 0.0f, 4, 1.0f, 0xFFFFFFFEu};
  LoopSpanMono(out.data(), ones, 0, 0, 8, 0, 0, &quad, nullptr, 1, 1, 1);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(out[i], (i / 4.0) * (i / 4.0), 1e-6);
  // With zero length there is no slope to compute: the first value holds and the 9 is ignored.
  const tQKGAINSEGMENT flat{0, 0.5f, 0, 9.0f, 1};
  LoopSpanMono(out.data(), ones, 0, 0, 8, 0, 0, &flat, nullptr, 1, 1, 1);
  for (float v : out) EXPECT_EQ(v, 0.5f);
}

// Crossfade of two positions over L frames: A (value a) fades out, B (value b) fades in.
double Xfade(double a, double b, double x, double L) {
  // Both weights are 1 minus a square, so they do not add up to 1: at x = L / 2 they are 0.75
  // each.
  return a * (1 - (x / L) * (x / L)) + b * (1 - ((L - x) / L) * ((L - x) / L));
}

TEST(LoopSpanXfade, WeightsAtTheEndsMiddleAndPast) {
  // Frame 0 holds 1.0, frame 1 holds 0.5: A reads frame 0, B frame 1.
  const float src[2] = {1.0f, 0.5f};
  const DWORD L = 16;
  std::vector<float> out(2 * L + 1);
  LoopSpanXfadeMono(out.data(), src, 1, 0, 0, 2 * L + 1, 0, L, nullptr, nullptr, 2, 1, 1);
  // srcOffsetB = 1 and srcOffsetA = 0 advance together, so A and B alternate frames.
  for (DWORD i = 0; i <= 2 * L; ++i) {
    const double a = src[i % 2], b = src[(i + 1) % 2];
    EXPECT_NEAR(out[i], Xfade(a, b, i, L), 1e-5) << i;
  }
  EXPECT_NEAR(out[0], 1.0f, 1e-7);
  EXPECT_NEAR(out[L], 0.5f, 1e-6);  // x = L: B alone
  EXPECT_NEAR(out[2 * L], -3.0f, 1e-5);  // x = 2L: wOut = -3, wIn back at 0, nothing clamped

  // Equal positions at L/2 come out 1.5 times louder.
  const SHORT s16[1] = {-32768};
  float mid[2];
  // The seventh argument is the fade position at the span's first frame. A and B read the same
  // single sample, so position 8 of 16 gives 2 * 0.75 * -1 = -1.5.
  LoopSpanXfadeStereo(mid, s16, 0, 0, 0, 1, L / 2, L, nullptr, nullptr, 1, 1, 1);
  EXPECT_EQ(mid[0], -1.5f);
  EXPECT_EQ(mid[1], -1.5f);
  LoopSpanXfadeStereo(mid, s16, 0, 0, 0, 1, 0, L, nullptr, nullptr, 1, 1, 1);
  EXPECT_EQ(mid[0], -1.0f);
  LoopSpanXfadeStereo(mid, s16, 0, 0, 0, 1, L, L, nullptr, nullptr, 1, 1, 1);
  EXPECT_EQ(mid[0], -1.0f);
}

TEST(LoopSpanXfade, SplitSpansFollowOneSpanAndOffsetsWrapOnTheirOwn) {
  std::vector<float> src(200);
  for (size_t i = 0; i < src.size(); ++i) src[i] = float(std::sin(i * 0.1));
  const DWORD L = 300;
  std::vector<float> whole(2 * L), split(2 * L);
  const tQKGAINSEGMENT env{0, 0.5f, 300, 1.5f, 2};
  LoopSpanXfadeStereo(whole.data(), src.data(), 0xFFFFFFF0u, 7, 0, L, 0, L, &env, nullptr, 100, 2, 1);
  LoopSpanXfadeStereo(split.data(), src.data(), 0xFFFFFFF0u, 7, 0, 123, 0, L, &env, nullptr, 100, 2, 1);
  // Continuing a span means passing 123 twice, as the first output frame and as the fade position
  // there; a 0 in the second place would restart the fade.
  LoopSpanXfadeStereo(split.data(), src.data(), 0xFFFFFFF0u, 7, 123, L, 123, L, &env, nullptr, 100, 2, 1);
  for (DWORD i = 0; i < 2 * L; ++i) ASSERT_NEAR(whole[i], split[i], 1e-6) << i;
  // B at 0xFFFFFFF0 + i wraps at 2^32 first: frame i = 16 reads source frame 0.
  const double x = 16, a = src[(16 + 7) * 2], b = src[0];
  // Index 32 is the left sample of frame 16. The envelope factor is 1.5 - (284 / 300)^2, about
  // 0.604.
  EXPECT_NEAR(whole[32], Xfade(a, b, x, L) * (1.5 - 1.0 * ((L - x) / L) * ((L - x) / L)), 1e-6);
}

TEST(LoopSpanXfade, MonoSumsChannelsAndStereoFoldsAConstantGain) {
  const float src[2] = {0.5f, 0.25f};
  const tQKGAINSEGMENT g{0, 3.0f, 0, 0, 0}, gB{0, 2.0f, 0, 0, 0};
  float m[1];
  // At fade position 0 A sounds alone, so the gains show directly: 0.75 * 3 = 2.25 with one, 1.5 +
  // 0.5 = 2 with two.
  LoopSpanXfadeMono(m, src, 0, 0, 0, 1, 0, 8, &g, nullptr, 1, 2, 1);
  EXPECT_EQ(m[0], (0.5f + 0.25f) * 3.0f);
  LoopSpanXfadeMono(m, src, 0, 0, 0, 1, 0, 8, &g, &gB, 1, 2, 1);
  EXPECT_EQ(m[0], 0.5f * 3.0f + 0.25f * 2.0f);
  float s[2];
  LoopSpanXfadeStereo(s, src, 0, 0, 0, 1, 0, 8, &g, nullptr, 1, 2, 1);
  EXPECT_EQ(s[0], 1.5f);
  EXPECT_EQ(s[1], 0.75f);
  LoopSpanXfadeStereo(s, src, 0, 0, 0, 1, 0, 8, &g, &gB, 1, 1, 1);  // one channel, two gains
  EXPECT_EQ(s[0], 1.5f);
  EXPECT_EQ(s[1], 1.0f);
}

}  // namespace
