// YUV to RGB conversions as a host calls them: the entry points' dispatch and operand rules, the
// direct UYVY and planar 4:2:2 converters against libyuv, the UYVY and YUYV table conversions
// against ffmpeg's decoder, their reduced sizes, curves, encoders and odd sizes.

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifdef QK_TEST_OPENMP
extern "C" void omp_set_num_threads(int);
extern "C" int omp_get_max_threads();
#endif

#include "uniform_real.h"
#include "image/core/bitmap/qkgamma.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/yuv/qkyuvconvert.h"
#include "image/yuv/qkyuvpacked422.h"

namespace qkyuvconv_test {

constexpr BYTE kCanary = 0x5C;
constexpr size_t kTail = 64;

// A YUV frame laid out by QkYUVImageBytesAndOffsets (or with a wider pitch), canary bytes after it.
struct YuvFrame {
  BITMAPINFOHEADER header{};
  tQKYUVPLANES planes{};
  tQKYUVINFO info{};
  size_t size = 0;
  std::vector<BYTE> buf;
  YuvFrame(const char* fourcc, LONG w, LONG h, INT32 pitch = 0) {
    header.biSize = sizeof header;
    header.biCompression = QkMakeFourCC(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
    header.biWidth = w;
    header.biHeight = h;
    size = size_t(std::max(0, QkYUVImageBytesAndOffsets(&header, &planes)));
    if (pitch) {
      planes.pitch0 = pitch;
      size = size_t(pitch) * size_t(h);
    }
    buf.assign(size + kTail, kCanary);
    info.colorSpace = 515;
    info.gamma = 2.2;
  }
  BYTE* bits() { return buf.data(); }
  BYTE* row(int r) { return buf.data() + size_t(r) * size_t(planes.pitch0); }
  void Fill(uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < size; ++i) buf[i] = BYTE(rng());
  }
  bool Intact() const {
    return std::all_of(buf.begin() + ptrdiff_t(size), buf.end(), [](BYTE b) { return b == kCanary; });
  }
};

// A bottom-up RGB bitmap: 8-bit BGRA (type 28) or float BGRA (type 32), canary bytes after it.
struct RgbBitmap {
  BITMAPINFOHEADER header{};
  size_t size = 0;
  std::vector<BYTE> buf;
  RgbBitmap(LONG w, LONG h, bool isFloat) {
    header.biSize = sizeof header;
    header.biWidth = w;
    header.biHeight = h;
    header.biPlanes = 1;
    header.biBitCount = isFloat ? 128 : 32;
    header.biCompression = isFloat ? QkMakeFourCC('Q', 'K', 'D', 'B') : BI_RGB;
    size = size_t(w) * size_t(h) * (isFloat ? 16 : 4);
    buf.assign(size + kTail, kCanary);
  }
  INT32 stride() const { return header.biWidth * header.biBitCount / 8; }
  BYTE* bits() { return buf.data(); }
  // Pixel x of image row r (row 0 is the last in memory).
  BYTE* px8(int x, int r) { return buf.data() + size_t(header.biHeight - 1 - r) * size_t(stride()) + 4 * size_t(x); }
  float* pxf(int x, int r) {
    return reinterpret_cast<float*>(buf.data() + size_t(header.biHeight - 1 - r) * size_t(stride())) + 4 * x;
  }
  bool Intact() const {
    return std::all_of(buf.begin() + ptrdiff_t(size), buf.end(), [](BYTE b) { return b == kCanary; });
  }
};

HRESULT DecodeFrame(RgbBitmap& rgb, YuvFrame& yuv, int variant, double gamma = 2.2) {
  return QkYUV_YUVToRGB(&rgb.header, gamma, rgb.bits(), 0, &yuv.header, &yuv.info, yuv.bits(), &yuv.planes, variant, 0);
}
HRESULT EncodeFrame(YuvFrame& yuv, RgbBitmap& rgb, double gamma = 2.2, BYTE studio = 0) {
  return QkYUV_RGBToYUV(&yuv.header, &yuv.info, yuv.bits(), &yuv.planes, &rgb.header, gamma, rgb.bits(), 0, 0, 0,
                        studio);
}

// A studio-range 8-bit value as the full-range value that libyuv and ffmpeg give.
double Full(int studio) { return (studio - 16) * 255.0 / 219.0; }

// ---- Dispatch ----

TEST(YUVDispatch, ResolvesTheRgbOperand) {
  struct Case {
    DWORD compression;
    DWORD size;
    WORD bits;
    DWORD clrUsed;
    LONG width;
    ptrdiff_t offset;  // of the pixels from the header when rgbBits is null
    INT32 stride;      // for rgbStride 0
  };
  const Case cases[] = {
      {BI_RGB, 40, 32, 0, 7, 40, 28},        {BI_RGB, 40, 32, 2, 7, 48, 28}, {BI_RGB, 40, 8, 0, 4, 40 + 1024, 4},
      {BI_BITFIELDS, 124, 32, 0, 3, 52, 12}, {BI_RGB, 40, 24, 0, 5, 40, 16},
  };
  for (const Case& c : cases) {
    BITMAPINFOHEADER h{};
    h.biSize = c.size;
    h.biCompression = c.compression;
    h.biBitCount = c.bits;
    h.biClrUsed = c.clrUsed;
    h.biWidth = c.width;
    EXPECT_EQ(qk::yuvconv::ResolvedBits(&h, nullptr) - reinterpret_cast<BYTE*>(&h), c.offset);
    EXPECT_EQ(qk::yuvconv::ResolvedStride(&h, 0), c.stride);
    EXPECT_EQ(qk::yuvconv::ResolvedStride(&h, -100), -100);
  }
}

TEST(YUVDispatch, RefusesWhatItCannotConvertAndWritesNothing) {
  YuvFrame yuv("UYVY", 8, 4);
  yuv.Fill(1);
  RgbBitmap rgb(8, 4, false), rgbf(8, 4, true);
  // FourCCs without conversions, in either direction.
  for (const char* fourcc : {"IYUV", "Y41B", "uyvy"}) {
    const DWORD saved = yuv.header.biCompression;
    yuv.header.biCompression = QkMakeFourCC(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
    EXPECT_EQ(DecodeFrame(rgb, yuv, 0), E_FAIL) << fourcc;
    EXPECT_EQ(EncodeFrame(yuv, rgb), E_FAIL) << fourcc;
    yuv.header.biCompression = saved;
  }
  // Encoding has variant 0 alone.
  EXPECT_EQ(QkYUV_RGBToYUV(&yuv.header, &yuv.info, yuv.bits(), &yuv.planes, &rgbf.header, 0, rgbf.bits(), 0, 1, 0, 0),
            E_FAIL);
  // Variants outside 0..3, RGB bitmaps the entries cannot write, missing operands.
  EXPECT_EQ(DecodeFrame(rgb, yuv, 4), E_INVALIDARG);
  EXPECT_EQ(DecodeFrame(rgb, yuv, -1), E_INVALIDARG);
  RgbBitmap rgb24(8, 4, false);
  rgb24.header.biBitCount = 24;
  EXPECT_EQ(DecodeFrame(rgb24, yuv, 0), E_INVALIDARG);
  EXPECT_EQ(EncodeFrame(yuv, rgb24), E_INVALIDARG);
  EXPECT_EQ(QkYUV_YUVToRGB(nullptr, 0, rgb.bits(), 0, &yuv.header, &yuv.info, yuv.bits(), &yuv.planes, 0, 0),
            E_POINTER);
  EXPECT_EQ(QkYUV_YUVToRGB(&rgb.header, 0, rgb.bits(), 0, &yuv.header, nullptr, yuv.bits(), &yuv.planes, 0, 0),
            E_POINTER);
  EXPECT_EQ(QkYUV_RGBToYUV(&yuv.header, &yuv.info, yuv.bits(), nullptr, &rgb.header, 0, rgb.bits(), 0, 0, 0, 0),
            E_POINTER);
  for (RgbBitmap* b : {&rgb, &rgbf, &rgb24})
    EXPECT_TRUE(std::all_of(b->buf.begin(), b->buf.end(), [](BYTE v) { return v == kCanary; }));
}

// ---- Direct converters ----

TEST(YUV422Planar, DecodesThroughTheFixedPointBlock) {
  BYTE out[64];
  std::memset(out, kCanary, sizeof out);
  const BYTE y[4] = {16, 235, 16, 235}, u[2] = {128, 128}, v[2] = {128, 128};
  EXPECT_EQ(QkYUV422PlanarToRGBA(3, 0, out, 12, y, 4, u, 2, v, 2, 515), E_INVALIDARG);
  EXPECT_EQ(QkYUV422PlanarToRGBA(4, 0, out, 16, y, 4, u, 2, v, 2, 515), S_OK);
  EXPECT_TRUE(std::all_of(out, out + 64, [](BYTE b) { return b == kCanary; }));
  for (DWORD cs : {515u, 516u}) {
    ASSERT_EQ(QkYUV422PlanarToRGBA(4, 1, out, 16, y, 4, u, 2, v, 2, cs), S_OK);
    const BYTE want[16] = {16, 16, 16, 255, 235, 235, 235, 255, 16, 16, 16, 255, 235, 235, 235, 255};
    EXPECT_EQ(std::memcmp(out, want, 16), 0) << cs;
  }

  // A random frame against libyuv's BT.601 decoder (full range), where nothing clamps; the rows
  // written upwards with negative pitches give the same picture upside down.
  const int w = 32, h = 6;
  std::mt19937 rng(7);
  std::vector<BYTE> yp(w * h), up(w / 2 * h), vp(w / 2 * h), ours(4 * w * h), flipped(4 * w * h), ref(4 * w * h);
  for (auto* p : {&yp, &up, &vp})
    for (BYTE& b : *p) b = BYTE(16 + rng() % 220);
  ASSERT_EQ(QkYUV422PlanarToRGBA(w, h, ours.data(), 4 * w, yp.data(), w, up.data(), w / 2, vp.data(), w / 2, 515),
            S_OK);
  ASSERT_EQ(QkYUV422PlanarToRGBA(w, h, flipped.data() + 4 * w * (h - 1), -4 * w, yp.data(), w, up.data(), w / 2,
                                 vp.data(), w / 2, 515),
            S_OK);
  libyuv::I422ToARGB(yp.data(), w, up.data(), w / 2, vp.data(), w / 2, ref.data(), 4 * w, w, h);
  int compared = 0;
  for (int r = 0; r < h; ++r) {
    EXPECT_EQ(std::memcmp(&ours[4 * w * r], &flipped[4 * w * (h - 1 - r)], 4 * w), 0);
    for (int i = 0; i < 4 * w; ++i) {
      const int s = ours[4 * w * r + i];
      if (i % 4 == 3 || s <= 16 || s >= 235) continue;
      EXPECT_NEAR(Full(s), ref[4 * w * r + i], 3.0) << "row " << r << " byte " << i;
      ++compared;
    }
  }
  EXPECT_GT(compared, w * h);
}

TEST(UYVYConverters, CheckTheirArgumentsBeforeWriting) {
  std::vector<BYTE> dst(512, kCanary), src(512, 0x80);
  struct Case {
    int fn;  // 0 UYVY2RGBA, 1 UYVY2RGB, 2 RGBA2UYVY, 3 RGB2UYVY
    INT64 s1, s2;
    INT32 w, h;
    HRESULT want;
  };
  const Case cases[] = {
      {0, 16, 0, 3, 2, E_INVALIDARG}, {0, 15, 0, 4, 2, E_INVALIDARG},  {0, 16, 0, 0, 2, E_INVALIDARG},
      {0, 16, 0, 4, 0, E_INVALIDARG}, {1, 11, 0, 4, 2, E_INVALIDARG},  {2, 15, 8, 4, 2, E_INVALIDARG},
      {2, 16, 7, 4, 2, E_INVALIDARG}, {2, 16, -7, 4, 2, E_INVALIDARG}, {3, 11, 8, 4, 2, E_INVALIDARG},
      {3, 12, 8, 5, 2, E_INVALIDARG},
  };
  auto call = [&](int fn, BYTE* d, const BYTE* s, INT64 s1, INT64 s2, INT32 w, INT32 h) {
    switch (fn) {
      case 0:
        return QkUYVY2RGBA(d, s, s1, w, h, 1);
      case 1:
        return QkUYVY2RGB(d, s, s1, w, h, 1);
      case 2:
        return QkRGBA2UYVY(d, s, s1, s2, w, h, 1);
      default:
        return QkRGB2UYVY(d, s, s1, s2, w, h, 1);
    }
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.fn, dst.data(), src.data(), c.s1, c.s2, c.w, c.h), c.want) << c.fn;
  for (int fn = 0; fn < 4; ++fn) {
    EXPECT_EQ(call(fn, nullptr, src.data(), 16, 16, 4, 2), E_POINTER);
    EXPECT_EQ(call(fn, dst.data(), nullptr, 16, 16, 4, 2), E_POINTER);
  }
  EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](BYTE b) { return b == kCanary; }));
}

