// Filter design: the digital poles and zeros and the normalised magnitude of Butterworth, Chebyshev
// and Bessel designs against scipy.signal.iirfilter, the shapes the design promises (shelves, band
// boost and cut, -3 dB points), and the refusals.

#include <cmath>
#include <cstring>

#include "audio/dsp/qkiir_design.h"
#include "dsp_support.h"

using qkdsptest::IIRProbe;

namespace {

struct DesignCase {
  QKIIR_TYPE type;
  QKIIR_DESIGN method;
  uint32_t order;
  double cutoff, q;
};

std::string DesignLine(const DesignCase& c) {
  return std::to_string(c.type) + " " + std::to_string(c.method) + " " + std::to_string(c.order) + " " +
         qkdsptest::Text(c.cutoff) + " " + qkdsptest::Text(c.q);
}

// Each of ours matched to the nearest reference not yet taken; the largest distance.
double SetDistance(const qkiir::Complex* ours, uint32_t n, const std::vector<std::complex<double>>& ref) {
  if (n != ref.size()) return INFINITY;
  std::vector<bool> taken(n);
  double worst = 0;
  for (uint32_t i = 0; i < n; ++i) {
    size_t best = n;
    double d = INFINITY;
    for (size_t j = 0; j < n; ++j)
      if (!taken[j] && std::abs(std::complex<double>(ours[i].re, ours[i].im) - ref[j]) < d) {
        d = std::abs(std::complex<double>(ours[i].re, ours[i].im) - ref[j]);
        best = j;
      }
    taken[best] = true;
    worst = std::max(worst, d);
  }
  return worst;
}

std::vector<std::complex<double>> ComplexList(const std::vector<double>& v, size_t* at) {
  const size_t n = size_t(v[*at]);
  std::vector<std::complex<double>> out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(v[*at + 1 + 2 * i], v[*at + 2 + 2 * i]);
  *at += 1 + 2 * n;
  return out;
}

double DecibelsAt(IIRProbe& f, double freq) { return 20 * std::log10(f.Magnitude(freq)); }

}  // namespace

// Orders 1 to 10 of every prototype and type at low, middle and high frequencies, and band designs
// narrow, wide and wide enough that the two real poles of an odd order land on both sides of 0.
// Poles and zeros agree within 1e-9 (Bessel: 1e-6, as its table has 7 digits), and so does the
// magnitude normalised as the design normalises it, at 64 frequencies.
TEST(IIRDesign, PolesZerosAndMagnitudeMatchScipy) {
  std::vector<DesignCase> cases;
  for (int method = 0; method < 3; ++method)
    for (uint32_t order = 1; order <= 10; ++order) {
      const auto m = QKIIR_DESIGN(method);
      for (double f : {0.02, 0.1, 0.3}) {
        cases.push_back({QKIIR_LOWPASS, m, order, f, 0});
        cases.push_back({QKIIR_HIGHPASS, m, order, f, 0});
      }
      for (auto t : {QKIIR_BANDSTOP, QKIIR_BANDPASS})
        for (auto [f, q] : {std::pair{0.1, 1.0}, {0.25, 0.5}, {0.1, 4.0}}) cases.push_back({t, m, order, f, q});
    }
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(DesignLine(c));
  const auto rows = qkdsptest::Reference("design", lines);
  ASSERT_EQ(rows.size(), cases.size());

  for (size_t k = 0; k < cases.size(); ++k) {
    const DesignCase& c = cases[k];
    SCOPED_TRACE(DesignLine(c));
    const double tol = c.method == QKIIR_BESSEL ? 1e-6 : 1e-9;
    std::vector<std::string> row = rows[k];
    std::vector<double> v;
    for (auto& w : row) v.push_back(w == "P" || w == "Z" || w == "M" ? 0 : std::strtod(w.c_str(), nullptr));
    size_t at = 1;
    const auto poles = ComplexList(v, &at);
    ++at;
    const auto zeros = ComplexList(v, &at);
    ++at;
    const size_t count = size_t(v[at]);

    double f1 = c.cutoff, f2 = c.cutoff;
    if (c.type == QKIIR_BANDSTOP || c.type == QKIIR_BANDPASS) {
      const double s = std::sqrt(std::pow(2.0, c.q));
      f1 = c.cutoff / s;
      f2 = std::min(0.5, c.cutoff * s);
    }
    qkiir::PoleZeroSet set;
    ASSERT_EQ(qkiir::PrototypeDesign(c.type, c.method, c.order, f1, f2, &set), S_OK);
    EXPECT_LE(SetDistance(set.poles, set.numPoles, poles), tol);
    EXPECT_LE(SetDistance(set.zeros, set.numZeros, zeros), tol);

    IIRProbe filter;
    ASSERT_EQ(filter.Design(c.type, c.method, c.order, c.cutoff, c.q, 0, 1, 0), S_OK);
    EXPECT_EQ(filter.getNumBiquads(), c.type <= QKIIR_HIGHPASS ? (c.order + 1) / 2 : c.order);
    double worst = 0;
    for (size_t i = 0; i < count; ++i) {
      const double freq = (double(i) + 0.5) / (2.0 * double(count));
      worst = std::max(worst, std::fabs(filter.Magnitude(freq) - v[at + 1 + i]));
    }
    EXPECT_LE(worst, tol);
  }
}

