// Rational approximation by continued fractions with semiconvergents, on the exact binary
// fraction of the double, and the table of common sample-rate ratios.
#include "image/core/geometry/qkratapprox.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace {

constexpr int kRates[11] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
double g_rateTable[11][11];
std::once_flag g_rateTableOnce;

void BuildRateTable() {
  for (int r = 0; r < 11; ++r)
    for (int c = 0; c < 11; ++c) g_rateTable[r][c] = static_cast<double>(kRates[r]) / kRates[c];
}

using u64 = uint64_t;
using u128 = unsigned __int128;

// Continued fraction of N / D (exact) with the denominator within B; the last fraction that fits
// goes to p / q after every term.
void ContinuedFraction(u64 N, u64 D, u64 B, u64* pOut, u64* qOut) {
  u64 p2 = 0, p1 = 1, q2 = 1, q1 = 0, prevRem = 0;
  for (;;) {
    const u64 t = N / D;
    u64 r = N % D;
    u128 p = static_cast<u128>(t) * p1 + p2;
    u128 q = static_cast<u128>(t) * q1 + q2;
    if (q > B) {
      // q1 >= 1 here: the first term's denominator is 1.
      const u64 n = (B - q2) / q1;  // the largest coefficient whose denominator still fits
      if (n < (t + 1) / 2) return;
      // Half the coefficient: only when strictly closer than the last convergent.
      if (static_cast<u128>(n) * 2 == t && static_cast<u128>(prevRem) * q2 <= static_cast<u128>(r) * q1) return;
      p = static_cast<u128>(n) * p1 + p2;
      q = static_cast<u128>(n) * q1 + q2;
      r = 0;
    }
    p2 = p1;
    p1 = static_cast<u64>(p);
    q2 = q1;
    q1 = static_cast<u64>(q);
    N = D;
    D = r;
    prevRem = r;
    *pOut = p1;
    *qOut = q1;
    if (r == 0) return;
  }
}

}  // namespace

void QkRatApprox_BuildRateTable() { std::call_once(g_rateTableOnce, BuildRateTable); }

int QkRatApprox_FindRatePair(double value, int* numerator, int* denominator) {
  QkRatApprox_BuildRateTable();
  for (int r = 0; r < 11; ++r)
    for (int c = 0; c < 11; ++c)
      if (g_rateTable[r][c] == value) {
        *numerator = kRates[r];
        *denominator = kRates[c];
        return 1;
      }
  return 0;
}

void QkRatApprox_Expand(double value, int64_t* numerator, int64_t* denominator, uint64_t bound) {
  const u64 B = bound ? bound : (u64{1} << 63) - 1;
  const double a = std::fabs(value);
  const int64_t sign = value < 0 ? -1 : 1;
  // a = m 2^(e - 52) with the 53-bit significand m.
  u64 bits;
  std::memcpy(&bits, &a, sizeof bits);
  const int biased = static_cast<int>(bits >> 52);
  const int e = (biased ? biased : 1) - 1023;
  const u64 m = (bits & ((u64{1} << 52) - 1)) | (biased ? u64{1} << 52 : 0);
  const bool inverted = a > 1.0;
  u64 N = inverted ? u64{1} << 52 : m;
  u64 D = inverted ? m : u64{1} << 52;
  const int k = inverted ? -e : e;  // never positive
  if (k < 0) {
    if (k < -11) {
      const int drop = -11 - k;  // beyond 52 bits (|value| below 2^-63) nothing is left
      N = drop < 64 ? N >> drop : 0;
      D = drop < 64 ? D >> drop : 0;
    }
    D = -k < 64 ? D << -k : 0;
  }
  if (D == 0) {  // |value| below 2^-63: no 64-bit fraction holds it
    *numerator = 0;
    *denominator = 1;
    return;
  }
  u64 p = 0, q = 1;
  ContinuedFraction(N, D, B, &p, &q);
  *numerator = sign * static_cast<int64_t>(inverted ? q : p);
  *denominator = static_cast<int64_t>(inverted ? p : q);
}

QK_API int QkRatApprox(double value, int bound, int rateFlag, int* numerator, int* denominator, double* error) {
  if (error) *error = 0.0;
  if (!numerator || !denominator) return 0;
  if (rateFlag && QkRatApprox_FindRatePair(value, numerator, denominator)) return 1;
  if (value == 0.0) {
    *numerator = 0;
    *denominator = 1;
    return 0;
  }
  const double a = std::fabs(value);
  if (!(a < 2147483648.0)) return 0;  // not finite, or beyond a 32-bit numerator
  if (bound < 0) bound = 0;
  const u64 B = bound == 0 ? 2147483647u : static_cast<u64>(std::fmax(a, static_cast<double>(bound)));
  int64_t num = 0, den = 1;
  QkRatApprox_Expand(value, &num, &den, B);
  if (den == 0) return 0;
  *numerator = static_cast<int>(num);
  *denominator = static_cast<int>(den);
  if (error) *error = value - static_cast<double>(*numerator) / static_cast<double>(*denominator);
  return 1;
}
