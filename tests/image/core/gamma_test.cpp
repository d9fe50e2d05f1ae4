// The transfer curve against a double-precision computation of its published definition
// (gamma_reference.py), its tables, and its edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "uniform_real.h"
#include "image/core/bitmap/qkgamma.h"
#include "image/core/exchange/qkxchg.h"

namespace {

#include "gamma_reference.inc"

// Single-precision parameters and evaluation against the double reference.
constexpr double kParamTolerance = 1e-6;  // relative
constexpr double kEvalTolerance = 2e-6;   // relative to max(1, |f|)

// Frees the tables on scope exit, so a failing ASSERT that leaves the test early does not leak
// what the curve had built by then.
struct CurveGuard {
  QkGammaCurve c;
  explicit CurveGuard(float gamma) { QkGammaCurve_Construct(&c, gamma); }
  ~CurveGuard() { QkGammaCurve_FreeTables(&c); }
};

TEST(GammaCurve, ParametersMatchTheReference) {
  for (const GammaRefCurve& ref : kGammaRefCurves) {
    SCOPED_TRACE(ref.gamma);
    CurveGuard g(ref.gamma);
    EXPECT_NEAR(g.c.threshold, ref.threshold, ref.threshold * kParamTolerance);
    EXPECT_NEAR(g.c.slope, ref.slope, ref.slope * kParamTolerance);
    EXPECT_NEAR(g.c.offset, ref.offset, ref.offset * 1e-5);  // a difference of two close values
    // Unlike the threshold, slope and offset checks, this one is an absolute tolerance; the
    // reference value is not a factor.
    EXPECT_NEAR(g.c.scale, ref.scale, kParamTolerance);
    EXPECT_EQ(g.c.encode, ref.gamma < 1.0f ? 1 : 0);
    // Construction works out parameters only. A null table and a scale of 0 mean that nothing has
    // been built yet.
    EXPECT_EQ(g.c.floatTable, nullptr);
    EXPECT_EQ(g.c.tableScale, 0);
  }
  // The worked values of the definition.
  CurveGuard enc(0.45f), dec(1.0f / 0.45f), g22(2.2f);
  // The first two curves are inverses, which ties their numbers together: 0.018 * 4.5 = 0.081 is
  // the decoding threshold, 1 / 4.5 = 0.222222 its slope, and 1 / 1.099297 = 0.909673 its scale.
  // Both share the offset 0.099297.
  EXPECT_NEAR(enc.c.threshold, 0.018, 1e-6);
  EXPECT_NEAR(enc.c.slope, 4.5, 1e-5);
  EXPECT_NEAR(enc.c.offset, 0.099297, 1e-6);
  EXPECT_NEAR(dec.c.threshold, 0.081, 1e-6);
  EXPECT_NEAR(dec.c.slope, 0.222222, 1e-6);
  EXPECT_NEAR(dec.c.offset, 0.099297, 1e-6);
  EXPECT_NEAR(dec.c.scale, 0.909673, 1e-6);
  EXPECT_NEAR(g22.c.threshold, 0.080237, 1e-6);
  EXPECT_NEAR(g22.c.slope, 0.226469, 1e-6);
  EXPECT_NEAR(g22.c.offset, 0.097226, 1e-6);
}

TEST(GammaCurve, ExactEvaluationMatchesTheReference) {
  for (const GammaRefSample& s : kGammaRefSamples) {
    const GammaRefCurve& ref = kGammaRefCurves[s.curve];
    CurveGuard g(ref.gamma);
    const float f = QkGammaCurve_Eval(&g.c, float(s.x));
    EXPECT_NEAR(f, s.f, kEvalTolerance * std::max(1.0, std::fabs(s.f))) << "gamma " << ref.gamma << " x " << s.x;
    // Compared exactly, not within a tolerance: a negative input must give the bit-for-bit negated
    // result of its positive twin.
    EXPECT_EQ(QkGammaCurve_Eval(&g.c, -float(s.x)), -f);  // odd
  }
  CurveGuard enc(0.45f);
  // 0.01 lies below the threshold 0.018, so the linear part answers: 4.5 * 0.01 = 0.045.
  EXPECT_NEAR(QkGammaCurve_Eval(&enc.c, 0.01f), 0.045f, 1e-7);
  EXPECT_EQ(QkGammaCurve_Eval(&enc.c, 1.0f), 1.0f);
  EXPECT_EQ(QkGammaCurve_Eval(&enc.c, -1.0f), -1.0f);
}

// Tables: each entry within half an output step (plus a hair for the float computation) of the
// reference value scaled to the output range; the float table within the evaluation tolerance.
TEST(GammaCurve, TablesMatchTheReference) {
  for (int ci = 0; ci < int(std::size(kGammaRefCurves)); ++ci) {
    const GammaRefCurve& ref = kGammaRefCurves[ci];
    SCOPED_TRACE(ref.gamma);
    // Three curves, because building one kind of table releases the kind built before it, and the
    // loop below reads all three kinds side by side.
    CurveGuard bytes(ref.gamma), tenBit(ref.gamma), floats(ref.gamma);
    ASSERT_EQ(QkGammaCurve_BuildByteTable(&bytes.c, 4096), S_OK);
    ASSERT_EQ(QkGammaCurve_BuildTenBitTables(&tenBit.c, 16384, 256), S_OK);
    ASSERT_EQ(QkGammaCurve_BuildFloatTable(&floats.c, 256), S_OK);
    int checked = 0;
    for (const GammaRefSample& s : kGammaRefSamples) {
      // Samples with n == 0 belong to no table; they serve the exact evaluation test only.
      if (s.curve != ci || s.n == 0) continue;
      ++checked;
      // The reference is capped at the top of the output range, since a sample past x = 1 can
      // exceed it while the stored integer cannot. With a scale of 255, a reference of 99.6
      // accepts 100 and rejects 99, which is 0.6 away.
      const auto within = [&](double value, double scale) {
        return std::fabs(value - std::min(s.f * scale, scale)) <= 0.5 + 1e-3;
      };
      if (s.n == 4096) {
        EXPECT_TRUE(within(bytes.c.byteTable[s.i], 255)) << s.i << ": " << int(bytes.c.byteTable[s.i]) << " vs " << s.f * 255;
      } else if (s.n == 16384) {
        EXPECT_TRUE(within(tenBit.c.tenBitTable[s.i], 1023)) << s.i << ": " << tenBit.c.tenBitTable[s.i] << " vs " << s.f * 1023;
      } else if (s.n == 256) {
        // A sample with n == 256 checks two tables of that size: the two-bit alpha table, whose
        // top value is 3, and the float table, which is compared without the cap.
        EXPECT_TRUE(within(tenBit.c.alphaTable[s.i], 3)) << s.i;
        EXPECT_NEAR(floats.c.floatTable[s.i], s.f, kEvalTolerance * std::max(1.0, s.f)) << s.i;
      }
    }
    // Keeps the test from passing on nothing: a curve with few or no table samples in the
    // reference data would otherwise skip every comparison.
    EXPECT_GT(checked, 300);
  }
}

TEST(GammaCurve, TableShapesAndReplacement) {
  CurveGuard g(1.0f / 0.45f);
  ASSERT_EQ(QkGammaCurve_BuildFloatTable(&g.c, 256), S_OK);
  // The scale is the entry count less one, so x = 1 lands on entry 255. The allocation holds one
  // guard entry more, 257 in all.
  EXPECT_EQ(g.c.tableScale, 255);
  EXPECT_EQ(GlobalSize(GlobalHandle(g.c.floatTable)), 257 * sizeof(float));
  EXPECT_EQ(g.c.floatTable[255], 1.0f);
  // The float guard continues the curve past 1, at 256 / 255, whereas the integer tables below
  // repeat their top value in the guard.
  EXPECT_EQ(g.c.floatTable[256], QkGammaCurve_Eval(&g.c, 256.0f / 255.0f));

  ASSERT_EQ(QkGammaCurve_BuildByteTable(&g.c, 4096), S_OK);  // frees the float table
  EXPECT_EQ(g.c.floatTable, nullptr);
  EXPECT_EQ(g.c.tableScale, 4095);
  EXPECT_EQ(g.c.byteTable[0], 0);
  EXPECT_EQ(g.c.byteTable[4095], 255);
  EXPECT_EQ(g.c.byteTable[4096], 255);
  // Lookups limit the input before indexing: negative values and NaN take entry 0, and values
  // above 1 take the top of the range.
  EXPECT_EQ(QkGammaCurve_LookupByte(&g.c, -0.5f), 0);
  EXPECT_EQ(QkGammaCurve_LookupByte(&g.c, std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(QkGammaCurve_LookupByte(&g.c, 7.0f), 255);
  // 0.5 * 4095 = 2047.5, and the expected entry is 2048, so the position is rounded and not cut
  // off to 2047.
  EXPECT_EQ(QkGammaCurve_LookupByte(&g.c, 0.5f), g.c.byteTable[2048]);

  ASSERT_EQ(QkGammaCurve_BuildTenBitTables(&g.c, 16384, 256), S_OK);
  EXPECT_EQ(g.c.byteTable, nullptr);
  EXPECT_EQ(g.c.tableScale, 16383);
  // The alpha table has its own scale because its size is chosen separately from that of the
  // ten-bit table.
  EXPECT_EQ(g.c.alphaTableScale, 255);
  EXPECT_EQ(g.c.tenBitTable[16383], 1023);
  EXPECT_EQ(g.c.alphaTable[255], 3);
  EXPECT_EQ(g.c.alphaTable[256], 3);
  EXPECT_EQ(QkGammaCurve_LookupTenBit(&g.c, 2.0f), 1023);
  EXPECT_EQ(QkGammaCurve_LookupTwoBit(&g.c, 1.0f), 3);

  // Extreme exponents keep every entry in range, guards included.
  for (float gamma : {0.125f, 8.0f, 20.0f}) {
    CurveGuard e(gamma);
    ASSERT_EQ(QkGammaCurve_BuildByteTable(&e.c, 4096), S_OK);
    EXPECT_EQ(e.c.byteTable[4095], 255);
    // The guard stands for x = 4096 / 4095, where a rising curve through (1, 1) is already above
    // 1. It has to be held at 255, since a byte would wrap beyond that.
    EXPECT_EQ(e.c.byteTable[4096], 255);
    ASSERT_EQ(QkGammaCurve_BuildTenBitTables(&e.c, 16384, 256), S_OK);
    EXPECT_EQ(e.c.tenBitTable[16384], 1023);
    EXPECT_EQ(e.c.alphaTable[256], 3);
  }

  // Sizes that leave no table.
  for (int n : {-5, 0, 1, (1 << 24) + 1}) {
    EXPECT_EQ(QkGammaCurve_BuildFloatTable(&g.c, n), E_INVALIDARG) << n;
    EXPECT_EQ(g.c.floatTable, nullptr);
    EXPECT_EQ(QkGammaCurve_BuildByteTable(&g.c, n), E_INVALIDARG) << n;
    // The first size is valid here and only the alpha size is bad, yet neither table may remain.
    // The curve entered this loop with ten-bit tables from the build above, so the null pointer
    // below also shows that failing calls drop old tables.
    EXPECT_EQ(QkGammaCurve_BuildTenBitTables(&g.c, 1024, n), E_INVALIDARG) << n;
    EXPECT_EQ(g.c.tenBitTable, nullptr);
  }
  ASSERT_EQ(QkGammaCurve_BuildFloatTable(&g.c, 1024), S_OK);
  QkGammaCurve_SetGamma(&g.c, 0.45f);  // a new exponent releases the tables
  EXPECT_EQ(g.c.floatTable, nullptr);
}

TEST(GammaCurve, FastEvaluationFollowsTheExactCurve) {
  std::mt19937 rng(80);
  qktest::UniformReal<float> unit(0.0f, 1.0f);
  for (float gamma : {0.45f, 1.0f / 0.45f, 2.2f, 0.125f, 8.0f}) {
    CurveGuard g(gamma);
    ASSERT_EQ(QkGammaCurve_BuildFloatTable(&g.c, 2048), S_OK);
    double worst = 0;
    // 200000 samples for each of the five exponents, a million in total, from a fixed seed so that
    // a failure repeats.
    for (int i = 0; i < 1000000 / 5; ++i) {
      const float x = unit(rng);
      worst = std::max(worst, double(std::fabs(QkGammaCurve_EvalFast(&g.c, x) - QkGammaCurve_Eval(&g.c, x))));
    }
    for (int i = 0; i <= 2047; ++i)  // table points: exactly the entries
      EXPECT_EQ(QkGammaCurve_EvalFast(&g.c, float(i) / 2047.0f), g.c.floatTable[i]) << i;
    // The tight bound rules out simply taking the nearest entry: at gamma 0.45 the slope near 0 is
    // 4.5, so half a table step, 1 / 4094, would already cost about 1.1e-3.
    const double bound = (gamma == 0.125f) ? 2e-3 : 1e-4;  // x^0.125 bends hard near 0
    EXPECT_LT(worst, bound) << gamma;
    EXPECT_EQ(QkGammaCurve_EvalFast(&g.c, std::numeric_limits<float>::quiet_NaN()), 0.0f);
    // Inputs outside 0 to 1 are not covered by the table and must equal the exact evaluation,
    // while NaN gives 0.
    EXPECT_EQ(QkGammaCurve_EvalFast(&g.c, 1.5f), QkGammaCurve_Eval(&g.c, 1.5f));
    EXPECT_EQ(QkGammaCurve_EvalFast(&g.c, -0.25f), QkGammaCurve_Eval(&g.c, -0.25f));
  }
  CurveGuard none(2.2f);  // no table: the exact value
  EXPECT_EQ(QkGammaCurve_EvalFast(&none.c, 0.3f), QkGammaCurve_Eval(&none.c, 0.3f));
}

TEST(GammaCurve, UnitGammaIsTheIdentity) {
  QkGammaCurve c;
  QkGammaCurve_ConstructDefault(&c);
  EXPECT_EQ(c.encode, 1);
  EXPECT_EQ(c.threshold, 100.0f);
  EXPECT_EQ(c.offset, 0.0f);
  EXPECT_EQ(c.slope, 1.0f);
  // 150 and -1e6 lie beyond the threshold of 100, so the identity has to hold there too and not
  // just on the linear part with slope 1.
  for (float x : {0.0f, 0.25f, 1.0f, -0.7f, 3.0f, 150.0f, -1e6f}) EXPECT_EQ(QkGammaCurve_Eval(&c, x), x);
  EXPECT_TRUE(QkGammaCurve_IsIdentity(&c));
  struct Case {
    float gamma;
    bool none;
  };
  // Exponents within about 0.001 of 1 count as no curve, on either side; 1.001f itself is still
  // inside.
  for (Case k : {Case{1.0005f, true}, Case{1.002f, false}, Case{0.999f, true}, Case{0.9985f, false},
                 Case{1.001f, true}}) {
    QkGammaCurve_SetGamma(&c, k.gamma);
    EXPECT_EQ(QkGammaCurve_IsIdentity(&c), k.none) << k.gamma;
  }
  QkGammaCurve_FreeTables(&c);
}

TEST(GammaCurve, GammaPairsAndExchangeRecords) {
  EXPECT_EQ(qk::GammaPairExponent(0, 0), 1.0f);
  // A gamma of 0 stands for 1 / 0.45, so (0, 1) gives 2.2222 and (0, 0) cancels to 1. The quotient
  // is then limited to 0.125 through 8: 10 / 0.1 = 100 becomes 8, and 0.2 / 4 = 0.05 becomes
  // 0.125.
  EXPECT_EQ(qk::GammaPairExponent(0, 1), float(2.2222222222222223));
  EXPECT_EQ(qk::GammaPairExponent(1, 0), float(0.45));
  EXPECT_EQ(qk::GammaPairExponent(10, 0.1), 8.0f);
  EXPECT_EQ(qk::GammaPairExponent(0.2, 4), 0.125f);
  EXPECT_EQ(qk::GammaPairExponent(2.2, 1.1), 2.0f);

  tQKDIBXCHGPARAMS x;
  // The fill pattern reveals which fields Init writes. It also leaves garbage in the table
  // pointers, so Init must overwrite them without freeing them. The flags, edge width and blend
  // keep the pattern and remain the caller's to set.
  std::memset(static_cast<void*>(&x), 0x5A, sizeof x);
  QkXCHGParams_Init(&x);
  EXPECT_EQ(x.dwFlags, 0x5A5A5A5Au);
  EXPECT_EQ(x.nEdgeWidth, 0x5A5A5A5Au);
  EXPECT_EQ(x.blend.nBlend, 0x5A5A5A5A);
  EXPECT_TRUE(QkGammaCurve_IsIdentity(&x.curveDst));
  EXPECT_TRUE(QkGammaCurve_IsIdentity(&x.curveSrc));
  EXPECT_EQ(x.curveSrc.byteTable, nullptr);
  QkGammaCurve_SetGamma(&x.curveSrc, 2.2f);
  ASSERT_EQ(QkGammaCurve_BuildByteTable(&x.curveSrc, 4096), S_OK);
  ASSERT_EQ(QkGammaCurve_BuildFloatTable(&x.curveDst, 1024), S_OK);
  QkXCHGParams_Cleanup(&x);  // the leak check sees both tables go
  EXPECT_EQ(x.curveSrc.byteTable, nullptr);
  EXPECT_EQ(x.curveDst.floatTable, nullptr);
  // Cleanup releases the tables but leaves the exponent in place.
  EXPECT_EQ(x.curveSrc.gamma, 2.2f);
}

}  // namespace

namespace {

TEST(GammaCurve, InitFromGammas) {
  struct Case {
    double first, second;
    float gamma;
    int changes;
  } cases[] = {
      {0, 0, 1.0f, 0},     {2.2, 1.0, 2.2f, 1},    {10, 1, 4.0f, 1},          {1, 0.1, 2.0f, 1},
      {1.0005, 1, float(1.0005), 0}, {1.002, 1, float(1.002), 1}, {1, 2.2, float(1 / 2.2), 1},
  };
  // Each gamma is limited before the division: 10 / 1 gives 4, while 1 / 0.1 gives 2 because 0.1
  // is raised to 0.5. The result is 0 when the curve is close enough to the identity, as for
  // 1.0005, although that exponent is still stored.
  for (const Case& c : cases) {
    QkGammaCurve curve;
    // Starts from another exponent with a table built, so the checks show that both are replaced
    // even when the call returns 0.
    QkGammaCurve_Construct(&curve, 3.0f);
    ASSERT_EQ(QkGammaCurve_BuildFloatTable(&curve, 256), S_OK);
    EXPECT_EQ(QkGammaCurve_InitFromGammas(&curve, c.first, c.second), c.changes) << c.first << " / " << c.second;
    EXPECT_EQ(curve.gamma, c.gamma);
    EXPECT_EQ(curve.floatTable, nullptr);
  }
  EXPECT_EQ(QkGammaCurve_InitFromGammas(nullptr, 2.2, 1.0), 0);
}

}  // namespace
