// Memory: the global heap, private heaps, virtual memory and pointer checks.
#pragma once
#include "platform/core/wintypes.h"

// ---- global heap ----------------------------------------------------------------------------
#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_NOCOMPACT 0x0010u
#define GMEM_NODISCARD 0x0020u
#define GMEM_ZEROINIT 0x0040u
#define GMEM_MODIFY 0x0080u
#define GMEM_DISCARDABLE 0x0100u
#define GMEM_SHARE 0x2000u
#define GMEM_DDESHARE 0x2000u
#define GMEM_DISCARDED 0x4000u
#define GMEM_INVALID_HANDLE 0x8000u
#define GMEM_LOCKCOUNT 0x00FFu
#define GMEM_VALID_FLAGS 0x7F72u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define LMEM_FIXED 0x0000u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_NOCOMPACT 0x0010u
#define LMEM_NODISCARD 0x0020u
#define LMEM_ZEROINIT 0x0040u
#define LMEM_MODIFY 0x0080u
#define LMEM_DISCARDABLE 0x0F00u
#define LMEM_DISCARDED 0x4000u
#define LMEM_INVALID_HANDLE 0x8000u
#define LMEM_LOCKCOUNT 0x00FFu
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)

#define ERROR_DISCARDED 157u
#define ERROR_NOT_LOCKED 158u

// One heap for the Global and Local functions, safe for any number of threads. Blocks are
// 16-byte aligned. A fixed block's handle is its address; a moveable block has a handle of
// its own (GlobalLock gives its address, GlobalHandle of that address gives the handle back),
// a lock count, and may move while unlocked. Invalid handles give ERROR_INVALID_HANDLE.
// GlobalReAlloc:
// - GMEM_MODIFY changes attributes only: with GMEM_MOVEABLE a fixed block becomes moveable
//   and its new handle is returned; GMEM_DISCARDABLE marks a moveable block.
// - size 0 with GMEM_MOVEABLE discards an unlocked moveable block (the handle stays valid,
//   GlobalLock then gives null with ERROR_DISCARDED); a later reallocation gives it memory.
// - otherwise the block keeps its place when its allocation has room; a fixed block moves
//   only with GMEM_MOVEABLE (its new address is the new handle), a moveable block moves when
//   unlocked or with GMEM_MOVEABLE. Failing, it gives null and leaves the block unchanged.
// - GMEM_ZEROINIT zero-fills the bytes that growth adds.
QKPLAT_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
QKPLAT_API HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
QKPLAT_API HGLOBAL GlobalFree(HGLOBAL hMem);
QKPLAT_API LPVOID GlobalLock(HGLOBAL hMem);
QKPLAT_API BOOL GlobalUnlock(HGLOBAL hMem);
QKPLAT_API SIZE_T GlobalSize(HGLOBAL hMem);
QKPLAT_API HGLOBAL GlobalHandle(LPCVOID pMem);
QKPLAT_API UINT GlobalFlags(HGLOBAL hMem);
QKPLAT_API HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
QKPLAT_API HLOCAL LocalFree(HLOCAL hMem);
QKPLAT_API HLOCAL LocalReAlloc(HLOCAL hMem, SIZE_T uBytes, UINT uFlags);
QKPLAT_API LPVOID LocalLock(HLOCAL hMem);
QKPLAT_API BOOL LocalUnlock(HLOCAL hMem);
QKPLAT_API SIZE_T LocalSize(HLOCAL hMem);
QKPLAT_API HLOCAL LocalHandle(LPCVOID pMem);
QKPLAT_API UINT LocalFlags(HLOCAL hMem);

// ---- private heaps --------------------------------------------------------------------------
#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_GROWABLE 0x00000002u
#define HEAP_GENERATE_EXCEPTIONS 0x00000004u
#define HEAP_ZERO_MEMORY 0x00000008u
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010u
#define HEAP_CREATE_ENABLE_EXECUTE 0x00040000u
#define STATUS_NO_MEMORY ((DWORD)0xC0000017u)
// Private heaps. A heap with a maximum size (not growable) refuses blocks beyond it, counting
// each block as its size rounded up to 16 bytes plus 16 bytes of overhead. HeapDestroy frees
// every block still allocated. HEAP_NO_SERIALIZE (at creation or per call) skips the heap's
// lock. HEAP_GENERATE_EXCEPTIONS makes a failed allocation raise STATUS_NO_MEMORY
// (RaiseException, winsys.h). The process heap cannot be destroyed.
QKPLAT_API HANDLE HeapCreate(DWORD flOptions, SIZE_T dwInitialSize, SIZE_T dwMaximumSize);
QKPLAT_API BOOL HeapDestroy(HANDLE hHeap);
QKPLAT_API LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
QKPLAT_API LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
QKPLAT_API BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
QKPLAT_API SIZE_T HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem);
QKPLAT_API BOOL HeapValidate(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem);
QKPLAT_API HANDLE GetProcessHeap(void);

