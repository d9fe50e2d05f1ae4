// The GPU decode of YUV frames: the host side on a fake OpenCL runtime (kernel list, arguments,
// work sizes, gating, lifecycle), and every format and variant on the machine's OpenCL device
// against the CPU's float decode of the same frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/core/bitmap/qkpixeltype.h"
#include "image/yuv/qkyuvconvert.h"
#include "image/yuv/qkyuvmatrix.h"
#include "image/yuv/qkyuvocl.h"
#include "ocl_test.h"

namespace yuvocl_test {

using namespace ocltest;

inline constexpr char kYoMarker[] = "__kernel void qkYv16Stepped";

const char* const kYoFourCCs[12] = {"UYVY", "YUYV", "v210", "P010", "PL10", "P210",
                                    "P410", "A410", "I420", "NV12", "YV12", "YV16"};

BITMAPINFOHEADER YoHeader(LONG w, LONG h, DWORD compression = 0) {
  BITMAPINFOHEADER b = {};
  b.biSize = 40;
  b.biWidth = w;
  b.biHeight = h;
  b.biPlanes = 1;
  b.biBitCount = compression ? 16 : 128;
  b.biCompression = compression;
  return b;
}
DWORD YoFourCC(const char* s) { return QkMakeFourCC(s[0], s[1], s[2], s[3]); }

class YuvOclFake : public ::testing::Test {
 protected:
  void SetUp() override { g_fake = FakeState(); }
  void TearDown() override {
    YUV_OpenCL_Shutdown();
    qk::yuvocl::SetExtendedFormats(false);
  }
  // A call of the GPU table's entry for format f and the variant's reduced size of a 1920 x 1080
  // frame.
  HRESULT Entry(int f, INT32 variant, LONG w = 1920, LONG h = 1080) {
    yuv_ = YoHeader(w, h, YoFourCC(kYoFourCCs[f]));
    rgb_ = YoHeader(w >> variant, h >> variant);
    QkYUVImageBytesAndOffsets(&yuv_, &planes_);
    return qk::yuvocl::kTable[f][variant](kFakeQueue, &rgb_, rgbMem_, 2.2, &yuv_, yuvMem_, &info_, 5, &planes_,
                                          variant, 0);
  }
  FakeDispatch d_;
  BITMAPINFOHEADER yuv_ = {}, rgb_ = {};
  tQKYUVPLANES planes_ = {};
  tQKYUVINFO info_ = {0, 516, 0, 0, {}, 1.0};
  const cl_mem rgbMem_ = reinterpret_cast<cl_mem>(0x100), yuvMem_ = reinterpret_cast<cl_mem>(0x200);
};

TEST_F(YuvOclFake, KernelListLivesFromInitializeToShutdown) {
  for (int f = 0; f < 12; ++f)
    for (INT32 v = 0; v < 4; ++v) EXPECT_EQ(Entry(f, v), E_FAIL) << kYoFourCCs[f] << v;
  EXPECT_EQ(YUV_OpenCL_Initialize(d_.get(), nullptr), S_FALSE);
  EXPECT_EQ(YUV_OpenCL_Initialize(d_.get(), FakeBuildNothing), S_FALSE);
  EXPECT_EQ(Entry(0, 0), E_FAIL);
  EXPECT_TRUE(g_fake.args.empty());

  // Three cycles: 35 kernels each, in the list's order, all released again.
  for (int cycle = 0; cycle < 3; ++cycle) {
    g_fake.created.clear();
    ASSERT_EQ(YUV_OpenCL_Initialize(d_.get(), FakeBuild<kYoMarker>), S_OK);
    EXPECT_EQ(YUV_OpenCL_Initialize(d_.get(), FakeBuild<kYoMarker>), S_FALSE);
    ASSERT_EQ(g_fake.created.size(), 35u);
    EXPECT_EQ(g_fake.created[0], "qkI420Quads");
    EXPECT_EQ(g_fake.created[3], "qkUyvyFull");
    EXPECT_EQ(g_fake.created[12], "qkP210Half");
    EXPECT_EQ(g_fake.created[34], "qkYv16Stepped");
    EXPECT_EQ(YUV_OpenCL_Shutdown(), 0);
    EXPECT_EQ(g_fake.kernelsAlive, 0);
    EXPECT_EQ(g_fake.programsAlive, 0);
  }
  EXPECT_EQ(Entry(0, 0), E_FAIL);

  // A program without one kernel: E_FAIL; its entries fail, the others convert. Without kernel 0
  // the list is built again by the next call, what stood released first.
  g_fake.failKernel = "qkUyvyFull";
  EXPECT_EQ(YUV_OpenCL_Initialize(d_.get(), FakeBuild<kYoMarker>), E_FAIL);
  EXPECT_EQ(Entry(0, 0), E_FAIL);
  EXPECT_EQ(Entry(0, 1), S_OK);
  EXPECT_EQ(Entry(1, 0), S_OK);
  YUV_OpenCL_Shutdown();
  g_fake.failKernel = "qkI420Quads";
  EXPECT_EQ(YUV_OpenCL_Initialize(d_.get(), FakeBuild<kYoMarker>), E_FAIL);
  g_fake.failKernel.clear();
  EXPECT_EQ(YUV_OpenCL_Initialize(d_.get(), FakeBuild<kYoMarker>), S_OK);
  EXPECT_EQ(g_fake.kernelsAlive, 35);
  EXPECT_EQ(g_fake.programsAlive, 1);
}

// Every entry of the table: its kernel, its argument sizes and its work size (a 1920 x 1080 frame,
// the RGB header of the variant's size; the fake device chooses no local size).
TEST_F(YuvOclFake, EntriesRunTheirKernels) {
  ASSERT_EQ(YUV_OpenCL_Initialize(d_.get(), FakeBuild<kYoMarker>), S_OK);
  const struct {
    int format;
    INT32 variant;
    const char* kernel;
    size_t args, gw, gh;
  } cases[] = {
      {0, 0, "qkUyvyFull", 15, 960, 1080},     {0, 1, "qkUyvyStepped", 16, 960, 540},
      {0, 3, "qkUyvyStepped", 16, 240, 135},   {1, 0, "qkYuyvFull", 15, 960, 1080},
      {1, 2, "qkYuyvStepped", 16, 480, 270},   {2, 0, "qkV210Full", 15, 320, 1080},
      {2, 1, "qkV210Half", 15, 320, 540},      {2, 2, "qkV210Quarter", 15, 160, 270},
      {2, 3, "qkV210Eighth", 15, 80, 135},     {3, 0, "qkP010Full", 17, 960, 1080},
      {3, 1, "qkP010Half", 17, 960, 540},      {3, 2, "qkP010Stepped", 18, 480, 270},
      {4, 0, "qkPl10Full", 17, 960, 1080},     {4, 3, "qkPl10Stepped", 18, 240, 135},
      {5, 0, "qkP210Full", 17, 960, 1080},     {5, 1, "qkP210Stepped", 18, 960, 540},
      {6, 0, "qkP410Full", 19, 1920, 1080},    {6, 1, "qkP410Half", 19, 960, 540},
      {6, 2, "qkP410Stepped", 20, 480, 270},   {7, 0, "qkA410Full", 21, 1920, 1080},
      {7, 3, "qkA410Stepped", 22, 240, 135},   {8, 0, "qkI420Quads", 20, 480, 540},
      {8, 1, "qkI420Stepped", 20, 960, 540},   {9, 0, "qkNv12Full", 17, 960, 1080},
      {9, 1, "qkNv12Half", 17, 960, 540},      {9, 3, "qkNv12Stepped", 18, 240, 135},
      {10, 0, "qkYv12Full", 19, 960, 1080},    {10, 1, "qkYv12Half", 19, 960, 540},
      {10, 2, "qkYv12Stepped", 20, 480, 270},  {11, 0, "qkYv16Full", 19, 960, 1080},
      {11, 3, "qkYv16Stepped", 20, 240, 135},
  };
  for (const auto& c : cases) {
    ResetCalls();
    const std::string what = std::string(kYoFourCCs[c.format]) + " variant " + std::to_string(c.variant);
    ASSERT_EQ(Entry(c.format, c.variant), S_OK) << what;
    ASSERT_EQ(g_fake.launches.size(), 1u) << what;
    EXPECT_EQ(g_fake.launches[0].kernel, c.kernel) << what;
    EXPECT_EQ(g_fake.launches[0].global[0], c.gw) << what;
    EXPECT_EQ(g_fake.launches[0].global[1], c.gh) << what;
    const std::vector<size_t> sizes = ArgSizes(c.kernel);
    ASSERT_EQ(sizes.size(), c.args) << what;
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], i == 10 ? 32u : i < 2 ? 8u : 4u) << what << " " << i;
    if (std::string(c.kernel).find("Stepped") != std::string::npos) {
      EXPECT_EQ((ArgValue<cl_int, 1>(c.kernel, cl_uint(c.args - 1)))[0], 1 << c.variant) << what;
    }
    EXPECT_TRUE(AllLocked()) << what;
  }

  // The common arguments: the float levels of the format, the gamma change from the frame's gamma
  // (1.0) to the bitmap's (2.2), the output size, the kernel parameter, the plane record.
  ResetCalls();
  ASSERT_EQ(Entry(9, 0), S_OK);  // NV12
  INT32 black, bias;
  float scale, crToR, cbToG, crToG, cbToB, curve[8];
  INT32 direction;
  QkYUV_GetDecodeLevels(73, 32, 2.2, QkYUV_GetColorMatrixEx(516, 1920, 1080), &black, &scale, &bias, &crToR, &cbToG,
                        &crToG, &cbToB);
  QkYUV_GetGammaConversion(1.0, 2.2, &direction, curve);
  EXPECT_EQ((ArgValue<cl_int, 1>("qkNv12Full", 2))[0], black);
  EXPECT_EQ((ArgValue<cl_int, 1>("qkNv12Full", 3))[0], bias);
  EXPECT_EQ((ArgValue<float, 1>("qkNv12Full", 4))[0], scale);
  const float terms[4] = {crToR, cbToG, crToG, cbToB};
  for (int i = 0; i < 4; ++i) EXPECT_EQ((ArgValue<float, 1>("qkNv12Full", cl_uint(5 + i)))[0], terms[i]);
  EXPECT_EQ((ArgValue<cl_int, 1>("qkNv12Full", 9))[0], direction);
  EXPECT_EQ(direction, -1);
  EXPECT_EQ((ArgValue<float, 8>("qkNv12Full", 10)), (std::vector<float>(curve, curve + 8)));
  EXPECT_EQ((ArgValue<cl_int, 1>("qkNv12Full", 11))[0], 1920);
  EXPECT_EQ((ArgValue<cl_int, 1>("qkNv12Full", 12))[0], 1080);
  EXPECT_EQ((ArgValue<cl_int, 1>("qkNv12Full", 13))[0], 5);
  EXPECT_EQ((ArgValue<cl_int, 1>("qkNv12Full", 14))[0], 1920);
  EXPECT_EQ((ArgValue<cl_int, 1>("qkNv12Full", 15))[0], 1920 * 1080);
  EXPECT_EQ((ArgValue<cl_int, 1>("qkNv12Full", 16))[0], 1920);
  // A410: the alpha plane behind the V plane, with its pitch.
  ASSERT_EQ(Entry(7, 0, 16, 2), S_OK);
  EXPECT_EQ((ArgValue<cl_int, 1>("qkA410Full", 19))[0], 128 + 32 * 2);
  EXPECT_EQ((ArgValue<cl_int, 1>("qkA410Full", 20))[0], 32);

  // I420 at full size: odd sizes refused; two-pixel items when the width leaves 2 over 4; the
  // interlace flag from the field order.
  ResetCalls();
  EXPECT_EQ(Entry(8, 0, 7, 4), E_NOTIMPL);
  EXPECT_EQ(Entry(8, 0, 8, 5), E_NOTIMPL);
  EXPECT_TRUE(g_fake.args.empty());
  info_.fieldOrder = 2;
  ASSERT_EQ(Entry(8, 0, 6, 4), S_OK);
  EXPECT_EQ(g_fake.launches.back().kernel, "qkI420Pairs");
  EXPECT_EQ(g_fake.launches.back().global[0], 3u);
  EXPECT_EQ(g_fake.launches.back().global[1], 2u);
  EXPECT_EQ((ArgValue<cl_int, 1>("qkI420Pairs", 19))[0], 1);
  info_.fieldOrder = 0;
  ASSERT_EQ(Entry(8, 0, 8, 4), S_OK);
  EXPECT_EQ(g_fake.launches.back().kernel, "qkI420Quads");
  EXPECT_EQ(g_fake.launches.back().global[0], 2u);
  EXPECT_EQ((ArgValue<cl_int, 1>("qkI420Quads", 19))[0], 0);
}

