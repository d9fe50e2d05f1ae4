// Conversions between YUV frames and the library's RGB bitmaps: the two table entry points, their
// dispatch, and the direct planar 4:2:2 decoder.
//
// The RGB operand is a bottom-up bitmap of pixel type 28 or 29 (bytes B, G, R, A) or 32 (floats
// B, G, R, A): the top row of the YUV frame is the last row of the bitmap in memory. The YUV
// operand is its header (biCompression the FourCC, biWidth and biHeight the frame size), its
// format record, the first byte of the frame and its plane record (QkYUVImageBytesAndOffsets).
#pragma once
#include <cstddef>

#include "base/qkapi.h"
#include "image/core/bitmap/qkyuvlayout.h"

// Format record of a YUV frame, filled by the host; the conversions read colorSpace, fieldOrder
// and gamma.
struct tQKYUVINFO {
  DWORD host0;
  DWORD colorSpace;  // 515 BT.601, 516 BT.709, 517 BT.2020; any other value: chosen by frame size
  DWORD host1;
  DWORD fieldOrder;  // 1 and 2 mark interlaced frames
  BYTE host2[16];
  double gamma;  // gamma of the frame; 0 stands for 1 / 0.45
};
static_assert(sizeof(tQKYUVINFO) == 40 && offsetof(tQKYUVINFO, colorSpace) == 4 &&
              offsetof(tQKYUVINFO, fieldOrder) == 12 && offsetof(tQKYUVINFO, gamma) == 32);

// A decode-table entry: the RGB bitmap (destination) first, then the YUV frame. rgbBits and
// rgbStride arrive resolved (never null, never 0).
typedef HRESULT (*QkYUVToRGBFn)(const BITMAPINFOHEADER* rgbHeader, double gamma, BYTE* rgbBits, INT32 rgbStride,
                                const BITMAPINFOHEADER* yuvHeader, const BYTE* yuvBits, const tQKYUVPLANES* yuvPlanes,
                                const tQKYUVINFO* yuvInfo, INT32 variant, DWORD reserved);
// An encode-table entry: the YUV frame (destination) first, then the RGB bitmap.
typedef HRESULT (*QkRGBToYUVFn)(const BITMAPINFOHEADER* yuvHeader, BYTE* yuvBits, const tQKYUVPLANES* yuvPlanes,
                                const tQKYUVINFO* yuvInfo, const BITMAPINFOHEADER* rgbHeader, double gamma,
                                const BYTE* rgbBits, INT32 rgbStride, INT32 variant, DWORD reserved, BYTE studioLevels);

// Decodes a YUV frame into an RGB bitmap. rgbBits null: the pixels follow the header (as
// QkDibPackedBits finds them); rgbStride 0: the stride of the header's width. variant 0 is the full
// size, 1 to 3 the reduced sizes of the format. Results: the entry's (S_OK), E_FAIL for a FourCC
// without conversions or a format whose conversions are not there; E_POINTER for a null header,
// format record, frame or plane record; E_INVALIDARG for a variant outside 0 to 3 or an RGB bitmap
// of another pixel type than 28, 29 or 32 (nothing written in these cases).
QK_API HRESULT QkYUV_YUVToRGB(const BITMAPINFOHEADER* rgbHeader, double gamma, BYTE* rgbBits, INT32 rgbStride,
                              const BITMAPINFOHEADER* yuvHeader, const tQKYUVINFO* yuvInfo, const BYTE* yuvBits,
                              const tQKYUVPLANES* yuvPlanes, INT32 variant, DWORD reserved);
// Encodes an RGB bitmap into a YUV frame; only variant 0 has entries (others: E_FAIL). For a float
// source studioLevels non-zero keeps studio levels when gamma is 0. Results as QkYUV_YUVToRGB.
QK_API HRESULT QkYUV_RGBToYUV(const BITMAPINFOHEADER* yuvHeader, const tQKYUVINFO* yuvInfo, BYTE* yuvBits,
                              const tQKYUVPLANES* yuvPlanes, const BITMAPINFOHEADER* rgbHeader, double gamma,
                              const BYTE* rgbBits, INT32 rgbStride, INT32 variant, DWORD reserved, BYTE studioLevels);

// Planar 4:2:2 8-bit YUV (U and V of half width, full height) into 8-bit BGRA, 14-bit fixed point,
// luma levels kept (studio YUV gives studio RGB). Strides and pitches are signed byte distances from
// one row to the next. E_INVALIDARG for an odd width (tested first); S_OK with nothing written for a
// height below 1.
QK_API HRESULT QkYUV422PlanarToRGBA(INT32 width, INT32 height, BYTE* dst, INT_PTR dstStride, const BYTE* yPlane,
                                    INT_PTR yPitch, const BYTE* uPlane, INT_PTR uPitch, const BYTE* vPlane,
                                    INT_PTR vPitch, DWORD colorSpace);

namespace qk::yuvconv {
// The RGB operand as the entry points resolve it: the first pixel (rgbBits, or past the header
// and its colour table) and the stride (rgbStride, or the header's 32-bit aligned row).
BYTE* ResolvedBits(const BITMAPINFOHEADER* header, BYTE* bits);
INT32 ResolvedStride(const BITMAPINFOHEADER* header, INT32 stride);
}  // namespace qk::yuvconv
