// The 8-bit planar table conversions (I420, YV12, NV12, YV16) as a host calls them: one picture in
// the three 4:2:0 layouts, the sampling of the reduced sizes, interlaced I420 frames, odd sizes,
// the encoders, the curve tables, the thread split, and the decodes against ffmpeg's.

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

#include "image/core/bitmap/qkgamma.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/yuv/qkyuv420.h"
#include "image/yuv/qkyuvconvert.h"

namespace qkplanar8_test {

constexpr BYTE kCanary = 0x5C;

bool IsNV12(const char* fourcc) { return std::strcmp(fourcc, "NV12") == 0; }
bool Is422(const char* fourcc) { return std::strcmp(fourcc, "YV16") == 0; }

// A planar frame: laid out by QkYUVImageBytesAndOffsets, or (roomy) with room for the chroma of an
// odd width and height. tail canary bytes follow it (0: the buffer ends with the frame).
struct Frame {
  BITMAPINFOHEADER header{};
  tQKYUVPLANES planes{};
  tQKYUVINFO info{};
  size_t size = 0;
  int sample = 1;
  std::vector<BYTE> buf;
  Frame(const char* fourcc, LONG w, LONG h, bool roomy = false, size_t tail = 64) {
    header.biSize = sizeof header;
    header.biCompression = QkMakeFourCC(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
    header.biWidth = w;
    header.biHeight = h;
    sample = IsNV12(fourcc) ? 2 : 1;
    size = size_t(QkYUVImageBytesAndOffsets(&header, &planes));
    if (roomy) {
      const INT32 cw = (w + 1) / 2, ch = Is422(fourcc) ? h : (h + 1) / 2;
      planes = {w, w * h, sample * cw, IsNV12(fourcc) ? 0 : w * h + cw * ch, IsNV12(fourcc) ? 0 : cw};
      size = size_t(w * h + 2 * cw * ch);
    }
    buf.assign(size + tail, kCanary);
    info.colorSpace = 515;
    info.gamma = 2.2;
  }
  BYTE* bits() { return buf.data(); }
  BYTE& Y(int x, int r) { return buf[size_t(r) * size_t(planes.pitch0) + size_t(x)]; }
  BYTE& Cb(int i, int j) {
    return buf[size_t(planes.offset1) + size_t(j) * size_t(planes.pitch1) + size_t(sample * i)];
  }
  BYTE& Cr(int i, int j) {
    if (sample == 2) return buf[size_t(planes.offset1) + size_t(j) * size_t(planes.pitch1) + size_t(2 * i + 1)];
    return buf[size_t(planes.offset2) + size_t(j) * size_t(planes.pitch2) + size_t(i)];
  }
  int ChromaRows() const { return Is422(FourccText().c_str()) ? header.biHeight : header.biHeight / 2; }
  std::string FourccText() const { return std::string(reinterpret_cast<const char*>(&header.biCompression), 4); }
  bool Intact() const {
    return std::all_of(buf.begin() + ptrdiff_t(size), buf.end(), [](BYTE b) { return b == kCanary; });
  }
};

// The samples of one frame in another layout (same size, both laid out alike or both roomy).
void CopySamples(Frame& dst, Frame& src) {
  const int w = src.header.biWidth, h = src.header.biHeight;
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) dst.Y(x, r) = src.Y(x, r);
  for (int j = 0; j < src.ChromaRows(); ++j)
    for (int i = 0; i < w / 2; ++i) {
      dst.Cb(i, j) = src.Cb(i, j);
      dst.Cr(i, j) = src.Cr(i, j);
    }
}

// A bottom-up BGRA bitmap, 8-bit (type 28) or float (type 32), canary bytes after it.
struct Bitmap {
  BITMAPINFOHEADER header{};
  size_t size = 0;
  std::vector<BYTE> buf;
  Bitmap(LONG w, LONG h, bool isFloat) {
    header.biSize = sizeof header;
    header.biWidth = w;
    header.biHeight = h;
    header.biPlanes = 1;
    header.biBitCount = isFloat ? 128 : 32;
    header.biCompression = isFloat ? QkMakeFourCC('Q', 'K', 'D', 'B') : BI_RGB;
    size = size_t(w) * size_t(h) * (isFloat ? 16 : 4);
    buf.assign(size + 64, kCanary);
  }
  INT32 stride() const { return header.biWidth * header.biBitCount / 8; }
  BYTE* bits() { return buf.data(); }
  BYTE* px8(int x, int r) { return buf.data() + size_t(header.biHeight - 1 - r) * size_t(stride()) + 4 * size_t(x); }
  float* pxf(int x, int r) {
    return reinterpret_cast<float*>(buf.data() + size_t(header.biHeight - 1 - r) * size_t(stride())) + 4 * x;
  }
  bool Intact() const {
    return std::all_of(buf.begin() + ptrdiff_t(size), buf.end(), [](BYTE b) { return b == kCanary; });
  }
  bool Untouched() const {
    return std::all_of(buf.begin(), buf.end(), [](BYTE b) { return b == kCanary; });
  }
  // Every pixel written: alpha 255 or 1.0 throughout.
  bool Opaque() {
    for (int r = 0; r < header.biHeight; ++r)
      for (int x = 0; x < header.biWidth; ++x)
        if (header.biBitCount == 128 ? pxf(x, r)[3] != 1.0f : px8(x, r)[3] != 255) return false;
    return true;
  }
};

HRESULT DecodeP8(Bitmap& rgb, Frame& yuv, int variant, double gamma = 2.2) {
  return QkYUV_YUVToRGB(&rgb.header, gamma, rgb.bits(), 0, &yuv.header, &yuv.info, yuv.bits(), &yuv.planes, variant, 0);
}
HRESULT EncodeP8(Frame& yuv, Bitmap& rgb, double gamma = 2.2) {
  return QkYUV_RGBToYUV(&yuv.header, &yuv.info, yuv.bits(), &yuv.planes, &rgb.header, gamma, rgb.bits(), 0, 0, 0, 0);
}

void FillRandom(Frame& f, uint32_t seed, int lo = 0, int span = 256) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < f.size; ++i) f.buf[i] = BYTE(lo + int(rng() % unsigned(span)));
}

