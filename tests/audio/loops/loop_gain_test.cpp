// Gain segments: values and forward differences of each curve.
#include <gtest/gtest.h>

#include "audio/loops/qkloopgain.h"

namespace {

// Checks the value and the first and second forward differences of gain curves, through both the
// segment form and the ramp form. The incoming value is a master gain that scales the results.
// Stepping by the differences has to agree with evaluating each frame directly.
struct Eval {
  double value, d1, d2;
};
Eval Evaluate(const tQKGAINSEGMENT& s, DWORD pos, double master = 1.0) {
  // The differences start at 7, so one that is left unwritten cannot pass for an expected 0.
  Eval e{master, 7, 7};
  loop_EvalGainSegment(&s, pos, &e.value, &e.d1, &e.d2);
  return e;
}

TEST(LoopGain, CurvesAtTheMiddleOfAFall) {
  struct Case {
    DWORD curve;
    double value, d1, d2;
  } cases[] = {
      {QKGAIN_CURVE_LINEAR, 0.5, -0.01, 0},
      {QKGAIN_CURVE_EASEIN, 0.75, -0.0101, -0.0002},
      {QKGAIN_CURVE_EASEOUT, 0.25, -0.0099, 0.0002},
      {0, 1.0, 0, 0},
      {3, 1.0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.curve);
    for (double master : {1.0, 1.0 / 32768}) {
      Eval e = Evaluate({0, 1.0f, 100, 0.0f, c.curve}, 50, master);
      EXPECT_NEAR(e.value, c.value * master, 1e-12);
      EXPECT_NEAR(e.d1, c.d1 * master, 1e-15);
      EXPECT_NEAR(e.d2, c.d2 * master, 1e-15);
    }
  }
}

TEST(LoopGain, NonPositiveLengthIsConstantAndRampReadsMinusStart) {
  for (INT len : {0, -5})
    for (DWORD curve : {1u, 2u, 0xFFFFFFFEu}) {
      Eval e = Evaluate({10, 0.5f, len, 3.0f, curve}, 20, 2.0);
      // The start gain holds whatever the end gain is: 0.5 * 2.0 = 1.0.
      EXPECT_EQ(e.value, 1.0);
      EXPECT_EQ(e.d1, 0.0);
      EXPECT_EQ(e.d2, 0.0);
    }
  // The ramp form: the span's first frame lies -start frames into the ramp; -2 is the flat-start
  // quadratic.
  tQKGAINRAMP ramp{-50, 1.0f, 100, 0.0f, DWORD(-2)};
  Eval r{1.0, 0, 0};
  LoopEvalGainRamp(&ramp, 12345, &r.value, &r.d1, &r.d2);
  EXPECT_NEAR(r.value, 0.75, 1e-12);
  EXPECT_NEAR(r.d1, -0.0101, 1e-15);
}

TEST(LoopGain, SteppingFollowsTheCurvePastItsEnd) {
  for (DWORD curve : {1u, 2u, 0xFFFFFFFEu}) {
    tQKGAINSEGMENT s{1000, 0.25f, 64, 1.0f, curve};
    Eval e = Evaluate(s, 1000);
    for (DWORD i = 0; i < 100; ++i) {
      Eval direct = Evaluate(s, 1000 + i);
      ASSERT_NEAR(e.value, direct.value, 1e-12) << curve << " " << i;
      // The value moves first, because d1 is the difference from the current frame to the next.
      e.value += e.d1;
      e.d1 += e.d2;
    }
    EXPECT_NEAR(Evaluate(s, 1064).value, 1.0, 1e-12);
  }
  // Frame 128 is twice the length, so the line has risen twice: 0.25 + 2 * 0.75 = 1.75.
  EXPECT_NEAR(Evaluate({1000, 0.25f, 64, 1.0f, 1}, 1128).value, 1.75, 1e-12);  // not held at g1
}

}  // namespace
