// Keyframes of video effect instances: the curves, the order of the keyframe list, finding
// keyframes with and without the effect's length, the states an effect gets for a time, and the
// keyframes' stream form with damaged records.
#include <cmath>

#include "vkey_fixture.h"

using namespace vkeytest;

namespace {

// Gives the record a fake effect as its keyframe target (the record holds its one reference).
vfxfake::Effect* GiveTarget(tQKVIDEOFILTERCACHE* record, double level = 0.0) {
  vfxfake::Script script;
  script.level = level;
  auto* fx = new vfxfake::Effect(script);
  fx->AddRef();
  record->keyTarget = fx;
  return fx;
}

double ValueAt(tQKVIDEOFILTERCACHE* record, LONGLONG t, LONGLONG length, HRESULT expect = S_OK) {
  IStream* s = StreamOf({});
  EXPECT_EQ(QkVideoKeyframe_GetValueAt(record, s, t, length), expect);
  LARGE_INTEGER zero = {};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  const double v = vfxfake::ReadLevel(s);
  s->Release();
  return v;
}

TEST(VideoKeyframeCurve, AmountsByType) {
  struct Row {
    DWORD type;
    LONGLONG t;
    double amount;
  };
  const Row rows[] = {
      // Halfway through a segment of 100.
      {0, 50, 0.5}, {1, 50, 0.0}, {2, 50, 0.25}, {3, 50, 0.75}, {4, 50, 0.5}, {5, 50, 0.5}, {6, 50, 0.5},
      // A quarter of the way, where the S-shaped curves part.
      {4, 25, 0.15625}, {5, 25, 0.4375}, {2, 25, 0.0625}, {3, 25, 0.4375}, {9, 25, 0.25},
      // Hold reaches 1 only at the end of the segment.
      {1, 99, 0.0}, {1, 100, 1.0}, {1, 150, 1.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "type " << r.type << " t " << r.t);
    EXPECT_DOUBLE_EQ(QkVideoKeyframe_Interpolation(r.t, 0, 100, r.type), r.amount);
  }
  EXPECT_DOUBLE_EQ(QkVideoKeyframe_Interpolation(1050, 1000, 200, 0), 0.25);  // from the segment's start
  EXPECT_EQ(QkVideoKeyframe_Interpolation(50, 0, 0, 0), 0.0);                 // an empty segment
}

TEST(VideoKeyframeList, InsertOrderReplaceAndInheritedType) {
  Record rec;
  INT index = 99;
  ASSERT_EQ(AddLevel(rec.get(), 100, 1.0, 0, 0, FALSE, &index), S_OK);
  EXPECT_EQ(index, 0);
  ASSERT_NE(rec->keyframes, nullptr);  // made on first insert
  ASSERT_EQ(AddLevel(rec.get(), 0, 2.0, 0, 0, FALSE, &index), S_OK);
  EXPECT_EQ(index, 0);
  // A second keyframe at a time already used goes after the first one.
  ASSERT_EQ(AddLevel(rec.get(), 100, 3.0, 0, 0, FALSE, &index), S_OK);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(TimesOf(rec.r), (std::vector<LONGLONG>{0, 100, 100}));
  EXPECT_EQ(LevelOf(KeyAt(rec.r, 1)), 1.0);
  EXPECT_EQ(LevelOf(KeyAt(rec.r, 2)), 3.0);

  // Replacing removes one keyframe of that time (the last) and adds the new one after the rest.
  ASSERT_EQ(AddLevel(rec.get(), 100, 4.0, 0, 0, TRUE, &index), S_OK);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(TimesOf(rec.r), (std::vector<LONGLONG>{0, 100, 100}));
  EXPECT_EQ(LevelOf(KeyAt(rec.r, 1)), 1.0);
  EXPECT_EQ(LevelOf(KeyAt(rec.r, 2)), 4.0);
  // Replacing at a new time only inserts.
  ASSERT_EQ(AddLevel(rec.get(), 50, 5.0, 0, 0x7, TRUE), S_OK);
  EXPECT_EQ(TimesOf(rec.r), (std::vector<LONGLONG>{0, 50, 100, 100}));
  const tQKVIDEOKEYFRAME& fresh = KeyAt(rec.r, 1);
  EXPECT_EQ(fresh.flags, 0x7u);
  EXPECT_EQ(fresh.value, 0.0f);
  EXPECT_EQ(fresh.reserved, 0);
  EXPECT_EQ(fresh.stateSize, sizeof(double));

  // Type 7 takes the type of the keyframe before, or the default type at the front.
  Record typed;
  QkVideoKeyframe_SetDefaultKeyframeType(3);
  ASSERT_EQ(AddLevel(typed.get(), 0, 0.0, QKKEYFRAME_PREVIOUS), S_OK);
  ASSERT_EQ(AddLevel(typed.get(), 100, 0.0, 5), S_OK);
  ASSERT_EQ(AddLevel(typed.get(), 150, 0.0, QKKEYFRAME_PREVIOUS), S_OK);
  ASSERT_EQ(AddLevel(typed.get(), 50, 0.0, QKKEYFRAME_PREVIOUS), S_OK);
  ASSERT_EQ(AddLevel(typed.get(), -10, 0.0, QKKEYFRAME_PREVIOUS), S_OK);
  QkVideoKeyframe_SetDefaultKeyframeType(0);
  EXPECT_EQ(TimesOf(typed.r), (std::vector<LONGLONG>{-10, 0, 50, 100, 150}));
  const DWORD types[] = {3, 3, 3, 5, 5};
  for (INT i = 0; i < 5; ++i) EXPECT_EQ(KeyAt(typed.r, i).type, types[i]) << i;

  // The state from a stream: all of it must be there, or nothing is inserted.
  Bytes state(8, 0xAB);
  IStream* src = StreamOf(state);
  ASSERT_EQ(QkVideoKeyframe_Insert(typed.get(), 7, 0, 0, src, nullptr, 8, &index, FALSE), S_OK);
  EXPECT_EQ(KeyAt(typed.r, index).stateSize, 8u);
  EXPECT_EQ(std::memcmp(GlobalLock(KeyAt(typed.r, index).state), state.data(), 8), 0);
  GlobalUnlock(KeyAt(typed.r, index).state);
  EXPECT_EQ(QkVideoKeyframe_Insert(typed.get(), 8, 0, 0, src, nullptr, 8, &index, FALSE), QK_E_FILEREAD);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(typed->keyframes->itemCount, 6);
  src->Release();
}

TEST(VideoKeyframeList, FindAndNeighbors) {
  Record rec;
  for (LONGLONG t : {-50, 40, 100, 100, 130}) ASSERT_EQ(AddLevel(rec.get(), t, double(t)), S_OK);
  struct Row {
    LONGLONG t, length;
    INT index;
  };
  const Row rows[] = {
      {40, -1, 1}, {40, 120, 1}, {77, 120, -1}, {-60, -1, -1}, {200, -1, -1},
      {100, -1, 3},   // of two keyframes at one time, the later one
      {0, -1, -1},    // without a length a keyframe before the start is just before it
      {0, 120, 0},    // with one it stands at the start (the first keyframe at or after 0 follows it)
      {0, 200, 0},
      {120, -1, -1},
      {120, 120, 4},  // the first keyframe after the end stands at the end
      {130, 120, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "t " << r.t << " length " << r.length);
    tQKVIDEOKEYFRAME kf = {};
    kf.time = 12345;
    EXPECT_EQ(QkVideoKeyframe_Find(rec.get(), &kf, r.t, r.length), r.index);
    if (r.index >= 0) {
      // The keyframe handed out is the one of the index.
      EXPECT_EQ(kf.time, KeyAt(rec.r, r.index).time);
      EXPECT_EQ(kf.state, KeyAt(rec.r, r.index).state);
    } else {
      EXPECT_EQ(kf.time, 12345);
    }
    EXPECT_EQ(QkVideoKeyframe_Find(rec.get(), nullptr, r.t, r.length), r.index);
  }
  // A lone keyframe before the start is not found at 0: nothing at or after 0 follows it.
  Record lone;
  ASSERT_EQ(AddLevel(lone.get(), -5, 0.0), S_OK);
  EXPECT_EQ(QkVideoKeyframe_Find(lone.get(), nullptr, 0, 100), -1);

  struct Near {
    LONGLONG t;
    INT previous, next;
  };
  for (const Near& n : {Near{70, 1, 2}, Near{-60, -1, 0}, Near{130, 4, -1}, Near{100, 3, 4}, Near{-50, 0, 1}}) {
    INT p = 9, x = 9;
    EXPECT_EQ(QkVideoKeyframe_FindNeighbors(rec.get(), &p, &x, n.t), S_OK);
    EXPECT_EQ(p, n.previous) << n.t;
    EXPECT_EQ(x, n.next) << n.t;
  }
  Record empty;
  INT p = 9, x = 9;
  EXPECT_EQ(QkVideoKeyframe_FindNeighbors(empty.get(), &p, &x, 0), S_OK);
  EXPECT_EQ(p, -1);
  EXPECT_EQ(x, -1);
  EXPECT_EQ(QkVideoKeyframe_Find(empty.get(), nullptr, 0, -1), -1);
}

// Keyframes at 0 (level 0, linear), 100 (level 10, type 2) and 200 (level 20).
void ThreeKeys(tQKVIDEOFILTERCACHE* record) {
  ASSERT_EQ(AddLevel(record, 0, 0.0, 0), S_OK);
  ASSERT_EQ(AddLevel(record, 100, 10.0, 2), S_OK);
  ASSERT_EQ(AddLevel(record, 200, 20.0, 0), S_OK);
}

TEST(VideoKeyframeState, ValueAtATime) {
  Record rec;
  vfxfake::Effect* fx = GiveTarget(rec.get(), 42.0);
  // Without keyframes the effect's current state.
  EXPECT_EQ(ValueAt(rec.get(), 50, -1), 42.0);
  ThreeKeys(rec.get());
  struct Row {
    LONGLONG t, length;
    double level;
  };
  const Row rows[] = {
      {50, -1, 5.0},                                   // linear segment
      {150, -1, 12.5},                                 // type 2 at half way: 0.25
      {100, -1, 10.0}, {-5, -1, 0.0}, {300, -1, 20.0},  // at, before and after the keyframes
      {150, 160, 10.0 + 10.0 * (50.0 / 60.0) * (50.0 / 60.0)},  // segment cut at the length
      {170, 160, 20.0},                                  // t clamped into the cut segment: amount 1
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "t " << r.t << " length " << r.length);
    EXPECT_NEAR(ValueAt(rec.get(), r.t, r.length), r.level, 1e-12);
  }

