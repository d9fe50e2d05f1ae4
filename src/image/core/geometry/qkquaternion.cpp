// Quaternions, the edit box and the camera.
#include "image/core/geometry/qkquaternion.h"

#include <algorithm>
#include <cmath>

#include "image/core/geometry/qkgeometrydp.h"

namespace {
// Converts between quaternions, Euler angles and 3x3 matrices, and turns an edit box or camera
// into a 4x4 matrix. The free helpers fix one convention, the product qx qy qz, and the
// quaternion's Euler methods forward to them. The box methods append builder calls, so their call
// order is the order in which points are transformed. Merge and Unmerge work on the box's fields,
// not on matrices. Quaternions are expected to have unit length, and nothing here renormalises
// them.
bool Near(double v, double target, double tol) { return v >= target - tol && v <= target + tol; }
double Clamp1(double v) { return std::clamp(v, -1.0, 1.0); }
}  // namespace

// ---- Helpers --------------------------------------------------------------------------------

tQKQUATERNION* QkQuaternion_Multiply(tQKQUATERNION* out, const tQKQUATERNION* a, const tQKQUATERNION* b) {
  // The product is finished in a local before the store, so out may be a or b.
  const tQKQUATERNION r{a->w * b->w - a->x * b->x - a->y * b->y - a->z * b->z,
                        a->w * b->x + a->x * b->w + a->y * b->z - a->z * b->y,
                        a->w * b->y - a->x * b->z + a->y * b->w + a->z * b->x,
                        a->w * b->z + a->x * b->y - a->y * b->x + a->z * b->w};
  *out = r;
  return out;
}

// Multiplies out qx qy qz from the half angles. With (0, 0, pi/2) only c3 and s3 matter, and the
// result is (0.7071, 0, 0, 0.7071).
void QkQuaternion_SetEulerAngles(tQKQUATERNION* q, double ax, double ay, double az) {
  const double c1 = std::cos(ax / 2), s1 = std::sin(ax / 2);
  const double c2 = std::cos(ay / 2), s2 = std::sin(ay / 2);
  const double c3 = std::cos(az / 2), s3 = std::sin(az / 2);
  QkQuaternion_SetComponents(q, c1 * c2 * c3 - s1 * s2 * s3, s1 * c2 * c3 + c1 * s2 * s3,
                             c1 * s2 * c3 - s1 * c2 * s3, c1 * c2 * s3 + s1 * s2 * c3);
}

tQKQUATERNION* QkQuaternion_FromEulerArray(tQKQUATERNION* q, const double* e) {
  QkQuaternion_SetEulerAngles(q, e[0], e[1], e[2]);
  return q;
}

// Reads the angles off the elements QkQuaternion_ToMatrix3x3 would produce. r is element 2, the
// sine of the y angle; the two atan2 calls divide out the common factor cos(ay), which vanishes as
// |r| reaches 1, hence the separate branch.
void QkQuaternion_GetEulerAngles(double* ax, double* ay, double* az, const tQKQUATERNION* q) {
  const double w = q->w, x = q->x, y = q->y, z = q->z;
  const double r = 2 * w * y + 2 * x * z;
  if (1.0 - std::fabs(Clamp1(r)) > 1e-12) {
    *ax = -std::atan2(2 * y * z - 2 * w * x, w * w - x * x - y * y + z * z);
    *ay = std::asin(Clamp1(r));
    *az = -std::atan2(2 * x * y - 2 * w * z, w * w + x * x - y * y - z * z);
    return;
  }
  // Gimbal lock: x and z turn about one axis; all of it goes to z.
  const double u = 2 * w * z + 2 * x * y, v = 2 * x * z - 2 * w * y;
  *ax = 0;
  // With ay = -pi/2 only az - ax can be recovered, with +pi/2 only ax + az, and that value is
  // stored in az. The +pi/2 case ends in -2 pi..0: an original az of pi/2 gives u = 1, v = 0 and
  // so -pi/2 - pi = -3 pi/2, the same turn.
  if (std::fabs(-1.0 - r) < 1e-12) {
    *ay = -M_PI / 2;
    *az = std::atan2(u, v);
  } else {
    *ay = M_PI / 2;
    *az = std::atan2(-u, v) - M_PI;
  }
}

