/*
 * Reads, writes, searches and edits chunks with 32-bit sizes on an open file handle, whose file
 * pointer is the state the calls share. The searches from offset 0 check the file header first and
 * use its content size as the bound for Find32 or RiffFindList. Counting and stepping read headers
 * by offset through HeaderReader and set the pointer themselves when done. Deletion finds the
 * chunk, steps back over its header and hands the range to RewriteTail or MakeFiller. Writing a
 * chunk does not touch the form's size, so a caller that appends must correct it with
 * riff_SetRIFFSize or riff_UpdateRIFFSize.
 */
#include "formats/riff/qkriff.h"

#include <algorithm>

#include "base/qklang.h"
#include "formats/riff/riffio.h"

using namespace qk::riffio;

namespace {

constexpr DWORD kRiffRiff = QkRiffId("RIFF");
constexpr DWORD kRiffList = QkRiffId("LIST");
constexpr DWORD kRiffJunk = QkRiffId("JUNK");
// With the 8 header bytes that the size field leaves out, this puts the last possible end of a
// form at 0xFFFFFFFF, which still fits in 32 bits.
constexpr DWORD kMaxRiffSize = 0xFFFFFFF7u;

HRESULT ReadRiffSize(HANDLE file, DWORD* size) { return ReadU32At(file, 4, false, size); }
HRESULT WriteRiffSize(HANDLE file, DWORD size) { return WriteU32At(file, 4, false, size); }

// The stored size leaves out the id and the size field, so a size of 36 means that the form ends
// at offset 44. The sum is made in 64 bits because a large size plus 8 would wrap in 32. It moves
// the file pointer.
HRESULT RiffEnd(HANDLE file, ULONGLONG* end) {
  DWORD size = 0;
  HRESULT hr = ReadRiffSize(file, &size);
  *end = 8ull + size;
  return hr;
}

// The inverse of RiffEnd: an end of 44 is stored as 36. The end must be at least 8, or the
// subtraction wraps.
HRESULT SetRiffEnd(HANDLE file, ULONGLONG end) { return WriteRiffSize(file, DWORD(end - 8)); }

// Fills in just the 8-byte header of a filler chunk. The total includes that header, so 20 bytes
// of filler get a size of 12, and a total below 8 would wrap.
void RiffFiller(BYTE* out, ULONGLONG total) {
  PutLe32(out, kRiffJunk);
  PutLe32(out + 4, DWORD(total - 8));
}

// Reads "RIFF", the size and the form type at the position; the bound of the form's chunks.
HRESULT ReadHeader(HANDLE file, DWORD* formBound, DWORD* formType) {
  DWORD id = 0, size = 0;
  if (!ReadHeader32(file, &id, &size, false)) return QK_E_FILEREAD;
  if (id != kRiffRiff) return QK_E_NORIFFHEADER;
  BYTE type[4];
  if (!ReadExact(file, type, 4)) return QK_E_FILEREAD;
  // The form type just read is part of the RIFF size, so it comes off to leave the bytes from the
  // present position to the end of the form.
  if (formBound) *formBound = size < 4 ? 0 : size - 4;
  if (formType) *formType = Le32(type);
  return S_OK;
}

// Finds a list of a type from the position with a local bound (null: none).
HRESULT RiffFindList(HANDLE file, DWORD listType, DWORD* size, DWORD* bound) {
  for (;;) {
    DWORD listSize = 0;
    HRESULT hr = Find32(file, kRiffList, &listSize, bound, false);
    if (FAILED(hr)) return hr;
    if (bound && *bound < 4) return QK_E_NOTFOUND;
    BYTE type[4];
    if (!ReadExact(file, type, 4)) return QK_E_FILEREAD;
    Reduce(bound, 4);
    if (Le32(type) == listType) {
      if (size) *size = listSize < 4 ? 0 : listSize - 4;
      return S_OK;
    }
    // The list type is already read and counts as part of the list's data, so it comes off the
    // distance. A list of size 13 is padded to 14, and 10 bytes remain to be skipped.
    const ULONGLONG rest = ULONGLONG(listSize) + (listSize & 1);
    const ULONGLONG skip = rest < 4 ? 0 : rest - 4;
    SkipForward(file, skip);
    Reduce(bound, skip);
  }
}

}  // namespace

