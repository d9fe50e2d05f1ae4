// The OpenCL program of the GPU decode: 35 kernels, in the order of the module's kernel list.
//
// Every kernel takes the same first fourteen arguments (the frame buffer, the image, the float
// levels, the gamma change, the output size and the kernel parameter), then the plane layout of
// its format and, for a stepped kernel, the step last. A work item converts its pixels with the
// float decode of the CPU conversions; items beyond the output do nothing.
#include "image/yuv/qkyuvoclsource.h"

namespace qk::yuvocl {

// Supplies the host with the OpenCL C text and the kernel names that YUV_OpenCL_Initialize passes
// to the module loader. In that text a kernel fixes what is special to its format and size, such
// as the step, the chroma rows or the code alignment, and calls a body shared with its siblings.
// The body turns the work item's ids into byte offsets, reads the codes and hands them to qkPutA,
// the one place that applies levels, matrix and gamma and writes the image. A name's position is
// the kernel number in kYoFormats, so both must change together: 14 is qkP010Full, P010's variant
// 0.
const char* const kKernelNames[kKernelCount] = {
    "qkI420Quads",   "qkI420Pairs",  "qkI420Stepped", "qkUyvyFull",    "qkUyvyStepped", "qkYuyvFull",
    "qkYuyvStepped", "qkV210Full",   "qkV210Half",    "qkV210Quarter", "qkV210Eighth",  "qkP210Full",
    "qkP210Half",    "qkP210Stepped", "qkP010Full",   "qkP010Half",    "qkP010Stepped", "qkPl10Full",
    "qkPl10Half",    "qkPl10Stepped", "qkP410Full",   "qkP410Half",    "qkP410Stepped", "qkA410Full",
    "qkA410Half",    "qkA410Stepped", "qkNv12Full",   "qkNv12Half",    "qkNv12Stepped", "qkYv12Full",
    "qkYv12Half",    "qkYv12Stepped", "qkYv16Full",   "qkYv16Half",    "qkYv16Stepped"};

// YoRun sets arguments by position and size, so a parameter added or moved here needs the same
// change there. Contraction is off so that no multiply and add fuse into one differently rounded
// step. The clip in qkPutA lets whole groups run past the edge: v210 at width 8 gets (8 + 5) / 6 =
// 2 items, and the second writes pixels 6 and 7 but drops 8 to 11. Interlaced I420 pairs rows
// within groups of four: at height 6, chroma rows 0 and 1 serve luma rows 0, 2 and 1, 3, and
// chroma row 2 takes the leftover rows 4 and 5.
const char kSource[] = R"CLC(
#pragma OPENCL FP_CONTRACT OFF

typedef struct {
  int black, bias;
  float scale, crToR, cbToG, crToG, cbToB;
  int direction;
  float gamma, threshold, offset, curveScale, slope;
  int width, height, flags;
} qkLevels;

#define QK_COMMON __global const uchar* yuv, __write_only image2d_t rgb, int blackLevel, int chromaBias, \
  float lumaScale, float crToR, float cbToG, float crToG, float cbToB, int direction, float8 curve, int width, \
  int height, int kernelParam
#define QK_LEVELS qkLevels L = {blackLevel, chromaBias, lumaScale, crToR, cbToG, crToG, cbToB, direction, \
  curve.s0, curve.s1, curve.s2, curve.s3, curve.s4, width, height, kernelParam}

/* The gamma change: a power curve with a linear segment around zero, odd-symmetric; direction -1
   encodes (exponent below 1), +1 decodes, 0 leaves the value. */
float qkCurve(float x, const qkLevels* L) {
  if (L->direction == 0) return x;
  float ax = fabs(x);
  if (ax < L->threshold) return L->slope * x;
  float y = L->direction < 0 ? pow(ax, L->gamma) * (L->offset + 1.0f) - L->offset
                             : pow((ax + L->offset) * L->curveScale, L->gamma);
  return x < 0.0f ? -y : y;
}

