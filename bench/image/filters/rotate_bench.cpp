// Turning a 1920 x 1080 BGRA frame by 0.3 rad about its centre: QkDibRotate's bilinear exchange
// path beside pixman's bilinear affine transform and OpenCV's warpAffine (INTER_LINEAR, one thread
// and its default team), its cubic 32-bit path (SSE2 and plain) beside warpAffine's INTER_CUBIC;
// the perspective rotation and a mesh warp of the same frame for reference. items_per_second
// counts pixels.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "base/qkcpu.h"
#include "image/core/bitmap/qkdib.h"
#include "image/filters/qkdibrotate.h"
#include "image/filters/qkmeshwarp.h"

namespace {

// Times several libraries on one geometric job, a turn about the frame's centre, with two other
// warps for scale. Each benchmark owns a RotFrames, whose source is the same random picture, and
// overwrites the whole setup's destination round after round. The turn is described twice, by
// RotParams for QkDibRotate and by RotMatrix for the peers, and both must stay in step through
// kRotAngle and the frame size.
constexpr LONG kRotW = 1920, kRotH = 1080;
constexpr float kRotAngle = 0.3f;

// Owns both bitmaps and frees them at scope end, so it is used as a local and not copied: a copy
// would free the same two again. A row is 7680 bytes, a multiple of four, so the fill needs no row
// padding.
struct RotFrames {
  BITMAPINFOHEADER* src = nullptr;
  BITMAPINFOHEADER* dst = nullptr;
  RotFrames() {
    QkDibAlloc(&src, QKPT_BGRA8, kRotW, kRotH, nullptr, 0, 1, 0);
    QkDibAlloc(&dst, QKPT_BGRA8, kRotW, kRotH, nullptr, 0, 1, 0);
    std::mt19937 rng(3);
    BYTE* p = QkDibPackedBits(src);
    for (size_t i = 0; i < size_t(kRotW) * kRotH * 4; ++i) p[i] = BYTE(rng());
  }
  ~RotFrames() {
    QkDibFree(src, 0);
    QkDibFree(dst, 0);
  }
  BYTE* Src() const { return QkDibPackedBits(src); }
  BYTE* Dst() const { return QkDibPackedBits(dst); }
};

// The centres are whole numbers, 960 and 540, where RotMatrix uses 960.5 and 540.5 for the same
// pixel's centre. The scales and aspects are 1, so only the angle changes the picture.
tQKDIBROTATEPARAMS RotParams() {
  tQKDIBROTATEPARAMS p{};
  p.dstCenterX = p.srcCenterX = kRotW / 2;
  p.dstCenterY = p.srcCenterY = kRotH / 2;
  p.angle = kRotAngle;
  p.scaleX = p.scaleY = p.pixelAspect = p.rotationAspect = 1;
  return p;
}

void RotItems(benchmark::State& state) { state.SetItemsProcessed(int64_t(state.iterations()) * kRotW * kRotH); }

void BM_QkDibRotateBilinear(benchmark::State& state) {
  RotFrames f;
  const tQKDIBROTATEPARAMS p = RotParams();
  for (auto _ : state) {
    QkDibRotate(f.dst, nullptr, nullptr, 0, f.src, nullptr, nullptr, 0, &p, 3);
    benchmark::DoNotOptimize(f.Dst());
  }
  RotItems(state);
}

void BM_QkDibRotateCubic(benchmark::State& state) {
  RotFrames f;
  const tQKDIBROTATEPARAMS p = RotParams();
  for (auto _ : state) {
    QkDibRotate(f.dst, nullptr, nullptr, 0, f.src, nullptr, nullptr, 0, &p, QKDIBROTATE_CUBIC);
    benchmark::DoNotOptimize(f.Dst());
  }
  RotItems(state);
}

void BM_QkDibRotateCubicPlain(benchmark::State& state) {
  RotFrames f;
  const tQKDIBROTATEPARAMS p = RotParams();
  // Set before the timed loop and undone after it with all bits allowed, because the benchmarks
  // that follow run in the same process and should not inherit the restriction.
  QkOnlyAllowCPUSupport(0);
  for (auto _ : state) {
    QkDibRotate(f.dst, nullptr, nullptr, 0, f.src, nullptr, nullptr, 0, &p, QKDIBROTATE_CUBIC);
    benchmark::DoNotOptimize(f.Dst());
  }
  QkAllowCPUSupport(0xFFFFFFFFu);
  RotItems(state);
}

void BM_QkDibPerspRotate(benchmark::State& state) {
  RotFrames f;
  tQKDIBPERSPROTATEPARAMS p{};
  p.dstCenterX = p.srcCenterX = p.perspCenterX = kRotW / 2;
  p.dstCenterY = p.srcCenterY = p.perspCenterY = kRotH / 2;
  p.angle = kRotAngle;
  p.tiltHorizontal = 0.2f;
  p.tiltVertical = 0.3f;
  p.scaleX = p.scaleY = p.pixelAspect = 1;
  for (auto _ : state) {
    QkDibPerspRotate(f.dst, nullptr, nullptr, 0, f.src, nullptr, nullptr, 0, &p, 3);
    benchmark::DoNotOptimize(f.Dst());
  }
  RotItems(state);
}

void BM_CMeshWarp(benchmark::State& state) {
  RotFrames f;
  static tWARP_MESH mesh;
  const int n = 9;
  mesh.count0 = mesh.count1 = n;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      // Each point is its even grid position, in steps of 1/8, plus a wobble of at most 0.02 that
      // depends on the other index. Points can fall slightly outside 0..1: i = 2, j = 8 gives
      // about 1.018.
      mesh.points[i][j][0] = float(j) / (n - 1) + 0.02f * std::sin(float(i));
      mesh.points[i][j][1] = float(i) / (n - 1) + 0.02f * std::cos(float(j));
    }
  CMeshWarp warp;
  warp.Init(n, n);
  warp.AddMesh(&mesh);
  for (auto _ : state) {
    warp.Render(f.dst, nullptr, nullptr, f.src, nullptr, nullptr, 3, 0);
    benchmark::DoNotOptimize(f.Dst());
  }
  RotItems(state);
}

