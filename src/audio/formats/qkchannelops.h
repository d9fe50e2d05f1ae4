// Operations on single channels of interleaved buffers: extract, insert, copy to all or to another
// channel, mute, swap the first two, average all, and change the channel count.
//
// Results: S_OK; E_FAIL for a sample type or layout a function does not handle (a record whose
// nBlockAlign / nChannels is smaller than its sample size included); E_INVALIDARG for a channel
// index outside the channel count; E_NOTIMPL and E_INVALIDARG for differing sample types where
// stated. Nothing is written when a function fails.
#pragma once
#include "audio/formats/qkwaveformat.h"

// dst[i] = sample `channel` of source frame i. One channel copies the whole buffer (E_NOTIMPL for
// a type without a conversion kernel).
QK_API HRESULT QkAudio_ExtractChannel(void* dst, LONG channel, const void* src, QKSAMPLETYPE type, DWORD channels,
                                      LONG frames);
QK_API HRESULT QkAudio_ExtractChannel(void* dst, DWORD channel, const void* src, const WAVEFORMATEX* format,
                                      DWORD frames);
// Sample `channel` of destination frame i = src[i]; one channel copies the bytes as they are.
QK_API HRESULT QkAudio_InsertChannel(void* dst, QKSAMPLETYPE type, LONG channels, LONG channel, const void* src,
                                     DWORD frames);
// A stereo buffer of channels firstChannel and firstChannel + 1; a stereo source is copied whole.
// Types 16, 17, 18, 19, 32 and 33.
QK_API HRESULT QkAudio_ExtractChannelPair(void* dst, DWORD firstChannel, const void* src, const WAVEFORMATEX* format,
                                          DWORD frames);
// Every sample of destination frame i = sample `channel` of source frame i, frames first to last
// (E_NOTIMPL for differing sample types).
QK_API HRESULT QkAudio_CopyChannelToAll(void* dst, const void* src, const WAVEFORMATEX* srcFormat,
                                        const WAVEFORMATEX* dstFormat, LONG channel, DWORD frames);
// The same, safe in place (E_INVALIDARG for differing sample types).
QK_API HRESULT QkAudio_CopyChannelToMultiMono(void* dst, const WAVEFORMATEX* dstFormat, const void* src,
                                              const WAVEFORMATEX* srcFormat, LONG channel, LONG frames);
QK_API HRESULT QkAudio_CopyChannelToMultiMono2(void* dst, LONG dstChannels, const void* src, LONG srcChannels,
                                               LONG channel, LONG frames, QKSAMPLETYPE type);
// In place: sample toChannel = sample fromChannel in every frame. Types 16, 17, 18, 19, 32, 33.
QK_API HRESULT QkAudio_CopyChannelToChannel(void* buffer, const WAVEFORMATEX* format, LONG fromChannel, LONG toChannel,
                                            DWORD frames);
// Silence into one channel.
QK_API HRESULT QkAudio_MuteChannel(void* buffer, QKSAMPLETYPE type, LONG channels, LONG channel, LONG frames);
QK_API HRESULT QkAudio_MuteChannel(void* buffer, const WAVEFORMATEX* format, DWORD channel, DWORD frames);
QK_API HRESULT QkAudio_MuteChannel(void* buffer, const _qkwaveformat* format, LONG channel, LONG frames);
// Exchange samples 0 and 1 of every frame, in place or into dst. Types 16, 17, 18, 19, 32, 33.
QK_API HRESULT QkAudio_SwapStereoChannels(void* buffer, const WAVEFORMATEX* format, DWORD frames);
QK_API HRESULT QkAudio_CopySwapStereoChannels(void* dst, const void* src, const WAVEFORMATEX* format, DWORD frames);
// Every channel of destination frame i = the average of all channels of source frame i.
// Types 16, 17, 18, 19, 32, 33.
QK_API HRESULT QkAudio_MonoChannel(void* dst, const void* src, const WAVEFORMATEX* format, DWORD frames);
// Another channel count in the same sample type: down to mono by sum (or average), up from mono by
// copying (safe in place).
QK_API HRESULT QkAudio_ChannelChange(void* dst, DWORD dstChannels, const void* src, const WAVEFORMATEX* srcFormat,
                                     LONG frames);
QK_API HRESULT QkAudio_ChannelChangeAvg(void* dst, DWORD dstChannels, const void* src, const WAVEFORMATEX* srcFormat,
                                        DWORD frames);
