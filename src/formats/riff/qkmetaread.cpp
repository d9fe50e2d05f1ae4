// The metadata readers (see qkmetaread.h).
#include "formats/riff/qkmetaread.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/qkconvert.h"
#include "base/qksmpte.h"
#include "data/qkxml.h"
#include "formats/riff/qkdisplist.h"
#include "formats/riff/qkiff.h"
#include "formats/riff/qkriff64.h"
#include "formats/riff/qksummary.h"
#include "formats/riff/riffio.h"

namespace io = qk::riffio;

namespace {

using Bytes = std::vector<BYTE>;
using WString = std::basic_string<WCHAR>;

// Tests both values because CreateFile reports failure with INVALID_HANDLE_VALUE, while a handle
// that was never set is usually null.
bool BadHandle(HANDLE file) { return file == INVALID_HANDLE_VALUE || file == nullptr; }

// Converts frames to units of 100 ns: 44100 frames at rate 44100 give 10000000. A rate of 0 gives
// 0 instead of a division by zero.
LONGLONG NanoOf(ULONGLONG frames, DWORD rate) {
  if (!rate) return 0;
  // Adding 0.5 makes the truncating cast round to the nearest unit: one frame at 48000 is 208.33,
  // becomes 208.83 and is cut to 208.
  const double nano = double(frames) / double(rate) * 1e7 + 0.5;
  // Casting a double beyond the 64-bit range is undefined, so values from 9.2e18 on, just below
  // 2^63, become LLONG_MAX before the cast.
  return nano >= 9.2e18 ? LLONG_MAX : LONGLONG(nano);  // a frame count from a file may be anything
}

// ---- chunks ------------------------------------------------------------------------------------------

// A top-level chunk of a RIFF (4-byte id) or Wave64 (the kind's GUID) form, positioned at its data.
struct MetaChunk {
  // The size as the file states it. It is not clipped, so it can be larger than `left` in a
  // truncated file.
  ULONGLONG size = 0;
  ULONGLONG left = 0;  // bytes of the chunk not read yet
};

// Leaves the file at the chunk's data. `id` is used for RIFF and `guid` for Wave64, so a caller
// that reads one form may pass 0 or nullptr for the other.
HRESULT FindMetaChunk(HANDLE file, bool wave64, DWORD id, const GUID* guid, MetaChunk* c) {
  if (wave64) {
    ULONGLONG size = 0;
    QK_TRY(riff64_FindChunkHeaderInRIFF(file, guid, &size, nullptr));
    c->size = c->left = size;
  } else {
    DWORD size = 0;
    QK_TRY(riff_FindChunkHeaderInRIFF(file, id, &size, nullptr));
    c->size = c->left = size;
  }
  // Never more than the file holds.
  const ULONGLONG rest = io::BytesLeft(file);
  // This clipping is what ends the readers' loops: counts and sizes from the file are used
  // unchecked there, and TakeBytes fails as soon as `left` runs out.
  if (c->left > rest) c->left = rest;
  return S_OK;
}

// Reads exactly `bytes` or fails. A request larger than `left` fails before the file is touched,
// and `left` drops only after a complete read, so it keeps matching the file position.
HRESULT TakeBytes(HANDLE file, MetaChunk* c, void* out, ULONGLONG bytes) {
  if (bytes > c->left || !io::ReadExact64(file, out, bytes)) return QK_E_FILEREAD;
  c->left -= bytes;
  return S_OK;
}

// The skipping counterpart of TakeBytes. It lowers `left` by the same amount, so the two can be
// mixed freely within a chunk.
HRESULT PassBytes(HANDLE file, MetaChunk* c, ULONGLONG bytes) {
  if (bytes > c->left) return QK_E_FILEREAD;
  io::SkipForward(file, bytes);
  c->left -= bytes;
  return S_OK;
}

// ---- items -------------------------------------------------------------------------------------------

Bytes EnvelopeItem(const GUID& type, const void* record, size_t bytes) {
  // The item is one allocation with the header first and the record straight after it. The size in
  // the header counts the record alone.
  Bytes b(sizeof(tQKMETAITEMHEADER) + bytes);
  tQKMETAITEMHEADER h{QKMETA_HEADER_SIZE, QKMETA_VERSION, type, DWORD(bytes)};
  std::memcpy(b.data(), &h, sizeof h);
  // An empty record may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (bytes) std::memcpy(b.data() + sizeof h, record, bytes);
  return b;
}

// A null list counts as success, so a caller that wants one of two lists can pass null for the
// other. Whatever goes wrong in the list is reported as E_OUTOFMEMORY.
HRESULT AppendItem(tQKLIST* list, const Bytes& b) {
  if (!list) return S_OK;
  return FAILED(QkList_AllocAndInsertItem(list, b.data(), b.size(), -1, nullptr)) ? E_OUTOFMEMORY : S_OK;
}

// `items` is read as an array of byte pointers. The index must lie in 0 to itemCount - 1, and
// callers test the result for null.
const BYTE* ItemPtr(tQKLIST* list, INT i) { return reinterpret_cast<BYTE**>(list->items)[i]; }

// Whether an enveloped item of the list has the record bytes [from, from + n) equal to `record`'s.
bool HasRecord(tQKLIST* list, const BYTE* record, size_t from, size_t n, bool enveloped = true) {
  // `from` counts from the start of the record, so for an enveloped item the header is skipped
  // first.
  const size_t skip = enveloped ? sizeof(tQKMETAITEMHEADER) : 0;
  for (INT i = 0; list && i < list->itemCount; ++i) {
    const BYTE* item = ItemPtr(list, i);
    // The allocated size is tested before the compare, so an item too short to hold the range is
    // no match and is not read past its end.
    if (item && QkList_AllocSize(list, i) >= skip + from + n && std::memcmp(item + skip + from, record + from, n) == 0)
      return true;
  }
  return false;
}

WString AnsiToWide(const char* text, int bytes, int maxChars) {
  // One extra zeroed character keeps the buffer terminated even when the conversion fills all
  // maxChars.
  std::vector<WCHAR> wide(size_t(maxChars) + 1, 0);
  // MultiByteToWideChar fails for a length of 0, so empty text bypasses it. It also returns 0 when
  // the text does not fit, which gives an empty string here.
  const int n = bytes > 0 ? MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, bytes, wide.data(), maxChars) : 0;
  // Going through c_str() builds the result anew up to the first NUL, so an embedded terminator
  // ends the text.
  return WString(wide.data(), n > 0 ? size_t(n) : 0).c_str();
}

// The terminator is part of the bytes: "ab" gives 6 and an empty text gives 2. Label and text
// sizes stored from this result therefore include it.
Bytes TextBytes(const WString& t) {
  Bytes b((t.size() + 1) * 2, 0);
  std::memcpy(b.data(), t.data(), t.size() * 2);
  return b;
}

// A marker record (plain) and a cue item (enveloped) of one cue.
HRESULT AddCue(tQKLIST* plain, tQKLIST* items, DWORD rate, DWORD id, ULONGLONG start, bool region, ULONGLONG length,
               const Bytes& label) {
  if (plain) {
    // The length is the difference of two rounded positions, so start plus length meets the
    // rounded end exactly. At rate 48000, start 1 and length 1 give 208 and 417, hence 209, where
    // converting the length alone would give 208.
    QKMETA_MARKER_TAG m{28, NanoOf(start, rate), region ? NanoOf(start + length, rate) - NanoOf(start, rate) : 0,
                        region ? 1u : 0u, DWORD(label.size())};
    Bytes b(sizeof m);
    std::memcpy(b.data(), &m, sizeof m);
    b.insert(b.end(), label.begin(), label.end());
    QK_TRY(AppendItem(plain, b));
  }
  if (items) {
    // The cue item keeps frames, unlike the marker record above. A length of -1 means a marker, so
    // a region of length 0 remains distinguishable from one.
    QKMETA_CUE_TAG c{28, id, LONGLONG(start), region ? LONGLONG(length) : -1, DWORD(label.size())};
    Bytes r(sizeof c);
    std::memcpy(r.data(), &c, sizeof c);
    r.insert(r.end(), label.begin(), label.end());
    QK_TRY(AppendItem(items, EnvelopeItem(QKMETATYPE_CUES, r.data(), r.size())));
  }
  return S_OK;
}

