// Known content for sample buffers: silence over whole frames or in one channel, a buffer of
// copies of one frame, and the full scale of an integer bit depth.
#pragma once
#include "audio/formats/qkwaveformat.h"

// Silence over nBlockAlign x frames bytes: 0x80 bytes for unsigned 8-bit samples, zero bytes
// otherwise. S_OK (also for 0 frames, whatever the format); E_FAIL for a format tag without
// silence. An extensible record of another sub-format than PCM or IEEE float is left as it is.
QK_API HRESULT QkAudio_FillSilence(const WAVEFORMATEX* format, void* buffer, DWORD frames);
// The same by the descriptor's sample type (E_FAIL for types without silence: 0, 128, 129).
QK_API HRESULT QkAudio_FillSilence(const _qkwaveformat* format, void* buffer, DWORD frames);
// Silence into one channel of an interleaved buffer; the other channels keep their samples. E_FAIL
// for a channel out of range, a format it cannot fill, or frames (nBlockAlign) too short for the
// channels' samples.
QK_API HRESULT QkAudio_FillSilenceChannel(const WAVEFORMATEX* format, void* buffer, DWORD channel, DWORD frames);
// Fills frames frames of dst with copies of one frame given in the source format: copied as it is
// when the sample types agree, otherwise as a converted stereo pair (pairs of types it cannot
// convert, and frames too short for the pair, give silence). Always S_OK.
QK_API HRESULT QkAudio_FillWithSample(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat,
                                      const void* srcFrame, DWORD frames);
// 2^(bits - 1) for 8, 16, 24 and 32 bits; 1.0 for any other value.
QK_API double QkAudio_GetNormalizeFactor(INT bits);
