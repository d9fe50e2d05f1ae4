// Alpha operations: premultiplication, matte removal, desaturation, tints and two-operand blends.
#include "image/filters/qkdibalpha.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/qkcpu.h"
#include "image/core/bitmap/qkgamma.h"
#include "image/filters/qkdibchannel.h"
#include "image/filters/qkdibprepare.h"
#include "image/filters/qkhsl.h"

namespace {

// Applies alpha operations in place to regions of 4-byte pixels or 16-byte float pixels, both with
// alpha as the fourth channel. The entry points prepare their constants once, then hand a byte
// version and a float version of the pixel formula to AlEachSingle or AlEachPair, which pick one
// by pixel size and walk the rows. Byte premultiplication is the exception and works on whole rows
// so that it can use SSE2. Byte blends use weights out of 256 with integer steps, while float
// blends use the weight directly. Addresses advance by signed strides, so rows may run upwards in
// memory.
BYTE* AlAdvance(const void* p, int64_t bytes) {
  return reinterpret_cast<BYTE*>(reinterpret_cast<uintptr_t>(p) + uintptr_t(bytes));
}

// A weight or alpha of 0..255 as a share of 256: a full 255 becomes 256, so that an opaque or full
// weight reaches its target exactly; every other weight moves w/256 of the way.
inline int AlWiden(int w) { return w == 255 ? 256 : w; }

// (a - b) * w / 256, truncated toward zero.
inline int AlStep(int a, int b, int w) { return (a - b) * w / 256; }

// Needed where a sum can leave the byte range, as with matte terms or free weights; a plain step
// between two bytes by at most 256/256 cannot.
inline BYTE AlClampByte(int v) { return BYTE(std::clamp(v, 0, 255)); }

// value * 255 kept in 0..255 and truncated; NaN gives 0.
BYTE AlUnitByte(double value) {
  // Truncation makes 0.5 become 127, not 128. The negated comparison below sends NaN to 0 together
  // with negative values.
  const double t = value * 255.0;
  if (!(t > 0.0)) return 0;
  return t >= 255.0 ? 255 : BYTE(t);
}

// The low 8 bits of an integral double (two's-complement wrap); 0 when not finite.
BYTE AlLowByte(double t) {
  if (!std::isfinite(t)) return 0;
  // fmod keeps the sign of its argument, so negative remainders are moved up by 256: -1 becomes
  // 255 and 300 becomes 44.
  double m = std::fmod(t, 256.0);
  if (m < 0) m += 256.0;
  return BYTE(m);
}

// NaN fails both comparisons and so ends as 0.
float AlClampUnit(double v) { return float(v > 1.0 ? 1.0 : (v > 0.0 ? v : 0.0)); }

// Visits every pixel of a single operand's region: f(BYTE*) for 8-bit pixels, f(float*) for float.
template <class F8, class FF>
HRESULT AlEachSingle(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, INT32 pixelSize, F8 f8, FF ff) {
  if (!bounds) return E_POINTER;
  // A pixel size other than 4 is walked as 16-byte float pixels, so callers that accept just these
  // two sizes must reject others beforehand.
  const INT32 step = pixelSize == 4 ? 4 : 16;
  DWORD width, height;
  BYTE* row;
  const HRESULT hr = QkDibPrepareSet(&width, &height, &row, bits, bounds, stride, rect, step);
  if (FAILED(hr)) return hr;
  for (DWORD y = 0; y < height; ++y, row = AlAdvance(row, stride)) {
    BYTE* p = row;
    if (step == 4) {
      for (DWORD x = 0; x < width; ++x, p += 4) f8(p);
    } else {
      for (DWORD x = 0; x < width; ++x, p += 16) {
        // Going through a local array lets the pixel memory have any alignment. The whole pixel is
        // written back, so channels the callback leaves alone keep their value.
        float px[4];
        std::memcpy(px, p, 16);
        ff(px);
        std::memcpy(p, px, 16);
      }
    }
  }
  return S_OK;
}

// Visits every pixel pair of a destination/source pair: f8(BYTE* d, const BYTE s[4]) or
// ff(float d[4], const float s[4]); the source pixel is copied first, so the pair may be one pixel.
template <class F8, class FF>
HRESULT AlEachPair(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect, const void* srcBits,
                   const RECT* srcBounds, INT32 srcStride, const RECT* srcRect, INT32 pixelSize, F8 f8, FF ff) {
  const INT32 step = pixelSize == 4 ? 4 : 16;
  DWORD width, height;
  const BYTE* srcRow;
  BYTE* dstRow;
  const HRESULT hr = QkDibPrepareCopy(&width, &height, &srcRow, &dstRow, dstBits, dstBounds, dstStride, dstRect,
                                      srcBits, srcBounds, srcStride, srcRect, step);
  // An empty region ends here with the success code of the preparation, before either row pointer
  // is used.
  if (FAILED(hr) || !height) return hr;
  for (DWORD y = 0; y < height; ++y) {
    BYTE* d = dstRow;
    const BYTE* s = srcRow;
    if (step == 4) {
      for (DWORD x = 0; x < width; ++x, d += 4, s += 4) {
        const BYTE sp[4] = {s[0], s[1], s[2], s[3]};
        f8(d, sp);
      }
    } else {
      for (DWORD x = 0; x < width; ++x, d += 16, s += 16) {
        float dp[4], sp[4];
        // Both pixels are loaded before anything is written, so the formula sees the old values
        // even when source and destination are the same pixel.
        std::memcpy(sp, s, 16);
        std::memcpy(dp, d, 16);
        ff(dp, sp);
        std::memcpy(d, dp, 16);
      }
    }
    dstRow = AlAdvance(dstRow, dstStride);
    srcRow = AlAdvance(srcRow, srcStride);
  }
  return S_OK;
}

// Colour limited to alpha, the course of matte removal without a matte.
HRESULT AlLimitToAlpha(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, INT32 pixelSize) {
  // Premultiplied colour cannot exceed its alpha, so larger channels are lowered to it and smaller
  // ones stay: (200, 100, 50) with alpha 80 becomes (80, 80, 50).
  return AlEachSingle(
      bits, bounds, stride, rect, pixelSize,
      [](BYTE* p) {
        for (int i = 0; i < 3; ++i) p[i] = std::min(p[i], p[3]);
      },
      [](float* p) {
        for (int i = 0; i < 3; ++i)
          if (p[i] > p[3]) p[i] = p[3];
      });
}

// One row of 8-bit pixels premultiplied: c * A / 255, truncated. The SSE2 loop takes four pixels
// at a time in 16-bit lanes, where (x + 1 + (x >> 8)) >> 8 is x / 255 for every product x of two
// bytes; both loops give the same bytes.
void AlPremultiplyRow8(BYTE* p, DWORD width, bool sse2) {
  // The counter is shared by both loops, so the scalar loop finishes the up to three pixels the
  // SSE2 loop leaves, or does the whole row without SSE2.
  DWORD x = 0;
  if (sse2) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    // For 200 * 128 = 25600 this gives (25600 + 1 + 100) >> 8 = 100, the truncated 25600 / 255.
    // The largest product, 65025, reaches 65280 before the shift and so still fits an unsigned
    // 16-bit lane.
    auto div255 = [one](__m128i v) { return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v, one), _mm_srli_epi16(v, 8)), 8); };
    for (; x + 4 <= width; x += 4, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
      // The two shuffles copy the fourth word of each pixel, its alpha, into all four of its
      // lanes. The low half of the product is enough, since two bytes multiply to at most 65025.
      lo = div255(_mm_mullo_epi16(lo, _mm_shufflehi_epi16(_mm_shufflelo_epi16(lo, 0xFF), 0xFF)));
      hi = div255(_mm_mullo_epi16(hi, _mm_shufflehi_epi16(_mm_shufflelo_epi16(hi, 0xFF), 0xFF)));
      // The multiplication also changed the alpha lane, to alpha squared over 255, so that byte is
      // masked out and taken from the original pixels.
      const __m128i r = _mm_or_si128(_mm_andnot_si128(alpha, _mm_packus_epi16(lo, hi)), _mm_and_si128(alpha, v));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), r);
    }
  }
  for (; x < width; ++x, p += 4) {
    const unsigned a = p[3];
    for (int i = 0; i < 3; ++i) p[i] = BYTE(p[i] * a / 255u);
  }
}

}  // namespace

