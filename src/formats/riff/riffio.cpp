#include "formats/riff/riffio.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include "base/qkfileops.h"
#include "base/qkwin32err.h"
#include "formats/riff/qkriff64.h"
#include "platform/qkwin.h"
#include "base/qkresult.h"

namespace qk::riffio {

namespace {

constexpr LONGLONG kMaxPosition = 0x7FFFFFFFFFFFFFFFll;

WriteHook g_hook = nullptr;
DWORD g_block = 0;

}  // namespace

LONGLONG Tell(HANDLE file) {
  LARGE_INTEGER zero{}, now{};
  if (!SetFilePointerEx(file, zero, &now, FILE_CURRENT)) return -1;
  return now.QuadPart;
}

BOOL SeekTo(HANDLE file, LONGLONG position) {
  if (position < 0) return FALSE;
  LARGE_INTEGER to{};
  to.QuadPart = position;
  return SetFilePointerEx(file, to, nullptr, FILE_BEGIN);
}

void SkipForward(HANDLE file, ULONGLONG distance) {
  const LONGLONG now = Tell(file);
  if (now < 0) return;
  const ULONGLONG room = ULONGLONG(kMaxPosition - now);
  SeekTo(file, distance > room ? kMaxPosition : now + LONGLONG(distance));
}

void SeekBy(HANDLE file, LONGLONG distance) {
  const LONGLONG now = Tell(file);
  if (now < 0) return;
  if (distance >= 0) {
    SkipForward(file, ULONGLONG(distance));
    return;
  }
  SeekTo(file, distance < -now ? 0 : now + distance);
}

LONGLONG Length(HANDLE file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return -1;
  return size.QuadPart;
}

ULONGLONG BytesLeft(HANDLE file) {
  const LONGLONG now = Tell(file), size = Length(file);
  return now >= 0 && size > now ? ULONGLONG(size - now) : 0;
}

BOOL ReadExact(HANDLE file, void* buffer, DWORD bytes) {
  if (bytes == 0) return TRUE;
  DWORD got = 0;
  return QkReadFile(file, buffer, bytes, &got, nullptr) && got == bytes;
}

BOOL WriteExact(HANDLE file, const void* data, DWORD bytes) {
  if (bytes == 0) return TRUE;
  DWORD put = 0;
  return WriteFile(file, data, bytes, &put, nullptr) && put == bytes;
}

BOOL ReadExact64(HANDLE file, void* buffer, ULONGLONG bytes) {
  auto* p = static_cast<BYTE*>(buffer);
  while (bytes) {
    const DWORD step = DWORD(std::min<ULONGLONG>(bytes, 0x40000000u));
    if (!ReadExact(file, p, step)) return FALSE;
    p += step;
    bytes -= step;
  }
  return TRUE;
}

BOOL WriteExact64(HANDLE file, const void* data, ULONGLONG bytes) {
  auto* p = static_cast<const BYTE*>(data);
  while (bytes) {
    const DWORD step = DWORD(std::min<ULONGLONG>(bytes, 0x40000000u));
    if (!WriteExact(file, p, step)) return FALSE;
    p += step;
    bytes -= step;
  }
  return TRUE;
}

BOOL WriteZeros(HANDLE file, ULONGLONG bytes) {
  static const BYTE zeros[1024] = {};
  while (bytes) {
    const DWORD step = DWORD(std::min<ULONGLONG>(bytes, sizeof zeros));
    if (!WriteExact(file, zeros, step)) return FALSE;
    bytes -= step;
  }
  return TRUE;
}

SIZE_T TextLength(LPCWSTR text) {
  SIZE_T n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

LPWSTR DupText(LPCWSTR text) {
  if (!text) return nullptr;
  const SIZE_T n = TextLength(text);
  auto* copy = static_cast<LPWSTR>(AllocLocked((n + 1) * sizeof(WCHAR)));
  if (copy) std::memcpy(copy, text, n * sizeof(WCHAR));
  return copy;
}

HRESULT ReadU32At(HANDLE file, LONGLONG at, bool bigEndian, DWORD* value) {
  BYTE b[4];
  if (!SeekTo(file, at) || !ReadExact(file, b, 4)) return QK_E_FILEREAD;
  *value = bigEndian ? Be32(b) : Le32(b);
  return S_OK;
}

HRESULT WriteU32At(HANDLE file, LONGLONG at, bool bigEndian, DWORD value) {
  BYTE b[4];
  if (bigEndian) PutBe32(b, value);
  else PutLe32(b, value);
  return SeekTo(file, at) && WriteExact(file, b, 4) ? S_OK : QK_E_FILEWRITE;
}

HRESULT WriteHeader12(HANDLE file, DWORD id, DWORD size, DWORD type) {
  BYTE h[12];
  MakeHeader12(h, id, size, type);
  return WriteExact(file, h, 12) ? S_OK : QK_E_FILEWRITE;
}

BOOL ReadHeader32(HANDLE file, DWORD* id, DWORD* size, bool bigEndian) {
  BYTE h[8];
  if (!ReadExact(file, h, sizeof h)) return FALSE;
  *id = bigEndian ? Be32(h) : Le32(h);
  *size = bigEndian ? Be32(h + 4) : Le32(h + 4);
  return TRUE;
}

// ---- reading chunk headers ---------------------------------------------------------------------

HeaderReader::HeaderReader(HANDLE file, LONGLONG length) : file_(file) {
  if (length < 0) length = Length(file);
  length_ = length < 0 ? 0 : ULONGLONG(length);
}

const BYTE* HeaderReader::At(ULONGLONG at, DWORD bytes) {
  if (at >= from_ && at - from_ <= have_ && have_ - (at - from_) >= bytes) return block_.data() + (at - from_);
  if (at > length_ || length_ - at < bytes) return nullptr;
  // Each new block is twice the last, up to 1 MiB: a walk over a few chunks reads a little, a walk
  // over thousands reads in large blocks.
  const size_t want = size_t(std::min<ULONGLONG>(std::max<DWORD>(next_, bytes), length_ - at));
  next_ = std::min<DWORD>(next_ * 2, 1u << 20);
  if (block_.size() < want) block_.resize(want);
  have_ = 0;
  if (!SeekTo(file_, LONGLONG(at)) || !ReadExact(file_, block_.data(), DWORD(want))) return nullptr;
  from_ = at;
  have_ = want;
  return block_.data();
}

namespace {

// The position after a chunk of `extent` bytes at `at`; past the largest position it stops there,
// so that the next header read fails instead of the walk turning back.
ULONGLONG Beyond(ULONGLONG at, ULONGLONG extent) {
  const ULONGLONG limit = ULONGLONG(kMaxPosition);
  return at > limit || extent > limit - at ? limit : at + extent;
}

}  // namespace

HRESULT Find32(HANDLE file, DWORD id, DWORD* size, DWORD* bound, bool bigEndian) {
  DWORD local = bound ? *bound : 0;
  DWORD* b = bound ? &local : nullptr;
  const LONGLONG start = Tell(file);
  if (start < 0) return QK_E_FILEREAD;
  HeaderReader reader(file);
  ULONGLONG at = ULONGLONG(start);
  for (;;) {
    if (b && *b < 8) {
      *bound = local;
      SeekTo(file, LONGLONG(at));
      return QK_E_NOTFOUND;
    }
    const BYTE* h = reader.At(at, 8);
    if (!h) {
      SeekTo(file, LONGLONG(std::max(at, reader.length())));
      return QK_E_FILEREAD;
    }
    if (ZeroId(h, 4)) {
      if (bound) *bound = local;
      SeekTo(file, LONGLONG(at));
      return QK_E_NOTFOUND;
    }
    const DWORD got = bigEndian ? Be32(h) : Le32(h), bytes = bigEndian ? Be32(h + 4) : Le32(h + 4);
    Reduce(b, 8);
    at += 8;
    if (got == id) {
      if (size) *size = bytes;
      if (bound) *bound = local;
      return SeekTo(file, LONGLONG(at)) ? S_OK : QK_E_FILEREAD;
    }
    const ULONGLONG padded = ULONGLONG(bytes) + (bytes & 1);
    at = Beyond(at, padded);
    Reduce(b, padded);
  }
}

ULONGLONG HeaderDataSize(const Container& kind, const BYTE* header) {
  if (kind.header == 24) {
    const ULONGLONG field = Le64(header + 16);
    return field < 24 ? 0 : field - 24;
  }
  return kind.bigEndian ? Be32(header + 4) : Le32(header + 4);
}

ULONGLONG ChunkExtent(const Container& kind, ULONGLONG dataSize) {
  const ULONGLONG a = kind.align;
  if (dataSize > ~0ull - kind.header - a) return ~0ull;
  return kind.header + RoundUp(dataSize, a);
}

// ---- the chunk index ------------------------------------------------------------------------------

namespace {
// What the index reads in one go from the start of the file: headers, format and metadata chunks
// of ordinary files sit there.
constexpr DWORD kHeadBytes = 64 * 1024;
}  // namespace

HRESULT ChunkIndex::Build(HANDLE file, bool wave64) {
  wave64_ = wave64;
  cut_ = false;
  entries_.clear();
  const LONGLONG length = Length(file);
  if (length < 0) return QK_E_FILEREAD;
  length_ = ULONGLONG(length);
  head_.resize(size_t(std::min<ULONGLONG>(length_, kHeadBytes)));
  if (!SeekTo(file, 0) || !ReadExact(file, head_.data(), DWORD(head_.size()))) return QK_E_FILEREAD;
  const DWORD h = wave64 ? 24 : 8, first = wave64 ? 40 : 12;
  if (head_.size() < h) return QK_E_FILEREAD;
  if (wave64 ? !SameGuid(reinterpret_cast<const GUID*>(head_.data()), &QK_W64_RIFF)
             : Le32(head_.data()) != 0x46464952u /* RIFF */)
    return QK_E_NORIFFHEADER;
  if (head_.size() < first) return QK_E_FILEREAD;
  std::memcpy(form_, head_.data() + (wave64 ? 24 : 8), wave64 ? 16 : 4);
  // The bound of the form's chunks, as the layers' walks count it.
  ULONGLONG bound;
  if (wave64) {
    const ULONGLONG field = Le64(head_.data() + 16);
    const ULONGLONG data = field < 24 ? 0 : field - 24;
    bound = std::min<ULONGLONG>(data < 16 ? 0 : data - 16, 0x7FFFFFFFFFFFFFFFull);
  } else {
    const DWORD field = Le32(head_.data() + 4);
    bound = field < 4 ? 0 : field - 4;
  }
  ULONGLONG at = first;
  HeaderReader reader(file, LONGLONG(length_));
  while (bound >= h) {
    BYTE header[24];
    if (at + h <= head_.size()) {
      std::memcpy(header, head_.data() + at, h);
    } else if (const BYTE* got = reader.At(at, h)) {
      std::memcpy(header, got, h);
    } else {
      cut_ = true;
      break;
    }
    if (ZeroId(header, wave64 ? 16 : 4)) break;
    Entry e{};
    std::memcpy(e.id, header, wave64 ? 16 : 4);
    e.at = at;
    ULONGLONG padded;
    if (wave64) {
      const ULONGLONG field = Le64(header + 16);
      e.size = field < 24 ? 0 : field - 24;
      padded = e.size > ~0ull - 7 ? ~0ull & ~7ull : (e.size + 7) & ~7ull;
    } else {
      e.size = Le32(header + 4);
      padded = e.size + (e.size & 1);
    }
    entries_.push_back(e);
    bound -= h;
    bound = padded >= bound ? 0 : bound - padded;
    if (padded > ~0ull - at - h) break;
    at += h + padded;
  }
  return S_OK;
}

HRESULT ChunkIndex::Find(DWORD id, const Entry** entry) const {
  BYTE want[4];
  PutLe32(want, id);
  for (const Entry& e : entries_)
    if (std::memcmp(e.id, want, 4) == 0) {
      *entry = &e;
      return S_OK;
    }
  return cut_ ? QK_E_FILEREAD : QK_E_NOTFOUND;
}

HRESULT ChunkIndex::Find(const GUID* id, const Entry** entry) const {
  for (const Entry& e : entries_)
    if (std::memcmp(e.id, id, 16) == 0) {
      *entry = &e;
      return S_OK;
    }
  return cut_ ? QK_E_FILEREAD : QK_E_NOTFOUND;
}

ULONGLONG ChunkIndex::Available(const Entry& e) const {
  const ULONGLONG data = e.at + (wave64_ ? 24 : 8);
  return length_ > data ? length_ - data : 0;
}

BOOL ChunkIndex::Read(HANDLE file, const Entry& e, void* buffer, ULONGLONG bytes) const {
  if (bytes > e.size) return FALSE;
  const ULONGLONG data = e.at + (wave64_ ? 24 : 8);
  if (data + bytes <= head_.size()) {
    std::memcpy(buffer, head_.data() + data, size_t(bytes));
    return TRUE;
  }
  return SeekTo(file, LONGLONG(data)) && ReadExact64(file, buffer, bytes);
}

// ---- where a form's chunks end -------------------------------------------------------------------

namespace {

enum class WalkEnd { Limit, Zero, File, Audio };

// Walks the top-level chunks from the first while their headers end at or before `limit`, adding
// them to `chunks`; with `toAudio` it stops after the samples' chunk. Where it stopped, and why.
WalkEnd WalkForm(HeaderReader& reader, const Container& kind, ULONGLONG limit, bool toAudio,
                 std::vector<ChunkIndex::Entry>* chunks, ULONGLONG* at) {
  const DWORD h = kind.header;
  const bool riff = h == 8 && !kind.bigEndian;
  *at = kind.firstChunk;
  for (;;) {
    if (*at > limit || limit - *at < h) return WalkEnd::Limit;
    const BYTE* header = reader.At(*at, h);
    if (!header) return WalkEnd::File;
    if (ZeroId(header, kind.idBytes)) return WalkEnd::Zero;
    ChunkIndex::Entry e{};
    std::memcpy(e.id, header, kind.idBytes);
    e.at = *at;
    e.size = HeaderDataSize(kind, header);
    const bool audio = std::memcmp(header, kind.audio, kind.idBytes) == 0;
    if (riff && Le32(e.id) == 0x5453494Cu /* LIST */ && e.size >= 4)
      if (const BYTE* type = reader.At(*at + 8, 4)) std::memcpy(e.type, type, 4);
    chunks->push_back(e);
    const ULONGLONG extent = ChunkExtent(kind, e.size);
    *at = extent > ~0ull - *at ? ~0ull : *at + extent;
    if (toAudio && audio) return WalkEnd::Audio;
  }
}

// The size field of a chunk header at `at` set to `dataSize`.
Edit SizeEdit(const Container& kind, ULONGLONG at, ULONGLONG dataSize) {
  Edit e{at + kind.idBytes, kind.header - kind.idBytes, std::vector<BYTE>(kind.header - kind.idBytes)};
  if (kind.header == 24) PutLe64(e.bytes.data(), dataSize + 24);
  else if (kind.bigEndian) PutBe32(e.bytes.data(), DWORD(dataSize));
  else PutLe32(e.bytes.data(), DWORD(dataSize));
  return e;
}

}  // namespace

HRESULT ReadFormLayout(HANDLE file, const Container& kind, FormLayout* out) {
  *out = FormLayout{};
  const LONGLONG length = Length(file);
  if (length < 0) return QK_E_FILEREAD;
  const ULONGLONG n = ULONGLONG(length);
  HeaderReader reader(file, length);
  const BYTE* head = reader.At(0, kind.idBytes);
  if (!head) return QK_E_FILEREAD;
  if (std::memcmp(head, kind.fileId, kind.idBytes) != 0) return QK_E_NORIFFHEADER;
  if (n < kind.firstChunk) return QK_E_FILEREAD;
  QK_TRY(kind.readEnd(file, &out->formEnd));
  out->length = n;
  out->align = kind.align;
  const ULONGLONG h = kind.header;
  // The samples' chunk, found by walking the file's chunks as far as they go: the form's size may
  // end before it.
  std::vector<ChunkIndex::Entry> front;
  ULONGLONG at = 0;
  if (WalkForm(reader, kind, n, true, &front, &at) == WalkEnd::Audio) {
    out->hasAudio = true;
    out->audio = front.back();
    out->unfinished = out->audio.at + h >= out->formEnd;
  }
  if (out->unfinished && out->audio.size == 0) {
    // A data chunk left empty by a recorder that stopped: every byte after its header is samples.
    out->samplesToEnd = true;
    const ULONGLONG samples = n - (out->audio.at + h);
    if (samples) {
      if (out->audio.at + h + samples > kind.maxEnd) return QK_E_MAXFILESIZE;
      out->fixes.push_back(SizeEdit(kind, out->audio.at, samples));
      out->audio.size = samples;
      front.back().size = samples;
    }
    out->chunks = std::move(front);
    out->end = RoundUp(n, kind.align);
    return S_OK;
  }
  // Otherwise the walk of the form's chunks ends where they do: at the form's end by its size, or
  // after a chunk that runs past it, or before scrap shorter than a header (which a reader would
  // take for the header of a chunk covering what follows), or at a zero header. An unfinished form
  // is walked to the end of the file.
  const ULONGLONG limit = out->unfinished ? n : out->formEnd;
  switch (WalkForm(reader, kind, limit, false, &out->chunks, &at)) {
    case WalkEnd::File:
      // A header the form holds and the file does not: the form claims bytes the file lacks.
      out->cut = true;
      out->end = limit;
      break;
    default:
      out->end = at;
      break;
  }
  for (const ChunkIndex::Entry& e : out->chunks)
    if (std::memcmp(e.id, kind.audio, kind.idBytes) == 0) {
      out->hasAudio = true;
      out->audio = e;
      break;
    }
  return S_OK;
}

// ---- staged rewrites ---------------------------------------------------------------------------
// Every change that the chunk layers make to an existing file builds the whole new file beside it
// and renames it over the old one in one step. Nothing of the old file is written in place: a
// process killed at any moment (or a write failing) leaves the old file as it was, or the new one
// whole, so every reader sees one of the two. A temporary file left by a killed writer is
// removed by the next rewrite beside the same file. The cost is one copy of the file per change;
// an in-place shortcut (for a same-size chunk body, say) was left out on purpose: a reader can
// meet such a body half-written, and a killed write cannot be told from a finished one.

void SetWriteHook(WriteHook hook) { g_hook = hook; }
void SetCopyBlock(DWORD bytes) { g_block = bytes; }


// One staged rewrite: every write, flush and the final rename pass the test hook first.
class Stager {
 public:
  Stager(HANDLE file, ULONGLONG largest) : file_(file) {
    if (largest > sizeof small_) {
      const DWORD want = DWORD(std::min<ULONGLONG>(largest, kBig));
      buffer_.reset(new (std::nothrow) BYTE[want]);
      if (buffer_) {
        block_ = buffer_.get();
        blockSize_ = want;
      }
    }
    if (g_block && g_block < blockSize_) blockSize_ = g_block;
  }
  ~Stager() {
    if (staged_ != INVALID_HANDLE_VALUE) QkPlat_AbandonFileReplacement(staged_);
  }

  bool Allowed() { return !g_hook || g_hook(step_++); }

  HRESULT Begin() {
    if (!Allowed()) return QK_E_FILEWRITE;
    staged_ = QkPlat_BeginFileReplacement(file_);
    return staged_ == INVALID_HANDLE_VALUE ? QK_E_FILEWRITE : S_OK;
  }
  HANDLE staged() const { return staged_; }

  HRESULT Write(const void* data, ULONGLONG bytes) {
    if (!bytes) return S_OK;
    return Allowed() && WriteExact64(staged_, data, bytes) ? S_OK : QK_E_FILEWRITE;
  }
  HRESULT Zeros(ULONGLONG bytes) {
    if (!bytes) return S_OK;
    return Allowed() && WriteZeros(staged_, bytes) ? S_OK : QK_E_FILEWRITE;
  }
  // Copies `bytes` of the old file from `from` to the end of the staged one.
  HRESULT Copy(ULONGLONG from, ULONGLONG bytes) {
    if (bytes && !SeekTo(file_, LONGLONG(from))) return QK_E_FILEREAD;
    while (bytes) {
      const DWORD step = DWORD(std::min<ULONGLONG>(bytes, blockSize_));
      if (!ReadExact(file_, block_, step)) return QK_E_FILEREAD;
      QK_TRY(Write(block_, step));
      bytes -= step;
    }
    return S_OK;
  }
  HRESULT SetEnd(const Container& kind, ULONGLONG end) {
    if (!Allowed()) return QK_E_FILEWRITE;
    return kind.writeEnd(staged_, end);
  }
  HRESULT Commit() {
    if (!Allowed() || !QkPlat_CommitFileReplacement(file_, staged_)) return QK_E_FILEWRITE;
    CloseHandle(staged_);
    staged_ = INVALID_HANDLE_VALUE;
    return S_OK;
  }

 private:
  static constexpr DWORD kBig = 1u << 20;
  HANDLE file_;
  HANDLE staged_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<BYTE[]> buffer_;
  BYTE small_[4096];
  BYTE* block_ = small_;
  DWORD blockSize_ = sizeof small_;
  int step_ = 0;
};

// ---- staged copies ------------------------------------------------------------------------------
// The copies that StagedFile hands to writers. A change to such a copy is made in place (nobody
// else sees it before the commit renames it over the file), so a write that deletes, rewrites and
// appends several chunks copies the file once. A change to a copy that fails half-way marks it
// damaged, and its commit is refused.
namespace {

struct StagedCopy {
  HANDLE handle;
  bool damaged;
};
std::mutex g_copiesLock;
std::vector<StagedCopy> g_copies;

StagedCopy* FindCopy(HANDLE h) {
  for (StagedCopy& c : g_copies)
    if (c.handle == h) return &c;
  return nullptr;
}
bool IsStagedCopy(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_copiesLock);
  return FindCopy(h) != nullptr;
}
void MarkDamaged(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_copiesLock);
  if (StagedCopy* c = FindCopy(h)) c->damaged = true;
}
bool IsDamaged(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_copiesLock);
  const StagedCopy* c = FindCopy(h);
  return c && c->damaged;
}
void AddCopy(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_copiesLock);
  g_copies.push_back({h, false});
}
void DropCopy(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_copiesLock);
  for (size_t i = 0; i < g_copies.size(); ++i)
    if (g_copies[i].handle == h) {
      g_copies.erase(g_copies.begin() + LONGLONG(i));
      return;
    }
}

