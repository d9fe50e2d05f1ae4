/*
 * Turns a frequency, a gain in dB and a Q into filter coefficients for shelves and a band-pass.
 * Frequencies are fractions of the sampling rate, so the tables' Hz values are divided by kRate
 * before use. Each finder first checks its arguments and returns with the output untouched if they
 * fail. The shelf finders then call Resonator and afterwards set the mix, while the band-pass
 * bends its frequency through a table and computes its own coefficients.
 */
#include "audio/dsp/qkiirfind.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kFinderPi = 3.14159265358979323846;
constexpr double kRate = 44100.0;  // the rate at which the tables' frequencies are given

bool Usable(const void* out, const tQKIIR_FIND_COEFFS* in) {
  return out && in && std::isfinite(in->frequency) && std::isfinite(in->gainDb) && std::isfinite(in->q) &&
         in->q >= 0;
}

// The cap keeps the result under half the sampling rate. The positive lower limit matters when q
// is 0: the exponent becomes minus infinity and exp gives 0, where a frequency of 0 would give
// NaN.
double ClampFrequency(double f, double low) { return f < low ? low : std::min(f, 0.49); }

// The resonator common to the shelf finders.
void Resonator(tQKIIR_SHELF_COEFFS* out, double f, double q) {
  const double fr = ClampFrequency(f, 0.0003);
  const double w = 2 * kFinderPi * fr;
  const double r = std::exp(-kFinderPi * fr / q);
  out->c1 = 2 * r * std::cos(w);
  // This equals r squared, so 1 - c1 + c2 cannot be negative.
  out->c2 = std::exp(-w / q);
  out->g = 1 - out->c1 + out->c2;
  out->y1 = out->y2 = 0;
}

// High-shelf correction: the table's dB per 1 kHz step at 44.1 kHz, straight lines between.
double Correction(double f) {
  static const double kDb[16] = {0, -1, -2, -3, -4, -5, -5, -6, -7, -8, -9, -10, -11, -12, -12, -13};
  const double fp = ClampFrequency(f, 0.0003);
  const double step = 1000.0 / kRate;
  int k = 1;
  while (k < 15 && !(k * step >= fp)) ++k;
  const double x = k * step;
  // For 2500 Hz k is 3 and the value lies halfway between -2 and -3 dB, giving a factor of about
  // 0.75. Above 15 kHz the last segment is extended, down to about -19.6 dB at the cap.
  const double d = kDb[k - 1] + (fp - (x - step)) / step * (kDb[k] - kDb[k - 1]);
  return std::pow(10.0, d / 20);
}

// Band-pass frequency correction: reference frequencies H and, per Q, the frequencies M that
// map onto them (Hz at 44.1 kHz).
const double kQAxis[7] = {0, 0.5, 1, 1.5, 2, 3, 101};
const double kH[7] = {0, 50, 100, 1000, 5000, 10000, 22050};
const double kM[7][7] = {
    {2, 73, 141, 1500, 10000, 20000, 44100},  {1.5, 73, 141, 1500, 10000, 20000, 44100},
    {1, 52, 110, 1150, 6500, 16000, 35280},   {1, 52, 110, 1070, 5750, 13000, 28748},
    {1, 52, 104, 1040, 5500, 11000, 24257},   {1, 51, 102, 1030, 5300, 11000, 24257},
    {1, 51, 102, 1030, 5300, 11000, 24257},
};

// Interpolates the multiplier h/m, not the frequency. The first column of kM must stay above zero
// because it is a divisor.
double Ratio(int row, int j, double f) {
  const double m0 = kM[row][j - 1] / kRate, m1 = kM[row][j] / kRate;
  const double h0 = kH[j - 1] / kRate, h1 = kH[j] / kRate;
  return h0 / m0 + (f - m0) / (m1 - m0) * (h1 / m1 - h0 / m0);
}

