// The peak scan of every sample type, written once: how a sample of each type is rated, and the
// walk over blocks of frames that turns ratings into peaks, positions and clips. The largest
// rating of each channel in a block comes from a policy (plain, or vectorised per instruction
// set); the rest of the scan is the same for all.
#pragma once
#include <array>
#include <bit>
#include <type_traits>
#include <cstring>

#include "audio/formats/qkaudiocopy_kernel.h"
#include "audio/formats/qkpeaks.h"

namespace qkpk {

using qkac::Fmt;

// How a scan rates a sample of each type: its magnitude a in the type's own units, the magnitude
// from which a sample is full scale (a run of those clips the channel), and the peak that a
// maximum a stands for. Magnitudes are formed without branches.
template <int T>
struct Rating;

template <>
struct Rating<QKSAMPLETYPE_U8> {
  using A = uint32_t;
  static constexpr size_t kBytes = 1;
  static constexpr A kFull = 127;
  // -128 (byte 0x00) rates 127; the other negative values one less than their magnitude.
  static A Magnitude(const BYTE* p) {
    const int v = int{p[0]} - 128;
    const int m = v < 0 ? -v : v;
    return A(v >= 0 ? v : (m < 126 ? m : 126) + (m == 128));
  }
  static double Peak(A a) { return a * 0.0078125; }
};
template <>
struct Rating<QKSAMPLETYPE_S8> {
  using A = uint32_t;
  static constexpr size_t kBytes = 1;
  static constexpr A kFull = 127;
  static A Magnitude(const BYTE* p) {
    const int v = static_cast<int8_t>(p[0]);
    const int m = v < 0 ? -v : v;
    return A(m < 127 ? m : 127);
  }
  static double Peak(A a) { return a * 0.0078125; }
};
template <>
struct Rating<QKSAMPLETYPE_S16> {
  using A = uint32_t;
  static constexpr size_t kBytes = 2;
  static constexpr A kFull = 32767;
  static A Magnitude(const BYTE* p) {
    const int v = Fmt<QKSAMPLETYPE_S16>::Load(p);
    const int m = v < 0 ? -v : v;
    return A(m < 32767 ? m : 32767);
  }
  static double Peak(A a) { return a * qkac::kInScale<16>; }
};

// The magnitude of a 32-bit value, the most negative one rating 2^31 - 1.
inline uint32_t Magnitude32(int32_t v) {
  const uint32_t m = v < 0 ? 0u - uint32_t(v) : uint32_t(v);
  return m < 0x7FFFFFFFu ? m : 0x7FFFFFFFu;
}

// Packed 24-bit samples are rated in the top three bytes of a 32-bit value, so both ends of the
// range are full scale.
template <>
struct Rating<QKSAMPLETYPE_S24> {
  using A = uint32_t;
  static constexpr size_t kBytes = 3;
  static constexpr A kFull = 0x7FFFFF00u;
  static A Magnitude(const BYTE* p) {
    return Magnitude32(static_cast<int32_t>(uint32_t(Fmt<QKSAMPLETYPE_S24>::Load(p)) << 8));
  }
  static double Peak(A a) { return a * qkac::kInScale<32>; }
};
// A 32-bit word holding a 24-bit value: both ends of the 24-bit range are full scale; a word
// outside the range (whose magnitude is above full scale too) ends the scan as clipped.
template <>
struct Rating<QKSAMPLETYPE_S24IN32> {
  using A = uint32_t;
  static constexpr size_t kBytes = 4;
  static constexpr A kFull = 8388607;
  static constexpr bool kEndsOutOfRange = true;
  static A Magnitude(const BYTE* p) { return Magnitude32(Fmt<QKSAMPLETYPE_S24IN32>::Load(p)); }
  static bool OutOfRange(const BYTE* p) {
    const int32_t v = Fmt<QKSAMPLETYPE_S24IN32>::Load(p);
    return v < -8388608 || v > 8388607;
  }
  static double Peak(A a) { return a * qkac::kInScale<24>; }
};
template <>
struct Rating<QKSAMPLETYPE_S32> {
  using A = uint32_t;
  static constexpr size_t kBytes = 4;
  static constexpr A kFull = 0x7FFFFFFFu;
  static A Magnitude(const BYTE* p) { return Magnitude32(Fmt<QKSAMPLETYPE_S32>::Load(p)); }
  static double Peak(A a) { return a * qkac::kInScale<32>; }
};
// Doubles are rated by the bit pattern with the sign cleared (so a NaN ranks above infinity).
template <>
struct Rating<QKSAMPLETYPE_F64> {
  using A = uint64_t;
  static constexpr size_t kBytes = 8;
  static constexpr A kFull = 0x3FF0000000000000ull;  // 1.0
  static A Magnitude(const BYTE* p) {
    uint64_t bits;
    std::memcpy(&bits, p, 8);
    return bits & 0x7FFFFFFFFFFFFFFFull;
  }
  static double Peak(A a) { return std::bit_cast<double>(a); }
};

// Singles have no runs and no early end: a magnitude above 1.0 (a bit pattern above 0x3F800000,
// so exactly 1.0 does not count) marks the channel clipped; the peak is the largest magnitude.
template <>
struct Rating<QKSAMPLETYPE_F32> {
  using A = uint32_t;
  static constexpr size_t kBytes = 4;
  static constexpr A kFull = 0x3F800001u;
  static constexpr bool kNoRuns = true;
  static A Magnitude(const BYTE* p) {
    uint32_t bits;
    std::memcpy(&bits, p, 4);
    return bits & 0x7FFFFFFFu;
  }
  static double Peak(A a) { return std::bit_cast<float>(a); }
};

template <class R>
concept EndsOutOfRange = R::kEndsOutOfRange;
template <class R>
concept HasNoRuns = R::kNoRuns;

// The types with a scan, in the order of the scan tables.
inline constexpr int kPeakTypes[8] = {QKSAMPLETYPE_U8,      QKSAMPLETYPE_S8,  QKSAMPLETYPE_S16, QKSAMPLETYPE_S24,
                                      QKSAMPLETYPE_S24IN32, QKSAMPLETYPE_S32, QKSAMPLETYPE_F32, QKSAMPLETYPE_F64};

// The largest rating of each of `count` channels (starting at p, `stride` bytes per frame) over
// `frames` frames, one sample at a time.
template <int T>
void PlainMax(const BYTE* p, LONG frames, size_t stride, LONG count, typename Rating<T>::A* max) {
  using R = Rating<T>;
  for (LONG c = 0; c < count; ++c) max[c] = 0;
  for (LONG i = 0; i < frames; ++i, p += stride)
    for (LONG c = 0; c < count; ++c) {
      const typename R::A a = R::Magnitude(p + size_t(c) * R::kBytes);
      max[c] = a > max[c] ? a : max[c];
    }
}

// The block pass of the plain scan. A block pass answers, for the frames of a block (every
// channel of a frame): whether any channel reaches its threshold (its running maximum, or full
// scale if lower), and if so the largest rating of every channel; and the last frame of a block
// where a channel has a given rating.
template <int T>
class PlainBlocks {
 public:
  using A = typename Rating<T>::A;
  // The thresholds start at 0, which every block reaches.
  explicit PlainBlocks(LONG channels) : channels_(channels) {}
  void SetThresholds(const A*) {}
  bool Max(const BYTE* p, LONG frames, A* max) const {
    PlainMax<T>(p, frames, size_t(channels_) * Rating<T>::kBytes, channels_, max);
    return true;
  }
  // For every channel c with need[c]: index[c] = the last frame of the block where the channel's
  // rating is rating[c] (which the block holds).
  void LastIndices(const BYTE* p, LONG frames, const A* rating, const bool* need, LONG* index) const {
    for (LONG c = 0; c < channels_; ++c)
      if (need[c]) index[c] = LastIndex(p, frames, c, rating[c]);
  }
  LONG LastIndex(const BYTE* p, LONG frames, LONG channel, A rating) const {
    const size_t stride = size_t(channels_) * Rating<T>::kBytes;
    p += size_t(channel) * Rating<T>::kBytes;
    LONG k = frames - 1;
    while (Rating<T>::Magnitude(p + size_t(k) * stride) != rating) --k;
    return k;
  }