// Sorts the edits and checks that none overlaps the next; the largest stretch of old bytes between
// them (and after them, up to `keep`).
HRESULT SortEdits(std::vector<Edit>& edits, ULONGLONG keep, ULONGLONG* largest) {
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
  ULONGLONG at = 0;
  *largest = 0;
  for (const Edit& e : edits) {
    if (e.at < at || e.at + e.length < e.at) return E_INVALIDARG;  // overlapping
    *largest = std::max(*largest, e.at - at);
    at = e.at + e.length;
  }
  *largest = std::max(*largest, keep > at ? keep - at : 0);
  return S_OK;
}

// Writes the first `keep` bytes of the old file with the (sorted) edits applied to the stager's new
// file, then the form's end.
HRESULT CopyEdited(Stager& w, const Container* kind, const std::vector<Edit>& edits, ULONGLONG keep,
                   ULONGLONG newEnd) {
  ULONGLONG at = 0;
  for (const Edit& e : edits) {
    // The old bytes up to the edit (zeros for a pad byte that the old file lacks).
    if (e.at > at) {
      const ULONGLONG old = keep > at ? std::min(keep, e.at) - at : 0;
      QK_TRY(w.Copy(at, old));
      QK_TRY(w.Zeros(e.at - at - old));
    }
    QK_TRY(w.Write(e.bytes.data(), e.bytes.size()));
    at = std::max(at, e.at + e.length);
  }
  if (keep > at) QK_TRY(w.Copy(at, keep - at));
  if (newEnd != kKeepEnd && kind) QK_TRY(w.SetEnd(*kind, newEnd));
  return S_OK;
}

