// Span samplers and pixel writers of the polygon rasterizer.
#include "image/core/raster/qkabufsample.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace {

// Turns one step of a span's walk into a source colour, and blends a finished pixel colour into
// the destination. A sampler gets its position from AffinePosition in 1/16384 of a source pixel,
// keeps its taps or box inside the bitmap, reads them through the frame's source record and
// normalises the sum. A writer reads the old destination pixel through the destination record when
// it needs it, blends, and stores the result through the source record. Both records are scratch
// space that every call overwrites, so calls on one frame must not overlap. The weight table must
// be registered before a bicubic or mixed sampler runs.
std::atomic<const qk::raster::BicubicWeightTable*> g_bicubic{nullptr};

inline INT32 Clamp(INT32 v, INT32 lo, INT32 hi) { return v < lo ? lo : (v > hi ? hi : v); }
inline int64_t Clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
inline BYTE Sat8(int64_t v) { return BYTE(v < 0 ? 0 : (v > 255 ? 255 : v)); }
inline float Clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// Points the source record at pixel (c, r) of a source bitmap (row 0 the top).
inline void Address(tQKDIBXCHGPARAMS* x, const tA_BUFFER_BITMAP& bm, INT32 c, INT32 r) {
  // The offset is counted in bits, in 64-bit arithmetic, so that pixels smaller than a byte work
  // too: column 5 at 4 bits is bit 20, which is byte 2, bit 4.
  const int64_t bit = int64_t(c) * bm.bitsPerPixel;
  x->pSrc = bm.bits + int64_t(bm.height - r - 1) * bm.stride + bit / 8;
  x->nSrcBit = DWORD(bit % 8);
  // The stride leads to the row above, so the row below is reached with its negative.
  x->nNextRow = -bm.stride;
}

inline tQKDIBXCHGPARAMS* SrcRecord(tA_BUFFER_PARAM* f) { return &f->srcXchg; }
inline const tA_BUFFER_BITMAP& Source(const tACTIVEREGIONLIST* e, const tA_BUFFER_PARAM* f) {
  return f->src[e->pIntersect->nSource];
}

// The walk's texture position: (u, v) * 16384 in source pixels.
inline void AffinePosition(const tACTIVEREGIONLIST* e, const tA_BUFFER_PARAM* f, INT32* u, INT32* v) {
  // Perspective needs one division by Q per pixel, while the affine state already holds u and v in
  // 1/16384. Any other render state gets position 0, 0, so the first pixel of the source is
  // sampled.
  if (f->renderState == QK3DRENDER_PERSPECTIVE) {
    const float q = 1.0f / e->step.Q;
    *u = qk::raster::SatRound(double(e->step.QU * q * 16384.0f));
    *v = qk::raster::SatRound(double(e->step.QV * q * 16384.0f));
  } else if (f->renderState == QK3DRENDER_AFFINE) {
    *u = e->step.u;
    *v = e->step.v;
  } else {
    *u = *v = 0;
  }
}

// The source pixel at a position, read with one pfnRead.
inline void ReadAt(tQKDIBXCHGPARAMS* x, const tA_BUFFER_BITMAP& bm, INT32 c, INT32 r) {
  Address(x, bm, c, r);
  x->pfnRead(x);
}

// The bilinear sample at a position: both neighbours inside the source, the last column and row
// sampled as they are (the edge reader never reads right of the pixel, the row below of the last
// row is the row itself), so that a source of one pixel is read inside its bounds.
void SampleBilinear(tQKDIBXCHGPARAMS* x, const tA_BUFFER_BITMAP& bm, INT32 u, INT32 v) {
  // The shift gives the pixel and the low 14 bits the way to its right or lower neighbour: u =
  // 24576 is column 1 with fraction 8192, halfway to column 2.
  INT32 c = u >> 14, r = v >> 14;
  DWORD fx = DWORD(u & 0x3FFF), fy = DWORD(v & 0x3FFF);
  // Without this, u = -1 would become column -1 with fraction 16383. Left of or above the source,
  // the first column or row is taken unblended.
  if (u < 0) c = 0, fx = 0;
  if (v < 0) r = 0, fy = 0;
  if (c >= bm.width - 1) c = bm.width - 1, fx = 0;
  if (r >= bm.height - 1) r = bm.height - 1, fy = 0;
  Address(x, bm, c, r);
  // This has to follow Address, which has just set nNextRow to the real row distance.
  if (r == bm.height - 1) x->nNextRow = 0;
  x->nFracX = fx;
  x->nFracY = fy;
  // The edge reader is optional; the fraction along x is already 0 in the last column, whichever
  // reader runs.
  if (c == bm.width - 1 && x->pfnReadSampleEdge)
    x->pfnReadSampleEdge(x);
  else
    x->pfnReadSample(x);
}

const INT32* Weights14(INT32 frac) {
  // The table has 4096 rows for 16384 fractions, so the two low bits are dropped: fraction 8192
  // takes row 2048.
  return g_bicubic.load(std::memory_order_acquire)->weightsFixed[(frac & 0x3FFF) >> 2];
}

