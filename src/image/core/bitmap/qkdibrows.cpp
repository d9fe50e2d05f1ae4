// Row bodies of the format conversion engine (plain forms) and the choice of the vector forms.
//
// Rules per channel (v the source float, d the pixel's dither value, t() truncation toward 0):
// plain float to 8 bits t(v * 255.0 in double) limited to 0..255 (NaN 0); dithering bodies
// w = v + d in single precision, w < 0 gives 0, w > 1 the maximum, else t(w * max); curve bodies
// look v up in the curve's table (or evaluate the curve fast, dithering ones) after the same
// limits. Alpha goes through the curve wherever a body applies one and keeps alpha.
#include "image/core/bitmap/qkdibrows.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "base/qkcpu.h"
#include "image/core/bitmap/qkdibrows_vec.h"

namespace qk::dibrows {

// Holds 0 to 15 once each, over 4080 = 16 * 255, so an offset is n sixteenths of an 8-bit step and
// stays below a full step. A value of 100.3 / 255 reaches 101 where n is 12 or more, in 4 of 16
// pixels, so the average over the block stays close to it.
const float kDither[4][4] = {
    {0.0f / 4080, 8.0f / 4080, 2.0f / 4080, 10.0f / 4080},
    {12.0f / 4080, 4.0f / 4080, 14.0f / 4080, 6.0f / 4080},
    {3.0f / 4080, 11.0f / 4080, 1.0f / 4080, 9.0f / 4080},
    {15.0f / 4080, 7.0f / 4080, 13.0f / 4080, 5.0f / 4080},
};

namespace {

// memcpy reads the float without requiring an aligned address or breaking the aliasing rules.
inline float LoadF(const BYTE* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void StoreF(BYTE* p, float v) { std::memcpy(p, &v, 4); }
inline void Store32(BYTE* p, DWORD v) { std::memcpy(p, &v, 4); }

// t(v * max in double) limited to 0..max; NaN 0.
inline unsigned Scaled(float v, double max) {
  const double s = double(v) * max;
  // Written as a negated comparison so that NaN lands here too. Both limits come before the cast,
  // because converting an out-of-range double to unsigned is undefined.
  if (!(s > 0.0)) return 0;
  if (s >= max) return unsigned(max);
  return unsigned(s);
}
// w = v + d: below 0 (and NaN) 0, above 1 the maximum, else t(w * max) in single precision.
inline unsigned Dithered(float v, float d, float max) {
  // For v = 0.5 and 255 levels, an offset of 2 / 4080 gives 127.625 and so 127, while 10 / 4080
  // gives 128.125 and so 128.
  const float w = v + d;
  if (!(w >= 0.0f)) return 0;
  // The offset can lift a full-scale value past 1. At 1023 levels 1 + 15 / 4080 would become 1026,
  // which would spill into the neighbouring field in Pack10.
  if (w > 1.0f) return unsigned(max);
  return unsigned(w * max);
}
inline BYTE CurveByte(const QkGammaCurve* c, float v) {
  // NaN fails this test as well, so the table is indexed only with values from 0 to 1.
  if (!(v >= 0.0f)) return 0;
  if (v > 1.0f) return 255;
  return c->byteTable[TableIndex(v, 4096)];
}
inline float CurveFast(const QkGammaCurve* c, float v) { return QkGammaCurve_EvalFast(c, v); }

// Out is the number of bytes per destination pixel; the source is four floats in either case, so
// with Out = 3 the fourth is skipped. Channel c goes to byte c without exchange, and the functor
// also receives the column for the dither lookup.
template <int Out, class F>
inline void FloatRow(const BYTE* src, BYTE* dst, int width, F channel) {
  for (int i = 0; i < width; ++i, src += 16, dst += Out)
    for (int c = 0; c < Out; ++c) dst[c] = BYTE(channel(LoadF(src + 4 * c), i));
}

}  // namespace

void FloatToBgra8Plain(const BYTE* src, BYTE* dst, int width, int, const RowContext&) {
  FloatRow<4>(src, dst, width, [](float v, int) { return Scaled(v, 255.0); });
}
void FloatToBgra8Curve(const BYTE* src, BYTE* dst, int width, int, const RowContext& ctx) {
  FloatRow<4>(src, dst, width, [&](float v, int) { return CurveByte(ctx.curve, v); });
}
void FloatToBgra8Dither(const BYTE* src, BYTE* dst, int width, int row, const RowContext&) {
  // The row number picks the matrix line, so callers must pass a row that advances with the
  // picture or the pattern turns into vertical stripes. All channels of a pixel share one offset,
  // so equal channels stay equal.
  const float* d = kDither[row & 3];
  FloatRow<4>(src, dst, width, [&](float v, int i) { return Dithered(v, d[i & 3], 255.0f); });
}
void FloatToBgra8CurveDither(const BYTE* src, BYTE* dst, int width, int row, const RowContext& ctx) {
  const float* d = kDither[row & 3];
  // The curve comes first and the offset is added to its result. The byte table would not do here:
  // its entries are already whole levels, which leaves no fraction to dither.
  FloatRow<4>(src, dst, width, [&](float v, int i) { return Dithered(CurveFast(ctx.curve, v), d[i & 3], 255.0f); });
}
void FloatToRgb24(const BYTE* src, BYTE* dst, int width, int, const RowContext&) {
  // The constant is half an 8-bit step (1 / 510), so this body rounds to nearest where
  // FloatToBgra8Plain truncates: 0.403 is 102.765 levels and gives 103 here, 102 there.
  FloatRow<3>(src, dst, width, [](float v, int) { return Dithered(v, 0.0019607844f, 255.0f); });
}
void FloatToRgb24Curve(const BYTE* src, BYTE* dst, int width, int, const RowContext& ctx) {
  FloatRow<3>(src, dst, width, [&](float v, int) { return CurveByte(ctx.curve, v); });
}
void FloatToRgb24Dither(const BYTE* src, BYTE* dst, int width, int row, const RowContext&) {
  const float* d = kDither[row & 3];
  FloatRow<3>(src, dst, width, [&](float v, int i) { return Dithered(v, d[i & 3], 255.0f); });
}
void FloatToRgb24CurveDither(const BYTE* src, BYTE* dst, int width, int row, const RowContext& ctx) {
  const float* d = kDither[row & 3];
  FloatRow<3>(src, dst, width, [&](float v, int i) { return Dithered(CurveFast(ctx.curve, v), d[i & 3], 255.0f); });
}

namespace {
// Nothing is masked, so colours must be at most 1023 and alpha at most 3; the converters passed to
// TenBitRow keep these limits.
inline DWORD Pack10(unsigned b, unsigned g, unsigned r, unsigned a) { return a << 30 | r << 20 | g << 10 | b; }
// Alpha has its own functor because its field has only 2 bits and so needs a different maximum or
// table.
template <class C, class A>
inline void TenBitRow(const BYTE* src, BYTE* dst, int width, C colour, A alpha) {
  for (int i = 0; i < width; ++i, src += 16, dst += 4)
    Store32(dst, Pack10(colour(LoadF(src), i), colour(LoadF(src + 4), i), colour(LoadF(src + 8), i),
                        alpha(LoadF(src + 12), i)));
}
inline WORD CurveTen(const QkGammaCurve* c, float v) {
  if (!(v >= 0.0f)) return 0;
  if (v > 1.0f) return 1023;
  return c->tenBitTable[TableIndex(v, 16384)];
}
// Same limits as CurveTen, but with a coarser index, since the result has only four levels.
inline WORD CurveTwo(const QkGammaCurve* c, float v) {
  if (!(v >= 0.0f)) return 0;
  if (v > 1.0f) return 3;
  return c->alphaTable[TableIndex(v, 256)];
}
}  // namespace

void FloatToRgb10A2(const BYTE* src, BYTE* dst, int width, int, const RowContext&) {
  TenBitRow(src, dst, width, [](float v, int) { return Scaled(v, 1023.0); }, [](float v, int) { return Scaled(v, 3.0); });
}
void FloatToRgb10A2Curve(const BYTE* src, BYTE* dst, int width, int, const RowContext& ctx) {
  TenBitRow(src, dst, width, [&](float v, int) { return CurveTen(ctx.curve, v); },
            [&](float v, int) { return CurveTwo(ctx.curve, v); });
}
void FloatToRgb10A2Dither(const BYTE* src, BYTE* dst, int width, int row, const RowContext&) {
  const float* d = kDither[row & 3];
  TenBitRow(src, dst, width, [&](float v, int i) { return Dithered(v, d[i & 3], 1023.0f); },
            [&](float v, int i) { return Dithered(v, d[i & 3], 3.0f); });
}
void FloatToRgb10A2CurveDither(const BYTE* src, BYTE* dst, int width, int row, const RowContext& ctx) {
  const float* d = kDither[row & 3];
  TenBitRow(src, dst, width, [&](float v, int i) { return Dithered(CurveFast(ctx.curve, v), d[i & 3], 1023.0f); },
            [&](float v, int i) { return Dithered(CurveFast(ctx.curve, v), d[i & 3], 3.0f); });
}

void FloatCurve(const BYTE* src, BYTE* dst, int width, int, const RowContext& ctx) {
  // Each float is read before its own position is written, so source and destination may be the
  // same row.
  for (int i = 0; i < 4 * width; ++i, src += 4, dst += 4) StoreF(dst, CurveFast(ctx.curve, LoadF(src)));
}

void Bgra8ToFloatPlain(const BYTE* src, BYTE* dst, int width, int, const RowContext& ctx) {
  // Every byte value is used as an index, so the table needs all 256 entries.
  for (int i = 0; i < 4 * width; ++i, dst += 4) StoreF(dst, ctx.byteToFloat[src[i]]);
}
void Bgra8ToFloatCurve(const BYTE* src, BYTE* dst, int width, int, const RowContext& ctx) {
  const float* t = ctx.curve->floatTable;
  for (int i = 0; i < 4 * width; ++i, dst += 4) StoreF(dst, t[src[i]]);
}
void Rgb24ToFloat(const BYTE* src, BYTE* dst, int width, int, const RowContext& ctx) {
  for (int i = 0; i < width; ++i, src += 3, dst += 16) {
    for (int c = 0; c < 3; ++c) StoreF(dst + 4 * c, ctx.byteToFloat[src[c]]);
    // The source has no alpha, so the pixel is made opaque; in the curve form below, this 1.0
    // likewise bypasses the curve.
    StoreF(dst + 12, 1.0f);
  }
}
void Rgb24ToFloatCurve(const BYTE* src, BYTE* dst, int width, int, const RowContext& ctx) {
  const float* t = ctx.curve->floatTable;
  for (int i = 0; i < width; ++i, src += 3, dst += 16) {
    for (int c = 0; c < 3; ++c) StoreF(dst + 4 * c, t[src[c]]);
    StoreF(dst + 12, 1.0f);
  }
}
// The destination grows faster than the source is read, so the two must not share a row: the first
// alpha byte would overwrite the blue of the second pixel.
void Rgb24ToBgra8Plain(const BYTE* src, BYTE* dst, int width, int, const RowContext&) {
  for (int i = 0; i < width; ++i, src += 3, dst += 4) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    dst[3] = 255;
  }
}
void Bgra8ToRgb24Plain(const BYTE* src, BYTE* dst, int width, int, const RowContext&) {
  for (int i = 0; i < width; ++i, src += 4, dst += 3) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
  }
}
// The length comes from ctx.bytes, not the width, so pixel size does not matter here; memmove
// permits overlapping rows.
void Copy(const BYTE* src, BYTE* dst, int, int, const RowContext& ctx) { std::memmove(dst, src, size_t(ctx.bytes)); }