// The export: the six wider formats pass only with the switch on; unknown FourCCs (IYUV, Y41B, a
// lower-case "yuyv") and variants outside 0 to 3 fail; v210 variants 2 and 3 run their own kernels;
// a refused argument stops the entry before anything is enqueued.
TEST_F(YuvOclFake, ExportDispatchesAndGates) {
  ASSERT_EQ(YUV_OpenCL_Initialize(d_.get(), FakeBuild<kYoMarker>), S_OK);
  const BITMAPINFOHEADER rgb = YoHeader(64, 32);
  tQKYUVPLANES planes = {};
  auto call = [&](const char* fourcc, INT32 variant) {
    const int shift = variant >= 0 && variant < 4 ? variant : 0;
    const BITMAPINFOHEADER yuv = YoHeader(64 << shift, 32 << shift, YoFourCC(fourcc));
    QkYUVImageBytesAndOffsets(&yuv, &planes);
    return QkYUV_YUVToRGB_OCL(kFakeQueue, &rgb, rgbMem_, 0, &yuv, yuvMem_, &info_, 0, &planes, variant, 0);
  };
  for (const char* gated : {"NV12", "P010", "PL10", "P210", "P410", "A410"}) EXPECT_EQ(call(gated, 0), E_FAIL);
  for (const char* unknown : {"IYUV", "Y41B", "yuyv"}) EXPECT_EQ(call(unknown, 0), E_FAIL);
  EXPECT_EQ(call("UYVY", 4), E_FAIL);
  EXPECT_EQ(call("UYVY", -1), E_FAIL);
  EXPECT_TRUE(g_fake.args.empty());
  EXPECT_EQ(QkYUV_YUVToRGB_OCL(kFakeQueue, &rgb, rgbMem_, 0, nullptr, yuvMem_, &info_, 0, &planes, 0, 0), E_POINTER);

  for (const char* open : {"UYVY", "YUYV", "v210", "I420", "YV12", "YV16"}) EXPECT_EQ(call(open, 1), S_OK) << open;
  ResetCalls();
  EXPECT_EQ(call("v210", 2), S_OK);
  EXPECT_EQ(call("v210", 3), S_OK);
  ASSERT_EQ(g_fake.launches.size(), 2u);
  EXPECT_EQ(g_fake.launches[0].kernel, "qkV210Quarter");
  EXPECT_EQ(g_fake.launches[1].kernel, "qkV210Eighth");
  qk::yuvocl::SetExtendedFormats(true);
  for (const char* gated : {"NV12", "P010", "PL10", "P210", "P410", "A410"}) EXPECT_EQ(call(gated, 2), S_OK) << gated;

  ResetCalls();
  g_fake.failArg = 5;
  const DWORD launches = d_.get()->kernelLaunchCount;
  EXPECT_EQ(call("UYVY", 0), E_FAIL);
  EXPECT_EQ(ArgSizes("qkUyvyFull").size(), 6u);
  EXPECT_TRUE(g_fake.launches.empty());
  EXPECT_EQ(d_.get()->kernelLaunchCount, launches);
  EXPECT_EQ(d_.get()->lock.LockCount, 0);

  YUV_OpenCL_Shutdown();
  g_fake.failArg = -1;
  EXPECT_EQ(call("UYVY", 0), E_FAIL);
}