bool SamePixel(Bitmap& a, int ax, int ar, Bitmap& b, int bx, int br) {
  const bool isFloat = a.header.biBitCount == 128;
  return std::memcmp(isFloat ? static_cast<void*>(a.pxf(ax, ar)) : a.px8(ax, ar),
                     isFloat ? static_cast<void*>(b.pxf(bx, br)) : b.px8(bx, br), isFloat ? 16 : 4) == 0;
}

// ---- Layouts and sampling ----

TEST(Planar8Table, OnePictureDecodesAlikeInTheThree420Layouts) {
  const int w = 36, h = 20;
  Frame i420("I420", w, h), yv12("YV12", w, h), nv12("NV12", w, h);
  FillRandom(i420, 1);
  CopySamples(yv12, i420);
  CopySamples(nv12, i420);
  for (bool isFloat : {false, true}) {
    SCOPED_TRACE(isFloat);
    Bitmap a(w, h, isFloat), b(w, h, isFloat), c(w, h, isFloat);
    ASSERT_EQ(DecodeP8(a, i420, 0), S_OK);
    ASSERT_EQ(DecodeP8(b, yv12, 0), S_OK);
    ASSERT_EQ(DecodeP8(c, nv12, 0), S_OK);
    EXPECT_TRUE(a.Intact() && b.Intact() && c.Intact() && b.Opaque());
    EXPECT_EQ(b.buf, c.buf);
    if (isFloat) {
      EXPECT_EQ(a.buf, b.buf);
    } else {
      // I420's 8-bit full size is the fixed-point decoder.
      for (size_t i = 0; i < a.size; ++i) ASSERT_NEAR(a.buf[i], b.buf[i], 1) << i;
    }
    // Reduced sizes: YV12 (and progressive I420) take the full-size pixel at the top left of each
    // block; I420's 8-bit half and quarter sizes are the direct decoders, which average.
    for (int variant = 1; variant <= 3; ++variant) {
      SCOPED_TRACE(variant);
      const int step = 1 << variant, ow = w >> variant, oh = h >> variant;
      Bitmap ra(ow, oh, isFloat), rb(ow, oh, isFloat);
      ASSERT_EQ(DecodeP8(ra, i420, variant), S_OK);
      ASSERT_EQ(DecodeP8(rb, yv12, variant), S_OK);
      EXPECT_TRUE(ra.Intact() && rb.Intact() && rb.Opaque());
      if (isFloat || variant == 3) {
        EXPECT_EQ(ra.buf, rb.buf);
      }
      for (int r = 0; r < oh; ++r)
        for (int x = 0; x < ow; ++x) ASSERT_TRUE(SamePixel(rb, x, r, b, x * step, r * step)) << x << "," << r;
    }
  }
  Bitmap half(w / 2, h / 2, false), direct(w / 2, h / 2, false);
  ASSERT_EQ(DecodeP8(half, i420, 1), S_OK);
  ASSERT_EQ(QkYUV420ToRGBA_Half(w, h, direct.px8(0, 0), -direct.stride(), i420.bits(), w, i420.bits() + w * h, w / 2,
                                i420.bits() + w * h * 5 / 4, w / 2, 0, 515),
            S_OK);
  EXPECT_EQ(half.buf, direct.buf);
}

