// The kernel's own allocation, behind its operator new and delete.
#pragma once
#include "platform/wintypes.h"

namespace qk {
// A zero-filled, locked, fixed block of the global heap (released with GlobalUnlock and
// GlobalFree, or with KernelFree), or null when the heap refuses.
void* KernelAlloc(SIZE_T size);
// Releases a block of KernelAlloc; a block of the C++ runtime's own operator new goes back to the
// runtime. Null is ignored; the thread's last error is kept.
void KernelFree(void* p);
}  // namespace qk
