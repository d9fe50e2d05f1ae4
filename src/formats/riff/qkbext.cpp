// The "bext" chunk: loading bext and iXML, building the raw chunk, writing and removing chunks,
// date and time texts, the coding-history line.
#include "formats/riff/qkbext.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/qkconvert.h"
#include "base/qklocale.h"
#include "base/qkmemory.h"
#include "base/qkresult.h"
#include "formats/riff/qkixml.h"
#include "formats/riff/qkriff.h"
#include "formats/riff/qkriff64.h"
#include "formats/riff/riffio.h"

using namespace qk::bwf;
using namespace qk::riffio;

namespace {

// The update and delete functions index both tables directly with the BWF_CHUNK_ENUM value, so the
// order of the entries must follow that enum and the two tables must stay parallel. They reject
// other enum values before they index.
constexpr DWORD kBextIds[2] = {QkRiffId("bext"), QkRiffId("iXML")};
const GUID* const kBextGuids[2] = {&QK_W64_BEXT, &QK_W64_IXML};
constexpr LPCWSTR kProgram = u"Orlune Pro 11.0";
// The largest signed 64-bit value. Layer::Find caps the form's size with it, so that the cast to
// LONGLONG cannot turn a huge size negative.
constexpr LONGLONG kNoLimit = 0x7FFFFFFFFFFFFFFFll;

size_t BextLength(LPCWSTR text) { return text ? qkwcslen(text) : 0; }

// ---- the two containers ----------------------------------------------------------------------------
// What loading needs of a layer: the file header, finds within the form, and bounded reads.
struct Layer {
  // Chosen when the layer is made, and it selects the reader family in each method. Find depends
  // on `content`, which Open fills, so Open has to come first.
  bool wave64;
  ULONGLONG content = 0;  // bytes of the form after its header

