// GPU compositing: the host side on a fake OpenCL runtime (arguments, mapping, mode values,
// lifecycle), the float rectangles, and the kernels on the machine's OpenCL device against the CPU
// compositing of the same modes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "image/composite/qkcomposite.h"
#include "image/composite/qkcompositeocl.h"
#include "image/composite/qkoverlay.h"
#include "ocl_test.h"

namespace compositeocl_test {

using namespace ocltest;

inline constexpr char kCoMarker[] = "__kernel void qkCoFrame";

BITMAPINFOHEADER CoHeader(LONG w, LONG h) {
  BITMAPINFOHEADER b = {};
  b.biSize = 40;
  b.biWidth = w;
  b.biHeight = h;
  b.biPlanes = 1;
  b.biBitCount = 32;
  return b;
}

class CompositeOclFake : public ::testing::Test {
 protected:
  void SetUp() override { g_fake = FakeState(); }
  void TearDown() override { DibComposite_OpenCL_Shutdown(); }
  FakeDispatch d_;
  const cl_mem a_ = reinterpret_cast<cl_mem>(0x100), b_ = reinterpret_cast<cl_mem>(0x200),
               c_ = reinterpret_cast<cl_mem>(0x300), e_ = reinterpret_cast<cl_mem>(0x400);
  const BITMAPINFOHEADER dst_ = CoHeader(640, 480), src_ = CoHeader(100, 80);
  const float colour_[4] = {0.1f, 0.2f, 0.3f, 1.0f};
  const float block_[4] = {1, 2, 3, 4};
};

TEST_F(CompositeOclFake, ModuleLivesFromInitializeToShutdown) {
  const tQKDIBCOMPOSITEPARAMS over = {0, 4, 1.0f, nullptr};
  const auto composite = [&] {
    return QkDibCompositeOCL(kFakeQueue, &dst_, a_, nullptr, &src_, b_, nullptr, 1, c_, &over, 0);
  };
  const auto layer = [&] { return QkDibCompositeLayerFXOCL(kFakeQueue, &dst_, a_, b_, c_, e_, colour_, 1, 1); };
  const auto frame = [&] { return QkDibFrameOCL(kFakeQueue, &dst_, a_, b_, block_, 2, colour_); };
  const auto all = [&](HRESULT c, HRESULT l, HRESULT f) {
    EXPECT_EQ(composite(), c);
    EXPECT_EQ(layer(), l);
    EXPECT_EQ(frame(), f);
  };
  all(E_FAIL, E_FAIL, E_FAIL);
  EXPECT_EQ(DibComposite_OpenCL_Initialize(d_.get(), nullptr), S_FALSE);
  EXPECT_EQ(DibComposite_OpenCL_Initialize(d_.get(), FakeBuildNothing), S_FALSE);
  all(E_FAIL, E_FAIL, E_FAIL);
  EXPECT_TRUE(g_fake.args.empty());

  g_fake.failKernel = "qkCoFrame";
  EXPECT_EQ(DibComposite_OpenCL_Initialize(d_.get(), FakeBuild<kCoMarker>), E_FAIL);
  EXPECT_EQ(g_fake.created, (std::vector<std::string>{"qkCoComposite", "qkCoLayerFX"}));
  all(S_OK, S_OK, E_FAIL);
  EXPECT_EQ(DibComposite_OpenCL_Initialize(d_.get(), FakeBuild<kCoMarker>), S_FALSE);
  EXPECT_EQ(g_fake.created.size(), 2u);
  EXPECT_EQ(d_.get()->kernelLaunchCount, 2u);
  EXPECT_TRUE(AllLocked());

  EXPECT_EQ(DibComposite_OpenCL_Shutdown(), S_OK);
  EXPECT_EQ(g_fake.kernelsAlive, 0);
  EXPECT_EQ(g_fake.programsAlive, 0);
  ResetCalls();
  all(E_FAIL, E_FAIL, E_FAIL);
  EXPECT_TRUE(g_fake.args.empty());
}

TEST_F(CompositeOclFake, ArgumentsMappingAndModes) {
  ASSERT_EQ(DibComposite_OpenCL_Initialize(d_.get(), FakeBuild<kCoMarker>), S_OK);
  using F = std::vector<float>;
  using I = std::vector<cl_int>;
  const float dstRect[4] = {10, 20, 60, 100}, srcRect[4] = {0, 5, 100, 85};
  tQKDIBCOMPOSITEPARAMS p = {0, -1, 0.75f, nullptr};

  // Mode -1 with compositor 3: mode value 103; 100 source pixels across onto 50: 99 / 49.
  ASSERT_EQ(QkDibCompositeOCL(kFakeQueue, &dst_, a_, dstRect, &src_, b_, srcRect, 7, c_, &p, 3), S_OK);
  EXPECT_EQ(ArgSizes("qkCoComposite"), (std::vector<size_t>{8, 16, 8, 16, 8, 4, 4, 4, 4, 4, 32}));
  EXPECT_EQ((ArgValue<cl_int, 1>("qkCoComposite", 9)), (I{103}));
  EXPECT_EQ((ArgValue<cl_int, 1>("qkCoComposite", 8)), (I{7}));
  EXPECT_EQ((ArgValue<float, 1>("qkCoComposite", 5)), (F{0.75f}));
  EXPECT_EQ((ArgValue<cl_int, 1>("qkCoComposite", 6)), (I{640}));
  EXPECT_EQ((ArgValue<float, 4>("qkCoComposite", 1)), (F{10, 20, 60, 100}));
  EXPECT_EQ((ArgValue<float, 8>("qkCoComposite", 10)), (F{99.0f / 49.0f, 0, 0, 0, 79.0f / 79.0f, 5, 10, 20}));
  EXPECT_EQ((ArgValue<cl_mem, 1>("qkCoComposite", 4)), (std::vector<cl_mem>{c_}));
  ASSERT_EQ(g_fake.launches.size(), 1u);
  EXPECT_EQ(g_fake.launches[0].global[0], 640u);
  EXPECT_EQ(g_fake.launches[0].global[1], 480u);

  // Whole images of equal size: scale 1; modes 0 to 4 go as they are.
  const BITMAPINFOHEADER same = CoHeader(640, 480);
  for (INT32 mode = 0; mode <= 4; ++mode) {
    p.nMode = mode;
    ASSERT_EQ(QkDibCompositeOCL(kFakeQueue, &dst_, a_, nullptr, &same, b_, nullptr, 0, c_, &p, 9), S_OK);
    EXPECT_EQ((ArgValue<cl_int, 1>("qkCoComposite", 9)), (I{mode}));
    EXPECT_EQ((ArgValue<float, 8>("qkCoComposite", 10)), (F{1, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ((ArgValue<float, 4>("qkCoComposite", 3)), (F{0, 0, 640, 480}));
  }
  // A destination one pixel across samples the first source pixel (no division by zero).
  const float column[4] = {3, 0, 4, 480};
  ASSERT_EQ(QkDibCompositeOCL(kFakeQueue, &dst_, a_, column, &src_, b_, srcRect, 0, c_, &p, 0), S_OK);
  EXPECT_EQ((ArgValue<float, 8>("qkCoComposite", 10))[0], 0.0f);

  // Modes the GPU has not: E_FAIL before anything is set.
  ResetCalls();
  for (INT32 mode : {5, 12, -2}) {
    p.nMode = mode;
    EXPECT_EQ(QkDibCompositeOCL(kFakeQueue, &dst_, a_, dstRect, &src_, b_, srcRect, 0, c_, &p, 0), E_FAIL);
    EXPECT_EQ(QkDibCompositeTransformOCL(kFakeQueue, &dst_, a_, dstRect, &src_, b_, 0, c_, block_, &p, 0), E_FAIL);
  }
  EXPECT_EQ(QkDibCompositeOCL(kFakeQueue, &dst_, a_, dstRect, &src_, b_, srcRect, 0, c_, nullptr, 0), E_POINTER);
  EXPECT_TRUE(g_fake.args.empty());

  // The transform: the whole source, the mapping moved from pixel centres to pixel indexes.
  p.nMode = 1;
  const float m[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(QkDibCompositeTransformOCL(kFakeQueue, &dst_, a_, dstRect, &src_, b_, 0, c_, m, &p, 0), S_OK);
  EXPECT_EQ((ArgValue<float, 4>("qkCoComposite", 3)), (F{0, 0, 100, 80}));
  EXPECT_EQ((ArgValue<float, 8>("qkCoComposite", 10)), (F{1, 2, 2.5f, 4, 5, 5.5f, 6.5f, 7.5f}));

  // Layer effects and frame: the colour reaches the kernels in lane order; the block unchanged.
  ASSERT_EQ(QkDibCompositeLayerFXOCL(kFakeQueue, &dst_, a_, b_, c_, e_, colour_, 0.5f, 0.25f), S_OK);
  EXPECT_EQ(ArgSizes("qkCoLayerFX"), (std::vector<size_t>{8, 8, 8, 8, 16, 4, 4, 4, 4}));
  EXPECT_EQ((ArgValue<float, 4>("qkCoLayerFX", 4)), (F{0.3f, 0.2f, 0.1f, 1.0f}));
  EXPECT_EQ((ArgValue<float, 1>("qkCoLayerFX", 6)), (F{0.25f}));
  ASSERT_EQ(QkDibFrameOCL(kFakeQueue, &dst_, a_, b_, block_, 2.5f, colour_), S_OK);
  EXPECT_EQ(ArgSizes("qkCoFrame"), (std::vector<size_t>{8, 4, 4, 8, 16, 4, 16}));
  EXPECT_EQ((ArgValue<float, 4>("qkCoFrame", 4)), (F{1, 2, 3, 4}));
  EXPECT_EQ((ArgValue<float, 4>("qkCoFrame", 6)), (F{0.3f, 0.2f, 0.1f, 1.0f}));
  EXPECT_EQ(QkDibFrameOCL(kFakeQueue, &dst_, a_, b_, nullptr, 2.5f, colour_), E_POINTER);
  EXPECT_EQ(QkDibCompositeLayerFXOCL(kFakeQueue, &dst_, a_, b_, c_, e_, nullptr, 1, 1), E_POINTER);
  EXPECT_TRUE(AllLocked());

  // A refused argument: nothing enqueued, the lock left.
  ResetCalls();
  g_fake.failArg = 4;
  EXPECT_EQ(QkDibFrameOCL(kFakeQueue, &dst_, a_, b_, block_, 2.5f, colour_), E_FAIL);
  EXPECT_TRUE(g_fake.launches.empty());
  EXPECT_EQ(d_.get()->lock.LockCount, 0);
}

TEST(CompositeOclRect, FloatRectangles) {
  const BITMAPINFOHEADER h = CoHeader(64, 48);
  const struct {
    bool hasRect;
    RECT rect;
    DWORD flags, minimum;
    float want[4];
    DWORD whole;
  } cases[] = {
      {false, {}, 0, 0, {0, 0, 64, 48}, 1},
      {true, {0, 0, 64, 48}, 0, 0, {0, 0, 64, 48}, 1},
      {true, {2, 3, 10, 40}, 0, 0, {2, 8, 10, 45}, 0},
      {true, {16384, 8192, 32768, 16384 * 48}, 0x1000000, 0, {1, 0, 2, 47.5f}, 0},
      {true, {5, 5, 5, 6}, 0, 1, {5, 42, 6.001f, 43.001f}, 0},
      {true, {5, 5, 5, 6}, 0, 0, {5, 42, 5, 43}, 0},
  };
  for (const auto& c : cases) {
    float out[4] = {-1, -1, -1, -1};
    DWORD whole = 7;
    EXPECT_EQ(DibRectToFloatRect(out, &h, c.hasRect ? &c.rect : nullptr, c.flags, c.minimum, &whole), out);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], c.want[i]) << (&c - cases) << " " << i;
    EXPECT_EQ(whole, c.whole) << (&c - cases);
  }
  // A corner a hair's breadth past a whole number still counts as that number.
  const RECT hair = {0, 0, 64 * 16384, 48 * 16384 + 1};
  float out[4];
  DWORD whole = 0;
  DibRectToFloatRect(out, &h, &hair, 0x1000000, 0, &whole);
  EXPECT_EQ(whole, 1u);
}

// ---- On the machine's OpenCL device -----------------------------------------------------------

class CompositeOclDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (OpenDevice()) ready_ = DibComposite_OpenCL_Initialize(&g_device.dispatch, DevBuild) == S_OK;
  }
  static void TearDownTestSuite() { DibComposite_OpenCL_Shutdown(); }
  void SetUp() override {
    if (!g_device.queue) GTEST_SKIP() << "no OpenCL device";
    ASSERT_TRUE(ready_) << g_device.buildLog;
  }
  static inline bool ready_ = false;
};

// The CPU's whole-pixel composite of a source rectangle onto an equal destination rectangle of a
// copy of dst (memory rows: the rows of the images).
Bitmap CoCpuUnscaled(int type, LONG w, LONG h, unsigned dstSeed, const BITMAPINFOHEADER* src, const RECT& dr,
                     const RECT& sr, const tQKDIBCOMPOSITEPARAMS& p) {
  Bitmap out = RandomBitmap(type, w, h, dstSeed);
  const RECT db = {0, 0, w, h}, sb = {0, 0, src->biWidth, LONG(qk::DibRows(src))};
  const INT32 bpp = src->biBitCount / 8;
  EXPECT_EQ(QkDibCompositeUnscaled(QkDibPackedBits(out.get()), &db, INT32(qk::DibStride(out->biBitCount, w)), &dr,
                                   QkDibPackedBits(src), &sb, INT32(qk::DibStride(src->biBitCount, src->biWidth)), &sr,
                                   bpp, &p, 3),
            S_OK);
  return out;
}

// Every mode and compositor at full and partial opacity, whole images and a sub-rectangle of equal
// size, against QkDibCompositeUnscaled: exact on 8-bit images, within float rounding on float ones.
TEST_F(CompositeOclDevice, WholePixelCompositesMatchTheCpu) {
  for (int type : {28, 32}) {
    const bool floats = type == 32;
    const Bitmap dst = RandomBitmap(type, 33, 24, 1), src = RandomBitmap(type, 33, 24, 2);
    const cl_mem backdrop = ImageOf(dst.get()), source = ImageOf(src.get()), out = ImageOf(dst.get());
    struct Rects {
      RECT dr, sr;
    };
    const Rects rects[] = {{{0, 0, 33, 24}, {0, 0, 33, 24}}, {{5, 3, 25, 20}, {2, 4, 22, 21}}};
    for (const Rects& r : rects) {
      const float dr[4] = {float(r.dr.left), float(r.dr.top), float(r.dr.right), float(r.dr.bottom)};
      const float sr[4] = {float(r.sr.left), float(r.sr.top), float(r.sr.right), float(r.sr.bottom)};
      for (INT32 mode = -1; mode <= 4; ++mode)
        for (INT32 index = 0; index < (mode == -1 ? 10 : 1); ++index)
          for (float opacity : {1.0f, 0.6f, 0.2f}) {
            const tQKDIBCOMPOSITEPARAMS p = {0, mode, opacity, QkOverlay_GetCompositor(index)};
            ASSERT_EQ(QkDibCompositeOCL(g_device.queue, dst.get(), out, dr, src.get(), source, sr,
                                        QKCOMPOSITEOCL_BACKDROP, backdrop, &p, index),
                      S_OK);
            const Bitmap want = CoCpuUnscaled(type, 33, 24, 1, src.get(), r.dr, r.sr, p);
            EXPECT_LE(MaxDiff(BitmapBytesOf(out, dst.get()), BytesOf(want.get()), floats), floats ? 2e-6 : 0)
                << "mode " << mode << " compositor " << index << " opacity " << opacity << " type " << type
                << " rect " << r.dr.left;
          }
    }
    clReleaseMemObject(backdrop);
    clReleaseMemObject(source);
    clReleaseMemObject(out);
  }
}

// Scaling and moving: a source scaled up onto whole pixels follows the CPU's sub-pixel composite
// (the same corner-aligned bilinear mapping, worked in 1/16384 there) within 2 of 255; a translating
// mapping equals the whole-pixel composite of the moved rectangles and leaves the uncovered pixels
// with the backdrop; no backdrop means transparent black below the source.
TEST_F(CompositeOclDevice, ScaledAndTransformedComposites) {
  const Bitmap dst = RandomBitmap(28, 40, 30, 3), src = RandomBitmap(28, 16, 12, 4);
  // A smooth source: bilinear sampling of random bytes would make the comparison a test of
  // rounding.
  BYTE* s = QkDibPackedBits(src.get());
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x)
      for (int k = 0; k < 4; ++k) s[(y * 16 + x) * 4 + k] = BYTE(k == 3 ? 255 : x * 15 + y * 3 + k * 20);
  const cl_mem backdrop = ImageOf(dst.get()), source = ImageOf(src.get()), out = ImageOf(dst.get());
  const tQKDIBCOMPOSITEPARAMS copy = {0, 0, 1.0f, nullptr};
  const float dr[4] = {4, 2, 36, 26};
  ASSERT_EQ(QkDibCompositeOCL(g_device.queue, dst.get(), out, dr, src.get(), source, nullptr, QKCOMPOSITEOCL_BACKDROP,
                              backdrop, &copy, 0),
            S_OK);
  Bitmap want = RandomBitmap(28, 40, 30, 3);
  // The CPU's rectangles are top-down; the image rows here are the bottom-up bitmap's memory rows.
  const RECT cpuDst = {4, 30 - 26, 36, 30 - 2};
  ASSERT_EQ(QkDibComposite(want.get(), nullptr, &cpuDst, 0, src.get(), nullptr, nullptr, 0, &copy, 0), S_OK);
  EXPECT_LE(MaxDiff(BitmapBytesOf(out, dst.get()), BytesOf(want.get()), false), 2);