// A quaternion that is not of unit length gives the rotation scaled by its squared length. A
// quarter turn about z, w = z = 0.7071, gives m[1] = -1 and m[3] = 1, so (1, 0, 0) goes to (0, 1,
// 0); the axis-and-angle QkMatrixDP_Rotate turns the opposite way.
double* QkQuaternion_ToMatrix3x3(double* out, const tQKQUATERNION* q) {
  const double w = q->w, x = q->x, y = q->y, z = q->z;
  const double m[9] = {w * w + x * x - y * y - z * z, 2 * x * y - 2 * w * z,         2 * w * y + 2 * x * z,
                       2 * w * z + 2 * x * y,         w * w - x * x + y * y - z * z, 2 * y * z - 2 * w * x,
                       2 * x * z - 2 * w * y,         2 * w * x + 2 * y * z,         w * w - x * x - y * y + z * z};
  std::copy(m, m + 9, out);
  return out;
}

// Near gimbal lock both atan2 calls get two arguments close to zero, so the x and z angles mean
// little there; the checked form handles that case.
double* QkMatrix3x3_GetEulerAngles(double* out, const double* m) {
  QkVector3_Set(out, -std::atan2(m[5], m[8]), std::asin(Clamp1(m[2])), -std::atan2(m[1], m[0]));
  return out;
}

double* QkMatrix3x3_GetEulerAnglesChecked(double* out, const double* m) {
  const double r = m[2];
  if (1.0 - std::fabs(Clamp1(r)) > 1e-12) return QkMatrix3x3_GetEulerAngles(out, m);
  if (std::fabs(-1.0 - r) < 1e-12)
    QkVector3_Set(out, 0, -M_PI / 2, std::atan2(m[3], m[6]));
  else
    QkVector3_Set(out, 0, M_PI / 2, std::atan2(-m[3], m[6]) - M_PI);
  return out;
}

void QkVector3_Set(double* v, double x, double y, double z) {
  v[0] = x;
  v[1] = y;
  v[2] = z;
}

void QkQuaternion_SetComponents(tQKQUATERNION* q, double a, double b, double c, double d) {
  q->w = a;
  q->x = b;
  q->y = c;
  q->z = d;
}

// ---- tQKQUATERNION --------------------------------------------------------------------------

void tQKQUATERNION::SetToIdentity() { QkQuaternion_SetComponents(this, 1, 0, 0, 0); }

int tQKQUATERNION::IsIdentity() const {
  return Near(w, 1, 1e-12) && Near(x, 0, 1e-12) && Near(y, 0, 1e-12) && Near(z, 0, 1e-12) ? 1 : 0;
}

void tQKQUATERNION::Set(double angle, double ax, double ay, double az) {
  const double s = std::sin(angle / 2);
  QkQuaternion_SetComponents(this, std::cos(angle / 2), ax * s, ay * s, az * s);
}

void tQKQUATERNION::Get(double* angle, double* ax, double* ay, double* az) const {
  const double n = x * x + y * y + z * z;
  // The test is on the squared length, so a vector part shorter than 1e-6 counts as no rotation
  // and the division below stays well defined. acos gives 0..pi, so the angle lies in 0..2 pi.
  if (n > 1e-12) {
    const double len = std::sqrt(n);
    *angle = 2 * std::acos(Clamp1(w));
    *ax = x / len;
    *ay = y / len;
    *az = z / len;
  } else {
    *angle = 0;
    *ax = 1;
    *ay = 0;
    *az = 0;
  }
}

void tQKQUATERNION::SetEulerAngles(double ax, double ay, double az) { QkQuaternion_SetEulerAngles(this, ax, ay, az); }

void tQKQUATERNION::GetEulerAngles(double* ax, double* ay, double* az) const {
  QkQuaternion_GetEulerAngles(ax, ay, az, this);
}

