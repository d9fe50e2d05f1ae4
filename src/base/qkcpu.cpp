// Processor features.
#include "base/qkcpu.h"

#include <cpuid.h>

#include <atomic>
#include <cstring>

namespace {

// Process-wide limits set by the host; read by every query.
std::atomic<DWORD> g_allowed{0xFFFFFFFFu};
std::atomic<DWORD> g_forcedClass{0};

// Leaf 1, EDX: the bits <cpuid.h> has no names for.
constexpr unsigned kEdxFpu = 1u << 0;
constexpr unsigned kEdxTsc = 1u << 4;

const QkCPUDetection& Detected() {
  static const QkCPUDetection d = qkcpu::Examine();
  return d;
}

inline DWORD AllOr(DWORD mask) { return mask ? mask : 0xFFFFFFFFu; }

// Whether the processor honours the denormals-are-zero control bit: the MXCSR mask that FXSAVE
// stores tells it (a stored mask of 0 stands for the default mask 0xFFBF, which lacks the bit).
// This never loads MXCSR, so the caller's control word is left alone.
bool DenormalsAreZeroSupported() {
  struct alignas(16) FxArea {
    unsigned char bytes[512];
  } area;
  std::memset(&area, 0, sizeof area);
  __asm__ volatile("fxsave %0" : "=m"(area));
  uint32_t mxcsrMask;
  std::memcpy(&mxcsrMask, area.bytes + 28, sizeof mxcsrMask);
  if (mxcsrMask == 0) mxcsrMask = 0xFFBF;
  return (mxcsrMask & 0x40) != 0;
}

constexpr DWORD kAllSse = QKCPU_SSE | QKCPU_SSE2 | QKCPU_SSE3 | QKCPU_SSSE3 | QKCPU_SSE41 | QKCPU_SSE42;

// The processor's and the system's consent to the AVX-512 foundation, as an allowed-mask bit.
DWORD Avx512Present() {
  static const DWORD present = __builtin_cpu_supports("avx512f") ? QKCPU_AVX512 : 0;
  return present;
}

// The vector level under an allowed mask (see qkcpu::VectorLevel).
int VectorLevelFor(DWORD allowed) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const QkCPUDetection& d = Detected();
  const DWORD sup = allowed & d.combined;
  if ((sup & kAllSse) == kAllSse && (allowed & d.hardware & QKCPU_AVX) && avx2)
    return (allowed & Avx512Present()) ? 3 : 2;
  return (sup & QKCPU_SSE2) ? 1 : 0;
}

}  // namespace

namespace qkcpu {

std::atomic<int> g_vectorLevel{-1};

// Stores the level of the mask it read, then checks that the mask is still the one it read: a
// thread that changed the mask in between stores its own level, and whichever store comes last
// was checked against the mask after it, so the level always ends up that of the current mask.
int RefreshVectorLevel() {
  for (;;) {
    const DWORD allowed = g_allowed.load();
    const int level = VectorLevelFor(allowed);
    g_vectorLevel.store(level);
    if (g_allowed.load() == allowed) return level;
  }
}

QkCPUDetection Examine() {
  QkCPUDetection d{};
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  d.processorCount = si.dwNumberOfProcessors ? si.dwNumberOfProcessors : 1u;

  // A 64-bit processor is neither a 486 nor a Pentium: the class starts unknown and CPUID exists.
  DWORD cls = QKCPU_CLASS_UNKNOWN;
  int info[4] = {0, 0, 0, 0};
  __cpuid(info, 0);
  if (info[0] >= 1) __cpuid(info, 1);
  else info[0] = info[1] = info[2] = info[3] = 0;
  const unsigned ecx = static_cast<unsigned>(info[2]), edx = static_cast<unsigned>(info[3]);

  DWORD hw = 0, os = 0, comb = 0;
  if (edx & kEdxTsc) {
    hw |= QKCPU_TSC;
    comb |= QKCPU_TSC;
  }
  if (edx & bit_CMOV) {
    hw |= QKCPU_CMOV;
    comb |= QKCPU_CMOV;
    if (edx & kEdxFpu) {
      hw |= QKCPU_FPU;
      comb |= QKCPU_FPU;
      cls = QKCPU_CLASS_CMOV;
    }
  }
  if (edx & bit_MMX) {
    hw |= QKCPU_MMX;
    os |= QKCPU_MMX;
    comb |= QKCPU_MMX;
    if (cls == QKCPU_CLASS_CMOV) cls = QKCPU_CLASS_MMX;
  }

  // SSE: on x86-64 the operating system always saves the SSE state, so an SSE instruction runs
  // whenever the processor has it.
  const bool sseUsable = (edx & bit_SSE) != 0;
  if (sseUsable) {
    hw |= QKCPU_SSE;
    os |= QKCPU_SSE;
    comb |= QKCPU_SSE;
    if (cls == QKCPU_CLASS_MMX) cls = QKCPU_CLASS_SSE;
    hw |= QKCPU_DAZ;
    if (DenormalsAreZeroSupported()) comb |= QKCPU_DAZ;
  }

  struct SseLevel {
    bool has;
    DWORD bit;
  };
  const SseLevel levels[] = {{(edx & bit_SSE2) != 0, QKCPU_SSE2},   {(ecx & bit_SSE3) != 0, QKCPU_SSE3},
                             {(ecx & bit_SSSE3) != 0, QKCPU_SSSE3}, {(ecx & bit_SSE4_1) != 0, QKCPU_SSE41},
                             {(ecx & bit_SSE4_2) != 0, QKCPU_SSE42}};
  for (const SseLevel& l : levels) {
    if (l.has) hw |= l.bit;
    if (sseUsable) os |= l.bit;
    if (l.has && sseUsable) comb |= l.bit;
  }
  if ((comb & QKCPU_SSE2) && cls == QKCPU_CLASS_SSE) cls = QKCPU_CLASS_SSE2;

  if (ecx & bit_AVX) hw |= QKCPU_AVX;

  d.hardware = hw;
  d.os = os;
  d.combined = comb | cls;
  return d;
}

}  // namespace qkcpu

