// First-generation converter: the simple block resampler's exact values, the integer and float
// linear kernels, the windowed-sinc kernel and its shared table (against numpy), frame counting,
// resets and positions, streaming in random block sizes, and the refusals of bad arguments.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "audio/dsp/qkresample.h"
#include "audio/dsp/qkresample_kernels.h"
#include "dsp_support.h"

namespace {

struct Converter {
  tQKRESAMPLEINSTANCE* r = nullptr;
  Converter(QKSAMPLETYPE type, int32_t sr, int32_t dr, int32_t ch, uint32_t mode) {
    EXPECT_EQ(QkAudio_ResampleOpen(&r, type, sr, dr, ch, mode), S_OK);
  }
  ~Converter() { QkAudio_ResampleClose(r); }
};

TEST(ResampleStupid, ExactValues) {
  Converter c(QKSAMPLETYPE_S16, 1, 1, 1, 1);
  struct Case {
    std::vector<int16_t> src;
    uint32_t S, D;
    double prev;
    std::vector<int16_t> want;
    double prevAfter;
  };
  const Case cases[] = {
      {{100, 200}, 2, 4, 0, {50, 100, 150, 200}, 200},  // positions -0.5, 0, 0.5, 1
      {{0, 100, 200, 300}, 4, 2, 7, {50, 250}, 7},      // shrinking keeps the previous frame
      {{400}, 0, 3, 0, {100, 200, 300}, 0},             // a ramp toward the first source frame
      {{0, -3}, 2, 4, 0, {0, 0, -1, -3}, -3},          // truncation toward zero
  };
  for (const auto& k : cases) {
    c.r->prev[0] = k.prev;
    std::vector<int16_t> dst(k.D, 0x5555);
    ASSERT_EQ(QkAudio_ResampleStupid(c.r, dst.data(), k.D, k.src.data(), k.S), static_cast<int32_t>(k.D));
    EXPECT_EQ(dst, k.want) << "S " << k.S << " D " << k.D;
    EXPECT_EQ(c.r->prev[0], k.prevAfter);
  }
}

TEST(ResampleStupid, TypesCopiesAndRefusals) {
  // Unsigned 8-bit silence stays silence both ways.
  Converter u8(QKSAMPLETYPE_U8, 1, 1, 2, 0);
  std::vector<uint8_t> s(64, 0x80), d(128, 0);
  EXPECT_EQ(QkAudio_ResampleStupid(u8.r, d.data(), 64, s.data(), 32), 64);
  EXPECT_EQ(d, std::vector<uint8_t>(128, 0x80));
  EXPECT_EQ(QkAudio_ResampleStupid(u8.r, d.data(), 10, s.data(), 32), 10);
  EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 20), std::vector<uint8_t>(20, 0x80));

  // 24-in-32 and 32-bit use the 32-bit kernel, 64-bit float the double one; no step wraps.
  for (QKSAMPLETYPE t : {QKSAMPLETYPE_S32, QKSAMPLETYPE_S24IN32}) {
    Converter c(t, 1, 1, 1, 0);
    c.r->prev[0] = -2147483648.0;
    const int32_t src[] = {2147483647};
    int32_t dst[2];
    ASSERT_EQ(QkAudio_ResampleStupid(c.r, dst, 2, src, 1), 2);
    EXPECT_EQ(dst[0], -1);
    EXPECT_EQ(dst[1], 2147483647);
  }
  {
    Converter c(QKSAMPLETYPE_F64, 1, 1, 1, 0);
    const double src[] = {1.0, 2.0};
    double dst[4];
    ASSERT_EQ(QkAudio_ResampleStupid(c.r, dst, 4, src, 2), 4);
    EXPECT_EQ(std::vector<double>(dst, dst + 4), (std::vector<double>{0.5, 1.0, 1.5, 2.0}));
  }
  {  // packed 24-bit: the sample in the upper three bytes
    Converter c(QKSAMPLETYPE_S24, 1, 1, 1, 0);
    const uint8_t src[] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x03};  // 65536, 196608
    uint8_t dst[12];
    ASSERT_EQ(QkAudio_ResampleStupid(c.r, dst, 4, src, 2), 4);
    EXPECT_EQ(dst[3] | dst[4] << 8 | dst[5] << 16, 65536);
    EXPECT_EQ(dst[6] | dst[7] << 8 | dst[8] << 16, 131072);
  }

  Converter c(QKSAMPLETYPE_S16, 1, 1, 1, 0);
  int16_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {};
  EXPECT_EQ(QkAudio_ResampleStupid(c.r, b, 8, a, 8), 8);  // S = D copies
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(QkAudio_ResampleStupid(c.r, a, 8, a, 8), 8);  // ... and in place leaves the block
  EXPECT_EQ(QkAudio_ResampleStupid(c.r, b, 0, a, 8), 0);
  // Refusals: no kernel, no converter, no buffers, an absurd stretch.
  for (QKSAMPLETYPE t : {QKSAMPLETYPE_S8, QKSAMPLETYPE_S16BE}) {
    Converter n(t, 1, 1, 1, 0);
    EXPECT_EQ(QkAudio_ResampleStupid(n.r, b, 4, a, 2), -1);
  }
  EXPECT_EQ(QkAudio_ResampleStupid(nullptr, b, 4, a, 2), -1);
  EXPECT_EQ(QkAudio_ResampleStupid(c.r, nullptr, 4, a, 2), -1);
  EXPECT_EQ(QkAudio_ResampleStupid(c.r, b, 4, nullptr, 2), -1);
  EXPECT_EQ(QkAudio_ResampleStupid(c.r, b, 3, nullptr, 0), -1);
  EXPECT_EQ(QkAudio_ResampleStupid(c.r, b, 0x7fffffffu, a, 1), -1);
  EXPECT_EQ(QkAudio_ResampleStupid(c.r, b, 1, a, 0x7fffffffu), -1);
}

