// The outer functions of the table conversions: matrix, levels, output size, transfer curve, and
// the thread team that runs the format's row body.
#include "image/yuv/qkyuvframe.h"

#include "image/core/bitmap/qkpixeltype.h"
#include "image/yuv/qkyuvmatrix.h"

const float QkYUV_OrderedDither4x4[16] = {
    0.0f,    0.5f,    0.125f,  0.625f,   //
    0.75f,   0.25f,   0.875f,  0.375f,   //
    0.1875f, 0.6875f, 0.0625f, 0.5625f,  //
    0.9375f, 0.4375f, 0.8125f, 0.3125f,
};

namespace qk::yuvframe {

namespace {

// Runs the format's rows (on the image team); returns once they are done.
void RunTeam(RowBody body, const QkYUVRowFrame& frame) { body(&frame); }

// Runs plain, or curved with a curve for the gamma ratio when it lies outside 0.999 to 1.001. The
// curve's table exists for the team's run only. A table that cannot be had leaves the curve to its
// exact evaluation.
void RunWithCurve(QkYUVRowFrame& frame, double firstGamma, double secondGamma, int tableSize, RowBody plain,
                  RowBody curved) {
  double ratio = 1.0;
  if (!QkYUV_GetGammaRatio(firstGamma, secondGamma, &ratio)) {
    RunTeam(plain, frame);
    return;
  }
  QkGammaCurve curve;
  QkGammaCurve_Construct(&curve, float(ratio));
  QkGammaCurve_BuildFloatTable(&curve, tableSize);
  frame.curve = &curve;
  RunTeam(curved, frame);
  frame.curve = nullptr;
  QkGammaCurve_FreeTables(&curve);
}

}  // namespace

HRESULT Decode(const BITMAPINFOHEADER* yuvHeader, const tQKYUVINFO* yuvInfo, const BYTE* yuvBits,
               const tQKYUVPLANES* yuvPlanes, double gamma, BYTE* rgbBits, INT32 rgbStride, INT32 variant, int yuvType,
               bool toFloat, int tableSize, RowBody plain, RowBody curved) {
  const INT32 w = yuvHeader->biWidth, h = yuvHeader->biHeight;
  const tQKYUVCOLORMATRIXEX* matrix = QkYUV_GetColorMatrixEx(yuvInfo->colorSpace, w, h);
  QkYUVRowFrame frame{};
  frame.fourcc = yuvHeader->biCompression;
  frame.rgbBits = rgbBits;
  frame.rgbStride = rgbStride;
  frame.yuvBits = const_cast<BYTE*>(yuvBits);
  frame.yuvPlanes = yuvPlanes;
  QkYUVDecodeLevels& l = frame.decode;
  QkYUV_GetDecodeLevels(yuvType, toFloat ? QKPT_RGBAFLOAT : QKPT_BGRA8, gamma, matrix, &l.blackLevel, &l.lumaScale,
                        &l.chromaBias, &l.crToR, &l.cbToG, &l.crToG, &l.cbToB);
  frame.step = 1 << variant;
  frame.halfStep = frame.step >> 1;
  frame.width = w >> variant;
  frame.height = h >> variant;
  if (toFloat) {
    RunWithCurve(frame, yuvInfo->gamma, gamma, tableSize, plain, curved);
  } else {
    RunTeam(plain, frame);
  }
  return S_OK;
}

HRESULT Encode(const BITMAPINFOHEADER* yuvHeader, const tQKYUVINFO* yuvInfo, BYTE* yuvBits,
               const tQKYUVPLANES* yuvPlanes, double gamma, const BYTE* rgbBits, INT32 rgbStride, BYTE studioLevels,
               int yuvType, bool fromFloat, int tableSize, RowBody plain, RowBody curved) {
  const INT32 w = yuvHeader->biWidth, h = yuvHeader->biHeight;
  const tQKYUVCOLORMATRIXEX* matrix = QkYUV_GetColorMatrixEx(yuvInfo->colorSpace, w, h);
  QkYUVRowFrame frame{};
  frame.fourcc = yuvHeader->biCompression;
  frame.rgbBits = const_cast<BYTE*>(rgbBits);
  frame.rgbStride = rgbStride;
  frame.yuvBits = yuvBits;
  frame.yuvPlanes = yuvPlanes;
  frame.width = w;
  frame.height = h;
  frame.step = 1;
  QkYUVEncodeLevels& l = frame.encode;
  QkYUV_GetEncodeLevels(fromFloat ? QKPT_RGBAFLOAT : QKPT_BGRA8, gamma, yuvType, matrix, &l.lumaOffset, &l.lumaRange,
                        &l.chromaOffset, &l.chromaRange, &l.yR, &l.yG, &l.yB, &l.cbR, &l.cbG, &l.cbB, &l.crR, &l.crG,
                        &l.crB, studioLevels);
  if (fromFloat) {
    RunWithCurve(frame, gamma, yuvInfo->gamma, tableSize, plain, curved);
  } else {
    RunTeam(plain, frame);
  }
  return S_OK;
}

}  // namespace qk::yuvframe