void tQKQUATERNION::Concatenate(const tQKQUATERNION& q) {
  const tQKQUATERNION self = *this;
  QkQuaternion_Multiply(this, &self, &q);
}

void tQKQUATERNION::Slerp(const tQKQUATERNION& q, double t) {
  double d = w * q.w + x * q.x + y * q.y + z * q.z;
  // q and -q are the same rotation. Taking the one with a non-negative dot product keeps theta
  // within 0..pi/2, so the sine below is small only when the two nearly coincide.
  const bool flip = d < 0;
  if (flip) d = -d;
  const double theta = std::acos(Clamp1(d));
  if (std::fabs(theta) < 1e-12) return;
  const double st = std::sin(theta);
  // From the identity to (0, 0, 0, 1) with t = 0.5, theta is pi/2 and both weights are 0.7071,
  // which gives (0.7071, 0, 0, 0.7071), half of the half turn.
  const double k0 = std::sin((1 - t) * theta) / st;
  double k1 = std::sin(t * theta) / st;
  if (flip) k1 = -k1;
  w = k0 * w + k1 * q.w;
  x = k0 * x + k1 * q.x;
  y = k0 * y + k1 * q.y;
  z = k0 * z + k1 * q.z;
}

// ---- tBOUNDINGEDITBOX -----------------------------------------------------------------------

void tBOUNDINGEDITBOX::SetToDefault() {
  // Only the fourth component starts at 1; IsIdentity checks it too, so a box filled with zeros is
  // not an identity.
  for (int i = 0; i < 4; ++i) pivot[i] = position[i] = angles[i] = (i == 3) ? 1.0 : 0.0;
  for (double& s : scale) s = 1.0;
  orientation.SetToIdentity();
}

void tBOUNDINGEDITBOX::GetMatrix(double* M, int append) const {
  if (!append) QkMatrixDP_MakeIdentity(M);
  // Scaling comes before the pivot is subtracted, so the pivot is in scaled units: with scale 2
  // and pivot 10, the point at 5 is the one that stays put.
  QkMatrixDP_Scale(M, scale[0], scale[1], scale[2]);
  QkMatrixDP_Translate(M, -pivot[0], -pivot[1], -pivot[2]);
  QkMatrixDP_Rotate(M, 1, 0, 0, angles[0]);
  QkMatrixDP_Rotate(M, 0, 1, 0, angles[1]);
  QkMatrixDP_Rotate(M, 0, 0, 1, angles[2]);
  QkMatrixDP_Translate(M, pivot[0], pivot[1], pivot[2]);
  // These must be copied before the next Translate changes column 3. When appending, they include
  // whatever M already held.
  const double tx = M[3], ty = M[7], tz = M[11];  // where the origin is now
  QkMatrixDP_Translate(M, -tx, -ty, -tz);
  QkMatrixDP_Rotate(M, &orientation);
  QkMatrixDP_Translate(M, tx, ty, tz);
  QkMatrixDP_Translate(M, position[0], position[1], position[2]);
}

void tBOUNDINGEDITBOX::Get2DMatrix(double* M, int append) const {
  if (!append) QkMatrixDP_MakeIdentity(M);
  // The zero z scale clears the matrix's z row, so the result has no inverse.
  QkMatrixDP_Scale(M, scale[0], scale[1], 0);
  QkMatrixDP_Translate(M, -pivot[0], -pivot[1], 0);
  QkMatrixDP_Rotate(M, 0, 0, 1, angles[2]);
  QkMatrixDP_Translate(M, pivot[0], pivot[1], 0);
  const double tx = M[3], ty = M[7];
  double ax, ay, az;
  orientation.GetEulerAngles(&ax, &ay, &az);
  QkMatrixDP_Translate(M, -tx, -ty, 0);
  QkMatrixDP_Rotate(M, 0, 0, 1, az);
  QkMatrixDP_Translate(M, tx, ty, 0);
  QkMatrixDP_Translate(M, position[0], position[1], 0);
}

