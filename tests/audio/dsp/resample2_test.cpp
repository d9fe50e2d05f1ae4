// Second-generation converter: exact ratios, block independence (unconsumed frames presented
// again) for every method, drains, the SSE2 sinc kernel and the caller's SSE control register,
// working types and modes, resets, and refusals.

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <random>
#include <tuple>
#include <vector>

#include "audio/dsp/qkresample2.h"
#include "dsp_support.h"

namespace {

struct Conv2 {
  tQKRESAMPLE2INSTANCE* r = nullptr;
  Conv2(uint32_t type, int32_t ch, int32_t sr, int32_t dr, uint32_t mode) {
    EXPECT_EQ(QkAudio_Resample2Open(&r, type, ch, sr, dr, mode), S_OK);
  }
  Conv2(uint32_t type, int32_t ch, double ratio, uint32_t mode) {
    EXPECT_EQ(QkAudio_Resample2OpenEx(&r, type, ch, ratio, mode), S_OK);
  }
  ~Conv2() { QkAudio_Resample2Close(r); }
};

// Converts all of in, then drains. With rng: random destination sizes and source blocks, the
// frames a call leaves unconsumed presented again; without: one call and one drain call. In place:
// each block is copied into the destination buffer and converted there.
template <class T>
std::vector<T> Convert2(tQKRESAMPLE2INSTANCE* r, const std::vector<T>& in, int ch, std::mt19937* rng,
                        uint32_t maxSrc = 400, uint32_t maxDst = 300, bool inPlace = false) {
  const uint32_t frames = static_cast<uint32_t>(in.size() / ch);
  std::vector<T> out;
  std::vector<T> buf;
  uint32_t used = 0;
  int idle = 0;
  auto call = [&](uint32_t D, const T* src, uint32_t S) {
    buf.assign(static_cast<size_t>(std::max(D, inPlace ? S : 0)) * ch, T{});
    if (inPlace && S) std::copy(src, src + static_cast<size_t>(S) * ch, buf.begin());
    uint32_t P = 99, C = 99;
    EXPECT_EQ(QkAudio_Resample2Process(r, buf.data(), D, &P, inPlace && S ? buf.data() : src, S, &C), S_OK);
    EXPECT_LE(P, D);
    EXPECT_LE(C, S);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<size_t>(P) * ch);
    return std::pair{P, C};
  };
  const uint32_t all = static_cast<uint32_t>(frames * r->ratio * 1.1) + 64;
  while (used < frames) {
    const uint32_t S = rng ? std::min<uint32_t>(1 + (*rng)() % maxSrc, frames - used) : frames - used;
    const uint32_t D = rng ? 1 + (*rng)() % maxDst : all;
    const auto [P, C] = call(D, in.data() + static_cast<size_t>(used) * ch, S);
    used += C;
    if (P == 0 && C == 0 && ++idle > 50) {
      ADD_FAILURE() << "no progress at frame " << used;
      break;
    }
  }
  for (int i = 0; i < 1000; ++i)
    if (call(rng ? 1 + (*rng)() % 7 : all, nullptr, 0).first == 0) break;
  return out;
}

