// UYVY and YUYV: the direct 12-bit converters between UYVY and 8-bit BGR(A) (plain and SSE2 loops
// that write the same bytes), the single-precision row bodies of the table conversions, and the
// table entries of both formats.
#include "image/yuv/qkyuvpacked422.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/qkcpu.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/yuv/qkyuvmatrix.h"
#include "image/yuv/qkyuvrows.h"

namespace qk::packed422 {

namespace {

constexpr DWORD kFourccUYVY = QkMakeFourCC('U', 'Y', 'V', 'Y');
constexpr int kTypeUYVY = 64, kTypeYUYV = 65;
// Packed 4:2:2 curves interpolate in a table of 256 (255 intervals over 0..1).
constexpr int kCurveTable = 256;

std::atomic<int> g_loops{0};

bool UseSse2Loops() {
  const int loops = g_loops.load(std::memory_order_relaxed);
  if (loops != 0) return loops == 2;
  return QkGetCPUSupport(QKCPU_SSE2) != 0;
}
// The vector level of the row kernels the 8-bit BGRA converters use (below AVX2: their own loops).
int KernelLevel() { return g_loops.load(std::memory_order_relaxed) != 0 ? 0 : qk::yuvrows::Chosen(); }

// The nearest integer to c * scale + 1.5e-8.
int Coefficient12(double c, double scale) { return _mm_cvtsd_si32(_mm_set_sd(c * scale + 1.5e-8)); }

int ClampCode(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

struct DecodeCoefficients {
  int crR, crG, cbG, cbB;
  explicit DecodeCoefficients(const tQKYUVCOLORMATRIX& m)
      : crR(Coefficient12(m.crToR, 4096)),
        crG(Coefficient12(m.crToG, 4096)),
        cbG(Coefficient12(m.cbToG, 4096)),
        cbB(Coefficient12(m.cbToB, 4096)) {}
};

// Luma weights in units of 1/4096; chroma weights in units of 1/2048, as they weigh the sum of a
// pair's two pixels.
struct EncodeCoefficients {
  int yR, yG, yB, cbR, cbG, cbB, crR, crG, crB;
  explicit EncodeCoefficients(const tQKYUVCOLORMATRIX& m)
      : yR(Coefficient12(m.Kr, 4096)),
        yG(Coefficient12(m.Kg, 4096)),
        yB(Coefficient12(m.Kb, 4096)),
        cbR(Coefficient12(m.cbR, 2048)),
        cbG(Coefficient12(m.cbG, 2048)),
        cbB(Coefficient12(m.cbB, 2048)),
        crR(Coefficient12(m.crR, 2048)),
        crG(Coefficient12(m.crG, 2048)),
        crB(Coefficient12(m.crB, 2048)) {}
};

bool StrideHolds(INT64 stride, int64_t rowBytes) { return stride >= rowBytes || stride <= -rowBytes; }

// ---- Direct decoders ----

// One pair of UYVY into two pixels of bpp bytes.
template <int kBpp>
inline void DecodePair(BYTE* d, const BYTE* s, const DecodeCoefficients& k) {
  const int cb = s[0] - 128, cr = s[2] - 128;
  const int b = k.cbB * cb + 2048, g = k.crG * cr + k.cbG * cb + 2048, r = k.crR * cr + 2048;
  for (int i = 0; i < 2; ++i) {
    const int y = s[1 + 2 * i] << 12;
    BYTE* p = d + i * kBpp;
    p[0] = BYTE(ClampCode((b + y) >> 12, 0, 255));
    p[1] = BYTE(ClampCode((g + y) >> 12, 0, 255));
    p[2] = BYTE(ClampCode((r + y) >> 12, 0, 255));
    if (kBpp == 4) p[3] = 255;
  }
}

// Eight pixels (four pairs, 16 bytes of UYVY) into 32 bytes of BGRA: the pair terms by packed
// multiply-add of the (Cb, Cr) words, each shared by the pair's two pixels, luma added in 32 bits,
// shifted, then saturated to 16 and to 8 bits (which clamps to 0..255).
inline void DecodeEightSse2(BYTE* d, const BYTE* s, const __m128i kb, const __m128i kg, const __m128i kr) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i zero = _mm_setzero_si128();
  const __m128i c = _mm_sub_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), _mm_set1_epi16(128));
  const __m128i y = _mm_srli_epi16(v, 8);
  const __m128i half = _mm_set1_epi32(2048);
  const __m128i ylo = _mm_slli_epi32(_mm_unpacklo_epi16(y, zero), 12);
  const __m128i yhi = _mm_slli_epi32(_mm_unpackhi_epi16(y, zero), 12);
  auto channel = [&](__m128i k) {
    const __m128i t = _mm_add_epi32(_mm_madd_epi16(c, k), half);
    const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi32(t, t), ylo), 12);
    const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_unpackhi_epi32(t, t), yhi), 12);
    return _mm_packs_epi32(lo, hi);
  };
  const __m128i bg = _mm_packus_epi16(channel(kb), channel(kg));
  const __m128i ra = _mm_packus_epi16(channel(kr), _mm_set1_epi16(255));
  const __m128i bgPixels = _mm_unpacklo_epi8(bg, _mm_srli_si128(bg, 8));
  const __m128i raPixels = _mm_unpacklo_epi8(ra, _mm_srli_si128(ra, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi16(bgPixels, raPixels));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_unpackhi_epi16(bgPixels, raPixels));
}

