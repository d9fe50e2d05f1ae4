// 2-D double-precision and 3-D single-precision vectors and matrices, and line intersection.
#include "image/core/geometry/qkgeometry2d3d.h"

#include <cmath>
#include <cstring>

// ---- 2-D ------------------------------------------------------------------------------------

void QkVector2DAdd(const double* a, const double* b, double* out) {
  // Each component depends only on the same component of the inputs, so out may be a or b.
  out[0] = a[0] + b[0];
  out[1] = a[1] + b[1];
}

void QkVector2DSubtract(const double* a, const double* b, double* out) {
  out[0] = a[0] - b[0];
  out[1] = a[1] - b[1];
}

// The sign tells the turn from a to b: (1, 0) with (0, 1) gives 1, and swapping the two gives -1.
double QkVector2DCross(const double* a, const double* b) { return a[0] * b[1] - a[1] * b[0]; }

double QkVector2DDot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1]; }

double QkVector2DMagnitude(const double* a) { return std::sqrt(a[0] * a[0] + a[1] * a[1]); }

void QkVector2DNormal(double* v) {
  const double x = v[0];
  v[0] = v[1];
  v[1] = x;
}

void QkVector2DUnit(double* v) {
  // The squares can underflow: (1e-200, 0) measures 0 and is left unscaled too.
  const double len = QkVector2DMagnitude(v);
  if (len == 0.0) return;  // no direction to keep: left as it is rather than 0/0
  v[0] /= len;
  v[1] /= len;
}

void QkVector2DUnitNormal(double* v) {
  QkVector2DNormal(v);
  QkVector2DUnit(v);
}

void QkMatrix2DMakeIdentity(double* M) {
  for (int i = 0; i < 9; ++i) M[i] = (i % 4 == 0) ? 1.0 : 0.0;
}

void QkMatrix2DConcatenate(const double* N, double* M) {
  double old[9];
  // Later entries still need the old rows while M is being overwritten, hence the copy; N is read
  // in place.
  std::memcpy(old, M, sizeof old);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += N[3 * i + k] * old[3 * k + j];
      M[3 * i + j] = s;
    }
}