// Taps and weights of the cubic filter along one axis: the position's pixel-centred taps.
struct CubicAxis {
  // Pixel indices already clamped to the source. Near an edge the same index repeats, so that no
  // weight is lost.
  INT32 taps[4];
  INT32 w[4];
};
// Finds the four taps and weights around a position that is first moved by half the scale plus
// half a pixel. With position 0 and scale 16384, p is 16384, so i is 1 and the fraction 0; the
// taps -1, 0, 1, 2 clamp to 0, 0, 1, 2, and pixel 0 is the tap at distance 0.
CubicAxis CubicOf(INT32 position, INT32 scale, INT32 n) {
  // The sum is 64-bit because a saturated position plus the offsets would overflow 32 bits.
  const int64_t p = int64_t(position) + scale / 2 + 8192;
  const INT32 i = qk::raster::SatTrunc(double(p >> 14));
  CubicAxis a;
  QkBicubicTaps(i, n, a.taps);
  const INT32* w = Weights14(INT32(p & 0x3FFF));
  for (int k = 0; k < 4; ++k) a.w[k] = w[k];
  return a;
}

// A box footprint along one axis: cells first..first+count-1 with their covered lengths.
struct BoxAxis {
  INT32 first = 0, count = 0;
  // The ends of the footprint in 1/16384 of a source pixel, already cut to the bitmap.
  int64_t lo = 0, hi = 0;
  // The overlap of cell first + k with lo..hi: 16384 for a cell wholly inside, less for the two
  // end cells, 0 if they do not meet.
  INT32 Length(INT32 k) const {
    const int64_t c = int64_t(first + k) * 16384;
    const int64_t a = lo > c ? lo : c, b = hi < c + 16384 ? hi : c + 16384;
    return INT32(b > a ? b - a : 0);
  }
};
// Centres a box of length scale on the position and cuts it to the source. With n = 4, centre
// 16384 and scale 24576, lo is 4096 and hi 28672, so cells 0 and 1 are covered by 12288 each.
BoxAxis BoxOf(INT32 centre, INT32 scale, INT32 n) {
  const int64_t extent = int64_t(n) * 16384;
  // A centre outside the source is first moved to its edge, so the box touches the bitmap however
  // far away the position lies.
  const int64_t m = Clamp64(centre, 0, extent);
  BoxAxis b;
  b.lo = Clamp64(m - scale / 2, 0, extent);
  b.hi = Clamp64(m + scale / 2, 0, extent);
  b.first = INT32(b.lo >> 14);
  // The end is rounded up so that a partly covered last cell counts.
  b.count = INT32(((b.hi + 16383) >> 14) - b.first);
  if (b.count < 0) b.count = 0;
  return b;
}

// Number of low bits the integer samplers drop from each cell length, so that n cells shifted this
// way count as at most 255: 1000 becomes 500, then 250, giving 2. The limit of 14 leaves a full
// cell of 16384 a weight of 1 instead of 0.
inline int Halvings(int64_t n) {
  int s = 0;
  while (n > 255 && s < 14) n >>= 1, ++s;
  return s;
}

// Lets one sampler template serve both pixel formats. Only the two specialisations below have a
// body, so another output type fails to link.
template <class Out>
void Store(tQKDIBXCHGPARAMS* x, Out* out);
template <>
void Store(tQKDIBXCHGPARAMS* x, tQKPIXEL32* out) {
  *out = qk::raster::RecordPixel32(x);
}
template <>
void Store(tQKDIBXCHGPARAMS* x, tQKPIXEL128* out) {
  *out = qk::raster::RecordPixel128(x);
}

template <class Out>
void SamplePoint(tACTIVEREGIONLIST* e, Out* out, tA_BUFFER_PARAM* f) {
  const tA_BUFFER_BITMAP& bm = Source(e, f);
  INT32 u, v;
  AffinePosition(e, f, &u, &v);
  // The shift rounds down, also for negative positions, and the clamp then repeats the border
  // pixels outside the source.
  ReadAt(SrcRecord(f), bm, Clamp(u >> 14, 0, bm.width - 1), Clamp(v >> 14, 0, bm.height - 1));
  Store(SrcRecord(f), out);
}

template <class Out>
void SampleLinear(tACTIVEREGIONLIST* e, Out* out, tA_BUFFER_PARAM* f) {
  INT32 u, v;
  AffinePosition(e, f, &u, &v);
  SampleBilinear(SrcRecord(f), Source(e, f), u, v);
  Store(SrcRecord(f), out);
}

// Channel values of the record's pixel, as integers 0..255 or floats.
inline void Channels(const tQKDIBXCHGPARAMS* x, int64_t c[4]) {
  const tQKPIXEL32 p = qk::raster::RecordPixel32(x);
  // The samplers build their results from indices 0 to 3 in this order, so both overloads must
  // keep b, g, r, a.
  c[0] = p.b, c[1] = p.g, c[2] = p.r, c[3] = p.a;
}
inline void Channels(const tQKDIBXCHGPARAMS* x, double c[4]) {
  const tQKPIXEL128 p = qk::raster::RecordPixel128(x);
  c[0] = p.b, c[1] = p.g, c[2] = p.r, c[3] = p.a;
}

}  // namespace

