// Rational approximation: the cases of common rates, continued fractions and their bounds, and
// the answers against Python's fractions: below 1 Fraction.limit_denominator, above 1 the closest
// fraction whose numerator is within the bound.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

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
      {5.49603, 9, 0, 1, 5, 1},  // the closest to the value, not to its reciprocal (6/1)
      {2.5, 3, 0, 1, 2, 1},      // 2/1 and 3/1 are equally close: the convergent stays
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
  std::uniform_real_distribution<double> u(0.0, 1.0);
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

TEST(RatApprox, AgreesWithPythonFractions) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Query {
    double v;
    int bound;
  };
  std::vector<Query> qs;
  for (int i = 0; i < 600; ++i) qs.push_back({unit(rng), 1 + int(rng() % 100000)});
  for (int i = 0; i < 100; ++i) qs.push_back({std::ldexp(unit(rng), -int(rng() % 20)), 1 + int(rng() % 5000)});
  // Above 1 small bounds are where the closest fraction and that of the reciprocal part.
  for (int i = 0; i < 800; ++i) qs.push_back({1.0 + 5 * unit(rng), 1 + int(rng() % 30)});
  for (int i = 0; i < 200; ++i) qs.push_back({1.0 + 40 * unit(rng), 1 + int(rng() % 300)});
  for (double v : {30000.0 / 1001, 24000.0 / 1001, 16.0 / 15, 59.94, 1.0 / 3, 2.0 / 3})
    for (int b : {10, 1000, 10000}) qs.push_back({v, b});

  const auto dir = std::filesystem::temp_directory_path() / ("qk_ratapprox_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "in.txt");
    char buf[64];
    for (const Query& q : qs) {
      std::snprintf(buf, sizeof buf, "%.17g %d\n", q.v, q.bound);
      in << buf;
    }
  }
  const std::string cmd = "/usr/bin/python3 " QK_RATAPPROX_REFERENCE " '" + (dir / "in.txt").string() + "' '" +
                          (dir / "out.txt").string() + "' 2>&1";
  const bool ok = std::system(cmd.c_str()) == 0;
  std::ifstream out(dir / "out.txt");
  std::vector<std::string> lines;
  for (std::string l; std::getline(out, l);) lines.push_back(l);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(ok) << "python3 is needed";
  ASSERT_EQ(lines.size(), qs.size());
  int ties = 0;
  for (size_t i = 0; i < qs.size(); ++i) {
    long long wn = 0, wd = 0;
    int unique = 0;
    std::istringstream(lines[i]) >> wn >> wd >> unique;
    int n = 0, d = 0;
    double err = 0;
    ASSERT_EQ(QkRatApprox(qs[i].v, qs[i].bound, 0, &n, &d, &err), 1);
    if (!unique) {
      ++ties;
      continue;
    }
    // Python reduces its fractions; ours are reduced too (convergents are coprime).
    EXPECT_EQ(n, wn) << qs[i].v << " bound " << qs[i].bound << ": " << n << "/" << d << ", expected " << wn << "/" << wd;
    EXPECT_EQ(d, wd) << qs[i].v << " bound " << qs[i].bound;
  }
  EXPECT_LT(ties, 5);
}

}  // namespace
