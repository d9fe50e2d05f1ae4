// The second-generation sample-rate converter: block-by-block conversion of interleaved PCM by
// linear interpolation (integer samples directly, float and double), cubic B-spline or a 25-tap
// windowed sinc (float and double working copies), with an optional Butterworth anti-alias
// filter, exact integer positions whenever the ratio is a fraction of two common rates or of
// small terms, and a drain that brings out the frames still held in the kernels' histories.
//
// Each process call produces as many destination frames as fit and reports the source frames
// it used; the caller presents the others again at the start of its next block.
//
// Refusals (never a crash): open and reset refuse channel counts outside 1..QKRESAMPLE2_MAX_CHANNELS,
// rates outside 1..QKRESAMPLE2_MAX_RATE and ratios that are not finite or lie outside
// [1/QKRESAMPLE2_MAX_RATIO, QKRESAMPLE2_MAX_RATIO] (E_INVALIDARG), a null handle (E_POINTER). A
// reset that fails (bad argument, type outside 16, 17, 18, 19, 32, 33, 48, no memory) leaves the
// converter as it was and usable; the caller still closes it. Process refuses a null converter or
// a null buffer with frames to read or write (E_POINTER), produces and consumes nothing then.
#pragma once
#include <cstdint>

#include "audio/dsp/qkiir.h"
#include "audio/formats/qkaudiocopy.h"
#include "audio/formats/qksampletype.h"
#include "base/qkapi.h"

#define QKRESAMPLE2_MAX_CHANNELS 1024
#define QKRESAMPLE2_MAX_RATIO 1024.0
#define QKRESAMPLE2_MAX_RATE 0x10000000
#define QKRESAMPLE2_TAPS 25
#define QKRESAMPLE2_TABLE 4003
#define QKRESAMPLE2_PHASES 640

// Mode word.
#define QKRESAMPLE2_METHOD_MASK 0x0Fu  // 1 linear, 2 cubic B-spline, 4 windowed sinc; others: E_NOTIMPL
#define QKRESAMPLE2_LINEAR 1u
#define QKRESAMPLE2_BSPLINE 2u
#define QKRESAMPLE2_SINC 4u
#define QKRESAMPLE2_FILTER_MASK 0x70u  // 0x10, 0x20, 0x40: Butterworth low-pass of order 4, 8, 11
#define QKRESAMPLE2_NO_SIMD 0x100u

struct tQKRESAMPLE2INSTANCE {
  uint32_t sampleType;
  int32_t channels;
  uint32_t method;
  uint32_t filterBits;
  uint32_t noSimd;
  int32_t srcCount;    // source frames per period of the exact ratio; -1 without one
  int32_t dstCount;    // destination frames per period; -1 without one
  int32_t exactPhase;  // next output in 1/dstCount source frames (exact ratio)
  int32_t exact;
  double ratio;  // destination rate / source rate
  double step;   // 1 / ratio
  double phase;  // next output in source frames (no exact ratio)
  double loadedPos;  // sinc: index of the newest history frame - 12, on the phase's scale
  int32_t historyLength;
  double* history;       // channels x 4 doubles
  double** historyRows;  // linear: the previous frame in [0]; B-spline: a ring of 4 frames
  uint32_t firstBlock;
  double* sincTable;  // QKRESAMPLE2_TABLE doubles
  double tableScale;  // table entries per source frame of distance
  int32_t taps;
  double* sincHistory;  // channels x 50 doubles: a ring of 25 per channel, and its copy after it
  double** sincRows;
  int32_t pendingLoads;
  int32_t ringIndex;
  int32_t flushLeft;
  uint32_t workType;
  uint32_t workFrameBytes;
  QkAudioCopyFn inConvert;
  void* inBuffer;
  size_t inCapacity;
  QkAudioCopyFn outConvert;
  void* outBuffer;
  size_t outCapacity;
  CQkIIR* filter;
  uint64_t srcPos;
  uint64_t dstPos;
  int32_t allocChannels;  // rows held by the histories (a reset to fewer channels keeps them)
  double* sums;           // allocChannels doubles of per-output scratch
  // The positions of an inexact ratio (qk::dsp::PositionTrack): output anchorCount after the
  // anchor lies at anchorPos + anchorCount x anchorStep, source frames counted from anchorOrigin.
  double anchorPos;
  double anchorStep;
  double anchorOrigin;
  int64_t anchorCount;
  // Sinc: the 25 weights of each phase an exact ratio visits (at most QKRESAMPLE2_PHASES), made
  // at the phase's first output; phaseReady flags them. They hold for the counts phaseSrc and
  // phaseDst and the phase's residue phaseResidue (modulo the counts' greatest common divisor).
  double* phaseWeights;
  uint8_t* phaseReady;
  int32_t phaseSrc;
  int32_t phaseDst;
  int32_t phaseResidue;
};

QK_API HRESULT QkAudio_Resample2Open(tQKRESAMPLE2INSTANCE** handle, uint32_t sampleType, int32_t channels,
                                      int32_t srcRate, int32_t dstRate, uint32_t mode);
QK_API HRESULT QkAudio_Resample2OpenEx(tQKRESAMPLE2INSTANCE** handle, uint32_t sampleType, int32_t channels,
                                        double ratio, uint32_t mode);
// 0 (or a ratio not above 0) keeps a value; flush != 0 restarts the stream.
QK_API HRESULT QkAudio_Resample2Reset(tQKRESAMPLE2INSTANCE* r, uint32_t sampleType, int32_t channels,
                                       int32_t srcRate, int32_t dstRate, uint32_t mode, int32_t flush);
QK_API HRESULT QkAudio_Resample2ResetEx(tQKRESAMPLE2INSTANCE* r, uint32_t sampleType, int32_t channels,
                                         double ratio, uint32_t mode, int32_t flush);
QK_API void QkAudio_Resample2Close(tQKRESAMPLE2INSTANCE* r);
// Converts one block; srcFrames 0 drains. produced and consumed may be null.
QK_API HRESULT QkAudio_Resample2Process(tQKRESAMPLE2INSTANCE* r, void* dst, uint32_t dstFrames,
                                         uint32_t* produced, const void* src, uint32_t srcFrames,
                                         uint32_t* consumed);
// The source frames the next call needs for dstFrames outputs.
QK_API uint32_t QkAudio_Resample2GetSrcFromDst(const tQKRESAMPLE2INSTANCE* r, uint32_t dstFrames);
QK_API int64_t QkAudio_Resample2GetSrcPos(const tQKRESAMPLE2INSTANCE* r);
QK_API int64_t QkAudio_Resample2GetDstPos(const tQKRESAMPLE2INSTANCE* r);
