// Rational approximation: the rate-pair answers, the bound, the reciprocal rule above 1, and fractions
// of values below 1 equal to python3's Fraction.limit_denominator.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "image/core/math/qkratapprox.h"

namespace {

TEST(RatApprox, Cases) {
  struct Case {
    double value;
    int bound, rates, n, d, result;
  } cases[] = {
      {48000.0 / 44100.0, 0, 1, 48000, 44100, 1}, {1.0, 0, 1, 8000, 8000, 1},
      {1.0, 0, 0, 1, 1, 1},                       {44100.0 / 32000.0, 0, 1, 11025, 8000, 1},
      {44100.0 / 32000.0, 1048576, 0, 441, 320, 1}, {5.49603, 9, 0, 6, 1, 1},
      {2.5, 3, 0, 3, 1, 1},                       {0.0, 0, 0, 0, 1, 0},
      {-0.75, 100, 0, -3, 4, 1},                  {30000.0 / 1001, 100000, 0, 30000, 1001, 1},
      {7.5, 100000, 0, 15, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    int n = -7, d = -7;
    double error = 1;
    EXPECT_EQ(QkRatApprox(c.value, c.bound, c.rates, &n, &d, &error), c.result);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(d, c.d);
    if (c.result) {
      EXPECT_DOUBLE_EQ(error, c.value - double(n) / d);
    }
  }
  // Huge, tiny and non-finite values give no fraction or a bounded one, never a crash.
  int n = 0, d = 0;
  double e = 0;
  EXPECT_EQ(QkRatApprox(1e300, 0, 0, &n, &d, &e), 0);
  QkRatApprox(1e-300, 0, 0, &n, &d, &e);
  QkRatApprox(__builtin_inf(), 10, 0, &n, &d, &e);
  QkRatApprox(__builtin_nan(""), 10, 0, &n, &d, &e);
}

TEST(RatApprox, MatchesFractionLimitDenominatorBelowOne) {
  std::string values, ours;
  for (int i = 1; i < 200; ++i) {
    const double v = i / 211.0 + i * 1e-7;
    int n = 0, d = 0;
    double e = 0;
    QkRatApprox(v, 1000, 0, &n, &d, &e);
    char line[96];
    std::snprintf(line, sizeof line, "%.17g ", v);
    values += line;
    std::snprintf(line, sizeof line, "%d/%d\n", n, d);
    ours += line;
  }
  const std::string cmd = "/usr/bin/python3 -c \"import sys;from fractions import Fraction as F;"
                          "[print('%d/%d'%(f.numerator,f.denominator)) for f in (F(float(x)).limit_denominator(1000) for x in sys.argv[1:])]\" " +
                          values;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string theirs;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) theirs += buf;
  pclose(p);
  EXPECT_EQ(ours, theirs);
}

}  // namespace