namespace qk::raster {

// Only the pointer is kept, so the table must outlive the sampling that uses it. The release store
// pairs with the acquire loads, so a thread that sees the pointer also sees the table's contents.
void RegisterBicubicWeightTable(const BicubicWeightTable* table) { g_bicubic.store(table, std::memory_order_release); }
const BicubicWeightTable* RegisteredBicubicWeightTable() { return g_bicubic.load(std::memory_order_acquire); }

tQKPIXEL32 RecordPixel32(const tQKDIBXCHGPARAMS* x) {
  switch (x->nPixelKind) {
    case QKXCHG_KIND_8BIT: {
      const tQKXCHGPIXEL8& p = x->aPixel.p8[0];
      return {p.b, p.g, p.r, p.a};
    }
    case QKXCHG_KIND_16BIT: {
      const tQKPIXEL64& p = x->aPixel.p16[0];
      // Taking the high byte undoes the widening by 257 exactly: 200 is stored as 51400, and 51400
      // >> 8 is 200.
      return {BYTE(p.b >> 8), BYTE(p.g >> 8), BYTE(p.r >> 8), BYTE(p.a >> 8)};
    }
    default: {
      const tQKPIXEL128& p = x->aPixel.pf[0];
      // The clamp comes first because converting a float outside the byte range is undefined; the
      // added 0.5 rounds, so 0.5 becomes 128.
      const auto b = [](float v) { return BYTE(Clamp01(v) * 255.0f + 0.5f); };
      return {b(p.b), b(p.g), b(p.r), b(p.a)};
    }
  }
}

tQKPIXEL128 RecordPixel128(const tQKDIBXCHGPARAMS* x) {
  switch (x->nPixelKind) {
    case QKXCHG_KIND_8BIT: {
      const tQKXCHGPIXEL8& p = x->aPixel.p8[0];
      const float k = 1.0f / 255.0f;
      return {p.b * k, p.g * k, p.r * k, p.a * k};
    }
    case QKXCHG_KIND_16BIT: {
      const tQKPIXEL64& p = x->aPixel.p16[0];
      const float k = 1.0f / 65535.0f;
      return {p.b * k, p.g * k, p.r * k, p.a * k};
    }
    default:
      // Float pixels pass unchanged, including values outside 0..1.
      return x->aPixel.pf[0];
  }
}

void SetRecordPixel32(tQKDIBXCHGPARAMS* x, tQKPIXEL32 p) {
  switch (x->nPixelKind) {
    case QKXCHG_KIND_8BIT:
      x->aPixel.p8[0] = {p.b, p.g, p.r, p.a, {}};
      break;
    case QKXCHG_KIND_16BIT:
      // A factor of 257 maps 255 to 65535 exactly, so full white and full alpha stay full.
      x->aPixel.p16[0] = {WORD(p.b * 257), WORD(p.g * 257), WORD(p.r * 257), WORD(p.a * 257)};
      break;
    default: {
      const float k = 1.0f / 255.0f;
      x->aPixel.pf[0] = {p.b * k, p.g * k, p.r * k, p.a * k};
    }
  }
}

void SetRecordPixel128(tQKDIBXCHGPARAMS* x, const tQKPIXEL128& p) {
  switch (x->nPixelKind) {
    case QKXCHG_KIND_FLOAT:
      // No clamp here: results above 1 or below 0 survive in a float destination, while the
      // integer kinds below must clamp to fit.
      x->aPixel.pf[0] = p;
      break;
    case QKXCHG_KIND_16BIT: {
      const auto w = [](float v) { return WORD(Clamp01(v) * 65535.0f + 0.5f); };
      x->aPixel.p16[0] = {w(p.b), w(p.g), w(p.r), w(p.a)};
      break;
    }
    default: {
      const auto b = [](float v) { return BYTE(Clamp01(v) * 255.0f + 0.5f); };
      x->aPixel.p8[0] = {b(p.b), b(p.g), b(p.r), b(p.a), {}};
    }
  }
}

}  // namespace qk::raster

tA_BUFFER_PARAM::tA_BUFFER_PARAM() {
  // Clearing must come before the two Init calls, since it would wipe whatever they set up in the
  // records.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  QkXCHGParams_Init(&srcXchg);
  QkXCHGParams_Init(&dstXchg);
}

tA_BUFFER_PARAM::~tA_BUFFER_PARAM() {
  QkXCHGParams_Cleanup(&srcXchg);
  QkXCHGParams_Cleanup(&dstXchg);
}

// Runs the default constructor first, so the copy has exchange records of its own and the two
// destructors never clean up the same ones.
tA_BUFFER_PARAM::tA_BUFFER_PARAM(const tA_BUFFER_PARAM& other) : tA_BUFFER_PARAM() { CopyHostFields(other); }

// The computed fields keep their old values here, so they do not describe the newly copied bitmaps
// until a frame is begun again.
tA_BUFFER_PARAM& tA_BUFFER_PARAM::operator=(const tA_BUFFER_PARAM& other) {
  if (this != &other) CopyHostFields(other);
  return *this;
}

