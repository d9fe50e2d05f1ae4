// Adding loop clips to buffers: the segment walk, stretched spans, one-shots, grooves and the
// interpolators.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "audio/loops/qkloopadd.h"
#include "base/qkresult.h"
#include "uniform_real.h"

namespace {

constexpr float kAddUnset = -99.0f;

WAVEFORMATEX FloatFormat(WORD channels, DWORD rate) {
  return WAVEFORMATEX{3, channels, rate, rate * channels * 4, WORD(channels * 4), 32, 0};
}

// A loop of F float frames cut into equal segments; at 8000 Hz and 120 BPM one beat is 4000
// output frames.
struct Clip {
  tQKLOOP loop{};
  std::vector<float> data;
  void* dataPtr = nullptr;
  WAVEFORMATEX out;
  tQKTEMPO tempo{500000};

  Clip(DWORD F, WORD channels, INT beats, int segments, DWORD rate = 8000) : out(FloatFormat(2, rate)) {
    loop.wfx = FloatFormat(channels, rate);
    loop.beats = beats;
    loop.stretch.method = 1;
    loop.stretch2.method = 1;
    data.resize(size_t(F) * channels);
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = float(std::sin(0.003 * double(i / channels)) * 0.8 + (i % channels ? 0.1 : 0.0));
    dataPtr = data.data();
    loop.data = &dataPtr;
    loop.dataBytes = F * loop.wfx.nBlockAlign;
    if (segments > 0) {
      EXPECT_EQ(QkList_CreateExZ(&loop.segments, sizeof(tQKFADESEGMENT), 4, 4, QKLOOP_LIST_OPTIONS), S_OK);
      for (int i = 0; i < segments; ++i) {
        tQKFADESEGMENT s{};
        s.owner = &loop;
        s.index = DWORD(i);
        s.sourceStart = F / segments * i;
        s.sourceLength = F / segments;
        s.effectiveStart = s.sourceStart;
        EXPECT_EQ(QkList_InsertList(loop.segments, -1, &s, 1), S_OK);
      }
    }
  }
  ~Clip() { loop_DestroyFadeSegments(&loop); }
  float Src(int64_t frame, int c) const {
    const int64_t F = int64_t(qk::loops::LoopFrames(&loop));
    return data[size_t(((frame % F) + F) % F) * loop.wfx.nChannels + (loop.wfx.nChannels == 1 ? 0 : c)];
  }
  HRESULT Add(INT position, std::vector<float>& buf, double ratio = 1.0, DWORD flags = 1, float* scratch = nullptr,
              DWORD channels = 2) {
    return loop_AddLoopToBuffer(&loop, position, buf.data(), DWORD(buf.size() / channels), 0, 0, channels, 1.0f, 0,
                                ratio, &tempo, scratch, nullptr, 0, flags, &out);
  }
  HRESULT Add2(INT position, std::vector<float>& buf, double ratio = 1.0, DWORD flags = 1, float* scratch = nullptr,
               DWORD* bytes = nullptr, const tQKLOOPGROOVE* groove = nullptr) {
    return loop_AddLoopToBuffer2(&loop, position, buf.data(), DWORD(buf.size() / 2), 0, 0, 2, 1.0f, 0, ratio, &tempo,
                                 scratch, bytes, nullptr, 0, flags, &out, groove);
  }
};

TEST(LoopAdd, AtItsOwnTempoALoopPlaysItsFramesBothWays) {
  // 4 beats at 120 BPM and 8000 Hz: L = 16000 output frames = F, every segment as is.
  Clip clip(16000, 2, 4, 4);
  for (int version : {1, 2}) {
    for (INT position : {0, 3999, 15990}) {
      std::vector<float> buf(2 * 5000, kAddUnset);
      ASSERT_EQ(version == 1 ? clip.Add(position, buf) : clip.Add2(position, buf), S_OK);
      for (int i = 0; i < 5000; ++i)
        for (int c = 0; c < 2; ++c)
          ASSERT_FLOAT_EQ(buf[2 * i + c], clip.Src(position + i, c)) << version << " " << position << " " << i;
    }
  }
  // A mono clip into stereo output: left equals right.
  Clip mono(16000, 1, 4, 2);
  std::vector<float> buf(2 * 3000, kAddUnset);
  ASSERT_EQ(mono.Add(7000, buf), S_OK);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(buf[2 * i], buf[2 * i + 1]) << i;
  // Add mode mixes onto what the buffer holds.
  std::vector<float> ones(2 * 100, 1.0f);
  ASSERT_EQ(clip.Add(0, ones, 1.0, 0), S_OK);
  for (int i = 0; i < 100; ++i) ASSERT_FLOAT_EQ(ones[2 * i], 1.0f + clip.Src(i, 0));
}

TEST(LoopAdd, SlowerTempoFillsTheLongerLoopWithoutGaps) {
  Clip clip(16000, 2, 4, 4);
  clip.tempo.tempo = 600000;  // 100 BPM: L = 19200, every segment 4800 frames long
  for (INT method : {1, 2, 3, 4}) {
    clip.loop.stretch.method = method;
    std::vector<float> whole(2 * 19200, kAddUnset), parts(2 * 19200, kAddUnset);
    ASSERT_EQ(clip.Add(0, whole), S_OK);
    for (INT at = 0; at < 19200; at += 1200) {
      std::vector<float> part(2 * 1200, kAddUnset);
      ASSERT_EQ(clip.Add(at, part), S_OK);
      std::copy(part.begin(), part.end(), parts.begin() + 2 * at);
    }
    for (size_t i = 0; i < whole.size(); ++i) {
      ASSERT_NE(whole[i], kAddUnset) << method << " " << i;
      ASSERT_NEAR(whole[i], parts[i], 1e-6) << method << " " << i;
    }
    // Each segment starts where the tempo puts it, on its own first frame.
    for (int s = 0; s < 4; ++s) ASSERT_NEAR(whole[2 * 4800 * s], clip.Src(4000 * s, 0), 1e-6) << method;
  }
}

TEST(LoopAdd, TheWalkTakesTheFirstSegmentUpTo200FramesEarly) {
  Clip clip(16000, 2, 4, 2);
  std::vector<float> early(2 * 300, kAddUnset), atZero(2 * 100, kAddUnset);
  ASSERT_EQ(clip.Add(-200, early), S_OK);
  ASSERT_EQ(clip.Add(0, atZero), S_OK);
  for (int i = 0; i < 200; ++i) ASSERT_FLOAT_EQ(early[2 * i], clip.Src(i, 0)) << i;
  // 250 early: the first segment's last frame, then the second segment.
  std::vector<float> late(2 * 2, kAddUnset);
  ASSERT_EQ(clip.Add(-250, late), S_OK);
  EXPECT_FLOAT_EQ(late[0], clip.Src(7999, 0));
  EXPECT_FLOAT_EQ(late[2], clip.Src(16000 - 249, 0));
}

TEST(LoopAdd, NegativePositionsFoldIntoTheLoop) {
  // 480 BPM, 8000 Hz, one beat: the loop is 1000 output frames long.
  Clip clip(1000, 2, 1, 1);
  clip.tempo.tempo = 125000;
  std::vector<float> a(2 * 20, kAddUnset), b(2 * 20, kAddUnset);
  ASSERT_EQ(clip.Add2(-10, a), S_OK);
  ASSERT_EQ(clip.Add2(990, b), S_OK);
  EXPECT_EQ(a, b);
  // A loop of one segment plays its last frames at the end of each cycle, not its first ones.
  for (int version : {1, 2}) {
    std::vector<float> end(2 * 300, kAddUnset);
    ASSERT_EQ(version == 1 ? clip.Add(900, end) : clip.Add2(900, end), S_OK);
    for (int i = 0; i < 300; ++i) ASSERT_FLOAT_EQ(end[2 * i], clip.Src(900 + i, 0)) << version << " " << i;
  }
}

// numpy's linear interpolation of both channels of the rendered scratch at the positions k * step.
std::vector<std::vector<double>> NumpyInterp(const std::vector<float>& scratch, size_t frames, double step, size_t n) {
  const auto dir = std::filesystem::temp_directory_path() / ("qk_loopadd_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "in.txt");
    in.precision(17);
    in << step << " " << n << "\n";
    for (size_t i = 0; i < frames; ++i) in << scratch[2 * i] << " " << scratch[2 * i + 1] << "\n";
  }
  const std::string cmd =
      "/usr/bin/python3 -c \"import numpy as np, sys; d = open(sys.argv[1]).read().split(); "
      "step, n = float(d[0]), int(d[1]); s = np.array(d[2:], dtype=np.float64).reshape(-1, 2); "
      "x = np.arange(n) * step; g = np.arange(len(s)); "
      "np.savetxt(sys.argv[2], [np.interp(x, g, s[:, 0]), np.interp(x, g, s[:, 1])], fmt='%.17g')\" '" +
      (dir / "in.txt").string() + "' '" + (dir / "out.txt").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "python3 with numpy is needed (scripts/bootstrap installs it)";
  std::vector<std::vector<double>> v(2);
  std::ifstream out(dir / "out.txt");
  for (auto& row : v)
    for (size_t i = 0; i < n; ++i) {
      double x = 0;
      if (out >> x) row.push_back(x);
    }
  std::filesystem::remove_all(dir);
  return v;
}

TEST(LoopAdd, StretchedSpanEqualsLinearInterpolationOfTheScratch) {
  Clip clip(16000, 2, 4, 4);
  const double ratio = 1.37;
  // One span: the first segment, its 4000 frames rendered at 5480 from frame 0 on, stored (the
  // vector interpolator) and added onto ones.
  std::vector<float> scratch(QKLOOP_SCRATCH_FLOATS, kAddUnset);
  std::vector<float> stored(2 * 4000, kAddUnset), added(2 * 4000, 1.0f);
  ASSERT_EQ(clip.Add(0, stored, ratio, 1, scratch.data()), S_OK);
  ASSERT_EQ(clip.Add(0, added, ratio, 0, scratch.data()), S_OK);
  const DWORD m = DWORD(4000 * ratio);
  const double step = double(m) / 4000;
  const size_t rendered = size_t(4000 * step) + 16;
  const auto want = NumpyInterp(scratch, rendered, step, 4000);
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(want[c].size(), 4000u);
    for (size_t k = 0; k < 4000; ++k) {
      ASSERT_NEAR(stored[2 * k + c], want[c][k], 1e-6) << c << " " << k;
      ASSERT_NEAR(added[2 * k + c], 1.0 + want[c][k], 1e-6) << c << " " << k;
    }
  }
  // The scratch holds the segment played at the longer length, from its own first frame, and
  // nothing past the frames the span needs.
  EXPECT_FLOAT_EQ(scratch[0], clip.Src(0, 0));
  EXPECT_EQ(scratch[2 * rendered], kAddUnset);
}

