// Rotation and perspective rotation: operand set-up, the two position walkers, the exchange row
// loop with background and soft edges, and the cubic 32-bit sampler.
#include "image/filters/qkdibrotate.h"

#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/qkcpu.h"
#include "base/qkmemory.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/bitmap/qkquantize.h"
#include "image/core/exchange/qkxchg.h"

namespace {

constexpr double kRtUnit = 6.103515625e-5;  // 2^-14

// Sums and products of the fixed-point walk wrap at 32 bits, as the walk's registers do.
inline INT32 RtWrap(int64_t v) { return INT32(uint32_t(uint64_t(v))); }

// trunc(v) for a value meant to fit 32 bits; out of range it is held at the nearest end, NaN is 0.
inline INT32 RtTrunc(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT_MAX;
  if (v <= -2147483648.0) return INT_MIN;
  return INT32(v);
}

// One operand after set-up: its clipped rectangle, the address of that rectangle's bottom image
// row and the step to the row above it in the picture.
struct RtOperand {
  BITMAPINFOHEADER* header = nullptr;
  int type = 0;
  int bpp = 0;
  RECT rect{};
  INT32 w = 0, h = 0;
  BYTE* bottomRow = nullptr;
  INT32 up = 0;
  const RGBQUAD* colours = nullptr;

