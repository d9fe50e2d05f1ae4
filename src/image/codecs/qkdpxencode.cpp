// DPX encoding: the header the encoder writes, and the pixels after it.
#include <cstdio>
#include <cstring>

#include "image/codecs/qkdpxcodec.h"
#include "image/codecs/qkpixelconv.h"

namespace qk::still {

namespace {

// The DPX code written and the source's code for the stored pixel format; false when the format
// is not one the encoder takes.
bool DpxEncodeCodes(const GUID& format, uint32_t* dpxCode, uint32_t* sourceCode) {
  // Both 32-bit formats share one source code, so the fourth byte of a pixel is read over and
  // never reaches the file, whose pixels are plain RGB.
  if (format == GUID_WICPixelFormat32bppBGR || format == GUID_WICPixelFormat32bppBGRA) {
    *dpxCode = kPixRGB8;
    *sourceCode = kPixBGRA8;
    return true;
  }
  // Float sources become 10-bit filled RGB; here too the fourth component is dropped.
  if (format == GUID_WICPixelFormat128bppRGBAFloat || format == GUID_WICPixelFormat128bppRGBFloat) {
    *dpxCode = kPixRGB10Filled;
    *sourceCode = kPixRGBAFloat;
    return true;
  }
  return false;
}

// Bytes of one row in the file: whole bytes, padded to a 32-bit word as the format has every row
// start on one.
uint64_t DpxRowBytes(uint32_t bitsPerPixel, uint32_t width) {
  // Widened to 64 bits before multiplying, so the size checks in WriteSource see the true value.
  // At 24 bits a pixel and a width of 5, 120 bits make 15 bytes, and the row takes 16.
  const uint64_t bytes = uint64_t(bitsPerPixel) * width / 8;
  return (bytes + 3) & ~uint64_t(3);
}

}  // namespace

// Sets only the fields it names, so the caller passes a zeroed record, as WriteSource does. On
// E_FAIL the record is left partly filled and must not be written.
HRESULT DPXFillFileHeader(DPXHeader* h, uint32_t width, uint32_t height, uint32_t code) {
  DPXFileHeader& f = h->file;
  // This magic makes DPXWriteHeader store the numbers big-endian; the fields set below stay in
  // host order.
  std::memcpy(f.magic, kDpxMagicBig, 4);
  f.imageOffset = kDpxImageOffset;
  std::memcpy(f.version, "V2.0", 4);
  const DibFormatInfo* row = DibFormatFind(code);
  if (!row) return E_FAIL;
  // The cast would cut off a larger size; WriteSource refuses such frames before it calls this.
  // Two rows of 5 pixels at 24 bits add 2 × 16 = 32 bytes to the image offset.
  f.fileSize = uint32_t(kDpxImageOffset + uint64_t(height) * DpxRowBytes(row->bitsPerPixel, width));
  f.dittoKey = 1;
  f.genericSize = kDpxGenericHeaderSize;
  f.industrySize = kDpxFilmHeaderSize;
  f.userSize = 0;
  SYSTEMTIME now{};
  GetSystemTime(&now);
  char stamp[64];
  // The zero-padded numbers give a fixed length: 19 characters of date and time, a colon and three
  // for the zone, which is what the copy below counts on.
  std::snprintf(stamp, sizeof stamp, "%04d:%02d:%02d:%02d:%02d:%02d:%s", int(now.wYear), int(now.wMonth),
                int(now.wDay), int(now.wHour), int(now.wMinute), int(now.wSecond), "UTC");
  std::memcpy(f.creationTime, stamp, sizeof f.creationTime - 1);  // 23 characters and a terminator
  f.creationTime[sizeof f.creationTime - 1] = 0;
  f.encryptKey = 0xFFFFFFFFu;

  DPXImageHeader& image = h->image;
  image.orientation = DPX_ORIENT_LEFT_TO_RIGHT_TOP_TO_BOTTOM;
  image.elementCount = 1;
  image.pixelsPerLine = width;
  image.linesPerElement = height;

  DPXImageElement& e = image.element[0];
  e.dataSign = 0;
  e.lowData = 0;
  e.lowQuantity = 0.0f;
  e.highData = 1023;
  e.highQuantity = 2.046f;
  // A code outside these cases fails even when DibFormatFind knows it.
  switch (code) {
    case kPixRGB8: case kPixRGB10Packed: case kPixRGB10PackedLog: case kPixRGB10Filled: case kPixRGB10FilledLog:
      e.descriptor = DPX_DESC_RGB;
      break;
    case kPixRGBA8:
      e.descriptor = DPX_DESC_RGBA;
      break;
    default:
      return E_FAIL;
  }
  // DPXFindPixelFormat looks up transfer, descriptor, bit size, packing and encoding together, so
  // these values must form a row of its table for the decoder to read the file back.
  e.transfer = row->log ? DPX_TRANSFER_LOGARITHMIC : DPX_TRANSFER_LINEAR;
  e.colorimetric = DPX_COLORIMETRIC_UNSPECIFIED_VIDEO;
  e.bitSize = uint8_t(row->bitsPerComponent);
  e.packing = row->packing;
  e.encoding = 0;
  e.dataOffset = kDpxImageOffset;
  e.eolPadding = 0;
  e.eoiPadding = 0;
  return S_OK;
}

HRESULT DPXBitmapFrameEncode::WriteSource(IWICBitmapSource* source, WICRect*) {
  if (!source) return E_INVALIDARG;
  uint32_t dpxCode = 0, sourceCode = 0;
  if (!DpxEncodeCodes(format_, &dpxCode, &sourceCode)) return E_FAIL;
  if (!stream_) return E_UNEXPECTED;
  // Refused before anything is written: a source smaller than the frame, rows beyond 32 bits, a
  // file beyond the 32-bit size field.
  UINT sourceWidth = 0, sourceHeight = 0;
  // A source that cannot tell its size is let through, and its CopyPixels decides later. A larger
  // source is cropped to its top left width_ × height_ pixels.
  if (SUCCEEDED(source->GetSize(&sourceWidth, &sourceHeight)) && (sourceWidth < width_ || sourceHeight < height_))
    return E_INVALIDARG;
  // Bytes of one source row, which CopyPixels below takes as a UINT for both stride and buffer
  // size.
  const uint64_t rowBytes = uint64_t(width_) * (DibBitsPerPixel(sourceCode) / 8);
  const DibFormatInfo* fileFormat = DibFormatFind(dpxCode);
  if (rowBytes > 0xFFFFFFFFu ||
      kDpxImageOffset + uint64_t(height_) * DpxRowBytes(fileFormat->bitsPerPixel, width_) > 0xFFFFFFFFu)
    return E_INVALIDARG;

  DPXHeader header{};
  HRESULT hr = DPXFillFileHeader(&header, width_, height_, dpxCode);
  uint32_t written = 0;
  if (SUCCEEDED(hr)) hr = DPXWriteHeader(header, stream_, &written);
  if (FAILED(hr)) return hr;
  // Keeps the unsigned subtraction below from wrapping, and the gap within kZeros.
  if (written >= kDpxImageOffset) return E_FAIL;
  static const BYTE kZeros[kDpxImageOffset] = {};
  ULONG padded = 0;
  hr = stream_->Write(kZeros, kDpxImageOffset - written, &padded);
  if (FAILED(hr) || padded != kDpxImageOffset - written) return E_FAIL;

  // The destination code comes first: here the file's format, in the decoder the bitmap's.
  std::unique_ptr<PixelConv> converter = GetPixelConverter(dpxCode, sourceCode, width_, 0);
  if (!converter) return E_FAIL;
  // One row's buffer, reused for every row; a width of 0 still gets one byte.
  HGLOBAL block = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, SIZE_T(rowBytes ? rowBytes : 1));
  BYTE* row = block ? static_cast<BYTE*>(GlobalLock(block)) : nullptr;
  if (!row) return E_OUTOFMEMORY;

