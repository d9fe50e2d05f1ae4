#include "audio/dsp/qkperf.h"

#include <kiss_fft.h>
#include <kissfft.hh>
#include <x86intrin.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

using Cplx = std::complex<double>;

// The tables of one complex single-precision length, both directions.
struct ComplexTables {
  kiss_fft_cfg fwd = nullptr;
  kiss_fft_cfg inv = nullptr;
  ~ComplexTables() {
    kiss_fft_free(fwd);
    kiss_fft_free(inv);
  }
};

// The tables of one real double-precision length N: complex transforms of N/2 points and the
// twists e^(+j 2 pi k / N) that take a packed spectrum back to the half-length one.
struct RealTables {
  RealTables(size_t half) : fwd(half, false), inv(half, true), twist(half) {
    const double step = 2 * 3.14159265358979323846 / double(2 * half);
    for (size_t k = 0; k < half; ++k) twist[k] = Cplx(std::cos(step * double(k)), std::sin(step * double(k)));
  }
  kissfft<double> fwd, inv;
  std::vector<Cplx> twist;
};

// Made once per length for the process, shared by every plan of that length.
class TableCache {
 public:
  ~TableCache() {
    for (auto& t : complex_) delete t.load(std::memory_order_relaxed);
    for (auto& t : real_) delete t.load(std::memory_order_relaxed);
  }
  const ComplexTables* Complex(int order) { return Get(complex_[order], [order] { return MakeComplex(order); }); }
  const RealTables* Real(int order) {
    return Get(real_[order], [order]() -> RealTables* {
      try {
        return new (std::nothrow) RealTables(size_t(1) << (order - 1));
      } catch (...) {
        return nullptr;
      }
    });
  }

 private:
  static ComplexTables* MakeComplex(int order) {
    auto t = std::unique_ptr<ComplexTables>(new (std::nothrow) ComplexTables);
    if (!t) return nullptr;
    t->fwd = kiss_fft_alloc(1 << order, 0, nullptr, nullptr);
    t->inv = kiss_fft_alloc(1 << order, 1, nullptr, nullptr);
    return t->fwd && t->inv ? t.release() : nullptr;
  }
  template <typename T, typename Make>
  const T* Get(std::atomic<T*>& slot, Make make) {
    T* t = slot.load(std::memory_order_acquire);
    if (t) return t;
    std::lock_guard<std::mutex> hold(lock_);
    t = slot.load(std::memory_order_relaxed);
    if (!t) {
      t = make();
      slot.store(t, std::memory_order_release);
    }
    return t;
  }
  std::mutex lock_;
  std::atomic<ComplexTables*> complex_[QKPERF_FFT_MAX_ORDER + 1] = {};
  std::atomic<RealTables*> real_[QKPERF_FFT_MAX_ORDER + 1] = {};
};

TableCache& Cache() {
  static TableCache cache;
  return cache;
}

constexpr uint32_t kComplexMagic = 0x4346514Bu;  // "KQFC"
constexpr uint32_t kRealMagic = 0x5246514Bu;     // "KQFR"

struct FFTPlan {
  uint32_t magic;
  int order;
  size_t n;
  double fwdScale, invScale;
  const ComplexTables* complex;
  const RealTables* real;
};

HRESULT Mapped(int status) { return QkPerfMapStatus(status); }

HRESULT InitPlan(void** out, int order, int flag, QkPerfHintAlgorithm hint, uint32_t magic) {
  if (!out) return Mapped(QKPERF_STS_NULL_PTR_ERR);
  *out = nullptr;
  if (order < 0 || order > QKPERF_FFT_MAX_ORDER) return Mapped(QKPERF_STS_FFT_ORDER_ERR);
  const int alg = QkPerfMapHintAlgorithm(hint);
  if (alg < 0 || alg > 2) return Mapped(QKPERF_STS_BAD_ARG_ERR);
  const size_t n = size_t(1) << order;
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
  return (*plan)->magic == magic ? QKPERF_STS_NO_ERR : QKPERF_STS_CONTEXT_MATCH_ERR;
}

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
// buffer (with room for the alignment) or a block allocated for the call.
constexpr size_t kAlignSlack = 64;
size_t WorkBytes(size_t n) { return n * 8; }

