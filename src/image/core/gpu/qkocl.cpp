// The wrappers over the host's OpenCL entry points and the choice of work-group sizes.
#include "image/core/gpu/qkocl.h"

#include <algorithm>

namespace {

constexpr cl_int kMissing = -2;

// Calls entry(args...) under the lock-on-request rule; -2 without a dispatch object or entry.
template <class Entry, class... Args>
cl_int OclCall(QkOpenCLDispatch* d, Entry QkOpenCLDispatch::*entry, Args... args) {
  // lockCalls is read through d, so the null tests come first. The entry argument selects the slot
  // of the table, which lets one template serve the calls that return a cl_int; the lock is left
  // only after the result has been obtained.
  if (!d || !(d->*entry)) return kMissing;
  DibOpenCL_Lock lock(d, d->lockCalls != 0);
  return (d->*entry)(args...);
}

// Adds one to a counter of the dispatch object inside its lock.
void OclCount(QkOpenCLDispatch* d, DWORD QkOpenCLDispatch::*counter) {
  // The increment is not atomic, so this lock is taken whatever lockCalls says. The calling thread
  // may already hold it.
  DibOpenCL_Lock lock(d, true);
  ++(d->*counter);
}

}  // namespace

cl_int DibOpenCL_GetDeviceInfo(QkOpenCLDispatch* d, cl_device_id device, cl_device_info name, size_t size,
                               void* value, size_t* sizeRet) {
  return OclCall(d, &QkOpenCLDispatch::clGetDeviceInfo, device, name, size, value, sizeRet);
}

cl_int DibOpenCL_GetCommandQueueInfo(QkOpenCLDispatch* d, cl_command_queue queue, cl_command_queue_info name,
                                     size_t size, void* value, size_t* sizeRet) {
  return OclCall(d, &QkOpenCLDispatch::clGetCommandQueueInfo, queue, name, size, value, sizeRet);
}

cl_int DibOpenCL_ReleaseProgram(QkOpenCLDispatch* d, cl_program program) {
  return OclCall(d, &QkOpenCLDispatch::clReleaseProgram, program);
}

cl_kernel DibOpenCL_CreateKernel(QkOpenCLDispatch* d, cl_program program, const char* name, cl_int* error) {
  // Not routed through OclCall, because the result is a kernel handle and not a cl_int. The local
  // stands in when the caller passes no error pointer.
  cl_int local = kMissing;
  cl_int* err = error ? error : &local;
  *err = kMissing;
  if (!d || !d->clCreateKernel) return nullptr;
  DibOpenCL_Lock lock(d, d->lockCalls != 0);
  return d->clCreateKernel(program, name, err);
}

cl_int DibOpenCL_ReleaseKernel(QkOpenCLDispatch* d, cl_kernel kernel) {
  return OclCall(d, &QkOpenCLDispatch::clReleaseKernel, kernel);
}

cl_int DibOpenCL_SetKernelArg(QkOpenCLDispatch* d, cl_kernel kernel, cl_uint index, size_t size, const void* value) {
  return OclCall(d, &QkOpenCLDispatch::clSetKernelArg, kernel, index, size, value);
}

cl_int DibOpenCL_GetKernelWorkGroupInfo(QkOpenCLDispatch* d, cl_kernel kernel, cl_device_id device,
                                        cl_kernel_work_group_info name, size_t size, void* value, size_t* sizeRet) {
  return OclCall(d, &QkOpenCLDispatch::clGetKernelWorkGroupInfo, kernel, device, name, size, value, sizeRet);
}

cl_int DibOpenCL_EnqueueCopyImage(QkOpenCLDispatch* d, cl_command_queue queue, cl_mem src, cl_mem dst,
                                  const size_t* srcOrigin, const size_t* dstOrigin, const size_t* region,
                                  cl_uint waitCount, const cl_event* waitList, cl_event* event) {
  if (!d) return kMissing;
  // OclCount dereferences d, hence the test above. The count goes up before the call, whatever the
  // runtime then answers.
  OclCount(d, &QkOpenCLDispatch::imageCopyCount);
  return OclCall(d, &QkOpenCLDispatch::clEnqueueCopyImage, queue, src, dst, srcOrigin, dstOrigin, region, waitCount,
                 waitList, event);
}

cl_int DibOpenCL_EnqueueNDRangeKernel(QkOpenCLDispatch* d, cl_command_queue queue, cl_kernel kernel, cl_uint dims,
                                      const size_t* offset, const size_t* global, const size_t* local,
                                      cl_uint waitCount, const cl_event* waitList, cl_event* event) {
  if (!d) return kMissing;
  OclCount(d, &QkOpenCLDispatch::kernelLaunchCount);
  // OpenCL refuses a local size of zero but takes a null pointer as leave to choose one itself.
  if (local && local[0] == 0) local = nullptr;
  return OclCall(d, &QkOpenCLDispatch::clEnqueueNDRangeKernel, queue, kernel, dims, offset, global, local, waitCount,
                 waitList, event);
}

