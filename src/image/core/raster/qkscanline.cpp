// Scanline edge stepping: edges, spans and the pixel walk of the polygon rasterizer.
#include "image/core/raster/qkscanline.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace qk::raster {

// Turns polygon edges into per-pixel outline segments and texture positions for one destination
// row at a time. SetUpEdge converts a vertex pair into fixed-point starts and slopes, and
// SetCurVal or SetTriangleRow then joins a left and a right edge into a span. PreStep must run
// before Step, because it clears the SCANLINESTEP record and places the walk on the first pixel;
// Step then moves that record one pixel boundary rightwards per call. Both leave the current
// pixel's outline in the record, through ClipToPixelBoundries where an edge may touch the pixel.
// Conversions from floating point saturate, so extreme slopes stay at the 32-bit limits.
INT32 SatTrunc(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<INT32>::max();
  if (v <= -2147483648.0) return std::numeric_limits<INT32>::min();
  return INT32(v);
}

INT32 SatRound(double v) { return SatTrunc(std::nearbyint(v)); }

// Q, QU and QV change linearly across the screen while u and v do not, so these are what gets
// interpolated; dividing QU by Q gives u back. With w = 2 and u = 0.5, Q is 0.5 and QU is 0.25.
// The divisor w must not be zero.
QK3DPERSPECTIVE PerspectiveOf(const QK3DVERTEX& v) {
  const float q = 1.0f / v.w;
  return {q, q * v.u, q * v.v};
}

void SetUpEdge(tSCANEDGE* e, const QK3DVERTEX& t, const QK3DVERTEX& b, QK3DRENDERSTATE state,
               const QK3DPERSPECTIVE& pt, const QK3DPERSPECTIVE& pb) {
  // Clearing first leaves the texture fields of the mapping that is not in use at zero.
  std::memset(e, 0, sizeof(*e));
  e->top = t;
  e->bottom = b;
  const double dy = double(b.y - t.y);
  // An offset just under one half makes rounding act as floor for the top and ceiling for the
  // bottom, so partly covered rows are included. An edge from 3.2 to 5.0 gets rows 3 up to but
  // excluding 5. With exactly 0.5 a whole y would land on a tie, and ties to even would move odd
  // rows: 3.0 - 0.5 would round to 2.
  e->yTopRow = SatRound(double(t.y) - 0.499999985);
  e->yBottomRow = SatRound(double(b.y) + 0.499999985);
  // Dividing by dy makes this a step per whole pixel of y: 3 pixels right over 2 pixels down gives
  // 24576.
  e->slope = SatTrunc(double(b.x - t.x) * 16384.0 / dy);
  e->gStep = SatTrunc(double(b.g - t.g) * 16384.0 / dy);
  e->xTop = SatTrunc(double(t.x) * 16384.0);
  e->gTop = SatTrunc(double(t.g) * 16384.0);
  if (state == QK3DRENDER_AFFINE) {
    e->du = SatTrunc(double(b.u - t.u) * 16384.0 / dy);
    e->dv = SatTrunc(double(b.v - t.v) * 16384.0 / dy);
    e->uTop = SatTrunc(double(t.u) * 16384.0);
    e->vTop = SatTrunc(double(t.v) * 16384.0);
  } else if (state == QK3DRENDER_PERSPECTIVE) {
    e->QTop = pt.q;
    e->QUTop = pt.qu;
    e->QVTop = pt.qv;
    e->dQ = float(double(pb.q - pt.q) / dy);
    e->dQU = float(double(pb.qu - pt.qu) / dy);
    e->dQV = float(double(pb.qv - pt.qv) / dy);
  }
}

// The distance is taken from the top vertex, so xTop must still hold its set-up value here, not
// one stepped down row by row as SetTriangleRow expects.
INT32 EdgeXAt(const tSCANEDGE* e, float y) {
  return SatTrunc(double((y - e->top.y) * float(e->slope))) + e->xTop;
}

