// Sorted insertion and binary search in the list against std::vector with std::lower_bound, on
// the same random keys in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/qklist.h"

namespace {

std::vector<INT> Keys(size_t n) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<INT> d(0, INT(n * 4));
  std::vector<INT> k(n);
  for (INT& x : k) x = d(rng);
  return k;
}

INT Compare(ULONG_PTR, const void* a, const void* b) {
  INT x = *static_cast<const INT*>(a), y = *static_cast<const INT*>(b);
  return (x > y) - (x < y);
}

tQKLIST* MakeList() {
  tQKLIST* l = nullptr;
  QkList_CreateExZ(&l, sizeof(INT), -1, 1024, QKLIST_ITEMS);
  return l;
}

void BM_ListSortedInsert(benchmark::State& state) {
  auto keys = Keys(size_t(state.range(0)));
  for (auto _ : state) {
    tQKLIST* l = MakeList();
    for (INT k : keys) QkList_InsertList(l, QkList_FindSortedInsertIndexRange(l, &k, 0, -1, Compare), &k, 1);
    benchmark::DoNotOptimize(l->items);
    QkList_Destroy(l);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_VectorSortedInsert(benchmark::State& state) {
  auto keys = Keys(size_t(state.range(0)));
  for (auto _ : state) {
    std::vector<INT> v;
    for (INT k : keys) v.insert(std::lower_bound(v.begin(), v.end(), k), k);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ListSortedFind(benchmark::State& state) {
  auto keys = Keys(size_t(state.range(0)));
  tQKLIST* l = MakeList();
  for (INT k : keys) QkList_InsertList(l, QkList_FindSortedInsertIndexRange(l, &k, 0, -1, Compare), &k, 1);
  for (auto _ : state)
    for (INT k : keys) benchmark::DoNotOptimize(QkList_FindSortedItemRange(l, &k, 0, -1, Compare));
  QkList_Destroy(l);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_VectorSortedFind(benchmark::State& state) {
  auto keys = Keys(size_t(state.range(0)));
  std::vector<INT> v = keys;
  std::sort(v.begin(), v.end());
  for (auto _ : state)
    for (INT k : keys) benchmark::DoNotOptimize(std::lower_bound(v.begin(), v.end(), k));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_ListSortedInsert)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_VectorSortedInsert)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_ListSortedFind)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_VectorSortedFind)->Arg(1000)->Arg(10000)->Arg(100000);
