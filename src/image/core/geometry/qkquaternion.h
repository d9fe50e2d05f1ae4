// How an image is placed: an orientation quaternion, the edit box (pivot, position, scale, Euler
// angles and an orientation) turned into a 3-D or 2-D matrix, and the camera. Plain value records
// of doubles; matrices are the double-precision kit's (row-major, column vectors, builders
// append), angles in radians.
#pragma once

#include "base/qkapi.h"

// (w, x, y, z), scalar first; the identity is (1, 0, 0, 0).
struct QK_API tQKQUATERNION {
  double w, x, y, z;

  void SetToIdentity();
  // 1 when w is within 1e-12 of 1 and x, y, z within 1e-12 of 0 ((-1, 0, 0, 0) is not).
  int IsIdentity() const;
  // w = cos(angle / 2), (x, y, z) = axis sin(angle / 2); the axis is not normalised.
  void Set(double angle, double ax, double ay, double az);
  // The angle and unit axis; angle 0 and axis (1, 0, 0) when the vector part is (nearly) zero.
  void Get(double* angle, double* ax, double* ay, double* az) const;
  // The rotation about X by ax, then about Y by ay, then about Z by az (qx qy qz).
  void SetEulerAngles(double ax, double ay, double az);
  // The inverse of SetEulerAngles for ay strictly inside -pi/2..pi/2; at gimbal lock ax = 0.
  void GetEulerAngles(double* ax, double* ay, double* az) const;
  void Concatenate(const tQKQUATERNION& q);  // this = this q
  // Moves this toward q (or -q, whichever is nearer) by the fraction t; not renormalised. Left
  // unchanged when the two are less than 1e-12 radians apart.
  void Slerp(const tQKQUATERNION& q, double t);
};
static_assert(sizeof(tQKQUATERNION) == 32);

struct QK_API tBOUNDINGEDITBOX {
  double pivot[4];     // x, y, z, w: the point the Euler rotation turns about
  double position[4];  // translation applied last
  double scale[4];
  double angles[4];    // Euler angles about x, y, z
  tQKQUATERNION orientation;

  void SetToDefault();
  // append 0 starts from the identity; otherwise the box's transform is appended to M. Scale,
  // Euler rotation about the pivot, the orientation about the image of the origin, position.
  void GetMatrix(double* M, int append) const;
  // The same walk in the plane: z collapses to 0, only the z angles are used.
  void Get2DMatrix(double* M, int append) const;
  void Merge(const tBOUNDINGEDITBOX& other);
  // Undoes Merge; a scale of other within 1e-12 of 0 counts as 1.
  void Unmerge(const tBOUNDINGEDITBOX& other);
  int HasRotation() const;
  int HasInversion() const;  // a negative scale (zero is none)
  int IsIdentity() const;
  void FlattenTo2D(double zScale);
};
static_assert(sizeof(tBOUNDINGEDITBOX) == 160);

struct QK_API tCAMERASETTINGS {
  double fov;  // radians
  double unused1;
  double unused2[2];
  double eye[4];  // x, y, z, w
  double up[4];

  // Field of view fov; with perspective the eye stands where the square -1..1 of the plane z = 0
  // fills the vertical field of view, else at the origin.
  void Init(double fieldOfView, int perspective);
  void GetMatrix(double* M, int append) const;  // appends the translation by -eye
};
static_assert(sizeof(tCAMERASETTINGS) == 96);

// ---- The library's own helpers
tQKQUATERNION* QkQuaternion_Multiply(tQKQUATERNION* out, const tQKQUATERNION* a, const tQKQUATERNION* b);
void QkQuaternion_SetEulerAngles(tQKQUATERNION* q, double ax, double ay, double az);
tQKQUATERNION* QkQuaternion_FromEulerArray(tQKQUATERNION* q, const double* e);
void QkQuaternion_GetEulerAngles(double* ax, double* ay, double* az, const tQKQUATERNION* q);
// The rotation in column-vector form, nine doubles row-major.
double* QkQuaternion_ToMatrix3x3(double* out, const tQKQUATERNION* q);
double* QkMatrix3x3_GetEulerAngles(double* out, const double* m);         // no gimbal-lock branch
double* QkMatrix3x3_GetEulerAnglesChecked(double* out, const double* m);  // as GetEulerAngles
void QkVector3_Set(double* v, double x, double y, double z);
void QkQuaternion_SetComponents(tQKQUATERNION* q, double a, double b, double c, double d);
