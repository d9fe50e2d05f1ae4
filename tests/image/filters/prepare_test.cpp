// The filters' operand front end: pair and single-operand preparation (clipping, size checks,
// first-pixel addresses), the unscaled copy and fill, and the plug-in record over bitmap headers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "image/core/bitmap/qkpixeltype.h"
#include "image/filters/qkdibprepare.h"

namespace {

constexpr RECT kNoRect = {-999, -999, -999, -999};

struct PairCase {
  const char* what;
  RECT dstBounds;
  bool hasDstRect;
  RECT dstRect;
  RECT srcBounds;
  bool hasSrcRect;
  RECT srcRect;
  HRESULT want;
  DWORD width, height;
  POINT dstAt, srcAt;  // expected first pixels
};

TEST(DibPrepareCopy, ClipsAndPairsTheRectangles) {
  const PairCase cases[] = {
      {"requested sizes differ, clipping would make them agree", {0, 0, 10, 9}, true, {0, 0, 10, 10}, {0, 0, 10, 9},
       true, {0, 0, 10, 9}, E_INVALIDARG, 0, 0, {}, {}},
      {"destination entirely outside its bounds", {0, 0, 20, 20}, true, {30, 0, 40, 10}, {0, 0, 10, 10}, false, {},
       S_OK, 0, 0, {}, {}},
      {"source entirely outside its bounds", {0, 0, 20, 20}, true, {0, 0, 10, 10}, {0, 0, 10, 10}, true,
       {-20, 0, -10, 10}, S_OK, 0, 0, {}, {}},
      {"destination hangs over the left edge", {0, 0, 100, 100}, true, {-3, 0, 7, 10}, {0, 0, 10, 10}, true,
       {0, 0, 10, 10}, S_OK, 7, 10, {0, 0}, {3, 0}},
      {"destination hangs over the bottom right", {0, 0, 12, 8}, true, {5, 4, 15, 14}, {0, 0, 20, 20}, true,
       {2, 3, 12, 13}, S_OK, 7, 4, {5, 4}, {2, 3}},
      {"source hangs over its left edge", {0, 0, 100, 100}, true, {0, 0, 10, 10}, {0, 0, 100, 100}, true,
       {-3, 0, 7, 10}, E_INVALIDARG, 0, 0, {}, {}},
      // Both clipped the same way: the rectangles still correspond pixel for pixel.
      {"both hang over the left edge alike", {0, 0, 100, 100}, true, {-3, 2, 7, 12}, {0, 0, 100, 100}, true,
       {-3, 0, 7, 10}, S_OK, 7, 10, {0, 2}, {0, 0}},
      // Clipped sizes that happen to agree, but the source's clipped pixels are not the ones that
      // land on the visible destination: refused rather than copied shifted.
      {"equal clips that do not correspond", {0, 0, 100, 100}, true, {-3, 0, 7, 10}, {0, 0, 7, 10}, true,
       {0, 0, 10, 10}, E_INVALIDARG, 0, 0, {}, {}},
      {"source clip does not cover a smaller destination clip", {0, 0, 5, 10}, true, {0, 0, 10, 10},
       {0, 0, 100, 100}, true, {-3, 0, 7, 10}, E_INVALIDARG, 0, 0, {}, {}},
      {"null source rectangle is its bounds", {0, 0, 30, 30}, true, {10, 10, 20, 20}, {0, 0, 10, 10}, false, {}, S_OK,
       10, 10, {10, 10}, {0, 0}},
      {"null rectangles on equal bounds", {0, 0, 6, 4}, false, {}, {0, 0, 6, 4}, false, {}, S_OK, 6, 4, {0, 0}, {0, 0}},
  };
  BYTE dst[64] = {}, src[64] = {};
  const INT32 dstStride = 100, srcStride = -40;  // a negative stride walks rows downwards in memory
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD w = 77, h = 77;
    const BYTE* s = src;
    BYTE* d = dst;
    const HRESULT hr = QkDibPrepareCopy(&w, &h, &s, &d, dst, &c.dstBounds, dstStride, c.hasDstRect ? &c.dstRect : nullptr,
                                        src, &c.srcBounds, srcStride, c.hasSrcRect ? &c.srcRect : nullptr, 4);
    EXPECT_EQ(hr, c.want);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    if (c.width) {
      EXPECT_EQ(d - dst, c.dstAt.y * dstStride + c.dstAt.x * 4);
      EXPECT_EQ(s - src, c.srcAt.y * srcStride + c.srcAt.x * 4);
    } else {
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ(s, nullptr);
    }

    // The transform form agrees, and writes its two rectangles only when there is something to do.
    RECT region = kNoRect, clip = kNoRect;
    DWORD tw = 77, th = 77;
    const BYTE* ts = nullptr;
    BYTE* td = nullptr;
    EXPECT_EQ(QkDibPrepareTransform(&region, &tw, &th, &ts, &td, dst, &c.dstBounds, dstStride,
                                    c.hasDstRect ? &c.dstRect : nullptr, src, &c.srcBounds, srcStride,
                                    c.hasSrcRect ? &c.srcRect : nullptr, 4, &clip),
              c.want);
    EXPECT_EQ(tw, w);
    EXPECT_EQ(th, h);
    EXPECT_EQ(ts, s);
    EXPECT_EQ(td, d);
    if (c.width) {
      EXPECT_EQ(region.left, c.srcAt.x);
      EXPECT_EQ(region.top, c.srcAt.y);
      EXPECT_EQ(region.right - region.left, LONG(c.width));
      EXPECT_EQ(region.bottom - region.top, LONG(c.height));
      EXPECT_EQ(clip.left, c.dstAt.x);
      EXPECT_EQ(clip.top, c.dstAt.y);
      EXPECT_EQ(clip.right - clip.left, LONG(c.width));
    } else {
      EXPECT_EQ(std::memcmp(&region, &kNoRect, sizeof region), 0);
      EXPECT_EQ(std::memcmp(&clip, &kNoRect, sizeof clip), 0);
    }
  }
}