 private:
  LONG channels_;
};

// Where one channel's scan stands (set up by Start).
template <class A>
struct RunState {
  A max;
  A threshold;  // of the block pass: the maximum, or full scale if lower
  LONG index, run;
  bool clipped;  // the scan has ended on a clip
  bool over;     // singles: a magnitude above 1.0
  void Start() {
    max = threshold = 0;
    index = run = 0;
    clipped = over = false;
  }
};

inline void Clear(LONG channels, tQKAUDIO_FINDPEAK* records) {
  for (LONG c = 0; c < channels; ++c) records[c] = {0.0f, 0, FALSE};
}

// The plain scans, in the order of kPeakTypes (the vectorised scans hand them frames of more
// channels than a block pass takes).
extern const std::array<QkAudioFindPeaksFn, 8> kPlainScans;
constexpr size_t PeakTypeIndex(int t) {
  size_t i = 0;
  while (i < 7 && kPeakTypes[i] != t) ++i;
  return i;
}

// The scan of one type. Frames are taken in blocks of about 16 KiB, and each block is first rated
// with one pass over its bytes (by the block pass Blocks, for frames of up to kGroup channels;
// plainly, channel group by channel group, beyond that). A block in which no channel reaches its
// threshold (its running maximum, or full scale if that is lower) only ends the channels' runs.
// Otherwise each channel whose block holds no full-scale sample ends any run, and takes a new
// maximum (ties included) at the block's last sample of that rating; a block with full-scale
// samples is walked sample by sample for that channel, which follows its runs and ends its scan on
// the clip run. Singles have no runs and are read to the end. The scan stops once every channel
// has ended. A vectorised block pass may first answer for the whole scan at once (ScanWhole: one
// block of frames, no channel at full scale), unless the caller has tried that (TryWhole false).
template <int T, class Blocks, bool TryWhole = true>
void Scan(LONG channels, LONG clipRun, const void* samples, LONG frames, tQKAUDIO_FINDPEAK* records) {
  using R = Rating<T>;
  using A = typename R::A;
  constexpr LONG kGroup = 32;
  constexpr bool kPlain = std::is_same_v<Blocks, PlainBlocks<T>>;
  if constexpr (!kPlain)
    if (channels > kGroup) return kPlainScans[PeakTypeIndex(T)](channels, clipRun, samples, frames, records);
  if (channels < 1) return;
  if (frames < 1) return Clear(channels, records);
  if constexpr (!kPlain && TryWhole)
    if (Blocks::ScanWhole(channels, samples, frames, records)) return;
  const size_t stride = size_t(channels) * R::kBytes;
  // (A block of a few frames is taken whole, without the division.)
  const LONG blockFrames = size_t(frames) * stride <= 16384 ? frames : stride >= 64 ? 256 : LONG(16384 / stride);
  const auto* base = static_cast<const BYTE*>(samples);
  for (LONG g = 0; g < channels; g += kGroup) {
    const LONG groupSize = channels - g < kGroup ? channels - g : kGroup;
    const bool whole = !kPlain || groupSize == channels;
    Blocks blocks(whole ? channels : 1);
    RunState<A> state[kGroup];
    A blockMax[kGroup];
    for (LONG c = 0; c < groupSize; ++c) state[c].Start();
    LONG open = groupSize;
    for (LONG first = 0, n; first < frames && open > 0; first += n) {
      n = frames - first < blockFrames ? frames - first : blockFrames;
      const BYTE* block = base + size_t(first) * stride + size_t(g) * R::kBytes;
      if (whole) {
        if (!blocks.Max(block, n, blockMax)) {
          for (LONG c = 0; c < groupSize; ++c)
            if (!state[c].clipped) state[c].run = 0;
          continue;
        }
      } else {
        PlainMax<T>(block, n, stride, groupSize, blockMax);
      }
      bool need[kGroup], anyNeed = false;
      for (LONG c = 0; c < groupSize; ++c) {
        RunState<A>& st = state[c];
        need[c] = false;
        if (st.clipped) continue;
        const A m = blockMax[c];
        const BYTE* p = block + size_t(c) * R::kBytes;
        if (m < R::kFull || HasNoRuns<R>) {
          if constexpr (HasNoRuns<R>) st.over = st.over || m >= R::kFull;
          st.run = 0;
          if (m >= st.max) {
            st.max = m;
            need[c] = anyNeed = true;
          }
        } else {
          for (LONG k = 0; k < n; ++k, p += stride) {
            const A a = R::Magnitude(p);
            if (a >= st.max) {
              st.max = a;
              st.index = first + k;
            }
            if constexpr (EndsOutOfRange<R>) {
              if (R::OutOfRange(p)) {
                st.clipped = true;
                break;
              }
            }
            if (a < R::kFull) {
              st.run = 0;
            } else if (++st.run >= clipRun) {
              st.clipped = true;
              break;
            }
          }
          open -= st.clipped;
        }
      }
      // The positions of the new maxima.
      if (anyNeed) {
        LONG index[kGroup];
        if (whole) {
          blocks.LastIndices(block, n, blockMax, need, index);
        } else {
          const PlainBlocks<T> one(channels);
          for (LONG c = 0; c < groupSize; ++c)
            if (need[c]) index[c] = one.LastIndex(block - size_t(g) * R::kBytes, n, g + c, blockMax[c]);
        }
        for (LONG c = 0; c < groupSize; ++c)
          if (need[c]) state[c].index = first + index[c];
      }
      bool changed = false;
      for (LONG c = 0; c < groupSize; ++c) {
        const A t = state[c].max < R::kFull ? state[c].max : R::kFull;
        changed = changed || t != state[c].threshold;
        state[c].threshold = t;
      }
      if (changed && first + n < frames) {
        A threshold[kGroup];
        for (LONG c = 0; c < groupSize; ++c) threshold[c] = state[c].threshold;
        blocks.SetThresholds(threshold);
      }
    }
    for (LONG c = 0; c < groupSize; ++c) {
      const RunState<A>& st = state[c];
      tQKAUDIO_FINDPEAK& r = records[g + c];
      r.peak = static_cast<float>(R::Peak(st.max));
      r.position = st.index - st.run;
      bool clipped = st.clipped || st.over;
      // Unsigned 8-bit: a sample at either end of the range clips the channel by itself.
      if constexpr (T == QKSAMPLETYPE_U8) clipped = clipped || r.peak == 0.9921875f;
      r.clipped = clipped ? TRUE : FALSE;
    }
  }
}

}  // namespace qkpk
