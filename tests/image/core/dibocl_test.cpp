// The OpenCL glue: wrappers, work-group sizes and the module's life on a fake dispatch table (no
// device), then the kernels on the OpenCL runtime of the machine (pocl's CPU device here), compared
// with the processor's operations on small images.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "uniform_real.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibops.h"
#include "image/core/bitmap/qkgamma.h"
#include "image/core/gpu/qkdibocl.h"
#include "image/core/gpu/qkocl.h"

namespace {

// ---- A fake runtime behind a dispatch table ------------------------------------------------------

struct OclFakeState {
  // Limits the fake device reports. They start at 0, and a deviceMax of 0 is the "no limit known"
  // row of the work-group cases.
  size_t deviceMax = 0, deviceItems[3] = {0, 0, 0};
  size_t kernelMax = 0, compiled[3] = {0, 0, 0}, multiple = 0;
  bool queueFails = false;
  int queueQueries = 0, deviceQueries = 0;
  int created = 0, released = 0, programsReleased = 0, launches = 0, copies = 0;
  // Compared with the index as an int, so -1 matches no argument and nothing is refused by
  // default.
  int failArg = -1;                 // argument index that clSetKernelArg refuses
  std::string failKernel;           // kernel name that clCreateKernel refuses
  // Only ever cleared by the fakes, so a single unlocked call anywhere in a test stays visible at
  // its end.
  bool lockHeldEveryCall = true;    // every entry ran with the dispatch lock held
  size_t lastGlobal[2] = {0, 0}, lastRegion[3] = {0, 0, 0};
  bool lastLocalNull = false;
};
OclFakeState g_ocl;
// Points at the running fixture's table so that the fakes, which are plain functions, can look at
// its lock. It is null outside a test.
QkOpenCLDispatch* g_oclDispatch = nullptr;
// The handles are made-up non-null values. The fakes hand them back or ignore them and never
// dereference them.
const cl_device_id kOclDevice = reinterpret_cast<cl_device_id>(0x1000);
const cl_program kOclProgram = reinterpret_cast<cl_program>(0x2000);
cl_command_queue const kOclQueue = reinterpret_cast<cl_command_queue>(0x3000);

// Called first by the fakes that watch the lock. A LockCount of 0 counts as free, and the check
// applies only while lockCalls is set, because otherwise a single wrapper call is not required to
// lock.
void OclNoteLock() {
  if (g_oclDispatch && g_oclDispatch->lockCalls && g_oclDispatch->lock.LockCount == 0) g_ocl.lockHeldEveryCall = false;
}
cl_int OclQueueInfo(cl_command_queue, cl_command_queue_info name, size_t size, void* value, size_t*) {
  OclNoteLock();
  // Counted before the refusal below, so failed queries show up too. The cache test relies on this
  // number standing still.
  ++g_ocl.queueQueries;
  // Only the device query with the exact handle size is answered. queueFails makes even that one
  // fail, which is how a test gets a queue without a device.
  if (g_ocl.queueFails || name != CL_QUEUE_DEVICE || size != sizeof(cl_device_id)) return CL_INVALID_VALUE;
  std::memcpy(value, &kOclDevice, sizeof kOclDevice);
  return CL_SUCCESS;
}
cl_int OclDeviceInfo(cl_device_id, cl_device_info name, size_t size, void* value, size_t*) {
  OclNoteLock();
  ++g_ocl.deviceQueries;
  // The item sizes are three values, so their buffer size is checked before the copy. Any name
  // other than these two is refused.
  if (name == CL_DEVICE_MAX_WORK_GROUP_SIZE) std::memcpy(value, &g_ocl.deviceMax, sizeof(size_t));
  else if (name == CL_DEVICE_MAX_WORK_ITEM_SIZES && size >= sizeof g_ocl.deviceItems)
    std::memcpy(value, g_ocl.deviceItems, sizeof g_ocl.deviceItems);
  else return CL_INVALID_VALUE;
  return CL_SUCCESS;
}
// Answers from g_ocl without looking at the kernel handle, so the work-group test can pass a null
// kernel. The compile-time size fills three values, the other two answers one each.
cl_int OclKernelInfo(cl_kernel, cl_device_id, cl_kernel_work_group_info name, size_t, void* value, size_t*) {
  OclNoteLock();
  if (name == CL_KERNEL_WORK_GROUP_SIZE) std::memcpy(value, &g_ocl.kernelMax, sizeof(size_t));
  else if (name == CL_KERNEL_COMPILE_WORK_GROUP_SIZE) std::memcpy(value, g_ocl.compiled, sizeof g_ocl.compiled);
  else if (name == CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE) std::memcpy(value, &g_ocl.multiple, sizeof(size_t));
  return CL_SUCCESS;
}
cl_kernel OclCreateKernel(cl_program, const char* name, cl_int* error) {
  OclNoteLock();
  // Compares the text of the name. A refused kernel returns before the counter moves, so created
  // counts only handles that must later be released.
  if (g_ocl.failKernel == name) {
    *error = CL_INVALID_KERNEL_NAME;
    return nullptr;
  }
  *error = CL_SUCCESS;
  // Each handle is distinct and non-null: the first is 0x4010, the second 0x4020.
  return reinterpret_cast<cl_kernel>(intptr_t(0x4000 + 16 * ++g_ocl.created));
}
cl_int OclReleaseKernel(cl_kernel) {
  ++g_ocl.released;
  return CL_SUCCESS;
}
cl_int OclReleaseProgram(cl_program) {
  ++g_ocl.programsReleased;
  return CL_SUCCESS;
}
// Argument sequences in flight: one at a time when the operations hold the lock around them.
std::atomic<int> g_oclInFlight{0}, g_oclOverlaps{0};
cl_int OclSetArg(cl_kernel, cl_uint index, size_t, const void*) {
  OclNoteLock();
  // Argument 0 opens a sequence and the enqueue closes it. fetch_add returns the earlier value, so
  // anything but 0 means another thread is still between its first argument and its enqueue. This
  // counts correctly only if an operation sets argument 0 once, and first.
  if (index == 0 && g_oclInFlight.fetch_add(1) != 0) ++g_oclOverlaps;
  return int(index) == g_ocl.failArg ? CL_INVALID_ARG_VALUE : CL_SUCCESS;
}
cl_int OclEnqueue(cl_command_queue, cl_kernel, cl_uint, const size_t*, const size_t* global, const size_t* local,
                  cl_uint, const cl_event*, cl_event*) {
  // Two global sizes are read below, so a launch through this fake needs at least two dimensions.
  OclNoteLock();
  g_oclInFlight.fetch_sub(1);
  ++g_ocl.launches;
  g_ocl.lastGlobal[0] = global[0];
  g_ocl.lastGlobal[1] = global[1];
  g_ocl.lastLocalNull = local == nullptr;
  return CL_SUCCESS;
}
cl_int OclCopyImage(cl_command_queue, cl_mem, cl_mem, const size_t* srcOrigin, const size_t* dstOrigin,
                    const size_t* region, cl_uint, const cl_event*, cl_event*) {
  OclNoteLock();
  // The copy is counted and its region kept even if the origin check below refuses it. Only copies
  // starting at column 0 on both sides succeed.
  ++g_ocl.copies;
  std::memcpy(g_ocl.lastRegion, region, sizeof g_ocl.lastRegion);
  return srcOrigin[0] == 0 && dstOrigin[0] == 0 ? CL_SUCCESS : CL_INVALID_VALUE;
}
// Gives a program only if the source contains the swap kernel's declaration and the second
// argument is null, so a successful build also shows that the module passed its kernel text to the
// callback.
cl_program OclBuildFake(const char* source, void* reserved) {
  return source && std::strstr(source, "__kernel void qkDibSwapRB") && !reserved ? kOclProgram : nullptr;
}
// Stands for a host whose build fails. Initialize is expected to answer S_FALSE to it, the same as
// to a null callback.
cl_program OclBuildNothing(const char*, void*) { return nullptr; }

// Gives every test a fresh g_ocl and a fresh table of fakes. The module keeps its own state
// outside the fixture, since Shutdown takes no argument, so TearDown has to bring it back to
// nothing for the next test.
class OclFake : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ocl = OclFakeState();
    // Zeroing comes before the lock is initialised, as it would wipe the lock otherwise. It also
    // leaves lockCalls, the counters and the cached device limits at 0.
    std::memset(&d_, 0, sizeof d_);
    InitializeCriticalSection(&d_.lock);
    d_.clGetDeviceInfo = OclDeviceInfo;
    d_.clGetCommandQueueInfo = OclQueueInfo;
    d_.clReleaseProgram = OclReleaseProgram;
    d_.clCreateKernel = OclCreateKernel;
    d_.clReleaseKernel = OclReleaseKernel;
    d_.clSetKernelArg = OclSetArg;
    d_.clGetKernelWorkGroupInfo = OclKernelInfo;
    d_.clEnqueueCopyImage = OclCopyImage;
    d_.clEnqueueNDRangeKernel = OclEnqueue;
    g_oclDispatch = &d_;
  }
  void TearDown() override {
    // Shutdown goes first because the module releases its kernels and program through the table in
    // d_, which must still be reachable and whole.
    DibCopy_OpenCL_Shutdown();
    g_oclDispatch = nullptr;
    DeleteCriticalSection(&d_.lock);
  }
  QkOpenCLDispatch d_;
};

