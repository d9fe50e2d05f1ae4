// Virtual wave devices: what one virtual second of playback costs in real time (1,000 quanta of
// the engine per device, with the clock's quiescence after each), and the WAV sink beside
// libsndfile writing the same quanta (48 kHz stereo 16-bit, 1 ms at a time).
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/core/qkplat_internal.h"
#include "platform/mm/mm_wavfile.h"
#include "platform/qkwin.h"

namespace {

// Measures playback on virtual devices and the writing of a ten-second WAV file by two writers.
// Playback loads a device configuration from a temporary file, opens and prepares every device,
// and then moves the clock by hand in each iteration. The sink benchmarks create, fill and close
// the file inside the loop, so the cost of opening and finishing it counts too. The process id in
// the path keeps concurrent runs from sharing files.
std::string TempPath(const char* name) { return "/tmp/qkwave_bench_" + std::to_string(getpid()) + "_" + name; }

// Items are virtual seconds of one device.
void BM_VirtualPlayback(benchmark::State& state) {
  const int devices = int(state.range(0));
  std::string ini;
  // Writes one empty section per device; two devices give [waveout.0] and [waveout.1].
  for (int i = 0; i < devices; ++i) ini += "[waveout." + std::to_string(i) + "]\n";
  const std::string path = TempPath("devices.ini");
  FILE* f = fopen(path.c_str(), "w");
  fputs(ini.c_str(), f);
  fclose(f);
  QkPlat_SetClockMode("virtual");
  if (QkPlat_MmLoadConfig(qkplat::Utf8ToUtf16(path).c_str(), nullptr, 0) != MMSYSERR_NOERROR) {
    state.SkipWithError("configuration refused");
    return;
  }
  // A frame is 2 channels * 2 bytes = 4 bytes, so a second takes 48000 * 4 = 192000 bytes, the
  // size of the audio buffer.
  WAVEFORMATEX fmt{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  std::vector<HWAVEOUT> handles(devices);
  std::vector<char> audio(192000);
  std::vector<WAVEHDR> headers(devices);
  for (int i = 0; i < devices; ++i) {
    waveOutOpen(&handles[i], i, &fmt, 0, 0, CALLBACK_NULL);
    // All headers share one buffer of silence, which playback only reads.
    headers[i].lpData = audio.data();
    headers[i].dwBufferLength = DWORD(audio.size());
    waveOutPrepareHeader(handles[i], &headers[i], sizeof(WAVEHDR));
  }
  for (auto _ : state) {
    // A header may be queued again only once its last playback is over. The clock step below
    // covers exactly the one second that each buffer lasts, in units of 100 ns: 1000 ms * 10000.
    for (int i = 0; i < devices; ++i) waveOutWrite(handles[i], &headers[i], sizeof(WAVEHDR));
    QkPlat_AdvanceClock(1000 * 10000ull);
  }
  state.SetItemsProcessed(state.iterations() * devices);
  for (int i = 0; i < devices; ++i) {
    // The reset hands back buffers still queued; unpreparing a queued header or closing a device
    // with queued buffers would fail.
    waveOutReset(handles[i]);
    waveOutUnprepareHeader(handles[i], &headers[i], sizeof(WAVEHDR));
    waveOutClose(handles[i]);
  }
  QkPlat_MmLoadConfig(nullptr, nullptr, 0);
  QkPlat_SetClockMode("real");
  unlink(path.c_str());
}
BENCHMARK(BM_VirtualPlayback)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr size_t kQuantum = 192;       // 1 ms of 48 kHz stereo 16-bit
// With 192 bytes each, this makes 1,920,000 bytes of audio per file.
constexpr size_t kQuanta = 10 * 1000;  // 10 s

// Items are bytes.
void BM_WavSinkOurs(benchmark::State& state) {
  qkplat::SampleFormat f;
  f.channels = 2;
  f.rate = 48000;
  f.bits = f.validBits = 16;
  std::vector<char> quantum(kQuantum, 3);
  const std::string path = TempPath("ours.wav");
  for (auto _ : state) {
    qkplat::WavWriter w;
    std::string error;
    w.Create(path, f, &error);
    for (size_t i = 0; i < kQuanta; ++i) w.Write(quantum.data(), quantum.size());
    w.Close();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kQuanta * kQuantum));
  unlink(path.c_str());
}
BENCHMARK(BM_WavSinkOurs)->Unit(benchmark::kMillisecond);

void BM_WavSinkLibsndfile(benchmark::State& state) {
  std::vector<char> quantum(kQuantum, 3);
  const std::string path = TempPath("peer.wav");
  for (auto _ : state) {
    // sf_open takes this structure through a non-const pointer, so every pass starts from a fresh
    // one.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* s = sf_open(path.c_str(), SFM_WRITE, &info);
    // The raw call takes bytes and skips sample conversion, like the writer above. Its length must
    // be a whole number of frames; 192 / 4 = 48.
    for (size_t i = 0; i < kQuanta; ++i) sf_write_raw(s, quantum.data(), sf_count_t(quantum.size()));
    sf_close(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kQuanta * kQuantum));
  unlink(path.c_str());
}
BENCHMARK(BM_WavSinkLibsndfile)->Unit(benchmark::kMillisecond);

}  // namespace