/* Output pixel (x, r) from a luma code and a chroma pair, with the given alpha. */
void qkPutA(const qkLevels* L, __write_only image2d_t rgb, int x, int r, int luma, int cb, int cr, float alpha) {
  int2 size = get_image_dim(rgb);
  int row = (L->flags & 1) ? r : L->height - 1 - r;
  if (x < 0 || r < 0 || x >= L->width || r >= L->height || x >= size.x || row < 0 || row >= size.y) return;
  float cbf = (float)(cb - L->bias), crf = (float)(cr - L->bias);
  float y = (float)(luma - L->black) * L->scale;
  float red = y + L->crToR * crf, green = y + (L->crToG * crf + L->cbToG * cbf), blue = y + L->cbToB * cbf;
  write_imagef(rgb, (int2)(x, row), (float4)(qkCurve(red, L), qkCurve(green, L), qkCurve(blue, L), alpha));
}
void qkPut(const qkLevels* L, __write_only image2d_t rgb, int x, int r, int luma, int cb, int cr) {
  qkPutA(L, rgb, x, r, luma, cb, cr, 1.0f);
}

int qkByte(__global const uchar* p, int offset) { return p[offset]; }
int qkWord(__global const uchar* p, int offset) { return p[offset] | (p[offset + 1] << 8); }
uint qkWord32(__global const uchar* p, int offset) {
  return (uint)p[offset] | ((uint)p[offset + 1] << 8) | ((uint)p[offset + 2] << 16) | ((uint)p[offset + 3] << 24);
}

/* ---- UYVY and YUYV: pairs of pixels in four bytes ---- */

/* Byte positions of Y0, Cb, Y1, Cr in a pair. */
void qkPacked(__global const uchar* yuv, int at, int uyvy, int* y0, int* cb, int* y1, int* cr) {
  *cb = yuv[at + (uyvy ? 0 : 1)];
  *y0 = yuv[at + (uyvy ? 1 : 0)];
  *cr = yuv[at + (uyvy ? 2 : 3)];
  *y1 = yuv[at + (uyvy ? 3 : 2)];
}
void qkPackedFull(QK_COMMON, int pitch0, int uyvy) {
  QK_LEVELS;
  int p = get_global_id(0), r = get_global_id(1);
  if (2 * p >= width || r >= height) return;
  int y0, cb, y1, cr;
  qkPacked(yuv, r * pitch0 + 4 * p, uyvy, &y0, &cb, &y1, &cr);
  qkPut(&L, rgb, 2 * p, r, y0, cb, cr);
  qkPut(&L, rgb, 2 * p + 1, r, y1, cb, cr);
}
void qkPackedStepped(QK_COMMON, int pitch0, int step, int uyvy) {
  QK_LEVELS;
  int x = get_global_id(0), r = get_global_id(1);
  if (x >= width || r >= height) return;
  int y0, cb, y1, cr;
  qkPacked(yuv, r * step * pitch0 + (x * step / 2) * 4, uyvy, &y0, &cb, &y1, &cr);
  qkPut(&L, rgb, x, r, y0, cb, cr);
}
__kernel void qkUyvyFull(QK_COMMON, int pitch0) {
  qkPackedFull(yuv, rgb, blackLevel, chromaBias, lumaScale, crToR, cbToG, crToG, cbToB, direction, curve, width,
               height, kernelParam, pitch0, 1);
}
__kernel void qkUyvyStepped(QK_COMMON, int pitch0, int step) {
  qkPackedStepped(yuv, rgb, blackLevel, chromaBias, lumaScale, crToR, cbToG, crToG, cbToB, direction, curve, width,
                  height, kernelParam, pitch0, step, 1);
}
__kernel void qkYuyvFull(QK_COMMON, int pitch0) {
  qkPackedFull(yuv, rgb, blackLevel, chromaBias, lumaScale, crToR, cbToG, crToG, cbToB, direction, curve, width,
               height, kernelParam, pitch0, 0);
}
__kernel void qkYuyvStepped(QK_COMMON, int pitch0, int step) {
  qkPackedStepped(yuv, rgb, blackLevel, chromaBias, lumaScale, crToR, cbToG, crToG, cbToB, direction, curve, width,
                  height, kernelParam, pitch0, step, 0);
}