// The callbacks let the shared rewrite code handle this format without knowing how it stores its
// end or builds a filler header.
const Container qk::riffio::kRiffContainer = {8,          2,         8ull + kMaxRiffSize, 12, RiffEnd, SetRiffEnd,
                                              RiffFiller, 4,         false,               "RIFF", "data"};

// The size is signed here, so a chunk of 2 GiB or more arrives as a negative number and is
// refused.
HRESULT riff_ValidateChunkHeader(DWORD, LONG size) {
  if (size < 0) return QK_E_UNSUPPORTEDFILE;
  return size == 0 ? QK_E_ZEROLENGTHCHUNK : S_OK;
}

HRESULT riff_SaveLocation(HANDLE file, DWORD* position) {
  if (!position) return E_INVALIDARG;
  const LONGLONG now = Tell(file);
  *position = now < 0 ? 0 : DWORD(now);
  return S_OK;
}

HRESULT riff_RestoreLocation(HANDLE file, DWORD position) {
  SeekTo(file, position);
  return S_OK;
}

HRESULT riff_SeekDataStart(HANDLE file) {
  SeekTo(file, 12);
  return S_OK;
}

ULONGLONG riff_SkipChunk(HANDLE file, DWORD size) {
  const ULONGLONG padded = ULONGLONG(size) + (size & 1);
  SkipForward(file, padded);
  return padded;
}

// The step over the pad byte has no say in the result, so a last chunk that ends without its pad
// byte still reads as a success.
HRESULT riff_ReadData(HANDLE file, void* buffer, DWORD size) {
  if (!buffer && size) return E_INVALIDARG;
  if (!ReadExact(file, buffer, size)) return QK_E_FILEREAD;
  if (size & 1) SkipForward(file, 1);
  return S_OK;
}

HRESULT riff_ReadDataBounded(HANDLE file, void* buffer, DWORD bufferSize, DWORD chunkSize) {
  const DWORD take = std::min(bufferSize, chunkSize);
  if (!buffer && take) return E_INVALIDARG;
  if (!ReadExact(file, buffer, take)) return QK_E_FILEREAD;
  // Covers the unread rest and the pad byte. With a 10-byte buffer and a chunk of 15, 10 bytes are
  // read and 5 + 1 are skipped.
  SkipForward(file, ULONGLONG(chunkSize - take) + (chunkSize & 1));
  return S_OK;
}

HRESULT riff_ReadDataAlloc(HANDLE file, tRIFFDATA* data) {
  if (!data) return E_INVALIDARG;
  return ReadAlloc(file, data->cbData, &data->pData, riff_ReadData);
}

HRESULT riff_ReadChunkHeader(HANDLE file, DWORD* id, DWORD* size) {
  DWORD i = 0, s = 0;
  if (!ReadHeader32(file, &i, &s, false)) return QK_E_FILEREAD;
  if (id) *id = i;
  if (size) *size = s;
  return S_OK;
}

HRESULT riff_ReadListHeader(HANDLE file, DWORD* listType, DWORD* size) {
  DWORD id = 0, s = 0;
  if (!ReadHeader32(file, &id, &s, false)) return QK_E_FILEREAD;
  // For another id the pointer stays just after the 8-byte header, so the caller can treat it as a
  // plain chunk and pass the raw size to riff_SkipChunk.
  if (id != kRiffList) {
    if (size) *size = s;
    return QK_E_NOLISTHEADER;
  }
  if (size) *size = s < 4 ? 0 : s - 4;
  BYTE type[4];
  if (!ReadExact(file, type, 4)) return QK_E_FILEREAD;
  if (listType) *listType = Le32(type);
  return S_OK;
}

HRESULT riff_ReadFileID(HANDLE file, DWORD* contentSize, DWORD* formType) {
  if (contentSize) *contentSize = 0;
  return ReadHeader(file, contentSize, formType);
}