void tA_BUFFER_PARAM::CopyHostFields(const tA_BUFFER_PARAM& other) {
  // Copies raw bytes up to bFloatDst, so a new host field must be declared before that member and
  // a computed one from it on. Pointers are copied as they are: both blocks then refer to the same
  // headers, pixels and compositor.
  std::memcpy(static_cast<void*>(this), &other, offsetof(tA_BUFFER_PARAM, bFloatDst));
}

// Point and bilinear.
void ABufSample32_Point(tACTIVEREGIONLIST* e, tQKPIXEL32* out, tA_BUFFER_PARAM* f) { SamplePoint(e, out, f); }
void ABufSample128_Point(tACTIVEREGIONLIST* e, tQKPIXEL128* out, tA_BUFFER_PARAM* f) { SamplePoint(e, out, f); }
void ABufSample32_Bilinear(tACTIVEREGIONLIST* e, tQKPIXEL32* out, tA_BUFFER_PARAM* f) { SampleLinear(e, out, f); }
void ABufSample128_Bilinear(tACTIVEREGIONLIST* e, tQKPIXEL128* out, tA_BUFFER_PARAM* f) { SampleLinear(e, out, f); }
// The perspective position is divided out in AffinePosition; then as bilinear.
void ABufSample32_Perspective(tACTIVEREGIONLIST* e, tQKPIXEL32* out, tA_BUFFER_PARAM* f) { SampleLinear(e, out, f); }
void ABufSample128_Perspective(tACTIVEREGIONLIST* e, tQKPIXEL128* out, tA_BUFFER_PARAM* f) {
  SampleLinear(e, out, f);
}

// Filters four taps along x for each of four rows, then weights the rows along y. Negative cubic
// weights can push a sum below 0 or above 255, which the final saturation catches.
void ABufSample32_Bicubic(tACTIVEREGIONLIST* e, tQKPIXEL32* out, tA_BUFFER_PARAM* f) {
  const tA_BUFFER_BITMAP& bm = Source(e, f);
  tQKDIBXCHGPARAMS* x = SrcRecord(f);
  INT32 u, v;
  AffinePosition(e, f, &u, &v);
  const CubicAxis cx = CubicOf(u, e->pIntersect->sx, bm.width), cy = CubicOf(v, e->pIntersect->sy, bm.height);
  int64_t total[4] = {};
  for (int j = 0; j < 4; ++j) {
    int64_t row[4] = {};
    for (int i = 0; i < 4; ++i) {
      ReadAt(x, bm, cx.taps[i], cy.taps[j]);
      int64_t c[4];
      Channels(x, c);
      for (int k = 0; k < 4; ++k) row[k] += c[k] * cx.w[i];
    }
    // Divides out one of the two 14-bit weights, so the total stays in 1/16384 of a channel step.
    for (int k = 0; k < 4; ++k) total[k] += int64_t(std::trunc(double(row[k]) * cy.w[j] / 16384.0));
  }
  BYTE r[4];
  // A flat area of 200 gives a total of 3276800; adding 8192 and dividing by 16384 returns 200.
  for (int k = 0; k < 4; ++k) r[k] = Sat8((total[k] + 8192) / 16384);
  *out = {r[0], r[1], r[2], r[3]};
}

// The same filter as the 8-bit version without intermediate truncation. Colours may leave 0..1 by
// overshoot, and only alpha is clamped.
void ABufSample128_Bicubic(tACTIVEREGIONLIST* e, tQKPIXEL128* out, tA_BUFFER_PARAM* f) {
  const tA_BUFFER_BITMAP& bm = Source(e, f);
  tQKDIBXCHGPARAMS* x = SrcRecord(f);
  INT32 u, v;
  AffinePosition(e, f, &u, &v);
  const CubicAxis cx = CubicOf(u, e->pIntersect->sx, bm.width), cy = CubicOf(v, e->pIntersect->sy, bm.height);
  double total[4] = {};
  for (int j = 0; j < 4; ++j) {
    double row[4] = {};
    for (int i = 0; i < 4; ++i) {
      ReadAt(x, bm, cx.taps[i], cy.taps[j]);
      double c[4];
      Channels(x, c);
      for (int k = 0; k < 4; ++k) row[k] += double(cx.w[i]) * c[k];
    }
    // Both weights are 14-bit integers, hence the division by 16384 twice.
    for (int k = 0; k < 4; ++k) total[k] += row[k] * cy.w[j] / (16384.0 * 16384.0);
  }
  *out = {float(total[0]), float(total[1]), float(total[2]), Clamp01(float(total[3]))};
}

