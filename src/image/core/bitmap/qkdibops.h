// The simple operations on packed bitmaps: mirroring, red/blue exchange, one pixel read or written,
// rectangle fills and the fade towards a colour, and the rounding byte interpolation they share
// with the filters. A bitmap operand is (header, bits, rectangle, stride): bits null means the
// pixels after the header, stride 0 the stride rule, a null rectangle the whole bitmap. Rectangles
// run in the top-down frame (y = 0 is the top row of the picture, bottom-up or top-down in memory
// as biHeight says), right and bottom exclusive, and are clipped to the bitmap.
#pragma once
#include "base/qkapi.h"

// Mirrors the area left-right (horizontal non-zero) and top-bottom (vertical non-zero). Types 23
// to 29 and 31 flip vertically; only the 24-, 32- and 128-bit ones (27, 28, 29) also horizontally.
// S_OK (also for an empty area); E_NOTIMPL for any other type, or for a horizontal flip the type
// cannot do (the bitmap is then left untouched, also when a vertical flip was asked for too);
// E_INVALIDARG for a null header.
QK_API HRESULT QkDibFlip(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride, INT32 horizontal,
                         INT32 vertical);
// Exchanges channels 0 and 2 (blue and red) of every pixel of the area: types 27, 28, 29 (bytes)
// and 32 (floats). S_OK; E_NOTIMPL for other types; E_INVALIDARG for a null header.
QK_API HRESULT QkDibSwapRB(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride);

// Reads the pixel at column x, row y (from the top) of a bitmap of type 16..33 as the pixel
// exchange's 16-bit intermediate pixel: four 16-bit channels blue, green, red, alpha in memory
// order (palette types give their entry's colour). S_OK; E_NOTIMPL for another type or a position
// outside the bitmap; E_INVALIDARG for a null header or pixel.
QK_API HRESULT QkDibGetPixel(const BITMAPINFOHEADER* header, const void* bits, INT32 stride, INT32 x, INT32 y,
                             UINT64* pixel);
// Writes such a pixel there, converted to the bitmap's type (palette types take the nearest entry
// of their palette). S_OK; E_NOTIMPL for another type; E_INVALIDARG for a position outside the
// bitmap, a null header or pixel; the quantizer's error for a palette without colours.
QK_API HRESULT QkDibSetPixel(BITMAPINFOHEADER* header, void* bits, INT32 stride, INT32 x, INT32 y, UINT64* pixel);

// QkDibSet with the colour of four floats blue, green, red, alpha (0..1) and the flags (with
// QKDIBCOPY_SUBPIXEL the rectangle is in 1/16384 pixel). QkDibSet's result; E_INVALIDARG for a
// null colour.
QK_API HRESULT QkDibFillRect(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride, const float* colour,
                             DWORD flags);
// Filling a single channel is not offered: no effect, E_NOTIMPL.
QK_API HRESULT QkDibFillRectChannel(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride,
                                    INT32 channel, float value, DWORD flags);

// Flag of QkDibFadeToColor: the rectangle is in 1/16384 pixel (edges partly covered pixels fade
// by the part covered).
constexpr DWORD QKDIBFADE_SUBPIXEL = 0x1000000;
// Blends the area of a BGRA 8-bit (28, 29) or float RGBA (32) bitmap towards the colour (four
// floats blue, green, red, alpha) by amount (clamped to 0..1; NaN counts as 0); keepAlpha non-zero
// leaves alpha alone. Bytes blend through QkLerp8 with the weight truncated to 1/255; floats blend
// unclamped. S_OK (also for an empty area); E_NOTIMPL for other types; E_INVALIDARG for a null
// header or colour. Positions are worked in 64 bits: any bitmap size is fine.
QK_API HRESULT QkDibFadeToColor(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride,
                                const float* colour, float amount, INT32 keepAlpha, DWORD flags);

// The rounding blend of byte a towards byte b by w / 255: t = (b - a) * w + 128, then
// a + ((t + (t >> 8)) >> 8) with arithmetic shifts, clamped to 0..255. w = 255 gives b, 0 gives a.
QK_API BYTE QkLerp8(BYTE a, BYTE b, BYTE w);

namespace qk {
inline BYTE Lerp8(int a, int b, int w) {
  const int t = (b - a) * w + 128;
  const int v = a + ((t + (t >> 8)) >> 8);
  return BYTE(v < 0 ? 0 : (v > 255 ? 255 : v));
}
}  // namespace qk