  BYTE* Row(int64_t r) const { return bottomRow + r * up; }
  // Pixel ui of the rectangle on a row: byte address and bit offset.
  BYTE* Pixel(BYTE* row, int64_t ui, DWORD* bit) const {
    const int64_t b = (int64_t(rect.left) + ui) * bpp;
    *bit = DWORD(b % 8);
    return row + b / 8;
  }
};

// E_NOTIMPL for a type outside 16..33, S_FALSE for an empty clipped rectangle, else S_OK.
HRESULT RtOpen(RtOperand* o, BITMAPINFOHEADER* header, const void* bits, const RECT* rect, INT32 stride) {
  o->header = header;
  o->type = QkGetPixelType(header);
  if (!qk::IsBitmapPixelType(o->type)) return E_NOTIMPL;
  o->bpp = QkGetPixelBitsPerChannel(o->type, nullptr);
  BYTE* b = QkDibBitsOrPacked(header, bits);
  if (!stride) stride = INT32(qk::DibStride(header->biBitCount, header->biWidth));
  const RECT whole = {0, 0, header->biWidth, LONG(qk::DibRows(header))};
  const RECT r = rect ? *rect : whole;
  o->rect = {std::max(r.left, whole.left), std::max(r.top, whole.top), std::min(r.right, whole.right),
             std::min(r.bottom, whole.bottom)};
  const int64_t w = int64_t(o->rect.right) - o->rect.left, h = int64_t(o->rect.bottom) - o->rect.top;
  if (w < 1 || h < 1) return S_FALSE;
  o->w = INT32(w);
  o->h = INT32(h);
  o->bottomRow = qk::DibRow(header, b, stride, o->rect.bottom - 1);
  o->up = header->biHeight < 0 ? -stride : stride;
  o->colours = header->biClrUsed ? reinterpret_cast<const RGBQUAD*>(reinterpret_cast<BYTE*>(header) + header->biSize)
                                 : nullptr;
  return S_OK;
}

// The common set-up of both operations. On S_OK with *ready the operands are open and, for a
// palette destination, *quantizer holds its inverse colour map (the caller frees it).
HRESULT RtSetUp(RtOperand* dst, RtOperand* src, BYTE** quantizer, bool* ready, BITMAPINFOHEADER* dstHeader,
                void* dstBits, const RECT* dstRect, INT32 dstStride, BITMAPINFOHEADER* srcHeader, const void* srcBits,
                const RECT* srcRect, INT32 srcStride) {
  *ready = false;
  *quantizer = nullptr;
  HRESULT hr = RtOpen(src, srcHeader, srcBits, srcRect, srcStride);
  if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
  hr = RtOpen(dst, dstHeader, dstBits, dstRect, dstStride);
  if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
  if (dst->type == QKPT_PAL4 || dst->type == QKPT_PAL8) {
    hr = QkDibCreateColorQuantizer(quantizer, dstHeader);
    if (hr != S_OK) {
      *quantizer = nullptr;
      return hr;
    }
  }
  *ready = true;
  return S_OK;
}

struct RtQuantizer {
  BYTE* map = nullptr;
  ~RtQuantizer() {
    if (map) qk::GlobalFreeLocked(map);
  }
};

// A source position: the integer pixel and the 14-bit fractions.
struct RtPos {
  INT32 ui, vi, fx, fy;
};

// The affine walk of QkDibRotate.
struct RtAffineWalk {
  INT32 U0, V0, a, b, e, d;
  uint32_t u = 0, v = 0;
  void Row(INT32 y) {
    u = uint32_t(RtWrap(int64_t(U0) + int64_t(b) * y));
    v = uint32_t(RtWrap(int64_t(V0) + int64_t(d) * y));
  }
  // False when the position lies before the source (negative coordinates).
  bool Next(RtPos* p) {
    const INT32 su = INT32(u), sv = INT32(v);
    u += uint32_t(a);
    v += uint32_t(e);
    if (su < 0 || sv < 0) return false;
    *p = {su >> 14, sv >> 14, su & 16383, sv & 16383};
    return true;
  }
};

// The perspective walk of QkDibPerspRotate.
struct RtPerspWalk {
  INT32 U0, V0, a, b, e, d, Kx, Ky, Px, Py, Sx;
  INT32 Nx = 0, Ny = 0, Ax = 0, Ay = 0, D = 0;
  void Row(INT32 y) {
    Nx = RtWrap(int64_t(U0) - 16384 * int64_t(Px) + 8192 + int64_t(b) * y);
    Ny = RtWrap(int64_t(V0) - 16384 * int64_t(Py) + 8192 + int64_t(d) * y);
    Ax = RtWrap(int64_t(U0) + 8192 + int64_t(b) * y);
    Ay = RtWrap(int64_t(V0) + 8192 + int64_t(d) * y);
    D = RtWrap(16384 + int64_t(Ky) * (int64_t(Py) - y - 1) - int64_t(Kx) * Px);
  }
  // The divide rounds toward minus infinity, as the fractions from the affine position do: a
  // division toward zero would put every position before the perspective centre one pixel late
  // and tear the picture there.
  static int64_t FloorDiv(int64_t n, int64_t d) {
    const int64_t q = n / d;
    return (n % d != 0 && ((n < 0) != (d < 0))) ? q - 1 : q;
  }
  bool Next(RtPos* p) {
    if (D == 0) D = 1;
    *p = {RtWrap(int64_t(Px) + FloorDiv(Nx, D)), RtWrap(int64_t(Py) + FloorDiv(Ny, D)), Ax & 16383, Ay & 16383};
    Nx = RtWrap(int64_t(Nx) + a);
    Ax = RtWrap(int64_t(Ax) + a);
    Ny = RtWrap(int64_t(Ny) + e);
    Ay = RtWrap(int64_t(Ay) + e);
    D = RtWrap(int64_t(D) + Sx);
    return true;
  }
};

// The background pixel in the record's kind: words (x 65535) for the 16-bit kind, bytes (x 255)
// for the 8-bit kind, the floats themselves for the float kind; memory order blue, green, red,
// alpha. Scaled values are truncated and held to the channel's range.
tQKXCHGPIXELS RtBackground(const tQKDIBXCHGPARAMS& x, const float* rgba) {
  tQKXCHGPIXELS px;
  std::memset(&px, 0, sizeof px);
  const float bgra[4] = {rgba[2], rgba[1], rgba[0], rgba[3]};
  const auto scaled = [](float v, float max) {
    const float s = v * max;
    return !(s > 0.0f) ? 0u : (s >= max ? unsigned(max) : unsigned(s));
  };
  if (x.nPixelKind == QKXCHG_KIND_FLOAT) {
    px.pf[0] = {bgra[0], bgra[1], bgra[2], bgra[3]};
  } else if (x.dwFlags & QKXCHG_FORCE16) {
    px.p16[0] = {WORD(scaled(bgra[0], 65535.0f)), WORD(scaled(bgra[1], 65535.0f)), WORD(scaled(bgra[2], 65535.0f)),
                 WORD(scaled(bgra[3], 65535.0f))};
  } else {
    px.p8[0] = {BYTE(scaled(bgra[0], 255.0f)), BYTE(scaled(bgra[1], 255.0f)), BYTE(scaled(bgra[2], 255.0f)),
                BYTE(scaled(bgra[3], 255.0f)), {}};
  }
  return px;
}

// The exchange row loop shared by both operations.
template <class Walk>
void RtExchange(const RtOperand& dst, const RtOperand& src, const BYTE* quantizer, DWORD flags, const float* background,
                bool softSwitch, double SX, Walk walk) {
  // Soft edges: the effective width, the weight step, and the reverse record that reads the
  // destination and cross-fades.
  int64_t Ep = 0;
  const DWORD E = (flags >> 16) & 255;
  if (softSwitch) {
    const int64_t ratio = (int64_t(dst.w) + dst.h) * E / (int64_t(src.w) + src.h);
    const double v = std::trunc(double(ratio) / SX);
    Ep = v >= 1e15 ? int64_t(1e15) : int64_t(v);
  }
  bool soft = softSwitch && Ep > 0;
  tQKDIBXCHGPARAMS main, rev;
  QkXCHGParams_Init(&main);
  QkXCHGParams_Init(&rev);
  DWORD mainFlags = flags;
  if (soft) {
    tQKDIBXCHGFILTER fade{};
    fade.nBlend = 3;
    // Without a cross-fade for the pair the edges stay hard.
    soft = QkXCHGGetFunctionPointers(DWORD(src.type), DWORD(dst.type), flags, &rev, &fade, 0.0, 0.0) == S_OK &&
           rev.pfnBlend && rev.pfnRead;
  }
  if (soft) {
    qk::xchg::SetSourceColors(&rev, dst.colours, dst.header);
    rev.pDstColors = src.colours;
    rev.nNextRow = dst.up;
    // The cross-fade works in the reverse record's kind; the main record must hand it pixels of
    // that kind (a float pair blends in 16 bits).
    if (rev.nPixelKind == QKXCHG_KIND_16BIT) mainFlags |= QKXCHG_FORCE16;
  }
  QkXCHGGetFunctionPointers(DWORD(dst.type), DWORD(src.type), mainFlags, &main, nullptr, 0.0, 0.0);
  qk::xchg::SetSourceColors(&main, src.colours, src.header);
  main.pDstColors = dst.colours;
  main.pInverseColors = quantizer;
  main.nNextRow = src.up;
  const tQKXCHGPIXELS bg = RtBackground(main, background);
  const int64_t q = soft ? 65535 / Ep : 0;
  const DWORD left = flags & QKDIBROTATE_SOFT_LEFT, right = flags & QKDIBROTATE_SOFT_RIGHT;
  const DWORD bottom = flags & QKDIBROTATE_SOFT_BOTTOM, top = flags & QKDIBROTATE_SOFT_TOP;

  for (INT32 y = 0; y < dst.h; ++y) {
    walk.Row(y);
    main.pDst = dst.Pixel(dst.Row(y), 0, &main.nDstBit);
    for (INT32 x = 0; x < dst.w; ++x) {
      RtPos p;
      const bool inside = walk.Next(&p) && p.ui >= 0 && p.ui < src.w && p.vi >= 0 && p.vi < src.h;
      if (!inside) {
        if (softSwitch) {
          const DWORD total = main.nDstBit + DWORD(dst.bpp);
          main.pDst += total / 8;
          main.nDstBit = total % 8;
        } else {
          main.aPixel = bg;
          main.pfnWrite(&main);
        }
        continue;
      }
      main.pSrc = src.Pixel(src.Row(p.vi), p.ui, &main.nSrcBit);
      if (p.ui < src.w - 1 && p.vi < src.h - 1) {
        main.nFracX = DWORD(p.fx);
        main.nFracY = DWORD(p.fy);
        main.pfnReadSample(&main);
      } else {
        main.pfnRead(&main);
      }
      if (soft) {
        int64_t t = 0;
        if (left && p.ui < Ep) t = std::max(t, Ep - p.ui);
        if (bottom && p.vi < Ep) t = std::max(t, Ep - p.vi);
        if (right && p.ui > src.w - Ep) t = std::max(t, p.ui - src.w + Ep);
        if (top && p.vi > src.h - Ep) t = std::max(t, p.vi - src.h + Ep);
        if (t > 0) {
          rev.pSrc = main.pDst;
          rev.nSrcBit = main.nDstBit;
          rev.pfnRead(&rev);
          std::memcpy(&main.aPixel.p16[1], &rev.aPixel.p16[0], sizeof(tQKPIXEL64));
          const int64_t amount = q * t;
          main.blend.weight16 = WORD(amount & 0xFFFF);
          main.blend.weight8 = BYTE(amount / 256);
          rev.pfnBlend(&main);
        }
      }
      main.pfnWrite(&main);
    }
  }
  QkXCHGParams_Cleanup(&rev);
  QkXCHGParams_Cleanup(&main);
}

// ---- cubic 32-bit sampler ----

// Rows of the cubic Lagrange basis for the taps at offsets -1, 0, 1, 2: power 0 to 3.
constexpr double kRtLagrange[4][4] = {
    {0, 1, 0, 0}, {-1.0 / 3, -0.5, 1, -1.0 / 6}, {0.5, -1, 0.5, 0}, {-1.0 / 6, 0.5, -0.5, 1.0 / 6}};

// The weights T(i, j, m, n) = trunc(512 L(i, m) L(j, n)), m and n indexing the taps -1 .. 2; T(1, 0)
// at offset (1, 0) and T(0, 1) at offset (0, 1) are 511. Coefficient a(i, j) = (sum T p 512) >> 9 is
// the plain sum of T p: the products of 512 are exact and nothing overflows 32 bits. The sums are
// unrolled at compile time over the weights that are not zero, in pairs of horizontally
// neighbouring taps (m = 0, 1 and m = 2, 3) on a block row n.
constexpr INT32 RtWeight(int i, int j, int m, int n) {
  if (i == 1 && j == 0 && m == 2 && n == 1) return 511;
  if (i == 0 && j == 1 && m == 1 && n == 2) return 511;
  return INT32(512.0 * kRtLagrange[i][m] * kRtLagrange[j][n]);
}

// Plain: one channel's coefficient from the block's bytes (rows[n] at the block's first pixel).
template <int IJ, int K>
inline INT32 RtTerm(const BYTE* const rows[4], int ch) {
  constexpr int n = K / 2, m = 2 * (K % 2);
  constexpr INT32 w0 = RtWeight(IJ / 4, IJ % 4, m, n), w1 = RtWeight(IJ / 4, IJ % 4, m + 1, n);
  if constexpr (w0 == 0 && w1 == 0) {
    return 0;
  } else {
    const BYTE* p = rows[n] + 4 * m + ch;
    return w0 * INT32(p[0]) + w1 * INT32(p[4]);
  }
}
template <int IJ, int... K>
inline INT32 RtCoefficient(const BYTE* const rows[4], int ch, std::integer_sequence<int, K...>) {
  return (RtTerm<IJ, K>(rows, ch) + ...);
}
template <int... IJ>
inline void RtCoefficients(INT32 a[4][16], const BYTE* const rows[4], std::integer_sequence<int, IJ...>) {
  for (int ch = 0; ch < 4; ++ch) ((a[ch][IJ] = RtCoefficient<IJ>(rows, ch, std::make_integer_sequence<int, 8>())), ...);
}

// SSE2: a block row's neighbouring pixels interleaved per channel as 16-bit words, multiplied by a
// weight pair and summed in one step for the four channels.
template <int IJ, int K>
inline __m128i RtTermSse2(const __m128i px[4][2], __m128i sum) {
  constexpr int n = K / 2, m = 2 * (K % 2);
  constexpr INT32 w0 = RtWeight(IJ / 4, IJ % 4, m, n), w1 = RtWeight(IJ / 4, IJ % 4, m + 1, n);
  if constexpr (w0 == 0 && w1 == 0) {
    return sum;
  } else {
    const __m128i w = _mm_set_epi16(short(w1), short(w0), short(w1), short(w0), short(w1), short(w0), short(w1),
                                    short(w0));
    return _mm_add_epi32(sum, _mm_madd_epi16(px[n][K % 2], w));
  }
}
template <int IJ, int... K>
inline __m128i RtCoefficientSse2(const __m128i px[4][2], std::integer_sequence<int, K...>) {
  __m128i sum = _mm_setzero_si128();
  ((sum = RtTermSse2<IJ, K>(px, sum)), ...);
  return sum;
}
template <int... IJ>
inline void RtCoefficientsSse2(__m128i a[16], const BYTE* const rows[4], std::integer_sequence<int, IJ...>) {
  const __m128i zero = _mm_setzero_si128();
  __m128i px[4][2];
  for (int n = 0; n < 4; ++n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[n]));
    px[n][0] = _mm_unpacklo_epi8(_mm_unpacklo_epi8(v, _mm_srli_si128(v, 4)), zero);
    px[n][1] = _mm_unpacklo_epi8(_mm_unpacklo_epi8(_mm_srli_si128(v, 8), _mm_srli_si128(v, 12)), zero);
  }
  ((a[IJ] = RtCoefficientSse2<IJ>(px, std::make_integer_sequence<int, 8>())), ...);
}

