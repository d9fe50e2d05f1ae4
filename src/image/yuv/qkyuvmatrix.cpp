// Colour matrices, levels and gamma of the YUV conversions. The arithmetic order and precision
// below are part of the results (single precision where the records are floats, powers taken in
// double precision and rounded back), so that every conversion gets the same bits.
#include "image/yuv/qkyuvmatrix.h"

#include <cmath>

namespace {

// Base coefficients of a standard, four decimals.
struct MatrixCoeffs {
  // Luma weights; they add up to 1 in each standard below, so grey keeps its level.
  double Kr, Kg, Kb;
  // The Cb row, and likewise the Cr row after it, adds up to 0, so a grey pixel yields no chroma.
  double cbR, cbG, cbB;
  double crR, crG, crB;
  // The decode terms follow from the weights: cbToB is 2 * (1 - Kb), for BT.601 2 * 0.886 = 1.772,
  // and crToR is 2 * (1 - Kr). Here crToG stands before cbToG, while the extended record has them
  // the other way round.
  double crToR, crToG, cbToG, cbToB;
};

constexpr MatrixCoeffs kBT601 = {0.299, 0.587, 0.114, -0.1687, -0.3313, 0.5, 0.5, -0.4187, -0.0813,
                           1.402, -0.7141, -0.3441, 1.772};
constexpr MatrixCoeffs kBT709 = {0.2126, 0.7152, 0.0722, -0.1146, -0.3854, 0.5, 0.5, -0.4542, -0.0458,
                           1.5748, -0.4681, -0.1873, 1.8556};
constexpr MatrixCoeffs kBT2020 = {0.2627, 0.678, 0.0593, -0.1396, -0.3604, 0.5, 0.5, -0.4598, -0.0402,
                            1.4746, -0.5714, -0.1646, 1.8814};

// The encode rows carry the ratio of the studio chroma range to the studio luma range (multiplied
// first, then divided), the decode terms its inverse.
constexpr double MatrixEnc(double c) { return c * 224 / 219; }
// Dividing last matters for the exact bits. For example 1.402 becomes 1.402 * 219 / 224, about
// 1.3707.
constexpr double MatrixDec(double c) { return c * 219 / 224; }

// Fills the record by position: luma weights unscaled, then six encode terms and four decode terms
// with the range ratio folded in.
constexpr tQKYUVCOLORMATRIX MakeMatrix(const MatrixCoeffs& c) {
  return {c.Kr,
          c.Kg,
          c.Kb,
          MatrixEnc(c.cbR),
          MatrixEnc(c.cbG),
          MatrixEnc(c.cbB),
          MatrixEnc(c.crR),
          MatrixEnc(c.crG),
          MatrixEnc(c.crB),
          MatrixDec(c.crToR),
          MatrixDec(c.crToG),
          MatrixDec(c.cbToG),
          MatrixDec(c.cbToB)};
}

// The order is fixed by two users: index - 1 in QkYUV_GetColorMatrix and the 0 or 1 from
// MatrixBySize.
constexpr tQKYUVCOLORMATRIX kMatrices[3] = {MakeMatrix(kBT601), MakeMatrix(kBT709), MakeMatrix(kBT2020)};

// Fixed-point coefficients as stored (the 8-bit decode terms in units of 1/16384). Each offset
// removes the chroma bias and adds one half; BT.709's blue offset is kept as stored, 256 below that.
struct MatrixFixed {
  // A SHORT holds factors just below 2 at this scale; the largest here is 30137. BT.601's cUB is
  // 1.772 * 219 / 224 * 16384, rounded to 28384.
  SHORT cUB, cUG, cVG, cVR;
  INT32 offB, offG, offR;
};
// 8192 is half of 16384, so the later shift by 14 rounds to nearest. For cU = 28384 and cV = 0 the
// result is 8192 - 3633152 = -3624960.
constexpr INT32 FixedOffset(INT32 cU, INT32 cV) { return 8192 - 128 * (cU + cV); }
constexpr MatrixFixed kFixed601 = {28384, -5510, -11437, 22458, -3624960, 2177408, -2866432};
// With the lower blue offset, chroma 128 still leaves 29725 * 128 - 3796864 = 7936, which shifts
// to 0, so greys stay neutral.
constexpr MatrixFixed kFixed709 = {29725, -2995, -7493, 25229, -3796864, 1350656, -3221120};
constexpr MatrixFixed kFixed2020 = {
    30137, -2636, -9152, 23621, FixedOffset(30137, 0), FixedOffset(-2636, -9152), FixedOffset(0, 23621)};
// Ties the literal offsets to their coefficients at compile time; changing one without the other
// stops the build.
static_assert(kFixed601.offB == FixedOffset(28384, 0) && kFixed601.offG == FixedOffset(-5510, -11437) &&
              kFixed601.offR == FixedOffset(0, 22458));
static_assert(kFixed709.offB == FixedOffset(29725, 0) - 256 && kFixed709.offG == FixedOffset(-2995, -7493) &&
              kFixed709.offR == FixedOffset(0, 25229));

// Unlike MakeMatrix, the float terms go in without the 224/219 ratio, because the two level
// functions below apply it themselves. The initialiser is positional, so the zeros and the cbToG,
// crToG order must match the record.
constexpr tQKYUVCOLORMATRIXEX MakeMatrixEx(const MatrixCoeffs& c, const MatrixFixed& f) {
  return {f.cUB,         0,
          f.cUG,         f.cVG,
          0,             f.cVR,
          0,             0,
          f.offB,        f.offG,
          f.offR,        4194304,
          float(c.Kr),   float(c.Kg),
          float(c.Kb),   float(c.cbR),
          float(c.cbG),  float(c.cbB),
          float(c.crR),  float(c.crG),
          float(c.crB),  {0.0f, 0.0f, 0.0f},
          float(c.crToR), float(c.cbToG),
          float(c.crToG), float(c.cbToB)};
}

constexpr tQKYUVCOLORMATRIXEX kMatricesEx[3] = {MakeMatrixEx(kBT601, kFixed601), MakeMatrixEx(kBT709, kFixed709),
                                                MakeMatrixEx(kBT2020, kFixed2020)};

// 0 BT.601, 1 BT.709 by the frame size.
int MatrixBySize(INT32 width, INT32 height) { return (width >= 704 && width <= 720 && height < 720) ? 0 : 1; }

bool LevelsTenBit(int yuvType) { return (yuvType >= 68 && yuvType <= 72) || yuvType == 76; }

// Gamma 0 stands for 1/0.45; gammas are clamped to 0.5..4 (a NaN stays a NaN).
double GammaOf(double g) {
  // Zero has to be replaced before the clamp, which would otherwise turn it into 0.5.
  if (g == 0) g = 2.2222222222222223;
  if (g < 0.5) g = 0.5;
  if (g > 4.0) g = 4.0;
  return g;
}

// With both gammas held to 0.5 to 4, the ratio lies between 0.125 and 8, and two zeros give
// exactly 1.
double GammaPairRatio(double gammaA, double gammaB) { return GammaOf(gammaA) / GammaOf(gammaB); }

// A power of single-precision operands taken in double precision, rounded back.
float GammaPowF(float x, double y) { return float(std::pow(double(x), y)); }

}  // namespace

