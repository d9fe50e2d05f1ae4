// The "bext" chunk of broadcast-wave files (the 602-byte fixed part and the coding history
// after it) and the loading of bext and iXML together: from RIFF/WAVE files, Wave64 files and a
// file reader's metadata items; building the raw chunk; writing or removing either chunk; date
// and time texts; the coding-history line this program adds when it saves.
//
// Every function that takes a file starts by moving to the start of the file. Loads need read
// access, updates and deletes read and write access.
#pragma once
#include "formats/riff/qkbwf.h"
#include "formats/riff/qkreadmeta.h"

// Offsets of the fixed part.
#define QKBEXT_DESCRIPTION 0
#define QKBEXT_ORIGINATOR 256
#define QKBEXT_ORIGINATOR_REFERENCE 288
#define QKBEXT_ORIGINATION_DATE 320
#define QKBEXT_ORIGINATION_TIME 330
#define QKBEXT_TIME_REFERENCE 338
#define QKBEXT_VERSION 346
#define QKBEXT_UMID 348
#define QKBEXT_LOUDNESS 412
#define QKBEXT_RESERVED 422
#define QKBEXT_FIXED_SIZE 602

// One line of a coding history.
struct BwfCodingHistoryEntry {
  WCHAR algorithm[1025];  // A
  DWORD frequency;        // F; 0xFFFFFFFF when absent
  DWORD bitRate;          // B; 0xFFFFFFFF when absent
  DWORD wordLength;       // W; 0xFFFFFFFF when absent
  WCHAR mode[1025];       // M
  WCHAR text[1025];       // T: the software that wrote the line
  DWORD channels;
  BOOL noLineBreakAtEnd;  // the history it was parsed from does not end with a line break
  BOOL noCommaAtEnd;      // ... nor with a comma
};

// Loads bext and iXML of a RIFF/WAVE (Wave64) file into the record, which is reset first. The
// result says nothing about what was found (see bext present and iXML present): S_OK with
// loaded 1, or E_INVALIDARG for a null record or loaded.
QK_API HRESULT bwfriff_LoadInfo(HANDLE file, _tagQKBWF_Chunk* record, int* loaded);
QK_API HRESULT bwfriff64_LoadInfo(HANDLE file, _tagQKBWF_Chunk* record, int* loaded);
// Opens an existing file and loads the bext date, time, time reference and version, and the iXML.
// QK_E_FILEOPEN when the file cannot be opened (a missing file is not created).
QK_API HRESULT bwfriff_LoadTimestampInfoQuick(LPCWSTR path, _tagQKBWF_Chunk* record, int* loaded, int wave64);
// Fills the record from a file reader's broadcast-wave items (the caller has initialised and reset
// it): S_OK when bext or iXML values came, else QK_E_NOTFOUND.
QK_API HRESULT bwfmeta_LoadInfo(IQkReadMeta* meta, _tagQKBWF_Chunk* record, int* loaded);
// The raw chunk data: with a null buffer the needed size; E_FAIL for a smaller buffer (size then
// receives the needed size) or when bext present is 0.
QK_API HRESULT QkBwfChunk_BuildBextChunk(_tagQKBWF_Chunk* record, BYTE* buffer, DWORD* size);

// Writes one chunk into the form. An existing chunk that is large enough is rewritten in place
// (the rest zero, its size kept; added 0). Otherwise the chunk is appended at the end of the form
// (its declared size rounded up to even) and an existing smaller one becomes "JUNK"; added
// receives the bytes the file grew by. The file holds the old chunk, or the new one, at every
// moment. QK_E_FILEREAD (nothing written) when the form or one of its chunks claims bytes the file
// lacks; QK_E_MAXFILESIZE when the form would pass 32-bit sizes.
QK_API HRESULT bwfriff_UpdateStreamChunk(BWF_CHUNK_ENUM which, HANDLE file, void* data, DWORD size, DWORD* added);
// Wave64: the same with 8-byte alignment. A chunk that must move goes where readers do not take it
// for audio: in place of the old chunk, or in front of the data chunk, moving the rest of the file
// (the move keeps the file readable at every moment).
QK_API HRESULT bwfriff64_UpdateStreamChunk(BWF_CHUNK_ENUM which, HANDLE file, void* data, LONGLONG size,
                                           LONGLONG* added);
// Remove the first top-level chunk of that kind; S_OK also when there is none or for another kind.
QK_API HRESULT bwfriff_DeleteChunk(BWF_CHUNK_ENUM which, HANDLE file, LONG* removed);
QK_API HRESULT bwfriff64_DeleteChunk(BWF_CHUNK_ENUM which, HANDLE file, LONGLONG* removed);
// The bext chunk, then the iXML chunk; removed is the sum.
QK_API HRESULT bwfriff_DeleteAllChunks(HANDLE file, LONG* removed);
QK_API HRESULT bwfriff64_DeleteAllChunks(HANDLE file, LONGLONG* removed);

// Rate, bits and channels of the format chunk (each output may be null and is set to 0 first);
// the position ends after the file header.
QK_API HRESULT ReadFilePropsFromFormatChunk(HANDLE file, DWORD* rate, DWORD* bits, DWORD* channels);
QK_API HRESULT ReadFilePropsFromFormatChunk64(HANDLE file, DWORD* rate, DWORD* bits, DWORD* channels);

// Rewrite a date ("YYYY-MM-DD" form, at least 11 characters of room) or time ("hh:mm:ss", 9) in
// place: repaired separators, numbers clamped to the calendar. A text that cannot be read becomes
// the placeholder (an empty text stays empty) and QK_E_BADFORMAT is returned; so is a month 00.
QK_API HRESULT QkBwfChunk_NormalizeDate(_tagQKBWF_Chunk* record, LPWSTR date);
QK_API HRESULT QkBwfChunk_NormalizeTime(_tagQKBWF_Chunk* record, LPWSTR time);

// Adds this program's line (PCM, the rate and bits of the file's format chunk) to a coding
// history, a global-heap text that is reallocated (null: a new text), unless its last line already
// describes the file.
QK_API HRESULT QkBwfCodingHistory_AppendLine(HANDLE file, bool wave64, LPWSTR* history);

namespace qk::bwf {
// Parses the last line of a history: its fields and the two end markers.
void ParseLastHistoryLine(LPCWSTR history, BwfCodingHistoryEntry* entry);
}  // namespace qk::bwf