template <int kBpp>
void DecodeRows(BYTE* dst, const BYTE* src, INT64 dstStride, int64_t srcPitch, int w, int h,
                const DecodeCoefficients& k, bool sse2) {
  const __m128i kb = _mm_set1_epi32(k.cbB & 0xFFFF);
  const __m128i kg = _mm_set1_epi32((k.cbG & 0xFFFF) | (k.crG << 16));
  const __m128i kr = _mm_set1_epi32(k.crR << 16);
  const int pairs = w / 2;
  for (int r = 0; r < h; ++r) {
    const BYTE* s = src + r * srcPitch;
    BYTE* d = dst + r * dstStride;
    int p = 0;
    if (sse2) {
      for (; p + 4 <= pairs; p += 4) {
        if (kBpp == 4) {
          DecodeEightSse2(d + 8 * p, s + 4 * p, kb, kg, kr);
        } else {
          alignas(16) BYTE bgra[32];
          DecodeEightSse2(bgra, s + 4 * p, kb, kg, kr);
          for (int i = 0; i < 8; ++i) std::memcpy(d + 3 * (2 * p + i), bgra + 4 * i, 3);
        }
      }
    }
    for (; p < pairs; ++p) DecodePair<kBpp>(d + 2 * kBpp * p, s + 4 * p, k);
  }
}

template <int kBpp>
HRESULT DecodeChecked(BYTE* dst, const BYTE* src, INT64 dstStride, int64_t srcPitch, INT32 w, INT32 h,
                      UINT32 colorIndex) {
  if (!dst || !src) return E_POINTER;
  if (h < 1 || w < 1 || (w & 1) || !StrideHolds(dstStride, int64_t(kBpp) * w)) return E_INVALIDARG;
  const DecodeCoefficients k(*QkYUV_GetColorMatrix(colorIndex, w, h));
  const int level = KernelLevel();
  if (kBpp == 4 && level >= qk::yuvrows::kAvx2) {
    const qk::yuvrows::UYVYDecodeConsts c = {k.crR, k.crG, k.cbG, k.cbB};
    const qk::yuvrows::UYVYToBGRARow row = qk::yuvrows::At(level).uyvyToBgra;
    for (int r = 0; r < h; ++r) row(src + r * srcPitch, dst + r * dstStride, w / 2, c);
    return S_OK;
  }
  DecodeRows<kBpp>(dst, src, dstStride, srcPitch, w, h, k, UseSse2Loops());
  return S_OK;
}

// ---- Direct encoders ----

