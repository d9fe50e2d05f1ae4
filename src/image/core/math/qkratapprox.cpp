// Rational approximation (see qkratapprox.h).
#include "image/core/math/qkratapprox.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace {

constexpr int kRates[11] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
double g_ratios[11][11];
std::once_flag g_ratiosFilled;

void BuildRateTable() {
  std::call_once(g_ratiosFilled, [] {
    for (int r = 0; r < 11; ++r)
      for (int c = 0; c < 11; ++c) g_ratios[r][c] = double(kRates[r]) / double(kRates[c]);
  });
}

bool FindRatePair(double value, int* numerator, int* denominator) {
  BuildRateTable();
  for (int r = 0; r < 11; ++r)
    for (int c = 0; c < 11; ++c)
      if (g_ratios[r][c] == value) {
        *numerator = kRates[r];
        *denominator = kRates[c];
        return true;
      }
  return false;
}

// The continued-fraction expansion of |value| (or of its reciprocal above 1) under the limit;
// returns the last fraction that fits as signed numerator and denominator (denominator 0: none).
void Expand(double value, uint64_t limit, int64_t* numerator, uint64_t* denominator) {
  const bool negative = value < 0;
  const double a = std::fabs(value);
  uint64_t bits = 0;
  std::memcpy(&bits, &a, sizeof bits);
  const int biased = int(bits >> 52 & 0x7FF);
  uint64_t m = bits & ((uint64_t(1) << 52) - 1);
  int e = biased - 1023;
  if (biased == 0) e = -1022;  // subnormal: no leading bit
  else m |= uint64_t(1) << 52;
  const bool inverted = a > 1;
  uint64_t N = inverted ? uint64_t(1) << 52 : m;
  uint64_t D = inverted ? m : uint64_t(1) << 52;
  const int k = inverted ? -e : e;
  if (k < 0) {
    // Keep D below 2^64: drop low bits of both first when the shift would pass 11 bits.
    if (k < -11) {
      const int drop = -11 - k;
      N = drop >= 64 ? 0 : N >> drop;
      D = drop >= 64 ? 0 : D >> drop;
    }
    D = (D == 0 || -k >= 64) ? 0 : D << -k;
  }
  *numerator = 0;
  *denominator = 0;
  if (D == 0) return;
  uint64_t p2 = 0, p1 = 1, q2 = 1, q1 = 0, prevRem = 0;
  for (;;) {
    const uint64_t t = N / D;
    uint64_t r = N % D;
    uint64_t p = t * p1 + p2;
    uint64_t q = t * q1 + q2;
    // Overflow of the products counts as passing the limit.
    const bool overflow = (q1 && t > (UINT64_MAX - q2) / q1);
    if (overflow || q > limit) {
      const uint64_t n = q1 ? (limit - q2) / q1 : 0;
      if (n < (t + 1) / 2) break;
      if (2 * n == t && prevRem * q2 <= r * q1) break;
      p = n * p1 + p2;
      q = n * q1 + q2;
      r = 0;
    }
    p2 = p1;
    p1 = p;
    q2 = q1;
    q1 = q;
    N = D;
    D = r;
    prevRem = r;
    const uint64_t num = inverted ? q : p;
    const uint64_t den = inverted ? p : q;
    *numerator = negative ? -int64_t(num) : int64_t(num);
    *denominator = den;
    if (r == 0) break;
  }
}

}  // namespace

QK_API int QkRatApprox(double value, int bound, int rateFlag, int* numerator, int* denominator, double* error) {
  if (error) *error = 0.0;
  int n = 0, d = 0;
  if (rateFlag && FindRatePair(value, &n, &d)) {
    if (numerator) *numerator = n;
    if (denominator) *denominator = d;
    return 1;
  }
  if (value == 0.0 || std::isnan(value)) {
    if (numerator) *numerator = 0;
    if (denominator) *denominator = 1;
    return 0;
  }
  uint64_t limit = 2147483647;
  if (bound != 0) {
    const double raised = std::fmax(std::fabs(value), double(bound));
    // Values beyond 32 bits cannot be stored; the limit stays at what an int holds.
    limit = raised >= 2147483647.0 ? 2147483647 : uint64_t(raised);
    // A bound that truncates to 0 means no limit: the largest fraction a 32-bit int stores.
    if (limit == 0) limit = 2147483647;
  }
  if (std::isinf(value)) return 0;
  int64_t num = 0;
  uint64_t den = 0;
  Expand(value, limit, &num, &den);
  if (den == 0) return 0;
  n = int(num);
  d = int(den);
  if (numerator) *numerator = n;
  if (denominator) *denominator = d;
  if (error) *error = value - double(n) / double(d);
  return 1;
}
