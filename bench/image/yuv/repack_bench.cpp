// YUV-to-YUV repacking of 1080p frames beside libyuv's matching conversions, in one run: I420 to
// NV12, NV12 to I420, and P210 to v210 (libyuv has no v210; a plain copy of the same bytes stands
// beside it). Bytes are those of the source frame: bytes_per_second is source bytes per second.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>

#include <cstring>
#include <random>
#include <vector>

#include "image/core/bitmap/qkpixeltype.h"
#include "image/yuv/qkyuvrepack.h"

namespace {

// Both dimensions are even, so a 4:2:0 chroma plane is exactly 960 by 540 and kW / 2 is a whole
// chroma row in the libyuv calls.
constexpr int kW = 1920, kH = 1080;

// Serves as source and destination alike; the fourcc alone decides the buffer size and where the
// planes start.
struct RpFrame {
  BITMAPINFOHEADER header{};
  tQKYUVPLANES planes{};
  std::vector<BYTE> bytes;
  explicit RpFrame(DWORD fourcc) {
    header.biSize = sizeof header;
    header.biCompression = fourcc;
    header.biWidth = kW;
    header.biHeight = kH;
    // The header must be complete before this call, which takes the layout from it, returns the
    // byte count and fills planes with the offsets used below.
    bytes.resize(size_t(QkYUVImageBytesAndOffsets(&header, &planes)));
    // A fixed seed gives every run the same bytes, so timings of different runs work on equal
    // data.
    std::mt19937 rng(5);
    for (BYTE& b : bytes) b = BYTE(rng());
  }
  BYTE* bits() { return bytes.data(); }
};

void BM_I420ToNV12(benchmark::State& state) {
  RpFrame src(QkMakeFourCC('I', '4', '2', '0')), dst(QkMakeFourCC('N', 'V', '1', '2'));
  for (auto _ : state) {
    QkYUV_I420_To_NV12(&dst.header, dst.bits(), &dst.planes, &src.header, src.bits(), &src.planes);
    benchmark::ClobberMemory();
  }
  // Only the source counts: a packed I420 frame is 1920 * 1080 * 3 / 2 = 3,110,400 bytes per
  // iteration.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.bytes.size()));
}
BENCHMARK(BM_I420ToNV12);

void BM_I420ToNV12Libyuv(benchmark::State& state) {
  RpFrame src(QkMakeFourCC('I', '4', '2', '0')), dst(QkMakeFourCC('N', 'V', '1', '2'));
  const BYTE* s = src.bits();
  for (auto _ : state) {
    // The strides are written out rather than read from planes, so this relies on rows without
    // padding: 1920 bytes for luma and interleaved chroma, 960 for each separate chroma plane.
    libyuv::I420ToNV12(s, kW, s + src.planes.offset1, kW / 2, s + src.planes.offset2, kW / 2, dst.bits(), kW,
                       dst.bits() + dst.planes.offset1, kW, kW, kH);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.bytes.size()));
}
BENCHMARK(BM_I420ToNV12Libyuv);

void BM_NV12ToI420(benchmark::State& state) {
  RpFrame src(QkMakeFourCC('N', 'V', '1', '2')), dst(QkMakeFourCC('I', '4', '2', '0'));
  for (auto _ : state) {
    QkYUV_NV12_To_I420(&dst.header, dst.bits(), &dst.planes, &src.header, src.bits(), &src.planes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.bytes.size()));
}
BENCHMARK(BM_NV12ToI420);

void BM_NV12ToI420Libyuv(benchmark::State& state) {
  RpFrame src(QkMakeFourCC('N', 'V', '1', '2')), dst(QkMakeFourCC('I', '4', '2', '0'));
  BYTE* d = dst.bits();
  for (auto _ : state) {
    libyuv::NV12ToI420(src.bits(), kW, src.bits() + src.planes.offset1, kW, d, kW, d + dst.planes.offset1, kW / 2,
                       d + dst.planes.offset2, kW / 2, kW, kH);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.bytes.size()));
}
BENCHMARK(BM_NV12ToI420Libyuv);

void BM_P210ToV210(benchmark::State& state) {
  RpFrame src(QkMakeFourCC('P', '2', '1', '0')), dst(QkMakeFourCC('v', '2', '1', '0'));
  for (auto _ : state) {
    QkYUV_P210_To_v210(&dst.header, dst.bits(), &dst.planes, &src.header, src.bits(), &src.planes);
    benchmark::ClobberMemory();
  }
  // Counted in P210 bytes, not the smaller v210 output, so that the figure compares directly with
  // the copy baseline.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.bytes.size()));
}
BENCHMARK(BM_P210ToV210);

void BM_P210CopyBaseline(benchmark::State& state) {
  // Both frames have the same fourcc and therefore the same size, so copying src.bytes.size()
  // bytes exactly fills the destination.
  RpFrame src(QkMakeFourCC('P', '2', '1', '0')), dst(QkMakeFourCC('P', '2', '1', '0'));
  for (auto _ : state) {
    std::memcpy(dst.bits(), src.bits(), src.bytes.size());
    // The clobber after the copy makes its writes count as observed; without it the compiler could
    // drop a memcpy whose result is never read.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.bytes.size()));
}
BENCHMARK(BM_P210CopyBaseline);

}  // namespace
