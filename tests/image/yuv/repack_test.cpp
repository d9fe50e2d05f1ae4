// YUV-to-YUV repacking as a host calls it: byte for byte against libyuv on padded frames, the
// 10-bit packing against ffmpeg's v210 encoder, frame sizes against ffmpeg's raw frames, and the
// edge cases of the layouts (odd sizes, top-down records, crops, mismatched headers).

#include "image/yuv/qkyuvrepack.h"

#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#ifdef QK_TEST_OPENMP
// The team-size calls of the OpenMP runtime that the library links.
extern "C" void omp_set_num_threads(int);
extern "C" int omp_get_max_threads();
#endif

#include "image/core/bitmap/qkpixeltype.h"

namespace {

constexpr BYTE kGuard = 0xA5;
constexpr size_t kGuardBytes = 64;

DWORD Fourcc(const char* s) { return QkMakeFourCC(s[0], s[1], s[2], s[3]); }

// A frame in a buffer of its own followed by guard bytes: its header, record and bytes.
struct Frame {
  BITMAPINFOHEADER header{};
  tQKYUVPLANES planes{};
  size_t size = 0;
  std::vector<BYTE> buf;

  BYTE* bits() { return buf.data(); }
  const BYTE* bits() const { return buf.data(); }
  void Fill(uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < size; ++i) buf[i] = BYTE(rng());
  }
  bool GuardIntact() const {
    for (size_t i = size; i < buf.size(); ++i)
      if (buf[i] != kGuard) return false;
    return true;
  }
};

// A frame laid out by QkYUVImageBytesAndOffsets (pad 0), or with every row pitch widened by pad
// bytes (and the V pitch of planar layouts by vExtra more).
Frame MakeFrame(const char* fourcc, LONG w, LONG h, int pad = 0, int vExtra = 0) {
  Frame f;
  f.header.biSize = sizeof(BITMAPINFOHEADER);
  f.header.biCompression = Fourcc(fourcc);
  f.header.biWidth = w;
  f.header.biHeight = h;
  const std::string c = fourcc;
  if (pad == 0 && vExtra == 0) {
    f.size = size_t(std::abs(QkYUVImageBytesAndOffsets(&f.header, &f.planes)));
  } else {
    tQKYUVPLANES& p = f.planes;
    if (c == "I420" || c == "YV12" || c == "YV16") {
      const int rows = c == "YV16" ? h : h / 2;
      p.pitch0 = w + pad;
      p.pitch1 = w / 2 + pad;
      p.pitch2 = p.pitch1 + vExtra;
      const int y = p.pitch0 * h, u = p.pitch1 * rows, v = p.pitch2 * rows;
      if (c == "I420") {
        p.offset1 = y;
        p.offset2 = y + u;
      } else {
        p.offset2 = y;
        p.offset1 = y + v;
      }
      f.size = size_t(y + u + v);
    } else if (c == "NV12" || c == "P010" || c == "P210") {
      const int s = c == "NV12" ? 1 : 2, rows = c == "P210" ? h : h / 2;
      p.pitch0 = s * w + pad;
      p.pitch1 = s * w + pad;
      p.offset1 = p.pitch0 * h;
      f.size = size_t(p.offset1 + p.pitch1 * rows);
    } else if (c == "UYVY" || c == "YUYV") {
      p.pitch0 = 2 * w + pad;
      f.size = size_t(p.pitch0 * h);
    } else if (c == "v210") {
      p.pitch0 = (w + 47) / 48 * 128 + pad;
      f.size = size_t(p.pitch0 * h);
    }
  }
  f.buf.assign(f.size + kGuardBytes, kGuard);
  return f;
}

// Leaves gap bytes between the luma plane and the chroma planes, so that a luma row written past
// the destination's pitch shows there.
void AddGap(Frame& f, int gap) {
  f.planes.offset1 += gap;
  if (f.planes.offset2) f.planes.offset2 += gap;
  f.size += size_t(gap);
  f.buf.assign(f.size + kGuardBytes, kGuard);
}
bool GapIntact(const Frame& f, int gap) {
  const size_t luma = size_t(f.planes.pitch0) * size_t(std::abs(f.header.biHeight));
  return std::all_of(f.buf.begin() + ptrdiff_t(luma), f.buf.begin() + ptrdiff_t(luma) + gap,
                     [](BYTE b) { return b == kGuard; });
}

// Rows of n bytes at two pitches are equal.
::testing::AssertionResult SameRows(const BYTE* a, int pa, const BYTE* b, int pb, int n, int rows) {
  for (int r = 0; r < rows; ++r)
    for (int i = 0; i < n; ++i)
      if (a[size_t(r) * pa + i] != b[size_t(r) * pb + i])
        return ::testing::AssertionFailure() << "row " << r << " byte " << i << ": " << int(a[size_t(r) * pa + i])
                                             << " vs " << int(b[size_t(r) * pb + i]);
  return ::testing::AssertionSuccess();
}

// A planar 4:2:0 frame holds the tight planes ly (dw x dh), lu and lv (cw x crows), and nothing
// past its end.
void ExpectPlanar(Frame& out, const std::vector<BYTE>& ly, const std::vector<BYTE>& lu, const std::vector<BYTE>& lv, int dw,
                int dh, int cw, int crows) {
  EXPECT_TRUE(SameRows(out.bits(), out.planes.pitch0, ly.data(), dw, dw, dh));
  EXPECT_TRUE(SameRows(out.bits() + out.planes.offset1, out.planes.pitch1, lu.data(), cw, cw, crows));
  EXPECT_TRUE(SameRows(out.bits() + out.planes.offset2, out.planes.pitch2, lv.data(), cw, cw, crows));
  EXPECT_TRUE(out.GuardIntact());
}

