// Updating the title of a 1 GB m4a through the C API beside `AtomicParsley --overWrite` and a
// mutagen save of the same change, all in MB/s of the file's size; and a summary load of a 2 GB
// (sparse) file, with the bytes it read (/proc/self/io) per load.
//
// Our update flushes the new file to disk before renaming it; AtomicParsley and mutagen do not.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../mp4_bench_files.h"
#include "mp4/box/boxrewrite.h"
#include "mp4/meta/metastreams.h"
#include "mp4/meta/mpeg4meta.h"

namespace {

using fileutil::operator""_fcc;

uint64_t ReadChars() {
  std::ifstream in("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (in >> name >> value)
    if (name == "rchar:") return value;
  return 0;
}

void BM_Update1G_Ours(benchmark::State& state) {
  std::string work;
  mp4bench::Prepare(state, work);
  Mpeg4MetaStartUp();
  HMPEG4META handle = Mpeg4MetaCreate();
  const std::u16string path(work.begin(), work.end());
  Mpeg4MetaSetFileName(handle, reinterpret_cast<LPCWSTR>(path.c_str()));
  int n = 0;
  for (auto _ : state) {
    fileutil::MetaMap items;
    const std::string title = "Title " + std::to_string(n++);
    items.add("INAM"_fcc, std::u16string(title.begin(), title.end()));
    auto* summary = new fileutil::MetaSummaryStream;
    summary->Init(&items);
    if (Mpeg4MetaUpdateMetaData(handle, summary, nullptr, 0x01) != S_OK) state.SkipWithError("update failed");
    summary->Release();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(work)));
  Mpeg4MetaDestroy(handle);
  Mpeg4MetaShutDown();
  std::filesystem::remove(work);
}
BENCHMARK(BM_Update1G_Ours)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Update1G_AtomicParsley(benchmark::State& state) { mp4bench::AtomicParsleyTitles(state); }
BENCHMARK(BM_Update1G_AtomicParsley)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Update1G_MutagenSave(benchmark::State& state) {
  std::string work;
  mp4bench::Prepare(state, work);
  int n = 0;
  for (auto _ : state) {
    const std::string command = "/usr/bin/python3 -c \"import sys; from mutagen.mp4 import MP4; f = MP4(sys.argv[1]); "
                                "f['\\xa9nam'] = [sys.argv[2]]; f.save()\" '" +
                                work + "' 'Title " + std::to_string(n++) + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) state.SkipWithError("mutagen failed or missing");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(work)));
  std::filesystem::remove(work);
}
BENCHMARK(BM_Update1G_MutagenSave)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Every scheme of a 2 GB file whose media data is a hole; read_bytes is what one load read.
void BM_Summary2GSparse_Ours(benchmark::State& state) {
  Mpeg4MetaStartUp();
  const std::string& file = mp4bench::SparseM4a();
  const std::u16string path(file.begin(), file.end());
  HMPEG4META handle = Mpeg4MetaCreate();
  Mpeg4MetaSetFileName(handle, reinterpret_cast<LPCWSTR>(path.c_str()));
  const uint64_t before = ReadChars();
  for (auto _ : state) {
    Mpeg4MetaReset(handle);
    IStream* summary = nullptr;
    if (Mpeg4MetaGetAllSummaryInfo(handle, &summary, 0x1F) != S_OK) state.SkipWithError("load failed");
    else summary->Release();
  }
  state.counters["read_bytes"] = double(ReadChars() - before) / double(state.iterations());
  Mpeg4MetaDestroy(handle);
  Mpeg4MetaShutDown();
}
BENCHMARK(BM_Summary2GSparse_Ours)->Unit(benchmark::kMicrosecond);

}  // namespace
