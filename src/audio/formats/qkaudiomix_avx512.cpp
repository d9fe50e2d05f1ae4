// AVX-512 forms of the single-float mix and of the stereo pan: sixteen samples per step, any
// alignment. Each gives exactly the plain result; paths that need double lanes use the AVX2 forms.
#include <immintrin.h>

#include "audio/formats/qkaudiomix_kernel.h"

#define QK_AVX512 __attribute__((target("avx512f")))

namespace qkmix {

// Single floats into single floats, for channel counts that divide 16 and gains under which single
// lanes give the plain rule (see Sse2MixF32F32); everything else goes to the AVX2 form.
QK_AVX512 void Avx512MixF32F32(void* dst, const void* src, LONG count, DWORD channels, const double* gains) {
  if (count <= 0 || channels == 0) return;
  if (dst == src) return;
  if ((channels != 1 && channels != 2 && channels != 4 && channels != 8 && channels != 16) ||
      (channels <= 2 && !(ExactInSingle(gains[0]) && ExactInSingle(gains[channels - 1]))))
    return Avx2MixF32F32(dst, src, count, channels, gains);
  alignas(64) float lanes[16];
  FillLanes(lanes, 16, channels, gains);
  const __m512 g = _mm512_load_ps(lanes);
  auto* d = static_cast<float*>(dst);
  auto* s = static_cast<const float*>(src);
  const size_t n = size_t(count);
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(d + i, _mm512_add_ps(_mm512_loadu_ps(d + i), _mm512_mul_ps(_mm512_loadu_ps(s + i), g)));
  // The rest starts at channel 0 (i is a multiple of 16, which the channel count divides).
  MixF32F32(d + i, s + i, LONG(n - i), channels, gains);
}

// The static pan, eight frames per vector, as Avx2Pan.
QK_AVX512 void Avx512Pan(float* d, const float* s, size_t frames, const tQKENGINE_PAN2STEREO& m, bool add) {
  const __m512 straight = _mm512_setr_ps(m.ll, m.rr, m.ll, m.rr, m.ll, m.rr, m.ll, m.rr,  //
                                         m.ll, m.rr, m.ll, m.rr, m.ll, m.rr, m.ll, m.rr);
  const __m512 crossed = _mm512_setr_ps(m.rl, m.lr, m.rl, m.lr, m.rl, m.lr, m.rl, m.lr,  //
                                        m.rl, m.lr, m.rl, m.lr, m.rl, m.lr, m.rl, m.lr);
  auto pan = [&](const float* p) QK_AVX512 {
    const __m512 v = _mm512_loadu_ps(p);
    const __m512 swapped = _mm512_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm512_add_ps(_mm512_mul_ps(v, straight), _mm512_mul_ps(swapped, crossed));
  };
  size_t k = 0;
  if (add) {
    for (; frames - k >= 8; k += 8)
      _mm512_storeu_ps(d + 2 * k, _mm512_add_ps(_mm512_loadu_ps(d + 2 * k), pan(s + 2 * k)));
  } else {
    for (; frames - k >= 16; k += 16) {
      const __m512 a = pan(s + 2 * k), b = pan(s + 2 * k + 16);
      _mm512_storeu_ps(d + 2 * k, a);
      _mm512_storeu_ps(d + 2 * k + 16, b);
    }
    for (; frames - k >= 8; k += 8) _mm512_storeu_ps(d + 2 * k, pan(s + 2 * k));
  }
  // Fewer than eight frames left: the AVX2 form takes four at a time, then one by one.
  Avx2Pan(d + 2 * k, s + 2 * k, frames - k, m, add);
}

}  // namespace qkmix

#undef QK_AVX512
