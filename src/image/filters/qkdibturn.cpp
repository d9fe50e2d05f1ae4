// Quarter and half turns (plain tiled copies and the SSE2 variants) and the bi-level dither.
#include "image/filters/qkdibturn.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/qkcpu.h"
#include "image/core/bitmap/qkrowteam.h"
#include "image/filters/qkdibprepare.h"

namespace {

// Size and pixel size of a bitmap as the turns use them. The height is the absolute biHeight, so
// the turns work in memory order and treat top-down and bottom-up bitmaps alike.
struct TurnImage {
  LONG width;
  LONG height;
  int pixelBytes;  // 0 when biBitCount is not a multiple of 8
};

TurnImage TurnSize(const BITMAPINFOHEADER* h) {
  return {h->biWidth, h->biHeight < 0 ? -h->biHeight : h->biHeight, h->biBitCount % 8 ? 0 : h->biBitCount / 8};
}

bool TurnPixelSupported(int bytes) { return bytes == 2 || bytes == 3 || bytes == 4 || bytes == 16; }

// A stride of 0 means rows padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 =
// 4 units, so 16 bytes. The product is formed in 64 bits so that a wide row can't overflow it. Any
// other stride, negative ones included, is used as given.
ptrdiff_t TurnStride(const BITMAPINFOHEADER* h, INT32 stride) {
  if (stride) return stride;
  return ptrdiff_t((int64_t(h->biBitCount) * h->biWidth + 31) / 32 * 4);
}

// Checks shared by the two copying turns: headers and pointers present, equal bit counts, a bit
// count of whole bytes, the expected destination size and a supported pixel size.
HRESULT TurnCheck(const BITMAPINFOHEADER* dstHeader, const void* dstBits, const BITMAPINFOHEADER* srcHeader,
                  const void* srcBits, bool swapped) {
  if (!dstHeader || !dstBits || !srcHeader || !srcBits) return E_POINTER;
  // With equal bit counts established here, the later tests of the source's pixel size hold for
  // the destination too.
  if (dstHeader->biBitCount != srcHeader->biBitCount) return E_INVALIDARG;
  const TurnImage d = TurnSize(dstHeader), s = TurnSize(srcHeader);
  if (!s.pixelBytes) return E_NOTIMPL;
  if (s.width < 0 || d.width < 0) return E_INVALIDARG;
  // A quarter turn exchanges width and height, a half turn keeps them. This comes before the pixel
  // size test, so an 8-bit bitmap with the wrong size gives E_INVALIDARG and one with the right
  // size E_NOTIMPL.
  if (swapped ? (s.width != d.height || s.height != d.width) : (s.width != d.width || s.height != d.height))
    return E_INVALIDARG;
  if (!TurnPixelSupported(s.pixelBytes)) return E_NOTIMPL;
  return S_OK;
}

// Source columns x0..x1 of rows y0..y1 to their quarter-turned places.
template <int N>
void Rotate90Pixels(BYTE* dst, ptrdiff_t ds, const BYTE* src, ptrdiff_t ss, LONG w, LONG h, bool cw, LONG x0,
                    LONG x1, LONG y0, LONG y1) {
  // Source pixel (x, y) goes to row w - 1 - x, column y when cw is set, else to row x, column h -
  // 1 - y. In a 3 x 2 source, pixel (0, 0) lands at row 2, column 0 or at row 0, column 1. Rows
  // count in memory order, so for bottom-up bitmaps cw is a clockwise turn as seen. w and h are
  // always the full source size, even when only a tile is copied.
  for (LONG y = y0; y < y1; ++y) {
    const BYTE* s = src + y * ss;
    if (cw) {
      for (LONG x = x0; x < x1; ++x) std::memcpy(dst + (w - 1 - x) * ds + ptrdiff_t(y) * N, s + ptrdiff_t(x) * N, N);
    } else {
      BYTE* d = dst + ptrdiff_t(h - 1 - y) * N;
      for (LONG x = x0; x < x1; ++x) std::memcpy(d + x * ds, s + ptrdiff_t(x) * N, N);
    }
  }
}

// The plain quarter turn in cache-sized tiles: columns of 48 for 4-byte pixels, otherwise rows
// (12 of 16-byte, 96 of 2-byte, 64 of 3-byte pixels).
template <int N>
void Rotate90Plain(BYTE* dst, ptrdiff_t ds, const BYTE* src, ptrdiff_t ss, LONG w, LONG h, bool cw) {
  // Each tile spans 192 bytes. For 4-byte pixels that is 48 columns of a source row, which keeps
  // the writes within 48 destination rows; for the others it is the stretch of a destination row
  // that one tile fills (12 x 16, 96 x 2, 64 x 3).
  if (N == 4) {
    for (LONG x = 0; x < w; x += 48) Rotate90Pixels<N>(dst, ds, src, ss, w, h, cw, x, std::min<LONG>(w, x + 48), 0, h);
    return;
  }
  constexpr LONG rows = N == 16 ? 12 : N == 2 ? 96 : 64;
  for (LONG y = 0; y < h; y += rows) Rotate90Pixels<N>(dst, ds, src, ss, w, h, cw, 0, w, y, std::min<LONG>(h, y + rows));
}

// 4-byte pixels: strips of four source rows over the team, 4 x 4 blocks transposed in registers,
// in groups of 96 columns. The columns and rows left over beyond the blocks go the plain way.
void Rotate90Sse2x4(BYTE* dst, ptrdiff_t ds, const BYTE* src, ptrdiff_t ss, LONG w, LONG h, bool cw) {
  // Only whole 4 x 4 blocks go through the registers. For w = 10 and h = 7, w4 is 8 and there is
  // one strip, so the blocks cover columns 0..7 of rows 0..3.
  const LONG w4 = w & ~LONG(3), strips = h / 4;
  // The team shares out runs of strips; each run goes through every column group in turn (the
  // writes of different strips are disjoint).
  qk::rowteam::Ranges(strips, strips > 1, [&](int64_t firstStrip, int64_t lastStrip) {
  for (LONG gx = 0; gx < w4; gx += 96) {
    const LONG ge = std::min<LONG>(w4, gx + 96);
    for (LONG strip = LONG(firstStrip); strip < lastStrip; ++strip) {
      const LONG y = strip * 4;
      const BYTE* r0 = src + y * ss;
      const BYTE* r1 = r0 + ss;
      const BYTE* r2 = r1 + ss;
      const BYTE* r3 = r2 + ss;
      for (LONG x = gx; x < ge; x += 4) {
        const ptrdiff_t at = ptrdiff_t(x) * 4;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + at));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r2 + at));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r3 + at));
        // The first unpack interleaves pixels of two rows (a0 b0 a1 b1), the second joins the
        // halves, so col[0] is a0 b0 c0 d0: a source column that can be stored as one piece of a
        // destination row.
        const __m128i ab0 = _mm_unpacklo_epi32(a, b), cd0 = _mm_unpacklo_epi32(c, d);
        const __m128i ab1 = _mm_unpackhi_epi32(a, b), cd1 = _mm_unpackhi_epi32(c, d);
        __m128i col[4] = {_mm_unpacklo_epi64(ab0, cd0), _mm_unpackhi_epi64(ab0, cd0), _mm_unpacklo_epi64(ab1, cd1),
                          _mm_unpackhi_epi64(ab1, cd1)};  // column x + i of the four rows, top row first
        for (int i = 0; i < 4; ++i) {
          if (cw) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (w - 1 - x - i) * ds + ptrdiff_t(y) * 4), col[i]);
          } else {
            // Without cw, lower source rows lie further left, so the four pixels are reversed and
            // start at column h - 4 - y. With h = 7 and y = 0 that is column 3, byte 12 of the
            // row, which is why the store must accept unaligned addresses.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (x + i) * ds + ptrdiff_t(h - 4 - y) * 4),
                             _mm_shuffle_epi32(col[i], _MM_SHUFFLE(0, 1, 2, 3)));
          }
        }
      }
    }
  }
  });
  // These two calls split the remainder without overlap: first the columns right of the blocks
  // over the full height, then the rows below the strips up to w4. In the 10 x 7 case they take
  // columns 8..9 of rows 0..6, then columns 0..7 of rows 4..6.
  Rotate90Pixels<4>(dst, ds, src, ss, w, h, cw, w4, w, 0, h);
  Rotate90Pixels<4>(dst, ds, src, ss, w, h, cw, 0, w4, strips * 4, h);
}