// The "qk01" layout: count, then per cue id, 0, start, length (-1: a marker), label bytes, 0, label.
HRESULT ReadQk01(HANDLE file, MetaChunk* c, DWORD rate, tQKLIST* plain, tQKLIST* items, std::vector<DWORD>* ids) {
  // The count is not checked against the chunk size. A count that is too large ends with an error
  // from TakeBytes, and the cues appended before that stay in the lists.
  DWORD count = 0;
  QK_TRY(TakeBytes(file, c, &count, 4));
  for (DWORD i = 0; i < count; ++i) {
    BYTE e[32];
    QK_TRY(TakeBytes(file, c, e, sizeof e));
    const DWORD id = io::Le32(e);
    const ULONGLONG start = io::Le64(e + 8);
    const ULONGLONG length = io::Le64(e + 16);
    const DWORD labelBytes = io::Le32(e + 24);
    // At most 2046 bytes, or 1023 UTF-16 units, of a label are kept. For 3000 bytes the code reads
    // 2046 and passes over 954, so that the next entry starts at the right place.
    const DWORD keep = labelBytes < 2046 ? labelBytes : 2046;
    Bytes raw(keep);
    QK_TRY(TakeBytes(file, c, raw.data(), keep));
    QK_TRY(PassBytes(file, c, labelBytes - keep));
    WString text;
    // Characters are put together from low and high byte. A single odd byte at the end is ignored,
    // and a zero character ends the label.
    for (size_t k = 0; k + 1 < raw.size(); k += 2) {
      const WCHAR ch = WCHAR(raw[k] | raw[k + 1] << 8);
      if (!ch) break;
      text.push_back(ch);
    }
    // A stored length of -1 reads as all ones when unsigned and stands for a marker.
    const bool region = length != ~0ull;
    QK_TRY(AddCue(plain, items, rate, id, start, region, region ? length : 0, TextBytes(text)));
    // ReadCueChunk skips the ids noted here, so a cue present in both chunks is taken from "qk01".
    ids->push_back(id);
  }
  return S_OK;
}

// The labels and region lengths of LIST "adtl" by cue id.
struct Adtl {
  // The list's sub-chunks, beginning with the first sub-chunk header. It stays empty when the list
  // is absent or unreadable, and Find then reports neither label nor region.
  Bytes body;
  // The text of the first "labl" of the id (empty when none) and whether an "ltxt" makes it a region.
  void Find(DWORD id, std::string* label, bool* region, DWORD* length) const {
    *region = false;
    *length = 0;
    label->clear();
    // A separate flag is needed because the first "labl" of the id counts even when its text is
    // empty; testing `label` for emptiness would let a later one replace it.
    bool labelled = false;
    // Nine bytes are a sub-chunk header plus one data byte, so indexing at `data` stays valid. The
    // subtraction wraps to a huge number once `at` has passed the end, and the second test then
    // stops the loop.
    for (size_t at = 0; body.size() - at >= 9 && at < body.size();) {
      const DWORD cid = io::Le32(&body[at]);
      const DWORD size = io::Le32(&body[at + 4]);
      const size_t data = at + 8;
      const size_t avail = body.size() - data;
      // The last sub-chunk may claim more than the body holds. Reads are limited by `n`, while the
      // step to the next sub-chunk uses the stated size.
      const size_t n = size < avail ? size : avail;
      if (cid == QkRiffId("labl")) {
        // A "labl" begins with its 4-byte cue id. One too small for that is treated as damage and
        // ends the walk, keeping what was found so far.
        if (size < 4) break;
        if (!labelled && n >= 4 && io::Le32(&body[data]) == id) {
          const char* t = reinterpret_cast<const char*>(&body[data + 4]);
          size_t len = 0;
          while (len < n - 4 && len < 1023 && t[len]) ++len;
          label->assign(t, len);
          labelled = true;
        }
      } else if (cid == QkRiffId("ltxt")) {
        // The stated size must cover the 20 fixed bytes of an "ltxt", although only the cue id and
        // the length after it are read. As with labels, the first match wins.
        if (size < 20) break;
        if (!*region && n >= 8 && io::Le32(&body[data]) == id) {
          *region = true;
          *length = io::Le32(&body[data + 4]);
        }
      }
      // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
      at = data + size + (size & 1);
      // A huge size can wrap the sum where size_t has 32 bits; stopping here prevents an endless
      // walk backwards.
      if (at < data) break;
    }
  }
};

// A missing or empty "cue " chunk is a normal file without cues and gives S_OK. `seen` holds the
// ids that "qk01" delivered.
HRESULT ReadCueChunk(HANDLE file, DWORD rate, tQKLIST* plain, tQKLIST* items, const std::vector<DWORD>& seen) {
  MetaChunk c;
  HRESULT hr = FindMetaChunk(file, false, QkRiffId("cue "), nullptr, &c);
  if (FAILED(hr)) return S_OK;
  DWORD count = 0;
  if (FAILED(TakeBytes(file, &c, &count, 4)) || count == 0) return S_OK;
  // The search for the labels moves the file, so the position of the first cue point is kept.
  // `c.left` still counts from here and is valid again after seeking back.
  const LONGLONG points = io::Tell(file);
  Adtl adtl;
  DWORD listBytes = 0;
  if (riff_FindListChunkFromStart(file, QkRiffId("adtl"), &listBytes) == S_OK) {
    const ULONGLONG rest = io::BytesLeft(file);
    // Clipped to the rest of the file before the allocation, so a wrong list size cannot ask for
    // more memory than the file has bytes.
    const DWORD n = DWORD(listBytes < rest ? listBytes : rest);
    adtl.body.resize(n);
    // Unreadable labels are dropped and the cues are still read, without text or region lengths.
    if (n && !io::ReadExact(file, adtl.body.data(), n)) adtl.body.clear();
  }
  if (!io::SeekTo(file, points)) return QK_E_FILEREAD;
  for (DWORD i = 0; i < count; ++i) {
    BYTE p[24];
    QK_TRY(TakeBytes(file, &c, p, sizeof p));
    const DWORD id = io::Le32(p);
    // A cue that "qk01" already gave is not read twice.
    bool dup = false;
    // Only ids from "qk01" are compared. Two points with the same id inside the "cue " chunk are
    // both added.
    for (DWORD s : seen) dup = dup || s == id;
    if (dup) continue;
    std::string label;
    bool region = false;
    DWORD length = 0;
    adtl.Find(id, &label, &region, &length);
    const WString text = AnsiToWide(label.data(), int(label.size()), 1023);
    // Offset 20 holds the sample offset, the last field of a 24-byte RIFF cue point. It has 32
    // bits and is widened for AddCue.
    QK_TRY(AddCue(plain, items, rate, id, io::Le32(p + 20), region, length, TextBytes(text)));
  }
  return S_OK;
}

// ---- summaries -----------------------------------------------------------------------------------------

bool HasSummaryId(tQKLIST* list, DWORD id, bool enveloped) {
  // Builds a dummy record with the id at offset 4, where QKMETA_SUM_TAG has it, and lets HasRecord
  // compare just those four bytes.
  const BYTE* key = reinterpret_cast<const BYTE*>(&id);
  BYTE record[8] = {};
  std::memcpy(record + 4, key, 4);
  return HasRecord(list, record, 4, 4, enveloped);
}

