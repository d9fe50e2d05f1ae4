// Extracting one 200 MB deflated entry: the library's ZIP reader (streaming into a file, and
// into memory) beside unzip -p (into a file, and into /dev/null), in one run. The archive is made
// at start by the zip tool in the temporary folder and removed at the end; throughput is
// reported as uncompressed bytes per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "data/qkzip.h"

namespace {

// Builds one archive on first use and has four benchmarks extract the same entry from it, two into
// a file and two without one. Our reader opens the archive once, outside the timed loop, whereas
// each unzip iteration also starts a shell and the tool and opens the archive again. The two file
// benchmarks write to the same output path.
constexpr size_t kEntrySize = 200u << 20;

struct ZipSample {
  ZipSample() {
    char pattern[] = "/tmp/qkzip-bench-XXXXXX";
    // On failure dir stays empty and ok false: the benchmarks that open the archive skip, and the
    // destructor removes nothing.
    if (!mkdtemp(pattern)) return;
    dir = pattern;
    // Text-like lines with counters and some noise: deflates to roughly a quarter.
    {
      // The enclosing block closes the stream, so all data is on file before zip reads it.
      std::ofstream f(dir + "/entry.dat", std::ios::binary);
      std::string line;
      unsigned seed = 12345;
      for (size_t written = 0, i = 0; written < kEntrySize; ++i) {
        // Wraps modulo 2^32 from a constant seed, so each run writes the same text. The first step
        // gives 3,554,416,254, hence level 3389 and gain 3094, taken from separate bits.
        seed = seed * 1103515245u + 12345u;
        line = "frame " + std::to_string(i) + " level " + std::to_string(seed >> 20) + " gain " +
               std::to_string((seed >> 8) & 0xFFF) + " take " + std::to_string(i % 97) + "\n";
        // Cuts the last line short so that the entry is exactly kEntrySize bytes, the figure the
        // throughput is computed from.
        const size_t n = std::min(line.size(), kEntrySize - written);
        f.write(line.data(), std::streamsize(n));
        written += n;
      }
    }
    archive = dir + "/sample.zip";
    // Changing into the folder stores the entry under its bare name, which the benchmarks ask for.
    // The chain returns 0 only if every step succeeded.
    ok = std::system(("cd '" + dir + "' && zip -q -6 sample.zip entry.dat && rm entry.dat").c_str()) == 0;
    for (char c : archive) warchive += char16_t(c);
    for (char c : dir + "/out.dat") wout += char16_t(c);
  }
  ~ZipSample() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  bool ok = false;
  std::string dir, archive;
  std::u16string warchive, wout;
};

ZipSample& ZipBenchSample() {
  static ZipSample s;
  return s;
}

void BM_QkZip_ExtractToFile(benchmark::State& state) {
  ZipSample& s = ZipBenchSample();
  HQKZIP z = nullptr;
  if (!s.ok || QkZip_Open(s.warchive.c_str(), 0, &z) != S_OK) {
    state.SkipWithError("no sample archive");
    return;
  }
  for (auto _ : state)
    if (QkZip_ExtractFile(z, u"entry.dat", s.wout.c_str(), TRUE, nullptr) != S_OK) state.SkipWithError("extract");
  QkZip_Close(z);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntrySize));
}

void BM_UnzipP_ToFile(benchmark::State& state) {
  ZipSample& s = ZipBenchSample();
  const std::string command = "unzip -p '" + s.archive + "' entry.dat > '" + s.dir + "/out.dat'";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("unzip");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntrySize));
}

void BM_QkZip_ExtractToMemory(benchmark::State& state) {
  ZipSample& s = ZipBenchSample();
  HQKZIP z = nullptr;
  if (!s.ok || QkZip_Open(s.warchive.c_str(), 0, &z) != S_OK) {
    state.SkipWithError("no sample archive");
    return;
  }
  for (auto _ : state) {
    void* data = nullptr;
    if (QkZip_ExtractToMemory(z, u"entry.dat", &data, nullptr) != S_OK) state.SkipWithError("extract");
    benchmark::DoNotOptimize(data);
    // Every extraction hands over a block that the caller frees; without this, each iteration
    // would keep another 200 MB.
    GlobalFree(data);
  }
  QkZip_Close(z);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntrySize));
}

void BM_UnzipP_ToNull(benchmark::State& state) {
  ZipSample& s = ZipBenchSample();
  const std::string command = "unzip -p '" + s.archive + "' entry.dat > /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("unzip");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntrySize));
}

// Real time is the basis because unzip works in a child process, whose CPU time is not counted as
// this program's.
BENCHMARK(BM_QkZip_ExtractToFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_UnzipP_ToFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_QkZip_ExtractToMemory)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_UnzipP_ToNull)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
