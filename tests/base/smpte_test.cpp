#include <gtest/gtest.h>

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
    _smpteval v{2, 9, 9, 9, 9};
    const LONGLONG nano = (c.frame * 1001000 + 2) / 3;
    QKSMPTE_NanoToSMPTE(nano, &v);
    EXPECT_EQ(v.hours, c.h) << c.frame;
    EXPECT_EQ(v.minutes, c.m) << c.frame;
    EXPECT_EQ(v.seconds, c.s) << c.frame;
    EXPECT_EQ(v.frames, c.f) << c.frame;
  }
  // Frame numbers 0 and 1 of a dropped minute count as frame 2.
  _smpteval v{2, 0, 1, 0, 0};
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
    _smpteval v{c.format, 0, 0, 0, 0};
    QKSMPTE_NanoToSMPTE(15000000, &v);
    EXPECT_EQ(v.seconds, 1u) << c.format;
    EXPECT_EQ(v.frames, c.frames) << c.format;
    const LONGLONG back = QKSMPTE_SMPTEToNanos(&v);
    EXPECT_LE(back, 15000000) << c.format;
    _smpteval w{c.format, 0, 0, 0, 0};
    QKSMPTE_NanoToSMPTE(back, &w);
    EXPECT_EQ(w.frames, v.frames) << c.format;
  }
  // 25 hours wrap to hour 1.
  _smpteval v{3, 0, 0, 0, 0};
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
      {u"1:2:3:4:5", 1, 1, 2, 3, 4, u':'},
      {u"", 1, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    _smpteval v{c.format, 7, 7, 7, 7};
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
