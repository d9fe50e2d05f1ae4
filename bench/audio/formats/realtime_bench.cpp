// The per-period kernels at real-time block sizes (64, 256 and 4096 stereo frames) and at a million
// frames. Every case runs three forms on the same input in one run:
//  - qk:   our kernel as the engine reaches it (a mix kernel looked up once for its pair, the
//          exported entry points otherwise);
//  - peer: VOLK doing the same job (libswresample for channel matrices: the channel-mapping mix
//          and the pan with cross terms). Where VOLK has no kernel of the same rule the peer is
//          the nearest job it does (named in the case);
//  - avx2: a plain AVX2 loop written here that gives exactly our bits.
// Before timing, each case checks that ours and the AVX2 loop give the same bytes (the run is
// marked with an error otherwise).
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <volk/volk.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <deque>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "audio/formats/qkaudiomix.h"
#include "audio/formats/qkaudiorms.h"
#include "bench_buffer.h"

#define AVX2 __attribute__((target("avx2")))

// The loops written here start 64-byte lines, as the kernels' do (their library is built so): a
// short loop that straddles two lines took up to 1.7 times as long on this machine, which would make
// the reference depend on where the compiler happened to place it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("align-loops=64")
#endif

namespace {

using Buffer = BenchBuffer;

WAVEFORMATEX RealtimeBenchWfx(QKSAMPLETYPE type, WORD channels) {
  WAVEFORMATEX w;
  QkAudio_InitWfx(&w, 48000, type, channels);
  return w;
}

void RealtimeBenchFill(float* p, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (size_t i = 0; i < n; ++i) p[i] = u(rng);
}
void RealtimeBenchFill(double* p, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  for (size_t i = 0; i < n; ++i) p[i] = u(rng);
}
void RealtimeBenchFill(int16_t* p, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) p[i] = int16_t(int(rng() % 40000) - 20000);
}
void RealtimeBenchFill(int32_t* p, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) p[i] = int32_t(rng()) / 2;
}

// One case: buffers made and filled per size, and three forms over them. Each form gets the
// buffers (destination first) and the frame count.
struct Case {
  size_t dstBytes, srcBytes;  // per frame
  int sources;                // source buffers
  std::function<void(void*, size_t, uint32_t)> fillDst, fillSrc;
  std::function<void(void*, void* const*, size_t)> ours, peer, loop;
  size_t compareBytes;  // per frame, of the destination (0: the whole frame)
};

enum Form { kOurs, kPeer, kLoop };

// Runs ours and the loop on copies of the same input and compares the destinations.
bool SameBits(const Case& c, size_t frames) {
  Buffer a(c.dstBytes * frames), b(c.dstBytes * frames);
  std::vector<Buffer*> srcs;
  std::vector<void*> sp;
  for (int k = 0; k < c.sources; ++k) {
    srcs.push_back(new Buffer(c.srcBytes * frames));
    c.fillSrc(srcs.back()->p, frames, uint32_t(10 + k));
    sp.push_back(srcs.back()->p);
  }
  c.fillDst(a.p, frames, 1);
  c.fillDst(b.p, frames, 1);
  c.ours(a.p, sp.data(), frames);
  c.loop(b.p, sp.data(), frames);
  const bool same = std::memcmp(a.p, b.p, (c.compareBytes ? c.compareBytes : c.dstBytes) * frames) == 0;
  for (Buffer* p : srcs) delete p;
  return same;
}

void Run(benchmark::State& state, const Case& c, Form form) {
  const size_t frames = size_t(state.range(0));
  // Every form makes the check, so that all three then get their buffers from the same heap state:
  // the distance between source and destination changes a block's time by up to 15 % at 4096
  // frames, and the forms must not differ by that.
  if (!SameBits(c, frames)) {
    state.SkipWithError("ours and the AVX2 loop differ");
    return;
  }
  Buffer dst(c.dstBytes * frames);
  std::vector<Buffer*> srcs;
  std::vector<void*> sp;
  for (int k = 0; k < c.sources; ++k) {
    srcs.push_back(new Buffer(c.srcBytes * frames));
    c.fillSrc(srcs.back()->p, frames, uint32_t(10 + k));
    sp.push_back(srcs.back()->p);
  }
  c.fillDst(dst.p, frames, 1);
  const auto& fn = form == kOurs ? c.ours : form == kPeer ? c.peer : c.loop;
  for (auto _ : state) {
    fn(dst.p, sp.data(), frames);
    benchmark::ClobberMemory();
  }
  for (Buffer* p : srcs) delete p;
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(frames));
}