// (v * f) >> 9 in each 32-bit lane, f (0..511) in every lane: the low halves of the unsigned
// 64-bit products are the signed products, which fit 32 bits.
inline __m128i RtMulShiftSse2(__m128i v, __m128i f) {
  const __m128i even = _mm_mul_epu32(v, f), odd = _mm_mul_epu32(_mm_srli_epi64(v, 32), f);
  const __m128i lo = _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                                        _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
  return _mm_srai_epi32(lo, 9);
}

// RtCubicEval for the four channels at once; the result's bytes, clamped by the packs.
inline DWORD RtCubicEvalSse2(const __m128i a[16], INT32 fx, INT32 fy) {
  const __m128i vx = _mm_set1_epi32(fx), vy = _mm_set1_epi32(fy);
  __m128i Q[4];
  for (int i = 0; i < 4; ++i) {
    const __m128i* r = a + 4 * i;
    __m128i q = _mm_add_epi32(RtMulShiftSse2(r[3], vy), r[2]);
    q = _mm_add_epi32(RtMulShiftSse2(q, vy), r[1]);
    Q[i] = RtMulShiftSse2(q, vy);
  }
  const __m128i t3 = _mm_add_epi32(RtMulShiftSse2(_mm_add_epi32(Q[3], a[12]), vx), a[8]);
  const __m128i t2 = _mm_add_epi32(RtMulShiftSse2(_mm_add_epi32(Q[2], t3), vx), a[4]);
  const __m128i t1 = _mm_add_epi32(RtMulShiftSse2(_mm_add_epi32(Q[1], t2), vx), a[0]);
  const __m128i v = _mm_srai_epi32(_mm_add_epi32(Q[0], t1), 9);
  const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(v, v), _mm_setzero_si128());
  return DWORD(_mm_cvtsi128_si32(bytes));
}