void SortEdges(const tSCANEDGE** edges, int count, float y) {
  // Selection sort: stable for equal keys because only a strictly smaller key moves forward.
  for (int i = 0; i < count; ++i) {
    int best = i;
    INT32 bestX = EdgeXAt(edges[i], y);
    for (int j = i + 1; j < count; ++j) {
      const INT32 x = EdgeXAt(edges[j], y);
      if (x < bestX || (x == bestX && edges[j]->slope < edges[best]->slope)) {
        best = j;
        bestX = x;
      }
    }
    // The edges passed over shift up by one instead of one of them being swapped away. For x
    // values 5, 5, 3 a swap would put the first 5 behind the second and lose the list order of
    // ties.
    if (best != i) {
      const tSCANEDGE* moved = edges[best];
      for (int k = best; k > i; --k) edges[k] = edges[k - 1];
      edges[i] = moved;
    }
  }
}

// Takes differences against point 2 and solves the two plane equations by Cramer's rule. For
// points (1,0), (0,1), (0,0) with values 3, 5, 1 the divisor is -1 and the gradients are 2 and 4.
void PlaneGradients(const float x[3], const float y[3], const float f[3], double* ddx, double* ddy) {
  const double d = (double(y[0]) - y[2]) * (double(x[1]) - x[2]) - (double(y[1]) - y[2]) * (double(x[0]) - x[2]);
  // The divisor is twice the signed area, so it is zero when the points are collinear or coincide
  // and no unique plane exists.
  if (d == 0.0) {
    *ddx = *ddy = 0.0;
    return;
  }
  *ddx = ((double(y[0]) - y[2]) * (double(f[1]) - f[2]) - (double(y[1]) - y[2]) * (double(f[0]) - f[2])) / d;
  *ddy = -((double(x[0]) - x[2]) * (double(f[1]) - f[2]) - (double(x[1]) - x[2]) * (double(f[0]) - f[2])) / d;
}

float SetTriangleRow(const QK3DTRIANGLE* tri, INT32 row, INT32 firstRow, INT32 endRow, int endingVertex,
                     CScanlineIntersect* s, const tSCANEDGE* l, const tSCANEDGE* r) {
  const bool first = row == firstRow, last = row + 1 >= endRow;
  // The first row starts at the vertices themselves, whose y may lie inside the row; later rows
  // start on the row boundary, with xTop already stepped there.
  if (first) {
    s->xL0 = SatRound(double(l->top.x) * 16384.0);
    s->yL0 = SatRound(double(l->top.y) * 16384.0);
    s->xR0 = SatRound(double(r->top.x) * 16384.0);
    s->yR0 = SatRound(double(r->top.y) * 16384.0);
  } else {
    s->xL0 = l->xTop;
    s->xR0 = r->xTop;
    s->yL0 = s->yR0 = row * 16384;
  }
  INT32 d = 16384;
  if (last) {
    // An ending vertex outside 0..2 falls back to vertex 2.
    const float ey = tri->v[endingVertex < 0 || endingVertex > 2 ? 2 : endingVertex].y;
    if (first) {
      d = SatRound((double(ey) - double(l->top.y)) * 16384.0);
    } else {
      // The fraction of the ending y is how far the triangle reaches into its last row: 7.25 gives
      // 4096. An ending exactly on a boundary, such as 8.0 in row 7, has fraction 0 but fills the
      // row, hence the replacement by 16384.
      d = SatRound(std::fmod(double(ey), 1.0) * 16384.0);
      if (d == 0) d = 16384;
    }
    s->xL1 = l->xTop + SatTrunc(double(l->slope) * d / 16384.0);
    s->xR1 = r->xTop + SatTrunc(double(r->slope) * d / 16384.0);
    s->yL1 = s->yR1 = row * 16384 + d;
  } else {
    s->xL1 = l->xTop + l->slope;
    s->xR1 = r->xTop + r->slope;
    s->yL1 = s->yR1 = (row + 1) * 16384;
  }
  s->key = s->xL0 < s->xL1 ? s->xL0 : s->xL1;
  s->nSource = tri->nSource;
  return float(s->yL1 - s->yL0) / 16384.0f;
}