template <int kBpp>
inline void EncodePair(BYTE* d, const BYTE* s, const EncodeCoefficients& k) {
  const int b0 = s[0], g0 = s[1], r0 = s[2], b1 = s[kBpp], g1 = s[kBpp + 1], r1 = s[kBpp + 2];
  const int y0 = (k.yB * b0 + k.yR * r0 + k.yG * g0 + 2048) >> 12;
  const int y1 = (k.yB * b1 + k.yR * r1 + k.yG * g1 + 2048) >> 12;
  const int cb = (k.cbB * (b0 + b1) + k.cbR * (r0 + r1) + k.cbG * (g0 + g1) + 526336) >> 12;
  const int cr = (k.crB * (b0 + b1) + k.crR * (r0 + r1) + k.crG * (g0 + g1) + 526336) >> 12;
  d[0] = BYTE(ClampCode(cb, 1, 254));
  d[1] = BYTE(ClampCode(y0, 1, 254));
  d[2] = BYTE(ClampCode(cr, 1, 254));
  d[3] = BYTE(ClampCode(y1, 1, 254));
}

// Four BGRA pixels (two pairs) into 8 bytes of UYVY. Words of each pixel (B, G, R, A) meet the
// weights (B, G, R, 0) in a packed multiply-add; the two halves of a pixel's sum are added across.
// Chroma weighs the sums of the pair's two pixels. Clamped to 1..254 in 16 bits.
inline __m128i EncodeFourSse2(const __m128i px, const __m128i ky, const __m128i kcb, const __m128i kcr) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(px, zero);  // pixels 0, 1 of the first pair
  const __m128i hi = _mm_unpackhi_epi8(px, zero);  // pixels 2, 3 of the second pair
  auto across = [](__m128i t) { return _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1))); };
  const __m128i half = _mm_set1_epi32(2048), bias = _mm_set1_epi32(526336);
  // After across(), lanes 0 and 1 hold the first pixel's sum, lanes 2 and 3 the second's.
  const __m128i ylo = _mm_srai_epi32(_mm_add_epi32(across(_mm_madd_epi16(lo, ky)), half), 12);
  const __m128i yhi = _mm_srai_epi32(_mm_add_epi32(across(_mm_madd_epi16(hi, ky)), half), 12);
  // Pair sums: the two pixels of lo (and of hi) added word by word into lanes 0..3 of each.
  const __m128i sums =
      _mm_unpacklo_epi64(_mm_add_epi16(lo, _mm_srli_si128(lo, 8)), _mm_add_epi16(hi, _mm_srli_si128(hi, 8)));
  const __m128i cb = _mm_srai_epi32(_mm_add_epi32(across(_mm_madd_epi16(sums, kcb)), bias), 12);
  const __m128i cr = _mm_srai_epi32(_mm_add_epi32(across(_mm_madd_epi16(sums, kcr)), bias), 12);
  // Each value stands in two neighbouring lanes: Y as Y0 Y0 Y1 Y1, chroma as Cb0 Cb0 Cb1 Cb1.
  const __m128i c01 = _mm_unpacklo_epi32(cb, cr);                       // Cb0, Cr0, ...
  const __m128i c23 = _mm_unpackhi_epi32(cb, cr);                       // Cb1, Cr1, ...
  const __m128i y01 = _mm_unpacklo_epi32(ylo, _mm_srli_si128(ylo, 8));  // Y0, Y1, ...
  const __m128i y23 = _mm_unpacklo_epi32(yhi, _mm_srli_si128(yhi, 8));  // Y2, Y3, ...
  const __m128i pair0 = _mm_unpacklo_epi32(c01, y01);                   // Cb0, Y0, Cr0, Y1
  const __m128i pair1 = _mm_unpacklo_epi32(c23, y23);                   // Cb1, Y2, Cr1, Y3
  const __m128i w = _mm_packs_epi32(pair0, pair1);
  return _mm_min_epi16(_mm_max_epi16(w, _mm_set1_epi16(1)), _mm_set1_epi16(254));
}

