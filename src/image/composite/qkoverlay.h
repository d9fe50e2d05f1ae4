// The overlay compositors: ten blend modes, each a record of pixel and span routines for 8-bit
// B, G, R, A pixels and for float pixels, with its localized name and its lasting GUID. The
// destination is the lower layer and receives the result; the source is laid over it.
#pragma once
#include "base/qkapi.h"
#include "image/core/raster/qkabufsample.h"

// The record tQKOVERLAY (image core, shared with the rasterizer's custom blend mode):
// - pfnPixel8: one 4-byte pixel; opacity 0..255 (255: the mode's full effect);
// - pfnSpan8: count pixels in turn, as pfnPixel8 on each pair; a count of 0 or less changes nothing;
// - pfnGetInfo: the name in the library's language, cut to cchName - 1 characters and terminated
//   (a size of 0 or less, or a null buffer, writes no name), and the GUID (when not null); S_OK;
// - pfnPixelFloat, pfnSpanFloat: the same for pixels of four floats, opacity 0..1.

// Indexes of the table, in order.
enum : INT32 {
  QKOVERLAY_CUT,
  QKOVERLAY_SCREEN,
  QKOVERLAY_OVERLAY,
  QKOVERLAY_HARDLIGHT,
  QKOVERLAY_DODGE,
  QKOVERLAY_BURN,
  QKOVERLAY_DARKEN,
  QKOVERLAY_LIGHTEN,
  QKOVERLAY_DIFFERENCE,
  QKOVERLAY_DIFFERENCESQUARED,
  QKOVERLAY_COUNT
};

// 10.
QK_API INT32 QkOverlay_GetCompositorCount();
// The record at an index 0..9, else null.
QK_API const tQKOVERLAY* QkOverlay_GetCompositor(INT32 index);
// The record of a GUID, else null (also for a null pointer).
QK_API const tQKOVERLAY* QkOverlay_GetCompositor(const GUID* guid);
// Writes the GUID of an index 0..9 (nothing for a null pointer) and returns 1; 0 for any other
// index, writing nothing.
QK_API INT32 QkOverlay_GetCompositorGUID(INT32 index, GUID* guid);
// The index of a GUID, else -1 (also for a null pointer).
QK_API INT32 QkOverlay_GetCompositorIndex(const GUID* guid);
