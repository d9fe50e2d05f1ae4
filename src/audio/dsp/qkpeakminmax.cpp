// Peak min/max kernels, state, reducers and decimation.
#include "audio/dsp/qkpeakminmax.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "audio/formats/qkaudiocopy.h"

namespace {

// Round to nearest, ties to even, whatever the thread's rounding mode.
double RoundEven(double x) {
  // Works from floor and the fraction above it, so negatives follow the same rule: 2.5 has floor 2
  // (even) and stays 2, 3.5 goes to 4, and -1.5 has floor -2 and stays -2.
  double r = std::floor(x);
  double d = x - r;
  if (d > 0.5 || (d == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  return r;
}

// round(clamp(x, lo, hi)); NaN gives 0.
template <class T>
T RoundClamp(double x, double lo, double hi) {
  // Both clamp comparisons are false for a NaN, which would then reach the integer cast, where its
  // result is undefined.
  if (std::isnan(x)) return T(0);
  // Clamping comes first so that the cast stays in range: a float sample of 1.0 scaled to 32768
  // becomes 32767, and infinities end at the limits.
  return static_cast<T>(RoundEven(x < lo ? lo : x > hi ? hi : x));
}

// The loaders copy bytes because a sample may start at any address; packed 24-bit data, for one,
// is read from p + 1.
int16_t Load16(const BYTE* p) {
  int16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
int32_t Load32(const BYTE* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
float LoadF(const BYTE* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
double LoadD(const BYTE* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}

// How a source type compares and converts: Key orders samples (strict comparisons, so a NaN never
// replaces), To16/To8/ToF give the peak values of the kernels' table.
template <int S>
struct PeakSrc;
template <>
struct PeakSrc<QKSAMPLETYPE_U8> {
  static constexpr size_t kBytes = 1;
  static int Key(const BYTE* p) { return p[0]; }
  // Flipping the top bit turns unsigned bytes around 0x80 into signed ones: 0x00 gives -128, 0x80
  // gives 0 and 0xFF gives 127. Key can compare the raw byte because the flip keeps the order.
  static int Signed(const BYTE* p) { return static_cast<int8_t>(p[0] ^ 0x80); }
  static int16_t To16(const BYTE* p) { return static_cast<int16_t>(Signed(p) * 256); }
  static int8_t To8(const BYTE* p) { return static_cast<int8_t>(Signed(p)); }
  static float ToF(const BYTE* p) { return static_cast<float>(Signed(p) * (1.0 / 128)); }
};
template <>
struct PeakSrc<QKSAMPLETYPE_S8> {
  static constexpr size_t kBytes = 1;
  static int Key(const BYTE* p) { return static_cast<int8_t>(p[0]); }
  static int16_t To16(const BYTE* p) { return static_cast<int16_t>(Key(p) * 256); }
  static int8_t To8(const BYTE* p) { return static_cast<int8_t>(Key(p)); }
  static float ToF(const BYTE* p) { return static_cast<float>(Key(p) * (1.0 / 128)); }
};
template <>
struct PeakSrc<QKSAMPLETYPE_S16> {
  static constexpr size_t kBytes = 2;
  static int Key(const BYTE* p) { return Load16(p); }
  static int16_t To16(const BYTE* p) { return Load16(p); }
  // Rounds instead of taking the high byte: 384 is 1.5 in 8-bit steps and gives 2, and 32767 is
  // about 127.996, which the clamp holds at 127.
  static int8_t To8(const BYTE* p) { return RoundClamp<int8_t>(Load16(p) / 32768.0 * 128.0, -128, 127); }
  static float ToF(const BYTE* p) { return static_cast<float>(Load16(p) * (1.0 / 32768)); }
};
// Packed 24-bit samples take part by their upper 16 bits only.
template <>
struct PeakSrc<QKSAMPLETYPE_S24> {
  static constexpr size_t kBytes = 3;
  // Two samples that differ only in their low byte compare equal, so the one already held stays.
  static int Key(const BYTE* p) { return Load16(p + 1); }
  static int16_t To16(const BYTE* p) { return Load16(p + 1); }
  static int8_t To8(const BYTE* p) { return static_cast<int8_t>(p[2]); }
  static float ToF(const BYTE* p) { return static_cast<float>(Load16(p + 1) * (1.0 / 32768)); }
};
template <>
struct PeakSrc<QKSAMPLETYPE_S32> {
  static constexpr size_t kBytes = 4;
  static int32_t Key(const BYTE* p) { return Load32(p); }
  // The shift rounds towards minus infinity, unlike the float sources below, which round to
  // nearest: 0x0000FFFF gives 0 and -1 gives -1.
  static int16_t To16(const BYTE* p) { return static_cast<int16_t>(Load32(p) >> 16); }
  static int8_t To8(const BYTE* p) { return static_cast<int8_t>(Load32(p) >> 24); }
  static float ToF(const BYTE* p) { return static_cast<float>(Load32(p) * (1.0 / 2147483648.0)); }
};
template <>
struct PeakSrc<QKSAMPLETYPE_F32> {
  static constexpr size_t kBytes = 4;
  static float Key(const BYTE* p) { return LoadF(p); }
  static int16_t To16(const BYTE* p) { return RoundClamp<int16_t>(double(LoadF(p)) * 32768.0, -32768, 32767); }
  static int8_t To8(const BYTE* p) { return RoundClamp<int8_t>(double(LoadF(p)) * 128.0, -128, 127); }
  static float ToF(const BYTE* p) { return LoadF(p); }
};
template <>
struct PeakSrc<QKSAMPLETYPE_F64> {
  static constexpr size_t kBytes = 8;
  static double Key(const BYTE* p) { return LoadD(p); }
  static int16_t To16(const BYTE* p) { return RoundClamp<int16_t>(LoadD(p) * 32768.0, -32768, 32767); }
  static int8_t To8(const BYTE* p) { return RoundClamp<int8_t>(LoadD(p) * 128.0, -128, 127); }
  static float ToF(const BYTE* p) { return static_cast<float>(LoadD(p)); }
};

// Converts one sample, still in the source format, to the output type V. The kernels keep their
// running pairs in the source format and come here only when a block is finished, so comparisons
// keep the source's precision. Any V other than S16 or S8 is written as float.
template <int S, int V>
void WriteValue(BYTE* out, const BYTE* sample) {
  if constexpr (V == QKSAMPLETYPE_S16) {
    int16_t v = PeakSrc<S>::To16(sample);
    std::memcpy(out, &v, 2);
  } else if constexpr (V == QKSAMPLETYPE_S8) {
    out[0] = static_cast<BYTE>(PeakSrc<S>::To8(sample));
  } else {
    float v = PeakSrc<S>::ToF(sample);
    std::memcpy(out, &v, 4);
  }
}

template <int V>
constexpr size_t kValueBytes = V == QKSAMPLETYPE_S16 ? 2 : V == QKSAMPLETYPE_S8 ? 1 : 4;

// Declared ahead because the kernel template below restarts a pair with it after a NaN.
void InitPair(QKSAMPLETYPE type, BYTE* pair);

// Types whose samples compare as plain values: the scanner's fast path loads them as such.
template <int S>
struct PeakNative {
  using T = void;
};
// S24 has no specialisation, so its T stays void and PeakMinMax takes it through the general loop,
// which compares by Key.
template <>
struct PeakNative<QKSAMPLETYPE_U8> {
  using T = uint8_t;
};
template <>
struct PeakNative<QKSAMPLETYPE_S8> {
  using T = int8_t;
};
template <>
struct PeakNative<QKSAMPLETYPE_S16> {
  using T = int16_t;
};
template <>
struct PeakNative<QKSAMPLETYPE_S32> {
  using T = int32_t;
};
template <>
struct PeakNative<QKSAMPLETYPE_F32> {
  using T = float;
};
template <>
struct PeakNative<QKSAMPLETYPE_F64> {
  using T = double;
};

// Updates each channel's pair over frames frames: a sample replaces the minimum only when smaller
// and the maximum only when larger (so a NaN never replaces).
template <int S, int CH>
void ScanNative(const BYTE* p, LONG frames, LONG channels, BYTE* state) {
  using T = typename PeakNative<S>::T;
  auto load = [](const BYTE* q) {
    T v;
    std::memcpy(&v, q, sizeof v);
    return v;
  };
  // With one or two channels all pairs stay in local variables during a single pass over the
  // frames. Otherwise each channel gets its own pass, which needs only one local pair whatever the
  // channel count.
  if constexpr (CH == 1 || CH == 2) {
    T mn[CH], mx[CH];
    for (int c = 0; c < CH; ++c) {
      // State layout, shared with InitPair and the priming function: per channel the minimum, then
      // the maximum, both in the source format and without padding.
      mn[c] = load(state + 2 * c * sizeof(T));
      mx[c] = load(state + (2 * c + 1) * sizeof(T));
    }
    for (LONG i = 0; i < frames; ++i) {
      for (int c = 0; c < CH; ++c) {
        const T v = load(p + (size_t(i) * CH + c) * sizeof(T));
        // The operand order matters: with a NaN in v the comparison is false and the held value is
        // kept.
        mn[c] = v < mn[c] ? v : mn[c];
        mx[c] = mx[c] < v ? v : mx[c];
      }
    }
    for (int c = 0; c < CH; ++c) {
      std::memcpy(state + 2 * c * sizeof(T), &mn[c], sizeof(T));
      std::memcpy(state + (2 * c + 1) * sizeof(T), &mx[c], sizeof(T));
    }
  } else {
    for (LONG c = 0; c < channels; ++c) {
      T mn = load(state + 2 * c * sizeof(T)), mx = load(state + (2 * c + 1) * sizeof(T));
      for (LONG i = 0; i < frames; ++i) {
        // The frame index is widened before the multiplication, so a long buffer with many
        // channels does not overflow 32 bits.
        const T v = load(p + (size_t(i) * channels + c) * sizeof(T));
        mn = v < mn ? v : mn;
        mx = mx < v ? v : mx;
      }
      std::memcpy(state + 2 * c * sizeof(T), &mn, sizeof(T));
      std::memcpy(state + (2 * c + 1) * sizeof(T), &mx, sizeof(T));
    }
  }
}

// The scanner and the conversion of finished pairs; CH is the channel count when it is fixed
// (1 or 2), 0 for any.
template <int S, int V, int CH>
LONG PeakMinMax(void* out, LONG index, LONG blockLength, const void** input, LONG* frames, LONG* position, LONG channels,
            void* state) {
  using Src = PeakSrc<S>;
  constexpr size_t B = Src::kBytes;
  const LONG ch = CH ? CH : channels;
  const auto* p = static_cast<const BYTE*>(*input);
  LONG n = *frames;
  // Positions count fractions of a frame, QKPEAK_FRAME_UNITS to the frame. The 64-bit copy lets a
  // whole frame be added near the top of the LONG range without overflow.
  int64_t pos = *position;
  auto* st = static_cast<BYTE*>(state);
  // The last frame this call consumed; it stays null when the position had already reached the
  // block length on entry.
  const BYTE* last = nullptr;
  // After this step either the block is complete or no input is left, so for these types the loop
  // below serves only to return 0 when the input ran out. Its body does the work for S24.
  if constexpr (!std::is_void_v<typename PeakNative<S>::T>) {
    // The frames this call takes at once, scanned in registers (the same strict comparisons).
    if (pos < blockLength && n > 0) {
      // Frames still needed, rounded up. With a block length of 2.5 frames and position 0 this is
      // 3; the half frame of overshoot becomes the next position, so the next block needs only 2
      // and the average stays 2.5.
      const int64_t need = (int64_t(blockLength) - pos + QKPEAK_FRAME_UNITS - 1) / QKPEAK_FRAME_UNITS;
      const LONG take = LONG(need < n ? need : n);
      ScanNative<S, CH>(p, take, ch, st);
      last = p + size_t(take - 1) * size_t(ch) * B;
      p += size_t(take) * size_t(ch) * B;
      n -= take;
      pos += int64_t(take) * QKPEAK_FRAME_UNITS;
    }
  }
  while (pos < blockLength) {
    // Input ran out inside the block: progress goes back through the pointers, the partial pairs
    // remain in state, and out is untouched. The caller continues with the next buffer and the
    // same state and position.
    if (n < 1) {
      *position = static_cast<LONG>(pos);
      *input = p;
      *frames = n;
      return 0;
    }
    for (LONG c = 0; c < ch; ++c) {
      const BYTE* s = p + size_t(c) * B;
      BYTE* mn = st + size_t(c) * 2 * B;
      BYTE* mx = mn + B;
      // Keys order the samples but the whole source bytes are copied, so the pair can later be
      // converted like any sample.
      const auto k = Src::Key(s);
      if (k < Src::Key(mn)) std::memcpy(mn, s, B);
      if (k > Src::Key(mx)) std::memcpy(mx, s, B);
    }
    last = p;
    p += size_t(ch) * B;
    --n;
    pos += QKPEAK_FRAME_UNITS;
  }
  *position = static_cast<LONG>(pos - blockLength);
  *input = p;
  *frames = n;
  // index counts pairs, not blocks: with 2 channels, block k is written at index 2k.
  auto* o = static_cast<BYTE*>(out) + size_t(index) * 2 * kValueBytes<V>;
  for (LONG c = 0; c < ch; ++c) {
    BYTE* mn = st + size_t(c) * 2 * B;
    BYTE* oc = o + size_t(c) * 2 * kValueBytes<V>;
    WriteValue<S, V>(oc, mn);
    WriteValue<S, V>(oc + kValueBytes<V>, mn + B);
    // A block finished on entry consumed nothing: its pair already is the last sample.
    if (last) {
      // The next block starts with this block's last sample as both minimum and maximum, so
      // neighbouring ranges always touch. If a block ends on 5 and the next holds 8 and 9, that
      // next pair is 5 and 9.
      const BYTE* s = last + size_t(c) * B;
      // False only for a NaN, which is unequal to itself.
      if (Src::Key(s) == Src::Key(s)) {
        std::memcpy(mn, s, B);
        std::memcpy(mn + B, s, B);
      } else {
        InitPair(static_cast<QKSAMPLETYPE>(S), mn);  // a NaN would stop every later sample
      }
    }
  }
  // One call finishes at most one block, even when input remains; the caller moves index on and
  // calls again with the updated input, frames and position.
  return 1;
}

template <int S, int V>
LONG Dispatch(void* out, LONG index, LONG blockLength, const void** input, LONG* frames, LONG* position,
              LONG channels, void* state) {
  // Makes the channel count a compile-time constant for mono and stereo; any other count goes
  // through the version that reads it at run time.
  if (channels == 1) return PeakMinMax<S, V, 1>(out, index, blockLength, input, frames, position, channels, state);
  if (channels == 2) return PeakMinMax<S, V, 2>(out, index, blockLength, input, frames, position, channels, state);
  return PeakMinMax<S, V, 0>(out, index, blockLength, input, frames, position, channels, state);
}

template <int V>
QkAudioPeakMinMaxFn ForSource(QKSAMPLETYPE source) {
  // Types without a kernel, the big-endian ones among them, give null, and callers must test for
  // it before the call.
  switch (source) {
    case QKSAMPLETYPE_U8: return Dispatch<QKSAMPLETYPE_U8, V>;
    case QKSAMPLETYPE_S8: return Dispatch<QKSAMPLETYPE_S8, V>;
    case QKSAMPLETYPE_S16: return Dispatch<QKSAMPLETYPE_S16, V>;
    case QKSAMPLETYPE_S24: return Dispatch<QKSAMPLETYPE_S24, V>;
    case QKSAMPLETYPE_S32: return Dispatch<QKSAMPLETYPE_S32, V>;
    case QKSAMPLETYPE_F32: return Dispatch<QKSAMPLETYPE_F32, V>;
    case QKSAMPLETYPE_F64: return Dispatch<QKSAMPLETYPE_F64, V>;
    default: return nullptr;
  }
}

// ---- state --------------------------------------------------------------------------------------

size_t PairBytes(QKSAMPLETYPE type) {
  // 0 marks a type without a state layout; QkAudioPeak_InitMinMaxArray then leaves the state
  // alone.
  switch (type) {
    case QKSAMPLETYPE_U8:
    case QKSAMPLETYPE_S8: return 2;
    case QKSAMPLETYPE_S16:
    case QKSAMPLETYPE_S16BE: return 4;
    case QKSAMPLETYPE_S24:
    case QKSAMPLETYPE_S24BE: return 6;
    case QKSAMPLETYPE_S32:
    case QKSAMPLETYPE_S32BE:
    case QKSAMPLETYPE_F32: return 8;
    case QKSAMPLETYPE_F64: return 16;
    default: return 0;
  }
}

// Sets an empty pair: the minimum at the type's largest value and the maximum at its smallest, so
// that the first ordinary sample takes both places through the strict comparisons. The bytes are
// spelled out in the sample type's own byte order.
void InitPair(QKSAMPLETYPE type, BYTE* pair) {
  switch (type) {
    case QKSAMPLETYPE_U8:
      pair[0] = 0xFF;
      pair[1] = 0x00;
      break;
    case QKSAMPLETYPE_S8:
      pair[0] = 127;
      pair[1] = 0x80;
      break;
    case QKSAMPLETYPE_S16:
      pair[0] = 0xFF, pair[1] = 0x7F, pair[2] = 0x00, pair[3] = 0x80;
      break;
    case QKSAMPLETYPE_S16BE:
      pair[0] = 0x7F, pair[1] = 0xFF, pair[2] = 0x80, pair[3] = 0x00;
      break;
    case QKSAMPLETYPE_S24:  // upper 16 bits only; the low bytes stay as they are
      pair[1] = 0xFF, pair[2] = 0x7F, pair[4] = 0x00, pair[5] = 0x80;
      break;
    case QKSAMPLETYPE_S24BE:
      pair[0] = 0x7F, pair[1] = 0xFF, pair[3] = 0x80, pair[4] = 0x00;
      break;
    case QKSAMPLETYPE_S32: {
      const int32_t v[2] = {INT32_MAX, INT32_MIN};
      std::memcpy(pair, v, 8);
      break;
    }
    case QKSAMPLETYPE_S32BE:
      pair[0] = 0x7F, pair[1] = pair[2] = pair[3] = 0xFF;
      pair[4] = 0x80, pair[5] = pair[6] = pair[7] = 0x00;
      break;
    case QKSAMPLETYPE_F32: {
      // The lower limit is -FLT_MAX because FLT_MIN is the smallest positive normal value, not the
      // most negative one.
      const float v[2] = {FLT_MAX, -FLT_MAX};
      std::memcpy(pair, v, 8);
      break;
    }
    case QKSAMPLETYPE_F64: {
      const double v[2] = {DBL_MAX, -DBL_MAX};
      std::memcpy(pair, v, 16);
      break;
    }
    default: break;
  }
}

// ---- pairs of peak values ------------------------------------------------------------------------

template <class T>
void MergeInto(T* dst, const T* src) {
  if (src[0] < dst[0]) dst[0] = src[0];
  if (src[1] > dst[1]) dst[1] = src[1];
}

// Merges on average a / b input records into each output record. The accumulator starts at a -
// phase, loses b per input, and a value below zero closes the group and adds a. With a = 5, b = 2
// and phase 0 it runs 3, 1, -1 (group of 3), then 2, 0, -2 (3), then 1, -1 (2). Output never gets
// ahead of the input already read, so out may be the input buffer.
template <class T>
void Decimate(void* out, DWORD a, DWORD b, DWORD phase, const void* input, DWORD count, LONG channels) {
  if (count == 0 || channels < 1) return;
  const auto* in = static_cast<const T*>(input);
  auto* o = static_cast<T*>(out);
  const size_t stride = size_t(channels) * 2;
  for (LONG c = 0; c < channels; ++c) {
    int64_t acc = int64_t(a) - int64_t(phase);
    size_t written = 0;
    T cur[2] = {in[c * 2], in[c * 2 + 1]};
    for (DWORD i = 0; i < count; ++i) {
      MergeInto(cur, in + i * stride + c * 2);
      acc -= b;
      // The last input closes its group whatever the accumulator says, so a partial group at the
      // end is still written.
      if (acc < 0 || i + 1 == count) {
        o[written * stride + c * 2] = cur[0];
        o[written * stride + c * 2 + 1] = cur[1];
        ++written;
        acc += a;
        if (i + 1 < count) {
          cur[0] = in[(i + 1) * stride + c * 2];
          cur[1] = in[(i + 1) * stride + c * 2 + 1];
        }
      }
    }
  }
}

template <class T>
void MergeAll(void* dst, const void* src, LONG channels) {
  for (LONG c = 0; c < channels; ++c) MergeInto(static_cast<T*>(dst) + 2 * c, static_cast<const T*>(src) + 2 * c);
}

// Normalised value of a sample (1.0 = full scale).
double Normalised(QKSAMPLETYPE type, const BYTE* p) {
  switch (type) {
    case QKSAMPLETYPE_U8: return static_cast<int8_t>(p[0] ^ 0x80) / 128.0;
    case QKSAMPLETYPE_S16: return Load16(p) / 32768.0;
    case QKSAMPLETYPE_S24: {
      // Builds the sample in the upper 24 bits, so that the shift back extends the sign: bytes 00
      // 00 80 become -8388608, which is -1.0. All 24 bits count here, unlike in the kernels.
      int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
      return v / 8388608.0;
    }
    case QKSAMPLETYPE_S32: return Load32(p) / 2147483648.0;
    case QKSAMPLETYPE_F32: return LoadF(p);
    case QKSAMPLETYPE_F64: return LoadD(p);
    default: return 0.0;
  }
}

size_t SampleBytes(QKSAMPLETYPE type) {
  switch (type) {
    case QKSAMPLETYPE_U8: return 1;
    case QKSAMPLETYPE_S16: return 2;
    case QKSAMPLETYPE_S24: return 3;
    case QKSAMPLETYPE_S32:
    case QKSAMPLETYPE_F32: return 4;
    case QKSAMPLETYPE_F64: return 8;
    default: return 0;
  }
}

// Reads stored pair values as the asked type.
template <class Stored, class Asked>
Asked ConvertStored(Stored v) {
  if constexpr (std::is_same_v<Stored, Asked>) {
    return v;
  } else if constexpr (std::is_same_v<Asked, float>) {
    return static_cast<float>(v * (std::is_same_v<Stored, int8_t> ? 1.0 / 128 : 1.0 / 32768));
  } else if constexpr (std::is_same_v<Asked, int16_t>) {
    // Cannot overflow: -128 becomes -32768 and 127 becomes 32512.
    return static_cast<int16_t>(v * 256);  // 8 to 16 bits
  } else {
    // Rounds down, where the S16 kernel's 8-bit output rounds to nearest: 255 gives 0 here but 1
    // there.
    return static_cast<int8_t>(v >> 8);  // 16 to 8 bits: the high byte
  }
}

// Records may come straight from a mapped file whose header puts them at any offset: they are
// loaded without assuming their alignment.
template <class Stored, class Asked>
LONG Reduce(LONG index, void* out, const void* records, LONG count, LONG channels) {
  const auto* r = static_cast<const BYTE*>(records);
  auto load = [r](size_t i) {
    Stored v;
    std::memcpy(&v, r + i * sizeof(Stored), sizeof v);
    return v;
  };
  auto* o = static_cast<Asked*>(out) + size_t(index) * 2;
  const size_t stride = size_t(channels) * 2;
  for (LONG c = 0; c < channels; ++c) {
    // Record 0 seeds the pair, so count must be at least 1; ReduceRecords checks that.
    Stored pair[2] = {load(size_t(c) * 2), load(size_t(c) * 2 + 1)};
    for (LONG k = 1; k < count; ++k) {
      const Stored next[2] = {load(k * stride + c * 2), load(k * stride + c * 2 + 1)};
      MergeInto(pair, next);
    }
    o[c * 2] = ConvertStored<Stored, Asked>(pair[0]);
    o[c * 2 + 1] = ConvertStored<Stored, Asked>(pair[1]);
  }
  // The index for the next reduced record: with 2 channels, 4 leads to 6.
  return index + channels;
}

QKSAMPLETYPE PairValueType(QKSAMPLETYPE v) { return v == QKSAMPLETYPE_NONE ? QKSAMPLETYPE_S16 : v; }

}  // namespace

// The returned kernel checks none of its arguments; QkAudioPeak_CalcMinMax is the entry that does.
QK_API QkAudioPeakMinMaxFn QkAudioPeak_GetMinMaxFunction(QKSAMPLETYPE valueType, QKSAMPLETYPE sourceType) {
  switch (PairValueType(valueType)) {
    case QKSAMPLETYPE_S16: return ForSource<QKSAMPLETYPE_S16>(sourceType);
    case QKSAMPLETYPE_S8: return ForSource<QKSAMPLETYPE_S8>(sourceType);
    case QKSAMPLETYPE_F32: return ForSource<QKSAMPLETYPE_F32>(sourceType);
    default: return nullptr;
  }
}

QK_API LONG QkAudioPeak_CalcMinMax(QKSAMPLETYPE sourceType, QKSAMPLETYPE valueType, void* out, LONG index,
                                   LONG blockLength, const void** input, LONG* frames, LONG* position, LONG channels,
                                   void* state) {
  QkAudioPeakMinMaxFn fn = QkAudioPeak_GetMinMaxFunction(valueType, sourceType);
  // Refused arguments return 1, the same value as a finished block, but nothing is consumed or
  // written and the state is unchanged.
  if (!fn || channels < 1 || channels > QKPEAK_MAX_CHANNELS || !out || !input || !*input || !frames || !position ||
      !state || index < 0 || blockLength < 1)
    return 1;
  return fn(out, index, blockLength, input, frames, position, channels, state);
}

QK_API HRESULT QkAudioPeak_InitMinMaxArray(QKSAMPLETYPE sampleType, LONG channels, void* state) {
  const size_t bytes = PairBytes(sampleType);
  // Nothing to set up also counts as success. The channel count has no upper check here, so the
  // caller's buffer must hold one pair for each channel.
  if (channels < 1 || bytes == 0 || !state) return S_OK;
  for (LONG c = 0; c < channels; ++c) InitPair(sampleType, static_cast<BYTE*>(state) + size_t(c) * bytes);
  return S_OK;
}

QK_API HRESULT QkAudioPeak_PrimeMinMaxArray(QKSAMPLETYPE sampleType, LONG channels, void* state,
                                            QKSAMPLETYPE valueType, const void* saved) {
  const int vb = qk::peak::ValueBytes(valueType);
  // QKSAMPLETYPE_NONE needs its own test because ValueBytes treats it as 16-bit and returns 2.
  if (valueType == QKSAMPLETYPE_NONE || vb == 0) return E_INVALIDARG;
  // The channel limit also keeps the saved pairs within the local buffer below, which allows 4
  // bytes per value, the widest ValueBytes returns.
  if (channels < 1 || channels > QKPEAK_MAX_CHANNELS || !state || !saved) return E_INVALIDARG;
  if (sampleType == valueType) {
    std::memmove(state, saved, size_t(channels) * 2 * size_t(vb));
    // S_FALSE tells the caller that the pairs were taken over byte for byte, without conversion.
    return S_FALSE;
  }
  QkAudioCopyFn copy = QkAudio_GetCopyFunction2(sampleType, valueType);
  if (!copy) return E_FAIL;
  // Through a copy: the state's pairs may be wider than the saved ones.
  BYTE values[QKPEAK_MAX_CHANNELS * 2 * 4];
  std::memcpy(values, saved, size_t(channels) * 2 * size_t(vb));
  copy(state, values, channels * 2, 1.0f);
  return S_OK;
}

QK_API QkAudioPeakResampleFn QkAudioPeak_GetPeakResampleFunction(QKSAMPLETYPE valueType, DWORD reserved) {
  if (reserved != 0) return nullptr;
  switch (PairValueType(valueType)) {
    case QKSAMPLETYPE_S16: return Decimate<int16_t>;
    case QKSAMPLETYPE_S8: return Decimate<int8_t>;
    case QKSAMPLETYPE_S32: return Decimate<int32_t>;
    case QKSAMPLETYPE_F32: return Decimate<float>;
    default: return nullptr;
  }
}

QK_API HRESULT QkAudioPeak_Resample(QKSAMPLETYPE valueType, void* out, LONG a, LONG b, DWORD phase,
                                    const void* input, DWORD count, LONG channels) {
  QkAudioPeakResampleFn fn = QkAudioPeak_GetPeakResampleFunction(valueType, 0);
  // Decimate writes at most one record per input, so a must not be smaller than b: a group's end
  // then always brings the accumulator back to zero or more. The test also leaves both values
  // non-negative for the casts to DWORD.
  if (!fn || a < b || b < 0) return E_UNEXPECTED;
  // Null buffers are accepted when there is nothing to do, since Decimate returns before using
  // them.
  if (count > 0 && channels > 0 && (!out || !input)) return E_POINTER;
  fn(out, DWORD(a), DWORD(b), phase, input, count, channels);
  return S_OK;
}

namespace qk::peak {

int ValueBytes(QKSAMPLETYPE valueType) {
  switch (valueType) {
    case QKSAMPLETYPE_NONE:
    case QKSAMPLETYPE_S16: return 2;
    case QKSAMPLETYPE_S8: return 1;
    case QKSAMPLETYPE_S32:
    case QKSAMPLETYPE_F32: return 4;
    default: return 0;
  }
}

// Splits frames into equal blocks, measured in frame units and rounded to nearest by adding half
// the divisor. Doubles avoid a 64-bit overflow in the product. Zero frames succeed with a length
// of 0, which QkAudioPeak_CalcMinMax refuses, so callers must handle that case themselves.
bool BlockLength(int64_t frames, int64_t blocks, LONG* length) {
  if (blocks < 1 || frames < 0) return false;
  double l = std::trunc((double(frames) * QKPEAK_FRAME_UNITS + std::trunc(double(blocks / 2))) / double(blocks));
  if (l > 2147483647.0) return false;
  *length = static_cast<LONG>(l);
  return true;
}

// Turns every sample into a pair whose minimum and maximum are equal, as if each block held one
// frame. count is the number of samples over all channels, not frames.
HRESULT SamplesToPairs(QKSAMPLETYPE valueType, void* out, QKSAMPLETYPE sourceType, const void* src, LONG count) {
  const size_t sb = SampleBytes(sourceType);
  valueType = PairValueType(valueType);
  // ValueBytes knows S32, but there is no conversion to it here, so it is turned into 0 and
  // refused.
  const int vb = valueType == QKSAMPLETYPE_S32 ? 0 : ValueBytes(valueType);
  if (sb == 0 || vb == 0) return E_INVALIDARG;
  if (count <= 0) return S_OK;
  const auto* in = static_cast<const BYTE*>(src);
  auto* o = static_cast<BYTE*>(out);
  auto one = [&](LONG i) {
    const BYTE* s = in + size_t(i) * sb;
    BYTE* d = o + size_t(i) * 2 * size_t(vb);
    if (valueType == QKSAMPLETYPE_S8 && sourceType == QKSAMPLETYPE_U8) {
      d[0] = d[1] = static_cast<BYTE>(s[0] ^ 0x80);
      return;
    }
    const double x = Normalised(sourceType, s);
    if (valueType == QKSAMPLETYPE_F32) {
      float v = static_cast<float>(x);
      std::memcpy(d, &v, 4);
      std::memcpy(d + 4, &v, 4);
    } else if (valueType == QKSAMPLETYPE_S16) {
      // Rounds from the full sample, so 24-bit input can differ by one step from the kernels:
      // bytes FF 00 00 give 1 here and 0 there.
      int16_t v = RoundClamp<int16_t>(x * 32768.0, -32768, 32767);
      std::memcpy(d, &v, 2);
      std::memcpy(d + 2, &v, 2);
    } else {
      d[0] = d[1] = static_cast<BYTE>(RoundClamp<int8_t>(x * 128.0, -128, 127));
    }
  };
  // In place, a pair never overwrites a sample not yet read: forwards when a pair is at most a
  // sample wide, backwards otherwise.
  if (2 * size_t(vb) <= sb) {
    for (LONG i = 0; i < count; ++i) one(i);
  } else {
    for (LONG i = count; i-- > 0;) one(i);
  }
  return S_OK;
}

// Widens the pairs in dst to include those in src, one pair per channel. Unlike the neighbouring
// functions, QKSAMPLETYPE_NONE is not read as S16 here but refused.
HRESULT MergePairs(QKSAMPLETYPE valueType, void* dst, const void* src, LONG channels) {
  if (channels < 1) return S_OK;
  switch (valueType) {
    case QKSAMPLETYPE_S16: MergeAll<int16_t>(dst, src, channels); return S_OK;
    case QKSAMPLETYPE_S8: MergeAll<int8_t>(dst, src, channels); return S_OK;
    case QKSAMPLETYPE_S32: MergeAll<int32_t>(dst, src, channels); return S_OK;
    case QKSAMPLETYPE_F32: MergeAll<float>(dst, src, channels); return S_OK;
    default: return E_INVALIDARG;
  }
}

// Merges count consecutive records into one, converting only the final pair of each channel.
// Returns the index after the pairs written, or -1 with nothing written for an empty range or a
// type combination not listed; float records can only be read as float.
LONG ReduceRecords(QKSAMPLETYPE storedType, QKSAMPLETYPE askedType, LONG index, void* out, const void* records,
                   LONG count, LONG channels) {
  if (count < 1 || channels < 1) return -1;
  storedType = PairValueType(storedType);
  askedType = PairValueType(askedType);
  if (storedType == QKSAMPLETYPE_S8) {
    if (askedType == QKSAMPLETYPE_S8) return Reduce<int8_t, int8_t>(index, out, records, count, channels);
    if (askedType == QKSAMPLETYPE_S16) return Reduce<int8_t, int16_t>(index, out, records, count, channels);
    if (askedType == QKSAMPLETYPE_F32) return Reduce<int8_t, float>(index, out, records, count, channels);
  } else if (storedType == QKSAMPLETYPE_S16) {
    if (askedType == QKSAMPLETYPE_S16) return Reduce<int16_t, int16_t>(index, out, records, count, channels);
    if (askedType == QKSAMPLETYPE_S8) return Reduce<int16_t, int8_t>(index, out, records, count, channels);
    if (askedType == QKSAMPLETYPE_F32) return Reduce<int16_t, float>(index, out, records, count, channels);
  } else if (storedType == QKSAMPLETYPE_F32 && askedType == QKSAMPLETYPE_F32) {
    return Reduce<float, float>(index, out, records, count, channels);
  }
  return -1;
}

}  // namespace qk::peak
