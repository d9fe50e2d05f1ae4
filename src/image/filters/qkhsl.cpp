// HSL conversions and broadcast-legal tests of single colours.
#include "image/filters/qkhsl.h"

#include <algorithm>
#include <cmath>

namespace {

// Hue of a colour that is not grey, by the channel that holds the maximum and the one that holds
// the minimum, in sixths of a turn: red at the maximum with green at the minimum comes out as 6/6.
double HslHue(double r, double g, double b, double mx, double mn, double d) {
  double h;
  if (r == mx)
    h = g == mn ? 5.0 + (mx - b) / d : 1.0 - (mx - g) / d;
  else if (g != mx)  // blue holds the maximum
    h = r == mn ? 3.0 + (mx - g) / d : 5.0 - (mx - r) / d;
  else
    h = b == mn ? 1.0 + (mx - r) / d : 3.0 - (mx - b) / d;
  return h * 0.16666666666666666;
}

void HslFromRgb(QKHSL* hsl, double r, double g, double b, double a) {
  const double mx = std::max(r, std::max(g, b)), mn = std::min(r, std::min(g, b));
  const double l = (mx + mn) * 0.5;
  const double d = mx - mn;
  hsl->lightness = l;
  hsl->alpha = a;
  if (l <= 0.0 || d == 0.0) {
    hsl->saturation = 0.0;
    hsl->hue = 0.0;
    return;
  }
  hsl->saturation = l <= 0.5 ? d / (mx + mn) : d / (2.0 - mx - mn);
  hsl->hue = HslHue(r, g, b, mx, mn, d);
}

// Red, green and blue of an HSL colour in the precision T, by sextant of the hue. The sextant is
// trunc(hue x 6), 0 to 6 (6 is sextant 0 again); a hue outside them is first taken modulo one
// turn, one that is not finite counts as 0.
template <class T>
void RgbFromHsl(T h, T s, T l, bool blackBelowZero, T* red, T* green, T* blue) {
  const T m2 = l <= T(0.5) ? (s + T(1)) * l : s + l - s * l;
  if (blackBelowZero && m2 <= T(0)) {
    *red = *green = *blue = T(0);
    return;
  }
  const T m1 = T(2) * l - m2;
  T h6 = h * T(6);
  T sextant = std::trunc(h6);
  if (!(sextant >= T(0) && sextant <= T(6))) {
    const T turn = std::isfinite(h) ? h - std::floor(h) : T(0);
    h6 = turn * T(6);
    sextant = std::trunc(h6);
  }
  const T f = h6 - sextant;
  const T rise = m1 + (m2 - m1) * f;
  const T fall = m2 - (m2 - m1) * f;
  switch (int(sextant)) {
    case 1: *red = fall, *green = m2, *blue = m1; break;
    case 2: *red = m1, *green = m2, *blue = rise; break;
    case 3: *red = m1, *green = fall, *blue = m2; break;
    case 4: *red = rise, *green = m1, *blue = m2; break;
    case 5: *red = m2, *green = m1, *blue = fall; break;
    default: *red = m2, *green = rise, *blue = m1; break;  // 0 and 6
  }
}

// trunc(v x 255) kept in 0..255 (NaN gives 0).
BYTE HslByte(double v) {
  const double t = std::trunc(v * 255.0);
  if (t >= 255.0) return 255;
  return t > 0.0 ? BYTE(t) : 0;
}

void HslToFloats(QKRGBAFLOAT* out, const QKHSL* hsl) {
  double r, g, b;
  RgbFromHsl(hsl->hue, hsl->saturation, hsl->lightness, true, &r, &g, &b);
  out->b = float(b);
  out->g = float(g);
  out->r = float(r);
  out->a = float(hsl->alpha);
}

// ---- broadcast-legal tests ----

enum class HotSystem { NTSCYIQ, NTSCYUV, PALYUV };

// Rec. 709 encoding and decoding of one channel (single precision around double powers).
float HotEncode(float c) {
  if (c < 0.018f) return c * 4.5f;
  return float(std::pow(double(c), double(0.45f))) * 1.099f - 0.099f;
}
float HotDecode(float c) {
  if (c < 0.081f) return c / 4.5f;
  return float(std::pow(double((c + 0.099f) / 1.099f), 2.2222222222222223));
}
float HotClamp(float c) { return c > 0.0f ? (c < 1.0f ? c : 1.0f) : 0.0f; }  // NaN gives 0

int HotCheck(QKDIBPIXEL* pixel, HotSystem system, bool correct) {
  const float b = HotEncode(pixel->b), g = HotEncode(pixel->g), r = HotEncode(pixel->r);
  const float y = 0.114f * b + 0.587f * g + 0.299f * r;
  float c1, c2;
  if (system == HotSystem::NTSCYIQ) {
    c1 = -0.321746f * b - 0.274133f * g + 0.595879f * r;  // I
    c2 = 0.311878f * b - 0.523083f * g + 0.211205f * r;   // Q
  } else {
    c1 = 0.436798f * b - 0.289391f * g - 0.147407f * r;   // U
    c2 = -0.099978f * b - 0.514799f * g + 0.614777f * r;  // V
  }
  const bool ntsc = system != HotSystem::PALYUV;
  const float room = (ntsc ? 1.2162162f : 1.2f) - y;
  const float chroma2 = c1 * c1 + c2 * c2;
  if (room * room >= chroma2) return 0;
  if (!correct) return 1;

  const float c = std::sqrt(chroma2);
  float k = ntsc ? (1.15f - (0.925f * y + 0.075f)) / (0.925f * c) : (1.15f - y) / c;
  if (k > 1.0f) k = 1.0f;
  c1 *= k;
  c2 *= k;
  float rr, gg, bb;
  if (system == HotSystem::NTSCYIQ) {
    rr = y + 0.956295f * c1 + 0.621025f * c2;
    gg = y - 0.272558f * c1 - 0.646709f * c2;
    bb = y - 1.104744f * c1 + 1.701157f * c2;
  } else {
    rr = y + 1.140251f * c2;
    gg = y - 0.393931f * c1 - 0.580809f * c2;
    bb = y + 2.028398f * c1;
  }
  pixel->b = HotClamp(HotDecode(bb));
  pixel->g = HotClamp(HotDecode(gg));
  pixel->r = HotClamp(HotDecode(rr));
  return 1;
}

int HotTest(const QKDIBPIXEL* pixel, HotSystem system) {
  if (!pixel) return 0;
  QKDIBPIXEL copy = *pixel;
  return HotCheck(&copy, system, false);
}

int HotCorrect(QKDIBPIXEL* pixel, HotSystem system) { return pixel ? HotCheck(pixel, system, true) : 0; }

}  // namespace

