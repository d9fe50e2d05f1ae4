/*
 * Reads and writes RIFF chunks in a caller's memory block, using a position that stands in for a
 * file pointer. mriff_Init sets up the _tMRIFF handle, which the handle functions then share; the
 * block itself stays the caller's. Reads, writes and skips go through MriffCopy, MriffPut and
 * Forward, which keep the position inside the block, and the chunk searches are loops over these.
 * A successful search leaves the position at the found chunk's data, so the caller can read it
 * next without seeking. The WAVE functions build a header in a block or take one apart with the
 * same searches.
 */
#include "formats/riff/qkmriff.h"

#include <algorithm>

#include "formats/riff/riffio.h"

using namespace qk::riffio;

namespace {

constexpr DWORD kMriffRiff = QkRiffId("RIFF");
constexpr DWORD kList = QkRiffId("LIST");
constexpr DWORD kWave = QkRiffId("WAVE");
constexpr DWORD kMriffInfo = QkRiffId("INFO");
constexpr DWORD kFmt = QkRiffId("fmt ");
constexpr DWORD kData = QkRiffId("data");

SIZE_T Left(const _tMRIFF* m) { return SIZE_T(m->endOfData - m->position); }
// The room is given as a DWORD, so an offset within the block fits 32 bits.
DWORD Offset(const _tMRIFF* m) { return DWORD(m->position - m->start); }

// Moves forward, stopping at the end of data.
void Forward(_tMRIFF* m, ULONGLONG distance) {
  m->position += SIZE_T(std::min<ULONGLONG>(distance, Left(m)));
}

// Copies up to `bytes`; returns the count copied.
DWORD MriffCopy(_tMRIFF* m, void* buffer, ULONGLONG bytes) {
  // A short copy still uses up what it got: with 3 bytes left and 8 asked for, 3 are copied and
  // the position stands at the end of data.
  const DWORD n = DWORD(std::min<ULONGLONG>(bytes, Left(m)));
  // The buffer may be null when nothing is asked for, so memcpy is not called for 0 bytes.
  if (n) std::memcpy(buffer, m->position, n);
  m->position += n;
  return n;
}

// The limit is the end of room, so a write can overwrite data and lengthen it at once. With 100
// bytes of data, room for 120 and the position at 90, a write of 40 puts 30 bytes and moves the
// end of data to 120.
DWORD MriffPut(_tMRIFF* m, const void* data, ULONGLONG bytes) {
  const DWORD n = DWORD(std::min<ULONGLONG>(bytes, SIZE_T(m->endOfRoom - m->position)));
  if (n) std::memcpy(m->position, data, n);
  m->position += n;
  if (m->position > m->endOfData) m->endOfData = m->position;
  return n;
}

BOOL MriffHeader(_tMRIFF* m, DWORD* id, DWORD* size) {
  BYTE h[8];
  if (MriffCopy(m, h, 8) != 8) return FALSE;
  *id = Le32(h);
  *size = Le32(h + 4);
  return TRUE;
}

// Steps from header to header until the id matches. With a null bound the walk goes on until no
// whole header is left and gives QK_E_FILEREAD; a bound that runs out gives QK_E_NOTFOUND. Lists
// are stepped over whole, so chunks inside them are not found.
HRESULT MriffFind(_tMRIFF* m, DWORD id, DWORD* size, DWORD* bound) {
  for (;;) {
    if (bound && *bound < 8) return QK_E_NOTFOUND;
    DWORD got = 0, bytes = 0;
    if (!MriffHeader(m, &got, &bytes)) return QK_E_FILEREAD;
    Reduce(bound, 8);
    if (got == id) {
      // The size is passed on as declared, without comparing it with the bytes left.
      if (size) *size = bytes;
      return S_OK;
    }
    // Chunk data is padded to an even length that the size field leaves out: a size of 5 skips 6
    // bytes. The sum is 64-bit so that a size of 0xFFFFFFFF does not wrap to 0.
    const ULONGLONG padded = ULONGLONG(bytes) + (bytes & 1);
    Forward(m, padded);
    Reduce(bound, padded);
  }
}

// Lets MriffFind stop at each LIST, then reads its type and skips the list when the type is
// another one. The size returned leaves out the type, which has been read by then.
HRESULT FindList(_tMRIFF* m, DWORD listType, DWORD* size, DWORD* bound) {
  for (;;) {
    DWORD listSize = 0;
    HRESULT hr = MriffFind(m, kList, &listSize, bound);
    if (FAILED(hr)) return hr;
    if (bound && *bound < 4) return QK_E_NOTFOUND;
    BYTE type[4];
    if (MriffCopy(m, type, 4) != 4) return QK_E_FILEREAD;
    Reduce(bound, 4);
    if (Le32(type) == listType) {
      if (size) *size = listSize < 4 ? 0 : listSize - 4;
      return S_OK;
    }
    // The 4 type bytes are already behind the position: a size of 7 is padded to 8 and leaves 4 to
    // skip.
    const ULONGLONG rest = ULONGLONG(listSize) + (listSize & 1), skip = rest < 4 ? 0 : rest - 4;
    Forward(m, skip);
    Reduce(bound, skip);
  }
}

HRESULT WriteHeader(_tMRIFF* m, DWORD id, DWORD size) {
  BYTE h[8];
  PutLe32(h, id);
  PutLe32(h + 4, size);
  return MriffPut(m, h, 8) == 8 ? S_OK : QK_E_FILEWRITE;
}

HRESULT MriffWriteHeader12(_tMRIFF* m, DWORD id, DWORD size, DWORD type) {
  BYTE h[12];
  MakeHeader12(h, id, size, type);
  return MriffPut(m, h, 12) == 12 ? S_OK : QK_E_FILEWRITE;
}

// Reads "RIFF", the size and the form type at the position.
HRESULT FileHeader(_tMRIFF* m, DWORD* riffSize, DWORD* formType) {
  BYTE id[4], rest[8];
  // The id is tested before the rest is read, so a block that is no RIFF gives QK_E_NORIFFHEADER
  // even when it holds fewer than 12 bytes.
  if (MriffCopy(m, id, 4) != 4) return QK_E_FILEREAD;
  if (Le32(id) != kMriffRiff) return QK_E_NORIFFHEADER;
  if (MriffCopy(m, rest, 8) != 8) return QK_E_FILEREAD;
  if (riffSize) *riffSize = Le32(rest);
  if (formType) *formType = Le32(rest + 4);
  return S_OK;
}

}  // namespace

