// The recursive Gaussian: coefficients, the line filter in a portable and an SSE2 form, and the
// two separable passes.
#include "image/filters/qkdibgaussian.h"

#include <emmintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/qkcpu.h"
#include "image/core/bitmap/qkdib.h"
#include "image/filters/qkdibprepare.h"
#include "image/filters/qkfilterrows.h"
#include "image/filters/qkgaussshelf.h"

namespace {

using qk::filterrows::GaussCoef;
using qk::filterrows::GaussLine;

// (|r| + 1.5) / sqrt(-2 ln(1/255)).
double GaussSigma(double radius) { return (std::fabs(radius) + 1.5) / 3.3290429691304455; }

GaussCoef GaussCoefficients(double sigma) {
  // The fitted constants of the fourth-order approximation, as their single-precision values.
  const double A0 = double(1.6803f), A1 = double(3.735f), B0 = double(1.783f), B1 = double(1.723f);
  const double W0 = double(0.6318f), W1 = double(1.997f), C0 = double(-0.6803f), C1 = double(-0.2598f);
  const double s = std::max(sigma, 0.6);
  const double K = s * 2.50662827463;
  const double a0 = A0 / K, a1 = A1 / K, c0 = C0 / K, c1 = C1 / K;
  const double w0 = W0 / s, w1 = W1 / s;
  const double e0 = std::exp(-B0 / s), e1 = std::exp(-B1 / s);
  const double cw0 = std::cos(w0), sw0 = std::sin(w0), cw1 = std::cos(w1), sw1 = std::sin(w1);
  GaussCoef k{};
  k.n[0] = a0 + c0;
  k.n[1] = e1 * (c1 * sw1 - (c0 + 2 * a0) * cw1) + e0 * (a1 * sw0 - (2 * c0 + a0) * cw0);
  k.n[2] = 2 * e0 * e1 * ((a0 + c0) * cw1 * cw0 - a1 * cw1 * sw0 - c1 * cw0 * sw1) + c0 * e0 * e0 + a0 * e1 * e1;
  k.n[3] = e0 * e1 * e1 * (a1 * sw0 - a0 * cw0) + e0 * e0 * e1 * (c1 * sw1 - c0 * cw1);
  k.d[0] = -2 * e1 * cw1 - 2 * e0 * cw0;
  k.d[1] = 4 * cw1 * cw0 * e0 * e1 + e1 * e1 + e0 * e0;
  k.d[2] = -2 * cw0 * e0 * e1 * e1 - 2 * cw1 * e0 * e0 * e1;
  k.d[3] = e0 * e0 * e1 * e1;
  for (int i = 0; i < 3; ++i) k.m[i] = k.n[i + 1] - k.d[i] * k.n[0];
  k.m[3] = -k.d[3] * k.n[0];
  const double S = 1 + k.d[0] + k.d[1] + k.d[2] + k.d[3];
  if (std::fabs(S) <= 1e-17) {
    k.gc = k.ga = 1;
  } else {
    k.gc = (k.n[0] + k.n[1] + k.n[2] + k.n[3]) / S;
    k.ga = (k.m[0] + k.m[1] + k.m[2] + k.m[3]) / S;
  }
  return k;
}

// The SSE2 form for lines of whole pixels (four channels, bytes or floats), two channels to a
// register: pos and neg receive the four channels of each position side by side.
struct GaussPair {
  __m128d lo, hi;
};

GaussPair GaussLoadPixel(const BYTE* p, bool is8) {
  if (is8) {
    int32_t word;
    std::memcpy(&word, p, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
    return {_mm_cvtepi32_pd(v), _mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0x0E))};
  }
  const __m128 f = _mm_loadu_ps(reinterpret_cast<const float*>(p));
  return {_mm_cvtps_pd(f), _mm_cvtps_pd(_mm_movehl_ps(f, f))};
}

__m128d GaussFlush2(__m128d y) {
  const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), y);
  return _mm_andnot_pd(_mm_cmplt_pd(magnitude, _mm_set1_pd(1e-17)), y);
}