// Edits a staged copy in place: each edit, from the last to the first, moves what follows it by
// the change of its length.
class InPlaceEditor {
 public:
  explicit InPlaceEditor(HANDLE file) : file_(file) {}

  HRESULT Run(const Container& kind, const std::vector<Edit>& edits, ULONGLONG keep, ULONGLONG newEnd) {
    const LONGLONG length = Length(file_);
    if (length < 0) return QK_E_FILEREAD;
    ULONGLONG now = ULONGLONG(length);
    if (keep < now) {
      QK_TRY(Cut(keep));
      now = keep;
    }
    for (auto e = edits.rbegin(); e != edits.rend(); ++e) {
      if (e->at >= now) {
        QK_TRY(PutAt(now, nullptr, e->at - now));
        QK_TRY(PutAt(e->at, e->bytes.data(), e->bytes.size()));
        now = e->at + e->bytes.size();
        continue;
      }
      const ULONGLONG replacedEnd = std::min(e->at + e->length, now);
      const ULONGLONG tail = now - replacedEnd;
      const ULONGLONG to = e->at + e->bytes.size();
      if (to != replacedEnd && tail) QK_TRY(Move(replacedEnd, to, tail));
      QK_TRY(PutAt(e->at, e->bytes.data(), e->bytes.size()));
      if (to + tail < now) QK_TRY(Cut(to + tail));
      now = to + tail;
    }
    if (newEnd != kKeepEnd) {
      if (!Allowed()) return QK_E_FILEWRITE;
      QK_TRY(kind.writeEnd(file_, newEnd));
    }
    return SeekTo(file_, Length(file_)) ? S_OK : QK_E_FILEWRITE;
  }

