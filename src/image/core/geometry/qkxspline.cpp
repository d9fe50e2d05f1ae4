// X-spline evaluation: segment search over the caller's points, handles, Bezier segment.
#include "image/core/geometry/qkxspline.h"

#include <algorithm>
#include <cmath>

namespace {

// Evaluates a smooth curve through keyed points that callbacks supply on demand. Evaluate finds
// the segment around t, fetches its two ends and their outer neighbours, derives two handles and
// runs a cubic Bezier over all five fields, key and smoothness included. Init must succeed before
// Evaluate; the curvature and smoothing settings are independent of it.
constexpr int kFields = 5;

// Treats a point as five consecutive doubles starting at key, so the struct's layout must keep
// them adjacent.
double* F(tQKXSPLINEPOINT& p) { return &p.key; }
const double* F(const tQKXSPLINEPOINT& p) { return &p.key; }

// a + (b - a) u on every component.
tQKXSPLINEPOINT Lerp(const tQKXSPLINEPOINT& a, const tQKXSPLINEPOINT& b, double u) {
  tQKXSPLINEPOINT r;
  for (int i = 0; i < kFields; ++i) F(r)[i] = F(a)[i] + (F(b)[i] - F(a)[i]) * u;
  return r;
}

tQKXSPLINEPOINT Diff(const tQKXSPLINEPOINT& a, const tQKXSPLINEPOINT& b) {
  tQKXSPLINEPOINT r;
  for (int i = 0; i < kFields; ++i) F(r)[i] = F(b)[i] - F(a)[i];
  return r;
}

double ChordLength(const tQKXSPLINEPOINT& a, const tQKXSPLINEPOINT& b) {
  const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

tQKXSPLINEPOINT QkXSplineLerp(const tQKXSPLINEPOINT& a, const tQKXSPLINEPOINT& b, double u) { return Lerp(a, b, u); }

double QkXSplineKeyDistance(const tQKXSPLINEPOINT& a, const tQKXSPLINEPOINT& b) { return std::fabs(b.key - a.key); }

tQKXSPLINEPOINT QkXSplineHandle(const tQKXSPLINEPOINT& p0, const tQKXSPLINEPOINT& p1, const tQKXSPLINEPOINT& p2,
                                double c) {
  // Both steps away from p1 get the same length, c times the shorter chord. With chords 1 and 3
  // and c = 0.5, a is 0.5 and b is 1/6, so each step is 0.5 long. If just one chord is zero, the
  // handle falls on p1 in x, y, z.
  const double d0 = ChordLength(p0, p1), d1 = ChordLength(p1, p2);
  if (d0 == 0.0 && d1 == 0.0) return p1;
  double a, b;
  if (d1 > d0) {
    a = c;
    b = c * d0 / d1;
  } else {
    a = c * d1 / d0;
    b = c;
  }
  return Lerp(Lerp(p0, p1, 1.0 + a), Lerp(p1, p2, b), 0.5);
}

tQKXSPLINEPOINT QkXSplineBezier(const tQKXSPLINEPOINT& p0, const tQKXSPLINEPOINT& p1, const tQKXSPLINEPOINT& p2,
                                const tQKXSPLINEPOINT& p3, double u, tQKXSPLINEPOINT* tangent) {
  const tQKXSPLINEPOINT q0 = Lerp(p0, p1, u), q1 = Lerp(p1, p2, u), q2 = Lerp(p2, p3, u);
  if (tangent) {
    // Blending the control point differences gives a third of the derivative by u: control values
    // 0, 1, 2, 3 yield a tangent of 1, not 3.
    const tQKXSPLINEPOINT e0 = Diff(p0, p1), e1 = Diff(p1, p2), e2 = Diff(p2, p3);
    *tangent = Lerp(Lerp(e0, e1, u), Lerp(e1, e2, u), u);
  }
  return Lerp(Lerp(q0, q1, u), Lerp(q1, q2, u), u);
}

CQkXSpline::CQkXSpline()
    : m_count(nullptr),
      m_getPoint(nullptr),
      m_remap(nullptr),
      m_context(nullptr),
      m_curveId(0),
      m_initialised(0),
      m_curvature(0.5),
      m_ultraSmoothing(0) {}

HRESULT CQkXSpline::Init(QKXSPLINECOUNTPROC count, QKXSPLINEGETPOINTPROC getPoint, QKXSPLINEREMAPPROC remap,
                         void* context, int32_t curveId) {
  m_count = count;
  m_getPoint = getPoint;
  m_remap = remap;
  m_context = context;
  m_curveId = curveId;
  // remap is optional. A failed Init still replaces the stored callbacks and disables an earlier
  // setup.
  m_initialised = (count && getPoint) ? 1 : 0;
  return m_initialised ? S_OK : E_INVALIDARG;
}

void CQkXSpline::SetCurvatureCoefficient(double coefficient) { m_curvature = coefficient; }

void CQkXSpline::EnableUltraSmoothing(int32_t enable) { m_ultraSmoothing = enable; }

HRESULT CQkXSpline::Evaluate(double t, tQKXSPLINEPOINT* point, tQKXSPLINEPOINT* tangent) const {
  if (!m_initialised) return E_FAIL;
  if (!point) return E_POINTER;
  const int32_t n = m_count(m_context, m_curveId);
  if (n < 1) return E_FAIL;

  // A point as the fetch left it (zero where it wrote nothing).
  const auto fetch = [&](int32_t index, tQKXSPLINEPOINT* p) {
    *p = tQKXSPLINEPOINT{};
    return m_getPoint(m_context, m_curveId, index, p);
  };

  // The first key greater than t: bisection, then a short forward scan.
  tQKXSPLINEPOINT p;
  int32_t lo = 0, hi = n - 1;
  // Keys must ascend. With keys 0, 10, 20, 30 and t = 12, lo ends at 1 and the scan stops at i =
  // 2. The scan is needed because the last index is never probed here.
  while (hi - lo > 1) {
    const int32_t mid = lo + (hi - lo) / 2;
    const HRESULT hr = fetch(mid, &p);
    if (FAILED(hr) || p.key > t)
      hi = mid;
    else
      lo = mid;
  }
  HRESULT result = S_OK;
  int32_t i = lo;
  while (i < n) {
    // A failed fetch ends the search, but the curve is still evaluated and the failure code
    // returned with the point.
    result = fetch(i, &p);
    if (FAILED(result) || p.key > t) break;
    ++i;
  }

  // Clamping repeats the end points, so before the first key or after the last, B and C coincide
  // and the result is that end point.
  const auto at = [&](int64_t index) {
    tQKXSPLINEPOINT q;
    fetch(static_cast<int32_t>(std::clamp<int64_t>(index, 0, n - 1)), &q);
    return q;
  };
  const tQKXSPLINEPOINT A = at(int64_t(i) - 2), B = at(int64_t(i) - 1), C = at(i), D = at(int64_t(i) + 1);

  tQKXSPLINEPOINT h1, h2;
  double f1, f2;
  const double c = m_curvature;
  if (!m_ultraSmoothing) {
    h1 = QkXSplineHandle(A, B, C, c);
    h2 = QkXSplineHandle(D, C, B, c);
    f1 = B.smoothness;
    f2 = C.smoothness;
  } else {
    // Smoothness scales the handle only down to 0.3; below that the blend factor takes over. At
    // 0.15 the handle uses 0.3 c and is then moved halfway to the third point.
    h1 = QkXSplineHandle(A, B, C, std::max(B.smoothness, 0.3) * c);
    h2 = QkXSplineHandle(D, C, B, std::max(C.smoothness, 0.3) * c);
    f1 = B.smoothness < 0.3 ? B.smoothness / 0.3 : 1.0;
    f2 = C.smoothness < 0.3 ? C.smoothness / 0.3 : 1.0;
  }
  // Low smoothness pulls a handle toward the chord's third point.
  constexpr double kThird = 0.3333333333333333;
  // With both factors 0 the handles sit at the chord's thirds, which makes the segment a straight
  // line at even speed.
  if (f1 < 1) h1 = Lerp(Lerp(B, C, kThird), h1, f1);
  if (f2 < 1) h2 = Lerp(Lerp(C, B, kThird), h2, f2);

  double u = 0;
  if (C.key - B.key > 0) {
    u = (t - B.key) / (C.key - B.key);
    if (m_remap) u = m_remap(m_context, m_curveId, std::max(i - 1, 0), u);
  }
  *point = QkXSplineBezier(B, h1, h2, C, u, tangent);
  return result;
}