// In place equals separate buffers; consecutive stretched blocks join through the previous frame
// like one longer block.
TEST(ResampleStupid, InPlaceAndSeamless) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> u(-32768, 32767);
  for (auto [S, D] : {std::pair{441u, 480u}, {480u, 441u}, {5u, 17u}, {17u, 5u}}) {
    Converter a(QKSAMPLETYPE_S16, 1, 1, 2, 0), b(QKSAMPLETYPE_S16, 1, 1, 2, 0);
    std::vector<int16_t> src(2 * std::max(S, D)), sep(2 * D);
    for (auto& x : src) x = static_cast<int16_t>(u(rng));
    std::vector<int16_t> inplace = src;
    ASSERT_EQ(QkAudio_ResampleStupid(a.r, sep.data(), D, src.data(), S), static_cast<int32_t>(D));
    ASSERT_EQ(QkAudio_ResampleStupid(b.r, inplace.data(), D, inplace.data(), S), static_cast<int32_t>(D));
    EXPECT_EQ(std::vector<int16_t>(inplace.begin(), inplace.begin() + 2 * D), sep) << S << " -> " << D;
  }
  // Doubling 2 + 2 frames equals doubling 4 frames, except at the first output (previous frame 0).
  Converter c(QKSAMPLETYPE_F64, 1, 1, 1, 0), one(QKSAMPLETYPE_F64, 1, 1, 1, 0);
  const double src[] = {4, 8, 12, 16};
  double split[8], whole[8];
  QkAudio_ResampleStupid(c.r, split, 4, src, 2);
  QkAudio_ResampleStupid(c.r, split + 4, 4, src + 2, 2);
  QkAudio_ResampleStupid(one.r, whole, 8, src, 4);
  for (int i = 1; i < 8; ++i) EXPECT_DOUBLE_EQ(split[i], whole[i]) << i;
}

TEST(ResampleLinear, IntegerExactValues) {
  {  // 16-bit mono doubled: midpoints truncated toward zero; every output up to the last frame
    Converter c(QKSAMPLETYPE_S16, 1, 2, 1, 0);
    const int16_t src[] = {0, -3, 0};
    int16_t dst[6] = {};
    ASSERT_EQ(QkAudio_ResampleEx(c.r, dst, src, 3), 5);
    EXPECT_EQ(std::vector<int16_t>(dst, dst + 5), (std::vector<int16_t>{0, -1, -3, -2, 0}));
    EXPECT_EQ(c.r->phase, -0.5);  // the next output lies between this block's last frame and the next's first
  }
  {  // 2:1 of 9 frames: outputs at 0, 2, 4, 6; integer phase -dr; the next block opens with frame 8
    Converter c(QKSAMPLETYPE_S16, 2, 1, 1, 0);
    const int16_t src[] = {0, 10, 20, 30, 40, 50, 60, 70, 80};
    int16_t dst[5] = {};
    ASSERT_EQ(QkAudio_ResampleEx(c.r, dst, src, 9), 4);
    EXPECT_EQ(std::vector<int16_t>(dst, dst + 4), (std::vector<int16_t>{0, 20, 40, 60}));
    EXPECT_EQ(c.r->intPhase, -1);
    EXPECT_EQ(c.r->phase, -1.0);
    const int16_t next[] = {90, 100, 110, 120};
    ASSERT_EQ(QkAudio_ResampleEx(c.r, dst, next, 4), 3);
    EXPECT_EQ(dst[0], 80);
    EXPECT_EQ(dst[1], 100);
    EXPECT_EQ(dst[2], 120);
  }
  {  // a full-scale 32-bit step does not wrap; 8-bit silence stays 0x80
    Converter c(QKSAMPLETYPE_S32, 1, 2, 1, 0);
    const int32_t src[] = {INT32_MIN, INT32_MAX, INT32_MAX};
    int32_t dst[6];
    ASSERT_EQ(QkAudio_ResampleEx(c.r, dst, src, 3), 5);
    EXPECT_EQ(dst[1], -1);
    Converter u(QKSAMPLETYPE_U8, 441, 480, 2, 0);
    std::vector<uint8_t> s(882, 0x80), d(2000, 0x80);
    const int32_t n = QkAudio_ResampleEx(u.r, d.data(), s.data(), 441);
    EXPECT_GT(n, 470);
    EXPECT_EQ(d, std::vector<uint8_t>(2000, 0x80));
  }
}

