// Colour matrices, levels and gamma: the choice of matrix by code and frame size, the stored
// records (the fixed-point blocks against the float decode terms they derive from), the level
// helpers over the format groups, and the gamma curve parameters against the image core's curve.

#include "image/yuv/qkyuvmatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "image/core/bitmap/qkgamma.h"

namespace {

const tQKYUVCOLORMATRIXEX* Ex(DWORD code) { return QkYUV_GetColorMatrixEx(code, 1920, 1080); }

TEST(YUVMatrix, ChoiceByCodeIndexAndFrameSize) {
  const tQKYUVCOLORMATRIXEX* bt601 = Ex(515);
  const tQKYUVCOLORMATRIXEX* bt709 = Ex(516);
  const tQKYUVCOLORMATRIXEX* bt2020 = Ex(517);
  EXPECT_FLOAT_EQ(bt601->Kr, 0.299f);
  EXPECT_FLOAT_EQ(bt709->Kr, 0.2126f);
  EXPECT_FLOAT_EQ(bt2020->Kr, 0.2627f);
  // A listed code wins over the frame size.
  EXPECT_EQ(QkYUV_GetColorMatrixEx(516, 720, 576), bt709);
  EXPECT_EQ(QkYUV_GetColorMatrixEx(515, 1920, 1080), bt601);

  struct Size {
    INT32 w, h;
    bool sd;
  };
  const Size sizes[] = {{720, 576, true},  {720, 720, false}, {704, 480, true},  {703, 480, false},
                        {721, 480, false}, {640, 480, false}, {720, 719, true},  {-720, 576, false},
                        {720, -576, true}};
  for (const Size& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.w << " x " << s.h);
    for (DWORD code : {0u, 1u, 514u, 518u, 0xFFFFFFFFu})
      EXPECT_EQ(QkYUV_GetColorMatrixEx(code, s.w, s.h), s.sd ? bt601 : bt709);
    for (DWORD index : {0u, 4u, 515u})
      EXPECT_EQ(QkYUV_GetColorMatrix(index, s.w, s.h), QkYUV_GetColorMatrix(s.sd ? 1 : 2, 0, 0));
  }
  for (DWORD index = 1; index <= 3; ++index) {
    EXPECT_EQ(QkYUV_GetColorMatrix(index, 720, 576), QkYUV_GetColorMatrix(index, 1920, 1080));
    EXPECT_EQ(float(QkYUV_GetColorMatrix(index, 0, 0)->Kr), Ex(514 + index)->Kr);
  }
  EXPECT_EQ(QkYUV_ColorSpaceExToIndex(515), 1u);
  EXPECT_EQ(QkYUV_ColorSpaceExToIndex(516), 2u);
  EXPECT_EQ(QkYUV_ColorSpaceExToIndex(517), 3u);
  for (DWORD code : {0u, 1u, 2u, 514u, 518u}) EXPECT_EQ(QkYUV_ColorSpaceExToIndex(code), 0u);
}