TEST(UYVYConverters, KeepTheLevelsAndAgreeWithLibyuv) {
  // Luma passes unchanged; the encoders clamp black and white to 1 and 254.
  const BYTE pair[4] = {128, 16, 128, 235};
  BYTE rgba[8];
  ASSERT_EQ(QkUYVY2RGBA(rgba, pair, 8, 2, 1, 1), S_OK);
  const BYTE want[8] = {16, 16, 16, 255, 235, 235, 235, 255};
  EXPECT_EQ(std::memcmp(rgba, want, 8), 0);
  const BYTE bw[8] = {0, 0, 0, 0, 255, 255, 255, 255};
  BYTE code[4];
  ASSERT_EQ(QkRGBA2UYVY(code, bw, 8, 4, 2, 1, 1), S_OK);
  EXPECT_EQ(code[1], 1);
  EXPECT_EQ(code[3], 254);
  const BYTE black[8] = {}, white[8] = {255, 255, 255, 0, 255, 255, 255, 0};
  for (const BYTE* p : {black, white}) {
    ASSERT_EQ(QkRGBA2UYVY(code, p, 8, 4, 2, 1, 1), S_OK);
    EXPECT_EQ(code[0], 128);
    EXPECT_EQ(code[2], 128);
  }

  // A random frame (BT.601, 640 wide, so the frame-size rule would pick BT.709 without index 1):
  // decoded, and against libyuv through the studio-to-full mapping where nothing clamps; the
  // 24-bit form writes the same colours; a negative stride fills the rows upwards.
  const int w = 640, h = 4;
  std::mt19937 rng(3);
  std::vector<BYTE> uyvy(2 * w * h), ours(4 * w * h), up(4 * w * h), ours24(3 * w * h), ref(4 * w * h);
  for (BYTE& b : uyvy) b = BYTE(16 + rng() % 225);
  ASSERT_EQ(QkUYVY2RGBA(ours.data(), uyvy.data(), 4 * w, w, h, 1), S_OK);
  ASSERT_EQ(QkUYVY2RGBA(up.data() + 4 * w * (h - 1), uyvy.data(), -4 * w, w, h, 1), S_OK);
  ASSERT_EQ(QkUYVY2RGB(ours24.data(), uyvy.data(), 3 * w, w, h, 1), S_OK);
  libyuv::UYVYToARGB(uyvy.data(), 2 * w, ref.data(), 4 * w, w, h);
  int compared = 0;
  for (int r = 0; r < h; ++r) {
    EXPECT_EQ(std::memcmp(&ours[4 * w * r], &up[4 * w * (h - 1 - r)], 4 * w), 0);
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(std::memcmp(&ours[4 * (w * r + x)], &ours24[3 * (w * r + x)], 3), 0);
      for (int c = 0; c < 3; ++c) {
        const int s = ours[4 * (w * r + x) + c];
        if (s <= 16 || s >= 235) continue;
        EXPECT_NEAR(Full(s), ref[4 * (w * r + x) + c], 3.0);
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, w * h);

  // Encoding studio-range pixels (pairs of one colour) gives libyuv's codes for their full-range
  // originals; the 24-bit source gives the same codes.
  std::vector<BYTE> full(4 * w * h), studio(4 * w * h), studio24(3 * w * h), enc(2 * w * h), enc24(2 * w * h),
      refEnc(2 * w * h);
  for (int i = 0; i < w * h; i += 2) {
    for (int c = 0; c < 4; ++c) {
      const BYTE v = BYTE(rng());
      full[4 * i + c] = full[4 * i + 4 + c] = v;
      studio[4 * i + c] = studio[4 * i + 4 + c] = BYTE(std::lround(16 + v * 219.0 / 255.0));
    }
  }
  for (int i = 0; i < w * h; ++i) std::memcpy(&studio24[3 * i], &studio[4 * i], 3);
  ASSERT_EQ(QkRGBA2UYVY(enc.data(), studio.data(), 4 * w, 2 * w, w, h, 1), S_OK);
  ASSERT_EQ(QkRGB2UYVY(enc24.data(), studio24.data(), 3 * w, 2 * w, w, h, 1), S_OK);
  libyuv::ARGBToUYVY(full.data(), 4 * w, refEnc.data(), 2 * w, w, h);
  EXPECT_EQ(enc, enc24);
  for (size_t i = 0; i < enc.size(); ++i) EXPECT_NEAR(enc[i], refEnc[i], 2) << i;
}

TEST(UYVYConverters, Sse2AndPlainLoopsWriteTheSameBytes) {
  std::mt19937 rng(11);
  const int before = qk::packed422::SetLoops(1);
  for (int w = 2; w <= 66; w += 2) {
    for (INT64 sign : {1, -1}) {
      const int h = 3;
      std::vector<BYTE> uyvy(2 * w * h), rgba(4 * w * h);
      for (BYTE& b : uyvy) b = BYTE(rng());
      for (BYTE& b : rgba) b = BYTE(rng());
      // Each converter under both loops, into buffers of its own.
      std::vector<BYTE> out[2][4];
      for (int loops : {1, 2}) {
        qk::packed422::SetLoops(loops);
        auto& o = out[loops - 1];
        o[0].assign(4 * w * h, 0);
        o[1].assign(3 * w * h, 0);
        o[2].assign(2 * w * h, 0);
        o[3].assign(2 * w * h, 0);
        const size_t last = size_t(h - 1);
        auto first = [&](std::vector<BYTE>& v, size_t rowBytes) { return v.data() + (sign < 0 ? last * rowBytes : 0); };
        ASSERT_EQ(QkUYVY2RGBA(first(o[0], 4 * w), uyvy.data(), sign * 4 * w, w, h, 2), S_OK);
        ASSERT_EQ(QkUYVY2RGB(first(o[1], 3 * w), uyvy.data(), sign * 3 * w, w, h, 3), S_OK);
        ASSERT_EQ(QkRGBA2UYVY(first(o[2], 2 * w), rgba.data(), 4 * w, sign * 2 * w, w, h, 1), S_OK);
        ASSERT_EQ(QkRGB2UYVY(first(o[3], 2 * w), rgba.data(), 3 * w, sign * 2 * w, w, h, 2), S_OK);
      }
      for (int f = 0; f < 4; ++f) EXPECT_EQ(out[0][f], out[1][f]) << "width " << w << " converter " << f;
    }
  }
  qk::packed422::SetLoops(before);
}

// ---- Table conversions of UYVY and YUYV ----

// The same samples as a YUYV frame.
YuvFrame ToYUYV(YuvFrame& uyvy) {
  YuvFrame y("YUYV", uyvy.header.biWidth, uyvy.header.biHeight);
  y.info = uyvy.info;
  for (size_t i = 0; i + 1 < uyvy.size; i += 2) {
    y.buf[i] = uyvy.buf[i + 1];
    y.buf[i + 1] = uyvy.buf[i];
  }
  return y;
}

TEST(Packed422Table, ReducedSizesSampleTheTopLeftPixelOfEachBlock) {
  const int w = 100, h = 60;
  YuvFrame uyvy("UYVY", w, h);
  uyvy.Fill(21);
  YuvFrame yuyv = ToYUYV(uyvy);
  {
    // The 8-bit decodes are the studio-level float decode rounded to the nearest code (the
    // fixed-point converter within its 12-bit steps).
    RgbBitmap u8(w, h, false), y8(w, h, false), fl(w, h, true);
    ASSERT_EQ(DecodeFrame(u8, uyvy, 0), S_OK);
    ASSERT_EQ(DecodeFrame(y8, yuyv, 0), S_OK);
    ASSERT_EQ(DecodeFrame(fl, uyvy, 0), S_OK);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) {
          const double v = std::clamp(fl.pxf(x, r)[c] * 219.0 + 16.0, 0.0, 255.0);
          ASSERT_NEAR(y8.px8(x, r)[c], v, 0.501) << x << "," << r;
          ASSERT_NEAR(u8.px8(x, r)[c], v, 0.55) << x << "," << r;
        }
  }
  for (bool isFloat : {false, true}) {
    RgbBitmap u0(w, h, isFloat), y0(w, h, isFloat);
    ASSERT_EQ(DecodeFrame(u0, uyvy, 0), S_OK);
    ASSERT_EQ(DecodeFrame(y0, yuyv, 0), S_OK);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c) {
          if (isFloat) {
            ASSERT_EQ(u0.pxf(x, r)[c], y0.pxf(x, r)[c]);
          } else {
            // The UYVY 8-bit full size is the fixed-point converter, YUYV's the float body.
            ASSERT_NEAR(u0.px8(x, r)[c], y0.px8(x, r)[c], 1);
          }
        }
    for (int variant = 1; variant <= 3; ++variant) {
      SCOPED_TRACE(variant);
      const int step = 1 << variant, ow = w >> variant, oh = h >> variant;
      RgbBitmap u(ow, oh, isFloat), y(ow, oh, isFloat);
      ASSERT_EQ(DecodeFrame(u, uyvy, variant), S_OK);
      ASSERT_EQ(DecodeFrame(y, yuyv, variant), S_OK);
      EXPECT_TRUE(u.Intact() && y.Intact());
      EXPECT_EQ(u.buf, y.buf);
      for (int r = 0; r < oh; ++r)
        for (int x = 0; x < ow; ++x) {
          if (isFloat) {
            ASSERT_EQ(std::memcmp(u.pxf(x, r), y0.pxf(x * step, r * step), 16), 0) << x << "," << r;
          } else {
            ASSERT_EQ(std::memcmp(u.px8(x, r), y0.px8(x * step, r * step), 4), 0) << x << "," << r;
          }
        }
    }
  }
  // A frame of one row has no rows at half size: nothing is written.
  YuvFrame thin("UYVY", 8, 1);
  RgbBitmap none(4, 1, false);
  EXPECT_EQ(DecodeFrame(none, thin, 1), S_OK);
  EXPECT_TRUE(std::all_of(none.buf.begin(), none.buf.end(), [](BYTE b) { return b == kCanary; }));
}

