/*
 * Runs power-of-two Fourier transforms on complex floats and, in place, on real doubles, next to
 * small array helpers for allocation, arithmetic, extremes, random numbers and deinterleaving. An
 * init call makes a plan that points to tables cached per order; a transform call checks the
 * plan's magic, takes the caller's buffer or the thread's scratch as work area and sends the data
 * through the stages of RunFFT. Real transforms add a split step after the forward stages or
 * before the inverse ones. The tables belong to the cache, so freeing a plan leaves them for
 * others. The transform calls return statuses mapped by QkPerfMapStatus, whose success value is
 * not S_OK.
 */
#include "audio/dsp/qkperf.h"

#include "audio/formats/qkimmintrin.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "audio/dsp/qkfft_kernel.h"
#include "base/qkcpu.h"

namespace {

// The twiddles of a complex transform of 2^order terms, both directions: per radix-4 stage of
// m > 1 (lengths 4m = N, N/4, ...), W^p, W^2p and W^3p for p < m, W = exp(-+2 pi i / 4m).
template <typename T>
struct Twiddles {
  int order = 0;
  std::vector<T> fwd, inv;       // (re, im) pairs
  // The number of entries is also the number of radix-4 stages, which RunFFT relies on.
  std::vector<size_t> offsets;   // of each radix-4 stage's three arrays, in T
};

// exp(-2 pi i j / len) in long double, rounded once.
template <typename T>
void Root(size_t j, size_t len, T* fwd, T* inv) {
  // Each root is computed from its own angle rather than by multiplying up from the one before, so
  // errors do not grow with j. The inverse root is the conjugate.
  const long double a = 2.0L * 3.141592653589793238462643383279502884L * (long double)j / (long double)len;
  const long double c = std::cos(a), s = std::sin(a);
  fwd[0] = T(c), fwd[1] = T(-s);
  inv[0] = T(c), inv[1] = T(s);
}

// Lays the stage tables one behind the other. For order 5 the lengths are 32 and 8: m = 8 takes 48
// values and m = 2 takes 12, so total is 60 and the offsets are 0 and 48. The length 2 left over
// is a radix-2 stage without a table.
template <typename T>
bool MakeTwiddles(Twiddles<T>& t, int order) {
  t.order = order;
  size_t total = 0;
  // Must visit the same lengths as the filling loop below, or that loop would write past the
  // arrays.
  for (size_t len = size_t(1) << order; len >= 4; len /= 4) total += len / 4 > 1 ? 6 * (len / 4) : 0;
  try {
    t.fwd.resize(total);
    t.inv.resize(total);
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t at = 0;
  for (size_t len = size_t(1) << order; len >= 4; len /= 4) {
    const size_t m = len / 4;
    // Recorded before the m == 1 test, because a stage without twiddles must still be counted as a
    // stage.
    t.offsets.push_back(at);
    if (m == 1) continue;
    // The powers k = 1, 2, 3 are stored as three runs of m pairs. With m = 8, k = 2 and p = 3 the
    // pair starts 2 * (8 + 3) = 22 values after the stage's offset.
    for (size_t k = 1; k <= 3; ++k)
      for (size_t p = 0; p < m; ++p) Root(k * p, len, &t.fwd[at + 2 * ((k - 1) * m + p)], &t.inv[at + 2 * ((k - 1) * m + p)]);
    at += 6 * m;
  }
  return true;
}

struct ComplexTables {
  Twiddles<float> twiddles;
};

// Real double-precision length N: the complex transform of N/2 terms and the split step's
// W^k = exp(-2 pi i k / N), k <= N/4, and their conjugates.
struct RealTables {
  // Built for order - 1, since N reals are transformed as N/2 complex terms.
  Twiddles<double> twiddles;
  std::vector<double> splitFwd, splitInv;
};

// Made once per length for the process, shared by every plan of that length, under the cache's
// lock.
class TableCache {
 public:
  // Plans keep bare pointers to these tables, so no plan may be used once the cache is destroyed.
  ~TableCache() {
    for (auto& t : complex_) delete t.load(std::memory_order_relaxed);
    for (auto& t : real_) delete t.load(std::memory_order_relaxed);
  }
  const ComplexTables* Complex(int order) { return Get(complex_[order], [order] { return MakeComplex(order); }); }
  const RealTables* Real(int order) { return Get(real_[order], [order] { return MakeReal(order); }); }

 private:
  static ComplexTables* MakeComplex(int order) {
    // The unique_ptr frees a partly built table when MakeTwiddles fails; release hands over only a
    // complete one.
    auto t = std::unique_ptr<ComplexTables>(new (std::nothrow) ComplexTables);
    return t && MakeTwiddles(t->twiddles, order) ? t.release() : nullptr;
  }
  static RealTables* MakeReal(int order) {
    auto t = std::unique_ptr<RealTables>(new (std::nothrow) RealTables);
    if (!t || !MakeTwiddles(t->twiddles, order - 1)) return nullptr;
    const size_t n = size_t(1) << order;
    try {
      // Room for the n/4 + 1 pairs of k = 0 to n/4: n = 8 needs 3 pairs, 6 doubles. The order must
      // be at least 2, which InitPlan sees to.
      t->splitFwd.resize(n / 2 + 2);
      t->splitInv.resize(n / 2 + 2);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    for (size_t k = 0; k <= n / 4; ++k) Root(k, n, &t->splitFwd[2 * k], &t->splitInv[2 * k]);
    return t.release();
  }
  template <typename T, typename Make>
  const T* Get(std::atomic<T*>& slot, Make make) {
    // The acquire pairs with the release store below: a thread that sees the pointer also sees the
    // filled tables, and takes no lock once they exist.
    T* t = slot.load(std::memory_order_acquire);
    if (t) return t;
    std::lock_guard<std::mutex> hold(lock_);
    // Looks again under the lock, because another thread may have made the table while this one
    // waited. The mutex already orders the two, so a relaxed load is enough.
    t = slot.load(std::memory_order_relaxed);
    if (!t) {
      t = make();
      // A failed make stores null, which is the same as an empty slot: the next request for that
      // order tries again.
      slot.store(t, std::memory_order_release);
    }
    return t;
  }
  std::mutex lock_;
  std::atomic<ComplexTables*> complex_[QKPERF_FFT_MAX_ORDER + 1] = {};
  std::atomic<RealTables*> real_[QKPERF_FFT_MAX_ORDER + 1] = {};
};

// A local static is constructed on first use, and the language makes that construction
// thread-safe.
TableCache& Cache() {
  static TableCache cache;
  return cache;
}

// Treats both as half-open ranges of the same size, so neighbours do not count: starts 0 and 64
// with 64 bytes give false.
bool Overlap(const void* a, const void* b, size_t bytes) {
  const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y + bytes && y < x + bytes;
}

// The complex transform of 2^order terms from src to dst (which may overlap src) through the work
// arrays w1 and w2 of as many terms: the last stage writes dst, the ones before alternate with w1,
// and a first stage that would write over its source writes w2 instead (or w1, copied to dst, when
// it is the only one).
template <typename T>
void RunFFT(const Twiddles<T>& t, const T* src, T* dst, T* w1, T* w2, bool inverse) {
  const size_t n = size_t(1) << t.order;
  const bool vector = qkcpu::VectorLevel() >= 2;
  const size_t radix4 = t.offsets.size();
  // An odd order needs one radix-2 stage at the end: order 5 is 4 * 4 * 2 = 32, three stages.
  // Order 0 would give no stage and an index of -1 below, so callers handle one-term transforms
  // themselves.
  const size_t stages = radix4 + size_t(t.order % 2);
  T* outs[QKPERF_FFT_MAX_ORDER + 1];
  outs[stages - 1] = dst;
  // Targets are assigned from the last stage backwards so that no later stage reads the array it
  // writes. Three stages get dst, w1, dst.
  for (size_t i = stages - 1; i-- > 0;) outs[i] = outs[i + 1] == dst ? w1 : dst;
  const bool overlap = Overlap(src, dst, 2 * n * sizeof(T));
  const bool copy = overlap && stages == 1;
  // In place with three stages the path becomes src, w2, w1, dst. With two stages the first
  // already writes w1, and dst is overwritten only after the source has been used up.
  if (overlap && outs[0] == dst) outs[0] = stages > 1 ? w2 : w1;
  const T* table = inverse ? t.inv.data() : t.fwd.data();
  const T* in = src;
  size_t len = n, s = 1;
  // len * s stays n throughout: order 5 runs with len 32 and s 1, then len 8 and s 4. The loop
  // leaves len at 2 for odd orders and at 1 for even ones.
  for (size_t i = 0; i < radix4; ++i, len /= 4, s *= 4) {
    const T* w = table + t.offsets[i];
    if (vector)
      qkfft::Avx2Stage4(in, outs[i], len / 4, s, w, inverse);
    else
      qkfft::PlainStage4(in, outs[i], len / 4, s, w, inverse);
    in = outs[i];
  }
  if (len == 2) {
    if (vector)
      qkfft::Avx2Stage2(in, outs[stages - 1], s);
    else
      qkfft::PlainStage2(in, outs[stages - 1], s);
  }
  // Here outs[0] is w1 and holds the finished result of the only stage.
  if (copy) std::memcpy(dst, outs[0], 2 * n * sizeof(T));
}

// A work area of the given bytes for transforms called without a buffer: one per thread, kept
// and grown as needed, so that repeated calls allocate nothing.
class FFTScratch {
 public:
  ~FFTScratch() { std::free(p_); }
  // Growing does not keep the old contents, and it invalidates pointers from earlier calls on the
  // same thread. Null when the allocation fails.
  void* Get(size_t bytes) {
    if (bytes > size_) {
      std::free(p_);
      p_ = nullptr;
      // Cleared before the allocation, so that after a failure the next call allocates again
      // instead of returning a null pointer as if it were large enough.
      size_ = 0;
      if (posix_memalign(&p_, 64, bytes) != 0) {
        p_ = nullptr;
        return nullptr;
      }
      size_ = bytes;
    }
    return p_;
  }

 private:
  void* p_ = nullptr;
  size_t size_ = 0;
};

// Being per thread, it lets several threads run one plan at the same time without passing buffers;
// the transforms only read the plan.
thread_local FFTScratch t_fftScratch;

constexpr uint32_t kComplexMagic = 0x4346514Bu;  // "KQFC"
constexpr uint32_t kRealMagic = 0x5246514Bu;     // "KQFR"

// One layout serves both kinds, told apart by magic. At most one of the two table pointers is set,
// and neither for the shortest lengths.
struct FFTPlan {
  uint32_t magic;
  int order;
  size_t n;
  double fwdScale, invScale;
  const ComplexTables* complex;
  const RealTables* real;
};

HRESULT Mapped(int status) { return QkPerfMapStatus(status); }

// The result is set to null before the other arguments are checked, so a refused call leaves no
// stale plan behind.
HRESULT InitPlan(void** out, int order, int flag, QkPerfHintAlgorithm hint, uint32_t magic) {
  if (!out) return Mapped(QKPERF_STS_NULL_PTR_ERR);
  *out = nullptr;
  if (order < 0 || order > QKPERF_FFT_MAX_ORDER) return Mapped(QKPERF_STS_FFT_ORDER_ERR);
  const int alg = QkPerfMapHintAlgorithm(hint);
  if (alg < 0 || alg > 2) return Mapped(QKPERF_STS_BAD_ARG_ERR);
  const size_t n = size_t(1) << order;
  // An unscaled forward and inverse pass together multiply the data by N. For N = 4, dividing one
  // direction by 4, or each by sqrt(4) = 2, restores the input; without division it comes back
  // four times as large.
  double fwd = 1, inv = 1;
  switch (flag) {
    case QKPERF_FFT_DIV_FWD_BY_N: fwd = 1.0 / double(n); break;
    case QKPERF_FFT_DIV_INV_BY_N: inv = 1.0 / double(n); break;
    case QKPERF_FFT_DIV_BY_SQRTN: fwd = inv = 1.0 / std::sqrt(double(n)); break;
    case QKPERF_FFT_NODIV_BY_ANY: break;
    default: return Mapped(QKPERF_STS_FFT_FLAG_ERR);
  }
  FFTPlan* plan = new (std::nothrow) FFTPlan{magic, order, n, fwd, inv, nullptr, nullptr};
  if (!plan) return Mapped(QKPERF_STS_MEM_ALLOC_ERR);
  // Complex order 0 and real orders 0 and 1 are computed directly in the transforms, so a null
  // table pointer is no error for them.
  if (magic == kComplexMagic && order > 0) plan->complex = Cache().Complex(order);
  if (magic == kRealMagic && order > 1) plan->real = Cache().Real(order);
  if ((magic == kComplexMagic && order > 0 && !plan->complex) || (magic == kRealMagic && order > 1 && !plan->real)) {
    delete plan;
    return Mapped(QKPERF_STS_MEM_ALLOC_ERR);
  }
  *out = plan;
  return Mapped(QKPERF_STS_NO_ERR);
}

// The plan behind a handle of the expected kind, or the status that refuses it.
int CheckPlan(const void* handle, uint32_t magic, const FFTPlan** plan) {
  if (!handle) return QKPERF_STS_NULL_PTR_ERR;
  *plan = static_cast<const FFTPlan*>(handle);
  // The plan pointer is already stored when the kinds differ, so callers must look at the status
  // first. The handle has to point to a live plan, because its magic is read to decide.
  return (*plan)->magic == magic ? QKPERF_STS_NO_ERR : QKPERF_STS_CONTEXT_MATCH_ERR;
}

// Deletes the plan alone; the cached tables may be in use by other plans. Unlike delete, a null
// handle gives an error status.
HRESULT FreePlan(void* handle, uint32_t magic) {
  const FFTPlan* plan = nullptr;
  const int status = CheckPlan(handle, magic, &plan);
  if (status != QKPERF_STS_NO_ERR) return Mapped(status);
  FFTPlan* owned = static_cast<FFTPlan*>(handle);
  owned->magic = 0;
  delete owned;
  return Mapped(QKPERF_STS_NO_ERR);
}

// Work buffers: the bytes a transform needs, and a 64-byte aligned pointer into the caller's
// buffer (with room for the alignment) or into the thread's scratch. Both transforms take two
// arrays of their complex terms (N complex floats; N/2 complex doubles for the real ones).
constexpr size_t kAlignSlack = 64;
// Both sizes come to 16 bytes per unit of N: N = 1024 needs 16384, either as two arrays of 1024
// complex floats or as two of 512 complex doubles.
size_t ComplexWorkBytes(size_t n) { return 2 * n * 2 * sizeof(float); }
size_t RealWorkBytes(size_t n) { return 2 * n * sizeof(double); }

// Rounds the caller's pointer up to the next multiple of 64: address 100 becomes 128. At most 63
// bytes are lost, which the slack in the reported buffer size covers. The buffer's real size
// cannot be checked here.
void* WorkArea(uint8_t* buffer, size_t bytes) {
  if (buffer)
    return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(buffer) + kAlignSlack - 1) & ~uintptr_t(kAlignSlack - 1));
  return t_fftScratch.Get(bytes);
}

// src and dst may be the same or overlap, since RunFFT reroutes its first stage. Results are
// scaled in a separate pass afterwards, skipped when the factor is 1.
HRESULT ComplexTransform(const void* src, void* dst, const void* handle, uint8_t* buffer, bool inverse) {
  const FFTPlan* plan = nullptr;
  int status = CheckPlan(handle, kComplexMagic, &plan);
  if (status == QKPERF_STS_NO_ERR && (!src || !dst)) status = QKPERF_STS_NULL_PTR_ERR;
  if (status != QKPERF_STS_NO_ERR) return Mapped(status);
  const size_t n = plan->n;
  const float scale = float(inverse ? plan->invScale : plan->fwdScale);
  const auto* in = static_cast<const float*>(src);
  auto* out = static_cast<float*>(dst);
  if (n == 1) {
    // One term is its own transform; memmove because the two places may overlap.
    std::memmove(out, in, 2 * sizeof(float));
  } else {
    auto* work = static_cast<float*>(WorkArea(buffer, ComplexWorkBytes(n)));
    if (!work) return Mapped(QKPERF_STS_MEM_ALLOC_ERR);
    // The second work array starts 2 * n floats on, which is n complex terms.
    RunFFT(plan->complex->twiddles, in, out, work, work + 2 * n, inverse);
  }
  if (scale != 1.0f)
    for (size_t i = 0; i < 2 * n; ++i) out[i] *= scale;
  return Mapped(QKPERF_STS_NO_ERR);
}

HRESULT RealTransform(double* data, const void* handle, uint8_t* buffer, bool inverse) {
  const FFTPlan* plan = nullptr;
  int status = CheckPlan(handle, kRealMagic, &plan);
  if (status == QKPERF_STS_NO_ERR && !data) status = QKPERF_STS_NULL_PTR_ERR;
  if (status != QKPERF_STS_NO_ERR) return Mapped(status);
  const size_t n = plan->n;
  const double scale = inverse ? plan->invScale : plan->fwdScale;
  if (n == 1) {
    data[0] *= scale;
    return Mapped(QKPERF_STS_NO_ERR);
  }
  // Two values need only their sum and difference, and the same step inverts itself: 3, 1 gives 4,
  // 2, which gives 6, 2, and a total factor of 1/2 restores 3, 1.
  if (n == 2) {
    const double a = data[0], b = data[1];
    data[0] = (a + b) * scale;
    data[1] = (a - b) * scale;
    return Mapped(QKPERF_STS_NO_ERR);
  }
  auto* work = static_cast<double*>(WorkArea(buffer, RealWorkBytes(n)));
  if (!work) return Mapped(QKPERF_STS_MEM_ALLOC_ERR);
  const RealTables& t = *plan->real;
  const size_t m = n / 2;
  const bool vector = qkcpu::VectorLevel() >= 2;
  // The n reals are passed to RunFFT as m (re, im) pairs, even-indexed samples being the real
  // parts. The split step turns that result into the spectrum of the reals, so the inverse must
  // undo the split before its stages run. The scale goes into the split step, which saves a pass
  // over the data.
  if (!inverse) {
    RunFFT(t.twiddles, data, data, work, work + n, false);
    if (vector)
      qkfft::Avx2SplitForward(data, m, t.splitFwd.data(), scale);
    else
      qkfft::PlainSplitForward(data, m, t.splitFwd.data(), scale);
  } else {
    if (vector)
      qkfft::Avx2SplitInverse(data, m, t.splitInv.data(), scale);
    else
      qkfft::PlainSplitInverse(data, m, t.splitInv.data(), scale);
    RunFFT(t.twiddles, data, data, work, work + n, true);
  }
  return Mapped(QKPERF_STS_NO_ERR);
}

}  // namespace

