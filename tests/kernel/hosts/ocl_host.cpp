// A host that loads the kernel with dlopen, hands the image core its OpenCL dispatch object (filled
// from the machine's OpenCL runtime), runs a GPU operation, shuts the module down and unloads the
// kernel: after the shutdown none of the kernels or programs the library created through the table
// is alive, and the kernel leaves the process. Exit status: the number of failed checks; 77 when
// the machine has no OpenCL device.
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>

#include "image/core/gpu/qkdibocl.h"

namespace {

// main returns this count, so a check that fails anywhere, including inside Find, changes the exit
// status.
int g_failures = 0;
// A failed check is counted and the run goes on, so the unload and the releases still happen. The
// condition is evaluated once, which lets calls with side effects stand inside it.
#define CHECK(cond)                                                                    \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond);          \
      ++g_failures;                                                                    \
    }                                                                                  \
  } while (0)

// Balances of live objects: up on a successful create, down on a release. Both must be back at
// zero once shutdown has run.
int g_kernels = 0, g_programs = 0;
cl_context g_context = nullptr;
cl_device_id g_device = nullptr;

// A failed create is not counted, since no release would follow to balance it.
cl_kernel CountedCreate(cl_program p, const char* name, cl_int* error) {
  cl_kernel k = clCreateKernel(p, name, error);
  if (k) ++g_kernels;
  return k;
}
cl_int CountedRelease(cl_kernel k) {
  --g_kernels;
  return clReleaseKernel(k);
}
cl_int CountedReleaseProgram(cl_program p) {
  --g_programs;
  return clReleaseProgram(p);
}
// The callback given to init. A program is counted after its build succeeds; a failed one is
// released directly with clReleaseProgram, as CountedReleaseProgram would take the balance below
// zero.
cl_program Build(const char* source, void*) {
  cl_program p = clCreateProgramWithSource(g_context, 1, &source, nullptr, nullptr);
  if (p && clBuildProgram(p, 1, &g_device, "", nullptr, nullptr) != CL_SUCCESS) {
    clReleaseProgram(p);
    return nullptr;
  }
  if (p) ++g_programs;
  return p;
}

// dl_iterate_phdr stops at the first callback that returns non-zero and passes that value back, so
// zero means no loaded object has the name.
bool KernelMapped() {
  return dl_iterate_phdr(
             [](dl_phdr_info* info, size_t, void*) {
               return info->dlpi_name && std::strstr(info->dlpi_name, "libqkkernel") ? 1 : 0;
             },
             nullptr) != 0;
}

// Callers pass the mangled C++ name and take the type from the header by decltype, which is
// unevaluated and so creates no link-time reference to the library.
template <class Fn>
Fn Find(void* module, const char* symbol) {
  Fn f = reinterpret_cast<Fn>(dlsym(module, symbol));
  if (!f) std::fprintf(stderr, "missing export %s\n", symbol);
  CHECK(f != nullptr);
  return f;
}

}  // namespace

