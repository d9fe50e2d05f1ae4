// Linear-interpolation kernels of the first-generation converter: float and double on the
// converter's phase (with the anti-alias filter), the integer types on the integer phase in their
// own scale, and a general path for the other types.
//
// Downsampling reads the source through a two-frame window of copies, frame k at the latest before
// output k is written: the caller's source is never written (the filter runs on the copies), and
// converting in place gives the same result as converting between separate buffers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/dsp/qkresample_kernels.h"

namespace qkresample {
namespace {

// Frames i - 1 and i of the source, read in increasing order; float frames pass the filter when
// one is given.
template <class T, class V>
struct Window {
  const uint8_t* src;
  int ch;
  size_t frameBytes;
  CQkIIR* filter;
  int64_t cur = -1;
  V a[QKRESAMPLE_MAX_CHANNELS], b[QKRESAMPLE_MAX_CHANNELS];

  Window(const void* s, int channels, CQkIIR* f)
      : src(static_cast<const uint8_t*>(s)), ch(channels), frameBytes(size_t{T::kBytes} * channels), filter(f) {}

  void Advance() {
    std::memcpy(a, b, sizeof(V) * ch);
    ++cur;
    const uint8_t* p = src + frameBytes * static_cast<size_t>(cur);
    if constexpr (T::kFloat) {
      if (filter) {
        if constexpr (T::kBytes == 4) {
          float f[QKRESAMPLE_MAX_CHANNELS];
          std::memcpy(f, p, frameBytes);
          filter->ProcessFloat(f, f, 1, 0);
          for (int c = 0; c < ch; ++c) b[c] = f[c];
        } else {
          std::memcpy(b, p, frameBytes);
          filter->ProcessDouble(b, b, 1, 0);
        }
        return;
      }
    }
    for (int c = 0; c < ch; ++c) b[c] = T::Get(p + c * T::kBytes);
  }
  // Makes frame n the newest of the window.
  void To(int64_t n) {
    while (cur < n) Advance();
  }
  const V* Frame(int64_t n) const { return n == cur ? b : a; }
};

template <class T>
double FloatLerp(double a, double b, double f) {
  if constexpr (T::kBytes == 4) return a + static_cast<double>(static_cast<float>(b - a)) * f;
  return a + (b - a) * f;
}

// Output k of a block lies on the converter's track (Track): its frame i (from the block's first
// frame, -1 being the previous frame) and the fraction f towards frame i + 1.
struct At {
  int64_t i;
  double f;
  explicit At(const Track& t) {
    const double x = t.At(), fx = std::floor(x);
    i = static_cast<int64_t>(fx - t.origin);
    f = x - fx;
  }
};

template <class T>
int32_t FloatKernel(tQKRESAMPLEINSTANCE* r, uint8_t* dst, int32_t D, const uint8_t* src, int32_t S, bool filterOn) {
  const int ch = r->channels;
  const size_t fb = size_t{T::kBytes} * ch;
  const double step = r->step;
  const Track start = TrackOf(r, r->phase, step);
  if (step >= 1.0) {
    CQkIIR* f = filterOn && !(r->inPlaceFilterOnly && dst != src) ? r->filter : nullptr;
    Window<T, double> w(src, ch, f);
    Track t = start;
    for (int32_t k = 0; k < D; ++k, t.Next()) {
      const At a(t);
      uint8_t* o = dst + fb * k;
      w.To(std::min<int64_t>(k, S - 1));  // frame k is read before output k may overwrite it
      if (a.i < 0) {
        // before the block's first frame: between the previous frame and it
        w.To(0);
        for (int c = 0; c < ch; ++c) T::Put(o + c * T::kBytes, FloatLerp<T>(r->prev[c], w.b[c], a.f));
      } else if (a.f == 0 || a.i + 1 >= S) {
        const int64_t i = a.i > S - 1 ? S - 1 : a.i;
        w.To(i);
        const double* s = w.Frame(i);
        for (int c = 0; c < ch; ++c) T::Put(o + c * T::kBytes, s[c]);
      } else {
        w.To(a.i + 1);
        for (int c = 0; c < ch; ++c) T::Put(o + c * T::kBytes, FloatLerp<T>(w.a[c], w.b[c], a.f));
      }
    }
    w.To(S - 1);
    std::memcpy(r->prev, w.b, sizeof(double) * ch);
    t.Rebase(S);
    StoreTrack(t, r);
    r->phase = t.Phase();
    return D;
  }
  const int b = r->dstCountMode ? 1 : 0;
  const int64_t rem = S - 1 - b > 0 ? S - 1 - b : 0;
  double remembered[QKRESAMPLE_MAX_CHANNELS];
  for (int c = 0; c < ch; ++c) remembered[c] = T::Get(src + fb * rem + c * T::kBytes);
  // Outputs 0 .. k0 - 1 lie before the block's first frame.
  int32_t k0 = 0;
  for (Track t = start; k0 < D && t.Phase() < 0; t.Next()) ++k0;
  // From the last output down, so that the destination may share the source: each position from
  // the track (within an anchor's span one output back is one count back).
  Track t = start.Ahead(D > 0 ? D - 1 : 0);
  for (int32_t k = D - 1; k >= k0; --k) {
    const At a(t);
    const uint8_t* s0 = src + fb * a.i;
    uint8_t* o = dst + fb * k;
    if (a.f == 0 || a.i + 1 >= S) {
      for (int c = 0; c < ch; ++c) T::Put(o + c * T::kBytes, T::Get(s0 + c * T::kBytes));
    } else {
      for (int c = 0; c < ch; ++c) {
        const double x = T::Get(s0 + c * T::kBytes), y = T::Get(s0 + fb + c * T::kBytes);
        T::Put(o + c * T::kBytes, FloatLerp<T>(x, y, a.f));
      }
    }
    if (t.n > 0)
      --t.n;
    else if (k > k0)
      t = start.Ahead(k - 1);
  }
  double first[QKRESAMPLE_MAX_CHANNELS];
  for (int c = 0; c < ch; ++c) first[c] = T::Get(src + c * T::kBytes);
  t = start;
  for (int32_t k = 0; k < k0; ++k, t.Next()) {
    const At a(t);
    for (int c = 0; c < ch; ++c) T::Put(dst + fb * k + c * T::kBytes, FloatLerp<T>(r->prev[c], first[c], a.f));
  }
  // A block that only hands over the look-ahead frame consumes nothing: that frame comes again,
  // and the previous frame stays the last one consumed.
  if (S - b > 0) std::memcpy(r->prev, remembered, sizeof(double) * ch);
  if (filterOn && D > 0) {
    if constexpr (T::kBytes == 4)
      r->filter->ProcessFloat(reinterpret_cast<float*>(dst), reinterpret_cast<float*>(dst), D, 0);
    else
      r->filter->ProcessDouble(reinterpret_cast<double*>(dst), reinterpret_cast<double*>(dst), D, 0);
  }
  t = start.Ahead(D);
  t.Rebase(S - b);
  StoreTrack(t, r);
  r->phase = t.Phase();
  return D;
}

template <class T>
int64_t IntAt(const int64_t* s0, const int64_t* s1, int c, int64_t P, int64_t dr) {
  const int64_t rem = P % dr;
  return rem == 0 ? s0[c] : LerpInt(s0[c], s1[c], static_cast<double>(rem), static_cast<double>(dr));
}

template <class T>
int32_t IntKernel(tQKRESAMPLEINSTANCE* r, uint8_t* dst, int32_t D, const uint8_t* src, int32_t S) {
  const int ch = r->channels;
  const size_t fb = size_t{T::kBytes} * ch;
  const int64_t sr = r->srcRate, dr = r->dstRate;
  const int64_t P0 = r->intPhase;
  const int b = r->dstCountMode ? 1 : 0;
  int64_t trPrev[QKRESAMPLE_MAX_CHANNELS];
  for (int c = 0; c < ch; ++c) trPrev[c] = static_cast<int64_t>(r->prev[c]);
  auto head = [&](uint8_t* o, const int64_t* s0, int64_t Pk) {
    for (int c = 0; c < ch; ++c)
      T::Put(o + c * T::kBytes, LerpInt(trPrev[c], s0[c], static_cast<double>(Pk + dr), static_cast<double>(dr)));
  };
  int64_t Pend;
  int64_t remIndex;
  if (sr >= dr) {
    Window<T, int64_t> w(src, ch, nullptr);
    int64_t P = P0;
    int32_t k = 0;
    if (P < 0 && D >= 1) {
      w.To(0);
      head(dst, w.b, P);
      P += sr;
      k = 1;
    }
    for (; k < D; ++k, P += sr) {
      int64_t i = static_cast<int64_t>(static_cast<double>(P) / static_cast<double>(dr));
      uint8_t* o = dst + fb * k;
      w.To(std::min<int64_t>(k, S - 1));  // frame k is read before output k may overwrite it
      if (P % dr == 0 || i + 1 >= S) {
        if (i > S - 1) i = S - 1;
        w.To(i);
        const int64_t* s = w.Frame(i);
        for (int c = 0; c < ch; ++c) T::Put(o + c * T::kBytes, s[c]);
      } else {
        w.To(i + 1);
        for (int c = 0; c < ch; ++c) T::Put(o + c * T::kBytes, IntAt<T>(w.a, w.b, c, P, dr));
      }
    }
    Pend = P0 + D * sr - S * dr;
    w.To(S - 1);
    for (int c = 0; c < ch; ++c) r->prev[c] = static_cast<double>(w.b[c]);
    remIndex = -1;
  } else {
    remIndex = S - 1 - b > 0 ? S - 1 - b : 0;
    int64_t remembered[QKRESAMPLE_MAX_CHANNELS];
    for (int c = 0; c < ch; ++c) remembered[c] = T::Get(src + fb * remIndex + c * T::kBytes);
    int32_t k0 = 0;
    while (k0 < D && P0 + k0 * sr < 0) ++k0;
    int64_t s0v[QKRESAMPLE_MAX_CHANNELS], s1v[QKRESAMPLE_MAX_CHANNELS];
    for (int32_t k = D - 1; k >= k0; --k) {
      const int64_t P = P0 + k * sr;
      const int64_t i = static_cast<int64_t>(static_cast<double>(P) / static_cast<double>(dr));
      const uint8_t* s = src + fb * i;
      uint8_t* o = dst + fb * k;
      if (P % dr == 0 || i + 1 >= S) {
        for (int c = 0; c < ch; ++c) T::Put(o + c * T::kBytes, T::Get(s + c * T::kBytes));
      } else {
        for (int c = 0; c < ch; ++c) {
          s0v[c] = T::Get(s + c * T::kBytes);
          s1v[c] = T::Get(s + fb + c * T::kBytes);
        }
        for (int c = 0; c < ch; ++c) T::Put(o + c * T::kBytes, IntAt<T>(s0v, s1v, c, P, dr));
      }
    }
    for (int c = 0; c < ch; ++c) s0v[c] = T::Get(src + c * T::kBytes);
    for (int32_t k = 0; k < k0; ++k) head(dst + fb * k, s0v, P0 + k * sr);
    if (S - b > 0)
      for (int c = 0; c < ch; ++c) r->prev[c] = static_cast<double>(remembered[c]);
    Pend = P0 + D * sr - (S - b) * dr;
    remIndex = -1;
  }
  if (remIndex >= 0)
    for (int c = 0; c < ch; ++c) r->prev[c] = static_cast<double>(T::Get(src + fb * remIndex + c * T::kBytes));
  r->intPhase = static_cast<int32_t>(Pend);
  r->phase = static_cast<double>(Pend) / static_cast<double>(dr);
  return D;
}

// General path: block-local positions, samples as doubles in [-1, 1).
double ReadGeneral(uint32_t type, const uint8_t* p) {
  switch (type) {
    case 16:
      return static_cast<int8_t>(p[0] ^ 0x80) / 128.0;
    case 49:
      return static_cast<int8_t>(p[0]) / 128.0;
    case 17:
      return static_cast<double>(S16::Get(p)) / 32768.0;
    case 64:
      return static_cast<int16_t>((p[0] << 8) | p[1]) / 32768.0;
    case 18:
      return static_cast<double>(S24::Get(p)) / 256.0 / 8388608.0;
    case 65:
      return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8)) / 256.0 /
             8388608.0;
    case 48:
      return static_cast<double>(S32::Get(p)) / 8388608.0;
    case 19:
      return static_cast<double>(S32::Get(p)) / 2147483648.0;
    case 66:
      return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]) /
             2147483648.0;
    case 32:
      return F32::Get(p);
    case 33:
      return F64::Get(p);
    default:
      return 0;
  }
}

