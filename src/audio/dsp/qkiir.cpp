#include "audio/dsp/qkiir.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/dsp/qkiir_design.h"
#include "audio/dsp/qkiir_vec.h"
#include "base/qkcpu.h"

namespace {

// Values below this magnitude are replaced by 0 inside the recursion, so that a decaying filter
// never computes with denormals.
constexpr double kFlush = 1e-34;

// The highest band edge or cutoff a prototype design uses. At 0.5 itself the prewarped edge
// 2 tan(pi/2) is about 1.6e16 and the poles land on the unit circle at z = +-1: a band-pass
// reaching Nyquist became an all-pass with a double integrator in its state.
constexpr double kMaxEdge = 0.4999;

// An input gain below this carries the normalisation into the sections: even a signal at 1e-15
// then stays 1e7 above the flush level on its way in.
constexpr double kCarriedGainBelow = 1e-12;

inline double FlushTiny(double u) { return (u > -kFlush && u < kFlush) ? 0.0 : u; }

// One channel through the cascade, frame by frame (the general kernel). Coefficients and delay
// elements are worked on in a local table, which the output buffer cannot alias.
template <typename T>
void RunChannel(tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, T* out, const T* in, uint32_t frames,
                uint32_t stride, uint32_t c) {
  struct Local {
    double b0, b1, b2, a1, a2, z1, z2;
  } t[QKIIR_MAX_BIQUADS];
  for (uint32_t s = 0; s < count; ++s)
    t[s] = {sec[s].b0, sec[s].b1, sec[s].b2, sec[s].a1, sec[s].a2, sec[s].z1[c], sec[s].z2[c]};
  for (uint32_t f = 0; f < frames; ++f) {
    const double x = double(in[size_t(f) * stride + c]);
    double v = gain * x;
    for (uint32_t s = 0; s < count; ++s) {
      Local& b = t[s];
      const double w = v + b.a1 * b.z1 + b.a2 * b.z2;
      const double oldZ2 = b.z2;
      b.z2 = FlushTiny(b.z1);
      b.z1 = FlushTiny(w);
      v = b.b0 * b.z1 + b.b1 * b.z2 + b.b2 * oldZ2;
    }
    out[size_t(f) * stride + c] = T(dry * x + v);
  }
  for (uint32_t s = 0; s < count; ++s) {
    sec[s].z1[c] = t[s].z1;
    sec[s].z2[c] = t[s].z2;
  }
}

// Keeps a value only when its magnitude is at least 1e-34 (a NaN becomes 0).
inline __m128d FlushPair(__m128d u, __m128d absMask, __m128d limit) {
  return _mm_and_pd(u, _mm_cmpge_pd(_mm_and_pd(u, absMask), limit));
}

// Both channels of a two-channel buffer at once, channel 0 in the low half. Delay elements are
// not cut to 0 at the end of a block by any absolute threshold: a design with a small input gain
// (high order, low cutoff) keeps its early sections' state far below any such threshold, and
// cutting it would make the output depend on the block sizes.
template <typename T>
void RunPair(tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, T* out, const T* in, uint32_t frames) {
  __m128d b0[QKIIR_MAX_BIQUADS], b1[QKIIR_MAX_BIQUADS], b2[QKIIR_MAX_BIQUADS], a1[QKIIR_MAX_BIQUADS],
      a2[QKIIR_MAX_BIQUADS], z1[QKIIR_MAX_BIQUADS], z2[QKIIR_MAX_BIQUADS];
  for (uint32_t s = 0; s < count; ++s) {
    b0[s] = _mm_set1_pd(sec[s].b0);
    b1[s] = _mm_set1_pd(sec[s].b1);
    b2[s] = _mm_set1_pd(sec[s].b2);
    a1[s] = _mm_set1_pd(sec[s].a1);
    a2[s] = _mm_set1_pd(sec[s].a2);
    z1[s] = _mm_loadu_pd(sec[s].z1);
    z2[s] = _mm_loadu_pd(sec[s].z2);
  }
  const __m128d g = _mm_set1_pd(gain), d = _mm_set1_pd(dry);
  const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  const __m128d limit = _mm_set1_pd(kFlush);
  for (uint32_t f = 0; f < frames; ++f) {
    const __m128d x = _mm_set_pd(double(in[2 * size_t(f) + 1]), double(in[2 * size_t(f)]));
    __m128d v = _mm_mul_pd(g, x);
    for (uint32_t s = 0; s < count; ++s) {
      const __m128d w = _mm_add_pd(_mm_add_pd(v, _mm_mul_pd(a1[s], z1[s])), _mm_mul_pd(a2[s], z2[s]));
      const __m128d oldZ2 = z2[s];
      z2[s] = FlushPair(z1[s], absMask, limit);
      z1[s] = FlushPair(w, absMask, limit);
      v = _mm_add_pd(_mm_add_pd(_mm_mul_pd(b0[s], z1[s]), _mm_mul_pd(b1[s], z2[s])), _mm_mul_pd(b2[s], oldZ2));
    }
    const __m128d y = _mm_add_pd(_mm_mul_pd(d, x), v);
    double r[2];
    _mm_storeu_pd(r, y);
    out[2 * size_t(f)] = T(r[0]);
    out[2 * size_t(f) + 1] = T(r[1]);
  }
  for (uint32_t s = 0; s < count; ++s) {
    _mm_storeu_pd(sec[s].z1, z1[s]);
    _mm_storeu_pd(sec[s].z2, z2[s]);
  }
}

// Two-channel frames at the filter's vector level: the wavefront forms for blocks long enough to
// pay for their first and last steps, else the SSE2 kernel. Both give the same bits.
template <typename T>
void RunPairAt(uint32_t level, tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, T* out, const T* in,
               uint32_t frames) {
  if (level >= 2 && count >= 2 && frames >= 4 * count)
    qkiir::RunPairPipelined(int(level), sec, count, gain, dry, out, in, frames);
  else
    RunPair(sec, count, gain, dry, out, in, frames);
}

// One channel at the filter's vector level: the one-channel wavefront for blocks long enough to
// pay for its first and last steps, else the general kernel. Both give the same bits.
template <typename T>
void RunChannelAt(uint32_t level, tQKIIR_BIQUAD* sec, uint32_t count, double gain, double dry, T* out, const T* in,
                  uint32_t frames, uint32_t stride, uint32_t c) {
  if (level >= 2 && count >= 2 && frames >= 4 * count)
    qkiir::RunOnePipelined(sec, count, gain, dry, out, in, frames, stride, c);
  else
    RunChannel(sec, count, gain, dry, out, in, frames, stride, c);
}

}  // namespace

