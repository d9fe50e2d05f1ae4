// The 10-bit table conversions (v210, P010, PL10, P210, P410, A410) as a host calls them: sample
// extraction and the pixel stores, chroma placement and point sampling (one format against
// another), the frames laid out by QkYUVImageBytesAndOffsets at odd sizes, the encoders'
// quantisation, and the decodes against ffmpeg's frames.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#ifdef QK_TEST_OPENMP
extern "C" void omp_set_num_threads(int);
extern "C" int omp_get_max_threads();
#endif

#include "uniform_real.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/yuv/qkyuvconvert.h"

namespace qkyuv10_test {

constexpr BYTE kCanary10 = 0x5C;
constexpr size_t kTail10 = 64;
const char* const kTenBitFormats[] = {"v210", "P010", "PL10", "P210", "P410", "A410"};

bool Is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// A 10-bit frame with canary bytes after it. By default its record is the library's layout; a
// roomy one gives an odd width or height of P010, PL10 and P210 room for their last chroma.
struct Frame10 {
  std::string fourcc;
  BITMAPINFOHEADER header{};
  tQKYUVPLANES planes{};
  tQKYUVINFO info{};
  size_t size = 0;
  std::vector<BYTE> buf;
  Frame10(const char* cc, LONG w, LONG h, bool roomy = false) : fourcc(cc) {
    header.biSize = sizeof header;
    header.biCompression = QkMakeFourCC(cc[0], cc[1], cc[2], cc[3]);
    header.biWidth = w;
    header.biHeight = h;
    size = size_t(std::max(0, QkYUVImageBytesAndOffsets(&header, &planes)));
    if (roomy && (Is(cc, "P010") || Is(cc, "PL10") || Is(cc, "P210"))) {
      const LONG rows = Is(cc, "P210") ? h : (h + 1) / 2;
      planes = {2 * w, 2 * w * h, 4 * ((w + 1) / 2), 0, 0};
      size = size_t(planes.offset1) + size_t(planes.pitch1) * size_t(rows);
    }
    buf.assign(size + kTail10, kCanary10);
    std::fill(buf.begin(), buf.begin() + ptrdiff_t(size), BYTE(0));
    info.colorSpace = 515;
    info.gamma = 2.2;
  }
  bool Intact() const {
    return std::all_of(buf.begin() + ptrdiff_t(size), buf.end(), [](BYTE b) { return b == kCanary10; });
  }
  uint16_t Word(size_t at) const {
    uint16_t v;
    std::memcpy(&v, &buf[at], 2);
    return v;
  }
  void SetWord(size_t at, uint16_t v) { std::memcpy(&buf[at], &v, 2); }
  // Byte offsets of the luma, Cb and Cr words of pixel (x, r) (P010 to A410).
  size_t LumaAt(int x, int r) const { return size_t(r) * size_t(planes.pitch0) + 2 * size_t(x); }
  size_t CbAt(int x, int r) const {
    if (Is(fourcc.c_str(), "P410") || Is(fourcc.c_str(), "A410"))
      return size_t(planes.offset1) + size_t(r) * size_t(planes.pitch1) + 2 * size_t(x);
    const int row = Is(fourcc.c_str(), "P210") ? r : r / 2;
    return size_t(planes.offset1) + size_t(row) * size_t(planes.pitch1) + 4 * size_t(x / 2);
  }
  size_t CrAt(int x, int r) const {
    if (Is(fourcc.c_str(), "P410") || Is(fourcc.c_str(), "A410"))
      return size_t(planes.offset2) + size_t(r) * size_t(planes.pitch2) + 2 * size_t(x);
    return CbAt(x, r) + 2;
  }
  size_t AlphaAt(int x, int r) const {
    return size_t(planes.offset2) + size_t(planes.pitch2) * size_t(header.biHeight + r) + 2 * size_t(x);
  }
  // v210: the 32-bit word and shift of a sample. kind 0 luma of pixel x, 1 Cb, 2 Cr of its pair.
  size_t V210Word(int x, int r, int kind, int& shift) const {
    static const int luma[6][2] = {{0, 10}, {1, 0}, {1, 20}, {2, 10}, {3, 0}, {3, 20}};
    static const int cb[3][2] = {{0, 0}, {1, 10}, {2, 20}}, cr[3][2] = {{0, 20}, {2, 0}, {3, 10}};
    const int k = x % 6;
    const int* f = kind == 0 ? luma[k] : kind == 1 ? cb[k / 2] : cr[k / 2];
    shift = f[1];
    return size_t(r) * size_t(planes.pitch0) + 16 * size_t(x / 6) + 4 * size_t(f[0]);
  }
  // Writes the luma code of pixel (x, r) and the chroma codes of the samples it reads.
  void Put(int x, int r, int y, int cb, int cr) {
    const int codes[3] = {y, cb, cr};
    if (fourcc == "v210") {
      for (int kind = 0; kind < 3; ++kind) {
        int shift;
        const size_t at = V210Word(x, r, kind, shift);
        uint32_t w;
        std::memcpy(&w, &buf[at], 4);
        w = (w & ~(0x3FFu << shift)) | (uint32_t(codes[kind]) << shift);
        std::memcpy(&buf[at], &w, 4);
      }
      return;
    }
    const int up = fourcc == "PL10" ? 0 : 6;
    SetWord(LumaAt(x, r), uint16_t(y << up));
    SetWord(CbAt(x, r), uint16_t(cb << up));
    SetWord(CrAt(x, r), uint16_t(cr << up));
  }
  // The luma, Cb and Cr codes that pixel (x, r) reads.
  void Get(int x, int r, int codes[3]) const {
    if (fourcc == "v210") {
      for (int kind = 0; kind < 3; ++kind) {
        int shift;
        uint32_t w;
        std::memcpy(&w, &buf[V210Word(x, r, kind, shift)], 4);
        codes[kind] = int((w >> shift) & 0x3FF);
      }
      return;
    }
    const size_t at[3] = {LumaAt(x, r), CbAt(x, r), CrAt(x, r)};
    for (int k = 0; k < 3; ++k) codes[k] = fourcc == "PL10" ? Word(at[k]) & 0x3FF : Word(at[k]) >> 6;
  }
};

// A bottom-up RGB bitmap, 8-bit BGRA or float, canary bytes after it.
struct Rgb10 {
  BITMAPINFOHEADER header{};
  size_t size = 0;
  std::vector<BYTE> buf;
  Rgb10(LONG w, LONG h, bool isFloat) {
    header.biSize = sizeof header;
    header.biWidth = w;
    header.biHeight = h;
    header.biPlanes = 1;
    header.biBitCount = isFloat ? 128 : 32;
    header.biCompression = isFloat ? QkMakeFourCC('Q', 'K', 'D', 'B') : BI_RGB;
    size = size_t(std::max(0, w)) * size_t(std::max(0, h)) * (isFloat ? 16 : 4);
    buf.assign(size + kTail10, kCanary10);
  }
  bool isFloat() const { return header.biBitCount == 128; }
  size_t pixelBytes() const { return isFloat() ? 16 : 4; }
  BYTE* px(int x, int r) {
    return buf.data() + (size_t(header.biHeight - 1 - r) * size_t(header.biWidth) + size_t(x)) * pixelBytes();
  }
  float* pxf(int x, int r) { return reinterpret_cast<float*>(px(x, r)); }
  bool Intact() const {
    return std::all_of(buf.begin() + ptrdiff_t(size), buf.end(), [](BYTE b) { return b == kCanary10; });
  }
  bool Untouched() const {
    return std::all_of(buf.begin(), buf.end(), [](BYTE b) { return b == kCanary10; });
  }
};

HRESULT Decode10(Rgb10& rgb, Frame10& yuv, int variant, double gamma = 2.2) {
  return QkYUV_YUVToRGB(&rgb.header, gamma, rgb.buf.data(), 0, &yuv.header, &yuv.info, yuv.buf.data(), &yuv.planes,
                        variant, 0);
}
HRESULT Encode10(Frame10& yuv, Rgb10& rgb, double gamma = 2.2) {
  return QkYUV_RGBToYUV(&yuv.header, &yuv.info, yuv.buf.data(), &yuv.planes, &rgb.header, gamma, rgb.buf.data(), 0, 0,
                        0, 0);
}

// Decodes at a variant into a bitmap of the variant's size; checks the canaries.
Rgb10 Decoded(Frame10& yuv, int variant, bool isFloat, double gamma = 2.2) {
  Rgb10 rgb(yuv.header.biWidth >> variant, yuv.header.biHeight >> variant, isFloat);
  EXPECT_EQ(Decode10(rgb, yuv, variant, gamma), S_OK);
  EXPECT_TRUE(rgb.Intact()) << yuv.fourcc << " variant " << variant;
  return rgb;
}

// ---- Decoding ----

TEST(TenBitDecode, SampleCodesAndPixelStores) {
  // Neutral chroma, so that every pixel is grey of its luma: 8-bit keeps the levels (code / 4,
  // halves up, clamped), float maps studio levels to 0..1 unclamped.
  const int lumas[12] = {64, 940, 66, 65, 1023, 70, 1019, 0, 512, 64, 64, 64};
  const int eight[12] = {16, 235, 17, 16, 255, 18, 255, 0, 128, 16, 16, 16};
  const uint16_t alphas[4] = {65535, 32768, 255, 0};
  const BYTE alpha8[4] = {255, 128, 0, 0};
  const float alphaF[4] = {0.9999847f, 0.5f, 0.0038910f, 0.0f};
  for (const char* cc : kTenBitFormats) {
    SCOPED_TRACE(cc);
    Frame10 f(cc, 12, 2);
    for (int r = 0; r < 2; ++r)
      for (int x = 0; x < 12; ++x) f.Put(x, r, lumas[x], 512, 512);
    const bool a410 = Is(cc, "A410");
    if (a410)
      for (int x = 0; x < 12; ++x) f.SetWord(f.AlphaAt(x, 0), alphas[x % 4]);
    const Rgb10 bytes = Decoded(f, 0, false), floats = Decoded(f, 0, true);
    Rgb10 b = bytes, fl = floats;
    for (int x = 0; x < 12; ++x) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(b.px(x, 0)[c], eight[x]) << x;
        EXPECT_NEAR(fl.pxf(x, 0)[c], (lumas[x] - 64) / 876.0, 1e-6) << x;
      }
      EXPECT_EQ(b.px(x, 0)[3], a410 ? alpha8[x % 4] : 255) << x;
      EXPECT_NEAR(fl.pxf(x, 0)[3], a410 ? alphaF[x % 4] : 1.0f, 1e-7) << x;
    }
    EXPECT_EQ(fl.pxf(0, 0)[0], 0.0f);
    EXPECT_GT(fl.pxf(6, 0)[1], 1.08f);
    // The bits outside the codes are ignored: v210's bits 30 and 31, the low six bits of the
    // MSB-aligned words, the high six of PL10's.
    if (Is(cc, "v210")) {
      for (size_t i = 3; i < f.size; i += 4) f.buf[i] |= 0xC0;
    } else {
      const uint16_t junk = Is(cc, "PL10") ? 0xFC00 : 0x003F;
      const size_t planes = a410 ? f.size - 2 * 12 * 2 : f.size;
      for (size_t i = 0; i + 1 < planes; i += 2) f.SetWord(i, uint16_t(f.Word(i) | junk));
    }
    EXPECT_EQ(Decoded(f, 0, false).buf, bytes.buf);
    EXPECT_EQ(Decoded(f, 0, true).buf, floats.buf);
  }
}

