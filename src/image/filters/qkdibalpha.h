// Per-pixel alpha operations on raw operands (see qkdibprepare.h): premultiplying and repairing
// premultiplied colour, desaturating, tinting towards a colour, removing a matte colour that an
// image was composed over, preparing alpha by mode, and the two-operand blends over, under, the
// alpha-value blends and the weighted cross-fade.
//
// Pixels have four channels in memory order blue, green, red, alpha; colour arrays hold their
// elements in the same order. A pixel size of 4 means 8-bit channels; every other pixel size means
// 32-bit float channels, pixels 16 bytes apart (QkDibPrepAlphaImage's matte removal alone asks for
// exactly 16). Float values are nominally 0..1 and are left unclamped unless an operation says
// otherwise. Each pixel is computed from itself and the source pixel at the same position only, so
// an operation applied in place (the source region is the destination region) gives the result of
// separate bitmaps. Everything runs on the calling thread; nothing is kept between calls.
//
// 8-bit weights are applied with a shift by 8: an alpha or weight w of 0..254 counts as w of 256,
// and 255 (full) as 256, so that an opaque or full weight reaches the source exactly.
//
// Single-operand operations: E_POINTER for null bounds; an empty clip is S_OK with no change.
// Pairs are prepared as QkDibPrepareCopy, whose failure codes come back before any pixel changes.
#pragma once
#include "base/qkapi.h"

// Colour times alpha. 8-bit: c * A / 255, truncated; float: c * A. Alpha unchanged.
QK_API HRESULT QkDibPremultiply(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, INT32 pixelSize);

// Every colour channel above the pixel's alpha is set to the alpha. Alpha unchanged.
QK_API HRESULT QkDibPatchPreMultiplied(void* bits, const RECT* bounds, INT32 stride, const RECT* rect,
                                       INT32 pixelSize);

// Grey from colour. Method 0: the mean of blue, green and red (8-bit: truncated; float: divided by
// 3 in single precision). Any other method: the HSL lightness (the colour through QKRGBA_To_QKHSL
// or its float form with the saturation set to 0 and back). 8-bit colour is then limited to the
// pixel's alpha; float colour is not. Alpha unchanged.
QK_API HRESULT QkDibDesaturate(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, INT32 pixelSize,
                               DWORD method);

// Moves the colour towards colour[0..2] by the opacity colour[3] (all clamped to 0..1). 8-bit:
// D + (c - D) * a with c and a as bytes (value * 255, truncated), a of 256 as above; float:
// D + (c - D) * a.
// Alpha unchanged. E_POINTER for a null colour.
QK_API HRESULT QkDibBlendWithColor(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, INT32 pixelSize,
                                   const double* colour);

// Removes the matte colour c (three floats, 0..1) from pixels composed over it (C = P + (1 - A) c),
// leaving the premultiplied P = C - c + A c. The matte is used when the pointer is given and the
// sum of its elements is above 0; otherwise each colour channel is only limited to alpha.
// 8-bit (pixel size 4): c as bytes (value * 255, truncated) and C := clamp((A * c >> 8) - c + C,
// 0, A), A of 256 as above. Float (pixel size 16): when the gamma pair (first, second; 0 stands for 1 / 0.45, each
// clamped to 0.5..4) makes no curve, C := C - c + A c; otherwise the work is done in the curve F of
// second / first and the result taken back through its inverse G: C := G(F(C) - c + c F(A)), with
// transparent pixels (A <= 0) black and opaque ones (A >= 1) unchanged. Other pixel sizes with a
// matte change nothing. flag is not read. Alpha unchanged.
QK_API HRESULT QkDibPrepAlphaImage(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, DWORD flag,
                                   const float* matte, INT32 pixelSize, double firstGamma, double secondGamma);

// Alpha preparation by mode over the bounds (0, 0, width, height): -1 and 0 make alpha opaque
// (QkDibChannelSet of alpha to 1.0), 1 premultiplies, 2 and 3 remove the matte
// (QkDibPrepAlphaImage with flag 0 and 1). S_OK; E_NOTIMPL for any other mode (nothing changes).
QK_API HRESULT QkDibPrepAlpha(void* bits, DWORD width, DWORD height, INT32 stride, const RECT* rect, INT32 mode,
                              const float* matte, INT32 pixelSize, double firstGamma, double secondGamma);

// The source drawn over the destination by source alpha. Without a matte (null): every channel,
// alpha included, D := D + (S - D) * Sa (8-bit: Sa of 256 as above, the quotient truncated toward
// zero). With a matte colour c (three doubles; the source was composed over it): every colour
// channel D := clamp(D + S - c + (c - D) * Sa) to 0..255 or 0..1, c as bytes (value * 255 clamped
// and truncated) or as floats unclamped; alpha unchanged.
QK_API HRESULT QkDibOver(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                         const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                         INT32 pixelSize, const double* matte);

// The source drawn under the destination: every channel, alpha included, D := S + (D - S) * Da,
// with the destination's alpha as it was before the pixel changed (8-bit: Da of 256 as above).
QK_API HRESULT QkDibUnder(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                          const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                          INT32 pixelSize);

// Every channel moved towards the source by a fixed amount m: D := D + (S - D) * m. 8-bit: the
// weight is the low byte of m * 255 (single precision) rounded, halves up, counted of 256 as above.
QK_API HRESULT QkDibAbsoluteAlphaValueBlend(void* dstBits, const RECT* dstBounds, INT32 dstStride,
                                            const RECT* dstRect, const void* srcBits, const RECT* srcBounds,
                                            INT32 srcStride, const RECT* srcRect, INT32 pixelSize, double amount);

// Every channel moved towards the source by the amount times the source's alpha: D := D + (S - D)
// * m * Sa. 8-bit: m as the low byte of trunc(m * 255), k = (Sa * m) >> 8 with both of 256 as above.
QK_API HRESULT QkDibRelativeAlphaValueBlend(void* dstBits, const RECT* dstBounds, INT32 dstStride,
                                            const RECT* dstRect, const void* srcBits, const RECT* srcBounds,
                                            INT32 srcStride, const RECT* srcRect, INT32 pixelSize, double amount);

// Every channel becomes dstWeight * D + srcWeight * S. 8-bit: weights in 1/16384 (truncated, each
// kept within -4..4), the sum rounded (+8192, shift by 14) and limited to 0..255; float: limited
// above to 1 only.
QK_API HRESULT QkDibWeightedCrossFade(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                      double dstWeight, const void* srcBits, const RECT* srcBounds,
                                      INT32 srcStride, const RECT* srcRect, double srcWeight, INT32 pixelSize);
