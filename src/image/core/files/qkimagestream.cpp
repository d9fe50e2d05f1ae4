/*
 * Dispatches each stream call on the record's kind to the C runtime, to a bounds-checked copy in
 * the caller's buffer or to the Win32 file functions. An open routine gets a zeroed record from
 * NewStream and fills in the fields of its kind; QkImageStreamClose ends the stream and frees the
 * record. Reads and writes validate their arguments once, then share MemoryMove and HandleMove,
 * which differ by direction only in the final transfer. Nothing here locks, so callers must not
 * use one stream from several threads at once.
 */
#include "image/core/files/qkimagestream.h"

#include <cstring>

namespace {

// The block stays locked for the stream's whole life, which keeps the returned pointer valid.
// Zeroing it gives a memory stream position 0 and leaves the other kinds' fields null.
tQKIMAGESTREAM* NewStream(DWORD kind) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, sizeof(tQKIMAGESTREAM));
  auto* s = static_cast<tQKIMAGESTREAM*>(GlobalLock(h));
  if (!s) {
    if (h) GlobalFree(h);
    return nullptr;
  }
  std::memset(s, 0, sizeof *s);
  s->kind = kind;
  return s;
}

// GlobalHandle recovers the block from the locked pointer, so the record need not store its own
// handle.
void FreeStream(tQKIMAGESTREAM* s) {
  HGLOBAL h = GlobalHandle(s);
  GlobalUnlock(h);
  GlobalFree(h);
}

}  // namespace

QK_API tQKIMAGESTREAM* QkImageStreamOpenFile(LPCWSTR path, LPCWSTR mode) {
  tQKIMAGESTREAM* s = NewStream(QKIMAGESTREAM_FILE);
  if (!s) return nullptr;
  // The record exists before the file is opened, so a failed open has to free it here.
  if (!path || !mode || _wfopen_s(&s->file, path, mode) != 0 || !s->file) {
    FreeStream(s);
    return nullptr;
  }
  return s;
}

QK_API tQKIMAGESTREAM* QkImageStreamOpenMemory(void* data, INT32 size) {
  if (!data || size <= 0) return nullptr;
  tQKIMAGESTREAM* s = NewStream(QKIMAGESTREAM_MEMORY);
  if (!s) return nullptr;
  s->data = static_cast<BYTE*>(data);
  s->size = size;
  s->open = 1;
  return s;
}

QK_API tQKIMAGESTREAM* QkImageStreamOpenHandle(HANDLE handle) {
  tQKIMAGESTREAM* s = NewStream(QKIMAGESTREAM_HANDLE);
  if (!s) return nullptr;
  s->handle = handle;
  s->state = 1;
  return s;
}

QK_API HANDLE QkImageStreamGetHandle(tQKIMAGESTREAM* s) {
  return s && s->kind == QKIMAGESTREAM_HANDLE && s->state == 1 ? s->handle : nullptr;
}

// The record is freed whatever the result, so the pointer is dead even after −1 for a non-null
// stream. Only the file kind closes its underlying object; the buffer and the handle stay with the
// caller.
QK_API int QkImageStreamClose(tQKIMAGESTREAM* s) {
  if (!s) return -1;
  int r = -1;
  switch (s->kind) {
    case QKIMAGESTREAM_FILE:
      r = s->file ? fclose(s->file) : -1;
      s->file = nullptr;
      break;
    case QKIMAGESTREAM_MEMORY:
      r = s->open == 1 ? 0 : -1;
      s->open = 0;
      break;
    case QKIMAGESTREAM_HANDLE:
      r = s->state == 1 ? 0 : -1;
      s->handle = nullptr;
      s->state = 2;
      break;
  }
  FreeStream(s);
  return r;
}

// Origin 2 differs by kind: a memory stream of 100 bytes with offset 10 goes to 90, while files
// and handles add the offset to the end and need −10 for that.
QK_API int QkImageStreamSeek(tQKIMAGESTREAM* s, INT32 offset, INT32 origin) {
  if (!s || origin < 0 || origin > 2) return -1;
  switch (s->kind) {
    case QKIMAGESTREAM_FILE:
      return s->file ? fseek(s->file, offset, origin) : -1;
    case QKIMAGESTREAM_HANDLE: {
      static const DWORD kMethod[3] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
      return SetFilePointer(s->handle, offset, nullptr, kMethod[origin]) == INVALID_SET_FILE_POINTER ? -1 : 0;
    }
    case QKIMAGESTREAM_MEMORY: {
      // 64-bit so that no offset wraps; the end is a valid position (a read there moves nothing).
      int64_t p = origin == 0 ? int64_t(offset) : origin == 1 ? int64_t(s->position) + offset : int64_t(s->size) - offset;
      // A move past either edge still changes the position: from 90 of 100, an offset of 20 from
      // the current position leaves it at 100 and returns −1.
      if (p > s->size) {
        s->position = s->size;
        return -1;
      }
      if (p < 0) {
        s->position = 0;
        return -1;
      }
      s->position = INT32(p);
      return 0;
    }
  }
  return -1;
}

