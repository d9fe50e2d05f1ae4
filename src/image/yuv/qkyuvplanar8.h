// The 8-bit planar formats of the conversion tables: I420 and YV12 (4:2:0, separate Cb and Cr
// planes), NV12 (4:2:0, one plane of Cb/Cr pairs) and YV16 (4:2:2, separate planes). Every body
// reads Cb through offset1 and Cr through offset2 of the plane record (NV12: Cr is the byte after
// Cb), so the order of the planes in memory plays no part.
//
// Decodes replicate a chroma sample over the pixels it belongs to; the reduced sizes point-sample
// one luma and one chroma sample per output pixel. Interlaced I420 frames (fieldOrder 1 or 2) pair
// luma rows 4k and 4k + 2 with chroma row 2k and rows 4k + 1 and 4k + 3 with chroma row 2k + 1; the
// other formats are always converted as progressive frames.
//
// I420's 8-bit decodes at full, half and quarter size are the direct decoders (qkyuv420.h), writing
// upwards from the bitmap's last row; a bitmap with fewer rows than the output is refused
// (E_INVALIDARG). I420's full-size float decode and its encoders need an even width and height
// (E_INVALIDARG otherwise); YV12, NV12 and YV16 take any size. Where a width or height is odd, the
// last column or row takes the chroma sample beside it when the plane record leaves no room for one
// of its own (the layout of QkYUVImageBytesAndOffsets, whose chroma rows hold width / 2 samples),
// and the encoders then write no chroma for it; a frame without any chroma sample decodes with
// neutral chroma. Every other entry returns S_OK.
#pragma once
#include "image/yuv/qkyuvconvert.h"

namespace qk::planar8 {

#define QK_PLANAR8_DECODE(name)                                                                       \
  HRESULT name(const BITMAPINFOHEADER* rgbHeader, double gamma, BYTE* rgbBits, INT32 rgbStride,       \
               const BITMAPINFOHEADER* yuvHeader, const BYTE* yuvBits, const tQKYUVPLANES* yuvPlanes, \
               const tQKYUVINFO* yuvInfo, INT32 variant, DWORD reserved)
#define QK_PLANAR8_ENCODE(name)                                                                                 \
  HRESULT name(const BITMAPINFOHEADER* yuvHeader, BYTE* yuvBits, const tQKYUVPLANES* yuvPlanes,                 \
               const tQKYUVINFO* yuvInfo, const BITMAPINFOHEADER* rgbHeader, double gamma, const BYTE* rgbBits, \
               INT32 rgbStride, INT32 variant, DWORD reserved, BYTE studioLevels)

// Decode-table entries. I420: 8-bit variants 0 to 2 (direct decoders), 8-bit variant 3, float
// variant 0 and float variants 1 to 3. The other formats: 8-bit full size, 8-bit reduced, float
// full size, float reduced.
QK_PLANAR8_DECODE(I420ToBGRA8Direct);
QK_PLANAR8_DECODE(I420ToBGRA8Reduced);
QK_PLANAR8_DECODE(I420ToFloat);
QK_PLANAR8_DECODE(I420ToFloatReduced);
QK_PLANAR8_DECODE(YV12ToBGRA8);
QK_PLANAR8_DECODE(YV12ToBGRA8Reduced);
QK_PLANAR8_DECODE(YV12ToFloat);
QK_PLANAR8_DECODE(YV12ToFloatReduced);
QK_PLANAR8_DECODE(NV12ToBGRA8);
QK_PLANAR8_DECODE(NV12ToBGRA8Reduced);
QK_PLANAR8_DECODE(NV12ToFloat);
QK_PLANAR8_DECODE(NV12ToFloatReduced);
QK_PLANAR8_DECODE(YV16ToBGRA8);
QK_PLANAR8_DECODE(YV16ToBGRA8Reduced);
QK_PLANAR8_DECODE(YV16ToFloat);
QK_PLANAR8_DECODE(YV16ToFloatReduced);

// Encode-table entries, from 8-bit BGRA and from float.
QK_PLANAR8_ENCODE(BGRA8ToI420);
QK_PLANAR8_ENCODE(FloatToI420);
QK_PLANAR8_ENCODE(BGRA8ToYV12);
QK_PLANAR8_ENCODE(FloatToYV12);
QK_PLANAR8_ENCODE(BGRA8ToNV12);
QK_PLANAR8_ENCODE(FloatToNV12);
QK_PLANAR8_ENCODE(BGRA8ToYV16);
QK_PLANAR8_ENCODE(FloatToYV16);

#undef QK_PLANAR8_DECODE
#undef QK_PLANAR8_ENCODE

}  // namespace qk::planar8