TEST(IIRDesign, FirstOrderAndSectionCounts) {
  IIRProbe f;
  ASSERT_EQ(f.Design(QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 1, 0.1, 0, 0, 1, 0), S_OK);
  ASSERT_EQ(f.getNumBiquads(), 1u);
  const tQKIIR_BIQUAD* b = f.getBiquad(0);
  const double w = 2 * std::tan(M_PI * 0.1);
  EXPECT_EQ(b->b0, 1);
  EXPECT_EQ(b->b1, 1);
  EXPECT_EQ(b->b2, 0);
  EXPECT_NEAR(b->a1, (2 - w) / (2 + w), 1e-15);
  EXPECT_EQ(b->a2, 0);
  EXPECT_NEAR(f.getGain() * 2 / (1 - b->a1), 1.0, 1e-15);  // unity at DC
  EXPECT_EQ(f.getBiquad(1), nullptr);
  EXPECT_EQ(f.getPolynomial(2), nullptr);
  EXPECT_NE(f.getPolynomial(1), nullptr);

  for (auto t : {QKIIR_BANDPASS, QKIIR_BANDSTOP}) {
    ASSERT_EQ(f.Design(t, QKIIR_CHEBYSHEV, 1, 0.1, 1, 0, 2, 0), S_OK);
    EXPECT_EQ(f.getNumBiquads(), 1u);
    ASSERT_EQ(f.Design(t, QKIIR_BUTTERWORTH, 15, 0.1, 1, 0, 2, 0), S_OK);
    EXPECT_EQ(f.getNumBiquads(), 15u);
    EXPECT_EQ(f.getBiquad(14)->b0, 1);
  }
  ASSERT_EQ(f.Design(QKIIR_LOWPASS, QKIIR_CHEBYSHEV, 15, 0.2, 0, 0, 2, 0), S_OK);
  EXPECT_EQ(f.getNumBiquads(), 8u);
  EXPECT_EQ(f.getLastChannelMask(), 3u);
  EXPECT_EQ(f.getChannels(), 2u);
}