// The first text of an id wins: later ones are dropped silently with S_OK. Each list is checked
// separately, so an id may be new to one and already present in the other.
HRESULT AddSummary(tQKLIST* plain, tQKLIST* items, DWORD id, const WString& text) {
  const Bytes t = TextBytes(text);
  QKMETA_SUM_TAG h{12, id, DWORD(t.size())};
  Bytes r(sizeof h);
  std::memcpy(r.data(), &h, sizeof h);
  r.insert(r.end(), t.begin(), t.end());
  if (plain && !HasSummaryId(plain, id, false)) QK_TRY(AppendItem(plain, r));
  if (items && !HasSummaryId(items, id, true)) QK_TRY(AppendItem(items, EnvelopeItem(QKMETATYPE_SUMMARY, r.data(), r.size())));
  return S_OK;
}

// Positions after the RIFF header for a list search: offset 8 when the body has no form type.
HRESULT BodyStart(HANDLE file, DWORD* bound) {
  BYTE head[12];
  if (!io::SeekTo(file, 0) || !io::ReadExact(file, head, sizeof head)) return QK_E_FILEREAD;
  *bound = io::Le32(head + 4);
  // Without a form type the first list begins at offset 8, so the file steps back 4 bytes and the
  // full size stays as bound. Otherwise the form type is taken off: a RIFF size of 100 leaves 96
  // from offset 12.
  if (io::Le32(head + 8) == QkRiffId("LIST")) {
    if (!io::SeekTo(file, 8)) return QK_E_FILEREAD;
  } else {
    *bound = *bound >= 4 ? *bound - 4 : 0;
  }
  return S_OK;
}

// The first "LIST" of the type among the top-level chunks, loaded as a summary list.
HRESULT LoadSummaryList(HANDLE file, DWORD type, _summarylisttag* list) {
  DWORD bound = 0;
  QK_TRY(BodyStart(file, &bound));
  DWORD size = 0;
  // On success `size` becomes the size of the list and the file stands at its contents, which is
  // what QkSummary_Load continues with.
  QK_TRY(riff_FindListChunk(file, type, &size, &bound));
  return QkSummary_Load(file, list, &size);
}

// Owns the loaded list, so the early returns hidden in QK_TRY still free it.
struct SummaryList {
  _summarylisttag l{};
  ~SummaryList() { QkSummary_Free(&l); }
};

// ---- QOLEX -------------------------------------------------------------------------------------------------

// The data of the first "00dc" among the first two chunks of LIST "movi" (at most `want` bytes).
HRESULT MovieData(HANDLE file, Bytes* data, size_t want) {
  // With `want` 0 this is a pure test: it succeeds on finding the chunk and reads no data. A short
  // chunk or file gives fewer bytes than wanted, so callers must check the size of `data`.
  DWORD bound = 0;
  QK_TRY(BodyStart(file, &bound));
  DWORD size = 0;
  QK_TRY(riff_FindListChunk(file, QkRiffId("movi"), &size, &bound));
  for (int i = 0; i < 2 && size >= 8; ++i) {
    DWORD id = 0, bytes = 0;
    QK_TRY(riff_ReadChunkHeader(file, &id, &bytes));
    if (id == QkRiffId("00dc")) {
      const ULONGLONG rest = io::BytesLeft(file);
      size_t n = bytes < want ? bytes : want;
      if (n > rest) n = size_t(rest);
      data->resize(n);
      return n && !io::ReadExact(file, data->data(), DWORD(n)) ? QK_E_FILEREAD : S_OK;
    }
    // Header, data and pad byte leave the remaining list size. The sum is made in 64 bits because
    // a chunk size near 4 GB would wrap in 32.
    io::Reduce(&size, 8 + ULONGLONG(bytes) + (bytes & 1));
    riff_SkipChunk(file, bytes);
  }
  return QK_E_NOTFOUND;
}

// ---- stream blocks -------------------------------------------------------------------------------------------

HRESULT TakeBlock(void** block, DWORD* size) {
  // Prepares an in/out block. An empty block from an earlier call (dwCount 0) is freed and
  // replaced; one that holds items is refused and left as it was, so collected metadata is not
  // lost.
  if (!block || !size) return E_INVALIDARG;
  if (*block) {
    const auto* h = static_cast<const tQKMETASTREAMHEADER*>(*block);
    if (h->dwCount != 0) return E_INVALIDARG;
    io::FreeLocked(*block);
    *block = nullptr;
  }
  *size = 0;
  return S_OK;
}

// A stream block of the type: header (count 1 when there is an item) and the item.
HRESULT MakeBlock(const GUID& type, const Bytes* record, size_t blockBytes, void** block, DWORD* size) {
  // `blockBytes` is a minimum: it is raised when header and item need more, so 0 asks for an exact
  // fit. The returned size is that of the block, which can exceed the bytes in use.
  const size_t item = record ? sizeof(tQKMETAITEMHEADER) + record->size() : 0;
  if (blockBytes < sizeof(tQKMETASTREAMHEADER) + item) blockBytes = sizeof(tQKMETASTREAMHEADER) + item;
  BYTE* b = static_cast<BYTE*>(io::AllocLocked(blockBytes));
  if (!b) return E_OUTOFMEMORY;
  tQKMETASTREAMHEADER h{QKMETA_HEADER_SIZE, QKMETA_VERSION, record ? 1u : 0u, type};
  std::memcpy(b, &h, sizeof h);
  if (record) {
    const Bytes env = EnvelopeItem(type, record->data(), record->size());
    std::memcpy(b + sizeof h, env.data(), env.size());
  }
  *block = b;
  *size = DWORD(blockBytes);
  return S_OK;
}

// Hands over a block without items together with `result`. The caller therefore owns a block even
// when the result is an error, unless the allocation itself failed.
HRESULT HeaderOnly(const GUID& type, void** block, DWORD* size, HRESULT result) {
  QK_TRY(MakeBlock(type, nullptr, 0, block, size));
  return result;
}

// ---- shared readers --------------------------------------------------------------------------------------

// Count, then fixed records, each an item (`single`: one record without count).
HRESULT ReadRecords(HANDLE file, bool wave64, DWORD id, const GUID& type, DWORD bytes, bool single, tQKLIST* items) {
  // Differs from the other list readers here in that a null list is an error, and a missing chunk
  // gives S_FALSE in both formats.
  if (!items) return E_INVALIDARG;
  MetaChunk c;
  if (FAILED(FindMetaChunk(file, wave64, id, &type, &c))) return S_FALSE;
  DWORD count = 1;
  if (!single) QK_TRY(TakeBytes(file, &c, &count, 4));
  Bytes r(bytes);
  for (DWORD i = 0; i < count; ++i) {
    // A chunk that ends early returns an error, but the records before the break have already been
    // added and stay.
    QK_TRY(TakeBytes(file, &c, r.data(), bytes));
    QK_TRY(AppendItem(items, EnvelopeItem(type, r.data(), r.size())));
  }
  return S_OK;
}

bool HasPlaylist(tQKLIST* list, const QKMETA_PLAYLIST_TAG& p) {
  for (INT i = 0; i < list->itemCount; ++i) {
    const BYTE* item = ItemPtr(list, i);
    // Items too small for a playlist record are passed over before the copy below reads them.
    if (!item || QkList_AllocSize(list, i) < sizeof(tQKMETAITEMHEADER) + sizeof p) continue;
    QKMETA_PLAYLIST_TAG q;
    // Copied rather than cast, because a record behind the envelope need not be aligned for its
    // 64-bit fields.
    std::memcpy(&q, item + sizeof(tQKMETAITEMHEADER), sizeof q);
    // The remaining fields are left out on purpose of the match: "plst" has no values for them,
    // and an entry from there must still be recognised as one "qk02" gave.
    if (q.dwCueId == p.dwCueId && q.ullLength == p.ullLength && q.dwRepeat == p.dwRepeat) return true;
  }
  return false;
}