// Checks the chosen local size and the global size rounded up to it, then the two levels of
// caching: one per kernel in tQKOCLWORKSIZE, one per device in the dispatch object.
TEST_F(OclFake, WorkGroupSizes) {
  struct Case {
    // A 0 in kernelMax, multiple, compiled0 or preferred0 means that this source imposes nothing,
    // so each row switches on just the rule it tests.
    size_t deviceMax, items0, items1, kernelMax, multiple, compiled0, preferred0, preferred1;
    cl_uint dims;
    size_t wantLocal0, wantLocal1, wantGlobal0, wantGlobal1;
  };
  // In the first row a limit of 256 gives 16 x 16. 1920 is already 120 x 16, while 1080 rises to
  // 68 x 16 = 1088. With 16 x 60 the height stays, as 1080 is 18 x 60. In one dimension 1920 rises
  // to 8 x 256 = 2048 and the height is left alone.
  const Case cases[] = {
      {256, 1024, 1024, 0, 0, 0, 0, 0, 2, 16, 16, 1920, 1088},
      {256, 1024, 1024, 0, 32, 0, 0, 0, 2, 16, 16, 1920, 1088},     // 256 / 16 is not above 16
      {1024, 16, 1024, 0, 96, 0, 0, 0, 2, 16, 60, 1920, 1080},      // 16 x 60 = 960
      {1024, 16, 1024, 0, 32, 0, 0, 0, 2, 16, 64, 1920, 1088},
      {1024, 1024, 1024, 64, 0, 0, 0, 0, 2, 8, 8, 1920, 1080},      // the kernel's limit is lower
      {4, 2, 2, 0, 0, 8, 0, 0, 2, 8, 8, 1920, 1080},                // compile-time 8 x 8 x 1
      {256, 1024, 1024, 0, 0, 0, 32, 4, 2, 32, 4, 1920, 1080},      // the host's preference
      {256, 1024, 1024, 0, 0, 0, 64, 8, 2, 16, 16, 1920, 1088},     // ... unless it exceeds the limit
      {256, 1024, 1024, 0, 0, 0, 0, 0, 1, 256, 0, 2048, 1080},      // one dimension
      {256, 1024, 1024, 0, 0, 0, 0, 0, 3, 0, 0, 1920, 1080},        // three: the runtime chooses
      {0, 1024, 1024, 0, 0, 0, 0, 0, 2, 0, 0, 1920, 1080},          // no limit known
  };
  for (const Case& c : cases) {
    g_ocl.deviceMax = c.deviceMax;
    g_ocl.deviceItems[0] = c.items0;
    g_ocl.deviceItems[1] = c.items1;
    g_ocl.deviceItems[2] = 64;
    g_ocl.kernelMax = c.kernelMax;
    g_ocl.multiple = c.multiple;
    g_ocl.compiled[0] = g_ocl.compiled[1] = c.compiled0;
    // A compile-time size is a full triple, so a depth of 1 goes with it. All three are 0 when the
    // kernel declares none.
    g_ocl.compiled[2] = c.compiled0 ? 1 : 0;
    // The dispatch object remembers the device limits. Without this reset every row after the
    // first would be answered with the limits of an earlier one.
    d_.maxWorkGroupSize = 0;
    d_.preferredLocalSize[0] = c.preferred0;
    d_.preferredLocalSize[1] = c.preferred1;
    tQKOCLWORKSIZE cache = {};
    // The 99s make sure that an expected 0 was really written by the call and not just left over.
    size_t global[3] = {1920, 1080, 1}, local[3] = {99, 99, 99};
    DibOpenCL_GetWorkGroupSize(&d_, kOclQueue, nullptr, &cache, c.dims, global, local);
    EXPECT_EQ(local[0], c.wantLocal0) << "case " << (&c - cases);
    // With one dimension the second local size is not part of the answer, so wantLocal1 is only a
    // filler in that row.
    if (c.dims > 1) {
      EXPECT_EQ(local[1], c.wantLocal1) << "case " << (&c - cases);
    }
    EXPECT_EQ(global[0], c.wantGlobal0) << "case " << (&c - cases);
    EXPECT_EQ(global[1], c.wantGlobal1) << "case " << (&c - cases);
    EXPECT_EQ(cache.dimensions, c.dims);
  }
  // The kernel's cache answers later calls of the same dimension count without asking anything;
  // the device limits stay in the dispatch object for other kernels.
  g_ocl = OclFakeState();
  g_ocl.deviceMax = 256;
  g_ocl.deviceItems[0] = g_ocl.deviceItems[1] = 1024;
  // Start from no remembered limits, so that the first call below has to query the device and the
  // counts taken after it are meaningful.
  d_.maxWorkGroupSize = 0;
  d_.preferredLocalSize[0] = d_.preferredLocalSize[1] = 0;
  tQKOCLWORKSIZE cache = {}, other = {};
  size_t global[2] = {100, 100}, local[2];
  DibOpenCL_GetWorkGroupSize(&d_, kOclQueue, nullptr, &cache, 2, global, local);
  const int queries = g_ocl.queueQueries, deviceQueries = g_ocl.deviceQueries;
  g_ocl.deviceMax = 1;  // would change the answer if asked again
  size_t global2[2] = {100, 100}, local2[2];
  DibOpenCL_GetWorkGroupSize(&d_, kOclQueue, nullptr, &cache, 2, global2, local2);
  EXPECT_EQ(g_ocl.queueQueries, queries);
  EXPECT_EQ(local2[0], 16u);
  // 100 rounded up to the cached 16 is 7 x 16 = 112, so a cached answer still rounds the new
  // global size.
  EXPECT_EQ(global2[1], 112u);
  // The second kernel has an empty cache, yet the device is not asked again: its limits come from
  // the dispatch object, which still holds 256 although the fake would now say 1.
  DibOpenCL_GetWorkGroupSize(&d_, kOclQueue, nullptr, &other, 2, global2, local2);
  EXPECT_EQ(g_ocl.deviceQueries, deviceQueries);
  EXPECT_EQ(d_.maxWorkGroupSize, 256u);
  // No device from the queue: no local size.
  g_ocl.queueFails = true;
  tQKOCLWORKSIZE fresh = {};
  // The 7s must be overwritten with 0 and 100 must stay unrounded, even though d_ still holds a
  // limit from the calls above.
  size_t global3[2] = {100, 100}, local3[2] = {7, 7};
  DibOpenCL_GetWorkGroupSize(&d_, kOclQueue, nullptr, &fresh, 2, global3, local3);
  EXPECT_EQ(local3[0], 0u);
  EXPECT_EQ(global3[1], 100u);
}