  // Held states: a keyframe's state as it is at and outside keyframes; segments still interpolate.
  rec->flags |= QKVFC_HOLDSTATE;
  vfxfake::TheLog().Clear();
  EXPECT_EQ(ValueAt(rec.get(), 100, -1), 10.0);
  EXPECT_EQ(ValueAt(rec.get(), 400, -1), 20.0);
  EXPECT_EQ(vfxfake::TheLog().interpolations, 0);
  EXPECT_EQ(ValueAt(rec.get(), 150, -1), 12.5);
  EXPECT_EQ(vfxfake::TheLog().interpolations, 1);

  // The effect takes the state: at time 0 whatever the time when states are held.
  QkVideoKeyframe_SetTransformParam(rec.get(), 150, -1);
  EXPECT_EQ(fx->level, 0.0);
  EXPECT_EQ(rec->paramTime, 0);
  rec->flags &= ~QKVFC_HOLDSTATE;
  QkVideoKeyframe_SetTransformParam(rec.get(), 150, -1);
  EXPECT_EQ(fx->level, 12.5);
  EXPECT_EQ(rec->paramTime, 150);

  // Without a keyframe target a segment can't be interpolated and nothing is loaded.
  Record bare;
  ThreeKeys(bare.get());
  ValueAt(bare.get(), 50, -1, E_NOINTERFACE);
  QkVideoKeyframe_SetTransformParam(bare.get(), 50, -1);
  EXPECT_EQ(bare->paramTime, 0);
  EXPECT_EQ(QkVideoKeyframe_InsertSmart(bare.get(), 50, -1), -1);
}