TEST(Resample2, ExactRatios) {
  struct Case {
    double ratio;  // 0: open by the rates 44100 -> 48000
    int32_t sc, dc;
  };
  for (const Case k : {Case{0, 44100, 48000}, {48000.0 / 44100.0, 44100, 48000}, {1.5, 32000, 48000}, {1.25, 4, 5},
                       {1.23, 100, 123}, {M_SQRT2, -1, -1}}) {
    tQKRESAMPLE2INSTANCE* r = nullptr;
    ASSERT_EQ(k.ratio ? QkAudio_Resample2OpenEx(&r, 32, 2, k.ratio, 4) : QkAudio_Resample2Open(&r, 32, 2, 44100, 48000, 4),
              S_OK);
    EXPECT_EQ(r->srcCount, k.sc) << k.ratio;
    EXPECT_EQ(r->dstCount, k.dc) << k.ratio;
    EXPECT_EQ(r->exact, k.sc > 0 ? 1 : 0) << k.ratio;
    QkAudio_Resample2Close(r);
  }
  // A reset looks for fractions with terms up to 22 only (and for ratios of common rates).
  Conv2 c(32, 2, 1.0, 4);
  for (const Case k : {Case{1.23, -1, -1}, {1.3, 10, 13}, {96000.0 / 44100.0, 22050, 48000}}) {
    ASSERT_EQ(QkAudio_Resample2ResetEx(c.r, 0, 0, k.ratio, 0, 0), S_OK);
    EXPECT_EQ(c.r->srcCount, k.sc) << k.ratio;
    EXPECT_EQ(c.r->dstCount, k.dc) << k.ratio;
    EXPECT_EQ(c.r->ratio, k.sc > 0 ? double(k.dc) / k.sc : k.ratio);
  }
  // Reset by rates: 0 takes the stored count; the rates are kept unreduced.
  ASSERT_EQ(QkAudio_Resample2Reset(c.r, 0, 0, 0, 88200, 0, 0), S_OK);
  EXPECT_EQ(c.r->srcCount, 22050);
  EXPECT_EQ(c.r->dstCount, 88200);
  EXPECT_EQ(c.r->step, 0.25);
}

// Blocks of any size, with the unconsumed frames presented again, give the output of one call,
// bit for bit, for every method, exact and inexact ratios, increases and reductions; the drains
// included.
TEST(Resample2, RandomBlocksEqualOneCall) {
  struct Case {
    uint32_t type, mode;
    int ch;
    double ratio;  // > 10: destination rate over 44100 (exact); else an inexact ratio
  };
  const Case cases[] = {
      {33, 1, 2, 48000}, {33, 1, 1, 32000}, {33, 1, 3, 1.0 / M_SQRT2}, {33, 1, 2, M_SQRT2},
      {17, 1, 2, 48000}, {17, 1, 2, 22050 * 0.7}, {32, 1, 2, M_PI / 2}, {32, 1, 2, 48000},
      {33, 2, 2, 48000}, {32, 2, 1, 32000}, {33, 2, 3, M_SQRT2}, {32, 2, 2, 1.0 / M_SQRT2},
      {33, 4, 2, 48000}, {33, 4, 1, 32000}, {33, 4, 2, M_SQRT2}, {33, 4, 2, 1.0 / M_SQRT2},
      {33, 0x104, 2, 48000}, {32, 4, 3, 48000}, {32, 4, 2, 1.0 / M_SQRT2}, {17, 0x22, 2, 48000},
  };
  const int frames = 2500;
  const std::vector<double> noise = qkdsptest::Noise(frames * 3, 4);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "type " << k.type << " mode 0x" << std::hex << k.mode << std::dec << " ch "
                                    << k.ch << " ratio " << k.ratio);
    auto run = [&](auto sample) {
      using T = decltype(sample);
      std::vector<T> in(static_cast<size_t>(frames) * k.ch);
      for (size_t i = 0; i < in.size(); ++i)
        in[i] = std::is_integral_v<T> ? static_cast<T>(noise[i] * 20000) : static_cast<T>(noise[i]);
      const bool exact = k.ratio > 10;
      Conv2 a = exact ? Conv2(k.type, k.ch, 44100, static_cast<int32_t>(k.ratio), k.mode)
                      : Conv2(k.type, k.ch, k.ratio, k.mode);
      Conv2 b = exact ? Conv2(k.type, k.ch, 44100, static_cast<int32_t>(k.ratio), k.mode)
                      : Conv2(k.type, k.ch, k.ratio, k.mode);
      ASSERT_EQ(a.r->exact, exact ? 1 : 0);
      std::mt19937 rng(k.mode * 7 + k.ch);
      const std::vector<T> one = Convert2(a.r, in, k.ch, nullptr), parts = Convert2(b.r, in, k.ch, &rng);
      ASSERT_EQ(one.size(), parts.size());
      // Every output up to the last source frame, no more (the drains give what was owed).
      size_t owed = 0;
      while (exact ? static_cast<int64_t>(owed) * a.r->srcCount < int64_t{frames} * a.r->dstCount
                   : owed * a.r->step < frames)
        ++owed;
      EXPECT_EQ(one.size() / k.ch, owed);
      // Bit for bit, inexact ratios and float members included: an output's position and its
      // arithmetic do not depend on where a block starts.
      EXPECT_TRUE(one == parts);
      EXPECT_EQ(QkAudio_Resample2GetSrcPos(a.r), frames);
      EXPECT_EQ(QkAudio_Resample2GetDstPos(b.r), static_cast<int64_t>(parts.size() / k.ch));
    };
    if (k.type == 33)
      run(0.0);
    else if (k.type == 32)
      run(0.0f);
    else
      run(int16_t{});
  }
}

