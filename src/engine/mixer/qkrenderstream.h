// Bus render streams: the mixer's output read as an audio file stream (IQkReadAudioStream).
//
// Reading a range of frames makes the mixer render that range on the reader's thread (offline
// mixdown). The single-bus forms render the first active hardware bus, or on a multichannel mixer
// the master's channel pairs, and serve reads from a cache of one mixer period; the multi-bus form
// renders the master range and hands each listed bus's share to a per-bus client; the split form
// instead collects, period by period, what the busses deliver while the mixer runs.
//
// A read's buffer is a memory token, possibly of another process: the read is refused (E_INVALIDARG)
// when the token cannot be mapped or when count frames of the stream format do not fit in it.
#pragma once

#include "engine/mixer/qkmixerif.h"
#include "audio/formats/qkreadstream.h"

class CQKMixer;

// Creation flags of a render stream.
#define QKRS_FLAG_PAIR_MASK 0x3Fu           // the channel pairs 0x3, 0xC, 0x30 of the mix
#define QKRS_FLAG_DIRECT 0x200000u          // bit 21: render directly even when the channel counts differ
#define QKRS_FLAG_FOLD_MONO 0x800000u       // bit 23: a multichannel mix folded down to mono
#define QKRS_FLAG_FOLD_STEREO 0x2000000u    // bit 25: a multichannel mix folded down to stereo
#define QKRS_FLAG_SPLIT 0x8000000u          // bit 27: split mode (multi-bus form)
#define QKRS_FLAG_APART 0x10000000u         // bit 28: kept apart from the flags
#define QKRS_FLAG_RENDER_AHEAD 0x20000000u  // bit 29: render-ahead ring (accepted; reads render synchronously)
#define QKRS_FLAG_PRIORITY 0x40000000u      // bit 30

// Creates a stream (operations 135/136 when busses is null, 138 otherwise) and returns it through
// QueryInterface for IQkReadAudioStream. keepCallback: operation 136 keeps the callback and
// context. selector all ones on a multichannel mixer; E_UNEXPECTED for another selector there.
HRESULT QkMixRenderStream_Create(CQKMixer* mixer, IQkReadAudioStream** out, DWORD selector, DWORD flags,
                                 LONGLONG start, LONGLONG length, const WAVEFORMATEX* format, ULONGLONG cookie,
                                 QkMixStreamCallback callback, ULONGLONG context, bool keepCallback,
                                 const tQKRENDERBUS* busses, DWORD count);