// Random 4:2:2 samples written as v210, P210 and P410 (chroma repeated for both pixels of a pair)
// decode to the same pixels at every variant and destination; the reduced sizes are the full size
// point-sampled at (x * step, r * step). Widths cover partial groups and blocks of v210 and odd
// widths (P210 on a record with room for the last pair).
TEST(TenBitDecode, ChromaPairsAndReducedSizesAgreeAcrossFormats) {
  std::mt19937 rng(17);
  const int sizes[][2] = {{2, 3}, {4, 2}, {7, 3}, {11, 2}, {12, 1}, {16, 8}, {26, 9}, {49, 17}};
  for (const auto& s : sizes) {
    const int w = s[0], h = s[1];
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    Frame10 v210("v210", w, h), p210("P210", w, h, true), p410("P410", w, h);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; x += 2) {
        const int cb = int(rng() % 1024), cr = int(rng() % 1024);
        for (int k = 0; k < 2 && x + k < w; ++k) {
          const int y = int(rng() % 1024);
          for (Frame10* f : {&v210, &p210, &p410}) f->Put(x + k, r, y, cb, cr);
        }
      }
    for (bool isFloat : {false, true}) {
      for (double gamma : {2.2, 1.0}) {
        if (!isFloat && gamma != 2.2) continue;
        Rgb10 full = Decoded(p410, 0, isFloat, gamma);
        for (int variant = 0; variant <= 3; ++variant) {
          SCOPED_TRACE(testing::Message()
                       << "variant " << variant << (isFloat ? " float" : " 8-bit") << " gamma " << gamma);
          Rgb10 a = Decoded(v210, variant, isFloat, gamma), b = Decoded(p210, variant, isFloat, gamma),
                c = Decoded(p410, variant, isFloat, gamma);
          EXPECT_EQ(a.buf, c.buf);
          EXPECT_EQ(b.buf, c.buf);
          const int step = 1 << variant;
          for (int r = 0; r < (h >> variant); ++r)
            for (int x = 0; x < (w >> variant); ++x)
              ASSERT_EQ(std::memcmp(c.px(x, r), full.px(x * step, r * step), c.pixelBytes()), 0) << x << "," << r;
        }
      }
    }
  }
  // The two pixels of a pair share its chroma: a colourful pair 1 changes pixels 2 and 3 alone.
  Frame10 g("v210", 6, 1);
  for (int x = 0; x < 6; ++x) g.Put(x, 0, 500, x / 2 == 1 ? 960 : 512, 512);
  Rgb10 out = Decoded(g, 0, false);
  for (int x = 0; x < 6; ++x) EXPECT_EQ(out.px(x, 0)[0] > 200, x == 2 || x == 3) << x;
}