// The polynomial of the 16 coefficients at fractions fx, fy (1/512), in Horner's order with every
// product shifted right by 9, clamped to a byte.
inline BYTE RtCubicEval(const INT32 a[16], INT32 fx, INT32 fy) {
  INT32 Q[4];
  for (int i = 0; i < 4; ++i) {
    const INT32* r = a + 4 * i;
    Q[i] = ((((((r[3] * fy) >> 9) + r[2]) * fy >> 9) + r[1]) * fy) >> 9;
  }
  const INT32 t3 = (((Q[3] + a[12]) * fx) >> 9) + a[8];
  const INT32 t2 = (((Q[2] + t3) * fx) >> 9) + a[4];
  const INT32 t1 = (((Q[1] + t2) * fx) >> 9) + a[0];
  return BYTE(std::clamp((Q[0] + t1) >> 9, 0, 255));
}

// One destination pixel of the cubic path at the source position (xs, ys) in pixels.
template <bool kSse2>
void RtCubicSample(BYTE* out, const RtOperand& src, double xs, double ys) {
  const INT32 X = RtTrunc(xs * 512.0), Y = RtTrunc(ys * 512.0);
  const INT32 xi = X >> 9, yi = Y >> 9, fx = X & 511, fy = Y & 511;
  if (xi >= 1 && xi <= src.w - 3 && yi >= 1 && yi <= src.h - 3) {
    const BYTE* rows[4];
    for (int n = 0; n < 4; ++n) rows[n] = src.Row(int64_t(yi) - 1 + n) + (int64_t(src.rect.left) + xi - 1) * 4;
    if constexpr (kSse2) {
      __m128i a[16];
      RtCoefficientsSse2(a, rows, std::make_integer_sequence<int, 16>());
      const DWORD v = RtCubicEvalSse2(a, fx, fy);
      std::memcpy(out, &v, 4);
    } else {
      INT32 a[4][16];
      RtCoefficients(a, rows, std::make_integer_sequence<int, 16>());
      for (int ch = 0; ch < 4; ++ch) out[ch] = RtCubicEval(a[ch], fx, fy);
    }
    return;
  }
  if (xi >= 0 && xi < src.w && yi >= 0 && yi < src.h)
    std::memcpy(out, src.Row(yi) + (int64_t(src.rect.left) + xi) * 4, 4);
  else
    std::memset(out, 0, 4);
}

