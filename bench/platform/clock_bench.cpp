// Steps of the virtual clocks: what one deadline costs in real time. The automatic clock with
// three threads handing an event round a ring after each Sleep(10) (the tests' 3 x 1,000 rounds
// must stay well under 2 s), a single thread sleeping alone (it steps itself), and the virtual
// clock advancing through a 1 ms multimedia timer (engine thread and callback thread per deadline).
#include <benchmark/benchmark.h>

#include <atomic>

#include "platform/qkwin.h"

namespace {

struct Ring {
  int rounds;
  HANDLE events[3];
};

struct Member {
  Ring* ring;
  int index;
};

DWORD WINAPI RingMain(LPVOID p) {
  auto* m = static_cast<Member*>(p);
  for (int k = 0; k < m->ring->rounds; ++k) {
    Sleep(10);
    SetEvent(m->ring->events[(m->index + 1) % 3]);
    WaitForSingleObject(m->ring->events[m->index], INFINITE);
  }
  return 0;
}

// Items are deadlines (three per round).
void BM_AutoClockRing(benchmark::State& state) {
  QkPlat_SetClockMode("auto");
  QkPlat_RegisterClockThread(TRUE);
  Ring ring{int(state.range(0)), {}};
  for (HANDLE& e : ring.events) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Member members[3] = {{&ring, 0}, {&ring, 1}, {&ring, 2}};
  for (auto _ : state) {
    HANDLE threads[3];
    for (int i = 0; i < 3; ++i) threads[i] = CreateThread(nullptr, 0, RingMain, &members[i], 0, nullptr);
    WaitForMultipleObjects(3, threads, TRUE, INFINITE);
    for (HANDLE h : threads) CloseHandle(h);
  }
  state.SetItemsProcessed(state.iterations() * 3 * ring.rounds);
  for (HANDLE e : ring.events) CloseHandle(e);
  QkPlat_RegisterClockThread(FALSE);
  QkPlat_SetClockMode("real");
}
BENCHMARK(BM_AutoClockRing)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AutoClockLoneSleeper(benchmark::State& state) {
  QkPlat_SetClockMode("auto");
  QkPlat_RegisterClockThread(TRUE);
  for (auto _ : state) Sleep(10);
  state.SetItemsProcessed(state.iterations());
  QkPlat_RegisterClockThread(FALSE);
  QkPlat_SetClockMode("real");
}
BENCHMARK(BM_AutoClockLoneSleeper)->UseRealTime();

void CALLBACK Count(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  reinterpret_cast<std::atomic<int64_t>*>(user)->fetch_add(1, std::memory_order_relaxed);
}

// Items are timer calls (one per virtual millisecond).
void BM_VirtualClockMmTimer(benchmark::State& state) {
  QkPlat_SetClockMode("virtual");
  std::atomic<int64_t> calls{0};
  UINT id = timeSetEvent(1, 0, Count, DWORD_PTR(&calls), TIME_PERIODIC);
  for (auto _ : state) QkPlat_AdvanceClock(ULONGLONG(state.range(0)) * 10000);
  timeKillEvent(id);
  state.SetItemsProcessed(calls.load());
  QkPlat_SetClockMode("real");
}
BENCHMARK(BM_VirtualClockMmTimer)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
