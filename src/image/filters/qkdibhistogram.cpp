// Histograms count straight from the packed pixel words, one counting routine per layout; the
// statistics, the tone table and the equalization are built on them.
#include "image/filters/qkdibhistogram.h"

#include <algorithm>
#include <cstring>

#include "base/qkmemory.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkpixeltype.h"

namespace {

// The clipped area of one bitmap.
struct HistArea {
  const BITMAPINFOHEADER* header;
  BYTE* bits;
  INT32 stride;
  RECT rect;  // top-down frame
  INT32 width;
  INT32 height;
  int bitsPerPixel;
  // First pixel of row y of the area (0 its top row).
  BYTE* Row(int64_t y) const {
    return qk::DibRow(header, bits, stride, rect.top + y) + int64_t(rect.left) * bitsPerPixel / 8;
  }
};

HistArea HistOpen(const BITMAPINFOHEADER* header, const void* bits, const RECT* rect, INT32 stride, int type) {
  HistArea a{};
  a.header = header;
  a.bits = QkDibBitsOrPacked(header, bits);
  a.bitsPerPixel = QkGetPixelBitsPerChannel(type, nullptr);
  a.stride = stride ? stride : INT32(qk::DibStride(a.bitsPerPixel, header->biWidth));
  const RECT whole = {0, 0, header->biWidth, LONG(std::min<int64_t>(qk::DibRows(header), 0x7FFFFFFF))};
  a.rect = whole;
  if (rect) IntersectRect(&a.rect, rect, &whole);
  a.width = std::max<INT32>(a.rect.right - a.rect.left, 0);
  a.height = std::max<INT32>(a.rect.bottom - a.rect.top, 0);
  return a;
}

// Channel depths of a type: red, green, blue, alpha (0 for none). Types whose channels have no
// integer bins (outside 23..33, and the float type) give zeros.
struct HistDepths {
  int red, green, blue, alpha;
};
HistDepths HistDepthsOf(int type) {
  if (type < QKPT_PAL4 || type > QKPT_RGB10A2LOW || type == QKPT_RGBAFLOAT) return {};
  tQKPIXELBITS b;
  QkGetPixelBitsPerChannel(type, &b);
  return {b.c0, b.c1, b.c2, b.c3};
}

// The four count arrays of a counting routine: the caller's, or a one-bin scratch with a mask of 0.
struct HistBins {
  DWORD* r;
  DWORD* g;
  DWORD* b;
  DWORD* a;
  DWORD mr, mg, mb, ma;
};

// Counts every pixel of the area: load(p) gives the packed value of the pixel at p; shifts and
// widths place each channel in it. With Unmasked, every array is the caller's and the channel
// masks are the channel widths' own.
template <int Bytes, bool Unmasked, class Load>
void HistCount(const HistArea& a, const HistBins& h, Load load, int rs, int gs, int bs, int as) {
  for (int64_t y = a.height - 1; y >= 0; --y) {
    const BYTE* p = a.Row(y);
    for (INT32 x = 0; x < a.width; ++x, p += Bytes) {
      const uint64_t v = load(p);
      if constexpr (Unmasked) {
        ++h.r[(v >> rs) & h.mr];
        ++h.g[(v >> gs) & h.mg];
        ++h.b[(v >> bs) & h.mb];
        ++h.a[(v >> as) & h.ma];
      } else {
        ++h.r[(v >> rs) & h.mr];
        ++h.g[(v >> gs) & h.mg];
        ++h.b[(v >> bs) & h.mb];
        if (as >= 0) ++h.a[(v >> as) & h.ma];
      }
    }
  }
}

// Pixels of 8-bit BGRA: two interleaved sets of counts, so that runs of equal pixels do not wait
// on the increment of one counter, summed into the caller's arrays at the end.
void HistCountBGRA(const HistArea& a, const HistBins& h) {
  DWORD* out[4] = {h.b, h.g, h.r, h.a};
  const bool given[4] = {h.mb != 0, h.mg != 0, h.mr != 0, h.ma != 0};
  // counts[(set * 4 + channel) * 256 + value]: two sets for pixel pairs, one for an odd last pixel.
  DWORD counts[12 * 256] = {};
  for (int64_t y = a.height - 1; y >= 0; --y) {
    const BYTE* p = a.Row(y);
    INT32 x = 0;
    for (; x + 2 <= a.width; x += 2, p += 8) {
      ++counts[0 * 256 + p[0]];
      ++counts[1 * 256 + p[1]];
      ++counts[2 * 256 + p[2]];
      ++counts[3 * 256 + p[3]];
      ++counts[4 * 256 + p[4]];
      ++counts[5 * 256 + p[5]];
      ++counts[6 * 256 + p[6]];
      ++counts[7 * 256 + p[7]];
    }
    if (x < a.width) {
      ++counts[8 * 256 + p[0]];
      ++counts[9 * 256 + p[1]];
      ++counts[10 * 256 + p[2]];
      ++counts[11 * 256 + p[3]];
    }
  }
  for (int c = 0; c < 4; ++c) {
    if (!given[c]) continue;
    for (int i = 0; i < 256; ++i)
      out[c][i] += counts[c * 256 + i] + counts[(4 + c) * 256 + i] + counts[(8 + c) * 256 + i];
  }
}

template <int Bytes>
uint64_t HistLoad(const BYTE* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, Bytes);
  return v;
}