TEST(VideoKeyframeState, InsertSmartSavesTheStateAtTheTime) {
  Record rec;
  GiveTarget(rec.get());
  ThreeKeys(rec.get());
  const INT i = QkVideoKeyframe_InsertSmart(rec.get(), 150, -1);
  ASSERT_EQ(i, 2);
  EXPECT_EQ(KeyAt(rec.r, i).time, 150);
  EXPECT_EQ(KeyAt(rec.r, i).type, 2u);  // of the keyframe before
  EXPECT_EQ(LevelOf(KeyAt(rec.r, i)), 12.5);
  // Not where a keyframe is already (the end stands for the first keyframe after it).
  EXPECT_EQ(QkVideoKeyframe_InsertSmart(rec.get(), 100, -1), -1);
  EXPECT_EQ(QkVideoKeyframe_InsertSmart(rec.get(), 180, 180), -1);
  EXPECT_EQ(rec->keyframes->itemCount, 4);
}

TEST(VideoKeyframeState, ApplyGivesTwoStatesAndAnAmount) {
  Record rec;
  vfxfake::Effect* fx = GiveTarget(rec.get());
  vfxfake::Log& log = vfxfake::TheLog();
  log.Clear();
  // No keyframes: the effect is told nothing.
  EXPECT_EQ(QkVideoPlugin_ApplyKeyframes(fx, rec.get(), 50, 0, -1), S_OK);
  EXPECT_TRUE(log.active.empty() && log.amounts.empty());

  ThreeKeys(rec.get());
  struct Row {
    LONGLONG time, offset, length;
    double a, b, amount;
  };
  const Row rows[] = {
      {1050, 1000, -1, 0.0, 10.0, 0.5},    // the offset is taken off the time
      {150, 0, -1, 10.0, 20.0, 0.25},      // the earlier keyframe's curve
      {100, 0, -1, 10.0, 10.0, 0.0},       // at a keyframe: it twice
      {-1, 0, -1, 0.0, 0.0, 0.0},          // before the first
      {999, 0, -1, 20.0, 20.0, 0.0},       // after the last
      {150, 0, 160, 10.0, 20.0, (50.0 / 60.0) * (50.0 / 60.0)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "time " << r.time);
    log.Clear();
    EXPECT_EQ(QkVideoPlugin_ApplyKeyframes(fx, rec.get(), r.time, r.offset, r.length), S_OK);
    ASSERT_EQ(log.amounts.size(), 1u);
    EXPECT_EQ(log.active, std::vector<BOOL>{TRUE});
    EXPECT_EQ(log.statesA[0], r.a);
    EXPECT_EQ(log.statesB[0], r.b);
    EXPECT_NEAR(log.amounts[0], r.amount, 1e-12);
  }

  log.Clear();
  const double a = 3.0, b = 7.0;
  EXPECT_EQ(QkVideoPlugin_ApplyCookedKeyframes(fx, &a, sizeof a, &b, sizeof b, 0.3), S_OK);
  EXPECT_EQ(log.statesA, std::vector<double>{3.0});
  EXPECT_EQ(log.statesB, std::vector<double>{7.0});
  EXPECT_EQ(log.amounts, std::vector<double>{0.3});
  EXPECT_EQ(QkVideoPlugin_ApplyKeyframes(nullptr, rec.get(), 0, 0, -1), E_POINTER);
  EXPECT_EQ(QkVideoPlugin_ApplyCookedKeyframes(nullptr, &a, 8, &b, 8, 0.0), E_POINTER);
}

