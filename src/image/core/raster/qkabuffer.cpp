// The anti-aliased polygon rasterizer.
#include "image/core/raster/qkabuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/bitmap/qkquantize.h"

namespace {

using qk::raster::SatTrunc;

// The values index both sampler tables below, so a new sampler needs the same place in all three
// lists.
enum Sampler { kPerspective, kPoint, kBilinear, kBicubic, kArea, kMixed };
constexpr ABUFSAMPLE32PROC kSamplers32[] = {ABufSample32_Perspective, ABufSample32_Point, ABufSample32_Bilinear,
                                            ABufSample32_Bicubic,     ABufSample32_Area,  ABufSample32_Mixed};
constexpr ABUFSAMPLE128PROC kSamplers128[] = {ABufSample128_Perspective, ABufSample128_Point,
                                              ABufSample128_Bilinear,    ABufSample128_Bicubic,
                                              ABufSample128_Area,        ABufSample128_Mixed};

// The largest position gives 131071 * 16384 = 2147467264, just under the signed 32-bit limit of
// 2147483647.
constexpr double kMaxPosition = 131071.0;  // pixels: positions * 16384 stay inside 32 bits

// Takes the locked pointer and finds its handle again, so the pool keeps plain pointers and no
// handles. Null is accepted.
void FreeBlock(void* p) {
  if (!p) return;
  HGLOBAL h = GlobalHandle(p);
  GlobalUnlock(h);
  GlobalFree(h);
}

CScanlineIntersect* AllocBlock(INT32 records) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, SIZE_T(records) * sizeof(CScanlineIntersect));
  if (!h) return nullptr;
  auto* p = static_cast<CScanlineIntersect*>(GlobalLock(h));
  // Just the pointer is returned, so a handle that cannot be locked must be freed here or it would
  // be lost.
  if (!p) GlobalFree(h);
  return p;
}

const RGBQUAD* ColorTable(const BITMAPINFOHEADER* h) {
  return qk::DibColorEntries(h) > 0 ? reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(h) + h->biSize)
                                    : nullptr;
}

// Fills a bitmap record from a header, its bits (null: packed) and stride (0: from the header).
bool DescribeBitmap(tA_BUFFER_BITMAP* bm, const BITMAPINFOHEADER* h, void* bits, INT32 stride, int type) {
  const int64_t width = h->biWidth, height = h->biHeight < 0 ? -int64_t(h->biHeight) : int64_t(h->biHeight);
  if (width <= 0 || height <= 0 || width > int64_t(kMaxPosition) || height > int64_t(kMaxPosition)) return false;
  const int64_t rowBytes = qk::DibStride(h->biBitCount, width);
  const int64_t step = stride > 0 ? stride : rowBytes;
  // A given stride must hold a whole row of pixels: 5 pixels of 24 bits need 15 bytes, so 14 is
  // refused. The cap of 2^40 bytes keeps the row offsets well inside 64 bits.
  if (step < (int64_t(h->biBitCount) * width + 7) / 8 || step * height > (int64_t(1) << 40)) return false;
  BYTE* base = bits ? static_cast<BYTE*>(bits) : QkDibPackedBits(h);
  const bool topDown = h->biHeight < 0;
  // Makes bits point at the bottom row, with the stride leading to the row above, for both
  // orientations. A top-down bitmap has its bottom row last in memory, so it starts there and
  // steps backwards; DrawScanLine relies on this.
  bm->bits = topDown ? base + (height - 1) * step : base;
  bm->stride = INT32(topDown ? -step : step);
  bm->bitsPerPixel = QkGetPixelBitsPerChannel(type, nullptr);
  bm->bytesPerPixel = bm->bitsPerPixel / 8;
  bm->width = INT32(width);
  bm->height = INT32(height);
  return bm->bitsPerPixel > 0;
}

// Rejects NaN and infinities as well as positions that would overflow the 14-bit fixed-point
// format.
bool Finite(float v) { return std::isfinite(v) && std::fabs(v) <= kMaxPosition; }

