#include "data/qkzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/qkerrorhandler.h"
#include "base/qkfileops.h"
#include "base/qkpath.h"
#include "base/qkresource.h"
#include "data/qkarchivepath.h"

struct tQKZIP {
  DWORD refs;
  DWORD sourceSize;
  void* source;
  const tQKZIPSOURCE* ops;
  DWORD openFlags;
  BYTE endRecord[16];  // signature, this disk, directory disk, entries here, total entries, directory size
  DWORD directoryOffset;
  WORD commentLength;
  char* comment;
  ULONGLONG extractLimit;
  struct Placement* placements;  // made at the first extraction (see CheckPlacement)
};

// Where the entries' data lie: the local header offset and packed size of every entry the
// directory lists, by offset.
struct Placement {
  struct Span {
    ULONGLONG start, packed;
  };
  DWORD count;
  Span* spans;  // in the same block, behind the record
};

struct tQKZIPENUM {
  HQKZIP zip;
  int index;
  DWORD current;
  DWORD next;
};

namespace {

constexpr DWORD kLocalSignature = 0x04034B50u;
constexpr DWORD kSpannedSignature = 0x30304B50u;
constexpr DWORD kCentralSignature = 0x02014B50u;
constexpr DWORD kEndSignature = 0x06054B50u;
constexpr DWORD kZip64LocatorSignature = 0x07064B50u;
constexpr DWORD kZip64EndSignature = 0x06064B50u;
constexpr DWORD kEndWindow = 22 + 65535;
constexpr DWORD kChunk = 131072;
constexpr DWORD kZipInflateOut = 144179;  // 110 % of a chunk
constexpr ULONGLONG kDefaultLimit = 4ull << 30;
const HRESULT kTooLarge = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);

WORD U16(const BYTE* p) { return WORD(p[0] | p[1] << 8); }
DWORD U32(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }
ULONGLONG U64(const BYTE* p) { return U32(p) | ULONGLONG(U32(p + 4)) << 32; }

// ---- the file source --------------------------------------------------------------------------

struct FileMapping {
  HANDLE section;
  void* view;
};

BOOL FileRead(void* source, void* buffer, DWORD count, DWORD* countRead) {
  return QkReadFile(HANDLE(source), buffer, count, countRead, nullptr);
}
DWORD FileSeek(void* source, LONG distance, LONG* high, DWORD origin) {
  return SetFilePointer(HANDLE(source), distance, high, origin);
}
HRESULT FileMap(void* source, DWORD, DWORD offset, DWORD length, void** mapping, const BYTE** data) {
  *mapping = nullptr;
  *data = nullptr;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const DWORD granularity = info.dwAllocationGranularity ? info.dwAllocationGranularity : 65536;
  const DWORD start = offset - offset % granularity;
  auto* m = static_cast<FileMapping*>(GlobalAlloc(GPTR, sizeof(FileMapping)));
  if (!m) return E_OUTOFMEMORY;
  m->section = CreateFileMappingW(HANDLE(source), nullptr, PAGE_WRITECOPY, 0, 0, nullptr);
  if (m->section) m->view = MapViewOfFile(m->section, FILE_MAP_COPY, 0, start, SIZE_T(length) + (offset - start));
  if (!m->view) {
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    if (m->section) CloseHandle(m->section);
    GlobalFree(m);
    return FAILED(hr) ? hr : E_FAIL;
  }
  *mapping = m;
  *data = static_cast<const BYTE*>(m->view) + (offset - start);
  return S_OK;
}
void FileUnmap(void* mapping) {
  auto* m = static_cast<FileMapping*>(mapping);
  if (!m) return;
  UnmapViewOfFile(m->view);
  CloseHandle(m->section);
  GlobalFree(m);
}
void FileClose(void* source) { CloseHandle(HANDLE(source)); }
DWORD ZipFileSize(void* source, DWORD* high) { return GetFileSize(HANDLE(source), high); }

const tQKZIPSOURCE kFileSource = {FileRead, FileSeek, FileMap, FileUnmap, FileClose, ZipFileSize};

// ---- the resource source ----------------------------------------------------------------------

struct ResourceRecord {
  DWORD size;
  DWORD position;
  DWORD lastSeekHigh;
  const BYTE* data;
  HGLOBAL resource;
};

BOOL ResRead(void* source, void* buffer, DWORD count, DWORD* countRead) {
  auto* r = static_cast<ResourceRecord*>(source);
  if (countRead) *countRead = 0;
  if (r->position >= r->size) return FALSE;
  const DWORD n = std::min(count, r->size - r->position);
  std::memcpy(buffer, r->data + r->position, n);
  r->position += n;
  if (countRead) *countRead = n;
  return TRUE;
}
DWORD ResSeek(void* source, LONG distance, LONG* high, DWORD origin) {
  auto* r = static_cast<ResourceRecord*>(source);
  const LONGLONG d = high ? LONGLONG(ULONGLONG(DWORD(*high)) << 32 | DWORD(distance)) : LONGLONG(distance);
  LONGLONG target = -1;
  if (origin == FILE_BEGIN)
    target = d;
  else if (origin == FILE_CURRENT)
    target = LONGLONG(r->position) + d;
  else if (origin == FILE_END && d < 0)
    target = LONGLONG(r->size) + d;
  if (target < 0 || target >= LONGLONG(r->size)) return INVALID_SET_FILE_POINTER;
  r->position = DWORD(target);
  r->lastSeekHigh = 0;
  if (high) *high = 0;
  return r->position;
}
HRESULT ResMap(void* source, DWORD, DWORD offset, DWORD length, void** mapping, const BYTE** data) {
  auto* r = static_cast<ResourceRecord*>(source);
  *mapping = nullptr;
  if (ULONGLONG(offset) + length > r->size) {
    *data = nullptr;
    return E_INVALIDARG;
  }
  *data = r->data + offset;
  return S_OK;
}
void ResUnmap(void*) {}
void ResClose(void* source) { GlobalFree(source); }
DWORD ResSize(void* source, DWORD* high) {
  if (high) *high = 0;
  return static_cast<ResourceRecord*>(source)->size;
}

