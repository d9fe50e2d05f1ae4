// Automatic fade segments, version 1: the parameter tables and clamps, the boundary pass over
// given candidates, the cut, the onset detector on a click track made by sox, and the retry of
// loop_CreateFadeSegments.
#include <cmath>

#include "loop_clip_fixture.h"

namespace {

using namespace looptest;
using qk::loops::GridDivisions1;
using qk::loops::GridDivisions2;
using qk::loops::SensitivityThreshold;

TEST(LoopAutoreg, SensitivityAndGridTables) {
  const struct {
    INT s;
    float t;
  } thresholds[] = {{0, 100000.0f}, {1, 100.0f}, {2, 50.0f}, {3, 25.0f}, {4, 12.0f}, {5, 6.0f},  {6, 3.0f},
                    {7, 2.5f},      {8, 2.02f},  {10, 2.0f}, {50, 1.6f}, {100, 1.1f}, {-5, 100000.0f}, {250, 1.1f}};
  for (const auto& c : thresholds) EXPECT_FLOAT_EQ(SensitivityThreshold(c.s), c.t) << c.s;

  const struct {
    INT beats, g;
    double v1, v2;
  } grids[] = {
      {4, 0, 1, 1},      {4, 4, 16, 16},    {4, 6, 64, 64},       {8, 2, 8, 8},      {4, 7, 64, 6},
      {4, 11, 64, 96},   {16, 9, 256, 96},  {4, -3, 1, 1},        {4, 12, 64, 1},    {0, 4, 1, 1},
      {1, 0, 1, 1},      {2, 1, 1, 1},      {-4, 3, 1, 1},
  };
  for (const auto& c : grids) {
    EXPECT_DOUBLE_EQ(GridDivisions1(c.beats, c.g), c.v1) << c.beats << " " << c.g;
    EXPECT_DOUBLE_EQ(GridDivisions2(c.beats, c.g), c.v2) << c.beats << " " << c.g;
  }

  // Out-of-range settings are stored back clamped.
  TestClip clip(1000, 1, 16, 1000);
  clip.loop.stretch.detectLevel = 250;
  clip.loop.stretch.subdivision = -3;
  ASSERT_EQ(autoreg_CreateFadeSegments(&clip.loop, 1, nullptr, nullptr), S_OK);
  EXPECT_EQ(clip.loop.stretch.detectLevel, 100);
  EXPECT_EQ(clip.loop.stretch.subdivision, 0);
}

// A silent clip: only the placeholder candidate, a boundary on every grid point, and segments
// that tile the clip.
TEST(LoopAutoreg, SilentClipIsCutOnTheGrid) {
  TestClip clip(44100, 2, 16, 88200);
  const DWORD id = clip.loop.id;
  ASSERT_EQ(autoreg_CreateFadeSegments(&clip.loop, 0, nullptr, nullptr), S_OK);
  EXPECT_NE(clip.loop.id, id);
  ASSERT_NE(clip.Candidates(), nullptr);
  EXPECT_EQ(clip.Candidates()->itemCount, 1);
  // Grid 4 on 4 beats: 16 divisions, a step of 5513 frames (the min gap is 2249).
  ASSERT_EQ(clip.Boundaries()->itemCount, 16);
  for (INT i = 0; i < 16; ++i) {
    const auto& b = ItemOf<tQKLOOPBOUNDARY>(clip.Boundaries(), i);
    EXPECT_EQ(b.frame, 5513 * i);
    EXPECT_EQ(b.frame32, DWORD(5513 * i));
    EXPECT_EQ(b.origin, QKLOOP_BOUNDARY_AUTO);
    EXPECT_EQ(b.kind, 2u);
  }
  ExpectTiling(clip.loop);
  const auto& seg = ItemOf<tQKFADESEGMENT>(clip.loop.segments, 3);
  EXPECT_EQ(seg.effectiveStart, seg.sourceStart);
  EXPECT_EQ(seg.shift, 0);
  EXPECT_EQ(seg.plan->itemCount, 0);
}

// The boundary pass over given candidates at 1000 Hz (min gap 51, merge distance 4 frames), four
// beats of 1000 frames, grid 2 (a step of 250).
TEST(LoopAutoreg, BoundaryPassOverCandidates) {
  const tQKLOOPCANDIDATE ph{0, 0};
  const struct {
    const char* what;
    INT frames, sensitivity;
    std::vector<tQKLOOPCANDIDATE> cands;
    std::vector<tQKLOOPBOUNDARY> kept;
    std::vector<Seg> segments;
  } cases[] = {
      // Sensitivity 0: candidates only snap to the grid, every grid point is cut.
      {"off", 1000, 0, {ph, {300, 5}, {600, 5}}, {}, {{0, 250, 0}, {250, 250, 0}, {500, 250, 0}, {750, 250, 0}}},
      // 270 is weak but the grid point 250 lies within the gap: it takes the grid point's place;
      // 600 and 900 pass the threshold; the grid points 500 and 750 stay, farther than the gap.
      {"threshold",
       1000,
       10,
       {ph, {270, 1.0f}, {600, 3.0f}, {900, 3.0f}},
       {},
       {{0, 270, 0}, {270, 230, 0}, {500, 100, 0}, {600, 150, 0}, {750, 150, 0}, {900, 100, 0}}},
      // Kept boundaries: 500 merges with the first position 498 of the boundary at 400, 750 with the
      // one at 752; the boundary passed over at 100 joins its neighbours' regions.
      {"kept",
       1000,
       0,
       {ph},
       {{100, 0, 2, 100, QKLOOP_BOUNDARY_SKIPPED},
        {752, 0, 2, 752, QKLOOP_BOUNDARY_KEPT},
        {400, 0, 2, 498, QKLOOP_BOUNDARY_KEPT},
        {600, 0, 2, 600, QKLOOP_BOUNDARY_AUTO}},
       {{0, 250, 0}, {250, 150, 0}, {400, 352, 0}, {752, 248, 0}}},
      // 1005 frames: a step of 251; the grid point 1004 lies fewer than 20 frames before the end.
      {"tail", 1005, 0, {ph}, {}, {{0, 251, 0}, {251, 251, 0}, {502, 251, 0}, {753, 252, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestClip clip(1000, 1, 16, DWORD(c.frames));
    clip.loop.stretch.detectLevel = c.sensitivity;
    clip.loop.stretch.subdivision = 2;
    clip.Candidates() = ListOf<tQKLOOPCANDIDATE>({});
    for (const auto& x : c.cands) QkList_InsertList(clip.Candidates(), -1, &x, 1);
    clip.Boundaries() = ListOf<tQKLOOPBOUNDARY>({});
    for (const auto& x : c.kept) QkList_InsertList(clip.Boundaries(), -1, &x, 1);
    ASSERT_EQ(autoreg_CreateFadeSegments(&clip.loop, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(Segments(clip.loop), c.segments);
    // The detector did not run again: the candidates are the ones given.
    EXPECT_EQ(clip.Candidates()->itemCount, INT(c.cands.size()));
    // A second pass re-cuts the same way: automatic boundaries are replaced, kept ones stay.
    ASSERT_EQ(autoreg_CreateFadeSegments(&clip.loop, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(Segments(clip.loop), c.segments);
    // Rebuilding all drops the kept boundaries too.
    ASSERT_EQ(autoreg_CreateFadeSegments(&clip.loop, 1, nullptr, nullptr), S_OK);
    for (INT i = 0; i < clip.Boundaries()->itemCount; ++i)
      EXPECT_EQ(ItemOf<tQKLOOPBOUNDARY>(clip.Boundaries(), i).origin, QKLOOP_BOUNDARY_AUTO);
    ExpectTiling(clip.loop);
  }
}

// A kept boundary past the end gives a negative region: the cut fails after the regions before
// it, and loop_CreateFadeSegments retries once with a fresh analysis, which drops it.
TEST(LoopAutoreg, FailedCutIsRetriedFromScratch) {
  TestClip clip(1000, 1, 16, 1000);
  clip.loop.stretch.subdivision = 2;
  clip.Candidates() = ListOf<tQKLOOPCANDIDATE>({{0, 0}});
  clip.Boundaries() = ListOf<tQKLOOPBOUNDARY>({{1500, 0, 2, 1500, QKLOOP_BOUNDARY_KEPT}});
  EXPECT_EQ(autoreg_CreateFadeSegments(&clip.loop, 0, nullptr, nullptr), E_FAIL);
  EXPECT_EQ(Segments(clip.loop).size(), 4u);  // 0, 250, 500, 750; the last region runs to 1500

  EXPECT_EQ(loop_CreateFadeSegments(&clip.loop, nullptr, nullptr), S_OK);
  ASSERT_NE(clip.Candidates(), nullptr);  // made anew by the detector
  EXPECT_EQ(clip.Boundaries()->itemCount, 4);
  ExpectTiling(clip.loop);

  // Version 2 without a beat unit fails both times; the kept transients are dropped in between.
  clip.loop.beatsPerBar = 0;
  clip.Transients() = ListOf<tQKLOOPTRANSIENT>({{10, 1.0f, 0}});
  EXPECT_EQ(loop_CreateFadeSegments2(&clip.loop, nullptr, nullptr), E_FAIL);
  ASSERT_NE(clip.Transients(), nullptr);
  EXPECT_EQ(clip.Transients()->itemCount, 0);  // the second run starts from an empty list
}

HRESULT CancelAfter(void* context, float progress) {
  EXPECT_GE(progress, 0.0f);
  EXPECT_LE(progress, 1.0f);
  int& left = *static_cast<int*>(context);
  return --left < 0 ? QK_E_CANCELLED : S_OK;
}

// Onsets of a click track: every candidate lies within 25 ms of a click and every click has one;
// the two channels of a stereo clip give one candidate per click, and 8-bit samples the same
// candidates as 16-bit ones. A cancelled run keeps the candidates found before and still cuts.
TEST(LoopAutoreg, OnsetsOfAClickTrack) {
  TempDir dir;
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    SF_INFO info;
    std::vector<BYTE> samples;
    const std::vector<LONGLONG> clicks = LoadClickTrack(dir, channels, samples, info);
    ASSERT_EQ(info.frames, 88200);
    TestClip clip(44100, WORD(channels), 16, 88200);
    clip.bytes = samples;
    clip.ptr = clip.bytes.data();
    ASSERT_EQ(autoreg_CreateFadeSegments(&clip.loop, 1, nullptr, nullptr), S_OK);
    const tQKLIST* c = clip.Candidates();
    ASSERT_EQ(c->itemCount, 1 + INT(clicks.size()));
    for (INT i = 1; i < c->itemCount; ++i) {
      const auto& cand = ItemOf<tQKLOOPCANDIDATE>(c, i);
      EXPECT_LE(std::llabs(cand.frame - clicks[size_t(i - 1)]), 1102) << cand.frame;
      EXPECT_GE(cand.value, 2.0f);
    }
    ExpectTiling(clip.loop);

    // The same track as signed 8-bit samples: the same onsets.
    TestClip narrow(44100, WORD(channels), 8, 88200);
    for (size_t i = 0; i < narrow.bytes.size(); ++i) {
      SHORT v;
      std::memcpy(&v, samples.data() + 2 * i, 2);
      narrow.bytes[i] = BYTE(static_cast<signed char>(v >> 8));
    }
    ASSERT_EQ(autoreg_CreateFadeSegments(&narrow.loop, 1, nullptr, nullptr), S_OK);
    ASSERT_EQ(narrow.Candidates()->itemCount, c->itemCount);
    for (INT i = 1; i < c->itemCount; ++i)
      EXPECT_LE(std::abs(ItemOf<tQKLOOPCANDIDATE>(narrow.Candidates(), i).frame - ItemOf<tQKLOOPCANDIDATE>(c, i).frame),
                64);

    int left = 20;  // a quarter of the windows: the first click only
    loop_Free(&clip.loop);
    ASSERT_EQ(autoreg_CreateFadeSegments(&clip.loop, 1, CancelAfter, &left), S_OK);
    EXPECT_EQ(clip.Candidates()->itemCount, 2);  // the placeholder and the first click
    ExpectTiling(clip.loop);
  }
}

}  // namespace
