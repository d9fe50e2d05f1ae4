// Peak scans per sample type, and frame reversal.
#include "audio/formats/qkpeaks.h"

#include <emmintrin.h>

#include <bit>
#include <cstring>

#include "audio/formats/qkaudiocopy_kernel.h"
#include "audio/formats/qkchannelcopy.h"

namespace {

using qkac::Fmt;

// How a scan rates a sample of each type: its magnitude a in the type's own units, the magnitude
// from which a sample is full scale (a run of those clips the channel), and the peak that a
// maximum a stands for. Magnitudes are formed without branches.
template <int T>
struct Rating;

template <>
struct Rating<QKSAMPLETYPE_U8> {
  using A = uint32_t;
  static constexpr size_t kBytes = 1;
  static constexpr A kFull = 127;
  // -128 (byte 0x00) rates 127; the other negative values one less than their magnitude.
  static A Magnitude(const BYTE* p) {
    const int v = int{p[0]} - 128;
    const int m = v < 0 ? -v : v;
    return A(v >= 0 ? v : (m < 126 ? m : 126) + (m == 128));
  }
  static double Peak(A a) { return a * 0.0078125; }
};
template <>
struct Rating<QKSAMPLETYPE_S8> {
  using A = uint32_t;
  static constexpr size_t kBytes = 1;
  static constexpr A kFull = 127;
  static A Magnitude(const BYTE* p) {
    const int v = static_cast<int8_t>(p[0]);
    const int m = v < 0 ? -v : v;
    return A(m < 127 ? m : 127);
  }
  static double Peak(A a) { return a * 0.0078125; }
};
template <>
struct Rating<QKSAMPLETYPE_S16> {
  using A = uint32_t;
  static constexpr size_t kBytes = 2;
  static constexpr A kFull = 32767;
  static A Magnitude(const BYTE* p) {
    const int v = Fmt<QKSAMPLETYPE_S16>::Load(p);
    const int m = v < 0 ? -v : v;
    return A(m < 32767 ? m : 32767);
  }
  static double Peak(A a) { return a * qkac::kInScale<16>; }
};

// The magnitude of a 32-bit value, the most negative one rating 2^31 - 1.
inline uint32_t Magnitude32(int32_t v) {
  const uint32_t m = v < 0 ? 0u - uint32_t(v) : uint32_t(v);
  return m < 0x7FFFFFFFu ? m : 0x7FFFFFFFu;
}

// Packed 24-bit samples are rated in the top three bytes of a 32-bit value, so both ends of the
// range are full scale.
template <>
struct Rating<QKSAMPLETYPE_S24> {
  using A = uint32_t;
  static constexpr size_t kBytes = 3;
  static constexpr A kFull = 0x7FFFFF00u;
  static A Magnitude(const BYTE* p) {
    return Magnitude32(static_cast<int32_t>(uint32_t(Fmt<QKSAMPLETYPE_S24>::Load(p)) << 8));
  }
  static double Peak(A a) { return a * qkac::kInScale<32>; }
};
// A 32-bit word holding a 24-bit value: both ends of the 24-bit range are full scale; a word
// outside the range (whose magnitude is above full scale too) ends the scan as clipped.
template <>
struct Rating<QKSAMPLETYPE_S24IN32> {
  using A = uint32_t;
  static constexpr size_t kBytes = 4;
  static constexpr A kFull = 8388607;
  static constexpr bool kEndsOutOfRange = true;
  static A Magnitude(const BYTE* p) { return Magnitude32(Fmt<QKSAMPLETYPE_S24IN32>::Load(p)); }
  static bool OutOfRange(const BYTE* p) {
    const int32_t v = Fmt<QKSAMPLETYPE_S24IN32>::Load(p);
    return v < -8388608 || v > 8388607;
  }
  static double Peak(A a) { return a * qkac::kInScale<24>; }
};
template <>
struct Rating<QKSAMPLETYPE_S32> {
  using A = uint32_t;
  static constexpr size_t kBytes = 4;
  static constexpr A kFull = 0x7FFFFFFFu;
  static A Magnitude(const BYTE* p) { return Magnitude32(Fmt<QKSAMPLETYPE_S32>::Load(p)); }
  static double Peak(A a) { return a * qkac::kInScale<32>; }
};
// Doubles are rated by the bit pattern with the sign cleared (so a NaN ranks above infinity).
template <>
struct Rating<QKSAMPLETYPE_F64> {
  using A = uint64_t;
  static constexpr size_t kBytes = 8;
  static constexpr A kFull = 0x3FF0000000000000ull;  // 1.0
  static A Magnitude(const BYTE* p) {
    uint64_t bits;
    std::memcpy(&bits, p, 8);
    return bits & 0x7FFFFFFFFFFFFFFFull;
  }
  static double Peak(A a) { return std::bit_cast<double>(a); }
};

// Singles have no runs and no early end: a magnitude above 1.0 (a bit pattern above 0x3F800000,
// so exactly 1.0 does not count) marks the channel clipped; the peak is the largest magnitude.
template <>
struct Rating<QKSAMPLETYPE_F32> {
  using A = uint32_t;
  static constexpr size_t kBytes = 4;
  static constexpr A kFull = 0x3F800001u;
  static constexpr bool kNoRuns = true;
  static A Magnitude(const BYTE* p) {
    uint32_t bits;
    std::memcpy(&bits, p, 4);
    return bits & 0x7FFFFFFFu;
  }
  static double Peak(A a) { return std::bit_cast<float>(a); }
};

template <class R>
concept EndsOutOfRange = R::kEndsOutOfRange;
template <class R>
concept HasNoRuns = R::kNoRuns;

void Clear(LONG channels, tQKAUDIO_FINDPEAK* records) {
  for (LONG c = 0; c < channels; ++c) records[c] = {0.0f, 0, FALSE};
}

// The largest magnitude among count consecutive samples.
template <int T>
typename Rating<T>::A BlockMax(const BYTE* p, size_t count) {
  using R = Rating<T>;
  typename R::A m = 0;
  for (size_t k = 0; k < count; ++k) {
    const typename R::A a = R::Magnitude(p + k * R::kBytes);
    m = a > m ? a : m;
  }
  return m;
}

// Sixteen-bit magnitudes eight at a time: the saturating negation maps -32768 to 32767.
template <>
uint32_t BlockMax<QKSAMPLETYPE_S16>(const BYTE* p, size_t count) {
  const __m128i zero = _mm_setzero_si128();
  __m128i m = zero;
  size_t k = 0;
  for (; count - k >= 8; k += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * k));
    m = _mm_max_epi16(m, _mm_max_epi16(v, _mm_subs_epi16(zero, v)));
  }
  m = _mm_max_epi16(m, _mm_srli_si128(m, 8));
  m = _mm_max_epi16(m, _mm_srli_si128(m, 4));
  m = _mm_max_epi16(m, _mm_srli_si128(m, 2));
  uint32_t r = uint32_t(_mm_cvtsi128_si32(m) & 0xFFFF);
  for (; k < count; ++k) {
    const uint32_t a = Rating<QKSAMPLETYPE_S16>::Magnitude(p + 2 * k);
    r = a > r ? a : r;
  }
  return r;
}

