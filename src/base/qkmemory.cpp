// The kernel's global operator new and delete: zero-filled memory, null when the allocation
// fails (kernel code is built with -fcheck-new and checks it). Inside libqkkernel.so these
// definitions are local (see kernel.map): the host's allocator is never replaced.
//
// The blocks come from the process's own global operator new (the C++ runtime's, or the host's
// where it replaces it), reached through the platform layer. Out-of-line standard-library code and
// the platform library allocate and free some of the storage of objects that kernel code creates
// or destroys inline (a string grown by a platform call and destroyed here), so every side must use
// that one allocator. A block that did come from GlobalAlloc and is deleted here goes back to the
// global heap.
#include <cstring>
#include <new>

#include "base/qkmemory.h"

#include "platform/qkwin.h"

namespace {

void KernelDelete(void* p, bool array = false) {
  if (!p) return;
  DWORD error = GetLastError();
  if (HGLOBAL h = GlobalHandle(p)) {
    GlobalUnlock(h);
    GlobalFree(h);
  } else {
    QkPlat_SharedFree(p, array);
  }
  SetLastError(error);
}

// A zero-filled block of the process's operator new, or of its operator new[] (whose blocks go
// back through operator delete[]).
void* KernelNew(SIZE_T size, bool array) {
  void* p = QkPlat_SharedAlloc(size, array);
  if (p) std::memset(p, 0, size);
  return p;
}

}  // namespace

void* qk::KernelAlloc(SIZE_T size) { return KernelNew(size, false); }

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

// The definitions below stay inside the module that links them, whatever visibility <new> gives
// the declarations: a test program that links the kernel's static libraries keeps the process's
// operator new for every library it loads (and SharedNew never comes back here).
__asm__(".hidden _Znwm\n.hidden _Znam\n.hidden _ZnwmRKSt9nothrow_t\n.hidden _ZnamRKSt9nothrow_t\n"
        ".hidden _ZdlPv\n.hidden _ZdaPv\n.hidden _ZdlPvm\n.hidden _ZdaPvm\n"
        ".hidden _ZdlPvRKSt9nothrow_t\n.hidden _ZdaPvRKSt9nothrow_t\n");

// The throwing forms answer null as well; clang's checks would take that for a fault.
#if defined(__clang__)
#define QK_MAY_RETURN_NULL __attribute__((no_sanitize("returns-nonnull-attribute")))
#else
#define QK_MAY_RETURN_NULL
#endif

QK_MAY_RETURN_NULL void* operator new(std::size_t size) { return KernelNew(size, false); }
QK_MAY_RETURN_NULL void* operator new[](std::size_t size) { return KernelNew(size, true); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return KernelNew(size, false); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return KernelNew(size, true); }
void operator delete(void* p) noexcept { KernelDelete(p); }
void operator delete[](void* p) noexcept { KernelDelete(p, true); }
void operator delete(void* p, std::size_t) noexcept { KernelDelete(p); }
void operator delete[](void* p, std::size_t) noexcept { KernelDelete(p, true); }
void operator delete(void* p, const std::nothrow_t&) noexcept { KernelDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { KernelDelete(p, true); }
