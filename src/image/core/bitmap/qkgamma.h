// The transfer curve of the image library: a power law with a linear segment around zero,
// odd-symmetric (negative values stay negative). It evaluates exactly with pow, fast by
// interpolation in a float table, or through integer tables with 8-bit, 10-bit or 2-bit outputs.
#pragma once
#include <cmath>

#include "base/qkapi.h"

struct QkGammaCurve {
  BYTE encode;           // 1: exponent 1 or below (identity or encoding curve); 0: decoding curve
  float gamma;           // g
  float threshold;       // t: where the power segment begins, on the input
  float offset;          // a: offset of the power segment
  float scale;           // s = 1 / (1 + a), decoding curves only (0 otherwise)
  float slope;           // k: slope of the linear segment
  INT32 tableScale;      // entries - 1 of the table built last (the index of x = 1)
  float* floatTable;     // tableScale + 2 floats, or null
  BYTE* byteTable;       // tableScale + 2 bytes, or null
  INT32 alphaTableScale; // entries - 1 of the 2-bit table
  WORD* tenBitTable;     // tableScale + 2 values of 0..1023, or null
  WORD* alphaTable;      // alphaTableScale + 2 values of 0..3, or null
};
static_assert(sizeof(QkGammaCurve) == 72 && offsetof(QkGammaCurve, gamma) == 4 &&
              offsetof(QkGammaCurve, slope) == 20 && offsetof(QkGammaCurve, tableScale) == 24 &&
              offsetof(QkGammaCurve, floatTable) == 32 && offsetof(QkGammaCurve, byteTable) == 40 &&
              offsetof(QkGammaCurve, alphaTableScale) == 48 && offsetof(QkGammaCurve, tenBitTable) == 56 &&
              offsetof(QkGammaCurve, alphaTable) == 64);

// Clears the tables and both table scales, then sets the gamma.
void QkGammaCurve_Construct(QkGammaCurve* curve, float gamma);
void QkGammaCurve_ConstructDefault(QkGammaCurve* curve);
// Releases the tables and derives the parameters from the exponent.
void QkGammaCurve_SetGamma(QkGammaCurve* curve, float gamma);
// f(x), exactly.
float QkGammaCurve_Eval(const QkGammaCurve* curve, float x);
// 0 for NaN; for 0 <= x <= 1 linear interpolation in the float table (f(x) when there is none);
// otherwise f(x).
float QkGammaCurve_EvalFast(const QkGammaCurve* curve, float x);
// Table builders: each releases every table first, then holds n + 1 entries, entry i = f(i / (n -
// 1)), so that entry n - 1 is f(1) and entry n a guard beyond it. Float values; bytes (f * 255);
// 10-bit values (f * 1023) with a 2-bit table of m + 1 entries (f * 3), each rounded to nearest,
// ties up, and kept in range. S_OK; E_INVALIDARG for n (or m) below 2 or above 2^24 (nothing
// built); E_OUTOFMEMORY when a table cannot be had (its pointer stays null; the 2-bit table is
// still built when only the 10-bit one failed).
HRESULT QkGammaCurve_BuildFloatTable(QkGammaCurve* curve, int n);
HRESULT QkGammaCurve_BuildByteTable(QkGammaCurve* curve, int n);
HRESULT QkGammaCurve_BuildTenBitTables(QkGammaCurve* curve, int n, int m);
// Releases the four tables; the parameters stay.
void QkGammaCurve_FreeTables(QkGammaCurve* curve);

// A curve within 0.999..1.001 counts as none: operations skip it.
inline bool QkGammaCurve_IsIdentity(const QkGammaCurve* curve) {
  return curve->gamma >= 0.999f && curve->gamma <= 1.001f;
}
// Table lookups: 0 for NaN or x < 0, the maximum for x > 1, else the entry at round(x * scale).
// The table must have been built.
inline BYTE QkGammaCurve_LookupByte(const QkGammaCurve* curve, float x) {
  if (!(x >= 0.0f)) return 0;
  if (x > 1.0f) return 255;
  return curve->byteTable[int(std::nearbyint(x * float(curve->tableScale)))];
}
inline WORD QkGammaCurve_LookupTenBit(const QkGammaCurve* curve, float x) {
  if (!(x >= 0.0f)) return 0;
  if (x > 1.0f) return 1023;
  return curve->tenBitTable[int(std::nearbyint(x * float(curve->tableScale)))];
}
inline WORD QkGammaCurve_LookupTwoBit(const QkGammaCurve* curve, float x) {
  if (!(x >= 0.0f)) return 0;
  if (x > 1.0f) return 3;
  return curve->alphaTable[int(std::nearbyint(x * float(curve->alphaTableScale)))];
}

// Sets the curve for a gamma pair (first over second, each 0 for 1 / 0.45 and clamped to 0.5..4;
// the pixel exchange passes the source gamma first). 1 when the curve changes values (its gamma
// lies outside 0.999..1.001), else 0 (also for a null curve). Exported: hosts set up their own
// curves with it.
QK_API int QkGammaCurve_InitFromGammas(QkGammaCurve* curve, double firstGamma, double secondGamma);

namespace qk {
// The gamma pair convention: 0 stands for 2.2222222222222223 (1 / 0.45), each gamma is clamped to
// 0.5..4, and the curve's exponent is source / destination (in double, then float).
float GammaPairExponent(double sourceGamma, double destinationGamma);
}  // namespace qk
