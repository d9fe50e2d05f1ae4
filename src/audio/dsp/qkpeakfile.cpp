// Peak file headers, names, acceptance and writing.
#include "audio/dsp/qkpeakfile.h"

#include <atomic>
#include <cstring>

#include "base/qkfileops.h"
#include "base/qkresult.h"

namespace {
constexpr char kPeakMagic[4] = {'Q', 'K', 'P', 'K'};
// Matches the four digits of the temporary name, 0000 to 9999, and also bounds the number of
// attempts.
constexpr LONG kTempNames = 10000;
// Shared by all threads of the process, so simultaneous callers start from different names.
std::atomic<uint32_t> g_tempCounter{0};

size_t TextLength(LPCWSTR s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

// Folds the letters A to Z only, which is enough to compare with the ".wav" extension.
WCHAR Lower(WCHAR c) { return (c >= u'A' && c <= u'Z') ? WCHAR(c - u'A' + u'a') : c; }

}  // namespace

namespace qk::peak {

// Moves the handle's file pointer, so calls on one handle must not overlap. A partial write counts
// as failure.
bool WriteAt(HANDLE file, uint64_t offset, const void* data, DWORD bytes) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  DWORD written = 0;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && WriteFile(file, data, bytes, &written, nullptr) &&
         written == bytes;
}

// Reading past the end of the file still succeeds with fewer bytes, so the caller must compare
// *got with what it asked for.
bool ReadAt(HANDLE file, uint64_t offset, void* data, DWORD bytes, DWORD* got) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  *got = 0;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ReadFile(file, data, bytes, got, nullptr);
}

// A value outside the range gives the default, not the nearest limit. The test comes before the
// narrowing to 32 bits.
uint32_t BlockFramesFor(int64_t asked) {
  return (asked >= QKPEAKFILE_MIN_BLOCK && asked <= QKPEAKFILE_MAX_BLOCK) ? uint32_t(asked) : QKPEAKFILE_DEFAULT_BLOCK;
}

// Rounds up so a partial last block gets its own record: 1000 frames in blocks of 256 give 3 + 1 =
// 4. Adding the remainder separately avoids the overflow that adding blockFrames - 1 first could
// cause.
uint64_t RecordCount(uint64_t frames, uint32_t blockFrames) {
  if (blockFrames == 0) return 0;
  return frames / blockFrames + (frames % blockFrames ? 1 : 0);
}

// Each channel stores two values per record, so two channels at 16 bits take 8 bytes. A width
// below 8 bits gives 0, which callers test before dividing.
uint64_t RecordBytes(uint32_t channels, uint32_t bitsPerValue) {
  return uint64_t(channels) * 2 * (bitsPerValue / 8);
}

void InitHeader(tQKPEAKFILEHEADER* header, uint32_t channels, uint32_t bitsPerValue, uint32_t blockFrames,
                uint64_t mediaFrames) {
  // Clears the media times too; they stay 0 until CompleteHeader fills them in.
  std::memset(header, 0, sizeof *header);
  std::memcpy(header->magic, kPeakMagic, 4);
  header->version = 1;
  header->headerSize = sizeof(tQKPEAKFILEHEADER);
  header->bitsPerValue = bitsPerValue;
  header->channels = channels;
  header->blockFrames = blockFrames;
  header->mediaFrames = mediaFrames;
}

bool FileLength(const tQKPEAKFILEHEADER& header, uint64_t* length) {
  const uint64_t records = RecordCount(header.mediaFrames, header.blockFrames);
  const uint64_t bytes = RecordBytes(header.channels, header.bitsPerValue);
  // Tested by division, so the multiplication below cannot overflow. The limit is the signed
  // 64-bit maximum because Windows file sizes and offsets are signed.
  if (bytes && records > (uint64_t(INT64_MAX) - header.headerSize) / bytes) return false;
  *length = header.headerSize + records * bytes;
  return true;
}

bool RecordOffset(const tQKPEAKFILEHEADER& header, uint64_t fileSize, uint64_t k, uint64_t* offset) {
  const uint64_t bytes = RecordBytes(header.channels, header.bitsPerValue);
  // The header size comes from the file. Without this test the subtraction below could wrap and
  // let through a record beyond the end.
  if (bytes == 0 || header.headerSize > fileSize) return false;
  // Counts only records wholly inside the actual file, so a cut-off last record is refused.
  if (k >= (fileSize - header.headerSize) / bytes) return false;
  *offset = header.headerSize + k * bytes;
  return true;
}