class Work {
 public:
  Work(uint8_t* buffer, size_t bytes) {
    if (buffer) {
      p_ = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(buffer) + kAlignSlack - 1) & ~uintptr_t(kAlignSlack - 1));
    } else if (posix_memalign(&own_, kAlignSlack, bytes) == 0) {
      p_ = own_;
    }
  }
  ~Work() { std::free(own_); }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  void* get() const { return p_; }

 private:
  void* p_ = nullptr;
  void* own_ = nullptr;
};

bool Overlap(const void* a, const void* b, size_t bytes) {
  const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y + bytes && y < x + bytes;
}

HRESULT ComplexTransform(const void* src, void* dst, const void* handle, uint8_t* buffer, bool inverse) {
  const FFTPlan* plan = nullptr;
  int status = CheckPlan(handle, kComplexMagic, &plan);
  if (status == QKPERF_STS_NO_ERR && (!src || !dst)) status = QKPERF_STS_NULL_PTR_ERR;
  if (status != QKPERF_STS_NO_ERR) return Mapped(status);
  const size_t n = plan->n;
  const float scale = float(inverse ? plan->invScale : plan->fwdScale);
  const auto* in = static_cast<const kiss_fft_cpx*>(src);
  auto* out = static_cast<kiss_fft_cpx*>(dst);
  if (n == 1) {
    out[0] = in[0];
  } else {
    const kiss_fft_cfg cfg = inverse ? plan->complex->inv : plan->complex->fwd;
    if (Overlap(src, dst, n * sizeof(kiss_fft_cpx))) {
      Work work(buffer, WorkBytes(n));
      if (!work.get()) return Mapped(QKPERF_STS_MEM_ALLOC_ERR);
      auto* tmp = static_cast<kiss_fft_cpx*>(work.get());
      kiss_fft(cfg, in, tmp);
      std::memcpy(out, tmp, n * sizeof(kiss_fft_cpx));
    } else {
      kiss_fft(cfg, in, out);
    }
  }
  if (scale != 1.0f)
    for (size_t i = 0; i < n; ++i) {
      out[i].r *= scale;
      out[i].i *= scale;
    }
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
  if (n == 2) {
    const double a = data[0], b = data[1];
    data[0] = (a + b) * scale;
    data[1] = (a - b) * scale;
    return Mapped(QKPERF_STS_NO_ERR);
  }
  const size_t half = n / 2;
  Work work(buffer, WorkBytes(n));
  if (!work.get()) return Mapped(QKPERF_STS_MEM_ALLOC_ERR);
  Cplx* tmp = static_cast<Cplx*>(work.get());
  Cplx* packed = reinterpret_cast<Cplx*>(data);
  if (!inverse) {
    // The half-length transform's result is the packed layout itself: (X0, X(N/2)), X1 ...
    plan->real->fwd.transform_real(data, tmp);
    for (size_t i = 0; i < n; ++i) data[i] = reinterpret_cast<const double*>(tmp)[i] * scale;
    return Mapped(QKPERF_STS_NO_ERR);
  }
  // Even and odd halves of the signal from the packed spectrum, z[k] = E[k] + j O[k].
  const Cplx top(data[1], 0);
  for (size_t k = 0; k < half; ++k) {
    const Cplx x = k == 0 ? Cplx(data[0], 0) : packed[k];
    const Cplx mirror = std::conj(k == 0 ? top : packed[half - k]);
    const Cplx even = (x + mirror) * 0.5;
    const Cplx odd = (x - mirror) * 0.5 * plan->real->twist[k];
    tmp[k] = even + Cplx(0, 1) * odd;
  }
  plan->real->inv.transform(tmp, packed);
  for (size_t i = 0; i < n; ++i) data[i] *= 2 * scale;
  return Mapped(QKPERF_STS_NO_ERR);
}

}  // namespace

