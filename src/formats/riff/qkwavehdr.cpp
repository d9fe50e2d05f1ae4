#include "formats/riff/qkwavehdr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "formats/riff/qkiff.h"
#include "formats/riff/qkriff.h"
#include "formats/riff/qkriff64.h"
#include "formats/riff/riffio.h"

using namespace qk::riffio;

namespace {

constexpr DWORD kWavehdrWave = QkRiffId("WAVE");
constexpr DWORD kWavehdrFmt = QkRiffId("fmt ");
constexpr DWORD kWavehdrData = QkRiffId("data");
constexpr DWORD kWavehdrJunk = QkRiffId("JUNK");
constexpr DWORD kCdda = QkRiffId("CDDA");
constexpr DWORD kWavehdrComm = QkIffId("COMM");

// The most format bytes read from a file: a format record with room for every extension the
// library knows; larger chunks are refused as the Wave64 reader always did.
constexpr DWORD kMaxFormat = 4096;
// Room every format block gets, so that the extensible record can always be looked at.
constexpr DWORD kFormatRoom = sizeof(WAVEFORMATEXTENSIBLE);

constexpr DWORD kWaveHeader = 46;     // "RIFF" + size + "WAVE", "fmt " (18), "data" header
constexpr DWORD kWaveJunkHeader = 54;  // ... with an empty "JUNK" chunk
constexpr LONGLONG kW64Header = 112;
constexpr LONGLONG kW64JunkHeader = 136;

// ---- handles and positions -------------------------------------------------------------------

class OwnedFile {
 public:
  explicit OwnedFile(HANDLE h) : h_(h) {}
  ~OwnedFile() {
    if (ok()) CloseHandle(h_);
  }
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

HANDLE OpenForReading(LPCWSTR path, DWORD flags = 0) {
  if (!path) return INVALID_HANDLE_VALUE;
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags,
                     nullptr);
}

HANDLE OpenForWriting(LPCWSTR path, DWORD disposition) {
  if (!path) return INVALID_HANDLE_VALUE;
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Puts a caller's file pointer back when the call ends.
class KeepPosition {
 public:
  explicit KeepPosition(HANDLE file) : file_(file), at_(Tell(file)) {}
  ~KeepPosition() {
    if (at_ >= 0) SeekTo(file_, at_);
  }
  KeepPosition(const KeepPosition&) = delete;
  KeepPosition& operator=(const KeepPosition&) = delete;

 private:
  HANDLE file_;
  LONGLONG at_;
};

// ---- formats ---------------------------------------------------------------------------------

HRESULT AcceptPcm(const WAVEFORMATEX& f) {
  if (f.wFormatTag != WAVE_FORMAT_PCM) return S_OK;
  if (f.wBitsPerSample == 20 || f.nBlockAlign != f.nChannels * (f.wBitsPerSample / 8))
    return QK_E_UNSUPPORTEDMEDIATYPE;
  return S_OK;
}

// What every writer asks of a format: the 18 bytes it writes must describe it whole.
HRESULT AcceptFormat(const WAVEFORMATEX* f) {
  if (!f) return E_INVALIDARG;
  if (f->cbSize != 0) return QK_E_UNSUPPORTEDMEDIATYPE;
  return AcceptPcm(*f);
}

// The descriptor twins: the descriptor as a Windows record (extensible when it needs one).
struct Converted {
  _qkwaveformat_wfxplus room{};
  const WAVEFORMATEX* get(const _qkwaveformat* wf) {
    if (!wf) return nullptr;
    return QkAudio_GeneralCopyWfx(&room.wfx, sizeof room, *wf, QKWFCOPY_AUTO);
  }
};

// PCM stored as 20 bits in 3-byte containers reads as 24 bits.
void MendTwentyBits(WAVEFORMATEX* f) {
  if (f->wFormatTag != WAVE_FORMAT_PCM || f->wBitsPerSample != 20) return;
  f->wBitsPerSample = 24;
  f->nBlockAlign = WORD(3 * f->nChannels);
}

// A format block of the C runtime's heap holding `bytes` read from the position (room for the
// extensible record at least); the extra count is cut to the bytes that follow the record.
WAVEFORMATEX* ReadFormatBlock(HANDLE file, DWORD bytes) {
  auto* block = static_cast<BYTE*>(std::calloc(1, std::max(bytes, kFormatRoom)));
  if (!block) return nullptr;
  if (!ReadExact(file, block, bytes)) {
    std::free(block);
    return nullptr;
  }
  auto* f = reinterpret_cast<WAVEFORMATEX*>(block);
  const DWORD extra = bytes > sizeof(WAVEFORMATEX) ? bytes - DWORD(sizeof(WAVEFORMATEX)) : 0;
  if (f->cbSize > extra) f->cbSize = WORD(extra);
  return f;
}

// The format and data of a WAVE or Wave64 file.
struct WaveInfo {
  WAVEFORMATEX* format = nullptr;  // C runtime heap
  ULONGLONG formatChunk = 0;       // offset of the "fmt " chunk's header
  ULONGLONG formatBytes = 0;       // its data size
  ULONGLONG dataBytes = 0;
  ULONGLONG dataOffset = 0;        // first sample
  bool hasData = false;
  ~WaveInfo() { std::free(format); }
  WAVEFORMATEX* take() {
    WAVEFORMATEX* f = format;
    format = nullptr;
    return f;
  }
};

// The "fmt " chunk of a WAVE file, and its "data" chunk when `needData`.
bool WavehdrReadWave(HANDLE file, WaveInfo* info, bool needData) {
  DWORD form = 0, size = 0, bound = 0;
  if (!SeekTo(file, 0) || FAILED(riff_ReadFileID(file, nullptr, &form)) || form != kWavehdrWave) return false;
  if (FAILED(riff_FindChunkHeaderInRIFF(file, kWavehdrFmt, &size, &bound))) return false;
  const LONGLONG at = Tell(file);
  if (at < 8 || size < 16 || size > kMaxFormat) return false;
  info->formatChunk = ULONGLONG(at) - 8;
  info->formatBytes = size;
  info->format = ReadFormatBlock(file, size);
  if (!info->format) return false;
  if (!needData) return true;
  const ULONGLONG padded = ULONGLONG(size) + (size & 1);
  SkipForward(file, padded - size);
  Reduce(&bound, padded);
  DWORD data = 0;
  if (FAILED(riff_FindChunkHeader(file, kWavehdrData, &data, &bound))) return false;
  info->dataBytes = data;
  info->dataOffset = ULONGLONG(Tell(file));
  info->hasData = true;
  return true;
}

bool ReadWave64(HANDLE file, WaveInfo* info, bool needData) {
  GUID form{};
  ULONGLONG size = 0;
  LONGLONG bound = 0;
  if (!SeekTo(file, 0) || FAILED(riff64_ReadFileID(file, nullptr, &form)) || !SameGuid(&form, &QK_W64_WAVE))
    return false;
  if (FAILED(riff64_FindChunkHeaderInRIFF(file, &QK_W64_FMT, &size, &bound))) return false;
  const LONGLONG at = Tell(file);
  if (at < 24 || size < 16 || size > kMaxFormat) return false;
  info->formatChunk = ULONGLONG(at) - 24;
  info->formatBytes = size;
  info->format = ReadFormatBlock(file, DWORD(size));
  if (!info->format) return false;
  if (!needData) return true;
  const ULONGLONG padded = RoundUp(size, 8);
  SkipForward(file, padded - size);
  bound = bound > LONGLONG(padded) ? bound - LONGLONG(padded) : 0;
  ULONGLONG data = 0;
  if (FAILED(riff64_FindChunkHeader(file, &QK_W64_DATA, &data, &bound))) return false;
  info->dataBytes = data;
  info->dataOffset = ULONGLONG(Tell(file));
  info->hasData = true;
  return true;
}

// The format of an AIFF file as the library reads its samples.
bool ReadAiff(HANDLE file, WaveInfo* info) {
  info->format = static_cast<WAVEFORMATEX*>(std::calloc(1, kFormatRoom));
  DWORD frames = 0, offset = 0;
  if (!info->format || FAILED(iff_GetAIFFWfx(file, info->format, &frames, &offset))) return false;
  info->dataBytes = ULONGLONG(frames) * info->format->nBlockAlign;
  info->dataOffset = offset;
  info->hasData = true;
  return true;
}

// The step of QkGetFileWfx: an uncompressed format with whole sample frames.
bool Usable(WAVEFORMATEX* f) {
  MendTwentyBits(f);
  return !QkAudio_IsCompressed(f) && f->nBlockAlign != 0;
}

// ---- headers ---------------------------------------------------------------------------------

// The format record as the headers carry it: 16 or 18 bytes.
void PutFormat(BYTE* out, const WAVEFORMATEX& f, DWORD bytes) {
  WAVEFORMATEX copy = f;
  copy.cbSize = 0;
  std::memcpy(out, &copy, bytes);
}

// Writes a WAVE header of `headerSize` bytes from offset 0: the form, a format chunk of
// `formatBytes` (16 or 18), a "JUNK" chunk over the room left before the "data" header.
std::vector<BYTE> WaveHeader(const WAVEFORMATEX& f, DWORD formatBytes, ULONGLONG dataSize, ULONGLONG headerSize) {
  const ULONGLONG plain = 28 + formatBytes;  // up to and with the "data" header
  std::vector<BYTE> head(std::max<ULONGLONG>(headerSize, plain), 0);
  MakeHeader12(head.data(), QkRiffId("RIFF"), DWORD(headerSize - 8 + dataSize), kWavehdrWave);
  PutLe32(head.data() + 12, kWavehdrFmt);
  PutLe32(head.data() + 16, formatBytes);
  PutFormat(head.data() + 20, f, formatBytes);
  DWORD n = 20 + formatBytes;
  if (headerSize > plain) {
    PutLe32(head.data() + n, kWavehdrJunk);
    PutLe32(head.data() + n + 4, DWORD(headerSize - plain - 8));
  }
  PutLe32(head.data() + head.size() - 8, kWavehdrData);
  PutLe32(head.data() + head.size() - 4, DWORD(dataSize));
  return head;
}

HRESULT WriteWaveHeader(HANDLE file, const WAVEFORMATEX& f, DWORD formatBytes, ULONGLONG dataSize,
                        ULONGLONG headerSize) {
  const std::vector<BYTE> head = WaveHeader(f, formatBytes, dataSize, headerSize);
  if (!SeekTo(file, 0) || !WriteExact64(file, head.data(), head.size())) return QK_E_FILEWRITE;
  return S_OK;
}

void PutGuidHeader(BYTE* out, const GUID& id, ULONGLONG size) {
  std::memcpy(out, &id, sizeof id);
  PutLe64(out + 16, size);
}

// The Wave64 header for a repair, without the junk chunk's filler bytes: riff header, format chunk
// (16 or 18 bytes, padded to 8), junk header when `headerSize` leaves room for one, data header.
std::vector<BYTE> W64Header(const WAVEFORMATEX& f, DWORD formatBytes, ULONGLONG dataSize, ULONGLONG headerSize) {
  const ULONGLONG formatChunk = RoundUp(24 + formatBytes, 8);
  const ULONGLONG plain = 40 + formatChunk + 24;
  std::vector<BYTE> head(size_t(headerSize > plain ? plain + 24 : plain), 0);
  PutGuidHeader(head.data(), QK_W64_RIFF, headerSize + dataSize);
  std::memcpy(head.data() + 24, &QK_W64_WAVE, sizeof(GUID));
  PutGuidHeader(head.data() + 40, QK_W64_FMT, 24 + formatBytes);
  PutFormat(head.data() + 64, f, formatBytes);
  if (headerSize > plain) PutGuidHeader(head.data() + 40 + formatChunk, QK_W64_JUNK, headerSize - plain);
  PutGuidHeader(head.data() + head.size() - 24, QK_W64_DATA, dataSize + 24);
  return head;
}

// The Wave64 twin: riff header, format chunk (16 or 18 bytes, padded to 8), junk chunk, data header.
HRESULT WriteW64Header(HANDLE file, const WAVEFORMATEX& f, DWORD formatBytes, ULONGLONG dataSize,
                       ULONGLONG headerSize) {
  const std::vector<BYTE> head = W64Header(f, formatBytes, dataSize, headerSize);
  const DWORD front = DWORD(head.size() - 24);  // all but the data header
  const ULONGLONG junk = headerSize > head.size() ? headerSize - head.size() : 0;  // the filler bytes
  if (!SeekTo(file, 0) || !WriteExact(file, head.data(), front) || !WriteZeros(file, junk) ||
      !WriteExact(file, head.data() + front, 24))
    return QK_E_FILEWRITE;
  return S_OK;
}

// Header sizes the 18-byte layouts can fill exactly.
bool WaveHeaderFits(ULONGLONG h) { return h % 2 == 0 && (h == kWaveHeader || h >= kWaveJunkHeader); }
bool W64HeaderFits(LONGLONG h) { return h % 8 == 0 && (h == kW64Header || h >= kW64JunkHeader); }

// ---- initialisers and inserters --------------------------------------------------------------

DWORD Disposition(DWORD disposition) {
  if (disposition == OPEN_EXISTING) return TRUNCATE_EXISTING;
  if (disposition == OPEN_ALWAYS) return CREATE_ALWAYS;
  return disposition;
}

template <class Write>
HRESULT Initialize(LPCWSTR path, DWORD disposition, Write write) {
  OwnedFile file(OpenForWriting(path, Disposition(disposition)));
  if (!file.ok()) return QK_E_FILEOPEN;
  return write(file.get());
}

// Checks the format, then the header size (before the file is created or truncated), then writes.
HRESULT InitializeWave(LPCWSTR path, const WAVEFORMATEX* format, DWORD disposition, ULONGLONG headerSize) {
  HRESULT hr = AcceptFormat(format);
  if (FAILED(hr)) return hr;
  if (headerSize != kWaveHeader && headerSize < kWaveJunkHeader) return E_INVALIDARG;
  return Initialize(path, disposition, [&](HANDLE f) { return WriteWaveHeader(f, *format, 18, 0, headerSize); });
}

HRESULT InitializeW64(LPCWSTR path, const WAVEFORMATEX* format, DWORD disposition, LONGLONG headerSize) {
  HRESULT hr = AcceptFormat(format);
  if (FAILED(hr)) return hr;
  if (headerSize != kW64Header && headerSize < kW64JunkHeader) return E_INVALIDARG;
  return Initialize(path, disposition,
                    [&](HANDLE f) { return WriteW64Header(f, *format, 18, 0, ULONGLONG(headerSize)); });
}

HRESULT InsertWave(HANDLE file, const WAVEFORMATEX* format, DWORD formatBytes, ULONGLONG dataSize,
                   ULONGLONG headerSize) {
  KeepPosition keep(file);
  const LONGLONG length = Length(file);
  SeekTo(file, 0);
  HRESULT hr = AcceptFormat(format);
  if (FAILED(hr)) return hr;
  const bool fits = formatBytes == 18 ? WaveHeaderFits(headerSize) : headerSize == 44 || headerSize == 52;
  if (!fits || length < LONGLONG(kWaveHeader) - (18 - formatBytes)) return QK_E_UNSUPPORTEDFILE;
  if (headerSize - 8 + dataSize > 0xFFFFFFFFull) return QK_E_MAXFILESIZE;
  return WriteWaveHeader(file, *format, formatBytes, dataSize, headerSize);
}

HRESULT InsertW64(HANDLE file, const WAVEFORMATEX* format, DWORD formatBytes, LONGLONG dataSize,
                  LONGLONG headerSize) {
  KeepPosition keep(file);
  const LONGLONG length = Length(file);
  SeekTo(file, 0);
  HRESULT hr = AcceptFormat(format);
  if (FAILED(hr)) return hr;
  const bool fits = formatBytes == 18 ? W64HeaderFits(headerSize) : headerSize == 104 || headerSize == 128;
  if (!fits || length < (formatBytes == 18 ? kW64Header : 104)) return QK_E_UNSUPPORTEDFILE;
  if (dataSize < 0) return E_INVALIDARG;
  if (dataSize > 0x7FFFFFFFFFFFFFFFll - headerSize - 24) return QK_E_MAXFILESIZE;
  return WriteW64Header(file, *format, formatBytes, ULONGLONG(dataSize), ULONGLONG(headerSize));
}

// ---- repair ----------------------------------------------------------------------------------

struct Defaults {
  WORD tag = WAVE_FORMAT_PCM, channels = 2, bits = 16;
  DWORD rate = 44100;
};

Defaults DefaultsOf(const WAVEFORMATEX* f) {
  Defaults d;
  if (f) {
    d.tag = QkAudio_GetWaveFormatTag(f);
    d.channels = f->nChannels;
    d.rate = f->nSamplesPerSec;
    d.bits = f->wBitsPerSample;
  }
  return d;
}

// Mends the format bytes of a damaged header field by field; `bytes` were read (16 to 40).
WAVEFORMATEX MendFormat(const BYTE* raw, DWORD bytes, const Defaults& d) {
  WAVEFORMATEX f{};
  std::memcpy(&f, raw, std::min<DWORD>(bytes, sizeof f));
  // An extensible record of plain samples names its kind in the sub-format.
  if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && bytes >= sizeof(WAVEFORMATEXTENSIBLE)) {
    GUID sub;
    std::memcpy(&sub, raw + offsetof(WAVEFORMATEXTENSIBLE, SubFormat), sizeof sub);
    if (SameGuid(&sub, &KSDATAFORMAT_SUBTYPE_PCM)) f.wFormatTag = WAVE_FORMAT_PCM;
    else if (SameGuid(&sub, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  }
  if (f.nSamplesPerSec < 2000 || f.nSamplesPerSec > 192000) f.nSamplesPerSec = d.rate;
  if (f.nChannels != 1 && f.nChannels != 2) f.nChannels = d.channels;
  if (f.wFormatTag != WAVE_FORMAT_PCM && f.wFormatTag != WAVE_FORMAT_IEEE_FLOAT) f.wFormatTag = d.tag;
  if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    if (f.wBitsPerSample != 32 && f.wBitsPerSample != 64) f.wBitsPerSample = d.bits > 32 ? 64 : 32;
  } else if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16 && f.wBitsPerSample != 24 && f.wBitsPerSample != 32) {
    f.wBitsPerSample = d.bits < 32 ? d.bits : 32;
  }
  f.cbSize = 0;
  f.nBlockAlign = WORD((f.wBitsPerSample / 8) * f.nChannels);
  f.nAvgBytesPerSec = f.nBlockAlign * f.nSamplesPerSec;
  return f;
}

// Looks for `id` at every byte offset of [from, limit) in overlapping blocks: S_OK with its offset,
// S_FALSE when the limit comes first, QK_E_NOTFOUND when the file ends before it.
HRESULT ScanFor(HANDLE file, const BYTE* id, DWORD idBytes, ULONGLONG from, ULONGLONG limit, ULONGLONG* hit) {
  BYTE block[4096];
  while (from + idBytes <= limit) {
    const DWORD want = DWORD(std::min<ULONGLONG>(sizeof block, limit - from));
    if (!SeekTo(file, LONGLONG(from)) || !ReadExact(file, block, want)) return QK_E_NOTFOUND;
    for (DWORD i = 0; i + idBytes <= want; ++i)
      if (std::memcmp(block + i, id, idBytes) == 0) {
        *hit = from + i;
        return S_OK;
      }
    from += want - (idBytes - 1);
  }
  return S_FALSE;
}

// Where the format of a damaged file lies, and where the search for its data starts: after the
// file's own "fmt " chunk when its header is intact, else the library's 18-byte layout.
struct WavehdrLayout {
  ULONGLONG format;
  DWORD formatBytes;  // to read (16 to 40)
  ULONGLONG search;
  bool own = false;  // the file's own format chunk
};

WavehdrLayout WaveLayout(HANDLE file, ULONGLONG length) {
  DWORD id = 0, size = 0;
  if (SeekTo(file, 12) && ReadHeader32(file, &id, &size, false) && id == kWavehdrFmt && size >= 16 &&
      20ull + size <= length)
    return {20, std::min<DWORD>(size, kFormatRoom), 20ull + size + (size & 1), true};
  return {20, 18, 38};
}

WavehdrLayout W64Layout(HANDLE file, ULONGLONG length) {
  BYTE h[24];
  if (SeekTo(file, 40) && ReadExact(file, h, sizeof h) && SameGuid(reinterpret_cast<const GUID*>(h), &QK_W64_FMT)) {
    const ULONGLONG size = Le64(h + 16);
    if (size >= 24 + 16 && 40 + size <= length)
      return {64, DWORD(std::min<ULONGLONG>(size - 24, kFormatRoom)), 40 + RoundUp(size, 8), true};
  }
  return {64, 18, 88};
}

// Whether the mended format says what the file's own format record says (an extensible record
// of plain samples naming its kind in the sub-format).
bool SameFormat(const BYTE* raw, DWORD bytes, const WAVEFORMATEX& f) {
  WAVEFORMATEX r{};
  std::memcpy(&r, raw, std::min<DWORD>(bytes, 16));
  WORD tag = r.wFormatTag;
  if (tag == WAVE_FORMAT_EXTENSIBLE && bytes >= sizeof(WAVEFORMATEXTENSIBLE)) {
    GUID sub;
    std::memcpy(&sub, raw + offsetof(WAVEFORMATEXTENSIBLE, SubFormat), sizeof sub);
    if (SameGuid(&sub, &KSDATAFORMAT_SUBTYPE_PCM)) tag = WAVE_FORMAT_PCM;
    else if (SameGuid(&sub, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) tag = WAVE_FORMAT_IEEE_FLOAT;
  }
  return tag == f.wFormatTag && r.nChannels == f.nChannels && r.nSamplesPerSec == f.nSamplesPerSec &&
         r.nAvgBytesPerSec == f.nAvgBytesPerSec && r.nBlockAlign == f.nBlockAlign &&
         r.wBitsPerSample == f.wBitsPerSample;
}

HRESULT FixWave(HANDLE file, const WAVEFORMATEX* defaults, DWORD largest) {
  KeepPosition keep(file);
  const Defaults d = DefaultsOf(defaults);
  const LONGLONG length = Length(file);
  if (length < 0) return QK_E_FILEREAD;
  const ULONGLONG limit = std::min<ULONGLONG>(ULONGLONG(length), largest);
  const WavehdrLayout at = WaveLayout(file, ULONGLONG(length));
  BYTE raw[kFormatRoom];
  if (!SeekTo(file, LONGLONG(at.format)) || !ReadExact(file, raw, at.formatBytes)) return QK_E_FILEREAD;
  const WAVEFORMATEX f = MendFormat(raw, at.formatBytes, d);

  ULONGLONG start = 0;
  DWORD bound = DWORD(limit > at.search ? limit - at.search : 0), size = 0;
  bool walked = false;  // the data chunk was reached through whole chunks from the file's own format
  if (SeekTo(file, LONGLONG(at.search)) && SUCCEEDED(riff_FindChunkHeader(file, kWavehdrData, &size, &bound))) {
    start = ULONGLONG(Tell(file));
    walked = at.own;
  } else {
    static const BYTE id[4] = {'d', 'a', 't', 'a'};
    ULONGLONG hit = 0;
    const HRESULT hr = ScanFor(file, id, 4, at.search, limit, &hit);
    if (FAILED(hr)) return hr;
    start = hr == S_OK ? hit + 8 : limit;
  }
  ULONGLONG data = ULONGLONG(length) > start ? ULONGLONG(length) - start : 0;
  // A recording past 4 GiB keeps the samples that the 32-bit sizes can describe.
  if (start >= 8) data = std::min<ULONGLONG>(data, 0xFFFFFFFFull - (start - 8));
  data -= data % f.nBlockAlign;
  HRESULT hr = AcceptFormat(&f);
  if (FAILED(hr)) return hr;
  if (walked) {
    // The file's own chunks lead to its audio: they all stay (metadata of other writers among
    // them). Only the sizes are set, and the format record where it needed mending.
    std::vector<Edit> edits;
    DWORD own = 0;
    if (FAILED(ReadU32At(file, 16, false, &own))) return QK_E_FILEREAD;
    if (!SameFormat(raw, at.formatBytes, f)) {
      Edit format{20, own, std::vector<BYTE>(own, 0)};
      PutFormat(format.bytes.data(), f, std::min<DWORD>(own, 18));
      edits.push_back(std::move(format));
    }
    Edit sizeField{start - 4, 4, std::vector<BYTE>(4)};
    PutLe32(sizeField.bytes.data(), DWORD(data));
    edits.push_back(std::move(sizeField));
    return Rewrite(file, kRiffContainer, std::move(edits), ULONGLONG(length), start + data);
  }
  // A header beyond reading: a new one of the same length (a data start that only a 16-byte format
  // fills, the common 44-byte header, keeps that layout).
  const DWORD formatBytes = (start == 44 || start == 52) ? 16 : 18;
  const bool fits = formatBytes == 18 ? WaveHeaderFits(start) : true;
  if (!fits || length < LONGLONG(kWaveHeader) - (18 - formatBytes)) return QK_E_UNSUPPORTEDFILE;
  if (start - 8 + data > 0xFFFFFFFFull) return QK_E_MAXFILESIZE;
  std::vector<Edit> edits{Edit{0, start, WaveHeader(f, formatBytes, data, start)}};
  return Rewrite(file, kRiffContainer, std::move(edits), ULONGLONG(length), kKeepEnd);
}

HRESULT FixW64(HANDLE file, const WAVEFORMATEX* defaults, LONGLONG largest) {
  KeepPosition keep(file);
  const Defaults d = DefaultsOf(defaults);
  const LONGLONG length = Length(file);
  if (length < 0) return QK_E_FILEREAD;
  largest = largest < 0 ? 0 : largest / 8 * 8;
  const ULONGLONG limit = std::min<ULONGLONG>(ULONGLONG(length), ULONGLONG(largest));
  const WavehdrLayout at = W64Layout(file, ULONGLONG(length));
  BYTE raw[kFormatRoom];
  if (!SeekTo(file, LONGLONG(at.format)) || !ReadExact(file, raw, at.formatBytes)) return QK_E_FILEREAD;
  const WAVEFORMATEX f = MendFormat(raw, at.formatBytes, d);

  ULONGLONG start = 0, size = 0;
  LONGLONG bound = limit > at.search ? LONGLONG(limit - at.search) : 0;
  bool walked = false;  // the data chunk was reached through whole chunks from the file's own format
  if (SeekTo(file, LONGLONG(at.search)) && SUCCEEDED(riff64_FindChunkHeader(file, &QK_W64_DATA, &size, &bound))) {
    start = ULONGLONG(Tell(file));
    walked = at.own;
  } else {
    ULONGLONG hit = 0;
    const HRESULT hr =
        ScanFor(file, reinterpret_cast<const BYTE*>(&QK_W64_DATA), sizeof(GUID), at.search, limit, &hit);
    if (FAILED(hr)) return hr;
    start = hr == S_OK ? hit + 24 : limit;
  }
  ULONGLONG data = ULONGLONG(length) > start ? ULONGLONG(length) - start : 0;
  data -= data % f.nBlockAlign;
  HRESULT hr = AcceptFormat(&f);
  if (FAILED(hr)) return hr;
  if (walked) {
    // As for WAVE: the chunks in front of the audio stay (the metadata writers put theirs there);
    // only the sizes are set, and the format record where it needed mending.
    std::vector<Edit> edits;
    if (!SameFormat(raw, at.formatBytes, f)) {
      ULONGLONG field = 0;
      if (!SeekTo(file, 56) || !ReadExact(file, &field, 8)) return QK_E_FILEREAD;
      // (a record past the largest the readers take is mended at its start)
      const DWORD own = DWORD(std::min<ULONGLONG>(Le64(reinterpret_cast<const BYTE*>(&field)) - 24, kMaxFormat));
      Edit format{64, own, std::vector<BYTE>(own, 0)};
      PutFormat(format.bytes.data(), f, std::min<DWORD>(own, 18));
      edits.push_back(std::move(format));
    }
    Edit sizeField{start - 8, 8, std::vector<BYTE>(8)};
    PutLe64(sizeField.bytes.data(), data + 24);
    edits.push_back(std::move(sizeField));
    return Rewrite(file, kW64Container, std::move(edits), ULONGLONG(length), start + data);
  }
  // A header beyond reading: a new one of the same length, staged like every other change. The
  // filler bytes of its junk chunk keep what the file held there.
  const DWORD formatBytes = (start == 104 || start == 128) ? 16 : 18;
  const bool fits = formatBytes == 18 ? W64HeaderFits(LONGLONG(start)) : true;
  if (!fits || length < (formatBytes == 18 ? kW64Header : 104)) return QK_E_UNSUPPORTEDFILE;
  if (data > ULONGLONG(0x7FFFFFFFFFFFFFFFll) - start - 24) return QK_E_MAXFILESIZE;
  std::vector<Edit> edits;
  std::vector<BYTE> head = W64Header(f, formatBytes, data, start);
  edits.push_back(Edit{start - 24, 24, std::vector<BYTE>(head.end() - 24, head.end())});
  head.resize(head.size() - 24);
  edits.push_back(Edit{0, head.size(), std::move(head)});
  return Rewrite(file, kW64Container, std::move(edits), ULONGLONG(length), kKeepEnd);
}

// ---- format replacement ----------------------------------------------------------------------

HRESULT SetWaveFormat(HANDLE file, const WaveInfo& wave, const WAVEFORMATEX& f) {
  BYTE chunk[26 + 8];
  PutLe32(chunk, kWavehdrFmt);
  PutLe32(chunk + 4, 18);
  PutFormat(chunk + 8, f, 18);
  const ULONGLONG start = wave.formatChunk;
  if (wave.formatBytes == 18) {
    if (!SeekTo(file, LONGLONG(start))) return QK_E_FILEWRITE;
    return riff_WriteChunk(file, kWavehdrFmt, chunk + 8, 18, nullptr);
  }
  // Another size: the new chunk takes the old one's place with a filler behind it when there is
  // room for one; otherwise the chunks behind it move.
  const ULONGLONG length = 8 + wave.formatBytes + (wave.formatBytes & 1);
  if (length >= 26 + 8) return ReplaceInPlace(file, kRiffContainer, start, length, chunk, 26);
  return RewriteTail(file, kRiffContainer, start, length, chunk, 26);
}

HRESULT SetAiffFormat(HANDLE file, const WAVEFORMATEX& f) {
  WAVEFORMATEX old{};
  DWORD frames = 0;
  HRESULT hr = iff_GetAIFFWfx(file, &old, &frames, nullptr);
  if (FAILED(hr)) return hr;
  if (f.wFormatTag != WAVE_FORMAT_PCM) return QK_E_UNSUPPORTEDFORMAT;
  BYTE comm[18];
  comm[0] = BYTE(f.nChannels >> 8);
  comm[1] = BYTE(f.nChannels);
  PutBe32(comm + 2, frames);
  comm[6] = BYTE(f.wBitsPerSample >> 8);
  comm[7] = BYTE(f.wBitsPerSample);
  WORD exponent = 0, mantissa[4] = {};
  aiff_CreateRate(f.nSamplesPerSec, &exponent, mantissa);
  const WORD words[5] = {exponent, mantissa[0], mantissa[1], mantissa[2], mantissa[3]};
  for (int i = 0; i < 5; ++i) {
    comm[8 + 2 * i] = BYTE(words[i] >> 8);
    comm[9 + 2 * i] = BYTE(words[i]);
  }
  DWORD size = 0;
  hr = iff_FindChunkFromStart(file, kWavehdrComm, &size);
  if (FAILED(hr)) return hr;
  if (size < sizeof comm) return QK_E_BADFORMAT;
  return WriteExact(file, comm, sizeof comm) ? S_OK : QK_E_FILEWRITE;
}

}  // namespace

// ---- tests and readers -----------------------------------------------------------------------

QK_API BOOL QkFileIsWave(LPCWSTR path, BOOL acceptCompressed) {
  OwnedFile file(OpenForReading(path));
  WaveInfo wave;
  if (!file.ok() || !WavehdrReadWave(file.get(), &wave, false)) return FALSE;
  MendTwentyBits(wave.format);
  return acceptCompressed || !QkAudio_IsCompressed(wave.format);
}

QK_API BOOL QkFileIsWave64(LPCWSTR path, BOOL acceptCompressed) {
  OwnedFile file(OpenForReading(path));
  WaveInfo wave;
  if (!file.ok() || !ReadWave64(file.get(), &wave, false)) return FALSE;
  MendTwentyBits(wave.format);
  return acceptCompressed || !QkAudio_IsCompressed(wave.format);
}

QK_API BOOL QkFileIsAiff(LPCWSTR path) {
  OwnedFile file(OpenForReading(path));
  return file.ok() && iff_IsAIFFFile(file.get(), nullptr);
}

QK_API WAVEFORMATEX* QkGetFileWfx(LPCWSTR path, ULONGLONG* frames, ULONGLONG* dataOffset) {
  OwnedFile file(OpenForReading(path));
  if (!file.ok()) return nullptr;
  bool (*const steps[])(HANDLE, WaveInfo*) = {
      [](HANDLE f, WaveInfo* w) { return WavehdrReadWave(f, w, true); },
      [](HANDLE f, WaveInfo* w) { return ReadWave64(f, w, true); },
      ReadAiff,
  };
  for (auto step : steps) {
    WaveInfo wave;
    if (!step(file.get(), &wave) || !Usable(wave.format)) continue;
    if (frames) *frames = wave.dataBytes / wave.format->nBlockAlign;
    if (dataOffset) *dataOffset = wave.dataOffset;
    return wave.take();
  }
  return nullptr;
}

QK_API HRESULT QkSetFileWfx(LPCWSTR path, const WAVEFORMATEX* format) {
  if (!format) return E_INVALIDARG;
  HRESULT hr = AcceptFormat(format);
  if (FAILED(hr)) return hr;
  OwnedFile file(OpenForWriting(path, OPEN_EXISTING));
  if (!file.ok()) return QK_E_FILEOPEN;
  WaveInfo wave;
  if (WavehdrReadWave(file.get(), &wave, true) && Usable(wave.format)) return SetWaveFormat(file.get(), wave, *format);
  return SetAiffFormat(file.get(), *format);
}

QK_API HRESULT QkSetFileWfx(LPCWSTR path, const _qkwaveformat* format) {
  Converted c;
  return QkSetFileWfx(path, c.get(format));
}

// ---- initialisers ----------------------------------------------------------------------------

QK_API HRESULT QkInitializeWav(LPCWSTR path, const WAVEFORMATEX* format, DWORD disposition) {
  return InitializeWave(path, format, disposition, kWaveHeader);
}

QK_API HRESULT QkInitializeWav(LPCWSTR path, const _qkwaveformat* format, DWORD disposition) {
  Converted c;
  return QkInitializeWav(path, c.get(format), disposition);
}

QK_API HRESULT QkInitializeWav64(LPCWSTR path, const WAVEFORMATEX* format, DWORD disposition) {
  return InitializeW64(path, format, disposition, kW64Header);
}

QK_API HRESULT QkInitializeWav64(LPCWSTR path, const _qkwaveformat* format, DWORD disposition) {
  Converted c;
  return QkInitializeWav64(path, c.get(format), disposition);
}

QK_API HRESULT QkInitializeWavWithJunk(LPCWSTR path, const WAVEFORMATEX* format, DWORD disposition,
                                       DWORD headerSize) {
  const ULONGLONG h = RoundUp(headerSize, 2);
  return InitializeWave(path, format, disposition, h < kWaveJunkHeader ? 0 : h);
}

QK_API HRESULT QkInitializeWavWithJunk(LPCWSTR path, const _qkwaveformat* format, DWORD disposition,
                                       DWORD headerSize) {
  Converted c;
  return QkInitializeWavWithJunk(path, c.get(format), disposition, headerSize);
}

QK_API HRESULT QkInitializeWav64WithJunk(LPCWSTR path, const WAVEFORMATEX* format, DWORD disposition,
                                         LONGLONG headerSize) {
  const bool fits = headerSize >= kW64JunkHeader - 7 && headerSize <= 0x7FFFFFFFFFFFFFF0ll;
  return InitializeW64(path, format, disposition, fits ? LONGLONG(RoundUp(ULONGLONG(headerSize), 8)) : 0);
}

QK_API HRESULT QkInitializeWav64WithJunk(LPCWSTR path, const _qkwaveformat* format, DWORD disposition,
                                         LONGLONG headerSize) {
  Converted c;
  return QkInitializeWav64WithJunk(path, c.get(format), disposition, headerSize);
}

// ---- inserters and repair --------------------------------------------------------------------

QK_API HRESULT QkInsertWavHeader(HANDLE file, const WAVEFORMATEX* format, DWORD dataSize, DWORD headerSize) {
  return InsertWave(file, format, 18, dataSize, headerSize);
}

QK_API HRESULT QkInsertWavHeader(HANDLE file, const _qkwaveformat* format, DWORD dataSize, DWORD headerSize) {
  Converted c;
  return QkInsertWavHeader(file, c.get(format), dataSize, headerSize);
}

QK_API HRESULT QkInsertW64Header(HANDLE file, const WAVEFORMATEX* format, LONGLONG dataSize, LONGLONG headerSize) {
  return InsertW64(file, format, 18, dataSize, headerSize);
}

QK_API HRESULT QkInsertW64Header(HANDLE file, const _qkwaveformat* format, LONGLONG dataSize,
                                 LONGLONG headerSize) {
  Converted c;
  return QkInsertW64Header(file, c.get(format), dataSize, headerSize);
}

QK_API HRESULT QkFixTrashedWav(HANDLE file, const WAVEFORMATEX* defaults, DWORD largestHeader) {
  return FixWave(file, defaults, largestHeader);
}

QK_API HRESULT QkFixTrashedWav(HANDLE file, const _qkwaveformat* defaults, DWORD largestHeader) {
  Converted c;
  return FixWave(file, c.get(defaults), largestHeader);
}

QK_API HRESULT QkFixTrashedW64(HANDLE file, const WAVEFORMATEX* defaults, LONGLONG largestHeader) {
  return FixW64(file, defaults, largestHeader);
}

QK_API HRESULT QkFixTrashedW64(HANDLE file, const _qkwaveformat* defaults, LONGLONG largestHeader) {
  Converted c;
  return FixW64(file, c.get(defaults), largestHeader);
}

// ---- CD-audio track files --------------------------------------------------------------------

QK_API HRESULT riff_ReadRIFFCDDA(HANDLE file, BYTE* record) {
  if (!record) return E_INVALIDARG;
  DWORD content = 0, form = 0;
  HRESULT hr = riff_ReadFileID(file, &content, &form);
  if (FAILED(hr)) return hr;
  if (form != kCdda) return QK_E_BADFORMAT;
  DWORD size = 0;
  if (FAILED(riff_FindChunkHeader(file, kWavehdrFmt, &size, &content))) return QK_E_NOTFOUND;
  if (size != 24) return QK_E_UNSUPPORTEDVERSION;
  return ReadExact(file, record, 24) ? S_OK : QK_E_FILEREAD;
}

QK_API HRESULT riff_ReadCDAFile(LPCWSTR path, DWORD* track, DWORD* startSector, DWORD* start, DWORD* length,
                                DWORD* serial) {
  BYTE record[24] = {};
  HRESULT hr = QK_E_FILEOPEN;
  {
    OwnedFile file(OpenForReading(path, FILE_FLAG_SEQUENTIAL_SCAN));
    if (file.ok()) hr = riff_ReadRIFFCDDA(file.get(), record);
    if (FAILED(hr)) std::memset(record, 0, sizeof record);
  }
  if (track) *track = DWORD(record[2]) | DWORD(record[3]) << 8;
  if (serial) *serial = Le32(record + 4);
  if (startSector) *startSector = Le32(record + 8);
  if (length) *length = Le32(record + 12);
  if (start) *start = (DWORD(record[18]) * 60 + record[17]) * 75 + record[16];
  return hr;
}
