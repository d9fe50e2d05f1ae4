// Sample-format conversion: one kernel per (destination type, source type) pair, the selectors
// that look them up, and the front end that converts frames between two formats.
#pragma once
#include "audio/formats/qkwaveformat.h"

// Converts count samples (every channel of a frame counts) from src to dst, multiplying by gain.
// dst may be src itself; a count at or below 0 writes nothing.
typedef void (*QkAudioCopyFn)(void* dst, const void* src, LONG count, float gain);

// The kernel of a pair, destination first; null where the pair has none. The processor variant
// is chosen by QkGetCPUSupport at every call.
QK_API QkAudioCopyFn QkAudio_GetCopyFunction2(QKSAMPLETYPE dstType, QKSAMPLETYPE srcType);
QK_API QkAudioCopyFn QkAudio_GetCopyFunction(const WAVEFORMATEX* dst, const WAVEFORMATEX* src);
QK_API QkAudioCopyFn QkAudio_GetCopyFunction(const WAVEFORMATEX* dst, const _qkwaveformat* src);
QK_API QkAudioCopyFn QkAudio_GetCopyFunction(const _qkwaveformat* dst, const WAVEFORMATEX* src);

// Converts frames x (source channels) samples: S_OK (also for 0 frames, whatever the formats),
// E_NOTIMPL when the pair of sample types has no kernel.
QK_API HRESULT QkAudio_Copy(const WAVEFORMATEX* dstFormat, void* dst, const WAVEFORMATEX* srcFormat, const void* src,
                            LONG frames, float gain);
QK_API HRESULT QkAudio_Copy(const _qkwaveformat* dstFormat, void* dst, const WAVEFORMATEX* srcFormat, const void* src,
                            LONG frames, float gain);
QK_API HRESULT QkAudio_Copy(const WAVEFORMATEX* dstFormat, void* dst, const _qkwaveformat* srcFormat, const void* src,
                            LONG frames, float gain);
QK_API HRESULT QkAudio_Copy(const _qkwaveformat* dstFormat, void* dst, const _qkwaveformat* srcFormat,
                            const void* src, LONG frames, float gain);

// Round to nearest, with flush-to-zero and denormals-are-zero where the processor accepts them,
// for the lifetime of the object; leaving restores every control bit of the caller's SSE control
// and status word (the exception flags raised meanwhile stay raised).
class QK_API QkFloatModeScope {
 public:
  QkFloatModeScope();
  ~QkFloatModeScope();
  QkFloatModeScope(const QkFloatModeScope&) = delete;
  QkFloatModeScope& operator=(const QkFloatModeScope&) = delete;

 private:
  unsigned saved_;
};

// Packed block routines: groups of four samples, factor = gain x 32768 (to 16-bit) or
// gain x 2^-15 (to float), run inside a QkFloatModeScope. To 16-bit, a source that is not 16-byte
// aligned goes through the plain kernel; products saturate to the 16-bit range.
QK_API void QkAudioCopy_FloatToInt16Blocks(SHORT* dst, const float* src, LONG groups, float factor);
QK_API void QkAudioCopy_Int16ToFloatBlocks(float* dst, const SHORT* src, LONG groups, float factor);
// The same routines under their earlier names.
QK_API void QkAudio_CopyBlockF32ToS16(SHORT* dst, const float* src, LONG groups, float factor);
QK_API void QkAudio_CopyBlockS16ToF32(float* dst, const SHORT* src, LONG groups, float factor);

// Writes count consecutive values of an integer type, starting at start - 2^(N-1), in the
// type's layout; returns count, or 0 for a type that is not an integer type.
QK_API DWORD QkAudioCopy_MakeTestRamp(QKSAMPLETYPE type, DWORD start, void* buffer, DWORD count);
// Moves an integer buffer and a float buffer by offset (in integer steps) the way exact
// rounding to nearest, ties to even, moves them: the float samples by offset x 2 / 2^N (clamped
// to +-1.0), the integer values by the offset rounded per value.
QK_API void QkAudioCopy_RoundReference(void* intBuffer, QKSAMPLETYPE intType, void* floatBuffer,
                                       QKSAMPLETYPE floatType, DWORD count, double offset);
// The self test's offset of both buffers by a fraction 0 <= offset < 1 of an integer step: the
// same routine.
QK_API void QkAudioCopy_OffsetTestBuffers(void* intBuffer, QKSAMPLETYPE intType, void* floatBuffer,
                                          QKSAMPLETYPE floatType, DWORD count, double offset);