// Negative statuses become failure codes and the others success codes, with the magnitude added to
// a base: -8 gives 0x8004E608 and 0 gives 0x4E600. As 0 does not map to S_OK, callers must test
// with SUCCEEDED or FAILED.
QK_API HRESULT QkPerfMapStatus(int status) {
  if (status == QKPERF_STS_NOT_SUPPORTED_MODE_ERR) status = -255;
  if (status == QKPERF_STS_CPU_NOT_SUPPORTED_ERR) status = -256;
  // Negating as unsigned is defined for the smallest int too, where a signed negation would
  // overflow.
  const uint32_t magnitude = status < 0 ? 0u - uint32_t(status) : uint32_t(status);
  return status >= 0 ? HRESULT((0x4E600u + magnitude) | 0x40000u) : HRESULT((0x4E600u + magnitude) | 0x80040000u);
}

QK_API HRESULT QkPerfStatusToHRESULT(QkPerfStatus status) { return QkPerfMapStatus(status); }

// Passes the value through without a range check; InitPlan refuses results outside 0 to 2.
QK_API int QkPerfMapHintAlgorithm(QkPerfHintAlgorithm hint) { return int(hint); }

// The memory is 64-byte aligned and not initialised. Null means a length below 1 or a failed
// allocation; release it with QkPerfsFree.
QK_API uint8_t* QkPerfsMalloc_8u(int length) {
  if (length < 1) return nullptr;
  void* p = nullptr;
  return posix_memalign(&p, 64, size_t(length)) == 0 ? static_cast<uint8_t*>(p) : nullptr;
}

