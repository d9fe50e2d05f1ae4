// The GPU forms of the filters and field operations: the host side on a fake OpenCL runtime (what
// is set, enqueued, locked, created and released), the recursive Gaussian's coefficients, and the
// kernels on the machine's OpenCL device against the CPU forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "image/filters/qkdibalpha.h"
#include "image/filters/qkdibchannel.h"
#include "image/filters/qkdibfield.h"
#include "image/filters/qkdibinterlace.h"
#include "image/filters/qkdibturn.h"
#include "image/filters/qkfilterocl.h"
#include "image/filters/qkinterlaceocl.h"
#include "ocl_test.h"
#include "tables_dib.h"

namespace filterocl_test {

using namespace ocltest;
using tables_test::Dib;
using tables_test::RandomDib;

// FakeBuild takes these arrays as template arguments. A string literal cannot be one, so each text
// needs a named object with static storage. kFhMarker goes with VidHelp_OpenCL_Initialize,
// kIlMarker with DibInterlace_OpenCL_Initialize.
inline constexpr char kFhMarker[] = "__kernel void qkFhBlurCombine";
inline constexpr char kIlMarker[] = "__kernel void qkIlResampled";

// A bare 32-bit header without pixels: the fake tests need only the size it carries. The 40 in
// biSize is the byte size of BITMAPINFOHEADER itself. A negative h is kept as it is and makes a
// top-down bitmap, which RefusalsAndFailures relies on.
BITMAPINFOHEADER FoHeader(LONG w, LONG h) {
  BITMAPINFOHEADER b = {};
  b.biSize = 40;
  b.biWidth = w;
  b.biHeight = h;
  b.biPlanes = 1;
  b.biBitCount = 32;
  return b;
}

// The tests run against g_fake, a global that records calls and injects failures, so SetUp
// replaces it with a fresh state. The two modules also outlive a test: if TearDown left one
// loaded, the next test's Initialize would answer S_FALSE and build nothing. TearDown runs before
// the fixture's members are destroyed, so d_ still exists while the modules shut down.
class FilterOclFake : public ::testing::Test {
 protected:
  void SetUp() override { g_fake = FakeState(); }
  void TearDown() override {
    VidHelp_OpenCL_Shutdown();
    DibInterlace_OpenCL_Shutdown();
  }
  FakeDispatch d_;
  // Made-up handle values, never dereferenced here. They are passed through the operations as
  // output, input and third image.
  const cl_mem a_ = reinterpret_cast<cl_mem>(0x100), b_ = reinterpret_cast<cl_mem>(0x200),
               c_ = reinterpret_cast<cl_mem>(0x300);
  // The two sizes are each other's quarter turn, so dst_ fits QkDibRotate90OCL with src_ as its
  // source.
  const BITMAPINFOHEADER src_ = FoHeader(640, 480), dst_ = FoHeader(480, 640);
  // Three different values, so that a change of order shows: the alpha image kernel has to receive
  // them as 0.3, 0.2, 0.1.
  const float colour_[3] = {0.1f, 0.2f, 0.3f};
};

// Every operation, with the kernel it runs.
struct FoCall {
  // For the blur, which runs two kernels, this names only the first.
  const char* kernel;
  std::function<HRESULT()> run;
};

// One sequence through the life of the modules, in which each stage builds on the state left by
// the one before: not initialised, builds that yield nothing, a build with one kernel refused, a
// second Initialize, and Shutdown. The interlace module then goes through a failed build, a
// rebuild and its own shutdown. Stages cannot be reordered or dropped without changing the counts
// that follow.
TEST_F(FilterOclFake, ModulesLiveFromInitializeToShutdown) {
  const BITMAPINFOHEADER& h = src_;
  // Ten operations that use eleven kernels between them, because the blur needs qkFhBlurPass and
  // qkFhBlurCombine. That is why ten kernels remain below when one is refused.
  const std::vector<FoCall> filters = {
      {"qkFhFieldBlend", [&] { return QkDibFieldBlendOCL(kFakeQueue, &h, a_, &h, b_); }},
      {"qkFhPremultiply", [&] { return QkDibPremultiplyOCL(kFakeQueue, &h, a_, b_); }},
      {"qkFhAlphaImage", [&] { return QkDibPrepAlphaImageOCL(kFakeQueue, &h, a_, b_, 0, colour_, 0, 0); }},
      {"qkFhChannelSet", [&] { return QkDibChannelSetOCL(kFakeQueue, &h, a_, b_, 1, 0.5); }},
      {"qkFhCrossFade", [&] { return QkDibWeightedCrossFadeOCL(kFakeQueue, &h, a_, 0.5f, 0, b_, 0.5f, c_); }},
      {"qkFhInterlace", [&] { return QkDibInterlaceFilterOCL(kFakeQueue, &h, a_, b_); }},
      {"qkFhRotate90", [&] { return QkDibRotate90OCL(kFakeQueue, &dst_, a_, &h, b_, 0); }},
      {"qkFhRotate180", [&] { return QkDibRotate180OCL(kFakeQueue, &h, a_, &h, b_); }},
      {"qkFhStereo",
       [&] {
         // The matrix values do not matter here, only that none of the six vector pointers is
         // null.
         const float v[4] = {1, 0, 0, 0};
         return S3D_DibCombine_MatrixOCL(kFakeQueue, &h, a_, &h, b_, &h, c_, v, v, v, v, v, v, 0);
       }},
      {"qkFhBlurPass", [&] { return QkDibGaussianBlurAlphaOCL(kFakeContext, kFakeQueue, &h, a_, 1, 1); }},
  };
  // Without its kernels an operation has to fail before it touches the runtime. The empty buffers
  // list matters for the blur, which would otherwise create its temporaries first and then find
  // that it has no kernel.
  const auto allFail = [&] {
    for (const FoCall& c : filters) EXPECT_EQ(c.run(), E_FAIL) << c.kernel;
    EXPECT_TRUE(g_fake.args.empty() && g_fake.launches.empty() && g_fake.buffers.empty());
  };
  allFail();
  // Neither a null build function nor one that builds nothing counts as an error: both give
  // S_FALSE. The operations keep failing afterwards and no program is left alive.
  EXPECT_EQ(VidHelp_OpenCL_Initialize(d_.get(), nullptr), S_FALSE);
  EXPECT_EQ(VidHelp_OpenCL_Initialize(d_.get(), FakeBuildNothing), S_FALSE);
  allFail();
  EXPECT_EQ(g_fake.programsAlive, 0);

  // One kernel refused: E_FAIL, the other ten are there; only its operation fails.
  g_fake.failKernel = "qkFhRotate180";
  EXPECT_EQ(VidHelp_OpenCL_Initialize(d_.get(), FakeBuild<kFhMarker>), E_FAIL);
  EXPECT_EQ(g_fake.created.size(), 10u);
  EXPECT_FALSE(g_fake.createLocked);  // the dispatch object does not ask for locked calls
  for (const FoCall& c : filters)
    EXPECT_EQ(c.run(), std::string(c.kernel) == "qkFhRotate180" ? E_FAIL : S_OK) << c.kernel;
  // Of the ten operations the half turn fails without a launch, which leaves nine. Eight of these
  // launch once and the blur four times: 8 + 4 = 12.
  EXPECT_EQ(d_.get()->kernelLaunchCount, 9u + 3u);  // the blur enqueues four kernels
  EXPECT_TRUE(AllLocked());

  // A second Initialize builds nothing but records the new dispatch object: its missing enqueue
  // entry now answers.
  FakeDispatch other;
  // A null entry imitates a runtime that lacks the function. The premultiply below reaches it only
  // if the module now works through this second object and no longer through d_.
  other.get()->clEnqueueNDRangeKernel = nullptr;
  other.get()->lockCalls = 1;
  EXPECT_EQ(VidHelp_OpenCL_Initialize(other.get(), FakeBuild<kFhMarker>), S_FALSE);
  // Still ten: the S_FALSE path created nothing, and the kernel refused earlier was not tried
  // again.
  EXPECT_EQ(g_fake.created.size(), 10u);
  EXPECT_EQ(QkDibPremultiplyOCL(kFakeQueue, &h, a_, b_), E_FAIL);
  EXPECT_EQ(other.get()->kernelLaunchCount, 1u);  // counted before the missing entry answered
  // The lock was asked for on this object, and the failing launch has to give it back on its way
  // out.
  EXPECT_EQ(other.get()->lock.LockCount, 0);
  d_.Watch();

  // Shutdown releases what was created, once.
  EXPECT_EQ(VidHelp_OpenCL_Shutdown(), S_OK);
  EXPECT_EQ(g_fake.kernelsAlive, 0);
  EXPECT_EQ(g_fake.programsAlive, 0);
  EXPECT_EQ(VidHelp_OpenCL_Shutdown(), S_OK);
  EXPECT_EQ(g_fake.programsReleased, 1);
  // allFail expects empty records, so the calls recorded by the operations above have to be
  // cleared first.
  ResetCalls();
  allFail();

  // The interlace module stands by its first kernel: a build that missed it is built again, and
  // what it had made goes first; with locked calls asked for, creation runs inside the lock.
  g_fake.failKernel = "qkIlCopy";
  d_.get()->lockCalls = 1;
  EXPECT_EQ(DibInterlace_OpenCL_Initialize(d_.get(), FakeBuild<kIlMarker>), E_FAIL);
  EXPECT_TRUE(g_fake.createLocked);
  EXPECT_EQ(QkDibCopyInterlaceOCL(kFakeQueue, &h, a_, &h, b_, 1), E_FAIL);
  // The failed build is still usable in part: the column copy has its kernel and works, while the
  // row copy, whose kernel was refused, fails.
  EXPECT_EQ(QkDibCopyInterlaceVerticalOCL(kFakeQueue, &h, a_, &h, b_, 1), S_OK);
  g_fake.failKernel.clear();
  // S_OK and not S_FALSE, since the module without its first kernel does not count as loaded and
  // is built anew.
  EXPECT_EQ(DibInterlace_OpenCL_Initialize(d_.get(), FakeBuild<kIlMarker>), S_OK);
  EXPECT_EQ(g_fake.programsAlive, 1);
  // The module's four kernels. Had the three from the failed build not been released first, seven
  // would be alive here, and two programs.
  EXPECT_EQ(g_fake.kernelsAlive, 4);
  EXPECT_EQ(DibInterlace_OpenCL_Initialize(d_.get(), FakeBuild<kIlMarker>), S_FALSE);
  EXPECT_EQ(DibInterlace_OpenCL_Shutdown(), S_OK);
  EXPECT_EQ(g_fake.kernelsAlive, 0);
  EXPECT_EQ(g_fake.programsAlive, 0);
  EXPECT_EQ(QkDibCopyInterlaceVerticalOCL(kFakeQueue, &h, a_, &h, b_, 1), E_FAIL);
}

// What each operation hands its kernel, by index and size, and the work it enqueues (the fake
// device chooses no local size, so the global size is the operation's own).
TEST_F(FilterOclFake, ArgumentsAndWorkSizes) {
  ASSERT_EQ(VidHelp_OpenCL_Initialize(d_.get(), FakeBuild<kFhMarker>), S_OK);
  ASSERT_EQ(DibInterlace_OpenCL_Initialize(d_.get(), FakeBuild<kIlMarker>), S_OK);
  const BITMAPINFOHEADER& h = src_;
  const float v[4] = {0.5f, 0.25f, 0.125f, 1};
  // sizes holds the byte size of each argument in index order, as a 64-bit build has them: 8 for
  // an image handle or a pair of ints, 16 for a vector of four, 4 for a single int or float. The
  // quarter turn, for example, takes two images, two int pairs and two single values: 8, 8, 8, 8,
  // 4, 4.
  struct Case {
    FoCall call;
    std::vector<size_t> sizes;
    size_t global0, global1;
  };
  // The work size follows the destination: the quarter turn runs over 480 x 640, the size of dst_.
  // The field copy with a destination step of 2 runs over 480 / 2 = 240 rows. The field blend is
  // given a null source header on purpose, as it has to succeed without one.
  const std::vector<Case> cases = {
      {{"qkFhFieldBlend", [&] { return QkDibFieldBlendOCL(kFakeQueue, &h, a_, nullptr, b_); }}, {8, 8, 4, 4}, 640, 480},
      {{"qkFhPremultiply", [&] { return QkDibPremultiplyOCL(kFakeQueue, &h, a_, b_); }}, {8, 8, 4, 4}, 640, 480},
      {{"qkFhAlphaImage", [&] { return QkDibPrepAlphaImageOCL(kFakeQueue, &h, a_, b_, 1, colour_, 2.2, 1); }},
       {8, 8, 16, 4, 4}, 640, 480},
      {{"qkFhChannelSet", [&] { return QkDibChannelSetOCL(kFakeQueue, &h, a_, b_, 0, 0.25); }},
       {8, 8, 16, 16, 16, 4, 4}, 640, 480},
      {{"qkFhCrossFade", [&] { return QkDibWeightedCrossFadeOCL(kFakeQueue, &h, a_, 0.25f, 7, b_, 0.75f, c_); }},
       {8, 4, 8, 4, 8, 4, 4}, 640, 480},
      {{"qkFhInterlace", [&] { return QkDibInterlaceFilterOCL(kFakeQueue, &h, a_, b_); }}, {8, 4, 4, 8}, 640, 480},
      {{"qkFhRotate90", [&] { return QkDibRotate90OCL(kFakeQueue, &dst_, a_, &h, b_, 1); }}, {8, 8, 8, 8, 4, 4}, 480,
       640},
      {{"qkFhRotate180", [&] { return QkDibRotate180OCL(kFakeQueue, &h, a_, &h, b_); }}, {8, 8, 8, 4, 4}, 640, 480},
      {{"qkFhStereo", [&] { return S3D_DibCombine_MatrixOCL(kFakeQueue, &h, a_, &h, b_, &h, c_, v, v, v, v, v, v, 3); }},
       {8, 4, 4, 8, 8, 16, 16, 16, 16, 16, 16, 4}, 640, 480},
      {{"qkIlCopy", [&] { return QkDibCopyInterlaceOCL(kFakeQueue, &h, a_, &h, b_, 1); }}, {8, 8, 16, 16, 4, 4}, 640, 480},
      {{"qkIlCopyVertical", [&] { return QkDibCopyInterlaceVerticalOCL(kFakeQueue, &h, a_, &h, b_, 0); }},
       {8, 8, 16, 16, 4, 4}, 640, 480},
      {{"qkIlCopyField", [&] { return QkDibCopyInterlaceCopyFieldOCL(kFakeQueue, &h, a_, 2, 1, &h, b_, 1, 0); }},
       {8, 8, 8, 8, 4, 4}, 640, 240},
      {{"qkIlResampled", [&] { return QkDibResampledInterlacedFrameOCL(kFakeQueue, &h, a_, &h, b_, 0, 0.25f); }},
       {8, 8, 16, 4, 4, 4}, 640, 480},
  };
  for (const Case& c : cases) {
    // Clears the records of the previous case, so that launches[0] and the argument list belong to
    // this operation alone.
    ResetCalls();
    ASSERT_EQ(c.call.run(), S_OK) << c.call.kernel;
    EXPECT_EQ(ArgSizes(c.call.kernel), c.sizes) << c.call.kernel;
    ASSERT_EQ(g_fake.launches.size(), 1u) << c.call.kernel;
    const LaunchCall& l = g_fake.launches[0];
    EXPECT_EQ(l.kernel, c.call.kernel);
    EXPECT_EQ(l.dims, 2u);
    EXPECT_EQ(l.global[0], c.global0) << c.call.kernel;
    EXPECT_EQ(l.global[1], c.global1) << c.call.kernel;
    EXPECT_TRUE(l.localNull);
    EXPECT_TRUE(AllLocked()) << c.call.kernel;
  }
  // The counter sits in the dispatch object, which ResetCalls does not clear, so it adds up over
  // the whole loop, one launch for each case.
  EXPECT_EQ(d_.get()->kernelLaunchCount, cases.size());

  // The values that the operations work out.
  using F4 = std::vector<float>;
  using I4 = std::vector<cl_int>;
  ResetCalls();
  QkDibRotate90OCL(kFakeQueue, &dst_, a_, &h, b_, 1);
  // The extra parentheses round ArgValue and the braced list keep the preprocessor from splitting
  // the macro's arguments at their commas. Argument 2 is the source pixel to start from and
  // argument 3 the step: direction 1 starts at the last column, 640 - 1 = 639, and walks x
  // backwards. Direction 0 starts at the last row, 480 - 1 = 479, and walks y backwards.
  EXPECT_EQ((ArgValue<cl_int, 2>("qkFhRotate90", 2)), (I4{639, 0}));
  EXPECT_EQ((ArgValue<cl_int, 2>("qkFhRotate90", 3)), (I4{-1, 1}));
  QkDibRotate90OCL(kFakeQueue, &dst_, a_, &h, b_, 0);
  EXPECT_EQ((ArgValue<cl_int, 2>("qkFhRotate90", 2)), (I4{0, 479}));
  EXPECT_EQ((ArgValue<cl_int, 2>("qkFhRotate90", 3)), (I4{1, -1}));
  QkDibRotate180OCL(kFakeQueue, &h, a_, &h, b_);
  // The half turn counts back from the last source pixel on both axes: 640 - 1 and 480 - 1.
  EXPECT_EQ((ArgValue<cl_int, 2>("qkFhRotate180", 2)), (I4{639, 479}));

  // Channel masks: memory channel 0 (blue) is lane 2; 4 sets every lane; 7 none.
  const struct {
    int channel;
    F4 set;
  } masks[] = {{0, {0, 0, 1, 0}}, {1, {0, 1, 0, 0}}, {2, {1, 0, 0, 0}}, {3, {0, 0, 0, 1}},
               {4, {1, 1, 1, 1}}, {7, {0, 0, 0, 0}}, {-1, {0, 0, 0, 0}}};
  for (const auto& m : masks) {
    QkDibChannelSetOCL(kFakeQueue, &h, a_, b_, m.channel, 0.25);
    // Argument 3 marks the lanes that take the new value and argument 2 the lanes that keep the
    // pixel's own, so in each lane the two add up to 1. For channel 0 they are 0, 0, 1, 0 and 1,
    // 1, 0, 1. Channels 7 and -1 set nothing, which leaves a keep mask of all ones.
    const F4 set = ArgValue<float, 4>("qkFhChannelSet", 3), keep = ArgValue<float, 4>("qkFhChannelSet", 2);
    EXPECT_EQ(set, m.set) << m.channel;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(keep[i], 1.0f - m.set[i]) << m.channel;
    EXPECT_EQ((ArgValue<float, 4>("qkFhChannelSet", 4)), (F4{0.25f, 0.25f, 0.25f, 0.25f}));
  }
  // The matte colour in lane order, zero without one; the mode dispatch of QkDibPrepAlphaOCL.
  QkDibPrepAlphaImageOCL(kFakeQueue, &h, a_, b_, 0, colour_, 0, 0);
  EXPECT_EQ((ArgValue<float, 4>("qkFhAlphaImage", 2)), (F4{0.3f, 0.2f, 0.1f, 0}));
  QkDibPrepAlphaImageOCL(kFakeQueue, &h, a_, b_, 0, nullptr, 0, 0);
  EXPECT_EQ((ArgValue<float, 4>("qkFhAlphaImage", 2)), (F4{0, 0, 0, 0}));
  ResetCalls();
  // Modes run from -1 to 3. The first value on either side is refused before any argument is set.
  EXPECT_EQ(QkDibPrepAlphaOCL(kFakeQueue, &h, a_, b_, -2, colour_, 0, 0), E_NOTIMPL);
  EXPECT_EQ(QkDibPrepAlphaOCL(kFakeQueue, &h, a_, b_, 4, colour_, 0, 0), E_NOTIMPL);
  EXPECT_TRUE(g_fake.args.empty());
  // Indexed by mode + 1, because the modes start at -1: modes -1 and 0 both end in the channel
  // kernel, 1 in the premultiply, 2 and 3 in the alpha image.
  const char* byMode[] = {"qkFhChannelSet", "qkFhChannelSet", "qkFhPremultiply", "qkFhAlphaImage", "qkFhAlphaImage"};
  for (int mode = -1; mode <= 3; ++mode) {
    ResetCalls();
    EXPECT_EQ(QkDibPrepAlphaOCL(kFakeQueue, &h, a_, b_, mode, colour_, 0, 0), S_OK);
    ASSERT_EQ(g_fake.launches.size(), 1u);
    EXPECT_EQ(g_fake.launches[0].kernel, byMode[mode + 1]) << mode;
  }
  QkDibPrepAlphaOCL(kFakeQueue, &h, a_, b_, 0, colour_, 0, 0);
  // Mode 0 makes the picture opaque: the colour lanes are kept, and the alpha lane is replaced by
  // 1.
  EXPECT_EQ((ArgValue<float, 4>("qkFhChannelSet", 2)), (F4{1, 1, 1, 0}));
  EXPECT_EQ((ArgValue<float, 4>("qkFhChannelSet", 3)), (F4{0, 0, 0, 1}));
  EXPECT_EQ((ArgValue<float, 4>("qkFhChannelSet", 4)), (F4{1, 1, 1, 1}));

  // The row vectors of the interlaced copies and of the rebuilt frame (480 rows, 640 columns).
  const struct {
    DWORD field;
    // first applies to even rows and second to odd ones. Each holds two row offsets, then the
    // lowest and highest row that may be read. Field 1 keeps the odd rows (0, 0) and makes the
    // even ones from the rows above and below (-1, 1) within 1 to 479. Row 0 would need row -1,
    // which is limited to 1, so both of its neighbours are row 1. With field 0, row 479 likewise
    // finds 478 on both sides.
    I4 first, second;
  } rows[] = {{1, {-1, 1, 1, 479}, {0, 0, 0, 479}}, {0, {0, 0, 0, 479}, {-1, 1, 0, 478}}};
  for (const auto& r : rows) {
    QkDibCopyInterlaceOCL(kFakeQueue, &h, a_, &h, b_, r.field);
    EXPECT_EQ((ArgValue<cl_int, 4>("qkIlCopy", 2)), r.first);
    EXPECT_EQ((ArgValue<cl_int, 4>("qkIlCopy", 3)), r.second);
  }
  QkDibCopyInterlaceVerticalOCL(kFakeQueue, &h, a_, &h, b_, 0);
  // The same vector for odd columns: limits of 0 and 638, the last even column of 640.
  EXPECT_EQ((ArgValue<cl_int, 4>("qkIlCopyVertical", 3)), (I4{-1, 1, 0, 638}));
  QkDibResampledInterlacedFrameOCL(kFakeQueue, &h, a_, &h, b_, 0, 0.25f);
  EXPECT_EQ((ArgValue<cl_int, 4>("qkIlResampled", 2)), (I4{-1, 1, 0, 478}));
  // Field 0 passes on 1 - 0.25 = 0.75, while the call with field 2 below passes the weight
  // unchanged. Field 2 also gets the row vector of field 1, limited to 1 to 479.
  EXPECT_EQ((ArgValue<float, 1>("qkIlResampled", 3)), (F4{0.75f}));
  QkDibResampledInterlacedFrameOCL(kFakeQueue, &h, a_, &h, b_, 2, 0.25f);
  EXPECT_EQ((ArgValue<cl_int, 4>("qkIlResampled", 2)), (I4{-1, 1, 1, 479}));
  EXPECT_EQ((ArgValue<float, 1>("qkIlResampled", 3)), (F4{0.25f}));
  QkDibCopyInterlaceCopyFieldOCL(kFakeQueue, &h, a_, 3, 2, &h, b_, 1, 5);
  EXPECT_EQ((ArgValue<cl_int, 2>("qkIlCopyField", 2)), (I4{3, 2}));
  EXPECT_EQ((ArgValue<cl_int, 2>("qkIlCopyField", 3)), (I4{1, 5}));
  // The number of rows to copy: 480 rows at a destination step of 3 make 160.
  EXPECT_EQ((ArgValue<cl_int, 1>("qkIlCopyField", 5)), (I4{160}));
}

// Operands that cannot run: a null header or vector, a row step below 1, a header without pixels;
// a refused argument or enqueue. None leaves the lock held.
TEST_F(FilterOclFake, RefusalsAndFailures) {
  ASSERT_EQ(VidHelp_OpenCL_Initialize(d_.get(), FakeBuild<kFhMarker>), S_OK);
  ASSERT_EQ(DibInterlace_OpenCL_Initialize(d_.get(), FakeBuild<kIlMarker>), S_OK);
  const BITMAPINFOHEADER& h = src_;
  // The first has no columns and therefore no pixels. The second is top-down, its negative height
  // still standing for 480 rows.
  const BITMAPINFOHEADER empty = FoHeader(0, 480), topDown = FoHeader(640, -480);
  const float v[4] = {};
  EXPECT_EQ(QkDibPremultiplyOCL(kFakeQueue, nullptr, a_, b_), E_POINTER);
  EXPECT_EQ(QkDibRotate90OCL(kFakeQueue, &dst_, a_, nullptr, b_, 0), E_POINTER);
  // Only the last of the six vectors is null, so the check has to reach the end of the list.
  EXPECT_EQ(S3D_DibCombine_MatrixOCL(kFakeQueue, &h, a_, &h, b_, &h, c_, v, v, v, v, v, nullptr, 0), E_POINTER);
  // The number of rows comes from dividing the height by this step, so 0 has to be refused before
  // the division.
  EXPECT_EQ(QkDibCopyInterlaceCopyFieldOCL(kFakeQueue, &h, a_, 0, 0, &h, b_, 1, 0), E_INVALIDARG);
  EXPECT_EQ(QkDibCopyInterlaceCopyFieldOCL(kFakeQueue, &h, a_, -2, 0, &h, b_, 1, 0), E_INVALIDARG);
  // A step beyond the height is valid but leaves 480 / 481 = 0 rows: S_OK, and nothing is
  // enqueued.
  EXPECT_EQ(QkDibCopyInterlaceCopyFieldOCL(kFakeQueue, &h, a_, 481, 0, &h, b_, 1, 0), S_OK);
  EXPECT_EQ(QkDibFieldBlendOCL(kFakeQueue, &empty, a_, &empty, b_), S_OK);
  EXPECT_EQ(QkDibGaussianBlurAlphaOCL(kFakeContext, kFakeQueue, &empty, a_, 1, 1), S_OK);
  // Covers the empty operands and the oversized step together. The blur must not have created its
  // temporaries for an empty picture either.
  EXPECT_TRUE(g_fake.launches.empty() && g_fake.buffers.empty());
  EXPECT_EQ(QkDibInterlaceFilterOCL(kFakeQueue, &topDown, a_, b_), S_OK);  // counted by its rows
  ASSERT_EQ(g_fake.launches.size(), 1u);
  EXPECT_EQ(g_fake.launches[0].global[1], 480u);
  EXPECT_EQ((ArgValue<cl_int, 1>("qkFhInterlace", 2)), (std::vector<cl_int>{480}));

  ResetCalls();
  g_fake.failArg = 2;
  // The counter carries over from the calls above, so the checks below compare against this value.
  const DWORD launches = d_.get()->kernelLaunchCount;
  EXPECT_EQ(QkDibChannelSetOCL(kFakeQueue, &h, a_, b_, 1, 1.0), E_FAIL);
  // The refused argument has index 2 and is itself recorded, hence three entries.
  EXPECT_EQ(ArgSizes("qkFhChannelSet").size(), 3u);  // nothing after the refused one
  EXPECT_TRUE(g_fake.launches.empty());
  EXPECT_EQ(d_.get()->kernelLaunchCount, launches);
  g_fake.failArg = -1;
  g_fake.failEnqueue = true;
  EXPECT_EQ(QkDibPremultiplyOCL(kFakeQueue, &h, a_, b_), E_FAIL);
  // A refused enqueue is counted, while a refused argument was not: the counter rises at the
  // launch, before the runtime's answer is known.
  EXPECT_EQ(d_.get()->kernelLaunchCount, launches + 1);
  EXPECT_EQ(d_.get()->lock.LockCount, 0);
}

// The blur's host side: its temporaries (two float planes, the quarter-turned alpha image), the
// two passes of two kernels with the sizes exchanged, and the temporaries released also when one
// cannot be made.
TEST_F(FilterOclFake, GaussianBlurRunsTwoPassesOnTemporaries) {
  ASSERT_EQ(VidHelp_OpenCL_Initialize(d_.get(), FakeBuild<kFhMarker>), S_OK);
  g_fake.deviceMax = 256;
  g_fake.deviceItems[0] = g_fake.deviceItems[1] = 1024;
  const BITMAPINFOHEADER h = FoHeader(64, 48);
  ASSERT_EQ(QkDibGaussianBlurAlphaOCL(kFakeContext, kFakeQueue, &h, a_, 2, 0), S_OK);
  // One float for each pixel in both planes: 64 x 48 x 4 = 12288 bytes.
  EXPECT_EQ(g_fake.buffers, (std::vector<size_t>{64 * 48 * 4, 64 * 48 * 4}));
  ASSERT_EQ(g_fake.images.size(), 1u);
  EXPECT_EQ(g_fake.images[0], (std::vector<size_t>{48, 64, CL_A, CL_FLOAT}));
  ASSERT_EQ(g_fake.launches.size(), 4u);
  // A recursive pass is one-dimensional with two work items for each line: 2 x 64 columns = 128,
  // then 2 x 48 = 96 once the picture is turned. The combining kernel covers the picture, first as
  // 64 x 48, then as 48 x 64. The vertical radius is therefore used first and the horizontal one
  // last.
  const struct {
    const char* kernel;
    cl_uint dims;
    size_t g0, g1;
    bool localNull;
  } want[] = {{"qkFhBlurPass", 1, 128, 0, true},
              {"qkFhBlurCombine", 2, 64, 48, false},
              {"qkFhBlurPass", 1, 96, 0, true},
              {"qkFhBlurCombine", 2, 48, 64, false}};
  for (int i = 0; i < 4; ++i) {
    const LaunchCall& l = g_fake.launches[size_t(i)];
    EXPECT_EQ(l.kernel, want[i].kernel);
    EXPECT_EQ(l.dims, want[i].dims);
    EXPECT_EQ(l.global[0], want[i].g0);
    // A one-dimensional launch has no second size to compare.
    if (want[i].dims == 2) {
      EXPECT_EQ(l.global[1], want[i].g1);
    }
    if (want[i].localNull) {
      EXPECT_TRUE(l.localNull);  // the combining passes take their kernel's cached local size
    }
  }
  // Both launches of the kernel are listed one after the other, ten arguments each: three memory
  // objects, five coefficient groups of eight floats (32 bytes) and two ints.
  EXPECT_EQ(ArgSizes("qkFhBlurPass"), (std::vector<size_t>{8, 8, 8, 32, 32, 32, 32, 32, 4, 4, 8, 8, 8, 32, 32, 32,
                                                            32, 32, 4, 4}));
  // The last pass's groups are those of the horizontal radius 2, the numerator's three values
  // followed by zeros; the sizes come exchanged.
  const qk::filterocl::BlurCoefficients cx = qk::filterocl::BlurCoefficientsOf(2);
  const std::vector<float> numerator = ArgValue<float, 8>("qkFhBlurPass", 3);
  // A group has five values, but OpenCL has no vector of five, so it travels in one of eight with
  // the last three lanes zero. The coefficients are worked out in double and handed over as float,
  // so the expected value is narrowed in the same way before the exact comparison.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(numerator[size_t(i)], float(cx.group[0][i]));
  EXPECT_EQ(numerator[5] + numerator[6] + numerator[7], 0.0f);
  EXPECT_EQ((ArgValue<cl_int, 1>("qkFhBlurPass", 8)), (std::vector<cl_int>{48}));
  EXPECT_EQ(g_fake.memAlive, 0);
  EXPECT_TRUE(AllLocked());

  ResetCalls();
  g_fake.failImage = true;
  // The image fails after both buffers have been made. They have to be released again, and no
  // kernel may run on an incomplete set.
  EXPECT_EQ(QkDibGaussianBlurAlphaOCL(kFakeContext, kFakeQueue, &h, a_, 2, 0), E_FAIL);
  EXPECT_TRUE(g_fake.launches.empty());
  EXPECT_EQ(g_fake.buffers.size(), 2u);
  EXPECT_EQ(g_fake.memAlive, 0);
  g_fake.failImage = false;
  // This time the entry itself is missing, so the blur fails at its first temporary. The lock must
  // be free afterwards all the same.
  d_.get()->clCreateBuffer = nullptr;
  EXPECT_EQ(QkDibGaussianBlurAlphaOCL(kFakeContext, kFakeQueue, &h, a_, 2, 0), E_FAIL);
  EXPECT_EQ(d_.get()->lock.LockCount, 0);
}

// Operations of both modules from several threads on one dispatch object: each holds the object's
// lock from its first argument to its (last) enqueue, so no thread's calls fall between another's;
// every launch is counted.
TEST_F(FilterOclFake, OperationsFromSeveralThreadsDoNotInterleave) {
  ASSERT_EQ(VidHelp_OpenCL_Initialize(d_.get(), FakeBuild<kFhMarker>), S_OK);
  ASSERT_EQ(DibInterlace_OpenCL_Initialize(d_.get(), FakeBuild<kIlMarker>), S_OK);
  const BITMAPINFOHEADER h = FoHeader(64, 48);
  std::vector<std::thread> threads;
  // One thread for each kind of operation: a single launch from either module, and the blur with
  // its four launches and its temporaries, which would be the easiest to break into.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const HRESULT hr = t == 0   ? QkDibChannelSetOCL(kFakeQueue, &h, a_, b_, 2, 0.5)
                           : t == 1 ? QkDibCopyInterlaceOCL(kFakeQueue, &h, a_, &h, b_, 1)
                                    : QkDibGaussianBlurAlphaOCL(kFakeContext, kFakeQueue, &h, a_, 1, 1);
        EXPECT_EQ(hr, S_OK);
      }
    });
  // The recorded order may be read only after all threads have ended.
  for (std::thread& t : threads) t.join();
  // Another thread's calls come only after an operation's last launch (the blur's fourth).
  int blurLaunches = 0;
  // True at the start, as no operation is open before the first event. After that it tells whether
  // the event just seen closed one, and the thread may change only where it did.
  bool operationEnded = true;
  for (size_t i = 0; i < g_fake.order.size(); ++i) {
    const FakeState::Event& e = g_fake.order[i];
    if (i && e.thread != g_fake.order[i - 1].thread) { EXPECT_TRUE(operationEnded) << "call " << i; }
    operationEnded = false;
    // An argument leaves the operation open. A launch closes it, except for the blur, which is
    // recognised by the start of its kernel names and closes at each fourth launch. The short
    // circuit makes the counter count blur launches only, and since a single thread blurs, one
    // counter is enough.
    if (e.launch) operationEnded = e.kernel.rfind("qkFhBlur", 0) != 0 || ++blurLaunches % 4 == 0;
  }
  EXPECT_EQ(g_fake.launches.size(), 100u + 100u + 400u);
  // 100 + 100 + 4 x 100. The threads share this counter, so a launch counted outside the lock
  // could be lost.
  EXPECT_EQ(d_.get()->kernelLaunchCount, 600u);
  EXPECT_TRUE(AllLocked());
  EXPECT_EQ(g_fake.memAlive, 0);
}

