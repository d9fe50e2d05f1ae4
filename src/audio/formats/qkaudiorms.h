// Level measurement of interleaved blocks, channel by channel: the root mean square on the
// normalised scale (1.0 = full scale), and for float blocks the raw per-channel sums of squares or
// of magnitudes that a caller combines over several blocks.
#pragma once
#include "audio/formats/qkwaveformat.h"

// (channels, samples, frames, out): writes out[0 .. channels - 1]; nothing for fewer than one
// channel. A frame count below 1 measures an empty block (every channel reads 0.0).
typedef void (*QkAudioCalcRMSFn)(LONG channels, const void* samples, LONG frames, float* out);
// (channels, samples, frames, out, squared): the sum of x x x (squared non-zero, each product in
// single precision) or of |x| over each channel's samples, rounded to single.
typedef void (*QkAudioCalcPreRMSFn)(LONG channels, const void* samples, LONG frames, float* out, LONG squared);

// The kernel for the format's sample type: 16, 49, 17, 18, 48, 19, 32 and 33; null otherwise.
QK_API QkAudioCalcRMSFn QkAudio_GetCalcRMSFunction(const WAVEFORMATEX* format);
// S_OK (also for 0 frames, nothing written); E_NOTIMPL for a type without a kernel; E_INVALIDARG
// for a null pointer or frames x channels beyond 2^31 - 1. Nothing is written on an error.
QK_API HRESULT QkAudio_CalcRMS(const WAVEFORMATEX* format, const void* samples, DWORD frames, float* out);
// The kernel for single and double float blocks; null otherwise.
QK_API QkAudioCalcPreRMSFn QkAudio_GetCalcPreRMSFunction(const WAVEFORMATEX* format);
// Results as QkAudio_CalcRMS, with E_NOTIMPL for any type but 32 and 33.
QK_API HRESULT QkAudio_CalcPreRMS(const WAVEFORMATEX* format, const void* samples, DWORD frames, float* out,
                                  LONG squared);