QK_API float* QkPerfsMalloc_32f(int length) {
  if (length < 1) return nullptr;
  void* p = nullptr;
  return posix_memalign(&p, 64, size_t(length) * sizeof(float)) == 0 ? static_cast<float*>(p) : nullptr;
}

// Memory from posix_memalign is released with plain free, which also accepts null.
QK_API void QkPerfsFree(void* p) { std::free(p); }

// Reads the processor's time stamp counter. The instruction does not wait for earlier ones to
// finish, so very short measurements are blurred.
QK_API uint64_t QkPerfGetCpuClocks() { return __rdtsc(); }

QK_API HRESULT QkPerfsConj_64fc_I(void* data, int length) {
  if (!data) return Mapped(QKPERF_STS_NULL_PTR_ERR);
  if (length < 1) return Mapped(QKPERF_STS_SIZE_ERR);
  double* d = static_cast<double*>(data);
  // Only the imaginary parts change sign. The index is widened first because twice the length can
  // exceed an int.
  for (int i = 0; i < length; ++i) d[2 * size_t(i) + 1] = -d[2 * size_t(i) + 1];
  return Mapped(QKPERF_STS_NO_ERR);
}

QK_API HRESULT QkPerfsMul_64fc_I(const void* src, void* srcDst, int length) {
  if (!src || !srcDst) return Mapped(QKPERF_STS_NULL_PTR_ERR);
  if (length < 1) return Mapped(QKPERF_STS_SIZE_ERR);
  const double* a = static_cast<const double*>(src);
  double* b = static_cast<double*>(srcDst);
  for (size_t i = 0; i < size_t(length); ++i) {
    // All four parts are read before either is written, so src and srcDst may be the same array,
    // which squares it. Example: (1 + 2i)(3 + 4i) gives 3 - 8 = -5 and 4 + 6 = 10.
    const double ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
    b[2 * i] = ar * br - ai * bi;
    b[2 * i + 1] = ar * bi + ai * br;
  }
  return Mapped(QKPERF_STS_NO_ERR);
}