// The recursion that the coefficient groups define, run in double precision over an impulse, is
// a Gaussian of the radius's sigma: unit gain, and within a fraction of its peak of the sampled
// Gaussian (third order up to sigma 100, second order beyond).
TEST(FilterOclBlur, CoefficientsMakeAGaussian) {
  // Radius 0 does not mean sigma 0: it still blurs slightly.
  EXPECT_NEAR(qk::filterocl::BlurCoefficientsOf(0).sigma, 0.4506, 1e-4);
  // The feedback value of index 3 tells the order: it is zero when the recursion looks back only
  // two steps.
  EXPECT_NE(qk::filterocl::BlurCoefficientsOf(0).group[1][3], 0.0);   // third order
  EXPECT_EQ(qk::filterocl::BlurCoefficientsOf(400).group[1][3], 0.0);  // second order
  // The sign of the radius is ignored.
  EXPECT_EQ(qk::filterocl::BlurCoefficientsOf(-3).sigma, qk::filterocl::BlurCoefficientsOf(3).sigma);
  const struct {
    double radius, tolerance;
  } cases[] = {{0, 0.006}, {1, 0.006}, {6, 0.006}, {40, 0.006}, {400, 0.04}};
  for (const auto& c : cases) {
    const qk::filterocl::BlurCoefficients k = qk::filterocl::BlurCoefficientsOf(c.radius);
    // a weighs the input of the forward run, cc that of the backward run, and b holds the feedback
    // that both share. b[0] is not used in the sums below.
    const double(&a)[5] = k.group[0];
    const double(&b)[5] = k.group[1];
    const double(&cc)[5] = k.group[2];
    // The line grows with sigma, so that the tails die out before its ends: about 12 sigma + 20
    // samples on each side of the impulse. Radius 0 gives int(24 x 0.4506) + 40 = 50 samples with
    // the impulse at 25.
    const int n = int(24 * k.sigma) + 40, m = n / 2;
    std::vector<double> x(size_t(n), 0.0), yp(size_t(n), 0.0), ym(size_t(n), 0.0);
    x[size_t(m)] = 1;
    // Samples beyond the ends count as zero, so both runs start from rest.
    auto at = [n](const std::vector<double>& v, int i) { return i >= 0 && i < n ? v[size_t(i)] : 0.0; };
    for (int i = 0; i < n; ++i) {
      double y = 0;
      for (int j = 0; j < 5; ++j) y += a[j] * at(x, i - j);
      for (int j = 1; j < 5; ++j) y -= b[j] * at(yp, i - j);
      yp[size_t(i)] = y;
    }
    // The backward run reads only samples after i. Its input sum starts at j = 1 because the
    // forward run has already counted the sample at i through a[0]. Starting at 0 would count the
    // centre twice.
    for (int i = n - 1; i >= 0; --i) {
      double y = 0;
      for (int j = 1; j < 5; ++j) y += cc[j] * at(x, i + j) - b[j] * at(ym, i + j);
      ym[size_t(i)] = y;
    }
    double sum = 0, gauss = 0, worst = 0;
    // The sum of the sampled bell. Dividing by it gives the reference unit gain too and makes its
    // peak 1 / gauss, the scale for the tolerance below.
    for (int i = 0; i < n; ++i) gauss += std::exp(-(i - m) * (i - m) / (2 * k.sigma * k.sigma));
    for (int i = 0; i < n; ++i) {
      const double y = yp[size_t(i)] + ym[size_t(i)], g = std::exp(-(i - m) * (i - m) / (2 * k.sigma * k.sigma)) / gauss;
      sum += y;
      worst = std::max(worst, std::fabs(y - g));
    }
    EXPECT_NEAR(sum, 1.0, 1e-6) << c.radius;
    EXPECT_LT(worst, c.tolerance / gauss) << c.radius;  // a fraction of the peak 1 / gauss
  }
}

