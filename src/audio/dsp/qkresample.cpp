// The first-generation converter: opening, resetting, closing, the frame counting of a conversion
// call, the positions and the one-shot conversion.
#include "audio/dsp/qkresample.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "audio/dsp/qkresample_kernels.h"
#include "audio/dsp/qkwholeformat.h"

namespace qkresample {

uint32_t BytesPerSample(uint32_t type) {
  switch (type) {
    case 16:
    case 49:
      return 1;
    case 17:
    case 64:
      return 2;
    case 18:
    case 65:
      return 3;
    case 19:
    case 32:
    case 48:
    case 66:
      return 4;
    case 33:
      return 8;
    default:
      return 0;
  }
}

}  // namespace qkresample

namespace {

using qkresample::BytesPerSample;

bool IsFloatType(uint32_t type) { return type == QKSAMPLETYPE_F32 || type == QKSAMPLETYPE_F64; }

bool RatioAllowed(double ratio) {
  return std::isfinite(ratio) && ratio >= 1.0 / QKRESAMPLE_MAX_RATIO && ratio <= QKRESAMPLE_MAX_RATIO;
}

bool RatesAllowed(int32_t srcRate, int32_t dstRate) {
  // Rates up to 2^28 keep the integer phase of the integer kernels within 32 bits.
  return srcRate > 0 && dstRate > 0 && srcRate <= QKRESAMPLE_MAX_RATE && dstRate <= QKRESAMPLE_MAX_RATE &&
         RatioAllowed(static_cast<double>(dstRate) / srcRate);
}

// Integer rates (source, destination) whose quotient approximates ratio, from the continued
// fraction of ratio with both terms at most 2^16: the integer kernels step by these.
void RatesFromRatio(double ratio, int32_t* srcRate, int32_t* dstRate) {
  int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;  // convergents p/q of ratio
  double x = ratio;
  for (int i = 0; i < 40; ++i) {
    const double a = std::floor(x);
    const int64_t p2 = static_cast<int64_t>(a) * p1 + p0, q2 = static_cast<int64_t>(a) * q1 + q0;
    if (p2 > 65536 || q2 > 65536) break;
    p0 = p1, q0 = q1, p1 = p2, q1 = q2;
    const double frac = x - a;
    if (frac < 1e-12) break;
    x = 1.0 / frac;
  }
  if (p1 <= 0 || q1 <= 0) {  // the ratio is below 1/65536 or above 65536: not reached by callers
    p1 = 1, q1 = 1;
  }
  *dstRate = static_cast<int32_t>(p1);
  *srcRate = static_cast<int32_t>(q1);
}

void ConfigureFilter(tQKRESAMPLEINSTANCE* r) {
  if (!r->filter) return;
  if (r->filterBits != 0x10 && r->filterBits != 0x20 && r->filterBits != 0x30) return;
  const uint32_t order = 2 * (r->filterBits >> 4);
  const double cutoff = r->ratio < 1.0 ? 0.5 * r->ratio : 0.5 / r->ratio;
  r->filter->Design(QKIIR_LOWPASS, QKIIR_CHEBYSHEV, order, cutoff, 1.0, 0.0, static_cast<uint32_t>(r->channels), 0);
}

void FreeRings(double** rows, int32_t channels) {
  if (!rows) return;
  for (int32_t c = 0; c < channels; ++c) std::free(rows[c]);
  std::free(rows);
}

double** AllocRings(int32_t channels) {
  auto** rows = static_cast<double**>(std::calloc(static_cast<size_t>(channels), sizeof(double*)));
  if (!rows) return nullptr;
  for (int32_t c = 0; c < channels; ++c) {
    rows[c] = static_cast<double*>(std::calloc(QKRESAMPLE_SINC_TAPS, sizeof(double)));
    if (!rows[c]) {
      FreeRings(rows, channels);
      return nullptr;
    }
  }
  return rows;
}

void ClearState(tQKRESAMPLEINSTANCE* r) {
  ConfigureFilter(r);
  if (r->sincRows)
    for (int32_t c = 0; c < r->channels; ++c) std::memset(r->sincRows[c], 0, QKRESAMPLE_SINC_TAPS * sizeof(double));
  r->sincPriming = 1;
  r->drainLeft = 0;
  r->newestTime = 0;
  r->ringIndex = 0;
  std::memset(r->prev, 0, sizeof r->prev);
  r->phase = 0;
  r->intPhase = 0;
  r->srcPos = r->dstPos = 0;
  r->srcOffset = r->dstOffset = 0;
  r->drained = 0;
  r->trackStep = 0;  // the next block anchors the positions afresh
}

// The shared steps of both resets once the new rates or ratio are known to be valid.
HRESULT ResetCommon(tQKRESAMPLEINSTANCE* r, QKSAMPLETYPE type, bool rateChange, double ratio, int32_t srcRate,
                    int32_t dstRate, int32_t channels, int32_t clear) {
  if (channels > QKRESAMPLE_MAX_CHANNELS) return E_INVALIDARG;
  bool clearing = clear != 0;
  // Reallocate the rings first: a failure leaves the converter as it was.
  if (channels > 0 && channels != r->channels) {
    if (r->sincRows) {
      double** rows = AllocRings(channels);
      if (!rows) return E_OUTOFMEMORY;
      FreeRings(r->sincRows, r->channels);
      r->sincRows = rows;
    }
    r->channels = channels;
    clearing = true;
  }
  CQkIIR saved(r->filter);
  if (type != QKSAMPLETYPE_NONE) r->sampleType = static_cast<uint32_t>(type);
  if (rateChange) {
    r->srcRate = srcRate;
    r->dstRate = dstRate;
    r->ratio = ratio;
    r->step = 1.0 / ratio;
    ConfigureFilter(r);
    r->srcPos = r->dstPos = 0;
  } else if (channels > 0 && r->filter) {
    ConfigureFilter(r);  // the filter's channel count follows the converter's
  }
  if (!clearing) {
    if (r->filter) r->filter->SetDelayElementsFrom(&saved);
    return S_OK;
  }
  ClearState(r);
  return S_OK;
}

bool SincOn(const tQKRESAMPLEINSTANCE* r) {
  return r->interpolation == 3 && IsFloatType(r->sampleType) && r->sincRows;
}

// The phase the frame counting reads: the sinc kernel carries its position in its rings.
double CountPhase(const tQKRESAMPLEINSTANCE* r) {
  if (SincOn(r) && r->ratio != 1.0) return qkresample::SincPhase(r) - (r->step < 1.0 ? r->step : 0.0);
  return r->phase;
}

// The source frames of a destination-count call of d outputs by the rule of the phase (the
// look-ahead frame included when upsampling); -1 (0 when upsampling) when they do not fit 32 bits.
// While the sinc rings prime, at least the frames the priming still takes.
int64_t SourceFramesFor(const tQKRESAMPLEINSTANCE* r, int64_t d) {
  const double n = std::nearbyint(static_cast<double>(d) * r->step + CountPhase(r) + 0.499999985);
  const bool fits = n >= INT32_MIN && n <= INT32_MAX;
  int64_t s = (fits ? static_cast<int32_t>(n) : -1) + (r->step < 1.0 ? 1 : 0);
  if (fits && SincOn(r) && r->ratio != 1.0) s = std::max<int64_t>(s, qkresample::SincPrimingLeft(r));
  return s;
}

// How a converter's calls count: copies, the windowed sinc, the float linear kernels (positions on
// the track), the integer kernels and the general path (the phase), interpolations that write
// nothing.
enum class Counting { kCopy, kSinc, kFloatLinear, kPhase, kNothing };

Counting CountingOf(const tQKRESAMPLEINSTANCE* r) {
  if (r->ratio == 1.0) return Counting::kCopy;
  if (r->interpolation > 3) return Counting::kNothing;
  if (SincOn(r)) return Counting::kSinc;
  return IsFloatType(r->sampleType) ? Counting::kFloatLinear : Counting::kPhase;
}

// The number of outputs k = 0, 1, ... for which made(k) holds (made holds for the first ones and
// not after), searched from an estimate.
template <class Made>
int64_t CountMade(int64_t estimate, Made made) {
  int64_t d = std::clamp<int64_t>(estimate, 0, int64_t{1} << 40);
  while (d > 0 && !made(d - 1)) --d;
  while (made(d)) ++d;
  return d;
}

// The sinc's track and the source frames it still needs before the first output (priming).
qkresample::Track SincStart(const tQKRESAMPLEINSTANCE* r, int64_t* priming) {
  *priming = qkresample::SincPrimingLeft(r);
  return r->sincPriming ? qkresample::Track::Fresh(0, r->step) : qkresample::SincTrack(r, r->step);
}

// The outputs of a source-count call of S frames (S > 0): exactly those the kernels write.
int64_t OutputsOfBlock(const tQKRESAMPLEINSTANCE* r, int64_t S) {
  const double estimate = static_cast<double>(S) * r->ratio - CountPhase(r);
  const int64_t guess = estimate > 0 ? static_cast<int64_t>(std::min(estimate, 1e12)) : 0;
  switch (CountingOf(r)) {
    case Counting::kCopy:
      return S;
    case Counting::kNothing:
      return 0;
    case Counting::kSinc: {
      // An output comes once the frames pulled bring the newest ring frame to less than one
      // frame before it.
      int64_t priming;
      const qkresample::Track t = SincStart(r, &priming);
      if (S < priming) return 0;
      // (Positions are compared with the frame they come near, where the difference is exact.)
      const double pulled = static_cast<double>(S - priming);
      return CountMade(guess, [&](int64_t k) {
        const qkresample::Track a = t.Ahead(k);
        return a.At() - (a.origin + pulled) < 1;
      });
    }
    case Counting::kFloatLinear: {
      // Downsampling: the outputs before the block's last frame; upsampling: up to it, so that
      // the next block's first output lies between the previous frame and its own first frame.
      const qkresample::Track t = qkresample::TrackOf(r, r->phase, r->step);
      const double last = static_cast<double>(S - 1);
      if (r->step > 1.0)
        return CountMade(guess, [&](int64_t k) {
          const qkresample::Track a = t.Ahead(k);
          return std::floor(a.At()) - a.origin < last;
        });
      return CountMade(guess, [&](int64_t k) {
        const qkresample::Track a = t.Ahead(k);
        return a.At() - (a.origin + last) <= 0;
      });
    }
    case Counting::kPhase:
      break;
  }
  const double phase = r->phase;
  int64_t d = guess;
  double p = static_cast<double>(d) * r->step + phase;
  if (r->step > 1.0) {
    // floor, not trunc: an output just before a one-frame block's frame (-1 < p < 0) belongs to
    // this block; left for the next one it would be extrapolated beyond the previous frame.
    while (std::floor(p) < static_cast<double>(S - 1)) p = static_cast<double>(++d) * r->step + phase;
  } else {
    while (d > 0 && static_cast<double>(d - 1) * r->step + phase > static_cast<double>(S - 1)) --d;
  }
  return d;
}

// The source frames a destination-count call of d outputs reads (the look-ahead frame of linear
// upsampling included): exactly those the kernels need; -1 beyond 32 bits.
int64_t FramesOfOutputs(const tQKRESAMPLEINSTANCE* r, int64_t d) {
  if (d <= 0) return SourceFramesFor(r, d);
  switch (CountingOf(r)) {
    case Counting::kCopy:
      return d;
    case Counting::kSinc: {
      // the frames that bring the newest ring frame to less than one frame before the last output
      int64_t priming;
      const qkresample::Track t = SincStart(r, &priming).Ahead(d - 1);
      const double p = std::floor(t.At()) - t.origin;
      return p > INT32_MAX ? -1 : priming + (p > 0 ? static_cast<int64_t>(p) : 0);
    }
    case Counting::kFloatLinear: {
      // up to the frame under the output after the last (a fraction below 1.5e-8 counting as 0)
      const qkresample::Track t = qkresample::TrackOf(r, r->phase, r->step).Ahead(d);
      const double n = std::nearbyint(t.At() + 0.499999985) - t.origin;
      if (!(n >= INT32_MIN && n <= INT32_MAX)) return r->step < 1.0 ? 0 : -1;
      return static_cast<int64_t>(n) + (r->step < 1.0 ? 1 : 0);
    }
    default:
      return SourceFramesFor(r, d);
  }
}

// The outputs a drain still gives: those up to the stream's last source frame that the kernels
// held back (linear: before the next frame, between the last one and silence; windowed sinc: the
// 12 frames of its delay), none once the stream was drained.
int64_t Owed(const tQKRESAMPLEINSTANCE* r) {
  if (r->drained) return 0;
  switch (CountingOf(r)) {
    case Counting::kSinc: {
      if (r->sincPriming && r->drainLeft == 0) return 0;  // nothing given yet
      int64_t priming;
      const qkresample::Track t = SincStart(r, &priming);
      // the last frame given lies 12 frames behind the newest ring frame (at phase 12)
      const double end = r->sincPriming ? static_cast<double>(r->drainLeft) : 13.0;
      return CountMade(0, [&](int64_t k) {
        const qkresample::Track a = t.Ahead(k);
        return a.At() - (a.origin + end) < 0;
      });
    }
    case Counting::kFloatLinear: {
      const qkresample::Track t = qkresample::TrackOf(r, r->phase, r->step);
      return CountMade(0, [&](int64_t k) {
        const qkresample::Track a = t.Ahead(k);
        return a.At() - a.origin < 0;
      });
    }
    case Counting::kPhase:
      if (BytesPerSample(r->sampleType) == 0 || IsFloatType(r->sampleType) || r->intPhase >= 0) return 0;
      return (-static_cast<int64_t>(r->intPhase) + r->srcRate - 1) / r->srcRate;
    default:
      return 0;
  }
}

}  // namespace

