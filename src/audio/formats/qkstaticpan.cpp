// Static stereo gain and pan over interleaved single-float frames. The SSE and AVX paths give the
// scalar results: every product is rounded to single, and the two products of a pan output are
// summed before an add to the destination. A pan without cross terms is the gain (its products of
// zero would turn an infinite input into NaN), and reaches the gain's fastest form.
#include <xmmintrin.h>

#include <cmath>
#include <cstring>

#include "audio/formats/qkaudiomix_kernel.h"
#include "base/qkcpu.h"

namespace {

using qkmix::PanFrame;

using qkmix::LoadF;
using qkmix::StoreF;

QK_SAMPLE_ACCESS void GainFrame(float* d, const float* s, float gl, float gr, bool add) {
  const float l = gl * LoadF(s), r = gr * LoadF(s + 1);
  StoreF(d, add ? LoadF(d) + l : l);
  StoreF(d + 1, add ? LoadF(d + 1) + r : r);
}

// Scalar gain: a copy (or plain sum) at unity, one factor for both channels, or one per channel.
// Every sample is its own channel's gain times the sample, so the gains count as one factor only
// when they are the same number with the same sign: under gains {-0, +0} the left channel gets
// -0 x sample and the right +0 x sample, as every vector form gives them.
void ScalarGain(float* d, const float* s, size_t frames, float gl, float gr, bool add) {
  const size_t n = frames * 2;
  const bool one = gl == gr && std::signbit(gl) == std::signbit(gr);
  if (one && gl == 1.0f) {
    if (!add) {
      if (d != s) std::memmove(d, s, n * sizeof(float));
    } else {
      for (size_t i = 0; i < n; ++i) StoreF(d + i, LoadF(d + i) + LoadF(s + i));
    }
  } else if (one) {
    if (!add) {
      for (size_t i = 0; i < n; ++i) StoreF(d + i, gl * LoadF(s + i));
    } else {
      for (size_t i = 0; i < n; ++i) StoreF(d + i, LoadF(d + i) + gl * LoadF(s + i));
    }
  } else {
    for (size_t k = 0; k < frames; ++k) GainFrame(d + 2 * k, s + 2 * k, gl, gr, add);
  }
}

// Packed gain on 16-byte aligned buffers, two frames per vector. Large blocks are stored past the
// cache (Stream), smaller ones with normal stores.
template <bool Stream>
inline void StaticpanPut(float* p, __m128 v) {
  if constexpr (Stream)
    _mm_stream_ps(p, v);
  else
    _mm_store_ps(p, v);
}

template <bool Stream>
void SseGain(float* d, const float* s, size_t frames, float gl, float gr, bool add) {
  const __m128 g = _mm_setr_ps(gl, gr, gl, gr);
  const size_t vectors = frames / 2;
  size_t v = 0;
  if (!add) {
    for (; vectors - v >= 8; v += 8) {
      const float* p = s + v * 4;
      const __m128 a0 = _mm_mul_ps(g, _mm_load_ps(p)), a1 = _mm_mul_ps(g, _mm_load_ps(p + 4));
      const __m128 a2 = _mm_mul_ps(g, _mm_load_ps(p + 8)), a3 = _mm_mul_ps(g, _mm_load_ps(p + 12));
      const __m128 a4 = _mm_mul_ps(g, _mm_load_ps(p + 16)), a5 = _mm_mul_ps(g, _mm_load_ps(p + 20));
      const __m128 a6 = _mm_mul_ps(g, _mm_load_ps(p + 24)), a7 = _mm_mul_ps(g, _mm_load_ps(p + 28));
      float* q = d + v * 4;
      StaticpanPut<Stream>(q, a0);
      StaticpanPut<Stream>(q + 4, a1);
      StaticpanPut<Stream>(q + 8, a2);
      StaticpanPut<Stream>(q + 12, a3);
      StaticpanPut<Stream>(q + 16, a4);
      StaticpanPut<Stream>(q + 20, a5);
      StaticpanPut<Stream>(q + 24, a6);
      StaticpanPut<Stream>(q + 28, a7);
    }
    for (; v < vectors; ++v) StaticpanPut<Stream>(d + v * 4, _mm_mul_ps(g, _mm_load_ps(s + v * 4)));
  } else {
    for (; vectors - v >= 4; v += 4) {
      const float* p = s + v * 4;
      float* q = d + v * 4;
      const __m128 a0 = _mm_add_ps(_mm_load_ps(q), _mm_mul_ps(g, _mm_load_ps(p)));
      const __m128 a1 = _mm_add_ps(_mm_load_ps(q + 4), _mm_mul_ps(g, _mm_load_ps(p + 4)));
      const __m128 a2 = _mm_add_ps(_mm_load_ps(q + 8), _mm_mul_ps(g, _mm_load_ps(p + 8)));
      const __m128 a3 = _mm_add_ps(_mm_load_ps(q + 12), _mm_mul_ps(g, _mm_load_ps(p + 12)));
      StaticpanPut<Stream>(q, a0);
      StaticpanPut<Stream>(q + 4, a1);
      StaticpanPut<Stream>(q + 8, a2);
      StaticpanPut<Stream>(q + 12, a3);
    }
    for (; v < vectors; ++v) {
      float* q = d + v * 4;
      StaticpanPut<Stream>(q, _mm_add_ps(_mm_load_ps(q), _mm_mul_ps(g, _mm_load_ps(s + v * 4))));
    }
  }
  if constexpr (Stream) _mm_sfence();
  if (frames & 1) GainFrame(d + vectors * 4, s + vectors * 4, gl, gr, add);
}

// Packed pan, two frames per vector: the left inputs times (ll, lr, ll, lr) plus the right inputs
// times (rl, rr, rl, rr). The source must be 16-byte aligned; the destination need not be.
inline __m128 PanVector(const float* s, __m128 left, __m128 right) {
  const __m128 v = _mm_load_ps(s);
  const __m128 l = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128 r = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 1, 1));
  return _mm_add_ps(_mm_mul_ps(l, left), _mm_mul_ps(r, right));
}