#define QK_FRAME_ARGS(f) &(f).header, (f).bits(), &(f).planes

TEST(YUVRepack, MatchesLibyuvOnPaddedFrames) {
  struct Case {
    LONG w, h;
    int srcPad, srcVExtra, dstPad;
  };
  // Sources wider than their destinations too: rows are copied no further than the tighter pitch.
  const Case cases[] = {{16, 8, 0, 0, 0}, {34, 10, 6, 4, 0}, {64, 6, 13, 0, 3}, {2, 2, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pads " << c.srcPad << "/" << c.dstPad);
    const int w = c.w, h = c.h;
    Frame i420 = MakeFrame("I420", w, h, c.srcPad, c.srcVExtra);
    i420.Fill(1);
    const BYTE* sy = i420.bits();
    const BYTE* su = sy + i420.planes.offset1;
    const BYTE* sv = sy + i420.planes.offset2;
    const int sp0 = i420.planes.pitch0, sp1 = i420.planes.pitch1, sp2 = i420.planes.pitch2;

    // I420 to NV12.
    Frame nv12 = MakeFrame("NV12", w, h, c.dstPad);
    AddGap(nv12, 16);
    ASSERT_EQ(QkYUV_YUVToYUV(QK_FRAME_ARGS(nv12), QK_FRAME_ARGS(i420)), S_OK);
    std::vector<BYTE> ly(size_t(w) * h), luv(size_t(w) * (h / 2));
    libyuv::I420ToNV12(sy, sp0, su, sp1, sv, sp2, ly.data(), w, luv.data(), w, w, h);
    EXPECT_TRUE(SameRows(nv12.bits(), nv12.planes.pitch0, ly.data(), w, w, h));
    EXPECT_TRUE(SameRows(nv12.bits() + nv12.planes.offset1, nv12.planes.pitch1, luv.data(), w, w, h / 2));
    EXPECT_TRUE(nv12.GuardIntact());
    EXPECT_TRUE(GapIntact(nv12, 16));

    // NV12 back to I420, by the dispatcher and directly.
    Frame back = MakeFrame("I420", w, h, c.dstPad);
    nv12.Fill(2);
    ASSERT_EQ(QkYUV_YUVToYUV(QK_FRAME_ARGS(back), QK_FRAME_ARGS(nv12)), S_OK);
    std::vector<BYTE> lu(size_t(w / 2) * (h / 2)), lv(lu.size());
    libyuv::NV12ToI420(nv12.bits(), nv12.planes.pitch0, nv12.bits() + nv12.planes.offset1, nv12.planes.pitch1,
                       ly.data(), w, lu.data(), w / 2, lv.data(), w / 2, w, h);
    ExpectPlanar(back, ly, lu, lv, w, h, w / 2, h / 2);

    // I420 to UYVY.
    Frame uyvy = MakeFrame("UYVY", w, h, c.dstPad);
    ASSERT_EQ(QkYUV_YUVToYUV(QK_FRAME_ARGS(uyvy), QK_FRAME_ARGS(i420)), S_OK);
    std::vector<BYTE> lp(size_t(2 * w) * h);
    libyuv::I420ToUYVY(sy, sp0, su, sp1, sv, sp2, lp.data(), 2 * w, w, h);
    EXPECT_TRUE(SameRows(uyvy.bits(), uyvy.planes.pitch0, lp.data(), 2 * w, 2 * w, h));
    EXPECT_TRUE(uyvy.GuardIntact());

    // I420 to YV12 and back: the records put the planes in their places.
    Frame yv12 = MakeFrame("YV12", w, h, c.dstPad);
    AddGap(yv12, 16);
    ASSERT_EQ(QkYUV_YUVToYUV(QK_FRAME_ARGS(yv12), QK_FRAME_ARGS(i420)), S_OK);
    EXPECT_LT(yv12.planes.offset2, yv12.planes.offset1);  // V before U
    libyuv::I420Copy(sy, sp0, su, sp1, sv, sp2, ly.data(), w, lu.data(), w / 2, lv.data(), w / 2, w, h);
    ExpectPlanar(yv12, ly, lu, lv, w, h, w / 2, h / 2);
    EXPECT_TRUE(GapIntact(yv12, 16));
    Frame again = MakeFrame("I420", w, h);
    ASSERT_EQ(QkYUV_YUVToYUV(QK_FRAME_ARGS(again), QK_FRAME_ARGS(yv12)), S_OK);
    ExpectPlanar(again, ly, lu, lv, w, h, w / 2, h / 2);

    // YV16 to YUYV, the whole frame as a crop at (0, 0).
    Frame yv16 = MakeFrame("YV16", w, h, c.srcPad, c.srcVExtra);
    yv16.Fill(3);
    Frame yuyv = MakeFrame("YUYV", w, h, c.dstPad);
    ASSERT_EQ(QkYUV_YV16_To_YUYV_SubRect(QK_FRAME_ARGS(yuyv), QK_FRAME_ARGS(yv16), 0, 0, w, h), S_OK);
    libyuv::I422ToYUY2(yv16.bits(), yv16.planes.pitch0, yv16.bits() + yv16.planes.offset1, yv16.planes.pitch1,
                       yv16.bits() + yv16.planes.offset2, yv16.planes.pitch2, lp.data(), 2 * w, w, h);
    EXPECT_TRUE(SameRows(yuyv.bits(), yuyv.planes.pitch0, lp.data(), 2 * w, 2 * w, h));
    EXPECT_TRUE(yuyv.GuardIntact());
  }
}

TEST(YUVRepack, CropsMatchLibyuvAndKeepChromaInStep) {
  struct Case {
    int x, y, end;
  };
  // end is the row the luma stops at; chroma runs from row y / 2 to end / 2. An odd x starts the
  // interleaved chroma at its pair; an end past the source stops at its last row.
  const Case cases[] = {{0, 0, 10}, {4, 2, 8}, {6, 4, 10}, {3, 0, 6}, {2, 2, 40}};
  const int w = 16, h = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << " y " << c.y << " end " << c.end);
    const int stop = std::min(c.end, h), dw = w - c.x, dh = stop - c.y, cx0 = c.x / 2;
    const int crows = stop / 2 - c.y / 2;
    std::vector<BYTE> ly(size_t(dw) * dh), lu(size_t(dw / 2 + 1) * crows), lv(lu.size());

    Frame i420 = MakeFrame("I420", w, h, 4);
    i420.Fill(10);
    Frame yv12 = MakeFrame("YV12", w, h, 2, 6);
    yv12.Fill(11);
    for (Frame* src : {&i420, &yv12}) {
      Frame out = MakeFrame("I420", dw, dh);
      const bool isI420 = src == &i420;
      const HRESULT hr = isI420 ? QkYUV_I420_To_I420_SubRect(QK_FRAME_ARGS(out), QK_FRAME_ARGS(*src), c.x, c.y, dw, c.end)
                                : QkYUV_YV12_To_I420_SubRect(QK_FRAME_ARGS(out), QK_FRAME_ARGS(*src), c.x, c.y, dw, c.end);
      ASSERT_EQ(hr, S_OK);
      const tQKYUVPLANES& p = src->planes;
      const BYTE* b = src->bits();
      const int cw = std::min(w / 2 - cx0, dw / 2);
      libyuv::CopyPlane(b + c.y * p.pitch0 + c.x, p.pitch0, ly.data(), dw, dw, dh);
      libyuv::CopyPlane(b + p.offset1 + c.y / 2 * p.pitch1 + cx0, p.pitch1, lu.data(), cw, cw, crows);
      libyuv::CopyPlane(b + p.offset2 + c.y / 2 * p.pitch2 + cx0, p.pitch2, lv.data(), cw, cw, crows);
      ExpectPlanar(out, ly, lu, lv, dw, dh, cw, crows);
    }

    Frame nv12 = MakeFrame("NV12", w, h, 6);
    nv12.Fill(12);
    Frame out = MakeFrame("I420", dw, dh);
    ASSERT_EQ(QkYUV_NV12_To_I420_SubRect(QK_FRAME_ARGS(out), QK_FRAME_ARGS(nv12), c.x, c.y, dw, c.end), S_OK);
    const int pairs = dw / 2;
    libyuv::CopyPlane(nv12.bits() + c.y * nv12.planes.pitch0 + c.x, nv12.planes.pitch0, ly.data(), dw, dw, dh);
    libyuv::SplitUVPlane(nv12.bits() + nv12.planes.offset1 + c.y / 2 * nv12.planes.pitch1 + 2 * cx0,
                         nv12.planes.pitch1, lu.data(), pairs, lv.data(), pairs, pairs, crows);
    ExpectPlanar(out, ly, lu, lv, dw, dh, pairs, crows);

    Frame p010 = MakeFrame("P010", w, h, 10);
    p010.Fill(13);
    Frame pout = MakeFrame("P010", dw, dh);
    ASSERT_EQ(QkYUV_P010_To_P010_SubRect(QK_FRAME_ARGS(pout), QK_FRAME_ARGS(p010), c.x, c.y, dw, c.end), S_OK);
    std::vector<BYTE> luv(size_t(2 * dw) * crows);
    const int uvBytes = std::min(2 * w - 4 * cx0, 2 * dw);
    std::vector<BYTE> ly16(size_t(2 * dw) * dh);
    libyuv::CopyPlane(p010.bits() + c.y * p010.planes.pitch0 + 2 * c.x, p010.planes.pitch0, ly16.data(), 2 * dw,
                      2 * dw, dh);
    libyuv::CopyPlane(p010.bits() + p010.planes.offset1 + c.y / 2 * p010.planes.pitch1 + 4 * cx0,
                      p010.planes.pitch1, luv.data(), 2 * dw, uvBytes, crows);
    EXPECT_TRUE(SameRows(pout.bits(), pout.planes.pitch0, ly16.data(), 2 * dw, 2 * dw, dh));
    EXPECT_TRUE(SameRows(pout.bits() + pout.planes.offset1, pout.planes.pitch1, luv.data(), 2 * dw, uvBytes, crows));
    EXPECT_TRUE(pout.GuardIntact());
  }
}

