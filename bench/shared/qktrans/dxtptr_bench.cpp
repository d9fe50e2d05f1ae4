// Unpacking an 8-bit surface into float samples and packing float samples into it through the
// access pointers, on a 1920 x 1080 picture, beside pixman's a8r8g8b8 <-> rgba_float conversion
// (PIXMAN_OP_SRC) of the same picture. Bytes counted: the 8-bit picture.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstring>
#include <vector>

#include "image/core/bitmap/qkdib.h"
#include "shared/qktrans/qkdxthost.h"
#include "shared/qktrans/qkdxtptr.h"

namespace {
constexpr LONG kW = 1920, kH = 1080;

struct DxtBenchPicture {
  BITMAPINFOHEADER* dib = nullptr;
  IDXSurface* surface = nullptr;
  std::vector<QKFLOATSAMPLE> row = std::vector<QKFLOATSAMPLE>(kW);
  DxtBenchPicture() {
    QkDibAlloc(&dib, 28, kW, kH, nullptr, 0, 1, 0);
    BYTE* p = QkDibPackedBits(dib);
    for (size_t i = 0; i < size_t(kW) * kH * 4; ++i) p[i] = BYTE(i * 7);
    IDXQkSurfaceFactory* f = nullptr;
    CDXSurfaceFactory::Create(IID_IDXQkSurfaceFactory, reinterpret_cast<void**>(&f));
    f->CreateFromDib(dib, nullptr, nullptr, 0, 0, &surface);
    f->Release();
  }
  ~DxtBenchPicture() {
    surface->Release();
    QkDibFree(dib, 0);
  }
  IQKARGBFLOATReadWritePtr* Lock() {
    void* p = nullptr;
    surface->LockSurface(nullptr, 0, 0, IID_IQKARGBFLOATReadWritePtr, &p, nullptr);
    return static_cast<IQKARGBFLOATReadWritePtr*>(p);
  }
};

// Every row unpacked into a row of float samples, as an effect reads its input.
void BM_DxtUnpack8ToFloat(benchmark::State& state) {
  DxtBenchPicture pic;
  IQKARGBFLOATReadWritePtr* p = pic.Lock();
  for (auto _ : state) {
    for (ULONG y = 0; y < ULONG(kH); ++y) {
      p->MoveToRow(y);
      p->Unpack(pic.row.data(), ULONG(kW), FALSE);
      benchmark::DoNotOptimize(pic.row.data());
    }
  }
  p->Release();
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_DxtUnpack8ToFloat)->UseRealTime();

// A row of float samples packed into every row, as an effect writes its output.
void BM_DxtPackFloatTo8(benchmark::State& state) {
  DxtBenchPicture pic;
  for (LONG x = 0; x < kW; ++x) pic.row[x] = QKFLOATSAMPLE{0.25f, 0.5f, float(x) / kW, 1.0f};
  IQKARGBFLOATReadWritePtr* p = pic.Lock();
  for (auto _ : state) {
    for (ULONG y = 0; y < ULONG(kH); ++y) {
      p->MoveToRow(y);
      p->PackAndMove(pic.row.data(), ULONG(kW));
    }
    benchmark::DoNotOptimize(QkDibPackedBits(pic.dib));
  }
  p->Release();
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_DxtPackFloatTo8)->UseRealTime();

// pixman: the whole picture converted with PIXMAN_OP_SRC one way (range 0) or the other (1).
void BM_DxtPixmanConvert(benchmark::State& state) {
  std::vector<uint32_t> bytes(size_t(kW) * kH);
  std::vector<float> floats(size_t(kW) * kH * 4, 0.5f);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint32_t(i * 2654435761u);
  pixman_image_t* b = pixman_image_create_bits(PIXMAN_a8r8g8b8, kW, kH, bytes.data(), kW * 4);
  pixman_image_t* f =
      pixman_image_create_bits(PIXMAN_rgba_float, kW, kH, reinterpret_cast<uint32_t*>(floats.data()), kW * 16);
  const bool toFloat = state.range(0) == 0;
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_SRC, toFloat ? b : f, nullptr, toFloat ? f : b, 0, 0, 0, 0, 0, 0, kW, kH);
    benchmark::DoNotOptimize(toFloat ? static_cast<void*>(floats.data()) : static_cast<void*>(bytes.data()));
  }
  pixman_image_unref(b);
  pixman_image_unref(f);
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
  state.SetLabel(toFloat ? "a8r8g8b8 -> rgba_float" : "rgba_float -> a8r8g8b8");
}
BENCHMARK(BM_DxtPixmanConvert)->Arg(0)->Arg(1)->UseRealTime();
}  // namespace