// One step of either pass for one register of two channels.
__m128d GaussStep(const __m128d* c, const __m128d* x, const __m128d* y) {
  __m128d s = _mm_mul_pd(c[0], x[0]);
  for (int t = 1; t < 4; ++t) s = _mm_add_pd(s, _mm_mul_pd(c[t], x[t]));
  for (int t = 0; t < 4; ++t) s = _mm_sub_pd(s, _mm_mul_pd(c[4 + t], y[t]));
  return GaussFlush2(s);
}

void GaussLineSse2(const BYTE* in, ptrdiff_t step, size_t n, bool is8, double* pos, double* neg, const GaussCoef& k) {
  // Each coefficient twice, so that one multiplication serves two channels.
  __m128d causal[8], anticausal[8];
  for (int t = 0; t < 4; ++t) {
    causal[t] = _mm_set1_pd(k.n[t]);
    anticausal[t] = _mm_set1_pd(k.m[t]);
    causal[4 + t] = anticausal[4 + t] = _mm_set1_pd(k.d[t]);
  }
  const GaussPair first = GaussLoadPixel(in, is8), last = GaussLoadPixel(in + ptrdiff_t(n - 1) * step, is8);
  // The two registers' chains run side by side: x[h][0] is the current sample, x[h][1..3] the
  // previous ones, y[h][0..3] the previous outputs.
  __m128d x[2][4], y[2][4];
  for (int h = 0; h < 2; ++h) {
    const __m128d f = h ? first.hi : first.lo;
    x[h][0] = x[h][1] = x[h][2] = x[h][3] = f;
    y[h][0] = y[h][1] = y[h][2] = y[h][3] = _mm_mul_pd(_mm_set1_pd(k.gc), f);
  }
  for (size_t i = 0; i < n; ++i) {
    const GaussPair p = GaussLoadPixel(in + ptrdiff_t(i) * step, is8);
    for (int h = 0; h < 2; ++h) {
      x[h][3] = x[h][2], x[h][2] = x[h][1], x[h][1] = x[h][0], x[h][0] = h ? p.hi : p.lo;
      const __m128d v = GaussStep(causal, x[h], y[h]);
      _mm_storeu_pd(pos + 4 * i + 2 * h, v);
      y[h][3] = y[h][2], y[h][2] = y[h][1], y[h][1] = y[h][0], y[h][0] = v;
    }
  }
  // Now x[h] holds the samples 1 to 4 ahead.
  for (int h = 0; h < 2; ++h) {
    const __m128d l = h ? last.hi : last.lo;
    x[h][0] = x[h][1] = x[h][2] = x[h][3] = l;
    y[h][0] = y[h][1] = y[h][2] = y[h][3] = _mm_mul_pd(_mm_set1_pd(k.ga), l);
  }
  for (size_t i = n; i-- > 0;) {
    const GaussPair p = GaussLoadPixel(in + ptrdiff_t(i) * step, is8);
    for (int h = 0; h < 2; ++h) {
      const __m128d v = GaussStep(anticausal, x[h], y[h]);
      _mm_storeu_pd(neg + 4 * i + 2 * h, v);
      x[h][3] = x[h][2], x[h][2] = x[h][1], x[h][1] = x[h][0], x[h][0] = h ? p.hi : p.lo;
      y[h][3] = y[h][2], y[h][2] = y[h][1], y[h][1] = y[h][0], y[h][0] = v;
    }
  }
}

// Which channels go where: count channels, each read at srcOff of a source pixel, kept in channel
// mid of the intermediate and written at dstOff of a destination pixel.
struct GaussPlan {
  int count;
  INT32 srcOff[4], mid[4], dstOff[4];
  bool src8, dst8;       // 8-bit (else float) source and destination pixels
  bool singleSigmaX;     // the horizontal standard deviation rounded to single precision
  bool sse2Allowed;      // the whole-pixel 8-bit forms may take the SSE2 line filter
};

// Scratch memory of one call, released on every way out.
struct GaussScratch {
  BITMAPINFOHEADER* mid = nullptr;
  void* block = nullptr;  // the SSE2 form's one block
  HGLOBAL handles[2] = {nullptr, nullptr};
  double* pos = nullptr;
  double* neg = nullptr;
  ~GaussScratch() {
    if (block) VirtualFree(block, 0, MEM_RELEASE);
    for (HGLOBAL h : handles) {
      if (!h) continue;
      GlobalUnlock(h);
      GlobalFree(h);
    }
    QkDibFree(mid, 0);
  }
};

