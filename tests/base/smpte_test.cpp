#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/timecode.h>
}

#include "base/qksmpte.h"
#include "base/qktime.h"

namespace {

TEST(Smpte, DropFrameNumbering) {
  struct Case {
    LONGLONG frame;
    DWORD h, m, s, f;
  } cases[] = {
      {0, 0, 0, 0, 0},        {1799, 0, 0, 59, 29},  {1800, 0, 1, 0, 2},
      {17981, 0, 9, 59, 29},  {17982, 0, 10, 0, 0},  {17983, 0, 10, 0, 1},
      {2589407, 23, 59, 59, 29}, {2589408, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    _smpteval v{2, 9, 9, 9, 9, 0};
    const LONGLONG nano = (c.frame * 1001000 + 2) / 3;
    QKSMPTE_NanoToSMPTE(nano, &v);
    EXPECT_EQ(v.hours, c.h) << c.frame;
    EXPECT_EQ(v.minutes, c.m) << c.frame;
    EXPECT_EQ(v.seconds, c.s) << c.frame;
    EXPECT_EQ(v.frames, c.f) << c.frame;
  }
  // Frame numbers 0 and 1 of a dropped minute count as frame 2.
  _smpteval v{2, 0, 1, 0, 0, 0};
  EXPECT_EQ(QKSMPTE_SMPTEToFrameCount(&v), 1800);
  v.format = 9;
  EXPECT_EQ(QKSMPTE_SMPTEToNanos(&v), 0);
}

TEST(Smpte, NonDropFormats) {
  // One second and a half at each format: frame counts and the way back.
  struct Case {
    DWORD format;
    DWORD frames;
  } cases[] = {{1, 15}, {3, 12}, {4, 12}, {5, 14}, {6, 11}};
  for (const Case& c : cases) {
    _smpteval v{c.format, 0, 0, 0, 0, 0};
    QKSMPTE_NanoToSMPTE(15000000, &v);
    EXPECT_EQ(v.seconds, 1u) << c.format;
    EXPECT_EQ(v.frames, c.frames) << c.format;
    const LONGLONG back = QKSMPTE_SMPTEToNanos(&v);
    EXPECT_LE(back, 15000000) << c.format;
    _smpteval w{c.format, 0, 0, 0, 0, 0};
    QKSMPTE_NanoToSMPTE(back, &w);
    EXPECT_EQ(w.frames, v.frames) << c.format;
  }
  // 25 hours wrap to hour 1.
  _smpteval v{3, 0, 0, 0, 0, 0};
  QKSMPTE_NanoToSMPTE(25LL * 3600 * 10000000, &v);
  EXPECT_EQ(v.hours, 1u);
}

TEST(Smpte, Text) {
  struct Case {
    const char16_t* text;
    DWORD format, h, m, s, f;
    WCHAR stop;
  } cases[] = {
      {u"01:02:03:04", 1, 1, 2, 3, 4, 0},
      {u"01:02:03;29", 2, 1, 2, 3, 29, 0},
      {u"12:", 3, 0, 0, 12, 0, 0},
      {u"1234", 3, 0, 0, 13, 9, 0},  // 34 frames at 25 carry into the seconds
      {u"10203", 4, 0, 1, 2, 3, 0},
      {u"5", 1, 0, 0, 0, 5, 0},
      {u"25:00:00:00", 1, 1, 0, 0, 0, 0},
      {u"00:59:59:30", 1, 1, 0, 0, 0, 0},
      {u"1:2:3:4:5", 1, 1, 2, 3, 4, u' '},  // the separator after the fourth field
      {u"10:", 1, 0, 0, 10, 0, 0},
      {u"123", 1, 0, 0, 1, 23, 0},
      {u"95", 3, 0, 0, 3, 20, 0},
      {u"1:2:3:4", 1, 1, 2, 3, 4, 0},
      {u"1234567", 1, 1, 23, 47, 7, 0},  // 67 frames carry two seconds
      {u"x 12 ; ", 1, 0, 0, 12, 0, 0},
      {u"", 1, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    _smpteval v{c.format, 7, 7, 7, 7, 0};
    EXPECT_EQ(QKSMPTE_TextToSMPTE(c.text, &v), c.stop);
    EXPECT_EQ(v.format, c.format);
    EXPECT_EQ(v.hours, c.h);
    EXPECT_EQ(v.minutes, c.m);
    EXPECT_EQ(v.seconds, c.s);
    EXPECT_EQ(v.frames, c.f);
  }
}

}  // namespace

namespace {

// Every frame of a day at 29.97 drop frame gives the reference library's time code, and the
// time code read back names the same frame.
TEST(Smpte, DropFrameDayMatchesReference) {
  AVTimecode tc;
  ASSERT_EQ(av_timecode_init(&tc, AVRational{30000, 1001}, AV_TIMECODE_FLAG_DROPFRAME | AV_TIMECODE_FLAG_24HOURSMAX,
                             0, nullptr),
            0);
  char ref[AV_TIMECODE_STR_SIZE];
  char16_t ours[16];
  _qkposfmt fmt{};
  fmt.format = 8;  // SMPTE 29.97 drop frame
  int mismatches = 0;
  for (LONGLONG frame = 0; frame < 2589408 && mismatches < 5; ++frame) {
    const LONGLONG nano = (frame * 1001000 + 2) / 3;  // first 100-ns unit of the frame
    QkNanoTimeToTextN(ours, 16, &fmt, nano, FALSE);
    av_timecode_make_string(&tc, ref, (int)frame);
    bool same = std::strlen(ref) == 11 && ours[11] == 0;
    for (int i = 0; same && i < 11; ++i) same = ref[i] == (char)ours[i];
    const LONGLONG backNano = QkTextToNanoTimeToken(ours, &fmt, FALSE, nullptr);
    if (!same || backNano != nano) {
      ++mismatches;
      ADD_FAILURE() << "frame " << frame << " reference " << ref << " nano " << nano << " back " << backNano;
    }
  }
}

}  // namespace

namespace {

struct SmpteHmsf {
  DWORD h, m, s, f;
};

// Hours to frames of the reference library's binary time code (SMPTE 12M bit layout).
SmpteHmsf SmpteFromBinary(uint32_t tc) {
  auto bcd = [](uint32_t tens, uint32_t units) { return tens * 10 + units; };
  return {bcd((tc >> 4) & 3, tc & 15), bcd((tc >> 12) & 7, (tc >> 8) & 15), bcd((tc >> 20) & 7, (tc >> 16) & 15),
          bcd((tc >> 28) & 3, (tc >> 24) & 15)};
}

bool SameCode(const _smpteval& v, const SmpteHmsf& r) {
  return v.hours == r.h && v.minutes == r.m && v.seconds == r.s && v.frames == r.f;
}

// Every frame of a day at 29.97 drop frame, 30, 25 and 24: the frame count gives the reference
// library's time code, the time code counts back to the frame, and one step forward from the
// previous frame (back from the next) lands on it.
TEST(SmpteArithmetic, EveryFrameOfADayMatchesTheReference) {
  struct Rate {
    DWORD format;
    AVRational rate;
    int flags;
  } rates[] = {{2, {30000, 1001}, AV_TIMECODE_FLAG_DROPFRAME},
               {1, {30, 1}, 0},
               {3, {25, 1}, 0},
               {4, {24, 1}, 0},
               {6, {24000, 1001}, 0},
               {5, {30000, 1001}, 0}};
  for (const Rate& r : rates) {
    AVTimecode tc;
    ASSERT_EQ(av_timecode_init(&tc, r.rate, r.flags | AV_TIMECODE_FLAG_24HOURSMAX, 0, nullptr), 0);
    const DWORD day = QkSmpteFramesPerDay(r.format);
    int bad = 0;
    _smpteval previous{r.format, 0, 0, 0, 0, 0};
    QKSMPTE_FrameCountToSMPTE(&previous, day - 1);
    for (DWORD n = 0; n <= day && bad < 5; ++n) {
      _smpteval v{r.format, 9, 9, 9, 9, 77};
      QKSMPTE_FrameCountToSMPTE(&v, n);
      const SmpteHmsf ref = SmpteFromBinary(av_timecode_get_smpte_from_framenum(&tc, (int)(n % day)));
      _smpteval up = previous;
      QKSMPTE_IncrementByFrame(&up);
      _smpteval down = v;
      QKSMPTE_DeccrementByFrame(&down, 0);
      if (!SameCode(v, ref) || v.extra != 77 || QKSMPTE_SMPTEToFrameCount(&v) != n % day ||
          QKSMPTE_SMPTECompare(&up, &v) != 0 || QKSMPTE_SMPTECompare(&down, &previous) != 0) {
        ++bad;
        ADD_FAILURE() << "format " << r.format << " frame " << n << ": " << v.hours << ":" << v.minutes << ":"
                      << v.seconds << ":" << v.frames << " reference " << ref.h << ":" << ref.m << ":" << ref.s
                      << ":" << ref.f << " forward " << up.frames << " back " << down.frames;
      }
      previous = v;
    }
  }
}

TEST(SmpteArithmetic, DocumentedCases) {
  _smpteval v{2, 0, 0, 0, 0, 0};
  QKSMPTE_FrameCountToSMPTE(&v, 1800);
  EXPECT_TRUE(SameCode(v, {0, 1, 0, 2}));
  QKSMPTE_FrameCountToSMPTE(&v, 17982);
  EXPECT_TRUE(SameCode(v, {0, 10, 0, 0}));
  _smpteval a{2, 0, 1, 0, 0, 0}, b{2, 0, 1, 0, 2, 0};
  EXPECT_EQ(QKSMPTE_SMPTEToFrameCount(&a), 1800u);
  EXPECT_EQ(QKSMPTE_SMPTEToFrameCount(&b), 1800u);

  _smpteval second{1, 0, 0, 1, 0, 0};
  EXPECT_EQ(QKSMPTE_SMPTEToNanos(&second), 10000000);
  second.format = 5;
  EXPECT_EQ(QKSMPTE_SMPTEToNanos(&second), 10010000);

  _smpteval zero{1, 0, 0, 0, 0, 0}, one{1, 0, 0, 0, 1, 0};
  QKSMPTE_SubtractSMPTE(&zero, &one);
  EXPECT_TRUE(SameCode(zero, {23, 59, 59, 29}));
  _smpteval df{2, 0, 0, 59, 29, 0};
  QKSMPTE_IncrementByFrame(&df);
  EXPECT_TRUE(SameCode(df, {0, 1, 0, 2}));
  _smpteval end{1, 23, 59, 59, 29, 0};
  QKSMPTE_IncrementByFrame(&end);
  EXPECT_TRUE(SameCode(end, {0, 0, 0, 0}));
  _smpteval x{1, 1, 2, 3, 4, 0}, y{3, 1, 2, 3, 4, 0};
  EXPECT_EQ(QKSMPTE_SMPTECompare(&x, &y), 0);
  y.frames = 5;
  EXPECT_EQ(QKSMPTE_SMPTECompare(&x, &y), -1);
  EXPECT_EQ(QKSMPTE_SMPTECompare(&y, &x), 1);
}

// Wraps, negative times, rates and formats out of range, and the arithmetic across midnight.
TEST(SmpteArithmetic, OutOfRangeInputs) {
  struct Nano {
    DWORD format;
    LONGLONG nano;
    SmpteHmsf expect;
  } nanos[] = {
      {1, -1000, {23, 59, 59, 29}},          // just before midnight of the day before
      {2, -1000, {23, 59, 59, 29}},
      {3, -400000, {23, 59, 59, 24}},        // one frame back at 25
      {1, 864000000000LL, {0, 0, 0, 0}},     // 24 hours
      {4, 25LL * 36000000000LL, {1, 0, 0, 0}},
      {1, INT64_MAX, {0, 0, 0, 0}},          // filled within the day, whatever it is
  };
  for (const Nano& c : nanos) {
    _smpteval v{c.format, 0, 0, 0, 0, 0};
    QKSMPTE_NanoToSMPTE(c.nano, &v);
    EXPECT_LE(v.hours, 23u) << c.nano;
    if (c.nano != INT64_MAX) {
      EXPECT_TRUE(SameCode(v, c.expect)) << c.format << " " << c.nano;
    }
  }
  _smpteval unknown{9, 1, 2, 3, 4, 0};
  EXPECT_EQ(QKSMPTE_SMPTEToFrameCount(&unknown), 0u);
  EXPECT_EQ(QKSMPTE_SMPTEToNanos(&unknown), 0);
  _smpteval like{9, 0, 0, 1, 15, 0};
  EXPECT_EQ(QKSMPTE_SmpteLikeToNanos(30.0, &like), 15000000);
  EXPECT_EQ(QKSMPTE_SmpteLikeToNanos(0.0, &like), 0);
  EXPECT_EQ(QKSMPTE_SmpteLikeToNanos(-25.0, &like), 0);
  EXPECT_EQ(QKSMPTE_SmpteLikeToNanos(std::nan(""), &like), 0);

  // One frame back from midnight, and from the first label of a dropped minute.
  struct Back {
    DWORD format;
    SmpteHmsf from, expect;
  } backs[] = {
      {1, {0, 0, 0, 0}, {23, 59, 59, 29}}, {2, {0, 0, 0, 0}, {23, 59, 59, 29}},
      {5, {0, 0, 0, 0}, {23, 59, 59, 29}}, {3, {0, 0, 0, 0}, {23, 59, 59, 24}},
      {2, {0, 1, 0, 2}, {0, 0, 59, 29}},   {2, {0, 1, 0, 0}, {0, 0, 59, 29}},
      {5, {0, 1, 0, 2}, {0, 1, 0, 1}},     {2, {0, 10, 0, 0}, {0, 9, 59, 29}},
      {6, {5, 0, 0, 0}, {4, 59, 59, 23}},
  };
  for (const Back& c : backs) {
    _smpteval v{c.format, c.from.h, c.from.m, c.from.s, c.from.f, 0};
    QKSMPTE_DeccrementByFrame(&v, 0);
    EXPECT_TRUE(SameCode(v, c.expect)) << c.format << " " << v.hours << ":" << v.minutes << ":" << v.seconds << ":"
                                   << v.frames;
  }
  // Fields beyond their range step back into it.
  _smpteval big{1, 99, 99, 99, 99, 0};
  QKSMPTE_IncrementByFrame(&big);
  EXPECT_LE(big.hours, 99u);
  EXPECT_LE(big.frames, 29u);

  _smpteval a{3, 23, 59, 59, 20, 0}, b{3, 0, 0, 0, 10, 0};
  QKSMPTE_AddSMPTE(&a, &b);
  EXPECT_TRUE(SameCode(a, {0, 0, 0, 5}));
  QKSMPTE_SubtractSMPTE(&a, &b);
  EXPECT_TRUE(SameCode(a, {23, 59, 59, 20}));
  _smpteval c{2, 0, 0, 0, 0, 0}, tenSeconds{2, 0, 0, 10, 0, 0};
  QKSMPTE_SubtractSMPTE(&c, &tenSeconds);
  EXPECT_TRUE(SameCode(c, {23, 59, 50, 0}));
  QKSMPTE_AddSMPTE(nullptr, &b);
  QKSMPTE_SubtractSMPTE(&a, nullptr);
  QKSMPTE_IncrementByFrame(nullptr);
  QKSMPTE_DeccrementByFrame(nullptr, 0);
  EXPECT_EQ(QKSMPTE_TextToSMPTE(u"1", nullptr), 0);
}

}  // namespace