QK_API HRESULT QkAudio_ResampleOpen(tQKRESAMPLEINSTANCE** handle, QKSAMPLETYPE type, int32_t srcRate,
                                     int32_t dstRate, int32_t channels, uint32_t mode) {
  if (!handle) return E_POINTER;
  *handle = nullptr;
  if (!RatesAllowed(srcRate, dstRate) || channels < 1 || channels > QKRESAMPLE_MAX_CHANNELS) return E_INVALIDARG;
  auto* r = static_cast<tQKRESAMPLEINSTANCE*>(std::calloc(1, sizeof(tQKRESAMPLEINSTANCE)));
  if (!r) return E_OUTOFMEMORY;
  r->sampleType = static_cast<uint32_t>(type);
  r->channels = channels;
  r->srcRate = srcRate;
  r->dstRate = dstRate;
  r->ratio = static_cast<double>(dstRate) / static_cast<double>(srcRate);
  r->step = 1.0 / r->ratio;
  r->reservedBits = mode & QKRESAMPLE_RESERVED_MASK;
  r->filterBits = mode & QKRESAMPLE_FILTER_MASK;
  r->interpolation = mode & QKRESAMPLE_INTERP_MASK;
  r->dstCountMode = (mode & QKRESAMPLE_DSTCOUNT) ? 1 : 0;
  r->inPlaceFilterOnly = (mode & QKRESAMPLE_INPLACE_FILTER) ? 1 : 0;
  r->sincPriming = 1;
  if (IsFloatType(r->sampleType)) {
    r->filter = new (std::nothrow) CQkIIR();  // without it the converter works unfiltered
    ConfigureFilter(r);
    if (r->interpolation == 3) {
      QkAudio_ResampleSincTable();
      r->tableScale = 1000.0 / 13.0;
      r->sincRows = AllocRings(channels);
      r->ringWrap = static_cast<int32_t*>(std::calloc(27, sizeof(int32_t)));
      if (!r->sincRows || !r->ringWrap) {
        QkAudio_ResampleClose(r);
        return E_OUTOFMEMORY;
      }
      for (int32_t i = -1; i <= 25; ++i) r->ringWrap[i + 1] = (i + 25) % 25;
    }
  } else if (r->interpolation == 3 || r->filterBits != 0) {
    r->interpolation = 2;
    r->filterBits = 0;
  }
  *handle = r;
  return S_OK;
}