// The shapes a design promises, in dB.
TEST(IIRDesign, ShelvesBandsAndCutoffLevels) {
  IIRProbe f;
  // Butterworth -3 dB at the cutoff; Chebyshev at the edge of its ripple (odd -0.5 dB, even 0 dB
  // with the passband up to +0.5 dB); the Bessel table is not normalised to -3 dB.
  ASSERT_EQ(f.Design(QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 5, 0.1, 0, 0, 1, 0), S_OK);
  EXPECT_NEAR(DecibelsAt(f, 0.1), -3.0103, 1e-4);
  ASSERT_EQ(f.Design(QKIIR_LOWPASS, QKIIR_CHEBYSHEV, 5, 0.1, 0, 0, 1, 0), S_OK);
  EXPECT_NEAR(DecibelsAt(f, 0.1), -0.5, 1e-9);
  ASSERT_EQ(f.Design(QKIIR_LOWPASS, QKIIR_CHEBYSHEV, 4, 0.1, 0, 0, 1, 0), S_OK);
  EXPECT_NEAR(DecibelsAt(f, 0.1), 0.0, 1e-9);
  double peak = -100;
  for (int i = 0; i <= 1000; ++i) peak = std::max(peak, DecibelsAt(f, 0.1 * i / 1000));
  EXPECT_NEAR(peak, 0.5, 1e-6);
  ASSERT_EQ(f.Design(QKIIR_LOWPASS, QKIIR_BESSEL, 4, 0.1, 0, 0, 1, 0), S_OK);
  EXPECT_NEAR(DecibelsAt(f, 0.1), -7.6, 0.1);
  // A method beyond the resonator designs as Butterworth.
  IIRProbe g;
  ASSERT_EQ(g.Design(QKIIR_LOWPASS, QKIIR_DESIGN(4), 5, 0.1, 0, 0, 1, 0), S_OK);
  ASSERT_EQ(f.Design(QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 5, 0.1, 0, 0, 1, 0), S_OK);
  EXPECT_EQ(std::memcmp(f.getBiquad(0), g.getBiquad(0), sizeof(tQKIIR_BIQUAD) * 3), 0);

  // Low shelf +6 dB: dry 1, gain (10^0.3 - 1) times the plain design's, +6 dB at DC, 0 dB far up.
  ASSERT_EQ(g.Design(QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 2, 0.05, 0, 0, 1, 0), S_OK);
  ASSERT_EQ(f.Design(QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 2, 0.05, 0, 6, 1, 0), S_OK);
  EXPECT_EQ(f.getDry(), 1.0);
  EXPECT_DOUBLE_EQ(f.getGain(), (std::pow(10.0, 0.3) - 1) * g.getGain());
  EXPECT_NEAR(DecibelsAt(f, 0), 6, 1e-9);
  EXPECT_NEAR(DecibelsAt(f, 0.5), 0, 1e-3);
  // Band boost +6 dB and band cut (a band-stop with +6 dB): about +-6 dB at the centre, 0 dB far off.
  ASSERT_EQ(f.Design(QKIIR_BANDPASS, QKIIR_BUTTERWORTH, 2, 0.1, 1, 6, 1, 0), S_OK);
  EXPECT_NEAR(DecibelsAt(f, 0.1), 6, 0.1);
  EXPECT_NEAR(DecibelsAt(f, 0.0), 0, 1e-9);
  ASSERT_EQ(f.Design(QKIIR_BANDSTOP, QKIIR_BUTTERWORTH, 2, 0.1, 1, 6, 1, 0), S_OK);
  EXPECT_NEAR(DecibelsAt(f, 0.1), -6, 0.1);
  EXPECT_NEAR(DecibelsAt(f, 0.0), 0, 1e-9);
  EXPECT_NEAR(DecibelsAt(f, 0.5), 0, 1e-3);

  // An upper band edge beyond Nyquist is designed just below it (0.4999), and the normalisation
  // point moves to (f1 + 0.4999) / 2: unity there, a band-pass still (at 0.5 itself the poles sat
  // on the unit circle and the filter passed everything), and stable. The same for a low-pass at
  // 0.5; a band with nothing below the edge is refused.
  ASSERT_EQ(f.Design(QKIIR_BANDPASS, QKIIR_BUTTERWORTH, 2, 0.4, 2, 0, 1, 0), S_OK);
  EXPECT_NEAR(f.Magnitude((0.2 + 0.4999) / 2), 1.0, 1e-9);
  EXPECT_LT(f.Magnitude(0.05), 0.1);
  for (uint32_t i = 0; i < f.getNumBiquads(); ++i) EXPECT_LT(std::fabs(f.getBiquad(i)->a2), 1.0);
  ASSERT_EQ(f.Design(QKIIR_LOWPASS, QKIIR_CHEBYSHEV, 4, 0.5, 0, 0, 1, 0), S_OK);
  for (uint32_t i = 0; i < f.getNumBiquads(); ++i) EXPECT_LT(std::fabs(f.getBiquad(i)->a2), 1.0);
  std::vector<double> nyquist(4000);
  for (size_t i = 0; i < nyquist.size(); ++i) nyquist[i] = i & 1 ? -1 : 1;
  f.ProcessDouble(nyquist.data(), nyquist.data(), uint32_t(nyquist.size()), 0);
  EXPECT_LT(std::fabs(nyquist.back()), 2.0);
  EXPECT_EQ(f.Design(QKIIR_BANDSTOP, QKIIR_BUTTERWORTH, 2, 0.5, 0.0001, 0, 1, 0), E_INVALIDARG);

  // Resonator: zero phase and unity at its frequency; notch: nothing there.
  ASSERT_EQ(f.Design(QKIIR_BANDPASS, QKIIR_RESONATOR, 0, 0.1, 5, 0, 1, 0), S_OK);
  ASSERT_EQ(f.getNumBiquads(), 1u);
  const tQKIIR_BIQUAD* b = f.getBiquad(0);
  const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * 0.1), z2 = z1 * z1;
  const std::complex<double> h = (b->b0 + b->b1 * z1 + b->b2 * z2) / (1.0 - b->a1 * z1 - b->a2 * z2);
  EXPECT_NEAR(std::arg(h), 0, 1e-9);
  EXPECT_NEAR(f.Magnitude(0.1), 1, 1e-9);
  ASSERT_EQ(f.Design(QKIIR_BANDSTOP, QKIIR_RESONATOR, 0, 0.1, 5, 0, 1, 0), S_OK);
  EXPECT_NEAR(f.Magnitude(0.1), 0, 1e-9);
  EXPECT_NEAR(f.Magnitude(0), 1, 0.05);
}