template <class T>
std::function<void(void*, size_t, uint32_t)> Filler(size_t perFrame) {
  return [perFrame](void* p, size_t frames, uint32_t seed) { RealtimeBenchFill(static_cast<T*>(p), frames * perFrame, seed); };
}

// The kernel of a pair as the selector picks it; a bus looks it up once for its formats, and so do
// the cases, when they are made (a function-local static read on every call costs a guard check
// per call, which the forms must not pay unequally).
template <QKSAMPLETYPE D, QKSAMPLETYPE S>
QkAudioMixFn MixFn() {
  static const QkAudioMixFn fn = QkAudio_GetMixFunction2(D, S);
  return fn;
}

// Scratch for the peers that go through float (VOLK converts before it adds).
std::vector<float> g_scratch[2];  // at namespace scope: no guard on each call
float* Scratch(size_t n, int which = 0) {
  if (g_scratch[which].size() < n) g_scratch[which].resize(n);
  return g_scratch[which].data();
}

// ---- the AVX2 loops -----------------------------------------------------------------------------

constexpr double kMagic = 6755399441055744.0;  // 1.5 x 2^52: adding it rounds to an integer, ties to even

// d += s x g, single precision, stereo gains exact in single (the f32 bus rule).
AVX2 void LoopMixF32(float* d, const float* s, size_t n, float g0, float g1) {
  const __m256 g = _mm256_setr_ps(g0, g1, g0, g1, g0, g1, g0, g1);
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(d + i, _mm256_add_ps(_mm256_loadu_ps(d + i), _mm256_mul_ps(_mm256_loadu_ps(s + i), g)));
  for (; i < n; ++i) d[i] = d[i] + s[i] * ((i & 1) ? g1 : g0);
}

// 16-bit bus at unity: a saturating add.
AVX2 void LoopMixS16Unity(int16_t* d, const int16_t* s, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_adds_epi16(a, b));
  }
  for (; i < n; ++i) d[i] = int16_t(std::clamp(int(d[i]) + int(s[i]), -32768, 32767));
}

// 16-bit bus under gains: the contribution (v 2^-15 g) 2^15, clamped, rounded to even, added with
// saturation.
AVX2 void LoopMixS16Gains(int16_t* d, const int16_t* s, size_t n, double g0, double g1) {
  const __m256d g = _mm256_setr_pd(g0, g1, g0, g1), in = _mm256_set1_pd(1.0 / 32768), out = _mm256_set1_pd(32768.0);
  const __m256d lo = _mm256_set1_pd(-32768.0), hi = _mm256_set1_pd(32767.0), magic = _mm256_set1_pd(kMagic);
  const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128i v;
    std::memcpy(&v, s + i, 8);
    __m256d y = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm_cvtepi16_epi32(v)), in), g), out);
    y = _mm256_min_pd(hi, _mm256_max_pd(lo, y));
    const __m128i k = _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(_mm256_castpd_si256(_mm256_add_pd(y, magic)), pick));
    __m128i w;
    std::memcpy(&w, d + i, 8);
    const __m128i sum = _mm_add_epi32(_mm_cvtepi16_epi32(w), k);
    const __m128i r = _mm_packs_epi32(sum, sum);
    std::memcpy(d + i, &r, 8);
  }
  for (; i < n; ++i) {
    double y = double(s[i]) * (1.0 / 32768) * ((i & 1) ? g1 : g0) * 32768.0;
    y = std::clamp(y, -32768.0, 32767.0);
    d[i] = int16_t(std::clamp(int(d[i]) + int(std::nearbyint(y)), -32768, 32767));
  }
}

