// The kernel's global operator new and delete. Every object of the kernel starts as a zero-filled,
// locked block of the global heap, so memory handed across the library boundary can be released
// with GlobalUnlock and GlobalFree; new answers null when the heap refuses (kernel code is built
// with -fcheck-new and checks it). Inside libqkkernel.so these definitions are local (see
// kernel.map): the host's allocator is never replaced.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/qkmemory.h"

#include "platform/qkwin.h"

namespace {

using DeleteFn = void (*)(void*);

// The C++ runtime's own operator delete (the one the process uses outside the kernel), for blocks
// that out-of-line standard-library code allocated with the runtime's operator new and kernel code
// frees.
DeleteFn RuntimeDelete(bool array) {
  static std::atomic<DeleteFn> cache[2];
  DeleteFn f = cache[array].load(std::memory_order_acquire);
  if (f) return f;
  const char* name = array ? "_ZdaPv" : "_ZdlPv";
  DeleteFn own = array ? static_cast<DeleteFn>(&::operator delete[]) : static_cast<DeleteFn>(&::operator delete);
  f = reinterpret_cast<DeleteFn>(dlsym(RTLD_DEFAULT, name));
  if (!f || f == own) f = reinterpret_cast<DeleteFn>(dlsym(RTLD_NEXT, name));
  if (!f || f == own) f = std::free;
  cache[array].store(f, std::memory_order_release);
  return f;
}

void KernelDelete(void* p, bool array) {
  if (!p) return;
  DWORD error = GetLastError();
  if (HGLOBAL h = GlobalHandle(p)) {
    GlobalUnlock(h);
    GlobalFree(h);
  } else {
    RuntimeDelete(array)(p);
  }
  SetLastError(error);
}

}  // namespace

void* qk::KernelAlloc(SIZE_T size) {
  HGLOBAL h = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size);
  return h ? GlobalLock(h) : nullptr;
}

void qk::KernelFree(void* p) { KernelDelete(p, false); }

void* operator new(std::size_t size) { return qk::KernelAlloc(size); }
void* operator new[](std::size_t size) { return qk::KernelAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return qk::KernelAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return qk::KernelAlloc(size); }
void operator delete(void* p) noexcept { KernelDelete(p, false); }
void operator delete[](void* p) noexcept { KernelDelete(p, true); }
void operator delete(void* p, std::size_t) noexcept { KernelDelete(p, false); }
void operator delete[](void* p, std::size_t) noexcept { KernelDelete(p, true); }
void operator delete(void* p, const std::nothrow_t&) noexcept { KernelDelete(p, false); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { KernelDelete(p, true); }
