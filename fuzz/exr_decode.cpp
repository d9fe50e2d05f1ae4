// OpenEXR bytes from outside: the decoder answers every query with an error code or with a frame
// whose pixels copy into a buffer of their size, strip by strip and level by level; nothing is
// read past the input, leaked or left held.
#include <cstring>
#include <vector>

#include "image/codecs/qkcodecfactory.h"
#include "image/codecs/qkexrcodec.h"
#include "image/core/files/qkimagefile.h"

namespace {
constexpr int64_t kExrFuzzPixels = 1 << 16;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qk::img::SetDecodePixelLimit(kExrFuzzPixels);  // large claims fail before the library allocates
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  IStream* stream = nullptr;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return 0;
  ULONG put = 0;
  stream->Write(data, ULONG(size), &put);
  stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);

  IWICBitmapDecoder* decoder = qk::still::NewExrDecoder();
  if (CodecFactory::CheckDecoder(decoder, stream) == S_OK) {
    IWICBitmapFrameDecode* frame = nullptr;
    if (FAILED(decoder->GetFrame(0, &frame)) || !frame) __builtin_trap();
    IColorManagement* cm = nullptr;
    if (SUCCEEDED(QkQueryInterface(frame, &cm))) {
      cm->SetColorManagement(size % 2);  // with and without the chromaticity conversion
      cm->Release();
    }
    UINT width = 0, height = 0;
    if (SUCCEEDED(frame->GetSize(&width, &height)) && width && height && uint64_t(width) * height <= kExrFuzzPixels) {
      std::vector<float> pixels(size_t(width) * height * 4);
      BYTE* buffer = reinterpret_cast<BYTE*>(pixels.data());
      const UINT bytes = UINT(pixels.size() * 4);
      frame->CopyPixels(nullptr, width * 16, bytes, buffer);
      // Rows from the bottom up (bands moving upward), a corner, and a rectangle past the edge.
      for (UINT y = height; y-- > 0 && height - y <= 40;) {
        const WICRect row = {0, INT(y), INT(width), 1};
        frame->CopyPixels(&row, width * 16, bytes, buffer);
      }
      const WICRect past = {INT(width), 0, 1, 1};
      if (frame->CopyPixels(&past, 16, bytes, buffer) != E_INVALIDARG) __builtin_trap();
      // A reduced level, when the file has one.
      IWICBitmapSourceTransform* transform = nullptr;
      if (SUCCEEDED(QkQueryInterface(frame, &transform))) {
        UINT w = width / 3, h = height / 3;
        if (transform->GetClosestSize(&w, &h) == S_OK) {
          if (uint64_t(w) * h * 16 > bytes) __builtin_trap();  // no level is larger than level 0
          WICPixelFormatGUID format = GUID_WICPixelFormat128bppRGBAFloat;
          transform->CopyPixels(nullptr, w, h, &format, WICBitmapTransformRotate0, w * 16, bytes, buffer);
          const WICRect corner = {INT(w) - 1, INT(h) - 1, 1, 1};
          if (w && h) transform->CopyPixels(&corner, w, h, &format, WICBitmapTransformRotate0, 16, 16, buffer);
        }
        transform->Release();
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