// A stable merge sort of a row list by ascending key.
CScanlineIntersect* SortRow(CScanlineIntersect* head) {
  if (!head || !head->next) return head;
  // The fast pointer starts one record ahead, so a list of two splits into one and one. Starting
  // both at the head would leave the second half empty and the recursion would not end.
  CScanlineIntersect *slow = head, *fast = head->next;
  while (fast && fast->next) slow = slow->next, fast = fast->next->next;
  CScanlineIntersect* second = slow->next;
  slow->next = nullptr;
  CScanlineIntersect *a = SortRow(head), *b = SortRow(second);
  CScanlineIntersect* out = nullptr;
  CScanlineIntersect** tail = &out;
  while (a && b) {
    // The strict comparison takes equal keys from the first half, which keeps the sort stable. The
    // name refers to a or b itself, so advancing it advances that list; the tail must be taken
    // before that.
    CScanlineIntersect*& pick = b->key < a->key ? b : a;
    *tail = pick;
    tail = &pick->next;
    pick = pick->next;
  }
  *tail = a ? a : b;
  return out;
}

}  // namespace

A_Buffer::A_Buffer() {
  std::memset(m_rows, 0, sizeof(m_rows));
  std::memset(m_bitCount, 0, sizeof(m_bitCount));
  std::memset(m_alpha, 0, sizeof(m_alpha));
  std::memset(m_blocks, 0, sizeof(m_blocks));
  m_pool = nullptr;
  m_poolSize = m_nextItem = 0;
  m_opacity = 0;
  m_blockCount = 0;
  m_active = nullptr;
  m_activeCapacity = 0;
  m_frameOpen = 0;
  m_sampler = kBilinear;
  // 16384 is a scale of 1.0 in 14-bit fixed point.
  m_sx = m_sy = 16384;
}

A_Buffer::~A_Buffer() {
  // The inverse colour map is still held here when a frame was begun but not ended.
  if (m_params.srcXchg.pInverseColors) FreeBlock(const_cast<BYTE*>(m_params.srcXchg.pInverseColors));
  m_params.srcXchg.pInverseColors = nullptr;
  FreeListItems();
  std::free(m_active);
}

A_Buffer::A_Buffer(const A_Buffer& other) : A_Buffer() { *this = other; }

A_Buffer& A_Buffer::operator=(const A_Buffer& other) {
  if (this == &other) return *this;
  m_params = other.m_params;  // the host's fields; the exchange records stay this object's own
  std::memcpy(m_bitCount, other.m_bitCount, sizeof(m_bitCount));
  std::memcpy(m_alpha, other.m_alpha, sizeof(m_alpha));
  m_opacity = other.m_opacity;
  // Row lists, pool and active list are not shared between objects. The copy starts with empty
  // rows and no open frame, so it needs its own BeginFrame before it can draw.
  std::memset(m_rows, 0, sizeof(m_rows));
  m_nextItem = 0;
  m_frameOpen = 0;
  if (other.m_pool && !m_pool) PreAllocateListItems();
  return *this;
}

void A_Buffer::Init() {
  BuildSubPixelMaskTable();
  if (!m_pool) PreAllocateListItems();
  // A failure here is not final, because DrawScanLine asks for room again before it adds an entry.
  GrowActive(256);
  std::memset(m_rows, 0, sizeof(m_rows));
}

void A_Buffer::Cleanup() {
  FreeListItems();
  m_frameOpen = 0;
}

void A_Buffer::BuildSubPixelMaskTable() {
  for (int i = 0; i < 65536; ++i) m_bitCount[i] = BYTE(__builtin_popcount(unsigned(i)));
  // Maps a count of covered sub-samples, out of 32 x 32 = 1024, to an alpha along a square-root
  // curve: 256 samples, a quarter of the pixel, give 512, which is half alpha.
  for (int i = 0; i < 1024; ++i) m_alpha[i] = INT32(std::sqrt(double(i) / 1024.0) * 1024.0);
  m_alpha[1024] = 1024;
}

int A_Buffer::PreAllocateListItems() {
  FreeListItems();
  m_pool = AllocBlock(kPoolBlock);
  if (!m_pool) return 0;
  m_blocks[0] = m_pool;
  m_blockCount = 1;
  m_poolSize = kPoolBlock;
  m_nextItem = 0;
  return 1;
}

