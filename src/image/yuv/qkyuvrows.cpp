// The plain rows of the timed YUV conversions and the choice of a level.
#include "image/yuv/qkyuvrows.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "base/qkcpu.h"

namespace qk::yuvrows {

namespace {

// Turns rows of YUV samples into BGRA pixels and back in scalar code whose bytes the vector rows
// must match, and picks the set of rows a processor gets. The I420 and UYVY rows work in fixed
// point; the planar, 10-bit and 4:2:0 rows work in single precision from the levels passed in.
// Helpers that start partway along a row let a vector loop hand over its tail with chroma and
// dither still aligned. For the integer 4:2:0 encoders it also derives weights and error margins,
// kept in a small table that threads share through atomic states.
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

// The initializer is positional, so its order must follow the fields of Kernels.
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
    // The shift floors negative sums and no half is added here, so any rounding has to be part of
    // offB already. Luma joins after the shift, which lets one chroma term serve both pixels of a
    // pair.
    p[0] = RowsClampByte(((k.cUB * cu + k.offB) >> 14) + luma);
    p[1] = RowsClampByte(((k.cUG * cu + k.cVG * cv + k.offG) >> 14) + luma);
    p[2] = RowsClampByte(((k.cVR * cv + k.offR) >> 14) + luma);
    p[3] = 255;
  }
}

