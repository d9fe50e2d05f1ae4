// With QK_BENCH_NO_AVX512 set in the environment, the kernels of a benchmark program keep to
// their AVX2 forms in every benchmark, as on a processor without AVX-512 (the peers choose their
// own paths): linked into every program that times the kernel (not the platform's).
#include <cstdlib>

#include "base/qkcpu.h"

namespace {

[[maybe_unused]] const bool g_noAvx512 = std::getenv("QK_BENCH_NO_AVX512") && QkDisallowCPUSupport(QKCPU_AVX512);

}  // namespace
