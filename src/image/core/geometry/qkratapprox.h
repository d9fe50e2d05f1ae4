// Rational approximation: a double as a fraction of two 32-bit integers within a bound, by
// continued fractions, with an exact answer for ratios of two common sample rates.
#pragma once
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
