// The quarter turn of a 3840 x 2160 BGRA frame (aligned, so the SSE2 blocks over the OpenMP team
// run) beside libyuv's ARGBRotate(kRotate90), and the plain tiled copy (misaligned), in one run.
// items_per_second counts pixels.
#include <benchmark/benchmark.h>
#include <libyuv/rotate_argb.h>

#include <cstdint>
#include <random>
#include <vector>

#include "image/filters/qkdibturn.h"

namespace {

// Times a 90 degree turn on identical random frames, changing only the library or the alignment of
// the buffers. TurnFrames prepares both buffers and headers outside the timed loop, and its offset
// argument decides the alignment. The destination is 2160 wide and 3840 high, so its rows are
// kTurnH * 4 bytes apart.
constexpr LONG kTurnW = 3840, kTurnH = 2160;

struct TurnFrames {
  std::vector<BYTE> srcStore, dstStore;
  BYTE* src;
  BYTE* dst;
  BITMAPINFOHEADER srcHeader{}, dstHeader{};
  // dstStore takes its size from srcStore, so srcStore must stay declared first. The 64 spare
  // bytes cover the 15 at most that Align skips plus the offset of 4.
  explicit TurnFrames(size_t offset) : srcStore(size_t(kTurnW) * kTurnH * 4 + 64), dstStore(srcStore.size()) {
    src = Align(srcStore) + offset;
    dst = Align(dstStore) + offset;
    std::mt19937 rng(5);
    for (BYTE& b : srcStore) b = BYTE(rng());
    srcHeader = {sizeof(BITMAPINFOHEADER), kTurnW, kTurnH, 1, 32, 0, 0, 0, 0, 0, 0};
    dstHeader = {sizeof(BITMAPINFOHEADER), kTurnH, kTurnW, 1, 32, 0, 0, 0, 0, 0, 0};
  }
  // An address 9 past a multiple of 16 moves up by 7; the outer % 16 keeps an aligned one from
  // moving by 16.
  static BYTE* Align(std::vector<BYTE>& v) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(v.data());
    return v.data() + (16 - p % 16) % 16;
  }
};

void BM_QkDibRotate90(benchmark::State& state) {
  TurnFrames f(0);
  for (auto _ : state) {
    QkDibRotate90(&f.dstHeader, f.dst, kTurnH * 4, &f.srcHeader, f.src, kTurnW * 4, 0);
    benchmark::DoNotOptimize(f.dst);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kTurnW * kTurnH);
}

void BM_QkDibRotate90Plain(benchmark::State& state) {
  // Both pointers start 4 bytes past a 16-byte boundary. The strides, 15360 and 8640, are
  // multiples of 16, so each row is misaligned like the first.
  TurnFrames f(4);
  for (auto _ : state) {
    QkDibRotate90(&f.dstHeader, f.dst, kTurnH * 4, &f.srcHeader, f.src, kTurnW * 4, 0);
    benchmark::DoNotOptimize(f.dst);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kTurnW * kTurnH);
}

void BM_LibyuvARGBRotate90(benchmark::State& state) {
  TurnFrames f(0);
  for (auto _ : state) {
    libyuv::ARGBRotate(f.src, kTurnW * 4, f.dst, kTurnH * 4, kTurnW, kTurnH, libyuv::kRotate90);
    benchmark::DoNotOptimize(f.dst);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kTurnW * kTurnH);
}

}  // namespace

// Wall time is used because the calling thread's CPU time would leave out work done by other
// threads.
BENCHMARK(BM_QkDibRotate90)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QkDibRotate90Plain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibyuvARGBRotate90)->Unit(benchmark::kMillisecond)->UseRealTime();
