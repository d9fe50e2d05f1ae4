// Mirroring and red/blue exchange run per-type row workers over one row job; the single-pixel
// operations go through the pixel exchange's reader and writer of the bitmap's type; the fade
// blends with 14-bit edge coverages.
#include "image/core/bitmap/qkdibops.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/qkmemory.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibcopy.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/bitmap/qkquantize.h"
#include "image/core/exchange/qkxchg.h"

namespace {

// The work of a flip or swap: the clipped area of one bitmap.
struct RowJob {
  BITMAPINFOHEADER* header;
  BYTE* bits;
  RECT rect;     // clipped, top-down frame
  INT32 width;   // of rect
  INT32 height;
  // Already resolved: RunRowJob replaces a caller's 0 by the stride rule.
  INT32 stride;
  INT32 bitsPerPixel;
  // Non-zero asks for that mirroring; the red/blue exchange passes 0 for both.
  INT32 horizontal;
  INT32 vertical;
  // Row y of the area (0 its top row), at the area's first byte.
  BYTE* Row(int64_t y) const {
    // The division drops any bits within the first byte, so this address is exact just for pixels
    // that start on a byte boundary. The vertical flip handles smaller pixels by working from bit
    // offsets instead.
    return qk::DibRow(header, bits, stride, rect.top + y) + int64_t(rect.left) * bitsPerPixel / 8;
  }
};
using RowWorker = HRESULT (*)(const RowJob& job);

// Exchanges the bits [first, end) (counted from the most significant bit of byte 0) of two rows.
void OpsSwapBits(BYTE* a, BYTE* b, int64_t first, int64_t end) {
  // Exchanges the bits lo to hi - 1 of byte i and leaves its other bits alone, so neighbouring
  // pixels that share the byte survive. For bits 12 to 20, byte 1 gets mask 0x0F and byte 2 gets
  // mask 0xF0.
  const auto partial = [&](int64_t i, int64_t lo, int64_t hi) {
    const BYTE mask = BYTE((0xFF >> (lo - 8 * i)) & (0xFF << (8 - (hi - 8 * i))));
    // x marks the masked bits in which the rows differ; flipping those in both rows exchanges
    // them.
    const BYTE x = BYTE((a[i] ^ b[i]) & mask);
    a[i] ^= x;
    b[i] ^= x;
  };
  int64_t i = first / 8;
  // A span that starts and ends inside one byte is finished here: the end is limited to the span's
  // end, and the increment makes both later steps find nothing.
  if (first % 8) {
    partial(i, first, std::min(end, 8 * i + 8));
    ++i;
  }
  // Whole bytes through a scratch block.
  BYTE scratch[4096];
  for (int64_t n; end / 8 > i; i += n) {
    n = std::min<int64_t>(end / 8 - i, sizeof scratch);
    std::memcpy(scratch, a + i, size_t(n));
    std::memcpy(a + i, b + i, size_t(n));
    std::memcpy(b + i, scratch, size_t(n));
  }
  if (8 * i < end) partial(i, std::max(first, 8 * i), end);
}

// Swaps pixels from both ends toward the middle. With a width of 5, pixels 0 and 4 and then 1 and
// 3 change places, and pixel 2 stays.
template <int Bytes>
void MirrorRow(BYTE* row, int width) {
  BYTE* l = row;
  BYTE* r = row + int64_t(width - 1) * Bytes;
  for (int k = 0; k < width / 2; ++k, l += Bytes, r -= Bytes) {
    BYTE t[Bytes];
    std::memcpy(t, l, Bytes);
    std::memcpy(l, r, Bytes);
    std::memcpy(r, t, Bytes);
  }
}

HRESULT FlipWorker(const RowJob& job) {
  // A horizontal flip the type cannot do is refused before anything moves.
  void (*mirror)(BYTE*, int) = nullptr;
  if (job.horizontal) {
    // Mirroring moves whole-byte pixels of these three sizes; other depths can be flipped
    // vertically but not horizontally.
    switch (job.header->biBitCount) {
      case 24: mirror = MirrorRow<3>; break;
      case 32: mirror = MirrorRow<4>; break;
      case 128: mirror = MirrorRow<16>; break;
      default: return E_NOTIMPL;
    }
  }
  // Pairs row i with row height - 1 - i, so an odd middle row stays put and the two rows of a swap
  // are never the same one. Working in bits keeps pixels outside the rectangle intact when an edge
  // falls inside a byte.
  if (job.vertical) {
    const int64_t firstBit = int64_t(job.rect.left) * job.bitsPerPixel;
    const int64_t spanBits = int64_t(job.width) * job.bitsPerPixel;
    for (int64_t i = 0; i < job.height / 2; ++i) {
      BYTE* a = qk::DibRow(job.header, job.bits, job.stride, job.rect.top + i);
      BYTE* b = qk::DibRow(job.header, job.bits, job.stride, job.rect.top + job.height - 1 - i);
      OpsSwapBits(a, b, firstBit, firstBit + spanBits);
    }
  }
  // Runs after the row exchange; with both flags set, the area ends up turned by 180 degrees.
  if (mirror)
    for (int64_t y = 0; y < job.height; ++y) mirror(job.Row(y), job.width);
  return S_OK;
}

HRESULT Swap3Worker(const RowJob& job) {
  for (int64_t y = 0; y < job.height; ++y) {
    BYTE* p = job.Row(y);
    for (int x = 0; x < job.width; ++x, p += 3) std::swap(p[0], p[2]);
  }
  return S_OK;
}

// Keeps bytes 1 and 3 of each pixel in place and exchanges bytes 0 and 2: 0x11223344 becomes
// 0x11443322. Four pixels go at once, with unaligned loads because the area may start at any
// pixel.
HRESULT Swap4Worker(const RowJob& job) {
  const __m128i keep = _mm_set1_epi32(int(0xFF00FF00u)), low = _mm_set1_epi32(0xFF);
  for (int64_t y = 0; y < job.height; ++y) {
    BYTE* p = job.Row(y);
    int x = 0;
    for (; x + 4 <= job.width; x += 4, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i r = _mm_and_si128(_mm_srli_epi32(v, 16), low), b = _mm_slli_epi32(_mm_and_si128(v, low), 16);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(_mm_and_si128(v, keep), _mm_or_si128(r, b)));
    }
    // The up to three pixels left over in the row get the same exchange one by one.
    for (; x < job.width; ++x, p += 4) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
      std::memcpy(p, &v, 4);
    }
  }
  return S_OK;
}

