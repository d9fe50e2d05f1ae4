// The DPX codec: decoder, encoder, their frames and information objects.
//
// Decoding delivers image element 0 of a DPX file, top row first: 8-bit RGB files as 32bppBGRA,
// deeper files as 128bppRGBFloat (the fourth byte or float 0). Encoding writes big-endian files:
// 8-bit RGB from 32bppBGR(A) input, 10-bit RGB filled into 32-bit words from float input.
#pragma once
#include <cstdint>
#include <new>

#include "image/codecs/qkdpxheader.h"
#include "image/codecs/qkstillobjects.h"

namespace qk::still {

inline constexpr uint32_t kDpxImageOffset = 8096;  // where the encoder puts the pixels

// The codec pixel-format code of image element 0's pixels (DPXFormatTable), 0 when the layout is
// not one the codec reads.
uint32_t DPXFindPixelFormat(const DPXImageElement& element);
// Fills a zero-filled record for a big-endian file of the code's layout (3, 4, 9 to 12); E_FAIL
// for another code.
HRESULT DPXFillFileHeader(DPXHeader* header, uint32_t width, uint32_t height, uint32_t code);

extern const CodecDescription kDpxDecoderCodec;
extern const CodecDescription kDpxEncoderCodec;

class DPXBitmapDecoderInfo final : public StillDecoderInfo {
 public:
  DPXBitmapDecoderInfo() : StillDecoderInfo(kDpxDecoderCodec) {}
};

class DPXBitmapEncoderInfo final : public StillEncoderInfo {
 public:
  DPXBitmapEncoderInfo() : StillEncoderInfo(kDpxEncoderCodec) {}
};

class DPXBitmapFrameDecode final : public StillFrameDecode {
 public:
  explicit DPXBitmapFrameDecode(IStream* stream) : StillFrameDecode(stream) {}

  // Copies a rectangle of the decoded image (all of it for a null rectangle) to the buffer, rows
  // `stride` bytes apart. E_UNEXPECTED for a null buffer or an image that does not load;
  // E_INVALIDARG for a rectangle outside the image, a stride shorter than its rows, or a buffer
  // too small for them.
  STDMETHOD(CopyPixels)(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) override;
  HRESULT LoadFrame(bool pixels) override;

 private:
  ~DPXBitmapFrameDecode() override;
  // Reads the header from the start of the DPX data and sets size and format; the stream is left
  // at the pixels. *code receives the file's pixel-format code.
  HRESULT ReadHeader(uint32_t* code, bool* littleEndian);

  BYTE* image_ = nullptr;
  UINT stride_ = 0;
  ULONGLONG start_ = 0;  // the stream position of the DPX data
  bool started_ = false;
  bool headerRead_ = false;
};

class DPXBitmapFrameEncode final : public StillFrameEncode {
 public:
  DPXBitmapFrameEncode(IWICImagingFactory* factory, IStream* stream) : StillFrameEncode(factory, stream) {}

  // Writes the whole DPX file at the stream's position: header, zero padding up to the pixels,
  // then width × height pixels fetched row by row from the source. The rectangle is not used.
  STDMETHOD(WriteSource)(IWICBitmapSource* source, WICRect* rect) override;
};

class DPXBitmapDecoder final : public StillBitmapDecoder {
 protected:
  bool IsMagic(const BYTE magic[4]) const override;
  const GUID& Container() const override { return GUID_ContainerFormatDpx; }
  IWICBitmapFrameDecode* NewFrame(IStream* stream) override;
  IWICBitmapDecoderInfo* NewInfo() override { return new (std::nothrow) DPXBitmapDecoderInfo(); }
};

class DPXBitmapEncoder final : public StillBitmapEncoder {
 protected:
  const GUID& Container() const override { return GUID_ContainerFormatDpx; }
  IWICBitmapFrameEncode* NewFrame(IWICImagingFactory* factory, IStream* stream) override;
  IWICBitmapEncoderInfo* NewInfo() override { return new (std::nothrow) DPXBitmapEncoderInfo(); }
};

// New objects with a count of 0, or null without memory.
StillBitmapDecoder* NewDpxDecoder();
StillBitmapEncoder* NewDpxEncoder();

}  // namespace qk::still