QK_API HRESULT QkPerfsSqrt_32f(const float* src, float* dst, int length) {
  if (!src || !dst) return Mapped(QKPERF_STS_NULL_PTR_ERR);
  if (length < 1) return Mapped(QKPERF_STS_SIZE_ERR);
  bool negative = false;
  for (int i = 0; i < length; ++i) {
    // A negative input does not stop the loop: its result is NaN, the rest is still computed, and
    // the status reports it at the end. The test comes before the write so that dst may be src.
    negative |= src[i] < 0;
    dst[i] = std::sqrt(src[i]);
  }
  return Mapped(negative ? QKPERF_STS_SQRT_NEG_ARG : QKPERF_STS_NO_ERR);
}

namespace {
// Both extremes start from the first element, so length must be at least 1. Comparisons with NaN
// are false: a later NaN is passed over, while one in the first place stays as both results.
template <typename T>
HRESULT MinMax(const T* src, int length, T* minimum, T* maximum) {
  if (!src || !minimum || !maximum) return Mapped(QKPERF_STS_NULL_PTR_ERR);
  if (length < 1) return Mapped(QKPERF_STS_SIZE_ERR);
  T lo = src[0], hi = src[0];
  for (int i = 1; i < length; ++i) {
    if (src[i] < lo) lo = src[i];
    if (src[i] > hi) hi = src[i];
  }
  *minimum = lo;
  *maximum = hi;
  return Mapped(QKPERF_STS_NO_ERR);
}
}  // namespace