TEST(Packed422Table, FloatDecodeLevelsAndCurve) {
  const int w = 16, h = 4;
  YuvFrame f("YUYV", w, h);
  f.Fill(5);
  // Y 235 Cb 128 Cr 240 in the first pair: red well above 1, nothing clamped.
  BYTE* p = f.bits();
  p[0] = p[2] = 235;
  p[1] = 128;
  p[3] = 240;
  RgbBitmap same(w, h, true), zero(w, h, true), curved(w, h, true);
  f.info.gamma = 2.2;
  ASSERT_EQ(DecodeFrame(same, f, 0, 2.2), S_OK);
  EXPECT_GT(same.pxf(0, 0)[2], 1.1f);
  EXPECT_FLOAT_EQ(same.pxf(0, 0)[3], 1.0f);
  // 0 stands for 1 / 0.45: no curve, the same pixels.
  f.info.gamma = 0;
  ASSERT_EQ(DecodeFrame(zero, f, 0, 2.2222222222222223), S_OK);
  f.info.gamma = 2.2222222222222223;
  ASSERT_EQ(DecodeFrame(same, f, 0, 2.2222222222222223), S_OK);
  EXPECT_EQ(zero.buf, same.buf);
  // Gamma 1.0 frame into a 2.2 bitmap: the curve of the ratio on every colour channel.
  f.info.gamma = 2.2;
  ASSERT_EQ(DecodeFrame(same, f, 0, 2.2), S_OK);
  f.info.gamma = 1.0;
  ASSERT_EQ(DecodeFrame(curved, f, 0, 2.2), S_OK);
  QkGammaCurve curve;
  QkGammaCurve_Construct(&curve, float(1.0 / 2.2));
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(curved.pxf(x, r)[c], QkGammaCurve_Eval(&curve, same.pxf(x, r)[c]), 2e-3) << x << "," << r;
      EXPECT_EQ(curved.pxf(x, r)[3], 1.0f);
    }
  EXPECT_TRUE(curved.Intact());
}

