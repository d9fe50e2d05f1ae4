#include "image/codecs/qkpixelconv.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace qk::still {

const DibFormatInfo DibFormatTable[kDibFormatCount] = {
    {kPixRGB8, 0, 0, 0, 8, 24, u"RGB"},
    {kPixRGBA8, 0, 1, 0, 8, 32, u"RGBA"},
    {kPixBGRA8, 0, 1, 0, 8, 32, u"BGRA"},
    {kPixRGBFloat, 0, 1, 1, 32, 96, u"RGB"},
    {kPixRGBAFloat, 0, 1, 1, 32, 128, u"RGBA"},
    {kPixRGB10Packed, 0, 0, 0, 10, 30, u"RGB"},
    {kPixRGB10PackedLog, 1, 0, 0, 10, 30, u"RGB"},
    {kPixRGB10Filled, 0, 1, 0, 10, 32, u"RGB"},
    {kPixRGB10FilledLog, 1, 1, 0, 10, 32, u"RGB"},
    {kPixRGB12Packed, 0, 0, 0, 12, 36, u"RGB"},
    {kPixRGB12PackedLog, 1, 0, 0, 12, 36, u"RGB"},
    {kPixRGB12Filled, 0, 1, 0, 12, 48, u"RGB"},
    {kPixRGB12FilledLog, 1, 1, 0, 12, 48, u"RGB"},
    {kPixRGB16, 0, 0, 0, 16, 48, u"RGB"},
    {kPixRGBA16, 0, 1, 0, 16, 64, u"RGB"},
    {kPixRGB16Log, 1, 1, 1, 16, 48, u"RGB"},
};

const DibFormatInfo* DibFormatFind(uint32_t code) {
  for (const DibFormatInfo& row : DibFormatTable)
    if (row.code == code) return &row;
  return nullptr;
}

uint32_t DibBitsPerPixel(uint32_t code) {
  switch (code) {
    case 1: return 1;
    case 2: return 8;
    case kPixRGB8: case kPixBGR8: return 24;
    case kPixRGBA8: case kPixBGRA8: return 32;
    case kPixRGBAFloat: return 128;
    default: return 0;
  }
}

