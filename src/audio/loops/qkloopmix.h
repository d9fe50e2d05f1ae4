// Loop mixing kernels of the fade-out, fade-in and fitted play segments: each renders frames
// first..end-1 of one play segment into a two-channel interleaved float buffer (frame i at
// out[2i], out[2i + 1]), reading the source circularly (every index modulo loopLen).
// - Fade-out: shape 1 - (p/L)^2 at fade position p; fade-in: 1 - ((L - p)/L)^2 (mirror images,
//   summing to 1.5 in the middle of a fade). The shape is stepped by forward differences.
// - Fitted: srcLen source frames spread over fadeLen output frames, linearly interpolated
//   between frame n and n + 1 (n the whole part of the position); a frame's position is its place
//   in the span times srcLen / fadeLen, so a span cut into calls anywhere renders the same frames.
// Float or Int16 names the source samples, Mono or Stereo the source frame width; a one-channel
// source feeds both output channels. The gain comes from rampLeft (both channels) and, when given
// with it, rampRight (right channel); null means 1. overwrite nonzero stores, zero adds. The
// kernels allocate nothing, return 1, and render nothing for a loop or fade length of 0.
#pragma once
#include "audio/loops/qkloopgain.h"
#include "base/qkapi.h"

#define QK_LOOPMIX_FADE_ARGS(T)                                                                            \
  float *out, const T *src, DWORD srcStart, DWORD first, DWORD end, DWORD fadePos, DWORD fadeLen,         \
      const tQKGAINRAMP *rampLeft, const tQKGAINRAMP *rampRight, DWORD loopLen, DWORD srcChannels, \
      INT overwrite
#define QK_LOOPMIX_FIT_ARGS(T)                                                                                  \
  float *out, const T *src, DWORD srcStart, DWORD first, DWORD end, DWORD fadePos, DWORD fadeLen, DWORD srcLen, \
      const tQKGAINRAMP *rampLeft, const tQKGAINRAMP *rampRight, DWORD loopLen, DWORD srcChannels, INT overwrite

QK_API INT LoopMixFadeOutFloatMono(QK_LOOPMIX_FADE_ARGS(float));
QK_API INT LoopMixFadeOutFloatStereo(QK_LOOPMIX_FADE_ARGS(float));
QK_API INT LoopMixFadeOutInt16Mono(QK_LOOPMIX_FADE_ARGS(SHORT));
QK_API INT LoopMixFadeOutInt16Stereo(QK_LOOPMIX_FADE_ARGS(SHORT));
QK_API INT LoopMixFadeInFloatMono(QK_LOOPMIX_FADE_ARGS(float));
QK_API INT LoopMixFadeInFloatStereo(QK_LOOPMIX_FADE_ARGS(float));
QK_API INT LoopMixFadeInInt16Mono(QK_LOOPMIX_FADE_ARGS(SHORT));
QK_API INT LoopMixFadeInInt16Stereo(QK_LOOPMIX_FADE_ARGS(SHORT));
QK_API INT LoopMixFittedFloatMono(QK_LOOPMIX_FIT_ARGS(float));
QK_API INT LoopMixFittedFloatStereo(QK_LOOPMIX_FIT_ARGS(float));
QK_API INT LoopMixFittedInt16Mono(QK_LOOPMIX_FIT_ARGS(SHORT));
QK_API INT LoopMixFittedInt16Stereo(QK_LOOPMIX_FIT_ARGS(SHORT));

// The same kernels under the mixing side's names: the source frame width follows srcChannels
// (1, or 2 for any other value).
QK_API INT LoopSpanFadeOutStereo(QK_LOOPMIX_FADE_ARGS(float));
QK_API INT LoopSpanFadeOutStereo(QK_LOOPMIX_FADE_ARGS(SHORT));
QK_API INT LoopSpanFadeInStereo(QK_LOOPMIX_FADE_ARGS(float));
QK_API INT LoopSpanFadeInStereo(QK_LOOPMIX_FADE_ARGS(SHORT));
QK_API INT LoopSpanResampledStereo(QK_LOOPMIX_FIT_ARGS(float));
QK_API INT LoopSpanResampledStereo(QK_LOOPMIX_FIT_ARGS(SHORT));

// The renderer's entry points for play segments of kinds 3 (fade-out), 4 (fade-in) and 6
// (fitted): frames blockOffset..blockOffset + frames - 1 of the segment go to output frames
// outStart... of a two-channel buffer (nothing is rendered for any other outChannels). The
// source format picks the kernel: 16 bits per sample 16-bit samples, 8 signed 8-bit samples,
// anything else float; one channel or two. They return 0.
QK_API INT LoopPlayFadeOut(float* out, const void* src, DWORD outStart, DWORD outChannels, DWORD loopLen,
                           DWORD srcStart, DWORD blockOffset, DWORD frames, DWORD fadePos, DWORD fadeLen,
                           const WAVEFORMATEX* wfx, DWORD unused, const tQKGAINRAMP* rampLeft,
                           const tQKGAINRAMP* rampRight, INT overwrite);
QK_API INT LoopPlayFadeIn(float* out, const void* src, DWORD outStart, DWORD outChannels, DWORD loopLen,
                          DWORD srcStart, DWORD blockOffset, DWORD frames, DWORD fadePos, DWORD fadeLen,
                          const WAVEFORMATEX* wfx, DWORD unused, const tQKGAINRAMP* rampLeft,
                          const tQKGAINRAMP* rampRight, INT overwrite);
QK_API INT LoopPlayFitted(float* out, const void* src, DWORD outStart, DWORD outChannels, DWORD loopLen,
                          DWORD srcStart, DWORD blockOffset, DWORD frames, DWORD fadePos, DWORD fadeLen,
                          DWORD srcLen, const WAVEFORMATEX* wfx, DWORD unused, const tQKGAINRAMP* rampLeft,
                          const tQKGAINRAMP* rampRight, INT overwrite);
