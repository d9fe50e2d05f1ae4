// Rational approximation: the cases of common rates, continued fractions and their bounds, and
// for values below 1 no fraction within the bound strictly closer than the answer.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "uniform_real.h"
#include "image/core/geometry/qkratapprox.h"

namespace {

TEST(RatApprox, Cases) {
  struct Case {
    double v;
    int bound, rates;
    int ret, num, den;
  };
  const Case cases[] = {
      {48000.0 / 44100.0, 1048576, 1, 1, 48000, 44100},
      {1.0, 0, 1, 1, 8000, 8000},
      {1.0, 0, 0, 1, 1, 1},
      {2.0, 0, 1, 1, 16000, 8000},
      {44100.0 / 32000.0, 0, 1, 1, 11025, 8000},  // the first pair in row order, not 44100/32000
      {44100.0 / 32000.0, 1048576, 0, 1, 441, 320},
      {1.5, 1048576, 1, 1, 48000, 32000},
      {1.25, 22, 1, 1, 5, 4},
      {44100.0 / 48000.0, 0, 0, 1, 147, 160},
      {M_PI, 1000, 0, 1, 355, 113},
      {30000.0 / 1001.0, 100000, 0, 1, 30000, 1001},
      {3.7, 0, 0, 1, 37, 10},
      {0.1, 0, 0, 1, 1, 10},
      {-0.333333, 100, 0, 1, -1, 3},
      {-2.5, 0, 0, 1, -5, 2},
      {0.5, 1, 0, 1, 0, 1},  // the semiconvergent 1/1 is no closer: the convergent stays
      {0.625, 3, 0, 1, 2, 3},
      {1e-7, 1000, 0, 1, 0, 1},
      {7.0, 3, 0, 1, 7, 1},  // the bound is raised to |value|
      {5.49603, 9, 0, 1, 6, 1},  // above 1 the reciprocal is bounded
      {2.5, 3, 0, 1, 3, 1},
      {0.0, 0, 0, 0, 0, 1},
      {0.0, 0, 1, 0, 0, 1},
      {1e-30, 0, 0, 1, 0, 1},
  };
  for (const Case& k : cases) {
    int n = 99, d = 99;
    double err = 99;
    EXPECT_EQ(QkRatApprox(k.v, k.bound, k.rates, &n, &d, &err), k.ret) << k.v;
    EXPECT_EQ(n, k.num) << k.v;
    EXPECT_EQ(d, k.den) << k.v;
    EXPECT_EQ(err, k.ret ? k.v - static_cast<double>(n) / d : 0.0) << k.v;
  }
  int n = 0, d = 0;
  double err = 0;
  ASSERT_EQ(QkRatApprox(M_PI, 1000, 0, &n, &d, &err), 1);
  EXPECT_NEAR(err, -2.6676e-7, 1e-10);
  // Values no 32-bit fraction holds are refused, nothing stored but the error.
  for (double v : {double(NAN), double(INFINITY), -1e10, 4294967296.0}) {
    n = d = 7;
    EXPECT_EQ(QkRatApprox(v, 0, 1, &n, &d, &err), 0) << v;
    EXPECT_EQ(n, 7);
    EXPECT_EQ(err, 0.0);
  }
  EXPECT_EQ(QkRatApprox(0.5, 0, 0, nullptr, &d, nullptr), 0);
  EXPECT_EQ(QkRatApprox(0.5, 0, 0, &n, &d, nullptr), 1);
}

// Below 1 the answer is a best approximation: no fraction with a denominator up to the bound is
// strictly closer.
TEST(RatApprox, BestWithinTheBound) {
  std::mt19937 rng(7);
  qktest::UniformReal<double> u(0.0, 1.0);
  for (int i = 0; i < 300; ++i) {
    const double v = u(rng);
    const int bound = 1 + static_cast<int>(rng() % 200);
    int n = 0, d = 0;
    double err = 0;
    ASSERT_EQ(QkRatApprox(v, bound, 0, &n, &d, &err), 1);
    ASSERT_GE(d, 1);
    ASSERT_LE(d, bound);
    const double best = std::fabs(v - static_cast<double>(n) / d);
    for (int q = 1; q <= bound; ++q) {
      const double p = std::round(v * q);
      ASSERT_GE(std::fabs(v - p / q), best - 1e-15) << v << " bound " << bound << ": " << p << "/" << q
                                                      << " beats " << n << "/" << d;
    }
  }
}

}  // namespace