// 32-bit bus: the sum (x g + w 2^-31) 2^31 clamped and rounded once.
AVX2 void LoopMixS32(int32_t* d, const int32_t* s, size_t n) {
  const __m256d sc = _mm256_set1_pd(1.0 / 2147483648.0), out = _mm256_set1_pd(2147483648.0);
  const __m256d lo = _mm256_set1_pd(-2147483648.0), hi = _mm256_set1_pd(2147483647.0), magic = _mm256_set1_pd(kMagic);
  const __m256d g = _mm256_set1_pd(1.0);
  const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))), sc);
    const __m256d w = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i))), sc);
    __m256d y = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(x, g), w), out);
    y = _mm256_min_pd(hi, _mm256_max_pd(lo, y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
                                                            _mm256_castpd_si256(_mm256_add_pd(y, magic)), pick)));
  }
  for (; i < n; ++i) {
    double y = (double(s[i]) / 2147483648.0 + double(d[i]) / 2147483648.0) * 2147483648.0;
    d[i] = int32_t(std::nearbyint(std::clamp(y, -2147483648.0, 2147483647.0)));
  }
}

// Single floats from 32-bit integers: the double sum w + v 2^-31 g rounded once.
AVX2 void LoopMixF32S32(float* d, const int32_t* s, size_t n) {
  const __m256d sc = _mm256_set1_pd(1.0 / 2147483648.0), g = _mm256_set1_pd(1.0);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))), sc);
    _mm_storeu_ps(d + i, _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(d + i)), _mm256_mul_pd(x, g))));
  }
  for (; i < n; ++i) d[i] = float(double(d[i]) + double(s[i]) * (1.0 / 2147483648.0));
}

// Doubles from single floats: d + x g in double.
AVX2 void LoopMixF64F32(double* d, const float* s, size_t n) {
  const __m256d g = _mm256_set1_pd(1.0);
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    _mm256_storeu_pd(d + i, _mm256_add_pd(_mm256_loadu_pd(d + i), _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(s + i)), g)));
  for (; i < n; ++i) d[i] = d[i] + double(s[i]);
}

// The stereo gain, written.
AVX2 void LoopGain(float* d, const float* s, size_t frames, float gl, float gr) {
  const __m256 g = _mm256_setr_ps(gl, gr, gl, gr, gl, gr, gl, gr);
  const size_t n = frames * 2;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, _mm256_mul_ps(_mm256_loadu_ps(s + i), g));
  for (; i < n; ++i) d[i] = s[i] * ((i & 1) ? gr : gl);
}

// The 2 x 2 pan, written: (l, l) x (ll, lr) + (r, r) x (rl, rr).
AVX2 void LoopPan(float* d, const float* s, size_t frames, const tQKENGINE_PAN2STEREO& m) {
  const __m256 left = _mm256_setr_ps(m.ll, m.lr, m.ll, m.lr, m.ll, m.lr, m.ll, m.lr);
  const __m256 right = _mm256_setr_ps(m.rl, m.rr, m.rl, m.rr, m.rl, m.rr, m.rl, m.rr);
  size_t k = 0;
  for (; k + 4 <= frames; k += 4) {
    const __m256 v = _mm256_loadu_ps(s + 2 * k);
    const __m256 l = _mm256_moveldup_ps(v), r = _mm256_movehdup_ps(v);
    _mm256_storeu_ps(d + 2 * k, _mm256_add_ps(_mm256_mul_ps(l, left), _mm256_mul_ps(r, right)));
  }
  for (; k < frames; ++k) {
    const float l = s[2 * k], r = s[2 * k + 1];
    d[2 * k] = m.ll * l + m.rl * r;
    d[2 * k + 1] = m.lr * l + m.rr * r;
  }
}

// Stereo 16-bit into channels 4 and 5 of six-channel single floats at unity: w + v 2^-15.
AVX2 void LoopRoute(float* d, const int16_t* s, size_t frames) {
  const __m256 sc = _mm256_set1_ps(1.0f / 32768);
  size_t k = 0;
  for (; k + 4 <= frames; k += 4) {
    const __m256 x = _mm256_mul_ps(
        _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * k)))), sc);
    const __m128 a = _mm256_castps256_ps128(x), b = _mm256_extractf128_ps(x, 1);
    float* q = d + 6 * k + 4;
    _mm_storel_pi(reinterpret_cast<__m64*>(q), _mm_add_ps(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<__m64*>(q)), a));
    _mm_storel_pi(reinterpret_cast<__m64*>(q + 6),
                  _mm_add_ps(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<__m64*>(q + 6)), _mm_movehl_ps(a, a)));
    _mm_storel_pi(reinterpret_cast<__m64*>(q + 12),
                  _mm_add_ps(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<__m64*>(q + 12)), b));
    _mm_storel_pi(reinterpret_cast<__m64*>(q + 18),
                  _mm_add_ps(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<__m64*>(q + 18)), _mm_movehl_ps(b, b)));
  }
  for (; k < frames; ++k)
    for (int c = 0; c < 2; ++c) d[6 * k + 4 + c] += float(s[2 * k + c]) * (1.0f / 32768);
}

