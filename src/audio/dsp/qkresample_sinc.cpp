// Windowed-sinc kernels of the first-generation converter: a 25-tap convolution of each channel's
// ring of the last 25 source frames with a Blackman-Harris-windowed sinc read from one shared table.
#include <cmath>
#include <cstring>
#include <mutex>

#include "audio/dsp/qkresample_kernels.h"

namespace {

constexpr int kTable = 1000;
constexpr int kTaps = QKRESAMPLE_SINC_TAPS;
constexpr int kPrime = 13;  // frames read into the rings before the first output

// Built once and kept for the life of the process: no converter owns it.
double g_table[kTable + 3];
std::once_flag g_tableOnce;

void BuildTable() {
  const double pi = 3.14159265358979323846;
  g_table[0] = 1.0;
  for (int k = 1; k < kTable; ++k) {
    const double t = 13.0 * k / 1000.0;
    const double a = pi * (1.0 + t / 13.0);
    const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    g_table[k] = w * std::sin(pi * t) / (pi * t);
  }
}

template <class T>
int32_t Kernel(tQKRESAMPLEINSTANCE* r, uint8_t* dst, int32_t D, const uint8_t* src, int32_t S, double step) {
  const int ch = r->channels;
  const size_t fb = size_t{T::kBytes} * ch;
  const double* table = g_table;
  const int32_t* wrap = r->ringWrap + 1;  // wrap[-1] .. wrap[25]
  double** rows = r->sincRows;
  // The filter runs where the converter's design puts its cutoff: on the source frames entering
  // the rings when downsampling, on the outputs when upsampling.
  const bool on = qkresample::FilterOn(r);
  CQkIIR* srcFilter = on && r->ratio < 1.0 ? r->filter : nullptr;
  const bool dstFilter = on && r->ratio > 1.0;
  int32_t used = 0;
  double frame[QKRESAMPLE_MAX_CHANNELS];
  auto next = [&]() {  // the next source frame, filtered when asked
    const uint8_t* p = src + fb * static_cast<size_t>(used++);
    for (int c = 0; c < ch; ++c) frame[c] = T::Get(p + c * T::kBytes);
    if (srcFilter) srcFilter->ProcessDouble(frame, frame, 1, 0);
  };

  if (r->sincPriming) {
    if (r->drainLeft == 0) {
      r->newestTime = 0;
      r->ringIndex = 0;
    }
    // A block shorter than the priming is taken whole; the priming goes on in the next call.
    while (r->drainLeft < kPrime && used < S) {
      next();
      const int slot = kPrime - 1 - r->drainLeft;
      for (int c = 0; c < ch; ++c) rows[c][slot] = frame[c];
      ++r->drainLeft;
    }
    if (r->drainLeft < kPrime) return 0;
    r->sincPriming = 0;
  }

  const double scale = r->tableScale;
  double t = 0;
  int32_t k = 0;
  for (; k < D; ++k) {
    double e = t - r->newestTime - 1;
    bool usedUp = false, stop = false;
    while (!std::signbit(e)) {
      if (used >= S) {
        usedUp = true;
        if (S != 0) {
          stop = true;
          break;
        }
      }
      e -= 1;
      r->newestTime += 1;
      r->ringIndex = wrap[r->ringIndex - 1];
      if (used < S) {
        next();
        for (int c = 0; c < ch; ++c) rows[c][r->ringIndex] = frame[c];
      } else {
        for (int c = 0; c < ch; ++c) rows[c][r->ringIndex] = 0;
      }
    }
    if (stop) break;
    if (usedUp) {
      if (r->drainLeft < 1) break;
      --r->drainLeft;
    }
    double sum[QKRESAMPLE_MAX_CHANNELS] = {};
    const double v = 12.0 - (t - r->newestTime);
    int slot = r->ringIndex;
    for (int j = 0; j < kTaps; ++j, slot = wrap[slot + 1]) {
      const double x = std::fabs(v - j) * scale;
      // The integer part of x, the next integer when its fraction exceeds 0.999999985 (x >= 0).
      int i = static_cast<int>(x + 0.000000015);
      if (i > kTable - 2) i = kTable - 2;
      const double w = table[i] + (table[i + 1] - table[i]) * (x - i);
      for (int c = 0; c < ch; ++c) sum[c] += w * rows[c][slot];
    }
    uint8_t* o = dst + fb * k;
    for (int c = 0; c < ch; ++c) T::Put(o + c * T::kBytes, sum[c]);
    t += step;
  }
  while (used < S) {
    next();
    r->ringIndex = wrap[r->ringIndex - 1];
    for (int c = 0; c < ch; ++c) rows[c][r->ringIndex] = frame[c];
    r->newestTime += 1;
  }
  r->newestTime -= k * step;
  if (dstFilter && k > 0) {
    if constexpr (T::kBytes == 4)
      r->filter->ProcessFloat(reinterpret_cast<float*>(dst), reinterpret_cast<float*>(dst), k, 0);
    else
      r->filter->ProcessDouble(reinterpret_cast<double*>(dst), reinterpret_cast<double*>(dst), k, 0);
  }
  return k;
}

}  // namespace

QK_API const double* QkAudio_ResampleSincTable() {
  std::call_once(g_tableOnce, BuildTable);
  return g_table;
}

namespace qkresample {

int32_t Sinc(tQKRESAMPLEINSTANCE* r, void* dst, int32_t D, const void* src, int32_t S, double step) {
  // D = 0 still takes the frames into the rings: the stream goes on.
  if (dst == src || D < 0 || S < 0 || !r->sincRows || !r->ringWrap) return 0;
  if (r->sampleType == QKSAMPLETYPE_F32)
    return Kernel<F32>(r, static_cast<uint8_t*>(dst), D, static_cast<const uint8_t*>(src), S, step);
  if (r->sampleType == QKSAMPLETYPE_F64)
    return Kernel<F64>(r, static_cast<uint8_t*>(dst), D, static_cast<const uint8_t*>(src), S, step);
  return 0;
}

// Output n of the next call lies at n x step; it is produced once the newest ring frame lies
// above n x step - 1. As a position in source frames from the block's first frame, for the
// frame counting: phase = -(newest time + 2) after priming.
double SincPhase(const tQKRESAMPLEINSTANCE* r) {
  if (r->sincPriming) return kPrime - 2 - r->drainLeft;
  return -(r->newestTime + 2);
}

}  // namespace qkresample

QK_API int32_t QkAudio_Resample_Sinc(QKSAMPLETYPE type, int32_t channels, void* dst, int32_t dstFrames,
                                     const void* src, int32_t srcFrames, tQKRESAMPLEINSTANCE* r) {
  if (!r || type != static_cast<QKSAMPLETYPE>(r->sampleType) || channels != r->channels) return 0;
  if (dstFrames <= 0 || !dst || (srcFrames > 0 && !src)) return 0;
  return qkresample::Sinc(r, dst, dstFrames, src, srcFrames, static_cast<double>(srcFrames) / dstFrames);
}