// Bytes for one call straight from the system, every one written before it is read: the
// intermediate runs to tens of megabytes, so it is asked for in huge pages where the system grants
// them (a fault per 4 KiB page costs more than the filter). A call's block is kept for the next
// call of about its size (a few blocks, at most kGaussKeepBytes in all): a host blurs frame after
// frame, and the first touch of fresh pages costs more than the blur itself, several times more on
// a virtual machine.
struct GaussMapped {
  static constexpr size_t kHuge = size_t(2) << 20;
  BYTE* bytes = nullptr;
  void* base = MAP_FAILED;
  size_t length = 0;
  explicit GaussMapped(size_t n);
  ~GaussMapped();
  GaussMapped(const GaussMapped&) = delete;
  GaussMapped& operator=(const GaussMapped&) = delete;
};

// Kept blocks in all at most (the shelf of qkgaussshelf.h says which stay).
constexpr size_t kGaussKeepBytes = size_t(384) << 20;
// Kept blocks up to this total keep their pages between calls: a host blurring frames, or bands of
// them on several threads, writes them again without a fault each. It covers the blocks of a
// 3840 x 2160 frame, whole (about 140 MB) or in eight bands (about 180 MB): pages marked free come
// back zeroed by the system, which cost each 4K frame an eighth more time. Beyond it the pages of
// the blocks given back longest ago are marked free, the system's to take back, so a host that
// blurred a huge image once does not hold it all for good.
constexpr size_t kGaussResidentBytes = size_t(256) << 20;
std::mutex g_gaussKeptLock;
qk::gaussshelf::Shelf g_gaussKept(kGaussKeepBytes, kGaussResidentBytes);

// Kept blocks go with the library: a host that unloads and loads it again gets its address space
// back.
struct GaussKeptRelease {
  ~GaussKeptRelease() {
    qk::gaussshelf::Block gone[qk::gaussshelf::Shelf::kPlaces];
    int count = 0;
    const std::lock_guard<std::mutex> hold(g_gaussKeptLock);
    g_gaussKept.Clear(gone, &count);
    for (int i = 0; i < count; ++i) munmap(gone[i].base, gone[i].length);
  }
} g_gaussKeptRelease;

GaussMapped::GaussMapped(size_t n) : length(n + kHuge) {
  {
    const std::lock_guard<std::mutex> hold(g_gaussKeptLock);
    const qk::gaussshelf::Block kept = g_gaussKept.Take(length);
    if (kept.base) {
      base = kept.base;
      length = kept.length;
    }
  }
  if (base == MAP_FAILED) base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return;
  const uintptr_t at = (reinterpret_cast<uintptr_t>(base) + kHuge - 1) & ~uintptr_t(kHuge - 1);
  bytes = reinterpret_cast<BYTE*>(at);
  if (n >= kHuge) madvise(bytes, n & ~(kHuge - 1), MADV_HUGEPAGE);
}

GaussMapped::~GaussMapped() {
  if (base == MAP_FAILED) return;
  qk::gaussshelf::Block gone[qk::gaussshelf::Shelf::kPlaces], freed[qk::gaussshelf::Shelf::kPlaces];
  int goneCount = 0, freedCount = 0;
  {
    const std::lock_guard<std::mutex> hold(g_gaussKeptLock);
    g_gaussKept.Give(base, length, gone, &goneCount, freed, &freedCount);
    // Marked free where they are, before another call can take them.
    for (int i = 0; i < freedCount; ++i) madvise(freed[i].base, freed[i].length, MADV_FREE);
  }
  for (int i = 0; i < goneCount; ++i) munmap(gone[i].base, gone[i].length);
}

}  // namespace