HRESULT mriff_Init(_tMRIFF* m, void* block, DWORD dataSize, DWORD room) {
  if (!m) return E_POINTER;
  if (dataSize > room) return E_INVALIDARG;
  // A null block without room passes and makes an empty handle.
  if (!block && room) return E_POINTER;
  auto* p = static_cast<BYTE*>(block);
  *m = {p, p, p + dataSize, p + room, dataSize, room};
  return S_OK;
}

BYTE* mriff_GetFilePointer(_tMRIFF* m) { return m ? m->position : nullptr; }

DWORD mriff_SetFilePointer(_tMRIFF* m, LONG distance, LONG*, DWORD method) {
  if (!m) return 0;
  LONGLONG base;
  switch (method) {
    case 0: base = 0; break;
    case 1: base = Offset(m); break;
    case 2: base = m->endOfData - m->start; break;
    default: return Offset(m);
  }
  // The sum is 64-bit and then clamped. With 100 bytes of data, -20 from the end gives 80 and 50
  // from the end gives 100.
  const LONGLONG target = std::clamp<LONGLONG>(base + distance, 0, m->endOfData - m->start);
  m->position = m->start + target;
  return Offset(m);
}

DWORD mriff_QkSetFilePointer(_tMRIFF* m, LONG distance, DWORD method) {
  return mriff_SetFilePointer(m, distance, nullptr, method);
}