// Linear float kernels: positions against a direct evaluation of the stream, the caller's source
// left untouched even with the filter, and in place the same as separate buffers.
TEST(ResampleLinear, FloatStreamModelAndSourceIntact) {
  const double ratio = 48000.0 / 44100.0;
  std::vector<double> x = qkdsptest::Noise(3000, 5);
  std::vector<double> out(4000);
  Converter c(QKSAMPLETYPE_F64, 44100, 48000, 1, 0);
  int64_t done = 0, produced = 0;
  std::mt19937 rng(9);
  while (done < 3000) {
    const int32_t n = std::min<int64_t>(1 + rng() % 300, 3000 - done);
    produced += QkAudio_ResampleEx(c.r, out.data() + produced, x.data() + done, n);
    done += n;
  }
  ASSERT_GT(produced, 3250);
  // Output k lies at source position k / ratio.
  for (int64_t k = 0; k < produced; ++k) {
    const double p = k / ratio;
    const int64_t i = static_cast<int64_t>(p);
    ASSERT_NEAR(out[k], x[i] + (x[i + 1] - x[i]) * (p - i), 1e-9) << k;
  }

  for (uint32_t mode : {0x20u | 2u, 0x2020u | 2u}) {
    Converter a(QKSAMPLETYPE_F32, 48000, 22050, 2, mode), b(QKSAMPLETYPE_F32, 48000, 22050, 2, mode);
    std::vector<float> src(2048);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(std::sin(0.01 * i));
    const std::vector<float> keep = src;
    std::vector<float> sep(2048), inplace = src;
    const int32_t n = QkAudio_ResampleEx(a.r, sep.data(), src.data(), 1024);
    EXPECT_EQ(src, keep) << "the source changed, mode " << mode;
    ASSERT_EQ(QkAudio_ResampleEx(b.r, inplace.data(), inplace.data(), 1024), n);
    if (mode & QKRESAMPLE_INPLACE_FILTER) continue;  // filters in place alone: the two differ
    EXPECT_EQ(std::vector<float>(inplace.begin(), inplace.begin() + 2 * n),
              std::vector<float>(sep.begin(), sep.begin() + 2 * n));
  }
}

TEST(ResampleSinc, TableMatchesNumpy) {
  const double* t = QkAudio_ResampleSincTable();
  const auto rows = qkdsptest::Reference("sinctable", {"1000"});
  ASSERT_EQ(rows.size(), 1u);
  const auto want = qkdsptest::Numbers(rows[0]);
  ASSERT_EQ(want.size(), 1000u);
  for (int k = 0; k < 1000; ++k) ASSERT_NEAR(t[k], want[k], 1e-15) << k;
}

TEST(ResampleSinc, CountsConstantsAndRefusals) {
  for (auto [S, D, first] : {std::tuple{200, 100, 94}, {100, 200, 176}}) {
    tQKRESAMPLEINSTANCE* r;
    ASSERT_EQ(QkAudio_ResampleOpen(&r, QKSAMPLETYPE_F64, S, D, 1, 3), S_OK);
    std::vector<double> src(S, 1.0), dst(D);
    EXPECT_EQ(QkAudio_Resample_Sinc(QKSAMPLETYPE_F64, 1, dst.data(), D, src.data(), S, r), first);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(QkAudio_Resample_Sinc(QKSAMPLETYPE_F64, 1, dst.data(), D, src.data(), S, r), D);
    // A constant 1.0 gives the sum of the 25 weights at each position: near 1, not exactly 1.
    for (double v : dst) EXPECT_NEAR(v, 1.0, 2e-3);
    // Same buffer: nothing happens.
    const auto rings = std::vector<double>(r->sincRows[0], r->sincRows[0] + 25);
    EXPECT_EQ(QkAudio_Resample_Sinc(QKSAMPLETYPE_F64, 1, src.data(), D, src.data(), S, r), 0);
    EXPECT_EQ(rings, std::vector<double>(r->sincRows[0], r->sincRows[0] + 25));
    EXPECT_EQ(QkAudio_Resample_Sinc(QKSAMPLETYPE_F32, 1, dst.data(), D, src.data(), S, r), 0);
    QkAudio_ResampleClose(r);
  }
  // A first block shorter than the priming is taken whole and the stream goes on as one block.
  Converter a(QKSAMPLETYPE_F64, 2, 3, 1, 3), b(QKSAMPLETYPE_F64, 2, 3, 1, 3);
  std::vector<double> x = qkdsptest::Noise(400, 2), ya(700), yb(700);
  EXPECT_EQ(QkAudio_ResampleEx(a.r, ya.data(), x.data(), 5), 0);
  const int32_t na = QkAudio_ResampleEx(a.r, ya.data(), x.data() + 5, 195);
  const int32_t nb = QkAudio_ResampleEx(b.r, yb.data(), x.data(), 200);
  ASSERT_GT(std::min(na, nb), 270);
  for (int i = 0; i < std::min(na, nb); ++i) EXPECT_EQ(ya[i], yb[i]) << i;
}

// The kernel reads its weights from filter banks, one per 1/1000 frame of phase, interpolated
// between neighbours; between two banks every weight is one straight piece of the table's
// interpolation, so the outputs equal those of weights read from the table at each tap's distance
// up to rounding. The two cannot agree to the bit: the direct form rounds each tap's distance
// times the table scale (x up to 1000, whose last bit is 1.1e-13 of a table step: up to about
// 6e-15 per weight), while the banks hold the weights of exact distances and round only the
// phase; 25 such weights on samples within +-1 differ by less than 2e-13. Streams of noise at
// several ratios, block sizes and channel counts.
TEST(ResampleSinc, BanksGiveTheDirectWeights) {
  struct Case {
    int32_t sr, dr, ch;
  };
  for (const Case k : {Case{44100, 48000, 2}, {48000, 44100, 2}, {2, 3, 1}, {1, 2, 3}, {3, 1, 1}, {160, 147, 2}}) {
    Converter a(QKSAMPLETYPE_F64, k.sr, k.dr, k.ch, 3), b(QKSAMPLETYPE_F64, k.sr, k.dr, k.ch, 3);
    const int frames = 3000;
    const std::vector<double> x = qkdsptest::Noise(frames * k.ch, 11);
    std::vector<double> ya(frames * 4 * k.ch), yb(ya.size());
    std::mt19937 rng(k.sr);
    int64_t na = 0, nb = 0;
    double worst = 0;
    for (int done = 0; done < frames;) {
      const int n = std::min<int>(13 + rng() % 400, frames - done);
      const int32_t d = static_cast<int32_t>(n * a.r->ratio) + 2;
      na += qkresample::Sinc(a.r, ya.data() + na * k.ch, d, x.data() + done * k.ch, n, a.r->step);
      nb += qkresample::SincDirect(b.r, yb.data() + nb * k.ch, d, x.data() + done * k.ch, n, b.r->step);
      done += n;
    }
    ASSERT_EQ(na, nb);
    ASSERT_GT(na, frames * a.r->ratio - 30);
    for (int64_t i = 0; i < na * k.ch; ++i) worst = std::max(worst, std::fabs(ya[i] - yb[i]));
    EXPECT_LT(worst, 2e-13) << k.sr << " -> " << k.dr;
  }
}

