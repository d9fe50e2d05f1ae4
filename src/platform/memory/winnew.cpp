// The process's C++ allocator for modules with an operator new of their own. This library defines
// none, so the calls below reach the program's global operator new and delete.
#include <new>

#include "platform/memory/winmem.h"

namespace qkplat QKPLAT_EXPORT {

void* SharedNew(SIZE_T size) noexcept { return ::operator new(size ? size : 1, std::nothrow); }

void SharedDelete(void* p) noexcept { ::operator delete(p); }

}  // namespace qkplat
