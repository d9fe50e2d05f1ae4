// The simple block resampler of the playback road: one block of S source frames stretched or
// shrunk to exactly D destination frames by linear interpolation, in place or between buffers,
// integers in their own scale. The last output falls on the last source frame; when stretching,
// the outputs before the first source frame come from the previous block's last frame.
//
// Per output one multiply and one divide; no allocation; one loop per sample type and channel
// layout (mono, stereo, any).
#include <cstring>

#include "audio/dsp/qkresample_kernels.h"

namespace qkresample {
namespace {

template <class T>
using Value = decltype(T::Get(nullptr));

template <class T>
inline Value<T> Lerp(Value<T> a, Value<T> b, int64_t num, int64_t den) {
  if constexpr (T::kFloat)
    return a + (b - a) * static_cast<double>(num) / static_cast<double>(den);
  else
    return LerpInt(a, b, static_cast<double>(num), static_cast<double>(den));
}

// CH: channels known at compile time (1, 2), or 0 for the count ch.
template <class T, int CH>
void Up(tQKRESAMPLEINSTANCE* r, uint8_t* dst, int64_t D, const uint8_t* src, int64_t S, int chn) {
  using V = Value<T>;
  const int ch = CH ? CH : chn;
  const size_t fb = size_t{T::kBytes} * ch;
  V h[QKRESAMPLE_MAX_CHANNELS];
  for (int c = 0; c < ch; ++c) {
    if constexpr (T::kFloat)
      h[c] = r->prev[c];
    else
      h[c] = static_cast<int64_t>(r->prev[c]);
  }
  if (S == 0) {
    V s0[QKRESAMPLE_MAX_CHANNELS];
    for (int c = 0; c < ch; ++c) s0[c] = T::Get(src + c * T::kBytes);
    for (int64_t k = 0; k < D; ++k)
      for (int c = 0; c < ch; ++c) T::Put(dst + fb * k + c * T::kBytes, Lerp<T>(h[c], s0[c], k + 1, D + 1));
    return;
  }
  for (int c = 0; c < ch; ++c) r->prev[c] = static_cast<double>(T::Get(src + fb * (S - 1) + c * T::kBytes));
  int64_t a = D, d = D - 1, i = S - 1;
  V lo[QKRESAMPLE_MAX_CHANNELS], hi[QKRESAMPLE_MAX_CHANNELS];
  if (i >= 1)
    for (int c = 0; c < ch; ++c) {
      hi[c] = T::Get(src + fb * i + c * T::kBytes);
      lo[c] = T::Get(src + fb * (i - 1) + c * T::kBytes);
    }
  while (i >= 1 && d >= 0) {
    uint8_t* o = dst + fb * d;
    for (int c = 0; c < ch; ++c) T::Put(o + c * T::kBytes, Lerp<T>(lo[c], hi[c], a, D));
    --d;
    a -= S;
    if (a < 0) {
      a += D;
      if (--i >= 1)
        for (int c = 0; c < ch; ++c) {
          hi[c] = lo[c];
          lo[c] = T::Get(src + fb * (i - 1) + c * T::kBytes);
        }
    }
  }
  if (d >= 0) {
    V s0[QKRESAMPLE_MAX_CHANNELS];
    for (int c = 0; c < ch; ++c) s0[c] = T::Get(src + c * T::kBytes);
    for (; d >= 0; --d, a -= S)
      for (int c = 0; c < ch; ++c) T::Put(dst + fb * d + c * T::kBytes, Lerp<T>(h[c], s0[c], a, D));
  }
}

template <class T, int CH>
void Down(uint8_t* dst, int64_t D, const uint8_t* src, int64_t S, int chn) {
  using V = Value<T>;
  const int ch = CH ? CH : chn;
  const size_t fb = size_t{T::kBytes} * ch;
  V cur[QKRESAMPLE_MAX_CHANNELS], nxt[QKRESAMPLE_MAX_CHANNELS];
  for (int c = 0; c < ch; ++c) cur[c] = T::Get(src + c * T::kBytes);
  int64_t a = 0, k = 0;
  for (int64_t i = 0; i + 1 < S; ++i) {
    // Output k lands in frame k <= i: both source frames are read before it is written.
    for (int c = 0; c < ch; ++c) nxt[c] = T::Get(src + fb * (i + 1) + c * T::kBytes);
    a -= D;
    if (a < 0) {
      uint8_t* o = dst + fb * k++;
      for (int c = 0; c < ch; ++c) T::Put(o + c * T::kBytes, Lerp<T>(cur[c], nxt[c], a + S, S));
      a += S;
    }
    std::memcpy(cur, nxt, sizeof(V) * ch);
  }
}

template <class T>
void Run(tQKRESAMPLEINSTANCE* r, uint8_t* dst, int64_t D, const uint8_t* src, int64_t S, bool filterOn) {
  const int ch = r->channels;
  if (S < D) {
    if (ch == 1)
      Up<T, 1>(r, dst, D, src, S, ch);
    else if (ch == 2)
      Up<T, 2>(r, dst, D, src, S, ch);
    else
      Up<T, 0>(r, dst, D, src, S, ch);
    if constexpr (T::kFloat) {
      if (filterOn) {
        if constexpr (T::kBytes == 4)
          r->filter->ProcessFloat(reinterpret_cast<float*>(dst), reinterpret_cast<float*>(dst),
                                  static_cast<uint32_t>(D), 0);
        else
          r->filter->ProcessDouble(reinterpret_cast<double*>(dst), reinterpret_cast<double*>(dst),
                                   static_cast<uint32_t>(D), 0);
      }
    }
    return;
  }
  if constexpr (T::kFloat) {
    if (filterOn) {
      // The filtered block goes to the destination, which then holds S frames, and is read from
      // there. The filter writes channels 0 and 1 alone: the others are copied first.
      if (dst != src) std::memcpy(dst, src, size_t{T::kBytes} * r->channels * static_cast<size_t>(S));
      if constexpr (T::kBytes == 4)
        r->filter->ProcessFloat(reinterpret_cast<float*>(dst), reinterpret_cast<float*>(dst), static_cast<uint32_t>(S),
                                0);
      else
        r->filter->ProcessDouble(reinterpret_cast<double*>(dst), reinterpret_cast<double*>(dst),
                                 static_cast<uint32_t>(S), 0);
      src = dst;
    }
  }
  if (ch == 1)
    Down<T, 1>(dst, D, src, S, ch);
  else if (ch == 2)
    Down<T, 2>(dst, D, src, S, ch);
  else
    Down<T, 0>(dst, D, src, S, ch);
}

}  // namespace
}  // namespace qkresample