HRESULT ReadPlaylist(HANDLE file, bool wave64, tQKLIST* items) {
  if (!items) return S_OK;
  MetaChunk c;
  // "qk02" comes first, so its fuller entry is the one kept when "plst" repeats it. Its absence is
  // not an error.
  if (SUCCEEDED(FindMetaChunk(file, wave64, QkRiffId("qk02"), &QKMETATYPE_PLAYLIST, &c))) {
    DWORD count = 0;
    QK_TRY(TakeBytes(file, &c, &count, 4));
    for (DWORD i = 0; i < count; ++i) {
      QKMETA_PLAYLIST_TAG p{};
      QK_TRY(TakeBytes(file, &c, &p, sizeof p));
      if (HasPlaylist(items, p)) continue;
      QK_TRY(AppendItem(items, EnvelopeItem(QKMETATYPE_PLAYLIST, &p, sizeof p)));
    }
  }
  // "plst" is looked for in RIFF files alone; a Wave64 file is finished here.
  if (wave64 || FAILED(FindMetaChunk(file, false, QkRiffId("plst"), nullptr, &c))) return S_OK;
  DWORD count = 0;
  QK_TRY(TakeBytes(file, &c, &count, 4));
  for (DWORD i = 0; i < count; ++i) {
    BYTE s[12];
    QK_TRY(TakeBytes(file, &c, s, sizeof s));
    // The 12-byte "plst" segment has cue id, length and repeat count. Fields it does not carry are
    // set to 0.
    QKMETA_PLAYLIST_TAG p{io::Le32(s), 0, io::Le32(s + 4), io::Le32(s + 8), 0};
    if (HasPlaylist(items, p)) continue;
    QK_TRY(AppendItem(items, EnvelopeItem(QKMETATYPE_PLAYLIST, &p, sizeof p)));
  }
  return S_OK;
}

HRESULT ReadTriggers(HANDLE file, bool wave64, tQKLIST* items) {
  if (!items) return S_OK;
  MetaChunk c;
  const HRESULT found = FindMetaChunk(file, wave64, QkRiffId("tlst"), &QKMETATYPE_TRIGGERLIST, &c);
  // A RIFF file without triggers returns the search error, a Wave64 file S_OK. Callers of both
  // forms must expect the difference.
  if (FAILED(found)) return wave64 ? S_OK : found;
  DWORD count = 0;
  QK_TRY(TakeBytes(file, &c, &count, 4));
  for (DWORD i = 0; i < count; ++i) {
    BYTE r[24];
    QK_TRY(TakeBytes(file, &c, r, sizeof r));
    // The first 8 bytes identify a trigger. A later record that agrees in them is dropped even if
    // its other 16 bytes differ.
    if (HasRecord(items, r, 0, 8)) continue;
    QK_TRY(AppendItem(items, EnvelopeItem(QKMETATYPE_TRIGGERLIST, r, sizeof r)));
  }
  return S_OK;
}

HRESULT ReadScott(HANDLE file, bool wave64, tQKLIST* items) {
  if (!items) return S_OK;
  if (!wave64 && BadHandle(file)) return QK_E_FILEOPEN;
  // The list takes one such record. If it already has an item, the file is not read and S_FALSE
  // tells the caller so.
  if (items->itemCount > 0) return S_FALSE;
  MetaChunk c;
  if (FAILED(FindMetaChunk(file, wave64, QkRiffId("scot"), &QKMETATYPE_SCOTT, &c))) return wave64 ? S_OK : QK_E_FILEREAD;
  // Uses the stated size, not what is left: a chunk of 300 bytes gives a 300-byte record, but a
  // file cut off within it gives an error instead of a shortened record.
  const DWORD n = DWORD(c.size < 424 ? c.size : 424);
  Bytes r(n);
  QK_TRY(TakeBytes(file, &c, r.data(), n));
  return AppendItem(items, EnvelopeItem(QKMETATYPE_SCOTT, r.data(), r.size()));
}

HRESULT ReadKeyframes(HANDLE file, bool wave64, tQKLIST* items) {
  if (!items) return S_OK;
  MetaChunk c;
  const HRESULT found = FindMetaChunk(file, wave64, QkRiffId("qk03"), &QKMETATYPE_KEYFRAMELOC, &c);
  // The reverse of the trigger reader: a missing chunk is an error for Wave64 and S_OK for RIFF.
  if (FAILED(found)) return wave64 ? found : S_OK;
  tQKMETASTREAMHEADER h{};
  QK_TRY(TakeBytes(file, &c, &h, sizeof h));
  // The chunk data begins with a stream header of its own. Another version, or a count that is
  // zero or negative as a signed number, is treated as no keyframes.
  if (h.dwVersion != QKMETA_VERSION || LONG(h.dwCount) < 1) return S_OK;
  for (DWORD i = 0; i < h.dwCount; ++i) {
    QKMETA_KEYFRAME_TAG k{};
    DWORD sizes[2];
    QK_TRY(TakeBytes(file, &c, sizes, sizeof sizes));
    // A header shorter than its own two size fields is damaged.
    if (sizes[0] < 8) return QK_E_FILEREAD;
    // The two size fields are already read, hence the 8. A stored header of 16 bytes fills 8 bytes
    // of the location and the rest stays zero; a longer one is cut to the structure.
    const DWORD keep = (sizes[0] < sizeof k ? sizes[0] : DWORD(sizeof k)) - 8;
    QK_TRY(TakeBytes(file, &c, k.location, keep));
    // Passes over the rest of a longer header and the keyframe's data. The first operand is 64
    // bits wide, so two large sizes cannot wrap the sum.
    QK_TRY(PassBytes(file, &c, ULONGLONG(sizes[0]) - 8 - keep + sizes[1]));
    // The record is given new sizes because it leaves in a fixed form, without the data that was
    // just skipped.
    k.cbHeader = 24;
    k.cbData = 0;
    QK_TRY(AppendItem(items, EnvelopeItem(QKMETATYPE_KEYFRAMELOC, &k, sizeof k)));
  }
  return S_OK;
}

// A text of `bytes` bytes read up to `limit` bytes (the rest passed over), cut at its terminator.
HRESULT ReadUtf16Text(HANDLE file, MetaChunk* c, DWORD bytes, DWORD limit, WString* text) {
  if (bytes > c->left) return QK_E_FILEREAD;  // a text cannot be longer than what is left of its chunk
  // `limit` counts bytes, not characters. The remainder is still passed over, so the next field is
  // found whatever the limit.
  const DWORD keep = bytes < limit ? bytes : limit;
  Bytes raw(keep);
  QK_TRY(TakeBytes(file, c, raw.data(), keep));
  QK_TRY(PassBytes(file, c, bytes - keep));
  text->clear();
  for (size_t k = 0; k + 1 < raw.size(); k += 2) {
    const WCHAR ch = WCHAR(raw[k] | raw[k + 1] << 8);
    if (!ch) break;
    text->push_back(ch);
  }
  return S_OK;
}