// P010 and PL10 decode alike; both equal a P410 frame that carries, at each pixel that a variant
// samples, the chroma of pair x * step / 2 of chroma row (r / 2) * step (the output rows 2k and
// 2k + 1 of a reduced size share one chroma row).
TEST(TenBitDecode, FourTwoZeroChromaRows) {
  std::mt19937 rng(23);
  // (An even width with an odd height has the library's own record, which holds no last chroma row.)
  const int sizes[][2] = {{8, 8}, {7, 5}, {34, 18}};
  for (const auto& s : sizes) {
    const int w = s[0], h = s[1];
    Frame10 p010("P010", w, h, true), pl10("PL10", w, h, true);
    std::vector<int> luma(size_t(w * h)), cb(size_t(w * h)), cr(size_t(w * h));
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) {
        const size_t i = size_t(r * w + x);
        luma[i] = int(rng() % 1024);
        // Chroma lives per 2 x 2 block: the block's top-left holds it.
        const size_t block = size_t((r & ~1) * w + (x & ~1));
        if (block == i) {
          cb[i] = int(rng() % 1024);
          cr[i] = int(rng() % 1024);
        }
        for (Frame10* f : {&p010, &pl10}) f->Put(x, r, luma[i], cb[block], cr[block]);
      }
    for (int variant = 0; variant <= 3; ++variant) {
      const int step = 1 << variant;
      Frame10 ref("P410", w, h);
      for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
          const int chromaRow = ((r / step) / 2) * step;
          const size_t block = size_t(2 * chromaRow * w + (x & ~1));
          ref.Put(x, r, luma[size_t(r * w + x)], cb[block], cr[block]);
        }
      for (bool isFloat : {false, true}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " variant " << variant << (isFloat ? " float" : ""));
        const Rgb10 a = Decoded(p010, variant, isFloat), b = Decoded(pl10, variant, isFloat),
                    c = Decoded(ref, variant, isFloat);
        EXPECT_EQ(a.buf, b.buf);
        EXPECT_EQ(a.buf, c.buf);
      }
    }
  }
}

