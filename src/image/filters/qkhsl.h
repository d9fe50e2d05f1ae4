// Single colours: conversions between blue-green-red-alpha pixels and hue, saturation, lightness
// and alpha, and the broadcast-legal tests that decide whether a colour, gamma-encoded and turned
// into a composite video signal, would exceed the peak of NTSC or PAL.
//
// Every function is pure and re-entrant. A null pointer makes a function do nothing (and the
// tests return 0).
#pragma once
#include "base/qkapi.h"

// Hue over one turn (red 0 or 1, yellow 1/6, green 1/3, cyan 1/2, blue 2/3, magenta 5/6);
// saturation, lightness and alpha nominally 0 to 1.
struct QKHSL {
  double hue;
  double saturation;
  double lightness;
  double alpha;
};
static_assert(sizeof(QKHSL) == 32);

// Channels in memory order blue, green, red, alpha.
struct QKRGBA {
  BYTE b, g, r, a;
};
static_assert(sizeof(QKRGBA) == 4);
struct QKRGBAFLOAT {
  float b, g, r, a;
};
static_assert(sizeof(QKRGBAFLOAT) == 16);
// The float pixel of the bitmap operations (linear light where the broadcast tests take it): the
// same four floats, and usable wherever a QKRGBAFLOAT is asked for.
struct QKDIBPIXEL : QKRGBAFLOAT {};
static_assert(sizeof(QKDIBPIXEL) == 16);

// RGB to HSL: lightness (max + min) / 2; black and greys get hue 0 and saturation 0; saturation
// d / (max + min) up to lightness 0.5, else d / (2 - max - min); the hue by sextant, pure red
// coming out as 1.0. The byte form scales the channels by 1 / 255 first.
QK_API void QKRGBA_To_QKHSL(QKHSL* hsl, const QKRGBA* rgba);
QK_API void QKRGBAFLOAT_To_QKHSL(QKHSL* hsl, const QKRGBAFLOAT* rgba);
QK_API void QKDIBPIXEL_To_QKHSL(QKHSL* hsl, const QKDIBPIXEL* pixel);

// HSL to RGB by sextant of the hue (hue 1.0 is hue 0.0). A hue beyond the sextants (below -1/6,
// from 7/6 on, or not finite) is taken modulo one turn (not finite: 0), so every channel is
// written. The byte form truncates value x 255 and clamps it to 0..255 (alpha likewise); the
// float forms round each value to single precision, unclamped.
QK_API void QKHSL_To_QKRGBA(QKRGBA* rgba, const QKHSL* hsl);
QK_API void QKHSL_To_QKRGBAFLOAT(QKRGBAFLOAT* rgba, const QKHSL* hsl);
QK_API void QKHSL_To_QKDIBPIXEL(QKDIBPIXEL* pixel, const QKHSL* hsl);

// The extended-range pair, for colours outside 0..1: max and min are moved 1e-6 away from a sum
// of 2 or 0 before the divisions, a near-grey colour keeps its (tiny, signed) difference as its
// saturation, and the saturation is negated where the lightness lies below 0 or above 1; the way
// back negates it again for such a lightness (on its own copy: the caller's record is left as it
// was, so converting one record twice gives one colour) and works in single precision.
QK_API void QKDIBPIXEL_To_QKHSL_Float(QKHSL* hsl, const QKDIBPIXEL* pixel);
QK_API void QKHSL_To_QKDIBPIXEL_Float(QKDIBPIXEL* pixel, const QKHSL* hsl);

// Broadcast-legal tests of a linear-light colour: Rec. 709 encoding, luma and a chroma pair (YIQ
// or YUV), legal while (P - Y)^2 >= C1^2 + C2^2 with the peak P 1.2162162 (NTSC) or 1.2 (PAL).
// 1 when the colour is illegal, else 0; the colour is not changed.
QK_API int HotCheckNTSCYIQ(const QKDIBPIXEL* pixel);
QK_API int HotCheckNTSCYUV(const QKDIBPIXEL* pixel);
QK_API int HotCheckPALYUV(const QKDIBPIXEL* pixel);
// The same test; an illegal colour has its chroma scaled down to the safe peak (1.15 on the
// composite signal, NTSC with its 7.5 per cent setup), is decoded again, clamped to 0..1 and
// written back (alpha unchanged), and 1 is returned. A legal colour is left alone: 0.
QK_API int HotCheckNTSCYIQReturn(QKDIBPIXEL* pixel);
QK_API int HotCheckNTSCYUVReturn(QKDIBPIXEL* pixel);
QK_API int HotCheckPALYUVReturn(QKDIBPIXEL* pixel);