// A stream cut into blocks of any size, a frame or two among them, gives the output of one block
// bit for bit, per mode, ratio and float type, in source and destination counts; every call writes
// exactly the outputs QkAudio_ResampleGetDstFromSrc reports for its source frames and reads the
// frames QkAudio_ResampleGetSrcFromDst reports for its outputs (the look-ahead frame of linear
// upsampling comes again). A drain at the end (source counts: 0 frames) gives what
// QkAudio_ResampleGetDstFromSrc(0) reports and the stream then holds every output before its last
// frame's successor, and a second drain nothing; 16-bit samples as well. Closing another sinc
// converter meanwhile does not disturb the shared table.
TEST(ResampleConverter, StreamingEqualsOneBlock) {
  {
    // 1 -> 2: a 4-frame block makes every output up to its last frame, 7, and reports 7.
    Converter up(QKSAMPLETYPE_F32, 1, 2, 1, 2);
    float x[4] = {0, 1, 2, 3}, y[8] = {};
    EXPECT_EQ(QkAudio_ResampleGetDstFromSrc(up.r, 4), 7);
    EXPECT_EQ(QkAudio_ResampleEx(up.r, y, x, 4), 7);
    EXPECT_EQ(y[6], 3.0f);
  }
  const int frames = 2207;
  struct Case {
    int32_t sr, dr;
  };
  for (const Case k : {Case{44100, 48000}, {48000, 44100}, {8000, 44100}, {44100, 8000}})
    for (uint32_t mode : {2u, 0x22u, 3u, 0x23u, 0x1002u, 0x1003u, 0x1022u}) {
      SCOPED_TRACE(testing::Message() << k.sr << " -> " << k.dr << " mode 0x" << std::hex << mode);
      auto run = [&](auto sample, QKSAMPLETYPE type) {
        using T = decltype(sample);
        const std::vector<double> noise = qkdsptest::Noise(2 * frames, mode);
        std::vector<T> in(noise.size());
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<T>(std::is_integral_v<T> ? noise[i] * 20000 : noise[i]);
        Converter whole(type, k.sr, k.dr, 2, mode), parts(type, k.sr, k.dr, 2, mode);
        std::vector<T> a(2 * frames * 6 + 64), b(a.size());
        int64_t na = 0, nb = 0, used = 0;
        std::mt19937 rng(mode + k.dr);
        auto size = [&] { return rng() % 4 ? 1 + int32_t(rng() % 5) : 1 + int32_t(rng() % 700); };
        if (mode & QKRESAMPLE_DSTCOUNT) {
          // ask for outputs, hand over the frames asked for
          for (;;) {
            const int32_t want = size();
            const int64_t need = QkAudio_ResampleGetSrcFromDst(parts.r, want);
            if (used + need > frames) {
              if (QkAudio_ResampleGetSrcFromDst(parts.r, 1) + used > frames) break;
              continue;
            }
            const int64_t before = QkAudio_ResampleGetSrcPos(parts.r);
            ASSERT_EQ(QkAudio_ResampleEx(parts.r, b.data() + 2 * nb, in.data() + 2 * used, want), want);
            const int64_t took = QkAudio_ResampleGetSrcPos(parts.r) - before;
            const bool sinc = (mode & 0xF) == 3 && !std::is_integral_v<T>;
            EXPECT_EQ(took + (k.sr < k.dr && !sinc ? 1 : 0), need);
            nb += want;
            used += took;
          }
          ASSERT_LE(QkAudio_ResampleGetSrcFromDst(whole.r, nb), frames);
          na = QkAudio_ResampleEx(whole.r, a.data(), in.data(), static_cast<int32_t>(nb));
          ASSERT_EQ(na, nb);
        } else {
          tQKRESAMPLEINSTANCE* other = nullptr;
          ASSERT_EQ(QkAudio_ResampleOpen(&other, type, 1, 2, 1, 3), S_OK);
          na = QkAudio_ResampleEx(whole.r, a.data(), in.data(), frames);
          QkAudio_ResampleClose(other);
          for (; used < frames;) {
            const int32_t n = std::min<int32_t>(size(), frames - int32_t(used));
            const int64_t expect = QkAudio_ResampleGetDstFromSrc(parts.r, n);
            ASSERT_EQ(QkAudio_ResampleEx(parts.r, b.data() + 2 * nb, in.data() + 2 * used, n), expect);
            nb += expect;
            used += n;
          }
          ASSERT_EQ(na, nb);
          const int64_t owed = QkAudio_ResampleGetDstFromSrc(whole.r, 0);
          EXPECT_EQ(QkAudio_ResampleEx(whole.r, a.data() + 2 * na, nullptr, 0), owed);
          EXPECT_EQ(QkAudio_ResampleEx(parts.r, b.data() + 2 * nb, in.data(), 0), owed);
          na += owed;
          nb += owed;
          EXPECT_EQ(na, (int64_t(frames) * k.dr + k.sr - 1) / k.sr);  // every output before frame `frames`
          EXPECT_EQ(QkAudio_ResampleGetDstFromSrc(whole.r, 0), 0);
          EXPECT_EQ(QkAudio_ResampleEx(whole.r, a.data() + 2 * na, nullptr, 0), 0);
        }
        ASSERT_GT(na, frames * k.dr / k.sr / 2);
        EXPECT_TRUE(std::equal(a.begin(), a.begin() + 2 * na, b.begin()));
      };
      run(0.0f, QKSAMPLETYPE_F32);
      run(0.0, QKSAMPLETYPE_F64);
      run(int16_t{}, QKSAMPLETYPE_S16);  // the integer kernels (linear whatever the mode)
    }
}