BOOL mriff_ReadFile(_tMRIFF* m, void* buffer, LONG count, DWORD* read) {
  if (read) *read = 0;
  if (!m) return FALSE;
  // A negative count asks for nothing and so succeeds with 0 bytes read.
  const ULONGLONG want = count < 0 ? 0 : ULONGLONG(count);
  if (!buffer && want) return FALSE;
  const DWORD got = MriffCopy(m, buffer, want);
  if (read) *read = got;
  return got == want;
}

BOOL mriff_WriteFile(_tMRIFF* m, const void* data, LONG count, DWORD* written) {
  if (written) *written = 0;
  if (!m || (!data && count > 0)) return TRUE;
  const DWORD put = MriffPut(m, data, count < 0 ? 0 : ULONGLONG(count));
  if (written) *written = put;
  return TRUE;
}

DWORD mriff_UpdateDataSize(_tMRIFF* m, LONG count) {
  if (!m || count <= 0) return 0;
  const DWORD grow = DWORD(std::min<ULONGLONG>(ULONGLONG(count), SIZE_T(m->endOfRoom - m->endOfData)));
  // Only the end moves. The position and the bytes stay as they are, so reads then return what the
  // block already held there.
  m->endOfData += grow;
  return grow;
}

HRESULT mriff_SaveLocation(_tMRIFF* m, DWORD* offset) {
  if (!m || !offset) return E_INVALIDARG;
  m->position = std::clamp(m->position, m->start, m->endOfData);
  *offset = Offset(m);
  return S_OK;
}

HRESULT mriff_RestoreLocation(_tMRIFF* m, LONG offset) {
  if (!m) return E_INVALIDARG;
  mriff_SetFilePointer(m, offset, nullptr, 0);
  return S_OK;
}

ULONGLONG mriff_SkipChunk(_tMRIFF* m, DWORD size) {
  // The padded size is returned even when the move stopped early at the end of data.
  const ULONGLONG padded = ULONGLONG(size) + (size & 1);
  if (m) Forward(m, padded);
  return padded;
}

HRESULT mriff_SeekDataStart(_tMRIFF* m) {
  if (!m) return E_INVALIDARG;
  // The first chunk follows the 12 bytes of id, size and form type.
  mriff_SetFilePointer(m, 12, nullptr, 0);
  return S_OK;
}

HRESULT mriff_ReadData(_tMRIFF* m, void* buffer, LONG size) {
  if (!m) return E_INVALIDARG;
  const ULONGLONG want = size < 0 ? 0 : ULONGLONG(size);
  if (!buffer && want) return E_INVALIDARG;
  if (MriffCopy(m, buffer, want) != want) return QK_E_FILEREAD;
  // A pad byte missing at the end of data is no error, because Forward just stops there.
  if (want & 1) Forward(m, 1);
  return S_OK;
}

HRESULT mriff_ReadDataBounded(_tMRIFF* m, void* buffer, DWORD bufferSize, DWORD chunkSize) {
  if (!m) return E_INVALIDARG;
  const DWORD take = std::min(bufferSize, chunkSize);
  if (!buffer && take) return E_INVALIDARG;
  const DWORD got = MriffCopy(m, buffer, take);
  if (got != take) return QK_E_FILEREAD;
  // Skips what the buffer could not take, and the pad byte, so that the next header follows. For a
  // chunk of 7 and a buffer of 4, 4 bytes are copied and 3 + 1 skipped.
  Forward(m, ULONGLONG(chunkSize - got) + (chunkSize & 1));
  return S_OK;
}

HRESULT mriff_ReadDataAlloc(_tMRIFF* m, tRIFFDATA* data) {
  if (!m || !data) return E_INVALIDARG;
  data->pData = nullptr;
  if (data->cbData == 0) return S_OK;
  // The declared size is held against the bytes left before allocating, so a damaged size cannot
  // ask for a huge block.
  if (data->cbData > Left(m)) {
    Forward(m, data->cbData);
    return QK_E_FILEREAD;
  }
  void* block = AllocLocked(data->cbData);
  if (!block) return E_OUTOFMEMORY;
  MriffCopy(m, block, data->cbData);
  if (data->cbData & 1) Forward(m, 1);
  data->pData = block;
  return S_OK;
}

