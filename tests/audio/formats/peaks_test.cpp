// Peak scans per type (runs, ties, early ends, the unsigned 8-bit rule, floats) and reversal.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "audio/formats/qkpeaks.h"
#include "uniform_real.h"
#include "test_support.h"

using namespace qktest;

namespace {

WAVEFORMATEX PeaksWfx(int type, WORD channels) {
  WAVEFORMATEX w;
  QkAudio_InitWfx(&w, 48000, QKSAMPLETYPE(type), channels);
  return w;
}

std::vector<uint8_t> Encode(int type, const std::vector<double>& values) {
  std::vector<uint8_t> b(values.size() * Bytes(type));
  for (size_t i = 0; i < values.size(); ++i) {
    uint8_t* p = &b[i * Bytes(type)];
    IsFloat(type) ? EncodeFloat(type, p, values[i]) : EncodeInt(type, p, int64_t(values[i]));
  }
  return b;
}

}  // namespace

TEST(FindPeaks, OneChannelCases) {
  struct Case {
    const char* what;
    int type;
    LONG clipRun;
    std::vector<double> samples;
    float peak;
    LONG position;
    BOOL clipped;
  } cases[] = {
      {"a run of three ends the scan", 17, 3, {0, 32767, 32767, 32767, 5}, 32767 / 32768.0f, 0, 1},
      {"ties move to the later sample", 17, 3, {100, -200, 200, 50}, 200 / 32768.0f, 2, 0},
      {"a run from frame 0", 17, 3, {32767, 32767, 32767}, 32767 / 32768.0f, -1, 1},
      {"ending inside a short run", 17, 3, {5, -7, 32767, -32768}, 32767 / 32768.0f, 1, 0},
      {"a broken run starts again", 17, 3, {32767, 32767, 0, 32767, 32767}, 32767 / 32768.0f, 2, 0},
      {"a clip run of 1 or less ends at the first full-scale sample", 17, 0, {0, -32768, 0}, 32767 / 32768.0f, 0, 1},
      {"unsigned 8-bit 0xFF clips by itself", 16, 3, {127}, 127 / 128.0f, -1, 1},
      {"unsigned 8-bit 0x00 clips by itself", 16, 3, {3, -128, 2}, 127 / 128.0f, 1, 1},
      {"unsigned 8-bit 0x01 rates 126", 16, 3, {-127, 5}, 126 / 128.0f, 0, 0},
      {"unsigned 8-bit silence", 16, 3, {0, 0}, 0.0f, 1, 0},
      {"signed 8-bit 127 does not clip by itself", 49, 3, {127}, 127 / 128.0f, -1, 0},
      {"signed 8-bit -128 rates 127", 49, 2, {-128, -128, 1}, 127 / 128.0f, -1, 1},
      {"packed 24-bit run at the top", 18, 3, {8388607, 8388607, 8388607}, float(8388607 / 8388608.0), -1, 1},
      {"packed 24-bit run at the bottom", 18, 3, {1, -8388608, -8388608, -8388608}, 1.0f, 0, 1},
      {"packed 24-bit one below full scale", 18, 2, {8388606, 8388606}, float(8388606 / 8388608.0), 1, 0},
      {"24-in-32 word out of range ends the scan", 48, 3, {100, 0x01000000, 0x7FFFFFFF}, 2.0f, 1, 1},
      {"24-in-32 word below the range ends the scan", 48, 3, {-8388609, 0}, float(8388609 / 8388608.0), 0, 1},
      {"24-in-32 full scale runs", 48, 2, {0, 8388607, -8388608, 5}, 1.0f, 0, 1},
      {"24-in-32 -8388608 alone does not clip", 48, 3, {-8388608, 7}, 1.0f, 0, 0},
      {"32-bit run of the most negative value", 19, 2, {-2147483648.0, -2147483648.0}, 1.0f, -1, 1},
      {"32-bit one below full scale", 19, 1, {2147483646, 3}, float(2147483646 / 2147483648.0), 0, 0},
      {"double run at 1.0", 33, 2, {0.5, 1.0, -1.0}, 1.0f, 0, 1},
      {"double above 1.0 counts as full scale", 33, 1, {0.5, -3.0, 4.0}, 3.0f, 0, 1},
      {"double peak rounded to single", 33, 3, {0.1, -0.2}, float(0.2), 1, 0},
      {"single exactly 1.0 does not clip", 32, 1, {1.0, 1.0, 1.0}, 1.0f, 2, 0},
      {"single above 1.0 clips", 32, 1, {0.5, 1.0000001}, 1.0000001f, 1, 1},
      {"single peak at its last occurrence", 32, 1, {0.5, -1.0, 1.0, 0.25}, 1.0f, 2, 0},
      {"single clip need not be the peak's position", 32, 1, {-1.5, 0.5, 1.5, 0.1}, 1.5f, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WAVEFORMATEX f = PeaksWfx(c.type, 1);
    const std::vector<uint8_t> data = Encode(c.type, c.samples);
    tQKAUDIO_FINDPEAK r = {-1.0f, 99, 7};
    ASSERT_EQ(QkAudio_FindPeaks(&f, c.clipRun, data.data(), DWORD(c.samples.size()), &r), S_OK);
    EXPECT_EQ(r.peak, c.peak);
    EXPECT_EQ(r.position, c.position);
    EXPECT_EQ(r.clipped, c.clipped);
  }
}

// Long buffers where a later, quieter stretch still decides: a run of full-scale samples below an
// earlier larger magnitude, and a tie with the earlier peak far from it.
TEST(FindPeaks, LaterStretchesBelowThePeak) {
  struct Case {
    const char* what;
    int type;
    double early, late;  // one early sample at frame 10; a run of two late samples at frame 1000
    LONG position;
    BOOL clipped;
  } cases[] = {
      {"packed 24-bit: +full run after -full", 18, -8388608, 8388607, 8, 1},
      {"24-in-32: +full run after -full", 48, -8388608, 8388607, 8, 1},
      {"double: run at 1.0 after 1.25", 33, 1.25, -1.0, 8, 1},
      {"16-bit: a tie far away moves the position", 17, -1234, 1234, 1001, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> v(3000, 0.0);
    v[10] = c.early;
    v[1000] = v[1001] = c.late;
    const WAVEFORMATEX f = PeaksWfx(c.type, 1);
    const std::vector<uint8_t> data = Encode(c.type, v);
    tQKAUDIO_FINDPEAK r;
    ASSERT_EQ(QkAudio_FindPeaks(&f, 2, data.data(), 3000, &r), S_OK);
    EXPECT_EQ(r.position, c.position);
    EXPECT_EQ(r.clipped, c.clipped);
  }
}

TEST(FindPeaks, ChannelsScanApart) {
  // Left clips early; right goes on to its peak at the end.
  const WAVEFORMATEX f = PeaksWfx(17, 2);
  const int16_t s[] = {32767, 1, 32767, -2, 32767, 3, 0, -300, 0, 300};
  tQKAUDIO_FINDPEAK r[2];
  ASSERT_EQ(QkAudio_FindPeaks(&f, 3, s, 5, r), S_OK);
  EXPECT_EQ(r[0].peak, 32767 / 32768.0f);
  EXPECT_EQ(r[0].position, -1);
  EXPECT_EQ(r[0].clipped, 1);
  EXPECT_EQ(r[1].peak, 300 / 32768.0f);
  EXPECT_EQ(r[1].position, 4);
  EXPECT_EQ(r[1].clipped, 0);
}

// The mono and stereo loops of the single-precision scan agree with the loop for any channel count.
TEST(FindPeaks, FloatLoopsAgree) {
  std::mt19937 rng(3);
  qktest::UniformReal<float> u(-1.02f, 1.02f);
  constexpr LONG kFrames = 1001;
  std::vector<float> three(kFrames * 3), stereo(kFrames * 2), mono(kFrames);
  for (LONG i = 0; i < kFrames; ++i) {
    for (int c = 0; c < 3; ++c) three[i * 3 + c] = u(rng);
    stereo[i * 2] = three[i * 3], stereo[i * 2 + 1] = three[i * 3 + 1], mono[i] = three[i * 3 + 2];
  }
  three[500 * 3 + 1] = -1.0f, stereo[500 * 2 + 1] = -1.0f;
  const WAVEFORMATEX f = PeaksWfx(32, 1);
  const QkAudioFindPeaksFn fn = QkAudio_GetFindPeaksFunction(&f);
  ASSERT_NE(fn, nullptr);
  tQKAUDIO_FINDPEAK r3[3], r2[2], r1[1];
  fn(3, 3, three.data(), kFrames, r3);
  fn(2, 3, stereo.data(), kFrames, r2);
  fn(1, 3, mono.data(), kFrames, r1);
  for (int c = 0; c < 3; ++c) {
    const tQKAUDIO_FINDPEAK& other = c < 2 ? r2[c] : r1[0];
    EXPECT_EQ(std::memcmp(&r3[c], &other, sizeof other), 0) << c;
    EXPECT_GT(r3[c].peak, 1.0f);
    EXPECT_EQ(r3[c].clipped, 1);
  }
}

TEST(FindPeaks, CountsAndTypes) {
  const WAVEFORMATEX s16 = PeaksWfx(17, 2);
  const int16_t s[] = {100, 200};
  tQKAUDIO_FINDPEAK r[2] = {{0.5f, 3, 1}, {0.25f, 4, 1}};
  // No frames: the records stay as they were.
  EXPECT_EQ(QkAudio_FindPeaks(&s16, 3, s, 0, r), S_OK);
  EXPECT_EQ(r[0].position, 3);
  // Through a kernel, a count below 1 clears them; no channels writes nothing.
  for (int t : {16, 49, 17, 18, 48, 19, 32, 33}) {
    SCOPED_TRACE(t);
    const WAVEFORMATEX f = PeaksWfx(t, 2);
    const QkAudioFindPeaksFn fn = QkAudio_GetFindPeaksFunction(&f);
    ASSERT_NE(fn, nullptr);
    tQKAUDIO_FINDPEAK q[2] = {{0.5f, 3, 1}, {0.25f, 4, 1}};
    fn(0, 3, s, 2, q);
    EXPECT_EQ(q[0].position, 3);
    fn(2, 3, s, -1, q);
    for (const tQKAUDIO_FINDPEAK& x : q) {
      EXPECT_EQ(x.peak, 0.0f);
      EXPECT_EQ(x.position, 0);
      EXPECT_EQ(x.clipped, 0);
    }
  }
  // Types without a scan.
  for (int t : {64, 65, 66}) {
    const WAVEFORMATEX f = PeaksWfx(t, 2);
    EXPECT_EQ(QkAudio_GetFindPeaksFunction(&f), nullptr);
    EXPECT_EQ(QkAudio_FindPeaks(&f, 3, s, 1, r), E_NOTIMPL);
  }
  WAVEFORMATEX fe03 = s16;
  fe03.wFormatTag = WAVE_FORMAT_QK_PCM_INT32;
  EXPECT_EQ(QkAudio_FindPeaks(&fe03, 3, s, 1, r), E_NOTIMPL);
  EXPECT_EQ(r[1].position, 4);
  // Positions are 32-bit: a larger count is refused before anything is read.
  EXPECT_EQ(QkAudio_FindPeaks(&s16, 3, nullptr, 0x80000000u, r), E_INVALIDARG);
}

namespace {

// The scan of one channel, sample by sample as the rules read.
tQKAUDIO_FINDPEAK PlainScan(int type, const uint8_t* p, size_t stride, LONG frames, LONG clipRun) {
  double max = 0;  // in the type's own units (bit patterns for floats, as integers)
  LONG index = 0, run = 0;
  bool clipped = false, over = false;
  auto bitsOf = [](const uint8_t* q, int n) {
    uint64_t b = 0;
    std::memcpy(&b, q, n);
    return b;
  };
  for (LONG i = 0; i < frames; ++i, p += stride) {
    double a;
    bool full, ends = false;
    const int64_t v = IsFloat(type) ? 0 : DecodeInt(type, p);
    switch (type) {
      case 16: a = v >= 0 ? double(v) : v == -128 ? 127 : std::min<int64_t>(-v, 126); full = a >= 127; break;
      case 49: a = v == -128 ? 127 : double(std::abs(v)); full = a >= 127; break;
      case 17: a = v == -32768 ? 32767 : double(std::abs(v)); full = a >= 32767; break;
      case 18: a = v == -8388608 ? 2147483647.0 : double(std::abs(v) * 256); full = a >= 2147483392.0; break;
      case 48:
        a = v == INT32_MIN ? 2147483647.0 : double(std::abs(v));
        ends = v < -8388608 || v > 8388607;
        full = a >= 8388607;
        break;
      case 19: a = v == INT32_MIN ? 2147483647.0 : double(std::abs(v)); full = a == 2147483647.0; break;
      case 33: a = double(bitsOf(p, 8) & 0x7FFFFFFFFFFFFFFFull); full = a >= double(0x3FF0000000000000ull); break;
      default: a = double(bitsOf(p, 4) & 0x7FFFFFFF); full = false; over = over || a > double(0x3F800000); break;
    }
    if (a >= max) max = a, index = i;
    if (ends) {
      clipped = true;
      break;
    }
    if (type == 32) continue;
    if (!full) {
      run = 0;
    } else if (++run >= clipRun) {
      clipped = true;
      break;
    }
  }
  tQKAUDIO_FINDPEAK r;
  switch (type) {
    case 16: case 49: r.peak = float(max * 0.0078125); break;
    case 17: r.peak = float(max / 32768); break;
    case 18: case 19: r.peak = float(max / 2147483648.0); break;
    case 48: r.peak = float(max / 8388608); break;
    case 33: r.peak = float(std::bit_cast<double>(uint64_t(max))); break;
    default: r.peak = std::bit_cast<float>(uint32_t(max)); break;
  }
  r.position = index - run;
  r.clipped = clipped || over || (type == 16 && r.peak == 0.9921875f);
  return r;
}

// Samples that exercise the scan, channel by channel: quiet noise with louder stretches, repeated
// maxima, and runs of one to four full-scale samples at either end (for type 48 and the floats
// also values beyond full scale).
void FillForScan(int type, uint8_t* p, LONG channels, LONG frames, std::mt19937& rng) {
  const int bits = type == 48 ? 24 : Bits(type);
  const int64_t hi = (int64_t{1} << (bits - 1)) - 1, lo = -hi - 1;
  const size_t size = Bytes(type);
  for (LONG c = 0; c < channels; ++c) {
    int64_t level = 1;
    int edges = 0;
    for (LONG i = 0; i < frames; ++i) {
      uint8_t* q = p + (size_t(i) * channels + c) * size;
      const unsigned pick = rng() % 1000;
      if (pick < 3) level = std::max<int64_t>(1, hi >> (rng() % 12));  // louder or quieter from here
      if (pick >= 995) edges = 1 + int(rng() % 4);
      if (IsFloat(type)) {
        double x = qktest::UniformReal<double>(-1.0, 1.0)(rng) * double(level) / double(hi);
        if (edges) {
          const double full[] = {1.0, -1.0, 1.25, -1.0000001};
          x = full[rng() % 4];
        }
        EncodeFloat(type, q, x);
      } else {
        int64_t v = int64_t(rng() % uint64_t(2 * level + 1)) - level;
        if (edges) v = rng() % 2 ? hi : lo;
        if (type == 48 && pick == 999 && rng() % 4 == 0) v = (rng() % 2 ? 1 : -1) * (hi + 1 + int64_t(rng() % 1000));
        EncodeInt(type, q, v);
      }
      edges -= edges > 0;
    }
  }
}

}  // namespace

// Every channel of every type against the plain scan, over block edges, channel groups and runs,
// at every processor level (the vectorised scans fold lanes into channels for any channel count).
class FindPeaksAtLevel : public ::testing::TestWithParam<int> {};

TEST_P(FindPeaksAtLevel, MatchesAPlainScan) {
  std::mt19937 rng(11);
  const int level = GetParam();
  for (int type : {16, 49, 17, 18, 48, 19, 32, 33}) {
    const WAVEFORMATEX f = PeaksWfx(type, 1);
    SetLevel(level);
    const QkAudioFindPeaksFn fn = QkAudio_GetFindPeaksFunction(&f);
    SetLevel(kFull);
    ASSERT_NE(fn, nullptr);
    for (LONG channels : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 16, 32, 33})
      for (LONG frames : {1, 2, 31, 64, 100, 255, 256, 257, 700, 3000, 9000, 40000}) {
        if (frames > 3000 && channels > 3) continue;  // many blocks of few channels
        const LONG clipRun = LONG(rng() % 6) - 1;
        std::vector<uint8_t> data(size_t(frames) * channels * Bytes(type));
        FillForScan(type, data.data(), channels, frames, rng);
        std::vector<tQKAUDIO_FINDPEAK> got(channels, {-1.0f, -99, 9});
        fn(channels, clipRun, data.data(), frames, got.data());
        for (LONG c = 0; c < channels; ++c) {
          const tQKAUDIO_FINDPEAK want =
              PlainScan(type, &data[size_t(c) * Bytes(type)], size_t(channels) * Bytes(type), frames, clipRun);
          ASSERT_EQ(std::memcmp(&got[c], &want, sizeof want), 0)
              << LevelName(level) << " type " << type << " channels " << channels << " frames " << frames
              << " run " << clipRun << " channel " << c << ": peak " << got[c].peak << "/" << want.peak
              << " position " << got[c].position << "/" << want.position << " clipped " << got[c].clipped << "/"
              << want.clipped;
        }
      }
  }
}

// Signals whose maximum moves in every block, or never: rising and falling ramps, silence, a
// constant, and a square wave, where ties decide the positions.
TEST_P(FindPeaksAtLevel, RampsAndConstants) {
  const int level = GetParam();
  for (int type : {16, 49, 17, 18, 48, 19, 32, 33}) {
    const WAVEFORMATEX f = PeaksWfx(type, 2);
    SetLevel(level);
    const QkAudioFindPeaksFn fn = QkAudio_GetFindPeaksFunction(&f);
    SetLevel(kFull);
    const int bits = type == 48 ? 24 : IsFloat(type) ? 16 : Bits(type);
    const int64_t hi = (int64_t{1} << (bits - 1)) - 1;
    constexpr LONG kFrames = 20000;
    for (int shape = 0; shape < 5; ++shape) {
      std::vector<double> v(kFrames * 2);
      for (LONG i = 0; i < kFrames; ++i) {
        const double up = double(i) * double(hi) / kFrames;
        const double x = shape == 0 ? up : shape == 1 ? double(hi) - up : shape == 2 ? 0.0 : shape == 3 ? hi / 3 : ((i / 7) % 2 ? hi / 2 : -hi / 2);
        v[i * 2] = x;
        v[i * 2 + 1] = -x;
      }
      if (IsFloat(type))
        for (double& x : v) x /= double(hi + 1);
      const std::vector<uint8_t> data = Encode(type, v);
      tQKAUDIO_FINDPEAK got[2];
      fn(2, 3, data.data(), kFrames, got);
      for (LONG c = 0; c < 2; ++c) {
        const tQKAUDIO_FINDPEAK want = PlainScan(type, &data[size_t(c) * Bytes(type)], 2 * Bytes(type), kFrames, 3);
        ASSERT_EQ(std::memcmp(&got[c], &want, sizeof want), 0)
            << LevelName(level) << " type " << type << " shape " << shape << " channel " << c << ": position "
            << got[c].position << "/" << want.position;
      }
    }
  }
}

// Runs and ties that straddle the edges where a scan might split its work (any power of two of
// frames): a run of two full-scale samples that ends at an edge and is followed by quiet frames
// (the run ends there), a run of three across the edge (the clip), and the maximum repeated on
// both sides of an edge (the later one counts).
TEST_P(FindPeaksAtLevel, RunsAndTiesAcrossEdges) {
  std::mt19937 rng(5);
  const int level = GetParam();
  for (int type : {16, 49, 17, 18, 48, 19, 32, 33}) {
    const int bits = type == 48 ? 24 : IsFloat(type) ? 16 : Bits(type);
    const int64_t hi = (int64_t{1} << (bits - 1)) - 1;
    for (LONG channels : {1, 2, 6}) {
      const WAVEFORMATEX f = PeaksWfx(type, WORD(channels));
      SetLevel(level);
      const QkAudioFindPeaksFn fn = QkAudio_GetFindPeaksFunction(&f);
      SetLevel(kFull);
      for (LONG edge = 64; edge <= 16384; edge *= 2) {
        for (int shape = 0; shape < 3; ++shape) {
          const LONG frames = edge + 300;
          std::vector<double> v(size_t(frames) * channels);
          for (double& x : v) x = double(int64_t(rng() % 2001) - 1000) * double(hi) / 4000.0;
          for (LONG c = 0; c < channels; ++c) {
            auto at = [&](LONG i) -> double& { return v[size_t(i) * channels + c]; };
            const double full = c % 2 ? -double(hi) - 1 : double(hi);
            if (shape == 0) at(edge - 2) = at(edge - 1) = full;
            if (shape == 1) at(edge - 1) = at(edge) = at(edge + 1) = full;
            if (shape == 2) at(edge - 1) = at(edge + 5) = double(hi) / 2;
          }
          if (IsFloat(type))
            for (double& x : v) x /= double(hi + 1);
          const std::vector<uint8_t> data = Encode(type, v);
          std::vector<tQKAUDIO_FINDPEAK> got(channels);
          fn(channels, 3, data.data(), frames, got.data());
          for (LONG c = 0; c < channels; ++c) {
            const tQKAUDIO_FINDPEAK want =
                PlainScan(type, &data[size_t(c) * Bytes(type)], size_t(channels) * Bytes(type), frames, 3);
            ASSERT_EQ(std::memcmp(&got[c], &want, sizeof want), 0)
                << LevelName(level) << " type " << type << " channels " << channels << " edge " << edge
                << " shape " << shape << " channel " << c << ": position " << got[c].position << "/"
                << want.position << " clipped " << got[c].clipped << "/" << want.clipped;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, FindPeaksAtLevel, ::testing::Values(int(kPlain), int(kSse2), int(kSse4), int(kFull)),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(LevelName(i.param)); });

TEST(Reverse, InPlaceAndConverting) {
  const WAVEFORMATEX s16 = PeaksWfx(17, 2), f32 = PeaksWfx(32, 2);
  std::vector<int16_t> buf = {0, 1, 10, 11, 20, 21, 30, 31, 40, 41};
  ASSERT_EQ(QkAudio_Reverse(&s16, buf.data(), &s16, buf.data(), 5, 1.0f), S_OK);
  EXPECT_EQ(buf, (std::vector<int16_t>{40, 41, 30, 31, 20, 21, 10, 11, 0, 1}));
  // Under a gain the samples are first scaled in place.
  ASSERT_EQ(QkAudio_Reverse(&s16, buf.data(), &s16, buf.data(), 4, 0.5f), S_OK);
  EXPECT_EQ(buf, (std::vector<int16_t>{5, 6, 10, 10, 15, 16, 20, 20, 0, 1}));

  // 16-bit stereo to float stereo: frames of 8 bytes, converted and then reversed.
  const int16_t src[] = {16384, -16384, 8192, -8192, 0, 32767};
  std::vector<float> out(6, 9.0f);
  ASSERT_EQ(QkAudio_Reverse(&f32, out.data(), &s16, src, 3, 1.0f), S_OK);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 32767 / 32768.0f, 0.25f, -0.25f, 0.5f, -0.5f}));

  // Without a conversion kernel the destination keeps its samples, which are still reversed.
  WAVEFORMATEX compressed = s16;
  compressed.wFormatTag = 2;
  std::vector<int16_t> keep = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(QkAudio_Reverse(&s16, keep.data(), &compressed, src, 3, 1.0f), S_OK);
  EXPECT_EQ(keep, (std::vector<int16_t>{5, 6, 3, 4, 1, 2}));

  EXPECT_EQ(QkAudio_Reverse(&s16, keep.data(), &s16, keep.data(), 0, 1.0f), S_OK);
  EXPECT_EQ(QkAudio_Reverse(&s16, keep.data(), &s16, keep.data(), 1, 1.0f), S_OK);
  EXPECT_EQ(keep, (std::vector<int16_t>{5, 6, 3, 4, 1, 2}));
  WAVEFORMATEX none = s16;
  none.nChannels = 0;
  EXPECT_EQ(QkAudio_Reverse(&none, keep.data(), &s16, keep.data(), 3, 1.0f), E_INVALIDARG);
  EXPECT_EQ(keep, (std::vector<int16_t>{5, 6, 3, 4, 1, 2}));
}

// Frames larger than the swap buffer (40 channels of doubles, 320 bytes) are exchanged in pieces.
TEST(Reverse, LargeFrames) {
  const WAVEFORMATEX f = PeaksWfx(33, 40);
  std::vector<double> buf(40 * 4);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = double(i);
  ASSERT_EQ(QkAudio_Reverse(&f, buf.data(), &f, buf.data(), 4, 1.0f), S_OK);
  for (int frame = 0; frame < 4; ++frame)
    for (int c = 0; c < 40; ++c) ASSERT_EQ(buf[frame * 40 + c], double((3 - frame) * 40 + c));
}