TEST(VideoKeyframeStream, GoldenHeaderAndRoundTrip) {
  Record rec;
  ASSERT_EQ(AddLevel(rec.get(), 0x0102030405060708LL, 1.5, 4, 0x7), S_OK);
  ASSERT_EQ(AddLevel(rec.get(), 0x0102030405060709LL, -2.0, 1, 0x20), S_OK);
  auto* kf = reinterpret_cast<tQKVIDEOKEYFRAME*>(rec->keyframes->items);
  kf[0].value = 0.75f;

  IStream* s = StreamOf({});
  ASSERT_EQ(QkVideoKeyframe_Persist(s, rec->keyframes, 0, 2), S_OK);
  const Bytes bytes = BytesOf(s);
  ASSERT_EQ(bytes.size(), 2 * (28 + 8u));
  const double level = 1.5;
  Bytes golden = {28, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1,  // header size, time
                  4, 0, 0, 0,                            // type
                  0, 0, 0x40, 0x3F,                      // value 0.75
                  1, 0, 0, 0,                            // flags 0x7 saved as 0x1
                  8, 0, 0, 0};                           // state size
  Put(golden, level);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 36), golden);
  EXPECT_EQ(At<DWORD>(bytes, 36 + 20), 0x20u);

  // Loading appends to the list; the flags come back as saved.
  tQKLIST* list = nullptr;
  ASSERT_EQ(qk::CreateKeyframeList(&list), S_OK);
  LARGE_INTEGER zero = {};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  ASSERT_EQ(QkVideoKeyframe_Load(list, s, 2), S_OK);
  ASSERT_EQ(list->itemCount, 2);
  auto* back = reinterpret_cast<tQKVIDEOKEYFRAME*>(list->items);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(back[i].time, kf[i].time);
    EXPECT_EQ(back[i].type, kf[i].type);
    EXPECT_EQ(back[i].value, kf[i].value);
    EXPECT_EQ(back[i].flags, kf[i].flags & ~0x6u);
    EXPECT_EQ(LevelOf(back[i]), LevelOf(kf[i]));
  }
  // A part of the list; nothing for a count of 0; a range outside the list is refused.
  IStream* part = StreamOf({});
  EXPECT_EQ(QkVideoKeyframe_Persist(part, rec->keyframes, 1, 1), S_OK);
  EXPECT_EQ(BytesOf(part), Bytes(bytes.begin() + 36, bytes.end()));
  EXPECT_EQ(QkVideoKeyframe_Persist(part, nullptr, 0, 0), S_OK);
  EXPECT_EQ(QkVideoKeyframe_Persist(part, rec->keyframes, 1, 2), E_INVALIDARG);
  EXPECT_EQ(BytesOf(part).size(), 36u);

  // A write that fails is the answer, also when later writes would go through.
  for (ULONG limit : {0u, 27u, 28u, 36u, 64u}) {
    LimitedStream limited(limit);
    EXPECT_EQ(QkVideoKeyframe_Persist(&limited, rec->keyframes, 0, 2), STG_E_MEDIUMFULL) << limit;
  }
  part->Release();
  s->Release();
  qk::DestroyKeyframeList(list);
}

