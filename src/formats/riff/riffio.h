// File access shared by the chunk layers: exact reads and writes, 64-bit moves, global-heap
// blocks, and the rewrite of a file's tail that keeps the file readable at every moment.
#pragma once
#include <cstring>
#include <memory>
#include <vector>

#include "base/qkapi.h"
#include "base/qkmemory.h"
#include "base/qkresult.h"

namespace qk::riffio {

// ---- positions ------------------------------------------------------------------------------
// The handle's file pointer, or -1 when it cannot be read.
LONGLONG Tell(HANDLE file);
// Moves to an absolute position (0 and above); FALSE when the move fails.
BOOL SeekTo(HANDLE file, LONGLONG position);
// Moves forward by an unsigned distance; a target past the largest position stops there, so the
// next read fails instead of the walk turning back.
void SkipForward(HANDLE file, ULONGLONG distance);
// Moves by a signed distance from the current position (a target before 0 stops at 0).
void SeekBy(HANDLE file, LONGLONG distance);
// The file's length, or -1.
LONGLONG Length(HANDLE file);
// Bytes between the position and the end of the file (0 when unknown).
ULONGLONG BytesLeft(HANDLE file);

// ---- exact reads and writes -----------------------------------------------------------------
// TRUE only when all bytes were read (through QkReadFile) or written.
BOOL ReadExact(HANDLE file, void* buffer, DWORD bytes);
BOOL WriteExact(HANDLE file, const void* data, DWORD bytes);
// The same for 64-bit counts, in pieces.
BOOL ReadExact64(HANDLE file, void* buffer, ULONGLONG bytes);
BOOL WriteExact64(HANDLE file, const void* data, ULONGLONG bytes);
// Writes `bytes` zero bytes.
BOOL WriteZeros(HANDLE file, ULONGLONG bytes);

// ---- global-heap blocks ---------------------------------------------------------------------
// Zero-filled moveable blocks, locked (null when memory runs out), and their release.
inline void* AllocLocked(SIZE_T bytes) { return qk::GlobalAllocLocked(bytes); }
inline void FreeLocked(void* block) { qk::GlobalFreeLocked(block); }
// A copy of a wide text in a new block (null for a null text or when memory runs out).
LPWSTR DupText(LPCWSTR text);
SIZE_T TextLength(LPCWSTR text);

// ---- little- and big-endian fields ----------------------------------------------------------
inline DWORD Le32(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }
inline ULONGLONG Le64(const BYTE* p) { return ULONGLONG(Le32(p)) | ULONGLONG(Le32(p + 4)) << 32; }
inline DWORD Be32(const BYTE* p) { return DWORD(p[3]) | DWORD(p[2]) << 8 | DWORD(p[1]) << 16 | DWORD(p[0]) << 24; }
inline WORD Be16(const BYTE* p) { return WORD(p[0] << 8 | p[1]); }
inline void PutLe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = BYTE(v >> (8 * i));
}
inline void PutLe64(BYTE* p, ULONGLONG v) {
  for (int i = 0; i < 8; ++i) p[i] = BYTE(v >> (8 * i));
}
inline void PutBe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = BYTE(v >> (24 - 8 * i));
}
inline bool SameGuid(const GUID* a, const GUID* b) { return std::memcmp(a, b, sizeof(GUID)) == 0; }
inline ULONGLONG RoundUp(ULONGLONG v, ULONGLONG align) { return (v + align - 1) / align * align; }

// Reads `bytes` into a new block with `read` (a layer's ReadData, which also steps over the
// pad): null and S_OK for 0 bytes; QK_E_FILEREAD, before anything is allocated, when the rest
// of the file cannot hold them; the block released again when the read fails.
template <class Read>
HRESULT ReadAlloc(HANDLE file, DWORD bytes, void** out, Read read) {
  *out = nullptr;
  if (bytes == 0) return S_OK;
  if (bytes > BytesLeft(file)) return QK_E_FILEREAD;
  void* block = AllocLocked(bytes);
  if (!block) return E_OUTOFMEMORY;
  const HRESULT hr = read(file, block, bytes);
  if (FAILED(hr)) FreeLocked(block);
  else *out = block;
  return hr;
}

// Runs a walk on a copy of the caller's bound (null: none) and stores what is left, unless a
// read failed.
template <class Bound, class Walk>
HRESULT Bounded(Bound* bound, Walk walk) {
  Bound local = bound ? *bound : 0;
  const HRESULT hr = walk(bound ? &local : nullptr);
  if (bound && hr != QK_E_FILEREAD) *bound = local;
  return hr;
}

