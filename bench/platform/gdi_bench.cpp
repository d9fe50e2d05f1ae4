// Blits at 1920 x 1080 on 32-bit DIB sections, each beside pixman doing the same job: a copy
// (BitBlt SRCCOPY against pixman_blt and a SRC composite) and a nearest-neighbour scale from
// 960 x 540 (StretchBlt in COLORONCOLOR mode against a scaled SRC composite). The goal is no
// slower than 1.5 times pixman.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstring>
#include <random>

#include "platform/qkwin.h"

namespace {

// Times full-frame copies and twofold enlargements of 32-bit pictures, through GDI calls and
// through pixman on the same kind of memory. Each benchmark builds its pictures before the loop,
// so allocation and filling stay out of the measured time. The pixman images wrap the DIB
// sections' own bits, which gives both libraries the same layout. The byte rate counts the target,
// 1920 * 1080 * 4 = 8,294,400 bytes per iteration, even where the source is a quarter of that.
struct Dib {
  Dib(int w, int h) : width(w), height(h) {
    BITMAPINFO bi = {};
    // The negative height makes the rows run top-down, so bits[0] is the top left pixel, as pixman
    // expects with a positive stride.
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    bmp = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits), nullptr, 0);
    dc = CreateCompatibleDC(nullptr);
    old = SelectObject(dc, bmp);
    // The seed depends on the size alone (1920 * 7 + 1080 = 14520), so runs repeat and two
    // pictures of equal size start with equal pixels.
    std::mt19937 rng(uint32_t(w * 7 + h));
    for (int i = 0; i < w * h; ++i) bits[i] = rng();
  }
  ~Dib() {
    // A bitmap cannot be deleted while a DC holds it, so the old one goes back first.
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bmp);
  }
  // The image borrows the bits, so the caller must unref it before this Dib is destroyed. The
  // stride here is in bytes.
  pixman_image_t* Image() const { return pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height, bits, width * 4); }
  int width, height;
  uint32_t* bits = nullptr;
  HBITMAP bmp = nullptr;
  HDC dc = nullptr;
  HGDIOBJ old = nullptr;
};

constexpr int kW = 1920, kH = 1080;

void BM_BitBlt_Ours(benchmark::State& state) {
  Dib src(kW, kH), dst(kW, kH);
  for (auto _ : state) {
    BitBlt(dst.dc, 0, 0, kW, kH, src.dc, 0, 0, SRCCOPY);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_BitBlt_Ours)->Unit(benchmark::kMicrosecond);

void BM_BitBlt_PixmanBlt(benchmark::State& state) {
  Dib src(kW, kH), dst(kW, kH);
  for (auto _ : state) {
    // pixman_blt takes strides in 32-bit words, hence kW and not kW * 4.
    pixman_blt(src.bits, dst.bits, kW, kW, 32, 32, 0, 0, 0, 0, kW, kH);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_BitBlt_PixmanBlt)->Unit(benchmark::kMicrosecond);

void BM_BitBlt_PixmanComposite(benchmark::State& state) {
  Dib src(kW, kH), dst(kW, kH);
  pixman_image_t *s = src.Image(), *d = dst.Image();
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, kW, kH);
    benchmark::ClobberMemory();
  }
  pixman_image_unref(s);
  pixman_image_unref(d);
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_BitBlt_PixmanComposite)->Unit(benchmark::kMicrosecond);

void BM_StretchBlt_Ours(benchmark::State& state) {
  Dib src(kW / 2, kH / 2), dst(kW, kH);
  SetStretchBltMode(dst.dc, COLORONCOLOR);
  for (auto _ : state) {
    StretchBlt(dst.dc, 0, 0, kW, kH, src.dc, 0, 0, kW / 2, kH / 2, SRCCOPY);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_StretchBlt_Ours)->Unit(benchmark::kMicrosecond);

void BM_StretchBlt_Pixman(benchmark::State& state) {
  Dib src(kW / 2, kH / 2), dst(kW, kH);
  pixman_image_t *s = src.Image(), *d = dst.Image();
  pixman_transform_t t;
  // The transform maps target to source coordinates, so doubling the size needs a factor of one
  // half: target column 1919 reads source column 959.
  pixman_transform_init_scale(&t, pixman_fixed_1 / 2, pixman_fixed_1 / 2);
  pixman_image_set_transform(s, &t);
  pixman_image_set_filter(s, PIXMAN_FILTER_NEAREST, nullptr, 0);
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, kW, kH);
    benchmark::ClobberMemory();
  }
  pixman_image_unref(s);
  pixman_image_unref(d);
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_StretchBlt_Pixman)->Unit(benchmark::kMicrosecond);

}  // namespace