TEST(YUVMatrix, DoubleRecordsScaleByTheStudioRanges) {
  // BT.601 bit for bit (the multiplication comes before the division).
  const tQKYUVCOLORMATRIX* m = QkYUV_GetColorMatrix(1, 0, 0);
  EXPECT_EQ(m->Kr, 0.299);
  EXPECT_EQ(m->Kg, 0.587);
  EXPECT_EQ(m->Kb, 0.114);
  EXPECT_EQ(m->cbR, -0.17255159817351595);
  EXPECT_EQ(m->cbG, -0.3388639269406392);
  EXPECT_EQ(m->cbB, 0.5114155251141552);
  EXPECT_EQ(m->crToR, 1.370705357142857);
  EXPECT_EQ(m->crToG, -0.6981602678571429);
  EXPECT_EQ(m->cbToG, -0.33641919642857143);
  EXPECT_EQ(m->cbToB, 1.7324464285714285);
  // Every standard: the double record's rows are the float record's, scaled.
  for (DWORD i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const tQKYUVCOLORMATRIX* d = QkYUV_GetColorMatrix(i, 0, 0);
    const tQKYUVCOLORMATRIXEX* f = Ex(514 + i);
    EXPECT_NEAR(d->Kr + d->Kg + d->Kb, 1.0, 1e-12);
    EXPECT_FLOAT_EQ(float(d->crR * 219 / 224), f->crR);
    EXPECT_FLOAT_EQ(float(d->crG * 219 / 224), f->crG);
    EXPECT_FLOAT_EQ(float(d->crB * 219 / 224), f->crB);
    EXPECT_FLOAT_EQ(float(d->cbR * 219 / 224), f->cbR);
    EXPECT_FLOAT_EQ(float(d->cbToB * 224 / 219), f->cbToB);
    EXPECT_FLOAT_EQ(float(d->cbToG * 224 / 219), f->cbToG);
    EXPECT_FLOAT_EQ(float(d->crToG * 224 / 219), f->crToG);
    EXPECT_FLOAT_EQ(float(d->crToR * 224 / 219), f->crToR);
    EXPECT_EQ(f->reserved[0], 0.0f);
    EXPECT_EQ(f->reserved[1], 0.0f);
    EXPECT_EQ(f->reserved[2], 0.0f);
  }
}

TEST(YUVMatrix, FixedPointBlocks) {
  struct Block {
    DWORD code;
    SHORT cUB, cUG, cVG, cVR;
    INT32 offB, offG, offR;
  };
  const Block blocks[] = {
      {515, 28384, -5510, -11437, 22458, -3624960, 2177408, -2866432},
      {516, 29725, -2995, -7493, 25229, -3796864, 1350656, -3221120},  // blue 256 below the rule, as stored
      {517, 30137, -2636, -9152, 23621, 8192 - 128 * 30137, 8192 - 128 * (-2636 - 9152), 8192 - 128 * 23621},
  };
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.code);
    const tQKYUVCOLORMATRIXEX* m = Ex(b.code);
    EXPECT_EQ(m->cUB, b.cUB);
    EXPECT_EQ(m->cVB, 0);
    EXPECT_EQ(m->cUG, b.cUG);
    EXPECT_EQ(m->cVG, b.cVG);
    EXPECT_EQ(m->cUR, 0);
    EXPECT_EQ(m->cVR, b.cVR);
    EXPECT_EQ(m->cUA, 0);
    EXPECT_EQ(m->cVA, 0);
    EXPECT_EQ(m->offB, b.offB);
    EXPECT_EQ(m->offG, b.offG);
    EXPECT_EQ(m->offR, b.offR);
    EXPECT_EQ(m->offA, 4194304);
    // The coefficients are the 8-bit decode terms in units of 1/16384, within a thousandth as
    // stored (a slipped digit or a swapped field shows).
    const double k = 219.0 / 224.0 * 16384.0;
    EXPECT_NEAR(m->cUB, m->cbToB * k, 30);
    EXPECT_NEAR(m->cUG, m->cbToG * k, 8);
    EXPECT_NEAR(m->cVG, m->crToG * k, 12);
    EXPECT_NEAR(m->cVR, m->crToR * k, 26);
    // Neutral chroma leaves the luma code as it is in every channel.
    for (int y : {16, 235}) {
      EXPECT_EQ(y + ((m->cUB * 128 + m->cVB * 128 + m->offB) >> 14), y);
      EXPECT_EQ(y + ((m->cUG * 128 + m->cVG * 128 + m->offG) >> 14), y);
      EXPECT_EQ(y + ((m->cUR * 128 + m->cVR * 128 + m->offR) >> 14), y);
    }
    EXPECT_EQ(m->offA >> 14, 256);
  }
}

