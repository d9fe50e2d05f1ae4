// Channel histograms of a 1080p BGRA bitmap: QkDibHistogram with the four channel arrays beside
// OpenCV's calcHist over the same four channels (256 bins each), and QkDibHistogram with the
// summed and brightness arrays as well, in one run. bytes_per_second counts the pixel bytes.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/filters/qkdibhistogram.h"

namespace {

constexpr int kHbW = 1920, kHbH = 1080;

struct HbDib {
  BITMAPINFOHEADER* h = nullptr;
  HbDib() {
    QkDibAlloc(&h, QKPT_BGRA8, kHbW, kHbH, nullptr, 0, 1, 0);
    std::mt19937 rng(5);
    BYTE* b = QkDibPackedBits(h);
    // A photograph-like spread: runs of close values rather than noise.
    for (size_t i = 0; i < size_t(kHbW) * kHbH * 4; ++i) b[i] = BYTE((i / 4 / 37) % 200 + rng() % 16);
  }
  ~HbDib() { QkDibFree(h, 0); }
};

void HbBytes(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * kHbW * kHbH * 4); }

void BM_Histogram_Ours(benchmark::State& state) {
  HbDib dib;
  std::vector<DWORD> bins(4 * 256);
  for (auto _ : state) {
    QkDibHistogram(dib.h, nullptr, nullptr, 0, &bins[512], &bins[256], &bins[0], &bins[768], nullptr, nullptr);
    benchmark::DoNotOptimize(bins.data());
  }
  HbBytes(state);
}
BENCHMARK(BM_Histogram_Ours)->Unit(benchmark::kMillisecond);

void BM_Histogram_OursSummedAndBrightness(benchmark::State& state) {
  HbDib dib;
  std::vector<DWORD> bins(6 * 256);
  for (auto _ : state) {
    QkDibHistogram(dib.h, nullptr, nullptr, 0, &bins[512], &bins[256], &bins[0], &bins[768], &bins[1024],
                   &bins[1280]);
    benchmark::DoNotOptimize(bins.data());
  }
  HbBytes(state);
}
BENCHMARK(BM_Histogram_OursSummedAndBrightness)->Unit(benchmark::kMillisecond);

void BM_Histogram_OpenCVCalcHist(benchmark::State& state) {
  HbDib dib;
  // Row order does not matter to a histogram of the whole bitmap.
  const cv::Mat image(kHbH, kHbW, CV_8UC4, QkDibPackedBits(dib.h));
  const int size = 256;
  const float range[] = {0, 256};
  const float* ranges[] = {range};
  cv::Mat hist[4];
  for (auto _ : state) {
    for (int c = 0; c < 4; ++c) cv::calcHist(&image, 1, &c, cv::Mat(), hist[c], 1, &size, ranges);
    benchmark::DoNotOptimize(hist[3].data);
  }
  HbBytes(state);
}
BENCHMARK(BM_Histogram_OpenCVCalcHist)->Unit(benchmark::kMillisecond);

}  // namespace