void A_Buffer::FreeListItems() {
  for (INT32 i = 0; i < m_blockCount; ++i) FreeBlock(m_blocks[i]);
  std::memset(m_blocks, 0, sizeof(m_blocks));
  m_blockCount = 0;
  m_pool = nullptr;
  m_poolSize = m_nextItem = 0;
  std::memset(m_rows, 0, sizeof(m_rows));  // the lists pointed into the pool
}

// The next free record. The pool grows by a block when it runs out (records still linked in row
// lists are never handed out again); null when it cannot grow.
CScanlineIntersect* A_Buffer::GetIntersectStructure() {
  // Growing adds a block and moves none, so pointers to records already handed out stay valid.
  // BeginFrame resets just the index, so blocks gained in one frame are used again in the next.
  if (m_nextItem >= m_poolSize) {
    if (m_blockCount >= kMaxPoolBlocks) return nullptr;
    CScanlineIntersect* block = AllocBlock(kPoolBlock);
    if (!block) return nullptr;
    m_blocks[m_blockCount++] = block;
    m_poolSize += kPoolBlock;
  }
  const INT32 i = m_nextItem++;
  CScanlineIntersect* r = &m_blocks[i / kPoolBlock][i % kPoolBlock];
  // Records are reused, and next is the one field cleared here; the caller must fill in the rest.
  r->next = nullptr;
  return r;
}

// Doubles the capacity until it suffices: a full list of 256 asked for 257 becomes 512. When
// realloc fails, the old list and its capacity remain in use.
bool A_Buffer::GrowActive(INT32 needed) {
  if (needed <= m_activeCapacity) return true;
  INT32 capacity = m_activeCapacity ? m_activeCapacity : 256;
  while (capacity < needed) capacity *= 2;
  void* p = std::realloc(m_active, size_t(capacity) * sizeof(tACTIVEREGIONLIST));
  if (!p) return false;
  m_active = static_cast<tACTIVEREGIONLIST*>(p);
  m_activeCapacity = capacity;
  return true;
}

int A_Buffer::BeginFrame(tA_BUFFER_PARAM* params) {
  // The frame counts as open only after the last check has passed. After a failed start,
  // DrawComplexPoly returns at once and EndFrame draws nothing.
  m_frameOpen = 0;
  if (!params) return 0;
  m_params.CopyHostFields(*params);
  m_nextItem = 0;
  std::memset(m_rows, 0, sizeof(m_rows));
  tA_BUFFER_PARAM& p = m_params;
  // The pool must exist already, so Init has to run before the first frame.
  if (!m_pool || !p.pDstHeader || !p.pSrcHeader[0] || p.nSources < 1 || p.nSources > 32) return 0;
  const int srcType = QkGetPixelType(p.pSrcHeader[0]);
  const int dstType = QkGetPixelType(p.pDstHeader);
  // One set of exchange functions serves all the sources, so they must share one pixel type.
  for (INT32 i = 1; i < p.nSources; ++i)
    if (!p.pSrcHeader[i] || QkGetPixelType(p.pSrcHeader[i]) != srcType) return 0;
  p.bFloatDst = dstType == 32 ? 1 : 0;
  m_opacity = SatTrunc(double(p.blend.fOpacity) * 16384.0);

  tQKDIBXCHGBLEND blend{};
  blend.nBlend = 1;
  // The weights are the complement of the opacity: opacity 1.0 gives 0, and opacity 0.0 gives
  // 65535 and 255.
  blend.weight16 = WORD(65535 - SatTrunc(double(p.blend.fOpacity) * 65535.0));
  blend.weight8 = BYTE(255 - SatTrunc(double(p.blend.fOpacity) * 255.0));
  if (FAILED(QkXCHGGetFunctionPointers(DWORD(dstType), DWORD(srcType), 0x23, &p.srcXchg, &blend, 0.0, 0.0)) ||
      FAILED(QkXCHGGetFunctionPointers(DWORD(dstType), DWORD(dstType), 0x23, &p.dstXchg, &blend, 0.0, 0.0)))
    return 0;
  if (!p.srcXchg.pfnRead || !p.srcXchg.pfnReadSample || !p.srcXchg.pfnWrite || !p.dstXchg.pfnRead) return 0;

  // A map still held from a frame that did not reach EndFrame is released before the pointer is
  // cleared.
  if (p.srcXchg.pInverseColors) FreeBlock(const_cast<BYTE*>(p.srcXchg.pInverseColors));
  p.srcXchg.pInverseColors = p.dstXchg.pInverseColors = nullptr;
  // The destination height is limited to kMaxRows because each row indexes its own list in m_rows.
  if (!DescribeBitmap(&p.dst, p.pDstHeader, p.pDstBits, p.nDstStride, dstType) || p.dst.height > kMaxRows) return 0;
  for (INT32 i = 0; i < p.nSources; ++i)
    if (!DescribeBitmap(&p.src[i], p.pSrcHeader[i], p.pSrcBits[i], p.nSrcStride[i], srcType)) return 0;
  if (dstType == 23 || dstType == 24) {
    BYTE* map = nullptr;
    if (QkDibCreateColorQuantizer(&map, p.pDstHeader) != S_OK || !map) return 0;
    // The source exchange record owns this map; EndFrame, a later BeginFrame or the destructor
    // releases it.
    p.srcXchg.pInverseColors = map;
  }
  qk::xchg::SetSourceColors(&p.srcXchg, ColorTable(p.pSrcHeader[0]), p.pSrcHeader[0]);
  p.srcXchg.pDstColors = ColorTable(p.pDstHeader);
  // This record reads back destination pixels, so the destination's colour table serves as both
  // its source and its target table.
  qk::xchg::SetSourceColors(&p.dstXchg, ColorTable(p.pDstHeader), p.pDstHeader);
  p.dstXchg.pDstColors = p.dstXchg.pSrcColors;
  m_frameOpen = 1;
  return 1;
}

