// The life of a GPU module and the launch sequence of its operations.
#include "image/core/gpu/qkoclmodule.h"

#include <cstring>

#include "base/qkmemory.h"

namespace {

// Releases the kernels and the program of a module through its dispatch object.
void OclModuleRelease(DibOpenCL_Module* m) {
  for (int i = 0; i < m->count; ++i)
    if (m->kernels[i].kernel) {
      DibOpenCL_ReleaseKernel(m->dispatch, m->kernels[i].kernel);
      m->kernels[i].kernel = nullptr;
    }
  if (m->program) {
    DibOpenCL_ReleaseProgram(m->dispatch, m->program);
    m->program = nullptr;
  }
}

}  // namespace

HRESULT DibOpenCL_InitializeModule(DibOpenCL_Module* m, QkOpenCLDispatch* dispatch,
                                   QkOpenCLBuildProgramFn buildProgram, const char* source, size_t length,
                                   DibOpenCL_Built built) {
  m->dispatch = dispatch;
  // The two rules part after a build whose first kernel failed: Program sees the held program and
  // returns S_FALSE, while FirstKernel lets the call build again.
  const bool standing = built == DibOpenCL_Built::Program ? m->program != nullptr : m->kernels[0].kernel != nullptr;
  if (standing || !buildProgram || !dispatch) return S_FALSE;
  // Runs with the newly recorded dispatch object, which the check above has shown to be non-null.
  OclModuleRelease(m);
  // The callback gets no length, so the copy has one extra byte for the terminator that the source
  // itself may lack.
  char* text = static_cast<char*>(qk::GlobalAllocLocked(length + 1));
  if (!text) return S_FALSE;
  std::memcpy(text, source, length);
  text[length] = 0;
  m->program = buildProgram(text, nullptr);
  HRESULT hr = S_FALSE;
  if (m->program) {
    hr = S_OK;
    for (int i = 0; i < m->count; ++i) {
      // Starts at a failure value, so a kernel counts as created only once CL_SUCCESS has been
      // stored here.
      cl_int error = -2;
      m->kernels[i].kernel = DibOpenCL_CreateKernel(dispatch, m->program, m->names[i], &error);
      if (error != CL_SUCCESS) hr = E_FAIL;
    }
  }
  qk::GlobalFreeLocked(text);
  return hr;
}

void DibOpenCL_ShutdownModule(DibOpenCL_Module* m) {
  // The entries are released through the dispatch object, so without one the handles are left as
  // they are.
  if (m->dispatch) OclModuleRelease(m);
  m->dispatch = nullptr;
}

bool DibOpenCL_SetKernelArgs(QkOpenCLDispatch* dispatch, cl_kernel kernel, const DibOpenCL_Arg* args, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (DibOpenCL_SetKernelArg(dispatch, kernel, cl_uint(i), args[i].size, args[i].value) != CL_SUCCESS) return false;
  return true;
}

cl_int DibOpenCL_EnqueueKernel(QkOpenCLDispatch* dispatch, cl_command_queue queue, DibOpenCL_Kernel* kernel,
                               cl_uint dims, const size_t* global, bool useCache) {
  // A one-dimensional launch reads just global[0], so the caller may pass a single element. The
  // copy keeps the caller's sizes unchanged.
  size_t sizes[2] = {global[0], dims > 1 ? global[1] : 1}, local[2] = {0, 0};
  if (useCache) DibOpenCL_GetWorkGroupSize(dispatch, queue, kernel->kernel, &kernel->cache, dims, sizes, local);
  return DibOpenCL_EnqueueNDRangeKernel(dispatch, queue, kernel->kernel, dims, nullptr, sizes, local, 0, nullptr,
                                        nullptr);
}

HRESULT DibOpenCL_Launch2D(QkOpenCLDispatch* dispatch, cl_command_queue queue, DibOpenCL_Kernel* kernel,
                           const DibOpenCL_Arg* args, size_t count, size_t width, size_t height) {
  if (!dispatch || !kernel || !kernel->kernel) return E_FAIL;
  // Arguments are state of the kernel object, so one lock spans setting them and the launch;
  // otherwise another thread using the same kernel could replace them in between.
  DibOpenCL_Lock lock(dispatch, true);
  if (!DibOpenCL_SetKernelArgs(dispatch, kernel->kernel, args, count)) return E_FAIL;
  const size_t global[2] = {width, height};
  return DibOpenCL_EnqueueKernel(dispatch, queue, kernel, 2, global, true) == CL_SUCCESS ? S_OK : E_FAIL;
}
