// The life of a GPU module of the image library and the launch sequence of its operations.
//
// A module is one program, built from the module's source by the host's callback, and its kernels,
// created in a fixed order; each kernel keeps the local sizes chosen on its first launch. The
// module records the host's dispatch object and reaches OpenCL only through it. Initialize and
// Shutdown change the record without a lock of their own: the host must not run them beside the
// module's operations (the operations only read the record and change the work-size caches inside
// the dispatch object's lock).
#pragma once
#include "image/core/gpu/qkocl.h"

struct DibOpenCL_Kernel {
  cl_kernel kernel;
  tQKOCLWORKSIZE cache;
};

struct DibOpenCL_Module {
  QkOpenCLDispatch* dispatch;
  cl_program program;
  DibOpenCL_Kernel* kernels;  // count records, in creation order
  const char* const* names;   // the kernels' names in the program, in the same order
  int count;
};

// What counts as a module that stands already, so that Initialize builds nothing.
enum class DibOpenCL_Built {
  Program,      // a program is held
  FirstKernel,  // the first kernel exists
};

// Records the dispatch object (in every case), then, unless the module stands already (by the
// rule given) or there is no callback or dispatch object, hands a zero-terminated copy of the
// source (a locked block of the global heap, freed again before returning) to the callback and
// creates every kernel through the dispatch object, each under its lock when its lock flag is set.
// What an earlier build left behind (a program whose first kernel could not be created) is
// released before the new build. S_OK when every kernel was created; E_FAIL when one was not (the
// others are still created and used); S_FALSE when nothing was built (module standing, no callback
// or dispatch object, no memory for the text, or no program from the callback).
HRESULT DibOpenCL_InitializeModule(DibOpenCL_Module* module, QkOpenCLDispatch* dispatch,
                                   QkOpenCLBuildProgramFn buildProgram, const char* source, size_t length,
                                   DibOpenCL_Built built);
// With a dispatch object recorded: releases every kernel (DibOpenCL_ReleaseKernel) and the program
// and clears them; then forgets the dispatch object. The work-size caches stay.
void DibOpenCL_ShutdownModule(DibOpenCL_Module* module);

// One kernel argument: its size in bytes and the address of its value.
struct DibOpenCL_Arg {
  size_t size;
  const void* value;
};

// Sets the arguments in index order from 0 (DibOpenCL_SetKernelArg); false at the first that the
// runtime refuses, leaving the later ones unset.
bool DibOpenCL_SetKernelArgs(QkOpenCLDispatch* dispatch, cl_kernel kernel, const DibOpenCL_Arg* args, size_t count);

// Enqueues a kernel over a global size of one or two dimensions, with the local size of the
// kernel's cache (DibOpenCL_GetWorkGroupSize) or, with useCache false, none. The caller holds the
// dispatch object's lock. The runtime's answer (-2 without an enqueue entry).
cl_int DibOpenCL_EnqueueKernel(QkOpenCLDispatch* dispatch, cl_command_queue queue, DibOpenCL_Kernel* kernel,
                               cl_uint dims, const size_t* global, bool useCache);

// The whole sequence of an operation: E_FAIL without a dispatch object or kernel; otherwise, inside
// the dispatch object's lock, the arguments in order and one two-dimensional launch of width x
// height items (rounded up to whole work groups). S_OK when the launch was enqueued, else E_FAIL
// (nothing enqueued after a refused argument).
HRESULT DibOpenCL_Launch2D(QkOpenCLDispatch* dispatch, cl_command_queue queue, DibOpenCL_Kernel* kernel,
                           const DibOpenCL_Arg* args, size_t count, size_t width, size_t height);