// The sum saturates: a RIFF size of 0xFFFFFFFB gives 0xFFFFFFFF, and larger ones give that value
// too instead of wrapping to a small number.
HRESULT riff_GetFileSize(HANDLE file, DWORD* size) {
  if (!size) return E_INVALIDARG;
  SeekTo(file, 0);
  DWORD id = 0, riffSize = 0;
  if (!ReadHeader32(file, &id, &riffSize, false)) return QK_E_FILEREAD;
  if (id != kRiffRiff) return QK_E_NORIFFHEADER;
  BYTE type[4];
  if (!ReadExact(file, type, 4)) return QK_E_FILEREAD;  // the header is cut before its form type
  *size = riffSize > 0xFFFFFFFBu ? 0xFFFFFFFFu : riffSize + 4;
  return S_OK;
}

HRESULT riff_WriteChunkHeader(HANDLE file, DWORD id, DWORD size) {
  BYTE h[8];
  PutLe32(h, id);
  PutLe32(h + 4, size);
  return WriteExact(file, h, 8) ? S_OK : QK_E_FILEWRITE;
}

HRESULT riff_WriteChunk(HANDLE file, DWORD id, const void* data, DWORD size, DWORD* written) {
  if (written) *written = 0;
  if (!data && size) return E_INVALIDARG;
  HRESULT hr = riff_WriteChunkHeader(file, id, size);
  if (SUCCEEDED(hr) && !WriteExact(file, data, size)) hr = QK_E_FILEWRITE;
  if (SUCCEEDED(hr) && (size & 1) && !WriteZeros(file, 1)) hr = QK_E_FILEWRITE;
  // Set only after every part is written, so a failure leaves 0. A size of 5 gives 8 + 5 + 1 = 14,
  // and the total is capped where it would pass 32 bits.
  if (SUCCEEDED(hr) && written) *written = DWORD(std::min<ULONGLONG>(8ull + size + (size & 1), 0xFFFFFFFFu));
  return hr;
}

// Not symmetric with riff_ReadListHeader, which hands out the size without the type: a list with
// 20 bytes of sub-chunks must be written with 24.
HRESULT riff_WriteListHeader(HANDLE file, DWORD listType, DWORD size) {
  return WriteHeader12(file, kRiffList, size, listType);
}

HRESULT riff_WriteFileID(HANDLE file, DWORD formType, DWORD size) { return WriteHeader12(file, kRiffRiff, size, formType); }

HRESULT riff_SetRIFFSize(HANDLE file, DWORD size) {
  const LONGLONG saved = Tell(file);
  HRESULT hr = WriteRiffSize(file, size);
  SeekTo(file, saved);
  return hr;
}

HRESULT riff_UpdateRIFFSize(HANDLE file, LONGLONG change) {
  const LONGLONG saved = Tell(file);
  DWORD stored = 0;
  HRESULT hr = ReadRiffSize(file, &stored);
  if (SUCCEEDED(hr)) {
    // Signed 64-bit arithmetic keeps both limits testable before anything is written. A stored 36
    // with a change of -40 gives -4 and is refused, not wrapped.
    const LONGLONG size = LONGLONG(stored) + change;
    // A size the field cannot hold is refused; nothing is cut, so bytes past the form stay.
    if (size < 0) hr = E_INVALIDARG;
    else if (size > LONGLONG(kMaxRiffSize)) hr = QK_E_MAXFILESIZE;
    else hr = WriteRiffSize(file, DWORD(size));
  }
  // Reached after success and failure alike, since reading and writing the size both move the
  // pointer.
  SeekTo(file, saved);
  return hr;
}

HRESULT riff_FindChunkHeader(HANDLE file, DWORD id, DWORD* size, DWORD* bound) {
  return Find32(file, id, size, bound, false);
}

HRESULT riff_FindChunkHeaderInRIFF(HANDLE file, DWORD id, DWORD* size, DWORD* bound) {
  SeekTo(file, 0);
  DWORD left = 0;
  HRESULT hr = ReadHeader(file, &left, nullptr);
  if (FAILED(hr)) return hr;
  // The caller's bound is only an output here, and it is also stored when the chunk is not found.
  // A bad file header returns earlier and leaves it as it was.
  hr = Find32(file, id, size, &left, false);
  if (bound) *bound = left;
  return hr;
}

HRESULT riff_FindListChunk(HANDLE file, DWORD listType, DWORD* size, DWORD* bound) {
  return Bounded(bound, [&](DWORD* b) { return RiffFindList(file, listType, size, b); });
}