// Exchanges the first and third 4-byte channels of each 16-byte pixel as raw bytes, so the float
// values are not altered and no alignment is needed.
HRESULT SwapFloatWorker(const RowJob& job) {
  for (int64_t y = 0; y < job.height; ++y) {
    BYTE* p = job.Row(y);
    for (int x = 0; x < job.width; ++x, p += 16) {
      BYTE t[4];
      std::memcpy(t, p, 4);
      std::memcpy(p, p + 8, 4);
      std::memcpy(p + 8, t, 4);
    }
  }
  return S_OK;
}

// Workers by pixel type - 23 (types 23 to 33); null: E_NOTIMPL.
constexpr RowWorker kFlipWorkers[11] = {FlipWorker, FlipWorker, FlipWorker, FlipWorker, FlipWorker, FlipWorker,
                                        FlipWorker, nullptr,    FlipWorker, nullptr,    nullptr};
// By position, type 27 takes the 3-byte worker, 28 and 29 the 4-byte worker and 32 the float
// worker.
constexpr RowWorker kSwapWorkers[11] = {nullptr, nullptr, nullptr,     nullptr, Swap3Worker, Swap4Worker,
                                        Swap4Worker, nullptr, nullptr, SwapFloatWorker, nullptr};

// Pixel type, area and worker, then the worker. horizontal/vertical only for the flip.
HRESULT RunRowJob(const RowWorker (&table)[11], BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride,
                  INT32 horizontal, INT32 vertical) {
  if (!header) return E_INVALIDARG;
  const int type = QkGetPixelType(header);
  // This range check also keeps the table index below within 0 to 10.
  if (type < QKPT_PAL4 || type > QKPT_RGB10A2LOW) return E_NOTIMPL;
  RowJob job{};
  job.header = header;
  job.bits = QkDibBitsOrPacked(header, bits);
  job.stride = stride ? stride : INT32(qk::DibStride(header->biBitCount, header->biWidth));
  const RECT whole = {0, 0, header->biWidth, LONG(qk::DibRows(header))};
  job.rect = whole;
  if (rect) IntersectRect(&job.rect, rect, &whole);
  job.width = job.rect.right - job.rect.left;
  job.height = job.rect.bottom - job.rect.top;
  // An empty area is a success even for a type without a worker, because this check comes before
  // the table lookup.
  if (job.width < 1 || job.height < 1) return S_OK;
  const RowWorker worker = table[type - QKPT_PAL4];
  if (!worker) return E_NOTIMPL;
  job.bitsPerPixel = QkGetPixelBitsPerChannel(type, nullptr);
  job.horizontal = horizontal;
  job.vertical = vertical;
  return worker(job);
}