namespace {

// ---- curves and lookup tables -------------------------------------------------------------------
// One printing-density curve: 0.002 density per code value, film gamma 0.6, reference black at
// code 0 and reference white at 1023. Powers and logarithms in single precision; rounding adds 0.5
// in double precision.
const float kDensityStep = 0.002f / 0.6f;        // 0.0033333334
const float kDensityStepLinear = 2.2f * kDensityStep;
inline float CurveBlack() { return std::pow(10.0f, -1023.0f * kDensityStep); }
inline float CurveBlackLinear() { return std::pow(10.0f, -1023.0f * kDensityStepLinear); }
inline int Round(double v) { return int(std::floor(v + 0.5)); }
inline uint8_t Clamp255(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// 10-bit log code (0 to 1023) to 8 bits on the curve.
uint8_t LogTo8(int code) {
  if (code <= 0) return 0;
  if (code >= 1023) return 255;
  const float b = CurveBlack();
  const float p = std::pow(10.0f, float(code - 1023) * kDensityStep);
  return Clamp255(Round((p - b) / (1.0f - b) * 255.0f));
}

// 10-bit log code to a linear float: the curve raised to the power 2.2.
float LogToLinear(int code) {
  const float b = CurveBlackLinear();
  const float p = std::pow(10.0f, float(code - 1023) * kDensityStepLinear);
  return (p - b) / (1.0f - b);
}

// Codes of `bits` bits to 8 bits.
template <int Bits>
struct To8Table {
  static constexpr int kSize = 1 << Bits;
  uint8_t t[kSize];
  explicit To8Table(bool log) {
    const int top = kSize - 1;
    for (int i = 0; i < kSize; ++i) {
      if (log)
        t[i] = LogTo8(i);  // white stays at 1023 for wider codes
      else
        t[i] = i == 0 ? 0 : i == top ? 255 : Clamp255(Round(double(i) * 255.0 / double(top)));
    }
  }
};

// Codes of `bits` bits to linear floats (table 0): power 2.2, or the curve of the top 10 bits.
template <int Bits>
struct ToFloatTable {
  static constexpr int kSize = 1 << Bits;
  float t[kSize];
  explicit ToFloatTable(bool log) {
    const float top = float(kSize - 1);
    for (int i = 0; i < kSize; ++i) t[i] = log ? LogToLinear(i >> (Bits - 10)) : std::pow(float(i) / top, 2.2f);
  }
};

// Codes of `bits` bits scaled to 0.0 .. 1.0 (table 1), symmetric about the middle.
template <int Bits>
struct ScaleTable {
  static constexpr int kSize = 1 << Bits;
  float t[kSize];
  ScaleTable() {
    const int m = kSize - 1;
    for (int i = 0; i <= m / 2; ++i) {
      t[i] = float(i) / float(m);
      t[m - i] = 1.0f - float(i) / float(m);
    }
  }
};

// 8-bit values to 10-bit codes.
struct From8Table {
  uint16_t t[256];
  explicit From8Table(bool log) {
    const float b = CurveBlack();
    for (int i = 0; i < 256; ++i) {
      int v;
      if (log)
        v = int(1023.0f + std::log10(float(i) / 255.0f * (1.0f - b) + b) / kDensityStep);
      else
        v = Round(float(i) * 4.0117645f);
      t[i] = uint16_t(std::clamp(v, 0, 1023));
    }
  }
};

// The shared tables, made at first use (thread-safe statics in static storage) and kept until
// unload.
template <class T, bool Log>
const T& SharedVariant() {
  static const T table(Log);
  return table;
}
template <class T>
const T& Shared(bool log) {
  return log ? SharedVariant<T, true>() : SharedVariant<T, false>();
}
template <class T>
const T& SharedOne() {
  static const T table;
  return table;
}

// ---- row helpers --------------------------------------------------------------------------------
constexpr uint32_t kChunk = 256;

// Converts a row of byte-aligned pixels in runs: `pixel` turns SrcBytes source bytes into
// DstBytes destination bytes. Runs are taken from the reader's buffer and put into the writer's
// in place when they lie there whole, else through copies.
template <size_t SrcBytes, size_t DstBytes, class F>
void ByteRow(BitWriter& w, BitReader& r, uint32_t width, F&& pixel) {
  uint8_t in[kChunk * SrcBytes];
  alignas(16) uint8_t out[kChunk * DstBytes];
  for (uint32_t x = 0; x < width;) {
    const uint32_t n = std::min(kChunk, width - x);
    const uint8_t* src = r.ReadSpan(n * SrcBytes);
    if (!src) {
      r.ReadBytes(in, n * SrcBytes);
      src = in;
    }
    uint8_t* dst = w.WriteSpan(n * DstBytes);
    for (uint32_t i = 0; i < n; ++i) pixel(src + i * SrcBytes, (dst ? dst : out) + i * DstBytes);
    if (!dst) w.WriteBytes(out, n * DstBytes);
    x += n;
  }
}

// Converts a row whose source pixels come from the bit stream: `pixel` reads one and fills
// DstBytes destination bytes.
template <size_t DstBytes, class F>
void BitRow(BitWriter& w, uint32_t width, F&& pixel) {
  alignas(16) uint8_t out[kChunk * DstBytes];
  for (uint32_t x = 0; x < width;) {
    const uint32_t n = std::min(kChunk, width - x);
    for (uint32_t i = 0; i < n; ++i) pixel(out + i * DstBytes);
    w.WriteBytes(out, n * DstBytes);
    x += n;
  }
}

inline uint32_t ReadField(BitReader& r, uint32_t bits) {
  uint32_t v = 0;
  r.ReadBits(&v, bits);
  return v;
}

// A row of packed fields (DPX packing 0): 32-bit words in the file's byte order, each field taking
// the next `bits` bits from the least significant end of the word and running on into the next
// word; the row ends on a whole word (ImageMagick and libavcodec read DPX files so).
class PackedRow {
 public:
  PackedRow(BitReader& r, uint32_t width, uint32_t bits, bool le)
      : r_(r), words_(uint32_t((uint64_t(width) * 3 * bits + 31) / 32)), mask_((1u << bits) - 1), bits_(int(bits)),
        le_(le) {}
  ~PackedRow() {
    uint8_t skip[4];
    while (words_) {
      r_.ReadBytes(skip, 4);
      --words_;
    }
  }
  uint32_t Field() {
    if (have_ < bits_) {
      uint8_t b[4] = {};
      if (words_) {
        r_.ReadBytes(b, 4);
        --words_;
      }
      const uint32_t word = le_ ? uint32_t(b[3] << 24 | b[2] << 16 | b[1] << 8 | b[0])
                                : uint32_t(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]);
      acc_ |= uint64_t(word) << have_;
      have_ += 32;
    }
    const uint32_t v = uint32_t(acc_) & mask_;
    acc_ >>= bits_;
    have_ -= bits_;
    return v;
  }

 private:
  BitReader& r_;
  uint32_t words_;
  uint64_t acc_ = 0;
  int have_ = 0;
  const uint32_t mask_;
  const int bits_;
  const bool le_;
};

inline void PutRgbaFloat(uint8_t* out, float r, float g, float b) {
  const float px[4] = {r, g, b, 0.0f};
  std::memcpy(out, px, 16);
}

inline float GetFloat(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// A 16-bit word of the source, little-endian or big-endian.
inline uint32_t Word16(const uint8_t* p, bool le) { return le ? uint32_t(p[0] | p[1] << 8) : uint32_t(p[0] << 8 | p[1]); }

// Writes the 10-bit codes as one big-endian 32-bit word: R in bits 31-22, G 21-12, B 11-2.
inline void PutWord10(uint8_t* out, uint32_t r, uint32_t g, uint32_t b) {
  out[0] = uint8_t(r >> 2);
  out[1] = uint8_t(((r << 6) + (g >> 4)) & 255);
  out[2] = uint8_t(((g << 4) + (b >> 6)) & 255);
  out[3] = uint8_t((b << 2) & 255);
}

// Float to an integer code of 0 .. top: scaled (colour-managed), on the log curve, or with the
// power 1 / 2.2. NaN and values below 0 count as 0, values above 1 as 1; codes outside the range
// (the log curve below its black) are clamped.
inline uint32_t EncodeFloat(float x, float top, bool log, bool colorManaged) {
  if (!(x > 0.0f)) x = 0.0f;
  if (x > 1.0f) x = 1.0f;
  float v;
  if (colorManaged)
    v = x * top;
  else if (log)
    v = top + std::log10(x) / 0.0033333334f;
  else
    v = std::pow(x, 0.45454544f) * top;
  const double c = std::floor(double(v) + 0.5);
  return !(c > 0.0) ? 0u : c >= double(top) ? uint32_t(top) : uint32_t(c);
}

void SetBits(uint32_t* dstBits, uint32_t* srcBits, uint32_t width, uint32_t dst, uint32_t src) {
  *dstBits = width * dst;
  *srcBits = width * src;
}

// ---- the converter classes ------------------------------------------------------------------------

class PassThrough final : public PixelConv {
 public:
  void Convert(BitWriter&, BitReader&, uint32_t*, uint32_t*, bool, bool) override {}
};

// Three bytes a, b, c to a, b, c, 0 (c, b, a, 0 when little-endian).
class R8_G8_B8_A8_FROM_R8_G8_B8 : public PixelConv {
 public:
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool le, bool) override {
    ByteRow<3, 4>(w, r, width, [le](const uint8_t* s, uint8_t* d) {
      d[0] = le ? s[2] : s[0];
      d[1] = s[1];
      d[2] = le ? s[0] : s[2];
      d[3] = 0;
    });
    SetBits(dstBits, srcBits, width, 32, 24);
  }
};

class B8_G8_R8_A8_FROM_B8_G8_R8 final : public R8_G8_B8_A8_FROM_R8_G8_B8 {};

// R, G, B to B, G, R, 0; little-endian bytes are taken as B, G, R.
class B8_G8_R8_A8_FROM_R8_G8_B8 final : public PixelConv {
 public:
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool le, bool) override {
    ByteRow<3, 4>(w, r, width, [le](const uint8_t* s, uint8_t* d) {
      d[0] = le ? s[0] : s[2];
      d[1] = s[1];
      d[2] = le ? s[2] : s[0];
      d[3] = 0;
    });
    SetBits(dstBits, srcBits, width, 32, 24);
  }
};