TEST(DibPrepareCopy, MissingPointersAndBadPixelSizes) {
  BYTE px[16] = {};
  const RECT b = {0, 0, 2, 2};
  DWORD w = 5, h = 5;
  const BYTE* s = px;
  BYTE* d = px;
  EXPECT_EQ(QkDibPrepareCopy(nullptr, &h, &s, &d, px, &b, 8, nullptr, px, &b, 8, nullptr, 4), E_POINTER);
  EXPECT_EQ(QkDibPrepareCopy(&w, &h, nullptr, &d, px, &b, 8, nullptr, px, &b, 8, nullptr, 4), E_POINTER);
  EXPECT_EQ(QkDibPrepareCopy(&w, &h, &s, nullptr, px, &b, 8, nullptr, px, &b, 8, nullptr, 4), E_POINTER);
  // Missing bounds: the outputs are zeroed first.
  EXPECT_EQ(QkDibPrepareCopy(&w, &h, &s, &d, px, nullptr, 8, nullptr, px, &b, 8, nullptr, 4), E_POINTER);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(QkDibPrepareCopy(&w, &h, &s, &d, px, &b, 8, nullptr, px, nullptr, 8, nullptr, 4), E_POINTER);
  EXPECT_EQ(QkDibPrepareCopy(&w, &h, &s, &d, px, &b, 8, nullptr, px, &b, 8, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(QkDibPrepareCopy(&w, &h, &s, &d, px, &b, 8, nullptr, px, &b, 8, nullptr, -4), E_INVALIDARG);
  RECT region;
  EXPECT_EQ(QkDibPrepareTransform(nullptr, &w, &h, &s, &d, px, &b, 8, nullptr, px, &b, 8, nullptr, 4, nullptr),
            E_POINTER);
  EXPECT_EQ(QkDibPrepareTransform(&region, &w, &h, &s, &d, px, &b, 8, nullptr, px, &b, 8, nullptr, 4, nullptr), S_OK);
  EXPECT_EQ(w, 2u);

  BYTE* f = px;
  EXPECT_EQ(QkDibPrepareSet(&w, &h, &f, px, nullptr, 8, nullptr, 4), E_POINTER);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(QkDibPrepareSet(&w, nullptr, &f, px, &b, 8, nullptr, 4), E_POINTER);
  EXPECT_EQ(QkDibPrepareSet(&w, &h, &f, px, &b, 8, nullptr, 0), E_INVALIDARG);
}

TEST(DibPrepareSet, ClipsTheRectangleToTheBounds) {
  BYTE px[4] = {};
  const RECT bounds = {0, 0, 50, 40};
  DWORD w, h;
  BYTE* f;
  const RECT over = {45, -5, 60, 10};
  EXPECT_EQ(QkDibPrepareSet(&w, &h, &f, px, &bounds, -200, &over, 16), S_OK);
  EXPECT_EQ(w, 5u);
  EXPECT_EQ(h, 10u);
  EXPECT_EQ(f - px, 45 * 16);
  const RECT outside = {50, 0, 60, 10};
  EXPECT_EQ(QkDibPrepareSet(&w, &h, &f, px, &bounds, 200, &outside, 4), S_OK);
  EXPECT_EQ(w | h, 0u);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(QkDibPrepareSet(&w, &h, &f, px, &bounds, 200, nullptr, 4), S_OK);
  EXPECT_EQ(w, 50u);
  EXPECT_EQ(h, 40u);
  EXPECT_EQ(f, px);
}

TEST(DibCopyUnscaled, CopiesTheCorrespondingPixelsOnly) {
  // Source 10x10, each pixel's bytes (x, y, 7, 9); a destination of 12 x 6 whose rectangle hangs
  // over its left edge by 3 pixels.
  const int sw = 10, sh = 10, sStride = sw * 4 + 8, dw = 12, dh = 6, dStride = dw * 4 + 4;
  std::vector<BYTE> src(size_t(sStride * sh)), dst(size_t(dStride * dh), 0xEE);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x) {
      BYTE* p = &src[size_t(y * sStride + x * 4)];
      p[0] = BYTE(x), p[1] = BYTE(y), p[2] = 7, p[3] = 9;
    }
  const RECT sBounds = {0, 0, sw, sh}, dBounds = {0, 0, dw, dh};
  const RECT dRect = {-3, 1, 5, 5}, sRect = {1, 2, 9, 6};
  ASSERT_EQ(QkDibCopyUnscaled(dst.data(), &dBounds, dStride, &dRect, src.data(), &sBounds, sStride, &sRect, 4), S_OK);
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x) {
      const BYTE* p = &dst[size_t(y * dStride + x * 4)];
      if (x < 5 && y >= 1 && y < 5) {
        // Destination (x, y) shows source (x + 3 + 1, y - 1 + 2).
        EXPECT_EQ(p[0], x + 4) << x << "," << y;
        EXPECT_EQ(p[1], y + 1) << x << "," << y;
      } else {
        EXPECT_EQ(p[0], 0xEE) << x << "," << y;
      }
    }
  // Nothing to do, and a refusal, leave the destination untouched.
  const std::vector<BYTE> before = dst;
  const RECT away = {20, 0, 28, 4};
  EXPECT_EQ(QkDibCopyUnscaled(dst.data(), &dBounds, dStride, &away, src.data(), &sBounds, sStride, &sRect, 4), S_OK);
  const RECT taller = {0, 0, 8, 5};
  EXPECT_EQ(QkDibCopyUnscaled(dst.data(), &dBounds, dStride, &taller, src.data(), &sBounds, sStride, &sRect, 4),
            E_INVALIDARG);
  EXPECT_EQ(dst, before);
}

