// OpenEXR decoding of a 3840 x 2160 frame of half RGBA, ZIP-compressed, ours beside the OpenEXR
// library's own RGBA read in the same run, and our encoding of the same frame.
//
// Ours does more than the library's read: it reads through a COM stream and delivers 128-bit
// float pixels (the library's read stops at 64-bit halves); strip-wise reading goes through the
// band of decoded rows.
#include <benchmark/benchmark.h>

#include <Imath/half.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfStdIO.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "image/codecs/qkexrcodec.h"

namespace {

constexpr UINT kExrW = 3840, kExrH = 2160;

// A picture with gradients and some grain, as a studio frame might hold.
std::vector<Imf::Rgba> ExrBenchPicture() {
  // The seed is fixed, so the file to decode and the source to encode hold the same picture, in
  // this run and the next.
  std::vector<Imf::Rgba> px(size_t(kExrW) * kExrH);
  uint32_t seed = 1;
  for (UINT y = 0; y < kExrH; ++y)
    for (UINT x = 0; x < kExrW; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // The top byte, 0 to 255, divided by 2550 gives grain from 0 to 0.1. Red therefore climbs to
      // nearly 2.1, past the 1.0 that integer formats stop at, while blue stays within 0 to 1 and
      // carries no grain.
      const float grain = float(seed >> 24) / 2550.0f;
      Imf::Rgba& p = px[size_t(y) * kExrW + x];
      p.r = float(x) / kExrW * 2.0f + grain;
      p.g = float(y) / kExrH + grain;
      p.b = 0.5f + 0.5f * std::sin(float(x + y) / 200.0f);
      p.a = 1.0f;
    }
  return px;
}

const std::string& ExrBenchFile() {
  static const std::string file = [] {
    const std::vector<Imf::Rgba> px = ExrBenchPicture();
    Imf::StdOSStream out;
    {
      // The inner scope matters: the file object completes the line offset table when it is
      // destroyed, so that has to happen before out.str() takes the bytes. The header's default
      // compression is ZIP, and the last argument asks for one thread.
      Imf::RgbaOutputFile f(out, Imf::Header(int(kExrW), int(kExrH)), Imf::WRITE_RGBA, 1);
      // Strides count pixels, not bytes: 1 to the next pixel, kExrW to the next row.
      f.setFrameBuffer(px.data(), 1, kExrW);
      f.writePixels(int(kExrH));
    }
    return out.str();
  }();
  return file;
}

IStream* ExrBenchStream() {
  IStream* s = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &s);
  ULONG put = 0;
  s->Write(ExrBenchFile().data(), ULONG(ExrBenchFile().size()), &put);
  return s;
}

void ExrRate(benchmark::State& state) {
  // The library divides this total by the elapsed time, which is wall time because the benchmarks
  // here use UseRealTime. One frame counts as 3840 * 2160 / 1e6 = 8.29 MPix.
  state.counters["MPix/s"] =
      benchmark::Counter(double(state.iterations()) * kExrW * kExrH / 1e6, benchmark::Counter::kIsRate);
}

