// Neighbourhood convolutions against scipy.ndimage, the window's orientation and edges, the rank
// selections, resampled windows and the refused arguments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/core/bitmap/qkdibcopy.h"
#include "image/filters/qkdibarea.h"
#include "tables_dib.h"

namespace {

using tables_test::Dib;
using tables_test::DibBytes;
using tables_test::DibPixels;
using tables_test::PixelOffset;
using tables_test::RandomDib;

Dib ArNewDib(int type, LONG w, LONG h) {
  BITMAPINFOHEADER* p = nullptr;
  EXPECT_EQ(QkDibAlloc(&p, type, w, h, nullptr, 0, 1, 0), S_OK);
  return Dib(p);
}

struct ArPx16 {
  WORD b, g, r, a;
  bool operator==(const ArPx16& o) const { return b == o.b && g == o.g && r == o.r && a == o.a; }
};
std::ostream& operator<<(std::ostream& os, const ArPx16& p) {
  return os << "(" << p.b << " " << p.g << " " << p.r << " " << p.a << ")";
}

void ArPut(BITMAPINFOHEADER* h, LONG x, LONG y, ArPx16 p) {
  std::memcpy(QkDibPackedBits(h) + PixelOffset(h, x, y), &p, 8);
}
ArPx16 ArAt(const BITMAPINFOHEADER* h, LONG x, LONG y) {
  ArPx16 p;
  std::memcpy(&p, QkDibPackedBits(h) + PixelOffset(h, x, y), 8);
  return p;
}

// A 16-bit RGBA bitmap from rows of pixels, top row first.
Dib ArRgba16(const std::vector<std::vector<ArPx16>>& rows) {
  Dib d = ArNewDib(QKPT_RGBA16, LONG(rows[0].size()), LONG(rows.size()));
  for (size_t y = 0; y < rows.size(); ++y)
    for (size_t x = 0; x < rows[y].size(); ++x) ArPut(d.get(), LONG(x), LONG(y), rows[y][x]);
  return d;
}

HRESULT ArRun(BITMAPINFOHEADER* dst, BITMAPINFOHEADER* src, INT32 kw, INT32 kh, const std::vector<float>& k,
            DWORD op, float divisor = 1.0f, float bias = 0.0f, DWORD flags = 0) {
  return QkDibAreaProcess(dst, nullptr, nullptr, 0, src, nullptr, nullptr, 0, kw, kh, k.data(), bias, divisor, op,
                          flags);
}

// Convolutions of random 16-bit bitmaps, including even kernel sizes and a divisor and bias,
// against scipy.ndimage.correlate with repeated edges (float sums: within 1).
TEST(DibAreaProcess, ConvolutionAgreesWithNdimage) {
  struct Case {
    INT32 kw, kh;
    std::vector<float> k;
    float divisor, bias;
  } cases[] = {
      {3, 3, std::vector<float>(9, 1.0f), 9.0f, 0.0f},
      {4, 2, {0.5f, -0.25f, 1.0f, 0.0f, 2.0f, 0.125f, -1.0f, 0.75f}, 2.5f, 0.1f},
      {1, 5, {1, 2, 3, 2, 1}, 9.0f, 0.0f},
      {6, 6, std::vector<float>(36, 1.0f / 36), 1.0f, 0.0f},  // a window on the heap
  };
  const LONG w = 13, h = 7;
  Dib src = RandomDib(QKPT_RGBA16, w, h, 5);
  const auto path = std::filesystem::path(testing::TempDir()) / ("area_" + std::to_string(getpid()) + ".raw");
  {
    // Rows from the bottom, as the bitmap stores them.
    const std::vector<BYTE> px = DibPixels(src.get());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(px.data()), std::streamsize(px.size()));
  }
  std::ostringstream list;
  for (const Case& c : cases) {
    list << w << " " << h << " " << c.kw << " " << c.kh << " " << c.divisor << " " << c.bias << " " << path.string();
    for (float v : c.k) list << " " << v;
    list << "\n";
  }
  const auto listPath = std::filesystem::path(testing::TempDir()) / ("area_" + std::to_string(getpid()) + ".txt");
  std::ofstream(listPath) << list.str();
  const auto script = std::filesystem::path(__FILE__).parent_path() / "area_reference.py";
  FILE* f = popen(("/usr/bin/python3 -I '" + script.string() + "' '" + listPath.string() + "'").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::vector<std::vector<long>> want;
  std::string line;
  for (int ch; (ch = std::fgetc(f)) != EOF;) {
    if (ch != '\n') {
      line += char(ch);
      continue;
    }
    std::istringstream in(line);
    want.emplace_back(std::istream_iterator<long>(in), std::istream_iterator<long>());
    line.clear();
  }
  EXPECT_EQ(pclose(f), 0);
  std::filesystem::remove(path);
  std::filesystem::remove(listPath);
  ASSERT_EQ(want.size(), std::size(cases)) << "python3 with scipy runs area_reference.py";

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << c.kw << "x" << c.kh);
    Dib dst = ArNewDib(QKPT_RGBA16, w, h);
    ASSERT_EQ(ArRun(dst.get(), src.get(), c.kw, c.kh, c.k, QKDIBAREA_CONVOLVE, c.divisor, c.bias), S_OK);
    ASSERT_EQ(want[i].size(), size_t(w * h * 4));
    // want runs bottom row first, as the bitmap's memory does.
    const auto* got = reinterpret_cast<const WORD*>(QkDibPackedBits(dst.get()));
    int bad = 0;
    for (size_t j = 0; j < want[i].size() && bad < 5; ++j)
      if (std::abs(long(got[j]) - want[i][j]) > 1) {
        ++bad;
        ADD_FAILURE() << "value " << j << ": " << got[j] << " want " << want[i][j];
      }
  }
}

