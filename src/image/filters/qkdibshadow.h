// Two drawing operations for the host: the soft shadow of a source image laid into a destination
// bitmap, and an anti-aliased line of fractional thickness in 4-byte pixels. Both run on the
// calling thread and keep nothing between calls.
#pragma once
#include "base/qkapi.h"

// The shadow's placement, colour and softness, as the host passes it.
struct tQKDROPSHADOWPARAMS {
  double offsetX;      // destination pixels, positive to the right
  double offsetY;      // destination pixels, positive downward
  float blue, green, red;  // shadow colour, 0..1
  float reserved0;         // not read
  BYTE reserved1[8];       // not read
  double softness;     // Gaussian radius applied to the shadow's alpha; 0 or less: none
};
static_assert(sizeof(tQKDROPSHADOWPARAMS) == 48 && offsetof(tQKDROPSHADOWPARAMS, blue) == 16 &&
              offsetof(tQKDROPSHADOWPARAMS, reserved1) == 32 && offsetof(tQKDROPSHADOWPARAMS, softness) == 40);

// Draws the shadow of the whole source into the destination. dstRect (null: the whole destination)
// is in 1/16384 pixel and says where the source would lie; the shadow lies there moved by the
// offsets. The source goes through a temporary bitmap of the destination's size (BGRA 8-bit, or
// float when bytesPerPixel is 16): cleared, the source placed into the moved rectangle with
// sub-pixel precision, its alpha blurred by the softness. Then every destination pixel under the
// shadow's whole-pixel rectangle moves toward the shadow colour by the temporary's alpha t:
//   8-bit: alpha = min(alpha + t, 255); each colour d = min(clamp(d + q, 0, 255), alpha) with
//          q = (c - d) * t / 255 rounded as (u + (u >> 8)) >> 8, u = (c - d) * t + 128, c the
//          colour channel * 255 truncated;
//   float: alpha = clamp(alpha + t, 0, 1); each colour d = min(d + (c - d) * t, alpha).
// scratch, when given, is the caller's memory for the temporary: W x H pixels of bytesPerPixel
// bytes (4 unless 16) with rows of W x bytesPerPixel bytes; null: the operation allocates it.
// The destination rows follow the stride rule; dstStride, srcStride and srcRect are not read (the
// whole source is placed). Results: E_POINTER for a null header, bits pointer or params;
// E_NOTIMPL for a destination that is neither BGRA 8-bit (28, 29) nor float RGBA (32);
// E_INVALIDARG when its type does not suit bytesPerPixel (float needs 16, BGRA anything else);
// S_OK when the shadow misses the destination; otherwise the failures of the allocation, the
// placement (QkDibCopy) and the blur as they come, else S_OK.
QK_API HRESULT QkDropShadow_Pixel(BITMAPINFOHEADER* dstHeader, void* dstBits, INT32 dstStride, const RECT* dstRect,
                                  BITMAPINFOHEADER* srcHeader, const void* srcBits, INT32 srcStride,
                                  const RECT* srcRect, void* scratch, DWORD bytesPerPixel,
                                  const tQKDROPSHADOWPARAMS* params);
// QkDropShadow_Pixel without scratch, with bytesPerPixel the destination's biBitCount / 8 (E_POINTER
// for a null destination header). The four reserved arguments are not read.
QK_API HRESULT QkDropShadow(BITMAPINFOHEADER* dstHeader, void* dstBits, INT32 dstStride, const RECT* dstRect,
                            BITMAPINFOHEADER* srcHeader, const void* srcBits, INT32 srcStride, const RECT* srcRect,
                            void* reserved1, DWORD reserved2, DWORD reserved3, DWORD reserved4,
                            const tQKDROPSHADOWPARAMS* params);

// Draws the line from (x0, y0) to (x1, y1) into an image of size[0] x size[1] pixels of 4 bytes;
// pixel (x, y) lies at bits + y * (stride / 4) * 4 + x * 4. The walk is Bresenham's along the
// major axis; across it, pixels up to the half thickness plus one from the ideal line are blended
// toward the colour (four bytes, each through QkLerp8) with weight trunc((1 - clamp(d - h, 0, 1))
// * 255), d the perpendicular distance and h half the thickness. Pixels outside the image are
// skipped. E_INVALIDARG for a null bits pointer, size or colour; S_OK otherwise, also for a line
// whose end points coincide (nothing is drawn).
QK_API HRESULT QkAntiAliasedLine_Float(BYTE* bits, const INT32* size, INT32 stride, INT32 x0, INT32 y0, INT32 x1,
                                       INT32 y1, float thickness, const BYTE* colour);
