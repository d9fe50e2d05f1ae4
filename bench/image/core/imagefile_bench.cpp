// Decoding and encoding a 12-megapixel photo-like image (4000 x 3000): our JPEG and PNG loaders
// and the JPEG saver beside the libraries called directly (TurboJPEG, libpng's simplified
// interface) on the same bytes in the same run. items_per_second is pixels per second.
#include <benchmark/benchmark.h>
#include <png.h>
#include <turbojpeg.h>

#include <cmath>
#include <memory>
#include <vector>

#include "image/core/bitmap/qkdib.h"
#include "image/core/files/qkjpeg.h"
#include "image/core/files/qkpng.h"

namespace {

constexpr LONG kPhotoW = 4000, kPhotoH = 3000;

BITMAPINFOHEADER* Photo() {
  static BITMAPINFOHEADER* dib = [] {
    BITMAPINFOHEADER* d = nullptr;
    QkDibAlloc(&d, 29, kPhotoW, kPhotoH, nullptr, 0, 0, 0);
    BYTE* bits = QkDibPackedBits(d);
    uint32_t seed = 7;
    for (LONG y = 0; y < kPhotoH; ++y)
      for (LONG x = 0; x < kPhotoW; ++x) {
        BYTE* p = bits + (int64_t(y) * kPhotoW + x) * 4;
        seed = seed * 1664525 + 1013904223;
        const int n = int(seed >> 29);  // a little grain over smooth shapes
        p[0] = BYTE(128 + 100 * std::sin(x * 0.003 + y * 0.002) + n);
        p[1] = BYTE(128 + 100 * std::sin(x * 0.0021 - y * 0.004) + n);
        p[2] = BYTE((x ^ y) >> 5);
        p[3] = 255;
      }
    return d;
  }();
  return dib;
}

std::vector<BYTE> JpegBytes() {
  static std::vector<BYTE> bytes = [] {
    void* block = nullptr;
    DWORD capacity = 0, n = 0;
    QKJPEGFILEOPTIONS options{90, 0, 0};
    QkSaveMemJpegDib(&block, &capacity, &n, Photo(), nullptr, &options, nullptr, 0);
    std::vector<BYTE> v(static_cast<BYTE*>(block), static_cast<BYTE*>(block) + n);
    GlobalUnlock(GlobalHandle(block));
    GlobalFree(GlobalHandle(block));
    return v;
  }();
  return bytes;
}

std::vector<BYTE> PngBytes() {
  static std::vector<BYTE> bytes = [] {
    void* block = nullptr;
    DWORD n = 0;
    QKPNGFILEOPTIONS options{29, 0};
    QkSaveMemPngDib(&block, &n, Photo(), nullptr, &options);
    std::vector<BYTE> v(static_cast<BYTE*>(block), static_cast<BYTE*>(block) + n);
    GlobalUnlock(GlobalHandle(block));
    GlobalFree(GlobalHandle(block));
    return v;
  }();
  return bytes;
}

void BM_JpegDecode_Ours(benchmark::State& state) {
  const std::vector<BYTE> bytes = JpegBytes();
  for (auto _ : state) {
    BITMAPINFOHEADER* dib = nullptr;
    if (FAILED(QkLoadMemJpegDib(bytes.data(), DWORD(bytes.size()), &dib))) state.SkipWithError("decode failed");
    QkDibFree(dib, 0);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kPhotoW) * kPhotoH);
}

void BM_JpegDecode_TurboJpeg(benchmark::State& state) {
  const std::vector<BYTE> bytes = JpegBytes();
  tjhandle tj = tjInitDecompress();
  for (auto _ : state) {
    // A new image each time, as a loader hands out.
    std::unique_ptr<BYTE[]> out(new BYTE[size_t(kPhotoW) * kPhotoH * 3]);
    if (tjDecompress2(tj, bytes.data(), bytes.size(), out.get(), kPhotoW, 0, kPhotoH, TJPF_BGR, TJFLAG_BOTTOMUP) != 0)
      state.SkipWithError("decode failed");
  }
  tjDestroy(tj);
  state.SetItemsProcessed(state.iterations() * int64_t(kPhotoW) * kPhotoH);
}

void BM_JpegEncode_Ours(benchmark::State& state) {
  for (auto _ : state) {
    DWORD capacity = DWORD(tjBufSize(kPhotoW, kPhotoH, TJSAMP_420)), n = 0;  // the peer's room
    void* block = GlobalLock(GlobalAlloc(GMEM_MOVEABLE, capacity));
    QKJPEGFILEOPTIONS options{90, 0, 0};
    if (FAILED(QkSaveMemJpegDib(&block, &capacity, &n, Photo(), nullptr, &options, nullptr, 0)))
      state.SkipWithError("encode failed");
    GlobalUnlock(GlobalHandle(block));
    GlobalFree(GlobalHandle(block));
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kPhotoW) * kPhotoH);
}

void BM_JpegEncode_TurboJpeg(benchmark::State& state) {
  tjhandle tj = tjInitCompress();
  std::vector<BYTE> buffer(tjBufSize(kPhotoW, kPhotoH, TJSAMP_420));
  for (auto _ : state) {
    unsigned char* out = buffer.data();
    unsigned long n = buffer.size();
    if (tjCompress2(tj, QkDibPackedBits(Photo()), kPhotoW, 0, kPhotoH, TJPF_BGRA, &out, &n, TJSAMP_420, 90,
                    TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC) != 0)
      state.SkipWithError("encode failed");
  }
  tjDestroy(tj);
  state.SetItemsProcessed(state.iterations() * int64_t(kPhotoW) * kPhotoH);
}

void BM_PngDecode_Ours(benchmark::State& state) {
  const std::vector<BYTE> bytes = PngBytes();
  for (auto _ : state) {
    BITMAPINFOHEADER* dib = nullptr;
    if (FAILED(QkDibFromPng(&dib, bytes.data(), INT32(bytes.size())))) state.SkipWithError("decode failed");
    QkDibFree(dib, 0);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kPhotoW) * kPhotoH);
}

void BM_PngDecode_Libpng(benchmark::State& state) {
  const std::vector<BYTE> bytes = PngBytes();
  for (auto _ : state) {
    std::unique_ptr<BYTE[]> out(new BYTE[size_t(kPhotoW) * kPhotoH * 4]);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) state.SkipWithError("header");
    image.format = PNG_FORMAT_BGRA;
    if (!png_image_finish_read(&image, nullptr, out.get(), -int(kPhotoW * 4), nullptr)) state.SkipWithError("decode");
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kPhotoW) * kPhotoH);
}

BENCHMARK(BM_JpegDecode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDecode_TurboJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegEncode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegEncode_TurboJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngDecode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngDecode_Libpng)->Unit(benchmark::kMillisecond);

}  // namespace