// ---- On the machine's OpenCL device -----------------------------------------------------------

class FilterOclDevice : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the kernels are built a single time. Without a device ready_
  // stays false, and the tests are skipped before they look at it.
  static void SetUpTestSuite() {
    if (!OpenDevice()) return;
    ready_ = VidHelp_OpenCL_Initialize(&g_device.dispatch, DevBuild) == S_OK &&
             DibInterlace_OpenCL_Initialize(&g_device.dispatch, DevBuild) == S_OK;
  }
  static void TearDownTestSuite() {
    VidHelp_OpenCL_Shutdown();
    DibInterlace_OpenCL_Shutdown();
  }
  void SetUp() override {
    // A machine without a device skips the tests, but a device on which the kernels do not build
    // is a failure, reported with the build log.
    if (!g_device.queue) GTEST_SKIP() << "no OpenCL device";
    ASSERT_TRUE(ready_) << g_device.buildLog;
  }
  // Static because gtest makes a new fixture object for each test, while this result belongs to
  // the suite.
  static inline bool ready_ = false;
};

// Owns both images and releases them at the end of the scope. A copy would release them a second
// time, so it is only used in place.
struct FoImages {
  cl_mem in, out;
  explicit FoImages(const BITMAPINFOHEADER* h) : in(ImageOf(h)), out(ImageOf(h)) {}
  ~FoImages() {
    clReleaseMemObject(in);
    clReleaseMemObject(out);
  }
};