// First a table whose entries are all null, where each wrapper must return -2 instead of calling
// through, then the filled table with locking of single calls switched on.
TEST_F(OclFake, WrappersHonourTheTableAndTheLockFlag) {
  QkOpenCLDispatch empty;
  std::memset(&empty, 0, sizeof empty);
  InitializeCriticalSection(&empty.lock);
  cl_int error = 0;
  EXPECT_EQ(DibOpenCL_CreateKernel(&empty, kOclProgram, "x", &error), nullptr);
  // error started at 0, so the wrapper itself stored the code besides returning null.
  EXPECT_EQ(error, -2);
  EXPECT_EQ(DibOpenCL_SetKernelArg(&empty, nullptr, 0, 4, &error), -2);
  EXPECT_EQ(DibOpenCL_ReleaseKernel(&empty, nullptr), -2);
  // A null dispatch object is answered in the same way as a table without the entry.
  EXPECT_EQ(DibOpenCL_ReleaseProgram(nullptr, nullptr), -2);
  size_t global[2] = {8, 8}, local[2] = {0, 0};
  EXPECT_EQ(DibOpenCL_EnqueueNDRangeKernel(&empty, kOclQueue, nullptr, 2, nullptr, global, local, 0, nullptr, nullptr),
            -2);
  EXPECT_EQ(empty.kernelLaunchCount, 1u);  // counted before the call
  DeleteCriticalSection(&empty.lock);

  // From here OclNoteLock checks every call, so the flag tested below covers the argument, the
  // creation and the launch.
  d_.lockCalls = 1;
  EXPECT_EQ(DibOpenCL_SetKernelArg(&d_, nullptr, 0, 4, &error), CL_SUCCESS);
  EXPECT_NE(DibOpenCL_CreateKernel(&d_, kOclProgram, "x", &error), nullptr);
  EXPECT_EQ(DibOpenCL_EnqueueNDRangeKernel(&d_, kOclQueue, nullptr, 2, nullptr, global, local, 0, nullptr, nullptr),
            CL_SUCCESS);
  EXPECT_TRUE(g_ocl.lastLocalNull);  // a first local size of 0 goes as none
  EXPECT_TRUE(g_ocl.lockHeldEveryCall);
  // Each wrapper must have left the lock it entered. One missed leave would keep the count above
  // 0.
  EXPECT_EQ(d_.lock.LockCount, 0);
}

