// Neighbourhood operations from a source rectangle into a destination rectangle: a weighted
// convolution with divisor and bias, or the darkest, middle or brightest pixel of the
// neighbourhood. The pixels travel through the pixel exchange as four 16-bit channels, so any
// bitmap type from 16 to 33 can be source or destination.
#pragma once
#include "base/qkapi.h"

// Operations of QkDibAreaProcess.
enum : DWORD {
  QKDIBAREA_CONVOLVE = 0,
  QKDIBAREA_DARKEST = 1,
  QKDIBAREA_MIDDLE = 2,
  QKDIBAREA_BRIGHTEST = 3,
};

// Runs a kernelWidth x kernelHeight kernel over the source and writes one destination pixel per
// window. The kernel is given row by row from the top row of the neighbourhood (as seen in the
// picture). The window around a source pixel reaches kernelWidth / 2 columns to its left and
// kernelHeight / 2 rows below it; positions outside the source rectangle repeat its edge pixels.
//
// Operands are (header, bits, rectangle, stride): bits null means the pixels after the header, a
// null rectangle the whole bitmap, stride 0 the stride rule; the two rectangles are clipped to
// their bitmaps in correspondence. Rectangles of equal size map pixel to pixel; a source exactly
// twice the destination each way samples between source pixel pairs; other sizes sample
// bilinearly with the first and last pixels of both rectangles aligned, the window's cells one
// destination pixel apart.
//
// Convolution: per channel (alpha included) the float sum of weight x 16-bit value, divided by
// the divisor unless it is 1, plus trunc(bias x 65536) (kept within +-65536), truncated and
// clamped to 0..65535. The rank operations consider the pixels whose weight is not 0 and order
// them by blue + green + red: darkest and brightest take the first such pixel in window order
// (rows from the bottom of the window, each left to right); middle takes, among the distinct
// brightness values strictly between black and white, the k-th of n with k = n / 2 + 1, and the
// first pixel of that value. A window with nothing to select gives its centre pixel.
//
// flags go to the exchange with its 16-bit flag added. S_OK, also when a clipped rectangle is
// empty; E_POINTER for a null header or kernel; E_INVALIDARG for a kernel size below 1, a divisor
// of 0 or an operation outside 0..3; E_NOTIMPL for a type outside 16..33; the colour quantizer's
// failure for a palette destination; E_OUTOFMEMORY (the destination is then untouched).
QK_API HRESULT QkDibAreaProcess(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect, INT32 dstStride,
                                BITMAPINFOHEADER* srcHeader, const void* srcBits, const RECT* srcRect,
                                INT32 srcStride, INT32 kernelWidth, INT32 kernelHeight, const float* kernel,
                                float bias, float divisor, DWORD operation, DWORD flags);
