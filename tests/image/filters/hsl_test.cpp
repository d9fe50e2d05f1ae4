// HSL conversions against Python's colorsys, their edge cases and the extended-range pair, and the
// broadcast-legal tests with their corrections.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "uniform_real.h"
#include "image/filters/qkhsl.h"

namespace {

QKRGBA HslBgra(int r, int g, int b, int a) { return {BYTE(b), BYTE(g), BYTE(r), BYTE(a)}; }
QKDIBPIXEL HslPixel(float r, float g, float b, float a = 1.0f) {
  QKDIBPIXEL p;
  p.b = b, p.g = g, p.r = r, p.a = a;
  return p;
}

struct ColorsysRow {
  char kind;
  double v[6];
};

// The lines of hsl_reference.py; empty when python3 could not run it.
std::vector<ColorsysRow> RunColorsys() {
  const auto script = std::filesystem::path(__FILE__).parent_path() / "hsl_reference.py";
  std::vector<ColorsysRow> rows;
  FILE* f = popen(("/usr/bin/python3 -I -S '" + script.string() + "'").c_str(), "r");
  if (!f) return rows;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    ColorsysRow r{};
    if (std::sscanf(line, "%c %lf %lf %lf %lf %lf %lf", &r.kind, &r.v[0], &r.v[1], &r.v[2], &r.v[3], &r.v[4],
                    &r.v[5]) == 7)
      rows.push_back(r);
  }
  if (pclose(f) != 0) rows.clear();
  return rows;
}

TEST(HslConversion, AgreesWithColorsys) {
  const std::vector<ColorsysRow> rows = RunColorsys();
  ASSERT_EQ(rows.size(), 17u * 17 * 17 + 25 * 5 * 9) << "python3 runs hsl_reference.py";
  for (const ColorsysRow& row : rows) {
    if (row.kind == 'F') {
      const int r = int(row.v[0]), g = int(row.v[1]), b = int(row.v[2]);
      SCOPED_TRACE(testing::Message() << "rgb " << r << " " << g << " " << b);
      const QKRGBA in = HslBgra(r, g, b, 51);
      QKHSL hsl;
      QKRGBA_To_QKHSL(&hsl, &in);
      EXPECT_NEAR(std::fmod(hsl.hue, 1.0), row.v[3], 1e-12);
      EXPECT_NEAR(hsl.lightness, row.v[4], 1e-12);
      EXPECT_NEAR(hsl.saturation, row.v[5], 1e-12);
      EXPECT_NEAR(hsl.alpha, 0.2, 1e-12);
      // The float form sees the same colour in single precision.
      QKHSL hf;
      const QKRGBAFLOAT f = {b / 255.0f, g / 255.0f, r / 255.0f, 0.2f};
      QKRGBAFLOAT_To_QKHSL(&hf, &f);
      EXPECT_NEAR(std::fmod(hf.hue, 1.0), row.v[3], 1e-6);
      EXPECT_NEAR(hf.saturation, row.v[5], 1e-6);
      // And the way back lands within one step of every byte.
      QKRGBA back;
      QKHSL_To_QKRGBA(&back, &hsl);
      EXPECT_NEAR(back.r, r, 1);
      EXPECT_NEAR(back.g, g, 1);
      EXPECT_NEAR(back.b, b, 1);
      EXPECT_EQ(back.a, 51);
    } else {
      const QKHSL hsl = {row.v[0], row.v[1], row.v[2], 0.5};
      SCOPED_TRACE(testing::Message() << "hsl " << hsl.hue << " " << hsl.saturation << " " << hsl.lightness);
      QKRGBAFLOAT f;
      QKDIBPIXEL p;
      QKHSL_To_QKRGBAFLOAT(&f, &hsl);
      QKHSL_To_QKDIBPIXEL(&p, &hsl);
      EXPECT_NEAR(f.r, row.v[3], 1e-6);
      EXPECT_NEAR(f.g, row.v[4], 1e-6);
      EXPECT_NEAR(f.b, row.v[5], 1e-6);
      EXPECT_EQ(f.a, 0.5f);
      EXPECT_EQ(std::memcmp(&f, &p, sizeof f), 0);
    }
  }
}