TEST(VideoKeyframeStream, DamagedRecordsAreRefused) {
  auto header = [](DWORD size, LONGLONG time, DWORD stateSize) {
    Bytes b;
    Put(b, size);
    Put(b, time);
    Put<DWORD>(b, 2);
    Put<FLOAT>(b, 0.5f);
    Put<DWORD>(b, 0x10);
    Put(b, stateSize);
    b.resize(std::max<size_t>(size, 4), 0);
    if (size >= 28) std::memcpy(b.data() + 24, &stateSize, 4);
    return b;
  };
  Bytes good = header(28, 77, 3);
  good.insert(good.end(), {1, 2, 3});
  // A longer header: its extra bytes are passed over.
  Bytes longer = header(40, 78, 2);
  longer.insert(longer.end(), {9, 9});
  // A shorter header: the missing fields are 0 (no state).
  Bytes shorter = header(16, 79, 0);

  struct Row {
    const char* what;
    Bytes tail;
    HRESULT result;
    INT added;
  };
  Bytes truncatedState = header(28, 5, 100);
  truncatedState.insert(truncatedState.end(), {1, 2, 3});
  Bytes hugeState = header(28, 5, 0xFFFFFFF0u);
  Bytes tinyHeader = {3, 0, 0, 0};
  Bytes hugeHeader = {0, 0, 0, 0x10};
  const Row rows[] = {
      {"longer header", longer, S_OK, 1},
      {"shorter header", shorter, S_OK, 1},
      {"missing size", {28, 0}, QK_E_FILEREAD, 0},
      {"header cut", Bytes(good.begin(), good.begin() + 20), QK_E_FILEREAD, 0},
      {"size below 4", tinyHeader, QK_E_FILEREAD, 0},
      {"absurd header size", hugeHeader, QK_E_FILEREAD, 0},
      {"state cut", truncatedState, QK_E_FILEREAD, 0},
      {"state larger than the stream", hugeState, QK_E_FILEREAD, 0},
      {"nothing", {}, QK_E_FILEREAD, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Bytes all = good;
    all.insert(all.end(), r.tail.begin(), r.tail.end());
    IStream* s = StreamOf(all);
    tQKLIST* list = nullptr;
    ASSERT_EQ(qk::CreateKeyframeList(&list), S_OK);
    EXPECT_EQ(QkVideoKeyframe_Load(list, s, 2), r.result);
    // The good keyframe stays; a damaged one is not kept.
    ASSERT_EQ(list->itemCount, 1 + r.added);
    auto* kf = reinterpret_cast<tQKVIDEOKEYFRAME*>(list->items);
    EXPECT_EQ(kf[0].time, 77);
    EXPECT_EQ(kf[0].type, 2u);
    EXPECT_EQ(kf[0].flags, 0x10u);
    EXPECT_EQ(kf[0].stateSize, 3u);
    if (r.added) {
      EXPECT_EQ(kf[1].stateSize, r.tail == shorter ? 0u : 2u);
      EXPECT_EQ(kf[1].type, 2u);
      EXPECT_EQ(kf[1].flags, r.tail == shorter ? 0u : 0x10u);
      EXPECT_EQ(PositionOf(s), all.size());
    }
    qk::DestroyKeyframeList(list);
    s->Release();
  }
}

}  // namespace
