// Fade-out, fade-in and fitted loop mixing kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/loops/qkloopmix.h"

namespace {

// Checks the kernels that mix looped source frames into stereo float output with a fade-out, a
// fade-in or a changed speed. Expected samples come from closed formulas or from calling a kernel
// directly, and the entry points must match the kernels they select. Output buffers start at a
// marker value that no source holds, so an unwritten or misplaced frame shows. One long render
// split into several calls must equal a single call, which depends on passing the right fade
// position each time.
constexpr float kUnset = -99.0f;

double FadeOutShape(double p, double L) { return 1 - (p / L) * (p / L); }
double FadeInShape(double p, double L) { return 1 - ((L - p) / L) * ((L - p) / L); }

TEST(LoopMix, FadesFollowTheirShapesAndSplitCallsEqualOneCall) {
  std::vector<float> src(64);
  for (size_t i = 0; i < src.size(); ++i) src[i] = float(std::cos(i * 0.3));
  // The 64 samples are 32 stereo frames, so 1000 output frames wrap the source many times.
  const DWORD L = 1000, N = 32;
  using Fn = INT (*)(QK_LOOPMIX_FADE_ARGS(float));
  struct Case {
    Fn fn;
    double (*shape)(double, double);
  } cases[] = {{LoopMixFadeOutFloatStereo, FadeOutShape}, {LoopMixFadeInFloatStereo, FadeInShape}};
  for (const Case& c : cases) {
    std::vector<float> one(2 * L, kUnset), two(2 * L, kUnset);
    EXPECT_EQ(c.fn(one.data(), src.data(), 5, 0, L, 0, L, nullptr, nullptr, N, 2, 1), 1);
    c.fn(two.data(), src.data(), 5, 0, 377, 0, L, nullptr, nullptr, N, 2, 1);
    // Output and source positions count from the segment's start, so the pointers and the source
    // start stay the same. The fade position belongs to the call's first frame and has to advance
    // to 377 with it.
    c.fn(two.data(), src.data(), 5, 377, L, 377, L, nullptr, nullptr, N, 2, 1);
    for (DWORD i = 0; i < L; ++i) {
      const DWORD k = (5 + i) % N;
      ASSERT_NEAR(one[2 * i], src[2 * k] * c.shape(i, L), 1e-6) << i;
      ASSERT_NEAR(one[2 * i + 1], src[2 * k + 1] * c.shape(i, L), 1e-6) << i;
      ASSERT_NEAR(one[2 * i], two[2 * i], 1e-6) << i;
    }
  }
}

TEST(LoopMix, EmptyCallsAndZeroLengthsWriteNothing) {
  const float src[2] = {1, 1};
  std::vector<float> out(8, kUnset);
  // In order: an empty span, a reversed one, no fade length, no loop frames. The counts are
  // unsigned, so 1 - 3 would wrap to a huge length if the order were not tested first.
  struct Case { DWORD first, end, fadeLen, loopLen; } cases[] = {{2, 2, 4, 2}, {3, 1, 4, 2}, {0, 4, 0, 2}, {0, 4, 4, 0}};
  for (auto c : cases) {
    EXPECT_EQ(LoopMixFadeOutFloatMono(out.data(), src, 0, c.first, c.end, 0, c.fadeLen, nullptr, nullptr, c.loopLen,
                                      1, 1), 1);
    EXPECT_EQ(LoopMixFadeInFloatMono(out.data(), src, 0, c.first, c.end, 0, c.fadeLen, nullptr, nullptr, c.loopLen,
                                     1, 1), 1);
    EXPECT_EQ(LoopMixFittedFloatMono(out.data(), src, 0, c.first, c.end, 0, c.fadeLen, 4, nullptr, nullptr,
                                     c.loopLen, 1, 1), 1);
  }
  for (float v : out) EXPECT_EQ(v, kUnset);
}

TEST(LoopMix, WrapMonoSourceAddModeAndGain) {
  std::vector<float> src(100);
  for (int i = 0; i < 100; ++i) src[i] = float(i);
  // A long fade keeps the shape at 1 for the first frames: frames 0, 1, 2 read 98, 99, 0.
  std::vector<float> out(6, 0.5f);
  // The last argument 0 adds to what the buffer holds: 0.5 + 98 = 98.5, and frame 2 adds the 0
  // from source frame 0. A mono source feeds both output channels.
  LoopMixFadeOutFloatMono(out.data(), src.data(), 98, 0, 3, 0, 1u << 30, nullptr, nullptr, 100, 1, 0);
  EXPECT_EQ(out, (std::vector<float>{98.5f, 98.5f, 99.5f, 99.5f, 0.5f, 0.5f}));
  // A start gain of 0.5 halves the shape; a positive-length ramp steps per frame.
  const tQKGAINRAMP half{0, 0.5f, 0, 0.5f, 0};
  LoopMixFadeInFloatMono(out.data(), src.data(), 10, 0, 3, 2, 4, &half, nullptr, 100, 1, 1);
  // The fade starts at position 2 of 4, so the first frame is 10 * 0.75 * 0.5 = 3.75 and the
  // third, at position 4, is 12 * 1 * 0.5 = 6.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[2 * i], (10 + i) * FadeInShape(2 + i, 4) * 0.5, 1e-5) << i;
  const tQKGAINRAMP ramp{0, 0.0f, 4, 1.0f, 1}, right{0, 2.0f, 0, 2.0f, 0};
  // Each side has its own ramp. At frame 2 the shape gives 12 * 0.9375 = 11.25, which the left
  // ramp halves to 5.625 and the constant right gain doubles to 22.5.
  LoopMixFadeOutFloatMono(out.data(), src.data(), 10, 0, 3, 0, 8, &ramp, &right, 100, 1, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(out[2 * i], (10 + i) * FadeOutShape(i, 8) * (i / 4.0), 1e-5) << i;
    EXPECT_NEAR(out[2 * i + 1], (10 + i) * FadeOutShape(i, 8) * 2.0, 1e-5) << i;
  }
}

TEST(LoopMix, SixteenBitScale) {
  const SHORT s16[4] = {-32768, 32767, 0, 0};
  float out[2];
  LoopMixFadeOutInt16Stereo(out, s16, 0, 0, 1, 0, 10, nullptr, nullptr, 2, 2, 1);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], 32767.0f / 32768);
  // Position 10 of 10 is the end of the fade-in, where the shape is exactly 1 and leaves only the
  // 16-bit scale to see.
  LoopMixFadeInInt16Mono(out, s16, 0, 0, 1, 10, 10, nullptr, nullptr, 4, 1, 1);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], -1.0f);
  LoopMixFittedInt16Stereo(out, s16, 0, 0, 1, 0, 10, 10, nullptr, nullptr, 2, 2, 1);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], 32767.0f / 32768);
}