// Single magnitudes four at a time: with the sign cleared the patterns compare as signed integers.
template <>
uint32_t BlockMax<QKSAMPLETYPE_F32>(const BYTE* p, size_t count) {
  const __m128i mask = _mm_set1_epi32(0x7FFFFFFF);
  auto max = [](__m128i a, __m128i b) {
    const __m128i greater = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(greater, a), _mm_andnot_si128(greater, b));
  };
  auto load = [&](size_t k) {
    return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * k)), mask);
  };
  __m128i m0 = _mm_setzero_si128(), m1 = m0;
  size_t k = 0;
  for (; count - k >= 8; k += 8) {
    m0 = max(load(k), m0);
    m1 = max(load(k + 4), m1);
  }
  uint32_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), max(m0, m1));
  uint32_t r = 0;
  for (uint32_t v : lanes) r = v > r ? v : r;
  for (; k < count; ++k) {
    const uint32_t a = Rating<QKSAMPLETYPE_F32>::Magnitude(p + 4 * k);
    r = a > r ? a : r;
  }
  return r;
}

// Where one channel's scan stands.
template <class A>
struct RunState {
  A max = 0;
  LONG index = 0, run = 0;
  bool clipped = false;  // the scan has ended on a clip
  bool over = false;     // singles: a magnitude above 1.0
};

