#include "formats/riff/qkiff.h"

#include <algorithm>

#include "formats/riff/riffio.h"

using namespace qk::riffio;

namespace {

constexpr DWORD kForm = QkIffId("FORM");
constexpr DWORD kAiff = QkIffId("AIFF");
constexpr DWORD kAifc = QkIffId("AIFC");
constexpr DWORD kComm = QkIffId("COMM");
constexpr DWORD kSsnd = QkIffId("SSND");
constexpr DWORD kMark = QkIffId("MARK");
constexpr DWORD kJunk = QkIffId("JUNK");
constexpr DWORD kMaxFormSize = 0xFFFFFFF7u;

HRESULT IffFormEnd(HANDLE file, ULONGLONG* end) {
  DWORD size = 0;
  const HRESULT hr = ReadU32At(file, 4, true, &size);
  *end = 8ull + size;
  return hr;
}

HRESULT SetFormEnd(HANDLE file, ULONGLONG end) { return WriteU32At(file, 4, true, DWORD(end - 8)); }

void IffFiller(BYTE* out, ULONGLONG total) {
  PutBe32(out, kJunk);
  PutBe32(out + 4, DWORD(total - 8));
}



}  // namespace

const Container qk::riffio::kIffContainer = {8,         2,     8ull + kMaxFormSize, 12,     IffFormEnd, SetFormEnd,
                                             IffFiller, 4,     true,                "FORM", "SSND"};

namespace {

void Swap16(void* buffer, DWORD count) {
  auto* p = static_cast<BYTE*>(buffer);
  for (DWORD i = 0; i < count; ++i, p += 2) std::swap(p[0], p[1]);
}

void Swap32(void* buffer, DWORD count) {
  auto* p = static_cast<BYTE*>(buffer);
  for (DWORD i = 0; i < count; ++i, p += 4) {
    std::swap(p[0], p[3]);
    std::swap(p[1], p[2]);
  }
}

HRESULT WriteBe32(HANDLE file, const DWORD* values, DWORD count) {
  BYTE b[12];
  for (DWORD i = 0; i < count; ++i) PutBe32(b + 4 * i, values[i]);
  return WriteExact(file, b, 4 * count) ? S_OK : QK_E_FILEWRITE;
}

// The walk over the form's chunks from offset 12, bounded by the form.
HRESULT FindInForm(HANDLE file, DWORD formSize, DWORD id, DWORD* size) {
  if (!SeekTo(file, 12)) return QK_E_FILEREAD;
  DWORD bound = formSize < 4 ? 0 : formSize - 4;
  return Find32(file, id, size, &bound, true);
}

}  // namespace

void iff_ByteSwap16(void* buffer, DWORD count) {
  if (buffer) Swap16(buffer, count);
}
void aiff_WriteByteSwap16(void* buffer, DWORD count) {
  if (buffer) Swap16(buffer, count);
}
void iff_ByteSwap32(void* buffer, DWORD count) {
  if (buffer) Swap32(buffer, count);
}
void aiff_WriteByteSwap32(void* buffer, DWORD count) {
  if (buffer) Swap32(buffer, count);
}

HRESULT iff_ReadChunkHdr(HANDLE file, DWORD* header) {
  if (!header) return E_INVALIDARG;
  return ReadHeader32(file, &header[0], &header[1], true) ? S_OK : QK_E_FILEREAD;
}

HRESULT iff_ReadDWORD(HANDLE file, DWORD* value) {
  if (!value) return E_INVALIDARG;
  BYTE b[4];
  if (!ReadExact(file, b, 4)) return QK_E_FILEREAD;
  *value = Be32(b);
  return S_OK;
}

HRESULT iff_ReadWORD(HANDLE file, WORD* value) {
  if (!value) return E_INVALIDARG;
  BYTE b[2];
  if (!ReadExact(file, b, 2)) return QK_E_FILEREAD;
  *value = Be16(b);
  return S_OK;
}

HRESULT iff_ReadFormType(HANDLE file, DWORD* header, DWORD* formType) {
  DWORD h[2];
  if (!ReadHeader32(file, &h[0], &h[1], true)) return QK_E_FILEREAD;
  if (header) header[0] = h[0], header[1] = h[1];
  if (h[0] != kForm) return QK_E_BADFORMAT;
  DWORD type = 0;
  HRESULT hr = iff_ReadDWORD(file, &type);
  if (SUCCEEDED(hr) && formType) *formType = type;
  return hr;
}

HRESULT iff_WriteFileID(HANDLE file, DWORD formType, DWORD size) {
  const DWORD v[3] = {kForm, size, formType};
  return WriteBe32(file, v, 3);
}

