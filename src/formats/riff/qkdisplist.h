// Display lists: the caption text and picture that a RIFF file may carry in "DISP" chunks, keyed
// by a clipboard format (1 = CF_TEXT, text in the ANSI code page; 8 = CF_DIB, a packed
// device-independent bitmap).
//
// "DISP" chunk: "DISP", u32 size (4 + data size), u32 clipboard format, the data, a pad byte after
// odd data. Stream form: u32 entry count, then per entry u32 format, u32 size and the data.
#pragma once
#include "base/qkapi.h"
#include "base/qkresult.h"

#define QK_CF_TEXT 1u
#define QK_CF_DIB 8u

struct _displistentry {
  DWORD format;  // clipboard format
  DWORD size;    // bytes of data
  void* data;    // a locked block of the global heap, or null
};
static_assert(sizeof(_displistentry) == 16);

// The header and the entry array come from the C runtime's heap; the entries' data from the
// global heap. The set of formats is fixed when the list is made.
struct _displisttag {
  DWORD count;
  _displistentry* entries;
};
static_assert(sizeof(_displisttag) == 16);

// A list with the entries CF_TEXT and CF_DIB, both empty; null when memory runs out.
QK_API _displisttag* displist_Create();
// Frees the entries' data, the entry array and the list; null is accepted.
QK_API void displist_Destroy(_displisttag* list);
// Frees every entry's data (formats, sizes and count stay); returns 0.
QK_API HRESULT displist_Free(_displisttag* list);
// The entry with the format, or null.
QK_API _displistentry* displist_GetItem(_displisttag* list, DWORD format);
// Copies size bytes into the entry of the format (null data or size 0 empties it): 0, or -1
// when the list is null or empty, the format is not in it, or memory runs out.
QK_API int displist_SetItem(_displisttag* list, DWORD format, DWORD size, const void* data);
// Reads the "DISP" chunks among the chunks at the position into the entries of their formats;
// *bytes (null: no limit) is what remains of the enclosing form and is lowered as chunks pass.
// The position is restored (not after a failed header read). A failure inside a "DISP" chunk
// frees every entry's data.
QK_API HRESULT displist_Load(HANDLE file, _displisttag* list, DWORD* bytes);
// Writes one "DISP" chunk per entry with data; written (may be null) receives the bytes.
QK_API HRESULT displist_Save(HANDLE file, _displisttag* list, DWORD* written);
// Reads the stream form into the entries in order; entries of the stream beyond the list's are
// read past and dropped.
QK_API HRESULT displist_LoadFromStream(_displisttag* list, IStream* stream);
// A device-dependent bitmap of the CF_DIB entry of a RIFF file's display list, or null.
QK_API HBITMAP displist_CreateBitmapFromFile(LPCWSTR path);
