// DPX decoding and encoding of a 2048 x 1556 frame of 10-bit RGB filled into 32-bit words (the
// film scan size), ours beside libavcodec's DPX decoder and encoder in the same run.
//
// The two do different amounts of work: ours turns every code into a float through a lookup
// table (128 bits a pixel out, 128 in for encoding, with a power curve per component unless the
// caller manages colour); libavcodec unpacks into (and packs from) 10-bit planes without any
// conversion of values.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "image/codecs/qkdpxcodec.h"
#include "image/codecs/qkpixelconv.h"

namespace {

constexpr UINT kW = 2048, kH = 1556;

// A float RGBA picture in memory as an imaging source.
class FloatSource final : public IWICBitmapSource {
 public:
  FloatSource() : pixels_(size_t(kW) * kH * 4) {
    // 7919 is odd, so 1024 components in a row take each of the 1024 codes once, scaled to 0..1.
    // Component 1 gets 7919 % 1024 = 751, which is 751 / 1023 = 0.734. Alpha varies like the
    // colours.
    for (size_t i = 0; i < pixels_.size(); ++i) pixels_[i] = float((i * 7919) % 1024) / 1023.0f;
  }
  // Offers no other interface, not even IUnknown, so a consumer has to work through the
  // IWICBitmapSource pointer it was handed.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Lifetime is not counted: the one instance is the static in Source(), and Release must not
  // delete it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetSize(UINT* w, UINT* h) override {
    *w = kW;
    *h = kH;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID* f) override {
    *f = GUID_WICPixelFormat128bppRGBAFloat;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetResolution(double* x, double* y) override {
    *x = *y = 96.0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette*) override { return E_NOTIMPL; }
  // The rectangle must be given and lie inside the picture; neither it nor the buffer size is
  // checked. A pixel is 4 floats or 16 bytes, so a rectangle at X = 10, Y = 2 starts at float (2 *
  // 2048 + 10) * 4 = 16424. Rows land `stride` bytes apart in the caller's buffer.
  HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* r, UINT stride, UINT, BYTE* buf) override {
    for (INT i = 0; i < r->Height; ++i)
      std::memcpy(buf + size_t(i) * stride, &pixels_[(size_t(r->Y + i) * kW + r->X) * 4], size_t(r->Width) * 16);
    return S_OK;
  }

 private:
  std::vector<float> pixels_;
};

FloatSource& Source() {
  static FloatSource source;
  return source;
}

IStream* NewStream() {
  IStream* s = nullptr;
  // TRUE ties the memory to the stream, so the caller's final Release frees both.
  CreateStreamOnHGlobal(nullptr, TRUE, &s);
  return s;
}

// Our encoder's frame into `stream` from its start.
HRESULT EncodeOurs(IStream* stream, bool colorManaged) {
  // The rewind lets one stream serve many encodes: each writes over the one before instead of
  // appending to it.
  stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
  IWICBitmapEncoder* e = qk::still::NewDpxEncoder();
  // Pairs with the Release at the end of the function, which is reached on failure too.
  e->AddRef();
  HRESULT hr = e->Initialize(stream, WICBitmapEncoderNoCache);
  IWICBitmapFrameEncode* frame = nullptr;
  if (SUCCEEDED(hr)) hr = e->CreateNewFrame(&frame, nullptr);
  if (SUCCEEDED(hr)) {
    frame->SetSize(kW, kH);
    WICPixelFormatGUID format = GUID_WICPixelFormat128bppRGBAFloat;
    frame->SetPixelFormat(&format);
    IColorManagement* cm = nullptr;
    QkQueryInterface(frame, &cm);
    // Has to be set before WriteSource, which takes the pixels in. True means that the caller
    // manages colour, so the codes are made without the power curve.
    cm->SetColorManagement(colorManaged);
    cm->Release();
    hr = frame->WriteSource(&Source(), nullptr);
    frame->Release();
  }
  e->Release();
  return hr;
}

// The benchmark's DPX file, written once by our encoder.
const std::vector<uint8_t>& File() {
  static const std::vector<uint8_t> file = [] {
    IStream* s = NewStream();
    EncodeOurs(s, true);
    // Seeking to the end yields the stream's length, which sizes the vector; the stream then goes
    // back to the start for the read.
    ULARGE_INTEGER end{};
    s->Seek(LARGE_INTEGER{}, STREAM_SEEK_END, &end);
    std::vector<uint8_t> bytes(size_t(end.QuadPart));
    s->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    s->Read(bytes.data(), ULONG(bytes.size()), &got);
    s->Release();
    return bytes;
  }();
  return file;
}

// Keeps COM initialised for a scope. Declared first in a benchmark, it is destroyed last, after
// the COM objects there have been released.
struct ComThread {
  ComThread() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComThread() { CoUninitialize(); }
};

