// Services of other subsystems that start-up and shut-down call: the per-thread scratch buffers
// of the waveform-peak code and the signal-primitive layer.
#pragma once
#include "base/qkapi.h"
#include "base/qklist.h"

#define QKPEAK_SCRATCH_BYTES 0x20000

// One item of the process-wide list of per-thread peak scratch buffers.
struct QkPeakScratchItem {
  DWORD threadId;
  DWORD size;    // bytes in the buffer
  void* buffer;  // a block of the global heap
};
static_assert(sizeof(QkPeakScratchItem) == 16);

// Creates the list (an item list with a critical section) unless it exists; on failure it stays
// missing.
QK_API void QkAudioPeak_InitThreadScratch();
// The calling thread's scratch buffer (0x20000 bytes of the global heap, zero-filled when made on
// the thread's first call) and its size; null (size 0) when the list does not exist, the item
// cannot be added or the buffer cannot be allocated. Each buffer is used only by its thread.
QK_API void* QkAudioPeak_GetThreadScratch(DWORD* size);
// Frees the calling thread's buffer and removes its item; nothing when either is missing.
QK_API void QkAudioPeak_FreeThreadScratch();
// Frees every buffer, destroys the list and clears it.
QK_API void QkAudioPeak_FreeAllThreadScratch();
// Initialises the signal-primitive layer. The primitives choose their processor variants when
// they are looked up and make their FFT tables when first asked, so there is nothing to do here:
// the primitives' success code 0x0004E600 (never 0; callers test the sign).
QK_API HRESULT QkPerf_Initialize();

namespace qk {
// The list of per-thread peak scratch buffers, or null. Users hold its critical section while they
// look up or add their thread's item.
tQKLIST* PeakScratchList();
}  // namespace qk
