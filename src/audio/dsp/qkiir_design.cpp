/*
 * Turns a filter specification into second-order sections by moving one pole-zero set through
 * successive stages, each of which rewrites it in place. A prototype design fills in
 * left-half-plane poles for a cutoff of 1 rad/s, moves them to the wanted band and maps them to
 * the z-plane; a direct design writes z-plane poles and zeros at once. Grouping then pairs the
 * roots into sections, and the normalisation gain is measured on those finished sections.
 * Conjugate poles must stay bitwise mirror images through all stages, because grouping finds
 * partners by exact comparison.
 */
#include "audio/dsp/qkiir_design.h"

#include <algorithm>
#include <cmath>

namespace qkiir {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Plain double-precision complex arithmetic: a quotient is a conj(b) / |b|^2, a modulus hypot.
Complex Add(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
Complex Sub(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
Complex Mul(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
Complex Scale(Complex a, double k) { return {a.re * k, a.im * k}; }
Complex Div(Complex a, Complex b) {
  const double d = b.re * b.re + b.im * b.im;
  return {(a.re * b.re + a.im * b.im) / d, (a.im * b.re - a.re * b.im) / d};
}
double Abs(Complex a) { return std::hypot(a.re, a.im); }
// Principal square root, by half-angle formulas: -3 + 4i has modulus 5, so r = 1, i = 4 and the
// root is 1 + 2i. The clamps keep a rounding error just below 0 from becoming a NaN. Conjugate
// inputs give exactly conjugate roots, which the band transformations rely on.
Complex Sqrt(Complex a) {
  const double m = std::hypot(a.re, a.im);
  const double r = (m + a.re) / 2, i = (m - a.re) / 2;
  Complex s{r < 0 ? 0.0 : std::sqrt(r), i < 0 ? 0.0 : std::sqrt(i)};
  if (a.im < 0) s.im = -s.im;
  return s;
}
Complex Conj(Complex a) { return {a.re, -a.im}; }

// Bessel poles, normalised for phase; order n starts at entry floor(n^2 / 4): a real pole first
// for odd orders, then one member of each conjugate pair.
const Complex kBessel[30] = {
    {-1, 0},
    {-0.8660254, -0.5},
    {-0.9416, 0},          {-0.7456404, -0.7113666},
    {-0.9047588, -0.2709187}, {-0.6572112, -0.8301614},
    {-0.9264421, 0},       {-0.8515536, -0.4427175}, {-0.5905759, -0.9072068},
    {-0.9093907, -0.1856964}, {-0.7996542, -0.5621717}, {-0.5385527, -0.9616877},
    {-0.9194872, 0},       {-0.8800029, -0.3216653}, {-0.7527355, -0.6504696}, {-0.4966917, -1.002509},
    {-0.9096832, -0.1412438}, {-0.8473251, -0.4259018}, {-0.7111382, -0.7186517}, {-0.462174, -1.034389},
    {-0.9154958, 0},       {-0.8911217, -0.2526581}, {-0.8148021, -0.5085816}, {-0.6743623, -0.7730546},
    {-0.4331416, -1.060074},
    {-0.9091347, -0.1139583}, {-0.868846, -0.3430008}, {-0.7837694, -0.5759148}, {-0.6417514, -0.8175836},
    {-0.4083221, -1.081275},
};
constexpr uint32_t kBesselMaxOrder = 10;

// Walks 2n equally spaced points of the unit circle and appends the n with a negative real part.
// Order 2 visits 45, 135, 225 and 315 degrees and keeps -0.7071 +- 0.7071i. The half-step offset
// for even orders leaves no point on the imaginary axis.
void Butterworth(uint32_t n, PoleZeroSet* s) {
  const bool odd = n & 1;
  for (uint32_t k = 0; k < 2 * n; ++k) {
    const double theta = (odd ? double(k) : k + 0.5) * kPi / n;
    const double c = std::cos(theta);
    double sn = std::sin(theta);
    if (!(c < 0)) continue;
    // sin(pi) comes out as about 1e-16. Left so, the real pole would not be its own conjugate, and
    // the two poles that a band transformation makes of it could miss the exact match in
    // BuildSections.
    if (odd && std::fabs(sn) < 1e-10) sn = 0;
    Complex p{c, sn};
    for (uint32_t j = 0; j < s->numPoles; ++j) {
      if (std::fabs(c - s->poles[j].re) < 1e-10 && std::fabs(sn + s->poles[j].im) < 1e-10) {
        p = Conj(s->poles[j]);  // the exact conjugate of a kept pole
        break;
      }
    }
    s->poles[s->numPoles++] = p;
  }
}

// Squeezes the Butterworth circle into an ellipse: real parts times sinh(v), imaginary parts times
// cosh(v), with v = asinh(1 / eps) / n. The ripple gives eps = 0.349; for order 2, v = 0.887 and
// the poles become -0.713 +- 1.004i. Both members of a pair are scaled alike and stay exact
// conjugates.
void Chebyshev(uint32_t n, PoleZeroSet* s) {
  Butterworth(n, s);
  const double eps = std::sqrt(std::pow(10.0, 0.05) - 1);
  const double v = std::max(0.0, std::log(std::sqrt(1 / (eps * eps) + 1) + 1 / eps) / n);
  const double sh = std::sinh(v), ch = std::cosh(v);
  for (uint32_t i = 0; i < s->numPoles; ++i) s->poles[i] = {s->poles[i].re * sh, s->poles[i].im * ch};
}

void Bessel(uint32_t n, PoleZeroSet* s) {
  // Integer division does the floor: order 5 starts at entry 6, takes the real pole there and then
  // entries 7 and 8 with their conjugates, five poles in all.
  uint32_t e = n * n / 4;
  if (n & 1) s->poles[s->numPoles++] = kBessel[e++];
  for (uint32_t k = 0; k < n / 2; ++k, ++e) {
    s->poles[s->numPoles++] = kBessel[e];
    s->poles[s->numPoles++] = Conj(kBessel[e]);
  }
}

// The edges are prewarped with 2 tan(pi f), the inverse of the mapping in Bilinear, so they land
// exactly on f1 and f2 after it. Band types need f1 < f2, since a zero bandwidth would divide by
// zero, and they double the number of poles.
void Transform(QKIIR_TYPE type, double f1, double f2, PoleZeroSet* s) {
  const double w1 = 2 * std::tan(kPi * f1), w2 = 2 * std::tan(kPi * f2);
  const double bw = w2 - w1, w0 = std::sqrt(w1 * w2);
  const uint32_t n = s->numPoles;
  switch (type) {
    case QKIIR_LOWPASS:
      for (uint32_t i = 0; i < n; ++i) s->poles[i] = Scale(s->poles[i], w1);
      s->numZeros = 0;
      break;
    case QKIIR_HIGHPASS:
      for (uint32_t i = 0; i < n; ++i) {
        s->poles[i] = Div({w1, 0}, s->poles[i]);
        s->zeros[i] = {0, 0};
      }
      s->numZeros = n;
      break;
    case QKIIR_BANDSTOP:
    case QKIIR_BANDPASS:
      for (uint32_t i = 0; i < n; ++i) {
        // Each prototype pole p becomes the two roots of s^2 - 2hs + w0^2, with h = p bw / 2 for
        // band-pass and bw / (2p) for band-stop. h is taken before poles[i] is overwritten, and
        // the second root goes to n + i, beyond the poles still to be read.
        const Complex h = type == QKIIR_BANDSTOP ? Div({bw, 0}, Scale(s->poles[i], 2)) : Scale(s->poles[i], bw / 2);
        const Complex w = Div({w0, 0}, h);
        const Complex r = Sqrt(Sub({1, 0}, Mul(w, w)));
        s->poles[i] = Mul(h, Add({1, 0}, r));
        s->poles[n + i] = Mul(h, Sub({1, 0}, r));
        if (type == QKIIR_BANDSTOP) {
          s->zeros[i] = {0, w0};
          s->zeros[n + i] = {0, -w0};
        } else {
          s->zeros[i] = {0, 0};
        }
      }
      s->numPoles = 2 * n;
      s->numZeros = type == QKIIR_BANDSTOP ? 2 * n : n;
      break;
    default:  // no frequency transformation
      s->numZeros = 0;
      break;
  }
}

// Maps s to (2 + s) / (2 - s): the left half-plane goes inside the unit circle and s = 0 goes to z
// = 1. Zeros that the analog set lacks lie at infinity, which maps to z = -1; adding them makes
// both counts equal, as BuildSections needs.
void Bilinear(PoleZeroSet* s) {
  for (uint32_t i = 0; i < s->numPoles; ++i) s->poles[i] = Div(Add({2, 0}, s->poles[i]), Sub({2, 0}, s->poles[i]));
  for (uint32_t i = 0; i < s->numZeros; ++i) s->zeros[i] = Div(Add({2, 0}, s->zeros[i]), Sub({2, 0}, s->zeros[i]));
  while (s->numZeros < s->numPoles) s->zeros[s->numZeros++] = {-1, 0};
}

// Q of the analog pole pair that the bilinear mapping would take to p and its conjugate. For p =
// 0.9i, |p|^2 is 0.81 and Q is 1.81 / 0.38 = 4.76; it grows without bound towards the unit circle.
// Real poles count as 0.5.
double PoleQ(Complex p) {
  if (std::fabs(p.im) <= 1e-10) return 0.5;
  const double m2 = p.re * p.re + p.im * p.im;
  return std::sqrt((1 + m2) * (1 + m2) - 4 * p.re * p.re) / (2 * (1 - m2));
}

// Response of the cascade at z^-1 = e^(jx).
Complex Response(const tQKIIR_BIQUAD* sec, uint32_t count, double x) {
  const Complex e1{std::cos(x), std::sin(x)}, e2{std::cos(2 * x), std::sin(2 * x)};
  Complex h{1, 0};
  for (uint32_t i = 0; i < count; ++i) {
    const Complex num = Add(Add({sec[i].b0, 0}, Scale(e1, sec[i].b1)), Scale(e2, sec[i].b2));
    const Complex den = Sub(Sub({1, 0}, Scale(e1, sec[i].a1)), Scale(e2, sec[i].a2));
    h = Mul(h, Div(num, den));
  }
  return h;
}

}  // namespace

// The set is cleared first, so a refused order leaves it empty. The limit of 15 keeps a band
// design at 30 poles, within the arrays.
HRESULT PrototypeDesign(QKIIR_TYPE type, QKIIR_DESIGN method, uint32_t order, double f1, double f2,
                        PoleZeroSet* digital) {
  *digital = PoleZeroSet{};
  if (order < 1 || order > QKIIR_MAX_BIQUADS) return E_INVALIDARG;
  if (method == QKIIR_BESSEL) {
    if (order > kBesselMaxOrder) return E_INVALIDARG;  // the table ends at order 10
    Bessel(order, digital);
  } else if (method == QKIIR_CHEBYSHEV) {
    Chebyshev(order, digital);
  } else {
    Butterworth(order, digital);
  }
  Transform(type, f1, f2, digital);
  Bilinear(digital);
  return S_OK;
}

HRESULT DirectDesign(QKIIR_TYPE type, double cutoff, double q, PoleZeroSet* digital) {
  *digital = PoleZeroSet{};
  const double w = 2 * kPi * cutoff;
  // The pole radius sets the bandwidth: at cutoff 0.25 and q = 10, w is 1.571 and r = 0.924. A
  // higher q moves the poles towards the unit circle.
  const double r = std::exp(-w / (2 * q));
  if (type == QKIIR_BANDSTOP) {
    digital->poles[0] = {r * std::cos(w), r * std::sin(w)};
    digital->poles[1] = Conj(digital->poles[0]);
    // Zeros on the circle itself cancel the cutoff completely; the poles at the same angle restore
    // the response away from it.
    digital->zeros[0] = {std::cos(w), std::sin(w)};
    digital->zeros[1] = Conj(digital->zeros[0]);
    digital->numPoles = digital->numZeros = 2;
    return S_OK;
  }
  if (type != QKIIR_BANDPASS) return E_INVALIDARG;
  // The pole angle that gives the response zero phase at w, by bisection.
  const Complex z{std::cos(w), std::sin(w)};
  const Complex z2 = Mul(z, z);
  const Complex num = Sub(z2, {1, 0});
  // The angle sought satisfies cos(theta) = (1 + r^2) cos(w) / (2r). Cutoff 0.1 with q = 1 gives
  // 0.849, so theta is about 0.556 against w = 0.628. Cutoff 0.01 with q = 0.1 would need a cosine
  // above 1: the search runs out and the set stays empty.
  double lo = std::max(0.0, w - 1 / q), hi = std::min(kPi, w + 1 / q), theta = w;
  for (int eval = 0; eval < 50; ++eval) {
    const Complex den = Add(Sub(z2, Scale(z, 2 * r * std::cos(theta))), {r * r, 0});
    const Complex h = Div(num, den);
    // Tangent of the response's phase; it is positive when theta is too large, which decides the
    // half to keep.
    const double t = h.im / h.re;
    if (std::fabs(t) < 1e-10) {
      digital->zeros[0] = {1, 0};
      digital->zeros[1] = {-1, 0};
      digital->poles[0] = {r * std::cos(theta), r * std::sin(theta)};
      digital->poles[1] = Conj(digital->poles[0]);
      digital->numPoles = digital->numZeros = 2;
      return S_OK;
    }
    if (t > 0)
      hi = theta;
    else
      lo = theta;
    theta = (lo + hi) / 2;
  }
  return E_FAIL;
}

// Expects as many zeros as poles and room for half the pole count, rounded up, in sections.
uint32_t BuildSections(PoleZeroSet* set, tQKIIR_BIQUAD* sections) {
  Complex* p = set->poles;
  Complex* z = set->zeros;
  const uint32_t np = set->numPoles;

  // 1. Conjugate pairs to positions (0, 1), (2, 3) ...; unpaired poles to the end.
  uint32_t pairs = 0, moved = 0, i = 0;
  while (i < np) {
    uint32_t j = i + 1;
    while (j < np && !(p[j].re == p[i].re && p[j].im == -p[i].im)) ++j;
    if (j < np) {
      std::swap(p[i + 1], p[j]);
      ++pairs;
      i += 2;
    } else if (moved < np) {
      // Unpaired poles fill the array from its end. Order 3 arrives as a, real, conj a: the first
      // pass swaps the conjugate into position 1, and the real pole is left at position 2.
      ++moved;
      const uint32_t t = np - moved;
      if (i < t)
        std::swap(p[i], p[t]);  // position i is examined again
      else
        ++i;
    } else {
      ++i;
    }
  }
  // 2. The member with the non-negative imaginary part first.
  for (uint32_t k = 0; k < pairs; ++k)
    if (p[2 * k].im < 0) std::swap(p[2 * k], p[2 * k + 1]);
  // 3. Pairs by falling Q.
  for (uint32_t k = 0; k < pairs; ++k) {
    double best = PoleQ(p[2 * k]);
    for (uint32_t m = k + 1; m < pairs; ++m) {
      const double qm = PoleQ(p[2 * m]);
      if (qm > best) {
        std::swap(p[2 * k], p[2 * m]);
        std::swap(p[2 * k + 1], p[2 * m + 1]);
        best = qm;
      }
    }
  }
  // 4. Each pole pair in turn takes the nearest free zero pair. The pairs not taken follow in their
  // own order, so that the set of zeros stays the same.
  const uint32_t zeroPairs = set->numZeros / 2;
  // The pairs are sorted by now, so the highest Q has first choice. With an odd count the last
  // zero is in no pair and keeps its place for the single-pole section.
  if (pairs > 0 && zeroPairs > 0) {
    bool taken[16] = {};
    Complex ordered[31];
    uint32_t out = 0;
    for (uint32_t k = 0; k < pairs && k < zeroPairs; ++k) {
      uint32_t bestM = zeroPairs;
      double bestD = 0;
      for (uint32_t m = 0; m < zeroPairs; ++m) {
        if (taken[m]) continue;
        const double d = Abs(Sub(p[2 * k], z[2 * m]));
        if (bestM == zeroPairs || d < bestD) {
          bestM = m;
          bestD = d;
        }
      }
      taken[bestM] = true;
      ordered[out++] = z[2 * bestM];
      ordered[out++] = z[2 * bestM + 1];
    }
    for (uint32_t m = 0; m < zeroPairs; ++m)
      if (!taken[m]) {
        ordered[out++] = z[2 * m];
        ordered[out++] = z[2 * m + 1];
      }
    for (uint32_t k = 0; k < out; ++k) z[k] = ordered[k];
  }
  // 5. Sections from the top position down: real poles first, the pair of highest Q last.
  uint32_t count = 0;
  for (int32_t top = int32_t(np) - 1; top >= 0;) {
    tQKIIR_BIQUAD& s = sections[count++];
    s = tQKIIR_BIQUAD{};
    s.b0 = 1;
    // An even top occurs only on the first pass, for an odd pole count: five poles give one
    // single-pole section, then two pairs.
    if (top & 1) {
      const Complex pa = p[top], pc = p[top - 1], za = z[top], zc = z[top - 1];
      s.b1 = -(za.re + zc.re);
      // Only real parts and moduli enter, so a band-stop pair may hold the same zero twice instead
      // of two conjugates: the coefficients are equal. Real zeros need the signed product, as 1
      // and -1 must give b2 = -1.
      s.b2 = za.im != 0 ? Abs(zc) * Abs(za) : za.re * zc.re;
      s.a1 = pa.re + pc.re;
      // Two real poles (left over by the grouping) may lie on either side of 0: their product,
      // not the product of their moduli.
      s.a2 = pa.im != 0 ? -(Abs(pc) * Abs(pa)) : -(pa.re * pc.re);
      top -= 2;
    } else {
      s.b1 = -z[top].re;
      s.a1 = p[top].re;
      top -= 1;
    }
  }
  return count;
}

// Evaluates the sections at z = 1 and z = -1, where z^-1 is real and sums suffice. A single
// section with b1 = 1 and a1 = 0.5 has 2 / 0.5 = 4 at z = 1, so a low-pass gain of 0.25.
double NormalisationGain(QKIIR_TYPE type, const tQKIIR_BIQUAD* sec, uint32_t count, double f1, double f2) {
  double dc = 1, nyquist = 1;
  for (uint32_t i = 0; i < count; ++i) {
    dc *= (sec[i].b0 + sec[i].b1 + sec[i].b2) / (1 - sec[i].a1 - sec[i].a2);
    nyquist *= (sec[i].b0 - sec[i].b1 + sec[i].b2) / (1 + sec[i].a1 - sec[i].a2);
  }
  switch (type) {
    case QKIIR_LOWPASS:
      return dc == 0 ? 1.0 : 1 / dc;
    case QKIIR_HIGHPASS:
      return nyquist == 0 ? 1.0 : 1 / nyquist;
    case QKIIR_BANDSTOP:
      return dc == 0 || nyquist == 0 ? 1.0 : 1 / std::sqrt(dc * nyquist);
    case QKIIR_BANDPASS: {
      const double m = Abs(Response(sec, count, -kPi * (f1 + f2)));
      return m == 0 ? 1.0 : 1 / m;
    }
    default:
      return 1.0;
  }
}

// Keeps the product of input gain and section numerators constant: sections of 4 and 8 at DC with
// gain 1/32 are scaled by 1/4 and 1/8, and 1 is left over.
double CarryGainInSections(QKIIR_TYPE type, tQKIIR_BIQUAD* sections, uint32_t count, double f1, double f2,
                           double gain) {
  for (uint32_t i = 0; i < count; ++i) {
    const double g = NormalisationGain(type, sections + i, 1, f1, f2);
    // A section whose factor is 0, infinite or NaN is left as it is and its share stays in the
    // returned gain, so the overall response is unchanged.
    if (!(std::isfinite(g) && g != 0)) continue;
    sections[i].b0 *= g;
    sections[i].b1 *= g;
    sections[i].b2 *= g;
    gain /= g;
  }
  return gain;
}

}  // namespace qkiir
