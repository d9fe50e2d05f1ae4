// The first-generation sample-rate converter: block-by-block conversion of interleaved PCM with a
// carried fractional position, by linear interpolation (every sample type, integers in their own
// scale) or by a 25-tap windowed sinc (float and double), with an optional anti-alias filter for
// float and double; and the simple block resampler of the playback road, which stretches one block
// of S frames to exactly D frames.
//
// Refusals (never a crash): open and reset refuse rates of 0 or below or above QKRESAMPLE_MAX_RATE,
// ratios that are not finite
// or lie outside [1/QKRESAMPLE_MAX_RATIO, QKRESAMPLE_MAX_RATIO], and channel counts above 32
// (E_INVALIDARG); a null handle gives E_POINTER. The conversion calls return -1 for a null
// converter or a null buffer with frames to read or write.
#pragma once
#include <cstdint>

#include "audio/dsp/qkiir.h"
#include "audio/formats/qksampletype.h"
#include "base/qkapi.h"

#define QKRESAMPLE_MAX_CHANNELS 32
#define QKRESAMPLE_MAX_RATIO 1024.0
#define QKRESAMPLE_SINC_TAPS 25
#define QKRESAMPLE_MAX_RATE 0x10000000

// Mode word of QkAudio_ResampleOpen(Ex).
#define QKRESAMPLE_INTERP_MASK 0xFu      // 0, 1: linear without filter; 2: linear; 3: windowed sinc
#define QKRESAMPLE_FILTER_MASK 0xF0u     // 0x10, 0x20, 0x30: anti-alias filter of order 2, 4, 6
#define QKRESAMPLE_RESERVED_MASK 0xF00u  // held, not interpreted
#define QKRESAMPLE_DSTCOUNT 0x1000u      // the count of a conversion is destination frames
#define QKRESAMPLE_INPLACE_FILTER 0x2000u

struct tQKRESAMPLEINSTANCE {
  uint32_t sampleType;
  int32_t channels;
  int32_t srcRate;
  int32_t dstRate;
  int32_t intPhase;  // next output of the integer kernels, in 1/dstRate source frames
  double ratio;      // dstRate / srcRate
  double phase;      // next output in source frames from the next block's first frame
  double step;       // 1 / ratio
  double prev[QKRESAMPLE_MAX_CHANNELS];  // last source frame of the previous block, kernel scale
  CQkIIR* filter;                        // types 32 and 33 only
  uint32_t inPlaceFilterOnly;
  int64_t srcPos;
  int64_t dstPos;
  int64_t srcOffset;
  int64_t dstOffset;
  uint32_t reservedBits;
  uint32_t filterBits;
  uint32_t interpolation;
  uint32_t dstCountMode;
  double** sincRows;  // one ring of 25 doubles per channel
  uint32_t sincPriming;
  double tableScale;  // table entries per source frame of distance
  double newestTime;
  int32_t ringIndex;
  int32_t drainLeft;
  int32_t* ringWrap;  // 27 entries: index -1 .. 25 modulo 25
  // Positions of the float kernels (qk::dsp::PositionTrack): output trackCount after the anchor lies at
  // trackBase + trackCount x trackStep, frames counted from trackOrigin (linear kernels: the
  // block's first frame; windowed sinc: the newest ring frame's time).
  double trackBase;
  double trackStep;
  double trackOrigin;
  int64_t trackCount;
  uint32_t drained;  // a drain gave the stream's last outputs; nothing more until a clearing reset
};

QK_API HRESULT QkAudio_ResampleOpen(tQKRESAMPLEINSTANCE** handle, QKSAMPLETYPE type, int32_t srcRate,
                                     int32_t dstRate, int32_t channels, uint32_t mode);
QK_API HRESULT QkAudio_ResampleOpenEx(tQKRESAMPLEINSTANCE** handle, QKSAMPLETYPE type, int32_t channels,
                                       double ratio, uint32_t mode);
// type 0, rates/ratio/channels 0 or below keep; clear != 0 restarts the stream. A failure leaves
// the converter as it was.
QK_API HRESULT QkAudio_ResampleReset(tQKRESAMPLEINSTANCE* r, QKSAMPLETYPE type, int32_t srcRate, int32_t dstRate,
                                      int32_t channels, int32_t clear);