// ---- On the machine's OpenCL device -----------------------------------------------------------

class YuvOclDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (OpenDevice()) ready_ = YUV_OpenCL_Initialize(&g_device.dispatch, DevBuild) == S_OK;
    qk::yuvocl::SetExtendedFormats(true);
  }
  static void TearDownTestSuite() {
    YUV_OpenCL_Shutdown();
    qk::yuvocl::SetExtendedFormats(false);
  }
  void SetUp() override {
    if (!g_device.queue) GTEST_SKIP() << "no OpenCL device";
    ASSERT_TRUE(ready_) << g_device.buildLog;
  }
  static inline bool ready_ = false;
};

// A frame of random bytes of the format and size, on the host and in a buffer of the device.
struct YoFrame {
  BITMAPINFOHEADER header;
  tQKYUVPLANES planes = {};
  std::vector<BYTE> bytes;
  cl_mem buffer = nullptr;
  YoFrame(const char* fourcc, LONG w, LONG h, unsigned seed) : header(YoHeader(w, h, YoFourCC(fourcc))) {
    bytes.resize(size_t(QkYUVImageBytesAndOffsets(&header, &planes)));
    std::mt19937 rng(seed);
    for (BYTE& b : bytes) b = BYTE(rng());
    buffer = clCreateBuffer(g_device.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, bytes.size(), bytes.data(),
                            nullptr);
    EXPECT_NE(buffer, nullptr);
  }
  ~YoFrame() { clReleaseMemObject(buffer); }
};