// Six channels into a stereo bus through the map {0, 1, 0, -, 0, 1} under the gains below: each
// destination sample takes its routes in source-channel order, the product rounded to single
// (from single floats: gain and sample in single; from 16-bit: in double), added in single.
const LONG kDownmixMap[6] = {0, 1, 0, -1, 0, 1};
const double kDownmixGains[6] = {1.0, 1.0, 0.7071067811865476, 0.0, 0.5, 0.5};
template <class T>
AVX2 void LoopDownmix(float* d, const T* s, size_t frames) {
  for (size_t k = 0; k < frames; ++k, d += 2, s += 6)
    for (int c = 0; c < 6; ++c) {
      if (kDownmixMap[c] < 0) continue;
      if constexpr (std::is_same_v<T, float>)
        d[kDownmixMap[c]] += float(kDownmixGains[c]) * s[c];
      else
        d[kDownmixMap[c]] += float(double(s[c]) * (1.0 / 32768) * kDownmixGains[c]);
    }
}

// RMS of stereo 16-bit: exact 64-bit sums of squares per channel.
AVX2 void LoopRmsS16(const int16_t* p, size_t frames, float* out) {
  const size_t n = frames * 2;
  const __m256i zero = _mm256_setzero_si256(), low = _mm256_set1_epi64x(0xFFFFFFFF);
  __m256i even = zero, odd = zero;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i a = _mm256_unpacklo_epi16(v, zero), b = _mm256_unpackhi_epi16(v, zero);
    const __m256i sa = _mm256_madd_epi16(a, a), sb = _mm256_madd_epi16(b, b);
    even = _mm256_add_epi64(even, _mm256_add_epi64(_mm256_and_si256(sa, low), _mm256_and_si256(sb, low)));
    odd = _mm256_add_epi64(odd, _mm256_add_epi64(_mm256_srli_epi64(sa, 32), _mm256_srli_epi64(sb, 32)));
  }
  uint64_t e[4], o[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(e), even);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), odd);
  uint64_t sum[2] = {e[0] + e[1] + e[2] + e[3], o[0] + o[1] + o[2] + o[3]};
  for (; i < n; ++i) sum[i & 1] += uint64_t(int64_t(p[i]) * p[i]);
  for (int c = 0; c < 2; ++c) {
    const double r = std::min(std::trunc(std::sqrt(double(sum[c]) / double(frames) + 0.5)), 32767.0);
    out[c] = float(r * (1.0 / 32768));
  }
}

// RMS and pre-RMS of stereo single floats: both channels in the lanes of one accumulator, last frame
// first, each channel's sum in the order of the rule.
template <int Kind>  // 0 RMS, 1 pre-RMS of squares
AVX2 void LoopFloatSums(const float* p, size_t frames, float* out) {
  __m128d acc = _mm_setzero_pd();
  for (size_t k = frames; k-- > 0;) {
    const __m128 v = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p + 2 * k)));
    if constexpr (Kind == 0) {
      const __m128d x = _mm_cvtps_pd(v);
      acc = _mm_add_pd(acc, _mm_mul_pd(x, x));
    } else {
      acc = _mm_add_pd(acc, _mm_cvtps_pd(_mm_mul_ps(v, v)));
    }
  }
  double s[2];
  _mm_storeu_pd(s, acc);
  for (int c = 0; c < 2; ++c) out[c] = Kind == 0 ? float(std::sqrt(s[c] / double(frames))) : float(s[c]);
}

