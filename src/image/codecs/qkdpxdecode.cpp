// DPX decoding: which files decode, and into what.
#include <cstring>

#include "image/codecs/qkdpxcodec.h"
#include "image/codecs/qkpixelconv.h"
#include "image/core/files/qkimagefile.h"

namespace qk::still {

namespace {

// Image element 0's keys and the codec pixel-format code of its pixels; the first matching row
// wins.
struct DpxFormatRow {
  uint8_t transfer;
  uint8_t descriptor;
  uint8_t bitSize;
  uint8_t packing;
  uint8_t encoding;
  uint8_t code;
};

constexpr DpxFormatRow DPXFormatTable[] = {
    {2, 50, 8, 0, 0, 3},    {2, 50, 8, 1, 0, 3},    {1, 50, 8, 1, 0, 3},    {2, 51, 8, 0, 0, 4},
    {2, 51, 8, 1, 0, 4},    {1, 51, 8, 1, 0, 4},    {2, 50, 10, 1, 0, 11},  {1, 50, 10, 1, 0, 11},
    {0, 50, 10, 1, 0, 11},  {6, 50, 10, 1, 0, 11},  {3, 50, 10, 1, 0, 12},  {2, 50, 10, 0, 0, 9},
    {0, 50, 10, 0, 0, 10},  {3, 50, 10, 0, 0, 10},  {1, 50, 10, 0, 0, 10},  {2, 50, 12, 1, 0, 15},
    {0, 50, 12, 1, 0, 16},  {3, 50, 12, 1, 0, 16},  {1, 50, 12, 1, 0, 15},  {2, 50, 12, 0, 0, 13},
    {2, 50, 16, 0, 0, 17},  {2, 50, 16, 1, 0, 17},  {1, 50, 16, 1, 0, 17},  {1, 50, 16, 0, 0, 17},
    {2, 51, 16, 0, 0, 18},  {2, 51, 16, 1, 0, 18},  {1, 51, 16, 1, 0, 18},
};

// The bytes from the stream's position to its end; the position is kept.
uint64_t DataBytes(IStream* stream) {
  ULONGLONG here = 0;
  ULARGE_INTEGER end{};
  if (FAILED(StreamPosition(stream, &here)) || FAILED(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_END, &end)) ||
      FAILED(SeekTo(stream, here)))
    return UINT64_MAX;
  return end.QuadPart > here ? end.QuadPart - here : 0;
}

}  // namespace

uint32_t DPXFindPixelFormat(const DPXImageElement& e) {
  for (const DpxFormatRow& row : DPXFormatTable)
    if (row.transfer == e.transfer && row.descriptor == e.descriptor && row.bitSize == e.bitSize &&
        row.packing == e.packing && row.encoding == e.encoding)
      return row.code;
  return 0;
}

DPXBitmapFrameDecode::~DPXBitmapFrameDecode() {
  if (image_) GlobalFree(GlobalHandle(image_));
}

