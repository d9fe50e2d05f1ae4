// The kernel's formatter against the C library's snprintf into UTF-8: one million mixed numbers
// (32-bit signed and unsigned, 64-bit, doubles with two decimals) per iteration, on the same
// input in one run. The "$" variant adds the locale's grouping and decimal separator.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cwchar>
#include <random>
#include <vector>

#include "base/qkformat.h"
#include "base/qklocale.h"

namespace {

// Times number formatting by feeding two formatters the same shared, preset input, then times
// whole messages composed in two ways. Every number benchmark walks 250,000 indices and prints
// four values at each, so one iteration counts as 1,000,000 items; the count must stay a multiple
// of 4 for that figure to hold. The input is built before the timed loop starts, and each call
// overwrites one stack buffer.
constexpr size_t kCount = 1000000;

struct Numbers {
  std::vector<int32_t> i32;
  std::vector<uint32_t> u32;
  std::vector<int64_t> i64;
  std::vector<double> f64;
  // One generator with a constant seed feeds all four arrays in turn, so adding, removing or
  // reordering a draw changes every value that follows.
  Numbers() {
    std::mt19937_64 rng(20240611);
    std::uniform_int_distribution<int32_t> di(-50000000, 50000000);
    std::uniform_int_distribution<int64_t> dl(-(1LL << 50), 1LL << 50);
    std::uniform_real_distribution<double> dd(-1e6, 1e6);
    for (size_t k = 0; k < kCount / 4; ++k) {
      i32.push_back(di(rng));
      // The product wraps modulo 2^32: a draw of 50,000,000 gives 350,000,000, while -1 gives
      // 4,294,967,289, so negative draws yield ten-digit numbers.
      u32.push_back((uint32_t)di(rng) * 7u);
      i64.push_back(dl(rng));
      f64.push_back(dd(rng));
    }
  }
};

const Numbers& Input() {
  static const Numbers n;
  return n;
}

void Setup() {
  QkPlat_SetUserLocale(1033);
  qk::FillInternationals();
}

template <bool Dollar>
void BM_QkCchPrintF(benchmark::State& state) {
  // Runs ahead of the timed loop, so the locale work is not part of the figures.
  Setup();
  const Numbers& in = Input();
  const WCHAR* fd = Dollar ? u"$d" : u"%d";
  const WCHAR* fu = Dollar ? u"$u" : u"%u";
  const WCHAR* fl = Dollar ? u"$I64d" : u"%I64d";
  const WCHAR* ff = Dollar ? u"$.2f" : u"%.2f";
  // The longest integer here is -2^50: 16 digits, a sign and, if grouped in threes, 5 separators
  // make 22 characters.
  WCHAR buf[64];
  for (auto _ : state) {
    for (size_t k = 0; k < kCount / 4; ++k) {
      QkCchPrintF(buf, 64, nullptr, fd, in.i32[k]);
      QkCchPrintF(buf, 64, nullptr, fu, in.u32[k]);
      QkCchPrintF(buf, 64, nullptr, fl, in.i64[k]);
      QkCchPrintF(buf, 64, nullptr, ff, in.f64[k]);
      benchmark::DoNotOptimize(buf);
    }
  }
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)kCount);
}
BENCHMARK(BM_QkCchPrintF<false>)->Name("Format/QkCchPrintF")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QkCchPrintF<true>)->Name("Format/QkCchPrintF_Locale")->Unit(benchmark::kMillisecond);

void BM_Snprintf(benchmark::State& state) {
  const Numbers& in = Input();
  char buf[64];
  for (auto _ : state) {
    for (size_t k = 0; k < kCount / 4; ++k) {
      std::snprintf(buf, 64, "%d", in.i32[k]);
      std::snprintf(buf, 64, "%u", in.u32[k]);
      // The cast makes the argument match %lld on platforms where int64_t is long.
      std::snprintf(buf, 64, "%lld", (long long)in.i64[k]);
      std::snprintf(buf, 64, "%.2f", in.f64[k]);
      benchmark::DoNotOptimize(buf);
    }
  }
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)kCount);
}
BENCHMARK(BM_Snprintf)->Name("Format/snprintf_utf8")->Unit(benchmark::kMillisecond);

}  // namespace

// Typical messages of the library (a name, counts, a code in hexadecimal, a size with two
// decimals), ours beside the C library's swprintf composing the same texts.
namespace {

void BM_TypicalMessage(benchmark::State& state) {
  Setup();
  WCHAR buf[256];
  int k = 0;
  for (auto _ : state) {
    // The mask keeps the file number within 0 to 1023, below the total: k = 1500 prints 476.
    QkCchPrintF(buf, 256, nullptr, u"Rendering %s: file %d of %d (%u Hz)", u"C:\\Projects\\Take 7.wav", k & 1023,
                1024, 48000u);
    // The code cycles through eight values, 0x8004E03C to 0x8004E043.
    QkCchPrintF(buf, 256, nullptr, u"Error 0x%08x (message missing)", 0x8004E03Cu + (k & 7));
    QkCchPrintF(buf, 256, nullptr, u"%.2f MB free on %s", 1234.5 + k, u"D:");
    benchmark::DoNotOptimize(buf);
    ++k;
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_TypicalMessage)->Name("Message/QkCchPrintF");

void BM_TypicalMessageSwprintf(benchmark::State& state) {
  wchar_t buf[256];
  int k = 0;
  for (auto _ : state) {
    // Standard wide formatting needs %ls for a wide string, as %s would expect a narrow one.
    std::swprintf(buf, 256, L"Rendering %ls: file %d of %d (%u Hz)", L"C:\\Projects\\Take 7.wav", k & 1023, 1024,
                  48000u);
    std::swprintf(buf, 256, L"Error 0x%08x (message missing)", 0x8004E03Cu + (k & 7));
    std::swprintf(buf, 256, L"%.2f MB free on %ls", 1234.5 + k, L"D:");
    benchmark::DoNotOptimize(buf);
    ++k;
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_TypicalMessageSwprintf)->Name("Message/swprintf");

}  // namespace