template <bool kSse2>
void RtCubic(const RtOperand& dst, const RtOperand& src, const RtAffineWalk& w) {
  const double ax = double(w.a) * kRtUnit, ey = double(w.e) * kRtUnit;
  for (INT32 y = 0; y < dst.h; ++y) {
    double xs = double(RtWrap(int64_t(w.U0) + int64_t(w.b) * y)) * kRtUnit;
    double ys = double(RtWrap(int64_t(w.V0) + int64_t(w.d) * y)) * kRtUnit;
    BYTE* out = dst.Row(y) + int64_t(dst.rect.left) * 4;
    for (INT32 x = 0; x < dst.w; ++x, out += 4) {
      RtCubicSample<kSse2>(out, src, xs, ys);
      xs += ax;
      ys += ey;
    }
  }
}

}  // namespace

QK_API HRESULT QkDibRotate(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect, INT32 dstStride,
                           BITMAPINFOHEADER* srcHeader, const void* srcBits, const RECT* srcRect, INT32 srcStride,
                           const tQKDIBROTATEPARAMS* params, DWORD flags) {
  if (!dstHeader || !srcHeader || !params) return E_POINTER;
  RtOperand dst, src;
  RtQuantizer quantizer;
  bool ready = false;
  const HRESULT hr = RtSetUp(&dst, &src, &quantizer.map, &ready, dstHeader, dstBits, dstRect, dstStride, srcHeader,
                             srcBits, srcRect, srcStride);
  if (!ready) return hr;

  const float sxf = params->scaleX / params->pixelAspect;
  const double SX = sxf > 0.001f ? double(sxf) : 0.001;
  const double SY = params->scaleY > 0.001f ? double(params->scaleY) : 0.001;
  const double A = params->rotationAspect;
  const double c = std::cos(double(params->angle)), s = std::sin(double(params->angle));
  RtAffineWalk walk{};
  walk.a = RtTrunc(16384.0 * c / SX);
  walk.b = RtTrunc(16384.0 * s / SX / A);
  walk.e = RtTrunc(-(16384.0 * s / SY) * A);
  walk.d = RtTrunc(16384.0 * c / SY);
  const int64_t dcx = params->dstCenterX, dcy = params->dstCenterY;
  if (!params->subPixelCenters) {
    walk.U0 = RtWrap(16384 * int64_t(params->srcCenterX) - walk.a * dcx - walk.b * dcy);
    walk.V0 = RtWrap(16384 * int64_t(params->srcCenterY) - walk.e * dcx - walk.d * dcy);
  } else {
    walk.U0 = RtWrap(int64_t(params->srcCenterX) - walk.a * dcx / 16384 - walk.b * dcy / 16384);
    walk.V0 = RtWrap(int64_t(params->srcCenterY) - walk.e * dcx / 16384 - walk.d * dcy / 16384);
  }

  if ((flags & QKDIBROTATE_CUBIC) && src.bpp == 32 && dst.bpp == 32) {
    if ((QkGetCPUSupport(0xFFF) & (QKCPU_SSE | QKCPU_SSE2)) == (QKCPU_SSE | QKCPU_SSE2))
      RtCubic<true>(dst, src, walk);
    else
      RtCubic<false>(dst, src, walk);
    return S_OK;
  }
  RtExchange(dst, src, quantizer.map, flags, params->background, params->softEdges != 0, SX, walk);
  return S_OK;
}

