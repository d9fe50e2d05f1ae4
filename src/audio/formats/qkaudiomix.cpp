// The mix kernel tables, their selectors and the front ends QkAudio_Mix and QkAudio_MixChannels.
#include "audio/formats/qkaudiomix.h"

#include <array>
#include <utility>

#include "audio/formats/qkaudiomix_kernel.h"
#include "base/qkcpu.h"

namespace {

using qkmix::kMixTypes;

// The rule of each cell; the two tables differ in a few cells and in which same-type pairs skip a
// source that is the destination itself.
enum Kind { kR, kS, kA, kF, kP, kQ, kD, kFloatFloat };

constexpr bool IsInt(int t) { return t != QKSAMPLETYPE_F32 && t != QKSAMPLETYPE_F64; }
constexpr int Bits(int t) {
  return t == QKSAMPLETYPE_U8 || t == QKSAMPLETYPE_S8 ? 8 : t == QKSAMPLETYPE_S16 ? 16 : t == QKSAMPLETYPE_S32 ? 32 : 24;
}
constexpr bool RoundsSum(int d) { return d == QKSAMPLETYPE_S24 || d == QKSAMPLETYPE_S32; }

// Whole buffers: R into 8-bit, 16-bit and 24-in-32 destinations, S into packed 24-bit and 32-bit
// ones; into single floats the double sum rounded once, except from doubles (single product) and
// from single floats (their own kernel); into doubles the double sum.
constexpr Kind BufferKind(int d, int s) {
  if (d == QKSAMPLETYPE_F64) return kD;
  if (d == QKSAMPLETYPE_F32) return s == QKSAMPLETYPE_F32 ? kFloatFloat : s == QKSAMPLETYPE_F64 ? kQ : kF;
  return RoundsSum(d) ? kS : kR;
}
constexpr bool BufferSkipsSame(int d, int s) { return d == s && !RoundsSum(d); }

// Single channels: the integer walk where an integer source widens into an 8-bit, 16-bit or
// 24-in-32 destination; the 16-bit source into single floats rounds its product to single, single
// and double sources into single floats work in single precision.
constexpr Kind ChannelKind(int d, int s) {
  if (d == QKSAMPLETYPE_F64) return kD;
  if (d == QKSAMPLETYPE_F32) return s == QKSAMPLETYPE_S16 ? kP : IsInt(s) ? kF : kQ;
  if (RoundsSum(d)) return kS;
  if (IsInt(s) && Bits(d) >= Bits(s)) return kA;
  return kR;
}
constexpr bool ChannelSkipsSame(int d, int s) {
  return d == s && d != QKSAMPLETYPE_S16 && d != QKSAMPLETYPE_S24 && d != QKSAMPLETYPE_S32;
}

template <Kind K>
struct RuleOf;
template <> struct RuleOf<kR> { using type = qkmix::RuleR; };
template <> struct RuleOf<kS> { using type = qkmix::RuleS; };
template <> struct RuleOf<kA> { using type = qkmix::RuleA; };
template <> struct RuleOf<kF> { using type = qkmix::RuleF; };
template <> struct RuleOf<kP> { using type = qkmix::RuleP; };
template <> struct RuleOf<kQ> { using type = qkmix::RuleQ; };
template <> struct RuleOf<kD> { using type = qkmix::RuleD; };

template <size_t I>
constexpr QkAudioMixFn BufferEntry() {
  constexpr int d = kMixTypes[I / 8], s = kMixTypes[I % 8];
  constexpr Kind k = BufferKind(d, s);
  if constexpr (k == kFloatFloat)
    return &qkmix::MixF32F32;
  else
    return &qkmix::MixBuffer<typename RuleOf<k>::type, d, s, BufferSkipsSame(d, s)>;
}

template <size_t I>
constexpr QkAudioMixChannelsFn ChannelEntry() {
  constexpr int d = kMixTypes[I / 8], s = kMixTypes[I % 8];
  return &qkmix::MixChannel<typename RuleOf<ChannelKind(d, s)>::type, d, s, ChannelSkipsSame(d, s)>;
}

template <size_t... I>
constexpr std::array<QkAudioMixFn, sizeof...(I)> BufferTable(std::index_sequence<I...>) {
  return {BufferEntry<I>()...};
}
template <size_t... I>
constexpr std::array<QkAudioMixChannelsFn, sizeof...(I)> ChannelTable(std::index_sequence<I...>) {
  return {ChannelEntry<I>()...};
}

// [destination index][source index], in the order of kMixTypes.
constexpr std::array<QkAudioMixFn, 64> kBufferKernels = BufferTable(std::make_index_sequence<64>());
constexpr std::array<QkAudioMixChannelsFn, 64> kChannelKernels = ChannelTable(std::make_index_sequence<64>());

}  // namespace