// In place equals out of place, block for block, at every ratio (reductions between 1/2 and 1
// included, where an output lands before the frame the one before it overwrote), for every method,
// exact and inexact ratios, integer and float samples.
TEST(Resample2, InPlaceEqualsSeparateBuffers) {
  const int frames = 1500;
  const std::vector<double> noise = qkdsptest::Noise(frames * 2, 14);
  for (const double ratio : {0.25, 0.5, 0.51, 44100.0 / 48000.0, 0.7071, 1 / M_SQRT2, 0.99, 1.0, 1.3, 2.0, 4.0})
    for (const uint32_t mode : {1u, 2u, 4u, 0x104u, 0x11u}) {
      SCOPED_TRACE(testing::Message() << "ratio " << ratio << " mode 0x" << std::hex << mode);
      auto run = [&](auto sample, uint32_t type) {
        using T = decltype(sample);
        std::vector<T> in(noise.size());
        for (size_t i = 0; i < in.size(); ++i)
          in[i] = std::is_integral_v<T> ? static_cast<T>(noise[i] * 20000) : static_cast<T>(noise[i]);
        Conv2 a(type, 2, ratio, mode), b(type, 2, ratio, mode);
        std::mt19937 ra(7), rb(7);
        const std::vector<T> apart = Convert2(a.r, in, 2, &ra, 300, 300),
                             inPlace = Convert2(b.r, in, 2, &rb, 300, 300, true);
        EXPECT_GT(apart.size(), frames * ratio);
        EXPECT_TRUE(apart == inPlace) << "type " << type;
      };
      run(0.0f, 32);
      run(0.0, 33);
      run(int16_t{}, 17);
    }
}

// A filtered reduction fed a frame or two at a time: the source filter runs over each frame once,
// however the blocks fall (an output just before a block's first frame takes that frame alone).
TEST(Resample2, FilteredReductionInSmallBlocks) {
  const int frames = 3000;
  const std::vector<double> noise = qkdsptest::Noise(frames, 6);
  for (const int32_t dr : {6000, 8000, 11025}) {
    SCOPED_TRACE(testing::Message() << "44100 -> " << dr);
    std::vector<float> in(noise.begin(), noise.end());
    Conv2 a(32, 1, 44100, dr, 0x41), b(32, 1, 44100, dr, 0x41);
    std::mt19937 rng(dr);
    const std::vector<float> one = Convert2(a.r, in, 1, nullptr), parts = Convert2(b.r, in, 1, &rng, 3, 2);
    EXPECT_TRUE(one == parts);
  }
}

