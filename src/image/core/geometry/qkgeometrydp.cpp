// Double-precision vectors, 4x4 matrices, frame matrices and homogeneous clipping.
#include "image/core/geometry/qkgeometrydp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/core/geometry/qkquaternion.h"

// ---- Vectors --------------------------------------------------------------------------------

void QkVectorDP_Add(double* out, const double* a, const double* b) {
  // Works component by component, so out may be a or b.
  for (int i = 0; i < 3; ++i) out[i] = a[i] + b[i];
}

void QkVectorDP_Subtract(double* out, const double* a, const double* b) {
  for (int i = 0; i < 3; ++i) out[i] = a[i] - b[i];
}

void QkVectorDP_Cross(double* out, const double* a, const double* b) {
  // The inputs are read again after out[0] is written, so out must be neither a nor b;
  // QkVectorDP_Normal and QkVectorDP_UnitNormal inherit this.
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

void QkVectorDP_Normal(double* out, const double* a, const double* b) { QkVectorDP_Cross(out, a, b); }

void QkVectorDP_Scale(double* v, double sx, double sy, double sz) {
  v[0] *= sx;
  v[1] *= sy;
  v[2] *= sz;
}

void QkVectorDP_Scale(double* v, const double* s) { QkVectorDP_Scale(v, s[0], s[1], s[2]); }

double QkVectorDP_Dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double QkVectorDP_Magnitude(const double* a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

int QkVectorDP_Unit(double* v) {
  const double len = QkVectorDP_Magnitude(v);
  // The negated test also catches a NaN length. On 0 the vector is left undivided.
  if (!(len > 1e-12)) return 0;
  for (int i = 0; i < 3; ++i) v[i] /= len;
  return 1;
}

// On a return of 0 (parallel or very short inputs) out still holds the raw cross product, not a
// unit vector.
int QkVectorDP_UnitNormal(double* out, const double* a, const double* b) {
  QkVectorDP_Cross(out, a, b);
  return QkVectorDP_Unit(out);
}

void QkVectorDP_Homogenize(double* v) {
  // w itself is not reset to 1, so calling this twice on one vector divides twice.
  const double w = v[3];
  if (w == 0.0) return;  // no finite point: left as it was
  for (int i = 0; i < 3; ++i) v[i] /= w;
}

// ---- Matrices -------------------------------------------------------------------------------

void QkMatrixDP_MakeIdentity(double* M) {
  for (int i = 0; i < 16; ++i) M[i] = (i % 5 == 0) ? 1.0 : 0.0;
}

// Computes M = N M, so N acts after everything already in M. The old M is copied because its rows
// are needed while new ones are stored; N is not copied and must be a different array.
void QkMatrixDP_Concatenate(double* M, const double* N) {
  double old[16];
  std::memcpy(old, M, sizeof old);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k) s += N[4 * i + k] * old[4 * k + j];
      M[4 * i + j] = s;
    }
}

// Needs a unit axis. About z with angle pi/2, c = 0 and s = 1, so (1, 0, 0) goes to (0, -1, 0).
void QkMatrixDP_Rotate(double* M, double x, double y, double z, double angle) {
  const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
  const double B[16] = {t * x * x + c,     t * x * y + s * z, t * x * z - s * y, 0,
                        t * x * y - s * z, t * y * y + c,     t * y * z + s * x, 0,
                        t * x * z + s * y, t * y * z - s * x, t * z * z + c,     0,
                        0,                 0,                 0,                 1};
  QkMatrixDP_Concatenate(M, B);
}

// Needs a unit quaternion. With w = cos(a/2) and z = sin(a/2), the entry 2wz equals sin(a), so the
// turn has the same sense as the axis and angle overload.
void QkMatrixDP_Rotate(double* M, const tQKQUATERNION* q) {
  const double w = q->w, x = q->x, y = q->y, z = q->z;
  const double B[16] = {1 - 2 * (y * y + z * z), 2 * x * y + 2 * w * z,   2 * x * z - 2 * w * y,   0,
                        2 * x * y - 2 * w * z,   1 - 2 * (x * x + z * z), 2 * y * z + 2 * w * x,   0,
                        2 * x * z + 2 * w * y,   2 * y * z - 2 * w * x,   1 - 2 * (x * x + y * y), 0,
                        0,                       0,                       0,                       1};
  QkMatrixDP_Concatenate(M, B);
}

