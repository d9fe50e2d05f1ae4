// Double-precision geometry: 3-component vector arithmetic on homogeneous vectors, 4x4 matrices
// (builders, inversion, frame matrices) and clipping of polygons, segments and points in
// homogeneous clip space, where a point is inside when 0 <= x, y, z <= w.
//
// Matrices are sixteen doubles, row-major (row r, column c at 4r + c); points are column vectors
// (p' = M p) and the translation sits in column 3. Every builder appends: it replaces M by B M, so
// a sequence of builder calls applies its transforms to points in call order. Angles in radians.
#pragma once
#include <cstdint>

#include "base/qkapi.h"

struct tQKQUATERNION;

typedef double QKVECTORDP[4];     // x, y, z, w
typedef double QKMATRIXDP[16];    // row-major
typedef double QKVERTEXDP[8];     // x, y, z, w, s, t, q, linear attribute
typedef double tQKMTVERTEXDP[29]; // x, y, z, w, linear attribute, eight (s, t, q) triples

// ---- Vectors: x, y, z only (w is neither read nor written unless stated); out must not overlap
// an input.
QK_API void QkVectorDP_Add(double* out, const double* a, const double* b);
QK_API void QkVectorDP_Subtract(double* out, const double* a, const double* b);
QK_API void QkVectorDP_Cross(double* out, const double* a, const double* b);
QK_API void QkVectorDP_Normal(double* out, const double* a, const double* b);  // the cross product
QK_API void QkVectorDP_Scale(double* v, double sx, double sy, double sz);
QK_API void QkVectorDP_Scale(double* v, const double* s);
QK_API double QkVectorDP_Dot(const double* a, const double* b);
QK_API double QkVectorDP_Magnitude(const double* a);
// 1 and v divided by its length when the length exceeds 1e-12; else 0 and v unchanged.
QK_API int QkVectorDP_Unit(double* v);
// out = a x b, divided by its length and 1 when the length exceeds 1e-12; else 0 with the plain
// cross product in out.
QK_API int QkVectorDP_UnitNormal(double* out, const double* a, const double* b);
// Divides x, y, z by w (w kept). A w of 0 leaves the vector unchanged.
QK_API void QkVectorDP_Homogenize(double* v);

// ---- Matrices
QK_API void QkMatrixDP_MakeIdentity(double* M);
QK_API void QkMatrixDP_Concatenate(double* M, const double* N);  // M = N M; N must not be M
// Appends the rotation about the (unnormalised) axis (x, y, z): about (0, 0, 1) by +pi/2 the
// point (1, 0, 0) goes to (0, -1, 0).
QK_API void QkMatrixDP_Rotate(double* M, double x, double y, double z, double angle);
QK_API void QkMatrixDP_Rotate(double* M, const tQKQUATERNION* q);  // q taken unnormalised
QK_API void QkMatrixDP_Translate(double* M, double tx, double ty, double tz);
QK_API void QkMatrixDP_Translate(double* M, const double* t);
QK_API void QkMatrixDP_Scale(double* M, double sx, double sy, double sz);
QK_API void QkMatrixDP_Scale(double* M, const double* s);
// Overwrites M with the perspective matrix whose view volume (depth nearZ..farZ) lands in the
// 0..w cube: x/w, y/w 0..1 across the field of view, depth on z/w 0.5..1.
QK_API void QkMatrixDP_CreateProjectionMatrix(double* M, double fov, double aspect, double nearZ, double farZ);
QK_API void QkMatrixDP_Transform(double* out, const double* in, const double* M);  // all four; out != in
QK_API void QkMatrixDP_TransformInPlace(double* v, const double* M);
QK_API double QkMatrixDP_GetDeterminant(const double* M);
QK_API void QkMatrixDP_Transpose(double* M);
QK_API void QkMatrixDP_Cofactor(double* M);
// 1 and the inverse in out (out may be M); 0 with out untouched when |det M| <= 1e-16.
QK_API int QkMatrixDP_Invert(double* out, const double* M);

// ---- Frame matrices
// Perspective (fov > 1e-6) or orthographic view of a width x height frame of the given pixel
// aspect into the clip cube.
QK_API void Qk3D_CreateClipspaceMatrix(double* M, int width, int height, double pixelAspect, double fov);
// Clip cube to device: x/w 0..1 to 0..width, y/w 1..0 to rows 0..height, z/w 0..1 to 0..width.
QK_API void Qk3D_CreateDeviceMatrix(double* M, int width, int height);

// ---- Clipping. The mask forms clip against the planes x >= 0 (0x01), x <= w (0x02), y >= 0
// (0x04), y <= w (0x08), z >= 0 (0x10), z <= w (0x20), in that order; they take at most 36 input
// vertices and work in two 54-vertex buffers: more input, or a (non-convex) polygon that would
// outgrow the buffers, gives 0 with nothing written. Every form returns the clipped vertex count
// and copies min(count, outMax) vertices to out.
QK_API int Qk3D_ClipInHomogeneousSpace(QKVERTEXDP* out, int outMax, const QKVERTEXDP* in, int inCount,
                                       uint32_t planeMask);
// One pass against the plane (a, b, c, d): inside when a x + b y + c z + d w >= 0.
QK_API int Qk3D_ClipInHomogeneousSpace(QKVERTEXDP* out, int outMax, const QKVERTEXDP* in, int inCount,
                                       const double* plane);
// The same for multi-texture vertices with texCount (0..8) texture triples in use.
QK_API int Qk3D_ClipInHomogeneousSpace(tQKMTVERTEXDP* out, int outMax, const tQKMTVERTEXDP* in, int inCount,
                                       int texCount, uint32_t planeMask);
QK_API int Qk3D_ClipInHomogeneousSpace(tQKMTVERTEXDP* out, int outMax, const tQKMTVERTEXDP* in, int inCount,
                                       int texCount, const double* plane);
// Clips the segment p0-p1 in place: 1 when some part remains, else 0. depthOnly keeps only the
// planes z >= 0 and z <= w.
QK_API int Qk3D_ClipLineInHomogeneousSpace(double* p0, double* p1, int depthOnly);
QK_API int Qk3D_ClipPointInHomogeneousSpace(const double* p, int depthOnly);

// ---- The library's own helpers
// One clipping pass; writes at most outMax vertices and returns the full count.
int Qk3D_ClipPolygonToPlane(QKVERTEXDP* out, int outMax, const QKVERTEXDP* in, int n, const double* plane);
int Qk3D_ClipMTPolygonToPlane(tQKMTVERTEXDP* out, int outMax, const tQKMTVERTEXDP* in, int n, int texCount,
                              const double* plane);
// One plane's step of the segment clip: 0 when both ends are outside.
int Qk3D_ClipLineToPlane(double* p0, double* p1, const double* plane);
void QkMatrixDP_GetMinor(const double* m, int row, int column, int n, double* minor);
double QkMatrixDP_GetDeterminantN(const double* m, int n);
double QkMatrixDP_GetMinor4(const double* M, int row, int column);
inline int QkMatrixDP_Index(int row, int column, int n) { return row * n + column; }
