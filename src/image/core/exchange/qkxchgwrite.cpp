// The pixel writers: per destination type and variant, the routines that store the record's
// intermediate pixels at its destination position. Narrowing truncates; grey destinations take
// the plain mean of blue, green and red; palette destinations look the colour up in the inverse
// colour map (index 0 when the caller set none).
#include <cstring>

#include "image/core/exchange/qkxchg.h"

namespace {

using WrParams = tQKDIBXCHGPARAMS;

// Writes the low count bits of v to bits [bit, bit + count) from the most significant bit of p[0]
// (count <= 16, bit <= 7), keeping every other bit of the bytes it touches.
inline void XchgStoreBits(BYTE* p, unsigned bit, unsigned count, unsigned v) {
  const unsigned total = bit + count, bytes = (total + 7) / 8;
  uint32_t window = 0;
  for (unsigned i = 0; i < bytes; ++i) window = (window << 8) | p[i];
  const unsigned shift = bytes * 8 - total;
  const uint32_t mask = ((1u << count) - 1) << shift;
  window = (window & ~mask) | ((uint32_t(v) << shift) & mask);
  for (unsigned i = bytes; i-- > 0; window >>= 8) p[i] = BYTE(window);
}

inline void Store16(BYTE* p, unsigned v) {
  const WORD w = WORD(v);
  std::memcpy(p, &w, 2);
}
inline void Store32(BYTE* p, DWORD v) { std::memcpy(p, &v, 4); }
inline void StoreFloat(BYTE* p, float v) { std::memcpy(p, &v, 4); }

inline unsigned Sum(const tQKPIXEL64& s) { return unsigned(s.b) + s.g + s.r; }
inline unsigned Mean(const tQKPIXEL64& s) { return Sum(s) / 3; }

// A 16-bit channel as a float, through the destination curve unless it is idle.
inline float ToFloat(const WrParams* x, unsigned v) {
  float f = float(v) * 1.5259022e-5f;
  if (!QkGammaCurve_IsIdentity(&x->curveDst)) f = QkGammaCurve_Eval(&x->curveDst, f);
  return f;
}

inline BYTE InverseIndex(const WrParams* x, unsigned r5, unsigned g5, unsigned b5) {
  return x->pInverseColors ? x->pInverseColors[r5 * 1024 + g5 * 32 + b5] : 0;
}

inline void Advance(WrParams* x, unsigned bits) {
  const unsigned total = x->nDstBit + bits;
  x->pDst += total / 8;
  x->nDstBit = total % 8;
}

// Destination types of the 16-bit kind. Packed types store a value of Bits bits; the others store
// their bytes at p.
template <unsigned Bits>
struct PackedOut {
  static constexpr unsigned kBits = Bits;
};

struct Bit1Out : PackedOut<1> {
  static unsigned Value(const WrParams*, const tQKPIXEL64& s) { return Sum(s) >= 98303 ? 1 : 0; }
  static unsigned Value4(const WrParams*, const tQKPIXEL64& s) { return Mean(s) >= 32768 ? 1 : 0; }
};
struct Grey2Out : PackedOut<2> {
  static unsigned Value(const WrParams*, const tQKPIXEL64& s) { return Mean(s) >> 14; }
  static unsigned Value4(const WrParams* x, const tQKPIXEL64& s) { return Value(x, s); }
};
struct Grey4Out : PackedOut<4> {
  static unsigned Value(const WrParams*, const tQKPIXEL64& s) { return Mean(s) >> 12; }
  static unsigned Value4(const WrParams* x, const tQKPIXEL64& s) { return Value(x, s); }
};
struct Pal4Out : PackedOut<4> {
  static unsigned Value(const WrParams* x, const tQKPIXEL64& s) { return InverseIndex(x, s.r >> 11, s.g >> 11, s.b >> 11) & 15; }
  static unsigned Value4(const WrParams* x, const tQKPIXEL64& s) { return Value(x, s); }
};

template <class T>
void WritePacked(WrParams* x) {
  XchgStoreBits(x->pDst, x->nDstBit, T::kBits, T::Value(x, x->aPixel.p16[0]));
  Advance(x, T::kBits);
}

// Four pixels as one run of bits from the current offset; the 2- and 4-bit types then move by
// whole bytes and keep the offset, the 1-bit type moves by four bits.
template <class T>
void Write4Packed(WrParams* x) {
  unsigned run = 0;
  for (int i = 0; i < 4; ++i) run = (run << T::kBits) | T::Value4(x, x->aPixel.p16[i]);
  XchgStoreBits(x->pDst, x->nDstBit, 4 * T::kBits, run);
  Advance(x, 4 * T::kBits);
}

struct Grey8Out {
  static constexpr unsigned kBytes = 1;
  static void Store(const WrParams*, BYTE* p, const tQKPIXEL64& s) { p[0] = BYTE(Sum(s) / 768); }
};
struct Grey16Out {
  static constexpr unsigned kBytes = 2;
  static void Store(const WrParams*, BYTE* p, const tQKPIXEL64& s) { Store16(p, Mean(s)); }
};
struct GreyFloatOut {
  static constexpr unsigned kBytes = 4;
  static void Store(const WrParams* x, BYTE* p, const tQKPIXEL64& s) { StoreFloat(p, ToFloat(x, Mean(s))); }
};
struct Pal8Out {
  static constexpr unsigned kBytes = 1;
  static void Store(const WrParams* x, BYTE* p, const tQKPIXEL64& s) { p[0] = InverseIndex(x, s.r >> 11, s.g >> 11, s.b >> 11); }
};
struct Rgb555Out {
  static constexpr unsigned kBytes = 2;
  static void Store(const WrParams*, BYTE* p, const tQKPIXEL64& s) {
    Store16(p, unsigned(s.r >> 11) << 10 | unsigned(s.g >> 11) << 5 | unsigned(s.b >> 11));
  }
};
struct Rgb565Out {
  static constexpr unsigned kBytes = 2;
  static void Store(const WrParams*, BYTE* p, const tQKPIXEL64& s) {
    Store16(p, unsigned(s.r >> 11) << 11 | unsigned(s.g >> 10) << 5 | unsigned(s.b >> 11));
  }
};
struct Rgb24Out {
  static constexpr unsigned kBytes = 3;
  static void Store(const WrParams*, BYTE* p, const tQKPIXEL64& s) {
    p[0] = BYTE(s.b >> 8);
    p[1] = BYTE(s.g >> 8);
    p[2] = BYTE(s.r >> 8);
  }
};
struct Bgra8Out {
  static constexpr unsigned kBytes = 4;
  static void Store(const WrParams*, BYTE* p, const tQKPIXEL64& s) {
    p[0] = BYTE(s.b >> 8);
    p[1] = BYTE(s.g >> 8);
    p[2] = BYTE(s.r >> 8);
    p[3] = BYTE(s.a >> 8);
  }
};
struct Rgb10A2Out {
  static constexpr unsigned kBytes = 4;
  static void Store(const WrParams*, BYTE* p, const tQKPIXEL64& s) {
    Store32(p, DWORD(s.r >> 6) << 20 | DWORD(s.g >> 6) << 10 | DWORD(s.b >> 6) | DWORD(s.a >> 14) << 30);
  }
};
struct Rgba16Out {
  static constexpr unsigned kBytes = 8;
  static void Store(const WrParams*, BYTE* p, const tQKPIXEL64& s) { std::memcpy(p, &s, 8); }
};
struct RgbaFloatOut {
  static constexpr unsigned kBytes = 16;
  static void Store(const WrParams* x, BYTE* p, const tQKPIXEL64& s) {
    StoreFloat(p, ToFloat(x, s.b));
    StoreFloat(p + 4, ToFloat(x, s.g));
    StoreFloat(p + 8, ToFloat(x, s.r));
    StoreFloat(p + 12, ToFloat(x, s.a));
  }
};
struct Rgb10A2LowOut {
  static constexpr unsigned kBytes = 4;
  static void Store(const WrParams*, BYTE* p, const tQKPIXEL64& s) {
    Store32(p, DWORD(s.r >> 6) << 22 | DWORD(s.g >> 6) << 12 | DWORD(s.b >> 6) << 2 | DWORD(s.a >> 14));
  }
};

template <class T>
void Write16(WrParams* x) {
  T::Store(x, x->pDst, x->aPixel.p16[0]);
  x->pDst += T::kBytes;
}

template <class T>
void Write4x16(WrParams* x) {
  for (int i = 0; i < 4; ++i, x->pDst += T::kBytes) T::Store(x, x->pDst, x->aPixel.p16[i]);
}

// 8-bit kind: types 24, 27, 28, 29.
template <unsigned Bytes>
inline void Store8(const WrParams* x, BYTE* p, const tQKXCHGPIXEL8& s) {
  if (Bytes == 1) {
    p[0] = InverseIndex(x, s.r >> 3, s.g >> 3, s.b >> 3);
    return;
  }
  p[0] = s.b;
  p[1] = s.g;
  p[2] = s.r;
  if (Bytes == 4) p[3] = s.a;
}

template <unsigned Bytes>
void Write8(WrParams* x) {
  Store8<Bytes>(x, x->pDst, x->aPixel.p8[0]);
  x->pDst += Bytes;
}

template <unsigned Bytes>
void Write4x8(WrParams* x) {
  for (int i = 0; i < 4; ++i, x->pDst += Bytes) Store8<Bytes>(x, x->pDst, x->aPixel.p8[i]);
}

// Float kind: type 32 unchanged.
void WriteF(WrParams* x) {
  std::memcpy(x->pDst, &x->aPixel.pf[0], 16);
  x->pDst += 16;
}

void Write4F(WrParams* x) {
  std::memcpy(x->pDst, x->aPixel.pf, 64);
  x->pDst += 64;
}

}  // namespace

