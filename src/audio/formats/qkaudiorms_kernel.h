// The level measurement kernels by processor level, for the selectors and for tests that compare
// the processor forms with the plain ones.
#pragma once
#include "audio/formats/qkaudiorms.h"

namespace qkrms {

// The kernel of a sample type at a level as qkmix::MixLevel gives it (0 plain, 1 SSE2, 2 AVX2,
// 3 AVX-512); null for a type without one. A level above the processor's must not be run.
QkAudioCalcRMSFn RmsKernelAt(int level, int type);
QkAudioCalcPreRMSFn PreRmsKernelAt(int level, int type);

}  // namespace qkrms