TEST(DibAreaProcess, WindowOrientationAndEdges) {
  const std::vector<std::vector<ArPx16>> rows = {
      {{1, 1, 1, 1}, {2, 2, 2, 2}},
      {{3, 3, 3, 3}, {4, 4, 4, 4}},
      {{5, 5, 5, 5}, {6, 6, 6, 6}},
  };
  Dib src = ArRgba16(rows);
  Dib dst = ArNewDib(QKPT_RGBA16, 2, 3);
  // The one weight in the middle of the top row: each pixel takes the one above it, the top row
  // itself.
  ASSERT_EQ(ArRun(dst.get(), src.get(), 3, 3, {0, 1, 0, 0, 0, 0, 0, 0, 0}, QKDIBAREA_CONVOLVE), S_OK);
  EXPECT_EQ(ArAt(dst.get(), 0, 0), rows[0][0]);
  EXPECT_EQ(ArAt(dst.get(), 1, 1), rows[0][1]);
  EXPECT_EQ(ArAt(dst.get(), 0, 2), rows[1][0]);
  // A 2 x 2 kernel reaches one column to the left and one row below: its top-right cell is the
  // pixel itself, its bottom-left the one below and to the left.
  ASSERT_EQ(ArRun(dst.get(), src.get(), 2, 2, {0, 0, 1, 0}, QKDIBAREA_CONVOLVE), S_OK);
  EXPECT_EQ(ArAt(dst.get(), 1, 0), rows[1][0]);
  EXPECT_EQ(ArAt(dst.get(), 1, 2), rows[2][0]);  // the bottom row repeats
  ASSERT_EQ(ArRun(dst.get(), src.get(), 2, 2, {0, 1, 0, 0}, QKDIBAREA_CONVOLVE), S_OK);
  EXPECT_EQ(ArAt(dst.get(), 0, 1), rows[1][0]);

  // Bias 0.5 adds 32768 to every channel; 1.5 saturates.
  ASSERT_EQ(ArRun(dst.get(), src.get(), 1, 1, {1}, QKDIBAREA_CONVOLVE, 1.0f, 0.5f), S_OK);
  EXPECT_EQ(ArAt(dst.get(), 1, 2), (ArPx16{32774, 32774, 32774, 32774}));
  ASSERT_EQ(ArRun(dst.get(), src.get(), 1, 1, {1}, QKDIBAREA_CONVOLVE, 1.0f, 1.5f), S_OK);
  EXPECT_EQ(ArAt(dst.get(), 1, 2), (ArPx16{65535, 65535, 65535, 65535}));
  // A negative bias darkens: it does not wrap round to a bright value.
  ASSERT_EQ(ArRun(dst.get(), src.get(), 1, 1, {10000}, QKDIBAREA_CONVOLVE, 1.0f, -0.25f), S_OK);
  EXPECT_EQ(ArAt(dst.get(), 0, 0), (ArPx16{0, 0, 0, 0}));
  EXPECT_EQ(ArAt(dst.get(), 1, 2), (ArPx16{43616, 43616, 43616, 43616}));
}

