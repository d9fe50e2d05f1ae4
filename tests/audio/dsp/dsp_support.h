// Reference values for the filter and FFT tests: dsp_reference.py (scipy, numpy) run on a file of
// requests in a folder of the test's own, its answers read back as rows of numbers.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/dsp/qkiir.h"
#include "uniform_real.h"

namespace qkdsptest {

// Runs one mode of the reference script over the request lines; one row of numbers per line
// (pairs of tokens "P n ..." are read as numbers too: the callers know the layout). Fails the
// test when python3, numpy or scipy is missing: scripts/bootstrap installs them.
inline std::vector<std::vector<std::string>> Reference(const std::string& mode, const std::vector<std::string>& lines) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qk_dsp_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name());
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "in.txt");
    for (const auto& l : lines) in << l << "\n";
  }
  const std::string cmd = "/usr/bin/python3 " QK_DSP_REFERENCE " " + mode + " '" +
                          (dir / "in.txt").string() + "' '" + (dir / "out.txt").string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  std::vector<std::vector<std::string>> rows;
  std::ifstream out(dir / "out.txt");
  for (std::string line; std::getline(out, line);) {
    std::istringstream words(line);
    rows.emplace_back();
    for (std::string w; words >> w;) rows.back().push_back(w);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  EXPECT_EQ(rows.size(), lines.size()) << "the reference answered fewer lines than asked";
  return rows;
}

inline std::vector<double> Numbers(const std::vector<std::string>& row) {
  std::vector<double> v;
  for (const auto& w : row) v.push_back(std::strtod(w.c_str(), nullptr));
  return v;
}

inline std::string Text(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// n values uniform in [-1, 1), the same for the same seed.
inline std::vector<double> Noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  qktest::UniformReal<double> d(-1, 1);
  std::vector<double> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// The filter with its protected accessors opened for the tests.
class IIRProbe : public CQkIIR {
 public:
  using CQkIIR::CQkIIR;
  using CQkIIR::getBiquad;
  using CQkIIR::getDry;
  using CQkIIR::getGain;
  using CQkIIR::getLastChannelMask;
  using CQkIIR::getPolynomial;

  // |dry + gain H(e^(j 2 pi f))| of the designed cascade.
  double Magnitude(double f) {
    const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * f), z2 = z1 * z1;
    std::complex<double> h = 1;
    for (uint32_t i = 0; i < getNumBiquads(); ++i) {
      const tQKIIR_BIQUAD* b = getBiquad(i);
      h *= (b->b0 + b->b1 * z1 + b->b2 * z2) / (1.0 - b->a1 * z1 - b->a2 * z2);
    }
    return std::abs(getDry() + getGain() * h);
  }
  // The reference's request line of the sections: "length gain dry b0 b1 b2 a1 a2 ...".
  std::string SosLine(int length) {
    std::string s = std::to_string(length) + " " + Text(getGain()) + " " + Text(getDry());
    for (uint32_t i = 0; i < getNumBiquads(); ++i) {
      const tQKIIR_BIQUAD* b = getBiquad(i);
      for (double c : {b->b0, b->b1, b->b2, b->a1, b->a2}) s += " " + Text(c);
    }
    return s;
  }
};

}  // namespace qkdsptest
