// The plain rows of the timed YUV conversions and the choice of a level.
#include "image/yuv/qkyuvrows.h"

#include <algorithm>

#include "base/qkcpu.h"

namespace qk::yuvrows {

namespace {

inline BYTE RowsClampByte(int v) { return BYTE(v < 0 ? 0 : (v > 255 ? 255 : v)); }
inline BYTE RowsClampCode(int v) { return BYTE(v < 1 ? 1 : (v > 254 ? 254 : v)); }

bool RowsHaveAvx512Subsets() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return has;
}

bool RowsHaveVbmi() {
  static const bool has = __builtin_cpu_supports("avx512vbmi");
  return has;
}

bool RowsHaveVnni() {
  static const bool has = __builtin_cpu_supports("avx512vnni");
  return has;
}

const Kernels kRowsPlainKernels = {I420RowPlain,    UYVYToBGRARowPlain, BGRAToUYVYRowPlain,
                               Planar8RowPlain, Words10RowPlain,    Encode420RowPlain};

}  // namespace

I420Consts I420ConstsOf(const tQKYUVCOLORMATRIXEX& m) {
  return {m.cUB, m.cUG, m.cVG, m.cVR, m.offB, m.offG, m.offR};
}

void I420RowPlain(const BYTE* y, const BYTE* u, const BYTE* v, BYTE* dst, int width, const I420Consts& k) {
  for (int x = 0; x < width; ++x) {
    const int cu = u[x / 2], cv = v[x / 2], luma = y[x];
    BYTE* p = dst + 4 * int64_t(x);
    p[0] = RowsClampByte(((k.cUB * cu + k.offB) >> 14) + luma);
    p[1] = RowsClampByte(((k.cUG * cu + k.cVG * cv + k.offG) >> 14) + luma);
    p[2] = RowsClampByte(((k.cVR * cv + k.offR) >> 14) + luma);
    p[3] = 255;
  }
}

void UYVYToBGRARowPlain(const BYTE* src, BYTE* dst, int pairs, const UYVYDecodeConsts& k) {
  for (int i = 0; i < pairs; ++i, src += 4, dst += 8) {
    const int cb = src[0] - 128, cr = src[2] - 128;
    const int b = k.cbB * cb + 2048, g = k.crG * cr + k.cbG * cb + 2048, r = k.crR * cr + 2048;
    for (int j = 0; j < 2; ++j) {
      const int luma = src[1 + 2 * j] << 12;
      BYTE* p = dst + 4 * j;
      p[0] = RowsClampByte((b + luma) >> 12);
      p[1] = RowsClampByte((g + luma) >> 12);
      p[2] = RowsClampByte((r + luma) >> 12);
      p[3] = 255;
    }
  }
}

void BGRAToUYVYRowPlain(const BYTE* src, BYTE* dst, int pairs, const UYVYEncodeConsts& k) {
  for (int i = 0; i < pairs; ++i, src += 8, dst += 4) {
    const int b0 = src[0], g0 = src[1], r0 = src[2], b1 = src[4], g1 = src[5], r1 = src[6];
    const int y0 = (k.yB * b0 + k.yR * r0 + k.yG * g0 + 2048) >> 12;
    const int y1 = (k.yB * b1 + k.yR * r1 + k.yG * g1 + 2048) >> 12;
    const int cb = (k.cbB * (b0 + b1) + k.cbR * (r0 + r1) + k.cbG * (g0 + g1) + 526336) >> 12;
    const int cr = (k.crB * (b0 + b1) + k.crR * (r0 + r1) + k.crG * (g0 + g1) + 526336) >> 12;
    dst[0] = RowsClampCode(cb);
    dst[1] = RowsClampCode(y0);
    dst[2] = RowsClampCode(cr);
    dst[3] = RowsClampCode(y1);
  }
}

namespace {

void Planar8OneRow(const BYTE* y, const BYTE* cb, const BYTE* cr, int step, int samples, BYTE* dst, int width,
                   const QkYUVDecodeLevels& l) {
  for (int x = 0; x < width; x += 2) {
    const int64_t i = int64_t(std::min(x / 2, samples - 1)) * step;
    const float cbf = float(cb[i] - l.chromaBias), crf = float(cr[i] - l.chromaBias);
    const float tr = l.crToR * crf, tg = l.crToG * crf + l.cbToG * cbf, tb = l.cbToB * cbf;
    for (int c = 0; c < 2 && x + c < width; ++c) {
      const float luma = float(y[x + c]);
      BYTE* p = dst + 4 * int64_t(x + c);
      p[0] = yuvframe::Channel8(luma + tb);
      p[1] = yuvframe::Channel8(luma + tg);
      p[2] = yuvframe::Channel8(luma + tr);
      p[3] = 255;
    }
  }
}

void Words10OneRow(const BYTE* y, const BYTE* uv, int pairs, BYTE* dst, int width, bool low10,
                   const QkYUVDecodeLevels& l) {
  auto code = [low10](const BYTE* p) {
    const int w = p[0] | p[1] << 8;
    return low10 ? (w & 0x3FF) : (w >> 6);
  };
  for (int x = 0; x < width; x += 2) {
    float tr = 0.0f, tg = 0.0f, tb = 0.0f;
    const int pair = std::min(x / 2, pairs - 1);
    if (uv && pair >= 0) {
      const BYTE* c = uv + 4 * int64_t(pair);
      const float cbf = float(code(c) - l.chromaBias), crf = float(code(c + 2) - l.chromaBias);
      tr = l.crToR * crf;
      tg = l.cbToG * cbf + l.crToG * crf;
      tb = l.cbToB * cbf;
    }
    for (int c = 0; c < 2 && x + c < width; ++c) {
      const float luma = float(code(y + 2 * int64_t(x + c))) * 0.25f;
      BYTE* p = dst + 4 * int64_t(x + c);
      p[0] = yuvframe::Channel8(luma + tb);
      p[1] = yuvframe::Channel8(luma + tg);
      p[2] = yuvframe::Channel8(luma + tr);
      p[3] = 255;
    }
  }
}

}  // namespace

