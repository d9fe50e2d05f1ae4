// 1080p 10-bit frames into 8-bit BGRA (and float) through the table entry point, beside their
// peers in one run, all on one thread: libyuv's P210ToARGBMatrix, and for v210 libavcodec's v210
// decoder followed by libswscale's 4:2:2 10-bit to BGRA (P010 beside libyuv: peers_bench.cpp).
// The argument is the OpenMP team size. Items are pixels.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <random>
#include <vector>

#include "common/qkbench.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/yuv/qkyuvconvert.h"


namespace qkyuv10_bench {

// v210 packs 6 pixels into 16 bytes, so a 1920-pixel row takes 320 * 16 = 5120 bytes, already a
// multiple of 128 and free of padding.
constexpr int kW10 = 1920, kH10 = 1080;

// A frame of studio-range samples: luma 64..940, chroma within 200 of neutral.
struct TenBitFrame {
  BITMAPINFOHEADER header{};
  tQKYUVPLANES planes{};
  tQKYUVINFO info{};
  std::vector<BYTE> bytes;
  explicit TenBitFrame(DWORD fourcc) {
    header.biSize = sizeof header;
    header.biCompression = fourcc;
    header.biWidth = kW10;
    header.biHeight = kH10;
    // libavcodec may read past the end of a packet, so the buffer carries its required padding;
    // bytes.size() is therefore larger than the frame itself.
    bytes.resize(size_t(QkYUVImageBytesAndOffsets(&header, &planes)) + AV_INPUT_BUFFER_PADDING_SIZE);
    std::mt19937 rng(5);
    if (fourcc == QkMakeFourCC('v', '2', '1', '0')) {
      for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        // Three 10-bit fields fill bits 0 to 29 and the top two bits stay clear. The outer fields
        // range over 312..711, the middle one over 64..940.
        const uint32_t w = (312 + rng() % 400) | ((64 + rng() % 877) << 10) | ((312 + rng() % 400) << 20);
        std::memcpy(&bytes[i], &w, 4);
      }
    } else {
      for (size_t i = 0; i + 2 <= bytes.size(); i += 2) {
        // These formats keep the 10 bits at the top of a 16-bit word, hence the shift: 940 becomes
        // 60160. offset1 is in bytes, like i, and separates luma from chroma.
        const uint16_t w = uint16_t((i < size_t(planes.offset1) ? 64 + rng() % 877 : 312 + rng() % 400) << 6);
        std::memcpy(&bytes[i], &w, 2);
      }
    }
    info.colorSpace = 516;
    info.gamma = 2.2;
  }
};

// Output only, so the zeros from resize suffice. A pixel takes 4 bytes, or 16 as four floats,
// which makes the float bitmap 33,177,600 bytes.
struct TenBitBitmap {
  BITMAPINFOHEADER header{};
  std::vector<BYTE> bytes;
  explicit TenBitBitmap(bool isFloat) {
    header.biSize = sizeof header;
    header.biWidth = kW10;
    header.biHeight = kH10;
    header.biPlanes = 1;
    header.biBitCount = isFloat ? 128 : 32;
    header.biCompression = isFloat ? QkMakeFourCC('Q', 'K', 'D', 'B') : BI_RGB;
    bytes.resize(size_t(kW10) * kH10 * (isFloat ? 16 : 4));
  }
};

void RunTenBit(benchmark::State& state, DWORD fourcc, bool isFloat) {
  // Reads the benchmark's first argument, so each registration that ends up here needs an Arg.
  qkbench::SetOurThreads(int(state.range(0)));
  TenBitFrame frame(fourcc);
  TenBitBitmap rgb(isFloat);
  for (auto _ : state) {
    QkYUV_YUVToRGB(&rgb.header, 2.2, rgb.bytes.data(), 0, &frame.header, &frame.info, frame.bytes.data(), &frame.planes,
                   0, 0);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kW10 * kH10);
}