QK_API HRESULT QkDibPremultiply(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, INT32 pixelSize) {
  // Byte pixels bypass AlEachSingle to get whole rows for the SSE2 loop, which is why the bounds
  // check and region set-up are repeated here. The byte callback passed further down is empty
  // because this branch has already returned.
  if (pixelSize == 4) {
    if (!bounds) return E_POINTER;
    DWORD width, height;
    BYTE* row;
    const HRESULT hr = QkDibPrepareSet(&width, &height, &row, bits, bounds, stride, rect, 4);
    if (FAILED(hr)) return hr;
    // The processor is asked once per call, not once per row.
    const bool sse2 = QkGetCPUSupport(QKCPU_SSE2) != 0;
    for (DWORD y = 0; y < height; ++y, row = AlAdvance(row, stride)) AlPremultiplyRow8(row, width, sse2);
    return S_OK;
  }
  return AlEachSingle(
      bits, bounds, stride, rect, pixelSize, [](BYTE*) {},
      [](float* p) {
        // The float product is not limited, so values above 1 survive premultiplication.
        for (int i = 0; i < 3; ++i) p[i] = p[i] * p[3];
      });
}

QK_API HRESULT QkDibPatchPreMultiplied(void* bits, const RECT* bounds, INT32 stride, const RECT* rect,
                                       INT32 pixelSize) {
  return AlLimitToAlpha(bits, bounds, stride, rect, pixelSize);
}

