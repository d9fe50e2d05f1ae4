// Rotation of a source rectangle into a destination rectangle about two centres, with scale, pixel
// aspect and (in the perspective form) a tilt about each image axis. Both operations map backwards:
// every destination pixel of the clipped destination rectangle gets a source position in 1/16384
// pixel and is fetched there through the pixel exchange (any pair of types 16..33, palettes
// included) and stored in the destination's type.
//
// Coordinates count from the first pixel of a clipped rectangle, its left pixel on its bottom row:
// x and u grow to the right, y and v upward in the picture (for a bottom-up bitmap, the order of
// the rows in memory). W x H is the clipped destination rectangle, w x h the clipped source one.
// Each rectangle (null: the whole image) is clipped to its own image alone. Null bits pointers mean
// the pixels behind the header, strides of 0 the computed stride.
//
// A destination pixel whose position falls outside the source rectangle is painted with the
// background colour when the record's soft-edge switch is 0, and keeps its value otherwise; with
// the switch on, the edges the flags name fade into what the destination holds over a width of
// ((W + H) * E / (w + h)) / SX source pixels (E the flags' width, SX the horizontal scale): the
// amount t of the nearest named edge (E' - distance from the left or bottom edge, distance
// counted from 0; E' - distance from the right or top edge, counted from w or h) gives the
// destination's share (65535 / E') * t / 65536 through the exchange's cross-fade.
//
// Results: S_OK (also when a clipped rectangle is empty: nothing is written); E_POINTER for a null
// header or parameter record; E_NOTIMPL for a pixel type outside 16..33 on either side (nothing
// written); for a 4- or 8-bit palette destination, the failure of its colour quantizer. Both run on
// the calling thread and allocate nothing but that quantizer.
#pragma once
#include "base/qkapi.h"

struct tQKDIBROTATEPARAMS {
  INT32 dstCenterX;      // whole pixels, or 1/16384 pixel with subPixelCenters
  INT32 dstCenterY;
  INT32 srcCenterX;
  INT32 srcCenterY;
  float angle;           // radians; positive turns the picture counter-clockwise
  float scaleX;          // divided by pixelAspect; at least 0.001
  float scaleY;          // at least 0.001
  float pixelAspect;
  float rotationAspect;  // stretches the cross terms of the rotation
  float background[4];   // red, green, blue, alpha, nominally 0..1
  DWORD softEdges;       // 0: outside pixels get the background; else they are kept and edges may fade
  DWORD subPixelCenters; // non-zero: the centres are in 1/16384 pixel
};
static_assert(sizeof(tQKDIBROTATEPARAMS) == 60 && offsetof(tQKDIBROTATEPARAMS, background) == 36 &&
              offsetof(tQKDIBROTATEPARAMS, softEdges) == 52);

struct tQKDIBPERSPROTATEPARAMS {
  INT32 dstCenterX;      // whole pixels
  INT32 dstCenterY;
  INT32 srcCenterX;
  INT32 srcCenterY;
  INT32 perspCenterX;    // whole source pixels
  INT32 perspCenterY;
  float angle;           // radians
  float tiltHorizontal;  // radians, about the horizontal axis
  float tiltVertical;    // radians, about the vertical axis
  float scaleX;          // multiplied by pixelAspect; at least 0.001
  float scaleY;          // at least 0.001
  float pixelAspect;
  float background[4];   // red, green, blue, alpha
  DWORD softEdges;       // as in tQKDIBROTATEPARAMS
};
static_assert(sizeof(tQKDIBPERSPROTATEPARAMS) == 68 && offsetof(tQKDIBPERSPROTATEPARAMS, background) == 48 &&
              offsetof(tQKDIBPERSPROTATEPARAMS, softEdges) == 64);

// Flags of both operations beyond the pixel exchange's own (which choose working precision and
// whether fetches interpolate; the whole value goes to the exchange).
enum : DWORD {
  QKDIBROTATE_SOFT_TOP = 0x1000,     // the source rectangle's top edge (its last row upward)
  QKDIBROTATE_SOFT_BOTTOM = 0x2000,  // its bottom edge
  QKDIBROTATE_SOFT_LEFT = 0x4000,
  QKDIBROTATE_SOFT_RIGHT = 0x8000,
  QKDIBROTATE_SOFT_WIDTH_MASK = 0xFF0000,  // E, bits 16..23
  QKDIBROTATE_CUBIC = 0x4000000,     // QkDibRotate: 4 x 4 cubic sampling of 32-bit pixel pairs
};

// Source position of destination pixel (x, y): u = U0 + a x + b y, v = V0 + e x + d y, with
// a = trunc(16384 cos / SX), b = trunc(16384 sin / SX / A), e = trunc(-(16384 sin / SY) A),
// d = trunc(16384 cos / SY) (SX = max(0.001, scaleX / pixelAspect), SY = max(0.001, scaleY), A the
// rotation aspect) and U0, V0 putting the destination centre on the source centre. Positions
// inside the source blend their 2 x 2 block (when the flags ask for interpolation) except on the
// last column and row, which are fetched plainly. With QKDIBROTATE_CUBIC and 32 bits per pixel on
// both sides the exchange is not used: every destination pixel gets the 4 x 4 cubic Lagrange
// interpolation (9-bit fractions, integer weights) of its four bytes alike, the pixel at the
// floored position near the source rectangle's edges, zero bytes outside it.
QK_API HRESULT QkDibRotate(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect, INT32 dstStride,
                           BITMAPINFOHEADER* srcHeader, const void* srcBits, const RECT* srcRect, INT32 srcStride,
                           const tQKDIBROTATEPARAMS* params, DWORD flags);

// As QkDibRotate with the steps divided by the tilt cosines (held at 0.001 near zero) and a
// perspective divide about the perspective centre: the denominator starts at 16384 + Ky (Py - y - 1)
// - Kx Px on each row and grows by Kx Px / (W / 2) per pixel (0 when W is 1), Kx and Ky being 50
// sin(tilt) / scale with the sign of the tilt's cosine; a zero denominator counts as 1. The
// integer source pixel comes from the divide (rounded toward minus infinity), the interpolation
// fractions from the affine position.
QK_API HRESULT QkDibPerspRotate(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect, INT32 dstStride,
                                BITMAPINFOHEADER* srcHeader, const void* srcBits, const RECT* srcRect,
                                INT32 srcStride, const tQKDIBPERSPROTATEPARAMS* params, DWORD flags);
