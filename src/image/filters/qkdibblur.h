// Small-neighbourhood filters over raw operand pairs (see qkdibprepare.h): the fixed 3 x 3 blur, a
// 3 x 3 convolution with the caller's weights, a strong blur of one channel by shrinking and
// enlarging it, and the accumulation of a shifted, weighted copy of a source.
//
// Pixels are four channels in memory order blue, green, red, alpha: pixel size 4 means 8-bit
// channels, 16 means 32-bit float channels; other pixel sizes are E_NOTIMPL. Operands are prepared
// as QkDibPrepareCopy, whose failure codes are returned before any pixel changes; an empty region
// is S_OK. Everything runs on the calling thread and nothing is kept between calls.
#pragma once
#include "base/qkapi.h"
#include "image/filters/qkdibchannel.h"

// Every pixel of the destination region becomes the blend of its source pixel and the eight
// around it with weights 1 2 1 / 2 4 2 / 1 2 1 over 16, all four channels. Neighbours outside the
// region are replaced by the nearest pixel of the region (pixels beyond it are never read). 8-bit:
// the sum shifted right by 4; float: the sum times 0.0625. The source is read as it was before the
// call, so the destination may be the source itself. E_POINTER for null bits with pixels to
// filter; E_OUTOFMEMORY when the row copies cannot be allocated (nothing written).
QK_API HRESULT QkDibBlur(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                         const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                         DWORD pixelSize);

// The same neighbourhood with nine caller weights in row order (above-left, above, above-right,
// left, centre, right, below-left, below, below-right) and a divisor. 8-bit: the weighted sum of
// each channel divided by the divisor (truncated toward zero) and limited to 0..255. Float: each
// weight is divided by the divisor in single precision; colour channels take the weighted sum
// unclamped, alpha the sum limited to 0..1. E_POINTER for a null kernel; E_INVALIDARG for a divisor
// of 0, both before the operands are prepared.
QK_API HRESULT QkDib3x3Convolution(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                   const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                                   DWORD pixelSize, const INT32* kernel, INT32 divisor);

// Blurs one source channel into one destination channel by box-averaging the source region down to
// max(trunc(size x (1 - amount)), 2) pixels on each side and enlarging that bilinearly to the
// destination region. The destination region's other channels become black and opaque (colour 0,
// alpha full). With no reduction (amount 0) the source channel is copied as it is. The source is
// read before the destination is written, so the destination may be the source. E_INVALIDARG,
// with the destination untouched, for an amount that is not a number or a reduced size larger than
// the source region (negative amounts, regions narrower than 2 pixels); E_OUTOFMEMORY, also with
// the destination untouched, when the reduced channel cannot be allocated.
QK_API HRESULT QkDibChannelBlur(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                QKDIBCHANNEL dstChannel, const void* srcBits, const RECT* srcBounds, INT32 srcStride,
                                const RECT* srcRect, QKDIBCHANNEL srcChannel, INT32 pixelSize, double amount);

// Adds to every destination pixel the source sampled bilinearly at an offset of (dx, dy) pixels
// (the sample at destination pixel (x, y) is taken at (x + dx, y + dy) of the source region, and
// is transparent black outside it), weighted by the opacity (limited to 0..1, in 1/16384). 8-bit:
// each channel D + s x q / 16384 limited to 0..255; float: colour channels D + s x q / 16384
// unclamped, alpha limited to 0..1. Only mode 3 exists: E_POINTER for null destination bits or
// bounds, then E_NOTIMPL for modes other than 2 and 3, then E_POINTER for null source bits or
// bounds, then the preparation's codes, then E_NOTIMPL for mode 2.
QK_API HRESULT QkDibAccumulate(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                               const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                               INT32 mode, double opacity, double dx, double dy, DWORD pixelSize);
