// Loading bext and iXML from a WAVE file of six chunks (format, bext, iXML, filler, 1 MiB of audio,
// a LIST after it), from the page cache; the metadata of a file with a long run of zero bytes after
// its audio, beside libsndfile. The counter "reads" is the read calls per load (from
// /proc/self/io); `strace -c -e trace=lseek,read` over a fixed number of iterations gives the
// moves as well.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/qklist.h"
#include "formats/riff/qkbext.h"
#include "formats/riff/qkmetaread.h"
#include "test_text.h"

namespace {

void LoadBenchPut32(std::vector<char>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(char(v >> (8 * i)));
}

void Chunk(std::vector<char>& b, const char* id, const std::string& data) {
  b.insert(b.end(), id, id + 4);
  LoadBenchPut32(b, uint32_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() & 1) b.push_back(0);
}

std::filesystem::path LoadBenchMakeFile() {
  const auto path = std::filesystem::temp_directory_path() / ("qk_load_bench_" + std::to_string(getpid()) + ".wav");
  std::vector<char> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  std::string format;
  for (uint32_t v : {0x00020001u, 48000u, 192000u, 0x00100004u})
    for (int i = 0; i < 4; ++i) format.push_back(char(v >> (8 * i)));
  Chunk(b, "fmt ", format);
  std::string bext(602, '\0');
  bext.replace(0, 11, "description");
  Chunk(b, "bext", bext + "A=PCM,F=48000,W=16,M=stereo\r\n");
  Chunk(b, "iXML", "<BWFXML><PROJECT>bench</PROJECT><NOTE>" + std::string(300, 'n') + "</NOTE></BWFXML>");
  Chunk(b, "JUNK", std::string(64, '\0'));
  Chunk(b, "data", std::string(1 << 20, '\x11'));
  Chunk(b, "LIST", "INFOINAM" + std::string("\x06\0\0\0bench\0", 10));
  const uint32_t riff = uint32_t(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[size_t(4 + i)] = char(riff >> (8 * i));
  std::ofstream(path, std::ios::binary).write(b.data(), std::streamsize(b.size()));
  return path;
}

uint64_t ReadCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "syscr:") return value;
  return 0;
}