TEST(Planar8Table, ReducedSizesSampleTheirChromaRows) {
  // Flat luma, chroma random: a reduced pixel shows which chroma sample it read, as the full-size
  // pixel at a luma position of that sample.
  struct Case {
    const char* fourcc;
    // Output pixel (x, r) at step s: the full-size pixel that reads the same chroma.
    int (*row)(int r, int s);
  };
  const Case cases[] = {
      {"NV12", [](int r, int s) { return 2 * ((r / 2) * s); }},  // chroma rows 0, 0, s, s, 2s, ...
      {"YV12", [](int r, int s) { return r * s; }},
      {"YV16", [](int r, int s) { return r * s; }},
  };
  const int w = 48, h = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fourcc);
    Frame f(c.fourcc, w, h);
    FillRandom(f, 3);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) f.Y(x, r) = 120;
    for (bool isFloat : {false, true}) {
      Bitmap full(w, h, isFloat);
      ASSERT_EQ(DecodeP8(full, f, 0), S_OK);
      for (int variant = 1; variant <= 3; ++variant) {
        const int s = 1 << variant;
        Bitmap out(w >> variant, h >> variant, isFloat);
        ASSERT_EQ(DecodeP8(out, f, variant), S_OK);
        EXPECT_TRUE(out.Intact() && out.Opaque());
        for (int r = 0; r < (h >> variant); ++r)
          for (int x = 0; x < (w >> variant); ++x)
            ASSERT_TRUE(SamePixel(out, x, r, full, x * s, c.row(r, s))) << variant << ": " << x << "," << r;
      }
    }
  }
  // An eighth of 720 pixels is 90 columns, every one written.
  Frame wide("NV12", 720, 16);
  FillRandom(wide, 4);
  Bitmap eighth(90, 2, false);
  ASSERT_EQ(DecodeP8(eighth, wide, 3), S_OK);
  EXPECT_TRUE(eighth.Intact() && eighth.Opaque());
}

TEST(Planar8Table, GreyAndClampedValues) {
  // A 2 x 2 frame of neutral chroma is grey of its luma codes; Y 235 with Cr 240 clamps red at 8
  // bits and exceeds 1.0 in float; Y 0 at studio levels goes below 0.
  for (const char* fourcc : {"I420", "YV12", "NV12", "YV16"}) {
    SCOPED_TRACE(fourcc);
    Frame f(fourcc, 2, 2);
    const BYTE lumas[4] = {16, 90, 200, 235};
    for (int i = 0; i < 4; ++i) f.Y(i & 1, i / 2) = lumas[i];
    for (int j = 0; j < f.ChromaRows(); ++j) f.Cb(0, j) = f.Cr(0, j) = 128;
    Bitmap b8(2, 2, false), bf(2, 2, true);
    ASSERT_EQ(DecodeP8(b8, f, 0), S_OK);
    ASSERT_EQ(DecodeP8(bf, f, 0), S_OK);
    for (int i = 0; i < 4; ++i) {
      const BYTE want[4] = {lumas[i], lumas[i], lumas[i], 255};
      EXPECT_EQ(std::memcmp(b8.px8(i & 1, i / 2), want, 4), 0) << i;
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(bf.pxf(i & 1, i / 2)[c], (lumas[i] - 16) / 219.0, 1e-6);
      EXPECT_EQ(bf.pxf(i & 1, i / 2)[3], 1.0f);
    }
    f.Y(0, 0) = 235;
    f.Y(1, 0) = 0;
    for (int j = 0; j < f.ChromaRows(); ++j) f.Cr(0, j) = 240;
    ASSERT_EQ(DecodeP8(b8, f, 0), S_OK);
    ASSERT_EQ(DecodeP8(bf, f, 0), S_OK);
    EXPECT_EQ(b8.px8(0, 0)[2], 255);
    EXPECT_GT(bf.pxf(0, 0)[2], 1.1f);
    EXPECT_LT(bf.pxf(1, 0)[0], 0.0f);
  }
}