QK_API HRESULT QkPerfsMinMax_32f(const float* src, int length, float* minimum, float* maximum) {
  return MinMax(src, length, minimum, maximum);
}

QK_API HRESULT QkPerfsMinMax_64f(const double* src, int length, double* minimum, double* maximum) {
  return MinMax(src, length, minimum, maximum);
}

QK_API HRESULT QkPerfsRandUniform_Direct_32f(float* dst, int length, float low, float high, unsigned int* seed) {
  if (!dst || !seed) return Mapped(QKPERF_STS_NULL_PTR_ERR);
  if (length < 1) return Mapped(QKPERF_STS_SIZE_ERR);
  // The seed is read here and written back after the loop, so the next call continues the
  // sequence.
  uint32_t state = *seed;
  const double span = double(high) - double(low);
  for (int i = 0; i < length; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, as the generator needs: seed 0 gives 1, then 69070.
    // Dividing by 2^32 below yields a fraction from 0 up to but not including 1.
    state = state * 69069u + 1u;  // 32-bit linear congruential generator
    float v = float(double(low) + span * (double(state) * (1.0 / 4294967296.0)));
    // The sum is formed in double, but converting it to float can round up to high itself. Equal
    // bounds skip this step, as no value lies between them.
    if (v >= high && high > low) v = std::nextafter(high, low);  // rounding stays below high
    dst[i] = v;
  }
  *seed = state;
  return Mapped(QKPERF_STS_NO_ERR);
}