// Builds the peak file's path from the media path; out must hold MAX_PATH characters. "a.wav" with
// stream 0 becomes "a.qkk0", and "a.mp3" with a negative index becomes "a.mp3.qkk".
bool NameBesideMedia(LPCWSTR mediaPath, LONG streamIndex, LPWSTR out) {
  if (!mediaPath || !mediaPath[0] || !out) return false;
  size_t n = TextLength(mediaPath);
  if (n > 254) n = 254;
  WCHAR path[MAX_PATH];
  std::memcpy(path, mediaPath, n * sizeof(WCHAR));
  path[n] = 0;
  // The extension of the file-name part; ".wav" goes, any other stays.
  size_t nameStart = n;
  while (nameStart > 0 && !IsSeparator(path[nameStart - 1])) --nameStart;
  for (size_t i = n; i > nameStart; --i) {
    if (path[i - 1] != u'.') continue;
    // A length of 4 from the dot to the end makes the three character reads stay inside the name.
    // Only the last dot is examined, so "take.1.wav" becomes "take.1".
    if (n - (i - 1) == 4 && Lower(path[i]) == u'w' && Lower(path[i + 1]) == u'a' && Lower(path[i + 2]) == u'v') {
      n = i - 1;
      path[n] = 0;
    }
    break;
  }
  WCHAR suffix[24];
  if (streamIndex < 0)
    _snwprintf(suffix, 24, u".qkk");
  else
    _snwprintf(suffix, 24, u".qkk%d", int(streamIndex));
  const size_t s = TextLength(suffix);
  // Shortens the name, never the suffix, so streams keep distinct endings. With 254 characters and
  // ".qkk12", the 260 exceed the 259 that fit before the terminator, and the name is cut to 253.
  if (n + s > MAX_PATH - 1) n = MAX_PATH - 1 - s;
  std::memcpy(out, path, n * sizeof(WCHAR));
  std::memcpy(out + n, suffix, (s + 1) * sizeof(WCHAR));
  return true;
}

HANDLE CreateTempPeakFile(LPCWSTR folder, bool hidden, LPWSTR out) {
  WCHAR base[MAX_PATH];
  if (folder && folder[0]) {
    size_t n = TextLength(folder);
    // The 16 characters kept free cover a separator, the 11 of the file name and the terminator.
    if (n > MAX_PATH - 16) return INVALID_HANDLE_VALUE;
    std::memcpy(base, folder, (n + 1) * sizeof(WCHAR));
  } else if (!GetTempPathW(MAX_PATH - 16, base)) {
    return INVALID_HANDLE_VALUE;
  }
  size_t n = TextLength(base);
  if (n == 0 || !IsSeparator(base[n - 1])) {
    base[n++] = u'\\';
    base[n] = 0;
  }
  // Every candidate is created exclusively: a name someone else holds (a file, a folder or a link
  // planted there) is passed over for the next one, and the counter wraps so a long-running
  // process never runs out of names.
  for (LONG tries = 0; tries < kTempNames; ++tries) {
    const uint32_t k = g_tempCounter.fetch_add(1) % kTempNames;
    _snwprintf(base + n, MAX_PATH - n, u"QKK%.04u.TMP", unsigned(k));
    HANDLE h = CreateFileW(base, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_FLAG_RANDOM_ACCESS | (hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL),
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // The name is copied only after the file exists, so out is untouched on failure. A caller
      // that passes it must provide room for MAX_PATH characters.
      if (out) std::memcpy(out, base, (TextLength(base) + 1) * sizeof(WCHAR));
      return h;
    }
    const DWORD e = GetLastError();
    // These errors can concern just the one name, so the next is tried. Another error, such as a
    // missing folder, would come back for each name and ends the search.
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED) break;
  }
  return INVALID_HANDLE_VALUE;
}

// An existing file is opened with its contents kept, so the caller has to judge its header before
// using it. The hidden attribute matters only when the file is created.
HANDLE OpenOrCreatePeakFile(LPCWSTR path, bool hidden) {
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                     FILE_FLAG_RANDOM_ACCESS | (hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL), nullptr);
}

HANDLE OpenExistingPeakFile(LPCWSTR path, bool readOnly, bool shareWrite) {
  return CreateFileW(path, readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | (shareWrite ? FILE_SHARE_WRITE : 0), nullptr, OPEN_EXISTING,
                     FILE_FLAG_RANDOM_ACCESS, nullptr);
}

