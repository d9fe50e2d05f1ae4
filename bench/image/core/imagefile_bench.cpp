// Decoding and encoding photo-like images: our JPEG and PNG loaders on a 12-megapixel image
// (4000 x 3000) and the JPEG saver at 1920 x 1080 and 3840 x 2160, beside the libraries called
// directly (TurboJPEG, libpng's simplified interface) on the same bytes in the same run, all on one
// thread. The JPEG encoders are compared at the same work: TurboJPEG with its accurate transform,
// which gives exactly the bytes of ours (checked before timing); TurboJPEG's default below quality
// 96 is the faster, less accurate one (BM_JpegEncodeFastDct_TurboJpeg). items_per_second is pixels
// per second.
// With QK_BENCH_NO_AVX512 set in the environment our kernels keep to their AVX2 forms in every
// benchmark of this program, as on a processor without AVX-512; the peers choose their own paths.
#include <benchmark/benchmark.h>
#include <png.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "common/qkbench.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/files/qkjpeg.h"
#include "image/core/files/qkpng.h"

namespace {


constexpr LONG kPhotoW = 4000, kPhotoH = 3000;

// A 32-bit BGRA bitmap of smooth shapes with a little grain, made once per size.
BITMAPINFOHEADER* Photo(LONG w = kPhotoW, LONG h = kPhotoH) {
  static std::map<std::pair<LONG, LONG>, BITMAPINFOHEADER*> made;
  BITMAPINFOHEADER*& d = made[{w, h}];
  if (d) return d;
  QkDibAlloc(&d, 29, w, h, nullptr, 0, 0, 0);
  BYTE* bits = QkDibPackedBits(d);
  uint32_t seed = 7;
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) {
      BYTE* p = bits + (int64_t(y) * w + x) * 4;
      seed = seed * 1664525 + 1013904223;
      const int n = int(seed >> 29);  // a little grain over smooth shapes
      p[0] = BYTE(128 + 100 * std::sin(x * 0.003 + y * 0.002) + n);
      p[1] = BYTE(128 + 100 * std::sin(x * 0.0021 - y * 0.004) + n);
      p[2] = BYTE((x ^ y) >> 5);
      p[3] = 255;
    }
  return d;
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

// Our saver into a block of the peer's room, made once and reused, as a host that knows the bound
// would call it.
std::vector<BYTE> OurJpeg(LONG w, LONG h, bool keep) {
  static void* block = nullptr;
  static DWORD capacity = 0;
  if (capacity < tjBufSize(w, h, TJSAMP_420)) {
    if (block) GlobalFree(GlobalHandle(block));
    capacity = DWORD(tjBufSize(w, h, TJSAMP_420));
    block = GlobalLock(GlobalAlloc(GMEM_MOVEABLE, capacity));
  }
  DWORD n = 0;
  QKJPEGFILEOPTIONS options{90, 0, 0};
  std::vector<BYTE> out;
  if (SUCCEEDED(QkSaveMemJpegDib(&block, &capacity, &n, Photo(w, h), nullptr, &options, nullptr, 0)) && keep)
    out.assign(static_cast<BYTE*>(block), static_cast<BYTE*>(block) + n);
  return out;
}

std::vector<BYTE> PeerJpeg(tjhandle tj, std::vector<BYTE>& buffer, LONG w, LONG h, int flags) {
  unsigned char* out = buffer.data();
  unsigned long n = buffer.size();
  if (tjCompress2(tj, QkDibPackedBits(Photo(w, h)), int(w), 0, int(h), TJPF_BGRA, &out, &n, TJSAMP_420, 90,
                  flags | TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC) != 0)
    return {};
  return std::vector<BYTE>(out, out + n);
}

void BM_JpegEncode_Ours(benchmark::State& state) {
  const LONG w = qkbench::Columns(state), h = qkbench::Rows(state);
  OurJpeg(w, h, false);  // the image and the block made before timing
  for (auto _ : state) OurJpeg(w, h, false);
  state.SetItemsProcessed(state.iterations() * int64_t(w) * h);
}

void TurboJpegEncode(benchmark::State& state, int flags) {
  const LONG w = qkbench::Columns(state), h = qkbench::Rows(state);
  tjhandle tj = tjInitCompress();
  std::vector<BYTE> buffer(tjBufSize(w, h, TJSAMP_420));
  if (flags & TJFLAG_ACCURATEDCT && PeerJpeg(tj, buffer, w, h, flags) != OurJpeg(w, h, true))
    state.SkipWithError("the peer's bytes differ from ours: not the same work");
  for (auto _ : state) {
    unsigned char* out = buffer.data();
    unsigned long n = buffer.size();
    if (tjCompress2(tj, QkDibPackedBits(Photo(w, h)), int(w), 0, int(h), TJPF_BGRA, &out, &n, TJSAMP_420, 90,
                    flags | TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC) != 0)
      state.SkipWithError("encode failed");
  }
  tjDestroy(tj);
  state.SetItemsProcessed(state.iterations() * int64_t(w) * h);
}
void BM_JpegEncode_Peer(benchmark::State& state) { TurboJpegEncode(state, TJFLAG_ACCURATEDCT); }
void BM_JpegEncodeFastDct_TurboJpeg(benchmark::State& state) { TurboJpegEncode(state, 0); }

// One thread: the encoders are sequential.
void OneThreadFrames(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "rows"})->Args({1, 1080})->Args({1, 2160})->UseRealTime()->Unit(benchmark::kMillisecond);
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
BENCHMARK(BM_JpegEncode_Ours)->Apply(OneThreadFrames);
BENCHMARK(BM_JpegEncode_Peer)->Apply(OneThreadFrames);
BENCHMARK(BM_JpegEncodeFastDct_TurboJpeg)->Apply(OneThreadFrames);
BENCHMARK(BM_PngDecode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngDecode_Libpng)->Unit(benchmark::kMillisecond);

}  // namespace