QK_API HRESULT QkAudio_ResampleOpenEx(tQKRESAMPLEINSTANCE** handle, QKSAMPLETYPE type, int32_t channels,
                                       double ratio, uint32_t mode) {
  if (!handle) return E_POINTER;
  *handle = nullptr;
  if (!RatioAllowed(ratio)) return E_INVALIDARG;
  const HRESULT hr = QkAudio_ResampleOpen(handle, type, 1, 1, channels, mode);
  if (hr != S_OK) return hr;
  (*handle)->phase = 0;
  (*handle)->step = 1.0 / ratio;
  // The stored ratio is still 1: the reset sees a change and sets rates, filter and positions.
  return QkAudio_ResampleResetEx(*handle, QKSAMPLETYPE_NONE, ratio, 0, 1);
}

QK_API HRESULT QkAudio_ResampleReset(tQKRESAMPLEINSTANCE* r, QKSAMPLETYPE type, int32_t srcRate, int32_t dstRate,
                                      int32_t channels, int32_t clear) {
  if (!r) return E_POINTER;
  const int32_t sr = srcRate > 0 ? srcRate : r->srcRate;
  const int32_t dr = dstRate > 0 ? dstRate : r->dstRate;
  const bool change = srcRate > 0 || dstRate > 0;
  if (change && !RatesAllowed(sr, dr)) return E_INVALIDARG;
  return ResetCommon(r, type, change, static_cast<double>(dr) / static_cast<double>(sr), sr, dr, channels, clear);
}