 private:
  bool Allowed() { return !g_hook || g_hook(step_++); }
  // Writes `bytes` at `at` (zeros for null data).
  HRESULT PutAt(ULONGLONG at, const BYTE* data, ULONGLONG bytes) {
    if (!bytes) return S_OK;
    if (!Allowed() || !SeekTo(file_, LONGLONG(at))) return QK_E_FILEWRITE;
    return (data ? WriteExact64(file_, data, bytes) : WriteZeros(file_, bytes)) ? S_OK : QK_E_FILEWRITE;
  }
  HRESULT Cut(ULONGLONG at) {
    return Allowed() && SeekTo(file_, LONGLONG(at)) && SetEndOfFile(file_) ? S_OK : QK_E_FILEWRITE;
  }
  // Moves `bytes` from `from` to `to`, front first when they move down, back first when they move up.
  HRESULT Move(ULONGLONG from, ULONGLONG to, ULONGLONG bytes) {
    const DWORD block = g_block ? g_block : 1u << 20;
    if (buffer_.size() < std::min<ULONGLONG>(bytes, block)) buffer_.resize(size_t(std::min<ULONGLONG>(bytes, block)));
    for (ULONGLONG done = 0; done < bytes;) {
      const DWORD step = DWORD(std::min<ULONGLONG>(bytes - done, buffer_.size()));
      const ULONGLONG offset = to < from ? done : bytes - done - step;
      if (!SeekTo(file_, LONGLONG(from + offset)) || !ReadExact(file_, buffer_.data(), step)) return QK_E_FILEREAD;
      QK_TRY(PutAt(to + offset, buffer_.data(), step));
      done += step;
    }
    return S_OK;
  }

