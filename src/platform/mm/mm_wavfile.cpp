// Sample formats and WAV files of the multimedia devices (see mm_wavfile.h).
#include "platform/mm/mm_wavfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace qkplat QKPLAT_EXPORT {

namespace {

// Builds a subformat GUID by putting the format tag in its first field over a fixed tail, so
// ParseWaveFormat and the writer share the same two constants.
constexpr GUID SubFormat(WORD tag) { return GUID{tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}}; }
constexpr GUID kSubPcm = SubFormat(WAVE_FORMAT_PCM);
constexpr GUID kSubFloat = SubFormat(WAVE_FORMAT_IEEE_FLOAT);
constexpr DWORD kWavfileMaxRate = 10000000;

// The last byte is widened to unsigned before its shift: promoted to int, a value of 0x80 or more
// shifted by 24 would reach the sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
// Stores the low 16 bits and drops the rest; WavfilePut32 counts on this when it passes its whole
// value first.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void WavfilePut32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

std::string Errno(const char* what, int e) { return std::string(what) + ": " + strerror(e); }

// Writes at the descriptor's own offset, carrying on after short writes and signals. A write of 0
// bytes counts as failure, so the loop cannot spin.
bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Like WriteAll but at a given offset, leaving the descriptor's offset alone, so the header can be
// rewritten between appends.
bool WavfilePwriteAll(int fd, const void* data, size_t n, off_t at) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t w = pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
    at += w;
  }
  return true;
}

// Returns fewer than `n` bytes both at the end of the file and on an error; callers cannot tell
// the two apart.
size_t PreadAll(int fd, void* data, size_t n, uint64_t at) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, p + got, n - got, off_t(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  return got;
}

}  // namespace

WAVEFORMATEXTENSIBLE SampleFormat::Record() const {
  WAVEFORMATEXTENSIBLE r{};
  r.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  r.Format.nChannels = channels;
  r.Format.nSamplesPerSec = rate;
  r.Format.nBlockAlign = WORD(BlockAlign());
  r.Format.nAvgBytesPerSec = rate * BlockAlign();
  r.Format.wBitsPerSample = bits;
  // The 22 bytes are what the extensible record (40 bytes) adds to WAVEFORMATEX (18). A plain
  // record keeps the zero cbSize from its initialization.
  if (extensible) {
    r.Format.cbSize = 22;
    r.Samples.wValidBitsPerSample = validBits;
    r.dwChannelMask = channelMask;
    r.SubFormat = isFloat ? kSubFloat : kSubPcm;
  }
  return r;
}

// A `size` of 0 means the length is unknown: the record is then taken to be as long as its tag and
// cbSize say. `out` is written only on success.
bool ParseWaveFormat(const WAVEFORMATEX* f, size_t size, SampleFormat* out) {
  if (!f || (size && size < 16)) return false;
  SampleFormat s;
  WORD tag = f->wFormatTag;
  s.channels = f->nChannels;
  s.rate = f->nSamplesPerSec;
  s.bits = f->wBitsPerSample;
  s.validBits = s.bits;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    // cbSize lies beyond the 16 bytes of a plain format chunk.
    if ((size && size < sizeof(WAVEFORMATEXTENSIBLE)) || f->cbSize < 22) return false;
    const auto* e = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
    s.extensible = true;
    s.validBits = e->Samples.wValidBitsPerSample;
    s.channelMask = e->dwChannelMask;
    if (e->SubFormat == kSubPcm) {
      s.isFloat = false;
    } else if (e->SubFormat == kSubFloat) {
      s.isFloat = true;
    } else {
      return false;
    }
  } else if (tag == WAVE_FORMAT_PCM) {
    s.isFloat = false;
  } else if (tag == WAVE_FORMAT_IEEE_FLOAT) {
    s.isFloat = true;
  } else {
    return false;
  }
  // Zero must not get through: FillSine divides by the rate, and the readers take remainders by
  // the frame size.
  if (s.channels == 0 || s.rate == 0 || s.rate > kWavfileMaxRate) return false;
  if (s.isFloat ? (s.bits != 32 && s.bits != 64) : (s.bits != 8 && s.bits != 16 && s.bits != 24 && s.bits != 32))
    return false;
  // Integers may use fewer bits than their container (24 in 32), floats must use all of theirs.
  // FillSine shifts by validBits - 1, so 0 is refused.
  if (s.validBits == 0 || s.validBits > s.bits || (s.isFloat && s.validBits != s.bits)) return false;
  DWORD align = s.BlockAlign();
  // The derived fields must agree with the basic ones. The product is taken in 64 bits, so a byte
  // rate too large for the 32-bit field is refused instead of matching after a wrap.
  if (align > 0xFFFF || f->nBlockAlign != align || uint64_t(f->nAvgBytesPerSec) != uint64_t(s.rate) * align) return false;
  *out = s;
  return true;
}