HRESULT ReadCdTracks(HANDLE file, bool wave64, tQKLIST* items) {
  if (!items) return S_OK;
  MetaChunk c;
  if (FAILED(FindMetaChunk(file, wave64, QkRiffId("qk04"), &QKMETATYPE_CDTRACKS, &c))) return S_OK;
  DWORD count = 0;
  QK_TRY(TakeBytes(file, &c, &count, 4));
  for (DWORD i = 0; i < count; ++i) {
    BYTE e[64];
    // Each track is 64 fixed bytes, followed by the first and the second text, whose byte counts
    // are at offsets 56 and 60.
    QK_TRY(TakeBytes(file, &c, e, sizeof e));
    QKMETA_CDTRACK_TAG t{};
    t.cbHeader = sizeof t;
    t.dwTrackValue = io::Le32(e);
    std::memcpy(t.trackData, e + 8, 16);
    // Of the stored flags, only the lowest three bits are passed on.
    t.dwFlags = io::Le32(e + 24) & 7u;
    for (int k = 0; k < 12; ++k) {
      t.code[k] = WCHAR(e[28 + 2 * k] | e[29 + 2 * k] << 8);
      // Stops at the first zero character. Since `t` began zeroed, any bytes behind it in the file
      // do not reach the record.
      if (!t.code[k]) break;
    }
    WString first, second;
    QK_TRY(ReadUtf16Text(file, &c, io::Le32(e + 56), 4094, &first));
    const DWORD room = 4096 - DWORD((first.size() + 1) * 2) - 2;
    QK_TRY(ReadUtf16Text(file, &c, io::Le32(e + 60), room, &second));
    const Bytes a = TextBytes(first), b = TextBytes(second);
    // The stored counts are replaced by those of the texts as kept, terminators included, so an
    // empty text counts 2 bytes.
    t.cbFirstText = DWORD(a.size());
    t.cbSecondText = DWORD(b.size());
    Bytes r(sizeof t);
    std::memcpy(r.data(), &t, sizeof t);
    r.insert(r.end(), a.begin(), a.end());
    r.insert(r.end(), b.begin(), b.end());
    QK_TRY(AppendItem(items, EnvelopeItem(QKMETATYPE_CDTRACKS, r.data(), r.size())));
  }
  return S_OK;
}

// Sampler records: head, up to two loops as QKMETA_SAMPLELOOP_TAG, then the sampler data.
HRESULT ReadSamplerBlock(HANDLE file, bool wave64, void** block, DWORD* size) {
  QK_TRY(TakeBlock(block, size));
  MetaChunk c;
  const HRESULT found = FindMetaChunk(file, wave64, QkRiffId("smpl"), &QKMETATYPE_SAMPLER, &c);
  // A missing chunk gives an empty block in both formats, but S_OK for Wave64 and the search error
  // for RIFF.
  if (FAILED(found)) return HeaderOnly(QKMETATYPE_SAMPLER, block, size, wave64 ? S_OK : found);
  QKMETA_SAMPLER_TAG head{};
  if (c.size < sizeof head || FAILED(TakeBytes(file, &c, &head, sizeof head)))
    return HeaderOnly(QKMETATYPE_SAMPLER, block, size, QK_E_FILEREAD);
  const DWORD loops = head.cSampleLoops;
  const DWORD kept = loops < 2 ? loops : 2;
  const DWORD loopBytes = wave64 ? 32 : 24;
  std::vector<QKMETA_SAMPLELOOP_TAG> got;
  bool cut = false;
  for (DWORD i = 0; i < kept; ++i) {
    BYTE l[32];
    // A chunk that ends within the loops is not an error: the loops read so far are kept and the
    // sampler data is left out.
    if (FAILED(TakeBytes(file, &c, l, loopBytes))) {
      cut = true;
      break;
    }
    QKMETA_SAMPLELOOP_TAG t{};
    if (wave64) {
      std::memcpy(&t, l, sizeof t);
    } else {
      // A RIFF loop names its last frame, which still plays, so the length needs the + 1: start
      // 100 and end 199 make 100 frames. The arithmetic is signed and 64 bits wide, so an end
      // before the start cannot wrap.
      const DWORD start = io::Le32(l + 8), end = io::Le32(l + 12);
      t = {io::Le32(l), io::Le32(l + 4), LONGLONG(start), LONGLONG(end) - LONGLONG(start) + 1, io::Le32(l + 16),
           io::Le32(l + 20)};
    }
    got.push_back(t);
  }
  Bytes data;
  if (!cut) {
    // Loops beyond the second are skipped to reach the sampler data: with 5 RIFF loops that is 3 *
    // 24 = 72 bytes.
    if (FAILED(PassBytes(file, &c, ULONGLONG(loops - kept) * loopBytes))) cut = true;
    else {
      const DWORD n = DWORD(head.cbSamplerData < c.left ? head.cbSamplerData : c.left);
      data.resize(n);
      if (FAILED(TakeBytes(file, &c, data.data(), n))) data.clear();
    }
  }
  // The head must describe the record as built, not as stored, or a reader would look for loops
  // and data that were dropped.
  head.cSampleLoops = DWORD(got.size());
  head.cbSamplerData = DWORD(data.size());
  Bytes r(sizeof head);
  std::memcpy(r.data(), &head, sizeof head);
  for (const auto& t : got) r.insert(r.end(), reinterpret_cast<const BYTE*>(&t), reinterpret_cast<const BYTE*>(&t) + sizeof t);
  const size_t withLoops = r.size();
  r.resize(sizeof head + 2 * sizeof(QKMETA_SAMPLELOOP_TAG));
  std::vector<BYTE> record(r.begin(), r.begin() + withLoops);
  record.insert(record.end(), data.begin(), data.end());
  // The RIFF size always has room for two loops, 156 being 92 plus 2 * 32, so the block may be
  // longer than its item. The Wave64 size follows the loops kept.
  const size_t blockBytes = wave64 ? 92 + withLoops - sizeof head + data.size() : 156 + data.size();
  return MakeBlock(QKMETATYPE_SAMPLER, &record, blockBytes, block, size);
}

HRESULT ReadAiffSampler(HANDLE file, DWORD rate, void** block, DWORD* size) {
  QK_TRY(TakeBlock(block, size));
  DWORD bytes = 0;
  const HRESULT found = iff_FindChunkFromStart(file, QkIffId("INST"), &bytes);
  if (FAILED(found)) return HeaderOnly(QKMETATYPE_SAMPLER, block, size, found);
  BYTE inst[20];
  // The whole 20-byte chunk is read at once, because the marker searches below use the same file
  // handle.
  if (bytes != 20 || !io::ReadExact(file, inst, sizeof inst)) return HeaderOnly(QKMETATYPE_SAMPLER, block, size, QK_E_FILEREAD);
  QKMETA_SAMPLER_TAG head{};
  // Nanoseconds per sample, rounded down: 44100 gives 22675, which is also the value used when the
  // rate is unknown.
  head.dwSamplePeriod = rate ? 1000000000u / rate : 22675;
  head.dwMIDIUnityNote = inst[0];
  std::vector<QKMETA_SAMPLELOOP_TAG> loops;
  for (int k = 0; k < 2; ++k) {
    // Two loops of 6 bytes at offsets 8 and 14, each with play mode, begin marker and end marker
    // as big-endian words.
    const BYTE* l = inst + 8 + 6 * k;
    const WORD mode = io::Be16(l);
    // Play mode 0 means no looping. The other modes are lowered by one below, so forward looping,
    // 1 in AIFF, becomes type 0.
    if (!mode) continue;
    QKAIFFMARKER begin{}, end{};
    // A loop with a marker that cannot be found is dropped. The other one keeps its index `k` as
    // id, so an id of 1 can appear alone.
    if (FAILED(iff_FindMarker(file, &begin, io::Be16(l + 2))) || FAILED(iff_FindMarker(file, &end, io::Be16(l + 4))))
      continue;
    // AIFF markers lie between frames, so there is no + 1 as in the RIFF loops: markers at 100 and
    // 200 enclose 100 frames.
    QKMETA_SAMPLELOOP_TAG t{DWORD(k), DWORD(mode - 1), LONGLONG(begin.position),
                            LONGLONG(end.position) - LONGLONG(begin.position), 0, 0};
    loops.push_back(t);
  }
  head.cSampleLoops = DWORD(loops.size());
  Bytes r(sizeof head);
  std::memcpy(r.data(), &head, sizeof head);
  for (const auto& t : loops) r.insert(r.end(), reinterpret_cast<const BYTE*>(&t), reinterpret_cast<const BYTE*>(&t) + sizeof t);
  return MakeBlock(QKMETATYPE_SAMPLER, &r, 156, block, size);
}

