// Per-block loop span kernels: render one span of a loop's sample data into a 32-bit float mix
// buffer, one source frame per output frame, every source index taken modulo the loop length.
// The plain kernels read one position; the crossfade kernels two, the first fading out along
// 1 - (x/L)^2 while the second fades in along 1 - ((L - x)/L)^2.
//
// Each kernel takes 32-bit float or signed 16-bit sources; `channels` (1 or 2) is the width of a
// source frame. Frame i of the span goes to out[i] (Mono) or out[2i], out[2i + 1] (Stereo);
// `replace` nonzero stores, zero adds. They allocate nothing, keep nothing and return 1. A loop
// length, a crossfade length or a channel count of 0, or a second gain segment without a first,
// renders nothing.
#pragma once
#include "audio/loops/qkloopgain.h"
#include "base/qkapi.h"

QK_API INT LoopSpanMono(float* out, const float* src, DWORD srcOffset, DWORD first, DWORD end, DWORD envPos,
                        DWORD length2, const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB, DWORD loopFrames,
                        DWORD channels, BOOL replace);
QK_API INT LoopSpanMono(float* out, const SHORT* src, DWORD srcOffset, DWORD first, DWORD end, DWORD envPos,
                        DWORD length2, const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB, DWORD loopFrames,
                        DWORD channels, BOOL replace);
QK_API INT LoopSpanStereo(float* out, const float* src, DWORD srcOffset, DWORD first, DWORD end, DWORD envPos,
                          DWORD length2, const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB, DWORD loopFrames,
                          DWORD channels, BOOL replace);
QK_API INT LoopSpanStereo(float* out, const SHORT* src, DWORD srcOffset, DWORD first, DWORD end, DWORD envPos,
                          DWORD length2, const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB, DWORD loopFrames,
                          DWORD channels, BOOL replace);

QK_API INT LoopSpanXfadeMono(float* out, const float* src, DWORD srcOffsetB, DWORD srcOffsetA, DWORD first, DWORD end,
                             DWORD envPos, DWORD xfadeFrames, const tQKGAINSEGMENT* segA,
                             const tQKGAINSEGMENT* segB, DWORD loopFrames, DWORD channels, BOOL replace);
QK_API INT LoopSpanXfadeMono(float* out, const SHORT* src, DWORD srcOffsetB, DWORD srcOffsetA, DWORD first, DWORD end,
                             DWORD envPos, DWORD xfadeFrames, const tQKGAINSEGMENT* segA,
                             const tQKGAINSEGMENT* segB, DWORD loopFrames, DWORD channels, BOOL replace);
QK_API INT LoopSpanXfadeStereo(float* out, const float* src, DWORD srcOffsetB, DWORD srcOffsetA, DWORD first,
                               DWORD end, DWORD envPos, DWORD xfadeFrames, const tQKGAINSEGMENT* segA,
                               const tQKGAINSEGMENT* segB, DWORD loopFrames, DWORD channels, BOOL replace);
QK_API INT LoopSpanXfadeStereo(float* out, const SHORT* src, DWORD srcOffsetB, DWORD srcOffsetA, DWORD first,
                               DWORD end, DWORD envPos, DWORD xfadeFrames, const tQKGAINSEGMENT* segA,
                               const tQKGAINSEGMENT* segB, DWORD loopFrames, DWORD channels, BOOL replace);

// Signed 8-bit sources, for the piece dispatchers (not exported); stereo picks the Stereo layout.
namespace qk::loops {
INT SpanPlain8(bool stereo, float* out, const signed char* src, DWORD srcOffset, DWORD first, DWORD end,
               DWORD envPos, const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB, DWORD loopFrames,
               DWORD channels, BOOL replace);
INT SpanXfade8(bool stereo, float* out, const signed char* src, DWORD srcOffsetB, DWORD srcOffsetA, DWORD first,
               DWORD end, DWORD envPos, DWORD xfadeFrames, const tQKGAINSEGMENT* segA, const tQKGAINSEGMENT* segB,
               DWORD loopFrames, DWORD channels, BOOL replace);
}  // namespace qk::loops