TEST(YUVLevels, Decode) {
  const tQKYUVCOLORMATRIXEX* m = Ex(515);
  struct Case {
    int yuvType, rgbType;
    double gamma;
    INT32 black, bias;
    float lumaScale, chromaFactor;  // chroma terms = unscaled term x chromaFactor
  };
  const float studio8 = 219.0f / 224.0f;
  const Case cases[] = {
      {64, 32, 2.2, 16, 128, 1.0f / 219, 1.0f / 224},                              // UYVY to float
      {64, 32, 0.0, 0, 128, 1.0f / 255, 219.0f / (255 * 224)},                     // full levels
      {67, 28, 2.2, 0, 128, 0.0f, studio8},                                        // I420 to 8-bit
      {67, 29, 0.0, 0, 128, 0.0f, studio8},
      {69, 32, 0.0, 0, 512, 1.0f / 1023, 219.0f / (255 * 224) * 255 / 1023},      // P010, gamma 0
      {68, 32, 1.0, 64, 512, 1.0f / 876, 1.0f / 896},                              // v210 studio
      {76, 28, 1.0, 0, 512, 0.0f, studio8 / 4},                                    // A410 to 8-bit
      {72, 28, 0.0, 0, 512, 0.0f, studio8 * 255 / 1023},                           // P410 gamma 0
      {73, 32, 2.2, 16, 128, 1.0f / 219, 1.0f / 224},                              // NV12: 8-bit codes
      {99, 32, 2.2, 16, 128, 1.0f / 219, 1.0f / 224},                              // unknown: as 8-bit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.yuvType << " -> " << c.rgbType << " gamma " << c.gamma);
    INT32 black = -1, bias = -1;
    float scale = -1, r = 0, g = 0, gv = 0, b = 0;
    QkYUV_GetDecodeLevels(c.yuvType, c.rgbType, c.gamma, m, &black, &scale, &bias, &r, &g, &gv, &b);
    EXPECT_EQ(black, c.black);
    EXPECT_EQ(bias, c.bias);
    EXPECT_FLOAT_EQ(scale, c.lumaScale);
    EXPECT_FLOAT_EQ(r, 1.402f * c.chromaFactor);
    EXPECT_FLOAT_EQ(g, -0.3441f * c.chromaFactor);
    EXPECT_FLOAT_EQ(gv, -0.7141f * c.chromaFactor);
    EXPECT_FLOAT_EQ(b, 1.772f * c.chromaFactor);
  }
}

TEST(YUVLevels, Encode) {
  const tQKYUVCOLORMATRIXEX* m = Ex(516);
  struct Case {
    int rgbType;
    double gamma;
    BYTE studio;
    int yuvType;
    float offset, range, chromaOffset, chromaRange, weightScale;
  };
  const float h = 1023.0f / 255.0f;
  const Case cases[] = {
      {32, 0.0, 1, 68, 16 * h, 219, 512, 112, h},               // v210 from float, studio levels
      {32, 0.0, 0, 68, 0, 255, 512, 255.0f * 224 / 219 / 2, h},  // v210 from float, full levels
      {32, 2.2, 0, 72, 64, 219, 512, 224, 4},                   // P410: chroma undivided
      {32, 2.2, 0, 73, 16, 219, 128, 56, 1},                    // NV12: a quarter
      {32, 0.0, 0, 67, 0, 255, 128, 255.0f * 224 / 219 / 4, 1},  // I420
      {28, 2.2, 0, 64, 0, 0, 128, 224.0f / 219 / 2, 1},         // UYVY from 8-bit
      {29, 0.0, 1, 75, 0, 0, 128, 224.0f / 219 / 2, 1},         // YV16
      {28, 0.0, 0, 76, 0, 0, 512, 224.0f / 219, h},             // A410 from 8-bit
      {28, 1.0, 0, 66, 0, 0, 128, 224.0f / 219, 1},             // Y41B: undivided, 8-bit
      {28, 1.0, 0, 99, 0, 0, 128, 224.0f / 219, 1},             // unknown type: as 8-bit, undivided
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rgbType << " -> " << c.yuvType << " gamma " << c.gamma);
    float v[13];
    for (float& x : v) x = -1;
    QkYUV_GetEncodeLevels(c.rgbType, c.gamma, c.yuvType, m, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                          &v[8], &v[9], &v[10], &v[11], &v[12], c.studio);
    EXPECT_FLOAT_EQ(v[0], c.offset);
    EXPECT_FLOAT_EQ(v[1], c.range);
    EXPECT_FLOAT_EQ(v[2], c.chromaOffset);
    EXPECT_FLOAT_EQ(v[3], c.chromaRange);
    const float weights[9] = {m->Kr, m->Kg, m->Kb, m->cbR, m->cbG, m->cbB, m->crR, m->crG, m->crB};
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(v[4 + i], weights[i] * c.weightScale) << i;
  }
}