HRESULT ReadDisplist(HANDLE file, bool wave64, void** block, DWORD* size) {
  QK_TRY(TakeBlock(block, size));
  BYTE head[40];
  const DWORD headBytes = wave64 ? 40 : 12;
  // The id is read before the rest of the header, so that a file of another kind gives
  // QK_E_NORIFFHEADER and one cut off after the right id gives QK_E_FILEREAD.
  if (!io::SeekTo(file, 0) || !io::ReadExact(file, head, 4)) return HeaderOnly(QKMETATYPE_DISPLIST, block, size, QK_E_NORIFFHEADER);
  if (io::Le32(head) != (wave64 ? QkRiffId("riff") : QkRiffId("RIFF")))
    return HeaderOnly(QKMETATYPE_DISPLIST, block, size, QK_E_NORIFFHEADER);
  if (!io::ReadExact(file, head + 4, headBytes - 4)) return HeaderOnly(QKMETATYPE_DISPLIST, block, size, QK_E_FILEREAD);
  _displisttag* list = displist_Create();
  if (!list) return E_OUTOFMEMORY;
  HRESULT hr;
  if (wave64) {
    // A Wave64 size includes its own header, so all 40 bytes come off. The RIFF size below does
    // not count the first 8 bytes and loses just the form type.
    LONGLONG bound = LONGLONG(io::Le64(head + 16)) - 40;
    hr = displist64_Load(file, list, &bound);
  } else {
    DWORD bound = io::Le32(head + 4) >= 4 ? io::Le32(head + 4) - 4 : 0;
    hr = displist_Load(file, list, &bound);
  }
  Bytes r;
  bool any = false;
  if (SUCCEEDED(hr)) {
    BYTE n[4];
    io::PutLe32(n, list->count);
    r.insert(r.end(), n, n + 4);
    for (DWORD i = 0; i < list->count; ++i) {
      const _displistentry& e = list->entries[i];
      BYTE h[8];
      io::PutLe32(h, e.format);
      // An entry without data is written with size 0 instead of being left out, so the count in
      // front still matches the number of entries.
      io::PutLe32(h + 4, e.data ? e.size : 0);
      r.insert(r.end(), h, h + 8);
      if (e.data && e.size) {
        any = true;
        r.insert(r.end(), static_cast<const BYTE*>(e.data), static_cast<const BYTE*>(e.data) + e.size);
      }
    }
  }
  // Released before the result is tested, so a failed load does not leak the list.
  displist_Destroy(list);
  if (FAILED(hr)) return HeaderOnly(QKMETATYPE_DISPLIST, block, size, hr);
  (void)any;
  return MakeBlock(QKMETATYPE_DISPLIST, &r, 0, block, size);
}

HRESULT ReadCdInfo(HANDLE file, bool wave64, void** block, DWORD* size) {
  QK_TRY(TakeBlock(block, size));
  MetaChunk c;
  const HRESULT found = FindMetaChunk(file, wave64, QkRiffId("CDif"), &QKMETATYPE_CDINFO, &c);
  if (FAILED(found)) return HeaderOnly(QKMETATYPE_CDINFO, block, size, found);
  Bytes r(68);
  // A chunk longer than 68 bytes is accepted and its tail ignored; a shorter one is an error with
  // an empty block.
  if (c.size < 68 || FAILED(TakeBytes(file, &c, r.data(), 68))) return HeaderOnly(QKMETATYPE_CDINFO, block, size, QK_E_FILEREAD);
  return MakeBlock(QKMETATYPE_CDINFO, &r, 124, block, size);
}

HRESULT ReadW64Summary(HANDLE file, tQKLIST* plain, tQKLIST* items) {
  MetaChunk c;
  if (FAILED(FindMetaChunk(file, true, 0, &QKMETATYPE_SUMMARY, &c))) return S_OK;
  DWORD count = 0;
  QK_TRY(TakeBytes(file, &c, &count, 4));
  for (DWORD i = 0; i < count; ++i) {
    DWORD h[2];
    QK_TRY(TakeBytes(file, &c, h, sizeof h));
    WString text;
    // Passing the size as its own limit keeps the text whole. ReadUtf16Text checks it against the
    // chunk before allocating.
    QK_TRY(ReadUtf16Text(file, &c, h[1], h[1], &text));
    QK_TRY(AddSummary(plain, items, h[0], text));
  }
  return S_OK;
}

// Time code, rate and SMPTE format to nano time (24, 25, 30 frames per second only).
bool StartNano(DWORD hours, DWORD minutes, DWORD seconds, DWORD frames, DWORD rate, LONGLONG* nano) {
  _smpteval v{0, hours, minutes, seconds, frames, 0};
  double fps;
  // The nominal rates 24 and 30 are timed as 24000/1001 and 30000/1001 frames per second; 25 is
  // exact. Any other rate returns false and leaves `nano` alone.
  switch (rate) {
    case 24: v.format = 6; fps = 24000.0 / 1001.0; break;
    case 25: v.format = 3; fps = 25.0; break;
    case 30: v.format = 2; fps = 30000.0 / 1001.0; break;
    default: return false;
  }
  // The constants in the next statement turn rounding to nearest into rounding down, with a small
  // tolerance for whole results. A count of 1 at rate 30 is 333666.67, shifted to 333666.17, and
  // gives 333666; 25 frames at 25 give exactly 10000000.
  const LONGLONG n = QKSMPTE_SMPTEToFrameCount(&v);
  *nano = LONGLONG(std::nearbyint(double(n) * 1e7 / fps + 0.00001 - 0.499999985));
  return true;
}

// Joins two decimal digits: tens 2 and low digit 3 give 23. The digits are not checked, so a low
// part of 10 to 15 carries into the tens.
DWORD BcdValue(DWORD lowBits, DWORD tens) { return tens * 10 + lowBits; }

}  // namespace

namespace qk::meta {
// Hours are in the lowest byte and frames in the highest: 0x12304501 is 01:45:30:12. The masks on
// the tens digits drop the upper bits of each byte, which are not part of the number.
QK_API void TimecodeHoursLow(DWORD v, DWORD* h, DWORD* m, DWORD* s, DWORD* f) {
  *h = BcdValue(v & 0xF, (v >> 4) & 3);
  *m = BcdValue((v >> 8) & 0xF, (v >> 12) & 7);
  *s = BcdValue((v >> 16) & 0xF, (v >> 20) & 7);
  *f = BcdValue((v >> 24) & 0xF, (v >> 28) & 3);
}
// The same digits in reverse byte order, with frames lowest: 0x01453012 is 01:45:30:12.
QK_API void TimecodeFramesLow(DWORD v, DWORD* h, DWORD* m, DWORD* s, DWORD* f) {
  *f = BcdValue(v & 0xF, (v >> 4) & 3);
  *s = BcdValue((v >> 8) & 0xF, (v >> 12) & 7);
  *m = BcdValue((v >> 16) & 0xF, (v >> 20) & 7);
  *h = BcdValue((v >> 24) & 0xF, (v >> 28) & 3);
}
}  // namespace qk::meta

// ---- exported ----------------------------------------------------------------------------------------------

