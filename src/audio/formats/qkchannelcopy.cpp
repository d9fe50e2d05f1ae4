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
#include <cstring>
#include <utility>

#include "audio/formats/qkaudiocopy_kernel.h"
#include "base/qkcpu.h"

namespace {

using qkac::ChannelPlain;
using qkac::Fmt;
using qkac::HasChannelKernel;
using qkac::IsFe03;
using qkac::kChannelTypes;

// Container bytes of a type of the table.
DWORD ChannelBytes(QKSAMPLETYPE t) { return IsFe03(t) ? 4 : QkAudio_BytesFromSampleType(t); }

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
  ChannelPlain<QKSAMPLETYPE_F64, QKSAMPLETYPE_S16>(d, dstChannels, 0, s, srcChannels, 0, frames % 8);
}

template <size_t I>
constexpr QkAudioCopyChannelsFn ChannelcopyEntry() {
  constexpr int d = kChannelTypes[I / 13], s = kChannelTypes[I % 13];
  if constexpr (HasChannelKernel(d, s))
    return &ChannelPlain<d, s>;
  else
    return nullptr;
}

template <size_t... I>
constexpr std::array<QkAudioCopyChannelsFn, sizeof...(I)> ChannelcopyMakeTable(std::index_sequence<I...>) {
  return {ChannelcopyEntry<I>()...};
}

}  // namespace

// Plain kernels, [destination index][source index] (the vectorised kernels take them for
// buffers that overlap).
constexpr std::array<QkAudioCopyChannelsFn, 169> qkac::kChannelPlain = ChannelcopyMakeTable(std::make_index_sequence<169>());

namespace {

// The index of a type in kChannelTypes, or -1.
constexpr qkac::TypeIndexOf<13> ChannelTypeIndex(kChannelTypes);

// The kernel of a pair at a processor level: the vectorised form, except that double from 16-bit
// takes its SSE2 kernel below SSE4.1 whenever SSE2 is allowed.
QkAudioCopyChannelsFn ChannelcopySelect(int di, int si, int level) {
  const QkAudioCopyChannelsFn plain = qkac::kChannelPlain[size_t(di) * 13 + size_t(si)];
  if (!plain) return nullptr;
  if (level <= 1 && kChannelTypes[di] == QKSAMPLETYPE_F64 && kChannelTypes[si] == QKSAMPLETYPE_S16)
    return (QkGetCPUSupport(QKCPU_INSTRUCTION_SETS) & QKCPU_SSE2) ? Sse2ChannelF64FromS16 : plain;
  return level == 0 ? plain : qkac::VecKernelsOf(level).channel[size_t(di) * 13 + size_t(si)];
}

}  // namespace