CQkIIR::CQkIIR() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

CQkIIR::CQkIIR(const CQkIIR* other) : CQkIIR() {
  if (other) *this = *other;
}

void CQkIIR::Clear() {
  m_lastMask = 0;
  m_dry = 0;
  m_numBiquads = 0;
  m_gain = 0;
  std::memset(m_polynomial, 0, sizeof m_polynomial);
  std::memset(m_biquads, 0, sizeof m_biquads);
}

HRESULT CQkIIR::Design(QKIIR_TYPE type, QKIIR_DESIGN method, uint32_t order, double cutoff, double q, double gainDb,
                       uint32_t channels, uint32_t flags) {
  // A frequency outside (0, 0.5], NaN included, leaves the filter as it was.
  if (!(cutoff > 0 && cutoff <= 0.5)) return E_INVALIDARG;
  Clear();

  const bool band = type == QKIIR_BANDSTOP || type == QKIIR_BANDPASS;
  if (!std::isfinite(gainDb)) return E_INVALIDARG;
  qkiir::PoleZeroSet digital;
  double f1 = cutoff, f2 = cutoff;
  QKIIR_TYPE kind = type;
  if (method == QKIIR_RESONATOR) {
    if (!(q > 0)) return E_INVALIDARG;
    const HRESULT hr = qkiir::DirectDesign(type, cutoff, q, &digital);
    if (FAILED(hr)) return hr;
  } else {
    if (order < 1 || order > QKIIR_MAX_BIQUADS) return E_INVALIDARG;
    if (band && !(q > 0 && std::isfinite(q))) return E_INVALIDARG;
    if (type == QKIIR_BANDSTOP && gainDb != 0) {  // a band-stop with a gain is a band cut
      kind = QKIIR_BANDPASS;
      gainDb = -gainDb;
    }
    if (band) {
      const double s = std::sqrt(std::pow(2.0, q));
      f1 = cutoff / s;
      f2 = std::min(kMaxEdge, cutoff * s);
    } else {
      f1 = f2 = std::min(kMaxEdge, cutoff);
    }
    if (band && !(f1 < f2)) return E_INVALIDARG;  // no band left below the highest edge
    const HRESULT hr = qkiir::PrototypeDesign(kind, method, order, f1, f2, &digital);
    if (FAILED(hr)) return hr;
  }

  tQKIIR_BIQUAD sections[QKIIR_MAX_BIQUADS];
  const uint32_t count = qkiir::BuildSections(&digital, sections);
  double gain = qkiir::NormalisationGain(kind, sections, count, f1, f2);
  // The sections keep the prototype's numerators (b0 = 1) and the input gain normalises the
  // cascade, except where that gain is so small (low cutoffs of high orders: down to 1e-59) that
  // the input, times it, would fall under the delay elements' flush level of 1e-34 and the filter
  // would output silence: the sections then carry the normalisation, each at unity at the
  // normalisation point, and the input gain keeps about 1.
  if (gain != 0 && std::fabs(gain) < kCarriedGainBelow)
    gain = qkiir::CarryGainInSections(kind, sections, count, f1, f2, gain);
  std::memcpy(m_biquads, sections, sizeof(tQKIIR_BIQUAD) * count);
  m_numBiquads = count;
  m_gain = gain;
  if (gainDb != 0) {
    m_dry = 1.0;
    m_gain = (std::pow(10.0, gainDb / 20) - 1) * m_gain;
  }
  m_channels = channels;
  m_lastMask = 3;
  const bool simd = !(flags & QKIIR_FLAG_NO_SIMD) && (QkGetCPUSupport(0xFF0) & QKCPU_SSE2);
  m_useSimd = simd ? uint32_t(std::max(1, qkcpu::VectorLevel())) : 0;
  return S_OK;
}