TEST(YUVRepack, YV16CropToYUYV) {
  // Rows y to y + cy - 1 and cx / 2 pairs from column x, cut at the source's right and bottom edges.
  Frame yv16 = MakeFrame("YV16", 12, 6, 3);
  yv16.Fill(20);
  const BYTE* b = yv16.bits();
  const tQKYUVPLANES& p = yv16.planes;
  struct Case {
    int x, y, cx, cy, pairs, rows;
  };
  for (const Case& c : {Case{2, 1, 6, 3, 3, 3}, Case{4, 3, 20, 20, 4, 3}}) {
    Frame out = MakeFrame("YUYV", c.cx, c.cy);
    ASSERT_EQ(QkYUV_YV16_To_YUYV_SubRect(QK_FRAME_ARGS(out), QK_FRAME_ARGS(yv16), c.x, c.y, c.cx, c.cy), S_OK);
    for (int r = 0; r < c.rows; ++r)
      for (int i = 0; i < c.pairs; ++i) {
        const BYTE* o = out.bits() + r * out.planes.pitch0 + 4 * i;
        const int sr = c.y + r;
        EXPECT_EQ(o[0], b[sr * p.pitch0 + c.x + 2 * i]);
        EXPECT_EQ(o[1], b[p.offset1 + sr * p.pitch1 + c.x / 2 + i]);
        EXPECT_EQ(o[2], b[sr * p.pitch0 + c.x + 2 * i + 1]);
        EXPECT_EQ(o[3], b[p.offset2 + sr * p.pitch2 + c.x / 2 + i]);
      }
    // Nothing past the pairs of the rows written.
    for (size_t k = 0; k < out.buf.size(); ++k) {
      const size_t r = k / size_t(out.planes.pitch0), col = k % size_t(out.planes.pitch0);
      if (r >= size_t(c.rows) || col >= size_t(4 * c.pairs)) {
        ASSERT_EQ(out.buf[k], kGuard) << k;
      }
    }
  }
}