size_t DibOpenCL_GetWorkGroupSize(QkOpenCLDispatch* d, cl_command_queue queue, cl_kernel kernel,
                                  tQKOCLWORKSIZE* cache, cl_uint dims, size_t* global, size_t* local) {
  // Invalid input returns 0 and leaves both arrays as they were.
  if (dims < 1 || dims > 3 || !global || !local) return 0;
  // Only the dimension count is compared, so a cache must belong to one kernel on one device.
  // Cached zeros count as a result too: the runtime then keeps choosing.
  if (cache && cache->dimensions == dims) {
    std::copy_n(cache->local, dims, local);
  } else {
    std::fill_n(local, dims, size_t(0));
    cl_device_id device = nullptr;
    if (DibOpenCL_GetCommandQueueInfo(d, queue, CL_QUEUE_DEVICE, sizeof device, &device, nullptr) == CL_SUCCESS) {
      // The results of these queries are not checked. One that fails leaves its zeros, which read
      // below as no kernel limit, no compiled size or no preferred multiple.
      size_t kernelLimit = 0, compiled[3] = {0, 0, 0}, multiple = 0;
      DibOpenCL_GetKernelWorkGroupInfo(d, kernel, device, CL_KERNEL_WORK_GROUP_SIZE, sizeof kernelLimit, &kernelLimit,
                                       nullptr);
      DibOpenCL_GetKernelWorkGroupInfo(d, kernel, device, CL_KERNEL_COMPILE_WORK_GROUP_SIZE, sizeof compiled,
                                       compiled, nullptr);
      DibOpenCL_GetKernelWorkGroupInfo(d, kernel, device, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE,
                                       sizeof multiple, &multiple, nullptr);
      if (d->maxWorkGroupSize == 0) {
        // Room for every dimension a device may report; the first three are kept.
        size_t items[16] = {};
        DibOpenCL_GetDeviceInfo(d, device, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof d->maxWorkGroupSize,
                                &d->maxWorkGroupSize, nullptr);
        DibOpenCL_GetDeviceInfo(d, device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof items, items, nullptr);
        std::copy_n(items, 3, d->maxWorkItemSizes);
      }
      const size_t limit = kernelLimit ? std::min(d->maxWorkGroupSize, kernelLimit) : d->maxWorkGroupSize;
      const size_t* maxItems = d->maxWorkItemSizes;
      // A size fixed in the kernel source with reqd_work_group_size must be used exactly, or the
      // enqueue fails. Three dimensions without one match no branch here, so local stays zero.
      if (compiled[0]) {
        std::copy_n(compiled, dims, local);
      } else if (dims == 1) {
        if (maxItems[0] && limit) {
          local[0] = std::min(maxItems[0], limit);
          if (multiple) local[0] = (local[0] + multiple - 1) / multiple * multiple;
        }
      } else if (dims == 2) {
        const size_t* preferred = d->preferredLocalSize;
        // The host's preferred pair wins over the search below when both values are set and their
        // product is within the limit.
        if (preferred[0] && preferred[1] && preferred[0] * preferred[1] <= limit) {
          local[0] = preferred[0];
          local[1] = preferred[1];
        } else if (maxItems[0] && maxItems[1] && limit) {
          // Halves the larger side, y on a tie, until the product and both sides fit. With item
          // limits of at least 16, a limit of 256 ends at 16 x 16 and a limit of 128 at 16 x 8.
          size_t x = 512, y = 512;
          while (x && (x * y > limit || x > maxItems[0] || y > maxItems[1])) {
            size_t& larger = x > y ? x : y;
            if (larger == 1) x = y = 0;  // nothing fits
            else larger /= 2;
          }
          // Halving can leave room under the limit. A limit of 100 ends at 8 x 8 = 64; with a
          // multiple of 32, n starts at 100 / 8 = 12 and is taken at once, as 8 * 12 = 96 is
          // divisible by 32.
          if (x && multiple && limit / x > y) {
            for (size_t n = limit / x; n > y; --n)
              if (x * n % multiple == 0) {
                y = n;
                break;
              }
          }
          local[0] = x;
          local[1] = y;
        }
      }
    }
    if (cache) {
      std::copy_n(local, dims, cache->local);
      cache->dimensions = dims;
    }
  }
  if (local[0] == 0) return 0;
  // OpenCL 1.x requires each global size to be a multiple of its local size: 100 with 16 becomes
  // (100 + 15) / 16 * 16 = 112, which makes 7 groups. Kernels must therefore ignore the surplus
  // work items.
  for (cl_uint i = 0; i < dims; ++i)
    if (local[i]) global[i] = (global[i] + local[i] - 1) / local[i] * local[i];
  return local[dims - 1] ? global[dims - 1] / local[dims - 1] : 0;
}