// 16-byte pixels: groups of eight source rows moved column by column as 128-bit values (aligned).
void Rotate90Sse2x16(BYTE* dst, ptrdiff_t ds, const BYTE* src, ptrdiff_t ss, LONG w, LONG h, bool cw) {
  // The aligned loads and stores below fault on an address that is not a multiple of 16, so both
  // bit pointers and both strides must be multiples of 16; QkDibRotate90 checks this before
  // calling. Eight source rows at a time fill 128 adjacent bytes of a destination row.
  const LONG h8 = h & ~LONG(7);
  for (LONG y = 0; y < h8; y += 8) {
    for (LONG x = 0; x < w; ++x) {
      const BYTE* s = src + y * ss + ptrdiff_t(x) * 16;
      for (int k = 0; k < 8; ++k) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(s + k * ss));
        BYTE* d = cw ? dst + (w - 1 - x) * ds + ptrdiff_t(y + k) * 16 : dst + x * ds + ptrdiff_t(h - 1 - y - k) * 16;
        _mm_store_si128(reinterpret_cast<__m128i*>(d), v);
      }
    }
  }
  Rotate90Pixels<16>(dst, ds, src, ss, w, h, cw, 0, w, h8, h);
}

// Row y goes to row h - 1 - y and is written backwards from its last pixel. Source and destination
// must not overlap, since pixels are overwritten without being saved; the in-place functions below
// swap pairs instead.
template <int N>
void Rotate180Plain(BYTE* dst, ptrdiff_t ds, const BYTE* src, ptrdiff_t ss, LONG w, LONG h) {
  for (LONG y = 0; y < h; ++y) {
    const BYTE* s = src + y * ss;
    BYTE* d = dst + (h - 1 - y) * ds + ptrdiff_t(w - 1) * N;
    for (LONG x = 0; x < w; ++x) std::memcpy(d - ptrdiff_t(x) * N, s + ptrdiff_t(x) * N, N);
  }
}

