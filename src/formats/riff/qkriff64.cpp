/*
 * Reads, writes, searches and edits chunks named by a GUID with a 64-bit size, again around the
 * handle's file pointer. The stored size counts the 24-byte header and chunks start on 8-byte
 * steps, so DataSize and Pad8 turn a field into the distance to the next chunk. Find64 is the walk
 * below the find and delete calls. A chunk of unknown length is written with riff64_PrepareChunk,
 * any number of riff64_WriteToFile calls and riff64_CompleteChunk, with the start offset carried
 * between them by the caller. The display list calls at the end load and save one chunk per entry.
 */
#include "formats/riff/qkriff64.h"

#include <algorithm>

#include "formats/riff/riffio.h"

using namespace qk::riffio;

namespace {

// 16 bytes of GUID and 8 bytes of size.
constexpr ULONGLONG kHeader = 24;
// File offsets are signed, so this is the highest one. It also serves as the ceiling to which
// sizes and positions from the file are cut before they become signed.
constexpr LONGLONG kRiff64NoLimit = 0x7FFFFFFFFFFFFFFFll;

// Rounds up to a multiple of 8, saturating.
ULONGLONG Pad8(ULONGLONG v) { return v > ~0ull - 7 ? ~0ull & ~7ull : (v + 7) & ~7ull; }
// A field of 29 means 5 data bytes. A field below 24 cannot even hold the header and counts as
// empty, so a walk still moves on by the header.
ULONGLONG DataSize(ULONGLONG field) { return field < kHeader ? 0 : field - kHeader; }

void Reduce64(LONGLONG* bound, ULONGLONG amount) {
  // Stops at 0. The bound must not be negative, because the unsigned comparison would take it for
  // a huge one.
  if (bound) *bound = amount >= ULONGLONG(*bound) ? 0 : LONGLONG(ULONGLONG(*bound) - amount);
}

BOOL ReadHeader64(HANDLE file, GUID* id, ULONGLONG* field) {
  BYTE h[kHeader];
  if (!ReadExact(file, h, sizeof h)) return FALSE;
  std::memcpy(id, h, sizeof(GUID));
  *field = Le64(h + 16);
  return TRUE;
}

// Stores the field as given, so callers add the 24 header bytes first.
HRESULT WriteHeader64(HANDLE file, const GUID* id, ULONGLONG field) {
  BYTE h[kHeader];
  std::memcpy(h, id, sizeof(GUID));
  PutLe64(h + 16, field);
  return WriteExact(file, h, sizeof h) ? S_OK : QK_E_FILEWRITE;
}

// Moves the pointer, as WriteU64At does; callers that promise to keep the position save and
// restore it around the call.
HRESULT ReadU64At(HANDLE file, LONGLONG at, ULONGLONG* value) {
  BYTE b[8];
  if (!SeekTo(file, at) || !ReadExact(file, b, 8)) return QK_E_FILEREAD;
  *value = Le64(b);
  return S_OK;
}

HRESULT WriteU64At(HANDLE file, LONGLONG at, ULONGLONG value) {
  BYTE b[8];
  PutLe64(b, value);
  return SeekTo(file, at) && WriteExact(file, b, 8) ? S_OK : QK_E_FILEWRITE;
}

// The file's size field counts from offset 0 with the header included, so it is the end of the
// form itself and needs no correction, unlike in RIFF files.
HRESULT W64End(HANDLE file, ULONGLONG* end) { return ReadU64At(file, 16, end); }
HRESULT SetW64End(HANDLE file, ULONGLONG end) { return WriteU64At(file, 16, end); }
void W64Filler(BYTE* out, ULONGLONG total) {
  std::memcpy(out, &QK_W64_JUNK, sizeof(GUID));
  // The total goes in unchanged because the field includes the header; the 32-bit filler has to
  // subtract its own.
  PutLe64(out + 16, total);
}

}  // namespace

const Container qk::riffio::kW64Container = {24,        8,  ULONGLONG(kRiff64NoLimit), 40,          W64End, SetW64End,
                                             W64Filler, 16, false,                     &QK_W64_RIFF, &QK_W64_DATA};

