// Gain segment evaluation.
#include "audio/loops/qkloopgain.h"

// Scales both end gains by the master first, so that the value and both differences carry it. With
// a null pointer nothing is written.
QK_API void loop_EvalGainSegment(const tQKGAINSEGMENT* seg, DWORD pos, double* value, double* d1, double* d2) {
  if (!seg || !value || !d1 || !d2) return;
  const double master = *value;
  const double G0 = double(seg->g0) * master;
  const double G1 = double(seg->g1) * master;
  *d1 = 0.0;
  *d2 = 0.0;
  if (seg->length <= 0) {
    *value = G0;
    return;
  }
  const double L = seg->length;
  // Negative when pos lies before start; the unsigned subtraction wraps instead of overflowing.
  const double d = INT(pos - DWORD(seg->start));
  switch (seg->curve) {
    case QKGAIN_CURVE_LINEAR: {
      const double k = (G1 - G0) / L;
      *value = G0 + k * d;
      *d1 = k;
      break;
    }
    case QKGAIN_CURVE_EASEIN: {
      // With gains 0 to 1, L 4 and d 2, k is 1/16, the value 0.25 and d1 5/16; one step gives
      // 0.5625, the value at d 3.
      const double k = (G1 - G0) / (L * L);
      *value = G0 + k * (d * d);
      *d1 = k * ((d + 1) * (d + 1) - d * d);
      *d2 = 2 * k;
      break;
    }
    case QKGAIN_CURVE_EASEOUT: {
      const double u = L - d;
      const double k = (G0 - G1) / (L * L);
      *value = G1 + k * (u * u);
      *d1 = k * ((u - 1) * (u - 1) - u * u);
      *d2 = 2 * k;
      break;
    }
    default:
      *value = G0;
      break;
  }
}

QK_API void LoopEvalGainRamp(const tQKGAINRAMP* ramp, DWORD, double* value, double* d1, double* d2) {
  loop_EvalGainSegment(ramp, 0, value, d1, d2);
}
