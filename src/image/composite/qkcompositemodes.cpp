// The arithmetic of blend modes 0..12: 8-bit row kernels and per-pixel pairs (full effect, and
// effect at a weight in 1/16384) in integer arithmetic, and float row kernels. The 8-bit kernels
// take the opacity limited to 0..1, so a byte never wraps; the float ones take it as given and
// leave colour unclamped.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "image/composite/qkcomposite.h"
#include "image/composite/qkcompositerows.h"

namespace {

// x / 255 to the nearest integer for 0 <= x <= 65025.
inline INT32 CmDiv255(INT32 x) { return (x + 127) / 255; }
// Adding half of 16384 before the shift rounds to nearest, halves upwards: 101 at weight 8192 is
// 827392, which gives 51 rather than the 50 of a plain shift. The callers pass a byte times a
// weight below 16384, so the product is never negative and fits 32 bits easily.
inline INT32 CmNearest14(INT32 x) { return (x + 8192) >> 14; }
inline BYTE CmClamp8(INT32 x) { return BYTE(x < 0 ? 0 : x > 255 ? 255 : x); }
// A weight in 1/16384 as an 8-bit opacity (255 at 16384).
inline INT32 CmOpacity8(INT32 w) { return ((w * 255 + 8192) / 16384) & 0xFF; }

// Lets the loops address the channels as an array, which relies on b, g, r and a being consecutive
// bytes in that order. Index 3 is therefore alpha, and a loop that stops at 3 leaves alpha alone.
inline BYTE* CmCh(tQKPIXEL32* p) { return &p->b; }
inline const BYTE* CmCh(const tQKPIXEL32* p) { return &p->b; }

// ---- 8-bit modes: Full(d, s) and Part(d, s, w), w in 0..16383 ----

struct Copy8 {
  static void Full(tQKPIXEL32* d, const tQKPIXEL32* s) { *d = *s; }
  static void Part(tQKPIXEL32* d, const tQKPIXEL32* s, INT32 w) {
    // The weight is truncated to 0..254 and then applied over 256, so the step never passes the
    // source and the result needs no clamp. With w = 8192, a is 127, and 100 moves towards 200 by
    // 12700 / 256 = 49, to 149. An exact copy comes from Full alone.
    const INT32 a = int16_t((w * 255) / 16384);
    BYTE* dc = CmCh(d);
    const BYTE* sc = CmCh(s);
    for (int k = 0; k < 4; ++k) dc[k] = BYTE(dc[k] + ((sc[k] - dc[k]) * a) / 256);
  }
};

struct Add8 {
  static void Full(tQKPIXEL32* d, const tQKPIXEL32* s) {
    BYTE* dc = CmCh(d);
    const BYTE* sc = CmCh(s);
    // The bytes are promoted to int before the sum, so 200 + 100 is seen as 300 and limited to 255
    // before the cast narrows it.
    for (int k = 0; k < 4; ++k) dc[k] = BYTE(std::min(255, dc[k] + sc[k]));
  }
  static void Part(tQKPIXEL32* d, const tQKPIXEL32* s, INT32 w) {
    BYTE* dc = CmCh(d);
    const BYTE* sc = CmCh(s);
    for (int k = 0; k < 4; ++k) dc[k] = CmClamp8(dc[k] + CmNearest14(sc[k] * w));
  }
};

struct Subtract8 {
  static void Full(tQKPIXEL32* d, const tQKPIXEL32* s) {
    BYTE* dc = CmCh(d);
    const BYTE* sc = CmCh(s);
    // The difference is taken as an int, so a negative one is raised to 0 before the cast could
    // wrap it.
    for (int k = 0; k < 3; ++k) dc[k] = BYTE(std::max(0, dc[k] - sc[k]));
  }
  static void Part(tQKPIXEL32* d, const tQKPIXEL32* s, INT32 w) {
    BYTE* dc = CmCh(d);
    const BYTE* sc = CmCh(s);
    for (int k = 0; k < 3; ++k) dc[k] = CmClamp8(dc[k] - CmNearest14(sc[k] * w));
  }
};

// Below full weight the source moves towards white (the neutral value) by the missing weight, so
// a partly covered or faded pixel keeps its share of the destination instead of darkening it.
struct Multiply8 {
  static void Full(tQKPIXEL32* d, const tQKPIXEL32* s) {
    BYTE* dc = CmCh(d);
    const BYTE* sc = CmCh(s);
    // 255 is the neutral source value and 0 clears the channel. The largest product, 255 * 255 =
    // 65025, is the upper end of the range CmDiv255 accepts.
    for (int k = 0; k < 4; ++k) dc[k] = BYTE(CmDiv255(dc[k] * sc[k]));
  }
  static void Part(tQKPIXEL32* d, const tQKPIXEL32* s, INT32 w) {
    BYTE* dc = CmCh(d);
    const BYTE* sc = CmCh(s);
    // Example: d = 200, s = 100, w = 8192. The source lacks 155 to white, half of that is 77, so
    // the factor is 178 and the result 140, against 78 at full weight. At w = 0 the factor is 255
    // and the destination stays as it is.
    for (int k = 0; k < 4; ++k) dc[k] = BYTE(CmDiv255(dc[k] * (255 - ((255 - sc[k]) * w) / 16384)));
  }
};

struct Over8 {
  static void Full(tQKPIXEL32* d, const tQKPIXEL32* s) {
    // The share of the destination that shows through. The limit to 255 in the loop matters when a
    // source colour is larger than its alpha: colour 200 with alpha 100 over 255 gives 155 + 200,
    // which would wrap in a byte.
    const INT32 k = 255 - s->a;
    BYTE* dc = CmCh(d);
    const BYTE* sc = CmCh(s);
    for (int c = 0; c < 4; ++c) dc[c] = BYTE(std::min(255, CmDiv255(dc[c] * k) + sc[c]));
  }
  static void Part(tQKPIXEL32* d, const tQKPIXEL32* s, INT32 w) { QkPixel32_OverPremultOpacity(d, s, w); }
};

struct OverFade8 {
  static void Full(tQKPIXEL32* d, const tQKPIXEL32* s) { Over8::Full(d, s); }
  static void Part(tQKPIXEL32* d, const tQKPIXEL32* s, INT32 w) {
    // Here the destination is weighted by the missing opacity alone, not by the source alpha, so a
    // transparent source still fades it. Colour is first limited to the source alpha. Since o + k
    // is 255, the two rounded products add up to at most 255 and the cast cannot wrap. Example: w
    // = 8192 gives o = 128 and k = 127; colour 200 with alpha 128 over 50 gives 64 + 25 = 89.
    const INT32 o = CmOpacity8(w), k = 255 - o;
    BYTE* dc = CmCh(d);
    const BYTE* sc = CmCh(s);
    for (int c = 0; c < 3; ++c) dc[c] = BYTE(CmDiv255(std::min(sc[c], s->a) * o) + CmDiv255(dc[c] * k));
    d->a = BYTE(CmDiv255(s->a * o) + CmDiv255(d->a * k));
  }
};

// Coverage accumulation: the source colour counts as premultiplied by the weight w (0..255); the
// straight colour is recovered, the destination moves towards it by w/255 and w is added to the
// destination's alpha.
inline void Accumulate8(tQKPIXEL32* d, const tQKPIXEL32* s, INT32 w) {
  BYTE* dc = CmCh(d);
  const BYTE* sc = CmCh(s);
  for (int k = 0; k < 3; ++k) {
    // At weight 0 the destination itself stands in for the source, which avoids the division and
    // makes the step below zero. The limit is needed because the source colour may exceed w, which
    // would put the recovered value above 255.
    const INT32 S = w != 0 ? std::min(255, (sc[k] * 255) / w) : dc[k];
    const INT32 t = (S - dc[k]) * w;
    // Division truncates towards zero, so each sign gets its own rounding to keep it to the
    // nearest value both ways. Example: colour 60 at w = 128 recovers to 119; from 20 the step is
    // 99 * 128 = 12672, rounded to 50, giving 70. With w in 0..255 the result lies between the old
    // value and S, so no clamp is needed.
    dc[k] = BYTE(dc[k] + (t >= 0 ? (t + 127) / 255 : -((127 - t) / 255)));
  }
  // Colour and alpha use the same w, which the caller worked out from the destination alpha before
  // this line changes it.
  d->a = CmClamp8(d->a + w);
}

// Base picks the weight from the two alphas; it is a template argument, so each accumulation mode
// becomes its own type with the same Full and Part pair as the other modes. Part scales that
// weight and truncates: a base of 200 at w = 8192 accumulates with 100.
template <INT32 (*Base)(INT32 sA, INT32 dA)>
struct Accum8 {
  static void Full(tQKPIXEL32* d, const tQKPIXEL32* s) { Accumulate8(d, s, Base(s->a, d->a)); }
  static void Part(tQKPIXEL32* d, const tQKPIXEL32* s, INT32 w) {
    Accumulate8(d, s, (Base(s->a, d->a) * w) / 16384);
  }
};

// The base weights take alphas of 0..255 and must return 0..255 as well, because Accumulate8
// relies on that range to keep its colour steps within a byte.
INT32 BaseInvSrc8(INT32 sA, INT32) { return 255 - sA; }
INT32 BaseDst8(INT32, INT32 dA) { return dA; }
// The weight is the room left in the destination's alpha: at full effect the alpha becomes exactly
// 255, and a destination that is already opaque is left unchanged.
INT32 BaseInvDst8(INT32, INT32 dA) { return 255 - dA; }
INT32 BaseProduct8(INT32 sA, INT32 dA) { return CmDiv255(sA * dA); }
// Example: two alphas of 128 have the product 64, so the weight is 191.
INT32 BaseInvProduct8(INT32 sA, INT32 dA) { return 255 - CmDiv255(sA * dA); }
INT32 BaseMax8(INT32 sA, INT32 dA) { return std::max(sA, dA); }
INT32 BaseMin8(INT32 sA, INT32 dA) { return std::min(sA, dA); }

#ifdef __SSE2__
// Four pixels of the full source-over (or add) at once, with the results of Over8::Full (Add8::Full):
// div255(x) is (x + 128 + ((x + 128) >> 8)) >> 8, that is ((x + 128) * 257) >> 16, and the
// saturating byte add is min(255, ...). Returns the pixels done.
template <bool kOver>
INT32 CmFullRowSse2(tQKPIXEL32* d, const tQKPIXEL32* s, INT32 count) {
  const __m128i zero = _mm_setzero_si128(), c128 = _mm_set1_epi16(128), c257 = _mm_set1_epi16(257);
  INT32 i = 0;
  // Only whole groups of four are handled, with unaligned loads and stores, so the row may start
  // at any pixel. The caller blends the remaining 0 to 3 pixels.
  for (; i + 4 <= count; i += 4) {
    const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    if (kOver) {
      // Spreads each pixel's alpha, the top byte of its 32-bit lane, over all four bytes: 0x80
      // becomes 0x8080, then 0x80808080. Every channel is then multiplied by the same factor.
      __m128i a = _mm_srli_epi32(sv, 24);
      a = _mm_or_si128(a, _mm_slli_epi32(a, 8));
      a = _mm_or_si128(a, _mm_slli_epi32(a, 16));
      // Flipping all the bits of a byte gives 255 minus its value, the k of Over8::Full.
      const __m128i k = _mm_xor_si128(a, _mm_set1_epi8(-1));
      // The largest sum, 65025 + 128 = 65153, fits 16 bits only as an unsigned number, hence the
      // unsigned high multiply. Example: 100 * 127 + 128 = 12828, times 257 and shifted by 16
      // gives 50, as CmDiv255 does.
      const __m128i lo = _mm_mulhi_epu16(
          _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(dv, zero), _mm_unpacklo_epi8(k, zero)), c128), c257);
      const __m128i hi = _mm_mulhi_epu16(
          _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(dv, zero), _mm_unpackhi_epi8(k, zero)), c128), c257);
      // Both halves already hold values of 0..255, so packing just narrows them and restores the
      // pixel order that the unpacking split.
      dv = _mm_packus_epi16(lo, hi);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_adds_epu8(dv, sv));
  }
  return i;
}
#endif