namespace {

// The walk of the layer; `bound` is a local copy (null: none), stored by the callers.
HRESULT Find64(HANDLE file, const GUID* id, ULONGLONG* dataSize, LONGLONG* bound) {
  const LONGLONG start = Tell(file);
  if (start < 0) return QK_E_FILEREAD;
  // The reader is asked for offsets, not for the next bytes, so each exit below has to set the
  // file pointer itself.
  HeaderReader reader(file);
  ULONGLONG at = ULONGLONG(start);
  for (;;) {
    if (bound && *bound < LONGLONG(kHeader)) {
      SeekTo(file, LONGLONG(at));
      return QK_E_NOTFOUND;
    }
    const BYTE* h = reader.At(at, kHeader);
    if (!h) {
      // The walk may have jumped past the end of the file, or the file may end inside a header;
      // the pointer goes to the later of the two places.
      SeekTo(file, LONGLONG(std::min<ULONGLONG>(std::max(at, reader.length()), ULONGLONG(kRiff64NoLimit))));
      return QK_E_FILEREAD;
    }
    if (ZeroId(h, sizeof(GUID))) {  // the end of what was written
      SeekTo(file, LONGLONG(at));
      return QK_E_NOTFOUND;
    }
    const ULONGLONG data = DataSize(Le64(h + 16));
    const bool match = std::memcmp(h, id, sizeof(GUID)) == 0;
    // Taken off before the match is acted on, so that after a success the bound counts from the
    // first data byte, where the pointer then stands.
    Reduce64(bound, kHeader);
    at += kHeader;
    if (match) {
      if (dataSize) *dataSize = data;
      return SeekTo(file, LONGLONG(at)) ? S_OK : QK_E_FILEREAD;
    }
    const ULONGLONG padded = Pad8(data);
    // Compares with what is left below the limit, because adding first could wrap and send the
    // walk backwards. A chunk at 40 with a field of 29 has its data at 64, padded to 8 bytes, so
    // the next header is at 72.
    at = padded > ULONGLONG(kRiff64NoLimit) - at ? ULONGLONG(kRiff64NoLimit) : at + padded;
    Reduce64(bound, padded);
  }
}

HRESULT FindList64(HANDLE file, const GUID* listType, ULONGLONG* size, LONGLONG* bound) {
  for (;;) {
    ULONGLONG data = 0;
    HRESULT hr = Find64(file, &QK_W64_LIST, &data, bound);
    if (FAILED(hr)) return hr;
    // Too little is left for a list type, so reading one would run out of the enclosing form.
    if (bound && *bound < LONGLONG(sizeof(GUID))) return QK_E_NOTFOUND;
    GUID type;
    if (!ReadExact(file, &type, sizeof type)) return QK_E_FILEREAD;
    Reduce64(bound, sizeof(GUID));
    if (SameGuid(&type, listType)) {
      if (size) *size = data < sizeof(GUID) ? 0 : data - sizeof(GUID);
      return S_OK;
    }
    // The type belongs to the list's data and has been read already. A list with 50 data bytes is
    // padded to 56, which leaves 40 to skip to the next chunk.
    const ULONGLONG rest = Pad8(data), skip = rest < sizeof(GUID) ? 0 : rest - sizeof(GUID);
    SkipForward(file, skip);
    Reduce64(bound, skip);
  }
}

// Reads the file header at the position; the content size bounds the walk over the chunks.
HRESULT ReadFileHeader64(HANDLE file, ULONGLONG* contentSize, GUID* formType) {
  GUID riff;
  // A file too short for the first GUID counts as having no header, while one cut later in the
  // header gives QK_E_FILEREAD.
  if (!ReadExact(file, &riff, sizeof riff) || !SameGuid(&riff, &QK_W64_RIFF)) return QK_E_NORIFFHEADER;
  BYTE rest[24];
  if (!ReadExact(file, rest, sizeof rest)) return QK_E_FILEREAD;
  // The field covers the 24-byte header and the 16-byte form type as well, so a field of 1000
  // leaves 960 bytes of chunks.
  const ULONGLONG data = DataSize(Le64(rest));
  if (contentSize) *contentSize = data < sizeof(GUID) ? 0 : data - sizeof(GUID);
  if (formType) std::memcpy(formType, rest + 8, sizeof(GUID));
  return S_OK;
}

// A size with the top bit set would turn into a negative bound and end the walk before its first
// chunk.
LONGLONG AsBound(ULONGLONG content) { return content > ULONGLONG(kRiff64NoLimit) ? kRiff64NoLimit : LONGLONG(content); }

}  // namespace