QK_API void QKRGBA_To_QKHSL(QKHSL* hsl, const QKRGBA* rgba) {
  if (!hsl || !rgba) return;
  const double k = 0.00392156862745098;
  HslFromRgb(hsl, rgba->r * k, rgba->g * k, rgba->b * k, rgba->a * k);
}

QK_API void QKRGBAFLOAT_To_QKHSL(QKHSL* hsl, const QKRGBAFLOAT* rgba) {
  if (!hsl || !rgba) return;
  HslFromRgb(hsl, rgba->r, rgba->g, rgba->b, rgba->a);
}

QK_API void QKDIBPIXEL_To_QKHSL(QKHSL* hsl, const QKDIBPIXEL* pixel) { QKRGBAFLOAT_To_QKHSL(hsl, pixel); }

QK_API void QKHSL_To_QKRGBA(QKRGBA* rgba, const QKHSL* hsl) {
  if (!rgba || !hsl) return;
  double r, g, b;
  RgbFromHsl(hsl->hue, hsl->saturation, hsl->lightness, true, &r, &g, &b);
  rgba->b = HslByte(b);
  rgba->g = HslByte(g);
  rgba->r = HslByte(r);
  rgba->a = HslByte(hsl->alpha);
}

QK_API void QKHSL_To_QKRGBAFLOAT(QKRGBAFLOAT* rgba, const QKHSL* hsl) {
  if (rgba && hsl) HslToFloats(rgba, hsl);
}

QK_API void QKHSL_To_QKDIBPIXEL(QKDIBPIXEL* pixel, const QKHSL* hsl) {
  if (pixel && hsl) HslToFloats(pixel, hsl);
}

QK_API void QKDIBPIXEL_To_QKHSL_Float(QKHSL* hsl, const QKDIBPIXEL* pixel) {
  if (!hsl || !pixel) return;
  const double e = double(1e-6f);
  double r = pixel->r, g = pixel->g, b = pixel->b;
  double mx = std::max(r, std::max(g, b)), mn = std::min(r, std::min(g, b));
  // Keep the divisions away from a sum of 2 and of 0: the channel holding the extreme moves too,
  // so that the hue still finds it.
  double sum = mx + mn;
  if (std::fabs(sum - 2.0) < e) {
    mx = sum < 2.0 ? mx - e : mx + e;
    if (r > g && r > b)
      r = mx;
    else if (b >= g)
      b = mx;
    else
      g = mx;
  }
  sum = mx + mn;
  if (std::fabs(sum) < e) {
    mn = sum < 0.0 ? mn - e : mn + e;
    if (r < g && r < b)
      r = mn;
    else if (b > g)
      g = mn;
    else
      b = mn;
  }
  const double l = (mx + mn) / 2.0;
  const double d = mx - mn;
  hsl->lightness = l;
  hsl->alpha = pixel->a;
  if (-e <= d && d < e) {
    hsl->hue = 0.0;
    hsl->saturation = d;
    return;
  }
  double s = l <= 0.5 ? d / (mx + mn) : d / (2.0 - mx - mn);
  if (l < 0.0 || l > 1.0) s = -s;
  hsl->saturation = s;
  hsl->hue = HslHue(r, g, b, mx, mn, d);
}

QK_API void QKHSL_To_QKDIBPIXEL_Float(QKDIBPIXEL* pixel, const QKHSL* hsl) {
  if (!pixel || !hsl) return;
  const float l = float(hsl->lightness);
  float s = float(hsl->saturation);
  // The saturation of a lightness outside 0..1 was stored negated.
  if ((l <= 0.5f && l < 0.0f) || (l > 0.5f && l > 1.0f)) s = -s;
  float r, g, b;
  RgbFromHsl(float(hsl->hue), s, l, false, &r, &g, &b);
  pixel->b = b;
  pixel->g = g;
  pixel->r = r;
  pixel->a = float(hsl->alpha);
}

QK_API int HotCheckNTSCYIQ(const QKDIBPIXEL* pixel) { return HotTest(pixel, HotSystem::NTSCYIQ); }
QK_API int HotCheckNTSCYUV(const QKDIBPIXEL* pixel) { return HotTest(pixel, HotSystem::NTSCYUV); }
QK_API int HotCheckPALYUV(const QKDIBPIXEL* pixel) { return HotTest(pixel, HotSystem::PALYUV); }
QK_API int HotCheckNTSCYIQReturn(QKDIBPIXEL* pixel) { return HotCorrect(pixel, HotSystem::NTSCYIQ); }
QK_API int HotCheckNTSCYUVReturn(QKDIBPIXEL* pixel) { return HotCorrect(pixel, HotSystem::NTSCYUV); }
QK_API int HotCheckPALYUVReturn(QKDIBPIXEL* pixel) { return HotCorrect(pixel, HotSystem::PALYUV); }