QK_API HRESULT QkDibDesaturate(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, INT32 pixelSize,
                               DWORD method) {
  // Method 0 takes the plain average of the three colour channels; any other value goes through
  // HSL and keeps the lightness instead.
  if (method == 0) {
    return AlEachSingle(
        bits, bounds, stride, rect, pixelSize,
        [](BYTE* p) {
          // The average is truncated and then capped by alpha, so the result stays valid as
          // premultiplied colour: (90, 60, 33) with alpha 50 averages 61 and is stored as 50.
          const BYTE g = BYTE(std::min((unsigned(p[0]) + p[1] + p[2]) / 3u, unsigned(p[3])));
          p[0] = p[1] = p[2] = g;
        },
        [](float* p) { p[0] = p[1] = p[2] = ((p[2] + p[1]) + p[0]) / 3.0f; });
  }
  return AlEachSingle(
      bits, bounds, stride, rect, pixelSize,
      [](BYTE* p) {
        QKRGBA c = {p[0], p[1], p[2], p[3]};
        QKHSL hsl;
        QKRGBA_To_QKHSL(&hsl, &c);
        // With no saturation the conversion back yields a grey with the pixel's own lightness.
        hsl.saturation = 0.0;
        QKHSL_To_QKRGBA(&c, &hsl);
        // The alpha keeps its own value: the byte round trip would lose a level on some alphas.
        p[0] = std::min(c.b, p[3]);
        // Capping by the untouched alpha keeps the colour within premultiplied range whatever the
        // round trip returns.
        p[1] = std::min(c.g, p[3]);
        p[2] = std::min(c.r, p[3]);
      },
      [](float* p) {
        QKRGBAFLOAT c = {p[0], p[1], p[2], p[3]};
        QKHSL hsl;
        QKRGBAFLOAT_To_QKHSL(&hsl, &c);
        hsl.saturation = 0.0;
        QKHSL_To_QKRGBAFLOAT(&c, &hsl);
        // Alpha is not written back here either, and the float colours are stored without a cap.
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
      });
}

// Moves each colour channel towards a fixed colour by the share in colour[3]; the pixel's alpha is
// neither used nor changed. The colour's first three values must be in the pixel's own channel
// order, since they are matched by index.
QK_API HRESULT QkDibBlendWithColor(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, INT32 pixelSize,
                                   const double* colour) {
  if (!bounds || !colour) return E_POINTER;
  if (pixelSize == 4) {
    const int c[3] = {AlUnitByte(colour[0]), AlUnitByte(colour[1]), AlUnitByte(colour[2])};
    // Widening lets a share of 1.0 replace the colour exactly instead of stopping just short of
    // it.
    const int a = AlWiden(AlUnitByte(colour[3]));
    return AlEachSingle(
        bits, bounds, stride, rect, pixelSize,
        [&](BYTE* p) {
          // With a pixel value of 100, a colour of 200 and a share of 0.5 (weight 127), the step
          // is 100 * 127 / 256 = 49, giving 149. The result lies between the two bytes, so no
          // clamp is needed.
          for (int i = 0; i < 3; ++i) p[i] = BYTE(p[i] + AlStep(c[i], p[i], a));
        },
        [](float*) {});
  }
  // Limiting colour and share to 0..1 keeps the float blend from overshooting its target.
  const float c[3] = {AlClampUnit(colour[0]), AlClampUnit(colour[1]), AlClampUnit(colour[2])};
  const float a = AlClampUnit(colour[3]);
  return AlEachSingle(
      bits, bounds, stride, rect, pixelSize, [](BYTE*) {},
      [&](float* p) {
        for (int i = 0; i < 3; ++i) p[i] = p[i] + (c[i] - p[i]) * a;
      });
}