namespace qk::gaussshelf {

Block Shelf::Take(size_t length) {
  Block* best = nullptr;
  for (Block& k : places_)
    if (k.base && k.length >= length && k.length / 2 <= length && (!best || k.length < best->length)) best = &k;
  if (!best) return {};
  const Block taken = *best;
  *best = {};
  return taken;
}

Block* Shelf::Oldest(bool residentOnly) {
  Block* o = nullptr;
  for (Block& k : places_)
    if (k.base && (!residentOnly || k.resident) && (!o || k.given < o->given)) o = &k;
  return o;
}

void Shelf::Give(void* base, size_t length, Block* gone, int* goneCount, Block* freed, int* freedCount) {
  *goneCount = *freedCount = 0;
  if (length > keepBytes_) {
    gone[(*goneCount)++] = {base, length, false, 0};
    return;
  }
  size_t total = 0, resident = 0;
  Block* spot = nullptr;
  for (Block& k : places_) {
    if (!k.base) spot = &k;
    total += k.length;
    if (k.resident) resident += k.length;
  }
  while (!spot || total + length > keepBytes_) {
    Block* o = Oldest(false);
    gone[(*goneCount)++] = *o;
    total -= o->length;
    if (o->resident) resident -= o->length;
    *o = {};
    spot = o;
  }
  *spot = {base, length, true, given_++};
  for (resident += length; resident > residentBytes_;) {
    Block* o = Oldest(true);
    o->resident = false;
    freed[(*freedCount)++] = *o;
    resident -= o->length;
  }
}

void Shelf::Clear(Block* gone, int* goneCount) {
  *goneCount = 0;
  for (Block& k : places_)
    if (k.base) {
      gone[(*goneCount)++] = k;
      k = {};
    }
}

}  // namespace qk::gaussshelf