LumaRows RowsFrom(const LumaRows& rows, int x, int bytesPerLuma) {
  LumaRows r = rows;
  for (int k = 0; k < rows.count; ++k) {
    r.y[k] += int64_t(x) * bytesPerLuma;
    r.dst[k] += 4 * int64_t(x);
  }
  return r;
}

void Planar8RowPlain(const LumaRows& rows, const BYTE* cb, const BYTE* cr, int step, int samples, int width,
                     const QkYUVDecodeLevels& l) {
  for (int k = 0; k < rows.count; ++k) Planar8OneRow(rows.y[k], cb, cr, step, samples, rows.dst[k], width, l);
}

void Words10RowPlain(const LumaRows& rows, const BYTE* uv, int pairs, int width, bool low10,
                     const QkYUVDecodeLevels& l) {
  for (int k = 0; k < rows.count; ++k) Words10OneRow(rows.y[k], uv, pairs, rows.dst[k], width, low10, l);
}

void Words10RowPlainFrom(const LumaRows& rows, const BYTE* uv, int pairs, int x, int width, bool low10,
                         const QkYUVDecodeLevels& l) {
  const int first = std::min(x / 2, pairs - 1);
  Words10RowPlain(RowsFrom(rows, x, 2), uv && first >= 0 ? uv + 4 * int64_t(first) : nullptr, pairs - first, width - x,
                  low10, l);
}

void Encode420RowPlainFrom(const Encode420Rows& rows, int first, int blocks, const QkYUVEncodeLevels& l) {
  const BYTE* src[2] = {rows.srcA, rows.srcB};
  BYTE* luma[2] = {rows.yA, rows.yB};
  const int ditherRow[2] = {rows.ditherA, rows.ditherB};
  for (int i = first; i < blocks; ++i) {
    const int x = 2 * i;
    float cb = 0.0f, cr = 0.0f;
    for (int k = 0; k < 2; ++k)
      for (int c = 0; c < 2; ++c) {
        const BYTE* p = src[k] + 4 * int64_t(x + c);
        const float r = float(p[2]), g = float(p[1]), b = float(p[0]);
        const float y = l.yR * r + l.yG * g + l.yB * b;
        luma[k][x + c] = BYTE(yuvframe::Code(y + yuvframe::Dither(ditherRow[k], x + c), 1.0f, 254.0f));
        cb += l.cbR * r + l.cbG * g + l.cbB * b;
        cr += l.crR * r + l.crG * g + l.crB * b;
      }
    const float dither = yuvframe::Dither(rows.ditherC, i);
    rows.cb[int64_t(i) * rows.step] = BYTE(yuvframe::Code(cb * l.chromaRange + l.chromaOffset + dither, 1.0f, 254.0f));
    rows.cr[int64_t(i) * rows.step] = BYTE(yuvframe::Code(cr * l.chromaRange + l.chromaOffset + dither, 1.0f, 254.0f));
  }
}

void Encode420RowPlain(const Encode420Rows& rows, int blocks, const QkYUVEncodeLevels& l) {
  Encode420RowPlainFrom(rows, 0, blocks, l);
}

bool Runs(int level) {
  const int vector = qkcpu::VectorLevel();
  switch (level) {
    case kPlain:
      return true;
    case kSse2:
      return vector >= 1;
    case kAvx2:
      return vector >= 2;
    case kAvx512:
      return vector >= 3 && RowsHaveAvx512Subsets();
    case kAvx512Vbmi:
      return vector >= 3 && RowsHaveAvx512Subsets() && RowsHaveVbmi();
    case kAvx512Vnni:
      return vector >= 3 && RowsHaveAvx512Subsets() && RowsHaveVbmi() && RowsHaveVnni();
  }
  return false;
}

int Chosen() {
  for (int level = kAvx512Vnni; level > kPlain; --level)
    if (Runs(level)) return level;
  return kPlain;
}

const Kernels& At(int level) {
  if (level >= kAvx512Vnni) return kAvx512VnniKernels;
  if (level == kAvx512Vbmi) return kAvx512VbmiKernels;
  if (level == kAvx512) return kAvx512Kernels;
  if (level == kAvx2) return kAvx2Kernels;
  return kRowsPlainKernels;
}

}  // namespace qk::yuvrows