QK_API HRESULT QkFMMeta_fillCuesFromFileEx(HANDLE file, DWORD rate, tQKLIST* plain, tQKLIST* items) {
  // With no list to fill there is nothing to do, and the handle is not even looked at: S_OK is
  // returned for a bad one too.
  if (!plain && !items) return S_OK;
  if (BadHandle(file)) return QK_E_FILEOPEN;
  std::vector<DWORD> seen;
  MetaChunk c;
  // "qk01" has to be read before the "cue " chunk because it fills `seen`. If it is damaged its
  // error is returned and the "cue " chunk is not tried.
  if (SUCCEEDED(FindMetaChunk(file, false, QkRiffId("qk01"), nullptr, &c))) QK_TRY(ReadQk01(file, &c, rate, plain, items, &seen));
  return ReadCueChunk(file, rate, plain, items, seen);
}

QK_API HRESULT QkFMMeta64_fillCuesFromFile(HANDLE file, DWORD rate, tQKLIST* plain, tQKLIST* items) {
  if (!plain && !items) return S_OK;
  if (BadHandle(file)) return QK_E_FILEOPEN;
  std::vector<DWORD> seen;
  MetaChunk c;
  // A Wave64 file has a single cue chunk, found by GUID and laid out like "qk01"; without it the
  // result is S_OK.
  if (FAILED(FindMetaChunk(file, true, 0, &QKMETATYPE_CUES, &c))) return S_OK;
  return ReadQk01(file, &c, rate, plain, items, &seen);
}

QK_API HRESULT QkFMMeta_fillSummaryFromFileEx(HANDLE file, tQKLIST* plain, tQKLIST* items) {
  if (!plain && !items) return S_OK;
  if (BadHandle(file)) return QK_E_FILEOPEN;
  SummaryList list;
  // A RIFF file without an INFO list returns the search error, whereas the Wave64 counterpart
  // returns S_OK for a missing summary.
  QK_TRY(LoadSummaryList(file, QkRiffId("INFO"), &list.l));
  for (DWORD i = 0; i < list.l.count; ++i) {
    const _summarylistitem& it = list.l.items[i];
    if (it.text) QK_TRY(AddSummary(plain, items, it.id, WString(it.text)));
  }
  return S_OK;
}

QK_API HRESULT QkFMMeta64_fillSummaryFromFile(HANDLE file, tQKLIST* plain, tQKLIST* items) {
  if (!plain && !items) return S_OK;
  if (BadHandle(file)) return QK_E_FILEOPEN;
  return ReadW64Summary(file, plain, items);
}

QK_API BOOL QkFMMeta_isQOLEXavi(HANDLE file) {
  if (BadHandle(file)) return FALSE;
  Bytes data;
  // Asks MovieData for 0 bytes: finding the chunk is enough. TRUE needs exactly S_OK, so any other
  // outcome is FALSE.
  return MovieData(file, &data, 0) == S_OK;
}

QK_API HRESULT QkFMMeta_fillQOLEXmetaFromFileEx(HANDLE file, tQKLIST* plain, tQKLIST* items) {
  if (!plain && !items) return S_OK;
  if (BadHandle(file)) return QK_E_FILEOPEN;
  DWORD h = 0, m = 0, s = 0, f = 0, rate = 0;
  Bytes data;
  // A failure here is not returned. It leads to the second source of the start time, the clip XML,
  // which then sets the result.
  HRESULT hr = MovieData(file, &data, 91);
  // Bytes 87 to 90 need a movie-data chunk of at least 91 bytes.
  if (hr == S_OK && data.size() >= 91 && data[86] == 0x13) {
    // Read big-endian, byte 90 becomes the lowest byte and thus the hours, as this decoder
    // expects. The top bit of byte 3 selects rate 25 over 30.
    qk::meta::TimecodeHoursLow(io::Be32(&data[87]), &h, &m, &s, &f);
    rate = (data[3] & 0x80) ? 25 : 30;
  } else {
    DWORD code = 0;
    hr = QkClipMeta_ReadLtcStartFromFile(file, &code, &rate);
    // A rate still 0 after success means the file has no clip XML; nothing is added and S_OK is
    // returned.
    if (FAILED(hr) || !rate) return hr;
    qk::meta::TimecodeFramesLow(code, &h, &m, &s, &f);
  }
  LONGLONG nano = 0;
  if (!StartNano(h, m, s, f, rate, &nano)) return S_OK;
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(nano));
  WString wide;
  // The digits and sign from snprintf are ASCII, so a plain cast widens them correctly.
  for (const char* p = text; *p; ++p) wide.push_back(WCHAR(*p));
  // The time is stored as decimal text like other summaries. If a list already has a "TCOD" entry,
  // AddSummary keeps that one.
  return AddSummary(plain, items, QkRiffId("TCOD"), wide);
}

QK_API HRESULT QkFMMeta_fillScottFromFile(HANDLE file, tQKLIST* items) { return ReadScott(file, false, items); }
QK_API HRESULT QkFMMeta64_fillScottFromFile(HANDLE file, tQKLIST* items) { return ReadScott(file, true, items); }
QK_API HRESULT QkFMMeta_fillDisplistFromFile(HANDLE file, void** block, DWORD* size) {
  return ReadDisplist(file, false, block, size);
}
QK_API HRESULT QkFMMeta64_fillDisplistFromFile(HANDLE file, void** block, DWORD* size) {
  return ReadDisplist(file, true, block, size);
}
QK_API HRESULT QkFMMeta_fillPlaylistFromFile(HANDLE file, tQKLIST* items) { return ReadPlaylist(file, false, items); }
QK_API HRESULT QkFMMeta64_fillPlaylistFromFile(HANDLE file, tQKLIST* items) { return ReadPlaylist(file, true, items); }
QK_API HRESULT QkFMMeta_fillTriggerlistFromFile(HANDLE file, tQKLIST* items) { return ReadTriggers(file, false, items); }
QK_API HRESULT QkFMMeta64_fillTriggerlistFromFile(HANDLE file, tQKLIST* items) { return ReadTriggers(file, true, items); }
// `rate` matters for AIFF alone, where the sample period is derived from it; a RIFF "smpl" chunk
// stores its own.
QK_API HRESULT QkFMMeta_fillSamplerinfoFromFileEx(HANDLE file, void** block, DWORD* size, int aiff, DWORD rate) {
  return aiff ? ReadAiffSampler(file, rate, block, size) : ReadSamplerBlock(file, false, block, size);
}
QK_API HRESULT QkFMMeta64_fillSamplerinfoFromFile(HANDLE file, void** block, DWORD* size) {
  return ReadSamplerBlock(file, true, block, size);
}
QK_API HRESULT QkFMMeta_fillCDInfoFromFile(HANDLE file, void** block, DWORD* size, int wave64) {
  return ReadCdInfo(file, wave64 != 0, block, size);
}
QK_API HRESULT QkFMMeta_fillStretchInfo2FromFile(HANDLE file, tQKLIST* items) {
  // One 20-byte record without a count in front, so the list gains at most one item per call.
  return ReadRecords(file, false, QkRiffId("str2"), QKMETATYPE_STRETCHINFO2, 20, true, items);
}
QK_API HRESULT QkFMMeta64_fillStretchInfo2FromFile(HANDLE file, tQKLIST* items) {
  // For Wave64 the type's GUID finds the chunk; the four-character id is passed along without
  // being used.
  return ReadRecords(file, true, QkRiffId("str2"), QKMETATYPE_STRETCHINFO2, 20, true, items);
}
QK_API HRESULT QkFMMeta_fillBeatMarkersFromFile(HANDLE file, tQKLIST* items) {
  // A count followed by records of 52 bytes. The size has to agree with the stored layout, since
  // ReadRecords steps through the chunk by it.
  return ReadRecords(file, false, QkRiffId("bmrk"), QKMETATYPE_BEATMARKERS, 52, false, items);
}
QK_API HRESULT QkFMMeta64_fillBeatMarkersFromFile(HANDLE file, tQKLIST* items) {
  return ReadRecords(file, true, QkRiffId("bmrk"), QKMETATYPE_BEATMARKERS, 52, false, items);
}
QK_API HRESULT QkFMMeta_fillDetectedBeatsFromFile(HANDLE file, tQKLIST* items) {
  return ReadRecords(file, false, QkRiffId("dtbt"), QKMETATYPE_DETECTEDBEATS, 12, false, items);
}
QK_API HRESULT QkFMMeta64_fillDetectedBeatsFromFile(HANDLE file, tQKLIST* items) {
  return ReadRecords(file, true, QkRiffId("dtbt"), QKMETATYPE_DETECTEDBEATS, 12, false, items);
}
QK_API HRESULT QkFMMeta_fillBeatmapInfoFromFile(HANDLE file, tQKLIST* items) {
  // Like the stretch info, a single record without a count, here of 48 bytes.
  return ReadRecords(file, false, QkRiffId("bmpi"), QKMETATYPE_BEATMAPINFO, 48, true, items);
}
QK_API HRESULT QkFMMeta64_fillBeatmapInfoFromFile(HANDLE file, tQKLIST* items) {
  return ReadRecords(file, true, QkRiffId("bmpi"), QKMETATYPE_BEATMAPINFO, 48, true, items);
}
QK_API HRESULT QkFMMeta_fillBeatmapMarkersFromFile(HANDLE file, tQKLIST* items) {
  return ReadRecords(file, false, QkRiffId("bmpm"), QKMETATYPE_BEATMAPMARKERS, 56, false, items);
}
QK_API HRESULT QkFMMeta64_fillBeatmapMarkersFromFile(HANDLE file, tQKLIST* items) {
  return ReadRecords(file, true, QkRiffId("bmpm"), QKMETATYPE_BEATMAPMARKERS, 56, false, items);
}
QK_API HRESULT QkFMMeta_fillKeyframeLocFromFile(HANDLE file, tQKLIST* items) { return ReadKeyframes(file, false, items); }
QK_API HRESULT QkFMMeta64_fillKeyframeLocFromFile(HANDLE file, tQKLIST* items) { return ReadKeyframes(file, true, items); }
QK_API HRESULT QkFMMeta_fillCDTracksFromFile(HANDLE file, tQKLIST* items) { return ReadCdTracks(file, false, items); }
QK_API HRESULT QkFMMeta64_fillCDTracksFromFile(HANDLE file, tQKLIST* items) { return ReadCdTracks(file, true, items); }

