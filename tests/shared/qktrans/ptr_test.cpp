// Surface access pointers: positions, the conversions between the sample kinds and the surface
// formats, the operations' particular results, and CopyRect against pixman's PIXMAN_OP_SRC.
#include <pixman.h>

#include <cmath>
#include <limits>

#include "uniform_real.h"
#include "dxt_fixture.h"

using namespace dxttest;

namespace {

float* FloatPixel(BITMAPINFOHEADER* h, LONG x, LONG y) {
  return reinterpret_cast<float*>(PicRow(h, y)) + 4 * x;
}

// Row 0 is the top picture row, the last row in memory; the lock origin shifts everything.
TEST(DxtPointer, PositionsAndNativeType) {
  SurfaceOver so(28, 5, 4);
  BITMAPINFOHEADER* h = so.dib.get();
  Ref<IDXARGBReadPtr> p;
  p.p = so.Lock<IDXARGBReadPtr>();
  const BYTE* last = QkDibPackedBits(h) + 3 * 20;
  EXPECT_EQ(reinterpret_cast<BYTE*>(p->Unpack(nullptr, 3, TRUE)), last);  // null: the address, no move
  p->MoveToRow(0);
  DXNATIVETYPEINFO info = {};
  EXPECT_EQ(DWORD(p->GetNativeType(&info)), 0x60001u);
  EXPECT_EQ(info.pFirstByte, last);
  EXPECT_EQ(info.pCurrentData, last);
  EXPECT_EQ(info.lPitch, -20);
  p->MoveToXY(2, 3);
  EXPECT_EQ(reinterpret_cast<BYTE*>(p->Unpack(nullptr, 0, 0)), QkDibPackedBits(h) + 8);
  DXSAMPLE s[2];
  p->Unpack(s, 2, 2);  // only a move flag of exactly 1 moves
  EXPECT_EQ(reinterpret_cast<BYTE*>(p->Unpack(nullptr, 0, 0)), QkDibPackedBits(h) + 8);
  p->Unpack(s, 2, 1);
  EXPECT_EQ(reinterpret_cast<BYTE*>(p->Unpack(nullptr, 0, 0)), QkDibPackedBits(h) + 16);
  p->Move(-3);
  EXPECT_EQ(reinterpret_cast<BYTE*>(p->Unpack(nullptr, 0, 0)), QkDibPackedBits(h) + 4);

  // The 8-bit run table: one translucent run of 1 a pixel, and the move to the row.
  const DXRUNINFO* runs = nullptr;
  ASSERT_EQ(p->MoveAndGetRunInfo(1, &runs), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reinterpret_cast<const DWORD*>(runs)[i], 6u);
  EXPECT_EQ(reinterpret_cast<BYTE*>(p->Unpack(nullptr, 0, 0)), QkDibPackedBits(h) + 2 * 20);
  EXPECT_EQ(p->MoveAndGetRunInfo(3, nullptr), 0u);
  EXPECT_EQ(reinterpret_cast<BYTE*>(p->Unpack(nullptr, 0, 0)), QkDibPackedBits(h));

  // The float pointer: one run of unknown kind and a move by one pixel; none without an out.
  Ref<IQKARGBFLOATReadPtr> fp;
  fp.p = so.Lock<IQKARGBFLOATReadPtr>();
  EXPECT_EQ(fp->MoveAndGetRunInfo(2, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(reinterpret_cast<BYTE*>(fp->Unpack(nullptr, 0, 0)), last);
  ASSERT_EQ(fp->MoveAndGetRunInfo(2, &runs), 0u);
  EXPECT_EQ(*reinterpret_cast<const DWORD*>(runs), 7u);
  EXPECT_EQ(reinterpret_cast<BYTE*>(fp->Unpack(nullptr, 0, 0)), last + 4);

  // A lock origin at (1, 2): row 0 column 0 is that pixel.
  const DXBNDS lock = {DXBT_DISCRETE, {{{1, 5}, {2, 4}, {0, 1}, {0, 1}}}};
  Ref<IDXARGBReadWritePtr> at;
  at.p = so.Lock<IDXARGBReadWritePtr>(&lock);
  EXPECT_EQ(reinterpret_cast<BYTE*>(at->Unpack(nullptr, 0, 0)), PicRow(h, 2) + 4);
  at->MoveToXY(1, 1);
  EXPECT_EQ(reinterpret_cast<BYTE*>(at->Unpack(nullptr, 0, 0)), PicRow(h, 3) + 8);

  // Surface and interfaces: any identifier gives the pointer; GetSurface asks the surface.
  Ref<IUnknown> self;
  EXPECT_EQ(at->QueryInterface(IID_IDXSurface, self.out()), S_OK);
  EXPECT_EQ(static_cast<void*>(self.p), static_cast<void*>(at.p));
  Ref<IDXSurface> surf;
  EXPECT_EQ(at->GetSurface(IID_IDXSurface, surf.out()), S_OK);
  EXPECT_EQ(surf.p, so.surface.p);
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(at->GetSurface(IID_IUnknown, &none), E_NOINTERFACE);
}

// Each pointer kind on each surface format: what Unpack and PackAndMove do with the values.
TEST(DxtPointer, ConversionsBetweenSamplesAndSurfaces) {
  struct Case {
    float surfaceValue;  // on a float surface
    BYTE unpacked8;      // through an 8-bit pointer (truncated, low byte)
    BYTE unpackRect8;    // through the 8-bit UnpackRect (clamped)
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {0.0f, 0, 0},     {1.0f, 255, 255},       {0.5f, 127, 127},  {1.5f, 126, 255},  {2.0f, 254, 255},
      {-0.5f, 129, 0},  {-1.0f, 1, 0},          {0.999f, 254, 254}, {1e10f, 0, 255},   {nan, 0, 0},
      {-1e10f, 0, 0},   {1.0f / 255.0f, 1, 1},
  };
  const int n = int(std::size(cases));
  SurfaceOver fs(32, n, 1);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < 4; ++c) FloatPixel(fs.dib.get(), i, 0)[c] = cases[i].surfaceValue;

  Ref<IDXARGBReadPtr> p8;
  p8.p = fs.Lock<IDXARGBReadPtr>();
  std::vector<DXSAMPLE> s8(n), r8(n);
  p8->Unpack(s8.data(), ULONG(n), FALSE);
  DXPACKEDRECTDESC desc = {r8.data(), FALSE, {0, 0, n, 1}, 0};
  p8->UnpackRect(&desc);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(s8[i].Blue, cases[i].unpacked8) << cases[i].surfaceValue;
    EXPECT_EQ(s8[i].Alpha, cases[i].unpacked8) << cases[i].surfaceValue;
    EXPECT_EQ(r8[i].Red, cases[i].unpackRect8) << cases[i].surfaceValue;
  }

  // Every byte into an 8-bit surface and out through the float pointer is byte * (1/255f); the
  // float read/write pointer writes it back to the same byte.
  SurfaceOver bs(28, 64, 1);
  Ref<IDXARGBReadWritePtr> w8;
  w8.p = bs.Lock<IDXARGBReadWritePtr>();
  std::vector<DXSAMPLE> all(64);
  for (int i = 0; i < 64; ++i) all[i] = DXSAMPLE{{BYTE(4 * i), BYTE(4 * i + 1), BYTE(4 * i + 2), BYTE(4 * i + 3)}};
  w8->PackAndMove(all.data(), 64);
  EXPECT_EQ(memcmp(QkDibPackedBits(bs.dib.get()), all.data(), 256), 0);
  Ref<IQKARGBFLOATReadWritePtr> wf;
  wf.p = bs.Lock<IQKARGBFLOATReadWritePtr>();
  std::vector<QKFLOATSAMPLE> f(64);
  wf->UnpackPremult(f.data(), 64, TRUE);
  for (int b = 0; b < 256; ++b) ASSERT_EQ((&f[0].Blue)[b], float(b) * (1.0f / 255.0f)) << b;
  memset(QkDibPackedBits(bs.dib.get()), 0, 256);
  wf->MoveToRow(0);
  wf->PackAndMove(f.data(), 64);
  EXPECT_EQ(memcmp(QkDibPackedBits(bs.dib.get()), all.data(), 256), 0);

  // Into a float surface: the 8-bit pointer converts bytes, the float pointer copies floats.
  SurfaceOver fs2(32, 2, 1);
  Ref<IDXARGBReadWritePtr> w8f;
  w8f.p = fs2.Lock<IDXARGBReadWritePtr>();
  const DXSAMPLE two[2] = {{{0, 51, 255, 128}}, {{1, 2, 3, 4}}};
  w8f->PackPremultAndMove(reinterpret_cast<const DXPMSAMPLE*>(two), 2);
  EXPECT_EQ(FloatPixel(fs2.dib.get(), 0, 0)[1], 51.0f * (1.0f / 255.0f));
  EXPECT_EQ(FloatPixel(fs2.dib.get(), 1, 0)[3], 4.0f * (1.0f / 255.0f));
  Ref<IQKARGBFLOATReadWritePtr> wff;
  wff.p = fs2.Lock<IQKARGBFLOATReadWritePtr>();
  const QKFLOATSAMPLE odd = {1.5f, -2.0f, 0.25f, 7.0f};
  wff->MoveToXY(1, 0);
  wff->PackAndMove(&odd, 1);
  EXPECT_EQ(memcmp(FloatPixel(fs2.dib.get(), 1, 0), &odd, 16), 0);
  // ... and the float pointer wraps into an 8-bit surface.
  Ref<IQKARGBFLOATReadWritePtr> wfb;
  wfb.p = bs.Lock<IQKARGBFLOATReadWritePtr>();
  wfb->PackAndMove(&odd, 1);
  const BYTE* px = QkDibPackedBits(bs.dib.get());
  EXPECT_EQ(px[0], 126);  // 382
  EXPECT_EQ(px[1], 2);    // -510
  EXPECT_EQ(px[2], 63);
  EXPECT_EQ(px[3], 249);  // 1785
}

// The vector conversions give the plain forms' bits, including the wrapping edge values.
TEST(DxtPointer, VectorConversionsMatchThePlainForms) {
  std::vector<float> in = {0.0f, -0.0f, 1.0f, 1.5f, -1.5f, 0.999999f, 1.00001f, 8421504.0f, 8421505.0f,
                           2147483520.0f / 255.0f, 2147483648.0f / 255.0f, -2147483648.0f / 255.0f,
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()};
  std::mt19937 gen(99);
  qktest::UniformReal<float> wide(-4.0f, 4.0f);
  while (in.size() < 1003) in.push_back(wide(gen));
  std::vector<BYTE> a(in.size()), b(in.size());
  qk::DxtFloatsToBytesPlain(a.data(), in.data(), in.size());
  qk::DxtFloatsToBytes(b.data(), in.data(), in.size());
  EXPECT_EQ(a, b);

  std::vector<BYTE> bytes(1003);
  FillRandom(bytes.data(), bytes.size(), gen);
  std::vector<float> fa(bytes.size()), fb(bytes.size());
  qk::DxtBytesToFloatsPlain(fa.data(), bytes.data(), bytes.size());
  qk::DxtBytesToFloats(fb.data(), bytes.data(), bytes.size());
  EXPECT_EQ(memcmp(fa.data(), fb.data(), fa.size() * sizeof(float)), 0);
}

TEST(DxtPointer, WriteOperations) {
  SurfaceOver so(28, 4, 2);
  BITMAPINFOHEADER* h = so.dib.get();
  Ref<IDXARGBReadWritePtr> p;
  p.p = so.Lock<IDXARGBReadWritePtr>();
  BYTE* top = PicRow(h, 0);

  // Over: d + (s - d) * a / 256 on colour, alpha kept: 255 over 0 leaves 254.
  const BYTE start[16] = {0, 100, 200, 9, 50, 50, 50, 50, 200, 10, 0, 33, 7, 7, 7, 7};
  memcpy(top, start, 16);
  const DXPMSAMPLE over[3] = {{{255, 255, 255, 255}}, {{0, 200, 10, 128}}, {{100, 100, 100, 0}}};
  p->OverArrayAndMove(nullptr, over, 3);
  // 0 + 255 * 255 / 256 = 254; 50 + (0 - 50) * 128 / 256 = 25; alpha 0 changes nothing.
  const BYTE exact[12] = {254, 254, 254, 9, 25, 125, 30, 50, 200, 10, 0, 33};
  EXPECT_EQ(memcmp(top, exact, 12), 0);
  EXPECT_EQ(reinterpret_cast<BYTE*>(p->Unpack(nullptr, 0, 0)), top + 12);  // moved by 3
  p->OverArrayAndMove(nullptr, nullptr, 3);                                  // null: no move
  EXPECT_EQ(reinterpret_cast<BYTE*>(p->Unpack(nullptr, 0, 0)), top + 12);

  // FillAndMove neither fills nor moves; FillRect fills in picture coordinates.
  p->MoveToRow(1);
  const std::vector<BYTE> row1(PicRow(h, 1), PicRow(h, 1) + 16);
  p->FillAndMove(nullptr, DXPMSAMPLE{{1, 2, 3, 4}}, 4, FALSE);
  EXPECT_EQ(std::vector<BYTE>(PicRow(h, 1), PicRow(h, 1) + 16), row1);
  EXPECT_EQ(reinterpret_cast<BYTE*>(p->Unpack(nullptr, 0, 0)), PicRow(h, 1));
  const RECT r = {1, 1, 3, 2};
  p->FillRect(&r, DXPMSAMPLE{{10, 20, 30, 255}}, FALSE);
  EXPECT_EQ(PicRow(h, 1)[4], 10);
  EXPECT_EQ(PicRow(h, 1)[9], 20);
  EXPECT_EQ(PicRow(h, 1)[10], 30);
  EXPECT_EQ(PicRow(h, 1)[0], row1[0]);
  EXPECT_EQ(PicRow(h, 1)[12], row1[12]);

  // PackRect: rows of the rectangle from the samples, the input skipping the row padding.
  const DXSAMPLE src[6] = {{{1, 1, 1, 1}}, {{2, 2, 2, 2}}, {{99, 99, 99, 99}},
                           {{3, 3, 3, 3}}, {{4, 4, 4, 4}}, {{99, 99, 99, 99}}};
  DXPACKEDRECTDESC d = {const_cast<DXSAMPLE*>(src), FALSE, {2, 0, 4, 2}, 1};
  p->PackRect(&d);
  EXPECT_EQ(PicRow(h, 0)[8], 1);
  EXPECT_EQ(PicRow(h, 0)[12], 2);
  EXPECT_EQ(PicRow(h, 1)[8], 3);
  EXPECT_EQ(PicRow(h, 1)[12], 4);

  // CopyAndMoveBoth: the source unpacks into this surface and both move; into a float surface
  // one sample at a time, converted.
  SurfaceOver other(28, 4, 1);
  for (int i = 0; i < 16; ++i) QkDibPackedBits(other.dib.get())[i] = BYTE(i * 10);
  Ref<IDXARGBReadPtr> from;
  from.p = other.Lock<IDXARGBReadPtr>();
  p->MoveToXY(1, 1);
  p->CopyAndMoveBoth(nullptr, from.p, 2, FALSE);
  EXPECT_EQ(memcmp(PicRow(h, 1) + 4, QkDibPackedBits(other.dib.get()), 8), 0);
  EXPECT_EQ(reinterpret_cast<BYTE*>(p->Unpack(nullptr, 0, 0)), PicRow(h, 1) + 12);
  EXPECT_EQ(reinterpret_cast<BYTE*>(from->Unpack(nullptr, 0, 0)), QkDibPackedBits(other.dib.get()) + 8);
  SurfaceOver fl(32, 3, 1);
  Ref<IDXARGBReadWritePtr> pf;
  pf.p = fl.Lock<IDXARGBReadWritePtr>();
  pf->CopyAndMoveBoth(nullptr, from.p, 2, FALSE);
  EXPECT_EQ(FloatPixel(fl.dib.get(), 0, 0)[0], 80.0f * (1.0f / 255.0f));
  EXPECT_EQ(FloatPixel(fl.dib.get(), 1, 0)[3], 150.0f * (1.0f / 255.0f));
  EXPECT_EQ(FloatPixel(fl.dib.get(), 2, 0)[0], 0.0f);

  // The float read/write pointer: FillRect with its floats; the rest does nothing.
  Ref<IQKARGBFLOATReadWritePtr> ff;
  ff.p = fl.Lock<IQKARGBFLOATReadWritePtr>();
  const RECT one = {2, 0, 3, 1};
  ff->FillRect(&one, QKFLOATSAMPLE{0.25f, 0.5f, 0.75f, 1.0f}, FALSE);
  EXPECT_EQ(FloatPixel(fl.dib.get(), 2, 0)[0], 0.25f);
  EXPECT_EQ(FloatPixel(fl.dib.get(), 2, 0)[2], 0.75f);
  const std::vector<float> before(FloatPixel(fl.dib.get(), 0, 0), FloatPixel(fl.dib.get(), 0, 0) + 12);
  const QKFLOATSAMPLE q[3] = {};
  ff->OverArrayAndMove(nullptr, q, 3);
  ff->FillAndMove(nullptr, q[0], 3, FALSE);
  DXPACKEDRECTDESC fd = {reinterpret_cast<DXBASESAMPLE*>(const_cast<QKFLOATSAMPLE*>(q)), FALSE, {0, 0, 3, 1}, 0};
  ff->PackRect(&fd);
  EXPECT_EQ(std::vector<float>(FloatPixel(fl.dib.get(), 0, 0), FloatPixel(fl.dib.get(), 0, 0) + 12), before);
  EXPECT_EQ(reinterpret_cast<BYTE*>(ff->Unpack(nullptr, 0, 0)), reinterpret_cast<BYTE*>(FloatPixel(fl.dib.get(), 0, 0)));

  // The float UnpackRect starts at the current pixel and packs tightly.
  ff->Move(1);
  QKFLOATSAMPLE got[2] = {};
  DXPACKEDRECTDESC gd = {reinterpret_cast<DXBASESAMPLE*>(got), FALSE, {0, 0, 2, 1}, 5};
  ff->UnpackRect(&gd);
  EXPECT_EQ(memcmp(got, FloatPixel(fl.dib.get(), 1, 0), 32), 0);
}

// CopyRect of the 8-bit read/write pointer equals pixman's SRC composite of the same source
// rectangle to the same place (destination kept inside its bitmap).
TEST(DxtPointer, CopyRectMatchesPixmanSrc) {
  constexpr LONG kSw = 23, kSh = 17, kDw = 19, kDh = 14;
  struct Case {
    bool destRect;
    RECT dest;
    bool origin;
    POINT src;
  };
  const Case cases[] = {
      {true, {2, 3, 12, 9}, true, {4, 5}},       // inside both
      {false, {}, true, {6, 2}},                 // whole destination, limited by the source
      {true, {5, 1, 19, 14}, false, {}},         // source from its bounds' corner
      {true, {14, 10, 30, 25}, true, {0, 0}},    // destination runs past the bitmap: clipped
      {true, {-3, -2, 6, 5}, true, {1, 1}},      // ... and before it: the source moves along
      {true, {4, 4, 4, 9}, true, {0, 0}},        // empty
      {true, {0, 0, 5, 5}, true, {kSw, 0}},      // nothing left of the source
  };
  std::mt19937 gen(2024);
  for (const Case& c : cases) {
    SurfaceOver src(28, kSw, kSh), dst(28, kDw, kDh);
    // Pictures kept top-down for pixman, written into the bottom-up bitmaps row by row.
    std::vector<uint32_t> sp(kSw * kSh), dp(kDw * kDh);
    FillRandom(reinterpret_cast<BYTE*>(sp.data()), sp.size() * 4, gen);
    FillRandom(reinterpret_cast<BYTE*>(dp.data()), dp.size() * 4, gen);
    for (LONG y = 0; y < kSh; ++y) memcpy(PicRow(src.dib.get(), y), &sp[y * kSw], kSw * 4);
    for (LONG y = 0; y < kDh; ++y) memcpy(PicRow(dst.dib.get(), y), &dp[y * kDw], kDw * 4);

    Ref<IDXARGBReadPtr> from;
    from.p = src.Lock<IDXARGBReadPtr>();
    Ref<IDXARGBReadWritePtr> to;
    to.p = dst.Lock<IDXARGBReadWritePtr>();
    to->CopyRect(nullptr, c.destRect ? &c.dest : nullptr, from.p, c.origin ? &c.src : nullptr, FALSE);

    const RECT dr = c.destRect ? c.dest : RECT{0, 0, kDw, kDh};
    const POINT so = c.origin ? c.src : POINT{0, 0};
    const LONG w = std::min(kSw - so.x, dr.right - dr.left), hgt = std::min(kSh - so.y, dr.bottom - dr.top);
    pixman_image_t* ps = pixman_image_create_bits(PIXMAN_a8r8g8b8, kSw, kSh, sp.data(), kSw * 4);
    pixman_image_t* pd = pixman_image_create_bits(PIXMAN_a8r8g8b8, kDw, kDh, dp.data(), kDw * 4);
    if (w > 0 && hgt > 0)
      pixman_image_composite32(PIXMAN_OP_SRC, ps, nullptr, pd, so.x, so.y, 0, 0, dr.left, dr.top, w, hgt);
    pixman_image_unref(ps);
    pixman_image_unref(pd);
    for (LONG y = 0; y < kDh; ++y)
      ASSERT_EQ(memcmp(PicRow(dst.dib.get(), y), &dp[y * kDw], kDw * 4), 0)
          << "row " << y << " dest " << dr.left << "," << dr.top << " origin " << so.x << "," << so.y;
  }

  // Only onto an 8-bit surface; a float destination is left alone.
  SurfaceOver src(28, 4, 4), fl(32, 4, 4);
  FillRandom(QkDibPackedBits(src.dib.get()), 64, gen);
  const std::vector<BYTE> before(QkDibPackedBits(fl.dib.get()), QkDibPackedBits(fl.dib.get()) + 256);
  Ref<IDXARGBReadPtr> from;
  from.p = src.Lock<IDXARGBReadPtr>();
  Ref<IDXARGBReadWritePtr> to;
  to.p = fl.Lock<IDXARGBReadWritePtr>();
  to->CopyRect(nullptr, nullptr, from.p, nullptr, FALSE);
  EXPECT_EQ(std::vector<BYTE>(QkDibPackedBits(fl.dib.get()), QkDibPackedBits(fl.dib.get()) + 256), before);
}

}  // namespace