class B8_G8_R8_FROM_R8_G8_B8 final : public PixelConv {
 public:
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool le, bool) override {
    ByteRow<3, 3>(w, r, width, [le](const uint8_t* s, uint8_t* d) {
      d[0] = le ? s[0] : s[2];
      d[1] = s[1];
      d[2] = le ? s[2] : s[0];
    });
    SetBits(dstBits, srcBits, width, 24, 24);
  }
};

// R, G, B, A to R, G, B; little-endian bytes are taken as A, B, G, R.
class R8_G8_B8_FROM_R8_G8_B8_A8 final : public PixelConv {
 public:
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool le, bool) override {
    ByteRow<4, 3>(w, r, width, [le](const uint8_t* s, uint8_t* d) {
      d[0] = le ? s[3] : s[0];
      d[1] = le ? s[2] : s[1];
      d[2] = le ? s[1] : s[2];
    });
    SetBits(dstBits, srcBits, width, 24, 32);
  }
};

// B, G, R, A to R, G, B; little-endian bytes are taken as A, R, G, B.
class R8_G8_B8_FROM_B8_G8_R8_A8 final : public PixelConv {
 public:
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool le, bool) override {
    ByteRow<4, 3>(w, r, width, [le](const uint8_t* s, uint8_t* d) {
      d[0] = le ? s[1] : s[2];
      d[1] = le ? s[2] : s[1];
      d[2] = le ? s[3] : s[0];
    });
    SetBits(dstBits, srcBits, width, 24, 32);
  }
};