void UYVYToBGRARowPlain(const BYTE* src, BYTE* dst, int pairs, const UYVYDecodeConsts& k) {
  for (int i = 0; i < pairs; ++i, src += 4, dst += 8) {
    const int cb = src[0] - 128, cr = src[2] - 128;
    // 2048 is half of 4096 and rounds the later shift by 12. With cb = 10 and cbB = 7000, b is
    // 72048, and a luma of 100 adds 409600, so blue is 481648 >> 12 = 117.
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
    // 526336 is 128 * 4096 + 2048, the chroma centre plus the rounding half. A black pair
    // therefore gives Cb and Cr of 128, while its luma, 2048 >> 12 = 0, is raised to 1 by the
    // clamp.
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
    // The index may be -1 when a caller has advanced cb and cr past the row's last sample. With 8
    // samples and width 20, a tail from pixel 16 comes with samples = 0 and reads sample 7, just
    // before the pointers. A whole row needs at least one sample.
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
    // For the bytes 0x40, 0x80 the word is 0x8040, and its top ten bits give 513; with low10 the
    // same code is stored as 0x0201.
    return low10 ? (w & 0x3FF) : (w >> 6);
  };
  for (int x = 0; x < width; x += 2) {
    float tr = 0.0f, tg = 0.0f, tb = 0.0f;
    const int pair = std::min(x / 2, pairs - 1);
    // With pairs = 0 the index is -1; then, as without uv, the terms stay zero and the pixels come
    // out grey.
    if (uv && pair >= 0) {
      const BYTE* c = uv + 4 * int64_t(pair);
      const float cbf = float(code(c) - l.chromaBias), crf = float(code(c + 2) - l.chromaBias);
      tr = l.crToR * crf;
      tg = l.cbToG * cbf + l.crToG * crf;
      tb = l.cbToB * cbf;
    }
    for (int c = 0; c < 2 && x + c < width; ++c) {
      // The quarter is exact in float (513 becomes 128.25). Chroma is not scaled here, so the
      // levels' coefficients must take 10-bit differences straight to 8-bit steps.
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
  // The ahead distances run from row to row, so they stay valid for the moved pointers. Chroma is
  // not moved here; the caller must do that.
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
  // With 8 pairs, width 20 and x = 16, first is 7 and one pair is passed on, so pixels 16 to 19
  // all take pair 7. With no pairs first is -1, and the null uv keeps the row from reading any.
  const int first = std::min(x / 2, pairs - 1);
  Words10RowPlain(RowsFrom(rows, x, 2), uv && first >= 0 ? uv + 4 * int64_t(first) : nullptr, pairs - first, width - x,
                  low10, l);
}

void Encode420RowPlainFrom(const Encode420Rows& rows, int first, int blocks, const QkYUVEncodeLevels& l) {
  const BYTE* src[2] = {rows.srcA, rows.srcB};
  BYTE* luma[2] = {rows.yA, rows.yB};
  const int ditherRow[2] = {rows.ditherA, rows.ditherB};
  // Blocks keep their index in the whole row instead of the pointers being moved, because the
  // dither column comes from that index; a tail restarted at 0 could break the pattern.
  for (int i = first; i < blocks; ++i) {
    const int x = 2 * i;
    float cb = 0.0f, cr = 0.0f;
    for (int k = 0; k < 2; ++k)
      for (int c = 0; c < 2; ++c) {
        const BYTE* p = src[k] + 4 * int64_t(x + c);
        const float r = float(p[2]), g = float(p[1]), b = float(p[0]);
        const float y = l.yR * r + l.yG * g + l.yB * b;
        luma[k][x + c] = BYTE(yuvframe::Code(y + yuvframe::Dither(ditherRow[k], x + c), 1.0f, 254.0f));
        // The sum over four pixels is not divided, so chromaRange has to carry the quarter. Its
        // order, row A then row B and left to right, decides the float roundings, and the vector
        // forms must repeat it.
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

// Whether k * v is exact in single precision for every byte v: k is 0, or normal (and far from
// the ends of the range) with at most 16 significant bits.
bool ExactForBytes(float k) {
  uint32_t u;
  std::memcpy(&u, &k, 4);
  const uint32_t exponent = (u >> 23) & 0xFF;
  // A byte has 8 bits and a float 24, so a weight of 16 bits leaves the product exact. The sign is
  // ignored. 0.5f passes, its low eight bits being zero, while 0.299f (0x3E991687) fails.
  return (u & 0x7FFFFFFF) == 0 || (exponent >= 27 && exponent <= 227 && (u & 0xFF) == 0);
}

namespace {

// Half an ulp of single precision at magnitudes up to m (a little above: the computed operands of
// a step may exceed the exact ones by their roundings): the most that rounding changes a value.
double EncodeHalfUlp(double m) {
  uint64_t u;
  // The added 2^-100 keeps the value normal when m is 0, so that taking 24 from the exponent
  // cannot wrap. For m = 100 the result is 2^-18. m must not be negative.
  const double a = m * (1 + 0x1p-20) + 0x1p-100;
  std::memcpy(&u, &a, 8);
  u = ((u >> 52) - 24) << 52;  // 2^(e - 24) for a in [2^e, 2^(e + 1))
  double h;
  std::memcpy(&h, &u, 8);
  return h;
}

// The bounds add the roundings of each float step of the plain row, from bounds on its operands
// (a product of a weight that is exact for every byte has none), and take (1 + 2^-18) for the
// double arithmetic here.
Encode420Weights Encode420WeightsUncached(const QkYUVEncodeLevels& l) {
  constexpr double kUnit = 0x1p23, kSafe = 1 + 0x1p-18;
  // Zeroed, so each early return below hands back ok = false, though other fields may be filled by
  // then.
  Encode420Weights w{};
  auto product = [](float c, double m) { return ExactForBytes(c) ? 0.0 : EncodeHalfUlp(m); };
  // Luma: (yR r + yG g) + yB b, + dither (< 1).
  const float y[3] = {l.yB, l.yG, l.yR};
  // high and low are the extremes Q can reach, and slack is the error from rounding the weights to
  // whole units. low gathers only negative weights, so the later test low < 0 rejects levels that
  // have one.
  double high = 0, low = 0, slack = 0;
  int32_t digit[3][3];
  for (int c = 0; c < 3; ++c) {
    // Written as a negated comparison so that a NaN weight is rejected too.
    if (!(std::fabs(y[c]) < 0.99f)) return w;
    const double e = double(y[c]) * kUnit;
    const int32_t k = int32_t(std::nearbyint(e));
    w.units[c] = k;
    slack += std::fabs(k - e) * 255;
    (k > 0 ? high : low) += 255.0 * k;
    // Splits k into signed base-256 digits, as the byte dot products need. For k = 1000 the low
    // byte 232 is read as -24, leaving 1024 / 256 = 4, and 4 * 256 - 24 is 1000 again.
    const int32_t d0 = int8_t(uint8_t(k & 0xFF)), k1 = (k - d0) / 256;
    const int32_t d1 = int8_t(uint8_t(k1 & 0xFF)), d2 = (k1 - d1) / 256;
    if (d2 < -128 || d2 > 127) return w;
    digit[2][c] = d0;
    digit[1][c] = d1;
    digit[0][c] = d2;
  }
  const double aB = std::fabs(double(l.yB)) * 255, aG = std::fabs(double(l.yG)) * 255, aR = std::fabs(double(l.yR)) * 255;
  // One half ulp for each addition of the plain row, in its order; changing the order there means
  // changing this sum.
  const double lumaRounding = product(l.yR, aR) + product(l.yG, aG) + product(l.yB, aB) + EncodeHalfUlp(aR + aG) +
                              EncodeHalfUlp(aR + aG + aB) + EncodeHalfUlp(aR + aG + aB + 1);
  const double lumaBound = lumaRounding * kSafe * kUnit + slack;
  // A power of two lets the encoders test nearness with a bit mask. A bound of 5.3 gives 8.
  w.lumaMargin = 1;
  while (w.lumaMargin <= lumaBound) w.lumaMargin *= 2;
  // The codes are taken as bits 23 to 30 of Q plus the dither and margin: it must lie in 0..2^31.
  if (high + 15 * 0x1p19 + w.lumaMargin >= 0x1p31 || low < 0 || 2 * w.lumaMargin > kEncode420Fraction) return w;
  for (int k = 0; k < 3; ++k)
    w.luma[k] = int32_t(uint32_t(uint8_t(digit[k][0])) | uint32_t(uint8_t(digit[k][1])) << 8 |
                        uint32_t(uint8_t(digit[k][2])) << 16);
  // Chroma: an integer offset, left out of Q and added to the codes.
  const float off = l.chromaOffset, range = l.chromaRange;
  if (!(std::fabs(off) <= 4096.0f) || off != std::nearbyint(off) || !(std::fabs(range) < 1.0f)) return w;
  w.chromaBias = int32_t(off);
  double chromaBound = 0;
  auto weights = [&](float wb, float wg, float wr, int32_t* hi, int32_t* lo) {
    const float c[3] = {wb, wg, wr};
    const double cB = std::fabs(double(wb)) * 255, cG = std::fabs(double(wg)) * 255, cR = std::fabs(double(wr)) * 255;
    const double tau = cB + cG + cR, r = std::fabs(double(range)), o = std::fabs(double(off));
    // A pixel's term (wr r + wg g) + wb b; the block's sum of four terms; * range, + offset, + dither.
    const double term = product(wr, cR) + product(wg, cG) + product(wb, cB) + EncodeHalfUlp(cR + cG) + EncodeHalfUlp(tau);
    // Adding the first term to zero is exact, so only the three later additions round.
    const double sum = 4 * term + EncodeHalfUlp(2 * tau) + EncodeHalfUlp(3 * tau) + EncodeHalfUlp(4 * tau);
    const double bound = r * sum + EncodeHalfUlp(r * 4 * tau) + EncodeHalfUlp(r * 4 * tau + o) + EncodeHalfUlp(r * 4 * tau + o + 1);
    double slackC = 0, highC = 0, lowC = 0;
    int32_t h[3], q[3];
    for (int k = 0; k < 3; ++k) {
      const double e = double(range) * double(c[k]) * kUnit;  // exact: two floats' product
      q[k] = int32_t(std::nearbyint(e));
      // 1020 is 4 * 255, the largest sum of one channel over a block.
      slackC += std::fabs(q[k] - e) * 1020;
      (q[k] > 0 ? highC : lowC) += 1020.0 * q[k];
      // Splits the weight so that the low part fits a signed word: 40000 becomes high 1 and low
      // -25536.
      h[k] = (q[k] + 0x8000) >> 16;
      q[k] -= h[k] * 65536;
    }
    // Cb and Cr share one margin, so the worse bound counts.
    chromaBound = std::max(chromaBound, bound * kSafe * kUnit + slackC);
    auto pair = [](int32_t b, int32_t r) { return int32_t(uint32_t(b) & 0xFFFF) | int32_t(uint32_t(r) << 16); };
    hi[0] = pair(h[0], h[2]);
    hi[1] = pair(h[1], 0);
    lo[0] = pair(q[0], q[2]);
    lo[1] = pair(q[1], 0);
    // The margin is not known yet, so 2^21 stands for it here; the check after both calls holds it
    // to 2^20 at most.
    return highC + 15 * 0x1p19 + 0x1p21 < 0x1p31 && lowC > -0x1p31;
  };
  if (!weights(l.cbB, l.cbG, l.cbR, w.cbHigh, w.cbLow) || !weights(l.crB, l.crG, l.crR, w.crHigh, w.crLow)) return w;
  w.chromaMargin = 1;
  while (w.chromaMargin <= chromaBound) w.chromaMargin *= 2;
  if (2 * w.chromaMargin > kEncode420Fraction / 2) return w;
  w.ok = true;
  return w;
}

// The weights of the last few levels, kept for the process: a frame's rows all use the same
// levels, and working them out costs about as much as a short row. An entry is written once, by
// the caller that claims it, and read only after it is published.
struct EncodeCacheEntry {
  std::atomic<int> state{0};  // 0 free, 1 being written, 2 published
  QkYUVEncodeLevels levels;
  Encode420Weights weights;
};
// Nothing is evicted: once eight entries are claimed, further levels are worked out on every call.
EncodeCacheEntry gEncodeCache[8];

}  // namespace

Encode420Weights Encode420WeightsOf(const QkYUVEncodeLevels& l) {
  for (EncodeCacheEntry& e : gEncodeCache) {
    const int state = e.state.load(std::memory_order_acquire);
    // Entries are claimed from the front, so none after a free one can be in use.
    if (state == 0) break;
    // An entry still being written is passed over, not waited for. Two threads may then store the
    // same levels twice, which costs only a slot.
    if (state == 2 && std::memcmp(&e.levels, &l, sizeof l) == 0) return e.weights;
  }
  const Encode420Weights w = Encode420WeightsUncached(l);
  for (EncodeCacheEntry& e : gEncodeCache) {
    // A failed exchange overwrites this with the state it found, so it must be reset for each
    // entry.
    int free = 0;
    if (e.state.compare_exchange_strong(free, 1, std::memory_order_acquire)) {
      e.levels = l;
      e.weights = w;
      // Pairs with the acquire load of the search: a reader that sees 2 also sees the levels and
      // weights written before it.
      e.state.store(2, std::memory_order_release);
      break;
    }
  }
  return w;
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
  // Goes from the top down, so the first level that runs is the highest; plain needs no test.
  for (int level = kAvx512Vnni; level > kPlain; --level)
    if (Runs(level)) return level;
  return kPlain;
}

// Does not check that the processor can run the level, so callers must pass one that Runs accepts.
// kSse2 falls through to the plain set.
const Kernels& At(int level) {
  if (level >= kAvx512Vnni) return kAvx512VnniKernels;
  if (level == kAvx512Vbmi) return kAvx512VbmiKernels;
  if (level == kAvx512) return kAvx512Kernels;
  if (level == kAvx2) return kAvx2Kernels;
  return kRowsPlainKernels;
}

}  // namespace qk::yuvrows