// Averages the source pixels under the box, each weighted by its covered area. The sum is divided
// by the area after clipping, so a box cut by the border averages just the pixels it still covers.
void ABufSample32_Area(tACTIVEREGIONLIST* e, tQKPIXEL32* out, tA_BUFFER_PARAM* f) {
  const tA_BUFFER_BITMAP& bm = Source(e, f);
  tQKDIBXCHGPARAMS* x = SrcRecord(f);
  INT32 u, v;
  AffinePosition(e, f, &u, &v);
  const BoxAxis bx = BoxOf(u, e->pIntersect->sx, bm.width), by = BoxOf(v, e->pIntersect->sy, bm.height);
  if (bx.count <= 0 || by.count <= 0) {  // a footprint of no area: the pixel under its centre
    ReadAt(x, bm, Clamp(u >> 14, 0, bm.width - 1), Clamp(v >> 14, 0, bm.height - 1));
    *out = qk::raster::RecordPixel32(x);
    return;
  }
  const int s = Halvings(int64_t(bx.count) * by.count);
  int64_t sum[4] = {};
  for (INT32 j = 0; j < by.count; ++j) {
    const INT32 rh = by.Length(j);
    for (INT32 i = 0; i < bx.count; ++i) {
      // A full cell weighs 16384 >> s. The shift is applied to the width before multiplying, and
      // the divisor below is shifted by the same s so that the two cancel.
      const int64_t w = int64_t(std::trunc(double(bx.Length(i) >> s) * rh / 16384.0));
      ReadAt(x, bm, bx.first + i, by.first + j);
      int64_t c[4];
      Channels(x, c);
      for (int k = 0; k < 4; ++k) sum[k] += c[k] * w;
    }
  }
  // For four full cells the divisor is 32768 * 32768 / 16384 = 65536, and each cell weighs 16384.
  // A flat 100 sums to 6553600, and (6553600 + 8192) / 65536 is 100.
  int64_t divisor = int64_t(std::trunc(double(bx.hi - bx.lo) * double(by.hi - by.lo) / 16384.0)) >> s;
  if (divisor < 1) divisor = 1;
  BYTE r[4];
  for (int k = 0; k < 4; ++k) r[k] = Sat8((sum[k] + 8192) / divisor);
  *out = {r[0], r[1], r[2], r[3]};
}

void ABufSample128_Area(tACTIVEREGIONLIST* e, tQKPIXEL128* out, tA_BUFFER_PARAM* f) {
  const tA_BUFFER_BITMAP& bm = Source(e, f);
  tQKDIBXCHGPARAMS* x = SrcRecord(f);
  INT32 u, v;
  AffinePosition(e, f, &u, &v);
  const BoxAxis bx = BoxOf(u, e->pIntersect->sx, bm.width), by = BoxOf(v, e->pIntersect->sy, bm.height);
  double sum[4] = {};
  for (INT32 j = 0; j < by.count; ++j) {
    const float rh = float(by.Length(j)) / 16384.0f;
    for (INT32 i = 0; i < bx.count; ++i) {
      // The same area weights in units of whole source pixels: a fully covered cell counts 1.0.
      const float w = float(bx.Length(i)) / 16384.0f * rh;
      ReadAt(x, bm, bx.first + i, by.first + j);
      double c[4];
      Channels(x, c);
      for (int k = 0; k < 4; ++k) sum[k] += c[k] * w;
    }
  }
  double area = double(bx.hi - bx.lo) / 16384.0 * double(by.hi - by.lo) / 16384.0;
  if (area < 1.0) area = 1.0;
  *out = {float(sum[0] / area), float(sum[1] / area), float(sum[2] / area), float(sum[3] / area)};
}

// Used where the axes need different filters: the axis on which a destination pixel spans at most
// one source pixel is interpolated with the cubic, the other averaged with the box. Only sx
// decides which is which.
void ABufSample32_Mixed(tACTIVEREGIONLIST* e, tQKPIXEL32* out, tA_BUFFER_PARAM* f) {
  const tA_BUFFER_BITMAP& bm = Source(e, f);
  tQKDIBXCHGPARAMS* x = SrcRecord(f);
  const CScanlineIntersect* span = e->pIntersect;
  INT32 u, v;
  AffinePosition(e, f, &u, &v);
  int64_t total[4] = {};
  int64_t c[4];
  BYTE r[4];
  if (span->sx <= 16384) {  // cubic along x, box along y
    const CubicAxis cx = CubicOf(u, span->sx, bm.width);
    const BoxAxis by = BoxOf(v, span->sy, bm.height);
    const int s = Halvings(int64_t(by.count) * 4);
    int64_t weights = 0;
    for (INT32 j = 0; j < by.count; ++j) {
      const int64_t rh = by.Length(j) >> s;
      // The divisor adds up the lengths after shifting, so it matches the weights really used,
      // including the bits lost. Two full cells give 32768; a flat 100 totals 3276800 and comes
      // back as 100.
      weights += rh;
      int64_t row[4] = {};
      for (int i = 0; i < 4; ++i) {
        ReadAt(x, bm, cx.taps[i], by.first + j);
        Channels(x, c);
        for (int k = 0; k < 4; ++k) row[k] += c[k] * cx.w[i];
      }
      for (int k = 0; k < 4; ++k) total[k] += int64_t(std::trunc(double(row[k]) * double(rh) / 16384.0));
    }
    if (weights < 1) weights = 1;
    for (int k = 0; k < 4; ++k) r[k] = Sat8((total[k] + 8192) / weights);
  } else {  // box along x, cubic along y
    const BoxAxis bx = BoxOf(u, span->sx, bm.width);
    const CubicAxis cy = CubicOf(v, span->sy, bm.height);
    const int s = Halvings(int64_t(bx.count) * 4);
    int64_t weights = 0;
    // The lengths are summed in advance here because each row must be normalised before the cubic
    // along y is applied.
    for (INT32 i = 0; i < bx.count; ++i) weights += bx.Length(i) >> s;
    if (weights < 1) weights = 1;
    for (int j = 0; j < 4; ++j) {
      int64_t row[4] = {};
      for (INT32 i = 0; i < bx.count; ++i) {
        ReadAt(x, bm, bx.first + i, cy.taps[j]);
        Channels(x, c);
        const int64_t w = bx.Length(i) >> s;
        for (int k = 0; k < 4; ++k) row[k] += c[k] * w;
      }
      for (int k = 0; k < 4; ++k) {
        // Brings the row average back to 1/16384 units whatever the box length: two full cells of
        // 100 sum to 3276800, which gives 1642496, or 100.25 * 16384.
        const int64_t value = int64_t(std::trunc(double(row[k] + 8192) * 16384.0 / double(weights)));
        total[k] += int64_t(std::trunc(double(value) * cy.w[j] / 16384.0));
      }
    }
    for (int k = 0; k < 4; ++k) r[k] = Sat8((total[k] + 8192) / 16384);
  }
  *out = {r[0], r[1], r[2], r[3]};
}