HRESULT riff64_ValidateChunkHeader(const GUID*, ULONGLONG size) {
  if (size & 0x800000007ull) return QK_E_UNSUPPORTEDFILE;
  return size == 0 ? QK_E_ZEROLENGTHCHUNK : S_OK;
}

HRESULT riff64_SaveLocation(HANDLE file, ULONGLONG* position) {
  if (!position) return E_INVALIDARG;
  const LONGLONG now = Tell(file);
  *position = now < 0 ? 0 : ULONGLONG(now);
  return S_OK;
}

HRESULT riff64_RestoreLocation(HANDLE file, ULONGLONG position) {
  // Without the cap a position above the signed range would become a negative offset.
  SeekTo(file, LONGLONG(std::min<ULONGLONG>(position, ULONGLONG(kRiff64NoLimit))));
  return S_OK;
}

HRESULT riff64_SeekDataStart(HANDLE file) {
  // The first chunk follows 16 bytes of GUID, 8 of size and 16 of form type.
  SeekTo(file, 40);
  return S_OK;
}

ULONGLONG riff64_SkipChunk(HANDLE file, ULONGLONG dataSize) {
  const ULONGLONG padded = Pad8(dataSize);
  SkipForward(file, padded);
  return padded;
}

HRESULT riff64_ReadData(HANDLE file, void* buffer, ULONGLONG size) {
  if (!buffer && size) return E_INVALIDARG;
  if (!ReadExact64(file, buffer, size)) return QK_E_FILEREAD;
  SkipForward(file, Pad8(size) - size);
  return S_OK;
}

HRESULT riff64_ReadDataBounded(HANDLE file, void* buffer, DWORD bufferSize, DWORD chunkSize) {
  const DWORD take = std::min(bufferSize, chunkSize);
  if (!buffer && take) return E_INVALIDARG;
  if (!ReadExact(file, buffer, take)) return QK_E_FILEREAD;
  // With an 8-byte buffer and a chunk of 13, the chunk is padded to 16 and 8 bytes are skipped
  // after the read.
  SkipForward(file, Pad8(chunkSize) - take);
  return S_OK;
}

HRESULT riff64_ReadDataAlloc(HANDLE file, tRIFFDATA* data) {
  if (!data) return E_INVALIDARG;
  // The lambda widens the byte count, since riff64_ReadData takes a 64-bit size and cannot be
  // passed directly as riff_ReadData is.
  return ReadAlloc(file, data->cbData, &data->pData,
                   [](HANDLE f, void* block, DWORD bytes) { return riff64_ReadData(f, block, bytes); });
}

// Writes no header, and the count it hands out is the padded one: 5 bytes of data are followed by
// 3 zeros and give 8.
HRESULT riff64_WriteData(HANDLE file, const void* data, ULONGLONG size, ULONGLONG* written) {
  if (written) *written = 0;
  if (!data && size) return E_INVALIDARG;
  if (size > ULONGLONG(kRiff64NoLimit)) return E_INVALIDARG;
  if (!WriteExact64(file, data, size) || !WriteZeros(file, Pad8(size) - size)) return QK_E_FILEWRITE;
  if (written) *written = Pad8(size);
  return S_OK;
}

HRESULT riff64_ReadChunkHeader(HANDLE file, GUID* id, ULONGLONG* dataSize) {
  GUID got;
  ULONGLONG field = 0;
  if (!ReadHeader64(file, &got, &field)) return QK_E_FILEREAD;
  if (id) *id = got;
  if (dataSize) *dataSize = DataSize(field);
  return S_OK;
}

HRESULT riff64_ReadListHeader(HANDLE file, GUID* listType, ULONGLONG* size) {
  GUID got;
  ULONGLONG field = 0;
  if (!ReadHeader64(file, &got, &field)) return QK_E_FILEREAD;
  // Unlike the 32-bit call, this leaves size untouched for another id. The pointer is then behind
  // the 24-byte header.
  if (!SameGuid(&got, &QK_W64_LIST)) return QK_E_NOLISTHEADER;
  const ULONGLONG data = DataSize(field);
  if (size) *size = data < sizeof(GUID) ? 0 : data - sizeof(GUID);
  GUID type;
  if (!ReadExact(file, &type, sizeof type)) return QK_E_FILEREAD;
  if (listType) *listType = type;
  return S_OK;
}

