// Peak scans per sample type, and frame reversal.
#include "audio/formats/qkpeaks.h"

#include <bit>
#include <cstring>

#include "audio/formats/qkaudiocopy_kernel.h"
#include "audio/formats/qkchannelcopy.h"

namespace {

using qkac::Fmt;

// How a scan rates a sample of each type: its magnitude a in the type's own units, whether a is
// full scale (a run of those clips the channel), and the peak that a maximum a stands for.
template <int T>
struct Rating;

template <>
struct Rating<QKSAMPLETYPE_U8> {
  using A = uint32_t;
  static constexpr size_t kBytes = 1;
  // -128 (byte 0x00) rates 127; the other negative values one less than their magnitude.
  static A Magnitude(const BYTE* p) {
    const int v = int{p[0]} - 128;
    return v >= 0 ? A(v) : v == -128 ? 127 : A(-v < 126 ? -v : 126);
  }
  static bool Full(A a) { return a >= 127; }
  static double Peak(A a) { return a * 0.0078125; }
};
template <>
struct Rating<QKSAMPLETYPE_S8> {
  using A = uint32_t;
  static constexpr size_t kBytes = 1;
  static A Magnitude(const BYTE* p) {
    const int v = static_cast<int8_t>(p[0]);
    return v >= 0 ? A(v) : v == -128 ? 127 : A(-v);
  }
  static bool Full(A a) { return a >= 127; }
  static double Peak(A a) { return a * 0.0078125; }
};
template <>
struct Rating<QKSAMPLETYPE_S16> {
  using A = uint32_t;
  static constexpr size_t kBytes = 2;
  static A Magnitude(const BYTE* p) {
    const int v = Fmt<QKSAMPLETYPE_S16>::Load(p);
    return v >= 0 ? A(v) : v == -32768 ? 32767 : A(-v);
  }
  static bool Full(A a) { return a >= 32767; }
  static double Peak(A a) { return a * qkac::kInScale<16>; }
};

// The magnitude of a 32-bit value, the most negative one rating 2^31 - 1.
inline uint32_t Magnitude32(int32_t v) {
  return v >= 0 ? uint32_t(v) : v == INT32_MIN ? 0x7FFFFFFFu : uint32_t(-v);
}

// Packed 24-bit samples are rated in the top three bytes of a 32-bit value, so both ends of the
// range are full scale.
template <>
struct Rating<QKSAMPLETYPE_S24> {
  using A = uint32_t;
  static constexpr size_t kBytes = 3;
  static A Magnitude(const BYTE* p) {
    return Magnitude32(static_cast<int32_t>(uint32_t(Fmt<QKSAMPLETYPE_S24>::Load(p)) << 8));
  }
  static bool Full(A a) { return a >= 0x7FFFFF00u; }
  static double Peak(A a) { return a * qkac::kInScale<32>; }
};
// A 32-bit word holding a 24-bit value: both ends of the 24-bit range are full scale; a word
// outside the range ends the scan as clipped.
template <>
struct Rating<QKSAMPLETYPE_S24IN32> {
  using A = uint32_t;
  static constexpr size_t kBytes = 4;
  static constexpr bool kEndsOutOfRange = true;
  static A Magnitude(const BYTE* p) { return Magnitude32(Fmt<QKSAMPLETYPE_S24IN32>::Load(p)); }
  static bool OutOfRange(const BYTE* p) {
    const int32_t v = Fmt<QKSAMPLETYPE_S24IN32>::Load(p);
    return v < -8388608 || v > 8388607;
  }
  static bool Full(A a) { return a >= 8388607; }
  static double Peak(A a) { return a * qkac::kInScale<24>; }
};
template <>
struct Rating<QKSAMPLETYPE_S32> {
  using A = uint32_t;
  static constexpr size_t kBytes = 4;
  static A Magnitude(const BYTE* p) { return Magnitude32(Fmt<QKSAMPLETYPE_S32>::Load(p)); }
  static bool Full(A a) { return a == 0x7FFFFFFFu; }
  static double Peak(A a) { return a * qkac::kInScale<32>; }
};
// Doubles are rated by the bit pattern with the sign cleared (so a NaN ranks above infinity).
template <>
struct Rating<QKSAMPLETYPE_F64> {
  using A = uint64_t;
  static constexpr size_t kBytes = 8;
  static A Magnitude(const BYTE* p) {
    uint64_t bits;
    std::memcpy(&bits, p, 8);
    return bits & 0x7FFFFFFFFFFFFFFFull;
  }
  static bool Full(A a) { return a >= 0x3FF0000000000000ull; }  // 1.0
  static double Peak(A a) { return std::bit_cast<double>(a); }
};

template <class R>
concept EndsOutOfRange = R::kEndsOutOfRange;

void Clear(LONG channels, tQKAUDIO_FINDPEAK* records) {
  for (LONG c = 0; c < channels; ++c) records[c] = {0.0f, 0, FALSE};
}

// The scan with clip runs, one channel after the other.
template <int T>
void ScanRuns(LONG channels, LONG clipRun, const void* samples, LONG frames, tQKAUDIO_FINDPEAK* records) {
  using R = Rating<T>;
  if (channels < 1) return;
  if (frames < 1) return Clear(channels, records);
  const size_t stride = size_t(channels) * R::kBytes;
  for (LONG c = 0; c < channels; ++c) {
    const BYTE* p = static_cast<const BYTE*>(samples) + size_t(c) * R::kBytes;
    typename R::A max = 0;
    LONG index = 0, run = 0;
    bool clipped = false;
    for (LONG i = 0; i < frames; ++i, p += stride) {
      const typename R::A a = R::Magnitude(p);
      if (a >= max) {
        max = a;
        index = i;
      }
      if constexpr (EndsOutOfRange<R>) {
        if (R::OutOfRange(p)) {
          clipped = true;
          break;
        }
      }
      if (!R::Full(a)) {
        run = 0;
      } else if (++run >= clipRun) {
        clipped = true;
        break;
      }
    }
    tQKAUDIO_FINDPEAK& r = records[c];
    r.peak = static_cast<float>(R::Peak(max));
    r.position = index - run;
    // Unsigned 8-bit: a sample at either end of the range clips the channel by itself.
    if constexpr (T == QKSAMPLETYPE_U8) clipped = clipped || r.peak == 0.9921875f;
    r.clipped = clipped ? TRUE : FALSE;
  }
}

// Singles: no runs and no early end. The channel is clipped when any magnitude exceeds 1.0
// (bit patterns above 0x3F800000); the peak is the largest magnitude, at its last occurrence.
struct FloatPeak {
  uint32_t max = 0;
  LONG index = 0;
  bool over = false;
  void Add(const BYTE* p, LONG i) {
    uint32_t a;
    std::memcpy(&a, p, 4);
    a &= 0x7FFFFFFFu;
    if (a >= max) {
      max = a;
      index = i;
    }
    over = over || a > 0x3F800000u;
  }
  tQKAUDIO_FINDPEAK Record() const { return {std::bit_cast<float>(max), index, over ? TRUE : FALSE}; }
};

void ScanFloat(LONG channels, LONG, const void* samples, LONG frames, tQKAUDIO_FINDPEAK* records) {
  if (channels < 1) return;
  if (frames < 1) return Clear(channels, records);
  const auto* s = static_cast<const BYTE*>(samples);
  if (channels == 1) {
    FloatPeak m;
    for (LONG i = 0; i < frames; ++i) m.Add(s + size_t(i) * 4, i);
    records[0] = m.Record();
  } else if (channels == 2) {
    FloatPeak l, r;
    for (LONG i = 0; i < frames; ++i) {
      l.Add(s + size_t(i) * 8, i);
      r.Add(s + size_t(i) * 8 + 4, i);
    }
    records[0] = l.Record();
    records[1] = r.Record();
  } else {
    const size_t stride = size_t(channels) * 4;
    for (LONG c = 0; c < channels; ++c) {
      FloatPeak m;
      const BYTE* p = s + size_t(c) * 4;
      for (LONG i = 0; i < frames; ++i, p += stride) m.Add(p, i);
      records[c] = m.Record();
    }
  }
}

}  // namespace