template <class M>
void Row32(void* dst, const void* src, INT32 count, const tQKDIBCOMPOSITEPARAMS* params) {
  auto* d = static_cast<tQKPIXEL32*>(dst);
  const auto* s = static_cast<const tQKPIXEL32*>(src);
  // The opacity is converted once per row. Exactly 16384 selects Full; anything lower goes through
  // the weighted arithmetic, whose rounding differs.
  const INT32 w = DibCompositeOpacity14(params->fOpacity);
  if (w == 16384) {
    INT32 i = 0;
#ifdef __SSE2__
    // The choice is made at compile time. For the other modes i stays 0 and the loop below does
    // the whole row; for these it only finishes the tail.
    if constexpr (std::is_same_v<M, Over8> || std::is_same_v<M, OverFade8>)
      i = CmFullRowSse2<true>(d, s, count);
    else if constexpr (std::is_same_v<M, Add8>)
      i = CmFullRowSse2<false>(d, s, count);
#endif
    for (; i < count; ++i) M::Full(d + i, s + i);
  } else if constexpr (std::is_same_v<M, Over8>) {
    // QkPixel32_OverPremultOpacity at one opacity for the whole row.
    qk::composite::rows::OverOpacity()(reinterpret_cast<BYTE*>(d), reinterpret_cast<const BYTE*>(s), count,
                                       BYTE((w * 255 + 8192) / 16384));
  } else {
    // At weight 0 each Part used here leaves the destination as it was, so zero opacity needs no
    // test of its own.
    for (INT32 i = 0; i < count; ++i) M::Part(d + i, s + i, w);
  }
}

