// Shared pieces of the sample-layer tests: processor levels for the kernel selector, sample
// layouts written out byte by byte, and an independent reference of the conversion rule.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/formats/qkaudiocopy.h"
#include "base/qkcpu.h"

namespace qktest {

// Sample type codes with a layout in the functions below, narrowest first and the two float types
// last. 128 and 129 are left out: they have no layout here.
inline constexpr int kTypes[11] = {16, 49, 17, 64, 18, 65, 48, 19, 66, 32, 33};

// Big-endian 16 and 24 bits (64, 65) cannot be made from 48 or 66. That leaves 117 of the 121
// pairs of kTypes.
inline bool HasKernel(int d, int s) { return !((d == 64 || d == 65) && (s == 48 || s == 66)); }

// What the kernel selector may use: the plain kernels, SSE2, SSE2 to SSE4.2 without AVX, all.
enum Level { kPlain = 0, kSse2 = 1, kSse4 = 2, kFull = 3 };
inline const char* LevelName(int l) {
  static const char* const names[] = {"plain", "sse2", "sse4", "full"};
  return names[l];
}
inline void SetLevel(int level) {
  // Lifts an earlier restriction first, so the result does not depend on the level set before.
  // kFull needs nothing more.
  QkAllowCPUSupport(0xFFFFFFFFu);
  switch (level) {
    case kPlain: QkOnlyAllowCPUSupport(0); break;
    case kSse2: QkOnlyAllowCPUSupport(QKCPU_MMX | QKCPU_SSE | QKCPU_SSE2); break;
    case kSse4: QkOnlyAllowCPUSupport(QKCPU_INSTRUCTION_SETS & ~QKCPU_AVX); break;
    default: break;
  }
}
// The kernel is chosen while the level is in force and stays that one after the reset. The level
// afterwards is kFull, not the one the caller had set.
inline QkAudioCopyFn KernelAt(int level, int d, int s) {
  SetLevel(level);
  QkAudioCopyFn fn = QkAudio_GetCopyFunction2(QKSAMPLETYPE(d), QKSAMPLETYPE(s));
  SetLevel(kFull);
  return fn;
}

// Storage size. The default covers 48, 19, 66 and 32, and also unknown codes.
inline int Bytes(int t) {
  switch (t) {
    case 16: case 49: return 1;
    case 17: case 64: return 2;
    case 18: case 65: return 3;
    case 33: return 8;
    default: return 4;
  }
}
// Precision, not storage: 48 has 24 bits in a 4-byte word. For 33 the default gives 32, which does
// no harm because ReferenceConvert asks for integer types only.
inline int Bits(int t) {
  switch (t) {
    case 16: case 49: return 8;
    case 17: case 64: return 16;
    case 18: case 65: case 48: return 24;
    default: return 32;
  }
}
inline bool IsFloat(int t) { return t == 32 || t == 33; }

// ---- layouts, spelled out -------------------------------------------------------------------

inline int64_t DecodeInt(int t, const uint8_t* p) {
  // Starts at the highest address, so the last byte ends up on top: 34 12 gives 0x1234.
  auto le = [&](int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
  };
  auto be = [&](int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
  };
  // Subtracts 2^bits when the sign bit is set: 0xFF with 8 bits is 255 - 256 = -1.
  auto sext = [](uint64_t v, int bits) {
    const int64_t x = static_cast<int64_t>(v);
    return (x & (int64_t{1} << (bits - 1))) ? x - (int64_t{1} << bits) : x;
  };
  switch (t) {
    case 16: return int64_t{p[0]} - 128;
    case 49: return sext(p[0], 8);
    case 17: return sext(le(2), 16);
    case 64: return sext(be(2), 16);
    case 18: return sext(le(3), 24);
    case 65: return sext(be(3), 24);
    // The whole word is read for 48 as well, so its value may lie outside 24 bits.
    case 48: case 19: return sext(le(4), 32);
    case 66: return sext(be(4), 32);
  }
  return 0;
}

// Stores the low bytes without clamping, so v must already fit the type.
inline void EncodeInt(int t, uint8_t* p, int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  auto le = [&](int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
  };
  auto be = [&](int n) {
    for (int i = 0; i < n; ++i) p[n - 1 - i] = static_cast<uint8_t>(u >> (8 * i));
  };
  switch (t) {
    case 16: p[0] = static_cast<uint8_t>(v + 128); break;
    case 49: le(1); break;
    case 17: le(2); break;
    case 64: be(2); break;
    case 18: le(3); break;
    case 65: be(3); break;
    case 48: case 19: le(4); break;
    case 66: be(4); break;
  }
}

inline double DecodeFloat(int t, const uint8_t* p) {
  if (t == 32) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
  }
  double d;
  std::memcpy(&d, p, 8);
  return d;
}
inline void EncodeFloat(int t, uint8_t* p, double x) {
  if (t == 32) {
    // The rounding to single happens here, as the last step of a conversion.
    const float f = static_cast<float>(x);
    std::memcpy(p, &f, 4);
  } else {
    std::memcpy(p, &x, 8);
  }
}