// A 32-bit field at an offset, in the file's byte order.
HRESULT ReadU32At(HANDLE file, LONGLONG at, bool bigEndian, DWORD* value);
HRESULT WriteU32At(HANDLE file, LONGLONG at, bool bigEndian, DWORD value);
// A 12-byte header: id, size and a type (little-endian), and its write to a file.
inline void MakeHeader12(BYTE* h, DWORD id, DWORD size, DWORD type) {
  PutLe32(h, id);
  PutLe32(h + 4, size);
  PutLe32(h + 8, type);
}
HRESULT WriteHeader12(HANDLE file, DWORD id, DWORD size, DWORD type);

// ---- 32-bit chunk walks (RIFF, and IFF with big-endian headers) --------------------------------
// Reads an 8-byte header (id, size) in the file's byte order; FALSE on a short read.
BOOL ReadHeader32(HANDLE file, DWORD* id, DWORD* size, bool bigEndian);
// Lowers a bound by `amount`, never below zero.
inline void Reduce(DWORD* bound, ULONGLONG amount) {
  if (bound) *bound = amount >= *bound ? 0 : DWORD(*bound - amount);
}
// Walks from the position for the chunk with the id: S_OK positioned at its data, with its size
// and the remaining bound (data included) stored; QK_E_NOTFOUND with the remaining bound stored
// when fewer than 8 bytes remain, or at a header whose id is zero (no chunk has one: zero bytes
// there are the end of what was written, or samples), positioned at that header; QK_E_FILEREAD
// (bound not stored) on a short header read. A null bound walks without limit.
HRESULT Find32(HANDLE file, DWORD id, DWORD* size, DWORD* bound, bool bigEndian);

// ---- reading chunk headers ------------------------------------------------------------------
// The headers of a walk read through one buffer that grows as the walk goes on: a walk over many
// small chunks (or over a run of zero bytes) costs a read per block, not a read and two moves per
// header. The file's position is left alone.
class HeaderReader {
 public:
  // `length`: the file's length (-1: read it).
  explicit HeaderReader(HANDLE file, LONGLONG length = -1);
  // The `bytes` (at most 32) at `at`, or null when the file ends before them or a read fails.
  const BYTE* At(ULONGLONG at, DWORD bytes);
  ULONGLONG length() const { return length_; }

 private:
  HANDLE file_;
  ULONGLONG length_ = 0;
  std::vector<BYTE> block_;
  ULONGLONG from_ = 0;
  size_t have_ = 0;
  DWORD next_ = 4096;
};

// A header whose id is all zero bytes ends every walk.
inline bool ZeroId(const BYTE* header, DWORD idBytes) {
  for (DWORD i = 0; i < idBytes; ++i)
    if (header[i]) return false;
  return true;
}