/* ---- v210: groups of six pixels in four 32-bit words ---- */

/* Pixel k (0 to 5) of the group at byte offset at: its luma and its pair's chroma. */
void qkV210Pixel(__global const uchar* yuv, int at, int k, int* luma, int* cb, int* cr) {
  uint w0 = qkWord32(yuv, at), w1 = qkWord32(yuv, at + 4), w2 = qkWord32(yuv, at + 8), w3 = qkWord32(yuv, at + 12);
  const uint lumaWord[6] = {w0, w1, w1, w2, w3, w3};
  const int lumaShift[6] = {10, 0, 20, 10, 0, 20};
  *luma = (lumaWord[k] >> lumaShift[k]) & 0x3FF;
  int pair = k / 2;
  *cb = (pair == 0 ? w0 : pair == 1 ? w1 >> 10 : w2 >> 20) & 0x3FF;
  *cr = (pair == 0 ? w0 >> 20 : pair == 1 ? w2 : w3 >> 10) & 0x3FF;
}
/* Output pixel x of output row r from frame pixel x * step of frame row r * step. */
void qkV210Sample(QK_COMMON, int pitch0, int step, int x, int r) {
  QK_LEVELS;
  int p = x * step, luma, cb, cr;
  qkV210Pixel(yuv, r * step * pitch0 + (p / 6) * 16, p % 6, &luma, &cb, &cr);
  qkPut(&L, rgb, x, r, luma, cb, cr);
}
__kernel void qkV210Full(QK_COMMON, int pitch0) {
  int g = get_global_id(0), r = get_global_id(1);
  if (6 * g >= width || r >= height) return;
  for (int k = 0; k < 6; ++k)
    qkV210Sample(yuv, rgb, blackLevel, chromaBias, lumaScale, crToR, cbToG, crToG, cbToB, direction, curve, width,
                 height, kernelParam, pitch0, 1, 6 * g + k, r);
}
void qkV210Reduced(QK_COMMON, int pitch0, int step) {
  int j = get_global_id(0), r = get_global_id(1);
  if (3 * j >= width || r >= height) return;
  for (int k = 0; k < 3; ++k)
    qkV210Sample(yuv, rgb, blackLevel, chromaBias, lumaScale, crToR, cbToG, crToG, cbToB, direction, curve, width,
                 height, kernelParam, pitch0, step, 3 * j + k, r);
}
__kernel void qkV210Half(QK_COMMON, int pitch0) {
  qkV210Reduced(yuv, rgb, blackLevel, chromaBias, lumaScale, crToR, cbToG, crToG, cbToB, direction, curve, width,
                height, kernelParam, pitch0, 2);
}
__kernel void qkV210Quarter(QK_COMMON, int pitch0) {
  qkV210Reduced(yuv, rgb, blackLevel, chromaBias, lumaScale, crToR, cbToG, crToG, cbToB, direction, curve, width,
                height, kernelParam, pitch0, 4);
}
__kernel void qkV210Eighth(QK_COMMON, int pitch0) {
  qkV210Reduced(yuv, rgb, blackLevel, chromaBias, lumaScale, crToR, cbToG, crToG, cbToB, direction, curve, width,
                height, kernelParam, pitch0, 8);
}

/* ---- 16-bit words with interleaved chroma: P010, PL10 (4:2:0) and P210 (4:2:2) ---- */