TEST(HslConversion, NamedColours) {
  struct Case {
    QKRGBA in;
    double hue, saturation, lightness, alpha;
  } cases[] = {
      {HslBgra(255, 0, 0, 255), 1.0, 1.0, 0.5, 1.0},  // pure red comes out at the end of the turn
      {HslBgra(255, 25, 0, 255), 25.0 / 255 / 6, 1.0, 0.5, 1.0},
      {HslBgra(0, 0, 255, 0), 4.0 / 6, 1.0, 0.5, 0.0},
      {HslBgra(255, 255, 0, 255), 1.0 / 6, 1.0, 0.5, 1.0},
      {HslBgra(0, 128, 128, 255), 0.5, 1.0, 128.0 / 510, 1.0},
      {HslBgra(90, 90, 90, 17), 0.0, 0.0, 90.0 / 255, 17.0 / 255},  // grey
      {HslBgra(0, 0, 0, 255), 0.0, 0.0, 0.0, 1.0},
      {HslBgra(255, 128, 255, 255), 5.0 / 6, 1.0, (255.0 + 128) / 510, 1.0},  // above half lightness
  };
  for (const Case& c : cases) {
    QKHSL h;
    QKRGBA_To_QKHSL(&h, &c.in);
    EXPECT_NEAR(h.hue, c.hue, 1e-12) << int(c.in.r) << " " << int(c.in.g) << " " << int(c.in.b);
    EXPECT_NEAR(h.saturation, c.saturation, 1e-12);
    EXPECT_NEAR(h.lightness, c.lightness, 1e-12);
    EXPECT_NEAR(h.alpha, c.alpha, 1e-12);
  }
}

// Every channel of the byte output is written, whatever the hue, and values outside 0..1 clamp.
TEST(HslConversion, ByteOutputIsAlwaysWrittenAndClamped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    QKHSL in;
    QKRGBA want;
  } cases[] = {
      {{0.0, 1.0, 0.5, 1.0}, HslBgra(255, 0, 0, 255)},
      {{1.0, 1.0, 0.5, 1.0}, HslBgra(255, 0, 0, 255)},
      {{2.0, 1.0, 0.5, 0.2}, HslBgra(255, 0, 0, 51)},        // beyond the sextants: one turn on
      {{-2.0 / 3, 1.0, 0.5, 1.0}, HslBgra(0, 255, 0, 255)},  // -2/3 is 1/3
      {{nan, 1.0, 0.5, 1.0}, HslBgra(255, 0, 0, 255)},
      {{1e300, 1.0, 0.5, 1.0}, HslBgra(255, 0, 0, 255)},
      {{0.3, 0.7, 0.0, 0.4}, HslBgra(0, 0, 0, 102)},          // lightness 0: black, alpha kept
      {{0.0, 2.0, 0.8, 2.0}, HslBgra(255, 102, 102, 255)},   // m2 = 1.2 clamps, alpha clamps
      {{0.0, 1.0, -0.2, -1.0}, HslBgra(0, 0, 0, 0)},
      {{0.0, -0.5, 0.3, nan}, HslBgra(38, 114, 114, 0)},      // negative saturation; NaN alpha 0
  };
  for (const Case& c : cases) {
    QKRGBA out = HslBgra(7, 7, 7, 7);
    QKHSL_To_QKRGBA(&out, &c.in);
    EXPECT_EQ(out.r, c.want.r) << c.in.hue << " " << c.in.saturation << " " << c.in.lightness;
    EXPECT_EQ(out.g, c.want.g) << c.in.hue;
    EXPECT_EQ(out.b, c.want.b) << c.in.hue;
    EXPECT_EQ(out.a, c.want.a) << c.in.hue;
  }
  // Null pointers are passed over.
  QKHSL h = {0.1, 0.2, 0.3, 0.4};
  QKRGBA px = HslBgra(1, 2, 3, 4);
  QKHSL_To_QKRGBA(nullptr, &h);
  QKHSL_To_QKRGBA(&px, nullptr);
  QKRGBA_To_QKHSL(nullptr, &px);
  QKRGBA_To_QKHSL(&h, nullptr);
  QKDIBPIXEL_To_QKHSL_Float(&h, nullptr);
  QKHSL_To_QKDIBPIXEL_Float(nullptr, &h);
  EXPECT_EQ(px.r, 1);
  EXPECT_EQ(h.hue, 0.1);
}

