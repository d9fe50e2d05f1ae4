// The kernel's global operator new and delete: zero-filled memory, null when the allocation
// fails (kernel code is built with -fcheck-new and checks it). Inside libqkkernel.so these
// definitions are local (see kernel.map): the host's allocator is never replaced.
//
// The blocks are plain C-runtime blocks rather than global-heap blocks with a header: out-of-line
// standard-library code (and the platform library) allocates and frees some of the storage of
// objects that kernel code creates or destroys inline (a string grown by a platform call, a string
// built by the library and destroyed here), so both sides must agree on one allocator. A block that
// did come from GlobalAlloc and is deleted here goes back to the global heap.
#include <cstdlib>
#include <new>

#include "base/qkmemory.h"

#include "platform/qkwin.h"

namespace {

void KernelDelete(void* p) {
  if (!p) return;
  DWORD error = GetLastError();
  if (HGLOBAL h = GlobalHandle(p)) {
    GlobalUnlock(h);
    GlobalFree(h);
  } else {
    std::free(p);
  }
  SetLastError(error);
}

}  // namespace

void* qk::KernelAlloc(SIZE_T size) { return std::calloc(1, size ? size : 1); }

void qk::KernelFree(void* p) { KernelDelete(p); }

void* qk::GlobalAllocLocked(SIZE_T bytes) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  if (!h) return nullptr;
  void* p = GlobalLock(h);
  if (!p) GlobalFree(h);
  return p;
}

void qk::GlobalFreeLocked(void* p) {
  if (!p) return;
  HGLOBAL h = GlobalHandle(p);
  GlobalUnlock(h);
  GlobalFree(h);
}

void* operator new(std::size_t size) { return qk::KernelAlloc(size); }
void* operator new[](std::size_t size) { return qk::KernelAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return qk::KernelAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return qk::KernelAlloc(size); }
void operator delete(void* p) noexcept { KernelDelete(p); }
void operator delete[](void* p) noexcept { KernelDelete(p); }
void operator delete(void* p, std::size_t) noexcept { KernelDelete(p); }
void operator delete[](void* p, std::size_t) noexcept { KernelDelete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { KernelDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { KernelDelete(p); }
