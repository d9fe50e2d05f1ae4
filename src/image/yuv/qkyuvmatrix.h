// Colour matrices, levels and gamma of the YUV conversions: which matrix applies to a frame, which
// levels map YUV codes to RGB values and back, and how the gamma of an RGB bitmap differs from
// that of a YUV frame. Pure functions over constant records; none of them fails or checks its
// pointers.
//
// Colour spaces come in two numberings: the index of QkYUV_GetColorMatrix (1 BT.601, 2 BT.709,
// 3 BT.2020) and the code of tQKYUVINFO.colorSpace (515, 516, 517). Any other value is decided by
// the frame size: BT.601 when 704 <= width <= 720 and height < 720, otherwise BT.709.
#pragma once
#include <cstddef>

#include "base/qkapi.h"

// Colour-space codes of tQKYUVINFO.colorSpace.
constexpr DWORD QKYUV_COLORSPACE_BT601 = 515;
constexpr DWORD QKYUV_COLORSPACE_BT709 = 516;
constexpr DWORD QKYUV_COLORSPACE_BT2020 = 517;

// Double-precision matrix of the UYVY converters. The encode rows are scaled by 224/219 and the
// decode terms by 219/224, so that 8-bit conversions map studio YUV to studio RGB.
struct tQKYUVCOLORMATRIX {
  double Kr, Kg, Kb;           // luma weights
  double cbR, cbG, cbB;        // Cb from R, G, B (x 224 / 219)
  double crR, crG, crB;        // Cr from R, G, B (x 224 / 219)
  double crToR, crToG, cbToG, cbToB;  // R, G, B from Cr and Cb (x 219 / 224)
};
static_assert(sizeof(tQKYUVCOLORMATRIX) == 13 * 8);

// Single-precision matrix of the other conversions, led by a 14-bit fixed-point decode block for
// 8-bit output in channel order B, G, R, A: channel = Y + ((cU * U + cV * V + off) >> 14), clamped
// to 0..255. The offsets hold the removal of the chroma bias 128 and the rounding half.
struct tQKYUVCOLORMATRIXEX {
  SHORT cUB, cVB, cUG, cVG, cUR, cVR, cUA, cVA;
  INT32 offB, offG, offR, offA;
  float Kr, Kg, Kb;            // luma weights
  float cbR, cbG, cbB;         // Cb from R, G, B (unscaled)
  float crR, crG, crB;         // Cr from R, G, B (unscaled)
  float reserved[3];           // zero
  float crToR, cbToG, crToG, cbToB;  // unscaled decode terms (note the order)
};
static_assert(sizeof(tQKYUVCOLORMATRIXEX) == 96);
static_assert(offsetof(tQKYUVCOLORMATRIXEX, offB) == 16 && offsetof(tQKYUVCOLORMATRIXEX, Kr) == 32);
static_assert(offsetof(tQKYUVCOLORMATRIXEX, crToR) == 80);

// The record of index 1, 2 or 3, or the frame-size rule's for any other index.
QK_API const tQKYUVCOLORMATRIX* QkYUV_GetColorMatrix(DWORD index, INT32 width, INT32 height);
// The record of code 515, 516 or 517, or the frame-size rule's for any other code.
QK_API const tQKYUVCOLORMATRIXEX* QkYUV_GetColorMatrixEx(DWORD code, INT32 width, INT32 height);
// 1, 2 or 3 for the codes 515, 516, 517; 0 for any other code.
QK_API DWORD QkYUV_ColorSpaceExToIndex(DWORD code);

// Levels of a decode from a YUV format (pixel type 64 to 76) to an RGB type (32: float; anything
// else: 8-bit). Float output is scaled to 0..1 by full levels when gamma is 0 and by studio levels
// otherwise; 8-bit output keeps the levels of the codes. The 10-bit formats (68 to 72 and 76) get
// a black level and chroma bias four times higher and scale factors a quarter (255/1023 when gamma
// is 0) of the 8-bit ones.
QK_API void QkYUV_GetDecodeLevels(int yuvType, int rgbType, double gamma, const tQKYUVCOLORMATRIXEX* matrix,
                                  INT32* blackLevel, float* lumaScale, INT32* chromaBias, float* crToR,
                                  float* cbToG, float* crToG, float* cbToB);

// Levels of an encode from an RGB type to a YUV format: offsets, ranges and the nine weights of
// Y, Cb and Cr. A float source uses full levels when gamma is 0 and studioLevels is 0, studio
// levels otherwise. The chroma range is halved for formats whose chroma averages two samples and
// quartered for the 4:2:0 formats; the 10-bit formats scale the offsets and weights by 4 (1023/255
// when gamma is 0).
QK_API void QkYUV_GetEncodeLevels(int rgbType, double gamma, int yuvType, const tQKYUVCOLORMATRIXEX* matrix,
                                  float* lumaOffset, float* lumaRange, float* chromaOffset, float* chromaRange,
                                  float* yR, float* yG, float* yB, float* cbR, float* cbG, float* cbB, float* crR,
                                  float* crG, float* crB, BYTE studioLevels);

// ratio = gammaA / gammaB, each gamma of 0 taken as 1/0.45 and clamped to 0.5..4. Returns 1 when
// the ratio is outside 0.999..1.001 (a conversion is needed), else 0 (also for a NaN).
QK_API INT32 QkYUV_GetGammaRatio(double gammaA, double gammaB, double* ratio);

// Parameters of the power curve with a linear toe that converts between the two gammas (the YUV
// frame's first): params[0] ratio, [1] threshold, [2] offset, [3] scale, [4] slope, [5..7] zero.
// direction: 0 when no conversion is needed, -1 when the ratio is below 1, +1 when above.
QK_API void QkYUV_GetGammaConversion(double gammaA, double gammaB, INT32* direction, float params[8]);