// The same map as QkDibRotate's: destination pixel centres to source pixel centres.
void RotMatrix(double m[2][3]) {
  const double c = std::cos(double(kRotAngle)), s = std::sin(double(kRotAngle));
  // The turn keeps this point fixed: putting (cx, cy) through the matrix cancels the rotated terms
  // in the third column and gives (cx, cy) back. The half is added after the integer division, so
  // cx is 960.5.
  const double cx = kRotW / 2 + 0.5, cy = kRotH / 2 + 0.5;
  m[0][0] = c;
  m[0][1] = s;
  m[1][0] = -s;
  m[1][1] = c;
  m[0][2] = cx - c * cx - s * cy;
  m[1][2] = cy + s * cx - c * cy;
}

void BM_PixmanBilinearAffine(benchmark::State& state) {
  RotFrames f;
  double m[2][3];
  RotMatrix(m);
  pixman_transform_t t;
  pixman_transform_init_identity(&t);
  // Only the first two rows are replaced; the identity's last row, 0 0 1, keeps the transform
  // affine. Pixman holds 16.16 fixed point, so cos 0.3, about 0.95534, becomes 62608 / 65536.
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) t.matrix[r][c] = pixman_double_to_fixed(m[r][c]);
  // The images borrow the bitmaps' memory, so f must outlive them, and dropping the references
  // below does not free the pixels.
  pixman_image_t* ps =
      pixman_image_create_bits(PIXMAN_a8r8g8b8, kRotW, kRotH, reinterpret_cast<uint32_t*>(f.Src()), kRotW * 4);
  pixman_image_t* pd =
      pixman_image_create_bits(PIXMAN_a8r8g8b8, kRotW, kRotH, reinterpret_cast<uint32_t*>(f.Dst()), kRotW * 4);
  pixman_image_set_transform(ps, &t);
  pixman_image_set_filter(ps, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  for (auto _ : state) {
    // The SRC operator replaces the destination instead of blending, so a round does not depend on
    // what the last one left there.
    pixman_image_composite32(PIXMAN_OP_SRC, ps, nullptr, pd, 0, 0, 0, 0, 0, 0, kRotW, kRotH);
    benchmark::DoNotOptimize(f.Dst());
  }
  pixman_image_unref(ps);
  pixman_image_unref(pd);
  RotItems(state);
}

// state.range(0): OpenCV's thread count (0: its default); state.range(1): its interpolation.
void BM_OpenCvWarpAffine(benchmark::State& state) {
  RotFrames f;
  double m[2][3];
  // RotMatrix has pixel centres at i + 0.5, so the map below adds half of each row's coefficients
  // on the way in and takes 0.5 off on the way out. The x shift goes from about -116.83 to
  // -116.70, and pixel (960, 540) maps to itself.
  RotMatrix(m);
  // warpAffine maps destination to source when given WARP_INVERSE_MAP, pixel centres at integers.
  cv::Mat map = (cv::Mat_<double>(2, 3) << m[0][0], m[0][1], m[0][2] + 0.5 * (m[0][0] + m[0][1]) - 0.5, m[1][0],
                 m[1][1], m[1][2] + 0.5 * (m[1][0] + m[1][1]) - 0.5);
  const cv::Mat src(kRotH, kRotW, CV_8UC4, f.Src());
  // Wraps the bitmap's memory without a copy. Size and type already match the result, so
  // warpAffine writes here and does not allocate a buffer of its own.
  cv::Mat dst(kRotH, kRotW, CV_8UC4, f.Dst());
  // The thread count is a process-wide setting, so it is saved here and put back after the loop;
  // otherwise the runs with argument 0 would inherit the single thread of the run before.
  const int threads = cv::getNumThreads();
  if (state.range(0)) cv::setNumThreads(int(state.range(0)));
  for (auto _ : state) {
    // The interpolation sits in the low bits and the flag is added to it. Without the flag OpenCV
    // would invert the matrix first and turn the picture the other way.
    cv::warpAffine(src, dst, map, dst.size(), int(state.range(1)) | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
    benchmark::DoNotOptimize(f.Dst());
  }
  cv::setNumThreads(threads);
  RotItems(state);
}

}  // namespace

BENCHMARK(BM_QkDibRotateBilinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixmanBilinearAffine)->Unit(benchmark::kMillisecond);
// Each pair is thread count, then interpolation; the cubic pairs are registered further down,
// beside the cubic runs they are compared with.
BENCHMARK(BM_OpenCvWarpAffine)->Args({1, cv::INTER_LINEAR})->Args({0, cv::INTER_LINEAR})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QkDibRotateCubic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QkDibRotateCubicPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvWarpAffine)->Args({1, cv::INTER_CUBIC})->Args({0, cv::INTER_CUBIC})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QkDibPerspRotate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CMeshWarp)->Unit(benchmark::kMillisecond);