// Converters with a logarithmic variant keep the flag they were made with.
class LogConv : public PixelConv {
 public:
  explicit LogConv(bool log) : log_(log) {}

 protected:
  bool log_;
};

// A row of packed 10-bit fields R, G, B to 8-bit B, G, R, 0.
class B8_G8_R8_A8_FROM_R10_B10_G10 final : public LogConv {
 public:
  using LogConv::LogConv;
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool le, bool) override {
    const uint8_t* t = Shared<To8Table<10>>(log_).t;
    PackedRow row(r, width, 10, le);
    BitRow<4>(w, width, [&](uint8_t* d) {
      const uint32_t R = row.Field(), G = row.Field(), B = row.Field();
      d[0] = t[B];
      d[1] = t[G];
      d[2] = t[R];
      d[3] = 0;
    });
    SetBits(dstBits, srcBits, width, 32, 30);
  }
};

// One 32-bit word (R 31-22, G 21-12, B 11-2) to 8-bit B, G, R, 0.
class B8_G8_R8_A8_FROM_R10_B10_G10_P2 final : public LogConv {
 public:
  using LogConv::LogConv;
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool le, bool) override {
    const uint8_t* t = Shared<To8Table<10>>(log_).t;
    ByteRow<4, 4>(w, r, width, [&](const uint8_t* s, uint8_t* d) {
      const uint32_t word = le ? uint32_t(s[3] << 24 | s[2] << 16 | s[1] << 8 | s[0])
                               : uint32_t(s[0] << 24 | s[1] << 16 | s[2] << 8 | s[3]);
      d[0] = t[(word >> 2) & 1023];
      d[1] = t[(word >> 12) & 1023];
      d[2] = t[word >> 22];
      d[3] = 0;
    });
    SetBits(dstBits, srcBits, width, 32, 32);
  }
};

// Three times 12 bits and 4 skipped, from the bit stream, to 8-bit B, G, R, 0.
class B8_G8_R8_A8_FROM_R12_P4_G12_P4_B12_P4 final : public LogConv {
 public:
  using LogConv::LogConv;
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool, bool) override {
    const uint8_t* t = Shared<To8Table<12>>(log_).t;
    BitRow<4>(w, width, [&](uint8_t* d) {
      uint32_t c[3];
      for (uint32_t& v : c) {
        v = ReadField(r, 12);
        r.SkipBits(4);
      }
      d[0] = t[c[2]];
      d[1] = t[c[1]];
      d[2] = t[c[0]];
      d[3] = 0;
    });
    SetBits(dstBits, srcBits, width, 32, 48);
  }
};