// The exchange record of one pixel of a type (source and destination alike), on the bitmap's
// colour table.
bool OpenPixelRecord(tQKDIBXCHGPARAMS* x, const BITMAPINFOHEADER* header, int type) {
  QkXCHGParams_Init(x);
  // On failure the record is cleaned up here, so callers clean it up just after a success.
  if (QkXCHGGetFunctionPointers(DWORD(type), DWORD(type), 0x13, x, nullptr, 0, 0) != S_OK) {
    QkXCHGParams_Cleanup(x);
    return false;
  }
  // The colour table is taken to start biSize bytes past the start of the header.
  qk::xchg::SetSourceColors(x, reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(header) + header->biSize),
                            header);
  return true;
}

// Address and bit of pixel (x, y) (y from the top).
BYTE* PixelAddress(const BITMAPINFOHEADER* header, const void* bits, INT32 stride, int type, INT32 x, INT32 y,
                   DWORD* bit) {
  // Computed in 64 bits, then split into whole bytes for the address and the remainder for the
  // bit: at 4 bits per pixel, x = 3 gives 12, so byte 1 and bit 4.
  const int64_t p = int64_t(x) * QkGetPixelBitsPerChannel(type, nullptr);
  *bit = DWORD(p % 8);
  return qk::DibRow(header, QkDibBitsOrPacked(header, bits), stride, y) + p / 8;
}

bool Inside(const BITMAPINFOHEADER* header, INT32 x, INT32 y) {
  return x >= 0 && x < header->biWidth && y >= 0 && y < qk::DibRows(header);
}

// A float channel scaled to 0..255 and truncated, as a byte (the low 8 bits).
BYTE ColourByte(float c) {
  // 0.5 gives 127, while 1.5 gives 382, whose low byte is 126: values above 1 wrap rather than
  // clamp.
  const double t = std::trunc(double(c) * 255.0);
  // NaN fails this comparison as well and gives 0, before a conversion that would be undefined.
  if (!(std::fabs(t) < 9.0e18)) return 0;
  return BYTE(int64_t(t) & 0xFF);
}

// Rounds toward minus infinity for a positive d. Negating both argument and result gives a
// ceiling: for 24576 and 16384, FloorDiv(-24576, 16384) is -2, so the ceiling is 2.
int64_t FloorDiv(int64_t v, int64_t d) { return v >= 0 ? v / d : -((-v + d - 1) / d); }

}  // namespace

QK_API BYTE QkLerp8(BYTE a, BYTE b, BYTE w) { return qk::Lerp8(a, b, w); }

QK_API HRESULT QkDibFlip(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride, INT32 horizontal,
                         INT32 vertical) {
  return RunRowJob(kFlipWorkers, header, bits, rect, stride, horizontal, vertical);
}

QK_API HRESULT QkDibSwapRB(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride) {
  return RunRowJob(kSwapWorkers, header, bits, rect, stride, 0, 0);
}

QK_API HRESULT QkDibGetPixel(const BITMAPINFOHEADER* header, const void* bits, INT32 stride, INT32 x, INT32 y,
                             UINT64* pixel) {
  if (!header || !pixel) return E_INVALIDARG;
  const int type = QkGetPixelType(header);
  // A position outside the bitmap reports E_NOTIMPL here, whereas QkDibSetPixel answers
  // E_INVALIDARG for it.
  if (!qk::IsBitmapPixelType(type) || !Inside(header, x, y)) return E_NOTIMPL;
  tQKDIBXCHGPARAMS rec;
  if (!OpenPixelRecord(&rec, header, type)) return E_NOTIMPL;
  rec.pSrc = PixelAddress(header, bits, stride, type, x, y, &rec.nSrcBit);
  rec.pfnRead(&rec);
  // The eight bytes are the four 16-bit channels of the first pixel slot. QkDibSetPixel takes the
  // same layout, so a value read here can be passed back to it.
  std::memcpy(pixel, &rec.aPixel.p16[0], sizeof *pixel);
  QkXCHGParams_Cleanup(&rec);
  return S_OK;
}