// swr applying a channel matrix (outputs x inputs, row by row) to interleaved frames of the given
// input format, written as interleaved single floats.
std::function<void(void*, void* const*, size_t)> SwrMatrix(int outputs, int inputs, AVSampleFormat in,
                                                            const double* matrix) {
  AVChannelLayout from, to;
  av_channel_layout_default(&from, inputs);
  av_channel_layout_default(&to, outputs);
  SwrContext* swr = nullptr;
  swr_alloc_set_opts2(&swr, &to, AV_SAMPLE_FMT_FLT, 48000, &from, in, 48000, 0, nullptr);
  swr_set_matrix(swr, matrix, inputs);
  swr_init(swr);
  return [swr](void* d, void* const* s, size_t f) {
    auto* src = static_cast<const uint8_t*>(s[0]);
    auto* out = static_cast<uint8_t*>(d);
    swr_convert(swr, &out, int(f), &src, int(f));
  };
}

// ---- the cases ----------------------------------------------------------------------------------

const double kUnity[2] = {1.0, 1.0};
const double kGains[2] = {0.5, 0.75};
const double kOddGains[2] = {0.7071067811865476, 0.3};  // more than 8 significant bits: double lanes

Case MixF32Case() {
  Case c{8, 8, 1, Filler<float>(2), Filler<float>(2), {}, {}, {}, 0};
  c.ours = [fn = MixFn<QKSAMPLETYPE_F32, QKSAMPLETYPE_F32>()](void* d, void* const* s, size_t f) { fn(d, s[0], LONG(2 * f), 2, kUnity); };
  c.peer = [](void* d, void* const* s, size_t f) {
    volk_32f_x2_add_32f(static_cast<float*>(d), static_cast<float*>(d), static_cast<const float*>(s[0]), unsigned(2 * f));
  };
  c.loop = [](void* d, void* const* s, size_t f) { LoopMixF32(static_cast<float*>(d), static_cast<float*>(s[0]), 2 * f, 1.0f, 1.0f); };
  return c;
}

Case Mix4Case() {
  Case c{8, 8, 4, Filler<float>(2), Filler<float>(2), {}, {}, {}, 0};
  c.ours = [fn = MixFn<QKSAMPLETYPE_F32, QKSAMPLETYPE_F32>()](void* d, void* const* s, size_t f) {
    for (int k = 0; k < 4; ++k) fn(d, s[k], LONG(2 * f), 2, kGains);
  };
  c.peer = [](void* d, void* const* s, size_t f) {
    for (int k = 0; k < 4; ++k)
      volk_32f_x2_add_32f(static_cast<float*>(d), static_cast<float*>(d), static_cast<const float*>(s[k]), unsigned(2 * f));
  };
  c.loop = [](void* d, void* const* s, size_t f) {
    for (int k = 0; k < 4; ++k) LoopMixF32(static_cast<float*>(d), static_cast<float*>(s[k]), 2 * f, 0.5f, 0.75f);
  };
  return c;
}

Case GainCase() {
  Case c{8, 8, 1, Filler<float>(2), Filler<float>(2), {}, {}, {}, 0};
  c.ours = [](void* d, void* const* s, size_t f) {
    float g[2] = {0.8f, 0.6f};
    LowLevel_1To1_StaticGain_Float(d, s[0], LONG(f), g, 0);
  };
  c.peer = [](void* d, void* const* s, size_t f) {
    volk_32f_s32f_multiply_32f(static_cast<float*>(d), static_cast<const float*>(s[0]), 0.8f, unsigned(2 * f));
  };
  c.loop = [](void* d, void* const* s, size_t f) { LoopGain(static_cast<float*>(d), static_cast<float*>(s[0]), f, 0.8f, 0.6f); };
  return c;
}

Case PanCase(bool cross) {
  Case c{8, 8, 1, Filler<float>(2), Filler<float>(2), {}, {}, {}, 0};
  static const tQKENGINE_PAN2STEREO kCross = {0.8f, 0.6f, 0.2f, 0.4f}, kStraight = {0.8f, 0.6f, 0.0f, 0.0f};
  const tQKENGINE_PAN2STEREO* m = cross ? &kCross : &kStraight;
  c.ours = [m](void* d, void* const* s, size_t f) {
    tQKENGINE_PAN2STEREO p = *m;
    LowLevel_1To1_StaticPan_Float(d, s[0], LONG(f), &p, 0);
  };
  if (cross) {
    // A pan with cross terms is a 2 x 2 channel matrix, which VOLK has no kernel for: swr's.
    const double matrix[2 * 2] = {m->ll, m->rl, m->lr, m->rr};
    c.peer = SwrMatrix(2, 2, AV_SAMPLE_FMT_FLT, matrix);
  } else {
    c.peer = [](void* d, void* const* s, size_t f) {
      volk_32f_s32f_multiply_32f(static_cast<float*>(d), static_cast<const float*>(s[0]), 0.8f, unsigned(2 * f));
    };
  }
  if (cross)
    c.loop = [m](void* d, void* const* s, size_t f) { LoopPan(static_cast<float*>(d), static_cast<float*>(s[0]), f, *m); };
  else
    c.loop = [](void* d, void* const* s, size_t f) { LoopGain(static_cast<float*>(d), static_cast<float*>(s[0]), f, 0.8f, 0.6f); };
  return c;
}