int main() {
  cl_platform_id platforms[8];
  cl_uint count = 0;
  if (clGetPlatformIDs(8, platforms, &count) != CL_SUCCESS) count = 0;
  for (cl_uint i = 0; i < count && !g_device; ++i) clGetDeviceIDs(platforms[i], CL_DEVICE_TYPE_ALL, 1, &g_device, nullptr);
  if (!g_device) {
    std::printf("no OpenCL device\n");
    return 77;
  }
  g_context = clCreateContext(nullptr, 1, &g_device, nullptr, nullptr, nullptr);
  cl_command_queue queue = clCreateCommandQueue(g_context, g_device, 0, nullptr);
  const cl_image_format format = {CL_RGBA, CL_UNORM_INT8};
  BYTE pixels[16 * 16 * 4];
  for (int i = 0; i < 16 * 16; ++i) std::memcpy(pixels + 4 * i, "\x10\x20\x30\x40", 4);
  cl_image_desc desc = {};
  desc.image_type = CL_MEM_OBJECT_IMAGE2D;
  desc.image_width = desc.image_height = 16;
  cl_mem out = clCreateImage(g_context, CL_MEM_READ_WRITE, &format, &desc, nullptr, nullptr);
  // Set after `out` is created, because OpenCL wants a zero pitch when there is no host pointer.
  // 16 pixels of 4 bytes give 64.
  desc.image_row_pitch = 64;
  cl_mem in = clCreateImage(g_context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, &format, &desc, pixels, nullptr);

  QkOpenCLDispatch dispatch;
  // Entries not assigned below stay null. The clearing has to come before the lock is initialized,
  // or it would wipe it.
  std::memset(&dispatch, 0, sizeof dispatch);
  InitializeCriticalSection(&dispatch.lock);
  dispatch.clGetDeviceInfo = clGetDeviceInfo;
  dispatch.clGetCommandQueueInfo = clGetCommandQueueInfo;
  dispatch.clReleaseProgram = CountedReleaseProgram;
  dispatch.clCreateKernel = CountedCreate;
  dispatch.clReleaseKernel = CountedRelease;
  dispatch.clSetKernelArg = clSetKernelArg;
  dispatch.clGetKernelWorkGroupInfo = clGetKernelWorkGroupInfo;
  dispatch.clEnqueueCopyImage = clEnqueueCopyImage;
  dispatch.clEnqueueNDRangeKernel = clEnqueueNDRangeKernel;

  void* kernel = dlopen(QK_KERNEL_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!kernel) {
    std::fprintf(stderr, "cannot load the kernel: %s\n", dlerror());
    return 1;
  }
  auto init = Find<decltype(&DibCopy_OpenCL_Initialize)>(
      kernel, "_Z25DibCopy_OpenCL_InitializeP16QkOpenCLDispatchPFP11_cl_programPKcPvE");
  auto shutdown = Find<decltype(&DibCopy_OpenCL_Shutdown)>(kernel, "_Z23DibCopy_OpenCL_Shutdownv");
  auto swap = Find<decltype(&QkDibSwapRB_OCL)>(kernel, "_Z15QkDibSwapRB_OCLP17_cl_command_queuePK16BITMAPINFOHEADERP7_cl_memS5_");
  // Find has already counted a missing export; the GPU part is skipped and the unload is still
  // checked.
  if (init && shutdown && swap) {
    CHECK(init(&dispatch, Build) == S_OK);
    BITMAPINFOHEADER h = {};
    h.biSize = 40;
    h.biWidth = 16;
    h.biHeight = 16;
    h.biBitCount = 32;
    CHECK(swap(queue, &h, out, in) == S_OK);
    BYTE got[16 * 16 * 4] = {};
    const size_t origin[3] = {0, 0, 0}, region[3] = {16, 16, 1};
    // The blocking read on an in-order queue returns after the swap has finished, so `got` is
    // complete when compared.
    CHECK(clEnqueueReadImage(queue, out, CL_TRUE, origin, region, 64, 0, got, 0, nullptr, nullptr) == CL_SUCCESS);
    // Bytes 10 20 30 40 become 30 20 10 40: first and third change places. Offset 1020 is the last
    // pixel of 1024 bytes.
    CHECK(std::memcmp(got, "\x30\x20\x10\x40", 4) == 0 && std::memcmp(got + 1020, "\x30\x20\x10\x40", 4) == 0);
    CHECK(shutdown() == 0);
    CHECK(g_kernels == 0 && g_programs == 0);
    CHECK(dispatch.kernelLaunchCount == 1);
  }
  CHECK(dlclose(kernel) == 0);
  // A zero from dlclose only says that the reference was dropped; this shows that the library has
  // really left the process.
  CHECK(!KernelMapped());
  clReleaseMemObject(in);
  clReleaseMemObject(out);
  clReleaseCommandQueue(queue);
  clReleaseContext(g_context);
  DeleteCriticalSection(&dispatch.lock);
  std::printf("%s\n", g_failures ? "FAILED" : "passed");
  return g_failures;
}