QK_API int32_t QkAudio_ResampleStupid(tQKRESAMPLEINSTANCE* r, void* dstv, uint32_t dstFrames, const void* srcv,
                                       uint32_t srcFrames) {
  using namespace qkresample;
  if (!r) return -1;
  if (dstFrames == 0) return 0;
  const int64_t D = dstFrames, S = srcFrames;
  // The result is a 32-bit count; the stretch is bounded like a converter's ratio.
  if (D > INT32_MAX || r->channels < 1 || r->channels > QKRESAMPLE_MAX_CHANNELS) return -1;
  if (S > 0 && (D * QKRESAMPLE_MAX_RATIO < S || S * QKRESAMPLE_MAX_RATIO < D)) return -1;
  if (!dstv || !srcv) return -1;  // even S = 0 reads the first source frame
  auto* dst = static_cast<uint8_t*>(dstv);
  const auto* src = static_cast<const uint8_t*>(srcv);
  const uint32_t type = r->sampleType;
  const bool filterOn = FilterOn(r);
  if (S == D) {
    const uint32_t bps = BytesPerSample(type);
    if (dst != src) std::memcpy(dst, src, size_t{bps} * r->channels * static_cast<size_t>(D));
    return static_cast<int32_t>(D);
  }
  switch (type) {
    case 16:
    case 17:
    case 18:
    case 19:
    case 32:
    case 33:
    case 48:
      break;
    default:
      return -1;
  }
  if (S > 0) {  // a ramp from no source frames leaves the converter's ratio as it was
    r->ratio = static_cast<double>(D) / static_cast<double>(S);
    r->step = static_cast<double>(S) / static_cast<double>(D);
  }
  switch (type) {
    case 16:
      Run<U8>(r, dst, D, src, S, false);
      break;
    case 17:
      Run<S16>(r, dst, D, src, S, false);
      break;
    case 18:
      Run<S24>(r, dst, D, src, S, false);
      break;
    case 19:
    case 48:
      Run<S32>(r, dst, D, src, S, false);
      break;
    case 32:
      Run<F32>(r, dst, D, src, S, filterOn);
      break;
    case 33:
      Run<F64>(r, dst, D, src, S, filterOn);
      break;
  }
  return static_cast<int32_t>(D);
}