// Hands the mode's pair to the shared sub-pixel driver, so whole-pixel rows and resampled
// rectangles blend with the same per-pixel arithmetic.
template <class M>
void SP32(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params, INT32 bytesPerPixel) {
  DibCompositeSP_Pixel32(sp, params, bytesPerPixel, M::Full, M::Part);
}

// ---- float modes: Full(d, s) and Part(d, s, op) ----

// 0 below 0, 1 above 1; a NaN stays NaN.
inline float CmClamp01(float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

struct CopyF {
  static void Full(tQKPIXEL128* d, const tQKPIXEL128* s) { *d = *s; }
  static void Part(tQKPIXEL128* d, const tQKPIXEL128* s, float op) {
    // The opacity is not limited, so a value outside 0..1 extrapolates: from 0.2 towards 0.6 at
    // 1.5 gives 0.8.
    d->b = (s->b - d->b) * op + d->b;
    d->g = (s->g - d->g) * op + d->g;
    d->r = (s->r - d->r) * op + d->r;
    d->a = (s->a - d->a) * op + d->a;
  }
};

struct AddF {
  static void Full(tQKPIXEL128* d, const tQKPIXEL128* s) {
    d->b = d->b + s->b, d->g = d->g + s->g, d->r = d->r + s->r;
    // Only alpha is held to 0..1; colour sums may go above 1 and are kept.
    d->a = CmClamp01(d->a + s->a);
  }
  static void Part(tQKPIXEL128* d, const tQKPIXEL128* s, float op) {
    d->b = d->b + s->b * op, d->g = d->g + s->g * op, d->r = d->r + s->r * op;
    d->a = CmClamp01(d->a + s->a * op);
  }
};

struct SubtractF {
  // Colour may become negative and is stored that way; alpha is not touched.
  static void Full(tQKPIXEL128* d, const tQKPIXEL128* s) { d->b = d->b - s->b, d->g = d->g - s->g, d->r = d->r - s->r; }
  static void Part(tQKPIXEL128* d, const tQKPIXEL128* s, float op) {
    d->b = d->b - s->b * op, d->g = d->g - s->g * op, d->r = d->r - s->r * op;
  }
};

// Below full opacity the product fades towards the destination: d x (s x op + (1 - op)).
struct MultiplyF {
  static void Full(tQKPIXEL128* d, const tQKPIXEL128* s) {
    d->b = d->b * s->b, d->g = d->g * s->g, d->r = d->r * s->r, d->a = d->a * s->a;
  }
  static void Part(tQKPIXEL128* d, const tQKPIXEL128* s, float op) {
    // Example: s = 0.4 at op = 0.5 gives the factor 0.2 + 0.5 = 0.7, so d = 0.8 becomes 0.56. At
    // op = 0 the factor is 1.
    const float k = 1.0f - op;
    d->b = d->b * (s->b * op + k), d->g = d->g * (s->g * op + k), d->r = d->r * (s->r * op + k);
    d->a = d->a * (s->a * op + k);
  }
};

struct OverF {
  static void Full(tQKPIXEL128* d, const tQKPIXEL128* s) {
    const float k = 1.0f - s->a;
    d->b = k * d->b + s->b, d->g = k * d->g + s->g, d->r = k * d->r + s->r, d->a = k * d->a + s->a;
  }
  static void Part(tQKPIXEL128* d, const tQKPIXEL128* s, float op) {
    // The opacity scales the source colour and its alpha alike, so the source stays premultiplied.
    // Example: alpha 0.8 at 0.5 leaves k = 0.6, and colour 0.4 over 1.0 gives 0.2 + 0.6 = 0.8.
    const float k = 1.0f - op * s->a;
    d->b = op * s->b + k * d->b, d->g = op * s->g + k * d->g, d->r = op * s->r + k * d->r;
    d->a = op * s->a + k * d->a;
  }
};

struct OverFadeF {
  static void Full(tQKPIXEL128* d, const tQKPIXEL128* s) { OverF::Full(d, s); }
  static void Part(tQKPIXEL128* d, const tQKPIXEL128* s, float op) {
    // The destination's share depends on the opacity alone, whereas Full uses 1 - source alpha. A
    // transparent source therefore dims the destination here but leaves it unchanged at full
    // opacity.
    const float k = 1.0f - op;
    d->b = op * s->b + k * d->b, d->g = op * s->g + k * d->g, d->r = op * s->r + k * d->r;
    d->a = op * s->a + k * d->a;
  }
};

inline void AccumulateF(tQKPIXEL128* d, const tQKPIXEL128* s, float w) {
  float* dc = &d->b;
  const float* sc = &s->b;
  for (int k = 0; k < 3; ++k) {
    // The test for 0 prevents a division by zero and leaves the colour unchanged. Otherwise the
    // two lines amount to d * (1 - w) + s: s = 0.3, w = 0.5 and d = 0.2 give S = 0.6 and the
    // result 0.4. Unlike the 8-bit version, S has no upper limit.
    const float S = w == 0.0f ? dc[k] : sc[k] / w;
    dc[k] = (S - dc[k]) * w + dc[k];
  }
  d->a = CmClamp01(d->a + w);
}

// Base is evaluated before AccumulateF runs, so it sees the destination alpha from before the
// blend.
template <float (*Base)(float sA, float dA)>
struct AccumF {
  static void Full(tQKPIXEL128* d, const tQKPIXEL128* s) { AccumulateF(d, s, Base(s->a, d->a)); }
  static void Part(tQKPIXEL128* d, const tQKPIXEL128* s, float op) { AccumulateF(d, s, Base(s->a, d->a) * op); }
};

float BaseInvSrcF(float sA, float) { return 1.0f - sA; }
float BaseDstF(float, float dA) { return dA; }
float BaseInvDstF(float, float dA) { return 1.0f - dA; }
float BaseProductF(float sA, float dA) { return sA * dA; }
float BaseInvProductF(float sA, float dA) { return 1.0f - sA * dA; }
// A comparison with NaN is false, so if either alpha is NaN this and BaseMinF return the
// destination's.
float BaseMaxF(float sA, float dA) { return sA > dA ? sA : dA; }
float BaseMinF(float sA, float dA) { return sA < dA ? sA : dA; }

// Four pixels a step, then the rest; each pixel on its own, so the result is the per-pixel one.
template <class M>
void Row128(void* dst, const void* src, INT32 count, const tQKDIBCOMPOSITEPARAMS* params) {
  auto* d = static_cast<tQKPIXEL128*>(dst);
  const auto* s = static_cast<const tQKPIXEL128*>(src);
  const float op = params->fOpacity;
  INT32 i = 0;
  // Only exactly 1 takes the full path; 0, negative values, values above 1 and NaN all go through
  // Part.
  if (op == 1.0f) {
    for (; i + 4 <= count; i += 4)
      for (int j = 0; j < 4; ++j) M::Full(d + i + j, s + i + j);
    for (; i < count; ++i) M::Full(d + i, s + i);
  } else {
    for (; i + 4 <= count; i += 4)
      for (int j = 0; j < 4; ++j) M::Part(d + i + j, s + i + j, op);
    for (; i < count; ++i) M::Part(d + i, s + i, op);
  }
}

using AccInvSrc8 = Accum8<BaseInvSrc8>;
using AccDst8 = Accum8<BaseDst8>;
using AccInvDst8 = Accum8<BaseInvDst8>;
using AccProduct8 = Accum8<BaseProduct8>;
using AccInvProduct8 = Accum8<BaseInvProduct8>;
using AccMax8 = Accum8<BaseMax8>;
using AccMin8 = Accum8<BaseMin8>;

}  // namespace

