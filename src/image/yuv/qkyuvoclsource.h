// The OpenCL program of the GPU decode and the names of its kernels, in the order of the module's
// kernel list (see qkyuvocl.cpp for what each runs).
#pragma once
#include <cstddef>

namespace qk::yuvocl {
constexpr int kKernelCount = 35;
extern const char* const kKernelNames[kKernelCount];
extern const char kSource[];
extern const size_t kSourceLength;
}  // namespace qk::yuvocl