template <int N>
void SwapPixels(BYTE* a, BYTE* b) {
  BYTE t[N];
  std::memcpy(t, a, N);
  std::memcpy(a, b, N);
  std::memcpy(b, t, N);
}

template <int N>
void Rotate180InPlacePlain(BYTE* bits, ptrdiff_t stride, LONG w, LONG h) {
  const ptrdiff_t last = ptrdiff_t(w - 1) * N;
  for (LONG y = 0; y < h / 2; ++y) {
    BYTE* a = bits + y * stride;
    BYTE* b = bits + (h - 1 - y) * stride + last;
    for (LONG x = 0; x < w; ++x) SwapPixels<N>(a + ptrdiff_t(x) * N, b - ptrdiff_t(x) * N);
  }
  // An odd height leaves a middle row that is its own partner. Only its first half is walked,
  // because going over the full width would swap each pair back; with an odd width the centre
  // pixel stays where it is.
  if (h % 2) {
    BYTE* m = bits + (h / 2) * stride;
    for (LONG x = 0; x < w / 2; ++x) SwapPixels<N>(m + ptrdiff_t(x) * N, m + last - ptrdiff_t(x) * N);
  }
}

// Rows of a multiple of 64 bytes, aligned: 16 bytes at a time from both ends, 4-byte pixels
// reversed within the register.
void Rotate180InPlaceSse2(BYTE* bits, ptrdiff_t stride, LONG w, LONG h, int n) {
  const ptrdiff_t rowBytes = ptrdiff_t(w) * n;
  auto reverse = [n](__m128i v) { return n == 4 ? _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3)) : v; };
  // Exchanges bytes from the start of row a with those at the end of row b, reversing pixel order
  // within each register. Both registers are loaded before either is stored, so a and b may be the
  // same row as long as only half of it is walked.
  auto exchange = [&](BYTE* a, BYTE* b, ptrdiff_t bytes) {
    for (ptrdiff_t i = 0; i < bytes; i += 16) {
      __m128i* pa = reinterpret_cast<__m128i*>(a + i);
      __m128i* pb = reinterpret_cast<__m128i*>(b + rowBytes - 16 - i);
      const __m128i va = _mm_load_si128(pa), vb = _mm_load_si128(pb);
      _mm_store_si128(pa, reverse(vb));
      _mm_store_si128(pb, reverse(va));
    }
  };
  for (LONG y = 0; y < h / 2; ++y) exchange(bits + y * stride, bits + (h - 1 - y) * stride, rowBytes);
  if (h % 2) {
    BYTE* m = bits + (h / 2) * stride;
    // A row of a multiple of 64 bytes has a half that is a multiple of 32, so the register steps
    // meet exactly in the middle. A row of 64 bytes takes two steps: bytes 0 and 16 against 48 and
    // 32.
    exchange(m, m, rowBytes / 2);
  }
}

