// Events per second that a MIDI stream buffer takes through AddShortEvent: times in order (each
// event appended) and in random order (each event inserted in place), a full 49,152-byte buffer
// (4,095 events) per pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/devices/qkmidibuffer.h"

namespace {

constexpr DWORD kBytes = 49152;
constexpr size_t kEvents = kBytes / 12 - 1;

void AddEvents(benchmark::State& state, bool sorted) {
  CMMEMIDIBuffer* b = nullptr;
  if (CMMEMIDIBuffer::Create(nullptr, kBytes, &b) != S_OK) {
    state.SkipWithError("no buffer");
    return;
  }
  std::vector<LONGLONG> times(kEvents);
  std::mt19937_64 rng(12345);
  for (size_t i = 0; i < kEvents; ++i) times[i] = LONGLONG(i) * 26042;  // 5 ticks apart
  if (!sorted) std::shuffle(times.begin(), times.end(), rng);
  for (auto _ : state) {
    b->Reset();
    for (LONGLONG t : times) b->AddShortEvent(t, 0x403C90);
    benchmark::DoNotOptimize(b->Data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kEvents));
  b->Release();
}

void BM_MidiAddShortEventSorted(benchmark::State& state) { AddEvents(state, true); }
void BM_MidiAddShortEventRandom(benchmark::State& state) { AddEvents(state, false); }

}  // namespace

BENCHMARK(BM_MidiAddShortEventSorted);
BENCHMARK(BM_MidiAddShortEventRandom);
