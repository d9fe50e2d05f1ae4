// The cascade's wavefront forms (qkiir_vec.cpp): the two-channel SSE2 kernel's bits, or one
// channel in the general kernel's, the delay elements left as those kernels leave them, with all
// sections (of both channels) side by side.
#pragma once
#include <cstdint>

#include "audio/dsp/qkiir.h"

namespace qkiir {

// Channels 0 and 1 of two-channel frames through count sections (1 to 15): level 2 is the AVX2
// form, 3 the AVX-512 one. out may equal in.
void RunPairPipelined(int level, tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, float* out,
                      const float* in, uint32_t frames);
void RunPairPipelined(int level, tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, double* out,
                      const double* in, uint32_t frames);

// Channel c of frames of stride values through count sections (1 to 15) in the general kernel's
// bits (its flush keeps a NaN), the AVX2 form at levels 2 and 3. out may equal in.
void RunOnePipelined(tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, float* out, const float* in,
                     uint32_t frames, uint32_t stride, uint32_t c);
void RunOnePipelined(tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, double* out, const double* in,
                     uint32_t frames, uint32_t stride, uint32_t c);

}  // namespace qkiir