TEST(YUVGamma, Ratio) {
  struct Case {
    double a, b, ratio;
    INT32 result;
  };
  const Case cases[] = {
      {0, 2.2222222222222223, 1.0, 0}, {1.0, 2.2, 1.0 / 2.2, 1}, {0.1, 10, 0.125, 1}, {10, 0.1, 8.0, 1},
      {2.2, 2.2, 1.0, 0},              {2.2, 2.2015, 2.2 / 2.2015, 0}, {2.2, 2.21, 2.2 / 2.21, 1},
      {-1, 0.5, 1.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
    double ratio = -1;
    EXPECT_EQ(QkYUV_GetGammaRatio(c.a, c.b, &ratio), c.result);
    EXPECT_DOUBLE_EQ(ratio, c.ratio);
  }
  double ratio = 0;
  EXPECT_EQ(QkYUV_GetGammaRatio(std::numeric_limits<double>::quiet_NaN(), 2.2, &ratio), 0);
  EXPECT_TRUE(std::isnan(ratio));
}

TEST(YUVGamma, ConversionMatchesTheImageCurve) {
  INT32 direction = 7;
  float p[8];
  QkYUV_GetGammaConversion(2.2, 2.2, &direction, p);
  EXPECT_EQ(direction, 0);
  const float identity[8] = {1, 100, 0, 0, 1, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], identity[i]) << i;

  // The GPU kernels evaluate these parameters as the image core's curve of the same gamma pair
  // does: the same bits, and the direction of encoding (-1) or decoding (+1).
  const double pairs[][2] = {{0, 1.0}, {1.0, 0}, {2.2, 1.0}, {1.0, 2.2}, {0.1, 10}, {10, 0.1}, {2.2, 2.201}, {0, 0}};
  for (const auto& pr : pairs) {
    SCOPED_TRACE(testing::Message() << pr[0] << ", " << pr[1]);
    for (float& x : p) x = -7;
    QkYUV_GetGammaConversion(pr[0], pr[1], &direction, p);
    QkGammaCurve curve;
    QkGammaCurve_Construct(&curve, 1.0f);
    const int needed = QkGammaCurve_InitFromGammas(&curve, pr[0], pr[1]);
    EXPECT_EQ(p[0], curve.gamma);
    EXPECT_EQ(p[1], curve.threshold);
    EXPECT_EQ(p[2], curve.offset);
    EXPECT_EQ(p[3], curve.scale);
    EXPECT_EQ(p[4], curve.slope);
    EXPECT_EQ(p[5], 0.0f);
    EXPECT_EQ(p[6], 0.0f);
    EXPECT_EQ(p[7], 0.0f);
    EXPECT_EQ(direction, needed == 0 ? 0 : (curve.encode ? -1 : 1));
    double ratio;
    EXPECT_EQ(QkYUV_GetGammaRatio(pr[0], pr[1], &ratio), needed);
    QkGammaCurve_FreeTables(&curve);
  }
}

}  // namespace