const tQKZIPSOURCE kResourceSource = {ResRead, ResSeek, ResMap, ResUnmap, ResClose, ResSize};

// ---- the handle ---------------------------------------------------------------------------------

void ZipRelease(HQKZIP z, bool* freed = nullptr) {
  if (freed) *freed = false;
  if (__atomic_sub_fetch(&z->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  if (z->comment) GlobalFree(z->comment);
  if (z->placements) GlobalFree(z->placements);
  z->ops->close(z->source);
  GlobalFree(z);
  if (freed) *freed = true;
}

// A reference for an enumeration; none once the count has reached 0.
bool ZipAddRef(HQKZIP z) {
  DWORD n = __atomic_load_n(&z->refs, __ATOMIC_ACQUIRE);
  while (n != 0)
    if (__atomic_compare_exchange_n(&z->refs, &n, n + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
  return false;
}

WORD TotalEntries(HQKZIP z) { return U16(z->endRecord + 10); }

bool SeekTo(HQKZIP z, DWORD offset) {
  LONG high = 0;
  SetLastError(NO_ERROR);
  DWORD r = z->ops->seek(z->source, LONG(offset), &high, FILE_BEGIN);
  return !(r == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) && r == offset;
}

bool ReadExact(HQKZIP z, void* buffer, DWORD count) {
  if (count == 0) return true;
  DWORD got = 0;
  return z->ops->read(z->source, buffer, count, &got) && got == count;
}

bool ReadAt(HQKZIP z, ULONGLONG offset, void* buffer, DWORD count) {
  return offset <= 0xFFFFFFFFull && SeekTo(z, DWORD(offset)) && ReadExact(z, buffer, count);
}

// The 64-bit end records that a ZIP64 archive puts before the classic one: their values replace
// the classic record's placeholders when they fit its fields; larger archives are refused.
HRESULT ApplyZip64End(HQKZIP z, const BYTE* window, DWORD position) {
  const bool placeholders = TotalEntries(z) == 0xFFFF || U32(z->endRecord + 12) == 0xFFFFFFFFu ||
                            z->directoryOffset == 0xFFFFFFFFu;
  if (!placeholders || position < 20 || U32(window + position - 20) != kZip64LocatorSignature) return S_OK;
  const BYTE* locator = window + position - 20;
  BYTE rec[56];
  if (U32(locator + 4) != 0 || !ReadAt(z, U64(locator + 8), rec, 56) || U32(rec) != kZip64EndSignature)
    return E_INVALIDARG;
  const ULONGLONG entries = U64(rec + 32), size = U64(rec + 40), offset = U64(rec + 48);
  if (U32(rec + 20) != 0 || entries > 0xFFFF || size > 0xFFFFFFFFull || offset > 0xFFFFFFFFull) return E_INVALIDARG;
  z->endRecord[8] = z->endRecord[10] = BYTE(entries);
  z->endRecord[9] = z->endRecord[11] = BYTE(entries >> 8);
  for (int i = 0; i < 4; ++i) z->endRecord[12 + i] = BYTE(size >> (8 * i));
  z->directoryOffset = DWORD(offset);
  return S_OK;
}

HRESULT ReadEndRecord(HQKZIP z) {
  DWORD high = 0;
  SetLastError(NO_ERROR);
  z->sourceSize = z->ops->size(z->source, &high);
  // Every offset of the format's classic records is 32 bits: a source of 4 GiB or more can't be
  // addressed by them.
  if (high != 0 || (z->sourceSize == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)) return E_INVALIDARG;
  BYTE head[4];
  if (!ReadAt(z, 0, head, 4) || (U32(head) != kLocalSignature && U32(head) != kSpannedSignature)) return E_INVALIDARG;
  if (z->sourceSize <= 22) return E_INVALIDARG;
  const DWORD window = std::min(z->sourceSize, kEndWindow);
  void* mapping = nullptr;
  const BYTE* p = nullptr;
  HRESULT hr = z->ops->map(z->source, 0, z->sourceSize - window, window, &mapping, &p);
  if (FAILED(hr)) return hr;
  hr = E_INVALIDARG;
  for (DWORD pos = window - 22 + 1; pos-- > 0;) {
    if (U32(p + pos) != kEndSignature) continue;
    const WORD commentLength = U16(p + pos + 20);
    if (U16(p + pos + 6) != 0 || ULONGLONG(pos) + 22 + commentLength > window) break;
    std::memcpy(z->endRecord, p + pos, 16);
    z->directoryOffset = U32(p + pos + 16);
    z->commentLength = commentLength;
    z->comment = static_cast<char*>(GlobalAlloc(GPTR, SIZE_T(commentLength) + 1));
    if (!z->comment) {
      hr = E_OUTOFMEMORY;
      break;
    }
    std::memcpy(z->comment, p + pos + 22, commentLength);
    hr = ApplyZip64End(z, p, pos);
    break;
  }
  z->ops->unmap(mapping);
  return hr;
}

HRESULT OpenSource(void* source, const tQKZIPSOURCE* ops, DWORD flags, HQKZIP* out) {
  auto* z = static_cast<tQKZIP*>(GlobalAlloc(GPTR, sizeof(tQKZIP)));
  if (!z) {
    ops->close(source);
    return E_OUTOFMEMORY;
  }
  z->refs = 1;
  z->source = source;
  z->ops = ops;
  z->openFlags = flags;
  z->extractLimit = kDefaultLimit;
  HRESULT hr = ReadEndRecord(z);
  if (FAILED(hr)) {
    ZipRelease(z);
    return hr;
  }
  *out = z;
  return S_OK;
}

// ---- directory records --------------------------------------------------------------------------

// The entry's sizes and local header offset. A record field of 0xFFFFFFFF stands for a 64-bit
// value in the ZIP64 extra field (id 1), where the values that stand for placeholders follow each
// other in this order; false when one is missing.
struct Extent {
  ULONGLONG size, packed, offset;
};

bool EntryExtent(const BYTE* extra, WORD extraLength, DWORD size, DWORD packed, DWORD offset, Extent* x) {
  x->size = size;
  x->packed = packed;
  x->offset = offset;
  const bool needSize = size == 0xFFFFFFFFu, needPacked = packed == 0xFFFFFFFFu, needOffset = offset == 0xFFFFFFFFu;
  if (!needSize && !needPacked && !needOffset) return true;
  for (DWORD at = 0; extra && at + 4 <= extraLength;) {
    const WORD id = U16(extra + at), len = U16(extra + at + 2);
    if (at + 4 + len > extraLength) break;
    if (id == 0x0001) {
      const BYTE* v = extra + at + 4;
      DWORD left = len;
      auto take = [&](ULONGLONG* field) {
        if (left < 8) return false;
        *field = U64(v);
        v += 8;
        left -= 8;
        return true;
      };
      return (!needSize || take(&x->size)) && (!needPacked || take(&x->packed)) && (!needOffset || take(&x->offset));
    }
    at += 4 + len;
  }
  return false;
}

bool EntryExtent(const tQKZIPENTRY* e, Extent* x) {
  return EntryExtent(e->extra, e->extraLength, e->uncompressedSize, e->compressedSize, e->localHeaderOffset, x);
}

// The record's 32-bit fields take the ZIP64 values when all of them fit; otherwise every
// placeholder stays, so that the extra field can still be read against them (EntryExtent).
void ResolveZip64(tQKZIPENTRY* e) {
  Extent x;
  if (!EntryExtent(e, &x) || x.size > 0xFFFFFFFEull || x.packed > 0xFFFFFFFEull || x.offset > 0xFFFFFFFEull) return;
  e->uncompressedSize = DWORD(x.size);
  e->compressedSize = DWORD(x.packed);
  e->localHeaderOffset = DWORD(x.offset);
}

// Reads the directory record at the offset into one block with its texts.
HRESULT ReadEntry(HQKZIP z, DWORD offset, tQKZIPENTRY** out, DWORD* recordLength) {
  *out = nullptr;
  BYTE rec[46];
  if (!ReadAt(z, offset, rec, 46) || U32(rec) != kCentralSignature) return QK_E_FILEREAD;
  const WORD nameLength = U16(rec + 28), extraLength = U16(rec + 30), commentLength = U16(rec + 32);
  const SIZE_T extraAt = sizeof(tQKZIPENTRY) + (SIZE_T(nameLength) + 1) * sizeof(WCHAR);
  const SIZE_T commentAt = extraAt + extraLength + (extraLength & 1);
  const SIZE_T blockSize = commentAt + (SIZE_T(commentLength) + 1) * sizeof(WCHAR);
  auto* block = static_cast<BYTE*>(GlobalAlloc(GPTR, blockSize));
  char* raw = static_cast<char*>(GlobalAlloc(GPTR, SIZE_T(std::max(nameLength, commentLength)) + 1));
  WCHAR* wide = static_cast<WCHAR*>(GlobalAlloc(GPTR, (SIZE_T(nameLength) + 1) * sizeof(WCHAR)));
  HRESULT hr = S_OK;
  if (!block || !raw || !wide) hr = E_OUTOFMEMORY;
  auto* e = reinterpret_cast<tQKZIPENTRY*>(block);
  if (SUCCEEDED(hr)) {
    e->versionNeeded = U16(rec + 6);
    e->flags = U16(rec + 8);
    e->method = U16(rec + 10);
    e->dosTime = U16(rec + 12);
    e->dosDate = U16(rec + 14);
    e->crc32 = U32(rec + 16);
    e->compressedSize = U32(rec + 20);
    e->uncompressedSize = U32(rec + 24);
    e->nameLength = nameLength;
    e->extraLength = extraLength;
    e->commentLength = commentLength;
    e->localHeaderOffset = U32(rec + 42);
    e->name = reinterpret_cast<LPWSTR>(block + sizeof(tQKZIPENTRY));
    e->extra = extraLength ? block + extraAt : nullptr;
    e->comment = reinterpret_cast<LPWSTR>(block + commentAt);
    if (!ReadExact(z, raw, nameLength)) hr = QK_E_FILEREAD;
  }
  if (SUCCEEDED(hr)) {
    // Names flagged as UTF-8 (bit 11) are UTF-8; the others are in the ANSI code page. A name
    // keeps at most 259 characters and never more than its stored length.
    raw[nameLength] = 0;
    const bool utf8 = (e->flags & 0x0800) != 0;
    int n = nameLength ? MultiByteToWideChar(utf8 ? CP_UTF8 : CP_ACP, utf8 ? 0 : MB_PRECOMPOSED, raw, -1, wide,
                                             int(nameLength) + 1)
                       : 1;
    n = std::max(n - 1, 0);
    n = std::min({n, int(MAX_PATH - 1), int(nameLength)});
    for (int i = 0; i < n; ++i) e->name[i] = wide[i] == u'/' ? u'\\' : wide[i];
    e->name[n] = 0;
    if (z->openFlags & QKZIP_OPEN_NOFOLDERS) e->name = QkGetFileNamePtrW(e->name);
    if (!ReadExact(z, e->extra ? e->extra : block + extraAt, extraLength)) hr = QK_E_FILEREAD;
  }
  if (SUCCEEDED(hr)) {
    if (!ReadExact(z, raw, commentLength)) hr = QK_E_FILEREAD;
  }
  if (SUCCEEDED(hr)) {
    WORD i = 0;
    for (; i < commentLength && raw[i]; ++i) {
      const BYTE b = BYTE(raw[i]);
      e->comment[i] = b < 0x80 ? WCHAR(b) : WCHAR(0xFF00 + b);
    }
    e->comment[i] = 0;
    // An entry that 32 bits can't describe keeps its placeholders: the walk goes on past it.
    ResolveZip64(e);
  }
  if (raw) GlobalFree(raw);
  if (wide) GlobalFree(wide);
  if (FAILED(hr)) {
    if (block) GlobalFree(block);
    return hr;
  }
  *out = e;
  *recordLength = 46u + nameLength + extraLength + commentLength;
  return S_OK;
}

HRESULT EnumNext(tQKZIPENUM* en, tQKZIPENTRY** out) {
  if (en->index + 1 >= int(TotalEntries(en->zip))) return E_INVALIDARG;
  DWORD length = 0;
  HRESULT hr = ReadEntry(en->zip, en->next, out, &length);
  if (FAILED(hr)) return hr;
  ++en->index;
  en->current = en->next;
  en->next += length;
  return S_OK;
}

// Runs a private enumeration from the first entry; visit answers true to stop. The result is S_OK
// when visit stopped the walk, E_INVALIDARG at the walk's end, or the walk's failure.
template <typename F>
HRESULT Walk(HQKZIP z, F visit) {
  if (!z || !ZipAddRef(z)) return E_INVALIDARG;
  tQKZIPENUM en = {z, -1, 0, z->directoryOffset};
  HRESULT hr;
  for (;;) {
    tQKZIPENTRY* e = nullptr;
    hr = EnumNext(&en, &e);
    if (FAILED(hr)) break;
    const bool stop = visit(en.index, e);
    GlobalFree(e);
    if (stop) {
      hr = S_OK;
      break;
    }
  }
  ZipRelease(z);
  return hr;
}

// ---- extraction -----------------------------------------------------------------------------------

// Checks that can be made before any data is read: encryption, method, the caller's limit, and
// sizes that the method can't produce (a stored entry is as long as its data; deflate can't
// expand its input more than about 1032 times).
HRESULT CheckEntry(HQKZIP z, const tQKZIPENTRY* e, Extent* x) {
  if (e->flags & 0x0001) return QK_E_BADFORMAT;
  if (e->method != 0 && e->method != 8) return QK_E_BADFORMAT;
  if (!EntryExtent(e, x)) return QK_E_BADFORMAT;
  if (x->size > z->extractLimit) return kTooLarge;
  if (e->method == 0 && x->packed != x->size) return QK_E_BADFORMAT;
  if (e->method == 8 && x->packed < (1ull << 48) && x->size > x->packed * 1040 + 1024) return QK_E_BADFORMAT;
  return S_OK;
}

// The end of an entry's local header, name and extra field: where its data begins.
bool LocalDataStart(HQKZIP z, ULONGLONG localOffset, ULONGLONG* at) {
  BYTE local[30];
  if (!ReadAt(z, localOffset, local, 30)) return false;
  if (U32(local) != kLocalSignature && U32(local) != kSpannedSignature) return false;
  *at = localOffset + 30 + U16(local + 26) + U16(local + 28);
  return true;
}

// The local header offset and packed size of every entry, by offset (as far as the directory can
// be read), made once per archive.
const Placement* Placements(HQKZIP z) {
  if (const Placement* p = __atomic_load_n(&z->placements, __ATOMIC_ACQUIRE)) return p;
  const DWORD total = TotalEntries(z);
  auto* p = static_cast<Placement*>(GlobalAlloc(GPTR, sizeof(Placement) + sizeof(Placement::Span) * total));
  if (!p) return nullptr;
  p->spans = reinterpret_cast<Placement::Span*>(p + 1);
  Walk(z, [&](int, tQKZIPENTRY* e) {
    Extent x;
    if (p->count < total && EntryExtent(e, &x)) p->spans[p->count++] = {x.offset, x.packed};
    return false;
  });
  std::sort(p->spans, p->spans + p->count,
            [](const Placement::Span& a, const Placement::Span& b) { return a.start < b.start; });
  Placement* none = nullptr;
  if (!__atomic_compare_exchange_n(&z->placements, &none, p, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    GlobalFree(p);  // another thread made it meanwhile
    return none;
  }
  return p;
}

// An entry's local header and data must be its own: they must not overlap another entry's, nor
// the central directory. Entries that share data would let a small archive extract to any size.
HRESULT CheckPlacement(HQKZIP z, const Extent& x, ULONGLONG dataAt) {
  const Placement* p = Placements(z);
  if (!p) return E_OUTOFMEMORY;
  const Placement::Span* begin = p->spans;
  const Placement::Span* end = p->spans + p->count;
  const Placement::Span* self = std::lower_bound(
      begin, end, x.offset, [](const Placement::Span& s, ULONGLONG offset) { return s.start < offset; });
  // Exactly one entry begins here.
  if (self == end || self->start != x.offset || (self + 1 != end && self[1].start == x.offset))
    return QK_E_BADFORMAT;
  const ULONGLONG directory = z->directoryOffset, directoryEnd = directory + U32(z->endRecord + 12);
  if (x.offset < directoryEnd && x.offset + 30 > directory) return QK_E_BADFORMAT;
  ULONGLONG limit = self + 1 != end ? self[1].start : z->sourceSize;
  if (x.offset < directory) limit = std::min<ULONGLONG>(limit, directory);
  if (dataAt + x.packed > limit) return QK_E_BADFORMAT;
  // The entry before must end before this one begins.
  if (self != begin) {
    ULONGLONG previousData = 0;
    if (LocalDataStart(z, self[-1].start, &previousData) && previousData + self[-1].packed > x.offset)
      return QK_E_BADFORMAT;
  }
  return S_OK;
}

// Reads the local header and gives the offset of the entry's data, which must lie inside the
// source with all its bytes and belong to this entry alone.
HRESULT DataOffset(HQKZIP z, const Extent& x, DWORD* offset) {
  ULONGLONG at = 0;
  if (!LocalDataStart(z, x.offset, &at)) return QK_E_FILEREAD;
  if (at + x.packed > z->sourceSize) return QK_E_FILEREAD;
  HRESULT hr = CheckPlacement(z, x, at);
  if (FAILED(hr)) return hr;
  *offset = DWORD(at);
  return S_OK;
}

HRESULT ExtractToMemory(HQKZIP z, const tQKZIPENTRY* e, BYTE** out) {
  *out = nullptr;
  Extent x;
  HRESULT hr = CheckEntry(z, e, &x);
  if (FAILED(hr)) return hr;
  if (x.size > 0xFFFFFFFEull) return kTooLarge;  // no block of memory holds it
  DWORD at = 0;
  hr = DataOffset(z, x, &at);
  if (FAILED(hr)) return hr;
  const DWORD size = DWORD(x.size), packedSize = DWORD(x.packed);
  auto* data = static_cast<BYTE*>(GlobalAlloc(GMEM_FIXED, size));
  if (!data) return E_OUTOFMEMORY;
  if (e->method == 0) {
    if (!SeekTo(z, at) || !ReadExact(z, data, packedSize)) hr = QK_E_FILEREAD;
  } else {
    // The packed data with 4 zero bytes behind it.
    auto* packed = static_cast<BYTE*>(GlobalAlloc(GPTR, SIZE_T(packedSize) + 4));
    if (!packed) {
      hr = E_OUTOFMEMORY;
    } else if (!SeekTo(z, at) || !ReadExact(z, packed, packedSize)) {
      hr = QK_E_FILEREAD;
    } else {
      z_stream s = {};
      if (inflateInit2(&s, -MAX_WBITS) != Z_OK) {
        hr = QK_E_BADFORMAT;
      } else {
        s.next_in = packed;
        s.avail_in = packedSize;
        s.next_out = data;
        s.avail_out = size;
        const int r = inflate(&s, Z_FINISH);
        if (r != Z_STREAM_END || s.total_out != size) hr = QK_E_BADFORMAT;
        if (inflateEnd(&s) != Z_OK) hr = QK_E_BADFORMAT;
      }
    }
    if (packed) GlobalFree(packed);
  }
  if (SUCCEEDED(hr) && crc32(0, data, size) != e->crc32) hr = QK_E_BADFORMAT;
  if (FAILED(hr)) {
    GlobalFree(data);
    return hr;
  }
  *out = data;
  return S_OK;
}

bool IsFolderEntry(const tQKZIPENTRY* e) {
  if (e->uncompressedSize != 0) return false;  // a placeholder is no folder either
  const size_t n = qkwcslen(e->name);
  return n == 0 || e->name[n - 1] == u'\\';
}

// The entry's DOS date and time, taken as local time.
bool EntryFileTime(const tQKZIPENTRY* e, FILETIME* ft) {
  FILETIME local;
  return DosDateTimeToFileTime(e->dosDate, e->dosTime, &local) && LocalFileTimeToFileTime(&local, ft);
}

bool Cancelled(IQkProgress* progress) { return progress && progress->QueryCancel() == QK_E_CANCELLED; }

// Copies or inflates the entry's data from the source (positioned at the data) into the file, in
// chunks, with the progress object's cancel query and position per chunk read.
HRESULT StreamCopy(HQKZIP z, const tQKZIPENTRY* e, const Extent& x, qk::PendingFile& out, IQkProgress* progress) {
  const DWORD total = DWORD(x.packed);  // the data lies in a source below 4 GiB
  if (progress) progress->Start(nullptr, total);
  auto* in = static_cast<BYTE*>(GlobalAlloc(GPTR, kChunk + 4));
  auto* buf = e->method == 8 ? static_cast<BYTE*>(GlobalAlloc(GMEM_FIXED, kZipInflateOut)) : nullptr;
  HRESULT hr = S_OK;
  if (!in || (e->method == 8 && !buf)) hr = E_OUTOFMEMORY;
  DWORD remaining = total;
  ULONGLONG written = 0;
  uLong crc = crc32(0, nullptr, 0);
  // The next chunk of packed data, with the checkpoints of the progress object.
  auto readChunk = [&](DWORD* got) -> HRESULT {
    const DWORD n = std::min(remaining, kChunk);
    *got = 0;
    if (!z->ops->read(z->source, in, n, got) || *got == 0 || *got > n) return QK_E_FILEREAD;
    if (Cancelled(progress)) return QK_E_CANCELLED;
    if (progress) {
      HRESULT p = progress->SetPosition(total - remaining);
      if (FAILED(p)) return p;
    }
    remaining -= *got;
    return S_OK;
  };
  if (SUCCEEDED(hr) && e->method == 0) {
    while (remaining && SUCCEEDED(hr)) {
      DWORD got = 0;
      hr = readChunk(&got);
      if (FAILED(hr)) break;
      if (!out.Write(in, got)) hr = QK_E_FILEWRITE;
      crc = crc32(crc, in, got);
      written += got;
    }
  } else if (SUCCEEDED(hr)) {
    z_stream s = {};
    if (inflateInit2(&s, -MAX_WBITS) != Z_OK) {
      hr = QK_E_BADFORMAT;
    } else {
      for (;;) {
        if (s.avail_in == 0) {
          if (!remaining) {  // the packed data ended before the deflate stream did
            hr = QK_E_FILEWRITE;
            break;
          }
          DWORD got = 0;
          hr = readChunk(&got);
          if (FAILED(hr)) break;
          s.next_in = in;
          s.avail_in = got;
        }
        s.next_out = buf;
        s.avail_out = kZipInflateOut;
        const int r = inflate(&s, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END) {
          hr = QK_E_FILEWRITE;
          break;
        }
        const DWORD produced = kZipInflateOut - s.avail_out;
        written += produced;
        if (written > x.size) {  // more data than the entry declares
          hr = QK_E_BADFORMAT;
          break;
        }
        if (!out.Write(buf, produced)) {
          hr = QK_E_FILEWRITE;
          break;
        }
        crc = crc32(crc, buf, produced);
        if (r == Z_STREAM_END) break;
      }
      if (inflateEnd(&s) != Z_OK && SUCCEEDED(hr)) hr = QK_E_FILEWRITE;
    }
  }
  if (SUCCEEDED(hr) && (written != x.size || crc != e->crc32)) hr = QK_E_BADFORMAT;
  if (in) GlobalFree(in);
  if (buf) GlobalFree(buf);
  if (progress) progress->SetPosition(total);
  return hr;
}

}  // namespace

// ---- opening and closing ----------------------------------------------------------------------------

QK_API HRESULT QkZip_Open(LPCWSTR path, DWORD flags, HQKZIP* phZip) {
  if (!phZip) return E_INVALIDARG;
  *phZip = nullptr;
  if (!path) return E_INVALIDARG;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
  return OpenSource(file, &kFileSource, flags, phZip);
}

QK_API HRESULT QkZip_OpenResource(LPCWSTR name, DWORD flags, HQKZIP* phZip, HQKLANG hLang) {
  if (!phZip) return E_INVALIDARG;
  *phZip = nullptr;
  if (!name || !hLang) return E_INVALIDARG;
  auto* r = static_cast<ResourceRecord*>(GlobalAlloc(GPTR, sizeof(ResourceRecord)));
  if (!r) return E_OUTOFMEMORY;
  r->resource = QkLoadResourceCustom(hLang, name, u"ZIP", &r->size);
  r->data = r->resource ? static_cast<const BYTE*>(LockResource(r->resource)) : nullptr;
  if (!r->data) {
    GlobalFree(r);
    // The error recorded by the lookup; a lookup that recorded none is still a failure.
    const HRESULT hr = HRESULT(QkErrorHandler_GetLastError());
    return FAILED(hr) ? hr : QK_E_RESOURCEMISSING;
  }
  return OpenSource(r, &kResourceSource, flags, phZip);
}

QK_API HRESULT QkZip_Close(HQKZIP hZip) {
  if (!hZip || __atomic_load_n(&hZip->refs, __ATOMIC_ACQUIRE) == 0) return E_INVALIDARG;
  bool freed = false;
  ZipRelease(hZip, &freed);
  return freed ? S_OK : S_FALSE;
}

QK_API HRESULT QkZip_SetExtractLimit(HQKZIP hZip, ULONGLONG limit) {
  if (!hZip) return E_INVALIDARG;
  hZip->extractLimit = limit;
  return S_OK;
}

// ---- enumeration ----------------------------------------------------------------------------------

QK_API HRESULT QkZipEnum_Create(HQKZIP hZip, HQKZIPENUM* phEnum) {
  if (!hZip || !phEnum) return E_INVALIDARG;
  *phEnum = nullptr;
  auto* en = static_cast<tQKZIPENUM*>(GlobalAlloc(GPTR, sizeof(tQKZIPENUM)));
  if (!en) return E_OUTOFMEMORY;
  if (!ZipAddRef(hZip)) {
    GlobalFree(en);
    return E_INVALIDARG;
  }
  en->zip = hZip;
  en->index = -1;
  en->current = 0;
  en->next = hZip->directoryOffset;
  *phEnum = en;
  return S_OK;
}

QK_API HRESULT QkZipEnum_Destroy(HQKZIPENUM hEnum) {
  if (!hEnum) return E_INVALIDARG;
  HRESULT hr = QkZip_Close(hEnum->zip);
  GlobalFree(hEnum);
  return hr;
}

QK_API DWORD QkZipEnum_GetFileCount(HQKZIP hZip) { return hZip ? TotalEntries(hZip) : 0; }

QK_API HRESULT QkZipEnum_Next(HQKZIPENUM hEnum, tQKZIPENTRY** entry) {
  if (!hEnum || !entry) return E_INVALIDARG;
  return EnumNext(hEnum, entry);
}

QK_API HRESULT QkZipEnum_NextSafe(void*, HQKZIPENUM hEnum, LPWSTR name, int cchName) {
  if (!hEnum) return E_INVALIDARG;
  tQKZIPENTRY* e = nullptr;
  HRESULT hr = EnumNext(hEnum, &e);
  if (FAILED(hr)) return hr;
  if (name && cchName > 0) lstrcpynW(name, e->name, cchName);
  GlobalFree(e);
  return S_OK;
}

QK_API HRESULT QkZipEnum_GetFileName(HQKZIP hZip, int index, LPWSTR name, int cchName) {
  if (!hZip || !name || index < 0) return E_INVALIDARG;
  HRESULT result = S_OK;
  HRESULT hr = Walk(hZip, [&](int i, tQKZIPENTRY* e) {
    if (i != index) return false;
    if (cchName <= int(e->nameLength)) {
      if (cchName > 0) name[0] = 0;
      result = QK_E_BUFFERTOOSMALL;
    } else {
      lstrcpynW(name, e->name, cchName);
    }
    return true;
  });
  return FAILED(hr) ? hr : result;
}

QK_API DWORD QkZipEnum_GetUncompressedSizeFromIndex(HQKZIP hZip, int index) {
  DWORD size = 0;
  if (index < 0) return 0;
  Walk(hZip, [&](int i, tQKZIPENTRY* e) {
    if (i != index) return false;
    size = e->uncompressedSize;
    return true;
  });
  return size;
}

QK_API DWORD QkZipEnum_GetUncompressedSizeFromName(HQKZIP hZip, LPCWSTR name) {
  DWORD size = 0;
  if (!name) return 0;
  Walk(hZip, [&](int, tQKZIPENTRY* e) {
    if (lstrcmpiW(e->name, name) != 0) return false;
    size = e->uncompressedSize;
    return true;
  });
  return size;
}

QK_API DWORD QkZipEnum_GetTotalUncompressedSize(HQKZIP hZip) {
  DWORD total = 0;
  HRESULT hr = Walk(hZip, [&](int, tQKZIPENTRY* e) {
    Extent x;
    total += EntryExtent(e, &x) ? DWORD(x.size) : e->uncompressedSize;  // wrapping, as the sum is 32-bit
    return false;
  });
  return hr == E_INVALIDARG ? total : 0;
}

// ---- extraction -------------------------------------------------------------------------------------

QK_API HRESULT QkZipEnum_ExtractToMemory(HQKZIP hZip, const tQKZIPENTRY* entry, void** buffer) {
  if (!hZip || !entry || !buffer) return E_INVALIDARG;
  BYTE* data = nullptr;
  HRESULT hr = ExtractToMemory(hZip, entry, &data);
  *buffer = data;
  return hr;
}

namespace {

// Where an entry goes: a path of the caller's, or an entry name below a folder (extract all),
// reached without following links below the folder.
struct Target {
  LPCWSTR path;
  LPCWSTR root = nullptr;
  LPCWSTR name = nullptr;
};

HRESULT ExtractEntry(HQKZIP hZip, const tQKZIPENTRY* entry, const Target& to, BOOL stream, IQkProgress* progress) {
  if (IsFolderEntry(entry)) {
    // A folder entry, or one whose folder part the open flags removed (nothing to make).
    if (!entry->name[0]) return S_OK;
    if (to.root) {
      const HRESULT hr = qk::MakeFolderBeneath(to.root, to.name);
      return hr == S_OK || hr == QK_E_BADFILENAME ? hr : E_FAIL;
    }
    WCHAR folder[MAX_PATH];
    lstrcpynW(folder, to.path, MAX_PATH);
    const size_t n = qkwcslen(folder);
    if (n && (folder[n - 1] == u'\\' || folder[n - 1] == u'/')) folder[n - 1] = 0;
    return folder[0] && qk::MakeFolder(folder) ? S_OK : E_FAIL;
  }
  Extent x;
  HRESULT hr = CheckEntry(hZip, entry, &x);
  if (FAILED(hr)) return hr;
  qk::PendingFile file;
  auto create = [&](HRESULT folderError, HRESULT createError) {
    return to.root ? file.CreateBeneath(to.root, to.name, folderError, createError)
                   : file.Create(to.path, folderError, createError);
  };
  FILETIME ft;
  if (!stream) {
    BYTE* data = nullptr;
    hr = ExtractToMemory(hZip, entry, &data);
    if (FAILED(hr)) return hr;
    hr = create(QK_E_FILEWRITE, E_INVALIDARG);
    if (SUCCEEDED(hr) && !file.Write(data, DWORD(x.size))) hr = QK_E_FILEWRITE;
    GlobalFree(data);
    return SUCCEEDED(hr) ? file.Commit(EntryFileTime(entry, &ft) ? &ft : nullptr, to.path, E_INVALIDARG) : hr;
  }
  hr = create(QK_E_FILECREATE, QK_E_FILECREATE);
  if (FAILED(hr)) return hr;
  DWORD at = 0;
  hr = DataOffset(hZip, x, &at);
  if (SUCCEEDED(hr) && !SeekTo(hZip, at)) hr = QK_E_FILEREAD;
  if (SUCCEEDED(hr)) hr = StreamCopy(hZip, entry, x, file, progress);
  return SUCCEEDED(hr) ? file.Commit(EntryFileTime(entry, &ft) ? &ft : nullptr, to.path, QK_E_FILECREATE) : hr;
}

}  // namespace

QK_API HRESULT QkZipEnum_Extract(HQKZIP hZip, const tQKZIPENTRY* entry, LPCWSTR destination, BOOL stream,
                                 IQkProgress* progress) {
  if (!hZip || !entry || !destination) return E_INVALIDARG;
  return ExtractEntry(hZip, entry, Target{destination}, stream, progress);
}

QK_API HRESULT QkZip_ExtractFile(HQKZIP hZip, LPCWSTR entryName, LPCWSTR destination, BOOL stream,
                                 IQkProgress* progress) {
  if (!hZip || !entryName || !destination) return E_INVALIDARG;
  HRESULT result = S_OK;
  HRESULT hr = Walk(hZip, [&](int, tQKZIPENTRY* e) {
    if (lstrcmpiW(e->name, entryName) != 0) return false;
    result = QkZipEnum_Extract(hZip, e, destination, stream, progress);
    return true;
  });
  return FAILED(hr) ? hr : result;
}

QK_API HRESULT QkZip_ExtractToMemory(HQKZIP hZip, LPCWSTR entryName, void** buffer, DWORD* size) {
  if (!hZip || !entryName || !buffer) return E_INVALIDARG;
  *buffer = nullptr;
  if (size) *size = 0;
  HRESULT result = S_OK;
  HRESULT hr = Walk(hZip, [&](int, tQKZIPENTRY* e) {
    if (lstrcmpiW(e->name, entryName) != 0) return false;
    result = QkZipEnum_ExtractToMemory(hZip, e, buffer);
    if (SUCCEEDED(result) && size) *size = e->uncompressedSize;
    return true;
  });
  return FAILED(hr) ? hr : result;
}

QK_API HRESULT QkZip_ExtractAll(HQKZIP hZip, LPCWSTR folder, BOOL stream, IQkProgress* progress) {
  if (!hZip || !folder) return E_INVALIDARG;
  const DWORD total = TotalEntries(hZip);
  if (progress) progress->Start(nullptr, total);
  HRESULT result = S_OK;
  bool refused = false;
  DWORD done = 0;
  HRESULT hr = Walk(hZip, [&](int, tQKZIPENTRY* e) {
    WCHAR path[MAX_PATH];
    HRESULT r = S_OK;
    if (IsFolderEntry(e) && !e->name[0]) {
      // A folder entry without its folder part: nothing to make.
    } else if (FAILED(qk::JoinEntryPath(folder, e->name, path, MAX_PATH))) {
      refused = true;  // never written outside the folder; the other entries go on
      return false;
    } else {
      // Below the folder, links that it holds are not followed: one on the entry's way refuses
      // the entry as a name leading outside would be.
      r = ExtractEntry(hZip, e, Target{path, folder, e->name}, stream, nullptr);
      if (r == QK_E_BADFILENAME) {
        refused = true;
        return false;
      }
    }
    ++done;
    if (FAILED(r)) {
      result = r;
      return true;
    }
    if (Cancelled(progress)) {
      result = QK_E_CANCELLED;
      return true;
    }
    if (progress) result = progress->SetPosition(done);
    return FAILED(result);
  });
  // A directory record that can't be read ends the walk as a failure: the entries behind it
  // were not extracted.
  if (SUCCEEDED(result) && FAILED(hr) && hr != E_INVALIDARG) result = hr;
  if (SUCCEEDED(result) && progress) progress->SetPosition(total);
  if (SUCCEEDED(result) && refused) result = QK_E_BADFILENAME;
  return result;
}

namespace qk {
const char* ZipComment(HQKZIP hZip, WORD* length) {
  if (length) *length = hZip ? hZip->commentLength : 0;
  return hZip ? hZip->comment : nullptr;
}
}  // namespace qk