// ---- Interlaced I420 ----

TEST(Planar8Table, InterlacedI420PairsTheFieldRows) {
  // Chroma row 0 serves luma rows 0 and 2, row 1 rows 1 and 3, row 2 (h / 2 odd) rows 4 and 5: an
  // interlaced frame converts as the progressive frame whose luma rows are in that order.
  const int w = 8, h = 6, order[h] = {0, 2, 1, 3, 4, 5};
  Frame il("I420", w, h), pr("I420", w, h);
  FillRandom(il, 7, 16, 220);
  CopySamples(pr, il);
  for (int k = 0; k < h; ++k)
    for (int x = 0; x < w; ++x) pr.Y(x, k) = il.Y(x, order[k]);
  il.info.fieldOrder = 2;
  Bitmap a(w, h, true), b(w, h, true);
  ASSERT_EQ(DecodeP8(a, il, 0), S_OK);
  ASSERT_EQ(DecodeP8(b, pr, 0), S_OK);
  for (int k = 0; k < h; ++k)
    for (int x = 0; x < w; ++x) ASSERT_TRUE(SamePixel(a, x, order[k], b, x, k)) << x << "," << k;

  // Encoding: chroma row 0 from luma rows 0 and 2, luma rows 0 and 2 dithered by rows 0 and 1.
  Bitmap src(w, h, true), permuted(w, h, true);
  std::mt19937 rng(8);
  for (size_t i = 0; i < src.size; i += 4) {
    const float v = float(rng() % 1000) / 999.0f;
    std::memcpy(&src.buf[i], &v, 4);
  }
  for (int k = 0; k < h; ++k) std::memcpy(permuted.pxf(0, k), src.pxf(0, order[k]), 16 * w);
  Bitmap s8(w, h, false), p8(w, h, false);
  for (size_t i = 0; i < s8.size; ++i) s8.buf[i] = BYTE(rng());
  for (int k = 0; k < h; ++k) std::memcpy(p8.px8(0, k), s8.px8(0, order[k]), 4 * w);
  for (bool isFloat : {true, false}) {
    Frame ei("I420", w, h), ep("I420", w, h);
    ei.info.fieldOrder = 1;
    ASSERT_EQ(EncodeP8(ei, isFloat ? src : s8), S_OK);
    ASSERT_EQ(EncodeP8(ep, isFloat ? permuted : p8), S_OK);
    EXPECT_TRUE(std::equal(ei.buf.begin() + w * h, ei.buf.end(), ep.buf.begin() + w * h));
    for (int k = 0; k < h; ++k)
      for (int x = 0; x < w; ++x) ASSERT_EQ(ei.Y(x, order[k]), ep.Y(x, k)) << x << "," << k;
  }

  // Float half size: output rows 2k and 2k + 1 read chroma row 2k (first field); progressive frames
  // read chroma row r. Luma is flat, so a row shows its chroma.
  Frame tall("I420", w, 12);
  FillRandom(tall, 9);
  for (int r = 0; r < 12; ++r)
    for (int x = 0; x < w; ++x) tall.Y(x, r) = 100;
  Bitmap prog(w / 2, 6, true), field(w / 2, 6, true);
  ASSERT_EQ(DecodeP8(prog, tall, 1), S_OK);
  tall.info.fieldOrder = 1;
  ASSERT_EQ(DecodeP8(field, tall, 1), S_OK);
  EXPECT_FALSE(SamePixel(prog, 0, 0, prog, 0, 1));
  for (int r = 0; r < 6; ++r)
    for (int x = 0; x < w / 2; ++x) ASSERT_TRUE(SamePixel(field, x, r, prog, x, r & ~1)) << x << "," << r;

  // 8-bit half size decodes the first field: refused when its height (h / 2) is odd, with nothing
  // written; a bitmap too short for the output is refused too.
  Bitmap six(w / 2, 3, false), eight(w / 2, 4, false), low(w / 2, 3, false);
  EXPECT_EQ(DecodeP8(six, il, 1), E_INVALIDARG);
  EXPECT_TRUE(six.Untouched());
  Frame il8("I420", w, 8);
  FillRandom(il8, 10);
  il8.info.fieldOrder = 1;
  ASSERT_EQ(DecodeP8(eight, il8, 1), S_OK);
  EXPECT_TRUE(eight.Intact() && eight.Opaque());
  EXPECT_EQ(DecodeP8(low, il8, 1), E_INVALIDARG);
  EXPECT_TRUE(low.Untouched());
}