// Walks the chunks from offset 12 until it has the first format and the first data chunk, in
// either order, skipping others. Bounds come from `size`, and `info` is set only on success.
bool ParseWav(const WavReadAt& read, uint64_t size, WavInfo* info, std::string* error) {
  uint8_t head[12];
  if (size < 12 || read(0, head, 12) != 12 || memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) {
    *error = "not a RIFF/WAVE file";
    return false;
  }
  bool haveFormat = false, haveData = false;
  WavInfo w;
  uint64_t pos = 12;
  while (pos + 8 <= size && !(haveFormat && haveData)) {
    uint8_t ch[8];
    if (read(pos, ch, 8) != 8) break;
    uint64_t body = pos + 8, len = Le32(ch + 4);
    if (memcmp(ch, "fmt ", 4) == 0 && !haveFormat) {
      uint8_t buf[sizeof(WAVEFORMATEXTENSIBLE)] = {};
      size_t n = size_t(std::min<uint64_t>(len, sizeof buf));
      if (n < 16 || read(body, buf, n) != n) {
        *error = "short format chunk";
        return false;
      }
      // A plain chunk of 16 bytes has no cbSize; the record is zero-filled beyond what was read.
      if (!ParseWaveFormat(reinterpret_cast<const WAVEFORMATEX*>(buf), n == 16 ? 18 : n, &w.format)) {
        *error = "unsupported or inconsistent sample format";
        return false;
      }
      haveFormat = true;
    } else if (memcmp(ch, "data", 4) == 0 && !haveData) {
      w.dataOffset = body;
      // A file cut short keeps what is there: a chunk claiming 1,000 bytes with 600 left gives
      // 600. The loop condition ensures body <= size, so the subtraction cannot wrap.
      w.dataBytes = std::min<uint64_t>(len, size - body);
      haveData = true;
    }
    if (len > size - body) break;  // the chunk runs to the end of the image
    // Chunks start at even offsets: a body of 5 bytes at 20 puts the next header at 26.
    pos = body + len + (len & 1);
  }
  if (!haveFormat || !haveData) {
    *error = haveFormat ? "no data chunk" : "no format chunk";
    return false;
  }
  // Drops a partial last frame, 1,003 bytes becoming 1,000 with 4-byte frames. This waits until
  // after the loop because the data chunk may come before the format.
  w.dataBytes -= w.dataBytes % w.format.BlockAlign();
  *info = w;
  return true;
}

// ---- reader ---------------------------------------------------------------------------------

WavReader::~WavReader() { Close(); }