// The library's layout has no room for the chroma of an odd width's last column (P010, PL10,
// P210) or of an odd height's last row (P010, PL10): those pixels take the nearest chroma there
// is, neutral without any, and nothing outside the frame is read or written.
TEST(TenBitDecode, OddSizesOfTheLibraryLayoutStayInsideTheFrame) {
  const int sizes[][2] = {{5, 3}, {1, 1}, {7, 1}, {1, 4}, {3, 5}};
  for (const char* cc : {"P010", "PL10", "P210"}) {
    for (const auto& s : sizes) {
      const int w = s[0], h = s[1];
      SCOPED_TRACE(testing::Message() << cc << " " << w << "x" << h);
      Frame10 f(cc, w, h);
      // One luma; the first pair reddish, every pair after it bluish.
      for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x)
          if (4 * (x / 2) + 4 <= f.planes.pitch1 && f.CbAt(x, r) + 4 <= f.size)
            f.Put(x, r, 500, x < 2 ? 400 : 700, x < 2 ? 700 : 400);
      for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) f.SetWord(f.LumaAt(x, r), uint16_t(Is(cc, "PL10") ? 500 : 500 << 6));
      for (int variant = 0; variant <= 3; ++variant)
        for (bool isFloat : {false, true}) Decoded(f, variant, isFloat);
      Rgb10 out = Decoded(f, 0, false);
      const bool hasChroma = w >= 2 && (Is(cc, "P210") || h >= 2);
      for (int r = 0; r < h; ++r) {
        for (int x = 0; x < w; ++x) {
          const BYTE* p = out.px(x, r);
          if (!hasChroma) {
            EXPECT_TRUE(p[0] == 125 && p[1] == 125 && p[2] == 125) << x << "," << r;
          } else if ((w & 1) && x == w - 1) {
            EXPECT_EQ(std::memcmp(p, out.px(x - 1, r), 4), 0) << x << "," << r;
          }
        }
        if (hasChroma && r > 0) {
          EXPECT_EQ(std::memcmp(out.px(0, r), out.px(0, 0), 4 * size_t(w)), 0) << r;
        }
      }
      Rgb10 src(w, h, true);
      std::fill(src.buf.begin(), src.buf.begin() + ptrdiff_t(src.size), BYTE(0x3E));
      Frame10 g(cc, w, h);
      EXPECT_EQ(Encode10(g, src), S_OK);
      EXPECT_TRUE(g.Intact());
    }
  }
}