// AVX2 has no bit of its own: it needs every SSE level allowed, the processor's AVX bit allowed
// and the operating system's consent, which the compiler's runtime check includes.
bool qkmix::Avx2Allowed(DWORD sup) {
  constexpr DWORD kAllSse = QKCPU_SSE | QKCPU_SSE2 | QKCPU_SSE3 | QKCPU_SSSE3 | QKCPU_SSE41 | QKCPU_SSE42;
  return (sup & kAllSse) == kAllSse && QkGetCPUHardwareSupport(QKCPU_AVX) && __builtin_cpu_supports("avx2");
}

bool qkmix::Avx512Allowed(DWORD sup) { return Avx2Allowed(sup) && __builtin_cpu_supports("avx512f"); }

QK_API QkAudioMixFn QkAudio_GetMixFunction2(QKSAMPLETYPE dstType, QKSAMPLETYPE srcType) {
  const DWORD sup = QkGetCPUSupport(0);
  const int di = qkmix::MixTypeIndex(dstType), si = qkmix::MixTypeIndex(srcType);
  if (di < 0 || si < 0) return nullptr;
  if (dstType == QKSAMPLETYPE_F32 && (srcType == QKSAMPLETYPE_F32 || srcType == QKSAMPLETYPE_S16)) {
    const bool fromFloat = srcType == QKSAMPLETYPE_F32;
    if (fromFloat && qkmix::Avx512Allowed(sup)) return qkmix::Avx512MixF32F32;
    if (qkmix::Avx2Allowed(sup)) return fromFloat ? qkmix::Avx2MixF32F32 : qkmix::Avx2MixF32S16;
    if (sup & QKCPU_SSE2) return fromFloat ? qkmix::Sse2MixF32F32 : qkmix::Sse2MixF32S16;
  }
  return kBufferKernels[size_t(di) * 8 + size_t(si)];
}

QK_API QkAudioMixFn QkAudio_GetMixFunction(const WAVEFORMATEX* dst, const WAVEFORMATEX* src) {
  if (!dst || !src) return nullptr;
  return QkAudio_GetMixFunction2(QkAudio_GetSampleType(dst), QkAudio_GetSampleType(src));
}

QK_API HRESULT QkAudio_Mix(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat, const void* src,
                           DWORD frames, const double* gains) {
  if (frames == 0) return S_OK;
  if (!dstFormat || !srcFormat) return E_INVALIDARG;
  const QkAudioMixFn fn = QkAudio_GetMixFunction2(QkAudio_GetSampleType(dstFormat), QkAudio_GetSampleType(srcFormat));
  if (!fn) return E_NOTIMPL;
  if (!dst || !src || !gains) return E_INVALIDARG;
  const DWORD channels = srcFormat->nChannels;
  const uint64_t count = uint64_t{frames} * channels;
  if (count > 0x7FFFFFFFu) return E_INVALIDARG;
  fn(dst, src, LONG(count), channels, gains);
  return S_OK;
}

QK_API QkAudioMixChannelsFn QkAudio_GetMixChannelsFunction2(QKSAMPLETYPE dstType, QKSAMPLETYPE srcType) {
  const int di = qkmix::MixTypeIndex(dstType), si = qkmix::MixTypeIndex(srcType);
  if (di < 0 || si < 0) return nullptr;
  return kChannelKernels[size_t(di) * 8 + size_t(si)];
}

QK_API QkAudioMixChannelsFn QkAudio_GetMixChannelsFunction(const WAVEFORMATEX* dst, const WAVEFORMATEX* src) {
  if (!dst || !src) return nullptr;
  return QkAudio_GetMixChannelsFunction2(QkAudio_GetSampleType(dst), QkAudio_GetSampleType(src));
}

QK_API HRESULT QkAudio_MixChannels(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat,
                                   const void* src, LONG frames, const LONG* channelMap, const double* gains) {
  if (frames < 0) return E_INVALIDARG;
  if (!channelMap) return QkAudio_Mix(dstFormat, dst, srcFormat, src, DWORD(frames), gains);
  if (frames == 0) return S_OK;
  if (!dstFormat || !srcFormat) return E_INVALIDARG;
  const QkAudioMixChannelsFn fn =
      QkAudio_GetMixChannelsFunction2(QkAudio_GetSampleType(dstFormat), QkAudio_GetSampleType(srcFormat));
  if (!fn) return E_NOTIMPL;
  if (!dst || !src || !gains) return E_INVALIDARG;
  const DWORD dstChannels = dstFormat->nChannels, srcChannels = srcFormat->nChannels;
  for (DWORD c = 0; c < srcChannels; ++c) {
    const LONG m = channelMap[c];
    if (m < 0 || DWORD(m) >= dstChannels) continue;
    fn(dst, dstChannels, DWORD(m), src, srcChannels, c, frames, gains[c]);
  }
  return S_OK;
}