// Walks the module through its states in order: never initialised, failed builds, a partial build,
// shut down, and a partial build replaced by a full one. The counters are cumulative, so each
// expectation depends on the steps before it.
TEST_F(OclFake, ModuleLifecycle) {
  BITMAPINFOHEADER h = {};
  h.biSize = 40;
  h.biWidth = 1920;
  h.biHeight = 1080;
  h.biBitCount = 32;
  const float colour[4] = {0, 0, 0, 1};
  const RECT r = {0, 0, 8, 8};
  // Only passed on to the fakes, which never look into them, so any distinct non-null values will
  // do.
  cl_mem a = reinterpret_cast<cl_mem>(0x10), b = reinterpret_cast<cl_mem>(0x20);
  // Before Initialize, and after builds that give nothing, every operation fails untouched.
  const auto allFail = [&] {
    EXPECT_EQ(QkDibSwapRB_OCL(kOclQueue, &h, a, b), E_FAIL);
    EXPECT_EQ(QkDibFadeToColorOCL(kOclQueue, &h, a, colour, 0.5f, b), E_FAIL);
    EXPECT_EQ(QkDibFillRectOCL(kOclQueue, a, &r, colour), E_FAIL);
    EXPECT_EQ(QkDibBoxFilterOCL(kOclQueue, nullptr, a, &h, b, 3, 3), E_FAIL);
    EXPECT_EQ(QkDibCopyOCL(kOclQueue, &h, a, nullptr, 0, &h, b, nullptr, 0, 0, nullptr), E_FAIL);
  };
  allFail();
  EXPECT_EQ(DibCopy_OpenCL_Initialize(&d_, nullptr), S_FALSE);
  allFail();
  EXPECT_EQ(DibCopy_OpenCL_Initialize(&d_, OclBuildNothing), S_FALSE);
  allFail();
  EXPECT_EQ(g_ocl.launches + g_ocl.copies, 0);

  // One kernel missing: E_FAIL, its operation fails, the others run.
  g_ocl.failKernel = "qkDibBoxFilter";
  EXPECT_EQ(DibCopy_OpenCL_Initialize(&d_, OclBuildFake), E_FAIL);
  // Four made and one refused: a missing kernel does not stop the creation of the others.
  EXPECT_EQ(g_ocl.created, 4);
  EXPECT_EQ(QkDibBoxFilterOCL(kOclQueue, nullptr, a, &h, b, 3, 3), E_FAIL);
  // The box filter stays missing. A second Initialize does not retry it, because the build counts
  // as present once its copy kernel exists.
  EXPECT_EQ(DibCopy_OpenCL_Initialize(&d_, OclBuildFake), S_FALSE);  // already built
  EXPECT_EQ(g_ocl.created, 4);
  g_ocl.deviceMax = 256;
  g_ocl.deviceItems[0] = g_ocl.deviceItems[1] = 1024;
  EXPECT_EQ(QkDibSwapRB_OCL(kOclQueue, &h, a, b), S_OK);
  // 1080 rows rounded up to the local height of 16, so the launched range can run past the last
  // row of the image.
  EXPECT_EQ(g_ocl.lastGlobal[1], 1088u);
  EXPECT_EQ(QkDibFadeToColorOCL(kOclQueue, &h, a, colour, 0.5f, b), S_OK);
  EXPECT_EQ(QkDibFillRectOCL(kOclQueue, a, &r, colour), S_OK);
  // Left 8 lies beyond right 0, so the rectangle is empty. The count of 3 below covers the swap,
  // the fade and the first fill only.
  const RECT inverted = {8, 0, 0, 8};
  EXPECT_EQ(QkDibFillRectOCL(kOclQueue, a, &inverted, colour), S_OK);  // nothing to fill, nothing enqueued
  EXPECT_EQ(g_ocl.launches, 3);
  EXPECT_EQ(d_.kernelLaunchCount, 3u);

  // The copy: equal sizes, flags 0 and equal gammas (0 on both sides) make one image copy.
  EXPECT_EQ(QkDibCopyOCL(kOclQueue, &h, a, nullptr, 0, &h, b, nullptr, 0, 0, nullptr), S_OK);
  EXPECT_EQ(g_ocl.copies, 1);
  EXPECT_EQ(d_.imageCopyCount, 1u);
  EXPECT_EQ(g_ocl.lastRegion[0], 1920u);
  EXPECT_EQ(g_ocl.lastRegion[1], 1080u);
  EXPECT_EQ(g_ocl.launches, 3);
  // Each of the next three calls breaks one condition of the plain image copy: a filter flag,
  // unequal gammas, a source rectangle of half the width. All must go through the kernel, taking
  // launches from 3 to 6 while copies stays at 1.
  EXPECT_EQ(QkDibCopyOCL(kOclQueue, &h, a, nullptr, 0, &h, b, nullptr, 0, QKDIBCOPYOCL_BILINEAR, nullptr), S_OK);
  EXPECT_EQ(QkDibCopyOCL(kOclQueue, &h, a, nullptr, 2.2, &h, b, nullptr, 1.0, 0, nullptr), S_OK);
  const float half[4] = {0, 0, 960, 1080};
  EXPECT_EQ(QkDibCopyOCL(kOclQueue, &h, a, nullptr, 0, &h, b, half, 0, 0, nullptr), S_OK);
  EXPECT_EQ(g_ocl.copies, 1);
  EXPECT_EQ(g_ocl.launches, 6);

  // A refused argument: E_FAIL, nothing enqueued, the lock left.
  g_ocl.failArg = 2;
  // Arguments 0 and 1 are accepted before the third is refused, so the operation stops midway with
  // the lock held and has to leave it on the failure path.
  EXPECT_EQ(QkDibSwapRB_OCL(kOclQueue, &h, a, b), E_FAIL);
  EXPECT_EQ(g_ocl.launches, 6);
  EXPECT_EQ(d_.lock.LockCount, 0);
  EXPECT_TRUE(g_ocl.lockHeldEveryCall);

  // Shutdown releases every kernel it created and the program, once.
  EXPECT_EQ(DibCopy_OpenCL_Shutdown(), 0);
  EXPECT_EQ(g_ocl.released, g_ocl.created);
  EXPECT_EQ(g_ocl.programsReleased, 1);
  // A second Shutdown succeeds and releases nothing again, which both fixtures need because
  // TearDown calls it after tests that already did.
  EXPECT_EQ(DibCopy_OpenCL_Shutdown(), 0);
  EXPECT_EQ(g_ocl.released, g_ocl.created);
  allFail();

  // A build that missed its copy kernel is released whole when the next one replaces it.
  g_ocl.failKernel = "qkDibCopy";
  EXPECT_EQ(DibCopy_OpenCL_Initialize(&d_, OclBuildFake), E_FAIL);
  g_ocl.failKernel.clear();
  EXPECT_EQ(DibCopy_OpenCL_Initialize(&d_, OclBuildFake), S_OK);
  EXPECT_EQ(DibCopy_OpenCL_Shutdown(), 0);
  EXPECT_EQ(g_ocl.released, g_ocl.created);
  // One program from the first Shutdown, one from the replaced build and one from the last
  // Shutdown.
  EXPECT_EQ(g_ocl.programsReleased, 3);
}