  // From the start: the file header, whose form must be WAVE unless `anyForm`.
  HRESULT Open(HANDLE file, bool anyForm = false) {
    if (!SeekTo(file, 0)) return QK_E_FILEREAD;
    if (wave64) {
      GUID form{};
      QK_TRY(riff64_ReadFileID(file, &content, &form));
      return anyForm || SameGuid(&form, &QK_W64_WAVE) ? S_OK : QK_E_NOTFOUND;
    }
    DWORD form = 0, size = 0;
    QK_TRY(riff_ReadFileID(file, &size, &form));
    content = size;
    return anyForm || form == QkRiffId("WAVE") ? S_OK : QK_E_NOTFOUND;
  }
  HRESULT Rewind(HANDLE file) const {
    return (wave64 ? riff64_SeekDataStart(file) : riff_SeekDataStart(file));
  }
  // A chunk of the form by RIFF id or GUID; the position at its data.
  HRESULT Find(HANDLE file, DWORD id, const GUID* guid, ULONGLONG* size) const {
    if (wave64) {
      // The bound goes to the search by pointer from a local copy, so `content` keeps its value
      // for another Find.
      LONGLONG bound = LONGLONG(std::min<ULONGLONG>(content, ULONGLONG(kNoLimit)));
      return riff64_FindChunkHeader(file, guid, size, &bound);
    }
    // The cast loses nothing: in the RIFF case `content` was filled from a 32-bit size in Open.
    DWORD bound = DWORD(content), s = 0;
    const HRESULT hr = riff_FindChunkHeader(file, id, &s, &bound);
    *size = s;
    return hr;
  }
  HRESULT Read(HANDLE file, void* buffer, DWORD bufferSize, DWORD chunkSize) const {
    return wave64 ? riff64_ReadDataBounded(file, buffer, bufferSize, chunkSize)
                  : riff_ReadDataBounded(file, buffer, bufferSize, chunkSize);
  }
};

HRESULT ReadFormat(HANDLE file, Layer& layer, BYTE* format, DWORD size) {
  QK_TRY(layer.Open(file));
  ULONGLONG chunk = 0;
  QK_TRY(layer.Find(file, QkRiffId("fmt "), &QK_W64_FMT, &chunk));
  // Cleared before the read, so whatever the read does not fill is 0 and not stack garbage.
  std::memset(format, 0, size);
  // Clamped and not merely cast, because the size can be 64 bits wide: a size of 0x100000010 cast
  // to DWORD would become 0x10.
  return layer.Read(file, format, size, DWORD(std::min<ULONGLONG>(chunk, 0xFFFFFFFFu)));
}

HRESULT ReadProps(HANDLE file, bool wave64, DWORD* rate, DWORD* bits, DWORD* channels) {
  // The outputs are zeroed before anything can fail. QkBwfCodingHistory_AppendLine relies on this,
  // since it does not look at the result.
  for (DWORD* p : {rate, bits, channels})
    if (p) *p = 0;
  Layer layer{wave64};
  BYTE format[40];
  QK_TRY(ReadFormat(file, layer, format, sizeof format));
  if (rate) *rate = Le32(format + 4);
  // The 16-bit fields are stored low byte first: the bytes 18 00 (hex) give 24 bits.
  if (bits) *bits = DWORD(format[14] | format[15] << 8);
  if (channels) *channels = DWORD(format[2] | format[3] << 8);
  // The position goes behind the file header: 12 bytes are the RIFF id, a 32-bit size and the form
  // type; 40 bytes are two 16-byte GUIDs with a 64-bit size between them.
  SeekTo(file, wave64 ? 40 : 12);
  return S_OK;
}

// ---- loading ------------------------------------------------------------------------------------
// A fixed 8-bit field into a wide member.
void TakeText(const BYTE* field, size_t bytes, WCHAR* member, size_t size) {
  // The field need not hold a terminator (a date fills its 10 bytes completely), so its length is
  // passed along. The converted text belongs to this function and is freed at the end; a null
  // result makes the member empty.
  LPWSTR text = TextFrom8Bit(reinterpret_cast<const char*>(field), bytes);
  // One character of the member is kept for the terminator; a longer text is cut.
  const size_t n = std::min(BextLength(text), size - 1);
  if (text) std::memcpy(member, text, n * sizeof(WCHAR));
  member[n] = 0;
  qk::GlobalFreeLocked(text);
}

// The cast to SHORT restores the sign: the bytes 04 F7 (hex) make 0xF704, which is -2300.
// BuildBextChunk writes the same layout back.
SHORT Le16s(const BYTE* p) { return SHORT(p[0] | p[1] << 8); }

// Reads the format and bext chunks (quick: the fixed values up to the version only) through the
// form's chunk index.
HRESULT LoadBext(HANDLE file, const ChunkIndex& index, _tagQKBWF_Chunk* r, bool quick) {
  // The form type and the format chunk are checked before the record is touched. Once the format
  // has been read, the record is reset and keeps the sample rate even if the bext chunk then turns
  // out to be missing or damaged.
  const bool wave64 = index.wave64();
  if (wave64 ? !SameGuid(reinterpret_cast<const GUID*>(index.form()), &QK_W64_WAVE)
             : Le32(index.form()) != QkRiffId("WAVE"))
    return QK_E_NOTFOUND;
  const ChunkIndex::Entry* e = nullptr;
  QK_TRY(wave64 ? index.Find(&QK_W64_FMT, &e) : index.Find(QkRiffId("fmt "), &e));
  BYTE format[40] = {};
  // A format chunk shorter than the buffer is accepted; the fields it lacks stay 0 from the
  // initialiser.
  if (!index.Read(file, *e, format, std::min<ULONGLONG>(e->size, sizeof format))) return QK_E_FILEREAD;
  QkBwfChunk_Reset(r);
  QkBwfChunk_SetSampleRate(r, Le32(format + 4));
  if (!wave64) r->channelCount.value = LONG(format[2] | format[3] << 8);

  HRESULT hr = wave64 ? index.Find(kBextGuids[0], &e) : index.Find(kBextIds[0], &e);
  // The upper-case id is a fallback for RIFF, tried when the usual id is absent; other failures
  // are passed on. Wave64 matches by GUID, so there is no spelling to vary.
  if (hr == QK_E_NOTFOUND && !wave64) hr = index.Find(QkRiffId("BEXT"), &e);
  if (FAILED(hr)) return hr;
  const ULONGLONG size = e->size;
  if (size < 8) return QK_E_BADFORMAT;
  // A chunk that claims more than the file holds is damaged: what follows it is no part of it.
  if (size > index.Available(*e)) return QK_E_FILEREAD;
  // A quick load needs no more than the fixed part, since date, time, time reference and version
  // end at offset 348. A full load also takes the history, up to a cap just below 2 GB.
  const ULONGLONG take = quick ? std::min<ULONGLONG>(size, QKBEXT_FIXED_SIZE) : std::min<ULONGLONG>(size, 0x7FFFFFF0u);
  // The buffer holds at least the whole fixed part, zeroed, so a short chunk reads as zeros in the
  // fields it lacks and no offset below leaves the buffer. The extra byte terminates the history:
  // a 700-byte chunk gets 701 bytes, with the history at 602 to 699 and a zero at 700.
  std::vector<BYTE> chunk(std::max<ULONGLONG>(take, QKBEXT_FIXED_SIZE) + 1, 0);
  if (!index.Read(file, *e, chunk.data(), take)) return QK_E_FILEREAD;
  const BYTE* b = chunk.data();

  TakeText(b + QKBEXT_ORIGINATION_DATE, 10, r->originationDate, std::size(r->originationDate));
  RepairDate(r->originationDate);
  TakeText(b + QKBEXT_ORIGINATION_TIME, 8, r->originationTime, std::size(r->originationTime));
  RepairTime(r->originationTime);
  r->timeReference = Le64(b + QKBEXT_TIME_REFERENCE);
  // Without this flag QkBwfChunk_BuildBextChunk leaves date, time and time reference zero, so a
  // loaded record would lose them when saved.
  r->flags |= QKBWF_FLAG_DATETIME;
  r->version = WORD(b[QKBEXT_VERSION] | b[QKBEXT_VERSION + 1] << 8);
  // A quick load ends before bextPresent is set and before the other texts, the UMID and the
  // loudness values are read.
  if (quick) return S_OK;

  TakeText(b + QKBEXT_DESCRIPTION, 256, r->description, std::size(r->description));
  TakeText(b + QKBEXT_ORIGINATOR, 32, r->originator, std::size(r->originator));
  TakeText(b + QKBEXT_ORIGINATOR_REFERENCE, 32, r->originatorReference, std::size(r->originatorReference));
  std::memcpy(r->umid, b + QKBEXT_UMID, sizeof r->umid);
  r->loudnessValue = Le16s(b + QKBEXT_LOUDNESS);
  r->loudnessRange = Le16s(b + QKBEXT_LOUDNESS + 2);
  r->maxTruePeakLevel = Le16s(b + QKBEXT_LOUDNESS + 4);
  r->maxMomentaryLoudness = Le16s(b + QKBEXT_LOUDNESS + 6);
  r->maxShortTermLoudness = Le16s(b + QKBEXT_LOUDNESS + 8);
  std::memcpy(r->reserved, b + QKBEXT_RESERVED, sizeof r->reserved);
  if (take > QKBEXT_FIXED_SIZE) {
    // The history runs to the first zero byte or the end of the chunk (the buffer has one more).
    QK_TRY(QkBwfChunk_SetCodingHistoryA(r, reinterpret_cast<const char*>(b + QKBEXT_FIXED_SIZE)));
  }
  // Set last, so a failure to store the history returns without marking the chunk as present.
  return r->bextPresent.SetFromCode(1, TRUE);
}

// The iXML chunk through the index, as the layers' iXML reads take it.
HRESULT LoadIxml(HANDLE file, const ChunkIndex& index, _tagQKBWF_Chunk* r) {
  const bool wave64 = index.wave64();
  if (wave64 ? !SameGuid(reinterpret_cast<const GUID*>(index.form()), &QK_W64_WAVE)
             : Le32(index.form()) != QkRiffId("WAVE"))
    return QK_E_NOTFOUND;
  const ChunkIndex::Entry* e = nullptr;
  const HRESULT hr = wave64 ? index.Find(&QK_W64_IXML, &e) : index.Find(kBextIds[1], &e);
  // A missing chunk takes the same path as an empty one: the extraction runs without data and its
  // result is returned.
  if (hr == QK_E_NOTFOUND) return ExtractIxmlContent(nullptr, 0, r);
  if (FAILED(hr)) return QK_E_BADFORMAT;
  if (e->size == 0) return ExtractIxmlContent(nullptr, 0, r);
  // The second test is needed because the extraction takes a 32-bit length; the cast below would
  // cut a larger size.
  if (e->size > index.Available(*e) || e->size > 0xFFFFFFFFull) return QK_E_FILEREAD;
  void* block = qk::GlobalAllocLocked(size_t(e->size));
  if (!block) return E_OUTOFMEMORY;
  // This stays the result if the read fails, so the block is freed on one common path.
  HRESULT result = QK_E_FILEREAD;
  if (index.Read(file, *e, block, e->size)) result = ExtractIxmlContent(block, DWORD(e->size), r);
  qk::GlobalFreeLocked(block);
  return result;
}

HRESULT LoadInfo(HANDLE file, _tagQKBWF_Chunk* r, int* loaded, bool wave64) {
  if (!r || !loaded) return E_INVALIDARG;
  *loaded = 0;
  // Needed in addition to the reset in LoadBext, which is not reached when the index cannot be
  // built or the format chunk is missing.
  QkBwfChunk_Reset(r);
  // Damaged or missing chunks leave the values empty.
  ChunkIndex index;
  if (SUCCEEDED(index.Build(file, wave64))) {
    // The bext chunk must come first: LoadBext resets the record and would wipe iXML values loaded
    // before it. Its result is ignored so that a file without bext still gets its iXML.
    LoadBext(file, index, r, false);
    LoadIxml(file, index, r);
  }
  *loaded = 1;
  return S_OK;
}

// ---- writing ------------------------------------------------------------------------------------
// Where a chunk found by the layer lies: its header's offset and its padded extent.
struct Found {
  // While this is false the other members stay 0 and mean nothing. `dataSize` leaves out header
  // and padding, `extent` includes both.
  bool found = false;
  ULONGLONG start = 0;
  ULONGLONG dataSize = 0;
  ULONGLONG extent = 0;
};

// The first top-level chunk with the id, in a form of any type.
HRESULT FindTop(HANDLE file, bool wave64, DWORD id, const GUID* guid, Found* f) {
  Layer layer{wave64};
  // Any form type is accepted here, unlike in loading, where the form must be WAVE.
  QK_TRY(layer.Open(file, true));
  ULONGLONG size = 0;
  const HRESULT hr = layer.Find(file, id, guid, &size);
  // A missing chunk is no error: the caller sees `found` still false. Other failures are returned.
  if (hr == QK_E_NOTFOUND) return S_OK;
  QK_TRY(hr);
  // A Wave64 chunk header is a 16-byte GUID and a 64-bit size, a RIFF header a 4-byte id and a
  // 32-bit size. With 10 data bytes the extent is 24 + 16 = 40 in Wave64 and 8 + 10 = 18 in RIFF;
  // with 11 data bytes RIFF adds a pad byte and gives 20.
  const ULONGLONG header = wave64 ? 24 : 8;
  f->found = true;
  // The search leaves the position at the chunk's data, so the header starts that many bytes
  // earlier.
  f->start = ULONGLONG(Tell(file)) - header;
  f->dataSize = size;
  // A size beyond any file saturates (the callers find such a chunk past the file's end).
  f->extent = size > (~0ull >> 1) ? ~0ull : wave64 ? header + RoundUp(size, 8) : header + size + (size & 1);
  return S_OK;
}

// Whether a chunk lies inside the file (its last pad byte or bytes may be missing).
bool Inside(const Found& f, ULONGLONG fileEnd) { return f.start <= fileEnd && f.extent <= fileEnd - f.start; }

// The chunk as it goes into the file: header, data, zero bytes up to `dataSize` and the padding.
std::vector<BYTE> MakeChunk(bool wave64, DWORD id, const GUID* guid, const void* data, ULONGLONG size,
                            ULONGLONG sizeField, ULONGLONG dataSize, ULONGLONG extent) {
  // The zero fill supplies the unused rest of the data area as well as the padding; only header
  // and data are written over it.
  std::vector<BYTE> chunk(extent, 0);
  if (wave64) {
    std::memcpy(chunk.data(), guid, sizeof(GUID));
    // The caller chooses what the size field counts: the Wave64 callers pass a size that includes
    // the 24 header bytes, the RIFF caller passes the data alone.
    PutLe64(chunk.data() + 16, sizeField);
  } else {
    PutLe32(chunk.data(), id);
    PutLe32(chunk.data() + 4, DWORD(sizeField));
  }
  const size_t header = wave64 ? 24 : 8;
  // An empty chunk may come with a null data pointer, which must not reach memcpy.
  if (size) std::memcpy(chunk.data() + header, data, size_t(std::min(size, dataSize)));
  return chunk;
}

}  // namespace