TEST(DibSetUnscaled, ConvertsTheColourAndFillsTheClippedRectangle) {
  struct ByteCase {
    double v;
    BYTE want;
  } table[] = {{1.0, 255}, {0.999, 254}, {0.5, 127}, {0.0, 0}, {-0.2, 0}, {1.5, 255}, {NAN, 0}, {1e300, 255}};
  const RECT one = {0, 0, 1, 1};
  for (const ByteCase& c : table) {
    BYTE px[4] = {1, 2, 3, 4};
    ASSERT_EQ(QkDibSetUnscaled(px, &one, 4, nullptr, 4, c.v, c.v, c.v, c.v), S_OK);
    EXPECT_EQ(px[0], c.want) << c.v;
    EXPECT_EQ(px[3], c.want) << c.v;
  }
  BYTE px[4] = {};
  ASSERT_EQ(QkDibSetUnscaled(px, &one, 4, nullptr, 4, 1.0, 0.5, 0.0, 1.0), S_OK);
  EXPECT_EQ(px[0], 0);    // blue
  EXPECT_EQ(px[1], 127);  // green
  EXPECT_EQ(px[2], 255);  // red
  EXPECT_EQ(px[3], 255);  // alpha

  // Float pixels keep the components as single-precision values, unclamped; only the clipped
  // rectangle (rows at a negative stride) is written.
  const int w = 5, h = 4, stride = w * 16;
  std::vector<float> img(size_t(w * h * 4), 9.0f);
  BYTE* top = reinterpret_cast<BYTE*>(img.data()) + (h - 1) * stride;  // row 0 is the last in memory
  const RECT bounds = {0, 0, w, h}, rect = {3, 2, 9, 9};
  ASSERT_EQ(QkDibSetUnscaled(top, &bounds, -stride, &rect, 16, 1.5, 0.1, -0.2, 1.0), S_OK);
  for (int row = 0; row < h; ++row)
    for (int x = 0; x < w; ++x) {
      const float* p = &img[size_t((row * w + x) * 4)];
      const bool in = x >= 3 && (h - 1 - row) >= 2;
      EXPECT_EQ(p[0], in ? -0.2f : 9.0f) << x << "," << row;
      EXPECT_EQ(p[1], in ? 0.1f : 9.0f);
      EXPECT_EQ(p[2], in ? 1.5f : 9.0f);
      EXPECT_EQ(p[3], in ? 1.0f : 9.0f);
    }

  // Pixel sizes other than 4 and 16 are refused without a write; missing bounds too.
  std::vector<float> before = img;
  EXPECT_EQ(QkDibSetUnscaled(img.data(), &bounds, stride, nullptr, 8, 0, 0, 0, 0), E_NOTIMPL);
  EXPECT_EQ(QkDibSetUnscaled(img.data(), nullptr, stride, nullptr, 16, 0, 0, 0, 0), E_POINTER);
  const RECT outside = {5, 0, 9, 4};
  EXPECT_EQ(QkDibSetUnscaled(img.data(), &bounds, stride, &outside, 16, 0, 0, 0, 0), S_OK);
  EXPECT_EQ(std::memcmp(img.data(), before.data(), img.size() * sizeof(float)), 0);
}