void QkMatrixDP_Translate(double* M, double tx, double ty, double tz) {
  const double B[16] = {1, 0, 0, tx, 0, 1, 0, ty, 0, 0, 1, tz, 0, 0, 0, 1};
  QkMatrixDP_Concatenate(M, B);
}

void QkMatrixDP_Translate(double* M, const double* t) { QkMatrixDP_Translate(M, t[0], t[1], t[2]); }

void QkMatrixDP_Scale(double* M, double sx, double sy, double sz) {
  const double B[16] = {sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, sz, 0, 0, 0, 0, 1};
  QkMatrixDP_Concatenate(M, B);
}

void QkMatrixDP_Scale(double* M, const double* s) { QkMatrixDP_Scale(M, s[0], s[1], s[2]); }

// Overwrites M instead of appending to it. fov is the full vertical angle in radians; x and y are
// scaled so that the edge of the view has |x| = |y| = w, with w = s * z. nearZ and farZ must
// differ, and farZ must not be 0.
void QkMatrixDP_CreateProjectionMatrix(double* M, double fov, double aspect, double nearZ, double farZ) {
  const double h = fov / 2, s = std::sin(h), c = std::cos(h), k = s / (1.0 - nearZ / farZ);
  const double P[16] = {c / aspect, 0, 0, 0, 0, c, 0, 0, 0, 0, k, -(k * nearZ), 0, 0, s, 0};
  std::memcpy(M, P, sizeof P);
  // Halving and then adding half of w moves the range -1..1 to 0..1 after the divide. Depth before
  // this step runs from 0 at nearZ to 1 at farZ, so it ends up from 0.5 to 1.
  QkMatrixDP_Scale(M, 0.5, 0.5, 0.5);
  QkMatrixDP_Translate(M, 0.5, 0.5, 0.5);
}

void QkMatrixDP_Transform(double* out, const double* in, const double* M) {
  for (int i = 0; i < 4; ++i) {
    double s = 0.0;
    for (int k = 0; k < 4; ++k) s += M[4 * i + k] * in[k];
    out[i] = s;
  }
}

void QkMatrixDP_TransformInPlace(double* v, const double* M) {
  // QkMatrixDP_Transform reads all of its input for each output component, so v cannot serve as
  // both.
  double in[4];
  std::memcpy(in, v, sizeof in);
  QkMatrixDP_Transform(v, in, M);
}

// Copies the entries outside the given row and column, row by row, into (n - 1) * (n - 1)
// consecutive elements of minor.
void QkMatrixDP_GetMinor(const double* m, int row, int column, int n, double* minor) {
  int k = 0;
  for (int i = 0; i < n; ++i) {
    if (i == row) continue;
    for (int j = 0; j < n; ++j)
      if (j != column) minor[k++] = m[QkMatrixDP_Index(i, j, n)];
  }
}

// Laplace expansion along column 0, down to 2 x 2.
double QkMatrixDP_GetDeterminantN(const double* m, int n) {
  // The empty matrix has determinant 1, the neutral value for a product.
  if (n <= 0) return 1.0;
  if (n == 1) return m[0];
  if (n == 2) return m[3] * m[0] - m[2] * m[1];
  double minor[9];  // n <= 4 here: at most 3 x 3
  double det = 0.0;
  for (int i = 0; i < n; ++i) {
    QkMatrixDP_GetMinor(m, i, 0, n, minor);
    const double term = m[QkMatrixDP_Index(i, 0, n)] * QkMatrixDP_GetDeterminantN(minor, n - 1);
    // Signs alternate down the column, starting with plus at row 0.
    det += (i & 1) ? -term : term;
  }
  return det;
}

// Returns the plain 3 x 3 determinant; QkMatrixDP_Cofactor adds the checkerboard sign.
double QkMatrixDP_GetMinor4(const double* M, int row, int column) {
  double minor[9];
  QkMatrixDP_GetMinor(M, row, column, 4, minor);
  return QkMatrixDP_GetDeterminantN(minor, 3);
}