void ABufSample128_Mixed(tACTIVEREGIONLIST* e, tQKPIXEL128* out, tA_BUFFER_PARAM* f) {
  const tA_BUFFER_BITMAP& bm = Source(e, f);
  tQKDIBXCHGPARAMS* x = SrcRecord(f);
  const CScanlineIntersect* span = e->pIntersect;
  INT32 u, v;
  AffinePosition(e, f, &u, &v);
  const float* table = nullptr;
  double total[4] = {}, weights = 0.0, c[4];
  // Repeats the position arithmetic of CubicOf to pick the same row from the float table; CubicOf
  // itself then supplies only the taps. The two formulas must change together.
  const auto cubicWeights = [&](INT32 position, INT32 scale) {
    const int64_t p = int64_t(position) + scale / 2 + 8192;
    table = g_bicubic.load(std::memory_order_acquire)->weightsFloat[(p & 0x3FFF) >> 2];
  };
  if (span->sx <= 16384) {
    const CubicAxis cx = CubicOf(u, span->sx, bm.width);
    cubicWeights(u, span->sx);
    const BoxAxis by = BoxOf(v, span->sy, bm.height);
    for (INT32 j = 0; j < by.count; ++j) {
      const double rh = by.Length(j) / 16384.0;
      weights += rh;
      for (int i = 0; i < 4; ++i) {
        ReadAt(x, bm, cx.taps[i], by.first + j);
        Channels(x, c);
        for (int k = 0; k < 4; ++k) total[k] += c[k] * table[i] * rh;
      }
    }
  } else {
    const BoxAxis bx = BoxOf(u, span->sx, bm.width);
    const CubicAxis cy = CubicOf(v, span->sy, bm.height);
    cubicWeights(v, span->sy);
    for (INT32 i = 0; i < bx.count; ++i) weights += bx.Length(i) / 16384.0;
    // The box weights do not depend on j, so one division by their sum at the end is enough, and
    // the row-by-row normalising of the 8-bit version is not needed.
    for (int j = 0; j < 4; ++j)
      for (INT32 i = 0; i < bx.count; ++i) {
        ReadAt(x, bm, bx.first + i, cy.taps[j]);
        Channels(x, c);
        for (int k = 0; k < 4; ++k) total[k] += c[k] * (bx.Length(i) / 16384.0) * table[j];
      }
  }
  if (weights < 1.0) weights = 1.0;
  *out = {float(total[0] / weights), float(total[1] / weights), float(total[2] / weights),
          Clamp01(float(total[3] / weights))};
}

// Writers.
namespace {

// Reads the pixel about to be overwritten by aiming the destination record at the source record's
// write position. It must run before pfnWrite moves that position on.
inline void FetchDestination(tQKDIBXCHGPARAMS* src, tQKDIBXCHGPARAMS* dst) {
  dst->pSrc = src->pDst;
  dst->nSrcBit = src->nDstBit;
  dst->pfnRead(dst);
}

// With no compositor or no 8-bit routine, out keeps the destination colour the caller put there.
void Custom8(const tQKDIBCOMPOSITEPARAMS* blend, tQKPIXEL32* out, const tQKPIXEL32& s, BYTE weight) {
  if (blend->pCompositor && blend->pCompositor->pfnPixel8) blend->pCompositor->pfnPixel8(out, &s, weight);
}

}  // namespace