// In place: the linear kernels (float with and without the filter, integers) give what separate
// buffers give, up and down; the windowed sinc refuses a shared buffer and its stream goes on.
TEST(ResampleConverter, InPlaceEqualsSeparateBuffers) {
  const int frames = 1200;
  const std::vector<double> noise = qkdsptest::Noise(2 * frames, 21);
  for (const auto& rates : {std::pair{48000, 44100}, {44100, 48000}, {44100, 22050}, {8000, 44100}})
    for (uint32_t mode : {2u, 0x22u, 0x1002u}) {
      const int32_t sr = rates.first, dr = rates.second;
      SCOPED_TRACE(testing::Message() << sr << " -> " << dr << " mode 0x" << std::hex << mode);
      auto run = [&](auto sample, QKSAMPLETYPE type) {
        using T = decltype(sample);
        std::vector<T> in(noise.size());
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<T>(std::is_integral_v<T> ? noise[i] * 20000 : noise[i]);
        Converter apart(type, sr, dr, 2, mode), shared(type, sr, dr, 2, mode);
        std::mt19937 rng(dr + mode);
        std::vector<T> a, b, buf;
        for (int64_t used = 0;;) {
          const int32_t n = 1 + int32_t(rng() % 97);
          const int64_t S = mode & QKRESAMPLE_DSTCOUNT ? QkAudio_ResampleGetSrcFromDst(apart.r, n) : n;
          if (used + S > frames) break;
          const int64_t D = mode & QKRESAMPLE_DSTCOUNT ? n : QkAudio_ResampleGetDstFromSrc(apart.r, n);
          std::vector<T> out(2 * D);
          buf.assign(in.begin() + 2 * used, in.begin() + 2 * (used + S));
          buf.resize(2 * std::max(S, D));
          const int64_t before = QkAudio_ResampleGetSrcPos(apart.r);
          ASSERT_EQ(QkAudio_ResampleEx(apart.r, out.data(), in.data() + 2 * used, n), D);
          ASSERT_EQ(QkAudio_ResampleEx(shared.r, buf.data(), buf.data(), n), D);
          a.insert(a.end(), out.begin(), out.end());
          b.insert(b.end(), buf.begin(), buf.begin() + 2 * D);
          used += QkAudio_ResampleGetSrcPos(apart.r) - before;
        }
        ASSERT_GT(a.size(), size_t(frames) * dr / sr);
        EXPECT_TRUE(a == b) << "type " << type;
      };
      run(0.0f, QKSAMPLETYPE_F32);
      run(0.0, QKSAMPLETYPE_F64);
      run(int16_t{}, QKSAMPLETYPE_S16);
    }
  Converter sinc(QKSAMPLETYPE_F32, 44100, 48000, 1, 3);
  std::vector<float> x(600, 0.5f), y(700);
  EXPECT_EQ(QkAudio_ResampleEx(sinc.r, x.data(), x.data(), 300), -1);
  EXPECT_EQ(QkAudio_ResampleGetSrcPos(sinc.r), 0);
  const int64_t expect = QkAudio_ResampleGetDstFromSrc(sinc.r, 300);
  EXPECT_GT(expect, 0);
  EXPECT_EQ(QkAudio_ResampleEx(sinc.r, y.data(), x.data(), 300), expect);
}