QK_API HRESULT QkDibSetPixel(BITMAPINFOHEADER* header, void* bits, INT32 stride, INT32 x, INT32 y, UINT64* pixel) {
  if (!header || !pixel) return E_INVALIDARG;
  const int type = QkGetPixelType(header);
  if (!qk::IsBitmapPixelType(type)) return E_NOTIMPL;
  if (!Inside(header, x, y)) return E_INVALIDARG;
  // Palette writers look the colour up in the inverse map of the bitmap's own palette.
  BYTE* inverse = nullptr;
  // The map is built before the record is opened, so from here on each way out has to free it.
  if (type == QKPT_PAL4 || type == QKPT_PAL8) {
    const HRESULT hr = QkDibCreateColorQuantizer(&inverse, header);
    if (hr != S_OK) return hr;
  }
  tQKDIBXCHGPARAMS rec;
  if (!OpenPixelRecord(&rec, header, type)) {
    qk::GlobalFreeLocked(inverse);
    return E_NOTIMPL;
  }
  // Set after OpenPixelRecord, which initialises the record.
  rec.pInverseColors = inverse;
  rec.pDst = PixelAddress(header, bits, stride, type, x, y, &rec.nDstBit);
  std::memcpy(&rec.aPixel.p16[0], pixel, sizeof *pixel);
  rec.pfnWrite(&rec);
  QkXCHGParams_Cleanup(&rec);
  qk::GlobalFreeLocked(inverse);
  return S_OK;
}

QK_API HRESULT QkDibFillRect(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride, const float* colour,
                             DWORD flags) {
  if (!colour) return E_INVALIDARG;
  // The colour array is ordered blue, green, red, alpha, but QkDibSet takes red first, hence the
  // swapped indices. The header is checked there.
  return QkDibSet(header, bits, rect, stride, colour[2], colour[1], colour[0], colour[3], flags);
}

QK_API HRESULT QkDibFillRectChannel(BITMAPINFOHEADER*, void*, const RECT*, INT32, INT32, float, DWORD) {
  return E_NOTIMPL;
}

