// Shared pieces of the mix tests: the mix rules written out from their definitions, one sample at a
// time through the byte layouts of test_support.h, random samples and gains, and buffers that lie
// against inaccessible pages so that a read or write past either end faults.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "audio/formats/qkaudiomix.h"
#include "uniform_real.h"
#include "test_support.h"

namespace qktest {

inline constexpr int kMixTypes[8] = {16, 49, 17, 18, 48, 19, 32, 33};

// ---- the rules, from their definitions ----------------------------------------------------------

inline double FullScale(int t) { return std::ldexp(1.0, Bits(t) - 1); }

// The normalised value: an integer over its full scale (the whole word for 24-in-32), a float as is.
inline double NormalisedOf(int t, const uint8_t* p) {
  return IsFloat(t) ? DecodeFloat(t, p) : static_cast<double>(DecodeInt(t, p)) / FullScale(t);
}

inline int64_t ClampInt(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

// Clamp to the destination's range, then round to nearest, ties to even.
inline int64_t ClampRound(int t, double y) {
  const double f = FullScale(t);
  y = std::min(std::max(y, -f), f - 1);
  return static_cast<int64_t>(std::nearbyint(y));
}

// Rounded contribution: the contribution clamped and rounded alone, then a saturating add.
inline void RefRoundedContribution(int dt, uint8_t* d, double x, double g) {
  const int64_t f = int64_t(FullScale(dt));
  EncodeInt(dt, d, ClampInt(DecodeInt(dt, d) + ClampRound(dt, x * g * FullScale(dt)), -f, f - 1));
}
// Rounded sum: x g plus the destination's normalised value, clamped and rounded once.
inline void RefRoundedSum(int dt, uint8_t* d, double x, double g) {
  EncodeInt(dt, d, ClampRound(dt, (x * g + NormalisedOf(dt, d)) * FullScale(dt)));
}

// The whole-buffer rule for sample i of a call over `channels` channels, gain g.
inline void RefMixSample(int dt, int st, uint8_t* d, const uint8_t* s, unsigned channels, double g) {
  const double x = NormalisedOf(st, s);
  if (dt == 33) {
    EncodeFloat(33, d, DecodeFloat(33, d) + x * g);
  } else if (dt == 32) {
    const float w = float(DecodeFloat(32, d));
    if (st == 33 || (st == 32 && channels > 2))
      EncodeFloat(32, d, w + float(g) * float(x));
    else if (st == 32)
      EncodeFloat(32, d, w + float(x * g));
    else
      EncodeFloat(32, d, float(double(w) + x * g));
  } else if (dt == 18 || dt == 19) {
    RefRoundedSum(dt, d, x, g);
  } else {
    RefRoundedContribution(dt, d, x, g);
  }
}

// Pairs whose whole-buffer kernel does nothing when source and destination are the same buffer.
inline bool MixSkipsSame(int dt, int st) { return dt == st && dt != 18 && dt != 19; }

inline void RefMix(int dt, int st, uint8_t* d, const uint8_t* s, size_t count, unsigned channels,
                   const double* gains) {
  if (d == s && MixSkipsSame(dt, st)) return;
  for (size_t i = 0; i < count; ++i)
    RefMixSample(dt, st, d + i * Bytes(dt), s + i * Bytes(st), channels, gains[i % channels]);
}

// The single-channel rule: integer widening at unity into 8-bit, 16-bit and 24-in-32 destinations
// (the gain otherwise applied through the normalised value), the 16-bit source into single floats
// with its product rounded to single, single and double sources into single floats in single
// precision; everything else as the whole-buffer rule.
inline void RefMixChannelSample(int dt, int st, uint8_t* d, const uint8_t* s, double g) {
  const bool widens = !IsFloat(dt) && dt != 18 && dt != 19 && !IsFloat(st) && Bits(dt) >= Bits(st);
  if (widens && g == 1.0) {
    const int64_t f = int64_t(FullScale(dt));
    EncodeInt(dt, d, ClampInt(DecodeInt(dt, d) + DecodeInt(st, s) * (int64_t{1} << (Bits(dt) - Bits(st))), -f, f - 1));
  } else if (dt == 32 && st == 17) {
    EncodeFloat(32, d, float(DecodeFloat(32, d)) + float(NormalisedOf(st, s) * g));
  } else if (dt == 32 && IsFloat(st)) {
    EncodeFloat(32, d, float(DecodeFloat(32, d)) + float(g) * float(NormalisedOf(st, s)));
  } else {
    RefMixSample(dt, st, d, s, 1, g);
  }
}

inline bool ChannelSkipsSame(int dt, int st) { return dt == st && (dt == 16 || dt == 49 || dt == 48 || IsFloat(dt)); }

// ---- random data --------------------------------------------------------------------------------

// Samples of every kind: any bit pattern of the integer types (24-in-32 words outside the 24-bit
// range included), floats over and beyond full scale with exact ties of every integer width.
inline void RandomSample(int t, uint8_t* p, std::mt19937_64& rng) {
  if (!IsFloat(t)) {
    const uint64_t r = rng();
    if (t == 48 && (r & 1)) {
      EncodeInt(48, p, int64_t((r >> 8) % 16777216) - 8388608);
    } else {
      std::memcpy(p, &r, Bytes(t));
    }
    return;
  }
  const unsigned k = unsigned(rng() % 10);
  double x;
  if (k < 5) {
    x = qktest::UniformReal<double>(-1.3, 1.3)(rng);
  } else if (k < 8) {
    static const int widths[] = {8, 16, 24, 32};
    const double step = std::ldexp(1.0, -(widths[rng() % 4] - 1));
    x = (std::floor(qktest::UniformReal<double>(-1.1, 1.1)(rng) / step) + 0.5 * double(rng() % 2)) * step;
  } else {
    static const double edges[] = {0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.99999994, 1e-30, 70000.0, -3e9};
    x = edges[rng() % std::size(edges)];
  }
  EncodeFloat(t, p, x);
}

inline void RandomSamples(int t, uint8_t* p, size_t n, std::mt19937_64& rng) {
  for (size_t i = 0; i < n; ++i) RandomSample(t, p + i * Bytes(t), rng);
}

// Gains: unity, zero, exact and inexact in single, negative, above unity.
inline double RandomGain(std::mt19937_64& rng) {
  static const double fixed[] = {1.0, 0.0, 0.5, 2.0, -1.0, 0.1, 1.0 / 3.0, 0.7071067811865476};
  if (rng() % 3) return fixed[rng() % std::size(fixed)];
  return qktest::UniformReal<double>(-2.5, 2.5)(rng);
}

// ---- buffers against inaccessible pages -------------------------------------------------------

// A region with an inaccessible page before and after it. At(offset, bytes, atEnd) gives a block of
// bytes that starts offset bytes after the leading page or ends offset bytes before the trailing
// one: a read or write just outside the block's page-side edge faults.
class GuardedRegion {
 public:
  explicit GuardedRegion(size_t bytes) {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    inner_ = (bytes + 64 + page_ - 1) / page_ * page_;
    void* p = mmap(nullptr, inner_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    if (base_) {
      mprotect(base_, page_, PROT_NONE);
      mprotect(base_ + page_ + inner_, page_, PROT_NONE);
    }
  }
  ~GuardedRegion() {
    if (base_) munmap(base_, inner_ + 2 * page_);
  }
  GuardedRegion(const GuardedRegion&) = delete;
  GuardedRegion& operator=(const GuardedRegion&) = delete;

  bool ok() const { return base_ != nullptr; }
  uint8_t* At(size_t offset, size_t bytes, bool atEnd) const {
    return atEnd ? base_ + page_ + inner_ - offset - bytes : base_ + page_ + offset;
  }

 private:
  size_t page_ = 0, inner_ = 0;
  uint8_t* base_ = nullptr;
};

inline WAVEFORMATEX MixFormat(int type, WORD channels) {
  WAVEFORMATEX w;
  QkAudio_InitWfx(&w, 48000, QKSAMPLETYPE(type), channels);
  return w;
}

}  // namespace qktest