  HANDLE file_;
  std::vector<BYTE> buffer_;
  int step_ = 0;
};

}  // namespace

StagedFile::StagedFile(HANDLE file) : file_(file) {}

StagedFile::~StagedFile() {
  if (stager_ && stager_->staged() != INVALID_HANDLE_VALUE) DropCopy(stager_->staged());
}

HANDLE StagedFile::handle() const {
  if (within_) return file_;
  return stager_ ? stager_->staged() : INVALID_HANDLE_VALUE;
}

HRESULT StagedFile::Begin() { return Begin(nullptr, {}, kKeepEnd); }

HRESULT StagedFile::Begin(const Container* kind, std::vector<Edit> edits, ULONGLONG newEnd) {
  const LONGLONG length = Length(file_);
  if (length < 0) return QK_E_FILEREAD;
  ULONGLONG largest = 0;
  QK_TRY(SortEdits(edits, ULONGLONG(length), &largest));
  if (IsStagedCopy(file_)) {
    // Already a copy of a change in progress: changed in place, committed with it.
    within_ = true;
    if (!edits.empty() || newEnd != kKeepEnd) {
      const HRESULT hr = kind ? InPlaceEditor(file_).Run(*kind, edits, ULONGLONG(length), newEnd) : E_INVALIDARG;
      if (FAILED(hr)) MarkDamaged(file_);
      QK_TRY(hr);
    }
    return SeekTo(file_, 0) ? S_OK : QK_E_FILEREAD;
  }
  stager_ = std::make_unique<Stager>(file_, largest);
  QK_TRY(stager_->Begin());
  QK_TRY(CopyEdited(*stager_, kind, edits, ULONGLONG(length), newEnd));
  AddCopy(stager_->staged());
  return SeekTo(stager_->staged(), 0) ? S_OK : QK_E_FILEWRITE;
}

