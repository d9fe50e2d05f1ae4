// The metadata readers: the metadata chunks of a RIFF, Wave64 or AIFF media file (or of a sidecar)
// read from an open handle into the caller's item lists or into a stream block, the detection of a
// camera AVI file with its time code, and the start time code of a clip's XML document.
//
// Lists are kernel lists of heap items (QkList_AllocAndInsertItem). Readers with two lists fill the
// first with plain records and the second with enveloped items (a 28-byte item header, then the
// record); readers with one list fill it with enveloped items. A stream block is a locked block of
// the global heap holding a whole metadata stream (28-byte stream header with count 1 and one
// enveloped item, or the header alone with count 0 for a file without such data); a block handed
// in is freed when its count is 0, and one that still holds items is refused with E_INVALIDARG.
//
// Every reader seeks from the file start and leaves the position undefined. Sizes read from the
// file are checked against the chunk and the file before anything is allocated: bad input gives
// QK_E_FILEREAD (or the chunk search's failure), never a read past the data.
#pragma once
#include "base/qklist.h"
#include "formats/riff/qkmetastream.h"

// Cues: "qk01", then the "cue " points not already read from it, labels and regions from LIST
// "adtl". Marker records go to the plain list in nano time (from the rate), cue items to the other.
QK_API HRESULT QkFMMeta_fillCuesFromFileEx(HANDLE file, DWORD rate, tQKLIST* plain, tQKLIST* items);
QK_API HRESULT QkFMMeta64_fillCuesFromFile(HANDLE file, DWORD rate, tQKLIST* plain, tQKLIST* items);
// Summary texts (LIST "INFO"; Wave64: the summary chunk); an id already in a list is not added again.
QK_API HRESULT QkFMMeta_fillSummaryFromFileEx(HANDLE file, tQKLIST* plain, tQKLIST* items);
QK_API HRESULT QkFMMeta64_fillSummaryFromFile(HANDLE file, tQKLIST* plain, tQKLIST* items);
// Camera AVI files: TRUE when one of the first two chunks of LIST "movi" is "00dc"; the start time
// code as a summary item "TCOD" (nano time as decimal text).
QK_API BOOL QkFMMeta_isQOLEXavi(HANDLE file);
QK_API HRESULT QkFMMeta_fillQOLEXmetaFromFileEx(HANDLE file, tQKLIST* plain, tQKLIST* items);
QK_API HRESULT QkFMMeta_fillScottFromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta64_fillScottFromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta_fillDisplistFromFile(HANDLE file, void** block, DWORD* size);
QK_API HRESULT QkFMMeta64_fillDisplistFromFile(HANDLE file, void** block, DWORD* size);
// Playlists: "qk02", then "plst"; a segment equal in cue id, length and repeat count to one in the
// list is not added again.
QK_API HRESULT QkFMMeta_fillPlaylistFromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta64_fillPlaylistFromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta_fillTriggerlistFromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta64_fillTriggerlistFromFile(HANDLE file, tQKLIST* items);
// Sampler data ("smpl", or AIFF "INST" and "MARK" with the rate) as a stream block with room for
// two loops; further loops are dropped.
QK_API HRESULT QkFMMeta_fillSamplerinfoFromFileEx(HANDLE file, void** block, DWORD* size, int aiff, DWORD rate);
QK_API HRESULT QkFMMeta64_fillSamplerinfoFromFile(HANDLE file, void** block, DWORD* size);
QK_API HRESULT QkFMMeta_fillCDInfoFromFile(HANDLE file, void** block, DWORD* size, int wave64);
// One-record and counted kinds: S_FALSE when the file has no such chunk.
QK_API HRESULT QkFMMeta_fillStretchInfo2FromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta64_fillStretchInfo2FromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta_fillBeatMarkersFromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta64_fillBeatMarkersFromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta_fillDetectedBeatsFromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta64_fillDetectedBeatsFromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta_fillBeatmapInfoFromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta64_fillBeatmapInfoFromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta_fillBeatmapMarkersFromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta64_fillBeatmapMarkersFromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta_fillKeyframeLocFromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta64_fillKeyframeLocFromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta_fillCDTracksFromFile(HANDLE file, tQKLIST* items);
QK_API HRESULT QkFMMeta64_fillCDTracksFromFile(HANDLE file, tQKLIST* items);

// The clip's start time code from its XML document: the "value" (hexadecimal, frames in the low
// byte) of the first change point at frame 0 of the root's "LtcChangeTable", and its "tcFps" (24, 25
// or 30; stored also when refused). E_FAIL when a part is missing; the XML reader's failures.
QK_API HRESULT QkClipMeta_ReadLtcStart(LPCWSTR document, DWORD* start, DWORD* rate);
// The same for the document in the "xml " item of a file's LIST "meta" (S_OK without outputs when
// there is none).
QK_API HRESULT QkClipMeta_ReadLtcStartFromFile(HANDLE file, DWORD* start, DWORD* rate);

namespace qk::meta {
// Packed binary-coded decimal time codes: hours in the low byte (camera AVI movie data), frames in
// the low byte (clip XML). Fills hours to frames.
QK_API void TimecodeHoursLow(DWORD code, DWORD* hours, DWORD* minutes, DWORD* seconds, DWORD* frames);
QK_API void TimecodeFramesLow(DWORD code, DWORD* hours, DWORD* minutes, DWORD* seconds, DWORD* frames);
}  // namespace qk::meta