TEST(TenBitDecode, RowsOutsideTheFrameWriteNothing) {
  for (const char* cc : kTenBitFormats) {
    SCOPED_TRACE(cc);
    Frame10 f(cc, 16, 8);
    // Variant 3 of 16 x 8: one row of two pixels, from frame pixels (0, 0) and (8, 0).
    for (int x = 0; x < 16; ++x) f.Put(x, 0, x == 0 ? 64 : x == 8 ? 940 : 512, 512, 512);
    Rgb10 tiny = Decoded(f, 3, false);
    EXPECT_EQ(tiny.px(0, 0)[1], 16);
    EXPECT_EQ(tiny.px(1, 0)[1], 235);
    // A frame of negative height, or too few rows for the variant: S_OK, nothing written.
    f.header.biHeight = -8;
    Rgb10 none(16, 8, true);
    EXPECT_EQ(Decode10(none, f, 0), S_OK);
    f.header.biHeight = 1;
    EXPECT_EQ(Decode10(none, f, 1), S_OK);
    EXPECT_TRUE(none.Untouched());
    Frame10 g(cc, 16, 8);
    const std::vector<BYTE> before = g.buf;
    g.header.biHeight = -8;
    EXPECT_EQ(Encode10(g, none), S_OK);
    EXPECT_EQ(g.buf, before);
  }
}

// ---- Encoding ----