int64_t ToInt(double y, double scale, double lo, double hi) {
  double v = y * scale;
  if (!(v >= lo)) v = lo;  // NaN to the low end
  if (v > hi) v = hi;
  return static_cast<int64_t>(std::nearbyint(v));
}

void WriteGeneral(uint32_t type, uint8_t* p, double y) {
  switch (type) {
    case 16:
      p[0] = static_cast<uint8_t>(ToInt(y, 128, -128, 127) ^ 0x80);
      break;
    case 49:
      p[0] = static_cast<uint8_t>(ToInt(y, 128, -128, 127));
      break;
    case 17:
      S16::Put(p, ToInt(y, 32768, -32768, 32767));
      break;
    case 64: {
      const uint16_t v = static_cast<uint16_t>(ToInt(y, 32768, -32768, 32767));
      p[0] = static_cast<uint8_t>(v >> 8);
      p[1] = static_cast<uint8_t>(v);
      break;
    }
    case 18:
    case 65: {
      const uint32_t v = static_cast<uint32_t>(ToInt(y, 8388608, -8388608, 8388607));
      const int lo = type == 18 ? 0 : 2, hi = type == 18 ? 2 : 0;
      p[lo] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
      p[hi] = static_cast<uint8_t>(v >> 16);
      break;
    }
    case 48:
      S32::Put(p, ToInt(y, 8388608, -8388608, 8388607));
      break;
    case 19:
      S32::Put(p, ToInt(y, 2147483648.0, -2147483648.0, 2147483647.0));
      break;
    case 66: {
      const uint32_t v = static_cast<uint32_t>(ToInt(y, 2147483648.0, -2147483648.0, 2147483647.0));
      p[0] = static_cast<uint8_t>(v >> 24);
      p[1] = static_cast<uint8_t>(v >> 16);
      p[2] = static_cast<uint8_t>(v >> 8);
      p[3] = static_cast<uint8_t>(v);
      break;
    }
    case 32:
      F32::Put(p, y);
      break;
    case 33:
      F64::Put(p, y);
      break;
    default:
      break;
  }
}

