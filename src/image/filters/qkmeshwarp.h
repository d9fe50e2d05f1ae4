// The mesh warp: a source bitmap deformed by a grid of control points. The source is thought of as
// covered by a regular grid; each grid point moves to where the caller's mesh puts it in the
// destination rectangle, and the grid lines between the points are Catmull-Rom curves. The warp
// runs in two separable passes over an intermediate bitmap of the destination's type and size: a
// horizontal pass resamples every row so that the grid's columns land where the mesh puts them,
// then a vertical pass does the same for every column with the grid's rows. Pixel types 16..33
// work on both sides through the pixel exchange; the flags go to the exchange unchanged (working
// precision, interpolation). Everything runs on the calling thread.
#pragma once
#include "base/qkapi.h"

struct tQKLIST;
struct tQKDIBGENERICPARAMS;
struct tQKDIBXCHGPARAMS;
struct tQKWARPLINE;  // one line of a pass: its place, source row or column, curve parameters

// One mesh. point(i, j) = points[i][j], coordinates normalised to the destination rectangle
// (0 its left or bottom edge, 1 its right or top edge). Group i is a grid row (count0 of them, i
// from the bottom), pair j a grid column (count1 of them, j from the left): the x values of
// point(0, j) .. point(count0 - 1, j) trace column curve j, the y values of point(i, 0) ..
// point(i, count1 - 1) row curve i. A regular mesh has point(i, j) = (j / (count1 - 1),
// i / (count0 - 1)).
struct tWARP_MESH {
  float points[64][64][2];
  INT32 count0;     // groups in use, at most 62
  INT32 count1;     // pairs per group in use, at most 62
  UINT64 reserved;  // not read
};
static_assert(sizeof(tWARP_MESH) == 32784 && offsetof(tWARP_MESH, count0) == 32768 &&
              offsetof(tWARP_MESH, reserved) == 32776);

class QK_API CMeshWarp {
 public:
  // Empty: no list (the counts are set by Init).
  CMeshWarp();
  // Copies the counts and the meshes; the two objects never share a list.
  CMeshWarp(const CMeshWarp& other);
  ~CMeshWarp();

  // Creates an empty list of meshes (replacing and freeing one held before) and keeps the counts
  // every added mesh must have: count0 = columns, count1 = rows. S_OK; E_INVALIDARG for a count
  // outside 0..62 (the object unchanged); E_OUTOFMEMORY when the list cannot be had.
  HRESULT Init(int columns, int rows);
  // Frees the list and its meshes.
  void CleanUp();
  // Appends a copy of the mesh: 1; 0 without a list, for a null mesh, for counts other than those
  // given to Init, or when the list cannot grow.
  int AddMesh(const tWARP_MESH* mesh);
  // Warps the source rectangle (null: the whole image; bits null: the pixels behind the header;
  // strides always the computed ones) into the destination rectangle. One mesh is used as it is;
  // with two or more, the first two are blended point by point by the key (0 the first, 1 the
  // second, not clamped) and the rest ignored. Destination pixels outside the warped grid's rows
  // keep their value; between them, pixels outside its columns become zero (the intermediate's
  // cleared pixels). Source positions beyond the source rectangle take its last column or row.
  // Result: 0 without a mesh (nothing drawn); E_POINTER for a
  // null header; the allocation's failure for the intermediate bitmap (E_OUTOFMEMORY, or the
  // refusal of the destination's type or size); else 1, also when the operands are refused by the
  // preparation (types outside 16..33, empty rectangles), in which case nothing is drawn.
  int Render(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect, BITMAPINFOHEADER* srcHeader,
             void* srcBits, const RECT* srcRect, DWORD flags, double key);
  // Copies the counts and the meshes (not the list handle).
  CMeshWarp& operator=(const CMeshWarp& other);

 private:
  // result = a + (b - a) * key point by point, in single precision, over the result's counts.
  // 0 when a pointer is null, else 1.
  int InterpolateMesh(tWARP_MESH* result, const tWARP_MESH* a, const tWARP_MESH* b, double key);
  // Position on a curve at parameter t (0..1): column curve number curve (x values) when direction
  // is non-zero, row curve (y values) when it is 0; scale times the Catmull-Rom value, rounded to
  // the nearest integer (ties to even).
  LONG GetCurMeshPos(const tWARP_MESH* mesh, int curve, double t, LONG scale, int direction);
  void HorizontalPass(const tWARP_MESH* mesh, tQKDIBGENERICPARAMS* params);
  void VerticalPass(const tWARP_MESH* mesh, tQKDIBGENERICPARAMS* params);
  // One destination row (or column) of a pass.
  void RenderScanLine(const tWARP_MESH* mesh, tQKDIBXCHGPARAMS* record, const tQKWARPLINE* line);
  void RenderVertScanLine(const tWARP_MESH* mesh, tQKDIBXCHGPARAMS* record, const tQKWARPLINE* line);

  INT32 m_columns;
  INT32 m_rows;
  tQKLIST* m_meshes;
};
static_assert(sizeof(CMeshWarp) == 16);