void BM_LoadBextAndIxml(benchmark::State& state) {
  const auto path = LoadBenchMakeFile();
  const std::u16string system = qktest::FromNativePath(path.string());
  HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(system.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  _tagQKBWF_Chunk record;
  QkBwfChunk_Init(&record);
  uint64_t reads = 0;
  for (auto _ : state) {
    const uint64_t before = ReadCalls();
    int loaded = 0;
    if (bwfriff_LoadInfo(h, &record, &loaded) != S_OK || record.bextPresent.code != 1 ||
        record.ixmlPresent.code != 1)
      state.SkipWithError("the load failed");
    reads += ReadCalls() - before - 1;  // less the read of the counter file
  }
  state.counters["reads"] = benchmark::Counter(double(reads) / double(state.iterations()));
  QkBwfChunk_Free(&record);
  CloseHandle(h);
  std::filesystem::remove(path);
}
BENCHMARK(BM_LoadBextAndIxml)->Unit(benchmark::kMicrosecond);

// Reading the metadata of a WAVE file whose form holds a run of zero bytes after its audio (as a
// recorder that preallocates leaves it, or a damaged file): 16 MiB, and 1 GiB (sparse: no disk
// used), from the page cache: ours (the bext and iXML load, the markers and the texts, as a file
// reader takes them) and libsndfile (open, the marker count, close) on the same file in one run,
// with the read calls per iteration. The argument is the run's size in MiB.
std::filesystem::path ZerosBenchPath(const char* kind, int64_t mib) {
  return std::filesystem::temp_directory_path() /
         ("qk_zeros_bench_" + std::to_string(getpid()) + "_" + kind + std::to_string(mib) + ".wav");
}

// A WAVE file: format, a data chunk of `audio` bytes of samples, then `zeros` MiB of zero bytes,
// the form's size counting all of them. A file made for a size is made once.
const std::filesystem::path& ZerosBenchFile(int64_t mib, uint32_t audio = 1 << 20, bool unfinished = false) {
  static std::map<std::pair<int64_t, bool>, std::filesystem::path> made;
  auto& p = made[{mib, unfinished}];
  if (!p.empty()) return p;
  p = ZerosBenchPath(unfinished ? "open" : "after", mib);
  std::vector<char> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  LoadBenchPut32(b, 16);
  for (uint32_t v : {0x00020001u, 48000u, 192000u, 0x00100004u}) LoadBenchPut32(b, v);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  LoadBenchPut32(b, audio);
  b.resize(b.size() + audio, '\x11');
  const uint64_t size = b.size() + (uint64_t(mib) << 20);
  const uint32_t riff = unfinished ? 36 : uint32_t(size - 8);
  for (int i = 0; i < 4; ++i) b[size_t(4 + i)] = char(riff >> (8 * i));
  std::ofstream(p, std::ios::binary).write(b.data(), std::streamsize(b.size()));
  std::filesystem::resize_file(p, size);
  return p;
}

void BM_ZerosAfterAudio_Ours(benchmark::State& state) {
  const std::u16string system = qktest::FromNativePath(ZerosBenchFile(state.range(0)).string());
  HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(system.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  _tagQKBWF_Chunk record;
  QkBwfChunk_Init(&record);
  uint64_t reads = 0;
  for (auto _ : state) {
    const uint64_t before = ReadCalls();
    int loaded = 0;
    bwfriff_LoadInfo(h, &record, &loaded);
    tQKLIST *plain = nullptr, *items = nullptr;
    QkList_CreateExZ(&plain, sizeof(void*), 4, 4, QKLIST_HEAPITEMS);
    QkList_CreateExZ(&items, sizeof(void*), 4, 4, QKLIST_HEAPITEMS);
    QkFMMeta_fillCuesFromFileEx(h, 48000, plain, items);
    QkFMMeta_fillSummaryFromFileEx(h, plain, items);
    QkList_Destroy(plain);
    QkList_Destroy(items);
    reads += ReadCalls() - before - 1;  // less the read of the counter file
  }
  state.counters["reads"] = benchmark::Counter(double(reads) / double(state.iterations()));
  QkBwfChunk_Free(&record);
  CloseHandle(h);
}
BENCHMARK(BM_ZerosAfterAudio_Ours)->Arg(16)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_ZerosAfterAudio_Libsndfile(benchmark::State& state) {
  const std::string path = ZerosBenchFile(state.range(0)).string();
  uint64_t reads = 0;
  for (auto _ : state) {
    const uint64_t before = ReadCalls();
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
      state.SkipWithError("libsndfile did not open the file");
      break;
    }
    uint32_t cues = 0;
    sf_command(f, SFC_GET_CUE_COUNT, &cues, sizeof cues);
    sf_close(f);
    reads += ReadCalls() - before - 1;
  }
  state.counters["reads"] = benchmark::Counter(double(reads) / double(state.iterations()));
}
BENCHMARK(BM_ZerosAfterAudio_Libsndfile)->Arg(16)->Arg(1024)->Unit(benchmark::kMicrosecond);

// A bext chunk written into an unfinished recording (form size 36, data size 0) whose samples are
// 16 MiB of silence: ours (the write gives the data chunk its size and appends bext after the
// samples), each time on the file as the recorder left it, beside libsndfile's open of that file
// (it too must find the samples' extent; libsndfile cannot add a chunk to an existing file).
void BM_BextOnUnfinishedRecording_Ours(benchmark::State& state) {
  const auto path = ZerosBenchFile(state.range(0), 0, true);
  const uint64_t size = std::filesystem::file_size(path);
  const std::u16string system = qktest::FromNativePath(path.string());
  std::vector<char> bext(602, '\0');
  std::memcpy(bext.data(), "description", 11);
  uint64_t reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::resize_file(path, size);  // the recorder's header again
    {
      std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(4);
      f.write("\x24\0\0\0", 4);
      f.seekp(40);
      f.write("\0\0\0\0", 4);
    }
    state.ResumeTiming();
    const uint64_t before = ReadCalls();
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(system.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    DWORD added = 0;
    const HRESULT hr = bwfriff_UpdateStreamChunk(BWF_CHUNK_BEXT, h, bext.data(), DWORD(bext.size()), &added);
    CloseHandle(h);
    reads += ReadCalls() - before - 1;
    if (hr != S_OK || std::filesystem::file_size(path) != size + 8 + bext.size()) {
      state.SkipWithError("the bext write failed or did not append");
      break;
    }
  }
  state.counters["reads"] = benchmark::Counter(double(reads) / double(state.iterations()));
}
BENCHMARK(BM_BextOnUnfinishedRecording_Ours)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_BextOnUnfinishedRecording_LibsndfileOpen(benchmark::State& state) {
  const std::string path = ZerosBenchFile(state.range(0), 0, true).string();
  for (auto _ : state) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
      state.SkipWithError("libsndfile did not open the file");
      break;
    }
    sf_close(f);
  }
}
BENCHMARK(BM_BextOnUnfinishedRecording_LibsndfileOpen)->Arg(16)->Unit(benchmark::kMicrosecond);

// Removes the files once the benchmarks of this program have run.
struct ZerosBenchCleanup {
  ~ZerosBenchCleanup() {
    std::error_code ec;
    for (const char* kind : {"after", "open"})
      for (int64_t mib : {16, 1024}) std::filesystem::remove(ZerosBenchPath(kind, mib), ec);
  }
} g_zerosBenchCleanup;

}  // namespace