// Truncates, so only an opacity of 1 or more reaches 16384: 0.5 gives 8192 and 0.99999 gives
// 16383, which still selects the weighted functions. Both limits are tested before the cast,
// because converting a float that does not fit an INT32 is undefined.
INT32 DibCompositeOpacity14(float opacity) {
  const float v = opacity * 16384.0f;
  if (!(v > 0.0f)) return 0;  // NaN too
  return v >= 16384.0f ? 16384 : INT32(v);
}

// The position in this list is the mode number, so it must follow the order of QKCOMPOSITEMODE:
// Over8 is the fifth entry, for mode 4. X is the template to instantiate, which lets the row and
// sub-pixel tables share one list.
#define QK_MODES8(X)                                                                                  \
  X<Copy8>, X<Add8>, X<Subtract8>, X<Multiply8>, X<Over8>, X<OverFade8>, X<AccInvSrc8>, X<AccDst8>, \
      X<AccInvDst8>, X<AccProduct8>, X<AccInvProduct8>, X<AccMax8>, X<AccMin8>

// The extern declarations in the header give these const tables external linkage; without them
// they would be private to this source file.
const DibCompositeRowFn DibCompositeRows32[QKCOMPOSITE_MODE_COUNT] = {QK_MODES8(Row32)};
const DibCompositeSPFn DibCompositeSP_Modes32[QKCOMPOSITE_MODE_COUNT] = {QK_MODES8(SP32)};
// Written out because the list macro can only produce X<Mode>, not Mode::Full. The order must
// match the macro's, or a mode would blend differently here than in the row kernels.
const DibCompositeFull32Fn DibCompositeFull32[QKCOMPOSITE_MODE_COUNT] = {
    Copy8::Full,      Add8::Full,        Subtract8::Full,   Multiply8::Full,      Over8::Full,
    OverFade8::Full,  AccInvSrc8::Full,  AccDst8::Full,     AccInvDst8::Full,     AccProduct8::Full,
    AccInvProduct8::Full, AccMax8::Full, AccMin8::Full};
