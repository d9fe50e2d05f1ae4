// I420, YV12, NV12 and YV16: the single-precision row bodies of the table conversions and the table
// entries of the four formats. One set of bodies serves all four: the formats differ in where Cb
// and Cr are found, in how many luma rows share a chroma row, and (I420 alone) in the row pairing
// of interlaced frames.
#include "image/yuv/qkyuvplanar8.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "image/core/bitmap/qkpixeltype.h"
#include "image/yuv/qkyuv420.h"
#include "image/yuv/qkyuv420rows.h"
#include "image/yuv/qkyuvframe.h"
#include "image/yuv/qkyuvrows.h"

namespace qk::planar8 {

namespace {

constexpr DWORD kFourccNV12 = QkMakeFourCC('N', 'V', '1', '2');
constexpr DWORD kFourccYV16 = QkMakeFourCC('Y', 'V', '1', '6');
constexpr int kTypeI420 = 67, kTypeNV12 = 73, kTypeYV12 = 74, kTypeYV16 = 75;
// Curve tables: I420 and the NV12 float encoder interpolate in 256 steps, the rest in 1024.
constexpr int kCoarseTable = 256, kFineTable = 1024;

// Cb and Cr of a frame without any chroma sample.
const BYTE kNeutralChroma[2] = {128, 128};

// Where the chroma samples of a frame lie, and how far a full-size conversion may go in them.
struct ChromaPlanes {
  BYTE* cb;  // sample 0 of chroma row 0
  BYTE* cr;
  int64_t cbPitch, crPitch;
  int64_t sample;             // bytes from one sample to the next (0 for the neutral samples)
  bool vertical;              // 4:2:0: one chroma row per two luma rows
  bool none;                  // no sample at all: decodes read neutral chroma, encodes write none
  INT32 lastColumn, lastRow;  // the last sample of a row, the last row that exist
  BYTE* Cb(INT32 i, INT32 j) const { return cb + j * cbPitch + i * sample; }
  BYTE* Cr(INT32 i, INT32 j) const { return cr + j * crPitch + i * sample; }
};

ChromaPlanes P8Planes(const QkYUVRowFrame& f) {
  const tQKYUVPLANES& p = *f.yuvPlanes;
  ChromaPlanes c{};
  c.vertical = f.fourcc != kFourccYV16;
  c.cb = f.yuvBits + p.offset1;
  c.cbPitch = p.pitch1;
  if (f.fourcc == kFourccNV12) {
    c.cr = c.cb + 1;
    c.crPitch = p.pitch1;
    c.sample = 2;
  } else {
    c.cr = f.yuvBits + p.offset2;
    c.crPitch = p.pitch2;
    c.sample = 1;
  }
  return c;
}

// The planes with the limits of a full-size frame of w x h pixels. A row holds the samples its
// pitch has room for. P8Rows: a record laid out by QkYUVImageBytesAndOffsets holds h / 2 chroma
// rows of a 4:2:0 frame (its odd sizes are truncated); a record of the host's own is taken to hold
// every row the frame needs.
ChromaPlanes P8FramePlanes(const QkYUVRowFrame& f, INT32 w, INT32 h) {
  ChromaPlanes c = P8Planes(f);
  const tQKYUVPLANES& p = *f.yuvPlanes;
  const int64_t held = c.sample == 2 ? std::abs(int64_t(p.pitch1)) / 2
                                     : std::min(std::abs(int64_t(p.pitch1)), std::abs(int64_t(p.pitch2)));
  const int64_t columns = std::min<int64_t>((int64_t(w) + 1) / 2, held);
  int64_t rows = c.vertical ? (int64_t(h) + 1) / 2 : h;
  if (c.vertical && (h & 1)) {
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biCompression = f.fourcc;
    header.biWidth = w;
    header.biHeight = h;
    tQKYUVPLANES layout{};
    QkYUVImageBytesAndOffsets(&header, &layout);
    if (std::memcmp(&layout, &p, sizeof layout) == 0) rows = h / 2;
  }
  c.lastColumn = INT32(columns - 1);
  c.lastRow = INT32(rows - 1);
  if (c.lastColumn < 0 || c.lastRow < 0) {
    c.none = true;
    c.cb = const_cast<BYTE*>(&kNeutralChroma[0]);
    c.cr = const_cast<BYTE*>(&kNeutralChroma[1]);
    c.cbPitch = c.crPitch = c.sample = 0;
    c.lastColumn = c.lastRow = 0;
  }
  return c;
}

// The luma rows that share chroma row (or, 4:2:2, luma row) j, and how many of them there are.
struct P8Rows {
  INT32 row[2];
  int count;
};
inline P8Rows P8RowsOf(INT32 j, INT32 h, bool vertical, bool interlaced) {
  if (!vertical) return {{j, j}, 1};
  if (interlaced) {
    const qk::YUV420RowPair p = qk::YUV420PairOfChromaRow(j, h, true);
    return {{p.a, p.b}, 2};
  }
  return {{2 * j, 2 * j + 1}, 2 * j + 1 < h ? 2 : 1};
}

struct P8ChromaTerms {
  float r, g, b;
};
inline P8ChromaTerms P8Terms(const QkYUVDecodeLevels& l, int cb, int cr) {
  const float cbf = float(cb - l.chromaBias), crf = float(cr - l.chromaBias);
  return {l.crToR * crf, l.crToG * crf + l.cbToG * cbf, l.cbToB * cbf};
}

// Pixel x of a destination row: 8-bit (the luma code itself, rounded and clamped) or float (scaled
// by the levels, optionally curved, never clamped).
template <bool kFloat, bool kCurve>
inline void P8PutPixel(BYTE* row, INT32 x, int luma, const P8ChromaTerms& t, const QkYUVRowFrame& f) {
  if (kFloat) {
    const float y = float(luma - f.decode.blackLevel) * f.decode.lumaScale;
    float px[4] = {y + t.b, y + t.g, y + t.r, 1.0f};
    if (kCurve) {
      for (int c = 0; c < 3; ++c) px[c] = QkGammaCurve_EvalFast(f.curve, px[c]);
    }
    std::memcpy(row + 16 * int64_t(x), px, 16);
  } else {
    const float y = float(luma);
    BYTE* d = row + 4 * int64_t(x);
    d[0] = yuvframe::Channel8(y + t.b);
    d[1] = yuvframe::Channel8(y + t.g);
    d[2] = yuvframe::Channel8(y + t.r);
    d[3] = 255;
  }
}

// Full size: the team shares out the chroma rows (4:2:0) or rows (4:2:2); each chroma sample's
// terms serve the pixels of its block in both rows.
template <bool kFloat, bool kCurve>
void P8DecodeFull(const QkYUVRowFrame& f, bool interlaced) {
  const INT32 w = f.width, h = f.height;
  if (h < 1) return;
  const ChromaPlanes c = P8FramePlanes(f, w, h);
  const INT32 iterations = c.vertical ? INT32((int64_t(h) + 1) / 2) : h;
  const int64_t pitch0 = f.yuvPlanes->pitch0;
  // The next iteration's RGB rows lie this far from this one's (bottom-up: below them), and its
  // luma and chroma rows.
  const int64_t ahead = interlaced ? 0 : -(c.vertical ? 2 : 1) * int64_t(f.rgbStride);
  const int64_t lumaAhead = interlaced ? 0 : (c.vertical ? 2 : 1) * pitch0;
  const int64_t cbAhead = interlaced ? 0 : c.cbPitch, crAhead = interlaced ? 0 : c.crPitch;
  rowteam::Each(int64_t(iterations), true, [&](int64_t at) {
    const INT32 j = INT32(at);
    const P8Rows rows = P8RowsOf(j, h, c.vertical, interlaced);
    const INT32 cy = std::min(j, c.lastRow);
    const BYTE* y[2];
    BYTE* d[2];
    for (int k = 0; k < rows.count; ++k) {
      y[k] = f.yuvBits + rows.row[k] * pitch0;
      d[k] = f.rgbBits + int64_t(h - 1 - rows.row[k]) * f.rgbStride;
    }
    if constexpr (!kFloat) {
      // 8-bit: the rows of the chroma row through the row kernel of the processor's level.
      const yuvrows::LumaRows lumaRows = {{y[0], rows.count > 1 ? y[1] : nullptr},
                                          {d[0], rows.count > 1 ? d[1] : nullptr}, rows.count, ahead,
                                          lumaAhead, cbAhead, crAhead};
      yuvrows::Current().planar8(lumaRows, c.Cb(0, cy), c.Cr(0, cy), int(c.sample), c.lastColumn + 1, w, f.decode);
      return;
    }
    for (INT32 x = 0; x < w; x += 2) {
      const INT32 i = std::min(x / 2, c.lastColumn);
      const P8ChromaTerms t = P8Terms(f.decode, *c.Cb(i, cy), *c.Cr(i, cy));
      for (int k = 0; k < rows.count; ++k) {
        P8PutPixel<kFloat, kCurve>(d[k], x, y[k][x], t, f);
        if (x + 1 < w) P8PutPixel<kFloat, kCurve>(d[k], x + 1, y[k][x + 1], t, f);
      }
    }
  }, yuvframe::MinTeamRows(f.width));
}

// Reduced sizes: output pixel (x, r) takes luma (x * step, r * step) and chroma sample x * halfStep
// of a chroma row that depends on the format. I420 and YV12: row r * halfStep, cleared to even for
// interlaced I420 (rowMask -2) so that a first-field luma row meets first-field chroma. NV12: row
// (r / 2) * step. YV16: row r * step.
template <bool kFloat, bool kCurve>
void P8DecodeReduced(const QkYUVRowFrame& f, INT32 rowMask) {
  const INT32 w = f.width, h = f.height, step = f.step, halfStep = f.halfStep;
  const ChromaPlanes c = P8Planes(f);
  const bool nv12 = f.fourcc == kFourccNV12;
  rowteam::Each(int64_t(h), true, [&](int64_t at) {
    const INT32 r = INT32(at);
    const INT32 cy = !c.vertical ? r * step : nv12 ? (r >> 1) * step : (r * halfStep) & rowMask;
    const BYTE* y = yuvframe::YuvRow(f, r);
    BYTE* d = yuvframe::RgbRow(f, r);
    for (INT32 x = 0; x < w; ++x) {
      const INT32 i = x * halfStep;
      P8PutPixel<kFloat, kCurve>(d, x, y[int64_t(x) * step], P8Terms(f.decode, *c.Cb(i, cy), *c.Cr(i, cy)), f);
    }
  }, yuvframe::MinTeamRows(f.width));
}

// Blue, green and red of pixel x of a source row, as floats (curved when asked).
template <bool kFloat, bool kCurve>
inline void P8GetPixel(const BYTE* row, INT32 x, const QkYUVRowFrame& f, float& r, float& g, float& b) {
  if (kFloat) {
    float px[3];
    std::memcpy(px, row + 16 * int64_t(x), 12);
    b = px[0];
    g = px[1];
    r = px[2];
    if (kCurve) {
      b = QkGammaCurve_EvalFast(f.curve, b);
      g = QkGammaCurve_EvalFast(f.curve, g);
      r = QkGammaCurve_EvalFast(f.curve, r);
    }
  } else {
    const BYTE* p = row + 4 * int64_t(x);
    b = float(p[0]);
    g = float(p[1]);
    r = float(p[2]);
  }
}

// Encoders: the team shares out chroma rows as the full-size decode does, so that one member writes
// each chroma sample and the luma rows that share it. Luma is dithered by the iteration's rows (2j
// and 2j + 1 for 4:2:0, whichever luma rows they are), chroma by its own row and column. A chroma
// sample sums its block's pixels; a block cut by an odd size weighs its pixels as many times as
// fills the block.
template <bool kFloat, bool kCurve>
void P8Encode(const QkYUVRowFrame& f, bool interlaced) {
  const INT32 w = f.width, h = f.height;
  if (h < 1) return;
  const QkYUVEncodeLevels& l = f.encode;
  const ChromaPlanes c = P8FramePlanes(f, w, h);
  const INT32 iterations = c.vertical ? INT32((int64_t(h) + 1) / 2) : h;
  const int block = c.vertical ? 4 : 2;
  const int64_t pitch0 = f.yuvPlanes->pitch0;
  // The next iteration's RGB rows lie this far from this one's (bottom-up: below them).
  const int64_t ahead = interlaced ? 0 : -(c.vertical ? 2 : 1) * int64_t(f.rgbStride);
  rowteam::Each(int64_t(iterations), true, [&](int64_t at) {
    const INT32 j = INT32(at);
    const P8Rows rows = P8RowsOf(j, h, c.vertical, interlaced);
    const bool chromaRow = !c.none && j <= c.lastRow;
    BYTE* y[2];
    const BYTE* s[2];
    INT32 ditherRow[2];
    for (int k = 0; k < rows.count; ++k) {
      y[k] = f.yuvBits + rows.row[k] * pitch0;
      s[k] = f.rgbBits + int64_t(h - 1 - rows.row[k]) * f.rgbStride;
      ditherRow[k] = c.vertical ? 2 * j + k : j;
    }
    INT32 x = 0;
    if constexpr (!kFloat) {
      // From 8 bits, the whole 2 x 2 blocks of a 4:2:0 row pair through the row kernel.
      if (c.vertical && rows.count == 2 && chromaRow) {
        const int blocks = std::min(w / 2, c.lastColumn + 1);
        const yuvrows::Encode420Rows pair = {s[0], s[1], y[0], y[1], c.Cb(0, j), c.Cr(0, j), int(c.sample),
                                             ditherRow[0], ditherRow[1], j, ahead};
        yuvrows::Current().encode420(pair, blocks, l);
        x = 2 * blocks;
      }
    }
    for (; x < w; x += 2) {
      const int columns = x + 1 < w ? 2 : 1;
      float cb = 0.0f, cr = 0.0f;
      for (int k = 0; k < rows.count; ++k)
        for (int i = 0; i < columns; ++i) {
          float r, g, b;
          P8GetPixel<kFloat, kCurve>(s[k], x + i, f, r, g, b);
          const float luma = l.yR * r + l.yG * g + l.yB * b;
          const float dither = yuvframe::Dither(ditherRow[k], x + i);
          y[k][x + i] =
              BYTE(yuvframe::Code(kFloat ? luma * l.lumaRange + l.lumaOffset + dither : luma + dither, 1.0f, 254.0f));
          cb += l.cbR * r + l.cbG * g + l.cbB * b;
          cr += l.crR * r + l.crG * g + l.crB * b;
        }
      const INT32 i = x / 2;
      if (!chromaRow || i > c.lastColumn) continue;
      const int pixels = rows.count * columns;
      if (pixels != block) {
        cb *= float(block) / float(pixels);
        cr *= float(block) / float(pixels);
      }
      const float dither = yuvframe::Dither(j, i);
      *c.Cb(i, j) = BYTE(yuvframe::Code(cb * l.chromaRange + l.chromaOffset + dither, 1.0f, 254.0f));
      *c.Cr(i, j) = BYTE(yuvframe::Code(cr * l.chromaRange + l.chromaOffset + dither, 1.0f, 254.0f));
    }
  }, yuvframe::MinTeamRows(f.width));
}

template <bool kFloat, bool kCurve, bool kInterlaced>
void P8FullBody(const QkYUVRowFrame* f) {
  P8DecodeFull<kFloat, kCurve>(*f, kInterlaced);
}
template <bool kFloat, bool kCurve, bool kInterlaced>
void P8ReducedBody(const QkYUVRowFrame* f) {
  P8DecodeReduced<kFloat, kCurve>(*f, kInterlaced ? -2 : -1);
}
template <bool kFloat, bool kCurve, bool kInterlaced>
void P8EncodeBody(const QkYUVRowFrame* f) {
  P8Encode<kFloat, kCurve>(*f, kInterlaced);
}

bool P8Interlaced(const tQKYUVINFO* info) { return qk::YUV420Interlaced(int(info->fieldOrder)); }
bool P8OddSize(const BITMAPINFOHEADER* h) { return ((h->biWidth | h->biHeight) & 1) != 0; }

// The progressive formats' entries: the frame with the bodies of one kind.
HRESULT P8DecodeProgressive(const BITMAPINFOHEADER* yuvHeader, const tQKYUVINFO* yuvInfo, const BYTE* yuvBits,
                            const tQKYUVPLANES* yuvPlanes, double gamma, BYTE* rgbBits, INT32 rgbStride, INT32 variant,
                            int yuvType, bool toFloat) {
  using yuvframe::RowBody;
  RowBody plain, curved = nullptr;
  if (variant == 0) {
    plain = toFloat ? P8FullBody<true, false, false> : P8FullBody<false, false, false>;
    if (toFloat) curved = P8FullBody<true, true, false>;
  } else {
    plain = toFloat ? P8ReducedBody<true, false, false> : P8ReducedBody<false, false, false>;
    if (toFloat) curved = P8ReducedBody<true, true, false>;
  }
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, variant, yuvType, toFloat,
                          kFineTable, plain, curved);
}

HRESULT P8EncodeWith(const BITMAPINFOHEADER* yuvHeader, BYTE* yuvBits, const tQKYUVPLANES* yuvPlanes,
                     const tQKYUVINFO* yuvInfo, double gamma, const BYTE* rgbBits, INT32 rgbStride, BYTE studioLevels,
                     int yuvType, bool fromFloat, int tableSize, bool interlaced) {
  using yuvframe::RowBody;
  RowBody plain, curved = nullptr;
  if (interlaced) {
    plain = fromFloat ? P8EncodeBody<true, false, true> : P8EncodeBody<false, false, true>;
    if (fromFloat) curved = P8EncodeBody<true, true, true>;
  } else {
    plain = fromFloat ? P8EncodeBody<true, false, false> : P8EncodeBody<false, false, false>;
    if (fromFloat) curved = P8EncodeBody<true, true, false>;
  }
  return yuvframe::Encode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, studioLevels, yuvType,
                          fromFloat, tableSize, plain, curved);
}

}  // namespace