// Removes the matte colour that was mixed into a pixel according to its transparency, leaving
// premultiplied colour. The matte's share is matte * (1 - alpha), and that is what gets
// subtracted.
QK_API HRESULT QkDibPrepAlphaImage(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, DWORD /*flag*/,
                                   const float* matte, INT32 pixelSize, double firstGamma, double secondGamma) {
  if (!bounds) return E_POINTER;
  // A black matte adds nothing to the colour, so there is nothing to subtract and limiting to
  // alpha is enough. The negated comparison sends a NaN sum the same way.
  if (!matte || !((matte[0] + matte[1]) + matte[2] > 0.0f))
    return AlLimitToAlpha(bits, bounds, stride, rect, pixelSize);

  if (pixelSize == 4) {
    int c[3];
    for (int i = 0; i < 3; ++i) {
      // The matte is brought to byte range once, with NaN and negative values becoming 0.
      const float t = matte[i] * 255.0f;
      c[i] = !(t > 0.0f) ? 0 : (t >= 255.0f ? 255 : int(t));
    }
    return AlEachSingle(
        bits, bounds, stride, rect, pixelSize,
        [&](BYTE* p) {
          const int a = p[3], wa = AlWiden(a);
          // With alpha 128, matte 200 and value 180, this is 100 - 200 + 180 = 80. At alpha 255
          // the widened weight cancels the matte term and the value stays as it is; at alpha 0 the
          // clamp forces the colour to 0.
          for (int i = 0; i < 3; ++i) p[i] = BYTE(std::clamp(((wa * c[i]) >> 8) - c[i] + p[i], 0, a));
        },
        [](float*) {});
  }
  // Sizes other than 4 and 16 succeed without touching the pixels; AlEachSingle would otherwise
  // treat them as 16-byte pixels.
  if (pixelSize != 16) return S_OK;

  const float e[3] = {matte[0], matte[1], matte[2]};
  QkGammaCurve f, g;
  QkGammaCurve_ConstructDefault(&f);
  QkGammaCurve_ConstructDefault(&g);
  HRESULT hr;
  // A zero result selects the direct formula on the stored values, without any curve evaluation.
  if (!QkGammaCurve_InitFromGammas(&f, secondGamma, firstGamma)) {
    hr = AlEachSingle(bits, bounds, stride, rect, pixelSize, [](BYTE*) {}, [&](float* p) {
      for (int i = 0; i < 3; ++i) p[i] = (p[i] - e[i]) + p[3] * e[i];
    });
  } else {
    // Without memory for a table a curve evaluates exactly: the same values within the table's
    // interpolation error.
    QkGammaCurve_BuildFloatTable(&f, 2048);
    // Built with the two gammas in the opposite order from f. Pixel and alpha go through f, the
    // matte is removed there, and g takes the result back.
    QkGammaCurve_InitFromGammas(&g, firstGamma, secondGamma);
    QkGammaCurve_BuildFloatTable(&g, 2048);
    hr = AlEachSingle(bits, bounds, stride, rect, pixelSize, [](BYTE*) {}, [&](float* p) {
      const float a = p[3];
      // A fully transparent pixel is all matte, so its colour is zero. Opaque pixels match neither
      // branch and stay exact, avoiding the small table error of a trip through both curves.
      if (a <= 0.0f) {
        p[0] = p[1] = p[2] = 0.0f;
      } else if (!(a >= 1.0f)) {
        // Evaluated once per pixel because the three channels share it.
        const float fa = QkGammaCurve_EvalFast(&f, a);
        for (int i = 0; i < 3; ++i)
          p[i] = QkGammaCurve_EvalFast(&g, QkGammaCurve_EvalFast(&f, p[i]) - e[i] + e[i] * fa);
      }
    });
  }
  // Both paths meet here so that the curves are released whether or not tables were built and
  // whatever the walk returned.
  QkGammaCurve_FreeTables(&f);
  QkGammaCurve_FreeTables(&g);
  return hr;
}