double QkMatrixDP_GetDeterminant(const double* M) { return QkMatrixDP_GetDeterminantN(M, 4); }

void QkMatrixDP_Transpose(double* M) {
  // j starts past the diagonal so that each pair is swapped once; a full loop would swap
  // everything back.
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) std::swap(M[4 * i + j], M[4 * j + i]);
}

void QkMatrixDP_Cofactor(double* M) {
  // Each minor reads the original matrix, so results are collected in C and M is replaced only at
  // the end.
  double C[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const double minor = QkMatrixDP_GetMinor4(M, i, j);
      C[4 * i + j] = ((i + j) & 1) ? -minor : minor;
    }
  std::memcpy(M, C, sizeof C);
}

// Inverse as the transposed cofactor matrix over the determinant. M is not read once out is being
// written, so out may be M; on 0 out is untouched.
int QkMatrixDP_Invert(double* out, const double* M) {
  const double d = QkMatrixDP_GetDeterminant(M);
  // The limit is absolute, so scale matters: a uniform scale of 1e-5 has determinant 1e-15 and
  // passes, one of 1e-6 has 1e-18 and is refused.
  if (!(d < -1e-16 || d > 1e-16)) return 0;  // also refuses a NaN determinant
  double C[16];
  std::memcpy(C, M, sizeof C);
  QkMatrixDP_Cofactor(C);
  // The swapped indices in C[4 * j + i] do the transposing.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = C[4 * j + i] / d;
  return 1;
}

// ---- Frame matrices -------------------------------------------------------------------------

void Qk3D_CreateClipspaceMatrix(double* M, int width, int height, double pixelAspect, double fov) {
  // height must not be 0; the casts keep the ratio from being an integer division.
  const double A = static_cast<double>(width) / static_cast<double>(height);
  QkMatrixDP_MakeIdentity(M);
  if (fov > 1e-6) {
    QkMatrixDP_CreateProjectionMatrix(M, fov, A * pixelAspect, 0.001, 100.0);
  } else {
    // Parallel projection: w stays 1, and x within ±A * pixelAspect, y and z within ±1 map to
    // 0..1, the same box the perspective branch fills.
    QkMatrixDP_Scale(M, 0.5 / A / pixelAspect, 0.5, 0.5);
    QkMatrixDP_Translate(M, 0.5, 0.5, 0.5);
  }
}

// Takes the 0..1 box to pixels. The steps reduce to x * width, (1 - y) * height and z * width, so
// at 640 x 480 the point (0.5, 0.25) goes to (320, 360). y is flipped because rows count downward.
void Qk3D_CreateDeviceMatrix(double* M, int width, int height) {
  QkMatrixDP_MakeIdentity(M);
  QkMatrixDP_Translate(M, -0.5, -0.5, -0.5);
  QkMatrixDP_Scale(M, 2, -2, 2);
  QkMatrixDP_Translate(M, 1, 1, 1);
  QkMatrixDP_Scale(M, width / 2.0, height / 2.0, width / 2.0);
}

// ---- Clipping -------------------------------------------------------------------------------