// The CPU forms take raw operands, a pixel pointer with bounds, row step and pixel size. These
// three helpers derive them from a bitmap's header, so that both forms work on the same picture.
RECT FoBounds(const BITMAPINFOHEADER* h) { return {0, 0, h->biWidth, LONG(qk::DibRows(h))}; }
INT32 FoStride(const BITMAPINFOHEADER* h) { return INT32(qk::DibStride(h->biBitCount, h->biWidth)); }
INT32 FoPixel(const BITMAPINFOHEADER* h) { return h->biBitCount / 8; }

// Every single-image operation against its CPU form on 8-bit and float pictures of odd width:
// exact for 8-bit, within a float rounding for float (the same operations in the same order).
TEST_F(FilterOclDevice, OperationsMatchTheirCpuForms) {
  using GpuOp = std::function<HRESULT(const BITMAPINFOHEADER*, cl_mem out, cl_mem in, cl_mem second)>;
  using CpuOp = std::function<HRESULT(BITMAPINFOHEADER* out, const BITMAPINFOHEADER* second)>;
  const float matte[3] = {0.2f, 0.5f, 0.9f};
  const struct {
    const char* name;
    GpuOp gpu;
    CpuOp cpu;  // works on a copy of the input (out), with the second picture where it takes two
  } ops[] = {
      {"field blend", [](auto h, cl_mem o, cl_mem i, cl_mem) { return QkDibFieldBlendOCL(g_device.queue, h, o, h, i); },
       [](BITMAPINFOHEADER* o, const BITMAPINFOHEADER*) {
         const RECT b = FoBounds(o);
         // The blend reads neighbouring pixels, so it cannot run in place: rows already written
         // would feed into the next ones. The input is copied before the output overwrites it.
         std::vector<BYTE> in = BytesOf(o);
         return QkDibFieldBlend(QkDibPackedBits(o), &b, FoStride(o), nullptr, in.data(), &b, FoStride(o), nullptr,
                                FoPixel(o));
       }},
      {"premultiply", [](auto h, cl_mem o, cl_mem i, cl_mem) { return QkDibPremultiplyOCL(g_device.queue, h, o, i); },
       [](BITMAPINFOHEADER* o, const BITMAPINFOHEADER*) {
         const RECT b = FoBounds(o);
         return QkDibPremultiply(QkDibPackedBits(o), &b, FoStride(o), nullptr, FoPixel(o));
       }},
      {"matte removal",
       [&](auto h, cl_mem o, cl_mem i, cl_mem) {
         // Mode 3 of the dispatching form corresponds to QkDibPrepAlphaImage with 1 as its fifth
         // argument, which the CPU side calls directly.
         return QkDibPrepAlphaOCL(g_device.queue, h, o, i, 3, matte, 0, 0);
       },
       [&](BITMAPINFOHEADER* o, const BITMAPINFOHEADER*) {
         const RECT b = FoBounds(o);
         return QkDibPrepAlphaImage(QkDibPackedBits(o), &b, FoStride(o), nullptr, 1, matte, FoPixel(o), 0, 0);
       }},
      {"colour limited to alpha",
       [](auto h, cl_mem o, cl_mem i, cl_mem) {
         return QkDibPrepAlphaImageOCL(g_device.queue, h, o, i, 0, nullptr, 0, 0);
       },
       [](BITMAPINFOHEADER* o, const BITMAPINFOHEADER*) {
         const RECT b = FoBounds(o);
         return QkDibPrepAlphaImage(QkDibPackedBits(o), &b, FoStride(o), nullptr, 0, nullptr, FoPixel(o), 0, 0);
       }},
      {"opaque alpha", [](auto h, cl_mem o, cl_mem i, cl_mem) { return QkDibPrepAlphaOCL(g_device.queue, h, o, i, 0,
                                                                                          nullptr, 0, 0); },
       [](BITMAPINFOHEADER* o, const BITMAPINFOHEADER*) {
         return QkDibPrepAlpha(QkDibPackedBits(o), DWORD(o->biWidth), DWORD(qk::DibRows(o)), FoStride(o), nullptr, 0,
                               nullptr, FoPixel(o), 0, 0);
       }},
      {"green set to 0.3",
       [](auto h, cl_mem o, cl_mem i, cl_mem) { return QkDibChannelSetOCL(g_device.queue, h, o, i, 1, 0.3); },
       [](BITMAPINFOHEADER* o, const BITMAPINFOHEADER*) {
         const RECT b = FoBounds(o);
         return QkDibChannelSet(QkDibPackedBits(o), &b, FoStride(o), nullptr, FoPixel(o), QKDIBCHANNEL_GREEN, 0.3);
       }},
      {"alpha set to 0.999",
       [](auto h, cl_mem o, cl_mem i, cl_mem) { return QkDibChannelSetOCL(g_device.queue, h, o, i, 3, 0.999); },
       [](BITMAPINFOHEADER* o, const BITMAPINFOHEADER*) {
         // On 8-bit pixels 0.999 x 255 = 254.7 is cut to 254. A kernel that rounded would write
         // 255 and fail the exact comparison.
         const RECT b = FoBounds(o);
         return QkDibChannelSet(QkDibPackedBits(o), &b, FoStride(o), nullptr, FoPixel(o), QKDIBCHANNEL_ALPHA, 0.999);
       }},
      {"every channel set",
       [](auto h, cl_mem o, cl_mem i, cl_mem) { return QkDibChannelSetOCL(g_device.queue, h, o, i, 4, 0.6); },
       [](BITMAPINFOHEADER* o, const BITMAPINFOHEADER*) {
         const RECT b = FoBounds(o);
         // The CPU form sets one channel at a time and takes a number outside 0 to 3 for blue. It
         // therefore has no counterpart to the kernel's 4, which is rebuilt with four calls, nor
         // to 7, for which the next entry leaves the picture alone.
         for (int c = 0; c < 4; ++c)
           QkDibChannelSet(QkDibPackedBits(o), &b, FoStride(o), nullptr, FoPixel(o), QKDIBCHANNEL(c), 0.6);
         return S_OK;
       }},
      {"no channel set",
       [](auto h, cl_mem o, cl_mem i, cl_mem) { return QkDibChannelSetOCL(g_device.queue, h, o, i, 7, 0.6); },
       [](BITMAPINFOHEADER*, const BITMAPINFOHEADER*) { return S_OK; }},
      {"interlace filter",
       [](auto h, cl_mem o, cl_mem i, cl_mem) { return QkDibInterlaceFilterOCL(g_device.queue, h, o, i); },
       [](BITMAPINFOHEADER* o, const BITMAPINFOHEADER*) {
         return QkDibInterlaceFilter(QkDibPackedBits(o), DWORD(o->biWidth), DWORD(qk::DibRows(o)), FoStride(o),
                                     nullptr, 0, FoPixel(o));
       }},
      {"half turn",
       [](auto h, cl_mem o, cl_mem i, cl_mem) { return QkDibRotate180OCL(g_device.queue, h, o, h, i); },
       [](BITMAPINFOHEADER* o, const BITMAPINFOHEADER*) { return QkDibRotate180InPlace(o, QkDibPackedBits(o), 0); }},
  };
  // The weights need not add up to 1. With 1 and 1, two values of 200 make 400, and -0.25 can push
  // a result below 0, so both forms have to treat results outside the 8-bit range alike.
  const struct {
    const char* name;
    float wa, wb;
  } fades[] = {{"average", 0.5f, 0.5f}, {"saturating", 1.0f, 1.0f}, {"uneven", 0.3f, 0.9f}, {"negative", -0.25f, 0.75f}};
  for (int type : {QKPT_BGRA8, QKPT_RGBAFLOAT}) {
    const Dib in = RandomDib(type, 37, 30, 5), second = RandomDib(type, 37, 30, 6);
    const bool floats = type == QKPT_RGBAFLOAT;
    const double tolerance = floats ? 1e-6 : 0;
    FoImages im(in.get());
    const cl_mem other = ImageOf(second.get());
    for (const auto& op : ops) {
      ASSERT_EQ(op.gpu(in.get(), im.out, im.in, other), S_OK) << op.name;
      // The CPU form overwrites its picture, so each operation gets a new one. The same type, size
      // and seed 5 reproduce the input exactly.
      const Dib want = RandomDib(type, 37, 30, 5);
      ASSERT_EQ(op.cpu(want.get(), second.get()), S_OK) << op.name;
      EXPECT_LE(MaxDiff(BitmapBytesOf(im.out, in.get()), BytesOf(want.get()), floats), tolerance)
          << op.name << (floats ? ", float" : ", 8-bit");
    }
    for (const auto& f : fades) {
      ASSERT_EQ(QkDibWeightedCrossFadeOCL(g_device.queue, in.get(), im.in, f.wa, 0, other, f.wb, im.out), S_OK);
      const Dib want = RandomDib(type, 37, 30, 5);
      const RECT b = FoBounds(want.get());
      // Both pictures have the same type and size, so one set of bounds and one row step serve for
      // both.
      ASSERT_EQ(QkDibWeightedCrossFade(QkDibPackedBits(want.get()), &b, FoStride(want.get()), nullptr, f.wa,
                                       QkDibPackedBits(second.get()), &b, FoStride(want.get()), nullptr, f.wb,
                                       FoPixel(want.get())),
                S_OK);
      EXPECT_LE(MaxDiff(BitmapBytesOf(im.out, in.get()), BytesOf(want.get()), floats), tolerance)
          << "cross-fade " << f.name << (floats ? ", float" : ", 8-bit");
    }
    clReleaseMemObject(other);
  }
}