#define QK_DECODE_ARGS                                                                                                \
  const BITMAPINFOHEADER *rgbHeader, double gamma, BYTE *rgbBits, INT32 rgbStride, const BITMAPINFOHEADER *yuvHeader, \
      const BYTE *yuvBits, const tQKYUVPLANES *yuvPlanes, const tQKYUVINFO *yuvInfo, INT32 variant, DWORD
#define QK_ENCODE_ARGS                                                                                        \
  const BITMAPINFOHEADER *yuvHeader, BYTE *yuvBits, const tQKYUVPLANES *yuvPlanes, const tQKYUVINFO *yuvInfo, \
      const BITMAPINFOHEADER *, double gamma, const BYTE *rgbBits, INT32 rgbStride, INT32, DWORD, BYTE studioLevels

// I420 at full, half and quarter size into 8-bit BGRA: the direct decoders, upwards from the
// bitmap's last row (found from the bitmap's height, which describes the output of the variant).
HRESULT I420ToBGRA8Direct(QK_DECODE_ARGS) {
  (void)gamma;
  const INT32 w = yuvHeader->biWidth, h = yuvHeader->biHeight;
  const INT32 outRows = h >> variant;
  if (rgbHeader->biHeight < outRows) return E_INVALIDARG;
  BYTE* dst = rgbHeader->biHeight > 0 ? rgbBits + int64_t(rgbHeader->biHeight - 1) * rgbStride : rgbBits;
  const INT_PTR dstStride = -INT_PTR(rgbStride);
  const BYTE* u = yuvBits + yuvPlanes->offset1;
  const BYTE* v = yuvBits + yuvPlanes->offset2;
  const INT_PTR yPitch = yuvPlanes->pitch0, uPitch = yuvPlanes->pitch1, vPitch = yuvPlanes->pitch2;
  const int fieldOrder = int(yuvInfo->fieldOrder);
  const DWORD cs = yuvInfo->colorSpace;
  switch (variant) {
    case 0:
      return QkYUV420ToRGBA(w, h, dst, dstStride, yuvBits, yPitch, u, uPitch, v, vPitch, fieldOrder, cs);
    case 1:
      return QkYUV420ToRGBA_Half(w, h, dst, dstStride, yuvBits, yPitch, u, uPitch, v, vPitch, fieldOrder, cs);
    default:
      return QkYUV420ToRGBA_Quarter(w, h, dst, dstStride, yuvBits, yPitch, u, uPitch, v, vPitch, fieldOrder, cs);
  }
}

