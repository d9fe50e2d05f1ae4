// Channel-mapping copy kernels, their selector and the channel-map front end.
//
// Every kernel reads one sample per frame from a strided source channel and writes one sample per
// frame into a strided destination channel, first frame to last. The arithmetic is the conversion
// rule at gain 1.0 (ConvertOne), with three cells of its own: a type-48 word to big-endian 32-bit
// is clamped to 24 bits before the shift, a type-48 word to big-endian 24-bit keeps its low 24 bits
// as they are, and packed 24-bit to type 128 shifts right by 8 (rounding toward minus infinity).
#include "audio/formats/qkchannelcopy.h"

#include <emmintrin.h>

#include <array>
#include <utility>

#include "audio/formats/qkaudiocopy_kernel.h"
#include "base/qkcpu.h"

namespace {

using qkac::Fmt;

// The thirteen types of the channel-mapping table, in its order.
constexpr int kChannelTypes[13] = {QKSAMPLETYPE_U8,      QKSAMPLETYPE_S8,           QKSAMPLETYPE_S16,
                                   QKSAMPLETYPE_S16BE,   QKSAMPLETYPE_S24,          QKSAMPLETYPE_S24BE,
                                   QKSAMPLETYPE_S24IN32, QKSAMPLETYPE_S32,          QKSAMPLETYPE_S32BE,
                                   QKSAMPLETYPE_F32,     QKSAMPLETYPE_F64,          QKSAMPLETYPE_S16IN32_FE03,
                                   QKSAMPLETYPE_S24IN32_FE03};

constexpr bool IsFe03(int t) { return t == QKSAMPLETYPE_S16IN32_FE03 || t == QKSAMPLETYPE_S24IN32_FE03; }

// The 137 pairs: every pair of the eleven convertible types; types 128 and 129 from 16-bit, packed
// 24-bit and single float; and into 16-bit, packed 24-bit and both floats from 128 and 129, into
// type 48 and 32-bit integers from 128 only.
constexpr bool HasChannelKernel(int d, int s) {
  if (IsFe03(d)) return s == QKSAMPLETYPE_S16 || s == QKSAMPLETYPE_S24 || s == QKSAMPLETYPE_F32;
  if (IsFe03(s)) {
    if (d == QKSAMPLETYPE_S16 || d == QKSAMPLETYPE_S24 || d == QKSAMPLETYPE_F32 || d == QKSAMPLETYPE_F64) return true;
    return s == QKSAMPLETYPE_S16IN32_FE03 && (d == QKSAMPLETYPE_S24IN32 || d == QKSAMPLETYPE_S32);
  }
  return true;
}

// Container bytes of a type of the table.
DWORD ChannelBytes(QKSAMPLETYPE t) { return IsFe03(t) ? 4 : QkAudio_BytesFromSampleType(t); }

template <int DT, int ST>
inline void ChannelOne(BYTE* d, const BYTE* s) {
  if constexpr (DT == QKSAMPLETYPE_S16IN32_FE03 && ST == QKSAMPLETYPE_S24) {
    Fmt<DT>::Store(d, static_cast<uint32_t>(Fmt<ST>::Load(s) >> 8));
  } else if constexpr (ST == QKSAMPLETYPE_S24IN32 && DT == QKSAMPLETYPE_S32BE) {
    int32_t v = Fmt<ST>::Load(s);
    v = v < -8388608 ? -8388608 : (v > 8388607 ? 8388607 : v);
    Fmt<DT>::Store(d, static_cast<uint32_t>(v) << 8);
  } else if constexpr (ST == QKSAMPLETYPE_S24IN32 && DT == QKSAMPLETYPE_S24BE) {
    Fmt<DT>::Store(d, static_cast<uint32_t>(Fmt<ST>::Load(s)));
  } else {
    qkac::ConvertOne<DT, ST, true>(d, s, 1.0, 1.0f);
  }
}

template <int DT, int ST>
void ChannelKernel(void* dst, DWORD dstChannels, DWORD dstChannel, const void* src, DWORD srcChannels,
                   DWORD srcChannel, LONG frames) {
  if (frames < 1) return;
  constexpr size_t db = Fmt<DT>::kBytes, sb = Fmt<ST>::kBytes;
  BYTE* d = static_cast<BYTE*>(dst) + size_t(dstChannel) * db;
  const BYTE* s = static_cast<const BYTE*>(src) + size_t(srcChannel) * sb;
  const size_t dstep = size_t(dstChannels) * db, sstep = size_t(srcChannels) * sb;
  if constexpr (DT == ST) {
    if (d == s && dstChannels > srcChannels) return;
    for (LONG i = 0; i < frames; ++i, d += dstep, s += sstep) std::memmove(d, s, db);
  } else {
    LONG i = 0;
    for (; frames - i >= 4; i += 4, d += 4 * dstep, s += 4 * sstep) {
      ChannelOne<DT, ST>(d, s);
      ChannelOne<DT, ST>(d + dstep, s + sstep);
      ChannelOne<DT, ST>(d + 2 * dstep, s + 2 * sstep);
      ChannelOne<DT, ST>(d + 3 * dstep, s + 3 * sstep);
    }
    for (; i < frames; ++i, d += dstep, s += sstep) ChannelOne<DT, ST>(d, s);
  }
}

// Double from 16-bit with SSE2, eight frames per round: the samples are gathered, widened with
// their sign, converted in pairs and scaled by 2^-15 (exact, so the result is the plain kernel's).
void Sse2ChannelF64FromS16(void* dst, DWORD dstChannels, DWORD dstChannel, const void* src, DWORD srcChannels,
                           DWORD srcChannel, LONG frames) {
  if (frames < 1) return;
  BYTE* d = static_cast<BYTE*>(dst) + size_t(dstChannel) * 8;
  const BYTE* s = static_cast<const BYTE*>(src) + size_t(srcChannel) * 2;
  const size_t dstep = size_t(dstChannels) * 8, sstep = size_t(srcChannels) * 2;
  auto load = [&](int k) { return static_cast<short>(Fmt<QKSAMPLETYPE_S16>::Load(s + k * sstep)); };
  auto store = [&](int k, __m128d pair) {
    _mm_storel_pd(reinterpret_cast<double*>(d + k * dstep), pair);
    _mm_storeh_pd(reinterpret_cast<double*>(d + (k + 1) * dstep), pair);
  };
  const __m128d scale = _mm_set1_pd(1.0 / 32768.0);
  const LONG rounds = frames / 8;
  for (LONG r = 0; r < rounds; ++r, d += 8 * dstep, s += 8 * sstep) {
    const __m128i v = _mm_setr_epi16(load(0), load(1), load(2), load(3), load(4), load(5), load(6), load(7));
    const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
    store(0, _mm_mul_pd(_mm_cvtepi32_pd(lo), scale));
    store(2, _mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(lo, 8)), scale));
    store(4, _mm_mul_pd(_mm_cvtepi32_pd(hi), scale));
    store(6, _mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(hi, 8)), scale));
  }
  // The rest frame by frame, from the advanced pointers (channel 0 of the kernel's view).
  ChannelKernel<QKSAMPLETYPE_F64, QKSAMPLETYPE_S16>(d, dstChannels, 0, s, srcChannels, 0, frames % 8);
}

