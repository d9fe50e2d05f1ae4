// Drawing a six-channel level meter into a memory bitmap: the cached draw that a host makes for
// every new set of levels, and the draw that first rebuilds the cached images.
#include <benchmark/benchmark.h>

#include <vector>

#include "ui/controls/qkcontrols.h"
#include "ui/controls/qkmeter.h"

namespace {

struct MeterBench {
  explicit MeterBench(UINT style) : memory(MeterInst_GetSize()) {
    meter = reinterpret_cast<tQKMETER*>(memory.data());
    const RECT rect = {0, 0, 180, 400};
    MeterInst_Init(meter, style, &rect, nullptr, 1);
    MeterInst_Move(meter, &rect);
    MeterInst_Message(meter, MTM_SETCHANNELS, 0, 6);
    dc = CreateCompatibleDC(nullptr);
    bits = CreateBitmap(180, 400, 1, 32, nullptr);
    old = SelectObject(dc, bits);
  }
  ~MeterBench() {
    MeterInst_Deinit(meter);
    SelectObject(dc, old);
    DeleteObject(bits);
    DeleteDC(dc);
  }
  std::vector<BYTE> memory;
  tQKMETER* meter;
  HDC dc;
  HBITMAP bits;
  HGDIOBJ old;
};

constexpr UINT kStyle = MTS_VERTICAL | MTS_PEAKBOX | MTS_PEAKTEXT | MTS_HOLDPEAKS | MTS_LABELS;

void BM_MeterDrawSixChannels(benchmark::State& state) {
  MeterBench b(kStyle | (state.range(0) ? MTS_SCALE : 0));
  int levels[6] = {};
  int step = 0;
  for (auto _ : state) {
    for (int i = 0; i < 6; ++i) levels[i] = (step * 977 + i * 4099) % 32768;
    ++step;
    MeterInst_Message(b.meter, MTM_SETLEVEL, MAKEWPARAM(0, 6), (LPARAM)levels);
    MeterInst_Draw(b.meter, b.dc, nullptr, 0);
  }
}
BENCHMARK(BM_MeterDrawSixChannels)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MeterRebuildAndDraw(benchmark::State& state) {
  MeterBench b(kStyle);
  for (auto _ : state) {
    MeterInst_Message(b.meter, MTM_RESETHOLD, 0, 0);  // discards the cached images
    MeterInst_Draw(b.meter, b.dc, nullptr, 0);
  }
}
BENCHMARK(BM_MeterRebuildAndDraw)->Unit(benchmark::kMicrosecond);

}  // namespace