// VOLK mixes into an integer bus through single floats: both sides converted, added, converted back.
void VolkIntBus16(int16_t* d, const int16_t* s, size_t n, const float* gainPattern) {
  float* a = Scratch(n, 0);
  float* b = Scratch(n, 1);
  volk_16i_s32f_convert_32f(a, s, 1.0f, unsigned(n));
  if (gainPattern) volk_32f_x2_multiply_32f(a, a, gainPattern, unsigned(n));
  volk_16i_s32f_convert_32f(b, d, 1.0f, unsigned(n));
  volk_32f_x2_add_32f(a, a, b, unsigned(n));
  volk_32f_s32f_convert_16i(d, a, 1.0f, unsigned(n));
}

std::vector<float> g_gainPatterns[2];  // at namespace scope: no guard on each call
const float* GainPattern(size_t n, const double* gains) {
  std::vector<float>& v = g_gainPatterns[gains == kGains ? 0 : 1];
  if (v.size() < n) {
    v.resize(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(gains[i & 1]);
  }
  return v.data();
}

// gains: kUnity, kGains (products exact in single) or kOddGains.
Case MixS16Case(const double* g) {
  const bool unity = g == kUnity;
  Case c{4, 4, 1, Filler<int16_t>(2), Filler<int16_t>(2), {}, {}, {}, 0};
  c.ours = [g, fn = MixFn<QKSAMPLETYPE_S16, QKSAMPLETYPE_S16>()](void* d, void* const* s, size_t f) { fn(d, s[0], LONG(2 * f), 2, g); };
  c.peer = [unity, g](void* d, void* const* s, size_t f) {
    VolkIntBus16(static_cast<int16_t*>(d), static_cast<const int16_t*>(s[0]), 2 * f, unity ? nullptr : GainPattern(2 * f, g));
  };
  if (unity)
    c.loop = [](void* d, void* const* s, size_t f) { LoopMixS16Unity(static_cast<int16_t*>(d), static_cast<int16_t*>(s[0]), 2 * f); };
  else
    c.loop = [g](void* d, void* const* s, size_t f) {
      LoopMixS16Gains(static_cast<int16_t*>(d), static_cast<int16_t*>(s[0]), 2 * f, g[0], g[1]);
    };
  return c;
}

Case MixS32Case() {
  Case c{8, 8, 1, Filler<int32_t>(2), Filler<int32_t>(2), {}, {}, {}, 0};
  c.ours = [fn = MixFn<QKSAMPLETYPE_S32, QKSAMPLETYPE_S32>()](void* d, void* const* s, size_t f) { fn(d, s[0], LONG(2 * f), 2, kUnity); };
  c.peer = [](void* d, void* const* s, size_t f) {
    const size_t n = 2 * f;
    float* a = Scratch(n, 0);
    float* b = Scratch(n, 1);
    volk_32i_s32f_convert_32f(a, static_cast<const int32_t*>(s[0]), 1.0f, unsigned(n));
    volk_32i_s32f_convert_32f(b, static_cast<const int32_t*>(d), 1.0f, unsigned(n));
    volk_32f_x2_add_32f(a, a, b, unsigned(n));
    volk_32f_s32f_convert_32i(static_cast<int32_t*>(d), a, 1.0f, unsigned(n));
  };
  c.loop = [](void* d, void* const* s, size_t f) { LoopMixS32(static_cast<int32_t*>(d), static_cast<int32_t*>(s[0]), 2 * f); };
  return c;
}

Case MixF32S32Case() {
  Case c{8, 8, 1, Filler<float>(2), Filler<int32_t>(2), {}, {}, {}, 0};
  c.ours = [fn = MixFn<QKSAMPLETYPE_F32, QKSAMPLETYPE_S32>()](void* d, void* const* s, size_t f) { fn(d, s[0], LONG(2 * f), 2, kUnity); };
  c.peer = [](void* d, void* const* s, size_t f) {
    float* a = Scratch(2 * f);
    volk_32i_s32f_convert_32f(a, static_cast<const int32_t*>(s[0]), 2147483648.0f, unsigned(2 * f));
    volk_32f_x2_add_32f(static_cast<float*>(d), static_cast<float*>(d), a, unsigned(2 * f));
  };
  c.loop = [](void* d, void* const* s, size_t f) { LoopMixF32S32(static_cast<float*>(d), static_cast<int32_t*>(s[0]), 2 * f); };
  return c;
}

Case MixF64F32Case() {
  Case c{16, 8, 1, Filler<double>(2), Filler<float>(2), {}, {}, {}, 0};
  c.ours = [fn = MixFn<QKSAMPLETYPE_F64, QKSAMPLETYPE_F32>()](void* d, void* const* s, size_t f) { fn(d, s[0], LONG(2 * f), 2, kUnity); };
  c.peer = [](void* d, void* const* s, size_t f) {
    volk_32f_64f_add_64f(static_cast<double*>(d), static_cast<const float*>(s[0]), static_cast<double*>(d), unsigned(2 * f));
  };
  c.loop = [](void* d, void* const* s, size_t f) { LoopMixF64F32(static_cast<double*>(d), static_cast<float*>(s[0]), 2 * f); };
  return c;
}

// The measurements write two floats into the destination.
Case RmsS16Case() {
  Case c{4, 4, 1, Filler<int16_t>(2), Filler<int16_t>(2), {}, {}, {}, 0};
  c.compareBytes = 0;
  const WAVEFORMATEX w = RealtimeBenchWfx(QKSAMPLETYPE_S16, 2);
  c.ours = [fn = QkAudio_GetCalcRMSFunction(&w)](void* d, void* const* s, size_t f) {
    fn(2, s[0], LONG(f), static_cast<float*>(d));
  };
  c.peer = [](void* d, void* const* s, size_t f) {
    float* a = Scratch(2 * f);
    volk_16i_s32f_convert_32f(a, static_cast<const int16_t*>(s[0]), 32768.0f, unsigned(2 * f));
    volk_32f_x2_dot_prod_32f(static_cast<float*>(d), a, a, unsigned(2 * f));
  };
  c.loop = [](void* d, void* const* s, size_t f) { LoopRmsS16(static_cast<int16_t*>(s[0]), f, static_cast<float*>(d)); };
  return c;
}

template <int Kind>
Case FloatSumsCase() {
  Case c{8, 8, 1, Filler<float>(2), Filler<float>(2), {}, {}, {}, 0};
  const WAVEFORMATEX w = RealtimeBenchWfx(QKSAMPLETYPE_F32, 2);
  if constexpr (Kind == 0) {
    c.ours = [fn = QkAudio_GetCalcRMSFunction(&w)](void* d, void* const* s, size_t f) {
      fn(2, s[0], LONG(f), static_cast<float*>(d));
    };
  } else {
    c.ours = [fn = QkAudio_GetCalcPreRMSFunction(&w)](void* d, void* const* s, size_t f) {
      fn(2, s[0], LONG(f), static_cast<float*>(d), 1);
    };
  }
  c.peer = [](void* d, void* const* s, size_t f) {
    volk_32f_x2_dot_prod_32f(static_cast<float*>(d), static_cast<const float*>(s[0]), static_cast<const float*>(s[0]),
                             unsigned(2 * f));
  };
  c.loop = [](void* d, void* const* s, size_t f) { LoopFloatSums<Kind>(static_cast<float*>(s[0]), f, static_cast<float*>(d)); };
  return c;
}

// Stereo 16-bit routed into channels 4 and 5 of six-channel floats at unity. swr writes the six
// channels from a 6 x 2 matrix (zeros in the other four); ours adds into the two.
Case RouteCase() {
  Case c{24, 4, 1, Filler<float>(6), Filler<int16_t>(2), {}, {}, {}, 0};
  c.ours = [src = RealtimeBenchWfx(QKSAMPLETYPE_S16, 2), dst = RealtimeBenchWfx(QKSAMPLETYPE_F32, 6)](
               void* d, void* const* s, size_t f) {
    static const LONG map[2] = {4, 5};
    QkAudio_MixChannels(&dst, d, &src, s[0], LONG(f), map, kUnity);
  };
  double matrix[6 * 2] = {};
  matrix[4 * 2 + 0] = 1.0;
  matrix[5 * 2 + 1] = 1.0;
  c.peer = SwrMatrix(6, 2, AV_SAMPLE_FMT_S16, matrix);
  c.loop = [](void* d, void* const* s, size_t f) { LoopRoute(static_cast<float*>(d), static_cast<int16_t*>(s[0]), f); };
  return c;
}

// Six channels (single floats or 16-bit) into a stereo bus of single floats through a map with
// gains (kDownmixMap); swr applies the same 2 x 6 matrix (and writes the bus, where ours adds).
template <class T>
Case DownmixCase() {
  constexpr bool kFloat = std::is_same_v<T, float>;
  Case c{8, 6 * sizeof(T), 1, Filler<float>(2), Filler<T>(6), {}, {}, {}, 0};
  c.ours = [src = RealtimeBenchWfx(kFloat ? QKSAMPLETYPE_F32 : QKSAMPLETYPE_S16, 6),
            dst = RealtimeBenchWfx(QKSAMPLETYPE_F32, 2)](void* d, void* const* s, size_t f) {
    QkAudio_MixChannels(&dst, d, &src, s[0], LONG(f), kDownmixMap, kDownmixGains);
  };
  double matrix[2 * 6] = {};
  for (int i = 0; i < 6; ++i)
    if (kDownmixMap[i] >= 0) matrix[kDownmixMap[i] * 6 + i] = kDownmixGains[i];
  c.peer = SwrMatrix(2, 6, kFloat ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16, matrix);
  c.loop = [](void* d, void* const* s, size_t f) { LoopDownmix(static_cast<float*>(d), static_cast<const T*>(s[0]), f); };
  return c;
}

void RealtimeBenchSizes(benchmark::internal::Benchmark* b) {
  b->Arg(64)->Arg(256)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kNanosecond);
}

