/*
 * Declares the Windows memory functions and their flag values in four groups: global and local
 * blocks, private heaps, virtual memory, and size and pointer queries. Global blocks are passed as
 * HGLOBAL handles, which GlobalLock turns into pointers. GlobalAlloc returns the block's address
 * itself as the handle, so locking changes nothing and GlobalFree takes the same value back. Flags
 * are joined with |, and the FIXED names are 0, that is, the absence of the MOVEABLE bit.
 */
#pragma once
#include "platform/wintypes.h"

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
#define GMEM_INVALID_HANDLE 0x8000u
// A mask rather than a flag: it picks the lock count out of the low byte of a GlobalFlags value,
// so 0x0103 & 0x00FF gives 3.
#define GMEM_LOCKCOUNT 0x00FFu
// GHND is 0x0042 and GPTR is 0x0040. GlobalAlloc tests only the GMEM_ZEROINIT bit, so both give a
// zeroed block at a plain address.
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define LMEM_FIXED 0x0000u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

QKPLAT_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
QKPLAT_API HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
QKPLAT_API HGLOBAL GlobalFree(HGLOBAL hMem);
QKPLAT_API LPVOID GlobalLock(HGLOBAL hMem);
QKPLAT_API BOOL GlobalUnlock(HGLOBAL hMem);
// The answer comes from malloc_usable_size, so it can be larger than the size asked for; a null
// handle gives 0.
QKPLAT_API SIZE_T GlobalSize(HGLOBAL hMem);
QKPLAT_API HGLOBAL GlobalHandle(LPCVOID pMem);
QKPLAT_API UINT GlobalFlags(HGLOBAL hMem);
QKPLAT_API HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
QKPLAT_API HLOCAL LocalFree(HLOCAL hMem);
QKPLAT_API HLOCAL LocalReAlloc(HLOCAL hMem, SIZE_T uBytes, UINT uFlags);
QKPLAT_API LPVOID LocalLock(HLOCAL hMem);
QKPLAT_API BOOL LocalUnlock(HLOCAL hMem);
QKPLAT_API SIZE_T LocalSize(HLOCAL hMem);

// ---- private heaps --------------------------------------------------------------------------
#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_GROWABLE 0x00000002u
#define HEAP_GENERATE_EXCEPTIONS 0x00000004u
#define HEAP_ZERO_MEMORY 0x00000008u
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010u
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
// A modifier, joined to one of the protections above: PAGE_READWRITE | PAGE_GUARD is 0x104.
#define PAGE_GUARD 0x100u
QKPLAT_API LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
QKPLAT_API BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);
QKPLAT_API BOOL VirtualProtect(LPVOID lpAddress, SIZE_T dwSize, DWORD flNewProtect, LPDWORD lpflOldProtect);
QKPLAT_API BOOL VirtualLock(LPVOID lpAddress, SIZE_T dwSize);
QKPLAT_API BOOL VirtualUnlock(LPVOID lpAddress, SIZE_T dwSize);

// ---- C library allocation queries and pointer checks ----------------------------------------
QKPLAT_API SIZE_T _msize(void* memblock);
QKPLAT_API BOOL IsBadReadPtr(const void* lp, UINT_PTR ucb);
QKPLAT_API BOOL IsBadWritePtr(LPVOID lp, UINT_PTR ucb);
QKPLAT_API BOOL IsBadStringPtrW(LPCWSTR lpsz, UINT_PTR ucchMax);