int EdgeCrossing(const tSCANEDGE* a, const tSCANEDGE* b, float* y) {
  // Compares the two edges one row below their current xTop; if the order still holds there, *y is
  // left untouched.
  if (a->xTop + a->slope <= b->xTop + b->slope) return 0;
  const double ax = a->top.x, ay = a->top.y, adx = double(a->bottom.x) - ax, ady = double(a->bottom.y) - ay;
  const double bx = b->top.x, by = b->top.y, bdx = double(b->bottom.x) - bx, bdy = double(b->bottom.y) - by;
  const double den = adx * bdy - ady * bdx;
  if (den == 0.0) return 0;
  // Solves for the crossing as a fraction t along edge a, using cross products of the direction
  // vectors. From (0,0)-(4,4) and (4,0)-(0,4), den is 32, t is 0.5 and y is 2. The lines are
  // treated as endless, so t is not limited to 0..1.
  const double t = ((bx - ax) * bdy - (by - ay) * bdx) / den;
  *y = float(ay + t * ady);
  return 1;
}

}  // namespace qk::raster

using qk::raster::SatTrunc;

// Clearing the raw bytes relies on the class having no virtual functions and no members with
// constructors of their own.
CScanlineIntersect::CScanlineIntersect() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

void CScanlineIntersect::SetCurVal(const tSCANEDGE* L, const tSCANEDGE* R, QK3DRENDERSTATE state, float yt,
                                   float yb) {
  const float dLt = yt - L->top.y, dRt = yt - R->top.y, dLb = yb - L->top.y, dRb = yb - R->top.y;
  // Works from the vertex x, not xTop, so the four corner positions do not depend on any row
  // stepping of the edge.
  const auto xAt = [](const tSCANEDGE* e, float d) {
    return SatTrunc((double(e->slope) / 16384.0 * double(d) + double(e->top.x)) * 16384.0);
  };
  xL0 = xAt(L, dLt);
  xL1 = xAt(L, dLb);
  xR0 = xAt(R, dRt);
  xR1 = xAt(R, dRb);
  yL0 = yR0 = SatTrunc(double(yt) * 16384.0);
  yL1 = yR1 = SatTrunc(double(yb) * 16384.0);
  key = xL0 < xL1 ? xL0 : xL1;
  const auto walk = [](INT32 slope, float d) { return SatTrunc(double(float(slope) * d)); };
  if (state == QK3DRENDER_AFFINE) {
    uL0 = walk(L->du, dLt) + L->uTop;
    uR0 = walk(R->du, dRt) + R->uTop;
    vL0 = walk(L->dv, dLt) + L->vTop;
    vR0 = walk(R->dv, dRt) + R->vTop;
    // The left edge also needs its lower texture values, because PreStep starts there when the
    // edge leans left downwards.
    uL1 = walk(L->du, dLb) + L->uTop;
    vL1 = walk(L->dv, dLb) + L->vTop;
  } else if (state == QK3DRENDER_PERSPECTIVE) {
    // Width of the span in pixels at the band top, which turns the difference between the edges
    // into a step per pixel of x.
    const float width =
        float(double(walk(R->slope, dRt)) - walk(L->slope, dLt) - L->xTop + R->xTop) / 16384.0f;
    QU0 = dLt * L->dQU + L->QUTop;
    QV0 = dLt * L->dQV + L->QVTop;
    Q0 = dLt * L->dQ + L->QTop;
    QU1 = dLb * L->dQU + L->QUTop;
    QV1 = dLb * L->dQV + L->QVTop;
    Q1 = dLb * L->dQ + L->QTop;
    const float rQU = dRt * R->dQU + R->QUTop, rQV = dRt * R->dQV + R->QVTop, rQ = dRt * R->dQ + R->QTop;
    // At a near-zero width, as where two edges meet, the quotient would blow up, so the steps
    // become zero.
    if (std::fabs(width) < 1e-5f) {
      dQU = dQV = dQ = 0.0f;
    } else {
      dQU = (rQU - QU0) / width;
      dQV = (rQV - QV0) / width;
      dQ = (rQ - Q0) / width;
    }
  }
}