TEST(DibAreaProcess, CopiesThroughTheExchange) {
  // 1 x 1 of weight 1 is the exchange's conversion: the same bytes for a like type, QkDibCopy's
  // pixels between types, and a rectangle's pixels only.
  Dib src = RandomDib(QKPT_BGRA8, 9, 5, 11);
  Dib same = ArNewDib(QKPT_BGRA8, 9, 5);
  ASSERT_EQ(ArRun(same.get(), src.get(), 1, 1, {1}, QKDIBAREA_CONVOLVE), S_OK);
  EXPECT_EQ(DibPixels(same.get()), DibPixels(src.get()));
  Dib deep = ArNewDib(QKPT_RGBA16, 9, 5), copied = ArNewDib(QKPT_RGBA16, 9, 5);
  ASSERT_EQ(ArRun(deep.get(), src.get(), 1, 1, {1}, QKDIBAREA_CONVOLVE), S_OK);
  ASSERT_EQ(QkDibCopy(copied.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, 0x10, 0, 0), S_OK);
  EXPECT_EQ(DibPixels(deep.get()), DibPixels(copied.get()));

  Dib part = ArNewDib(QKPT_BGRA8, 9, 5);
  const RECT rect = {2, 1, 5, 3};
  ASSERT_EQ(QkDibAreaProcess(part.get(), nullptr, &rect, 0, src.get(), nullptr, &rect, 0, 1, 1,
                             std::vector<float>{1}.data(), 0, 1, 0, 0),
            S_OK);
  for (LONG y = 0; y < 5; ++y)
    for (LONG x = 0; x < 9; ++x) {
      const bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
      uint32_t a, b;
      std::memcpy(&a, QkDibPackedBits(part.get()) + PixelOffset(part.get(), x, y), 4);
      std::memcpy(&b, QkDibPackedBits(src.get()) + PixelOffset(src.get(), x, y), 4);
      EXPECT_EQ(a, inside ? b : 0u) << x << "," << y;
    }
}

