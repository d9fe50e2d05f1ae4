/*
 * Carries caption text and a picture between RIFF "DISP" chunks, a stream form and global-heap
 * blocks held in a small table of entries. The file loader matches chunks to entries by clipboard
 * format and passes over formats the table lacks, while the stream loader fills entries by
 * position and takes over the formats it reads. An entry owns its block, so code that replaces or
 * drops data frees the old block first or right after the copy. Saving writes just the entries
 * that have both data and a size. The bitmap function runs the same file loader on a one-entry
 * table and hands the result to the DIB code.
 */
#include "formats/riff/qkdisplist.h"

#include <cstdlib>

#include "formats/riff/qkdib.h"
#include "formats/riff/qkriff.h"
#include "formats/riff/riffio.h"

using namespace qk::riffio;

namespace {

constexpr DWORD kDisp = QkRiffId("DISP");

// Bytes a stream holds past its position, or all ones when the stream cannot tell.
ULONGLONG StreamBytesLeft(IStream* stream) {
  LARGE_INTEGER zero{};
  ULARGE_INTEGER now{}, end{};
  // All ones makes the callers' size checks pass, so a stream that cannot seek is still read and a
  // short read reports the error.
  if (FAILED(stream->Seek(zero, STREAM_SEEK_CUR, &now))) return ~0ull;
  if (FAILED(stream->Seek(zero, STREAM_SEEK_END, &end))) return ~0ull;
  LARGE_INTEGER back{};
  back.QuadPart = LONGLONG(now.QuadPart);
  if (FAILED(stream->Seek(back, STREAM_SEEK_SET, nullptr))) return ~0ull;
  return end.QuadPart > now.QuadPart ? end.QuadPart - now.QuadPart : 0;
}

HRESULT ReadStream(IStream* stream, void* buffer, ULONG bytes) {
  ULONG got = 0;
  HRESULT hr = stream->Read(buffer, bytes, &got);
  if (FAILED(hr)) return hr;
  // A stream may return fewer bytes with a success code, so the count decides too.
  return got == bytes ? hr : QK_E_FILEREAD;
}

// Steps over `bytes` of a stream (by a move, else by reading).
HRESULT SkipStream(IStream* stream, ULONGLONG bytes) {
  // A seek past the end can succeed on a stream, so the distance is checked before moving.
  if (bytes > StreamBytesLeft(stream)) return QK_E_FILEREAD;
  LARGE_INTEGER move{};
  move.QuadPart = LONGLONG(bytes);
  if (SUCCEEDED(stream->Seek(move, STREAM_SEEK_CUR, nullptr))) return S_OK;
  BYTE scratch[512];
  while (bytes) {
    const ULONG step = ULONG(bytes < sizeof scratch ? bytes : sizeof scratch);
    HRESULT hr = ReadStream(stream, scratch, step);
    if (FAILED(hr)) return hr;
    bytes -= step;
  }
  return S_OK;
}

}  // namespace

_displisttag* displist_Create() {
  auto* list = static_cast<_displisttag*>(std::calloc(1, sizeof(_displisttag)));
  if (!list) return nullptr;
  list->entries = static_cast<_displistentry*>(std::calloc(2, sizeof(_displistentry)));
  if (!list->entries) {
    std::free(list);
    return nullptr;
  }
  list->count = 2;
  list->entries[0].format = QK_CF_TEXT;
  list->entries[1].format = QK_CF_DIB;
  return list;
}

void displist_Destroy(_displisttag* list) {
  if (!list) return;
  displist_Free(list);
  std::free(list->entries);
  std::free(list);
}

HRESULT displist_Free(_displisttag* list) {
  if (!list || !list->entries) return S_OK;
  for (DWORD i = 0; i < list->count; ++i) {
    FreeLocked(list->entries[i].data);
    list->entries[i].data = nullptr;
  }
  return S_OK;
}

_displistentry* displist_GetItem(_displisttag* list, DWORD format) {
  if (!list || !list->entries) return nullptr;
  // The first match wins; a loaded stream can leave two entries with the same format.
  for (DWORD i = 0; i < list->count; ++i)
    if (list->entries[i].format == format) return &list->entries[i];
  return nullptr;
}

int displist_SetItem(_displisttag* list, DWORD format, DWORD size, const void* data) {
  if (!list || list->count == 0) return -1;
  _displistentry* entry = displist_GetItem(list, format);
  if (!entry) return -1;
  if (!data || size == 0) {
    FreeLocked(entry->data);
    entry->data = nullptr;
    entry->size = 0;
    return 0;
  }
  // The new block is filled before the old one is freed: a failed allocation leaves the entry as
  // it was, and `data` may point into the entry's own block.
  void* block = AllocLocked(size);
  if (!block) return -1;
  std::memcpy(block, data, size);
  FreeLocked(entry->data);
  entry->data = block;
  entry->size = size;
  return 0;
}

