// The packed 4:2:2 formats UYVY and YUYV: two pixels share one Cb and one Cr sample, the four
// bytes of a pair side by side (UYVY: Cb, Y0, Cr, Y1; YUYV: Y0, Cb, Y1, Cr).
//
// The direct converters between UYVY and 8-bit BGR(A) work in 12-bit fixed point with the
// coefficients of QkYUV_GetColorMatrix(colorIndex, width, height) (1 BT.601, 2 BT.709, 3 BT.2020,
// other values by frame size). They keep the levels of the codes: luma passes unchanged (Y 16
// gives grey 16), chroma is scaled by the studio range ratio only. The decoders read UYVY rows
// contiguously (2 * width bytes each); strides are signed byte distances between rows. Results:
// E_POINTER for a null pointer; E_INVALIDARG for a width or height below 1, an odd width, or a
// stride smaller in magnitude than a row (BGRA 4, BGR 3, UYVY 2 bytes a pixel); otherwise S_OK.
// Nothing is written when they fail. Encoded codes are clamped to 1..254.
#pragma once
#include "base/qkapi.h"
#include "image/yuv/qkyuvframe.h"

QK_API HRESULT QkUYVY2RGBA(BYTE* dst, const BYTE* src, INT64 dstStride, INT32 width, INT32 height, UINT32 colorIndex);
QK_API HRESULT QkUYVY2RGB(BYTE* dst, const BYTE* src, INT64 dstStride, INT32 width, INT32 height, UINT32 colorIndex);
QK_API HRESULT QkRGBA2UYVY(BYTE* dst, const BYTE* src, INT64 srcStride, INT64 dstStride, INT32 width, INT32 height,
                           UINT32 colorIndex);
QK_API HRESULT QkRGB2UYVY(BYTE* dst, const BYTE* src, INT64 srcStride, INT64 dstStride, INT32 width, INT32 height,
                          UINT32 colorIndex);

// Row bodies of the table conversions (qkyuvframe.h), for the byte order of frame->fourcc (UYVY,
// or YUYV for any other code). Full-size bodies convert whole pairs; a last pixel of an odd width
// takes its own Cb and the Cr of the pair before it (neutral without one), and its encode writes
// its luma and Cb alone. Reduced bodies take, for every output pixel, the left luma of the pair
// at source pixel x * step of source row r * step, with that pair's chroma.
QK_API void QkYUV_Packed422ToBGRA8_Rows(const QkYUVRowFrame* frame);
QK_API void QkYUV_Packed422ToBGRA8_ReducedRows(const QkYUVRowFrame* frame);
QK_API void QkYUV_Packed422ToFloat_Rows(const QkYUVRowFrame* frame);
QK_API void QkYUV_Packed422ToFloat_CurveRows(const QkYUVRowFrame* frame);
QK_API void QkYUV_Packed422ToFloat_ReducedRows(const QkYUVRowFrame* frame);
QK_API void QkYUV_Packed422ToFloat_ReducedCurveRows(const QkYUVRowFrame* frame);
QK_API void QkYUV_BGRA8ToPacked422_Rows(const QkYUVRowFrame* frame);
QK_API void QkYUV_FloatToPacked422_Rows(const QkYUVRowFrame* frame);
QK_API void QkYUV_FloatToPacked422_CurveRows(const QkYUVRowFrame* frame);

namespace qk::packed422 {

// Table entries. Decode: 8-bit full size (UYVY wraps QkUYVY2RGBA), 8-bit reduced, float full
// size and float reduced; encode: from 8-bit (UYVY wraps QkRGBA2UYVY) and from float.
HRESULT UYVYToBGRA8(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*,
                    const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD);
HRESULT YUYVToBGRA8(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*,
                    const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD);
HRESULT UYVYToBGRA8Reduced(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*,
                           const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD);
HRESULT YUYVToBGRA8Reduced(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*,
                           const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD);
HRESULT UYVYToFloat(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*,
                    const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD);
HRESULT YUYVToFloat(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*,
                    const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD);
HRESULT UYVYToFloatReduced(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*,
                           const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD);
HRESULT YUYVToFloatReduced(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*,
                           const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD);
HRESULT BGRA8ToUYVY(const BITMAPINFOHEADER*, BYTE*, const tQKYUVPLANES*, const tQKYUVINFO*, const BITMAPINFOHEADER*,
                    double, const BYTE*, INT32, INT32, DWORD, BYTE);
HRESULT BGRA8ToYUYV(const BITMAPINFOHEADER*, BYTE*, const tQKYUVPLANES*, const tQKYUVINFO*, const BITMAPINFOHEADER*,
                    double, const BYTE*, INT32, INT32, DWORD, BYTE);
HRESULT FloatToUYVY(const BITMAPINFOHEADER*, BYTE*, const tQKYUVPLANES*, const tQKYUVINFO*, const BITMAPINFOHEADER*,
                    double, const BYTE*, INT32, INT32, DWORD, BYTE);
HRESULT FloatToYUYV(const BITMAPINFOHEADER*, BYTE*, const tQKYUVPLANES*, const tQKYUVINFO*, const BITMAPINFOHEADER*,
                    double, const BYTE*, INT32, INT32, DWORD, BYTE);

// The loops of the direct converters: 0 the processor's choice (SSE2 when QkGetCPUSupport reports
// it), 1 the plain loops, 2 the SSE2 loops. For tests and benchmarks; returns the previous setting.
int SetLoops(int loops);

}  // namespace qk::packed422