// ---- Odd sizes ----

TEST(Planar8Table, OddSizesStayInsideTheFrameAndWriteEveryPixel) {
  const int w = 5, h = 3;
  for (const char* fourcc : {"YV12", "NV12", "YV16"}) {
    SCOPED_TRACE(fourcc);
    // With room for the last column's and row's chroma, pixel 4 reads chroma column 2 and row 2
    // (4:2:0) chroma row 1: a marker there reddens pixel (4, 2) alone.
    Frame roomy(fourcc, w, h, true);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) roomy.Y(x, r) = 128;
    const int rows = Is422(fourcc) ? h : 2;
    for (int j = 0; j < rows; ++j)
      for (int i = 0; i < 3; ++i) roomy.Cb(i, j) = roomy.Cr(i, j) = 128;
    roomy.Cr(2, rows - 1) = 220;
    Bitmap out(w, h, false);
    ASSERT_EQ(DecodeP8(out, roomy, 0), S_OK);
    EXPECT_TRUE(out.Intact() && out.Opaque());
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) EXPECT_EQ(out.px8(x, r)[2] > 200, x == 4 && r == 2) << x << "," << r;

    // Laid out by QkYUVImageBytesAndOffsets, the chroma planes hold w / 2 samples a row (and h / 2
    // rows): the buffer ends with the frame, so a read or write past it would show under the
    // address checks. Every pixel is decoded, every luma code encoded.
    Frame exact(fourcc, w, h, false, 0);
    FillRandom(exact, 11);
    for (int variant = 0; variant <= 1; ++variant)
      for (bool isFloat : {false, true}) {
        Bitmap b(w >> variant, h >> variant, isFloat);
        ASSERT_EQ(DecodeP8(b, exact, variant), S_OK);
        EXPECT_TRUE(b.Intact() && b.Opaque());
      }
    Bitmap src(w, h, false);
    std::fill(src.buf.begin(), src.buf.begin() + ptrdiff_t(src.size), BYTE(0));
    std::fill(exact.buf.begin(), exact.buf.end(), BYTE(0));
    ASSERT_EQ(EncodeP8(exact, src), S_OK);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) EXPECT_EQ(exact.Y(x, r), 1) << x << "," << r;
    // A roomy frame gets chroma for the cut blocks too, as the mean of the pixels there: one
    // colour throughout comes back in every pixel.
    Bitmap colour(w, h, true), back(w, h, true);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) {
        const float px[4] = {0.9f, 0.2f, 0.1f, 1.0f};
        std::memcpy(colour.pxf(x, r), px, 16);
      }
    ASSERT_EQ(EncodeP8(roomy, colour), S_OK);
    ASSERT_EQ(DecodeP8(back, roomy, 0), S_OK);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(back.pxf(x, r)[c], colour.pxf(x, r)[c], 3.0 / 219) << x << "," << r;
  }
  // A 1 x 1 frame has no chroma sample: it decodes as grey of its luma, and encodes its luma alone.
  Frame dot("YV12", 1, 1, false, 0);
  dot.Y(0, 0) = 77;
  Bitmap one(1, 1, false);
  ASSERT_EQ(DecodeP8(one, dot, 0), S_OK);
  EXPECT_EQ(one.px8(0, 0)[0], 77);
  EXPECT_EQ(one.px8(0, 0)[2], 77);
  ASSERT_EQ(EncodeP8(dot, one), S_OK);
  // I420's float full size and its encoders need even sizes.
  Frame odd("I420", w, 4);
  Bitmap fl(w, 4, true), b8(w, 4, false);
  EXPECT_EQ(DecodeP8(fl, odd, 0), E_INVALIDARG);
  EXPECT_EQ(EncodeP8(odd, fl), E_INVALIDARG);
  EXPECT_EQ(EncodeP8(odd, b8), E_INVALIDARG);
  EXPECT_TRUE(fl.Untouched() && odd.Intact());
  EXPECT_TRUE(std::all_of(odd.buf.begin(), odd.buf.end(), [](BYTE v) { return v == kCanary; }));
}