void StagedFile::Failed() {
  if (within_) MarkDamaged(file_);
}

HRESULT StagedFile::Commit() {
  if (within_) return IsDamaged(file_) ? QK_E_FILEWRITE : S_OK;
  if (!stager_ || stager_->staged() == INVALID_HANDLE_VALUE) return E_UNEXPECTED;
  const HANDLE staged = stager_->staged();
  const bool damaged = IsDamaged(staged);
  DropCopy(staged);
  if (damaged) return QK_E_FILEWRITE;
  const LONGLONG at = Tell(staged);
  QK_TRY(stager_->Commit());
  stager_.reset();
  return at >= 0 && SeekTo(file_, at) ? S_OK : QK_E_FILEWRITE;
}

namespace {
HRESULT LastSystemError() {
  const DWORD error = GetLastError();
  return error ? QkErrorHandler_TranslateWin32Error(error) : E_FAIL;
}
}  // namespace

HANDLE BeginCreation(LPCWSTR path, HRESULT* hr) {
  HANDLE staged = QkPlat_BeginFileCreation(path);
  *hr = staged == INVALID_HANDLE_VALUE ? LastSystemError() : S_OK;
  return staged;
}

HRESULT FinishCreation(HANDLE staged, LPCWSTR path, HRESULT hr) {
  if (SUCCEEDED(hr) && !QkPlat_CommitFileCreation(staged, path)) hr = LastSystemError();
  if (FAILED(hr)) {
    QkPlat_AbandonFileReplacement(staged);
    return hr;
  }
  CloseHandle(staged);
  return S_OK;
}

