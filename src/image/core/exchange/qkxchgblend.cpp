// The blend operations of the pixel exchange: twenty blend indices, each with a one-pixel form
// (aPixel[1], the incoming pixel, into aPixel[0], the pixel under it) and a four-pixel form (the
// second record's four pixels into the first record's four), in a 16-bit version (rows 0 and 1,
// also given to the float kind's records) and an 8-bit version (rows 2 and 3, which differ only in
// blend 3); blends 4 and 5 add the colour-key mask and the key-preserving sample.
//
// d is the pixel under, s the incoming pixel, c the blend colour, t/w/e the three amounts. Mixing
// is lerp(a, b, k) = a + floor((b - a) * k / 2^n), which stops one unit short of b at the largest
// k. Where a formula would leave the channel range the result is limited, never wrapped.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "image/core/exchange/qkxchg.h"

namespace {

using BlParams = tQKDIBXCHGPARAMS;

struct BlPixel {
  int c[4];  // blue, green, red, alpha
};

// The two channel widths: access to the record's pixels and blend parameters.
struct Wide {
  static constexpr int kMax = 65535, kShift = 16;
  using Lut = WORD;
  static BlPixel Get(const BlParams* x, int i) {
    const tQKPIXEL64& p = x->aPixel.p16[i];
    return {{p.b, p.g, p.r, p.a}};
  }
  static void Put(BlParams* x, int i, const BlPixel& v) {
    x->aPixel.p16[i] = {WORD(v.c[0]), WORD(v.c[1]), WORD(v.c[2]), WORD(v.c[3])};
  }
  static BlPixel Colour(const BlParams* x) {
    const WORD* c = x->blend.colour16;
    return {{c[0], c[1], c[2], c[3]}};
  }
  static int64_t Amount(const BlParams* x) { return x->blend.amount16; }
  static int Weight(const BlParams* x) { return x->blend.weight16; }
  static int Extra(const BlParams* x) { return x->blend.extra16; }
  static const Lut* Table(const BlParams* x) { return x->pLut16; }
};
struct Narrow {
  static constexpr int kMax = 255, kShift = 8;
  using Lut = BYTE;
  static BlPixel Get(const BlParams* x, int i) {
    const tQKXCHGPIXEL8& p = x->aPixel.p8[i];
    return {{p.b, p.g, p.r, p.a}};
  }
  static void Put(BlParams* x, int i, const BlPixel& v) {
    tQKXCHGPIXEL8& p = x->aPixel.p8[i];
    p.b = BYTE(v.c[0]);
    p.g = BYTE(v.c[1]);
    p.r = BYTE(v.c[2]);
    p.a = BYTE(v.c[3]);
  }
  static BlPixel Colour(const BlParams* x) {
    const BYTE* c = x->blend.colour8;
    return {{c[0], c[1], c[2], c[3]}};
  }
  static int64_t Amount(const BlParams* x) { return x->blend.amount8; }
  static int Weight(const BlParams* x) { return x->blend.weight8; }
  static int Extra(const BlParams* x) { return x->blend.extra8; }
  static const Lut* Table(const BlParams* x) { return x->pLut8; }
};

template <class K>
inline int Lerp(int a, int b, int64_t k) {
  const int64_t n = int64_t(b - a) * k;
  if (K::kShift == 16) return a + int(n >> 16);  // floor
  return a + int(n / 256);                       // toward zero
}
template <class K>
inline int Limit(int64_t v) {
  return v < 0 ? 0 : (v > K::kMax ? K::kMax : int(v));
}
inline int Distance(const BlPixel& x, const BlPixel& y) {
  return std::abs(x.c[0] - y.c[0]) + std::abs(x.c[1] - y.c[1]) + std::abs(x.c[2] - y.c[2]);
}
inline int MaxColour(const BlPixel& x) { return std::max(x.c[0], std::max(x.c[1], x.c[2])); }

// The blend of index N with the parameters of record prm: d is replaced by the result.
template <int N, class K, bool Alt>
void Mix(BlPixel& d, const BlPixel& s, const BlParams* prm) {
  constexpr int kMax = K::kMax;
  const int64_t t = K::Amount(prm);
  const int w = K::Weight(prm), e = K::Extra(prm);
  if constexpr (N == 0 || N == 9 || N == 10) {
    d = s;
  } else if constexpr (N == 1) {
    for (int i = 0; i < 4; ++i) d.c[i] = Lerp<K>(d.c[i], s.c[i], s.c[3]);
  } else if constexpr (N == 2) {
    // Over, with the incoming pixel's colour already weighted by its alpha: d * (1 - s.A) + s, so
    // that an opaque incoming pixel replaces d and a clear one (colour 0) leaves it.
    for (int i = 0; i < 4; ++i) d.c[i] = Limit<K>(int64_t(d.c[i]) * (kMax - s.c[3]) / kMax + s.c[i]);
  } else if constexpr (N == 3) {
    if (K::kShift == 8 && !Alt) {
      // The quick cross-fade of row 2: weights in sixteenths, so w = 255 gives s and w = 0 gives d.
      const int k = (w + 8) >> 4;
      for (int i = 0; i < 4; ++i) d.c[i] = (d.c[i] * (16 - k) + s.c[i] * k) >> 4;
    } else {
      for (int i = 0; i < 4; ++i) d.c[i] = Lerp<K>(d.c[i], s.c[i], w);
    }
  } else if constexpr (N == 4) {
    if (Distance(s, K::Colour(prm)) > t) d = s;
  } else if constexpr (N == 5) {
    if (Distance(s, K::Colour(prm)) > t)
      for (int i = 0; i < 4; ++i) d.c[i] = Lerp<K>(d.c[i], s.c[i], w);
  } else if constexpr (N == 6) {
    if (Distance(s, K::Colour(prm)) > t) {
      for (int i = 0; i < 4; ++i) d.c[i] = Lerp<K>(d.c[i], s.c[i], w);
    } else {
      const double m = double(MaxColour(s) + 1);
      for (int i = 0; i < 3; ++i) d.c[i] = Limit<K>(Lerp<K>(d.c[i], int(std::trunc(d.c[i] * m / kMax)), e));
    }
  } else if constexpr (N == 7) {
    if (Distance(s, K::Colour(prm)) > t) {
      const double ratio = double(MaxColour(d) + 1) / double(MaxColour(s) + 1);
      for (int i = 0; i < 3; ++i) {
        const int target = int(std::min(double(kMax), std::trunc(d.c[i] * ratio)));
        d.c[i] = Lerp<K>(s.c[i], target, e);
      }
    }
  } else if constexpr (N == 8) {
    for (int i = 0; i < 4; ++i) d.c[i] = std::abs(d.c[i] - s.c[i]);
  } else if constexpr (N == 11) {
    const BlPixel c = K::Colour(prm);
    for (int i = 0; i < 3; ++i) d.c[i] = Lerp<K>(s.c[i], c.c[i], w);
  } else if constexpr (N == 12) {
    for (int i = 0; i < 4; ++i) d.c[i] = Lerp<K>(d.c[i], kMax - s.c[i], w);
  } else if constexpr (N == 13) {
    const int g = (s.c[0] + s.c[1] + s.c[2]) / 3;
    for (int i = 0; i < 3; ++i) d.c[i] = Lerp<K>(d.c[i], g, w);
    d.c[3] = Lerp<K>(d.c[3], s.c[3], w);
  } else if constexpr (N == 14) {
    const BlPixel c = K::Colour(prm);
    for (int i = 0; i < 3; ++i) {
      const int64_t over = int64_t(c.c[i] - d.c[i]) * s.c[3];
      d.c[i] = Limit<K>(int64_t(d.c[i]) + s.c[i] - c.c[i] + over / (int64_t(kMax) + 1));
    }
  } else if constexpr (N == 15) {
    const BlPixel c = K::Colour(prm);
    double sum = 0;
    for (int i = 0; i < 3; ++i) sum += double(d.c[i] - c.c[i]) * double(d.c[i] - c.c[i]);
    int g = Limit<K>(int64_t(std::trunc(std::sqrt(sum) / std::sqrt(3.0))));
    if (const auto* lut = K::Table(prm)) g = lut[g];
    d.c[0] = d.c[1] = d.c[2] = g;
  } else if constexpr (N == 17) {
    // Levels: below e black, above e + t full, linear between (t is the span above e; a span of 0
    // is a step at e).
    const double g = double(d.c[0] + d.c[1] + d.c[2]) / 3.0;
    int v;
    if (g < e)
      v = 0;
    else if (g > double(t) + e)
      v = kMax;
    else if (t <= 0)
      v = g > e ? kMax : 0;
    else
      v = Limit<K>(int64_t(std::trunc((g - e) * kMax / double(t))));
    if (const auto* lut = K::Table(prm)) v = lut[v];
    d.c[0] = d.c[1] = d.c[2] = v;
  } else if constexpr (N == 19) {
    for (int i = 0; i < 4; ++i) d.c[i] = Limit<K>(int64_t(d.c[i]) + ((int64_t(s.c[i]) * w) >> K::kShift));
  }
  // 16 and 18: nothing.
}

template <int N, class K, bool Alt>
void Blend1(BlParams* x) {
  BlPixel d = K::Get(x, 0);
  Mix<N, K, Alt>(d, K::Get(x, 1), x);
  K::Put(x, 0, d);
}

template <int N, class K, bool Alt>
void Blend4(BlParams* x, BlParams* in) {
  for (int k = 0; k < 4; ++k) {
    BlPixel d = K::Get(x, k);
    Mix<N, K, Alt>(d, K::Get(in, k), in);
    K::Put(x, k, d);
  }
}

// Blends 4 and 5: the key mask, and the block sample that keeps a key-coloured neighbour exact.
template <class K>
void KeyMask(BlParams* x) {
  const BlPixel s = K::Get(x, 1);
  const BlPixel out = Distance(s, K::Colour(x)) > K::Amount(x) ? BlPixel{{K::kMax, K::kMax, 0, 0}} : BlPixel{};
  K::Put(x, 0, out);
}

template <class K>
void KeySample(BlParams* x) {
  const BlPixel c = K::Colour(x);
  const int64_t t = K::Amount(x);
  BlPixel p[4];
  for (int i = 0; i < 4; ++i) p[i] = K::Get(x, i);
  for (int i = 0; i < 4; ++i)
    if (Distance(p[i], c) <= t) {
      K::Put(x, 0, p[i]);
      return;
    }
  const unsigned fx = x->nFracX & 0x3FFF, fy = x->nFracY & 0x3FFF;
  const int64_t w00 = ((16384 - fx) * (16384 - fy)) >> 14, w10 = ((16384 - fy) * fx) >> 14,
                w01 = ((16384 - fx) * fy) >> 14, w11 = (fx * fy) >> 14;
  BlPixel out;
  for (int i = 0; i < 4; ++i)
    out.c[i] = int((p[0].c[i] * w00 + p[1].c[i] * w10 + p[2].c[i] * w01 + p[3].c[i] * w11) >> 14);
  K::Put(x, 0, out);
}

template <int N, class K, bool Alt>
constexpr qk::xchg::BlendEntry BlendRowEntry() {
  if constexpr (N == 4 || N == 5) return {Blend1<N, K, Alt>, Blend4<N, K, Alt>, KeyMask<K>, KeySample<K>};
  return {Blend1<N, K, Alt>, Blend4<N, K, Alt>, nullptr, nullptr};
}

template <class K, bool Alt, int... N>
constexpr std::array<qk::xchg::BlendEntry, sizeof...(N)> Row(std::integer_sequence<int, N...>) {
  return {BlendRowEntry<N, K, Alt>()...};
}

}  // namespace

namespace qk::xchg {

constexpr std::array<BlendEntry, kBlends> kBlendTable[kBlendRows] = {
    Row<Wide, false>(std::make_integer_sequence<int, kBlends>{}),
    Row<Wide, true>(std::make_integer_sequence<int, kBlends>{}),
    Row<Narrow, false>(std::make_integer_sequence<int, kBlends>{}),
    Row<Narrow, true>(std::make_integer_sequence<int, kBlends>{})};

}  // namespace qk::xchg
