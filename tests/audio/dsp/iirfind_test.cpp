// Shelf and band-pass coefficient finders: the resonator, mixing factors and corrections, computed
// here again from the formulas in plain terms, and the clamps, floors and corner cases.

#include <cmath>

#include "audio/dsp/qkiirfind.h"
#include "dsp_support.h"

namespace {

constexpr double kUnset = 123.0;  // what the caller left in a field the finder does not write

tQKIIR_SHELF_COEFFS UnsetShelf() { return {kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset}; }

// The resonator of frequency f (clamped to 0.0003 .. 0.49) and Q.
void ExpectResonator(const tQKIIR_SHELF_COEFFS& c, double f, double q) {
  const double fr = std::clamp(f, 0.0003, 0.49);
  const double r = std::exp(-M_PI * fr / q);
  EXPECT_DOUBLE_EQ(c.c1, 2 * r * std::cos(2 * M_PI * fr));
  EXPECT_DOUBLE_EQ(c.c2, r * r);
  EXPECT_EQ(c.y1, 0);
  EXPECT_EQ(c.y2, 0);
}

}  // namespace

TEST(IIRFinders, ShelfFinders) {
  struct {
    double f, gainDb, q;
  } inputs[] = {{0.01, -6, 0.7}, {0.0001, 3, 1}, {0.3, -30, 0.5}, {0.6, 12, 2}, {500.0 / 44100 - 1e-6, -25, 0.3}};
  for (const auto& in : inputs) {
    SCOPED_TRACE(testing::Message() << in.f << " " << in.gainDb << " " << in.q);
    const tQKIIR_FIND_COEFFS p{in.f, in.gainDb, in.q};
    const double half = std::pow(10.0, in.gainDb / 40);  // shelves take half the dB value

    tQKIIR_SHELF_COEFFS c = UnsetShelf();
    QkIIR_FindLowShelfCutCoeffs(&c, &p);
    ExpectResonator(c, in.f < 500.0 / 44100 ? in.f / 2.2 : in.f / 3.3, in.q);
    EXPECT_DOUBLE_EQ(c.g, 1 - c.c1 + c.c2);
    EXPECT_EQ(c.correction, kUnset);
    EXPECT_DOUBLE_EQ(c.dry, in.gainDb <= -25 ? 0.0 : half);
    EXPECT_DOUBLE_EQ(c.wet, 1 - c.dry);

    c = UnsetShelf();
    QkIIR_FindLowShelfBoostCoeffs(&c, &p);
    ExpectResonator(c, in.f / 1.5, in.q);
    EXPECT_EQ(c.correction, kUnset);
    EXPECT_EQ(c.dry, 1);
    EXPECT_DOUBLE_EQ(c.wet, half - 1);  // no floor

    c = UnsetShelf();
    QkIIR_FindHiShelfBoostCoeffs(&c, &p);
    ExpectResonator(c, in.f, in.q);
    EXPECT_EQ(c.g, 1.0);
    EXPECT_NE(c.correction, kUnset);
    EXPECT_DOUBLE_EQ(c.wet, half - 1);

    c = UnsetShelf();
    QkIIR_FindHiShelfCutCoeffs(&c, &p);
    const double f2 = in.f < 0.0004 ? 0.0004 : std::min(in.f, 0.49);
    const double fh = (f2 < 0.125 ? 0.4 : 0.4 + 1.6 * (f2 - 0.125)) * f2;
    ExpectResonator(c, fh, in.q);
    EXPECT_DOUBLE_EQ(c.g, 1 - c.c1 + c.c2);
    EXPECT_DOUBLE_EQ(c.wet, in.gainDb <= -25 ? -1.0 : half - 1);
  }
}

// The high-shelf correction: straight lines through the table of dB per 1 kHz at 44.1 kHz,
// extended beyond 15 kHz.
TEST(IIRFinders, HighShelfCorrection) {
  struct {
    double hz, db;
  } points[] = {{1000, -1}, {500, -0.5}, {5500, -5}, {6000, -5}, {6500, -5.5}, {15000, -13}, {16000, -14},
                {0.0003 * 44100 - 1, -0.0003 * 44.1}};
  for (const auto& p : points) {
    const tQKIIR_FIND_COEFFS in{p.hz / 44100, 0, 1};
    tQKIIR_SHELF_COEFFS c = UnsetShelf();
    QkIIR_FindHiShelfBoostCoeffs(&c, &in);
    EXPECT_NEAR(20 * std::log10(c.correction), p.db, 1e-9) << p.hz;
  }
  // The detection's setting at 5000 Hz: fh = 0.2 (0.4 + 1.6 x 0.075) = 0.104, wet 0.
  const tQKIIR_FIND_COEFFS in{0.2, 0, 0.3};
  tQKIIR_SHELF_COEFFS c = UnsetShelf();
  QkIIR_FindHiShelfCutCoeffs(&c, &in);
  ExpectResonator(c, 0.104, 0.3);
  EXPECT_EQ(c.wet, 0);
  EXPECT_EQ(c.dry, 1);
  EXPECT_NEAR(20 * std::log10(c.correction), -0.104 * 44.1, 1e-9);
}