namespace {

// Moves only whole items that fit, and needs itemSize above 0, which the callers check. With 30
// bytes left, ten items of 4 bytes become 7: 28 bytes are copied, the position advances by 28 and
// the last 2 bytes stay unread.
INT32 MemoryMove(tQKIMAGESTREAM* s, void* buffer, INT32 itemSize, INT32 count, bool write) {
  if (s->position < 0 || s->position > s->size) return 0;
  const int64_t want = int64_t(itemSize) * count;
  const int64_t room = int64_t(s->size) - s->position;
  const int64_t k = (want < room ? want : room) / itemSize;
  if (k < 1) return 0;
  const SIZE_T bytes = SIZE_T(k * itemSize);
  if (write)
    std::memcpy(s->data + s->position, buffer, bytes);
  else
    std::memcpy(buffer, s->data + s->position, bytes);
  s->position += INT32(bytes);
  return INT32(k);
}

// The result comes from the bytes moved, rounded down to whole items: 10 bytes at an item size of
// 4 count as 2, though the file position has advanced by 10. A request above 0x7FFFFFFF bytes
// moves nothing.
INT32 HandleMove(tQKIMAGESTREAM* s, void* buffer, INT32 itemSize, INT32 count, bool write) {
  const int64_t want = int64_t(itemSize) * count;
  if (want > 0x7FFFFFFF) return 0;
  DWORD moved = 0;
  if (write)
    WriteFile(s->handle, buffer, DWORD(want), &moved, nullptr);
  else
    ReadFile(s->handle, buffer, DWORD(want), &moved, nullptr);
  return INT32(moved / DWORD(itemSize));
}

}  // namespace

QK_API INT32 QkImageStreamRead(void* buffer, INT32 itemSize, INT32 count, tQKIMAGESTREAM* s) {
  if (!s || !buffer || itemSize <= 0 || count <= 0) return 0;
  switch (s->kind) {
    case QKIMAGESTREAM_FILE:
      return s->file ? INT32(fread(buffer, SIZE_T(itemSize), SIZE_T(count), s->file)) : 0;
    case QKIMAGESTREAM_MEMORY:
      return MemoryMove(s, buffer, itemSize, count, false);
    case QKIMAGESTREAM_HANDLE:
      return HandleMove(s, buffer, itemSize, count, false);
  }
  return 0;
}

QK_API INT32 QkImageStreamWrite(const void* buffer, INT32 itemSize, INT32 count, tQKIMAGESTREAM* s) {
  if (!s || !buffer || itemSize <= 0 || count <= 0) return 0;
  // MemoryMove and HandleMove take one buffer type for both directions; with write set they only
  // read from it.
  void* b = const_cast<void*>(buffer);
  switch (s->kind) {
    case QKIMAGESTREAM_FILE:
      return s->file ? INT32(fwrite(buffer, SIZE_T(itemSize), SIZE_T(count), s->file)) : 0;
    case QKIMAGESTREAM_MEMORY:
      return MemoryMove(s, b, itemSize, count, true);
    case QKIMAGESTREAM_HANDLE:
      return HandleMove(s, b, itemSize, count, true);
  }
  return 0;
}

QK_API int QkImageStreamFlush(tQKIMAGESTREAM* s) {
  if (!s) return -1;
  switch (s->kind) {
    case QKIMAGESTREAM_FILE:
      return s->file ? fflush(s->file) : -1;
    case QKIMAGESTREAM_MEMORY:
      return 0;
    case QKIMAGESTREAM_HANDLE:
      return FlushFileBuffers(s->handle) ? 0 : 1;
  }
  return -1;
}

// Memory and handle streams record no error, so a failed write there shows only in the item count
// that QkImageStreamWrite returns.
QK_API int QkImageStreamError(tQKIMAGESTREAM* s) {
  return s && s->kind == QKIMAGESTREAM_FILE && s->file ? ferror(s->file) : 0;
}

QK_API INT32 QkImageStreamTell(tQKIMAGESTREAM* s) {
  if (!s) return -1;
  switch (s->kind) {
    case QKIMAGESTREAM_FILE:
      return s->file ? INT32(ftell(s->file)) : -1;
    case QKIMAGESTREAM_MEMORY:
      return s->position;
    case QKIMAGESTREAM_HANDLE: {
      // A move of 0 from the current position reports the position without changing it.
      const DWORD p = SetFilePointer(s->handle, 0, nullptr, FILE_CURRENT);
      return p == INVALID_SET_FILE_POINTER ? -1 : INT32(p);
    }
  }
  return -1;
}