TEST(Packed422Table, EncodersDitherClampAndRoundTrip) {
  const int w = 32, h = 8;
  // Float pixels constant over each pair, in 0..1, at studio levels (gamma 2.2 on both sides),
  // come back within the dither's code.
  RgbBitmap src(w, h, true);
  std::mt19937 rng(9);
  qktest::UniformReal<float> unit(0.0f, 1.0f);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; x += 2) {
      const float px[4] = {unit(rng), unit(rng), unit(rng), 1.0f};
      std::memcpy(src.pxf(x, r), px, 16);
      std::memcpy(src.pxf(x + 1, r), px, 16);
    }
  YuvFrame uyvy("UYVY", w, h), yuyv("YUYV", w, h);
  ASSERT_EQ(EncodeFrame(uyvy, src), S_OK);
  ASSERT_EQ(EncodeFrame(yuyv, src), S_OK);
  EXPECT_TRUE(uyvy.Intact() && yuyv.Intact());
  EXPECT_EQ(ToYUYV(uyvy).buf, yuyv.buf);
  RgbBitmap back(w, h, true);
  ASSERT_EQ(DecodeFrame(back, uyvy, 0), S_OK);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(back.pxf(x, r)[c], src.pxf(x, r)[c], 3.0 / 219) << x << "," << r;

  // Flat grey at full levels: luma codes in a 4 x 4 pattern; out-of-range floats clamp to 1..254.
  RgbBitmap grey(w, h, true);
  uyvy.info.gamma = 0;
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      const float v = x < w / 2 ? 127.25f / 255.0f : (x & 1 ? 7.0f : -3.0f);
      const float px[4] = {v, v, v, 1.0f};
      std::memcpy(grey.pxf(x, r), px, 16);
    }
  ASSERT_EQ(EncodeFrame(uyvy, grey, 0), S_OK);
  std::set<int> lumas;
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      const int y = uyvy.row(r)[2 * x + 1];
      if (x < w / 2) {
        lumas.insert(y);
        EXPECT_EQ(y, uyvy.row(r & 3)[2 * (x & 3) + 1]);
      } else {
        EXPECT_EQ(y, x & 1 ? 254 : 1);
      }
    }
  // 127.25 plus the dither of its position (0 to 15/16 by the 4 x 4 Bayer matrix) gives 128
  // where the dither is above 3/4; the one position whose dither is exactly 3/4 lands on the edge
  // and is left out.
  EXPECT_EQ(lumas, (std::set<int>{127, 128}));
  const int pattern[4][4] = {{127, 127, 127, 127}, {-1, 127, 128, 127}, {127, 127, 127, 127}, {128, 127, 128, 127}};
  for (int r = 0; r < 4; ++r)
    for (int x = 0; x < 4; ++x)
      if (pattern[r][x] > 0) {
        EXPECT_EQ(uyvy.row(r)[2 * x + 1], pattern[r][x]) << x << "," << r;
      }
  for (size_t i = 0; i < uyvy.size; ++i) ASSERT_TRUE(uyvy.buf[i] >= 1 && uyvy.buf[i] <= 254);

  // 8-bit sources: UYVY takes the direct converter on the rows from the bottom up; YUYV's dithered
  // body lands within one code of it.
  RgbBitmap bytes(w, h, false);
  for (size_t i = 0; i < bytes.size; ++i) bytes.buf[i] = BYTE(rng());
  ASSERT_EQ(EncodeFrame(uyvy, bytes), S_OK);
  ASSERT_EQ(EncodeFrame(yuyv, bytes), S_OK);
  std::vector<BYTE> direct(2 * w * h);
  ASSERT_EQ(QkRGBA2UYVY(direct.data(), bytes.px8(0, 0), -4 * w, 2 * w, w, h, 1), S_OK);
  EXPECT_TRUE(std::equal(direct.begin(), direct.end(), uyvy.buf.begin()));
  const YuvFrame asYuyv = ToYUYV(uyvy);
  for (size_t i = 0; i < yuyv.size; ++i) ASSERT_NEAR(yuyv.buf[i], asYuyv.buf[i], 1) << i;
}

