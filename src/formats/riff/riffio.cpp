#include "formats/riff/riffio.h"

#include <algorithm>
#include <memory>
#include <new>

#include "base/qkfileops.h"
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

// ---- the tail rewrite ---------------------------------------------------------------------------

void SetWriteHook(WriteHook hook) { g_hook = hook; }
void SetCopyBlock(DWORD bytes) { g_block = bytes; }

namespace {

// One rewrite: every write, cut and flush passes the test hook first.
class Rewriter {
 public:
  // `largest`: the most bytes one copy will move, which sizes the block (at most 1 MiB; the
  // 4 KiB block of the object when more cannot be had).
  Rewriter(HANDLE file, const Container& kind, ULONGLONG largest) : file_(file), kind_(kind) {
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

  bool Allowed() { return !g_hook || g_hook(step_++); }

  HRESULT WriteAt(ULONGLONG at, const void* data, ULONGLONG bytes) {
    if (!Allowed() || !SeekTo(file_, LONGLONG(at)) || !WriteExact64(file_, data, bytes)) return QK_E_FILEWRITE;
    return S_OK;
  }
  HRESULT ReadAt(ULONGLONG at, void* data, DWORD bytes) {
    return SeekTo(file_, LONGLONG(at)) && ReadExact(file_, data, bytes) ? S_OK : QK_E_FILEREAD;
  }
  HRESULT FillerAt(ULONGLONG at, ULONGLONG total) {
    BYTE header[32] = {};
    kind_.filler(header, total);
    return WriteAt(at, header, kind_.header);
  }
  HRESULT SetEnd(ULONGLONG end) {
    if (!Allowed()) return QK_E_FILEWRITE;
    return kind_.writeEnd(file_, end);
  }
  HRESULT Cut(ULONGLONG length) {
    if (!Allowed() || !SeekTo(file_, LONGLONG(length)) || !SetEndOfFile(file_)) return QK_E_FILEWRITE;
    return S_OK;
  }
  HRESULT Flush() { return Allowed() && FlushFileBuffers(file_) ? S_OK : QK_E_FILEWRITE; }

  // Copies `bytes` from `from` to `to`, front to back (safe when `to` lies below `from` or the
  // ranges do not overlap).
  HRESULT Copy(ULONGLONG from, ULONGLONG to, ULONGLONG bytes) {
    while (bytes) {
      const DWORD step = DWORD(std::min<ULONGLONG>(bytes, blockSize_));
      HRESULT hr = ReadAt(from, block_, step);
      if (SUCCEEDED(hr)) hr = WriteAt(to, block_, step);
      if (FAILED(hr)) return hr;
      from += step;
      to += step;
      bytes -= step;
    }
    return S_OK;
  }

  // Writes bytes [skip, end) of the material "insert, then `formBytes` file bytes at `source`" at
  // `to` + skip.
  HRESULT Stage(ULONGLONG to, ULONGLONG skip, const BYTE* insert, ULONGLONG insertBytes, ULONGLONG source,
                ULONGLONG formBytes) {
    if (skip < insertBytes) {
      HRESULT hr = WriteAt(to + skip, insert + skip, insertBytes - skip);
      if (FAILED(hr)) return hr;
      skip = insertBytes;
    }
    const ULONGLONG fromForm = skip - insertBytes;
    if (fromForm >= formBytes) return S_OK;
    return Copy(source + fromForm, to + skip, formBytes - fromForm);
  }

  // The first header of that material.
  HRESULT FirstHeader(BYTE* out, const BYTE* insert, ULONGLONG insertBytes, ULONGLONG source) {
    if (insertBytes >= kind_.header) {
      std::memcpy(out, insert, kind_.header);
      return S_OK;
    }
    return ReadAt(source, out, kind_.header);
  }

 private:
  static constexpr DWORD kBig = 1u << 20;
  HANDLE file_;
  const Container& kind_;
  std::unique_ptr<BYTE[]> buffer_;
  BYTE small_[4096];
  BYTE* block_ = small_;
  DWORD blockSize_ = sizeof small_;
  int step_ = 0;
};

}  // namespace

HRESULT RewriteTail(HANDLE file, const Container& kind, ULONGLONG start, ULONGLONG length, const BYTE* insert,
                    ULONGLONG insertBytes) {
  const ULONGLONG h = kind.header, a = kind.align;
  if (start < kind.firstChunk || start % a || (insertBytes && (insertBytes < h || !insert))) return E_INVALIDARG;
  const LONGLONG fileLength = Length(file);
  if (fileLength < 0) return QK_E_FILEREAD;
  const ULONGLONG n = ULONGLONG(fileLength);
  ULONGLONG f = 0;
  QK_TRY(kind.readEnd(file, &f));
  // The chunk must lie inside the form, and the form inside the file (a missing pad byte after
  // the last chunk aside): a form that claims more than the file holds is damaged.
  const ULONGLONG tailStart = start + length;
  if (tailStart < start || tailStart > RoundUp(f, a) || RoundUp(f, a) > RoundUp(n, a)) return QK_E_FILEREAD;

  const ULONGLONG tail = n > tailStart ? n - tailStart : 0;             // everything after the chunk
  const ULONGLONG formAfter = f > tailStart ? f - tailStart : 0;        // form bytes after it, by the size
  const ULONGLONG form = std::min(formAfter, tail);                     // ... that the file holds
  const ULONGLONG newEnd = start + insertBytes + formAfter;             // the new form end
  const ULONGLONG newLength = start + insertBytes + tail;
  if (newEnd > kind.maxEnd) return QK_E_MAXFILESIZE;

  Rewriter w(file, kind, tail);
  const ULONGLONG material = insertBytes + form;  // chunks that stay in the form after `start`
  if (material < h) {
    // Nothing of the form follows: shrink the form first, then move what lies past it.
    QK_TRY(w.SetEnd(newEnd));
    QK_TRY(w.Flush());
    QK_TRY(w.Copy(tailStart, start, tail));
    QK_TRY(w.Cut(newLength));
    QK_TRY(w.Flush());
    return SeekTo(file, LONGLONG(newLength)) ? S_OK : QK_E_FILEWRITE;
  }

  // Where a reader looks for a chunk after the new material.
  const ULONGLONG after = RoundUp(start + material, a);
  BYTE first[32];
  if (length >= h && after + h <= tailStart) {
    // The new material fits in front of the tail: stage it inside the chunk turned filler.
    QK_TRY(w.FillerAt(start, length));
    QK_TRY(w.Flush());
    QK_TRY(w.Stage(start, h, insert, insertBytes, tailStart, form));
    if (f >= after + h) QK_TRY(w.FillerAt(after, f - after));
    QK_TRY(w.Flush());
    QK_TRY(w.FirstHeader(first, insert, insertBytes, tailStart));
    QK_TRY(w.WriteAt(start, first, h));
    QK_TRY(w.Flush());
    QK_TRY(w.SetEnd(newEnd));
    QK_TRY(w.Flush());
    QK_TRY(w.Copy(tailStart + form, start + material, tail - form));
  } else {
    // A copy of the tail goes past the end of the file, wrapped in a filler that continues the
    // form; then it becomes the live tail while the final layout is written in front of it.
    const ULONGLONG wrapper = RoundUp(f, a);
    const ULONGLONG copy = RoundUp(std::max({n, wrapper + h, after + h}), a);
    const ULONGLONG copyEnd = copy + insertBytes + formAfter;  // form end while the copy is live
    if (copyEnd > kind.maxEnd) return QK_E_MAXFILESIZE;
    HRESULT hr = S_OK;
    bool overwrote = false, extended = false;
    if (wrapper >= n) hr = w.FillerAt(wrapper, copyEnd - wrapper);
    if (SUCCEEDED(hr) && insertBytes) hr = w.WriteAt(copy, insert, insertBytes);
    if (SUCCEEDED(hr)) hr = w.Copy(tailStart, copy + insertBytes, tail);
    if (SUCCEEDED(hr)) hr = w.Flush();
    if (SUCCEEDED(hr) && wrapper < n) {
      overwrote = true;  // bytes past the form now lie under the wrapper's header
      hr = w.FillerAt(wrapper, copyEnd - wrapper);
    }
    if (SUCCEEDED(hr)) {
      hr = w.SetEnd(copyEnd);
      extended = SUCCEEDED(hr);
    }
    if (SUCCEEDED(hr)) hr = w.Flush();
    if (FAILED(hr)) {
      // Nothing live has changed yet: give the form its old size, put back the bytes under the
      // wrapper from the (complete) copy and cut the copy off. When even that fails the file
      // stays valid with the wrapped copy.
      if (extended && FAILED(kind.writeEnd(file, f))) return hr;
      if (overwrote) {
        BYTE saved[32];
        const DWORD k = DWORD(std::min<ULONGLONG>(h, n - wrapper));
        if (FAILED(w.ReadAt(copy + insertBytes + (wrapper - tailStart), saved, k)) ||
            !SeekTo(file, LONGLONG(wrapper)) || !WriteExact(file, saved, k))
          return hr;
      }
      if (SeekTo(file, LONGLONG(n))) SetEndOfFile(file);
      return hr;
    }
    QK_TRY(w.FillerAt(start, copy - start));
    QK_TRY(w.Flush());
    QK_TRY(w.Stage(start, h, insert, insertBytes, copy + insertBytes, form));
    QK_TRY(w.FillerAt(after, copyEnd - after));
    QK_TRY(w.Flush());
    QK_TRY(w.FirstHeader(first, insert, insertBytes, copy + insertBytes));
    QK_TRY(w.WriteAt(start, first, h));
    QK_TRY(w.Flush());
    QK_TRY(w.SetEnd(newEnd));
    QK_TRY(w.Flush());
    QK_TRY(w.Copy(copy + insertBytes + form, start + material, tail - form));
  }
  QK_TRY(w.Cut(newLength));
  QK_TRY(w.Flush());
  return SeekTo(file, LONGLONG(newLength)) ? S_OK : QK_E_FILEWRITE;
}

HRESULT MakeFiller(HANDLE file, const Container& kind, ULONGLONG start, ULONGLONG length) {
  if (length < kind.header) return E_INVALIDARG;
  Rewriter w(file, kind, 0);
  QK_TRY(w.FillerAt(start, length));
  return w.Flush();
}

HRESULT ReplaceInPlace(HANDLE file, const Container& kind, ULONGLONG start, ULONGLONG length, const BYTE* chunks,
                       ULONGLONG bytes) {
  const ULONGLONG h = kind.header;
  if (!chunks || bytes < h || bytes > length || (bytes < length && length - bytes < h) || bytes % kind.align)
    return E_INVALIDARG;
  Rewriter w(file, kind, 0);
  QK_TRY(w.FillerAt(start, length));
  QK_TRY(w.Flush());
  if (bytes < length) QK_TRY(w.FillerAt(start + bytes, length - bytes));
  QK_TRY(w.WriteAt(start + h, chunks + h, bytes - h));
  QK_TRY(w.Flush());
  QK_TRY(w.WriteAt(start, chunks, h));
  QK_TRY(w.Flush());
  return SeekTo(file, LONGLONG(start + length)) ? S_OK : QK_E_FILEWRITE;
}

HRESULT AppendChunks(HANDLE file, const Container& kind, ULONGLONG at, const BYTE* chunks, ULONGLONG bytes) {
  if (!chunks || bytes < kind.header || at < kind.firstChunk || at % kind.align) return E_INVALIDARG;
  if (at + bytes < at || at + bytes > kind.maxEnd) return QK_E_MAXFILESIZE;
  const LONGLONG length = Length(file);
  if (length < 0) return QK_E_FILEREAD;
  Rewriter w(file, kind, 0);
  HRESULT hr = w.WriteAt(at, chunks, bytes);
  if (SUCCEEDED(hr)) hr = w.Flush();
  if (SUCCEEDED(hr)) hr = w.SetEnd(at + bytes);
  if (FAILED(hr)) {
    // The form still ends where it did: what was written past the file goes again.
    if (at >= ULONGLONG(length) && SeekTo(file, length)) SetEndOfFile(file);
    return hr;
  }
  QK_TRY(w.Flush());
  return SeekTo(file, LONGLONG(at + bytes)) ? S_OK : QK_E_FILEWRITE;
}

}  // namespace qk::riffio