// The GPU decode of every format and variant equals the CPU's float decode of the same frame of
// random codes: within 2e-5 (a few single-precision steps of values up to about 2) with equal
// gammas; within 2e-3 when the gamma changes, the GPU evaluating the exact curve where the CPU
// interpolates in its table (256 or 1024 steps). Full-size I420 also with field pairing and with
// two-pixel items.
TEST_F(YuvOclDevice, EveryFormatAndVariantMatchesTheCpu) {
  const struct {
    double frameGamma, bitmapGamma, tolerance;
  } gammas[] = {{0, 0, 2e-5}, {2.2, 2.2, 2e-5}, {1.0, 2.2, 2e-3}, {2.2, 1.0, 2e-3}};
  for (int f = 0; f < 12; ++f) {
    const YoFrame frame(kYoFourCCs[f], 96, 64, unsigned(f));
    for (INT32 variant = 0; variant < 4; ++variant)
      for (const auto& g : gammas) {
        tQKYUVINFO info = {0, 515, 0, 0, {}, g.frameGamma};
        const Bitmap want = RandomBitmap(QKPT_RGBAFLOAT, 96 >> variant, 64 >> variant, 1);
        const Bitmap got = RandomBitmap(QKPT_RGBAFLOAT, 96 >> variant, 64 >> variant, 2);
        const cl_mem image = ImageOf(got.get());
        ASSERT_EQ(QkYUV_YUVToRGB(want.get(), g.bitmapGamma, nullptr, 0, &frame.header, &info, frame.bytes.data(),
                                 &frame.planes, variant, 0),
                  S_OK);
        ASSERT_EQ(QkYUV_YUVToRGB_OCL(g_device.queue, got.get(), image, g.bitmapGamma, &frame.header, frame.buffer, &info,
                                     0, &frame.planes, variant, 0),
                  S_OK);
        EXPECT_LE(MaxDiff(BitmapBytesOf(image, got.get()), BytesOf(want.get()), true), g.tolerance)
            << kYoFourCCs[f] << " variant " << variant << " gammas " << g.frameGamma << " " << g.bitmapGamma;
        clReleaseMemObject(image);
      }
  }
  for (LONG width : {96L, 98L})
    for (DWORD fieldOrder : {0u, 1u}) {
      const YoFrame frame("I420", width, 12, 40);
      tQKYUVINFO info = {0, 516, 0, fieldOrder, {}, 0};
      const Bitmap want = RandomBitmap(QKPT_RGBAFLOAT, width, 12, 1), got = RandomBitmap(QKPT_RGBAFLOAT, width, 12, 2);
      const cl_mem image = ImageOf(got.get());
      ASSERT_EQ(QkYUV_YUVToRGB(want.get(), 0, nullptr, 0, &frame.header, &info, frame.bytes.data(), &frame.planes, 0,
                               0),
                S_OK);
      ASSERT_EQ(QkYUV_YUVToRGB_OCL(g_device.queue, got.get(), image, 0, &frame.header, frame.buffer, &info, 0,
                                   &frame.planes, 0, 0),
                S_OK);
      EXPECT_LE(MaxDiff(BitmapBytesOf(image, got.get()), BytesOf(want.get()), true), 2e-5)
          << "I420 width " << width << " field order " << fieldOrder;
      clReleaseMemObject(image);
    }
}