void tBOUNDINGEDITBOX::Merge(const tBOUNDINGEDITBOX& other) {
  // Stops before the fourth components, which keep their own values. Offsets and angles add while
  // scales multiply, so the outcome is in general not the product of the two boxes' matrices.
  for (int i = 0; i < 3; ++i) {
    pivot[i] += other.pivot[i];
    position[i] += other.position[i];
    angles[i] += other.angles[i];
    scale[i] *= other.scale[i];
  }
  orientation.Concatenate(other.orientation);
}

void tBOUNDINGEDITBOX::Unmerge(const tBOUNDINGEDITBOX& other) {
  for (int i = 0; i < 3; ++i) {
    pivot[i] -= other.pivot[i];
    position[i] -= other.position[i];
    angles[i] -= other.angles[i];
    // Avoids dividing by zero. A scale of 3 merged with 2 is 6 and comes back as 3, but one merged
    // with 0 stays 0.
    const double s = std::fabs(other.scale[i]) > 1e-12 ? other.scale[i] : 1.0;
    scale[i] *= 1.0 / s;
  }
  double a[3], b[3];
  orientation.GetEulerAngles(&a[0], &a[1], &a[2]);
  other.orientation.GetEulerAngles(&b[0], &b[1], &b[2]);
  orientation.SetEulerAngles(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

int tBOUNDINGEDITBOX::HasRotation() const {
  if (!orientation.IsIdentity()) return 1;
  // Angles are compared as stored, without reducing whole turns, so 2 pi counts as a rotation.
  for (int i = 0; i < 3; ++i)
    if (!Near(angles[i], 0, 1e-12)) return 1;
  return 0;
}

int tBOUNDINGEDITBOX::HasInversion() const {
  return scale[0] < 0.0 || scale[1] < 0.0 || scale[2] < 0.0 ? 1 : 0;
}

int tBOUNDINGEDITBOX::IsIdentity() const {
  if (!orientation.IsIdentity()) return 0;
  for (int i = 0; i < 3; ++i)
    if (!Near(pivot[i], 0, 1e-12) || !Near(position[i], 0, 1e-12) || !Near(angles[i], 0, 1e-12)) return 0;
  const auto one = [](double v) { return v >= 0.999999999999 && v <= 1.000000000001; };
  if (!one(pivot[3]) || !one(position[3]) || !one(angles[3])) return 0;
  for (double s : scale)
    if (!one(s)) return 0;
  return 1;
}

// Leaves the x and y parts of pivot, position and scale and the z angle alone; of the orientation
// only its z Euler angle survives.
void tBOUNDINGEDITBOX::FlattenTo2D(double zScale) {
  scale[2] = zScale;
  pivot[2] = 0;
  position[2] = 0;
  angles[0] = angles[1] = 0;
  double ax, ay, az;
  orientation.GetEulerAngles(&ax, &ay, &az);
  orientation.SetEulerAngles(0, 0, az);
}

// ---- tCAMERASETTINGS ------------------------------------------------------------------------

void tCAMERASETTINGS::Init(double fieldOfView, int perspective) {
  *this = tCAMERASETTINGS{};
  fov = fieldOfView;
  unused1 = 1.0;
  // At this distance half the field of view spans exactly 1: a fov of pi/2 gives tan(pi/4) = 1 and
  // an eye at z = -1. A perspective fov must not be 0, where the tangent vanishes.
  eye[2] = perspective ? -(1.0 / std::tan(fieldOfView / 2)) : 0.0;
  eye[3] = 1.0;
  up[1] = 1.0;
  up[3] = 1.0;
}

// Only the eye's x, y, z matter here; fov and up do not enter. An eye at z = -1 moves the plane z
// = 0 to z = 1.
void tCAMERASETTINGS::GetMatrix(double* M, int append) const {
  if (!append) QkMatrixDP_MakeIdentity(M);
  QkMatrixDP_Translate(M, -eye[0], -eye[1], -eye[2]);
}