double CorrectFrequency(double q, double f) {
  if (q <= 0) return f;
  q = std::min(q, kQAxis[6]);  // the axis ends at 101
  int i = 1;
  while (i < 6 && !(q <= kQAxis[i])) ++i;
  if (f <= kM[i][0] / kRate) return f;
  int j = 1;
  while (j < 6 && !(f <= kM[i][j] / kRate)) ++j;
  // The column found on row i serves both rows. With q 1 and 1150 Hz, i is 2, j is 3 and the
  // weight of upper is 1, so the result is 1000 Hz.
  const double lower = Ratio(i - 1, j, f), upper = Ratio(i, j, f);
  return f * (lower + (q - kQAxis[i - 1]) / (kQAxis[i] - kQAxis[i - 1]) * (upper - lower));
}

}  // namespace

QK_API void QkIIR_FindLowShelfCutCoeffs(tQKIIR_SHELF_COEFFS* out, const tQKIIR_FIND_COEFFS* in) {
  if (!Usable(out, in)) return;
  const double f = in->frequency;
  Resonator(out, f < 500.0 / kRate ? f / 2.2 : f / 3.3, in->q);
  // Dividing by 40 applies half the dB: -20 gives dry 0.316 and wet 0.684. From -25 down the dry
  // part is dropped entirely.
  out->dry = in->gainDb <= -25 ? 0.0 : std::pow(10.0, in->gainDb / 40);
  out->wet = 1 - out->dry;
}

QK_API void QkIIR_FindLowShelfBoostCoeffs(tQKIIR_SHELF_COEFFS* out, const tQKIIR_FIND_COEFFS* in) {
  if (!Usable(out, in)) return;
  Resonator(out, in->frequency / 1.5, in->q);
  out->dry = 1;
  out->wet = std::pow(10.0, in->gainDb / 40) - 1;
}

QK_API void QkIIR_FindHiShelfBoostCoeffs(tQKIIR_SHELF_COEFFS* out, const tQKIIR_FIND_COEFFS* in) {
  if (!Usable(out, in)) return;
  Resonator(out, in->frequency, in->q);
  // Replaces the value Resonator has just written, so it must come after that call.
  out->g = 1.0;
  out->correction = Correction(in->frequency);
  out->dry = 1;
  out->wet = std::pow(10.0, in->gainDb / 40) - 1;
}

QK_API void QkIIR_FindHiShelfCutCoeffs(tQKIIR_SHELF_COEFFS* out, const tQKIIR_FIND_COEFFS* in) {
  if (!Usable(out, in)) return;
  const double f = ClampFrequency(in->frequency, 0.0004);
  // The two branches meet at 0.125, and the factor then rises to 0.984 at 0.49.
  const double k = f < 0.125 ? 0.4 : 0.4 + 1.6 * (f - 0.125);
  const double fh = k * f;
  Resonator(out, fh, in->q);
  out->correction = Correction(fh);
  out->dry = 1;
  out->wet = in->gainDb <= -25 ? -1.0 : std::pow(10.0, in->gainDb / 40) - 1;
}

QK_API void QkIIR_FindBandPassCoeffs(tQKIIR_BANDPASS_COEFFS* out, const tQKIIR_FIND_COEFFS* in) {
  if (!Usable(out, in)) return;
  const double q = in->q;
  const double fc = CorrectFrequency(q, ClampFrequency(in->frequency, 0.0003));
  if (in->gainDb != 0) {
    const double b = fc > 0.001814 ? 0.85 : 0.65;
    // Both forms give b at q 1, so there is no jump, and q 0 never divides.
    const double m = q < 1 ? (1 - q) * 0.9 + b : b / q;
    out->wet = m * (std::pow(10.0, in->gainDb / 20) - 1);
  }
  // The correction can push a low frequency under the limit again: at q 3, 13.23 Hz becomes about
  // 3.2 Hz.
  const double fr = ClampFrequency(fc, 0.0003);
  out->c1 = 2 * std::exp(-kFinderPi * fr / q) * std::cos(2 * kFinderPi * fr);
  out->c2 = std::exp(-2 * kFinderPi * fr / q);
  out->g = std::sqrt(1 - out->c1 + out->c2) * std::cos(kFinderPi * fr);
  out->y1 = out->y2 = 0;
}
