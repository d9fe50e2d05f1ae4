// The RIFF chunk layer: chunks of RIFF files (WAVE files, the library's own forms, CD track files,
// sidecar files) read and written directly on a file handle and its file pointer.
//
// Every call starts at the handle's position (unless it seeks) and leaves the pointer where the
// next call expects it. Chunk ids, form and list types are four-character codes kept as u32
// values as they lie in the file (first character in the low byte) and compared with case.
// A chunk is an id, a u32 size (data bytes), the data and a zero pad byte after an odd size.
//
// The optional `bound` of a walk is the number of bytes between the position and the end of the
// enclosing form or list; a walk lowers it by every header and padded chunk it passes, never
// below zero, and stops when fewer than 8 bytes remain. A null bound means no limit: the walk
// then ends at the chunk or at a failed read. After a successful find the position is at the
// chunk's first data byte (for lists: at the first sub-chunk) and the size is the data size
// without the pad byte.
//
// Result codes: S_OK; QK_E_FILEREAD (a read failed or came short: the file ended); QK_E_FILEWRITE;
// QK_E_NOTFOUND (not within the bound); QK_E_NORIFFHEADER; QK_E_NOLISTHEADER;
// QK_E_MAXFILESIZE (a size past 0xFFFFFFF7); E_OUTOFMEMORY; E_INVALIDARG (a required pointer
// is null).
#pragma once
#include "base/qkapi.h"
#include "base/qkresult.h"

// A four-character code as the RIFF layer keeps it: QkRiffId("data").
constexpr DWORD QkRiffId(const char (&s)[5]) {
  return DWORD(BYTE(s[0])) | DWORD(BYTE(s[1])) << 8 | DWORD(BYTE(s[2])) << 16 | DWORD(BYTE(s[3])) << 24;
}

// The block of riff_ReadDataAlloc: the caller sets the byte count; the data arrive in a locked,
// zero-filled moveable block of the global heap, which the caller unlocks and frees.
struct tRIFFDATA {
  DWORD cbData;
  void* pData;
};
static_assert(sizeof(tRIFFDATA) == 16);

// QK_E_UNSUPPORTEDFILE for a negative size, QK_E_ZEROLENGTHCHUNK for 0, else S_OK.
QK_API HRESULT riff_ValidateChunkHeader(DWORD id, LONG size);
QK_API HRESULT riff_SaveLocation(HANDLE file, DWORD* position);
QK_API HRESULT riff_RestoreLocation(HANDLE file, DWORD position);
// Moves to offset 12, the first chunk after the form type.
QK_API HRESULT riff_SeekDataStart(HANDLE file);
// Moves forward by size plus a pad byte when odd; returns the distance.
QK_API ULONGLONG riff_SkipChunk(HANDLE file, DWORD size);
// Reads exactly size bytes, then steps over the pad byte of an odd size.
QK_API HRESULT riff_ReadData(HANDLE file, void* buffer, DWORD size);
// Reads min(buffer size, chunk size) bytes and moves on to the next chunk header.
QK_API HRESULT riff_ReadDataBounded(HANDLE file, void* buffer, DWORD bufferSize, DWORD chunkSize);
// Reads cbData bytes into a new block; a count of 0 gives a null block. A count beyond the end
// of the file is QK_E_FILEREAD (nothing allocated).
QK_API HRESULT riff_ReadDataAlloc(HANDLE file, tRIFFDATA* data);
QK_API HRESULT riff_ReadChunkHeader(HANDLE file, DWORD* id, DWORD* size);
// A "LIST" header: the size handed out counts the sub-chunks (size - 4), then the list type is
// read. QK_E_NOLISTHEADER (size = the raw size) for another id.
QK_API HRESULT riff_ReadListHeader(HANDLE file, DWORD* listType, DWORD* size);
// The 12-byte file header at the position: content size = RIFF size - 4. Either pointer may be null.
QK_API HRESULT riff_ReadFileID(HANDLE file, DWORD* contentSize, DWORD* formType);
// From offset 0: RIFF size + 4; the position ends after the form type.
QK_API HRESULT riff_GetFileSize(HANDLE file, DWORD* size);
QK_API HRESULT riff_WriteChunkHeader(HANDLE file, DWORD id, DWORD size);
// Header, data and pad byte; written (may be null) receives 8 plus the padded size.
QK_API HRESULT riff_WriteChunk(HANDLE file, DWORD id, const void* data, DWORD size, DWORD* written);
// "LIST", the size as given (it counts the 4-byte type) and the type.
QK_API HRESULT riff_WriteListHeader(HANDLE file, DWORD listType, DWORD size);
QK_API HRESULT riff_WriteFileID(HANDLE file, DWORD formType, DWORD size);
// Writes the RIFF size at offset 4; the position is kept.
QK_API HRESULT riff_SetRIFFSize(HANDLE file, DWORD size);
// Adds a signed change to the RIFF size; the position is kept. A result past 0xFFFFFFF7 is
// refused with QK_E_MAXFILESIZE and one below 0 with E_INVALIDARG; the file is then unchanged.
QK_API HRESULT riff_UpdateRIFFSize(HANDLE file, LONGLONG change);
QK_API HRESULT riff_FindChunkHeader(HANDLE file, DWORD id, DWORD* size, DWORD* bound);
// From offset 0: checks the file header and finds the first top-level chunk with the id; the
// bound (may be null) receives what remains of the form.
QK_API HRESULT riff_FindChunkHeaderInRIFF(HANDLE file, DWORD id, DWORD* size, DWORD* bound);
// The next "LIST" of a type; size receives the bytes of its sub-chunks.
QK_API HRESULT riff_FindListChunk(HANDLE file, DWORD listType, DWORD* size, DWORD* bound);
QK_API HRESULT riff_FindListChunkFromStart(HANDLE file, DWORD listType, DWORD* size);
// Counts the chunks from the position (within the bound, which is not changed); the position
// is restored.
QK_API HRESULT riff_GetNumListEntries(HANDLE file, DWORD* count, DWORD* bound);
// Steps over index chunks, leaving the position at the header of entry index.
QK_API HRESULT riff_SeekListEntry(HANDLE file, LONG index, DWORD* bound);
// Removes the first top-level chunk with the id (isList: the first "LIST" of that type) and
// closes the gap; removed receives its padded length and the RIFF size drops by as much. The
// file stays readable at every moment of the move (see the chunk layers' rewrite), and a
// failure leaves either the file as it was or a valid file with filler chunks. A file too large
// for the move's intermediate copy within 32-bit sizes gets the chunk turned into a "JUNK" chunk
// in place instead (removed = 0). The position ends at the new end of the file.
QK_API HRESULT riff_DeleteChunk(HANDLE file, DWORD id, DWORD* removed, LONG isList);
// Writes a text as a terminated string in the ANSI code page, with a pad byte when its length
// with the terminator is odd; written receives n + 1 or n + 2 (n the text's characters).
QK_API HRESULT riff_WriteANSIString(HANDLE file, LPCWSTR text, DWORD* written);
// Reads an ANSI string of *byteCount bytes (at most the buffer's characters) into the wide
// buffer, always terminated; moves to the next chunk header; adds 1 to *byteCount.
QK_API HRESULT riff_ReadANSIString(HANDLE file, LPWSTR buffer, DWORD bufferChars, DWORD* byteCount);
