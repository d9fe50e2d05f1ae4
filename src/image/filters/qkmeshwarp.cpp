// The mesh warp: the list of meshes, curve evaluation and the two separable passes.
//
// Each pass walks the destination's lines (rows, then columns). For every segment between two
// neighbouring grid curves it finds where the segment's ends land on the line (the curves averaged
// over the line's extent), and resamples the source span that the segment covers in the regular
// grid onto the destination pixels between them, one fixed-point step per pixel.
#include "image/filters/qkmeshwarp.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/qklist.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibparams.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/exchange/qkxchg.h"

namespace {

constexpr int kMwMaxCount = 62;
constexpr double kMwUnit = 6.103515625e-5;  // 2^-14

inline LONG MwSaturate(int64_t v) { return LONG(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// Round to nearest, ties to even, limited to +-limit (NaN: 0).
inline int64_t MwRound(double v, double limit) {
  if (!(v == v)) return 0;
  return int64_t(std::nearbyint(std::clamp(v, -limit, limit)));
}

// ceil(v / 16384).
inline int64_t MwCeilPx(int64_t v) { return (v + 16383) >> 14; }

const tWARP_MESH* MwItem(const tQKLIST* list, int i) {
  return reinterpret_cast<const tWARP_MESH*>(list->items + size_t(i) * list->itemSize);
}

HRESULT MwNewList(tQKLIST** list) {
  *list = nullptr;
  return QkList_CreateExZ(list, sizeof(tWARP_MESH), 16, 16, QKLIST_ITEMS);
}

}  // namespace

// One line of a pass, in the pass's own direction: the destination pixels along it and where the
// first of them lies, the source line with its first pixel, and the curve parameters.
struct tQKWARPLINE {
  INT32 dstLength;    // W (rows) or H (columns)
  BYTE* dstFirst;     // the line's first destination pixel
  DWORD dstBit;       // its bit offset
  INT32 dstAdvance;   // columns: bytes to the next row up (rows: unused)
  INT32 dstBpp;
  INT32 step;         // source advance per destination pixel along the line, 1/16384
  double t0, t1;      // parameters along the curves at the line's two sides
  const BYTE* srcFirst;  // rows: the source row's first pixel; columns: the column's bottom pixel
  DWORD srcBit;          // rows: bit offset of the rectangle's first pixel; columns: of the column
  INT32 srcBpp;
  INT32 srcLength;       // source pixels along the line (w or h)
  INT32 srcAdvance;      // columns: bytes to the next source row up
  QKXCHGPROC sample;     // the interpolating fetch for positions with a neighbour along the line
};

CMeshWarp::CMeshWarp() : m_columns(0), m_rows(0), m_meshes(nullptr) {}

CMeshWarp::CMeshWarp(const CMeshWarp& other) : m_columns(0), m_rows(0), m_meshes(nullptr) { *this = other; }

CMeshWarp::~CMeshWarp() { CleanUp(); }

void CMeshWarp::CleanUp() {
  if (m_meshes) QkList_Destroy(m_meshes);
  m_meshes = nullptr;
}

HRESULT CMeshWarp::Init(int columns, int rows) {
  if (columns < 0 || columns > kMwMaxCount || rows < 0 || rows > kMwMaxCount) return E_INVALIDARG;
  tQKLIST* list = nullptr;
  const HRESULT hr = MwNewList(&list);
  if (FAILED(hr)) return hr;
  CleanUp();
  m_meshes = list;
  m_columns = columns;
  m_rows = rows;
  return hr;
}

int CMeshWarp::AddMesh(const tWARP_MESH* mesh) {
  if (!m_meshes || !mesh || mesh->count0 != m_columns || mesh->count1 != m_rows) return 0;
  return QkList_InsertList(m_meshes, -1, mesh, 1) == S_OK ? 1 : 0;
}

CMeshWarp& CMeshWarp::operator=(const CMeshWarp& other) {
  if (this == &other) return *this;
  tQKLIST* copy = nullptr;
  if (other.m_meshes && SUCCEEDED(MwNewList(&copy)) && other.m_meshes->itemCount > 0 &&
      QkList_InsertList(copy, -1, other.m_meshes->items, other.m_meshes->itemCount) != S_OK) {
    QkList_Destroy(copy);
    copy = nullptr;
  }
  CleanUp();
  m_meshes = copy;
  m_columns = other.m_columns;
  m_rows = other.m_rows;
  return *this;
}

int CMeshWarp::InterpolateMesh(tWARP_MESH* result, const tWARP_MESH* a, const tWARP_MESH* b, double key) {
  if (!result || !a || !b) return 0;
  const float k = float(key);
  const int n0 = std::min(result->count0, 64), n1 = std::min(result->count1, 64);
  for (int i = 0; i < n0; ++i)
    for (int j = 0; j < n1; ++j)
      for (int c = 0; c < 2; ++c) {
        const float va = a->points[i][j][c], vb = b->points[i][j][c];
        result->points[i][j][c] = va + (vb - va) * k;
      }
  return 1;
}

LONG CMeshWarp::GetCurMeshPos(const tWARP_MESH* mesh, int curve, double t, LONG scale, int direction) {
  // Column curves (direction non-zero) run through the groups, row curves through the pairs.
  const int m = direction ? mesh->count0 : mesh->count1;
  const int curves = direction ? mesh->count1 : mesh->count0;
  if (m - 1 < 1 || m > kMwMaxCount || curve < 0 || curve >= 64) return 0;
  float E[kMwMaxCount + 2];
  // Beyond its ends a curve continues at the place it has in a regular grid.
  const float pad = curves >= 2 ? float(curve) / float(curves - 1) : 0.0f;
  E[0] = E[m + 1] = pad;
  for (int i = 0; i < m; ++i) E[i + 1] = direction ? mesh->points[i][curve][0] : mesh->points[curve][i][1];
  float u = float(t);
  u = u > 1.0f ? 1.0f : (u > 0.0f ? u : 0.0f);
  const float p = float(m - 1) * u;
  const int s = std::min(int(p), m - 2);
  const float f = p - float(s);
  const float P0 = E[s], P1 = E[s + 1], P2 = E[s + 2], P3 = E[s + 3];
  const float value =
      (((1.5f * P1 - 0.5f * P0 - 1.5f * P2 + 0.5f * P3) * f + (P0 - 2.5f * P1 + 2.0f * P2 - 0.5f * P3)) * f +
       (0.5f * P2 - 0.5f * P0)) *
          f +
      P1;
  const float r = float(scale) * value;
  return MwSaturate(MwRound(double(r), 4.0e18));
}

void CMeshWarp::RenderScanLine(const tWARP_MESH* mesh, tQKDIBXCHGPARAMS* x, const tQKWARPLINE* line) {
  const int curves = mesh->count1;
  const int64_t W = line->dstLength, w = line->srcLength;
  const LONG scale = MwSaturate(W * 16384);
  for (int k = 0; k + 1 < curves; ++k) {
    const int64_t Xa = (int64_t(GetCurMeshPos(mesh, k, line->t0, scale, 1)) + GetCurMeshPos(mesh, k, line->t1, scale, 1)) / 2;
    const int64_t Xb =
        (int64_t(GetCurMeshPos(mesh, k + 1, line->t0, scale, 1)) + GetCurMeshPos(mesh, k + 1, line->t1, scale, 1)) / 2;
    const int64_t sa = MwCeilPx(Xa), n = MwCeilPx(Xb) - sa;
    if (n <= 0) continue;
    const double span = double(W) / double(curves - 1) * double(line->step);
    const int64_t src0 = MwRound(double(k) * double(line->step) * double(W) / double(curves - 1), 1.0e15);
    const int64_t q = MwRound(span * 16384.0 / double(Xb - Xa), 17592186044416.0);  // 2^44
    const int64_t x0 = MwRound((double(sa) - double(Xa) * kMwUnit) * double(q), 1.0e18) + src0;
    // The destination pixels sa .. sa + n - 1 that lie on the line.
    const int64_t jlo = std::max<int64_t>(0, -sa), jhi = std::min<int64_t>(n, W - sa);
    if (jlo >= jhi) continue;
    const int64_t dbit = int64_t(line->dstBit) + (sa + jlo) * line->dstBpp;
    x->pDst = line->dstFirst + dbit / 8;
    x->nDstBit = DWORD(dbit % 8);
    for (int64_t j = jlo; j < jhi; ++j) {
      const int64_t pos = x0 + j * q;
      int64_t xi = pos / 16384, fx = pos - 16384 * xi;
      // Positions before the rectangle take its first column, beyond its last column the last.
      if (pos < 0) xi = fx = 0;
      const bool last = xi >= w - 1;
      if (last) {
        xi = w - 1;
        fx = 0;
      }
      const int64_t sbit = int64_t(line->srcBit) + xi * line->srcBpp;
      x->pSrc = line->srcFirst + sbit / 8;
      x->nSrcBit = DWORD(sbit % 8);
      x->nFracX = DWORD(fx);
      (last ? x->pfnReadSampleEdge : line->sample)(x);
      x->pfnWrite(x);
    }
  }
}

void CMeshWarp::RenderVertScanLine(const tWARP_MESH* mesh, tQKDIBXCHGPARAMS* x, const tQKWARPLINE* line) {
  const int curves = mesh->count0;
  const int64_t H = line->dstLength, h = line->srcLength;
  const LONG scale = MwSaturate(H * 16384);
  for (int k = 0; k + 1 < curves; ++k) {
    const int64_t Ya = (int64_t(GetCurMeshPos(mesh, k, line->t0, scale, 0)) + GetCurMeshPos(mesh, k, line->t1, scale, 0)) / 2;
    const int64_t Yb =
        (int64_t(GetCurMeshPos(mesh, k + 1, line->t0, scale, 0)) + GetCurMeshPos(mesh, k + 1, line->t1, scale, 0)) / 2;
    const int64_t sa = MwCeilPx(Ya), n = MwCeilPx(Yb) - sa;
    if (n <= 0) continue;
    const double span = double(H) / double(curves - 1) * double(line->step);
    const int64_t src0 = MwRound(double(k) * double(line->step) * double(H) / double(curves - 1), 1.0e15);
    const int64_t q = MwRound(span * 16384.0 / double(Yb - Ya), 17592186044416.0);
    const int64_t y0 = MwRound((double(sa) - double(Ya) * kMwUnit) * double(q), 1.0e18) + src0;
    const int64_t jlo = std::max<int64_t>(0, -sa), jhi = std::min<int64_t>(n, H - sa);
    for (int64_t j = jlo; j < jhi; ++j) {
      const int64_t pos = y0 + j * q;
      int64_t yi = pos / 16384, fy = pos - 16384 * yi;
      if (pos < 0) yi = fy = 0;
      if (yi >= h - 1) {
        yi = h - 1;
        fy = 0;
      }
      x->pSrc = line->srcFirst + yi * line->srcAdvance;
      x->nSrcBit = line->srcBit;
      x->nFracY = DWORD(fy);
      x->nNextRow = yi < h - 1 ? line->srcAdvance : 0;
      line->sample(x);
      x->pDst = line->dstFirst + (sa + j) * line->dstAdvance;
      x->nDstBit = line->dstBit;
      x->pfnWrite(x);
    }
  }
}

namespace {

// The exchange record of a pass over prepared operands.
void MwRecord(tQKDIBXCHGPARAMS* x, const tQKDIBGENERICPARAMS* p) {
  QkXCHGParams_Init(x);
  QkXCHGGetFunctionPointers(DWORD(QkGetPixelType(p->dstHeader)), DWORD(QkGetPixelType(p->srcHeader)), p->flags, x,
                            nullptr, 0.0, 0.0);
  qk::xchg::SetSourceColors(x, p->srcPalette, p->srcHeader);
  x->pDstColors = p->dstPalette;
  x->pInverseColors = p->quantizer;
}

}  // namespace

void CMeshWarp::HorizontalPass(const tWARP_MESH* mesh, tQKDIBGENERICPARAMS* p) {
  tQKDIBXCHGPARAMS x;
  MwRecord(&x, p);
  const int64_t H = p->dstHeight, h = p->srcHeight;
  tQKWARPLINE line{};
  line.dstLength = p->dstWidth;
  line.dstBit = DWORD(p->dstBitOffset);
  line.dstBpp = QkGetPixelBitsPerChannel(QkGetPixelType(p->dstHeader), nullptr);
  line.step = p->xStep;
  line.srcBit = DWORD(p->srcBitOffset);
  line.srcBpp = QkGetPixelBitsPerChannel(QkGetPixelType(p->srcHeader), nullptr);
  line.srcLength = p->srcWidth;
  line.sample = p->srcWidth == 1 ? x.pfnReadSampleEdge : x.pfnReadSample;
  for (int64_t r = 0; r < H; ++r) {
    const int64_t y = r * p->yStep;
    int64_t sy = y >> 14, fy = y & 16383;
    if (sy >= h - 1) {
      sy = h - 1;
      fy = 0;
    }
    line.srcFirst = p->srcFirst + sy * p->srcStride;
    x.nFracY = DWORD(fy);
    x.nNextRow = h == 1 || r == H - 1 || sy >= h - 1 ? 0 : p->srcStride;
    line.dstFirst = p->dstFirst + r * p->dstStride;
    line.t0 = double(y) * kMwUnit / double(H);
    line.t1 = double(y + p->yStep) * kMwUnit / double(H);
    RenderScanLine(mesh, &x, &line);
  }
  QkXCHGParams_Cleanup(&x);
}

void CMeshWarp::VerticalPass(const tWARP_MESH* mesh, tQKDIBGENERICPARAMS* p) {
  tQKDIBXCHGPARAMS x;
  MwRecord(&x, p);
  const int64_t W = p->dstWidth, w = p->srcWidth;
  const int dstBpp = QkGetPixelBitsPerChannel(QkGetPixelType(p->dstHeader), nullptr);
  const int srcBpp = QkGetPixelBitsPerChannel(QkGetPixelType(p->srcHeader), nullptr);
  tQKWARPLINE line{};
  line.dstLength = p->dstHeight;
  line.dstAdvance = p->dstStride;
  line.dstBpp = dstBpp;
  line.step = p->yStep;
  line.srcBpp = srcBpp;
  line.srcLength = p->srcHeight;
  line.srcAdvance = p->srcStride;
  for (int64_t c = 0; c < W; ++c) {
    const int64_t xs = c * p->xStep;
    int64_t sx = xs >> 14, fx = xs & 16383;
    // The last column has no right neighbour: it blends vertically only.
    const bool last = sx >= w - 1;
    if (last) {
      sx = w - 1;
      fx = 0;
    }
    line.sample = last ? x.pfnReadSampleEdge : x.pfnReadSample;
    x.nFracX = DWORD(fx);
    const int64_t sbit = int64_t(p->srcBitOffset) + sx * srcBpp, dbit = int64_t(p->dstBitOffset) + c * dstBpp;
    line.srcFirst = p->srcFirst + sbit / 8;
    line.srcBit = DWORD(sbit % 8);
    line.dstFirst = p->dstFirst + dbit / 8;
    line.dstBit = DWORD(dbit % 8);
    line.t0 = double(xs) * kMwUnit / double(W);
    line.t1 = double(xs + p->xStep) * kMwUnit / double(W);
    RenderVertScanLine(mesh, &x, &line);
  }
  QkXCHGParams_Cleanup(&x);
}

int CMeshWarp::Render(BITMAPINFOHEADER* dstHeader, void* dstBits, const RECT* dstRect, BITMAPINFOHEADER* srcHeader,
                      void* srcBits, const RECT* srcRect, DWORD flags, double key) {
  if (!m_meshes || m_meshes->itemCount < 1) return 0;
  if (!dstHeader || !srcHeader) return E_POINTER;
  const tWARP_MESH* mesh = MwItem(m_meshes, 0);
  std::unique_ptr<tWARP_MESH> blended;
  if (m_meshes->itemCount >= 2) {
    blended.reset(new tWARP_MESH());
    if (!blended) return E_OUTOFMEMORY;
    blended->count0 = m_columns;
    blended->count1 = m_rows;
    InterpolateMesh(blended.get(), mesh, MwItem(m_meshes, 1), key);
    mesh = blended.get();
  }

  // The intermediate: the destination's type and size, and its colours for a palette type.
  const int type = QkGetPixelType(dstHeader);
  const bool palette = type == QKPT_PAL1 || type == QKPT_PAL4 || type == QKPT_PAL8;
  const int colours = palette ? int(std::min<DWORD>(dstHeader->biClrUsed, 256)) : 0;
  const RGBQUAD* table =
      colours ? reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(dstHeader) + dstHeader->biSize) : nullptr;
  BITMAPINFOHEADER* mid = nullptr;
  const HRESULT hr = QkDibAlloc(&mid, type, dstHeader->biWidth, dstHeader->biHeight, table, colours, 1, 0);
  if (hr != S_OK) return hr;

  tQKDIBGENERICPARAMS p;
  if (DibPrepareGenericParam(&p, mid, 0.0, nullptr, dstRect, 0, srcHeader, 0.0, srcBits, srcRect, 0, flags)) {
    HorizontalPass(mesh, &p);
    DibCleanupGenericParam(&p);
    if (DibPrepareGenericParam(&p, dstHeader, 0.0, dstBits, dstRect, 0, mid, 0.0, nullptr, dstRect, 0, flags))
      VerticalPass(mesh, &p);
  }
  DibCleanupGenericParam(&p);
  QkDibFree(mid, 0);
  return 1;
}