// ---- exported: loading ----------------------------------------------------------------------------
QK_API HRESULT bwfriff_LoadInfo(HANDLE file, _tagQKBWF_Chunk* record, int* loaded) {
  return LoadInfo(file, record, loaded, false);
}

QK_API HRESULT bwfriff64_LoadInfo(HANDLE file, _tagQKBWF_Chunk* record, int* loaded) {
  return LoadInfo(file, record, loaded, true);
}

QK_API HRESULT bwfriff_LoadTimestampInfoQuick(LPCWSTR path, _tagQKBWF_Chunk* record, int* loaded, int wave64) {
  if (!path || !record || !loaded) return E_INVALIDARG;
  *loaded = 0;
  // Sharing is limited to reading, so the open fails while another handle has the file open for
  // writing.
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
  QkBwfChunk_Reset(record);
  ChunkIndex index;
  const bool indexed = SUCCEEDED(index.Build(file, wave64 != 0));
  // As in LoadInfo, bext goes before iXML because LoadBext resets the record. A failed index
  // leaves the record just reset, and the function still returns S_OK.
  if (indexed) LoadBext(file, index, record, true);
  *loaded = 1;
  if (indexed) LoadIxml(file, index, record);
  CloseHandle(file);
  return S_OK;
}

namespace {

// The length of an item's stream, found by seeking to its end; 0 when the seeks fail.
DWORD StreamLength(IStream* s) {
  // A null item counts as empty, so the length checks in Fixed and TextItem keep them from reading
  // through a null stream.
  if (!s) return 0;
  LARGE_INTEGER zero{};
  ULARGE_INTEGER end{};
  // The second seek puts the stream back to its start, where the reads that follow have to begin.
  if (FAILED(s->Seek(zero, STREAM_SEEK_END, &end)) || FAILED(s->Seek(zero, STREAM_SEEK_SET, nullptr))) return 0;
  return end.QuadPart > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(end.QuadPart);
}

HRESULT ReadAll(IStream* s, void* buffer, DWORD bytes) {
  auto* at = static_cast<BYTE*>(buffer);
  // A stream may deliver fewer bytes than asked, so reading goes on until the count is used up. A
  // read of 0 bytes ends it as a failure and not as an endless loop, and a count above the request
  // would make `bytes` wrap around.
  while (bytes) {
    ULONG got = 0;
    if (FAILED(s->Read(at, bytes, &got)) || got == 0 || got > bytes) return QK_E_STREAMREAD;
    at += got;
    bytes -= got;
  }
  return S_OK;
}

// A value of exactly `size` bytes, or `wrongSize` without change.
HRESULT Fixed(IStream* s, DWORD length, void* out, DWORD size, HRESULT wrongSize) {
  if (length != size) return wrongSize;
  // Read into a temporary first, so that a stream failing halfway leaves the member unchanged.
  std::vector<BYTE> b(size);
  QK_TRY(ReadAll(s, b.data(), size));
  std::memcpy(out, b.data(), size);
  return S_OK;
}

HRESULT TextItem(IStream* s, DWORD length, WCHAR* member, size_t size) {
  // An empty item succeeds and leaves the member's present text.
  if (length == 0) return S_OK;
  // Keeps one character for the terminator and rounds down to whole 16-bit characters. With an
  // 11-character member at most 20 bytes are taken; an item of 7 bytes gives 6, or three
  // characters, and an item of 1 byte gives 0, which is refused below.
  const DWORD take = DWORD(std::min<ULONGLONG>(length, (size - 1) * sizeof(WCHAR))) & ~1u;
  std::vector<WCHAR> text(size, 0);
  if (take == 0) return QK_E_STREAMREAD;
  QK_TRY(ReadAll(s, text.data(), take));
  // The whole member is replaced, so no rest of an earlier, longer text remains behind the new
  // one.
  std::memcpy(member, text.data(), size * sizeof(WCHAR));
  member[size - 1] = 0;
  return S_OK;
}

// Item 0 tells whether bext is present, 1 to 15 are its values, and 16 to 80 go to the iXML part.
// The items must come in ascending order, because the presence set by an earlier item decides
// whether later ones are taken or skipped with S_OK.
HRESULT FillItem(_tagQKBWF_Chunk* r, IStream* s, DWORD n) {
  if (n > 80) return E_INVALIDARG;
  const DWORD length = StreamLength(s);
  if (n >= 16) {
    // Item 16 is let through while ixmlPresent is still 0; the later iXML items are skipped in
    // that state.
    if (n != 16 && r->ixmlPresent.code == 0) return S_OK;
    return QkBwfChunk_FillIxmlItem(r, s, n, length);
  }
  if (n == 0) {
    BOOL present = FALSE;
    if (length == 4 && SUCCEEDED(ReadAll(s, &present, 4))) return r->bextPresent.SetFromCode(present, TRUE);
    // An empty item derives the presence code from the flag text already in the record, which lets
    // items 1 to 15 through if that code is not 0. The result is E_FAIL all the same.
    if (length == 0) r->bextPresent.code = ParseFlagText(IXMLFLAG_BOOL, r->bextPresent.text);
    return E_FAIL;
  }
  if (r->bextPresent.code == 0) return S_OK;
  switch (n) {
    case 1: return Fixed(s, length, &r->version, 2, QK_E_STREAMREAD);
    case 2: return TextItem(s, length, r->description, std::size(r->description));
    case 3: return TextItem(s, length, r->originator, std::size(r->originator));
    case 4: return TextItem(s, length, r->originatorReference, std::size(r->originatorReference));
    case 5: return TextItem(s, length, r->originationDate, std::size(r->originationDate));
    case 6: return TextItem(s, length, r->originationTime, std::size(r->originationTime));
    case 7: return Fixed(s, length, &r->timeReference, 8, QK_E_STREAMREAD);
    // A wrong length gives S_FALSE for the UMID, and for the reserved bytes of item 14, so it does
    // not count as a failure; the short numbers above and below return an error instead.
    case 8: return Fixed(s, length, r->umid, 64, S_FALSE);
    case 9: return Fixed(s, length, &r->loudnessValue, 2, QK_E_STREAMREAD);
    case 10: return Fixed(s, length, &r->loudnessRange, 2, QK_E_STREAMREAD);
    case 11: return Fixed(s, length, &r->maxTruePeakLevel, 2, QK_E_STREAMREAD);
    case 12: return Fixed(s, length, &r->maxMomentaryLoudness, 2, QK_E_STREAMREAD);
    case 13: return Fixed(s, length, &r->maxShortTermLoudness, 2, QK_E_STREAMREAD);
    case 14: return Fixed(s, length, r->reserved, 180, S_FALSE);
    // Item 15, the coding history, since the range checks above leave no other number.
    default: {
      if (length == 0) return QkBwfChunk_SetCodingHistory(r, nullptr);
      // One character more than the item holds, so the text is terminated. An item of 7 bytes gets
      // 4 characters, of which 6 bytes, or three characters, are read.
      std::vector<WCHAR> text(size_t(length) / 2 + 1, 0);
      if (FAILED(ReadAll(s, text.data(), length & ~1u))) {
        QkBwfChunk_SetCodingHistory(r, nullptr);
        return QK_E_STREAMREAD;
      }
      return QkBwfChunk_SetCodingHistory(r, text.data());
    }
  }
}

}  // namespace