// Selects how an image's alpha is prepared: modes -1 and 0 make it opaque, 1 premultiplies, and 2
// and 3 remove a matte.
QK_API HRESULT QkDibPrepAlpha(void* bits, DWORD width, DWORD height, INT32 stride, const RECT* rect, INT32 mode,
                              const float* matte, INT32 pixelSize, double firstGamma, double secondGamma) {
  // Unknown modes are turned away before any pixel is changed, so the default case below stands
  // for modes 2 and 3 alone.
  if (mode < -1 || mode > 3) return E_NOTIMPL;
  // The sizes are unsigned but a RECT is signed, so larger values are capped to keep them from
  // turning negative.
  const RECT bounds = {0, 0, LONG(std::min<DWORD>(width, 0x7FFFFFFF)), LONG(std::min<DWORD>(height, 0x7FFFFFFF))};
  switch (mode) {
    case -1:
    case 0:
      QkDibChannelSet(bits, &bounds, stride, rect, pixelSize, QKDIBCHANNEL_ALPHA, 1.0);
      break;
    case 1:
      QkDibPremultiply(bits, &bounds, stride, rect, pixelSize);
      break;
    default:
      QkDibPrepAlphaImage(bits, &bounds, stride, rect, mode == 3 ? 1 : 0, matte, pixelSize, firstGamma,
                          secondGamma);
      break;
  }
  return S_OK;
}

// Lays the source over the destination by source alpha. Without a matte the source colour is taken
// as not multiplied by alpha; with one it is taken as already mixed with the matte, whose share is
// exchanged for the destination's.
QK_API HRESULT QkDibOver(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                         const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                         INT32 pixelSize, const double* matte) {
  if (!matte) {
    return AlEachPair(
        dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds, srcStride, srcRect, pixelSize,
        [](BYTE* d, const BYTE* s) {
          const int w = AlWiden(s[3]);
          // All four channels move towards the source, alpha included. Source alpha 255 copies the
          // source exactly and 0 leaves the destination unchanged.
          for (int i = 0; i < 4; ++i) d[i] = BYTE(d[i] + AlStep(s[i], d[i], w));
        },
        [](float* d, const float* s) {
          const float sa = s[3];
          for (int i = 0; i < 4; ++i) d[i] = (s[i] - d[i]) * sa + d[i];
        });
  }
  const int c8[3] = {AlUnitByte(matte[0]), AlUnitByte(matte[1]), AlUnitByte(matte[2])};
  const float cf[3] = {float(matte[0]), float(matte[1]), float(matte[2])};
  return AlEachPair(
      dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds, srcStride, srcRect, pixelSize,
      [&](BYTE* d, const BYTE* s) {
        const int w = AlWiden(s[3]);
        // Works out to s - matte * (1 - a) + d * (1 - a). With s = 150, matte 100, alpha 128 and d
        // = 200 it is 200 + 150 - 100 - 50 = 200. A source that does not fit the matte can leave
        // the byte range, hence the clamp. The destination's alpha is kept.
        for (int i = 0; i < 3; ++i) d[i] = AlClampByte(d[i] + s[i] - c8[i] + AlStep(c8[i], d[i], w));
      },
      [&](float* d, const float* s) {
        const float sa = s[3];
        for (int i = 0; i < 3; ++i) d[i] = std::clamp(d[i] + s[i] - cf[i] + (cf[i] - d[i]) * sa, 0.0f, 1.0f);
      });
}

// The reverse of QkDibOver without a matte: the destination's own alpha decides how much of it
// stays, and the source fills in the rest.
QK_API HRESULT QkDibUnder(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                          const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                          INT32 pixelSize) {
  return AlEachPair(
      dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds, srcStride, srcRect, pixelSize,
      [](BYTE* d, const BYTE* s) {
        const int w = AlWiden(d[3]);
        // With destination alpha 64, d = 80 and s = 200, the step is -120 * 64 / 256 = -30, giving
        // 170. An opaque destination stays exactly as it was, and a fully transparent one becomes
        // the source, alpha included.
        for (int i = 0; i < 4; ++i) d[i] = BYTE(s[i] + AlStep(d[i], s[i], w));
      },
      [](float* d, const float* s) {
        const float da = d[3];
        for (int i = 0; i < 4; ++i) d[i] = (d[i] - s[i]) * da + s[i];
      });
}