QK_API HRESULT QkAudio_ResampleResetEx(tQKRESAMPLEINSTANCE* r, QKSAMPLETYPE type, double ratio, int32_t channels,
                                        int32_t clear) {
  if (!r) return E_POINTER;
  if (std::isnan(ratio)) return E_INVALIDARG;
  const bool change = ratio > 0 && ratio != r->ratio;
  if (change && !RatioAllowed(ratio)) return E_INVALIDARG;
  int32_t sr = r->srcRate, dr = r->dstRate;
  // The integer kernels step by rates: give them the ratio's.
  if (change) RatesFromRatio(ratio, &sr, &dr);
  return ResetCommon(r, type, change, change ? ratio : r->ratio, sr, dr, channels, clear);
}

QK_API HRESULT QkAudio_ResampleClose(tQKRESAMPLEINSTANCE* r) {
  if (!r) return S_OK;
  delete r->filter;
  FreeRings(r->sincRows, r->channels);
  std::free(r->ringWrap);
  std::free(r);
  return S_OK;
}

namespace {

// The last outputs of a stream: the kernels are handed silence after the last source frame (a
// frame of it for linear interpolation, what the delay needs for the windowed sinc).
int32_t Drain(tQKRESAMPLEINSTANCE* r, void* dst, int32_t count) {
  int64_t D = Owed(r);
  if (r->dstCountMode) D = std::min<int64_t>(D, count);
  if (D <= 0) return 0;
  if (!dst) return -1;
  const bool sinc = SincOn(r);
  const int64_t S = sinc ? FramesOfOutputs(r, D) : 1;
  constexpr int64_t kFrames = 64;  // the delay of 13 frames, a priming of 13 and an output's step
  alignas(16) uint8_t zeros[kFrames * QKRESAMPLE_MAX_CHANNELS * sizeof(double)];
  const size_t frameBytes = size_t{BytesPerSample(r->sampleType)} * r->channels;
  if (S < 1 || S > kFrames || frameBytes == 0) return 0;
  std::memset(zeros, r->sampleType == QKSAMPLETYPE_U8 ? 0x80 : 0, frameBytes * static_cast<size_t>(S));
  const int32_t written =
      sinc ? qkresample::Sinc(r, dst, static_cast<int32_t>(D), zeros, static_cast<int32_t>(S), r->step)
           : qkresample::Linear(r, dst, static_cast<int32_t>(D), zeros, 1);
  if (sinc) r->phase = CountPhase(r);
  r->drained = 1;
  r->dstPos += written;
  return written;
}

}  // namespace