// Three 16-bit fields of the bit stream to 8-bit B, G, R, 0.
class B8_G8_R8_A8_FROM_R16_G16_B16 final : public PixelConv {
 public:
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool, bool) override {
    const uint8_t* t = Shared<To8Table<16>>(false).t;
    BitRow<4>(w, width, [&](uint8_t* d) {
      const uint32_t R = ReadField(r, 16), G = ReadField(r, 16), B = ReadField(r, 16);
      d[0] = t[B];
      d[1] = t[G];
      d[2] = t[R];
      d[3] = 0;
    });
    SetBits(dstBits, srcBits, width, 32, 48);
  }
};

// A row of packed 10-bit fields R, G, B to floats R, G, B, 0.
class R32f_G32f_B32f_A32f_FROM_R10_B10_G10 final : public LogConv {
 public:
  using LogConv::LogConv;
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool le, bool cm) override {
    const float* t = cm ? SharedOne<ScaleTable<10>>().t : Shared<ToFloatTable<10>>(log_).t;
    PackedRow row(r, width, 10, le);
    BitRow<16>(w, width, [&](uint8_t* d) {
      const uint32_t R = row.Field(), G = row.Field(), B = row.Field();
      PutRgbaFloat(d, t[R], t[G], t[B]);
    });
    SetBits(dstBits, srcBits, width, 128, 30);
  }
};

// One 32-bit word (R 31-22, G 21-12, B 11-2) to floats R, G, B, 0.
class R32f_G32f_B32f_A32f_FROM_R10_B10_G10_P2 final : public LogConv {
 public:
  using LogConv::LogConv;
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool le, bool cm) override {
    const float* t = cm ? SharedOne<ScaleTable<10>>().t : Shared<ToFloatTable<10>>(log_).t;
    ByteRow<4, 16>(w, r, width, [&](const uint8_t* s, uint8_t* d) {
      uint8_t w0 = s[0], w1 = s[1], w2 = s[2], w3 = s[3];
      if (le) {
        std::swap(w0, w3);
        std::swap(w1, w2);
      }
      const uint32_t R = w0 * 4u + (w1 >> 6), G = (w1 & 63u) * 16u + (w2 >> 4), B = (w2 & 15u) * 64u + (w3 >> 2);
      PutRgbaFloat(d, t[R], t[G], t[B]);
    });
    SetBits(dstBits, srcBits, width, 128, 32);
  }
};

// A row of packed 12-bit fields R, G, B to floats R, G, B, 0.
class R32f_G32f_B32f_A32f_FROM_R12_B12_G12 final : public LogConv {
 public:
  using LogConv::LogConv;
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool le, bool cm) override {
    const float* t = cm ? SharedOne<ScaleTable<12>>().t : Shared<ToFloatTable<12>>(log_).t;
    PackedRow row(r, width, 12, le);
    BitRow<16>(w, width, [&](uint8_t* d) {
      const uint32_t R = row.Field(), G = row.Field(), B = row.Field();
      PutRgbaFloat(d, t[R], t[G], t[B]);
    });
    SetBits(dstBits, srcBits, width, 128, 36);
  }
};

// Three 16-bit words, each holding a 12-bit code in its top bits, to floats R, G, B, 0.
class R32f_G32f_B32f_A32f_FROM_R12_P4_G12_P4_B12_P4 final : public LogConv {
 public:
  using LogConv::LogConv;
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool le, bool cm) override {
    const float* t = cm ? SharedOne<ScaleTable<12>>().t : Shared<ToFloatTable<12>>(log_).t;
    ByteRow<6, 16>(w, r, width, [&](const uint8_t* s, uint8_t* d) {
      PutRgbaFloat(d, t[Word16(s, le) >> 4], t[Word16(s + 2, le) >> 4], t[Word16(s + 4, le) >> 4]);
    });
    SetBits(dstBits, srcBits, width, 128, 48);
  }
};

