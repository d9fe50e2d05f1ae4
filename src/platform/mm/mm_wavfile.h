// Sample formats and WAV files of the multimedia devices: checking a format record, reading a
// RIFF/WAVE file (device sources, system sounds) and writing one (device sinks), and making
// silence and sine frames in any of the formats.
//
// Files are written as RIFF/WAVE with a plain PCM format chunk (16 bytes) up to 2 channels of up to
// 16 bits, and WAVE_FORMAT_EXTENSIBLE (40 bytes) beyond that, for float, or when the device was
// opened with an extensible format. The sizes in the headers are written when the file is made
// and brought up to date after every second of audio and when it is closed, so that a process
// that ends early still leaves a readable file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/core/wintypes.h"

namespace qkplat QKPLAT_EXPORT {

// A checked PCM or IEEE-float format.
struct SampleFormat {
  bool isFloat = false;
  WORD channels = 0;
  DWORD rate = 0;
  WORD bits = 0;          // container bits per sample
  WORD validBits = 0;     // <= bits
  DWORD channelMask = 0;  // of an extensible format, else 0
  bool extensible = false;

  DWORD BlockAlign() const { return DWORD(channels) * (bits / 8); }
  // The same sample layout (the form of the record aside).
  bool SameSamples(const SampleFormat& o) const {
    return isFloat == o.isFloat && channels == o.channels && rate == o.rate && bits == o.bits &&
           validBits == o.validBits;
  }
  // As a record: plain (18 bytes) or extensible (40 bytes) as `extensible` says.
  WAVEFORMATEXTENSIBLE Record() const;
};

// Checks a format record: PCM (8, 16, 24 or 32 bits), IEEE float (32 or 64 bits), or
// WAVE_FORMAT_EXTENSIBLE of either sub-format (cbSize >= 22, valid bits 1..container), with
// 1..65535 channels, a rate of 1..10,000,000, and block align and bytes per second that agree.
// `size` is the number of bytes that may be read (0: trust cbSize of an extensible record).
bool ParseWaveFormat(const WAVEFORMATEX* f, size_t size, SampleFormat* out);

// The format chunk and data chunk of a RIFF/WAVE image, read through `read(offset, buffer, n)`,
// which returns the bytes it could read. A data chunk that runs past the end of the image (or
// whose size is unknown) ends with the image; the data is rounded down to whole frames.
struct WavInfo {
  SampleFormat format;
  uint64_t dataOffset = 0;
  uint64_t dataBytes = 0;
};
typedef std::function<size_t(uint64_t offset, void* buffer, size_t n)> WavReadAt;
bool ParseWav(const WavReadAt& read, uint64_t size, WavInfo* info, std::string* error);

// Reads the frames of a WAV file in order.
class WavReader {
 public:
  WavReader() = default;
  ~WavReader();
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;
  // Opens a regular file (never blocks on a pipe or a device) and reads its chunks.
  bool Open(const std::string& nativePath, std::string* error);
  const WavInfo& Info() const { return info_; }
  // Copies up to `bytes` of the data (whole frames); fewer at the end of the data.
  size_t Read(void* buffer, size_t bytes);
  void Close();

 private:
  int fd_ = -1;
  WavInfo info_;
  uint64_t done_ = 0;
};

// Writes a WAV file.
class WavWriter {
 public:
  WavWriter() = default;
  // A writer whose RIFF size may not pass `riffLimit` (the format's own limit by default; tests
  // use a small one).
  explicit WavWriter(uint32_t riffLimit) : riffLimit_(riffLimit) {}
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  // Creates (or truncates) the file and writes its header.
  bool Create(const std::string& nativePath, const SampleFormat& format, std::string* error);
  // Appends data; false once a write failed or the file reached the 4 GB limit of the format (the
  // whole frames that fit are written, the file stays valid and ends on a whole frame).
  bool Write(const void* data, size_t bytes);
  // Brings the sizes up to date, pads an odd data chunk, closes the file.
  void Close();
  uint64_t DataBytes() const { return data_; }

 private:
  bool PatchSizes();
  int fd_ = -1;
  uint32_t riffLimit_ = 0xFFFFFFFF;
  uint32_t headerBytes_ = 0;
  uint32_t align_ = 1;
  uint64_t data_ = 0;
  uint64_t sincePatch_ = 0;
  uint64_t patchEvery_ = 0;
  bool failed_ = false;
};

// Frames of silence (0x80 for 8-bit PCM, zeros otherwise).
void FillSilence(const SampleFormat& f, void* buffer, uint64_t frames);
// Frames of a sine of `hz` at half of full scale in every channel, frame `first` of a sine that
// starts at 0.
void FillSine(const SampleFormat& f, void* buffer, uint64_t frames, double hz, uint64_t first);

}  // namespace qkplat