TEST(TenBitEncode, GreyLevelsClampingAndUnusedBits) {
  const int w = 8, h = 4;
  for (const char* cc : kTenBitFormats) {
    SCOPED_TRACE(cc);
    // 8-bit grey 16 and 235 are luma 64 and 940 with neutral chroma at every dither position.
    for (int grey : {16, 235}) {
      Rgb10 src(w, h, false);
      std::fill(src.buf.begin(), src.buf.begin() + ptrdiff_t(src.size), BYTE(grey));
      Frame10 f(cc, w, h);
      ASSERT_EQ(Encode10(f, src), S_OK);
      EXPECT_TRUE(f.Intact());
      for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
          int codes[3];
          f.Get(x, r, codes);
          EXPECT_EQ(codes[0], grey == 16 ? 64 : 940) << x << "," << r;
          EXPECT_EQ(codes[1], 512) << x << "," << r;
          EXPECT_EQ(codes[2], 512) << x << "," << r;
        }
    }
    // Far outside 0..1: codes 4 and 1019, and no bit outside the codes.
    Rgb10 src(w, h, true);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) {
        // Blue against green and red, the same over each pair: every code at one of its ends.
        const float v = ((x / 2 + r) & 1) ? 9.0f : -9.0f, px[4] = {v, -v, -v, 1.0f};
        std::memcpy(src.pxf(x, r), px, 16);
      }
    Frame10 f(cc, w, h);
    if (Is(cc, "A410"))
      for (size_t i = 2 * 3 * w * h; i < f.size; ++i) f.buf[i] = BYTE(i * 7);
    const std::vector<BYTE> before = f.buf;
    ASSERT_EQ(Encode10(f, src), S_OK);
    EXPECT_TRUE(f.Intact());
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) {
        int codes[3];
        f.Get(x, r, codes);
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(codes[k] == 4 || codes[k] == 1019) << x << "," << r << " " << k;
      }
    if (Is(cc, "v210")) {
      for (size_t i = 3; i < f.size; i += 4) EXPECT_EQ(f.buf[i] & 0xC0, 0) << i;
      // The second group holds two pixels: word 0 and bits 0-9 of word 1, everything else zero.
      for (int r = 0; r < h; ++r) {
        uint32_t g[4];
        std::memcpy(g, &f.buf[size_t(r) * size_t(f.planes.pitch0) + 16], 16);
        EXPECT_NE(g[0], 0u);
        EXPECT_EQ(g[1] & ~0x3FFu, 0u);
        EXPECT_EQ(g[2] | g[3], 0u);
      }
    } else {
      const size_t planes = Is(cc, "A410") ? 2 * 3 * w * h : f.size;
      for (size_t i = 0; i < planes; i += 2) {
        const uint16_t word = f.Word(i);
        if (Is(cc, "PL10")) {
          EXPECT_TRUE(word == 0x0004 || word == 0x03FB) << i;
        } else {
          EXPECT_TRUE(word == 0x0100 || word == 0xFEC0) << i;
        }
      }
      // A410 frames encode through P410 and keep their alpha plane.
      EXPECT_TRUE(std::equal(before.begin() + ptrdiff_t(planes), before.end(), f.buf.begin() + ptrdiff_t(planes)));
    }
  }
}

