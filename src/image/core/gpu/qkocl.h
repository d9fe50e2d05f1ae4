// The image library's way to OpenCL. The library loads no OpenCL runtime and creates no context,
// queue or memory object: the host owns all of that and hands every GPU module of the library a
// dispatch object (its lock, its device limits, the OpenCL entry points it offers) and a callback
// that builds a program from source. Every OpenCL call of the library goes through the wrappers
// below, which honour the object's lock flag and answer -2 for an entry point the host left null.
//
// Filling the object: zero it, InitializeCriticalSection(&lock), store the entry points (null for
// any the host does not offer) and, optionally, a preferred 2-D local size. The library caches the
// device limits in it on first use and counts what it enqueues. The host keeps it alive until it
// has called the shutdown function of every module it initialised with it.
#pragma once
#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include "base/qkapi.h"

struct QkOpenCLDispatch {
  CRITICAL_SECTION lock;       // re-entrant; held by every GPU operation from its first argument to its enqueue
  DWORD lockCalls;             // non-zero: every single call through the table is also made inside the lock
  DWORD imageCopyCount;        // +1 for every image copy the library enqueues
  DWORD kernelLaunchCount;     // +1 for every kernel the library enqueues
  DWORD reserved0;
  size_t maxWorkGroupSize;     // CL_DEVICE_MAX_WORK_GROUP_SIZE; 0 until the library first asks
  size_t maxWorkItemSizes[3];  // CL_DEVICE_MAX_WORK_ITEM_SIZES, asked together with the above
  size_t preferredLocalSize[2];// a 2-D local size the host prefers (0, 0: none)
  // The entry points, with the OpenCL 1.x signatures; each may be null.
  cl_int (*clGetDeviceInfo)(cl_device_id, cl_device_info, size_t, void*, size_t*);
  cl_int (*clGetCommandQueueInfo)(cl_command_queue, cl_command_queue_info, size_t, void*, size_t*);
  cl_int (*clReleaseProgram)(cl_program);
  cl_kernel (*clCreateKernel)(cl_program, const char*, cl_int*);
  cl_int (*clReleaseKernel)(cl_kernel);
  cl_int (*clSetKernelArg)(cl_kernel, cl_uint, size_t, const void*);
  cl_int (*clGetKernelWorkGroupInfo)(cl_kernel, cl_device_id, cl_kernel_work_group_info, size_t, void*, size_t*);
  cl_int (*clEnqueueCopyImage)(cl_command_queue, cl_mem, cl_mem, const size_t*, const size_t*, const size_t*, cl_uint,
                               const cl_event*, cl_event*);
  cl_int (*clEnqueueNDRangeKernel)(cl_command_queue, cl_kernel, cl_uint, const size_t*, const size_t*, const size_t*,
                                   cl_uint, const cl_event*, cl_event*);
  // Used by the filter, compositing and YUV modules for their scratch objects.
  cl_mem (*clCreateBuffer)(cl_context, cl_mem_flags, size_t, void*, cl_int*);
  cl_mem (*clCreateImage2D)(cl_context, cl_mem_flags, const cl_image_format*, size_t, size_t, size_t, void*, cl_int*);
  cl_int (*clReleaseMemObject)(cl_mem);
  void* reservedEntries[8];    // null
};
static_assert(offsetof(QkOpenCLDispatch, lockCalls) == 40 && offsetof(QkOpenCLDispatch, maxWorkGroupSize) == 56 &&
              offsetof(QkOpenCLDispatch, clGetDeviceInfo) == 104 && sizeof(QkOpenCLDispatch) == 264);

// The host's program builder: (NUL-terminated OpenCL C source, reserved: always null) -> the built
// program (the library releases it through the dispatch object), or null when the build failed.
typedef cl_program (*QkOpenCLBuildProgramFn)(const char* source, void* reserved);

// The work-group cache of one kernel: the dimension count it was filled for (0: empty) and the
// local sizes chosen then.
struct tQKOCLWORKSIZE {
  DWORD dimensions;
  size_t local[3];
};

// The wrappers: the dispatch object, then the OpenCL function's own arguments. Each enters the
// lock when lockCalls is set, calls the entry point when there is one and returns its result, -2
// (with the error out-value set to -2, and no kernel) when there is none or no dispatch object.
cl_int DibOpenCL_GetDeviceInfo(QkOpenCLDispatch* d, cl_device_id device, cl_device_info name, size_t size,
                               void* value, size_t* sizeRet);
cl_int DibOpenCL_GetCommandQueueInfo(QkOpenCLDispatch* d, cl_command_queue queue, cl_command_queue_info name,
                                     size_t size, void* value, size_t* sizeRet);
cl_int DibOpenCL_ReleaseProgram(QkOpenCLDispatch* d, cl_program program);
cl_kernel DibOpenCL_CreateKernel(QkOpenCLDispatch* d, cl_program program, const char* name, cl_int* error);
cl_int DibOpenCL_ReleaseKernel(QkOpenCLDispatch* d, cl_kernel kernel);
cl_int DibOpenCL_SetKernelArg(QkOpenCLDispatch* d, cl_kernel kernel, cl_uint index, size_t size, const void* value);
cl_int DibOpenCL_GetKernelWorkGroupInfo(QkOpenCLDispatch* d, cl_kernel kernel, cl_device_id device,
                                        cl_kernel_work_group_info name, size_t size, void* value, size_t* sizeRet);
// Also counts the copy in imageCopyCount (under the lock).
cl_int DibOpenCL_EnqueueCopyImage(QkOpenCLDispatch* d, cl_command_queue queue, cl_mem src, cl_mem dst,
                                  const size_t* srcOrigin, const size_t* dstOrigin, const size_t* region,
                                  cl_uint waitCount, const cl_event* waitList, cl_event* event);
// Also counts the launch in kernelLaunchCount (under the lock); a local size whose first value is 0
// goes to the runtime as none.
cl_int DibOpenCL_EnqueueNDRangeKernel(QkOpenCLDispatch* d, cl_command_queue queue, cl_kernel kernel, cl_uint dims,
                                      const size_t* offset, const size_t* global, const size_t* local,
                                      cl_uint waitCount, const cl_event* waitList, cl_event* event);

// The dispatch object's lock for a scope, entered only when asked.
class DibOpenCL_Lock {
 public:
  DibOpenCL_Lock(QkOpenCLDispatch* d, bool enter) : lock_(d && enter ? &d->lock : nullptr) {
    if (lock_) EnterCriticalSection(lock_);
  }
  ~DibOpenCL_Lock() {
    if (lock_) LeaveCriticalSection(lock_);
  }
  DibOpenCL_Lock(const DibOpenCL_Lock&) = delete;
  DibOpenCL_Lock& operator=(const DibOpenCL_Lock&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};

// Local sizes for a launch of 1 to 3 dimensions on the queue's device, from the kernel's cache or
// worked out from the kernel's and the device's limits (and stored in the cache); then each global
// size rounded up to a multiple of its local size. A first local size of 0 means "the runtime
// chooses" and leaves the global sizes alone. Call it inside the dispatch object's lock (it caches
// the device limits in the object). Returns the number of work groups along the last dimension (0
// without local sizes).
size_t DibOpenCL_GetWorkGroupSize(QkOpenCLDispatch* d, cl_command_queue queue, cl_kernel kernel,
                                  tQKOCLWORKSIZE* cache, cl_uint dims, size_t* global, size_t* local);
