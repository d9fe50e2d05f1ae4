// 1080p YV12 and I420 frames into 8-bit BGRA, NV12 and I420 into float BGRA through the table
// entry point, and the float NV12 encoder (NV12 and I420 to and from 8-bit BGRA beside libyuv:
// peers_bench.cpp). The argument is the OpenMP team size; I420's 8-bit full size is the direct
// decoder on the calling thread. Items are pixels.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "common/qkbench.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/yuv/qkyuvconvert.h"


namespace qkplanar8_bench {

constexpr int kWidth = 1920, kHeight = 1080;

struct PlanarFrame {
  BITMAPINFOHEADER header{};
  tQKYUVPLANES planes{};
  tQKYUVINFO info{};
  std::vector<BYTE> bytes;
  explicit PlanarFrame(DWORD fourcc) {
    header.biSize = sizeof header;
    header.biCompression = fourcc;
    header.biWidth = kWidth;
    header.biHeight = kHeight;
    bytes.resize(size_t(QkYUVImageBytesAndOffsets(&header, &planes)));
    std::mt19937 rng(5);
    // Luma over the studio range, chroma within 48 of neutral: colours mostly inside 0..1.
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = BYTE(i < size_t(kWidth) * kHeight ? 16 + rng() % 220 : 80 + rng() % 97);
    info.colorSpace = 516;
    info.gamma = 2.2;
  }
};

struct Bitmap {
  BITMAPINFOHEADER header{};
  std::vector<BYTE> bytes;
  explicit Bitmap(bool isFloat) {
    header.biSize = sizeof header;
    header.biWidth = kWidth;
    header.biHeight = kHeight;
    header.biPlanes = 1;
    header.biBitCount = isFloat ? 128 : 32;
    header.biCompression = isFloat ? QkMakeFourCC('Q', 'K', 'D', 'B') : BI_RGB;
    bytes.resize(size_t(kWidth) * kHeight * (isFloat ? 16 : 4));
    std::mt19937 rng(6);
    for (BYTE& b : bytes) b = BYTE(rng());
    if (isFloat) {
      float* f = reinterpret_cast<float*>(bytes.data());
      for (size_t i = 0; i < bytes.size() / 4; ++i) f[i] = float(rng() % 1000) / 999.0f;
    }
  }
};

void SetTeam(const benchmark::State& state) { qkbench::SetOurThreads(int(state.range(0))); }

void Decode(benchmark::State& state, DWORD fourcc, bool isFloat) {
  SetTeam(state);
  PlanarFrame frame(fourcc);
  Bitmap rgb(isFloat);
  for (auto _ : state) {
    QkYUV_YUVToRGB(&rgb.header, 2.2, rgb.bytes.data(), 0, &frame.header, &frame.info, frame.bytes.data(), &frame.planes,
                   0, 0);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}

void Encode(benchmark::State& state, DWORD fourcc, bool isFloat) {
  SetTeam(state);
  PlanarFrame frame(fourcc);
  Bitmap rgb(isFloat);
  for (auto _ : state) {
    QkYUV_RGBToYUV(&frame.header, &frame.info, frame.bytes.data(), &frame.planes, &rgb.header, 2.2, rgb.bytes.data(), 0,
                   0, 0, 0);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}

constexpr DWORD kNV12 = QkMakeFourCC('N', 'V', '1', '2');
constexpr DWORD kYV12 = QkMakeFourCC('Y', 'V', '1', '2');
constexpr DWORD kI420 = QkMakeFourCC('I', '4', '2', '0');

void BM_YV12ToBGRA8(benchmark::State& state) { Decode(state, kYV12, false); }
void BM_I420ToBGRA8(benchmark::State& state) { Decode(state, kI420, false); }
void BM_NV12ToFloat(benchmark::State& state) { Decode(state, kNV12, true); }
void BM_I420ToFloat(benchmark::State& state) { Decode(state, kI420, true); }
void BM_FloatToNV12(benchmark::State& state) { Encode(state, kNV12, true); }
BENCHMARK(BM_YV12ToBGRA8)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_I420ToBGRA8)->Arg(1)->UseRealTime();
BENCHMARK(BM_NV12ToFloat)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_I420ToFloat)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_FloatToNV12)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace qkplanar8_bench
