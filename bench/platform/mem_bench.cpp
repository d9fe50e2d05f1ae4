// The kernel's allocator round trip on the global heap (GlobalAlloc zero-filled, GlobalLock;
// GlobalHandle, GlobalUnlock, GlobalFree) beside the C runtime's calloc and free.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "platform/qkwin.h"

namespace {

void BM_GlobalNewDelete(benchmark::State& state) {
  SIZE_T n = SIZE_T(state.range(0));
  for (auto _ : state) {
    void* p = GlobalLock(GlobalAlloc(GMEM_ZEROINIT, n));
    benchmark::DoNotOptimize(p);
    HGLOBAL h = GlobalHandle(p);
    GlobalUnlock(h);
    GlobalFree(h);
  }
}
BENCHMARK(BM_GlobalNewDelete)->Arg(32)->Arg(1024)->ThreadRange(1, 8);

void BM_CallocFree(benchmark::State& state) {
  size_t n = size_t(state.range(0));
  for (auto _ : state) {
    void* p = std::calloc(1, n);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_CallocFree)->Arg(32)->Arg(1024)->ThreadRange(1, 8);

void BM_MoveableLockUnlock(benchmark::State& state) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 256);
  for (auto _ : state) {
    benchmark::DoNotOptimize(GlobalLock(h));
    GlobalUnlock(h);
  }
  GlobalFree(h);
}
BENCHMARK(BM_MoveableLockUnlock);

}  // namespace
