// Automatic fade segments, version 2: the wavelet bands against PyWavelets, transients of a click
// track made by sox, stretch markers and their segments, the conversion of version-1 data, and the
// degenerate clips that both versions must survive.
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <random>

#include "uniform_real.h"
#include "loop_clip_fixture.h"

namespace {

using namespace looptest;

// The first level of the transform is PyWavelets' periodic Coiflet-3 step: the low band one
// index ahead, the detail band that of the signal delayed by one sample, negated.
TEST(LoopWavelet, FirstLevelEqualsPyWavelets) {
  constexpr INT kN = 256;
  TestClip clip(44100, 2, 32, kN);
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 0.3f);
  for (INT i = 0; i < kN; ++i) clip.Set(size_t(i), 1, g(rng));
  std::vector<float> low(kN / 2), detail(kN / 2);
  qk::loops::WaveletFirstLevel(&clip.loop, 1, 0, kN, low.data(), detail.data());

  TempDir dir;
  {
    std::ofstream out(dir.path / "bands.txt");
    out.precision(9);
    for (INT i = 0; i < kN; ++i) {
      float v;
      std::memcpy(&v, clip.bytes.data() + 8 * i + 4, 4);
      out << v << (i + 1 < kN ? " " : "\n");
    }
    for (auto* band : {&low, &detail})
      for (INT i = 0; i < kN / 2; ++i) out << (*band)[size_t(i)] << (i + 1 < kN / 2 ? " " : "\n");
  }
  const std::string cmd =
      "/usr/bin/python3 -c \"import numpy as np, pywt, sys; r = open(sys.argv[1]).read().split('\\n'); "
      "x, lo, de = (np.array(l.split(), dtype=np.float64) for l in r[:3]); "
      "a, _ = pywt.dwt(x, 'coif3', mode='periodization'); _, d = pywt.dwt(np.roll(x, 1), 'coif3', "
      "mode='periodization'); "
      "e = max(np.abs(np.roll(a, -1) - lo).max(), np.abs(-np.roll(d, 1) - de).max()); "
      "print('largest difference', e); sys.exit(0 if e < 2e-6 else 1)\" '" +
      (dir.path / "bands.txt").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "python3 with numpy and pywt is needed (scripts/bootstrap installs them)";
}

// Transients of a click track (2 s at 240 BPM, so that a tenth of a beat is 25 ms): the strong
// ones lie within 13 ms of the clicks, one per click, and the rest are the filters' faint
// pre-echoes (under a tenth of the weakest click), so the stronger half of the transients become
// the anchors. The two channels of a stereo track merge into one transient of both strengths. A
// cancelled run keeps no transient.
TEST(LoopWavelet, TransientsOfAClickTrack) {
  TempDir dir;
  std::vector<float> mono;
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    SF_INFO info;
    std::vector<BYTE> samples;
    const std::vector<LONGLONG> clicks = LoadClickTrack(dir, channels, samples, info);
    TestClip clip(44100, WORD(channels), 16, 88200, 8);
    clip.bytes = samples;
    clip.ptr = clip.bytes.data();
    clip.loop.stretch2.percentage = 50;
    ASSERT_EQ(autoreg_CreateFadeSegments2(&clip.loop, QKAUTOREG_REBUILD, nullptr, nullptr), S_OK);
    const tQKLIST* t = clip.Transients();
    std::vector<float> strong;
    float weakest = 1e30f, faint = 0;
    for (INT i = 0; i < t->itemCount; ++i) {
      const auto& hit = ItemOf<tQKLOOPTRANSIENT>(t, i);
      bool near = false;
      for (LONGLONG c : clicks) near = near || std::llabs(hit.frame - c) <= 573;
      if (near) {
        strong.push_back(hit.value);
        weakest = std::min(weakest, hit.value);
      } else {
        faint = std::max(faint, hit.value);
      }
    }
    ASSERT_EQ(strong.size(), clicks.size());
    EXPECT_LT(faint, 0.1f * weakest);
    EXPECT_LE(t->itemCount, 2 * INT(clicks.size()));
    if (channels == 1) mono = strong;
    for (size_t i = 0; channels == 2 && i < strong.size(); ++i) EXPECT_NEAR(strong[i], 2 * mono[i], 1e-3 * mono[i]);

    std::vector<LONGLONG> anchors;
    for (INT i = 0; i < clip.Markers()->itemCount; ++i) {
      const auto& m = ItemOf<tQKLOOPMARKER>(clip.Markers(), i);
      if (m.kind == 1) anchors.push_back(m.firstFrame);
    }
    ASSERT_EQ(anchors.size(), clicks.size());
    for (size_t i = 0; i < anchors.size(); ++i) EXPECT_LE(std::llabs(anchors[i] - clicks[i]), 573);

    HRESULT (*cancel)(void*, float) = [](void*, float) { return QK_E_CANCELLED; };
    ASSERT_EQ(autoreg_CreateFadeSegments2(&clip.loop, QKAUTOREG_REDETECT, cancel, nullptr), S_OK);
    EXPECT_EQ(clip.Transients()->itemCount, 0);
    EXPECT_FALSE(Segments(clip.loop).empty());
  }
}