int32_t General(const tQKRESAMPLEINSTANCE* r, uint8_t* dst, int32_t D, const uint8_t* src, int32_t S) {
  const uint32_t type = r->sampleType;
  const uint32_t bps = BytesPerSample(type);
  if (bps == 0) return D;
  const int ch = r->channels;
  const size_t fb = size_t{bps} * ch;
  auto one = [&](int32_t k, double p) {
    if (p < 0) p = 0;
    int64_t i = static_cast<int64_t>(p);
    if (i > S - 1) i = S - 1;
    const double f = p - static_cast<double>(i);
    double y[QKRESAMPLE_MAX_CHANNELS];
    for (int c = 0; c < ch; ++c) {
      const double a = ReadGeneral(type, src + fb * i + bps * c);
      y[c] = (f == 0 || i + 1 >= S) ? a : a + (ReadGeneral(type, src + fb * (i + 1) + bps * c) - a) * f;
    }
    for (int c = 0; c < ch; ++c) WriteGeneral(type, dst + fb * k + bps * c, y[c]);
  };
  if (r->step >= 1.0) {
    for (int32_t k = 0; k < D; ++k) one(k, k * r->step);
  } else {
    for (int32_t k = D - 1; k >= 0; --k) one(k, (S - 1) - (D - 1 - k) * r->step);
  }
  return D;
}

}  // namespace

int32_t Linear(tQKRESAMPLEINSTANCE* r, void* dstv, int32_t D, const void* srcv, int32_t S) {
  // Nothing to interpolate from: no outputs, and the stream state stays. A block too short for
  // an output still moves the phase and the previous frame past its frames.
  if (S <= 0 || D < 0) return 0;
  auto* dst = static_cast<uint8_t*>(dstv);
  const auto* src = static_cast<const uint8_t*>(srcv);
  switch (r->sampleType) {
    case 32:
      return FloatKernel<F32>(r, dst, D, src, S, FilterOn(r));
    case 33:
      return FloatKernel<F64>(r, dst, D, src, S, FilterOn(r));
    case 16:
      return IntKernel<U8>(r, dst, D, src, S);
    case 17:
      return IntKernel<S16>(r, dst, D, src, S);
    case 18:
      return IntKernel<S24>(r, dst, D, src, S);
    case 19:
    case 48:
      return IntKernel<S32>(r, dst, D, src, S);
    default:
      return General(r, dst, D, src, S);
  }
}

}  // namespace qkresample