TEST(LoopMix, FittedSpreadsSourceFramesAndInterpolates) {
  std::vector<float> src(16);
  // Squares tell interpolation from other readings: halfway between frames 14 and 15 a straight
  // line gives 210.5, while 14.5 squared is 210.25.
  for (int i = 0; i < 16; ++i) src[i] = float(i * i);
  float out[16];
  // srcLen = 2 x fadeLen reads every second frame.
  LoopMixFittedFloatMono(out, src.data(), 1, 0, 8, 0, 8, 16, nullptr, nullptr, 16, 1, 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[2 * i], src[(1 + 2 * i) % 16]) << i;
  // Half speed interpolates halfway; the last frame pairs with frame 0.
  LoopMixFittedFloatMono(out, src.data(), 14, 0, 4, 0, 8, 4, nullptr, nullptr, 16, 1, 1);
  EXPECT_EQ(out[0], 196.0f);
  EXPECT_EQ(out[2], (196.0f + 225.0f) / 2);
  EXPECT_EQ(out[4], 225.0f);
  EXPECT_EQ(out[6], 225.0f / 2);
  // Split calls continue through fadePos and render the frames of one call, bit for bit, over a
  // long span too (a position stepped through the call drifted by 2e-7 over 48000 frames).
  const DWORD L = 48000, srcLen = 2 * L - 1;
  std::vector<float> noise(2 * L), a(2 * L), b(2 * L);
  for (DWORD i = 0; i < 2 * L; ++i) noise[i] = float(std::sin(i * 0.7) * std::cos(i * 0.011));
  LoopMixFittedFloatStereo(a.data(), noise.data(), 3, 0, L, 0, L, srcLen, nullptr, nullptr, L, 2, 1);
  // Call lengths run 1, 4, 13, 40 and so on, at most 4093. The + 1 keeps them above zero, so the
  // loop always advances.
  for (DWORD first = 0, n = 1; first < L; first += n, n = n * 3 % 4093 + 1)
    LoopMixFittedFloatStereo(b.data(), noise.data(), 3, first, std::min(L, first + n), first, L, srcLen, nullptr,
                             nullptr, L, 2, 1);
  EXPECT_EQ(a, b);
}

