// Linked into every benchmark program. A program compiled for CI's compile check alone
// (QK_BENCH_COMPILE_ONLY: the test programs' compiler and options, -O0 in CI) would time its own
// unoptimised loops and the header code it inlines: it says so and stops before measuring.
#include <cstdio>
#include <cstdlib>

namespace {

#ifdef QK_BENCH_COMPILE_ONLY
struct CompileOnlyGuard {
  CompileOnlyGuard() {
    std::fputs(
        "This benchmark program was compiled for the compile check alone (QK_BENCH_COMPILE_ONLY, "
        "unoptimised): its figures would mean nothing. Build the benchmarks in a tree configured "
        "without that option.\n",
        stderr);
    std::exit(2);
  }
} g_compileOnlyGuard;
#endif

}  // namespace