// The row order of the kernel parameter, the A410 alpha plane, and an 8-bit image, which takes the
// float decode rounded into its range.
TEST_F(YuvOclDevice, RowOrderAlphaAndByteImages) {
  const YoFrame frame("A410", 32, 16, 7);
  tQKYUVINFO info = {0, 516, 0, 0, {}, 0};
  const Bitmap want = RandomBitmap(QKPT_RGBAFLOAT, 32, 16, 1), got = RandomBitmap(QKPT_RGBAFLOAT, 32, 16, 2);
  const cl_mem image = ImageOf(got.get());
  ASSERT_EQ(QkYUV_YUVToRGB(want.get(), 0, nullptr, 0, &frame.header, &info, frame.bytes.data(), &frame.planes, 0, 0),
            S_OK);
  ASSERT_EQ(QkYUV_YUVToRGB_OCL(g_device.queue, got.get(), image, 0, &frame.header, frame.buffer, &info,
                               QKYUVOCL_TOPDOWN, &frame.planes, 0, 0),
            S_OK);
  const std::vector<BYTE> top = BitmapBytesOf(image, got.get()), cpu = BytesOf(want.get());
  const size_t stride = 32 * 16;
  double worst = 0;
  for (size_t r = 0; r < 16; ++r)
    for (size_t i = 0; i < stride; i += 4) {
      float a, b;
      std::memcpy(&a, &top[r * stride + i], 4);
      std::memcpy(&b, &cpu[(15 - r) * stride + i], 4);
      worst = std::max(worst, double(std::fabs(a - b)));
    }
  EXPECT_LE(worst, 2e-5);
  float alpha;
  std::memcpy(&alpha, &top[12], 4);
  EXPECT_NE(alpha, 1.0f);  // from the alpha plane
  clReleaseMemObject(image);

  const YoFrame packed("UYVY", 32, 16, 8);
  const Bitmap floats = RandomBitmap(QKPT_RGBAFLOAT, 32, 16, 3), bytes = RandomBitmap(QKPT_BGRA8, 32, 16, 4);
  const cl_mem byteImage = ImageOf(bytes.get());
  ASSERT_EQ(QkYUV_YUVToRGB(floats.get(), 0, nullptr, 0, &packed.header, &info, packed.bytes.data(), &packed.planes, 0,
                           0),
            S_OK);
  ASSERT_EQ(QkYUV_YUVToRGB_OCL(g_device.queue, bytes.get(), byteImage, 0, &packed.header, packed.buffer, &info, 0,
                               &packed.planes, 0, 0),
            S_OK);
  const std::vector<BYTE> b8 = BitmapBytesOf(byteImage, bytes.get()), f32 = BytesOf(floats.get());
  int worst8 = 0;
  for (size_t i = 0; i < b8.size(); ++i) {
    float v;
    std::memcpy(&v, &f32[i * 4], 4);
    const int want8 = int(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
    worst8 = std::max(worst8, std::abs(int(b8[i]) - want8));
  }
  EXPECT_LE(worst8, 1);
  clReleaseMemObject(byteImage);
}

TEST_F(YuvOclDevice, ShutdownReleasesEverything) {
  EXPECT_EQ(YUV_OpenCL_Shutdown(), 0);
  EXPECT_EQ(g_device.kernelsAlive, 0);
  EXPECT_EQ(g_device.programsAlive, 0);
}

}  // namespace yuvocl_test