bool Aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

}  // namespace

QK_API HRESULT QkDibRotate90(BITMAPINFOHEADER* dstHeader, void* dstBits, INT32 dstStride,
                             const BITMAPINFOHEADER* srcHeader, const void* srcBits, INT32 srcStride,
                             DWORD clockwise) {
  const HRESULT hr = TurnCheck(dstHeader, dstBits, srcHeader, srcBits, true);
  if (FAILED(hr)) return hr;
  const TurnImage s = TurnSize(srcHeader);
  const bool fast = Aligned16(dstBits) && Aligned16(srcBits) && dstStride % 16 == 0 && srcStride % 16 == 0 &&
                    QkGetCPUSupport(QKCPU_SSE2);
  const ptrdiff_t ds = TurnStride(dstHeader, dstStride), ss = TurnStride(srcHeader, srcStride);
  BYTE* d = static_cast<BYTE*>(dstBits);
  const BYTE* src = static_cast<const BYTE*>(srcBits);
  const bool cw = clockwise != 0;
  if (s.width == 0 || s.height == 0) return S_OK;
  // A stride argument of 0 passes the test above, so the computed strides are tested as well. Five
  // 4-byte pixels with stride 0 give rows of 20 bytes, which go the plain way.
  if (fast && ds % 16 == 0 && ss % 16 == 0) {
    if (s.pixelBytes == 4) {
      Rotate90Sse2x4(d, ds, src, ss, s.width, s.height, cw);
      return S_OK;
    }
    if (s.pixelBytes == 16) {
      Rotate90Sse2x16(d, ds, src, ss, s.width, s.height, cw);
      return S_OK;
    }
  }
  switch (s.pixelBytes) {
    case 2: Rotate90Plain<2>(d, ds, src, ss, s.width, s.height, cw); break;
    case 3: Rotate90Plain<3>(d, ds, src, ss, s.width, s.height, cw); break;
    case 4: Rotate90Plain<4>(d, ds, src, ss, s.width, s.height, cw); break;
    default: Rotate90Plain<16>(d, ds, src, ss, s.width, s.height, cw); break;
  }
  return S_OK;
}

QK_API HRESULT QkDibRotate180(BITMAPINFOHEADER* dstHeader, void* dstBits, INT32 dstStride,
                              const BITMAPINFOHEADER* srcHeader, const void* srcBits, INT32 srcStride) {
  const HRESULT hr = TurnCheck(dstHeader, dstBits, srcHeader, srcBits, false);
  if (FAILED(hr)) return hr;
  const TurnImage s = TurnSize(srcHeader);
  const ptrdiff_t ds = TurnStride(dstHeader, dstStride), ss = TurnStride(srcHeader, srcStride);
  BYTE* d = static_cast<BYTE*>(dstBits);
  const BYTE* src = static_cast<const BYTE*>(srcBits);
  switch (s.pixelBytes) {
    case 2: Rotate180Plain<2>(d, ds, src, ss, s.width, s.height); break;
    case 3: Rotate180Plain<3>(d, ds, src, ss, s.width, s.height); break;
    case 4: Rotate180Plain<4>(d, ds, src, ss, s.width, s.height); break;
    default: Rotate180Plain<16>(d, ds, src, ss, s.width, s.height); break;
  }
  return S_OK;
}

QK_API HRESULT QkDibRotate180InPlace(BITMAPINFOHEADER* header, void* bits, INT32 stride) {
  if (!header || !bits) return E_POINTER;
  const TurnImage s = TurnSize(header);
  if (!s.pixelBytes || !TurnPixelSupported(s.pixelBytes)) return E_NOTIMPL;
  // TurnCheck is not used here, so a negative width is caught at this point and ends the call with
  // nothing changed.
  if (s.width <= 0 || s.height == 0) return S_OK;
  const ptrdiff_t st = TurnStride(header, stride);
  BYTE* b = static_cast<BYTE*>(bits);
  // The SSE2 path needs aligned rows whose length is a multiple of 64 bytes, tested here as 512
  // bits: widths in multiples of 16 for 4-byte pixels and of 4 for 16-byte ones. Everything else
  // goes the plain way.
  if ((s.pixelBytes == 4 || s.pixelBytes == 16) && Aligned16(bits) && stride % 16 == 0 && st % 16 == 0 &&
      (int64_t(header->biBitCount) * s.width) % 512 == 0 && QkGetCPUSupport(QKCPU_SSE2)) {
    Rotate180InPlaceSse2(b, st, s.width, s.height, s.pixelBytes);
    return S_OK;
  }
  switch (s.pixelBytes) {
    case 2: Rotate180InPlacePlain<2>(b, st, s.width, s.height); break;
    case 3: Rotate180InPlacePlain<3>(b, st, s.width, s.height); break;
    case 4: Rotate180InPlacePlain<4>(b, st, s.width, s.height); break;
    default: Rotate180InPlacePlain<16>(b, st, s.width, s.height); break;
  }
  return S_OK;
}

