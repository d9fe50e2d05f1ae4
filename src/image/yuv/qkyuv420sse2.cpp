// SSE2 row functions of the direct 4:2:0 decoders: eight luma columns per step, the leftmost
// width mod 8 columns handed to the plain function of the same size. Per output pixel the (Cb, Cr)
// sums are multiplied pairwise with each channel's coefficient pair in 32 bits, k * offset is
// added, shifted by s and saturated to 16 bits; the luma sum is added in 16 bits, shifted by d and
// saturated to bytes (the alpha lane's offset alone saturates it to 255). Loads and stores are
// unaligned.
#include <emmintrin.h>

#include <cstring>

#include "image/yuv/qkyuv420rows.h"

namespace {

struct Sse2Consts {
  __m128i coef;  // cUB, cVB, cUG, cVG, cUR, cVR, cUA, cVA
  __m128i off;   // k x offB, offG, offR, offA
  __m128i s, d;  // shift counts
};

Sse2Consts MakeSse2Consts(const tQKYUVCOLORMATRIXEX* m, int k, int s, int d) {
  return {_mm_setr_epi16(m->cUB, m->cVB, m->cUG, m->cVG, m->cUR, m->cVR, m->cUA, m->cVA),
          _mm_setr_epi32(k * m->offB, k * m->offG, k * m->offR, k * m->offA), _mm_cvtsi32_si128(s),
          _mm_cvtsi32_si128(d)};
}

bool Sse2EvenSize(int w, int h) { return w >= 0 && h >= 0 && (w & 1) == 0 && (h & 1) == 0; }

// Eight bytes as eight 16-bit lanes.
inline __m128i I420Load8(const BYTE* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
// Four bytes as 16-bit lanes 0 to 3 (lanes 4 to 7 zero).
inline __m128i I420Load4(const BYTE* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}

// Chroma term of one pixel in the four channels, from its (U, V) pair in every 32-bit lane.
inline __m128i I420ChannelTerms(__m128i pair, const Sse2Consts& c) {
  return _mm_sra_epi32(_mm_add_epi32(_mm_madd_epi16(pair, c.coef), c.off), c.s);
}
// Terms of pixels 0 and 1 (t01) and 2 and 3 (t23) from the sums in lanes 0 to 3 of u and v, as
// 16-bit B, G, R, A of one pixel and then of the next.
inline void I420Terms4(__m128i u, __m128i v, const Sse2Consts& c, __m128i* t01, __m128i* t23) {
  const __m128i uv = _mm_unpacklo_epi16(u, v);
  *t01 = _mm_packs_epi32(I420ChannelTerms(_mm_shuffle_epi32(uv, 0x00), c),
                         I420ChannelTerms(_mm_shuffle_epi32(uv, 0x55), c));
  *t23 = _mm_packs_epi32(I420ChannelTerms(_mm_shuffle_epi32(uv, 0xAA), c),
                         I420ChannelTerms(_mm_shuffle_epi32(uv, 0xFF), c));
}
inline __m128i I420Terms2(__m128i u, __m128i v, const Sse2Consts& c) {
  const __m128i uv = _mm_unpacklo_epi16(u, v);
  return _mm_packs_epi32(I420ChannelTerms(_mm_shuffle_epi32(uv, 0x00), c),
                         I420ChannelTerms(_mm_shuffle_epi32(uv, 0x55), c));
}
// Chroma terms plus the luma sums of the same two pixels (each in all four lanes of its pixel).
inline __m128i I420Finish(__m128i terms, __m128i luma, const Sse2Consts& c) {
  return _mm_sra_epi16(_mm_adds_epi16(terms, luma), c.d);
}
// The luma sums in 16-bit lanes 0 to 3 spread over the four lanes of their pixel.
inline void I420Spread4(__m128i y, __m128i* y01, __m128i* y23) {
  const __m128i yy = _mm_unpacklo_epi16(y, y);
  *y01 = _mm_unpacklo_epi32(yy, yy);
  *y23 = _mm_unpackhi_epi32(yy, yy);
}
// Sums of adjacent 16-bit lanes as 16-bit lanes 0 to 3.
inline __m128i I420PairSums(__m128i x) {
  const __m128i s = _mm_madd_epi16(x, _mm_set1_epi16(1));
  return _mm_packs_epi32(s, s);
}
// Sums of four adjacent 16-bit lanes as 16-bit lanes 0 and 1.
inline __m128i I420QuadSums(__m128i x) {
  __m128i s = _mm_madd_epi16(x, _mm_set1_epi16(1));
  s = _mm_add_epi32(s, _mm_srli_epi64(s, 32));
  s = _mm_shuffle_epi32(s, 0x08);  // lanes 0 and 2
  return _mm_packs_epi32(s, s);
}
inline void I420Store16(BYTE* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline void I420Store8(BYTE* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// The (cU, cV) coefficient pair of one channel in every 32-bit lane, for _mm_madd_epi16 over
// interleaved (U, V) pairs.
inline __m128i I420CoefPair(SHORT cU, SHORT cV) {
  return _mm_set1_epi32(int(uint32_t(uint16_t(cU)) | (uint32_t(uint16_t(cV)) << 16)));
}

// Full size works per channel over eight pixels of a row (d is 0, so the luma is added and the sum
// saturated to bytes); the alpha term saturates to 255 for every matrix, so alpha is stored as such.
HRESULT Sse2Full(int w, int h, BYTE* dst, INT_PTR dstStride, const BYTE* yp, INT_PTR yPitch, const BYTE* up,
                 INT_PTR uPitch, const BYTE* vp, INT_PTR vPitch, int fieldOrder, const tQKYUVCOLORMATRIXEX* m) {
  if (!Sse2EvenSize(w, h)) return E_INVALIDARG;
  const int lead = w % 8;
  if (lead) qk::YUV420PlainRows().full(lead, h, dst, dstStride, yp, yPitch, up, uPitch, vp, vPitch, fieldOrder, m);
  const __m128i cb = I420CoefPair(m->cUB, m->cVB), cg = I420CoefPair(m->cUG, m->cVG);
  const __m128i cr = I420CoefPair(m->cUR, m->cVR);
  const __m128i ob = _mm_set1_epi32(m->offB), og = _mm_set1_epi32(m->offG), orr = _mm_set1_epi32(m->offR);
  const __m128i alpha = _mm_set1_epi8(-1);
  const bool interlaced = qk::YUV420Interlaced(fieldOrder);
  for (int j = 0; j < h / 2; ++j) {
    const qk::YUV420RowPair pair = qk::YUV420PairOfChromaRow(j, h, interlaced);
    const BYTE* u = up + j * uPitch;
    const BYTE* v = vp + j * vPitch;
    const BYTE* ya = yp + pair.a * yPitch;
    const BYTE* yb = yp + pair.b * yPitch;
    BYTE* oa = dst + pair.a * dstStride;
    BYTE* ob8 = dst + pair.b * dstStride;
    for (INT_PTR x = lead; x < w; x += 8) {
      // Terms of four chroma samples per channel, each repeated for its two columns.
      const __m128i uv = _mm_unpacklo_epi16(I420Load4(u + x / 2), I420Load4(v + x / 2));
      const __m128i tb = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(uv, cb), ob), 14);
      const __m128i tg = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(uv, cg), og), 14);
      const __m128i tr = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(uv, cr), orr), 14);
      const __m128i bg = _mm_packs_epi32(tb, tg), rr = _mm_packs_epi32(tr, tr);
      const __m128i b2 = _mm_unpacklo_epi16(bg, bg), g2 = _mm_unpackhi_epi16(bg, bg), r2 = _mm_unpacklo_epi16(rr, rr);
      for (int i = 0; i < 2; ++i) {
        const __m128i y = I420Load8((i ? yb : ya) + x);
        const __m128i b = _mm_packus_epi16(_mm_adds_epi16(b2, y), _mm_setzero_si128());
        const __m128i g = _mm_packus_epi16(_mm_adds_epi16(g2, y), _mm_setzero_si128());
        const __m128i r = _mm_packus_epi16(_mm_adds_epi16(r2, y), _mm_setzero_si128());
        const __m128i bgBytes = _mm_unpacklo_epi8(b, g), raBytes = _mm_unpacklo_epi8(r, alpha);
        BYTE* out = (i ? ob8 : oa) + 4 * x;
        I420Store16(out, _mm_unpacklo_epi16(bgBytes, raBytes));
        I420Store16(out + 16, _mm_unpackhi_epi16(bgBytes, raBytes));
      }
    }
  }
  return S_OK;
}