HRESULT I420ToBGRA8Reduced(QK_DECODE_ARGS) {
  (void)rgbHeader;
  return yuvframe::Decode(
      yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, variant, kTypeI420, false, kCoarseTable,
      P8Interlaced(yuvInfo) ? P8ReducedBody<false, false, true> : P8ReducedBody<false, false, false>, nullptr);
}

HRESULT I420ToFloat(QK_DECODE_ARGS) {
  (void)rgbHeader, (void)variant;
  if (P8OddSize(yuvHeader)) return E_INVALIDARG;
  const bool il = P8Interlaced(yuvInfo);
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, 0, kTypeI420, true,
                          kCoarseTable, il ? P8FullBody<true, false, true> : P8FullBody<true, false, false>,
                          il ? P8FullBody<true, true, true> : P8FullBody<true, true, false>);
}

HRESULT I420ToFloatReduced(QK_DECODE_ARGS) {
  (void)rgbHeader;
  const bool il = P8Interlaced(yuvInfo);
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, variant, kTypeI420, true,
                          kCoarseTable, il ? P8ReducedBody<true, false, true> : P8ReducedBody<true, false, false>,
                          il ? P8ReducedBody<true, true, true> : P8ReducedBody<true, true, false>);
}

#define QK_PROGRESSIVE_DECODE(name, type, toFloat)                                                               \
  HRESULT name(QK_DECODE_ARGS) {                                                                                 \
    (void)rgbHeader;                                                                                             \
    return P8DecodeProgressive(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, variant, type, \
                               toFloat);                                                                         \
  }