  BitStreamWriter writer(stream_);
  const uint64_t filePixelBytes = uint64_t(fileFormat->bitsPerPixel) * width_ / 8;
  // At most 3, so kPad is long enough: 15 bytes of pixels in a 16-byte row leave 1.
  const size_t pad = size_t(DpxRowBytes(fileFormat->bitsPerPixel, width_) - filePixelBytes);
  static const uint8_t kPad[4] = {};
  hr = S_OK;
  for (UINT y = 0; y < height_ && SUCCEEDED(hr); ++y) {
    const WICRect line = {0, INT(y), INT(width_), 1};
    hr = source->CopyPixels(&line, UINT(rowBytes), UINT(rowBytes), row);
    if (FAILED(hr)) break;
    BitBufferReader reader(row, size_t(rowBytes));
    uint32_t dstBits = 0, srcBits = 0;
    // The false asks for big-endian words, in step with the magic in the header; change both
    // together.
    converter->Convert(writer, reader, &dstBits, &srcBits, false, colorManaged_);
    writer.WriteBytes(kPad, pad);
  }
  // A stream that refused bytes fails the file; the source's failure comes first.
  const HRESULT wrote = writer.Close();
  // Fixed memory keeps no lock count, so no GlobalUnlock has to come first.
  GlobalFree(block);
  if (SUCCEEDED(hr) && FAILED(wrote)) hr = E_FAIL;
  return hr;
}

IWICBitmapFrameEncode* DPXBitmapEncoder::NewFrame(IWICImagingFactory* factory, IStream* stream) {
  return new (std::nothrow) DPXBitmapFrameEncode(factory, stream);
}

StillBitmapEncoder* NewDpxEncoder() { return new (std::nothrow) DPXBitmapEncoder(); }

// The last two slots make a decoder and an encoder; the one that does not apply is null.
const CodecDescription kDpxEncoderCodec = {
    WICEncoder, &CLSID_DPXBitmapEncoder, &GUID_ContainerFormatDpx, u"DPX Encoder", u".dpx", nullptr, &NewDpxEncoder,
};

}  // namespace qk::still
