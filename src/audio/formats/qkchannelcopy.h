// Channel-mapping copy: one kernel per (destination type, source type) pair copies one channel of
// an interleaved buffer into one channel of another, converting the sample type on the way.
#pragma once
#include "audio/formats/qkaudiocopy.h"

// Copies source channel srcChannel of frames frames into destination channel dstChannel; the
// channel counts are the strides of the two buffers, in samples. Frames are walked first to last;
// nothing else in either buffer is touched, and a count below 1 does nothing.
typedef void (*QkAudioCopyChannelsFn)(void* dst, DWORD dstChannels, DWORD dstChannel, const void* src,
                                      DWORD srcChannels, DWORD srcChannel, LONG frames);

// The kernel of a pair, destination first; null where the pair has none. Types 128 and 129 have
// kernels here, unlike in the conversion family.
QK_API QkAudioCopyChannelsFn QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE dstType, QKSAMPLETYPE srcType);
QK_API QkAudioCopyChannelsFn QkAudio_GetCopyChannelsFunction(const WAVEFORMATEX* dst, const WAVEFORMATEX* src);
QK_API QkAudioCopyChannelsFn QkAudio_GetCopyChannelsFunction(const WAVEFORMATEX* dst, const _qkwaveformat* src);
QK_API QkAudioCopyChannelsFn QkAudio_GetCopyChannelsFunction(const _qkwaveformat* dst, const WAVEFORMATEX* src);

// Routes every source channel i to destination channel map[i] (entries that are negative or not
// below the destination's channel count drop the channel); destination channels that no entry
// names keep their samples. S_OK, or E_NOTIMPL when the pair has no kernel. A null map converts
// the whole buffer with QkAudio_Copy at gain 1.0 and returns its result.
QK_API HRESULT QkAudio_CopyChannels(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat,
                                    const void* src, DWORD frames, const int* channelMap);

// QkAudio_Copy over an unsigned 32-bit frame count: counts beyond 2^31 - 1 run in pieces, in the
// order that keeps an in-place conversion correct.
HRESULT QkAudio_CopyFrames(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat, const void* src,
                           DWORD frames, float gain);
