// Resource pools: compiled resource images (.RES layout) held in memory, and the look-up of one
// resource in them.
#pragma once
#include "base/qkapi.h"

// A resource pool: a compiled resource image (.RES layout) held in memory.
struct _QKRESPOOL {
  DWORD reserved;  // not read by the look-up
  DWORD size;      // bytes in the image; below 32 the pool counts as empty
  const BYTE* image;
};
static_assert(sizeof(_QKRESPOOL) == 16);

// The data of the resource of that type and name in the pool, preferring the language asked for
// (0: the kernel's language), else one in the kernel's language, else the last match. Size and
// found language are optional outputs.
QK_API const void* QkFindResourceInResPool(const _QKRESPOOL* pool, UINT* size, LPCWSTR name, LPCWSTR type,
                                           DWORD language, DWORD* foundLanguage);