// Three 16-bit words to floats R, G, B, 0.
class R32f_G32f_B32f_A32f_FROM_R16_B16_G16 final : public LogConv {
 public:
  using LogConv::LogConv;
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool le, bool cm) override {
    if (cm) {
      ByteRow<6, 16>(w, r, width, [&](const uint8_t* s, uint8_t* d) {
        PutRgbaFloat(d, float(Word16(s, le)) * 1.5259022e-5f, float(Word16(s + 2, le)) * 1.5259022e-5f,
                     float(Word16(s + 4, le)) * 1.5259022e-5f);
      });
    } else {
      const float* t = Shared<ToFloatTable<16>>(log_).t;
      ByteRow<6, 16>(w, r, width, [&](const uint8_t* s, uint8_t* d) {
        PutRgbaFloat(d, t[Word16(s, le)], t[Word16(s + 2, le)], t[Word16(s + 4, le)]);
      });
    }
    SetBits(dstBits, srcBits, width, 128, 48);
  }
};

// 8-bit B, G, R, A to one big-endian 10-bit word; little-endian bytes are taken as A, R, G, B.
class R10_B10_G10_P2_FROM_B8_G8_R8_A8 final : public LogConv {
 public:
  using LogConv::LogConv;
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool le, bool) override {
    const uint16_t* t = Shared<From8Table>(log_).t;
    ByteRow<4, 4>(w, r, width, [&](const uint8_t* s, uint8_t* d) {
      const uint8_t R = le ? s[1] : s[2], G = le ? s[2] : s[1], B = le ? s[3] : s[0];
      PutWord10(d, t[R], t[G], t[B]);
    });
    SetBits(dstBits, srcBits, width, 32, 32);
  }
};

// Floats R, G, B, A to one big-endian 10-bit word; little-endian floats are taken as A, B, G, R.
class R10_B10_G10_P2_FROM_R32f_G32f_B32f_A32f final : public LogConv {
 public:
  using LogConv::LogConv;
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool le, bool cm) override {
    const bool log = log_;
    ByteRow<16, 4>(w, r, width, [&](const uint8_t* s, uint8_t* d) {
      const float R = GetFloat(le ? s + 12 : s), G = GetFloat(le ? s + 8 : s + 4), B = GetFloat(le ? s + 4 : s + 8);
      PutWord10(d, EncodeFloat(R, 1023.0f, log, cm), EncodeFloat(G, 1023.0f, log, cm), EncodeFloat(B, 1023.0f, log, cm));
    });
    SetBits(dstBits, srcBits, width, 32, 128);
  }
};

// Floats R, G, B, A to three 16-bit codes, least significant byte first.
class R16_B16_G16_FROM_R32f_G32f_B32f_A32f final : public LogConv {
 public:
  using LogConv::LogConv;
  void Convert(BitWriter& w, BitReader& r, uint32_t* dstBits, uint32_t* srcBits, bool le, bool cm) override {
    const bool log = log_;
    ByteRow<16, 6>(w, r, width, [&](const uint8_t* s, uint8_t* d) {
      const float c[3] = {GetFloat(le ? s + 12 : s), GetFloat(le ? s + 8 : s + 4), GetFloat(le ? s + 4 : s + 8)};
      for (int i = 0; i < 3; ++i) {
        const uint32_t v = EncodeFloat(c[i], 65535.0f, log, cm);
        d[2 * i] = uint8_t(v);
        d[2 * i + 1] = uint8_t(v >> 8);
      }
    });
    SetBits(dstBits, srcBits, width, 48, 128);
  }
};

// ---- the registry -------------------------------------------------------------------------------

struct ConvPair {
  uint32_t dst;
  uint32_t src;
  uint32_t id;
};

constexpr ConvPair kPairs[] = {
    {4, 3, 1},   {6, 3, 2},   {6, 5, 3},   {5, 3, 4},   {3, 4, 5},   {3, 6, 6},   {6, 9, 7},   {6, 11, 8},
    {8, 11, 9},  {8, 9, 10},  {6, 15, 11}, {8, 17, 12}, {8, 19, 13}, {8, 15, 14}, {8, 16, 15}, {8, 13, 16},
    {6, 10, 17}, {6, 12, 18}, {8, 10, 19}, {8, 12, 20}, {6, 16, 21}, {8, 14, 22}, {6, 17, 23}, {12, 6, 24},
    {11, 6, 25}, {12, 8, 26}, {11, 8, 27}, {17, 8, 28}, {100, 100, 100},
};

template <class C, class... A>
PixelConv* Make(A... args) {
  return new (std::nothrow) C(args...);
}

}  // namespace

