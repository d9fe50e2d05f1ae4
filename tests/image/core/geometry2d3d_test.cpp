// 2-D double-precision and 3-D single-precision geometry, and line intersection.

#include <gtest/gtest.h>

#include <cmath>

#include "image/core/geometry/qkgeometry2d3d.h"

namespace {

TEST(Geometry2D, Vectors) {
  const double a[2] = {5, 7}, b[2] = {2, 3};
  double out[2];
  QkVector2DSubtract(a, b, out);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 4);
  QkVector2DAdd(a, b, out);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 10);
  EXPECT_EQ(QkVector2DDot(a, b), 31);
  // 5 * 3 - 7 * 2 = 1; swapping the arguments would change the sign.
  EXPECT_EQ(QkVector2DCross(a, b), 1);

  double n[2] = {1, 2};
  QkVector2DNormal(n);
  EXPECT_EQ(n[0], 2);
  EXPECT_EQ(n[1], 1);
  double un[2] = {3, 4};
  QkVector2DUnitNormal(un);
  EXPECT_DOUBLE_EQ(un[0], 0.8);
  EXPECT_DOUBLE_EQ(un[1], 0.6);
  double zero[2] = {0, 0};
  QkVector2DUnit(zero);  // no direction: stays zero, no NaN
  EXPECT_EQ(zero[0], 0);
  EXPECT_EQ(zero[1], 0);
}

TEST(Geometry2D, MatricesTurnCounterClockwiseInCallOrder) {
  double M[9], p[2];
  QkMatrix2DMakeIdentity(M);
  QkMatrix2DRotate(M_PI / 2, M);
  const double x[2] = {1, 0}, o[2] = {0, 0};
  QkTransform(x, p, M);
  EXPECT_NEAR(p[0], 0, 1e-15);
  EXPECT_NEAR(p[1], 1, 1e-15);

  QkMatrix2DMakeIdentity(M);
  // Later calls act after earlier ones: the origin first moves to (1, 0) and then turns to (0, 1).
  // In the opposite order it would end at (1, 0).
  QkMatrix2DTranslate(1, 0, M);
  QkMatrix2DRotate(M_PI / 2, M);
  QkTransform(o, p, M);
  EXPECT_NEAR(p[0], 0, 1e-15);
  EXPECT_NEAR(p[1], 1, 1e-15);

  QkMatrix2DMakeIdentity(M);
  const double s[2] = {2, 3}, t[2] = {1, -1};
  QkMatrix2DScaleV(s, M);
  QkMatrix2DTranslateV(t, M);
  double q[2] = {1, 1};
  QkTransformInPlace(q, M);
  // (1, 1) is scaled to (2, 3) and then moved by (1, -1) to (3, 2); moving first would give (4,
  // 0).
  EXPECT_EQ(q[0], 3);
  EXPECT_EQ(q[1], 2);
}

TEST(Geometry3D, VectorsAndMatrices) {
  float M[16];
  // Filled with 7 so that an element the identity call failed to write would show. The diagonal
  // sits at indices 0, 5, 10 and 15.
  for (float& m : M) m = 7;
  QkMatrix3DMakeIdentity(M);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(M[i], i % 5 == 0 ? 1.0f : 0.0f) << i;

  QkMatrix3DRotate(0, 0, 1, float(M_PI / 2), M);
  const float x[4] = {1, 0, 0, 1};
  float p[4];
  Qk3DTransform(x, p, M);
  EXPECT_NEAR(p[0], 0, 1e-6);
  // A positive angle about +z takes +x to -y here, the opposite sense to the 2-D rotation, so
  // angles cannot be carried over between the two unchanged.
  EXPECT_NEAR(p[1], -1, 1e-6);
  EXPECT_NEAR(p[2], 0, 1e-6);
  EXPECT_EQ(p[3], 1);

  QkMatrix3DMakeIdentity(M);
  const float s[3] = {2, 3, 4}, t[3] = {1, 1, 1};
  QkMatrix3DScaleV(s, M);
  QkMatrix3DTranslateV(t, M);
  float v[4] = {1, 1, 1, 1};
  Qk3DTransformInPlace(v, M);
  EXPECT_EQ(v[0], 3);
  EXPECT_EQ(v[1], 4);
  EXPECT_EQ(v[2], 5);

  const float a[3] = {2, 0, 0}, b[3] = {0, 3, 0};
  float n[3];
  QkVector3DUnitNormal(a, b, n);
  EXPECT_EQ(n[2], 1);
  QkVector3DNormal(a, b, n);
  // The unnormalized cross product keeps its length, 2 * 3 = 6, where the unit version above gives
  // 1.
  EXPECT_EQ(n[2], 6);
  EXPECT_EQ(QkVector3DDot(a, b), 0);
  // 3e19 squared is 9e38, above the float maximum of about 3.4e38, so the result is infinite
  // although the true length, 5e19, would fit.
  const float big[3] = {3e19f, 4e19f, 0};  // squares overflow float: the length follows suit
  EXPECT_TRUE(std::isinf(QkVector3DMagnitude(big)));
  float u[3] = {0, 3, 4};
  QkVector3DUnit(u);
  EXPECT_FLOAT_EQ(u[1], 0.6f);
  float z[3] = {0, 0, 0};
  QkVector3DUnit(z);
  EXPECT_EQ(z[0], 0);
  QkVector3DUnitNormal(a, a, n);  // parallel: stays the zero cross product
  EXPECT_EQ(n[0], 0);
  EXPECT_EQ(n[2], 0);
  // Homogenizing divides by the fourth component, 6 / 2 = 3. With 0 there, a point at infinity,
  // the vector is left as it was.
  float h[4] = {2, 4, 6, 2}, inf[4] = {2, 4, 6, 0};
  QkVector3DHomogenize(h);
  EXPECT_EQ(h[2], 3);
  QkVector3DHomogenize(inf);
  EXPECT_EQ(inf[0], 2);
}

TEST(Geometry2D, LineIntersection) {
  struct Case {
    float p[4][2];
    int ret;
    float x, y;
  };
  // The points define endless lines, not segments. In the last case y = 1e-7 x reaches y = 1 at x
  // = 1e7, so a slope difference that small must not be treated as parallel.
  const Case cases[] = {
      {{{0, 0}, {2, 2}, {0, 2}, {2, 0}}, 1, 1, 1},
      {{{0, 0}, {1, 0}, {0, 1}, {5, 1}}, 0, -9, -9},  // parallel: out untouched
      {{{0, 0}, {1, 0}, {3, 1}, {3, 2}}, 1, 3, 0},    // beyond the first pair
      {{{0, 0}, {1, 1e-7f}, {0, 1}, {1, 1}}, 1, 1e7f, 1},  // nearly parallel: far away
  };
  for (const Case& c : cases) {
    // The preset -9 makes a write to the output visible when the call returns 0.
    float out[2] = {-9, -9};
    EXPECT_EQ(QkGetLineIntersection(out, c.p[0], c.p[1], c.p[2], c.p[3]), c.ret);
    EXPECT_FLOAT_EQ(out[0], c.x);
    EXPECT_FLOAT_EQ(out[1], c.y);
  }
}

}  // namespace