QK_API QkAudioCopyChannelsFn QkAudio_GetCopyChannelsFunction2(QKSAMPLETYPE dstType, QKSAMPLETYPE srcType) {
  if (dstType < QKSAMPLETYPE_U8 || dstType > QKSAMPLETYPE_S24IN32_FE03) return nullptr;
  const int di = ChannelTypeIndex(dstType), si = ChannelTypeIndex(srcType);
  if (di < 0 || si < 0) return nullptr;
  return ChannelcopySelect(di, si, qkac::VecLevel());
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

// One pass over the destination for every routed channel: the source frames are converted a block
// at a time into a buffer of destination samples (all channels of a frame together), and each
// destination frame of the block then receives its routed channels at once. Channels routed side
// by side (consecutive source channels to consecutive destination channels) move as one run.
class RoutedCopy {
 public:
  static constexpr size_t kBuffer = 8192;    // bytes of converted samples per block
  static constexpr size_t kMaxFrame = 1024;  // larger source frames go channel by channel

  // A run of channels: where it starts in a converted frame and in a destination frame, and its
  // length in bytes.
  struct Run {
    DWORD from, to, bytes;
  };

  // Takes the routes of the map; false when the blocked form does not suit them: too many runs,
  // or so few routed channels that converting every channel of a frame would not pay off.
  bool Plan(const int* map, DWORD srcChannels, DWORD dstChannels, DWORD db) {
    runs_ = 0;
    routed_ = 0;
    for (DWORD i = 0; i < srcChannels; ++i) {
      const int m = map[i];
      if (m < 0 || DWORD(m) >= dstChannels) continue;
      ++routed_;
      if (runs_ > 0 && run_[runs_ - 1].from + run_[runs_ - 1].bytes == i * db &&
          run_[runs_ - 1].to + run_[runs_ - 1].bytes == DWORD(m) * db) {
        run_[runs_ - 1].bytes += db;
        continue;
      }
      if (runs_ == kMaxRuns) return false;
      run_[runs_++] = {i * db, DWORD(m) * db, db};
    }
    sameBytes_ = true;
    for (DWORD r = 1; r < runs_; ++r) sameBytes_ = sameBytes_ && run_[r].bytes == run_[0].bytes;
    return routed_ * 2 >= srcChannels;
  }

  void Copy(qkac::ChannelBlockFn convert, BYTE* dst, size_t dstFrame, const BYTE* src, size_t srcFrame,
            DWORD srcChannels, DWORD db, DWORD frames) const {
    if (runs_ == 0) return;
    alignas(32) BYTE buffer[kBuffer];
    const size_t convFrame = size_t(srcChannels) * db;
    const DWORD block = DWORD(kBuffer / convFrame);
    for (DWORD first = 0; first < frames;) {
      const DWORD n = frames - first < block ? frames - first : block;
      const BYTE* from;
      if (convert) {
        convert(buffer, src + size_t(first) * srcFrame, LONG(n * srcChannels));
        from = buffer;
      } else {
        from = src + size_t(first) * srcFrame;  // the same type: straight from the source
      }
      Scatter(dst + size_t(first) * dstFrame, dstFrame, from, convFrame, n);
      first += n;
    }
  }

 private:
  static constexpr DWORD kMaxRuns = 16;

  template <size_t Bytes>
  static void ScatterFixed(BYTE* d, size_t dstFrame, const BYTE* t, size_t convFrame, DWORD frames, const Run* runs,
                           DWORD count) {
    if (count == 1) {
      d += runs[0].to;
      t += runs[0].from;
      for (DWORD f = 0; f < frames; ++f, d += dstFrame, t += convFrame) std::memcpy(d, t, Bytes);
      return;
    }
    for (DWORD f = 0; f < frames; ++f, d += dstFrame, t += convFrame)
      for (DWORD r = 0; r < count; ++r) std::memcpy(d + runs[r].to, t + runs[r].from, Bytes);
  }

  void Scatter(BYTE* d, size_t dstFrame, const BYTE* t, size_t convFrame, DWORD frames) const {
    if (sameBytes_) {
      switch (run_[0].bytes) {
#define QK_SCATTER(n) \
  case n: return ScatterFixed<n>(d, dstFrame, t, convFrame, frames, run_, runs_);
        QK_SCATTER(1) QK_SCATTER(2) QK_SCATTER(3) QK_SCATTER(4) QK_SCATTER(6) QK_SCATTER(8) QK_SCATTER(12)
        QK_SCATTER(16) QK_SCATTER(24) QK_SCATTER(32) QK_SCATTER(48) QK_SCATTER(64)
#undef QK_SCATTER
        default: break;
      }
    }
    for (DWORD f = 0; f < frames; ++f, d += dstFrame, t += convFrame)
      for (DWORD r = 0; r < runs_; ++r) std::memcpy(d + run_[r].to, t + run_[r].from, run_[r].bytes);
  }

  Run run_[kMaxRuns];
  DWORD runs_ = 0, routed_ = 0;
  bool sameBytes_ = true;
};

}  // namespace

QK_API HRESULT QkAudio_CopyChannels(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat,
                                    const void* src, DWORD frames, const int* channelMap) {
  if (!channelMap) return QkAudio_CopyFrames(dstFormat, dst, srcFormat, src, frames, 1.0f);
  if (frames == 0) return S_OK;
  const QKSAMPLETYPE dt = QkAudio_GetSampleType(dstFormat), st = QkAudio_GetSampleType(srcFormat);
  if (dt < QKSAMPLETYPE_U8 || dt > QKSAMPLETYPE_S24IN32_FE03) return E_NOTIMPL;
  const int di = ChannelTypeIndex(dt), si = ChannelTypeIndex(st);
  if (di < 0 || si < 0) return E_NOTIMPL;
  const int level = qkac::VecLevel();
  const QkAudioCopyChannelsFn fn = ChannelcopySelect(di, si, level);
  if (!fn) return E_NOTIMPL;
  const DWORD dstChannels = dstFormat->nChannels, srcChannels = srcFormat->nChannels;
  const DWORD db = ChannelBytes(dt);
  const size_t dstFrame = size_t(db) * dstChannels, srcFrame = size_t(ChannelBytes(st)) * srcChannels;
  auto* d = static_cast<BYTE*>(dst);
  auto* s = static_cast<const BYTE*>(src);

  // Buffers apart: one pass over the destination.
  const bool apart = d + size_t(frames) * dstFrame <= s || s + size_t(frames) * srcFrame <= d;
  RoutedCopy routed;
  if (level > 0 && apart && size_t(db) * srcChannels <= RoutedCopy::kMaxFrame &&
      routed.Plan(channelMap, srcChannels, dstChannels, db)) {
    const qkac::ChannelBlockFn convert = dt == st ? nullptr : qkac::VecKernelsOf(level).channelBlock[size_t(di) * 13 + size_t(si)];
    routed.Copy(convert, d, dstFrame, s, srcFrame, srcChannels, db, frames);
    return S_OK;
  }

  // Otherwise channel by channel, each through its kernel.
  for (DWORD i = 0; i < srcChannels; ++i) {
    const int m = channelMap[i];
    if (m < 0 || DWORD(m) >= dstChannels) continue;
    for (DWORD first = 0, n; first < frames; first += n) {
      n = frames - first < kPiece ? frames - first : kPiece;
      fn(d + size_t(first) * dstFrame, dstChannels, DWORD(m), s + size_t(first) * srcFrame, srcChannels, i, LONG(n));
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