void SsePan(float* d, const float* s, size_t frames, const tQKENGINE_PAN2STEREO& m, bool add) {
  const auto a = reinterpret_cast<uintptr_t>(s);
  size_t k = 0;
  if (a & 7) {
    for (; k < frames; ++k) PanFrame(d + 2 * k, s + 2 * k, m, add);
    return;
  }
  if ((a & 8) && frames > 0) {
    PanFrame(d, s, m, add);
    k = 1;
  }
  const __m128 left = _mm_setr_ps(m.ll, m.lr, m.ll, m.lr), right = _mm_setr_ps(m.rl, m.rr, m.rl, m.rr);
  for (; frames - k >= 6; k += 6) {
    const float* p = s + 2 * k;
    float* q = d + 2 * k;
    __m128 v0 = PanVector(p, left, right), v1 = PanVector(p + 4, left, right), v2 = PanVector(p + 8, left, right);
    if (add) {
      v0 = _mm_add_ps(_mm_loadu_ps(q), v0);
      v1 = _mm_add_ps(_mm_loadu_ps(q + 4), v1);
      v2 = _mm_add_ps(_mm_loadu_ps(q + 8), v2);
    }
    _mm_storeu_ps(q, v0);
    _mm_storeu_ps(q + 4, v1);
    _mm_storeu_ps(q + 8, v2);
  }
  for (; k < frames; ++k) PanFrame(d + 2 * k, s + 2 * k, m, add);
}


}  // namespace