/* The code of a word: bits 15 to 6 (low 0), bits 9 to 0 (low 1). */
int qkCode(__global const uchar* yuv, int at, int low) {
  int w = qkWord(yuv, at);
  return low ? (w & 0x3FF) : (w >> 6);
}
/* Luma (lx, ly) with chroma pair cp of chroma row cy. */
void qkWordsPixel(const qkLevels* L, __global const uchar* yuv, __write_only image2d_t rgb, int x, int r, int lx,
                  int ly, int cp, int cy, int pitch0, int offset1, int pitch1, int low) {
  int c = offset1 + cy * pitch1 + 4 * cp;
  qkPut(L, rgb, x, r, qkCode(yuv, ly * pitch0 + 2 * lx, low), qkCode(yuv, c, low), qkCode(yuv, c + 2, low));
}
/* Full size: a pair of pixels per item, chroma row r / vertical. */
void qkWordsFull(QK_COMMON, int pitch0, int offset1, int pitch1, int vertical, int low) {
  QK_LEVELS;
  int p = get_global_id(0), r = get_global_id(1);
  if (2 * p >= width || r >= height) return;
  for (int k = 0; k < 2; ++k)
    qkWordsPixel(&L, yuv, rgb, 2 * p + k, r, 2 * p + k, r, p, r / vertical, pitch0, offset1, pitch1, low);
}
/* Reduced: luma (x step, r step), chroma pair x step / 2 of chroma row (r / 2) step (4:2:0) or r
   step (4:2:2). */
void qkWordsReduced(QK_COMMON, int pitch0, int offset1, int pitch1, int step, int vertical, int low) {
  QK_LEVELS;
  int x = get_global_id(0), r = get_global_id(1);
  if (x >= width || r >= height) return;
  int cy = vertical == 2 ? (r / 2) * step : r * step;
  qkWordsPixel(&L, yuv, rgb, x, r, x * step, r * step, x * step / 2, cy, pitch0, offset1, pitch1, low);
}
#define QK_PASS yuv, rgb, blackLevel, chromaBias, lumaScale, crToR, cbToG, crToG, cbToB, direction, curve, width, \
  height, kernelParam
__kernel void qkP010Full(QK_COMMON, int pitch0, int offset1, int pitch1) {
  qkWordsFull(QK_PASS, pitch0, offset1, pitch1, 2, 0);
}
__kernel void qkP010Half(QK_COMMON, int pitch0, int offset1, int pitch1) {
  qkWordsReduced(QK_PASS, pitch0, offset1, pitch1, 2, 2, 0);
}
__kernel void qkP010Stepped(QK_COMMON, int pitch0, int offset1, int pitch1, int step) {
  qkWordsReduced(QK_PASS, pitch0, offset1, pitch1, step, 2, 0);
}
__kernel void qkPl10Full(QK_COMMON, int pitch0, int offset1, int pitch1) {
  qkWordsFull(QK_PASS, pitch0, offset1, pitch1, 2, 1);
}
__kernel void qkPl10Half(QK_COMMON, int pitch0, int offset1, int pitch1) {
  qkWordsReduced(QK_PASS, pitch0, offset1, pitch1, 2, 2, 1);
}
__kernel void qkPl10Stepped(QK_COMMON, int pitch0, int offset1, int pitch1, int step) {
  qkWordsReduced(QK_PASS, pitch0, offset1, pitch1, step, 2, 1);
}
__kernel void qkP210Full(QK_COMMON, int pitch0, int offset1, int pitch1) {
  qkWordsFull(QK_PASS, pitch0, offset1, pitch1, 1, 0);
}
__kernel void qkP210Half(QK_COMMON, int pitch0, int offset1, int pitch1) {
  qkWordsReduced(QK_PASS, pitch0, offset1, pitch1, 2, 1, 0);
}
__kernel void qkP210Stepped(QK_COMMON, int pitch0, int offset1, int pitch1, int step) {
  qkWordsReduced(QK_PASS, pitch0, offset1, pitch1, step, 1, 0);
}

/* ---- P410 and A410: three (four) planes of 16-bit words, no subsampling ---- */