namespace {

// How many calls of the row kernels' course share the caches: those running now, this one
// included, or as many as ran at once during this thread's previous call (a host blurring the bands
// of frame after frame on its threads starts them one after another).
std::atomic<int> g_gaussRunning{0};
thread_local int t_gaussBeside = 1;
struct GaussRunning {
  const int now = g_gaussRunning.fetch_add(1, std::memory_order_relaxed) + 1;
  const int calls = std::max(now, t_gaussBeside);
  GaussRunning() = default;
  ~GaussRunning() { t_gaussBeside = std::max(now, g_gaussRunning.fetch_sub(1, std::memory_order_relaxed)); }
  GaussRunning(const GaussRunning&) = delete;
  GaussRunning& operator=(const GaussRunning&) = delete;
};

// Bytes of the SSE2 block ahead of its two line buffers (the coefficient pairs' room).
constexpr size_t kGaussSse2Head = 432;

HRESULT GaussRun(const GaussPlan& plan, void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                 const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect, double radiusX,
                 double radiusY, DWORD pixelSize) {
  double sigmaX = GaussSigma(radiusX);
  if (plan.singleSigmaX) sigmaX = double(float(sigmaX));
  const GaussCoef kx = GaussCoefficients(sigmaX);

  const INT32 srcBpp = plan.src8 ? 4 : 16, dstBpp = plan.dst8 ? 4 : 16;
  DWORD W = 0, H = 0;
  const BYTE* src = nullptr;
  BYTE* dst = nullptr;
  RECT srcRegion{}, dstRegion{};
  const HRESULT hr = QkDibPrepareTransform(&srcRegion, &W, &H, &src, &dst, dstBits, dstBounds, dstStride, dstRect,
                                           srcBits, srcBounds, srcStride, srcRect, srcBpp, &dstRegion);
  if (FAILED(hr)) return hr;
  if (pixelSize != 4 && pixelSize != 16) return E_NOTIMPL;
  if (!W || !H) return S_OK;
  if (!dstBits || !srcBits) return E_POINTER;
  // The destination's pixels may be wider than the source's.
  dst = static_cast<BYTE*>(dstBits) + int64_t(dstRegion.top) * dstStride + int64_t(dstRegion.left) * dstBpp;

  // Whole 8-bit pixels both ways take the row kernels where the vector level has them: rows a block
  // at a time into an intermediate kept in strips of columns, then each strip's columns row by row.
  // (An intermediate beyond 2 GiB is left to the course below, which refuses it.)
  if (plan.count == 4 && plan.src8 && plan.dst8 && qkcpu::VectorLevel() >= 2 && uint64_t(W) * H <= (1u << 27)) {
    namespace fr = qk::filterrows;
    constexpr DWORD kStrip = fr::kGaussStrip;
    const size_t strips = (size_t(W) + kStrip - 1) / kStrip, stripBytes = size_t(H) * kStrip * 16;
    const GaussMapped midBlock(strips * stripBytes);
    const GaussMapped scratch(sizeof(double) * std::max(fr::GaussRowsScratch(int(W)), fr::GaussColumnsScratch(int(H))));
    if (!midBlock.bytes || !scratch.bytes) return E_OUTOFMEMORY;
    BYTE* const midStrips = midBlock.bytes;
    double* const block = reinterpret_cast<double*>(scratch.bytes);
    const fr::GaussRowsFn rows = fr::GaussRows();
    // An intermediate beyond the caches is written past them: it is read back after all of it. The
    // caches are shared with the calls running beside this one (a host blurring bands of a frame
    // on its threads), whose intermediates count as if of this one's size.
    const GaussRunning running;
    const bool stream = strips * stripBytes * size_t(running.calls) >= (size_t(8) << 20);
    for (DWORD y = 0; y < H; y += fr::kGaussRowBlock)
      rows(src + ptrdiff_t(y) * srcStride, srcStride, int(std::min<DWORD>(fr::kGaussRowBlock, H - y)), int(W), kx, block,
           midStrips + size_t(y) * kStrip * 16, kStrip * 16, ptrdiff_t(stripBytes), stream);
    const GaussCoef ky = GaussCoefficients(GaussSigma(radiusY));
    const fr::GaussColumnsFn columns = fr::GaussColumns();
    for (size_t s = 0; s < strips; ++s)
      columns(midStrips + s * stripBytes, kStrip * 16, int(H), int(std::min<size_t>(kStrip, W - s * kStrip)), ky,
              block, dst + 4 * s * kStrip, dstStride);
    return S_OK;
  }

  GaussScratch scratch;
  HRESULT allocated = QkDibAlloc(&scratch.mid, 32, LONG(W), LONG(H), nullptr, 0, 0, 0);
  if (FAILED(allocated)) return allocated;
  if (!scratch.mid) return E_OUTOFMEMORY;
  BYTE* mid = QkDibPackedBits(scratch.mid);
  const ptrdiff_t midStride = ptrdiff_t(W) * 16;


  const size_t longest = std::max(W, H);
  const bool sse2 = plan.sse2Allowed && plan.count == 4 && plan.src8 &&
                    (QkGetCPUSupport(0xFFF) & (QKCPU_SSE | QKCPU_SSE2)) == (QKCPU_SSE | QKCPU_SSE2);
  if (sse2) {
    scratch.block = VirtualAlloc(nullptr, 2 * 32 * longest + kGaussSse2Head, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!scratch.block) return E_OUTOFMEMORY;
    scratch.pos = reinterpret_cast<double*>(static_cast<BYTE*>(scratch.block) + kGaussSse2Head);
    scratch.neg = scratch.pos + 4 * longest;
  } else {
    double** lines[2] = {&scratch.pos, &scratch.neg};
    for (int i = 0; i < 2; ++i) {
      scratch.handles[i] = GlobalAlloc(GMEM_MOVEABLE, 32 * longest);
      if (scratch.handles[i]) *lines[i] = static_cast<double*>(GlobalLock(scratch.handles[i]));
      if (!*lines[i]) return E_OUTOFMEMORY;
    }
  }
  double* const pos = scratch.pos;
  double* const neg = scratch.neg;

  // Rows: source channels into the intermediate, as floats on the source's scale.
  for (DWORD y = 0; y < H; ++y) {
    const BYTE* row = src + ptrdiff_t(y) * srcStride;
    BYTE* out = mid + ptrdiff_t(y) * midStride;
    if (sse2) {
      GaussLineSse2(row, srcBpp, W, true, pos, neg, kx);
    } else {
      static const INT32 inOrder[4] = {0, 1, 2, 3};
      GaussLine(row, srcBpp, W, plan.src8, plan.count, plan.srcOff, inOrder, pos, neg, kx);
    }
    for (DWORD x = 0; x < W; ++x)
      for (int c = 0; c < plan.count; ++c) {
        const float v = float(pos[4 * x + c] + neg[4 * x + c]);
        std::memcpy(out + 16 * size_t(x) + 4 * plan.mid[c], &v, 4);
      }
  }

  const GaussCoef ky = GaussCoefficients(GaussSigma(radiusY));
  INT32 midOff[4];
  for (int c = 0; c < plan.count; ++c) midOff[c] = 4 * plan.mid[c];
  // Columns: the intermediate into the destination.
  for (DWORD x = 0; x < W; ++x) {
    const BYTE* column = mid + 16 * size_t(x);
    if (sse2) {
      GaussLineSse2(column, midStride, H, false, pos, neg, ky);
    } else {
      GaussLine(column, midStride, H, false, plan.count, midOff, plan.mid, pos, neg, ky);
    }
    for (DWORD y = 0; y < H; ++y) {
      BYTE* out = dst + ptrdiff_t(y) * dstStride + ptrdiff_t(x) * dstBpp;
      for (int c = 0; c < plan.count; ++c) {
        const double v = pos[4 * y + plan.mid[c]] + neg[4 * y + plan.mid[c]];
        if (plan.dst8) {
          out[plan.dstOff[c]] = qk::filterrows::GaussByte(v);
        } else {
          const float f = float(v);
          std::memcpy(out + plan.dstOff[c], &f, 4);
        }
      }
    }
  }
  return S_OK;
}

GaussPlan GaussWholePixels(bool src8, bool dst8) {
  GaussPlan plan{};
  plan.count = 4;
  for (int c = 0; c < 4; ++c) {
    plan.srcOff[c] = src8 ? c : 4 * c;
    plan.dstOff[c] = dst8 ? c : 4 * c;
    plan.mid[c] = c;
  }
  plan.src8 = src8;
  plan.dst8 = dst8;
  plan.sse2Allowed = src8;
  return plan;
}

}  // namespace

