// Gaussian blurs over raw operand pairs (see qkdibprepare.h), realised as a fourth-order recursive
// filter (a causal and an anticausal pass per line) applied separably: rows from the source into a
// float intermediate, then columns from the intermediate into the destination. The cost per pixel
// does not depend on the width of the blur.
//
// Each direction has its own radius r: the Gaussian's standard deviation is (|r| + 1.5) / 3.329...
// (it falls to 1/255 at |r| + 1.5 pixels), raised to at least 0.6. Lines start and end in the steady
// state of their first and last samples (the edges are extended). 8-bit results are rounded to the
// nearest (ties to even) and limited to 0..255; float results are neither scaled nor clamped.
//
// Pixel size 4 means four 8-bit channels (blue, green, red, alpha), 16 four float channels; other
// pixel sizes are E_NOTIMPL. Operands are prepared as QkDibPrepareCopy, whose failure codes are
// returned before anything is allocated; an empty region is S_OK. The source is read only before
// the destination is written, so the destination may be the source itself. E_POINTER for null bits
// with pixels to filter; E_OUTOFMEMORY, with the destination untouched, when the scratch memory
// cannot be had. Everything runs on the calling thread. The 8-bit whole-pixel path keeps its scratch
// blocks for later calls (a few, at most 384 MiB; pages the system may reclaim, released on unload).
#pragma once
#include "base/qkapi.h"
#include "image/filters/qkdibchannel.h"

// All four channels, alpha included, each on its own. 8-bit pixels use SSE2 when QkGetCPUSupport
// allows SSE and SSE2; the result is the same byte for byte.
QK_API HRESULT QkDibGaussianBlur(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                 const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                                 double radiusX, double radiusY, DWORD pixelSize);

// QkDibGaussianBlur into a float destination: with pixel size 4 the source is 8-bit and the
// destination has float pixels of 16 bytes (the region's first pixel addressed as such) holding the
// results on the 0..255 scale; other pixel sizes as QkDibGaussianBlur.
QK_API HRESULT QkDibGaussianBlur_Float(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                       const void* srcBits, const RECT* srcBounds, INT32 srcStride,
                                       const RECT* srcRect, double radiusX, double radiusY, DWORD pixelSize);

// One channel of the source into the same channel of the destination; the destination's other
// channels are not touched.
QK_API HRESULT QkDibGaussianChannelBlur(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                        const void* srcBits, const RECT* srcBounds, INT32 srcStride,
                                        const RECT* srcRect, double radiusX, double radiusY, QKDIBCHANNEL channel,
                                        DWORD pixelSize);

// One source channel into another destination channel; the destination's other channels are not
// touched. The horizontal standard deviation is taken in single precision.
QK_API HRESULT QkDibGaussianChannelToChannelBlur(void* dstBits, const RECT* dstBounds, INT32 dstStride,
                                                 const RECT* dstRect, QKDIBCHANNEL dstChannel, const void* srcBits,
                                                 const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                                                 QKDIBCHANNEL srcChannel, double radiusX, double radiusY,
                                                 DWORD pixelSize);