template <int kBpp>
void EncodeRows(BYTE* dst, const BYTE* src, INT64 srcStride, INT64 dstStride, int w, int h, const EncodeCoefficients& k,
                bool sse2) {
  const __m128i ky = _mm_set_epi16(0, short(k.yR), short(k.yG), short(k.yB), 0, short(k.yR), short(k.yG), short(k.yB));
  const __m128i kcb = _mm_set_epi16(0, 0, 0, 0, 0, short(k.cbR), short(k.cbG), short(k.cbB));
  const __m128i kcr = _mm_set_epi16(0, 0, 0, 0, 0, short(k.crR), short(k.crG), short(k.crB));
  const __m128i kcb2 = _mm_unpacklo_epi64(kcb, kcb), kcr2 = _mm_unpacklo_epi64(kcr, kcr);
  const int pairs = w / 2;
  for (int r = 0; r < h; ++r) {
    const BYTE* s = src + r * srcStride;
    BYTE* d = dst + r * dstStride;
    int p = 0;
    if (sse2) {
      for (; p + 4 <= pairs; p += 4) {
        __m128i px[2];
        if (kBpp == 4) {
          px[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8 * p));
          px[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8 * p + 16));
        } else {
          alignas(16) BYTE bgra[32] = {};
          for (int i = 0; i < 8; ++i) std::memcpy(bgra + 4 * i, s + 3 * (2 * p + i), 3);
          px[0] = _mm_load_si128(reinterpret_cast<const __m128i*>(bgra));
          px[1] = _mm_load_si128(reinterpret_cast<const __m128i*>(bgra + 16));
        }
        const __m128i a = EncodeFourSse2(px[0], ky, kcb2, kcr2), b = EncodeFourSse2(px[1], ky, kcb2, kcr2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * p), _mm_packus_epi16(a, b));
      }
    }
    for (; p < pairs; ++p) EncodePair<kBpp>(d + 4 * p, s + 2 * kBpp * p, k);
  }
}

template <int kBpp>
HRESULT EncodeChecked(BYTE* dst, const BYTE* src, INT64 srcStride, INT64 dstStride, INT32 w, INT32 h,
                      UINT32 colorIndex) {
  if (!dst || !src) return E_POINTER;
  if (h < 1 || w < 1 || (w & 1) || !StrideHolds(srcStride, int64_t(kBpp) * w) ||
      !StrideHolds(dstStride, 2 * int64_t(w)))
    return E_INVALIDARG;
  const EncodeCoefficients k(*QkYUV_GetColorMatrix(colorIndex, w, h));
  const int level = KernelLevel();
  if (kBpp == 4 && level >= qk::yuvrows::kAvx2) {
    const qk::yuvrows::UYVYEncodeConsts c = {k.yR, k.yG, k.yB, k.cbR, k.cbG, k.cbB, k.crR, k.crG, k.crB};
    const qk::yuvrows::BGRAToUYVYRow row = qk::yuvrows::At(level).bgraToUyvy;
    for (int r = 0; r < h; ++r) row(src + r * srcStride, dst + r * dstStride, w / 2, c);
    return S_OK;
  }
  EncodeRows<kBpp>(dst, src, srcStride, dstStride, w, h, k, UseSse2Loops());
  return S_OK;
}

}  // namespace

int SetLoops(int loops) { return g_loops.exchange(loops); }

}  // namespace qk::packed422

QK_API HRESULT QkUYVY2RGBA(BYTE* dst, const BYTE* src, INT64 dstStride, INT32 width, INT32 height, UINT32 colorIndex) {
  return qk::packed422::DecodeChecked<4>(dst, src, dstStride, 2 * int64_t(width), width, height, colorIndex);
}

QK_API HRESULT QkUYVY2RGB(BYTE* dst, const BYTE* src, INT64 dstStride, INT32 width, INT32 height, UINT32 colorIndex) {
  return qk::packed422::DecodeChecked<3>(dst, src, dstStride, 2 * int64_t(width), width, height, colorIndex);
}

QK_API HRESULT QkRGBA2UYVY(BYTE* dst, const BYTE* src, INT64 srcStride, INT64 dstStride, INT32 width, INT32 height,
                           UINT32 colorIndex) {
  return qk::packed422::EncodeChecked<4>(dst, src, srcStride, dstStride, width, height, colorIndex);
}

QK_API HRESULT QkRGB2UYVY(BYTE* dst, const BYTE* src, INT64 srcStride, INT64 dstStride, INT32 width, INT32 height,
                          UINT32 colorIndex) {
  return qk::packed422::EncodeChecked<3>(dst, src, srcStride, dstStride, width, height, colorIndex);
}