QK_API HRESULT QkDibAbsoluteAlphaValueBlend(void* dstBits, const RECT* dstBounds, INT32 dstStride,
                                            const RECT* dstRect, const void* srcBits, const RECT* srcBounds,
                                            INT32 srcStride, const RECT* srcRect, INT32 pixelSize, double amount) {
  const float m = float(amount);
  // One weight serves the whole region, whatever the source alpha. It is rounded, so 0.5 gives
  // 128. The amount belongs in 0..1: the byte weight wraps beyond that, 2.0 becoming 510 and then
  // 254, while the float path uses the amount as given.
  const int w = AlWiden(AlLowByte(std::floor(double(m * 255.0f) + 0.5)));
  return AlEachPair(
      dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds, srcStride, srcRect, pixelSize,
      [w](BYTE* d, const BYTE* s) {
        for (int i = 0; i < 4; ++i) d[i] = BYTE(d[i] + AlStep(s[i], d[i], w));
      },
      [m](float* d, const float* s) {
        for (int i = 0; i < 4; ++i) d[i] = (s[i] - d[i]) * m + d[i];
      });
}

QK_API HRESULT QkDibRelativeAlphaValueBlend(void* dstBits, const RECT* dstBounds, INT32 dstStride,
                                            const RECT* dstRect, const void* srcBits, const RECT* srcBounds,
                                            INT32 srcStride, const RECT* srcRect, INT32 pixelSize, double amount) {
  // Truncated, unlike the rounded weight of QkDibAbsoluteAlphaValueBlend, so 0.5 gives 127 here.
  const int w = AlWiden(AlLowByte(std::trunc(amount * 255.0)));
  const float m = float(amount);
  return AlEachPair(
      dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds, srcStride, srcRect, pixelSize,
      [w](BYTE* d, const BYTE* s) {
        // Scales the amount by the pixel's source alpha. Weight 127 with alpha 128 gives 16256 >>
        // 8 = 63; both at full give 256 * 256 >> 8 = 256, which still reaches the source exactly.
        const int k = (AlWiden(s[3]) * w) >> 8;
        for (int i = 0; i < 4; ++i) d[i] = BYTE(d[i] + AlStep(s[i], d[i], k));
      },
      [m](float* d, const float* s) {
        const float k = m * s[3];
        for (int i = 0; i < 4; ++i) d[i] = d[i] + (s[i] - d[i]) * k;
      });
}

// Adds the two operands under independent weights that need not sum to 1, so the result may
// brighten or darken the image. Alpha is weighted like the colours.
QK_API HRESULT QkDibWeightedCrossFade(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                      double dstWeight, const void* srcBits, const RECT* srcBounds,
                                      INT32 srcStride, const RECT* srcRect, double srcWeight, INT32 pixelSize) {
  // Weights beyond -4..4 (and NaN, taken as 0) could not be held in 1/16384 without overflow.
  auto fixed = [](double w) {
    // Weights become fixed point with 14 fraction bits, so 1.0 is 16384 and the limit of 65536
    // stands for 4.0. The final t == t test is false for NaN alone.
    const double t = std::trunc(w * 16384.0);
    return t >= 65536.0 ? 65536 : (t <= -65536.0 ? -65536 : (t == t ? int(t) : 0));
  };
  const int wd = fixed(dstWeight), ws = fixed(srcWeight);
  const float p = float(dstWeight), q = float(srcWeight);
  return AlEachPair(
      dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds, srcStride, srcRect, pixelSize,
      [wd, ws](BYTE* d, const BYTE* s) {
        // Adding 8192, half a unit, rounds to nearest: equal weights of 0.5 on 100 and 101 give
        // 101. Weights above 1 in total or below 0 can take the sum out of byte range, so it is
        // clamped after the shift.
        for (int i = 0; i < 4; ++i) d[i] = AlClampByte((d[i] * wd + s[i] * ws + 8192) >> 14);
      },
      [p, q](float* d, const float* s) {
        for (int i = 0; i < 4; ++i) d[i] = std::min(1.0f, q * s[i] + p * d[i]);
      });
}