HRESULT riff64_ReadFileID(HANDLE file, ULONGLONG* contentSize, GUID* formType) {
  return ReadFileHeader64(file, contentSize, formType);
}

HRESULT riff64_WriteChunkHeader(HANDLE file, const GUID* id, ULONGLONG dataSize) {
  // The limit leaves room for the 24 bytes added below, so the field cannot wrap.
  if (!id || dataSize > ULONGLONG(kRiff64NoLimit)) return E_INVALIDARG;
  return WriteHeader64(file, id, dataSize + kHeader);
}

HRESULT riff64_WriteChunk(HANDLE file, const GUID* id, const void* data, ULONGLONG size, ULONGLONG* written) {
  if (written) *written = 0;
  if (!id || (!data && size) || size > ULONGLONG(kRiff64NoLimit)) return E_INVALIDARG;
  HRESULT hr = WriteHeader64(file, id, size + kHeader);
  ULONGLONG padded = 0;
  if (SUCCEEDED(hr)) hr = riff64_WriteData(file, data, size, &padded);
  // A chunk of 5 bytes gets a field of 29, which does not count the padding, while written
  // receives 8 + 24 = 32.
  if (SUCCEEDED(hr) && written) *written = padded + kHeader;
  return hr;
}

// The size must include the 16-byte list type, because only the header is added here and
// riff64_ReadListHeader takes the type off again.
HRESULT riff64_WriteListHeader(HANDLE file, const GUID* listType, ULONGLONG size) {
  if (!listType || size > ULONGLONG(kRiff64NoLimit)) return E_INVALIDARG;
  HRESULT hr = WriteHeader64(file, &QK_W64_LIST, size + kHeader);
  if (SUCCEEDED(hr) && !WriteExact(file, listType, sizeof(GUID))) hr = QK_E_FILEWRITE;
  return hr;
}

// The content size includes the 16-byte form type: a form without chunks is written with 16, which
// stores 40, the length of the file header.
HRESULT riff64_WriteFileID(HANDLE file, const GUID* formType, ULONGLONG contentSize) {
  if (!formType || contentSize > ULONGLONG(kRiff64NoLimit)) return E_INVALIDARG;
  HRESULT hr = WriteHeader64(file, &QK_W64_RIFF, contentSize + kHeader);
  if (SUCCEEDED(hr) && !WriteExact(file, formType, sizeof(GUID))) hr = QK_E_FILEWRITE;
  return hr;
}

HRESULT riff64_SetRIFFSize(HANDLE file, ULONGLONG contentSize) {
  if (contentSize > ULONGLONG(kRiff64NoLimit)) return E_INVALIDARG;
  const LONGLONG saved = Tell(file);
  HRESULT hr = WriteU64At(file, 16, contentSize + kHeader);
  SeekTo(file, saved);
  return hr;
}

// The change is added as an unsigned number, so a negative one works by wrapping, and the
// direction of the result shows whether it went too far. From 100, a change of -40 gives 60; a
// change of -200 gives a huge value above 100 and is refused.
HRESULT riff64_UpdateRIFFSize(HANDLE file, LONGLONG change) {
  const LONGLONG saved = Tell(file);
  ULONGLONG stored = 0;
  HRESULT hr = ReadU64At(file, 16, &stored);
  if (SUCCEEDED(hr)) {
    const ULONGLONG size = stored + ULONGLONG(change);
    const bool wrapped = change < 0 ? size > stored : size < stored;
    hr = wrapped ? E_INVALIDARG : WriteU64At(file, 16, size);
  }
  SeekTo(file, saved);
  return hr;
}

HRESULT riff64_FindChunkHeader(HANDLE file, const GUID* id, ULONGLONG* dataSize, LONGLONG* bound) {
  if (!id) return E_INVALIDARG;
  return Bounded(bound, [&](LONGLONG* b) { return Find64(file, id, dataSize, b); });
}