// A case is made when one of its forms first runs (inside main: the kernels are looked up then, not
// while the program's statics are still being made).
struct Entry {
  Case (*make)();
  std::unique_ptr<Case> made;
  const Case& Get() {
    if (!made) made = std::make_unique<Case>(make());
    return *made;
  }
};

void Register(const char* name, Case (*make)()) {
  static std::deque<Entry> entries;  // keeps the addresses handed out
  entries.push_back(Entry{make, nullptr});
  Entry* e = &entries.back();
  const char* forms[3] = {"qk", "peer", "avx2"};
  for (int f = 0; f < 3; ++f)
    benchmark::RegisterBenchmark((std::string(name) + "/" + forms[f]).c_str(),
                                 [e, f](benchmark::State& st) { Run(st, e->Get(), Form(f)); })
        ->Apply(RealtimeBenchSizes);
}

const int kRealtimeBenchRegistered = [] {
  Register("mix f32<-f32 unity", MixF32Case);
  Register("mix 4 inputs f32 gains", Mix4Case);
  Register("gain", GainCase);
  Register("pan cross", [] { return PanCase(true); });
  Register("pan no cross", [] { return PanCase(false); });
  Register("mix s16<-s16 unity", [] { return MixS16Case(kUnity); });
  Register("mix s16<-s16 gains", [] { return MixS16Case(kGains); });
  Register("mix s16<-s16 gains 0.707,0.3", [] { return MixS16Case(kOddGains); });
  Register("mix s32<-s32 unity", MixS32Case);
  Register("mix f32<-s32 unity", MixF32S32Case);
  Register("mix f64<-f32 unity", MixF64F32Case);
  Register("rms s16", RmsS16Case);
  Register("rms f32", FloatSumsCase<0>);
  Register("prerms f32 squared", FloatSumsCase<1>);
  Register("route s16 2ch -> f32 ch 4,5 of 6", RouteCase);
  Register("map f32 6ch -> f32 2ch", DownmixCase<float>);
  Register("map s16 6ch -> f32 2ch", DownmixCase<int16_t>);
  return 0;
}();

}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif
