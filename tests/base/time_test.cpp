#include <gtest/gtest.h>

#include <string>

#include "base/qkformat.h"
#include "base/qklocale.h"
#include "base/qktime.h"
#include "test_text.h"

namespace {

std::string TimeU8(LPCWSTR s) { return s ? qktest::Utf16ToUtf8(std::u16string(s)) : std::string("(null)"); }

class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QkPlat_SetUserLocale(1033);
    qk::RefillInternationals();
  }
  void TearDown() override {
    QkPlat_SetUserLocale(0);
    qk::RefillInternationals();
  }
  static _qkposfmt Fmt(int code) {
    _qkposfmt f{};
    f.format = code;
    f.sampleRate = 44100;
    f.frameRate = 24.0;
    f.tempo = 120.0;
    f.beatUnit = 4;
    f.beatsPerMeasure = 4;
    f.ticksPerBeat = 960;
    return f;
  }
};

TEST_F(TimeTest, TextsAsTable) {
  const struct {
    int code;
    LONGLONG time;
    DWORD flags;
    const char* text;
  } cases[] = {
      {1, 37230500000LL, 0, "01:02:03.050"},
      {1, 37230500000LL, 1, "01:02:03"},
      {1, 25LL * 3600 * 10000000, 0, "01:00:00.000"},
      {1, -5000000, 0, "-00:00:00.500"},
      {0, 10000000, 0, "44,100"},
      {2, 19999999, 1, "1"},
      {2, 15000000, 0, "1.500"},
      {3, 15000000, 0, "00:00:01.12"},
      {4, 15000000, 1, "36"},
      {5, 0, 0, "1.1.000"},
      {5, 5000000, 0, "1.2.000"},
      {5, 5000000, 2, "0.1.000"},
      {5, 5000000, 1, "1.2"},
      {13, 5000000, 0, "0.1.000"},
      {6, 10000000, 0, "00:00:00:29"},  // 29.97 non-drop: one second is frame 29
      {7, 10000000, 0, "00:00:01:00"},
      {8, 600600000, 0, "00:01:00;02"},
      {9, 10000000, 0, "00:00:01:00"},
      {10, 10000000, 0, "00:00:01:00"},
      {18, 10000000, 0, "00:00:00:23"},
      {11, 1234567, 0, "1,234,567"},
      {12, 1234567, 0, "123,457"},
      {12, 15, 0, "2"},                               // half a microsecond rounds up
      {12, INT64_MAX, 0, "922,337,203,685,477,581"},  // rounded without overflowing
      {12, INT64_MIN, 0, "-922,337,203,685,477,581"},
      {14, 10000000, 0, "2.000"},
      {15, 10000000, 0, "0+24"},
      {16, 10000000, 0, "1+8"},
      {17, 15000000, 0, "00:00:01:38"},
      {17, 15000000, 1, "00:00:01"},
      {19, 37250000000LL, 0, "1:02:05"},
      {19, 1250000000, 0, "2:05"},
      {19, 7250000000LL, 0, "12:05"},
      {42, 77, 0, "77"},
  };
  for (const auto& c : cases) {
    _qkposfmt f = Fmt(c.code);
    WCHAR buf[64];
    const int n = QkNanoTimeToTextEx(buf, &f, c.time, c.flags);
    EXPECT_EQ(TimeU8(buf), c.text) << c.code << " " << c.time;
    EXPECT_EQ(n, (int)strlen(c.text)) << c.code;
    WCHAR small[64];
    EXPECT_EQ(QkNanoTimeToTextExN(small, 64, &f, c.time, c.flags), n) << c.code;
    EXPECT_EQ(TimeU8(small), c.text);
  }
  // The SMPTE codes differ only in their frame separator.
  _qkposfmt f = Fmt(8);
  WCHAR buf[64];
  QkNanoTimeToText(buf, &f, 0, FALSE);
  EXPECT_EQ(TimeU8(buf), "00:00:00;00");
  // Origin subtracted, and the bounded form cuts (the "-" counts).
  f = Fmt(11);
  f.origin = 1000;
  QkNanoTimeToText(buf, &f, 1500, FALSE);
  EXPECT_EQ(TimeU8(buf), "500");
  EXPECT_EQ(QkNanoTimeToTextN(buf, 3, &f, 0, FALSE), 2);
  EXPECT_EQ(TimeU8(buf), "-1");
  QkNanoTimeToTextFormat(buf, &f, 1500, u"<$I64d>", 2);
  EXPECT_EQ(TimeU8(buf), "<1,500>");
  // A time that passes the 64-bit range once the origin is taken off ends at the range's end.
  QkNanoTimeToText(buf, &f, INT64_MIN, FALSE);
  EXPECT_EQ(TimeU8(buf), "-9,223,372,036,854,775,807");
  f.origin = -1000;
  QkNanoTimeToText(buf, &f, INT64_MAX, FALSE);
  EXPECT_EQ(TimeU8(buf), "9,223,372,036,854,775,807");
}

