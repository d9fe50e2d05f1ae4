// 1080p NV12, YV12 and I420 frames into 8-bit BGRA and float BGRA through the table entry point,
// and the NV12 encoder, beside libyuv's NV12ToARGB and I420ToARGB, in one run. The argument is the
// OpenMP team size (0: the runtime's default); I420's 8-bit full size is the direct decoder on the
// calling thread. Items are pixels.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <random>
#include <vector>

#include "image/core/bitmap/qkpixeltype.h"
#include "image/yuv/qkyuvconvert.h"

#ifdef QK_BENCH_OPENMP
extern "C" void omp_set_num_threads(int);
extern "C" int omp_get_num_procs();
#endif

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

void SetTeam(const benchmark::State& state) {
#ifdef QK_BENCH_OPENMP
  omp_set_num_threads(state.range(0) ? int(state.range(0)) : omp_get_num_procs());
#else
  (void)state;
#endif
}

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

void BM_NV12ToBGRA8(benchmark::State& state) { Decode(state, kNV12, false); }
void BM_YV12ToBGRA8(benchmark::State& state) { Decode(state, kYV12, false); }
void BM_I420ToBGRA8(benchmark::State& state) { Decode(state, kI420, false); }
void BM_NV12ToFloat(benchmark::State& state) { Decode(state, kNV12, true); }
void BM_I420ToFloat(benchmark::State& state) { Decode(state, kI420, true); }
void BM_BGRA8ToNV12(benchmark::State& state) { Encode(state, kNV12, false); }
void BM_FloatToNV12(benchmark::State& state) { Encode(state, kNV12, true); }
BENCHMARK(BM_NV12ToBGRA8)->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_YV12ToBGRA8)->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_I420ToBGRA8)->Arg(1)->UseRealTime();
BENCHMARK(BM_NV12ToFloat)->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_I420ToFloat)->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_BGRA8ToNV12)->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_FloatToNV12)->Arg(1)->Arg(0)->UseRealTime();

void BM_NV12ToARGBLibyuv(benchmark::State& state) {
  PlanarFrame frame(kNV12);
  Bitmap rgb(false);
  const BYTE* y = frame.bytes.data();
  for (auto _ : state) {
    libyuv::NV12ToARGB(y, kWidth, y + frame.planes.offset1, kWidth, rgb.bytes.data(), 4 * kWidth, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}
void BM_I420ToARGBLibyuv(benchmark::State& state) {
  PlanarFrame frame(kI420);
  Bitmap rgb(false);
  const BYTE* y = frame.bytes.data();
  for (auto _ : state) {
    libyuv::I420ToARGB(y, kWidth, y + frame.planes.offset1, kWidth / 2, y + frame.planes.offset2, kWidth / 2,
                       rgb.bytes.data(), 4 * kWidth, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(BM_NV12ToARGBLibyuv)->UseRealTime();
BENCHMARK(BM_I420ToARGBLibyuv)->UseRealTime();

}  // namespace qkplanar8_bench
