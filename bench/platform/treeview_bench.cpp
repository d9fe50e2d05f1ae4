// Filling a tree view with n root items and painting it once: appended (TVI_LAST), sorted
// insertion of labels that come in order (TVI_SORT, the common case of a listed folder) and of
// labels in random order (TVI_SORT, which compares with every sibling before the place).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/qkwin.h"

namespace {

std::vector<std::u16string> Labels(int n, bool shuffled) {
  std::vector<std::u16string> out;
  for (int i = 0; i < n; ++i) {
    std::u16string s = u"take ";
    for (int v = i, k = 0; k < 5; ++k, v /= 26) s += char16_t(u'a' + v % 26);
    std::reverse(s.begin() + 5, s.end());
    out.push_back(s);
  }
  if (shuffled) std::shuffle(out.begin(), out.end(), std::mt19937(7));
  return out;
}

void TreeFill(benchmark::State& state) {
  const int n = int(state.range(0));
  const int mode = int(state.range(1));  // 0: TVI_LAST, 1: TVI_SORT in order, 2: TVI_SORT shuffled
  INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_TREEVIEW_CLASSES};
  InitCommonControlsEx(&icc);
  const std::vector<std::u16string> labels = Labels(n, mode == 2);
  for (auto _ : state) {
    HWND tv = CreateWindowExW(0, WC_TREEVIEWW, u"", WS_POPUP | WS_VISIBLE | TVS_HASLINES | TVS_HASBUTTONS, 0, 0, 300,
                              400, nullptr, nullptr, nullptr, nullptr);
    for (const std::u16string& s : labels) {
      TVINSERTSTRUCTW is = {};
      is.hParent = TVI_ROOT;
      is.hInsertAfter = mode == 0 ? TVI_LAST : TVI_SORT;
      is.item.mask = TVIF_TEXT;
      is.item.pszText = const_cast<LPWSTR>(s.c_str());
      SendMessageW(tv, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&is));
    }
    UpdateWindow(tv);
    DestroyWindow(tv);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(TreeFill)
    ->ArgNames({"n", "mode"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({1000, 2})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);