// The counting routine of a layout. false for the types that have none.
bool HistCountLayout(int type, const HistArea& a, const HistBins& h, bool unmasked) {
  // Channel positions: red, green, blue, alpha shifts (-1: no alpha).
  switch (type) {
    case QKPT_RGB555:
      if (unmasked) HistCount<2, true>(a, h, HistLoad<2>, 10, 5, 0, 15);
      else HistCount<2, false>(a, h, HistLoad<2>, 10, 5, 0, 15);
      return true;
    case QKPT_RGB565: HistCount<2, false>(a, h, HistLoad<2>, 11, 5, 0, -1); return true;
    case QKPT_RGB24: HistCount<3, false>(a, h, HistLoad<3>, 16, 8, 0, -1); return true;
    case QKPT_BGRA8:
    case QKPT_BGRA8DEEP: HistCountBGRA(a, h); return true;
    case QKPT_RGB10A2:
      if (unmasked) HistCount<4, true>(a, h, HistLoad<4>, 20, 10, 0, 30);
      else HistCount<4, false>(a, h, HistLoad<4>, 20, 10, 0, 30);
      return true;
    case QKPT_RGBA16:
      if (unmasked) HistCount<8, true>(a, h, HistLoad<8>, 32, 16, 0, 48);
      else HistCount<8, false>(a, h, HistLoad<8>, 32, 16, 0, 48);
      return true;
    case QKPT_RGB10A2LOW:
      if (unmasked) HistCount<4, true>(a, h, HistLoad<4>, 22, 12, 2, 0);
      else HistCount<4, false>(a, h, HistLoad<4>, 22, 12, 2, 0);
      return true;
    default: return false;
  }
}

// Brightness of 8-bit BGRA and 16-bit RGBA pixels: trunc((blue + green + red) / 3).
void HistBrightness(int type, const HistArea& a, DWORD* out) {
  for (int64_t y = a.height - 1; y >= 0; --y) {
    const BYTE* p = a.Row(y);
    if (type == QKPT_RGBA16) {
      for (INT32 x = 0; x < a.width; ++x, p += 8) {
        WORD c[3];
        std::memcpy(c, p, 6);
        ++out[(DWORD(c[0]) + c[1] + c[2]) / 3];
      }
    } else {
      for (INT32 x = 0; x < a.width; ++x, p += 4) ++out[(DWORD(p[0]) + p[1] + p[2]) / 3];
    }
  }
}

void HistZero(DWORD* bins, int depth) {
  if (bins) std::memset(bins, 0, sizeof(DWORD) << depth);
}

}  // namespace

