// The steps of CQkIIR::Design on pole-zero sets: analog prototypes, frequency and bilinear
// transformations, the direct resonator and notch, and the grouping of a digital set into
// sections with its normalisation gain.
#pragma once
#include <cstdint>

#include "audio/dsp/qkiir.h"

namespace qkiir {

struct Complex {
  double re, im;
};

// A pole-zero set: a design never needs more than 30 of either.
struct PoleZeroSet {
  uint32_t numPoles;
  uint32_t numZeros;
  Complex poles[31];
  Complex zeros[31];
};

// The digital set of a prototype design (methods other than QKIIR_RESONATOR) of the given type
// (band-stop with a gain already turned into band-pass) between the band edges f1 and f2
// (f1 = f2 = cutoff for low- and high-pass). E_INVALIDARG for an order the method lacks.
HRESULT PrototypeDesign(QKIIR_TYPE type, QKIIR_DESIGN method, uint32_t order, double f1, double f2,
                        PoleZeroSet* digital);
// The resonator (band-pass) or notch (band-stop) placed directly at cutoff with the pole pair's
// Q. E_FAIL when the resonator's pole angle is not found in 50 evaluations; E_INVALIDARG for
// other types.
HRESULT DirectDesign(QKIIR_TYPE type, double cutoff, double q, PoleZeroSet* digital);
// Groups the set (reordered in place) into sections, section 0 first; returns their count.
uint32_t BuildSections(PoleZeroSet* set, tQKIIR_BIQUAD* sections);
// The gain that normalises the cascade for the type: 1/H(1), 1/H(-1), 1/sqrt(H(1) H(-1)) or
// 1/|H| at (f1 + f2) / 2; 1.0 when the response is 0 and for other types.
double NormalisationGain(QKIIR_TYPE type, const tQKIIR_BIQUAD* sections, uint32_t count, double f1, double f2);
// Scales each section to unity at the normalisation point of the type (its numerator times that
// section's own normalisation gain) and answers the input gain left over: gain divided by the
// factors applied (about 1 when gain normalised the cascade).
double CarryGainInSections(QKIIR_TYPE type, tQKIIR_BIQUAD* sections, uint32_t count, double f1, double f2,
                           double gain);

}  // namespace qkiir
