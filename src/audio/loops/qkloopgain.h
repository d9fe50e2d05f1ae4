// Gain segments: a constant gain or an envelope over a run of frames, evaluated as a value with
// its first and second differences per frame, so that a kernel steps it by two additions a frame.
#pragma once
#include "base/qkapi.h"

// Curve codes of a gain segment; any other code is a constant g0.
#define QKGAIN_CURVE_LINEAR 1u
#define QKGAIN_CURVE_EASEIN 0xFFFFFFFEu  // quadratic, flat at g0 (-2 as a signed code)
#define QKGAIN_CURVE_EASEOUT 2u          // quadratic, flat at g1

// The analysis side calls the same record a gain ramp (start, start gain, length, end gain,
// curve).
struct tQKGAINSEGMENT {
  INT start;    // frame position at which the envelope begins
  float g0;     // gain at start
  INT length;   // frames; 0 or less: a constant g0
  float g1;     // gain at start + length
  DWORD curve;  // QKGAIN_CURVE_*
};
typedef tQKGAINSEGMENT tQKGAINRAMP;
static_assert(sizeof(tQKGAINSEGMENT) == 20);

// *value holds a master gain on entry; on return the gain at pos times the master, and its first
// and second differences per frame. Nothing is clamped past start + length.
QK_API void loop_EvalGainSegment(const tQKGAINSEGMENT* seg, DWORD pos, double* value, double* d1, double* d2);
// The same at the span's first frame, which lies -start frames into the ramp; the second
// argument is not read.
QK_API void LoopEvalGainRamp(const tQKGAINRAMP* ramp, DWORD unused, double* value, double* d1, double* d2);
