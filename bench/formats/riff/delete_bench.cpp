// Deleting the chunk in front of 1 GiB of audio (QK_BENCH_DELETE_MB sets the size), beside a copy
// of the same file by cp, and by cp followed by a flush to the disk (the delete flushes at each
// step that keeps the file readable). Throughput is the file's bytes per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/riff/qkriff.h"
#include "test_text.h"

namespace {

// An unset variable, text without a leading number, zero or a negative number gives the default of
// 1024 MiB. The shift turns MiB into bytes, so 16 becomes 16777216. MakeFile stores sizes in
// 32-bit fields, so the setting has to stay below 4096.
uint64_t AudioBytes() {
  const char* mb = std::getenv("QK_BENCH_DELETE_MB");
  return (mb && std::atoi(mb) > 0 ? uint64_t(std::atoi(mb)) : 1024) << 20;
}

std::filesystem::path Folder() {
  // The lambda runs on the first call, so the folder is created once. The process id in its name
  // keeps two runs at the same time apart.
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("qk_delete_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] { std::filesystem::remove_all(Folder()); });
    return d;
  }();
  return dir;
}

// Least significant byte first, the order RIFF uses: 4096 becomes 00 10 00 00.
void Put32(std::vector<char>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(char(v >> (8 * i)));
}

// A WAVE file: format, a 4 KiB chunk, then the audio.
void MakeFile(const std::filesystem::path& path) {
  const uint64_t audio = AudioBytes();
  std::vector<char> head;
  head.insert(head.end(), {'R', 'I', 'F', 'F'});
  // The form's size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk, 8 +
  // 4096 for bext, 8 for the data header, then the audio. At the default size that is 4140 +
  // 1073741824 = 1073745964.
  Put32(head, uint32_t(4 + 24 + 8 + 4096 + 8 + audio));
  head.insert(head.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(head, 16);
  // Two 16-bit fields share the first and the last word: PCM (1) with 2 channels, then 4 bytes a
  // sample frame with 16 bits a sample. 192000 is 48000 * 4 bytes per second.
  for (uint32_t v : {0x00020001u, 48000u, 192000u, 0x00100004u}) Put32(head, v);
  head.insert(head.end(), {'b', 'e', 'x', 't'});
  Put32(head, 4096);
  head.resize(head.size() + 4096, 'x');
  head.insert(head.end(), {'d', 'a', 't', 'a'});
  Put32(head, uint32_t(audio));
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(head.data(), 1, head.size(), f);
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 31);
  for (uint64_t left = audio; left;) {
    const size_t n = size_t(std::min<uint64_t>(left, block.size()));
    std::fwrite(block.data(), 1, n, f);
    left -= n;
  }
  std::fclose(f);
  // Writes the new file out to disk now, so that its pending pages do not add to the timed work
  // that follows.
  sync();
}

void BM_DeleteChunkInFront(benchmark::State& state) {
  const auto path = Folder() / "delete.wav";
  for (auto _ : state) {
    state.PauseTiming();
    // The delete changes the file, so each iteration needs a new one, made while the clock is
    // stopped.
    MakeFile(path);
    const std::u16string system = qktest::FromNativePath(path.string());
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(system.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    state.ResumeTiming();
    DWORD removed = 0;
    // A right delete takes out the chunk's 8-byte header along with its body: 8 + 4096 = 4104.
    if (riff_DeleteChunk(h, QkRiffId("bext"), &removed, 0) != S_OK || removed != 4104)
      state.SkipWithError("the delete failed");
    CloseHandle(h);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * AudioBytes()));
}
// The iteration count is fixed because each one writes the whole file again. Wall time is needed
// because disk waits, and the work of cp in a child process below, do not show in this process's
// CPU time.
BENCHMARK(BM_DeleteChunkInFront)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void Copy(benchmark::State& state, bool flush) {
  const auto from = Folder() / "copy.wav", to = Folder() / "copied.wav";
  MakeFile(from);
  // The quotes keep a path with spaces in one piece. With a file argument, sync flushes that file,
  // and && runs it only after cp has succeeded.
  const std::string cmd = "cp '" + from.string() + "' '" + to.string() + "'" + (flush ? " && sync '" + to.string() + "'" : "");
  for (auto _ : state) {
    state.PauseTiming();
    // Makes cp create its target anew instead of overwriting the last copy. On the first pass
    // there may be nothing to remove, which is not an error.
    std::filesystem::remove(to);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * AudioBytes()));
}
void BM_Cp(benchmark::State& state) { Copy(state, false); }
void BM_CpAndSync(benchmark::State& state) { Copy(state, true); }
BENCHMARK(BM_Cp)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpAndSync)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