// ---- the conversion rule, written from its definition ---------------------------------------

inline void ReferenceConvert(int dt, int st, uint8_t* d, const uint8_t* s, float gain) {
  const bool unity = gain == 1.0f;
  // A plain copy keeps the bits as they are, including a 48 word outside 24 bits, which the
  // general path would clamp.
  if (dt == st && unity) {
    std::memmove(d, s, Bytes(dt));
    return;
  }
  if (dt == 19 && st == 48 && unity) {  // clamp the word to 24 bits, then shift
    // 9000000 becomes 8388607 and then 8388607 * 256 = 2147483392. The general path would clamp at
    // the 32-bit limit instead and give 2147483647.
    int64_t v = DecodeInt(st, s);
    v = std::min<int64_t>(std::max<int64_t>(v, -8388608), 8388607);
    EncodeInt(dt, d, v * 256);
    return;
  }
  if (dt == 32 && st == 19 && !unity) {  // single factor times the sample rounded to single
    // The factor, the sample and the product are each rounded to single, so the last bit can
    // differ from the general path, which multiplies in double.
    const float factor = static_cast<float>(static_cast<double>(gain) * std::ldexp(1.0, -31));
    EncodeFloat(dt, d, static_cast<float>(DecodeInt(st, s)) * factor);
    return;
  }
  // 2^(n-1) for n = 8, 16, 24, 32 (exact powers of two).
  auto fullScale = [](int n) { return static_cast<double>(int64_t{1} << (n - 1)); };
  // Integers are scaled to -1 up to just below 1: 16384 in 16 bits is 16384 / 32768 = 0.5.
  double x = IsFloat(st) ? DecodeFloat(st, s) : static_cast<double>(DecodeInt(st, s)) / fullScale(Bits(st));
  if (!unity) {
    // For these two targets the product with the gain is rounded to single before scaling; the
    // others keep it in double.
    if (st == 32 && (dt == 17 || dt == 48))
      x = static_cast<float>(static_cast<float>(x) * gain);
    else
      x *= static_cast<double>(gain);
  }
  if (IsFloat(dt)) {
    EncodeFloat(dt, d, x);
    return;
  }
  const int n = Bits(dt);
  // The upper limit is one step short of full scale: 1.0 in 16 bits scales to 32768 and is held at
  // 32767.
  const double lo = -fullScale(n), hi = fullScale(n) - 1;
  double y = x * fullScale(n);
  if (y < lo)
    y = lo;
  else if (y > hi)
    y = hi;
  // Rounds in the current mode, by default half to even, so -126.5 becomes -126. Clamping comes
  // first to keep the value inside the integer range.
  EncodeInt(dt, d, static_cast<int64_t>(std::nearbyint(y)));
}

inline std::string Hex(const uint8_t* p, int n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

}  // namespace qktest
