// Render plans of fade segments and the piece dispatchers. A segment whose target length differs
// from its source length is fitted by a plan: a list of pieces (plain, crossfade, fade-out,
// fade-in, silence, resampled) that together cover the target span. The plan is built on demand
// and kept in the segment until the target length or the method changes or `planned` is cleared.
#pragma once
#include "audio/loops/qkloop.h"
#include "audio/loops/qkloopgain.h"

// The caller's tempo record; only its first field is read.
struct tQKTEMPO {
  DWORD tempo;  // microseconds per quarter note
};

// Kinds of tQKRENDERPIECE.
#define QKLOOP_PIECE_PLAIN 1u
#define QKLOOP_PIECE_CROSSFADE 2u
#define QKLOOP_PIECE_FADEOUT 3u
#define QKLOOP_PIECE_FADEIN 4u
#define QKLOOP_PIECE_SILENCE 5u
#define QKLOOP_PIECE_RESAMPLED 6u

// Builds the segment's plan for a target of `target` output frames by `method` (1..5; any other
// value repeats the tail). Zero-length pieces are left out. E_POINTER without a segment,
// E_OUTOFMEMORY when the plan list cannot be created.
QK_API HRESULT loop_PlanFadeSegment(tQKFADESEGMENT* segment, DWORD target, DWORD fourBeatFrames, DWORD method);

// Renders frames [from, from + count) of the segment's target span into out from output frame
// max(outFrame, 0) on, `channels` floats per frame; flags bit 0 stores, clear adds. Frames past
// the target come from the material after the segment's end. The plan is rebuilt when needed.
// 0; E_POINTER without out, segment, owner or sample data; E_INVALIDARG when the owner's frames
// are narrower than the samples the kernels read (24-bit samples, for example).
QK_API HRESULT loop_RenderFadeSegment(float* out, tQKFADESEGMENT* segment, const tQKTEMPO* tempo, INT from,
                                      INT count, DWORD target, DWORD position, INT outFrame, DWORD channels,
                                      DWORD fourBeatFrames, float gain, float unused1, double unused2, DWORD unused3,
                                      DWORD method, DWORD flags);

// Piece dispatchers: piece frames first..first + count - 1 go to output frames outFrame...; the
// source format picks the kernel (16 bits: 16-bit samples, 8 bits: signed 8-bit samples, anything
// else 32-bit floats; one channel, or two samples per frame). Output channels 2: stereo
// interleaved; any other count: one float per frame (the fades and the resampled piece render
// only into stereo output). replace nonzero stores, zero adds. They return 0.
QK_API HRESULT loop_MixPiecePlain(float* out, const void* src, DWORD outFrame, DWORD outChannels, DWORD loopFrames,
                                  DWORD posA, DWORD first, DWORD count, DWORD envPos, DWORD length2,
                                  const WAVEFORMATEX* srcFormat, DWORD fourBeatFrames, const tQKGAINSEGMENT* segA,
                                  const tQKGAINSEGMENT* segB, INT replace);
QK_API HRESULT loop_MixPieceCrossfade(float* out, const void* src, DWORD outFrame, DWORD outChannels,
                                      DWORD loopFrames, DWORD posA, DWORD posB, DWORD first, DWORD count,
                                      DWORD envPos, DWORD length2, const WAVEFORMATEX* srcFormat,
                                      DWORD fourBeatFrames, const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB,
                                      INT replace);
QK_API HRESULT loop_MixPieceFadeOut(float* out, const void* src, DWORD outFrame, DWORD outChannels, DWORD loopFrames,
                                    DWORD posA, DWORD first, DWORD count, DWORD envPos, DWORD length2,
                                    const WAVEFORMATEX* srcFormat, DWORD fourBeatFrames, const tQKGAINSEGMENT* segA,
                                    const tQKGAINSEGMENT* segB, INT replace);
QK_API HRESULT loop_MixPieceFadeIn(float* out, const void* src, DWORD outFrame, DWORD outChannels, DWORD loopFrames,
                                   DWORD posA, DWORD first, DWORD count, DWORD envPos, DWORD length2,
                                   const WAVEFORMATEX* srcFormat, DWORD fourBeatFrames, const tQKGAINSEGMENT* segA,
                                   const tQKGAINSEGMENT* segB, INT replace);
QK_API HRESULT loop_MixPieceResampled(float* out, const void* src, DWORD outFrame, DWORD outChannels,
                                      DWORD loopFrames, DWORD posA, DWORD first, DWORD count, DWORD envPos,
                                      DWORD length2, DWORD sourceLength, const WAVEFORMATEX* srcFormat,
                                      DWORD fourBeatFrames, const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB,
                                      INT replace);

namespace qk::loops {
// Frames of the loop's data that the kernels can read: its frame count, or 0 when its frames are
// narrower than the kernel's samples (which would read past the data).
DWORD KernelFrames(const tQKLOOP* loop);
}  // namespace qk::loops