QK_API HRESULT QkDibPerspRotate(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect, INT32 dstStride,
                                BITMAPINFOHEADER* srcHeader, const void* srcBits, const RECT* srcRect,
                                INT32 srcStride, const tQKDIBPERSPROTATEPARAMS* params, DWORD flags) {
  if (!dstHeader || !srcHeader || !params) return E_POINTER;
  RtOperand dst, src;
  RtQuantizer quantizer;
  bool ready = false;
  const HRESULT hr = RtSetUp(&dst, &src, &quantizer.map, &ready, dstHeader, dstBits, dstRect, dstStride, srcHeader,
                             srcBits, srcRect, srcStride);
  if (!ready) return hr;

  const float sxf = params->scaleX * params->pixelAspect;
  const double SX = sxf > 0.001f ? double(sxf) : 0.001;
  const double SY = params->scaleY > 0.001f ? double(params->scaleY) : 0.001;
  const double c = std::cos(double(params->angle)), s = std::sin(double(params->angle));
  const auto held = [](double v) { return v > -0.001 && v < 0.001 ? 0.001 : v; };
  const double cV = held(std::cos(double(params->tiltVertical))), cH = held(std::cos(double(params->tiltHorizontal)));
  const double ap = 16384.0 * c / cV / SX, bp = 16384.0 * s / cH / SY;
  const double ep = -16384.0 * s / cV / SX, dp = 16384.0 * c / cH / SY;
  const double dcx = params->dstCenterX, dcy = params->dstCenterY;
  RtPerspWalk walk{};
  walk.a = RtTrunc(ap);
  walk.b = RtTrunc(bp);
  walk.e = RtTrunc(ep);
  walk.d = RtTrunc(dp);
  walk.U0 = RtTrunc(16384.0 * params->srcCenterX - dcx * ap - dcy * bp);
  walk.V0 = RtTrunc(16384.0 * params->srcCenterY - dcx * ep - dcy * dp);
  walk.Kx = RtTrunc(std::sin(double(params->tiltVertical)) * cV / std::fabs(cV) / SX * 50.0);
  walk.Ky = RtTrunc(std::sin(double(params->tiltHorizontal)) * cH / std::fabs(cH) * 50.0 / SY);
  walk.Px = params->perspCenterX;
  walk.Py = params->perspCenterY;
  // A one-pixel-wide rectangle has no half width to spread the denominator over: it stays put.
  const int64_t half = dst.w / 2;
  walk.Sx = half ? RtWrap(int64_t(walk.Kx) * walk.Px / half) : 0;
  RtExchange(dst, src, quantizer.map, flags, params->background, params->softEdges != 0, SX, walk);
  return S_OK;
}