// The SSE2 sinc kernel gives the plain kernel's outputs up to rounding, and the caller's SSE
// control register comes back as it was, whatever it held.
TEST(Resample2, Sse2SincAndControlRegister) {
  const std::vector<double> in = qkdsptest::Noise(2 * 3000, 8);
  for (int ch : {1, 2}) {
    Conv2 simd(33, ch, 44100, 48000, 4), plain(33, ch, 44100, 48000, 0x104);
    std::vector<double> x(in.begin(), in.begin() + 3000 * ch);
    const std::vector<double> a = Convert2(simd.r, x, ch, nullptr), b = Convert2(plain.r, x, ch, nullptr);
    ASSERT_EQ(a.size(), b.size());
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    EXPECT_LT(worst, 1e-13) << ch;
  }
  const unsigned int before = _mm_getcsr();
  for (unsigned int csr : {0x1F80u, 0x9FC0u, 0x3F80u}) {  // default; FTZ and DAZ on; round down
    _mm_setcsr(csr);
    Conv2 c(33, 2, 44100, 48000, 4);
    std::vector<double> src(2 * 500, 1e-30), dst(2 * 600);
    uint32_t P = 0, C = 0;
    EXPECT_EQ(QkAudio_Resample2Process(c.r, dst.data(), 600, &P, src.data(), 500, &C), S_OK);
    const unsigned int after = _mm_getcsr();
    _mm_setcsr(before);
    EXPECT_GT(P, 400u);
    EXPECT_EQ(after & ~0x3Fu, csr & ~0x3Fu);  // the status flags aside
  }
}

TEST(Resample2, ModesAndWorkingTypes) {
  struct Case {
    uint32_t type, mode;
    uint32_t work;
    bool filter, in;
  };
  const Case cases[] = {
      {16, 0x12, 32, true, true},    // unsigned 8-bit: float copy, order-4 filter, B-spline
      {16, 0x01, 16, false, false},  // linear on the bytes themselves
      {16, 0x31, 32, false, true},   // 0x30 designs nothing, still asks for the float copy
      {19, 0x04, 33, false, true},   // 32-bit integers work in double
      {33, 0x44, 33, true, true},    // a filtered reduction works on a copy of the caller's block
      {32, 0x04, 32, false, false},
  };
  for (const Case& k : cases) {
    Conv2 c(k.type, 2, 48000, 44100, k.mode);
    EXPECT_EQ(c.r->workType, k.work) << k.type << " " << k.mode;
    EXPECT_EQ(c.r->filter != nullptr, k.filter) << k.type << " " << k.mode;
    EXPECT_EQ(c.r->inConvert != nullptr, k.in) << k.type << " " << k.mode;
  }
  // Methods without a kernel for the working type: open succeeds, every call says E_NOTIMPL.
  for (auto [type, mode] : {std::pair{18u, 1u}, {49u, 1u}, {64u, 1u}, {32u, 0u}, {32u, 3u}, {32u, 5u}}) {
    Conv2 c(type, 1, 44100, 48000, mode);
    uint8_t src[64] = {}, dst[128];
    uint32_t P = 9, C = 9;
    EXPECT_EQ(QkAudio_Resample2Process(c.r, dst, 10, &P, src, 8, &C), E_NOTIMPL) << type << " " << mode;
    EXPECT_EQ(P + C, 0u);
    EXPECT_EQ(QkAudio_Resample2GetSrcPos(c.r), 0);
  }
  // 2:1 and 3:1 take the linear kernel (outputs are source frames), 3:2 does not.
  std::vector<float> x(300);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.3 * i) + 0.01 * i);
  for (int32_t n : {2, 3}) {
    Conv2 c(32, 1, n * 1000, 1000, 4);
    std::vector<float> y(100);
    uint32_t P = 0, C = 0;
    ASSERT_EQ(QkAudio_Resample2Process(c.r, y.data(), 90, &P, x.data(), 300, &C), S_OK);
    ASSERT_EQ(P, 90u);
    for (uint32_t i = 0; i < P; ++i) ASSERT_EQ(y[i], x[n * i]) << n << " " << i;
  }
  Conv2 c32(32, 1, 3000, 2000, 4);
  std::vector<float> y(100);
  uint32_t P = 0, C = 0;
  ASSERT_EQ(QkAudio_Resample2Process(c32.r, y.data(), 90, &P, x.data(), 300, &C), S_OK);
  EXPECT_NE(y[1], 0.5f * (x[1] + x[2]));
  EXPECT_NEAR(y[1], x[1] + 0.5 * (x[2] - x[1]), 0.05);

  // Full-scale 32-bit samples interpolate without wrapping; B-spline at t = 0 passes the frame.
  Conv2 s32(19, 1, 1, 2, 1);
  const int32_t ext[] = {INT32_MIN, INT32_MAX, INT32_MIN};
  int32_t o32[8];
  ASSERT_EQ(QkAudio_Resample2Process(s32.r, o32, 5, &P, ext, 3, &C), S_OK);
  EXPECT_EQ(std::vector<int32_t>(o32, o32 + 5), (std::vector<int32_t>{INT32_MIN, 0, INT32_MAX, 0, INT32_MIN}));
  Conv2 bs(33, 1, 1, 2, 2);
  const double ramp[] = {3, 9, 27, 81, 0, 0};
  double ob[12];
  ASSERT_EQ(QkAudio_Resample2Process(bs.r, ob, 12, &P, ramp, 6, &C), S_OK);
  EXPECT_EQ(ob[0], 3.0);
  EXPECT_EQ(ob[2], 9.0);
  // t = 1/2 between the second- and third-oldest of 0, 3, 9, 27: weights (1, 23, 23, 1) / 48
  EXPECT_NEAR(ob[1], (1 * 0 + 23 * 3 + 23 * 9 + 1 * 27) / 48.0, 1e-12);
}

