// Quaternions, the edit box and the camera.

#include <gtest/gtest.h>

#include <cmath>

#include "image/core/geometry/qkgeometrydp.h"
#include "image/core/geometry/qkquaternion.h"

namespace {

void ExpectMatrixNear(const double* a, const double* b, double tol) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], tol) << "element " << i;
}

TEST(Quaternion, IdentityAxisAngleAndProduct) {
  struct Case {
    tQKQUATERNION q;
    int identity;
  };
  const Case cases[] = {{{1, 0, 0, 0}, 1},        {{-1, 0, 0, 0}, 0},      {{1 + 1e-12, 0, 0, 0}, 1},
                        {{1 + 2e-12, 0, 0, 0}, 0}, {{1, 0, 1e-12, 0}, 1}, {{1, 0, 0, -2e-12}, 0}};
  for (const Case& c : cases) EXPECT_EQ(c.q.IsIdentity(), c.identity) << c.q.w << " " << c.q.z;

  tQKQUATERNION q{};
  q.SetToIdentity();
  double a = 9, x = 9, y = 9, z = 9;
  q.Get(&a, &x, &y, &z);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(z, 0);
  q.Set(1.2, 0, 0, 2);  // the axis is not normalised on the way in, but is on the way out
  q.Get(&a, &x, &y, &z);
  EXPECT_NEAR(a, 1.2, 1e-12);
  EXPECT_NEAR(z, 1, 1e-15);

  // Appending the rotation of a and then of b equals appending the rotation of a b.
  tQKQUATERNION qa{}, qb{};
  qa.Set(0.7, 0.6, 0.8, 0);
  qb.Set(-1.1, 0, 0.6, 0.8);
  double M1[16], M2[16];
  QkMatrixDP_MakeIdentity(M1);
  QkMatrixDP_MakeIdentity(M2);
  QkMatrixDP_Rotate(M1, &qa);
  QkMatrixDP_Rotate(M1, &qb);
  tQKQUATERNION ab = qa;
  ab.Concatenate(qb);
  QkMatrixDP_Rotate(M2, &ab);
  ExpectMatrixNear(M1, M2, 1e-14);

  // The 3x3 form is the transpose of what the matrix builder appends.
  double m3[9];
  QkQuaternion_ToMatrix3x3(m3, &ab);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(m3[3 * r + c], M2[4 * c + r], 1e-14);
}

TEST(Quaternion, EulerAngles) {
  tQKQUATERNION q{};
  double ax, ay, az;
  q.SetEulerAngles(0.3, 0.5, 0.7);
  q.GetEulerAngles(&ax, &ay, &az);
  EXPECT_NEAR(ax, 0.3, 1e-12);
  EXPECT_NEAR(ay, 0.5, 1e-12);
  EXPECT_NEAR(az, 0.7, 1e-12);
  double m[9], e[3];
  QkMatrix3x3_GetEulerAnglesChecked(e, QkQuaternion_ToMatrix3x3(m, &q));
  EXPECT_NEAR(e[0], 0.3, 1e-12);
  EXPECT_NEAR(e[2], 0.7, 1e-12);

  // The Euler quaternion is the axis-angle rotations about X, Y and Z in that order.
  double A[16], B[16];
  QkMatrixDP_MakeIdentity(A);
  QkMatrixDP_MakeIdentity(B);
  QkMatrixDP_Rotate(A, 1, 0, 0, 0.3);
  QkMatrixDP_Rotate(A, 0, 1, 0, 0.5);
  QkMatrixDP_Rotate(A, 0, 0, 1, 0.7);
  QkMatrixDP_Rotate(B, &q);
  ExpectMatrixNear(A, B, 1e-14);

  // Gimbal lock: x folds into z.
  for (double sign : {1.0, -1.0}) {
    q.SetEulerAngles(0.3, sign * M_PI / 2, 0.5);
    q.GetEulerAngles(&ax, &ay, &az);
    EXPECT_EQ(ax, 0);
    EXPECT_NEAR(ay, sign * M_PI / 2, 1e-12);
    if (sign > 0) {
      EXPECT_NEAR(az, 0.8 - 2 * M_PI, 1e-12);
    }
    tQKQUATERNION back{};
    back.SetEulerAngles(ax, ay, az);  // the same rotation
    QkMatrixDP_MakeIdentity(A);
    QkMatrixDP_MakeIdentity(B);
    QkMatrixDP_Rotate(A, &q);
    QkMatrixDP_Rotate(B, &back);
    ExpectMatrixNear(A, B, 1e-9);
    QkMatrix3x3_GetEulerAnglesChecked(e, QkQuaternion_ToMatrix3x3(m, &q));
    EXPECT_NEAR(e[1], ay, 1e-12);
    EXPECT_NEAR(e[2], az, 1e-12);
  }
}