const tQKYUVCOLORMATRIX* QkYUV_GetColorMatrix(DWORD index, INT32 width, INT32 height) {
  if (index >= 1 && index <= 3) return &kMatrices[index - 1];
  // Index 0 and anything above 3 end here. The size rule gives BT.601 to 720 x 576 but BT.709 to
  // 640 x 480, whose width is below 704.
  return &kMatrices[MatrixBySize(width, height)];
}

// Returns a pointer to a constant record shared by all callers, never null.
const tQKYUVCOLORMATRIXEX* QkYUV_GetColorMatrixEx(DWORD code, INT32 width, INT32 height) {
  if (code >= QKYUV_COLORSPACE_BT601 && code <= QKYUV_COLORSPACE_BT2020)
    return &kMatricesEx[code - QKYUV_COLORSPACE_BT601];
  return &kMatricesEx[MatrixBySize(width, height)];
}

// The 0 for an unknown code makes QkYUV_GetColorMatrix choose by frame size, the same fallback as
// in the extended lookup.
DWORD QkYUV_ColorSpaceExToIndex(DWORD code) {
  if (code >= QKYUV_COLORSPACE_BT601 && code <= QKYUV_COLORSPACE_BT2020) return code - QKYUV_COLORSPACE_BT601 + 1;
  return 0;
}