TEST(YUVRepack, DispatcherPairsPointersAndOrigins) {
  Frame i420 = MakeFrame("I420", 8, 4);
  i420.Fill(30);
  // Pairs without a repacker write nothing and succeed.
  const char* const pairs[][2] = {{"I420", "YUYV"}, {"NV12", "YV12"}, {"UYVY", "I420"}, {"YV12", "NV12"}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(testing::Message() << pair[0] << " to " << pair[1]);
    Frame src = MakeFrame(pair[0], 8, 4);
    src.Fill(31);
    Frame dst = MakeFrame(pair[1], 8, 4);
    ASSERT_EQ(QkYUV_YUVToYUV(QK_FRAME_ARGS(dst), QK_FRAME_ARGS(src)), S_OK);
    EXPECT_EQ(std::count(dst.buf.begin(), dst.buf.end(), kGuard), ptrdiff_t(dst.buf.size()));
  }
  // IYUV is I420, as source and as destination.
  Frame iyuv = i420;
  iyuv.header.biCompression = Fourcc("IYUV");
  Frame a = MakeFrame("NV12", 8, 4), b = MakeFrame("NV12", 8, 4);
  ASSERT_EQ(QkYUV_YUVToYUV(QK_FRAME_ARGS(a), QK_FRAME_ARGS(i420)), S_OK);
  ASSERT_EQ(QkYUV_YUVToYUV(QK_FRAME_ARGS(b), QK_FRAME_ARGS(iyuv)), S_OK);
  EXPECT_EQ(a.buf, b.buf);
  Frame c = MakeFrame("I420", 8, 4);
  c.header.biCompression = Fourcc("IYUV");
  ASSERT_EQ(QkYUV_YUVToYUV(QK_FRAME_ARGS(c), QK_FRAME_ARGS(a)), S_OK);
  EXPECT_EQ(c.buf, i420.buf);

  // A null pointer in any place: E_POINTER and nothing written. Every function checks the six it
  // reads; the 10-bit reductions to I420 never read the destination record.
  using Fn = HRESULT (*)(const BITMAPINFOHEADER*, BYTE*, const tQKYUVPLANES*, const BITMAPINFOHEADER*, const BYTE*,
                         const tQKYUVPLANES*);
  using RectFn = HRESULT (*)(const BITMAPINFOHEADER*, BYTE*, const tQKYUVPLANES*, const BITMAPINFOHEADER*,
                             const BYTE*, const tQKYUVPLANES*, INT32, INT32, INT32, INT32);
  const Fn whole[] = {QkYUV_YUVToYUV,     QkYUV_I420_To_NV12, QkYUV_I420_To_YV12, QkYUV_NV12_To_I420,
                      QkYUV_YV12_To_I420, QkYUV_P210_To_v210, QkYUV_v210_To_P210, QkYUV_P010_To_I420,
                      QkYUV_P210_To_I420, QkYUV_P410_To_I420};
  const RectFn rects[] = {QkYUV_NV12_To_I420_SubRect, QkYUV_YV12_To_I420_SubRect, QkYUV_I420_To_I420_SubRect,
                          QkYUV_P010_To_P010_SubRect, QkYUV_YV16_To_YUYV_SubRect};
  Frame src = MakeFrame("P410", 8, 4), dst = MakeFrame("P410", 8, 4);
  src.Fill(32);
  dst.header.biCompression = Fourcc("NV12");
  const auto call = [&](size_t fn, int nulled, INT32 x = 0, INT32 y = 0) {
    const BITMAPINFOHEADER* dh = nulled == 0 ? nullptr : &dst.header;
    BYTE* db = nulled == 1 ? nullptr : dst.bits();
    const tQKYUVPLANES* dp = nulled == 2 ? nullptr : &dst.planes;
    const BITMAPINFOHEADER* sh = nulled == 3 ? nullptr : &src.header;
    const BYTE* sb = nulled == 4 ? nullptr : src.bits();
    const tQKYUVPLANES* sp = nulled == 5 ? nullptr : &src.planes;
    return fn < std::size(whole) ? whole[fn](dh, db, dp, sh, sb, sp)
                                 : rects[fn - std::size(whole)](dh, db, dp, sh, sb, sp, x, y, 4, 4);
  };
  for (size_t fn = 0; fn < std::size(whole) + std::size(rects); ++fn)
    for (int nulled = 0; nulled < 6; ++nulled) {
      SCOPED_TRACE(testing::Message() << "function " << fn << " null argument " << nulled);
      const bool recordUnread = fn >= 7 && fn <= 9 && nulled == 2;
      EXPECT_EQ(call(fn, nulled), recordUnread ? S_OK : E_POINTER);
      if (!recordUnread) {
        EXPECT_EQ(std::count(dst.buf.begin(), dst.buf.end(), kGuard), ptrdiff_t(dst.buf.size()));
      }
      std::fill(dst.buf.begin(), dst.buf.end(), kGuard);
    }
  // A crop origin left of or above the frame would read before it.
  for (size_t fn = std::size(whole); fn < std::size(whole) + std::size(rects); ++fn) {
    EXPECT_EQ(call(fn, -1, -2, 0), E_INVALIDARG);
    EXPECT_EQ(call(fn, -1, 0, -2), E_INVALIDARG);
  }
  EXPECT_EQ(std::count(dst.buf.begin(), dst.buf.end(), kGuard), ptrdiff_t(dst.buf.size()));
}