TEST(Quaternion, Slerp) {
  tQKQUATERNION a{}, b{};
  a.Set(0.2, 0, 0, 1);
  b.Set(0.2 + 1e-13, 0, 0, 1);
  for (double t : {0.0, 0.5, 1.0}) {
    tQKQUATERNION c = a;
    c.Slerp(b, t);
    EXPECT_EQ(c.w, a.w);  // too close: unchanged, even at t = 1
    EXPECT_EQ(c.z, a.z);
  }
  b.Set(1.0, 0, 0, 1);
  tQKQUATERNION half = a;
  half.Slerp(b, 0.5);
  double ang, x, y, z;
  half.Get(&ang, &x, &y, &z);
  EXPECT_NEAR(ang, 0.6, 1e-12);
  // Toward -q when the dot product is negative: the short way round to the same rotation.
  const tQKQUATERNION negB{-b.w, -b.x, -b.y, -b.z};
  tQKQUATERNION viaNeg = a;
  viaNeg.Slerp(negB, 0.5);
  EXPECT_NEAR(viaNeg.w, half.w, 1e-15);
  EXPECT_NEAR(viaNeg.z, half.z, 1e-15);
}

tBOUNDINGEDITBOX DefaultBox() {
  tBOUNDINGEDITBOX b;
  b.SetToDefault();
  return b;
}

TEST(EditBox, Matrices) {
  tBOUNDINGEDITBOX box = DefaultBox();
  double M[16], I[16], p[4];
  QkMatrixDP_MakeIdentity(I);
  for (double& m : M) m = 5;
  box.GetMatrix(M, 0);
  ExpectMatrixNear(M, I, 0);
  box.Get2DMatrix(M, 0);
  EXPECT_EQ(M[10], 0);
  EXPECT_EQ(box.IsIdentity(), 1);

  box.angles[2] = M_PI / 2;
  box.pivot[0] = 10;
  box.GetMatrix(M, 0);
  const double onPivot[4] = {10, 0, 0, 1}, beside[4] = {11, 0, 0, 1};
  QkMatrixDP_Transform(p, onPivot, M);
  EXPECT_NEAR(p[0], 10, 1e-14);
  EXPECT_NEAR(p[1], 0, 1e-14);
  QkMatrixDP_Transform(p, beside, M);
  EXPECT_NEAR(p[0], 10, 1e-14);
  EXPECT_NEAR(p[1], -1, 1e-14);
  box.Get2DMatrix(M, 0);  // the same in the plane
  QkMatrixDP_Transform(p, beside, M);
  EXPECT_NEAR(p[0], 10, 1e-14);
  EXPECT_NEAR(p[1], -1, 1e-14);

  // The orientation turns about the image of the origin, then the position moves everything;
  // append keeps what M held.
  box = DefaultBox();
  box.scale[0] = 2;
  box.orientation.Set(M_PI / 2, 0, 0, 1);
  box.position[1] = 5;
  QkMatrixDP_MakeIdentity(M);
  QkMatrixDP_Translate(M, 3, 0, 0);
  box.GetMatrix(M, 1);
  const double one[4] = {1, 0, 0, 1};
  QkMatrixDP_Transform(p, one, M);  // (1,0,0) -> (4,0,0) -> scaled (8,0,0) -> about (6,0,0) -> (6,-2,0) -> (6,3,0)
  EXPECT_NEAR(p[0], 6, 1e-14);
  EXPECT_NEAR(p[1], 3, 1e-14);
  box.Get2DMatrix(M, 0);
  const double o3[4] = {1, 0, 7, 1};
  QkMatrixDP_Transform(p, o3, M);  // z collapses; (2,0) turned about the origin, then moved
  EXPECT_NEAR(p[0], 0, 1e-14);
  EXPECT_NEAR(p[1], 3, 1e-14);
  EXPECT_EQ(p[2], 0);
}