// Starts from 8-bit levels for the destination kind, then rescales them for ten-bit frames. For an
// 8-bit destination lumaScale and blackLevel stay 0, and only the chroma factors and the bias
// carry information.
void QkYUV_GetDecodeLevels(int yuvType, int rgbType, double gamma, const tQKYUVCOLORMATRIXEX* matrix,
                           INT32* blackLevel, float* lumaScale, INT32* chromaBias, float* crToR, float* cbToG,
                           float* crToG, float* cbToB) {
  INT32 black = 0;
  float scale = 0.0f;
  INT32 bias = 128;
  float f;
  if (rgbType == 32) {
    // Gamma 0 keeps the frame's levels: black stays 0 and code 16 scales to 16/255. Any other
    // gamma expands studio range, so that 16 becomes 0 and 235 becomes 1.
    if (gamma == 0) {
      scale = 1.0f / 255.0f;
      f = float(219.0 / (255.0 * 224.0));
    } else {
      black = 16;
      scale = 1.0f / 219.0f;
      f = 1.0f / 224.0f;
    }
  } else {
    f = 219.0f / 224.0f;
  }
  float r = matrix->crToR * f, g = matrix->cbToG * f, gv = matrix->crToG * f, b = matrix->cbToB * f;
  if (LevelsTenBit(yuvType)) {
    // Applied to 1/255 this gives 1/1023, and applied to 1/219 it gives 1/876. The factor depends
    // on gamma for an 8-bit destination too, while the bias becomes 512 in both cases.
    const float k = gamma == 0 ? 255.0f / 1023.0f : 0.25f;
    black *= 4;
    bias *= 4;
    scale *= k;
    r *= k;
    g *= k;
    gv *= k;
    b *= k;
  }
  *blackLevel = black;
  *lumaScale = scale;
  *chromaBias = bias;
  *crToR = r;
  *cbToG = g;
  *crToG = gv;
  *cbToB = b;
}