void A_Buffer::DrawTriangle(QK3DTRIANGLE* triangle) {
  if (!triangle) return;
  QK3DPOLY poly{};
  for (int i = 0; i < 3; ++i) poly.v[i] = triangle->v[i];
  poly.nSource = triangle->nSource;
  poly.nCount = 3;
  // A scale of 1.0 on both axes meets none of the area, bicubic or mixed conditions, so a triangle
  // is drawn with the perspective, point or bilinear sampler.
  DrawComplexPoly(&poly, 1.0, 1.0);
}

void A_Buffer::DrawPoly(QK3DPOLY* poly, double xScale, double yScale) {
  if (poly) DrawComplexPoly(poly, xScale, yScale);
}

void A_Buffer::DrawComplexPoly(const QK3DPOLY* in, double xScale, double yScale) {
  const tA_BUFFER_PARAM& p = m_params;
  // The upper limit of 36 vertices is the size of the local arrays below. A single vertex out of
  // range drops the whole polygon.
  if (!m_frameOpen || in->nCount < 3 || in->nCount > 36 || in->nSource < 0 || in->nSource >= p.nSources) return;
  const INT32 n = in->nCount;
  for (INT32 i = 0; i < n; ++i)
    if (!Finite(in->v[i].x) || !Finite(in->v[i].y)) return;
  const QK3DRENDERSTATE state = p.renderState;

  // The sampler pair.
  m_sx = SatTrunc(xScale * 16384.0);
  m_sy = SatTrunc(yScale * 16384.0);
  const DWORD q = p.dwQuality;
  const bool cubic = qk::raster::RegisteredBicubicWeightTable() != nullptr;
  // The order of the tests matters. Perspective ignores the quality, and a low quality means point
  // sampling. With both flags set, scales 1.5 and 1.0 (24576 and 16384) choose area; 1.5 and 0.5
  // (24576 and 8192) fail the area test on the second axis and the bicubic test on the first, and
  // reach the mixed case.
  if (state == QK3DRENDER_PERSPECTIVE)
    m_sampler = kPerspective;
  else if ((q & QKABUF_QUALITY_MASK) < 3)
    m_sampler = kPoint;
  else if ((q & QKABUF_ALLOW_AREA) && (m_sx > 20480 || m_sy > 20480) && m_sx >= 16384 && m_sy >= 16384)
    m_sampler = kArea;
  else if ((q & QKABUF_ALLOW_BICUBIC) && m_sx < 16383 && m_sy < 16383)
    m_sampler = cubic ? kBicubic : kBilinear;
  else if ((q & QKABUF_ALLOW_AREA) && (q & QKABUF_ALLOW_BICUBIC) && ((m_sx > 16384) != (m_sy > 16384)))
    m_sampler = cubic ? kMixed : kArea;
  else
    m_sampler = kBilinear;
  // The samplers run later, in EndFrame, so the table is built now. It cannot be null here, since
  // these two samplers are chosen only when one is registered.
  if (m_sampler == kBicubic || m_sampler == kMixed) qk::raster::RegisteredBicubicWeightTable()->build();

  // Texture coordinates in source pixels, on a copy: the caller's polygon is left as it is.
  QK3DVERTEX v[36];
  const tA_BUFFER_BITMAP& source = p.src[in->nSource];
  // For a source 100 pixels wide, u = 1.0 becomes 99 with the bilinear sampler and 100 with the
  // others.
  const float su = float(m_sampler == kBilinear ? source.width - 1 : source.width);
  const float sv = float(m_sampler == kBilinear ? source.height - 1 : source.height);
  QK3DPERSPECTIVE pv[36] = {};
  for (INT32 i = 0; i < n; ++i) {
    v[i] = in->v[i];
    v[i].u *= su;
    v[i].v *= sv;
    // Must follow the scaling, so that the perspective terms are derived from coordinates in
    // source pixels.
    if (state == QK3DRENDER_PERSPECTIVE) pv[i] = qk::raster::PerspectiveOf(v[i]);
  }

  // Edges.
  tSCANEDGE edges[36];
  // The row range starts out reversed, so a polygon that keeps no edge leaves the loop over rows
  // empty.
  INT32 count = 0, rowBegin = p.dst.height, rowEnd = 0;
  for (INT32 i = 0; i < n; ++i) {
    const INT32 j = (i + 1) % n;
    const float dy = v[j].y - v[i].y;
    // An edge no taller than 1/64 pixel is left out; the spans lie between the remaining edges.
    if (std::fabs(dy) <= 0.015625f) continue;
    // t is the vertex with the smaller y and b the one with the larger, whichever way round the
    // polygon runs.
    const INT32 t = dy > 0 ? i : j, b = dy > 0 ? j : i;
    tSCANEDGE& e = edges[count++];
    qk::raster::SetUpEdge(&e, v[t], v[b], state, pv[t], pv[b]);
    rowBegin = std::min(rowBegin, e.yTopRow);
    rowEnd = std::max(rowEnd, e.yBottomRow);
  }
  rowBegin = std::max(rowBegin, 0);
  rowEnd = std::min(rowEnd, p.dst.height);

  const auto span = [&](const tSCANEDGE* l, const tSCANEDGE* r, float yt, float yb, INT32 row) {
    CScanlineIntersect* s = GetIntersectStructure();
    // When the pool cannot grow, this span is dropped and the rest of the polygon is still
    // processed.
    if (!s) return;
    s->SetCurVal(l, r, state, yt, yb);
    s->nSource = in->nSource;
    InsertIntersect(s, row);
  };
  const tSCANEDGE* active[36];
  const tSCANEDGE* band[36];
  for (INT32 y = rowBegin; y < rowEnd; ++y) {
    INT32 na = 0;
    for (INT32 i = 0; i < count; ++i)
      if (edges[i].yTopRow <= y && y < edges[i].yBottomRow) active[na++] = &edges[i];
    if (na < 2) continue;
    const float fy = float(y), fy1 = float(y + 1);
    qk::raster::SortEdges(active, na, fy);
    // Room for both ends of up to 36 active edges plus the two limits of the row.
    float bounds[2 + 2 * 36];
    INT32 nb = 0;
    for (INT32 i = 0; i < na; ++i) {
      if (active[i]->top.y > fy && active[i]->top.y < fy1) bounds[nb++] = active[i]->top.y;
      if (active[i]->bottom.y > fy && active[i]->bottom.y < fy1) bounds[nb++] = active[i]->bottom.y;
    }
    // No edge starts or ends inside the row, so whole-row spans suffice. The sorted edges are
    // paired first with second, third with fourth, which leaves the gaps of a concave shape empty.
    if (nb == 0) {
      for (INT32 i = 0; i + 1 < na; i += 2) span(active[i], active[i + 1], fy, fy1, y);
      continue;
    }
    // Cuts the row into bands at each vertex: one at y = 10.25 splits row 10 into 10 to 10.25 and
    // 10.25 to 11. Removing duplicates avoids bands of no height.
    bounds[nb++] = fy;
    bounds[nb++] = fy1;
    std::sort(bounds, bounds + nb);
    nb = INT32(std::unique(bounds, bounds + nb) - bounds);
    for (INT32 k = 0; k + 1 < nb; ++k) {
      const float b0 = bounds[k], b1 = bounds[k + 1];
      INT32 m = 0;
      // The test is half open, so where one edge ends and the next begins at b0, just the lower
      // one counts and the pairing stays even.
      for (INT32 i = 0; i < na; ++i)
        if (active[i]->top.y <= b0 && b0 < active[i]->bottom.y) band[m++] = active[i];
      qk::raster::SortEdges(band, m, b0);
      for (INT32 i = 0; i + 1 < m; i += 2) span(band[i], band[i + 1], b0, b1, y);
    }
  }
}