HRESULT iff_WriteChunk(HANDLE file, const DWORD* header) {
  if (!header) return E_INVALIDARG;
  return WriteBe32(file, header, 2);
}

HRESULT iff_WriteDWORD(HANDLE file, DWORD value) { return WriteBe32(file, &value, 1); }

HRESULT iff_WriteWORD(HANDLE file, WORD value) {
  const BYTE b[2] = {BYTE(value >> 8), BYTE(value)};
  return WriteExact(file, b, 2) ? S_OK : QK_E_FILEWRITE;
}

ULONGLONG iff_SkipChunk(HANDLE file, DWORD size) {
  const ULONGLONG padded = ULONGLONG(size) + (size & 1);
  SkipForward(file, padded);
  return padded;
}

HRESULT iff_FindChunkHeader(HANDLE file, DWORD id, DWORD* size, DWORD* bound) {
  return Find32(file, id, size, bound, true);
}

HRESULT iff_SeekChunkHeader(HANDLE file, DWORD id, DWORD* size) { return Find32(file, id, size, nullptr, true); }

HRESULT iff_FindChunkFromStart(HANDLE file, DWORD id, DWORD* size) {
  if (size) *size = 0;
  SeekTo(file, 0);
  DWORD form = 0, bytes = 0;
  if (!ReadHeader32(file, &form, &bytes, true)) return QK_E_FILEREAD;
  BYTE type[4];
  if (form != kForm || !ReadExact(file, type, 4)) return QK_E_NORIFFHEADER;
  return SUCCEEDED(iff_SeekChunkHeader(file, id, size)) ? S_OK : QK_E_NOTFOUND;
}

BOOL iff_IsAIFFFileEx(HANDLE file, DWORD* formSize, BOOL* isAifc, BOOL* littleEndian) {
  if (isAifc) *isAifc = FALSE;
  if (littleEndian) *littleEndian = FALSE;
  SeekTo(file, 0);
  DWORD form = 0, size = 0, type = 0;
  if (!ReadHeader32(file, &form, &size, true) || form != kForm) return FALSE;
  if (FAILED(iff_ReadDWORD(file, &type))) return FALSE;
  if (formSize) *formSize = size;
  if (type == kAiff) return TRUE;
  if (type != kAifc) return FALSE;
  if (isAifc) *isAifc = TRUE;
  DWORD comm = 0;
  BYTE data[22];
  BOOL usable = FALSE;
  if (SUCCEEDED(FindInForm(file, size, kComm, &comm)) && comm >= sizeof data && ReadExact(file, data, sizeof data)) {
    const DWORD compression = Be32(data + 18);
    if (compression == QkIffId("NONE")) {
      usable = TRUE;
    } else if (compression == QkIffId("sowt")) {
      usable = TRUE;
      if (littleEndian) *littleEndian = TRUE;
    }
  }
  SeekTo(file, 12);
  return usable;
}

BOOL iff_IsAIFFFile(HANDLE file, DWORD* formSize) { return iff_IsAIFFFileEx(file, formSize, nullptr, nullptr); }

DWORD aiff_ConvertRate(SHORT exponent, const WORD* mantissa) {
  if (exponent < 0) return 44100;
  if (!mantissa) return 0;
  const ULONGLONG m = ULONGLONG(mantissa[0]) << 48 | ULONGLONG(mantissa[1]) << 32 | ULONGLONG(mantissa[2]) << 16 |
                      mantissa[3];
  const int e = int(exponent & 0x7FFF) - 16383;  // value = m * 2^(e - 63)
  if (m == 0 || e < 0) return 0;
  if (e > 63) return 0xFFFFFFFFu;
  const ULONGLONG value = m >> (63 - e);
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(value);
}

void aiff_CreateRate(DWORD rate, WORD* exponent, WORD* mantissa) {
  double x = rate;
  int e = 0;
  while (x >= 2.0) {
    x /= 2;
    ++e;
  }
  WORD integer = 0;
  if (x >= 1.0) {
    x -= 1;
    integer = 0x8000;
  }
  if (exponent) *exponent = WORD(e + 16383);
  if (!mantissa) return;
  x *= 32768;
  double word = double(ULONGLONG(x));
  mantissa[0] = WORD(integer | WORD(word));
  for (int i = 1; i < 4; ++i) {
    x = (x - word) * 65536;
    word = double(ULONGLONG(x));
    mantissa[i] = WORD(word);
  }
}