// Markers at 1000 Hz over 1000 frames of silence (every frame is a zero crossing, so a grid
// marker lands two frames before its place), four beats of 960 ticks: 3840 ticks, 3.84 a frame.
// Grid A 0 (one line per four beats), grid B 2 (a step of 250 frames).
struct MarkerCase {
  const char* what;
  INT mode;
  DWORD percentage;
  std::vector<tQKLOOPTRANSIENT> hits;
  std::vector<LONGLONG> frames;  // the markers' frames; anchors marked by a negative sign
  std::vector<Seg> segments;
};

TEST(LoopMarkers, MarkersAndSegments) {
  const MarkerCase cases[] = {
      // No anchors: grid markers only, offsets 0; the one at 0 lies within half a step of the end.
      {"fraction 0", 1, 0, {{100, 5, 0}, {600, 3, 0}}, {0, 248, 498, 748},
       {{0, 248, 0}, {248, 250, 0}, {498, 250, 0}, {748, 252, 0}}},
      {"fraction 0, mode 4", 4, 0, {{100, 5, 0}, {600, 3, 0}}, {0, 248, 498, 748}, {{0, 1000, 0}}},
      // One anchor (the stronger of two at 50 %), quantised onto tick 0: 300 frames back. Grid
      // markers follow it round the loop; the one at 298 is refused, too near the anchor.
      {"single anchor, mode 4", 4, 50, {{700, 1, 0}, {300, 5, 0}}, {48, -300, 548, 798}, {{300, 1000, -299}}},
      {"single anchor, mode 1", 1, 50, {{700, 1, 0}, {300, 5, 0}}, {48, -300, 548, 798},
       {{48, 252, -299}, {300, 248, -299}, {548, 250, -299}, {798, 250, -299}}},
      // Two anchors 550 frames apart: 550 / 250 leaves 50, under a third of a step, so one grid
      // marker between them; 450 frames round the end leave 200: one. The grid markers' offsets
      // lie on the line between the anchors' moved frames (100 - 99 and 650).
      {"two anchors", 1, 100, {{650, 2, 0}, {100, 5, 0}}, {-100, 373, -650, 873},
       {{100, 273, -99}, {373, 277, -50}, {650, 223, 0}, {873, 227, 40}}},
      // Two anchors 600 apart leave 100: two grid markers, 200 frames apart; the one round the end
      // would lie within half a step of it and goes to 0. An anchor 3 frames from a stronger one
      // is refused.
      {"spacing", 1, 100, {{100, 5, 0}, {103, 1, 0}, {700, 2, 0}}, {0, -100, 298, 498, -700},
       {{0, 100, -115}, {100, 198, -99}, {298, 200, -67}, {498, 202, -34}, {700, 300, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestClip clip(1000, 1, 16, 1000);
    clip.loop.stretch2.method = c.mode;
    clip.loop.stretch2.percentage = c.percentage;
    clip.loop.stretch2.division1 = 0;
    clip.loop.stretch2.division2 = 2;
    clip.Transients() = ListOf<tQKLOOPTRANSIENT>({});
    for (const auto& h : c.hits) QkList_InsertList(clip.Transients(), -1, &h, 1);
    ASSERT_EQ(autoreg_CreateFadeSegments2(&clip.loop, QKAUTOREG_REBUILD, nullptr, nullptr), S_OK);
    std::vector<LONGLONG> frames;
    INT moved = 0;
    for (INT i = 0; i < clip.Markers()->itemCount; ++i) {
      const auto& m = ItemOf<tQKLOOPMARKER>(clip.Markers(), i);
      frames.push_back(m.kind == 1 ? -m.frame : m.frame);
      EXPECT_EQ(m.firstFrame, m.frame);
      EXPECT_EQ(m.value, 1.0f);
      if (m.kind != 1) {
        EXPECT_EQ(m.gridFrame, -1);
      }
      moved += m.gridShift != 0;
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_LE(moved, 1);  // one grid line over the clip: one marker moves
    EXPECT_EQ(Segments(clip.loop), c.segments);
    // The transients are back in frame order.
    for (INT i = 1; i < clip.Transients()->itemCount; ++i)
      EXPECT_LT(ItemOf<tQKLOOPTRANSIENT>(clip.Transients(), i - 1).frame, ItemOf<tQKLOOPTRANSIENT>(clip.Transients(), i).frame);
  }
}

// Flags on a kept marker list: kept as they are, grid markers regenerated around the anchors,
// ticks recomputed and quantised again.
TEST(LoopMarkers, KeptMarkersFollowTheFlags) {
  TestClip clip(1000, 1, 16, 1000);
  clip.loop.stretch2.division1 = 0;
  clip.loop.stretch2.division2 = 2;
  clip.Transients() = ListOf<tQKLOOPTRANSIENT>({{100, 5, 0}, {650, 2, 0}});
  auto frames = [&] {
    std::vector<LONGLONG> v;
    for (INT i = 0; i < clip.Markers()->itemCount; ++i) {
      const auto& m = ItemOf<tQKLOOPMARKER>(clip.Markers(), i);
      v.push_back(m.kind == 1 ? -m.frame : m.frame);
    }
    return v;
  };
  auto anchorAt100 = [&]() -> const tQKLOOPMARKER& {
    for (INT i = 0;; ++i)
      if (ItemOf<tQKLOOPMARKER>(clip.Markers(), i).frame == 100) return ItemOf<tQKLOOPMARKER>(clip.Markers(), i);
  };
  ASSERT_EQ(autoreg_CreateFadeSegments2(&clip.loop, QKAUTOREG_REBUILD, nullptr, nullptr), S_OK);
  ASSERT_EQ(autoreg_CreateFadeSegments2(&clip.loop, 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(frames(), (std::vector<LONGLONG>{-100, 373, -650, 873}));
  EXPECT_EQ(anchorAt100().frameShift, -99);

  // Grid B 3 (a step of 125): the anchors stay, the grid markers are placed anew; the last one
  // round the end lies within half a step of it and goes to 0.
  clip.loop.stretch2.division2 = 3;
  ASSERT_EQ(autoreg_CreateFadeSegments2(&clip.loop, QKAUTOREG_GRID, nullptr, nullptr), S_OK);
  EXPECT_EQ(frames(), (std::vector<LONGLONG>{0, -100, 208, 318, 428, 538, -650, 761, 873}));
  EXPECT_EQ(anchorAt100().frameShift, -99);
  ExpectTiling(clip.loop);

  // Ticks from the frames: the grid marker at 0 is now nearest the grid line, the anchor stays.
  ASSERT_EQ(autoreg_CreateFadeSegments2(&clip.loop, QKAUTOREG_ALSO_RETICK, nullptr, nullptr), S_OK);
  EXPECT_EQ(anchorAt100().gridFrame, 384);
  EXPECT_EQ(anchorAt100().frameShift, 0);
  EXPECT_EQ(ItemOf<tQKLOOPMARKER>(clip.Markers(), 0).gridFrame, 0);
}

// Version-1 data converts to version-2 data when version 2 first runs on the clip.
TEST(LoopMarkers, ConversionOfVersion1Data) {
  TestClip clip(1000, 1, 16, 1000);
  clip.loop.stretch.method = 3;
  clip.loop.stretch.subdivision = 2;
  clip.loop.stretch2.percentage = 0;  // replaced by 100 %: every transient becomes an anchor
  clip.Candidates() = ListOf<tQKLOOPCANDIDATE>({{0, 0}, {402, 3.0f}, {800, 4.0f}});
  clip.Boundaries() = ListOf<tQKLOOPBOUNDARY>({{250, 0, 2, 250, QKLOOP_BOUNDARY_AUTO},
                                               {300, 0, 2, 300, QKLOOP_BOUNDARY_KEPT},
                                               {400, 0, 2, 400, QKLOOP_BOUNDARY_AUTO},
                                               {500, 0, 2, 500, QKLOOP_BOUNDARY_SKIPPED},
                                               {800, 0, 2, 800, QKLOOP_BOUNDARY_KEPT}});
  ASSERT_EQ(autoreg_CreateFadeSegments2(&clip.loop, 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(clip.loop.stretch2.method, 3);
  EXPECT_EQ(clip.loop.stretch2.division2, 2);
  EXPECT_EQ(clip.loop.stretch2.percentage, 100u);
  // The candidate at 402 lies within 4.5 ms of the boundary at 400 and the one at 800 on a kept
  // boundary: neither comes from the walk. The transient at 0 is the walk's strongest plus one;
  // the kept boundary at 300 takes that strength, the one at 800 its candidate's.
  const tQKLIST* t = clip.Transients();
  ASSERT_EQ(t->itemCount, 3);
  const tQKLOOPTRANSIENT want[3] = {{0, 1.0f, 0}, {300, 1.0f, 0}, {800, 4.0f, 0}};
  for (INT i = 0; i < 3; ++i) {
    EXPECT_EQ(ItemOf<tQKLOOPTRANSIENT>(t, i).frame, want[i].frame);
    EXPECT_EQ(ItemOf<tQKLOOPTRANSIENT>(t, i).value, want[i].value);
  }
  // Grid markers of the walk at 250 and 500 (the boundary passed over at 500 removes its own),
  // anchors at every transient, and grid markers at the boundaries that are not passed over.
  std::vector<LONGLONG> frames;
  for (INT i = 0; i < clip.Markers()->itemCount; ++i) {
    const auto& m = ItemOf<tQKLOOPMARKER>(clip.Markers(), i);
    frames.push_back(m.kind == 1 ? -m.frame : m.frame);
  }
  EXPECT_EQ(frames, (std::vector<LONGLONG>{0, 250, -300, 400, -800}));
  ExpectTiling(clip.loop);
}

// Clips a user may drop in: none of them may crash, over-read, divide by zero or loop without
// end (a stuck case ends the program through the alarm).
TEST(LoopAutoreg, DegenerateClipsAreSurvived) {
  const struct {
    const char* what;
    DWORD rate;
    WORD channels, bits, align;
    DWORD frames;
    INT beats;
    bool noData;
  } cases[] = {
      {"no frames", 44100, 2, 16, 0, 0, 4, false},
      {"odd frame count", 44100, 1, 16, 0, 20001, 4, false},
      {"8-bit", 22050, 2, 8, 0, 9001, 4, false},
      {"rate 400", 400, 1, 16, 0, 4000, 4, false},
      {"rate 30", 30, 1, 32, 0, 300, 4, false},
      {"rate 10", 10, 2, 16, 0, 100, 4, false},
      {"rate 0", 0, 1, 16, 0, 1000, 4, false},
      {"rate 4294967295", 0xFFFFFFFFu, 1, 16, 0, 3000, 4, false},
      {"no beats", 44100, 1, 32, 0, 10000, 0, false},
      {"negative beats", 8000, 1, 16, 0, 4000, -3, false},
      {"a million beats", 8000, 1, 16, 0, 4000, 1000000, false},
      {"no sample data", 44100, 1, 16, 0, 5000, 4, true},
      {"no block align", 44100, 1, 16, 0, 5000, 4, false},
      {"frames narrower than samples", 44100, 2, 32, 2, 5000, 4, false},
      {"24-bit", 44100, 2, 24, 0, 5000, 4, false},
      {"six channels", 48000, 6, 16, 0, 7001, 4, false},
      {"35 frames", 44100, 1, 16, 0, 35, 4, false},
  };
  alarm(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestClip clip(c.rate, c.channels, c.bits, c.frames, c.beats, c.align);
    std::mt19937 rng(c.frames);
    qktest::UniformReal<double> u(-1.0, 1.0);
    if (c.align == 0 && c.bits != 24)
      for (DWORD f = 0; f < c.frames; ++f)
        for (int ch = 0; ch < c.channels; ++ch) clip.Set(f, ch, f % 1000 < 50 ? u(rng) : 0.01 * u(rng));
    if (c.noData) clip.ptr = nullptr;
    if (std::string(c.what) == "no block align") clip.loop.wfx.nBlockAlign = 0;
    const DWORD frames = qk::loops::LoopFrames(&clip.loop);

    const HRESULT v1 = loop_CreateFadeSegments(&clip.loop, nullptr, nullptr);
    EXPECT_TRUE(SUCCEEDED(v1)) << std::hex << v1;
    if (frames > 0) ExpectTiling(clip.loop);
    else EXPECT_TRUE(Segments(clip.loop).empty());
    for (DWORD flags : {0u, QKAUTOREG_REDETECT, QKAUTOREG_GRID | QKAUTOREG_ALSO_RETICK, QKAUTOREG_ALSO_REBUILD}) {
      const HRESULT v2 = autoreg_CreateFadeSegments2(&clip.loop, flags, nullptr, nullptr);
      if (frames == 0) {
        EXPECT_EQ(v2, E_FAIL);
        continue;
      }
      EXPECT_TRUE(SUCCEEDED(v2)) << std::hex << v2 << " flags " << flags;
      LONGLONG total = 0;
      for (const Seg& s : Segments(clip.loop)) {
        EXPECT_GE(s.start, 0);
        EXPECT_LT(s.start, LONGLONG(frames));
        EXPECT_GT(s.length, 0);
        total += s.length;
      }
      EXPECT_EQ(total, LONGLONG(frames));
      for (INT i = 0; i < clip.Transients()->itemCount; ++i) {
        EXPECT_GE(ItemOf<tQKLOOPTRANSIENT>(clip.Transients(), i).frame, 0);
        EXPECT_LT(ItemOf<tQKLOOPTRANSIENT>(clip.Transients(), i).frame, LONGLONG(frames));
      }
    }
    loop_Free(&clip.loop);
    EXPECT_EQ(loop_CreateFadeSegments2(&clip.loop, nullptr, nullptr), frames ? S_OK : E_FAIL);
  }
  // Kept markers of a record far outside the clip: grid markers are still placed within a loop.
  TestClip clip(1000, 1, 16, 1000);
  clip.Transients() = ListOf<tQKLOOPTRANSIENT>({});
  tQKLOOPMARKER far{};
  far.frame = far.firstFrame = 1000000000000000ll;
  far.kind = 1;
  tQKLOOPMARKER near = far;
  near.frame = near.firstFrame = 10;
  clip.Markers() = ListOf<tQKLOOPMARKER>({near, far});
  // (The far one then makes a segment of negative length: E_FAIL after the ones before it.)
  EXPECT_EQ(autoreg_CreateFadeSegments2(&clip.loop, QKAUTOREG_GRID, nullptr, nullptr), E_FAIL);
  EXPECT_LT(clip.Markers()->itemCount, 2 + 2 * 1000 / 63 + 2);  // a step of 63 over two loops at most
  EXPECT_FALSE(Segments(clip.loop).empty());
  alarm(0);
}

}  // namespace
