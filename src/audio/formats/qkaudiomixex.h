// Enveloped mix: a source buffer added into a single or double float buffer while a gain envelope
// of three segments (attack, sustain, release, then the end level for ever) runs over it. The
// envelope is described in time units, cooked once for a source format, a total length, an
// overall gain and a position, and then consumed block by block; inside a segment the gain steps
// by additions only (constant, linear or square-law curves).
#pragma once
#include <cstddef>

#include "audio/formats/qkwaveformat.h"

// The envelope as the caller describes it.
struct tQKASR {
  DWORD dwReserved;      // not read by the cooking
  float fSustainLevel;   // linear gain held between attack and release
  LONGLONG llAttack;     // length of the attack, 100 ns units
  LONGLONG llRelease;    // length of the release, 100 ns units
  LONG lAttackCurve;     // -1, 0, 1 straight line; 2 or more square law; -2 or less mirrored square law
  float fStartLevel;     // linear gain at the start of the attack
  LONG lReleaseCurve;    // as the attack curve
  float fEndLevel;       // linear gain at the end of the release and after it
};
static_assert(sizeof(tQKASR) == 40 && offsetof(tQKASR, llAttack) == 8 && offsetof(tQKASR, lAttackCurve) == 24 &&
              offsetof(tQKASR, fEndLevel) == 36);

// The envelope cooked for one source: lengths in frames, levels scaled by the overall gain and the
// source type's full-scale factor (so that they multiply raw sample values), and the gain of the
// frame at the position with its first and second differences.
struct tQKASRCOOKED {
  LONG lAttackCurve;
  LONG lReleaseCurve;
  LONG lAttackLength;       // frames, 0 .. 2^31 - 1
  LONG lReleaseLength;      // frames, 0 .. 2^31 - 1
  LONGLONG llSustainLength;  // frames, 0 or more
  LONGLONG llPosition;       // frame within the envelope; 0 is the first frame of the attack
  double dSustainLevel;
  double dStartLevel;
  double dEndLevel;
  LONGLONG llRemaining;  // frames left in the current segment; 2^63 - 1 after the release
  double dGain;          // gain of the frame at the position
  double dStep;          // added to the gain after each frame
  double dStepChange;    // added to the step after each frame
};
static_assert(sizeof(tQKASRCOOKED) == 88 && offsetof(tQKASRCOOKED, llSustainLength) == 16 &&
              offsetof(tQKASRCOOKED, llRemaining) == 56 && offsetof(tQKASRCOOKED, dStepChange) == 80);

// Adds frames frames of src into dst under the cooked envelope, stepping the gain once per frame;
// the gain and step reached are stored back into the record. Both buffers hold frames of channels
// samples, except for a one-channel destination, whose every sample takes the sum of one source
// frame of channels samples (one to one for a one-channel source). Single-float destinations add
// the product rounded to single; double destinations add the double product. Nothing is clipped.
typedef void (*QkAudioMixExFn)(void* dst, const void* src, LONG frames, DWORD channels, tQKASRCOOKED* cooked);

// Cooks the envelope for the source format (its rate converts the durations, its sample type
// gives the full-scale factor), a total length of attack, sustain and release in 100 ns units and
// an overall gain, and positions it at the frame position.
QK_API void QkAudio_ASRCook(const WAVEFORMATEX* srcFormat, const tQKASR* asr, tQKASRCOOKED* cooked, LONGLONG position,
                            LONGLONG length, double gain);
// Positions a cooked envelope at a frame: the segment, the frames left in it, the gain and its
// differences, in closed form.
QK_API void QkAudio_ASRReCook(tQKASRCOOKED* cooked, LONGLONG position);
// The enveloped kernel for a single or double float destination (by its channel count: one, two,
// any other) and a source of types 16, 49, 17, 18, 48, 19, 32 or 33; null otherwise.
QK_API QkAudioMixExFn QkAudio_GetMixExFunction(const WAVEFORMATEX* dstFormat, const WAVEFORMATEX* srcFormat);
// Mixes frames frames under the envelope, cutting blocks at segment ends and re-positioning the
// record there. S_OK (also for 0 frames); with no record, the plain mix at unity and S_OK; with
// no enveloped kernel for the pair, the plain mix at unity and S_FALSE; E_NOTIMPL when no kernel
// exists at all; E_INVALIDARG for a null format or buffer, a negative frame count, channel counts
// that differ (other than into one channel) or frames x channels beyond 2^31 - 1. Nothing is
// written on an error.
QK_API HRESULT QkAudio_MixEx(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat, const void* src,
                             LONG frames, tQKASRCOOKED* cooked);