TEST(HslExtendedRange, OutOfRangeColoursConvertBothWays) {
  const QKDIBPIXEL bright = HslPixel(2.0f, 1.0f, 1.0f, 0.75f);
  QKHSL h;
  QKDIBPIXEL_To_QKHSL_Float(&h, &bright);
  EXPECT_DOUBLE_EQ(h.hue, 1.0);
  EXPECT_DOUBLE_EQ(h.lightness, 1.5);
  EXPECT_DOUBLE_EQ(h.saturation, 1.0);  // -1 negated: the lightness is above 1
  EXPECT_EQ(h.alpha, 0.75);
  // The way back gives the colour again, and again: the record is not changed by the call.
  for (int round = 0; round < 2; ++round) {
    QKDIBPIXEL p = HslPixel(9, 9, 9, 9);
    QKHSL_To_QKDIBPIXEL_Float(&p, &h);
    EXPECT_EQ(p.r, 2.0f) << round;
    EXPECT_EQ(p.g, 1.0f) << round;
    EXPECT_EQ(p.b, 1.0f) << round;
    EXPECT_EQ(p.a, 0.75f) << round;
    EXPECT_EQ(h.saturation, 1.0) << round;
  }

  // Max + min within 1e-6 of 2: the maximum moves 1e-6 down, leaving a near-grey colour whose
  // saturation is its (negative) spread.
  const double e = double(1e-6f);
  const QKDIBPIXEL nearWhite = HslPixel(1.0f, 1.0f, 0.9999995f);
  QKDIBPIXEL_To_QKHSL_Float(&h, &nearWhite);
  const double mx = 1.0 - e, mn = double(0.9999995f);
  EXPECT_EQ(h.hue, 0.0);
  EXPECT_DOUBLE_EQ(h.saturation, mx - mn);
  EXPECT_DOUBLE_EQ(h.lightness, (mx + mn) / 2);

  // Max + min at 0: the minimum moves 1e-6 up, so the saturation stays finite.
  const QKDIBPIXEL balanced = HslPixel(0.5f, -0.5f, 0.0f);
  QKDIBPIXEL_To_QKHSL_Float(&h, &balanced);
  EXPECT_TRUE(std::isfinite(h.saturation));
  EXPECT_NEAR(h.lightness, e / 2, 1e-15);
  EXPECT_NEAR(h.hue, 5.5 / 6, 1e-6);
}

TEST(HslExtendedRange, RoundTripOfRandomColours) {
  std::mt19937 rng(7);
  qktest::UniformReal<float> u(-1.0f, 2.0f);
  for (int i = 0; i < 300; ++i) {
    const QKDIBPIXEL c = HslPixel(u(rng), u(rng), u(rng), u(rng));
    QKHSL h;
    QKDIBPIXEL_To_QKHSL_Float(&h, &c);
    QKDIBPIXEL back;
    QKHSL_To_QKDIBPIXEL_Float(&back, &h);
    EXPECT_NEAR(back.r, c.r, 1e-4) << i;
    EXPECT_NEAR(back.g, c.g, 1e-4) << i;
    EXPECT_NEAR(back.b, c.b, 1e-4) << i;
    EXPECT_EQ(back.a, c.a);
  }
}