uint32_t CQkIIR::getNumBiquads() const { return m_numBiquads; }
uint32_t CQkIIR::getChannels() const { return m_channels; }

void CQkIIR::Reset(uint32_t mask) {
  for (uint32_t c = 0; c < 2 && c < m_channels; ++c) {
    if (!(mask & (1u << c))) continue;
    for (uint32_t s = 0; s < m_numBiquads; ++s) m_biquads[s].z1[c] = m_biquads[s].z2[c] = 0;
  }
}

void CQkIIR::ResetAll() { Reset(3); }

void CQkIIR::SetDelayElementsFrom(const CQkIIR* other) {
  if (!other || other == this) return;
  for (uint32_t s = 0; s < other->m_numBiquads && s < QKIIR_MAX_BIQUADS; ++s) {
    std::memcpy(m_biquads[s].z1, other->m_biquads[s].z1, sizeof m_biquads[s].z1);
    std::memcpy(m_biquads[s].z2, other->m_biquads[s].z2, sizeof m_biquads[s].z2);
  }
}

void CQkIIR::StartBlock(uint32_t* mask) {
  if (*mask == 0) *mask = 3;
  if (*mask != m_lastMask) {
    Reset(*mask & ~m_lastMask);  // a channel that comes back starts from silence
    m_lastMask = *mask;
  }
}

uint32_t CQkIIR::PipeLevel() const {
  return m_useSimd >= 2 && m_channels == 2 && m_numBiquads > 0 ? m_useSimd : 0;
}

uint32_t CQkIIR::StartPipe(tQKIIR_BIQUAD** sec, uint32_t* count, double* gain, double* dry) {
  if (!PipeLevel()) return 0;
  uint32_t mask = 3;
  StartBlock(&mask);
  *sec = m_biquads;
  *count = m_numBiquads;
  *gain = m_gain;
  *dry = m_dry;
  return m_useSimd;
}

void CQkIIR::ProcessGeneralFloat(float* out, const float* in, uint32_t frames, uint32_t mask) {
  for (uint32_t c = 0; c < 2 && c < m_channels; ++c)
    if (mask & (1u << c))
      RunChannelAt(m_useSimd, m_biquads, m_numBiquads, m_gain, m_dry, out, in, frames, m_channels, c);
}

void CQkIIR::ProcessGeneralDouble(double* out, const double* in, uint32_t frames, uint32_t mask) {
  for (uint32_t c = 0; c < 2 && c < m_channels; ++c)
    if (mask & (1u << c))
      RunChannelAt(m_useSimd, m_biquads, m_numBiquads, m_gain, m_dry, out, in, frames, m_channels, c);
}

void CQkIIR::ProcessFloat(float* out, const float* in, uint32_t frames, uint32_t mask) {
  StartBlock(&mask);
  if (frames && (!out || !in)) return;
  if (m_useSimd && m_channels == 2 && (mask & 3) == 3)
    RunPairAt(m_useSimd, m_biquads, m_numBiquads, m_gain, m_dry, out, in, frames);
  else
    ProcessGeneralFloat(out, in, frames, mask);
}

void CQkIIR::ProcessDouble(double* out, const double* in, uint32_t frames, uint32_t mask) {
  StartBlock(&mask);
  if (frames && (!out || !in)) return;
  if (m_useSimd && m_channels == 2 && mask == 3)
    RunPairAt(m_useSimd, m_biquads, m_numBiquads, m_gain, m_dry, out, in, frames);
  else
    ProcessGeneralDouble(out, in, frames, mask);
}