namespace qk::xchg {

#define QK_XCHG_PACKED(T) {WritePacked<T>, Write4Packed<T>}
#define QK_XCHG_BYTES(T) {Write16<T>, Write4x16<T>}
#define QK_XCHG_WRITERS16                                                                                     \
  {QK_XCHG_PACKED(Bit1Out),   QK_XCHG_PACKED(Bit1Out),      QK_XCHG_PACKED(Grey2Out), QK_XCHG_PACKED(Grey4Out),    \
   QK_XCHG_BYTES(Grey8Out),   QK_XCHG_BYTES(Grey16Out),     QK_XCHG_BYTES(GreyFloatOut), QK_XCHG_PACKED(Pal4Out),  \
   QK_XCHG_BYTES(Pal8Out),    QK_XCHG_BYTES(Rgb555Out),     QK_XCHG_BYTES(Rgb565Out), QK_XCHG_BYTES(Rgb24Out),     \
   QK_XCHG_BYTES(Bgra8Out),   QK_XCHG_BYTES(Bgra8Out),      QK_XCHG_BYTES(Rgb10A2Out), QK_XCHG_BYTES(Rgba16Out),   \
   QK_XCHG_BYTES(RgbaFloatOut), QK_XCHG_BYTES(Rgb10A2LowOut)}
#define QK_XCHG_WRITERS8                                                                                   \
  {{}, {}, {}, {}, {}, {}, {}, {}, {Write8<1>, Write4x8<1>}, {}, {}, {Write8<3>, Write4x8<3>},                \
   {Write8<4>, Write4x8<4>}, {Write8<4>, Write4x8<4>}, {}, {}, {}, {}}
#define QK_XCHG_WRITERSF {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {WriteF, Write4F}, {}}

// The flag 0x20 changes only readers: variants 0 and 1, 2 and 3, 4 and 5 write alike.
const WriterEntry kWriters[kVariants][kTypes] = {QK_XCHG_WRITERS16, QK_XCHG_WRITERS16, QK_XCHG_WRITERS8,
                                                 QK_XCHG_WRITERS8,  QK_XCHG_WRITERSF,  QK_XCHG_WRITERSF};

#undef QK_XCHG_PACKED
#undef QK_XCHG_BYTES
#undef QK_XCHG_WRITERS16
#undef QK_XCHG_WRITERS8
#undef QK_XCHG_WRITERSF

}  // namespace qk::xchg