#define QK_PROGRESSIVE_DECODE_FULL(name, type, toFloat)                                                              \
  HRESULT name(QK_DECODE_ARGS) {                                                                                     \
    (void)rgbHeader, (void)variant;                                                                                  \
    return P8DecodeProgressive(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, 0, type, toFloat); \
  }
QK_PROGRESSIVE_DECODE_FULL(YV12ToBGRA8, kTypeYV12, false)
QK_PROGRESSIVE_DECODE(YV12ToBGRA8Reduced, kTypeYV12, false)
QK_PROGRESSIVE_DECODE_FULL(YV12ToFloat, kTypeYV12, true)
QK_PROGRESSIVE_DECODE(YV12ToFloatReduced, kTypeYV12, true)
QK_PROGRESSIVE_DECODE_FULL(NV12ToBGRA8, kTypeNV12, false)
QK_PROGRESSIVE_DECODE(NV12ToBGRA8Reduced, kTypeNV12, false)
QK_PROGRESSIVE_DECODE_FULL(NV12ToFloat, kTypeNV12, true)
QK_PROGRESSIVE_DECODE(NV12ToFloatReduced, kTypeNV12, true)
QK_PROGRESSIVE_DECODE_FULL(YV16ToBGRA8, kTypeYV16, false)
QK_PROGRESSIVE_DECODE(YV16ToBGRA8Reduced, kTypeYV16, false)
QK_PROGRESSIVE_DECODE_FULL(YV16ToFloat, kTypeYV16, true)
QK_PROGRESSIVE_DECODE(YV16ToFloatReduced, kTypeYV16, true)
#undef QK_PROGRESSIVE_DECODE
#undef QK_PROGRESSIVE_DECODE_FULL

