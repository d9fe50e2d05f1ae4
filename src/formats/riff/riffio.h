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
// when fewer than 8 bytes remain; QK_E_FILEREAD (bound not stored) on a short header read. A
// null bound walks without limit.
HRESULT Find32(HANDLE file, DWORD id, DWORD* size, DWORD* bound, bool bigEndian);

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
  HRESULT Header(HANDLE file, ULONGLONG at, BYTE* out, DWORD bytes);
  bool wave64_ = false;
  bool cut_ = false;
  BYTE form_[16] = {};
  ULONGLONG length_ = 0;
  std::vector<Entry> entries_;
  std::vector<BYTE> head_;
};

// ---- rewriting the tail of a container --------------------------------------------------------
// How a container frames its chunks, for RewriteTail.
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
};

// Every change below builds the new file beside the old one and renames it over it in one step
// (QkPlat_BeginFileReplacement): killed or failing at any point, the file holds its old content
// or its new content whole, and the handle refers to the new file afterwards. A file that cannot
// be replaced so (read-only, no longer under its name, a folder without write access) is left
// alone with QK_E_FILEWRITE.

// A change of a rewrite: the old file's bytes [at, at + length) give way to `bytes`.
struct Edit {
  ULONGLONG at = 0;
  ULONGLONG length = 0;
  std::vector<BYTE> bytes;
};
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
// Begin copies the whole file beside it, the writers work on the copy's handle, and Commit renames
// the copy over the file in one step (QkPlat_BeginFileReplacement), so that the file holds its old
// content or its new content whole at every moment. Without a Commit the copy is removed. After
// Commit the file's position is where the copy's was.
class StagedFile {
 public:
  explicit StagedFile(HANDLE file);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // QK_E_FILEREAD when the file cannot be read, QK_E_FILEWRITE when the copy cannot be made.
  HRESULT Begin();
  HANDLE handle() const;
  HRESULT Commit();

 private:
  HANDLE file_;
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
  }
  return hr;
}

// The containers of the layers (RIFF: qkriff.cpp, Wave64: qkriff64.cpp).
extern const Container kRiffContainer;
extern const Container kW64Container;

// Test hook: called before the staged file is made, before every write to it and before the
// rename (step counts from 0 for each rewrite); a hook that answers FALSE makes that step fail.
using WriteHook = BOOL (*)(int step);
void SetWriteHook(WriteHook hook);
// Test control: the most bytes one step of a copy moves (0: the default of 1 MiB).
void SetCopyBlock(DWORD bytes);

}  // namespace qk::riffio
