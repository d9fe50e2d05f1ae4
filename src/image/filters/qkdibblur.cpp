// The 3 x 3 blur and convolution, the shrink-and-enlarge channel blur and the accumulation.
#include "image/filters/qkdibblur.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "image/filters/qkdibprepare.h"
#include "image/filters/qkfilterrows.h"

namespace {

// A block of the global heap that lives as long as its owner; bytes is null when it could not be
// had.
struct BlurScratch {
  BYTE* bytes = nullptr;
  explicit BlurScratch(size_t size) { bytes = static_cast<BYTE*>(GlobalAlloc(GMEM_FIXED, size ? size : 1)); }
  ~BlurScratch() {
    if (bytes) GlobalFree(bytes);
  }
  BlurScratch(const BlurScratch&) = delete;
  BlurScratch& operator=(const BlurScratch&) = delete;
};

float BlurLoadF(const BYTE* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}
void BlurStoreF(BYTE* p, float f) { std::memcpy(p, &f, 4); }

// The weights of one 3 x 3 pass in both forms.
struct BlurKernel {
  int64_t weight[9];
  int64_t divisor;
  float weightF[9];  // weight / divisor in single precision
  bool clampAlphaF;  // float alpha limited to 0..1
};

// One output row from copies of the three source rows (up, mid, down), columns clamped here.
void BlurRow8(BYTE* out, const BYTE* const rows[3], DWORD width, const BlurKernel& k) {
  for (DWORD x = 0; x < width; ++x) {
    const size_t col[3] = {4 * size_t(x ? x - 1 : 0), 4 * size_t(x), 4 * size_t(x + 1 < width ? x + 1 : x)};
    for (int c = 0; c < 4; ++c) {
      int64_t sum = 0;
      for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) sum += k.weight[3 * j + i] * rows[j][col[i] + c];
      out[4 * size_t(x) + c] = BYTE(std::clamp<int64_t>(sum / k.divisor, 0, 255));
    }
  }
}

void BlurRowF(BYTE* out, const BYTE* const rows[3], DWORD width, const BlurKernel& k) {
  for (DWORD x = 0; x < width; ++x) {
    const size_t col[3] = {16 * size_t(x ? x - 1 : 0), 16 * size_t(x), 16 * size_t(x + 1 < width ? x + 1 : x)};
    for (int c = 0; c < 4; ++c) {
      float sum = k.weightF[0] * BlurLoadF(rows[0] + col[0] + 4 * c);
      for (int n = 1; n < 9; ++n) sum += k.weightF[n] * BlurLoadF(rows[n / 3] + col[n % 3] + 4 * c);
      if (c == 3 && k.clampAlphaF) sum = std::clamp(sum, 0.0f, 1.0f);
      BlurStoreF(out + 16 * size_t(x) + 4 * c, sum);
    }
  }
}