TEST(EditBox, TestsMergeAndFlatten) {
  tBOUNDINGEDITBOX box = DefaultBox();
  EXPECT_EQ(box.HasRotation(), 0);
  box.pivot[0] = 1;  // a pivot alone leaves the matrix alone but is no identity
  EXPECT_EQ(box.IsIdentity(), 0);
  box = DefaultBox();
  box.scale[3] = 1.000000000001;
  EXPECT_EQ(box.IsIdentity(), 1);
  box.scale[3] = 1.000000000002;
  EXPECT_EQ(box.IsIdentity(), 0);
  box = DefaultBox();
  box.angles[1] = 2e-12;
  EXPECT_EQ(box.HasRotation(), 1);
  box.scale[0] = 1, box.scale[1] = -1;
  EXPECT_EQ(box.HasInversion(), 1);
  box.scale[1] = 0;
  EXPECT_EQ(box.HasInversion(), 0);

  tBOUNDINGEDITBOX a = DefaultBox(), other = DefaultBox();
  a.pivot[0] = 1, a.position[1] = 2, a.angles[2] = 0.3, a.scale[0] = 3, a.scale[1] = 5;
  a.orientation.SetEulerAngles(0.1, 0.2, 0.3);
  other.pivot[0] = 4, other.position[1] = -1, other.angles[2] = 0.2, other.scale[0] = 0, other.scale[1] = 2;
  other.orientation.SetEulerAngles(0.05, 0.1, 0.1);
  tBOUNDINGEDITBOX m = a;
  m.Merge(other);
  EXPECT_EQ(m.pivot[0], 5);
  EXPECT_EQ(m.scale[1], 10);
  m.Unmerge(other);
  EXPECT_NEAR(m.pivot[0], 1, 1e-15);
  EXPECT_NEAR(m.position[1], 2, 1e-15);
  EXPECT_NEAR(m.angles[2], 0.3, 1e-15);
  EXPECT_EQ(m.scale[0], 0);  // merged with 0, and the 0 is no divisor on the way back
  EXPECT_NEAR(m.scale[1], 5, 1e-15);
  tBOUNDINGEDITBOX u = a;
  u.Unmerge(other);  // a zero scale of other leaves the scale as it was
  EXPECT_EQ(u.scale[0], 3);

  box = DefaultBox();
  box.pivot[2] = 4, box.position[2] = 5, box.angles[0] = 1, box.angles[1] = 1;
  box.orientation.SetEulerAngles(0.2, 0.3, 0.4);
  double ax, ay, az, az0;
  box.orientation.GetEulerAngles(&ax, &ay, &az0);
  box.FlattenTo2D(0.5);
  EXPECT_EQ(box.scale[2], 0.5);
  EXPECT_EQ(box.pivot[2], 0);
  EXPECT_EQ(box.position[2], 0);
  EXPECT_EQ(box.angles[0], 0);
  box.orientation.GetEulerAngles(&ax, &ay, &az);
  EXPECT_NEAR(ax, 0, 1e-15);
  EXPECT_NEAR(ay, 0, 1e-15);
  EXPECT_NEAR(az, az0, 1e-15);
}

TEST(Camera, InitAndMatrix) {
  tCAMERASETTINGS cam;
  for (double* d = &cam.fov; d < &cam.fov + 12; ++d) *d = 7;
  cam.Init(M_PI / 2, 1);
  EXPECT_NEAR(cam.eye[2], -1, 1e-12);
  EXPECT_EQ(cam.unused1, 1.0);
  EXPECT_EQ(cam.unused2[0], 0.0);
  EXPECT_EQ(cam.up[1], 1.0);
  EXPECT_EQ(cam.up[3], 1.0);
  double M[16], p[4];
  cam.GetMatrix(M, 0);
  const double o[4] = {0, 0, 0, 1};
  QkMatrixDP_Transform(p, o, M);
  EXPECT_NEAR(p[2], 1, 1e-12);
  // With the same fov the square -1..1 at z = 0 fills the projection's vertical view.
  QkMatrixDP_CreateProjectionMatrix(M, M_PI / 2, 1, 0.001, 100);
  double cm[16];
  cam.GetMatrix(cm, 0);
  const double top[4] = {0, 1, 0, 1};
  double t[4];
  QkMatrixDP_Transform(t, top, cm);
  QkMatrixDP_TransformInPlace(t, M);
  EXPECT_NEAR(t[1] / t[3], 1, 1e-12);
  cam.Init(M_PI / 2, 0);
  EXPECT_EQ(cam.eye[2], 0);
}

}  // namespace