TEST(Packed422Table, OddWidthsStayInsideTheirRows) {
  // Five pixels: two pairs and a half pair (luma and Cb) at the end of each row.
  const int w = 5, h = 3;
  for (const char* fourcc : {"UYVY", "YUYV"}) {
    SCOPED_TRACE(fourcc);
    YuvFrame f(fourcc, w, h);
    ASSERT_EQ(f.size, size_t(2 * w * h));
    f.Fill(31);
    for (bool isFloat : {false, true}) {
      RgbBitmap rgb(w, h, isFloat);
      ASSERT_EQ(DecodeFrame(rgb, f, 0), fourcc[0] == 'U' && !isFloat ? E_INVALIDARG : S_OK);
      EXPECT_TRUE(rgb.Intact());
      YuvFrame out(fourcc, w, h);
      RgbBitmap src(w, h, isFloat);
      std::fill(src.buf.begin(), src.buf.begin() + ptrdiff_t(src.size), BYTE(0x3F));
      ASSERT_EQ(EncodeFrame(out, src), fourcc[0] == 'U' && !isFloat ? E_INVALIDARG : S_OK);
      EXPECT_TRUE(out.Intact());
    }
    // The half pair decodes with its own luma and Cb and the Cr of the pair before it: neutral
    // chroma there gives grey of the luma code (full levels at gamma 0).
    const bool u = fourcc[0] == 'U';
    BYTE* row = f.row(0);
    row[u ? 6 : 7] = 128;  // Cr of the second pair
    row[u ? 8 : 9] = 128;  // Cb of the half pair
    row[u ? 9 : 8] = 200;  // its luma
    f.info.gamma = 0;
    RgbBitmap rgb(w, h, true);
    ASSERT_EQ(DecodeFrame(rgb, f, 0, 0), S_OK);
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(rgb.pxf(4, 0)[c], 200.0f / 255.0f);
    EXPECT_TRUE(rgb.Intact());
  }
}