TEST(IIRFinders, BandPass) {
  // Table frequencies on the Q axis map to the reference row: 1150 Hz at Q 1 -> 1000 Hz.
  struct {
    double hz, q, expectHz;
  } table[] = {{1150, 1, 1000}, {110, 1, 100}, {1070, 1.5, 1000}, {5300, 3, 5000}, {5300, 500, 5000},
               {73, 0.5, 50}, {1.2, 1, 13.23}, {1000, 0, 1000}};
  for (const auto& t : table) {
    SCOPED_TRACE(testing::Message() << t.hz << " " << t.q);
    const tQKIIR_FIND_COEFFS in{t.hz / 44100, 0, t.q};
    tQKIIR_BANDPASS_COEFFS c{kUnset, kUnset, kUnset, kUnset, kUnset, kUnset};
    QkIIR_FindBandPassCoeffs(&c, &in);
    const double fr = t.expectHz / 44100;
    EXPECT_NEAR(c.c2, std::exp(-2 * M_PI * fr / t.q), 1e-9);
    EXPECT_NEAR(c.c1, 2 * std::exp(-M_PI * fr / t.q) * std::cos(2 * M_PI * fr), 1e-9);
    EXPECT_NEAR(c.g, std::sqrt(1 - c.c1 + c.c2) * std::cos(M_PI * fr), 1e-12);
    EXPECT_EQ(c.wet, kUnset);  // gain 0: not written
    EXPECT_EQ(c.y1, 0);
  }
  // Wet factor: b = 0.85 above 0.001814, else 0.65; m = (1 - Q) 0.9 + b below Q 1, else b / Q.
  struct {
    double hz, q, m;
  } wet[] = {{1000, 1, 0.85}, {1000, 0.5, 0.45 + 0.85}, {1000, 2, 0.425}, {40, 1, 0.65}};
  for (const auto& w : wet) {
    const tQKIIR_FIND_COEFFS in{w.hz / 44100, 6, w.q};
    tQKIIR_BANDPASS_COEFFS c{};
    QkIIR_FindBandPassCoeffs(&c, &in);
    EXPECT_NEAR(c.wet, w.m * (std::pow(10.0, 0.3) - 1), 1e-12) << w.hz << " " << w.q;
  }
}

// Null records and inputs that are not finite or have a negative Q write nothing.
TEST(IIRFinders, BadInputWritesNothing) {
  const tQKIIR_FIND_COEFFS bad[] = {{NAN, 0, 1}, {0.1, INFINITY, 1}, {0.1, 0, -1}, {0.1, 0, NAN}};
  for (const auto& in : bad) {
    tQKIIR_SHELF_COEFFS c = UnsetShelf();
    QkIIR_FindLowShelfCutCoeffs(&c, &in);
    QkIIR_FindLowShelfBoostCoeffs(&c, &in);
    QkIIR_FindHiShelfBoostCoeffs(&c, &in);
    QkIIR_FindHiShelfCutCoeffs(&c, &in);
    for (double v : {c.y1, c.y2, c.c1, c.c2, c.g, c.correction, c.dry, c.wet}) EXPECT_EQ(v, kUnset);
    tQKIIR_BANDPASS_COEFFS b{kUnset, kUnset, kUnset, kUnset, kUnset, kUnset};
    QkIIR_FindBandPassCoeffs(&b, &in);
    EXPECT_EQ(b.c1, kUnset);
  }
  const tQKIIR_FIND_COEFFS ok{0.1, 0, 1};
  QkIIR_FindHiShelfCutCoeffs(nullptr, &ok);
  QkIIR_FindBandPassCoeffs(nullptr, &ok);
  tQKIIR_SHELF_COEFFS c = UnsetShelf();
  QkIIR_FindLowShelfCutCoeffs(&c, nullptr);
  EXPECT_EQ(c.c1, kUnset);
  // Q 0 is usable: the resonator's poles sit at the origin.
  const tQKIIR_FIND_COEFFS zeroQ{0.1, 0, 0};
  QkIIR_FindLowShelfBoostCoeffs(&c, &zeroQ);
  EXPECT_EQ(c.c1, 0);
  EXPECT_EQ(c.c2, 0);
}