HRESULT Sse2HalfHorz(int w, int h, BYTE* dst, INT_PTR dstStride, const BYTE* yp, INT_PTR yPitch, const BYTE* up,
                     INT_PTR uPitch, const BYTE* vp, INT_PTR vPitch, int fieldOrder, const tQKYUVCOLORMATRIXEX* m) {
  if (!Sse2EvenSize(w, h)) return E_INVALIDARG;
  const int lead = w % 8;
  if (lead) qk::YUV420PlainRows().halfHorz(lead, h, dst, dstStride, yp, yPitch, up, uPitch, vp, vPitch, fieldOrder, m);
  const Sse2Consts c = MakeSse2Consts(m, 1, 13, 1);
  const bool interlaced = qk::YUV420Interlaced(fieldOrder);
  for (int j = 0; j < h / 2; ++j) {
    const qk::YUV420RowPair pair = qk::YUV420PairOfChromaRow(j, h, interlaced);
    const BYTE* u = up + j * uPitch;
    const BYTE* v = vp + j * vPitch;
    const BYTE* ya = yp + pair.a * yPitch;
    const BYTE* yb = yp + pair.b * yPitch;
    BYTE* oa = dst + pair.a * dstStride;
    BYTE* ob = dst + pair.b * dstStride;
    for (INT_PTR x = lead; x < w; x += 8) {
      __m128i t01, t23, y01, y23;
      I420Terms4(I420Load4(u + x / 2), I420Load4(v + x / 2), c, &t01, &t23);
      I420Spread4(I420PairSums(I420Load8(ya + x)), &y01, &y23);
      I420Store16(oa + 2 * x, _mm_packus_epi16(I420Finish(t01, y01, c), I420Finish(t23, y23, c)));
      I420Spread4(I420PairSums(I420Load8(yb + x)), &y01, &y23);
      I420Store16(ob + 2 * x, _mm_packus_epi16(I420Finish(t01, y01, c), I420Finish(t23, y23, c)));
    }
  }
  return S_OK;
}