namespace {

constexpr int kMaxClipInput = 36;
// 36 vertices plus one for each of six planes make 42 for a convex polygon; the rest is room for
// some non-convex ones.
constexpr int kClipBuffer = 54;

// A point is inside when the dot product of p with (x, y, z, w) is 0 or more; bit selects the
// plane in a mask.
struct ClipPlane {
  double p[4];
  uint32_t bit;
};
// Together these say 0 <= x, y, z <= w, the box of Qk3D_CreateClipspaceMatrix tested before the
// divide.
constexpr ClipPlane kPlanes[6] = {
    {{1, 0, 0, 0}, 0x01}, {{-1, 0, 0, 1}, 0x02}, {{0, 1, 0, 0}, 0x04},
    {{0, -1, 0, 1}, 0x08}, {{0, 0, 1, 0}, 0x10}, {{0, 0, -1, 1}, 0x20},
};

inline double Dist(const double* v, const double* plane) {
  return plane[0] * v[0] + plane[1] * v[1] + plane[2] * v[2] + plane[3] * v[3];
}

// The cut vertex at f from cur toward next: fields [0, linear) and `extra` linear, then the
// (s, t, q) triples starting at `first`.
struct Layout {
  int linear;       // fields 0..linear-1 are linear
  int extra;        // one more linear field (-1: none)
  int firstTriple;  // index of the first (s, t, q) triple
  int triples;
};

void Cut(double* o, const double* a, const double* b, double f, const Layout& L) {
  for (int i = 0; i < L.linear; ++i) o[i] = a[i] + (b[i] - a[i]) * f;
  if (L.extra >= 0) o[L.extra] = a[L.extra] + (b[L.extra] - a[L.extra]) * f;
  for (int k = 0; k < L.triples; ++k) {
    const int s = L.firstTriple + 3 * k, t = s + 1, q = s + 2;
    // s/q, t/q and 1/q are what vary linearly. For q from 1 to 0.5 at f = 0.5, 1/q is 1.5 and the
    // new q is 2/3. A q of 0 at either end has no usable reciprocal.
    const double ra = 1.0 / a[q], rb = 1.0 / b[q];
    const double nq = 1.0 / (ra + (rb - ra) * f);
    o[q] = nq;
    o[s] = (a[s] * ra + (b[s] * rb - a[s] * ra) * f) * nq;
    o[t] = (a[t] * ra + (b[t] * rb - a[t] * ra) * f) * nq;
  }
}

// Sutherland-Hodgman pass of n vertices of `stride` doubles against one plane. Writes at most
// outMax vertices and returns how many the pass produced.
template <int Stride>
int Pass(double (*out)[Stride], int outMax, const double (*in)[Stride], int n, const double* plane, const Layout& L) {
  if (n < 1) return 0;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const double* cur = in[i];
    // The modulo closes the polygon with the edge from the last vertex to the first.
    const double* next = in[(i + 1) % n];
    const double dc = Dist(cur, plane), dn = Dist(next, plane);
    // A vertex on the plane counts as inside. If its neighbour is outside, the cut falls on that
    // same vertex, which then appears twice.
    const bool cin = dc >= 0, nin = dn >= 0;
    if (cin) {
      // count goes on past outMax, so a result above outMax tells the caller that vertices were
      // dropped.
      if (count < outMax) std::memcpy(out[count], cur, sizeof(double) * Stride);
      ++count;
    }
    if (cin != nin) {
      // Exactly one end is negative here, so the divisor is not 0: distances 3 and -1 cut at f =
      // 0.75.
      if (count < outMax) Cut(out[count], cur, next, dc / (dc - dn), L);
      ++count;
    }
  }
  return count;
}

template <int Stride>
int CopyOut(double (*out)[Stride], int outMax, const double (*from)[Stride], int count) {
  const int n = std::min(count, outMax);
  if (n > 0) std::memcpy(out, from, sizeof(double) * Stride * n);
  return count;
}

template <int Stride>
int ClipMask(double (*out)[Stride], int outMax, const double (*in)[Stride], int inCount, uint32_t mask,
             const Layout& L) {
  // Too many vertices give 0, which looks the same to the caller as a polygon clipped away.
  if (inCount > kMaxClipInput) return 0;
  // Every field of a plain vertex is written; cut multi-texture vertices leave the triples beyond
  // the texture count alone, which then read as 0 rather than as stale stack contents.
  double buf[2][kClipBuffer][Stride];
  if (Stride != 8 && L.firstTriple + 3 * L.triples < Stride) std::memset(buf, 0, sizeof buf);
  int count = std::max(inCount, 0);
  if (count > 0) std::memcpy(buf[0], in, sizeof(double) * Stride * count);
  // The two buffers take turns as source and target, because a pass may write more vertices than
  // it has read.
  int cur = 0;
  for (const ClipPlane& pl : kPlanes) {
    if (!(mask & pl.bit)) continue;
    const int n = Pass<Stride>(buf[1 - cur], kClipBuffer, buf[cur], count, pl.p, L);
    // A convex polygon gains at most one vertex a plane; only a non-convex one outgrows the buffer.
    if (n > kClipBuffer) return 0;
    cur = 1 - cur;
    count = n;
    // Later planes are skipped once no polygon is left, so a count of 1 or 2 is not fully clipped
    // and should not be drawn.
    if (count < 3) break;
  }
  return CopyOut<Stride>(out, outMax, buf[cur], count);
}