// The course of both 3 x 3 operations. The source rows are copied into a ring of three before the
// destination row they feed is written, so a destination that is its own source reads the
// unfiltered pixels.
HRESULT Blur3x3(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect, const void* srcBits,
                const RECT* srcBounds, INT32 srcStride, const RECT* srcRect, DWORD pixelSize, const BlurKernel& k) {
  DWORD width = 0, height = 0;
  const BYTE* src = nullptr;
  BYTE* dst = nullptr;
  const INT32 bpp = pixelSize == 4 || pixelSize == 16 ? INT32(pixelSize) : 16;
  const HRESULT hr = QkDibPrepareCopy(&width, &height, &src, &dst, dstBits, dstBounds, dstStride, dstRect, srcBits,
                                      srcBounds, srcStride, srcRect, bpp);
  if (FAILED(hr)) return hr;
  if (pixelSize != 4 && pixelSize != 16) return E_NOTIMPL;
  if (!width || !height) return S_OK;
  if (!dstBits || !srcBits) return E_POINTER;
  const size_t rowBytes = size_t(width) * bpp;
  auto srcRow = [&](DWORD y) { return src + ptrdiff_t(y) * srcStride; };
  // Rows are read where they are unless the destination's rows overlap the source's.
  const auto span = [&](const BYTE* first, INT32 stride) {
    const BYTE* last = first + ptrdiff_t(height - 1) * stride;
    return std::pair{std::min(first, last), std::max(first, last) + rowBytes};
  };
  const auto [srcLo, srcHi] = span(src, srcStride);
  const auto [dstLo, dstHi] = span(dst, dstStride);
  const bool ringed = !(dstHi <= srcLo || srcHi <= dstLo);
  // The fixed blur's 8-bit rows have vector forms, which keep column sums of 16 bits per channel.
  static const int64_t kFixed[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  const bool fixed = bpp == 4 && k.divisor == 16 && std::equal(k.weight, k.weight + 9, kFixed);
  BlurScratch ring((ringed ? 3 * rowBytes : 0) + (fixed ? 2 * rowBytes : 0));
  if (!ring.bytes) return E_OUTOFMEMORY;
  auto* sums = reinterpret_cast<uint16_t*>(ring.bytes + (ringed ? 3 * rowBytes : 0));
  const qk::filterrows::Blur3x3RowFn fixedRow = fixed ? qk::filterrows::Blur3x3Row() : nullptr;
  auto copy = [&](DWORD y) {
    if (ringed) std::memcpy(ring.bytes + (y % 3) * rowBytes, srcRow(y), rowBytes);
  };
  auto row = [&](DWORD y) { return ringed ? ring.bytes + (y % 3) * rowBytes : srcRow(y); };
  copy(0);
  for (DWORD y = 0; y < height; ++y) {
    if (y + 1 < height) copy(y + 1);
    const DWORD up = y ? y - 1 : 0, down = y + 1 < height ? y + 1 : y;
    const BYTE* rows[3] = {row(up), row(y), row(down)};
    BYTE* out = dst + ptrdiff_t(y) * dstStride;
    if (fixedRow)
      fixedRow(rows[0], rows[1], rows[2], out, int(width), sums);
    else if (bpp == 4)
      BlurRow8(out, rows, width, k);
    else
      BlurRowF(out, rows, width, k);
  }
  return S_OK;
}

// One channel of a pixel as a number (byte or float).
double BlurChannelGet(const BYTE* p, bool is8) { return is8 ? double(*p) : double(BlurLoadF(p)); }

RECT BlurClip(const RECT& a, const RECT& b) {
  RECT r = {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (r.left >= r.right || r.top >= r.bottom) r = RECT{0, 0, 0, 0};
  return r;
}

// Bounded conversion of a sub-pixel value to 64 bits; far or undefined values become a position
// that lies outside any image.
int64_t BlurSubPixel(double pixels) {
  const double v = std::trunc(pixels * 16384.0);
  if (!(std::fabs(v) < 0x1p52)) return INT64_C(1) << 52;
  return int64_t(v);
}

}  // namespace

QK_API HRESULT QkDibBlur(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                         const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                         DWORD pixelSize) {
  static const INT32 weights[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  BlurKernel k{};
  for (int i = 0; i < 9; ++i) {
    k.weight[i] = weights[i];
    // weight / 16 is exact, so the sum of the scaled terms is the sum times 0.0625.
    k.weightF[i] = float(weights[i]) * 0.0625f;
  }
  k.divisor = 16;
  k.clampAlphaF = false;
  return Blur3x3(dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds, srcStride, srcRect, pixelSize, k);
}

QK_API HRESULT QkDib3x3Convolution(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                   const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                                   DWORD pixelSize, const INT32* kernel, INT32 divisor) {
  if (!kernel) return E_POINTER;
  if (!divisor) return E_INVALIDARG;
  BlurKernel k{};
  for (int i = 0; i < 9; ++i) {
    k.weight[i] = kernel[i];
    k.weightF[i] = float(kernel[i]) / float(divisor);
  }
  k.divisor = divisor;
  k.clampAlphaF = true;
  return Blur3x3(dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds, srcStride, srcRect, pixelSize, k);
}

QK_API HRESULT QkDibChannelBlur(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                QKDIBCHANNEL dstChannel, const void* srcBits, const RECT* srcBounds, INT32 srcStride,
                                const RECT* srcRect, QKDIBCHANNEL srcChannel, INT32 pixelSize, double amount) {
  DWORD W = 0, H = 0;
  const BYTE* src = nullptr;
  BYTE* dst = nullptr;
  const INT32 bpp = pixelSize == 4 || pixelSize == 16 ? pixelSize : 16;
  HRESULT hr = QkDibPrepareCopy(&W, &H, &src, &dst, dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds,
                                srcStride, srcRect, bpp);
  if (FAILED(hr)) return hr;
  if (pixelSize != 4 && pixelSize != 16) return E_NOTIMPL;
  if (!W || !H) return S_OK;
  if (!dstBits || !srcBits) return E_POINTER;
  if (std::isnan(amount)) return E_INVALIDARG;

  const double f = 1.0 - amount;
  const int64_t w2 = std::max<int64_t>(int64_t(std::clamp(double(W) * f, 0.0, 0x1p40)), 2);
  const int64_t h2 = std::max<int64_t>(int64_t(std::clamp(double(H) * f, 0.0, 0x1p40)), 2);
  const bool is8 = pixelSize == 4;
  const INT32 dOff = GetByteOffsetFromChannelEnum(dstChannel, pixelSize);
  const INT32 sOff = GetByteOffsetFromChannelEnum(srcChannel, pixelSize);

  // The source region: the source rectangle clipped to the source bounds (it may reach beyond the
  // pixels paired with the destination).
  const RECT sReg = BlurClip(srcRect ? *srcRect : *srcBounds, *srcBounds);
  const int64_t sw = int64_t(sReg.right) - sReg.left, sh = int64_t(sReg.bottom) - sReg.top;
  const bool unreduced = w2 == W && h2 == H;
  // A reduced size beyond the source region would make boxes of no pixels.
  if (!unreduced && (w2 > sw || h2 > sh)) return E_INVALIDARG;

  // The reduced channel (bytes for 8-bit pixels, floats otherwise) is made before the
  // destination is filled, so a failed allocation leaves the destination as it was and a
  // destination that is its own source still reads its pixels.
  const size_t cell = is8 ? 1 : 4;
  BlurScratch buffer((unreduced ? size_t(W) * H : size_t(w2) * size_t(h2)) * cell);
  if (!buffer.bytes) return E_OUTOFMEMORY;
  auto dstCh = [&](int64_t x, int64_t y) { return dst + y * dstStride + x * bpp + dOff; };

  if (unreduced) {
    // No reduction: the blurred channel is the channel itself.
    for (DWORD y = 0; y < H; ++y)
      for (DWORD x = 0; x < W; ++x)
        std::memcpy(buffer.bytes + (size_t(y) * W + x) * cell, src + ptrdiff_t(y) * srcStride + x * bpp + sOff, cell);
    hr = QkDibSetUnscaled(dstBits, dstBounds, dstStride, dstRect, pixelSize, 0.0, 0.0, 0.0, 1.0);
    if (FAILED(hr)) return hr;
    for (DWORD y = 0; y < H; ++y)
      for (DWORD x = 0; x < W; ++x) std::memcpy(dstCh(x, y), buffer.bytes + (size_t(y) * W + x) * cell, cell);
    return S_OK;
  }

  // Box averages of the source channel; steps and spacings in 1/16384 pixel.
  const BYTE* sFirst = static_cast<const BYTE*>(srcBits) + int64_t(sReg.top) * srcStride + int64_t(sReg.left) * bpp + sOff;
  const int64_t sx = int64_t(double(sw) / double(w2) * 16384.0), sy = int64_t(double(sh) / double(h2) * 16384.0);
  const int64_t nx = sx / 16384, ny = sy / 16384;
  const int64_t px = int64_t(double(sx) / double(nx)), py = int64_t(double(sy) / double(ny));
  const double scale = 1.0 / double(nx * ny);
  for (int64_t by = 0; by < h2; ++by) {
    for (int64_t bx = 0; bx < w2; ++bx) {
      double sum = 0;
      for (int64_t j = 0; j < ny; ++j) {
        const BYTE* row = sFirst + ((by * sy + j * py) / 16384) * srcStride;
        for (int64_t i = 0; i < nx; ++i) sum += BlurChannelGet(row + ((bx * sx + i * px) / 16384) * bpp, is8);
      }
      BYTE* cellAt = buffer.bytes + size_t(by * w2 + bx) * cell;
      if (is8)
        *cellAt = BYTE(sum * scale);
      else
        BlurStoreF(cellAt, float(sum * scale));
    }
  }

  hr = QkDibSetUnscaled(dstBits, dstBounds, dstStride, dstRect, pixelSize, 0.0, 0.0, 0.0, 1.0);
  if (FAILED(hr)) return hr;

  // Bilinear enlargement; the steps keep the right and lower neighbours inside the buffer.
  const int64_t ux = (w2 * 16384 - 16384) / W, uy = (h2 * 16384 - 16384) / H;
  for (int64_t y = 0; y < H; ++y) {
    const int64_t fy = y * uy, r = fy / 16384, ay = fy % 16384;
    for (int64_t x = 0; x < W; ++x) {
      const int64_t fx = x * ux, c = fx / 16384, ax = fx % 16384;
      const int64_t w00 = (16384 - ax) * (16384 - ay) / 16384, w01 = ax * (16384 - ay) / 16384;
      const int64_t w10 = (16384 - ax) * ay / 16384, w11 = ax * ay / 16384;
      const size_t i00 = size_t(r * w2 + c), i10 = i00 + size_t(w2);
      if (is8) {
        const BYTE* b = buffer.bytes;
        *dstCh(x, y) = BYTE((w00 * b[i00] + w01 * b[i00 + 1] + w10 * b[i10] + w11 * b[i10 + 1]) >> 14);
      } else {
        auto at = [&](size_t i) { return BlurLoadF(buffer.bytes + 4 * i); };
        const float v = (float(w00) * at(i00) + float(w01) * at(i00 + 1) + float(w10) * at(i10) +
                         float(w11) * at(i10 + 1)) * (1.0f / 16384.0f);
        BlurStoreF(dstCh(x, y), v);
      }
    }
  }
  return S_OK;
}

QK_API HRESULT QkDibAccumulate(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                               const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                               INT32 mode, double opacity, double dx, double dy, DWORD pixelSize) {
  if (!dstBits || !dstBounds) return E_POINTER;
  if (mode != 2 && mode != 3) return E_NOTIMPL;
  if (!srcBits || !srcBounds) return E_POINTER;
  DWORD W = 0, H = 0;
  const BYTE* src = nullptr;
  BYTE* dst = nullptr;
  const INT32 bpp = pixelSize == 4 || pixelSize == 16 ? INT32(pixelSize) : 16;
  const HRESULT hr = QkDibPrepareCopy(&W, &H, &src, &dst, dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds,
                                      srcStride, srcRect, bpp);
  if (FAILED(hr)) return hr;
  if (!W || !H) return S_OK;
  if (mode == 2 || (pixelSize != 4 && pixelSize != 16)) return E_NOTIMPL;

  const double o = !(opacity > 0.0) ? 0.0 : std::min(opacity, 1.0);
  const int64_t q = int64_t(o * 16384.0);
  const int64_t ox = BlurSubPixel(dx), oy = BlurSubPixel(dy);
  const float g = float(q) * 0x1p-14f;
  for (int64_t y = 0; y < H; ++y) {
    BYTE* out = dst + y * dstStride;
    const int64_t sy = oy + 16384 * y;
    for (int64_t x = 0; x < W; ++x) {
      const int64_t sx = ox + 16384 * x;
      // Positions beyond 32 bits lie outside the region and give a zero sample.
      const bool fits = sx >= INT32_MIN && sx <= INT32_MAX && sy >= INT32_MIN && sy <= INT32_MAX;
      if (pixelSize == 4) {
        BYTE s[4] = {0, 0, 0, 0};
        if (fits) QkGetSubPixel32Safe(s, src, INT32(W), INT32(H), srcStride, INT32(sx), INT32(sy));
        BYTE* d = out + 4 * x;
        for (int c = 0; c < 4; ++c) d[c] = BYTE(std::clamp<int64_t>(d[c] + s[c] * q / 16384, 0, 255));
      } else {
        float s[4] = {0, 0, 0, 0};
        if (fits) QkGetSubPixel128Safe(s, src, INT32(W), INT32(H), srcStride, INT32(sx), INT32(sy));
        BYTE* d = out + 16 * x;
        for (int c = 0; c < 4; ++c) {
          float v = s[c] * g + BlurLoadF(d + 4 * c);
          if (c == 3) v = std::clamp(v, 0.0f, 1.0f);
          BlurStoreF(d + 4 * c, v);
        }
      }
    }
  }
  return S_OK;
}
