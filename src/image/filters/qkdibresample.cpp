// Resampling copies: cubic convolution, block averages and area averages.
#include "image/filters/qkdibresample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace {

// Resamples a clipped source region onto a clipped destination region, by cubic weights or by
// averaging. Each entry point lets RsPrepare turn its arguments into two RsSide values, then picks
// the 8-bit or the float instance of its template by pixel size. Source positions advance in fixed
// point with 14 fraction bits: the shifted value selects a pixel and the remainder sets the
// weights. The step comes from the sizes after clipping, so clipping just one side changes the
// scale. The cubic weight table is the only shared state and is filled once, on first use.
constexpr int64_t kRsOne = 16384;  // one pixel in 1/16384

// One clipped side: first pixel, size and stride.
struct RsSide {
  BYTE* first;
  // At least 1 each once RsClip has succeeded, so they can be divided by. They are 64-bit because
  // a width of 131072 times 16384 already exceeds a signed 32-bit value.
  int64_t w, h;
  INT32 stride;
  int px;  // bytes per pixel: 4 or 16
  BYTE* At(int64_t x, int64_t y) const {
    return reinterpret_cast<BYTE*>(reinterpret_cast<uintptr_t>(first) + uintptr_t(y * stride + x * px));
  }
};

// The rectangle (null: the bounds) clipped to the bounds; false when empty.
bool RsClip(RsSide& side, const void* bits, const RECT& bounds, INT32 stride, const RECT* rect, int px) {
  const RECT r = rect ? *rect : bounds;
  const int64_t l = std::max(r.left, bounds.left), t = std::max(r.top, bounds.top);
  const int64_t rt = std::min(r.right, bounds.right), b = std::min(r.bottom, bounds.bottom);
  // The side is left unset here, so it must not be used after a false result.
  if (rt <= l || b <= t) return false;
  side.px = px;
  side.stride = stride;
  side.w = rt - l;
  side.h = b - t;
  // The clip's corner is folded into the address, so the loops below count pixels from (0, 0).
  side.first = reinterpret_cast<BYTE*>(reinterpret_cast<uintptr_t>(bits) + uintptr_t(t * stride + l * px));
  return true;
}

// The common front of the three copies: checks, clipping. S_FALSE when there is nothing to do.
HRESULT RsPrepare(RsSide& dst, RsSide& src, void* dstBits, const RECT* dstBounds, INT32 dstStride,
                  const RECT* dstRect, const void* srcBits, const RECT* srcBounds, INT32 srcStride,
                  const RECT* srcRect, INT32 bytesPerPixel) {
  if (!srcBounds || !dstBounds) return E_POINTER;
  // Every size other than 4 is handled as four floats, 16 bytes apart.
  const int px = bytesPerPixel == 4 ? 4 : 16;
  // S_FALSE stays internal: the entry points turn it into S_OK after skipping the copy.
  if (!RsClip(src, srcBits, *srcBounds, srcStride, srcRect, px)) return S_FALSE;
  if (!RsClip(dst, dstBits, *dstBounds, dstStride, dstRect, px)) return S_FALSE;
  return S_OK;
}

// ---- cubic ----

// Weights of the taps at -2, -1, 0, +1 for each fraction t = i / 16384: k(1 + t), k(t), k(1 - t),
// k(2 - t) of the cubic with a = -0.5, as floats and as trunc(weight * 16384).
struct RsCubicTable {
  float f[kRsOne][4];
  INT32 i[kRsOne][4];
};
RsCubicTable g_rsCubic;
std::once_flag g_rsCubicOnce;

// Expects a distance of 0 or more. At t = 0.5 the four taps give -0.0625, 0.5625, 0.5625 and
// -0.0625, which add up to 1; the negative outer weights are why results can leave the range of
// the input.
float RsCubicK(float d) {
  if (d <= 1.0f) return (1.5f * d - 2.5f) * d * d + 1.0f;
  if (d < 2.0f) return (-4.0f - (0.5f * d - 2.5f) * d) * d + 2.0f;
  return 0.0f;
}