TEST(Packed422Table, UYVYWrappersStayInsideTheBitmapAndReadThePitch) {
  const int w = 8, h = 4;
  YuvFrame packed("UYVY", w, h), padded("UYVY", w, h, 2 * w + 12);
  packed.Fill(41);
  for (int r = 0; r < h; ++r) std::memcpy(padded.row(r), packed.row(r), 2 * w);
  RgbBitmap a(w, h, false), b(w, h, false);
  ASSERT_EQ(DecodeFrame(a, packed, 0), S_OK);
  ASSERT_EQ(DecodeFrame(b, padded, 0), S_OK);
  EXPECT_EQ(a.buf, b.buf);
  // A bitmap with fewer rows than the frame, or more rows than the frame to encode from.
  RgbBitmap shortBitmap(w, h - 1, false), tall(w, h + 1, false);
  EXPECT_EQ(DecodeFrame(shortBitmap, packed, 0), E_INVALIDARG);
  EXPECT_TRUE(std::all_of(shortBitmap.buf.begin(), shortBitmap.buf.end(), [](BYTE v) { return v == kCanary; }));
  YuvFrame out("UYVY", w, h);
  EXPECT_EQ(EncodeFrame(out, tall), E_INVALIDARG);
  EXPECT_TRUE(std::all_of(out.buf.begin(), out.buf.end(), [](BYTE v) { return v == kCanary; }));
}