// Operations from several threads: each holds the dispatch lock from its first argument to its
// enqueue (the table does not ask for locked single calls here), and the work-size cache and the
// counters stay consistent.
TEST_F(OclFake, OperationsFromSeveralThreadsDoNotInterleave) {
  g_ocl.deviceMax = 256;
  g_ocl.deviceItems[0] = g_ocl.deviceItems[1] = 1024;
  ASSERT_EQ(DibCopy_OpenCL_Initialize(&d_, OclBuildFake), S_OK);
  BITMAPINFOHEADER h = {};
  h.biSize = 40;
  h.biWidth = 64;
  h.biHeight = 64;
  h.biBitCount = 32;
  const float colour[4] = {0, 0, 0, 1};
  cl_mem a = reinterpret_cast<cl_mem>(0x10), b = reinterpret_cast<cl_mem>(0x20);
  // Reset here because these globals outlive a test: an operation refused after argument 0 never
  // reaches the enqueue and leaves the count raised.
  g_oclInFlight = 0;
  g_oclOverlaps = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread runs a different operation, so the threads use different kernels and share
        // only the dispatch object, its lock and the module.
        const HRESULT hr = t == 0   ? QkDibSwapRB_OCL(kOclQueue, &h, a, b)
                           : t == 1 ? QkDibFadeToColorOCL(kOclQueue, &h, a, colour, 0.5f, b)
                                    : QkDibBoxFilterOCL(kOclQueue, nullptr, a, &h, b, 3, 3);
        EXPECT_EQ(hr, S_OK);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(g_oclOverlaps.load(), 0);
  EXPECT_EQ(d_.kernelLaunchCount, 600u);
  // launches is a plain int, so 3 x 200 comes out exactly only if the enqueues were serialised by
  // the lock.
  EXPECT_EQ(g_ocl.launches, 600);
}