TEST(YUVRepack, TopDownRecordsAndOddSizes) {
  // A negative height: its record has negative offsets. The I420 sources take the absolute
  // height and copy the frame; the whole-frame NV12 and YV12 sources copy nothing.
  for (const char* to : {"NV12", "YV12"}) {
    SCOPED_TRACE(to);
    Frame up = MakeFrame("I420", 8, 6), down = MakeFrame("I420", 8, -6);
    up.Fill(40);
    std::copy(up.buf.begin(), up.buf.end(), down.buf.begin());
    ASSERT_LT(down.planes.offset1, 0);
    Frame a = MakeFrame(to, 8, 6), b = MakeFrame(to, 8, -6);
    ASSERT_EQ(QkYUV_YUVToYUV(QK_FRAME_ARGS(a), QK_FRAME_ARGS(up)), S_OK);
    ASSERT_EQ(QkYUV_YUVToYUV(QK_FRAME_ARGS(b), QK_FRAME_ARGS(down)), S_OK);
    EXPECT_EQ(a.buf, b.buf);
    Frame back = MakeFrame("I420", 8, -6);
    const HRESULT hr = std::string(to) == "NV12" ? QkYUV_NV12_To_I420(QK_FRAME_ARGS(back), QK_FRAME_ARGS(b))
                                                 : QkYUV_YV12_To_I420(QK_FRAME_ARGS(back), QK_FRAME_ARGS(b));
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(std::count(back.buf.begin(), back.buf.end(), kGuard), ptrdiff_t(back.buf.size()));
  }

  // I420 5 x 5 into NV12: two chroma rows of two pairs (the last row and column are dropped).
  Frame odd = MakeFrame("I420", 5, 5);
  odd.Fill(41);
  Frame nv12 = MakeFrame("NV12", 5, 5);
  ASSERT_EQ(QkYUV_I420_To_NV12(QK_FRAME_ARGS(nv12), QK_FRAME_ARGS(odd)), S_OK);
  EXPECT_TRUE(SameRows(nv12.bits(), 5, odd.bits(), 5, 5, 5));
  const BYTE* u = odd.bits() + odd.planes.offset1;
  const BYTE* v = odd.bits() + odd.planes.offset2;
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(nv12.bits()[25 + r * 5 + 2 * i], u[r * 2 + i]);
      EXPECT_EQ(nv12.bits()[25 + r * 5 + 2 * i + 1], v[r * 2 + i]);
    }
  for (size_t k = 25; k < nv12.buf.size(); ++k)
    if (k >= 35 || (k - 25) % 5 >= 4) {
      EXPECT_EQ(nv12.buf[k], kGuard) << k;
    }

  // I420 to UYVY: two output rows per chroma row. With an odd height the last row takes chroma
  // row h / 2 where the frame's chroma planes hold it (5 x 5: (25 / 4) bytes = 3 rows of 2), and
  // the row above where they do not (4 x 3: 3 bytes, one row and a half).
  struct Case {
    LONG w, h;
    std::vector<int> chromaRow;  // per output row
  };
  for (const Case& c : {Case{4, 4, {0, 0, 1, 1}}, Case{6, 5, {0, 0, 1, 1, 1}}, Case{5, 5, {0, 0, 1, 1, 2}},
                        Case{4, 3, {0, 0, 0}}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Frame src = MakeFrame("I420", c.w, c.h);
    src.Fill(42);
    Frame out = MakeFrame("UYVY", c.w, c.h);
    ASSERT_EQ(QkYUV_YUVToYUV(QK_FRAME_ARGS(out), QK_FRAME_ARGS(src)), S_OK);
    const tQKYUVPLANES& p = src.planes;
    for (int r = 0; r < c.h; ++r)
      for (int i = 0; i < c.w / 2; ++i) {
        const BYTE* o = out.bits() + r * out.planes.pitch0 + 4 * i;
        const int cr = c.chromaRow[size_t(r)];
        EXPECT_EQ(o[0], src.bits()[p.offset1 + cr * p.pitch1 + i]) << r;
        EXPECT_EQ(o[1], src.bits()[r * p.pitch0 + 2 * i]);
        EXPECT_EQ(o[2], src.bits()[p.offset2 + cr * p.pitch2 + i]) << r;
        EXPECT_EQ(o[3], src.bits()[r * p.pitch0 + 2 * i + 1]);
      }
  }
}