template <size_t I>
constexpr QkAudioCopyChannelsFn Entry() {
  constexpr int d = kChannelTypes[I / 13], s = kChannelTypes[I % 13];
  if constexpr (HasChannelKernel(d, s))
    return &ChannelKernel<d, s>;
  else
    return nullptr;
}

template <size_t... I>
constexpr std::array<QkAudioCopyChannelsFn, sizeof...(I)> MakeTable(std::index_sequence<I...>) {
  return {Entry<I>()...};
}

// Plain kernels, [destination index][source index].
constexpr std::array<QkAudioCopyChannelsFn, 169> kChannelKernels = MakeTable(std::make_index_sequence<169>());

int ChannelTypeIndex(QKSAMPLETYPE t) {
  for (int i = 0; i < 13; ++i)
    if (kChannelTypes[i] == t) return i;
  return -1;
}

}  // namespace

QK_API QkAudioCopyChannelsFn QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE dstType, QKSAMPLETYPE srcType) {
  if (dstType < QKSAMPLETYPE_U8 || dstType > QKSAMPLETYPE_S24IN32_FE03) return nullptr;
  const int di = ChannelTypeIndex(dstType), si = ChannelTypeIndex(srcType);
  if (di < 0 || si < 0) return nullptr;
  if (dstType == QKSAMPLETYPE_F64 && srcType == QKSAMPLETYPE_S16 && (QkGetCPUSupport(QKCPU_INSTRUCTION_SETS) & QKCPU_SSE2))
    return Sse2ChannelF64FromS16;
  return kChannelKernels[size_t(di) * 13 + size_t(si)];
}

