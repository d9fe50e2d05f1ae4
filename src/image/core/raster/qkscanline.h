// Scanline edge stepping of the polygon rasterizer: polygon edges set up from their vertices, the
// span of a polygon between two edges over one band of a destination row, and the pixel walk
// along that span that yields each pixel's texture position and the outline segments its coverage
// mask is built from. Positions are 32-bit fixed point with 14 fraction bits (16384 units per
// destination pixel), x rightwards and y downwards.
#pragma once
#include "base/qkapi.h"

// A vertex: destination position in pixels, depth (carried), homogeneous divisor (perspective
// mapping only), texture position 0..1 across the source (v = 0 the top row), and a seventh value
// stepped like x that nothing reads.
struct QK3DVERTEX {
  float x, y, z, w, u, v, g;
};
struct QK3DTRIANGLE {
  QK3DVERTEX v[3];
  INT32 nSource;
};
// A closed outline of 3..36 vertices, any winding, filled even-odd.
struct QK3DPOLY {
  QK3DVERTEX v[36];
  INT32 nSource;
  INT32 nCount;
};
static_assert(sizeof(QK3DVERTEX) == 28 && sizeof(QK3DTRIANGLE) == 88 && sizeof(QK3DPOLY) == 1016);

// Texture mapping of a frame: affine (u, v interpolated in screen space) or perspective-correct
// (1/w, u/w, v/w interpolated, divided per pixel). Other values carry no texture set-up.
typedef INT32 QK3DRENDERSTATE;
enum : INT32 {
  QK3DRENDER_AFFINE = 2,
  QK3DRENDER_PERSPECTIVE = 3,
};

// The perspective values of a vertex: Q = 1 / w, QU = Q u, QV = Q v.
struct QK3DPERSPECTIVE {
  float q, qu, qv;
};

// An edge from its upper vertex (smaller y) to its lower one, active on the rows
// yTopRow <= row < yBottomRow.
struct tSCANEDGE {
  QK3DVERTEX top;
  QK3DVERTEX bottom;
  INT32 yTopRow, yBottomRow;
  INT32 slope;        // dx/dy * 16384
  INT32 xTop;         // top x * 16384
  INT32 gStep, gTop;  // the seventh value, stepped like x
  // Affine mapping: per pixel of y and at the top, * 16384.
  INT32 du, uTop, dv, vTop;
  // Perspective mapping: per pixel of y and at the top.
  float dQU, QUTop, dQV, QVTop, QTop, dQ;
};

// The walk of one span along one row.
struct SCANLINESTEP {
  INT32 X;       // left boundary of the current pixel
  INT32 XRight;  // its right boundary (on a pixel boundary)
  INT32 leftMin, leftMax, rightMin, rightMax;
  INT32 rowBottom;           // (row + 1) * 16384
  INT32 segStart[4][2];      // outline segments in the current pixel, pixel-local 0..16384
  INT32 segEnd[4][2];
  INT32 nSegments;           // 0..4, or -1 for a pixel the span covers entirely
  INT32 u, v;                // current texture position (affine, * 16384)
  float QU, QV;              // current perspective values
  INT32 started;
  float Q;
  INT32 uStart, vStart;
  float QUStart, QVStart, QStart;
  float dQ;
  INT32 du, dv;
  float dQU, dQV;
  INT32 done;
};

struct tACTIVEREGIONLIST;
struct tA_BUFFER_PARAM;
struct tQKPIXEL32;
struct tQKPIXEL128;
// A span sampler: the colour of the span at its walk's current pixel.
typedef void (*ABUFSAMPLE32PROC)(tACTIVEREGIONLIST* entry, tQKPIXEL32* out, tA_BUFFER_PARAM* frame);
typedef void (*ABUFSAMPLE128PROC)(tACTIVEREGIONLIST* entry, tQKPIXEL128* out, tA_BUFFER_PARAM* frame);

// The span of a polygon between a left and a right edge over one horizontal band [yt, yb] of a
// row, a record of the rasterizer's row lists.
class QK_API CScanlineIntersect {
 public:
  CScanlineIntersect();
  CScanlineIntersect(const CScanlineIntersect&) = default;
  CScanlineIntersect& operator=(const CScanlineIntersect&) = default;

  // Fills the four points, the key and the texture values from the two edges over [yt, yb]
  // (destination pixels); the caller sets the source index.
  void SetCurVal(const tSCANEDGE* left, const tSCANEDGE* right, QK3DRENDERSTATE state, float yt, float yb);
  // Prepares the walk of the row at the span's first pixel. Returns 1.
  int PreStep(SCANLINESTEP* step, INT32 row, void* unused, QK3DRENDERSTATE state);
  // Advances to the next pixel: 0 (nothing changed) when the walk was already done, else 1.
  int Step(SCANLINESTEP* step, QK3DRENDERSTATE state, INT32 unused);
  // The outline segments of the span inside the current pixel.
  void ClipToPixelBoundries(SCANLINESTEP* step);

  // Left edge at the band top and bottom, right edge at the band top and bottom: (x, y) pairs.
  INT32 xL0, yL0, xL1, yL1, xR0, yR0, xR1, yR1;
  // Affine mapping (* 16384): u and v of the left edge at the top, of the right edge at the top,
  // of the left edge at the bottom.
  INT32 uL0, uR0, vL0, vR0, uL1, vL1;
  // Perspective mapping: the left edge's values at the top with their steps per pixel of x, and
  // at the bottom.
  float QU0, dQU, QV0, dQV, Q0, dQ, QU1, QV1, Q1;
  INT32 key;  // min(xL0, xL1): the row list's order
  CScanlineIntersect* next;
  INT32 nSource;
  ABUFSAMPLE32PROC pfnSample32;
  ABUFSAMPLE128PROC pfnSample128;
  INT32 sx, sy;  // one destination pixel measured in source pixels * 16384
};

namespace qk::raster {
// A double to a 32-bit integer: truncated, or to the nearest (ties to even), saturating at the
// ends of the range (NaN gives 0).
INT32 SatTrunc(double v);
INT32 SatRound(double v);

// The perspective values of a vertex.
QK3DPERSPECTIVE PerspectiveOf(const QK3DVERTEX& v);
// Sets up an edge from its upper vertex t to its lower vertex b (|b.y - t.y| > 1/64).
void SetUpEdge(tSCANEDGE* edge, const QK3DVERTEX& t, const QK3DVERTEX& b, QK3DRENDERSTATE state,
               const QK3DPERSPECTIVE& pt, const QK3DPERSPECTIVE& pb);
// The x of an edge at a reference y: trunc((y - top y) * slope) in float, plus xTop.
INT32 EdgeXAt(const tSCANEDGE* edge, float y);
// Sorts count edges by their x at y (ties: smaller slope first, then list order).
void SortEdges(const tSCANEDGE** edges, int count, float y);
// Plane gradients (d/dx, d/dy) of a value given at three points; zeros for a degenerate triangle.
void PlaneGradients(const float x[3], const float y[3], const float f[3], double* ddx, double* ddy);
// Fills a span for one row of a triangle whose edges are stepped row by row (their xTop at the
// current row top). Returns the band height in pixels.
float SetTriangleRow(const QK3DTRIANGLE* triangle, INT32 row, INT32 firstRow, INT32 endRow, int endingVertex,
                     CScanlineIntersect* span, const tSCANEDGE* left, const tSCANEDGE* right);
// 1 and the y where the lines of two edges cross when the first one ends a row right of the
// second; 0 otherwise (also for parallel lines).
int EdgeCrossing(const tSCANEDGE* a, const tSCANEDGE* b, float* y);
}  // namespace qk::raster