// ---- Encoders ----

TEST(Planar8Table, EncodersAgreeAcrossLayoutsAndRoundTrip) {
  const int w = 24, h = 12;
  // Grey 128 gives codes 128 everywhere (BT.601 and BT.709) whatever the dither; black gives luma
  // 1; no code is ever 0 or 255.
  for (const char* fourcc : {"I420", "YV12", "NV12", "YV16"}) {
    SCOPED_TRACE(fourcc);
    for (DWORD cs : {515u, 516u}) {
      Frame f(fourcc, w, h);
      f.info.colorSpace = cs;
      Bitmap grey(w, h, false);
      std::fill(grey.buf.begin(), grey.buf.begin() + ptrdiff_t(grey.size), BYTE(128));
      ASSERT_EQ(EncodeP8(f, grey), S_OK);
      EXPECT_TRUE(f.Intact());
      EXPECT_TRUE(std::all_of(f.buf.begin(), f.buf.begin() + ptrdiff_t(f.size), [](BYTE b) { return b == 128; }));
    }
    Frame f(fourcc, w, h);
    Bitmap black(w, h, false), wild(w, h, true);
    std::fill(black.buf.begin(), black.buf.begin() + ptrdiff_t(black.size), BYTE(0));
    ASSERT_EQ(EncodeP8(f, black), S_OK);
    EXPECT_TRUE(std::all_of(f.buf.begin(), f.buf.begin() + w * h, [](BYTE b) { return b == 1; }));
    for (size_t i = 0; i < wild.size; i += 4) {
      const float v = (i / 4) % 3 == 0 ? -5.0f : (i / 4) % 3 == 1 ? 9.0f : 0.5f;
      std::memcpy(&wild.buf[i], &v, 4);
    }
    ASSERT_EQ(EncodeP8(f, wild), S_OK);
    EXPECT_TRUE(
        std::all_of(f.buf.begin(), f.buf.begin() + ptrdiff_t(f.size), [](BYTE b) { return b >= 1 && b <= 254; }));
  }

  // One bitmap as I420, YV12 and NV12 gives the same samples (8-bit and float sources, no curve).
  Bitmap b8(w, h, false), bf(w, h, true);
  std::mt19937 rng(12);
  for (size_t i = 0; i < b8.size; ++i) b8.buf[i] = BYTE(rng());
  for (size_t i = 0; i < bf.size; i += 4) {
    const float v = float(rng() % 1001) / 1000.0f;
    std::memcpy(&bf.buf[i], &v, 4);
  }
  for (Bitmap* src : {&b8, &bf}) {
    Frame i420("I420", w, h), yv12("YV12", w, h), nv12("NV12", w, h), asI420("I420", w, h);
    ASSERT_EQ(EncodeP8(i420, *src), S_OK);
    ASSERT_EQ(EncodeP8(yv12, *src), S_OK);
    ASSERT_EQ(EncodeP8(nv12, *src), S_OK);
    for (Frame* f : {&yv12, &nv12}) {
      CopySamples(asI420, *f);
      EXPECT_EQ(asI420.buf, i420.buf) << f->FourccText();
    }
  }

  // Float pixels constant over each chroma block come back within the dither's code.
  for (const char* fourcc : {"NV12", "YV16"}) {
    SCOPED_TRACE(fourcc);
    Bitmap src(w, h, true), back(w, h, true);
    const int rowsPerBlock = Is422(fourcc) ? 1 : 2;
    for (int r = 0; r < h; r += rowsPerBlock)
      for (int x = 0; x < w; x += 2) {
        const float px[4] = {float(rng() % 1001) / 1000.0f, float(rng() % 1001) / 1000.0f,
                             float(rng() % 1001) / 1000.0f, 1.0f};
        for (int k = 0; k < rowsPerBlock; ++k) {
          std::memcpy(src.pxf(x, r + k), px, 16);
          std::memcpy(src.pxf(x + 1, r + k), px, 16);
        }
      }
    Frame f(fourcc, w, h);
    ASSERT_EQ(EncodeP8(f, src), S_OK);
    ASSERT_EQ(DecodeP8(back, f, 0), S_OK);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(back.pxf(x, r)[c], src.pxf(x, r)[c], 3.0 / 219) << x << "," << r;
  }
}

