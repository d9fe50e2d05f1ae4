// The library's recursive filter: a cascade of up to 15 second-order sections, designed from an
// analog prototype (Butterworth, Chebyshev I with 0.5 dB ripple, Bessel) or placed directly
// (resonator, notch), run over channels 0 and 1 of interleaved float or double frames.
//
// Frequencies are normalised: divided by the sample rate, 0.5 being the Nyquist frequency.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/qkapi.h"

enum QKIIR_TYPE : int32_t {
  QKIIR_LOWPASS = 0,   // with a gain: low shelf
  QKIIR_HIGHPASS = 1,  // with a gain: high shelf
  QKIIR_BANDSTOP = 2,  // with a gain: band cut
  QKIIR_BANDPASS = 3,  // with a gain: band boost
};

enum QKIIR_DESIGN : int32_t {
  QKIIR_BUTTERWORTH = 0,  // also every value other than 1, 2 and 3
  QKIIR_CHEBYSHEV = 1,    // type I, 0.5 dB ripple
  QKIIR_BESSEL = 2,       // table of poles, orders 1 to 10
  QKIIR_RESONATOR = 3,    // one two-pole section: resonator (band-pass) or notch (band-stop)
};

// A polynomial record that the filter clears, copies and hands out; no operation fills it.
struct tQKIIR_POLYNOMIAL {
  uint32_t degree;
  double coeffs[31];
};

// One section, direct form II: w = x + a1 z1 + a2 z2, y = b0 w + b1 z1 + b2 z2. Its transfer
// function is (b0 + b1 z^-1 + b2 z^-2) / (1 - a1 z^-1 - a2 z^-2): the feedback coefficients carry
// the sign under which they are added. Delay elements exist for channels 0 and 1.
struct tQKIIR_BIQUAD {
  double b0, b1, b2, a1, a2;
  double z1[2];
  double z2[2];
};
static_assert(sizeof(tQKIIR_BIQUAD) == 72);

#define QKIIR_MAX_BIQUADS 15
// Design flag: never use the two-channel SIMD kernels.
#define QKIIR_FLAG_NO_SIMD 0x1u

class QK_API CQkIIR {
 public:
  // An empty filter: no sections, gain and dry 0. Processing it writes zeros.
  CQkIIR();
  // A copy of every field of other, delay elements included; an empty filter for null.
  explicit CQkIIR(const CQkIIR* other);
  CQkIIR(const CQkIIR&) = default;
  CQkIIR& operator=(const CQkIIR&) = default;
  // Moves copy: the source keeps its values.
  CQkIIR(CQkIIR&&) = default;
  CQkIIR& operator=(CQkIIR&&) = default;

  // Designs the filter and clears its delay elements. order: poles of the low-pass prototype,
  // 1 to 15 (Bessel 1 to 10; ignored by the resonator); low- and high-pass designs have
  // ceil(order / 2) sections, band designs order sections. cutoff: cutoff or centre frequency in
  // (0, 0.5]; band edges are cutoff / sqrt(2^q) and cutoff sqrt(2^q), and a cutoff or edge above
  // 0.4999 is designed at 0.4999 (at 0.5 the poles would sit on the unit circle; a band whose
  // lower edge is not below 0.4999 is refused). q: bandwidth in octaves for band designs (> 0),
  // the pole pair's Q for the
  // resonator (> 0). gainDb: 0 for a plain filter, else the output is the input plus the
  // normalised filter's output times 10^(gainDb/20) - 1 (shelf, band boost or band cut).
  // channels: interleaved channels that processing sees (any count; channels 0 and 1 are
  // filtered). flags: QKIIR_FLAG_NO_SIMD.
  // Returns 0; E_INVALIDARG for a cutoff outside (0, 0.5] or NaN (the filter is unchanged);
  // E_INVALIDARG for an order out of range, a resonator type other than the band types, a band
  // or resonator q that is not above 0, or a gain that is not finite, and E_FAIL when the
  // resonator's pole angle is not found: those leave the filter cleared (no sections, gain and
  // dry 0), so that processing writes zeros.
  // The sections keep numerators with b0 = 1 and the gain normalises the cascade, except for a
  // design whose normalisation gain lies below 1e-12 (low cutoffs of high orders): there the
  // sections carry it, each scaled to unity at the normalisation point, so that an input times
  // the gain does not fall under the delay elements' flush level and every accepted design passes
  // a tone as its response says.
  HRESULT Design(QKIIR_TYPE type, QKIIR_DESIGN method, uint32_t order, double cutoff, double q, double gainDb,
                 uint32_t channels, uint32_t flags);

  // output = dry x + cascade(gain x) over channels 0 and 1 under the mask (0 means 3; bits of
  // channels above 1 select nothing). A channel that the mask adds to the last call's starts
  // from silence. out may equal in; channels the mask leaves out are neither read nor written.
  void ProcessFloat(float* out, const float* in, uint32_t frames, uint32_t mask);
  void ProcessDouble(double* out, const double* in, uint32_t frames, uint32_t mask);
  // Clears the delay elements of the masked channels (below the channel count, at most 1).
  void Reset(uint32_t mask);
  void ResetAll();
  // Copies the delay elements of other's sections (as many as other has) into this filter's
  // sections of the same index; nothing else changes.
  void SetDelayElementsFrom(const CQkIIR* other);

  // For loops that run the two-channel wavefront steppers (qkiir_pipe.h) themselves, between work
  // of their own: starts a block of two-channel frames with both channels as processing does and
  // gives the filter's vector level (2 AVX2, 3 AVX-512) with its sections and gains when that
  // block would run a vector form there; 0 (nothing started) otherwise. PipeLevel: that level
  // alone.
  __attribute__((visibility("hidden"))) uint32_t PipeLevel() const;
  __attribute__((visibility("hidden"))) uint32_t StartPipe(tQKIIR_BIQUAD** sec, uint32_t* count, double* gain,
                                                           double* dry);

  // Out of line: exported by the library like the class's other members.
  uint32_t getNumBiquads() const;
  uint32_t getChannels() const;

 protected:
  uint32_t getLastChannelMask() const { return m_lastMask; }
  // Record 0 or 1; null above.
  tQKIIR_POLYNOMIAL* getPolynomial(uint32_t index) { return index < 2 ? &m_polynomial[index] : nullptr; }
  // The section below the section count; null otherwise.
  tQKIIR_BIQUAD* getBiquad(uint32_t index) { return index < m_numBiquads ? &m_biquads[index] : nullptr; }
  double getGain() const { return m_gain; }
  double getDry() const { return m_dry; }

 private:
  // Helpers of the class's own, not exported.
  __attribute__((visibility("hidden"))) void Clear();
  __attribute__((visibility("hidden"))) void StartBlock(uint32_t* mask);
  __attribute__((visibility("hidden"))) void ProcessGeneralFloat(float* out, const float* in, uint32_t frames,
                                                                 uint32_t mask);
  __attribute__((visibility("hidden"))) void ProcessGeneralDouble(double* out, const double* in, uint32_t frames,
                                                                  uint32_t mask);

  uint32_t m_channels;
  uint32_t m_lastMask;
  tQKIIR_POLYNOMIAL m_polynomial[2];
  uint32_t m_numBiquads;
  tQKIIR_BIQUAD m_biquads[QKIIR_MAX_BIQUADS];
  double m_gain;
  double m_dry;
  uint32_t m_useSimd;  // a filter allowed SIMD: the vector level (1 SSE2, 2 AVX2, 3 AVX-512), else 0
};