// The turn is about the origin, so a translation already in M turns as well: translate by (1, 0),
// rotate by pi/2, and the origin lands at about (0, 1).
void QkMatrix2DRotate(double angle, double* M) {
  const double c = std::cos(angle), s = std::sin(angle);
  const double B[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
  QkMatrix2DConcatenate(B, M);
}

void QkMatrix2DTranslate(double tx, double ty, double* M) {
  // The offset applies after what M already does: scale by 2, then translate by 3 takes x = 1 to
  // 5; the other order gives 8.
  const double B[9] = {1, 0, tx, 0, 1, ty, 0, 0, 1};
  QkMatrix2DConcatenate(B, M);
}

void QkMatrix2DTranslateV(const double* t, double* M) { QkMatrix2DTranslate(t[0], t[1], M); }

void QkMatrix2DScale(double sx, double sy, double* M) {
  const double B[9] = {sx, 0, 0, 0, sy, 0, 0, 0, 1};
  QkMatrix2DConcatenate(B, M);
}

void QkMatrix2DScaleV(const double* s, double* M) { QkMatrix2DScale(s[0], s[1], M); }

void QkTransform(const double* p, double* out, const double* M) {
  // The bottom row of M is not read and nothing is divided, so only affine matrices give the right
  // point.
  out[0] = M[0] * p[0] + M[1] * p[1] + M[2];
  out[1] = M[3] * p[0] + M[4] * p[1] + M[5];
}

void QkTransformInPlace(double* p, const double* M) {
  const double in[2] = {p[0], p[1]};
  QkTransform(in, p, M);
}

// ---- 3-D, single precision ------------------------------------------------------------------

void QkVector3DAdd(const float* a, const float* b, float* out) {
  for (int i = 0; i < 3; ++i) out[i] = a[i] + b[i];
}

void QkVector3DSubtract(const float* a, const float* b, float* out) {
  for (int i = 0; i < 3; ++i) out[i] = a[i] - b[i];
}

void QkVector3DCross(const float* a, const float* b, float* out) {
  // out[0] is written before a[0] and b[0] are read again below, so out must be neither a nor b.
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

void QkVector3DNormal(const float* a, const float* b, float* out) { QkVector3DCross(a, b, out); }

float QkVector3DDot(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The sum of squares in float, its root in double.
float QkVector3DMagnitude(const float* a) {
  // The squares must fit in a float: a component of 2e19 already makes the sum infinite.
  const float sq = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
  return static_cast<float>(std::sqrt(static_cast<double>(sq)));
}

void QkVector3DUnit(float* v) {
  const float len = QkVector3DMagnitude(v);
  if (len == 0.0f) return;  // left as it is rather than 0/0
  for (int i = 0; i < 3; ++i) v[i] /= len;
}

void QkVector3DUnitNormal(const float* a, const float* b, float* out) {
  QkVector3DCross(a, b, out);
  QkVector3DUnit(out);
}

// v[3] keeps its value, so a second call divides again: (2, 4, 6, 2) becomes (1, 2, 3, 2), then
// (0.5, 1, 1.5, 2).
void QkVector3DHomogenize(float* v) {
  const float w = v[3];
  if (w == 0.0f) return;  // a point at infinity stays as it was
  for (int i = 0; i < 3; ++i) v[i] /= w;
}

void QkMatrix3DMakeIdentity(float* M) {
  for (int i = 0; i < 16; ++i) M[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

void QkMatrix3DConcatenate(const float* N, float* M) {
  float old[16];
  std::memcpy(old, M, sizeof old);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      float s = 0.0f;
      for (int k = 0; k < 4; ++k) s += N[4 * i + k] * old[4 * k + j];
      M[4 * i + j] = s;
    }
}

// The axis (x, y, z) is used as given and must have unit length, otherwise B also scales and
// skews.
void QkMatrix3DRotate(float x, float y, float z, float angle, float* M) {
  const double a = angle;
  // 1 - cos is formed in double before narrowing; at an angle of 1e-4 the cosine rounds to 1 in
  // float and t would become 0.
  const float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a)),
              t = static_cast<float>(1.0 - std::cos(a));
  const float B[16] = {t * x * x + c,     t * x * y + s * z, t * x * z - s * y, 0,
                       t * x * y - s * z, t * y * y + c,     t * y * z + s * x, 0,
                       t * x * z + s * y, t * y * z - s * x, t * z * z + c,     0,
                       0,                 0,                 0,                 1};
  QkMatrix3DConcatenate(B, M);
}

void QkMatrix3DTranslate(float x, float y, float z, float* M) {
  // The offsets are multiplied by the w of the vector, so one with w = 0 is not moved.
  const float B[16] = {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1};
  QkMatrix3DConcatenate(B, M);
}

void QkMatrix3DTranslateV(const float* t, float* M) { QkMatrix3DTranslate(t[0], t[1], t[2], M); }

void QkMatrix3DScale(float x, float y, float z, float* M) {
  const float B[16] = {x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1};
  QkMatrix3DConcatenate(B, M);
}

void QkMatrix3DScaleV(const float* s, float* M) { QkMatrix3DScale(s[0], s[1], s[2], M); }

// The w row is computed too but not divided by; QkVector3DHomogenize does that step.
void Qk3DTransform(const float* in, float* out, const float* M) {
  for (int i = 0; i < 4; ++i) {
    float s = 0.0f;
    for (int k = 0; k < 4; ++k) s += M[4 * i + k] * in[k];
    out[i] = s;
  }
}

void Qk3DTransformInPlace(float* v, const float* M) {
  float in[4];
  std::memcpy(in, v, sizeof in);
  Qk3DTransform(in, v, M);
}

// Solves p1 + u * d1 = p3 + v * d2 for u. With (0, 0)-(2, 2) and (0, 2)-(2, 0), den is -8, the
// numerator -4, u is 0.5 and the point (1, 1).
int QkGetLineIntersection(float* out, const float* p1, const float* p2, const float* p3, const float* p4) {
  const float d1x = p2[0] - p1[0], d1y = p2[1] - p1[1];
  const float d2x = p4[0] - p3[0], d2y = p4[1] - p3[1];
  // A product of two floats is exact in double, so den is 0 only if the rounded directions are
  // truly parallel or one pair of points coincides.
  const double den = static_cast<double>(d1x) * d2y - static_cast<double>(d1y) * d2x;
  if (den == 0.0) return 0;
  const double ex = static_cast<double>(p3[0]) - p1[0], ey = static_cast<double>(p3[1]) - p1[1];
  const float u = static_cast<float>((ex * d2y - ey * d2x) / den);
  out[0] = d1x * u + p1[0];
  out[1] = d1y * u + p1[1];
  return 1;
}