QK_API HRESULT QkPerfsFFTInitAlloc_C_32fc(void** plan, int order, int flag, QkPerfHintAlgorithm hint) {
  return InitPlan(plan, order, flag, hint, kComplexMagic);
}

QK_API HRESULT QkPerfsFFTInitAlloc_R_64f(void** plan, int order, int flag, QkPerfHintAlgorithm hint) {
  return InitPlan(plan, order, flag, hint, kRealMagic);
}

QK_API HRESULT QkPerfsFFTFree_C_32fc(void* plan) { return FreePlan(plan, kComplexMagic); }

QK_API HRESULT QkPerfsFFTFree_R_64f(void* plan) { return FreePlan(plan, kRealMagic); }

// Reports the work area plus the room for alignment: order 10 gives 16384 + 64 = 16448 bytes. A
// size of 0 means the transform uses no work area, so no buffer need be passed.
QK_API HRESULT QkPerfsFFTGetBufSize_C_32fc(const void* handle, int* size) {
  const FFTPlan* plan = nullptr;
  int status = CheckPlan(handle, kComplexMagic, &plan);
  if (status == QKPERF_STS_NO_ERR && !size) status = QKPERF_STS_NULL_PTR_ERR;
  if (status != QKPERF_STS_NO_ERR) return Mapped(status);
  *size = plan->n > 1 ? int(ComplexWorkBytes(plan->n) + kAlignSlack) : 0;
  return Mapped(QKPERF_STS_NO_ERR);
}