HRESULT DPXBitmapFrameDecode::LoadFrame(bool pixels) {
  if (image_) return S_OK;
  if (headerRead_ && !pixels) return S_OK;
  dpiX_ = dpiY_ = 96.0;

  HRESULT hr = S_OK;
  uint32_t fileCode = 0, outCode = 0;
  bool littleEndian = false;
  if (!stream_) {
    hr = E_UNEXPECTED;
  } else {
    // Every load reads the header from the start of the DPX data: where the stream stood when
    // the frame first loaded.
    hr = started_ ? SeekTo(stream_, start_) : StreamPosition(stream_, &start_);
    if (FAILED(hr)) return hr;
    started_ = true;
    DPXHeader header{};
    uint32_t count = 0;
    hr = DPXReadHeader(&header, stream_, &count);
    if (FAILED(hr)) return hr;

    const DPXImageElement& e0 = header.image.element[0];
    width_ = header.image.pixelsPerLine;
    height_ = header.image.linesPerElement;
    if (e0.bitSize <= 8) {
      outCode = kPixBGRA8;
      bytesPerPixel_ = 4;
      format_ = GUID_WICPixelFormat32bppBGRA;
    } else {
      outCode = kPixRGBAFloat;
      bytesPerPixel_ = 16;
      format_ = GUID_WICPixelFormat128bppRGBFloat;
    }
    fileCode = DPXFindPixelFormat(e0);
    if (!fileCode || !DibFormatFind(fileCode) || count > header.file.imageOffset) {
      hr = E_FAIL;
    } else {
      LARGE_INTEGER skip{};
      skip.QuadPart = LONGLONG(header.file.imageOffset - count);
      if (FAILED(stream_->Seek(skip, STREAM_SEEK_CUR, nullptr))) hr = E_FAIL;
    }
    // Words of the file's byte order; 8-bit components are single bytes, R first, in either.
    littleEndian = std::memcmp(header.file.magic, kDpxMagicLittle, 4) == 0 && e0.bitSize > 8;
  }
  headerRead_ = true;
  stride_ = bytesPerPixel_ * width_;
  if (FAILED(hr)) return hr;

  std::unique_ptr<PixelConv> converter = GetPixelConverter(outCode, fileCode, width_, 0);
  if (!converter) return E_FAIL;
  if (!pixels) return SeekTo(stream_, start_);

  const uint64_t bytes = uint64_t(height_) * bytesPerPixel_ * width_;
  if (bytes > 0xFFFFFFFFu || int64_t(width_) * height_ > qk::img::DecodePixelLimit()) return E_OUTOFMEMORY;
  HGLOBAL block = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, SIZE_T(bytes ? bytes : 1));
  BYTE* image = block ? static_cast<BYTE*>(GlobalLock(block)) : nullptr;
  if (!image) return E_OUTOFMEMORY;

  // Every row starts on a 32-bit word, as the format has it (the packed converters read whole
  // words themselves); the bytes of 8-bit, 12-bit filled and 16-bit rows are padded after them.
  // ImageMagick writes 12-bit and 16-bit rows without that padding (and this codec wrote 8-bit rows
  // so once): data too short for padded rows but long enough for unpadded ones are read unpadded.
  const DibFormatInfo* layout = DibFormatFind(fileCode);
  const uint64_t rowBits = uint64_t(width_) * layout->bitsPerPixel;
  const bool packed = layout->packing == 0 && (layout->bitsPerComponent == 10 || layout->bitsPerComponent == 12);
  const uint64_t unpadded = (rowBits + 7) / 8, padded = (rowBits + 31) / 32 * 4;
  uint64_t pad = packed ? 0 : padded - unpadded;
  if (pad) {
    const uint64_t data = DataBytes(stream_);
    if (data < padded * height_ && data >= unpadded * height_) pad = 0;
  }

  BitStreamReader reader(stream_);
  for (UINT y = 0; width_ && y < height_; ++y) {  // rows of no pixels hold nothing to read
    BitBufferWriter writer(image + size_t(y) * stride_, stride_);
    uint32_t dstBits = 0, srcBits = 0;
    converter->Convert(writer, reader, &dstBits, &srcBits, littleEndian, colorManaged_);
    reader.SkipBytes(size_t(pad));
    if (reader.Exhausted()) break;  // the rest stays zero
  }
  image_ = image;
  return S_OK;
}

HRESULT DPXBitmapFrameDecode::CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) {
  if (!buffer) return E_UNEXPECTED;
  if (FAILED(LoadFrame(true))) return E_UNEXPECTED;
  const WICRect whole = {0, 0, INT(width_), INT(height_)};
  const WICRect& r = rect ? *rect : whole;
  if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 || uint64_t(r.X) + uint64_t(r.Width) > width_ ||
      uint64_t(r.Y) + uint64_t(r.Height) > height_)
    return E_INVALIDARG;
  const uint64_t rowBytes = uint64_t(r.Width) * bytesPerPixel_;
  if (r.Height && (stride < rowBytes || uint64_t(r.Height - 1) * stride + rowBytes > bufferSize)) return E_INVALIDARG;
  for (INT i = 0; rowBytes && i < r.Height; ++i)
    std::memcpy(buffer + size_t(i) * stride, image_ + size_t(r.Y + i) * stride_ + size_t(r.X) * bytesPerPixel_,
                size_t(rowBytes));
  return S_OK;
}

bool DPXBitmapDecoder::IsMagic(const BYTE magic[4]) const {
  bool big = false;
  return DPXMagicOrder(magic, &big);
}

IWICBitmapFrameDecode* DPXBitmapDecoder::NewFrame(IStream* stream) { return new (std::nothrow) DPXBitmapFrameDecode(stream); }

StillBitmapDecoder* NewDpxDecoder() { return new (std::nothrow) DPXBitmapDecoder(); }

const CodecDescription kDpxDecoderCodec = {
    WICDecoder, &CLSID_DPXBitmapDecoder, &GUID_ContainerFormatDpx, u"DPX Decoder", u".dpx", &NewDpxDecoder, nullptr,
};

}  // namespace qk::still