// ---- clip XML --------------------------------------------------------------------------------------------------

namespace {

// The "value" of a change point at frame 0: 1 with the value, else 0 (value 0).
int ChangePoint(CQkXML_Document& doc, tagQKXML_ELEMENT* e, DWORD* value) {
  *value = 0;
  // Frame number and value are fetched as text. If either attribute cannot be read, the element is
  // no change point at 0, and the value is already set to 0.
  WCHAR frame[32] = {}, hex[32] = {};
  if (FAILED(doc.GetAttributeString(e, u"frameCount", frame, 32))) return 0;
  if (QkTextToLongLongToken(frame, nullptr) != 0) return 0;
  if (FAILED(doc.GetAttributeString(e, u"value", hex, 32))) return 0;
  // Hexadecimal digits after optional blanks, saturated at the largest 32-bit long.
  ULONGLONG v = 0;
  const WCHAR* p = hex;
  while (*p == u' ' || *p == u'	') ++p;
  for (; *p; ++p) {
    int d;
    if (*p >= u'0' && *p <= u'9') d = *p - u'0';
    else if (*p >= u'a' && *p <= u'f') d = *p - u'a' + 10;
    else if (*p >= u'A' && *p <= u'F') d = *p - u'A' + 10;
    else break;
    // The digits are kept as nibbles, so a packed time code survives: "01453012" becomes
    // 0x01453012, which TimecodeFramesLow reads as 01:45:30:12. Clamping after each digit also
    // keeps the next multiplication far from overflow.
    v = v * 16 + ULONGLONG(d);
    if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
  }
  *value = DWORD(v);
  // Reached also when the text has no hexadecimal digit; the value is then 0.
  return 1;
}

}  // namespace

QK_API HRESULT QkClipMeta_ReadLtcStart(LPCWSTR document, DWORD* start, DWORD* rate) {
  if (!document || !start || !rate) return E_FAIL;
  // The length -1 makes the count include the terminator, so even an empty document gives 1 and a
  // result of 0 is a failure.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, document, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return E_FAIL;
  // Declared before the document object and so destroyed after it, which keeps the text valid for
  // as long as the parser exists.
  std::vector<char> text(size_t(bytes) + 1, 0);
  WideCharToMultiByte(CP_UTF8, 0, document, -1, text.data(), bytes, nullptr, nullptr);
  CQkXML_Document doc;
  HRESULT hr = doc.OpenMemory(text.data(), LONGLONG(std::strlen(text.data())));
  if (SUCCEEDED(hr)) hr = doc.ParseFile();
  if (FAILED(hr)) {
    doc.CloseMemory();
    return hr;
  }
  // From here on each path runs to the CloseMemory at the end, so failures are kept in `hr`
  // instead of returned early.
  hr = E_FAIL;
  tagQKXML_CONTENT* root = doc.GetRoot();
  tagQKXML_CONTENT* table = nullptr;
  if (root && root->type == QKXML_CONTENT_ELEMENT && SUCCEEDED(doc.FindChild(root, u"LtcChangeTable", &table)) && table &&
      table->type == QKXML_CONTENT_ELEMENT) {
    WCHAR fps[32] = {};
    hr = doc.GetAttributeString(&table->element, u"tcFps", fps, 32);
    if (SUCCEEDED(hr)) {
      // The rate is stored before it is checked: with an unsupported rate the caller gets E_FAIL
      // but still sees the number.
      const LONG r = QkTextToLongToken(fps, nullptr);
      *rate = DWORD(r);
      hr = E_FAIL;
      if (r == 24 || r == 25 || r == 30) {
        tQKLIST* children = table->element.content;
        for (INT i = 0; children && i < children->itemCount; ++i) {
          auto* child = reinterpret_cast<tagQKXML_CONTENT**>(children->items)[i];
          if (!child || child->type != QKXML_CONTENT_ELEMENT) continue;
          // The first child that is a change point at frame 0 ends the search. Each child tried
          // before it has set `start` to 0, so the value is meaningful only with S_OK.
          if (ChangePoint(doc, &child->element, start)) {
            hr = S_OK;
            break;
          }
        }
      }
    }
  }
  doc.CloseMemory();
  return hr;
}

QK_API HRESULT QkClipMeta_ReadLtcStartFromFile(HANDLE file, DWORD* start, DWORD* rate) {
  if (BadHandle(file)) return QK_E_FILEOPEN;
  SummaryList list;
  // A file without the "meta" list returns the search error, unlike a list without XML, which is
  // S_OK.
  QK_TRY(LoadSummaryList(file, QkRiffId("meta"), &list.l));
  for (DWORD i = 0; i < list.l.count; ++i) {
    if (list.l.items[i].id != QkRiffId("xml ")) continue;
    // S_OK with `start` and `rate` untouched. Callers must set the rate to 0 beforehand to notice
    // that nothing was read; the same holds when no "xml " item exists.
    if (!list.l.items[i].text) return S_OK;
    return QkClipMeta_ReadLtcStart(list.l.items[i].text, start, rate);
  }
  return S_OK;
}