const RsCubicTable& RsCubic() {
  // Threads that arrive during the first fill wait for it to finish; afterwards the table is only
  // read, so it needs no lock.
  std::call_once(g_rsCubicOnce, [] {
    for (int n = 0; n < kRsOne; ++n) {
      const float t = float(n) / float(kRsOne);
      const float d[4] = {1.0f + t, t, 1.0f - t, 2.0f - t};
      for (int k = 0; k < 4; ++k) {
        g_rsCubic.f[n][k] = RsCubicK(d[k]);
        // Truncation is toward zero for each weight separately, so the four integers of a fraction
        // can add up to slightly less or more than 16384.
        g_rsCubic.i[n][k] = INT32(g_rsCubic.f[n][k] * float(kRsOne));
      }
    }
  });
  return g_rsCubic;
}

// The signed 32-bit rounding division of the 8-bit cubic passes.
inline INT32 RsRound14(INT32 v) { return (v + 8192) / 16384; }

template <bool kFloat>
void RsCubicCopy(const RsSide& dst, const RsSide& src) {
  using Acc = std::conditional_t<kFloat, float, INT32>;
  // The filter is applied down the columns first, then across the four column results. The 8-bit
  // vertical results are rounded back to pixel units but not clamped, so overshoot survives into
  // the horizontal pass and is cut only at the final store.
  const RsCubicTable& tab = RsCubic();
  // Three source pixels onto two give a step of 3 * 16384 / 2 = 24576, or 1.5 pixels.
  const int64_t xr = src.w * kRsOne / dst.w, yr = src.h * kRsOne / dst.h;
  for (int64_t r = 0; r < dst.h; ++r) {
    // With that step, row 1 is at 8192 + 24576 = 32768, so Y is 2 and fy is 0; its taps are rows
    // 0, 1, 2 and 3, the last clamped to 2 in a source of three rows.
    const int64_t y = 8192 + r * yr, Y = y >> 14;
    const int fy = int(y & (kRsOne - 1));
    const BYTE* rows[4];
    for (int k = 0; k < 4; ++k) rows[k] = src.At(0, std::clamp<int64_t>(Y - 2 + k, 0, src.h - 1));
    // The vertical results of up to four source columns, each in the slot of its column modulo 4:
    // the (clamped) columns of one window are consecutive, so they never share a slot.
    int64_t tag[4] = {-1, -1, -1, -1};
    // A slot is valid only while its tag matches. The tags restart at -1, which no clamped column
    // equals, for each destination row, because the sums depend on that row's taps and fraction.
    Acc vert[4][4];
    BYTE* out = dst.At(0, r);
    for (int64_t c = 0; c < dst.w; ++c, out += dst.px) {
      const int64_t x = 8192 + c * xr, X = x >> 14;
      const int fx = int(x & (kRsOne - 1));
      Acc sum[4] = {};
      for (int k = 0; k < 4; ++k) {
        const int64_t col = std::clamp<int64_t>(X - 2 + k, 0, src.w - 1);
        Acc* v = vert[col & 3];
        // Neighbouring destination pixels often share columns, especially when enlarging, and so
        // do the taps repeated at an edge; only a column new to the window is summed.
        if (tag[col & 3] != col) {
          tag[col & 3] = col;
          Acc s[4] = {};
          for (int j = 0; j < 4; ++j) {
            const BYTE* p = rows[j] + col * src.px;
            for (int ch = 0; ch < 4; ++ch) {
              if constexpr (kFloat) {
                float f;
                std::memcpy(&f, p + 4 * ch, 4);
                s[ch] += f * tab.f[fy][j];
              } else {
                s[ch] += INT32(p[ch]) * tab.i[fy][j];
              }
            }
          }
          for (int ch = 0; ch < 4; ++ch) {
            if constexpr (kFloat)
              v[ch] = s[ch];
            else
              v[ch] = RsRound14(s[ch]);
          }
        }
        for (int ch = 0; ch < 4; ++ch) {
          if constexpr (kFloat)
            sum[ch] += v[ch] * tab.f[fx][k];
          else
            sum[ch] += v[ch] * tab.i[fx][k];
        }
      }
      if constexpr (kFloat) {
        // Only alpha is limited; the float colour channels keep any overshoot below 0 or above 1.
        sum[3] = std::clamp(sum[3], 0.0f, 1.0f);
        std::memcpy(out, sum, 16);
      } else {
        for (int ch = 0; ch < 4; ++ch) out[ch] = BYTE(std::clamp(RsRound14(sum[ch]), 0, 255));
      }
    }
  }
}

// ---- averages ----

