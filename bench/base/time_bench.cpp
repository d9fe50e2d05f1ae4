// Time texts: drop-frame time code of ours beside libavutil's, and the number reader.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/timecode.h>
}

#include "base/qkconvert.h"
#include "base/qktime.h"

namespace {

// Both drop-frame benchmarks walk the same frame sequence, ours from a time and libavutil's from
// the frame number itself.
void BM_DropFrameText_Ours(benchmark::State& state) {
  _qkposfmt fmt{};
  fmt.format = 8;
  WCHAR buf[32];
  long long frame = 0;
  for (auto _ : state) {
    // A frame lasts 1001/30000 s, or 1001000/3 units of 100 ns; adding 2 rounds the quotient up,
    // so frame 1 becomes 333,667.
    QkNanoTimeToTextN(buf, 32, &fmt, (frame * 1001000 + 2) / 3, FALSE);
    benchmark::DoNotOptimize(buf);
    // The modulus is 24 hours of drop-frame numbers, 144 times 17,982; the step shares no factor
    // with it, so every frame comes up before one repeats.
    frame = (frame + 7919) % 2589408;
  }
}
BENCHMARK(BM_DropFrameText_Ours);

void BM_DropFrameText_Avutil(benchmark::State& state) {
  AVTimecode tc;
  av_timecode_init(&tc, AVRational{30000, 1001}, AV_TIMECODE_FLAG_DROPFRAME | AV_TIMECODE_FLAG_24HOURSMAX, 0,
                   nullptr);
  char buf[AV_TIMECODE_STR_SIZE];
  int frame = 0;
  for (auto _ : state) {
    av_timecode_make_string(&tc, buf, frame);
    benchmark::DoNotOptimize(buf);
    frame = (frame + 7919) % 2589408;
  }
}
BENCHMARK(BM_DropFrameText_Avutil);

void BM_DropFrameParse_Ours(benchmark::State& state) {
  _qkposfmt fmt{};
  fmt.format = 8;
  for (auto _ : state) benchmark::DoNotOptimize(QkTextToNanoTimeToken(u"13:27:41;17", &fmt, FALSE, nullptr));
}
BENCHMARK(BM_DropFrameParse_Ours);

void BM_TextToDWordToken(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(QkTextToDWordToken(u" 1,234,567 Hz", nullptr));
}
BENCHMARK(BM_TextToDWordToken);

}  // namespace