HRESULT Rewrite(HANDLE file, const Container& kind, std::vector<Edit> edits, ULONGLONG keep, ULONGLONG newEnd) {
  const LONGLONG length = Length(file);
  if (length < 0) return QK_E_FILEREAD;
  keep = std::min(keep, ULONGLONG(length));
  ULONGLONG largest = 0;
  QK_TRY(SortEdits(edits, keep, &largest));
  if (IsStagedCopy(file)) {
    const HRESULT hr = InPlaceEditor(file).Run(kind, edits, keep, newEnd);
    if (FAILED(hr)) MarkDamaged(file);
    return hr;
  }
  Stager w(file, largest);
  QK_TRY(w.Begin());
  QK_TRY(CopyEdited(w, &kind, edits, keep, newEnd));
  QK_TRY(w.Commit());
  return SeekTo(file, Length(file)) ? S_OK : QK_E_FILEWRITE;
}

Edit FillerEdit(const Container& kind, ULONGLONG at, ULONGLONG total) {
  Edit e{at, kind.header, std::vector<BYTE>(kind.header, 0)};
  kind.filler(e.bytes.data(), total);
  return e;
}

HRESULT RewriteTail(HANDLE file, const Container& kind, ULONGLONG start, ULONGLONG length, const BYTE* insert,
                    ULONGLONG insertBytes) {
  const ULONGLONG a = kind.align;
  if (start < kind.firstChunk || start % a || (insertBytes && (insertBytes < kind.header || !insert)))
    return E_INVALIDARG;
  const LONGLONG fileLength = Length(file);
  if (fileLength < 0) return QK_E_FILEREAD;
  const ULONGLONG n = ULONGLONG(fileLength);
  ULONGLONG f = 0;
  QK_TRY(kind.readEnd(file, &f));
  // The chunk must lie inside the form, and the form inside the file (a missing pad byte after
  // the last chunk aside): a form that claims more than the file holds is damaged.
  const ULONGLONG tailStart = start + length;
  if (tailStart < start || tailStart > RoundUp(f, a) || RoundUp(f, a) > RoundUp(n, a)) return QK_E_FILEREAD;
  const ULONGLONG formAfter = f > tailStart ? f - tailStart : 0;
  const ULONGLONG newEnd = start + insertBytes + formAfter;
  if (newEnd > kind.maxEnd) return QK_E_MAXFILESIZE;
  std::vector<Edit> edits(1);
  edits[0].at = start;
  edits[0].length = std::min(length, n > start ? n - start : 0);
  if (insertBytes) edits[0].bytes.assign(insert, insert + insertBytes);
  return Rewrite(file, kind, std::move(edits), n, newEnd);
}