// A frequency out of (0, 0.5] or NaN leaves the filter as it was; the later refusals leave it
// cleared (processing it writes zeros) with its channel count.
TEST(IIRDesign, RefusalsLeaveTheFilterUnchangedOrCleared) {
  IIRProbe f, before;
  ASSERT_EQ(f.Design(QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 4, 0.1, 0, 0, 2, 0), S_OK);
  float x[4] = {1, 1, 0.5f, 0.5f};
  f.ProcessFloat(x, x, 2, 0);
  before = f;
  for (double cutoff : {0.5000001, 0.0, -0.1, double(NAN), double(INFINITY)}) {
    EXPECT_EQ(f.Design(QKIIR_HIGHPASS, QKIIR_BUTTERWORTH, 2, cutoff, 0, 0, 1, 0), E_INVALIDARG) << cutoff;
    EXPECT_EQ(std::memcmp(static_cast<void*>(&f), static_cast<void*>(&before), sizeof f), 0) << cutoff;
  }
  EXPECT_EQ(f.Design(QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 2, 0.5, 0, 0, 2, 0), S_OK);  // Nyquist itself is allowed

  struct Refusal {
    QKIIR_TYPE type;
    QKIIR_DESIGN method;
    uint32_t order;
    double q, gainDb;
    HRESULT expected;
  } refusals[] = {
      {QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 0, 0, 0, E_INVALIDARG},
      {QKIIR_LOWPASS, QKIIR_CHEBYSHEV, 16, 0, 0, E_INVALIDARG},
      {QKIIR_LOWPASS, QKIIR_BESSEL, 11, 0, 0, E_INVALIDARG},  // the pole table ends at order 10
      {QKIIR_HIGHPASS, QKIIR_BESSEL, 15, 0, 0, E_INVALIDARG},
      {QKIIR_LOWPASS, QKIIR_RESONATOR, 2, 1, 0, E_INVALIDARG},
      {QKIIR_HIGHPASS, QKIIR_RESONATOR, 2, 1, 0, E_INVALIDARG},
      {QKIIR_BANDPASS, QKIIR_RESONATOR, 2, 0, 0, E_INVALIDARG},
      {QKIIR_BANDPASS, QKIIR_BUTTERWORTH, 2, 0, 0, E_INVALIDARG},
      {QKIIR_BANDSTOP, QKIIR_BUTTERWORTH, 2, -1, 0, E_INVALIDARG},
      {QKIIR_BANDSTOP, QKIIR_BUTTERWORTH, 2, NAN, 0, E_INVALIDARG},
      {QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 2, 0, NAN, E_INVALIDARG},
      {QKIIR_BANDSTOP, QKIIR_BUTTERWORTH, 2, 1, INFINITY, E_INVALIDARG},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(testing::Message() << r.type << " " << r.method << " " << r.order << " " << r.q << " " << r.gainDb);
    ASSERT_EQ(f.Design(QKIIR_LOWPASS, QKIIR_BUTTERWORTH, 4, 0.1, 0, 0, 2, 0), S_OK);
    EXPECT_EQ(f.Design(r.type, r.method, r.order, 0.1, r.q, r.gainDb, 7, 0), r.expected);
    EXPECT_EQ(f.getNumBiquads(), 0u);
    EXPECT_EQ(f.getGain(), 0);
    EXPECT_EQ(f.getDry(), 0);
    EXPECT_EQ(f.getLastChannelMask(), 0u);
    EXPECT_EQ(f.getChannels(), 2u);
    float y[4] = {1, 2, 3, 4};
    f.ProcessFloat(y, y, 2, 3);
    for (float s : y) EXPECT_EQ(s, 0);
  }
}

TEST(IIRDesign, CopiesCarryEveryField) {
  IIRProbe empty;
  EXPECT_EQ(empty.getNumBiquads(), 0u);
  EXPECT_EQ(empty.getChannels(), 0u);
  EXPECT_EQ(empty.getGain(), 0);
  IIRProbe f;
  ASSERT_EQ(f.Design(QKIIR_BANDPASS, QKIIR_CHEBYSHEV, 3, 0.1, 1, 3, 2, 0), S_OK);
  float x[8] = {1, -1, 0.5f, 0.25f, 0, 0, 0, 0};
  f.ProcessFloat(x, x, 4, 0);
  IIRProbe copy(static_cast<const CQkIIR*>(&f)), fromNull(static_cast<const CQkIIR*>(nullptr));
  EXPECT_EQ(std::memcmp(static_cast<void*>(&copy), static_cast<void*>(&f), sizeof f), 0);
  EXPECT_EQ(std::memcmp(static_cast<void*>(&fromNull), static_cast<void*>(&empty), sizeof f), 0);
  IIRProbe moved;
  moved = std::move(copy);
  EXPECT_EQ(std::memcmp(static_cast<void*>(&moved), static_cast<void*>(&f), sizeof f), 0);
  EXPECT_EQ(std::memcmp(static_cast<void*>(&copy), static_cast<void*>(&f), sizeof f), 0);  // the source keeps its values
}