HRESULT mriff_ReadChunkHeader(_tMRIFF* m, DWORD* id, DWORD* size) {
  if (!m) return E_INVALIDARG;
  DWORD i = 0, s = 0;
  if (!MriffHeader(m, &i, &s)) return QK_E_FILEREAD;
  if (id) *id = i;
  if (size) *size = s;
  return S_OK;
}

HRESULT mriff_ReadListHeader(_tMRIFF* m, DWORD* listType, DWORD* size) {
  if (!m) return E_INVALIDARG;
  DWORD id = 0, s = 0;
  if (!MriffHeader(m, &id, &s)) return QK_E_FILEREAD;
  // For a chunk that is no list the size is still given and the position stands behind its 8-byte
  // header, so the caller can skip it.
  if (id != kList) {
    if (size) *size = s;
    return QK_E_NOLISTHEADER;
  }
  if (size) *size = s < 4 ? 0 : s - 4;
  BYTE type[4];
  if (MriffCopy(m, type, 4) != 4) return QK_E_FILEREAD;
  if (listType) *listType = Le32(type);
  return S_OK;
}

HRESULT mriff_ReadFileID(_tMRIFF* m, DWORD* contentSize, DWORD* formType) {
  if (!m) return E_INVALIDARG;
  if (contentSize) *contentSize = 0;
  DWORD size = 0;
  HRESULT hr = FileHeader(m, &size, formType);
  if (SUCCEEDED(hr) && contentSize) *contentSize = size < 4 ? 0 : size - 4;
  return hr;
}

HRESULT mriff_FindChunkHeader(_tMRIFF* m, DWORD id, DWORD* size, DWORD* bound) {
  if (!m) return E_INVALIDARG;
  return Bounded(bound, [&](DWORD* b) { return MriffFind(m, id, size, b); });
}

