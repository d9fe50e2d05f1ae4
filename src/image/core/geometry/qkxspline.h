// X-spline: a smooth curve through keyed points that the caller keeps and hands over one at a
// time. Between two neighbouring keys the curve is a cubic Bezier segment whose handles come
// from the neighbouring points, scaled by a curvature coefficient and pulled toward the straight
// chord where a point's smoothness is low; an optional callback eases the position inside a
// segment.
#pragma once
#include <cstdint>

#include "base/qkapi.h"

struct tQKXSPLINEPOINT {
  double key;  // curve parameter; ascends with the index
  double x, y, z;
  double smoothness;  // 1 (or more): full handles; 0: along the straight chord
};
static_assert(sizeof(tQKXSPLINEPOINT) == 40);

typedef int32_t (*QKXSPLINECOUNTPROC)(void* context, int32_t curveId);
typedef HRESULT (*QKXSPLINEGETPOINTPROC)(void* context, int32_t curveId, int32_t index, tQKXSPLINEPOINT* point);
typedef double (*QKXSPLINEREMAPPROC)(void* context, int32_t curveId, int32_t segment, double u);

class QK_API CQkXSpline {
 public:
  CQkXSpline();

  // Stores the callbacks, context and curve id: S_OK, or E_INVALIDARG (not initialised) when the
  // count or get-point callback is null. remap may be null.
  HRESULT Init(QKXSPLINECOUNTPROC count, QKXSPLINEGETPOINTPROC getPoint, QKXSPLINEREMAPPROC remap, void* context,
               int32_t curveId);
  void SetCurvatureCoefficient(double coefficient);  // 0.5 at first
  void EnableUltraSmoothing(int32_t enable);

  // The curve at t into *point, and one third of its derivative along the segment into
  // *tangent when that is not null. E_FAIL (nothing written) before Init or without points,
  // E_POINTER for a null point; otherwise the result of the last fetch that located t's segment.
  // t outside the keys, or a remapped position outside 0..1, is evaluated as given.
  HRESULT Evaluate(double t, tQKXSPLINEPOINT* point, tQKXSPLINEPOINT* tangent = nullptr) const;

 private:
  QKXSPLINECOUNTPROC m_count;
  QKXSPLINEGETPOINTPROC m_getPoint;
  QKXSPLINEREMAPPROC m_remap;
  void* m_context;
  int32_t m_curveId;
  int32_t m_initialised;
  double m_curvature;
  int32_t m_ultraSmoothing;
};

// The library's own helpers.
// The handle of p1 on the side of p2: both chords scaled to the shorter one's length, averaged.
tQKXSPLINEPOINT QkXSplineHandle(const tQKXSPLINEPOINT& p0, const tQKXSPLINEPOINT& p1, const tQKXSPLINEPOINT& p2,
                                double coefficient);
tQKXSPLINEPOINT QkXSplineBezier(const tQKXSPLINEPOINT& p0, const tQKXSPLINEPOINT& p1, const tQKXSPLINEPOINT& p2,
                                const tQKXSPLINEPOINT& p3, double u, tQKXSPLINEPOINT* tangent);
tQKXSPLINEPOINT QkXSplineLerp(const tQKXSPLINEPOINT& a, const tQKXSPLINEPOINT& b, double u);
double QkXSplineKeyDistance(const tQKXSPLINEPOINT& a, const tQKXSPLINEPOINT& b);