// ---- The kernels on the machine's OpenCL runtime ---------------------------------------------------

// Counts of the host's objects the library creates and releases through the table.
int g_oclKernelsAlive = 0, g_oclProgramsAlive = 0;
// Counts a kernel only when the runtime really made one, so that every increment is matched by one
// release.
cl_kernel OclCountCreate(cl_program p, const char* name, cl_int* error) {
  cl_kernel k = clCreateKernel(p, name, error);
  if (k) ++g_oclKernelsAlive;
  return k;
}
cl_int OclCountRelease(cl_kernel k) {
  --g_oclKernelsAlive;
  return clReleaseKernel(k);
}
// Its matching increment is in OclDevice::Build, since programs come from the build callback and
// not from the table.
cl_int OclCountReleaseProgram(cl_program p) {
  --g_oclProgramsAlive;
  return clReleaseProgram(p);
}

// Device, context, queue and table are made once and shared by the suite, while the module is
// initialised and shut down around each test. The table's counters therefore run on from test to
// test, and the tests compare differences.
class OclDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cl_platform_id platforms[8];
    cl_uint count = 0;
    if (clGetPlatformIDs(8, platforms, &count) != CL_SUCCESS || count == 0) return;
    // Takes the first device of the first platform that has one. A platform without devices leaves
    // device_ null and the loop moves on.
    for (cl_uint i = 0; i < count && !device_; ++i)
      clGetDeviceIDs(platforms[i], CL_DEVICE_TYPE_ALL, 1, &device_, nullptr);
    if (!device_) return;
    context_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, nullptr);
    // Properties of 0 make an in-order queue, so a later read sees the result of every kernel
    // enqueued before it.
    queue_ = clCreateCommandQueue(context_, device_, 0, nullptr);
    std::memset(&dispatch_, 0, sizeof dispatch_);
    InitializeCriticalSection(&dispatch_.lock);
    dispatch_.lockCalls = 1;
    dispatch_.clGetDeviceInfo = clGetDeviceInfo;
    dispatch_.clGetCommandQueueInfo = clGetCommandQueueInfo;
    dispatch_.clReleaseProgram = OclCountReleaseProgram;
    dispatch_.clCreateKernel = OclCountCreate;
    dispatch_.clReleaseKernel = OclCountRelease;
    dispatch_.clSetKernelArg = clSetKernelArg;
    dispatch_.clGetKernelWorkGroupInfo = clGetKernelWorkGroupInfo;
    dispatch_.clEnqueueCopyImage = clEnqueueCopyImage;
    dispatch_.clEnqueueNDRangeKernel = clEnqueueNDRangeKernel;
  }
  static void TearDownTestSuite() {
    // Set-up may have stopped early, so each object is tested first. device_ also tells whether
    // the lock was initialised, as that happens only after a device was found.
    if (queue_) clReleaseCommandQueue(queue_);
    if (context_) clReleaseContext(context_);
    if (device_) DeleteCriticalSection(&dispatch_.lock);
  }
  void SetUp() override {
    // Without a queue the test body is skipped, but TearDown still runs, so Shutdown must accept a
    // module that was never initialised.
    if (!queue_) GTEST_SKIP() << "no OpenCL device";
    ASSERT_EQ(DibCopy_OpenCL_Initialize(&dispatch_, Build), S_OK);
  }
  void TearDown() override { DibCopy_OpenCL_Shutdown(); }

  // The callback given to Initialize. A returned program belongs to the module, which releases it
  // through the table. A program that fails to compile is released here, after its log has been
  // reported as a test failure.
  static cl_program Build(const char* source, void*) {
    cl_program p = clCreateProgramWithSource(context_, 1, &source, nullptr, nullptr);
    if (!p) return nullptr;
    if (clBuildProgram(p, 1, &device_, "", nullptr, nullptr) != CL_SUCCESS) {
      char log[4096] = {};
      // One byte less than the buffer keeps the zero at its end, so the log is always a terminated
      // string.
      clGetProgramBuildInfo(p, device_, CL_PROGRAM_BUILD_LOG, sizeof log - 1, log, nullptr);
      ADD_FAILURE() << log;
      clReleaseProgram(p);
      return nullptr;
    }
    ++g_oclProgramsAlive;
    return p;
  }
  // A 2-D image of the bitmap's pixels, rows in memory order.
  static cl_mem Image(const BITMAPINFOHEADER* h, cl_channel_order order, cl_channel_type type) {
    const cl_image_format format = {order, type};
    cl_image_desc desc = {};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = size_t(h->biWidth);
    desc.image_height = size_t(qk::DibRows(h));
    desc.image_row_pitch = size_t(qk::DibStride(h->biBitCount, h->biWidth));
    cl_mem m = clCreateImage(context_, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, &format, &desc,
                             const_cast<BYTE*>(QkDibPackedBits(h)), nullptr);
    EXPECT_NE(m, nullptr);
    return m;
  }
  static std::vector<BYTE> Read(cl_mem m, const BITMAPINFOHEADER* h) {
    const size_t stride = size_t(qk::DibStride(h->biBitCount, h->biWidth));
    std::vector<BYTE> out(stride * size_t(qk::DibRows(h)));
    const size_t origin[3] = {0, 0, 0}, region[3] = {size_t(h->biWidth), size_t(qk::DibRows(h)), 1};
    // A blocking read: the vector is complete when the call returns, with rows at the bitmap's
    // stride so that it can be compared directly with Bytes.
    EXPECT_EQ(clEnqueueReadImage(queue_, m, CL_TRUE, origin, region, stride, 0, out.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    return out;
  }
  static std::vector<BYTE> Bytes(const BITMAPINFOHEADER* h) {
    const BYTE* b = QkDibPackedBits(h);
    return {b, b + qk::DibStride(h->biBitCount, h->biWidth) * qk::DibRows(h)};
  }

  static inline cl_device_id device_ = nullptr;
  static inline cl_context context_ = nullptr;
  static inline cl_command_queue queue_ = nullptr;
  static inline QkOpenCLDispatch dispatch_;
};

struct OclDibFree {
  void operator()(BITMAPINFOHEADER* p) const { QkDibFree(p, 0); }
};
using OclDib = std::unique_ptr<BITMAPINFOHEADER, OclDibFree>;
// The generator has a fixed seed, so two calls with the same arguments give the same picture. The
// tests use this to get an untouched copy of the source for the processor's side.
OclDib OclRandom(int type, LONG w, LONG h) {
  BITMAPINFOHEADER* p = nullptr;
  EXPECT_EQ(QkDibAlloc(&p, type, w, h, nullptr, 0, 1, 0), S_OK);
  std::mt19937 rng(11);
  BYTE* b = QkDibPackedBits(p);
  const size_t n = size_t(qk::DibStride(p->biBitCount, w) * qk::DibRows(p));
  // Arbitrary bytes could form NaNs or infinities when read as floats, so float pictures get real
  // values between 0 and 1 instead.
  if (type == 32) {
    qktest::UniformReal<float> u(0.0f, 1.0f);
    for (size_t i = 0; i < n; i += 4) {
      const float v = u(rng);
      std::memcpy(b + i, &v, 4);
    }
  } else {
    for (size_t i = 0; i < n; ++i) b[i] = BYTE(rng());
  }
  return OclDib(p);
}
int OclMaxDiff(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
  // Different sizes give 256, more than two bytes can differ by, so a short read fails at any
  // tolerance.
  int m = a.size() == b.size() ? 0 : 256;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

// Swap, fade and fill on a 64 x 64 BGRA picture equal the processor's within one step.
TEST_F(OclDevice, KernelsMatchTheProcessor) {
  OclDib src = OclRandom(28, 64, -64);  // top-down: image rows are picture rows
  cl_mem in = Image(src.get(), CL_BGRA, CL_UNORM_INT8), out = Image(src.get(), CL_BGRA, CL_UNORM_INT8);
  const DWORD launches = dispatch_.kernelLaunchCount;

  // The destination image comes before the source here, and likewise in the fade below. The swap
  // only moves bytes, so it must match exactly, while the fade and fill may round differently by
  // one step.
  ASSERT_EQ(QkDibSwapRB_OCL(queue_, src.get(), out, in), S_OK);
  OclDib cpu = OclRandom(28, 64, -64);
  ASSERT_EQ(QkDibSwapRB(cpu.get(), nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(OclMaxDiff(Read(out, src.get()), Bytes(cpu.get())), 0);

  const float colour[4] = {0.2f, 0.4f, 0.6f, 1.0f};
  ASSERT_EQ(QkDibFadeToColorOCL(queue_, src.get(), out, colour, 0.3f, in), S_OK);
  // The processor's operations work in place, so each comparison starts from a freshly made source
  // picture.
  cpu = OclRandom(28, 64, -64);
  ASSERT_EQ(QkDibFadeToColor(cpu.get(), nullptr, nullptr, 0, colour, 0.3f, 0, 0), S_OK);
  EXPECT_LE(OclMaxDiff(Read(out, src.get()), Bytes(cpu.get())), 1);

  const RECT r = {5, 7, 40, 50};
  const float fill[4] = {1.0f, 0.5f, 0.25f, 0.75f};
  // Fills the image that was the source until now, so it has to come last. The whole picture is
  // compared, which also shows that pixels outside the rectangle were kept.
  ASSERT_EQ(QkDibFillRectOCL(queue_, in, &r, fill), S_OK);
  cpu = OclRandom(28, 64, -64);
  ASSERT_EQ(QkDibFillRect(cpu.get(), nullptr, &r, 0, fill, 0), S_OK);
  EXPECT_LE(OclMaxDiff(Read(in, src.get()), Bytes(cpu.get())), 1);
  EXPECT_EQ(dispatch_.kernelLaunchCount, launches + 3);
  clReleaseMemObject(in);
  clReleaseMemObject(out);
}

// The copy: the whole-picture copy is one image copy; a scaled copy with a gamma change and the box
// filter run their kernels (float pictures, against the curve and an average worked here).
TEST_F(OclDevice, CopyAndBoxFilter) {
  OclDib src = OclRandom(32, 32, -32);
  // The temporary bitmap dies at the end of this statement, which is fine because Image has
  // already copied its pixels.
  cl_mem in = Image(src.get(), CL_RGBA, CL_FLOAT), out = Image(OclRandom(32, 32, -32).get(), CL_RGBA, CL_FLOAT);
  const DWORD copies = dispatch_.imageCopyCount, launches = dispatch_.kernelLaunchCount;
  ASSERT_EQ(QkDibCopyOCL(queue_, src.get(), out, nullptr, 0, src.get(), in, nullptr, 0, 0, nullptr), S_OK);
  EXPECT_EQ(dispatch_.imageCopyCount, copies + 1);
  EXPECT_EQ(dispatch_.kernelLaunchCount, launches);
  EXPECT_EQ(Read(out, src.get()), Bytes(src.get()));

  // The left half of the source stretched over the right half of the destination (nearest pixel),
  // from gamma 1 to gamma 2.2: encoded by the curve of exponent 1 / 2.2; the left half keeps what
  // it had.
  OclDib dst = OclRandom(32, 32, -32);
  cl_mem frame = Image(dst.get(), CL_RGBA, CL_FLOAT);
  // Left, top, right, bottom: eight source columns spread over sixteen destination columns, so
  // each source column appears twice while rows map one to one.
  const float dstRect[4] = {16, 0, 32, 32}, srcRect[4] = {0, 0, 8, 32};
  ASSERT_EQ(QkDibCopyOCL(queue_, dst.get(), frame, dstRect, 2.2, src.get(), in, srcRect, 1.0, 0, nullptr), S_OK);
  EXPECT_EQ(dispatch_.kernelLaunchCount, launches + 1);
  QkGammaCurve curve;
  QkGammaCurve_ConstructDefault(&curve);
  QkGammaCurve_InitFromGammas(&curve, 1.0, 2.2);
  const std::vector<BYTE> got = Read(frame, dst.get());
  double worst = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      for (int k = 0; k < 4; ++k) {
        const float* s = reinterpret_cast<const float*>(qk::DibRow(src.get(), QkDibPackedBits(src.get()), 0, y));
        const float* d = reinterpret_cast<const float*>(qk::DibRow(dst.get(), QkDibPackedBits(dst.get()), 0, y));
        float g;
        // Byte offsets in a tightly packed float picture: 32 pixels x 16 bytes = 512 per row, 16
        // per pixel and 4 per channel.
        std::memcpy(&g, &got[size_t(y * 512 + x * 16 + k * 4)], 4);
        float want = d[x * 4 + k];
        if (x >= 16) {
          // For example x = 21 reads source column (21 - 16) / 2 = 2. The fourth channel is scaled
          // like the others but does not go through the gamma curve.
          want = s[((x - 16) / 2) * 4 + k];
          if (k < 3) want = QkGammaCurve_Eval(&curve, want);
        }
        worst = std::max(worst, double(std::fabs(g - want)));
      }
  EXPECT_LT(worst, 1e-4);

  // A 3 x 3 box, edges repeated.
  ASSERT_EQ(QkDibBoxFilterOCL(queue_, nullptr, out, src.get(), in, 3, 3), S_OK);
  const std::vector<BYTE> box = Read(out, src.get());
  worst = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      float sum = 0;
      for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
          // Clamping repeats the border pixels: at x = 0 the columns read are 0, 0 and 1, so the
          // corner pixel counts four times among the nine.
          const int sx = std::clamp(x + i, 0, 31), sy = std::clamp(y + j, 0, 31);
          sum += reinterpret_cast<const float*>(qk::DibRow(src.get(), QkDibPackedBits(src.get()), 0, sy))[sx * 4 + 1];
        }
      float g;
      // Only the second channel is compared, hence the 4 bytes added here and the + 1 in the sum
      // above.
      std::memcpy(&g, &box[size_t(y * 512 + x * 16 + 4)], 4);
      worst = std::max(worst, double(std::fabs(g - sum / 9)));
    }
  EXPECT_LT(worst, 1e-5);
  clReleaseMemObject(in);
  clReleaseMemObject(out);
  clReleaseMemObject(frame);
}

// Shutdown leaves none of the host's objects alive.
TEST_F(OclDevice, ShutdownReleasesEverything) {
  // SetUp has already initialised the module, so live kernels are expected before the explicit
  // Shutdown.
  EXPECT_GT(g_oclKernelsAlive, 0);
  EXPECT_EQ(DibCopy_OpenCL_Shutdown(), 0);
  // The counts run over the whole suite, so 0 here also means that the tests before this one left
  // nothing behind.
  EXPECT_EQ(g_oclKernelsAlive, 0);
  EXPECT_EQ(g_oclProgramsAlive, 0);
  OclDib src = OclRandom(28, 8, 8);
  EXPECT_EQ(QkDibSwapRB_OCL(queue_, src.get(), nullptr, nullptr), E_FAIL);
}

}  // namespace
