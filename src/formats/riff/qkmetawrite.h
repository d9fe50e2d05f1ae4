// The chunk writers of the metadata kinds: each turns one metadata stream into its chunks at the end
// of a RIFF or Wave64 body (the AIFF loop writer: at the end of the FORM body) and updates the
// container's size.
//
// Chunk layouts (little-endian in RIFF and Wave64, big-endian in AIFF):
//   "cue "  count, then per point: id, position, "data", chunk start 0, block start 0, offset
//   LIST "adtl"  "ltxt" (id, length, "rgn ", country, language, dialect, code page: 20 bytes) per
//           region, then "labl" (id, ANSI text, NUL) per labelled cue
//   "qk01"  count, then per cue: id, 0, i64 start, i64 length (-1 marker), label bytes, 0, UTF-16
//           label with terminator (at least 2 bytes, at most 2048)
//   "plst"  count, then id, length, repeat per segment; "qk02": count, then 24-byte records
//   "smpl"  the 36-byte head, 24-byte loops (id, type, start, end, fraction, play count), data
//   "INST"/"MARK" (AIFF) the sustain and release loops and their "beg loop"/"end loop" markers
//   "CDif" 68 bytes; "qk04" count, 64-byte entries and their texts; "qk03" the stream header and
//   the keyframe records; "scot", "str2", "bmpi" one record; "bmrk", "dtbt", "bmpm", "tlst" count
//   and fixed records; LIST "INFO"/"DISP"/"bext"/"iXML" by their own layers; unknown chunks as
//   they came.
// Wave64 forms: the kind's type GUID as chunk id; cues in the "qk01" layout, playlists in the
// "qk02" layout, sampler data with 32-byte loop records, summaries as count and (id, bytes, text).
// RIFF chunks of odd data size get a pad byte and the padded size in their size field (unknown
// chunks keep their exact size); Wave64 chunks are padded to 8.
//
// The writers work in place on the handle they are given, as the chunk layers do: pass the handle
// of a qk::riffio::StagedFile (or use WriteStream / WriteMarkerStream, which stage the change
// themselves), so that a failing or killed write leaves the file as it was. A stream is sought to
// its start first; one without items writes nothing (S_OK). Item headers are checked (size 28,
// version 100) and every record must lie inside its item: QK_E_FILEREAD otherwise, or the stream's
// own failure; QK_E_FILEWRITE; E_OUTOFMEMORY; QK_E_MAXFILESIZE when a RIFF body would pass 32 bits.
#pragma once
#include <vector>

#include "formats/riff/qkmetastream.h"

namespace qk::meta {

enum class Form : BYTE { Riff, Wave64, Aiff };

// The writer of a kind (QKFIO_TYPESOFMETADATA) for an enumerator stream of that kind:
// QKFIO_META_SAMPLERLOOPS only into AIFF, QKFIO_META_UNKNOWNCHUNKS only into RIFF; TYPE2 and
// PICTURES write nothing; every other kind into RIFF or Wave64. E_INVALIDARG for a kind or form
// without a writer, or a null stream.
HRESULT WriteStreamInPlace(HANDLE file, Form form, DWORD kind, IStream* stream);
// A file reader's marker stream (12-byte header, markers in nano time), positions converted with
// the rate: RIFF "cue " and (for regions and labels) LIST "adtl"; Wave64 the cue chunk.
HRESULT WriteMarkerStreamInPlace(HANDLE file, Form form, IStream* stream, DWORD rate);
// A file reader's summary stream (12-byte header, QKMETA_SUM_TAG records without item headers).
HRESULT WriteSummaryStreamInPlace(HANDLE file, Form form, IStream* stream);

// The same, each as one staged change of the file.
HRESULT WriteStream(HANDLE file, Form form, DWORD kind, IStream* stream);
HRESULT WriteMarkerStream(HANDLE file, Form form, IStream* stream, DWORD rate);
HRESULT WriteSummaryStream(HANDLE file, Form form, IStream* stream);

// Appends whole chunks at the end of the body and grows its size field (Wave64: in front of the
// data chunk, as every writer here places them). In place: the caller stages the handle.
HRESULT AppendChunksInPlace(HANDLE file, Form form, const std::vector<BYTE>& chunks);
// Nano time (100 ns) to frames: the integer part of nano x 10^-7 x rate + 0.5 (saturated).
LONGLONG FramesFromNano(LONGLONG nano, DWORD rate);

// Exactly `bytes` bytes of a stream: the stream's own failure, or QK_E_FILEREAD when it ends first.
HRESULT ReadMetaStream(IStream* s, void* buffer, ULONG bytes);
// `bytes` bytes of a stream read and dropped (streams need not seek).
HRESULT SkipMetaStream(IStream* s, ULONGLONG bytes);

}  // namespace qk::meta