int A_Buffer::ClipIntersect(CScanlineIntersect* s) {
  const int64_t W = int64_t(m_params.dst.width) * 16384;
  if (s->xL0 > W && s->xL1 > W) return 0;
  if (s->xR0 < 0 && s->xR1 < 0) return 0;
  if (s->xL0 >= 0 && s->xL1 >= 0 && s->xR0 <= W && s->xR1 <= W) return 1;
  // Measured before the ends are moved, because the texture gradient below refers to the uncut
  // span.
  const int64_t width = int64_t(std::max(s->xR0, s->xR1)) - std::min(s->xL0, s->xL1);
  int64_t cutLeft = 0, cutRight = 0;
  for (INT32* x : {&s->xL0, &s->xL1})
    if (*x < 0) cutLeft = std::max<int64_t>(cutLeft, -int64_t(*x)), *x = 0;
  for (INT32* x : {&s->xR0, &s->xR1})
    if (*x > W) cutRight = std::max<int64_t>(cutRight, int64_t(*x) - W), *x = INT32(W);
  if (cutLeft || cutRight) {
    if (m_params.renderState == QK3DRENDER_AFFINE && width > 0) {
      // Moves the texture ends by the gradient times the cut. A span of 65536 (4 pixels) whose u
      // grows by 32768 has a gradient of 8192 per pixel, so cutting 16384 on the left adds 8192 to
      // uL0.
      const INT32 su = SatTrunc((double(s->uR0) - s->uL0) * 16384.0 / double(width));
      const INT32 sv = SatTrunc((double(s->vR0) - s->vL0) * 16384.0 / double(width));
      s->uL0 += SatTrunc(double(su) * double(cutLeft) / 16384.0);
      s->vL0 += SatTrunc(double(sv) * double(cutLeft) / 16384.0);
      s->uR0 -= SatTrunc(double(su) * double(cutRight) / 16384.0);
      s->vR0 -= SatTrunc(double(sv) * double(cutRight) / 16384.0);
    } else if (m_params.renderState == QK3DRENDER_PERSPECTIVE) {
      // The perspective terms are start values with a step per pixel, so a cut on the left moves
      // them and a cut on the right needs no change.
      const float t = float(cutLeft) / 16384.0f;
      s->QU0 += t * s->dQU;
      s->QV0 += t * s->dQV;
      s->Q0 += t * s->dQ;
    }
  }
  // Both left ends are now at least 0, so the column DrawScanLine takes from this key is not
  // negative.
  s->key = std::min(s->xL0, s->xL1);
  return 1;
}

