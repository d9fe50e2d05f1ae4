// The RIFF layer on a block of memory: a chunk list held as bytes, or a WAVE header built in a
// buffer. `_tMRIFF` plays the file handle, its position the file pointer; the functions have the
// names, arguments and results of their file twins (qkriff.h).
//
// Reads copy what lies between the position and the end of data; writes copy what fits before
// the end of room and move the end of data forward when they pass it; both advance by the bytes
// actually copied and report QK_E_FILEREAD / QK_E_FILEWRITE when that is fewer than asked. Moves
// never fail: they stop at the start or at the end of data. Nothing touches memory outside
// [start, end of room).
#pragma once
#include "audio/formats/qkwaveformat.h"
#include "formats/riff/qkriff.h"

struct _tMRIFF {
  BYTE* start;
  BYTE* position;
  BYTE* endOfData;
  BYTE* endOfRoom;
  DWORD dataSize;  // as given to mriff_Init
  DWORD room;      // as given to mriff_Init
};
static_assert(sizeof(_tMRIFF) == 40);

// E_POINTER for a null handle (or a null block with room), E_INVALIDARG when data size > room.
QK_API HRESULT mriff_Init(_tMRIFF* m, void* block, DWORD dataSize, DWORD room);
QK_API BYTE* mriff_GetFilePointer(_tMRIFF* m);
// Method 0 from the start, 1 from the position, 2 from the end of data (others leave the
// position); returns the new offset.
QK_API DWORD mriff_SetFilePointer(_tMRIFF* m, LONG distance, LONG* ignored, DWORD method);
QK_API DWORD mriff_QkSetFilePointer(_tMRIFF* m, LONG distance, DWORD method);
// TRUE when all count bytes were there.
QK_API BOOL mriff_ReadFile(_tMRIFF* m, void* buffer, LONG count, DWORD* read);
// Always TRUE; written receives what fitted.
QK_API BOOL mriff_WriteFile(_tMRIFF* m, const void* data, LONG count, DWORD* written);
// Moves the end of data forward by min(count, room beyond it); returns that amount.
QK_API DWORD mriff_UpdateDataSize(_tMRIFF* m, LONG count);
QK_API HRESULT mriff_SaveLocation(_tMRIFF* m, DWORD* offset);
QK_API HRESULT mriff_RestoreLocation(_tMRIFF* m, LONG offset);
QK_API ULONGLONG mriff_SkipChunk(_tMRIFF* m, DWORD size);
QK_API HRESULT mriff_SeekDataStart(_tMRIFF* m);
QK_API HRESULT mriff_ReadData(_tMRIFF* m, void* buffer, LONG size);
QK_API HRESULT mriff_ReadDataBounded(_tMRIFF* m, void* buffer, DWORD bufferSize, DWORD chunkSize);
QK_API HRESULT mriff_ReadDataAlloc(_tMRIFF* m, tRIFFDATA* data);
QK_API HRESULT mriff_ReadChunkHeader(_tMRIFF* m, DWORD* id, DWORD* size);
QK_API HRESULT mriff_ReadListHeader(_tMRIFF* m, DWORD* listType, DWORD* size);
QK_API HRESULT mriff_ReadFileID(_tMRIFF* m, DWORD* contentSize, DWORD* formType);
QK_API HRESULT mriff_FindChunkHeader(_tMRIFF* m, DWORD id, DWORD* size, DWORD* bound);
// From the position (normally the start) with the caller's bound: "RIFF", size and form type,
// then the walk.
QK_API HRESULT mriff_FindChunkHeaderInRIFF(_tMRIFF* m, DWORD id, DWORD* size, DWORD* bound);
QK_API HRESULT mriff_FindListChunk(_tMRIFF* m, DWORD listType, DWORD* size, DWORD* bound);
QK_API HRESULT mriff_FindListChunkFromStart(_tMRIFF* m, DWORD listType, DWORD* size);
QK_API HRESULT mriff_GetNumListEntries(_tMRIFF* m, DWORD* count, DWORD* bound);
// Copies the value of an "INFO" list entry into an 8-bit buffer, always terminated within it;
// the position is restored.
QK_API HRESULT mriff_GetInfoString(_tMRIFF* m, DWORD id, char* buffer, DWORD bufferSize, DWORD* bound);
QK_API HRESULT mriff_WriteChunkHeader(_tMRIFF* m, DWORD id, DWORD size);
QK_API HRESULT mriff_WriteListHeader(_tMRIFF* m, DWORD listType, DWORD size);
QK_API HRESULT mriff_WriteFileID(_tMRIFF* m, DWORD formType, DWORD size);
// A WAVE header at the position: "RIFF", "WAVE", "fmt " and the "data" header with its size.
// PCM gets the 16-byte form with derived fields recomputed; other formats are written whole
// (18 bytes and their extra bytes).
QK_API HRESULT mriff_WriteWaveHeader(_tMRIFF* m, const WAVEFORMATEX* format, DWORD dataSize, DWORD chunksAfter);
QK_API HRESULT mriff_WriteWaveHeader(_tMRIFF* m, const _qkwaveformat* format, DWORD dataSize, DWORD chunksAfter);
// The format (18 bytes) and data size of a WAVE file held in a block.
QK_API HRESULT mriff_GetWfx(WAVEFORMATEX* format, const void* block, DWORD blockSize, DWORD* dataSize);
QK_API HRESULT mriff_GetWfx(_qkwaveformat* format, const void* block, DWORD blockSize, DWORD* dataSize);
