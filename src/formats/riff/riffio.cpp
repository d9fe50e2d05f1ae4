#include "formats/riff/riffio.h"

#include <algorithm>
#include <memory>
#include <new>

#include "base/qkfileops.h"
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

HRESULT Find32(HANDLE file, DWORD id, DWORD* size, DWORD* bound, bool bigEndian) {
  DWORD local = bound ? *bound : 0;
  DWORD* b = bound ? &local : nullptr;
  for (;;) {
    if (b && *b < 8) {
      *bound = local;
      return QK_E_NOTFOUND;
    }
    DWORD got = 0, bytes = 0;
    if (!ReadHeader32(file, &got, &bytes, bigEndian)) return QK_E_FILEREAD;
    Reduce(b, 8);
    if (got == id) {
      if (size) *size = bytes;
      if (bound) *bound = local;
      return S_OK;
    }
    const ULONGLONG padded = ULONGLONG(bytes) + (bytes & 1);
    SkipForward(file, padded);
    Reduce(b, padded);
  }
}

// ---- the chunk index ------------------------------------------------------------------------------

namespace {
// What the index reads in one go from the start of the file: headers, format and metadata chunks
// of ordinary files sit there.
constexpr DWORD kHeadBytes = 64 * 1024;
}  // namespace

HRESULT ChunkIndex::Header(HANDLE file, ULONGLONG at, BYTE* out, DWORD bytes) {
  if (at + bytes <= head_.size()) {
    std::memcpy(out, head_.data() + at, bytes);
    return S_OK;
  }
  return SeekTo(file, LONGLONG(at)) && ReadExact(file, out, bytes) ? S_OK : QK_E_FILEREAD;
}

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
  while (bound >= h) {
    BYTE header[24];
    if (FAILED(Header(file, at, header, h))) {
      cut_ = true;
      break;
    }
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

StagedFile::StagedFile(HANDLE file) : file_(file) {}

StagedFile::~StagedFile() = default;

HANDLE StagedFile::handle() const { return stager_ ? stager_->staged() : INVALID_HANDLE_VALUE; }

HRESULT StagedFile::Begin() {
  const LONGLONG length = Length(file_);
  if (length < 0) return QK_E_FILEREAD;
  stager_ = std::make_unique<Stager>(file_, ULONGLONG(length));
  QK_TRY(stager_->Begin());
  QK_TRY(stager_->Copy(0, ULONGLONG(length)));
  return SeekTo(stager_->staged(), 0) ? S_OK : QK_E_FILEWRITE;
}

HRESULT StagedFile::Commit() {
  if (!stager_ || stager_->staged() == INVALID_HANDLE_VALUE) return E_UNEXPECTED;
  const LONGLONG at = Tell(stager_->staged());
  QK_TRY(stager_->Commit());
  stager_.reset();
  return at >= 0 && SeekTo(file_, at) ? S_OK : QK_E_FILEWRITE;
}

HRESULT Rewrite(HANDLE file, const Container& kind, std::vector<Edit> edits, ULONGLONG keep, ULONGLONG newEnd) {
  const LONGLONG length = Length(file);
  if (length < 0) return QK_E_FILEREAD;
  keep = std::min(keep, ULONGLONG(length));
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
  ULONGLONG at = 0, largest = 0;
  for (const Edit& e : edits) {
    if (e.at < at || e.at + e.length < e.at) return E_INVALIDARG;  // overlapping
    largest = std::max(largest, e.at - at);
    at = e.at + e.length;
  }
  Stager w(file, std::max(largest, keep > at ? keep - at : 0));
  QK_TRY(w.Begin());
  at = 0;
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
  if (newEnd != kKeepEnd) QK_TRY(w.SetEnd(kind, newEnd));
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