void A_Buffer::InsertIntersect(CScanlineIntersect* s, INT32 row) {
  if (row < 0 || row >= m_params.dst.height || !ClipIntersect(s)) return;
  // Sampler and scales are stored with the span because it is drawn in EndFrame, when later
  // polygons may have changed the members.
  s->pfnSample32 = kSamplers32[m_sampler];
  s->pfnSample128 = kSamplers128[m_sampler];
  s->sx = m_sx;
  s->sy = m_sy;
  // Newest first; EndFrame sorts each row by key keeping that order among equal keys, which gives
  // the order of inserting before the first record with a key at least as large.
  s->next = m_rows[row];
  m_rows[row] = s;
}

INT32 A_Buffer::CountBits(const SUBPIXELMASK* m) const {
  INT32 c = 0;
  // The table covers 16 bits, so each 32-bit row is counted in two halves; a full mask gives 1024.
  for (DWORD r : m->rows) c += m_bitCount[r & 0xFFFF] + m_bitCount[r >> 16];
  return c;
}

void A_Buffer::GetSubPixelCoverage(const SCANLINESTEP* s, SUBPIXELMASK* m) const {
  if (s->nSegments <= 0) {
    std::memset(m, 0, sizeof(*m));
    return;
  }
  for (INT32 k = 0; k < s->nSegments && k < 4; ++k) {
    // Positions run from 0 to 16384 across the pixel, so one of the 32 sub-rows or sub-columns is
    // 512 units.
    INT32 xa = std::clamp(s->segStart[k][0], 0, 16384), ya = std::clamp(s->segStart[k][1], 0, 16384);
    INT32 xb = std::clamp(s->segEnd[k][0], 0, 16384), yb = std::clamp(s->segEnd[k][1], 0, 16384);
    if (yb < ya) std::swap(xa, xb), std::swap(ya, yb);
    const INT32 r0 = ya / 512, r1 = yb / 512;
    // The divisor is one less than the number of sub-rows, so the last one lands near xb: a
    // segment over all 32 takes 31 steps. A segment over fewer than two keeps its x.
    const INT32 step = r1 - r0 - 1 >= 1 ? (xb - xa) / (r1 - r0 - 1) : 0;
    // The first segment sets up the whole mask, clearing the sub-rows it does not reach. Later
    // segments change just the sub-rows they cross.
    if (k == 0) {
      for (INT32 r = 0; r < r0; ++r) m->rows[r] = 0;
      for (INT32 r = r1; r < 32; ++r) m->rows[r] = 0;
    }
    INT32 x = xa;
    for (INT32 r = r0; r < r1 && r < 32; ++r) {
      const INT32 c = x / 512;
      const DWORD pattern = c >= 32 ? 0u : (c <= 0 ? 0xFFFFFFFFu : 0xFFFFFFFFu >> c);
      // Each pattern fills from the segment to the right edge, and the exclusive-or leaves the
      // part between two segments. At x = 4096 the pattern is 0x00FFFFFF and at 12288 it is
      // 0x000000FF, so 0x00FFFF00 remains: 16 sub-columns.
      m->rows[r] = k == 0 ? pattern : (m->rows[r] ^ pattern);
      // step is per sub-row (512 units of y): after the first sub-row, only the part of it the
      // segment crosses.
      x += r == r0 ? INT32((int64_t((r0 + 1) * 512 - ya) * step) / 512) : step;
    }
  }
}

