// The overlay compositors: per-mode colour and alpha rules, instantiated into 8-bit and float
// pixel and span routines, and the constant table with names and GUIDs.
//
// 8-bit arithmetic is on signed 32-bit integers whose operands are never negative where they are
// divided, so every quotient drops its fraction. Float arithmetic is single precision in the order
// the rules are written (no contraction: the library builds with -ffp-contract=off).
#include "image/composite/qkoverlay.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/qkstrings.h"
#include "qkkernel_strings.h"

namespace {

// Blends source pixels onto destination pixels in place under ten modes, in 8-bit and float form,
// and offers the routines through a constant table. A mode is a struct of static colour and alpha
// rules; the pixel templates form the new alpha first, then apply the colour rule to the three
// colour channels, and the span templates repeat that per pixel. OvRecord binds a mode's four
// routines and its name and GUID getter into one record. The exported functions find records by
// index or GUID and share no mutable state.
inline int OvMin(int a, int b) { return a < b ? a : b; }
inline int OvMax(int a, int b) { return a > b ? a : b; }
// A comparison with NaN is false, so this and OvMaxF return b when either operand is NaN. Operand
// order therefore matters: AddAlphaF turns a NaN sum into 1.0, which swapped operands would let
// through.
inline float OvMinF(float a, float b) { return a < b ? a : b; }
inline float OvMaxF(float a, float b) { return a > b ? a : b; }

// The opacity mix of a mode's value m with the destination value d.
struct Mix8 {
  int o;
  // The weights add up to 255, so o = 0 gives d back exactly and o = 255 gives m. The sum is
  // divided once: m = 200, d = 100, o = 128 is 38300 / 255 = 150, where dividing each product
  // apart would lose a step and give 149.
  int operator()(int m, int d) const { return (m * o + d * (255 - o)) / 255; }
};
struct MixF {
  float o, io;  // io = 1 - o, formed once per pixel
  float operator()(float m, float d) const { return m * o + io * d; }
};

inline int AddAlpha8(int dA, int sA) { return OvMin(dA + sA, 255); }
inline float AddAlphaF(float dA, float sA) { return OvMinF(sA + dA, 1.0f); }

// Each mode: Colour8(d, s, o, mix, a), Alpha8(dA, sA), ColourF(d, s, o, blend, a), AlphaF(dA, sA).
// a is the new alpha (formed before the colours); only "Cut" reads it.
struct OvCut {
  static int Alpha8(int dA, int sA) { return OvMax(dA - sA, 0); }
  // The cap keeps the colour at or below the new alpha: d = 200, s = 50 at full opacity mixes to
  // 150, but with dA = 255 and sA = 200 the alpha is 55 and so is the stored colour.
  static int Colour8(int d, int s, int, const Mix8& mix, int a) { return OvMin(mix(OvMax(d - s, 0), d), a); }
  static float AlphaF(float dA, float sA) { return OvMaxF(dA - sA, 0.0f); }
  static float ColourF(float d, float s, float, const MixF& blend, float a) {
    return OvMinF(blend(OvMaxF(d - s, 0.0f), d), a);
  }
};
struct OvScreen {
  static int Alpha8(int dA, int sA) { return AddAlpha8(dA, sA); }
  // Stays within 255 without a clamp, because the quotient is at most 255 - s. For d = s = 100 it
  // is 15500 / 255 = 60, plus 100 = 160.
  static int Colour8(int d, int s, int, const Mix8& mix, int) { return mix(((255 - s) * d) / 255 + s, d); }
  static float AlphaF(float dA, float sA) { return AddAlphaF(dA, sA); }
  static float ColourF(float d, float s, float, const MixF& blend, float) { return blend((1.0f - s) * d + s, d); }
};
// "Overlay" decides by the destination value, "Hard Light" by the source value.
inline int OverlayForm8(int d, int s, bool first) {
  return first ? (2 * s * d) / 255 : 255 - (2 * (255 - s) * (255 - d)) / 255;
}
inline float OverlayFormF(float d, float s, bool first) {
  return first ? 2.0f * (d * s) : 1.0f - 2.0f * ((1.0f - d) * (1.0f - s));
}
struct OvOverlay {
  static int Alpha8(int dA, int sA) { return AddAlpha8(dA, sA); }
  static int Colour8(int d, int s, int, const Mix8& mix, int) { return mix(OverlayForm8(d, s, d < 128), d); }
  static float AlphaF(float dA, float sA) { return AddAlphaF(dA, sA); }
  static float ColourF(float d, float s, float, const MixF& blend, float) {
    return blend(OverlayFormF(d, s, d < 0.5f), d);
  }
};
struct OvHardLight {
  static int Alpha8(int dA, int sA) { return AddAlpha8(dA, sA); }
  static int Colour8(int d, int s, int, const Mix8& mix, int) { return mix(OverlayForm8(d, s, s < 128), d); }
  static float AlphaF(float dA, float sA) { return AddAlphaF(dA, sA); }
  static float ColourF(float d, float s, float, const MixF& blend, float) {
    return blend(OverlayFormF(d, s, s < 0.5f), d);
  }
};
// "Dodge" and "Burn" take the opacity through their divisors, which stay at 1 or more (1/256 or
// more in float) for values in range.
struct OvDodge {
  static int Alpha8(int dA, int sA) { return AddAlpha8(dA, sA); }
  // The divisor is 1 at o = s = 255, and the product's peak of 255 cubed fits 32 bits. For d =
  // 100, s = 128, o = 255: 3264000 / 128 = 25500, / 256 = 99, giving 199.
  static int Colour8(int d, int s, int o, const Mix8&, int) { return OvMin(d + ((s * d * o) / (511 - o - s)) / 256, 255); }
  static float AlphaF(float dA, float sA) { return AddAlphaF(dA, sA); }
  static float ColourF(float d, float s, float o, const MixF&, float) {
    // Capping s and o at 1 inside the divisor keeps it from reaching zero for larger inputs. The
    // result has no upper limit, unlike the 8-bit rule: d = s = o = 1 gives 257.
    return ((d * o) * s) / ((1.0f - OvMinF(s, 1.0f) * 0.99609375f) + (1.0f - OvMinF(o, 1.0f)) * 0.99609375f) + d;
  }
};
struct OvBurn {
  static int Alpha8(int dA, int) { return dA; }
  static int Colour8(int d, int s, int o, const Mix8&, int) {
    // For d = 200, s = 128, o = 255: 1781175 / 129 = 13807, / 256 = 53, giving 147. A destination
    // of 255 is left as it is, since 255 - d is then zero.
    return OvMax(d - (((255 - s) * (255 - d) * o) / (256 + s - o)) / 256, 0);
  }
  static float AlphaF(float dA, float) { return dA; }
  static float ColourF(float d, float s, float o, const MixF&, float) {
    // The added 1/256 keeps the divisor above zero at s = 0, o = 1. Nothing holds the result at
    // zero, so dark inputs can go negative.
    return d - (((1.0f - d) * o) * (1.0f - s)) / ((OvMaxF(s, 0.0f) + (1.0f - OvMinF(o, 1.0f))) + 0.00390625f);
  }
};
struct OvDarken {
  // The smaller alpha wins whatever the opacity: a source alpha of 0 makes the destination's 0
  // even at opacity 0.
  static int Alpha8(int dA, int sA) { return OvMin(dA, sA); }
  static int Colour8(int d, int s, int, const Mix8& mix, int) { return mix(OvMin(d, s), d); }
  static float AlphaF(float dA, float sA) { return OvMinF(sA, dA); }
  static float ColourF(float d, float s, float, const MixF& blend, float) { return blend(OvMinF(d, s), d); }
};
struct OvLighten {
  static int Alpha8(int dA, int sA) { return OvMax(dA, sA); }
  static int Colour8(int d, int s, int, const Mix8& mix, int) { return mix(OvMax(d, s), d); }
  static float AlphaF(float dA, float sA) { return OvMaxF(sA, dA); }
  static float ColourF(float d, float s, float, const MixF& blend, float) { return blend(OvMaxF(d, s), d); }
};
struct OvDifference {
  static int Alpha8(int dA, int sA) { return AddAlpha8(dA, sA); }
  static int Colour8(int d, int s, int, const Mix8& mix, int) { return mix(std::abs(d - s), d); }
  static float AlphaF(float dA, float sA) { return AddAlphaF(dA, sA); }
  static float ColourF(float d, float s, float, const MixF& blend, float) {
    return blend(std::fabs(d - s), d);
  }
};
struct OvDifferenceSquared {
  static int Alpha8(int dA, int sA) { return AddAlpha8(dA, sA); }
  // Squaring removes the sign before the division, so d and s can be swapped: 200 and 100 give
  // 10000 / 255 = 39 either way.
  static int Colour8(int d, int s, int, const Mix8& mix, int) { return mix(((d - s) * (d - s)) / 255, d); }
  static float AlphaF(float dA, float sA) { return AddAlphaF(dA, sA); }
  static float ColourF(float d, float s, float, const MixF& blend, float) { return blend((d - s) * (d - s), d); }
};

// A colour rule must return 0 to 255, as the BYTE cast would wrap anything else. Channels 0 to 2
// get the same rule, so their order has no effect here.
template <class M>
inline void OvPixel8(BYTE* dst, const BYTE* src, int o) {
  const Mix8 mix{o};
  // Taken from the old alphas before dst is written, and without the opacity, which therefore
  // weakens only the colour change.
  const int a = M::Alpha8(dst[3], src[3]);
  for (int c = 0; c < 3; ++c) dst[c] = BYTE(M::Colour8(dst[c], src[c], o, mix, a));
  dst[3] = BYTE(a);
}
template <class M>
inline void OvPixelF(float* dst, const float* src, float o) {
  const MixF blend{o, 1.0f - o};
  // Both pixels are copied whole before dst is written, so src may be the same pixel or overlap
  // it.
  float d[4], s[4];
  std::memcpy(d, dst, sizeof d);
  std::memcpy(s, src, sizeof s);
  const float a = M::AlphaF(d[3], s[3]);
  for (int c = 0; c < 3; ++c) d[c] = M::ColourF(d[c], s[c], o, blend, a);
  d[3] = a;
  std::memcpy(dst, d, sizeof d);
}

template <class M>
void OvRoutinePixel8(tQKPIXEL32* dst, const tQKPIXEL32* src, BYTE opacity) {
  OvPixel8<M>(reinterpret_cast<BYTE*>(dst), reinterpret_cast<const BYTE*>(src), opacity);
}
template <class M>
void OvRoutineSpan8(tQKPIXEL32* dst, const tQKPIXEL32* src, BYTE opacity, INT32 count) {
  // Runs forward one pixel at a time, and a count of zero or less does nothing. If the spans
  // overlap at an offset, later pixels can read results already written.
  for (INT32 i = 0; i < count; ++i)
    OvPixel8<M>(reinterpret_cast<BYTE*>(dst + i), reinterpret_cast<const BYTE*>(src + i), opacity);
}
template <class M>
void OvRoutinePixelF(tQKPIXEL128* dst, const tQKPIXEL128* src, float opacity) {
  OvPixelF<M>(reinterpret_cast<float*>(dst), reinterpret_cast<const float*>(src), opacity);
}
template <class M>
void OvRoutineSpanF(tQKPIXEL128* dst, const tQKPIXEL128* src, float opacity, INT32 count) {
  for (INT32 i = 0; i < count; ++i)
    OvPixelF<M>(reinterpret_cast<float*>(dst + i), reinterpret_cast<const float*>(src + i), opacity);
}

struct OvIdentity {
  QKLANGSTRINGID* name;
  GUID guid;
};
// Entries must stand in the order of the QKOVERLAY_ indices, because OvGetInfo<I> picks its name
// and GUID by position alone.
const OvIdentity kOvIdentities[QKOVERLAY_COUNT] = {
    {&QKLS_OVL_CUT, {0x41BBF5A0, 0x1A37, 0x41D9, {0xBA, 0x9E, 0xE9, 0xDD, 0x0B, 0x01, 0xDE, 0xC9}}},
    {&QKLS_OVL_SCREEN, {0xFF881323, 0x40AF, 0x4AB7, {0xB6, 0x79, 0x3B, 0xAB, 0x8E, 0x8F, 0x33, 0xFB}}},
    {&QKLS_OVL_OVERLAY, {0x4D6F7103, 0x7B51, 0x427E, {0x89, 0x4A, 0xD1, 0x96, 0x81, 0x73, 0x4F, 0x4D}}},
    {&QKLS_OVL_HARDLIGHT, {0x7D97A03F, 0xD482, 0x432E, {0x96, 0x7C, 0x58, 0xA6, 0x81, 0x5B, 0x68, 0x53}}},
    {&QKLS_OVL_DODGE, {0xC7DCB7E6, 0x0C7B, 0x4E33, {0xBB, 0x7D, 0x7B, 0x09, 0xF9, 0x52, 0xB5, 0x9B}}},
    {&QKLS_OVL_BURN, {0xF7382D2C, 0xFDC9, 0x4E71, {0x8A, 0xB2, 0x91, 0x4D, 0x41, 0x5A, 0x84, 0x54}}},
    {&QKLS_OVL_DARKEN, {0x12189503, 0x4141, 0x474D, {0x91, 0xB9, 0x3D, 0x89, 0xF3, 0x2C, 0x49, 0x23}}},
    {&QKLS_OVL_LIGHTEN, {0x3E85B55C, 0xE5ED, 0x4CF0, {0xBE, 0xFA, 0xCE, 0x65, 0x39, 0x15, 0x14, 0x85}}},
    {&QKLS_OVL_DIFFERENCE, {0xC8C5F00A, 0xEA00, 0x429D, {0x86, 0x11, 0x9B, 0x07, 0xE9, 0x06, 0x92, 0xD1}}},
    {&QKLS_OVL_DIFFERENCESQUARED, {0x7826F660, 0x88F0, 0x4E70, {0x8D, 0x41, 0x08, 0xBF, 0x0E, 0xE7, 0x99, 0x92}}},
};

// Either output may be left out. cchName counts the terminator, so a longer name is cut without an
// error: with cchName = 4, three characters and a zero are written and the result is still S_OK.
template <int I>
HRESULT OvGetInfo(LPWSTR name, INT32 cchName, GUID* guid) {
  if (name && cchName > 0) {
    const LPCWSTR text = qk::KernelString(*kOvIdentities[I].name);
    INT32 n = 0;
    // A null text leaves n at 0, which skips the copy and yields an empty name.
    if (text)
      while (n < cchName - 1 && text[n]) ++n;
    if (n) std::memcpy(name, text, size_t(n) * sizeof(WCHAR));
    name[n] = 0;
  }
  if (guid) *guid = kOvIdentities[I].guid;
  return S_OK;
}

template <int I, class M>
constexpr tQKOVERLAY OvRecord() {
  return {OvRoutinePixel8<M>, OvRoutineSpan8<M>, OvGetInfo<I>, OvRoutinePixelF<M>, OvRoutineSpanF<M>};
}

const tQKOVERLAY kOverlays[QKOVERLAY_COUNT] = {
    OvRecord<QKOVERLAY_CUT, OvCut>(),
    OvRecord<QKOVERLAY_SCREEN, OvScreen>(),
    OvRecord<QKOVERLAY_OVERLAY, OvOverlay>(),
    OvRecord<QKOVERLAY_HARDLIGHT, OvHardLight>(),
    OvRecord<QKOVERLAY_DODGE, OvDodge>(),
    OvRecord<QKOVERLAY_BURN, OvBurn>(),
    OvRecord<QKOVERLAY_DARKEN, OvDarken>(),
    OvRecord<QKOVERLAY_LIGHTEN, OvLighten>(),
    OvRecord<QKOVERLAY_DIFFERENCE, OvDifference>(),
    OvRecord<QKOVERLAY_DIFFERENCESQUARED, OvDifferenceSquared>(),
};

// The first record, in index order, whose GUID (as its pfnGetInfo gives it) equals the argument,
// compared as two 64-bit halves; -1 when none does.
INT32 OvFind(const GUID* guid) {
  if (!guid) return -1;
  uint64_t want[2];
  std::memcpy(want, guid, sizeof want);
  for (INT32 i = 0; i < QKOVERLAY_COUNT; ++i) {
    GUID g;
    // Asking with no name buffer skips the string lookup.
    if (kOverlays[i].pfnGetInfo(nullptr, 0, &g) < 0) continue;
    uint64_t have[2];
    std::memcpy(have, &g, sizeof have);
    if (have[0] == want[0] && have[1] == want[1]) return i;
  }
  return -1;
}

}  // namespace

QK_API INT32 QkOverlay_GetCompositorCount() { return QKOVERLAY_COUNT; }

// The record belongs to the constant table, so callers must not free it. An index out of range
// gives null.
QK_API const tQKOVERLAY* QkOverlay_GetCompositor(INT32 index) {
  return index >= 0 && index < QKOVERLAY_COUNT ? &kOverlays[index] : nullptr;
}

QK_API const tQKOVERLAY* QkOverlay_GetCompositor(const GUID* guid) {
  const INT32 i = OvFind(guid);
  return i < 0 ? nullptr : &kOverlays[i];
}

// Returns 1 or 0, not an HRESULT. An index out of range leaves *guid untouched; a null guid with a
// valid index still returns 1.
QK_API INT32 QkOverlay_GetCompositorGUID(INT32 index, GUID* guid) {
  if (index < 0 || index >= QKOVERLAY_COUNT) return 0;
  return kOverlays[index].pfnGetInfo(nullptr, 0, guid) >= 0 ? 1 : 0;
}

QK_API INT32 QkOverlay_GetCompositorIndex(const GUID* guid) { return OvFind(guid); }