HRESULT riff64_FindChunkHeaderInRIFF(HANDLE file, const GUID* id, ULONGLONG* dataSize, LONGLONG* bound) {
  if (!id) return E_INVALIDARG;
  SeekTo(file, 0);
  ULONGLONG content = 0;
  HRESULT hr = ReadFileHeader64(file, &content, nullptr);
  if (FAILED(hr)) return hr;
  LONGLONG left = AsBound(content);
  hr = Find64(file, id, dataSize, &left);
  // Also stored when the chunk is not found; a bad file header returns before this and leaves the
  // caller's bound alone.
  if (bound) *bound = left;
  return hr;
}

HRESULT riff64_FindListChunk(HANDLE file, const GUID* listType, ULONGLONG* size, LONGLONG* bound) {
  if (!listType) return E_INVALIDARG;
  return Bounded(bound, [&](LONGLONG* b) { return FindList64(file, listType, size, b); });
}

HRESULT riff64_FindListChunkFromStart(HANDLE file, const GUID* listType, ULONGLONG* size) {
  if (!listType) return E_INVALIDARG;
  SeekTo(file, 0);
  ULONGLONG content = 0;
  HRESULT hr = ReadFileHeader64(file, &content, nullptr);
  if (FAILED(hr)) return hr;
  LONGLONG left = AsBound(content);
  return FindList64(file, listType, size, &left);
}

HRESULT riff64_GetNumListEntries(HANDLE file, DWORD* count, LONGLONG* bound) {
  if (!count) return E_INVALIDARG;
  *count = 0;
  const LONGLONG saved = Tell(file);
  if (saved < 0) return QK_E_FILEREAD;
  // Counts against a copy, so the caller's bound stays valid for a later walk from the same
  // position.
  LONGLONG local = bound ? *bound : 0;
  LONGLONG* b = bound ? &local : nullptr;
  HRESULT hr = S_OK;
  HeaderReader reader(file);
  for (ULONGLONG at = ULONGLONG(saved); !b || *b >= LONGLONG(kHeader);) {
    const BYTE* h = reader.At(at, kHeader);
    if (!h) {
      hr = QK_E_FILEREAD;
      break;
    }
    if (ZeroId(h, sizeof(GUID))) break;
    Reduce64(b, kHeader);
    const ULONGLONG padded = Pad8(DataSize(Le64(h + 16)));
    // The header is taken off the remaining room as well, since at still points to the header here
    // and not to the data as in Find64.
    at = padded > ULONGLONG(kRiff64NoLimit) - at - kHeader ? ULONGLONG(kRiff64NoLimit) : at + kHeader + padded;
    Reduce64(b, padded);
    ++*count;
  }
  SeekTo(file, saved);
  return hr;
}

HRESULT riff64_SeekListEntry(HANDLE file, LONG index, LONGLONG* bound) {
  if (index < 0) return E_INVALIDARG;
  if (index == 0) return S_OK;
  const LONGLONG start = Tell(file);
  if (start < 0) return QK_E_FILEREAD;
  HeaderReader reader(file);
  ULONGLONG at = ULONGLONG(start);
  HRESULT hr = S_OK;
  for (LONG passed = 0; passed < index; ++passed) {
    if (bound && *bound < LONGLONG(kHeader)) {
      hr = QK_E_NOTFOUND;
      break;
    }
    const BYTE* h = reader.At(at, kHeader);
    if (!h) {
      hr = QK_E_FILEREAD;
      break;
    }
    if (ZeroId(h, sizeof(GUID))) {
      hr = QK_E_NOTFOUND;
      break;
    }
    // This is the caller's own bound, lowered along with the position so that the two still agree
    // on return.
    Reduce64(bound, kHeader);
    const ULONGLONG padded = Pad8(DataSize(Le64(h + 16)));
    at = padded > ULONGLONG(kRiff64NoLimit) - at - kHeader ? ULONGLONG(kRiff64NoLimit) : at + kHeader + padded;
    Reduce64(bound, padded);
  }
  SeekTo(file, LONGLONG(at));
  return hr;
}

