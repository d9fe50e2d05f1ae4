// Per-pixel steps shared by the row bodies of the 10-bit formats (v210, P010, PL10, P210, P410,
// A410): the chroma terms of a decode, the three pixel stores, the source pixel of an encode and
// the quantisation of a 10-bit code.
#pragma once
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "image/yuv/qkyuvframe.h"

namespace qk::pixel10 {

// How a decode writes a pixel: 8-bit BGRA (luma code / 4, the levels of the codes kept), float
// scaled by the levels, or float through the frame's transfer curve.
enum Store { kStore8 = 0, kStoreFloat = 1, kStoreCurve = 2 };

// Red, green and blue contributions of one chroma pair.
struct Terms {
  float r, g, b;
};
inline Terms ChromaTerms10(const QkYUVDecodeLevels& l, int cb, int cr) {
  const float cbf = float(cb - l.chromaBias), crf = float(cr - l.chromaBias);
  return {l.crToR * crf, l.cbToG * cbf + l.crToG * crf, l.cbToB * cbf};
}
inline Terms NeutralTerms() { return {0.0f, 0.0f, 0.0f}; }

// Pixel x of a destination row from a 10-bit luma code and its pair's terms. alpha is -1 for an
// opaque pixel, else a 16-bit alpha sample (8-bit: its high byte; float: sample / 65536).
template <int kStore>
inline void PutPixel(BYTE* row, INT32 x, int luma, const Terms& t, const QkYUVRowFrame& f, int alpha = -1) {
  if constexpr (kStore == kStore8) {
    // Channel8 on blue, green and red at once: each lane clamped, widened, raised by 1.5e-8 and
    // rounded to nearest even.
    const float y = float(luma) * 0.25f;
    __m128 v = _mm_add_ps(_mm_set1_ps(y), _mm_set_ps(0.0f, t.r, t.g, t.b));
    v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
    const __m128d up = _mm_set1_pd(1.5e-8);
    const __m128i bg = _mm_cvtpd_epi32(_mm_add_pd(_mm_cvtps_pd(v), up));
    const __m128i r = _mm_cvtpd_epi32(_mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), up));
    const uint32_t a = alpha < 0 ? 255u : uint32_t(alpha >> 8);
    const uint32_t px = uint32_t(_mm_cvtsi128_si32(bg)) | uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(bg, 4))) << 8 |
                        uint32_t(_mm_cvtsi128_si32(r)) << 16 | a << 24;
    std::memcpy(row + 4 * int64_t(x), &px, 4);
  } else {
    const float y = float(luma - f.decode.blackLevel) * f.decode.lumaScale;
    float px[4] = {y + t.b, y + t.g, y + t.r, alpha < 0 ? 1.0f : float(alpha) * (1.0f / 65536.0f)};
    if constexpr (kStore == kStoreCurve) {
      for (int c = 0; c < 3; ++c) px[c] = QkGammaCurve_EvalFast(f.curve, px[c]);
    }
    std::memcpy(row + 16 * int64_t(x), px, 16);
  }
}

// Red, green and blue of pixel x of a source row (bytes 2, 1, 0, or the first three floats in
// reverse), through the curve when asked; alpha is not read.
struct Rgb {
  float r, g, b;
};
template <bool kFloat, bool kCurve>
inline Rgb GetPixel(const BYTE* row, INT32 x, const QkYUVRowFrame& f) {
  if constexpr (kFloat) {
    float px[3];
    std::memcpy(px, row + 16 * int64_t(x), 12);
    if constexpr (kCurve) {
      return {QkGammaCurve_EvalFast(f.curve, px[2]), QkGammaCurve_EvalFast(f.curve, px[1]),
              QkGammaCurve_EvalFast(f.curve, px[0])};
    }
    return {px[2], px[1], px[0]};
  } else {
    const BYTE* p = row + 4 * int64_t(x);
    return {float(p[2]), float(p[1]), float(p[0])};
  }
}

// A 10-bit code: clamped to 4..1019 and truncated.
inline int Code10(float v) { return yuvframe::Code(v, 4.0f, 1019.0f); }

// Luma of one pixel with its dither (the 8-bit weights carry the 10-bit scale themselves).
// kGreenFirst sums green and red before blue (P210's order of the additions).
template <bool kFloat, bool kGreenFirst = false>
inline int LumaCode10(const QkYUVEncodeLevels& l, const Rgb& p, float dither) {
  const float sum = kGreenFirst ? (l.yG * p.g + l.yR * p.r) + l.yB * p.b : l.yR * p.r + l.yG * p.g + l.yB * p.b;
  return Code10(kFloat ? sum * l.lumaRange + l.lumaOffset + dither : sum + dither);
}

// Cb and Cr of one pixel (no pair: P410) or of the sum of a pair's two pixels.
inline int CbCode(const QkYUVEncodeLevels& l, const Rgb& p, float dither) {
  return Code10((l.cbR * p.r + l.cbG * p.g + l.cbB * p.b) * l.chromaRange + l.chromaOffset + dither);
}
inline int CrCode(const QkYUVEncodeLevels& l, const Rgb& p, float dither) {
  return Code10((l.crR * p.r + l.crG * p.g + l.crB * p.b) * l.chromaRange + l.chromaOffset + dither);
}
inline int CbCode(const QkYUVEncodeLevels& l, const Rgb& p0, const Rgb& p1, float dither) {
  const float sum = l.cbR * p0.r + l.cbG * p0.g + l.cbB * p0.b + l.cbR * p1.r + l.cbG * p1.g + l.cbB * p1.b;
  return Code10(sum * l.chromaRange + l.chromaOffset + dither);
}
inline int CrCode(const QkYUVEncodeLevels& l, const Rgb& p0, const Rgb& p1, float dither) {
  const float sum = l.crR * p0.r + l.crG * p0.g + l.crB * p0.b + l.crR * p1.r + l.crG * p1.g + l.crB * p1.b;
  return Code10(sum * l.chromaRange + l.chromaOffset + dither);
}

}  // namespace qk::pixel10