HRESULT displist_Load(HANDLE file, _displisttag* list, DWORD* bytes) {
  if (!list) return E_INVALIDARG;
  if (list->count == 0 || !list->entries) return S_OK;
  const LONGLONG saved = Tell(file);
  DWORD local = bytes ? *bytes : 0xFFFFFFFFu;
  HRESULT hr = S_OK;
  while (local >= 8) {
    DWORD id = 0, size = 0;
    if (!ReadHeader32(file, &id, &size, false)) {
      // This exit keeps the entries loaded so far, unlike a failure inside a "DISP" chunk.
      if (bytes) *bytes = local;
      return QK_E_FILEREAD;
    }
    Reduce(&local, 8);
    // A chunk that runs past what remains of the form ends the scan unread.
    if (size > local) break;
    // Chunks take an even number of bytes: a size of 5 moves the file on by 6.
    const ULONGLONG padded = ULONGLONG(size) + (size & 1);
    _displistentry* entry = nullptr;
    if (id == kDisp) {
      if (size == 0) break;
      // A chunk too short to hold a format is stepped over like any other.
      if (size >= 4) {
        BYTE format[4];
        if (!ReadExact(file, format, 4)) {
          hr = QK_E_FILEREAD;
          break;
        }
        entry = displist_GetItem(list, Le32(format));
        // The four format bytes are given back so that the skip below can count the whole chunk
        // from its start.
        if (!entry) SeekBy(file, -4);
      }
    }
    if (entry) {
      const DWORD data = size - 4;
      if (data) {
        // Checked before allocating, so a damaged size cannot ask for a huge block.
        if (data > BytesLeft(file)) {
          hr = QK_E_FILEREAD;
          break;
        }
        void* block = AllocLocked(data);
        if (!block) {
          hr = E_OUTOFMEMORY;
          break;
        }
        // A later chunk of the same format replaces an earlier one. The entry owns the block
        // before it is read, so displist_Free releases it if the read fails.
        FreeLocked(entry->data);
        entry->data = block;
        entry->size = data;
        if (!ReadExact(file, block, data)) {
          hr = QK_E_FILEREAD;
          break;
        }
      }
      // Format and data are already read, which leaves just the pad byte, if there is one.
      SkipForward(file, padded - size);
    } else {
      SkipForward(file, padded);
    }
    Reduce(&local, padded);
  }
  if (FAILED(hr)) displist_Free(list);
  if (bytes) *bytes = local;
  SeekTo(file, saved);
  return hr;
}

HRESULT displist_Save(HANDLE file, _displisttag* list, DWORD* written) {
  if (written) *written = 0;
  if (!list) return E_INVALIDARG;
  ULONGLONG total = 0;
  for (DWORD i = 0; i < list->count && list->entries; ++i) {
    const _displistentry& e = list->entries[i];
    if (!e.data || !e.size) continue;
    // Keeps the chunk size, data plus 4, within 32 bits.
    if (e.size > 0xFFFFFFF0u) return E_INVALIDARG;
    BYTE head[12];
    PutLe32(head, kDisp);
    PutLe32(head + 4, e.size + 4);
    PutLe32(head + 8, e.format);
    if (!WriteExact(file, head, sizeof head) || !WriteExact(file, e.data, e.size) ||
        !WriteZeros(file, e.size & 1))
      return QK_E_FILEWRITE;
    // Five data bytes add 12 + 5 + 1 = 18, while the chunk's own size field says 9.
    total += 12ull + e.size + (e.size & 1);
  }
  if (written) *written = DWORD(total > 0xFFFFFFFFull ? 0xFFFFFFFFull : total);
  return S_OK;
}

HRESULT displist_LoadFromStream(_displisttag* list, IStream* stream) {
  if (!list) return E_INVALIDARG;
  if (!stream) return E_POINTER;
  DWORD count = 0;
  HRESULT hr = ReadStream(stream, &count, sizeof count);
  if (FAILED(hr)) return hr;
  for (DWORD i = 0; i < count; ++i) {
    DWORD head[2];
    hr = ReadStream(stream, head, sizeof head);
    if (FAILED(hr)) return hr;
    const DWORD format = head[0], size = head[1];
    if (i >= list->count || !list->entries) {
      // More entries than the list holds: their bytes are read past.
      hr = SkipStream(stream, size);
      if (FAILED(hr)) return hr;
      continue;
    }
    _displistentry& e = list->entries[i];
    // The entry is emptied first, so a failed read leaves it empty rather than with old data;
    // entries before it keep what they received.
    FreeLocked(e.data);
    e.data = nullptr;
    e.size = 0;
    if (size == 0) {
      e.format = format;
      continue;
    }
    if (size > StreamBytesLeft(stream)) return QK_E_FILEREAD;
    void* block = AllocLocked(size);
    if (!block) return E_OUTOFMEMORY;
    // The block joins the entry after a full read; until then it must be freed here.
    hr = ReadStream(stream, block, size);
    if (FAILED(hr)) {
      FreeLocked(block);
      return hr;
    }
    e.format = format;
    e.size = size;
    e.data = block;
  }
  return hr;
}

HBITMAP displist_CreateBitmapFromFile(LPCWSTR path) {
  if (!path) return nullptr;
  HANDLE file = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  BYTE head[12];
  const bool riff = ReadExact(file, head, sizeof head) && Le32(head) == QkRiffId("RIFF");
  _displistentry entry = {QK_CF_DIB, 0, nullptr};
  _displisttag list = {1, &entry};
  if (riff) {
    const DWORD size = Le32(head + 4);
    // The RIFF size counts the form type, which is already read: a size of 100 leaves 96 bytes of
    // chunks, and one below 4 leaves none.
    DWORD bytes = size < 4 ? 0 : size - 4;
    // The result is not needed: a picture loaded before a failed header read is still used, and
    // other failures leave the data null.
    displist_Load(file, &list, &bytes);
  }
  CloseHandle(file);
  HBITMAP bitmap = nullptr;
  if (entry.data && entry.size) bitmap = qk::dib::CreateDeviceBitmap(static_cast<const BYTE*>(entry.data), entry.size);
  FreeLocked(entry.data);
  return bitmap;
}