void qkFullPlanes(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2, int step, int alphaOffset,
                  int alphaPitch, int hasAlpha) {
  QK_LEVELS;
  int x = get_global_id(0), r = get_global_id(1);
  if (x >= width || r >= height) return;
  int sx = x * step, sy = r * step;
  float alpha = hasAlpha ? (float)qkWord(yuv, alphaOffset + sy * alphaPitch + 2 * sx) * (1.0f / 65536.0f) : 1.0f;
  qkPutA(&L, rgb, x, r, qkCode(yuv, sy * pitch0 + 2 * sx, 0), qkCode(yuv, offset1 + sy * pitch1 + 2 * sx, 0),
         qkCode(yuv, offset2 + sy * pitch2 + 2 * sx, 0), alpha);
}
__kernel void qkP410Full(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2) {
  qkFullPlanes(QK_PASS, pitch0, offset1, pitch1, offset2, pitch2, 1, 0, 0, 0);
}
__kernel void qkP410Half(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2) {
  qkFullPlanes(QK_PASS, pitch0, offset1, pitch1, offset2, pitch2, 2, 0, 0, 0);
}
__kernel void qkP410Stepped(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2, int step) {
  qkFullPlanes(QK_PASS, pitch0, offset1, pitch1, offset2, pitch2, step, 0, 0, 0);
}
__kernel void qkA410Full(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2, int alphaOffset,
                         int alphaPitch) {
  qkFullPlanes(QK_PASS, pitch0, offset1, pitch1, offset2, pitch2, 1, alphaOffset, alphaPitch, 1);
}
__kernel void qkA410Half(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2, int alphaOffset,
                         int alphaPitch) {
  qkFullPlanes(QK_PASS, pitch0, offset1, pitch1, offset2, pitch2, 2, alphaOffset, alphaPitch, 1);
}
__kernel void qkA410Stepped(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2, int alphaOffset,
                            int alphaPitch, int step) {
  qkFullPlanes(QK_PASS, pitch0, offset1, pitch1, offset2, pitch2, step, alphaOffset, alphaPitch, 1);
}

/* ---- 8-bit planes: NV12 (interleaved chroma), I420, YV12, YV16 (separate chroma planes) ---- */

/* Luma (lx, ly) with chroma sample cx of chroma row cy: NV12 (pairs of bytes, offset2 < 0) or
   separate planes. */
void qkByteColour(const qkLevels* L, __global const uchar* yuv, __write_only image2d_t rgb, int x, int r, int lx,
                  int ly, int cx, int cy, int pitch0, int offset1, int pitch1, int offset2, int pitch2) {
  int cb, cr;
  if (offset2 < 0) {
    int c = offset1 + cy * pitch1 + 2 * cx;
    cb = yuv[c];
    cr = yuv[c + 1];
  } else {
    cb = yuv[offset1 + cy * pitch1 + cx];
    cr = yuv[offset2 + cy * pitch2 + cx];
  }
  qkPut(L, rgb, x, r, yuv[ly * pitch0 + lx], cb, cr);
}
/* Full size, one row: a pair of pixels per item with chroma row r / vertical. */
void qkByteFull(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2, int vertical) {
  QK_LEVELS;
  int p = get_global_id(0), r = get_global_id(1);
  if (2 * p >= width || r >= height) return;
  for (int k = 0; k < 2; ++k)
    qkByteColour(&L, yuv, rgb, 2 * p + k, r, 2 * p + k, r, p, r / vertical, pitch0, offset1, pitch1, offset2, pitch2);
}
/* Reduced: luma (x step, r step), chroma sample x step / 2 of chroma row chromaRow. */
void qkByteReduced(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2, int step, int nv12Rows,
                   int vertical) {
  QK_LEVELS;
  int x = get_global_id(0), r = get_global_id(1);
  if (x >= width || r >= height) return;
  int cy = nv12Rows ? (r / 2) * step : r * step / vertical;
  qkByteColour(&L, yuv, rgb, x, r, x * step, r * step, x * step / 2, cy, pitch0, offset1, pitch1, offset2, pitch2);
}
__kernel void qkNv12Full(QK_COMMON, int pitch0, int offset1, int pitch1) {
  qkByteFull(QK_PASS, pitch0, offset1, pitch1, -1, 0, 2);
}
__kernel void qkNv12Half(QK_COMMON, int pitch0, int offset1, int pitch1) {
  qkByteReduced(QK_PASS, pitch0, offset1, pitch1, -1, 0, 2, 1, 2);
}
__kernel void qkNv12Stepped(QK_COMMON, int pitch0, int offset1, int pitch1, int step) {
  qkByteReduced(QK_PASS, pitch0, offset1, pitch1, -1, 0, step, 1, 2);
}
__kernel void qkYv12Full(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2) {
  qkByteFull(QK_PASS, pitch0, offset1, pitch1, offset2, pitch2, 2);
}
__kernel void qkYv12Half(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2) {
  qkByteReduced(QK_PASS, pitch0, offset1, pitch1, offset2, pitch2, 2, 0, 2);
}
__kernel void qkYv12Stepped(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2, int step) {
  qkByteReduced(QK_PASS, pitch0, offset1, pitch1, offset2, pitch2, step, 0, 2);
}
__kernel void qkYv16Full(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2) {
  qkByteFull(QK_PASS, pitch0, offset1, pitch1, offset2, pitch2, 1);
}
__kernel void qkYv16Half(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2) {
  qkByteReduced(QK_PASS, pitch0, offset1, pitch1, offset2, pitch2, 2, 0, 1);
}
__kernel void qkYv16Stepped(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2, int step) {
  qkByteReduced(QK_PASS, pitch0, offset1, pitch1, offset2, pitch2, step, 0, 1);
}

