// The power-of-two FFT behind the signal primitives: a Stockham (self-sorting) transform in
// radix-4 stages, with one radix-2 stage last for odd orders, over twiddle tables made once per
// length. Each stage reads one array and writes another; the plan routes the stages between the
// caller's arrays and two work arrays. A plain form and an AVX2 form of each stage give the same
// bits: every element goes through the same operations in the same order in both.
//
// Complex data are (real, imaginary) pairs of T (float or double). Stage "m, s" of a radix-4
// transform takes, for p < m and q < s, the four terms x[q + s(p + k m)], k = 0..3, and writes
// y[q + s(4p + k)]; its twiddles for p are W^p, W^2p, W^3p (W the 4m-th root of unity of the
// direction), stored as three arrays of m terms. Stages with m = 1 multiply by nothing.
#pragma once
#include <cstddef>

namespace qkfft {

// Radix-4 stage, m > 0, s > 0. inverse: the twiddles are the inverse direction's and the
// quarter turn is +i in place of -i.
void PlainStage4(const float* x, float* y, size_t m, size_t s, const float* w, bool inverse);
void PlainStage4(const double* x, double* y, size_t m, size_t s, const double* w, bool inverse);
void Avx2Stage4(const float* x, float* y, size_t m, size_t s, const float* w, bool inverse);
void Avx2Stage4(const double* x, double* y, size_t m, size_t s, const double* w, bool inverse);
// The last radix-2 stage of an odd order: y[q] = x[q] + x[q + s], y[q + s] = x[q] - x[q + s].
void PlainStage2(const float* x, float* y, size_t s);
void PlainStage2(const double* x, double* y, size_t s);
void Avx2Stage2(const float* x, float* y, size_t s);
void Avx2Stage2(const double* x, double* y, size_t s);

// The real transform of N = 2M doubles through the complex transform of M terms z[k] = x[2k] +
// i x[2k+1], in place on the packed layout (slot 0 holds the real parts of X[0] and X[M]). w holds
// W^k = exp(-2 pi i k / N) for k <= M/2 (forward), or its conjugates (inverse). The forward split
// makes the spectrum from Z and multiplies by scale; the inverse one makes 2Z from the spectrum,
// multiplied by scale, so that the unnormalised complex inverse of M terms gives N times the input.
void PlainSplitForward(double* z, size_t m, const double* w, double scale);
void PlainSplitInverse(double* z, size_t m, const double* w, double scale);
void Avx2SplitForward(double* z, size_t m, const double* w, double scale);
void Avx2SplitInverse(double* z, size_t m, const double* w, double scale);

// One pair (k, j = M - k), 0 < k < M/2, of the splits: shared by both forms so that the vector
// form's leftovers match its plain form.
namespace {
[[maybe_unused]] inline void SplitForwardPair(double* z, size_t k, size_t j, const double* w, double scale) {
  const double zr = z[2 * k], zi = z[2 * k + 1], yr = z[2 * j], yi = z[2 * j + 1];
  const double er = 0.5 * (zr + yr), ei = 0.5 * (zi + -yi);
  const double dr = zr - yr, di = zi - -yi;
  const double orr = 0.5 * di, oi = 0.5 * -dr;
  const double wr = w[2 * k], wi = w[2 * k + 1];
  const double tr = orr * wr - oi * wi, ti = oi * wr + orr * wi;
  z[2 * k] = (er + tr) * scale;
  z[2 * k + 1] = (ei + ti) * scale;
  z[2 * j] = (er - tr) * scale;
  z[2 * j + 1] = -(ei - ti) * scale;
}
[[maybe_unused]] inline void SplitInversePair(double* z, size_t k, size_t j, const double* w, double scale) {
  const double xr = z[2 * k], xi = z[2 * k + 1], yr = z[2 * j], yi = z[2 * j + 1];
  const double er = xr + yr, ei = xi + -yi;
  const double dr = xr - yr, di = xi - -yi;
  const double wr = w[2 * k], wi = w[2 * k + 1];
  const double orr = dr * wr - di * wi, oi = di * wr + dr * wi;
  z[2 * k] = (er + -oi) * scale;
  z[2 * k + 1] = (ei + orr) * scale;
  z[2 * j] = (er + oi) * scale;
  z[2 * j + 1] = (-ei + orr) * scale;
}
}  // namespace

}  // namespace qkfft
