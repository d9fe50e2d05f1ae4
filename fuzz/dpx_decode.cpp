// DPX bytes from outside: the decoder answers every query with an error code or with a frame whose
// pixels copy into a buffer of its size; nothing is read past the input, leaked or left held.
#include <cstring>
#include <vector>

#include "image/codecs/qkcodecfactory.h"
#include "image/codecs/qkdpxcodec.h"
#include "image/core/files/qkimagefile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qk::img::SetDecodePixelLimit(1 << 18);  // large claims fail before allocating, not by memory
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  IStream* stream = nullptr;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return 0;
  ULONG put = 0;
  stream->Write(data, ULONG(size), &put);
  stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);

  IWICBitmapDecoder* decoder = qk::still::NewDpxDecoder();
  if (CodecFactory::CheckDecoder(decoder, stream) == S_OK) {
    IWICBitmapFrameDecode* frame = nullptr;
    if (FAILED(decoder->GetFrame(0, &frame)) || !frame) __builtin_trap();
    IColorManagement* cm = nullptr;
    if (SUCCEEDED(QkQueryInterface(frame, &cm))) {
      cm->SetColorManagement(size % 2);  // both transfer paths
      cm->Release();
    }
    UINT width = 0, height = 0;
    WICPixelFormatGUID format{};
    if (SUCCEEDED(frame->GetSize(&width, &height)) && SUCCEEDED(frame->GetPixelFormat(&format))) {
      const UINT bpp = format == GUID_WICPixelFormat32bppBGRA ? 4 : 16;
      if (uint64_t(width) * height <= (1u << 18)) {
        std::vector<BYTE> pixels(size_t(width) * height * bpp + 1);
        const HRESULT hr = frame->CopyPixels(nullptr, width * bpp, UINT(pixels.size()), pixels.data());
        if (SUCCEEDED(hr) && bpp == 4)
          for (size_t i = 3; i < pixels.size() - 1; i += 4)
            if (pixels[i]) __builtin_trap();  // the fourth byte of every pixel is 0
        // A rectangle at the far corner, and one past it.
        if (SUCCEEDED(hr) && width && height) {
          const WICRect corner = {INT(width - 1), INT(height - 1), 1, 1}, past = {INT(width), 0, 1, 1};
          BYTE px[16];
          if (frame->CopyPixels(&corner, bpp, bpp, px) != S_OK) __builtin_trap();
          if (frame->CopyPixels(&past, bpp, bpp, px) != E_INVALIDARG) __builtin_trap();
        }
      }
    }
    frame->Release();
    if (decoder->Release() != 0) __builtin_trap();
  } else if (decoder) {
    __builtin_trap();
  }
  if (stream->Release() != 0) __builtin_trap();
  return 0;
}