// Entry for entry the partner of DibCompositeFull32; an index must name the same mode in both.
const DibCompositeOpacity32Fn DibCompositeOpacity32[QKCOMPOSITE_MODE_COUNT] = {
    Copy8::Part,      Add8::Part,        Subtract8::Part,   Multiply8::Part,      Over8::Part,
    OverFade8::Part,  AccInvSrc8::Part,  AccDst8::Part,     AccInvDst8::Part,     AccProduct8::Part,
    AccInvProduct8::Part, AccMax8::Part, AccMin8::Part};
// Same mode order again, with the float types; here too the index alone decides which arithmetic
// runs.
const DibCompositeRowFn DibCompositeRows128[QKCOMPOSITE_MODE_COUNT] = {
    Row128<CopyF>, Row128<AddF>, Row128<SubtractF>, Row128<MultiplyF>, Row128<OverF>, Row128<OverFadeF>,
    Row128<AccumF<BaseInvSrcF>>, Row128<AccumF<BaseDstF>>, Row128<AccumF<BaseInvDstF>>,
    Row128<AccumF<BaseProductF>>, Row128<AccumF<BaseInvProductF>>, Row128<AccumF<BaseMaxF>>,
    Row128<AccumF<BaseMinF>>};

#undef QK_MODES8

// Defines one named function with external linkage per float mode, matching the header's
// declarations, and passes the mode's Full and Part to the common float walk.
#define QK_SP128(name, M)                                                                                     \
  void name(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params, INT32 bytesPerPixel) { \
    DibCompositeSP_Float128(sp, params, bytesPerPixel, M::Full, M::Part);                                \
  }
