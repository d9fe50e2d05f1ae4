// Rational approximation: a double as a fraction of two 32-bit integers within a bound, by
// continued fractions, with an exact answer for ratios of two common sample rates.
#pragma once
#include <cstdint>

#include "base/qkapi.h"

// Stores value ~ numerator / denominator and error = value - numerator / denominator; returns 1.
// bound: the largest numerator or denominator magnitude (0: 2147483647), raised to |value| when
// smaller. rateFlag != 0 first looks for rate A / rate B of the common rates (8000 ... 192000) equal
// to value and answers A / B unreduced (error 0). The bound limits the denominator of the
// expansion, which runs on 1 / |value| when |value| > 1: there the result is the best fraction of
// the reciprocal under the bound (5.49603 with bound 9 gives 6/1).
// 0.0 gives 0/1 and returns 0. Values that no 32-bit fraction can hold (not finite, |value| of
// 2^31 or more) return 0 and store nothing but error 0; |value| below 2^-63 gives 0/1 (error =
// value). A negative bound counts as 0. numerator and denominator must not be null (0 otherwise);
// error may be null.
QK_API int QkRatApprox(double value, int bound, int rateFlag, int* numerator, int* denominator, double* error);

// Its steps, for the library's own use: the table of common-rate ratios (filled once), the
// rate-pair answer alone (1 on a match), and the continued fraction of |value| or 1/|value| with
// the denominator of the expansion within bound (0: 2^63 - 1; not raised to |value|), the sign
// on the numerator, 0/1 for |value| below 2^-63.
void QkRatApprox_BuildRateTable();
int QkRatApprox_FindRatePair(double value, int* numerator, int* denominator);
void QkRatApprox_Expand(double value, int64_t* numerator, int64_t* denominator, uint64_t bound);