// Float pixels constant over each 2 x 2 block, at studio levels, come back within the codes'
// truncation; 8-bit pixels within one level.
TEST(TenBitEncode, RoundTripsThroughEveryFormat) {
  const int w = 14, h = 6;
  std::mt19937 rng(29);
  qktest::UniformReal<float> unit(0.05f, 0.95f);
  Rgb10 src(w, h, true), bytes(w, h, false);
  for (int r = 0; r < h; r += 2)
    for (int x = 0; x < w; x += 2) {
      const float px[4] = {unit(rng), unit(rng), unit(rng), 1.0f};
      for (int k = 0; k < 4; ++k) {
        std::memcpy(src.pxf(x + (k & 1), r + k / 2), px, 16);
        for (int c = 0; c < 4; ++c) bytes.px(x + (k & 1), r + k / 2)[c] = BYTE(16 + std::lround(px[c] * 219));
      }
    }
  for (const char* cc : kTenBitFormats) {
    SCOPED_TRACE(cc);
    Frame10 f(cc, w, h);
    ASSERT_EQ(Encode10(f, src), S_OK);
    Rgb10 back = Decoded(f, 0, true);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(back.pxf(x, r)[c], src.pxf(x, r)[c], 4.0 / 876) << x << "," << r;
    // A gamma 1.0 bitmap: through the curve on the way in and back out.
    ASSERT_EQ(Encode10(f, src, 1.0), S_OK);
    back = Decoded(f, 0, true, 1.0);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(back.pxf(x, r)[c], src.pxf(x, r)[c], 2e-2) << x << "," << r;
    ASSERT_EQ(Encode10(f, bytes), S_OK);
    Rgb10 back8 = Decoded(f, 0, false);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(back8.px(x, r)[c], bytes.px(x, r)[c], 1) << x << "," << r;
  }
}

// P010 keeps the chroma of the lower row of each pair of rows (of the last row of an odd height)
// whatever rows the team gives each thread; the lone last pixel of an odd width gives its pair
// its own chroma.
TEST(TenBitEncode, FourTwoZeroChromaComesFromTheLowerRow) {
  const int w = 5, h = 5;
  auto fill = [](Rgb10& rgb, int r, float red) {
    for (int x = 0; x < rgb.header.biWidth; ++x) {
      const float px[4] = {0.1f, 0.1f, red, 1.0f};
      std::memcpy(rgb.pxf(x, r), px, 16);
    }
  };
  Rgb10 stripes(w, h, true), lower(w, h, true);
  for (int r = 0; r < h; ++r) {
    fill(stripes, r, 0.5f + 0.1f * float(r));
    fill(lower, r, 0.5f + 0.1f * float(std::min(r | 1, h - 1)));
  }
  for (const char* cc : {"P010", "PL10"}) {
    SCOPED_TRACE(cc);
    Frame10 a(cc, w, h, true), b(cc, w, h, true);
    ASSERT_EQ(Encode10(a, stripes), S_OK);
    ASSERT_EQ(Encode10(b, lower), S_OK);
    EXPECT_TRUE(a.Intact());
    EXPECT_TRUE(std::equal(a.buf.begin() + a.planes.offset1, a.buf.end(), b.buf.begin() + b.planes.offset1));
    // Column 4 alone has the chroma of a pair of two such pixels (columns 0 and 1).
    for (int r = 0; r < h; r += 2) {
      int last[3], first[3];
      a.Get(4, r, last);
      a.Get(0, r, first);
      EXPECT_NEAR(last[1], first[1], 1) << r;
      EXPECT_NEAR(last[2], first[2], 1) << r;
      EXPECT_GT(std::abs(last[2] - 512), 20) << r;
    }
  }
#ifdef QK_TEST_OPENMP
  // Frame rows split every way over the team (tall enough for several chunks of about 16384
  // pixels): the same frames, the same decodes.
  Rgb10 big(38, 1823, true);
  std::mt19937 rng(31);
  for (size_t i = 0; i < big.size; i += 4) {
    const float v = float(rng() % 1000) / 999.0f;
    std::memcpy(&big.buf[i], &v, 4);
  }
  const int before = omp_get_max_threads();
  std::vector<BYTE> first[3];
  for (int threads : {1, 2, 3, 5, 8}) {
    omp_set_num_threads(threads);
    Frame10 p010("P010", 38, 1823), v210("v210", 38, 1823);
    ASSERT_EQ(Encode10(p010, big), S_OK);
    ASSERT_EQ(Encode10(v210, big), S_OK);
    const std::vector<BYTE> now[3] = {p010.buf, v210.buf, Decoded(p010, 1, true).buf};
    for (int k = 0; k < 3; ++k) {
      if (first[k].empty()) first[k] = now[k];
      EXPECT_EQ(now[k], first[k]) << threads << " threads, " << k;
    }
  }
  omp_set_num_threads(before);
#endif
}

// ---- Against ffmpeg's frames ----