TEST(Resample2, DrainsPositionsAndResets) {
  // Frames needed: 0 for 0; the priming of each method on a fresh converter.
  for (auto [mode, need] : {std::pair{1u, 1u}, {2u, 3u}, {4u, 13u}}) {
    Conv2 c(32, 2, 44100, 48000, mode);
    EXPECT_EQ(QkAudio_Resample2GetSrcFromDst(c.r, 0), 0u);
    EXPECT_EQ(QkAudio_Resample2GetSrcFromDst(c.r, 1), need) << mode;
  }
  // A drain of unsigned 8-bit samples fades toward the silence level 128; a second drain gives
  // nothing; D = 0 leaves the history.
  Conv2 u8(16, 1, 1, 4, 1);
  const uint8_t s8[] = {228, 228};
  uint8_t d8[16];
  uint32_t P = 0, C = 0;
  ASSERT_EQ(QkAudio_Resample2Process(u8.r, d8, 16, &P, s8, 2, &C), S_OK);
  EXPECT_EQ(P, 5u);
  ASSERT_EQ(QkAudio_Resample2Process(u8.r, d8, 0, &P, s8, 2, &C), S_OK);
  EXPECT_EQ(P + C, 0u);
  ASSERT_EQ(QkAudio_Resample2Process(u8.r, d8, 16, &P, nullptr, 0, &C), S_OK);
  EXPECT_EQ(std::vector<uint8_t>(d8, d8 + P), (std::vector<uint8_t>{203, 178, 153}));
  ASSERT_EQ(QkAudio_Resample2Process(u8.r, d8, 16, &P, nullptr, 0, &C), S_OK);
  EXPECT_EQ(P, 0u);

  // Ratio 1: a copy; on one buffer nothing moves and min(S, D) frames count both ways.
  Conv2 one(17, 2, 48000, 48000, 4);
  int16_t a[20] = {1, 2, 3, 4, 5, 6}, b[20] = {};
  ASSERT_EQ(QkAudio_Resample2Process(one.r, b, 10, &P, a, 3, &C), S_OK);
  EXPECT_EQ(P, 3u);
  EXPECT_EQ(C, 3u);
  EXPECT_EQ(std::memcmp(a, b, 6 * sizeof(int16_t)), 0);
  ASSERT_EQ(QkAudio_Resample2Process(one.r, a, 10, &P, a, 4, &C), S_OK);
  EXPECT_EQ(P, 4u);
  EXPECT_EQ(C, 4u);
  EXPECT_EQ(QkAudio_Resample2GetSrcPos(one.r), 7);
  // A drain (no source block) of a copy has nothing to give.
  ASSERT_EQ(QkAudio_Resample2Process(one.r, b, 10, &P, nullptr, 0, &C), S_OK);
  EXPECT_EQ(P + C, 0u);

  // Resets: a failed one leaves the converter usable; fewer channels keep the histories; a mode of
  // 0x100 alone clears method and filter, 0 keeps them; a flush sets the positions to 0.
  Conv2 c(32, 4, 48000, 44100, 0x14);
  std::vector<float> src(4 * 480, 0.25f), dst(4 * 480);
  ASSERT_EQ(QkAudio_Resample2Process(c.r, dst.data(), 440, &P, src.data(), 480, &C), S_OK);
  for (uint32_t bad : {49u, 64u, 65u, 66u, 7u})
    EXPECT_EQ(QkAudio_Resample2ResetEx(c.r, bad, 0, 0, 0, 0), E_INVALIDARG) << bad;
  EXPECT_EQ(QkAudio_Resample2ResetEx(c.r, 0, 0, INFINITY, 0, 0), E_INVALIDARG);
  EXPECT_EQ(QkAudio_Resample2ResetEx(c.r, 0, 5000, 0, 0, 0), E_INVALIDARG);
  EXPECT_EQ(c.r->sampleType, 32u);
  double* rows = c.r->sincHistory;
  ASSERT_EQ(QkAudio_Resample2ResetEx(c.r, 0, 2, 0, 0, 0), S_OK);
  EXPECT_EQ(c.r->sincHistory, rows);
  EXPECT_EQ(c.r->allocChannels, 4);
  ASSERT_EQ(QkAudio_Resample2ResetEx(c.r, 0, 6, 0, 0, 0), S_OK);
  EXPECT_EQ(c.r->allocChannels, 6);
  EXPECT_GT(QkAudio_Resample2GetSrcPos(c.r), 0);
  ASSERT_EQ(QkAudio_Resample2ResetEx(c.r, 0, 0, 0, 0, 0), S_OK);
  EXPECT_EQ(c.r->method, 4u);
  EXPECT_NE(c.r->filter, nullptr);
  ASSERT_EQ(QkAudio_Resample2ResetEx(c.r, 0, 0, 0, 0x100, 1), S_OK);
  EXPECT_EQ(c.r->method, 0u);
  EXPECT_EQ(c.r->filter, nullptr);
  EXPECT_EQ(QkAudio_Resample2GetSrcPos(c.r), 0);
  EXPECT_EQ(QkAudio_Resample2GetDstPos(c.r), 0);
  src.resize(6 * 480, 0.25f);
  dst.resize(6 * 480);
  EXPECT_EQ(QkAudio_Resample2Process(c.r, dst.data(), 440, &P, src.data(), 480, &C), E_NOTIMPL);
  ASSERT_EQ(QkAudio_Resample2ResetEx(c.r, 0, 0, 0, 4, 0), S_OK);
  ASSERT_EQ(QkAudio_Resample2Process(c.r, dst.data(), 440, &P, src.data(), 480, &C), S_OK);
  EXPECT_GT(P, 400u);
}