// ---- Curves and threads ----

TEST(Planar8Table, CurveTablesOfEachFormat) {
  // A gamma change curves the plain decode through the format's table: 256 steps for I420, 1024 for
  // the others.
  const int w = 16, h = 8;
  for (const char* fourcc : {"I420", "YV12", "NV12", "YV16"}) {
    SCOPED_TRACE(fourcc);
    Frame f(fourcc, w, h);
    FillRandom(f, 13, 16, 220);
    Bitmap plain(w, h, true), curved(w, h, true);
    ASSERT_EQ(DecodeP8(plain, f, 0), S_OK);
    f.info.gamma = 1.0;
    ASSERT_EQ(DecodeP8(curved, f, 0), S_OK);
    QkGammaCurve curve;
    QkGammaCurve_Construct(&curve, float(1.0 / 2.2));
    QkGammaCurve_BuildFloatTable(&curve, fourcc[0] == 'I' ? 256 : 1024);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(curved.pxf(x, r)[c], QkGammaCurve_EvalFast(&curve, plain.pxf(x, r)[c])) << x << "," << r;
    QkGammaCurve_FreeTables(&curve);
  }
}

#ifdef QK_TEST_OPENMP
TEST(Planar8Table, ResultsDoNotDependOnTheThreadCount) {
  // Tall enough for the team to take several chunks of rows (about 16384 pixels each).
  const int w = 66, h = 1046;
  Frame i420("I420", w, h), yv12("YV12", w, h, true);
  FillRandom(i420, 14);
  FillRandom(yv12, 15);
  i420.info.fieldOrder = 1;
  i420.info.gamma = 1.0;
  Bitmap src(w, h, true);
  std::mt19937 rng(16);
  for (size_t i = 0; i < src.size; i += 4) {
    const float v = float(rng() % 1000) / 900.0f;
    std::memcpy(&src.buf[i], &v, 4);
  }
  const int before = omp_get_max_threads();
  std::vector<std::vector<BYTE>> first;
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    Bitmap full(w, h, true), half(w / 2, h / 2, true), odd(w - 1, h - 1, false);
    Frame nv12("NV12", w, h), i420e("I420", w, h);
    i420e.info.fieldOrder = 2;
    yv12.header.biWidth = w - 1;
    yv12.header.biHeight = h - 1;
    ASSERT_EQ(DecodeP8(full, i420, 0), S_OK);
    ASSERT_EQ(DecodeP8(half, i420, 1), S_OK);
    ASSERT_EQ(DecodeP8(odd, yv12, 0), S_OK);
    ASSERT_EQ(EncodeP8(nv12, src), S_OK);
    ASSERT_EQ(EncodeP8(i420e, src), S_OK);
    const std::vector<std::vector<BYTE>> now = {full.buf, half.buf, odd.buf, nv12.buf, i420e.buf};
    if (first.empty()) {
      first = now;
    } else {
      EXPECT_TRUE(now == first) << threads;
    }
  }
  omp_set_num_threads(before);
}
#endif

// ---- Against ffmpeg's decoder ----

std::string RunShell(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return pclose(p) == 0 ? std::string() : out.empty() ? "failed" : out;
}

std::vector<BYTE> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