HRESULT iff_GetAIFFWfx(HANDLE file, WAVEFORMATEX* format, DWORD* frames, DWORD* dataOffset) {
  DWORD formSize = 0;
  BOOL aifc = FALSE, little = FALSE;
  if (!iff_IsAIFFFileEx(file, &formSize, &aifc, &little)) return QK_E_BADFORMAT;
  DWORD size = 0;
  HRESULT hr = FindInForm(file, formSize, kComm, &size);
  if (FAILED(hr)) return hr;
  BYTE comm[22];
  const DWORD need = aifc ? 22 : 18;
  if (size < need || !ReadExact(file, comm, need)) return QK_E_FILEREAD;
  const WORD channels = Be16(comm), bits = Be16(comm + 6);
  const DWORD commFrames = Be32(comm + 2);
  const WORD rateWords[4] = {Be16(comm + 10), Be16(comm + 12), Be16(comm + 14), Be16(comm + 16)};
  const DWORD rate = aiff_ConvertRate(SHORT(Be16(comm + 8)), rateWords);
  // 12- and 20-bit samples take whole bytes.
  const ULONGLONG block = ULONGLONG((bits + 7) / 8) * channels;
  if (block > 0xFFFF || block * rate > 0xFFFFFFFFull) return QK_E_BADFORMAT;
  const WORD align = WORD(std::max<ULONGLONG>(block, 1));

  hr = FindInForm(file, formSize, kSsnd, &size);
  if (FAILED(hr)) return hr;
  BYTE ssnd[8];
  if (!ReadExact(file, ssnd, sizeof ssnd)) return QK_E_FILEREAD;
  const DWORD offset = Be32(ssnd);
  const ULONGLONG sampleBytes = size < 8 || size - 8 < offset ? 0 : size - 8 - offset;
  if (format) {
    format->wFormatTag = bits == 8 ? 0xFE01 : aifc && little ? WAVE_FORMAT_PCM : 0xFE02;
    format->nChannels = channels;
    format->nSamplesPerSec = rate;
    format->nAvgBytesPerSec = DWORD(block * rate);
    format->nBlockAlign = align;
    format->wBitsPerSample = bits;
  }
  if (frames) *frames = DWORD(std::min<ULONGLONG>(sampleBytes / align, commFrames));
  if (dataOffset) {
    const LONGLONG at = Tell(file);
    const ULONGLONG first = ULONGLONG(at < 0 ? 0 : at) + offset;
    *dataOffset = first > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(first);
  }
  return S_OK;
}

HRESULT iff_DeleteChunk(HANDLE file, DWORD id, DWORD* removed) {
  if (removed) *removed = 0;
  DWORD formSize = 0, size = 0;
  if (!iff_IsAIFFFileEx(file, &formSize, nullptr, nullptr)) return QK_E_BADFORMAT;
  HRESULT hr = FindInForm(file, formSize, id, &size);
  if (FAILED(hr)) return hr;
  const LONGLONG at = Tell(file);
  if (at < 8) return QK_E_FILEREAD;
  const ULONGLONG start = ULONGLONG(at) - 8, length = 8ull + size + (size & 1);
  const LONGLONG before = Length(file);
  hr = RewriteTail(file, kIffContainer, start, length, nullptr, 0);
  if (hr == QK_E_MAXFILESIZE) {
    hr = MakeFiller(file, kIffContainer, start, length);
    if (SUCCEEDED(hr)) SeekTo(file, Length(file));
    return hr;
  }
  if (SUCCEEDED(hr) && removed) *removed = DWORD(before - Length(file));
  return hr;
}

HRESULT iff_FindMarker(HANDLE file, QKAIFFMARKER* marker, WORD id) {
  if (!marker) return E_INVALIDARG;
  DWORD size = 0;
  HRESULT hr = iff_FindChunkFromStart(file, kMark, &size);
  if (FAILED(hr)) return hr;
  WORD count = 0;
  hr = iff_ReadWORD(file, &count);
  if (FAILED(hr)) return hr;
  DWORD left = size < 2 ? 0 : size - 2;
  for (; count && left >= sizeof(QKAIFFMARKER); --count) {
    BYTE b[sizeof(QKAIFFMARKER)];
    if (!ReadExact(file, b, sizeof b)) return QK_E_NORIFFHEADER;
    marker->id = Be16(b);
    marker->position = Be32(b + 2);
    marker->nameLength = b[6];
    if (marker->id == id) return S_OK;
    // A counted text: count byte and text take an even number of bytes.
    const DWORD name = marker->nameLength + ((marker->nameLength & 1) ? 0 : 1);
    SkipForward(file, name);
    Reduce(&left, ULONGLONG(sizeof b) + name);
  }
  return QK_E_NOTFOUND;
}
