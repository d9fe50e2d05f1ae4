// The byte stream under the JPEG decoder and encoder: one record that hides whether the bytes live
// in a C runtime file, in a caller's memory buffer or behind a file handle, with fread/fwrite-style
// calls and C-runtime-style results. Every call accepts a null stream.
#pragma once
#include <cstdio>

#include "base/qkapi.h"

enum : DWORD { QKIMAGESTREAM_FILE = 0, QKIMAGESTREAM_MEMORY = 1, QKIMAGESTREAM_HANDLE = 2 };

// One record in a locked movable global block; the locked pointer is the stream.
struct tQKIMAGESTREAM {
  DWORD kind;
  FILE* file;      // kind 0, owned
  INT32 position;  // kind 1: next byte to read or write
  INT32 size;      // kind 1: readable bytes, or the room when writing
  BYTE* data;      // kind 1: the caller's buffer (never grown)
  DWORD open;      // kind 1: 1 while open
  HANDLE handle;   // kind 2: the caller's handle (never closed here)
  DWORD state;     // kind 2: 1 attached, 2 detached
};

// Null when the record cannot be allocated or the file cannot be opened.
QK_API tQKIMAGESTREAM* QkImageStreamOpenFile(LPCWSTR path, LPCWSTR mode);
// Null for null data, a size of 0 or below, or no memory.
QK_API tQKIMAGESTREAM* QkImageStreamOpenMemory(void* data, INT32 size);
QK_API tQKIMAGESTREAM* QkImageStreamOpenHandle(HANDLE handle);
// The handle of an attached handle stream, else null.
QK_API HANDLE QkImageStreamGetHandle(tQKIMAGESTREAM* stream);
// Frees the record. File: fclose's result; memory: 0 when it was open; handle: 0 when it was
// attached (the handle stays open). −1 for a null stream.
QK_API int QkImageStreamClose(tQKIMAGESTREAM* stream);
// Origin 0 start, 1 current, 2 end. A memory stream's positions run from 0 to its size (the end),
// and the end origin counts back from the end (size − offset); a result outside is clamped to
// that range and gives −1.
QK_API int QkImageStreamSeek(tQKIMAGESTREAM* stream, INT32 offset, INT32 origin);
// Whole items moved; 0 for a null stream or a zero item size or count.
QK_API INT32 QkImageStreamRead(void* buffer, INT32 itemSize, INT32 count, tQKIMAGESTREAM* stream);
QK_API INT32 QkImageStreamWrite(const void* buffer, INT32 itemSize, INT32 count, tQKIMAGESTREAM* stream);
// File: fflush's result; memory: 0; handle: 0, or 1 when the flush fails; otherwise −1.
QK_API int QkImageStreamFlush(tQKIMAGESTREAM* stream);
// File: ferror's result; otherwise 0.
QK_API int QkImageStreamError(tQKIMAGESTREAM* stream);
// File: ftell; memory: the position; handle: the low 32 bits of the file position (−1 on failure).
QK_API INT32 QkImageStreamTell(tQKIMAGESTREAM* stream);
