// X-spline curves: interpolation at and beyond the keys, the handle rule, straightening,
// ultra smoothing, easing and failing fetches.

#include <gtest/gtest.h>

#include <vector>

#include "image/core/geometry/qkxspline.h"

namespace {

struct Curve {
  std::vector<tQKXSPLINEPOINT> pts;
  int failAt = -1;  // a fetch of this index fails
  int fetches = 0;
  double remapTo = -1;  // >= 0: every u is remapped to this

  static int32_t Count(void* ctx, int32_t) { return int32_t(static_cast<Curve*>(ctx)->pts.size()); }
  static HRESULT Get(void* ctx, int32_t, int32_t i, tQKXSPLINEPOINT* p) {
    Curve* c = static_cast<Curve*>(ctx);
    ++c->fetches;
    if (i == c->failAt || i < 0 || i >= int32_t(c->pts.size())) return E_FAIL;
    *p = c->pts[size_t(i)];
    return S_OK;
  }
  static double Remap(void* ctx, int32_t, int32_t, double u) {
    const double to = static_cast<Curve*>(ctx)->remapTo;
    return to >= 0 ? to : u;
  }

  CQkXSpline Spline() {
    CQkXSpline s;
    EXPECT_EQ(s.Init(Count, Get, Remap, this, 3), S_OK);
    return s;
  }
};

tQKXSPLINEPOINT Pt(double key, double x, double smooth = 1, double y = 0) { return {key, x, y, 0, smooth}; }

TEST(XSpline, InitAndFailures) {
  CQkXSpline s;
  tQKXSPLINEPOINT p{9, 9, 9, 9, 9};
  EXPECT_EQ(s.Evaluate(0, &p), E_FAIL);
  EXPECT_EQ(s.Init(nullptr, Curve::Get, nullptr, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(s.Evaluate(0, &p), E_FAIL);
  EXPECT_EQ(s.Init(Curve::Count, nullptr, nullptr, nullptr, 0), E_INVALIDARG);
  Curve empty;
  EXPECT_EQ(s.Init(Curve::Count, Curve::Get, nullptr, &empty, 0), S_OK);
  EXPECT_EQ(s.Evaluate(0, &p), E_FAIL);  // no points
  EXPECT_EQ(p.key, 9);
  empty.pts = {Pt(0, 1)};
  EXPECT_EQ(s.Evaluate(0, nullptr), E_POINTER);
  EXPECT_EQ(s.Evaluate(5, &p), S_OK);
  EXPECT_EQ(p.x, 1);

  // A failing fetch during the search carries its failure; the point is still computed.
  Curve c;
  c.pts = {Pt(0, 0), Pt(1, 1), Pt(2, 2), Pt(3, 3)};
  CQkXSpline f = c.Spline();
  c.failAt = 2;
  EXPECT_EQ(f.Evaluate(2.5, &p), E_FAIL);
  c.failAt = -1;
  c.fetches = 0;
  EXPECT_EQ(f.Evaluate(2.5, &p), S_OK);
  EXPECT_LE(c.fetches, 2 + 6 + 4);
}

TEST(XSpline, KeysAndEnds) {
  Curve c;
  c.pts = {Pt(0, 0), Pt(1, 4, 0.5, 2), Pt(3, -1), Pt(4, 2)};
  CQkXSpline s = c.Spline();
  tQKXSPLINEPOINT p;
  struct Case {
    double t, x;
  };
  for (const Case k : {Case{-5, 0}, Case{0, 0}, Case{1, 4}, Case{3, -1}, Case{4, 2}, Case{9, 2}}) {
    ASSERT_EQ(s.Evaluate(k.t, &p), S_OK);
    EXPECT_EQ(p.x, k.x) << k.t;
  }
  // Repeated keys: u = 0 on the empty segment, so its end point (the later key's point) begins.
  c.pts = {Pt(0, 0), Pt(1, 5), Pt(1, 7), Pt(2, 9)};
  ASSERT_EQ(s.Evaluate(1, &p), S_OK);
  EXPECT_EQ(p.x, 7);
}

TEST(XSpline, TwoPointsAndTheHandleRule) {
  Curve c;
  c.pts = {{0, 1, 2, 3, 1}, {2, 5, -2, 7, 1}};
  CQkXSpline s = c.Spline();
  tQKXSPLINEPOINT p, tan;
  for (double u : {0.25, 0.5, 0.8}) {
    ASSERT_EQ(s.Evaluate(2 * u, &p, &tan), S_OK);
    const double h = 3 * u * u - 2 * u * u * u;  // handles on the end points
    EXPECT_NEAR(p.x, 1 + 4 * h, 1e-14);
    EXPECT_NEAR(p.y, 2 - 4 * h, 1e-14);
    EXPECT_NEAR(p.z, 3 + 4 * h, 1e-14);
    EXPECT_NEAR(tan.x, 4 * (6 * u - 6 * u * u) / 3, 1e-14);  // a third of d/du
  }
  c.pts[0].smoothness = c.pts[1].smoothness = 0;  // straight line
  for (double u : {0.25, 0.5, 0.8}) {
    ASSERT_EQ(s.Evaluate(2 * u, &p), S_OK);
    EXPECT_NEAR(p.x, 1 + 4 * u, 1e-14);
    EXPECT_NEAR(p.y, 2 - 4 * u, 1e-14);
  }

  // Three evenly spaced collinear points: the middle point's handles at 1.5 and 0.5.
  const tQKXSPLINEPOINT a = Pt(0, 0), b = Pt(1, 1), d = Pt(2, 2);
  const tQKXSPLINEPOINT next = QkXSplineHandle(a, b, d, 0.5), prev = QkXSplineHandle(d, b, a, 0.5);
  EXPECT_DOUBLE_EQ(next.x, 1.5);
  EXPECT_DOUBLE_EQ(next.key, 1.5);
  EXPECT_DOUBLE_EQ(prev.x, 0.5);
  // Chords of different length are scaled to the shorter one before averaging.
  const tQKXSPLINEPOINT h = QkXSplineHandle(Pt(0, 0), Pt(1, 1), Pt(3, 5), 0.5);
  EXPECT_DOUBLE_EQ(h.x, 1 + (0.5 * 1 + 0.5 * (1.0 / 4) * 4) / 2);
  EXPECT_EQ(QkXSplineHandle(b, b, b, 0.5).x, 1);
}

TEST(XSpline, UltraSmoothingAndEasing) {
  // The middle point's smoothness 0.15: with ultra smoothing its coefficient becomes 0.3 x 0.5
  // and its handle goes half way toward the chord's third point.
  Curve c;
  c.pts = {Pt(0, 0, 1, 0), Pt(1, 1, 0.15, 1), Pt(2, 3, 1, 0), Pt(3, 4, 1, 2)};
  CQkXSpline s = c.Spline();
  s.EnableUltraSmoothing(1);
  tQKXSPLINEPOINT p;
  ASSERT_EQ(s.Evaluate(1.5, &p), S_OK);
  const tQKXSPLINEPOINT& A = c.pts[0], &B = c.pts[1], &C = c.pts[2], &D = c.pts[3];
  tQKXSPLINEPOINT h1 = QkXSplineHandle(A, B, C, 0.3 * 0.5);
  const tQKXSPLINEPOINT l1 = QkXSplineLerp(B, C, 0.3333333333333333);
  h1 = QkXSplineLerp(l1, h1, 0.5);
  const tQKXSPLINEPOINT h2 = QkXSplineHandle(D, C, B, 0.5);
  const tQKXSPLINEPOINT want = QkXSplineBezier(B, h1, h2, C, 0.5, nullptr);
  EXPECT_DOUBLE_EQ(p.x, want.x);
  EXPECT_DOUBLE_EQ(p.y, want.y);
  EXPECT_DOUBLE_EQ(p.smoothness, want.smoothness);
  // Without it the same point keeps coefficient 0.5 and is straightened by its own 0.15.
  s.EnableUltraSmoothing(0);
  ASSERT_EQ(s.Evaluate(1.5, &p), S_OK);
  h1 = QkXSplineLerp(l1, QkXSplineHandle(A, B, C, 0.5), 0.15);
  EXPECT_DOUBLE_EQ(p.x, QkXSplineBezier(B, h1, h2, C, 0.5, nullptr).x);
  s.SetCurvatureCoefficient(0.8);  // takes effect at the next evaluation
  ASSERT_EQ(s.Evaluate(1.5, &p), S_OK);
  EXPECT_DOUBLE_EQ(p.x, QkXSplineBezier(B, QkXSplineLerp(l1, QkXSplineHandle(A, B, C, 0.8), 0.15),
                                        QkXSplineHandle(D, C, B, 0.8), C, 0.5, nullptr).x);

  c.remapTo = 0;  // every segment frozen at its start
  for (double t : {0.3, 1.7, 2.9}) {
    ASSERT_EQ(s.Evaluate(t, &p), S_OK);
    EXPECT_EQ(p.x, c.pts[size_t(t)].x) << t;
  }
}

}  // namespace
