// Test support for the GPU modules of the image library: a fake OpenCL runtime behind a dispatch
// object, which records every call the library makes through it, and the machine's OpenCL device
// (pocl's CPU device in CI) behind a second one, with images and buffers made from bitmaps.
//
// A program that includes this links the OpenCL loader (OpenCL::OpenCL in its deps.cmake); the
// library itself never does.
#pragma once
#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "uniform_real.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/gpu/qkocl.h"

namespace ocltest {

// ---- The fake runtime -------------------------------------------------------------------------

struct ArgCall {
  std::thread::id thread;
  std::string kernel;
  cl_uint index;
  size_t size;
  std::vector<unsigned char> value;
  bool locked;  // the dispatch object's lock was held
};
struct LaunchCall {
  std::thread::id thread;
  std::string kernel;
  cl_uint dims;
  size_t global[3];
  bool localNull, locked;
};
struct FakeState {
  std::map<cl_kernel, std::string> names;  // every kernel created, by handle
  std::vector<std::string> created;        // names in creation order
  int kernelsAlive = 0, programsAlive = 0, programsReleased = 0, memAlive = 0;
  bool createLocked = false;               // the last creation ran inside the lock
  std::vector<ArgCall> args;
  std::vector<LaunchCall> launches;
  struct Event {
    std::thread::id thread;
    bool launch;
    std::string kernel;
  };
  std::vector<Event> order;  // every argument and launch, in order
  std::vector<std::vector<size_t>> images;  // width, height, channel order, type of each image created
  std::vector<size_t> buffers;              // bytes of each buffer created
  int failArg = -1;                         // argument index that clSetKernelArg refuses
  std::string failKernel;                   // name that clCreateKernel refuses
  bool failImage = false, failEnqueue = false;
  size_t deviceMax = 0, deviceItems[3] = {0, 0, 0};  // 0: no local sizes chosen
};
inline FakeState g_fake;
inline QkOpenCLDispatch* g_fakeDispatch = nullptr;  // the object whose lock the fake watches
inline const cl_program kFakeProgram = reinterpret_cast<cl_program>(0x2000);
inline const cl_device_id kFakeDevice = reinterpret_cast<cl_device_id>(0x1000);
inline cl_command_queue const kFakeQueue = reinterpret_cast<cl_command_queue>(0x3000);
inline cl_context const kFakeContext = reinterpret_cast<cl_context>(0x4000);

inline bool FakeLocked() { return g_fakeDispatch && g_fakeDispatch->lock.LockCount != 0; }
inline cl_kernel FakeCreateKernel(cl_program, const char* name, cl_int* error) {
  g_fake.createLocked = FakeLocked();
  if (g_fake.failKernel == name) {
    *error = CL_INVALID_KERNEL_NAME;
    return nullptr;
  }
  *error = CL_SUCCESS;
  g_fake.created.push_back(name);
  const cl_kernel k = reinterpret_cast<cl_kernel>(intptr_t(0x10000 + 16 * g_fake.created.size()));
  g_fake.names[k] = name;
  ++g_fake.kernelsAlive;
  return k;
}
inline cl_int FakeReleaseKernel(cl_kernel) {
  --g_fake.kernelsAlive;
  return CL_SUCCESS;
}
inline cl_int FakeReleaseProgram(cl_program) {
  --g_fake.programsAlive;
  ++g_fake.programsReleased;
  return CL_SUCCESS;
}
inline cl_int FakeSetArg(cl_kernel k, cl_uint index, size_t size, const void* value) {
  const unsigned char* v = static_cast<const unsigned char*>(value);
  g_fake.order.push_back({std::this_thread::get_id(), false, g_fake.names[k]});
  g_fake.args.push_back({std::this_thread::get_id(), g_fake.names[k], index, size, {v, v + size}, FakeLocked()});
  return int(index) == g_fake.failArg ? CL_INVALID_ARG_VALUE : CL_SUCCESS;
}
inline cl_int FakeEnqueue(cl_command_queue, cl_kernel k, cl_uint dims, const size_t*, const size_t* global,
                          const size_t* local, cl_uint, const cl_event*, cl_event*) {
  LaunchCall c = {std::this_thread::get_id(), g_fake.names[k], dims, {0, 0, 0}, local == nullptr, FakeLocked()};
  for (cl_uint i = 0; i < dims && i < 3; ++i) c.global[i] = global[i];
  g_fake.order.push_back({c.thread, true, c.kernel});
  g_fake.launches.push_back(c);
  return g_fake.failEnqueue ? CL_OUT_OF_RESOURCES : CL_SUCCESS;
}
inline cl_int FakeQueueInfo(cl_command_queue, cl_command_queue_info name, size_t size, void* value, size_t*) {
  if (name != CL_QUEUE_DEVICE || size != sizeof(cl_device_id)) return CL_INVALID_VALUE;
  std::memcpy(value, &kFakeDevice, sizeof kFakeDevice);
  return CL_SUCCESS;
}
inline cl_int FakeDeviceInfo(cl_device_id, cl_device_info name, size_t size, void* value, size_t*) {
  if (name == CL_DEVICE_MAX_WORK_GROUP_SIZE) std::memcpy(value, &g_fake.deviceMax, sizeof(size_t));
  else if (name == CL_DEVICE_MAX_WORK_ITEM_SIZES && size >= sizeof g_fake.deviceItems)
    std::memcpy(value, g_fake.deviceItems, sizeof g_fake.deviceItems);
  else return CL_INVALID_VALUE;
  return CL_SUCCESS;
}
inline cl_int FakeKernelInfo(cl_kernel, cl_device_id, cl_kernel_work_group_info, size_t size, void* value, size_t*) {
  std::memset(value, 0, size);
  return CL_SUCCESS;
}
inline cl_mem FakeCreateBuffer(cl_context, cl_mem_flags, size_t bytes, void*, cl_int* error) {
  g_fake.buffers.push_back(bytes);
  ++g_fake.memAlive;
  *error = CL_SUCCESS;
  return reinterpret_cast<cl_mem>(intptr_t(0x50000 + 16 * (g_fake.buffers.size() + g_fake.images.size())));
}
inline cl_mem FakeCreateImage2D(cl_context, cl_mem_flags, const cl_image_format* format, size_t width, size_t height,
                                size_t, void*, cl_int* error) {
  g_fake.images.push_back({width, height, format->image_channel_order, format->image_channel_data_type});
  if (g_fake.failImage) {
    *error = CL_IMAGE_FORMAT_NOT_SUPPORTED;
    return nullptr;
  }
  ++g_fake.memAlive;
  *error = CL_SUCCESS;
  return reinterpret_cast<cl_mem>(intptr_t(0x50000 + 16 * (g_fake.buffers.size() + g_fake.images.size())));
}
inline cl_int FakeReleaseMem(cl_mem) {
  --g_fake.memAlive;
  return CL_SUCCESS;
}
// A build callback that accepts any text holding the given kernel, and one that fails.
template <const char* kMarker>
cl_program FakeBuild(const char* source, void* reserved) {
  if (!source || reserved || !std::strstr(source, kMarker)) return nullptr;
  ++g_fake.programsAlive;
  return kFakeProgram;
}
inline cl_program FakeBuildNothing(const char*, void*) { return nullptr; }

// A dispatch object over the fake runtime; the fake watches the lock of the last one made.
class FakeDispatch {
 public:
  FakeDispatch() {
    std::memset(&d_, 0, sizeof d_);
    InitializeCriticalSection(&d_.lock);
    d_.clGetDeviceInfo = FakeDeviceInfo;
    d_.clGetCommandQueueInfo = FakeQueueInfo;
    d_.clReleaseProgram = FakeReleaseProgram;
    d_.clCreateKernel = FakeCreateKernel;
    d_.clReleaseKernel = FakeReleaseKernel;
    d_.clSetKernelArg = FakeSetArg;
    d_.clGetKernelWorkGroupInfo = FakeKernelInfo;
    d_.clEnqueueNDRangeKernel = FakeEnqueue;
    d_.clCreateBuffer = FakeCreateBuffer;
    d_.clCreateImage2D = FakeCreateImage2D;
    d_.clReleaseMemObject = FakeReleaseMem;
    g_fakeDispatch = &d_;
  }
  ~FakeDispatch() {
    if (g_fakeDispatch == &d_) g_fakeDispatch = nullptr;
    DeleteCriticalSection(&d_.lock);
  }
  FakeDispatch(const FakeDispatch&) = delete;
  FakeDispatch& operator=(const FakeDispatch&) = delete;
  QkOpenCLDispatch* get() { return &d_; }
  // Makes the fake watch this object's lock again.
  void Watch() { g_fakeDispatch = &d_; }

