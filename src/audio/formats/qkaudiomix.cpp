// The mix kernel tables, their selectors and the front ends QkAudio_Mix and QkAudio_MixChannels.
#include "audio/formats/qkaudiomix.h"

#include <array>
#include <type_traits>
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

// Bytes of a sample of each type, in the order of kMixTypes.
constexpr size_t kMixBytes[8] = {1, 1, 2, 3, 4, 4, 4, 8};

// ---- the channel map in one pass ------------------------------------------------------------------

// One routed source channel: byte offsets of its samples inside a destination and a source frame.
struct Route {
  size_t dst, src;
  double gain;
};
constexpr size_t kMaxRoutes = 32;

using RoutesFn = void (*)(BYTE* d, size_t dstep, const BYTE* s, size_t sstep, const Route* r, size_t m, LONG frames);

// Frame by frame, each frame's routes in source-channel order: every destination sample gets its
// contributions in the order of the channel-by-channel walk, and a frame touches no other frame.
template <class Rule, int DT, int ST>
void MixRoutes(BYTE* d, size_t dstep, const BYTE* s, size_t sstep, const Route* r, size_t m, LONG frames) {
  if (m == 1) {
    const size_t od = r[0].dst, os = r[0].src;
    const double g = r[0].gain;
    for (LONG k = 0; k < frames; ++k, d += dstep, s += sstep) Rule::template Mix<DT, ST>(d + od, s + os, g);
  } else if (m == 2) {
    const size_t od0 = r[0].dst, os0 = r[0].src, od1 = r[1].dst, os1 = r[1].src;
    const double g0 = r[0].gain, g1 = r[1].gain;
    for (LONG k = 0; k < frames; ++k, d += dstep, s += sstep) {
      Rule::template Mix<DT, ST>(d + od0, s + os0, g0);
      Rule::template Mix<DT, ST>(d + od1, s + os1, g1);
    }
  } else {
    for (LONG k = 0; k < frames; ++k, d += dstep, s += sstep)
      for (size_t j = 0; j < m; ++j) Rule::template Mix<DT, ST>(d + r[j].dst, s + r[j].src, r[j].gain);
  }
}

template <size_t I>
constexpr RoutesFn RoutesEntry() {
  constexpr int d = kMixTypes[I / 8], s = kMixTypes[I % 8];
  return &MixRoutes<typename RuleOf<ChannelKind(d, s)>::type, d, s>;
}
template <size_t... I>
constexpr std::array<RoutesFn, sizeof...(I)> RoutesTable(std::index_sequence<I...>) {
  return {RoutesEntry<I>()...};
}
constexpr std::array<RoutesFn, 64> kRoutesKernels = RoutesTable(std::make_index_sequence<64>());

// What the AVX2 forms of a run leave, by the plain walk: [m / 2][source index].
using RunTailFn = void (*)(float* d, size_t dstep, const BYTE* s, size_t sstep, const double* gains, LONG done,
                           LONG frames);
template <size_t M, size_t... I>
constexpr std::array<RunTailFn, 8> RunTailRow(std::index_sequence<I...>) {
  return {&qkmix::RunTail<kMixTypes[I], M>...};
}
constexpr std::array<std::array<RunTailFn, 8>, 3> kRunTails = {RunTailRow<1>(std::make_index_sequence<8>()),
                                                               RunTailRow<2>(std::make_index_sequence<8>()),
                                                               RunTailRow<4>(std::make_index_sequence<8>())};

// A map read for the vector walk of a run: nothing routed; a run of 1, 2 or 4 neighbouring source
// channels routed in order onto neighbouring destination channels, and nothing else routed; or
// any other map. An entry routes when it is below the destination's channel count: a negative one,
// read unsigned, is not. The map is read once, front to back.
enum MapShape { kNothingRouted, kRun, kOtherMap };
struct MapRun {
  MapShape shape;
  DWORD first, to0, m;  // of a run: its first source channel, its first destination channel, its width
};
__attribute__((always_inline)) inline MapRun ShapeOfMap(const LONG* map, DWORD srcChannels, DWORD dstChannels) {
  DWORD first = 0;
  while (first < srcChannels && DWORD(map[first]) >= dstChannels) ++first;
  if (first == srcChannels) return {kNothingRouted, 0, 0, 0};
  const DWORD to0 = DWORD(map[first]);
  DWORD end = first + 1;
  while (end < srcChannels && to0 + (end - first) < dstChannels && DWORD(map[end]) == to0 + (end - first)) ++end;
  for (DWORD c = end; c < srcChannels; ++c)
    if (DWORD(map[c]) < dstChannels) return {kOtherMap, 0, 0, 0};
  const DWORD m = end - first;
  if (m != 1 && m != 2 && m != 4) return {kOtherMap, 0, 0, 0};
  return {kRun, first, to0, m};
}