QK_API QkAudioFindPeaksFn QkAudio_GetFindPeaksFunction(const WAVEFORMATEX* format) {
  switch (QkAudio_GetSampleType(format)) {
    case QKSAMPLETYPE_U8: return ScanRuns<QKSAMPLETYPE_U8>;
    case QKSAMPLETYPE_S8: return ScanRuns<QKSAMPLETYPE_S8>;
    case QKSAMPLETYPE_S16: return ScanRuns<QKSAMPLETYPE_S16>;
    case QKSAMPLETYPE_S24: return ScanRuns<QKSAMPLETYPE_S24>;
    case QKSAMPLETYPE_S24IN32: return ScanRuns<QKSAMPLETYPE_S24IN32>;
    case QKSAMPLETYPE_S32: return ScanRuns<QKSAMPLETYPE_S32>;
    case QKSAMPLETYPE_F64: return ScanRuns<QKSAMPLETYPE_F64>;
    case QKSAMPLETYPE_F32: return ScanFloat;
    default: return nullptr;
  }
}

QK_API HRESULT QkAudio_FindPeaks(const WAVEFORMATEX* format, LONG clipRun, const void* samples, DWORD frames,
                                 tQKAUDIO_FINDPEAK* records) {
  if (frames == 0) return S_OK;
  const QkAudioFindPeaksFn fn = QkAudio_GetFindPeaksFunction(format);
  if (!fn) return E_NOTIMPL;
  if (frames > 0x7FFFFFFFu) return E_INVALIDARG;
  fn(format->nChannels, clipRun, samples, LONG(frames), records);
  return S_OK;
}

QK_API HRESULT QkAudio_Reverse(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat,
                               const void* src, DWORD frames, float gain) {
  if (frames == 0) return S_OK;
  if (dstFormat->nChannels == 0) return E_INVALIDARG;
  if (dst != src || static_cast<double>(gain) != 1.0 ||
      QkAudio_GetSampleType(dstFormat) != QkAudio_GetSampleType(srcFormat))
    QkAudio_CopyFrames(dstFormat, dst, srcFormat, src, frames, gain);  // without a kernel dst stays as it was
  const size_t frame = size_t(dstFormat->nBlockAlign / dstFormat->nChannels) * srcFormat->nChannels;
  auto* p = static_cast<BYTE*>(dst);
  BYTE swap[256];
  for (size_t i = 0, j = size_t(frames) - 1; i < j; ++i, --j) {
    BYTE* a = p + i * frame;
    BYTE* b = p + j * frame;
    // Frames larger than the swap buffer are exchanged piece by piece.
    for (size_t done = 0; done < frame; done += sizeof swap) {
      const size_t n = frame - done < sizeof swap ? frame - done : sizeof swap;
      std::memcpy(swap, a + done, n);
      std::memcpy(a + done, b + done, n);
      std::memcpy(b + done, swap, n);
    }
  }
  return S_OK;
}
