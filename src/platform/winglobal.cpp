// Global heap. (First cut: fixed blocks only; see the memory area for the full model.)
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "platform/winmem.h"

QKPLAT_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  void* p = (uFlags & GMEM_ZEROINIT) ? std::calloc(1, dwBytes ? dwBytes : 1) : std::malloc(dwBytes ? dwBytes : 1);
  return p;
}
QKPLAT_API HGLOBAL GlobalFree(HGLOBAL hMem) {
  std::free(hMem);
  return nullptr;
}
QKPLAT_API LPVOID GlobalLock(HGLOBAL hMem) { return hMem; }
QKPLAT_API BOOL GlobalUnlock(HGLOBAL) { return FALSE; }
QKPLAT_API SIZE_T GlobalSize(HGLOBAL hMem) { return hMem ? malloc_usable_size(hMem) : 0; }
QKPLAT_API HGLOBAL GlobalHandle(LPCVOID pMem) { return const_cast<void*>(pMem); }