// Time-code and field texts are composed without the general formatter where they can be; the
// text is the formatter's in any locale, for every field form, and a bounded text that does not
// fit is cut as the formatter cuts it.
TEST_F(TimeTest, FieldFormsAsTheFormatter) {
  const char16_t* forms[] = {u"%02u:%02u:%02u;%02u", u"%u$:%02u$:%02u$*%03u", u"$u$&:%u$&.%03u", u"[%u|%09u|$u|%u]",
                             u"%010u%u%u%u", u"%2u%u%u%u", u"$d%u%u%u"};
  const DWORD values[][4] = {{0, 0, 0, 0}, {1, 2, 3, 4}, {23, 59, 59, 29}, {123456, 7, 1000000, 99}};
  for (LANGID lang : {1033, 1031}) {
    QkPlat_SetUserLocale(lang);
    qk::RefillInternationals();
    for (const char16_t* form : forms) {
      for (const auto& v : values) {
        // The fields of format 18 (24 frames a second, no drop) of a time that yields v.
        _qkposfmt f = Fmt(0);
        WCHAR want[128], got[128];
        f.format = 18;
        _smpteval e{6, v[0] % 24, v[1] % 60, v[2] % 60, v[3] % 24, 0};
        const LONGLONG t = QkHMSFToNanoTime(&e, 0);
        _smpteval back{6, 0, 0, 0, 0, 0};
        QkNanoTimeToHMSF(t, &back, 0);
        QkPrintF(want, form, back.hours, back.minutes, back.seconds, back.frames);
        const int n = QkNanoTimeToTextFormat(got, &f, t, form, 0);
        EXPECT_EQ(TimeU8(got), TimeU8(want)) << TimeU8(form);
        EXPECT_EQ(n, (int)qkwcslen(want));
        for (UINT size = 1; size <= 24; ++size) {
          WCHAR cut[128], cutWant[128];
          QkCchPrintF(cutWant, size, nullptr, form, back.hours, back.minutes, back.seconds, back.frames);
          QkNanoTimeToTextFormatN(cut, size, &f, t, form, 0);
          EXPECT_EQ(TimeU8(cut), TimeU8(cutWant)) << TimeU8(form) << " size " << size;
        }
      }
    }
  }
}

TEST_F(TimeTest, ParsersAsTable) {
  const struct {
    int code;
    const char16_t* text;
    DWORD flags;
    LONGLONG time;
  } cases[] = {
      {1, u"1:02:03.5", 0, 37235000000LL},
      {1, u"-0:0:1", 1, -10000000},
      {0, u"44,100", 0, 10000000},
      {2, u"1.5", 0, 15000000},
      {3, u"00:00:01:12", 0, 15000000},
      {4, u"36", 0, 15000000},
      {5, u"2.1.480", 0, 22500000},
      {5, u"1.0.480", 2, 22500000},
      {13, u"1.0.480", 0, 22500000},
      {8, u"00:01:00;02", 0, 600600000},
      {7, u"00:00:01:00", 0, 10000000},
      {11, u"-1,234", 0, -1234},
      {12, u"5", 0, 50},
      {15, u"0+24", 0, 10000000},
      {16, u"1+8", 0, 10000000},
      {17, u"00:00:01:75", 0, 20000000},  // CD frames are not carried
      {14, u"3", 0, 0},
      {19, u"3", 0, 0},
      {11, u"", 0, 0},
      // Times past the 64-bit range saturate (hours of 2^31 times 10,000; a maximal time plus the
      // origin, which Fmt sets to 0 here and below).
      {1, u"2147483647:0:0.0", 0, INT64_MAX},
      {1, u"-2147483647:0:0.0", 0, -INT64_MAX},
      {11, u"9223372036854775807", 0, INT64_MAX},
  };
  for (const auto& c : cases) {
    _qkposfmt f = Fmt(c.code);
    EXPECT_EQ(QkTextToNanoTimeToken2(c.text, &f, 0, 0, 0, c.flags, nullptr), c.time) << c.code << " " << TimeU8(c.text);
  }
  _qkposfmt late = Fmt(11);
  late.origin = 1000;
  EXPECT_EQ(QkTextToNanoTimeToken2(u"9223372036854775807", &late, 0, 0, 0, 0, nullptr), INT64_MAX);
  EXPECT_EQ(QkTextToNanoTimeToken2(u"", &late, INT64_MAX, 0, 0, 0, nullptr), INT64_MAX);
  late.origin = INT64_MIN;
  EXPECT_EQ(QkTextToNanoTimeToken2(u"-9223372036854775807", &late, 0, 0, 0, 0, nullptr), INT64_MIN);
  const struct {
    const char16_t* text;
    LONGLONG ms;
  } ms[] = {{u"1:02:03.5", 3723500}, {u"12.25", 12250}, {u"5", 5000}, {u" 5", 500}, {u"1.2345", 1234}, {u"12:", 12000}};
  for (const auto& c : ms) EXPECT_EQ(QkTextToTimeToken(c.text, nullptr, FALSE, nullptr), c.ms) << TimeU8(c.text);

  _qkposfmt f = Fmt(11);
  const struct {
    const char16_t* text;
    LONGLONG time;
  } limits[] = {{u"abc", 7}, {u"250", 100}, {u"-5", 0}, {u"", 7}, {u"0", 0}};
  for (const auto& c : limits) EXPECT_EQ(QkTextToNanoTimeTokenEx(c.text, &f, FALSE, 7, 0, 100, nullptr), c.time);
  f.origin = 1000;
  LPWSTR end = nullptr;
  LPCWSTR t = u" 12 units";
  EXPECT_EQ(QkTextToNanoTimeToken(t, &f, FALSE, &end), 1012);
  EXPECT_EQ(end, t + 3);
}

