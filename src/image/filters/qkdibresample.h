// Copies of a source rectangle into a destination rectangle of another size: a separable cubic
// filter (either direction), block averages (pixelate) and exact area averages (downsample).
//
// Raw operands (see qkdibprepare.h): bits, bounds (required), stride (signed, used as given) and an
// optional rectangle (null: the bounds), each rectangle clipped to its bounds; w x h is the clipped
// source, W x H the clipped destination. Pixels have four channels treated alike; a pixel size of
// 4 means 8-bit channels, any other pixel size 32-bit float channels, pixels 16 bytes apart.
// Positions and steps are in 1/16384 pixel. The operations run on the calling thread and allocate
// nothing. Result codes: E_POINTER for a null bounds (the source's is checked first); S_OK, also
// when either clipped rectangle is empty (nothing is written then).
#pragma once
#include "base/qkapi.h"

// The cubic convolution (a = -0.5), four taps per axis, rows and columns beyond the source
// rectangle repeating its edges. Destination pixel (c, r) samples at x = 8192 + c * (w * 16384 /
// W), likewise y, with taps at whole-pixel offsets -2..1 from x >> 14 weighted by the fraction
// x & 16383; at 1:1 every pixel is thus sampled half a pixel before its own. 8-bit: 14-bit integer
// weights, the vertical pass rounded and kept unclamped, the result rounded and clamped to 0..255;
// float: unrounded, colour unclamped, alpha clamped to 0..1.
QK_API HRESULT QkDibCopyBiCubic(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                                INT32 bytesPerPixel);

// Every destination pixel is the mean of a block of trunc(w / W) x trunc(h / H) source pixels
// whose top-left pixel is at the destination position times the ratio (truncated), so that at a
// fractional ratio some source pixels do not count. 8-bit means are truncated. E_INVALIDARG when
// W > w or H > h (nothing written).
QK_API HRESULT QkPixelate(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                          const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                          INT32 bytesPerPixel);

// Every destination pixel is the mean of the source area it covers, partial pixels at the area's
// edges counting by their covered share (in 1/16384). 8-bit means are truncated. E_INVALIDARG when
// W > w or H > h (nothing written).
QK_API HRESULT QkDownSample(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                            const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                            INT32 bytesPerPixel);
