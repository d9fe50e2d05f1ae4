// Processor features: which instruction sets the processor has and the operating system lets a
// program use, narrowed by a process-wide allowed mask. Kernels pick their SIMD variant by these
// bits when they are looked up.
#pragma once
#include <atomic>

#include "base/qkapi.h"

// Feature bits of QkGetCPUSupport and its relatives.
#define QKCPU_CLASS_MASK 0x0000000Fu  // processor class 0..6 in the low four bits
#define QKCPU_MMX 0x00000010u
#define QKCPU_SSE 0x00000020u
#define QKCPU_SSE2 0x00000040u
#define QKCPU_SSE3 0x00000080u
#define QKCPU_SSSE3 0x00000100u
#define QKCPU_SSE41 0x00000200u
#define QKCPU_SSE42 0x00000400u
#define QKCPU_AVX 0x00000800u  // reported among the processor's own bits only
#define QKCPU_CMOV 0x00001000u
#define QKCPU_FPU 0x00002000u
#define QKCPU_TSC 0x00004000u
#define QKCPU_DAZ 0x00020000u
// A bit of the allowed mask alone, never reported by the queries: the AVX-512 forms of the kernels.
// Set (as it is initially), a processor with the AVX-512 foundation runs them wherever the AVX2
// forms are allowed; cleared with QkDisallowCPUSupport, the kernels keep to their AVX2 forms there.
// QkOnlyAllowCPUSupport leaves it as it is.
#define QKCPU_AVX512 0x00008000u
// Bits that QkOnlyAllowCPUSupport accepts.
#define QKCPU_INSTRUCTION_SETS 0x00000FF0u

// Processor classes (low four bits).
#define QKCPU_CLASS_UNKNOWN 0u
#define QKCPU_CLASS_486 1u
#define QKCPU_CLASS_586 2u
#define QKCPU_CLASS_CMOV 3u
#define QKCPU_CLASS_MMX 4u
#define QKCPU_CLASS_SSE 5u
#define QKCPU_CLASS_SSE2 6u

// (mask, or all bits for 0) AND allowed mask AND combined support, OR the forced class.
QK_API DWORD QkGetCPUSupport(DWORD mask);
// (mask, or all bits for 0) AND allowed mask AND the bits the processor itself reports.
QK_API DWORD QkGetCPUHardwareSupport(DWORD mask);
// (mask, or all bits for 0) AND the bits the operating system lets a program use.
QK_API DWORD QkGetOSSupport(DWORD mask);
QK_API DWORD QkGetProcessorCount();
// Replaces the instruction-set bits (0xFF0) of the allowed mask; 0 and no change for other bits.
QK_API BOOL QkOnlyAllowCPUSupport(DWORD bits);
QK_API BOOL QkDisallowCPUSupport(DWORD bits);
QK_API BOOL QkAllowCPUSupport(DWORD bits);
// Drops the detected class from the allowed mask and forces the class the allowed bits imply.
QK_API BOOL QkSetCPUClassBySupport();
// Writes the four bytes of value, lowest first, and a terminator into buffer (5 characters);
// a byte outside 32..126 is written as 0.
QK_API void QkFourCCToStringCPU(DWORD value, WCHAR* buffer);

// What one examination of the processor finds.
struct QkCPUDetection {
  DWORD processorCount;
  DWORD hardware;  // the processor's own bits
  DWORD os;        // the bits the operating system lets a program use
  DWORD combined;  // what both allow, with the processor class in the low four bits
};

// Runs the detection once per process (later calls return at once) and returns QkGetCPUSupport(0).
DWORD QkDetectCPUSupport();

namespace qkcpu {
// Examines the processor. Pure: changes no process state and leaves the calling thread's
// floating-point control word as it found it.
QkCPUDetection Examine();
// QkGetCPUSupport(0), with the vector bits the allowed mask leaves in *vector: QKCPU_AVX when the
// processor has it (QkGetCPUHardwareSupport(QKCPU_AVX)), and QKCPU_AVX512 when the processor and
// the system have the AVX-512 foundation. All in one call, for the kernel selectors that run for
// every block of samples.
DWORD SupportWithVector(DWORD* vector);

// The widest vector forms the allowed mask lets the kernels use: 0 none, 1 SSE2, 2 AVX2 (every SSE
// level and the processor's AVX bit allowed, and the processor's and the system's consent), 3 AVX2
// and the AVX-512 foundation (QKCPU_AVX512 allowed as well). Worked out once and again whenever the allowed mask changes, so that
// a kernel called for every block reads one word: VectorLevel() costs a load.
extern std::atomic<int> g_vectorLevel;  // -1 until first worked out
int RefreshVectorLevel();
inline int VectorLevel() {
  const int level = g_vectorLevel.load(std::memory_order_relaxed);
  return level >= 0 ? level : RefreshVectorLevel();
}
}  // namespace qkcpu
