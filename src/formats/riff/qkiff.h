// The IFF chunk layer: the big-endian "FORM" container and its audio forms AIFF and AIFF-C, on a
// file handle and its file pointer, in the manner of the RIFF layer.
//
// File: "FORM", u32 size (bytes after this field), form type ("AIFF" or "AIFC"), then chunks: id,
// u32 size, data, a zero pad byte after an odd size. Ids are u32 values read big-endian (the first
// character is the high byte: QkIffId("COMM") == 0x434F4D4D); ids and sizes are swapped to the
// machine's order as they are read and back as they are written. Bounds as in the RIFF layer.
#pragma once
#include "formats/riff/qkriff.h"

constexpr DWORD QkIffId(const char (&s)[5]) {
  return DWORD(BYTE(s[3])) | DWORD(BYTE(s[2])) << 8 | DWORD(BYTE(s[1])) << 16 | DWORD(BYTE(s[0])) << 24;
}

// One marker of a "MARK" chunk as iff_FindMarker hands it out (machine order).
#pragma pack(push, 1)
struct QKAIFFMARKER {
  WORD id;
  DWORD position;  // sample frame
  BYTE nameLength;
};
#pragma pack(pop)
static_assert(sizeof(QKAIFFMARKER) == 7);

// Swap the bytes of each of count 16-bit (32-bit) words in place.
QK_API void iff_ByteSwap16(void* buffer, DWORD count);
QK_API void aiff_WriteByteSwap16(void* buffer, DWORD count);
QK_API void iff_ByteSwap32(void* buffer, DWORD count);
QK_API void aiff_WriteByteSwap32(void* buffer, DWORD count);
// Reads an 8-byte header into header[0] (id) and header[1] (size).
QK_API HRESULT iff_ReadChunkHdr(HANDLE file, DWORD* header);
QK_API HRESULT iff_ReadDWORD(HANDLE file, DWORD* value);
QK_API HRESULT iff_ReadWORD(HANDLE file, WORD* value);
// Reads the header (QK_E_BADFORMAT unless "FORM") and the form type.
QK_API HRESULT iff_ReadFormType(HANDLE file, DWORD* header, DWORD* formType);
QK_API HRESULT iff_WriteFileID(HANDLE file, DWORD formType, DWORD size);
// Writes the 8-byte header header[0], header[1] (only the header).
QK_API HRESULT iff_WriteChunk(HANDLE file, const DWORD* header);
QK_API HRESULT iff_WriteDWORD(HANDLE file, DWORD value);
QK_API HRESULT iff_WriteWORD(HANDLE file, WORD value);
QK_API ULONGLONG iff_SkipChunk(HANDLE file, DWORD size);
QK_API HRESULT iff_FindChunkHeader(HANDLE file, DWORD id, DWORD* size, DWORD* bound);
// Walks without bound: the chunk (S_OK) or a failed read (QK_E_FILEREAD).
QK_API HRESULT iff_SeekChunkHeader(HANDLE file, DWORD id, DWORD* size);
// From offset 0: QK_E_FILEREAD for a short header, QK_E_NORIFFHEADER for no "FORM", then
// iff_SeekChunkHeader, whose failures become QK_E_NOTFOUND.
QK_API HRESULT iff_FindChunkFromStart(HANDLE file, DWORD id, DWORD* size);
// Removes the first top-level chunk with the id of an AIFF or AIFF-C file as riff_DeleteChunk
// does (the file readable at every moment; a file too large for the move's copy gets the chunk
// turned into a "JUNK" chunk, removed = 0); the FORM size drops by the removed length.
QK_API HRESULT iff_DeleteChunk(HANDLE file, DWORD id, DWORD* removed);
// Finds the marker with the id in the "MARK" chunk; the position is left at its name text.
QK_API HRESULT iff_FindMarker(HANDLE file, QKAIFFMARKER* marker, WORD id);
// The integer part of an 80-bit extended sample rate (machine-order words); 44100 for a
// negative value, 0 below 1, 0xFFFFFFFF for what does not fit 32 bits.
QK_API DWORD aiff_ConvertRate(SHORT exponent, const WORD* mantissa);
// The 80-bit form of a rate in machine-order words (exponent word and four mantissa words).
QK_API void aiff_CreateRate(DWORD rate, WORD* exponent, WORD* mantissa);
QK_API BOOL iff_IsAIFFFile(HANDLE file, DWORD* formSize);
// TRUE for an AIFF file, or an AIFF-C file whose compression type is "NONE" or "sowt" (little-
// endian samples); the position is left at offset 12.
QK_API BOOL iff_IsAIFFFileEx(HANDLE file, DWORD* formSize, BOOL* isAifc, BOOL* littleEndian);
// The audio format (caller passes a zero-filled record; the extra size is not written), the
// sample frames and the offset of the first sample of an AIFF or AIFF-C file.
QK_API HRESULT iff_GetAIFFWfx(HANDLE file, WAVEFORMATEX* format, DWORD* frames, DWORD* dataOffset);