HRESULT riff64_DeleteChunk(HANDLE file, const GUID* id, ULONGLONG* removed) {
  if (removed) *removed = 0;
  if (!id) return E_INVALIDARG;
  SeekTo(file, 0);
  ULONGLONG content = 0, data = 0;
  HRESULT hr = ReadFileHeader64(file, &content, nullptr);
  LONGLONG left = AsBound(content);
  if (SUCCEEDED(hr)) hr = Find64(file, id, &data, &left);
  if (FAILED(hr)) return hr;
  const LONGLONG at = Tell(file);
  // Padding adds up to 7 bytes and the header 24, so keeping 32 free lets the padded length stay
  // within the signed range.
  if (at < LONGLONG(kHeader) || data > ULONGLONG(kRiff64NoLimit) - 32) return QK_E_FILEREAD;
  const ULONGLONG length = kHeader + Pad8(data);
  const LONGLONG before = Length(file);
  hr = RewriteTail(file, kW64Container, ULONGLONG(at) - kHeader, length, nullptr, 0);
  // Measured from the file length and not taken from length, because a last chunk may have lacked
  // some of its padding. It stays 0 on failure.
  if (SUCCEEDED(hr) && removed) *removed = ULONGLONG(before - Length(file));
  return hr;
}

ULONGLONG riff64_AmountWritten(HANDLE file, ULONGLONG start) {
  const LONGLONG now = Tell(file);
  // A failed Tell or a pointer before the start gives 0 instead of a wrapped difference.
  return now < 0 || ULONGLONG(now) < start ? 0 : ULONGLONG(now) - start;
}

// Pads relative to the start of the chunk, not to the file offset: 29 bytes written since start
// get 3 zeros. The pointer must be at the end of the data.
HRESULT riff64_Pad(HANDLE file, ULONGLONG start) {
  const ULONGLONG used = riff64_AmountWritten(file, start);
  return WriteZeros(file, Pad8(used) - used) ? S_OK : QK_E_FILEWRITE;
}

// Adds no padding, so several calls can follow one another and build up one chunk's data.
HRESULT riff64_WriteToFile(HANDLE file, const void* data, ULONGLONG size) {
  if (!data && size) return E_INVALIDARG;
  return WriteExact64(file, data, size) ? S_OK : QK_E_FILEWRITE;
}

HRESULT riff64_PrepareChunk(HANDLE file, const GUID* id, ULONGLONG* start) {
  if (!id || !start) return E_INVALIDARG;
  riff64_SaveLocation(file, start);
  // The length is not known yet, so the field says 24, an empty chunk, until riff64_CompleteChunk
  // replaces it. The caller has to keep start for that.
  return WriteHeader64(file, id, kHeader);
}

HRESULT riff64_PrepareList(HANDLE file, const GUID* listType, ULONGLONG* start) {
  if (!listType || !start) return E_INVALIDARG;
  riff64_SaveLocation(file, start);
  // The field leaves out the list type for now; riff64_CompleteChunk counts it, since it measures
  // from the start of the header.
  HRESULT hr = WriteHeader64(file, &QK_W64_LIST, kHeader);
  if (SUCCEEDED(hr) && !WriteExact(file, listType, sizeof(GUID))) hr = QK_E_FILEWRITE;
  return hr;
}

// Closes what riff64_PrepareChunk or riff64_PrepareList opened, and needs the pointer at the end
// of the data. Padding comes before measuring, so the field includes it: 5 data bytes from start
// 40 reach 69, are padded to 72 and store 32. A reader then sees 8 data bytes, whereas
// riff64_WriteChunk records the exact 5.
HRESULT riff64_CompleteChunk(HANDLE file, ULONGLONG start) {
  HRESULT hr = riff64_Pad(file, start);
  if (FAILED(hr)) return hr;
  const LONGLONG end = Tell(file);
  if (end < 0 || ULONGLONG(end) < start) return E_INVALIDARG;
  hr = WriteU64At(file, LONGLONG(start + 16), ULONGLONG(end) - start);
  // Writing the field moved the pointer into the header; it goes back to the end, where the next
  // chunk begins.
  SeekTo(file, end);
  return hr;
}

HRESULT riff64_WriteChunkToFile(HANDLE file, const GUID* id, const void* data, ULONGLONG size) {
  ULONGLONG start = 0;
  HRESULT hr = riff64_PrepareChunk(file, id, &start);
  if (SUCCEEDED(hr)) hr = riff64_WriteToFile(file, data, size);
  if (SUCCEEDED(hr)) hr = riff64_CompleteChunk(file, start);
  return hr;
}

int riff64_getGUIDLabel(const GUID*, LPWSTR, int) { return 0; }
int riff64_getGUIDLabelProperly(const GUID*, LPWSTR, int) { return 0; }