QK_API HRESULT QkPerfMapStatus(int status) {
  if (status == QKPERF_STS_NOT_SUPPORTED_MODE_ERR) status = -255;
  if (status == QKPERF_STS_CPU_NOT_SUPPORTED_ERR) status = -256;
  const uint32_t magnitude = status < 0 ? 0u - uint32_t(status) : uint32_t(status);
  return status >= 0 ? HRESULT((0x4E600u + magnitude) | 0x40000u) : HRESULT((0x4E600u + magnitude) | 0x80040000u);
}

QK_API HRESULT QkPerfStatusToHRESULT(QkPerfStatus status) { return QkPerfMapStatus(status); }

QK_API int QkPerfMapHintAlgorithm(QkPerfHintAlgorithm hint) { return int(hint); }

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

QK_API void QkPerfsFree(void* p) { std::free(p); }

QK_API uint64_t QkPerfGetCpuClocks() { return __rdtsc(); }

QK_API HRESULT QkPerfsConj_64fc_I(void* data, int length) {
  if (!data) return Mapped(QKPERF_STS_NULL_PTR_ERR);
  if (length < 1) return Mapped(QKPERF_STS_SIZE_ERR);
  double* d = static_cast<double*>(data);
  for (int i = 0; i < length; ++i) d[2 * size_t(i) + 1] = -d[2 * size_t(i) + 1];
  return Mapped(QKPERF_STS_NO_ERR);
}

QK_API HRESULT QkPerfsMul_64fc_I(const void* src, void* srcDst, int length) {
  if (!src || !srcDst) return Mapped(QKPERF_STS_NULL_PTR_ERR);
  if (length < 1) return Mapped(QKPERF_STS_SIZE_ERR);
  const double* a = static_cast<const double*>(src);
  double* b = static_cast<double*>(srcDst);
  for (size_t i = 0; i < size_t(length); ++i) {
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
    negative |= src[i] < 0;
    dst[i] = std::sqrt(src[i]);
  }
  return Mapped(negative ? QKPERF_STS_SQRT_NEG_ARG : QKPERF_STS_NO_ERR);
}

namespace {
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
  uint32_t state = *seed;
  const double span = double(high) - double(low);
  for (int i = 0; i < length; ++i) {
    state = state * 69069u + 1u;  // 32-bit linear congruential generator
    float v = float(double(low) + span * (double(state) * (1.0 / 4294967296.0)));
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

QK_API HRESULT QkPerfsFFTGetBufSize_C_32fc(const void* handle, int* size) {
  const FFTPlan* plan = nullptr;
  int status = CheckPlan(handle, kComplexMagic, &plan);
  if (status == QKPERF_STS_NO_ERR && !size) status = QKPERF_STS_NULL_PTR_ERR;
  if (status != QKPERF_STS_NO_ERR) return Mapped(status);
  *size = plan->n > 1 ? int(WorkBytes(plan->n) + kAlignSlack) : 0;
  return Mapped(QKPERF_STS_NO_ERR);
}

QK_API HRESULT QkPerfsFFTGetBufSize_R_64f(void* handle, int* size) {
  const FFTPlan* plan = nullptr;
  int status = CheckPlan(handle, kRealMagic, &plan);
  if (status == QKPERF_STS_NO_ERR && !size) status = QKPERF_STS_NULL_PTR_ERR;
  if (status != QKPERF_STS_NO_ERR) return Mapped(status);
  *size = plan->n > 2 ? int(WorkBytes(plan->n) + kAlignSlack) : 0;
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
  if (channels < 1 || frames < 1) return S_OK;
  if (!src || !dst) return E_POINTER;
  for (int c = 0; c < channels; ++c)
    if (!dst[c]) return E_POINTER;
  for (int c = 0; c < channels; ++c)
    for (size_t i = 0; i < size_t(frames); ++i) dst[c][i] = src[i * size_t(channels) + size_t(c)];
  return S_OK;
}
