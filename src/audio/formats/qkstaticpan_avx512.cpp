// AVX-512 forms of the static stereo gain and pan (qkstaticpan.cpp holds the entry points and
// the plain forms). Their loops are a few instructions each and bound by the loads and stores; the
// file is compiled with every loop starting a 64-byte line (see deps.cmake).
#include <cstdint>

#include "audio/formats/qkaudiomix_kernel.h"
#include "audio/formats/qkimmintrin.h"

#define QK_AVX512 __attribute__((target("avx512f")))

namespace qkmix {

// The sizes of the first- and second-level data caches the loops below are tuned for.
constexpr size_t kL1Bytes = 32 * 1024;
constexpr size_t kL2Bytes = 1024 * 1024;

// The stereo gain, eight frames per step (four where 32-byte vectors are faster, below), for blocks
// that stay in the cache (from kStreamBytes on, and for the plain copy, the AVX2 form); the last
// frames through masks.
QK_AVX512 void Avx512Gain(float* d, const float* s, size_t frames, float gl, float gr, bool add) {
  const size_t n = frames * 2;
  if (n * sizeof(float) >= kStreamBytes || (!add && gl == 1.0f && gr == 1.0f))
    return Avx2Gain(d, s, frames, gl, gr, add);
  const __m512 g =
      _mm512_castpd_ps(_mm512_broadcastsd_pd(_mm_castps_pd(_mm_unpacklo_ps(_mm_set_ss(gl), _mm_set_ss(gr)))));
  // One vector per step, each stored before the next is read (the loads stay in address order),
  // both buffers addressed by one byte offset b (an unscaled index keeps the loop at the peer
  // loops' pace when the data comes from the second-level cache).
  auto* db = reinterpret_cast<char*>(d);
  const auto* sb = reinterpret_cast<const char*>(s);
  auto at = [db](size_t b) { return reinterpret_cast<float*>(db + b); };
  auto from = [sb](size_t b) { return reinterpret_cast<const float*>(sb + b); };
  size_t end;
  if (n * sizeof(float) > kL1Bytes / 2 && n * sizeof(float) <= kL2Bytes / 2) {
    // Blocks that spill the first-level cache but, with their source, fit the second move faster
    // in 32-byte vectors on this family of processors (whose 64-byte operations are split in two);
    // beyond the second level, 64-byte vectors are faster again (half the accesses in flight).
    const __m256 h = _mm512_castps512_ps256(g);
    end = n / 8 * 32;
    if (add) {
      for (size_t b = 0; b < end; b += 32) {
        const __m256 p = _mm256_mul_ps(h, _mm256_loadu_ps(from(b)));
        _mm256_storeu_ps(at(b), _mm256_add_ps(_mm256_loadu_ps(at(b)), p));
      }
    } else {
      for (size_t b = 0; b < end; b += 32) _mm256_storeu_ps(at(b), _mm256_mul_ps(h, _mm256_loadu_ps(from(b))));
    }
  } else {
    end = n / 16 * 64;
    if (add) {
      for (size_t b = 0; b < end; b += 64)
        _mm512_storeu_ps(db + b, _mm512_add_ps(_mm512_loadu_ps(db + b), _mm512_mul_ps(g, _mm512_loadu_ps(sb + b))));
    } else {
      for (size_t b = 0; b < end; b += 64) _mm512_storeu_ps(db + b, _mm512_mul_ps(g, _mm512_loadu_ps(sb + b)));
    }
  }
  const size_t i = end / sizeof(float);
  if (i < n) {
    const __mmask16 m = __mmask16((1u << (n - i)) - 1);
    __m512 v = _mm512_mul_ps(g, _mm512_maskz_loadu_ps(m, s + i));
    if (add) v = _mm512_add_ps(_mm512_maskz_loadu_ps(m, d + i), v);
    _mm512_mask_storeu_ps(d + i, m, v);
  }
}

// The static pan from the caller's record, eight frames per vector, as Avx2Pan; cross gains that
// compare equal to zero make it the gain.
QK_AVX512 void Avx512Pan(float* d, const float* s, size_t frames, const tQKENGINE_PAN2STEREO* pan, bool add) {
  // The record as one vector (ll, rr, lr, rl), read once before anything is written.
  const __m128 mv = _mm_loadu_ps(&pan->ll);
  if ((_mm_movemask_ps(_mm_cmpeq_ps(mv, _mm_setzero_ps())) & 0xC) == 0xC)
    return Avx512Gain(d, s, frames, _mm_cvtss_f32(mv), _mm_cvtss_f32(_mm_shuffle_ps(mv, mv, 1)), add);
  // (ll, rr) and (rl, lr) repeated, built in registers.
  const __m512 straight = _mm512_castpd_ps(_mm512_broadcastsd_pd(_mm_castps_pd(mv)));
  const __m512 crossed =
      _mm512_castpd_ps(_mm512_broadcastsd_pd(_mm_castps_pd(_mm_shuffle_ps(mv, mv, _MM_SHUFFLE(2, 3, 2, 3)))));
  auto pan2 = [&](__m512 v) QK_AVX512 {
    const __m512 swapped = _mm512_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm512_add_ps(_mm512_mul_ps(v, straight), _mm512_mul_ps(swapped, crossed));
  };
  // The frames of lanes [i, i + k) of the block, k even and below 16.
  auto part = [&](size_t i, size_t k) QK_AVX512 {
    const __mmask16 m = __mmask16((1u << k) - 1);
    __m512 v = pan2(_mm512_maskz_loadu_ps(m, s + i));
    if (add) v = _mm512_add_ps(_mm512_maskz_loadu_ps(m, d + i), v);
    _mm512_mask_storeu_ps(d + i, m, v);
  };
  const size_t n = frames * 2;
  size_t i = 0;
  if (n * sizeof(float) >= kStreamBytes && (reinterpret_cast<uintptr_t>(d) & 7) == 0) {
    // Large blocks are written past the cache, as the gain does, once the destination reaches a
    // 64-byte boundary (a whole number of frames away, the destination being 8-byte aligned).
    const size_t head = ((64 - (reinterpret_cast<uintptr_t>(d) & 63)) & 63) / sizeof(float);
    if (head) part(0, head);
    i = head;
    if (add) {
      for (; n - i >= 16; i += 16)
        _mm512_stream_ps(d + i, _mm512_add_ps(_mm512_load_ps(d + i), pan2(_mm512_loadu_ps(s + i))));
    } else {
      for (; n - i >= 16; i += 16) _mm512_stream_ps(d + i, pan2(_mm512_loadu_ps(s + i)));
    }
    _mm_sfence();
  } else {
    // Both buffers addressed by one byte offset, as in the gain.
    auto* db = reinterpret_cast<char*>(d);
    const auto* sb = reinterpret_cast<const char*>(s);
    // In 64-byte vectors at every size: a pan has four operations per vector to the gain's one, and
    // the 32-byte form measured slower here even where the gain's is faster.
    const size_t end = n / 16 * 64;
    if (add) {
      for (size_t b = 0; b < end; b += 64)
        _mm512_storeu_ps(db + b, _mm512_add_ps(_mm512_loadu_ps(db + b), pan2(_mm512_loadu_ps(sb + b))));
    } else {
      for (size_t b = 0; b < end; b += 64) _mm512_storeu_ps(db + b, pan2(_mm512_loadu_ps(sb + b)));
    }
    i = end / sizeof(float);
  }
  if (i < n) part(i, n - i);  // whole frames: an even number of lanes
}

}  // namespace qkmix

#undef QK_AVX512
