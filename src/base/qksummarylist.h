// _summarylisttag: a list of (identifier, text) pairs that persists itself to a COM stream.
//
// Stream format (little-endian, no padding): u32 header size (8), u32 item count, then per item
// u32 identifier, u32 text length in bytes including the terminating null (0 for no text) and
// that many bytes of UTF-16 text. A record with no items writes nothing.
#pragma once
#include <cstddef>

#include "base/qkapi.h"
#include "base/qkstream.h"

struct _summarylistitem {
  DWORD id;
  LPWSTR text;  // null-terminated, or null; a block of the global heap (moveable, locked)
};
static_assert(sizeof(_summarylistitem) == 16 && offsetof(_summarylistitem, text) == 8);

struct QK_API _summarylisttag {
  DWORD count;
  _summarylistitem* items;  // count items: one block of the global heap (moveable, locked)

  // Writes the record; the flag is not read.
  HRESULT Persist(IStream* stream, BOOL flag);
  // Reads a record into `record` (its earlier items are not freed); the flag is not read.
  static HRESULT Create(IStream* stream, BOOL flag, _summarylisttag* record);
};
static_assert(sizeof(_summarylisttag) == 16 && offsetof(_summarylisttag, items) == 8);
