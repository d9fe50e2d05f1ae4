// The YUV conversions that hosts compare with libyuv, ours and libyuv's on the same frames in one
// run, at 1 and 8 threads, 1920 x 1080 and 3840 x 2160 (qkbench::ThreadsAndFrames). The table
// conversions run on our OpenMP team of that size; the exported converters that work on their
// calling thread, and libyuv, run on horizontal bands of the frame, one per member of a team of
// that size (qkbench::Team), as a host would split them. Items are pixels.
// With QK_BENCH_NO_AVX512 set in the environment our kernels keep to their AVX2 forms in every
// benchmark of this program, as on a processor without AVX-512; the peers choose their own paths.
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "common/qkbench.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/yuv/qkyuv420.h"
#include "image/yuv/qkyuvconvert.h"
#include "image/yuv/qkyuvpacked422.h"

namespace qkyuvpeers_bench {


constexpr DWORD kI420 = QkMakeFourCC('I', '4', '2', '0');
constexpr DWORD kNV12 = QkMakeFourCC('N', 'V', '1', '2');
constexpr DWORD kP010 = QkMakeFourCC('P', '0', '1', '0');
constexpr DWORD kUYVY = QkMakeFourCC('U', 'Y', 'V', 'Y');

// A frame in the library's layout: luma over the studio range, chroma within 48 (8-bit) or 192
// (10-bit) of neutral, so that colours lie mostly inside the RGB cube.
struct Frame {
  BITMAPINFOHEADER header{};
  tQKYUVPLANES planes{};
  tQKYUVINFO info{};
  std::vector<BYTE> bytes;
  Frame(DWORD fourcc, int w, int h) {
    header.biSize = sizeof header;
    header.biCompression = fourcc;
    header.biWidth = w;
    header.biHeight = h;
    bytes.resize(size_t(QkYUVImageBytesAndOffsets(&header, &planes)));
    std::mt19937 rng(5);
    if (fourcc == kP010) {
      for (size_t i = 0; i + 2 <= bytes.size(); i += 2) {
        const int code = i < size_t(planes.offset1) ? 64 + int(rng() % 877) : 320 + int(rng() % 385);
        bytes[i] = BYTE(code << 6);
        bytes[i + 1] = BYTE(code >> 2);
      }
    } else if (fourcc == kUYVY) {
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = BYTE(i & 1 ? 16 + rng() % 220 : 80 + rng() % 97);
    } else {
      const size_t luma = size_t(w) * h;
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = BYTE(i < luma ? 16 + rng() % 220 : 80 + rng() % 97);
    }
    info.colorSpace = 516;
    info.gamma = 2.2;
  }
  BYTE* plane(int k) { return bytes.data() + (k == 0 ? 0 : k == 1 ? planes.offset1 : planes.offset2); }
};

// An 8-bit BGRA bitmap of random pixels.
struct Bitmap {
  BITMAPINFOHEADER header{};
  std::vector<BYTE> bytes;
  Bitmap(int w, int h) {
    header.biSize = sizeof header;
    header.biWidth = w;
    header.biHeight = h;
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    bytes.resize(size_t(w) * h * 4);
    std::mt19937 rng(6);
    for (BYTE& b : bytes) b = BYTE(rng());
  }
};

// Frames and bitmaps are made once per kind and size (the harness calls a benchmark several times).
Frame& FrameOf(DWORD fourcc, const benchmark::State& state) {
  static std::map<std::tuple<DWORD, int, int>, std::unique_ptr<Frame>> made;
  const int w = qkbench::Columns(state), h = qkbench::Rows(state);
  auto& f = made[{fourcc, w, h}];
  if (!f) f = std::make_unique<Frame>(fourcc, w, h);
  return *f;
}
Bitmap& BitmapOf(const benchmark::State& state) {
  static std::map<std::pair<int, int>, std::unique_ptr<Bitmap>> made;
  const int w = qkbench::Columns(state), h = qkbench::Rows(state);
  auto& b = made[{w, h}];
  if (!b) b = std::make_unique<Bitmap>(w, h);
  return *b;
}

void Items(benchmark::State& state) {
  state.SetItemsProcessed(int64_t(state.iterations()) * qkbench::Columns(state) * qkbench::Rows(state));
}

// ---- the table conversions: our OpenMP team ----

void TableEncode(benchmark::State& state, DWORD fourcc) {
  qkbench::SetOurThreads(qkbench::Threads(state));
  Frame& frame = FrameOf(fourcc, state);
  Bitmap& rgb = BitmapOf(state);
  for (auto _ : state) {
    QkYUV_RGBToYUV(&frame.header, &frame.info, frame.bytes.data(), &frame.planes, &rgb.header, 2.2, rgb.bytes.data(),
                   0, 0, 0, 0);
    benchmark::ClobberMemory();
  }
  Items(state);
}

void TableDecode(benchmark::State& state, DWORD fourcc) {
  qkbench::SetOurThreads(qkbench::Threads(state));
  Frame& frame = FrameOf(fourcc, state);
  Bitmap& rgb = BitmapOf(state);
  for (auto _ : state) {
    QkYUV_YUVToRGB(&rgb.header, 2.2, rgb.bytes.data(), 0, &frame.header, &frame.info, frame.bytes.data(), &frame.planes,
                   0, 0);
    benchmark::ClobberMemory();
  }
  Items(state);
}

void BM_BGRA8ToI420_Ours(benchmark::State& state) { TableEncode(state, kI420); }
void BM_BGRA8ToNV12_Ours(benchmark::State& state) { TableEncode(state, kNV12); }
void BM_NV12ToBGRA8_Ours(benchmark::State& state) { TableDecode(state, kNV12); }
void BM_P010ToBGRA8_Ours(benchmark::State& state) { TableDecode(state, kP010); }

// ---- everything else: bands of the frame on a team of threads ----

// Runs convert(first, last) on the bands of the frame's rows, with the team of the state's size.
template <class F>
void Banded(benchmark::State& state, F&& convert) {
  qkbench::Team& team = qkbench::TeamOf(qkbench::Threads(state));
  const int h = qkbench::Rows(state);
  for (auto _ : state) {
    team.Bands(h, convert);
    benchmark::ClobberMemory();
  }
  Items(state);
}

void BM_BGRA8ToI420_Peer(benchmark::State& state) {
  const int w = qkbench::Columns(state);
  Frame& f = FrameOf(kI420, state);
  Bitmap& rgb = BitmapOf(state);
  Banded(state, [&](int y0, int y1) {
    libyuv::ARGBToI420(rgb.bytes.data() + size_t(y0) * w * 4, w * 4, f.plane(0) + size_t(y0) * w, w,
                       f.plane(1) + size_t(y0 / 2) * (w / 2), w / 2, f.plane(2) + size_t(y0 / 2) * (w / 2), w / 2, w,
                       y1 - y0);
  });
}

void BM_BGRA8ToNV12_Peer(benchmark::State& state) {
  const int w = qkbench::Columns(state);
  Frame& f = FrameOf(kNV12, state);
  Bitmap& rgb = BitmapOf(state);
  Banded(state, [&](int y0, int y1) {
    libyuv::ARGBToNV12(rgb.bytes.data() + size_t(y0) * w * 4, w * 4, f.plane(0) + size_t(y0) * w, w,
                       f.plane(1) + size_t(y0 / 2) * w, w, w, y1 - y0);
  });
}

void BM_NV12ToBGRA8_Peer(benchmark::State& state) {
  const int w = qkbench::Columns(state);
  Frame& f = FrameOf(kNV12, state);
  Bitmap& rgb = BitmapOf(state);
  Banded(state, [&](int y0, int y1) {
    libyuv::NV12ToARGB(f.plane(0) + size_t(y0) * w, w, f.plane(1) + size_t(y0 / 2) * w, w,
                       rgb.bytes.data() + size_t(y0) * w * 4, w * 4, w, y1 - y0);
  });
}

void BM_P010ToBGRA8_Peer(benchmark::State& state) {
  const int w = qkbench::Columns(state);
  Frame& f = FrameOf(kP010, state);
  Bitmap& rgb = BitmapOf(state);
  const auto* y = reinterpret_cast<const uint16_t*>(f.plane(0));
  const auto* uv = reinterpret_cast<const uint16_t*>(f.plane(1));
  Banded(state, [&](int y0, int y1) {
    libyuv::P010ToARGBMatrix(y + size_t(y0) * w, w, uv + size_t(y0 / 2) * w, w, rgb.bytes.data() + size_t(y0) * w * 4,
                             w * 4, &libyuv::kYuvH709Constants, w, y1 - y0);
  });
}

// The same peer conversions on a bottom-up bitmap, as ours convert it (a negative height: the YUV
// frame's top row is the bitmap's last row in memory, and the rows are walked from there up). The
// rows above write or read the bitmap top-down: the same work on the image turned upside down.
void BM_BGRA8ToI420_PeerBottomUp(benchmark::State& state) {
  const int w = qkbench::Columns(state), h = qkbench::Rows(state);
  Frame& f = FrameOf(kI420, state);
  Bitmap& rgb = BitmapOf(state);
  Banded(state, [&](int y0, int y1) {
    libyuv::ARGBToI420(rgb.bytes.data() + size_t(h - y1) * w * 4, w * 4, f.plane(0) + size_t(y0) * w, w,
                       f.plane(1) + size_t(y0 / 2) * (w / 2), w / 2, f.plane(2) + size_t(y0 / 2) * (w / 2), w / 2, w,
                       -(y1 - y0));
  });
}

void BM_BGRA8ToNV12_PeerBottomUp(benchmark::State& state) {
  const int w = qkbench::Columns(state), h = qkbench::Rows(state);
  Frame& f = FrameOf(kNV12, state);
  Bitmap& rgb = BitmapOf(state);
  Banded(state, [&](int y0, int y1) {
    libyuv::ARGBToNV12(rgb.bytes.data() + size_t(h - y1) * w * 4, w * 4, f.plane(0) + size_t(y0) * w, w,
                       f.plane(1) + size_t(y0 / 2) * w, w, w, -(y1 - y0));
  });
}

void BM_NV12ToBGRA8_PeerBottomUp(benchmark::State& state) {
  const int w = qkbench::Columns(state), h = qkbench::Rows(state);
  Frame& f = FrameOf(kNV12, state);
  Bitmap& rgb = BitmapOf(state);
  Banded(state, [&](int y0, int y1) {
    libyuv::NV12ToARGB(f.plane(0) + size_t(y0) * w, w, f.plane(1) + size_t(y0 / 2) * w, w,
                       rgb.bytes.data() + size_t(h - y1) * w * 4, w * 4, w, -(y1 - y0));
  });
}

void BM_P010ToBGRA8_PeerBottomUp(benchmark::State& state) {
  const int w = qkbench::Columns(state), h = qkbench::Rows(state);
  Frame& f = FrameOf(kP010, state);
  Bitmap& rgb = BitmapOf(state);
  const auto* y = reinterpret_cast<const uint16_t*>(f.plane(0));
  const auto* uv = reinterpret_cast<const uint16_t*>(f.plane(1));
  Banded(state, [&](int y0, int y1) {
    libyuv::P010ToARGBMatrix(y + size_t(y0) * w, w, uv + size_t(y0 / 2) * w, w, rgb.bytes.data() + size_t(h - y1) * w * 4,
                             w * 4, &libyuv::kYuvH709Constants, w, -(y1 - y0));
  });
}

void BM_UYVYToBGRA8_Ours(benchmark::State& state) {
  const int w = qkbench::Columns(state);
  Frame& f = FrameOf(kUYVY, state);
  Bitmap& rgb = BitmapOf(state);
  Banded(state, [&](int y0, int y1) {
    QkUYVY2RGBA(rgb.bytes.data() + size_t(y0) * w * 4, f.plane(0) + size_t(y0) * w * 2, w * 4, w, y1 - y0, 2);
  });
}

void BM_UYVYToBGRA8_Peer(benchmark::State& state) {
  const int w = qkbench::Columns(state);
  Frame& f = FrameOf(kUYVY, state);
  Bitmap& rgb = BitmapOf(state);
  Banded(state, [&](int y0, int y1) {
    libyuv::UYVYToARGB(f.plane(0) + size_t(y0) * w * 2, w * 2, rgb.bytes.data() + size_t(y0) * w * 4, w * 4, w,
                       y1 - y0);
  });
}

void BM_BGRA8ToUYVY_Ours(benchmark::State& state) {
  const int w = qkbench::Columns(state);
  Frame& f = FrameOf(kUYVY, state);
  Bitmap& rgb = BitmapOf(state);
  Banded(state, [&](int y0, int y1) {
    QkRGBA2UYVY(f.plane(0) + size_t(y0) * w * 2, rgb.bytes.data() + size_t(y0) * w * 4, w * 4, w * 2, w, y1 - y0, 2);
  });
}

void BM_BGRA8ToUYVY_Peer(benchmark::State& state) {
  const int w = qkbench::Columns(state);
  Frame& f = FrameOf(kUYVY, state);
  Bitmap& rgb = BitmapOf(state);
  Banded(state, [&](int y0, int y1) {
    libyuv::ARGBToUYVY(rgb.bytes.data() + size_t(y0) * w * 4, w * 4, f.plane(0) + size_t(y0) * w * 2, w * 2, w,
                       y1 - y0);
  });
}

void BM_I420ToBGRA8Direct_Ours(benchmark::State& state) {
  const int w = qkbench::Columns(state);
  Frame& f = FrameOf(kI420, state);
  Bitmap& rgb = BitmapOf(state);
  Banded(state, [&](int y0, int y1) {
    QkYUV420ToRGBA(w, y1 - y0, rgb.bytes.data() + size_t(y0) * w * 4, w * 4, f.plane(0) + size_t(y0) * w, w,
                   f.plane(1) + size_t(y0 / 2) * (w / 2), w / 2, f.plane(2) + size_t(y0 / 2) * (w / 2), w / 2, 0, 516);
  });
}

void BM_I420ToBGRA8Direct_Peer(benchmark::State& state) {
  const int w = qkbench::Columns(state);
  Frame& f = FrameOf(kI420, state);
  Bitmap& rgb = BitmapOf(state);
  Banded(state, [&](int y0, int y1) {
    libyuv::I420ToARGB(f.plane(0) + size_t(y0) * w, w, f.plane(1) + size_t(y0 / 2) * (w / 2), w / 2,
                       f.plane(2) + size_t(y0 / 2) * (w / 2), w / 2, rgb.bytes.data() + size_t(y0) * w * 4, w * 4, w,
                       y1 - y0);
  });
}

BENCHMARK(BM_BGRA8ToI420_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_BGRA8ToI420_Peer)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_BGRA8ToI420_PeerBottomUp)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_BGRA8ToNV12_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_BGRA8ToNV12_Peer)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_BGRA8ToNV12_PeerBottomUp)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_NV12ToBGRA8_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_NV12ToBGRA8_Peer)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_NV12ToBGRA8_PeerBottomUp)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_P010ToBGRA8_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_P010ToBGRA8_Peer)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_P010ToBGRA8_PeerBottomUp)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_UYVYToBGRA8_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_UYVYToBGRA8_Peer)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_BGRA8ToUYVY_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_BGRA8ToUYVY_Peer)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_I420ToBGRA8Direct_Ours)->Apply(qkbench::ThreadsAndFrames);
BENCHMARK(BM_I420ToBGRA8Direct_Peer)->Apply(qkbench::ThreadsAndFrames);

}  // namespace qkyuvpeers_bench