HRESULT MakeFiller(HANDLE file, const Container& kind, ULONGLONG start, ULONGLONG length) {
  if (length < kind.header) return E_INVALIDARG;
  const LONGLONG n = Length(file);
  if (n < 0) return QK_E_FILEREAD;
  // The one change made in place: when the chunk's size field already spans the filler, only its
  // id changes. Those few bytes lie in one disk sector, written by one call, so that no reader,
  // no killed process and no power cut can see them half-changed: a reader finds the old chunk or
  // the filler. Large files keep their chunk this way without a copy of the whole file.
  BYTE header[32] = {}, filler[32] = {};
  kind.filler(filler, length);
  const DWORD idBytes = kind.header == 8 ? 4 : 16;
  const bool oneSector = start / 512 == (start + idBytes - 1) / 512;
  if (oneSector && SeekTo(file, LONGLONG(start)) && ReadExact(file, header, kind.header)) {
    const DWORD fieldBytes = kind.header - idBytes;
    const bool sameSpan = std::memcmp(header + idBytes, filler + idBytes, fieldBytes) == 0 ||
                          (&kind == &kRiffContainer && Le32(header + 4) + 1 == Le32(filler + 4) && (Le32(header + 4) & 1));
    if (sameSpan) {
      Stager w(file, 0);
      if (!w.Allowed() || !SeekTo(file, LONGLONG(start)) || !WriteExact(file, filler, idBytes) ||
          !FlushFileBuffers(file))
        return QK_E_FILEWRITE;
      return S_OK;
    }
  }
  std::vector<Edit> edits{FillerEdit(kind, start, length)};
  return Rewrite(file, kind, std::move(edits), ULONGLONG(n), kKeepEnd);
}

HRESULT ReplaceInPlace(HANDLE file, const Container& kind, ULONGLONG start, ULONGLONG length, const BYTE* chunks,
                       ULONGLONG bytes) {
  const ULONGLONG h = kind.header;
  if (!chunks || bytes < h || bytes > length || (bytes < length && length - bytes < h) || bytes % kind.align)
    return E_INVALIDARG;
  const LONGLONG n = Length(file);
  if (n < 0) return QK_E_FILEREAD;
  Edit e{start, length, std::vector<BYTE>(chunks, chunks + bytes)};
  if (bytes < length) {
    e.bytes.resize(length, 0);
    kind.filler(e.bytes.data() + bytes, length - bytes);
  }
  // The stretch may end past the file (a missing last pad byte): the rewrite writes it whole.
  std::vector<Edit> edits{std::move(e)};
  QK_TRY(Rewrite(file, kind, std::move(edits), ULONGLONG(n), kKeepEnd));
  return SeekTo(file, LONGLONG(start + length)) ? S_OK : QK_E_FILEWRITE;
}

HRESULT AppendChunks(HANDLE file, const Container& kind, ULONGLONG at, const BYTE* chunks, ULONGLONG bytes) {
  if (!chunks || bytes < kind.header || at < kind.firstChunk || at % kind.align) return E_INVALIDARG;
  if (at + bytes < at || at + bytes > kind.maxEnd) return QK_E_MAXFILESIZE;
  const LONGLONG length = Length(file);
  if (length < 0) return QK_E_FILEREAD;
  const ULONGLONG n = ULONGLONG(length);
  std::vector<Edit> edits{Edit{at, n > at ? std::min(bytes, n - at) : 0, std::vector<BYTE>(chunks, chunks + bytes)}};
  QK_TRY(Rewrite(file, kind, std::move(edits), n, at + bytes));
  return SeekTo(file, LONGLONG(at + bytes)) ? S_OK : QK_E_FILEWRITE;
}

}  // namespace qk::riffio
