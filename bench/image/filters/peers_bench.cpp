// The blurs that hosts compare with OpenCV, ours and OpenCV's on the same frames in one run, at 1
// and 8 threads, 1920 x 1080 and 3840 x 2160 (qkbench::ThreadsAndFrames): the fixed 3 x 3 blur
// beside GaussianBlur 3 x 3, and the Gaussian blur at radii 3 and 30 beside GaussianBlur 13 x 13 and
// 77 x 77 at the same standard deviation, edges replicated. Ours run on their calling thread, so
// they run on horizontal bands of the frame, one per member of a qkbench::Team; OpenCV runs with
// that many threads of its own. Items are pixels.
// With QK_BENCH_NO_AVX512 set in the environment our kernels keep to their AVX2 forms in every
// benchmark of this program, as on a processor without AVX-512; the peers choose their own paths.
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "common/qkbench.h"
#include "image/filters/qkdibblur.h"
#include "image/filters/qkdibgaussian.h"

namespace qkfilters_peers {


const std::vector<BYTE>& FrameOf(int w, int h) {
  static std::map<std::pair<int, int>, std::vector<BYTE>> made;
  std::vector<BYTE>& v = made[{w, h}];
  if (v.empty()) {
    v.resize(size_t(w) * size_t(h) * 4);
    std::mt19937 rng(12);
    for (BYTE& b : v) b = BYTE(rng());
  }
  return v;
}

// radius < 0: the 3 x 3 blur.
void Ours(benchmark::State& state, double radius) {
  const int w = qkbench::Columns(state), h = qkbench::Rows(state);
  const std::vector<BYTE>& src = FrameOf(w, h);
  std::vector<BYTE> dst(src.size());
  const RECT b = {0, 0, w, h};
  qkbench::Team& pool = qkbench::TeamOf(qkbench::Threads(state));
  for (auto _ : state) {
    pool.Bands(h, [&](int first, int last) {
      const RECT r = {0, first, w, last};
      if (radius < 0)
        QkDibBlur(dst.data(), &b, w * 4, &r, src.data(), &b, w * 4, &r, 4);
      else
        QkDibGaussianBlur(dst.data(), &b, w * 4, &r, src.data(), &b, w * 4, &r, radius, radius, 4);
    });
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * w * h);
}

void Peer(benchmark::State& state, int kernel, double radius) {
  const int w = qkbench::Columns(state), h = qkbench::Rows(state);
  std::vector<BYTE> src = FrameOf(w, h), dst(src.size());
  const cv::Mat s(h, w, CV_8UC4, src.data());
  cv::Mat d(h, w, CV_8UC4, dst.data());
  const double sigma = radius < 0 ? 0.0 : (radius + 1.5) / 3.3290429691304455;
  cv::setNumThreads(qkbench::Threads(state));
  for (auto _ : state) {
    cv::GaussianBlur(s, d, cv::Size(kernel, kernel), sigma, sigma, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(dst.data());
  }
  cv::setNumThreads(1);
  state.SetItemsProcessed(int64_t(state.iterations()) * w * h);
}

void Blur3x3_Ours(benchmark::State& s) { Ours(s, -1); }
void Blur3x3_Peer(benchmark::State& s) { Peer(s, 3, -1); }
void GaussianRadius3_Ours(benchmark::State& s) { Ours(s, 3); }
void GaussianRadius3_Peer(benchmark::State& s) { Peer(s, 13, 3); }
void GaussianRadius30_Ours(benchmark::State& s) { Ours(s, 30); }
void GaussianRadius30_Peer(benchmark::State& s) { Peer(s, 77, 30); }

BENCHMARK(Blur3x3_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(Blur3x3_Peer)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(GaussianRadius3_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(GaussianRadius3_Peer)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(GaussianRadius30_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(GaussianRadius30_Peer)->Apply(qkbench::ThreadsAndFrames);

}  // namespace qkfilters_peers