int CScanlineIntersect::PreStep(SCANLINESTEP* s, INT32 row, void*, QK3DRENDERSTATE state) {
  std::memset(s, 0, sizeof(*s));
  s->leftMin = xL0 < xL1 ? xL0 : xL1;
  s->leftMax = xL0 < xL1 ? xL1 : xL0;
  s->rightMin = xR0 < xR1 ? xR0 : xR1;
  s->rightMax = xR0 < xR1 ? xR1 : xR0;
  s->rowBottom = (row + 1) * 16384;
  s->X = s->leftMin;
  // Finds the first pixel boundary strictly right of the span's left end: 20000 gives 32768, and
  // so does 16384. The sum is made in 64 bits so it cannot overflow, and the mask also rounds
  // negative positions downwards.
  s->XRight = INT32((int64_t(s->leftMin) + 16384) & ~int64_t(0x3FFF));
  if (state == QK3DRENDER_AFFINE) {
    s->uStart = uL0;
    s->vStart = vL0;
    // The first pixel holds the left edge's leftmost point: its lower end when the edge leans
    // left downwards (the walk then climbs towards the upper end), else its upper end, so that
    // a span's first pixel samples the texels of its own row.
    const bool lowerFirst = xL1 < xL0;
    s->u = lowerFirst ? uL1 : uL0;
    s->v = lowerFirst ? vL1 : vL0;
    const int64_t run = int64_t(xL0) - s->leftMin;
    // Steps are needed only when a left-leaning edge spans more than one pixel; otherwise du and
    // dv keep the zero from the clearing above.
    if (run > 16384) {
      s->du = SatTrunc((double(uL0) - uL1) * 16384.0 / double(run));
      s->dv = SatTrunc((double(vL0) - vL1) * 16384.0 / double(run));
    }
  } else if (state == QK3DRENDER_PERSPECTIVE) {
    s->QUStart = QU0;
    s->QVStart = QV0;
    s->QStart = Q0;
    const bool lowerFirst = xL1 < xL0;
    s->QU = lowerFirst ? QU1 : QU0;
    s->QV = lowerFirst ? QV1 : QV0;
    s->Q = lowerFirst ? Q1 : Q0;
    s->dQU = dQU;
    s->dQV = dQV;
    s->dQ = dQ;
  }
  // Needs XRight and rowBottom, so it comes after both are set.
  ClipToPixelBoundries(s);
  s->done = s->rightMax <= s->XRight ? 1 : 0;
  return 1;
}

int CScanlineIntersect::Step(SCANLINESTEP* s, QK3DRENDERSTATE state, INT32) {
  if (s->done) return 0;
  const INT32 next = s->XRight;
  if (state == QK3DRENDER_AFFINE) {
    if (xL0 < next) {
      // Once the walk reaches the left edge's upper end, the texture position restarts from there
      // and switches from steps along the edge to steps across the span top. The started flag
      // makes this happen once per walk.
      if (!s->started) {
        s->u = s->uStart;
        s->v = s->vStart;
        // A run of at least one unit keeps the division defined for a span with no width at the
        // top.
        const double run = double(xR0) - xL0 > 1.0 ? double(xR0) - xL0 : 1.0;
        s->du = SatTrunc((double(uR0) - uL0) * 16384.0 / run);
        s->dv = SatTrunc((double(vR0) - vL0) * 16384.0 / run);
        s->started = 1;
      }
      // Saturating: a hair-wide span top gives steps near the 32-bit limit, and the walk must
      // stay at the far edge rather than wrap to the other side.
      if (s->X <= xL0) {
        s->u = SatTrunc(double(s->u) + std::trunc(double(s->du) * (double(next) - xL0) / 16384.0));
        s->v = SatTrunc(double(s->v) + std::trunc(double(s->dv) * (double(next) - xL0) / 16384.0));
      } else {
        s->u = SatTrunc(double(s->u) + s->du);
        s->v = SatTrunc(double(s->v) + s->dv);
      }
    } else {
      s->u = SatTrunc(double(s->u) + s->du);
      s->v = SatTrunc(double(s->v) + s->dv);
    }
  } else {
    if (xL0 < next) {
      if (!s->started) {
        s->QU = s->QUStart;
        s->QV = s->QVStart;
        s->Q = s->QStart;
        s->started = 1;
      }
      if (s->X <= xL0) {
        const float t = float(double(next) - xL0) / 16384.0f;
        s->Q += t * s->dQ;
        s->QV += t * s->dQV;
        s->QU += t * s->dQU;
      } else {
        s->Q += s->dQ;
        s->QV += s->dQV;
        s->QU += s->dQU;
      }
    } else {
      s->Q += s->dQ;
      s->QV += s->dQV;
      s->QU += s->dQU;
    }
  }
  s->X = next;
  s->XRight = next + 16384;
  // The pixel lies strictly between both edges, so no clipping is needed: it is either covered
  // whole or cut by the band's top and bottom, which two vertical sides describe.
  if (s->leftMax < s->X && s->XRight < s->rightMin) {
    const INT32 rowTop = s->rowBottom - 16384;
    if ((yL0 & 0x3FFF) == 0 && yL1 - yL0 == 16384) {
      s->nSegments = -1;
    } else {
      const INT32 t = yL0 - rowTop, b = yL1 - rowTop;
      s->segStart[0][0] = 0, s->segStart[0][1] = t, s->segEnd[0][0] = 0, s->segEnd[0][1] = b;
      s->segStart[1][0] = 16384, s->segStart[1][1] = t, s->segEnd[1][0] = 16384, s->segEnd[1][1] = b;
      s->nSegments = 2;
    }
  } else {
    ClipToPixelBoundries(s);
  }
  if (s->rightMax <= s->X) s->done = 1;
  return 1;
}