QK_API QkAudioCopyChannelsFn QkAudio_GetCopyChannelsFunction(const WAVEFORMATEX* dst, const WAVEFORMATEX* src) {
  return QkAudio_GetCopyChannelsFunction2(QkAudio_GetSampleType(dst), QkAudio_GetSampleType(src));
}
QK_API QkAudioCopyChannelsFn QkAudio_GetCopyChannelsFunction(const WAVEFORMATEX* dst, const _qkwaveformat* src) {
  return QkAudio_GetCopyChannelsFunction2(QkAudio_GetSampleType(dst), src->sampleType);
}
QK_API QkAudioCopyChannelsFn QkAudio_GetCopyChannelsFunction(const _qkwaveformat* dst, const WAVEFORMATEX* src) {
  return QkAudio_GetCopyChannelsFunction2(dst->sampleType, QkAudio_GetSampleType(src));
}

namespace {

// Frame counts beyond what one call of a kernel takes are run in pieces of 2^30 frames.
constexpr DWORD kPiece = DWORD{1} << 30;

}  // namespace

QK_API HRESULT QkAudio_CopyChannels(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat,
                                    const void* src, DWORD frames, const int* channelMap) {
  if (!channelMap) return QkAudio_CopyFrames(dstFormat, dst, srcFormat, src, frames, 1.0f);
  if (frames == 0) return S_OK;
  const QKSAMPLETYPE dt = QkAudio_GetSampleType(dstFormat), st = QkAudio_GetSampleType(srcFormat);
  const QkAudioCopyChannelsFn fn = QkAudio_GetCopyChannelsFunction2(dt, st);
  if (!fn) return E_NOTIMPL;
  const DWORD dstChannels = dstFormat->nChannels, srcChannels = srcFormat->nChannels;
  const size_t dstFrame = size_t(ChannelBytes(dt)) * dstChannels, srcFrame = size_t(ChannelBytes(st)) * srcChannels;
  for (DWORD i = 0; i < srcChannels; ++i) {
    const int m = channelMap[i];
    if (m < 0 || DWORD(m) >= dstChannels) continue;
    for (DWORD first = 0, n; first < frames; first += n) {
      n = frames - first < kPiece ? frames - first : kPiece;
      fn(static_cast<BYTE*>(dst) + size_t(first) * dstFrame, dstChannels, DWORD(m),
         static_cast<const BYTE*>(src) + size_t(first) * srcFrame, srcChannels, i, LONG(n));
    }
  }
  return S_OK;
}

HRESULT QkAudio_CopyFrames(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat, const void* src,
                           DWORD frames, float gain) {
  if (frames <= 0x7FFFFFFFu) return QkAudio_Copy(dstFormat, dst, srcFormat, src, LONG(frames), gain);
  // QkAudio_Copy converts frames x (source channels) samples, so both sides advance by that many.
  const DWORD db = QkAudio_BytesFromSampleType(QkAudio_GetSampleType(dstFormat));
  const DWORD sb = QkAudio_BytesFromSampleType(QkAudio_GetSampleType(srcFormat));
  const size_t dstFrame = size_t(db) * srcFormat->nChannels, srcFrame = size_t(sb) * srcFormat->nChannels;
  const DWORD pieces = DWORD((uint64_t{frames} + kPiece - 1) / kPiece);
  for (DWORD k = 0; k < pieces; ++k) {
    // A wider destination goes from the last piece to the first, as the kernels walk.
    const DWORD p = db > sb ? pieces - 1 - k : k;
    const DWORD first = p * kPiece, n = frames - first < kPiece ? frames - first : kPiece;
    const HRESULT hr = QkAudio_Copy(dstFormat, static_cast<BYTE*>(dst) + size_t(first) * dstFrame, srcFormat,
                                    static_cast<const BYTE*>(src) + size_t(first) * srcFrame, LONG(n), gain);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}
