// Mix kernels: one buffer of interleaved samples added into another, each source sample scaled by
// the gain of its channel, the source converted to the destination's sample type on the way. One
// kernel per (destination type, source type) pair of the eight linear types 16, 49, 17, 18, 48,
// 19, 32 and 33, for whole interleaved buffers and for single strided channels.
#pragma once
#include "audio/formats/qkwaveformat.h"

// Adds count samples (frames x channels) of src into dst; sample i takes gains[i mod channels].
// Integer destinations saturate, float destinations are not clipped. A count below 1, or a channel
// count of 0, touches nothing.
typedef void (*QkAudioMixFn)(void* dst, const void* src, LONG count, DWORD channels, const double* gains);

// The kernel of a pair, destination first; null when either type is not one of the eight. The
// processor variant is chosen at every call by what the allowed mask of QkGetCPUSupport permits
// at that moment.
QK_API QkAudioMixFn QkAudio_GetMixFunction2(QKSAMPLETYPE dstType, QKSAMPLETYPE srcType);
QK_API QkAudioMixFn QkAudio_GetMixFunction(const WAVEFORMATEX* dst, const WAVEFORMATEX* src);

// Mixes frames x (source channels) samples with one gain per source channel. S_OK (also for 0
// frames, whatever the formats); E_NOTIMPL when the pair has no kernel; E_INVALIDARG for a null
// format, buffer or gain array, or for frames x channels beyond 2^31 - 1. Nothing is written on an
// error.
QK_API HRESULT QkAudio_Mix(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat, const void* src,
                           DWORD frames, const double* gains);

// Adds source channel srcChannel into destination channel dstChannel over frames frames, with one
// gain; the channel counts are the strides of the two buffers, in samples. Nothing else in either
// buffer is touched, and a frame count below 1 does nothing.
typedef void (*QkAudioMixChannelsFn)(void* dst, DWORD dstChannels, DWORD dstChannel, const void* src,
                                     DWORD srcChannels, DWORD srcChannel, LONG frames, double gain);

QK_API QkAudioMixChannelsFn QkAudio_GetMixChannelsFunction2(QKSAMPLETYPE dstType, QKSAMPLETYPE srcType);
QK_API QkAudioMixChannelsFn QkAudio_GetMixChannelsFunction(const WAVEFORMATEX* dst, const WAVEFORMATEX* src);

// Mixes every source channel c into destination channel map[c] with gains[c], channel 0 first;
// entries that are negative or not below the destination's channel count leave the channel out.
// A null map is QkAudio_Mix with the same arguments. S_OK (also for 0 frames); E_NOTIMPL when the
// pair has no kernel; E_INVALIDARG for a negative frame count, a null format, buffer or gain array.
QK_API HRESULT QkAudio_MixChannels(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat,
                                   const void* src, LONG frames, const LONG* channelMap, const double* gains);

// ---- stereo float frames ------------------------------------------------------------------------

// A constant 2 x 2 matrix over stereo frames: left out = ll x left + rl x right, right out =
// lr x left + rr x right.
struct tQKENGINE_PAN2STEREO {
  float ll;  // left input into the left output
  float rr;  // right input into the right output
  float lr;  // left input into the right output
  float rl;  // right input into the left output
};
static_assert(sizeof(tQKENGINE_PAN2STEREO) == 16 && offsetof(tQKENGINE_PAN2STEREO, lr) == 8);

// Applies the matrix to frames stereo float frames of src and writes the result into dst (add 0) or
// adds it to dst (any other add). Every product and sum is rounded to single precision. dst must
// not overlap src. Nothing happens for a frame count below 1 or a null pointer.
QK_API void LowLevel_1To1_StaticPan_Float(void* dst, void* src, LONG frames, tQKENGINE_PAN2STEREO* pan, int add);
// The same with gains[0] on the left and gains[1] on the right samples; dst may be src.
QK_API void LowLevel_1To1_StaticGain_Float(void* dst, void* src, LONG frames, float* const gains, int add);