// Samples of a 10-bit 4:2:2 frame in 4 to 1019 (what ffmpeg's v210 encoder keeps unchanged).
struct Samples422 {
  int w, h;
  std::vector<uint16_t> y, cb, cr;  // cb and cr: w / 2 per row
  Samples422(int width, int height, uint32_t seed) : w(width), h(height) {
    std::mt19937 rng(seed);
    const auto draw = [&] { return uint16_t(4 + rng() % 1016); };
    y.resize(size_t(w) * h);
    cb.resize(size_t(w / 2) * h);
    cr.resize(cb.size());
    for (auto& s : y) s = draw();
    for (size_t i = 0; i < cb.size(); ++i) {
      cb[i] = draw();
      cr[i] = draw();
    }
  }
  // As a P210 frame: every sample in bits 15 to 6, the chroma interleaved.
  void ToP210(Frame& f) const {
    for (int r = 0; r < h; ++r) {
      BYTE* ly = f.bits() + r * f.planes.pitch0;
      BYTE* lc = f.bits() + f.planes.offset1 + r * f.planes.pitch1;
      for (int i = 0; i < w; ++i) {
        const uint16_t s = uint16_t(y[size_t(r) * w + i] << 6);
        std::memcpy(ly + 2 * i, &s, 2);
      }
      for (int i = 0; i < w / 2; ++i) {
        const uint16_t b = uint16_t(cb[size_t(r) * (w / 2) + i] << 6), c = uint16_t(cr[size_t(r) * (w / 2) + i] << 6);
        std::memcpy(lc + 4 * i, &b, 2);
        std::memcpy(lc + 4 * i + 2, &c, 2);
      }
    }
  }
};

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return pclose(p) == 0 ? std::string() : out.empty() ? "failed" : out;
}

bool HaveFfmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

class FfmpegDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
    std::string tmpl = (std::filesystem::temp_directory_path() / "qkyuvXXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::vector<BYTE> Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

class V210 : public FfmpegDir {};

TEST_F(V210, PackingAndUnpackingAgreeWithFfmpeg) {
  // 12: whole groups only; 16: a partial group of four pixels; 1280: 213 groups and two pixels.
  for (int w : {12, 16, 1280}) {
    SCOPED_TRACE(w);
    const int h = 3;
    const Samples422 s(w, h, uint32_t(w));
    {
      std::ofstream raw(Path("in.yuv"), std::ios::binary);
      for (const auto* plane : {&s.y, &s.cb, &s.cr})
        raw.write(reinterpret_cast<const char*>(plane->data()), std::streamsize(plane->size() * 2));
    }
    ASSERT_EQ(Shell("ffmpeg -v error -y -f rawvideo -pix_fmt yuv422p10le -s " + std::to_string(w) + "x" +
                    std::to_string(h) + " -i " + Path("in.yuv") + " -c:v v210 -f rawvideo " + Path("out.v210")),
              "");
    const std::vector<BYTE> ref = Read("out.v210");
    Frame v210 = MakeFrame("v210", w, h);
    ASSERT_EQ(ref.size(), v210.size);
    const int pitch = v210.planes.pitch0, groupBytes = (w + 5) / 6 * 16;

    // Packing into stale memory, from a tight and from a padded P210 frame (whose chroma plane
    // lies where its record says, not behind 2 x w x h bytes of luma).
    for (int pad : {0, 8}) {
      Frame p210 = MakeFrame("P210", w, h, pad);
      p210.Fill(7);
      s.ToP210(p210);
      Frame out = MakeFrame("v210", w, h);
      std::fill(out.buf.begin(), out.buf.end(), 0xFF);
      ASSERT_EQ(QkYUV_P210_To_v210(QK_FRAME_ARGS(out), QK_FRAME_ARGS(p210)), S_OK);
      EXPECT_TRUE(SameRows(out.bits(), pitch, ref.data(), pitch, groupBytes, h)) << "pad " << pad;
      // The rest of each row, past its groups, is not touched.
      for (int r = 0; r < h; ++r)
        for (int k = groupBytes; k < pitch; ++k) ASSERT_EQ(out.bits()[r * pitch + k], 0xFF);
    }

    // Unpacking ffmpeg's frame gives the samples back in bits 15 to 6.
    std::copy(ref.begin(), ref.end(), v210.buf.begin());
    Frame expect = MakeFrame("P210", w, h), got = MakeFrame("P210", w, h);
    s.ToP210(expect);
    ASSERT_EQ(QkYUV_v210_To_P210(QK_FRAME_ARGS(got), QK_FRAME_ARGS(v210)), S_OK);
    EXPECT_EQ(got.buf, expect.buf);

    // v210 to UYVY: the top eight bits of every sample.
    std::vector<BYTE> uyvy(size_t(2 * w) * h, 0);
    ASSERT_EQ(QkYUV_v210_TO_UYVY(uyvy.data(), v210.bits(), 2 * w, pitch, SIZE_T(w), SIZE_T(h)), S_OK);
    for (int r = 0; r < h; ++r)
      for (int i = 0; i < w / 2; ++i) {
        const BYTE* o = uyvy.data() + size_t(r) * 2 * w + 4 * i;
        const size_t c = size_t(r) * (w / 2) + i, y0 = size_t(r) * w + 2 * i;
        ASSERT_EQ(o[0], s.cb[c] >> 2);
        ASSERT_EQ(o[1], s.y[y0] >> 2);
        ASSERT_EQ(o[2], s.cr[c] >> 2);
        ASSERT_EQ(o[3], s.y[y0 + 1] >> 2);
      }
  }
}

TEST(V210Words, ExtremesAndStaleBits) {
  // One group of 1023 / 0 / 3 fields, with bits 30 and 31 set: unpacking ignores those bits,
  // packing writes them as zero.
  const uint32_t words[4] = {1023u | (0u << 10) | (3u << 20) | 0xC0000000u, 1023u | (1023u << 10) | (0u << 20),
                             3u | (1023u << 10) | (1023u << 20) | 0x40000000u, 0u | (512u << 10) | (1023u << 20)};
  Frame v210 = MakeFrame("v210", 6, 1);
  std::memcpy(v210.bits(), words, sizeof words);
  Frame p210 = MakeFrame("P210", 6, 1);
  ASSERT_EQ(QkYUV_v210_To_P210(QK_FRAME_ARGS(p210), QK_FRAME_ARGS(v210)), S_OK);
  const auto sample = [&](int off) { return uint32_t(p210.bits()[off]) | uint32_t(p210.bits()[off + 1]) << 8; };
  EXPECT_EQ(sample(0 * 2), 0u);                 // Y0
  EXPECT_EQ(sample(1 * 2), 65472u);             // Y1
  EXPECT_EQ(sample(p210.planes.offset1), 65472u);  // Cb0
  EXPECT_EQ(sample(p210.planes.offset1 + 2), 3u << 6);  // Cr0
  Frame again = MakeFrame("v210", 6, 1);
  std::fill(again.buf.begin(), again.buf.end(), 0xFF);
  ASSERT_EQ(QkYUV_P210_To_v210(QK_FRAME_ARGS(again), QK_FRAME_ARGS(p210)), S_OK);
  uint32_t packed[4];
  std::memcpy(packed, again.bits(), sizeof packed);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(packed[k], words[k] & 0x3FFFFFFFu) << k;

  BYTE uyvy[12];
  ASSERT_EQ(QkYUV_v210_TO_UYVY(uyvy, v210.bits(), 12, 16, 6, 1), S_OK);
  const BYTE expectUYVY[12] = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 128, 255};
  EXPECT_EQ(std::memcmp(uyvy, expectUYVY, 12), 0);
}

