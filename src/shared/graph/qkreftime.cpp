#include "shared/graph/qkreftime.h"

QK_API LONGLONG QkSamplesToRefTime(LONGLONG count, DWORD rate) {
  if (!rate) return 0;
  const double t = double(count) / double(rate) * 10000000.0 + 0.5;
  // Values past the 64-bit range saturate instead of being undefined.
  if (!(t < 9.2233720368547748e18)) return t != t ? 0 : INT64_MAX;
  if (t <= -9.2233720368547758e18) return INT64_MIN;
  return LONGLONG(t);
}