// Whether n bytes from a and m bytes from b share a byte.
inline bool Overlap(const void* a, size_t n, const void* b, size_t m) {
  const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y + m && y < x + n;
}

// The vector walk of a run (at level 2 or 3) into single floats from another buffer: every frame.
__attribute__((always_inline)) inline void RunRoutesF32(int level, int si, const MapRun& run, float* dst,
                                                        DWORD dstChannels, const BYTE* src, size_t sstep,
                                                        const double* gains, LONG frames) {
  float* d = dst + run.to0;
  const BYTE* s = src + size_t(run.first) * kMixBytes[si];
  const double* g = gains + run.first;
  if (level >= 3) {
    qkmix::kAvx512RoutesF32[run.m >> 1][size_t(si)](d, dstChannels, s, sstep, g, frames);
    return;
  }
  const LONG done = qkmix::kAvx2RoutesF32[run.m >> 1][size_t(si)](d, dstChannels, s, sstep, g, frames);
  if (done < frames) kRunTails[run.m >> 1][size_t(si)](d, dstChannels, s, sstep, g, done, frames);
}

// Single floats from another buffer: a map of the run shape takes the vector walk straight from
// the map. True when it did the whole call.
bool MixRoutedRunF32(int si, float* dst, DWORD dstChannels, const BYTE* src, DWORD srcChannels, LONG frames,
                     const LONG* map, const double* gains) {
  const MapRun run = ShapeOfMap(map, srcChannels, dstChannels);
  if (run.shape == kNothingRouted) return true;
  const int level = qkmix::MixLevel();
  if (run.shape != kRun || level < 2) return false;
  const size_t sstep = kMixBytes[si] * srcChannels;
  if (Overlap(dst, sizeof(float) * dstChannels * size_t(frames), src, sstep * size_t(frames))) return false;
  RunRoutesF32(level, si, run, dst, dstChannels, src, sstep, gains, frames);
  return true;
}

// The one-pass walk for a map, when it gives what the channel-by-channel walk gives: the buffers
// do not overlap (or are the same buffer in the same layout, where each frame is still only read
// and written by itself), at most kMaxRoutes channels are routed, and an integer walk (rule A,
// unity only) sees unity gains. False leaves the work to the per-channel walk.
__attribute__((noinline)) bool MixRoutedOnePass(int dt, int st, BYTE* dst, DWORD dstChannels, const BYTE* src, DWORD srcChannels,
                      LONG frames, const LONG* map, const double* gains) {
  const int di = qkmix::MixTypeIndex(dt), si = qkmix::MixTypeIndex(st);
  const size_t db = kMixBytes[di], sb = kMixBytes[si];
  const size_t dstep = db * dstChannels, sstep = sb * srcChannels;
  const bool same = dst == src && dt == st && dstChannels == srcChannels;
  const uintptr_t d0 = reinterpret_cast<uintptr_t>(dst), s0 = reinterpret_cast<uintptr_t>(src);
  if (!same && d0 < s0 + sstep * size_t(frames) && s0 < d0 + dstep * size_t(frames)) return false;
  const bool integerWalk = ChannelKind(dt, st) == kA;
  const bool skipSame = ChannelSkipsSame(dt, st);
  Route routes[kMaxRoutes];
  size_t m = 0;
  for (DWORD c = 0; c < srcChannels; ++c) {
    const LONG to = map[c];
    if (to < 0 || DWORD(to) >= dstChannels) continue;
    if (integerWalk && gains[c] != 1.0) return false;
    const Route r{size_t(to) * db, size_t(c) * sb, gains[c]};
    if (skipSame && dst + r.dst == src + r.src) continue;
    if (m == kMaxRoutes) return false;
    routes[m++] = r;
  }
  if (m == 0) return true;
  // A stereo bus of single floats from 16-bit or single-float frames: steps of eight frames first.
  if (dt == QKSAMPLETYPE_F32 && dstChannels == 2 && srcChannels >= 2 && !same &&
      (st == QKSAMPLETYPE_S16 || st == QKSAMPLETYPE_F32) && frames >= 8 && qkmix::MixLevel() >= 2) {
    qkmix::StereoRoute stereo[kMaxRoutes];
    for (size_t j = 0; j < m; ++j) stereo[j] = {routes[j].dst / sizeof(float), routes[j].src, routes[j].gain};
    const LONG done =
        qkmix::Avx2StereoRoutesF32(st, reinterpret_cast<float*>(dst), src, sstep, srcChannels, stereo, m, frames);
    dst += size_t(done) * dstep;
    src += size_t(done) * sstep;
    frames -= done;
    if (frames == 0) return true;
  }
  kRoutesKernels[size_t(di) * 8 + size_t(si)](dst, dstep, src, sstep, routes, m, frames);
  return true;
}

}  // namespace