namespace {

// A locked global-heap block of count 32-bit values; null when either step fails.
struct DitherRow {
  HGLOBAL handle = nullptr;
  INT32* values = nullptr;
  explicit DitherRow(size_t count) {
    handle = GlobalAlloc(GMEM_MOVEABLE, count * sizeof(INT32));
    if (handle) values = static_cast<INT32*>(GlobalLock(handle));
  }
  ~DitherRow() {
    if (values) GlobalUnlock(handle);
    if (handle) GlobalFree(handle);
  }
  DitherRow(const DitherRow&) = delete;
  DitherRow& operator=(const DitherRow&) = delete;
};

// The grey level is the plain mean of the first three bytes, rounded down: 10, 20 and 40 give 23.
// The fourth byte is ignored. The results are 32-bit because the dither adds errors that can take
// them below 0 or above 255.
void DitherGreyRow(INT32* out, const BYTE* row, DWORD width) {
  for (DWORD x = 0; x < width; ++x) out[x] = (INT32(row[4 * x]) + row[4 * x + 1] + row[4 * x + 2]) / 3;
}

}  // namespace

QK_API HRESULT QkDibBiLevelDither(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                  const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                                  INT32 bytesPerPixel) {
  DWORD width = 0, height = 0;
  const BYTE* src = nullptr;
  BYTE* dst = nullptr;
  const HRESULT hr = QkDibPrepareCopy(&width, &height, &src, &dst, dstBits, dstBounds, dstStride, dstRect, srcBits,
                                      srcBounds, srcStride, srcRect, bytesPerPixel);
  if (FAILED(hr)) return hr;
  if (!width || !height) return S_OK;
  DitherRow rowA(width), rowB(width);
  if (!rowA.values || !rowB.values) return E_OUTOFMEMORY;
  if (bytesPerPixel != 4) return S_OK;
  INT32* cur = rowA.values;
  INT32* next = rowB.values;
  // cur must hold the first row before the loop starts; each later row is loaded as next and
  // becomes cur through the swap.
  DitherGreyRow(cur, src, width);
  for (DWORD y = 0; y + 1 < height; ++y) {
    // Loading the next row has to come before the pixel loop, which adds this row's errors to it;
    // loading it afterwards would wipe them out.
    DitherGreyRow(next, src + ptrdiff_t(y + 1) * srcStride, width);
    BYTE* out = dst + ptrdiff_t(y) * dstStride;
    // Starting at 1 and stopping before the last column keeps x - 1 and x + 1 inside both rows.
    // Writing the test as x + 1 < width avoids subtracting from an unsigned width.
    for (DWORD x = 1; x + 1 < width; ++x) {
      const INT32 v = cur[x];
      INT32 e;
      if (v >= 127) {
        std::memset(out + 4 * x, 0xFF, 4);
        e = v - 255;
      } else {
        std::memset(out + 4 * x, 0, 4);
        e = v;
      }
      // The error is shared out in sixteenths as 7, 3, 5 and the rest. The last share is what
      // remains after the truncated divisions, so no error is lost: v = 100 is drawn black with e
      // = 100, which splits into 43, 18, 31 and 8.
      const INT32 right = 7 * e / 16, downLeft = 3 * e / 16, down = 5 * e / 16;
      cur[x + 1] += right;
      next[x - 1] += downLeft;
      next[x] += down;
      next[x + 1] += e - right - downLeft - down;
    }
    // The row that has collected the errors becomes the current one, and the used row's buffer is
    // refilled on the next pass.
    std::swap(cur, next);
  }
  return S_OK;
}