// Channel ch of pixel p as a number.
template <bool kFloat>
inline auto RsChannel(const BYTE* p, int ch) {
  // The return type, int64_t or double, is also the type both averaging copies accumulate in,
  // through decltype.
  if constexpr (kFloat) {
    float f;
    std::memcpy(&f, p + 4 * ch, 4);
    return double(f);
  } else {
    return int64_t(p[ch]);
  }
}

template <bool kFloat>
void RsStore(BYTE* out, int ch, double v) {
  if constexpr (kFloat) {
    const float f = float(v);
    std::memcpy(out + 4 * ch, &f, 4);
  } else {
    // Averages are truncated, not rounded: a 2x2 block summing to 47 gives 11.75 and is stored as
    // 11.
    out[ch] = BYTE(std::clamp(std::trunc(v), 0.0, 255.0));
  }
}

// The step of an averaging copy, trunc(w / W * 16384).
int64_t RsRatio(int64_t w, int64_t W) { return int64_t(double(w) / double(W) * double(kRsOne)); }

template <bool kFloat>
void RsPixelate(const RsSide& dst, const RsSide& src) {
  const int64_t xr = RsRatio(src.w, dst.w), yr = RsRatio(src.h, dst.h);
  // The block size is the whole part of the step. Ten pixels onto four give a step of 2.5 and
  // blocks of 2 starting at 0, 2, 5 and 7, so pixels 4 and 9 contribute nothing. The caller has
  // refused enlargement, so bx and by are at least 1 and the division below is defined.
  const int64_t bx = xr / kRsOne, by = yr / kRsOne;
  const double scale = 1.0 / double(bx * by);
  for (int64_t r = 0; r < dst.h; ++r) {
    const int64_t top = (r * yr) >> 14;
    BYTE* out = dst.At(0, r);
    for (int64_t c = 0; c < dst.w; ++c, out += dst.px) {
      const int64_t left = (c * xr) >> 14;
      decltype(RsChannel<kFloat>(nullptr, 0)) sum[4] = {};
      for (int64_t y = top; y < top + by; ++y) {
        const BYTE* p = src.At(left, y);
        for (int64_t x = 0; x < bx; ++x, p += src.px)
          for (int ch = 0; ch < 4; ++ch) sum[ch] += RsChannel<kFloat>(p, ch);
      }
      for (int ch = 0; ch < 4; ++ch) RsStore<kFloat>(out, ch, double(sum[ch]) * scale);
    }
  }
}

// One axis of an area: whole pixels [full0, full1), the partial pixel before them (full0 - 1)
// with weight lead and the one after them (full1) with weight trail, in 1/16384; 0 for none.
struct RsSpan {
  int64_t full0, full1, lead, trail;
};
// For a step of 40960 (2.5 pixels) from p0 = 40960, c0 is 3, f1 is 5, lead is 8192 and trail is 0:
// half of pixel 2 plus all of 3 and 4. A step of at least one pixel is required, or both ends
// could fall inside the same pixel.
RsSpan RsSpanOf(int64_t p0, int64_t step) {
  const int64_t p1 = p0 + step;
  const int64_t c0 = (p0 + kRsOne - 1) >> 14, f1 = p1 >> 14;
  return {c0, f1, c0 * kRsOne - p0, p1 - f1 * kRsOne};
}