QK_API HRESULT bwfmeta_LoadInfo(IQkReadMeta* meta, _tagQKBWF_Chunk* record, int* loaded) {
  if (!meta || !record || !loaded) return E_INVALIDARG;
  *loaded = 0;
  IQkReadBwfMeta* bwf = nullptr;
  HRESULT hr = meta->QueryInterface(IID_IQkReadBwfMeta, reinterpret_cast<void**>(&bwf));
  if (FAILED(hr) || !bwf) return hr;
  HRESULT last = S_OK;
  DWORD delivered = 0;
  for (DWORD i = 0; i <= 80; ++i) {
    IStream* item = nullptr;
    // The first item that the reader does not deliver ends the loop; what was filled before it
    // stays in the record.
    if (FAILED(bwf->GetItemStream(&item, i))) break;
    // Each item overwrites the result of the one before, so a bad item does not keep later ones
    // from being filled.
    last = FillItem(record, item, i);
    if (item) item->Release();
    delivered = i + 1;
  }
  // 81 means that items 0 to 80 were all delivered, and `last` is then the result of item 80. Only
  // in that case are the date and time marked as valid for writing.
  if (delivered == 81 && SUCCEEDED(last)) {
    record->flags |= QKBWF_FLAG_DATETIME;
    QkBwfChunk_NormalizeDate(record, record->originationDate);
    QkBwfChunk_NormalizeTime(record, record->originationTime);
  }
  QkBwfChunk_NormalizeDate(record, record->originationDate);
  QkBwfChunk_NormalizeTime(record, record->originationTime);
  // Success is judged by the two presence codes, not by the results of single items.
  hr = record->bextPresent.code != 0 || record->ixmlPresent.code != 0 ? S_OK : QK_E_NOTFOUND;
  if (hr == S_OK) *loaded = 1;
  bwf->Release();
  return hr;
}

