// Fade-segment render plans, the segment renderer and the piece dispatchers.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio/loops/qkloopplan.h"

namespace {

constexpr float kPlanUnset = -99.0f;

// A loop of F frames of float (or 16-bit) samples with one segment [start, start + S).
struct PlanFixture {
  tQKLOOP loop{};
  std::vector<float> data;
  std::vector<SHORT> data16;
  void* dataPtr = nullptr;
  tQKLIST* segments = nullptr;

  PlanFixture(DWORD F, WORD channels, DWORD rate = 44100, bool int16 = false) {
    loop.wfx.wFormatTag = int16 ? 1 : 3;
    loop.wfx.nChannels = channels;
    loop.wfx.nSamplesPerSec = rate;
    loop.wfx.wBitsPerSample = int16 ? 16 : 32;
    loop.wfx.nBlockAlign = WORD(channels * (int16 ? 2 : 4));
    data.resize(size_t(F) * channels);
    data16.resize(size_t(F) * channels);
    for (size_t i = 0; i < data.size(); ++i) {
      data[i] = float(std::sin(0.01 * double(i)) * 0.5 + (i % channels) * 0.25);
      data16[i] = SHORT(data[i] * 16384);
    }
    dataPtr = int16 ? static_cast<void*>(data16.data()) : static_cast<void*>(data.data());
    loop.data = &dataPtr;
    loop.dataBytes = F * loop.wfx.nBlockAlign;
    EXPECT_EQ(QkList_CreateExZ(&segments, sizeof(tQKFADESEGMENT), 4, 4, QKLOOP_LIST_OPTIONS), S_OK);
    loop.segments = segments;
  }
  ~PlanFixture() { loop_DestroyFadeSegments(&loop); }
  tQKFADESEGMENT* Add(DWORD start, DWORD S) {
    tQKFADESEGMENT s{};
    s.owner = &loop;
    s.index = DWORD(segments->itemCount);
    s.sourceStart = start;
    s.sourceLength = S;
    s.effectiveStart = start;
    EXPECT_EQ(QkList_InsertList(segments, -1, &s, 1), S_OK);
    return Seg(segments->itemCount - 1);
  }
  tQKFADESEGMENT* Seg(INT i) {
    return reinterpret_cast<tQKFADESEGMENT*>(segments->items + SIZE_T(i) * segments->itemSize);
  }
  // Source sample c of frame i (modulo the loop), in the float scale.
  double Src(int64_t i, int c) const {
    const DWORD F = qk::loops::LoopFrames(&loop);
    const size_t k = size_t(((i % F) + F) % F) * loop.wfx.nChannels + c;
    return loop.wfx.wBitsPerSample == 16 ? data16[k] / 32768.0 : data[k];
  }
};

struct Piece {
  DWORD kind, start, length, posA, posB, length2, phase;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> Pieces(const tQKFADESEGMENT* seg) {
  std::vector<Piece> v;
  for (INT i = 0; i < seg->plan->itemCount; ++i) {
    const auto* p = reinterpret_cast<const tQKRENDERPIECE*>(seg->plan->items + SIZE_T(i) * seg->plan->itemSize);
    EXPECT_EQ(p->index, DWORD(i));
    EXPECT_EQ(p->segment, seg);
    v.push_back({p->kind, p->start, p->length, p->posA, p->posB, p->length2, p->phase});
  }
  return v;
}

std::string Show(const std::vector<Piece>& v) {
  std::string s;
  for (const Piece& p : v)
    s += "{" + std::to_string(p.kind) + "," + std::to_string(p.start) + "," + std::to_string(p.length) + "," +
         std::to_string(p.posA) + "," + std::to_string(p.posB) + "," + std::to_string(p.length2) + "," +
         std::to_string(p.phase) + "} ";
  return s;
}

TEST(LoopPlan, PlanTable) {
  constexpr DWORD P = QKLOOP_PIECE_PLAIN, X = QKLOOP_PIECE_CROSSFADE, O = QKLOOP_PIECE_FADEOUT,
                  I = QKLOOP_PIECE_FADEIN, Z = QKLOOP_PIECE_SILENCE, R = QKLOOP_PIECE_RESAMPLED;
  const DWORD b = 100;
  struct Case {
    DWORD method, S, T, start, F;
    std::vector<Piece> want;
  } cases[] = {
      {1, 1000, 1000, b, 4000, {{P, 0, 1000, b, 0, 1000, 0}}},
      {1, 1000, 1004, b, 4000, {{R, 0, 1004, b, 0, 1004, 0}}},
      {1, 1000, 1006, b, 4000,
       {{P, 0, 251, b, 0, 251, 0}, {X, 251, 503, b + 251, b + 245, 503, 0}, {P, 754, 252, b + 748, 0, 252, 0}}},
      {1, 1000, 1350, b, 4000,
       {{P, 0, 650, b, 0, 650, 0},
        {P, 650, 175, b + 650, 0, 175, 0},
        {X, 825, 175, b + 825, b + 475, 175, 0},
        {P, 1000, 350, b + 650, 0, 350, 0}}},
      {1, 1000, 900, b, 4000, {{P, 0, 300, b, 0, 300, 0}, {X, 300, 600, b + 300, b + 400, 600, 0}}},
      {1, 1000, 960, b, 4000, {{P, 0, 640, b, 0, 640, 0}, {X, 640, 320, b + 640, b + 680, 320, 0}}},
      // Double play with e > 512: the segment, a crossfade into a second copy, its last e frames.
      {1, 2000, 2600, 0, 4000,
       {{P, 0, 600, 0, 0, 600, 0}, {X, 600, 1400, 600, 0, 1400, 0}, {P, 2000, 600, 1400, 0, 600, 0}}},
      {2, 1000, 1500, 0, 4000, {{X, 0, 500, 0, 3500, 1500, 0}, {X, 500, 1000, 500, 0, 1500, 500}}},
      {2, 1000, 1200, 3500, 4000, {{X, 0, 500, 3500, 3300, 1200, 0}, {X, 500, 700, 0, 3800, 1200, 500}}},
      {2, 1000, 1200, 1000, 4000, {{X, 0, 1200, 1000, 800, 1200, 0}}},
      {3, 1000, 1300, b, 4000, {{R, 0, 1300, b, 0, 1300, 0}}},
      {3, 1000, 700, b, 4000, {{R, 0, 700, b, 0, 700, 0}}},
      {4, 1000, 1200, b, 4000,
       {{P, 0, 824, b, 0, 824, 0}, {O, 824, 88, b + 824, 0, 88, 0}, {Z, 912, 200, 0, 0, 200, 0},
        {I, 1112, 88, b + 912, 0, 88, 0}}},
      {4, 150, 200, 0, 4000, {{X, 0, 50, 0, 3950, 200, 0}, {X, 50, 150, 50, 0, 200, 50}}},
      {5, 1000, 800, b, 4000, {{X, 0, 800, b, b + 200, 800, 0}}},
      // Any other method lengthens by repeating the tail; a shorter target is shortened.
      {0, 1000, 1350, b, 4000,
       {{P, 0, 650, b, 0, 650, 0},
        {P, 650, 175, b + 650, 0, 175, 0},
        {X, 825, 175, b + 825, b + 475, 175, 0},
        {P, 1000, 350, b + 650, 0, 350, 0}}},
      {9, 1000, 900, b, 4000, {{P, 0, 300, b, 0, 300, 0}, {X, 300, 600, b + 300, b + 400, 600, 0}}},
      // A segment without frames leaves its target silent.
      {1, 0, 500, b, 4000, {{Z, 0, 500, 0, 0, 500, 0}}},
  };
  for (const Case& c : cases) {
    PlanFixture fx(c.F, 2);
    tQKFADESEGMENT* seg = fx.Add(c.start, c.S);
    ASSERT_EQ(loop_PlanFadeSegment(seg, c.T, 0, c.method), S_OK);
    EXPECT_EQ(seg->planned, 1u);
    EXPECT_EQ(seg->planMethod, c.method);
    const auto got = Pieces(seg);
    EXPECT_EQ(got, c.want) << "method " << c.method << " S " << c.S << " T " << c.T << ": " << Show(got);
    // Every plan covers its target without gaps.
    DWORD at = 0;
    for (const Piece& p : got) {
      EXPECT_EQ(p.start, at);
      at += p.length;
    }
    EXPECT_EQ(at, c.T);
  }
}

TEST(LoopPlan, HoldEndsOnTheSegmentsEndAndLongTargetsStayBounded) {
  PlanFixture fx(8000, 2);
  tQKFADESEGMENT* seg = fx.Add(1000, 2000);
  seg->holdLength = 1500;  // endMark 0: the segment's end
  ASSERT_EQ(loop_PlanFadeSegment(seg, 3000, 0, 5), S_OK);
  const std::vector<Piece> want{{1, 0, 476, 1000, 0, 476, 0},
                                {2, 476, 1024, 1476, 3000 - 1500 - 1024, 1024, 0},
                                {1, 1500, 1500, 1500, 0, 1500, 0}};
  EXPECT_EQ(Pieces(seg), want) << Show(Pieces(seg));
  // A hold longer than the target is cut to it.
  seg->holdLength = 5000;
  ASSERT_EQ(loop_PlanFadeSegment(seg, 2800, 0, 5), S_OK);
  DWORD at = 0;
  for (const Piece& p : Pieces(seg)) at += p.length;
  EXPECT_EQ(at, 2800u);
  // A target far longer than the segment: the tail search ends at once, the pieces tile it.
  ASSERT_EQ(loop_PlanFadeSegment(seg, 2000 * 300, 0, 1), S_OK);
  at = 0;
  for (const Piece& p : Pieces(seg)) {
    EXPECT_EQ(p.start, at);
    at += p.length;
  }
  EXPECT_EQ(at, 2000u * 300);
  // A two-frame segment over a long target: the plan stops at its cap, and a render of the target
  // still fills every frame (the plain tail covers the rest).
  tQKFADESEGMENT* tiny = fx.Add(10, 3);
  const DWORD T = 400000;
  ASSERT_EQ(loop_PlanFadeSegment(tiny, T, 0, 1), S_OK);
  EXPECT_EQ(tiny->plan->itemCount, 65536);
  std::vector<float> out(2 * size_t(T), kPlanUnset);
  ASSERT_EQ(loop_RenderFadeSegment(out.data(), tiny, nullptr, 0, INT(T), T, 0, 0, 2, 0, 1, 0, 0, 0, 1, 1), S_OK);
  for (float v : out) ASSERT_NE(v, kPlanUnset);
  EXPECT_EQ(loop_PlanFadeSegment(nullptr, 10, 0, 1), E_POINTER);
}

// Output of a whole render of the target and `extra` frames past it, or of the same render in
// pieces of random length (seed not 0).
std::vector<float> Render(tQKFADESEGMENT* seg, DWORD T, DWORD method, DWORD channels, DWORD extra, unsigned seed,
                          float gain = 1.0f) {
  std::vector<float> out(size_t(T + extra) * channels, kPlanUnset);
  std::mt19937 rng(seed);
  INT from = 0;
  while (DWORD(from) < T + extra) {
    // Random pieces inside the target; the frames past it in one call, as the renderer's tail
    // always starts at the segment's end.
    INT n = seed && DWORD(from) < T ? std::min<INT>(INT(rng() % 700) + 1, INT(T) - from) : INT(T + extra) - from;
    EXPECT_EQ(loop_RenderFadeSegment(out.data(), seg, nullptr, from, n, T, 0, from, channels, 0, gain, 0, 0, 0,
                                     method, 1),
              S_OK);
    from += n;
  }
  return out;
}

TEST(LoopPlan, RenderReproducesSourceAndSplitRendersEqualOneRender) {
  for (bool int16 : {false, true}) {
    PlanFixture fx(6000, 2, 44100, int16);
    tQKFADESEGMENT* seg = fx.Add(500, 2000);
    // T = S with gain 1: the source frames themselves.
    auto out = Render(seg, 2000, 1, 2, 0, 0);
    for (DWORD i = 0; i < 2000; ++i)
      for (int c = 0; c < 2; ++c) ASSERT_NEAR(out[2 * i + c], fx.Src(500 + i, c), 1e-7) << i;
    // Each plan kind rendered in random pieces equals the one-call render: spans that start
    // inside a piece carry the offset and the fade position.
    const struct {
      DWORD method, T;
    } plans[] = {{1, 1500}, {1, 2300}, {1, 3100}, {2, 2600}, {3, 2500}, {4, 2600}, {1, 2008}};
    for (auto p : plans) {
      const auto one = Render(seg, p.T, p.method, 2, 16, 0, 0.5f);
      const auto split = Render(seg, p.T, p.method, 2, 16, 7 + p.T, 0.5f);
      for (size_t i = 0; i < one.size(); ++i) ASSERT_NEAR(one[i], split[i], 1e-6) << p.method << "/" << p.T << " " << i;
      // The 16 frames past the target play the material after the segment's end, at the gain.
      for (DWORD i = 0; i < 16; ++i)
        ASSERT_NEAR(one[2 * (p.T + i)], 0.5 * fx.Src(2500 + i, 0), 1e-6) << p.method << "/" << p.T;
    }
  }
}

TEST(LoopPlan, MonoSourceFeedsBothChannelsAndMonoOutputSkipsFades) {
  PlanFixture fx(6000, 1);
  tQKFADESEGMENT* seg = fx.Add(0, 2000);
  for (DWORD method : {1u, 4u}) {
    const auto out = Render(seg, 2400, method, 2, 0, 0);
    for (DWORD i = 0; i < 2400; ++i) ASSERT_EQ(out[2 * i], out[2 * i + 1]) << i;
  }
  // Gate plan into one-float-per-frame output, add mode: only the plain piece is mixed.
  std::vector<float> mono(2400, 1.0f);
  ASSERT_EQ(loop_RenderFadeSegment(mono.data(), seg, nullptr, 0, 2400, 2400, 0, 0, 1, 0, 1.0f, 0, 0, 0, 4, 0), S_OK);
  const DWORD h = 2000 - 2 * 88;
  for (DWORD i = 0; i < h; ++i) ASSERT_NEAR(mono[i], 1.0 + fx.Src(i, 0), 1e-6);
  for (DWORD i = h; i < 2400; ++i) ASSERT_EQ(mono[i], 1.0f) << i;
}

TEST(LoopPlan, DispatchersPickKernelsAndPlaceFrames) {
  PlanFixture fx(100, 2);
  const tQKGAINSEGMENT g{0, 2.0f, 0, 2.0f, 0};
  // Piece frames 10..14 go to output frames 3..7; the read positions move along.
  std::vector<float> out(20, kPlanUnset);
  EXPECT_EQ(loop_MixPiecePlain(out.data(), fx.dataPtr, 3, 2, 100, 95, 10, 5, 0, 5, &fx.loop.wfx, 0, &g, nullptr, 1),
            S_OK);
  for (int i = 0; i < 10; ++i) {
    const bool in = i >= 3 && i < 8;
    for (int c = 0; c < 2; ++c)
      if (in)
        EXPECT_NEAR(out[2 * i + c], 2 * fx.Src(95 + 10 + (i - 3), c), 1e-6) << i;
      else
        EXPECT_EQ(out[2 * i + c], kPlanUnset) << i;
  }
  // Crossfade: A fades out, B fades in, at the fade position of the piece's first frame.
  std::vector<float> x(8, kPlanUnset);
  loop_MixPieceCrossfade(x.data(), fx.dataPtr, 0, 2, 100, 10, 60, 2, 4, 6, 10, &fx.loop.wfx, 0, nullptr, nullptr, 1);
  for (int j = 0; j < 4; ++j) {
    const double xx = 6 + j, L = 10;
    const double want = fx.Src(12 + j, 0) * (1 - (xx / L) * (xx / L)) + fx.Src(62 + j, 0) * (1 - ((L - xx) / L) * ((L - xx) / L));
    EXPECT_NEAR(x[2 * j], want, 1e-6) << j;
  }
  // Fades and the resampled piece render only into stereo output.
  std::vector<float> one(8, kPlanUnset);
  EXPECT_EQ(loop_MixPieceFadeOut(one.data(), fx.dataPtr, 0, 1, 100, 0, 0, 8, 0, 8, &fx.loop.wfx, 0, nullptr, nullptr, 1), S_OK);
  EXPECT_EQ(loop_MixPieceFadeIn(one.data(), fx.dataPtr, 0, 4, 100, 0, 0, 8, 0, 8, &fx.loop.wfx, 0, nullptr, nullptr, 1), S_OK);
  EXPECT_EQ(loop_MixPieceResampled(one.data(), fx.dataPtr, 0, 1, 100, 0, 0, 8, 0, 8, 4, &fx.loop.wfx, 0, nullptr,
                                   nullptr, 1),
            S_OK);
  for (float v : one) EXPECT_EQ(v, kPlanUnset);
  // A signed 8-bit clip reads bytes (never floats past its data).
  std::vector<signed char> bytes{-128, 64, 0, 127};
  WAVEFORMATEX w8{1, 1, 8000, 8000, 1, 8, 0};
  std::vector<float> o8(4, kPlanUnset);
  loop_MixPiecePlain(o8.data(), bytes.data(), 0, 1, 4, 0, 0, 4, 0, 4, &w8, 0, nullptr, nullptr, 1);
  EXPECT_EQ(o8, (std::vector<float>{-1.0f, 0.5f, 0.0f, 127 / 128.0f}));
}

TEST(LoopPlan, RendererRefusesWhatItCannotRead) {
  PlanFixture fx(100, 2);
  tQKFADESEGMENT* seg = fx.Add(0, 100);
  std::vector<float> out(200, kPlanUnset);
  EXPECT_EQ(loop_RenderFadeSegment(nullptr, seg, nullptr, 0, 10, 100, 0, 0, 2, 0, 1, 0, 0, 0, 1, 1), E_POINTER);
  EXPECT_EQ(loop_RenderFadeSegment(out.data(), nullptr, nullptr, 0, 10, 100, 0, 0, 2, 0, 1, 0, 0, 0, 1, 1), E_POINTER);
  // 24-bit frames are narrower than the float frames the kernels would read.
  fx.loop.wfx.wBitsPerSample = 24;
  fx.loop.wfx.nBlockAlign = 6;
  EXPECT_EQ(loop_RenderFadeSegment(out.data(), seg, nullptr, 0, 10, 100, 0, 0, 2, 0, 1, 0, 0, 0, 1, 1), E_INVALIDARG);
  fx.loop.wfx.wBitsPerSample = 32;
  fx.loop.wfx.nBlockAlign = 8;
  void* none = nullptr;
  fx.loop.data = &none;
  EXPECT_EQ(loop_RenderFadeSegment(out.data(), seg, nullptr, 0, 10, 100, 0, 0, 2, 0, 1, 0, 0, 0, 1, 1), E_POINTER);
  for (float v : out) EXPECT_EQ(v, kPlanUnset);
}

}  // namespace