HRESULT BGRA8ToI420(QK_ENCODE_ARGS) {
  if (P8OddSize(yuvHeader)) return E_INVALIDARG;
  return P8EncodeWith(yuvHeader, yuvBits, yuvPlanes, yuvInfo, gamma, rgbBits, rgbStride, studioLevels, kTypeI420, false,
                      kCoarseTable, P8Interlaced(yuvInfo));
}
HRESULT FloatToI420(QK_ENCODE_ARGS) {
  if (P8OddSize(yuvHeader)) return E_INVALIDARG;
  return P8EncodeWith(yuvHeader, yuvBits, yuvPlanes, yuvInfo, gamma, rgbBits, rgbStride, studioLevels, kTypeI420, true,
                      kCoarseTable, P8Interlaced(yuvInfo));
}
HRESULT BGRA8ToYV12(QK_ENCODE_ARGS) {
  return P8EncodeWith(yuvHeader, yuvBits, yuvPlanes, yuvInfo, gamma, rgbBits, rgbStride, studioLevels, kTypeYV12, false,
                      kFineTable, false);
}
HRESULT FloatToYV12(QK_ENCODE_ARGS) {
  return P8EncodeWith(yuvHeader, yuvBits, yuvPlanes, yuvInfo, gamma, rgbBits, rgbStride, studioLevels, kTypeYV12, true,
                      kFineTable, false);
}
HRESULT BGRA8ToNV12(QK_ENCODE_ARGS) {
  return P8EncodeWith(yuvHeader, yuvBits, yuvPlanes, yuvInfo, gamma, rgbBits, rgbStride, studioLevels, kTypeNV12, false,
                      kCoarseTable, false);
}
HRESULT FloatToNV12(QK_ENCODE_ARGS) {
  return P8EncodeWith(yuvHeader, yuvBits, yuvPlanes, yuvInfo, gamma, rgbBits, rgbStride, studioLevels, kTypeNV12, true,
                      kCoarseTable, false);
}
HRESULT BGRA8ToYV16(QK_ENCODE_ARGS) {
  return P8EncodeWith(yuvHeader, yuvBits, yuvPlanes, yuvInfo, gamma, rgbBits, rgbStride, studioLevels, kTypeYV16, false,
                      kFineTable, false);
}
HRESULT FloatToYV16(QK_ENCODE_ARGS) {
  return P8EncodeWith(yuvHeader, yuvBits, yuvPlanes, yuvInfo, gamma, rgbBits, rgbStride, studioLevels, kTypeYV16, true,
                      kFineTable, false);
}

#undef QK_DECODE_ARGS
#undef QK_ENCODE_ARGS

}  // namespace qk::planar8