QK_API int32_t QkAudio_ResampleEx(tQKRESAMPLEINSTANCE* r, void* dst, const void* src, int32_t count) {
  if (!r) return -1;
  // The end of the stream: no source frames (source counts) or no source (destination counts).
  if (r->dstCountMode ? (!src && count > 0) : count == 0) return Drain(r, dst, count);
  if (count <= 0) return 0;
  const bool sinc = SincOn(r);
  // The sinc kernel carries its position in its rings: the counting reads it from there, so that
  // each block produces the outputs its frames complete.
  r->phase = CountPhase(r);
  int64_t S, D;
  if (r->ratio == 1.0) {
    // Every frame of the block is copied: nothing is held back for a next block.
    S = D = count;
  } else if (r->dstCountMode) {
    // The count QkAudio_ResampleGetSrcFromDst gave the caller, never more.
    D = count;
    S = std::max<int64_t>(FramesOfOutputs(r, D), 0);
  } else {
    S = count;
    D = OutputsOfBlock(r, S);
  }
  if (S > INT32_MAX || D > INT32_MAX) return -1;
  if ((S > 0 && !src) || (D > 0 && !dst)) return -1;
  // The windowed sinc cannot work in place: refused, the stream left as it was (it counted the
  // block's frames as consumed and wrote nothing).
  if (sinc && r->ratio != 1.0 && dst == src) return -1;

  int64_t written;
  if (r->ratio == 1.0) {
    if (dst != src) std::memcpy(dst, src, static_cast<size_t>(BytesPerSample(r->sampleType)) * r->channels * D);
    written = D;
  } else {
    switch (r->interpolation) {
      case 0:
      case 1:
        r->filterBits = 0;
        written = qkresample::Linear(r, dst, static_cast<int32_t>(D), src, static_cast<int32_t>(S));
        break;
      case 2:
        written = qkresample::Linear(r, dst, static_cast<int32_t>(D), src, static_cast<int32_t>(S));
        break;
      case 3:
        written = sinc ? qkresample::Sinc(r, dst, static_cast<int32_t>(D), src, static_cast<int32_t>(S), r->step)
                       : qkresample::Linear(r, dst, static_cast<int32_t>(D), src, static_cast<int32_t>(S));
        break;
      default:
        written = 0;
        break;
    }
    if (r->dstCountMode && r->step < 1.0 && !sinc && S > 0) --S;  // the look-ahead frame comes again
  }
  if (sinc && r->ratio != 1.0) r->phase = CountPhase(r);
  r->srcPos += S;
  r->dstPos += written;
  return static_cast<int32_t>(written);
}