// Fills entries that the list already holds, matched by the format code in the first 4 data bytes
// of each display chunk; other chunks are passed over. The scan starts at the pointer and uses a
// local bound that is copied back at the end.
HRESULT displist64_Load(HANDLE file, _displisttag* list, LONGLONG* bound) {
  if (!list) return E_INVALIDARG;
  if (list->count == 0 || !list->entries || (bound && *bound < LONGLONG(kHeader))) return S_OK;
  const LONGLONG saved = Tell(file);
  LONGLONG local = bound ? *bound : kRiff64NoLimit;
  HRESULT hr = S_OK;
  for (;;) {
    GUID id;
    ULONGLONG field = 0;
    // Returns directly, so entries loaded so far stay in the list, while the failures further down
    // go through displist_Free.
    if (!ReadHeader64(file, &id, &field)) {
      if (bound) *bound = local;
      return QK_E_FILEREAD;
    }
    Reduce64(&local, kHeader);
    const ULONGLONG data = DataSize(field), padded = Pad8(data);
    // A chunk that runs past what remains of the form ends the scan unread.
    if (data > ULONGLONG(local)) break;
    _displistentry* entry = nullptr;
    if (SameGuid(&id, &QK_W64_DISPLIST) && data >= 4) {
      BYTE format[4];
      if (!ReadExact(file, format, 4)) {
        hr = QK_E_FILEREAD;
        break;
      }
      entry = displist_GetItem(list, Le32(format));
      // The list has no entry for this format. Stepping back over the code lets the chunk be
      // skipped from its data start like any foreign one.
      if (!entry) SeekBy(file, -4);
    }
    if (entry && data > 4) {
      const ULONGLONG bytes = data - 4;
      // Tested before allocating, so a wrong size in the file cannot ask for more memory than the
      // file has bytes left.
      if (bytes > 0xFFFFFFFFull || bytes > BytesLeft(file)) {
        hr = QK_E_FILEREAD;
        break;
      }
      void* block = AllocLocked(SIZE_T(bytes));
      if (!block) {
        hr = E_OUTOFMEMORY;
        break;
      }
      // If two chunks carry the same format, the later one replaces the data of the earlier.
      FreeLocked(entry->data);
      // The entry takes the block before it is filled, so after a failed read displist_Free finds
      // it through the list.
      entry->data = block;
      entry->size = DWORD(bytes);
      if (!ReadExact(file, block, DWORD(bytes))) {
        hr = QK_E_FILEREAD;
        break;
      }
      // For 13 data bytes, 4 of format and 9 of content are read, and 3 bytes of padding remain up
      // to 16.
      SkipForward(file, padded - data);
    } else if (entry) {
      // The chunk holds only its format code, so the entry keeps what it had and the remaining 4
      // padding bytes are skipped.
      SkipForward(file, padded - 4);
    } else {
      SkipForward(file, padded);
    }
    Reduce64(&local, padded);
    if (local < LONGLONG(kHeader)) break;
  }
  // A failure part way gives up the whole list instead of returning some entries filled and others
  // not.
  if (FAILED(hr)) displist_Free(list);
  if (bound) *bound = local;
  SeekTo(file, saved);
  return hr;
}

HRESULT displist64_Save(HANDLE file, _displisttag* list, ULONGLONG* written) {
  if (written) *written = 0;
  if (!list) return E_INVALIDARG;
  ULONGLONG total = 0;
  for (DWORD i = 0; i < list->count && list->entries; ++i) {
    const _displistentry& e = list->entries[i];
    // An entry without data gets no chunk, so a later load leaves that format's entry as it is.
    if (!e.data || !e.size) continue;
    // The size field counts the data exactly, so that a load gives back the same bytes; the
    // chunk still takes its padded extent in the file.
    const ULONGLONG data = 4ull + e.size;
    BYTE format[4];
    PutLe32(format, e.format);
    if (FAILED(WriteHeader64(file, &QK_W64_DISPLIST, data + kHeader)) || !WriteExact(file, format, 4) ||
        !WriteExact(file, e.data, e.size) || !WriteZeros(file, Pad8(data) - data))
      return QK_E_FILEWRITE;
    total += Pad8(data) + kHeader;
  }
  // Reached only when all entries are written. After a failure written stays 0, although earlier
  // chunks may already be in the file.
  if (written) *written = total;
  return S_OK;
}