// ---- Row bodies of the table conversions ----

namespace qk::packed422 {

namespace {

// Byte positions of the four samples of a pair.
template <bool kUyvy>
struct Pair {
  static constexpr int cb = kUyvy ? 0 : 1, y0 = kUyvy ? 1 : 0, cr = kUyvy ? 2 : 3, y1 = kUyvy ? 3 : 2;
};

// The chroma terms of a pair, shared by its pixels.
struct ChromaTerms {
  float r, g, b;
};
inline ChromaTerms PairTerms(const QkYUVDecodeLevels& l, int cb, int cr) {
  const float cbf = float(cb - l.chromaBias), crf = float(cr - l.chromaBias);
  return {l.crToR * crf, l.crToG * crf + l.cbToG * cbf, l.cbToB * cbf};
}

// Pixel x of a destination row from its luma code and its pair's terms: 8-bit (the code itself,
// rounded and clamped) or float (scaled by the levels, optionally curved, never clamped).
template <bool kFloat, bool kCurve>
inline void PutDecodedPixel(BYTE* row, INT32 x, int luma, const ChromaTerms& t, const QkYUVRowFrame& f) {
  if (kFloat) {
    const float y = float(luma - f.decode.blackLevel) * f.decode.lumaScale;
    float px[4] = {y + t.b, y + t.g, y + t.r, 1.0f};
    if (kCurve) {
      for (int c = 0; c < 3; ++c) px[c] = QkGammaCurve_EvalFast(f.curve, px[c]);
    }
    std::memcpy(row + 16 * int64_t(x), px, 16);
  } else {
    const float y = float(luma);
    BYTE* d = row + 4 * int64_t(x);
    d[0] = yuvframe::Channel8(y + t.b);
    d[1] = yuvframe::Channel8(y + t.g);
    d[2] = yuvframe::Channel8(y + t.r);
    d[3] = 255;
  }
}

template <bool kUyvy, bool kFloat, bool kCurve>
void DecodeFullRows(const QkYUVRowFrame& f) {
  using P = Pair<kUyvy>;
  const INT32 w = f.width, h = f.height;
  rowteam::Each(int64_t(h), true, [&](int64_t at) {
    const INT32 r = INT32(at);
    const BYTE* s = yuvframe::YuvRow(f, r);
    BYTE* d = yuvframe::RgbRow(f, r);
    INT32 x = 0;
    for (; x + 1 < w; x += 2, s += 4) {
      const ChromaTerms t = PairTerms(f.decode, s[P::cb], s[P::cr]);
      PutDecodedPixel<kFloat, kCurve>(d, x, s[P::y0], t, f);
      PutDecodedPixel<kFloat, kCurve>(d, x + 1, s[P::y1], t, f);
    }
    if (x < w) {
      // The half pair at the end of an odd row holds luma and Cb; Cr comes from the pair before.
      const int cr = x >= 2 ? s[P::cr - 4] : f.decode.chromaBias;
      PutDecodedPixel<kFloat, kCurve>(d, x, s[P::y0], PairTerms(f.decode, s[P::cb], cr), f);
    }
  }, yuvframe::MinTeamRows(f.width));
}

template <bool kUyvy, bool kFloat, bool kCurve>
void DecodeReducedRows(const QkYUVRowFrame& f) {
  using P = Pair<kUyvy>;
  const INT32 w = f.width, h = f.height;
  const int64_t pairStep = 4 * int64_t(f.halfStep);
  rowteam::Each(int64_t(h), true, [&](int64_t at) {
    const INT32 r = INT32(at);
    const BYTE* s = yuvframe::YuvRow(f, r);
    BYTE* d = yuvframe::RgbRow(f, r);
    for (INT32 x = 0; x < w; ++x, s += pairStep)
      PutDecodedPixel<kFloat, kCurve>(d, x, s[P::y0], PairTerms(f.decode, s[P::cb], s[P::cr]), f);
  }, yuvframe::MinTeamRows(f.width));
}

// Blue, green and red of pixel x of a source row, as floats (curved when asked).
template <bool kFloat, bool kCurve>
inline void GetSourcePixel(const BYTE* row, INT32 x, const QkYUVRowFrame& f, float& r, float& g, float& b) {
  if (kFloat) {
    float px[3];
    std::memcpy(px, row + 16 * int64_t(x), 12);
    b = px[0];
    g = px[1];
    r = px[2];
    if (kCurve) {
      b = QkGammaCurve_EvalFast(f.curve, b);
      g = QkGammaCurve_EvalFast(f.curve, g);
      r = QkGammaCurve_EvalFast(f.curve, r);
    }
  } else {
    const BYTE* p = row + 4 * int64_t(x);
    b = float(p[0]);
    g = float(p[1]);
    r = float(p[2]);
  }
}

template <bool kFloat>
inline int LumaCode(const QkYUVEncodeLevels& l, float r, float g, float b, float dither) {
  const float v = kFloat ? (l.yR * r + l.yG * g + l.yB * b) * l.lumaRange + l.lumaOffset + dither
                         : l.yR * r + l.yG * g + l.yB * b + dither;
  return yuvframe::Code(v, 1.0f, 254.0f);
}

// Cb (or Cr, with its weights) of two pixels: the six products summed pixel 0 first.
inline int ChromaCode(const QkYUVEncodeLevels& l, float wr, float wg, float wb, float r0, float g0, float b0, float r1,
                      float g1, float b1, float dither) {
  const float sum = wr * r0 + wg * g0 + wb * b0 + wr * r1 + wg * g1 + wb * b1;
  return yuvframe::Code(sum * l.chromaRange + l.chromaOffset + dither, 1.0f, 254.0f);
}

template <bool kUyvy, bool kFloat, bool kCurve>
void EncodeRows(const QkYUVRowFrame& f) {
  using P = Pair<kUyvy>;
  const QkYUVEncodeLevels& l = f.encode;
  const INT32 w = f.width, h = f.height;
  rowteam::Each(int64_t(h), true, [&](int64_t at) {
    const INT32 r = INT32(at);
    BYTE* o = yuvframe::YuvRow(f, r);
    const BYTE* s = yuvframe::RgbRow(f, r);
    INT32 x = 0;
    for (; x + 1 < w; x += 2, o += 4) {
      float r0, g0, b0, r1, g1, b1;
      GetSourcePixel<kFloat, kCurve>(s, x, f, r0, g0, b0);
      GetSourcePixel<kFloat, kCurve>(s, x + 1, f, r1, g1, b1);
      const float dc = yuvframe::Dither(r, x / 2);
      o[P::y0] = BYTE(LumaCode<kFloat>(l, r0, g0, b0, yuvframe::Dither(r, x)));
      o[P::y1] = BYTE(LumaCode<kFloat>(l, r1, g1, b1, yuvframe::Dither(r, x + 1)));
      o[P::cb] = BYTE(ChromaCode(l, l.cbR, l.cbG, l.cbB, r0, g0, b0, r1, g1, b1, dc));
      o[P::cr] = BYTE(ChromaCode(l, l.crR, l.crG, l.crB, r0, g0, b0, r1, g1, b1, dc));
    }
    if (x < w) {
      // A last pixel of an odd row fills its half pair: its luma, and Cb as if it were both pixels.
      float r0, g0, b0;
      GetSourcePixel<kFloat, kCurve>(s, x, f, r0, g0, b0);
      o[P::y0] = BYTE(LumaCode<kFloat>(l, r0, g0, b0, yuvframe::Dither(r, x)));
      o[P::cb] = BYTE(ChromaCode(l, l.cbR, l.cbG, l.cbB, r0, g0, b0, r0, g0, b0, yuvframe::Dither(r, x / 2)));
    }
  }, yuvframe::MinTeamRows(f.width));
}

bool IsUYVYFrame(const QkYUVRowFrame* f) { return f->fourcc == kFourccUYVY; }

}  // namespace

}  // namespace qk::packed422

