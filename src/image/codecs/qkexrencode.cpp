// OpenEXR encoding: one half RGBA scan-line file, ZIP-compressed, written whole by WriteSource.
#include <Imath/half.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>

#include <climits>
#include <cstring>

#include "image/codecs/qkexrstream.h"

namespace qk::still {

// ---- output stream ------------------------------------------------------------------------------

EXROutputStream::EXROutputStream(::IStream* stream) : Imf::OStream(""), stream_(stream) {
  stream_->AddRef();
  // The image may begin in the middle of a stream. The position found here becomes offset 0 for
  // the library, whose line offsets are then relative to the start of the image.
  ULONGLONG at = 0;
  if (SUCCEEDED(StreamPosition(stream_, &at))) base_ = at;
}

EXROutputStream::~EXROutputStream() { stream_->Release(); }

// Errors are remembered, not thrown. After the first one, later writes are dropped, so the caller
// must ask failed() once the file is closed. A length of 0 does nothing, and a negative one counts
// as a failure.
void EXROutputStream::write(const char c[], int n) {
  if (failed_ || n <= 0) {
    failed_ = failed_ || n < 0;
    return;
  }
  ULONG put = 0;
  if (FAILED(stream_->Write(c, ULONG(n), &put)) || put != ULONG(n)) failed_ = true;
}

// With base_ at 100 and the stream at 350, the library sees 250. A position before base_ would
// wrap around in the subtraction, so it yields the error value instead.
uint64_t EXROutputStream::tellp() {
  ULONGLONG at = 0;
  if (FAILED(StreamPosition(stream_, &at)) || at < base_) return uint64_t(-1);
  return at - base_;
}

// Takes the same relative offsets that tellp hands out, so base_ has to be added back.
void EXROutputStream::seekp(uint64_t pos) {
  if (FAILED(SeekTo(stream_, base_ + pos))) failed_ = true;
}

// ---- frame encoder ------------------------------------------------------------------------------

namespace {

// One row of the source into half RGBA.
void RowToHalf(const BYTE* src, UINT width, UINT bytesPerPixel, Imf::Rgba* dst) {
  // Four-byte pixels are stored blue first, and 0 to 255 maps to 0 to 1: a byte of 51 becomes 0.2.
  // The other branch takes four floats with red first, and values too large for a half turn into
  // infinity.
  if (bytesPerPixel == 4) {
    for (UINT x = 0; x < width; ++x, src += 4) {
      dst[x].b = half(float(src[0]) / 255.0f);
      dst[x].g = half(float(src[1]) / 255.0f);
      dst[x].r = half(float(src[2]) / 255.0f);
      dst[x].a = half(float(src[3]) / 255.0f);
    }
  } else {
    for (UINT x = 0; x < width; ++x, src += 16) {
      float v[4];
      std::memcpy(v, src, sizeof v);
      dst[x].r = half(v[0]);
      dst[x].g = half(v[1]);
      dst[x].b = half(v[2]);
      dst[x].a = half(v[3]);
    }
  }
}

struct GlobalBlock {
  // Never throws: a size beyond SIZE_MAX or a failed allocation leaves data null, which the owner
  // must test. A size of 0 is raised to 1, so null always means failure.
  explicit GlobalBlock(uint64_t bytes) {
    if (bytes <= SIZE_MAX) handle = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, SIZE_T(bytes ? bytes : 1));
    data = handle ? static_cast<BYTE*>(GlobalLock(handle)) : nullptr;
  }
  ~GlobalBlock() {
    if (handle) GlobalFree(handle);
  }
  // The destructor frees the handle, so a copy would free the same block twice.
  GlobalBlock(const GlobalBlock&) = delete;
  GlobalBlock& operator=(const GlobalBlock&) = delete;
  HGLOBAL handle = nullptr;
  BYTE* data = nullptr;
};

}  // namespace

// Collects the whole image as half pixels, then writes it in one go. The format check comes first
// because the row size is derived from it.
HRESULT EXRBitmapFrameEncode::WriteSource(IWICBitmapSource* source, WICRect*) {
  UINT bytesPerPixel = 0;
  if (format_ == GUID_WICPixelFormat32bppBGR || format_ == GUID_WICPixelFormat32bppBGRA)
    bytesPerPixel = 4;
  else if (format_ == GUID_WICPixelFormat128bppRGBAFloat)
    bytesPerPixel = 16;
  else
    return E_FAIL;
  if (!source) return E_INVALIDARG;
  if (!stream_) return E_UNEXPECTED;
  // The library takes sizes as int; an empty or oversized image is refused as its header would be.
  if (!width_ || !height_ || width_ > INT_MAX || height_ > INT_MAX) return E_FAIL;
  // CopyPixels takes its stride and size as UINT, so the product is formed in 64 bits and refused
  // if it does not fit. At 16 bytes per pixel, a width of 2^28 is already one byte too many.
  const uint64_t rowBytes = uint64_t(width_) * bytesPerPixel;
  if (rowBytes > UINT32_MAX) return E_OUTOFMEMORY;

  GlobalBlock row(rowBytes), image(uint64_t(width_) * height_ * sizeof(Imf::Rgba));
  if (!row.data || !image.data) return E_OUTOFMEMORY;
  Imf::Rgba* pixels = reinterpret_cast<Imf::Rgba*>(image.data);

  HRESULT hr = S_OK;
  try {
    // Declared outside the inner block so that it outlives the file, which still writes through it
    // while being destroyed.
    EXROutputStream out(stream_);
    {
      const Imf::Header header(int(width_), int(height_), 1.0f, Imath::V2f(0.0f, 0.0f), 1.0f, Imf::INCREASING_Y,
                               Imf::ZIP_COMPRESSION);
      Imf::RgbaOutputFile file(out, header, Imf::WRITE_RGBA, Imf::globalThreadCount());
      for (UINT y = 0; y < height_; ++y) {
        const WICRect line = {0, INT(y), INT(width_), 1};
        hr = source->CopyPixels(&line, UINT(rowBytes), UINT(rowBytes), row.data);
        // Leaves only the loop: the file is still written, with zeroed pixels from this row on,
        // and hr carries the source's error to the caller.
        if (FAILED(hr)) break;
        RowToHalf(row.data, width_, bytesPerPixel, pixels + size_t(y) * width_);
      }
      // Strides are counted in pixels. The header's data window starts at (0, 0), so the buffer's
      // start serves as the base without an offset.
      file.setFrameBuffer(pixels, 1, width_);
      file.writePixels(int(height_));
    }  // the file's destructor writes the line offsets
    if (out.failed() && SUCCEEDED(hr)) hr = E_FAIL;  // a stream that refused bytes fails the file
  } catch (...) {  // the library's exceptions (all of the standard family) and its allocations
    return E_FAIL;
  }
  return hr;
}

// Null when the allocation fails, so the caller has to test the result.
IWICBitmapFrameEncode* EXRBitmapEncoder::NewFrame(IWICImagingFactory* factory, IStream* stream) {
  return new (std::nothrow) EXRBitmapFrameEncode(factory, stream);
}

StillBitmapEncoder* NewExrEncoder() { return new (std::nothrow) EXRBitmapEncoder(); }

const CodecDescription kExrEncoderCodec = {
    WICEncoder, &CLSID_EXRBitmapEncoder, &GUID_ContainerFormatExr, u"EXR Encoder", u".exr", nullptr, &NewExrEncoder,
};

}  // namespace qk::still
