// Copy and set: rectangle clipping and the parameter blocks, the copy's choice of path, every type
// pair through every path, the conversion engine's fast bodies against a numpy model of their
// rules (convert_reference.py), softened edges and sub-pixel coverage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "uniform_real.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibcopy.h"
#include "image/core/bitmap/qkdibrows.h"
#include "image/core/exchange/qkxchg.h"

namespace {

// Drives QkDibCopy, QkDibSet and the parameter-block functions, and compares pixels with values
// worked out from their fixed-point rules. Bitmaps come from CpAlloc, are filled by hand or by
// CpFillRandom, and are read back through CpBits or, for 32-bit types, CpAt. Two pieces of global
// state link the tests: the scaler table, which CpWithScalers sets and clears, and the vector
// level, which the conversion tests put back to 2. Rectangles are in pixels, but in 1/16384 pixel
// for copies with flag 0x1000000.
struct CpFree {
  void operator()(BITMAPINFOHEADER* p) const { QkDibFree(p, 0); }
};
using CpDib = std::unique_ptr<BITMAPINFOHEADER, CpFree>;

CpDib CpAlloc(int type, LONG w, LONG h) {
  RGBQUAD pal[256];
  // The factors are odd, so each channel runs through all 256 byte values without repeating and no
  // two entries are alike.
  for (int i = 0; i < 256; ++i) pal[i] = {BYTE(i * 37), BYTE(i * 91), BYTE(i * 13), 0};
  // Types 16, 23 and 24 get a full palette of 2, 16 and 256 entries; the others pass a null
  // palette with count 0.
  const int count = (type == 16 || type == 23 || type == 24) ? (type == 16 ? 2 : type == 23 ? 16 : 256) : 0;
  BITMAPINFOHEADER* p = nullptr;
  EXPECT_EQ(QkDibAlloc(&p, type, w, h, count ? pal : nullptr, count, 1, 0), S_OK) << type;
  return CpDib(p);
}
BYTE* CpBits(BITMAPINFOHEADER* h) { return QkDibPackedBits(h); }
// Pixel bytes only, row padding included; header and palette are not counted.
size_t CpBytes(BITMAPINFOHEADER* h) { return size_t(qk::DibStride(h->biBitCount, h->biWidth) * qk::DibRows(h)); }
// Pixel (x, y) of a 32-bit bitmap, y from the top.
BYTE* CpAt(BITMAPINFOHEADER* h, int x, int y) { return qk::DibRow(h, CpBits(h), 0, y) + 4 * x; }

void CpFillRandom(BITMAPINFOHEADER* h, unsigned seed) {
  std::mt19937 rng(seed);
  BYTE* b = CpBits(h);
  const size_t n = CpBytes(h);
  // Float types get numbers slightly outside 0 to 1, so that clamping is exercised. Random bytes
  // would also produce NaN and huge values.
  if (QkGetPixelType(h) == 32 || QkGetPixelType(h) == 22) {
    qktest::UniformReal<float> u(-0.1f, 1.1f);
    for (size_t i = 0; i + 4 <= n; i += 4) {
      const float v = u(rng);
      std::memcpy(b + i, &v, 4);
    }
  } else {
    for (size_t i = 0; i < n; ++i) b[i] = BYTE(rng());
  }
}

// ---- Rectangles and parameter blocks ------------------------------------------------------------

TEST(DibPrepare, RectangleCases) {
  struct Case {
    LONG sw, sh, dw, dh;
    // When false, a null rectangle is passed and the one in the table is ignored.
    bool hasSrc, hasDst;
    RECT src, dst, wantSrc, wantDst, wantInset;
  };
  // In the first case 100 source columns cover 200 destination columns, so the 10 columns cut from
  // the source take 20 from the destination, and the inset records the cut in source pixels. With
  // no source rectangle the source stays whole even though half the destination falls outside. A
  // source wholly outside empties both rectangles, while a reversed one passes through unchanged.
  const Case cases[] = {
      {100, 100, 200, 100, true, true, {-10, 0, 90, 100}, {0, 0, 200, 100}, {0, 0, 90, 100}, {20, 0, 200, 100}, {10, 0, 0, 0}},
      {100, 100, 200, 100, true, true, {-50, 0, 150, 100}, {0, 0, 200, 100}, {0, 0, 100, 100}, {50, 0, 150, 100}, {50, 0, 50, 0}},
      {100, 100, 100, 100, false, true, {}, {-100, 0, 100, 100}, {0, 0, 100, 100}, {0, 0, 100, 100}, {0, 0, 0, 0}},
      {100, 100, 100, 100, true, true, {200, 0, 300, 10}, {0, 0, 100, 10}, {0, 0, 0, 0}, {0, 0, 0, 0}, {200, 0, 300, 10}},
      {100, 100, 100, 100, true, true, {50, 0, 20, 100}, {0, 0, 30, 100}, {50, 0, 20, 100}, {0, 0, 30, 100}, {0, 0, 0, 0}},
      {100, 50, 200, 100, false, false, {}, {}, {0, 0, 100, 50}, {0, 0, 200, 100}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto src = CpAlloc(28, c.sw, c.sh), dst = CpAlloc(28, c.dw, c.dh);
    RECT s, d, inset;
    QkDibPrepareRects(dst.get(), &d, c.hasDst ? &c.dst : nullptr, src.get(), &s, c.hasSrc ? &c.src : nullptr, &inset);
    EXPECT_TRUE(EqualRect(&s, &c.wantSrc)) << s.left << "," << s.top << "," << s.right << "," << s.bottom;
    EXPECT_TRUE(EqualRect(&d, &c.wantDst)) << d.left << "," << d.top << "," << d.right << "," << d.bottom;
    // The inset is compared only where a source rectangle was given and some width of it is left.
    if (c.hasSrc && c.wantSrc.right > c.wantSrc.left) {
      EXPECT_TRUE(EqualRect(&inset, &c.wantInset));
    }
  }
}

TEST(DibPrepare, GenericBlockCases) {
  tQKDIBGENERICPARAMS p;
  auto s = CpAlloc(28, 100, 50), d = CpAlloc(28, 200, 100);
  ASSERT_EQ(DibPrepareGenericParam(&p, d.get(), 0, nullptr, nullptr, 0, s.get(), 0, nullptr, nullptr, 0, 0x23), 1);
  EXPECT_EQ(p.scaled, 1);
  // Steps are in 1/16384 of a source pixel and run from the first pixel to the last: 99 * 16384 /
  // 199 = 8150 and 49 * 16384 / 99 = 8109, both rounded down.
  EXPECT_EQ(p.xStep, 8150);
  EXPECT_EQ(p.yStep, 8109);
  EXPECT_EQ(p.flags, 0x23u);
  EXPECT_EQ(p.srcStride, 400);
  // The walk begins at the bottom row, which comes first in memory in a bottom-up bitmap.
  EXPECT_EQ(p.srcFirst, CpBits(s.get()));
  ASSERT_EQ(DibPrepareGenericParam(&p, s.get(), 0, nullptr, nullptr, 0, s.get(), 0, nullptr, nullptr, 0, 0), 1);
  EXPECT_EQ(p.scaled, 0);
  EXPECT_EQ(p.xStep, 16384);
  auto wide = CpAlloc(28, 10, 1), narrow = CpAlloc(28, 1, 1);
  ASSERT_EQ(DibPrepareGenericParam(&p, narrow.get(), 0, nullptr, nullptr, 0, wide.get(), 0, nullptr, nullptr, 0, 0), 1);
  // A single destination pixel has no interval to divide by; the step then spans the whole source,
  // 9 columns.
  EXPECT_EQ(p.xStep, 9 * 16384);

  // A 1-bit source rectangle at x = 13: byte 1 of the row, bit 5; the rectangle's bottom row.
  auto bits = CpAlloc(16, 40, 4);
  const RECT r = {13, 1, 20, 3}, dr = {0, 0, 7, 2};
  ASSERT_EQ(DibPrepareGenericParam(&p, d.get(), 0, nullptr, &dr, 0, bits.get(), 0, nullptr, &r, 0, 0), 1);
  // The rectangle's last row is y = 2 of 4, which is row 1 counted from the bottom. A row of 40
  // bits takes 8 bytes, and 13 = 1 * 8 + 5 gives the extra byte and the bit offset.
  EXPECT_EQ(p.srcFirst, CpBits(bits.get()) + 1 * 8 + 1);
  EXPECT_EQ(p.srcBitOffset, 5);
  EXPECT_NE(p.srcPalette, nullptr);

  // Nothing to do, or not supported: 0 with the block cleared.
  const RECT outside = {300, 0, 310, 10};
  EXPECT_EQ(DibPrepareGenericParam(&p, d.get(), 0, nullptr, &outside, 0, s.get(), 0, nullptr, nullptr, 0, 0), 0);
  BITMAPINFOHEADER yuv = {40, 16, 16, 1, 16, QkMakeFourCC('U', 'Y', 'V', 'Y'), 0, 0, 0, 0, 0};
  EXPECT_EQ(DibPrepareGenericParam(&p, d.get(), 0, nullptr, nullptr, 0, &yuv, 0, nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(p.srcHeader, nullptr);
  auto pal = CpAlloc(24, 8, 8);
  // A palette destination that states no entries is refused, although the allocator itself can
  // produce a header with biClrUsed 0.
  pal->biClrUsed = 0;
  EXPECT_EQ(DibPrepareGenericParam(&p, pal.get(), 0, nullptr, nullptr, 0, s.get(), 0, nullptr, nullptr, 0, 0), 0);

  // A palette destination gets its inverse colour map; a second cleanup does nothing.
  auto pal8 = CpAlloc(24, 8, 8);
  ASSERT_EQ(DibPrepareGenericParam(&p, pal8.get(), 0, nullptr, nullptr, 0, s.get(), 0, nullptr, nullptr, 0, 0), 1);
  EXPECT_NE(p.quantizer, nullptr);
  // Cleanup releases the map and nulls the pointer, which is what makes the second call harmless.
  DibCleanupGenericParam(&p);
  EXPECT_EQ(p.quantizer, nullptr);
  DibCleanupGenericParam(&p);
}

TEST(DibPrepare, SubpixelBlockCases) {
  tQKDIBSUBPIXELPARAMS p;
  auto s = CpAlloc(28, 7, 4), d = CpAlloc(28, 4, 4);
  // Half a pixel wide in units of 1/16384 pixel. A source rectangle narrower than one pixel is
  // refused.
  const RECT half = {0, 0, 8192, 16384};
  EXPECT_EQ(DibPrepareSubpixelParam(&p, d.get(), 0, nullptr, nullptr, 0, s.get(), 0, nullptr, &half, 0, 0), 0);
  // From x = 1.25 to 4.75 on a bitmap 4 pixels wide, so the right side is clipped to 65536. The
  // scale still comes from the unclipped width: 7 source pixels over 3.5 give 2.0, or 32768.
  const RECT dr = {20480, 0, 77824, 4 * 16384};
  ASSERT_EQ(DibPrepareSubpixelParam(&p, d.get(), 0, nullptr, &dr, 0, s.get(), 0, nullptr, nullptr, 0, 0), 1);
  EXPECT_EQ(p.dstClip.left, 20480);
  EXPECT_EQ(p.dstClip.right, 65536);
  EXPECT_EQ(p.xScale, 32768);
  // This path starts at the top row and goes down the picture, which in a bottom-up bitmap means
  // stepping backwards through memory.
  EXPECT_EQ(p.dstRowStep, -16);
  EXPECT_EQ(p.dstTopRow, CpBits(d.get()) + 3 * 16);
  // A bitmap too large for 1/16384-pixel coordinates is refused rather than wrapped.
  BITMAPINFOHEADER huge = {40, 200000, 1, 1, 32, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(DibPrepareSubpixelParam(&p, &huge, 0, CpBits(d.get()), nullptr, 0, s.get(), 0, nullptr, nullptr, 0, 0), 0);
  DibCleanupSubpixelParam(&p);
}

// ---- Path choice ------------------------------------------------------------------------------

struct ScaleCall {
  // -1 means that no scaler was called, so a test must reset g_call before each copy it wants to
  // judge.
  int which = -1;
  RECT dst{}, src{};
  INT32 bytes = 0, reduce = -1, last = -1, dstStep = 0;
};
ScaleCall g_call;
// Four instantiations stand in for the four scalers; each records its own index and arguments and
// writes no pixels.
template <int Which>
HRESULT CpFakeScaler(void*, const INT32*, INT32 dstRowStep, const RECT* d, const void*, const INT32*, INT32,
                     const RECT* s, INT32 bytes, INT32 reduce, INT32 last) {
  g_call = {Which, *d, *s, bytes, reduce, last, dstRowStep};
  return S_OK;
}
const qk::DibScalers kFakeScalers = {CpFakeScaler<0>, CpFakeScaler<1>, CpFakeScaler<2>, CpFakeScaler<3>};

// The scaler table is global. Clearing it in the destructor also covers a test that returns early,
// and the tests that expect the conversion engine depend on finding it empty.
struct CpWithScalers {
  CpWithScalers() { qk::RegisterDibScalers(&kFakeScalers); }
  ~CpWithScalers() { qk::RegisterDibScalers(nullptr); }
};

TEST(DibCopyPath, ChoiceByTypesRectanglesAndFlags) {
  CpWithScalers fake;
  // Types 28 and 29 count as alike here, so this pair is allowed to reach the scalers.
  auto s = CpAlloc(28, 20, 20), d = CpAlloc(29, 10, 10);
  CpFillRandom(s.get(), 1);
  struct Case {
    DWORD flags;
    bool hasDst;
    RECT dst;
    int which;  // scaler called, -1 none
  };
  // Among the cases ending in 3, flag 0x1000000 with a fractional rectangle adds 1 to the index
  // and 0x4000000 adds 2. Those ending in 2 reach no scaler, whatever their rectangle.
  const Case cases[] = {
      {0x3, false, {}, 0},
      {0x4000003, false, {}, 2},
      {0x2, false, {}, -1},
      {0x1000003, true, {8192, 0, 163840, 163840}, 1},
      {0x5000003, true, {8192, 0, 163840, 163840}, 3},
      {0x1000002, true, {8192, 0, 163840, 163840}, -1},
  };
  for (const Case& c : cases) {
    g_call = {};
    EXPECT_EQ(QkDibCopy(d.get(), nullptr, c.hasDst ? &c.dst : nullptr, 0, s.get(), nullptr, nullptr, 0, c.flags, 0, 0),
              S_OK);
    EXPECT_EQ(g_call.which, c.which) << std::hex << c.flags;
  }
  QkDibCopy(d.get(), nullptr, nullptr, 0, s.get(), nullptr, nullptr, 0, 0xA000003, 0, 0);
  EXPECT_EQ(g_call.bytes, 4);
  EXPECT_EQ(g_call.reduce, 1);
  EXPECT_EQ(g_call.last, 1);
  // Minus 10 pixels of 4 bytes: the scaler too is handed the rows from the top down.
  EXPECT_EQ(g_call.dstStep, -40);

  // Preset 2: the engine's nearest sampling with whole-width steps (pixel k takes column 2k; rows
  // count from the bottom, so image row 4 of 10 takes image row 9 of 20).
  g_call = {};
  ASSERT_EQ(QkDibCopy(d.get(), nullptr, nullptr, 0, s.get(), nullptr, nullptr, 0, 0x2, 0, 0), S_OK);
  EXPECT_EQ(std::memcmp(CpAt(d.get(), 3, 4), CpAt(s.get(), 6, 9), 4), 0);
  // Sub-pixel with preset 2: whole pixels (0, 0, 10, 10) of the truncated rectangle, unscaled.
  auto e = CpAlloc(28, 10, 10);
  const RECT sub = {8192, 0, 163840, 163840};
  ASSERT_EQ(QkDibCopy(e.get(), nullptr, &sub, 0, s.get(), nullptr, &sub, 0, 0x1000002, 0, 0), S_OK);
  EXPECT_EQ(std::memcmp(CpAt(e.get(), 9, 9), CpAt(s.get(), 9, 9), 4), 0);

  // Other types with fractions and preset 3: the sub-pixel conversion, S_OK.
  auto p8 = CpAlloc(24, 10, 10);
  g_call = {};
  EXPECT_EQ(QkDibCopy(p8.get(), nullptr, &sub, 0, s.get(), nullptr, nullptr, 0, 0x1000003, 0, 0), S_OK);
  // The types differ, so the scalers are passed over even though the flags would select one for a
  // like pair.
  EXPECT_EQ(g_call.which, -1);

  // Outside the destination: nothing written, QK_E_UNSUPPORTEDMEDIATYPE.
  const std::vector<BYTE> before(CpBits(d.get()), CpBits(d.get()) + CpBytes(d.get()));
  const RECT outside = {50, 50, 60, 60};
  EXPECT_EQ(QkDibCopy(d.get(), nullptr, &outside, 0, s.get(), nullptr, nullptr, 0, 0, 0, 0), QK_E_UNSUPPORTEDMEDIATYPE);
  EXPECT_EQ(std::vector<BYTE>(CpBits(d.get()), CpBits(d.get()) + CpBytes(d.get())), before);
  // A YUV source: unsupported on the whole-pixel path, S_OK on the sub-pixel one.
  BITMAPINFOHEADER yuv = {40, 16, 16, 1, 16, QkMakeFourCC('U', 'Y', 'V', 'Y'), 0, 0, 0, 0, 0};
  std::vector<BYTE> yuvBits(16 * 16 * 2);
  EXPECT_EQ(QkDibCopy(d.get(), nullptr, nullptr, 0, &yuv, yuvBits.data(), nullptr, 0, 0, 0, 0), QK_E_UNSUPPORTEDMEDIATYPE);
  // The same source as the line before: the return value depends on the path, so a caller cannot
  // take S_OK here as proof that pixels were written.
  EXPECT_EQ(QkDibCopy(d.get(), nullptr, &sub, 0, &yuv, yuvBits.data(), nullptr, 0, 0x1000003, 0, 0), S_OK);
  auto g1 = CpAlloc(16, 10, 10), g8 = CpAlloc(20, 10, 10);
  EXPECT_EQ(QkDibCopy(g8.get(), nullptr, nullptr, 0, g1.get(), nullptr, nullptr, 0, 0, 0, 0), S_OK);
  EXPECT_EQ(QkDibCopy(nullptr, nullptr, nullptr, 0, g1.get(), nullptr, nullptr, 0, 0, 0, 0), E_INVALIDARG);
}

TEST(DibCopyPath, LikeTypeScalingByTheCompositingScalers) {
  GTEST_SKIP() << "the bilinear and bicubic scalers of the compositing subsystem are not built yet; "
                  "until then a like-type scaled copy goes through the conversion engine";
}

TEST(DibCopyPath, WithoutScalersLikeTypeScalingTakesTheEngine) {
  auto s = CpAlloc(28, 4, 1), d = CpAlloc(28, 8, 1);
  for (int i = 0; i < 4; ++i) std::memset(CpAt(s.get(), i, 0), 40 * i, 4);
  ASSERT_EQ(QkDibCopy(d.get(), nullptr, nullptr, 0, s.get(), nullptr, nullptr, 0, 0x3, 0, 0), S_OK);
  EXPECT_EQ(*CpAt(d.get(), 0, 0), 0);
  EXPECT_EQ(*CpAt(d.get(), 7, 0), 120);
  // The step is 3 * 16384 / 7 = 7021, so pixel 1 lies 7021/16384 of the way from 0 to 40: 280840
  // >> 14 = 17. Pixel 7 lands on the last source column, 120.
  EXPECT_EQ(*CpAt(d.get(), 1, 0), BYTE((40 * 7021) >> 14));  // interpolated
}

// Every pair of types through every path: the destination's guard bytes stay untouched and the
// copy reports S_OK (the sanitizer build checks every read and write).
TEST(DibCopyPath, EveryTypePairThroughEveryPath) {
  struct Path {
    DWORD flags;
    LONG dw, dh;
    bool sub;
  };
  // Equal sizes, enlarging and shrinking in turn, some with softened edges, and two sub-pixel
  // paths. With 17 source and 17 destination types this makes 2312 copies.
  const Path paths[] = {{0x1, 37, 23, false}, {0x23, 37, 23, false}, {0x1, 41, 19, false},   {0x3, 19, 41, false},
                        {0x10F001, 37, 23, false}, {0x50F003, 53, 29, false}, {0x1000003, 37, 23, true},
                        {0x9000013, 37, 23, true}};
  for (int st = 16; st <= 32; ++st) {
    auto src = CpAlloc(st, 37, 23);
    CpFillRandom(src.get(), unsigned(st));
    for (int dt = 16; dt <= 32; ++dt)
      for (const Path& path : paths) {
        SCOPED_TRACE(testing::Message() << st << " -> " << dt << " flags " << std::hex << path.flags);
        auto dst = CpAlloc(dt, path.dw, path.dh);
        const size_t bytes = CpBytes(dst.get());
        // 32 guard bytes lie on each side of the pixels. The copy gets the address between them,
        // while dst supplies just the header and palette.
        std::vector<BYTE> guarded(bytes + 64, 0xA5);
        // Both rectangles have fractional sides and stick out of their bitmaps on some of them, so
        // clipping and partial coverage are exercised together.
        const RECT sr = {-3 * 16384 + 5000, 2000, 35 * 16384 + 77, 23 * 16384 - 3};
        const RECT dr = {8000, -7000, path.dw * 16384 - 9000, path.dh * 16384 + 100};
        // The last two arguments are the destination and source gamma. 2.2 against 1.0 differs, so
        // the gamma curve takes part as well.
        const HRESULT hr = QkDibCopy(dst.get(), guarded.data() + 32, path.sub ? &dr : nullptr, 0, src.get(), nullptr,
                                     path.sub ? &sr : nullptr, 0, path.flags, 2.2, 1.0);
        EXPECT_EQ(hr, S_OK);
        for (int i = 0; i < 32; ++i) ASSERT_EQ(guarded[i], 0xA5);
        for (size_t i = bytes + 32; i < guarded.size(); ++i) ASSERT_EQ(guarded[i], 0xA5);
      }
  }
}

// ---- The conversion engine --------------------------------------------------------------------

struct CpModel {
  // A width of 37 is not a multiple of a vector length, so each row also has a remainder to
  // convert.
  int w = 37, h = 9;
  std::vector<float> fl;
  std::vector<BYTE> bgra, bgr, expected;
  // Read position in expected. It links the callers: skipping or repeating a slice shifts
  // everything after it.
  size_t at = 0;
  bool Run() {
    std::mt19937 rng(5);
    qktest::UniformReal<float> u(-0.3f, 1.3f);
    const float specials[] = {0.5f, 0.25f, 1.0f, 1.2f, -0.2f, std::numeric_limits<float>::quiet_NaN(), 1.5f, 0.0f,
                              127.5f / 255, 1e30f, -1e30f, std::numeric_limits<float>::infinity(), 0.999f,
                              128.0f / 255, 1.0f / 1023, 0.50196075f};
    fl.resize(size_t(w) * h * 4);
    // The first 64 floats, 16 whole pixels, go through the special values four times; the rest are
    // random and reach beyond 0 to 1 on both sides.
    for (size_t i = 0; i < fl.size(); ++i) fl[i] = i < 64 ? specials[i % 16] : u(rng);
    bgra.resize(size_t(w) * h * 4);
    bgr.resize(size_t(w) * h * 3);
    for (auto& b : bgra) b = BYTE(rng());
    for (auto& b : bgr) b = BYTE(rng());
    // The process id keeps test processes that run at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("qkconv" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
      // The stream lives in its own block so that it is closed, and its data written out, before
      // the model reads the file.
      std::ofstream in(dir / "in.bin", std::ios::binary);
      // The input holds width and height as 32-bit numbers, then the float pixels, the 4-byte
      // pixels and the 3-byte pixels. This order is a contract with the Python script.
      const uint32_t size[2] = {uint32_t(w), uint32_t(h)};
      in.write(reinterpret_cast<const char*>(size), 8);
      in.write(reinterpret_cast<const char*>(fl.data()), std::streamsize(fl.size() * 4));
      in.write(reinterpret_cast<const char*>(bgra.data()), std::streamsize(bgra.size()));
      in.write(reinterpret_cast<const char*>(bgr.data()), std::streamsize(bgr.size()));
    }
    const std::string cmd = "/usr/bin/python3 " QK_CONVERT_REFERENCE " '" + (dir / "in.bin").string() + "' '" +
                            (dir / "out.bin").string() + "' 2>&1";
    const bool ok = std::system(cmd.c_str()) == 0;
    std::ifstream out(dir / "out.bin", std::ios::binary);
    expected.assign(std::istreambuf_iterator<char>(out), {});
    // The result is already in memory, so the directory goes whether or not the model succeeded.
    std::filesystem::remove_all(dir);
    return ok;
  }
  std::vector<BYTE> Next(size_t n) {
    EXPECT_LE(at + n, expected.size());
    // EXPECT_LE does not stop the function, so this check keeps the copy below from reading past
    // the end. The caller then sees an empty slice of the wrong size.
    if (at + n > expected.size()) return {};
    std::vector<BYTE> v(expected.begin() + long(at), expected.begin() + long(at + n));
    at += n;
    return v;
  }
};

// Converts a source (pixels in memory order) to a destination type; the destination's rows.
std::vector<BYTE> CpConvert(int srcType, const void* pixels, int dstType, int w, int h, DWORD flags) {
  auto s = CpAlloc(srcType, w, h), d = CpAlloc(dstType, w, h);
  // The function returns bits for the whole pixel here, so dividing by 8 gives bytes per pixel, 3
  // for type 27.
  const int sb = QkGetPixelBitsPerChannel(srcType, nullptr) / 8, db = QkGetPixelBitsPerChannel(dstType, nullptr) / 8;
  const LONG ss = LONG(qk::DibStride(sb * 8, w)), ds = LONG(qk::DibStride(db * 8, w));
  // The caller's rows are packed while bitmap rows are padded: 37 pixels of 3 bytes are 111 bytes
  // in a stride of 112. Rows are therefore copied one by one, and the padding is dropped again on
  // the way out.
  for (int r = 0; r < h; ++r)
    std::memcpy(CpBits(s.get()) + r * ss, static_cast<const BYTE*>(pixels) + size_t(r) * w * sb, size_t(w) * sb);
  EXPECT_EQ(QkDibCopy(d.get(), nullptr, nullptr, 0, s.get(), nullptr, nullptr, 0, flags, 0, 0), S_OK);
  std::vector<BYTE> out;
  for (int r = 0; r < h; ++r) out.insert(out.end(), CpBits(d.get()) + r * ds, CpBits(d.get()) + r * ds + w * db);
  return out;
}

TEST(DibConvert, FastBodiesAgreeWithTheNumpyModel) {
  CpModel m;
  ASSERT_TRUE(m.Run()) << "python3 with numpy is needed (scripts/bootstrap installs it)";
  const size_t n = size_t(m.w) * m.h;
  struct Body {
    const char* name;
    int src, dst;
    DWORD flags;
    size_t bytes;
  };
  // The order must match the order in which the model writes its results, because Next reads
  // straight on.
  const Body bodies[] = {{"float to BGRA", 32, 28, 1, 4}, {"float to BGRA, dithered", 32, 29, 3, 4},
                         {"float to BGR", 32, 27, 1, 3},  {"float to BGR, dithered", 32, 27, 4, 3},
                         {"float to 10-10-10-2", 32, 30, 2, 4}, {"float to 10-10-10-2, dithered", 32, 30, 3, 4},
                         {"BGRA to float", 28, 32, 0, 16}, {"BGR to float", 27, 32, 0, 16},
                         {"BGR to BGRA", 27, 28, 0, 4},    {"BGRA to BGR", 29, 27, 0x10, 3}};
  for (const Body& b : bodies) {
    const void* src = b.src == 32 ? static_cast<const void*>(m.fl.data())
                                  : (b.src == 27 ? static_cast<const void*>(m.bgr.data()) : m.bgra.data());
    for (int level : {0, 1, 2}) {
      qk::dibrows::SetVectorLevel(level);
      const std::vector<BYTE> got = CpConvert(b.src, src, b.dst, m.w, m.h, b.flags);
      // The three levels are checked against the same slice: the position is put back after levels
      // 0 and 1 and moves on after level 2.
      const size_t save = m.at;
      const std::vector<BYTE> want = m.Next(n * b.bytes);
      if (level < 2) m.at = save;
      ASSERT_EQ(got.size(), want.size()) << b.name;
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << b.name << " byte " << i << " (pixel " << i / b.bytes << ") level " << level;
    }
  }
  // The level is global; later tests start again from 2.
  qk::dibrows::SetVectorLevel(2);
}

TEST(DibConvert, VectorFormsEqualThePlainBodiesAtEveryWidth) {
  std::mt19937 rng(9);
  qktest::UniformReal<float> u(-0.5f, 1.5f);
  const qk::dibrows::RowContext ctx = {nullptr, qk::xchg::ByteToFloatTable(), 0};
  using qk::dibrows::RowBody;
  struct Pair {
    RowBody plain, vec;
    // Bytes per pixel on the input and the output side.
    int in, out;
  };
  for (int level : {1, 2}) {
    // The call returns the level really in force. Where it differs from the one asked for,
    // comparing would test nothing new.
    if (qk::dibrows::SetVectorLevel(level) != level) continue;
    const Pair pairs[] = {{qk::dibrows::FloatToBgra8Plain, qk::dibrows::FloatToBgra8, 16, 4},
                          {qk::dibrows::Bgra8ToFloatPlain, qk::dibrows::Bgra8ToFloat, 4, 16},
                          {qk::dibrows::Rgb24ToBgra8Plain, qk::dibrows::Rgb24ToBgra8, 3, 4},
                          {qk::dibrows::Bgra8ToRgb24Plain, qk::dibrows::Bgra8ToRgb24, 4, 3}};
    for (const Pair& p : pairs)
      for (int width = 1; width <= 45; ++width) {
        std::vector<BYTE> in(size_t(width) * p.in);
        if (p.in == 16)
          for (size_t i = 0; i < in.size(); i += 4) {
            // One float in seven is NaN. As 7 and 4 share no factor, the NaNs move through all
            // four channels.
            const float v = (i / 4) % 7 == 3 ? std::numeric_limits<float>::quiet_NaN() : u(rng);
            std::memcpy(&in[i], &v, 4);
          }
        else
          for (auto& b : in) b = BYTE(rng());
        // Exactly sized rows: a vector form must neither read nor write past them.
        std::vector<BYTE> a(size_t(width) * p.out), b(a.size());
        p.plain(in.data(), a.data(), width, 1, ctx);
        p.vec(in.data(), b.data(), width, 1, ctx);
        ASSERT_EQ(a, b) << "level " << level << " width " << width;
      }
  }
  qk::dibrows::SetVectorLevel(2);
}

TEST(DibConvert, EdgeCasesOfTheBodies) {
  const float px[8] = {0.5f, 0.25f, 1.0f, 1.2f, 0.5f, 0.25f, 1.0f, 1.2f};
  auto plain = CpConvert(32, px, 28, 2, 1, 1);
  // 0.5 * 255 = 127.5 and 0.25 * 255 = 63.75 are cut to 127 and 63, and 1.2 is clamped to 255.
  EXPECT_EQ(std::vector<BYTE>(plain.begin(), plain.begin() + 4), (std::vector<BYTE>{127, 63, 255, 255}));
  auto dither = CpConvert(32, px, 28, 2, 1, 3);
  EXPECT_EQ(std::vector<BYTE>(dither.begin(), dither.begin() + 4), (std::vector<BYTE>{127, 63, 255, 255}));
  // The second pixel has the same value as the first, whose byte was 127: the dither offset
  // changes with the column and lifts 127.5 over the next step.
  EXPECT_EQ(dither[4], 128);
  // The 3-byte body rounds where the 4-byte body cuts, so 0.5 gives 128 here and 127 above.
  EXPECT_EQ(CpConvert(32, px, 27, 1, 1, 1)[0], 128);
  // Type 27 to 28 and to 32: opaque alpha.
  const BYTE bgr[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(CpConvert(27, bgr, 28, 2, 1, 0), (std::vector<BYTE>{1, 2, 3, 255, 4, 5, 6, 255}));
  auto f = CpConvert(27, bgr, 32, 2, 1, 0);
  float alpha;
  // Byte 12 is the fourth float of the first pixel, its alpha.
  std::memcpy(&alpha, &f[12], 4);
  EXPECT_EQ(alpha, 1.0f);

  // A float copy with source gamma 2.2 over 1.0 applies the curve to all four channels; equal
  // gammas copy the bytes.
  auto s = CpAlloc(32, 3, 1), d = CpAlloc(32, 3, 1);
  const float in[12] = {0.5f, 0.25f, 0.75f, 0.6f, 0.1f, 0.9f, 0.3f, 0.0f, 1.0f, 0.02f, 0.5f, 0.4f};
  std::memcpy(CpBits(s.get()), in, sizeof in);
  ASSERT_EQ(QkDibCopy(d.get(), nullptr, nullptr, 0, s.get(), nullptr, nullptr, 0, 0, 1.0, 2.2), S_OK);
  QkGammaCurve curve;
  QkGammaCurve_Construct(&curve, 2.2f);
  const float* out = reinterpret_cast<const float*>(CpBits(d.get()));
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(out[i], QkGammaCurve_Eval(&curve, in[i]), 1e-4) << i;
  ASSERT_EQ(QkDibCopy(d.get(), nullptr, nullptr, 0, s.get(), nullptr, nullptr, 0, 0, 2.2, 2.2), S_OK);
  EXPECT_EQ(std::memcmp(CpBits(d.get()), in, sizeof in), 0);

  // Curve bodies to 8 bits stay within a step of the exact curve.
  auto c8 = CpAlloc(28, 3, 1);
  for (DWORD flags : {1u, 3u}) {
    ASSERT_EQ(QkDibCopy(c8.get(), nullptr, nullptr, 0, s.get(), nullptr, nullptr, 0, flags, 1.0, 2.2), S_OK);
    // The tolerance of just over 1 covers both the cut to whole bytes and the shift that dithering
    // adds.
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(CpBits(c8.get())[i], QkGammaCurve_Eval(&curve, in[i]) * 255, 1.01) << i;
  }
}

TEST(DibConvert, ScaledWalkColumnsAndFractions) {
  auto s = CpAlloc(27, 4, 1), d = CpAlloc(27, 8, 1);
  const BYTE v[4] = {0, 100, 200, 250};
  for (int i = 0; i < 4; ++i) std::memset(CpBits(s.get()) + 3 * i, v[i], 3);
  ASSERT_EQ(QkDibCopy(d.get(), nullptr, nullptr, 0, s.get(), nullptr, nullptr, 0, 0x23, 0, 0), S_OK);
  // Column and fraction of k * 7021, in 1/16384. For k = 3 the position is 21063, which is column
  // 1 and fraction 4679.
  const int cols[7] = {0, 0, 0, 1, 1, 2, 2}, fr[7] = {0, 7021, 14042, 4679, 11700, 2337, 9358};
  for (int k = 0; k < 7; ++k)
    EXPECT_EQ(CpBits(d.get())[3 * k], BYTE((v[cols[k]] * (16384 - fr[k]) + v[cols[k] + 1] * fr[k]) >> 14)) << k;
  // The last pixel takes the last column itself. By the formula above, position 49147 would blend
  // 200 and 250 to 249, and the column after it does not exist.
  EXPECT_EQ(CpBits(d.get())[21], 250);
  ASSERT_EQ(QkDibCopy(d.get(), nullptr, nullptr, 0, s.get(), nullptr, nullptr, 0, 0x1, 0, 0), S_OK);
  // Without interpolation the column is k * 4 / 8, a step of half a column, not the 7021/16384
  // used above.
  const int nearest[8] = {0, 0, 1, 1, 2, 2, 3, 3};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(CpBits(d.get())[3 * k], v[nearest[k]]) << k;
  // One destination pixel takes the last source column; one row the last source row.
  auto one = CpAlloc(27, 1, 1), tall = CpAlloc(27, 1, 3);
  // One 3-byte pixel pads to a row of 4 bytes, hence the factor 4.
  for (int r = 0; r < 3; ++r) CpBits(tall.get())[r * 4] = BYTE(10 + r);  // bottom-up: row 0 is the bottom
  ASSERT_EQ(QkDibCopy(one.get(), nullptr, nullptr, 0, s.get(), nullptr, nullptr, 0, 0x1, 0, 0), S_OK);
  EXPECT_EQ(CpBits(one.get())[0], 250);
  ASSERT_EQ(QkDibCopy(one.get(), nullptr, nullptr, 0, tall.get(), nullptr, nullptr, 0, 0x1, 0, 0), S_OK);
  EXPECT_EQ(CpBits(one.get())[0], 12);
}

TEST(DibConvert, ResultsDoNotDependOnTheThreadCount) {
  // A picture of over a million pixels goes to the team of threads; strips of 128 rows (a whole
  // number of dither periods) stay on the calling thread. Both give the same bytes.
  constexpr int kWidth = 1100, kHeight = 1024, kStrip = 128;
  auto s = CpAlloc(32, kWidth, kHeight), whole = CpAlloc(28, kWidth, kHeight);
  CpFillRandom(s.get(), 3);
  ASSERT_EQ(QkDibCopy(whole.get(), nullptr, nullptr, 0, s.get(), nullptr, nullptr, 0, 3, 0, 0), S_OK);
  // Type 32 has four 32-bit channels, so 128 bits a pixel and 17600 bytes a row; the result has
  // 4400. The assertion below confirms this before raw offsets are built on it.
  const size_t srcRow = size_t(qk::DibStride(32 * 4, kWidth)), dstRow = size_t(qk::DibStride(32, kWidth));
  ASSERT_EQ(CpBytes(s.get()), srcRow * kHeight);
  auto strip = CpAlloc(32, kWidth, kStrip), out = CpAlloc(28, kWidth, kStrip);
  for (int first = 0; first < kHeight; first += kStrip) {
    std::memcpy(CpBits(strip.get()), CpBits(s.get()) + first * srcRow, srcRow * kStrip);
    // Preset 3 dithers, so a strip must begin at the same phase of the pattern as its rows in the
    // whole picture; 128 rows keep that true.
    ASSERT_EQ(QkDibCopy(out.get(), nullptr, nullptr, 0, strip.get(), nullptr, nullptr, 0, 3, 0, 0), S_OK);
    EXPECT_EQ(std::memcmp(CpBits(out.get()), CpBits(whole.get()) + first * dstRow, dstRow * kStrip), 0) << first;
  }
}

TEST(DibConvert, TopDownBitmapsCopyThePicture) {
  auto up = CpAlloc(28, 3, 4), down = CpAlloc(28, 3, -4), back = CpAlloc(29, 3, 4);
  CpFillRandom(up.get(), 4);
  for (DWORD flags : {0x1u, 0x2010u}) {
    ASSERT_EQ(QkDibCopy(down.get(), nullptr, nullptr, 0, up.get(), nullptr, nullptr, 0, 1, 0, 0), S_OK);
    // Compared row by row through CpAt, because the two bitmaps hold the same picture in opposite
    // memory order.
    for (int y = 0; y < 4; ++y) EXPECT_EQ(std::memcmp(CpAt(down.get(), 0, y), CpAt(up.get(), 0, y), 12), 0) << y;
    ASSERT_EQ(QkDibCopy(back.get(), nullptr, nullptr, 0, down.get(), nullptr, nullptr, 0, flags & ~0x2000u, 0, 0), S_OK);
    // Both bitmaps are bottom-up again, so their 4 rows of 12 bytes can be compared as one piece.
    EXPECT_EQ(std::memcmp(CpBits(back.get()), CpBits(up.get()), 48), 0);
  }
}

// ---- Set ----------------------------------------------------------------------------------------

TEST(DibSet, FillsWithTruncatedChannels) {
  auto d = CpAlloc(28, 8, 8);
  for (DWORD flags : {0u, 0x10u}) {
    ASSERT_EQ(QkDibSet(d.get(), nullptr, nullptr, 0, 1.0f, 0.5f, 0.0f, 1.0f, flags), S_OK);
    // Arguments are red, green, blue, alpha, while memory holds blue first: 0, 127, 255, 255. 0.5
    // * 255 = 127.5 is cut to 0x7F.
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(std::memcmp(CpAt(d.get(), x, y), "\x00\x7F\xFF\xFF", 4), 0);
  }
  ASSERT_EQ(QkDibSet(d.get(), nullptr, nullptr, 0, 0, 1.5f, 0, 0, 0), S_OK);
  // Values above 1 are not clamped: 1.5 * 255 = 382, and its low 8 bits are 126.
  EXPECT_EQ(CpAt(d.get(), 0, 0)[1], 126);
  std::memset(CpBits(d.get()), 0, CpBytes(d.get()));
  const RECT r = {-5, -5, 3, 3};
  ASSERT_EQ(QkDibSet(d.get(), nullptr, &r, 0, 1, 1, 1, 1, 0), S_OK);
  int set = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) set += CpAt(d.get(), x, y)[0] == 255 ? 1 : 0;
  // Clipping leaves columns and rows 0 to 2, so 3 * 3 pixels.
  EXPECT_EQ(set, 9);
  EXPECT_EQ(CpAt(d.get(), 2, 2)[0], 255);
  const RECT empty = {5, 5, 5, 9};
  EXPECT_EQ(QkDibSet(d.get(), nullptr, &empty, 0, 0, 0, 0, 0, 0), S_OK);
  // An empty rectangle succeeds and writes nothing: the 255 from the previous fill is still there.
  EXPECT_EQ(CpAt(d.get(), 2, 2)[0], 255);
  BITMAPINFOHEADER yuv = {40, 16, 16, 1, 16, QkMakeFourCC('U', 'Y', 'V', 'Y'), 0, 0, 0, 0, 0};
  EXPECT_EQ(QkDibSet(&yuv, CpBits(d.get()), nullptr, 0, 0, 0, 0, 0, 0), E_NOTIMPL);
  // Packed and palette types keep the bits outside the rectangle.
  auto bits = CpAlloc(16, 16, 1);
  const RECT mid = {3, 0, 9, 1};
  ASSERT_EQ(QkDibSet(bits.get(), nullptr, &mid, 0, 1, 1, 1, 1, 0), S_OK);
  // Pixels 3 to 8 are set, leftmost pixel in the highest bit: the last five bits of byte 0 and the
  // first of byte 1.
  EXPECT_EQ(CpBits(bits.get())[0], 0x1F);
  EXPECT_EQ(CpBits(bits.get())[1], 0x80);
  auto pal = CpAlloc(24, 4, 4);
  pal->biClrUsed = 0;
  EXPECT_EQ(QkDibSet(pal.get(), nullptr, nullptr, 0, 1, 1, 1, 1, 0), E_INVALIDARG);
}

// ---- Softened edges and sub-pixel coverage ------------------------------------------------------

// A white source over a black destination (16-bit kind), then the channel of pixel (x, y).
int CpFeather(int w, int h, DWORD flags, int x, int y, const RECT* srcRect = nullptr, const RECT* dstRect = nullptr) {
  auto s = CpAlloc(28, w, h), d = CpAlloc(28, w, h);
  std::memset(CpBits(s.get()), 255, CpBytes(s.get()));
  // The destination is black from its zero-filled allocation, so a softened white pixel comes out
  // darker.
  EXPECT_EQ(QkDibCopy(d.get(), nullptr, dstRect, 0, s.get(), nullptr, srcRect, 0, flags | 0x10, 0, 0), S_OK);
  return CpAt(d.get(), x, y)[0];
}
// lerp16 of white (65280, variant 0) toward black by amount a of width 16.
int CpSoftened(int a) { return (65280 + ((0 - 65280) * int64_t(3855 * a) >> 16)) >> 8; }

TEST(DibFeather, SoftenedEdges) {
  // The bits above 0xFFFF hold the width, 0x10 = 16 rows, and 0x2000 selects the bottom edge
  // alone. The amount falls from 16 at y = 39 to 1 at y = 24.
  EXPECT_EQ(CpFeather(20, 40, 0x102000, 5, 39), CpSoftened(16));
  EXPECT_EQ(CpFeather(20, 40, 0x102000, 5, 24), CpSoftened(1));
  EXPECT_EQ(CpFeather(20, 40, 0x102000, 5, 23), 255);
  EXPECT_EQ(CpFeather(20, 40, 0x102000, 0, 0), 255);
  EXPECT_EQ(CpFeather(40, 40, 0x10F000, 0, 0), CpSoftened(16));
  // Three columns from the left would give 13 and one row from the top 15: the stronger amount
  // counts, not the sum.
  EXPECT_EQ(CpFeather(40, 40, 0x10F000, 3, 1), CpSoftened(15));
  EXPECT_EQ(CpFeather(40, 40, 0x10F000, 20, 20), 255);
  // A source clipped by 5 columns on its left: the first column gets amount 11.
  const RECT sr = {-5, 0, 35, 40}, dr = {0, 0, 40, 40};
  // The ramp belongs to the unclipped rectangle. Its first 5 columns are cut away, so the first
  // visible one, x = 5, is already at 16 - 5.
  EXPECT_EQ(CpFeather(40, 40, 0x104000, 5, 10, &sr, &dr), CpSoftened(11));
  // Width 0: the plain conversion.
  EXPECT_EQ(CpFeather(8, 8, 0xF000, 0, 0), 255);
}

TEST(DibSubpixel, BorderPixelsBlendByCoverage) {
  auto s = CpAlloc(28, 3, 3), d = CpAlloc(28, 4, 3);
  // Refills both bitmaps each time, so that no run blends over the result of the one before.
  const auto run = [&](DWORD flags, const RECT& dr) {
    std::memset(CpBits(s.get()), 200, CpBytes(s.get()));
    std::memset(CpBits(d.get()), 100, CpBytes(d.get()));
    EXPECT_EQ(QkDibCopy(d.get(), nullptr, &dr, 0, s.get(), nullptr, nullptr, 0, flags, 0, 0), S_OK);
  };
  // From x = 0.5 to 3.5 over the full height: three source columns at their own size, so columns 0
  // and 3 are half covered and 1 and 2 fully.
  const RECT dr = {8192, 0, 57344, 49152};
  run(0x1000013, dr);
  // 16-bit kind, preset 3 (exact widening by 257); half coverage w = 32767.
  const int half = (25700 + (int64_t(51400 - 25700) * 32767 >> 16)) >> 8, full = (51400 - 1) >> 8;
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(CpAt(d.get(), 0, y)[0], half) << y;
    EXPECT_EQ(CpAt(d.get(), 3, y)[0], half) << y;
    EXPECT_EQ(CpAt(d.get(), 1, y)[0], y == 1 ? 200 : full) << y;
  }
  // With 0x8000000 added, a pixel that the rectangle touches is written whole, without blending by
  // coverage.
  run(0x9000013, dr);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(CpAt(d.get(), x, y)[0], 200) << x << "," << y;
  // A 2 x 2 block each covered a quarter.
  const RECT quarter = {8192, 8192, 24576, 24576};
  run(0x1000013, quarter);
  // Half a pixel each way covers 8192 * 8192 / 16384 = 4096, a weight of 16383: 25700 + 6424 =
  // 32124, and >> 8 gives 125.
  const int q = (25700 + (int64_t(51400 - 25700) * (4096 * 65535 / 16384) >> 16)) >> 8;
  EXPECT_EQ(CpAt(d.get(), 0, 0)[0], q);
  EXPECT_EQ(CpAt(d.get(), 1, 1)[0], q);
  EXPECT_EQ(CpAt(d.get(), 2, 2)[0], 100);

  // A 1-bit destination from x = 19.5: byte 2, bit 3 of the row; the other bits kept.
  auto bit = CpAlloc(16, 32, 1), white = CpAlloc(28, 2, 1);
  std::memset(CpBits(white.get()), 255, 8);
  const RECT br = {19 * 16384 + 8192, 0, 21 * 16384, 16384};
  ASSERT_EQ(QkDibCopy(bit.get(), nullptr, &br, 0, white.get(), nullptr, nullptr, 0, 0x9000003, 0, 0), S_OK);
  // Pixels 19 and 20 are bits 0x10 and 0x08 of byte 2. Pixel 19 is only half covered but is set,
  // since 0x8000000 turns blending off.
  EXPECT_EQ(CpBits(bit.get())[2], 0x18);
  EXPECT_EQ(CpBits(bit.get())[1], 0);
}

// A destination rectangle reaching far beyond the bitmap maps its visible part back onto less than
// one source row; the rows of the destination then all sample that row, never the ones above it.
TEST(DibSubpixel, SourceSpanBelowOnePixelStaysInsideTheSource) {
  BITMAPINFOHEADER* s = nullptr;
  ASSERT_EQ(QkDibAlloc(&s, QKPT_GREY8, 4, -4, nullptr, 0, 1, 0), S_OK);
  // Takes over the block; s remains usable as a plain pointer for as long as src lives.
  CpDib src(s);
  // The pixels in a buffer of their own, with a guard row on each side.
  std::vector<BYTE> rows(6 * 4, 77);
  // The height is negative, so the first row in memory is the top of the picture: 200, then 10, 20
  // and 30.
  for (int y = 0; y < 4; ++y) std::memset(&rows[4 * (y + 1)], y == 0 ? 200 : 10 * y, 4);
  auto d = CpAlloc(QKPT_BGRA8, 4, 4);
  std::memset(CpBits(d.get()), 0, CpBytes(d.get()));
  // From y = 0.5 to 40, so 4 source rows spread over 39.5. The visible 3.5 rows map back to 3.5 *
  // 4 / 39.5, about 0.35 of the first source row.
  const RECT dr = {0, 8192, 4 * 16384, 40 * 16384};
  ASSERT_EQ(QkDibCopy(d.get(), nullptr, &dr, 0, s, &rows[4], nullptr, 0, 0x9000003, 0, 0), S_OK);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(CpAt(d.get(), x, y)[1], 200) << x << "," << y;
}

}  // namespace