namespace {

// The gain at the level given (qkmix::MixLevel): the exported gain and a pan without cross terms
// both come here when the entries below do not jump to the AVX-512 form themselves. Out of line,
// so that those entries stay a few checks and a jump.
__attribute__((noinline)) void StaticGain(int level, float* d, const float* s, size_t frames, float gl, float gr,
                                          bool add) {
  if (level >= 3) return qkmix::Avx512Gain(d, s, frames, gl, gr, add);
  if (level >= 2) return qkmix::Avx2Gain(d, s, frames, gl, gr, add);
  const DWORD sup = QkGetCPUSupport(0);
  const bool aligned = ((reinterpret_cast<uintptr_t>(d) | reinterpret_cast<uintptr_t>(s)) & 15) == 0;
  if (aligned && (sup & QKCPU_SSE)) {
    if (frames * 8 >= qkmix::kStreamBytes)
      SseGain<true>(d, s, frames, gl, gr, add);
    else
      SseGain<false>(d, s, frames, gl, gr, add);
  } else
    ScalarGain(d, s, frames, gl, gr, add);
}

// The exported gain below the AVX2 level (or before the level is known): reads the level and the
// gains itself, so that the entry holds nothing across its one call and needs no frame.
__attribute__((noinline)) void StaticGainEntry(float* d, const float* s, size_t frames, const float* gains, bool add) {
  StaticGain(qkmix::MixLevel(), d, s, frames, gains[0], gains[1], add);
}

// The pan, as StaticGain.
__attribute__((noinline)) void StaticPan(float* d, const float* s, size_t frames, const tQKENGINE_PAN2STEREO* pan,
                                         bool add) {
  const int level = qkmix::MixLevel();
  if (level >= 3) return qkmix::Avx512Pan(d, s, frames, pan, add);
  if (static_cast<double>(pan->lr) == 0.0 && static_cast<double>(pan->rl) == 0.0)
    return StaticGain(level, d, s, frames, pan->ll, pan->rr, add);
  const tQKENGINE_PAN2STEREO m = *pan;  // read once, before anything is written
  if (level >= 2) return qkmix::Avx2Pan(d, s, frames, m, add);
  if (QkGetCPUSupport(QKCPU_SSE)) return SsePan(d, s, frames, m, add);
  for (size_t k = 0; k < frames; ++k) PanFrame(d + 2 * k, s + 2 * k, m, add);
}

}  // namespace

QK_API void LowLevel_1To1_StaticGain_Float(void* dst, void* src, LONG frames, float* const gains, int add) {
  if (!dst || !src || !gains || frames <= 0) return;
  auto* d = static_cast<float*>(dst);
  auto* s = static_cast<const float*>(src);
  const int level = qkmix::KnownMixLevel();
  if (level >= 3) return qkmix::Avx512Gain(d, s, size_t(frames), gains[0], gains[1], add != 0);
  if (level == 2) return qkmix::Avx2Gain(d, s, size_t(frames), gains[0], gains[1], add != 0);
  StaticGainEntry(d, s, size_t(frames), gains, add != 0);
}

QK_API void LowLevel_1To1_StaticPan_Float(void* dst, void* src, LONG frames, tQKENGINE_PAN2STEREO* pan, int add) {
  if (!dst || !src || !pan || frames <= 0) return;
  auto* d = static_cast<float*>(dst);
  auto* s = static_cast<const float*>(src);
  // The AVX-512 form reads the record itself; at the AVX2 level the entry picks the gain or the
  // pan form, as StaticPan does.
  const int level = qkmix::KnownMixLevel();
  if (level >= 3) return qkmix::Avx512Pan(d, s, size_t(frames), pan, add != 0);
  if (level == 2) {
    if (static_cast<double>(pan->lr) == 0.0 && static_cast<double>(pan->rl) == 0.0)
      return qkmix::Avx2Gain(d, s, size_t(frames), pan->ll, pan->rr, add != 0);
    const tQKENGINE_PAN2STEREO m = *pan;  // read once, before anything is written
    return qkmix::Avx2Pan(d, s, size_t(frames), m, add != 0);
  }
  StaticPan(d, s, size_t(frames), pan, add != 0);
}