TEST(LoopAdd, TooSmallScratchIsReportedAndNeverOverrun) {
  Clip clip(4000, 2, 1, 1);  // one beat: L = 4000, one segment of 4000 frames
  const double ratio = 0.15;  // the segment needs 600 frames of scratch = 4800 bytes
  std::vector<float> scratch(250 + 64, kAddUnset);  // 1000 bytes given, a guard zone behind them
  DWORD bytes = 1000;
  std::vector<float> buf(2 * 500, kAddUnset);
  EXPECT_EQ(clip.Add2(0, buf, ratio, 1, scratch.data(), &bytes), QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(bytes, 4800u);
  for (size_t i = 250; i < scratch.size(); ++i) ASSERT_EQ(scratch[i], kAddUnset) << i;
  // The segment was fitted into the 125 frames that fit: the output still plays it.
  for (float v : buf) ASSERT_NE(v, kAddUnset);
  EXPECT_FLOAT_EQ(buf[0], clip.Src(0, 0));
  // Enough scratch: no complaint, and the size given comes back.
  std::vector<float> big(1200 + 64, kAddUnset);
  bytes = 4800;
  EXPECT_EQ(clip.Add2(0, buf, ratio, 1, big.data(), &bytes), S_OK);
  EXPECT_EQ(bytes, 4800u);
  // The first function's fixed scratch: a segment squeezed into it renders its 16 spare frames
  // inside it too.
  Clip wide(16000, 2, 4, 4);
  std::vector<float> fixed(QKLOOP_SCRATCH_FLOATS + 256, kAddUnset);
  std::vector<float> seg(2 * 4000, kAddUnset);
  EXPECT_EQ(wide.Add(0, seg, 60.0, 1, fixed.data()), S_OK);
  for (size_t i = QKLOOP_SCRATCH_FLOATS; i < fixed.size(); ++i) ASSERT_EQ(fixed[i], kAddUnset) << i;
  for (float v : seg) ASSERT_NE(v, kAddUnset);
  // Nothing to render: the given size comes back.
  std::vector<float> none;
  bytes = 7;
  EXPECT_EQ(clip.Add2(0, none, ratio, 1, big.data(), &bytes), S_OK);
  EXPECT_EQ(bytes, 7u);
}

TEST(LoopAdd, OneShots) {
  Clip clip(1000, 2, 4, 0);
  clip.loop.flags = QKLOOP_FLAG_ONESHOT;
  std::vector<float> scratch(QKLOOP_SCRATCH_FLOATS);
  const struct Case {
    INT position;
    double ratio;
    DWORD flags;
    DWORD played;  // output frames that get the one-shot
  } cases[] = {{0, 1.0, 1, 1000}, {0, 1.0, 0, 1000}, {-5, 1.0, 1, 0}, {-5, 1.0, 0, 0},
               {0, 2.0, 1, 500},  {300, 1.0, 1, 700}, {200, 2.0, 0, 300}};
  for (const Case& c : cases) {
    for (int version : {1, 2}) {
      std::vector<float> buf(2 * 1200, kAddUnset);
      const HRESULT hr = version == 1 ? clip.Add(c.position, buf, c.ratio, c.flags, scratch.data())
                                      : clip.Add2(c.position, buf, c.ratio, c.flags, scratch.data());
      ASSERT_EQ(hr, S_OK);
      for (DWORD i = 0; i < 1200; ++i) {
        const float before = (c.flags & 1) ? 0.0f : kAddUnset;
        const float want = i < c.played ? before + clip.Src(int64_t((c.position + double(i)) * c.ratio), 0) : before;
        ASSERT_NEAR(buf[2 * i], want, 1e-6) << c.position << " " << c.ratio << " " << c.flags << " " << i;
      }
    }
  }
}

TEST(LoopAdd, BadInputGivesErrorsAndSilence) {
  Clip clip(16000, 2, 4, 4);
  std::vector<float> buf(2 * 64, kAddUnset);
  // A looped clip without segments: silence and E_FAIL.
  Clip empty(16000, 2, 4, 0);
  EXPECT_EQ(empty.Add(0, buf), E_FAIL);
  for (float v : buf) ASSERT_EQ(v, 0.0f);
  struct Case {
    const char* what;
    void (*spoil)(Clip&);
    HRESULT want;
  } cases[] = {
      {"no tempo", [](Clip& c) { c.tempo.tempo = 0; }, E_INVALIDARG},
      {"no beats", [](Clip& c) { c.loop.beats = 0; c.tempo.tempo = 1; }, E_INVALIDARG},
      {"no frames", [](Clip& c) { c.loop.dataBytes = 4; }, E_INVALIDARG},
      {"24-bit frames", [](Clip& c) { c.loop.wfx.wBitsPerSample = 24; c.loop.wfx.nBlockAlign = 6; }, E_INVALIDARG},
      {"no data", [](Clip& c) { c.dataPtr = nullptr; }, E_POINTER},
  };
  for (const Case& c : cases) {
    Clip bad(16000, 2, 4, 4);
    c.spoil(bad);
    std::fill(buf.begin(), buf.end(), kAddUnset);
    EXPECT_EQ(bad.Add(0, buf), c.want) << c.what;
    for (float v : buf) ASSERT_EQ(v, 0.0f) << c.what;
    std::fill(buf.begin(), buf.end(), kAddUnset);
    EXPECT_EQ(bad.Add2(0, buf), c.want) << c.what;
  }
  for (double ratio : {0.0, -1.0, std::nan("")}) {
    EXPECT_EQ(clip.Add(0, buf, ratio), E_INVALIDARG) << ratio;
    clip.loop.flags = QKLOOP_FLAG_ONESHOT;
    EXPECT_EQ(clip.Add(0, buf, ratio), E_INVALIDARG) << ratio;
    clip.loop.flags = 0;
  }
  // A stretched span needs a scratch buffer; method 3 ignores the ratio and never uses one.
  EXPECT_EQ(clip.Add(0, buf, 1.5, 1, nullptr), E_POINTER);
  clip.loop.stretch.method = 3;
  std::vector<float> direct(buf.size(), kAddUnset);
  EXPECT_EQ(clip.Add(0, direct, 1.5, 1, nullptr), S_OK);
  for (size_t i = 0; i < direct.size(); ++i) ASSERT_FLOAT_EQ(direct[i], clip.Src(int64_t(i / 2), int(i % 2)));
  clip.loop.stretch.method = 1;
  EXPECT_EQ(loop_AddLoopToBuffer(&clip.loop, 0, buf.data(), 64, 0, 0, 0, 1, 0, 1, &clip.tempo, nullptr, nullptr, 0, 1,
                                 &clip.out),
            E_INVALIDARG);  // no channels
  EXPECT_EQ(loop_AddLoopToBuffer(nullptr, 0, buf.data(), 64, 0, 0, 2, 1, 0, 1, &clip.tempo, nullptr, nullptr, 0, 1,
                                 &clip.out),
            E_POINTER);
}

TEST(LoopAdd, GrooveMapping) {
  tQKLOOPGROOVE groove{1000, nullptr};
  LONGLONG x = 50;
  EXPECT_EQ(qk::loops::MapThroughGroove(&groove, &x), E_FAIL);
  ASSERT_EQ(QkList_CreateExZ(&groove.markers, sizeof(tQKLOOPSTRETCHMARKER), 4, 4, QKLOOP_LIST_OPTIONS), S_OK);
  auto mark = [&](LONGLONG frame, LONGLONG shift, BYTE flags = 0) {
    tQKLOOPSTRETCHMARKER m{};
    m.frame = frame;
    m.frameShift = shift;
    m.markerFlags = flags;
    QkList_InsertList(groove.markers, -1, &m, 1);
  };
  mark(0, 0);
  mark(100, 50);     // 0..100 -> 0..150
  mark(200, -50);    // 100..200 -> 150..150: one mapped position
  mark(300, 0, 4);   // left out of the mapping
  mark(400, 0);
  const struct {
    LONGLONG in;
    HRESULT hr;
    LONGLONG out;
  } cases[] = {{0, S_OK, 0},   {50, S_OK, 75},           {99, S_OK, 148},          {100, S_OK, 150},
               {170, S_OK, 150}, {-1, QK_E_NOTFOUND, -1}, {400, QK_E_NOTFOUND, 400}, {350, QK_E_NOTFOUND, 350}};
  for (auto c : cases) {
    x = c.in;
    EXPECT_EQ(qk::loops::MapThroughGroove(&groove, &x), c.hr) << c.in;
    EXPECT_EQ(x, c.out) << c.in;
  }
  // A loop that follows the groove renders through it without complaint.
  Clip clip(16000, 2, 4, 4);
  clip.loop.stretch2.flags = QKLOOP_STRETCH2_SHIFTSTART;
  std::vector<float> buf(2 * 20000, kAddUnset);
  EXPECT_EQ(clip.Add2(0, buf, 1.0, 1, nullptr, nullptr, &groove), S_OK);
  for (float v : buf) ASSERT_NE(v, kAddUnset);
  QkList_DeleteList(groove.markers, 0, groove.markers->itemCount, FALSE);
  QkList_Destroy(groove.markers);
}

TEST(LoopAdd, InterpolatorsShortenTheStepAndTheVectorFormAgrees) {
  std::vector<float> ramp(120);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
  std::vector<float> out(10, kAddUnset);
  qk::loops::ResampleStore(ramp.data(), 0, out.data(), 100, 10, 1, 20.0);
  for (int k = 0; k < 10; ++k) EXPECT_FLOAT_EQ(out[k], 10.0f * k);
  qk::loops::ResampleAdd(ramp.data(), 0.5, out.data(), 100, 10, 1, 1.0);
  for (int k = 0; k < 10; ++k) EXPECT_FLOAT_EQ(out[k], 10.0f * k + k + 0.5f);
  // The vector store against the scalar one, mono and stereo, with tails of every length.
  std::mt19937 rng(5);
  qktest::UniformReal<float> u(-1, 1);
  std::vector<float> src(2 * 3000);
  for (float& v : src) v = u(rng);
  for (INT ch : {1, 2}) {
    for (DWORD n : {1u, 2u, 3u, 5u, 7u, 1001u}) {
      for (double step : {0.37, 1.0, 1.9}) {
        std::vector<float> a(2 * n + 2, kAddUnset), b(2 * n + 2, kAddUnset);
        qk::loops::ResampleStore(src.data(), 0.25, a.data(), 2900, n, ch, step);
        qk::loops::ResampleStoreVector(src.data(), 0.25, b.data(), 2900, n, ch, step);
        for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 2e-6) << ch << " " << n << " " << step << " " << i;
      }
    }
  }
}

}  // namespace