// ---- virtual memory -------------------------------------------------------------------------
#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_DECOMMIT 0x00004000u
#define MEM_RELEASE 0x00008000u
#define MEM_RESET 0x00080000u
#define MEM_TOP_DOWN 0x00100000u
#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define PAGE_EXECUTE 0x10u
#define PAGE_EXECUTE_READ 0x20u
#define PAGE_EXECUTE_READWRITE 0x40u
#define PAGE_GUARD 0x100u
#define PAGE_NOCACHE 0x200u
#define PAGE_WRITECOMBINE 0x400u
#define MEM_FREE 0x00010000u
#define MEM_PRIVATE 0x00020000u
#define MEM_MAPPED 0x00040000u
#define MEM_IMAGE 0x01000000u

struct MEMORY_BASIC_INFORMATION {
  PVOID BaseAddress;
  PVOID AllocationBase;
  DWORD AllocationProtect;
  WORD PartitionId;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};
typedef MEMORY_BASIC_INFORMATION* PMEMORY_BASIC_INFORMATION;
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 48);
static_assert(offsetof(MEMORY_BASIC_INFORMATION, AllocationProtect) == 16 &&
              offsetof(MEMORY_BASIC_INFORMATION, PartitionId) == 20 &&
              offsetof(MEMORY_BASIC_INFORMATION, RegionSize) == 24 && offsetof(MEMORY_BASIC_INFORMATION, State) == 32 &&
              offsetof(MEMORY_BASIC_INFORMATION, Protect) == 36 && offsetof(MEMORY_BASIC_INFORMATION, Type) == 40);

// Virtual memory: regions reserved at 64 KiB boundaries (the allocation granularity), pages of
// 4096 bytes committed, decommitted (their contents are lost: committed again they read as
// zero) and protected within one region. VirtualProtect works on committed pages of regions of
// VirtualAlloc only (PAGE_GUARD is not supported). VirtualQuery answers for any address: for
// regions of VirtualAlloc exactly, elsewhere from the process's mappings (the allocation base
// of a mapped file, such as a loaded module, is its lowest mapping).
QKPLAT_API LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
QKPLAT_API BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);
QKPLAT_API BOOL VirtualProtect(LPVOID lpAddress, SIZE_T dwSize, DWORD flNewProtect, LPDWORD lpflOldProtect);
QKPLAT_API BOOL VirtualLock(LPVOID lpAddress, SIZE_T dwSize);
QKPLAT_API BOOL VirtualUnlock(LPVOID lpAddress, SIZE_T dwSize);
QKPLAT_API SIZE_T VirtualQuery(LPCVOID lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer, SIZE_T dwLength);

// ---- C library allocation queries and pointer checks ----------------------------------------
// _msize gives the usable size of a C-runtime block, which may exceed the size asked for;
// null gives (SIZE_T)-1. The pointer checks never fault: they answer TRUE (bad) when any byte
// of the range, or of the string up to its terminator or ucchMax characters, cannot be read
// (written); a null pointer is bad unless the size is 0.
QKPLAT_API SIZE_T _msize(void* memblock);
QKPLAT_API BOOL IsBadReadPtr(const void* lp, UINT_PTR ucb);
QKPLAT_API BOOL IsBadWritePtr(LPVOID lp, UINT_PTR ucb);
QKPLAT_API BOOL IsBadStringPtrW(LPCWSTR lpsz, UINT_PTR ucchMax);

// ---- the process's C++ allocator --------------------------------------------------------------
#ifdef __cplusplus
namespace qkplat QKPLAT_EXPORT {
// The process's global operator new and delete (the C++ runtime's, or the host program's where it
// replaces them), for a module that defines an operator new of its own on top of them. Blocks of
// such a module, of this layer and of out-of-line runtime code then come from one allocator, so any
// of them may grow or free a block that another made. SharedNew answers null when the allocation
// fails; SharedDelete ignores null. With array, the array forms (operator new[] and delete[]), so
// that a block goes back through the form that made it.
void* SharedNew(SIZE_T size, bool array = false) noexcept;
void SharedDelete(void* p, bool array = false) noexcept;
// Counts one allocation on the calling thread (see QkPlat_GetThreadAllocCount); the layer's
// allocators call it, so that a test can check that a code path allocates nothing.
void CountThreadAlloc() noexcept;
}  // namespace qkplat
#endif
