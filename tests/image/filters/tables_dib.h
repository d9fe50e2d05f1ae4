// Bitmaps for the tests of the channel tools and transfer functions: packed bitmaps of random
// pixels, their bytes, and pixel addresses.
#pragma once
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "uniform_real.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkpixeltype.h"

namespace tables_test {

struct DibFree {
  void operator()(BITMAPINFOHEADER* p) const { QkDibFree(p, 0); }
};
using Dib = std::unique_ptr<BITMAPINFOHEADER, DibFree>;

inline size_t DibBytes(const BITMAPINFOHEADER* h) {
  return size_t(qk::DibStride(h->biBitCount, h->biWidth) * qk::DibRows(h));
}

// A packed bitmap of random bytes (top-down when height is negative); float bitmaps get random
// values in -0.25..1.25 instead; palette types get the palette given (or a grey ramp).
inline Dib RandomDib(int type, LONG w, LONG h, unsigned seed, const RGBQUAD* palette = nullptr, int colours = 0) {
  std::vector<RGBQUAD> ramp;
  if ((type == QKPT_PAL4 || type == QKPT_PAL8) && !palette) {
    colours = type == QKPT_PAL4 ? 16 : 256;
    for (int i = 0; i < colours; ++i) ramp.push_back({BYTE(i * 255 / (colours - 1)), BYTE(i), BYTE(255 - i), 0});
    palette = ramp.data();
  }
  BITMAPINFOHEADER* p = nullptr;
  EXPECT_EQ(QkDibAlloc(&p, type, w, h, palette, colours, 1, 0), S_OK) << type;
  std::mt19937 rng(seed);
  BYTE* b = QkDibPackedBits(p);
  const size_t n = DibBytes(p);
  if (type == QKPT_RGBAFLOAT || type == QKPT_GREYFLOAT) {
    qktest::UniformReal<float> u(-0.25f, 1.25f);
    for (size_t i = 0; i + 4 <= n; i += 4) {
      const float f = u(rng);
      std::memcpy(b + i, &f, 4);
    }
  } else if (colours) {
    // Indexes within the palette.
    const int bits = type == QKPT_PAL4 ? 4 : 8;
    for (size_t i = 0; i < n; ++i) {
      const int lo = int(rng() % unsigned(colours)), hi = int(rng() % unsigned(colours));
      b[i] = bits == 8 ? BYTE(lo) : BYTE(hi << 4 | lo);
    }
  } else {
    for (size_t i = 0; i < n; ++i) b[i] = BYTE(rng());
  }
  return Dib(p);
}

inline std::vector<BYTE> DibPixels(const BITMAPINFOHEADER* h) {
  const BYTE* b = QkDibPackedBits(h);
  return {b, b + DibBytes(h)};
}

// Address of pixel (x, y), y from the top of the picture, in a copy of the pixels.
inline size_t PixelOffset(const BITMAPINFOHEADER* h, LONG x, LONG y) {
  const int64_t stride = qk::DibStride(h->biBitCount, h->biWidth);
  const int64_t row = h->biHeight < 0 ? y : qk::DibRows(h) - 1 - y;
  return size_t(row * stride + int64_t(x) * h->biBitCount / 8);
}

inline bool Inside(const RECT& r, LONG x, LONG y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

}  // namespace tables_test
