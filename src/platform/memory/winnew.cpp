// The process's C++ allocator for modules with an operator new of their own. This library defines
// none, so the calls below reach the program's global operator new and delete.
#include <new>

#include "platform/memory/winmem.h"
#include "platform/qkext.h"

namespace {
thread_local DWORD tAllocCount = 0;
}

namespace qkplat QKPLAT_EXPORT {

void CountThreadAlloc() noexcept { ++tAllocCount; }

void* SharedNew(SIZE_T size, bool array) noexcept {
  CountThreadAlloc();
  if (size == 0) size = 1;
  return array ? ::operator new[](size, std::nothrow) : ::operator new(size, std::nothrow);
}

void SharedDelete(void* p, bool array) noexcept {
  if (array)
    ::operator delete[](p);
  else
    ::operator delete(p);
}

}  // namespace qkplat

QKPLAT_API void* QkPlat_SharedAlloc(SIZE_T size, BOOL array) { return qkplat::SharedNew(size, array != FALSE); }
QKPLAT_API void QkPlat_SharedFree(void* block, BOOL array) { qkplat::SharedDelete(block, array != FALSE); }

QKPLAT_API DWORD QkPlat_GetThreadAllocCount(void) { return tAllocCount; }
