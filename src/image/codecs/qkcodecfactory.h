// The still-image codecs' front: their identifiers, the colour-management interface of their
// frames, and CodecFactory, which creates decoders and encoders (the system imaging factory
// first where a system codec could serve, then the library's own DPX and OpenEXR codecs).
#pragma once
#include "base/qkapi.h"

// Containers, codecs and their vendor.
QK_GUID(GUID_ContainerFormatDpx, 0xC4A9B616, 0x30CF, 0x4720, 0xA3, 0x7E, 0x79, 0x87, 0xC7, 0x5C, 0x35, 0xAE);
QK_GUID(GUID_ContainerFormatExr, 0x41BEFA68, 0xDB94, 0x4BDB, 0xB1, 0xA1, 0xA2, 0xB0, 0x7E, 0x65, 0x4F, 0xDF);
QK_GUID(CLSID_DPXBitmapDecoder, 0x2D0FFFA1, 0x2645, 0x4139, 0x99, 0x6D, 0x61, 0xD4, 0xF0, 0x58, 0xDC, 0x98);
QK_GUID(CLSID_DPXBitmapEncoder, 0x344C3BAE, 0x49E2, 0x45B0, 0x83, 0xDC, 0x53, 0xF3, 0xFE, 0xD2, 0x9D, 0x36);
QK_GUID(CLSID_EXRBitmapDecoder, 0x21FE68A7, 0x8CC9, 0x440F, 0xA0, 0xD9, 0xF4, 0xD7, 0xBC, 0xB7, 0x46, 0xA3);
QK_GUID(CLSID_EXRBitmapEncoder, 0xC474E981, 0x1CF5, 0x4401, 0x97, 0x1A, 0xE1, 0x6E, 0x79, 0x79, 0xE3, 0x31);
QK_GUID(GUID_QkStillCodecVendor, 0xF23F312E, 0x38C2, 0x4874, 0x96, 0xF4, 0x8D, 0x8F, 0x81, 0x6B, 0xDD, 0xF7);

// The frames' colour management: a set flag tells a frame decoder or encoder that the caller
// manages colour itself (DPX frames then scale code values plainly instead of applying a transfer
// curve; OpenEXR decoding leaves out its chromaticity conversion). Offered by every frame decoder
// and frame encoder of both codecs, sharing the frame's reference count.
struct IColorManagement : IUnknown {
  STDMETHOD(SetColorManagement)(BOOL managed) PURE;
};
QK_INTERFACE_ID(IColorManagement, 0x563F7E5A, 0xEF64, 0x429D, 0x82, 0x93, 0x98, 0x30, 0x2B, 0xD7, 0x55, 0xEC);

class QK_API CodecFactory {
 public:
  // The system imaging factory's decoder for the file (no preferred vendor, read access, metadata
  // on demand) when it has one; otherwise, or when there is no system factory, the private path.
  static HRESULT CreateDecoderFromFilename(LPCWSTR path, IWICBitmapDecoder** decoder);
  // The library's own decoders only: the file opened read-only as a stream, then DPX and OpenEXR
  // tried in this order by their magic numbers. E_FAIL when neither takes the file; the stream's
  // error when it cannot be opened; E_OUTOFMEMORY.
  static HRESULT CreatePrivateDecoderFromFilename(LPCWSTR path, IWICBitmapDecoder** decoder);
  // Tests the caller's decoder on the stream and initialises it. The decoder gains a reference
  // on success (S_OK); otherwise the call's reference is dropped, the pointer set to null, and
  // S_FALSE (the stream isn't the decoder's) or the failure returned. A null decoder gives
  // E_OUTOFMEMORY.
  static HRESULT CheckDecoder(IWICBitmapDecoder*& decoder, IStream* stream);
  // The system imaging factory's encoder for the container when it has one; otherwise, or when
  // there is no system factory, the private path.
  static HRESULT CreateEncoder(REFGUID container, IWICBitmapEncoder** encoder);
  // The library's own encoders only: the first of DPX and OpenEXR whose container is the one
  // asked for. E_FAIL when none is; E_OUTOFMEMORY when the last one could not be made.
  static HRESULT CreateEncoderFromContainer(REFGUID container, IWICBitmapEncoder** encoder);
};
