// Compositing of one bitmap onto another through a blend mode and an opacity: 8-bit B, G, R, A
// pixels (types 28 and 29, 4 bytes) or four floats (type 32, 16 bytes). Equal whole-pixel
// rectangles are blended row by row; any other pair of rectangles (different sizes, or corners
// between pixels, in 1/16384 pixel) resamples the source bilinearly, the first and last
// destination columns and rows on the first and last source ones, and weights the partly covered
// edge pixels by their coverage.
#pragma once
#include "base/qkapi.h"
#include "image/core/raster/qkabufsample.h"  // tQKDIBCOMPOSITEPARAMS, tQKOVERLAY, tQKPIXEL32/128

// Blend modes of tQKDIBCOMPOSITEPARAMS::nMode. Every other id is refused (E_NOTIMPL).
enum QKCOMPOSITEMODE : INT32 {
  QKCOMPOSITE_COMPOSITOR = -1,          // the routines of pCompositor
  QKCOMPOSITE_COPY = 0,                 // copy; below full opacity a cross-fade of all four channels
  QKCOMPOSITE_ADD = 1,                  // all four channels (8-bit: saturating)
  QKCOMPOSITE_SUBTRACT = 2,             // colour channels (8-bit: saturating); alpha kept
  QKCOMPOSITE_MULTIPLY = 3,             // all four channels; the opacity fades towards the destination
  QKCOMPOSITE_OVER = 4,                 // premultiplied source over; the opacity scales the source
  QKCOMPOSITE_OVER_FADE = 5,            // source over at full opacity, a cross-fade below it
  QKCOMPOSITE_ACCUM_INVSRCALPHA = 6,    // coverage accumulation, weight 1 - source alpha
  QKCOMPOSITE_ACCUM_DSTALPHA = 7,       // ... destination alpha
  QKCOMPOSITE_ACCUM_INVDSTALPHA = 8,    // ... 1 - destination alpha
  QKCOMPOSITE_ACCUM_PRODUCT = 9,        // ... source alpha x destination alpha
  QKCOMPOSITE_ACCUM_INVPRODUCT = 10,    // ... 1 - source alpha x destination alpha
  QKCOMPOSITE_ACCUM_MAXALPHA = 11,      // ... the larger alpha
  QKCOMPOSITE_ACCUM_MINALPHA = 12,      // ... the smaller alpha
  QKCOMPOSITE_MODE_COUNT = 13
};

// Header operands (null bits: the pixels after the header; null rectangle: the whole image;
// stride 0: the computed stride), rectangles top-down, in whole pixels or, with flag 0x1000000,
// in 1/16384 pixel. Both pixel types 28/29 or both 32. S_OK (also when nothing is to be drawn),
// E_INVALIDARG (null block, mode -1 without a compositor, other pixel types, rectangles that do not
// fit 32 bits in 1/16384 pixel, unequal clipped sizes), E_POINTER (null header), E_NOTIMPL (mode).
// An 8-bit destination takes the opacity limited to 0..1; a float one takes it as given.
QK_API HRESULT QkDibComposite(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect, INT32 dstStride,
                              const BITMAPINFOHEADER* srcHeader, const void* srcBits, const RECT* srcRect,
                              INT32 srcStride, const tQKDIBCOMPOSITEPARAMS* params, DWORD flags);

// Raw operands (bits, bounds, signed stride used as given, rectangle; whole pixels) of equal
// rectangle sizes; bytesPerPixel 4 or 16 (else E_NOTIMPL). reserved is not read.
QK_API HRESULT QkDibCompositeUnscaled(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                      const void* srcBits, const RECT* srcBounds, INT32 srcStride,
                                      const RECT* srcRect, INT32 bytesPerPixel,
                                      const tQKDIBCOMPOSITEPARAMS* params, DWORD reserved);

// Raw operands whose bits address row 0 (the top row) and whose stride steps down a row; of the
// bounds (required, E_POINTER) only the width and height count; rectangles in 1/16384 pixel (null:
// the whole bitmap). Another pixel size than 4 or 16 draws nothing (S_OK).
QK_API HRESULT QkDibCompositeSP(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                                INT32 bytesPerPixel, const tQKDIBCOMPOSITEPARAMS* params);

// ---- Inside the library: the kernels behind the entry points. ----
struct tQKDIBSUBPIXELPARAMS;