// Fields 0 to 3 are the position, 4 to 6 the triple, and 7 is linear again.
constexpr Layout kVertexLayout{4, 7, 4, 1};

// Five linear fields and eight triples fill the 29 doubles of a vertex; the clamp keeps Cut inside
// it.
Layout MTLayout(int texCount) { return Layout{5, -1, 5, std::clamp(texCount, 0, 8)}; }

}  // namespace

int Qk3D_ClipPolygonToPlane(QKVERTEXDP* out, int outMax, const QKVERTEXDP* in, int n, const double* plane) {
  return Pass<8>(out, outMax, in, n, plane, kVertexLayout);
}

// In cut vertices the triples beyond texCount are not written and keep what out held before.
int Qk3D_ClipMTPolygonToPlane(tQKMTVERTEXDP* out, int outMax, const tQKMTVERTEXDP* in, int n, int texCount,
                              const double* plane) {
  return Pass<29>(out, outMax, in, n, plane, MTLayout(texCount));
}

int Qk3D_ClipInHomogeneousSpace(QKVERTEXDP* out, int outMax, const QKVERTEXDP* in, int inCount,
                                uint32_t planeMask) {
  return ClipMask<8>(out, outMax, in, inCount, planeMask, kVertexLayout);
}

// Clips against one plane of the caller's choice, without the input limit of the mask overload.
int Qk3D_ClipInHomogeneousSpace(QKVERTEXDP* out, int outMax, const QKVERTEXDP* in, int inCount,
                                const double* plane) {
  return Qk3D_ClipPolygonToPlane(out, outMax, in, inCount, plane);
}

int Qk3D_ClipInHomogeneousSpace(tQKMTVERTEXDP* out, int outMax, const tQKMTVERTEXDP* in, int inCount, int texCount,
                                uint32_t planeMask) {
  return ClipMask<29>(out, outMax, in, inCount, planeMask, MTLayout(texCount));
}

int Qk3D_ClipInHomogeneousSpace(tQKMTVERTEXDP* out, int outMax, const tQKMTVERTEXDP* in, int inCount, int texCount,
                                const double* plane) {
  return Qk3D_ClipMTPolygonToPlane(out, outMax, in, inCount, texCount, plane);
}

// Moves the outside endpoint onto the plane, in place. With d0 = -1 and d1 = 3, f is 0.25 and p0
// moves a quarter of the way to p1. When both are outside, 0 is returned and neither changes.
int Qk3D_ClipLineToPlane(double* p0, double* p1, const double* plane) {
  const double d0 = Dist(p0, plane), d1 = Dist(p1, plane);
  if (d0 < 0 && d1 < 0) return 0;
  if (d0 < 0 && d1 >= 0) {
    const double f = d0 / (d0 - d1);
    for (int i = 0; i < 4; ++i) p0[i] = p0[i] + (p1[i] - p0[i]) * f;
  } else if (d1 < 0 && d0 >= 0) {
    const double f = d1 / (d1 - d0);
    for (int i = 0; i < 4; ++i) p1[i] = p1[i] + (p0[i] - p1[i]) * f;
  }
  return 1;
}

namespace {
// With depthOnly set, planes without a z term are skipped, leaving only z >= 0 and z <= w.
bool Skipped(const ClipPlane& pl, int depthOnly) { return depthOnly && pl.p[2] >= -1e-15 && pl.p[2] <= 1e-15; }
}  // namespace

// Each plane works on the segment the previous ones shortened, so the endpoints may already be
// changed when 0 is returned.
int Qk3D_ClipLineInHomogeneousSpace(double* p0, double* p1, int depthOnly) {
  for (const ClipPlane& pl : kPlanes)
    if (!Skipped(pl, depthOnly) && !Qk3D_ClipLineToPlane(p0, p1, pl.p)) return 0;
  return 1;
}

int Qk3D_ClipPointInHomogeneousSpace(const double* p, int depthOnly) {
  // Only a negative distance rejects, so points on the border count as inside, as in the polygon
  // and line clipping.
  for (const ClipPlane& pl : kPlanes)
    if (!Skipped(pl, depthOnly) && Dist(p, pl.p) < 0) return 0;
  return 1;
}