QK_API HRESULT QkDibHistogram(const BITMAPINFOHEADER* header, const void* bits, const RECT* rect, INT32 stride,
                              DWORD* red, DWORD* green, DWORD* blue, DWORD* alpha, DWORD* summed,
                              DWORD* brightness) {
  if (!header) return E_POINTER;
  const int type = QkGetPixelType(header);
  if (type < QKPT_PAL4 || type > QKPT_RGB10A2LOW) return E_NOTIMPL;
  const HistArea a = HistOpen(header, bits, rect, stride, type);
  if (!a.bitsPerPixel) return E_INVALIDARG;
  // The float type's channels have no bins to zero (2^32 of them each).
  const HistDepths d = HistDepthsOf(type);
  if (type != QKPT_RGBAFLOAT) {
    HistZero(red, d.red);
    HistZero(green, d.green);
    HistZero(blue, d.blue);
    HistZero(alpha, d.alpha);
    HistZero(brightness, d.red);
  }
  if (!a.width || !a.height) return S_OK;
  if (type == QKPT_PAL4 || type == QKPT_PAL8 || type == QKPT_RGBAFLOAT) return E_NOTIMPL;

  DWORD scratch = 0;
  HistBins h{red ? red : &scratch,
             green ? green : &scratch,
             blue ? blue : &scratch,
             alpha && d.alpha ? alpha : &scratch,
             red ? (1u << d.red) - 1 : 0,
             green ? (1u << d.green) - 1 : 0,
             blue ? (1u << d.blue) - 1 : 0,
             alpha && d.alpha ? (1u << d.alpha) - 1 : 0};
  HistCountLayout(type, a, h, red && green && blue && alpha);

  if (summed) {
    const DWORD n = 1u << d.red;
    for (DWORD i = 0; i < n; ++i) {
      DWORD s = 0;
      if (red) s += red[i];
      if (green) s += type == QKPT_RGB565 ? green[2 * i] + green[2 * i + 1] : green[i];
      if (blue) s += blue[i];
      summed[i] = s;
    }
  }
  if (brightness && (type == QKPT_BGRA8 || type == QKPT_BGRA8DEEP || type == QKPT_RGBA16))
    HistBrightness(type, a, brightness);
  return S_OK;
}