/* I420 full size: the two luma rows that share chroma row j, paired by field when interlaced (as
   the CPU decodes pair them), count pixels of each from column x0. */
int2 qkI420Rows(int j, int h, int interlaced) {
  if (!interlaced) return (int2)(2 * j, 2 * j + 1);
  int fieldRows = (h / 2) & ~1;
  if (j >= fieldRows) return (int2)(h - 2, h - 1);
  int k = j / 2;
  return (j & 1) ? (int2)(4 * k + 1, 4 * k + 3) : (int2)(4 * k, 4 * k + 2);
}
void qkI420Block(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2, int interlaced, int count) {
  QK_LEVELS;
  int i = get_global_id(0), j = get_global_id(1);
  if (count * i >= width || 2 * j >= height) return;
  int2 rows = qkI420Rows(j, height, interlaced);
  for (int k = 0; k < count; ++k) {
    int x = count * i + k;
    qkByteColour(&L, yuv, rgb, x, rows.x, x, rows.x, x / 2, j, pitch0, offset1, pitch1, offset2, pitch2);
    qkByteColour(&L, yuv, rgb, x, rows.y, x, rows.y, x / 2, j, pitch0, offset1, pitch1, offset2, pitch2);
  }
}
__kernel void qkI420Quads(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2, int interlaced) {
  qkI420Block(QK_PASS, pitch0, offset1, pitch1, offset2, pitch2, interlaced, 4);
}
__kernel void qkI420Pairs(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2, int interlaced) {
  qkI420Block(QK_PASS, pitch0, offset1, pitch1, offset2, pitch2, interlaced, 2);
}
__kernel void qkI420Stepped(QK_COMMON, int pitch0, int offset1, int pitch1, int offset2, int pitch2, int step) {
  qkByteReduced(QK_PASS, pitch0, offset1, pitch1, offset2, pitch2, step, 0, 2);
}
)CLC";

// The length leaves out the terminating zero that sizeof counts, so a text of two characters has
// sizeof 3 and length 2. This holds only while kSource is an array whose size is known here; on a
// pointer, sizeof would give the pointer's size whatever the text. The line break right after the
// opening delimiter belongs to the text and is counted.
const size_t kSourceLength = sizeof kSource - 1;

}  // namespace qk::yuvocl