using HotTest = int (*)(const QKDIBPIXEL*);
using HotFix = int (*)(QKDIBPIXEL*);
struct HotSystem {
  const char* name;
  HotTest test;
  HotFix fix;
};
const HotSystem kHotSystems[] = {
    {"NTSC YIQ", HotCheckNTSCYIQ, HotCheckNTSCYIQReturn},
    {"NTSC YUV", HotCheckNTSCYUV, HotCheckNTSCYUVReturn},
    {"PAL YUV", HotCheckPALYUV, HotCheckPALYUVReturn},
};

// Luma of a linear colour after Rec. 709 encoding.
double EncodedLuma(const QKDIBPIXEL& p) {
  auto enc = [](double c) { return c < 0.018 ? c * 4.5 : std::pow(c, 0.45) * 1.099 - 0.099; };
  return 0.114 * enc(p.b) + 0.587 * enc(p.g) + 0.299 * enc(p.r);
}

TEST(BroadcastLegal, LegalColoursStayAndIllegalOnesAreBroughtInside) {
  for (const HotSystem& s : kHotSystems) {
    SCOPED_TRACE(s.name);
    for (const QKDIBPIXEL& legal : {HslPixel(1, 1, 1, 0.3f), HslPixel(0, 0, 0), HslPixel(0.2f, 0.2f, 0.2f), HslPixel(0.5f, 0.4f, 0.3f)}) {
      EXPECT_EQ(s.test(&legal), 0);
      QKDIBPIXEL p = legal;
      EXPECT_EQ(s.fix(&p), 0);
      EXPECT_EQ(std::memcmp(&p, &legal, sizeof p), 0);
    }
    // Fully saturated yellow is beyond every peak; the corrected colour keeps its luma and alpha
    // and is less saturated.
    const QKDIBPIXEL yellow = HslPixel(1, 1, 0, 0.6f);
    EXPECT_EQ(s.test(&yellow), 1);
    EXPECT_EQ(yellow.b, 0.0f);
    QKDIBPIXEL p = yellow;
    EXPECT_EQ(s.fix(&p), 1);
    EXPECT_EQ(s.test(&p), 0);
    EXPECT_EQ(p.a, 0.6f);
    EXPECT_GT(p.b, 0.0f);
    EXPECT_LE(std::max(p.r, p.g), 1.0f);
    EXPECT_NEAR(EncodedLuma(p), EncodedLuma(yellow), 2e-3);
  }
  // NTSC's peak is the higher one: a colour between the two is illegal for PAL alone.
  int betweenPeaks = 0;
  for (int i = 0; i <= 20; ++i) {
    const QKDIBPIXEL c = HslPixel(1.0f, 1.0f, i / 20.0f);
    if (HotCheckPALYUV(&c) && !HotCheckNTSCYUV(&c)) ++betweenPeaks;
    EXPECT_LE(HotCheckNTSCYUV(&c), HotCheckPALYUV(&c)) << i;
  }
  EXPECT_GT(betweenPeaks, 0);
  EXPECT_EQ(HotCheckPALYUV(nullptr), 0);
  EXPECT_EQ(HotCheckNTSCYIQReturn(nullptr), 0);
}

TEST(BroadcastLegal, EveryCorrectedColourPassesItsTest) {
  for (const HotSystem& s : kHotSystems) {
    int corrected = 0;
    for (int r = 0; r <= 16; ++r)
      for (int g = 0; g <= 16; ++g)
        for (int b = 0; b <= 16; ++b) {
          QKDIBPIXEL p = HslPixel(r / 16.0f, g / 16.0f, b / 16.0f);
          if (!s.fix(&p)) continue;
          ++corrected;
          EXPECT_EQ(s.test(&p), 0) << s.name << " " << r << " " << g << " " << b;
          for (float c : {p.r, p.g, p.b}) {
            EXPECT_GE(c, 0.0f);
            EXPECT_LE(c, 1.0f);
          }
        }
    EXPECT_GT(corrected, 50) << s.name;  // the grid does reach beyond the peaks
  }
}

}  // namespace