// ---- building ---------------------------------------------------------------------------------------
namespace {

// A wide text in the ANSI code page, cut to `bytes` (no terminator needed when full).
void PutAnsi(BYTE* out, size_t bytes, LPCWSTR text) {
  // Nothing is written for an empty text, so the field keeps the zeros that the caller has put
  // there.
  if (!text || !*text || bytes == 0) return;
  // With a length of -1 the conversion includes the terminator, so the count is at least 1 for a
  // valid text. The first call measures, the second converts.
  const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return;
  std::vector<char> converted(size_t(n), 0);
  WideCharToMultiByte(CP_ACP, 0, text, -1, converted.data(), n, nullptr, nullptr);
  // Converted aside and then cut, because the result may be longer than the field: 300 bytes are
  // cut to 256 in the description. strlen leaves the terminator out, so a 10-character date fills
  // its field exactly.
  std::memcpy(out, converted.data(), std::min(bytes, std::strlen(converted.data())));
}

// The history in the ANSI code page with its terminator, as bytes.
std::vector<char> AnsiHistory(const _tagQKBWF_Chunk* r) {
  std::vector<char> out;
  // Without the flag or the text the result has no bytes at all and the chunk ends after the fixed
  // part. A history that is present but empty still gives its terminator, so that chunk has 602 +
  // 1 = 603 bytes.
  if (!(r->flags & QKBWF_FLAG_CODINGHISTORY) || !r->codingHistory) return out;
  const int n = WideCharToMultiByte(CP_ACP, 0, r->codingHistory, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return out;
  out.assign(size_t(n), 0);
  WideCharToMultiByte(CP_ACP, 0, r->codingHistory, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

QK_API HRESULT QkBwfChunk_BuildBextChunk(_tagQKBWF_Chunk* r, BYTE* buffer, DWORD* size) {
  if (!r || !size) return E_INVALIDARG;
  const std::vector<char> history = AnsiHistory(r);
  // Keeps the sum below from overflowing 32 bits.
  if (history.size() > 0xFFFFFFFFu - QKBEXT_FIXED_SIZE) return E_OUTOFMEMORY;
  const DWORD needed = DWORD(QKBEXT_FIXED_SIZE + history.size());
  // Answered before the presence test below, so the size can be asked for even when bextPresent is
  // 0.
  if (!buffer) {
    *size = needed;
    return S_OK;
  }
  if (*size < needed) {
    *size = needed;
    return E_FAIL;
  }
  if (r->bextPresent.code == 0) return E_FAIL;
  // PutAnsi writes no padding and skips empty texts, so the fields depend on this clearing, as do
  // date, time and time reference when the record is not dated.
  std::memset(buffer, 0, needed);
  PutAnsi(buffer + QKBEXT_DESCRIPTION, 256, r->description);
  PutAnsi(buffer + QKBEXT_ORIGINATOR, 32, r->originator);
  PutAnsi(buffer + QKBEXT_ORIGINATOR_REFERENCE, 32, r->originatorReference);
  const bool dated = (r->flags & QKBWF_FLAG_DATETIME) != 0;
  if (dated) {
    PutAnsi(buffer + QKBEXT_ORIGINATION_DATE, 10, r->originationDate);
    PutAnsi(buffer + QKBEXT_ORIGINATION_TIME, 8, r->originationTime);
    PutLe64(buffer + QKBEXT_TIME_REFERENCE, r->timeReference);
  }
  buffer[QKBEXT_VERSION] = BYTE(r->version);
  buffer[QKBEXT_VERSION + 1] = BYTE(r->version >> 8);
  std::memcpy(buffer + QKBEXT_UMID, r->umid, sizeof r->umid);
  const SHORT loudness[5] = {r->loudnessValue, r->loudnessRange, r->maxTruePeakLevel, r->maxMomentaryLoudness,
                             r->maxShortTermLoudness};
  for (int i = 0; i < 5; ++i) {
    // Low byte first. The cast to WORD before the shift keeps a negative value's bit pattern:
    // -2300 is 0xF704 and is stored as 04 F7.
    buffer[QKBEXT_LOUDNESS + 2 * i] = BYTE(loudness[i]);
    buffer[QKBEXT_LOUDNESS + 2 * i + 1] = BYTE(WORD(loudness[i]) >> 8);
  }
  std::memcpy(buffer + QKBEXT_RESERVED, r->reserved, sizeof r->reserved);
  if (!history.empty()) std::memcpy(buffer + QKBEXT_FIXED_SIZE, history.data(), history.size());
  *size = needed;
  return S_OK;
}

// ---- writing and removing chunks --------------------------------------------------------------------

QK_API HRESULT bwfriff_UpdateStreamChunk(BWF_CHUNK_ENUM which, HANDLE file, void* data, DWORD size, DWORD* added) {
  if (added) *added = 0;
  if (which != BWF_CHUNK_BEXT && which != BWF_CHUNK_IXML) return E_INVALIDARG;
  if (!added || (!data && size)) return E_INVALIDARG;
  const Container& kind = kRiffContainer;
  // Where the form's chunks really end (an unfinished recording's samples run to the end of the
  // file), the chunks in front of that, and the data chunk's size when it has to be set.
  FormLayout layout;
  QK_TRY(ReadFormLayout(file, kind, &layout));
  // Rounded up to even, so a last chunk whose pad byte is missing still counts as inside the file:
  // with 101 bytes the limit is 102.
  const ULONGLONG length = layout.length, fileEnd = RoundUp(length, 2);
  const DWORD id = kBextIds[which];
  // Turns an index entry into the same form that FindTop delivers, so that Inside can be used for
  // it.
  auto at = [&](size_t i) {
    const ChunkIndex::Entry& e = layout.chunks[i];
    Found f;
    f.found = true;
    f.start = e.at;
    f.dataSize = e.size;
    f.extent = ChunkExtent(kind, e.size);
    return f;
  };
  size_t oldIndex = 0;
  while (oldIndex < layout.chunks.size() && Le32(layout.chunks[oldIndex].id) != id) ++oldIndex;
  const Found old = oldIndex < layout.chunks.size() ? at(oldIndex) : Found{};
  // An unfinished recording's chunk past the form's size is not rewritten in place: readers keep
  // to the form, so it is appended like a new one, and the form grows over it.
  if (old.found && old.dataSize >= size && !(layout.unfinished && old.start + old.extent > layout.formEnd)) {
    // Rewritten in place: the same size, the rest zero.
    if (!Inside(old, fileEnd)) return QK_E_FILEREAD;
    // The old size stays in the header and the extent does not change, so no other chunk moves.
    // With 650 new bytes in a chunk of 700, the size field still says 700 and 50 zeros follow the
    // data.
    const std::vector<BYTE> chunk =
        MakeChunk(false, id, nullptr, data, size, old.dataSize, old.dataSize, old.extent);
    return ReplaceInPlace(file, kind, old.start, old.extent, chunk.data(), chunk.size());
  }
  // Appended after the form's last chunk, its size rounded up to even; the old chunk becomes JUNK.
  QK_TRY(layout.Appendable());
  const ULONGLONG end = layout.end;
  // The layout's own corrections go into the same rewrite as the new chunk, so the file does not
  // get one without the other.
  std::vector<Edit> edits = layout.fixes;
  // Leaves room below 32 bits for the pad byte and the 8-byte header added next.
  if (size > 0xFFFFFFF0u) return QK_E_MAXFILESIZE;
  // The pad byte is counted as data: 613 bytes become 614 in the size field, and the chunk takes 8
  // + 614 = 622 bytes.
  const DWORD even = size + (size & 1);
  const std::vector<BYTE> chunk = MakeChunk(false, id, nullptr, data, size, even, even, 8ull + even);
  if (end + chunk.size() > kind.maxEnd) return QK_E_MAXFILESIZE;
  if (old.found) {
    if (!Inside(old, fileEnd)) return QK_E_FILEREAD;
    // The filler covers exactly the old extent, so the chunks behind it keep their offsets.
    edits.push_back(FillerEdit(kind, old.start, old.extent));
    // A damaged file may hold the chunk more than once; readers take the first, so the later
    // ones become filler too, or the appended chunk would stay hidden behind a stale one. Only
    // chunks in front of the end of the form's chunks (and of an unfinished recording's samples).
    const ULONGLONG last = layout.samplesToEnd ? layout.audio.at : end;
    for (size_t i = oldIndex + 1; i < layout.chunks.size(); ++i) {
      if (Le32(layout.chunks[i].id) != id) continue;
      const Found later = at(i);
      if (later.start > last || later.extent > last - later.start) break;
      edits.push_back(FillerEdit(kind, later.start, later.extent));
    }
  }
  // Bytes already in the file behind the form's end are overwritten before the file grows. With
  // the end at 1000, a file of 1004 bytes and a chunk of 622, 4 bytes are replaced and the file
  // ends at 1622.
  edits.push_back(Edit{end, length > end ? std::min<ULONGLONG>(chunk.size(), length - end) : 0, chunk});
  QK_TRY(Rewrite(file, kind, std::move(edits), length, end + chunk.size()));
  *added = DWORD(Length(file) - LONGLONG(length));
  return SeekTo(file, LONGLONG(end + chunk.size())) ? S_OK : QK_E_FILEREAD;
}

QK_API HRESULT bwfriff64_UpdateStreamChunk(BWF_CHUNK_ENUM which, HANDLE file, void* data, LONGLONG size,
                                           LONGLONG* added) {
  if (added) *added = 0;
  if (which != BWF_CHUNK_BEXT && which != BWF_CHUNK_IXML) return E_INVALIDARG;
  if (!added || size < 0 || (!data && size) || ULONGLONG(size) > 0x7FFFFFF0ull) return E_INVALIDARG;
  const Container& kind = kW64Container;
  Found old, audio;
  QK_TRY(FindTop(file, true, 0, kBextGuids[which], &old));
  QK_TRY(FindTop(file, true, 0, &QK_W64_DATA, &audio));
  const LONGLONG length = Length(file);
  if (length < 0) return QK_E_FILEREAD;
  const ULONGLONG fileEnd = RoundUp(ULONGLONG(length), 8);
  // The declared size of a moved chunk is a multiple of 8. The test for rewriting in place uses it
  // too, so 613 bytes need an old chunk of at least 616.
  const ULONGLONG rounded = RoundUp(ULONGLONG(size), 8);
  if (old.found && old.dataSize >= rounded) {
    if (!Inside(old, fileEnd)) return QK_E_FILEREAD;
    // In Wave64 the size field counts the 24 header bytes as well; passing the old data size
    // without them would shrink the chunk.
    const std::vector<BYTE> chunk = MakeChunk(true, 0, kBextGuids[which], data, ULONGLONG(size), 24 + old.dataSize,
                                              old.dataSize, old.extent);
    return ReplaceInPlace(file, kind, old.start, old.extent, chunk.data(), chunk.size());
  }
  const std::vector<BYTE> chunk =
      MakeChunk(true, 0, kBextGuids[which], data, ULONGLONG(size), 24 + rounded, rounded, 24 + rounded);
  if (old.found || audio.found) {
    // Readers take whatever follows the audio for more audio: the chunk takes the old one's place,
    // or goes in front of the audio, and the rest of the file moves.
    const ULONGLONG start = old.found ? old.start : audio.start;
    // Nothing is replaced when the chunk goes in front of the audio. When 616 data bytes replace
    // an old extent of 128, the new chunk takes 640 and `added` is 512.
    const ULONGLONG replaced = old.found ? old.extent : 0;
    QK_TRY(RewriteTail(file, kind, start, replaced, chunk.data(), chunk.size()));
    *added = LONGLONG(chunk.size()) - LONGLONG(replaced);
    return S_OK;
  }
  // Reached when the form has neither this chunk nor audio, so appending at its end cannot be
  // mistaken for samples.
  FormLayout layout;
  QK_TRY(ReadFormLayout(file, kind, &layout));
  QK_TRY(layout.Appendable());
  QK_TRY(AppendChunks(file, kind, layout.end, chunk.data(), chunk.size()));
  *added = LONGLONG(chunk.size());
  return S_OK;
}

QK_API HRESULT bwfriff_DeleteChunk(BWF_CHUNK_ENUM which, HANDLE file, LONG* removed) {
  if (removed) *removed = 0;
  if (which != BWF_CHUNK_BEXT && which != BWF_CHUNK_IXML) return S_OK;
  DWORD n = 0;
  const HRESULT hr = riff_DeleteChunk(file, kBextIds[which], &n, 0);
  // Nothing to remove counts as success, with `removed` still 0. The AllChunks functions need
  // this, or a file without bext would never get to its iXML.
  if (hr == QK_E_NOTFOUND) return S_OK;
  if (removed) *removed = LONG(n);
  return hr;
}

QK_API HRESULT bwfriff64_DeleteChunk(BWF_CHUNK_ENUM which, HANDLE file, LONGLONG* removed) {
  if (removed) *removed = 0;
  if (which != BWF_CHUNK_BEXT && which != BWF_CHUNK_IXML) return S_OK;
  ULONGLONG n = 0;
  const HRESULT hr = riff64_DeleteChunk(file, kBextGuids[which], &n);
  if (hr == QK_E_NOTFOUND) return S_OK;
  if (removed) *removed = LONGLONG(n);
  return hr;
}

// Both chunks go in one replacement of the file: killed at any point, it holds both or neither.
QK_API HRESULT bwfriff_DeleteAllChunks(HANDLE file, LONG* removed) {
  if (removed) *removed = 0;
  LONG a = 0, b = 0;
  // The deletes must work on the handle passed in, not on `file`. `removed` gets the sum after the
  // whole step has succeeded; until then it stays 0.
  QK_TRY(Staged(file, [&](HANDLE h) {
    QK_TRY(bwfriff_DeleteChunk(BWF_CHUNK_BEXT, h, &a));
    return bwfriff_DeleteChunk(BWF_CHUNK_IXML, h, &b);
  }));
  if (removed) *removed = a + b;
  return S_OK;
}

QK_API HRESULT bwfriff64_DeleteAllChunks(HANDLE file, LONGLONG* removed) {
  if (removed) *removed = 0;
  LONGLONG a = 0, b = 0;
  QK_TRY(Staged(file, [&](HANDLE h) {
    QK_TRY(bwfriff64_DeleteChunk(BWF_CHUNK_BEXT, h, &a));
    return bwfriff64_DeleteChunk(BWF_CHUNK_IXML, h, &b);
  }));
  if (removed) *removed = a + b;
  return S_OK;
}

QK_API HRESULT ReadFilePropsFromFormatChunk(HANDLE file, DWORD* rate, DWORD* bits, DWORD* channels) {
  return ReadProps(file, false, rate, bits, channels);
}

QK_API HRESULT ReadFilePropsFromFormatChunk64(HANDLE file, DWORD* rate, DWORD* bits, DWORD* channels) {
  return ReadProps(file, true, rate, bits, channels);
}

// ---- date and time ----------------------------------------------------------------------------------
namespace {

// Reads the given positions without looking for the terminator, so the caller must have checked
// the length.
bool Digits(LPCWSTR t, std::initializer_list<int> at) {
  for (int i : at)
    if (t[i] < u'0' || t[i] > u'9') return false;
  return true;
}

// Does no checking of its own; Digits must have accepted these positions, or the result is
// meaningless.
int Number(LPCWSTR t, int at, int digits) {
  int v = 0;
  for (int i = 0; i < digits; ++i) v = v * 10 + (t[at + i] - u'0');
  return v;
}

// Writes exactly two digits, so the value must lie between 0 and 99.
void Put2(LPWSTR t, int at, int v) {
  t[at] = WCHAR(u'0' + v / 10);
  t[at + 1] = WCHAR(u'0' + v % 10);
}

HRESULT Placeholder(LPWSTR text, LPCWSTR placeholder) {
  if (*text) qkwcscpy(text, placeholder);
  return QK_E_BADFORMAT;
}

}  // namespace

QK_API HRESULT QkBwfChunk_NormalizeDate(_tagQKBWF_Chunk*, LPWSTR date) {
  if (!date) return E_INVALIDARG;
  // Counting stops at 11 characters, so 10 means exactly that length, and a longer text is refused
  // without being read to its end.
  if (qkwcsnlen(date, 11) != 10) return Placeholder(date, u"YYYY-MM-DD");
  RepairDate(date);
  if (!Digits(date, {0, 1, 2, 3, 5, 6, 8, 9})) return Placeholder(date, u"YYYY-MM-DD");
  const int year = Number(date, 0, 4);
  const int month = std::min(Number(date, 5, 2), 12);
  if (month == 0) return Placeholder(date, u"YYYY-MM-DD");  // no month to bound the day by
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // By the Gregorian rule 2000 is a leap year and 1900 is not.
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const int last = month == 2 && leap ? 29 : days[month - 1];
  // "2023-02-30" becomes the 28th and "2024-02-30" the 29th; day 00 becomes 01. The month was
  // clamped first, because it selects the limit.
  const int day = std::clamp(Number(date, 8, 2), 1, last);
  Put2(date, 5, month);
  Put2(date, 8, day);
  // The second separator is copied from the first, so the two agree.
  date[7] = date[4];
  return S_OK;
}

QK_API HRESULT QkBwfChunk_NormalizeTime(_tagQKBWF_Chunk*, LPWSTR time) {
  if (!time) return E_INVALIDARG;
  if (qkwcsnlen(time, 9) != 8) return Placeholder(time, u"hh:mm:ss");
  RepairTime(time);
  if (!Digits(time, {0, 1, 3, 4, 6, 7})) return Placeholder(time, u"hh:mm:ss");
  // An upper limit is enough, as digits cannot give a negative number: "24:60:61" becomes
  // "23:59:59".
  Put2(time, 0, std::min(Number(time, 0, 2), 23));
  Put2(time, 3, std::min(Number(time, 3, 2), 59));
  Put2(time, 6, std::min(Number(time, 6, 2), 59));
  time[5] = time[2];
  return S_OK;
}

// ---- the coding-history line ------------------------------------------------------------------------
namespace qk::bwf {

void ParseLastHistoryLine(LPCWSTR history, BwfCodingHistoryEntry* e) {
  std::memset(e, 0, sizeof *e);
  // All bits set means absent, which keeps a missing field apart from a written 0.
  e->frequency = e->bitRate = e->wordLength = 0xFFFFFFFFu;
  size_t end = BextLength(history);
  while (end && history[end - 1] == u' ') --end;
  // Both markers are taken after trailing blanks but before line breaks are stripped. They look at
  // the same last character, so a history ending in a comma and a line break has noLineBreakAtEnd
  // FALSE and noCommaAtEnd TRUE.
  e->noLineBreakAtEnd = !(end && (history[end - 1] == u'\r' || history[end - 1] == u'\n'));
  e->noCommaAtEnd = !(end && history[end - 1] == u',');
  while (end && (history[end - 1] == u'\r' || history[end - 1] == u'\n' || history[end - 1] == u' ')) --end;
  while (end && history[end - 1] == u',') --end;
  // Trailing line breaks are already behind `end`, so empty lines at the end are passed over and
  // this finds the start of the last line with text.
  size_t start = end;
  while (start && history[start - 1] != u'\r' && history[start - 1] != u'\n') --start;
  for (size_t at = start; at < end;) {
    size_t stop = at;
    while (stop < end && history[stop] != u',') ++stop;
    size_t eq = at;
    while (eq < stop && history[eq] != u'=') ++eq;
    // Parsing stops here; parts later in the line are not looked at, and the fields found so far
    // stay.
    if (eq == stop) break;  // a part without "="
    WCHAR key = 0;
    // The key is the first of the known letters before the "=", so blanks in front of it do not
    // matter.
    for (size_t k = at; k < eq && !key; ++k)
      if (qkwcschr(u"ABFMTW", history[k])) key = history[k];
    // Cut to what the 1025-character members hold with a terminator. For "F=48000" at 0, `eq` is 1
    // and `stop` is 7, which leaves 5 characters.
    const size_t n = std::min<size_t>(stop - eq - 1, 1024);
    WCHAR value[1025];
    std::memcpy(value, history + eq + 1, n * sizeof(WCHAR));
    value[n] = 0;
    switch (key) {
      case u'A': qkwcscpy(e->algorithm, value); break;
      case u'M': qkwcscpy(e->mode, value); break;
      case u'B': e->bitRate = QkTextToDWordToken(value, nullptr); break;
      case u'F': e->frequency = QkTextToDWordToken(value, nullptr); break;
      case u'W': e->wordLength = QkTextToDWordToken(value, nullptr); break;
      default: break;
    }
    at = stop + 1;
  }
}

}  // namespace qk::bwf

QK_API HRESULT QkBwfCodingHistory_AppendLine(HANDLE file, bool wave64, LPWSTR* history) {
  if (!history) return E_INVALIDARG;
  DWORD rate = 0, bits = 0, channels = 0;
  // If the format chunk cannot be read, rate and bits are 0 and the line is written with those.
  ReadProps(file, wave64, &rate, &bits, &channels);
  // Two numbers of at most 10 digits and the fixed texts come to 52 characters, so the line fits.
  WCHAR line[160];
  {
    WCHAR r[16], b[16];
    QkDWordToTextN(rate, r, 16, FALSE);
    QkDWordToTextN(bits, b, 16, FALSE);
    qkwcscpy(line, u"A=PCM,F=");
    qkwcscat(line, r);
    qkwcscat(line, u",W=");
    qkwcscat(line, b);
    qkwcscat(line, u",T=");
    qkwcscat(line, kProgram);
    qkwcscat(line, u",\r\n");
  }
  LPCWSTR old = *history;
  const size_t oldLength = BextLength(old);
  WCHAR separator[4] = {};
  if (oldLength) {
    BwfCodingHistoryEntry last;
    ParseLastHistoryLine(old, &last);
    // The last line already describes the file if rate and word length match, no bit rate is given
    // and the algorithm contains "PCM". The caller's pointer then stays as it was.
    if (last.frequency == rate && last.wordLength == bits && last.bitRate == 0xFFFFFFFFu &&
        qkwcsstr(last.algorithm, u"PCM"))
      return S_OK;
    size_t end = oldLength;
    while (end && old[end - 1] == u' ') --end;
    if (!(end && (old[end - 1] == u'\r' || old[end - 1] == u'\n'))) {
      // The separator completes the old last line: nothing after a line break, a line break after
      // a comma, else a comma and a line break. The longest case is 3 characters and fits the
      // array with its terminator.
      if (!(end && old[end - 1] == u',')) qkwcscat(separator, u",");
      qkwcscat(separator, u"\r\n");
    }
  }
  // For the old text "A=PCM,F=44100,W=16" (18 characters), a separator of 3 and a new line of 39
  // for 48000 Hz and 24 bits, the total is 60, and 61 characters are allocated.
  const size_t total = oldLength + BextLength(separator) + BextLength(line);
  auto* joined = static_cast<LPWSTR>(qk::GlobalAllocLocked((total + 1) * sizeof(WCHAR)));
  if (!joined) return E_OUTOFMEMORY;
  if (oldLength) std::memcpy(joined, old, oldLength * sizeof(WCHAR));
  // The copy above brings no terminator; this call writes one even for an empty separator, which
  // the append after it needs.
  qkwcscpy(joined + oldLength, separator);
  qkwcscat(joined, line);
  // Freed only now, after the text has been copied from it. When the allocation fails, the caller
  // still has the old history unchanged.
  qk::GlobalFreeLocked(*history);
  *history = joined;
  return S_OK;
}