QK_API int64_t QkAudio_ResampleGetSrcFromDst(const tQKRESAMPLEINSTANCE* r, int64_t dstFrames) {
  if (!r) return -1;
  return FramesOfOutputs(r, dstFrames);
}

QK_API int64_t QkAudio_ResampleGetDstFromSrc(const tQKRESAMPLEINSTANCE* r, int64_t srcFrames) {
  if (!r) return -1;
  if (srcFrames <= 0) return Owed(r);  // what a drain gives
  if (!r->dstCountMode || r->ratio == 1.0) return OutputsOfBlock(r, srcFrames);
  if (CountingOf(r) == Counting::kNothing) return 0;
  // The most outputs whose call reads no more than srcFrames.
  const double est = std::trunc(static_cast<double>(srcFrames) * r->ratio - CountPhase(r));
  int64_t d = est < 1 ? 1 : est > 4e12 ? int64_t(4e12) : static_cast<int64_t>(est);
  while (d > 0 && FramesOfOutputs(r, d) > srcFrames) --d;
  while (FramesOfOutputs(r, d + 1) <= srcFrames && FramesOfOutputs(r, d + 1) >= 0) ++d;
  return d;
}

QK_API int64_t QkAudio_ResampleGetSrcPos(const tQKRESAMPLEINSTANCE* r) { return r ? r->srcPos + r->srcOffset : 0; }
QK_API int64_t QkAudio_ResampleGetDstPos(const tQKRESAMPLEINSTANCE* r) { return r ? r->dstPos + r->dstOffset : 0; }
QK_API void QkAudio_ResampleSetSrcPos(tQKRESAMPLEINSTANCE* r, int64_t pos) {
  if (r) r->srcPos = pos;
}
QK_API void QkAudio_ResampleSetDstPos(tQKRESAMPLEINSTANCE* r, int64_t pos) {
  if (r) r->dstPos = pos;
}
QK_API void QkAudio_ResampleSetSrcOffset(tQKRESAMPLEINSTANCE* r, int64_t offset) {
  if (r) r->srcOffset = offset;
}
QK_API void QkAudio_ResampleSetDstOffset(tQKRESAMPLEINSTANCE* r, int64_t offset) {
  if (r) r->dstOffset = offset;
}
QK_API void QkAudio_ResampleStuffPrevSample(tQKRESAMPLEINSTANCE* r, double first, double second) {
  if (!r) return;
  r->prev[0] = first;
  r->prev[1] = second;
}