void A_Buffer::DrawScanLine(INT32 y) {
  tA_BUFFER_PARAM& p = m_params;
  CScanlineIntersect* rec = m_rows[y];
  if (!rec) return;
  INT32 col = rec->key >> 14;
  if (col >= p.dst.width) return;
  // The bits start at the bottom row, so y = 0 in a bitmap of 10 rows lies 9 strides further on,
  // at the top.
  BYTE* const row = p.dst.bits + int64_t(p.dst.height - y - 1) * p.dst.stride;
  const QK3DRENDERSTATE state = p.renderState;
  const bool fl = p.bFloatDst != 0;
  tQKDIBXCHGPARAMS* sx = &p.srcXchg;
  INT32 nActive = 0;
  SUBPIXELMASK occlusion;
  while ((rec || nActive) && col < p.dst.width) {
    if (!nActive && rec && (rec->key >> 14) > col) col = rec->key >> 14;  // skip to the next span
    if (col >= p.dst.width) break;
    const int64_t X = int64_t(col) * 16384 + 16384;
    // Takes in the spans that start before the right edge of this column. Stopping at the first
    // later key is right only because EndFrame has sorted the list.
    while (rec && rec->key < X) {
      // Room is made before the reference is taken, since growing may move the array.
      if (GrowActive(nActive + 1)) {
        tACTIVEREGIONLIST& a = m_active[nActive++];
        a.pIntersect = rec;
        a.next = nullptr;
        rec->PreStep(&a.step, y, nullptr, state);
      }
      rec = rec->next;
    }
    if (nActive) {
      INT32 S[4] = {};
      float Sf[4] = {};
      INT32 T = 0;
      bool cleared = false;
      INT32 kept = 0;
      for (INT32 i = 0; i < nActive; ++i) {
        tACTIVEREGIONLIST& a = m_active[i];
        // An entry whose nSegments is -1 counts as covering the whole pixel, so it needs no mask.
        INT32 c = 1024;
        if (a.step.nSegments != -1) {
          if (!cleared) std::memset(&occlusion, 0, sizeof(occlusion)), cleared = true;
          GetSubPixelCoverage(&a.step, &a.mask);
          for (int r = 0; r < 32; ++r) {
            // Earlier entries claim their sub-samples first and later ones keep what is left:
            // after a first entry with 600 samples, the next can add at most 424.
            a.mask.rows[r] &= ~occlusion.rows[r];
            occlusion.rows[r] |= a.mask.rows[r];
          }
          c = CountBits(&a.mask);
        }
        if (c) {
          if (fl) {
            tQKPIXEL128 C;
            a.pIntersect->pfnSample128(&a, &C, &p);
            const float k[4] = {C.b, C.g, C.r, C.a};
            for (int j = 0; j < 4; ++j) Sf[j] = a.step.nSegments == -1 ? k[j] : Sf[j] + float(c) * k[j] * (1.0f / 1024.0f);
          } else {
            tQKPIXEL32 C;
            a.pIntersect->pfnSample32(&a, &C, &p);
            const INT32 k[4] = {C.b, C.g, C.r, C.a};
            // Weights the colour by its share of 1024 samples: 200 with a count of 512 adds 100. A
            // full entry replaces the sum instead of adding to it.
            for (int j = 0; j < 4; ++j) S[j] = a.step.nSegments == -1 ? k[j] : S[j] + ((k[j] * c) >> 10);
          }
          T += c;
        }
        // Runs even when nothing of the span was visible, so that its state stays in step with the
        // column.
        a.pIntersect->Step(&a.step, state, 0);
        if (!a.step.done) {
          // Closes the gaps in place without changing the order, which decides who claims
          // sub-samples first in the next column.
          if (kept != i) m_active[kept] = m_active[i];
          ++kept;
        }
      }
      // An entry that PreStep already marked done (a span inside one column) leaves here too.
      nActive = kept;
      // The total can pass 1024 when a full entry meets others, so the index is held to the last
      // element of the table.
      const INT32 alpha = m_alpha[std::min(T, INT32(1024))];
      const int64_t bit = int64_t(col) * p.dst.bitsPerPixel;
      // Splits the position into byte and bit for pixels smaller than a byte: at 1 bit per pixel,
      // column 13 is bit 5 of byte 1.
      sx->pDst = row + bit / 8;
      sx->nDstBit = DWORD(bit % 8);
      if (fl) {
        const tQKPIXEL128 sum = {Sf[0], Sf[1], Sf[2], Sf[3]};
        ABufWritePixel128(&p.blend, p.blend.fOpacity, sx, &p.dstXchg, alpha, &sum);
      } else {
        const auto b = [](INT32 v) { return BYTE(v > 255 ? 255 : (v < 0 ? 0 : v)); };
        ABufWritePixel32(&p.blend, m_opacity, sx, &p.dstXchg, alpha, {b(S[0]), b(S[1]), b(S[2]), b(S[3])});
      }
    }
    ++col;
  }
}

void A_Buffer::EndFrame() {
  tA_BUFFER_PARAM& p = m_params;
  if (m_frameOpen) {
    // A copy of the bound, not a reference to it: a referenced inline member is emitted as a unique
    // symbol in unoptimised builds, and such a symbol keeps the library from ever unloading.
    const INT32 rows = std::min(p.dst.height, INT32{kMaxRows});
    for (INT32 y = 0; y < rows; ++y)
      if (m_rows[y]) {
        // The lists were built newest first, so they must be sorted before DrawScanLine walks them
        // from left to right.
        m_rows[y] = SortRow(m_rows[y]);
        DrawScanLine(y);
      }
  }
  // Stands outside the check above, so a map kept from an earlier frame is released even when the
  // latest BeginFrame failed.
  if (p.srcXchg.pInverseColors) {
    FreeBlock(const_cast<BYTE*>(p.srcXchg.pInverseColors));
    p.srcXchg.pInverseColors = nullptr;
  }
  m_frameOpen = 0;
}