QK_API HRESULT QkAudio_ResampleResetEx(tQKRESAMPLEINSTANCE* r, QKSAMPLETYPE type, double ratio, int32_t channels,
                                        int32_t clear);
// Converts one block; count is source frames, or destination frames in destination-count mode.
// Returns the destination frames written. A stream's output does not depend on how it is cut into
// blocks: the float kernels place output n of the stream at one position, whatever the blocks.
// In place (dst == src, holding the larger of the two frame counts) the linear kernels give what
// separate buffers give; the windowed sinc refuses it (-1, nothing changed).
// The end of a stream: a call with count 0 (source counts) or without a source (destination
// counts, count = the outputs wanted at most) drains the converter: it writes the outputs still
// owed before the successor of the last source frame (those between the last frame and silence,
// and the windowed sinc's 12-frame delay), QkAudio_ResampleGetDstFromSrc(r, 0) of them, and
// afterwards nothing until a clearing reset.
QK_API int32_t QkAudio_ResampleEx(tQKRESAMPLEINSTANCE* r, void* dst, const void* src, int32_t count);
// Stretches S source frames to exactly D destination frames; dst may equal src (holding
// max(S, D) frames). Returns D, 0 for D = 0, -1 for a sample type without a kernel or bad arguments.
QK_API int32_t QkAudio_ResampleStupid(tQKRESAMPLEINSTANCE* r, void* dst, uint32_t dstFrames, const void* src,
                                       uint32_t srcFrames);
QK_API HRESULT QkAudio_ResampleClose(tQKRESAMPLEINSTANCE* r);
// The counts report exactly what a call does. A source-count call makes every output up to its
// block's last frame in that block (upsampling 1 -> 2, a 4-frame block gives 7 outputs, not the 6
// of trunc(frames x ratio - phase)), so that no output is extrapolated at a seam and block sizes do
// not change the stream; the windowed sinc makes the outputs its frames complete (none while it
// primes). QkAudio_ResampleGetDstFromSrc(srcFrames) is the number of outputs such a call of
// srcFrames writes (destination counts: the most outputs whose call reads at most srcFrames; 0
// frames: what a drain writes); QkAudio_ResampleGetSrcFromDst(dstFrames) the source frames a
// destination-count call of dstFrames reads (with the look-ahead frame of linear upsampling,
// which it does not consume).
QK_API int64_t QkAudio_ResampleGetSrcFromDst(const tQKRESAMPLEINSTANCE* r, int64_t dstFrames);
QK_API int64_t QkAudio_ResampleGetDstFromSrc(const tQKRESAMPLEINSTANCE* r, int64_t srcFrames);
QK_API int64_t QkAudio_ResampleGetSrcPos(const tQKRESAMPLEINSTANCE* r);
QK_API int64_t QkAudio_ResampleGetDstPos(const tQKRESAMPLEINSTANCE* r);
QK_API void QkAudio_ResampleSetSrcPos(tQKRESAMPLEINSTANCE* r, int64_t pos);
QK_API void QkAudio_ResampleSetDstPos(tQKRESAMPLEINSTANCE* r, int64_t pos);
QK_API void QkAudio_ResampleSetSrcOffset(tQKRESAMPLEINSTANCE* r, int64_t offset);
QK_API void QkAudio_ResampleSetDstOffset(tQKRESAMPLEINSTANCE* r, int64_t offset);
QK_API void QkAudio_ResampleStuffPrevSample(tQKRESAMPLEINSTANCE* r, double first, double second);
// Converts a whole buffer with linear interpolation (float and double with an order-4 filter).
QK_API HRESULT QkAudio_Resample(const WAVEFORMATEX* srcFormat, void* dst, int32_t dstFrames, const void* src,
                                 int32_t srcFrames);
// The windowed-sinc kernel (types 32 and 33; others give 0). Not in place: dst == src gives 0.
QK_API int32_t QkAudio_Resample_Sinc(QKSAMPLETYPE type, int32_t channels, void* dst, int32_t dstFrames,
                                     const void* src, int32_t srcFrames, tQKRESAMPLEINSTANCE* r);

// The shared table of the windowed sinc: 1000 entries, T[k] at 13k/1000 zero crossings.
QK_API const double* QkAudio_ResampleSincTable();