bool ReadHeader(HANDLE file, tQKPEAKFILEHEADER* header, uint64_t* fileSize) {
  LARGE_INTEGER size, zero;
  zero.QuadPart = 0;
  // A file too short for a header is refused before reading. The contents are not judged here;
  // that is the work of Accept.
  if (!GetFileSizeEx(file, &size) || size.QuadPart < LONGLONG(sizeof *header)) return false;
  DWORD got = 0;
  if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) || !ReadFile(file, header, sizeof *header, &got, nullptr) ||
      got != sizeof *header)
    return false;
  *fileSize = uint64_t(size.QuadPart);
  return true;
}

bool Accept(const tQKPEAKFILEHEADER& h, uint64_t fileSize, const MediaFacts& media) {
  if (!media.haveSource) return false;
  // A header larger than this structure is allowed, and records are then located by the stored
  // size. One that claims to be larger than the file is refused.
  if (std::memcmp(h.magic, kPeakMagic, 4) != 0 || h.version > 1 || h.headerSize < sizeof h ||
      h.headerSize > fileSize)
    return false;
  if (media.isFile) {
    // The UTC time decides when one was recorded; otherwise the local time must match. A file from
    // WriteNewFile that was never completed has zeros in both, so it fails against media with a
    // nonzero local time.
    if (h.mediaTimeUtc != 0 ? h.mediaTimeUtc != media.timeUtc : h.mediaTimeLocal != media.timeLocal) return false;
  }
  if (h.bitsPerValue != 8 && h.bitsPerValue != 16) return false;
  if (h.channels == 0 || h.channels > QKPEAKFILE_MAX_CHANNELS || h.channels != media.channels) return false;
  if (h.blockFrames == 0 || h.mediaFrames != media.frames) return false;
  uint64_t length = 0;
  // Each record the header promises must be present; extra bytes at the end are tolerated.
  return FileLength(h, &length) && length <= fileSize;
}

bool RebuildForWidth(const tQKPEAKFILEHEADER& header, uint32_t askedBits, DWORD buildFlags) {
  // Needs all three conditions, so a 16-bit file is never rebuilt on account of its width.
  return header.bitsPerValue == 8 && askedBits == 16 && (buildFlags & 0x20000000u) != 0;
}

HRESULT WriteNewFile(HANDLE file, const tQKPEAKFILEHEADER& header) {
  // Works on a copy, so the caller's header keeps its times while the file starts with zeros.
  // CompleteHeader writes the real ones.
  tQKPEAKFILEHEADER h = header;
  h.mediaTimeLocal = h.mediaTimeUtc = 0;
  uint64_t length = 0;
  if (!FileLength(h, &length)) return QK_E_FILEWRITE;
  if (!WriteAt(file, 0, &h, sizeof h)) return QK_E_FILEWRITE;
  LARGE_INTEGER end;
  end.QuadPart = LONGLONG(length);
  // SetEndOfFile cuts or extends at the current file pointer, so the pointer has to be moved
  // first.
  if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) return QK_E_FILEWRITE;
  const uint64_t bytes = RecordBytes(h.channels, h.bitsPerValue);
  // The first test ensures at least one record, so the write below cannot land in the header. The
  // last one keeps the byte count within the zero buffer, which holds two 16-bit values for each
  // possible channel.
  if (length > h.headerSize && bytes > 0 && bytes <= 4 * QKPEAKFILE_MAX_CHANNELS) {
    static const uint8_t zeros[4 * QKPEAKFILE_MAX_CHANNELS] = {};
    if (!WriteAt(file, length - bytes, zeros, DWORD(bytes))) return QK_E_FILEWRITE;
  }
  return S_OK;
}

HRESULT CompleteHeader(HANDLE file, tQKPEAKFILEHEADER* header, LPCWSTR mediaPath, bool always) {
  // Without a media path both times are 0, which is also what a new file contains, so nothing is
  // written unless always is set or the header held other times.
  const DWORD local = mediaPath ? QkDosGetDateTime(mediaPath) : 0;
  const DWORD utc = mediaPath ? QkDosGetDateTimeUTC(mediaPath) : 0;
  if (!always && header->mediaTimeLocal == local && header->mediaTimeUtc == utc) return S_OK;
  // The caller's header is updated before the write and keeps the new times even if the write
  // fails.
  header->mediaTimeLocal = local;
  header->mediaTimeUtc = utc;
  return WriteAt(file, 0, header, sizeof *header) ? S_OK : QK_E_FILEWRITE;
}

}  // namespace qk::peak
