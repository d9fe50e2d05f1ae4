// The Wave64 chunk layer: the 64-bit RIFF variant in which every chunk id is a 16-byte GUID and
// every size is 64 bits, on a file handle and its file pointer, in the manner of the RIFF layer.
//
// File: riff GUID, u64 riff size (the whole file, these 24 header bytes included), form GUID, then
// chunks: GUID, u64 size (24 header bytes plus data), the data, zero bytes up to a multiple of 8.
// A size field below 24 reads as an empty chunk. Bounds are signed 64-bit byte counts; a walk goes
// on while a header's 24 bytes remain. Result codes are those of the RIFF layer.
#pragma once
#include "formats/riff/qkdisplist.h"
#include "formats/riff/qkriff.h"

inline constexpr GUID QK_W64_RIFF = {0x66666972, 0x912E, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID QK_W64_LIST = {0x7473696C, 0x912F, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID QK_W64_WAVE = {0x65766177, 0xACF3, 0x11D3, {0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A}};
inline constexpr GUID QK_W64_FMT = {0x20746D66, 0xACF3, 0x11D3, {0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A}};
inline constexpr GUID QK_W64_DATA = {0x61746164, 0xACF3, 0x11D3, {0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A}};
// The library's filler chunk (its third group is 113D).
inline constexpr GUID QK_W64_JUNK = {0x6B6E756A, 0xACF3, 0x113D, {0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A}};
inline constexpr GUID QK_W64_BEXT = {0x74786562, 0xACF3, 0x11D3, {0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A}};
inline constexpr GUID QK_W64_IXML = {0x74786562, 0xACF3, 0x11D3, {0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8B}};
inline constexpr GUID QK_W64_DISPLIST = {0x612CCA25, 0x92BB, 0x4C55, {0x84, 0x08, 0x7B, 0xDA, 0x2F, 0x15, 0xBD, 0x27}};

// QK_E_UNSUPPORTEDFILE when the size is not a multiple of 8 or has bit 35 set,
// QK_E_ZEROLENGTHCHUNK for 0, else S_OK.
QK_API HRESULT riff64_ValidateChunkHeader(const GUID* id, ULONGLONG size);
QK_API HRESULT riff64_SaveLocation(HANDLE file, ULONGLONG* position);
QK_API HRESULT riff64_RestoreLocation(HANDLE file, ULONGLONG position);
// Moves to offset 40, the first chunk.
QK_API HRESULT riff64_SeekDataStart(HANDLE file);
// Moves forward by the data size rounded up to a multiple of 8; returns that distance.
QK_API ULONGLONG riff64_SkipChunk(HANDLE file, ULONGLONG dataSize);
// Reads exactly size bytes, then steps over the pad to a multiple of 8.
QK_API HRESULT riff64_ReadData(HANDLE file, void* buffer, ULONGLONG size);
QK_API HRESULT riff64_ReadDataBounded(HANDLE file, void* buffer, DWORD bufferSize, DWORD chunkSize);
QK_API HRESULT riff64_ReadDataAlloc(HANDLE file, tRIFFDATA* data);
// Writes the data and zero bytes up to a multiple of 8; written receives the padded size.
QK_API HRESULT riff64_WriteData(HANDLE file, const void* data, ULONGLONG size, ULONGLONG* written);
// Reads a 24-byte header; the size handed out is the data size.
QK_API HRESULT riff64_ReadChunkHeader(HANDLE file, GUID* id, ULONGLONG* dataSize);
// A list header: size = size field - 24 - 16; then the list type.
QK_API HRESULT riff64_ReadListHeader(HANDLE file, GUID* listType, ULONGLONG* size);
// The 40-byte file header at the position: content size = riff size - 40 (at least 0).
QK_API HRESULT riff64_ReadFileID(HANDLE file, ULONGLONG* contentSize, GUID* formType);
QK_API HRESULT riff64_WriteChunkHeader(HANDLE file, const GUID* id, ULONGLONG dataSize);
// Header, data, zero pad; written receives the padded size + 24.
QK_API HRESULT riff64_WriteChunk(HANDLE file, const GUID* id, const void* data, ULONGLONG size,
                                 ULONGLONG* written);
// The list GUID, size + 24 (size counts the 16-byte type) and the type.
QK_API HRESULT riff64_WriteListHeader(HANDLE file, const GUID* listType, ULONGLONG size);
// The riff GUID, content size + 24 and the form GUID.
QK_API HRESULT riff64_WriteFileID(HANDLE file, const GUID* formType, ULONGLONG contentSize);
// Writes content size + 24 at offset 16; the position is kept.
QK_API HRESULT riff64_SetRIFFSize(HANDLE file, ULONGLONG contentSize);
// Adds a change to the riff size; the position is kept; E_INVALIDARG for a result out of range.
QK_API HRESULT riff64_UpdateRIFFSize(HANDLE file, LONGLONG change);
QK_API HRESULT riff64_FindChunkHeader(HANDLE file, const GUID* id, ULONGLONG* dataSize, LONGLONG* bound);
// From offset 0 through the file header; the remaining bound (may be null) is handed out.
QK_API HRESULT riff64_FindChunkHeaderInRIFF(HANDLE file, const GUID* id, ULONGLONG* dataSize, LONGLONG* bound);
QK_API HRESULT riff64_FindListChunk(HANDLE file, const GUID* listType, ULONGLONG* size, LONGLONG* bound);
QK_API HRESULT riff64_FindListChunkFromStart(HANDLE file, const GUID* listType, ULONGLONG* size);
// Counts chunks within the bound (not changed); the position is restored.
QK_API HRESULT riff64_GetNumListEntries(HANDLE file, DWORD* count, LONGLONG* bound);
QK_API HRESULT riff64_SeekListEntry(HANDLE file, LONG index, LONGLONG* bound);
// Removes the first top-level chunk with the id as riff_DeleteChunk does (the file readable at
// every moment); removed receives its padded length. The position ends at the new end of the
// file. A failed size update is reported.
QK_API HRESULT riff64_DeleteChunk(HANDLE file, const GUID* id, ULONGLONG* removed);
// Position - start.
QK_API ULONGLONG riff64_AmountWritten(HANDLE file, ULONGLONG start);
// Writes zero bytes until (position - start) is a multiple of 8.
QK_API HRESULT riff64_Pad(HANDLE file, ULONGLONG start);
QK_API HRESULT riff64_WriteToFile(HANDLE file, const void* data, ULONGLONG size);
// Streaming writes: start receives the position; a header with size field 24 is written (for a
// list: and the list type). CompleteChunk pads and writes position - start into the size field.
QK_API HRESULT riff64_PrepareChunk(HANDLE file, const GUID* id, ULONGLONG* start);
QK_API HRESULT riff64_PrepareList(HANDLE file, const GUID* listType, ULONGLONG* start);
QK_API HRESULT riff64_CompleteChunk(HANDLE file, ULONGLONG start);
QK_API HRESULT riff64_WriteChunkToFile(HANDLE file, const GUID* id, const void* data, ULONGLONG size);
// Kept for callers: they do nothing and return 0.
QK_API int riff64_getGUIDLabel(const GUID* id, LPWSTR label, int size);
QK_API int riff64_getGUIDLabelProperly(const GUID* id, LPWSTR label, int size);

// Display lists as Wave64 chunks: display-list GUID, u64 size, u32 clipboard format, the data,
// zero pad. Load reads matching chunks into the list's entries (position restored); Save writes
// one chunk per entry with data.
QK_API HRESULT displist64_Load(HANDLE file, _displisttag* list, LONGLONG* bound);
QK_API HRESULT displist64_Save(HANDLE file, _displisttag* list, ULONGLONG* written);
