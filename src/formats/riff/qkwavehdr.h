// Headers of uncompressed audio files: whether a file is a usable WAVE, Wave64 or AIFF file, its
// audio format, a new format for it, fresh headers for files a recorder is about to fill, headers
// written in front of raw samples, the repair of a header that a cut recording left damaged, and
// the record of CD-audio track files.
//
// Headers written here carry an 18-byte WAVEFORMATEX (extra size 0):
//   WAVE, 46 bytes: "RIFF", size, "WAVE", "fmt " (18), "data" header. With a filler up to a
//   header size H (even, at least 54): a "JUNK" chunk of H - 54 zero bytes before "data".
//   Wave64, 112 bytes: riff GUID, u64 size of the whole file, wave GUID; fmt GUID, u64 42, the
//   format and 6 pad bytes; data GUID, u64 data size + 24. With a filler up to H (a multiple of 8,
//   at least 136): a junk chunk of 24 + (H - 136) bytes before the data header.
// A PCM format (tag 1) must have a block align of channels x (bits / 8) and not 20 bits; other
// tags pass. Refused formats give QK_E_UNSUPPORTEDMEDIATYPE before any file is touched.
//
// Every function taking a WAVEFORMATEX has a twin taking the library's descriptor, converted
// first (automatic layout; a descriptor that needs the extensible record is therefore refused by
// the writers). Functions on a caller's handle put its position back; the others open and close
// their own handle.
#pragma once
#include "audio/formats/qkwaveformat.h"
#include "base/qkapi.h"
#include "base/qkresult.h"

// TRUE for a RIFF "WAVE" (Wave64) file with a readable "fmt " chunk whose format is uncompressed
// (any format when acceptCompressed). FALSE for everything else, never an error.
QK_API BOOL QkFileIsWave(LPCWSTR path, BOOL acceptCompressed);
QK_API BOOL QkFileIsWave64(LPCWSTR path, BOOL acceptCompressed);
// TRUE for an AIFF file or an AIFF-C file with uncompressed samples.
QK_API BOOL QkFileIsAiff(LPCWSTR path);

// The uncompressed format of a WAVE, Wave64 or AIFF file (tried in that order) in a block of the
// C runtime's heap (release with free), with the sample frames and the offset of the first sample;
// null (outputs untouched) when the file cannot be used. PCM stored as 20 bits comes back as 24.
QK_API WAVEFORMATEX* QkGetFileWfx(LPCWSTR path, ULONGLONG* frames, ULONGLONG* dataOffset);

// Replaces the format of a WAVE file (an 18-byte "fmt " chunk; a chunk of another size is
// replaced in place when its room allows, otherwise the chunks after it move, the file staying
// readable throughout) or of an AIFF file (PCM only: QK_E_UNSUPPORTEDFORMAT; channels, bits and
// rate of the "COMM" chunk). The new format must have extra size 0.
QK_API HRESULT QkSetFileWfx(LPCWSTR path, const WAVEFORMATEX* format);
QK_API HRESULT QkSetFileWfx(LPCWSTR path, const _qkwaveformat* format);

// Create or truncate a file (disposition as CreateFileW; open-existing truncates, open-always
// creates always) and write a header with an empty data chunk. The filler variants refuse a
// header size below 54 (136 for Wave64) after rounding, with E_INVALIDARG, before the file is
// opened. QK_E_FILEOPEN when the file cannot be opened.
QK_API HRESULT QkInitializeWav(LPCWSTR path, const WAVEFORMATEX* format, DWORD disposition);
QK_API HRESULT QkInitializeWav(LPCWSTR path, const _qkwaveformat* format, DWORD disposition);
QK_API HRESULT QkInitializeWav64(LPCWSTR path, const WAVEFORMATEX* format, DWORD disposition);
QK_API HRESULT QkInitializeWav64(LPCWSTR path, const _qkwaveformat* format, DWORD disposition);
QK_API HRESULT QkInitializeWavWithJunk(LPCWSTR path, const WAVEFORMATEX* format, DWORD disposition,
                                       DWORD headerSize);
QK_API HRESULT QkInitializeWavWithJunk(LPCWSTR path, const _qkwaveformat* format, DWORD disposition,
                                       DWORD headerSize);
QK_API HRESULT QkInitializeWav64WithJunk(LPCWSTR path, const WAVEFORMATEX* format, DWORD disposition,
                                         LONGLONG headerSize);
QK_API HRESULT QkInitializeWav64WithJunk(LPCWSTR path, const _qkwaveformat* format, DWORD disposition,
                                         LONGLONG headerSize);

// Write a header over the first headerSize bytes of an open file, in front of dataSize bytes of
// samples that stay where they are. WAVE: headerSize 46 or even and at least 54, a file of at
// least 46 bytes; Wave64: 112 or a multiple of 8 from 136, a file of at least 112 bytes; else
// QK_E_UNSUPPORTEDFILE. QK_E_MAXFILESIZE when the sizes do not fit the header's fields.
QK_API HRESULT QkInsertWavHeader(HANDLE file, const WAVEFORMATEX* format, DWORD dataSize, DWORD headerSize);
QK_API HRESULT QkInsertWavHeader(HANDLE file, const _qkwaveformat* format, DWORD dataSize, DWORD headerSize);
QK_API HRESULT QkInsertW64Header(HANDLE file, const WAVEFORMATEX* format, LONGLONG dataSize, LONGLONG headerSize);
QK_API HRESULT QkInsertW64Header(HANDLE file, const _qkwaveformat* format, LONGLONG dataSize,
                                 LONGLONG headerSize);

// Rebuild the header of a WAVE (Wave64) file whose sizes or format fields were lost: the format is
// mended field by field (defaults from the given format, or PCM, 2 channels, 44100 Hz, 16 bits),
// the data chunk is found within the first largestHeader bytes (by its chunk walk, else by a scan
// for its id; none: the data start is that limit) and a header with the data size of whole blocks
// to the end of the file is written in front of the samples. QK_E_FILEREAD when the format bytes
// cannot be read, QK_E_NOTFOUND when the file ends before the limit, else the writer's result.
QK_API HRESULT QkFixTrashedWav(HANDLE file, const WAVEFORMATEX* defaults, DWORD largestHeader);
QK_API HRESULT QkFixTrashedWav(HANDLE file, const _qkwaveformat* defaults, DWORD largestHeader);
QK_API HRESULT QkFixTrashedW64(HANDLE file, const WAVEFORMATEX* defaults, LONGLONG largestHeader);
QK_API HRESULT QkFixTrashedW64(HANDLE file, const _qkwaveformat* defaults, LONGLONG largestHeader);

// The 24-byte "fmt " record of a CD-audio track file (RIFF form "CDDA") from the handle's
// position: u16 track at 2, u32 disc serial at 4, u32 start sector at 8, u32 length in frames at
// 12, start frame, second and minute at 16-18. QK_E_NORIFFHEADER, QK_E_BADFORMAT (another form),
// QK_E_NOTFOUND, QK_E_UNSUPPORTEDVERSION (a record of another size), QK_E_FILEREAD.
QK_API HRESULT riff_ReadRIFFCDDA(HANDLE file, BYTE* record);
// The values of a track file (start in frames of 1/75 s); the outputs are written (zero on
// failure) whatever the result. QK_E_FILEOPEN when the file cannot be opened.
QK_API HRESULT riff_ReadCDAFile(LPCWSTR path, DWORD* track, DWORD* startSector, DWORD* start, DWORD* length,
                                DWORD* serial);