TEST(DibAreaProcess, RankSelections) {
  // Single rows of pixels whose brightness is b + g + r; alpha tells equal ones apart. A kernel of
  // width 7 over 4 pixels sees all four from the first destination pixel.
  const auto px = [](WORD v, WORD tag) { return ArPx16{v, 0, 0, tag}; };
  struct Case {
    std::vector<ArPx16> row;
    DWORD op;
    ArPx16 want;
  } cases[] = {
      {{px(10, 1), px(10, 2), px(10, 3), px(50, 4)}, QKDIBAREA_MIDDLE, px(50, 4)},
      {{px(30, 1), px(10, 2), px(20, 3), px(20, 4)}, QKDIBAREA_MIDDLE, px(20, 3)},
      {{px(40, 1), px(10, 2), px(30, 3), px(20, 4)}, QKDIBAREA_MIDDLE, px(30, 3)},
      // Black and white take no part in the middle.
      {{px(0, 1), {65535, 65535, 65535, 2}, px(0, 3), px(7, 4)}, QKDIBAREA_MIDDLE, px(7, 4)},
      {{px(40, 1), px(10, 2), px(10, 3), px(20, 4)}, QKDIBAREA_DARKEST, px(10, 2)},
      {{px(40, 1), px(10, 2), px(40, 3), px(20, 4)}, QKDIBAREA_BRIGHTEST, px(40, 1)},
      {{{0, 0, 0, 9}, {0, 0, 0, 8}, {0, 0, 0, 7}, {0, 0, 0, 6}}, QKDIBAREA_BRIGHTEST, {0, 0, 0, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " want " << c.want);
    Dib src = ArRgba16({c.row});
    Dib dst = ArNewDib(QKPT_RGBA16, 4, 1);
    ASSERT_EQ(ArRun(dst.get(), src.get(), 7, 1, std::vector<float>(7, 1.0f), c.op), S_OK);
    EXPECT_EQ(ArAt(dst.get(), 0, 0), c.want);
  }

  // Darkest with a plus-shaped kernel passes over the dark corners; a kernel of zeros selects
  // nothing and keeps the centre pixel.
  const ArPx16 dark{1, 1, 1, 1}, mid{100, 100, 100, 2}, centre{200, 200, 200, 3};
  Dib src = ArRgba16({{dark, mid, dark}, {mid, centre, mid}, {dark, mid, dark}});
  Dib dst = ArNewDib(QKPT_RGBA16, 3, 3);
  ASSERT_EQ(ArRun(dst.get(), src.get(), 3, 3, {0, 1, 0, 1, 1, 1, 0, 1, 0}, QKDIBAREA_DARKEST), S_OK);
  EXPECT_EQ(ArAt(dst.get(), 1, 1), mid);
  ASSERT_EQ(ArRun(dst.get(), src.get(), 3, 3, {1, 0, 1, 0, 1, 0, 1, 0, 1}, QKDIBAREA_DARKEST), S_OK);
  EXPECT_EQ(ArAt(dst.get(), 1, 1), dark);
  ASSERT_EQ(ArRun(dst.get(), src.get(), 3, 3, std::vector<float>(9, 0.0f), QKDIBAREA_BRIGHTEST), S_OK);
  EXPECT_EQ(ArAt(dst.get(), 1, 1), centre);
  EXPECT_EQ(ArAt(dst.get(), 0, 0), dark);
}

// Resampled windows take bilinear samples at exchange quality 3 (flags 3); 8-bit sources blend
// both ways.
TEST(DibAreaProcess, HalvingSamplesBetweenPixelPairs) {
  const BYTE rows[2][4] = {{10, 30, 100, 100}, {50, 70, 30, 50}};  // blue of each pixel, top row first
  Dib src = ArNewDib(QKPT_BGRA8, 4, 2);
  for (LONG y = 0; y < 2; ++y)
    for (LONG x = 0; x < 4; ++x) {
      const BYTE px[4] = {rows[y][x], 0, 0, 255};
      std::memcpy(QkDibPackedBits(src.get()) + PixelOffset(src.get(), x, y), px, 4);
    }
  const auto blue = [](const Dib& d, LONG x, LONG y) { return int(QkDibPackedBits(d.get())[PixelOffset(d.get(), x, y)]); };
  Dib dst = ArNewDib(QKPT_BGRA8, 2, 1);
  ASSERT_EQ(ArRun(dst.get(), src.get(), 1, 1, {1}, QKDIBAREA_CONVOLVE, 1, 0, 3), S_OK);
  EXPECT_NEAR(blue(dst, 0, 0), 40, 1);
  EXPECT_NEAR(blue(dst, 1, 0), 70, 1);
  // Other sizes align the first and last pixels: 4 x 2 onto 3 x 2 keeps the corner columns.
  Dib three = ArNewDib(QKPT_BGRA8, 3, 2);
  ASSERT_EQ(ArRun(three.get(), src.get(), 1, 1, {1}, QKDIBAREA_CONVOLVE, 1, 0, 3), S_OK);
  EXPECT_EQ(blue(three, 0, 0), 10);
  EXPECT_EQ(blue(three, 2, 1), 50);
  EXPECT_NEAR(blue(three, 1, 0), 65, 1);
}

TEST(DibAreaProcess, RefusedArguments) {
  Dib src = RandomDib(QKPT_BGRA8, 4, 4, 1);
  Dib dst = RandomDib(QKPT_BGRA8, 4, 4, 2);
  const std::vector<BYTE> before = DibPixels(dst.get());
  const std::vector<float> k(9, 1.0f);
  struct Case {
    INT32 kw, kh;
    const float* kernel;
    float divisor;
    DWORD op;
    HRESULT want;
  } cases[] = {
      {0, 3, k.data(), 1, 0, E_INVALIDARG},  {3, -1, k.data(), 1, 0, E_INVALIDARG},
      {3, 3, nullptr, 1, 0, E_POINTER},      {3, 3, k.data(), 0, 0, E_INVALIDARG},
      {3, 3, k.data(), 0, 1, E_INVALIDARG},  {3, 3, k.data(), 0, 2, E_INVALIDARG},
      {3, 3, k.data(), 1, 4, E_INVALIDARG},  {0x10000, 0x10000, k.data(), 1, 0, E_OUTOFMEMORY},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QkDibAreaProcess(dst.get(), nullptr, nullptr, 0, src.get(), nullptr, nullptr, 0, c.kw, c.kh, c.kernel,
                               0, c.divisor, c.op, 0),
              c.want)
        << c.kw << " " << c.kh << " op " << c.op;
  Dib yuv = ArNewDib(QKPT_BGRA8, 4, 4);
  yuv->biCompression = QkMakeFourCC('Y', 'U', 'Y', '2');
  EXPECT_EQ(ArRun(dst.get(), yuv.get(), 3, 3, k, 0), E_NOTIMPL);
  EXPECT_EQ(ArRun(yuv.get(), src.get(), 3, 3, k, 0), E_NOTIMPL);
  const RECT away = {10, 10, 12, 12};
  EXPECT_EQ(QkDibAreaProcess(dst.get(), nullptr, &away, 0, src.get(), nullptr, nullptr, 0, 3, 3, k.data(), 0, 1, 0, 0),
            S_OK);
  EXPECT_EQ(DibPixels(dst.get()), before);
}

}  // namespace