// Here length 2 reports 0 as well, since RealTransform finishes it before asking for a work area.
QK_API HRESULT QkPerfsFFTGetBufSize_R_64f(void* handle, int* size) {
  const FFTPlan* plan = nullptr;
  int status = CheckPlan(handle, kRealMagic, &plan);
  if (status == QKPERF_STS_NO_ERR && !size) status = QKPERF_STS_NULL_PTR_ERR;
  if (status != QKPERF_STS_NO_ERR) return Mapped(status);
  *size = plan->n > 2 ? int(RealWorkBytes(plan->n) + kAlignSlack) : 0;
  return Mapped(QKPERF_STS_NO_ERR);
}

QK_API HRESULT QkPerfsFFTFwd_CToC_32fc(const void* src, void* dst, const void* plan, uint8_t* buffer) {
  return ComplexTransform(src, dst, plan, buffer, false);
}

QK_API HRESULT QkPerfsFFTInv_CToC_32fc(const void* src, void* dst, const void* plan, uint8_t* buffer) {
  return ComplexTransform(src, dst, plan, buffer, true);
}

QK_API HRESULT QkPerfsFFTFwd_RToPerm_64f_I(double* data, const void* plan, uint8_t* buffer) {
  return RealTransform(data, plan, buffer, false);
}

QK_API HRESULT QkPerfsFFTInv_PermToR_64f_I(double* data, const void* plan, uint8_t* buffer) {
  return RealTransform(data, plan, buffer, true);
}

QK_API HRESULT QkPerfsDeinterleave_32f(const float* src, int channels, int frames, float** dst) {
  // An empty request succeeds before the pointers are looked at, so they may be null then.
  if (channels < 1 || frames < 1) return S_OK;
  if (!src || !dst) return E_POINTER;
  // Every channel pointer is checked before the first write, so a refused call leaves the outputs
  // untouched.
  for (int c = 0; c < channels; ++c)
    if (!dst[c]) return E_POINTER;
  // Fills one channel after the other: in stereo, frame 3 of channel 1 comes from src[3 * 2 + 1],
  // which is src[7].
  for (int c = 0; c < channels; ++c)
    for (size_t i = 0; i < size_t(frames); ++i) dst[c][i] = src[i * size_t(channels) + size_t(c)];
  return S_OK;
}