std::string RunCommand10(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return pclose(p) == 0 ? std::string() : out.empty() ? "failed" : out;
}

// One RGB picture converted by ffmpeg into v210, P010, P210 and 4:4:4 10-bit frames (P410 is
// that shifted up, PL10 P010 shifted down, A410 P410 with an alpha plane) and into BGRA: the
// 8-bit decodes agree with the BGRA through the studio-to-full mapping where the picture is flat.
TEST(TenBitFfmpeg, DecodesMatchFfmpegOnFlatAreas) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg missing";
  std::string tmpl = (std::filesystem::temp_directory_path() / "qkyuv10XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  const int w = 96, h = 64;
  auto path = [&](const char* name) { return (dir / name).string(); };
  std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc2=s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=1,format=rgb24";
  for (const std::string& out :
       {"-pix_fmt p010le -f rawvideo " + path("p010"), "-pix_fmt p210le -f rawvideo " + path("p210"),
        "-pix_fmt yuv444p10le -f rawvideo " + path("444"), "-pix_fmt yuv422p10le -c:v v210 -f rawvideo " + path("v210"),
        "-pix_fmt bgra -f rawvideo " + path("bgra")})
    cmd += " -frames:v 1 " + out;
  ASSERT_EQ(RunCommand10(cmd), "");
  auto read = [&](const char* name) {
    std::ifstream in(path(name), std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
  };
  const std::vector<BYTE> p010 = read("p010"), p210 = read("p210"), yuv444 = read("444"), v210 = read("v210"),
                          ref = read("bgra");
  std::filesystem::remove_all(dir);
  ASSERT_EQ(ref.size(), size_t(4 * w * h));

  std::vector<Frame10> frames;
  for (const char* cc : kTenBitFormats) frames.emplace_back(cc, w, h);
  for (Frame10& f : frames) {
    const std::vector<BYTE>* from = f.fourcc == "v210"   ? &v210
                                    : f.fourcc == "P210" ? &p210
                                    : f.fourcc[1] == '4' ? &yuv444
                                                         : &p010;
    const size_t planes = f.fourcc == "A410" ? f.size - size_t(2 * w * h) : f.size;
    ASSERT_EQ(from->size(), planes) << f.fourcc;
    std::copy(from->begin(), from->end(), f.buf.begin());
    for (size_t i = 0; i < planes && f.fourcc != "v210"; i += 2) {
      if (f.fourcc == "PL10") f.SetWord(i, uint16_t(f.Word(i) >> 6));
      if (f.fourcc[1] == '4') f.SetWord(i, uint16_t(f.Word(i) << 6));
    }
    for (size_t i = planes; i < f.size; i += 2) f.SetWord(i, 0xFFFF);
  }
  // Pixels whose 9 x 9 neighbourhood in ffmpeg's picture is one colour (its 4:2:0 chroma is
  // filtered over that far).
  auto flat = [&](int x, int r) {
    for (int dr = -4; dr <= 4; ++dr)
      for (int dx = -4; dx <= 4; ++dx)
        if (std::memcmp(&ref[4 * size_t(w * (r + dr) + x + dx)], &ref[4 * size_t(w * r + x)], 3) != 0) return false;
    return true;
  };
  for (Frame10& f : frames) {
    SCOPED_TRACE(f.fourcc);
    Rgb10 ours = Decoded(f, 0, false);
    int compared = 0;
    double worst = 0;
    for (int r = 4; r < h - 4; ++r)
      for (int x = 4; x < w - 4; ++x) {
        if (!flat(x, r)) continue;
        ++compared;
        EXPECT_EQ(ours.px(x, r)[3], 255);
        for (int c = 0; c < 3; ++c) {
          const int s = ours.px(x, r)[c];
          if (s > 16 && s < 235)
            worst = std::max(worst, std::abs((s - 16) * 255.0 / 219.0 - ref[4 * size_t(w * r + x) + c]));
        }
      }
    EXPECT_GT(compared, w * h / 10);
    // Half a studio level of our rounding, and ffmpeg's own.
    EXPECT_LT(worst, 1.0);
  }
}

}  // namespace qkyuv10_test
