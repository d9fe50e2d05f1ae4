// Small geometry families beside the double-precision kit: 2-D vectors and 3x3 affine matrices
// in double precision, 3-D vectors and the 4x4 float matrix in single precision, and the
// intersection of two lines. The result, or the matrix to change, comes last. Matrices are
// row-major with column vectors (p' = M p); builders append (M = B M), so transforms act in call
// order. The 2-D rotation turns (1, 0) toward (0, 1); the 3-D one about z turns (1, 0, 0) toward
// (0, -1, 0), as the double-precision kit does.
#pragma once

#include "base/qkapi.h"

typedef float tQKMATRIX3D[16];

// ---- 2-D, doubles (x, y); matrices of nine doubles
QK_API void QkVector2DAdd(const double* a, const double* b, double* out);
QK_API void QkVector2DSubtract(const double* a, const double* b, double* out);
// The scalar cross product a.x b.y - a.y b.x (no other routine of the family needs it).
QK_API double QkVector2DCross(const double* a, const double* b);
QK_API double QkVector2DDot(const double* a, const double* b);
QK_API double QkVector2DMagnitude(const double* a);
QK_API void QkVector2DNormal(double* v);      // (x, y) -> (y, x), neither negated
QK_API void QkVector2DUnit(double* v);        // a zero vector stays as it is
QK_API void QkVector2DUnitNormal(double* v);  // exchange, then unit
QK_API void QkMatrix2DMakeIdentity(double* M);
QK_API void QkMatrix2DConcatenate(const double* N, double* M);  // M = N M; N must not be M
QK_API void QkMatrix2DRotate(double angle, double* M);
QK_API void QkMatrix2DTranslate(double tx, double ty, double* M);
QK_API void QkMatrix2DTranslateV(const double* t, double* M);
QK_API void QkMatrix2DScale(double sx, double sy, double* M);
QK_API void QkMatrix2DScaleV(const double* s, double* M);
QK_API void QkTransform(const double* p, double* out, const double* M);  // out must not be p
QK_API void QkTransformInPlace(double* p, const double* M);

// ---- 3-D, floats (x, y, z and w where stated)
QK_API void QkVector3DAdd(const float* a, const float* b, float* out);
QK_API void QkVector3DSubtract(const float* a, const float* b, float* out);
QK_API void QkVector3DCross(const float* a, const float* b, float* out);
QK_API void QkVector3DNormal(const float* a, const float* b, float* out);  // the cross product
QK_API float QkVector3DDot(const float* a, const float* b);
QK_API float QkVector3DMagnitude(const float* a);
QK_API void QkVector3DUnit(float* v);                                         // zero stays zero
QK_API void QkVector3DUnitNormal(const float* a, const float* b, float* out);  // zero cross stays zero
QK_API void QkVector3DHomogenize(float* v);  // x, y, z / w; a w of 0 leaves v unchanged
QK_API void QkMatrix3DMakeIdentity(float* M);
QK_API void QkMatrix3DConcatenate(const float* N, float* M);  // M = N M; N must not be M
QK_API void QkMatrix3DRotate(float x, float y, float z, float angle, float* M);
QK_API void QkMatrix3DTranslate(float x, float y, float z, float* M);
QK_API void QkMatrix3DTranslateV(const float* t, float* M);
QK_API void QkMatrix3DScale(float x, float y, float z, float* M);
QK_API void QkMatrix3DScaleV(const float* s, float* M);
QK_API void Qk3DTransform(const float* in, float* out, const float* M);  // four floats; out != in
QK_API void Qk3DTransformInPlace(float* v, const float* M);

// Intersection of the line through p1, p2 with the line through p3, p4 (2-D float points, the
// lines unbounded): 1 and the point in out, or 0 with out untouched for parallel lines.
QK_API int QkGetLineIntersection(float* out, const float* p1, const float* p2, const float* p3, const float* p4);
