// v210: packed 4:2:2 with 10-bit samples. Every group of six pixels is four 32-bit little-endian
// words of three samples each (bits 0-9, 10-19, 20-29; bits 30 and 31 zero):
//
//   word 0: Cb0 Y0 Cr0    word 1: Y1 Cb1 Y2    word 2: Cr1 Y3 Cb2    word 3: Y4 Cr2 Y5
//
// Pair k of a group (Cbk, Crk) belongs to its pixels 2k and 2k + 1. Rows are top-down at pitch0;
// a row of W pixels occupies its first ceil(W / 6) groups and nothing after them is touched.
#pragma once
#include "base/qkapi.h"
#include "image/yuv/qkyuvframe.h"

// Row bodies of the table conversions (qkyuvframe.h). Full size: whole groups, then the pixels of
// a last partial group (each with its own pair; an odd width decodes its last pixel with the
// chroma of its pair). Half, quarter and eighth size: for output pixel x, frame pixel x * step of
// frame row r * step with its own pair, point-sampled, three outputs per block of step / 2 groups.
QK_API void QkYUV_v210ToBGRA8_Rows(const QkYUVRowFrame* frame);
QK_API void QkYUV_v210ToBGRA8_HalfRows(const QkYUVRowFrame* frame);
QK_API void QkYUV_v210ToBGRA8_QuarterRows(const QkYUVRowFrame* frame);
QK_API void QkYUV_v210ToBGRA8_EighthRows(const QkYUVRowFrame* frame);
QK_API void QkYUV_v210ToFloat_Rows(const QkYUVRowFrame* frame);
QK_API void QkYUV_v210ToFloat_CurveRows(const QkYUVRowFrame* frame);
QK_API void QkYUV_v210ToFloat_HalfRows(const QkYUVRowFrame* frame);
QK_API void QkYUV_v210ToFloat_HalfCurveRows(const QkYUVRowFrame* frame);
QK_API void QkYUV_v210ToFloat_QuarterRows(const QkYUVRowFrame* frame);
QK_API void QkYUV_v210ToFloat_QuarterCurveRows(const QkYUVRowFrame* frame);
QK_API void QkYUV_v210ToFloat_EighthRows(const QkYUVRowFrame* frame);
QK_API void QkYUV_v210ToFloat_EighthCurveRows(const QkYUVRowFrame* frame);
// Encoders: whole groups, then a partial group whose words are first cleared. The chroma of a
// pair is that of the mean of its two pixels; the lone last pixel of an odd width gives its
// pair its own chroma. Codes lie in 4 to 1019.
QK_API void QkYUV_BGRA8Tov210_Rows(const QkYUVRowFrame* frame);
QK_API void QkYUV_FloatTov210_Rows(const QkYUVRowFrame* frame);
QK_API void QkYUV_FloatTov210_CurveRows(const QkYUVRowFrame* frame);

namespace qk::v210 {

// Table entries: decode to 8-bit BGRA and to float at each variant (0 full size, 1 to 3 half,
// quarter, eighth), encode from 8-bit BGRA and from float. They check nothing and return S_OK.
HRESULT ToBGRA8Full(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*,
                    const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD);
HRESULT ToBGRA8Half(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*,
                    const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD);
HRESULT ToBGRA8Quarter(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*,
                       const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD);
HRESULT ToBGRA8Eighth(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*,
                      const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD);
HRESULT ToFloatFull(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*,
                    const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD);
HRESULT ToFloatHalf(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*,
                    const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD);
HRESULT ToFloatQuarter(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*,
                       const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD);
HRESULT ToFloatEighth(const BITMAPINFOHEADER*, double, BYTE*, INT32, const BITMAPINFOHEADER*, const BYTE*,
                      const tQKYUVPLANES*, const tQKYUVINFO*, INT32, DWORD);
HRESULT FromBGRA8(const BITMAPINFOHEADER*, BYTE*, const tQKYUVPLANES*, const tQKYUVINFO*, const BITMAPINFOHEADER*,
                  double, const BYTE*, INT32, INT32, DWORD, BYTE);
HRESULT FromFloat(const BITMAPINFOHEADER*, BYTE*, const tQKYUVPLANES*, const tQKYUVINFO*, const BITMAPINFOHEADER*,
                  double, const BYTE*, INT32, INT32, DWORD, BYTE);

}  // namespace qk::v210
