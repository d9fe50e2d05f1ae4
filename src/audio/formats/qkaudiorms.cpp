// Level measurement kernels. Each channel's samples are visited from the last frame to the first;
// the walk goes frame by frame over a group of channels at once, with one accumulator per
// channel, so every accumulator still sees its channel's samples in that order. Integer blocks
// are summed exactly (128 bits wherever 64 could overflow), float blocks in double. The AVX2 form
// of 16-bit blocks sums the same squares exactly in another order, which gives the same sums.
#include "audio/formats/qkaudiorms.h"

#include <cstring>
#include <immintrin.h>

#include <cmath>
#include <type_traits>

#include "audio/formats/qkaudiocopy_kernel.h"
#include "audio/formats/qkaudiomix_kernel.h"
#include "base/qkcpu.h"

namespace {

using qkac::Fmt;

// Exact sums of squares below 2^64 (8- and 16-bit samples: fewer than 2^31 squares of at most 2^30).
struct Sum64 {
  uint64_t s = 0;
  void Add(uint64_t sq) { s += sq; }
  double Value() const { return static_cast<double>(s); }
};

// Exact sums of squares up to 2^93 (24-bit samples, and 24-in-32 words holding any 32-bit value).
struct Sum128 {
  uint64_t lo = 0, hi = 0;
  void Add(uint64_t sq) {
    lo += sq;
    hi += lo < sq;
  }
  double Value() const { return static_cast<double>((static_cast<unsigned __int128>(hi) << 64) | lo); }
};

// The root of the mean square of integers: r = the integer part of sqrt(S / n + 0.5), limited to
// the type's maximum where the type has a limit, times the full-scale factor.
template <int T>
struct IntRms {
  using Acc = std::conditional_t<(Fmt<T>::kBits > 16), Sum128, Sum64>;
  static void Add(Acc& a, const BYTE* p) {
    const int64_t v = Fmt<T>::Load(p);
    a.Add(static_cast<uint64_t>(v * v));
  }
  static float Result(const Acc& a, double n) {
    double r = std::trunc(std::sqrt(a.Value() / n + 0.5));
    if constexpr (Fmt<T>::kBits <= 16) r = r < double(Fmt<T>::kMax) ? r : double(Fmt<T>::kMax);
    return static_cast<float>(r * qkac::kInScale<Fmt<T>::kBits>);
  }
};

// Float blocks (and 32-bit integers, normalised first): the squares summed in double.
template <int T>
struct RealRms {
  using Acc = double;
  static void Add(Acc& a, const BYTE* p) {
    double x;
    if constexpr (Fmt<T>::kFloat)
      x = Fmt<T>::Load(p);
    else
      x = static_cast<double>(Fmt<T>::Load(p)) * qkac::kInScale<32>;
    a += x * x;
  }
  static float Result(const Acc& a, double n) { return static_cast<float>(std::sqrt(a / n)); }
};

// Raw sums of float blocks: x x x in single precision (a double rounded to single first), or |x|.
template <int T, bool Squared>
struct PreRms {
  using Acc = double;
  static void Add(Acc& a, const BYTE* p) {
    if constexpr (Squared) {
      const float f = static_cast<float>(Fmt<T>::Load(p));
      const float sq = f * f;
      a += static_cast<double>(sq);
    } else {
      a += std::fabs(Fmt<T>::Load(p));
    }
  }
  static float Result(const Acc& a, double) { return static_cast<float>(a); }
};

constexpr size_t kGroup = 64;  // channels measured in one pass over the block

// One pass over the block for channels [c0, c0 + m); M is m when it is known at compile time.
template <class K, int T, size_t M>
inline void Group(const BYTE* base, size_t channels, size_t c0, size_t m, LONG frames, float* out) {
  constexpr size_t b = Fmt<T>::kBytes;
  if constexpr (M != 0) m = M;
  typename K::Acc acc[M != 0 ? M : kGroup] = {};
  for (LONG i = frames - 1; i >= 0; --i) {
    const BYTE* p = base + (size_t(i) * channels + c0) * b;
    for (size_t c = 0; c < m; ++c) K::Add(acc[c], p + c * b);
  }
  const double n = frames > 1 ? double(frames) : 1.0;
  for (size_t c = 0; c < m; ++c) out[c0 + c] = K::Result(acc[c], n);
}

template <class K, int T>
void Walk(LONG channels, const void* samples, LONG frames, float* out) {
  if (channels < 1) return;
  const auto* base = static_cast<const BYTE*>(samples);
  const size_t n = size_t(channels);
  if (frames < 0) frames = 0;
  if (n == 1) return Group<K, T, 1>(base, n, 0, 1, frames, out);
  if (n == 2) return Group<K, T, 2>(base, n, 0, 2, frames, out);
  for (size_t c0 = 0; c0 < n; c0 += kGroup) Group<K, T, 0>(base, n, c0, n - c0 < kGroup ? n - c0 : kGroup, frames, out);
}

template <int T>
void Rms(LONG channels, const void* samples, LONG frames, float* out) {
  if constexpr (Fmt<T>::kFloat || T == QKSAMPLETYPE_S32)
    Walk<RealRms<T>, T>(channels, samples, frames, out);
  else
    Walk<IntRms<T>, T>(channels, samples, frames, out);
}

template <int T>
void PreRmsKernel(LONG channels, const void* samples, LONG frames, float* out, LONG squared) {
  if (squared)
    Walk<PreRms<T, true>, T>(channels, samples, frames, out);
  else
    Walk<PreRms<T, false>, T>(channels, samples, frames, out);
}

// ---- AVX2 forms ---------------------------------------------------------------------------------

#define QK_AVX2 __attribute__((target("avx2")))

// 16-bit blocks of 1, 2, 4 or 8 channels: the squares summed exactly in 64-bit lanes that each
// hold one residue of the sample index modulo 8, so one channel's lanes are added at the end.
// The sums are exact, so the order of the additions does not matter.
QK_AVX2 void Avx2RmsS16(LONG channels, const void* samples, LONG frames, float* out) {
  if (channels < 1 || 8 % channels != 0) return Rms<QKSAMPLETYPE_S16>(channels, samples, frames, out);
  if (frames < 0) frames = 0;
  const auto* p = static_cast<const int16_t*>(samples);
  const size_t n = size_t(frames) * size_t(channels);
  const __m256i low = _mm256_set1_epi64x(0xFFFFFFFF);
  __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();  // residues 0, 2, 4, 6 and 1, 3, 5, 7
  size_t i = 0;
  auto squares = [&](__m128i v) QK_AVX2 {
    // |v| zero-extended: madd of a lane with itself is v squared (0x8000 reads back as -32768).
    const __m256i a = _mm256_cvtepu16_epi32(_mm_abs_epi16(v));
    const __m256i sq = _mm256_madd_epi16(a, a);
    even = _mm256_add_epi64(even, _mm256_and_si256(sq, low));
    odd = _mm256_add_epi64(odd, _mm256_srli_epi64(sq, 32));
  };
  for (; n - i >= 16; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    squares(_mm256_castsi256_si128(v));
    squares(_mm256_extracti128_si256(v, 1));
  }
  uint64_t e[4], o[4], byResidue[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(e), even);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), odd);
  for (int j = 0; j < 4; ++j) byResidue[2 * j] = e[j], byResidue[2 * j + 1] = o[j];
  for (; i < n; ++i) {
    int16_t s;  // blocks need not be aligned to their sample size
    std::memcpy(&s, p + i, sizeof s);
    byResidue[i & 7] += uint64_t(int64_t{s} * s);
  }
  const double count = frames > 1 ? double(frames) : 1.0;
  for (LONG c = 0; c < channels; ++c) {
    typename IntRms<QKSAMPLETYPE_S16>::Acc acc;
    for (LONG r = c; r < 8; r += channels) acc.Add(byResidue[r]);
    out[c] = IntRms<QKSAMPLETYPE_S16>::Result(acc, count);
  }
}

