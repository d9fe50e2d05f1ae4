// Stretch and beat-map information: validation, copies, export to version 1 and grooves.
#include <gtest/gtest.h>

#include <vector>

#include "audio/loops/qkloop.h"

namespace {

// Exercises the stretch and beat-map blocks of a loop: validation against the clip length, copies,
// conversion of version 2 to version 1 and extraction of a groove. The clip's frame count is
// dataBytes divided by nBlockAlign, so the tests set those fields and need no samples. Lists come
// from NewList and belong to the block they are stored in, whose loop_Free function releases them
// and clears the pointers. Export reads v2's markers with the loop's length, beats and rate, and
// writes into v1's lists.
tQKLIST* NewList(SIZE_T itemSize) {
  tQKLIST* l = nullptr;
  EXPECT_EQ(QkList_CreateExZ(&l, itemSize, 4, 16, QKLOOP_LIST_OPTIONS), S_OK);
  return l;
}

template <class T>
T& At(tQKLIST* l, int i) {
  return reinterpret_cast<T*>(l->items)[i];
}

void AddMarker1(tQKLOOPSTRETCH& s, LONGLONG frame) {
  // The frame is stored a second time as an unsigned 32-bit value, so -4 appears there as
  // 0xFFFFFFFC.
  tQKLOOPBOUNDARY m{frame, 0, 2, DWORD(frame), 0};
  ASSERT_EQ(QkList_InsertList(s.markers, -1, &m, 1), S_OK);
}

void AddStretchMarker(tQKLOOPSTRETCH2& s, LONGLONG frame, DWORD kind = 1, LONGLONG gridFrame = 0,
                      LONGLONG gridShift = 0, float value = 0) {
  tQKLOOPSTRETCHMARKER m{};
  m.frame = frame;
  m.kind = kind;
  m.gridFrame = gridFrame;
  m.gridShift = gridShift;
  m.value = value;
  ASSERT_EQ(QkList_InsertList(s.stretchMarkers, -1, &m, 1), S_OK);
}

TEST(LoopStretch, ValidateVersion1ClampsAndDropsWhatLiesBeyondTheEnd) {
  struct Case { INT method, want; } cases[] = {{0, 1}, {7, 4}, {-5, 1}, {3, 3}};
  for (auto c : cases) {
    tQKLOOPSTRETCH s{};
    s.method = c.method;
    EXPECT_EQ(loop_ValidateStretchInfo(&s, 100), S_OK);
    EXPECT_EQ(s.method, c.want);
  }
  tQKLOOPSTRETCH s{};
  s.transients = NewList(sizeof(tQKLOOPCANDIDATE));
  s.markers = NewList(sizeof(tQKLOOPBOUNDARY));
  tQKLOOPCANDIDATE t[2] = {{-3, 0.f}, {50, 0.f}};
  QkList_InsertList(s.transients, -1, t, 2);
  for (LONGLONG f : {-4LL, 99LL, 100LL, 10LL, 150LL}) AddMarker1(s, f);
  loop_ValidateStretchInfo(&s, 100);
  ASSERT_NE(s.transients, nullptr);  // negative frames stay
  EXPECT_EQ(s.transients->itemCount, 2);
  // Markers are judged one by one and the survivors keep their insertion order, unsorted. With a
  // length of 100 the last valid frame is 99, so 100 and 150 go.
  ASSERT_EQ(s.markers->itemCount, 3);
  EXPECT_EQ(At<tQKLOOPBOUNDARY>(s.markers, 0).frame, -4);
  EXPECT_EQ(At<tQKLOOPBOUNDARY>(s.markers, 1).frame, 99);
  EXPECT_EQ(At<tQKLOOPBOUNDARY>(s.markers, 2).frame, 10);
  // One transient at or past the end discards the whole list, including the two entries that
  // passed before.
  tQKLOOPCANDIDATE atEnd{100, 0.f};
  QkList_InsertList(s.transients, -1, &atEnd, 1);
  loop_ValidateStretchInfo(&s, 100);
  EXPECT_EQ(s.transients, nullptr);
  loop_FreeStretchInfo(&s);
  EXPECT_EQ(s.markers, nullptr);
}

TEST(LoopStretch, ValidateVersion2ClampsAlwaysAndTrimsListsUnlessKept) {
  tQKLOOPSTRETCH2 s{};
  s.method = -3;
  s.division1 = 12;
  s.division2 = -1;
  s.percentage = 250;
  s.hits = NewList(sizeof(tQKLOOPTRANSIENT));
  s.stretchMarkers = NewList(sizeof(tQKLOOPSTRETCHMARKER));
  tQKLOOPTRANSIENT hits[2] = {{5, 0, 0}, {500, 0, 0}};
  QkList_InsertList(s.hits, -1, hits, 2);
  for (LONGLONG f : {-2LL, 99LL, 100LL}) AddStretchMarker(s, f);
  // A nonzero last argument leaves the lists alone, although 500 and 100 lie outside the clip. The
  // plain fields are clamped regardless: divisions to the range 0 to 11, the percentage to at most
  // 100.
  loop_ValidateStretchInfo2(&s, 100, 1);
  EXPECT_EQ(s.method, 1);
  EXPECT_EQ(s.division1, 11);
  EXPECT_EQ(s.division2, 0);
  EXPECT_EQ(s.percentage, 100u);
  ASSERT_NE(s.hits, nullptr);
  EXPECT_EQ(s.hits->itemCount, 2);
  EXPECT_EQ(s.stretchMarkers->itemCount, 3);

  loop_ValidateStretchInfo2(&s, 100, 0);
  EXPECT_EQ(s.hits, nullptr);
  ASSERT_EQ(s.stretchMarkers->itemCount, 2);  // the negative one stays
  EXPECT_EQ(At<tQKLOOPSTRETCHMARKER>(s.stretchMarkers, 0).frame, -2);

  // A negative transient costs version 2 its whole list, while version 1 keeps one at -3. The
  // stretch marker at -2 survived the same call above.
  s.hits = NewList(sizeof(tQKLOOPTRANSIENT));
  tQKLOOPTRANSIENT negative{-1, 0, 0};
  QkList_InsertList(s.hits, -1, &negative, 1);
  loop_ValidateStretchInfo2(&s, 100, 0);
  EXPECT_EQ(s.hits, nullptr);
  loop_FreeStretchInfo2(&s);
}

TEST(LoopStretch, CopiesOwnTheirListsAndFreeReleasesThem) {
  tQKLOOPSTRETCH a{};
  a.method = 3;
  a.carried2 = 77;
  a.transients = NewList(sizeof(tQKLOOPCANDIDATE));
  a.markers = NewList(sizeof(tQKLOOPBOUNDARY));
  tQKLOOPCANDIDATE t{12, 0.5f};
  QkList_InsertList(a.transients, -1, &t, 1);
  AddMarker1(a, 40);
  tQKLOOPSTRETCH b{};
  ASSERT_EQ(loop_CopyStretchInfo(&b, &a), S_OK);
  EXPECT_EQ(b.method, 3);
  EXPECT_EQ(b.carried2, 77u);
  ASSERT_NE(b.transients, a.transients);
  EXPECT_EQ(At<tQKLOOPCANDIDATE>(b.transients, 0).frame, 12);
  EXPECT_EQ(At<tQKLOOPBOUNDARY>(b.markers, 0).frame, 40);
  // Releasing both sides works because the copy has its own lists; shared pointers would be
  // destroyed twice.
  loop_FreeStretchInfo(&a);
  loop_FreeStretchInfo(&b);

  tQKLOOPSTRETCH2 c{}, d{};
  c.percentage = 60;
  c.stretchMarkers = NewList(sizeof(tQKLOOPSTRETCHMARKER));
  AddStretchMarker(c, 9);
  d.hits = NewList(sizeof(tQKLOOPTRANSIENT));  // released by the copy
  ASSERT_EQ(loop_CopyStretchInfo2(&d, &c), S_OK);
  EXPECT_EQ(d.percentage, 60u);
  EXPECT_EQ(d.hits, nullptr);
  ASSERT_NE(d.stretchMarkers, c.stretchMarkers);
  EXPECT_EQ(At<tQKLOOPSTRETCHMARKER>(d.stretchMarkers, 0).frame, 9);
  loop_FreeStretchInfo2(&c);
  loop_FreeStretchInfo2(&d);

  tQKLOOPBEATMAP e{}, f{};
  e.tempo = 400000;
  e.entries = NewList(QKLOOP_BEATMAP_ENTRY_SIZE);
  BYTE entry[QKLOOP_BEATMAP_ENTRY_SIZE] = {1, 2, 3};
  QkList_InsertList(e.entries, -1, entry, 1);
  f.entries = NewList(QKLOOP_BEATMAP_ENTRY_SIZE);
  ASSERT_EQ(loop_CopyBeatmapInfo(&f, &e), S_OK);
  EXPECT_EQ(f.tempo, 400000u);
  ASSERT_NE(f.entries, e.entries);
  EXPECT_EQ(f.entries->itemCount, 1);
  EXPECT_EQ(f.entries->items[2], 3);
  EXPECT_EQ(loop_ValidateBeatmapInfo(&f), S_OK);
  loop_FreeBeatmapInfo(&e);
  loop_FreeBeatmapInfo(&f);
  EXPECT_EQ(f.entries, nullptr);
}

// The clip is 88200 frames at 44100 Hz, two seconds. The record is a zeroed value that did not go
// through loop_Create, so it has none of the defaults, and v1 starts without lists until the first
// export creates them.
struct ExportFixture : ::testing::Test {
  tQKLOOP loop{};
  tQKLOOPSTRETCH v1{};
  tQKLOOPSTRETCH2 v2{};
  void SetUp() override {
    loop.beats = 4;
    loop.wfx.nSamplesPerSec = 44100;
    loop.wfx.nBlockAlign = 4;
    loop.dataBytes = 88200 * 4;
  }
  void TearDown() override {
    loop_FreeStretchInfo(&v1);
    loop_FreeStretchInfo2(&v2);
  }
};

TEST_F(ExportFixture, MethodsMapAndAShortLoopGetsNoGrid) {
  // The four exports share one v1, and its transient list is added to instead of being reset,
  // which is why the count below is 4.
  for (INT m : {1, 2, 3, 4}) {
    v2.method = m;
    ASSERT_EQ(loop_ExportStretchInfo2(&loop, &v1, &v2), S_OK);
    EXPECT_EQ(v1.method, m == 4 ? 1 : m);
    EXPECT_EQ(v1.detectLevel, 0);
    EXPECT_EQ(v1.subdivision, 0);
  }
  // 4 beats over 88200 frames: one cell, so step = F and no grid point lies below F.
  EXPECT_EQ(v1.markers->itemCount, 0);
  EXPECT_EQ(v1.transients->itemCount, 4);  // one {0, 0.0} per export
  EXPECT_EQ(At<tQKLOOPCANDIDATE>(v1.transients, 0).frame, 0);
}

TEST_F(ExportFixture, GridFillsGapsAndAnEarlyFirstMarkerSnapsToZero) {
  // 64 beats at 1000 Hz over 1600 frames: 16 cells, step 100 (51 ms = 51 frames, tolerance 4).
  loop.beats = 64;
  loop.wfx.nSamplesPerSec = 1000;
  loop.dataBytes = 1600 * 4;
  v2.stretchMarkers = NewList(sizeof(tQKLOOPSTRETCHMARKER));
  // The marker at 3 is within the tolerance of 0 and moves there. 502 stands in for grid point
  // 500, two frames away, and 1000 for itself. The other points are laid at multiples of 100, not
  // measured from the last marker, so 600 follows 502.
  for (LONGLONG f : {3LL, 502LL, 1000LL}) AddStretchMarker(v2, f);
  ASSERT_EQ(loop_ExportStretchInfo2(&loop, &v1, &v2), S_OK);
  std::vector<LONGLONG> frames;
  std::vector<DWORD> origins;
  for (int i = 0; i < v1.markers->itemCount; ++i) {
    frames.push_back(At<tQKLOOPBOUNDARY>(v1.markers, i).frame);
    origins.push_back(At<tQKLOOPBOUNDARY>(v1.markers, i).origin);
  }
  std::vector<LONGLONG> want = {0, 100, 200, 300, 400, 502, 600, 700, 800, 900, 1000,
                                1100, 1200, 1300, 1400, 1500};
  EXPECT_EQ(frames, want);
  // Origin 0 marks an entry taken from a stretch marker, 1 an entry laid by the grid.
  EXPECT_EQ(origins[0], 0u);
  EXPECT_EQ(At<tQKLOOPBOUNDARY>(v1.markers, 0).frame32, 3u);  // frame32 keeps its value
  EXPECT_EQ(origins[1], 1u);
  EXPECT_EQ(origins[5], 0u);
}

// Rates far from a loop's: near 0 the grid's cells are a frame or two, which the export lays in
// one sweep (it took time growing with the square of their number); beyond days of cells it
// refuses; at a huge rate the cells stay 51 ms long.
TEST_F(ExportFixture, GridOfExtremeRatesIsLinearOrRefused) {
  loop.wfx.nSamplesPerSec = 1;
  loop.dataBytes = 1000000 * 4;
  loop.beats = 2000000;  // 500,000 cells of 2 frames
  v2.stretchMarkers = NewList(sizeof(tQKLOOPSTRETCHMARKER));
  ASSERT_EQ(loop_ExportStretchInfo2(&loop, &v1, &v2), S_OK);
  // Grid points lie strictly between 0 and 1000000: 2, 4 and so on up to 999998, which makes
  // 499999. Without an early marker, frame 0 gets no entry.
  ASSERT_EQ(v1.markers->itemCount, 499999);
  EXPECT_EQ(At<tQKLOOPBOUNDARY>(v1.markers, 0).frame, 2);
  EXPECT_EQ(At<tQKLOOPBOUNDARY>(v1.markers, 499998).frame, 999998);
  loop_FreeStretchInfo(&v1);
  loop.dataBytes = 0xFFFFFFFCu;
  // With four beats to a cell this asks for about 537 million cells over 1073741823 frames, and
  // the export refuses it.
  loop.beats = 0x7FFFFFFF;
  EXPECT_EQ(loop_ExportStretchInfo2(&loop, &v1, &v2), E_INVALIDARG);
  loop_FreeStretchInfo(&v1);
  // The same loop at the largest rate: cells of at least 51 ms, 2^28 frames each.
  loop.wfx.nSamplesPerSec = 0xFFFFFFFFu;
  // At this rate 51 ms are about 219 million frames, so four cells fit into the clip, with three
  // grid points between them.
  ASSERT_EQ(loop_ExportStretchInfo2(&loop, &v1, &v2), S_OK);
  EXPECT_EQ(v1.markers->itemCount, 3);
}

TEST(LoopStretch, GrooveLengthMarkersAndFailures) {
  tQKLOOP loop{};
  loop.beats = 8;
  loop.beatsPerBar = 4;
  loop.wfx.nBlockAlign = 4;
  loop.dataBytes = 4000;
  loop.stretch2.stretchMarkers = NewList(sizeof(tQKLOOPSTRETCHMARKER));
  // Kind 1 goes into the groove and kind 2 is left out. Grid position 480 and value 0.25 carry
  // over, the shift changes sign from 7 to -7, and the frame becomes 0.
  AddStretchMarker(loop.stretch2, 10, 1, 480, 7, 0.25f);
  AddStretchMarker(loop.stretch2, 20, 2, 960, 9, 0.5f);
  tQKLOOPGROOVE g{};
  ASSERT_EQ(loop_StretchToGroove(&g, &loop, 960), S_OK);
  EXPECT_EQ(g.length, 7680);
  ASSERT_EQ(g.markers->itemCount, 1);
  const auto& m = At<tQKLOOPSTRETCHMARKER>(g.markers, 0);
  EXPECT_EQ(m.gridFrame, 480);
  EXPECT_EQ(m.gridShift, -7);
  EXPECT_EQ(m.value, 0.25f);
  EXPECT_EQ(m.frame, 0);

  // A shallow copy: bad points at loop's marker list, so the list is released once, through loop,
  // at the end.
  tQKLOOP bad = loop;
  bad.beatsPerBar = 0;
  // A failed call still empties the marker list, but it neither destroys the list nor resets the
  // length, so g then mixes an old length with no markers. Callers have to check the result first.
  EXPECT_EQ(loop_StretchToGroove(&g, &bad, 960), E_FAIL);
  EXPECT_EQ(g.markers->itemCount, 0);  // emptied, length kept
  EXPECT_EQ(g.length, 7680);
  bad = loop;
  bad.wfx.nBlockAlign = 0;
  EXPECT_EQ(loop_StretchToGroove(&g, &bad, 960), E_FAIL);
  bad = loop;
  bad.dataBytes = 0;
  EXPECT_EQ(loop_StretchToGroove(&g, &bad, 960), E_FAIL);
  QkList_Destroy(g.markers);
  loop_FreeStretchInfo2(&loop.stretch2);
}

}  // namespace