// The scan of every type. Frames are taken in blocks; a block whose samples (of every channel)
// are all below a channel's running maximum and below full scale cannot change that channel's
// result except to end its run, so the block is rated first with one pass over its bytes and
// walked sample by sample only for the channels it may concern. A channel that reaches its clip
// run keeps its result, and the scan stops once every channel has; singles have no runs and are
// read to the end. Channels go in groups of eight, whose states live on the stack.
template <int T>
void Scan(LONG channels, LONG clipRun, const void* samples, LONG frames, tQKAUDIO_FINDPEAK* records) {
  using R = Rating<T>;
  using A = typename R::A;
  constexpr LONG kBlock = 256, kGroup = 8;
  if (channels < 1) return;
  if (frames < 1) return Clear(channels, records);
  const size_t stride = size_t(channels) * R::kBytes;
  const auto* base = static_cast<const BYTE*>(samples);
  for (LONG g = 0; g < channels; g += kGroup) {
    const LONG groupSize = channels - g < kGroup ? channels - g : kGroup;
    RunState<A> state[kGroup];
    LONG open = groupSize;
    for (LONG first = 0, n; first < frames && open > 0; first += n) {
      n = frames - first < kBlock ? frames - first : kBlock;
      const BYTE* block = base + size_t(first) * stride;
      const A blockMax = BlockMax<T>(block, size_t(n) * size_t(channels));
      for (LONG c = 0; c < groupSize; ++c) {
        RunState<A>& st = state[c];
        if (st.clipped) continue;
        if (blockMax < st.max && blockMax < R::kFull) {
          st.run = 0;
          continue;
        }
        const BYTE* p = block + size_t(g + c) * R::kBytes;
        for (LONG k = 0; k < n; ++k, p += stride) {
          const A a = R::Magnitude(p);
          if (a >= st.max) {
            st.max = a;
            st.index = first + k;
          }
          if constexpr (EndsOutOfRange<R>) {
            if (R::OutOfRange(p)) {
              st.clipped = true;
              break;
            }
          }
          if constexpr (HasNoRuns<R>) {
            st.over = st.over || a >= R::kFull;
          } else if (a < R::kFull) {
            st.run = 0;
          } else if (++st.run >= clipRun) {
            st.clipped = true;
            break;
          }
        }
        open -= st.clipped;
      }
    }
    for (LONG c = 0; c < groupSize; ++c) {
      const RunState<A>& st = state[c];
      tQKAUDIO_FINDPEAK& r = records[g + c];
      r.peak = static_cast<float>(R::Peak(st.max));
      r.position = st.index - st.run;
      bool clipped = st.clipped || st.over;
      // Unsigned 8-bit: a sample at either end of the range clips the channel by itself.
      if constexpr (T == QKSAMPLETYPE_U8) clipped = clipped || r.peak == 0.9921875f;
      r.clipped = clipped ? TRUE : FALSE;
    }
  }
}

}  // namespace

QK_API QkAudioFindPeaksFn QkAudio_GetFindPeaksFunction(const WAVEFORMATEX* format) {
  switch (QkAudio_GetSampleType(format)) {
    case QKSAMPLETYPE_U8: return Scan<QKSAMPLETYPE_U8>;
    case QKSAMPLETYPE_S8: return Scan<QKSAMPLETYPE_S8>;
    case QKSAMPLETYPE_S16: return Scan<QKSAMPLETYPE_S16>;
    case QKSAMPLETYPE_S24: return Scan<QKSAMPLETYPE_S24>;
    case QKSAMPLETYPE_S24IN32: return Scan<QKSAMPLETYPE_S24IN32>;
    case QKSAMPLETYPE_S32: return Scan<QKSAMPLETYPE_S32>;
    case QKSAMPLETYPE_F64: return Scan<QKSAMPLETYPE_F64>;
    case QKSAMPLETYPE_F32: return Scan<QKSAMPLETYPE_F32>;
    default: return nullptr;
  }
}

QK_API HRESULT QkAudio_FindPeaks(const WAVEFORMATEX* format, LONG clipRun, const void* samples, DWORD frames,
                                 tQKAUDIO_FINDPEAK* records) {
  if (frames == 0) return S_OK;
  const QkAudioFindPeaksFn fn = QkAudio_GetFindPeaksFunction(format);
  if (!fn) return E_NOTIMPL;
  if (frames > 0x7FFFFFFFu) return E_INVALIDARG;
  fn(format->nChannels, clipRun, samples, LONG(frames), records);
  return S_OK;
}

QK_API HRESULT QkAudio_Reverse(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat,
                               const void* src, DWORD frames, float gain) {
  if (frames == 0) return S_OK;
  if (dstFormat->nChannels == 0) return E_INVALIDARG;
  if (dst != src || static_cast<double>(gain) != 1.0 ||
      QkAudio_GetSampleType(dstFormat) != QkAudio_GetSampleType(srcFormat))
    QkAudio_CopyFrames(dstFormat, dst, srcFormat, src, frames, gain);  // without a kernel dst stays as it was
  const size_t frame = size_t(dstFormat->nBlockAlign / dstFormat->nChannels) * srcFormat->nChannels;
  auto* p = static_cast<BYTE*>(dst);
  BYTE swap[256];
  for (size_t i = 0, j = size_t(frames) - 1; i < j; ++i, --j) {
    BYTE* a = p + i * frame;
    BYTE* b = p + j * frame;
    // Frames larger than the swap buffer are exchanged piece by piece.
    for (size_t done = 0; done < frame; done += sizeof swap) {
      const size_t n = frame - done < sizeof swap ? frame - done : sizeof swap;
      std::memcpy(swap, a + done, n);
      std::memcpy(a + done, b + done, n);
      std::memcpy(b + done, swap, n);
    }
  }
  return S_OK;
}