// Arg: rows per CopyPixels call (0 = the whole frame at once).
void BM_ExrDecode4K(benchmark::State& state) {
  IStream* s = ExrBenchStream();
  std::vector<float> pixels(size_t(kExrW) * kExrH * 4);
  const UINT rows = state.range(0) ? UINT(state.range(0)) : kExrH;
  for (auto _ : state) {
    // A new decoder in each iteration, so rows decoded in the last one cannot be served again from
    // its band.
    IWICBitmapDecoder* d = qk::still::NewExrDecoder();
    d->AddRef();
    d->Initialize(s, WICDecodeMetadataCacheOnDemand);
    IWICBitmapFrameDecode* f = nullptr;
    d->GetFrame(0, &f);
    for (UINT y = 0; y < kExrH; y += rows) {
      // With 16 rows a call the frame takes 2160 / 16 = 135 calls. The min shortens the last strip
      // when the count does not divide the height.
      const WICRect r = {0, INT(y), INT(kExrW), INT(std::min(rows, kExrH - y))};
      // The strip's place in the full-frame buffer. The size passed with it covers the strip
      // alone, 16 * 3840 * 16 = 983040 bytes for 16 rows.
      BYTE* at = reinterpret_cast<BYTE*>(pixels.data() + size_t(y) * kExrW * 4);
      if (f->CopyPixels(&r, kExrW * 16, UINT(size_t(r.Height) * kExrW * 16), at) != S_OK)
        state.SkipWithError("decode failed");
    }
    f->Release();
    d->Release();
  }
  s->Release();
  ExrRate(state);
}
BENCHMARK(BM_ExrDecode4K)->Arg(0)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExrDecode4KLibraryRgba(benchmark::State& state) {
  std::vector<Imf::Rgba> px(size_t(kExrW) * kExrH);
  for (auto _ : state) {
    // The input stream is filled inside the loop, so the library's time includes taking in the
    // file's bytes.
    Imf::StdISStream in;
    in.str(ExrBenchFile());
    Imf::RgbaInputFile f(in, 1);
    f.setFrameBuffer(px.data(), 1, kExrW);
    // Both row numbers are inclusive, so the last is 2159.
    f.readPixels(0, int(kExrH) - 1);
    benchmark::DoNotOptimize(px.data());
  }
  ExrRate(state);
}
BENCHMARK(BM_ExrDecode4KLibraryRgba)->Unit(benchmark::kMillisecond)->UseRealTime();

// A float picture in memory as an imaging source.
class ExrBenchSource final : public IWICBitmapSource {
 public:
  ExrBenchSource() : pixels_(size_t(kExrW) * kExrH * 4) {
    // The picture is widened from halves to floats once, here, which loses nothing. The half copy
    // is dropped when the constructor ends.
    const std::vector<Imf::Rgba> px = ExrBenchPicture();
    for (size_t i = 0; i < px.size(); ++i) {
      pixels_[i * 4] = px[i].r;
      pixels_[i * 4 + 1] = px[i].g;
      pixels_[i * 4 + 2] = px[i].b;
      pixels_[i * 4 + 3] = px[i].a;
    }
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Reference counts are ignored: the object lives on the benchmark's stack, and a Release must
  // not destroy it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetSize(UINT* w, UINT* h) override {
    *w = kExrW;
    *h = kExrH;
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
  // Copies row by row, since the caller's stride may differ from the picture's row of 3840 * 16 =
  // 61440 bytes. The rectangle is required and must lie within the frame.
  HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* r, UINT stride, UINT, BYTE* buf) override {
    for (INT i = 0; i < r->Height; ++i)
      std::memcpy(buf + size_t(i) * stride, &pixels_[(size_t(r->Y + i) * kExrW + r->X) * 4], size_t(r->Width) * 16);
    return S_OK;
  }

 private:
  std::vector<float> pixels_;
};

void BM_ExrEncode4K(benchmark::State& state) {
  // Built ahead of the loop, so making the picture is not timed, and it outlives the encoders that
  // read from it.
  ExrBenchSource source;
  for (auto _ : state) {
    IStream* s = nullptr;
    // A new, empty stream in each iteration, so the time includes growing its memory, unlike a
    // benchmark that rewinds one stream.
    CreateStreamOnHGlobal(nullptr, TRUE, &s);
    IWICBitmapEncoder* e = qk::still::NewExrEncoder();
    e->AddRef();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    e->Initialize(s, WICBitmapEncoderNoCache);
    IWICBitmapFrameEncode* frame = nullptr;
    e->CreateNewFrame(&frame, nullptr);
    CoUninitialize();
    frame->SetSize(kExrW, kExrH);
    GUID format = GUID_WICPixelFormat128bppRGBAFloat;
    frame->SetPixelFormat(&format);
    if (frame->WriteSource(&source, nullptr) != S_OK) state.SkipWithError("encode failed");
    frame->Release();
    e->Release();
    s->Release();
  }
  ExrRate(state);
}
BENCHMARK(BM_ExrEncode4K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