template <bool kFloat>
void RsDownSample(const RsSide& dst, const RsSide& src) {
  using Acc = decltype(RsChannel<kFloat>(nullptr, 0));
  const int64_t xr = RsRatio(src.w, dst.w), yr = RsRatio(src.h, dst.h);
  // Taken from the truncated steps rather than the sizes, so that the divisor matches the area the
  // spans really cover.
  const double scale = 1.0 / ((double(xr) / double(kRsOne)) * (double(yr) / double(kRsOne)));
  // An edge weight: as it is in the integer sums, as a share of a pixel in the float ones.
  auto weight = [](int64_t w) {
    if constexpr (kFloat)
      return double(w) / double(kRsOne);
    else
      return w;
  };
  // The product of two 1/16384 shares is divided once to stay in that unit: two halves give 8192 *
  // 8192 / 16384 = 4096, a quarter.
  auto corner = [](int64_t a, int64_t b) {
    if constexpr (kFloat)
      return (double(a) / double(kRsOne)) * (double(b) / double(kRsOne));
    else
      return a * b / kRsOne;
  };
  for (int64_t r = 0; r < dst.h; ++r) {
    const RsSpan sy = RsSpanOf(r * yr, yr);
    BYTE* out = dst.At(0, r);
    for (int64_t c = 0; c < dst.w; ++c, out += dst.px) {
      const RsSpan sx = RsSpanOf(c * xr, xr);
      // Whole pixels and fractional ones are summed apart because in the 8-bit case they are in
      // different units, pixel values against 1/16384 of them.
      Acc full[4] = {}, part[4] = {};
      auto add = [&](Acc* to, int64_t x, int64_t y, Acc w) {
        const BYTE* p = src.At(x, y);
        for (int ch = 0; ch < 4; ++ch) to[ch] += RsChannel<kFloat>(p, ch) * w;
      };
      for (int64_t y = sy.full0; y < sy.full1; ++y) {
        for (int64_t x = sx.full0; x < sx.full1; ++x) add(full, x, y, Acc(1));
        // The zero tests also keep reads in bounds: with no lead the first area would touch column
        // -1, and with no trail the last one could touch the column just past the source.
        if (sx.lead) add(part, sx.full0 - 1, y, weight(sx.lead));
        if (sx.trail) add(part, sx.full1, y, weight(sx.trail));
      }
      for (int64_t x = sx.full0; x < sx.full1; ++x) {
        if (sy.lead) add(part, x, sy.full0 - 1, weight(sy.lead));
        if (sy.trail) add(part, x, sy.full1, weight(sy.trail));
      }
      if (sy.lead && sx.lead) add(part, sx.full0 - 1, sy.full0 - 1, corner(sy.lead, sx.lead));
      if (sy.lead && sx.trail) add(part, sx.full1, sy.full0 - 1, corner(sy.lead, sx.trail));
      if (sy.trail && sx.lead) add(part, sx.full0 - 1, sy.full1, corner(sy.trail, sx.lead));
      if (sy.trail && sx.trail) add(part, sx.full1, sy.full1, corner(sy.trail, sx.trail));
      for (int ch = 0; ch < 4; ++ch) {
        // The 8-bit branch brings the fractional sum back to pixel units before adding. For 2.5
        // pixels of value 100 in a single row, full is 200 and part is 819200 / 16384 = 50; 250 *
        // 0.4 gives 100.
        if constexpr (kFloat)
          RsStore<kFloat>(out, ch, (part[ch] + full[ch]) * scale);
        else
          RsStore<kFloat>(out, ch, double(part[ch] / kRsOne + full[ch]) * scale);
      }
    }
  }
}

}  // namespace

// Accepts enlargement and reduction alike. Source rows are read again after destination rows have
// been written, so the two regions must not share memory.
QK_API HRESULT QkDibCopyBiCubic(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                                INT32 bytesPerPixel) {
  RsSide dst, src;
  const HRESULT hr =
      RsPrepare(dst, src, dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds, srcStride, srcRect, bytesPerPixel);
  if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
  if (dst.px == 4)
    RsCubicCopy<false>(dst, src);
  else
    RsCubicCopy<true>(dst, src);
  return S_OK;
}

QK_API HRESULT QkPixelate(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                          const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                          INT32 bytesPerPixel) {
  RsSide dst, src;
  const HRESULT hr =
      RsPrepare(dst, src, dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds, srcStride, srcRect, bytesPerPixel);
  if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
  // Compares the clipped sizes, after the empty case has already returned S_OK. Nothing has been
  // written when the call is refused.
  if (dst.w > src.w || dst.h > src.h) return E_INVALIDARG;
  if (dst.px == 4)
    RsPixelate<false>(dst, src);
  else
    RsPixelate<true>(dst, src);
  return S_OK;
}

QK_API HRESULT QkDownSample(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                            const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                            INT32 bytesPerPixel) {
  RsSide dst, src;
  const HRESULT hr =
      RsPrepare(dst, src, dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds, srcStride, srcRect, bytesPerPixel);
  if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
  // Keeps both steps at one pixel or more, which RsSpanOf relies on.
  if (dst.w > src.w || dst.h > src.h) return E_INVALIDARG;
  if (dst.px == 4)
    RsDownSample<false>(dst, src);
  else
    RsDownSample<true>(dst, src);
  return S_OK;
}