// The quarter turns and the field operations, whose outputs differ in shape or follow the CPU forms
// through a turn: QkDibRotate90 both ways, QkDibCopyInterlace modes 1 and 0 on a bottom-up bitmap
// of even height (fields 1 and 0), its column form through a quarter turn, QkDibMergeFields.
TEST_F(FilterOclDevice, TurnsAndFieldsMatchTheirCpuForms) {
  for (int type : {QKPT_BGRA8, QKPT_RGBAFLOAT}) {
    const bool floats = type == QKPT_RGBAFLOAT;
    const double tolerance = floats ? 1e-6 : 0;
    // The turned picture has width and height exchanged. Its random content is meant to be
    // replaced completely by the turn.
    const Dib in = RandomDib(type, 38, 30, 9), turned = RandomDib(type, 30, 38, 1);
    FoImages im(in.get());
    const cl_mem turnedImage = ImageOf(turned.get());
    for (DWORD direction : {0u, 1u}) {
      ASSERT_EQ(QkDibRotate90OCL(g_device.queue, turned.get(), turnedImage, in.get(), im.in, direction), S_OK);
      const Dib want = RandomDib(type, 30, 38, 1);
      ASSERT_EQ(QkDibRotate90(want.get(), QkDibPackedBits(want.get()), 0, in.get(), QkDibPackedBits(in.get()), 0,
                              direction),
                S_OK);
      EXPECT_LE(MaxDiff(BitmapBytesOf(turnedImage, turned.get()), BytesOf(want.get()), floats), tolerance)
          << "quarter turn " << direction;
    }
    for (DWORD field : {0u, 1u}) {
      ASSERT_EQ(QkDibCopyInterlaceOCL(g_device.queue, in.get(), im.out, in.get(), im.in, field), S_OK);
      // Seed 2 differs from the input's, so a row that the CPU copy failed to write would show up
      // as a difference.
      const Dib want = RandomDib(type, 38, 30, 2);
      ASSERT_EQ(QkDibCopyInterlace(want.get(), nullptr, nullptr, 0, const_cast<BITMAPINFOHEADER*>(in.get()), nullptr,
                                   nullptr, 0, field, 0),
                S_OK);
      EXPECT_LE(MaxDiff(BitmapBytesOf(im.out, in.get()), BytesOf(want.get()), floats), tolerance) << "field " << field;

      // Columns: a quarter turn makes column x the row of the same index; the rows' fields copied
      // there and turned back are the columns' fields.
      const Dib rowsIn = RandomDib(type, 30, 38, 3), rowsOut = RandomDib(type, 30, 38, 4),
                back = RandomDib(type, 38, 30, 8);
      ASSERT_EQ(QkDibRotate90(rowsIn.get(), QkDibPackedBits(rowsIn.get()), 0, in.get(), QkDibPackedBits(in.get()), 0,
                              0),
                S_OK);
      ASSERT_EQ(QkDibCopyInterlace(rowsOut.get(), nullptr, nullptr, 0, rowsIn.get(), nullptr, nullptr, 0, field, 0),
                S_OK);
      // Direction 1 undoes the turn made with direction 0, which brings the copied rows back as
      // columns.
      ASSERT_EQ(QkDibRotate90(back.get(), QkDibPackedBits(back.get()), 0, rowsOut.get(), QkDibPackedBits(rowsOut.get()),
                              0, 1),
                S_OK);
      ASSERT_EQ(QkDibCopyInterlaceVerticalOCL(g_device.queue, in.get(), im.out, in.get(), im.in, field), S_OK);
      EXPECT_LE(MaxDiff(BitmapBytesOf(im.out, in.get()), BytesOf(back.get()), floats), tolerance)
          << "columns of field " << field;
    }
    // Weaving field 1 (memory rows 1, 3, ... of an even height) into another picture.
    const Dib frame = RandomDib(type, 38, 30, 7);
    // The image has to be made before QkDibMergeFields runs, as that call changes the same bitmap
    // in place and turns it into the expected result.
    const cl_mem frameImage = ImageOf(frame.get());
    // Step 2 and start 1 on both sides copy rows 1, 3, ... 29 and leave the even rows of the frame
    // as they were.
    ASSERT_EQ(QkDibCopyInterlaceCopyFieldOCL(g_device.queue, frame.get(), frameImage, 2, 1, in.get(), im.in, 2, 1),
              S_OK);
    ASSERT_EQ(QkDibMergeFields(frame.get(), nullptr, 0, const_cast<BITMAPINFOHEADER*>(in.get()), nullptr, 0, 1), S_OK);
    EXPECT_LE(MaxDiff(BitmapBytesOf(frameImage, frame.get()), BytesOf(frame.get()), floats), tolerance) << "weave";
    clReleaseMemObject(frameImage);
    clReleaseMemObject(turnedImage);
  }
}

