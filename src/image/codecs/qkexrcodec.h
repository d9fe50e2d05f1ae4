// The OpenEXR codec: decoder, encoder, their frames and information objects.
//
// Decoding delivers scan-line and tiled files, single-level or with mipmap or ripmap levels, as
// 128bppRGBAFloat (R, G, B, A floats), converted to the BT.709 primaries when the file names
// others. Encoding writes single-part scan-line files of half RGBA, ZIP-compressed, from 32bppBGR(A)
// or 128bppRGBAFloat sources.
#pragma once
#include <climits>
#include <cstdint>
#include <new>

#include "image/codecs/qkstillobjects.h"

namespace qk::still {

extern const CodecDescription kExrDecoderCodec;
extern const CodecDescription kExrEncoderCodec;

class EXRBitmapDecoderInfo final : public StillDecoderInfo {
 public:
  EXRBitmapDecoderInfo() : StillDecoderInfo(kExrDecoderCodec) {}
};

class EXRBitmapEncoderInfo final : public StillEncoderInfo {
 public:
  EXRBitmapEncoderInfo() : StillEncoderInfo(kExrEncoderCodec) {}
};

// What a frame learns from the file's header once, and the level it last looked at.
struct EXRHeaderCache {
  bool headerRead = false;
  bool hasChromaticities = false;
  bool convert = false;       // chromaticities named and the caller does not manage colour
  bool tiled = false;
  bool direct = false;        // readable through the float path (R, G, B or A channels, unsampled)
  bool tooLarge = false;      // level 0 or a tile beyond the decode limit: no pixels are read
  float matrix[4][4] = {};    // to BT.709, row-vector convention; identity when not converting
  int32_t dataWindow[4] = {};  // x-min, y-min, x-max, y-max of level 0
  int32_t levelBox[4] = {};   // the data window of the current level
  int32_t currentLevel = -1;  // -1 while no level box is known
  int32_t highestLevel = -1;  // -1 until a tiled open told it
};

// The band of decoded rows kept between calls: a block of `capacity` pixels (16 bytes a pixel
// on the float path, B, G, R, A; 8 on the half path, R, G, B, A) holding the box x-min, y-min,
// x-max, y-max (inclusive) of the level last read. An empty box holds nothing.
struct EXRBand {
  BYTE* buffer = nullptr;
  uint32_t capacity = 0;
  int32_t box[4] = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
};

class EXRBitmapFrameDecode final : public StillFrameDecode, public IWICBitmapSourceTransform {
 public:
  explicit EXRBitmapFrameDecode(IStream* stream);

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override { return StillFrameDecode::AddRef(); }
  STDMETHOD_(ULONG, Release)() override { return StillFrameDecode::Release(); }

  // The rectangle of level 0 (all of it for a null rectangle), rows packed at rectangle width ×
  // 16 bytes whatever the stride. E_UNEXPECTED for a null buffer or a frame that does not load;
  // E_INVALIDARG for a rectangle outside the image or a buffer smaller than its rows.
  STDMETHOD(CopyPixels)(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) override;

  // IWICBitmapSourceTransform: reduced levels of tiled files. The size asked of CopyPixels must
  // be one that GetClosestSize answers; the rectangle is in pixels of that level.
  STDMETHOD(CopyPixels)(const WICRect* rect, UINT width, UINT height, WICPixelFormatGUID* format,
                        WICBitmapTransformOptions options, UINT stride, UINT bufferSize, BYTE* buffer) override;
  STDMETHOD(GetClosestSize)(UINT* width, UINT* height) override;
  STDMETHOD(GetClosestPixelFormat)(WICPixelFormatGUID* format) override;
  STDMETHOD(DoesSupportTransform)(WICBitmapTransformOptions options, BOOL* supported) override;

  HRESULT LoadFrame(bool pixels) override { return LoadFrame(pixels, nullptr, nullptr, 0); }
  // Reads the header (once), and with `pixels` the rectangle of the level into `out`, packed.
  HRESULT LoadFrame(bool pixels, float* out, const WICRect* rect, UINT level);

 private:
  ~EXRBitmapFrameDecode() override;
  // The level whose size GetClosestSize answers for (w, h), and that size.
  HRESULT ChooseLevel(UINT w, UINT h, UINT* level, UINT* levelWidth, UINT* levelHeight);
  HRESULT CheckRect(const WICRect& rect, UINT levelWidth, UINT levelHeight, UINT bufferSize) const;

  EXRBand band_;
  EXRHeaderCache cache_;
  UINT stride_ = 0;
  bool loaded_ = false;
};

class EXRBitmapFrameEncode final : public StillFrameEncode {
 public:
  EXRBitmapFrameEncode(IWICImagingFactory* factory, IStream* stream) : StillFrameEncode(factory, stream) {}

  // Writes one complete file at the stream's position (its offsets relative to that position):
  // width × height pixels fetched row by row from the source. The rectangle is not used. The
  // source's failure stops the fetching; the file is still written, the rows after it zero.
  STDMETHOD(WriteSource)(IWICBitmapSource* source, WICRect* rect) override;
};

class EXRBitmapDecoder final : public StillBitmapDecoder {
 protected:
  bool IsMagic(const BYTE magic[4]) const override;
  const GUID& Container() const override { return GUID_ContainerFormatExr; }
  IWICBitmapFrameDecode* NewFrame(IStream* stream) override;
  IWICBitmapDecoderInfo* NewInfo() override { return new (std::nothrow) EXRBitmapDecoderInfo(); }
};

class EXRBitmapEncoder final : public StillBitmapEncoder {
 protected:
  const GUID& Container() const override { return GUID_ContainerFormatExr; }
  IWICBitmapFrameEncode* NewFrame(IWICImagingFactory* factory, IStream* stream) override;
  IWICBitmapEncoderInfo* NewInfo() override { return new (std::nothrow) EXRBitmapEncoderInfo(); }
};

// New objects with a count of 0, or null without memory.
StillBitmapDecoder* NewExrDecoder();
StillBitmapEncoder* NewExrEncoder();

}  // namespace qk::still