// Downsampling in blocks shorter than an output step: a block that completes no output still
// moves the stream on, and no output is left for a later block to extrapolate, so that short
// blocks give the outputs of one long block.
TEST(ResampleConverter, ShortBlocksDownsampleAsOneBlock) {
  struct Case {
    QKSAMPLETYPE type;
    int32_t sr, dr;
    uint32_t mode;
    int minBlock, maxBlock;
  };
  const Case cases[] = {
      {QKSAMPLETYPE_F32, 44100, 8000, 2, 2, 6},  {QKSAMPLETYPE_F32, 48000, 22050, 0x22, 2, 4},
      {QKSAMPLETYPE_S16, 44100, 8000, 2, 2, 6},  {QKSAMPLETYPE_S16, 96000, 44100, 2, 2, 3},
      {QKSAMPLETYPE_F64, 44100, 8000, 3, 2, 6},
      // Single frames: an output just before a block's only frame comes from that block.
      {QKSAMPLETYPE_F32, 48000, 44100, 2, 1, 3}, {QKSAMPLETYPE_S16, 44100, 8000, 2, 1, 2},
  };
  const int frames = 3000;
  const std::vector<double> noise = qkdsptest::Noise(frames, 9);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "type " << k.type << " " << k.sr << " -> " << k.dr << " mode 0x" << std::hex
                                    << k.mode << std::dec << " blocks " << k.minBlock << ".." << k.maxBlock);
    auto run = [&](auto sample) {
      using T = decltype(sample);
      std::vector<T> in(frames);
      for (int i = 0; i < frames; ++i)
        in[i] = std::is_integral_v<T> ? static_cast<T>(noise[i] * 20000) : static_cast<T>(noise[i]);
      Converter whole(k.type, k.sr, k.dr, 1, k.mode), parts(k.type, k.sr, k.dr, 1, k.mode);
      std::vector<T> a(frames), b(frames + 64);
      const int32_t na = QkAudio_ResampleEx(whole.r, a.data(), in.data(), frames);
      std::mt19937 rng(k.sr + k.dr);
      int64_t nb = 0;
      for (int done = 0; done < frames;) {
        const int n = std::min(k.minBlock + static_cast<int>(rng() % (k.maxBlock - k.minBlock + 1)), frames - done);
        nb += QkAudio_ResampleEx(parts.r, b.data() + nb, in.data() + done, n);
        done += n;
      }
      ASSERT_EQ(nb, na);
      double worst = 0;
      for (int64_t i = 0; i < std::min<int64_t>(na, nb); ++i) worst = std::max(worst, std::fabs(double(a[i]) - b[i]));
      EXPECT_EQ(worst, 0.0);
    };
    if (k.type == QKSAMPLETYPE_F32)
      run(0.0f);
    else if (k.type == QKSAMPLETYPE_F64)
      run(0.0);
    else
      run(int16_t{});
  }
}

// Destination-count upsampling a frame or two at a time: a call whose outputs all lie before its
// one source frame hands over only the look-ahead frame, which is not consumed; the stream goes
// on as in one call.
TEST(ResampleConverter, DestinationCountInSmallSteps) {
  struct Case {
    QKSAMPLETYPE type;
    int32_t sr, dr;
  };
  const int frames = 1500;
  const std::vector<double> noise = qkdsptest::Noise(frames, 11);
  for (const Case k : {Case{QKSAMPLETYPE_F32, 8000, 44100}, {QKSAMPLETYPE_F32, 44100, 48000},
                       {QKSAMPLETYPE_S16, 8000, 44100}, {QKSAMPLETYPE_S16, 22050, 48000}}) {
    SCOPED_TRACE(testing::Message() << "type " << k.type << " " << k.sr << " -> " << k.dr);
    auto run = [&](auto sample) {
      using T = decltype(sample);
      std::vector<T> in(frames);
      for (int i = 0; i < frames; ++i)
        in[i] = std::is_integral_v<T> ? static_cast<T>(noise[i] * 20000) : static_cast<T>(noise[i]);
      Converter whole(k.type, k.sr, k.dr, 1, 0x1002), parts(k.type, k.sr, k.dr, 1, 0x1002);
      std::vector<T> a(frames * 6), b(frames * 6);
      int64_t used = 0, nb = 0;
      std::mt19937 rng(k.dr);
      for (;;) {
        const int32_t want = 1 + static_cast<int32_t>(rng() % 2);
        const int64_t need = QkAudio_ResampleGetSrcFromDst(parts.r, want);
        if (used + need > frames) break;
        const int64_t before = QkAudio_ResampleGetSrcPos(parts.r);
        nb += QkAudio_ResampleEx(parts.r, b.data() + nb, in.data() + used, want);
        used += QkAudio_ResampleGetSrcPos(parts.r) - before;
      }
      ASSERT_GT(nb, frames);
      ASSERT_LE(QkAudio_ResampleGetSrcFromDst(whole.r, nb), frames);
      ASSERT_EQ(QkAudio_ResampleEx(whole.r, a.data(), in.data(), static_cast<int32_t>(nb)), nb);
      double worst = 0;
      for (int64_t i = 0; i < nb; ++i) worst = std::max(worst, std::fabs(double(a[i]) - b[i]));
      EXPECT_EQ(worst, 0.0);
    };
    if (k.type == QKSAMPLETYPE_F32)
      run(0.0f);
    else
      run(int16_t{});
  }
}

// Destination-count mode in windowed-sinc mode: each call reads exactly the source frames the
// counting asked for (a buffer of just that length), from the first call on, while the rings
// prime and after; asking one output at a time still makes progress.
TEST(ResampleConverter, DestinationCountSincReadsWhatItAsked) {
  const std::vector<double> noise = qkdsptest::Noise(10000, 12);
  for (auto [sr, dr] : {std::pair{44100, 48000}, {48000, 44100}}) {
    SCOPED_TRACE(testing::Message() << sr << " -> " << dr);
    Converter c(QKSAMPLETYPE_F32, sr, dr, 1, 0x1003);
    std::mt19937 rng(dr);
    int64_t used = 0, made = 0;
    for (int call = 0; call < 200; ++call) {
      const int32_t want = call < 20 ? 1 : 1 + static_cast<int32_t>(rng() % 40);
      const int64_t need = QkAudio_ResampleGetSrcFromDst(c.r, want);
      ASSERT_GE(need, 0);
      std::vector<float> in(noise.begin() + used, noise.begin() + used + need), out(want);
      const int64_t before = QkAudio_ResampleGetSrcPos(c.r);
      made += QkAudio_ResampleEx(c.r, out.data(), in.data(), want);
      ASSERT_EQ(QkAudio_ResampleGetSrcPos(c.r) - before, need) << "call " << call;
      used += need;
    }
    EXPECT_GT(made, 1000);
  }
}