// A reset that changes the method without a flush: the new method's ring starts afresh (the
// windowed-sinc ring position is no place in the B-spline's ring of 4), and a steady signal
// comes out steady.
TEST(Resample2, MethodChangedMidStream) {
  for (auto [from, to, lead] : {std::tuple{4u, 2u, 20u}, {4u, 2u, 23u}, {2u, 4u, 20u}, {4u, 1u, 20u}, {1u, 2u, 20u}}) {
    SCOPED_TRACE(testing::Message() << "method " << from << " -> " << to << " after " << lead);
    Conv2 c(32, 2, 44100, 96000, from);
    std::vector<float> src(2 * 307, 0.25f), dst(2 * 700);
    uint32_t P = 0, C = 0;
    ASSERT_EQ(QkAudio_Resample2Process(c.r, dst.data(), lead, &P, src.data(), 307, &C), S_OK);
    ASSERT_EQ(QkAudio_Resample2ResetEx(c.r, 0, 0, 0, to, 0), S_OK);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(QkAudio_Resample2Process(c.r, dst.data(), 650, &P, src.data(), 307, &C), S_OK);
      ASSERT_GT(P, 300u);
      for (uint32_t k = i == 0 ? 30 : 0; k < 2 * P; ++k) ASSERT_NEAR(dst[k], 0.25f, 0.01f) << "call " << i << " at " << k;
    }
  }
}