TEST(V210Words, ToUYVYChecksItsArguments) {
  std::vector<BYTE> src(5120 * 2, 0), dst(3840 * 2, 0);
  struct Case {
    SIZE_T width, height;
    INT_PTR dstPitch, srcPitch;
    HRESULT expect;
  };
  const Case cases[] = {
      {1920, 2, 3840, 5120, S_OK},        {1920, 2, 3839, 5120, E_INVALIDARG}, {1920, 2, 3840, 5119, E_INVALIDARG},
      {3, 1, 16, 16, E_INVALIDARG},       {0, 1, 16, 16, E_INVALIDARG},        {6, 0, 16, 16, E_INVALIDARG},
      {2, 1, 4, 8, S_OK},                 {2, 1, 4, 7, E_INVALIDARG},          {4, 1, 8, 12, S_OK},
      {4, 1, 8, 11, E_INVALIDARG},        {6, 1, 12, 0, E_INVALIDARG},         {6, 1, -12, 16, E_INVALIDARG},
      {SIZE_T(1) << 62, 1, INT_PTR(1) << 62, INT_PTR(1) << 62, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " pitches " << c.dstPitch << "/" << c.srcPitch);
    EXPECT_EQ(QkYUV_v210_TO_UYVY(dst.data(), src.data(), c.dstPitch, c.srcPitch, c.width, c.height), c.expect);
  }
  EXPECT_EQ(QkYUV_v210_TO_UYVY(nullptr, src.data(), 12, 16, 6, 1), E_POINTER);
  EXPECT_EQ(QkYUV_v210_TO_UYVY(dst.data(), nullptr, 12, 16, 6, 1), E_POINTER);
}

TEST(YUVRepack, TenBitFramesToI420) {
  // P010 against libyuv (to 10-bit planar, then to 8 bits by truncation), from a padded source.
  const int w = 16, h = 8;
  Frame p010 = MakeFrame("P010", w, h, 6);
  p010.Fill(50);
  std::memcpy(p010.bits(), "\xC0\xFF\x00\x01", 4);  // 0xFFC0 and 0x0100
  Frame out = MakeFrame("I420", w, h);
  ASSERT_EQ(QkYUV_P010_To_I420(&out.header, out.bits(), nullptr, QK_FRAME_ARGS(p010)), S_OK);
  EXPECT_EQ(out.bits()[0], 255);
  EXPECT_EQ(out.bits()[1], 1);
  std::vector<uint16_t> y10(size_t(w) * h), u10(size_t(w / 2) * (h / 2)), v10(u10.size());
  libyuv::P010ToI010(reinterpret_cast<const uint16_t*>(p010.bits()), p010.planes.pitch0 / 2,
                     reinterpret_cast<const uint16_t*>(p010.bits() + p010.planes.offset1), p010.planes.pitch1 / 2,
                     y10.data(), w, u10.data(), w / 2, v10.data(), w / 2, w, h);
  std::vector<BYTE> ly(size_t(w) * h), lu(u10.size()), lv(u10.size());
  libyuv::I010ToI420(y10.data(), w, u10.data(), w / 2, v10.data(), w / 2, ly.data(), w, lu.data(), w / 2, lv.data(),
                     w / 2, w, h);
  EXPECT_TRUE(SameRows(out.bits(), w, ly.data(), w, w, h));
  EXPECT_TRUE(SameRows(out.bits() + w * h, w / 2, lu.data(), w / 2, w / 2, h / 2));
  EXPECT_TRUE(SameRows(out.bits() + w * h + w * h / 4, w / 2, lv.data(), w / 2, w / 2, h / 2));
  EXPECT_TRUE(out.GuardIntact());

  // P210 keeps the even chroma rows, P410 also the even samples; the high byte of each.
  for (const char* fmt : {"P210", "P410"}) {
    SCOPED_TRACE(fmt);
    Frame src = MakeFrame(fmt, w, h);
    src.Fill(51);
    Frame dst = MakeFrame("I420", w, h);
    const HRESULT hr = std::string(fmt) == "P210" ? QkYUV_P210_To_I420(QK_FRAME_ARGS(dst), QK_FRAME_ARGS(src))
                                                  : QkYUV_P410_To_I420(QK_FRAME_ARGS(dst), QK_FRAME_ARGS(src));
    ASSERT_EQ(hr, S_OK);
    const tQKYUVPLANES& p = src.planes;
    const BYTE* b = src.bits();
    for (int r = 0; r < h; ++r)
      for (int i = 0; i < w; ++i) ASSERT_EQ(dst.bits()[r * w + i], b[r * p.pitch0 + 2 * i + 1]);
    for (int r = 0; r < h / 2; ++r)
      for (int i = 0; i < w / 2; ++i) {
        const bool p410 = std::string(fmt) == "P410";
        const int uAt = p.offset1 + 2 * r * p.pitch1 + 4 * i + 1;  // Cb of pair i, or U sample 2i
        const int vAt = p410 ? p.offset2 + 2 * r * p.pitch2 + 4 * i + 1 : p.offset1 + 2 * r * p.pitch1 + 4 * i + 3;
        ASSERT_EQ(dst.bits()[w * h + r * (w / 2) + i], b[uAt]) << r << "," << i;
        ASSERT_EQ(dst.bits()[w * h + w * h / 4 + r * (w / 2) + i], b[vAt]) << r << "," << i;
      }
  }

  // A destination larger than the source: only what the source holds is written.
  Frame small = MakeFrame("P010", 8, 4);
  small.Fill(52);
  Frame big = MakeFrame("I420", w, h);
  ASSERT_EQ(QkYUV_P010_To_I420(QK_FRAME_ARGS(big), QK_FRAME_ARGS(small)), S_OK);
  for (int r = 0; r < h; ++r)
    for (int i = 0; i < w; ++i)
      EXPECT_EQ(big.bits()[r * w + i], r < 4 && i < 8 ? small.bits()[r * small.planes.pitch0 + 2 * i + 1] : kGuard)
          << r << "," << i;
  EXPECT_TRUE(big.GuardIntact());
  // A destination header of height 0 or below writes nothing.
  Frame none = MakeFrame("I420", w, h);
  none.header.biHeight = -h;
  ASSERT_EQ(QkYUV_P010_To_I420(QK_FRAME_ARGS(none), QK_FRAME_ARGS(p010)), S_OK);
  EXPECT_EQ(std::count(none.buf.begin(), none.buf.end(), kGuard), ptrdiff_t(none.buf.size()));
}