void QkYUV_GetEncodeLevels(int rgbType, double gamma, int yuvType, const tQKYUVCOLORMATRIXEX* matrix,
                           float* lumaOffset, float* lumaRange, float* chromaOffset, float* chromaRange, float* yR,
                           float* yG, float* yB, float* cbR, float* cbG, float* cbB, float* crR, float* crG,
                           float* crB, BYTE studioLevels) {
  float offset = 0.0f, range = 0.0f, cOffset = 128.0f, cRange;
  // A local copy, because the ten-bit step scales the weights and the matrix is shared constant
  // data.
  float w[9] = {matrix->Kr,  matrix->Kg,  matrix->Kb,  matrix->cbR, matrix->cbG,
                matrix->cbB, matrix->crR, matrix->crG, matrix->crB};
  if (rgbType == 32) {
    // Full-range luma needs a chroma range of 255 * 224 / 219, about 260.8, to keep the studio
    // proportion between the two.
    if (gamma == 0 && studioLevels == 0) {
      range = 255.0f;
      cRange = float(255.0 * 224.0 / 219.0);
    } else {
      offset = 16.0f;
      range = 219.0f;
      cRange = 224.0f;
    }
  } else {
    cRange = 224.0f / 219.0f;
  }
  // This factor is independent of the ten-bit scaling: types 68 to 71 get both, 72 and 76 only the
  // latter.
  switch (yuvType) {
    case 64: case 65: case 68: case 69: case 70: case 71: case 75:
      cRange *= 0.5f;
      break;
    case 67: case 73: case 74:
      cRange *= 0.25f;
      break;
    default:
      break;
  }
  if (LevelsTenBit(yuvType)) {
    // The scale goes into the offset and the weights but not into the ranges, since a weight is
    // multiplied by its range and would be scaled twice. With a non-zero gamma the offset 16
    // becomes 64.
    const float h = gamma == 0 ? 1023.0f / 255.0f : 4.0f;
    offset *= h;
    cOffset *= 4.0f;
    for (float& x : w) x *= h;
  }
  *lumaOffset = offset;
  *lumaRange = range;
  *chromaOffset = cOffset;
  *chromaRange = cRange;
  *yR = w[0];
  *yG = w[1];
  *yB = w[2];
  *cbR = w[3];
  *cbG = w[4];
  *cbB = w[5];
  *crR = w[6];
  *crG = w[7];
  *crB = w[8];
}

INT32 QkYUV_GetGammaRatio(double gammaA, double gammaB, double* ratio) {
  const double r = GammaPairRatio(gammaA, gammaB);
  *ratio = r;
  // The ratio is stored even when the answer is 0. Gamma 2.2 against 0 gives 2.2 / 2.2222 = 0.99,
  // already outside the tolerance; a NaN ratio fails both tests and returns 0.
  return (r < 0.999 || r > 1.001) ? 1 : 0;
}

// Describes the gamma change as a straight toe joined to an offset power curve. The offset is
// solved so that both pieces meet at the knee t while 1 still maps to 1.
void QkYUV_GetGammaConversion(double gammaA, double gammaB, INT32* direction, float params[8]) {
  for (int i = 0; i < 8; ++i) params[i] = 0.0f;
  const double r = GammaPairRatio(gammaA, gammaB);
  const float rf = float(r);
  const float inv = 1.0f / rf;
  // With the ratio at most 8, the knee stays below about 0.28, so the divisors p - 1 and v - 1
  // below cannot be 0.
  float t = 0.038183767f * GammaPowF(inv, -0.9418051838874817);
  const float pw = GammaPowF(inv, 1.8836103677749634);
  if (rf < 1.0f) {
    const float p = GammaPowF(t, double(rf));
    // Solves (1 + a) * t^rf - a = pw * t for a, so the curve continues where the line of slope pw
    // ends.
    params[2] = (pw * t - p) / (p - 1.0f);
    params[3] = 0.0f;
  } else if (rf > 1.0f) {
    // For ratios above 1 the curve is ((x + a) / (1 + a))^rf, so the join is solved from its
    // output u at the knee. params[3] stores 1 / (1 + a).
    const float u = pw * t;
    const float v = GammaPowF(u, double(inv));
    params[2] = (t - v) / (v - 1.0f);
    params[3] = 1.0f / (params[2] + 1.0f);
  } else {
    // A knee far above 1 leaves the whole 0 to 1 range on the line, whose slope is 1 when rf is 1.
    t = 100.0f;
  }
  params[0] = rf;
  params[1] = t;
  params[4] = pw;
  INT32 dir = 0;
  // The direction uses the same tolerance as QkYUV_GetGammaRatio, so it can be 0 although the
  // parameters describe a slight curve. A NaN enters the block but matches neither comparison and
  // also leaves 0.
  if (!(r >= 0.999 && r <= 1.001)) {
    if (rf < 1.0f) dir = -1;
    else if (rf > 1.0f) dir = 1;
  }
  *direction = dir;
}
