// Double-precision geometry: vectors, matrix builders and frame matrices, inversion and
// determinant against numpy.linalg, polygon clipping against a numpy Sutherland-Hodgman, the
// clipper's bounds, segment and point clipping.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "uniform_real.h"
#include "image/core/geometry/qkgeometrydp.h"
#include "image/core/geometry/qkquaternion.h"

namespace {

void ExpectVec(const double* got, std::initializer_list<double> want, double tol, const char* what) {
  int i = 0;
  for (double w : want) {
    EXPECT_NEAR(got[i], w, tol) << what << " [" << i << "]";
    ++i;
  }
}

TEST(GeometryDP, Vectors) {
  double v[4] = {0, 0, 1e-13, 7};
  EXPECT_EQ(QkVectorDP_Unit(v), 0);
  ExpectVec(v, {0, 0, 1e-13, 7}, 0, "tiny vector unchanged");
  double u[4] = {3, 0, 4, 9};
  EXPECT_EQ(QkVectorDP_Unit(u), 1);
  ExpectVec(u, {0.6, 0, 0.8, 9}, 1e-15, "unit keeps w");

  const double a[4] = {1, 2, 3, 5}, b[4] = {2, 4, 6, 5};
  double n[4] = {9, 9, 9, 9};
  EXPECT_EQ(QkVectorDP_UnitNormal(n, a, b), 0);  // parallel: the plain cross product stays
  ExpectVec(n, {0, 0, 0, 9}, 0, "parallel normal");
  const double x[4] = {2, 0, 0, 0}, y[4] = {0, 3, 0, 0};
  EXPECT_EQ(QkVectorDP_UnitNormal(n, x, y), 1);
  ExpectVec(n, {0, 0, 1}, 0, "unit normal");
  QkVectorDP_Normal(n, x, y);
  ExpectVec(n, {0, 0, 6}, 0, "normal is the cross product");
  EXPECT_EQ(QkVectorDP_Dot(a, b), 28);
  EXPECT_EQ(QkVectorDP_Magnitude(u), 1);

  double h[4] = {2, 4, 6, 2};
  QkVectorDP_Homogenize(h);
  ExpectVec(h, {1, 2, 3, 2}, 0, "homogenize");
  double inf[4] = {2, 4, 6, 0};
  QkVectorDP_Homogenize(inf);  // a point at infinity stays as it was, no inf/nan
  ExpectVec(inf, {2, 4, 6, 0}, 0, "w = 0");
}

TEST(GeometryDP, BuildersAppendInCallOrder) {
  double M[16], p[4];
  QkMatrixDP_MakeIdentity(M);
  QkMatrixDP_Translate(M, 1, 0, 0);
  QkMatrixDP_Rotate(M, 0, 0, 1, M_PI / 2);
  const double origin[4] = {0, 0, 0, 1};
  QkMatrixDP_Transform(p, origin, M);
  ExpectVec(p, {0, -1, 0, 1}, 1e-15, "translate then rotate");

  // The quaternion of a unit axis gives the axis-angle matrix.
  double A[16], Q[16];
  QkMatrixDP_MakeIdentity(A);
  QkMatrixDP_MakeIdentity(Q);
  const double ax[3] = {0.48, 0.6, 0.64}, ang = 0.9;
  QkMatrixDP_Rotate(A, ax[0], ax[1], ax[2], ang);
  const tQKQUATERNION q{std::cos(ang / 2), ax[0] * std::sin(ang / 2), ax[1] * std::sin(ang / 2),
                        ax[2] * std::sin(ang / 2)};
  QkMatrixDP_Rotate(Q, &q);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(A[i], Q[i], 1e-15) << i;

  QkMatrixDP_MakeIdentity(M);
  const double s[3] = {2, 3, 4}, t[3] = {1, 1, 1};
  QkMatrixDP_Scale(M, s);
  QkMatrixDP_Translate(M, t);
  const double one[4] = {1, 1, 1, 1};
  QkMatrixDP_Transform(p, one, M);
  ExpectVec(p, {3, 4, 5, 1}, 0, "scale then translate");
  QkMatrixDP_TransformInPlace(p, M);
  ExpectVec(p, {7, 13, 21, 1}, 0, "in place");
}

TEST(GeometryDP, FrameMatrices) {
  double M[16], p[4];
  Qk3D_CreateDeviceMatrix(M, 720, 480);
  const double lo[4] = {0, 0, 0, 1}, hi[4] = {1, 1, 1, 1};
  QkMatrixDP_Transform(p, lo, M);
  ExpectVec(p, {0, 480, 0, 1}, 1e-12, "device lo");
  QkMatrixDP_Transform(p, hi, M);
  ExpectVec(p, {720, 0, 720, 1}, 1e-12, "device hi");

  // fov 0 and 1e-6 exactly are orthographic: x -A..A to 0..1 (A = 2 here), bottom row (0,0,0,1).
  for (double fov : {0.0, 1e-6}) {
    Qk3D_CreateClipspaceMatrix(M, 200, 100, 1.0, fov);
    const double edge[4] = {2, -1, 1, 1};
    QkMatrixDP_Transform(p, edge, M);
    ExpectVec(p, {1, 0, 1, 1}, 1e-15, "orthographic");
  }
  // Perspective: the view volume's depth near..far lands on z/w 0.5..1, the field of view's
  // edge on x/w = 1.
  Qk3D_CreateClipspaceMatrix(M, 100, 100, 1.0, M_PI / 2);
  const double nearPt[4] = {0, 0, 0.001, 1}, farPt[4] = {0, 0, 100, 1}, edge[4] = {10, 0, 10, 1};
  QkMatrixDP_Transform(p, nearPt, M);
  EXPECT_NEAR(p[2] / p[3], 0.5, 1e-12);
  EXPECT_NEAR(p[0] / p[3], 0.5, 1e-12);
  QkMatrixDP_Transform(p, farPt, M);
  EXPECT_NEAR(p[2] / p[3], 1.0, 1e-12);
  QkMatrixDP_Transform(p, edge, M);
  EXPECT_NEAR(p[0] / p[3], 1.0, 1e-12);
}

TEST(GeometryDP, InvertRefusesNearlySingular) {
  double M[16], out[16];
  QkMatrixDP_MakeIdentity(M);
  M[0] = 1e-17;
  for (double& o : out) o = 42;
  EXPECT_EQ(QkMatrixDP_Invert(out, M), 0);
  for (double o : out) EXPECT_EQ(o, 42);
  M[0] = NAN;
  EXPECT_EQ(QkMatrixDP_Invert(out, M), 0);

  QkMatrixDP_MakeIdentity(M);
  M[0] = 2, M[5] = 4, M[10] = 8;
  EXPECT_EQ(QkMatrixDP_Invert(M, M), 1);  // out may be M
  const double want[16] = {0.5, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 0.125, 0, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(M[i], want[i]) << i;

  double T[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  QkMatrixDP_Transpose(T);
  EXPECT_EQ(T[1], 5);
  EXPECT_EQ(T[4], 2);
  EXPECT_EQ(T[15], 16);
}

// ---- Against numpy --------------------------------------------------------------------------

struct Polygon {
  uint32_t mask;
  std::vector<double> v;  // n x 8
};

template <class T>
void Put(std::vector<char>& b, const T* p, size_t n) {
  b.insert(b.end(), reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(p + n));
}

// A convex polygon of the plane z = a x + b y + c around the clip cube, each vertex scaled by its
// own positive w (which keeps it convex in clip space), with random s, t, q and attribute.
Polygon RandomPolygon(std::mt19937& rng) {
  qktest::UniformReal<double> u(0.0, 1.0);
  Polygon p;
  p.mask = (rng() % 4 == 0) ? uint32_t(rng() % 64) : 0x3F;
  const int n = 3 + int(rng() % 14);
  const double cx = -0.5 + 2 * u(rng), cy = -0.5 + 2 * u(rng), rx = 0.1 + u(rng), ry = 0.1 + u(rng);
  const double za = u(rng) - 0.5, zb = u(rng) - 0.5, zc = 0.5 * u(rng) + 0.2;
  std::vector<double> angles(n);
  for (double& a : angles) a = 2 * M_PI * u(rng);
  std::sort(angles.begin(), angles.end());
  for (double a : angles) {
    const double x = cx + rx * std::cos(a), y = cy + ry * std::sin(a), z = za * x + zb * y + zc;
    const double w = 0.5 + 1.5 * u(rng);
    const double v[8] = {x * w, y * w, z * w, w, u(rng), u(rng), 0.5 + 1.5 * u(rng), u(rng)};
    p.v.insert(p.v.end(), v, v + 8);
  }
  return p;
}

TEST(GeometryDP, AgreesWithNumpy) {
  std::mt19937 rng(11);
  qktest::UniformReal<double> u(-1.0, 1.0);
  const int32_t nm = 1000;
  std::vector<double> mats(16 * nm);
  for (double& m : mats) m = u(rng);
  std::vector<Polygon> polys;
  for (int i = 0; i < 400; ++i) polys.push_back(RandomPolygon(rng));

  std::vector<char> in;
  Put(in, &nm, 1);
  Put(in, mats.data(), mats.size());
  const int32_t np = int32_t(polys.size());
  Put(in, &np, 1);
  for (const Polygon& p : polys) {
    const int32_t n = int32_t(p.v.size() / 8);
    Put(in, &n, 1);
    Put(in, &p.mask, 1);
    Put(in, p.v.data(), p.v.size());
  }
  const auto dir = std::filesystem::temp_directory_path() / ("qk_geometry_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in.bin", std::ios::binary).write(in.data(), std::streamsize(in.size()));
  const std::string cmd = "/usr/bin/python3 " QK_GEOMETRY_REFERENCE " '" + (dir / "in.bin").string() + "' '" +
                          (dir / "out.bin").string() + "' 2>&1";
  const bool ok = std::system(cmd.c_str()) == 0;
  std::ifstream f(dir / "out.bin", std::ios::binary);
  const std::vector<char> ref((std::istreambuf_iterator<char>(f)), {});
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(ok) << "python3 with numpy is needed (scripts/bootstrap installs it)";
  size_t at = 0;
  auto next = [&](void* to, size_t n) {
    if (n == 0) return;
    ASSERT_LE(at + n, ref.size());
    std::memcpy(to, ref.data() + at, n);
    at += n;
  };

  std::vector<double> dets(nm), invs(16 * nm);
  next(dets.data(), dets.size() * 8);
  next(invs.data(), invs.size() * 8);
  for (int i = 0; i < nm; ++i) {
    const double* m = &mats[16 * i];
    EXPECT_NEAR(QkMatrixDP_GetDeterminant(m), dets[i], 1e-9) << "matrix " << i;
    double inv[16];
    ASSERT_EQ(QkMatrixDP_Invert(inv, m), 1) << "matrix " << i;
    double scale = 1;
    for (int k = 0; k < 16; ++k) scale = std::max(scale, std::fabs(invs[16 * i + k]));
    for (int k = 0; k < 16; ++k) EXPECT_NEAR(inv[k], invs[16 * i + k], 1e-9 * scale) << "matrix " << i << " [" << k << "]";
  }

  int clipped = 0;
  for (size_t i = 0; i < polys.size(); ++i) {
    const Polygon& p = polys[i];
    int32_t want = 0;
    next(&want, 4);
    std::vector<double> wantV(size_t(want) * 8);
    next(wantV.data(), wantV.size() * 8);
    QKVERTEXDP out[60];
    const int got = Qk3D_ClipInHomogeneousSpace(out, 60, reinterpret_cast<const QKVERTEXDP*>(p.v.data()),
                                                int(p.v.size() / 8), p.mask);
    ASSERT_EQ(got, want) << "polygon " << i;
    for (int k = 0; k < got * 8; ++k)
      ASSERT_NEAR(out[k / 8][k % 8], wantV[k], 1e-12 * std::max(1.0, std::fabs(wantV[k]))) << "polygon " << i << " at " << k;
    clipped += got != int(p.v.size() / 8);
  }
  EXPECT_GT(clipped, 100);  // the set exercises the cuts
}

// ---- The clipper's cases and bounds ---------------------------------------------------------

void Vertex(double* v, double x, double y, double z, double w = 1) {
  const double d[8] = {x, y, z, w, 0.25, 0.75, 1, 0.5};
  std::memcpy(v, d, sizeof d);
}

TEST(GeometryDP, PolygonClipCases) {
  QKVERTEXDP in[40], out[60];
  Vertex(in[0], 0.1, 0.1, 0.5);
  Vertex(in[1], 0.9, 0.1, 0.5);
  Vertex(in[2], 0.5, 0.9, 0.5);
  EXPECT_EQ(Qk3D_ClipInHomogeneousSpace(out, 60, in, 3, 0x3Fu), 3);  // wholly inside: unchanged
  EXPECT_EQ(std::memcmp(out, in, sizeof(QKVERTEXDP) * 3), 0);

  // Mask 0 copies min(inCount, outMax) and returns inCount.
  std::memset(out, 0, sizeof out);
  EXPECT_EQ(Qk3D_ClipInHomogeneousSpace(out, 2, in, 3, 0u), 3);
  EXPECT_EQ(std::memcmp(out, in, sizeof(QKVERTEXDP) * 2), 0);
  EXPECT_EQ(out[2][3], 0);

  // One vertex outside x >= 0: a quadrilateral; outMax 3 copies three of its four vertices.
  Vertex(in[0], -0.5, 0.5, 0.5);
  for (auto& v : out) v[0] = 99;
  EXPECT_EQ(Qk3D_ClipInHomogeneousSpace(out, 3, in, 3, 0x01u), 4);
  EXPECT_EQ(out[3][0], 99);
  EXPECT_EQ(out[0][0], 0.0);  // the cut of edge 0 -> 1, then vertices 1 and 2 unchanged
  EXPECT_EQ(std::memcmp(out[1], in[1], sizeof(QKVERTEXDP) * 2), 0);

  // A vertex exactly on a plane is inside and passes unchanged.
  Vertex(in[0], 0.0, 0.5, 0.5);
  EXPECT_EQ(Qk3D_ClipInHomogeneousSpace(out, 60, in, 3, 0x3Fu), 3);
  EXPECT_EQ(std::memcmp(out, in, sizeof(QKVERTEXDP) * 3), 0);

  // Wholly outside x >= 0: 0, nothing written.
  for (int i = 0; i < 3; ++i) in[i][0] = -1 - i;
  for (auto& v : out) v[0] = 99;
  EXPECT_EQ(Qk3D_ClipInHomogeneousSpace(out, 60, in, 3, 0x3Fu), 0);
  EXPECT_EQ(out[0][0], 99);

  // 36 vertices are taken, 37 refused with nothing written.
  for (int i = 0; i < 37; ++i) {
    const double a = 2 * M_PI * i / 37;
    Vertex(in[i], 0.5 + 0.4 * std::cos(a), 0.5 + 0.4 * std::sin(a), 0.5);
  }
  EXPECT_EQ(Qk3D_ClipInHomogeneousSpace(out, 60, in, 36, 0x3Fu), 36);
  for (auto& v : out) v[0] = 99;
  EXPECT_EQ(Qk3D_ClipInHomogeneousSpace(out, 60, in, 37, 0x3Fu), 0);
  EXPECT_EQ(out[0][0], 99);
  EXPECT_EQ(Qk3D_ClipInHomogeneousSpace(out, 60, in, 0, 0x3Fu), 0);
  EXPECT_EQ(Qk3D_ClipInHomogeneousSpace(out, 60, in, -4, 0x3Fu), 0);
}

TEST(GeometryDP, NonConvexInputCannotOverflowTheClipper) {
  // A comb of 36 vertices whose teeth alternate x = 1.5 and x = -0.5: against x >= 0 every edge
  // is cut (18 + 36 = 54 vertices, the buffer's size), and then against x <= w every tooth
  // tip adds two cuts (36 + 36 = 72), more than a working buffer holds: refused, nothing written.
  QKVERTEXDP in[36], out[120];
  for (int i = 0; i < 36; ++i) Vertex(in[i], i % 2 ? -0.5 : 1.5, 0.5 + 0.01 * i, 0.5);
  EXPECT_EQ(Qk3D_ClipInHomogeneousSpace(out, 120, in, 36, 0x01u), 54);
  for (auto& v : out) v[0] = 99;
  EXPECT_EQ(Qk3D_ClipInHomogeneousSpace(out, 120, in, 36, 0x03u), 0);
  EXPECT_EQ(out[0][0], 99);

  // The single-plane form honours outMax and still counts every vertex.
  const double plane[4] = {1, 0, 0, 0};
  EXPECT_EQ(Qk3D_ClipInHomogeneousSpace(out, 120, in, 36, plane), 54);
  for (auto& v : out) v[0] = 99;
  EXPECT_EQ(Qk3D_ClipInHomogeneousSpace(out, 5, in, 36, plane), 54);
  EXPECT_EQ(out[4][0], 0.0);
  EXPECT_EQ(out[5][0], 99);
  tQKMTVERTEXDP mt[3] = {}, mtOut[4];
  mt[0][0] = -1, mt[1][0] = 1, mt[2][0] = 1, mt[2][1] = 1;
  for (auto& v : mt) v[3] = 1;
  for (auto& v : mtOut) v[0] = 99;
  EXPECT_EQ(Qk3D_ClipInHomogeneousSpace(mtOut, 2, mt, 3, 0, plane), 4);
  EXPECT_EQ(mtOut[2][0], 99);
}

TEST(GeometryDP, MultiTextureCutsInterpolatePerspectively) {
  tQKMTVERTEXDP in[3] = {}, out[8];
  const double pos[3][4] = {{-1, 0.5, 0.5, 1}, {1, 0.5, 0.5, 1}, {1, 0.9, 0.5, 1}};
  for (int i = 0; i < 3; ++i) {
    std::memcpy(in[i], pos[i], sizeof pos[i]);
    in[i][4] = i;
    for (int k = 0; k < 8; ++k) in[i][5 + 3 * k] = 1 + i, in[i][6 + 3 * k] = 2 * i, in[i][7 + 3 * k] = 1 + i;
  }
  for (auto& v : out)
    for (double& d : v) d = 77;
  const double xPlane[4] = {1, 0, 0, 0};
  ASSERT_EQ(Qk3D_ClipInHomogeneousSpace(out, 8, in, 3, 2, xPlane), 4);
  // The cut of edge 0 -> 1 (f = 0.5): q' = 1 / (1 + (0.5 - 1) / 2) = 4/3, s' = (1 + (1 - 1) f) q'.
  bool found = false;
  for (int i = 0; i < 4; ++i)
    if (out[i][0] == 0 && out[i][4] == 0.5) {
      found = true;
      EXPECT_DOUBLE_EQ(out[i][7], 4.0 / 3);
      EXPECT_DOUBLE_EQ(out[i][5], 4.0 / 3);
      EXPECT_DOUBLE_EQ(out[i][6], (0 + (1 - 0) * 0.5) * 4.0 / 3);
      EXPECT_EQ(out[i][5 + 3 * 2], 77);  // triples beyond texCount are not written
    }
  EXPECT_TRUE(found);
}

TEST(GeometryDP, SegmentsAndPoints) {
  double p0[4] = {0.5, -1, 0.5, 1}, p1[4] = {0.5, -0.5, 0.5, 1};
  EXPECT_EQ(Qk3D_ClipLineInHomogeneousSpace(p0, p1, 0), 0);  // both outside y >= 0
  double a[4] = {0.5, -1, 0.5, 1}, b[4] = {0.5, 1, 0.5, 1};
  EXPECT_EQ(Qk3D_ClipLineInHomogeneousSpace(a, b, 0), 1);
  ExpectVec(a, {0.5, 0, 0.5, 1}, 0, "moved onto y = 0");
  ExpectVec(b, {0.5, 1, 0.5, 1}, 0, "inside end kept");
  double c[4] = {-3, 0.5, 0.5, 1}, d[4] = {-2, 0.5, 2, 1};
  EXPECT_EQ(Qk3D_ClipLineInHomogeneousSpace(c, d, 1), 1);  // depth only: x ignored
  ExpectVec(d, {-2 - 2.0 / 3, 0.5, 1, 1}, 1e-15, "moved onto z = w");

  const double x5[4] = {-5, 0.5, 0.5, 1};
  EXPECT_EQ(Qk3D_ClipPointInHomogeneousSpace(x5, 1), 1);
  EXPECT_EQ(Qk3D_ClipPointInHomogeneousSpace(x5, 0), 0);
  const double deep[4] = {0.5, 0.5, 1.5, 1};
  EXPECT_EQ(Qk3D_ClipPointInHomogeneousSpace(deep, 1), 0);
}

}  // namespace