// ---- the chunk index of a form ------------------------------------------------------------------
// The top-level chunks of a RIFF or Wave64 form, walked once: loads that take several chunks look
// them up here instead of walking the form again for each. The first bytes of the file are read in
// one go and the chunks that lie inside them are read from there.
class ChunkIndex {
 public:
  struct Entry {
    BYTE id[16];         // the 4-byte id (RIFF) or the GUID (Wave64)
    ULONGLONG at;        // offset of the header
    ULONGLONG size;      // data size (without pad)
    BYTE type[4];        // a RIFF LIST's list type (zero for other chunks, or when not read)
  };
  // Reads the file header and walks the form's chunks within its size field, as the layers' finds
  // do: S_OK (also when the walk ended on a short header: Find then answers QK_E_FILEREAD for a
  // chunk not met before); QK_E_NORIFFHEADER; QK_E_FILEREAD when the file header is cut.
  HRESULT Build(HANDLE file, bool wave64);
  bool wave64() const { return wave64_; }
  // The form type: the 4-byte id, or the GUID.
  const BYTE* form() const { return form_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // The first chunk with the id (RIFF) or GUID (Wave64): S_OK; QK_E_NOTFOUND; QK_E_FILEREAD when
  // the walk was cut short before it.
  HRESULT Find(DWORD id, const Entry** entry) const;
  HRESULT Find(const GUID* id, const Entry** entry) const;
  // Reads `bytes` (at most the chunk's data) from the start of a chunk's data: FALSE on a short read.
  BOOL Read(HANDLE file, const Entry& entry, void* buffer, ULONGLONG bytes) const;
  // Bytes of the file from the chunk's data on.
  ULONGLONG Available(const Entry& entry) const;

 private:
  bool wave64_ = false;
  bool cut_ = false;
  BYTE form_[16] = {};
  ULONGLONG length_ = 0;
  std::vector<Entry> entries_;
  std::vector<BYTE> head_;
};

// ---- rewriting the tail of a container --------------------------------------------------------
// How a container frames its chunks.
struct Container {
  DWORD header;        // bytes of a chunk header (8, or 24 for Wave64)
  DWORD align;         // chunks start at multiples of this (2, or 8 for Wave64)
  ULONGLONG maxEnd;    // the largest form end that the size field can describe
  ULONGLONG firstChunk;  // offset of the first chunk after the file header
  // The offset where the form ends by its size field.
  HRESULT (*readEnd)(HANDLE file, ULONGLONG* end);
  // Writes the size field of a form that ends at `end`.
  HRESULT (*writeEnd)(HANDLE file, ULONGLONG end);
  // A filler chunk header (`header` bytes) for a filler that spans `total` bytes, header included.
  void (*filler)(BYTE* out, ULONGLONG total);
  DWORD idBytes;       // 4, or 16 for Wave64 (a GUID); the size field follows the id
  bool bigEndian;      // IFF
  const void* fileId;  // the id the file starts with ("RIFF", "FORM", the Wave64 GUID)
  const void* audio;   // the id of the chunk that holds the samples ("data", "SSND", the GUID)
};

// A chunk header's data size (without the pad), and the bytes a chunk of that size spans with its
// header and pad (saturating).
ULONGLONG HeaderDataSize(const Container& kind, const BYTE* header);
ULONGLONG ChunkExtent(const Container& kind, ULONGLONG dataSize);

// A change of a rewrite: the old file's bytes [at, at + length) give way to `bytes`.
struct Edit {
  ULONGLONG at = 0;
  ULONGLONG length = 0;
  std::vector<BYTE> bytes;
};

// ---- where a form's chunks end --------------------------------------------------------------------
// Where the chunks of a form end in the file, and so where chunks added to it go: the one rule of
// every writer that appends to a RIFF, Wave64 or IFF form. The form's size field is not taken on
// trust. A recording that stopped early leaves it at the end of the header, or at 0, with the data
// chunk's size maybe 0 too: the samples then run to the end of the file, and chunks go after them
// (the data chunk's size is set to what the file holds). A form that ends before its last chunk
// ends gets its chunks after that chunk. A form, or a chunk in it, that claims bytes the file does
// not hold is damaged: nothing can be added to it without landing inside what some reader takes
// for samples, and the writers refuse it.
struct FormLayout {
  ULONGLONG length = 0;    // of the file
  ULONGLONG formEnd = 0;   // by the size field
  ULONGLONG end = 0;       // where added chunks go
  bool unfinished = false; // the size field ends at or before the header of the samples' chunk
  bool cut = false;        // the walk met a header the file does not hold
  bool samplesToEnd = false;  // unfinished, with an empty data chunk: every byte after it is samples
  bool hasAudio = false;
  ChunkIndex::Entry audio{};  // the samples' chunk (its size as fixed below)
  // The top-level chunks in front of `end`, in file order (a RIFF LIST with its list type).
  std::vector<ChunkIndex::Entry> chunks;
  std::vector<Edit> fixes;  // the samples' chunk's size field, when it is set to what the file holds
  // S_OK, or QK_E_FILEREAD when chunks cannot be added (see above).
  HRESULT Appendable() const { return end > RoundUp(length, align) || cut ? QK_E_FILEREAD : S_OK; }
  ULONGLONG align = 2;
};
// Reads the layout: QK_E_NORIFFHEADER when the file does not start with the container's id,
// QK_E_FILEREAD when its header is cut, QK_E_MAXFILESIZE when the samples' chunk cannot be given
// its size.
HRESULT ReadFormLayout(HANDLE file, const Container& kind, FormLayout* out);

// Every change below builds the new file beside the old one and renames it over it in one step
// (QkPlat_BeginFileReplacement): killed or failing at any point, the file holds its old content
// or its new content whole, and the handle refers to the new file afterwards. A file that cannot
// be replaced so (read-only, no longer under its name, a folder without write access) is left
// alone with QK_E_FILEWRITE.

// Keeps the form's size field as the old file has it.
constexpr ULONGLONG kKeepEnd = ~0ull;

// Writes the first `keep` bytes of the file with the edits (non-overlapping, in old offsets; an
// edit past `keep` is reached with zero bytes) applied, then the form's size field for a form
// ending at `newEnd` (unless kKeepEnd), and replaces the file by the result. The position ends at
// the new end of the file.
HRESULT Rewrite(HANDLE file, const Container& kind, std::vector<Edit> edits, ULONGLONG keep, ULONGLONG newEnd);
// The edit that turns the chunk at `at` into a filler spanning `total` bytes.
Edit FillerEdit(const Container& kind, ULONGLONG at, ULONGLONG total);

// Replaces the `length` bytes at `start` (a chunk, or nothing) by `insertBytes` bytes (whole
// chunks, or nothing), moving everything after them, and sets the form's size field. Results:
// S_OK; QK_E_MAXFILESIZE (nothing written) when the size field cannot describe the new layout;
// QK_E_FILEREAD when the form claims more bytes than the file holds or a read fails;
// QK_E_FILEWRITE; E_OUTOFMEMORY. On success the position is at the new end of the file.
HRESULT RewriteTail(HANDLE file, const Container& kind, ULONGLONG start, ULONGLONG length, const BYTE* insert,
                    ULONGLONG insertBytes);

// Turns the `length` bytes at `start` into one filler chunk (the file keeps its length).
HRESULT MakeFiller(HANDLE file, const Container& kind, ULONGLONG start, ULONGLONG length);

// Replaces the `length` bytes at `start` (a chunk) by `bytes` bytes of whole chunks followed by a
// filler over the rest, without moving anything: `bytes` is `length`, or at most `length` less a
// chunk header. E_INVALIDARG when the new chunks do not fit so; the position is left after the
// stretch.
HRESULT ReplaceInPlace(HANDLE file, const Container& kind, ULONGLONG start, ULONGLONG length, const BYTE* chunks,
                       ULONGLONG bytes);

// Writes whole chunks at `at` (at or past the form's end by its size field) and makes the form end
// after them. QK_E_MAXFILESIZE (nothing written) when the size field cannot describe the new end.
// The position is left after the chunks.
HRESULT AppendChunks(HANDLE file, const Container& kind, ULONGLONG at, const BYTE* chunks, ULONGLONG bytes);

// A change made by writers that work on a file handle in place (append, update sizes, rewrite):
// Begin copies the whole file beside it (with edits, when given, applied on the way: deletions
// cost nothing more), the writers work on the copy's handle, and Commit renames the copy over the
// file in one step (QkPlat_BeginFileReplacement), so that the file holds its old content or its
// new content whole at every moment. Without a Commit the copy is removed. After Commit the
// file's position is where the copy's was. Every change the layers make to the copy (Rewrite and
// all built on it, and a StagedFile on the copy itself) is made in place: one copy per change,
// however many chunks it touches. A change to the copy that fails half-way makes its commit fail.
class StagedFile {
 public:
  explicit StagedFile(HANDLE file);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // QK_E_FILEREAD when the file cannot be read, QK_E_FILEWRITE when the copy cannot be made.
  HRESULT Begin();
  // The copy is the file with the edits applied (non-overlapping, in old offsets) and, unless
  // kKeepEnd, the size field of a form that ends at `newEnd`; `kind` may be null without either.
  HRESULT Begin(const Container* kind, std::vector<Edit> edits, ULONGLONG newEnd);
  HANDLE handle() const;
  // A change on the copy failed: when the file was itself a copy, its commit is refused.
  void Failed();
  HRESULT Commit();