// Blends one pixel and stores it through the source record. The sum S already carries its
// coverage, so in normal mode the source is scaled by the opacity alone, while the destination
// gives way by coverage times opacity.
void ABufWritePixel32(const tQKDIBCOMPOSITEPARAMS* blend, INT32 o, tQKDIBXCHGPARAMS* src, tQKDIBXCHGPARAMS* dst,
                      INT32 a, tQKPIXEL32 S) {
  const BYTE s[4] = {S.b, S.g, S.r, S.a};
  BYTE out[4];
  const INT32 mode = blend->nMode;
  o = Clamp(o, 0, 16384);
  a = Clamp(a, 0, 1024);
  if (mode == QKABUF_BLEND_NORMAL) {
    // Coverage over the destination, both scaled by the frame's opacity.
    const INT32 ao = INT32((int64_t(a) * o) >> 14);
    // Reached only with alpha 1024 and opacity 16384, since opacity 16383 already gives 1023. The
    // old pixel then contributes nothing and is not read.
    if (ao >= 1024) {
      std::memcpy(out, s, 4);
    } else {
      FetchDestination(src, dst);
      const tQKPIXEL32 D = qk::raster::RecordPixel32(dst);
      const BYTE d[4] = {D.b, D.g, D.r, D.a};
      // Half coverage at full opacity with d = 200 and s = 100 gives 200 * 512 / 1024 + 100 = 200.
      for (int k = 0; k < 4; ++k) out[k] = Sat8(((d[k] * (1024 - ao)) >> 10) + ((s[k] * int64_t(o)) >> 14));
    }
  } else {
    FetchDestination(src, dst);
    const tQKPIXEL32 D = qk::raster::RecordPixel32(dst);
    const BYTE d[4] = {D.b, D.g, D.r, D.a};
    // Starting from the destination means that channels a mode does not touch, such as alpha in
    // subtract and shade, keep their value.
    std::memcpy(out, d, 4);
    const bool full = o == 16384 && a >= 1024;
    // Alpha times opacity in 1/16384: a = 512 and o = 8192 give 4096, a quarter. The full case
    // takes separate paths below that skip this scaling.
    const INT32 kw = full ? 16384 : INT32(std::trunc(16.0 * a * o / 16384.0));
    const INT32 sa = s[3], da = d[3];
    switch (mode) {
      case QKABUF_BLEND_ADD:
        for (int k = 0; k < 4; ++k) out[k] = Sat8(full ? d[k] + s[k] : d[k] + ((s[k] * kw + 8192) >> 14));
        break;
      case QKABUF_BLEND_SUBTRACT:
        for (int k = 0; k < 3; ++k) out[k] = Sat8(full ? d[k] - s[k] : d[k] - ((s[k] * kw + 8192) >> 14));
        break;
      case QKABUF_BLEND_MULTIPLY:
        for (int k = 0; k < 4; ++k) out[k] = BYTE(QkMul255Round(d[k], full ? s[k] : (s[k] * kw) / 16384));
        break;
      case QKABUF_BLEND_OVER:
        if (full) {
          // Saturation matters when a source colour exceeds its alpha, as the sum could then pass
          // 255.
          for (int k = 0; k < 4; ++k) out[k] = Sat8(int64_t(QkMul255Round(d[k], 255 - sa)) + s[k]);
        } else {
          tQKPIXEL32 p = D;
          QkPixel32_OverPremultOpacity(&p, &S, kw);
          out[0] = p.b, out[1] = p.g, out[2] = p.r, out[3] = p.a;
        }
        break;
      case QKABUF_BLEND_DODGE: {
        // The weight is the inverse of the source alpha. For sa = 155, s = 60 and d = 50 at full
        // weight, w is 100 and t is 153, so the result is 50 + 10300 / 256 = 90.
        const INT32 w = full ? 255 - sa : (kw * (255 - sa)) / 16384;
        for (int k = 0; k < 3; ++k) {
          // A zero weight would divide by zero; taking d as the target leaves the colour
          // unchanged.
          const INT32 t = w == 0 ? d[k] : Clamp(s[k] * 255 / w, 0, 255);
          out[k] = Sat8(d[k] + ((t - d[k]) * w) / 256);
        }
        out[3] = Sat8(da + w);
        break;
      }
      case QKABUF_BLEND_SHADE:
        // If either alpha is zero the destination stays as it is. Otherwise each colour is held to
        // 0..da, so no colour ends above the unchanged destination alpha.
        if (sa != 0 && da != 0) {
          if (full) {
            for (int k = 0; k < 3; ++k) out[k] = BYTE(Clamp((d[k] + s[k]) * (255 - sa) / 255, 0, da));
          } else {
            const INT32 a1 = (sa * kw) / 16384, a2 = ((255 - sa) * kw) / 16384;
            for (int k = 0; k < 3; ++k) out[k] = BYTE(Clamp((s[k] * a2 + d[k] * (255 - a1)) / 255, 0, da));
          }
        }
        break;
      case QKABUF_BLEND_CUSTOM: {
        tQKPIXEL32 p = D;
        // The routine takes its opacity as a byte, so 8192 becomes 127 and full weight is passed
        // as exactly 255.
        Custom8(blend, &p, S, full ? 255 : BYTE((kw * 255) / 16384));
        out[0] = p.b, out[1] = p.g, out[2] = p.r, out[3] = p.a;
        break;
      }
      // An unknown mode writes the old pixel back; the write still has to happen, since it moves
      // the position on to the next pixel.
      default:
        break;
    }
  }
  qk::raster::SetRecordPixel32(src, {out[0], out[1], out[2], out[3]});
  src->pfnWrite(src);
}