// A rate change mid-stream without a flush: the position of the next output carries over into
// the new terms of the exact ratio, so the first outputs after it lie between the last frame
// before the change and the first after it (no extrapolation far past them).
TEST(Resample2, RateChangeKeepsThePosition) {
  struct Case {
    int32_t sr, dr, newSr, newDr;
  };
  for (const Case k : {Case{44100, 48000, 1000, 999}, {44100, 48000, 7, 5}, {32000, 48000, 44100, 96000}}) {
    SCOPED_TRACE(testing::Message() << k.sr << "/" << k.dr << " then " << k.newSr << "/" << k.newDr);
    Conv2 c(17, 1, k.sr, k.dr, 1);
    std::vector<int16_t> low(301, 1000), high(300, 2000), out(1000);
    uint32_t P = 0, C = 0;
    ASSERT_EQ(QkAudio_Resample2Process(c.r, out.data(), 1000, &P, low.data(), 301, &C), S_OK);
    ASSERT_EQ(C, 301u);
    ASSERT_EQ(QkAudio_Resample2Reset(c.r, 0, 0, k.newSr, k.newDr, 0, 0), S_OK);
    ASSERT_EQ(QkAudio_Resample2Process(c.r, out.data(), 1000, &P, high.data(), 300, &C), S_OK);
    ASSERT_GT(P, 0u);
    for (uint32_t i = 0; i < P; ++i) {
      ASSERT_GE(out[i], 1000) << i;
      ASSERT_LE(out[i], 2000) << i;
    }
  }
}

// The windowed sinc keeps the weights of each phase of an exact ratio once made: through rate
// changes (the phase rescaled to other counts, and back to counts seen before), float and double,
// its outputs equal those of a converter that makes every output's weights afresh.
TEST(Resample2, SincPhaseWeightsKeptEqualFreshOnes) {
  const std::vector<double> noise = qkdsptest::Noise(2 * 4000, 21);
  for (uint32_t type : {32u, 33u}) {
    SCOPED_TRACE(type);
    Conv2 kept(type, 2, 44100, 48000, 4), fresh(type, 2, 44100, 48000, 0x104);  // plain kernel
    std::free(fresh.r->phaseWeights);
    std::free(fresh.r->phaseReady);
    fresh.r->phaseWeights = nullptr;
    fresh.r->phaseReady = nullptr;
    const std::vector<float> asFloat(noise.begin(), noise.end());
    const void* src = type == 32 ? static_cast<const void*>(asFloat.data()) : noise.data();
    const size_t bytes = type == 32 ? 4 : 8;
    std::vector<uint8_t> a(2 * 7000 * bytes), b(a.size());
    const int32_t rates[][2] = {{44100, 48000}, {48000, 44100}, {8000, 48000}, {44100, 48000}, {96000, 44100}};
    uint32_t frame = 0;
    for (const auto& rate : rates) {
      ASSERT_EQ(QkAudio_Resample2Reset(kept.r, 0, 0, rate[0], rate[1], 0, 0), S_OK);
      ASSERT_EQ(QkAudio_Resample2Reset(fresh.r, 0, 0, rate[0], rate[1], 0, 0), S_OK);
      for (uint32_t block : {333u, 444u}) {
        const auto* at = static_cast<const uint8_t*>(src) + 2 * bytes * frame;
        uint32_t P1 = 0, C1 = 0, P2 = 0, C2 = 0;
        ASSERT_EQ(QkAudio_Resample2Process(kept.r, a.data(), 7000, &P1, at, block, &C1), S_OK);
        ASSERT_EQ(QkAudio_Resample2Process(fresh.r, b.data(), 7000, &P2, at, block, &C2), S_OK);
        ASSERT_EQ(P1, P2);
        ASSERT_EQ(C1, C2);
        ASSERT_GT(P1, 0u);
        EXPECT_EQ(std::memcmp(a.data(), b.data(), 2 * bytes * P1), 0) << rate[0] << " -> " << rate[1];
        frame += C1;
      }
    }
  }
}