namespace {

// The kernel of a pair at a level (as qkmix::MixLevel gives it).
QkAudioMixFn SelectMix(int level, int di, int si) {
  const int dstType = kMixTypes[di], srcType = kMixTypes[si];
  if (dstType == QKSAMPLETYPE_F32 && (srcType == QKSAMPLETYPE_F32 || srcType == QKSAMPLETYPE_S16)) {
    const bool fromFloat = srcType == QKSAMPLETYPE_F32;
    if (fromFloat && level >= 3) return qkmix::Avx512MixF32F32;
    if (level >= 2) return fromFloat ? qkmix::Avx2MixF32F32 : qkmix::Avx2MixF32S16;
    if (level >= 1) return fromFloat ? qkmix::Sse2MixF32F32 : qkmix::Sse2MixF32S16;
  } else if (level >= 2) {
    if (level >= 3 && dstType == QKSAMPLETYPE_F32 && srcType == QKSAMPLETYPE_S32)
      return qkmix::Avx512MixF32S32;
    if (level >= 3 && dstType == QKSAMPLETYPE_F32 && srcType == QKSAMPLETYPE_S24IN32)
      return qkmix::Avx512MixF32S24In32;
    if (level >= 3 && dstType == QKSAMPLETYPE_S16 && srcType == QKSAMPLETYPE_S16) return qkmix::Avx512MixS16S16;
    if (level >= 3 && dstType == QKSAMPLETYPE_F64) {
      switch (srcType) {
        case QKSAMPLETYPE_F64: return qkmix::Avx512MixF64F64;
        case QKSAMPLETYPE_F32: return qkmix::Avx512MixF64F32;
        case QKSAMPLETYPE_S16: return qkmix::Avx512MixF64S16;
        case QKSAMPLETYPE_S32: return qkmix::Avx512MixF64S32;
        case QKSAMPLETYPE_S24IN32: return qkmix::Avx512MixF64S24In32;
        default: break;
      }
    }
    if (const QkAudioMixFn fn = qkmix::Avx2MixKernel(di, si)) return fn;
  }
  return kBufferKernels[size_t(di) * 8 + size_t(si)];
}

// Every pair's kernel at every level, chosen once: the selector runs for every block a caller
// mixes through QkAudio_Mix.
using MixTable = std::array<std::array<QkAudioMixFn, 64>, 4>;
const MixTable& MixKernels() {
  static const MixTable table = [] {
    MixTable t{};
    for (int level = 0; level < 4; ++level)
      for (int i = 0; i < 64; ++i) t[size_t(level)][size_t(i)] = SelectMix(level, i / 8, i % 8);
    return t;
  }();
  return table;
}

}  // namespace

namespace {
inline QkAudioMixFn MixKernelOf(int dstType, int srcType) {
  const int di = qkmix::MixTypeIndex(dstType), si = qkmix::MixTypeIndex(srcType);
  if (di < 0 || si < 0) return nullptr;
  return MixKernels()[size_t(qkmix::MixLevel())][size_t(di) * 8 + size_t(si)];
}
}  // namespace

QK_API QkAudioMixFn QkAudio_GetMixFunction2(QKSAMPLETYPE dstType, QKSAMPLETYPE srcType) {
  return MixKernelOf(dstType, srcType);
}

QK_API QkAudioMixFn QkAudio_GetMixFunction(const WAVEFORMATEX* dst, const WAVEFORMATEX* src) {
  if (!dst || !src) return nullptr;
  return QkAudio_GetMixFunction2(QkAudio_GetSampleType(dst), QkAudio_GetSampleType(src));
}

namespace {
inline HRESULT MixFrames(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat, const void* src,
                         DWORD frames, const double* gains) {
  if (frames == 0) return S_OK;
  if (!dstFormat || !srcFormat) return E_INVALIDARG;
  const QkAudioMixFn fn = MixKernelOf(QkAudio_SampleTypeOf(dstFormat), QkAudio_SampleTypeOf(srcFormat));
  if (!fn) return E_NOTIMPL;
  if (!dst || !src || !gains) return E_INVALIDARG;
  const DWORD channels = srcFormat->nChannels;
  const uint64_t count = uint64_t{frames} * channels;
  if (count > 0x7FFFFFFFu) return E_INVALIDARG;
  fn(dst, src, LONG(count), channels, gains);
  return S_OK;
}
}  // namespace