namespace qkp422 = qk::packed422;

QK_API void QkYUV_Packed422ToBGRA8_Rows(const QkYUVRowFrame* f) {
  qkp422::IsUYVYFrame(f) ? qkp422::DecodeFullRows<true, false, false>(*f)
                         : qkp422::DecodeFullRows<false, false, false>(*f);
}
QK_API void QkYUV_Packed422ToBGRA8_ReducedRows(const QkYUVRowFrame* f) {
  qkp422::IsUYVYFrame(f) ? qkp422::DecodeReducedRows<true, false, false>(*f)
                         : qkp422::DecodeReducedRows<false, false, false>(*f);
}
QK_API void QkYUV_Packed422ToFloat_Rows(const QkYUVRowFrame* f) {
  qkp422::IsUYVYFrame(f) ? qkp422::DecodeFullRows<true, true, false>(*f)
                         : qkp422::DecodeFullRows<false, true, false>(*f);
}
QK_API void QkYUV_Packed422ToFloat_CurveRows(const QkYUVRowFrame* f) {
  qkp422::IsUYVYFrame(f) ? qkp422::DecodeFullRows<true, true, true>(*f) : qkp422::DecodeFullRows<false, true, true>(*f);
}
QK_API void QkYUV_Packed422ToFloat_ReducedRows(const QkYUVRowFrame* f) {
  qkp422::IsUYVYFrame(f) ? qkp422::DecodeReducedRows<true, true, false>(*f)
                         : qkp422::DecodeReducedRows<false, true, false>(*f);
}
QK_API void QkYUV_Packed422ToFloat_ReducedCurveRows(const QkYUVRowFrame* f) {
  qkp422::IsUYVYFrame(f) ? qkp422::DecodeReducedRows<true, true, true>(*f)
                         : qkp422::DecodeReducedRows<false, true, true>(*f);
}
QK_API void QkYUV_BGRA8ToPacked422_Rows(const QkYUVRowFrame* f) {
  qkp422::IsUYVYFrame(f) ? qkp422::EncodeRows<true, false, false>(*f) : qkp422::EncodeRows<false, false, false>(*f);
}
QK_API void QkYUV_FloatToPacked422_Rows(const QkYUVRowFrame* f) {
  qkp422::IsUYVYFrame(f) ? qkp422::EncodeRows<true, true, false>(*f) : qkp422::EncodeRows<false, true, false>(*f);
}
QK_API void QkYUV_FloatToPacked422_CurveRows(const QkYUVRowFrame* f) {
  qkp422::IsUYVYFrame(f) ? qkp422::EncodeRows<true, true, true>(*f) : qkp422::EncodeRows<false, true, true>(*f);
}