TEST(ResampleConverter, ResetsPositionsAndModes) {
  Converter c(QKSAMPLETYPE_F32, 44100, 44100, 2, 0x22);
  // Ratio 1.0 copies every frame, leaves phase, previous frame and filter alone.
  c.r->phase = -0.25;
  QkAudio_ResampleStuffPrevSample(c.r, 0.5, -0.5);
  std::vector<float> src(64), dst(64);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i);
  EXPECT_EQ(QkAudio_ResampleEx(c.r, dst.data(), src.data(), 32), 32);
  EXPECT_EQ(src, dst);
  EXPECT_EQ(c.r->phase, -0.25);
  EXPECT_EQ(c.r->prev[0], 0.5);
  EXPECT_EQ(c.r->prev[1], -0.5);
  EXPECT_EQ(QkAudio_ResampleGetSrcPos(c.r), 32);
  EXPECT_EQ(QkAudio_ResampleGetDstPos(c.r), 32);

  // The mixer's per-block reset keeps the stream; a rate change restarts the positions.
  QkAudio_ResampleSetSrcOffset(c.r, 1000);
  EXPECT_EQ(QkAudio_ResampleReset(c.r, QKSAMPLETYPE_NONE, 441, 480, 0, 0), S_OK);
  EXPECT_EQ(c.r->phase, -0.25);
  EXPECT_EQ(c.r->prev[0], 0.5);
  EXPECT_EQ(QkAudio_ResampleGetSrcPos(c.r), 1000);
  // Destination-count mode upsampling asks for the right-hand neighbour.
  c.r->dstCountMode = 1;
  c.r->phase = 0;
  EXPECT_EQ(QkAudio_ResampleGetSrcFromDst(c.r, 0), 1);
  c.r->dstCountMode = 0;
  // A clearing reset returns positions, offsets, phase and previous frames to zero.
  EXPECT_EQ(QkAudio_ResampleReset(c.r, QKSAMPLETYPE_NONE, 0, 0, 0, 1), S_OK);
  EXPECT_EQ(QkAudio_ResampleGetSrcPos(c.r), 0);
  EXPECT_EQ(QkAudio_ResampleGetDstPos(c.r), 0);
  EXPECT_EQ(c.r->phase, 0);
  for (double p : c.r->prev) EXPECT_EQ(p, 0);

  // Interpolation 5: nothing written, the source position grows.
  Converter five(QKSAMPLETYPE_S16, 1, 2, 1, 5);
  int16_t s16[4] = {1, 2, 3, 4}, d16[8] = {};
  EXPECT_EQ(QkAudio_ResampleEx(five.r, d16, s16, 4), 0);
  EXPECT_EQ(QkAudio_ResampleGetSrcPos(five.r), 4);
  // Integer types get linear interpolation without a filter for sinc or filter bits.
  Converter s(QKSAMPLETYPE_S16, 1, 2, 1, 0x33);
  EXPECT_EQ(s.r->interpolation, 2u);
  EXPECT_EQ(s.r->filterBits, 0u);
  EXPECT_EQ(s.r->filter, nullptr);
  // Filter bits without a design (0x40) pass the signal instead of silencing it.
  Converter f(QKSAMPLETYPE_F64, 1, 2, 1, 0x42);
  const double x[] = {1, 1, 1, 1};
  double y[8] = {};
  ASSERT_EQ(QkAudio_ResampleEx(f.r, y, x, 4), 7);
  EXPECT_EQ(y[6], 1.0);
  // An integer converter opened by ratio steps by rates of that ratio.
  tQKRESAMPLEINSTANCE* r = nullptr;
  ASSERT_EQ(QkAudio_ResampleOpenEx(&r, QKSAMPLETYPE_S16, 1, 48000.0 / 44100.0, 0), S_OK);
  EXPECT_EQ(r->srcRate, 147);
  EXPECT_EQ(r->dstRate, 160);
  std::vector<int16_t> ramp(441), out(600);
  for (int i = 0; i < 441; ++i) ramp[i] = static_cast<int16_t>(i * 10);
  const int32_t n = QkAudio_ResampleEx(r, out.data(), ramp.data(), 441);
  EXPECT_NEAR(n, 479, 1);
  EXPECT_EQ(out[160], 1470);  // position 147
  QkAudio_ResampleClose(r);
}