// The order of these definitions is free; a mode number is tied to its function only by the table
// after them.
QK_SP128(DibCompositeSP_Copy128, CopyF)
QK_SP128(DibCompositeSP_Add128, AddF)
QK_SP128(DibCompositeSP_Subtract128, SubtractF)
QK_SP128(DibCompositeSP_Multiply128, MultiplyF)
QK_SP128(DibCompositeSP_Over128, OverF)
QK_SP128(DibCompositeSP_OverFade128, OverFadeF)
QK_SP128(DibCompositeSP_AccumInvSrcAlpha128, AccumF<BaseInvSrcF>)
QK_SP128(DibCompositeSP_AccumDstAlpha128, AccumF<BaseDstF>)
QK_SP128(DibCompositeSP_AccumInvDstAlpha128, AccumF<BaseInvDstF>)
QK_SP128(DibCompositeSP_AccumProduct128, AccumF<BaseProductF>)
QK_SP128(DibCompositeSP_AccumInvProduct128, AccumF<BaseInvProductF>)
QK_SP128(DibCompositeSP_AccumMaxAlpha128, AccumF<BaseMaxF>)
QK_SP128(DibCompositeSP_AccumMinAlpha128, AccumF<BaseMinF>)
#undef QK_SP128

const DibCompositeSP_Mode128Fn DibCompositeSP_Modes128[QKCOMPOSITE_MODE_COUNT] = {
    DibCompositeSP_Copy128,           DibCompositeSP_Add128,          DibCompositeSP_Subtract128,
    DibCompositeSP_Multiply128,       DibCompositeSP_Over128,         DibCompositeSP_OverFade128,
    DibCompositeSP_AccumInvSrcAlpha128, DibCompositeSP_AccumDstAlpha128, DibCompositeSP_AccumInvDstAlpha128,
    DibCompositeSP_AccumProduct128,   DibCompositeSP_AccumInvProduct128, DibCompositeSP_AccumMaxAlpha128,
    DibCompositeSP_AccumMinAlpha128};