DWORD QkDetectCPUSupport() {
  Detected();
  return QkGetCPUSupport(0);
}

QK_API DWORD QkGetCPUSupport(DWORD mask) {
  const QkCPUDetection& d = Detected();
  return (AllOr(mask) & g_allowed.load(std::memory_order_relaxed) & d.combined) |
         g_forcedClass.load(std::memory_order_relaxed);
}

DWORD qkcpu::SupportWithVector(DWORD* vector) {
  const QkCPUDetection& d = Detected();
  const DWORD allowed = g_allowed.load(std::memory_order_relaxed);
  *vector = allowed & ((QKCPU_AVX & d.hardware) | Avx512Present());
  return (allowed & d.combined) | g_forcedClass.load(std::memory_order_relaxed);
}

QK_API DWORD QkGetCPUHardwareSupport(DWORD mask) {
  return AllOr(mask) & g_allowed.load(std::memory_order_relaxed) & Detected().hardware;
}

QK_API DWORD QkGetOSSupport(DWORD mask) { return AllOr(mask) & Detected().os; }

QK_API DWORD QkGetProcessorCount() { return Detected().processorCount; }

QK_API BOOL QkOnlyAllowCPUSupport(DWORD bits) {
  if (bits & ~QKCPU_INSTRUCTION_SETS) return 0;
  DWORD cur = g_allowed.load(std::memory_order_relaxed);
  while (!g_allowed.compare_exchange_weak(cur, (cur & ~QKCPU_INSTRUCTION_SETS) | bits, std::memory_order_relaxed)) {
  }
  qkcpu::RefreshVectorLevel();
  return 1;
}

QK_API BOOL QkDisallowCPUSupport(DWORD bits) {
  g_allowed.fetch_and(~bits, std::memory_order_relaxed);
  qkcpu::RefreshVectorLevel();
  return 1;
}

QK_API BOOL QkAllowCPUSupport(DWORD bits) {
  g_allowed.fetch_or(bits, std::memory_order_relaxed);
  qkcpu::RefreshVectorLevel();
  return 1;
}

QK_API BOOL QkSetCPUClassBySupport() {
  const DWORD allowed = g_allowed.fetch_and(~QKCPU_CLASS_MASK, std::memory_order_relaxed) & ~QKCPU_CLASS_MASK;
  DWORD cls = QKCPU_CLASS_UNKNOWN;
  if (allowed & QKCPU_SSE2)
    cls = QKCPU_CLASS_SSE2;
  else if (allowed & QKCPU_SSE)
    cls = QKCPU_CLASS_SSE;
  else if (allowed & QKCPU_MMX)
    cls = QKCPU_CLASS_MMX;
  g_forcedClass.store(cls, std::memory_order_relaxed);
  qkcpu::RefreshVectorLevel();
  return 1;
}

QK_API void QkFourCCToStringCPU(DWORD value, WCHAR* buffer) {
  for (int i = 0; i < 4; ++i) {
    const unsigned b = (value >> (8 * i)) & 0xFFu;
    buffer[i] = (b >= 32 && b <= 126) ? static_cast<WCHAR>(b) : u'\0';
  }
  buffer[4] = u'\0';
}