// Frames x channels must stay below 2^31 (the kernels count samples in 32 bits).
bool FitsKernel(const WAVEFORMATEX* format, DWORD frames) {
  return uint64_t{frames} * format->nChannels <= 0x7FFFFFFFu;
}

}  // namespace

QK_API QkAudioCalcRMSFn QkAudio_GetCalcRMSFunction(const WAVEFORMATEX* format) {
  if (!format) return nullptr;
  switch (QkAudio_GetSampleType(format)) {
    case QKSAMPLETYPE_U8: return &Rms<QKSAMPLETYPE_U8>;
    case QKSAMPLETYPE_S8: return &Rms<QKSAMPLETYPE_S8>;
    case QKSAMPLETYPE_S16:
      return qkmix::Avx2Allowed(QkGetCPUSupport(0)) ? &Avx2RmsS16 : &Rms<QKSAMPLETYPE_S16>;
    case QKSAMPLETYPE_S24: return &Rms<QKSAMPLETYPE_S24>;
    case QKSAMPLETYPE_S24IN32: return &Rms<QKSAMPLETYPE_S24IN32>;
    case QKSAMPLETYPE_S32: return &Rms<QKSAMPLETYPE_S32>;
    case QKSAMPLETYPE_F32: return &Rms<QKSAMPLETYPE_F32>;
    case QKSAMPLETYPE_F64: return &Rms<QKSAMPLETYPE_F64>;
    default: return nullptr;
  }
}

QK_API HRESULT QkAudio_CalcRMS(const WAVEFORMATEX* format, const void* samples, DWORD frames, float* out) {
  if (frames == 0) return S_OK;
  if (!format) return E_INVALIDARG;
  const QkAudioCalcRMSFn fn = QkAudio_GetCalcRMSFunction(format);
  if (!fn) return E_NOTIMPL;
  if (!samples || !out || !FitsKernel(format, frames)) return E_INVALIDARG;
  fn(format->nChannels, samples, static_cast<LONG>(frames), out);
  return S_OK;
}

QK_API QkAudioCalcPreRMSFn QkAudio_GetCalcPreRMSFunction(const WAVEFORMATEX* format) {
  if (!format) return nullptr;
  switch (QkAudio_GetSampleType(format)) {
    case QKSAMPLETYPE_F32: return &PreRmsKernel<QKSAMPLETYPE_F32>;
    case QKSAMPLETYPE_F64: return &PreRmsKernel<QKSAMPLETYPE_F64>;
    default: return nullptr;
  }
}

QK_API HRESULT QkAudio_CalcPreRMS(const WAVEFORMATEX* format, const void* samples, DWORD frames, float* out,
                                  LONG squared) {
  if (frames == 0) return S_OK;
  if (!format) return E_INVALIDARG;
  const QkAudioCalcPreRMSFn fn = QkAudio_GetCalcPreRMSFunction(format);
  if (!fn) return E_NOTIMPL;
  if (!samples || !out || !FitsKernel(format, frames)) return E_INVALIDARG;
  fn(format->nChannels, samples, static_cast<LONG>(frames), out, squared);
  return S_OK;
}

#undef QK_AVX2
