// The per-pixel colour work of the polygon rasterizer: the frame parameters, the span samplers
// (the colour of a span at its walk's current pixel, from its source bitmap, with one of six
// filters, as bytes or floats) and the pixel writers (the coverage-weighted colour of a pixel
// composited onto the destination with the frame's blend mode and opacity).
#pragma once
#include "image/core/exchange/qkxchg.h"
#include "image/core/raster/qkscanline.h"

// The overlay compositor record: five routines, of which the rasterizer's custom blend mode uses
// the per-pixel ones (destination pixel blended in place with the source pixel at an opacity).
struct tQKOVERLAY {
  void (*pfnPixel8)(tQKPIXEL32* dst, const tQKPIXEL32* src, BYTE opacity);
  void (*pfnSpan8)(tQKPIXEL32* dst, const tQKPIXEL32* src, BYTE opacity, INT32 count);
  HRESULT (*pfnGetInfo)(LPWSTR name, INT32 cchName, GUID* id);
  void (*pfnPixelFloat)(tQKPIXEL128* dst, const tQKPIXEL128* src, float opacity);
  void (*pfnSpanFloat)(tQKPIXEL128* dst, const tQKPIXEL128* src, float opacity, INT32 count);
};

// The blend block of the compositing operations and of the rasterizer's frames.
struct tQKDIBCOMPOSITEPARAMS {
  INT32 nReserved;
  INT32 nMode;                    // -1: pCompositor's routines; the rasterizer's modes 0..5 and 13
  float fOpacity;                 // 0..1
  const tQKOVERLAY* pCompositor;  // required for mode -1
};
static_assert(sizeof(tQKDIBCOMPOSITEPARAMS) == 24 && offsetof(tQKDIBCOMPOSITEPARAMS, pCompositor) == 16);

// Blend modes of the rasterizer's writers.
enum : INT32 {
  QKABUF_BLEND_CUSTOM = -1,
  QKABUF_BLEND_NORMAL = 0,        // coverage over the destination (the opacity scales it)
  QKABUF_BLEND_ADD = 1,
  QKABUF_BLEND_SUBTRACT = 2,
  QKABUF_BLEND_MULTIPLY = 3,
  QKABUF_BLEND_OVER = 4,          // premultiplied source over
  QKABUF_BLEND_DODGE = 5,
  QKABUF_BLEND_SHADE = 13,
};

// Quality flags of a frame.
enum : DWORD {
  QKABUF_QUALITY_MASK = 0xF,      // below 3: point sampling
  QKABUF_ALLOW_AREA = 1u << 25,   // area averaging where a destination pixel covers more than 1.25 source pixels
  QKABUF_ALLOW_BICUBIC = 1u << 26,
};

// A bitmap as the rasterizer addresses it: bits is the bottom image row and stride the signed
// distance to the row above, so that row r (0 the top) starts at bits + (height - r - 1) * stride
// for bottom-up and top-down bitmaps alike.
struct tA_BUFFER_BITMAP {
  BYTE* bits;
  INT32 stride;
  INT32 bytesPerPixel;
  INT32 bitsPerPixel;
  INT32 width;
  INT32 height;
};

// Frame parameters. The host fills the fields up to blend; BeginFrame copies those and computes
// the rest. The two exchange records belong to the block (their curves are constructed with it
// and freed by its destructor); copies take the host's fields only.
struct tA_BUFFER_PARAM {
  BITMAPINFOHEADER* pDstHeader;
  void* pDstBits;                // null: the packed bitmap's pixels
  INT64 reserved1;
  INT32 nDstStride;              // 0: from the header
  BITMAPINFOHEADER* pSrcHeader[32];
  void* pSrcBits[32];
  INT64 reserved2[32];
  INT32 nSrcStride[32];
  INT32 nSources;                // 1..32
  QK3DRENDERSTATE renderState;
  DWORD dwQuality;               // QKABUF_*
  INT32 reserved3;
  tQKDIBCOMPOSITEPARAMS blend;
  // Computed by BeginFrame.
  INT32 bFloatDst;
  tA_BUFFER_BITMAP dst;
  tA_BUFFER_BITMAP src[32];
  tQKDIBXCHGPARAMS srcXchg;      // source type to destination type: source reads, destination writes
  tQKDIBXCHGPARAMS dstXchg;      // destination type to itself: destination reads

  tA_BUFFER_PARAM();
  ~tA_BUFFER_PARAM();
  tA_BUFFER_PARAM(const tA_BUFFER_PARAM& other);
  tA_BUFFER_PARAM& operator=(const tA_BUFFER_PARAM& other);
  // Copies the host's fields (up to blend) of another block.
  void CopyHostFields(const tA_BUFFER_PARAM& other);
};

// A 32 x 32 coverage mask of one pixel: row r is sub-row r from the top, bit 31 - c sub-column c
// from the left.
struct SUBPIXELMASK {
  DWORD rows[32];
};

// One active span while a row is resolved.
struct tACTIVEREGIONLIST {
  CScanlineIntersect* pIntersect;
  SCANLINESTEP step;
  SUBPIXELMASK mask;
  tACTIVEREGIONLIST* next;
};