TEST(Planar8Ffmpeg, DecodesMatchFfmpegOnFlatAreas) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg missing";
  std::string tmpl = (std::filesystem::temp_directory_path() / "qkplanar8XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  const int w = 96, h = 64;
  // One run: a studio-range picture as yuv420p and yuv422p, and ffmpeg's BGRA of each, by its
  // exact conversion path (its fast paths round to within about three codes).
  const std::string graph = "sws_flags=neighbor+accurate_rnd+full_chroma_int;testsrc2=s=" + std::to_string(w) + "x" +
                            std::to_string(h) +
                            ":r=1,split=2[a][b];[a]format=yuv420p,split=2[a1][a2];[a2]format=bgra[a3]"
                            ";"
                            "[b]format=yuv422p,split=2[b1][b2];[b2]format=bgra[b3]";
  std::string cmd = "ffmpeg -v error -y -filter_complex \"" + graph + "\"";
  for (const char* out : {"a1", "a3", "b1", "b3"})
    cmd += std::string(" -map [") + out + "] -frames:v 1 -f rawvideo " + (dir / out).string();
  ASSERT_EQ(RunShell(cmd), "");
  const std::vector<BYTE> p420 = ReadFile(dir / "a1"), ref420 = ReadFile(dir / "a3"), p422 = ReadFile(dir / "b1"),
                          ref422 = ReadFile(dir / "b3");
  std::filesystem::remove_all(dir);
  ASSERT_EQ(p420.size(), size_t(w * h * 3 / 2));
  ASSERT_EQ(p422.size(), size_t(w * h * 2));
  ASSERT_EQ(ref420.size(), size_t(4 * w * h));
  ASSERT_EQ(ref422.size(), size_t(4 * w * h));

  struct Case {
    const char* fourcc;
    const std::vector<BYTE>* planes;  // Y, U, V as ffmpeg writes them
    const std::vector<BYTE>* ref;
  };
  const Case cases[] = {{"I420", &p420, &ref420}, {"YV12", &p420, &ref420}, {"YV16", &p422, &ref422}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fourcc);
    Frame f(c.fourcc, w, h);
    const int rows = f.ChromaRows(), cw = w / 2;
    const BYTE* u = c.planes->data() + w * h;
    const BYTE* v = u + cw * rows;
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) f.Y(x, r) = (*c.planes)[size_t(w * r + x)];
    for (int j = 0; j < rows; ++j)
      for (int i = 0; i < cw; ++i) {
        f.Cb(i, j) = u[cw * j + i];
        f.Cr(i, j) = v[cw * j + i];
      }
    Bitmap b8(w, h, false), bf(w, h, true);
    ASSERT_EQ(DecodeP8(b8, f, 0), S_OK);
    ASSERT_EQ(DecodeP8(bf, f, 0), S_OK);
    // Pixels whose 5 x 5 neighbourhood has one luma code and one chroma sample pair.
    const int vshift = Is422(c.fourcc) ? 0 : 1;
    auto flat = [&](int x, int r) {
      for (int dr = -2; dr <= 2; ++dr)
        for (int dx = -2; dx <= 2; ++dx) {
          if (f.Y(x + dx, r + dr) != f.Y(x, r)) return false;
          const int i = (x + dx) / 2, j = (r + dr) >> vshift;
          if (f.Cb(i, j) != f.Cb(x / 2, r >> vshift) || f.Cr(i, j) != f.Cr(x / 2, r >> vshift)) return false;
        }
      return true;
    };
    int compared = 0;
    double worst = 0;
    for (int r = 2; r < h - 2; ++r)
      for (int x = 2; x < w - 2; ++x) {
        if (!flat(x, r)) continue;
        ++compared;
        for (int k = 0; k < 3; ++k) {
          const int want = (*c.ref)[size_t(4 * (w * r + x) + k)];
          const int s8 = b8.px8(x, r)[k];
          const double sf = bf.pxf(x, r)[k] * 219.0 + 16.0;
          if (s8 > 16 && s8 < 235) worst = std::max(worst, std::abs((s8 - 16) * 255.0 / 219.0 - want));
          if (sf > 16 && sf < 235) worst = std::max(worst, std::abs((sf - 16) * 255.0 / 219.0 - want));
        }
      }
    EXPECT_GT(compared, w * h / 8);
    EXPECT_LT(worst, 2.5);
  }
}

}  // namespace qkplanar8_test