TEST_F(TimeTest, Ticks) {
  _qkposfmt f = Fmt(5);
  WCHAR buf[64];
  const struct {
    LONGLONG ticks;
    BOOL oneBased, shortForm;
    DWORD divisor;
    const char* text;
  } cases[] = {{-1, 1, 0, 1, "-1.4.959"}, {0, 1, 0, 1, "1.1.000"}, {3840 + 960 + 5, 0, 0, 1, "1.1.005"},
               {960, 1, 1, 1, "1.2"},     {480, 0, 0, 10, "0.0.048"}};
  for (const auto& c : cases) {
    EXPECT_EQ(QkTicksToText(buf, &f, c.ticks, c.oneBased, c.shortForm, c.divisor), (int)strlen(c.text));
    EXPECT_EQ(TimeU8(buf), c.text);
  }
  // The smallest count: beat and tick from the exact offset within its measure (no overflow on
  // the way; the measure itself is shown as a 32-bit number).
  const int n = QkTicksToText(buf, &f, INT64_MIN, 1, 0, 1);
  ASSERT_GE(n, 6);
  EXPECT_EQ(TimeU8(buf + n - 6), ".2.832");
  LONGLONG beats = 0, ticks = 0, measures = 0;
  EXPECT_EQ(QkTextToBeatsTicks(u"-2.480", &f, 1, &beats, &ticks), 2400);
  EXPECT_EQ(beats, 2);
  EXPECT_EQ(QkTextToMeasuresBeatsTicks(u"2.2.10", &f, 1, 2, &measures, &beats, &ticks), 3840 + 960 + 20);
  EXPECT_EQ(measures, 1);
  EXPECT_EQ(ticks, 20);
  EXPECT_EQ(QkTextToTicks(u"-1.1.0", &f, 1, 1), -3840);
  QkNanoTimeToMeasures(22500000, &f, &measures, &beats, &ticks);
  EXPECT_EQ(measures, 1);
  EXPECT_EQ(beats, 0);
  EXPECT_EQ(ticks, 480);
  // Zero counts give empty texts, never a division fault.
  _qkposfmt zero{};
  EXPECT_EQ(QkTicksToText(buf, &zero, 5, 1, 0, 1), 0);
  zero.format = 4;
  EXPECT_EQ(QkTextToNanoTimeToken(u"12", &zero, FALSE, nullptr), 0);
}

TEST_F(TimeTest, Hmsf) {
  _smpteval v{0, 0, 0, 0, 0, 0};
  EXPECT_EQ(QkNanoTimeToHMSF(15000000, &v, 24.0), 12u);
  EXPECT_EQ(QkHMSFToNanoTime(&v, 24.0), 15000000);
  v = {0, 1, 2, 3, 4, 0};
  EXPECT_EQ(QkHMSFToNanoTime(&v, 25.0), 37231600000LL);
  v = {3, 0, 0, 1, 0, 0};
  EXPECT_EQ(QkHMSFToNanoTime(&v, 0), 10000000);
}

}  // namespace
