// The plain forms of the FFT stages and of the real transform's split steps (see qkfft_kernel.h).
#include "audio/dsp/qkfft_kernel.h"

namespace qkfft {

namespace {

// Radix-4 and radix-2 passes, written once as templates and exposed as float and double overloads,
// and the double-only split steps of the real transform. A pass reads x while writing y at other
// positions, so the two arrays must not overlap. The split steps work in place: they handle slots
// 0 and m/2 themselves and hand the mirrored pairs between them to the shared pair helpers.
template <typename T>
void Stage4(const T* x, T* y, size_t m, size_t s, const T* w, bool inverse) {
  for (size_t p = 0; p < m; ++p) {
    T w1r = 1, w1i = 0, w2r = 1, w2i = 0, w3r = 1, w3i = 0;
    // With m = 1 the only p is 0 and its twiddles are all 1, so w is not read.
    if (m > 1) {
      w1r = w[2 * p], w1i = w[2 * p + 1];
      w2r = w[2 * (m + p)], w2i = w[2 * (m + p) + 1];
      w3r = w[2 * (2 * m + p)], w3i = w[2 * (2 * m + p) + 1];
    }
    for (size_t q = 0; q < s; ++q) {
      const T* a = x + 2 * (q + s * p);
      const T* b = a + 2 * s * m;
      const T* c = b + 2 * s * m;
      const T* d = c + 2 * s * m;
      const T apcr = a[0] + c[0], apci = a[1] + c[1];
      const T amcr = a[0] - c[0], amci = a[1] - c[1];
      const T bpdr = b[0] + d[0], bpdi = b[1] + d[1];
      const T bmdr = b[0] - d[0], bmdi = b[1] - d[1];
      // (b - d) turned by -i (forward) or +i (inverse).
      const T rr = inverse ? -bmdi : bmdi, ri = inverse ? bmdr : -bmdr;
      // With m = 4, s = 1, p = 1, the inputs are terms 1, 5, 9, 13 and the outputs terms 4 to 7.
      T* o = y + 2 * (q + s * 4 * p);
      o[0] = apcr + bpdr;
      o[1] = apci + bpdi;
      const T t1r = amcr + rr, t1i = amci + ri;
      const T t2r = apcr - bpdr, t2i = apci - bpdi;
      const T t3r = amcr - rr, t3i = amci - ri;
      T* o1 = o + 2 * s;
      T* o2 = o1 + 2 * s;
      T* o3 = o2 + 2 * s;
      if (m > 1) {
        o1[0] = t1r * w1r - t1i * w1i;
        o1[1] = t1i * w1r + t1r * w1i;
        o2[0] = t2r * w2r - t2i * w2i;
        o2[1] = t2i * w2r + t2r * w2i;
        o3[0] = t3r * w3r - t3i * w3i;
        o3[1] = t3i * w3r + t3r * w3i;
      } else {
        o1[0] = t1r, o1[1] = t1i;
        o2[0] = t2r, o2[1] = t2i;
        o3[0] = t3r, o3[1] = t3i;
      }
    }
  }
}

template <typename T>
void Stage2(const T* x, T* y, size_t s) {
  // i counts scalars, not complex terms: real and imaginary parts add alike.
  for (size_t i = 0; i < 2 * s; ++i) {
    const T a = x[i], b = x[i + 2 * s];
    y[i] = a + b;
    y[i + 2 * s] = a - b;
  }
}

}  // namespace

void PlainStage4(const float* x, float* y, size_t m, size_t s, const float* w, bool inverse) {
  Stage4(x, y, m, s, w, inverse);
}
void PlainStage4(const double* x, double* y, size_t m, size_t s, const double* w, bool inverse) {
  Stage4(x, y, m, s, w, inverse);
}
void PlainStage2(const float* x, float* y, size_t s) { Stage2(x, y, s); }
void PlainStage2(const double* x, double* y, size_t s) { Stage2(x, y, s); }

void PlainSplitForward(double* z, size_t m, const double* w, double scale) {
  const double r0 = z[0], i0 = z[1];
  // Both ends are real, so they share slot 0: (3, 1) at scale 1 becomes (4, 2).
  z[0] = (r0 + i0) * scale;
  z[1] = (r0 - i0) * scale;
  for (size_t k = 1; 2 * k < m; ++k) SplitForwardPair(z, k, m - k, w, scale);
  // Slot m/2 is its own mirror, where the split reduces to a conjugate. With m = 1, z[m] would be
  // slot 0's second half, already scaled.
  if (m >= 2) {
    z[m] = z[m] * scale;
    z[m + 1] = -z[m + 1] * scale;
  }
}

void PlainSplitInverse(double* z, size_t m, const double* w, double scale) {
  const double r0 = z[0], rm = z[1];
  // Sum and difference give twice the original slot: (4, 2) at scale 1 becomes (6, 2).
  z[0] = (r0 + rm) * scale;
  z[1] = (r0 - rm) * scale;
  for (size_t k = 1; 2 * k < m; ++k) SplitInversePair(z, k, m - k, w, scale);
  if (m >= 2) {
    // Doubled to match the factor 2 of the other slots; the sign undoes the forward conjugate.
    z[m] = (z[m] + z[m]) * scale;
    z[m + 1] = -(z[m + 1] + z[m + 1]) * scale;
  }
}

}  // namespace qkfft