// Row kernels of the equal-rectangle path: count pixels of src blended onto dst in place.
using DibCompositeRowFn = void (*)(void* dst, const void* src, INT32 count, const tQKDIBCOMPOSITEPARAMS* params);
// Sub-pixel kernels: one call draws the record's whole destination rectangle; bytesPerPixel is
// the destination's pixel size.
using DibCompositeSPFn = void (*)(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                                  INT32 bytesPerPixel);
using DibCompositeSP_Mode128Fn = DibCompositeSPFn;
// Per-pixel functions of an 8-bit mode: the full effect, and the effect at a weight in 1/16384.
using DibCompositeFull32Fn = void (*)(tQKPIXEL32* dst, const tQKPIXEL32* src);
using DibCompositeOpacity32Fn = void (*)(tQKPIXEL32* dst, const tQKPIXEL32* src, INT32 weight);

// Indexed by mode 0..12.
extern const DibCompositeRowFn DibCompositeRows32[QKCOMPOSITE_MODE_COUNT];
extern const DibCompositeRowFn DibCompositeRows128[QKCOMPOSITE_MODE_COUNT];
extern const DibCompositeSPFn DibCompositeSP_Modes32[QKCOMPOSITE_MODE_COUNT];
extern const DibCompositeSP_Mode128Fn DibCompositeSP_Modes128[QKCOMPOSITE_MODE_COUNT];
extern const DibCompositeFull32Fn DibCompositeFull32[QKCOMPOSITE_MODE_COUNT];
extern const DibCompositeOpacity32Fn DibCompositeOpacity32[QKCOMPOSITE_MODE_COUNT];

// The sub-pixel drivers. Each writes every destination pixel that the record's clipped rectangle
// touches once; the 8-bit one calls full (weight 16384) or opacity (any other weight) per pixel,
// the two others the per-pixel routines of params->pCompositor.
void DibCompositeSP_Pixel32(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params, INT32 bytesPerPixel,
                            DibCompositeFull32Fn full, DibCompositeOpacity32Fn opacity);
void DibCompositeSP_Compositor32(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                                 INT32 bytesPerPixel);
void DibCompositeSP_Compositor128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                                  INT32 bytesPerPixel);

// The float mode kernels' common walk: full (weight 16384) or part (any other weight, as a factor:
// the opacity itself on the inner pixels, weight / 16384 on the edges).
using DibCompositeFull128Fn = void (*)(tQKPIXEL128* dst, const tQKPIXEL128* src);
using DibCompositePart128Fn = void (*)(tQKPIXEL128* dst, const tQKPIXEL128* src, float factor);
void DibCompositeSP_Float128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                             INT32 bytesPerPixel, DibCompositeFull128Fn full, DibCompositePart128Fn part);

// The thirteen float sub-pixel kernels (the entries of DibCompositeSP_Modes128).
void DibCompositeSP_Copy128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params, INT32 bytesPerPixel);
void DibCompositeSP_Add128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params, INT32 bytesPerPixel);
void DibCompositeSP_Subtract128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                                INT32 bytesPerPixel);
void DibCompositeSP_Multiply128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                                INT32 bytesPerPixel);
void DibCompositeSP_Over128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params, INT32 bytesPerPixel);
void DibCompositeSP_OverFade128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                                INT32 bytesPerPixel);
void DibCompositeSP_AccumInvSrcAlpha128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                                        INT32 bytesPerPixel);
void DibCompositeSP_AccumDstAlpha128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                                     INT32 bytesPerPixel);
void DibCompositeSP_AccumInvDstAlpha128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                                        INT32 bytesPerPixel);
void DibCompositeSP_AccumProduct128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                                    INT32 bytesPerPixel);
void DibCompositeSP_AccumInvProduct128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                                       INT32 bytesPerPixel);
void DibCompositeSP_AccumMaxAlpha128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                                     INT32 bytesPerPixel);
void DibCompositeSP_AccumMinAlpha128(const tQKDIBSUBPIXELPARAMS* sp, const tQKDIBCOMPOSITEPARAMS* params,
                                     INT32 bytesPerPixel);

// The opacity of the 8-bit kernels in 1/16384, limited to 0..16384 (NaN: 0).
INT32 DibCompositeOpacity14(float opacity);