QK_API HRESULT QkAudio_Resample(const WAVEFORMATEX* srcFormat, void* dst, int32_t dstFrames, const void* src,
                                 int32_t srcFrames) {
  if (!srcFormat) return E_POINTER;
  if (dstFrames <= 0 || srcFrames <= 0 || !dst || !src) return E_INVALIDARG;
  const QKSAMPLETYPE type = qk::dsp::WholeSampleType(srcFormat);
  const size_t frameBytes = size_t{BytesPerSample(type)} * srcFormat->nChannels;
  if (frameBytes == 0) return E_INVALIDARG;  // no samples this converter can write
  const double rate = std::trunc(static_cast<double>(dstFrames) / srcFrames * srcFormat->nSamplesPerSec);
  if (!(rate >= 1 && rate <= INT32_MAX) || srcFormat->nSamplesPerSec > INT32_MAX) return E_INVALIDARG;
  tQKRESAMPLEINSTANCE* r = nullptr;
  HRESULT hr = QkAudio_ResampleOpen(&r, type, static_cast<int32_t>(srcFormat->nSamplesPerSec),
                                    static_cast<int32_t>(rate), srcFormat->nChannels, 0x222);
  if (hr != S_OK) return hr;
  // The frames whose outputs all fit the destination (all of them but where the rates' rounding
  // would make one output too many), converted in one call; the source frames left and the
  // outputs the call leaves after the last frame come from a call that counts destination frames,
  // over those frames and the last frame held: every destination frame is written, none beyond.
  int32_t m = srcFrames;
  while (m > 1 && QkAudio_ResampleGetDstFromSrc(r, m) > dstFrames) --m;
  const auto* bytes = static_cast<const uint8_t*>(src);
  std::vector<uint8_t> tail(bytes + frameBytes * static_cast<size_t>(m - 1), bytes + frameBytes * srcFrames);
  const int32_t written = std::min(QkAudio_ResampleEx(r, dst, src, m), dstFrames);
  if (written >= 0 && written < dstFrames) {
    r->dstCountMode = 1;
    const int32_t left = dstFrames - written;
    const int64_t need = QkAudio_ResampleGetSrcFromDst(r, left);
    if (need < 1 || need > INT32_MAX / 2) {
      hr = E_INVALIDARG;
    } else {
      // frames m .. srcFrames - 1, then the last frame again and again
      std::vector<uint8_t> pad(frameBytes * static_cast<size_t>(need));
      const size_t fromTail = std::min<size_t>(tail.size() / frameBytes - 1, static_cast<size_t>(need));
      std::memcpy(pad.data(), tail.data() + frameBytes, fromTail * frameBytes);
      for (size_t f = fromTail; f < static_cast<size_t>(need); ++f)
        std::memcpy(pad.data() + f * frameBytes, tail.data() + tail.size() - frameBytes, frameBytes);
      QkAudio_ResampleEx(r, static_cast<uint8_t*>(dst) + frameBytes * written, pad.data(), left);
    }
  }
  QkAudio_ResampleClose(r);
  return hr;
}
