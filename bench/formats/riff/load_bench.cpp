// Loading bext and iXML from a WAVE file of six chunks (format, bext, iXML, filler, 1 MiB of audio,
// a LIST after it), from the page cache. The counter "reads" is the read calls per load (from
// /proc/self/io); `strace -c -e trace=lseek,read` over a fixed number of iterations gives the
// moves as well.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/riff/qkbext.h"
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

}  // namespace