 private:
  HANDLE file_;
  bool within_ = false;  // the file is itself a staged copy
  std::unique_ptr<class Stager> stager_;
};

// Runs `change` on a staged copy of the file and commits it when the change succeeds; the file is
// left as it was otherwise.
template <class Change>
HRESULT Staged(HANDLE file, Change change) {
  StagedFile staged(file);
  HRESULT hr = staged.Begin();
  if (SUCCEEDED(hr)) hr = change(staged.handle());
  if (SUCCEEDED(hr)) {
    const HRESULT committed = staged.Commit();
    if (FAILED(committed)) hr = committed;
  } else {
    staged.Failed();
  }
  return hr;
}

// A new file made whole at a path (a sidecar): `write` fills a temporary file beside it, which
// then takes the path in one step (QkPlat_BeginFileCreation). Failing, the path keeps what it
// held and the temporary goes; a killed writer's temporary goes at the next write beside the path.
// Open and rename failures give the translated system error.
HANDLE BeginCreation(LPCWSTR path, HRESULT* hr);
HRESULT FinishCreation(HANDLE staged, LPCWSTR path, HRESULT hr);
template <class Write>
HRESULT CreateWhole(LPCWSTR path, Write write) {
  HRESULT hr = S_OK;
  HANDLE staged = BeginCreation(path, &hr);
  if (FAILED(hr)) return hr;
  hr = write(staged);
  if (SUCCEEDED(hr) && !FlushFileBuffers(staged)) hr = QK_E_FILEWRITE;
  return FinishCreation(staged, path, hr);
}

// The containers of the layers (RIFF: qkriff.cpp, Wave64: qkriff64.cpp, IFF: qkiff.cpp).
extern const Container kRiffContainer;
extern const Container kW64Container;
extern const Container kIffContainer;

// Test hook: called before the staged file is made, before every write to it and before the
// rename (step counts from 0 for each rewrite); a hook that answers FALSE makes that step fail.
using WriteHook = BOOL (*)(int step);
void SetWriteHook(WriteHook hook);
// Test control: the most bytes one step of a copy moves (0: the default of 1 MiB).
void SetCopyBlock(DWORD bytes);

}  // namespace qk::riffio
