// The kernel's own allocation, behind its operator new and delete.
#pragma once
#include "platform/qkwin.h"

namespace qk {
// A zero-filled block of the process's global operator new (released with KernelFree, or with the
// process's operator delete), or null when the allocation fails.
void* KernelAlloc(SIZE_T size);
// Releases a block of KernelAlloc or of the process's operator new; a block of GlobalAlloc goes
// back to the global heap. Null is ignored; the thread's last error is kept.
void KernelFree(void* p);
// A zero-filled moveable block of the global heap, locked; null when it cannot be had (also for
// 0 bytes, as GlobalLock gives no address for an empty moveable block).
void* GlobalAllocLocked(SIZE_T bytes);
// Unlocks and frees a locked block of the global heap given its address; null is ignored.
void GlobalFreeLocked(void* p);
}  // namespace qk