// The GPU-only operations. A frame rebuilt at weight 0.5 is the interlaced copy's line average;
// at weight 0 each rebuilt row repeats the kept row before it. The stereoscopic combine of a
// red/cyan matrix with an offset and the clamp.
TEST_F(FilterOclDevice, RebuiltFrameAndStereoCombine) {
  const Dib in = RandomDib(QKPT_RGBAFLOAT, 21, 16, 3), second = RandomDib(QKPT_RGBAFLOAT, 21, 16, 4);
  FoImages im(in.get());
  const cl_mem copy = ImageOf(in.get()), other = ImageOf(second.get());
  for (DWORD field : {0u, 1u}) {
    // 0.5 is the one weight that equals its own complement, so both fields give the plain average
    // although field 0 passes on 1 - weight.
    ASSERT_EQ(QkDibResampledInterlacedFrameOCL(g_device.queue, in.get(), im.out, in.get(), im.in, field, 0.5f), S_OK);
    ASSERT_EQ(QkDibCopyInterlaceOCL(g_device.queue, in.get(), copy, in.get(), im.in, field), S_OK);
    EXPECT_LE(MaxDiff(BitmapBytesOf(im.out, in.get()), BitmapBytesOf(copy, in.get()), true), 1e-6) << field;
  }
  ASSERT_EQ(QkDibResampledInterlacedFrameOCL(g_device.queue, in.get(), im.out, in.get(), im.in, 1, 0.0f), S_OK);
  const std::vector<BYTE> got = BitmapBytesOf(im.out, in.get()), src = BytesOf(in.get());
  const size_t stride = size_t(FoStride(in.get()));
  for (size_t y = 0; y < 16; ++y) {
    // Row 0 has no kept row before it and takes row 1. Rows 1 and 2 also come from row 1, rows 3
    // and 4 from row 3. The comparison is by bytes, so a weight of 0 must not disturb the kept row
    // at all.
    const size_t from = y % 2 ? y : (y ? y - 1 : 1);  // field 1 keeps the odd rows
    EXPECT_EQ(0, std::memcmp(&got[y * stride], &src[from * stride], stride)) << y;
  }

  // The vectors are in the order red, green, blue, constant. The first three arguments make the
  // output's red, green and blue from the left picture, the next three add the right picture's
  // share. Red is thus the left red plus lift's constant 0.5, while green and blue come from the
  // right picture alone.
  const float red[4] = {1, 0, 0, 0}, none[4] = {0, 0, 0, 0}, lift[4] = {0, 0, 0, 0.5f}, green[4] = {0, 1, 0, 0},
              blue[4] = {0, 0, 1, 0};
  ASSERT_EQ(S3D_DibCombine_MatrixOCL(g_device.queue, in.get(), im.out, in.get(), im.in, second.get(), other, red, none,
                                     none, lift, green, blue, QKS3D_CLAMP),
            S_OK);
  const std::vector<BYTE> combined = BitmapBytesOf(im.out, in.get()), right = BytesOf(second.get());
  double worst = 0;
  for (size_t i = 0; i + 16 <= combined.size(); i += 16) {
    float g[4], l[4], r[4];
    // The pictures are plain bytes, so each 16-byte pixel is copied into floats before it is used.
    std::memcpy(g, &combined[i], 16);
    std::memcpy(l, &src[i], 16);
    std::memcpy(r, &right[i], 16);
    // The clamp applies to the three colours, and alpha is expected unchanged from the left
    // picture. A left red of 0.7 becomes 1.2 and is cut to 1.
    const float want[4] = {std::clamp(r[0], 0.0f, 1.0f), std::clamp(r[1], 0.0f, 1.0f),
                           std::clamp(l[2] + 0.5f, 0.0f, 1.0f), l[3]};  // memory order blue, green, red, alpha
    for (int k = 0; k < 4; ++k) worst = std::max(worst, double(std::fabs(g[k] - want[k])));
  }
  EXPECT_LT(worst, 1e-6);
  clReleaseMemObject(copy);
  clReleaseMemObject(other);
}