QK_API HRESULT QkDibGaussianBlur(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                 const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                                 double radiusX, double radiusY, DWORD pixelSize) {
  const bool is8 = pixelSize == 4;
  return GaussRun(GaussWholePixels(is8, is8), dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds, srcStride,
                  srcRect, radiusX, radiusY, pixelSize);
}

QK_API HRESULT QkDibGaussianBlur_Float(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                       const void* srcBits, const RECT* srcBounds, INT32 srcStride,
                                       const RECT* srcRect, double radiusX, double radiusY, DWORD pixelSize) {
  return GaussRun(GaussWholePixels(pixelSize == 4, false), dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds,
                  srcStride, srcRect, radiusX, radiusY, pixelSize);
}

QK_API HRESULT QkDibGaussianChannelBlur(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                        const void* srcBits, const RECT* srcBounds, INT32 srcStride,
                                        const RECT* srcRect, double radiusX, double radiusY, QKDIBCHANNEL channel,
                                        DWORD pixelSize) {
  GaussPlan plan{};
  plan.count = 1;
  plan.srcOff[0] = plan.dstOff[0] = GetByteOffsetFromChannelEnum(channel, INT32(pixelSize));
  plan.src8 = plan.dst8 = pixelSize == 4;
  return GaussRun(plan, dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds, srcStride, srcRect, radiusX,
                  radiusY, pixelSize);
}

QK_API HRESULT QkDibGaussianChannelToChannelBlur(void* dstBits, const RECT* dstBounds, INT32 dstStride,
                                                 const RECT* dstRect, QKDIBCHANNEL dstChannel, const void* srcBits,
                                                 const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                                                 QKDIBCHANNEL srcChannel, double radiusX, double radiusY,
                                                 DWORD pixelSize) {
  GaussPlan plan{};
  plan.count = 1;
  plan.srcOff[0] = GetByteOffsetFromChannelEnum(srcChannel, INT32(pixelSize));
  plan.dstOff[0] = GetByteOffsetFromChannelEnum(dstChannel, INT32(pixelSize));
  plan.mid[0] = GetByteOffsetFromChannelEnum(dstChannel, 16) / 4;
  plan.src8 = plan.dst8 = pixelSize == 4;
  plan.singleSigmaX = true;
  return GaussRun(plan, dstBits, dstBounds, dstStride, dstRect, srcBits, srcBounds, srcStride, srcRect, radiusX,
                  radiusY, pixelSize);
}