QK_API HRESULT QkAudio_Mix(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat, const void* src,
                           DWORD frames, const double* gains) {
  return MixFrames(dstFormat, dst, srcFormat, src, frames, gains);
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

namespace {
// Any map in one pass where that gives the channel-by-channel walk's results, else channel by
// channel.
__attribute__((noinline)) void MixMapped(int dt, int st, void* dst, DWORD dstChannels, const void* src,
                                         DWORD srcChannels, LONG frames, const LONG* channelMap, const double* gains) {
  if (MixRoutedOnePass(dt, st, static_cast<BYTE*>(dst), dstChannels, static_cast<const BYTE*>(src), srcChannels, frames,
                       channelMap, gains))
    return;
  const QkAudioMixChannelsFn fn =
      kChannelKernels[size_t(qkmix::MixTypeIndex(dt)) * 8 + size_t(qkmix::MixTypeIndex(st))];
  for (DWORD c = 0; c < srcChannels; ++c) {
    const LONG m = channelMap[c];
    if (m < 0 || DWORD(m) >= dstChannels) continue;
    fn(dst, dstChannels, DWORD(m), src, srcChannels, c, frames, gains[c]);
  }
}

__attribute__((noinline)) HRESULT MixUnmapped(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat,
                                              const void* src, LONG frames, const double* gains) {
  return MixFrames(dstFormat, dst, srcFormat, src, DWORD(frames), gains);
}
}  // namespace

namespace {
// Every check of QkAudio_MixChannels in its order, then the walk the map takes (TriedRun: the
// entry has found the map not of the run shape, or the buffers overlapping).
template <bool TriedRun>
__attribute__((noinline)) HRESULT MixChannelsChecked(const WAVEFORMATEX* dstFormat, void* dst,
                                                     const WAVEFORMATEX* srcFormat, const void* src, LONG frames,
                                                     const LONG* channelMap, const double* gains) {
  if (frames < 0) return E_INVALIDARG;
  if (!channelMap) return MixUnmapped(dstFormat, dst, srcFormat, src, frames, gains);
  if (frames == 0) return S_OK;
  if (!dstFormat || !srcFormat) return E_INVALIDARG;
  const int dt = QkAudio_SampleTypeOf(dstFormat), st = QkAudio_SampleTypeOf(srcFormat);
  const int di = qkmix::MixTypeIndex(dt), si = qkmix::MixTypeIndex(st);
  if (di < 0 || si < 0) return E_NOTIMPL;
  if (!dst || !src || !gains) return E_INVALIDARG;
  const DWORD dstChannels = dstFormat->nChannels, srcChannels = srcFormat->nChannels;
  if (!TriedRun && dt == QKSAMPLETYPE_F32 &&
      MixRoutedRunF32(si, static_cast<float*>(dst), dstChannels, static_cast<const BYTE*>(src), srcChannels, frames,
                      channelMap, gains))
    return S_OK;
  MixMapped(dt, st, dst, dstChannels, src, srcChannels, frames, channelMap, gains);
  return S_OK;
}

// The index in kMixTypes of the sources a bus most often routes into single floats (16-bit
// samples, single floats) read from the record's tag and bits alone, -1 for every other record.
inline int CommonSourceIndex(const WAVEFORMATEX* f) {
  if (f->wFormatTag == WAVE_FORMAT_PCM && f->wBitsPerSample == 16) return qkmix::MixTypeIndex(QKSAMPLETYPE_S16);
  if (f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT && f->wBitsPerSample == 32) return qkmix::MixTypeIndex(QKSAMPLETYPE_F32);
  return -1;
}
}  // namespace

QK_API HRESULT QkAudio_MixChannels(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat,
                                   const void* src, LONG frames, const LONG* channelMap, const double* gains) {
  // The block a bus routes into single floats from 16-bit or single-float samples at a vector
  // level, every argument given: a map of the run shape straight into its kernel, which does every
  // frame (nothing is kept across the call). Anything else goes through every check in order.
  const int level = qkmix::KnownMixLevel();
  if (__builtin_expect(frames > 0 && channelMap && dstFormat && srcFormat && dst && src && gains, 1) &&
      dstFormat->wFormatTag == WAVE_FORMAT_IEEE_FLOAT && dstFormat->wBitsPerSample == 32 && level >= 2) {
    const int si = CommonSourceIndex(srcFormat);
    if (si >= 0) {
      const DWORD dstChannels = dstFormat->nChannels, srcChannels = srcFormat->nChannels;
      const MapRun run = ShapeOfMap(channelMap, srcChannels, dstChannels);
      if (run.shape == kNothingRouted) return S_OK;
      const size_t sstep = kMixBytes[si] * srcChannels;
      if (run.shape == kRun &&
          !Overlap(dst, sizeof(float) * dstChannels * size_t(frames), src, sstep * size_t(frames))) {
        RunRoutesF32(level, si, run, static_cast<float*>(dst), dstChannels, static_cast<const BYTE*>(src), sstep, gains,
                     frames);
        return S_OK;
      }
      return MixChannelsChecked<true>(dstFormat, dst, srcFormat, src, frames, channelMap, gains);
    }
  }
  return MixChannelsChecked<false>(dstFormat, dst, srcFormat, src, frames, channelMap, gains);
}