HRESULT riff_FindListChunkFromStart(HANDLE file, DWORD listType, DWORD* size) {
  SeekTo(file, 0);
  DWORD left = 0;
  HRESULT hr = ReadHeader(file, &left, nullptr);
  if (FAILED(hr)) return hr;
  return RiffFindList(file, listType, size, &left);
}

HRESULT riff_GetNumListEntries(HANDLE file, DWORD* count, DWORD* bound) {
  if (!count) return E_INVALIDARG;
  *count = 0;
  const LONGLONG saved = Tell(file);
  if (saved < 0) return QK_E_FILEREAD;
  // The count lowers a copy, so the caller can use the same bound afterwards for the real walk
  // over the entries.
  DWORD local = bound ? *bound : 0;
  DWORD* b = bound ? &local : nullptr;
  HRESULT hr = S_OK;
  HeaderReader reader(file);
  // Without a bound the loop ends only at a zero id or a failed read, so reaching the end of the
  // file gives QK_E_FILEREAD, with the chunks passed so far in count. With a bound of 30, chunks
  // of 5 and 8 bytes take 14 and 16, and the count is 2.
  for (ULONGLONG at = ULONGLONG(saved); !b || *b >= 8;) {
    const BYTE* h = reader.At(at, 8);
    if (!h) {
      hr = QK_E_FILEREAD;
      break;
    }
    if (ZeroId(h, 4)) break;  // the end of what was written
    Reduce(b, 8);
    const DWORD size = Le32(h + 4);
    const ULONGLONG padded = ULONGLONG(size) + (size & 1);
    at += 8 + padded;
    Reduce(b, padded);
    ++*count;
  }
  SeekTo(file, saved);
  return hr;
}

HRESULT riff_SeekListEntry(HANDLE file, LONG index, DWORD* bound) {
  if (index < 0) return E_INVALIDARG;
  // Entry 0 is where the pointer already stands; no header is read to check that a chunk is there.
  if (index == 0) return S_OK;
  const LONGLONG start = Tell(file);
  if (start < 0) return QK_E_FILEREAD;
  HeaderReader reader(file);
  ULONGLONG at = ULONGLONG(start);
  HRESULT hr = S_OK;
  for (LONG passed = 0; passed < index; ++passed) {
    if (bound && *bound < 8) {
      hr = QK_E_NOTFOUND;
      break;
    }
    const BYTE* h = reader.At(at, 8);
    if (!h) {
      hr = QK_E_FILEREAD;
      break;
    }
    if (ZeroId(h, 4)) {
      hr = QK_E_NOTFOUND;
      break;
    }
    // Lowers the caller's own bound, unlike the count, so that it still matches the new position
    // when the call returns.
    Reduce(bound, 8);
    const DWORD size = Le32(h + 4);
    const ULONGLONG padded = ULONGLONG(size) + (size & 1);
    at += 8 + padded;
    Reduce(bound, padded);
  }
  // Also runs after a failure and leaves the pointer at the header where the walk stopped. The cap
  // keeps the conversion to a signed offset from turning negative.
  SeekTo(file, LONGLONG(std::min<ULONGLONG>(at, 0x7FFFFFFFFFFFFFFFull)));
  return hr;
}