// A filter switched on by a reset that names no type still never touches the caller's block: a
// float reduction filters a copy, integer working data is not filtered at all.
TEST(Resample2, FilterAddedByResetLeavesTheSource) {
  Conv2 f(32, 2, 48000, 32000, 4);
  ASSERT_EQ(f.r->inConvert, nullptr);
  ASSERT_EQ(QkAudio_Resample2ResetEx(f.r, 0, 0, 0, 0x14, 0), S_OK);
  ASSERT_NE(f.r->filter, nullptr);
  std::vector<float> src(2 * 600);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(std::sin(0.7 * i));
  const std::vector<float> keep = src;
  std::vector<float> dst(2 * 400);
  uint32_t P = 0, C = 0;
  ASSERT_EQ(QkAudio_Resample2Process(f.r, dst.data(), 390, &P, src.data(), 600, &C), S_OK);
  EXPECT_GT(P, 350u);
  EXPECT_EQ(src, keep);

  Conv2 s(17, 2, 48000, 32000, 1);
  ASSERT_EQ(QkAudio_Resample2ResetEx(s.r, 0, 0, 0, 0x11, 0), S_OK);
  EXPECT_EQ(s.r->workType, 17u);
  const int16_t in[] = {100, -100, 200, -200, 300, -300, 400, -400};
  int16_t out[8] = {};
  ASSERT_EQ(QkAudio_Resample2Process(s.r, out, 2, &P, in, 4, &C), S_OK);
  EXPECT_EQ(std::vector<int16_t>(out, out + 4), (std::vector<int16_t>{100, -100, 250, -250}));
}

TEST(Resample2, Refusals) {
  tQKRESAMPLE2INSTANCE* r = reinterpret_cast<tQKRESAMPLE2INSTANCE*>(8);
  EXPECT_EQ(QkAudio_Resample2Open(&r, 32, 0, 44100, 48000, 4), E_INVALIDARG);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(QkAudio_Resample2Open(&r, 32, 2, 0, 48000, 4), E_INVALIDARG);
  EXPECT_EQ(QkAudio_Resample2Open(&r, 32, 2, 44100, -1, 4), E_INVALIDARG);
  EXPECT_EQ(QkAudio_Resample2Open(&r, 7, 2, 44100, 48000, 4), E_INVALIDARG);
  for (double ratio : {0.0, -2.0, double(NAN), double(INFINITY), 1e-6, 1e6})
    EXPECT_EQ(QkAudio_Resample2OpenEx(&r, 32, 2, ratio, 4), E_INVALIDARG) << ratio;
  EXPECT_EQ(QkAudio_Resample2Open(nullptr, 32, 2, 44100, 48000, 4), E_POINTER);
  QkAudio_Resample2Close(nullptr);
  EXPECT_EQ(QkAudio_Resample2GetSrcFromDst(nullptr, 5), 0u);
  Conv2 c(32, 2, 44100, 48000, 4);
  float buf[64] = {};
  uint32_t P = 9, C = 9;
  EXPECT_EQ(QkAudio_Resample2Process(nullptr, buf, 4, &P, buf, 4, &C), E_POINTER);
  EXPECT_EQ(QkAudio_Resample2Process(c.r, nullptr, 4, &P, buf, 4, &C), E_POINTER);
  EXPECT_EQ(QkAudio_Resample2Process(c.r, buf, 4, &P, nullptr, 4, &C), E_POINTER);
  EXPECT_EQ(P + C, 0u);
  EXPECT_EQ(QkAudio_Resample2ResetEx(nullptr, 0, 0, 0, 0, 0), E_POINTER);
}

}  // namespace