 private:
  QkOpenCLDispatch d_;
};

// The arguments recorded since the last Reset, as (size) sequence and as typed values.
inline std::vector<size_t> ArgSizes(const std::string& kernel) {
  std::vector<size_t> sizes;
  for (const ArgCall& a : g_fake.args)
    if (a.kernel == kernel) sizes.push_back(a.size);
  return sizes;
}
template <class T, size_t N>
std::vector<T> ArgValue(const std::string& kernel, cl_uint index) {
  for (auto it = g_fake.args.rbegin(); it != g_fake.args.rend(); ++it)
    if (it->kernel == kernel && it->index == index && it->size == N * sizeof(T)) {
      std::vector<T> v(N);
      std::memcpy(v.data(), it->value.data(), N * sizeof(T));
      return v;
    }
  ADD_FAILURE() << kernel << " argument " << index << " of " << N * sizeof(T) << " bytes not set";
  return std::vector<T>(N);
}
// Every argument set and every launch held the lock, and the lock is free again.
inline bool AllLocked() {
  for (const ArgCall& a : g_fake.args)
    if (!a.locked) return false;
  for (const LaunchCall& l : g_fake.launches)
    if (!l.locked) return false;
  return !FakeLocked();
}
inline void ResetCalls() {
  g_fake.args.clear();
  g_fake.launches.clear();
  g_fake.images.clear();
  g_fake.buffers.clear();
}

// ---- The machine's device ---------------------------------------------------------------------

// The device, context and queue of the process, a dispatch object over the runtime with counts of
// the objects the library creates and releases through it, and the build callback.
struct Device {
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  QkOpenCLDispatch dispatch;
  int kernelsAlive = 0, programsAlive = 0, memAlive = 0;
  std::string buildLog;
};
inline Device g_device;

inline cl_kernel DevCreateKernel(cl_program p, const char* name, cl_int* error) {
  cl_kernel k = clCreateKernel(p, name, error);
  if (k) ++g_device.kernelsAlive;
  return k;
}
inline cl_int DevReleaseKernel(cl_kernel k) {
  --g_device.kernelsAlive;
  return clReleaseKernel(k);
}
inline cl_int DevReleaseProgram(cl_program p) {
  --g_device.programsAlive;
  return clReleaseProgram(p);
}
inline cl_mem DevCreateBuffer(cl_context c, cl_mem_flags f, size_t n, void* host, cl_int* error) {
  cl_mem m = clCreateBuffer(c, f, n, host, error);
  if (m) ++g_device.memAlive;
  return m;
}
inline cl_mem DevCreateImage2D(cl_context c, cl_mem_flags f, const cl_image_format* format, size_t w, size_t h,
                               size_t pitch, void* host, cl_int* error) {
  cl_image_desc desc = {};
  desc.image_type = CL_MEM_OBJECT_IMAGE2D;
  desc.image_width = w;
  desc.image_height = h;
  desc.image_row_pitch = pitch;
  cl_mem m = clCreateImage(c, f, format, &desc, host, error);
  if (m) ++g_device.memAlive;
  return m;
}
inline cl_int DevReleaseMem(cl_mem m) {
  --g_device.memAlive;
  return clReleaseMemObject(m);
}
inline cl_program DevBuild(const char* source, void*) {
  cl_program p = clCreateProgramWithSource(g_device.context, 1, &source, nullptr, nullptr);
  if (!p) return nullptr;
  if (clBuildProgram(p, 1, &g_device.device, "", nullptr, nullptr) != CL_SUCCESS) {
    char log[8192] = {};
    clGetProgramBuildInfo(p, g_device.device, CL_PROGRAM_BUILD_LOG, sizeof log - 1, log, nullptr);
    g_device.buildLog = log;
    clReleaseProgram(p);
    return nullptr;
  }
  ++g_device.programsAlive;
  return p;
}

// Opens the first device of the machine once; false when there is none.
inline bool OpenDevice() {
  if (g_device.queue) return true;
  cl_platform_id platforms[8];
  cl_uint count = 0;
  if (clGetPlatformIDs(8, platforms, &count) != CL_SUCCESS || count == 0) return false;
  for (cl_uint i = 0; i < count && i < 8 && !g_device.device; ++i)
    clGetDeviceIDs(platforms[i], CL_DEVICE_TYPE_ALL, 1, &g_device.device, nullptr);
  if (!g_device.device) return false;
  g_device.context = clCreateContext(nullptr, 1, &g_device.device, nullptr, nullptr, nullptr);
  if (!g_device.context) return false;
  g_device.queue = clCreateCommandQueue(g_device.context, g_device.device, 0, nullptr);
  if (!g_device.queue) return false;
  QkOpenCLDispatch& d = g_device.dispatch;
  std::memset(&d, 0, sizeof d);
  InitializeCriticalSection(&d.lock);
  d.lockCalls = 1;
  d.clGetDeviceInfo = clGetDeviceInfo;
  d.clGetCommandQueueInfo = clGetCommandQueueInfo;
  d.clReleaseProgram = DevReleaseProgram;
  d.clCreateKernel = DevCreateKernel;
  d.clReleaseKernel = DevReleaseKernel;
  d.clSetKernelArg = clSetKernelArg;
  d.clGetKernelWorkGroupInfo = clGetKernelWorkGroupInfo;
  d.clEnqueueNDRangeKernel = clEnqueueNDRangeKernel;
  d.clCreateBuffer = DevCreateBuffer;
  d.clCreateImage2D = DevCreateImage2D;
  d.clReleaseMemObject = DevReleaseMem;
  return true;
}

// An image of a bitmap's memory rows (image row y = memory row y). 8-bit BGRA bitmaps become
// CL_BGRA, CL_UNORM_INT8 images of their bytes; float bitmaps (B, G, R, A floats) CL_RGBA, CL_FLOAT
// images with red and blue exchanged, so that the lanes read red, green, blue, alpha as well.
inline bool IsFloatDib(const BITMAPINFOHEADER* h) { return h->biBitCount == 128; }
inline std::vector<unsigned char> LaneBytes(const BITMAPINFOHEADER* h, const unsigned char* bits) {
  const size_t n = size_t(qk::DibStride(h->biBitCount, h->biWidth) * qk::DibRows(h));
  std::vector<unsigned char> v(bits, bits + n);
  if (IsFloatDib(h))
    for (size_t i = 0; i + 16 <= n; i += 16)
      for (int k = 0; k < 4; ++k) std::swap(v[i + k], v[i + 8 + k]);
  return v;
}
inline cl_mem ImageOf(const BITMAPINFOHEADER* h) {
  std::vector<unsigned char> bytes = LaneBytes(h, QkDibPackedBits(h));
  const cl_image_format format = IsFloatDib(h) ? cl_image_format{CL_RGBA, CL_FLOAT}
                                               : cl_image_format{CL_BGRA, CL_UNORM_INT8};
  cl_image_desc desc = {};
  desc.image_type = CL_MEM_OBJECT_IMAGE2D;
  desc.image_width = size_t(h->biWidth);
  desc.image_height = size_t(qk::DibRows(h));
  desc.image_row_pitch = size_t(qk::DibStride(h->biBitCount, h->biWidth));
  cl_int error = 0;
  cl_mem m = clCreateImage(g_device.context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, &format, &desc, bytes.data(),
                           &error);
  EXPECT_EQ(error, CL_SUCCESS);
  return m;
}
// The image read back into the bitmap's layout (memory order B, G, R, A); waits for the queue.
inline std::vector<unsigned char> BitmapBytesOf(cl_mem image, const BITMAPINFOHEADER* h) {
  const size_t stride = size_t(qk::DibStride(h->biBitCount, h->biWidth)), rows = size_t(qk::DibRows(h));
  std::vector<unsigned char> out(stride * rows);
  const size_t origin[3] = {0, 0, 0}, region[3] = {size_t(h->biWidth), rows, 1};
  EXPECT_EQ(clEnqueueReadImage(g_device.queue, image, CL_TRUE, origin, region, stride, 0, out.data(), 0, nullptr,
                               nullptr),
            CL_SUCCESS);
  return LaneBytes(h, out.data());
}
inline std::vector<unsigned char> BytesOf(const BITMAPINFOHEADER* h) {
  const unsigned char* b = QkDibPackedBits(h);
  return {b, b + size_t(qk::DibStride(h->biBitCount, h->biWidth) * qk::DibRows(h))};
}
// The largest difference between two byte images (8-bit) or two float images (as floats).
inline double MaxDiff(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, bool floats) {
  if (a.size() != b.size()) return 1e30;
  double m = 0;
  if (floats) {
    for (size_t i = 0; i + 4 <= a.size(); i += 4) {
      float x, y;
      std::memcpy(&x, &a[i], 4);
      std::memcpy(&y, &b[i], 4);
      m = std::max(m, double(std::fabs(x - y)));
    }
  } else {
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, double(std::abs(int(a[i]) - int(b[i]))));
  }
  return m;
}

// A packed bitmap of random pixels: bytes, or floats in 0..1 for type 32.
struct BitmapFree {
  void operator()(BITMAPINFOHEADER* p) const { QkDibFree(p, 0); }
};
using Bitmap = std::unique_ptr<BITMAPINFOHEADER, BitmapFree>;
inline Bitmap RandomBitmap(int type, LONG w, LONG h, unsigned seed) {
  BITMAPINFOHEADER* p = nullptr;
  EXPECT_EQ(QkDibAlloc(&p, type, w, h, nullptr, 0, 1, 0), S_OK);
  std::mt19937 rng(seed);
  unsigned char* b = QkDibPackedBits(p);
  const size_t n = size_t(qk::DibStride(p->biBitCount, w) * qk::DibRows(p));
  qktest::UniformReal<float> unit(0.0f, 1.0f);
  for (size_t i = 0; i < n; i += 4) {
    if (p->biBitCount == 128) {
      const float v = unit(rng);
      std::memcpy(b + i, &v, 4);
    } else {
      const uint32_t v = rng();
      std::memcpy(b + i, &v, 4);
    }
  }
  return Bitmap(p);
}

}  // namespace ocltest