HRESULT Sse2HalfBlend(int w, int h, BYTE* dst, INT_PTR dstStride, const BYTE* yp, INT_PTR yPitch, const BYTE* up,
                      INT_PTR uPitch, const BYTE* vp, INT_PTR vPitch, int fieldOrder, const tQKYUVCOLORMATRIXEX* m) {
  if (!Sse2EvenSize(w, h)) return E_INVALIDARG;
  const int lead = w % 8;
  if (lead) qk::YUV420PlainRows().halfBlend(lead, h, dst, dstStride, yp, yPitch, up, uPitch, vp, vPitch, fieldOrder, m);
  const Sse2Consts c = MakeSse2Consts(m, 2, 13, 2);
  const bool interlaced = qk::YUV420Interlaced(fieldOrder);
  for (int r = 0; r < h / 2; ++r) {
    const qk::YUV420RowPair cr = qk::YUV420BlendChromaRows(r, h, interlaced);
    const BYTE* y0 = yp + 2 * r * yPitch;
    const BYTE* y1 = y0 + yPitch;
    const BYTE *u0 = up + cr.a * uPitch, *u1 = up + cr.b * uPitch;
    const BYTE *v0 = vp + cr.a * vPitch, *v1 = vp + cr.b * vPitch;
    BYTE* out = dst + r * dstStride;
    for (INT_PTR x = lead; x < w; x += 8) {
      __m128i t01, t23, y01, y23;
      const INT_PTR cx = x / 2;
      I420Terms4(_mm_add_epi16(I420Load4(u0 + cx), I420Load4(u1 + cx)),
                 _mm_add_epi16(I420Load4(v0 + cx), I420Load4(v1 + cx)), c, &t01, &t23);
      I420Spread4(I420PairSums(_mm_add_epi16(I420Load8(y0 + x), I420Load8(y1 + x))), &y01, &y23);
      I420Store16(out + 2 * x, _mm_packus_epi16(I420Finish(t01, y01, c), I420Finish(t23, y23, c)));
    }
  }
  return S_OK;
}

