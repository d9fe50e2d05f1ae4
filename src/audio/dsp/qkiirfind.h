// Coefficient finders for shelving and band-pass filters that the caller runs itself: one
// two-pole resonator y[n] = g x[n] + c1 y[n-1] - c2 y[n-2] with poles at r e^(+-jw), and the
// factors to mix it with the input. Frequencies are normalised (divided by the sample rate);
// several constants are frequencies at 44,100 Hz.
#pragma once
#include "base/qkapi.h"

// Input of every finder.
struct tQKIIR_FIND_COEFFS {
  double frequency;  // normalised
  double gainDb;
  double q;
};

// Output of the shelf finders.
struct tQKIIR_SHELF_COEFFS {
  double y1, y2;      // the resonator's history, set to 0
  double c1;          // 2 r cos w
  double c2;          // r^2
  double g;           // input gain: 1 - c1 + c2 (unity at DC), 1.0 from the high-shelf boost
  double correction;  // high-shelf correction gain (the high-shelf finders only)
  double dry;
  double wet;
};
static_assert(sizeof(tQKIIR_SHELF_COEFFS) == 64);

// Output of the band-pass finder.
struct tQKIIR_BANDPASS_COEFFS {
  double y1, y2, c1, c2, g;
  double wet;  // written only for a gain other than 0
};
static_assert(sizeof(tQKIIR_BANDPASS_COEFFS) == 48);

// Each finder writes the fields its description names and leaves the others as the caller set
// them. Nothing is written for a null pointer, a frequency, gain or Q that is not finite, or a Q
// below 0 (whose resonator would be unstable).
QK_API void QkIIR_FindLowShelfCutCoeffs(tQKIIR_SHELF_COEFFS* out, const tQKIIR_FIND_COEFFS* in);
QK_API void QkIIR_FindLowShelfBoostCoeffs(tQKIIR_SHELF_COEFFS* out, const tQKIIR_FIND_COEFFS* in);
QK_API void QkIIR_FindHiShelfBoostCoeffs(tQKIIR_SHELF_COEFFS* out, const tQKIIR_FIND_COEFFS* in);
QK_API void QkIIR_FindHiShelfCutCoeffs(tQKIIR_SHELF_COEFFS* out, const tQKIIR_FIND_COEFFS* in);
QK_API void QkIIR_FindBandPassCoeffs(tQKIIR_BANDPASS_COEFFS* out, const tQKIIR_FIND_COEFFS* in);
