// Peak files: for one audio stream of one media file, the smallest and largest sample value of
// every channel over consecutive blocks of frames. A peak file is a cache, rebuilt whenever it no
// longer matches its media; it lives beside the media file (".qkk") or as a temporary file.
//
// The file is a 64-byte header (little-endian) followed by the records: record k holds, per
// channel, the minimum and then the maximum over block k as signed 8- or 16-bit values. A file is
// created at its full length at once (records not yet computed read as zero), and its header gets
// the media file's times last, so that a file whose build was interrupted fails the time test and
// is rebuilt.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/qkapi.h"
#include "platform/qkwin.h"

#pragma pack(push, 1)
struct tQKPEAKFILEHEADER {
  char magic[4];            // "QKPK"
  uint32_t version;         // 1 when written; 0 and 1 are read
  uint32_t headerSize;      // 64 when written: the offset of the first record
  uint32_t mediaTimeLocal;  // the media file's last-write time, local, as MS-DOS time and date
  uint32_t bitsPerValue;    // 16 or 8
  uint32_t channels;
  uint32_t blockFrames;     // frames per block
  uint64_t mediaFrames;     // the stream's length the records cover
  uint32_t mediaTimeUtc;    // the same time in UTC; 0 until the file is complete
  uint8_t reserved[24];
};
#pragma pack(pop)
static_assert(sizeof(tQKPEAKFILEHEADER) == 64 && offsetof(tQKPEAKFILEHEADER, mediaFrames) == 28 &&
              offsetof(tQKPEAKFILEHEADER, mediaTimeUtc) == 36);

#define QKPEAKFILE_DEFAULT_BLOCK 256
#define QKPEAKFILE_MIN_BLOCK 64
#define QKPEAKFILE_MAX_BLOCK 0x1000000
// Peak data of more channels is refused: the kernels' state holds 32.
#define QKPEAKFILE_MAX_CHANNELS 32

namespace qk::peak {

// What an existing peak file is judged against.
struct MediaFacts {
  bool haveSource = false;  // the peak object has a sample source
  bool isFile = true;       // a file (not peak data in memory only): its times are compared
  DWORD timeLocal = 0;      // the media's last-write time as the header keeps it
  DWORD timeUtc = 0;
  uint32_t channels = 0;
  uint64_t frames = 0;
};

// The block size a file is written with: asked when it lies in 64 .. 0x1000000, else 256.
uint32_t BlockFramesFor(int64_t asked);
// ceil(frames / blockFrames); 0 for a block size of 0.
uint64_t RecordCount(uint64_t frames, uint32_t blockFrames);
// channels x 2 x bits / 8.
uint64_t RecordBytes(uint32_t channels, uint32_t bitsPerValue);
// A header for a new file: magic, version 1, header size 64, times 0.
void InitHeader(tQKPEAKFILEHEADER* header, uint32_t channels, uint32_t bitsPerValue, uint32_t blockFrames,
                uint64_t mediaFrames);
// header size + records: the length of a complete file; false when it does not fit 63 bits.
bool FileLength(const tQKPEAKFILEHEADER& header, uint64_t* length);
// Where record k starts, when the whole record lies inside a file of fileSize bytes.
bool RecordOffset(const tQKPEAKFILEHEADER& header, uint64_t fileSize, uint64_t k, uint64_t* offset);

// The name beside the media: the media path cut to 254 characters, a ".wav" extension (any case)
// removed, then ".qkk", or ".qkk<index>" for a stream index of 0 or more, the path cut further so
// that the whole stays within 259 characters. False for an empty path.
bool NameBesideMedia(LPCWSTR mediaPath, LONG streamIndex, LPWSTR out /* MAX_PATH */);
// Creates a new temporary peak file "QKK<nnnn>.TMP" in folder (the system's temporary folder when
// null or empty): each candidate is created exclusively (never an existing file or a link planted
// under the name), the process-wide counter is taken atomically, and a name taken by someone else
// moves on to the next. INVALID_HANDLE_VALUE once the counter has passed 9999; the name in out.
HANDLE CreateTempPeakFile(LPCWSTR folder, bool hidden, LPWSTR out /* MAX_PATH */);
// Opens or creates the file beside the media (read and write, shared for reading).
HANDLE OpenOrCreatePeakFile(LPCWSTR path, bool hidden);
// Opens an existing file: read-only, or read and write; shareWrite lets others write meanwhile.
HANDLE OpenExistingPeakFile(LPCWSTR path, bool readOnly, bool shareWrite);

// Writes bytes at an offset; false unless all were written.
bool WriteAt(HANDLE file, uint64_t offset, const void* data, DWORD bytes);
// Reads up to bytes at an offset; false when the read fails (fewer bytes at the file's end are no
// failure).
bool ReadAt(HANDLE file, uint64_t offset, void* data, DWORD bytes, DWORD* got);
// Reads the header; false for a file shorter than 64 bytes (it counts as absent).
bool ReadHeader(HANDLE file, tQKPEAKFILEHEADER* header, uint64_t* fileSize);
// Whether a file is up to date for the media: the magic, version 0 or 1, a header size of 64 or
// more within the file, 8 or 16 bits, 1 to 32 channels equal to the media's, a block size of 1 or
// more, the media's length, the media's times (UTC when the header has it, else local; files
// only), and a file long enough for every record.
bool Accept(const tQKPEAKFILEHEADER& header, uint64_t fileSize, const MediaFacts& media);
// Whether a valid file must still be rebuilt: an 8-bit file when the build asks for 16 bits with
// flag bit 29.
bool RebuildForWidth(const tQKPEAKFILEHEADER& header, uint32_t askedBits, DWORD buildFlags);

// Writes a new file's start: the header (times 0), the file's end after the last record, and one
// record of zeros as the last record. QK_E_FILEWRITE when a write fails.
HRESULT WriteNewFile(HANDLE file, const tQKPEAKFILEHEADER& header);
// Completes the header with the media file's current local and UTC times and writes it at offset
// 0, when they differ from the header's or when always is set (the file was created or written).
// QK_E_FILEWRITE when the write fails.
HRESULT CompleteHeader(HANDLE file, tQKPEAKFILEHEADER* header, LPCWSTR mediaPath, bool always);

}  // namespace qk::peak