// ---- Table entries ----

namespace qk::packed422 {

#define QK_PACKED422_DECODE_ARGS                                                                                      \
  const BITMAPINFOHEADER *rgbHeader, double gamma, BYTE *rgbBits, INT32 rgbStride, const BITMAPINFOHEADER *yuvHeader, \
      const BYTE *yuvBits, const tQKYUVPLANES *yuvPlanes, const tQKYUVINFO *yuvInfo, INT32 variant, DWORD
#define QK_PACKED422_ENCODE_ARGS                                                                              \
  const BITMAPINFOHEADER *yuvHeader, BYTE *yuvBits, const tQKYUVPLANES *yuvPlanes, const tQKYUVINFO *yuvInfo, \
      const BITMAPINFOHEADER *rgbHeader, double gamma, const BYTE *rgbBits, INT32 rgbStride, INT32, DWORD,    \
      BYTE studioLevels

// The 8-bit full-size UYVY decode: the direct converter, writing upwards from the bitmap's last
// row (found from the bitmap's own height). A bitmap with fewer rows than the frame is refused,
// since the converter would write before its first row; the frame's rows are read at its pitch
// when that is wider than the packed row.
HRESULT UYVYToBGRA8(QK_PACKED422_DECODE_ARGS) {
  (void)gamma, (void)variant;
  const INT32 w = yuvHeader->biWidth, h = yuvHeader->biHeight;
  if (h < 1 || rgbHeader->biHeight < h) return E_INVALIDARG;
  const int64_t pitch = std::max<int64_t>(yuvPlanes->pitch0, 2 * int64_t(w));
  return DecodeChecked<4>(rgbBits + int64_t(rgbHeader->biHeight - 1) * rgbStride, yuvBits, -int64_t(rgbStride), pitch,
                          w, h, QkYUV_ColorSpaceExToIndex(yuvInfo->colorSpace));
}
HRESULT YUYVToBGRA8(QK_PACKED422_DECODE_ARGS) {
  (void)rgbHeader, (void)variant;
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, 0, kTypeYUYV, false,
                          kCurveTable, QkYUV_Packed422ToBGRA8_Rows, nullptr);
}
HRESULT UYVYToBGRA8Reduced(QK_PACKED422_DECODE_ARGS) {
  (void)rgbHeader;
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, variant, kTypeUYVY, false,
                          kCurveTable, QkYUV_Packed422ToBGRA8_ReducedRows, nullptr);
}
HRESULT YUYVToBGRA8Reduced(QK_PACKED422_DECODE_ARGS) {
  (void)rgbHeader;
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, variant, kTypeYUYV, false,
                          kCurveTable, QkYUV_Packed422ToBGRA8_ReducedRows, nullptr);
}
HRESULT UYVYToFloat(QK_PACKED422_DECODE_ARGS) {
  (void)rgbHeader, (void)variant;
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, 0, kTypeUYVY, true,
                          kCurveTable, QkYUV_Packed422ToFloat_Rows, QkYUV_Packed422ToFloat_CurveRows);
}
HRESULT YUYVToFloat(QK_PACKED422_DECODE_ARGS) {
  (void)rgbHeader, (void)variant;
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, 0, kTypeYUYV, true,
                          kCurveTable, QkYUV_Packed422ToFloat_Rows, QkYUV_Packed422ToFloat_CurveRows);
}
HRESULT UYVYToFloatReduced(QK_PACKED422_DECODE_ARGS) {
  (void)rgbHeader;
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, variant, kTypeUYVY, true,
                          kCurveTable, QkYUV_Packed422ToFloat_ReducedRows, QkYUV_Packed422ToFloat_ReducedCurveRows);
}
HRESULT YUYVToFloatReduced(QK_PACKED422_DECODE_ARGS) {
  (void)rgbHeader;
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, variant, kTypeYUYV, true,
                          kCurveTable, QkYUV_Packed422ToFloat_ReducedRows, QkYUV_Packed422ToFloat_ReducedCurveRows);
}