#ifdef QK_TEST_OPENMP
TEST(YUVRepack, ResultsDoNotDependOnTheThreadCount) {
  // Row counts that split unevenly over the teams; a partial v210 group at every row's end.
  const int w = 1282, h = 45;
  Frame p210 = MakeFrame("P210", w, h), yv16 = MakeFrame("YV16", w, h);
  p210.Fill(60);
  yv16.Fill(61);
  std::vector<std::vector<BYTE>> first;
  const int before = omp_get_max_threads();
  for (int threads : {1, 2, 3, 7}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    Frame v210 = MakeFrame("v210", w, h), back = MakeFrame("P210", w, h), yuyv = MakeFrame("YUYV", w - 2, h - 3);
    ASSERT_EQ(QkYUV_P210_To_v210(QK_FRAME_ARGS(v210), QK_FRAME_ARGS(p210)), S_OK);
    ASSERT_EQ(QkYUV_v210_To_P210(QK_FRAME_ARGS(back), QK_FRAME_ARGS(v210)), S_OK);
    ASSERT_EQ(QkYUV_YV16_To_YUYV_SubRect(QK_FRAME_ARGS(yuyv), QK_FRAME_ARGS(yv16), 2, 3, w - 2, h - 3), S_OK);
    const std::vector<std::vector<BYTE>> now = {v210.buf, back.buf, yuyv.buf};
    if (first.empty()) {
      first = now;
    } else {
      EXPECT_TRUE(now == first);
    }
  }
  omp_set_num_threads(before);
}
#endif

class YUVLayoutFfmpeg : public FfmpegDir {};

TEST_F(YUVLayoutFfmpeg, FrameSizesMatchFfmpegRawFrames) {
  struct Format {
    const char* fourcc;
    const char* ffmpeg;  // pixel format; v210 is a codec of yuv422p10le
  };
  const Format formats[] = {{"UYVY", "uyvy422"}, {"YUYV", "yuyv422"}, {"I420", "yuv420p"}, {"YV16", "yuv422p"},
                            {"NV12", "nv12"},    {"P010", "p010le"},  {"P210", "p210le"},  {"P410", "p410le"},
                            {"v210", "v210"}};
  // One ffmpeg run per size writes every format.
  for (const char* size : {"1920x1080", "1280x720"}) {
    std::string cmd = std::string("ffmpeg -v error -y -f lavfi -i color=black:s=") + size;
    for (const Format& f : formats) {
      const bool v210 = std::string(f.ffmpeg) == "v210";
      cmd += " -frames:v 1 " + (v210 ? std::string("-pix_fmt yuv422p10le -c:v v210") : std::string("-pix_fmt ") + f.ffmpeg) +
             " -f rawvideo " + Path(std::string(f.fourcc) + ".raw");
    }
    ASSERT_EQ(Shell(cmd), "");
    for (const Format& f : formats) {
      SCOPED_TRACE(testing::Message() << f.fourcc << " " << size);
      BITMAPINFOHEADER hdr{};
      hdr.biCompression = Fourcc(f.fourcc);
      std::sscanf(size, "%dx%d", &hdr.biWidth, &hdr.biHeight);
      EXPECT_EQ(size_t(QkYUVImageBytesAndOffsets(&hdr, nullptr)),
                std::filesystem::file_size(Path(std::string(f.fourcc) + ".raw")));
    }
  }
}

}  // namespace