QK_API HRESULT QkDibStats(const BITMAPINFOHEADER* header, const void* bits, const RECT* rect, INT32 stride,
                          tQKDIBSTATS* stats) {
  if (!header || !stats) return E_POINTER;
  const int type = QkGetPixelType(header);
  if (!QkGetPixelBitsPerChannel(type, nullptr)) return E_INVALIDARG;
  const HistDepths d = HistDepthsOf(type);
  // Types without integer bins: what the histogram says of them, without allocating for it.
  if (!d.red) return QkDibHistogram(header, bits, rect, stride, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  const int depths[4] = {d.red, d.green, d.blue, d.alpha};
  size_t offsets[4], total = 0;
  for (int c = 0; c < 4; ++c) {
    offsets[c] = total;
    total += size_t(1) << depths[c];
  }
  auto* block = static_cast<DWORD*>(qk::GlobalAllocLocked(total * sizeof(DWORD)));
  if (!block) return E_OUTOFMEMORY;
  const HRESULT hr = QkDibHistogram(header, bits, rect, stride, block + offsets[0], block + offsets[1],
                                    block + offsets[2], block + offsets[3], nullptr, nullptr);
  if (FAILED(hr)) {
    qk::GlobalFreeLocked(block);
    return hr;
  }
  float* out[4] = {&stats->redMin, &stats->greenMin, &stats->blueMin, &stats->alphaMin};
  for (int c = 0; c < 4; ++c) {
    float* f = out[c];
    f[0] = f[1] = f[2] = 0;
    if (!depths[c]) continue;
    const DWORD* bins = block + offsets[c];
    const DWORD n = 1u << depths[c];
    const double top = double(n - 1);
    double sum = 0;
    uint64_t count = 0;
    for (DWORD i = 0; i < n; ++i) {
      if (!bins[i]) continue;
      const double v = i / top;
      if (!count) f[0] = float(v);
      f[1] = float(v);
      sum += bins[i] * v;
      count += bins[i];
    }
    if (count) f[2] = float(sum / double(count));
  }
  qk::GlobalFreeLocked(block);
  return S_OK;
}

QK_API HRESULT QkDibLUT(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride, const WORD* table,
                        DWORD /*reserved*/) {
  if (!header) return E_POINTER;
  const int type = QkGetPixelType(header);
  if (type < QKPT_PAL4 || type > QKPT_RGB10A2LOW || !QkGetPixelBitsPerChannel(type, nullptr)) return E_NOTIMPL;
  const HistArea a = HistOpen(header, bits, rect, stride, type);
  if (!a.width || !a.height) return S_OK;
  if (type != QKPT_RGBA16) return E_NOTIMPL;
  if (!table) return E_POINTER;
  for (int64_t y = a.height - 1; y >= 0; --y) {
    BYTE* p = a.Row(y);
    for (INT32 x = 0; x < a.width; ++x, p += 8) {
      WORD px[3];  // blue, green, red
      std::memcpy(px, p, 6);
      // A white pixel's index (65536) lies one past the table: it takes the last entry, and its
      // gain is that entry's over 65535, so that an identity table keeps white.
      const int64_t m = std::min<int64_t>((int64_t(px[0]) + px[1] + px[2]) / 3 + 1, 65535);
      const double k = table[m];
      // Red, green, blue: the order in which overflow is shared out.
      int64_t c[3];
      for (int i = 0; i < 3; ++i) c[i] = int64_t(double(px[2 - i]) * k / double(m));
      if (c[0] + c[1] + c[2] > 3 * 65535) {
        c[0] = c[1] = c[2] = 65535;
      } else {
        for (int i = 0; i < 3; ++i) {
          if (c[i] <= 65535) continue;
          const int64_t half = (c[i] - 65535) / 2;
          c[i] = 65535;
          const int j = (i + 1) % 3, l = (i + 2) % 3;
          c[j] += half;
          c[l] += half;
          if (c[j] > 65535) {
            c[l] += c[j] - 65535;
            c[j] = 65535;
          } else if (c[l] > 65535) {
            c[j] += c[l] - 65535;
            c[l] = 65535;
          }
        }
      }
      for (int i = 0; i < 3; ++i) px[2 - i] = WORD(c[i]);
      std::memcpy(p, px, 6);
    }
  }
  return S_OK;
}

QK_API HRESULT QkDibEqualize(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride) {
  if (!header) return E_POINTER;
  const int type = QkGetPixelType(header);
  const HistDepths d = HistDepthsOf(type);
  if (!d.red) return E_NOTIMPL;
  // The pixels counted: those of the clipped rectangle, so that the table's top reaches full scale
  // whatever part of the rectangle lies outside the bitmap.
  const HistArea a = HistOpen(header, bits, rect, stride, type);
  const uint64_t n = uint64_t(a.width) * uint64_t(a.height);
  if (n < 1) return S_OK;
  const DWORD bins = 1u << d.red;
  auto* hist = static_cast<DWORD*>(qk::GlobalAllocLocked(bins * sizeof(DWORD)));
  void* table = qk::GlobalAllocLocked(bins * (d.red <= 8 ? 1 : 2));
  HRESULT hr = hist && table ? S_OK : E_OUTOFMEMORY;
  if (hr == S_OK) hr = QkDibHistogram(header, bits, rect, stride, nullptr, nullptr, nullptr, nullptr, nullptr, hist);
  if (SUCCEEDED(hr)) {
    uint64_t acc = 0;
    for (DWORD i = 0; i < bins; ++i) {
      acc += hist[i];
      if (d.red <= 8) static_cast<BYTE*>(table)[i] = BYTE(acc * 256 / (n + 1));
      else static_cast<WORD*>(table)[i] = WORD(acc * 65536 / (n + 1));
    }
    // Only 16-bit RGBA bitmaps have a tone-table routine; the others end with E_NOTIMPL here.
    hr = QkDibLUT(header, bits, rect, stride, static_cast<const WORD*>(table), 2);
  }
  qk::GlobalFreeLocked(hist);
  qk::GlobalFreeLocked(table);
  return hr;
}