TEST(LoopMix, MixingSideNamesPickTheFrameWidth) {
  const float src[4] = {1, 2, 3, 4};
  float x[4], y[4];
  // Stereo in these names is the output; the source's channel count and sample type decide which
  // kernel's result is expected.
  LoopSpanFadeOutStereo(x, src, 0, 0, 2, 0, 8, nullptr, nullptr, 4, 1, 1);
  LoopMixFadeOutFloatMono(y, src, 0, 0, 2, 0, 8, nullptr, nullptr, 4, 1, 1);
  EXPECT_EQ(std::vector<float>(x, x + 4), std::vector<float>(y, y + 4));
  LoopSpanFadeInStereo(x, src, 0, 0, 2, 1, 8, nullptr, nullptr, 2, 2, 1);
  LoopMixFadeInFloatStereo(y, src, 0, 0, 2, 1, 8, nullptr, nullptr, 2, 2, 1);
  EXPECT_EQ(std::vector<float>(x, x + 4), std::vector<float>(y, y + 4));
  const SHORT s16[2] = {100, 200};
  LoopSpanResampledStereo(x, s16, 0, 0, 2, 0, 4, 2, nullptr, nullptr, 2, 1, 1);
  LoopMixFittedInt16Mono(y, s16, 0, 0, 2, 0, 4, 2, nullptr, nullptr, 2, 1, 1);
  EXPECT_EQ(std::vector<float>(x, x + 4), std::vector<float>(y, y + 4));
}

TEST(LoopMix, EntryPointsPlaceTheBlockAndPickTheKernelFromTheFormat) {
  std::vector<float> src(40);
  for (int i = 0; i < 40; ++i) src[i] = float(i) / 8;
  WAVEFORMATEX wfx{};
  wfx.nChannels = 2;
  wfx.wBitsPerSample = 32;
  // Frames 3..7 of a fade-out segment land at output frames 10..14, as the kernel renders them.
  std::vector<float> viaEntry(40, kUnset), direct(40, kUnset);
  EXPECT_EQ(LoopPlayFadeOut(viaEntry.data(), src.data(), 10, 2, 20, 6, 3, 5, 3, 16, &wfx, 0, nullptr, nullptr, 7), 0);
  // The kernel writes frame 3 at 6 floats past its pointer, while the entry point puts it at
  // output frame 10, float 20. Hence the offset of 20 - 6 = 14. The end frame is 3 + 5 = 8.
  LoopMixFadeOutFloatStereo(direct.data() + 14, src.data(), 6, 3, 8, 3, 16, nullptr, nullptr, 20, 2, 1);
  EXPECT_EQ(viaEntry, direct);
  std::fill(viaEntry.begin(), viaEntry.end(), kUnset);
  std::fill(direct.begin(), direct.end(), kUnset);
  LoopPlayFitted(viaEntry.data(), src.data(), 10, 2, 20, 6, 3, 5, 3, 16, 12, &wfx, 0, nullptr, nullptr, 1);
  LoopMixFittedFloatStereo(direct.data() + 14, src.data(), 6, 3, 8, 3, 16, 12, nullptr, nullptr, 20, 2, 1);
  EXPECT_EQ(viaEntry, direct);

  // Only a two-channel output is rendered.
  std::vector<float> untouched(40, kUnset);
  LoopPlayFadeIn(untouched.data(), src.data(), 0, 1, 20, 0, 0, 5, 0, 16, &wfx, 0, nullptr, nullptr, 1);
  for (float v : untouched) EXPECT_EQ(v, kUnset);

  // 8-bit clips are read as signed 8-bit samples: one byte a sample, scaled by 2^-7.
  const signed char s8[3] = {-128, 64, 127};
  wfx.nChannels = 1;
  wfx.wBitsPerSample = 8;
  float out[6];
  // Position 16 of 16 gives a shape of 1, so the first frame shows the bare sample scale: -128 /
  // 128 = -1.
  LoopPlayFadeIn(out, s8, 0, 2, 3, 0, 0, 3, 16, 16, &wfx, 0, nullptr, nullptr, 1);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], -1.0f);
  // Equal source and target lengths read one source frame per output frame, and no fade shape is
  // applied, so the samples come out merely scaled.
  LoopPlayFitted(out, s8, 0, 2, 3, 0, 0, 3, 0, 3, 3, &wfx, 0, nullptr, nullptr, 1);
  EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{-1.0f, -1.0f, 0.5f, 0.5f, 127.0f / 128, 127.0f / 128}));
  wfx.wBitsPerSample = 16;
  const SHORT s16[1] = {16384};
  LoopPlayFitted(out, s16, 0, 2, 1, 0, 0, 1, 0, 1, 1, &wfx, 0, nullptr, nullptr, 1);
  EXPECT_EQ(out[0], 0.5f);
}

}  // namespace
