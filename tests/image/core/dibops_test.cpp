// The simple bitmap operations: flips and red/blue exchange against a bit-level model (only the
// rectangle moves), single pixels through the exchange, fills, the fade with its sub-pixel edges,
// and the byte interpolation over all of its inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibcopy.h"
#include "image/core/bitmap/qkdibops.h"

namespace {

struct OpFree {
  void operator()(BITMAPINFOHEADER* p) const { QkDibFree(p, 0); }
};
using OpDib = std::unique_ptr<BITMAPINFOHEADER, OpFree>;

// A bitmap of random pixels (top-down when height is negative); palette types get a palette of
// distinct colours.
OpDib OpRandom(int type, LONG w, LONG h, unsigned seed) {
  RGBQUAD pal[256];
  for (int i = 0; i < 256; ++i) pal[i] = {BYTE(i * 37), BYTE(i * 91), BYTE(i * 13), 0};
  const int count = type == 23 ? 16 : (type == 24 ? 256 : (type == 16 ? 2 : 0));
  BITMAPINFOHEADER* p = nullptr;
  EXPECT_EQ(QkDibAlloc(&p, type, w, h, count ? pal : nullptr, count, 1, 0), S_OK) << type;
  std::mt19937 rng(seed);
  BYTE* b = QkDibPackedBits(p);
  const size_t n = size_t(qk::DibStride(p->biBitCount, w) * qk::DibRows(p));
  for (size_t i = 0; i < n; ++i) b[i] = BYTE(rng());
  return OpDib(p);
}
std::vector<BYTE> OpBytes(BITMAPINFOHEADER* h) {
  const BYTE* b = QkDibPackedBits(h);
  return {b, b + qk::DibStride(h->biBitCount, h->biWidth) * qk::DibRows(h)};
}
// Bit i (from the most significant bit of byte 0) of row y (from the top) of a copy of the pixels.
size_t OpBitIndex(const BITMAPINFOHEADER* h, int y, int64_t bit) {
  const int64_t stride = qk::DibStride(h->biBitCount, h->biWidth);
  const int64_t row = h->biHeight < 0 ? y : qk::DibRows(h) - 1 - y;
  return size_t(row * stride * 8 + bit);
}
bool OpGetBit(const std::vector<BYTE>& b, size_t i) { return (b[i / 8] >> (7 - i % 8)) & 1; }
void OpSetBit(std::vector<BYTE>& b, size_t i, bool v) {
  const BYTE m = BYTE(0x80 >> (i % 8));
  b[i / 8] = BYTE(v ? b[i / 8] | m : b[i / 8] & ~m);
}

TEST(DibFlipSwap, OnlyTheRectangleMovesAsTheModelSays) {
  struct Case {
    int type;
    LONG h;         // negative: top-down
    RECT rect;
    int op;         // 0 vertical flip, 1 both flips, 2 swap
    HRESULT want;
  };
  const Case cases[] = {
      {28, 9, {3, 2, 11, 7}, 1, S_OK},  {29, -9, {1, 1, 12, 8}, 1, S_OK},  {27, 9, {0, 0, 13, 9}, 1, S_OK},
      {32, 9, {2, 3, 9, 9}, 2, S_OK},   {27, -9, {5, 0, 6, 9}, 2, S_OK},   {28, 9, {-4, -4, 6, 30}, 2, S_OK},
      {23, 9, {3, 1, 10, 8}, 0, S_OK},  {24, 9, {2, 0, 11, 9}, 0, S_OK},   {25, -9, {1, 4, 12, 9}, 0, S_OK},
      {26, 9, {0, 0, 13, 9}, 0, S_OK},  {31, 9, {4, 2, 5, 6}, 0, S_OK},
      // A horizontal flip of a type that has none leaves the picture as it was.
      {24, 9, {0, 0, 13, 9}, 1, E_NOTIMPL}, {31, 9, {1, 1, 8, 8}, 1, E_NOTIMPL},
      // Types without a worker, and an empty area.
      {32, 9, {0, 0, 13, 9}, 0, E_NOTIMPL}, {30, 9, {0, 0, 13, 9}, 2, E_NOTIMPL}, {25, 9, {0, 0, 13, 9}, 2, E_NOTIMPL},
      {20, 9, {0, 0, 13, 9}, 0, E_NOTIMPL}, {28, 9, {5, 5, 5, 9}, 1, S_OK},
  };
  for (const Case& c : cases) {
    OpDib dib = OpRandom(c.type, 13, c.h, unsigned(c.type * 7 + c.op));
    const std::vector<BYTE> before = OpBytes(dib.get());
    const HRESULT hr = c.op == 2 ? QkDibSwapRB(dib.get(), nullptr, &c.rect, 0)
                                 : QkDibFlip(dib.get(), nullptr, &c.rect, 0, c.op == 1, 1);
    ASSERT_EQ(hr, c.want) << c.type << " op " << c.op;
    const std::vector<BYTE> after = OpBytes(dib.get());
    if (hr != S_OK) {
      EXPECT_EQ(before, after) << c.type;
      continue;
    }
    // The model: pixel (x, y) of the area takes the bits of its mirror image, or its own bits with
    // channels 0 and 2 exchanged; nothing else changes.
    RECT r;
    const RECT whole = {0, 0, 13, LONG(qk::DibRows(dib.get()))};
    IntersectRect(&r, &c.rect, &whole);
    std::vector<BYTE> want = before;
    const int bpp = QkGetPixelBitsPerChannel(c.type, nullptr);
    const int channel = c.type == 32 ? 32 : 8;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x)
        for (int i = 0; i < bpp; ++i) {
          int sx = x, sy = y, si = i;
          if (c.op == 2) si = i < channel ? i + 2 * channel : (i >= 2 * channel && i < 3 * channel ? i - 2 * channel : i);
          else sy = r.top + r.bottom - 1 - y, sx = c.op == 1 ? r.left + r.right - 1 - x : x;
          OpSetBit(want, OpBitIndex(dib.get(), y, int64_t(x) * bpp + i),
                   OpGetBit(before, OpBitIndex(dib.get(), sy, int64_t(sx) * bpp + si)));
        }
    size_t first = 0;
    while (first < want.size() && want[first] == after[first]) ++first;
    EXPECT_EQ(first, want.size()) << "type " << c.type << " op " << c.op << ": first difference at byte " << first;
  }
  OpDib rgb = OpRandom(27, 1, 1, 1);
  BYTE* p = QkDibPackedBits(rgb.get());
  p[0] = 1, p[1] = 2, p[2] = 3;
  EXPECT_EQ(QkDibSwapRB(rgb.get(), nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(p[0], 3);
  EXPECT_EQ(p[1], 2);
  EXPECT_EQ(p[2], 1);
  EXPECT_EQ(QkDibFlip(nullptr, nullptr, nullptr, 0, 1, 1), E_INVALIDARG);
}

TEST(DibPixel, ReadAndWriteEveryType) {
  // A written intermediate pixel reads back as the type keeps it: to the type's precision.
  const UINT64 value = 0xFFFF'4000'C000'8000ull;  // alpha 65535, red 16384, green 49152, blue 32768
  for (int type = 16; type <= 33; ++type) {
    for (LONG h : {5, -5}) {
      OpDib dib = OpRandom(type, 7, h, unsigned(type));
      UINT64 in = value, out = 0;
      ASSERT_EQ(QkDibSetPixel(dib.get(), nullptr, 0, 3, 1, &in), S_OK) << type;
      ASSERT_EQ(QkDibGetPixel(dib.get(), nullptr, 0, 3, 1, &out), S_OK) << type;
      if (type == 31) {
        EXPECT_EQ(out, value);
      } else if (type == 28 || type == 29) {
        EXPECT_EQ(out >> 8 & 0x00FF'00FF'00FF'00FFull, 0x00FF'0040'00C0'0080ull);
      }
      // Row 1 from the top is the second row in memory of a top-down bitmap.
      const std::vector<BYTE> bytes = OpBytes(dib.get());
      if (type == 28) {
        const int64_t stride = 28, row = h < 0 ? 1 : 3;
        EXPECT_EQ(bytes[size_t(row * stride + 3 * 4 + 2)], 0x40);
      }
    }
  }
  // A palette bitmap reads its entry's colour and writes the index of the nearest entry.
  RGBQUAD pal[4] = {{0, 0, 0, 0}, {0, 0, 255, 0}, {0, 255, 0, 0}, {255, 255, 255, 0}};
  BITMAPINFOHEADER* raw = nullptr;
  ASSERT_EQ(QkDibAlloc(&raw, 24, 4, 2, pal, 4, 1, 0), S_OK);
  OpDib dib(raw);
  UINT64 red = 0x0000'F000'0800'0800ull, out = 0;
  ASSERT_EQ(QkDibSetPixel(dib.get(), nullptr, 0, 2, 0, &red), S_OK);
  EXPECT_EQ(qk::DibRow(dib.get(), QkDibPackedBits(dib.get()), 0, 0)[2], 1);
  ASSERT_EQ(QkDibGetPixel(dib.get(), nullptr, 0, 2, 0, &out), S_OK);
  EXPECT_EQ(out >> 40 & 0xFF, 0xFFu);  // red
  EXPECT_EQ(out & 0xFFFF'FFFFull, 0u);   // green, blue
  // Outside the bitmap: the two operations answer differently.
  for (auto [x, y] : {std::pair{4, 0}, std::pair{-1, 0}, std::pair{0, 2}, std::pair{0, -1}}) {
    EXPECT_EQ(QkDibGetPixel(dib.get(), nullptr, 0, x, y, &out), E_NOTIMPL);
    EXPECT_EQ(QkDibSetPixel(dib.get(), nullptr, 0, x, y, &out), E_INVALIDARG);
  }
  EXPECT_EQ(QkDibGetPixel(dib.get(), nullptr, 0, 0, 0, nullptr), E_INVALIDARG);
}

TEST(DibFill, ColourOrderAndTheChannelFill) {
  OpDib dib = OpRandom(28, 4, 3, 5);
  const float colour[4] = {1.0f, 0.5f, 0.25f, 0.0f};  // blue, green, red, alpha
  const RECT r = {1, 1, 3, 2};
  const std::vector<BYTE> before = OpBytes(dib.get());
  ASSERT_EQ(QkDibFillRect(dib.get(), nullptr, &r, 0, colour, 0), S_OK);
  const BYTE* p = qk::DibRow(dib.get(), QkDibPackedBits(dib.get()), 0, 1) + 4;
  EXPECT_EQ(p[0], 255);
  EXPECT_EQ(p[1], 127);
  EXPECT_EQ(p[2], 63);
  EXPECT_EQ(p[3], 0);
  EXPECT_EQ(QkDibFillRect(dib.get(), nullptr, &r, 0, nullptr, 0), E_INVALIDARG);
  const std::vector<BYTE> filled = OpBytes(dib.get());
  EXPECT_EQ(QkDibFillRectChannel(dib.get(), nullptr, &r, 0, 2, 1.0f, 0), E_NOTIMPL);
  EXPECT_EQ(OpBytes(dib.get()), filled);
}

// One BGRA pixel of a 4 x 2 bitmap after a fade.
struct OpFadeCase {
  int type;
  RECT rect;
  DWORD flags;
  float amount;
  int keepAlpha;
  int x;
  float want[4];  // pixel x of the top row afterwards, from (10, 20, 30, 40) / 255 towards white
};

TEST(DibFade, CaseTable) {
  const float white[4] = {1, 1, 1, 1};
  const OpFadeCase cases[] = {
      {28, {0, 0, 4, 2}, 0, 1.0f, 0, 0, {255, 255, 255, 255}},
      {28, {0, 0, 4, 2}, 0, 1.0f, 1, 0, {255, 255, 255, 40}},
      {28, {0, 0, 4, 2}, 0, -0.5f, 0, 0, {10, 20, 30, 40}},
      {28, {0, 0, 4, 2}, 0, 2.0f, 0, 3, {255, 255, 255, 255}},
      {28, {0, 0, 4, 2}, 0, NAN, 0, 3, {10, 20, 30, 40}},
      // Half-covered columns (and a whole row): weight 127 / 255 each.
      {28, {8192, 0, 24576, 16384}, QKDIBFADE_SUBPIXEL, 1.0f, 0, 0, {132, 137, 142, 147}},
      {28, {8192, 0, 24576, 16384}, QKDIBFADE_SUBPIXEL, 1.0f, 0, 1, {132, 137, 142, 147}},
      {28, {8192, 0, 24576, 16384}, QKDIBFADE_SUBPIXEL, 1.0f, 0, 2, {10, 20, 30, 40}},
      {29, {4096, 0, 12288, 16384}, QKDIBFADE_SUBPIXEL, 1.0f, 0, 0, {132, 137, 142, 147}},
      {28, {1, 1, 4, 2}, 0, 1.0f, 0, 1, {10, 20, 30, 40}},  // another row
      // Floats blend without clamping.
      {32, {0, 0, 4, 2}, 0, 0.5f, 0, 0, {0.75f, 1.0f, 1.25f, 1.5f}},
      {32, {8192, 0, 24576, 16384}, QKDIBFADE_SUBPIXEL, 1.0f, 1, 1, {0.75f, 1.0f, 1.25f, 2.0f}},
  };
  for (const OpFadeCase& c : cases) {
    OpDib dib = OpRandom(c.type, 4, 2, 1);
    BYTE* top = qk::DibRow(dib.get(), QkDibPackedBits(dib.get()), 0, 0);
    for (int x = 0; x < 4; ++x)
      for (int k = 0; k < 4; ++k) {
        if (c.type == 32) reinterpret_cast<float*>(top)[x * 4 + k] = 0.5f * float(k + 1);
        else top[x * 4 + k] = BYTE(10 * (k + 1));
      }
    ASSERT_EQ(QkDibFadeToColor(dib.get(), nullptr, &c.rect, 0, white, c.amount, c.keepAlpha, c.flags), S_OK);
    for (int k = 0; k < 4; ++k) {
      const float got = c.type == 32 ? reinterpret_cast<float*>(top)[c.x * 4 + k] : float(top[c.x * 4 + k]);
      EXPECT_FLOAT_EQ(got, c.want[k]) << "case type " << c.type << " amount " << c.amount << " x " << c.x << " k " << k;
    }
  }
  OpDib dib = OpRandom(28, 4, 2, 1);
  for (int type : {30, 31, 33, 24}) {
    OpDib other = OpRandom(type, 4, 2, 1);
    EXPECT_EQ(QkDibFadeToColor(other.get(), nullptr, nullptr, 0, white, 1.0f, 0, 0), E_NOTIMPL) << type;
  }
  EXPECT_EQ(QkDibFadeToColor(dib.get(), nullptr, nullptr, 0, nullptr, 1.0f, 0, 0), E_INVALIDARG);
}

// Positions of 131072 pixels and more do not overflow 1/16384-pixel arithmetic: the fade reaches
// the right end of a wide bitmap and nothing else.
TEST(DibFade, WideBitmapsFadeWhereAsked) {
  constexpr LONG kWidth = 140000;
  OpDib dib = OpRandom(28, kWidth, 1, 9);
  BYTE* p = QkDibPackedBits(dib.get());
  std::memset(p, 0, size_t(kWidth) * 4);
  const float white[4] = {1, 1, 1, 1};
  const RECT r = {kWidth - 10, 0, kWidth, 1};
  ASSERT_EQ(QkDibFadeToColor(dib.get(), nullptr, &r, 0, white, 1.0f, 0, 0), S_OK);
  size_t changed = 0;
  for (LONG x = 0; x < kWidth; ++x)
    if (p[x * 4] != 0) {
      ++changed;
      EXPECT_GE(x, kWidth - 10);
    }
  EXPECT_EQ(changed, 10u);
}

TEST(DibLerp8, EveryInputRoundsWithinHalfAStep) {
  EXPECT_EQ(QkLerp8(0, 255, 128), 128);
  EXPECT_EQ(QkLerp8(255, 0, 128), 127);
  EXPECT_EQ(QkLerp8(10, 20, 255), 20);
  EXPECT_EQ(QkLerp8(10, 20, 0), 10);
  int bad = 0;
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      int previous = a;
      for (int w = 0; w < 256; ++w) {
        const int v = QkLerp8(BYTE(a), BYTE(b), BYTE(w));
        // 255 v lies within 128 of 255 a + (b - a) w, and moves monotonically from a to b.
        const int err = 255 * v - (255 * a + (b - a) * w);
        const bool monotonic = b >= a ? v >= previous : v <= previous;
        if (err > 128 || err < -128 || !monotonic || (w == 255 && v != b) || (w == 0 && v != a)) ++bad;
        previous = v;
      }
    }
  EXPECT_EQ(bad, 0);
}

}  // namespace