HRESULT riff_DeleteChunk(HANDLE file, DWORD id, DWORD* removed, LONG isList) {
  if (removed) *removed = 0;
  SeekTo(file, 0);
  DWORD left = 0, size = 0;
  HRESULT hr = ReadHeader(file, &left, nullptr);
  if (SUCCEEDED(hr)) hr = isList ? RiffFindList(file, id, &size, &left) : Find32(file, id, &size, &left, false);
  if (FAILED(hr)) return hr;
  // For a list the size counts its sub-chunks: its header, type and pad come on top.
  const ULONGLONG headerBytes = isList ? 12 : 8;
  const ULONGLONG dataBytes = isList ? ULONGLONG(size) + 4 : size;
  // A chunk of 5 bytes occupies 8 + 5 + 1 = 14. A list with 10 bytes of sub-chunks has 14 bytes of
  // data and occupies 22.
  const ULONGLONG length = 8 + dataBytes + (dataBytes & 1);
  const LONGLONG at = Tell(file);
  // The find leaves the pointer behind the header, so stepping back gives the chunk's start. A
  // failed Tell or too low a position would wrap the unsigned subtraction.
  if (at < LONGLONG(headerBytes)) return QK_E_FILEREAD;
  const ULONGLONG start = ULONGLONG(at) - headerBytes;
  const LONGLONG before = Length(file);
  ULONGLONG end = 0;
  if (before < 0 || FAILED(RiffEnd(file, &end))) return QK_E_FILEREAD;
  // The tail is what the form holds behind the chunk, or 0 when the chunk is last. In a form of
  // 1000 bytes, deleting 14 bytes at offset 100 leaves a tail of 886, so 1000 + 8 + 886 = 1894 is
  // compared with the limit.
  if (RoundUp(ULONGLONG(before), 2) + 8 + (end > start + length ? end - start - length : 0) >
      kRiffContainer.maxEnd) {
    // A file this large (the form and a second copy of what follows the chunk pass 32-bit sizes)
    // keeps its layout: the chunk becomes filler.
    hr = MakeFiller(file, kRiffContainer, start, length);
    if (SUCCEEDED(hr)) SeekTo(file, Length(file));
    return hr;
  }
  hr = RewriteTail(file, kRiffContainer, start, length, nullptr, 0);
  // What the file lost: the padded length, less a pad byte that a last chunk lacked.
  if (SUCCEEDED(hr) && removed) *removed = DWORD(before - Length(file));
  return hr;
}

HRESULT riff_WriteANSIString(HANDLE file, LPCWSTR text, DWORD* written) {
  if (written) *written = 0;
  const SIZE_T n = TextLength(text);
  // Keeps the terminator and the pad byte within a DWORD. The longest text accepted, 0xFFFFFFFD
  // characters, gives an even count of 0xFFFFFFFE; one more would need a pad byte and wrap to 0.
  if (n >= 0xFFFFFFFEu) return E_INVALIDARG;
  auto* bytes = static_cast<char*>(AllocLocked(n + 1));
  if (!bytes) return E_OUTOFMEMORY;
  if (n) QkWideToMultiByteN(bytes, text, DWORD(n + 1), CP_ACP);
  const DWORD count = DWORD(n + 1);
  HRESULT hr = WriteExact(file, bytes, count) ? S_OK : QK_E_FILEWRITE;
  FreeLocked(bytes);
  if (SUCCEEDED(hr) && (count & 1) && !WriteZeros(file, 1)) hr = QK_E_FILEWRITE;
  if (SUCCEEDED(hr) && written) *written = count + (count & 1);
  return hr;
}

HRESULT riff_ReadANSIString(HANDLE file, LPWSTR buffer, DWORD bufferChars, DWORD* byteCount) {
  if (!buffer || !byteCount) return E_INVALIDARG;
  const LONGLONG saved = Tell(file);
  const DWORD take = std::min(*byteCount, bufferChars);
  if (bufferChars) buffer[0] = 0;
  if (take) {
    auto* bytes = static_cast<char*>(AllocLocked(take));
    if (!bytes) return E_OUTOFMEMORY;
    if (!ReadExact(file, bytes, take)) {
      FreeLocked(bytes);
      return QK_E_FILEREAD;
    }
    // The conversion below runs up to a terminator, so the last byte read gives way to one. Of 5
    // bytes read into a buffer of 4 characters, 4 are taken and 3 survive.
    bytes[take - 1] = 0;
    if (bytes[0] && MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, bytes, -1, buffer, int(std::min<DWORD>(bufferChars, 0x7FFFFFFF))) <= 0)
      buffer[0] = 0;
    // Still terminated if the conversion filled the buffer. The index is valid because take is
    // above 0 only when bufferChars is.
    buffer[bufferChars - 1] = 0;
    FreeLocked(bytes);
  }
  // Counts from the saved position and the full string size, however little fitted the buffer: 5
  // bytes move the pointer by 6.
  SeekTo(file, saved + LONGLONG(*byteCount) + (*byteCount & 1));
  if (*byteCount != 0xFFFFFFFFu) ++*byteCount;
  return S_OK;
}