  const float identity[8] = {1, 0, 3, 0, 1, -2, 0, 0};  // source point = destination point + (3, -2)
  const BITMAPINFOHEADER& sh = *src;
  ASSERT_EQ(QkDibCompositeTransformOCL(g_device.queue, dst.get(), out, nullptr, &sh, source, QKCOMPOSITEOCL_BACKDROP,
                                       backdrop, identity, &copy, 0),
            S_OK);
  const Bitmap moved = CoCpuUnscaled(28, 40, 30, 3, src.get(), RECT{0, 2, 13, 14}, RECT{3, 0, 16, 12}, copy);
  EXPECT_EQ(MaxDiff(BitmapBytesOf(out, dst.get()), BytesOf(moved.get()), false), 0);

  ASSERT_EQ(QkDibCompositeOCL(g_device.queue, dst.get(), out, dr, src.get(), source, nullptr, 0, backdrop, &copy, 0),
            S_OK);
  const std::vector<BYTE> alone = BitmapBytesOf(out, dst.get());
  EXPECT_EQ(alone[0] | alone[1] | alone[2] | alone[3], 0);  // pixel (0, 0): outside, transparent
  clReleaseMemObject(backdrop);
  clReleaseMemObject(source);
  clReleaseMemObject(out);
}

// The layer-effect and frame kernels against their formulas on float images.
TEST_F(CompositeOclDevice, LayerEffectAndFrame) {
  const Bitmap base = RandomBitmap(32, 20, 14, 5), layer = RandomBitmap(32, 20, 14, 6), shape = RandomBitmap(32, 20, 14, 7);
  const cl_mem b = ImageOf(base.get()), l = ImageOf(layer.get()), s = ImageOf(shape.get()), out = ImageOf(base.get());
  const float colour[4] = {0.2f, 0.4f, 0.9f, 0.8f};  // blue, green, red, strength
  ASSERT_EQ(QkDibCompositeLayerFXOCL(g_device.queue, base.get(), out, b, l, s, colour, 0.5f, 0.7f), S_OK);
  std::vector<BYTE> got = BitmapBytesOf(out, base.get());
  const std::vector<BYTE> bb = BytesOf(base.get()), lb = BytesOf(layer.get()), sb = BytesOf(shape.get());
  auto px = [](const std::vector<BYTE>& v, size_t i, int k) {
    float f;
    std::memcpy(&f, &v[i * 16 + size_t(k) * 4], 4);
    return f;
  };
  double worst = 0;
  for (size_t i = 0; i < 20 * 14; ++i) {
    const float ea = px(sb, i, 3) * 0.8f * 0.5f, la = px(lb, i, 3) * 0.7f;
    for (int k = 0; k < 4; ++k) {
      const float e = k == 3 ? ea : colour[k] * ea;
      const float under = e + (1 - ea) * px(bb, i, k), want = px(lb, i, k) * 0.7f + (1 - la) * under;
      worst = std::max(worst, double(std::fabs(px(got, i, k) - want)));
    }
  }
  EXPECT_LT(worst, 1e-5);

  const float rect[4] = {4, 3, 15, 10};
  ASSERT_EQ(QkDibFrameOCL(g_device.queue, base.get(), out, l, rect, 2.0f, colour), S_OK);
  got = BitmapBytesOf(out, base.get());
  worst = 0;
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 20; ++x) {
      const float cx = x + 0.5f, cy = y + 0.5f;
      const float dist = std::max({rect[0] - cx, cx - rect[2], rect[1] - cy, cy - rect[3], 0.0f});
      const float t = std::min(dist / 2.0f, 1.0f);
      for (int k = 0; k < 4; ++k) {
        const float p = px(lb, size_t(y * 20 + x), k);
        worst = std::max(worst, double(std::fabs(px(got, size_t(y * 20 + x), k) - (p + (colour[k] - p) * t))));
      }
    }
  EXPECT_LT(worst, 1e-6);
  for (cl_mem m : {b, l, s, out}) clReleaseMemObject(m);
}

TEST_F(CompositeOclDevice, ShutdownReleasesEverything) {
  EXPECT_EQ(DibComposite_OpenCL_Shutdown(), S_OK);
  EXPECT_EQ(g_device.kernelsAlive, 0);
  EXPECT_EQ(g_device.programsAlive, 0);
}

}  // namespace compositeocl_test