TEST(DibLineStubs, AreNotImplemented) {
  EXPECT_EQ(QkDibChannelLine(), E_NOTIMPL);
  EXPECT_EQ(QkDibLine(), E_NOTIMPL);
}

// A header of one of the plug-in path's types: 28 (32-bit BI_RGB), 29 (32-bit deep), 32 (float),
// or 27 (24-bit, refused).
BITMAPINFOHEADER PluginHeader(int type, LONG w, LONG h) {
  BITMAPINFOHEADER hd = {};
  hd.biSize = 40;
  hd.biWidth = w;
  hd.biHeight = h;
  hd.biPlanes = 1;
  hd.biBitCount = WORD(type == 32 ? 128 : (type == 27 ? 24 : 32));
  hd.biCompression = type == 28 || type == 27 ? BI_RGB : QK_BI_DEEP;
  return hd;
}

TEST(DibPreparePluginParam, ChecksTypesAndFillsBothOperands) {
  BITMAPINFOHEADER d28 = PluginHeader(28, 20, 10), s28 = PluginHeader(28, 30, 12), s29 = PluginHeader(29, 20, 10);
  ASSERT_EQ(QkGetPixelType(&d28), 28);
  ASSERT_EQ(QkGetPixelType(&s29), 29);
  BYTE dbits[4] = {}, sbits[4] = {};
  tQKDIBPLUGINPARAMS p;
  DWORD isFloat = 7, empty = 7;

  EXPECT_EQ(DibPreparePluginParam(&p, &d28, dbits, nullptr, 0, &s29, sbits, nullptr, 0, 5, &isFloat, &empty),
            E_INVALIDARG);
  BITMAPINFOHEADER d24 = PluginHeader(27, 20, 10), s24 = PluginHeader(27, 20, 10);
  EXPECT_EQ(DibPreparePluginParam(&p, &d24, dbits, nullptr, 0, &s24, sbits, nullptr, 0, 5, &isFloat, &empty),
            E_INVALIDARG);
  EXPECT_EQ(DibPreparePluginParam(nullptr, &d28, dbits, nullptr, 0, &s28, sbits, nullptr, 0, 5, &isFloat, &empty),
            E_POINTER);
  EXPECT_EQ(DibPreparePluginParam(&p, &d28, dbits, nullptr, 0, nullptr, sbits, nullptr, 0, 5, &isFloat, &empty),
            E_POINTER);

  // Rectangles in top-down coordinates on bottom-up rows; stride 0 becomes the computed stride.
  const RECT dr = {2, 3, 9, 7}, sr = {10, 1, 17, 5};
  ASSERT_EQ(DibPreparePluginParam(&p, &d28, dbits, &dr, 0, &s28, sbits, &sr, 200, 0x1234, &isFloat, &empty), S_OK);
  EXPECT_EQ(isFloat, 0u);
  EXPECT_EQ(empty, 0u);
  EXPECT_EQ(p.option, 0x1234u);
  EXPECT_EQ(p.dst.header, &d28);
  EXPECT_EQ(p.dst.bits, dbits);
  EXPECT_EQ(p.dst.stride, 80u);
  EXPECT_EQ(p.dst.first - dbits, (10 - 7) * 80 + 2 * 4);
  EXPECT_EQ(p.dst.width, 7);
  EXPECT_EQ(p.dst.height, 4);
  ASSERT_NE(p.dst.rect, nullptr);
  EXPECT_EQ(p.dst.rect->left, 2);
  EXPECT_EQ(p.dst.rect->bottom, 7);
  EXPECT_EQ(p.src.stride, 200u);
  EXPECT_EQ(p.src.first - sbits, (12 - 5) * 200 + 10 * 4);
  EXPECT_EQ(p.src.rect->left, 10);
  EXPECT_EQ(p.src.bitOffset, 0);

  // Float pixels; a destination that clips moves the source's edges in (the inset).
  BITMAPINFOHEADER df = PluginHeader(32, 8, 8), sf = PluginHeader(32, 8, 8);
  const RECT over = {-2, 0, 6, 8}, whole = {0, 0, 8, 8};
  ASSERT_EQ(DibPreparePluginParam(&p, &df, dbits, &over, 0, &sf, sbits, &whole, 0, 0, &isFloat, &empty), S_OK);
  EXPECT_EQ(isFloat, 1u);
  EXPECT_EQ(p.dst.width, 6);
  EXPECT_EQ(p.src.rect->left, 2);
  EXPECT_EQ(p.srcInset.left, 2);
  EXPECT_EQ(p.src.first - sbits, 2 * 16);

  // A rectangle entirely outside its image: nothing to do. isFloat and empty may be left out.
  const RECT away = {30, 0, 40, 5};
  ASSERT_EQ(DibPreparePluginParam(&p, &d28, dbits, &away, 0, &s28, sbits, nullptr, 0, 0, &isFloat, &empty), S_OK);
  EXPECT_EQ(empty, 1u);
  EXPECT_EQ(DibPreparePluginParam(&p, &d28, dbits, &away, 0, &s28, sbits, nullptr, 0, 0, nullptr, nullptr), S_OK);

  // Clipped sizes that differ: refused, the record cleared.
  EXPECT_EQ(DibPreparePluginParam(&p, &d28, dbits, nullptr, 0, &s28, sbits, nullptr, 0, 3, &isFloat, &empty),
            E_INVALIDARG);
  EXPECT_EQ(p.dst.first, nullptr);
  EXPECT_EQ(p.option, 0u);
}

TEST(DibPreparePluginParam, TopDownRowsStartAtTheRectanglesTopRow) {
  // A top-down bitmap's rectangle starts at its top row in memory; its rows follow at +stride,
  // inside the image.
  BITMAPINFOHEADER d = PluginHeader(29, 6, -5), s = PluginHeader(29, 6, 5);
  BYTE dbits[4] = {}, sbits[4] = {};
  tQKDIBPLUGINPARAMS p;
  const RECT r = {1, 1, 4, 3};
  ASSERT_EQ(DibPreparePluginParam(&p, &d, dbits, &r, 0, &s, sbits, &r, 0, 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(p.dst.first - dbits, 1 * 24 + 1 * 4);
  EXPECT_EQ(p.src.first - sbits, (5 - 3) * 24 + 1 * 4);
}

}  // namespace
