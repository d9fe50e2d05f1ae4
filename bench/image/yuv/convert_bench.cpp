// 1080p UYVY and YUYV frames into 8-bit BGRA and float BGRA through the table entry point (UYVY
// into 8-bit BGRA beside libyuv: peers_bench.cpp). The argument is the OpenMP team size; the
// 8-bit UYVY decode is the direct converter on the calling thread. Items are pixels.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "common/qkbench.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/yuv/qkyuvconvert.h"
#include "image/yuv/qkyuvpacked422.h"


namespace qkyuvconv_bench {

constexpr int kWidth = 1920, kHeight = 1080;

struct Packed422Frame {
  BITMAPINFOHEADER header{};
  tQKYUVPLANES planes{};
  tQKYUVINFO info{};
  std::vector<BYTE> bytes;
  explicit Packed422Frame(DWORD fourcc) {
    header.biSize = sizeof header;
    header.biCompression = fourcc;
    header.biWidth = kWidth;
    header.biHeight = kHeight;
    bytes.resize(size_t(QkYUVImageBytesAndOffsets(&header, &planes)));
    std::mt19937 rng(5);
    // Luma over the studio range, chroma within 48 of neutral: colours mostly inside 0..1.
    for (size_t i = 0; i < bytes.size(); ++i) {
      const bool luma = (i & 1) == (fourcc == QkMakeFourCC('U', 'Y', 'V', 'Y') ? 1u : 0u);
      bytes[i] = BYTE(luma ? 16 + rng() % 220 : 80 + rng() % 97);
    }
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
  }
};

void SetTeam(const benchmark::State& state) { qkbench::SetOurThreads(int(state.range(0))); }

void Run(benchmark::State& state, DWORD fourcc, bool isFloat, double gamma) {
  SetTeam(state);
  Packed422Frame frame(fourcc);
  Bitmap rgb(isFloat);
  for (auto _ : state) {
    QkYUV_YUVToRGB(&rgb.header, gamma, rgb.bytes.data(), 0, &frame.header, &frame.info, frame.bytes.data(),
                   &frame.planes, 0, 0);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}

void BM_YUYVToBGRA8(benchmark::State& state) { Run(state, QkMakeFourCC('Y', 'U', 'Y', 'V'), false, 2.2); }
void BM_UYVYToFloat(benchmark::State& state) { Run(state, QkMakeFourCC('U', 'Y', 'V', 'Y'), true, 2.2); }
// Gamma 1.0 bitmap: every colour through the transfer curve.
void BM_UYVYToFloatCurve(benchmark::State& state) { Run(state, QkMakeFourCC('U', 'Y', 'V', 'Y'), true, 1.0); }
BENCHMARK(BM_YUYVToBGRA8)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_UYVYToFloat)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_UYVYToFloatCurve)->Arg(1)->Arg(8)->UseRealTime();

// The direct converter with its plain loop (the table's 8-bit UYVY decode takes the SSE2 one).
void BM_UYVYToBGRA8Plain(benchmark::State& state) {
  const int before = qk::packed422::SetLoops(1);
  Run(state, QkMakeFourCC('U', 'Y', 'V', 'Y'), false, 2.2);
  qk::packed422::SetLoops(before);
}
BENCHMARK(BM_UYVYToBGRA8Plain)->Arg(1)->UseRealTime();

}  // namespace qkyuvconv_bench