// The one-shot conversion writes every destination frame: up and down, 16-bit samples (no filter)
// equal linear interpolation at k x source rate / destination rate with the last frame held
// beyond the end; float samples (filtered) leave no frame unwritten either, and an extensible
// record is read by its sub-format.
TEST(ResampleOneShot, EveryDestinationFrameIsWritten) {
  struct Case {
    int32_t sr, srcFrames, dstFrames;
  };
  for (const Case k : {Case{44100, 441, 480}, {8000, 100, 601}, {44100, 1, 7}, {48000, 480, 441}, {44100, 500, 257}}) {
    SCOPED_TRACE(testing::Message() << k.srcFrames << " -> " << k.dstFrames);
    WAVEFORMATEXTENSIBLE x{};
    x.Format = {WAVE_FORMAT_EXTENSIBLE, 2, DWORD(k.sr), DWORD(k.sr) * 4, 4, 16, 22};
    x.Samples.wValidBitsPerSample = 16;
    x.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::vector<int16_t> in(2 * k.srcFrames), out(2 * k.dstFrames + 2, 0x5A5A);
    for (int i = 0; i < k.srcFrames; ++i) in[2 * i] = in[2 * i + 1] = int16_t(i * 37 % 2000 - 1000 + i);
    ASSERT_EQ(QkAudio_Resample(&x.Format, out.data(), k.dstFrames, in.data(), k.srcFrames), S_OK);
    const int64_t dr = int64_t(double(k.dstFrames) / k.srcFrames * k.sr);
    for (int32_t f = 0; f < k.dstFrames; ++f) {
      const int64_t P = f * int64_t(k.sr), i = P / dr, rem = P % dr;
      const int64_t a = in[2 * std::min<int64_t>(i, k.srcFrames - 1)];
      const int64_t b = i + 1 < k.srcFrames ? in[2 * (i + 1)] : a;
      const int64_t v = rem == 0 || i + 1 >= k.srcFrames ? a : a + int64_t(double(b - a) * rem / dr);
      ASSERT_EQ(out[2 * f], v) << "frame " << f;
      ASSERT_EQ(out[2 * f + 1], v) << "frame " << f;
    }
    EXPECT_EQ(out[2 * k.dstFrames], 0x5A5A);  // nothing beyond

    std::vector<float> fin(2 * k.srcFrames, 0.5f), fout(2 * k.dstFrames + 2, NAN);
    x.Format.wBitsPerSample = 32;
    x.Format.nBlockAlign = 8;
    x.Samples.wValidBitsPerSample = 32;
    x.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    ASSERT_EQ(QkAudio_Resample(&x.Format, fout.data(), k.dstFrames, fin.data(), k.srcFrames), S_OK);
    for (int32_t f = 0; f < 2 * k.dstFrames; ++f) ASSERT_TRUE(std::isfinite(fout[f])) << "frame " << f / 2;
    EXPECT_TRUE(std::isnan(fout[2 * k.dstFrames]));
  }
}

TEST(ResampleConverter, Refusals) {
  tQKRESAMPLEINSTANCE* r = reinterpret_cast<tQKRESAMPLEINSTANCE*>(1);
  struct Open {
    int32_t sr, dr, ch;
  };
  for (const Open o : {Open{0, 48000, 2}, {-1, 48000, 2}, {48000, 0, 2}, {48000, 1, 2}, {44100, 48000, 0},
                       {44100, 48000, 33}, {0x7fffffff, 0x7fffffff, 1}}) {
    EXPECT_EQ(QkAudio_ResampleOpen(&r, QKSAMPLETYPE_F32, o.sr, o.dr, o.ch, 0), E_INVALIDARG) << o.sr << " " << o.dr;
    EXPECT_EQ(r, nullptr);
  }
  for (double ratio : {0.0, -1.0, double(NAN), double(INFINITY), 1e-9, 1e9})
    EXPECT_EQ(QkAudio_ResampleOpenEx(&r, QKSAMPLETYPE_F32, 2, ratio, 3), E_INVALIDARG) << ratio;
  EXPECT_EQ(QkAudio_ResampleOpen(nullptr, QKSAMPLETYPE_F32, 1, 2, 1, 0), E_POINTER);
  EXPECT_EQ(QkAudio_ResampleClose(nullptr), S_OK);

  Converter c(QKSAMPLETYPE_F32, 44100, 48000, 2, 3);
  EXPECT_EQ(QkAudio_ResampleReset(c.r, QKSAMPLETYPE_NONE, 1, 100000, 0, 0), E_INVALIDARG);
  EXPECT_EQ(QkAudio_ResampleReset(c.r, QKSAMPLETYPE_NONE, 0, 0, 40, 0), E_INVALIDARG);
  EXPECT_EQ(QkAudio_ResampleResetEx(c.r, QKSAMPLETYPE_NONE, NAN, 0, 0), E_INVALIDARG);
  EXPECT_EQ(QkAudio_ResampleReset(nullptr, QKSAMPLETYPE_NONE, 1, 2, 1, 0), E_POINTER);
  EXPECT_EQ(c.r->srcRate, 44100);  // unchanged by the refusals
  EXPECT_EQ(c.r->channels, 2);
  // A change of channel count reallocates the rings and keeps converting.
  EXPECT_EQ(QkAudio_ResampleReset(c.r, QKSAMPLETYPE_NONE, 0, 0, 6, 0), S_OK);
  std::vector<float> in(6 * 441, 0.25f), out(6 * 600);
  EXPECT_GT(QkAudio_ResampleEx(c.r, out.data(), in.data(), 441), 400);

  float buf[8] = {};
  EXPECT_EQ(QkAudio_ResampleEx(nullptr, buf, buf, 2), -1);
  EXPECT_EQ(QkAudio_ResampleEx(c.r, nullptr, in.data(), 441), -1);
  EXPECT_EQ(QkAudio_ResampleEx(c.r, buf, nullptr, 2), -1);
  EXPECT_EQ(QkAudio_ResampleEx(c.r, buf, buf, -5), 0);

  WAVEFORMATEX wfx{};
  wfx.wFormatTag = 1;
  wfx.nChannels = 1;
  wfx.nSamplesPerSec = 44100;
  wfx.wBitsPerSample = 16;
  wfx.nBlockAlign = 2;
  wfx.nAvgBytesPerSec = 88200;
  int16_t s[4] = {0, 100, 200, 300}, d[8] = {};
  EXPECT_EQ(QkAudio_Resample(&wfx, d, 8, s, 4), S_OK);
  EXPECT_EQ(d[2], 100);
  EXPECT_EQ(QkAudio_Resample(nullptr, d, 8, s, 4), E_POINTER);
  EXPECT_EQ(QkAudio_Resample(&wfx, d, 8, nullptr, 4), E_INVALIDARG);
  EXPECT_EQ(QkAudio_Resample(&wfx, d, 0, s, 4), E_INVALIDARG);
}

}  // namespace