void BM_v210ToBGRA8(benchmark::State& state) { RunTenBit(state, QkMakeFourCC('v', '2', '1', '0'), false); }
void BM_P210ToBGRA8(benchmark::State& state) { RunTenBit(state, QkMakeFourCC('P', '2', '1', '0'), false); }
void BM_P410ToBGRA8(benchmark::State& state) { RunTenBit(state, QkMakeFourCC('P', '4', '1', '0'), false); }
void BM_v210ToFloat(benchmark::State& state) { RunTenBit(state, QkMakeFourCC('v', '2', '1', '0'), true); }
// Real time is needed because the main thread's CPU time would leave out work done by the rest of
// the team.
BENCHMARK(BM_v210ToBGRA8)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_P210ToBGRA8)->Arg(1)->UseRealTime();
BENCHMARK(BM_P410ToBGRA8)->Arg(1)->UseRealTime();
BENCHMARK(BM_v210ToFloat)->Arg(1)->UseRealTime();

void BM_P210ToARGBLibyuv(benchmark::State& state) {
  TenBitFrame frame(QkMakeFourCC('P', '2', '1', '0'));
  TenBitBitmap rgb(false);
  const auto* y = reinterpret_cast<const uint16_t*>(frame.bytes.data());
  // offset1 counts bytes, so it is added before the cast to 16-bit samples.
  const auto* uv = reinterpret_cast<const uint16_t*>(frame.bytes.data() + frame.planes.offset1);
  for (auto _ : state) {
    // libyuv takes 16-bit strides in samples, hence pitch1 / 2, but the ARGB stride in bytes: 4 *
    // 1920 = 7680. Its ARGB lies in memory as B, G, R, A, matching the BGRA of the other runs.
    libyuv::P210ToARGBMatrix(y, kW10, uv, frame.planes.pitch1 / 2, rgb.bytes.data(), 4 * kW10,
                             &libyuv::kYuvH709Constants, kW10, kH10);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kW10 * kH10);
}
BENCHMARK(BM_P210ToARGBLibyuv)->UseRealTime();

// libavcodec's v210 decoder into 4:2:2 10-bit planes, then libswscale into BGRA.
void BM_v210ToBGRALibav(benchmark::State& state) {
  TenBitFrame frame(QkMakeFourCC('v', '2', '1', '0'));
  TenBitBitmap rgb(false);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_V210);
  // A null ctx covers both a libavcodec built without the decoder and a failed allocation; nothing
  // else has been allocated by then, so the early return leaks nothing.
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx) {
    state.SkipWithError("no v210 decoder");
    return;
  }
  // Raw v210 carries no dimensions, so they have to be set before the codec is opened, as does the
  // thread count.
  ctx->width = kW10;
  ctx->height = kH10;
  ctx->thread_count = 1;
  AVPacket* packet = av_packet_alloc();
  AVFrame* yuv = av_frame_alloc();
  SwsContext* sws = nullptr;
  // There is no return here: after SkipWithError the loop body is not entered, and control still
  // reaches the frees at the end.
  if (avcodec_open2(ctx, codec, nullptr) < 0) state.SkipWithError("v210 decoder refused");
  // The packet only borrows the vector's memory; with no buffer reference set, av_packet_free
  // leaves it alone.
  packet->data = frame.bytes.data();
  packet->size = int(frame.bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
  for (auto _ : state) {
    // Each v210 packet is a complete picture, so one send yields one frame. Receiving first
    // releases what yuv held, which lets it be reused every round.
    if (avcodec_send_packet(ctx, packet) < 0 || avcodec_receive_frame(ctx, yuv) < 0) {
      state.SkipWithError("v210 decode failed");
      break;
    }
    // The decoder's output format is known only after the first frame, so the scaler is created
    // then and kept for later iterations.
    if (!sws) {
      sws = sws_getContext(kW10, kH10, AVPixelFormat(yuv->format), kW10, kH10, AV_PIX_FMT_BGRA, SWS_POINT, nullptr,
                           nullptr, nullptr);
    }
    uint8_t* dst[1] = {rgb.bytes.data()};
    const int dstStride[1] = {4 * kW10};
    sws_scale(sws, yuv->data, yuv->linesize, 0, kH10, dst, dstStride);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kW10 * kH10);
  // sws is still null if no frame was decoded; sws_freeContext accepts that.
  sws_freeContext(sws);
  av_frame_free(&yuv);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
}
BENCHMARK(BM_v210ToBGRALibav)->UseRealTime();

}  // namespace qkyuv10_bench
