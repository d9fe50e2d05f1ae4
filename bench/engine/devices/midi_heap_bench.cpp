// Allocation and free of small MIDI records: the MIDI heap beside the C library's malloc and
// free in the same run, on the pattern of the plug-in event queue (a window of live records of
// mixed sizes, the oldest freed as each new one is taken), and the second plug-in queue's cost
// per event added and read back.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "engine/devices/qkmidiheap.h"
#include "engine/devices/qkomps.h"

namespace {

constexpr size_t kWindow = 256;

std::vector<DWORD> Sizes() {
  std::mt19937 rng(99);
  std::vector<DWORD> s(4096);
  for (auto& v : s) v = rng() % 4 ? 88 : 16 + rng() % 240;  // mostly stored events, some long data
  return s;
}

void BM_MIDIHeap_AllocFree(benchmark::State& state) {
  tQKLIST* heap = nullptr;
  if (MIDIHeap_Create(&heap, 8192) != S_OK) {
    state.SkipWithError("no heap");
    return;
  }
  const std::vector<DWORD> sizes = Sizes();
  std::vector<void*> live(kWindow, nullptr);
  size_t i = 0;
  for (auto _ : state) {
    void*& slot = live[i % kWindow];
    if (slot) MIDIHeap_Free(heap, slot);
    MIDIHeap_Alloc(heap, &slot, sizes[i % sizes.size()]);
    benchmark::DoNotOptimize(slot);
    ++i;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  MIDIHeap_Destroy(heap);
}

void BM_Malloc_AllocFree(benchmark::State& state) {
  const std::vector<DWORD> sizes = Sizes();
  std::vector<void*> live(kWindow, nullptr);
  size_t i = 0;
  for (auto _ : state) {
    void*& slot = live[i % kWindow];
    free(slot);
    slot = malloc(sizes[i % sizes.size()]);
    benchmark::DoNotOptimize(slot);
    ++i;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  for (void* p : live) free(p);
}

// A batch of note events through the second queue: added, then taken back in time order.
void BM_MPEventQueue2_AddAndTake(benchmark::State& state) {
  IQkOMPSEventQueue* q = nullptr;
  if (OPT_CreateEventQueue2(&q, 0) != S_OK) {
    state.SkipWithError("no queue");
    return;
  }
  std::mt19937 rng(5);
  std::vector<QKMIDIEVENT> events(512);
  for (auto& e : events) {
    e = QKMIDIEVENT{};
    e.dwTime = rng() % 10000;
    e.dwMessage = 0x400090u | ((rng() % 128) << 8);
  }
  for (auto _ : state) {
    for (const auto& e : events) q->AddMIDIEvent(&e, 0, 0);
    QKMIDIEVENT out;
    while (q->GetMIDIEvent(0, &out, TRUE) == S_OK) benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(events.size()));
  q->Release();
}

}  // namespace

BENCHMARK(BM_MIDIHeap_AllocFree);
BENCHMARK(BM_Malloc_AllocFree);
BENCHMARK(BM_MPEventQueue2_AddAndTake);