uint32_t PixelConvRegistry::Find(uint32_t dst, uint32_t src) {
  for (const ConvPair& p : kPairs)
    if (p.dst == dst && p.src == src) return p.id;
  return 0;
}

std::unique_ptr<PixelConv> CreatePixelConverter(uint32_t id) {
  PixelConv* c = nullptr;
  switch (id) {
    case 1: c = Make<R8_G8_B8_A8_FROM_R8_G8_B8>(); break;
    case 2: c = Make<B8_G8_R8_A8_FROM_R8_G8_B8>(); break;
    case 3: c = Make<B8_G8_R8_A8_FROM_B8_G8_R8>(); break;
    case 4: c = Make<B8_G8_R8_FROM_R8_G8_B8>(); break;
    case 5: c = Make<R8_G8_B8_FROM_R8_G8_B8_A8>(); break;
    case 6: c = Make<R8_G8_B8_FROM_B8_G8_R8_A8>(); break;
    case 7: c = Make<B8_G8_R8_A8_FROM_R10_B10_G10>(false); break;
    case 8: c = Make<B8_G8_R8_A8_FROM_R10_B10_G10_P2>(false); break;
    case 9: c = Make<R32f_G32f_B32f_A32f_FROM_R10_B10_G10_P2>(false); break;
    case 10: c = Make<R32f_G32f_B32f_A32f_FROM_R10_B10_G10>(false); break;
    case 11: c = Make<B8_G8_R8_A8_FROM_R12_P4_G12_P4_B12_P4>(false); break;
    case 12: c = Make<R32f_G32f_B32f_A32f_FROM_R16_B16_G16>(false); break;
    case 13: c = Make<R32f_G32f_B32f_A32f_FROM_R16_B16_G16>(true); break;
    case 14: c = Make<R32f_G32f_B32f_A32f_FROM_R12_P4_G12_P4_B12_P4>(false); break;
    case 15: c = Make<R32f_G32f_B32f_A32f_FROM_R12_P4_G12_P4_B12_P4>(true); break;
    case 16: c = Make<R32f_G32f_B32f_A32f_FROM_R12_B12_G12>(false); break;
    case 17: c = Make<B8_G8_R8_A8_FROM_R10_B10_G10>(true); break;
    case 18: c = Make<B8_G8_R8_A8_FROM_R10_B10_G10_P2>(true); break;
    case 19: c = Make<R32f_G32f_B32f_A32f_FROM_R10_B10_G10>(true); break;
    case 20: c = Make<R32f_G32f_B32f_A32f_FROM_R10_B10_G10_P2>(true); break;
    case 21: c = Make<B8_G8_R8_A8_FROM_R12_P4_G12_P4_B12_P4>(true); break;
    case 22: c = Make<R32f_G32f_B32f_A32f_FROM_R12_B12_G12>(true); break;
    case 23: c = Make<B8_G8_R8_A8_FROM_R16_G16_B16>(); break;
    case 24: c = Make<R10_B10_G10_P2_FROM_B8_G8_R8_A8>(true); break;
    case 25: c = Make<R10_B10_G10_P2_FROM_B8_G8_R8_A8>(false); break;
    case 26: c = Make<R10_B10_G10_P2_FROM_R32f_G32f_B32f_A32f>(true); break;
    case 27: c = Make<R10_B10_G10_P2_FROM_R32f_G32f_B32f_A32f>(false); break;
    case 28: c = Make<R16_B16_G16_FROM_R32f_G32f_B32f_A32f>(false); break;
    case 100: c = Make<PassThrough>(); break;
    default: break;
  }
  return std::unique_ptr<PixelConv>(c);
}

std::unique_ptr<PixelConv> GetPixelConverter(uint32_t dst, uint32_t src, uint32_t width, uint64_t value) {
  if (dst == src && dst < 20) dst = src = kPixPassThrough;
  const uint32_t id = PixelConvRegistry::Find(dst, src);
  if (!id) return nullptr;
  std::unique_ptr<PixelConv> c = CreatePixelConverter(id);
  if (!c) return nullptr;
  c->width = width;
  c->dstBitsPerPixel = DibBitsPerPixel(dst);
  c->srcBitsPerPixel = DibBitsPerPixel(src);
  c->value = value;
  return c;
}

}  // namespace qk::still