#ifdef QK_TEST_OPENMP
TEST(Packed422Table, ResultsDoNotDependOnTheThreadCount) {
  // Tall enough for the team to take several chunks of rows (about 16384 pixels each).
  const int w = 98, h = 645;
  YuvFrame uyvy("UYVY", w, h);
  uyvy.Fill(51);
  RgbBitmap src(w, h, true);
  std::mt19937 rng(52);
  for (size_t i = 0; i < src.size; i += 4) {
    const float v = float(rng() % 1000) / 900.0f;
    std::memcpy(&src.buf[i], &v, 4);
  }
  uyvy.info.gamma = 1.0;
  const int before = omp_get_max_threads();
  std::vector<std::vector<BYTE>> first;
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    RgbBitmap full(w, h, true), half(w / 2, h / 2, true), bytes(w / 4, h / 4, false);
    YuvFrame enc("YUYV", w, h);
    enc.info.gamma = 1.0;
    ASSERT_EQ(DecodeFrame(full, uyvy, 0), S_OK);
    ASSERT_EQ(DecodeFrame(half, uyvy, 1), S_OK);
    ASSERT_EQ(DecodeFrame(bytes, uyvy, 2), S_OK);
    ASSERT_EQ(EncodeFrame(enc, src), S_OK);
    const std::vector<std::vector<BYTE>> now = {full.buf, half.buf, bytes.buf, enc.buf};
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

std::string RunCommand(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return pclose(p) == 0 ? std::string() : out.empty() ? "failed" : out;
}

TEST(Packed422Ffmpeg, DecodesMatchFfmpegOnFlatAreas) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg missing";
  std::string tmpl = (std::filesystem::temp_directory_path() / "qkyuvconvXXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  const int w = 96, h = 64;
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  // A studio-range picture as UYVY, and ffmpeg's BGRA of that frame.
  const std::string uyvyPath = (dir / "f.uyvy").string(), bgraPath = (dir / "f.bgra").string();
  ASSERT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i testsrc2=s=" + size +
                       ":r=1 -frames:v 1 -pix_fmt uyvy422 -f rawvideo " + uyvyPath),
            "");
  ASSERT_EQ(RunCommand("ffmpeg -v error -y -f rawvideo -pix_fmt uyvy422 -s " + size + " -i " + uyvyPath +
                       " -pix_fmt bgra -f rawvideo " + bgraPath),
            "");
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
  };
  const std::vector<BYTE> u = read(uyvyPath), ref = read(bgraPath);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(u.size(), size_t(2 * w * h));
  ASSERT_EQ(ref.size(), size_t(4 * w * h));

  // UYVY's 8-bit decode is the fixed-point converter, YUYV's the float body; the float decode
  // at studio levels, scaled back to codes.
  YuvFrame uyvy("UYVY", w, h);
  std::copy(u.begin(), u.end(), uyvy.buf.begin());
  YuvFrame yuyv = ToYUYV(uyvy);
  RgbBitmap u8(w, h, false), y8(w, h, false), uf(w, h, true);
  ASSERT_EQ(DecodeFrame(u8, uyvy, 0), S_OK);
  ASSERT_EQ(DecodeFrame(y8, yuyv, 0), S_OK);
  ASSERT_EQ(DecodeFrame(uf, uyvy, 0), S_OK);

  // Pixels whose 5 x 5 neighbourhood has one luma and one chroma pair.
  auto flat = [&](int x, int r) {
    const BYTE* c = &u[2 * (w * r + (x & ~1))];
    for (int dr = -2; dr <= 2; ++dr)
      for (int dx = -2; dx <= 2; ++dx) {
        const BYTE* q = &u[2 * (w * (r + dr) + ((x + dx) & ~1))];
        if (q[0] != c[0] || q[2] != c[2] || u[2 * (w * (r + dr) + x + dx) + 1] != u[2 * (w * r + x) + 1]) return false;
      }
    return true;
  };
  int compared = 0;
  double worst = 0;
  for (int r = 2; r < h - 2; ++r)
    for (int x = 2; x < w - 2; ++x) {
      if (!flat(x, r)) continue;
      ++compared;
      for (int c = 0; c < 3; ++c) {
        const int want = ref[4 * (w * r + x) + c];
        const int s8 = u8.px8(x, r)[c], y8s = y8.px8(x, r)[c];
        const double sf = uf.pxf(x, r)[c] * 219.0 + 16.0;
        if (s8 > 16 && s8 < 235) worst = std::max(worst, std::abs(Full(s8) - want));
        if (y8s > 16 && y8s < 235) worst = std::max(worst, std::abs(Full(y8s) - want));
        if (sf > 16 && sf < 235) worst = std::max(worst, std::abs((sf - 16) * 255.0 / 219.0 - want));
      }
    }
  EXPECT_GT(compared, w * h / 8);
  // Half a studio code (0.58 full-range codes) of our rounding, and ffmpeg's own.
  EXPECT_LT(worst, 2.5);
}

}  // namespace qkyuvconv_test
