// The common shape of the table conversions: an outer function derives the colour matrix, the
// levels, the output size of its variant and (float bitmaps whose gamma differs from the frame's) a
// transfer curve, then runs the format's row body on an OpenMP team.
//
// A row body takes the frame record below, shares its rows out with a static work-sharing loop
// (inside a parallel region every member takes one contiguous block; called outside one, the
// calling thread does them all) and writes only the destination rows of its own block. RGB rows are
// bottom-up: image row r lies at rgbBits + (height - 1 - r) * rgbStride.
#pragma once
#include <emmintrin.h>

#include <algorithm>

#include "base/qkapi.h"
#include "image/core/bitmap/qkgamma.h"
#include "image/core/bitmap/qkrowteam.h"
#include "image/yuv/qkyuvconvert.h"

// The encoders' ordered dither: the 4 x 4 Bayer index matrix / 16, row by row; the value of row r,
// column x is [(r & 3) * 4 + (x & 3)].
QK_API extern const float QkYUV_OrderedDither4x4[16];

// Levels of a decode (QkYUV_GetDecodeLevels).
struct QkYUVDecodeLevels {
  INT32 blackLevel;
  float lumaScale;
  INT32 chromaBias;
  float crToR, cbToG, crToG, cbToB;
};

// Levels of an encode (QkYUV_GetEncodeLevels).
struct QkYUVEncodeLevels {
  float lumaOffset, lumaRange, chromaOffset, chromaRange;
  float yR, yG, yB, cbR, cbG, cbB, crR, crG, crB;
};

// What a row body reads, shared by the team and never written.
struct QkYUVRowFrame {
  DWORD fourcc;   // the YUV format (byte order of the packed formats)
  BYTE* rgbBits;  // first byte of the RGB bitmap
  INT32 rgbStride;
  BYTE* yuvBits;  // first byte of the frame (plane 0)
  const tQKYUVPLANES* yuvPlanes;
  INT32 width, height;   // pixels and rows converted (outWidth, outHeight of a decode)
  INT32 step, halfStep;  // source pixels and rows per output one (1 and 0 at full size)
  QkYUVDecodeLevels decode;
  QkYUVEncodeLevels encode;
  const QkGammaCurve* curve;  // the curve bodies' transfer curve
};

namespace qk::yuvframe {

// A format's rows: it shares them out over the image team (rowteam::Each) itself.
using RowBody = void (*)(const QkYUVRowFrame* frame);

// The fewest rows of a team's chunk for rows of `width` pixels: about 16384 pixels, so that a
// small frame stays on the calling thread and a chunk outweighs the taking of it.
inline int64_t MinTeamRows(INT32 width) { return 1 + 16384 / std::max<int64_t>(width, 1); }

// The decode outer function of a format: yuvType its YUV pixel type, toFloat the destination kind
// of the slot, tableSize the size of its curve's table; plain and curved the bodies of the variant
// (curved runs when the gammas differ). Returns S_OK.
HRESULT Decode(const BITMAPINFOHEADER* yuvHeader, const tQKYUVINFO* yuvInfo, const BYTE* yuvBits,
               const tQKYUVPLANES* yuvPlanes, double gamma, BYTE* rgbBits, INT32 rgbStride, INT32 variant, int yuvType,
               bool toFloat, int tableSize, RowBody plain, RowBody curved);
// The encode outer function: rows and width from yuvHeader.
HRESULT Encode(const BITMAPINFOHEADER* yuvHeader, const tQKYUVINFO* yuvInfo, BYTE* yuvBits,
               const tQKYUVPLANES* yuvPlanes, double gamma, const BYTE* rgbBits, INT32 rgbStride, BYTE studioLevels,
               int yuvType, bool fromFloat, int tableSize, RowBody plain, RowBody curved);

// Row addresses, as 64-bit offsets.
inline BYTE* RgbRow(const QkYUVRowFrame& f, INT32 r) { return f.rgbBits + int64_t(f.height - 1 - r) * f.rgbStride; }
inline BYTE* YuvRow(const QkYUVRowFrame& f, INT32 r) { return f.yuvBits + int64_t(r) * f.step * f.yuvPlanes->pitch0; }

// An 8-bit channel: clamped to 0..255, rounded to nearest with exact halves up.
inline BYTE Channel8(float v) {
  v = std::min(std::max(v, 0.0f), 255.0f);
  return BYTE(_mm_cvtsd_si32(_mm_set_sd(double(v) + 1.5e-8)));
}
// An encoded code: clamped to lo..hi, then floor(v + 1.5e-8).
inline int Code(float v, float lo, float hi) {
  if (!(v >= lo)) v = lo;
  if (v > hi) v = hi;
  return _mm_cvtsd_si32(_mm_set_sd(double(v) - 0.499999985));
}
inline float Dither(INT32 row, INT32 column) { return QkYUV_OrderedDither4x4[(row & 3) * 4 + (column & 3)]; }

}  // namespace qk::yuvframe