// The alpha blur on an alpha-only float image of 48 x 40: an impulse spreads into the separable
// sampled Gaussian of the two radii (columns and rows kept apart: the picture is not square), a
// flat plane stays flat up to the edges, and the temporaries are gone once the queue has run.
TEST_F(FilterOclDevice, AlphaBlurIsAGaussian) {
  const int w = 48, h = 40;
  const cl_image_format format = {CL_A, CL_FLOAT};
  // Makes an image from the plane, blurs it in place and reads it back.
  auto run = [&](const std::vector<float>& plane, double rx, double ry) {
    cl_image_desc desc = {};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = size_t(w);
    desc.image_height = size_t(h);
    // One working copy serves both ways. The image takes its own copy of the values when it is
    // created, so the same memory can receive the result later.
    std::vector<float> data = plane;
    cl_mem image = clCreateImage(g_device.context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, &format, &desc,
                                 data.data(), nullptr);
    // Only the size is taken from this header. Its 32 bits do not describe the alpha-only float
    // image.
    const BITMAPINFOHEADER header = FoHeader(w, h);
    EXPECT_EQ(QkDibGaussianBlurAlphaOCL(g_device.context, g_device.queue, &header, image, rx, ry), S_OK);
    const size_t origin[3] = {0, 0, 0}, region[3] = {size_t(w), size_t(h), 1};
    EXPECT_EQ(clEnqueueReadImage(g_device.queue, image, CL_TRUE, origin, region, 0, 0, data.data(), 0, nullptr,
                                 nullptr),
              CL_SUCCESS);
    clReleaseMemObject(image);
    return data;
  };
  // Counted before the first blur, because only the difference matters: both runs together must
  // leave nothing behind.
  const int memBefore = g_device.memAlive;
  std::vector<float> impulse(size_t(w * h), 0.0f);
  // Column 20 of row 17, off the centre on both axes, so an exchange of columns and rows would
  // move the peak.
  impulse[size_t(17 * w + 20)] = 1.0f;
  const std::vector<float> blurred = run(impulse, 3.0, 1.0);
  const double sx = qk::filterocl::BlurCoefficientsOf(3.0).sigma, sy = qk::filterocl::BlurCoefficientsOf(1.0).sigma;
  // One axis of the expected result: the bell at distance d, divided by its sum over the n samples
  // of that axis. Multiplying the values for both axes gives the expected pixel.
  auto gauss = [](int d, double s, int n, int centre) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += std::exp(-(i - centre) * (i - centre) / (2 * s * s));
    return std::exp(-d * d / (2 * s * s)) / sum;
  };
  double worst = 0, peak = gauss(0, sx, w, 20) * gauss(0, sy, h, 17), total = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double want = gauss(x - 20, sx, w, 20) * gauss(y - 17, sy, h, 17), got = blurred[size_t(y * w + x)];
      worst = std::max(worst, std::fabs(got - want));
      total += got;
    }
  EXPECT_LT(worst, 0.01 * peak);
  EXPECT_NEAR(total, 1.0, 1e-3);

  // If the blur took the outside of the picture as zero, values at the top and bottom rows would
  // fall towards half, 0.3. They have to stay at 0.6.
  const std::vector<float> flat = run(std::vector<float>(size_t(w * h), 0.6f), 0.0, 5.0);
  for (float v : flat) ASSERT_NEAR(v, 0.6f, 1e-4);
  // OpenCL keeps a released memory object until the commands that use it have finished, so the
  // count is final only after the queue has drained.
  clFinish(g_device.queue);
  EXPECT_EQ(g_device.memAlive, memBefore);
}

// Shutdown leaves none of the host's kernels or programs alive.
TEST_F(FilterOclDevice, ShutdownReleasesEverything) {
  // This test has to stay the last of its suite: ready_ remains true, so an operation test that
  // ran after it would pass the check in SetUp and then find no kernels.
  EXPECT_EQ(VidHelp_OpenCL_Shutdown(), S_OK);
  EXPECT_EQ(DibInterlace_OpenCL_Shutdown(), S_OK);
  EXPECT_EQ(g_device.kernelsAlive, 0);
  EXPECT_EQ(g_device.programsAlive, 0);
  const BITMAPINFOHEADER h = FoHeader(8, 8);
  // Null images will do, since the missing kernel is reported before an image is needed.
  EXPECT_EQ(QkDibPremultiplyOCL(g_device.queue, &h, nullptr, nullptr), E_FAIL);
}

}  // namespace filterocl_test