// ---- Choice of the vector forms -----------------------------------------------------------------

namespace {
struct VectorSet {
  RowBody floatToBgra8, bgra8ToFloat, rgb24ToBgra8, bgra8ToRgb24;
};
// Indexed by level, so the order must match HighestLevel: 0 plain, 1 SSE2 and SSSE3, 2 AVX2. Level
// 1 mixes both older sets, which is why it requires SSSE3.
const VectorSet kSets[3] = {
    {FloatToBgra8Plain, Bgra8ToFloatPlain, Rgb24ToBgra8Plain, Bgra8ToRgb24Plain},
    {vec::FloatToBgra8Sse2, vec::Bgra8ToFloatSse2, vec::Rgb24ToBgra8Ssse3, vec::Bgra8ToRgb24Ssse3},
    {vec::FloatToBgra8Avx2, vec::Bgra8ToFloatAvx2, vec::Rgb24ToBgra8Avx2, vec::Bgra8ToRgb24Avx2},
};
int HighestLevel() {
  if (__builtin_cpu_supports("avx2")) return 2;
  if (__builtin_cpu_supports("ssse3")) return 1;
  return 0;
}
// The level the host's allowed mask leaves: AVX2 where the kernels' vector level reaches it, the
// SSE2 and SSSE3 forms where both sets are allowed.
int AllowedLevel() {
  if (qkcpu::VectorLevel() >= 2) return 2;
  constexpr DWORD kSsse3 = QKCPU_SSE2 | QKCPU_SSSE3;
  return (QkGetCPUSupport(kSsse3) & kSsse3) == kSsse3 ? 1 : 0;
}
// Relaxed ordering is enough because no other data is published through this value, and threads
// that meet on the first row detect the same level.
std::atomic<int> g_level{-1};  // the limit SetVectorLevel set, -1 until the first row
const VectorSet& Current() {
  int level = g_level.load(std::memory_order_relaxed);
  if (level < 0) {
    level = HighestLevel();
    g_level.store(level, std::memory_order_relaxed);
  }
  // The mask is asked again for each row, so a change takes effect at the next one. The lower
  // level wins: a stored 2 with an allowed 1 picks the SSE forms.
  const int allowed = AllowedLevel();
  return kSets[allowed < level ? allowed : level];
}
}  // namespace

int SetVectorLevel(int level) {
  const int top = HighestLevel();
  // Clamped to what the processor has, and the level really stored is returned: 9 becomes 1 on a
  // machine with SSSE3 but no AVX2. A negative argument means plain code, not a return to
  // detection; pass 2 to lift the limit.
  level = level < 0 ? 0 : (level > top ? top : level);
  g_level.store(level, std::memory_order_relaxed);
  return level;
}

// The four entry points have the signature of a row body themselves, and the choice costs one
// lookup per row rather than per pixel.
void FloatToBgra8(const BYTE* s, BYTE* d, int w, int r, const RowContext& c) { Current().floatToBgra8(s, d, w, r, c); }
void Bgra8ToFloat(const BYTE* s, BYTE* d, int w, int r, const RowContext& c) { Current().bgra8ToFloat(s, d, w, r, c); }
void Rgb24ToBgra8(const BYTE* s, BYTE* d, int w, int r, const RowContext& c) { Current().rgb24ToBgra8(s, d, w, r, c); }
void Bgra8ToRgb24(const BYTE* s, BYTE* d, int w, int r, const RowContext& c) { Current().bgra8ToRgb24(s, d, w, r, c); }

}  // namespace qk::dibrows