bool WavReader::Open(const std::string& nativePath, std::string* error) {
  Close();
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so that the fstat below gets to
  // refuse it.
  int fd = open(nativePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = Errno(nativePath.c_str(), errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = nativePath + ": not a regular file";
    return false;
  }
  WavInfo info;
  std::string why;
  if (!ParseWav([fd](uint64_t at, void* buf, size_t n) { return PreadAll(fd, buf, n, at); }, uint64_t(st.st_size),
                &info, &why)) {
    close(fd);
    *error = nativePath + ": " + why;
    return false;
  }
  // Members are set only once everything has succeeded; after a failed Open the reader is closed
  // and Read returns 0.
  fd_ = fd;
  info_ = info;
  done_ = 0;
  return true;
}

// Hands out whole frames only: 10 bytes asked for with 4-byte frames give 8. A short read, whether
// from truncation or an error, ends the data for later calls too.
size_t WavReader::Read(void* buffer, size_t bytes) {
  if (fd_ < 0) return 0;
  uint64_t left = info_.dataBytes - done_;
  size_t n = size_t(std::min<uint64_t>(bytes, left));
  n -= n % info_.format.BlockAlign();
  size_t got = PreadAll(fd_, buffer, n, info_.dataOffset + done_);
  got -= got % info_.format.BlockAlign();
  done_ += got;
  if (got < n) done_ = info_.dataBytes;  // the file got shorter: its end is the end
  return got;
}

void WavReader::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// ---- writer ---------------------------------------------------------------------------------

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Create(const std::string& nativePath, const SampleFormat& format, std::string* error) {
  Close();
  int fd = open(nativePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    *error = Errno(nativePath.c_str(), errno);
    return false;
  }
  SampleFormat f = format;
  // The plain 16-byte format is kept for mono or stereo integers of up to 16 bits; anything else
  // gets the extensible record.
  bool ext = f.extensible || f.channels > 2 || f.bits > 16 || f.isFloat;
  uint8_t h[12 + 8 + 40 + 8] = {};
  uint32_t fmtSize = ext ? 40 : 16;
  memcpy(h, "RIFF", 4);
  memcpy(h + 8, "WAVE", 4);
  memcpy(h + 12, "fmt ", 4);
  WavfilePut32(h + 16, fmtSize);
  uint8_t* r = h + 20;
  Put16(r, ext ? WAVE_FORMAT_EXTENSIBLE : f.isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
  Put16(r + 2, f.channels);
  WavfilePut32(r + 4, f.rate);
  WavfilePut32(r + 8, f.rate * f.BlockAlign());
  Put16(r + 12, f.BlockAlign());
  Put16(r + 14, f.bits);
  if (ext) {
    static const DWORD kMasks[] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
    // An extensible format keeps its own mask. Otherwise the table is indexed by channel count,
    // and more than 8 channels get 0.
    DWORD mask = f.extensible ? f.channelMask : f.channels < 9 ? kMasks[f.channels] : 0;
    Put16(r + 16, 22);
    Put16(r + 18, f.validBits);
    WavfilePut32(r + 20, mask);
    GUID sub = f.isFloat ? kSubFloat : kSubPcm;
    WavfilePut32(r + 24, sub.Data1);
    Put16(r + 28, sub.Data2);
    Put16(r + 30, sub.Data3);
    memcpy(r + 32, sub.Data4, 8);
  }
  uint8_t* d = r + fmtSize;
  memcpy(d, "data", 4);
  // 44 bytes with the plain format, 68 with the extensible one. The data size is the header's last
  // field, which PatchSizes relies on; it starts as 0, so the file is a valid empty WAV at once.
  headerBytes_ = uint32_t(d + 8 - h);
  WavfilePut32(h + 4, headerBytes_ - 8);
  if (!WriteAll(fd, h, headerBytes_)) {
    *error = Errno(nativePath.c_str(), errno);
    close(fd);
    return false;
  }
  fd_ = fd;
  align_ = std::max<uint32_t>(1, f.BlockAlign());
  data_ = sincePatch_ = 0;
  // One second of sound in bytes, the interval at which Write refreshes the sizes.
  patchEvery_ = std::max<uint64_t>(1, uint64_t(f.rate) * f.BlockAlign());
  failed_ = false;
  return true;
}

// Failure is sticky: after a failed write or a full file each later call returns false. Data that
// only partly fits is written up to the limit before false is returned.
bool WavWriter::Write(const void* data, size_t bytes) {
  if (fd_ < 0 || failed_) return false;
  // The RIFF size (the header after its first 8 bytes, the data and a pad byte) must fit 32 bits,
  // and the data must end on a whole frame.
  uint64_t most = uint64_t(riffLimit_) + 8 - headerBytes_ - 1;
  // With a 44-byte header `most` is riffLimit_ - 37 here, so the RIFF size (36 + data + pad) comes
  // to riffLimit_ at most.
  most -= most % align_;
  uint64_t room = most > data_ ? most - data_ : 0;
  size_t n = size_t(std::min<uint64_t>(bytes, room));
  if (n && !WriteAll(fd_, data, n)) {
    failed_ = true;
    return false;
  }
  // Counted only after a complete write, so the sizes leave out any bytes a failed one left
  // behind.
  data_ += n;
  sincePatch_ += n;
  if (sincePatch_ >= patchEvery_) {
    sincePatch_ = 0;
    if (!PatchSizes()) failed_ = true;
  }
  if (n < bytes) failed_ = true;
  return !failed_;
}

// The RIFF size includes the pad byte, the data size does not: 5 data bytes after a 44-byte header
// give 42 and 5.
bool WavWriter::PatchSizes() {
  uint8_t riff[4], dataSize[4];
  WavfilePut32(riff, uint32_t(headerBytes_ - 8 + data_ + (data_ & 1)));
  WavfilePut32(dataSize, uint32_t(data_));
  return WavfilePwriteAll(fd_, riff, 4, 4) && WavfilePwriteAll(fd_, dataSize, 4, off_t(headerBytes_ - 4));
}

void WavWriter::Close() {
  if (fd_ < 0) return;
  // The pad byte goes just past the data and is not added to data_, which PatchSizes still needs
  // as the true length.
  if (data_ & 1) {
    uint8_t zero = 0;
    WavfilePwriteAll(fd_, &zero, 1, off_t(headerBytes_ + data_));
  }
  PatchSizes();
  close(fd_);
  fd_ = -1;
}

// ---- frames -------------------------------------------------------------------------------

void FillSilence(const SampleFormat& f, void* buffer, uint64_t frames) {
  // 8-bit integer samples are unsigned with their middle at 0x80; in the other formats silence is
  // all zero bytes.
  memset(buffer, !f.isFloat && f.bits == 8 ? 0x80 : 0, size_t(frames * f.BlockAlign()));
}

// Each frame is computed from its absolute index, so consecutive calls join without a jump if
// `first` advances by the frames made. All channels get the same sample.
void FillSine(const SampleFormat& f, void* buffer, uint64_t frames, double hz, uint64_t first) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  const int bytes = f.bits / 8;
  const double full = f.isFloat ? 1.0 : double((1ull << (f.validBits - 1)) - 1);
  for (uint64_t i = 0; i < frames; ++i) {
    // The phase of a frame far into the sine, without losing precision over hours.
    double cycles = std::fmod(double(first + i) * hz / f.rate, 1.0);
    // Half of full scale: with 16 valid bits `full` is 32,767 and the peak rounds to 16,384.
    double v = 0.5 * std::sin(cycles * 2.0 * M_PI) * full;
    uint8_t sample[8];
    if (f.isFloat && f.bits == 32) {
      float x = float(v);
      memcpy(sample, &x, 4);
    } else if (f.isFloat) {
      memcpy(sample, &v, 8);
    } else {
      // Valid bits sit at the top of the container: 24 in 32 are shifted up by 8.
      int64_t x = std::llround(v) << (f.bits - f.validBits);
      // Moves signed values to the unsigned 8-bit range: a peak of 64 either way gives 64 to 192.
      if (f.bits == 8) x += 128;
      for (int b = 0; b < bytes; ++b) sample[b] = uint8_t(uint64_t(x) >> (8 * b));
    }
    for (WORD c = 0; c < f.channels; ++c, p += bytes) memcpy(p, sample, size_t(bytes));
  }
}

}  // namespace qkplat