// The float counterpart of the 8-bit writer. The alpha is clamped here but the opacity is not, so
// the caller must pass it within 0..1.
void ABufWritePixel128(const tQKDIBCOMPOSITEPARAMS* blend, float o, tQKDIBXCHGPARAMS* src, tQKDIBXCHGPARAMS* dst,
                       INT32 a, const tQKPIXEL128* sum) {
  const float s[4] = {sum->b, sum->g, sum->r, sum->a};
  float out[4];
  const INT32 mode = blend->nMode;
  a = Clamp(a, 0, 1024);
  if (mode == QKABUF_BLEND_NORMAL) {
    // Still on the 0..1024 scale of the coverage, which is why the blend below divides by 1024.
    const float ao = float(a) * o;
    if (o == 1.0f && a >= 1024) {
      std::memcpy(out, s, sizeof(out));
    } else {
      FetchDestination(src, dst);
      const tQKPIXEL128 D = qk::raster::RecordPixel128(dst);
      const float d[4] = {D.b, D.g, D.r, D.a};
      for (int k = 0; k < 4; ++k) out[k] = d[k] * (1024.0f - ao) / 1024.0f + s[k] * o;
    }
  } else {
    FetchDestination(src, dst);
    const tQKPIXEL128 D = qk::raster::RecordPixel128(dst);
    const float d[4] = {D.b, D.g, D.r, D.a};
    std::memcpy(out, d, sizeof(out));
    const bool full = o == 1.0f && a >= 1024;
    const float fw = full ? 1.0f : o * float(a) / 1024.0f;
    switch (mode) {
      case QKABUF_BLEND_ADD:
        for (int k = 0; k < 3; ++k) out[k] = d[k] + fw * s[k];
        // Colours may exceed 1 in a float destination, but alpha is held to 0..1.
        out[3] = Clamp01(d[3] + fw * s[3]);
        break;
      case QKABUF_BLEND_SUBTRACT:
        for (int k = 0; k < 3; ++k) out[k] = d[k] - fw * s[k];
        break;
      case QKABUF_BLEND_MULTIPLY:
        for (int k = 0; k < 4; ++k) out[k] = fw * s[k] * d[k];
        break;
      case QKABUF_BLEND_OVER:
        for (int k = 0; k < 4; ++k) out[k] = (1.0f - fw * s[3]) * d[k] + fw * s[k];
        break;
      case QKABUF_BLEND_DODGE: {
        const float w = fw * (1.0f - s[3]);
        for (int k = 0; k < 3; ++k) {
          const float t = w == 0.0f ? d[k] : s[k] / w;
          // This works out as d * (1 - w) + s for a nonzero w; at zero the colour is left alone.
          out[k] = d[k] + (t - d[k]) * w;
        }
        out[3] = Clamp01(d[3] + w);
        break;
      }
      case QKABUF_BLEND_SHADE:
        if (s[3] != 0.0f && d[3] != 0.0f)
          for (int k = 0; k < 3; ++k) {
            const float v = (1.0f - fw * s[3]) * d[k] + (1.0f - s[3]) * fw * s[k];
            // Keeps the colour between 0 and the destination alpha, as in the 8-bit mode.
            out[k] = v < 0.0f ? 0.0f : (v > d[3] ? d[3] : v);
          }
        break;
      case QKABUF_BLEND_CUSTOM:
        if (blend->pCompositor && blend->pCompositor->pfnPixelFloat) {
          // The routine blends in place, so it works on a copy that is then taken over as the
          // result.
          tQKPIXEL128 p = D;
          blend->pCompositor->pfnPixelFloat(&p, sum, fw);
          out[0] = p.b, out[1] = p.g, out[2] = p.r, out[3] = p.a;
        }
        break;
      default:
        break;
    }
  }
  qk::raster::SetRecordPixel128(src, {out[0], out[1], out[2], out[3]});
  src->pfnWrite(src);
}

// Scales the source by the opacity as a byte, then lets the destination show through the remaining
// alpha. Opacity 8192 becomes 128; an opaque source of 255 over 100 has A = 128 and i = 127,
// giving 128 + 50 = 178. The opacity must lie in 0..16384, or the byte conversion wraps.
void QkPixel32_OverPremultOpacity(tQKPIXEL32* d, const tQKPIXEL32* s, INT32 opacity) {
  const DWORD o8 = BYTE((opacity * 255 + 8192) / 16384);
  const DWORD A = (s->a * o8 + 127) / 255, i = 255 - A;
  const auto colour = [&](BYTE sc, BYTE dc) {
    // Limiting the colour to its alpha keeps the first term at or below A and the second at or
    // below i, so their sum cannot pass 255 and wrap.
    const DWORD c = sc < s->a ? sc : s->a;
    return BYTE((c * o8 + 127) / 255 + (dc * i + 127) / 255);
  };
  d->b = colour(s->b, d->b);
  d->g = colour(s->g, d->g);
  d->r = colour(s->r, d->r);
  d->a = BYTE((d->a * i + 127) / 255 + A);
}