HRESULT mriff_FindChunkHeaderInRIFF(_tMRIFF* m, DWORD id, DWORD* size, DWORD* bound) {
  if (!m) return E_INVALIDARG;
  return Bounded(bound, [&](DWORD* b) {
    // The file header is paid for from the bound too, so less than 12 leaves nothing to search.
    if (b && *b < 12) return QK_E_NOTFOUND;
    HRESULT hr = FileHeader(m, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    Reduce(b, 12);
    return MriffFind(m, id, size, b);
  });
}

HRESULT mriff_FindListChunk(_tMRIFF* m, DWORD listType, DWORD* size, DWORD* bound) {
  if (!m) return E_INVALIDARG;
  return Bounded(bound, [&](DWORD* b) { return FindList(m, listType, size, b); });
}

HRESULT mriff_FindListChunkFromStart(_tMRIFF* m, DWORD listType, DWORD* size) {
  if (!m) return E_INVALIDARG;
  m->position = m->start;
  DWORD riffSize = 0;
  HRESULT hr = FileHeader(m, &riffSize, nullptr);
  if (FAILED(hr)) return hr;
  // The RIFF size counts the form type, already read here. It also ends the search, so bytes
  // behind the form are not looked at.
  DWORD bound = riffSize < 4 ? 0 : riffSize - 4;
  return FindList(m, listType, size, &bound);
}

HRESULT mriff_GetNumListEntries(_tMRIFF* m, DWORD* count, DWORD* bound) {
  if (!m || !count) return E_INVALIDARG;
  *count = 0;
  BYTE* const saved = m->position;
  // The bound is counted down in a copy and the position is put back at the end, so the caller can
  // walk the same entries afterwards.
  DWORD local = bound ? *bound : 0;
  DWORD* b = bound ? &local : nullptr;
  HRESULT hr = S_OK;
  // Without a bound the loop ends when no whole header is left, so the result is then
  // QK_E_FILEREAD although count holds the entries passed.
  while (!b || *b >= 8) {
    DWORD id = 0, size = 0;
    if (!MriffHeader(m, &id, &size)) {
      hr = QK_E_FILEREAD;
      break;
    }
    Reduce(b, 8);
    const ULONGLONG padded = ULONGLONG(size) + (size & 1);
    Forward(m, padded);
    Reduce(b, padded);
    ++*count;
  }
  m->position = saved;
  return hr;
}

HRESULT mriff_GetInfoString(_tMRIFF* m, DWORD id, char* buffer, DWORD bufferSize, DWORD* bound) {
  if (!m) return E_INVALIDARG;
  if (buffer && bufferSize) buffer[0] = 0;
  BYTE* const saved = std::clamp(m->position, m->start, m->endOfData);
  DWORD left = 0;
  // The caller's bound limits the search for the list; inside the list, left counts down from the
  // list's own size.
  HRESULT hr = mriff_FindListChunk(m, kMriffInfo, &left, bound);
  while (SUCCEEDED(hr)) {
    if (left < 8) {
      hr = QK_E_NOTFOUND;
      break;
    }
    DWORD got = 0, size = 0;
    if (!MriffHeader(m, &got, &size)) {
      hr = QK_E_FILEREAD;
      break;
    }
    left -= 8;
    if (got == id) {
      const DWORD take = std::min(left, bufferSize);
      if (!buffer && take) {
        hr = E_INVALIDARG;
        break;
      }
      hr = mriff_ReadData(m, buffer, LONG(std::min<DWORD>(take, 0x7FFFFFFF)));
      // The text ends at its terminator; a value that fills the buffer is cut to end there.
      if (buffer && bufferSize && !std::memchr(buffer, 0, std::min(take, bufferSize))) buffer[bufferSize - 1] = 0;
      break;
    }
    const ULONGLONG padded = ULONGLONG(size) + (size & 1);
    Forward(m, padded);
    left = padded >= left ? 0 : DWORD(left - padded);
  }
  m->position = saved;
  return hr;
}

HRESULT mriff_WriteChunkHeader(_tMRIFF* m, DWORD id, DWORD size) {
  if (!m) return E_INVALIDARG;
  return WriteHeader(m, id, size);
}

HRESULT mriff_WriteListHeader(_tMRIFF* m, DWORD listType, DWORD size) {
  if (!m) return E_INVALIDARG;
  return MriffWriteHeader12(m, kList, size, listType);
}

HRESULT mriff_WriteFileID(_tMRIFF* m, DWORD formType, DWORD size) {
  if (!m) return E_INVALIDARG;
  return MriffWriteHeader12(m, kMriffRiff, size, formType);
}

HRESULT mriff_WriteWaveHeader(_tMRIFF* m, const WAVEFORMATEX* format, DWORD dataSize, DWORD chunksAfter) {
  if (!m) return E_POINTER;
  if (!format) return E_INVALIDARG;
  WAVEFORMATEX pcm;
  const void* fmt = format;
  DWORD fmtSize;
  // PCM drops the extra-size field and gets derived values: 16 bits, 2 channels and 44100 Hz give
  // a block of 4 bytes and 176400 bytes per second.
  if (format->wFormatTag == WAVE_FORMAT_PCM) {
    pcm = *format;
    pcm.nBlockAlign = WORD(format->wBitsPerSample / 8 * format->nChannels);
    pcm.nAvgBytesPerSec = DWORD(format->nChannels) * format->nSamplesPerSec * (format->wBitsPerSample / 8);
    fmt = &pcm;
    fmtSize = 16;
  } else {
    // The whole record: a format with extra bytes (an extensible one among them) needs them.
    fmtSize = 18u + format->cbSize;
  }
  // The 20 bytes are the form type (4) and two chunk headers (8 each): PCM with 1000 data bytes
  // gives 20 + 16 + 1000 = 1036. The sum is 64-bit so that the limit test sees the true total.
  ULONGLONG riffSize = 20ull + fmtSize + dataSize + chunksAfter;
  riffSize += riffSize & 1;
  if (riffSize > 0xFFFFFFF7ull) return QK_E_MAXFILESIZE;
  HRESULT hr = MriffWriteHeader12(m, kMriffRiff, DWORD(riffSize), kWave);
  if (SUCCEEDED(hr)) hr = WriteHeader(m, kFmt, fmtSize);
  if (SUCCEEDED(hr) && MriffPut(m, fmt, fmtSize) != fmtSize) hr = QK_E_FILEWRITE;
  // The position ends where the samples belong.
  if (SUCCEEDED(hr)) hr = WriteHeader(m, kData, dataSize);
  return hr;
}

HRESULT mriff_WriteWaveHeader(_tMRIFF* m, const _qkwaveformat* format, DWORD dataSize, DWORD chunksAfter) {
  if (!format) return E_INVALIDARG;
  _qkwaveformat_wfxplus wfx{};
  if (!QkAudio_GeneralCopyWfx(&wfx.wfx, sizeof wfx, *format, QKWFCOPY_AUTO)) return E_INVALIDARG;
  return mriff_WriteWaveHeader(m, &wfx.wfx, dataSize, chunksAfter);
}

namespace {

// Finds the format and data chunks of a WAVE form in a block; `fmt` receives up to `room` bytes
// of the format chunk and `fmtSize` its size.
HRESULT ReadWave(const void* block, DWORD blockSize, BYTE* fmt, DWORD room, DWORD* fmtSize, DWORD* dataSize) {
  if (!block && blockSize) return E_INVALIDARG;
  _tMRIFF m;
  // The handle type has no const form; nothing below writes to the block.
  mriff_Init(&m, const_cast<void*>(block), blockSize, blockSize);
  DWORD riffSize = 0, form = 0;
  HRESULT hr = FileHeader(&m, &riffSize, &form);
  if (FAILED(hr)) return hr;
  if (form != kWave) return E_FAIL;
  const DWORD formBound = riffSize < 4 ? 0 : riffSize - 4;
  DWORD bound = formBound, size = 0;
  hr = MriffFind(&m, kFmt, &size, &bound);
  if (FAILED(hr)) return hr;
  // A chunk shorter than the room leaves the rest of fmt as it was, so callers zero it first. A
  // 16-byte chunk thus gives an extra size of 0.
  const DWORD take = std::min(size, room);
  if (MriffCopy(&m, fmt, take) != take) return QK_E_FILEREAD;
  *fmtSize = size;
  // Goes back to the first chunk with a fresh bound, so "data" is found even when it stands ahead
  // of "fmt ".
  mriff_SeekDataStart(&m);
  bound = formBound;
  DWORD data = 0;
  // Only the header of "data" has to be in the block, so the start of a file is enough.
  hr = MriffFind(&m, kData, &data, &bound);
  if (FAILED(hr)) return hr;
  if (dataSize) *dataSize = data;
  return S_OK;
}

}  // namespace

HRESULT mriff_GetWfx(WAVEFORMATEX* format, const void* block, DWORD blockSize, DWORD* dataSize) {
  BYTE fmt[18] = {};
  DWORD fmtSize = 0;
  HRESULT hr = ReadWave(block, blockSize, fmt, sizeof fmt, &fmtSize, dataSize);
  if (SUCCEEDED(hr) && format) std::memcpy(format, fmt, sizeof fmt);
  return hr;
}

HRESULT mriff_GetWfx(_qkwaveformat* format, const void* block, DWORD blockSize, DWORD* dataSize) {
  // Room for an extensible record; the extra count is cut to the bytes the chunk holds, so
  // that the descriptor never reads past what was there.
  _qkwaveformat_wfxplus wfx{};
  DWORD fmtSize = 0;
  HRESULT hr = ReadWave(block, blockSize, wfx.bytes, sizeof(WAVEFORMATEXTENSIBLE), &fmtSize, dataSize);
  if (FAILED(hr)) return hr;
  const DWORD held = std::min<DWORD>(fmtSize, sizeof(WAVEFORMATEXTENSIBLE));
  // A 20-byte chunk that claims 22 extra bytes is cut to 2.
  wfx.wfx.cbSize = held <= 18 ? 0 : WORD(std::min<DWORD>(wfx.wfx.cbSize, held - 18));
  if (format) format->Init(QKWF_HEADSIZE, wfx.wfx);
  return S_OK;
}