// Moves each pixel of the area toward the colour by amount times the share of the pixel that the
// rectangle covers. Edge columns and rows get their own coverage, and a corner gets the product of
// both.
QK_API HRESULT QkDibFadeToColor(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride,
                                const float* colour, float amount, INT32 keepAlpha, DWORD flags) {
  if (!header || !colour) return E_INVALIDARG;
  const int type = QkGetPixelType(header);
  if (type != QKPT_BGRA8 && type != QKPT_BGRA8DEEP && type != QKPT_RGBAFLOAT) return E_NOTIMPL;

  // The area in 1/16384 pixel, in 64 bits.
  constexpr int64_t kOne = 16384;
  const int64_t rows = qk::DibRows(header);
  int64_t l = 0, t = 0, r = int64_t(header->biWidth) * kOne, b = rows * kOne;
  if (rect) {
    // Whole-pixel rectangles are scaled up to 1/16384 units, while sub-pixel ones already use
    // them.
    const int64_t unit = (flags & QKDIBFADE_SUBPIXEL) ? 1 : kOne;
    l = std::max(l, rect->left * unit);
    t = std::max(t, rect->top * unit);
    r = std::min(r, rect->right * unit);
    b = std::min(b, rect->bottom * unit);
  }
  if (r <= l || b <= t) return S_OK;
  // The first pixel is rounded down and the end rounded up, so partly covered pixels are included.
  // Plain division is enough for l and t because clipping made them non-negative.
  const int64_t x0 = l / kOne, y0 = t / kOne, x1 = -FloorDiv(-r, kOne), y1 = -FloorDiv(-b, kOne);
  // An area from 0.5 to 2.5 pixels (8192 to 40960) touches pixels 0 to 2 and covers half of the
  // first and last, 8192 each. When a single column is touched, its coverage is the full width r -
  // l.
  const int64_t covLeft = x1 - x0 == 1 ? r - l : kOne - l % kOne;
  // A remainder of 0 means the edge lies on a pixel boundary, so the last pixel is fully covered.
  const int64_t covRight = r % kOne ? r % kOne : kOne;
  const int64_t covTop = y1 - y0 == 1 ? b - t : kOne - t % kOne;
  const int64_t covBottom = b % kOne ? b % kOne : kOne;

  const float a = amount > 0.0f ? std::min(amount, 1.0f) : 0.0f;  // NaN gives 0
  const int64_t A = int64_t(a * 16384.0f);
  BYTE* base = QkDibBitsOrPacked(header, bits);
  // With keepAlpha the loops stop before the fourth channel, so alpha is not written.
  const int channels = keepAlpha ? 3 : 4;

  // Each row: its first pixel, the run between, its last pixel (the run's weight is the row's).
  const int64_t interior = std::max<int64_t>(0, x1 - x0 - 2);
  if (type == QKPT_RGBAFLOAT) {
    // This is 1/16384, turning a coverage into a weight of 0 to 1.
    constexpr float kUnit = 6.1035156e-5f;
    const float wl = float(covLeft) * kUnit, wr = float(covRight) * kUnit;
    const float wt = float(covTop) * kUnit, wb = float(covBottom) * kUnit;
    const auto fade = [&](float* p, float w) {
      for (int k = 0; k < channels; ++k) p[k] = p[k] + (colour[k] - p[k]) * w;
    };
    for (int64_t y = y0; y < y1; ++y) {
      // The first row is tested first, so a single-row area uses covTop, which then holds its
      // whole height.
      const float rowWeight = y == y0 ? a * wt : (y == y1 - 1 ? a * wb : a);
      float* p = reinterpret_cast<float*>(qk::DibRow(header, base, stride, y)) + x0 * 4;
      fade(p, rowWeight * wl);
      float* run = p + 4;
      // The vector form writes all four channels, so it can't be used when alpha is kept.
      if (channels == 4) {
        const __m128 c = _mm_loadu_ps(colour), w = _mm_set1_ps(rowWeight);
        for (int64_t i = 0; i < interior; ++i) {
          const __m128 v = _mm_loadu_ps(run + 4 * i);
          _mm_storeu_ps(run + 4 * i, _mm_add_ps(v, _mm_mul_ps(_mm_sub_ps(c, v), w)));
        }
      } else {
        for (int64_t i = 0; i < interior; ++i) fade(run + 4 * i, rowWeight);
      }
      // Skipped for a single column, which was already faded as the first pixel and would
      // otherwise be faded twice.
      if (x1 - x0 > 1) fade(p + 4 * (x1 - x0 - 1), rowWeight * wr);
    }
    return S_OK;
  }

  BYTE c[4];
  for (int k = 0; k < 4; ++k) c[k] = ColourByte(colour[k]);
  const int w8 = int(a * 255.0f) & 0xFF;
  // One table per channel holds the blended result for each byte value, so a pixel at the full
  // amount costs a lookup per channel instead of a blend.
  BYTE table[4][256];
  for (int k = 0; k < 4; ++k)
    for (int v = 0; v < 256; ++v) table[k][v] = qk::Lerp8(v, c[k], w8);
  // Pixels at amount P (1/16384): the tables at the full amount, else the blend by P in 1/255.
  const auto fade = [&](BYTE* p, int64_t count, int64_t P) {
    if (P == A) {
      for (int64_t i = 0; i < count; ++i, p += 4)
        for (int k = 0; k < channels; ++k) p[k] = table[k][p[k]];
    } else {
      // Partly covered pixels need their own weight: P = 4096 gives 4096 * 255 / 16384 = 63.
      const int w = int(P * 255 / kOne) & 0xFF;
      for (int64_t i = 0; i < count; ++i, p += 4)
        for (int k = 0; k < channels; ++k) p[k] = qk::Lerp8(p[k], c[k], w);
    }
  };
  for (int64_t y = y0; y < y1; ++y) {
    // Row amount in 1/16384. At amount 1 with half of the top row covered, R is 8192, and a corner
    // whose column is also half covered gets 4096, a quarter.
    const int64_t R = y == y0 ? A * covTop / kOne : (y == y1 - 1 ? A * covBottom / kOne : A);
    BYTE* p = qk::DibRow(header, base, stride, y) + x0 * 4;
    fade(p, 1, R * covLeft / kOne);
    fade(p + 4, interior, R);
    if (x1 - x0 > 1) fade(p + 4 * (x1 - x0 - 1), 1, R * covRight / kOne);
  }
  return S_OK;
}