void BM_DpxDecode10(benchmark::State& state) {
  ComThread com;
  IStream* s = NewStream();
  ULONG put = 0;
  // The first call of File() runs the encoder, and it falls here, ahead of the timed loop.
  s->Write(File().data(), ULONG(File().size()), &put);
  std::vector<BYTE> pixels(size_t(kW) * kH * 16);
  for (auto _ : state) {
    // The stream is shared by the iterations and stands wherever the last use left it, so it is
    // rewound before the next decoder reads the header.
    s->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
    IWICBitmapDecoder* d = qk::still::NewDpxDecoder();
    d->AddRef();
    d->Initialize(s, WICDecodeMetadataCacheOnDemand);
    IWICBitmapFrameDecode* f = nullptr;
    d->GetFrame(0, &f);
    IColorManagement* cm = nullptr;
    QkQueryInterface(f, &cm);
    // Argument 1 asks for the plain codes as floats, 0 for the power curve as well; the two runs
    // show what the curve costs.
    cm->SetColorManagement(state.range(0) != 0);
    cm->Release();
    // No rectangle means the whole frame. A row is 2048 * 16 = 32768 bytes, without padding, and
    // the buffer takes 50987008 bytes.
    if (f->CopyPixels(nullptr, kW * 16, UINT(pixels.size()), pixels.data()) != S_OK) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(pixels.data());
    f->Release();
    d->Release();
  }
  s->Release();
  state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_DpxDecode10)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DpxEncode10(benchmark::State& state) {
  ComThread com;
  IStream* s = NewStream();
  // The stream is made once, so passes after the first write into memory that is already
  // allocated.
  for (auto _ : state)
    if (EncodeOurs(s, state.range(0) != 0) != S_OK) state.SkipWithError("encode failed");
  s->Release();
  state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_DpxEncode10)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// libavcodec's DPX decoder on the same file, into 10-bit planes.
void BM_DpxDecode10Libav(benchmark::State& state) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_DPX);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx || avcodec_open2(ctx, codec, nullptr) < 0) {
    state.SkipWithError("no DPX decoder in libavcodec");
    return;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // libavcodec's bit readers may read past the end of a packet, so its input needs this many extra
  // bytes, set to zero. The packet's size below leaves them out.
  std::vector<uint8_t> data(File().size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(data.data(), File().data(), File().size());
  for (auto _ : state) {
    // The packet points into `data` without owning it, so the vector has to outlive the loop. The
    // fields are filled in again before each send.
    packet->data = data.data();
    packet->size = int(File().size());
    if (avcodec_send_packet(ctx, packet) < 0 || avcodec_receive_frame(ctx, frame) < 0) {
      state.SkipWithError("libavcodec refused the file");
      break;
    }
    benchmark::DoNotOptimize(frame->data[0]);
    // Gives the picture's buffers back before the next frame is received; the AVFrame itself is
    // used again.
    av_frame_unref(frame);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
}
BENCHMARK(BM_DpxDecode10Libav)->Unit(benchmark::kMillisecond)->UseRealTime();

// libavcodec's DPX encoder from 10-bit planes.
void BM_DpxEncode10Libav(benchmark::State& state) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_DPX);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx) {
    state.SkipWithError("no DPX encoder in libavcodec");
    return;
  }
  ctx->width = int(kW);
  ctx->height = int(kH);
  ctx->pix_fmt = AV_PIX_FMT_GBRP10BE;
  // An encoder has to be given a time base before it is opened, even for single pictures; the
  // value has no bearing on the pixels.
  ctx->time_base = AVRational{1, 24};
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    state.SkipWithError("libavcodec's DPX encoder refused 10-bit planes");
    avcodec_free_context(&ctx);
    return;
  }
  AVFrame* frame = av_frame_alloc();
  frame->width = int(kW);
  frame->height = int(kH);
  frame->format = AV_PIX_FMT_GBRP10BE;
  // Allocates from the width, height and format set above, so those must come first. 0 leaves the
  // alignment to libavutil, so a row may be longer than its 4096 bytes of samples; the loop below
  // therefore steps by linesize.
  av_frame_get_buffer(frame, 0);
  for (int p = 0; p < 3; ++p)
    for (UINT y = 0; y < kH; ++y)
      for (UINT x = 0; x < kW; ++x) {
        const uint16_t v = uint16_t((x * 7 + y * 13 + UINT(p) * 101) % 1024);
        uint8_t* at = frame->data[p] + size_t(y) * size_t(frame->linesize[p]) + 2 * x;
        // The BE format stores the high byte first: 751 (0x2EF) becomes 02 EF. The modulo keeps
        // samples within 10 bits.
        at[0] = uint8_t(v >> 8);
        at[1] = uint8_t(v);
      }
  AVPacket* packet = av_packet_alloc();
  for (auto _ : state) {
    if (avcodec_send_frame(ctx, frame) < 0 || avcodec_receive_packet(ctx, packet) < 0) {
      state.SkipWithError("libavcodec's DPX encoder failed");
      break;
    }
    benchmark::DoNotOptimize(packet->data);
    av_packet_unref(packet);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
}
BENCHMARK(BM_DpxEncode10Libav)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
