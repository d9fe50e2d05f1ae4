// Rational approximation: a double as a fraction of two 32-bit integers within a bound, by
// continued fractions, with an optional exact answer for ratios of the common sample rates.
#pragma once
#include "base/qkapi.h"

// Stores the best fraction of `value` whose numerator and denominator do not exceed the bound
// (0: 2147483647; a non-zero bound below |value| is raised to it) and returns 1; the sign goes on
// the numerator and `error` receives value - numerator / denominator. With `rateFlag` set, a value
// equal to rate A / rate B of the sample rates 8000 ... 192000 gives A / B unreduced (first pair in
// rate order). 0.0 gives 0/1 and the result 0. Any output pointer may be null.
QK_API int QkRatApprox(double value, int bound, int rateFlag, int* numerator, int* denominator, double* error);