void CScanlineIntersect::ClipToPixelBoundries(SCANLINESTEP* s) {
  // The pixel is the one left of the walk's right boundary (the walk's X of the first pixel is
  // the span's left end, inside the pixel).
  const int64_t P = int64_t(s->XRight) - 16384, rowTop = int64_t(s->rowBottom) - 16384;
  int n = 0;
  const auto add = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    // Matches the four segment slots; the two edges add at most two segments apiece.
    if (n >= 4) return;
    s->segStart[n][0] = INT32(x0), s->segStart[n][1] = INT32(y0 - rowTop);
    s->segEnd[n][0] = INT32(x1), s->segEnd[n][1] = INT32(y1 - rowTop);
    ++n;
  };
  const auto edge = [&](int64_t xa, int64_t ya, int64_t xb, int64_t yb, bool right) {
    if (xb < xa) std::swap(xa, xb), std::swap(ya, yb);  // (xa, ya) the end with the smaller x
    const auto yAt = [&](int64_t x) {
      // Reached only when the ends fall in different classes, so xa and xb differ and the division
      // is defined.
      return ya + int64_t(double(yb - ya) * double(x - xa) / double(xb - xa));
    };
    const auto cls = [&](int64_t x) { return x < P ? 0 : (x < P + 16384 ? 1 : 2); };
    const int cs = cls(xa), cb = cls(xb);
    if (cs == 2) return;  // entirely right of the pixel
    // An edge left of the pixel still bounds its coverage, so its y range is kept as a vertical
    // segment on the pixel's left side. Parts to the right are dropped.
    if (cs == 0 && cb == 0) {
      add(0, ya, 0, yb);
      return;
    }
    if (cs == 1) {
      if (cb == 1)
        add(xa - P, ya, xb - P, yb);
      else
        add(xa - P, ya, 16384, yAt(P + 16384));
      return;
    }
    // An edge entering through the left side is split where it crosses it. From x 8192 to 24576
    // over a full row, with P = 16384, the crossing is at y 8192: the upper half lies flat on x =
    // 0 and the lower half runs to x 8192.
    const int64_t yl = yAt(P);
    if (!right) {
      add(0, ya, 0, yl);
      if (cb == 1)
        add(0, yl, xb - P, yb);
      else
        add(0, yl, 16384, yAt(P + 16384));
    } else {
      if (cb == 1)
        add(0, yl, xb - P, yb);
      else
        add(0, yl, 16384, yAt(P + 16384));
      add(0, yl, 0, ya);
    }
  };
  edge(xL0, yL0, xL1, yL1, false);
  edge(xR0, yR0, xR1, yR1, true);
  s->nSegments = n;
}