// Samplers, 8-bit and float, chosen per polygon by the rasterizer.
QK_API void ABufSample32_Perspective(tACTIVEREGIONLIST* entry, tQKPIXEL32* out, tA_BUFFER_PARAM* frame);
QK_API void ABufSample32_Point(tACTIVEREGIONLIST* entry, tQKPIXEL32* out, tA_BUFFER_PARAM* frame);
QK_API void ABufSample32_Bilinear(tACTIVEREGIONLIST* entry, tQKPIXEL32* out, tA_BUFFER_PARAM* frame);
QK_API void ABufSample32_Bicubic(tACTIVEREGIONLIST* entry, tQKPIXEL32* out, tA_BUFFER_PARAM* frame);
QK_API void ABufSample32_Area(tACTIVEREGIONLIST* entry, tQKPIXEL32* out, tA_BUFFER_PARAM* frame);
QK_API void ABufSample32_Mixed(tACTIVEREGIONLIST* entry, tQKPIXEL32* out, tA_BUFFER_PARAM* frame);
QK_API void ABufSample128_Perspective(tACTIVEREGIONLIST* entry, tQKPIXEL128* out, tA_BUFFER_PARAM* frame);
QK_API void ABufSample128_Point(tACTIVEREGIONLIST* entry, tQKPIXEL128* out, tA_BUFFER_PARAM* frame);
QK_API void ABufSample128_Bilinear(tACTIVEREGIONLIST* entry, tQKPIXEL128* out, tA_BUFFER_PARAM* frame);
QK_API void ABufSample128_Bicubic(tACTIVEREGIONLIST* entry, tQKPIXEL128* out, tA_BUFFER_PARAM* frame);
QK_API void ABufSample128_Area(tACTIVEREGIONLIST* entry, tQKPIXEL128* out, tA_BUFFER_PARAM* frame);
QK_API void ABufSample128_Mixed(tACTIVEREGIONLIST* entry, tQKPIXEL128* out, tA_BUFFER_PARAM* frame);

// Pixel writers: the colour sum S of a pixel (per channel the sum of span colour x visible
// coverage / 1024; bytes saturate at 255) with alpha a (0..1024) composited at the source record's
// pDst, which then advances one pixel. The 8-bit writer takes the opacity in 1/16384, the float
// one as 0..1.
QK_API void ABufWritePixel32(const tQKDIBCOMPOSITEPARAMS* blend, INT32 opacity, tQKDIBXCHGPARAMS* srcXchg,
                             tQKDIBXCHGPARAMS* dstXchg, INT32 alpha, tQKPIXEL32 sum);
QK_API void ABufWritePixel128(const tQKDIBCOMPOSITEPARAMS* blend, float opacity, tQKDIBXCHGPARAMS* srcXchg,
                              tQKDIBXCHGPARAMS* dstXchg, INT32 alpha, const tQKPIXEL128* sum);

// Premultiplied source over of one 8-bit pixel at an opacity in 1/16384 (a source colour above
// its alpha counts as the alpha), in place.
QK_API void QkPixel32_OverPremultOpacity(tQKPIXEL32* dst, const tQKPIXEL32* src, INT32 opacity);

// Small operations of the writers.
inline DWORD QkMul255Round(DWORD x, DWORD y) {
  const DWORD t = x * y + 128;
  return (t + (t >> 8)) >> 8;
}
inline DWORD QkPixel8_OverOpacity(DWORD s, DWORD d, DWORD o, DWORD a) {
  return (s * o + 127) / 255 + ((255 - a) * d + 127) / 255;
}
inline DWORD QkUnpremultiply8(DWORD fallback, DWORD value, DWORD divisor) {
  if (divisor == 0) return fallback;
  const DWORD v = value * 255 / divisor;
  return v < 255 ? v : 255;
}
inline float QkLerpWeighted(float a, float b, float t, float s) { return (1.0f - t) * a + b * s; }
inline float QkSafeDivide(float fallback, float numerator, float denominator) {
  return denominator == 0.0f ? fallback : numerator / denominator;
}
inline INT32 QkRoundToInt(double v) { return qk::raster::SatRound(v); }
// The four taps i - 2 .. i + 1 of a position's pixel i, clamped to 0..n - 1.
inline void QkBicubicTaps(INT32 i, INT32 n, INT32 taps[4]) {
  for (int k = 0; k < 4; ++k) {
    const INT32 t = i - 2 + k;
    taps[k] = t < 0 ? 0 : (t > n - 1 ? n - 1 : t);
  }
}

namespace qk::raster {
// The shared cubic weight table of the compositing subsystem (4096 rows of four weights for the
// taps at distances 1 + t, t, 1 - t, 2 - t, as floats and as 14-bit integers) and its builder,
// registered at start-up. Without it the rasterizer draws with the bilinear sampler where it
// would take the bicubic one and with the area sampler where it would take the mixed one.
struct BicubicWeightTable {
  void (*build)();
  const float (*weightsFloat)[4];
  const INT32 (*weightsFixed)[4];
};
void RegisterBicubicWeightTable(const BicubicWeightTable* table);
const BicubicWeightTable* RegisteredBicubicWeightTable();

// The intermediate pixel of an exchange record as bytes or floats, and back, whatever the record's
// kind (the 16-bit kind narrows by 8 bits and widens by 257; floats clamp to 0..1 for it).
tQKPIXEL32 RecordPixel32(const tQKDIBXCHGPARAMS* record);
tQKPIXEL128 RecordPixel128(const tQKDIBXCHGPARAMS* record);
void SetRecordPixel32(tQKDIBXCHGPARAMS* record, tQKPIXEL32 pixel);
void SetRecordPixel128(tQKDIBXCHGPARAMS* record, const tQKPIXEL128& pixel);
}  // namespace qk::raster