HRESULT Sse2QuarterHorzHalfVert(int w, int h, BYTE* dst, INT_PTR dstStride, const BYTE* yp, INT_PTR yPitch,
                                const BYTE* up, INT_PTR uPitch, const BYTE* vp, INT_PTR vPitch, int fieldOrder,
                                const tQKYUVCOLORMATRIXEX* m) {
  if (!Sse2EvenSize(w, h) || (w & 3) != 0) return E_INVALIDARG;
  const int lead = w % 8;
  if (lead)
    qk::YUV420PlainRows().quarterHorzHalfVert(lead, h, dst, dstStride, yp, yPitch, up, uPitch, vp, vPitch, fieldOrder,
                                              m);
  const Sse2Consts c = MakeSse2Consts(m, 4, 13, 3);
  const bool interlaced = qk::YUV420Interlaced(fieldOrder);
  for (int r = 0; r < h / 2; ++r) {
    const qk::YUV420RowPair cr = qk::YUV420BlendChromaRows(r, h, interlaced);
    const BYTE* y0 = yp + 2 * r * yPitch;
    const BYTE* y1 = y0 + yPitch;
    const BYTE *u0 = up + cr.a * uPitch, *u1 = up + cr.b * uPitch;
    const BYTE *v0 = vp + cr.a * vPitch, *v1 = vp + cr.b * vPitch;
    BYTE* out = dst + r * dstStride;
    for (INT_PTR x = lead; x < w; x += 8) {
      const INT_PTR cx = x / 2;
      const __m128i u = I420PairSums(_mm_add_epi16(I420Load4(u0 + cx), I420Load4(u1 + cx)));
      const __m128i v = I420PairSums(_mm_add_epi16(I420Load4(v0 + cx), I420Load4(v1 + cx)));
      const __m128i y = I420QuadSums(_mm_add_epi16(I420Load8(y0 + x), I420Load8(y1 + x)));
      const __m128i yy = _mm_unpacklo_epi16(y, y);
      I420Store8(out + x,
                 _mm_packus_epi16(I420Finish(I420Terms2(u, v, c), _mm_unpacklo_epi32(yy, yy), c), _mm_setzero_si128()));
    }
  }
  return S_OK;
}

HRESULT Sse2QuarterBlend(int w, int h, BYTE* dst, INT_PTR dstStride, const BYTE* yp, INT_PTR yPitch, const BYTE* up,
                         INT_PTR uPitch, const BYTE* vp, INT_PTR vPitch, int fieldOrder, const tQKYUVCOLORMATRIXEX* m) {
  if (!Sse2EvenSize(w, h)) return E_INVALIDARG;
  const int lead = w % 8;
  if (lead)
    qk::YUV420PlainRows().quarterBlend(lead, h, dst, dstStride, yp, yPitch, up, uPitch, vp, vPitch, fieldOrder, m);
  const Sse2Consts c = MakeSse2Consts(m, 4, 12, 4);
  const int start = lead & ~3;
  const int end = start + (w - lead);
  for (int r = 0; r < h / 4; ++r) {
    const BYTE* y0 = yp + 4 * r * yPitch;
    const BYTE *u0 = up + 2 * r * uPitch, *u1 = u0 + uPitch;
    const BYTE *v0 = vp + 2 * r * vPitch, *v1 = v0 + vPitch;
    BYTE* out = dst + r * dstStride;
    for (INT_PTR x = start; x < end; x += 8) {
      const INT_PTR cx = x / 2;
      const __m128i u = I420PairSums(_mm_add_epi16(I420Load4(u0 + cx), I420Load4(u1 + cx)));
      const __m128i v = I420PairSums(_mm_add_epi16(I420Load4(v0 + cx), I420Load4(v1 + cx)));
      __m128i ys = _mm_add_epi16(I420Load8(y0 + x), I420Load8(y0 + yPitch + x));
      ys = _mm_add_epi16(ys, _mm_add_epi16(I420Load8(y0 + 2 * yPitch + x), I420Load8(y0 + 3 * yPitch + x)));
      const __m128i y = I420QuadSums(ys);
      const __m128i yy = _mm_unpacklo_epi16(y, y);
      I420Store8(out + x,
                 _mm_packus_epi16(I420Finish(I420Terms2(u, v, c), _mm_unpacklo_epi32(yy, yy), c), _mm_setzero_si128()));
    }
  }
  return S_OK;
}

constexpr qk::YUV420Rows kSse2Rows = {Sse2Full, Sse2HalfHorz, Sse2HalfBlend, Sse2QuarterHorzHalfVert, Sse2QuarterBlend};

}  // namespace

const qk::YUV420Rows& qk::YUV420Sse2Rows() { return kSse2Rows; }
