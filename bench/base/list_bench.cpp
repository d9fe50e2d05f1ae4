// Sorted insertion and binary search in the list against std::vector with std::lower_bound, on
// the same random keys in the same run. The list is made as callers make it: 8-byte items (the
// size of a pointer) and the default growth step (-1, that is 16 items).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/qklist.h"

namespace {

using Key = LONGLONG;  // an 8-byte item

std::vector<Key> Keys(size_t n) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<Key> d(0, Key(n * 4));
  std::vector<Key> k(n);
  for (Key& x : k) x = d(rng);
  return k;
}

INT Compare(ULONG_PTR, const void* a, const void* b) {
  const Key x = *static_cast<const Key*>(a), y = *static_cast<const Key*>(b);
  return (x > y) - (x < y);
}

tQKLIST* MakeList() {
  tQKLIST* l = nullptr;
  QkList_CreateExZ(&l, sizeof(Key), -1, -1, QKLIST_ITEMS);
  return l;
}

void BM_ListSortedInsert(benchmark::State& state) {
  auto keys = Keys(size_t(state.range(0)));
  for (auto _ : state) {
    tQKLIST* l = MakeList();
    for (Key k : keys) QkList_InsertList(l, QkList_FindSortedInsertIndexRange(l, &k, 0, -1, Compare), &k, 1);
    benchmark::DoNotOptimize(l->items);
    QkList_Destroy(l);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_VectorSortedInsert(benchmark::State& state) {
  auto keys = Keys(size_t(state.range(0)));
  for (auto _ : state) {
    std::vector<Key> v;
    for (Key k : keys) v.insert(std::lower_bound(v.begin(), v.end(), k), k);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ListSortedFind(benchmark::State& state) {
  auto keys = Keys(size_t(state.range(0)));
  tQKLIST* l = MakeList();
  for (Key k : keys) QkList_InsertList(l, QkList_FindSortedInsertIndexRange(l, &k, 0, -1, Compare), &k, 1);
  for (auto _ : state)
    for (Key k : keys) benchmark::DoNotOptimize(QkList_FindSortedItemRange(l, &k, 0, -1, Compare));
  QkList_Destroy(l);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_VectorSortedFind(benchmark::State& state) {
  auto keys = Keys(size_t(state.range(0)));
  std::vector<Key> v = keys;
  std::sort(v.begin(), v.end());
  for (auto _ : state)
    for (Key k : keys) benchmark::DoNotOptimize(std::lower_bound(v.begin(), v.end(), k));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Sorted insertion moves half the items on average, in both forms: 100,000 random inserts take a
// good fraction of a second.
BENCHMARK(BM_ListSortedInsert)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorSortedInsert)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSortedFind)->Arg(1000)->Arg(10000);
BENCHMARK(BM_VectorSortedFind)->Arg(1000)->Arg(10000);
