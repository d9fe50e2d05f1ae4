// The pixel readers: per source type and variant, the routines that load source pixels at the
// record's position into its intermediate pixels.
//
// 16-bit kind (variants 0 and 1). Each type loads a pixel as raw channel values (bytes, fields,
// palette entries, words; the packed grey types as their 16-bit levels, the float types already
// through the source curve and clamped to 16 bits) and widens them to 16 bits. Interpolating
// readers mix the raw values with truncated 14-bit weights and widen the result, so that an 8-bit
// channel interpolates as a byte and then widens by 257.
#include <cmath>
#include <cstring>

#include "image/core/exchange/qkxchg.h"

namespace {

using RdParams = tQKDIBXCHGPARAMS;

struct XchgRaw {
  unsigned c[4];  // blue, green, red, alpha
};

// Bits [bit, bit + count) of the bytes from p, counted from the most significant bit of p[0];
// bytes beyond those bits are not touched.
inline unsigned XchgLoadBits(const BYTE* p, unsigned bit, unsigned count) {
  const unsigned total = bit + count;
  if (total <= 8) return (p[0] >> (8 - total)) & ((1u << count) - 1);
  const unsigned window = (unsigned(p[0]) << 8) | p[1];
  return (window >> (16 - total)) & ((1u << count) - 1);
}

inline WORD XchgLoad16(const BYTE* p) {
  WORD v;
  std::memcpy(&v, p, 2);
  return v;
}
inline DWORD XchgLoad32(const BYTE* p) {
  DWORD v;
  std::memcpy(&v, p, 4);
  return v;
}
inline float XchgLoadFloat(const BYTE* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

inline unsigned Widen8(unsigned v, bool exact) { return exact ? v * 257 : v << 8; }

// A float channel on the 16-bit scale: through the curve unless it is idle, then 0 below 0 (and
// for NaN), 65535 above 1, else trunc(v * 65535 + 0.5).
inline unsigned FloatTo16(const RdParams* x, float v) {
  if (!QkGammaCurve_IsIdentity(&x->curveSrc)) v = QkGammaCurve_Eval(&x->curveSrc, v);
  if (!(v >= 0.0f)) return 0;
  if (v > 1.0f) return 65535;
  return unsigned(v * 65535.0f + 0.5f);
}

inline const RGBQUAD* Entry(const RdParams* x, unsigned index) {
  static const RGBQUAD kBlack = {};
  return x->pSrcColors && index < x->nSrcColors ? &x->pSrcColors[index] : &kBlack;
}

// Source types. Each gives its bits per pixel, whether its alpha is a source value, the raw load
// and the widening to 16 bits.
template <unsigned Bits>
struct PackedGrey {
  static constexpr unsigned kBits = Bits;
  static constexpr bool kAlpha = false;
  static XchgRaw Load(const RdParams*, const BYTE* p, unsigned bit) {
    const unsigned level = XchgLoadBits(p, bit, Bits) * 65535u / ((1u << Bits) - 1);
    return {{level, level, level, 65535}};
  }
  static tQKPIXEL64 To16(const XchgRaw& r, bool) { return {WORD(r.c[0]), WORD(r.c[1]), WORD(r.c[2]), 65535}; }
};

struct Grey8 {
  static constexpr unsigned kBits = 8;
  static constexpr bool kAlpha = false;
  static XchgRaw Load(const RdParams*, const BYTE* p, unsigned) { return {{p[0], p[0], p[0], 255}}; }
  static tQKPIXEL64 To16(const XchgRaw& r, bool exact) {
    const WORD v = WORD(Widen8(r.c[0], exact));
    return {v, v, v, 65535};
  }
};

struct Grey16 {
  static constexpr unsigned kBits = 16;
  static constexpr bool kAlpha = false;
  static XchgRaw Load(const RdParams*, const BYTE* p, unsigned) {
    const unsigned v = XchgLoad16(p);
    return {{v, v, v, 65535}};
  }
  static tQKPIXEL64 To16(const XchgRaw& r, bool) { return {WORD(r.c[0]), WORD(r.c[1]), WORD(r.c[2]), 65535}; }
};

struct GreyFloat {
  static constexpr unsigned kBits = 32;
  static constexpr bool kAlpha = false;
  static XchgRaw Load(const RdParams* x, const BYTE* p, unsigned) {
    const unsigned v = FloatTo16(x, XchgLoadFloat(p));
    return {{v, v, v, 65535}};
  }
  static tQKPIXEL64 To16(const XchgRaw& r, bool) { return {WORD(r.c[0]), WORD(r.c[1]), WORD(r.c[2]), 65535}; }
};

template <unsigned Bits>
struct Palette {
  static constexpr unsigned kBits = Bits;
  static constexpr bool kAlpha = false;
  static XchgRaw Load(const RdParams* x, const BYTE* p, unsigned bit) {
    const RGBQUAD* e = Entry(x, Bits == 8 ? p[0] : XchgLoadBits(p, bit, Bits));
    return {{e->rgbBlue, e->rgbGreen, e->rgbRed, 255}};
  }
  static tQKPIXEL64 To16(const XchgRaw& r, bool) {
    return {WORD(r.c[0] << 8), WORD(r.c[1] << 8), WORD(r.c[2] << 8), 65535};
  }
};

struct Rgb555 {
  static constexpr unsigned kBits = 16;
  static constexpr bool kAlpha = false;
  static XchgRaw Load(const RdParams*, const BYTE* p, unsigned) {
    const unsigned w = XchgLoad16(p);
    return {{w & 31, (w >> 5) & 31, (w >> 10) & 31, 0}};
  }
  static tQKPIXEL64 To16(const XchgRaw& r, bool) {
    return {WORD(r.c[0] << 11), WORD(r.c[1] << 11), WORD(r.c[2] << 11), 65535};
  }
};

struct Rgb565 {
  static constexpr unsigned kBits = 16;
  static constexpr bool kAlpha = false;
  static XchgRaw Load(const RdParams*, const BYTE* p, unsigned) {
    const unsigned w = XchgLoad16(p);
    return {{w & 31, (w >> 5) & 63, w >> 11, 0}};
  }
  static tQKPIXEL64 To16(const XchgRaw& r, bool) {
    return {WORD(r.c[0] << 11), WORD(r.c[1] << 10), WORD(r.c[2] << 11), 65535};
  }
};

struct Rgb24 {
  static constexpr unsigned kBits = 24;
  static constexpr bool kAlpha = false;
  static XchgRaw Load(const RdParams*, const BYTE* p, unsigned) { return {{p[0], p[1], p[2], 255}}; }
  static tQKPIXEL64 To16(const XchgRaw& r, bool exact) {
    return {WORD(Widen8(r.c[0], exact)), WORD(Widen8(r.c[1], exact)), WORD(Widen8(r.c[2], exact)), 65535};
  }
};

struct Bgra8 {
  static constexpr unsigned kBits = 32;
  static constexpr bool kAlpha = true;
  static XchgRaw Load(const RdParams*, const BYTE* p, unsigned) { return {{p[0], p[1], p[2], p[3]}}; }
  static tQKPIXEL64 To16(const XchgRaw& r, bool exact) {
    return {WORD(Widen8(r.c[0], exact)), WORD(Widen8(r.c[1], exact)), WORD(Widen8(r.c[2], exact)),
            WORD(Widen8(r.c[3], exact))};
  }
};

// 10-10-10-2 words: alpha in the top bits (30) or in the low bits (33).
template <bool AlphaLow>
struct Rgb10A2 {
  static constexpr unsigned kBits = 32;
  static constexpr bool kAlpha = true;
  static XchgRaw Load(const RdParams*, const BYTE* p, unsigned) {
    const DWORD d = XchgLoad32(p);
    if (AlphaLow) return {{(d >> 2) & 1023, (d >> 12) & 1023, d >> 22, d & 3}};
    return {{d & 1023, (d >> 10) & 1023, (d >> 20) & 1023, d >> 30}};
  }
  static tQKPIXEL64 To16(const XchgRaw& r, bool) {
    return {WORD(r.c[0] << 6), WORD(r.c[1] << 6), WORD(r.c[2] << 6), qk::xchg::kLevels2[r.c[3] & 3]};
  }
};

struct Rgba16 {
  static constexpr unsigned kBits = 64;
  static constexpr bool kAlpha = true;
  static XchgRaw Load(const RdParams*, const BYTE* p, unsigned) {
    return {{XchgLoad16(p), XchgLoad16(p + 2), XchgLoad16(p + 4), XchgLoad16(p + 6)}};
  }
  static tQKPIXEL64 To16(const XchgRaw& r, bool) { return {WORD(r.c[0]), WORD(r.c[1]), WORD(r.c[2]), WORD(r.c[3])}; }
};

struct RgbaFloat {
  static constexpr unsigned kBits = 128;
  static constexpr bool kAlpha = true;
  static XchgRaw Load(const RdParams* x, const BYTE* p, unsigned) {
    return {{FloatTo16(x, XchgLoadFloat(p)), FloatTo16(x, XchgLoadFloat(p + 4)), FloatTo16(x, XchgLoadFloat(p + 8)),
             FloatTo16(x, XchgLoadFloat(p + 12))}};
  }
  static tQKPIXEL64 To16(const XchgRaw& r, bool) { return {WORD(r.c[0]), WORD(r.c[1]), WORD(r.c[2]), WORD(r.c[3])}; }
};

// Moves a position by n pixels of the given size.
template <unsigned Bits>
inline void Step(const BYTE*& p, DWORD& bit, unsigned n) {
  if (Bits < 8) {
    const unsigned total = bit + Bits * n;
    p += total / 8;
    bit = total % 8;
  } else {
    p += Bits / 8 * n;
  }
}

// The pixel right of (p, bit).
template <unsigned Bits>
inline XchgRaw Right(const RdParams* x, const BYTE* p, DWORD bit, XchgRaw (*load)(const RdParams*, const BYTE*, unsigned)) {
  Step<Bits>(p, bit, 1);
  return load(x, p, bit);
}

// Fixed-point weights of a bilinear sample, each truncated.
struct XchgWeights {
  unsigned w00, w10, w01, w11;
};
inline XchgWeights Weights(const RdParams* x) {
  const unsigned fx = x->nFracX & 0x3FFF, fy = x->nFracY & 0x3FFF;
  return {((16384 - fx) * (16384 - fy)) >> 14, ((16384 - fy) * fx) >> 14, ((16384 - fx) * fy) >> 14, (fx * fy) >> 14};
}

template <class T, bool Exact>
void Read16(RdParams* x) {
  x->aPixel.p16[0] = T::To16(T::Load(x, x->pSrc, x->nSrcBit), Exact);
  Step<T::kBits>(x->pSrc, x->nSrcBit, 1);
}

// The nearest sample of the even variants: the plain reader's value, the position kept.
template <class T, bool Exact>
void Nearest16(RdParams* x) {
  x->aPixel.p16[0] = T::To16(T::Load(x, x->pSrc, x->nSrcBit), Exact);
}

template <class T, bool Exact>
void Read4x16(RdParams* x) {
  for (int i = 0; i < 4; ++i) {
    x->aPixel.p16[i] = T::To16(T::Load(x, x->pSrc, x->nSrcBit), Exact);
    Step<T::kBits>(x->pSrc, x->nSrcBit, 1);
  }
}

template <class T>
void Block16(RdParams* x) {
  const BYTE* p = x->pSrc;
  const BYTE* below = p + x->nNextRow;
  x->aPixel.p16[0] = T::To16(T::Load(x, p, x->nSrcBit), true);
  x->aPixel.p16[1] = T::To16(Right<T::kBits>(x, p, x->nSrcBit, T::Load), true);
  x->aPixel.p16[2] = T::To16(T::Load(x, below, x->nSrcBit), true);
  x->aPixel.p16[3] = T::To16(Right<T::kBits>(x, below, x->nSrcBit, T::Load), true);
}

template <class T>
void Sample16(RdParams* x) {
  const XchgWeights w = Weights(x);
  const BYTE* p = x->pSrc;
  const XchgRaw p00 = T::Load(x, p, x->nSrcBit), p10 = Right<T::kBits>(x, p, x->nSrcBit, T::Load);
  XchgRaw mix;
  if (T::kBits == 64) {  // 16-bit RGBA: horizontally only, no row below
    for (int c = 0; c < 4; ++c) mix.c[c] = (p00.c[c] * (w.w00 + w.w01) + p10.c[c] * (w.w10 + w.w11)) >> 14;
  } else {
    const BYTE* below = p + x->nNextRow;
    const XchgRaw p01 = T::Load(x, below, x->nSrcBit), p11 = Right<T::kBits>(x, below, x->nSrcBit, T::Load);
    for (int c = 0; c < 4; ++c)
      mix.c[c] = (p00.c[c] * w.w00 + p10.c[c] * w.w10 + p01.c[c] * w.w01 + p11.c[c] * w.w11) >> 14;
  }
  x->aPixel.p16[0] = T::To16(mix, true);
}

template <class T>
void Edge16(RdParams* x) {
  const XchgRaw v = T::Load(x, x->pSrc, x->nSrcBit);
  if (T::kBits == 64) {  // 16-bit RGBA: the pixel as it is
    x->aPixel.p16[0] = T::To16(v, true);
    return;
  }
  const XchgRaw below = T::Load(x, x->pSrc + x->nNextRow, x->nSrcBit);
  const unsigned fy = x->nFracY & 0x3FFF;
  XchgRaw mix;
  for (int c = 0; c < 4; ++c) mix.c[c] = (v.c[c] * (16384 - fy) + below.c[c] * fy) >> 14;
  x->aPixel.p16[0] = T::To16(mix, true);
}

// 8-bit kind: types 24, 27, 28, 29 as bytes; 24 and 27 get alpha 255.
template <unsigned Bytes>
inline tQKXCHGPIXEL8 Load8(const RdParams* x, const BYTE* p) {
  if (Bytes == 1) {
    const RGBQUAD* e = Entry(x, p[0]);
    return {e->rgbBlue, e->rgbGreen, e->rgbRed, 255, {}};
  }
  return {p[0], p[1], p[2], BYTE(Bytes == 4 ? p[3] : 255), {}};
}

template <unsigned Bytes>
void Read8(RdParams* x) {
  x->aPixel.p8[0] = Load8<Bytes>(x, x->pSrc);
  x->pSrc += Bytes;
}

template <unsigned Bytes>
void Nearest8(RdParams* x) {
  x->aPixel.p8[0] = Load8<Bytes>(x, x->pSrc);
}

template <unsigned Bytes>
void Read4x8(RdParams* x) {
  for (int i = 0; i < 4; ++i, x->pSrc += Bytes) x->aPixel.p8[i] = Load8<Bytes>(x, x->pSrc);
}

template <unsigned Bytes>
void Block8(RdParams* x) {
  const BYTE* p = x->pSrc;
  const BYTE* below = p + x->nNextRow;
  x->aPixel.p8[0] = Load8<Bytes>(x, p);
  x->aPixel.p8[1] = Load8<Bytes>(x, p + Bytes);
  x->aPixel.p8[2] = Load8<Bytes>(x, below);
  x->aPixel.p8[3] = Load8<Bytes>(x, below + Bytes);
}

template <unsigned Bytes>
void Sample8(RdParams* x) {
  const XchgWeights w = Weights(x);
  const BYTE* p = x->pSrc;
  const BYTE* below = p + x->nNextRow;
  const tQKXCHGPIXEL8 a = Load8<Bytes>(x, p), b = Load8<Bytes>(x, p + Bytes), c = Load8<Bytes>(x, below),
                      d = Load8<Bytes>(x, below + Bytes);
  const auto mix = [&](BYTE tQKXCHGPIXEL8::*ch) {
    return BYTE((a.*ch * w.w00 + b.*ch * w.w10 + c.*ch * w.w01 + d.*ch * w.w11) >> 14);
  };
  x->aPixel.p8[0] = {mix(&tQKXCHGPIXEL8::b), mix(&tQKXCHGPIXEL8::g), mix(&tQKXCHGPIXEL8::r),
                     BYTE(Bytes == 4 ? mix(&tQKXCHGPIXEL8::a) : 255), {}};
}

template <unsigned Bytes>
void Edge8(RdParams* x) {
  const unsigned fy = x->nFracY & 0x3FFF;
  const tQKXCHGPIXEL8 a = Load8<Bytes>(x, x->pSrc), c = Load8<Bytes>(x, x->pSrc + x->nNextRow);
  const auto mix = [&](BYTE tQKXCHGPIXEL8::*ch) { return BYTE((a.*ch * (16384 - fy) + c.*ch * fy) >> 14); };
  x->aPixel.p8[0] = {mix(&tQKXCHGPIXEL8::b), mix(&tQKXCHGPIXEL8::g), mix(&tQKXCHGPIXEL8::r),
                     BYTE(Bytes == 4 ? mix(&tQKXCHGPIXEL8::a) : 255), {}};
}

// The area sample of an RGB 8-8-8 source: pSrc is the image's first pixel, nNextRow its pitch in
// pixels, (nFracX, nFracY) and (nAreaWidth, nAreaHeight) the area's corner and size in 1/16384
// pixel. The mean of blue, green and red over the whole pixels it starts (alpha 0).
void AreaRgb24(RdParams* x) {
  const auto up = [](uint64_t v) { return (v + 16383) >> 14; };
  const uint64_t x0 = up(x->nFracX), x1 = up(uint64_t(x->nFracX) + x->nAreaWidth);
  const uint64_t y0 = up(x->nFracY), y1 = up(uint64_t(x->nFracY) + x->nAreaHeight);
  uint64_t sum[3] = {}, count = 0;
  for (uint64_t yy = y0; yy < y1; ++yy) {
    const BYTE* row = x->pSrc + int64_t(yy) * x->nNextRow * 3;
    for (uint64_t xx = x0; xx < x1; ++xx, ++count)
      for (int c = 0; c < 3; ++c) sum[c] += row[xx * 3 + c];
  }
  tQKXCHGPIXEL8& out = x->aPixel.p8[0];
  out = {};
  if (count) {
    out.b = BYTE(sum[0] / count);
    out.g = BYTE(sum[1] / count);
    out.r = BYTE(sum[2] / count);
  }
}

// Float kind: type 32 copied, interpolated in single precision.
inline tQKPIXEL128 LoadF(const BYTE* p) {
  tQKPIXEL128 v;
  std::memcpy(&v, p, 16);
  return v;
}

void ReadF(RdParams* x) {
  x->aPixel.pf[0] = LoadF(x->pSrc);
  x->pSrc += 16;
}

void NearestF(RdParams* x) { x->aPixel.pf[0] = LoadF(x->pSrc); }

void Read4F(RdParams* x) {
  std::memcpy(x->aPixel.pf, x->pSrc, 64);
  x->pSrc += 64;
}

void BlockF(RdParams* x) {
  const BYTE* below = x->pSrc + x->nNextRow;
  std::memcpy(&x->aPixel.pf[0], x->pSrc, 32);
  std::memcpy(&x->aPixel.pf[2], below, 32);
}

void SampleF(RdParams* x) {
  const float fx = float(x->nFracX & 0x3FFF) / 16384.0f, fy = float(x->nFracY & 0x3FFF) / 16384.0f;
  const tQKPIXEL128 a = LoadF(x->pSrc), b = LoadF(x->pSrc + 16), c = LoadF(x->pSrc + x->nNextRow),
                    d = LoadF(x->pSrc + x->nNextRow + 16);
  const float w00 = (1.0f - fx) * (1.0f - fy), w10 = fx * (1.0f - fy), w01 = (1.0f - fx) * fy, w11 = fx * fy;
  const auto mix = [&](float tQKPIXEL128::*ch) { return w00 * a.*ch + w10 * b.*ch + w01 * c.*ch + w11 * d.*ch; };
  x->aPixel.pf[0] = {mix(&tQKPIXEL128::b), mix(&tQKPIXEL128::g), mix(&tQKPIXEL128::r), mix(&tQKPIXEL128::a)};
}

void EdgeF(RdParams* x) {
  const float fy = float(x->nFracY & 0x3FFF) / 16384.0f;
  const tQKPIXEL128 a = LoadF(x->pSrc), c = LoadF(x->pSrc + x->nNextRow);
  const auto mix = [&](float tQKPIXEL128::*ch) { return (1.0f - fy) * a.*ch + fy * c.*ch; };
  x->aPixel.pf[0] = {mix(&tQKPIXEL128::b), mix(&tQKPIXEL128::g), mix(&tQKPIXEL128::r), mix(&tQKPIXEL128::a)};
}

}  // namespace

namespace qk::xchg {

// The sampling slots of the even variants read the nearest pixel as the plain reader does, but
// keep the position (a caller that forgets to set it before a further read stays on the pixel).
#define QK_XCHG_EVEN16(T) \
  {Read16<T, false>, Nearest16<T, false>, Block16<T>, Read4x16<T, false>, Nearest16<T, false>, Nearest16<T, false>}
#define QK_XCHG_ODD16(T) {Read16<T, true>, Sample16<T>, Block16<T>, Read4x16<T, true>, Edge16<T>, Sample16<T>}
#define QK_XCHG_ROW16(M)                                                                                   \
  {M(PackedGrey<1>), M(PackedGrey<1>), M(PackedGrey<2>), M(PackedGrey<4>), M(Grey8),   M(Grey16),          \
   M(GreyFloat),     M(Palette<4>),    M(Palette<8>),    M(Rgb555),        M(Rgb565),  M(Rgb24),           \
   M(Bgra8),         M(Bgra8),         M(Rgb10A2<false>), M(Rgba16),       M(RgbaFloat), M(Rgb10A2<true>)}

const ReaderEntry kReaders[kVariants][kTypes] = {
    QK_XCHG_ROW16(QK_XCHG_EVEN16),
    QK_XCHG_ROW16(QK_XCHG_ODD16),
    // 8-bit kind: types 24, 27, 28, 29.
    {{}, {}, {}, {}, {}, {}, {}, {},
     {Read8<1>, Nearest8<1>, Block8<1>, Read4x8<1>, Nearest8<1>, Nearest8<1>},
     {}, {},
     {Read8<3>, Nearest8<3>, Block8<3>, Read4x8<3>, Nearest8<3>, Nearest8<3>},
     {Read8<4>, Nearest8<4>, Block8<4>, Read4x8<4>, Nearest8<4>, Nearest8<4>},
     {Read8<4>, Nearest8<4>, Block8<4>, Read4x8<4>, Nearest8<4>, Nearest8<4>},
     {}, {}, {}, {}},
    {{}, {}, {}, {}, {}, {}, {}, {},
     {Read8<1>, Sample8<1>, Block8<1>, Read4x8<1>, Edge8<1>, Sample8<1>},
     {}, {},
     {Read8<3>, Sample8<3>, Block8<3>, Read4x8<3>, Edge8<3>, AreaRgb24},
     {Read8<4>, Sample8<4>, Block8<4>, Read4x8<4>, Edge8<4>, Sample8<4>},
     {Read8<4>, Sample8<4>, Block8<4>, Read4x8<4>, Edge8<4>, Sample8<4>},
     {}, {}, {}, {}},
    // Float kind: type 32.
    {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {ReadF, NearestF, BlockF, Read4F, NearestF, NearestF}, {}},
    {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {ReadF, SampleF, BlockF, Read4F, EdgeF, SampleF}, {}},
};

#undef QK_XCHG_EVEN16
#undef QK_XCHG_ODD16
#undef QK_XCHG_ROW16

}  // namespace qk::xchg