// The 8-bit UYVY encode: the direct converter, reading upwards from the bitmap's last row, at the
// bitmap's size, without dither. A bitmap with more rows than the frame is refused (the rows would
// be written past the frame).
HRESULT BGRA8ToUYVY(QK_PACKED422_ENCODE_ARGS) {
  (void)gamma, (void)studioLevels;
  const INT32 w = rgbHeader->biWidth, h = rgbHeader->biHeight;
  if (h < 1 || h > yuvHeader->biHeight) return E_INVALIDARG;
  return QkRGBA2UYVY(yuvBits, rgbBits + int64_t(h - 1) * rgbStride, -int64_t(rgbStride), yuvPlanes->pitch0, w, h,
                     QkYUV_ColorSpaceExToIndex(yuvInfo->colorSpace));
}
HRESULT BGRA8ToYUYV(QK_PACKED422_ENCODE_ARGS) {
  (void)rgbHeader;
  return yuvframe::Encode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, studioLevels, kTypeYUYV,
                          false, kCurveTable, QkYUV_BGRA8ToPacked422_Rows, nullptr);
}
HRESULT FloatToUYVY(QK_PACKED422_ENCODE_ARGS) {
  (void)rgbHeader;
  return yuvframe::Encode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, studioLevels, kTypeUYVY,
                          true, kCurveTable, QkYUV_FloatToPacked422_Rows, QkYUV_FloatToPacked422_CurveRows);
}
HRESULT FloatToYUYV(QK_PACKED422_ENCODE_ARGS) {
  (void)rgbHeader;
  return yuvframe::Encode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, studioLevels, kTypeYUYV,
                          true, kCurveTable, QkYUV_FloatToPacked422_Rows, QkYUV_FloatToPacked422_CurveRows);
}

#undef QK_PACKED422_DECODE_ARGS
#undef QK_PACKED422_ENCODE_ARGS

}  // namespace qk::packed422
